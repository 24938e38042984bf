// File locks between connections and the rollback journal of a commit.
#include "jet/JetJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "expression/JetError.h"
#include "rtl/Streams.h"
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

// Journal layout: magic, page size, record count, original file length,
// checksum of the records; then per record the page number and the page's
// bytes as they were in the file.
constexpr char kMagic[8] = {'A', 'X', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr int64_t kHeaderSize = 32;
// Records are written in chunks of about this size.
constexpr size_t kChunk = size_t(1) << 20;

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
uint64_t GetU64(const uint8_t* P) {
  uint64_t V = 0;
  for (int I = 7; I >= 0; --I) V = (V << 8) | P[I];
  return V;
}

// A 64-bit checksum of the records, taken eight bytes at a time (record
// sizes are multiples of 4; a tail is taken byte by byte).
class TChecksum {
 public:
  void Add(const uint8_t* P, size_t N) {
    size_t I = 0;
    for (; I + 8 <= N; I += 8) Mix(GetU64(P + I));
    for (; I < N; ++I) Mix(P[I]);
  }
  uint64_t Value() const { return H_; }

 private:
  void Mix(uint64_t V) { H_ = (H_ ^ V) * 0x100000001b3ULL + (H_ >> 29); }
  uint64_t H_ = 0xcbf29ce484222325ULL;
};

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

// The removal is not synced: were it lost to a power failure, the commit
// would be undone whole, never torn.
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

// Puts the journal's before-images back into the file and cuts it to its
// old length. The error number, or 0.
int RollBack(int Fd, int J, int32_t PageSize, uint32_t Count, int64_t Length) {
  std::vector<uint8_t> Record(static_cast<size_t>(PageSize) + 4);
  for (uint32_t I = 0; I < Count; ++I) {
    const int64_t At = kHeaderSize + int64_t(I) * int64_t(Record.size());
    if (ReadUpTo(J, Record.data(), Record.size(), At) != static_cast<ssize_t>(Record.size()))
      return errno ? errno : EIO;
    const int64_t Page = GetU32(Record.data());
    // Every page the journal keeps lay inside the file's old length.
    if (Page * PageSize >= Length) return EINVAL;
    int Rc;
    do Rc = ::pwrite(Fd, Record.data() + 4, static_cast<size_t>(PageSize),
                     static_cast<off_t>(Page * PageSize)) == PageSize ? 0 : -1;
    while (Rc != 0 && errno == EINTR);
    if (Rc != 0) return errno ? errno : EIO;
  }
  if (::ftruncate(Fd, static_cast<off_t>(Length)) != 0) return errno;
  int Rc;
  do Rc = ::fdatasync(Fd);
  while (Rc != 0 && errno == EINTR);
  return Rc == 0 ? 0 : errno;
}

// The fault hook's state: the value it was armed with and the steps since.
std::mutex gFaultLock;
std::string gFaultSpec;
int64_t gFaultSteps = 0;

}  // namespace

// ---------------------------------------------------------------------------
// TJetFileLock

TJetFileLock::~TJetFileLock() { Close(); }

void TJetFileLock::Open(bool Writable) {
  Close();
  int Fd;
  do Fd = ::open(FileName.c_str(), (Writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0)
    throw EJetError("Unable to open file \"%s\". %s", {FileName, OsErrorText(errno)});
  Fd_ = Fd;
}

void TJetFileLock::Close() noexcept {
  if (Fd_ >= 0) ::close(Fd_);  // every lock of this open file goes with it
  Fd_ = -1;
  Writer_ = Shared_ = Exclusive_ = false;
}

bool TJetFileLock::Set(int64_t Offset, short Type, int64_t Length) {
  if (Fd_ < 0 || Unsupported_) return true;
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
  if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) {
    Unsupported_ = true;
    return true;
  }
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

bool TJetJournal::Exists(const std::string& FileName) { return ExistsAt(PathOf(FileName)); }

bool TJetJournal::ExistsAt(const std::string& Path) {
  // A journal this process may not read is taken for one of ours: reading
  // the file past it could read half a commit.
  auto Unreadable = [] { return errno != ENOENT && errno != ENOTDIR; };
  // Every statement asks, and there is almost never a journal: a look at
  // the name costs the system much less than an open that fails.
  struct stat St {};
  if (::stat(Path.c_str(), &St) != 0) return Unreadable();
  int J = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (J < 0) return Unreadable();
  TJournalFile Closer{J};
  // Only a file of ours counts (one cut short at creation too): a file of
  // that name that is something else is never rolled back nor removed.
  char Head[sizeof kMagic] = {};
  const ssize_t N = ReadUpTo(J, Head, sizeof Head, 0);
  return N >= 0 && std::memcmp(Head, kMagic, static_cast<size_t>(N)) == 0;
}

bool TJetJournal::Enabled() {
  const char* V = std::getenv("ACCESS_JET_JOURNAL");
  return !(V && (std::string_view(V) == "off" || std::string_view(V) == "0"));
}

void TJetJournal::Commit(int Fd, const std::string& FileName, int32_t PageSize,
                         const std::vector<TJetJournalPage>& Pages) {
  const char* WriteFailed = "Cannot write the database file";
  if (Pages.empty()) return;
  if (!Enabled()) {
    for (const auto& P : Pages)
      if (int Err = WriteAll(Fd, P.Image, static_cast<size_t>(PageSize),
                             int64_t(P.Page) * PageSize))
        Fail(WriteFailed, FileName, Err, "the commit is incomplete");
    return;
  }
  // A journal an earlier commit could not roll back is rolled back first:
  // its pages are the file as that commit found it.
  if (Exists(FileName)) Recover(Fd, FileName, PageSize);
  struct stat St {};
  if (::fstat(Fd, &St) != 0) Fail(WriteFailed, FileName, errno, "nothing was written");
  const int64_t Length = St.st_size;
  const std::string Path = PathOf(FileName);

  // A file of the journal's name that is not a journal is left alone.
  TJournalFile J;
  do J.Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, St.st_mode & 0666);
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

  // The bytes of every page the commit overwrites, as they are now.
  // The journal starts with its magic, so that a crash at any later point
  // leaves a file known as ours; the rest of the header comes last.
  std::vector<uint8_t> Chunk(kMagic, kMagic + sizeof kMagic);
  Chunk.resize(kHeaderSize, 0);
  Chunk.reserve(kChunk + static_cast<size_t>(PageSize) + 4);
  TChecksum Sum;
  uint32_t Count = 0;
  int64_t At = 0;
  size_t Skip = kHeaderSize;  // bytes of the chunk that are not records
  for (const auto& P : Pages) {
    const int64_t Offset = int64_t(P.Page) * PageSize;
    if (Offset >= Length) break;  // pages past the end only extend the file
    const size_t Start = Chunk.size();
    Chunk.resize(Start + 4 + static_cast<size_t>(PageSize), 0);
    PutU32(Chunk.data() + Start, static_cast<uint32_t>(P.Page));
    if (ReadUpTo(Fd, Chunk.data() + Start + 4, static_cast<size_t>(PageSize), Offset) < 0)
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
  uint8_t Header[kHeaderSize] = {};
  std::memcpy(Header, kMagic, sizeof kMagic);
  PutU32(Header + 8, static_cast<uint32_t>(PageSize));
  PutU32(Header + 12, Count);
  PutU64(Header + 16, static_cast<uint64_t>(Length));
  PutU64(Header + 24, Sum.Value());
  if (int Err = WriteAll(J.Fd, Header, sizeof Header, 0)) Abandon(Err);
  if (int Err = SyncFile(J.Fd)) Abandon(Err);
  SyncFolderOf(Path);

  // The file's pages; on failure the journal puts them back.
  int Err = 0;
  for (const auto& P : Pages) {
    Err = WriteAll(Fd, P.Image, static_cast<size_t>(PageSize), int64_t(P.Page) * PageSize);
    if (Err) break;
  }
  if (!Err) Err = SyncFile(Fd);
  if (Err) {
    if (RollBack(Fd, J.Fd, PageSize, Count, Length) == 0 && RemoveJournal(Path) == 0)
      Fail(WriteFailed, FileName, Err, "the file is as it was before the commit");
    Fail(WriteFailed, FileName, Err,
         "the commit is undone from its journal when the file is next opened");
  }
  ::close(J.Fd);
  J.Fd = -1;
  // The commit is whole once the journal is gone.
  if (int Err2 = RemoveJournal(Path))
    Fail("Cannot remove the journal", Path, Err2,
         "the commit is undone from it when the file is next opened");
}

bool TJetJournal::Recover(int Fd, const std::string& FileName, int32_t PageSize) {
  const std::string Path = PathOf(FileName);
  if (!Exists(FileName)) return false;
  TJournalFile J;
  J.Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (J.Fd < 0) Fail("Cannot read the journal", Path, errno, "the database file is not read");
  struct stat St {};
  uint8_t Header[kHeaderSize] = {};
  bool Whole = ::fstat(J.Fd, &St) == 0 && ReadUpTo(J.Fd, Header, sizeof Header, 0) == kHeaderSize &&
               std::memcmp(Header, kMagic, sizeof kMagic) == 0;
  const int64_t Size = GetU32(Header + 8);
  const uint32_t Count = GetU32(Header + 12);
  const int64_t Length = static_cast<int64_t>(GetU64(Header + 16));
  // A commit only grows the file: its old length is never beyond the
  // file's length now.
  struct stat Db {};
  Whole = Whole && ::fstat(Fd, &Db) == 0 && (PageSize <= 0 || Size == PageSize) && Size >= 512 &&
          Size <= 65536 && Length >= 0 && Length <= int64_t(Db.st_size) &&
          kHeaderSize + int64_t(Count) * (Size + 4) <= int64_t(St.st_size);
  if (Whole) {
    TChecksum Sum;
    std::vector<uint8_t> Buf(kChunk);
    int64_t Left = int64_t(Count) * (Size + 4), At = kHeaderSize;
    while (Whole && Left > 0) {
      const size_t N = static_cast<size_t>(std::min<int64_t>(Left, int64_t(Buf.size())));
      Whole = ReadUpTo(J.Fd, Buf.data(), N, At) == static_cast<ssize_t>(N);
      Sum.Add(Buf.data(), N);
      Left -= int64_t(N);
      At += int64_t(N);
    }
    Whole = Whole && Sum.Value() == GetU64(Header + 24);
  }
  // A journal that is not whole was cut short before it was synced, so the
  // commit had not yet touched the file.
  if (Whole) {
    if (int Err = RollBack(Fd, J.Fd, static_cast<int32_t>(Size), Count, Length))
      Fail("Cannot restore the database file", FileName, Err,
           "the journal of its unfinished commit is kept");
  }
  ::close(J.Fd);
  J.Fd = -1;
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT)
    Fail("Cannot remove the journal", Path, errno, "the file itself was restored");
  SyncFolderOf(Path);
  return true;
}

int JetFaultPoint() {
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
}

}  // namespace ax
