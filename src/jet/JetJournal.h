// What keeps a file whole while several processes share it and when one of
// them dies during a commit: the locks that order writers and readers, and
// the rollback journal of a commit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ax {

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
// A lock the file system does not support (no locking on a network share)
// is treated as granted.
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

  std::string FileName;

 private:
  // F_RDLCK, F_WRLCK or F_UNLCK on Length bytes from Offset; false when
  // another holds one of them.
  bool Set(int64_t Offset, short Type, int64_t Length = 1);
  void Wait(int64_t Offset, short Type, int32_t TimeoutMs, const char* Why, int64_t Length = 1);
  int Fd_ = -1;
  bool Writer_ = false;
  bool Shared_ = false;
  bool Exclusive_ = false;
  bool Unsupported_ = false;
};

// One page a commit writes: its number and its image as it goes to the file.
struct TJetJournalPage {
  int32_t Page = 0;
  const uint8_t* Image = nullptr;
};

// The rollback journal of a commit, a file beside the database (its name
// plus "-journal"). Before a commit overwrites a page of the file, the
// page's bytes as they are (and the file's length) are written to the
// journal and synced; then the pages are written and the file is synced;
// then the journal is removed. A journal left behind by a crash is rolled
// back when the file is next opened, so the file holds the state before
// the commit or after it, never a mixture.
class TJetJournal {
 public:
  static std::string PathOf(const std::string& FileName) { return FileName + "-journal"; }
  static bool Exists(const std::string& FileName);
  // The same for the journal's own path (PathOf), which a caller that asks
  // often keeps.
  static bool ExistsAt(const std::string& JournalPath);

  // Writes Pages (sorted by page number) to the file open as Fd through the
  // journal. On failure the file is restored from the journal and the
  // error, naming the file and the system's reason, is raised; a restore
  // that fails too leaves the journal for the next open to roll back.
  static void Commit(int Fd, const std::string& FileName, int32_t PageSize,
                     const std::vector<TJetJournalPage>& Pages);

  // Rolls a journal left behind back into the file open as Fd (for
  // writing) and removes it; a journal that is not whole (the crash came
  // before it was synced, so the file was not touched yet) is removed.
  // True when there was a journal.
  static bool Recover(int Fd, const std::string& FileName, int32_t PageSize);

  // Off only for measuring what the journal costs (ACCESS_JET_JOURNAL=off):
  // pages are then written straight into the file and nothing is synced.
  static bool Enabled();
};

// Test hook of the commit path: ACCESS_JET_FAULT="<action>:<n>" makes the
// n-th write step after the value was set (a journal write or sync, a page
// write, the file's sync, the journal's removal) end the process at once
// ("exit") or fail with a system error ("ENOSPC", "EIO", "EROFS"), as a
// crash or a full or failing disk would. Returns the error number to fail
// with, 0 to go on.
int JetFaultPoint();

}  // namespace ax
