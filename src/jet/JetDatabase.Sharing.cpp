// Sharing one file between connections and processes: the writer lock of
// an update, the statement's shared reading, the commit's exclusive
// writing, and reading the file again after another connection committed.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <typeinfo>
#include <utility>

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
                    "that keep writers apart (%s); where no other process opens it, open it "
                    "with ExclusiveLock=True and SoleProcess=True to write it",
                    {FileName, OsErrorText(FileLock->UnsupportedError())});
  if (ExclusiveLock || WriteDenied_ == 0) return;
  throw EJetError("Cannot write to the database file \"%s\": %s",
                  {FileName, OsErrorText(WriteDenied_)});
}

bool TJetDatabase::MayWriteFile() const {
  if (FileLock && FileLock->Unsupported()) return false;
  return !ReadOnly && (ExclusiveLock || FileWritable);
}

void TJetDatabase::CheckProcess() const {
  if (OpenedIn_.Inherited()) RaiseInheritedUse(FileName, OpenedIn_.Pid());
}

bool TJetDatabase::Inherited() const noexcept { return OpenedIn_.Inherited(); }

void TJetDatabase::OpenSharing() {
  FileLock.reset();
  InStatement_ = false;
  OpenedIn_.Take();
  JournalPath_ = TJetJournal::PathOf(FileName);
  JournalRefusal_.clear();
  KeepJournalWarning({});
  RefusedJournal_ = {};
  RolledBack_.clear();
  OwnMark_ = {};
  MarkLookedAt_ = {};
  MarkedJournal_.clear();
  UnmarkedJournal_.clear();
  MarkedLookedAt_ = {};
  UnmarkedLookedAt_ = {};
  FolderLookedAt_ = {};
  const size_t Slash = JournalPath_.find_last_of('/');
  JournalFolder_ = Slash == std::string::npos ? "."
                   : Slash == 0               ? "/"
                                              : JournalPath_.substr(0, Slash);
  Distrusted_ = false;
  if (!ExclusiveLock) {
    FileLock = std::make_unique<TJetFileLock>(FileName);
    FileLock->Open(FileWritable);
  }
  RecoverJournal(/*Opening=*/true);
  try {
    RemoveMarkLeftBehind();
  } catch (const EJetError& E) {
    SayWhatWasRolledBack(E);
  }
  // The open reads the file as one statement (OpenFile ends it), so that
  // no commit of another connection lands half-way through.
  BeginStatement(/*Opening=*/true);
}

void TJetDatabase::SayWhatWasRolledBack(const EJetError& E) {
  // An error after this statement (or the open) rolled a journal back does
  // not leave the file as it was: it says which were.
  const std::vector<std::string> Done = std::exchange(RolledBack_, {});
  if (Done.empty() || typeid(E) != typeid(EJetError)) throw;
  std::string Names;
  for (size_t I = 0; I < Done.size(); ++I)
    Names += std::string(I == 0 ? "" : I + 1 == Done.size() ? " and " : ", ") + Done[I];
  throw EJetError(std::string(E.what()) + (Done.size() == 1 ? "; the journal " : "; the journals ") +
                  Names + (Done.size() == 1 ? " was" : " were") + " rolled back into it before");
}

void TJetDatabase::RemoveMarkLeftBehind() {
  // A mark a commit that ended left behind would make every copy of the
  // file pass for a copy of one with an unfinished commit: a connection
  // that may write removes it, unless another connection is writing, or
  // a journal beside the file is kept because of it (the mark is then
  // all that says a later commit's journal is lost).
  if (FileLock && FileWritable && MayWriteFile() &&
      RefusedJournal_.Kind != TJetJournalLook::jkHeldBack &&
      TJetJournal::MarkLeftBehind(FileLock->Handle()) && FileLock->TryLockWriter()) {
    std::string Unmarked;
    if (TJetJournal::MarkLeftBehind(FileLock->Handle(), /*Remove=*/true, &Unmarked) &&
        Unmarked != JournalPath_)
      UnmarkedJournal_ = Unmarked;
    FileLock->UnlockWriter();
  }
}

TJetJournalLook TJetDatabase::LookForJournal(std::string& Path, const TFileMark* Now,
                                             bool Search) {
  Path = JournalPath_;
  // The file as the journal is matched against: which file, and how long.
  const TJetFileNow File = Now ? TJetFileNow{{Now->Device, Now->Inode}, Now->Size}
                         : FileStream ? TJetFileNow::OfHandle(FileStream->Handle())
                                      : TJetFileNow{};
  const TJetJournalLook L = TJetJournal::Look(Path, File);
  // Another file's journal there does not hide this file's own, which its
  // mark may lead to (two crashed files that swapped names).
  const bool Others = L.Kind == TJetJournalLook::jkOtherFiles;
  // A journal beside the file is not rolled back, nor the file read on
  // its account, before the mark is read: it may lead to a later commit's
  // journal, which goes first; the one beside is looked at again after.
  if (L.Kind != TJetJournalLook::jkNone && !Others && FileStream) {
    std::string Later;
    const TJetJournalLook M =
        TJetJournal::LaterMarked(FileStream->Handle(), FileName, File, JournalPath_, L, Later);
    if (M.Kind != TJetJournalLook::jkNone) {
      Path = Later;
      return M;
    }
  }
  if ((L.Kind != TJetJournalLook::jkNone && !Others) || !FileStream) return L;
  if (Now && NothingElsewhereSince(*Now, File)) return L;
  // Taken before the folder is searched: a journal put there afterwards
  // changes it.
  const TFileMark Folder = MarkOfFile(JournalFolder_);
  TFileMark AtMarked;
  const bool SeenAtMarked = !MarkedJournal_.empty() && WhatLiesAt(MarkedJournal_, AtMarked);
  std::string Elsewhere;
  TJetJournal::TTrail Trail;
  // Several journals in the folder claiming the file keep it from being
  // written until they are gone: the folder is looked at again each time.
  Search = Search || RefusedJournal_.Kind == TJetJournalLook::jkSeveral;
  const TJetJournalLook M = TJetJournal::LookElsewhere(FileStream->Handle(), FileName, File,
                                                       JournalPath_, Search, Elsewhere, &Trail);
  if (M.Kind == TJetJournalLook::jkNone) {
    // Where the mark this connection removed led: a journal put back there
    // is this file's when written for it, as one found in its folder is. A
    // mark that leads to a later commit's journal has that one rolled back
    // first (the look above found it); a mark that leads to no journal of
    // this file (left behind by a commit that ended) holds nothing back.
    if (L.Kind == TJetJournalLook::jkNone && !UnmarkedJournal_.empty()) {
      TFileMark There;
      if (WhatLiesAt(UnmarkedJournal_, There) &&
          !(There.Inode != 0 && There == UnmarkedLookedAt_)) {
        const TJetJournalLook U = TJetJournal::Look(UnmarkedJournal_, File);
        if (U.Kind == TJetJournalLook::jkLive && JournalWrittenFor(U.WrittenFor, File)) {
          Path = UnmarkedJournal_;
          return U;
        }
        UnmarkedLookedAt_ = MarkIsRacy(There) ? TFileMark{} : There;
      }
    }
    if (Now && !MarkIsRacy(*Now) && !(Trail.NoMarks && MarkIsRacy(Folder))) {
      MarkLookedAt_ = *Now;
      const std::string Was = MarkedJournal_;
      MarkedJournal_ = Trail.Marked == JournalPath_ ? std::string() : Trail.Marked;
      // What lies where the mark leads, no journal of this file, is not
      // looked into again while it stays as it is.
      const bool Settled = SeenAtMarked && MarkedJournal_ == Was && !MarkIsRacy(AtMarked);
      MarkedLookedAt_ = Settled ? AtMarked : TFileMark{};
      FolderLookedAt_ = Trail.NoMarks ? Folder : TFileMark{};
    }
    return L;
  }
  if (Others && M.Kind != TJetJournalLook::jkLive && M.Kind != TJetJournalLook::jkUnreadable)
    return L;
  Path = Elsewhere;
  return M;
}

bool TJetDatabase::WhatLiesAt(const std::string& Path, TFileMark& There) {
  There = {};
  struct stat St {};
  if (::lstat(Path.c_str(), &St) == 0) {
    There = MarkOfStat(St);
    return true;
  }
  return !(errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG);
}

bool TJetDatabase::ChangedSince(const std::string& Path, const TFileMark& LookedAt) {
  TFileMark There;
  return WhatLiesAt(Path, There) && !(There.Inode != 0 && There == LookedAt);
}

bool TJetDatabase::NothingElsewhereSince(const TFileMark& Now, const TJetFileNow& File) const {
  // A commit cut short through another name of the file (a hard link, or
  // the name it had before a rename) left its journal beside that name;
  // the file's mark leads there. Setting that mark changed the file's
  // status time: a file unchanged since the last look carries the mark it
  // carried then.
  if (!(Now == MarkLookedAt_)) return false;
  // Where that mark named a journal that was gone, the journal may have
  // been put back since, the file unchanged; so may the journal whose mark
  // this connection removed at open. What lay there at the last look and
  // lies there still is not looked into again.
  if (!MarkedJournal_.empty() && ChangedSince(MarkedJournal_, MarkedLookedAt_) &&
      TJetJournal::Look(MarkedJournal_, File).Kind != TJetJournalLook::jkNone)
    return false;
  if (!UnmarkedJournal_.empty() && ChangedSince(UnmarkedJournal_, UnmarkedLookedAt_))
    return false;
  // Where the file system keeps no marks, the folder leads to the journal:
  // one put there since changed the folder.
  return FolderLookedAt_.Inode == 0 || MarkOfFile(JournalFolder_) == FolderLookedAt_;
}

void TJetDatabase::KeepJournalWarning(const std::string& Text, bool ToReaders) {
  JournalWarnsReaders_ = ToReaders;
  if (Text == KeptJournal_) return;
  KeptJournal_ = Text;
  JournalWarned_ = false;
}

std::string TJetDatabase::TakeJournalWarning() {
  if (KeptJournal_.empty() || JournalWarned_ || !(MayWriteFile() || JournalWarnsReaders_))
    return {};
  JournalWarned_ = true;
  return KeptJournal_;
}

bool TJetDatabase::JournalNeedsRecovery(const TJetJournalLook& L, const std::string& Path) {
  switch (L.Kind) {
    case TJetJournalLook::jkNone:
      JournalRefusal_.clear();
      KeepJournalWarning({});
      return false;
    case TJetJournalLook::jkForeign:
    case TJetJournalLook::jkNotRegular:
      // Never touched: writes are refused while it is there.
      JournalRefusal_ = TJetJournal::RefusalOf(FileName, Path, L);
      KeepJournalWarning({});
      RefusedJournal_ = L;
      return false;
    case TJetJournalLook::jkLink:
    case TJetJournalLook::jkHeldBack:
      // Never rolled back through the link, nor while the mark names a
      // journal that is lost or not proven to go after this one: writes
      // are refused, and the file may hold half a commit.
      JournalRefusal_ = TJetJournal::RefusalOf(FileName, Path, L);
      KeepJournalWarning(JournalRefusal_);
      RefusedJournal_ = L;
      return false;
    case TJetJournalLook::jkOther:
    case TJetJournalLook::jkOtherFiles:
    case TJetJournalLook::jkMarkedCopy:
    case TJetJournalLook::jkSeveral:
      // A copy of a file whose commit was cut short, or a file that took
      // the name of one: the journal is the other file's way back, never
      // applied here nor removed; every connection is told, and writes are
      // refused until the mark or the journal is gone.
      JournalRefusal_ = TJetJournal::RefusalOf(FileName, Path, L);
      KeepJournalWarning(JournalRefusal_, /*ToReaders=*/true);
      RefusedJournal_ = L;
      return false;
    default:
      // A live journal already found unusable is not examined again while
      // it stays the same: the file is read as it is, not written.
      return !(L.SameFile(RefusedJournal_) && !JournalRefusal_.empty());
  }
}

void TJetDatabase::RecoverJournal(bool Opening) {
  std::string Path;
  const TJetJournalLook Seen = LookForJournal(Path, nullptr, Opening);
  if (!JournalNeedsRecovery(Seen, Path) && !Seen.KeptFromReaders()) return;
  if (!MayWriteFile()) {
    // A connection that never writes the file does not open one that may
    // hold half a commit. It looks again under the shared lock: a commit
    // still running ends first, and with it its journal.
    const bool Take = FileLock && !FileLock->HoldsShared() && !FileLock->HoldsExclusive();
    if (Take) FileLock->LockShared(LockTimeout);
    try {
      std::string Again;
      const TJetJournalLook L = LookForJournal(Again, nullptr, Opening);
      if (JournalNeedsRecovery(L, Again) || L.KeptFromReaders())
        TJetJournal::CheckReadable(FileStream->Handle(), FileName, Again, L);
    } catch (...) {
      if (Take) FileLock->UnlockShared();
      throw;
    }
    if (Take) FileLock->UnlockShared();
    return;
  }
  if (Seen.KeptFromReaders()) return;  // read, warned; never written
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
      throw EJetError(TJetJournal::RefusalOf(FileName, Path, Seen));
    }
    L = Own.get();
  }
  const bool HadWriter = L->HoldsWriter();
  L->LockWriter(LockTimeout);
  try {
    L->LockExclusive(LockTimeout);
    // Under the locks, the journal is looked for again: a commit that was
    // running has removed its own.
    const TJetJournalLook Now = LookForJournal(Path, nullptr, Opening);
    if (Now.OfAnotherFile() || Now.KeptFromReaders()) {
      // Another file's journal (this file is a copy), or one held back by
      // the mark: refused, never applied.
      JournalNeedsRecovery(Now, Path);
    } else {
      std::string Refusal;
      // A journal found where the mark this connection removed led gets
      // that mark back first: a rollback cut short is found as any other.
      if (Now.Kind != TJetJournalLook::jkNone &&
          TJetJournal::Recover(L->Handle(), FileName, Path, PageSize, Refusal,
                               /*Elsewhere=*/Path != JournalPath_,
                               /*MarkFirst=*/Path == UnmarkedJournal_)) {
        SeenMark_ = {};
        // The earlier journal beside the file is moved where the mark
        // leads once the later one there is rolled back: the same path
        // again is that one.
        RolledBack_.push_back(!RolledBack_.empty() && RolledBack_.back() == "\"" + Path + "\""
                                  ? "\"" + JournalPath_ + "\" (moved to \"" + Path + "\")"
                                  : "\"" + Path + "\"");
      }
      if (Refusal.empty()) {
        JournalRefusal_.clear();
        KeepJournalWarning({});
      } else {
        // Kept as it is: the file is read, never written, while it is
        // there; the program is told that it reads a file that may hold
        // half a commit.
        JournalRefusal_ = Refusal;
        KeepJournalWarning(Refusal);
        RefusedJournal_ = TJetJournal::Look(Path, TJetFileNow::OfHandle(FileStream->Handle()));
      }
    }
  } catch (...) {
    L->UnlockExclusive();
    if (!HadWriter) L->UnlockWriter();
    throw;
  }
  L->UnlockExclusive();
  if (!HadWriter) L->UnlockWriter();
}

void TJetDatabase::SyncWithFile(const TFileMark* Known) {
  if (!Opened || !PageChannel || !FileStream) return;
  const TFileMark Now = Known ? *Known : MarkOfHandle(FileStream->Handle());
  if (Now == SeenMark_ && !Distrusted_) return;
  // Pages of an update of this connection are never dropped (no other
  // connection commits while this one holds the writer lock).
  if (InUpdate || PageChannel->Cache->HasModifiedPages()) return;
  PageChannel->DiscardChanges();
  PageChannel->FileLength = FileStream->Size();
  LoadGlobalUsageMap();
  ReloadCatalog();
  SeenMark_ = Now;
  Distrusted_ = false;
}

namespace {

// The step of the clock that file times are taken from: a change of the
// file within one step of a look at its mark may leave the same mark. A
// file system that keeps whole seconds only (both times without
// nanoseconds) steps by two.
int64_t TimeStepNanoseconds(const TJetDatabase::TFileMark& M) {
  if (M.ChangeNanoseconds == 0 && M.StatusNanoseconds == 0) return 2000000000;
  static const int64_t Step = [] {
    timespec R{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &R) != 0) return int64_t(10000000);
    return std::max<int64_t>(int64_t(R.tv_sec) * 1000000000 + R.tv_nsec, 1000000);
  }();
  return Step;
}

}  // namespace

bool TJetDatabase::MarkIsRacy(const TFileMark& M) const {
  // The mark this connection's own commit left, with a modification time
  // finer than the clock's step: any later change of the file moves it.
  if (M == OwnMark_) return false;
  timespec Now{};
  ::clock_gettime(CLOCK_REALTIME, &Now);
  const int64_t Since = (int64_t(Now.tv_sec) - M.StatusSeconds) * 1000000000 +
                        (int64_t(Now.tv_nsec) - M.StatusNanoseconds);
  return Since < TimeStepNanoseconds(M);
}

void TJetDatabase::BeginStatement(bool Opening) {
  if (!(Opened || Opening) || !FileStream) return;
  CheckProcess();
  if (InStatement_ || !FileLock) return;
  if (InUpdate && FileLock->HoldsWriter()) {
    // While this connection's update holds the writer byte, no other
    // connection commits or rolls a journal back: the look at the journal
    // and at the file's mark made when the update took the byte (or by the
    // statement it began in) still holds, and the reader byte would keep
    // out no one. The statements of a long update (an executemany of
    // single-row writes) take no lock and make no system call here.
    InStatement_ = true;
    StatementRacy_ = MarkIsRacy(SeenMark_);
    return;
  }
  TFileMark Now;
  try {
    LookAtJournal(Now);
  } catch (const EJetError& E) {
    SayWhatWasRolledBack(E);
  }
  // The journals the open rolled back are named by an error of the
  // statement after it too: a connection reads its tables in one before
  // the open is done.
  if (!Opening) RolledBack_.clear();
  InStatement_ = true;
  if (Opening) {
    SeenMark_ = Now;
    StatementRacy_ = MarkIsRacy(SeenMark_);
    return;
  }
  try {
    SyncWithFile(&Now);
  } catch (...) {
    EndStatement();
    throw;
  }
  StatementRacy_ = MarkIsRacy(SeenMark_);
}

void TJetDatabase::LookAtJournal(TFileMark& Now) {
  for (int Round = 0;; ++Round) {
    FileLock->LockShared(LockTimeout);
    // No commit runs while this connection reads: a journal found now was
    // left by a crash, and the file may hold half of that commit (whose
    // page writes need not have changed the file's times).
    std::string& Path = StatementJournal_;
    Now = MarkOfHandle(FileStream->Handle());
    // Every statement looks, even at a file whose mark has not moved: a
    // journal may be put back beside an unchanged file (a restore, a copy),
    // and the part of its commit the file holds must not be read.
    TJetJournalLook L;
    try {
      L = LookForJournal(Path, &Now);
    } catch (...) {
      FileLock->UnlockShared();  // a look that fails ends the statement
      throw;
    }
    const bool Needs = JournalNeedsRecovery(L, Path);
    if (!Needs && !L.KeptFromReaders()) break;
    if (!MayWriteFile()) {
      try {
        TJetJournal::CheckReadable(FileStream->Handle(), FileName, Path, L);
      } catch (...) {
        FileLock->UnlockShared();
        throw;
      }
      break;
    }
    if (!Needs) break;  // read with a warning, never written
    FileLock->UnlockShared();
    if (Round == 2) throw EJetError("Database file \"%s\" is busy: %s",
                                    {FileName, std::string("its journal cannot be rolled back")});
    RecoverJournal();
  }
}

void TJetDatabase::EndStatement() noexcept {
  // Idle now: the pages read beyond an equal part of the process's budget
  // are left to the other connections.
  if (PageChannel) PageChannel->Cache->KeepFairShare();
  if (!InStatement_) return;
  InStatement_ = false;
  // A program that writes the file outside the module's locks changes it
  // without waiting for this statement: what it read is not kept when such
  // a change could have left the file's mark as it was (the statement
  // began within a step of the clock of the file's last change). A change
  // that moved the mark while it read is found by the next look at the
  // mark, the next statement's (SyncWithFile) or the next commit's
  // (BeginFileWrite), before anything kept is used again.
  if (StatementRacy_) Distrusted_ = true;
  StatementRacy_ = false;
  if (FileLock) FileLock->UnlockShared();
}

void TJetDatabase::BeginFileWrite(int Handle) {
  if (FileLock) {
    // A flush outside an update (closing with pages left) writes under the
    // writer lock too.
    if (!FileLock->HoldsWriter()) FileLock->LockWriter(LockTimeout);
    FileLock->LockExclusive(LockTimeout);
  }
  CommitMark_ = MarkOfHandle(Handle);
  // Changed since this connection last looked, though no connection could
  // commit meanwhile: another program wrote it outside the module's locks,
  // and nothing read before is kept past this commit.
  if (!(CommitMark_ == SeenMark_)) Distrusted_ = true;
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
    OwnMark_ = {};
    if (::futimens(Handle, Times) == 0) {
      Now = MarkOfHandle(Handle);
      // Kept to the nanosecond, that time is no step of the clock that
      // other writes take theirs from: any later change moves the mark.
      if (Now.ChangeSeconds == int64_t(Times[1].tv_sec) &&
          Now.ChangeNanoseconds == int64_t(Times[1].tv_nsec))
        OwnMark_ = Now;
    }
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
