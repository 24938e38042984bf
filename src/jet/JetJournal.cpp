// File locks between connections and the rollback journal of a commit.
#include "jet/JetJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "expression/JetError.h"
#include "jet/JetFormat.h"
#include "jet/JetPageLayout.h"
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
//   0       8     magic "AXJOURN3"
//   8       4     page size
//   12      4     number of records (at least one: the header page's)
//   16      8     the file's length before the commit
//   24      8     the file's length after the commit
//   32      8     the device of the file
//   40      8     the inode of the file
//   48      8     checksum of every record, then of bytes 8-47
//   56      ...   the records, by increasing page number, the first one for
//                 page 0; each 8 + 8 x (page size / 512) + page size bytes:
//                 0   4          page number (below the old length)
//                 4   4          zero
//                 8   8 x S      a hash of each of the S 512-byte sectors of
//                                the image the commit writes there (for the
//                                header page when the commit leaves it, of
//                                the page as it is)
//                 ..  page size  the page's bytes before the commit
// The header page is always kept, so that the journal fits only the file
// whose header page it holds, and a journal that lost a record or all of
// them shows it. The hashes are per sector: a power cut tears a page write
// between the sectors of the disk, and a page whose every sector holds its
// bytes from before the commit or those the commit wrote is one of this
// commit. The journal is written whole, header and checksum included, as
// a file without a name in its folder (O_TMPFILE; where the file system
// makes none, under a name of its own ending "-journal-new"), synced, and
// only then given its name: whatever lies at a journal's name began as a
// whole journal, and a file of ours there that is not whole is damaged,
// never a commit that had not begun.
//
// The previous layout ("AXJOURN2") has a 48-byte header (magic, page size,
// count, old and new length, a hash of the header page, the checksum) and
// records of 16 bytes (page number, zero, a hash of the whole image the
// commit writes) plus the page, written in place with the header last: a
// header all zero after the magic was a journal whose records were not yet
// whole. Such a journal is rolled back when every page it names holds its
// bytes from before or after the commit whole; one with a zero header is
// removed only when each whole record it holds matches the file (its
// commit had not touched the file); any other is kept. Journals of the
// first layout ("AXJOURN1", a 32-byte header without the hashes) cannot
// tell which file they belong to and are kept too.
constexpr char kMagic[8] = {'A', 'X', 'J', 'O', 'U', 'R', 'N', '3'};
constexpr char kV2Magic[8] = {'A', 'X', 'J', 'O', 'U', 'R', 'N', '2'};
constexpr char kV1Magic[8] = {'A', 'X', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr int64_t kHeaderSize = 56;
constexpr int64_t kV2HeaderSize = 48;
constexpr int64_t kV2RecordHead = 16;
// The disk's unit of atomic writing that a torn page write respects.
constexpr int32_t kSector = 512;
// Records are written in chunks of about this size.
constexpr size_t kChunk = size_t(1) << 20;
// A journal's name: the file's plus this, or, when that is too long for
// the file system, a shortened form that ends otherwise.
constexpr std::string_view kSuffix = "-journal";
constexpr std::string_view kShortSuffix = ".journal";
// The journal being written, before it is put in place; its own name.
constexpr std::string_view kNewSuffix = "-journal-new";
constexpr std::string_view kNewShortSuffix = ".journal-new";
// The extended attribute that marks a file while a commit writes it: the
// path of the commit's journal.
constexpr const char* kMarkAttribute = "user.access.journal";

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
  // Adds Bytes (a multiple of eight) from each of the N runs that start
  // Stride bytes apart, one run to each of the N hashes: the same values as
  // N calls of Add, with the runs' chains taken side by side, which the
  // processor overlaps.
  template <size_t N>
  static void AddSideBySide(THash64 (&Hashes)[N], const uint8_t* P, size_t Stride, size_t Bytes) {
    for (size_t I = 0; I < Bytes; I += 8)
      for (size_t K = 0; K < N; ++K) Hashes[K].Mix(GetU64(P + K * Stride + I));
    for (THash64& H : Hashes) H.Length_ += Bytes;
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
                  {What, NulEscaped(FileName), OsErrorText(Err), std::string(Outcome)});
}

// Leaves the elements a container makes room for as they come (bytes that
// are written over at once are not cleared first).
template <class T>
struct TNoInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = TNoInitAllocator<U>;
  };
  TNoInitAllocator() noexcept = default;
  template <class U>
  TNoInitAllocator(const TNoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* P) noexcept {
    ::new (static_cast<void*>(P)) U;
  }
  template <class U, class... TArgs>
  void construct(U* P, TArgs&&... Args) {
    ::new (static_cast<void*>(P)) U(std::forward<TArgs>(Args)...);
  }
};

// A commit writes pages that follow each other in the file with one call,
// and reads the bytes they hold with one: at most this many pages at a time.
constexpr size_t kRunPages = 64;

// Drops N bytes, taken by a call that stopped short, off the front of the
// Count pieces at V; the pieces left are returned by V and Count.
void SkipDone(iovec*& V, int& Count, size_t N) {
  while (Count > 0 && N >= V->iov_len) {
    N -= V->iov_len;
    ++V;
    --Count;
  }
  if (Count > 0) {
    V->iov_base = static_cast<uint8_t*>(V->iov_base) + N;
    V->iov_len -= N;
  }
}

// Writes all of the Count pieces at V, one after the other from Offset;
// the error number, or 0. V is changed.
int WriteAllPieces(int Fd, iovec* V, int Count, int64_t Offset) {
  while (Count > 0) {
    if (int Err = JetFaultPoint()) return Err;
    ssize_t W = ::pwritev(Fd, V, Count, static_cast<off_t>(Offset));
    if (W < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (W == 0) return EIO;
    Offset += W;
    SkipDone(V, Count, static_cast<size_t>(W));
  }
  return 0;
}

// Reads the Count pieces at V, one after the other from Offset, as far as
// the file goes; the bytes read, -1 with errno on failure. V is changed.
ssize_t ReadUpToPieces(int Fd, iovec* V, int Count, int64_t Offset) {
  size_t Got = 0;
  while (Count > 0) {
    ssize_t R = ::preadv(Fd, V, Count, static_cast<off_t>(Offset + int64_t(Got)));
    if (R < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (R == 0) break;
    Got += static_cast<size_t>(R);
    SkipDone(V, Count, static_cast<size_t>(R));
  }
  return static_cast<ssize_t>(Got);
}

// The end of the run of pages that starts at Pages[From]: the pages after
// it that follow it in the file, each held in memory, up to kRunPages.
size_t RunEnd(const std::vector<TJetJournalPage>& Pages, size_t From) {
  size_t End = From + 1;
  if (!Pages[From].Image) return End;
  while (End < Pages.size() && End - From < kRunPages && Pages[End].Image &&
         Pages[End].Page == Pages[End - 1].Page + 1)
    ++End;
  return End;
}

// Writes every page of Pages to its place in the file, a run of pages
// that follow each other with one call; the error number, or 0.
int WritePages(int Fd, const std::vector<TJetJournalPage>& Pages, int32_t PageSize,
               std::vector<uint8_t>& Scratch) {
  iovec Pieces[kRunPages];
  for (size_t K = 0; K < Pages.size();) {
    const size_t End = RunEnd(Pages, K);
    int Count = 0;
    for (size_t I = K; I < End; ++I) {
      // A page kept outside memory is read into Scratch: it goes alone.
      const uint8_t* Image = ImageOf(Pages[I], PageSize, Scratch);
      if (!Image) return errno ? errno : EIO;
      Pieces[Count++] = {const_cast<uint8_t*>(Image), static_cast<size_t>(PageSize)};
    }
    if (int Err = WriteAllPieces(Fd, Pieces, Count, int64_t(Pages[K].Page) * PageSize)) return Err;
    K = End;
  }
  return 0;
}

// Writes all of N bytes at Offset; the error number, or 0.
int WriteAll(int Fd, const void* Data, size_t N, int64_t Offset) {
  if (N == 0) return 0;
  iovec Piece{const_cast<void*>(Data), N};
  return WriteAllPieces(Fd, &Piece, 1, Offset);
}

// Reads up to N bytes at Offset (fewer at the end of the file); the bytes
// read, -1 with errno on failure.
ssize_t ReadUpTo(int Fd, void* Data, size_t N, int64_t Offset) {
  iovec Piece{Data, N};
  return ReadUpToPieces(Fd, &Piece, N == 0 ? 0 : 1, Offset);
}

// ACCESS_JET_SYNC=off skips the syncs (the order of writes is kept): a
// killed process loses nothing the system has taken, only a power failure
// would. The test suites run so; commits of users are synced.
bool SyncEnabled() {
  const char* V = std::getenv("ACCESS_JET_SYNC");
  return !(V && (std::string_view(V) == "off" || std::string_view(V) == "0"));
}

// Syncs a file's bytes, and with Status its status too (the file's mark),
// not only what reading its bytes needs.
int SyncFile(int Fd, bool Status = false) {
  if (int Err = JetFaultPoint()) return Err;
  if (!SyncEnabled()) return 0;
  int Rc;
  do Rc = Status ? ::fsync(Fd) : ::fdatasync(Fd);
  while (Rc != 0 && errno == EINTR);
  return Rc == 0 ? 0 : errno;
}

// The path the name resolves to, or the name where it resolves to nothing.
std::string RealPathOf(const std::string& Name) {
  char* R = ::realpath(Name.c_str(), nullptr);
  if (!R) return Name;
  std::string Real = R;
  std::free(R);
  return Real;
}

// The folder a path lies in.
std::string FolderOf(const std::string& Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
}

// Makes the creation or removal of the journal itself durable.
void SyncFolderOf(const std::string& Path) {
  if (!SyncEnabled()) return;
  int D = ::open(FolderOf(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

bool ValidPageSize(int64_t Ps) { return Ps >= 512 && Ps <= 65536 && (Ps & (Ps - 1)) == 0; }

// Why a file Length bytes long cannot be one a commit left as For says
// (its length lies outside the lengths before and after the commit);
// empty when it can.
std::string LengthOutside(const TJetJournalFor& For, int64_t Length) {
  if (Length >= For.OldLength && Length <= For.NewLength) return {};
  return "the file is " + std::to_string(Length) + " bytes long, its commit left it between " +
         std::to_string(For.OldLength) + " and " + std::to_string(For.NewLength) + " bytes";
}

// No database file reaches 4 GB: a journal that says its file was longer is
// forged or damaged (cutting or extending a file to such a length would
// destroy it).
constexpr int64_t kMaxFileLength = int64_t(1) << 32;

// The page size a database file's header page gives (its first bytes and
// its version byte), or 0 when Page is no header page of a database file.
int32_t PageSizeOfHeader(const uint8_t* Page, size_t Size) {
  static constexpr uint8_t kHeaderPageStart[4] = {0, 1, 0, 0};
  constexpr size_t kVersionEnd = 21;
  if (Size < kVersionEnd || std::memcmp(Page, kHeaderPageStart, sizeof kHeaderPageStart) != 0)
    return 0;
  try {
    TBytesStream Head(TBytes(Page, Page + kVersionEnd));
    return TJetFormat::Detect(Head)->PageSize;
  } catch (const EJetError&) {
    return 0;
  }
}

// The page size the header page of the file open as Fd gives; 0 when it
// has none.
int32_t FilePageSizeOf(int Fd) {
  uint8_t Head[32] = {};
  const ssize_t Got = ReadUpTo(Fd, Head, sizeof Head, 0);
  return Got > 0 ? PageSizeOfHeader(Head, size_t(Got)) : 0;
}

// A journal's header, once read, and where its records lie.
struct TJournalHeader {
  int32_t Version = 3;  // this layout, or 2 for the previous one
  int32_t PageSize = 0;
  uint32_t Count = 0;
  int64_t OldLength = 0, NewLength = 0;
  uint64_t HeaderPageHash = 0;     // the previous layout's
  uint64_t Device = 0, Inode = 0;  // this layout's
  // The file it was written for (unknown in the previous layout) and the
  // lengths its commit could leave it at.
  TJetJournalFor WrittenFor() const {
    return {Version == 3 ? TJetFileId{Device, Inode} : TJetFileId{}, OldLength, NewLength};
  }
  int64_t RecordsAt() const { return Version == 3 ? kHeaderSize : kV2HeaderSize; }
  int64_t RecordHead() const {
    return Version == 3 ? 8 + 8 * int64_t(PageSize / kSector) : kV2RecordHead;
  }
  int64_t RecordSize() const { return RecordHead() + PageSize; }
};

// The hash of each sector of a page image, 8 bytes each, into Out.
void PutSectorHashes(uint8_t* Out, const uint8_t* Image, int32_t PageSize) {
  // Four sectors at a time (a page is four or eight of them).
  constexpr int32_t kSide = 4;
  int32_t S = 0;
  for (; S + kSide <= PageSize / kSector; S += kSide) {
    THash64 Hashes[kSide];
    THash64::AddSideBySide(Hashes, Image + S * kSector, kSector, kSector);
    for (int32_t K = 0; K < kSide; ++K) PutU64(Out + 8 * (S + K), Hashes[K].Value());
  }
  for (; S < PageSize / kSector; ++S)
    PutU64(Out + 8 * S, HashOf(Image + S * kSector, kSector));
}

// Whether a page of the file belongs to the commit of a record: it holds,
// sector by sector, the bytes the record kept or those the commit wrote
// (whole, in the previous layout).
bool PageOfCommit(const TJournalHeader& H, const uint8_t* Record, const uint8_t* Page) {
  const uint8_t* Before = Record + H.RecordHead();
  const size_t Ps = static_cast<size_t>(H.PageSize);
  if (std::memcmp(Page, Before, Ps) == 0) return true;
  if (H.Version == 2) return HashOf(Page, Ps) == GetU64(Record + 8);
  for (int32_t S = 0; S < H.PageSize / kSector; ++S) {
    const uint8_t* Sector = Page + S * kSector;
    if (std::memcmp(Sector, Before + S * kSector, kSector) != 0 &&
        HashOf(Sector, kSector) != GetU64(Record + 8 + 8 * S))
      return false;
  }
  return true;
}

// Puts the journal's before-images back into the file and cuts it to its
// old length. The error number, or 0.
int RollBack(int Fd, int J, const TJournalHeader& H) {
  std::vector<uint8_t> Record(static_cast<size_t>(H.RecordSize()));
  for (uint32_t I = 0; I < H.Count; ++I) {
    const int64_t At = H.RecordsAt() + int64_t(I) * H.RecordSize();
    errno = 0;
    if (ReadUpTo(J, Record.data(), Record.size(), At) != static_cast<ssize_t>(Record.size()))
      return errno ? errno : EIO;
    const int64_t Page = GetU32(Record.data());
    // Every page the journal keeps lay inside the file's old length.
    if (Page * H.PageSize >= H.OldLength) return EINVAL;
    if (int Err = WriteAll(Fd, Record.data() + H.RecordHead(), static_cast<size_t>(H.PageSize),
                           Page * H.PageSize))
      return Err;
  }
  if (::ftruncate(Fd, static_cast<off_t>(H.OldLength)) != 0) return errno;
  int Rc;
  do Rc = ::fdatasync(Fd);
  while (Rc != 0 && errno == EINTR);
  return Rc == 0 ? 0 : errno;
}

// Opens what lies at a journal's path for reading, if it is a regular
// file: never follows a link (unless Follow), never waits on a FIFO. -1
// with errno otherwise (ELOOP, ENXIO, EINVAL... for what is not a regular
// file).
int OpenJournalForReading(const std::string& Path, bool Follow = false) {
  int J;
  do J = ::open(Path.c_str(), O_RDONLY | (Follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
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

// The journal at Path opened for reading, to be applied: where it cannot
// be opened, the error says so with what follows for the file.
int OpenJournalToApply(const std::string& Path, const char* Consequence) {
  const int J = OpenJournalForReading(Path);
  if (J < 0) Fail("Cannot read the journal", Path, errno, Consequence);
  return J;
}

// What a look at a journal decides.
enum TVerdict {
  jvApply,   // whole, and of this file and commit: roll it back
  jvRemove,  // of the previous layout, its commit had not touched the file
  jvRefuse,  // damaged, or not of this file and state: keep it
};

// A journal (open as J, its header H) as if rolled back into the file.
struct TRolledBack {
  int J = -1;
  const TJournalHeader* H = nullptr;
};

// How a journal is examined: against the file (its page size when known;
// with File, a journal found elsewhere than beside the file must have been
// written for that file), or, Forced, on the user's word: the journal
// whole, the file's length one its commit could leave, and, in any file
// but the one it was written for, every page it names holding what it
// kept or what its commit wrote. Away: the journal does not lie beside the
// file, where one that does not say whose it is is not proved the file's
// (another database may have taken the name), and is taken as another
// file's.
struct TExamine {
  int32_t FilePageSize = 0;
  TJetFileNow File;
  bool Forced = false;
  bool Away = false;
  // With Prior, the journal is examined against the file as rolling back
  // that other journal would leave it (its length that journal's old one,
  // the pages it keeps as it kept them), every page checked.
  const TRolledBack* Prior = nullptr;
};

// A journal of the previous layout whose header was never written: its
// commit had not touched the file, which each whole record it holds shows
// by matching the file's page. Without such proof it is kept.
TVerdict ExamineUnfinished(int Fd, int J, int64_t JournalSize, const TExamine& X,
                           std::string& Why) {
  struct stat Fs {};
  if (::fstat(Fd, &Fs) != 0) {
    Why = "the file cannot be read (" + OsErrorText(errno) + ")";
    return jvRefuse;
  }
  // Jet files have pages of 2048 or 4096 bytes.
  const std::vector<int32_t> Sizes =
      X.FilePageSize > 0 ? std::vector<int32_t>{X.FilePageSize} : std::vector<int32_t>{2048, 4096};
  for (const int32_t Ps : Sizes) {
    const int64_t Size = kV2RecordHead + Ps;
    const int64_t Whole = (JournalSize - kV2HeaderSize) / Size;
    if (Whole <= 0) continue;
    std::vector<uint8_t> Record(static_cast<size_t>(Size)), Page(static_cast<size_t>(Ps));
    bool Matches = true;
    int64_t Previous = -1;
    for (int64_t I = 0; I < Whole && Matches; ++I) {
      const int64_t N = ReadUpTo(J, Record.data(), Record.size(), kV2HeaderSize + I * Size) ==
                                static_cast<ssize_t>(Record.size())
                            ? int64_t(GetU32(Record.data()))
                            : -1;
      Matches = N > Previous && GetU32(Record.data() + 4) == 0 &&
                (N + 1) * Ps <= int64_t(Fs.st_size) &&
                ReadUpTo(Fd, Page.data(), Page.size(), N * Ps) == static_cast<ssize_t>(Ps) &&
                std::memcmp(Page.data(), Record.data() + kV2RecordHead, Page.size()) == 0;
      Previous = N;
    }
    if (Matches) return jvRemove;
  }
  Why = "its header was never completed, and it holds no whole record showing that its commit "
        "had not touched the file";
  return jvRefuse;
}

// The bytes the journal (open as J, its header H) kept of page N, into
// Out (the records go by increasing page number): 1 when it keeps the
// page, 0 when not, -1 when a record cannot be read.
int KeptImage(int J, const TJournalHeader& H, int64_t N, std::vector<uint8_t>& Out) {
  std::vector<uint8_t> Record(static_cast<size_t>(H.RecordSize()));
  int64_t Low = 0, High = int64_t(H.Count);
  while (Low < High) {
    const int64_t Mid = Low + (High - Low) / 2;
    if (ReadUpTo(J, Record.data(), Record.size(), H.RecordsAt() + Mid * H.RecordSize()) !=
        static_cast<ssize_t>(Record.size()))
      return -1;
    const int64_t At = GetU32(Record.data());
    if (At == N) {
      Out.assign(Record.begin() + H.RecordHead(), Record.end());
      return 1;
    }
    if (At < N)
      Low = Mid + 1;
    else
      High = Mid;
  }
  return 0;
}

// Page N of the file as rolling the journal (open as J, its header H)
// back would leave it, into Out: the record that keeps it, else the page
// as Prior's roll-back (when given) leaves it, else the file's page.
// False when none holds it.
bool PageAfterRollBack(int Fd, int J, const TJournalHeader& H, int64_t N, std::vector<uint8_t>& Out,
                       const TRolledBack* Prior = nullptr) {
  const size_t Ps = static_cast<size_t>(H.PageSize);
  int Kept = KeptImage(J, H, N, Out);
  if (Kept == 0 && Prior) {
    // The prior journal's old length cuts the pages past it away.
    if (N * int64_t(Ps) >= Prior->H->OldLength) return false;
    Kept = KeptImage(Prior->J, *Prior->H, N, Out);
  }
  if (Kept != 0) return Kept > 0 && Out.size() == Ps;
  Out.resize(Ps);
  return ReadUpTo(Fd, Out.data(), Ps, N * int64_t(Ps)) == static_cast<ssize_t>(Ps);
}

// The catalog's table definition lies on page 2 of every database file.
constexpr int64_t kCatalogPage = 2;

// How many pages the file needs at least once the journal (open as J, its
// header H) is rolled back into it (open as Fd): its header page, the
// catalog's table definition, the pages that definition names (its next
// page, the rows of its maps of owned and free pages) and the last page
// the map of its owned pages marks. Nothing of the file can be read
// without them, so a commit never starts from a file shorter than that.
// Where a page is not what it should be, only the pages up to the
// catalog's definition count (the rest cannot be told).
int64_t CatalogPagesNeeded(int Fd, int J, const TJournalHeader& H,
                           const TRolledBack* Prior = nullptr) {
  int64_t Needs = kCatalogPage + 1;
  std::vector<uint8_t> Header, Tdef, Row;
  if (!PageAfterRollBack(Fd, J, H, 0, Header, Prior) ||
      !PageAfterRollBack(Fd, J, H, kCatalogPage, Tdef, Prior))
    return Needs;
  std::unique_ptr<TJetFormat> F;
  try {
    TBytesStream Head(TBytes(Header.begin(), Header.begin() + std::min<size_t>(Header.size(), 21)));
    F = TJetFormat::Detect(Head);
  } catch (const EJetError&) {
    return Needs;
  }
  const int64_t Ps = H.PageSize;
  if (F->PageSize != Ps || Tdef[0] != kTdefPageType || F->OffsetFreeSpacePages + 4 > Ps)
    return Needs;
  auto Page3At = [&](const std::vector<uint8_t>& B, int64_t At) {
    return int64_t(B[size_t(At)]) | int64_t(B[size_t(At + 1)]) << 8 | int64_t(B[size_t(At + 2)]) << 16;
  };
  auto Need = [&](int64_t Page) { Needs = std::max(Needs, Page + 1); };
  Need(int64_t(GetU32(Tdef.data() + F->OffsetNextTdefPage)));
  Need(Page3At(Tdef, F->OffsetFreeSpacePages + 1));
  const int64_t MapRow = Tdef[size_t(F->OffsetOwnedPages)];
  const int64_t MapPage = Page3At(Tdef, F->OffsetOwnedPages + 1);
  Need(MapPage);
  // The last page an inline map of owned pages marks (a map of the other
  // kind lies on pages of its own, named by the row).
  if (MapPage <= 0 || !PageAfterRollBack(Fd, J, H, MapPage, Row, Prior) ||
      Row[0] != kDataPageType)
    return Needs;
  const int64_t Rows = int64_t(Row[size_t(F->OffsetRowCountOnPage)]) |
                       int64_t(Row[size_t(F->OffsetRowCountOnPage + 1)]) << 8;
  const int64_t Entry = F->OffsetRowsStart + MapRow * 2;
  if (MapRow >= Rows || Entry + 2 > Ps) return Needs;
  auto Offset = [&](int64_t At) { return (int64_t(Row[size_t(At)]) | int64_t(Row[size_t(At + 1)]) << 8) & kRowOffsetMask; };
  const int64_t Start = Offset(Entry), End = MapRow == 0 ? Ps : Offset(Entry - 2);
  if (Start >= End || End > Ps || End - Start < F->UsageMapStart) return Needs;
  if (Row[size_t(Start)] == 0) {
    const int64_t First = int64_t(GetU32(Row.data() + Start + 1));
    for (int64_t B = End - 1; B >= Start + F->UsageMapStart; --B)
      if (Row[size_t(B)] != 0) {
        Need(First + (B - Start - F->UsageMapStart) * 8 + (31 - std::countl_zero(uint32_t(Row[size_t(B)]))));
        break;
      }
  } else if (Row[size_t(Start)] == 1) {
    for (int64_t At = Start + 1; At + 4 <= End; At += 4) Need(int64_t(GetU32(Row.data() + At)));
  }
  return Needs;
}

// Checks a journal (open as J) whole and against the file (open as Fd)
// without writing anything: whether to roll it back, remove it or keep it,
// and why not.
TVerdict Examine(int Fd, int J, const TExamine& X, TJournalHeader& H, std::string& Why) {
  auto Refuse = [&](std::string Reason) {
    Why = std::move(Reason);
    return jvRefuse;
  };
  struct stat Js {};
  uint8_t Header[kHeaderSize] = {};
  if (::fstat(J, &Js) != 0) return Refuse("it cannot be read (" + OsErrorText(errno) + ")");
  const ssize_t Got = ReadUpTo(J, Header, sizeof Header, 0);
  if (Got < 0) return Refuse("it cannot be read (" + OsErrorText(errno) + ")");
  // A journal is put in place whole: one cut short this far is damaged
  // (what it kept is lost), not one whose commit had not begun.
  if (Got < int64_t(sizeof kMagic))
    return Refuse("it is cut short to " + std::to_string(Got) + " bytes");
  if (std::memcmp(Header, kV1Magic, sizeof kV1Magic) == 0)
    return Refuse("it was written by an earlier version of this module, which did not record "
                  "the file and the commit it belongs to");
  if (std::memcmp(Header, kV2Magic, sizeof kV2Magic) == 0)
    H.Version = 2;
  else if (std::memcmp(Header, kMagic, sizeof kMagic) != 0)
    return Refuse("it is not a journal of this module");
  const int64_t HeaderSize = H.RecordsAt();
  if (Got < HeaderSize) return Refuse("its header is cut short");
  if (H.Version == 2 &&
      std::all_of(Header + sizeof kMagic, Header + HeaderSize, [](uint8_t B) { return B == 0; }))
    return X.Forced ? Refuse("its header was never completed")
                    : ExamineUnfinished(Fd, J, int64_t(Js.st_size), X, Why);
  H.PageSize = static_cast<int32_t>(GetU32(Header + 8));
  H.Count = GetU32(Header + 12);
  H.OldLength = static_cast<int64_t>(GetU64(Header + 16));
  H.NewLength = static_cast<int64_t>(GetU64(Header + 24));
  if (H.Version == 3) {
    H.Device = GetU64(Header + 32);
    H.Inode = GetU64(Header + 40);
  } else {
    H.HeaderPageHash = GetU64(Header + 32);
  }
  const int64_t SumAt = HeaderSize - 8;
  const int32_t Ps = H.PageSize;
  if (!ValidPageSize(Ps)) return Refuse("its header is damaged");
  // Before reading the records for the checksum: each record keeps a
  // page below the old length, and that length is one the file can have,
  // so a header that counts more records than that is damaged (read whole,
  // a sparse file claiming millions would stall every open).
  if (int64_t(H.Count) > std::min(H.OldLength, kMaxFileLength) / Ps)
    return Refuse("its header is damaged");
  const int64_t Want = HeaderSize + int64_t(H.Count) * H.RecordSize();
  if (int64_t(Js.st_size) < Want) return Refuse("its records are cut short");
  if (int64_t(Js.st_size) > Want) return Refuse("it holds more than its records");
  // Nor is the file shorter than the pages the records keep: its commit
  // left it no shorter than its old length.
  struct stat Fs {};
  if (::fstat(Fd, &Fs) != 0) return Refuse("the file cannot be read (" + OsErrorText(errno) + ")");
  const int64_t FileLength = X.Prior ? X.Prior->H->OldLength : int64_t(Fs.st_size);
  if (int64_t(H.Count) * Ps > FileLength) return Refuse(LengthOutside(H.WrittenFor(), FileLength));
  // The checksum before any field is trusted further.
  THash64 Sum;
  std::vector<uint8_t> Buf(kChunk);
  for (int64_t At = HeaderSize, Left = Want - HeaderSize; Left > 0;) {
    const size_t N = static_cast<size_t>(std::min<int64_t>(Left, int64_t(Buf.size())));
    if (ReadUpTo(J, Buf.data(), N, At) != static_cast<ssize_t>(N))
      return Refuse("its records are cut short");
    Sum.Add(Buf.data(), N);
    Left -= int64_t(N);
    At += int64_t(N);
  }
  Sum.Add(Header + 8, static_cast<size_t>(SumAt - 8));
  if (Sum.Value() != GetU64(Header + SumAt))
    return Refuse("its checksum does not match: it is damaged");
  if (H.OldLength < Ps || H.OldLength % Ps != 0 || H.NewLength < H.OldLength ||
      H.NewLength % Ps != 0 || H.NewLength > kMaxFileLength)
    return Refuse("its header is damaged");
  // A commit always keeps a page (this layout: the header page first), so
  // a journal without one lost its records.
  if (H.Count == 0) return Refuse("it keeps no page: its records are lost");
  // The file's pages are of the size its header page gives (a commit never
  // changes it): a journal of pages of another size would tear every page
  // it put back.
  const int32_t FilePs = X.FilePageSize > 0 ? X.FilePageSize : FilePageSizeOf(Fd);
  if (FilePs > 0 && FilePs != Ps)
    return Refuse("it was written for pages of " + std::to_string(Ps) + " bytes, the file's are " +
                  std::to_string(FilePs));
  if (X.File.Id.Known())
    if (std::string Not = NotWrittenFor(H.WrittenFor(), X.File); !Not.empty())
      return Refuse(std::move(Not));
  // The file as the commit left it: its length between the old and the new
  // one, its header page unchanged, and every page the journal names
  // holding what it held before the commit or what the commit wrote.
  // On the user's word too: at a length its commit could not leave, the
  // file is not one the journal was written for (another file took its
  // inode), and the journal's pages would destroy it.
  if (std::string Outside = LengthOutside(H.WrittenFor(), FileLength); !Outside.empty())
    return Refuse(std::move(Outside));
  std::vector<uint8_t> Record(static_cast<size_t>(H.RecordSize()));
  std::vector<uint8_t> Page(static_cast<size_t>(Ps));
  auto ReadFilePage = [&](int64_t N) {
    if (X.Prior) {
      const int Kept = KeptImage(X.Prior->J, *X.Prior->H, N, Page);
      if (Kept != 0) return Kept > 0 && Page.size() == size_t(Ps);
      Page.resize(size_t(Ps));
    }
    return ReadUpTo(Fd, Page.data(), Page.size(), N * Ps) == static_cast<ssize_t>(Page.size());
  };
  // On the user's word, the file's own journal (or one of the previous
  // layout, which does not say whose it is) is rolled back whatever wrote
  // the file since (the user says nothing did that matters). Into another
  // file (a copy) only where each page it names holds what it kept or what
  // its commit wrote: a copy of the file at another commit would be left
  // a mix of the two.
  const bool CheckPages = !X.Forced || X.Prior || (X.Away && !H.WrittenFor().File.Known()) ||
                          WhoseJournal(H.WrittenFor(), TJetFileNow::OfHandle(Fd)) == jwOtherFile;
  bool HeaderPageKept = false;
  int64_t Previous = -1;
  for (uint32_t I = 0; I < H.Count; ++I) {
    if (ReadUpTo(J, Record.data(), Record.size(), HeaderSize + int64_t(I) * H.RecordSize()) !=
        static_cast<ssize_t>(Record.size()))
      return Refuse("its records are cut short");
    const int64_t N = GetU32(Record.data());
    if (N <= Previous || N * Ps >= H.OldLength || GetU32(Record.data() + 4) != 0)
      return Refuse("its records are damaged");
    if (I == 0 && N != 0 && H.Version == 3)
      return Refuse("it does not keep the file's header page: a record is lost");
    // Rolled back, a header page of another size, or none at all, would
    // leave a file no connection can open.
    if (N == 0 && PageSizeOfHeader(Record.data() + H.RecordHead(), size_t(Ps)) != Ps)
      return Refuse("the header page it keeps is not the header page of a database file with "
                    "pages of " + std::to_string(Ps) + " bytes");
    Previous = N;
    HeaderPageKept = HeaderPageKept || N == 0;
    if (!CheckPages) continue;
    if (!ReadFilePage(N)) return Refuse("page " + std::to_string(N) + " of the file cannot be read");
    if (!PageOfCommit(H, Record.data(), Page.data()))
      return Refuse("page " + std::to_string(N) +
                    " of the file holds neither the bytes it kept nor those its commit wrote");
  }
  if (CheckPages && !HeaderPageKept &&
      (!ReadFilePage(0) || HashOf(Page.data(), Page.size()) != H.HeaderPageHash))
    return Refuse("the file's header page is not the one it was written for");
  const int64_t Needs = CatalogPagesNeeded(Fd, J, H, X.Prior);
  if (Needs * Ps > H.OldLength)
    return Refuse("it would cut the file to " + std::to_string(H.OldLength) +
                  " bytes, shorter than the " + std::to_string(Needs) +
                  " pages its header page and catalog need: no commit starts from such a file");
  return jvApply;
}

// Whether the roll-back on the user's word would take the journal open
// as J for the file open as Fd (its page size when known).
bool RollsBackOnRequest(int Fd, int J, int32_t FilePageSize) {
  TExamine X;
  X.Forced = true;
  X.FilePageSize = FilePageSize;
  TJournalHeader H;
  std::string Why;
  return Examine(Fd, J, X, H, Why) == jvApply;
}

// Text as a Python string literal, in double quotes: what the user types
// to name the file in the call that rolls its journal back.
std::string PythonLiteral(const std::string& Text) { return "\"" + EscapedText(Text, '"') + "\""; }

// The call by which a user of the module rolls back, on their word, the
// journal of FileName; with Journal, naming that journal by its path.
std::string RollBackCall(const std::string& FileName, const std::string& Journal = {}) {
  return "access.roll_back_journal(" + PythonLiteral(FileName) +
         (Journal.empty() ? std::string() : ", journal=" + PythonLiteral(Journal)) + ")";
}

// Why a journal cannot be used, and what the user can do: the roll-back
// on their word where it would take the journal (OnRequest), else what is
// left (the journal is damaged or forged, and that road refuses it too).
std::string ProblemText(const std::string& FileName, const std::string& Path,
                        const std::string& Why, bool OnRequest = true) {
  const std::string Start =
      Format("Cannot use the journal \"%s\" of the database file \"%s\": %s. Nothing was "
             "changed; the file may hold half of a commit and is not written while the journal "
             "is there. ",
             {NulEscaped(Path), NulEscaped(FileName), Why});
  if (!OnRequest)
    return Start + "The journal cannot be rolled back, on request either: keep a copy of it and "
                   "of the file; the file is written again, as it is, once the journal is moved "
                   "away";
  return Start + Format("Keep the journal: if nothing else wrote the file since the crash, %s "
                        "puts the file back as it was before that commit",
                        {RollBackCall(FileName)});
}

// The mark of a file whose commit is being written: the journal's path,
// then a zero byte and the device and inode of the file that sets it, in
// decimal ("device:inode"): a copy of the file carries the mark too, and
// is told from the file by it. The error number of setting it, or 0.
int SetMark(int Fd, const std::string& JournalPath, const TJetFileId& File) {
  const std::string Mark = JournalPath + '\0' + std::to_string(File.Device) + ':' +
                           std::to_string(File.Inode);
  if (::fsetxattr(Fd, kMarkAttribute, Mark.data(), Mark.size(), 0) == 0) return 0;
  return errno;
}

void RemoveMark(int Fd) noexcept { ::fremovexattr(Fd, kMarkAttribute); }

// The name the file open as Fd (whose status is St) is reached by now:
// FileName while it still leads to the file, else the name the system
// keeps for the open file (renamed since it was opened); empty when no
// name leads to it any more.
std::string NameNow(int Fd, const std::string& FileName, const struct stat& St) {
  auto Leads = [&](const std::string& Name) {
    struct stat N {};
    return ::stat(Name.c_str(), &N) == 0 && N.st_dev == St.st_dev && N.st_ino == St.st_ino;
  };
  if (Leads(FileName)) return FileName;
  char Link[64];
  std::snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
  std::vector<char> Target(4096);
  const ssize_t N = ::readlink(Link, Target.data(), Target.size() - 1);
  if (N <= 0) return {};
  const std::string Name(Target.data(), static_cast<size_t>(N));
  return Name[0] == '/' && Leads(Name) ? Name : std::string();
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
// Held across fork, before the record-lock table its holders take.
std::mutex gProcessLockLock;
const bool gProcessLockLockHeld = [] {
  HoldFileTablesAcrossFork();
  ::pthread_atfork([] { gProcessLockLock.lock(); }, [] { gProcessLockLock.unlock(); },
                   [] { gProcessLockLock.unlock(); });
  return true;
}();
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
    throw EJetError("Unable to open file \"%s\". %s", {NulEscaped(FileName), OsErrorText(errno)});
  Fd_ = Fd;
  Owner_.Take();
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

bool TJetFileLock::Inherited() const noexcept { return Fd_ >= 0 && Owner_.Inherited(); }

namespace {

// Forks this process is down from the one the library was loaded in.
std::atomic<uint32_t> gForks{0};
const bool gForkCounted = [] {
  ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

}  // namespace

void TJetOpenedIn::Take() noexcept {
  Pid_ = ::getpid();
  Forks_ = gForks.load(std::memory_order_relaxed);
}

bool TJetOpenedIn::Inherited() const noexcept {
  return Pid_ != 0 && gForks.load(std::memory_order_relaxed) != Forks_;
}

void RaiseInheritedUse(const std::string& FileName, int OpenedBy) {
  throw EJetError("Cannot use the connection to the database file \"%s\" in process %d: it was "
                  "opened in process %d, which this one was forked from, and shares its open "
                  "file and locks; open a new connection in this process",
                  {NulEscaped(FileName), int64_t(::getpid()), int64_t(OpenedBy)});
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
  // A child's copy of the table of process locks is not its own: the
  // kernel holds nothing for it.
  if (Inherited()) ProcessLocks_ = false;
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
    throw EJetError("Cannot lock the database file \"%s\": %s", {NulEscaped(FileName), OsErrorText(Err)});
  }
  return true;
}

bool TJetFileLock::Set(int64_t Offset, short Type, int64_t Length) {
  if (Fd_ < 0) return true;
  // The open file and its locks are the parent's: a child that took or
  // let go of one would take or drop it for the parent.
  if (Inherited()) {
    if (Type == F_UNLCK) return true;
    RaiseInheritedUse(FileName, Owner_.Pid());
  }
  if (Unsupported_) return true;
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
  throw EJetError("Cannot lock the database file \"%s\": %s", {NulEscaped(FileName), OsErrorText(errno)});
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
      throw EJetError("Database file \"%s\" is busy: %s", {NulEscaped(FileName), std::string(Why)});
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

namespace {

// A name beside the file the name resolves to (symbolic links followed:
// a journal left through a link is found through the real path too, and
// the other way round): the file's name plus Suffix, or, when that is too
// long for the file system, the start of the name (cut between
// characters), 128 bits of hash of the whole name and ShortSuffix, which
// no name of the first form ends with.
std::string NameBeside(const std::string& FileName, std::string_view Suffix,
                       std::string_view ShortSuffix) {
  const std::string Real = RealPathOf(FileName);
  const size_t Slash = Real.find_last_of('/');
  const std::string Dir = FolderOf(Real);
  const std::string Base = Slash == std::string::npos ? Real : Real.substr(Slash + 1);
  long Limit = ::pathconf(Dir.c_str(), _PC_NAME_MAX);
  if (Limit <= 0) Limit = 255;
  if (Base.size() + Suffix.size() <= size_t(Limit)) return Real + std::string(Suffix);
  const uint8_t* B = reinterpret_cast<const uint8_t*>(Base.data());
  THash64 First, Second(0x6a09e667f3bcc909ULL);
  First.Add(B, Base.size());
  Second.Add(B, Base.size());
  char Hex[34];
  std::snprintf(Hex, sizeof Hex, "-%016llx%016llx",
                static_cast<unsigned long long>(First.Value()),
                static_cast<unsigned long long>(Second.Value()));
  const size_t Tail = std::strlen(Hex) + ShortSuffix.size();
  size_t Keep = size_t(Limit) > Tail ? size_t(Limit) - Tail : 0;
  Keep = std::min(Keep, Base.size());
  while (Keep > 0 && (B[Keep] & 0xC0) == 0x80) --Keep;
  const std::string Name = Base.substr(0, Keep) + Hex + std::string(ShortSuffix);
  return Slash == std::string::npos ? Name : Real.substr(0, Slash + 1) + Name;
}

// Whether the first Got bytes of a file are a journal's of ours (any
// layout; a file cut short at its start counts, even an empty one), and
// the file it was written for (unknown where it does not say).
bool IsJournalHead(const uint8_t* Head, size_t Got, TJetJournalFor& WrittenFor) {
  const size_t M = std::min(Got, sizeof kMagic);
  const bool Current = std::memcmp(Head, kMagic, M) == 0;
  WrittenFor = {};
  if (Current && Got >= 48)
    WrittenFor = {{GetU64(Head + 32), GetU64(Head + 40)},
                  static_cast<int64_t>(GetU64(Head + 16)),
                  static_cast<int64_t>(GetU64(Head + 24))};
  return Current || std::memcmp(Head, kV2Magic, M) == 0 || std::memcmp(Head, kV1Magic, M) == 0;
}

// Puts the journal written as From in place as To, never over anything
// already there. The error number, or 0.
// The journal being written, not yet in place: a file without a name in
// the journal's folder (O_TMPFILE), or, where the file system makes none,
// one under a name of its own (NewPath) that no journal has.
struct TNewJournal {
  TJournalFile File;
  std::string NewPath;  // empty for a file without a name
  // Opens it, with the mode Mode; the error number, or 0.
  int Open(const std::string& Path, mode_t Mode, const std::string& FileName) {
    const std::string Dir = FolderOf(Path);
    // Put in place through /proc (linkat): only where it is there.
    static const bool HaveProc = ::access("/proc/self/fd", X_OK) == 0;
    if (HaveProc) {
      do File.Fd = ::open(Dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, Mode);
      while (File.Fd < 0 && errno == EINTR);
      if (File.Fd >= 0) return 0;
    }
    NewPath = NameBeside(FileName, kNewSuffix, kNewShortSuffix);
    // One left there by a crash was never put in place: its commit had
    // not begun.
    if (TJetJournal::Look(NewPath).Kind == TJetJournalLook::jkLive) ::unlink(NewPath.c_str());
    // O_EXCL: a file of that name that is not ours, or a link, is left alone.
    do File.Fd = ::open(NewPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
    while (File.Fd < 0 && errno == EINTR);
    return File.Fd >= 0 ? 0 : errno;
  }
  // Gives up a journal not put in place.
  void Drop() noexcept {
    if (File.Fd >= 0) ::close(File.Fd);
    File.Fd = -1;
    if (!NewPath.empty()) ::unlink(NewPath.c_str());
  }
  // Puts it in place as Path, never over anything already there; the
  // error number, or 0.
  int Place(const std::string& Path) {
    if (int Err = JetFaultPoint()) return Err;
    if (NewPath.empty()) {
      char Link[64];
      std::snprintf(Link, sizeof Link, "/proc/self/fd/%d", File.Fd);
      return ::linkat(AT_FDCWD, Link, AT_FDCWD, Path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (::renameat2(AT_FDCWD, NewPath.c_str(), AT_FDCWD, Path.c_str(), RENAME_NOREPLACE) == 0)
      return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A file system without that rename: a second name, then the first goes.
    if (::link(NewPath.c_str(), Path.c_str()) == 0) {
      ::unlink(NewPath.c_str());
      return 0;
    }
    if (errno == EEXIST) return errno;
    // Nor hard links: the name is free (the commit's locks keep the other
    // connections away).
    struct stat St {};
    if (::lstat(Path.c_str(), &St) == 0) return EEXIST;
    return ::rename(NewPath.c_str(), Path.c_str()) == 0 ? 0 : errno;
  }
};

// What the mark of a file says: the journal's path (empty when the file
// carries none, or a mark that names no journal), and the file that set
// it (unknown in a mark of an earlier version, which holds the path alone).
// Error: the system's error that kept the mark from being read (0: read,
// or there is none); the file may then carry one.
struct TMark {
  std::string Journal;
  TJetFileId SetBy;
  int Error = 0;
};

// The decimal number at the start of Text, up to Stop; false when there
// is none or it does not fit.
bool ParseDecimal(std::string_view Text, char Stop, uint64_t& Value, size_t& Used) {
  Value = 0;
  Used = 0;
  while (Used < Text.size() && Text[Used] != Stop) {
    const char C = Text[Used];
    if (C < '0' || C > '9' || Value > (UINT64_MAX - uint64_t(C - '0')) / 10) return false;
    Value = Value * 10 + uint64_t(C - '0');
    ++Used;
  }
  return Used > 0;
}

// The mark of the file open as Fd. NoMarks: the file system keeps no
// marks at all. A journal's path is absolute; a mark whose file part is
// not "device:inode" names no file, nor does one too long for any path.
// Only "no such attribute" says the file carries no mark: any other
// failure to read it (an I/O error, a permission refused) sets Error.
TMark MarkOf(int Fd, bool& NoMarks) {
  char Buf[4096 + 64];
  const ssize_t N = ::fgetxattr(Fd, kMarkAttribute, Buf, sizeof Buf);
  const int Err = N < 0 ? errno : 0;
  NoMarks = Err == ENOTSUP || Err == EOPNOTSUPP;
  if (N < 0 && !NoMarks && Err != ENODATA && Err != ERANGE) {
    TMark M;
    M.Error = Err;
    return M;
  }
  if (N <= 0 || Buf[0] != '/') return {};
  const std::string_view Text(Buf, static_cast<size_t>(N));
  const size_t Zero = Text.find('\0');
  TMark M;
  M.Journal = std::string(Text.substr(0, Zero));
  if (Zero == std::string_view::npos) return M;
  const std::string_view Id = Text.substr(Zero + 1);
  uint64_t Device = 0, Inode = 0;
  size_t A = 0, B = 0;
  if (ParseDecimal(Id, ':', Device, A) && A < Id.size() &&
      ParseDecimal(Id.substr(A + 1), '\0', Inode, B) && A + 1 + B == Id.size())
    M.SetBy = {Device, Inode};
  else
    M.Journal.clear();  // not a mark this module sets
  return M;
}

// Raises the error of a mark that could not be read: the file may carry
// one that leads to an unfinished commit, so it is taken for neither a
// file without a mark nor one to read or write.
[[noreturn]] void FailMarkUnreadable(const std::string& FileName, int Err) {
  Fail("Cannot read the mark of the database file", FileName, Err,
       "it may lead to the journal of an unfinished commit, so the file is neither read nor "
       "written until the mark can be read");
}

// Removes the mark of the file open as Fd, rolled back from the journal at
// Path or shown not to need it: the mark names that journal, or one of
// another file (it came with a copy of that file, and the copy is whole
// now), or none. Only a mark that leads to another journal this very file
// may need stays. The error of a mark that could not be read, or 0.
int RemoveMarkAfter(int Fd, const std::string& Path) {
  bool NoMarks = false;
  const TMark Mark = MarkOf(Fd, NoMarks);
  // A mark that cannot be read may lead to another journal: it stays.
  if (Mark.Error) return Mark.Error;
  const std::string& Marked = Mark.Journal;
  if (Marked != Path) {
    const TJetFileNow File = TJetFileNow::OfHandle(Fd);
    const TJetJournalLook M = TJetJournal::Look(Marked, File);
    if (M.Kind == TJetJournalLook::jkUnreadable ||
        (M.Kind == TJetJournalLook::jkLive && JournalWrittenFor(M.WrittenFor, File)))
      return 0;
  }
  RemoveMark(Fd);
  return 0;
}

// Whether a journal written for For is the file's (File): written for it,
// or one that does not say for which file (the earlier layout) lying
// beside it (Beside). Away from the file, such a journal is never taken
// for the file's: another database may have taken the name it lies at.
bool JournalOfTheFile(const TJetFileNow& File, const TJetJournalFor& For, bool Beside) {
  return JournalWrittenFor(For, File) || (Beside && !For.File.Known());
}

// Whether a journal of the file open as Fd lies at its own journal path
// Own: an earlier commit's, where the one rolled back was the later one
// the mark leads to.
bool EarlierBeside(int Fd, const std::string& Own) {
  const TJetFileNow File = TJetFileNow::OfHandle(Fd);
  const TJetJournalLook L = TJetJournal::Look(Own, File);
  return L.Kind == TJetJournalLook::jkLive && JournalOfTheFile(File, L.WrittenFor, true);
}

// Puts the journal at From in the place of the one at To, in one step;
// the error number, or 0.
int MoveJournal(const std::string& From, const std::string& To) {
  if (int Err = JetFaultPoint()) return Err;
  if (::rename(From.c_str(), To.c_str()) != 0) return errno;
  SyncFolderOf(To);
  SyncFolderOf(From);
  return 0;
}

// The names a journal is written under before it takes the place of the
// journal at a path (the path plus this, or a shortened form).
constexpr std::string_view kCopySuffix = "-copy";
constexpr std::string_view kCopyShortSuffix = ".copy";

// Puts, in the place of the journal at To, a copy of the journal at From
// that says it was written for the file open as Fd, then removes From:
// From does not say for which file it was written (the earlier layout)
// and lies beside the file, where it is the file's; where To lies, another
// database may take the name, and a journal that does not say whose it is
// would be taken for that database's. The copy keeps From's pages and
// lengths and says, sector by sector, what each page of the file holds now
// that From's commit wrote (From fits the file as it is, which is checked
// first; of a page that still holds its bytes from before, those bytes);
// in the layout that keeps the header page first, a From that does not
// keep it gets it as the file holds it (unchanged by its commit). The copy
// is written whole under a name of its own in To's folder, synced, renamed
// onto To, the folder synced, and only then is From removed: cut anywhere,
// the file is led either to the journal it was before or to the copy,
// with From beside it holding the same pages. Whatever lies at the copy's
// name is not this recovery's (a journal kept there, a folder, a link): it
// is never removed nor written through, and the copy is then not made. Of
// a copy made and not put in place, only the file this recovery created
// is removed. The error number, 0, kDoesNotFit where From does not fit the
// file as it is, or kCopyNotMade where the copy could not be created
// (nothing is done with either). A From that cannot be removed once the
// copy took To's place fails with its error: the copy leads the file, and
// From stays beside it, where every recovery would play it again.
constexpr int kDoesNotFit = -1;
constexpr int kCopyNotMade = -2;
constexpr int kNotThisCopy = -3;

// Opens what lies at the copy's name Copy where it may be a copy a
// recovery cut short left: a regular file of one name, the process's own
// (Left: its length; empty where the cut came before the first write).
// Else -1, nothing opened: what lies there stays as it is. Another user's
// file there (a folder others may write to) is never written into: that
// user could read the pages written, and this process could not rename it.
int OpenLeftCopy(const std::string& Copy, int64_t& Left) {
  // A device there is not even opened: opening some does something.
  struct stat Named {};
  if (::lstat(Copy.c_str(), &Named) != 0 || !S_ISREG(Named.st_mode)) return -1;
  int Fd;
  do Fd = ::open(Copy.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) return -1;
  struct stat St {};
  if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_nlink != 1 ||
      St.st_dev != Named.st_dev || St.st_ino != Named.st_ino || St.st_uid != ::geteuid()) {
    ::close(Fd);
    return -1;
  }
  Left = St.st_size;
  return Fd;
}

int PutCopyWrittenFor(int Fd, const std::string& From, const std::string& To) {
  TJournalFile J{OpenJournalForReading(From)};
  if (J.Fd < 0) return errno;
  TJournalHeader H;
  std::string Why;
  if (Examine(Fd, J.Fd, TExamine(), H, Why) != jvApply) return kDoesNotFit;
  const TJetFileNow File = TJetFileNow::OfHandle(Fd);
  if (!File.Id.Known() || !LengthOutside(H.WrittenFor(), File.Length).empty()) return kDoesNotFit;
  const int32_t Ps = H.PageSize;
  const size_t Head = 8 + 8 * size_t(Ps / kSector);
  std::vector<uint8_t> Record(static_cast<size_t>(H.RecordSize())), Page(static_cast<size_t>(Ps)),
      Out(Head + size_t(Ps));
  auto ReadPage = [&](int64_t N) {
    return ReadUpTo(Fd, Page.data(), Page.size(), N * Ps) == static_cast<ssize_t>(Page.size());
  };
  if (ReadUpTo(J.Fd, Record.data(), Record.size(), H.RecordsAt()) !=
          static_cast<ssize_t>(Record.size()) ||
      !ReadPage(0))
    return EIO;
  const bool AddHeaderPage = GetU32(Record.data()) != 0;
  if (AddHeaderPage && HashOf(Page.data(), Page.size()) != H.HeaderPageHash) return kDoesNotFit;
  const uint32_t Count = H.Count + (AddHeaderPage ? 1 : 0);
  if (int64_t(Count) * Ps > H.OldLength) return kDoesNotFit;
  // The copy's length: its header, then one record of Head bytes and a
  // page for each page it keeps.
  const int64_t Whole = kHeaderSize + int64_t(Count) * int64_t(Head + size_t(Ps));

  const std::string Copy = NameBeside(To, kCopySuffix, kCopyShortSuffix);
  struct stat Js {};
  if (::fstat(J.Fd, &Js) != 0) return errno;
  TJournalFile C;
  do C.Fd = ::open(Copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   Js.st_mode & 0666);
  while (C.Fd < 0 && errno == EINTR);
  // Taken: what a recovery cut short left at the copy's name, holding
  // Left bytes (none where the copy is made here).
  bool Taken = false;
  int64_t Left = 0;
  if (C.Fd < 0) {
    if (errno != EEXIST) return kCopyNotMade;
    C.Fd = OpenLeftCopy(Copy, Left);
    if (C.Fd < 0) return kCopyNotMade;
    Taken = true;
  }
  // Removes the copy only while its name still leads to the file created
  // here: another process may have put something else there since. One a
  // cut left is this recovery's no more than it was: it stays.
  auto Drop = [&](int Err) {
    struct stat Made {}, Named {};
    if (!Taken && ::fstat(C.Fd, &Made) == 0 && ::lstat(Copy.c_str(), &Named) == 0 &&
        Made.st_dev == Named.st_dev && Made.st_ino == Named.st_ino)
      ::unlink(Copy.c_str());
    return Err == kNotThisCopy ? kCopyNotMade : Err;
  };
  // The checksum is written last, once the copy is whole: a copy left
  // longer than this one, or one cut short that says a checksum at all,
  // is not the copy a cut left, and nothing is written to it.
  static constexpr uint8_t kNoSum[8] = {};
  if (Taken && Left > Whole) return Drop(kNotThisCopy);
  if (Taken && Left >= kHeaderSize && Left < Whole) {
    uint8_t Said[8] = {};
    if (ReadUpTo(C.Fd, Said, sizeof Said, 48) != ssize_t(sizeof Said)) return Drop(EIO);
    if (std::memcmp(Said, kNoSum, sizeof Said) != 0) return Drop(kNotThisCopy);
  }
  // Puts N bytes at At. Of a copy a cut left, the bytes it holds are
  // compared, and only those past its end written: one byte that differs
  // says it is not the copy this recovery writes (a journal or a file a
  // user keeps there), which is never written through. A cut copy holds
  // only bytes that come before those it lacks, so a difference is found
  // before anything is written.
  auto Emit = [&](const uint8_t* Data, size_t N, int64_t At) -> int {
    const int64_t Held = std::clamp<int64_t>(Left - At, 0, int64_t(N));
    if (Held > 0) {
      std::vector<uint8_t> There(static_cast<size_t>(Held));
      if (ReadUpTo(C.Fd, There.data(), There.size(), At) != Held) return EIO;
      if (std::memcmp(There.data(), Data, There.size()) != 0) return kNotThisCopy;
    }
    return WriteAll(C.Fd, Data + Held, N - size_t(Held), At + Held);
  };
  // The header goes first (its checksum last): cut anywhere, what is left
  // at the copy's name begins as a journal of ours, stamped for this file
  // with the earlier journal's lengths; the next recovery of the same
  // journals writes the same bytes, so it finishes that copy and puts it
  // in place, and no cut leaves the file held back by a name taken.
  uint8_t Header[kHeaderSize] = {};
  std::memcpy(Header, kMagic, sizeof kMagic);
  PutU32(Header + 8, uint32_t(Ps));
  PutU32(Header + 12, Count);
  PutU64(Header + 16, uint64_t(H.OldLength));
  PutU64(Header + 24, uint64_t(H.NewLength));
  PutU64(Header + 32, File.Id.Device);
  PutU64(Header + 40, File.Id.Inode);
  // The checksum, zero until the copy is whole, is compared here only where
  // the copy left is not as long as the header (a longer one's was weighed
  // above, and a whole one's is at the end).
  if (int Err = !Taken           ? WriteAll(C.Fd, Header, sizeof Header, 0)
                : Left >= kHeaderSize ? Emit(Header, 48, 0)
                                      : Emit(Header, sizeof Header, 0))
    return Drop(Err);
  THash64 Sum;
  int64_t At = kHeaderSize;
  auto Put = [&](int64_t N, const uint8_t* Before, const uint8_t* Now) {
    PutU32(Out.data(), uint32_t(N));
    PutU32(Out.data() + 4, 0);
    PutSectorHashes(Out.data() + 8, Now, Ps);
    std::memcpy(Out.data() + Head, Before, size_t(Ps));
    Sum.Add(Out.data(), Out.size());
    const int Err = Emit(Out.data(), Out.size(), At);
    At += int64_t(Out.size());
    return Err;
  };
  if (AddHeaderPage)
    if (int Err = Put(0, Page.data(), Page.data())) return Drop(Err);
  for (uint32_t I = 0; I < H.Count; ++I) {
    if (ReadUpTo(J.Fd, Record.data(), Record.size(), H.RecordsAt() + int64_t(I) * H.RecordSize()) !=
        static_cast<ssize_t>(Record.size()))
      return Drop(EIO);
    const int64_t N = GetU32(Record.data());
    if (!ReadPage(N)) return Drop(EIO);
    if (!PageOfCommit(H, Record.data(), Page.data())) return Drop(kDoesNotFit);
    // The commit's own hashes where it says them sector by sector (the
    // record as it is); else those of the page as the file holds it,
    // which is what the commit wrote there or what it kept.
    if (H.Version == 3) {
      Sum.Add(Record.data(), Record.size());
      if (int Err = Emit(Record.data(), Record.size(), At)) return Drop(Err);
      At += int64_t(Record.size());
    } else if (int Err = Put(N, Record.data() + H.RecordHead(), Page.data())) {
      return Drop(Err);
    }
  }
  Sum.Add(Header + 8, 40);
  PutU64(Header + 48, Sum.Value());
  // A copy left says no checksum (zero) until it is whole; one saying
  // another is not this copy.
  uint8_t Said[8] = {};
  if (Taken && ReadUpTo(C.Fd, Said, sizeof Said, 48) != ssize_t(sizeof Said)) return Drop(EIO);
  if (std::memcmp(Said, kNoSum, sizeof Said) != 0 && std::memcmp(Said, Header + 48, sizeof Said) != 0)
    return Drop(kNotThisCopy);
  if (std::memcmp(Said, Header + 48, sizeof Said) != 0)
    if (int Err = WriteAll(C.Fd, Header + 48, 8, 48)) return Drop(Err);
  if (int Err = SyncFile(C.Fd)) return Drop(Err);
  if (int Err = JetFaultPoint()) return Drop(Err);
  if (::rename(Copy.c_str(), To.c_str()) != 0) return Drop(errno);
  SyncFolderOf(To);
  // The rename moves what lies at the copy's name, which another process
  // may have put there after the copy was made: unless the file made here
  // now lies at To, From is the only journal of its commit and stays.
  struct stat Made {}, Placed {};
  if (::fstat(C.Fd, &Made) != 0 || ::lstat(To.c_str(), &Placed) != 0 ||
      Made.st_dev != Placed.st_dev || Made.st_ino != Placed.st_ino)
    Fail("Cannot move the journal", From, EEXIST,
         ("the later journal \"" + To +
          "\", where the file's mark leads, was rolled back into the file, but another file took "
          "the place of this one's copy there; this one and the mark are kept for the next recovery")
             .c_str());
  // The copy leads the file from here on; From, beside the file, holds the
  // same pages, and played again would write what the copy wrote.
  if (::unlink(From.c_str()) != 0 && errno != ENOENT) {
    const int Err = errno;
    Fail("Cannot remove the journal", From, Err,
         ("the later journal \"" + To +
          "\", where the file's mark leads, was rolled back into the file, and a copy of this "
          "one took its place; this one, the copy and the mark are kept for the next recovery")
             .c_str());
  }
  SyncFolderOf(From);
  return 0;
}

// Ends a journal (open as J, at Path, its header H) that was rolled back
// into the file FileName, open as Fd, or that the file shows unneeded: the
// file's mark goes (RemoveMarkAfter), and the journal is removed, its
// folder synced, when it was written for this very file, or is of the
// earlier layout (which does not say) and lies beside it (Beside): one of
// another file, rolled back into a copy on the user's word, stays that
// file's way back. Nothing is removed that is no longer the journal J (put
// at Path since). True when the journal was removed.
//
// EarlierNext: the journal is the later commit's, where the mark leads, and
// the earlier commit's journal beside the file is rolled back next. That
// one then takes its place, in one step, and the mark stays: it leads to
// the earlier journal now, which the file as it is fits. Removed first,
// with the mark after it, a cut between the two would leave a mark naming
// a journal that is gone beside the earlier one, which no open can tell
// from a later commit's journal lost; the mark removed first, the journal
// played would stay, unmarked, beside the file's other name, where it no
// longer fits. Where the mark cannot be read, or the journal not moved,
// both journals stay and the mark with them: the next recovery plays the
// later one again (its pages hold what it keeps), then the earlier one.
// MarkUnread: set to the error of a mark that could not be read when it
// was to go (it stays), else 0.
bool Retire(int Fd, const std::string& FileName, TJournalFile& J, const std::string& Path,
            const TJournalHeader& H, bool Beside, bool EarlierNext = false,
            int* MarkUnread = nullptr) {
  struct stat Js {}, Now {};
  const bool Same = ::fstat(J.Fd, &Js) == 0 && ::lstat(Path.c_str(), &Now) == 0 &&
                    Js.st_dev == Now.st_dev && Js.st_ino == Now.st_ino;
  ::close(J.Fd);
  J.Fd = -1;
  const bool Remove = Same && JournalOfTheFile(TJetFileNow::OfHandle(Fd), H.WrittenFor(), Beside);
  const std::string Own = TJetJournal::PathOf(FileName);
  if (Remove && EarlierNext && !Beside && Path != Own && EarlierBeside(Fd, Own)) {
    bool NoMarks = false;
    const TMark Mark = MarkOf(Fd, NoMarks);
    // The file was written: the error says by which journal.
    const std::string Kept = "its later journal \"" + Path +
                             "\" was rolled back into it; both journals and the mark are kept "
                             "for the next recovery";
    if (Mark.Error)
      Fail("Cannot read the mark of the database file", FileName, Mark.Error, Kept.c_str());
    if (Mark.Journal == Path) {
      // One that does not say whose it is goes there only as a copy that
      // says it is this file's.
      const TJetFileNow File = TJetFileNow::OfHandle(Fd);
      const int Err = JournalWrittenFor(TJetJournal::Look(Own, File).WrittenFor, File)
                          ? MoveJournal(Own, Path)
                          : PutCopyWrittenFor(Fd, Own, Path);
      if (Err == 0) return true;
      // Two names of one file system reached through two mounts cannot be
      // renamed across, now or at any later recovery, nor is a journal
      // that does not fit the file as it is put where the mark leads, nor
      // one whose copy cannot be created (its name taken by what is not
      // this recovery's, or refused): the journal played is removed and
      // the mark after it, as where no journal waits beside.
      if (Err != EXDEV && Err != kDoesNotFit && Err != kCopyNotMade)
        Fail("Cannot move the journal", Own, Err,
             ("the later journal \"" + Path +
              "\", where the file's mark leads, was rolled back into the file; both journals "
              "and the mark are kept for the next recovery")
                 .c_str());
    }
  }
  if (Remove) {
    if (::unlink(Path.c_str()) != 0 && errno != ENOENT)
      Fail("Cannot remove the journal", Path, errno, "the file itself was restored");
    SyncFolderOf(Path);
  }
  const int Unread = RemoveMarkAfter(Fd, Path);
  if (MarkUnread) *MarkUnread = Unread;
  return Remove;
}

bool EndsWith(std::string_view Name, std::string_view Tail) {
  return Name.size() > Tail.size() && Name.substr(Name.size() - Tail.size()) == Tail;
}

// The live journals in Folder, other than Skip, written for the file
// File, by name. Only names a journal can have are looked at.
std::vector<std::string> JournalsInFolderFor(const std::string& Folder, const TJetFileNow& File,
                                             const std::string& Skip) {
  std::vector<std::string> Found;
  DIR* D = ::opendir(Folder.c_str());
  if (!D) return {};
  while (const dirent* E = ::readdir(D)) {
    const std::string_view Name = E->d_name;
    if (!EndsWith(Name, kSuffix) && !EndsWith(Name, kShortSuffix)) continue;
    if (E->d_type != DT_REG && E->d_type != DT_UNKNOWN) continue;
    const std::string Path = (Folder == "/" ? Folder : Folder + "/") + std::string(Name);
    if (Path == Skip) continue;
    const TJetJournalLook L = TJetJournal::Look(Path, File);
    if (L.Kind == TJetJournalLook::jkLive && JournalWrittenFor(L.WrittenFor, File))
      Found.push_back(Path);
  }
  ::closedir(D);
  std::sort(Found.begin(), Found.end());
  return Found;
}

// What putting a commit's pages back from its journal achieved.
enum TPutBack {
  pbWhole,        // the file is as before the commit, the journal gone
  pbJournalKept,  // the file is as before, the journal could not be removed
  pbFailed,       // the pages could not all be put back
};

// What a commit cut short says when its pages could not be put back.
constexpr const char* kCommitMayStay =
    "the file may hold the commit, or part of it, until it is next opened for writing by this "
    "module, which rolls it back from its journal: open it so once before copying it or reading "
    "it with another program";
constexpr const char* kBeforeCommit = "the file is as it was before the commit";
constexpr const char* kBeforeCommitJournalKept =
    "the file is as it was before the commit (its journal, which could not be removed, holds the "
    "same and goes when the file is next opened for writing)";

}  // namespace

// A commit whose journal is in place (open as J, at Path, its header H) and
// whose pages went into the file open as Fd; Marked: the file carries the
// mark naming the journal.
struct TJetPreparedCommit::TState {
  int Fd = -1;
  TJournalFile J;
  TJournalHeader H;
  std::string Path;
  bool Marked = false;
};

namespace {

// Puts back the pages the journal of S kept, while this process still holds
// the file's locks, and syncs the file; then the journal and the file's
// mark go. A program reading the file afterwards, or a copy of it, sees it
// as it was. A journal that cannot be removed once the file was put back
// is kept: it holds only what the file holds now. Err: the system's error
// where the pages could not be put back, or the journal not removed.
TPutBack PutBack(TJetPreparedCommit::TState& S, int& Err) {
  Err = RollBack(S.Fd, S.J.Fd, S.H);
  if (Err) return pbFailed;
  ::close(S.J.Fd);
  S.J.Fd = -1;
  if ((Err = RemoveJournal(S.Path)) != 0) return pbJournalKept;
  SyncFolderOf(S.Path);
  if (S.Marked) RemoveMark(S.Fd);
  return pbWhole;
}

// Ends a commit that failed after its journal was put in place: its pages
// go back (PutBack) before the error is raised, so that what the caller is
// told is what the file holds. Raises What about Whose with the error Err.
[[noreturn]] void Undo(TJetPreparedCommit::TState& S, const std::string& What,
                       const std::string& Whose, int Err) {
  int Ignored = 0;
  switch (PutBack(S, Ignored)) {
    case pbWhole: Fail(What, Whose, Err, kBeforeCommit);
    case pbJournalKept: Fail(What, Whose, Err, kBeforeCommitJournalKept);
    default: Fail(What, Whose, Err, kCommitMayStay);
  }
}

// Makes the commit of S whole: its journal goes (a commit whose journal
// cannot be removed is undone, see Undo), and with it the file's mark.
void Finish(TJetPreparedCommit::TState& S) {
  // The commit is whole once the journal is gone, and lasts through a power
  // failure once its folder no longer lists it. A mark left behind leads
  // nowhere and goes with the next commit.
  if (int Err = RemoveJournal(S.Path)) Undo(S, "Cannot remove the journal", S.Path, Err);
  ::close(S.J.Fd);
  S.J.Fd = -1;
  SyncFolderOf(S.Path);
  if (S.Marked) RemoveMark(S.Fd);
}

}  // namespace

std::string TJetJournal::PathOf(const std::string& FileName) {
  return NameBeside(FileName, kSuffix, kShortSuffix);
}

TJetJournalLook TJetJournal::Look(const std::string& Path, const TJetFileNow& File) {
  TJetJournalLook L;
  L.File = File;
  // Every statement asks, and there is almost never a journal: a look at
  // the name costs the system much less than an open that fails.
  struct stat St {};
  if (::lstat(Path.c_str(), &St) != 0) {
    // No file can lie at a path that leads nowhere. A journal this process
    // may not reach is taken for one of ours: reading the file past it
    // could read half a commit.
    L.Kind = errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG
                 ? TJetJournalLook::jkNone
                 : TJetJournalLook::jkUnreadable;
    return L;
  }
  L.Device = uint64_t(St.st_dev);
  L.Inode = uint64_t(St.st_ino);
  L.Size = int64_t(St.st_size);
  L.ChangeNanoseconds = int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  uint8_t Head[kHeaderSize] = {};
  if (S_ISLNK(St.st_mode)) {
    // A link is never followed to roll a journal back; one that leads to a
    // journal that may be this file's says that the file may hold half a
    // commit.
    L.Kind = TJetJournalLook::jkNotRegular;
    TJournalFile T{OpenJournalForReading(Path, /*Follow=*/true)};
    const ssize_t N = T.Fd < 0 ? -1 : ReadUpTo(T.Fd, Head, sizeof Head, 0);
    TJetJournalFor Of;
    if (N >= ssize_t(sizeof kMagic) && IsJournalHead(Head, size_t(N), Of) &&
        WhoseJournal(Of, File) != jwOtherFile) {
      L.Kind = TJetJournalLook::jkLink;
      L.WrittenFor = Of;
    }
    return L;
  }
  // Only a regular file is opened: a FIFO would block the open for ever.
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
  const ssize_t N = ReadUpTo(J.Fd, Head, sizeof Head, 0);
  if (N < 0) {
    L.Kind = TJetJournalLook::jkUnreadable;
    return L;
  }
  // Only a file of ours counts (one cut short too, even an empty one): a
  // file of that name that is something else is never rolled back nor
  // removed.
  L.Kind = IsJournalHead(Head, size_t(N), L.WrittenFor) ? TJetJournalLook::jkLive
                                                         : TJetJournalLook::jkForeign;
  // One that says it was written for another file is never this file's.
  if (L.Kind == TJetJournalLook::jkLive && WhoseJournal(L.WrittenFor, File) == jwOtherFile)
    L.Kind = TJetJournalLook::jkOtherFiles;
  return L;
}

TJetFileNow TJetFileNow::OfHandle(int Fd) noexcept {
  struct stat St {};
  if (Fd < 0 || ::fstat(Fd, &St) != 0) return {};
  return {{uint64_t(St.st_dev), uint64_t(St.st_ino)}, int64_t(St.st_size)};
}

TJetJournalOwner WhoseJournal(const TJetJournalFor& For, const TJetFileNow& File) noexcept {
  if (!For.File.Known() || !File.Id.Known()) return jwUnknown;
  if (!(For.File == File.Id)) return jwOtherFile;
  return File.Length >= For.OldLength && File.Length <= For.NewLength ? jwThisFile
                                                                       : jwOtherLength;
}

std::string NotWrittenFor(const TJetJournalFor& For, const TJetFileNow& File) {
  switch (WhoseJournal(For, File)) {
    case jwThisFile: return {};
    case jwOtherLength: return LengthOutside(For, File.Length);
    case jwOtherFile:
      return "it was written for another file (device " + std::to_string(For.File.Device) +
             ", inode " + std::to_string(For.File.Inode) + "; this file's are " +
             std::to_string(File.Id.Device) + ", " + std::to_string(File.Id.Inode) + ")";
    default:
      return For.File.Known() ? "the file cannot be looked at"
                              : "it does not say which file it was written for";
  }
}

TJetJournalLook TJetJournal::LookElsewhere(int Fd, const std::string& FileName,
                                           const TJetFileNow& File, const std::string& OwnPath,
                                           bool Search, std::string& Path, TTrail* Trail) {
  Path.clear();
  bool NoMarks = false;
  const TMark Mark = MarkOf(Fd, NoMarks);
  if (Mark.Error) FailMarkUnreadable(FileName, Mark.Error);
  if (Trail) *Trail = {Mark.Journal, NoMarks};
  if (!Mark.Journal.empty()) {
    if (Mark.Journal != OwnPath) {
      TJetJournalLook M = Look(Mark.Journal, File);
      // A symbolic link there that leads to a journal that may be this
      // file's is never followed to roll it back, nor taken for no journal.
      if (M.Kind == TJetJournalLook::jkLink) {
        Path = Mark.Journal;
        return M;
      }
      if (M.Kind == TJetJournalLook::jkLive || M.Kind == TJetJournalLook::jkUnreadable ||
          M.Kind == TJetJournalLook::jkOtherFiles) {
        // A copy of the file carries the mark too, and leads to the
        // original's journal: that is never this file's.
        // One of this file's at another length is examined (and refused)
        // as the file's, the lengths trusted only with its checksum.
        const TJetJournalOwner Owner = WhoseJournal(M.WrittenFor, File);
        if (M.Kind != TJetJournalLook::jkUnreadable && Owner != jwThisFile &&
            Owner != jwOtherLength) {
          M.Kind = TJetJournalLook::jkOther;
          M.MarkSetBy = Mark.SetBy;
        }
        Path = Mark.Journal;
        return M;
      }
    }
    // The journal is gone. A mark this file set was left behind by a
    // commit that ended; one another file set came with a copy made while
    // that file's commit was unfinished, and the copy may hold half of it
    // though the original was rolled back since.
    if (Mark.SetBy.Known() && File.Id.Known() && !(Mark.SetBy == File.Id)) {
      TJetJournalLook M;
      M.Kind = TJetJournalLook::jkMarkedCopy;
      M.WrittenFor.File = Mark.SetBy;
      M.File = File;
      Path = Mark.Journal;
      return M;
    }
  }
  if (!(Search || NoMarks) || !File.Id.Known()) return {};
  const std::vector<std::string> Found = JournalsInFolderFor(FolderOf(OwnPath), File, OwnPath);
  if (Found.empty()) return {};
  Path = Found.front();
  TJetJournalLook L = Look(Path, File);
  // Several journals claiming the file: at most one was its commit's, and
  // which cannot be told; applying any other could destroy the file.
  if (Found.size() > 1) {
    L.Kind = TJetJournalLook::jkSeveral;
    L.Claimants = Found;
  }
  return L;
}

namespace {

// Whether the journal at FirstPath (open as First) fits the file as it is
// and the one at SecondPath (open as Second) fits the file the first one
// leaves: rolled back in that order, each finds the file as its commit
// left it. Nothing is written. Why says which does not fit, and why.
bool FitsInOrder(int Fd, int First, const std::string& FirstPath, int Second,
                 const std::string& SecondPath, TJournalHeader& FirstHeader,
                 TJournalHeader& SecondHeader, std::string& Why) {
  TExamine X;
  if (Examine(Fd, First, X, FirstHeader, Why) != jvApply) {
    Why = "\"" + FirstPath + "\" first: " + Why;
    return false;
  }
  const TRolledBack Prior{First, &FirstHeader};
  X.Prior = &Prior;
  if (Examine(Fd, Second, X, SecondHeader, Why) == jvApply) return true;
  Why = "\"" + FirstPath + "\" first, then \"" + SecondPath + "\": " + Why;
  return false;
}

// Whether two journals (open as A and B, their headers HA and HB) leave
// the same file rolled back in either order: the same old length, and the
// same bytes kept of every page both keep.
bool SameEitherWay(int A, const TJournalHeader& HA, int B, const TJournalHeader& HB) {
  if (HA.OldLength != HB.OldLength || HA.PageSize != HB.PageSize) return false;
  const size_t Ps = static_cast<size_t>(HA.PageSize);
  std::vector<uint8_t> RA(static_cast<size_t>(HA.RecordSize())),
      RB(static_cast<size_t>(HB.RecordSize()));
  auto Read = [](int J, const TJournalHeader& H, uint32_t I, std::vector<uint8_t>& R) {
    return ReadUpTo(J, R.data(), R.size(), H.RecordsAt() + int64_t(I) * H.RecordSize()) ==
           static_cast<ssize_t>(R.size());
  };
  // Both keep their records by increasing page number.
  uint32_t I = 0, K = 0;
  bool ReadA = true, ReadB = true;
  while (I < HA.Count && K < HB.Count) {
    if ((ReadA && !Read(A, HA, I, RA)) || (ReadB && !Read(B, HB, K, RB))) return false;
    const uint32_t PageA = GetU32(RA.data()), PageB = GetU32(RB.data());
    ReadA = PageA <= PageB;
    ReadB = PageB <= PageA;
    if (PageA == PageB &&
        std::memcmp(RA.data() + HA.RecordHead(), RB.data() + HB.RecordHead(), Ps) != 0)
      return false;
    I += ReadA;
    K += ReadB;
  }
  return true;
}

}  // namespace

TJetJournalLook TJetJournal::LaterMarked(int Fd, const std::string& FileName,
                                         const TJetFileNow& File, const std::string& OwnPath,
                                         const TJetJournalLook& AtOwn, std::string& Path) {
  Path.clear();
  bool NoMarks = false;
  const TMark Mark = MarkOf(Fd, NoMarks);
  if (Mark.Error) FailMarkUnreadable(FileName, Mark.Error);
  if (Mark.Journal.empty() || Mark.Journal == OwnPath) return {};
  // A mark another file set came with a copy of that file: it leads to
  // that file's journal, never to a later commit of this one.
  if (Mark.SetBy.Known() && File.Id.Known() && !(Mark.SetBy == File.Id)) return {};
  const TJetJournalLook M = Look(Mark.Journal, File);
  // The one at OwnPath itself (another name of it) is not a later one.
  if (M.Kind != TJetJournalLook::jkNone && M.Device == AtOwn.Device && M.Inode == AtOwn.Inode)
    return {};
  if (AtOwn.Kind != TJetJournalLook::jkLive) {
    // Nothing beside the file to weigh it against: a journal of this very
    // file at its present length goes first.
    if (M.Kind != TJetJournalLook::jkLive || WhoseJournal(M.WrittenFor, File) != jwThisFile)
      return {};
    Path = Mark.Journal;
    return M;
  }
  auto HoldBack = [&](const std::string& Why) {
    TJetJournalLook H = AtOwn;
    H.Kind = TJetJournalLook::jkHeldBack;
    H.File = File;
    H.Why = Why;
    H.Claimants = {OwnPath, Mark.Journal};
    Path = OwnPath;
    return H;
  };
  const std::string Marked = "the file's mark names another journal, \"" + Mark.Journal + "\", ";
  // The mark says a commit wrote the file after the one beside it began: a
  // journal that is not there whole is no "no later commit".
  switch (M.Kind) {
    case TJetJournalLook::jkLive: break;
    case TJetJournalLook::jkNone: {
      TJetJournalLook H = HoldBack(Marked + "which is not there");
      // A recovery that rolled that journal back and was cut short before
      // it put the copy of this one there leaves the copy at its own name:
      // the road out is to put it there, where it is whole, written for the
      // file and fits the file as it is.
      const std::string Copy = NameBeside(Mark.Journal, kCopySuffix, kCopyShortSuffix);
      const TJetJournalLook C = Look(Copy, File);
      if (C.Kind == TJetJournalLook::jkLive && JournalWrittenFor(C.WrittenFor, File)) {
        TJournalFile J{OpenJournalForReading(Copy)};
        TJournalHeader Header;
        std::string Why;
        if (J.Fd >= 0 && Examine(Fd, J.Fd, TExamine(), Header, Why) == jvApply)
          H.Claimants.push_back(Copy);
      }
      return H;
    }
    case TJetJournalLook::jkUnreadable: return HoldBack(Marked + "which cannot be read");
    case TJetJournalLook::jkForeign:
      return HoldBack(Marked + "which is not a journal of this module");
    case TJetJournalLook::jkOtherFiles:
      return HoldBack(Marked + "which was written for another file");
    default: return HoldBack(Marked + "which is not a regular file");
  }
  TJournalFile Later{OpenJournalForReading(Mark.Journal)};
  if (Later.Fd < 0)
    return HoldBack(Marked + "which cannot be read (" + OsErrorText(errno) + ")");
  TJournalFile Beside{OpenJournalForReading(OwnPath)};
  if (Beside.Fd < 0)
    return HoldBack(Marked + "and this one cannot be read (" + OsErrorText(errno) + ")");
  TJournalHeader MarkedFirst[2], BesideFirst[2];
  std::string WhyNotMarked, WhyNotBeside;
  const bool MarkedGoes = FitsInOrder(Fd, Later.Fd, Mark.Journal, Beside.Fd, OwnPath,
                                      MarkedFirst[0], MarkedFirst[1], WhyNotMarked);
  const bool BesideGoes = FitsInOrder(Fd, Beside.Fd, OwnPath, Later.Fd, Mark.Journal,
                                      BesideFirst[0], BesideFirst[1], WhyNotBeside);
  if (MarkedGoes && (!BesideGoes || SameEitherWay(Later.Fd, MarkedFirst[0], Beside.Fd,
                                                  MarkedFirst[1]))) {
    Path = Mark.Journal;
    return M;
  }
  if (BesideGoes && !MarkedGoes) return {};
  if (MarkedGoes)
    return HoldBack(Marked + "and each fits the file the other leaves, in either order, which "
                             "leave it differently: which commit came last cannot be told");
  return HoldBack(Marked + "and neither order of rolling the two back finds the file as each "
                           "commit left it (" + WhyNotMarked + "; " + WhyNotBeside + ")");
}

bool TJetJournal::MarkLeftBehind(int Fd, bool Remove, std::string* Journal) {
  bool NoMarks = false;
  const TMark Mark = MarkOf(Fd, NoMarks);
  const TJetFileNow File = TJetFileNow::OfHandle(Fd);
  if (Mark.Error || Mark.Journal.empty() || !Mark.SetBy.Known() || !(Mark.SetBy == File.Id) ||
      Look(Mark.Journal, File).Kind != TJetJournalLook::jkNone)
    return false;
  if (Remove) RemoveMark(Fd);
  if (Journal) *Journal = Mark.Journal;
  return true;
}

namespace {

// Why a journal that does not say which file it was written for, named by
// the file's mark (set by SetBy, unknown where the mark holds a path
// alone), is not taken, and what the user can do. A mark that says which
// file set it was set by a commit whose journal says so too: the one there
// is not it, and naming it is refused. Of a mark of a path alone, nothing
// says; named, the journal is taken only where every page fits it.
std::string OwnerlessMarkedText(const std::string& FileName, const std::string& Path,
                                const TJetFileId& SetBy, const char* Outcome) {
  const std::string Unmark = "to use the file as it is, remove the mark (in Python: "
                             "os.removexattr(" + PythonLiteral(FileName) + ", " +
                             PythonLiteral(std::string(kMarkAttribute)) + "))";
  if (SetBy.Known())
    return "does not say which file it was written for, while the commit that set the "
           "mark wrote a journal that says so: it is not that one (another database may have "
           "taken the name since), and is neither rolled back nor removed; " +
           std::string(Outcome) + ". If that commit's journal was moved, put it back at " +
           PythonLiteral(Path) + "; " + Unmark;
  return "does not say which file it was written for, nor does the mark say which file set "
         "it; it is neither rolled back nor removed; " + std::string(Outcome) +
         ". If it is this file's, name it (it is taken only where every page it names holds "
         "what it kept or what its commit wrote): " + RollBackCall(FileName, Path) + "; " + Unmark;
}

// Whether the file's mark, which names a live journal written for another
// file (jkOther), says it was set by a file other than that one: the
// commit that set the mark wrote a journal that says it is the setter's,
// so the one there is not it (another database took the name since), and
// naming it is refused.
bool MarkSetByAnotherThanTheJournals(const TJetJournalLook& L) {
  return L.Kind == TJetJournalLook::jkOther && L.WrittenFor.File.Known() &&
         L.MarkSetBy.Known() && !(L.MarkSetBy == L.WrittenFor.File);
}

bool MarkSetByTheFile(const TJetJournalLook& L) {
  return L.File.Id.Known() && L.MarkSetBy == L.File.Id;
}

// Why such a journal (MarkSetByAnotherThanTheJournals) is not taken, and
// the roads that work from there: the file's own journal named where it
// was moved (where the file set the mark), or the mark removed.
std::string StrangerMarkedText(const std::string& FileName, const TJetJournalLook& L,
                               const char* Outcome) {
  std::string Text =
      "was written for another database file (device " + std::to_string(L.WrittenFor.File.Device) +
      ", inode " + std::to_string(L.WrittenFor.File.Inode) + ") and is not the journal of the "
      "commit that set the mark, a commit of " +
      (MarkSetByTheFile(L) ? std::string("this file itself")
                           : "the file this one is a copy of (device " +
                                 std::to_string(L.MarkSetBy.Device) + ", inode " +
                                 std::to_string(L.MarkSetBy.Inode) + ")") +
      ": another database took that name since, and the journal is its way back, never this "
      "file's; keep it there for that database. It is neither rolled back nor removed; " +
      Outcome + ". ";
  // The sentence on the mark starts anew where no sentence on a moved
  // journal comes before it.
  if (MarkSetByTheFile(L))
    Text += "If this file's own journal of that commit was moved, roll the file back by "
            "naming where it lies now as the journal of access.roll_back_journal; to";
  else
    Text += "To";
  return Text + " use the file as it is, remove the mark (in Python: os.removexattr(" +
         PythonLiteral(FileName) + ", " + PythonLiteral(std::string(kMarkAttribute)) + "))";
}

}  // namespace

std::string TJetJournal::RefusalOf(const std::string& FileName, const std::string& Path,
                                   const TJetJournalLook& L) {
  if (L.Kind == TJetJournalLook::jkOther && !L.WrittenFor.File.Known())
    return Format("The database file \"%s\" may hold half of a commit: its mark names the "
                  "journal \"%s\", which %s",
                  {NulEscaped(FileName), NulEscaped(Path),
                   OwnerlessMarkedText(FileName, Path, L.MarkSetBy,
                                       "the file is read as it is and not written")});
  if (MarkSetByAnotherThanTheJournals(L))
    return Format("The database file \"%s\" %s: its mark names the journal \"%s\", which %s",
                  {NulEscaped(FileName),
                   std::string(MarkSetByTheFile(L) ? "may hold half of a commit"
                                   : "is a copy of a file with an unfinished commit"),
                   NulEscaped(Path),
                   StrangerMarkedText(FileName, L, "the file is read as it is and not written")});
  switch (L.Kind) {
    case TJetJournalLook::jkNotRegular:
      return Format("Cannot write to the database file \"%s\": \"%s\", where its journal goes, is "
                    "not a regular file; move it away",
                    {NulEscaped(FileName), NulEscaped(Path)});
    case TJetJournalLook::jkForeign:
      return Format("Cannot write to the database file \"%s\": \"%s\", where its journal goes, is "
                    "not a journal of this module; move it away",
                    {NulEscaped(FileName), NulEscaped(Path)});
    case TJetJournalLook::jkOther:
      return Format("The database file \"%s\" is a copy of a file with an unfinished commit: its "
                    "mark names the journal \"%s\", which was written for another file, and the "
                    "copy may hold half of that commit; it is read as it is and not written. To "
                    "use it as it is, remove the mark (in Python: os.removexattr(%s, %s)); "
                    "to put it back as it was before that commit: %s",
                    {NulEscaped(FileName), NulEscaped(Path), PythonLiteral(FileName),
                     PythonLiteral(std::string(kMarkAttribute)), RollBackCall(FileName, Path)});
    case TJetJournalLook::jkOtherFiles:
      return Format("The database file \"%s\" is not the file the journal \"%s\" was written "
                    "for: %s. It may hold half of that file's commit: it is a copy made with the "
                    "journal (a folder copied whole, a backup put back), or took the name of a "
                    "file renamed since. The journal is neither rolled back nor removed, and the "
                    "file is read as it is and not written. If the file it was written for was "
                    "renamed, put the journal beside it again (named after it plus \"-journal\"); "
                    "if this file is a copy, put it back as it was before that commit: %s, then "
                    "move the journal away",
                    {NulEscaped(FileName), NulEscaped(Path), NotWrittenFor(L.WrittenFor, L.File),
                     RollBackCall(FileName, Path)});
    case TJetJournalLook::jkMarkedCopy:
      return Format("The database file \"%s\" is a copy of a file with an unfinished commit: its "
                    "mark was set by another file (device %s, inode %s) while a commit wrote it, "
                    "and names the journal \"%s\", which is gone (that file was rolled back since, "
                    "or its journal removed); the copy may hold half of that commit and is read as "
                    "it is and not written. To use it as it is, remove the mark (in Python: "
                    "os.removexattr(%s, %s))",
                    {NulEscaped(FileName), std::to_string(L.WrittenFor.File.Device),
                     std::to_string(L.WrittenFor.File.Inode), NulEscaped(Path),
                     PythonLiteral(FileName), PythonLiteral(std::string(kMarkAttribute))});
    case TJetJournalLook::jkSeveral: {
      std::string Names, Calls;
      for (const std::string& C : L.Claimants) {
        Names += (Names.empty() ? "\"" : ", \"") + NulEscaped(C) + "\"";
        Calls += (Calls.empty() ? "" : " or ") + RollBackCall(FileName, C);
      }
      return Format("The database file \"%s\" may hold half of a commit, and %d journals in its "
                    "folder say they were written for it: %s. None is rolled back, the file is "
                    "read as it is and not written. Keep them; to put the file back as it was "
                    "before its commit, name the one that commit left: %s",
                    {NulEscaped(FileName), int64_t(L.Claimants.size()), Names, Calls});
    }
    case TJetJournalLook::jkHeldBack: {
      const std::string Other = L.Claimants.size() == 2 ? L.Claimants[1] : std::string();
      // The journal the mark names is gone: no call may name it. A third
      // claimant is the copy of this one that a recovery cut short left
      // (see LaterMarked).
      if (L.Claimants.size() == 3) {
        const std::string& Copy = L.Claimants[2];
        return Format("Cannot use the journal \"%s\" of the database file \"%s\": %s. Nothing "
                      "was changed; the file may hold half of a commit and is not written while "
                      "the journals are there. A recovery that rolled that journal back was cut "
                      "short and left a copy of this one, written for the file, at \"%s\": put "
                      "it where the mark leads (in Python: os.rename(%s, %s)) and open the file "
                      "once for writing",
                      {NulEscaped(Path), NulEscaped(FileName), L.Why, NulEscaped(Copy), PythonLiteral(Copy),
                       PythonLiteral(L.Claimants[1])});
      }
      if (!Other.empty() && Look(Other, L.File).Kind == TJetJournalLook::jkNone)
        return Format("Cannot use the journal \"%s\" of the database file \"%s\": %s. Nothing was "
                      "changed; the file may hold half of a commit and is not written while the "
                      "journals are there. Keep this one: put the journal the mark names back in "
                      "its place, or, knowing that it was rolled back already, roll this one back "
                      "by name: %s",
                      {NulEscaped(Path), NulEscaped(FileName), L.Why, RollBackCall(FileName, Path)});
      return Format("Cannot use the journal \"%s\" of the database file \"%s\": %s. Nothing was "
                    "changed; the file may hold half of a commit and is not written while the "
                    "journals are there. Keep both: put the journal the mark names back in its "
                    "place, or, knowing which commit came last, roll them back one at a time by "
                    "name, the last commit's first (%s, or %s)",
                    {NulEscaped(Path), NulEscaped(FileName), L.Why,
                     RollBackCall(FileName, Other), RollBackCall(FileName, Path)});
    }
    case TJetJournalLook::jkLink:
      return Format("The database file \"%s\" may hold half of a commit: \"%s\", where its journal "
                    "goes, is a symbolic link to a journal, which is never rolled back through a "
                    "link; put the journal it leads to in its place and open the file once for "
                    "writing (not ReadOnly)",
                    {NulEscaped(FileName), NulEscaped(Path)});
    default:
      return Format("The database file \"%s\" has an unfinished commit (journal \"%s\"); open it "
                    "once for writing (not ReadOnly) to undo it",
                    {NulEscaped(FileName), NulEscaped(Path)});
  }
}

bool TJetJournal::Enabled() {
  const char* V = std::getenv("ACCESS_JET_JOURNAL");
  return !(V && (std::string_view(V) == "off" || std::string_view(V) == "0"));
}

void TJetJournal::Commit(int Fd, const std::string& FileName, int32_t PageSize,
                         const std::vector<TJetJournalPage>& Pages,
                         const std::string& JournalPath, TJetPreparedCommit* Prepared) {
  const char* WriteFailed = "Cannot write the database file";
  if (Pages.empty()) return;
  // The image of a page kept outside memory is read here, one at a time.
  std::vector<uint8_t> Scratch;
  if (!Enabled()) {
    if (int Err = WritePages(Fd, Pages, PageSize, Scratch))
      Fail(WriteFailed, FileName, Err, "the commit is incomplete");
    return;
  }
  if (!ValidPageSize(PageSize))
    throw EJetError("Cannot write the database file \"%s\": invalid page size %d",
                    {NulEscaped(FileName), PageSize});
  struct stat St {};
  if (::fstat(Fd, &St) != 0) Fail(WriteFailed, FileName, errno, "nothing was written");
  // The journal goes beside the name the file has now. Reached by other
  // names too (hard links), or by a name it no longer has (renamed while
  // open), the file carries a mark that leads every name to the journal.
  const std::string Name = NameNow(Fd, FileName, St);
  if (Name.empty())
    throw EJetError("Cannot write to the database file \"%s\": no name leads to it any more (it "
                    "was removed or replaced while open), and the journal of a commit cut short "
                    "could not be found; the file was not changed",
                    {NulEscaped(FileName)});
  const bool MarkNeeded = St.st_nlink > 1 || Name != FileName;
  const std::string Path = Name == FileName && !JournalPath.empty() ? JournalPath : PathOf(Name);
  // A journal an earlier commit could not roll back is rolled back first:
  // its pages are the file as that commit found it. One that does not fit
  // the file stops the commit.
  const TJetFileId Id{uint64_t(St.st_dev), uint64_t(St.st_ino)};
  if (Look(Path, {Id, int64_t(St.st_size)}).Kind == TJetJournalLook::jkLive) {
    std::string Refusal;
    Recover(Fd, FileName, Path, PageSize, Refusal);
    if (!Refusal.empty()) throw EJetError(Refusal);
    if (::fstat(Fd, &St) != 0) Fail(WriteFailed, FileName, errno, "nothing was written");
  }
  const int64_t Length = St.st_size;
  int64_t NewLength = Length;
  for (const auto& P : Pages) NewLength = std::max(NewLength, (int64_t(P.Page) + 1) * PageSize);

  // The journal is written whole before it is put in place.
  TNewJournal New;
  if (int Err = New.Open(Path, St.st_mode & 0666, Name))
    Fail("Cannot create the journal", New.NewPath.empty() ? Path : New.NewPath, Err,
         "the database file was not changed");
  TJournalFile& J = New.File;
  bool Marked = false;
  // Before the file is touched: an error removes the journal again.
  auto Abandon = [&](int Err) {
    New.Drop();
    if (Marked) RemoveMark(Fd);
    Fail("Cannot write the journal", Path, Err, "the database file was not changed");
  };

  // The bytes of every page the commit overwrites, as they are now, with
  // the hashes of what it writes there; the header page first, whether the
  // commit writes it or not. The header goes last, once the checksum of the
  // records is known.
  TJournalHeader H;
  H.PageSize = PageSize;
  H.OldLength = Length;
  H.NewLength = NewLength;
  H.Device = uint64_t(St.st_dev);
  H.Inode = uint64_t(St.st_ino);
  const size_t Head = static_cast<size_t>(H.RecordHead());
  const size_t Size = static_cast<size_t>(H.RecordSize());
  // It starts with its magic: a crash leaves a file known as ours there.
  // Every byte of a record is set where it is made: its bytes from the
  // file are read over it, so it is not cleared first.
  std::vector<uint8_t, TNoInitAllocator<uint8_t>> Chunk(static_cast<size_t>(kHeaderSize), 0);
  std::memcpy(Chunk.data(), kMagic, sizeof kMagic);
  Chunk.reserve(kChunk + kRunPages * Size);
  THash64 Sum;
  int64_t At = 0;
  size_t Skip = kHeaderSize;  // bytes of the chunk that are not records
  // The records of Count pages that follow each other from Page, as the
  // file holds them now, each with the hashes of what the commit writes
  // there (Images; a null one: the page stays as it is).
  auto Keep = [&](int32_t Page, int Count, const TJetJournalPage* Images) {
    const size_t First = Chunk.size();
    Chunk.resize(First + Size * size_t(Count));
    iovec Pieces[kRunPages];
    for (int K = 0; K < Count; ++K) {
      uint8_t* Record = Chunk.data() + First + Size * size_t(K);
      PutU32(Record, static_cast<uint32_t>(Page + K));
      std::memset(Record + 4, 0, 4);
      Pieces[K] = {Record + Head, static_cast<size_t>(PageSize)};
    }
    errno = 0;
    if (ReadUpToPieces(Fd, Pieces, Count, int64_t(Page) * PageSize) != ssize_t(PageSize) * Count)
      Abandon(errno ? errno : EIO);
    for (int K = 0; K < Count; ++K) {
      uint8_t* Record = Chunk.data() + First + Size * size_t(K);
      const uint8_t* Image = Images ? ImageOf(Images[K], PageSize, Scratch) : Record + Head;
      if (!Image) Abandon(errno ? errno : EIO);
      PutSectorHashes(Record + 8, Image, PageSize);
      ++H.Count;
    }
    if (Chunk.size() >= kChunk) {
      Sum.Add(Chunk.data() + Skip, Chunk.size() - Skip);
      if (int Err = WriteAll(J.Fd, Chunk.data(), Chunk.size(), At)) Abandon(Err);
      At += int64_t(Chunk.size());
      Chunk.clear();
      Skip = 0;
    }
  };
  const bool WritesHeaderPage = Pages.front().Page == 0;
  if (!WritesHeaderPage) Keep(0, 1, nullptr);
  for (size_t K = 0; K < Pages.size();) {
    // Pages past the end only extend the file.
    if (int64_t(Pages[K].Page) * PageSize >= Length) break;
    size_t End = RunEnd(Pages, K);
    while (End > K + 1 && int64_t(Pages[End - 1].Page) * PageSize >= Length) --End;
    Keep(Pages[K].Page, int(End - K), &Pages[K]);
    K = End;
  }
  if (!Chunk.empty()) {
    Sum.Add(Chunk.data() + Skip, Chunk.size() - Skip);
    if (int Err = WriteAll(J.Fd, Chunk.data(), Chunk.size(), At)) Abandon(Err);
  }
  uint8_t Header[kHeaderSize] = {};
  std::memcpy(Header, kMagic, sizeof kMagic);
  PutU32(Header + 8, static_cast<uint32_t>(PageSize));
  PutU32(Header + 12, H.Count);
  PutU64(Header + 16, static_cast<uint64_t>(Length));
  PutU64(Header + 24, static_cast<uint64_t>(NewLength));
  PutU64(Header + 32, H.Device);
  PutU64(Header + 40, H.Inode);
  Sum.Add(Header + 8, 40);
  PutU64(Header + 48, Sum.Value());
  if (int Err = WriteAll(J.Fd, Header, sizeof Header, 0)) Abandon(Err);
  if (int Err = SyncFile(J.Fd)) Abandon(Err);
  // The mark goes on before the journal is in place: no live journal
  // without it. Where another name needs it, a file system that keeps no
  // such mark cannot have the file written.
  if (const int Err = SetMark(Fd, Path, Id)) {
    if (MarkNeeded) {
      New.Drop();
      throw EJetError(
          "Cannot write to the database file \"%s\": %s, and its file system keeps no mark on it "
          "(%s) that would lead the other names to the journal of a commit cut short; the file "
          "was not changed",
          {NulEscaped(FileName),
           St.st_nlink > 1 ? Format("it has %d names (hard links)", {int64_t(St.st_nlink)})
                           : std::string("it was renamed while open"),
           OsErrorText(Err)});
    }
  } else {
    Marked = true;
    if (MarkNeeded)
      if (int Err2 = SyncFile(Fd, /*Status=*/true)) Abandon(Err2);
  }
  if (int Err = New.Place(Path)) {
    New.Drop();
    if (Marked) RemoveMark(Fd);
    Fail("Cannot create the journal", Path, Err, "the database file was not changed");
  }
  SyncFolderOf(Path);

  // The file's pages; on failure the journal puts them back.
  int Err = WritePages(Fd, Pages, PageSize, Scratch);
  if (!Err) Err = SyncFile(Fd);
  auto S = std::make_unique<TJetPreparedCommit::TState>();
  S->Fd = Fd;
  S->J.Fd = J.Fd;
  J.Fd = -1;
  S->H = H;
  S->Path = Path;
  S->Marked = Marked;
  if (Err) Undo(*S, WriteFailed, FileName, Err);
  if (Prepared) {
    Prepared->State_ = std::move(S);
    Prepared->FileName_ = FileName;
    return;
  }
  Finish(*S);
}

TJetPreparedCommit::TJetPreparedCommit() = default;

TJetPreparedCommit::~TJetPreparedCommit() { CatchAll([&] { Undo(); }); }

void TJetPreparedCommit::Finish() {
  if (!State_) return;
  std::unique_ptr<TState> S = std::move(State_);
  ax::Finish(*S);
}

void TJetPreparedCommit::Undo() {
  if (!State_) return;
  std::unique_ptr<TState> S = std::move(State_);
  int Err = 0;
  switch (PutBack(*S, Err)) {
    case pbWhole: return;
    // The file is as before, yet the journal left behind keeps readers out
    // and another commit from putting its own in place: the caller learns
    // of it.
    case pbJournalKept: Fail("Cannot remove the journal", S->Path, Err, kBeforeCommitJournalKept);
    default: Fail("Cannot restore the database file", FileName_, Err, kCommitMayStay);
  }
}

bool TJetJournal::Recover(int Fd, const std::string& FileName, const std::string& Path,
                          int32_t PageSize, std::string& Refusal, bool Elsewhere,
                          bool MarkFirst) {
  Refusal.clear();
  const TJetFileNow File = TJetFileNow::OfHandle(Fd);
  const TJetJournalLook L = Look(Path, File);
  switch (L.Kind) {
    case TJetJournalLook::jkNone: return false;
    case TJetJournalLook::jkLive:
    case TJetJournalLook::jkUnreadable: break;
    default: Refusal = RefusalOf(FileName, Path, L); return false;
  }
  TJournalFile J{OpenJournalToApply(Path, "the database file is not read")};
  TJournalHeader H;
  std::string Why;
  TExamine X;
  X.FilePageSize = PageSize;
  if (Elsewhere && !File.Id.Known()) {
    Refusal = ProblemText(FileName, Path, "the file cannot be read (" + OsErrorText(errno) + ")");
    return false;
  }
  if (Elsewhere) X.File = File;
  switch (Examine(Fd, J.Fd, X, H, Why)) {
    case jvRefuse:
      Refusal = ProblemText(FileName, Path, Why, RollsBackOnRequest(Fd, J.Fd, PageSize));
      return false;
    case jvRemove: break;  // its commit had not touched the file
    case jvApply:
      if (MarkFirst) {
        int Err = SetMark(Fd, Path, File.Id);
        if (Err == 0) Err = SyncFile(Fd, /*Status=*/true);
        if (Err != 0) {
          Refusal = ProblemText(FileName, Path,
                                "the file cannot be marked with the journal's path (" +
                                    OsErrorText(Err) + "), which would lead to it were its "
                                                       "rollback cut short");
          return false;
        }
      }
      if (int Err = RollBack(Fd, J.Fd, H))
        Fail("Cannot restore the database file", FileName, Err,
             "the journal of its unfinished commit is kept");
      break;
  }
  Retire(Fd, FileName, J, Path, H, !Elsewhere, /*EarlierNext=*/Elsewhere);
  return true;
}

void TJetJournal::CheckReadable(int Fd, const std::string& FileName, const std::string& Path,
                                const TJetJournalLook& L) {
  switch (L.Kind) {
    case TJetJournalLook::jkLink:
    case TJetJournalLook::jkHeldBack: throw EJetError(RefusalOf(FileName, Path, L));
    case TJetJournalLook::jkLive:
    case TJetJournalLook::jkUnreadable: break;
    default: return;
  }
  TJournalFile J{OpenJournalForReading(Path)};
  if (J.Fd < 0) throw EJetError(RefusalOf(FileName, Path, L));
  TJournalHeader H;
  std::string Why;
  switch (Examine(Fd, J.Fd, TExamine(), H, Why)) {
    case jvRemove: return;  // its commit had not touched the file
    case jvRefuse:
      throw EJetError(ProblemText(FileName, Path, Why, RollsBackOnRequest(Fd, J.Fd, 0)));
    case jvApply: throw EJetError(RefusalOf(FileName, Path, L));
  }
}

std::string TJetJournal::RollBackOnRequest(const std::string& FileName,
                                           const std::string& Named) {
  // As a writer would: under the writer and commit locks.
  TJetFileLock Lock(FileName);
  Lock.Open(true);
  Lock.LockWriter(5000);
  Lock.LockExclusive(5000);
  const int Fd = Lock.Handle();
  const TJetFileNow File = TJetFileNow::OfHandle(Fd);
  if (!File.Id.Known())
    Fail("Cannot read the database file", FileName, errno, "nothing was changed");
  // On the user's word too, the file must say what its pages are.
  const int32_t FilePageSize = FilePageSizeOf(Fd);
  if (FilePageSize == 0)
    throw EJetError("Cannot roll back the journal of the database file \"%s\": its header page "
                    "is not the header page of a database file; nothing was changed",
                    {NulEscaped(FileName)});
  const std::string Own = PathOf(FileName);
  std::string Path = Named.empty() ? Own : Named;
  TJetJournalLook L = Look(Path, File);
  // What the user names is only ever read: whatever else it is, it is
  // said so, and nothing is advised about it.
  if (!Named.empty()) {
    const char* NotJournal = RealPathOf(Named) == RealPathOf(FileName)
                                 ? "it is the database file itself, not a journal"
                             : L.Kind == TJetJournalLook::jkNone ? "there is no such file"
                             : L.Kind == TJetJournalLook::jkNotRegular
                                 ? "it is not a journal (not a regular file)"
                             : L.Kind == TJetJournalLook::jkForeign
                                 ? "it is not a journal of this module"
                                 : nullptr;
    if (NotJournal)
      throw EJetError("Cannot roll back \"%s\" into the database file \"%s\": %s; nothing was "
                      "changed",
                      {NulEscaped(Named), NulEscaped(FileName), std::string(NotJournal)});
  }
  if (Named.empty() &&
      (L.Kind == TJetJournalLook::jkNone || L.Kind == TJetJournalLook::jkOtherFiles)) {
    // Another file's journal beside the file does not hide the file's own.
    std::string Elsewhere;
    TJetJournalLook M = LookElsewhere(Fd, FileName, File, Own, /*Search=*/true, Elsewhere);
    if (L.Kind != TJetJournalLook::jkNone && M.Kind != TJetJournalLook::jkLive &&
        M.Kind != TJetJournalLook::jkUnreadable)
      M.Kind = TJetJournalLook::jkNone;
    if (M.Kind == TJetJournalLook::jkOther && !M.WrittenFor.File.Known())
      throw EJetError("Cannot roll back the journal \"%s\" that the mark of the database file "
                      "\"%s\" names: it %s",
                      {NulEscaped(Elsewhere), NulEscaped(FileName),
                       OwnerlessMarkedText(FileName, Elsewhere, M.MarkSetBy,
                                           "nothing was changed")});
    if (MarkSetByAnotherThanTheJournals(M))
      throw EJetError("Cannot roll back the journal \"%s\" that the mark of the database file "
                      "\"%s\" names: it %s",
                      {NulEscaped(Elsewhere), NulEscaped(FileName),
                       StrangerMarkedText(FileName, M, "nothing was changed")});
    if (M.Kind == TJetJournalLook::jkOther)
      throw EJetError("The journal \"%s\" that the mark of the database file \"%s\" names was "
                      "written for another file, of which this one is a copy; nothing was "
                      "changed. To put the copy back as it was before that file's unfinished "
                      "commit, name the journal: %s",
                      {NulEscaped(Elsewhere), NulEscaped(FileName), RollBackCall(FileName, Elsewhere)});
    if (M.Kind != TJetJournalLook::jkNone) {
      Path = Elsewhere;
      L = M;
    }
  } else if (!Named.empty() &&
             (L.Kind == TJetJournalLook::jkLive || L.Kind == TJetJournalLook::jkOtherFiles)) {
    // Named by the user, another file's journal is taken where it lies
    // beside the file (a copy made with it) or is the one the file's mark
    // names (a copy made while the original's commit was unfinished) and
    // was written for the file that set the mark; never any other file's.
    bool NoMarks = false;
    const TMark Mark = MarkOf(Fd, NoMarks);
    if (Mark.Error) FailMarkUnreadable(FileName, Mark.Error);
    const std::string Real = RealPathOf(Path);
    const bool Marked = !Mark.Journal.empty() && RealPathOf(Mark.Journal) == Real &&
                        (!Mark.SetBy.Known() || Mark.SetBy == L.WrittenFor.File);
    // The file's own mark names a journal its commit wrote, which says
    // it is the file's: one there that says not whose it is may be another
    // database's that took the name since.
    const bool MarkNamesIt = !Mark.Journal.empty() && RealPathOf(Mark.Journal) == Real;
    if (!JournalWrittenFor(L.WrittenFor, File) && Real != Own && !Marked)
      throw EJetError("Cannot roll back the journal \"%s\" into the database file \"%s\": %s, "
                      "and %s; nothing was changed",
                      {NulEscaped(Path), NulEscaped(FileName), NotWrittenFor(L.WrittenFor, File),
                       std::string(!MarkNamesIt
                                       ? "it is neither beside the file nor the journal the "
                                         "file's mark names"
                                   : Mark.SetBy == File.Id
                                       ? "though the file's mark names it, the mark was set by "
                                         "the file itself, whose journals say they are its"
                                       : "though the file's mark names it, the mark was set by "
                                         "another file, whose journals say they are its")});
    L.Kind = TJetJournalLook::jkLive;
  }
  if (L.Kind != TJetJournalLook::jkLive)
    throw EJetError(L.Kind == TJetJournalLook::jkNone
                        ? Format("The database file \"%s\" has no journal (\"%s\")", {NulEscaped(FileName), NulEscaped(Path)})
                        : RefusalOf(FileName, Path, L));
  // Done only once the mark is gone where it was to go: one that could not
  // be read stays, and may lead to another journal of the file.
  int MarkUnread = 0;
  auto Done = [&](const std::string& Said) {
    if (MarkUnread)
      Fail("Cannot read the mark of the database file", FileName, MarkUnread,
           (Said + "; the mark stays until it can be read, as it may lead to another journal of "
                   "the file")
               .c_str());
    return Said;
  };
  if (!Named.empty() || Path != Own)
    return Done(RollBackNamed(Fd, FileName, Path, Own, FilePageSize, false, &MarkUnread));
  // The journal beside the file, where the mark names another journal of
  // it: the pages prove which goes first, or neither is rolled back.
  std::string Later;
  const TJetJournalLook M = LaterMarked(Fd, FileName, File, Own, L, Later);
  if (M.Kind == TJetJournalLook::jkHeldBack) throw EJetError(RefusalOf(FileName, Own, M));
  const bool BesideFirst = M.Kind == TJetJournalLook::jkNone;
  const std::string First = RollBackNamed(Fd, FileName, BesideFirst ? Path : Later, Own,
                                          FilePageSize, /*EarlierNext=*/!BesideFirst, &MarkUnread);
  std::string Said;
  // An error from here on says what was rolled back before it.
  try {
    Said = First + RollBackSecond(Fd, FileName, Own, Later, BesideFirst, FilePageSize, MarkUnread);
  } catch (const EJetError& E) {
    throw EJetError(std::string(E.what()) + "; before, " + First);
  }
  return Done(Said);
}

std::string TJetJournal::RollBackSecond(int Fd, const std::string& FileName,
                                        const std::string& Own, const std::string& Later,
                                        bool BesideFirst, int32_t FilePageSize, int& MarkUnread) {
  // Then the other: the one beside, moved where the mark leads, or the one
  // the mark still names, of this file (it fits the file the one beside
  // left).
  const TJetFileNow After = TJetFileNow::OfHandle(Fd);
  std::string Then = Own;
  bool Moved = false;
  TJetJournalLook Again;
  if (!BesideFirst) {
    Again = Look(Own, After);
    if (Again.Kind == TJetJournalLook::jkNone) {
      Again = Look(Later, After);
      if (!JournalWrittenFor(Again.WrittenFor, After))
        Again.Kind = TJetJournalLook::jkNone;
      Then = Later;
      Moved = true;
    }
  } else {
    Again = LookElsewhere(Fd, FileName, After, Own, /*Search=*/false, Then);
    if (!JournalWrittenFor(Again.WrittenFor, After))
      Again.Kind = TJetJournalLook::jkNone;
  }
  if (Again.Kind != TJetJournalLook::jkLive) return {};
  MarkUnread = 0;
  return std::string("; then") + (Moved ? ", moved there from \"" + Own + "\", " : " ") +
         RollBackNamed(Fd, FileName, Then, Own, FilePageSize, false, &MarkUnread);
}

std::string TJetJournal::RollBackNamed(int Fd, const std::string& FileName,
                                       const std::string& Path, const std::string& Own,
                                       int32_t FilePageSize, bool EarlierNext, int* MarkUnread) {
  TJournalFile J{OpenJournalToApply(Path, "nothing was changed")};
  TJournalHeader H;
  std::string Why;
  const bool Beside = RealPathOf(Path) == Own;
  TExamine X;
  X.Forced = true;
  X.Away = !Beside;
  X.FilePageSize = FilePageSize;
  if (Examine(Fd, J.Fd, X, H, Why) != jvApply)
    throw EJetError("Cannot roll back the journal \"%s\" into the database file \"%s\": %s; "
                    "nothing was changed",
                    {NulEscaped(Path), NulEscaped(FileName), Why});
  if (int Err = RollBack(Fd, J.Fd, H))
    Fail("Cannot restore the database file", FileName, Err, "the journal is kept");
  const bool Removed = Retire(Fd, FileName, J, Path, H, Beside, EarlierNext, MarkUnread);
  return Format("%d pages put back from \"%s\", the file cut to %d bytes%s",
                {int64_t(H.Count), NulEscaped(Path), H.OldLength,
                 std::string(Removed  ? ""
                             : Beside ? "; the journal was kept: it was written for another file, "
                                        "whose way back it may be; move it away to write this file"
                             : H.WrittenFor().File.Known()
                                 ? "; the journal was kept: it belongs to another file"
                                 : "; the journal was kept: it does not say which file it was "
                                   "written for")});
}

uint64_t JetJournalHash(const uint8_t* Data, size_t Size) { return HashOf(Data, Size); }

int JetFaultPoint() {
#ifndef ACCESS_JET_FAULT_HOOK
  return 0;
#else
  const char* V = std::getenv("ACCESS_JET_FAULT");
  std::lock_guard<std::mutex> G(gFaultLock);
  if (!V || !*V) {
    // A step without the variable: the same value set again later counts
    // from its own first step.
    gFaultSpec.clear();
    return 0;
  }
  if (gFaultSpec != V) {
    gFaultSpec = V;
    gFaultSteps = 0;
  }
  const int64_t Step = ++gFaultSteps;
  // Several steps, separated by commas: a disk that fails again while a
  // failed commit puts the file back.
  for (size_t From = 0; From < gFaultSpec.size();) {
    size_t End = gFaultSpec.find(',', From);
    if (End == std::string::npos) End = gFaultSpec.size();
    const std::string Item = gFaultSpec.substr(From, End - From);
    From = End + 1;
    const size_t Colon = Item.find(':');
    if (Colon == std::string::npos || std::atoll(Item.c_str() + Colon + 1) != Step) continue;
    const std::string Action = Item.substr(0, Colon);
    if (Action == "exit") ::_exit(77);
    if (Action == "ENOSPC") return ENOSPC;
    if (Action == "EIO") return EIO;
    if (Action == "EROFS") return EROFS;
    if (Action == "EXDEV") return EXDEV;
  }
  return 0;
#endif
}

}  // namespace ax
