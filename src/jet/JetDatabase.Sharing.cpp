// Sharing one file between connections and processes: the writer lock of
// an update, the statement's shared reading, the commit's exclusive
// writing, and reading the file again after another connection committed.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "jet/JetDatabase.h"
#include "jet/JetTable.h"

namespace ax {

namespace {

TJetDatabase::TFileMark MarkOfStat(const struct stat& St) {
  TJetDatabase::TFileMark M;
  M.Device = uint64_t(St.st_dev);
  M.Inode = uint64_t(St.st_ino);
  M.Size = int64_t(St.st_size);
  M.ChangeSeconds = int64_t(St.st_mtim.tv_sec);
  M.ChangeNanoseconds = int64_t(St.st_mtim.tv_nsec);
  M.StatusSeconds = int64_t(St.st_ctim.tv_sec);
  M.StatusNanoseconds = int64_t(St.st_ctim.tv_nsec);
  return M;
}

// How long a commit may wait for the file's clock to move on (file systems
// with coarse times); past it, readers may miss that commit until the next.
constexpr int kMarkWaitMs = 3000;

}  // namespace

TJetDatabase::TFileMark TJetDatabase::MarkOfFile(const std::string& Name) {
  struct stat St {};
  if (::stat(Name.c_str(), &St) != 0) return {};
  return MarkOfStat(St);
}

TJetDatabase::TFileMark TJetDatabase::MarkOfHandle(int Handle) {
  struct stat St {};
  if (Handle < 0 || ::fstat(Handle, &St) != 0) return {};
  return MarkOfStat(St);
}

void TJetDatabase::CheckFileWritable() const {
  if (ReadOnly) return;
  // Something in the way of the journal: a journal that cannot be rolled
  // back, or another program's file at its name.
  if (!JournalRefusal_.empty()) throw EJetError(JournalRefusal_);
  // Without locks two connections would write over each other's commits.
  if (FileLock && FileLock->Unsupported())
    throw EJetError("Cannot write to the database file \"%s\": its file system refuses the locks "
                    "that keep writers apart (%s); open it with ExclusiveLock to write it",
                    {FileName, OsErrorText(FileLock->UnsupportedError())});
  if (ExclusiveLock || WriteDenied_ == 0) return;
  throw EJetError("Cannot write to the database file \"%s\": %s",
                  {FileName, OsErrorText(WriteDenied_)});
}

bool TJetDatabase::MayWriteFile() const {
  if (FileLock && FileLock->Unsupported()) return false;
  return !ReadOnly && (ExclusiveLock || FileWritable);
}

void TJetDatabase::OpenSharing() {
  FileLock.reset();
  InStatement_ = false;
  JournalPath_ = TJetJournal::PathOf(FileName);
  JournalRefusal_.clear();
  RefusedJournal_ = {};
  if (!ExclusiveLock) {
    FileLock = std::make_unique<TJetFileLock>(FileName);
    FileLock->Open(FileWritable);
  }
  RecoverJournal();
  // The open reads the file as one statement (OpenFile ends it), so that
  // no commit of another connection lands half-way through.
  BeginStatement(/*Opening=*/true);
}

bool TJetDatabase::JournalNeedsRecovery(const TJetJournalLook& L) {
  switch (L.Kind) {
    case TJetJournalLook::jkNone:
      JournalRefusal_.clear();
      return false;
    case TJetJournalLook::jkForeign:
    case TJetJournalLook::jkNotRegular:
      // Never touched: writes are refused while it is there.
      JournalRefusal_ = TJetJournal::RefusalOf(FileName, JournalPath_, L);
      RefusedJournal_ = L;
      return false;
    case TJetJournalLook::jkUnfinished:
      // Its commit never touched the file: reading is safe, and the next
      // commit removes it.
      return false;
    default:
      // A live journal already found unusable is not examined again while
      // it stays the same: the file is read as it is, not written.
      return !(L.SameFile(RefusedJournal_) && !JournalRefusal_.empty());
  }
}

void TJetDatabase::RecoverJournal() {
  const TJetJournalLook Seen = TJetJournal::Look(JournalPath_);
  const bool Unfinished = Seen.Kind == TJetJournalLook::jkUnfinished;
  if (!JournalNeedsRecovery(Seen) && !(Unfinished && MayWriteFile())) return;
  if (!MayWriteFile()) {
    // A connection that never writes the file does not open one that may
    // hold half a commit. It looks again under the shared lock: a commit
    // still running ends first, and with it its journal.
    const bool Take = FileLock && !FileLock->HoldsShared() && !FileLock->HoldsExclusive();
    if (Take) FileLock->LockShared(LockTimeout);
    try {
      if (JournalNeedsRecovery(TJetJournal::Look(JournalPath_)))
        TJetJournal::CheckReadable(FileStream->Handle(), FileName, JournalPath_);
    } catch (...) {
      if (Take) FileLock->UnlockShared();
      throw;
    }
    if (Take) FileLock->UnlockShared();
    return;
  }
  const int32_t PageSize = Format ? Format->PageSize : 0;
  // The journal is rolled back through a handle that may write, under the
  // writer and commit locks: a commit still running holds them and ends
  // with its journal removed.
  std::unique_ptr<TJetFileLock> Own;
  TJetFileLock* L = FileLock.get();
  if (!L || !FileWritable) {
    Own = std::make_unique<TJetFileLock>(FileName);
    try {
      Own->Open(true);
    } catch (const EJetError&) {
      throw EJetError(TJetJournal::RefusalOf(FileName, JournalPath_, Seen));
    }
    L = Own.get();
  }
  const bool HadWriter = L->HoldsWriter();
  L->LockWriter(LockTimeout);
  try {
    L->LockExclusive(LockTimeout);
    std::string Refusal;
    if (TJetJournal::Recover(L->Handle(), FileName, JournalPath_, PageSize, Refusal))
      SeenMark_ = {};
    if (Refusal.empty()) {
      JournalRefusal_.clear();
    } else {
      // Kept as it is: the file is read, never written, while it is there.
      JournalRefusal_ = Refusal;
      RefusedJournal_ = TJetJournal::Look(JournalPath_);
    }
  } catch (...) {
    L->UnlockExclusive();
    if (!HadWriter) L->UnlockWriter();
    throw;
  }
  L->UnlockExclusive();
  if (!HadWriter) L->UnlockWriter();
}

void TJetDatabase::SyncWithFile() {
  if (!Opened || !PageChannel || !FileStream) return;
  const TFileMark Now = MarkOfHandle(FileStream->Handle());
  if (Now == SeenMark_) return;
  // Pages of an update of this connection are never dropped (no other
  // connection commits while this one holds the writer lock).
  if (InUpdate || PageChannel->Cache->HasModifiedPages()) return;
  PageChannel->DiscardChanges();
  PageChannel->FileLength = FileStream->Size();
  LoadGlobalUsageMap();
  ReloadCatalog();
  SeenMark_ = Now;
}

void TJetDatabase::BeginStatement(bool Opening) {
  if (InStatement_ || !(Opened || Opening) || !FileLock || !FileStream) return;
  for (int Round = 0;; ++Round) {
    FileLock->LockShared(LockTimeout);
    // No commit runs while this connection reads: a journal found now was
    // left by a crash, and the file may hold half of that commit (whose
    // page writes need not have changed the file's times).
    if (!JournalNeedsRecovery(TJetJournal::Look(JournalPath_))) break;
    if (!MayWriteFile()) {
      try {
        TJetJournal::CheckReadable(FileStream->Handle(), FileName, JournalPath_);
      } catch (...) {
        FileLock->UnlockShared();
        throw;
      }
      break;
    }
    FileLock->UnlockShared();
    if (Round == 2) throw EJetError("Database file \"%s\" is busy: %s",
                                    {FileName, std::string("its journal cannot be rolled back")});
    RecoverJournal();
  }
  InStatement_ = true;
  if (Opening) {
    SeenMark_ = MarkOfHandle(FileStream->Handle());
    return;
  }
  try {
    SyncWithFile();
  } catch (...) {
    EndStatement();
    throw;
  }
}

void TJetDatabase::EndStatement() noexcept {
  if (!InStatement_) return;
  InStatement_ = false;
  if (FileLock) FileLock->UnlockShared();
}

bool TJetDatabase::FileIsSteady() const noexcept {
  if (ExclusiveLock) return true;
  return FileLock && (InStatement_ || FileLock->HoldsWriter());
}

void TJetDatabase::BeginFileWrite(int Handle) {
  if (FileLock) {
    // A flush outside an update (closing with pages left) writes under the
    // writer lock too.
    if (!FileLock->HoldsWriter()) FileLock->LockWriter(LockTimeout);
    FileLock->LockExclusive(LockTimeout);
  }
  CommitMark_ = MarkOfHandle(Handle);
}

void TJetDatabase::EndFileWrite(int Handle, bool Written) noexcept {
  TFileMark Now = MarkOfHandle(Handle);
  if (Written && FileLock) {
    // Other connections learn of the commit from the file's times, which
    // the system keeps with the coarse clock: two commits within one tick
    // could leave the same. The modification time is set past the one
    // the commit began with (the file's owner may do that) ...
    timespec Precise{};
    ::clock_gettime(CLOCK_REALTIME, &Precise);
    timespec After{static_cast<time_t>(CommitMark_.ChangeSeconds),
                   static_cast<long>(CommitMark_.ChangeNanoseconds + 1)};
    if (After.tv_nsec >= 1000000000L) {
      ++After.tv_sec;
      After.tv_nsec -= 1000000000L;
    }
    const bool Later = Precise.tv_sec > After.tv_sec ||
                       (Precise.tv_sec == After.tv_sec && Precise.tv_nsec > After.tv_nsec);
    const timespec Times[2] = {{0, UTIME_OMIT}, Later ? Precise : After};
    if (::futimens(Handle, Times) == 0) Now = MarkOfHandle(Handle);
    // ... or, for another user's file, the commit waits until the clock
    // has moved on.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMarkWaitMs);
    while (Now == CommitMark_ && std::chrono::steady_clock::now() < Deadline) {
      timespec Pause{0, 200000};
      ::nanosleep(&Pause, nullptr);
      ::futimens(Handle, nullptr);
      Now = MarkOfHandle(Handle);
    }
  }
  SeenMark_ = Now;
  if (FileLock) FileLock->UnlockExclusive();
}

void TJetDatabase::ReleaseWriterWhenDone() noexcept {
  if (!FileLock || !FileLock->HoldsWriter() || InUpdate) return;
  // Pages of a commit that failed are still this connection's to write or
  // drop: the lock stays until they are gone.
  if (PageChannel && PageChannel->Cache->HasModifiedPages()) return;
  FileLock->UnlockWriter();
}

}  // namespace ax
