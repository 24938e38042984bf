// The page codec, its routines and the VFS that carries it.
#include "sqlite/LiteStaticVirtual.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/CRDataTypeCodes.h"
#include "core/CRDataUtils.h"
#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"
#include "rtl/Threads.h"

namespace ax {

namespace {

// Bytes 0 to 99 of page 1 are the file header and stay plain.
constexpr int32_t kHeaderSize = 100;
// The older form of page 1 kept only its first 16 bytes plain.
constexpr int32_t kShortHeaderSize = 16;
// A file-control code of our own: answers the codec file under any shim.
constexpr int kFcntlCodecFile = 0x41584331;
// The write-ahead log's header and frame header sizes.
constexpr int64_t kWalHeaderSize = 32;
constexpr int64_t kWalFrameHeaderSize = 24;
// The first 8 bytes of every header of a rollback journal.
constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// A journal header: magic (8), record count (4), checksum nonce (4),
// original page count (4), sector size (4), page size (4).
constexpr int kJournalHeaderFields = 28;

// What the ATTACH statement running on this thread asked of the database
// file it opens.
struct TAttachRequest {
  bool Attaching = false;   // the file the statement opens next is attached
  bool KeyPending = false;  // a KEY clause's key waits for the file
  std::string Key;
  TLiteEncryptionAlgorithm Algorithm = leAES256;
  bool KeyNamed = false;    // a key was named (KEY clause or file name)
  std::string Refusal;      // why the file took no key, when it took none
  bool Opened = false;      // the statement opened a database file
  bool HasFileKey = false;  // the file name gives a key: FileKey
  std::string FileKey;
};
thread_local TAttachRequest gAttach;

std::unique_ptr<TCriticalSection> gCodecLock;
std::unique_ptr<TCriticalSection> gSpareLock;  // made with the codec lock; nothing takes it
sqlite3_codec gCallbacks{};
bool gCallbacksSet = false;
sqlite3_vfs gCodecVfs{};
bool gVfsRegistered = false;

struct TCodecGuard {
  TCodecGuard() {
    if (gCodecLock) gCodecLock->Enter();
  }
  ~TCodecGuard() {
    if (gCodecLock) gCodecLock->Leave();
  }
  TCodecGuard(const TCodecGuard&) = delete;
  TCodecGuard& operator=(const TCodecGuard&) = delete;
};

bool IsPageSize(int64_t N) {
  return N >= 512 && N <= 65536 && (N & (N - 1)) == 0;
}

// A journal record's checksum is the segment's nonce plus this sum of the
// page: its bytes at offsets Size - 200, Size - 400, ... above 0.
uint32_t JournalPageSum(const uint8_t* Page, int32_t Size) {
  uint32_t Sum = 0;
  for (int32_t I = Size - 200; I > 0; I -= 200) Sum += Page[I];
  return Sum;
}

// The log's running checksum (two 32-bit sums) extended over N bytes (a
// multiple of 8) read as 32-bit words, big-endian when BigEndian is set
// (the log header's magic says which).
void WalChecksum(const uint8_t* P, int64_t N, bool BigEndian, uint32_t Sum[2]) {
  for (int64_t I = 0; I + 8 <= N; I += 8) {
    const int32_t At = int32_t(I);
    const uint32_t X0 = BigEndian ? ReadUInt32BE(P, At) : ReadUInt32(P, At);
    const uint32_t X1 = BigEndian ? ReadUInt32BE(P, At + 4) : ReadUInt32(P, At + 4);
    Sum[0] += X0 + Sum[1];
    Sum[1] += X1 + Sum[0];
  }
}

// The key bytes: Size bytes when Size is 0 or more, else up to the first zero.
std::string KeyText(const void* Key, int Size) {
  if (!Key) return {};
  const char* P = static_cast<const char*>(Key);
  if (Size < 0) return std::string(P);
  return std::string(P, size_t(Size));
}

// A hexadecimal key text as bytes, two digits a byte, the first digit the
// high nibble, every digit taken: the hexadecimal spelling of a key is the
// same key as its bytes given as text or as a blob, whatever its length (a
// key cut short would open nothing made with the whole key). False when
// the text is not an even number of hexadecimal digits and nothing else: a
// prefix, a blank or a lone digit would otherwise shorten the key, or empty
// it, which stands for no encryption at all.
bool HexKeyBytes(const char* Text, std::string& Key) {
  Key.clear();
  if (!Text) return false;
  const size_t N = std::strlen(Text);
  if (N % 2 != 0) return false;
  auto Nibble = [&](size_t I) { return HexDigitValue(uint8_t(Text[I])); };
  for (size_t I = 0; I < N; ++I)
    if (Nibble(I) < 0) return false;
  Key.reserve(N / 2);
  for (size_t I = 0; I < N; I += 2) Key.push_back(char((Nibble(I) << 4) | Nibble(I + 1)));
  return true;
}

// The key of a file name's parameters (Parameter gives the first value of
// a parameter, or null): hexkey when not empty, else key (its text) when
// not empty, else textkey (up to a zero byte) when not empty. An empty
// value names no key, whichever parameter holds it: only an explicit empty
// key pragma or KEY clause stands for no encryption. kuNone when the name
// gives none, kuInvalid when its hexkey is no hexadecimal key.
enum TUriKeyKind { kuNone, kuKey, kuInvalid };
template <class Fn>
TUriKeyKind UriKey(Fn&& Parameter, std::string& Key) {
  const char* Hex = Parameter("hexkey");
  const char* Text = Parameter("key");
  const char* ZeroEnded = Parameter("textkey");
  if (Hex && *Hex) return HexKeyBytes(Hex, Key) ? kuKey : kuInvalid;
  if (Text && *Text) Key = Text;
  else if (ZeroEnded && *ZeroEnded) Key = KeyText(ZeroEnded, -1);
  else return kuNone;
  return kuKey;
}

// S (up to its first NUL; empty for none) in ASCII capitals.
std::string Upper(const char* S) { return UpperCase(S ? S : ""); }

// ---------------------------------------------------------------------------
// The VFS's file

enum TCodecFileKind : uint8_t { fkOther, fkMainDb, fkJournal, fkWal, fkStatementJournal };

// Which file a name names (its device and inode); unknown when it names none.
struct TFileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool Known = false;
  bool operator==(const TFileIdentity&) const = default;
};

TFileIdentity IdentityOf(const std::string& Name) {
  struct stat St {};
  if (::stat(Name.c_str(), &St) != 0) return {};
  return {St.st_dev, St.st_ino, true};
}

// A partly written frame of the log: its plain bytes wait until the rest
// arrives, since a page is encrypted whole.
struct TStagedFrame {
  TBytes Data;
  std::vector<bool> Written;
  int32_t Count = 0;
};

struct TCodecFile {
  sqlite3_file Base;  // first: the engine sees this record as its file
  sqlite3_file* Real = nullptr;
  TCodecFileKind Kind = fkOther;
  // The process that opened the file. A child made by fork holds the
  // parent's open files, and the engine's state of them (locks it believes
  // held, a transaction half written) is the parent's: from the child they
  // are read at most, never written, truncated, synced, locked for writing
  // or deleted, so that nothing the engine does there (a rollback when the
  // inherited connection closes, the rest of a statement the fork came in
  // the middle of) reaches the parent's file.
  int OpenedIn = 0;
  // Whether this open holds the write lock of the file's write-ahead log
  // (the first lock of the shared index): it is writing the log, and the
  // index entries of its frames. A child made by fork keeps the parent's,
  // though the lock itself stays with the parent.
  bool LogWriteLocked = false;
  // The locks this open holds in this process, as the wrapped VFS counts
  // them for the file (one count per file of the process, shared by all its
  // opens): its lock level on the database file, and the slots of the
  // shared index it holds shared and exclusive (bit N for slot N), once
  // the index is mapped. Record locks are not inherited: in a child made by
  // fork they are taken out of the count (DropInheritedLocks).
  int LockLevel = SQLITE_LOCK_NONE;
  uint8_t IndexShared = 0;
  uint8_t IndexExclusive = 0;
  bool IndexMapped = false;
  // The database file and the shared index file (its "-shm") that this open
  // maps, as their names named them when the process that opened it first
  // mapped the index. It held its lock on the database file then, which
  // keeps any other process from ending the log, so the index file named is
  // the one mapped. A child made by fork inherits the mapping and this
  // record with the open. Under gOpenDatabasesLock.
  TFileIdentity DatabaseFile, IndexFile;
  // An inherited open whose connection the child has let go of while its
  // engine stays as the fork left it (LetGoOfInheritedIndexes): its index is
  // unmapped, and it never maps one again. Under gOpenDatabasesLock.
  bool IndexLetGo = false;
  // An open of a process made by fork: the index the wrapped VFS handed it
  // has been found to be the file its "-shm" name names (IndexChecked), or
  // an index that file no longer is (IndexStale: every map is refused).
  bool IndexChecked = false;
  bool IndexStale = false;
  TCodecFile* Db = nullptr;  // journal and log: the database file's record
  // Main database only:
  std::unique_ptr<TSQLiteCodec> Codec;
  // Where the engine keeps the connection that uses the file now (the
  // owner; of a file shared through the cache, the connection that last
  // entered it), as the engine reports it: read through ConnectionOf.
  sqlite3* const* Owner = nullptr;
  // The name the file was opened under: the engine reports this very text
  // as the file name of each schema that has the file.
  const char* Name = nullptr;
  // A key from the file name's URI parameters, waiting for the codec it
  // belongs to (an attached file takes the main database's algorithm).
  bool HasUriKey = false;
  std::string UriKey;
  bool Rekeying = false;
  std::set<uint32_t> Rewritten;  // pages a running re-key has written
  // Page 1 has decrypted to a database page with the read key; and, since
  // then, page 1 last read decrypted to none: another connection changed
  // the file's key (KeyFailsOnFirstPage).
  bool KeyOpened = false;
  bool KeyLost = false;
  // Journal only: the page of the record last read or written, whose
  // checksum follows it. The checksum on disk covers the page as stored;
  // the engine's covers the plain page (their difference is that of the
  // two sums).
  int64_t RecordEnd = -1;  // the offset just past that page
  int32_t RecordSize = 0;  // its size
  uint32_t StoredSum = 0;  // JournalPageSum of the stored image
  uint32_t PlainSum = 0;   // and of the plain page
  // The segments found in the journal while it is only read: offset of
  // the first page of a segment, its end and its checksum nonce.
  struct TSegment {
    int64_t First, End;
    uint32_t Nonce;
  };
  std::vector<TSegment> Segments;
  int64_t SegmentsOfSize = -1;  // the journal size they were read at
  // Log only:
  int32_t WalPageSize = 0;
  std::map<int64_t, TStagedFrame> Staged;
  // Statement journal only: the cipher of the key the file was made with.
  Ref<TCipher_Rijndael> Masker;
};

TCodecFile* AsCodec(sqlite3_file* F) { return reinterpret_cast<TCodecFile*>(F); }

// This process's id, kept by a handler the C library runs in every child of
// fork, so that the check before each write costs no system call.
std::atomic<int> gThisProcess{0};

// Set in every child of fork: it may have inherited a mapped shared index,
// of its own opens or of connections the module never sees (Python's own
// sqlite3), which the wrapped VFS hands to the process's new opens.
std::atomic<bool> gMadeByFork{false};

// The database file whose open this thread last had refused an index that
// an inherited connection still maps (InheritedIndexMessage).
thread_local std::string gIndexRefusedFile;

// The database files open through this VFS in this process or in the ones
// it was forked from (a child inherits the list with their files), by the
// name each was opened under: a journal or log is deleted by its name only.
// The lock is held across fork (TakeLocksBeforeFork). The list is never
// freed: a file may close while the process ends, after static objects are
// gone.
std::mutex gOpenDatabasesLock;
std::vector<const TCodecFile*>& gOpenDatabases = *new std::vector<const TCodecFile*>();

// The wrapped VFS keeps a mutex per file (its lock counts) and per shared
// index, taken inside its open, close, lock, unlock and shared-index calls
// only. A thread of the parent inside one of these at fork would leave the
// mutex held for ever in the child, where that thread does not exist: the
// forking thread waits until no thread is inside one (gInsideRealCalls) and
// keeps the others out (gForkPending) until the fork is done. Those calls
// take no lock of this module and wait for nothing, so the wait is short.
std::atomic<int> gInsideRealCalls{0};
std::atomic<int> gForkPending{0};

// While it lives, the thread may call the wrapped VFS's methods that take
// its mutexes.
class TRealFileCall {
 public:
  TRealFileCall() {
    for (;;) {
      gInsideRealCalls.fetch_add(1);
      if (gForkPending.load() == 0) return;
      Leave();
      gForkPending.wait(1);
    }
  }
  ~TRealFileCall() { Leave(); }
  TRealFileCall(const TRealFileCall&) = delete;
  TRealFileCall& operator=(const TRealFileCall&) = delete;

 private:
  static void Leave() {
    if (gInsideRealCalls.fetch_sub(1) == 1 && gForkPending.load() != 0)
      gInsideRealCalls.notify_all();
  }
};

// The system's own file layer (a VFS named "unix", or one of its variants),
// while it opens a file, takes its per-file mutexes only inside its one
// global mutex, which the forking thread takes as well; the open itself may
// wait in the system for ever (a FIFO with no writer) holding no mutex at
// all. Its opens are left out of the calls a fork waits for: a fork finds
// such an open either inside the global mutex (and waits for that short
// step) or holding none. The file it was making belongs to a connection
// that the opening thread was inside, which the child never uses; the list
// of open database files has it whole or not at all (it is added under the
// list's lock, which the fork holds).
bool gRealOpenNeedsNoDrain = false;

// Descriptors of the shared indexes (the "-shm" files) of the write-ahead
// logs that this process uses through opens it inherited, each holding the
// read lock on the index's byte 128. A process holds that lock while it
// uses the index; a process that opens the log and finds nobody holding it
// takes the index for abandoned and empties it (truncating the file under
// the mappings of those who use it). The lock is not inherited by fork, so
// a child takes it anew for the indexes it inherited (DropInheritedLocks).
// Kept until no open of the process maps an index any more: closing a
// descriptor of the file releases every lock of the process on it. Under
// gOpenDatabasesLock.
constexpr int64_t kIndexInUseByte = 128;
std::vector<int>& gIndexHolds = *new std::vector<int>();

bool OpenedElsewhere(const TCodecFile* F) {
  return F->OpenedIn != gThisProcess.load(std::memory_order_relaxed);
}

// False when the list could not grow (out of memory).
bool NoteDatabaseOpen(const TCodecFile* F, bool Open) noexcept {
  std::lock_guard<std::mutex> L(gOpenDatabasesLock);
  const auto It = std::find(gOpenDatabases.begin(), gOpenDatabases.end(), F);
  if (!Open && It != gOpenDatabases.end()) gOpenDatabases.erase(It);
  if (!Open || It != gOpenDatabases.end()) return true;
  try {
    gOpenDatabases.push_back(F);
  } catch (...) {
    return false;
  }
  return true;
}

// Whether Name is the rollback journal or write-ahead log of a database file
// that only a process this one was forked from opened: its engine's
// transaction, not this process's, owns it.
bool IsInheritedCompanion(const char* Name) {
  if (!Name) return false;
  const std::string_view N(Name);
  std::string_view Base;
  for (std::string_view Suffix : {std::string_view("-journal"), std::string_view("-wal")})
    if (N.size() > Suffix.size() && N.substr(N.size() - Suffix.size()) == Suffix)
      Base = N.substr(0, N.size() - Suffix.size());
  if (Base.empty()) return false;
  std::lock_guard<std::mutex> L(gOpenDatabasesLock);
  bool Inherited = false;
  for (const TCodecFile* F : gOpenDatabases) {
    if (!F->Name || Base != F->Name) continue;
    if (!OpenedElsewhere(F)) return false;
    Inherited = true;
  }
  return Inherited;
}

// The connection whose statement runs a key pragma, while it runs it: of a
// file shared through the cache, the engine's record may name another.
thread_local sqlite3* gActing = nullptr;

sqlite3* ConnectionOf(const TCodecFile* F) {
  if (gActing) return gActing;
  return F->Owner ? *F->Owner : nullptr;
}
sqlite3_vfs* RealVfs() { return static_cast<sqlite3_vfs*>(gCodecVfs.pAppData); }

TSQLiteCodec* CodecOf(TCodecFile* F) {
  TCodecFile* D = F->Kind == fkMainDb ? F : F->Db;
  return D ? D->Codec.get() : nullptr;
}

// Reads exactly N bytes of the real file; false on any failure or short read.
bool ReadReal(TCodecFile* F, void* Buf, int N, int64_t Offset) {
  return F->Real->pMethods->xRead(F->Real, Buf, N, Offset) == SQLITE_OK;
}

// Whether the file holds no byte yet: a database made by the next write.
bool IsEmptyFile(TCodecFile* F) {
  sqlite3_int64 Size = 0;
  return F->Real->pMethods->xFileSize(F->Real, &Size) == SQLITE_OK && Size == 0;
}

// Whether F is an Access database file: its header page starts with the
// bytes 00 01 00 00 and the format's signature text. Such a file is no
// database of the engine, and its own crash journal bears the name the
// engine gives its rollback journals (the file's name plus "-journal").
bool IsAccessFile(TCodecFile* F) {
  static constexpr char kJetSignature[] = "\x00\x01\x00\x00Standard Jet DB";
  static constexpr char kAceSignature[] = "\x00\x01\x00\x00Standard ACE DB";
  constexpr int kSignatureSize = sizeof kJetSignature;  // its closing zero byte included
  static_assert(sizeof kAceSignature == kSignatureSize);
  char Head[kSignatureSize];
  return ReadReal(F, Head, kSignatureSize, 0) &&
         (std::memcmp(Head, kJetSignature, kSignatureSize) == 0 ||
          std::memcmp(Head, kAceSignature, kSignatureSize) == 0);
}

// Whether the first bytes of a file at a rollback journal's name (Head:
// the first N of them, N at most 8) show another program's file: they are
// neither the engine's journal magic nor zero (a journal the engine zeroed
// to end a transaction). The engine would take such a file for a crash
// record of its own and play it back, truncate or delete it: another
// program's commit would lose its way back.
bool IsForeignJournalHead(const uint8_t* Head, int N) {
  static constexpr uint8_t kZero[sizeof kJournalMagic] = {};
  return N > 0 && std::memcmp(Head, kJournalMagic, size_t(N)) != 0 &&
         std::memcmp(Head, kZero, size_t(N)) != 0;
}

// The same for the real file R, open; a file that cannot be read is
// foreign too (left alone).
bool IsForeignJournal(sqlite3_file* R) {
  sqlite3_int64 Size = 0;
  if (R->pMethods->xFileSize(R, &Size) != SQLITE_OK) return true;
  const int N = int(std::min<sqlite3_int64>(Size, sizeof kJournalMagic));
  uint8_t Head[sizeof kJournalMagic] = {};
  if (N > 0 && R->pMethods->xRead(R, Head, N, 0) != SQLITE_OK) return true;
  return IsForeignJournalHead(Head, N);
}

// The same for the file at Path (false when there is none). Read with a
// descriptor of its own (no lock of the engine's is on a journal), which
// waits for no writer of a FIFO at that name.
bool IsForeignJournalAt(const char* Path) {
  const int Fd = Path ? ::open(Path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
  if (Fd < 0) return false;
  uint8_t Head[sizeof kJournalMagic] = {};
  const ssize_t N = ::pread(Fd, Head, sizeof Head, 0);
  ::close(Fd);
  return N < 0 || IsForeignJournalHead(Head, int(N));
}

// Whether Name is a rollback journal's name (it ends "-journal").
bool IsJournalName(const char* Name) {
  static constexpr std::string_view kSuffix = "-journal";
  const std::string_view N = Name ? std::string_view(Name) : std::string_view();
  return N.size() >= kSuffix.size() && N.substr(N.size() - kSuffix.size()) == kSuffix;
}

// Whether Key must not become the key of F: a key whose bytes are not all
// UTF-8 opens a file made with it, but makes no new one.
bool IsNoKeyForNewFile(TCodecFile* F, const std::string& Key) {
  return !TCREncryptor::PasswordKeepsItsBytes(Key) && IsEmptyFile(F);
}

// Decrypts one whole page read from the database file, the journal or a log
// frame. False: the page cannot be decrypted.
bool DecodePage(TCodecFile* F, uint8_t* Page, int32_t Size, uint32_t PageNo) {
  TSQLiteCodec* C = CodecOf(F);
  if (!C) return true;
  TCodecGuard G;
  C->SetPageSize(Size);
  TCodecFile* D = F->Kind == fkMainDb ? F : F->Db;
  uint8_t* R;
  if (F->Kind == fkJournal)
    R = C->Page(Page, PageNo, kCodecPageRead);
  else if (D->Rekeying && (F->Kind == fkWal || D->Rewritten.count(PageNo)))
    R = C->ReadRewritten(Page, PageNo);
  else
    R = C->Page(Page, PageNo, kCodecPageRead);
  return R != nullptr;
}

bool IsFirstPage(const uint8_t* Page, int32_t Size);

// Whether page 1 of F's database (Size bytes, just decrypted with its key,
// or read as it is without one) shows that the key does not open the file:
// its plain header declares this page size, yet the rest is no database
// page. The engine would take the page for a damaged database. When the key
// opened the file before, another connection has changed the file's key
// (or removed it, or given a plain file one) since; that is kept for the
// message of the failure (KeyLossMessage). A file read without a key fails
// so only when it read as a database before: otherwise the engine judges.
bool KeyFailsOnFirstPage(TCodecFile* F, const uint8_t* Page, int32_t Size) {
  TCodecFile* D = F->Kind == fkMainDb ? F : F->Db;
  if (!D) return false;
  const TSQLiteCodec* C = D->Codec.get();
  const bool Plain = !C || C->ReadKey().empty();
  int32_t Declared = (int32_t(Page[16]) << 8) | Page[17];
  if (Declared == 1) Declared = 65536;
  if (Declared != Size) return false;  // a read before the engine knows the page size
  const bool Opens = IsFirstPage(Page, Size);
  D->KeyLost = !Opens && D->KeyOpened;
  D->KeyOpened = D->KeyOpened || Opens;
  return !Opens && (!Plain || D->KeyLost);
}

// The bytes to write for one whole page (the page itself or the codec's
// write buffer).
const uint8_t* EncodePage(TCodecFile* F, const uint8_t* Page, int32_t Size, uint32_t PageNo) {
  TSQLiteCodec* C = CodecOf(F);
  if (!C) return Page;
  C->SetPageSize(Size);
  uint8_t* Data = const_cast<uint8_t*>(Page);  // the write operations copy it first
  if (F->Kind == fkJournal) return C->Page(Data, PageNo, kCodecPageJournal);
  if (F->Kind == fkMainDb && F->Rekeying) F->Rewritten.insert(PageNo);
  return C->Page(Data, PageNo, kCodecPageWrite);
}

// --- statement journal

// A savepoint's journal spills to a temporary file with copies of the pages
// of whichever database its statement changes, keyed or not, and is read
// back only by the connection that wrote it, before the file is deleted. It
// is therefore encrypted with a random key of its own, made when the file
// is opened and never stored: the bytes at offset X are XORed with byte X
// of the stream of AES blocks of the 16-byte block numbers 0, 1, 2 ..., so
// that any range reads and writes alone, as the engine asks.
void MaskStatementJournal(TCodecFile* F, uint8_t* Data, int N, int64_t Off) {
  if (N <= 0) return;
  constexpr int64_t Block = 16;
  const int64_t First = Off / Block;
  const int64_t Count = (Off + N - 1) / Block - First + 1;
  TBytes Stream(static_cast<size_t>(Count * Block), 0);
  for (int64_t I = 0; I < Count; ++I) {
    uint64_t Number = uint64_t(First + I);
    for (int B = 0; B < 8; ++B, Number >>= 8) Stream[size_t(I * Block + B)] = uint8_t(Number);
  }
  F->Masker->EncryptBuffer(Stream.data(), Stream.data(), int32_t(Stream.size()));
  const uint8_t* Mask = Stream.data() + (Off - First * Block);
  for (int I = 0; I < N; ++I) Data[I] ^= Mask[I];
}

int StatementJournalRead(TCodecFile* F, uint8_t* Buf, int Amt, int64_t Off) {
  const int Rc = F->Real->pMethods->xRead(F->Real, Buf, Amt, Off);
  int Stored = Amt;
  if (Rc == SQLITE_IOERR_SHORT_READ) {
    // Past the end the engine expects zeros, which were never masked.
    sqlite3_int64 Size = 0;
    if (F->Real->pMethods->xFileSize(F->Real, &Size) != SQLITE_OK) return SQLITE_IOERR_READ;
    Stored = int(std::clamp<int64_t>(Size - Off, 0, Amt));
  } else if (Rc != SQLITE_OK) {
    return Rc;
  }
  MaskStatementJournal(F, Buf, Stored, Off);
  return Rc;
}

int StatementJournalWrite(TCodecFile* F, const uint8_t* Buf, int Amt, int64_t Off) {
  TBytes Stored(Buf, Buf + std::max(Amt, 0));
  MaskStatementJournal(F, Stored.data(), Amt, Off);
  return F->Real->pMethods->xWrite(F->Real, Stored.data(), Amt, Off);
}

// --- database file

TCodecFile* DatabaseFile(sqlite3* DB, const char* DbName);
int AttachFile(TCodecFile* F, const std::string& Key, TLiteEncryptionAlgorithm Algorithm);

// The URI key of an attached file: its codec takes the main database's
// algorithm; without a codec there the file stays plain.
void ApplyUriKey(TCodecFile* F) {
  if (!F->HasUriKey || F->Codec || !ConnectionOf(F)) return;
  F->HasUriKey = false;
  TCodecFile* Main = DatabaseFile(ConnectionOf(F), "main");
  if (!Main || Main == F || !Main->Codec) return;
  if (IsNoKeyForNewFile(F, F->UriKey)) {
    gAttach.Refusal = SKeyNotUtf8;
    return;
  }
  AttachFile(F, F->UriKey, Main->Codec->Algorithm());
}

int MainRead(TCodecFile* F, uint8_t* Buf, int Amt, int64_t Off) {
  ApplyUriKey(F);
  int Rc = F->Real->pMethods->xRead(F->Real, Buf, Amt, Off);
  TSQLiteCodec* C = F->Codec.get();
  if (Rc != SQLITE_OK) return Rc;
  // A file read without a key that another connection has encrypted since
  // is no database to this connection either.
  if (!C) return Off == 0 && IsPageSize(Amt) && KeyFailsOnFirstPage(F, Buf, Amt) ? SQLITE_NOTADB : Rc;
  if (Off == 0 && Amt >= 18) {
    // The page size in the plain header: the journal is read before any page.
    int32_t S = (int32_t(Buf[16]) << 8) | Buf[17];
    if (S == 1) S = 65536;
    if (IsPageSize(S)) {
      TCodecGuard G;
      C->SetPageSize(S);
    }
  }
  if (IsPageSize(Amt) && Off % Amt == 0) {
    if (!DecodePage(F, Buf, Amt, uint32_t(Off / Amt + 1))) return SQLITE_IOERR_READ;
    // With a key that does not open it the file is no database to this
    // connection; the failure is of the statement alone, not an I/O error
    // that would end the connection's transaction.
    return Off == 0 && KeyFailsOnFirstPage(F, Buf, Amt) ? SQLITE_NOTADB : SQLITE_OK;
  }
  if (Off + Amt <= kHeaderSize) return SQLITE_OK;
  // A read across pages: each page is read whole, decrypted and cut.
  const int32_t P = C->PageSize();
  if (!IsPageSize(P)) return SQLITE_IOERR_READ;
  TBytes Page(static_cast<size_t>(P));
  for (int64_t Pos = Off; Pos < Off + Amt;) {
    const int64_t Start = Pos / P * P;
    const int64_t End = std::min<int64_t>(Start + P, Off + Amt);
    if (!ReadReal(F, Page.data(), P, Start)) return SQLITE_IOERR_READ;
    if (!DecodePage(F, Page.data(), P, uint32_t(Start / P + 1))) return SQLITE_IOERR_READ;
    std::memcpy(Buf + (Pos - Off), Page.data() + (Pos - Start), size_t(End - Pos));
    Pos = End;
  }
  return SQLITE_OK;
}

int MainWrite(TCodecFile* F, const uint8_t* Buf, int Amt, int64_t Off) {
  ApplyUriKey(F);
  TSQLiteCodec* C = F->Codec.get();
  if (!C) return F->Real->pMethods->xWrite(F->Real, Buf, Amt, Off);
  if (IsPageSize(Amt) && Off % Amt == 0) {
    TCodecGuard G;
    const uint8_t* Out = EncodePage(F, Buf, Amt, uint32_t(Off / Amt + 1));
    if (!Out) return SQLITE_IOERR_WRITE;
    return F->Real->pMethods->xWrite(F->Real, Out, Amt, Off);
  }
  if (Off + Amt <= kHeaderSize) return F->Real->pMethods->xWrite(F->Real, Buf, Amt, Off);
  // The engine writes whole pages; anything else cannot be encrypted.
  return SQLITE_IOERR_WRITE;
}

// --- rollback journal: segments start at multiples of the sector size
// with a header (see kJournalHeaderFields); each record is the page number
// (4 bytes), the page and a checksum (4 bytes), so page data starts 4 bytes
// past an 8-byte boundary. A record's checksum is written after its page
// and read after it.
//
// The checksum on disk covers the page as stored (encrypted), so that a
// journal can be checked, and played back byte for byte, without the key:
// by an open with another key or none, or by an engine without the codec.
// The engine computes it over the plain page, so the codec moves it by the
// difference of the two sums on the way in and out.

bool IsJournalPage(int Amt, int64_t Off) { return IsPageSize(Amt) && Off % 8 == 4 && Off >= 4; }

// The checksum nonce of the segment holding the page at PageOff, from the
// journal's headers (the first header gives the sector size); false when
// the journal shows no such segment.
bool JournalNonce(TCodecFile* F, int64_t PageOff, int32_t PageSize, uint32_t& Nonce) {
  sqlite3_int64 Size = 0;
  if (F->Real->pMethods->xFileSize(F->Real, &Size) != SQLITE_OK) return false;
  if (Size != F->SegmentsOfSize) {
    F->Segments.clear();
    F->SegmentsOfSize = Size;
    uint8_t H[kJournalHeaderFields];
    int64_t Sector = 0;
    for (int64_t At = 0; At + kJournalHeaderFields <= Size;) {
      if (!ReadReal(F, H, kJournalHeaderFields, At) || std::memcmp(H, kJournalMagic, 8) != 0) break;
      if (At == 0) Sector = ReadUInt32BE(H, 20);
      if (Sector < 32 || Sector > 65536 || (Sector & (Sector - 1)) != 0) break;
      // A count of 0 or all ones: the records run to the end of the file.
      const uint32_t Count = ReadUInt32BE(H, 8);
      const int64_t First = At + Sector;
      const int64_t End = Count == 0 || Count == 0xFFFFFFFF
                              ? Size
                              : std::min<int64_t>(Size, First + int64_t(Count) * (PageSize + 8));
      F->Segments.push_back({First, End, ReadUInt32BE(H, 12)});
      At = (End + Sector - 1) / Sector * Sector;
    }
  }
  for (const auto& S : F->Segments)
    if (PageOff >= S.First && PageOff < S.End) {
      Nonce = S.Nonce;
      return true;
    }
  return false;
}

int JournalRead(TCodecFile* F, uint8_t* Buf, int Amt, int64_t Off) {
  int Rc = F->Real->pMethods->xRead(F->Real, Buf, Amt, Off);
  if (Rc != SQLITE_OK || !CodecOf(F)) return Rc;
  if (Amt == 4 && Off == F->RecordEnd) {
    // The checksum of the page just read, for the engine to check against
    // the plain page. A record written before checksums covered the stored
    // page has the plain page's checksum already.
    uint32_t C = ReadUInt32BE(Buf, 0), Nonce = 0;
    if (!JournalNonce(F, Off - F->RecordSize, F->RecordSize, Nonce) || C == Nonce + F->StoredSum)
      C = C - F->StoredSum + F->PlainSum;
    WriteUInt32BE(C, Buf, 0);
    return SQLITE_OK;
  }
  if (!IsJournalPage(Amt, Off)) return Rc;
  uint8_t No[4];
  if (!ReadReal(F, No, 4, Off - 4)) return SQLITE_IOERR_READ;
  F->RecordEnd = Off + Amt;
  F->RecordSize = Amt;
  F->StoredSum = JournalPageSum(Buf, Amt);
  if (!DecodePage(F, Buf, Amt, ReadUInt32BE(No, 0))) return SQLITE_IOERR_READ;
  F->PlainSum = JournalPageSum(Buf, Amt);
  return SQLITE_OK;
}

int JournalWrite(TCodecFile* F, const uint8_t* Buf, int Amt, int64_t Off) {
  F->SegmentsOfSize = -1;  // headers and counts may change
  // A re-key commits, in persist mode, by zeroing the journal's header and
  // keeping its records: copies of every page under the former key, or
  // plain ones when the file was plain, that a recovery tool could still
  // read. The journal is emptied instead, which ends the transaction just
  // as well (an empty journal is no crash record).
  if (F->Db && F->Db->Rekeying && Off == 0 && Amt == kJournalHeaderFields &&
      std::all_of(Buf, Buf + Amt, [](uint8_t B) { return B == 0; }))
    return F->Real->pMethods->xTruncate(F->Real, 0);
  if (!CodecOf(F)) return F->Real->pMethods->xWrite(F->Real, Buf, Amt, Off);
  if (Amt == 4 && Off == F->RecordEnd) {
    uint8_t C[4];
    WriteUInt32BE(ReadUInt32BE(Buf, 0) - F->PlainSum + F->StoredSum, C, 0);
    return F->Real->pMethods->xWrite(F->Real, C, 4, Off);
  }
  if (!IsJournalPage(Amt, Off)) return F->Real->pMethods->xWrite(F->Real, Buf, Amt, Off);
  // The page number was written just before the page.
  uint8_t No[4];
  if (!ReadReal(F, No, 4, Off - 4)) return SQLITE_IOERR_WRITE;
  TCodecGuard G;
  const uint8_t* Out = EncodePage(F, Buf, Amt, ReadUInt32BE(No, 0));
  if (!Out) return SQLITE_IOERR_WRITE;
  F->RecordEnd = Off + Amt;
  F->RecordSize = Amt;
  F->PlainSum = JournalPageSum(Buf, Amt);
  F->StoredSum = JournalPageSum(Out, Amt);
  return F->Real->pMethods->xWrite(F->Real, Out, Amt, Off);
}

// --- write-ahead log: a 32-byte header, then frames of a 24-byte header
// (page number first) and a page.

int32_t WalPageSize(TCodecFile* F) {
  if (F->WalPageSize == 0) {
    uint8_t B[4];
    if (ReadReal(F, B, 4, 8)) {
      const uint32_t S = ReadUInt32BE(B, 0);
      if (IsPageSize(S)) F->WalPageSize = int32_t(S);
    }
  }
  return F->WalPageSize;
}

// Calls Fn(FrameDataOffset) for every frame page overlapping [Off, Off+Amt).
template <class Fn>
bool ForEachWalPage(int32_t P, int64_t Off, int Amt, Fn&& Each) {
  const int64_t FrameSize = P + kWalFrameHeaderSize;
  if (Off + Amt <= kWalHeaderSize) return true;
  int64_t I = Off <= kWalHeaderSize ? 0 : (Off - kWalHeaderSize) / FrameSize;
  for (;; ++I) {
    const int64_t D = kWalHeaderSize + I * FrameSize + kWalFrameHeaderSize;
    if (D >= Off + Amt) return true;
    if (D + P > Off && !Each(D)) return false;
  }
}

uint32_t WalPageNo(TCodecFile* F, const uint8_t* Buf, int Amt, int64_t Off, int64_t D, bool& Ok) {
  const int64_t H = D - kWalFrameHeaderSize;
  if (H >= Off && H + 4 <= Off + Amt) return ReadUInt32BE(Buf, int32_t(H - Off));
  uint8_t No[4];
  Ok = ReadReal(F, No, 4, H);
  return ReadUInt32BE(No, 0);
}

// The log's checksums run from the log header through every frame: each
// frame's covers the first 8 bytes of its header and its page, starting
// from the checksum of the frame before it (or of the header). They cover
// the pages as stored, so that the log can be recovered and checkpointed
// byte for byte without the key, as the journal's checksums do.

// The byte order of the checksums' words, from the magic of the log header.
bool WalSumsBigEndian(TCodecFile* F, bool& BigEndian) {
  uint8_t M[4];
  if (!ReadReal(F, M, 4, 0)) return false;
  const uint32_t Magic = ReadUInt32BE(M, 0);
  if ((Magic & ~1u) != 0x377f0682u) return false;
  BigEndian = (Magic & 1) != 0;
  return true;
}

// The checksum the frame whose page starts at D must carry, over its
// header's first 8 bytes (Head) and its page as stored (Page).
bool WalFrameSum(TCodecFile* F, int64_t D, int32_t P, const uint8_t* Head, const uint8_t* Page,
                 uint32_t Sum[2]) {
  bool BigEndian = false;
  if (!WalSumsBigEndian(F, BigEndian)) return false;
  const int64_t Header = D - kWalFrameHeaderSize;
  const int64_t Prior = Header == kWalHeaderSize ? kWalHeaderSize - 8
                                                 : Header - P - kWalFrameHeaderSize + 16;
  uint8_t B[8];
  if (!ReadReal(F, B, 8, Prior)) return false;
  Sum[0] = ReadUInt32BE(B, 0);
  Sum[1] = ReadUInt32BE(B, 4);
  WalChecksum(Head, 8, BigEndian, Sum);
  WalChecksum(Page, P, BigEndian, Sum);
  return true;
}

// Whether the frame header Head (24 bytes) holds the checksum of Page.
bool WalFrameHolds(TCodecFile* F, int64_t D, int32_t P, const uint8_t* Head, const uint8_t* Page) {
  uint32_t Sum[2];
  return WalFrameSum(F, D, P, Head, Page, Sum) && Sum[0] == ReadUInt32BE(Head, 16) &&
         Sum[1] == ReadUInt32BE(Head, 20);
}

// Writes the checksum of the frame whose page (Stored, as written) starts
// at D into its header; the engine's covered the plain page.
int SealWalFrame(TCodecFile* F, int64_t D, int32_t P, const uint8_t* Stored) {
  uint8_t Head[kWalFrameHeaderSize];
  uint32_t Sum[2];
  if (!ReadReal(F, Head, int(kWalFrameHeaderSize), D - kWalFrameHeaderSize) ||
      !WalFrameSum(F, D, P, Head, Stored, Sum))
    return SQLITE_IOERR_WRITE;
  uint8_t Out[8];
  WriteUInt32BE(Sum[0], Out, 0);
  WriteUInt32BE(Sum[1], Out, 4);
  return F->Real->pMethods->xWrite(F->Real, Out, 8, D - kWalFrameHeaderSize + 16);
}

int WalRead(TCodecFile* F, uint8_t* Buf, int Amt, int64_t Off) {
  int Rc = F->Real->pMethods->xRead(F->Real, Buf, Amt, Off);
  if (Rc != SQLITE_OK || !CodecOf(F)) return Rc;
  const int32_t P = WalPageSize(F);
  if (!P) return Rc;
  TBytes Page;
  int Failure = SQLITE_IOERR_READ;
  const bool Ok = ForEachWalPage(P, Off, Amt, [&](int64_t D) {
    bool Read = true;
    const uint32_t No = WalPageNo(F, Buf, Amt, Off, D, Read);
    if (!Read) return false;
    uint8_t* At = Buf + (D - Off);
    if (D - kWalFrameHeaderSize >= Off && D + P <= Off + Amt) {
      // A whole frame is read to check it (recovery, or the engine's own
      // checksums): the page stays as stored, which its checksum covers.
      // A frame written before checksums covered the stored page checks
      // with the plain page.
      const uint8_t* Head = At - kWalFrameHeaderSize;
      if (WalFrameHolds(F, D, P, Head, At)) return true;
      Page.assign(At, At + P);
      if (DecodePage(F, Page.data(), P, No) && WalFrameHolds(F, D, P, Head, Page.data()))
        std::memcpy(At, Page.data(), size_t(P));
      return true;
    }
    if (D >= Off && D + P <= Off + Amt) {
      if (!DecodePage(F, At, P, No)) return false;
      if (No == 1 && KeyFailsOnFirstPage(F, At, P)) Failure = SQLITE_NOTADB;
      return Failure != SQLITE_NOTADB;
    }
    Page.resize(size_t(P));
    if (!ReadReal(F, Page.data(), P, D) || !DecodePage(F, Page.data(), P, No)) return false;
    const int64_t Lo = std::max(D, Off), Hi = std::min(D + P, Off + int64_t(Amt));
    std::memcpy(Buf + (Lo - Off), Page.data() + (Lo - D), size_t(Hi - Lo));
    return true;
  });
  return Ok ? SQLITE_OK : Failure;
}

int WalWrite(TCodecFile* F, const uint8_t* Buf, int Amt, int64_t Off) {
  if (!CodecOf(F)) return F->Real->pMethods->xWrite(F->Real, Buf, Amt, Off);
  if (Off < kWalHeaderSize) {
    F->WalPageSize = 0;  // a new header: its page size is read again
    F->Staged.clear();
    if (Off == 0 && Amt >= 12) {
      const uint32_t S = ReadUInt32BE(Buf, 8);
      if (IsPageSize(S)) F->WalPageSize = int32_t(S);
    }
  }
  const int32_t P = F->WalPageSize ? F->WalPageSize : WalPageSize(F);
  if (!P) return F->Real->pMethods->xWrite(F->Real, Buf, Amt, Off);
  TBytes Out(Buf, Buf + Amt);
  // Byte ranges of Out to leave unwritten (pages only partly given yet).
  std::vector<std::pair<int64_t, int64_t>> Held;
  std::vector<std::pair<int64_t, TBytes>> Complete;  // staged pages now whole
  std::vector<std::pair<int64_t, const uint8_t*>> Sealed;  // encrypted pages to seal
  TCodecGuard G;
  const bool Ok = ForEachWalPage(P, Off, Amt, [&](int64_t D) {
    bool Read = true;
    const uint32_t No = WalPageNo(F, Buf, Amt, Off, D, Read);
    if (!Read) return false;
    if (D >= Off && D + P <= Off + Amt) {
      const uint8_t* E = EncodePage(F, Buf + (D - Off), P, No);
      if (!E) return false;
      if (E != Buf + (D - Off)) Sealed.emplace_back(D, Out.data() + (D - Off));
      std::memcpy(Out.data() + (D - Off), E, size_t(P));
      F->Staged.erase(D);
      return true;
    }
    const int64_t Lo = std::max(D, Off), Hi = std::min(D + P, Off + int64_t(Amt));
    TStagedFrame& S = F->Staged[D];
    if (S.Data.empty()) {
      S.Data.assign(size_t(P), 0);
      S.Written.assign(size_t(P), false);
    }
    for (int64_t K = Lo; K < Hi; ++K) {
      S.Data[size_t(K - D)] = Buf[K - Off];
      if (!S.Written[size_t(K - D)]) {
        S.Written[size_t(K - D)] = true;
        ++S.Count;
      }
    }
    Held.emplace_back(Lo - Off, Hi - Off);
    if (S.Count == P) {
      const uint8_t* E = EncodePage(F, S.Data.data(), P, No);
      if (!E) return false;
      Complete.emplace_back(D, TBytes(E, E + P));
      if (E != S.Data.data()) Sealed.emplace_back(D, nullptr);
      F->Staged.erase(D);
    }
    return true;
  });
  if (!Ok) return SQLITE_IOERR_WRITE;
  int64_t Pos = 0;
  auto Flush = [&](int64_t To) {
    int Rc = SQLITE_OK;
    if (To > Pos) Rc = F->Real->pMethods->xWrite(F->Real, Out.data() + Pos, int(To - Pos), Off + Pos);
    return Rc;
  };
  for (const auto& [Lo, Hi] : Held) {
    if (int Rc = Flush(Lo)) return Rc;
    Pos = Hi;
  }
  if (int Rc = Flush(Amt)) return Rc;
  for (const auto& [D, Page] : Complete)
    if (int Rc = F->Real->pMethods->xWrite(F->Real, Page.data(), P, D)) return Rc;
  // In file order: each checksum starts from the frame before it.
  std::sort(Sealed.begin(), Sealed.end());
  for (auto [D, Stored] : Sealed) {
    if (!Stored)
      for (const auto& C : Complete)
        if (C.first == D) Stored = C.second.data();
    if (int Rc = SealWalFrame(F, D, P, Stored)) return Rc;
  }
  return SQLITE_OK;
}

// --- PRAGMAs shown to the VFS

int RekeyFile(sqlite3* DB, const char* DbName, TCodecFile* F, const std::string& NewKey);
const char* SchemaOfFile(sqlite3* DB, TCodecFile* F);
const char* KeyChangeRefusal(TCodecFile* F, const std::string& Key, TLiteEncryptionAlgorithm& A);
void TakeKey(TCodecFile* F, const std::string& Key, TLiteEncryptionAlgorithm A);
const char* RekeyRefusal(TCodecFile* F, const std::string& NewKey, sqlite3* Acting);
void RestoreTempStore(sqlite3* DB, int Was);

// Reads the key pragma Left = Right into R. False for any other pragma;
// Why is set when the value cannot be taken: a key pragma without a value,
// a hexadecimal key that is not one, an algorithm name that is none. Only
// an explicit empty text is the empty key (no encryption).
bool ReadKeyPragma(const char* Left, const char* Right, TKeyPragmaRequest& R, const char*& Why) {
  const std::string L = Upper(Left);
  Why = nullptr;
  if (!IsKeyPragma(Left)) return false;
  if (L == "ENCRYPTION") {
    R.Kind = TKeyPragmaRequest::Encryption;
    R.Algorithm = EncryptionAlgorithmFromName(Right ? Right : "");
    // The pragma read without a value changes nothing; a value names an
    // algorithm or Default, and an empty one names none.
    if (R.Algorithm == leDefault && Right && Upper(Right) != "DEFAULT") Why = SUnknownAlgorithm;
    return true;
  }
  const bool Hex = L == "HEXKEY" || L == "HEXREKEY";
  R.Kind = L.find("REKEY") != std::string::npos ? TKeyPragmaRequest::Rekey
                                                 : TKeyPragmaRequest::SetKey;
  if (!Right) Why = SKeyPragmaWithoutValue;
  else if (!Hex) R.Key = KeyText(Right, -1);
  else if (!HexKeyBytes(Right, R.Key)) Why = SHexKeyInvalid;
  return true;
}

// Applies R to F: SQLITE_OK when done, else a failure with its message in
// Why. With KeepTempIn, a key is taken only once that connection keeps its
// temporary data in memory: the switch comes after every check of the key
// and before the key changes, and a re-key that fails after it puts the
// connection's setting back.
int ApplyKeyPragma(TCodecFile* F, const TKeyPragmaRequest& R, std::string& Why,
                   sqlite3* KeepTempIn) {
  auto Refuse = [&](const char* Text) {
    Why = Text;
    return SQLITE_ERROR;
  };
  if (R.Kind == TKeyPragmaRequest::Encryption) {
    const TLiteEncryptionAlgorithm A = R.Algorithm;
    if (A == leDefault) return SQLITE_OK;
    TCodecGuard G;
    if (!F->Codec) {
      AttachFile(F, std::string(), A);
      return SQLITE_OK;
    }
    if (F->Codec->Algorithm() == A) return SQLITE_OK;  // the keys stay
    // A codec without keys has encrypted nothing: it takes the algorithm.
    // One with keys reads the file with its algorithm.
    if (!F->Codec->ReadKey().empty() || !F->Codec->WriteKey().empty())
      return Refuse(SEncryptionAlgorithmFixed);
    F->Codec = std::make_unique<TSQLiteCodec>(std::string(), std::string(), A);
    return SQLITE_OK;
  }
  const std::string& Key = R.Key;
  if (R.Kind == TKeyPragmaRequest::SetKey) {
    {
      TCodecGuard G;
      if (!F->Codec && Key.empty()) return SQLITE_OK;
      if (IsNoKeyForNewFile(F, Key)) return Refuse(SKeyNotUtf8);
      TLiteEncryptionAlgorithm A = F->Codec ? F->Codec->Algorithm() : leDefault;
      if (const char* No = KeyChangeRefusal(F, Key, A)) return Refuse(No);
      if (!KeepTempIn || Key.empty()) {
        TakeKey(F, Key, A);
        return SQLITE_OK;
      }
    }
    // The engine is entered without the codec lock held: its readers take
    // that lock inside the engine's own.
    Why = KeepTemporaryDataInMemory(KeepTempIn);
    if (!Why.empty()) return SQLITE_ERROR;
    TCodecGuard G;
    TLiteEncryptionAlgorithm A = F->Codec ? F->Codec->Algorithm() : leDefault;
    if (const char* No = KeyChangeRefusal(F, Key, A)) return Refuse(No);
    TakeKey(F, Key, A);
    return SQLITE_OK;
  }
  if (const char* No = RekeyRefusal(F, Key, ConnectionOf(F))) return Refuse(No);
  {
    // A re-key to the key the file already has is done.
    TCodecGuard G;
    if (F->Codec ? F->Codec->ReadKey() == Key && F->Codec->WriteKey() == Key : Key.empty())
      return SQLITE_OK;
  }
  if (!TCREncryptor::PasswordKeepsItsBytes(Key)) return Refuse(SKeyNotUtf8);
  sqlite3* DB = ConnectionOf(F);
  const char* Schema = DB ? SchemaOfFile(DB, F) : nullptr;
  if (!Schema) return Refuse("rekey: the database's connection is unknown");
  int Was = 2;
  if (KeepTempIn && !Key.empty()) {
    Why = KeepTemporaryDataInMemory(KeepTempIn, &Was);
    if (!Why.empty()) return SQLITE_ERROR;
  }
  const int Rc = RekeyFile(DB, Schema, F, Key);
  if (Rc != SQLITE_OK) {
    Why = sqlite3_errstr(Rc);
    if (KeepTempIn) RestoreTempStore(KeepTempIn, Was);
  }
  return Rc;
}

// The connections whose key pragmas wait for their statement to run, each
// with the pragma its last prepared statement asked for (null for none);
// made by the unit initialisation, used under the codec lock.
using TDeferringConnections = std::map<sqlite3*, std::unique_ptr<TKeyPragmaRequest>>;
std::unique_ptr<TDeferringConnections> gDeferring;

// The files each connection of the module has open, by the name each was
// opened under (the engine gives every connection that shares a file
// through the cache that very text), as that connection last noted them:
// when it opened, after each ATTACH and DETACH. A connection that detached
// a file without noting it still counts as sharing it, which only refuses a
// change that would have been safe. Used under the codec lock.
using TFilesInUse = std::map<sqlite3*, std::vector<const char*>>;
std::unique_ptr<TFilesInUse> gFilesInUse;

// Whether a connection of the module other than DB has F open.
bool SharedWithAnother(const TCodecFile* F, sqlite3* DB) {
  TCodecGuard G;
  if (!gFilesInUse || !F->Name) return false;
  for (const auto& [Other, Names] : *gFilesInUse)
    if (Other != DB && std::find(Names.begin(), Names.end(), F->Name) != Names.end()) return true;
  return false;
}

int HandlePragma(TCodecFile* F, char** Args) {
  TKeyPragmaRequest R;
  const char* Why = nullptr;
  if (!ReadKeyPragma(Args[1], Args[2], R, Why)) return SQLITE_NOTFOUND;
  if (Why) {
    Args[0] = sqlite3_mprintf("%s", Why);
    return SQLITE_ERROR;
  }
  const bool Says = R.Kind != TKeyPragmaRequest::Encryption || R.Algorithm != leDefault;
  {
    TCodecGuard G;
    std::unique_ptr<TKeyPragmaRequest>* Slot = nullptr;
    sqlite3* DB = ConnectionOf(F);
    if (gDeferring && DB) {
      const auto It = gDeferring->find(DB);
      if (It != gDeferring->end()) Slot = &It->second;
    }
    if (Slot) {
      // The engine prepares the statement now; the change waits until the
      // statement runs.
      const char* Schema = SchemaOfFile(DB, F);
      if (!Schema) {
        Args[0] = sqlite3_mprintf("the database's connection is unknown");
        return SQLITE_ERROR;
      }
      R.Schema = Schema;
      *Slot = std::make_unique<TKeyPragmaRequest>(std::move(R));
      if (Says) Args[0] = sqlite3_mprintf("ok");
      return SQLITE_OK;
    }
  }
  std::string Message;
  const int Rc = ApplyKeyPragma(F, R, Message, nullptr);
  if (Rc != SQLITE_OK) Args[0] = sqlite3_mprintf("%s", Message.c_str());
  else if (Says) Args[0] = sqlite3_mprintf("ok");
  return Rc;
}

// --- io methods

// Closes the wrapped VFS's file of F (once it was opened).
int CloseReal(TCodecFile* F) {
  if (!F->Real->pMethods) return SQLITE_OK;
  TRealFileCall Call;
  return F->Real->pMethods->xClose(F->Real);
}

int xClose(sqlite3_file* P) {
  TCodecFile* F = AsCodec(P);
  if (F->Kind == fkMainDb) NoteDatabaseOpen(F, false);
  int Rc = CloseReal(F);
  F->~TCodecFile();
  return Rc;
}

int xRead(sqlite3_file* P, void* Buf, int Amt, sqlite3_int64 Off) {
  TCodecFile* F = AsCodec(P);
  auto* B = static_cast<uint8_t*>(Buf);
  switch (F->Kind) {
    case fkMainDb: return MainRead(F, B, Amt, Off);
    case fkJournal: return JournalRead(F, B, Amt, Off);
    case fkWal: return WalRead(F, B, Amt, Off);
    case fkStatementJournal: return StatementJournalRead(F, B, Amt, Off);
    default: return F->Real->pMethods->xRead(F->Real, Buf, Amt, Off);
  }
}

int xWrite(sqlite3_file* P, const void* Buf, int Amt, sqlite3_int64 Off) {
  TCodecFile* F = AsCodec(P);
  if (OpenedElsewhere(F)) return SQLITE_IOERR_WRITE;
  const auto* B = static_cast<const uint8_t*>(Buf);
  int Rc = SQLITE_IOERR_WRITE;
  // A failure inside the codec (out of memory) must not cross into the engine.
  CatchAll([&] {
    switch (F->Kind) {
      case fkMainDb: Rc = MainWrite(F, B, Amt, Off); break;
      case fkJournal: Rc = JournalWrite(F, B, Amt, Off); break;
      case fkWal: Rc = WalWrite(F, B, Amt, Off); break;
      case fkStatementJournal: Rc = StatementJournalWrite(F, B, Amt, Off); break;
      default: Rc = F->Real->pMethods->xWrite(F->Real, Buf, Amt, Off);
    }
  });
  return Rc;
}

int xTruncate(sqlite3_file* P, sqlite3_int64 Size) {
  TCodecFile* F = AsCodec(P);
  if (OpenedElsewhere(F)) return SQLITE_IOERR_TRUNCATE;
  if (F->Kind == fkWal) F->Staged.clear();
  return F->Real->pMethods->xTruncate(F->Real, Size);
}
int xSync(sqlite3_file* P, int Flags) {
  TCodecFile* F = AsCodec(P);
  if (OpenedElsewhere(F)) return SQLITE_IOERR_FSYNC;
  return F->Real->pMethods->xSync(F->Real, Flags);
}
int xFileSize(sqlite3_file* P, sqlite3_int64* Size) {
  return AsCodec(P)->Real->pMethods->xFileSize(AsCodec(P)->Real, Size);
}
int xLock(sqlite3_file* P, int L) {
  TCodecFile* F = AsCodec(P);
  // A lock above shared is taken to write.
  if (L > SQLITE_LOCK_SHARED && OpenedElsewhere(F)) return SQLITE_IOERR_LOCK;
  TRealFileCall Call;
  const int Rc = F->Real->pMethods->xLock(F->Real, L);
  if (Rc == SQLITE_OK) F->LockLevel = std::max(F->LockLevel, L);
  return Rc;
}
int xUnlock(sqlite3_file* P, int L) {
  TCodecFile* F = AsCodec(P);
  // An inherited open holds no lock in this process but those it took here:
  // the release of one it never took here must not release another open's.
  if (L >= F->LockLevel && OpenedElsewhere(F)) return SQLITE_OK;
  TRealFileCall Call;
  const int Rc = F->Real->pMethods->xUnlock(F->Real, L);
  if (Rc == SQLITE_OK) F->LockLevel = std::min(F->LockLevel, L);
  return Rc;
}
int xCheckReservedLock(sqlite3_file* P, int* Out) {
  TRealFileCall Call;
  return AsCodec(P)->Real->pMethods->xCheckReservedLock(AsCodec(P)->Real, Out);
}
int xFileControl(sqlite3_file* P, int Op, void* Arg) {
  TCodecFile* F = AsCodec(P);
  if (Op == kFcntlCodecFile) {
    *static_cast<TCodecFile**>(Arg) = F;
    return SQLITE_OK;
  }
  if (Op == SQLITE_FCNTL_PDB && F->Kind == fkMainDb && Arg) {
    // The engine names the connection that owns the file: a re-key by
    // PRAGMA runs on it, and a key in the file name takes the algorithm of
    // its main database, before anything of the file is read or written.
    F->Owner = static_cast<sqlite3**>(Arg);
    CatchAll([&] { ApplyUriKey(F); });
  }
  if (Op == SQLITE_FCNTL_PRAGMA && F->Kind == fkMainDb) {
    int Rc = SQLITE_NOTFOUND;
    if (!CatchAll([&] { Rc = HandlePragma(F, static_cast<char**>(Arg)); })) return SQLITE_NOMEM;
    if (Rc != SQLITE_NOTFOUND) return Rc;
  }
  if (Op == SQLITE_FCNTL_VFSNAME) {
    // Our name in front of the wrapped VFS's.
    int Rc;
    {
      TRealFileCall Call;
      Rc = F->Real->pMethods->xFileControl(F->Real, Op, Arg);
    }
    char** Name = static_cast<char**>(Arg);
    char* Inner = Rc == SQLITE_OK ? *Name : nullptr;
    *Name = Inner ? sqlite3_mprintf("%s/%z", kCodecVfsName, Inner) : sqlite3_mprintf("%s", kCodecVfsName);
    return SQLITE_OK;
  }
  TRealFileCall Call;
  return F->Real->pMethods->xFileControl(F->Real, Op, Arg);
}
int xSectorSize(sqlite3_file* P) { return AsCodec(P)->Real->pMethods->xSectorSize(AsCodec(P)->Real); }
int xDeviceCharacteristics(sqlite3_file* P) {
  return AsCodec(P)->Real->pMethods->xDeviceCharacteristics(AsCodec(P)->Real);
}
// The wrapped VFS keeps one shared index per database file and process, and
// hands it to every open of the file that maps one while any open of the
// process maps it still. In a child made by fork that is the index an
// inherited open maps. The parent's last close of the file ends the log:
// it deletes the log and the index file while the child has no lock on the
// database, and the child's mapping then shows an index nobody else sees.
// Whether F's open, not mapping an index yet, would be handed such an index:
// an inherited open of F's database file maps one whose file its name no
// longer names (deleted, or made anew since). Once no inherited open maps
// it, the wrapped VFS makes the process an index of its own from the file.
bool WouldMapEndedIndex(const TCodecFile* F) {
  if (!F->Name) return false;
  struct TInheritedIndex {
    TFileIdentity DatabaseFile, IndexFile;
    bool SameName;
  };
  std::vector<TInheritedIndex> Inherited;
  {
    std::lock_guard<std::mutex> L(gOpenDatabasesLock);
    for (const TCodecFile* Other : gOpenDatabases)
      if (Other->IndexMapped && OpenedElsewhere(Other))
        Inherited.push_back({Other->DatabaseFile, Other->IndexFile,
                             Other->Name && std::strcmp(Other->Name, F->Name) == 0});
  }
  if (Inherited.empty()) return false;
  const TFileIdentity Database = IdentityOf(F->Name);
  const auto Same = std::find_if(Inherited.begin(), Inherited.end(), [&](const TInheritedIndex& I) {
    return Database.Known ? I.DatabaseFile == Database : I.SameName;
  });
  if (Same == Inherited.end()) return false;
  const TFileIdentity Index = IdentityOf(std::string(F->Name) + "-shm");
  return !Index.Known || !(Same->IndexFile == Index);
}

// The file system type an overlay reports (statfs).
constexpr decltype(statfs::f_type) kOverlayMagic = 0x794c7630;

// The file that backs the mapping at Address as the system's table of the
// process's mappings names it: its device and inode, and its path as the
// table writes it (" (deleted)" after the path of a file removed since).
// Unknown when that table cannot be read or holds no mapping there.
struct TMappedFile {
  TFileIdentity Identity;
  std::string Path;
};
TMappedFile MappedFileAt(const volatile void* Address) {
  const int Fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return {};
  std::string Maps;
  char Buf[16384];
  for (;;) {
    const ssize_t N = ::read(Fd, Buf, sizeof Buf);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Maps.append(Buf, size_t(N));
  }
  ::close(Fd);
  const auto At = reinterpret_cast<uintptr_t>(Address);
  size_t Line = 0;
  while (Line < Maps.size()) {
    size_t End = Maps.find('\n', Line);
    if (End == std::string::npos) End = Maps.size();
    const std::string Text = Maps.substr(Line, End - Line);
    Line = End + 1;
    unsigned long First = 0, Last = 0, Offset = 0, Inode = 0;
    unsigned Major = 0, Minor = 0;
    char Perms[8] = {};
    int PathAt = 0;
    if (std::sscanf(Text.c_str(), "%lx-%lx %7s %lx %x:%x %lu%n", &First, &Last, Perms, &Offset,
                    &Major, &Minor, &Inode, &PathAt) != 7)
      continue;
    if (At < First || At >= Last) continue;
    const size_t Path = Text.find_first_not_of(' ', size_t(PathAt));
    return {{dev_t(makedev(Major, Minor)), ino_t(Inode), true},
            Path == std::string::npos ? std::string() : Text.substr(Path)};
  }
  return {};
}

// Whether the shared index mapped at Address is the file that F's "-shm"
// name names now. The table of the process's mappings tells which file
// backs the address. On a stacked file system (an overlay) its device and
// inode are those of the file in the layer below, not those stat reports
// for the name; there the table's path is compared instead: a mapping of
// the file the name names shows that very path, one of a file removed since
// (a log the parent ended) shows it with " (deleted)" after it, and one of
// another file another path. No descriptor of the index is opened for the
// check: closing it would release every record lock the process holds on
// the file, those of the engine's own connections among them. True when the
// table cannot be read.
bool MapsNamedIndex(const TCodecFile* F, const volatile void* Address) {
  if (!F->Name) return true;
  const std::string Name = std::string(F->Name) + "-shm";
  const TFileIdentity Named = IdentityOf(Name);
  const TMappedFile Mapped = MappedFileAt(Address);
  if (!Mapped.Identity.Known) return true;
  if (!Named.Known) return false;
  if (Named == Mapped.Identity) return true;
  // Only an overlay gives a mapping another identity than its name's; on
  // any other file system the two differ because they are two files.
  struct statfs Fs {};
  if (::statfs(Name.c_str(), &Fs) != 0 || Fs.f_type != kOverlayMagic) return false;
  // Another file mounted over the index's name keeps its path: the name's
  // mount must be its folder's. (The database file may be a mount of its
  // own, a file handed to a container, with its index beside it.)
  const size_t Slash = Name.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Name.substr(0, Slash);
  struct statx Index {}, Around {};
  if (::statx(AT_FDCWD, Name.c_str(), 0, STATX_MNT_ID, &Index) != 0 ||
      ::statx(AT_FDCWD, Folder.c_str(), 0, STATX_MNT_ID, &Around) != 0 || !(Index.stx_mask & STATX_MNT_ID) ||
      !(Around.stx_mask & STATX_MNT_ID) || Index.stx_mnt_id != Around.stx_mnt_id)
    return false;
  char* Resolved = ::realpath(Name.c_str(), nullptr);
  if (!Resolved) return false;
  // The table writes a line feed in a path as "\012": a path holding a
  // line feed or a backslash could stand for another file's, and is not
  // taken as the same.
  const std::string_view Path(Resolved);
  const bool Same = Path.find_first_of("\n\\") == std::string_view::npos && Mapped.Path == Path;
  ::free(Resolved);
  return Same;
}

// Refuses F's use of a shared index that a connection inherited from the
// parent process maps still, and notes the file for the message.
int RefuseInheritedIndex(const TCodecFile* F) {
  CatchAll([&] { gIndexRefusedFile = F->Name ? F->Name : ""; });
  return SQLITE_IOERR_SHMOPEN;
}

int xShmMap(sqlite3_file* P, int Pg, int Size, int Extend, void volatile** Out) {
  TCodecFile* F = AsCodec(P);
  if (F->IndexLetGo) return SQLITE_IOERR_SHMMAP;
  const bool Own = !OpenedElsewhere(F);
  if (Own) gIndexRefusedFile.clear();
  if (F->IndexStale) return RefuseInheritedIndex(F);
  // The first map of an open of this process: it holds its lock on the
  // database file already, so the log cannot end between this look and the
  // map. Refused rather than written through an index nobody else reads:
  // each side would lose the other's commits.
  const bool FirstOwnMap = !F->IndexMapped && Own;
  bool Ended = false;
  if (FirstOwnMap && !CatchAll([&] { Ended = WouldMapEndedIndex(F); })) return SQLITE_NOMEM;
  if (Ended) return RefuseInheritedIndex(F);
  int Rc;
  {
    TRealFileCall Call;
    Rc = F->Real->pMethods->xShmMap(F->Real, Pg, Size, Extend, Out);
  }
  // The index is made on the first map (even one that maps no page yet).
  if (Rc == SQLITE_OK || Rc == SQLITE_READONLY) {
    // Left unknown when out of memory: a child then refuses its own maps
    // while its inherited open maps this index.
    TFileIdentity Database, Index;
    if (FirstOwnMap && F->Name) CatchAll([&] {
        Database = IdentityOf(F->Name);
        Index = IdentityOf(std::string(F->Name) + "-shm");
      });
    {
      std::lock_guard<std::mutex> L(gOpenDatabasesLock);
      if (FirstOwnMap) {
        F->DatabaseFile = Database;
        F->IndexFile = Index;
      }
      F->IndexMapped = true;
    }
    // In a child of fork the index handed over may be one that an open
    // unseen here maps (a connection of Python's own sqlite3 that came with
    // the fork), of a log the parent has ended since. The first page mapped
    // tells which file it is: another than the "-shm" file is refused (the
    // database file is locked, so the log cannot end meanwhile). Unmapped
    // when the engine closes the file, as any index.
    if (Own && gMadeByFork.load() && !F->IndexChecked && Out && *Out) {
      bool Named = true;
      if (!CatchAll([&] { Named = MapsNamedIndex(F, *Out); })) {
        // Not known which file the page is of: the engine is handed none,
        // so that its next use asks (and looks) again.
        *Out = nullptr;
        return SQLITE_NOMEM;
      }
      if (!Named) {
        // The engine keeps the page it was handed even with the refusal, and
        // would read and write through it without asking again: it is handed
        // none, so that every later use of this open asks, and is refused.
        *Out = nullptr;
        F->IndexStale = true;
        return RefuseInheritedIndex(F);
      }
      F->IndexChecked = true;
    }
  }
  return Rc;
}
int xShmLock(sqlite3_file* P, int Offset, int N, int Flags) {
  TCodecFile* F = AsCodec(P);
  // An index let go of holds no lock, and takes none.
  if (F->IndexLetGo) return (Flags & SQLITE_SHM_UNLOCK) ? SQLITE_OK : SQLITE_IOERR_SHMLOCK;
  const bool Inherited = OpenedElsewhere(F);
  // The shared index's exclusive locks are taken to write the log or the
  // index (writing, checkpointing, recovering).
  if ((Flags & SQLITE_SHM_LOCK) && (Flags & SQLITE_SHM_EXCLUSIVE) && Inherited)
    return SQLITE_IOERR_SHMLOCK;
  if (Offset < 0 || N < 1 || Offset + N > SQLITE_SHM_NLOCK) return SQLITE_IOERR_SHMLOCK;
  const uint8_t Slots = uint8_t(((1u << N) - 1) << Offset);
  uint8_t& Held = (Flags & SQLITE_SHM_EXCLUSIVE) ? F->IndexExclusive : F->IndexShared;
  TRealFileCall Call;
  if ((Flags & SQLITE_SHM_UNLOCK) && Inherited && (Held & Slots) != Slots) {
    // An inherited open releases only the slots it took in this process, one
    // by one: the wrapped VFS would release the others' too.
    for (int I = Offset; I < Offset + N; ++I)
      if ((Held & (1u << I)) && F->Real->pMethods->xShmLock(F->Real, I, 1, Flags) == SQLITE_OK)
        Held = uint8_t(Held & ~(1u << I));
    return SQLITE_OK;
  }
  const int Rc = F->Real->pMethods->xShmLock(F->Real, Offset, N, Flags);
  if (Rc != SQLITE_OK) return Rc;
  Held = (Flags & SQLITE_SHM_UNLOCK) ? uint8_t(Held & ~Slots) : uint8_t(Held | Slots);
  if (Offset == 0 && !Inherited) {
    if (Flags & SQLITE_SHM_UNLOCK) F->LogWriteLocked = false;
    else if (Flags & SQLITE_SHM_EXCLUSIVE) F->LogWriteLocked = true;
  }
  return Rc;
}
// The barrier takes only the file-system layer's own lock, which is held
// across fork with the engine's.
void xShmBarrier(sqlite3_file* P) { AsCodec(P)->Real->pMethods->xShmBarrier(AsCodec(P)->Real); }
// The holds of inherited indexes go once no open of the process maps an
// index. Under gOpenDatabasesLock.
void ReleaseUnusedIndexHolds() {
  if (!gIndexHolds.empty() &&
      std::none_of(gOpenDatabases.begin(), gOpenDatabases.end(),
                   [](const TCodecFile* Other) { return Other->IndexMapped; })) {
    for (int Fd : gIndexHolds) ::close(Fd);
    gIndexHolds.clear();
  }
}

int xShmUnmap(sqlite3_file* P, int Delete) {
  TCodecFile* F = AsCodec(P);
  if (F->IndexLetGo) return SQLITE_OK;
  TRealFileCall Call;
  const int Rc = F->Real->pMethods->xShmUnmap(F->Real, Delete && !OpenedElsewhere(F));
  std::lock_guard<std::mutex> L(gOpenDatabasesLock);
  F->IndexMapped = false;
  F->IndexShared = F->IndexExclusive = 0;
  F->IndexChecked = F->IndexStale = false;
  ReleaseUnusedIndexHolds();
  return Rc;
}

// Version 2: no memory-mapped reads, which would bypass the decryption.
const sqlite3_io_methods kCodecMethods = {
    2,        xClose,      xRead,     xWrite,    xTruncate,   xSync,
    xFileSize, xLock,      xUnlock,   xCheckReservedLock, xFileControl, xSectorSize,
    xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap, nullptr, nullptr};

// The codec record behind the engine's file object of a database (or of a
// shim above this VFS that passes file controls on).
TCodecFile* CodecFileOf(sqlite3_file* F) {
  if (!F || !F->pMethods) return nullptr;
  TCodecFile* R = nullptr;
  if (F->pMethods->xFileControl(F, kFcntlCodecFile, &R) != SQLITE_OK) return nullptr;
  return R;
}

bool KeyOpensFile(TCodecFile* F, TLiteEncryptionAlgorithm Algorithm, const std::string& Key);
bool KeyOpensFileUnderAny(TCodecFile* F, const std::string& Key, TLiteEncryptionAlgorithm& A);
const char* SettlePath(TCodecFile* F, const char* Path, bool& Settled);

// Why the file an ATTACH opens cannot be read as the statement asks (null
// when it can): with its key (Key; A the algorithm asked for, then any
// other: a file made with any algorithm opens with its key alone, and A
// becomes the one that opens it), or plain without one. The engine would
// read such a file as a damaged database, and a damaged attached database
// spoils the connection's open transaction: it is refused before the
// engine reads it. With a crash record or a write-ahead log beside the
// file, its page 1 may be stale or half written: the record is played back
// and the log copied into the file first, as any open would, and the page
// then judged; when another connection is in the way of that, the engine,
// which reads the newest pages through them, is left to judge. A file
// attached to be read only (MayWrite false) is never written: its crash
// record stays where it is.
const char* AttachedFileRefusal(TCodecFile* F, const char* Name, const std::string* Key,
                                TLiteEncryptionAlgorithm& A, bool MayWrite) {
  if (!Name) return nullptr;
  auto Opens = [&] {
    return Key ? KeyOpensFileUnderAny(F, *Key, A) : KeyOpensFile(F, leDefault, std::string());
  };
  if (Opens()) return nullptr;
  bool Beside = false;
  for (const char* Suffix : {"-journal", "-wal"}) {
    int Exists = 0;
    const std::string Other = std::string(Name) + Suffix;
    if (RealVfs()->xAccess(RealVfs(), Other.c_str(), SQLITE_ACCESS_EXISTS, &Exists) != SQLITE_OK ||
        Exists)
      Beside = true;
  }
  if (Beside && MayWrite) {
    bool Settled = false;
    SettlePath(F, Name, Settled);
    if (!Settled || Opens()) return nullptr;
  }
  return Key ? SKeyOpensUnderNoAlgorithm : SAttachNeedsKey;
}

int xOpen(sqlite3_vfs*, sqlite3_filename Name, sqlite3_file* P, int Flags, int* OutFlags) {
  if (Name && (Flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) && (Flags & SQLITE_OPEN_CREATE)) {
    // No journal or log is made here for a database file another process
    // opened: a journal left beside it would be played back as a crash's.
    const TCodecFile* Db = CodecFileOf(sqlite3_database_file_object(Name));
    if (Db && OpenedElsewhere(Db)) return SQLITE_CANTOPEN;
  }
  const bool AttachKey = (Flags & SQLITE_OPEN_MAIN_DB) && gAttach.KeyPending;
  if (AttachKey && !TCREncryptor::PasswordKeepsItsBytes(gAttach.Key)) {
    // Such a key opens a file made with it, but makes no new one: refused
    // before a missing file is created.
    int Exists = 0;
    if (!Name || RealVfs()->xAccess(RealVfs(), Name, SQLITE_ACCESS_EXISTS, &Exists) != SQLITE_OK ||
        !Exists) {
      gAttach.KeyPending = false;
      gAttach.Refusal = SKeyNotUtf8;
      return SQLITE_CANTOPEN;
    }
  }
  TCodecFile* F = new (P) TCodecFile();
  F->Base.pMethods = nullptr;
  F->OpenedIn = gThisProcess.load(std::memory_order_relaxed);
  F->Real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(P) + sizeof(TCodecFile));
  std::memset(F->Real, 0, size_t(RealVfs()->szOsFile));
  int Rc;
  {
    std::optional<TRealFileCall> Call;
    if (!gRealOpenNeedsNoDrain) Call.emplace();
    Rc = RealVfs()->xOpen(RealVfs(), Name, F->Real, Flags, OutFlags);
  }
  if (Rc == SQLITE_OK && AttachKey && IsNoKeyForNewFile(F, gAttach.Key)) {
    gAttach.KeyPending = false;
    gAttach.Refusal = SKeyNotUtf8;
    Rc = SQLITE_CANTOPEN;
  }
  if (Rc != SQLITE_OK) {
    CloseReal(F);
    F->~TCodecFile();
    return Rc;
  }
  if (Flags & SQLITE_OPEN_MAIN_DB) {
    F->Kind = fkMainDb;
    F->Name = Name;
    if (gAttach.Attaching && IsAccessFile(F)) {
      // Refused before the engine reads it: the engine would take the
      // Access file's crash journal for its own.
      gAttach = TAttachRequest();
      gAttach.Refusal = SAttachAccessFile;
      CloseReal(F);
      F->~TCodecFile();
      return SQLITE_CANTOPEN;
    }
    gAttach.Opened = true;
    TLiteEncryptionAlgorithm Algorithm = gAttach.Algorithm;
    // A name whose parameters give no key (an empty hexkey names none) is
    // judged as a plain name is.
    std::string NamedKey;
    const bool NamesKey =
        Name && UriKey([&](const char* P) { return sqlite3_uri_parameter(Name, P); }, NamedKey) !=
                    kuNone;
    if (gAttach.Attaching && !NamesKey) {
      gAttach.Attaching = false;
      if (const char* Why =
              AttachedFileRefusal(F, Name, AttachKey ? &gAttach.Key : nullptr, Algorithm,
                                  (Flags & SQLITE_OPEN_READWRITE) && !sqlite3_uri_boolean(Name, "immutable", 0))) {
        gAttach.KeyPending = false;
        gAttach.Refusal = Why;
        CloseReal(F);
        F->~TCodecFile();
        return SQLITE_CANTOPEN;
      }
    }
    if (AttachKey) {
      // The file an ATTACH ... KEY opens: encrypted with that key.
      F->Codec = std::make_unique<TSQLiteCodec>(gAttach.Key, gAttach.Key, Algorithm);
      gAttach.KeyPending = false;
    }
    if (Name) {
      const TUriKeyKind K =
          UriKey([&](const char* P) { return sqlite3_uri_parameter(Name, P); }, F->UriKey);
      if (K == kuInvalid) {
        // Opened without it, the file would be read, or made, in plain text.
        CloseReal(F);
        F->~TCodecFile();
        return SQLITE_CANTOPEN;
      }
      F->HasUriKey = K == kuKey;
    }
  } else if (Flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) {
    F->Kind = Flags & SQLITE_OPEN_WAL ? fkWal : fkJournal;
    if (F->Kind == fkJournal && IsForeignJournal(F->Real)) {
      // Never played back, written over, truncated or deleted.
      if (gAttach.Refusal.empty()) gAttach.Refusal = SForeignJournal;
      CloseReal(F);
      F->~TCodecFile();
      return SQLITE_CANTOPEN;
    }
    if (Name) F->Db = CodecFileOf(sqlite3_database_file_object(Name));
    // The journal or log of a database file opened in another process is
    // that process's.
    if (F->Db) F->OpenedIn = F->Db->OpenedIn;
  } else if (Flags & SQLITE_OPEN_SUBJOURNAL) {
    F->Kind = fkStatementJournal;
    const bool Keyed = CatchAll([&] {
      TBytes Key(32);
      CipherRandomBytes(Key.data(), Key.size());
      F->Masker = MakeRef<TCipher_Rijndael>();
      F->Masker->SetMode(cmECB);
      F->Masker->SetKey(Key);
      std::fill(Key.begin(), Key.end(), 0);
    });
    if (!Keyed) {
      CloseReal(F);
      F->~TCodecFile();
      return SQLITE_CANTOPEN;
    }
  }
  if (F->Kind == fkMainDb && !NoteDatabaseOpen(F, true)) {
    CloseReal(F);
    F->~TCodecFile();
    return SQLITE_NOMEM;
  }
  F->Base.pMethods = &kCodecMethods;
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs*, const char* Name, int SyncDir) {
  // The engine deletes a journal it found empty beside an empty database
  // file without opening it: another program's file there stays.
  if (IsJournalName(Name) && IsForeignJournalAt(Name)) return SQLITE_IOERR_DELETE;
  if (IsInheritedCompanion(Name)) return SQLITE_IOERR_DELETE;
  return RealVfs()->xDelete(RealVfs(), Name, SyncDir);
}
int xAccess(sqlite3_vfs*, const char* Name, int Flags, int* Out) {
  return RealVfs()->xAccess(RealVfs(), Name, Flags, Out);
}
int xFullPathname(sqlite3_vfs*, const char* Name, int N, char* Out) {
  return RealVfs()->xFullPathname(RealVfs(), Name, N, Out);
}
void* xDlOpen(sqlite3_vfs*, const char* Name) { return RealVfs()->xDlOpen(RealVfs(), Name); }
void xDlError(sqlite3_vfs*, int N, char* Msg) { RealVfs()->xDlError(RealVfs(), N, Msg); }
void (*xDlSym(sqlite3_vfs*, void* H, const char* Sym))(void) {
  return RealVfs()->xDlSym(RealVfs(), H, Sym);
}
void xDlClose(sqlite3_vfs*, void* H) { RealVfs()->xDlClose(RealVfs(), H); }
int xRandomness(sqlite3_vfs*, int N, char* Out) { return RealVfs()->xRandomness(RealVfs(), N, Out); }
int xSleep(sqlite3_vfs*, int Us) { return RealVfs()->xSleep(RealVfs(), Us); }
int xCurrentTime(sqlite3_vfs*, double* Out) { return RealVfs()->xCurrentTime(RealVfs(), Out); }
int xGetLastError(sqlite3_vfs*, int N, char* Out) {
  return RealVfs()->xGetLastError ? RealVfs()->xGetLastError(RealVfs(), N, Out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* Out) {
  return RealVfs()->xCurrentTimeInt64(RealVfs(), Out);
}

// --- across fork

// Whether the engine is initialised, so that its mutexes can be taken.
std::atomic<bool> gEngineReady{false};

// The engine's process-wide mutexes that a child needs for its first calls,
// with the module's own locks that nest with them, in the one order in which
// every path takes them: the shared-cache open (held while a file opens),
// the codec lock (held while a re-key runs the engine), the calls into the
// wrapped VFS (which take its per-file mutexes), the file-system layer's own
// (also that of the temporary folder, held while a temporary file is
// named), the random-number generator's (held while that name is drawn, and
// while the generator seeds itself, after a process's first open of a file),
// the engine's main one (taken by that seeding to find the file system), the
// page-buffer heap's and the general heap's, and the list of open database
// files. A lock that another thread held at fork would stay held in the
// child for ever, since that thread does not exist there: the forking thread
// takes each before fork, in this order (so that it cannot wait for a thread
// that waits for it), and releases them in both processes after it.
constexpr int kEngineLocksBeforeCodec[] = {SQLITE_MUTEX_STATIC_OPEN};
constexpr int kEngineLocksInFiles[] = {SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_PRNG,
                                       SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_PMEM,
                                       SQLITE_MUTEX_STATIC_MEM};

// What the forking thread took, for the handlers after fork.
bool gEngineLocksTaken = false;
TCriticalSection* gCodecLockTaken = nullptr;

template <size_t N>
void EnterEngineLocks(const int (&Ids)[N]) {
  for (int Id : Ids) ::sqlite3_mutex_enter(::sqlite3_mutex_alloc(Id));
}
template <size_t N>
void LeaveEngineLocks(const int (&Ids)[N]) {
  for (size_t I = N; I-- > 0;) ::sqlite3_mutex_leave(::sqlite3_mutex_alloc(Ids[I]));
}

void TakeLocksBeforeFork() {
  gEngineLocksTaken = gEngineReady.load();
  if (gEngineLocksTaken) EnterEngineLocks(kEngineLocksBeforeCodec);
  gCodecLockTaken = gCodecLock.get();
  if (gCodecLockTaken) gCodecLockTaken->Enter();
  gForkPending.store(1);
  for (int N; (N = gInsideRealCalls.load()) != 0;) gInsideRealCalls.wait(N);
  if (gEngineLocksTaken) EnterEngineLocks(kEngineLocksInFiles);
  gOpenDatabasesLock.lock();
}

void LeaveLocksAfterFork(bool InChild) {
  gOpenDatabasesLock.unlock();
  if (gEngineLocksTaken) LeaveEngineLocks(kEngineLocksInFiles);
  gForkPending.store(0);
  if (!InChild) gForkPending.notify_all();
  if (gCodecLockTaken) {
    // A recursive lock names its holder by the thread's system id, which is
    // another in the child: there it cannot be left, only made anew (the
    // held one is not destroyed).
    if (InChild) new (gCodecLockTaken) TCriticalSection();
    else gCodecLockTaken->Leave();
  }
  if (gEngineLocksTaken) LeaveEngineLocks(kEngineLocksBeforeCodec);
}

// In a child made by fork: the record locks of the database files, and of
// their shared indexes, are the parent's; the child holds none of them. The
// wrapped VFS counts the locks of each file per process, for all its opens
// together, and takes a lock the count says is held already without asking
// the system: left counted, the locks of the inherited opens would make the
// child's own connections to those files believe they hold locks they do
// not (their reads could then see a commit half written), and find the file
// locked where nobody holds it. They are released from the count here,
// before anything else runs in the child (the system sees no lock to
// release); the opens stay as they are, and hold no lock in this process
// but the ones they take here.
void DropInheritedLocks() {
  std::lock_guard<std::mutex> L(gOpenDatabasesLock);
  // The parent's holds hold nothing here.
  for (int Fd : gIndexHolds) ::close(Fd);
  gIndexHolds.clear();
  std::vector<std::string> Held;
  for (const TCodecFile* Open : gOpenDatabases) {
    if (!Open->IndexMapped || !Open->Name ||
        std::find(Held.begin(), Held.end(), Open->Name) != Held.end())
      continue;
    Held.emplace_back(Open->Name);
    const int Fd = ::open((std::string(Open->Name) + "-shm").c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Fd < 0) continue;
    struct stat St {};
    struct flock Lock {};
    Lock.l_type = F_RDLCK;
    Lock.l_whence = SEEK_SET;
    Lock.l_start = off_t(kIndexInUseByte);
    Lock.l_len = 1;
    // An index file made anew since the open mapped its own is not the one
    // this process uses: its lock would only keep another process from
    // setting that one up.
    const auto Mapped = [&] {
      return !Open->IndexFile.Known ||
             (Open->IndexFile.Device == St.st_dev && Open->IndexFile.Inode == St.st_ino);
    };
    if (::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && Mapped() &&
        ::fcntl(Fd, F_SETLK, &Lock) == 0)
      gIndexHolds.push_back(Fd);
    else
      ::close(Fd);
  }
  for (const TCodecFile* Open : gOpenDatabases) {
    auto* F = const_cast<TCodecFile*>(Open);
    if (!F->Real->pMethods) continue;
    if (F->LockLevel > SQLITE_LOCK_NONE &&
        F->Real->pMethods->xUnlock(F->Real, SQLITE_LOCK_NONE) == SQLITE_OK)
      F->LockLevel = SQLITE_LOCK_NONE;
    if (!F->IndexMapped) continue;
    for (int I = 0; I < SQLITE_SHM_NLOCK; ++I) {
      const uint8_t Slot = uint8_t(1u << I);
      if ((F->IndexExclusive & Slot) &&
          F->Real->pMethods->xShmLock(F->Real, I, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE) ==
              SQLITE_OK)
        F->IndexExclusive = uint8_t(F->IndexExclusive & ~Slot);
      if ((F->IndexShared & Slot) &&
          F->Real->pMethods->xShmLock(F->Real, I, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED) ==
              SQLITE_OK)
        F->IndexShared = uint8_t(F->IndexShared & ~Slot);
    }
  }
}

void ResumeInChild() {
  gThisProcess.store(int(::getpid()), std::memory_order_relaxed);
  gMadeByFork.store(true);
  // No other thread is left, nor inside a call.
  gInsideRealCalls.store(0);
  LeaveLocksAfterFork(true);
  // The engine's random-number generator would give the child the numbers
  // the parent draws next (the same "random" keys, names and journal
  // nonces): it seeds itself anew on its next use.
  if (gEngineLocksTaken) ::sqlite3_randomness(0, nullptr);
  DropInheritedLocks();
}

const bool gForkWatched = [] {
  gThisProcess.store(int(::getpid()), std::memory_order_relaxed);
  ::pthread_atfork(&TakeLocksBeforeFork, [] { LeaveLocksAfterFork(false); }, &ResumeInChild);
  return true;
}();

// The engine holds its random-number lock for the whole of a draw, and a
// fork takes that lock first (TakeLocksBeforeFork): with randomblob() of up
// to a gigabyte, a fork on another thread would wait seconds, holding the
// interpreter's lock, for a single value. randomblob() therefore fills its
// value in parts, each drawn under the lock on its own, so that a fork waits
// for one part at most; before each part the drawing thread lets a pending
// fork go first (it would otherwise take the lock back at once, and could do
// so again and again). The parts come from the one generator in turn, so a
// value never repeats bytes another draw got; a fork between two parts
// gives the child a generator seeded anew, and the parent's next part comes
// from where its own generator stood.
constexpr sqlite3_int64 kRandomDrawPart = 64 * 1024;

void RandomBlob(sqlite3_context* Ctx, int Argc, sqlite3_value** Args) {
  // Made for any number of arguments (see UseRandomBlobInParts), it takes
  // one, as the engine's own does, and says so in the engine's words.
  if (Argc != 1) {
    sqlite3_result_error(Ctx, "wrong number of arguments to function randomblob()", -1);
    return;
  }
  sqlite3_int64 Size = sqlite3_value_int64(Args[0]);
  if (Size < 1) Size = 1;
  if (Size > sqlite3_limit(sqlite3_context_db_handle(Ctx), SQLITE_LIMIT_LENGTH, -1)) {
    sqlite3_result_error_toobig(Ctx);
    return;
  }
  auto* Value = static_cast<unsigned char*>(sqlite3_malloc64(sqlite3_uint64(Size)));
  if (!Value) {
    sqlite3_result_error_nomem(Ctx);
    return;
  }
  for (sqlite3_int64 Done = 0; Done < Size;) {
    while (gForkPending.load() != 0) gForkPending.wait(1);
    const sqlite3_int64 Part = std::min(Size - Done, kRandomDrawPart);
    sqlite3_randomness(int(Part), Value + Done);
    Done += Part;
  }
  sqlite3_result_blob64(Ctx, Value, sqlite3_uint64(Size), sqlite3_free);
}

// Runs at every open of an engine connection in the process, also of those
// that other modules (Python's sqlite3) open through the same engine: their
// draws hold the same lock. A connection where the function cannot be made
// keeps the engine's own. It is made for any number of arguments: the
// engine prefers a connection's function made for exactly the number given
// to one made for any number, so a program's own randomblob(), of whatever
// number of arguments, answers before this one as it does before the
// engine's own.
int UseRandomBlobInParts(sqlite3* DB, const char**, const sqlite3_api_routines*) {
  // INNOCUOUS: as the engine's own, usable in a schema (a column's default).
  sqlite3_create_function(DB, "randomblob", -1, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                          &RandomBlob, nullptr, nullptr);
  return SQLITE_OK;
}
using TAutoExtension = void (*)();
const TAutoExtension kRandomBlobInParts = reinterpret_cast<TAutoExtension>(&UseRandomBlobInParts);

// --- the routines

// The database file of a connection's database by name (nil, "" and "main"
// are the main database); null when there is none or it is not ours.
TCodecFile* DatabaseFile(sqlite3* DB, const char* DbName) {
  if (!DB) return nullptr;
  const char* Name = (!DbName || !*DbName) ? "main" : DbName;
  sqlite3_file* F = nullptr;
  if (sqlite3_file_control(DB, Name, SQLITE_FCNTL_FILE_POINTER, &F) != SQLITE_OK) return nullptr;
  return CodecFileOf(F);
}

// Whether F is the file of the connection's schema N, told by the name the
// file was opened under. Nothing of the engine is entered: the engine asks
// for a pragma with the schema's b-tree entered, and while one connection
// has a b-tree shared through the cache entered, another connection that
// enters it waits for ever.
bool IsFileOfSchema(sqlite3* DB, const char* N, const TCodecFile* F) {
  return F->Name && sqlite3_db_filename(DB, N) == F->Name;
}

// The name of the connection's database that F is the file of.
const char* SchemaOfFile(sqlite3* DB, TCodecFile* F) {
  for (int I = 0;; ++I) {
    const char* N = sqlite3_db_name(DB, I);
    if (!N) return nullptr;
    if (I != 1 && IsFileOfSchema(DB, N, F)) return N;
  }
}

bool IsDatabaseName(sqlite3* DB, const char* DbName) {
  if (!DbName || !*DbName || std::strcmp(DbName, "main") == 0) return true;
  for (int I = 0;; ++I) {
    const char* N = sqlite3_db_name(DB, I);
    if (!N) return false;
    if (sqlite3_stricmp(N, DbName) == 0) return true;
  }
}

// Whether Page (Size bytes, plain) is the first page of a database: the
// fixed fields of the file header, and a table b-tree page header whose
// cell count, offsets and cell pointers fit the page. Bytes decrypted with
// a key that is not the file's pass these checks far less than once in a
// billion.
// Page 1: bytes 0-15 "SQLite format 3" and a zero; 16-17 the page size (1
// for 65536); 20 the bytes reserved at the end of each page; 21-23 the
// payload fractions 64, 32, 32. The b-tree page header at 100: kind (5
// interior table, 13 leaf table), first free block (2), cell count (2),
// start of the cell content (2; 0 for 65536), fragmented bytes (1), and on
// an interior page its right child (4); then a 2-byte offset per cell.
bool IsFirstPage(const uint8_t* Page, int32_t Size) {
  static const char kMagic[16] = "SQLite format 3";
  if (std::memcmp(Page, kMagic, sizeof kMagic) != 0) return false;
  int32_t Declared = (int32_t(Page[16]) << 8) | Page[17];
  if (Declared == 1) Declared = 65536;
  if (Declared != Size || Page[21] != 64 || Page[22] != 32 || Page[23] != 32) return false;
  const int32_t Usable = Size - Page[20];
  const uint8_t Kind = Page[kHeaderSize];
  if (Usable < 480 || (Kind != 5 && Kind != 13)) return false;  // interior or leaf table page
  auto Word = [&](int32_t At) { return (int32_t(Page[At]) << 8) | Page[At + 1]; };
  const int32_t Pointers = kHeaderSize + (Kind == 5 ? 12 : 8);
  const int32_t Cells = Word(kHeaderSize + 3);
  const int32_t Content = Word(kHeaderSize + 5) == 0 ? 65536 : Word(kHeaderSize + 5);
  const int32_t FirstFree = Word(kHeaderSize + 1);
  if (Pointers + 2 * Cells > Content || Content > Usable || Page[kHeaderSize + 7] > 60)
    return false;
  if (FirstFree != 0 && (FirstFree < Content || FirstFree + 4 > Usable)) return false;
  for (int32_t I = 0; I < Cells; ++I) {
    const int32_t Cell = Word(Pointers + 2 * I);
    if (Cell < Content || Cell + 4 > Usable) return false;
  }
  return Kind == 13 || ReadUInt32BE(Page, kHeaderSize + 8) >= 2;
}

// Whether the file's first page, decrypted with Key under Algorithm (an
// empty key reads it plain), is the first page of a database. A file
// without a byte yet opens with every key: the first write makes it. The
// page size of a page 1 kept plain only up to byte 16 is not readable
// before the decryption, so every size is tried for it.
bool KeyOpensFile(TCodecFile* F, TLiteEncryptionAlgorithm Algorithm, const std::string& Key) {
  sqlite3_int64 FileSize = 0;
  if (F->Real->pMethods->xFileSize(F->Real, &FileSize) != SQLITE_OK) return false;
  if (FileSize == 0) return true;
  uint8_t Head[18];
  if (FileSize < int64_t(sizeof Head) || !ReadReal(F, Head, int(sizeof Head), 0)) return false;
  int32_t Declared = (int32_t(Head[16]) << 8) | Head[17];
  if (Declared == 1) Declared = 65536;
  TBytes Page;
  for (int32_t Size = 512; Size <= 65536; Size *= 2) {
    if ((IsPageSize(Declared) && Size != Declared) || Size > FileSize) continue;
    Page.resize(size_t(Size));
    if (!ReadReal(F, Page.data(), Size, 0)) return false;
    if (!Key.empty()) {
      TSQLiteCodec Probe(Key, Key, Algorithm);
      Probe.SetPageSize(Size);
      if (!Probe.Page(Page.data(), 1, kCodecPageRead)) continue;
    }
    if (IsFirstPage(Page.data(), Size)) return true;
  }
  return false;
}

// Whether Key opens F under A or, failing that, under any other algorithm,
// which then becomes A: a file made with any algorithm opens with its key
// alone. An empty key reads the file plain.
bool KeyOpensFileUnderAny(TCodecFile* F, const std::string& Key, TLiteEncryptionAlgorithm& A) {
  if (Key.empty()) return KeyOpensFile(F, leDefault, Key);
  if (A != leDefault && KeyOpensFile(F, A, Key)) return true;
  for (int I = 0; I < int(leDefault); ++I) {
    const auto Other = TLiteEncryptionAlgorithm(I);
    if (Other != A && KeyOpensFile(F, Other, Key)) {
      A = Other;
      return true;
    }
  }
  return false;
}

// Whether a transaction of the connection holds pages of F, read or written
// under the keys it has now.
bool InTransaction(TCodecFile* F) {
  sqlite3* DB = ConnectionOf(F);
  const char* Schema = DB ? SchemaOfFile(DB, F) : nullptr;
  return Schema && sqlite3_txn_state(DB, Schema) != SQLITE_TXN_NONE;
}

// "PRAGMA <schema>.Name" with the schema name quoted.
std::string SchemaPragma(const std::string& Schema, const char* Name) {
  std::string R = "PRAGMA \"";
  for (char C : Schema) R += C == '"' ? std::string("\"\"") : std::string(1, C);
  return R + "\"." + Name;
}

// The text the schema's pragma Name answers on the connection, in lower
// case (empty when it answers none).
std::string PragmaAnswer(sqlite3* DB, const std::string& Schema, const char* Name) {
  sqlite3_stmt* S = nullptr;
  std::string R;
  if (sqlite3_prepare_v2(DB, SchemaPragma(Schema, Name).c_str(), -1, &S, nullptr) == SQLITE_OK &&
      sqlite3_step(S) == SQLITE_ROW) {
    const auto* M = sqlite3_column_text(S, 0);
    if (M) R = LowerCase(reinterpret_cast<const char*>(M));
  }
  sqlite3_finalize(S);
  return R;
}

// Whether the connection keeps the schema's file in WAL mode.
bool InWalMode(sqlite3* DB, const std::string& Schema) {
  return PragmaAnswer(DB, Schema, "journal_mode") == "wal";
}

// Copies the log of the schema's file into the file on the connection;
// null when every frame is in the file, else why no key can change now.
const char* CopyLog(sqlite3* DB, const std::string& Schema) {
  int Log = -1, Done = -1;
  const int Rc = sqlite3_wal_checkpoint_v2(DB, Schema.c_str(), SQLITE_CHECKPOINT_TRUNCATE, &Log, &Done);
  // Busy: readers keep the log, yet every frame may be in the file.
  const bool Copied = (Rc == SQLITE_OK || (Rc & 0xFF) == SQLITE_BUSY) && Log >= 0 && Done >= Log;
  return Copied ? nullptr : SKeyChangeLogNotCopied;
}

// Brings the file of F to what every connection reads, before a key is
// proved on its first page or a re-key reads its pages: a crash record
// (hot journal) another process left is played back, and in WAL mode the
// log, where page 1 and any other page may be newer than in the file, is
// copied into the file. A private connection without a key does it: the
// records and frames are copied byte for byte, as stored, and the
// connection's own transaction (one open with autocommit off) stays as it
// was. Null when done, else why no key can change now.
// The same for the file F at Path, through a private connection without a
// key. Settled tells whether it is done: it is not when the file cannot be
// opened or read so (no reason given: a proof then reads the file as it
// is), or when another connection is in the way (the reason).
const char* SettlePath(TCodecFile* F, const char* Path, bool& Settled) {
  Settled = false;
  // The private connection's file layer would delete another program's
  // file at the journal's name: the engine's connection, whose file layer
  // leaves it alone, is left to refuse the file.
  if (IsForeignJournalAt((std::string(Path) + "-journal").c_str())) return nullptr;
  sqlite3* P = nullptr;
  if (sqlite3_open_v2(Path, &P, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, RealVfs()->zName) !=
      SQLITE_OK) {
    sqlite3_close(P);
    return nullptr;
  }
  sqlite3_busy_timeout(P, 2000);
  // A statement that reads the file opens a read transaction, which plays
  // a crash record back and opens the log first; that the connection then
  // cannot read the encrypted schema does not matter.
  const int Rc = sqlite3_exec(P, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  const int Primary = Rc & 0xFF;
  const char* Why = Primary == SQLITE_BUSY || Primary == SQLITE_LOCKED ? SKeyChangeBusy : nullptr;
  // The plain header's read and write versions are 2 in WAL mode.
  uint8_t Versions[2] = {0, 0};
  if (!Why && ReadReal(F, Versions, 2, 18) && Versions[0] == 2 && Versions[1] == 2)
    Why = CopyLog(P, "main");
  sqlite3_close(P);
  Settled = !Why && Rc == SQLITE_OK;
  return Why;
}

const char* SettleFile(TCodecFile* F) {
  sqlite3* DB = ConnectionOf(F);
  const char* Schema = DB ? SchemaOfFile(DB, F) : nullptr;
  const char* Path = Schema ? sqlite3_db_filename(DB, Schema) : nullptr;
  if (!Path || !*Path) return nullptr;
  // A file the connection keeps locked has no crash record of another
  // process, and its log only this connection can copy.
  if (PragmaAnswer(DB, Schema, "locking_mode") == "exclusive")
    return InWalMode(DB, Schema) ? CopyLog(DB, Schema) : nullptr;
  bool Settled = false;
  return SettlePath(F, Path, Settled);
}

// Why Key cannot become the key of F (null when it can): it does not open
// the file, or a transaction holds pages under the old key. The key finds
// the file's algorithm as an ATTACH with it does (A: F's algorithm, tried
// first, leDefault without one; it becomes the one that opens the file):
// another connection may have encrypted a plain file, or changed only the
// algorithm. A plain file that no algorithm opens with the key is refused
// as an ATTACH with that key is: every algorithm has been tried, so naming
// one first would not help.
const char* KeyChangeRefusal(TCodecFile* F, const std::string& Key, TLiteEncryptionAlgorithm& A) {
  if (InTransaction(F)) return SKeyChangeInTransaction;
  if (const char* Why = SettleFile(F)) return Why;
  if (KeyOpensFileUnderAny(F, Key, A)) return nullptr;
  return F->Codec || !KeyOpensFile(F, leDefault, std::string()) ? SKeyDoesNotOpenDatabase
                                                                : SKeyOpensUnderNoAlgorithm;
}

// Key (proved to open F under A) becomes both keys of F; a codec of
// another algorithm gives way to one of A. The pages cached under the old
// key are dropped, so that every page is read again with the new one.
void TakeKey(TCodecFile* F, const std::string& Key, TLiteEncryptionAlgorithm A) {
  if (!F->Codec || (!Key.empty() && F->Codec->Algorithm() != A))
    F->Codec = std::make_unique<TSQLiteCodec>(Key, Key, A);
  F->Codec->SetReadKey(Key);
  F->Codec->SetWriteKey(Key);
  F->KeyLost = false;
  if (sqlite3* DB = ConnectionOf(F)) sqlite3_db_release_memory(DB);
}

// Whether two paths name one file: the same path, or another name of it (a
// hard link, which no comparison of paths sees).
bool SameFile(const char* A, const struct stat& OfA, bool KnownA, const char* B) {
  if (std::strcmp(A, B) == 0) return true;
  struct stat OfB;
  return KnownA && ::stat(B, &OfB) == 0 && OfA.st_dev == OfB.st_dev && OfA.st_ino == OfB.st_ino;
}

// Whether another schema of F's connection has F's file attached too, under
// the same path or another name of the file: a re-key would leave that schema
// reading the rewritten pages with the old key.
bool AttachedTwice(TCodecFile* F) {
  sqlite3* DB = ConnectionOf(F);
  const char* Own = DB ? SchemaOfFile(DB, F) : nullptr;
  const char* Path = Own ? sqlite3_db_filename(DB, Own) : nullptr;
  if (!Path || !*Path) return false;
  struct stat OfPath;
  const bool Known = ::stat(Path, &OfPath) == 0;
  for (int I = 0;; ++I) {
    const char* N = sqlite3_db_name(DB, I);
    if (!N) return false;
    if (I == 1 || IsFileOfSchema(DB, N, F)) continue;
    const char* Other = sqlite3_db_filename(DB, N);
    if (Other && *Other && SameFile(Path, OfPath, Known, Other)) return true;
  }
}

// Why F cannot be re-keyed to NewKey (null when it can): a re-key reads
// every page with the key F has, which must open it, and writes them all,
// outside any transaction of the connection. A new key needs an algorithm.
// Whether the rollback journal of F's database is kept in memory: a
// failure or a crash half-way through a re-key, which rewrites every page,
// would then leave pages under both keys and nothing to roll back from.
bool JournalInMemory(TCodecFile* F) {
  sqlite3* DB = ConnectionOf(F);
  const char* Schema = DB ? SchemaOfFile(DB, F) : nullptr;
  return Schema && PragmaAnswer(DB, Schema, "journal_mode") == "memory";
}

const char* RekeyRefusal(TCodecFile* F, const std::string& NewKey, sqlite3* Acting) {
  if (InTransaction(F)) return SKeyChangeInTransaction;
  // Another connection that shares the file through the cache attached it
  // plain and keeps its temporary data where it chose: once encrypted, its
  // sorts and temporary tables would write the file's rows there in plain
  // text. A file already keyed is shared only with connections that named
  // its key, and they keep that data in memory.
  const bool Plain = !F->Codec || F->Codec->ReadKey().empty();
  if (Plain && !NewKey.empty() && SharedWithAnother(F, Acting)) return SEncryptSharedFile;
  if (JournalInMemory(F)) return SKeyChangeInMemoryJournal;
  if (AttachedTwice(F)) return SRekeyFileAttachedTwice;
  if (const char* Why = SettleFile(F)) return Why;
  const TLiteEncryptionAlgorithm A = F->Codec ? F->Codec->Algorithm() : leDefault;
  if (!KeyOpensFile(F, A, F->Codec ? F->Codec->ReadKey() : std::string()))
    return SRekeyKeyDoesNotOpen;
  if (!F->Codec && !NewKey.empty()) return SKeyWithoutAlgorithm;
  return nullptr;
}

int AttachFile(TCodecFile* F, const std::string& Key, TLiteEncryptionAlgorithm Algorithm) {
  if (Algorithm == leDefault) return SQLITE_OK;
  TCodecGuard G;
  if (!F || F->Codec) return 1;
  F->Codec = std::make_unique<TSQLiteCodec>(Key, Key, Algorithm);
  return SQLITE_OK;
}

// With KeepTemp, a key is set only once the connection keeps its temporary
// data in memory.
int KeyByName(sqlite3* DB, const char* DbName, const void* Key, int Size, bool KeepTemp) {
  if (!IsDatabaseName(DB, DbName)) return 1;
  TCodecFile* F = DatabaseFile(DB, DbName);
  if (!F) return SQLITE_OK;
  const std::string K = KeyText(Key, Size);
  {
    TCodecGuard G;
    if (!F->Codec) return SQLITE_OK;
    if (IsNoKeyForNewFile(F, K)) return SQLITE_ERROR;
  }
  if (KeepTemp && !K.empty()) {
    bool Kept = false;
    CatchAll([&] { Kept = KeepTemporaryDataInMemory(DB).empty(); });
    if (!Kept) return SQLITE_ERROR;
  }
  TCodecGuard G;
  if (F->Codec) {
    F->Codec->SetReadKey(K);
    F->Codec->SetWriteKey(K);
  }
  return SQLITE_OK;
}

// Rewrites every page of the database under the new write key: the pages
// are copied into a private in-memory database and copied back through the
// engine's pager, which journals each original page (under the read key)
// before overwriting it. The lock-byte page is never copied.
int RewriteAllPages(sqlite3* DB, const char* Schema, TCodecFile* F, const std::string& NewKey) {
  sqlite3* Mem = nullptr;
  int Rc = sqlite3_open_v2(":memory:", &Mem, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (Rc == SQLITE_OK) {
    sqlite3_backup* B = sqlite3_backup_init(Mem, "main", DB, Schema);
    if (!B) Rc = sqlite3_errcode(Mem);
    else {
      Rc = sqlite3_backup_step(B, -1);
      const int Fin = sqlite3_backup_finish(B);
      Rc = Rc == SQLITE_DONE ? Fin : Rc;
    }
  }
  if (Rc == SQLITE_OK) {
    // The new key writes only once every page is read: a crash record
    // played back while they are read goes back under the old key.
    {
      TCodecGuard G;
      F->Codec->SetWriteKey(NewKey);
      F->Rewritten.clear();
    }
    sqlite3_backup* B = sqlite3_backup_init(DB, Schema, Mem, "main");
    if (!B) Rc = sqlite3_errcode(DB);
    else {
      F->Rekeying = true;
      Rc = sqlite3_backup_step(B, -1);
      if (Rc != SQLITE_DONE) {
        // The rollback writes the journal's pages back under the old key.
        TCodecGuard G;
        F->Codec->SetWriteKey(F->Codec->ReadKey());
      }
      const int Fin = sqlite3_backup_finish(B);
      Rc = Rc == SQLITE_DONE ? Fin : Rc;
    }
  }
  sqlite3_close(Mem);
  return Rc;
}

int RekeyFile(sqlite3* DB, const char* DbName, TCodecFile* F, const std::string& NewKey) {
  if (!F || !TCREncryptor::PasswordKeepsItsBytes(NewKey)) return 1;
  TCodecGuard G;
  if (!F->Codec) AttachFile(F, std::string(), leDefault);
  if (!F->Codec) return 1;
  const std::string Schema = (!DbName || !*DbName) ? "main" : DbName;
  // In WAL mode the log is emptied first, so that every frame written from
  // here on is under the new key.
  const bool Wal = InWalMode(DB, Schema);
  if (Wal) {
    int Log = 0, Done = 0;
    int Rc = sqlite3_wal_checkpoint_v2(DB, Schema.c_str(), SQLITE_CHECKPOINT_TRUNCATE, &Log, &Done);
    if (Rc != SQLITE_OK) return Rc;
  }
  int Rc = RewriteAllPages(DB, Schema.c_str(), F, NewKey);
  F->Rekeying = false;
  F->Rewritten.clear();
  if (Rc != SQLITE_OK) {
    F->Codec->SetWriteKey(F->Codec->ReadKey());
    return Rc;
  }
  F->Codec->SetReadKey(NewKey);
  if (NewKey.empty()) F->Codec.reset();  // the file is plain now
  if (Wal) {
    // Every page is in the log under the new key; the checkpoint brings the
    // database file to it. Readers of older pages can keep it from doing
    // so: the next key change copies the log first.
    int Log = 0, Done = 0;
    sqlite3_wal_checkpoint_v2(DB, Schema.c_str(), SQLITE_CHECKPOINT_TRUNCATE, &Log, &Done);
  }
  return SQLITE_OK;
}

// With KeepTemp, a new key is written only once the connection keeps its
// temporary data in memory.
int RekeyByName(sqlite3* DB, const char* DbName, const void* NewKey, int Size, bool KeepTemp) {
  if (!IsDatabaseName(DB, DbName)) return 1;
  TCodecFile* F = DatabaseFile(DB, DbName);
  const std::string Key = KeyText(NewKey, Size);
  if (F && RekeyRefusal(F, Key, DB)) return 1;
  int Was = 2;
  if (F && KeepTemp && !Key.empty()) {
    bool Kept = false;
    CatchAll([&] { Kept = KeepTemporaryDataInMemory(DB, &Was).empty(); });
    if (!Kept) return SQLITE_ERROR;
  }
  const int Rc = RekeyFile(DB, DbName, F, Key);
  if (Rc != SQLITE_OK && KeepTemp) CatchAll([&] { RestoreTempStore(DB, Was); });
  return Rc;
}

// --- the callback record

int CbKey(sqlite3* DB, const char* DbName, const void* Key, int Size) {
  return KeyByName(DB, DbName, Key, Size, false);
}
int CbRekey(sqlite3* DB, const char* DbName, const void* NewKey, int Size) {
  return RekeyByName(DB, DbName, NewKey, Size, false);
}
void CbActivate(const char*) {}
int CbAttach(sqlite3* DB, int Db, const void* Key, int Size, int Algorithm) {
  auto A = TLiteEncryptionAlgorithm(Algorithm);
  if (Db > 1) {
    // An attached database takes the main database's algorithm; without a
    // codec there the database gets none.
    TCodecFile* Main = DatabaseFile(DB, "main");
    A = Main && Main->Codec ? Main->Codec->Algorithm() : leDefault;
  }
  if (A > leDefault) A = leDefault;
  const char* Name = sqlite3_db_name(DB, Db);
  if (!Name) return 1;
  return AttachFile(DatabaseFile(DB, Name), KeyText(Key, Size), A);
}
void CbGetKey(sqlite3* DB, int Db, const void** Key, int* Size) {
  const char* Name = sqlite3_db_name(DB, Db);
  TCodecFile* F = Name ? DatabaseFile(DB, Name) : nullptr;
  *Key = F && F->Codec ? F->Codec->ReadKey().c_str() : nullptr;
  *Size = 0;
}
int CbPragmaHook(sqlite3* DB, int Db, const char* Left, const char* Right) {
  const char* Name = sqlite3_db_name(DB, Db);
  TCodecFile* F = Name ? DatabaseFile(DB, Name) : nullptr;
  if (!F) return SQLITE_OK;
  const std::string L = Upper(Left);
  if (L == "REKEY") RekeyByName(DB, "main", Right, -1, false);
  else if (L == "ENCRYPTION") {
    char* Args[4] = {nullptr, const_cast<char*>("encryption"), const_cast<char*>(Right), nullptr};
    HandlePragma(F, Args);
    sqlite3_free(Args[0]);
  }
  return SQLITE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------

TLiteEncryptionAlgorithm EncryptionAlgorithmFromName(const std::string& Name) {
  static const char* const kNames[] = {"TRIPLEDES", "BLOWFISH", "AES128", "AES192",
                                       "AES256",    "CAST128",  "RC4"};
  const std::string U = Upper(Name.c_str());
  for (int I = 0; I < 7; ++I)
    if (U == kNames[I]) return TLiteEncryptionAlgorithm(I);
  return leDefault;
}

TSQLiteCodec::TSQLiteCodec(const std::string& ReadKey, const std::string& WriteKey,
                           TLiteEncryptionAlgorithm Algorithm)
    : FAlgorithm(Algorithm) {
  SetReadKey(ReadKey);
  SetWriteKey(WriteKey);
}

TSQLiteCodec::~TSQLiteCodec() = default;

std::unique_ptr<TCREncryptor> TSQLiteCodec::MakeEncryptor(TLiteEncryptionAlgorithm Algorithm) {
  auto E = std::make_unique<TCREncryptor>();
  E->DataHeader = ehNone;
  E->SetEncryptionAlgorithm(TCREncryptionAlgorithm(Algorithm < leDefault ? Algorithm : leAES256));
  return E;
}

void TSQLiteCodec::SetReadKey(const std::string& Key) {
  if (!FReadEncryptor) FReadEncryptor = MakeEncryptor(FAlgorithm);
  FReadKey = Key;
}

void TSQLiteCodec::SetWriteKey(const std::string& Key) {
  if (!FWriteEncryptor) FWriteEncryptor = MakeEncryptor(FAlgorithm);
  FWriteKey = Key;
}

void TSQLiteCodec::SetPageSize(int32_t Size) {
  if (Size == FPageSize || Size <= 0) return;
  FPageSize = Size;
  FReadBuffer.resize(size_t(Size));
  FWriteBuffer.resize(size_t(Size));
}

uint8_t* TSQLiteCodec::Decrypt(uint8_t* Data, uint32_t PageNo, TCREncryptor* Encryptor,
                               const std::string& Key) {
  if (!Encryptor || Key.empty() || FPageSize <= 0) return Data;
  const int32_t Offset = PageNo == 1 ? kHeaderSize : 0;
  if (Encryptor->GetPassword() != Key) Encryptor->SetPassword(Key);
  auto Run = [&](int32_t From) {
    std::memcpy(FReadBuffer.data(), Data, size_t(FPageSize));
    uint32_t Length = uint32_t(FPageSize - From);
    TCRDecryptedDataType Kind = ddtDecrypted;
    TCREncryptorUtils::GetDecryptValueMethod(Encryptor)(FReadBuffer.data() + From, tcBinFixed,
                                                        Length, Kind);
    return Kind != ddtError;
  };
  if (!Run(Offset)) return nullptr;
  if (PageNo == 1 && (FReadBuffer[21] != 64 || FReadBuffer[22] != 32 || FReadBuffer[23] != 32)) {
    // A page 1 stored with only its first 16 bytes plain.
    if (!Run(kShortHeaderSize)) return nullptr;
  }
  std::memcpy(Data, FReadBuffer.data(), size_t(FPageSize));
  return Data;
}

uint8_t* TSQLiteCodec::Encrypt(uint8_t* Data, uint32_t PageNo, TCREncryptor* Encryptor,
                               const std::string& Key) {
  if (!Encryptor || Key.empty() || FPageSize <= 0) return Data;
  const int32_t Offset = PageNo == 1 ? kHeaderSize : 0;
  if (Encryptor->GetPassword() != Key) Encryptor->SetPassword(Key);
  std::memcpy(FWriteBuffer.data(), Data, size_t(FPageSize));
  uint32_t Length = uint32_t(FPageSize - Offset);
  const TBytes Out =
      TCREncryptorUtils::GetEncryptBufferMethod(Encryptor)(FWriteBuffer.data() + Offset, Length);
  if (Length == 0) return nullptr;
  std::memcpy(FWriteBuffer.data() + Offset, Out.data(), std::min<size_t>(Out.size(), Length));
  return FWriteBuffer.data();
}

uint8_t* TSQLiteCodec::Page(uint8_t* Data, uint32_t PageNo, int32_t Operation) {
  switch (Operation) {
    case kCodecPageRead: return Decrypt(Data, PageNo, FReadEncryptor.get(), FReadKey);
    case kCodecPageWrite: return Encrypt(Data, PageNo, FWriteEncryptor.get(), FWriteKey);
    case kCodecPageJournal: return Encrypt(Data, PageNo, FReadEncryptor.get(), FReadKey);
    default: return Data;
  }
}

uint8_t* TSQLiteCodec::ReadRewritten(uint8_t* Data, uint32_t PageNo) {
  return Decrypt(Data, PageNo, FWriteEncryptor.get(), FWriteKey);
}

const sqlite3_codec* CodecCallbacks() noexcept { return gCallbacksSet ? &gCallbacks : nullptr; }

extern "C" {
// A key taken through the entry points keeps the connection's temporary
// data in memory too; where it cannot, the call fails.
int ax_sqlite3_key(sqlite3* DB, const void* Key, int Size) {
  return ax_sqlite3_key_v2(DB, nullptr, Key, Size);
}
int ax_sqlite3_key_v2(sqlite3* DB, const char* DbName, const void* Key, int Size) {
  return KeyByName(DB, DbName, Key, Size, true);
}
int ax_sqlite3_rekey(sqlite3* DB, const void* NewKey, int Size) {
  return ax_sqlite3_rekey_v2(DB, nullptr, NewKey, Size);
}
int ax_sqlite3_rekey_v2(sqlite3* DB, const char* DbName, const void* NewKey, int Size) {
  return RekeyByName(DB, DbName, NewKey, Size, true);
}
}

namespace {

void AttachKeyFunction(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv) {
  if (Argc != 1) {
    sqlite3_result_error(Ctx, "Invalid key value", -1);
    return;
  }
  const int Type = sqlite3_value_type(Argv[0]);
  if (Type == SQLITE_INTEGER || Type == SQLITE_FLOAT) {
    sqlite3_result_error(Ctx, "Invalid key value", -1);
    return;
  }
  if (Type != SQLITE_NULL) {
    const void* P = Type == SQLITE_BLOB ? sqlite3_value_blob(Argv[0])
                                        : static_cast<const void*>(sqlite3_value_text(Argv[0]));
    const int N = sqlite3_value_bytes(Argv[0]);
    if (P && N > 0) {
      const bool Stored = CatchAll([&] {
        TCodecFile* Main = DatabaseFile(sqlite3_context_db_handle(Ctx), "main");
        gAttach.KeyPending = true;
        gAttach.KeyNamed = true;
        gAttach.Key.assign(static_cast<const char*>(P), size_t(N));
        gAttach.Algorithm = Main && Main->Codec ? Main->Codec->Algorithm() : leAES256;
      });
      if (!Stored) {
        sqlite3_result_error_nomem(Ctx);
        return;
      }
    }
  }
  sqlite3_result_value(Ctx, Argv[0]);
}

// Whether the engine reads the URI parameter value V as true (its boolean
// rules: leading digits that are not all zeros, or "on", "yes", "true").
bool UriBooleanTrue(const std::string& V) {
  if (!V.empty() && V[0] >= '0' && V[0] <= '9') {
    for (char C : V) {
      if (C < '0' || C > '9') break;
      if (C != '0') return true;
    }
    return false;
  }
  const std::string U = Upper(V.c_str());
  return U == "ON" || U == "YES" || U == "TRUE";
}

void AttachFileFunction(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv) {
  if (Argc != 1) {
    sqlite3_result_error(Ctx, "Invalid file name", -1);
    return;
  }
  const char* Refusal = nullptr;
  const bool Checked = CatchAll([&] {
    const auto* Text = reinterpret_cast<const char*>(sqlite3_value_text(Argv[0]));
    // The file opened would be the name cut at its first NUL: a name
    // holding one names no file.
    const int Size = sqlite3_value_bytes(Argv[0]);
    if (Text && Size > 0 && std::memchr(Text, 0, static_cast<size_t>(Size))) {
      Refusal = SAttachNameHoldsNul;
      return;
    }
    // In a name of URI form (the engine's scheme is "file:" in lower case)
    // the engine decodes %HH escapes up to the fragment: a %00 there is a
    // NUL as well.
    const std::string_view Name(Text ? Text : "", Text && Size > 0 ? size_t(Size) : 0);
    if (Name.starts_with("file:") &&
        Name.substr(0, Name.find('#')).find("%00") != std::string_view::npos) {
      Refusal = SAttachNameHoldsNul;
      return;
    }
    const auto Parameters = UriParameters(Text ? Text : "");
    for (const auto& [Name, Value] : Parameters) {
      if (Name == "vfs") Refusal = SAttachVfsNotSupported;
      else if (Name == "nolock" && UriBooleanTrue(Value)) Refusal = SAttachNoLockNotSupported;
      if (Refusal) return;
    }
    std::string Key;
    const TUriKeyKind HasKey = UriKey(
        [&](const char* Name) -> const char* {
          for (const auto& P : Parameters)
            if (P.first == Name) return P.second.c_str();
          return nullptr;
        },
        Key);
    if (HasKey == kuInvalid) {
      Refusal = SHexKeyInvalid;
      return;
    }
    if (HasKey == kuNone) return;
    // The key a file name gives takes the main database's algorithm: without
    // a codec there the file would be written in plain text.
    TCodecFile* Main = DatabaseFile(sqlite3_context_db_handle(Ctx), "main");
    if (!Main || !Main->Codec) {
      Refusal = SAttachUriKeyWithoutCodec;
      return;
    }
    if (!Key.empty()) gAttach.KeyNamed = true;
    gAttach.HasFileKey = true;
    gAttach.FileKey = std::move(Key);
  });
  if (Checked && !Refusal) gAttach.Attaching = true;
  if (!Checked) {
    sqlite3_result_error_nomem(Ctx);
    return;
  }
  if (Refusal) {
    sqlite3_result_error(Ctx, Refusal, -1);
    return;
  }
  sqlite3_result_value(Ctx, Argv[0]);
}

void AttachSchemaFunction(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv) {
  if (Argc != 1) {
    sqlite3_result_error(Ctx, "Invalid schema name", -1);
    return;
  }
  const int Type = sqlite3_value_type(Argv[0]);
  if (Type == SQLITE_TEXT || Type == SQLITE_BLOB) {
    const void* P = Type == SQLITE_BLOB ? sqlite3_value_blob(Argv[0])
                                        : static_cast<const void*>(sqlite3_value_text(Argv[0]));
    const int N = sqlite3_value_bytes(Argv[0]);
    if (P && N > 0 && std::memchr(P, 0, static_cast<size_t>(N))) {
      sqlite3_result_error(Ctx, SAttachSchemaHoldsNul, -1);
      return;
    }
  }
  sqlite3_result_value(Ctx, Argv[0]);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> UriParameters(const std::string& Name) {
  std::vector<std::pair<std::string, std::string>> R;
  if (Name.size() < 5 || sqlite3_strnicmp(Name.c_str(), "file:", 5) != 0) return R;
  // A '#' ends the name and its parameters: a '?' after it starts none.
  const size_t End = std::min(Name.find('#'), Name.size());
  size_t I = Name.find('?');
  if (I >= End) return R;
  // %HH escapes are decoded; a %00 ends the name or value it stands in.
  auto Decode = [&](size_t From, size_t To) {
    std::string D;
    for (size_t K = From; K < To; ++K) {
      const int H = K + 2 < To ? HexDigitValue(uint8_t(Name[K + 1])) : -1;
      const int L = K + 2 < To ? HexDigitValue(uint8_t(Name[K + 2])) : -1;
      if (Name[K] == '%' && H >= 0 && L >= 0) {
        const char C = char(H * 16 + L);
        if (C == 0) break;
        D.push_back(C);
        K += 2;
      } else {
        D.push_back(Name[K]);
      }
    }
    return D;
  };
  for (++I; I < End;) {
    const size_t Amp = std::min(Name.find('&', I), End);
    const size_t Eq = std::min(Name.find('=', I), Amp);
    std::string Key = Decode(I, Eq);
    if (!Key.empty()) R.emplace_back(std::move(Key), Eq < Amp ? Decode(Eq + 1, Amp) : std::string());
    I = Amp + 1;
  }
  return R;
}

int RegisterAttachFunctions(sqlite3* DB) {
  int Rc = sqlite3_create_function(DB, kAttachKeyFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                   nullptr, &AttachKeyFunction, nullptr, nullptr);
  if (Rc == SQLITE_OK)
    Rc = sqlite3_create_function(DB, kAttachFileFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                 nullptr, &AttachFileFunction, nullptr, nullptr);
  if (Rc == SQLITE_OK)
    Rc = sqlite3_create_function(DB, kAttachSchemaFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                 nullptr, &AttachSchemaFunction, nullptr, nullptr);
  return Rc;
}

void ForgetAttachKey() noexcept { gAttach = TAttachRequest(); }

// Detaches the connection's database Name.
void DetachSchema(sqlite3* DB, const char* Name) {
  std::string Detach = "DETACH DATABASE \"";
  for (const char* C = Name; *C; ++C) Detach += *C == '"' ? std::string("\"\"") : std::string(1, *C);
  sqlite3_exec(DB, (Detach + "\"").c_str(), nullptr, nullptr, nullptr);
}

std::string AttachedKeyRefusal(sqlite3* DB, bool Attached);

std::string CheckAttachedKey(sqlite3* DB, bool Attached) {
  if (!Attached) return AttachedKeyRefusal(DB, Attached);
  // The new file counts as in use from before its key is looked at, so that
  // a key change of another connection never misses it.
  NoteFilesInUse(DB);
  std::string Why = AttachedKeyRefusal(DB, Attached);
  if (Why.empty() && HoldsKey(DB)) {
    Why = KeepTemporaryDataInMemory(DB);
    if (!Why.empty()) {
      // The database an ATTACH adds is the connection's last.
      int Last = 0;
      while (sqlite3_db_name(DB, Last + 1)) ++Last;
      if (Last >= 2) DetachSchema(DB, sqlite3_db_name(DB, Last));
    }
  }
  if (!Why.empty()) NoteFilesInUse(DB);
  return Why;
}

std::string AttachedKeyRefusal(sqlite3* DB, bool Attached) {
  TAttachRequest R = std::move(gAttach);
  gAttach = TAttachRequest();
  if (!Attached) return R.Refusal;
  // The database an ATTACH adds is the connection's last.
  int Last = 0;
  while (sqlite3_db_name(DB, Last + 1)) ++Last;
  const char* Name = sqlite3_db_name(DB, Last);
  if (Last < 2 || !Name) return {};
  const TSQLiteCodec* C = DatabaseCodec(DB, Name);
  const bool Keyed = C && !C->ReadKey().empty();
  if (!R.Opened && Keyed) {
    // A file shared through the cache that another connection opened with
    // its key: this connection reads it only when it names that key too,
    // as it would to open the file itself.
    const bool Named = (R.KeyPending && R.Key == C->ReadKey()) ||
                       (!R.KeyPending && R.HasFileKey && R.FileKey == C->ReadKey());
    if (!Named && !R.KeyPending && R.Refusal.empty()) R.Refusal = SAttachNeedsKey;
    if (Named) return {};
  } else {
    if (!R.KeyNamed) return {};
    // A KEY clause's key that no file took: the database is in memory, or a
    // file opened before and shared through the cache, which keeps its key.
    if (C && (!R.KeyPending || C->ReadKey() == R.Key)) return {};
  }
  DetachSchema(DB, Name);
  return R.Refusal.empty() ? std::string(SAttachKeyNotApplied) : R.Refusal;
}

void DeferKeyPragmas(sqlite3* DB) {
  TCodecGuard G;
  if (gDeferring) (*gDeferring)[DB];
  NoteFilesInUse(DB);
}

void ForgetKeyPragmas(sqlite3* DB) noexcept {
  TCodecGuard G;
  if (gDeferring) gDeferring->erase(DB);
  if (gFilesInUse) gFilesInUse->erase(DB);
}

void LetGoOfInheritedIndexes(sqlite3* DB) noexcept {
  if (!DB) return;
  std::vector<TCodecFile*> Opens;
  // Out of memory, the indexes stay mapped: the child's own connections to
  // those files are refused then, as while the connection was open.
  if (!CatchAll([&] {
        std::lock_guard<std::mutex> L(gOpenDatabasesLock);
        for (const TCodecFile* Open : gOpenDatabases)
          if (Open->IndexMapped && !Open->IndexLetGo && OpenedElsewhere(Open) && Open->Owner &&
              *Open->Owner == DB && Open->Real->pMethods)
            Opens.push_back(const_cast<TCodecFile*>(Open));
      }))
    return;
  for (TCodecFile* F : Opens) {
    {
      TRealFileCall Call;
      F->Real->pMethods->xShmUnmap(F->Real, 0);
    }
    std::lock_guard<std::mutex> L(gOpenDatabasesLock);
    F->IndexLetGo = true;
    F->IndexMapped = false;
    F->IndexShared = F->IndexExclusive = 0;
    ReleaseUnusedIndexHolds();
  }
}

std::string InheritedIndexMessage() {
  if (gIndexRefusedFile.empty()) return {};
  std::string Message = Format(SInheritedIndexInUse, {gIndexRefusedFile});
  gIndexRefusedFile.clear();
  return Message;
}

bool WritesALog(sqlite3* DB) {
  for (int I = 0;; ++I) {
    const char* N = sqlite3_db_name(DB, I);
    if (!N) return false;
    const TCodecFile* F = DatabaseFile(DB, N);
    if (F && F->LogWriteLocked) return true;
  }
}

void NoteFilesInUse(sqlite3* DB) {
  std::vector<const char*> Names;
  for (int I = 0;; ++I) {
    const char* N = sqlite3_db_name(DB, I);
    if (!N) break;
    const char* Name = I == 1 ? nullptr : sqlite3_db_filename(DB, N);
    if (Name && *Name) Names.push_back(Name);
  }
  TCodecGuard G;
  if (gFilesInUse) (*gFilesInUse)[DB] = std::move(Names);
}

std::shared_ptr<TKeyPragmaRequest> TakeKeyPragma(sqlite3* DB) {
  TCodecGuard G;
  if (!gDeferring) return nullptr;
  const auto It = gDeferring->find(DB);
  if (It == gDeferring->end() || !It->second) return nullptr;
  return std::shared_ptr<TKeyPragmaRequest>(std::move(It->second));
}

std::string RunKeyPragma(sqlite3_stmt* S, const TKeyPragmaRequest& R) {
  // EXPLAIN lists the statement's program and runs none of it.
  if (!S || sqlite3_stmt_isexplain(S)) return {};
  sqlite3* DB = sqlite3_db_handle(S);
  TCodecFile* F = DatabaseFile(DB, R.Schema.c_str());
  if (!F) return "unknown database " + R.Schema;
  std::string Why;
  struct TActing {
    explicit TActing(sqlite3* DB) { gActing = DB; }
    ~TActing() { gActing = nullptr; }
  } Acting(DB);
  return ApplyKeyPragma(F, R, Why, DB) == SQLITE_OK ? std::string() : Why;
}

std::string KeyLossMessage(sqlite3* DB) {
  for (int I = 0;; ++I) {
    const char* N = sqlite3_db_name(DB, I);
    if (!N) return {};
    const TCodecFile* F = I == 1 ? nullptr : DatabaseFile(DB, N);
    if (F && F->KeyLost) return Format(SKeyNoLongerOpens, {std::string(N)});
  }
}

bool IsKeyPragma(const char* Name) {
  static const char* const kNames[] = {"ENCRYPTION", "KEY",       "TEXTKEY",  "HEXKEY",
                                       "REKEY",      "TEXTREKEY", "HEXREKEY"};
  const std::string U = Upper(Name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* N) { return U == N; });
}

std::string KeyPragmaTargetRefusal(sqlite3* DB, const char* Name, const char* Schema) {
  if (!IsKeyPragma(Name)) return {};
  const std::string S = Schema && *Schema ? Schema : "main";
  // The temporary database's file is made through the VFS too, but no
  // codec ever reads it.
  const TCodecFile* F = sqlite3_stricmp(S.c_str(), "temp") == 0 ? nullptr
                                                                 : DatabaseFile(DB, S.c_str());
  if (F && F->Kind == fkMainDb) return {};
  return Format(SKeyPragmaNoFile, {S});
}

TSQLiteCodec* DatabaseCodec(sqlite3* DB, const char* DbName) {
  TCodecFile* F = DatabaseFile(DB, DbName);
  return F ? F->Codec.get() : nullptr;
}

bool HoldsKey(sqlite3* DB) {
  if (!DB) return false;
  for (int I = 0;; ++I) {
    const char* N = sqlite3_db_name(DB, I);
    if (!N) return false;
    const TSQLiteCodec* C = I == 1 ? nullptr : DatabaseCodec(DB, N);
    if (C && !C->ReadKey().empty()) return true;
  }
}

namespace {

// The engine's message for a failure of DB: a lock keeps its own words (the
// cause is another connection's, and it passes), anything else tells that
// the key is not taken.
std::string TempStoreFailure(sqlite3* DB, int Rc, const char* Error) {
  const std::string Text = Error ? Error : sqlite3_errmsg(DB);
  const int Primary = Rc & 0xff;
  if (Primary == SQLITE_LOCKED || Primary == SQLITE_BUSY) return Text;
  return Format(SKeyNeedsTempInMemory, {Text});
}

// The connection's temp_store (0 default, 1 file, 2 memory), or -1 with the
// failure in Why.
int TempStoreMode(sqlite3* DB, std::string& Why) {
  sqlite3_stmt* S = nullptr;
  int Rc = sqlite3_prepare_v2(DB, "PRAGMA temp_store", -1, &S, nullptr);
  int Mode = -1;
  if (Rc == SQLITE_OK) {
    Rc = sqlite3_step(S);
    if (Rc == SQLITE_ROW) Mode = sqlite3_column_int(S, 0);
  }
  if (Mode < 0) Why = TempStoreFailure(DB, Rc, nullptr);
  sqlite3_finalize(S);
  return Mode;
}

// Whether the connection's temporary database holds a table, an index, a
// view or a trigger (true with the failure in Why when that cannot be told).
// Without the database open there is nothing in it, and it is not opened to
// look.
bool TemporaryObjectsExist(sqlite3* DB, std::string& Why) {
  if (!sqlite3_db_filename(DB, "temp")) return false;
  sqlite3_stmt* S = nullptr;
  int Rc = sqlite3_prepare_v2(DB, "SELECT 1 FROM temp.sqlite_master LIMIT 1", -1, &S, nullptr);
  if (Rc == SQLITE_OK) Rc = sqlite3_step(S);
  if (Rc != SQLITE_ROW && Rc != SQLITE_DONE) Why = TempStoreFailure(DB, Rc, nullptr);
  sqlite3_finalize(S);
  return Rc != SQLITE_DONE;
}

}  // namespace

std::string KeepTemporaryDataInMemory(sqlite3* DB, int* Was) {
  std::string Why;
  const int Mode = TempStoreMode(DB, Why);
  if (Was) *Was = Mode;
  if (Mode < 0) return Why;
  if (Mode == 2) return {};
  // The change closes the temporary database, whose tables would go with
  // it; inside a transaction that has that database open the engine
  // refuses the change and keeps it as it is.
  if (TemporaryObjectsExist(DB, Why)) return Why.empty() ? std::string(SKeyWouldDropTempTables) : Why;
  char* Error = nullptr;
  const int Rc = sqlite3_exec(DB, "PRAGMA temp_store = MEMORY", nullptr, nullptr, &Error);
  if (Rc != SQLITE_OK) Why = TempStoreFailure(DB, Rc, Error);
  sqlite3_free(Error);
  return Why;
}

namespace {
// Puts back the temp_store setting Was that a key change moved to memory
// before it failed, unless the connection holds a key all the same (or the
// setting was memory).
void RestoreTempStore(sqlite3* DB, int Was) {
  if ((Was != 0 && Was != 1) || HoldsKey(DB)) return;
  sqlite3_exec(DB, Was == 1 ? "PRAGMA temp_store = FILE" : "PRAGMA temp_store = DEFAULT", nullptr,
               nullptr, nullptr);
}
}  // namespace

std::string TempStoreRefusal(sqlite3* DB, const char* Name, const char* Value) {
  if (!Value || Upper(Name) != "TEMP_STORE") return {};
  // The engine reads a value that begins with 2, or MEMORY, as memory; any
  // other as a file (default or FILE).
  if (Value[0] == '2' || Upper(Value) == "MEMORY") return {};
  return HoldsKey(DB) ? std::string(STempStoreWithKey) : std::string();
}

void InitLiteStaticVirtual() {
  gCodecLock = std::make_unique<TCriticalSection>();
  gSpareLock = std::make_unique<TCriticalSection>();
  gDeferring = std::make_unique<TDeferringConnections>();
  gFilesInUse = std::make_unique<TFilesInUse>();
  gCallbacks = sqlite3_codec{CbKey, CbRekey, CbActivate, CbAttach, CbGetKey, CbPragmaHook};
  gCallbacksSet = true;
  sqlite3_vfs* Real = sqlite3_vfs_find(nullptr);
  if (!Real) throw Exception("SQLite has no default VFS");
  gRealOpenNeedsNoDrain = Real->zName && std::string_view(Real->zName).substr(0, 4) == "unix";
  gCodecVfs = sqlite3_vfs{};
  gCodecVfs.iVersion = 2;
  gCodecVfs.szOsFile = int(sizeof(TCodecFile)) + Real->szOsFile;
  gCodecVfs.mxPathname = Real->mxPathname;
  gCodecVfs.zName = kCodecVfsName;
  gCodecVfs.pAppData = Real;
  gCodecVfs.xOpen = xOpen;
  gCodecVfs.xDelete = xDelete;
  gCodecVfs.xAccess = xAccess;
  gCodecVfs.xFullPathname = xFullPathname;
  gCodecVfs.xDlOpen = xDlOpen;
  gCodecVfs.xDlError = xDlError;
  gCodecVfs.xDlSym = xDlSym;
  gCodecVfs.xDlClose = xDlClose;
  gCodecVfs.xRandomness = xRandomness;
  gCodecVfs.xSleep = xSleep;
  gCodecVfs.xCurrentTime = xCurrentTime;
  gCodecVfs.xGetLastError = xGetLastError;
  gCodecVfs.xCurrentTimeInt64 = xCurrentTimeInt64;
  if (sqlite3_vfs_register(&gCodecVfs, 0) != SQLITE_OK)
    throw Exception("Cannot register the page codec");
  gVfsRegistered = true;
  sqlite3_auto_extension(kRandomBlobInParts);
  gEngineReady.store(true);
}

void DoneLiteStaticVirtual() {
  gEngineReady.store(false);
  sqlite3_cancel_auto_extension(kRandomBlobInParts);
  if (gVfsRegistered) sqlite3_vfs_unregister(&gCodecVfs);
  gVfsRegistered = false;
  gCallbacksSet = false;
  gDeferring.reset();
  gFilesInUse.reset();
  gSpareLock.reset();
  gCodecLock.reset();
}

}  // namespace ax
