// The rows an INSERT ... RETURNING gives a C++ caller through the record
// set: each column of a table is the value the written row stores (keys,
// calculated columns, defaults), a row OR IGNORE skipped is no row, and an
// expression keeps the engine's value.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "access/JetVirtualConnection.h"
#include "jet/JetTestFiles.h"
#include "sqlite/LiteStaticVirtual.h"

namespace {

using namespace ax;
namespace fs = std::filesystem;

// Every row of a statement's result, each value as its text with its kind
// (so that a value of another kind with the same text differs).
std::vector<std::vector<std::string>> ResultRows(TJetVirtualConnection& C, const std::string& SQL,
                                                 std::vector<std::string>* Names = nullptr) {
  std::unique_ptr<TCRRecordSet> Rs = C.GetRecordSetClass().Create();
  Rs->SetConnection(&C);
  Rs->SetSQL(SQL);
  Rs->Open();
  const int32_t N = Rs->FieldDescs->Count();
  if (Names) {
    Names->clear();
    for (int32_t I = 0; I < N; ++I) Names->push_back(Rs->FieldDescs->GetItems(I)->Name);
  }
  std::vector<std::vector<std::string>> Got;
  void* Buf = Rs->AllocRecBuf();
  Rs->SetToBegin();
  for (;;) {
    Rs->GetNextRecord(Buf);
    if (Rs->IsEof()) break;
    std::vector<std::string> Row;
    for (int32_t I = 0; I < N; ++I) {
      Variant V;
      Rs->ReadFieldAsVariant(*Rs->FieldDescs->GetItems(I), Buf, V);
      Row.push_back(V.IsNull() ? "<null>" : std::to_string(V.VarType()) + ":" + V.AsString());
    }
    Got.push_back(std::move(Row));
  }
  Rs->FreeRecBuf(Buf);
  Rs->Close();
  return Got;
}

TEST(ReturningRows, EachTableColumnIsTheStoredValueAndSkippedRowsAreNone) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir{"returning"};
  const fs::path Path = jettest::CopyInto(
      Dir, testdata::SamplesDir() / "V2010/calcFieldTestV2010.accdb", "returning.accdb");
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Path.string());
  C->Connect("");
  // IDs 1 to 4 are taken: OR IGNORE skips those rows among the new ones.
  // The statement gives 'F' || i for the name, a text amount and a text
  // popularity; the table keeps them in its own forms and computes
  // LastFirst, AllNames and the salaries from them.
  std::vector<std::string> Names;
  const auto Returned = ResultRows(
      *C,
      "INSERT OR IGNORE INTO Table1 (ID, FirstName, LastName, Salary, Popularity) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
      "SELECT i * 2 - 1, 'F' || i, 'L' || i, (i * 10) || '.5', i || '.25' FROM n "
      "RETURNING *, rowid, ID + 0.5 AS Half",
      &Names);
  ASSERT_EQ(Returned.size(), 38u);  // 1 and 3 were there
  ASSERT_GE(Names.size(), 3u);
  ASSERT_EQ(Names[Names.size() - 2], "rowid");
  // The oracle: the same rows read back by a SELECT, keyed by ID.
  std::map<std::string, std::vector<std::string>> Stored;
  for (auto& Row : ResultRows(*C, "SELECT *, rowid, ID + 0.5 AS Half FROM Table1 WHERE ID > 4"))
    Stored[Row[0]] = Row;
  ASSERT_EQ(Stored.size(), 38u);
  for (const auto& Row : Returned) {
    SCOPED_TRACE(Row[0]);
    auto It = Stored.find(Row[0]);
    ASSERT_NE(It, Stored.end());
    EXPECT_EQ(Row, It->second);
  }
}

}  // namespace

namespace {

// The values of the record in Buf, each as its text with its kind.
std::vector<std::string> RowTexts(TCRRecordSet& Rs, void* Buf) {
  std::vector<std::string> Row;
  for (int32_t I = 0; I < Rs.FieldDescs->Count(); ++I) {
    Variant V;
    Rs.ReadFieldAsVariant(*Rs.FieldDescs->GetItems(I), Buf, V);
    Row.push_back(V.IsNull() ? "<null>" : std::to_string(V.VarType()) + ":" + V.AsString());
  }
  return Row;
}

// The budget of packed result bytes kept in memory, for one test.
struct TSpillBudget {
  size_t Was = TPackedRecords::DefaultSpillBudget();
  explicit TSpillBudget(size_t Bytes) { TPackedRecords::SetDefaultSpillBudget(Bytes); }
  ~TSpillBudget() { TPackedRecords::SetDefaultSpillBudget(Was); }
};

class ReturningRowsBudget : public ::testing::TestWithParam<size_t> {};

// Kept in memory, or past a tiny budget in the temporary file.
INSTANTIATE_TEST_SUITE_P(Kept, ReturningRowsBudget,
                         ::testing::Values(TPackedRecords::DefaultSpillBudget(), size_t(64)));

TEST_P(ReturningRowsBudget, ReadBackwardAndByNumberAsForwardAcrossBlocks) {
  ACCESS_REQUIRE_SAMPLES();
  TSpillBudget Budget(GetParam());
  testtools::TTempDir Dir{"returning"};
  const fs::path Path = jettest::CopyInto(
      Dir, testdata::SamplesDir() / "V2010/calcFieldTestV2010.accdb", "returning.accdb");
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Path.string());
  C->Connect("");
  // More rows than a fetch block holds, OR IGNORE skipping two of them; the
  // long text AllNames the table computes for each row.
  std::unique_ptr<TCRRecordSet> Rs = C->GetRecordSetClass().Create();
  Rs->SetConnection(C.get());
  Rs->SetSQL(
      "INSERT OR IGNORE INTO Table1 (ID, FirstName, LastName, Salary, Popularity) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 90) "
      "SELECT i * 2 - 1, 'F' || i, 'L' || i, i * 10, i || '.25' FROM n "
      "RETURNING ID, AllNames, FirstName, rowid");
  Rs->Open();
  void* Buf = Rs->AllocRecBuf();
  std::vector<std::vector<std::string>> Forward;
  Rs->SetToBegin();
  for (;;) {
    Rs->GetNextRecord(Buf);
    if (Rs->IsEof()) break;
    Forward.push_back(RowTexts(*Rs, Buf));
    EXPECT_EQ(Rs->GetRecNo(), int32_t(Forward.size()));
  }
  ASSERT_EQ(Forward.size(), 88u);  // 1 and 3 were there
  EXPECT_EQ(Rs->GetRecordCount(), 88);
  EXPECT_EQ(Forward[0][1], "256:L3, F3=L3, F3");  // AllNames as the table computed it
  // Past the end, the last rows come back in turn.
  std::vector<std::vector<std::string>> Backward;
  Rs->SetToEnd();
  for (;;) {
    Rs->GetPriorRecord(Buf);
    if (Rs->IsBof()) break;
    Backward.push_back(RowTexts(*Rs, Buf));
  }
  ASSERT_EQ(Backward.size(), Forward.size());
  for (size_t I = 0; I < Forward.size(); ++I) EXPECT_EQ(Backward[Forward.size() - 1 - I], Forward[I]);
  // By number: each row is the one read forward there.
  for (int32_t N : {1, 26, 51, 88, 2}) {
    SCOPED_TRACE(N);
    Rs->SetRecNo(N);
    Rs->GetRecord(Buf);
    EXPECT_EQ(Rs->GetRecNo(), N);
    EXPECT_EQ(RowTexts(*Rs, Buf), Forward[size_t(N - 1)]);
  }
  Rs->FreeRecBuf(Buf);
  Rs->Close();
  // The rows are those the table now holds.
  for (const auto& Row : ResultRows(*C, "SELECT ID, AllNames, FirstName, rowid FROM Table1 WHERE ID > 4"))
    EXPECT_NE(std::find(Forward.begin(), Forward.end(), Row), Forward.end()) << Row[0];
}

TEST(ReturningRows, AStatementFailingAfterSomeBlocksRaisesAndLeavesNoResult) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir{"returning"};
  const fs::path Path = jettest::CopyInto(
      Dir, testdata::SamplesDir() / "V2010/calcFieldTestV2010.accdb", "returning.accdb");
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Path.string());
  C->Connect("");
  std::unique_ptr<TCRRecordSet> Rs = C->GetRecordSetClass().Create();
  Rs->SetConnection(C.get());
  // The 70th row's RETURNING value is malformed JSON: rows read before it,
  // their long texts among them, are dropped with the result.
  Rs->SetSQL(
      "INSERT INTO Table1 (FirstName, LastName, Salary, Popularity) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 90) "
      "SELECT 'F' || i, 'L' || i, i * 10, i || '.25' FROM n "
      "RETURNING AllNames, CASE WHEN FirstName = 'F70' THEN json('{') ELSE 0 END");
  EXPECT_THROW(Rs->Open(), Exception);
  EXPECT_FALSE(Rs->Active);
  // The record set serves the next statement as any other.
  Rs->SetSQL("SELECT count(*) FROM Table1 WHERE FirstName = 'F1'");
  Rs->Open();
  void* Buf = Rs->AllocRecBuf();
  Rs->SetToBegin();
  Rs->GetNextRecord(Buf);
  ASSERT_FALSE(Rs->IsEof());
  Rs->GetNextRecord(Buf);
  EXPECT_TRUE(Rs->IsEof());
  Rs->FreeRecBuf(Buf);
  Rs->Close();
}

// A result whose temporary file cannot be made keeps its rows in memory:
// the statement succeeds, its rows written and returned, as without the
// budget.
TEST(ReturningRows, ATemporaryFileThatCannotBeMadeKeepsTheResultInMemory) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir{"returning"};
  const fs::path Path = jettest::CopyInto(
      Dir, testdata::SamplesDir() / "V2010/calcFieldTestV2010.accdb", "returning.accdb");
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Path.string());
  C->Connect("");
  TSpillBudget Budget(64);
  const char* WasTmp = std::getenv("TMPDIR");
  const std::string KeptTmp = WasTmp ? WasTmp : "";
  const fs::path Missing = Dir.Path() / "no-such-folder";
  ::setenv("TMPDIR", Missing.c_str(), 1);
  std::unique_ptr<TCRRecordSet> Rs = C->GetRecordSetClass().Create();
  Rs->SetConnection(C.get());
  Rs->SetSQL(
      "INSERT INTO Table1 (FirstName, LastName, Salary, Popularity) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 90) "
      "SELECT 'G' || i, 'L' || i, i * 10, i || '.25' FROM n RETURNING ID, AllNames");
  Rs->Open();
  if (WasTmp) ::setenv("TMPDIR", KeptTmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(Rs->Active);
  EXPECT_EQ(Rs->GetRecordCount(), 90);
  Rs->Close();
  const auto Count = ResultRows(*C, "SELECT count(*), min(FirstName) FROM Table1 WHERE FirstName LIKE 'G%'");
  ASSERT_EQ(Count.size(), 1u);
  EXPECT_EQ(Count[0][0].substr(Count[0][0].find(':')), ":90");
}

// A result is read from its first row right after it opens, whichever
// table the INSERT wrote: one into a table of an attached SQLite file
// writes no Access row, and its result is left as the engine gave it.
TEST(ReturningRows, AResultOfRowsWrittenElsewhereIsReadFromItsFirstRow) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir{"returning"};
  const fs::path Path = jettest::CopyInto(
      Dir, testdata::SamplesDir() / "V2010/calcFieldTestV2010.accdb", "returning.accdb");
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Path.string());
  C->Connect("");
  // The attached file is made by the engine alone: the connection makes no
  // tables.
  const std::string Aux = (Dir.Path() / "aux.db").string();
  sqlite3* DB = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Aux.c_str(), &DB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  const int Made =
      sqlite3_exec(DB, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)", nullptr, nullptr, nullptr);
  sqlite3_close(DB);
  ASSERT_EQ(Made, SQLITE_OK);
  C->ExecSQL("ATTACH '" + Aux + "' AS aux");
  for (const char* SQL : {"INSERT INTO aux.t(b) VALUES('x'), ('y') RETURNING a, b",
                          "INSERT INTO Table1 (FirstName, LastName) VALUES('F', 'L') "
                          "RETURNING FirstName, LastName"}) {
    SCOPED_TRACE(SQL);
    std::unique_ptr<TCRRecordSet> Rs = C->GetRecordSetClass().Create();
    Rs->SetConnection(C.get());
    Rs->SetSQL(SQL);
    Rs->Open();
    void* Buf = Rs->AllocRecBuf();
    std::vector<std::string> Got;
    for (;;) {
      Rs->GetNextRecord(Buf);
      if (Rs->IsEof()) break;
      Variant V;
      Rs->ReadFieldAsVariant(*Rs->FieldDescs->GetItems(1), Buf, V);
      Got.push_back(V.AsString());
    }
    Rs->FreeRecBuf(Buf);
    EXPECT_EQ(Got.size(), size_t(Rs->GetRecordCount()));
    EXPECT_FALSE(Got.empty());
    Rs->Close();
  }
}

}  // namespace
