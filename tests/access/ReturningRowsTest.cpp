// The rows an INSERT ... RETURNING gives a C++ caller through the record
// set: each column of a table is the value the written row stores (keys,
// calculated columns, defaults), a row OR IGNORE skipped is no row, and an
// expression keeps the engine's value.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "access/JetVirtualConnection.h"
#include "jet/JetTestFiles.h"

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
