// How the Access tables answer conditions the index can settle without
// reading rows: comparisons with NULL, IS NULL and IS NOT NULL on an indexed
// column, and key ranges whose share of the table decides between the index
// and a scan. Each plan is shown by the rows the cursors read and the index
// seeks they make; each answer is compared with the same condition written
// so that the engine filters it alone (a unary plus on the column).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "access/JetVirtualConnection.h"
#include "access/JetVirtualData.h"
#include "access/VirtualRows.h"
#include "common/Samples.h"
#include "common/TestTools.h"
#include "jet/JetTestFiles.h"

namespace {

using namespace ax;
using vttest::Rows;
namespace fs = std::filesystem;

// 200,000 rows, ID the primary key, Qty (indexed) between 1 and 99999 and
// never NULL; the fixture adds rows whose Qty is NULL.
const char* const kBench = "bench/bench200k_jet4.mdb";
constexpr int kNullRows = 40;

std::unique_ptr<TJetVirtualConnection> Open(const fs::path& Path, bool ReadOnly) {
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Path.string());
  C->SetProp(pcReadOnly, ReadOnly);
  C->Connect("");
  return C;
}

struct TReads {
  int64_t Rows = 0;
  int64_t Seeks = 0;
};

class JetVirtualPlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testdata::HaveSamples()) return;
    Dir_ = new testtools::TTempDir("sqlplan");
    Path_ = jettest::CopyInto(*Dir_, jettest::Sample(kBench), "plans.mdb");
    auto W = Open(Path_, false);
    std::string Insert = "INSERT INTO Big (ID, Name, Qty) VALUES ";
    for (int I = 1; I <= kNullRows; ++I)
      Insert += (I > 1 ? ", (" : "(") + std::to_string(200000 + I) + ", 'null qty', NULL)";
    W->ExecSQL(Insert);
    W->Disconnect();
  }
  static void TearDownTestSuite() {
    delete Dir_;
    Dir_ = nullptr;
  }
  void SetUp() override {
    if (!Dir_) GTEST_SKIP();
    C = Open(Path_, true);
    C->ExecSQL("SELECT 1");
  }

  // The rows of SQL and what reading them took.
  std::vector<std::string> Run(const std::string& SQL, TReads& R) {
    const int64_t Rows0 = TJetVirtualCursor::RowsRead, Seeks0 = TJetVirtualCursor::IndexSeeks;
    std::vector<std::string> Got = Rows(*C, SQL);
    R.Rows = TJetVirtualCursor::RowsRead - Rows0;
    R.Seeks = TJetVirtualCursor::IndexSeeks - Seeks0;
    std::sort(Got.begin(), Got.end());
    return Got;
  }
  std::vector<std::string> Oracle(const std::string& SQL) {
    std::vector<std::string> Got = Rows(*C, SQL);
    std::sort(Got.begin(), Got.end());
    return Got;
  }

  static testtools::TTempDir* Dir_;
  static std::string Path_;
  std::unique_ptr<TJetVirtualConnection> C;
};

testtools::TTempDir* JetVirtualPlans::Dir_ = nullptr;
std::string JetVirtualPlans::Path_;

// A comparison with NULL is never true: the cursor answers it without a
// row, on an indexed column or not, also inside a longer plan.
TEST_F(JetVirtualPlans, AComparisonWithNullReadsNoRow) {
  for (const char* Where : {"Qty = NULL", "Qty > NULL", "Qty <= NULL", "ID = NULL", "ID <> NULL",
                            "Price = NULL", "Name = NULL", "Qty = NULL AND ID > 5",
                            "ID IN (NULL, NULL)"}) {
    SCOPED_TRACE(Where);
    TReads R;
    EXPECT_TRUE(Run(std::string("SELECT ID FROM Big WHERE ") + Where, R).empty());
    EXPECT_EQ(R.Rows, 0);
  }
  // A parameter bound to NULL is the same, on every run of the statement.
  TSQLite3API& A = *C->GetAPI();
  sqlite3_stmt* S = nullptr;
  C->Check(A.sqlite3_prepare_v2(C->GetDatabaseHandle(), "SELECT ID FROM Big WHERE Qty = ?", -1,
                                &S, nullptr));
  const int64_t Rows0 = TJetVirtualCursor::RowsRead;
  int Found = 0;
  for (int Run = 0; Run < 3; ++Run) {
    A.sqlite3_bind_null(S, 1);
    while (A.sqlite3_step(S) == SQLITE_ROW) ++Found;
    A.sqlite3_reset(S);
  }
  A.sqlite3_bind_int(S, 1, 7);
  int Sevens = 0;
  while (A.sqlite3_step(S) == SQLITE_ROW) ++Sevens;
  A.sqlite3_finalize(S);
  EXPECT_EQ(Found, 0);
  EXPECT_EQ(TJetVirtualCursor::RowsRead - Rows0, Sevens);
  EXPECT_GT(Sevens, 0);
}

// Every outer row whose join key is NULL is answered without reading the
// inner table.
TEST_F(JetVirtualPlans, AJoinOnNullKeysReadsOnlyTheOuterRows) {
  const std::string Outer = "FROM Big a CROSS JOIN Big b ON b.ID = a.Qty WHERE a.ID > 199995";
  TReads R;
  const auto Got = Run("SELECT a.ID, b.ID " + Outer, R);
  // Every Qty of these rows is an ID of the table.
  EXPECT_EQ(Got, Oracle("SELECT ID, Qty FROM Big WHERE +ID > 199995 AND +Qty IS NOT NULL"));
  EXPECT_EQ(Got.size(), 5u);
  // The outer rows and one inner row for each of the five keys that are
  // not NULL.
  EXPECT_EQ(R.Rows, 5 + kNullRows + 5);
}

// IS NULL walks the index's null keys; IS NOT NULL its other keys (here
// nearly every row, which a scan reads faster). The answers are the engine's.
TEST_F(JetVirtualPlans, IsNullAndIsNotNullOnAnIndexedColumn) {
  TReads R;
  auto Got = Run("SELECT ID FROM Big WHERE Qty IS NULL", R);
  EXPECT_EQ(Got, Oracle("SELECT ID FROM Big WHERE +Qty IS NULL"));
  EXPECT_EQ(Got.size(), size_t(kNullRows));
  EXPECT_EQ(R.Rows, kNullRows);
  EXPECT_GT(R.Seeks, 0);
  const struct {
    const char* Where;
    const char* Oracle;
  } Cases[] = {
      {"Qty IS NULL AND ID < 200010", "+Qty IS NULL AND +ID < 200010"},
      {"Qty IS NULL AND Name = 'null qty'", "+Qty IS NULL AND +Name = 'null qty'"},
      {"Qty IS NOT NULL AND Qty < 3", "+Qty IS NOT NULL AND +Qty < 3"},
      {"Qty IS NOT NULL AND ID > 199990", "+Qty IS NOT NULL AND +ID > 199990"},
      {"Qty IS NULL AND Qty = 5", "+Qty IS NULL AND +Qty = 5"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Where);
    EXPECT_EQ(Run(std::string("SELECT ID FROM Big WHERE ") + K.Where, R),
              Oracle(std::string("SELECT ID FROM Big WHERE ") + K.Oracle));
    EXPECT_LT(R.Rows, 1000);
  }
  EXPECT_EQ(Run("SELECT count(*) FROM Big WHERE Qty IS NOT NULL", R),
            std::vector<std::string>{"200000"});
  EXPECT_EQ(Run("SELECT count(*), min(Qty) FROM Big WHERE Qty IS NOT NULL ORDER BY Qty", R),
            Oracle("SELECT count(*), min(Qty) FROM Big WHERE +Qty IS NOT NULL"));
}

// A key range that holds a small share of the rows is walked through the
// index; one that holds most of them is read by a scan, which is faster.
TEST_F(JetVirtualPlans, TheShareOfARangeChoosesBetweenIndexAndScan) {
  const struct {
    const char* Where;
    const char* Oracle;
    bool Seeks;
  } Cases[] = {
      {"Qty BETWEEN 40000 AND 41000", "+Qty BETWEEN 40000 AND 41000", true},
      {"Qty < 500", "+Qty < 500", true},
      {"Qty > 97000", "+Qty > 97000", true},
      {"Qty > 1000", "+Qty > 1000", false},
      {"Qty BETWEEN 5000 AND 95000", "+Qty BETWEEN 5000 AND 95000", false},
      {"Qty >= 1", "+Qty >= 1", false},
      {"ID > 20000", "+ID > 20000", false},
      {"ID < 300", "+ID < 300", true},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Where);
    TReads R;
    const auto Got = Run(std::string("SELECT count(*), sum(Qty) FROM Big WHERE ") + K.Where, R);
    EXPECT_EQ(Got, Oracle(std::string("SELECT count(*), sum(Qty) FROM Big WHERE ") + K.Oracle));
    EXPECT_EQ(R.Seeks > 0, K.Seeks);
  }
}

}  // namespace
