// The database object: opening a file, the header page, the update bracket
// and the list of open databases.
#include "jet/JetDatabase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "jet/JetIndex.h"
#include "jet/JetTable.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"

namespace ax {

int32_t AccessCharSetCodePage(TAccessCharSet CharSet) noexcept {
  static constexpr int32_t Pages[] = {
      0,     1200,  20127, 437,   737,   775,   850,   852,   853,   855,   857,   858,
      860,   861,   862,   863,   864,   865,   866,   869,   874,   932,   936,   1250,
      1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,  28591, 28592, 28593, 28594,
      28599, 28600, 28595, 28596, 28598, 28601, 28603, 28604, 28605, 28606, 949,   1361,
      950,   20866, 28597, 20936, 51932, 50220, 50225, 50227, 51936, 51949, 51950, 54936};
  size_t I = static_cast<size_t>(CharSet);
  return I < sizeof(Pages) / sizeof(Pages[0]) ? Pages[I] : 0;
}

// ---------------------------------------------------------------------------
// TJetDatabase: open, header, update bracket

std::unique_ptr<TJetDatabase> TJetDatabase::CreateWithFile(
    TJetDatabases* AOwner, const std::string& AFileName, bool AReadOnly, bool AExclusiveLock,
    int32_t ACacheSize, int32_t ACacheLifetime, TAccessPartialIndex APartialIndex) {
  auto D = std::make_unique<TJetDatabase>(AOwner);
  D->FileName = AFileName;
  D->ReadOnly = AReadOnly;
  D->ExclusiveLock = AExclusiveLock;
  D->CacheSize = ACacheSize;
  D->CacheLifetime = ACacheLifetime;
  D->PartialIndex = APartialIndex;
  return D;
}

uint16_t TJetDatabase::FileOpenMode() const {
  if (ExclusiveLock) return (ReadOnly ? fmOpenRead : fmOpenReadWrite) | fmShareExclusive;
  // Shared writers take turns through the file's locks (TJetFileLock), the
  // connections of one process as those of several.
  if (FileWritable) return fmOpenReadWrite | fmShareDenyNone;
  return fmOpenRead | fmShareDenyNone;
}

void TJetDatabase::ReleaseFile() {
  if (!Opened || !FileStream || !PageChannel || FileReleased) return;
  const uint16_t SharedRead = fmOpenRead | fmShareDenyNone;
  if (FileOpenMode() == SharedRead) return;  // nothing held off
  if (InUpdate) throw EJetError("An update is still open");
  // Pending pages go out now; the cache starts empty when the file is taken
  // again.
  PageChannel->Flush(0);
  FileMark = MarkOfFile(FileName);
  // The write hold goes before the shared one is asked for: both are this
  // process's own and would refuse each other.
  AloneLock_.reset();
  FileStream.reset();
  PageChannel->Stream = nullptr;
  try {
    FileStream = std::make_unique<TJetFileChannel>(FileName, SharedRead);
  } catch (const Exception& E) {
    throw EJetError(E.Message());
  }
  PageChannel->Stream = FileStream.get();
  FileReleased = true;
}

bool TJetDatabase::ReclaimFile() {
  if (!FileReleased) return true;
  FileStream.reset();
  PageChannel->Stream = nullptr;
  std::unique_ptr<TJetFileChannel> Held;
  try {
    Held = std::make_unique<TJetFileChannel>(FileName, FileOpenMode());
    FileStream = std::move(Held);
    HoldFileAlone();
    Held = std::move(FileStream);
  } catch (const Exception&) {
    FileStream.reset();
  }
  if (!Held) {
    // Another connection holds the file now: keep reading it as before.
    try {
      FileStream = std::make_unique<TJetFileChannel>(FileName, fmOpenRead | fmShareDenyNone);
      PageChannel->Stream = FileStream.get();
    } catch (const Exception&) {
    }
    return false;
  }
  FileStream = std::move(Held);
  PageChannel->Stream = FileStream.get();
  FileReleased = false;
  return MarkOfFile(FileName) == FileMark;
}

void TJetDatabase::Open(const std::string& AFileName, bool AReadOnly, bool AExclusiveLock,
                        int32_t ACacheSize, int32_t ACacheLifetime,
                        TAccessPartialIndex APartialIndex) {
  FileName = AFileName;
  ReadOnly = AReadOnly;
  ExclusiveLock = AExclusiveLock;
  CacheSize = ACacheSize;
  CacheLifetime = ACacheLifetime;
  PartialIndex = APartialIndex;
  OpenFile();
}

void TJetDatabase::OpenFile() {
  struct stat St;
  if (FileName.empty() || ::stat(FileName.c_str(), &St) != 0 || !S_ISREG(St.st_mode))
    throw EJetError("Database file does not exist: " + NulEscaped(FileName));
  if (Opening_) throw EJetError("Database file is already being opened: " + NulEscaped(FileName));
  Opening_ = true;
  struct TOpening {
    bool& Flag;
    ~TOpening() { Flag = false; }
  } Guard{Opening_};
  if (Opened || FileStream) Close();
  uint16_t Mode;
  // A file the process may not write is opened for shared reading.
  WriteDenied_ = ExclusiveLock || ::access(FileName.c_str(), W_OK) == 0 ? 0 : errno;
  FileWritable = !ReadOnly && WriteDenied_ == 0;
  FileReleased = false;
  Mode = FileOpenMode();
  try {
    FileStream = std::make_unique<TJetFileChannel>(FileName, Mode);
  } catch (const EJetError&) {
    throw;
  } catch (const Exception& E) {
    // The file is open elsewhere in a mode this open cannot share (an
    // ExclusiveLock connection, or this one asks for the file alone while
    // others have it open): the busy error, which says what to do.
    const std::string Busy = OsErrorText(EBUSY);
    const std::string& M = E.Message();
    if (M.size() >= Busy.size() && M.compare(M.size() - Busy.size(), Busy.size(), Busy) == 0)
      throw EJetError("Database file \"%s\" is busy: %s",
                      {NulEscaped(FileName), std::string(ExclusiveLock
                                                 ? "other connections have it open"
                                                 : "a connection has it open with ExclusiveLock")});
    throw EJetError(E.Message());
  }
  HoldFileAlone();
  // A commit that a crash cut short is undone before anything is read;
  // the reads of the open are one statement.
  OpenSharing();
  struct TEndStatement {
    TJetDatabase* D;
    ~TEndStatement() { D->EndStatement(); }
  } EndOpenStatement{this};
  Format = TJetFormat::Detect(*FileStream);
  UseCatalogScan = Format->EngineType == jtJet3;
  PageChannel = std::make_unique<TJetPageChannel>(this, FileStream.get(), Format.get());
  TableCache = std::make_unique<TJetTableCache>();
  CheckEncryption();
  CheckCharSet(CharSet);
  ReadHeader();
  OpenCatalog();
  LoadGlobalUsageMap();
  LoadQueries();
  // Without a character set of the connection, text follows the code page
  // the file names in its header rather than the system's.
  Format->SetCodePage(CodePage != 0 ? CodePage : HeaderCodePage);
  Opened = true;
}

void TJetDatabase::CheckEncryption() {
  if (Format->CodecType != jcJET && Format->CodecType != jcOFFICE)
    throw EJetError("Unknown codec type");
  auto Buffer = AcquireBuffer();
  PageChannel->ReadHeaderPage(*Buffer);
  int32_t Key = Buffer->GetIntAt(Format->OffsetEncryptionKey);
  ReleaseBuffer(std::move(Buffer));
  if (Key != 0) throw EJetError("Encrypted databases are not supported yet");
}

void TJetDatabase::ReadHeader() {
  auto Buffer = AcquireBuffer();
  PageChannel->ReadHeaderPage(*Buffer);
  SortOrder = ReadJetSortOrder(*Buffer, Format->OffsetSortOrder, *Format);
  // The code page is an unsigned 16-bit number (UTF-8 is 65001).
  HeaderCodePage = uint16_t(Buffer->GetShortAt(Format->OffsetCodePage));
  ReleaseBuffer(std::move(Buffer));
  Format->SetFileCodePage(HeaderCodePage);
}

void TJetDatabase::LoadGlobalUsageMap() { GlobalUsageMap->Read(this, 1, 0); }

// A Jet3 file stores text in one byte per character (in a code page of
// its own); read and written as UTF-16 its text would turn to garbage.
void TJetDatabase::CheckCharSet(TAccessCharSet ACharSet) const {
  if (ACharSet == acUNICODE && Format && Format->EngineType == jtJet3)
    throw EJetError(
        "Charset acUNICODE does not apply to a Jet3 database, whose text is stored in one "
        "byte per character: " +
        NulEscaped(FileName));
}

void TJetDatabase::SetCharSet(TAccessCharSet ACharSet) {
  if (ACharSet == CharSet) return;
  if (Opened) CheckCharSet(ACharSet);
  CharSet = ACharSet;
  CodePage = AccessCharSetCodePage(ACharSet);
  if (Opened && Format) Format->SetCodePage(CodePage != 0 ? CodePage : HeaderCodePage);
}

namespace {
// Spare page buffers a database keeps for reuse.
constexpr size_t kMaxSpareBuffers = 4;
}  // namespace

std::unique_ptr<TJetByteBuffer> TJetDatabase::AcquireBuffer() {
  if (!SpareBuffers.empty()) {
    std::unique_ptr<TJetByteBuffer> B = std::move(SpareBuffers.back());
    SpareBuffers.pop_back();
    return B;
  }
  return PageChannel->NewPageBuffer();
}

void TJetDatabase::ReleaseBuffer(std::unique_ptr<TJetByteBuffer> Buffer) {
  if (Buffer && SpareBuffers.size() < kMaxSpareBuffers) SpareBuffers.push_back(std::move(Buffer));
}

void TJetDatabase::HoldFileAlone() {
  AloneLock_.reset();
  if (!ExclusiveLock || ReadOnly || !FileStream || FileStream->LockError() == 0 || SoleProcess)
    return;
  // The file system refused flock: the byte-range locks every connection
  // takes keep the others' statements and writes out instead.
  auto L = std::make_unique<TJetFileLock>(FileName);
  L->Open(true);
  if (L->Unsupported())
    throw EJetError("Cannot open the database file \"%s\" with ExclusiveLock for writing: its file "
                    "system refuses every lock (%s), and nothing would keep other processes from "
                    "writing it at the same time; if no other process opens the file, add "
                    "SoleProcess=True to the connection string",
                    {NulEscaped(FileName), OsErrorText(L->UnsupportedError())});
  if (!L->TryLockWriter())
    throw EJetError("Database file \"%s\" is busy: %s",
                    {NulEscaped(FileName), std::string("another connection is writing it")});
  L->LockExclusive(0);
  AloneLock_ = std::move(L);
}

void TJetDatabase::BeginUpdate(bool Explicit) {
  CheckProcess();
  // One writer of the file at a time, from the update's first write to its
  // commit or rollback; it starts from the file as the last commit left it.
  if (FileLock && !ReadOnly && !InUpdate && !FileLock->HoldsWriter()) {
    CheckFileWritable();
    if (FileLock->HoldsShared()) {
      // Waiting here while this connection's statement keeps others from
      // committing could wait for ever: the file is busy.
      if (!FileLock->TryLockWriter())
        throw EJetError("Database file \"%s\" is busy: %s",
                        {NulEscaped(FileName), std::string("another connection is writing it")});
    } else {
      FileLock->LockWriter(LockTimeout);
      try {
        RecoverJournal();
        CheckFileWritable();
        SyncWithFile();
      } catch (...) {
        FileLock->UnlockWriter();
        throw;
      }
    }
  }
  InUpdate = true;
  ExplicitUpdate = Explicit;
  UpdateFailed = false;
  CommitFailed_ = false;
  UpdateStartLength_ = PageChannel ? PageChannel->FileLength : -1;
}

void TJetDatabase::FlushIndexPages(bool Trim, bool Defer) {
  if (!TableCache) return;
  try {
    for (auto& Item : TableCache->Items)
      for (const auto& D : Item.second->IndexDatas) {
        if (D->PageCache->HasModifiedPages()) D->Flush(Trim, Defer);
        if (Defer && D->PageCache->UnwrittenBytes() > MaxUnwrittenIndexBytes) D->PageCache->WriteUnwritten();
      }
  } catch (...) {
    FailUpdate();
    throw;
  }
}

void TJetDatabase::StoreDefinitionCounts() {
  if (!TableCache) return;
  try {
    for (auto& Item : TableCache->Items) Item.second->StoreDefinitionCounts();
  } catch (...) {
    FailUpdate();
    throw;
  }
}

void TJetDatabase::ForgetDefinitionCounts() noexcept {
  if (!TableCache) return;
  for (auto& Item : TableCache->Items) Item.second->ForgetDefinitionCounts();
}

size_t TJetDatabase::ModifiedIndexPageCount() const {
  size_t N = 0;
  if (TableCache)
    for (const auto& Item : TableCache->Items)
      for (const auto& D : Item.second->IndexDatas) N += D->PageCache->ModifiedCount();
  return N;
}

void TJetDatabase::BoundChangedIndexPages() {
  if (!InUpdate || UpdateFailed) return;
  // Nothing it weighs changed since a walk that found nothing to do (most
  // row writes of a long update touch no index page): a walk now would
  // find nothing either.
  const TIndexPagesBounded Now{true, IndexPageEvents, MaxChangedIndexPages, MaxLoadedIndexBytes,
                               !UnwrittenIndexSavepoints_.empty()};
  const TIndexPagesBounded& Was = IndexPagesBounded_;
  if (Was.Valid && Was.Events == Now.Events && Was.MaxChanged == Now.MaxChanged &&
      Was.MaxLoaded == Now.MaxLoaded && Was.Savepoints == Now.Savepoints)
    return;
  IndexPagesBounded_.Valid = false;
  // The clean leaves an update reads pile up: past the bound, each index
  // keeps the newest of them within three quarters of the bound (clean
  // leaves are read again from the page cache when needed). Which pages
  // stay loaded decides nothing of what is written, nor when.
  // The changed pages are counted on the same walk (trimming leaves them).
  size_t Modified = 0;
  bool Trimmed = false;
  if (TableCache)
    for (const auto& Item : TableCache->Items)
      for (const auto& D : Item.second->IndexDatas) {
        TJetIndexPageCache& Pages = *D->PageCache;
        if (Pages.CleanLeafBytes() > MaxLoadedIndexBytes) {
          Pages.TrimCleanLeaves(MaxLoadedIndexBytes / 4 * 3);
          Trimmed = true;
        }
        Modified += Pages.ModifiedCount();
      }
  const bool Flush = UnwrittenIndexSavepoints_.empty() && Modified > MaxChangedIndexPages;
  if (Flush) FlushIndexPages(false, true);
  if (!Trimmed && !Flush) IndexPagesBounded_ = Now;
}

bool TJetDatabase::IndexPagesModified() const {
  if (!TableCache) return false;
  for (const auto& Item : TableCache->Items)
    for (const auto& D : Item.second->IndexDatas)
      if (D->PageCache->HasModifiedPages()) return true;
  return false;
}

void TJetDatabase::PrepareCommit() {
  CheckProcess();
  // The update is committed once: after its flush failed it is gone, and
  // committing it again must not report its work as done.
  if (!InUpdate && CommitFailed_)
    throw EJetError("The update cannot be committed: its commit failed and it was rolled back");
  if (InUpdate && UpdateFailed)
    throw EJetError("The update cannot be committed: a write in it failed; roll it back");
  if (PageChannel && PageChannel->FlushPrepared()) {
    // Prepared already (every table of the file hears of the engine's
    // commit), and nothing written since: the pages in the file are the
    // update's. Written since (the engine's commit waited and the
    // transaction went on), the file goes back and the update is written
    // again whole.
    if (PageChannel->WriteCount == PreparedAt_ && !IndexPagesModified()) return;
    try {
      PageChannel->UndoFlush();
    } catch (...) {
      FailCommit();
      throw;
    }
  }
  // The index pages flushed here, and the pages the flush of the channel
  // changes, are written to the file right after with every other changed
  // page: moved to the spill file, each would be written there only to be
  // read back twice (its hashes for the journal, then its write into the
  // file). They get room in memory up to twice the spill budget, past
  // which pages are spilled as before, so memory stays bounded however
  // much the update changed.
  TJetPageCache* Cache = PageChannel ? PageChannel->Cache.get() : nullptr;
  const int64_t Budget = Cache ? Cache->GetSpillBudget() : 0;
  struct TRestoreBudget {
    TJetPageCache* Cache;
    int64_t Budget;
    ~TRestoreBudget() {
      if (Cache) Cache->SetSpillBudget(Budget);
    }
  } Restore{Budget > 0 ? Cache : nullptr, Budget};
  if (Budget > 0) Cache->SetSpillBudget(Budget > INT64_MAX / 2 ? INT64_MAX : Budget * 2);
  // The definition counts and the index pages changed in the update are
  // written with it.
  if (InUpdate) {
    StoreDefinitionCounts();
    FlushIndexPages();
  }
  try {
    if (PageChannel) PageChannel->PrepareFlush();
  } catch (...) {
    FailCommit();
    throw;
  }
  if (PageChannel) PreparedAt_ = PageChannel->WriteCount;
}

void TJetDatabase::UndoPreparedCommit() {
  if (!CommitPrepared()) return;
  try {
    PageChannel->UndoFlush();
  } catch (...) {
    FailUpdate();
    throw;
  }
}

void TJetDatabase::FailCommit() noexcept {
  // When the flush fails (a full disk, a reader holding the file past the
  // time-out) the file is as before the commit, and so is the update: it is
  // rolled back at once, so that none of its pages reach the file with a
  // later flush (another table's commit, a close).
  if (!InUpdate) return;
  CommitFailed_ = true;
  try {
    RollbackUpdate();
  } catch (...) {
    // The tables could not be read again: the next statement reads
    // them from the file.
    SeenMark_ = {};
  }
}

void TJetDatabase::CommitUpdate() {
  PrepareCommit();
  try {
    if (PageChannel) PageChannel->FinishFlush(CacheLifetime);
  } catch (...) {
    FailCommit();
    throw;
  }
  InUpdate = false;
  UpdateStartLength_ = -1;
  UnwrittenIndexSavepoints_.clear();
  WholeUpdateSavepoints_.clear();
  ReleaseWriterWhenDone();
}

bool TJetDatabase::DropUpdateChanges(bool WasInUpdate) {
  UpdateFailed = false;
  UnwrittenIndexSavepoints_.clear();
  WholeUpdateSavepoints_.clear();
  if (!PageChannel) return false;
  // A commit that wrote its pages and waits for the other files of the
  // engine's commit puts the file back first, its locks still held.
  std::exception_ptr NotUndone;
  CatchAll([&] { PageChannel->UndoFlush(); }, &NotUndone);
  PageChannel->DiscardChanges();
  ForgetDefinitionCounts();
  // In a child of the process that opened the file, nothing is read or
  // locked: the changes are dropped, and the database is not used here.
  if (Inherited()) return false;
  // Pages appended during the update were never written: the file keeps
  // its length, and the next allocation takes the same page numbers again.
  if (WasInUpdate && UpdateStartLength_ >= 0 && UpdateStartLength_ < PageChannel->FileLength)
    PageChannel->FileLength = UpdateStartLength_;
  // The file is read again under the writer lock: no commit of another
  // connection lands half-way through.
  LoadGlobalUsageMap();
  ReloadCatalog();
  if (NotUndone) std::rethrow_exception(NotUndone);
  return true;
}

void TJetDatabase::RollbackUpdate() {
  const bool Was = InUpdate;
  InUpdate = false;
  bool Read = false;
  try {
    Read = DropUpdateChanges(Was);
  } catch (...) {
    UpdateStartLength_ = -1;
    ReleaseWriterWhenDone();
    throw;
  }
  if (!Read) return;
  UpdateStartLength_ = -1;
  ReleaseWriterWhenDone();
}

void TJetDatabase::RestartUpdate() {
  if (!InUpdate) return;
  try {
    DropUpdateChanges(true);
  } catch (...) {
    // What the update holds now is neither its start nor its changes.
    FailUpdate();
    throw;
  }
}

TJetDatabase::TIndexPagesAtSavepoint TJetDatabase::IndexPagesNow() const {
  TIndexPagesAtSavepoint R;
  if (!TableCache) return R;
  for (const auto& Item : TableCache->Items)
    for (const auto& D : Item.second->IndexDatas)
      if (D->PageCache->HasModifiedPages()) R.Changed.emplace_back(D.get(), D->PageCache->Changes());
  return R;
}

int64_t TJetDatabase::Savepoint(bool WriteIndexPages) {
  if (!PageChannel) throw EJetError("Database is not open");
  if (InUpdate && UpdateFailed)
    throw EJetError("The update cannot go on: a write in it failed; roll it back");
  // The tables are read again from the pages a rollback to the savepoint
  // returns: their counts go into them first.
  StoreDefinitionCounts();
  // Past the bound of changed index pages, a savepoint that would leave
  // them unwritten writes them as the others do.
  if (!WriteIndexPages && ModifiedIndexPageCount() > MaxChangedIndexPages) WriteIndexPages = true;
  if (!WriteIndexPages) {
    TIndexPagesAtSavepoint Now = IndexPagesNow();
    const int64_t Id = PageChannel->OpenSavepoint();
    if (!Now.Changed.empty()) UnwrittenIndexSavepoints_[Id] = std::move(Now);
    return Id;
  }
  // The index changes made so far become pages of the cache, where the
  // savepoint keeps them; the index pages loaded are made again from those
  // pages after a rollback to it. They stay loaded: the update goes on.
  // A savepoint opened before, that left them unwritten, can no longer tell
  // them from the changes made after it.
  if (IndexPagesModified())
    for (auto& E : UnwrittenIndexSavepoints_) E.second.Usable = false;
  FlushIndexPages(false);
  return PageChannel->OpenSavepoint();
}

int64_t TJetDatabase::WholeUpdateSavepoint() {
  if (!PageChannel) throw EJetError("Database is not open");
  if (InUpdate && UpdateFailed)
    throw EJetError("The update cannot go on: a write in it failed; roll it back");
  // Everything Savepoint does to the pages but their encoding: the file
  // the commit writes is the same.
  StoreDefinitionCounts();
  if (IndexPagesModified())
    for (auto& E : UnwrittenIndexSavepoints_) E.second.Usable = false;
  FlushIndexPages(false, true);
  TIndexPagesAtSavepoint Now = IndexPagesNow();
  const int64_t Id = PageChannel->OpenSavepoint();
  WholeUpdateSavepoints_[Id] = std::move(Now);
  return Id;
}

void TJetDatabase::ReleaseSavepoint(int64_t Id) {
  UnwrittenIndexSavepoints_.erase(Id);
  WholeUpdateSavepoints_.erase(Id);
  if (PageChannel) PageChannel->ReleaseSavepoint(Id);
}

bool TJetDatabase::RollbackToSavepoint(int64_t Id) {
  const auto Whole = WholeUpdateSavepoints_.find(Id);
  if (Whole != WholeUpdateSavepoints_.end()) {
    if (!PageChannel || !PageChannel->Cache->HasSavepoint(Id)) {
      WholeUpdateSavepoints_.erase(Whole);
      return false;
    }
    // Nothing changed since: the update is as it was then. Otherwise the
    // index pages left unwritten hold later changes, and what the update
    // holds must not reach the file.
    if (PageChannel->ChangedSinceSavepoint(Id) || IndexPagesNow().Changed != Whole->second.Changed)
      FailUpdate();
    return true;
  }
  const auto Found = UnwrittenIndexSavepoints_.find(Id);
  const bool Unwritten = Found != UnwrittenIndexSavepoints_.end();
  if (!PageChannel || !PageChannel->Cache->HasSavepoint(Id)) {
    if (Unwritten) UnwrittenIndexSavepoints_.erase(Found);
    return false;
  }
  if (Unwritten) {
    // The loaded index pages still hold the changes made before the
    // savepoint: usable only when no index changed since (a row write that
    // fails before changing an index, or one that changes nothing).
    const TIndexPagesAtSavepoint& Then = Found->second;
    const TIndexPagesAtSavepoint Now = IndexPagesNow();
    if (!Then.Usable || Now.Changed != Then.Changed)
      throw EJetError("The update cannot return to its savepoint: an index changed since; roll it back");
    if (!PageChannel->ChangedSinceSavepoint(Id)) return true;
  } else if (!PageChannel->ChangedSinceSavepoint(Id) && !IndexPagesModified()) {
    // Index changes live in the loaded index pages until they are written:
    // changed ones mean a change since the savepoint too.
    return true;
  }
  try {
    PageChannel->RollbackToSavepoint(Id);
  } catch (...) {
    // A page kept for the savepoint could not be read back: what the
    // update holds now is neither the savepoint's state nor the later one.
    FailUpdate();
    throw;
  }
  // Nothing was due when the savepoint opened.
  ForgetDefinitionCounts();
  for (auto It = UnwrittenIndexSavepoints_.begin(); It != UnwrittenIndexSavepoints_.end();)
    It = PageChannel->Cache->HasSavepoint(It->first) ? std::next(It) : UnwrittenIndexSavepoints_.erase(It);
  for (auto It = WholeUpdateSavepoints_.begin(); It != WholeUpdateSavepoints_.end();)
    It = PageChannel->Cache->HasSavepoint(It->first) ? std::next(It) : WholeUpdateSavepoints_.erase(It);
  try {
    // As after a rollback of the whole update: what the tables and the
    // free-page map hold in memory is read again from the pages; index
    // changes from before a savepoint that left them unwritten are written
    // first, as such a savepoint would have at its opening.
    LoadGlobalUsageMap();
    if (Unwritten) FlushIndexPages(false);
    ReloadCatalog();
  } catch (...) {
    FailUpdate();
    throw;
  }
  // A write that failed half-way after the savepoint is undone with it.
  UpdateFailed = false;
  return true;
}

TJetDatabases* TJetDatabase::GetDatabases() {
  if (Owner) return Owner;
  if (!OwnDatabases_) OwnDatabases_ = std::make_unique<TJetDatabases>();
  return OwnDatabases_.get();
}

// ---------------------------------------------------------------------------
// TJetDatabases

namespace {

bool SameFile(const std::string& A, const std::string& B) {
  std::error_code Ec;
  return std::filesystem::equivalent(A, B, Ec) && !Ec;
}

}  // namespace

std::string ResolveLinkedDatabasePath(const std::string& Path, const std::string& MainFileName) {
  std::error_code Ec;
  if (!Path.empty() && std::filesystem::is_regular_file(Path, Ec)) return Path;
  // The catalog keeps the path of the machine that made the link, often a
  // Windows path: look for its base name beside the main file.
  size_t Cut = Path.find_last_of("\\/:");
  std::string Base = Cut == std::string::npos ? Path : Path.substr(Cut + 1);
  if (Base.empty() || MainFileName.empty()) return Path;
  std::filesystem::path Dir = std::filesystem::path(MainFileName).parent_path();
  if (Dir.empty()) Dir = ".";
  std::filesystem::path Exact = Dir / Base;
  if (std::filesystem::is_regular_file(Exact, Ec)) return Exact.string();
  std::string Want = LowerCase(Base);
  std::filesystem::directory_iterator It(Dir, Ec), End;
  for (; !Ec && It != End; It.increment(Ec)) {
    if (LowerCase(It->path().filename().string()) == Want && It->is_regular_file(Ec))
      return It->path().string();
  }
  return Path;
}

TJetDatabases::~TJetDatabases() { Clear(); }

TJetDatabase* TJetDatabases::GetDatabase(const std::string& AFileName, const TJetDatabase* Main) {
  std::string Path = Main ? ResolveLinkedDatabasePath(AFileName, Main->FileName) : AFileName;
  if (Main && SameFile(Path, Main->FileName)) return const_cast<TJetDatabase*>(Main);
  for (auto& D : Items)
    if (D->FileName == Path || SameFile(D->FileName, Path)) return D.get();
  std::unique_ptr<TJetDatabase> D;
  if (Main) {
    D = TJetDatabase::CreateWithFile(this, Path, Main->ReadOnly, Main->ExclusiveLock,
                                     Main->CacheSize, Main->CacheLifetime, Main->PartialIndex);
    D->LockTimeout = Main->LockTimeout;
    D->SoleProcess = Main->SoleProcess;
  } else {
    D = TJetDatabase::CreateWithFile(this, Path, false, false, 50, 500, apFirstFound);
  }
  return Add(std::move(D));
}

TJetDatabase* TJetDatabases::Add(std::unique_ptr<TJetDatabase> Database) {
  Items.push_back(std::move(Database));
  return Items.back().get();
}

void TJetDatabases::Clear() {
  // Later databases may be reached through earlier ones; free in reverse.
  while (!Items.empty()) Items.pop_back();
}

}  // namespace ax
