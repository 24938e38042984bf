// File locks between connections and the rollback journal of a commit.
#include "jet/JetJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <string_view>

#include "expression/JetError.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "rtl/Threads.h"

namespace ax {

namespace {

// The lock bytes lie far beyond the largest page of any version (files end
// below 4 GB), where nobody reads or writes.
constexpr int64_t kWriterByte = int64_t(1) << 62;
constexpr int64_t kPendingByte = kWriterByte + 1;
constexpr int64_t kReaderByte = kWriterByte + 2;
constexpr int64_t kQueueByte = kWriterByte + 3;
// How long a connection that could take the writer byte at once leaves it
// to others that wait for it (they look again at least this often).
constexpr int64_t kTurnMicroseconds = 5000;

// Journal layout (numbers little-endian):
//   offset  size  meaning
//   0       8     magic "AXJOURN2"
//   8       4     page size
//   12      4     number of records
//   16      8     the file's length before the commit
//   24      8     the file's length after the commit
//   32      8     hash of page 0 as the file held it before the commit
//   40      8     checksum of every record, then of bytes 8-39
//   48      ...   the records, by increasing page number, each page size
//                 + 16 bytes:
//                 0   4          page number (below the old length)
//                 4   4          zero
//                 8   8          hash of the image the commit writes there
//                 16  page size  the page's bytes before the commit
// The commit writes the magic with a zeroed header and the records, syncs
// them, and only then writes the header and syncs again: a header that is
// not all zero was completed after the records were whole, and only a
// journal whose header was never completed can be one whose commit had not
// touched the file yet. Journals of the first layout ("AXJOURN1", a 32-byte
// header without the hashes) cannot tell which file they belong to.
constexpr char kMagic[8] = {'A', 'X', 'J', 'O', 'U', 'R', 'N', '2'};
constexpr char kOldMagic[8] = {'A', 'X', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr int64_t kHeaderSize = 48;
constexpr int64_t kOldHeaderSize = 32;
constexpr int64_t kRecordHead = 16;
// Records are written in chunks of about this size.
constexpr size_t kChunk = size_t(1) << 20;
// A journal's name: the file's plus this, or, when that is too long for
// the file system, a shortened form that ends otherwise.
constexpr std::string_view kSuffix = "-journal";
constexpr std::string_view kShortSuffix = ".journal";

void SleepMicroseconds(int64_t Us) {
  timespec T{static_cast<time_t>(Us / 1000000), static_cast<long>((Us % 1000000) * 1000)};
  while (::nanosleep(&T, &T) != 0 && errno == EINTR) {
  }
}

void PutU32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}
void PutU64(uint8_t* P, uint64_t V) {
  for (int I = 0; I < 8; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}
uint32_t GetU32(const uint8_t* P) {
  uint32_t V = 0;
  for (int I = 3; I >= 0; --I) V = (V << 8) | P[I];
  return V;
}
// Little-endian, read as one load (the hash of every page image a commit
// writes goes through here eight bytes at a time).
uint64_t GetU64(const uint8_t* P) {
  uint64_t V;
  std::memcpy(&V, P, sizeof V);
  if constexpr (std::endian::native == std::endian::big) V = __builtin_bswap64(V);
  return V;
}

// A 64-bit hash of a run of bytes, taken eight bytes at a time (a tail
// byte by byte): the journal's checksum, the hashes of page images, and
// the shortened journal name.
class THash64 {
 public:
  explicit THash64(uint64_t Seed = 0xcbf29ce484222325ULL) : H_(Seed) {}
  void Add(const uint8_t* P, size_t N) {
    size_t I = 0;
    for (; I + 8 <= N; I += 8) Mix(GetU64(P + I));
    for (; I < N; ++I) Mix(P[I]);
    Length_ += N;
  }
  uint64_t Value() const {
    uint64_t Z = H_ ^ Length_;
    Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebULL;
    return Z ^ (Z >> 31);
  }

 private:
  static uint64_t Rotate(uint64_t V, int R) { return (V << R) | (V >> (64 - R)); }
  void Mix(uint64_t V) {
    V = Rotate(V * 0x87c37b91114253d5ULL, 31) * 0x4cf5ad432745937fULL;
    H_ = Rotate(H_ ^ V, 27) * 5 + 0x52dce729;
  }
  uint64_t H_;
  uint64_t Length_ = 0;
};

uint64_t HashOf(const uint8_t* P, size_t N) {
  THash64 H;
  H.Add(P, N);
  return H.Value();
}

[[noreturn]] void Fail(const std::string& What, const std::string& FileName, int Err,
                       const char* Outcome) {
  throw EJetError("%s \"%s\": %s; %s",
                  {What, FileName, OsErrorText(Err), std::string(Outcome)});
}

// Writes all of N bytes at Offset; the error number, or 0.
int WriteAll(int Fd, const void* Data, size_t N, int64_t Offset) {
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  while (N > 0) {
    if (int Err = JetFaultPoint()) return Err;
    ssize_t W = ::pwrite(Fd, P, N, static_cast<off_t>(Offset));
    if (W < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (W == 0) return EIO;
    P += W;
    N -= static_cast<size_t>(W);
    Offset += W;
  }
  return 0;
}

// Reads up to N bytes at Offset (fewer at the end of the file); the bytes
// read, -1 with errno on failure.
ssize_t ReadUpTo(int Fd, void* Data, size_t N, int64_t Offset) {
  uint8_t* P = static_cast<uint8_t*>(Data);
  size_t Got = 0;
  while (Got < N) {
    ssize_t R = ::pread(Fd, P + Got, N - Got, static_cast<off_t>(Offset + int64_t(Got)));
    if (R < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (R == 0) break;
    Got += static_cast<size_t>(R);
  }
  return static_cast<ssize_t>(Got);
}

// ACCESS_JET_SYNC=off skips the syncs (the order of writes is kept): a
// killed process loses nothing the system has taken, only a power failure
// would. The test suites run so; commits of users are synced.
bool SyncEnabled() {
  const char* V = std::getenv("ACCESS_JET_SYNC");
  return !(V && (std::string_view(V) == "off" || std::string_view(V) == "0"));
}

int SyncFile(int Fd) {
  if (int Err = JetFaultPoint()) return Err;
  if (!SyncEnabled()) return 0;
  int Rc;
  do Rc = ::fdatasync(Fd);
  while (Rc != 0 && errno == EINTR);
  return Rc == 0 ? 0 : errno;
}

// Makes the creation or removal of the journal itself durable.
void SyncFolderOf(const std::string& Path) {
  if (!SyncEnabled()) return;
  const size_t Slash = Path.find_last_of('/');
  const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  int D = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (D < 0) return;
  ::fsync(D);
  ::close(D);
}

int RemoveJournal(const std::string& Path) {
  if (int Err = JetFaultPoint()) return Err;
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

struct TJournalFile {
  int Fd = -1;
  ~TJournalFile() {
    if (Fd >= 0) ::close(Fd);
  }
};

int64_t RecordSize(int32_t PageSize) { return kRecordHead + PageSize; }

// Puts the journal's before-images back into the file and cuts it to its
// old length. The error number, or 0.
int RollBack(int Fd, int J, int32_t PageSize, uint32_t Count, int64_t Length) {
  std::vector<uint8_t> Record(static_cast<size_t>(RecordSize(PageSize)));
  for (uint32_t I = 0; I < Count; ++I) {
    const int64_t At = kHeaderSize + int64_t(I) * int64_t(Record.size());
    errno = 0;
    if (ReadUpTo(J, Record.data(), Record.size(), At) != static_cast<ssize_t>(Record.size()))
      return errno ? errno : EIO;
    const int64_t Page = GetU32(Record.data());
    // Every page the journal keeps lay inside the file's old length.
    if (Page * PageSize >= Length) return EINVAL;
    if (int Err = WriteAll(Fd, Record.data() + kRecordHead, static_cast<size_t>(PageSize),
                           Page * PageSize))
      return Err;
  }
  if (::ftruncate(Fd, static_cast<off_t>(Length)) != 0) return errno;
  int Rc;
  do Rc = ::fdatasync(Fd);
  while (Rc != 0 && errno == EINTR);
  return Rc == 0 ? 0 : errno;
}

// Opens what lies at a journal's path for reading, if it is a regular
// file: never follows a link, never waits on a FIFO. -1 with errno
// otherwise (ELOOP or ENXIO... for what is not a regular file).
int OpenJournalForReading(const std::string& Path) {
  int J;
  do J = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (J < 0 && errno == EINTR);
  if (J < 0) return -1;
  struct stat St {};
  if (::fstat(J, &St) != 0 || !S_ISREG(St.st_mode)) {
    ::close(J);
    errno = EINVAL;
    return -1;
  }
  return J;
}

// A journal's header and records, once it has been found whole.
struct TJournalHeader {
  bool Old = false;
  int32_t PageSize = 0;
  uint32_t Count = 0;
  int64_t OldLength = 0, NewLength = 0;
  uint64_t HeaderPageHash = 0;
};

// Checks a live journal (open as J) whole and against the file (open as
// Fd) without writing anything: the reason it must not be rolled back, or
// an empty text.
std::string Examine(int Fd, int J, int32_t FilePageSize, TJournalHeader& H) {
  struct stat Js {};
  uint8_t Header[kHeaderSize] = {};
  if (::fstat(J, &Js) != 0) return "it cannot be read (" + OsErrorText(errno) + ")";
  const ssize_t Got = ReadUpTo(J, Header, sizeof Header, 0);
  if (Got < 0) return "it cannot be read (" + OsErrorText(errno) + ")";
  if (std::memcmp(Header, kOldMagic, sizeof kOldMagic) == 0)
    return "it was written by an earlier version of this module, which did not record the file "
           "and the commit it belongs to";
  if (Got < kHeaderSize) return "its header is cut short";
  H.PageSize = static_cast<int32_t>(GetU32(Header + 8));
  H.Count = GetU32(Header + 12);
  H.OldLength = static_cast<int64_t>(GetU64(Header + 16));
  H.NewLength = static_cast<int64_t>(GetU64(Header + 24));
  H.HeaderPageHash = GetU64(Header + 32);
  const int32_t Ps = H.PageSize;
  if (Ps < 512 || Ps > 65536 || (Ps & (Ps - 1)) != 0) return "its header is damaged";
  const int64_t Want = kHeaderSize + int64_t(H.Count) * RecordSize(Ps);
  if (int64_t(Js.st_size) < Want) return "its records are cut short";
  if (int64_t(Js.st_size) > Want) return "it holds more than its records";
  // The checksum before any field is trusted further.
  THash64 Sum;
  std::vector<uint8_t> Buf(kChunk);
  for (int64_t At = kHeaderSize, Left = Want - kHeaderSize; Left > 0;) {
    const size_t N = static_cast<size_t>(std::min<int64_t>(Left, int64_t(Buf.size())));
    if (ReadUpTo(J, Buf.data(), N, At) != static_cast<ssize_t>(N)) return "its records are cut short";
    Sum.Add(Buf.data(), N);
    Left -= int64_t(N);
    At += int64_t(N);
  }
  Sum.Add(Header + 8, 32);
  if (Sum.Value() != GetU64(Header + 40)) return "its checksum does not match: it is damaged";
  if (H.OldLength < Ps || H.OldLength % Ps != 0 || H.NewLength < H.OldLength ||
      H.NewLength % Ps != 0)
    return "its header is damaged";
  if (FilePageSize > 0 && FilePageSize != Ps)
    return "it was written for pages of " + std::to_string(Ps) + " bytes, the file's are " +
           std::to_string(FilePageSize);
  // The file as the commit left it: its length between the old and the new
  // one, its header page unchanged, and every page the journal names
  // holding what it held before the commit or what the commit wrote.
  struct stat Fs {};
  if (::fstat(Fd, &Fs) != 0) return "the file cannot be read (" + OsErrorText(errno) + ")";
  if (int64_t(Fs.st_size) < H.OldLength || int64_t(Fs.st_size) > H.NewLength)
    return "the file is " + std::to_string(int64_t(Fs.st_size)) + " bytes long, its commit left it " +
           "between " + std::to_string(H.OldLength) + " and " + std::to_string(H.NewLength) +
           " bytes";
  std::vector<uint8_t> Record(static_cast<size_t>(RecordSize(Ps)));
  std::vector<uint8_t> Page(static_cast<size_t>(Ps));
  auto ReadFilePage = [&](int64_t N) {
    return ReadUpTo(Fd, Page.data(), Page.size(), N * Ps) == static_cast<ssize_t>(Page.size());
  };
  bool HeaderPageKept = false;
  int64_t Previous = -1;
  for (uint32_t I = 0; I < H.Count; ++I) {
    if (ReadUpTo(J, Record.data(), Record.size(), kHeaderSize + int64_t(I) * RecordSize(Ps)) !=
        static_cast<ssize_t>(Record.size()))
      return "its records are cut short";
    const int64_t N = GetU32(Record.data());
    if (N <= Previous || N * Ps >= H.OldLength || GetU32(Record.data() + 4) != 0)
      return "its records are damaged";
    Previous = N;
    HeaderPageKept = HeaderPageKept || N == 0;
    if (!ReadFilePage(N)) return "page " + std::to_string(N) + " of the file cannot be read";
    if (std::memcmp(Page.data(), Record.data() + kRecordHead, Page.size()) != 0 &&
        HashOf(Page.data(), Page.size()) != GetU64(Record.data() + 8))
      return "page " + std::to_string(N) +
             " of the file holds neither the bytes it kept nor those its commit wrote";
  }
  if (!HeaderPageKept &&
      (!ReadFilePage(0) || HashOf(Page.data(), Page.size()) != H.HeaderPageHash))
    return "the file's header page is not the one it was written for";
  return {};
}

std::string ProblemText(const std::string& FileName, const std::string& Path,
                        const std::string& Why) {
  return Format("Cannot use the journal \"%s\" of the database file \"%s\": %s. The file was "
                "not changed and is not written while the journal is there; once the file is "
                "known to be whole (checked, or put back from a copy), move the journal away",
                {Path, FileName, Why});
}

// The fault hook's state: the value it was armed with and the steps since.
#ifdef ACCESS_JET_FAULT_HOOK
std::mutex gFaultLock;
std::string gFaultSpec;
int64_t gFaultSteps = 0;
#endif

}  // namespace

// ---------------------------------------------------------------------------
// TJetFileLock

TJetFileLock::~TJetFileLock() { Close(); }

namespace {

bool IsLockRefusal(int Err) {
  return Err == EINVAL || Err == ENOLCK || Err == EOPNOTSUPP || Err == ENOSYS;
}

// Asks the file system whether it takes a lock of the kind Cmd asks about
// (F_OFD_GETLK or F_GETLK); the error number, or 0.
int ProbeLock(int Fd, int Cmd) {
  struct flock L {};
  L.l_type = F_WRLCK;
  L.l_whence = SEEK_SET;
  L.l_start = static_cast<off_t>(kWriterByte);
  L.l_len = 1;
  int Rc;
  do Rc = ::fcntl(Fd, Cmd, &L);
  while (Rc != 0 && errno == EINTR);
  return Rc == 0 ? 0 : errno;
}

// The process-associated locks of this process on the lock bytes of each
// file, by holder: the kernel sees one holder, the process itself, and
// holds for it the strongest lock any connection holds on each byte.
constexpr int kLockBytes = 4;
struct TProcessLockHolder {
  const TJetFileLock* Owner;
  short Held[kLockBytes];
};
// The kernel's locks are set through the descriptor of the connection that
// changes them: a write lock only ever by one that may write.
struct TProcessLockFile {
  uint64_t Device = 0, Inode = 0;
  std::vector<TProcessLockHolder> Holders;
};
std::mutex gProcessLockLock;
std::vector<TProcessLockFile>& ProcessLockFiles() {
  static std::vector<TProcessLockFile> Files;
  return Files;
}

int Rank(short Type) { return Type == F_WRLCK ? 2 : Type == F_RDLCK ? 1 : 0; }

TProcessLockFile* ProcessLockFileOf(uint64_t Device, uint64_t Inode) {
  for (auto& F : ProcessLockFiles())
    if (F.Device == Device && F.Inode == Inode) return &F;
  return nullptr;
}

// The lock the process holds on byte B, holder Skip left out.
short ProcessLevel(const TProcessLockFile& F, int B, const TJetFileLock* Skip) {
  short Level = F_UNLCK;
  for (const auto& H : F.Holders)
    if (H.Owner != Skip && Rank(H.Held[B]) > Rank(Level)) Level = H.Held[B];
  return Level;
}

int SetKernelLock(int Fd, int B, short Type) {
  struct flock L {};
  L.l_type = Type;
  L.l_whence = SEEK_SET;
  L.l_start = static_cast<off_t>(kWriterByte + B);
  L.l_len = 1;
  int Rc;
  do Rc = ::fcntl(Fd, F_SETLK, &L);
  while (Rc != 0 && errno == EINTR);
  return Rc == 0 ? 0 : errno;
}

}  // namespace

void TJetFileLock::Open(bool Writable) {
  Close();
  int Fd;
  do Fd = ::open(FileName.c_str(), (Writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0)
    throw EJetError("Unable to open file \"%s\". %s", {FileName, OsErrorText(errno)});
  Fd_ = Fd;
  // Which locks the file system takes, asked once at open.
  const int Ofd = ProbeLock(Fd_, F_OFD_GETLK);
  if (Ofd == 0 || !IsLockRefusal(Ofd)) return;
  const int Process = ProbeLock(Fd_, F_GETLK);
  struct stat St {};
  if (Process != 0 || ::fstat(Fd_, &St) != 0) {
    Refused(Process ? Process : Ofd);
    return;
  }
  ProcessLocks_ = true;
  Device_ = uint64_t(St.st_dev);
  Inode_ = uint64_t(St.st_ino);
  std::lock_guard<std::mutex> G(gProcessLockLock);
  TProcessLockFile* F = ProcessLockFileOf(Device_, Inode_);
  if (!F) {
    ProcessLockFiles().push_back({Device_, Inode_, {}});
    F = &ProcessLockFiles().back();
  }
  F->Holders.push_back({this, {F_UNLCK, F_UNLCK, F_UNLCK, F_UNLCK}});
}

bool TJetFileLock::Refused(int Err) noexcept {
  if (!IsLockRefusal(Err)) return false;
  Unsupported_ = true;
  UnsupportedError_ = Err;
  return true;
}

void TJetFileLock::LeaveProcessLocks() noexcept {
  if (!ProcessLocks_) return;
  ProcessLocks_ = false;
  bool Held = false;
  {
    std::lock_guard<std::mutex> G(gProcessLockLock);
    auto& Files = ProcessLockFiles();
    TProcessLockFile* F = ProcessLockFileOf(Device_, Inode_);
    if (!F) return;
    auto Me = std::find_if(F->Holders.begin(), F->Holders.end(),
                           [&](const TProcessLockHolder& H) { return H.Owner == this; });
    if (Me == F->Holders.end()) return;
    for (int B = 0; B < kLockBytes; ++B) {
      if (Me->Held[B] == F_UNLCK) continue;
      Held = true;
      // What the others hold stays; a weaker lock never fails.
      const short Rest = ProcessLevel(*F, B, this);
      if (Rest != ProcessLevel(*F, B, nullptr)) SetKernelLock(Fd_, B, Rest);
    }
    F->Holders.erase(Me);
    if (Held) HoldRecordLocks(Device_, Inode_, -1);
    if (F->Holders.empty()) Files.erase(Files.begin() + (F - Files.data()));
  }
}

void TJetFileLock::Close() noexcept {
  LeaveProcessLocks();
  // Every open-file-description lock of this open file goes with it.
  CloseFileHandle(Fd_);
  Fd_ = -1;
  Writer_ = Shared_ = Exclusive_ = false;
}

bool TJetFileLock::SetForProcess(int64_t Offset, short Type, int64_t Length) {
  const int First = static_cast<int>(Offset - kWriterByte);
  const int End = First + static_cast<int>(Length);
  int Err = 0;
  bool Before = false, After = false;
  {
    std::lock_guard<std::mutex> G(gProcessLockLock);
    TProcessLockFile* F = ProcessLockFileOf(Device_, Inode_);
    if (!F) return true;
    auto Me = std::find_if(F->Holders.begin(), F->Holders.end(),
                           [&](const TProcessLockHolder& H) { return H.Owner == this; });
    if (Me == F->Holders.end()) return true;
    // Another connection of this process in the way.
    for (int B = First; B < End; ++B) {
      const short Others = ProcessLevel(*F, B, this);
      if ((Type == F_WRLCK && Others != F_UNLCK) || (Type == F_RDLCK && Others == F_WRLCK))
        return false;
    }
    for (short H : Me->Held) Before = Before || H != F_UNLCK;
    // While this connection holds locks, no close of the file's descriptors
    // in the process may drop them: counted in before the first is set.
    if (!Before && Type != F_UNLCK) HoldRecordLocks(Device_, Inode_, +1);
    // Then the kernel, for the process: another process in the way undoes
    // the bytes set so far.
    for (int B = First; B < End && !Err; ++B) {
      const short Old = ProcessLevel(*F, B, nullptr);
      const short Others = ProcessLevel(*F, B, this);
      const short Want = Rank(Others) > Rank(Type) ? Others : Type;
      if (Want != Old) Err = SetKernelLock(Fd_, B, Want);
      if (Err) {
        for (int U = First; U < B; ++U) SetKernelLock(Fd_, U, ProcessLevel(*F, U, nullptr));
        break;
      }
    }
    if (!Err)
      for (int B = First; B < End; ++B) Me->Held[B] = Type;
    for (short H : Me->Held) After = After || H != F_UNLCK;
    if ((Before || Type != F_UNLCK) && !After) HoldRecordLocks(Device_, Inode_, -1);
  }
  if (Err == EAGAIN || Err == EACCES) return false;
  if (Err) {
    if (Refused(Err)) return true;
    throw EJetError("Cannot lock the database file \"%s\": %s", {FileName, OsErrorText(Err)});
  }
  return true;
}

bool TJetFileLock::Set(int64_t Offset, short Type, int64_t Length) {
  if (Fd_ < 0 || Unsupported_) return true;
  if (ProcessLocks_) return SetForProcess(Offset, Type, Length);
  struct flock L {};
  L.l_type = Type;
  L.l_whence = SEEK_SET;
  L.l_start = static_cast<off_t>(Offset);
  L.l_len = static_cast<off_t>(Length);
  int Rc;
  do Rc = ::fcntl(Fd_, F_OFD_SETLK, &L);
  while (Rc != 0 && errno == EINTR);
  if (Rc == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  if (Refused(errno)) return true;
  throw EJetError("Cannot lock the database file \"%s\": %s", {FileName, OsErrorText(errno)});
}

void TJetFileLock::Wait(int64_t Offset, short Type, int32_t TimeoutMs, const char* Why,
                        int64_t Length) {
  if (Set(Offset, Type, Length)) return;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  // The holder may be another thread of this process: it must be able to
  // run on meanwhile.
  TBlockingWait Waiting;
  // Short sleeps that grow, with a little spread so that waiting processes
  // do not wake in step.
  int64_t Pause = 100;
  uint32_t Spread = static_cast<uint32_t>(::getpid()) * 2654435761u;
  for (;;) {
    if (std::chrono::steady_clock::now() >= Deadline)
      throw EJetError("Database file \"%s\" is busy: %s", {FileName, std::string(Why)});
    Spread = Spread * 1103515245u + 12345u;
    SleepMicroseconds(Pause + (Spread >> 16) % (Pause + 1));
    if (Set(Offset, Type, Length)) return;
    if (Pause < 2000) Pause *= 2;
  }
}

void TJetFileLock::LockWriter(int32_t TimeoutMs) {
  if (Writer_) return;
  // Writers take turns: those waiting hold the queue byte shared, and a
  // connection that finds them there lets them go first for a moment
  // rather than take the writer byte again the instant it gave it up.
  if (Set(kQueueByte, F_WRLCK))
    Set(kQueueByte, F_UNLCK);
  else
    SleepMicroseconds(kTurnMicroseconds);
  if (Set(kWriterByte, F_WRLCK)) {
    Writer_ = true;
    return;
  }
  Set(kQueueByte, F_RDLCK);
  try {
    Wait(kWriterByte, F_WRLCK, TimeoutMs, "another connection is writing it");
  } catch (...) {
    Set(kQueueByte, F_UNLCK);
    throw;
  }
  Set(kQueueByte, F_UNLCK);
  Writer_ = true;
}

bool TJetFileLock::TryLockWriter() {
  if (!Writer_) Writer_ = Set(kWriterByte, F_WRLCK);
  return Writer_;
}

void TJetFileLock::UnlockWriter() noexcept {
  if (!Writer_) return;
  try {
    Set(kWriterByte, F_UNLCK);
  } catch (...) {
  }
  Writer_ = false;
}

void TJetFileLock::LockShared(int32_t TimeoutMs) {
  if (Shared_ || Exclusive_) return;
  // The pending byte with the reader byte, in one call: a commit that waits
  // for readers holds the pending byte, and new readers wait behind it.
  Wait(kPendingByte, F_RDLCK, TimeoutMs, "a commit is writing it", 2);
  Set(kPendingByte, F_UNLCK);
  Shared_ = true;
}

void TJetFileLock::UnlockShared() noexcept {
  if (!Shared_) return;
  Shared_ = false;
  if (Exclusive_) return;  // released with the exclusive hold
  try {
    Set(kReaderByte, F_UNLCK);
  } catch (...) {
  }
}

void TJetFileLock::LockExclusive(int32_t TimeoutMs) {
  if (Exclusive_) return;
  Wait(kPendingByte, F_WRLCK, TimeoutMs, "another connection is writing it");
  try {
    Wait(kReaderByte, F_WRLCK, TimeoutMs, "other connections are reading it");
  } catch (...) {
    Set(kPendingByte, F_UNLCK);
    throw;
  }
  Exclusive_ = true;
}

void TJetFileLock::UnlockExclusive() noexcept {
  if (!Exclusive_) return;
  try {
    Set(kReaderByte, Shared_ ? F_RDLCK : F_UNLCK);
    Set(kPendingByte, F_UNLCK);
  } catch (...) {
  }
  Exclusive_ = false;
}

// ---------------------------------------------------------------------------
// TJetJournal

std::string TJetJournal::PathOf(const std::string& FileName) {
  // The file the name resolves to: a journal left through a symbolic link
  // is found through the real path too, and the other way round.
  std::string Real = FileName;
  if (char* R = ::realpath(FileName.c_str(), nullptr)) {
    Real = R;
    std::free(R);
  }
  const size_t Slash = Real.find_last_of('/');
  const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Real.substr(0, Slash);
  const std::string Base = Slash == std::string::npos ? Real : Real.substr(Slash + 1);
  long Limit = ::pathconf(Dir.c_str(), _PC_NAME_MAX);
  if (Limit <= 0) Limit = 255;
  if (Base.size() + kSuffix.size() <= size_t(Limit)) return Real + std::string(kSuffix);
  // Too long: the start of the name (cut between characters), then 128
  // bits of hash of the whole name. Ending in ".journal", it equals no
  // journal name of the other form.
  const uint8_t* B = reinterpret_cast<const uint8_t*>(Base.data());
  THash64 First, Second(0x6a09e667f3bcc909ULL);
  First.Add(B, Base.size());
  Second.Add(B, Base.size());
  char Hex[34];
  std::snprintf(Hex, sizeof Hex, "-%016llx%016llx",
                static_cast<unsigned long long>(First.Value()),
                static_cast<unsigned long long>(Second.Value()));
  const size_t Tail = std::strlen(Hex) + kShortSuffix.size();
  size_t Keep = size_t(Limit) > Tail ? size_t(Limit) - Tail : 0;
  Keep = std::min(Keep, Base.size());
  while (Keep > 0 && (B[Keep] & 0xC0) == 0x80) --Keep;
  const std::string Name = Base.substr(0, Keep) + Hex + std::string(kShortSuffix);
  return Slash == std::string::npos ? Name : Real.substr(0, Slash + 1) + Name;
}

TJetJournalLook TJetJournal::Look(const std::string& Path) {
  TJetJournalLook L;
  // Every statement asks, and there is almost never a journal: a look at
  // the name costs the system much less than an open that fails.
  struct stat St {};
  if (::lstat(Path.c_str(), &St) != 0) {
    // A journal this process may not reach is taken for one of ours:
    // reading the file past it could read half a commit.
    L.Kind = errno == ENOENT || errno == ENOTDIR ? TJetJournalLook::jkNone
                                                  : TJetJournalLook::jkUnreadable;
    return L;
  }
  L.Device = uint64_t(St.st_dev);
  L.Inode = uint64_t(St.st_ino);
  L.Size = int64_t(St.st_size);
  L.ChangeNanoseconds = int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  // Only a regular file is opened: a FIFO would block the open for ever, a
  // link could lead anywhere.
  if (!S_ISREG(St.st_mode)) {
    L.Kind = TJetJournalLook::jkNotRegular;
    return L;
  }
  TJournalFile J{OpenJournalForReading(Path)};
  if (J.Fd < 0) {
    L.Kind = errno == ENOENT ? TJetJournalLook::jkNone
             : errno == EACCES || errno == EPERM ? TJetJournalLook::jkUnreadable
                                                 : TJetJournalLook::jkNotRegular;
    return L;
  }
  uint8_t Head[kHeaderSize] = {};
  const ssize_t N = ReadUpTo(J.Fd, Head, sizeof Head, 0);
  if (N < 0) {
    L.Kind = TJetJournalLook::jkUnreadable;
    return L;
  }
  const size_t Got = static_cast<size_t>(N);
  const bool Old = std::memcmp(Head, kOldMagic, std::min(Got, sizeof kOldMagic)) == 0;
  const bool New = std::memcmp(Head, kMagic, std::min(Got, sizeof kMagic)) == 0;
  // Only a file of ours counts (one cut short at creation too, even an
  // empty one): a file of that name that is something else is never rolled
  // back nor removed.
  if (!Old && !New) {
    L.Kind = TJetJournalLook::jkForeign;
    return L;
  }
  // The header is written last: while all of it is zero, the commit had
  // not yet touched the file.
  const size_t HeaderEnd = std::min(Got, size_t(New ? kHeaderSize : kOldHeaderSize));
  bool Unfinished = true;
  for (size_t I = sizeof kMagic; I < HeaderEnd; ++I) Unfinished = Unfinished && Head[I] == 0;
  L.Kind = Unfinished ? TJetJournalLook::jkUnfinished : TJetJournalLook::jkLive;
  return L;
}

std::string TJetJournal::RefusalOf(const std::string& FileName, const std::string& Path,
                                   const TJetJournalLook& L) {
  switch (L.Kind) {
    case TJetJournalLook::jkNotRegular:
      return Format("Cannot write to the database file \"%s\": \"%s\", where its journal goes, is "
                    "not a regular file; move it away",
                    {FileName, Path});
    case TJetJournalLook::jkForeign:
      return Format("Cannot write to the database file \"%s\": \"%s\", where its journal goes, is "
                    "not a journal of this module; move it away",
                    {FileName, Path});
    default:
      return Format("The database file \"%s\" has an unfinished commit (journal \"%s\"); open it "
                    "once for writing (not ReadOnly) to undo it",
                    {FileName, Path});
  }
}

bool TJetJournal::Enabled() {
  const char* V = std::getenv("ACCESS_JET_JOURNAL");
  return !(V && (std::string_view(V) == "off" || std::string_view(V) == "0"));
}

void TJetJournal::Commit(int Fd, const std::string& FileName, int32_t PageSize,
                         const std::vector<TJetJournalPage>& Pages) {
  const char* WriteFailed = "Cannot write the database file";
  if (Pages.empty()) return;
  // The image of a page kept outside memory is read here, one at a time.
  std::vector<uint8_t> Scratch;
  const auto Image = [&](const TJetJournalPage& P) { return ImageOf(P, PageSize, Scratch); };
  if (!Enabled()) {
    for (const auto& P : Pages) {
      const uint8_t* I = Image(P);
      if (int Err = I ? WriteAll(Fd, I, static_cast<size_t>(PageSize), int64_t(P.Page) * PageSize)
                      : (errno ? errno : EIO))
        Fail(WriteFailed, FileName, Err, "the commit is incomplete");
    }
    return;
  }
  const std::string Path = PathOf(FileName);
  // A journal an earlier commit could not roll back is rolled back first:
  // its pages are the file as that commit found it. One that does not fit
  // the file stops the commit.
  const TJetJournalLook Before = Look(Path);
  if (Before.Kind == TJetJournalLook::jkLive || Before.Kind == TJetJournalLook::jkUnfinished) {
    std::string Refusal;
    Recover(Fd, FileName, Path, PageSize, Refusal);
    if (!Refusal.empty()) throw EJetError(Refusal);
  }
  struct stat St {};
  if (::fstat(Fd, &St) != 0) Fail(WriteFailed, FileName, errno, "nothing was written");
  const int64_t Length = St.st_size;
  int64_t NewLength = Length;
  for (const auto& P : Pages) NewLength = std::max(NewLength, (int64_t(P.Page) + 1) * PageSize);

  // O_EXCL: a file of the journal's name that is not a journal, or a link,
  // is left alone.
  TJournalFile J;
  do J.Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   St.st_mode & 0666);
  while (J.Fd < 0 && errno == EINTR);
  if (J.Fd < 0)
    Fail("Cannot create the journal", Path, errno, "the database file was not changed");
  // Before the file is touched: an error removes the journal again.
  auto Abandon = [&](int Err) {
    ::close(J.Fd);
    J.Fd = -1;
    ::unlink(Path.c_str());
    Fail("Cannot write the journal", Path, Err, "the database file was not changed");
  };

  // The header page as it is, which ties the journal to this file.
  std::vector<uint8_t> HeaderPage(static_cast<size_t>(PageSize));
  if (ReadUpTo(Fd, HeaderPage.data(), HeaderPage.size(), 0) != static_cast<ssize_t>(PageSize))
    Abandon(errno ? errno : EIO);
  // The bytes of every page the commit overwrites, as they are now, with
  // the hash of what it writes there. The journal starts with its magic,
  // so that a crash at any later point leaves a file known as ours; the
  // rest of the header comes last.
  std::vector<uint8_t> Chunk(kMagic, kMagic + sizeof kMagic);
  Chunk.resize(kHeaderSize, 0);
  Chunk.reserve(kChunk + static_cast<size_t>(RecordSize(PageSize)));
  THash64 Sum;
  uint32_t Count = 0;
  int64_t At = 0;
  size_t Skip = kHeaderSize;  // bytes of the chunk that are not records
  for (const auto& P : Pages) {
    const int64_t Offset = int64_t(P.Page) * PageSize;
    if (Offset >= Length) break;  // pages past the end only extend the file
    const size_t Start = Chunk.size();
    Chunk.resize(Start + static_cast<size_t>(RecordSize(PageSize)), 0);
    PutU32(Chunk.data() + Start, static_cast<uint32_t>(P.Page));
    const uint8_t* I = Image(P);
    if (!I) Abandon(errno ? errno : EIO);
    PutU64(Chunk.data() + Start + 8, HashOf(I, static_cast<size_t>(PageSize)));
    if (ReadUpTo(Fd, Chunk.data() + Start + kRecordHead, static_cast<size_t>(PageSize), Offset) <
        0)
      Abandon(errno);
    ++Count;
    if (Chunk.size() >= kChunk) {
      Sum.Add(Chunk.data() + Skip, Chunk.size() - Skip);
      if (int Err = WriteAll(J.Fd, Chunk.data(), Chunk.size(), At)) Abandon(Err);
      At += int64_t(Chunk.size());
      Chunk.clear();
      Skip = 0;
    }
  }
  if (!Chunk.empty()) {
    Sum.Add(Chunk.data() + Skip, Chunk.size() - Skip);
    if (int Err = WriteAll(J.Fd, Chunk.data(), Chunk.size(), At)) Abandon(Err);
  }
  // The records are on the disk before the header says that they are whole.
  if (Count > 0)
    if (int Err = SyncFile(J.Fd)) Abandon(Err);
  uint8_t Header[kHeaderSize] = {};
  std::memcpy(Header, kMagic, sizeof kMagic);
  PutU32(Header + 8, static_cast<uint32_t>(PageSize));
  PutU32(Header + 12, Count);
  PutU64(Header + 16, static_cast<uint64_t>(Length));
  PutU64(Header + 24, static_cast<uint64_t>(NewLength));
  PutU64(Header + 32, HashOf(HeaderPage.data(), HeaderPage.size()));
  Sum.Add(Header + 8, 32);
  PutU64(Header + 40, Sum.Value());
  if (int Err = WriteAll(J.Fd, Header, sizeof Header, 0)) Abandon(Err);
  if (int Err = SyncFile(J.Fd)) Abandon(Err);
  SyncFolderOf(Path);

  // The file's pages; on failure the journal puts them back.
  int Err = 0;
  for (const auto& P : Pages) {
    const uint8_t* I = Image(P);
    Err = I ? WriteAll(Fd, I, static_cast<size_t>(PageSize), int64_t(P.Page) * PageSize) : (errno ? errno : EIO);
    if (Err) break;
  }
  if (!Err) Err = SyncFile(Fd);
  if (Err) {
    if (RollBack(Fd, J.Fd, PageSize, Count, Length) == 0 && RemoveJournal(Path) == 0) {
      SyncFolderOf(Path);
      Fail(WriteFailed, FileName, Err, "the file is as it was before the commit");
    }
    Fail(WriteFailed, FileName, Err,
         "the commit is undone from its journal when the file is next opened");
  }
  ::close(J.Fd);
  J.Fd = -1;
  // The commit is whole once the journal is gone, and lasts through a power
  // failure once its folder no longer lists it.
  if (int Err2 = RemoveJournal(Path))
    Fail("Cannot remove the journal", Path, Err2,
         "the commit is undone from it when the file is next opened");
  SyncFolderOf(Path);
}

bool TJetJournal::Recover(int Fd, const std::string& FileName, const std::string& Path,
                          int32_t PageSize, std::string& Refusal) {
  Refusal.clear();
  const TJetJournalLook L = Look(Path);
  switch (L.Kind) {
    case TJetJournalLook::jkNone: return false;
    case TJetJournalLook::jkForeign:
    case TJetJournalLook::jkNotRegular: Refusal = RefusalOf(FileName, Path, L); return false;
    case TJetJournalLook::jkUnfinished:
      // Its commit had not touched the file.
      if (::unlink(Path.c_str()) != 0 && errno != ENOENT)
        Fail("Cannot remove the journal", Path, errno, "the database file was not changed");
      SyncFolderOf(Path);
      return true;
    default: break;
  }
  TJournalFile J{OpenJournalForReading(Path)};
  if (J.Fd < 0) Fail("Cannot read the journal", Path, errno, "the database file is not read");
  TJournalHeader H;
  const std::string Why = Examine(Fd, J.Fd, PageSize, H);
  if (!Why.empty()) {
    Refusal = ProblemText(FileName, Path, Why);
    return false;
  }
  if (int Err = RollBack(Fd, J.Fd, H.PageSize, H.Count, H.OldLength))
    Fail("Cannot restore the database file", FileName, Err,
         "the journal of its unfinished commit is kept");
  ::close(J.Fd);
  J.Fd = -1;
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT)
    Fail("Cannot remove the journal", Path, errno, "the file itself was restored");
  SyncFolderOf(Path);
  return true;
}

void TJetJournal::CheckReadable(int Fd, const std::string& FileName, const std::string& Path) {
  const TJetJournalLook L = Look(Path);
  if (L.Kind != TJetJournalLook::jkLive && L.Kind != TJetJournalLook::jkUnreadable) return;
  TJournalFile J{OpenJournalForReading(Path)};
  TJournalHeader H;
  const std::string Why = J.Fd < 0 ? std::string() : Examine(Fd, J.Fd, 0, H);
  if (!Why.empty()) throw EJetError(ProblemText(FileName, Path, Why));
  throw EJetError(RefusalOf(FileName, Path, L));
}

int JetFaultPoint() {
#ifndef ACCESS_JET_FAULT_HOOK
  return 0;
#else
  const char* V = std::getenv("ACCESS_JET_FAULT");
  if (!V || !*V) return 0;
  std::lock_guard<std::mutex> G(gFaultLock);
  if (gFaultSpec != V) {
    gFaultSpec = V;
    gFaultSteps = 0;
  }
  const size_t Colon = gFaultSpec.find(':');
  if (Colon == std::string::npos) return 0;
  const std::string Action = gFaultSpec.substr(0, Colon);
  const int64_t At = std::atoll(gFaultSpec.c_str() + Colon + 1);
  if (++gFaultSteps != At) return 0;
  if (Action == "exit") ::_exit(77);
  if (Action == "ENOSPC") return ENOSPC;
  if (Action == "EIO") return EIO;
  if (Action == "EROFS") return EROFS;
  return 0;
#endif
}

}  // namespace ax
