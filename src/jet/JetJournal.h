// What keeps a file whole while several processes share it and when one of
// them dies during a commit: the locks that order writers and readers, and
// the rollback journal of a commit.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ax {

// The process something was opened in. A child made by fork() shares the
// parent's open files and their locks; it is told apart without asking the
// system (a handler the C library runs in every child counts the forks).
class TJetOpenedIn {
 public:
  void Take() noexcept;
  // Taken, and this process is a child of the one it was taken in.
  bool Inherited() const noexcept;
  int Pid() const noexcept { return Pid_; }

 private:
  int Pid_ = 0;
  uint32_t Forks_ = 0;
};

// Locks that every connection of every process takes on a database file.
// They are advisory byte-range locks of the open file (not of the process:
// two connections of one process exclude each other as two processes do),
// placed far beyond any page so that other programs reading the file are
// not hindered. Four bytes:
// - the writer byte, held exclusively from the first write of an update to
//   its commit or rollback: one writer at a time;
// - the reader bytes, held shared while a statement reads, exclusively
//   while a commit writes the file: nobody reads a half-written commit;
// - the pending byte, held exclusively by a commit waiting for readers to
//   finish, so that new readers wait behind it rather than starve it;
// - the queue byte, held shared by writers waiting for the writer byte, so
//   that one giving it up and asking again lets them go first.
// Where the file system refuses open-file-description locks (kernels before
// 3.15, some network and FUSE file systems), the same bytes are locked with
// process-associated locks (F_SETLK): the connections of one process are
// kept apart by a table of what each holds, and the file's descriptors stay
// open while the process holds locks on it (CloseFileHandle), as closing
// any of them would drop them all. Where no lock works, nothing keeps
// writers apart: the lock reports it (Unsupported), every lock is treated
// as granted for reading, and the database refuses writes in shared mode
// (and with ExclusiveLock where flock fails too, unless the program says
// no other process opens the file).
class TJetFileLock {
 public:
  explicit TJetFileLock(std::string AFileName) : FileName(std::move(AFileName)) {}
  ~TJetFileLock();
  TJetFileLock(const TJetFileLock&) = delete;
  TJetFileLock& operator=(const TJetFileLock&) = delete;

  // Opens the file for the locks: for reading and writing when Writable
  // (the writer and commit locks need that), else for reading.
  void Open(bool Writable);
  void Close() noexcept;
  bool IsOpen() const noexcept { return Fd_ >= 0; }
  int Handle() const noexcept { return Fd_; }

  // The writer byte; raises EJetError naming the file after TimeoutMs.
  void LockWriter(int32_t TimeoutMs);
  bool TryLockWriter();
  void UnlockWriter() noexcept;
  // Shared reading for a statement; waits behind a commit.
  void LockShared(int32_t TimeoutMs);
  void UnlockShared() noexcept;
  // The whole file for a commit: new readers wait, running ones finish.
  // A shared hold of this connection becomes exclusive and returns to
  // shared on UnlockExclusive.
  void LockExclusive(int32_t TimeoutMs);
  void UnlockExclusive() noexcept;

  bool HoldsWriter() const noexcept { return Writer_; }
  bool HoldsShared() const noexcept { return Shared_; }
  bool HoldsExclusive() const noexcept { return Exclusive_; }
  // The file system refused the locks; UnsupportedError is its reason.
  bool Unsupported() const noexcept { return Unsupported_; }
  // The lock was opened by another process, of which this one is a child
  // (fork): its locks belong to that process. Taking one raises, letting
  // go of one does nothing.
  bool Inherited() const noexcept;
  int UnsupportedError() const noexcept { return UnsupportedError_; }

  std::string FileName;

 private:
  // F_RDLCK, F_WRLCK or F_UNLCK on Length bytes from Offset; false when
  // another holds one of them.
  bool Set(int64_t Offset, short Type, int64_t Length = 1);
  void Wait(int64_t Offset, short Type, int32_t TimeoutMs, const char* Why, int64_t Length = 1);
  // Set through process-associated locks.
  bool SetForProcess(int64_t Offset, short Type, int64_t Length);
  void LeaveProcessLocks() noexcept;
  int Fd_ = -1;
  // The process that opened the lock.
  TJetOpenedIn Owner_;
  // The locks are process-associated ones (the file system refused the
  // others); the file's identity keys the process's table.
  bool ProcessLocks_ = false;
  uint64_t Device_ = 0, Inode_ = 0;
  bool Writer_ = false;
  bool Shared_ = false;
  bool Exclusive_ = false;
  bool Unsupported_ = false;
  int UnsupportedError_ = 0;
  // Notes Err as the file system's refusal of every lock when it is one.
  bool Refused(int Err) noexcept;
};

// Raises the error of a connection to FileName used in another process
// than OpenedBy, which opened it: a child made by fork() shares the
// parent's open files and locks, and its writes would go past the parent's.
[[noreturn]] void RaiseInheritedUse(const std::string& FileName, int OpenedBy);
class TJetSpillFile;

// A commit whose pages are in the file and synced while its journal is
// still in place (TJetJournal::Commit with Prepared), under the locks of
// the file, which must stay open meanwhile. Finish removes the journal: the
// commit is whole from then on (a journal that cannot be removed undoes it,
// and the error says so). Undo puts the pages the journal kept back into
// the file and removes the journal: the file is as before the commit.
// Where the pages cannot be put back, each raises an error that says the
// file may hold the commit until the module next opens it for writing and
// rolls it back; where Undo put them back but cannot remove the journal, it
// raises an error that says the journal is kept. One neither finished nor
// undone is undone when it goes.
class TJetPreparedCommit {
 public:
  TJetPreparedCommit();
  ~TJetPreparedCommit();
  TJetPreparedCommit(const TJetPreparedCommit&) = delete;
  TJetPreparedCommit& operator=(const TJetPreparedCommit&) = delete;
  bool Pending() const noexcept { return State_ != nullptr; }
  void Finish();
  void Undo();

  struct TState;

 private:
  friend class TJetJournal;
  std::unique_ptr<TState> State_;
  std::string FileName_;
};

// One page a commit writes: its number and its image as it goes to the file.
// A page that a long update moved out of memory has no Image: the commit
// reads it from Spill each time it needs it (ImageOf), so that a commit of
// any size holds one such page at a time.
struct TJetJournalPage {
  int32_t Page = 0;
  const uint8_t* Image = nullptr;
  const TJetSpillFile* Spill = nullptr;
};

// The image of P: P.Image, or the page read from its spill file into
// Scratch; nullptr, with errno set, when that read fails.
const uint8_t* ImageOf(const TJetJournalPage& P, int32_t PageSize, std::vector<uint8_t>& Scratch) noexcept;

// Which file something is: its device and its inode. Both count: a copy
// on another file system may have the inode of the original (two fresh
// file systems number their files alike), one on the same file system has
// its device.
struct TJetFileId {
  uint64_t Device = 0, Inode = 0;
  bool Known() const noexcept { return Inode != 0; }
  bool operator==(const TJetFileId&) const = default;
};

// A database file as a journal is matched against: which file it is, and
// how long it is now.
struct TJetFileNow {
  TJetFileId Id;
  int64_t Length = 0;
  // The file open as Fd; unknown when the system cannot say.
  static TJetFileNow OfHandle(int Fd) noexcept;
};

// What a journal's header says of the file it was written for: which file
// (unknown in an earlier layout) and the lengths its commit could leave
// that file at, from the length before it to the length after it.
struct TJetJournalFor {
  TJetFileId File;
  int64_t OldLength = 0, NewLength = 0;
};

// Whose a journal that says it was written for For is, for the file File:
// this file's when device and inode both match and the file's length lies
// between the lengths its commit could leave (a file that took the inode
// of a removed one is not at such a length but by chance); another file's
// when device or inode differ, or when it is at another length
// (jwOtherLength: the lengths a journal's header gives are trusted only
// once its checksum is, while device and inode decide at a glance); no
// file's that anyone can tell when it does not say (an earlier layout).
// This is the one test of whose a journal is: a journal is rolled back or
// removed without the user's word, found elsewhere than beside the file,
// or followed through a mark, only when it is this file's.
enum TJetJournalOwner { jwUnknown, jwThisFile, jwOtherLength, jwOtherFile };
TJetJournalOwner WhoseJournal(const TJetJournalFor& For, const TJetFileNow& File) noexcept;
inline bool JournalWrittenFor(const TJetJournalFor& For, const TJetFileNow& File) noexcept {
  return WhoseJournal(For, File) == jwThisFile;
}
// Why a journal is not the journal of File, in words; empty when it is.
std::string NotWrittenFor(const TJetJournalFor& For, const TJetFileNow& File);

// What lies at a journal's name, as TJetJournal::Look finds it.
struct TJetJournalLook {
  enum TKind {
    jkNone,        // nothing there
    jkLive,        // a journal of ours (or a file cut short that began as
                   // one): the file may hold half of its commit
    jkUnreadable,  // something this process may not read: taken for a live
                   // journal, reading the file past it could read half a commit
    jkForeign,     // a regular file that is not a journal of ours
    jkNotRegular,  // a folder, a FIFO, a device, a socket, or a symbolic
                   // link that leads to no journal of this file
    jkLink,        // a symbolic link to a journal of ours that may be this
                   // file's: never rolled back through the link
    jkOther,       // (TJetJournal::LookElsewhere only) a live journal that
                   // the file's mark names, written for another file or not
                   // saying for which: the file is a copy of a file whose
                   // commit was cut short, and may hold half of it
    jkOtherFiles,  // (with the file known) a journal of ours that says it
                   // was written for another device or inode: the
                   // file beside it is a copy made with the journal, or took
                   // the name of the file it was written for; never rolled
                   // back nor removed without the user's word
    jkMarkedCopy,  // (TJetJournal::LookElsewhere only) the file's mark was
                   // set by another file and the journal it names is gone:
                   // the file is a copy made while that file's commit was
                   // unfinished, and may hold half of it
    jkSeveral,     // (TJetJournal::LookElsewhere only, from the folder) more
                   // than one journal there says it was written for the
                   // file: none is rolled back without the user naming it
    jkHeldBack,    // (TJetJournal::LaterMarked only) a journal of the file
                   // beside it that is not rolled back: the file's mark
                   // names another journal of the file (Claimants: the one
                   // beside, then the marked one, then, where that one is
                   // gone, a copy of the one beside at the name a copy
                   // takes, whole and fitting the file), which is not there whole,
                   // or whose order with this one the pages do not prove;
                   // Why says which. Read with a warning, never written,
                   // refused to connections that never write
  };
  TKind Kind = jkNone;
  // Which file it was (device, inode, size, modification time): a journal
  // found unusable once is not examined again while it stays the same.
  uint64_t Device = 0, Inode = 0;
  int64_t Size = 0, ChangeNanoseconds = 0;
  // The database file the journal was written for (for a link, the
  // journal it leads to; for jkMarkedCopy, the file that set the mark);
  // unknown where the journal does not say.
  TJetJournalFor WrittenFor;
  // The database file as it was matched against the journal.
  TJetFileNow File;
  // For jkSeveral, the paths of the journals that claim the file.
  std::vector<std::string> Claimants;
  // For jkHeldBack, why the journal beside the file is not rolled back.
  std::string Why;
  // For jkOther, the file that set the mark; unknown where the mark holds
  // only the journal's path.
  TJetFileId MarkSetBy;
  // The journal (or the mark) is another file's: the file is never
  // written while it is there, and readers are told.
  bool OfAnotherFile() const {
    return Kind == jkOther || Kind == jkOtherFiles || Kind == jkMarkedCopy || Kind == jkSeveral;
  }
  bool SameFile(const TJetJournalLook& O) const {
    return Kind == O.Kind && Device == O.Device && Inode == O.Inode && Size == O.Size &&
           ChangeNanoseconds == O.ChangeNanoseconds;
  }
  // The file may hold half a commit that is never undone on this look: a
  // connection that never writes refuses it, one that may reads it with a
  // warning and does not write it.
  bool KeptFromReaders() const { return Kind == jkLink || Kind == jkHeldBack; }
  // Any other program's file at the name, or a journal: the file is not
  // written while it is there.
  bool Blocks() const { return Kind != jkNone; }
};

// The rollback journal of a commit, a file beside the database (PathOf).
// Before a commit overwrites a page of the file, the page's bytes as they
// are (and the file's length) are written to the journal and synced; then
// the pages are written and the file is synced; then the journal is removed
// and its folder synced. A journal left behind by a crash is rolled back
// when a connection that may write the file next opens or reads it, so the
// file holds the state before the commit or after it, never a mixture.
// A journal is rolled back only into the file and the state it was written
// for: every page it names must hold, sector by sector, the bytes the
// journal kept or those its commit wrote (a power cut may tear a page
// write between sectors), the header page must be the one it was written
// for and the file's length must lie between the commit's old and new
// lengths; otherwise, and when the journal is damaged, nothing is changed,
// the journal is kept and the file is not written while it is there.
// While a commit runs, the file carries a mark naming its journal (an
// extended attribute), which every name of the file sees: a commit cut
// short through one name (a hard link, or a name the file had before a
// rename) is found through any other.
class TJetJournal {
 public:
  // The journal's path: beside the file the name resolves to (symbolic
  // links followed), named after it plus "-journal"; a name the file
  // system would find too long gets a shorter one ending in ".journal",
  // made from the start of the file's name and a hash of all of it, which
  // no other file's journal name can equal.
  static std::string PathOf(const std::string& FileName);
  // What lies at the journal's path. Opens nothing but a regular file (the
  // target of a link only to see whether it is a journal), never waiting
  // on it. File, when known, tells a journal written for another file
  // (jkOtherFiles) from one that may be this file's (jkLive), and a link
  // to another file's journal (jkNotRegular) from one to this file's
  // (jkLink). A path that leads nowhere (missing, a loop of symbolic
  // links, a name too long) holds nothing (jkNone).
  static TJetJournalLook Look(const std::string& JournalPath, const TJetFileNow& File = {});
  // Where the journal of the file open as Fd (the file File) lies when
  // nothing lies at its own path (OwnPath): where the file's mark leads (a
  // commit cut short through another name of the file), or else a live
  // journal in the folder of OwnPath written for this very file (renamed
  // after a commit cut short where no mark could be kept). The folder is
  // searched where the file system keeps no marks, and with Search where
  // the file carries none. Sets Path to where the journal lies. The kind
  // is jkLive (or jkUnreadable) for a journal of this file, jkOther when
  // the mark names a live journal of another file (the file is a copy),
  // jkMarkedCopy when the mark was set by another file (it records which)
  // and names no journal any more (the file is a copy made before that
  // file was rolled back), jkSeveral when the folder holds more than one
  // journal written for the file (Path is the first by name, Claimants
  // all of them), jkNone when nothing leads to a journal: a mark
  // this file set (or one that does not say which file set it) that names
  // no journal (left behind, or a path that cannot be looked up) is no
  // unfinished commit. Trail, when given, says what the look went by. A
  // mark that cannot be read (any error but "no such attribute" or "not
  // supported") raises the system's error naming the file (FileName).
  struct TTrail {
    // The path the file's mark names, whatever lies there (empty: the file
    // carries no mark).
    std::string Marked;
    // The file system keeps no marks: the folder was searched.
    bool NoMarks = false;
  };
  static TJetJournalLook LookElsewhere(int Fd, const std::string& FileName,
                                       const TJetFileNow& File, const std::string& OwnPath,
                                       bool Search, std::string& Path, TTrail* Trail = nullptr);
  // Which of two journals of the file goes first, where the mark of the
  // file open as Fd (set by this file, or not saying who set it) names
  // another than AtOwn, the one at OwnPath. Every commit marks the file
  // with its own journal, yet journals can be moved: their names do not
  // order them, their pages do. The later commit's journal fits the file
  // as it is (every page it names holds its before- or after-image) and
  // the earlier one fits the file the later one leaves; both orders are
  // tried without writing anything. jkLive (Path set to the marked one):
  // the marked one goes first. jkNone: there is no other journal of the
  // file, or the one beside goes first (the marked one then fits the file
  // it leaves, and is found through the mark). jkHeldBack (Path set to
  // OwnPath, Why and Claimants to say why): the marked journal is not
  // there whole (missing, cut short, damaged, unreadable, not a journal,
  // another file's), or neither order is proven, or both are and their
  // outcomes differ; neither journal is rolled back. Fails with the
  // system's error naming the file when the mark cannot be read (any
  // failure but "no such attribute" and "not supported"): no journal is
  // decided on, the file's own neither, until it can be read.
  static TJetJournalLook LaterMarked(int Fd, const std::string& FileName,
                                     const TJetFileNow& File, const std::string& OwnPath,
                                     const TJetJournalLook& AtOwn, std::string& Path);
  // Whether the file open as Fd carries a mark that it set itself and
  // whose journal is gone: a commit that ended left it behind (it died
  // between removing its journal and its mark). With Remove, the mark is
  // removed then; only under the writer lock, where no commit of another
  // connection holds a mark whose journal is not yet in place. Journal,
  // when given and the answer is true, is set to the path the mark named.
  static bool MarkLeftBehind(int Fd, bool Remove = false, std::string* Journal = nullptr);

  // Writes Pages (sorted by page number) to the file open as Fd through the
  // journal. On failure, the removal of the journal included, the file is
  // restored from the journal before the error, naming the file and the
  // system's reason, is raised; a restore that fails too leaves the journal
  // for the next open to roll back, and the error says that the file may
  // hold the commit until then. JournalPath, when given, is PathOf
  // (FileName), known already. With Prepared, the commit stops once its
  // pages are in the file and synced, its journal still in place: Prepared
  // finishes it or undoes it (an update that commits with other files).
  static void Commit(int Fd, const std::string& FileName, int32_t PageSize,
                     const std::vector<TJetJournalPage>& Pages,
                     const std::string& JournalPath = {}, TJetPreparedCommit* Prepared = nullptr);

  // A journal left behind at JournalPath, for the file open as Fd (for
  // writing, under the writer and commit locks): a live one is checked
  // whole against the file, rolled back and removed; one the previous
  // layout left before its commit touched the file is removed. True when
  // there was one of ours and it is gone. Sets Refusal (the error writes
  // get) and changes nothing when the journal is damaged or does not fit
  // the file, when another file lies at the name, or when the journal
  // was written for another file (JournalWrittenFor); raises the system's
  // error when the restore itself fails (the journal is kept for the next
  // try). With Elsewhere (a journal found by LookElsewhere, not beside
  // the file), a journal of the earlier layout, which does not say which
  // file it was written for, is refused too. With MarkFirst (a journal
  // nothing on the file leads to), the file is marked with the journal's
  // path before its pages are written back, and the rollback refused where
  // the mark cannot be set: cut short, it is found as any other.
  static bool Recover(int Fd, const std::string& FileName, const std::string& JournalPath,
                      int32_t PageSize, std::string& Refusal, bool Elsewhere = false,
                      bool MarkFirst = false);
  // For a connection that never writes the file: raises EJetError when a
  // live journal lies there (the unfinished commit, or why the journal
  // cannot be rolled back); reads only.
  static void CheckReadable(int Fd, const std::string& FileName, const std::string& JournalPath,
                            const TJetJournalLook& Look);
  // The error a file with something in the way of its journal gives to
  // writes.
  static std::string RefusalOf(const std::string& FileName, const std::string& JournalPath,
                               const TJetJournalLook& Look);
  // Rolls back, on the user's word, a journal that was refused because the
  // file does not fit it (its pages, its header page): only the journal
  // itself must be whole, of pages of the size the file's header page
  // gives, and the file's length must lie
  // between the lengths its commit could leave it at (at another length it
  // is no file this journal was written for). The journal is JournalPath
  // when the user names it by its path: it must then have been written
  // for this very file (JournalWrittenFor), lie beside it, or be the one
  // the file's mark names (the original's, of a copy made while its commit
  // was unfinished; with a mark that records the file that set it, written
  // for that file). Else it is the file's own, as a connection finds it
  // (beside the file, where its mark leads, in its folder), which must
  // have been written for this very file (or, beside it, be of the earlier
  // layout, which does not say): a journal of another file is taken only
  // when named. Runs under the file's writer and commit locks; writes the
  // pages the journal kept into the file, cuts the file to its old length,
  // removes the file's mark when it names the journal, and removes the
  // journal only when it was written for this very file (or is of the
  // earlier layout and lies beside it): one of another file stays that
  // file's way back. Raises EJetError, changing nothing, when the journal
  // is damaged, missing, or another file's that was not named; returns
  // what was done, in words. The module's access.roll_back_journal and
  // jetdump --roll-back-journal both call it.
  static std::string RollBackOnRequest(const std::string& FileName,
                                       const std::string& JournalPath = {});

 private:
  // Rolls the journal at Path back into the file open as Fd on the user's
  // word, once chosen; Own is the path of the journal beside the file.
  // EarlierNext: Path is the later journal the mark names, and the earlier
  // one beside the file goes next (it is moved to Path). MarkUnread: the
  // error of the file's mark that could not be read when it was to go.
  static std::string RollBackNamed(int Fd, const std::string& FileName, const std::string& Path,
                                   const std::string& Own, int32_t FilePageSize,
                                   bool EarlierNext = false, int* MarkUnread = nullptr);
  // After the first of two journals was rolled back on the user's word (the
  // one beside, BesideFirst, or the later one at Later), the other, where it
  // is still there and the file's: what was done (empty: nothing).
  // MarkUnread as for RollBackNamed, of the last one rolled back.
  static std::string RollBackSecond(int Fd, const std::string& FileName, const std::string& Own,
                                    const std::string& Later, bool BesideFirst,
                                    int32_t FilePageSize, int& MarkUnread);

 public:

  // Off only for measuring what the journal costs (ACCESS_JET_JOURNAL=off):
  // pages are then written straight into the file and nothing is synced.
  static bool Enabled();
};

// The 64-bit hash a journal is checked with: its checksum (over the
// records, then the header's fields), and the hashes of page images and
// of their sectors. Whole runs of eight bytes hash as one run.
uint64_t JetJournalHash(const uint8_t* Data, size_t Size);

// Test hook of the commit path, in builds made for tests only
// (ACCESS_JET_FAULT_HOOK defined; elsewhere it always returns 0):
// ACCESS_JET_FAULT="<action>:<n>" makes the n-th write step after the
// value was set (a journal write or sync, putting the journal in place, a
// page write, the file's sync, the journal's removal) end the process at
// once ("exit") or fail with a system error ("ENOSPC", "EIO", "EROFS"), as
// a crash or a full or failing disk would; several such, separated by
// commas, act each at its step. Returns the error number to fail with, 0
// to go on.
int JetFaultPoint();

}  // namespace ax
