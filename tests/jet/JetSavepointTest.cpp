// Savepoints of an update on copies of the sample files: a rollback to a
// savepoint takes back the rows, index entries, cascades and pages written
// after it and keeps what came before; and an update whose commit fails
// (a file that may not grow) stays open, so that nothing of it reaches the
// file later.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "JetTestFiles.h"
#include "JetWriteTools.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.h"

using namespace ax;
using namespace jettest;

namespace {

// The "id" values of a table's live rows, sorted.
std::vector<int32_t> Ids(TJetTable* T) {
  std::vector<int32_t> R;
  TJetCursor C(T);
  while (C.Next()) R.push_back(C.GetCurrentRow(nullptr)->GetInteger("id"));
  std::sort(R.begin(), R.end());
  return R;
}

bool FoundByKey(TJetTable* T, int32_t Id) {
  TJetIndexCursor C(T, T->GetPrimaryKey());
  TJetColumnSet S;
  S.AddInteger("id", Id);
  return C.FindFirstRow(&S);
}

void AddRow(TJetTable* T, int32_t Id, const std::string& Data) {
  T->AddRow(*RowSet(T, {{"id", std::to_string(Id)}, {"data", Data}}));
}

const char* const kIndexFiles[] = {"V1997/indexTestV1997.mdb", "V2000/indexTestV2000.mdb",
                                   "V2007/indexTestV2007.accdb", "V2010/indexTestV2010.accdb"};

// Table1.otherfk1 refers to Table2.id with cascading deletes: deleting
// Table2's row 1 takes Table1's rows 1 and 2 with it.
TEST(JetSavepoint, ARollbackToASavepointKeepsWhatCameBeforeIt) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : kIndexFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T1 = W.Db->GetTable("Table1");
    TJetTable* T2 = W.Db->GetTable("Table2");
    const std::vector<int32_t> Rows1 = Ids(T1), Rows2 = Ids(T2);
    const int64_t Length = W.Db->PageChannel->FileLength;
    W.Db->BeginUpdate(true);
    AddRow(T2, 50, "before");
    const int64_t S = W.Db->Savepoint();
    // Enough rows for new data and index pages, and a cascading delete.
    for (int32_t I = 0; I < 400; ++I) AddRow(T2, 1000 + I, std::string(40, char('a' + I % 26)));
    TJetCursor C(T2);
    TJetColumnSet Key;
    Key.AddInteger("id", 1);
    ASSERT_TRUE(C.FindFirstRow(&Key));
    T2->DeleteRow(C.CurrentRowId);
    EXPECT_GT(W.Db->PageChannel->FileLength, Length);
    ASSERT_TRUE(W.Db->RollbackToSavepoint(S));
    // The savepoint stays open: a second rollback to it finds nothing to do.
    ASSERT_TRUE(W.Db->RollbackToSavepoint(S));
    T1 = W.Db->GetTable("Table1");
    T2 = W.Db->GetTable("Table2");
    std::vector<int32_t> Want2 = Rows2;
    Want2.push_back(50);
    std::sort(Want2.begin(), Want2.end());
    EXPECT_EQ(Ids(T2), Want2);
    EXPECT_EQ(Ids(T1), Rows1);
    EXPECT_TRUE(FoundByKey(T2, 50));
    EXPECT_FALSE(FoundByKey(T2, 1000));
    AddRow(T2, 51, "after");
    W.Db->ReleaseSavepoint(S);
    W.Db->CommitUpdate();
    EXPECT_FALSE(W.Db->RollbackToSavepoint(S));
    W.Reopen();
    Want2.push_back(51);
    EXPECT_EQ(Ids(W.Db->GetTable("Table2")), Want2);
    EXPECT_EQ(Ids(W.Db->GetTable("Table1")), Rows1);
    EXPECT_TRUE(FoundByKey(W.Db->GetTable("Table2"), 51));
    EXPECT_FALSE(FoundByKey(W.Db->GetTable("Table2"), 1000));
    W.Db->Close();
    ExpectIndexesCheckOut(W.Path);
  }
}

// A write that fails half-way fails the update; a rollback to a savepoint
// opened before it undoes the write and lets the update go on.
TEST(JetSavepoint, ARollbackToASavepointEndsAFailureAfterIt) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/indexTestV2000.mdb")));
  W.Db->BeginUpdate(true);
  AddRow(W.Db->GetTable("Table2"), 60, "x");
  const int64_t S = W.Db->Savepoint();
  AddRow(W.Db->GetTable("Table2"), 61, "y");
  W.Db->FailUpdate();
  EXPECT_THROW(W.Db->CommitUpdate(), EJetError);
  EXPECT_THROW(W.Db->Savepoint(), EJetError);
  ASSERT_TRUE(W.Db->RollbackToSavepoint(S));
  W.Db->CommitUpdate();
  W.Reopen();
  TJetTable* T2 = W.Db->GetTable("Table2");
  EXPECT_TRUE(FoundByKey(T2, 60));
  EXPECT_FALSE(FoundByKey(T2, 61));
}

// A savepoint that leaves the changed index pages unwritten: a rollback to
// it after pages changed (as a row write that fails after appending a page
// leaves them) writes the index changes made before it; one after an index
// changed is refused and changes nothing.
TEST(JetSavepoint, ASavepointLeavingIndexPagesUnwrittenWritesThemOnItsRollback) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : kIndexFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T2 = W.Db->GetTable("Table2");
    W.Db->BeginUpdate(true);
    AddRow(T2, 50, "before");
    const int64_t S = W.Db->Savepoint(false);
    const int64_t Length = W.Db->PageChannel->FileLength;
    W.Db->PageChannel->AllocatePage();
    ASSERT_TRUE(W.Db->RollbackToSavepoint(S));
    EXPECT_EQ(W.Db->PageChannel->FileLength, Length);
    EXPECT_TRUE(FoundByKey(T2, 50));
    W.Db->ReleaseSavepoint(S);
    AddRow(T2, 52, "unwritten");
    const int64_t S2 = W.Db->Savepoint(false);
    AddRow(T2, 51, "after");
    EXPECT_THROW(W.Db->RollbackToSavepoint(S2), EJetError);
    W.Db->ReleaseSavepoint(S2);
    W.Db->CommitUpdate();
    W.Reopen();
    for (int32_t Id : {50, 51, 52}) EXPECT_TRUE(FoundByKey(W.Db->GetTable("Table2"), Id)) << Id;
    W.Db->Close();
    ExpectIndexesCheckOut(W.Path);
  }
}

// The file may not grow while the update commits: the commit fails, the
// update is rolled back at once, and neither committing it again nor
// closing the database then (the limit lifted) writes any of it.
TEST(JetSavepoint, AFailedCommitLeavesNothingForTheClose) {
  ACCESS_REQUIRE_SAMPLES();
  for (bool Exclusive : {false, true}) {
    SCOPED_TRACE(Exclusive ? "exclusive" : "shared");
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample("V2003/indexTestV2003.mdb")), Exclusive);
    const std::vector<uint8_t> Original = ReadFileBytes(W.Path);
    TJetTable* T2 = W.Db->GetTable("Table2");
    W.Db->BeginUpdate(true);
    for (int32_t I = 0; I < 300; ++I) AddRow(T2, 2000 + I, std::string(40, 'z'));
    struct rlimit Saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Saved), 0);
    struct sigaction Ignore {}, OldAction {};
    Ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &Ignore, &OldAction), 0);
    struct rlimit Small = Saved;
    Small.rlim_cur = rlim_t(Original.size());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
    std::string Error;
    try {
      W.Db->CommitUpdate();
    } catch (const Exception& E) {
      Error = E.Message();
    }
    setrlimit(RLIMIT_FSIZE, &Saved);
    sigaction(SIGXFSZ, &OldAction, nullptr);
    EXPECT_FALSE(Error.empty());
    EXPECT_FALSE(W.Db->InUpdate);
    EXPECT_THROW(W.Db->CommitUpdate(), EJetError);
    EXPECT_TRUE(ReadFileBytes(W.Path) == Original);
    W.Db->Close();
    EXPECT_TRUE(ReadFileBytes(W.Path) == Original);
  }
}

}  // namespace

// A savepoint returned to only on the way to a rollback of the whole update
// leaves the changed index pages unwritten: the file the update commits is
// byte for byte the one a savepoint that writes them gives, and a return to
// it with nothing changed since lets the update go on.
TEST(JetSavepoint, AWholeUpdateSavepointCommitsTheFileAWritingOneCommits) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : kIndexFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    std::vector<std::vector<uint8_t>> Files;
    for (bool Whole : {false, true}) {
      const std::string Path = (Dir.Path() / (Whole ? "whole" : "writing")).string();
      std::filesystem::copy_file(Sample(F), Path);
      TWritableDb W(Path);
      TJetTable* T2 = W.Db->GetTable("Table2");
      W.Db->BeginUpdate(true);
      // Enough rows before and after the savepoint to change, split and
      // add index pages on both sides of it.
      for (int32_t I = 0; I < 300; ++I) AddRow(T2, 1000 + I, std::string(40, char('a' + I % 26)));
      const int64_t S = Whole ? W.Db->WholeUpdateSavepoint() : W.Db->Savepoint();
      ASSERT_TRUE(W.Db->RollbackToSavepoint(S));
      for (int32_t I = 0; I < 300; ++I) AddRow(T2, 2000 - I, std::string(40, char('z' - I % 26)));
      W.Db->ReleaseSavepoint(S);
      W.Db->CommitUpdate();
      W.Db->Close();
      ExpectIndexesCheckOut(Path);
      Files.push_back(ReadFileBytes(Path));
    }
    EXPECT_TRUE(Files[0] == Files[1]);
  }
}

// A return to such a savepoint after a row changed an index cannot give the
// savepoint's state back: the update fails (no savepoint opens, no commit
// is taken) and its rollback leaves the file as it was.
TEST(JetSavepoint, AReturnToAWholeUpdateSavepointPastAChangeFailsTheUpdate) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : kIndexFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    const std::vector<uint8_t> Before = ReadFileBytes(W.Path);
    TJetTable* T2 = W.Db->GetTable("Table2");
    W.Db->BeginUpdate(true);
    AddRow(T2, 60, "x");
    const int64_t S = W.Db->WholeUpdateSavepoint();
    AddRow(T2, 61, "y");
    ASSERT_TRUE(W.Db->RollbackToSavepoint(S));
    EXPECT_THROW(W.Db->Savepoint(), EJetError);
    EXPECT_THROW(W.Db->CommitUpdate(), EJetError);
    W.Db->ReleaseSavepoint(S);
    W.Db->RollbackUpdate();
    W.Db->Close();
    EXPECT_TRUE(ReadFileBytes(W.Path) == Before);
    W.Open();
    for (int32_t Id : {60, 61}) EXPECT_FALSE(FoundByKey(W.Db->GetTable("Table2"), Id)) << Id;
  }
}
