// Commits through the rollback journal and files shared between processes:
// a writer that dies at any step of a commit, a commit that meets a full or
// failing disk, a file the process may not write, two writers of one file,
// and a reader that must see what another process committed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "jet/JetIndex.h"
#include "jet/JetJournal.h"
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
    } catch (const std::exception& E) {
      std::fprintf(stderr, "%s\n", E.what());
      Code = 3;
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

// Ends a child's commit on the file (from the content Before) at the first
// write step after which the file has changed: the file then holds part of
// the commit, and its journal lies beside it.
void CrashMidCommit(const std::string& Path, const std::vector<uint8_t>& Before) {
  for (int32_t Step = 3; Step < 12; ++Step) {
    WriteFileBytes(Path, Before);
    ASSERT_EQ(InChild("exit:" + std::to_string(Step), [&] {
                TWritableDb W(Path);
                WriteOneCommit(W.Db, 1);
              }),
              77);
    if (ReadFileBytes(Path) != Before) return;
  }
  FAIL() << "no crash left a changed file";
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
      // Opening for writing rolls a journal left behind back.
      { TWritableDb Rolls(Path); }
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
    for (int32_t Step = 1; Step < 400; ++Step) {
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
// the file and by the next statement of a connection that was open before;
// a connection that never writes the file (read-only, or a process that may
// not write it) refuses to read the half-written commit and changes nothing.
TEST(JetJournal, AJournalLeftBehindIsRolledBackBeforeAnythingIsRead) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  fs::permissions(Dir.Path(), fs::perms::all);
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  CrashMidCommit(Path, Before);
  ASSERT_TRUE(fs::exists(Path + "-journal"));
  const std::vector<uint8_t> Torn = ReadFileBytes(Path);
  const std::vector<uint8_t> Journal = ReadFileBytes(Path + "-journal");
  const std::string Unfinished = "EJetError: The database file \"" + Path +
                                 "\" has an unfinished commit (journal \"" + Path +
                                 "-journal\"); open it once for writing (not ReadOnly) to undo it";
  // Read-only: refused, nothing written.
  for (const bool Exclusive : {false, true}) {
    TJetDatabase Db;
    EXPECT_EQ(ErrorOf([&] { Db.Open(Path, /*AReadOnly=*/true, Exclusive); }), Unfinished);
  }
  EXPECT_TRUE(ReadFileBytes(Path) == Torn);
  EXPECT_TRUE(ReadFileBytes(Path + "-journal") == Journal);
  // jetdump reports the journal rather than checking half a commit.
  const auto Check = testtools::RunCommand(std::string(JETDUMP_PATH) + " --check-indexes '" + Path + "'");
  EXPECT_FALSE(Check.Ok());
  EXPECT_NE(Check.Out.find("live journal: " + Path + "-journal"), std::string::npos) << Check.Out;
  // Not allowed to write the file: the open is refused, nothing changes.
  fs::permissions(Path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const int Code = InChild("", [&] {
    BecomeOtherUser();
    TJetDatabase Db;
    const std::string Error = ErrorOf([&] { Db.Open(Path); });
    if (Error.find("has an unfinished commit") != std::string::npos) _exit(0);
    std::fprintf(stderr, "%s\n", Error.c_str());
    _exit(1);
  });
  if (Code != 5) EXPECT_EQ(Code, 0);
  EXPECT_TRUE(ReadFileBytes(Path) == Torn);
  fs::permissions(Path, fs::perms::owner_read | fs::perms::owner_write);
  // An open that may write the file rolls the journal back.
  { TWritableDb W(Path); }
  EXPECT_FALSE(fs::exists(Path + "-journal"));
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
  ExpectIndexesCheckOut(Path);
  // A read-only connection open before the crash refuses its next
  // statement until a writer has rolled the journal back.
  TOpenDb Reader(Path);
  const std::multiset<std::string> KeysBefore = Keys(Reader.Db);
  CrashMidCommit(Path, Before);
  ASSERT_TRUE(fs::exists(Path + "-journal"));
  EXPECT_EQ(ErrorOf([&] { Reader.Db->BeginStatement(); }), Unfinished);
  { TWritableDb W(Path); }
  EXPECT_FALSE(fs::exists(Path + "-journal"));
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
  Reader.Db->BeginStatement();
  EXPECT_EQ(Keys(Reader.Db), KeysBefore);
  Reader.Db->EndStatement();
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

// Whatever else lies at the journal's name (another program's file, a FIFO,
// a folder, a symbolic link, even one to a journal of ours) is neither
// opened in a way that could hang, nor rolled back, overwritten or removed:
// the file opens and reads, read-only and for writing, jetdump checks it,
// and writes are refused with the reason, leaving both as they were.
TEST(JetJournal, AnythingElseAtTheJournalsNameIsLeftAlone) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::string Journal = Path + "-journal";
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  // A live journal of ours elsewhere, for the link to lead to.
  const std::string Other = CopyInto(Dir, Sample("V2003/testV2003.mdb"), "other.mdb");
  CrashMidCommit(Other, ReadFileBytes(Other));
  ASSERT_TRUE(fs::exists(Other + "-journal"));
  const std::vector<uint8_t> OtherJournal = ReadFileBytes(Other + "-journal");
  const std::string NotOurs = "is not a journal of this module; move it away";
  const std::string NotRegular = "is not a regular file; move it away";
  struct TCase {
    const char* Kind;
    std::function<void()> Make;
    std::string Reason;
  } Cases[] = {
      {"another program's file",
       [&] { WriteFileBytes(Journal, {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'}); }, NotOurs},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(Journal.c_str(), 0600), 0); }, NotRegular},
      {"a folder", [&] { fs::create_directory(Journal); }, NotRegular},
      {"a link to a journal of ours", [&] { fs::create_symlink(Other + "-journal", Journal); },
       NotRegular},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Kind);
    C.Make();
    const auto Status = fs::symlink_status(Journal);
    // In a child with a time limit: a FIFO opened the wrong way blocks.
    const int Code = InChild("", [&] {
      alarm(20);
      {
        TOpenDb Reader(Path);
        if (Keys(Reader.Db).size() != 2) _exit(10);
      }
      TWritableDb W(Path);
      if (Keys(W.Db).size() != 2) _exit(11);
      const std::string Error = ErrorOf([&] { WriteOneCommit(W.Db, 1); });
      const std::string Want = "EJetError: Cannot write to the database file \"" + Path + "\": \"" +
                               Journal + "\", where its journal goes, " + C.Reason;
      if (Error != Want) {
        std::fprintf(stderr, "%s\n", Error.c_str());
        _exit(12);
      }
      W.Db->RollbackUpdate();
      W.Db->Close();
      _exit(0);
    });
    EXPECT_EQ(Code, 0);
    ExpectIndexesCheckOut(Path);
    EXPECT_TRUE(ReadFileBytes(Path) == Before);
    EXPECT_EQ(fs::symlink_status(Journal).type(), Status.type());
    EXPECT_TRUE(ReadFileBytes(Other + "-journal") == OtherJournal);
    fs::remove(Journal);
  }
  // Once it is gone, the file is written again.
  TWritableDb W(Path);
  WriteOneCommit(W.Db, 1);
  W.Db->Close();
  EXPECT_FALSE(fs::exists(Journal));
  ExpectIndexesCheckOut(Path);
}

namespace {

// What a journal that must not be rolled back leaves: the file and the
// journal byte for byte as they were, writes refused with an error naming
// the journal and what to do (the roll-back on request only where it takes
// the journal: OnRequest), read-only opens refused with it too.
void ExpectJournalKept(const std::string& Path, const std::string& Why, bool OnRequest = true) {
  SCOPED_TRACE(Why);
  const std::string Journal = Path + "-journal";
  const std::vector<uint8_t> File = ReadFileBytes(Path);
  const std::vector<uint8_t> Kept = ReadFileBytes(Journal);
  const std::string Start = "EJetError: Cannot use the journal \"" + Journal +
                            "\" of the database file \"" + Path + "\": ";
  // The advice never makes the damage lasting: the journal is kept.
  const std::string End =
      ". Nothing was changed; the file may hold half of a commit and is not written while the "
      "journal is there. " +
      (OnRequest ? "Keep the journal: if nothing else wrote the file since the crash, "
                   "access.roll_back_journal(\"" + Path + "\") puts the file back as it was "
                   "before that commit"
                 : std::string("The journal cannot be rolled back, on request either: keep a copy "
                               "of it and of the file; the file is written again, as it is, once "
                               "the journal is moved away"));
  auto Says = [&](const std::string& E) {
    return E.rfind(Start, 0) == 0 && E.find(Why) == Start.size() &&
           E.size() > End.size() && E.compare(E.size() - End.size(), End.size(), End) == 0;
  };
  {
    TJetDatabase Db;
    const std::string E = ErrorOf([&] { Db.Open(Path, /*AReadOnly=*/true); });
    EXPECT_TRUE(Says(E)) << E;
  }
  {
    // The file may hold half a commit: reading it may fail, writing is
    // refused before anything is read.
    TWritableDb W(Path);
    const std::string Single = ErrorOf([&] {
      TJetTable* T = W.Db->GetTable("Table1");
      T->AddRow(*RowSet(T, {{"A", "x"}}));
    });
    EXPECT_TRUE(Says(Single) || Single.find("Invalid page number") != std::string::npos) << Single;
    const std::string InUpdate = ErrorOf([&] { W.Db->BeginUpdate(true); });
    EXPECT_TRUE(Says(InUpdate)) << InUpdate;
    W.Db->RollbackUpdate();
    // Reading goes on, with the warning (once) that names the journal.
    const std::string Warning = W.Db->TakeJournalWarning();
    EXPECT_TRUE(Says("EJetError: " + Warning)) << Warning;
    EXPECT_EQ(W.Db->TakeJournalWarning(), "");
  }
  EXPECT_TRUE(ReadFileBytes(Path) == File);
  EXPECT_TRUE(ReadFileBytes(Journal) == Kept);
}

// The start of the warning a file gets whose journal was written for
// another file (another device or inode).
std::string NotItsJournal(const std::string& Path) {
  return "The database file \"" + Path + "\" is not the file the journal \"" + Path +
         "-journal\" was written for: it was written for another file";
}

// What a journal of another file leaves, where it is never rolled back: a
// connection, read-only or not, reads the file with a warning that starts
// with Start and never advises opening it for writing, and is refused
// writes with that warning. The warning.
std::string ExpectReadWithWarningOnly(const std::string& Path, const std::string& Start) {
  std::string Said;
  for (const bool ReadOnly : {false, true}) {
    SCOPED_TRACE(ReadOnly ? "read-only" : "for writing");
    TJetDatabases List;
    TJetDatabase* Db = List.Add(std::make_unique<TJetDatabase>(&List));
    Db->Open(Path, ReadOnly);
    const std::string Warning = Db->TakeJournalWarning();
    EXPECT_EQ(Warning.rfind(Start, 0), 0u) << Warning;
    EXPECT_EQ(Warning.find("open it once for writing"), std::string::npos) << Warning;
    if (!ReadOnly) {
      EXPECT_EQ(ErrorOf([&] { Db->BeginUpdate(true); }), "EJetError: " + Warning);
      Db->RollbackUpdate();
    }
    Said = Warning;
  }
  return Said;
}

}  // namespace

// A journal is rolled back only into the file and the state it was written
// for. Another database's journal (a Jet3 file's beside a Jet4 file) is
// written for another file: the file is read with a warning and not
// written. A journal of the same file that another program wrote past
// after the crash is kept and changes nothing. Moved away, either leaves
// the file whole, and written again.
TEST(JetJournal, AJournalOfAnotherFileOrStateIsNeverApplied) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  // Another database's journal.
  const std::string Jet3 = CopyInto(Dir, Sample("V1997/testV1997.mdb"), "jet3.mdb");
  CrashMidCommit(Jet3, ReadFileBytes(Jet3));
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  fs::copy_file(Jet3 + "-journal", Path + "-journal");
  const std::vector<uint8_t> Jet3Journal = ReadFileBytes(Path + "-journal");
  ExpectReadWithWarningOnly(Path, NotItsJournal(Path));
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
  EXPECT_TRUE(ReadFileBytes(Path + "-journal") == Jet3Journal);
  // Its own journal, after another program wrote the file: the commit's
  // pages now hold neither what the journal kept nor what it wrote.
  fs::remove(Path + "-journal");
  CrashMidCommit(Path, Before);
  const std::vector<uint8_t> Torn = ReadFileBytes(Path);
  WriteFileBytes(Path, Before);
  fs::rename(Path + "-journal", Path + "-aside");
  {
    TWritableDb W(Path);
    WriteOneCommit(W.Db, 7);
  }
  const std::vector<uint8_t> Written = ReadFileBytes(Path);
  fs::rename(Path + "-aside", Path + "-journal");
  ExpectJournalKept(Path, "page ");
  const std::string Stale = ErrorOf([&] { TJetDatabase Db; Db.Open(Path, true); });
  EXPECT_NE(Stale.find("of the file holds neither the bytes it kept nor those its commit wrote"),
            std::string::npos) << Stale;
  // The torn file, but with its header page changed (another program set
  // it): refused as well.
  std::vector<uint8_t> Header = Torn;
  Header[100] ^= 1;
  WriteFileBytes(Path, Header);
  ExpectJournalKept(Path, "page 0 of the file holds neither the bytes it kept nor those its "
                         "commit wrote");
  WriteFileBytes(Path, Written);
  // Moved away, the file is the other program's, whole.
  fs::remove(Path + "-journal");
  { TWritableDb W(Path); WriteOneCommit(W.Db, 8); }
  ExpectIndexesCheckOut(Path);
  EXPECT_EQ(KeysOfFile(Path).count("r8k0"), 1u);
  EXPECT_EQ(KeysOfFile(Path).count("r7k0"), 1u);
}

namespace {

// The fields of a journal, little-endian.
uint32_t GetLE32(const std::vector<uint8_t>& B, size_t At) {
  uint32_t V = 0;
  for (int I = 3; I >= 0; --I) V = (V << 8) | B[At + size_t(I)];
  return V;
}
void PutLE32(std::vector<uint8_t>& B, size_t At, uint32_t V) {
  for (size_t I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (8 * I));
}
void PutLE64(std::vector<uint8_t>& B, size_t At, uint64_t V) {
  for (size_t I = 0; I < 8; ++I) B[At + I] = uint8_t(V >> (8 * I));
}

// Header sizes and checksum places of the current layout and of the one
// before it (see JetJournal.cpp).
constexpr size_t kJournalHead = 56, kJournalSumAt = 48;
constexpr size_t kOldJournalHead = 48, kOldJournalSumAt = 40;

// Seals a journal again after a change, as one who forges it would: its
// checksum over the records, then over the header's fields.
void Reseal(std::vector<uint8_t>& J, size_t Head, size_t SumAt) {
  std::vector<uint8_t> Sum(J.begin() + std::ptrdiff_t(Head), J.end());
  Sum.insert(Sum.end(), J.begin() + 8, J.begin() + std::ptrdiff_t(SumAt));
  PutLE64(J, SumAt, JetJournalHash(Sum.data(), Sum.size()));
}

// One commit of WriteOneCommit on a file: the file before it and after it,
// the file a crash left half-way through it, and the journal beside that.
struct TCommitStates {
  std::vector<uint8_t> Before, After, Torn, Journal;
};

TCommitStates StatesOfOneCommit(const std::string& Path) {
  TCommitStates S;
  S.Before = ReadFileBytes(Path);
  EXPECT_EQ(InChild("", [&] {
              TWritableDb W(Path);
              WriteOneCommit(W.Db, 1);
            }),
            0);
  S.After = ReadFileBytes(Path);
  CrashMidCommit(Path, S.Before);
  S.Torn = ReadFileBytes(Path);
  S.Journal = ReadFileBytes(Path + "-journal");
  return S;
}

// Page N of a file's bytes.
std::vector<uint8_t> PageOf(const std::vector<uint8_t>& File, size_t N, size_t Ps) {
  return {File.begin() + std::ptrdiff_t(N * Ps), File.begin() + std::ptrdiff_t((N + 1) * Ps)};
}

// The pages inside the old length that a commit changed.
std::vector<size_t> ChangedPages(const TCommitStates& S, size_t Ps) {
  std::vector<size_t> R;
  for (size_t N = 0; N < S.Before.size() / Ps; ++N)
    if (PageOf(S.Before, N, Ps) != PageOf(S.After, N, Ps)) R.push_back(N);
  return R;
}

// File with page N replaced by the first Cut bytes of page N of First and
// the rest of page N of Second: a page write torn between two sectors.
std::vector<uint8_t> TearPage(std::vector<uint8_t> File, size_t N, size_t Ps, size_t Cut,
                              const std::vector<uint8_t>& First, const std::vector<uint8_t>& Second) {
  std::copy_n(First.begin() + std::ptrdiff_t(N * Ps), Cut, File.begin() + std::ptrdiff_t(N * Ps));
  std::copy_n(Second.begin() + std::ptrdiff_t(N * Ps + Cut), Ps - Cut,
              File.begin() + std::ptrdiff_t(N * Ps + Cut));
  return File;
}

// A journal of the previous layout for the commit of S, as that code wrote
// it: the pages the commit overwrote inside the old length with a hash of
// each whole image it wrote; with Header false, as it lay before its
// header was written.
std::vector<uint8_t> OldLayoutJournal(const TCommitStates& S, size_t Ps, bool Header) {
  std::vector<uint8_t> J(kOldJournalHead, 0);
  std::memcpy(J.data(), "AXJOURN2", 8);
  uint32_t Count = 0;
  for (size_t N : ChangedPages(S, Ps)) {
    const size_t At = J.size();
    J.resize(At + 16 + Ps, 0);
    PutLE32(J, At, uint32_t(N));
    const std::vector<uint8_t> After = PageOf(S.After, N, Ps);
    PutLE64(J, At + 8, JetJournalHash(After.data(), After.size()));
    std::copy_n(S.Before.begin() + std::ptrdiff_t(N * Ps), Ps, J.begin() + std::ptrdiff_t(At + 16));
    ++Count;
  }
  if (!Header) return J;
  PutLE32(J, 8, uint32_t(Ps));
  PutLE32(J, 12, Count);
  PutLE64(J, 16, S.Before.size());
  PutLE64(J, 24, S.After.size());
  PutLE64(J, 32, JetJournalHash(S.Before.data(), Ps));
  Reseal(J, kOldJournalHead, kOldJournalSumAt);
  return J;
}

}  // namespace

// A journal that is damaged (a torn header, records cut short, a bit
// flipped in a record or in the header, bytes after its records, a file of
// nine bytes or fewer, a header zeroed, a journal of the first layout) or
// forged with a checksum that fits (all of its records or the first one
// dropped) is kept, the file refused for writing and never deleted over:
// a journal is put in place whole, so that nothing at its name is one
// whose commit had not begun.
TEST(JetJournal, ADamagedOrForgedJournalIsKeptAndNeverPartlyApplied) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  CrashMidCommit(Path, Before);
  const std::vector<uint8_t> Torn = ReadFileBytes(Path);
  const std::vector<uint8_t> Live = ReadFileBytes(Path + "-journal");
  const size_t Record = 8 + 8 * (4096 / 512) + 4096;
  ASSERT_GT(Live.size(), kJournalHead + Record);
  ASSERT_EQ((Live.size() - kJournalHead) % Record, 0u);
  ASSERT_EQ(GetLE32(Live, 12), (Live.size() - kJournalHead) / Record);
  ASSERT_EQ(GetLE32(Live, kJournalHead), 0u);  // the header page comes first
  struct TDamage {
    const char* Why;
    std::function<void(std::vector<uint8_t>&)> Do;
  } Damages[] = {
      {"its checksum does not match: it is damaged", [](auto& J) { J[20] ^= 0x10; }},  // length
      {"its checksum does not match: it is damaged",
       [](auto& J) { J[kJournalHead + 8 + 300] ^= 1; }},  // a sector's hash
      {"its checksum does not match: it is damaged",
       [&](auto& J) { J[kJournalHead + Record - 7] ^= 1; }},  // a kept byte
      {"its checksum does not match: it is damaged",
       [](auto& J) { std::fill(J.begin() + 24, J.begin() + kJournalHead, 0); }},  // torn header
      {"its header is damaged", [](auto& J) { std::fill(J.begin() + 8, J.begin() + kJournalHead, 0); }},
      {"its records are cut short", [](auto& J) { J.resize(J.size() - 100); }},
      {"its header is cut short", [](auto& J) { J.resize(30); }},
      {"its header is cut short", [](auto& J) { J.resize(9); }},
      {"its header is cut short", [](auto& J) { J.resize(8); }},
      {"it is cut short to 3 bytes", [](auto& J) { J.resize(3); }},
      {"it is cut short to 0 bytes", [](auto& J) { J.clear(); }},
      {"it holds more than its records", [](auto& J) { J.push_back(0); }},
      {"its header is damaged", [](auto& J) { J[9] = 0x13; }},  // page size
      {"it was written by an earlier version of this module, which did not record the file and "
       "the commit it belongs to",
       [](auto& J) { J[7] = '1'; }},
      {"it keeps no page: its records are lost",
       [](auto& J) {
         J.resize(kJournalHead);
         PutLE32(J, 12, 0);
         Reseal(J, kJournalHead, kJournalSumAt);
       }},
      {"it does not keep the file's header page: a record is lost",
       [&](auto& J) {
         J.erase(J.begin() + kJournalHead, J.begin() + std::ptrdiff_t(kJournalHead + Record));
         PutLE32(J, 12, GetLE32(J, 12) - 1);
         Reseal(J, kJournalHead, kJournalSumAt);
       }},
  };
  for (const TDamage& D : Damages) {
    std::vector<uint8_t> J = Live;
    D.Do(J);
    WriteFileBytes(Path, Torn);
    WriteFileBytes(Path + "-journal", J);
    ExpectJournalKept(Path, D.Why, /*OnRequest=*/false);
  }
  // Whole again, it is rolled back.
  WriteFileBytes(Path, Torn);
  WriteFileBytes(Path + "-journal", Live);
  { TWritableDb W(Path); }
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
  EXPECT_FALSE(fs::exists(Path + "-journal"));
  ExpectIndexesCheckOut(Path);
}

namespace {

// A journal forged from scratch with a checksum that fits: a header for
// pages of PageSize bytes and the two lengths, naming the device and inode
// of the file at Path, and one record per (page number, kept image), each
// with the hashes of the sectors of Path's page as it is now, so that every
// page it names passes for one its commit wrote.
std::vector<uint8_t> ForgedJournal(const std::string& Path, uint32_t PageSize, uint64_t OldLength,
                                   uint64_t NewLength,
                                   const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& Records) {
  struct stat St {};
  EXPECT_EQ(::stat(Path.c_str(), &St), 0);
  const std::vector<uint8_t> File = ReadFileBytes(Path);
  std::vector<uint8_t> J(kJournalHead, 0);
  std::memcpy(J.data(), "AXJOURN3", 8);
  PutLE32(J, 8, PageSize);
  PutLE32(J, 12, uint32_t(Records.size()));
  PutLE64(J, 16, OldLength);
  PutLE64(J, 24, NewLength);
  PutLE64(J, 32, uint64_t(St.st_dev));
  PutLE64(J, 40, uint64_t(St.st_ino));
  for (const auto& [Page, Image] : Records) {
    const size_t At = J.size();
    J.resize(At + 8 + 8 * (PageSize / 512), 0);
    PutLE32(J, At, Page);
    for (size_t S = 0; S < PageSize / 512; ++S) {
      std::vector<uint8_t> Sector(512, 0);
      const size_t From = size_t(Page) * PageSize + S * 512;
      if (From + 512 <= File.size()) std::copy_n(File.begin() + std::ptrdiff_t(From), 512, Sector.begin());
      PutLE64(J, At + 8 + 8 * S, JetJournalHash(Sector.data(), Sector.size()));
    }
    std::vector<uint8_t> Kept = Image;
    Kept.resize(PageSize, 0);
    J.insert(J.end(), Kept.begin(), Kept.end());
  }
  Reseal(J, kJournalHead, kJournalSumAt);
  return J;
}

}  // namespace

// A journal forged with a checksum that fits is applied whole or not at
// all, and checked whole before the first byte is written, whether a
// connection rolls it back or the user asks for it: pages of another size
// than the file's (a Jet3 header page kept for a Jet4 file), a header page
// that is no database header page (zeroed), a file shorter than before
// the commit (the pages it lost would be left zeroed), lengths no
// database file has, records past
// the old length, out of order or fewer than counted. The file and the
// journal stay byte for byte as they were, and the refusal names the fault.
TEST(JetJournal, AForgedJournalIsRefusedBeforeAnyByteIsWritten) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::string Journal = Path + "-journal";
  const std::vector<uint8_t> File = ReadFileBytes(Path);
  const uint64_t Size = File.size(), Ps = 4096;
  const std::vector<uint8_t> Header = PageOf(File, 0, Ps), Zero(Ps, 0);
  const std::vector<uint8_t> Jet3Header = PageOf(ReadFileBytes(Sample("V1997/testV1997.mdb")), 0, 2048);
  using TRecords = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
  struct TForgery {
    std::string Why;        // in the refusal of the roll-back on request
    std::string WhyOnOpen;  // in the refusal of a writable open, when it differs
    std::function<std::vector<uint8_t>()> Make;
  } Forgeries[] = {
      {"it was written for pages of 2048 bytes, the file's are 4096", "",
       [&] {
         return ForgedJournal(Path, 2048, Size, Size, {{0, Jet3Header}, {7, Zero}});
       }},
      {"the header page it keeps is not the header page of a database file", "",
       [&] { return ForgedJournal(Path, 4096, Size, Size, {{0, Zero}}); }},
      {"the file is " + std::to_string(Size) + " bytes long, its commit left it between " +
           std::to_string(Size + 64 * Ps) + " and ",
       "",
       [&] { return ForgedJournal(Path, 4096, Size + 64 * Ps, Size + 64 * Ps, {{0, Header}}); }},
      {"its header is damaged", "",
       [&] { return ForgedJournal(Path, 4096, uint64_t(1) << 40, uint64_t(1) << 40, {{0, Header}}); }},
      {"its records are damaged", "",
       [&] { return ForgedJournal(Path, 4096, Size, Size, {{0, Header}, {uint32_t(Size / Ps), Zero}}); }},
      {"its records are damaged", "",
       [&] { return ForgedJournal(Path, 4096, Size, Size, {{0, Header}, {5, Zero}, {5, Zero}}); }},
      {"its records are cut short", "",
       [&] {
         std::vector<uint8_t> J = ForgedJournal(Path, 4096, Size, Size, {{0, Header}, {5, Zero}});
         PutLE32(J, 12, 3);
         Reseal(J, kJournalHead, kJournalSumAt);
         return J;
       }},
      // More records than pages below its old length: refused from the
      // header alone, before the records are read for the checksum.
      {"its header is damaged", "",
       [&] {
         std::vector<uint8_t> J = ForgedJournal(Path, 4096, Size, Size, {{0, Header}});
         const uint32_t Count = uint32_t(Size / Ps) + 1;
         PutLE32(J, 12, Count);
         J.resize(kJournalHead + size_t(Count) * (8 + 8 * 8 + Ps), 0);
         return J;
       }},
      // A commit that started from a file too short for its header page
      // and catalog: rolled back, it would cut the file to that length.
      {"it would cut the file to 4096 bytes, shorter than the ", "",
       [&] { return ForgedJournal(Path, 4096, Ps, Size, {{0, Header}}); }},
      {"it would cut the file to 40960 bytes, shorter than the ", "",
       [&] { return ForgedJournal(Path, 4096, 10 * Ps, Size, {{0, Header}}); }},
  };
  for (const TForgery& F : Forgeries) {
    SCOPED_TRACE(F.Why);
    WriteFileBytes(Path, File);
    const std::vector<uint8_t> Forged = F.Make();
    WriteFileBytes(Journal, Forged);
    const std::string Asked = ErrorOf([&] { TJetJournal::RollBackOnRequest(Path); });
    EXPECT_NE(Asked.find(F.Why), std::string::npos) << Asked;
    EXPECT_NE(Asked.find("nothing was changed"), std::string::npos) << Asked;
    EXPECT_TRUE(ReadFileBytes(Path) == File);
    EXPECT_TRUE(ReadFileBytes(Journal) == Forged);
    const std::string Opened = ErrorOf([&] { TWritableDb W(Path); W.Db->BeginUpdate(true); });
    EXPECT_NE(Opened.find(F.WhyOnOpen.empty() ? F.Why : F.WhyOnOpen), std::string::npos) << Opened;
    // Refused on request too, the journal is never advised to be rolled
    // back, by a connection or on request.
    EXPECT_EQ(Opened.find("access.roll_back_journal"), std::string::npos) << Opened;
    EXPECT_EQ(Opened.find("open it once for writing"), std::string::npos) << Opened;
    EXPECT_NE(Opened.find("The journal cannot be rolled back, on request either"), std::string::npos)
        << Opened;
    EXPECT_TRUE(ReadFileBytes(Path) == File);
    EXPECT_TRUE(ReadFileBytes(Journal) == Forged);
  }
  // A forged journal that keeps the file's own pages is whole: it is rolled
  // back, and changes nothing.
  WriteFileBytes(Journal, ForgedJournal(Path, 4096, Size, Size, {{0, Header}, {5, PageOf(File, 5, Ps)}}));
  EXPECT_NE(TJetJournal::RollBackOnRequest(Path).find("2 pages put back"), std::string::npos);
  EXPECT_TRUE(ReadFileBytes(Path) == File);
  EXPECT_FALSE(fs::exists(Journal));
}

// What the user names as the journal to roll back is only ever read: the
// database file itself, a device, a folder, a file of another program or
// a name that leads nowhere is refused as no journal, and nothing is
// advised about moving it away.
TEST(JetJournal, ANamedPathThatIsNoJournalIsRefusedAsSuch) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> File = ReadFileBytes(Path);
  const std::string Text = (Dir / "notes.txt").string();
  WriteFileBytes(Text, {'n', 'o', 't', 'e', 's'});
  const std::pair<std::string, std::string> Cases[] = {
      {Path, "it is the database file itself, not a journal"},
      {"/dev/zero", "it is not a journal (not a regular file)"},
      {Dir.Path().string(), "it is not a journal (not a regular file)"},
      {Text, "it is not a journal of this module"},
      {Path + "-gone", "there is no such file"},
  };
  for (const auto& [Named, Why] : Cases) {
    SCOPED_TRACE(Named);
    EXPECT_EQ(ErrorOf([&] { TJetJournal::RollBackOnRequest(Path, Named); }),
              "EJetError: Cannot roll back \"" + Named + "\" into the database file \"" + Path +
                  "\": " + Why + "; nothing was changed");
    EXPECT_TRUE(ReadFileBytes(Path) == File);
  }
}

// A power cut tears a page write between the disk's 512-byte sectors: the
// page then holds the start of what the commit wrote and the rest of what
// was there, or, when the cut falls in the rollback itself, the start of
// what the journal kept and the rest of the commit's. The journal takes
// such a page for one of its commit (every sector is the one or the other)
// and puts the file back as it was before the commit, in Jet3 and Jet4.
TEST(JetJournal, APageTornBetweenSectorsByItsCommitOrItsRollbackIsRolledBack) {
  ACCESS_REQUIRE_SAMPLES();
  for (const auto& [File, Ps] : {std::pair<const char*, size_t>{"V2003/testV2003.mdb", 4096},
                                 std::pair<const char*, size_t>{"V1997/testV1997.mdb", 2048}}) {
    SCOPED_TRACE(File);
    testtools::TTempDir Dir;
    const std::string Path = CopyInto(Dir, Sample(File));
    const TCommitStates S = StatesOfOneCommit(Path);
    const std::vector<size_t> Changed = ChangedPages(S, Ps);
    ASSERT_GE(Changed.size(), 3u);
    for (const size_t K : {size_t(0), Changed.size() / 2, Changed.size() - 1}) {
      const size_t N = Changed[K];
      for (const size_t Cut : {size_t(512), size_t(1024), size_t(1536)}) {
        SCOPED_TRACE("page " + std::to_string(N) + " cut after " + std::to_string(Cut));
        // The commit cut: the pages before N written, N torn, the rest and
        // the file's new end not yet.
        std::vector<uint8_t> Commit = S.Before;
        for (size_t I = 0; I < K; ++I)
          std::copy_n(S.After.begin() + std::ptrdiff_t(Changed[I] * Ps), Ps,
                      Commit.begin() + std::ptrdiff_t(Changed[I] * Ps));
        Commit = TearPage(Commit, N, Ps, Cut, S.After, S.Before);
        // The rollback cut: the commit was whole, the pages before N put
        // back, N torn.
        std::vector<uint8_t> Restore = S.After;
        for (size_t I = 0; I < K; ++I)
          std::copy_n(S.Before.begin() + std::ptrdiff_t(Changed[I] * Ps), Ps,
                      Restore.begin() + std::ptrdiff_t(Changed[I] * Ps));
        Restore = TearPage(Restore, N, Ps, Cut, S.Before, S.After);
        for (const auto* Cutting : {&Commit, &Restore}) {
          WriteFileBytes(Path, *Cutting);
          WriteFileBytes(Path + "-journal", S.Journal);
          { TWritableDb W(Path); }
          EXPECT_FALSE(fs::exists(Path + "-journal"));
          EXPECT_TRUE(ReadFileBytes(Path) == S.Before);
        }
      }
    }
    ExpectIndexesCheckOut(Path);
  }
}

// A journal of the previous layout is rolled back when every page it names
// holds, whole, its bytes from before or after the commit; one whose header
// was never written is removed only when each whole record it holds
// matches the file (its commit had not begun). Any other, a torn page, or
// a journal of nine bytes, is kept and never deleted over the file.
TEST(JetJournal, AJournalOfThePreviousLayoutIsUsedOnlyWhenItProvesItself) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const size_t Ps = 4096;
  const TCommitStates S = StatesOfOneCommit(Path);
  fs::remove(Path + "-journal");
  const std::vector<uint8_t> Whole = OldLayoutJournal(S, Ps, true);
  const std::vector<uint8_t> Unfinished = OldLayoutJournal(S, Ps, false);
  // Whole, over the file the crash left: rolled back.
  WriteFileBytes(Path, S.Torn);
  WriteFileBytes(Path + "-journal", Whole);
  { TWritableDb W(Path); }
  EXPECT_TRUE(ReadFileBytes(Path) == S.Before);
  EXPECT_FALSE(fs::exists(Path + "-journal"));
  // Whole, over a torn page (one that holds neither image whole): its
  // whole-page hashes cannot show the page is its commit's.
  size_t N = 0;
  std::vector<uint8_t> TornPage;
  for (size_t Page : ChangedPages(S, Ps))
    for (size_t Cut = 512; Cut < Ps && TornPage.empty(); Cut += 512) {
      std::vector<uint8_t> F = TearPage(S.After, Page, Ps, Cut, S.After, S.Before);
      if (PageOf(F, Page, Ps) != PageOf(S.After, Page, Ps) &&
          PageOf(F, Page, Ps) != PageOf(S.Before, Page, Ps)) {
        N = Page;
        TornPage = std::move(F);
      }
    }
  ASSERT_FALSE(TornPage.empty());
  WriteFileBytes(Path, TornPage);
  WriteFileBytes(Path + "-journal", Whole);
  ExpectJournalKept(Path, "page " + std::to_string(N) +
                              " of the file holds neither the bytes it kept nor those its commit "
                              "wrote");
  // Unfinished, beside the file its commit had not touched: a reader reads
  // past it, a writer removes it.
  WriteFileBytes(Path, S.Before);
  WriteFileBytes(Path + "-journal", Unfinished);
  EXPECT_EQ(KeysOfFile(Path).size(), 2u);
  EXPECT_TRUE(fs::exists(Path + "-journal"));
  { TWritableDb W(Path); }
  EXPECT_FALSE(fs::exists(Path + "-journal"));
  EXPECT_TRUE(ReadFileBytes(Path) == S.Before);
  // Unfinished by its header but beside a file that holds part of the
  // commit (the header was lost): kept. So are the shortest ones.
  WriteFileBytes(Path, S.Torn);
  WriteFileBytes(Path + "-journal", Unfinished);
  ExpectJournalKept(Path, "its header was never completed, and it holds no whole record showing "
                          "that its commit had not touched the file", /*OnRequest=*/false);
  for (const size_t Size : {size_t(8), size_t(9)}) {
    WriteFileBytes(Path + "-journal", {Unfinished.begin(), Unfinished.begin() + std::ptrdiff_t(Size)});
    ExpectJournalKept(Path, "its header is cut short", /*OnRequest=*/false);
  }
  EXPECT_TRUE(ReadFileBytes(Path) == S.Torn);
}

// The journal follows the file, not the name it was reached by: a commit
// cut short through a symbolic link leaves its journal beside the real
// file, where an open by the real path rolls it back. A name too long for
// a journal of the usual form gets a shorter one (ending ".journal"), and
// such a file opens, commits and is rolled back like any other.
TEST(JetJournal, TheJournalFollowsTheFileThroughLinksAndLongNames) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  fs::create_directory(Dir / "real");
  const std::string Real = CopyInto(Dir, Sample("V2003/testV2003.mdb"), "real/data.mdb");
  const std::string Link = (Dir / "link.mdb").string();
  fs::create_symlink(Real, Link);
  const std::vector<uint8_t> Before = ReadFileBytes(Real);
  CrashMidCommit(Link, Before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link + "-journal")));
  ASSERT_TRUE(fs::exists(Real + "-journal"));
  { TWritableDb W(Real); }
  EXPECT_TRUE(ReadFileBytes(Real) == Before);
  EXPECT_FALSE(fs::exists(Real + "-journal"));
  // A commit by the real path is not undone by an open through the link.
  {
    TWritableDb W(Real);
    WriteOneCommit(W.Db, 3);
  }
  { TWritableDb W(Link); }
  EXPECT_EQ(KeysOfFile(Link).count("r3k0"), 1u);
  ExpectIndexesCheckOut(Link);

  // Names at the file system's limit.
  const long Limit = pathconf(Dir.Path().c_str(), _PC_NAME_MAX);
  for (const size_t Length : {size_t(Limit) - 8, size_t(Limit) - 7, size_t(Limit)}) {
    SCOPED_TRACE(Length);
    const std::string Name = std::string(Length - 4, 'n') + ".mdb";
    const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"), Name);
    const std::string Journal = TJetJournal::PathOf(Path);
    const std::string JournalName = fs::path(Journal).filename().string();
    EXPECT_LE(JournalName.size(), size_t(Limit));
    EXPECT_EQ(JournalName == Name + "-journal", Length + 8 <= size_t(Limit)) << JournalName;
    EXPECT_EQ(KeysOfFile(Path).size(), 2u);
    CrashMidCommit(Path, Before);
    ASSERT_TRUE(fs::exists(Journal));
    { TWritableDb W(Path); }
    EXPECT_FALSE(fs::exists(Journal));
    EXPECT_TRUE(ReadFileBytes(Path) == Before);
    fs::remove(Path);
  }
  // Two long names that share their start get different journals.
  const std::string Long = std::string(size_t(Limit) - 10, 'x');
  EXPECT_NE(TJetJournal::PathOf((Dir / (Long + "a.mdb")).string()),
            TJetJournal::PathOf((Dir / (Long + "b.mdb")).string()));
}

namespace {

// The extended attribute that marks a file while a commit writes it.
constexpr const char* kMarkAttribute = "user.access.journal";

// Copies a file with its mark, as cp -a does; false where the file system
// keeps no extended attributes (or the file carries no mark).
bool CopyWithMark(const std::string& From, const std::string& To) {
  fs::copy_file(From, To, fs::copy_options::overwrite_existing);
  char Mark[4096];
  const ssize_t N = getxattr(From.c_str(), kMarkAttribute, Mark, sizeof Mark);
  return N > 0 && setxattr(To.c_str(), kMarkAttribute, Mark, size_t(N), 0) == 0;
}

}  // namespace

// A copy of a crashed file (cp -a) carries the file's mark, which names the
// original's journal. On the same file system the copy has another inode;
// on another one it may have the same (two fresh file systems number their
// files alike), which a journal whose header records the copy's inode with
// another device stands for. Either way the journal is the original's: it
// is never applied to the copy nor removed, the copy is read with a
// warning that says what it is (never advising to open it for writing),
// writes are refused until its mark is removed, and the original is still
// rolled back from its journal.
TEST(JetJournal, ACopyOfACrashedFileNeverTakesTheOriginalsJournal) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  const std::multiset<std::string> KeysBefore = KeysOfFile(Path);
  CrashMidCommit(Path, Before);
  const std::string Journal = Path + "-journal";
  const std::string Copy = (Dir / "copy.mdb").string();
  if (!CopyWithMark(Path, Copy)) GTEST_SKIP() << "the file system keeps no extended attributes";
  const std::vector<uint8_t> Torn = ReadFileBytes(Path);
  const std::vector<uint8_t> Kept = ReadFileBytes(Journal);
  struct stat Cs {};
  ASSERT_EQ(stat(Copy.c_str(), &Cs), 0);
  std::vector<uint8_t> SameInode = Kept;
  PutLE64(SameInode, 32, uint64_t(Cs.st_dev) + 1);
  PutLE64(SameInode, 40, uint64_t(Cs.st_ino));
  Reseal(SameInode, kJournalHead, kJournalSumAt);
  for (const auto& [Case, Bytes] : {std::pair{"a copy on the same file system", Kept},
                                    std::pair{"a copy with the original's inode", SameInode}}) {
    SCOPED_TRACE(Case);
    WriteFileBytes(Journal, Bytes);
    const std::string Warning = ExpectReadWithWarningOnly(
        Copy, "The database file \"" + Copy + "\" is a copy of a file with an unfinished commit: "
              "its mark names the journal \"" + Journal + "\"");
    EXPECT_NE(Warning.find("os.removexattr"), std::string::npos) << Warning;
    EXPECT_TRUE(ReadFileBytes(Journal) == Bytes);
    EXPECT_TRUE(ReadFileBytes(Copy) == Torn);
    EXPECT_TRUE(ReadFileBytes(Path) == Torn);
  }
  // Put back whole and its mark removed, the copy is written again.
  WriteFileBytes(Copy, Before);
  ASSERT_EQ(removexattr(Copy.c_str(), kMarkAttribute), 0);
  {
    TWritableDb W(Copy);
    EXPECT_EQ(W.Db->TakeJournalWarning(), "");
    WriteOneCommit(W.Db, 4);
  }
  EXPECT_EQ(KeysOfFile(Copy).count("r4k0"), 1u);
  ExpectIndexesCheckOut(Copy);
  // Copied with its journal (the folder copied whole), the copy finds
  // beside it a journal written for the original: it is read with a
  // warning and not written, and rolled back only from that journal named
  // by its path, which stays (it may be the way back of the file it was
  // written for); moved away, the copy is written, its mark gone.
  WriteFileBytes(Journal, Kept);
  ASSERT_TRUE(CopyWithMark(Path, Copy));
  fs::copy_file(Journal, Copy + "-journal");
  ExpectReadWithWarningOnly(Copy, NotItsJournal(Copy));
  EXPECT_TRUE(ReadFileBytes(Copy) == Torn);
  EXPECT_NE(ErrorOf([&] { TJetJournal::RollBackOnRequest(Copy); }).find("is not the file the journal"),
            std::string::npos);
  EXPECT_NE(TJetJournal::RollBackOnRequest(Copy, Copy + "-journal").find("the journal was kept"),
            std::string::npos);
  EXPECT_TRUE(ReadFileBytes(Copy) == Before);
  EXPECT_TRUE(ReadFileBytes(Copy + "-journal") == Kept);
  fs::remove(Copy + "-journal");
  {
    TWritableDb W(Copy);
    EXPECT_EQ(W.Db->TakeJournalWarning(), "");
    WriteOneCommit(W.Db, 5);
  }
  EXPECT_LT(getxattr(Copy.c_str(), kMarkAttribute, nullptr, 0), 0);
  EXPECT_EQ(KeysOfFile(Copy).count("r5k0"), 1u);
  ExpectIndexesCheckOut(Copy);
  // The original's journal, in place, rolls the original back.
  EXPECT_TRUE(ReadFileBytes(Journal) == Kept);
  { TWritableDb W(Path); }
  EXPECT_FALSE(fs::exists(Journal));
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
  EXPECT_EQ(KeysOfFile(Path), KeysBefore);
  ExpectIndexesCheckOut(Path);
}

// A mark a commit left behind when it died between removing its journal
// and its mark leads nowhere: a connection that may write removes it, so
// that a copy taken later is no copy of a file with an unfinished commit;
// one that only reads leaves the file as it is.
TEST(JetJournal, AMarkLeftBehindByACommitThatEndedGoesWithTheNextWriter) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> File = ReadFileBytes(Path);
  struct stat St {};
  ASSERT_EQ(stat(Path.c_str(), &St), 0);
  const std::string Mark = Path + "-journal" + '\0' + std::to_string(St.st_dev) + ':' +
                           std::to_string(St.st_ino);
  if (setxattr(Path.c_str(), kMarkAttribute, Mark.data(), Mark.size(), 0) != 0)
    GTEST_SKIP() << "the file system keeps no extended attributes";
  {
    TJetDatabase Db;
    Db.Open(Path, /*AReadOnly=*/true);
  }
  EXPECT_GT(getxattr(Path.c_str(), kMarkAttribute, nullptr, 0), 0);
  {
    TWritableDb W(Path);
    EXPECT_EQ(W.Db->TakeJournalWarning(), "");
  }
  EXPECT_LT(getxattr(Path.c_str(), kMarkAttribute, nullptr, 0), 0);
  EXPECT_TRUE(ReadFileBytes(Path) == File);
  const std::string Copy = (Dir / "copy.mdb").string();
  CopyWithMark(Path, Copy);
  TWritableDb W(Copy);
  EXPECT_EQ(W.Db->TakeJournalWarning(), "");
  WriteOneCommit(W.Db, 3);
}

// A copy taken while the original's commit was cut short carries the
// mark naming the original's journal, and is rolled back from it on the
// user's word only while each page the journal names holds what it kept or
// what its commit wrote: a copy written since (or one of the file at
// another commit, whose journal took the same path) is refused, and the
// journal's pages never make it a mix of two states.
TEST(JetJournal, ACopyIsRolledBackOnRequestOnlyFromTheJournalOfItsState) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  CrashMidCommit(Path, Before);
  const std::string Journal = Path + "-journal", Copy = (Dir / "copy.mdb").string();
  if (!CopyWithMark(Path, Copy)) GTEST_SKIP() << "the file system keeps no extended attributes";
  const std::vector<uint8_t> Kept = ReadFileBytes(Journal);
  const size_t Ps = 4096, Record = 8 + 8 * (Ps / 512) + Ps;
  ASSERT_GE(GetLE32(Kept, 12), 2u);
  const size_t Named = GetLE32(Kept, kJournalHead + Record);  // the second page it keeps
  std::vector<uint8_t> Written = ReadFileBytes(Copy);
  Written[Named * Ps + 700] ^= 0x40;
  WriteFileBytes(Copy, Written);
  const std::string Asked = ErrorOf([&] { TJetJournal::RollBackOnRequest(Copy, Journal); });
  EXPECT_EQ(Asked, "EJetError: Cannot roll back the journal \"" + Journal +
                       "\" into the database file \"" + Copy + "\": page " + std::to_string(Named) +
                       " of the file holds neither the bytes it kept nor those its commit wrote; "
                       "nothing was changed");
  EXPECT_TRUE(ReadFileBytes(Copy) == Written);
  EXPECT_TRUE(ReadFileBytes(Journal) == Kept);
  // As the crash left it, the copy is put back as it was before.
  Written[Named * Ps + 700] ^= 0x40;
  WriteFileBytes(Copy, Written);
  TJetJournal::RollBackOnRequest(Copy, Journal);
  EXPECT_TRUE(ReadFileBytes(Copy) == Before);
  EXPECT_TRUE(ReadFileBytes(Journal) == Kept);
}

// A crashed file renamed since, without a mark that leads to its journal:
// that journal lies beside the name it had, and the folder is searched
// for journals written for its device and inode. Where several say so (another one forged with a checksum that
// fits and the file's own pages), which one its commit left cannot be
// told: none is rolled back or removed, the file is read with a warning
// naming them all and not written, the roll-back on request without a
// journal named is refused with it, and the journal the user names is
// rolled back.
TEST(JetJournal, SeveralJournalsClaimingTheFileAreNeverAppliedUnasked) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string First = CopyInto(Dir, Sample("V2003/testV2003.mdb"), "r.mdb");
  const std::vector<uint8_t> Before = ReadFileBytes(First);
  CrashMidCommit(First, Before);
  // As on a file system that keeps no marks: the folder is searched.
  removexattr(First.c_str(), kMarkAttribute);
  const std::string Path = (Dir / "r2.mdb").string();
  fs::rename(First, Path);
  const std::string Genuine = First + "-journal", Forged = (Dir / "aa.mdb-journal").string();
  const std::vector<uint8_t> Torn = ReadFileBytes(Path), Kept = ReadFileBytes(Genuine);
  WriteFileBytes(Forged, ForgedJournal(Path, 4096, Torn.size(), Torn.size(), {{0, PageOf(Torn, 0, 4096)}}));
  const std::vector<uint8_t> Forgery = ReadFileBytes(Forged);
  const std::string Warning = ExpectReadWithWarningOnly(
      Path, "The database file \"" + Path + "\" may hold half of a commit, and 2 journals in its "
            "folder say they were written for it: \"" + Forged + "\", \"" + Genuine + "\".");
  EXPECT_NE(Warning.find("access.roll_back_journal(\"" + Path + "\", journal=\"" + Genuine + "\")"),
            std::string::npos) << Warning;
  EXPECT_EQ(ErrorOf([&] { TJetJournal::RollBackOnRequest(Path); }), "EJetError: " + Warning);
  EXPECT_TRUE(ReadFileBytes(Path) == Torn);
  EXPECT_TRUE(ReadFileBytes(Genuine) == Kept);
  EXPECT_TRUE(ReadFileBytes(Forged) == Forgery);
  TJetJournal::RollBackOnRequest(Path, Genuine);
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
  EXPECT_FALSE(fs::exists(Genuine));
}

// A journal written for the file's device and inode, but for lengths its
// commit could not leave the file at, is another file's: that of a removed
// file whose inode the file took. A folder search (no mark leads anywhere)
// passes it by; a roll-back on the user's word refuses it named, and
// refuses it beside the file too, changing nothing: its pages would
// destroy the file.
TEST(JetJournal, AJournalForTheFilesInodeButAnotherLengthIsNotItsJournal) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Dead = CopyInto(Dir, Sample("V2003/testV2003.mdb"), "dead.mdb");
  CrashMidCommit(Dead, ReadFileBytes(Dead));
  fs::remove(Dead);
  const std::string Path = CopyInto(Dir, Sample("V2003/indexTestV2003.mdb"), "c.mdb");
  struct stat St {};
  ASSERT_EQ(stat(Path.c_str(), &St), 0);
  const std::string Journal = Dead + "-journal";
  std::vector<uint8_t> Forged = ReadFileBytes(Journal);
  PutLE64(Forged, 32, uint64_t(St.st_dev));
  PutLE64(Forged, 40, uint64_t(St.st_ino));
  Reseal(Forged, kJournalHead, kJournalSumAt);
  WriteFileBytes(Journal, Forged);
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  const std::string Outside = "bytes long, its commit left it between";
  for (const bool ReadOnly : {true, false}) {
    TJetDatabases List;
    TJetDatabase* Db = List.Add(std::make_unique<TJetDatabase>(&List));
    EXPECT_EQ(ErrorOf([&] { Db->Open(Path, ReadOnly); }), "(no error)");
    EXPECT_EQ(Db->TakeJournalWarning(), "");
  }
  EXPECT_NE(ErrorOf([&] { TJetJournal::RollBackOnRequest(Path); }).find("has no journal"),
            std::string::npos);
  EXPECT_NE(ErrorOf([&] { TJetJournal::RollBackOnRequest(Path, Journal); }).find(Outside),
            std::string::npos);
  fs::rename(Journal, Path + "-journal");
  for (const std::string& Named : {std::string(), Path + "-journal"})
    EXPECT_NE(ErrorOf([&] { TJetJournal::RollBackOnRequest(Path, Named); }).find(Outside),
              std::string::npos);
  EXPECT_TRUE(ReadFileBytes(Path) == Before);
  EXPECT_TRUE(ReadFileBytes(Path + "-journal") == Forged);
}

// A change outside the module's locks that lands while a connection's
// update runs is not taken in with the mark its commit leaves: what the
// connection read of the file before it (a table's definition and pages)
// is read again by its next statement.
TEST(JetJournal, WhatWasReadBeforeAChangeOutsideTheLocksIsNotKeptPastACommit) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/testV2003.mdb"));
  // A row of Table3 that the connection changes in place.
  {
    TWritableDb W(Path);
    TJetTable* T3 = W.Db->GetTable("Table3");
    T3->AddRow(*RowSet(T3, {{"a", "7"}, {"b", "old"}}));
  }
  const std::vector<uint8_t> A = ReadFileBytes(Path);
  // The other program's version: rows added to Table1 on new pages.
  {
    TWritableDb W(Path);
    TJetTable* T = W.Db->GetTable("Table1");
    W.Db->BeginUpdate(true);
    for (int32_t N = 0; N < 150; ++N)
      T->AddRow(*RowSet(T, {{"A", "o" + std::to_string(N)}, {"B", std::string(80, 'o')}}));
    W.Db->CommitUpdate();
  }
  const std::vector<uint8_t> B = ReadFileBytes(Path);
  const std::multiset<std::string> KeysOfB = KeysOfFile(Path);
  ASSERT_GT(B.size(), A.size());
  WriteFileBytes(Path, A);
  // Long enough after the last change that what is read may be kept.
  usleep(50000);
  TWritableDb W(Path);
  TJetTable* T3 = W.Db->GetTable("Table3");
  TJetRowId Id;
  {
    TJetCursor C(T3);
    ASSERT_TRUE(C.Next());
    Id = C.GetCurrentRowId();
  }
  W.Db->BeginUpdate(true);
  EXPECT_EQ(Keys(W.Db).size(), 2u);
  WriteFileBytes(Path, B);
  T3->UpdateRow(Id, *RowSet(T3, {{"b", "new"}}, /*Keep=*/true));
  W.Db->CommitUpdate();
  W.Db->BeginStatement();
  EXPECT_EQ(Keys(W.Db), KeysOfB);
  W.Db->EndStatement();
}

// A commit whose changed pages went to the spill file (a budget of two
// pages) reads them back one at a time as the journal writes them: it
// writes the bytes the same commit held in memory writes, and a crash at
// any of its write steps leaves the file before or after the commit.
TEST(JetJournal, ACommitOfSpilledPagesIsWholeOrAbsentAfterACrash) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2010/testV2010.accdb"));
  const auto Spilling = [&] {
    TWritableDb W(Path);
    W.Db->PageChannel->Cache->SetSpillBudget(2 * int64_t(W.Db->Format->PageSize));
    WriteOneCommit(W.Db, 1);
  };
  const std::vector<uint8_t> Before = ReadFileBytes(Path);
  const std::multiset<std::string> KeysBefore = KeysOfFile(Path);
  ASSERT_EQ(InChild("", [&] {
              TWritableDb W(Path);
              WriteOneCommit(W.Db, 1);
            }),
            0);
  const std::vector<uint8_t> InMemory = ReadFileBytes(Path);
  WriteFileBytes(Path, Before);
  ASSERT_EQ(InChild("", Spilling), 0);
  const std::vector<uint8_t> After = ReadFileBytes(Path);
  EXPECT_TRUE(After == InMemory);
  const std::multiset<std::string> KeysAfter = KeysOfFile(Path);
  ASSERT_EQ(KeysAfter.count("r1k0"), 1u);
  ExpectIndexesCheckOut(Path);
  int32_t Crashes = 0;
  for (int32_t Step = 1;; Step += Step < 12 ? 1 : 9) {
    SCOPED_TRACE("crash at write step " + std::to_string(Step));
    WriteFileBytes(Path, Before);
    const int Code = InChild("exit:" + std::to_string(Step), Spilling);
    if (Code == 0) break;
    ASSERT_EQ(Code, 77);
    ++Crashes;
    { TWritableDb Rolls(Path); }
    const std::vector<uint8_t> Now = ReadFileBytes(Path);
    EXPECT_TRUE(Now == Before || Now == After);
    const std::multiset<std::string> Read = KeysOfFile(Path);
    EXPECT_TRUE(Read == KeysBefore || Read == KeysAfter);
  }
  EXPECT_GT(Crashes, 10);
}

// The index pages the commit flushes are written to the file right after,
// with every other changed page: while the changed pages in memory stay
// within twice the spill budget they are not moved to the spill file (only
// to be read back twice); past it they spill as before, so memory stays
// bounded. Once the commit is prepared the budget is the caller's again,
// and the file holds every row with its indexes whole.
TEST(JetJournal, TheCommitKeepsItsIndexPagesInMemoryWithinTwiceTheSpillBudget) {
  ACCESS_REQUIRE_SAMPLES();
  for (const bool Fits : {true, false}) {
    SCOPED_TRACE(Fits ? "within twice the budget" : "beyond twice the budget");
    testtools::TTempDir Dir;
    const std::string Path = CopyInto(Dir, Sample("V2010/testV2010.accdb"));
    std::multiset<std::string> Expected = KeysOfFile(Path);
    {
      TWritableDb W(Path);
      // The index pages stay unwritten until the commit flushes them.
      W.Db->MaxChangedIndexPages = SIZE_MAX;
      TJetPageCache& Cache = *W.Db->PageChannel->Cache;
      TJetTable* T = W.Db->GetTable("Table1");
      W.Db->BeginUpdate(true);
      for (int32_t N = 0; N < 600; ++N) {
        const std::string Key = "s" + std::to_string((N * 7919) % 600) + "-" + std::to_string(N);
        T->AddRow(*RowSet(T, {{"A", Key}, {"B", std::string(size_t(30 + N % 50), char('a' + N % 26))}}));
        Expected.insert(Key);
      }
      const int64_t PageSize = W.Db->Format->PageSize;
      const int32_t InMemory = Cache.GetModifiedInMemory();
      int32_t IndexPages = 0;
      for (const auto& D : T->IndexDatas) IndexPages += int32_t(D->PageCache->ModifiedCount());
      ASSERT_GT(IndexPages, 8);
      ASSERT_EQ(Cache.GetSpilledCount(), 0);
      // Within: the cache is at its budget when the commit starts, so each
      // page the flush adds takes it past the budget. Beyond: it is past
      // twice the budget already.
      const int64_t Budget = (Fits ? InMemory : std::max(1, InMemory / 4)) * PageSize;
      Cache.SetSpillBudget(Budget);
      W.Db->PrepareCommit();
      if (Fits) {
        EXPECT_EQ(Cache.GetSpilledCount(), 0);
        EXPECT_GT(Cache.GetModifiedInMemory(), InMemory);
      } else {
        EXPECT_GT(Cache.GetSpilledCount(), 0);
      }
      EXPECT_LE(Cache.GetModifiedInMemory() * PageSize, 2 * Budget);
      EXPECT_EQ(Cache.GetSpillBudget(), Budget);
      W.Db->CommitUpdate();
    }
    EXPECT_EQ(KeysOfFile(Path), Expected);
    ExpectIndexesCheckOut(Path);
  }
}
