// Commits through the rollback journal and files shared between processes:
// a writer that dies at any step of a commit, a commit that meets a full or
// failing disk, a file the process may not write, two writers of one file,
// and a reader that must see what another process committed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "JetTestFiles.h"
#include "JetWriteTools.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

namespace {

// The key column A of every live row of Table1.
std::multiset<std::string> Keys(TJetDatabase* Db) {
  std::multiset<std::string> R;
  TJetCursor C(Db->GetTable("Table1"));
  while (C.Next()) {
    auto Row = C.GetCurrentRow(nullptr);
    for (int32_t I = 0; I < Row->GetCount(); ++I)
      if (Row->GetName(I) == "A") R.insert(Row->PeekValue(I)->GetAsString());
  }
  return R;
}

std::multiset<std::string> KeysOfFile(const std::string& Path) {
  TOpenDb O(Path);
  return Keys(O.Db);
}

// One commit that touches many pages: new rows (the file grows), updates
// that move rows and change keys, deletes; Table1 has a primary key on A
// and an index on B.
void WriteOneCommit(TJetDatabase* Db, int32_t Round) {
  TJetTable* T = Db->GetTable("Table1");
  Db->BeginUpdate(true);
  std::vector<TJetRowId> Ids;
  for (int32_t N = 0; N < 120; ++N)
    Ids.push_back(T->AddRow(*RowSet(
        T, {{"A", "r" + std::to_string(Round) + "k" + std::to_string(N)},
            {"B", std::string(static_cast<size_t>(20 + N % 60), char('a' + N % 26))}})));
  for (int32_t N = 0; N < 30; ++N)
    T->UpdateRow(Ids[size_t(N)], *RowSet(T, {{"B", std::string(90, 'u')}}, /*Keep=*/true));
  for (int32_t N = 30; N < 50; ++N) T->DeleteRow(Ids[size_t(N)]);
  Db->CommitUpdate();
}

// Runs Fn in a child process with ACCESS_JET_FAULT set to Fault; its exit
// status (77 when the fault ended it).
int InChild(const std::string& Fault, const std::function<void()>& Fn) {
  pid_t Child = fork();
  if (Child == 0) {
    if (!Fault.empty()) setenv("ACCESS_JET_FAULT", Fault.c_str(), 1);
    int Code = 0;
    try {
      Fn();
    } catch (...) {
      Code = 3;
    }
    _exit(Code);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

// Puts Bytes back as the whole content of the file.
void WriteFileBytes(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

// In a child run as root: goes on as the user nobody, so that file
// permissions apply (exit 5 when that cannot be).
void BecomeOtherUser() {
  if (geteuid() != 0) return;
  const passwd* Nobody = getpwnam("nobody");
  if (!Nobody || setgid(Nobody->pw_gid) != 0 || setuid(Nobody->pw_uid) != 0) _exit(5);
}

struct TFaultGuard {
  explicit TFaultGuard(const std::string& Fault) { setenv("ACCESS_JET_FAULT", Fault.c_str(), 1); }
  ~TFaultGuard() { unsetenv("ACCESS_JET_FAULT"); }
};

}  // namespace

// A writer that dies at any write step of a commit (a journal write or
// sync, any page write, the file's sync, the journal's removal) leaves a
// file that, once opened again, is byte for byte the file before the
// commit or the file after it, with its indexes whole and no journal left.
TEST(JetJournal, ACrashAtAnyStepOfACommitLeavesTheFileBeforeOrAfterIt) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : {"V2003/testV2003.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(File);
    testtools::TTempDir Dir;
    const std::string Path = CopyInto(Dir, Sample(File));
    {
      TWritableDb W(Path);
      WriteOneCommit(W.Db, 0);
    }
    const std::vector<uint8_t> Before = ReadFileBytes(Path);
    ASSERT_EQ(InChild("", [&] {
                TWritableDb W(Path);
                WriteOneCommit(W.Db, 1);
              }),
              0);
    const std::vector<uint8_t> After = ReadFileBytes(Path);
    const std::multiset<std::string> KeysAfter = KeysOfFile(Path);
    WriteFileBytes(Path, Before);
    const std::multiset<std::string> KeysBefore = KeysOfFile(Path);
    ASSERT_NE(KeysBefore, KeysAfter);
    int32_t Crashes = 0;
    for (int32_t Step = 1;; ++Step) {
      SCOPED_TRACE("crash at write step " + std::to_string(Step));
      const int Code = InChild("exit:" + std::to_string(Step), [&] {
        TWritableDb W(Path);
        WriteOneCommit(W.Db, 1);
      });
      if (Code == 0) break;  // the commit has fewer steps
      ASSERT_EQ(Code, 77);
      ++Crashes;
      // Opening rolls a journal left behind back.
      const std::multiset<std::string> Read = KeysOfFile(Path);
      EXPECT_FALSE(fs::exists(Path + "-journal"));
      const std::vector<uint8_t> Now = ReadFileBytes(Path);
      EXPECT_TRUE(Now == Before || Now == After);
      EXPECT_TRUE(Read == KeysBefore || Read == KeysAfter);
      ExpectIndexesCheckOut(Path);
      WriteFileBytes(Path, Before);
    }
    // Journal writes, its sync, page writes, the file's sync, the removal.
    EXPECT_GT(Crashes, 10);
  }
}

// A commit whose write fails (full disk, input/output error, read-only
// file system) at any step raises the system's reason with the file's
// name and leaves the file byte for byte as it was; after a rollback the
// connection writes again.
TEST(JetJournal, AFailedCommitLeavesTheFileAsItWas) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  struct TCase {
    const char* Fault;
    const char* Reason;
  } Cases[] = {{"ENOSPC", "No space left on device"},
               {"EIO", "Input/output error"},
               {"EROFS", "Read-only file system"}};
  int32_t Failed = 0;
  for (const TCase& C : Cases) {
    for (int32_t Step = 1; Step < 400; Step += 7) {
      SCOPED_TRACE(std::string(C.Fault) + " at step " + std::to_string(Step));
      TWritableDb W(Path);
      std::string Error;
      {
        TFaultGuard Fault(std::string(C.Fault) + ":" + std::to_string(Step));
        Error = ErrorOf([&] { WriteOneCommit(W.Db, 1); });
      }
      if (Error == "(no error)") {  // the commit has fewer steps
        W.Db->Close();
        WriteFileBytes(Path, Before);
        break;
      }
      ++Failed;
      EXPECT_NE(Error.find("\"" + Path), std::string::npos) << Error;
      EXPECT_NE(Error.find(C.Reason), std::string::npos) << Error;
      EXPECT_TRUE(ReadFileBytes(Path) == Before);
      EXPECT_FALSE(fs::exists(Path + "-journal"));
      // The update is rolled back already: committing it again refuses
      // rather than writing its pages or reporting them written.
      EXPECT_FALSE(W.Db->InUpdate);
      EXPECT_EQ(ErrorOf([&] { W.Db->CommitUpdate(); }),
                "EJetError: The update cannot be committed: its commit failed and it was rolled "
                "back");
      EXPECT_TRUE(ReadFileBytes(Path) == Before);
      EXPECT_EQ(KeysOfFile(Path), Keys(W.Db));
      W.Db->RollbackUpdate();
      W.Db->Close();
      EXPECT_TRUE(ReadFileBytes(Path) == Before);
    }
  }
  EXPECT_GT(Failed, 9);
  // The next update of the connection commits as usual.
  TWritableDb W(Path);
  {
    TFaultGuard Fault("EIO:3");
    EXPECT_NE(ErrorOf([&] { WriteOneCommit(W.Db, 1); }), "(no error)");
  }
  WriteOneCommit(W.Db, 2);
  EXPECT_EQ(Keys(W.Db).count("r2k0"), 1u);
  EXPECT_EQ(Keys(W.Db).count("r1k0"), 0u);
  W.Db->Close();
  EXPECT_EQ(KeysOfFile(Path).count("r2k0"), 1u);
  ExpectIndexesCheckOut(Path);
}

// A real limit: a process that may not grow the file past its size fails
// its commit with the system's error, and the file stays as it was.
TEST(JetJournal, AFileSizeLimitFailsTheCommitAndKeepsTheFile) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  const int Code = InChild("", [&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit L {};
    L.rlim_cur = L.rlim_max = rlim_t(Before.size() + 8192);
    setrlimit(RLIMIT_FSIZE, &L);
    TWritableDb W(Path);
    const std::string Error = ErrorOf([&] { WriteOneCommit(W.Db, 1); });
    _exit(Error.find("File too large") != std::string::npos &&
                  Error.find("as it was before the commit") != std::string::npos
              ? 0
              : 1);
  });
  EXPECT_EQ(Code, 0);
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
}

// A journal left by a crash is rolled back by the next open that may write
// the file, also one asked to be read-only, and by the next statement of a
// connection that was open before; a process that may not write the file
// refuses to read the half-written commit.
TEST(JetJournal, AJournalLeftBehindIsRolledBackBeforeAnythingIsRead) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  fs::permissions(Dir.Path(), fs::perms::all);
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  // Crash after the first page of the commit reached the file: the step
  // after the journal's writes and its sync.
  auto CrashMidCommit = [&] {
    for (int32_t Step = 4; Step < 12; ++Step) {
      WriteFileBytes(Path, Before);
      ASSERT_EQ(InChild("exit:" + std::to_string(Step), [&] {
                  TWritableDb W(Path);
                  WriteOneCommit(W.Db, 1);
                }),
                77);
      if (ReadFileBytes(Path) != Before) return;
    }
    FAIL() << "no crash left a changed file";
  };
  CrashMidCommit();
  ASSERT_TRUE(fs::exists(Path + "-journal"));
  // Not allowed to write the file: the open is refused, nothing changes.
  fs::permissions(Path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::vector<uint8_t> Torn = ReadFileBytes(Path);
  const int Code = InChild("", [&] {
    BecomeOtherUser();
    TJetDatabase Db;
    const std::string Error = ErrorOf([&] { Db.Open(Path, /*AReadOnly=*/true); });
    if (Error.find("has an unfinished commit") != std::string::npos) _exit(0);
    std::fprintf(stderr, "%s\n", Error.c_str());
    _exit(1);
  });
  if (Code == 5) GTEST_SKIP() << "cannot run as another user";
  EXPECT_EQ(Code, 0);
  EXPECT_TRUE(ReadFileBytes(Path) == Torn);
  fs::permissions(Path, fs::perms::owner_read | fs::perms::owner_write);
  // A read-only open that may write the file rolls the journal back.
  {
    TJetDatabase Db;
    Db.Open(Path, /*AReadOnly=*/true);
  }
  EXPECT_FALSE(fs::exists(Path + "-journal"));
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
  ExpectIndexesCheckOut(Path);
  // A reader open before the crash rolls it back at its next statement.
  TOpenDb Reader(Path);
  const std::multiset<std::string> KeysBefore = Keys(Reader.Db);
  CrashMidCommit();
  ASSERT_TRUE(fs::exists(Path + "-journal"));
  Reader.Db->BeginStatement();
  EXPECT_EQ(Keys(Reader.Db), KeysBefore);
  Reader.Db->EndStatement();
  EXPECT_FALSE(fs::exists(Path + "-journal"));
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
}

// Without write permission (and without asking for read-only), writes are
// refused with the file's name and the reason, and the file is not changed.
TEST(JetJournal, AFileThatMayNotBeWrittenRefusesWrites) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  fs::permissions(Dir.Path(), fs::perms::all);
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  fs::permissions(Path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  const int Code = InChild("", [&] {
    BecomeOtherUser();
    TJetDatabases List;
    TJetDatabase* Db = List.Add(std::make_unique<TJetDatabase>(&List));
    Db->Open(Path);
    TJetTable* T = Db->GetTable("Table1");
    const std::string Want = "EJetError: Cannot write to the database file \"" + Path +
                             "\": Permission denied";
    const std::string Single = ErrorOf([&] { T->AddRow(*RowSet(T, {{"A", "x"}})); });
    const std::string InUpdate = ErrorOf([&] { WriteOneCommit(Db, 1); });
    Db->Close();
    _exit(Single == Want && InUpdate == Want ? 0 : 1);
  });
  if (Code == 5) GTEST_SKIP() << "cannot run as another user";
  EXPECT_EQ(Code, 0);
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
}

// Two processes writing one file take turns: the second writer waits for
// the first one's update to end, and past its time-out it is told that the
// file is busy; a reader sees the other process's commit at its next
// statement, and a writer starts its update from that commit.
TEST(JetJournal, WritersOfTwoProcessesTakeTurnsAndReadersSeeTheirCommits) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  int ToChild[2], FromChild[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(FromChild), 0);
  auto Signal = [](int Fd) { ASSERT_EQ(write(Fd, "x", 1), 1); };
  auto Await = [](int Fd) {
    char C;
    ASSERT_EQ(read(Fd, &C, 1), 1);
  };
  pid_t Child = fork();
  if (Child == 0) {
    int Code = 0;
    try {
      TWritableDb W(Path);
      TJetTable* T = W.Db->GetTable("Table1");
      // An update held open until the parent has been refused.
      W.Db->BeginUpdate(true);
      T->AddRow(*RowSet(T, {{"A", "child 1"}}));
      Signal(FromChild[1]);
      Await(ToChild[0]);
      W.Db->CommitUpdate();
      Signal(FromChild[1]);
      // A second commit, made while the parent waits for the writer lock.
      Await(ToChild[0]);
      W.Db->BeginUpdate(true);
      Signal(FromChild[1]);
      usleep(300000);
      T->AddRow(*RowSet(T, {{"A", "child 2"}}));
      W.Db->CommitUpdate();
      W.Db->Close();
    } catch (...) {
      Code = 3;
    }
    _exit(Code);
  }
  Await(FromChild[0]);
  TWritableDb W(Path);
  W.Db->LockTimeout = 200;
  TOpenDb Reader(Path);
  TJetTable* T = W.Db->GetTable("Table1");
  const std::multiset<std::string> Start = Keys(Reader.Db);
  EXPECT_EQ(ErrorOf([&] { T->AddRow(*RowSet(T, {{"A", "parent 1"}})); }),
            "EJetError: Database file \"" + Path + "\" is busy: another connection is writing it");
  Signal(ToChild[1]);
  Await(FromChild[0]);
  // The reader's next statement sees the commit.
  Reader.Db->BeginStatement();
  std::multiset<std::string> Seen = Keys(Reader.Db);
  Reader.Db->EndStatement();
  EXPECT_EQ(Seen.count("child 1"), 1u);
  EXPECT_EQ(Seen.size(), Start.size() + 1);
  // The parent's write waits for the child's second update and builds on it.
  Signal(ToChild[1]);
  Await(FromChild[0]);
  W.Db->LockTimeout = 5000;
  T->AddRow(*RowSet(T, {{"A", "parent 1"}}));
  int Status = 0;
  waitpid(Child, &Status, 0);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  W.Db->Close();
  const std::multiset<std::string> End = KeysOfFile(Path);
  for (const char* K : {"child 1", "child 2", "parent 1"}) EXPECT_EQ(End.count(K), 1u) << K;
  EXPECT_EQ(End.size(), Start.size() + 3);
  ExpectIndexesCheckOut(Path);
  for (int Fd : {ToChild[0], ToChild[1], FromChild[0], FromChild[1]}) close(Fd);
}

// A file of the journal's name that is not a journal is neither rolled back
// nor overwritten nor removed: the file opens and reads, and a commit is
// refused with the reason and leaves both files as they were.
TEST(JetJournal, AForeignFileOfTheJournalsNameIsLeftAlone) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  const std::vector<uint8_t> Foreign{'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
  WriteFileBytes(Path + "-journal", Foreign);
  TWritableDb W(Path);
  EXPECT_EQ(Keys(W.Db).size(), 2u);
  EXPECT_EQ(ErrorOf([&] { WriteOneCommit(W.Db, 1); }),
            "EJetError: Cannot create the journal \"" + Path +
                "-journal\": File exists; the database file was not changed");
  W.Db->RollbackUpdate();
  W.Db->Close();
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
  EXPECT_TRUE(ReadFileBytes(Path + "-journal") == Foreign);
}
