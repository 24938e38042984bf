// How the Access tables answer conditions the index can settle without
// reading rows: comparisons with NULL, IS NULL and IS NOT NULL on an indexed
// column, key ranges whose share of the table decides between the index and
// a scan, and the choice among the indexes whose leading columns the
// conditions bind. Each plan is shown by the rows the cursors read and the
// index seeks they make; each answer is compared with the same condition
// written so that the engine filters it alone (a unary plus on the column).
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
#include "jet/JetDatabase.h"
#include "jet/JetIndex.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.h"
#include "jet/JetTestFiles.h"

namespace {

using namespace ax;
using vttest::Rows;
namespace fs = std::filesystem;

// 200,000 rows, ID the primary key, Qty (indexed) between 1 and 99999 and
// never NULL; the fixture adds rows whose Qty is NULL.
const char* const kBench = "bench/bench200k_jet4.mdb";
constexpr int kNullRows = 40;

std::unique_ptr<TJetVirtualConnection> Open(const fs::path& Path, bool ReadOnly,
                                            TAccessPartialIndex Mode = apFirstFound) {
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Path.string());
  C->SetProp(pcReadOnly, ReadOnly);
  C->SetProp(pcAccessPartialIndex, int32_t(Mode));
  C->Connect("");
  return C;
}

// The shared budget of the page caches set for a scope: a connection opened
// under a budget of 0 keeps no more than its floor (2 MB), so that the
// pages of the 200,000-row table do not all fit.
struct TBudgetScope {
  explicit TBudgetScope(int64_t Bytes) : Saved(TJetPageCache::GetSharedCleanBudget()) {
    TJetPageCache::SetSharedCleanBudget(Bytes);
  }
  ~TBudgetScope() { TJetPageCache::SetSharedCleanBudget(Saved); }
  TBudgetScope(const TBudgetScope&) = delete;
  TBudgetScope& operator=(const TBudgetScope&) = delete;
  int64_t Saved;
};

// A suite whose files are copies in a folder of its own, made once by the
// suite's SetUpTestSuite (none without the sample files); its tests are
// skipped without them.
template <class TSuite>
class TCopiedFiles : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    Dir_.reset();
    Dir_ = nullptr;
  }
  void SetUp() override {
    if (!Dir_) GTEST_SKIP() << "no sample files";
  }
  static inline std::unique_ptr<testtools::TTempDir> Dir_;
};

struct TReads {
  int64_t Rows = 0;
  int64_t Seeks = 0;
};

class JetVirtualPlans : public TCopiedFiles<JetVirtualPlans> {
 protected:
  static void SetUpTestSuite() {
    if (!testdata::HaveSamples()) return;
    Dir_ = std::make_unique<testtools::TTempDir>("sqlplan");
    Path_ = jettest::CopyInto(*Dir_, jettest::Sample(kBench), "plans.mdb");
    auto W = Open(Path_, false);
    std::string Insert = "INSERT INTO Big (ID, Name, Qty) VALUES ";
    for (int I = 1; I <= kNullRows; ++I)
      Insert += (I > 1 ? ", (" : "(") + std::to_string(200000 + I) + ", 'null qty', NULL)";
    W->ExecSQL(Insert);
    W->Disconnect();
  }
  void SetUp() override {
    TCopiedFiles::SetUp();
    if (IsSkipped()) return;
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

  static inline std::string Path_;
  std::unique_ptr<TJetVirtualConnection> C;
};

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
  // The outer rows; the inner rows' ID comes from their key in the index.
  EXPECT_EQ(R.Rows, 5 + kNullRows);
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
// index; one that holds most of them is read by a scan, which is faster
// when the rows have to be read (here for their Price) and the table's
// pages do not all fit in the page cache (where they fit, see below).
TEST_F(JetVirtualPlans, TheShareOfARangeChoosesBetweenIndexAndScan) {
  TBudgetScope Budget(0);
  C.reset();
  C = Open(Path_, true);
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
    const auto Got =
        Run(std::string("SELECT count(*), sum(Qty), max(Price) FROM Big WHERE ") + K.Where, R);
    EXPECT_EQ(Got, Oracle(std::string("SELECT count(*), sum(Qty), max(Price) FROM Big WHERE ") +
                          K.Oracle));
    EXPECT_EQ(R.Seeks > 0, K.Seeks);
  }
}

// A reading statement's range of some forty per cent of the keys, or of
// nine tenths, is walked through the index while every page of the table
// fits in the pages its cache may keep (the walk reads each page from the
// file once, as a scan would, and costs less a row than the scan), and read
// by a scan in storage order once the cache may keep fewer pages than the
// table has: a walk then reads a page from the file again for nearly every
// row. A range holding every key is scanned either way; the answers are
// the engine's.
TEST_F(JetVirtualPlans, AWideRangeIsWalkedWhileTheTablesPagesFitInTheCache) {
  const struct {
    const char* Where;
    const char* Oracle;
    bool Fits;
    bool Seeks;
  } Cases[] = {
      {"Qty BETWEEN 30000 AND 70000", "+Qty BETWEEN 30000 AND 70000", true, true},
      {"Qty BETWEEN 30000 AND 70000", "+Qty BETWEEN 30000 AND 70000", false, false},
      {"ID > 130000", "+ID > 130000", true, true},
      {"ID > 130000", "+ID > 130000", false, false},
      {"Qty BETWEEN 5000 AND 95000", "+Qty BETWEEN 5000 AND 95000", true, true},
      {"Qty BETWEEN 5000 AND 95000", "+Qty BETWEEN 5000 AND 95000", false, false},
      {"ID > 0", "+ID > 0", true, false},
  };
  const std::string Select = "SELECT count(*), sum(Qty), max(Price), min(Name) FROM Big WHERE ";
  for (const auto& K : Cases) {
    SCOPED_TRACE(std::string(K.Where) + (K.Fits ? ", pages fit" : ", pages do not fit"));
    // A connection opened under the budget: its cache holds no pages yet,
    // and past its floor (2 MB) may take none of the budget's.
    TBudgetScope Budget(K.Fits ? TJetPageCache::GetSharedCleanBudget() : 0);
    C.reset();
    C = Open(Path_, true);
    TReads R;
    const auto Got = Run(Select + K.Where, R);
    EXPECT_EQ(Got, Oracle(Select + K.Oracle));
    EXPECT_EQ(R.Seeks > 0, K.Seeks);
  }
}

// A plan whose engine reads no column, or only columns an index holds in
// its keys (the number and date types), takes its rows from the index's
// entries and reads none: counts of the table, of key ranges of any share
// and of NULL or not NULL keys, sums of a key column, and the inner rows of
// a join that reads only their key. The answers are the engine's.
TEST_F(JetVirtualPlans, CountsAndKeyColumnsComeFromTheIndexEntries) {
  const struct {
    const char* Select;
    const char* Oracle;
  } Cases[] = {
      {"SELECT count(*) FROM Big", "SELECT count(+ID) FROM Big WHERE +ID = +ID"},
      {"SELECT count(*), sum(Qty) FROM Big", "SELECT count(*), sum(+Qty) FROM Big WHERE +ID = +ID"},
      {"SELECT count(*) FROM Big WHERE Qty BETWEEN 5000 AND 95000",
       "SELECT count(*) FROM Big WHERE +Qty BETWEEN 5000 AND 95000"},
      {"SELECT count(*), min(ID), max(ID) FROM Big WHERE ID > 20000",
       "SELECT count(*), min(+ID), max(+ID) FROM Big WHERE +ID > 20000"},
      {"SELECT count(*) FROM Big WHERE Qty IS NULL", "SELECT count(*) FROM Big WHERE +Qty IS NULL"},
      {"SELECT count(*) FROM Big WHERE Qty IS NOT NULL",
       "SELECT count(*) FROM Big WHERE +Qty IS NOT NULL"},
      {"SELECT Qty, count(*) FROM Big WHERE Qty < 100 GROUP BY Qty",
       "SELECT +Qty, count(*) FROM Big WHERE +Qty < 100 GROUP BY +Qty"},
      {"SELECT count(*) FROM Big a CROSS JOIN Big b ON b.ID = a.Qty WHERE a.Qty < 50",
       "SELECT count(*) FROM Big WHERE +Qty < 50"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Select);
    TReads R;
    EXPECT_EQ(Run(K.Select, R), Oracle(K.Oracle));
    EXPECT_EQ(R.Rows, 0);
    EXPECT_GT(R.Seeks, 0);
  }
  // A column the keys do not hold is read from the rows.
  TReads R;
  EXPECT_EQ(Run("SELECT count(Name) FROM Big WHERE ID < 100", R),
            Oracle("SELECT count(Name) FROM Big WHERE +ID < 100"));
  EXPECT_EQ(R.Rows, 99);
}

// A condition whose index range holds exactly the rows it accepts (an
// integer column against a number constant, IS NULL and IS NOT NULL) is
// left to the walk of that index when its entries hold every column the
// engine reads: the engine asks for no value to check it. Any other
// condition (a text, a parameter, a column no index leads, a second index
// that could serve) the engine still checks on each row.
TEST_F(JetVirtualPlans, ConditionsTheIndexSettlesAreNotCheckedAgain) {
  const struct {
    const char* Select;
    const char* Oracle;
    bool Settled;
  } Cases[] = {
      {"SELECT count(*) FROM Big WHERE Qty BETWEEN 5000 AND 95000",
       "SELECT count(*) FROM Big WHERE +Qty BETWEEN 5000 AND 95000", true},
      {"SELECT count(*) FROM Big WHERE Qty > -5 AND Qty < 40", "SELECT count(*) FROM Big WHERE +Qty > -5 AND +Qty < 40", true},
      {"SELECT count(*) FROM Big WHERE Qty IS NULL", "SELECT count(*) FROM Big WHERE +Qty IS NULL", true},
      {"SELECT count(*) FROM Big WHERE Qty = 77", "SELECT count(*) FROM Big WHERE +Qty = 77", true},
      {"SELECT count(*) FROM Big WHERE ID >= 199990", "SELECT count(*) FROM Big WHERE +ID >= 199990", true},
      {"SELECT count(*) FROM Big WHERE Qty > 70 AND Qty < 90 AND Qty <> 80",
       "SELECT count(*) FROM Big WHERE +Qty > 70 AND +Qty < 90 AND +Qty <> 80", false},
      // The engine keeps its own check of IS NOT NULL on a virtual table.
      {"SELECT count(*) FROM Big WHERE Qty IS NOT NULL", "SELECT count(*) FROM Big WHERE +Qty IS NOT NULL", false},
      {"SELECT count(*) FROM Big WHERE Qty BETWEEN 5000.5 AND 9000", "SELECT count(*) FROM Big WHERE +Qty BETWEEN 5000.5 AND 9000", true},
      {"SELECT count(*) FROM Big WHERE Qty > 70.0 AND Qty < 90.5", "SELECT count(*) FROM Big WHERE +Qty > 70.0 AND +Qty < 90.5", true},
      {"SELECT count(*) FROM Big WHERE Qty < '50'",
       "SELECT count(*) FROM Big WHERE CASE WHEN Qty < '50' THEN 1 END", false},
      {"SELECT count(*) FROM Big WHERE Qty < 50 AND ID < 100", "SELECT count(*) FROM Big WHERE +Qty < 50 AND +ID < 100", false},
      {"SELECT count(*) FROM Big WHERE Qty < 50 ORDER BY Qty", "SELECT count(*) FROM Big WHERE +Qty < 50", false},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Select);
    const int64_t Asked0 = TJetVirtualCursor::ValuesAsked;
    TReads R;
    const std::vector<std::string> Got = Run(K.Select, R);
    const int64_t Asked = TJetVirtualCursor::ValuesAsked - Asked0;
    EXPECT_EQ(Got, Oracle(K.Oracle));
    if (K.Settled) {
      EXPECT_LE(Asked, 1) << "the engine checked the condition";
      EXPECT_EQ(R.Rows, 0);
    } else {
      EXPECT_GT(Asked, 0);
    }
  }
  // The two conditions of Qty = 77 AND Qty > 100: only the point bounds the
  // walk, and the engine rejects its rows by the other.
  TReads R;
  EXPECT_EQ(Run("SELECT count(*) FROM Big WHERE Qty = 77 AND Qty > 100", R),
            std::vector<std::string>{"0"});
  // A parameter is not known while the engine plans: it checks each row,
  // whatever value the statement runs with. Each case: the statement, the
  // values bound (as text), and the oracle's condition for each.
  TSQLite3API& A = *C->GetAPI();
  const struct {
    const char* Select;
    std::vector<std::pair<const char*, const char*>> Runs;
  } Bound[] = {
      {"SELECT count(*) FROM Big WHERE Qty < ?",
       {{"50", "CASE WHEN Qty < '50' THEN 1 END"},
        {"50.5", "CASE WHEN Qty < '50.5' THEN 1 END"},
        {"abc", "CASE WHEN Qty < 'abc' THEN 1 END"}}},
      // A constant and a parameter on one column: the parameter may make
      // the column one key, whatever the constant allows, so the engine
      // checks both.
      {"SELECT count(*) FROM Big WHERE Qty = 77 AND Qty = ?",
       {{"77", "+Qty = 77 AND +Qty = 77"}, {"78", "+Qty = 77 AND +Qty = 78"}}},
      {"SELECT count(*) FROM Big WHERE Qty > 70 AND Qty = ?",
       {{"77", "+Qty > 70 AND +Qty = 77"}, {"60", "+Qty > 70 AND +Qty = 60"}}},
  };
  for (const auto& K : Bound) {
    sqlite3_stmt* S = nullptr;
    C->Check(A.sqlite3_prepare_v2(C->GetDatabaseHandle(), K.Select, -1, &S, nullptr));
    for (const auto& [Value, Where] : K.Runs) {
      SCOPED_TRACE(std::string(K.Select) + " with " + Value);
      A.sqlite3_bind_text(S, 1, Value, -1, SQLITE_TRANSIENT);
      const int Step = A.sqlite3_step(S);
      EXPECT_EQ(Step, SQLITE_ROW);
      const std::string Got = Step == SQLITE_ROW ? std::to_string(A.sqlite3_column_int64(S, 0)) : "";
      A.sqlite3_reset(S);
      EXPECT_EQ(std::vector<std::string>{Got},
                Oracle(std::string("SELECT count(*) FROM Big WHERE ") + Where));
    }
    A.sqlite3_finalize(S);
  }
}

// The first column of every row of SQL run as a program runs it (through a
// record set of the connection), and what reading them took.
std::vector<std::string> RecordSetRows(TJetVirtualConnection& C, const std::string& SQL, TReads& R) {
  const int64_t Rows0 = TJetVirtualCursor::RowsRead, Seeks0 = TJetVirtualCursor::IndexSeeks;
  std::vector<std::string> Got = vttest::RecordSetTexts(C, SQL);
  R.Rows = TJetVirtualCursor::RowsRead - Rows0;
  R.Seeks = TJetVirtualCursor::IndexSeeks - Seeks0;
  return Got;
}

// min() or max() of a column an index leads, the statement's one use of
// the rows, reads the first row of the column's order in its index (min()
// past the NULLs) where the same aggregate of the column written "+col"
// reads every row; the answers are the same. max() under a condition on
// another column walks its index while the condition leaves many rows (the
// highest IDs hold the NULL Qty), else reads the condition's range (an
// equality no row holds reads none); so does min() where the cursor checks
// the condition's comparisons of whole numbers itself. Under any other
// condition (a LIKE, an OR) the engine checks each row, and every row is
// read as before.
TEST_F(JetVirtualPlans, MinAndMaxStopAtTheFirstRowOfTheirOrder) {
  const struct {
    const char* Walked;
    const char* Scanned;
    int64_t MostRows;
  } Cases[] = {
      {"SELECT min(Qty) FROM Big", "SELECT min(+Qty) FROM Big", 1},
      {"SELECT max(Qty) FROM Big", "SELECT max(+Qty) FROM Big", 1},
      {"SELECT min(ID) FROM Big", "SELECT min(+ID) FROM Big", 1},
      {"select MIN(b.ID) AS m FROM main.Big b", "SELECT min(+ID) FROM Big", 1},
      {"SELECT max(ID) FROM Big WHERE Qty > 0", "SELECT max(+ID) FROM Big WHERE +Qty > 0",
       kNullRows + 1},
      {"SELECT max(b.Qty) FROM Big AS b WHERE b.ID < 100000",
       "SELECT max(+Qty) FROM Big WHERE +ID < 100000", 10},
      {"SELECT max(ID) FROM Big WHERE Qty = -5", "SELECT max(+ID) FROM Big WHERE +Qty = -5", 0},
      {"SELECT min(ID) FROM Big WHERE Qty > 0", "SELECT min(+ID) FROM Big WHERE +Qty > 0", 1},
      {"SELECT min(b.ID) FROM Big b WHERE b.Qty >= 2.5 AND Qty <> 7 AND ID > -1",
       "SELECT min(+ID) FROM Big WHERE +Qty >= 2.5 AND +Qty <> 7 AND +ID > -1", 10},
      {"SELECT min(Qty) FROM Big WHERE ID > 199990", "SELECT min(+Qty) FROM Big WHERE +ID > 199990",
       kNullRows + 10},
      {"SELECT min(ID) FROM Big WHERE Qty = -5", "SELECT min(+ID) FROM Big WHERE +Qty = -5", 0},
      {"SELECT min(ID) FROM Big WHERE Qty > 0 AND Name LIKE '%'",
       "SELECT min(+ID) FROM Big WHERE +Qty > 0 AND +Name LIKE '%'", 400000},
      {"SELECT min(ID) FROM Big WHERE Qty > 0 OR Qty < 0",
       "SELECT min(+ID) FROM Big WHERE +Qty > 0 OR +Qty < 0", 400000},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Walked);
    TReads Walk, Scan;
    // The values the engine asks for: one a row it looks at.
    const int64_t Asked0 = TJetVirtualCursor::ValuesAsked;
    const std::vector<std::string> Got = RecordSetRows(*C, Case.Walked, Walk);
    const int64_t Asked = TJetVirtualCursor::ValuesAsked - Asked0;
    EXPECT_EQ(Got, RecordSetRows(*C, Case.Scanned, Scan));
    EXPECT_LE(Walk.Rows, Case.MostRows);
    EXPECT_LE(Asked, 2 * std::max<int64_t>(Case.MostRows, 1));
  }
}

// count(DISTINCT) of a column an index's keys hold, the statement's one use
// of the rows under no condition but comparisons of its columns with
// numbers, is given one row of each run of alike keys: the engine asks for
// one value a key (the NULL key's included). Where the statement reads the
// rowid, or checks another condition or column, every row is given. Each
// answer is that of the count written "+Qty", which gives every row. (The
// statements run as a program runs them, whose text the tables read.)
TEST_F(JetVirtualPlans, CountDistinctIsGivenOneRowOfEachKey) {
  const struct {
    const char* Counted;
    const char* Oracle;
    bool OneEach;
  } Cases[] = {
      {"SELECT count(DISTINCT Qty) FROM Big WHERE Qty >= 1",
       "SELECT count(DISTINCT +Qty) FROM Big WHERE +Qty >= 1", true},
      {"select COUNT(distinct b.Qty) AS n FROM main.Big b WHERE b.Qty > 500 AND Qty <= 90000",
       "SELECT count(DISTINCT +Qty) FROM Big WHERE +Qty > 500 AND +Qty <= 90000", true},
      {"SELECT count(DISTINCT Qty) FROM Big WHERE rowid % 2 = 0",
       "SELECT count(DISTINCT +Qty) FROM Big WHERE rowid % 2 = 0", false},
      {"SELECT count(DISTINCT Qty) FROM Big WHERE rowid > 429496729600",
       "SELECT count(DISTINCT +Qty) FROM Big WHERE rowid > 429496729600", false},
      {"SELECT count(DISTINCT Qty) FROM Big WHERE Qty > 10 AND ID < 5000",
       "SELECT count(DISTINCT +Qty) FROM Big WHERE +Qty > 10 AND +ID < 5000", false},
      {"SELECT count(DISTINCT Qty) FROM Big WHERE Qty > 90000 OR Qty < 50",
       "SELECT count(DISTINCT +Qty) FROM Big WHERE +Qty > 90000 OR +Qty < 50", false},
      {"SELECT count(DISTINCT Qty) FROM Big WHERE abs(Qty) > 10",
       "SELECT count(DISTINCT +Qty) FROM Big WHERE abs(+Qty) > 10", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Counted);
    const std::vector<std::string> Expected = Oracle(Case.Oracle);
    ASSERT_EQ(Expected.size(), 1u);
    const int64_t Keys = std::stoll(Expected[0]) + 1;
    const int64_t Asked0 = TJetVirtualCursor::ValuesAsked;
    TReads R;
    EXPECT_EQ(RecordSetRows(*C, Case.Counted, R), Expected);
    const int64_t Asked = TJetVirtualCursor::ValuesAsked - Asked0;
    if (Case.OneEach) {
      EXPECT_LE(Asked, Keys);
      EXPECT_EQ(R.Rows, 0);
    } else {
      EXPECT_GT(Asked, Keys);
    }
  }
}

// count(DISTINCT) of a whole-number column an index leads, under no
// condition, is answered by the index's keys alone: the engine asks for no
// value. A column no index leads is counted from the rows' values.
TEST_F(JetVirtualPlans, AWholeColumnDistinctCountReadsOnlyKeys) {
  const struct {
    const char* Counted;
    const char* Oracle;
    bool KeysAlone;
  } Cases[] = {
      {"SELECT count(DISTINCT Qty) FROM Big", "SELECT count(DISTINCT +Qty) FROM Big", true},
      {"select count(distinct b.ID) n from main.Big b;", "SELECT count(DISTINCT +ID) FROM Big",
       true},
      {"SELECT count(DISTINCT Price) FROM Big", "SELECT count(DISTINCT +Price) FROM Big", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Counted);
    const std::vector<std::string> Expected = Oracle(Case.Oracle);
    const int64_t Asked0 = TJetVirtualCursor::ValuesAsked;
    TReads R;
    EXPECT_EQ(RecordSetRows(*C, Case.Counted, R), Expected);
    const int64_t Asked = TJetVirtualCursor::ValuesAsked - Asked0;
    if (Case.KeysAlone) {
      EXPECT_EQ(Asked, 0);
      EXPECT_EQ(R.Rows, 0);
    } else {
      EXPECT_GT(Asked, 0);
    }
  }
}

// The probes of a join and of an IN list walk the index and read only the
// rows whose columns the engine asks for: the inner rows of a join on a
// key, and the rows of an IN list that is counted, are answered by the
// keys; each probe seeks the index once.
TEST_F(JetVirtualPlans, ProbesReadOnlyTheRowsTheEngineReads) {
  const struct {
    const char* Select;
    const char* Oracle;
    int64_t Rows;
    int64_t Seeks;
  } Cases[] = {
      // (The oracles join a copy the engine makes of the inner rows.)
      {"SELECT count(*) FROM Big a JOIN Big b ON b.Qty = a.Qty WHERE a.ID < 100",
       "SELECT count(*) FROM Big a JOIN (SELECT +Qty AS q FROM Big LIMIT -1) b ON b.q = a.Qty "
       "WHERE +a.ID < 100", 99, 100},
      {"SELECT count(*), sum(Qty) FROM Big WHERE Qty IN (7, 700, 7000, 70000, 99999)",
       "SELECT count(*), sum(Qty) FROM Big WHERE +Qty IN (7, 700, 7000, 70000, 99999)", 0, 5},
      {"SELECT sum(b.Price) FROM Big a JOIN Big b ON b.ID = a.Qty WHERE a.ID BETWEEN 500 AND 549",
       "SELECT sum(b.p) FROM Big a JOIN (SELECT +ID AS i, Price AS p FROM Big LIMIT -1) b "
       "ON b.i = a.Qty WHERE +a.ID BETWEEN 500 AND 549", 100, 51},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Select);
    TReads R;
    EXPECT_EQ(Run(K.Select, R), Oracle(K.Oracle));
    EXPECT_EQ(R.Rows, K.Rows);
    EXPECT_LE(R.Seeks, K.Seeks);
  }
}

// ORDER BY ... LIMIT ... OFFSET over an index: the skipped rows are passed
// over in the index, none of them read, and the engine's order is kept in
// both directions; an OFFSET the engine applies itself (the table has a
// condition) is not skipped twice.
TEST_F(JetVirtualPlans, AnOffsetIsSkippedInTheIndex) {
  const struct {
    const char* Select;
    const char* Oracle;
    int64_t MaxRows;
  } Cases[] = {
      {"SELECT Qty, Name FROM Big ORDER BY Qty LIMIT 10 OFFSET 100000",
       "SELECT Qty FROM Big ORDER BY +Qty LIMIT 10 OFFSET 100000", 10},
      {"SELECT Qty, Name FROM Big ORDER BY Qty DESC LIMIT 7 OFFSET 150000",
       "SELECT Qty FROM Big ORDER BY +Qty DESC LIMIT 7 OFFSET 150000", 7},
      {"SELECT ID, Name FROM Big ORDER BY ID LIMIT 3 OFFSET 199990",
       "SELECT ID FROM Big ORDER BY +ID LIMIT 3 OFFSET 199990", 3},
      {"SELECT ID, Name FROM Big ORDER BY ID LIMIT 3 OFFSET 300000",
       "SELECT ID FROM Big ORDER BY +ID LIMIT 3 OFFSET 300000", 0},
      {"SELECT Qty, Name FROM Big WHERE Qty > 50000 ORDER BY Qty LIMIT 4 OFFSET 1000",
       "SELECT Qty FROM Big WHERE +Qty > 50000 ORDER BY +Qty LIMIT 4 OFFSET 1000", 1004},
      {"SELECT Qty, Name FROM Big ORDER BY Qty LIMIT 5, 6", "SELECT Qty FROM Big ORDER BY +Qty LIMIT 5, 6", 6},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Select);
    const int64_t Rows0 = TJetVirtualCursor::RowsRead;
    std::vector<std::string> Got = Rows(*C, K.Select);
    const int64_t Read = TJetVirtualCursor::RowsRead - Rows0;
    // The ordered column (ties may come in any order of their other columns).
    for (std::string& R : Got) R = R.substr(0, R.find('|'));
    EXPECT_EQ(Got, Rows(*C, K.Oracle));
    EXPECT_LE(Read, K.MaxRows);
  }
  // Without ORDER BY the engine takes the rows as they come: as many.
  TReads R;
  EXPECT_EQ(Run("SELECT count(*) FROM (SELECT Name FROM Big LIMIT 20 OFFSET 199000)", R),
            std::vector<std::string>{"20"});
  EXPECT_EQ(R.Rows, 20);
}

// A program's count(*) of a whole table is answered from the table's row
// count, which the first count checks against the entries of its primary
// key: no row is read, and after the first no index is walked either.
TEST_F(JetVirtualPlans, AWholeTableCountReadsNeitherRowsNorEntries) {
  TReads R;
  EXPECT_EQ(RecordSetRows(*C, "SELECT count(*) FROM Big", R),
            std::vector<std::string>{std::to_string(200000 + kNullRows)});
  EXPECT_EQ(R.Rows, 0);
  for (const char* Sql : {"SELECT count(*) FROM Big", "select COUNT(*) AS n from [Big];"}) {
    SCOPED_TRACE(Sql);
    EXPECT_EQ(RecordSetRows(*C, Sql, R), std::vector<std::string>{std::to_string(200000 + kNullRows)});
    EXPECT_EQ(R.Rows, 0);
    EXPECT_EQ(R.Seeks, 0);
  }
}

// Of the indexes whose leading column a condition names, the one whose key
// range holds the fewest entries serves the plan, whatever the order of the
// conditions; the other conditions are left to the engine.
TEST_F(JetVirtualPlans, TheMostSelectiveIndexServesThePlan) {
  const struct {
    const char* Where;
    const char* Oracle;
    int64_t MaxRows;
  } Cases[] = {
      {"ID BETWEEN 100000 AND 100100 AND Qty > 0", "+ID BETWEEN 100000 AND 100100 AND +Qty > 0", 101},
      {"Qty > 0 AND ID BETWEEN 100000 AND 100100", "+Qty > 0 AND +ID BETWEEN 100000 AND 100100", 101},
      {"Qty > 97000 AND ID < 300", "+Qty > 97000 AND +ID < 300", 299},
      {"ID > 1000 AND Qty = 5", "+ID > 1000 AND +Qty = 5", 20},
      {"Qty BETWEEN 10 AND 20 AND ID >= 1 AND Name <> 'x'",
       "+Qty BETWEEN 10 AND 20 AND +ID >= 1 AND +Name <> 'x'", 60},
      {"ID = 777 AND Qty < 50000", "+ID = 777 AND +Qty < 50000", 1},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Where);
    TReads R;
    const auto Got = Run(std::string("SELECT ID, Qty FROM Big WHERE ") + K.Where, R);
    EXPECT_EQ(Got, Oracle(std::string("SELECT ID, Qty FROM Big WHERE ") + K.Oracle));
    EXPECT_LE(R.Rows, K.MaxRows);
    EXPECT_GT(R.Seeks, 0);
  }
}

// The planner itself, on the table Big: which index it takes for a plan's
// conditions, with their values, and how near its share estimate comes to
// the share a count finds.
class JetIndexPlanner : public JetVirtualPlans {
 protected:
  void SetUp() override {
    JetVirtualPlans::SetUp();
    if (IsSkipped()) return;
    Table = C->GetMainDatabase()->GetTable("Big");
    ASSERT_NE(Table, nullptr);
    Table->Connect();
  }
  int32_t Column(const char* Name) {
    TJetColumns* Cols = Table->GetDisplayColumns();
    for (int32_t I = 0; I < Cols->GetCount(); ++I)
      if (Cols->GetItem(I)->Name == Name) return I;
    ADD_FAILURE() << Name;
    return -1;
  }
  // A plan of conditions "column op value" (the value an integer).
  TVirtualConstraint Plan(std::initializer_list<std::tuple<const char*, TExpressionType, int64_t>> Items) {
    TVirtualConstraint P;
    for (const auto& [Name, Op, V] : Items) {
      TVirtualConstraintItem It;
      It.FieldIndex = Column(Name);
      It.Operation = Op;
      It.Value.ValueType = vrInteger;
      It.Value.IntValue = V;
      It.Value.Value = V;
      P.Items.push_back(It);
    }
    return P;
  }
  TJetTable* Table = nullptr;
};

TEST_F(JetIndexPlanner, ChoosesTheIndexWhoseRangeHoldsTheFewestKeys) {
  TJetIndexPlanner Planner(*Table, *C->GetMainDatabase());
  const struct {
    const char* Label;
    TVirtualConstraint Plan;
    bool Served;        // an index may serve the plan
    const char* Index;  // the one chosen; nullptr: a scan in storage order
    TJetIndexPlanner::TKeyRange Range;
    bool OneKey;
  } Cases[] = {
      {"ID = 5", Plan({{"ID", ntEqual, 5}}), true, "PrimaryKey", TJetIndexPlanner::krRange, true},
      {"Qty = 5 AND ID > 10", Plan({{"Qty", ntEqual, 5}, {"ID", ntMore, 10}}), true, "QtyIdx",
       TJetIndexPlanner::krRange, false},
      {"Qty > 10 AND ID BETWEEN 7 AND 9",
       Plan({{"Qty", ntMore, 10}, {"ID", ntMoreEqual, 7}, {"ID", ntLessEqual, 9}}), true,
       "PrimaryKey", TJetIndexPlanner::krRange, false},
      {"Qty > 0", Plan({{"Qty", ntMore, 0}}), true, nullptr, TJetIndexPlanner::krWhole, false},
      {"Qty > 0 AND ID > 5 AND ID < 3",
       Plan({{"Qty", ntMore, 0}, {"ID", ntMore, 5}, {"ID", ntLess, 3}}), true, "PrimaryKey",
       TJetIndexPlanner::krEmpty, false},
      {"Price = 5", Plan({{"Price", ntEqual, 5}}), false, nullptr, TJetIndexPlanner::krWhole,
       false},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Label);
    TVirtualConstraint P = K.Plan;
    EXPECT_EQ(Planner.MarkServedItems(P), K.Served ? 0 : -1);
    TJetIndexPlanner::TScan Scan;
    Planner.ChooseScan(P, Scan);
    EXPECT_EQ(Scan.Index ? Scan.Index->Name : std::string("(scan)"),
              K.Index ? std::string(K.Index) : std::string("(scan)"));
    EXPECT_EQ(Scan.Range, K.Range);
    EXPECT_EQ(Scan.OneKey, K.OneKey);
  }
}

// The share of a key range, estimated from the pages on the way to its
// bounds, is within a factor of two of the share the rows hold.
TEST_F(JetIndexPlanner, EstimatesTheShareOfAKeyRange) {
  TJetIndexPlanner Planner(*Table, *C->GetMainDatabase());
  const double Total = 200000 + kNullRows;
  for (const auto& [Lo, Hi] : std::vector<std::pair<int64_t, int64_t>>{
           {40000, 41000}, {10000, 20000}, {20000, 70000}, {5000, 95000}, {99000, 99999}}) {
    SCOPED_TRACE(std::to_string(Lo) + ".." + std::to_string(Hi));
    TVirtualConstraint P = Plan({{"Qty", ntMoreEqual, Lo}, {"Qty", ntLessEqual, Hi}});
    Planner.MarkServedItems(P);
    TJetIndex* Index = nullptr;
    for (const auto& I : Table->GetIndexes())
      if (I->Name == "QtyIdx") Index = I.get();
    ASSERT_NE(Index, nullptr);
    TBytes Lower, Upper;
    ASSERT_EQ(Planner.CandidateRange(*Index, P, Lower, Upper), TJetIndexPlanner::krRange);
    const double Share = Planner.KeyShare(*Index, Lower, Upper);
    const double Count = std::stod(Oracle("SELECT count(*) FROM Big WHERE +Qty BETWEEN " +
                                          std::to_string(Lo) + " AND " + std::to_string(Hi))[0]);
    EXPECT_GT(Share, Count / Total / 2);
    EXPECT_LT(Share, Count / Total * 2);
  }
}

// Ranges whose bounds are the first or last keys of leaves (the keys the
// pages above the leaves hold) and that reach across leaves: the estimate
// follows the entries they hold, also where a bound is the index's end.
TEST_F(JetIndexPlanner, EstimatesTheShareOfRangesBoundedAtLeafEdges) {
  TJetIndexPlanner Planner(*Table, *C->GetMainDatabase());
  TJetIndex* Index = nullptr;
  for (const auto& I : Table->GetIndexes())
    if (I->Name == "QtyIdx") Index = I.get();
  ASSERT_NE(Index, nullptr);
  TJetIndexData& D = *Index->IndexData;
  D.EnsureRootLoaded();
  TJetDataPage* Page = D.PageCache->Root;
  ASSERT_FALSE(Page->IsLeaf) << "the index needs pages above its leaves";
  while (!Page->IsLeaf) Page = Page->ChildAtPosition(0);
  // Every key in index order, and where each leaf's keys start.
  std::vector<TBytes> Keys;
  std::vector<size_t> LeafStart;
  for (int32_t Pages = 0; Page; ++Pages) {
    ASSERT_LT(Pages, 100000);
    LeafStart.push_back(Keys.size());
    for (int32_t I = 0; I < Page->StoredCount(); ++I) {
      const auto [Key, Length] = Page->KeyBytesAt(I);
      Keys.emplace_back(Key, Key + Length);
    }
    Page = Page->NextPage > 0 ? D.PageCache->GetPage(Page->NextPage) : nullptr;
  }
  const size_t Leaves = LeafStart.size();
  ASSERT_GT(Leaves, 8u);
  LeafStart.push_back(Keys.size());
  auto FirstOf = [&](size_t Leaf) { return Keys[LeafStart[Leaf]]; };
  auto LastOf = [&](size_t Leaf) { return Keys[LeafStart[Leaf + 1] - 1]; };
  auto PointOf = [](const TBytes& Key) { return KeySuccessor(Key); };
  const size_t Mid = Leaves / 2;
  const struct {
    const char* Label;
    TBytes Lower, Upper;  // Upper empty: to the index's end
  } Cases[] = {
      {"last key of a leaf to the last key three leaves on", LastOf(Mid), LastOf(Mid + 3)},
      {"last key of a leaf to the first key of the leaf after the next", LastOf(Mid), FirstOf(Mid + 2)},
      {"first key of a leaf to the first key four leaves on", FirstOf(Mid), FirstOf(Mid + 4)},
      {"last key of a leaf to its successor three leaves on", LastOf(Mid), PointOf(LastOf(Mid + 3))},
      {"first key of the first leaf on", FirstOf(0), FirstOf(3)},
      {"last key of the last leaf but three to the end", LastOf(Leaves - 4), TBytes()},
      {"first key of the last leaf but three to its last key's successor", FirstOf(Leaves - 4),
       PointOf(LastOf(Leaves - 1))},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Label);
    const auto Held = std::count_if(Keys.begin(), Keys.end(), [&](const TBytes& Key) {
      return CompareKeyBytes(Key, K.Lower) >= 0 && (K.Upper.empty() || CompareKeyBytes(Key, K.Upper) < 0);
    });
    ASSERT_GT(Held, 0);
    const double Share = Planner.KeyShare(*Index, K.Lower, K.Upper);
    EXPECT_GT(Share, double(Held) / double(Keys.size()) / 2);
    EXPECT_LT(Share, double(Held) / double(Keys.size()) * 2);
  }
}

// Weighing a key's range finds the leaf that holds its first key's place,
// where the walk of the range then starts; a walk told that leaf, another
// leaf or a leaf of an older state of the index's pages takes the same
// entries as one told none.
TEST_F(JetIndexPlanner, WalksFromTheLeafTheWeighingFound) {
  TJetIndexPlanner Planner(*Table, *C->GetMainDatabase());
  TJetIndex* Index = nullptr;
  for (const auto& I : Table->GetIndexes())
    if (I->Name == "QtyIdx") Index = I.get();
  ASSERT_NE(Index, nullptr);
  TJetIndexPageCache& Cache = *Index->IndexData->PageCache;
  TJetIndexCursor Cursor(Table, Index);
  auto Walk = [&](const TBytes& Lower, const TBytes& Upper, const TJetDataPage* Leaf, int32_t Mod) {
    std::vector<std::pair<int32_t, int32_t>> Ids;
    if (Cursor.FindFirstInRange(Lower, Upper, false, Leaf, Mod)) do {
        const TJetRowId Id = Cursor.GetCurrentRowId();
        Ids.emplace_back(Id.Page, Id.Row);
      } while (Cursor.FindNextInRange());
    return Ids;
  };
  for (const int64_t Qty : {1, 4242, 50000, 99999, 100000}) {
    for (const double Below : {TJetIndexPlanner::ScanShare, 0.0}) {
      SCOPED_TRACE("Qty = " + std::to_string(Qty) + ", weighed below " + std::to_string(Below));
      TVirtualConstraint P = Plan({{"Qty", ntEqual, Qty}});
      Planner.MarkServedItems(P);
      TBytes Lower, Upper;
      ASSERT_EQ(Planner.CandidateRange(*Index, P, Lower, Upper), TJetIndexPlanner::krRange);
      TJetDataPage* Leaf = nullptr;
      Planner.KeyShare(*Index, Lower, Upper, Below, &Leaf);
      ASSERT_NE(Leaf, nullptr);
      const int32_t Mod = Cache.ModCount;
      TJetEntry First;
      First.IsLeaf = true;
      First.Key = Lower;
      First.RowId = FirstRowId;
      First.EntryType = EntryTypeFor(First.Key, FirstRowId);
      EXPECT_EQ(Leaf, Cache.FindLeafPage(First));
      const auto Want = Walk(Lower, Upper, nullptr, -1);
      EXPECT_EQ(Want.size(), std::stoul(Oracle("SELECT count(*) FROM Big WHERE +Qty = " +
                                               std::to_string(Qty))[0]));
      TJetDataPage* Other = Cache.FindLeafPage(*FirstIndexEntry());
      EXPECT_EQ(Walk(Lower, Upper, Leaf, Mod), Want);
      EXPECT_EQ(Walk(Lower, Upper, Other, Cache.ModCount), Want);
      EXPECT_EQ(Walk(Lower, Upper, Other, Mod - 1), Want);
    }
  }
}

// The plan-time estimate counts what the conditions narrow, not how many
// there are: one primary key is one row, a second condition on a column no
// index leads changes nothing, and a plan no index serves costs a scan.
TEST_F(JetIndexPlanner, EstimatesRowsFromTheIndexesKeyCounts) {
  TJetIndexPlanner Planner(*Table, *C->GetMainDatabase());
  auto Estimate = [&](TVirtualConstraint P) { return Planner.Estimate(P); };
  const auto Key = Estimate(Plan({{"ID", ntEqual, 5}}));
  const auto KeyAndMore = Estimate(Plan({{"ID", ntEqual, 5}, {"Price", ntMore, 1}}));
  const auto Qty = Estimate(Plan({{"Qty", ntEqual, 5}}));
  const auto Range = Estimate(Plan({{"Qty", ntMore, 5}, {"Qty", ntLess, 9}}));
  const auto Scan = Estimate(Plan({{"Price", ntEqual, 5}}));
  EXPECT_EQ(Key.Rows, 1);
  EXPECT_EQ(KeyAndMore.Cost, Key.Cost);
  EXPECT_GT(Qty.Rows, 1);
  EXPECT_LT(Qty.Rows, 10);
  EXPECT_LT(Qty.Cost, Range.Cost);
  EXPECT_LT(Range.Cost, Scan.Cost);
  EXPECT_EQ(Scan.Rows, Table->RowCount);
}

// An IN list reads the rows of each of its values: taken whole it walks a
// key range per value, handed over value by value the engine runs the whole
// scan once per value, whatever index serves it. A list of many values on
// an indexed column loses to one key.
TEST_F(JetIndexPlanner, EstimatesCountEachValueOfAnInList) {
  TJetIndexPlanner Planner(*Table, *C->GetMainDatabase());
  auto Listed = [&](TExpressionType Op, double Length, bool WithKey) {
    TVirtualConstraint P = WithKey ? Plan({{"Qty", Op, 5}, {"ID", ntEqual, 5}}) : Plan({{"Qty", Op, 5}});
    P.Items[0].Listed = Op == ntEqual;
    P.Items[0].ListLength = Length;
    return Planner.Estimate(P);
  };
  const auto One = Planner.Estimate(Plan({{"Qty", ntEqual, 5}}));
  const auto Key = Planner.Estimate(Plan({{"ID", ntEqual, 5}}));
  for (const TExpressionType Op : {ntIn, ntEqual}) {
    SCOPED_TRACE(Op == ntIn ? "whole" : "value by value");
    const auto Single = Listed(Op, 1, false), Many = Listed(Op, 500, false);
    EXPECT_EQ(Single.Rows, One.Rows);
    EXPECT_NEAR(Many.Rows, One.Rows * 500, One.Rows);
    EXPECT_GT(Many.Cost, 100 * One.Cost);
    EXPECT_GT(Many.Cost, Key.Cost);
  }
  // With an equality on the key: a list taken whole leaves the key its one
  // row; one handed over value by value runs the key's lookup per value.
  EXPECT_EQ(Listed(ntIn, 500, true).Cost, Key.Cost);
  EXPECT_GT(Listed(ntEqual, 500, true).Cost, 100 * Key.Cost);
  // Each key of a list costs the one row it reads, as a road's rows do: a
  // list of a tenth of the table's keys beats reading the whole table.
  const double Tenth = double(std::max<int64_t>(2, Table->RowCount / 10));
  TVirtualConstraint Keys = Plan({{"ID", ntEqual, 5}});
  Keys.Items[0].Listed = true;
  Keys.Items[0].ListLength = Tenth;
  EXPECT_EQ(Planner.Estimate(Keys).Rows, Tenth);
  EXPECT_LT(Planner.Estimate(Keys).Cost, Planner.Estimate(Plan({})).Cost);
}

// Tables with a two-column index (data1 text, data2 Long Integer, each
// column in either direction) and no index led by data2.
class JetVirtualPrefixPlans : public TCopiedFiles<JetVirtualPrefixPlans> {
 protected:
  static constexpr int kRows = 3000;
  static constexpr int kKeys = 60;
  static constexpr const char* kTables[] = {"Table12", "Table12_desc_asc", "Table12_asc_desc",
                                            "Table12_desc_desc"};
  static void SetUpTestSuite() {
    if (!testdata::HaveSamples()) return;
    Dir_ = std::make_unique<testtools::TTempDir>("sqlprefix");
    Path_ = jettest::CopyInto(*Dir_, jettest::Sample("V1997/testIndexCodesV1997.mdb"), "prefix.mdb");
    auto W = Open(Path_, false);
    for (const char* Table : kTables) {
      W->ExecSQL(std::string("DELETE FROM ") + Table);
      std::string Insert = std::string("INSERT INTO ") + Table + " (name, data1, data2) VALUES ";
      for (int I = 0; I < kRows; ++I)
        Insert += (I ? ", ('r" : "('r") + std::to_string(I) + "', " +
                  (I % 97 == 0 ? std::string("NULL") : "'k" + std::to_string(I % kKeys) + "'") +
                  ", " + (I % 89 == 0 ? std::string("NULL") : std::to_string(I)) + ")";
      W->ExecSQL(Insert);
    }
    W->Disconnect();
  }

  static inline std::string Path_;
};

// A condition on the first column of a two-column index walks that index
// (alone, or with a range on the second column); one on the second column
// alone cannot. With PartialIndex apNotUsed an index serves only the plans
// whose conditions fall on exactly its columns.
TEST_F(JetVirtualPrefixPlans, LeadingColumnsOfAnIndexServeThePlan) {
  const struct {
    const char* Where;
    const char* Oracle;
    bool Walks;
    bool WalksWithoutPartialIndexes;
  } Cases[] = {
      {"data1 = 'k7'", "+data1 = 'k7'", true, false},
      {"data1 = 'K7' AND data2 > 1500", "+data1 = 'K7' AND +data2 > 1500", true, true},
      {"data1 = 'k7' AND data2 BETWEEN 100 AND 900", "+data1 = 'k7' AND +data2 BETWEEN 100 AND 900",
       true, true},
      {"data1 IS NULL", "+data1 IS NULL", true, false},
      {"data1 IS NULL AND data2 < 1000", "+data1 IS NULL AND +data2 < 1000", true, true},
      {"data2 = 1234", "+data2 = 1234", false, false},
  };
  for (TAccessPartialIndex Mode : {apFirstFound, apSmallest, apNotUsed}) {
    auto C = Open(Path_, true, Mode);
    for (const char* Table : {"Table12", "Table12_desc_asc"}) {
      for (const auto& K : Cases) {
        SCOPED_TRACE(std::string(Table) + " " + K.Where + " mode " + std::to_string(int(Mode)));
        const std::string Select = std::string("SELECT name, data1, data2 FROM ") + Table + " WHERE ";
        const int64_t Rows0 = TJetVirtualCursor::RowsRead;
        std::vector<std::string> Got = Rows(*C, Select + K.Where);
        const int64_t Read = TJetVirtualCursor::RowsRead - Rows0;
        std::vector<std::string> Want = Rows(*C, Select + K.Oracle);
        std::sort(Got.begin(), Got.end());
        std::sort(Want.begin(), Want.end());
        EXPECT_EQ(Got, Want);
        EXPECT_FALSE(Got.empty());
        const bool Walks = Mode == apNotUsed ? K.WalksWithoutPartialIndexes : K.Walks;
        // A walk reads the rows of one data1 key (a sixtieth of the table).
        if (Walks) EXPECT_LE(Read, kRows / kKeys + 10);
        else EXPECT_GE(Read, kRows);
      }
    }
  }
}

// A range on the index's last column beside an equality on the text
// before it (whose keys are a range of their own, not one key) is tested
// on each entry's key before its row is read: a row whose data2 lies
// outside the range, or is NULL, is never read. Bounds at and between
// stored values, whole and not, and past the column's range, in both
// directions of each column; an IN list of texts too.
TEST_F(JetVirtualPrefixPlans, ARangeOnTheLastKeyColumnReadsOnlyTheRowsInIt) {
  // The rows of data1 = 'k7' hold data2 = 7, 67, 127 ... 2947 (2047 NULL).
  const char* const Ranges[] = {
      "data2 > 1500",       "data2 >= 1507",         "data2 > 1507",
      "data2 < 607",        "data2 <= 607",          "data2 BETWEEN 667 AND 1027",
      "data2 = 1087",       "data2 = 1088",          "data2 > 1500.5",
      "data2 < 1507.0",     "data2 > -5",            "data2 < 5000",
      "data2 > 5000",       "data2 > 1500 AND data2 < 1200",
      "data2 >= -2147483648", "data2 > 2147483647",  "data2 < -2147483648",
      "data2 > 1500 AND data2 <= 2500 AND data2 <> 2047"};
  auto C = Open(Path_, true);
  for (const char* Table : kTables) {
    for (const char* Lead : {"data1 = 'k7'", "data1 = 'K7'", "data1 IN ('k7', 'k13')"}) {
      for (const char* Range : Ranges) {
        const std::string Where = std::string(Lead) + " AND " + Range;
        SCOPED_TRACE(std::string(Table) + " " + Where);
        const std::string Select = std::string("SELECT name, data1, data2 FROM ") + Table + " WHERE ";
        const int64_t Rows0 = TJetVirtualCursor::RowsRead;
        std::vector<std::string> Got = Rows(*C, Select + Where);
        const int64_t Read = TJetVirtualCursor::RowsRead - Rows0;
        std::string Oracle = Where;
        for (const char* Column : {"data1", "data2"})
          for (size_t At = Oracle.find(Column); At != std::string::npos;
               At = Oracle.find(Column, At + 2))
            Oracle.insert(At, "+");
        std::vector<std::string> Want = Rows(*C, Select + Oracle);
        std::sort(Got.begin(), Got.end());
        std::sort(Want.begin(), Want.end());
        EXPECT_EQ(Got, Want);
        // Besides the rows in the range, at most the row of data1 'k7' whose
        // data2 is NULL: its key ends in bytes that read as a value too.
        EXPECT_LE(Read, int64_t(Want.size()) + 1);
      }
    }
  }
}

// Tables indexed on a Date/Time column (ascending and descending) and on
// Decimal columns (made with jetdump --make-decimal from a file whose
// indexed columns are Long Integers: ascending, of precision 18 and scale
// 4, and of precision 28 and scale 6; and a descending one), each with
// rows spread over their values, a few NULL.
class JetVirtualDateAndDecimalPlans : public TCopiedFiles<JetVirtualDateAndDecimalPlans> {
 protected:
  static constexpr int kRows = 2000;
  static void SetUpTestSuite() {
#ifdef JETDUMP_PATH
    if (!testdata::HaveSamples()) return;
    Dir_ = std::make_unique<testtools::TTempDir>("sqlkeys");
    Dates_ = jettest::CopyInto(*Dir_, jettest::Sample("V1997/testIndexCodesV1997.mdb"), "dates.mdb");
    auto D = Open(Dates_, false);
    for (const char* Table : {"Table6", "Table6_desc"}) {
      D->ExecSQL(std::string("DELETE FROM ") + Table);
      std::string Insert = std::string("INSERT INTO ") + Table + " (name, data) VALUES ";
      // A row every 7 hours from 2019-01-01, and rows of a few days before
      // 1899-12-30 (a number is a day count) at several times of day,
      // stored away from zero.
      for (int I = 0; I < kRows; ++I)
        Insert += (I ? ", ('r" : "('r") + std::to_string(I) + "', " +
                  (I % 101 == 0 ? std::string("NULL")
                   : I % 50 == 1 ? "-10 + " + std::to_string(I % 3) + " + " + std::to_string(I % 13) + " / 13.0"
                                 : "datetime('2019-01-01', '+" + std::to_string(7 * I) + " hours')") +
                  ")";
      D->ExecSQL(Insert);
    }
    D->Disconnect();
    Decimals_ = jettest::CopyInto(*Dir_, jettest::Sample("V2000/delColTestV2000.mdb"), "decimals.mdb");
    Descending_ =
        jettest::CopyInto(*Dir_, jettest::Sample("V2000/compIndexTestV2000.mdb"), "decimals_desc.mdb");
    const std::string J = JETDUMP_PATH;
    for (const std::string& Cmd :
         {J + " --sql '" + Decimals_ + "' 'DELETE FROM Table1'",
          J + " --make-decimal '" + Decimals_ + "' Table1 id 18 4",
          J + " --make-decimal '" + Decimals_ + "' Table1 id2 28 6",
          J + " --sql '" + Descending_ + "' 'DELETE FROM Table1'",
          J + " --make-decimal '" + Descending_ + "' Table1 CD_AGENTE 10 2"})
      ASSERT_TRUE(testtools::RunCommand(Cmd + " >/dev/null").Ok()) << Cmd;
    auto M = Open(Decimals_, false);
    auto Q = Open(Descending_, false);
    std::string Insert = "INSERT INTO Table1 (id, id2, data) VALUES ";
    std::string InsertDesc = "INSERT INTO Table1 (CD_AGENTE, RS_AGENTE) VALUES ";
    for (int I = 0; I < kRows; ++I) {
      const std::string Id = I % 97 == 0 ? "NULL" : std::to_string(I - 1000) + "." + std::to_string(I % 10);
      const std::string Id2 = I % 89 == 0 ? "NULL" : "'" + std::to_string(I * 123457) + ".000" + std::to_string(I % 7) + "'";
      Insert += (I ? ", (" : "(") + Id + ", " + Id2 + ", 'r" + std::to_string(I) + "')";
      InsertDesc += (I ? ", (" : "(") + Id + ", 'r" + std::to_string(I) + "')";
    }
    M->ExecSQL(Insert);
    Q->ExecSQL(InsertDesc);
    M->Disconnect();
    Q->Disconnect();
#endif
  }

  struct TCase {
    const char* Select;
    const char* Oracle;
    int64_t MaxRows;
  };
  // Each case answers as its oracle (the same condition on "+column",
  // which no index serves) and reads at most MaxRows rows, in every
  // PartialIndex mode.
  void Check(const std::string& Path, const std::vector<TCase>& Cases) {
    for (TAccessPartialIndex Mode : {apFirstFound, apSmallest, apNotUsed}) {
      auto C = Open(Path, true, Mode);
      for (const TCase& K : Cases) {
        SCOPED_TRACE(std::string(K.Select) + " mode " + std::to_string(int(Mode)));
        const int64_t Rows0 = TJetVirtualCursor::RowsRead;
        const std::vector<std::string> Got = Rows(*C, K.Select);
        const int64_t Read = TJetVirtualCursor::RowsRead - Rows0;
        std::vector<std::string> Sorted = Got, Want = Rows(*C, K.Oracle);
        // ORDER BY fixes the order (every key here is another value).
        if (std::string(K.Select).find(" ORDER BY ") == std::string::npos) {
          std::sort(Sorted.begin(), Sorted.end());
          std::sort(Want.begin(), Want.end());
        }
        EXPECT_EQ(Sorted, Want);
        EXPECT_LE(Read, K.MaxRows);
      }
    }
  }

  static inline std::string Dates_, Decimals_, Descending_;
};

// A date compares as its text, which orders as the date: a text in that
// form finds its rows through the index, also for dates before 1899-12-30
// (stored with their time of day counted away from zero); a number, or a
// text in another form, narrows nothing. ORDER BY the date walks the index.
TEST_F(JetVirtualDateAndDecimalPlans, DateTextsWalkTheIndex) {
  for (const char* Table : {"Table6", "Table6_desc"}) {
    SCOPED_TRACE(Table);
    const std::string T = Table;
    Check(Dates_,
          {{("SELECT name FROM " + T + " WHERE data = '2019-01-30 04:00:00'").c_str(),
            ("SELECT name FROM " + T + " WHERE +data = '2019-01-30 04:00:00'").c_str(), 1},
           {("SELECT name FROM " + T + " WHERE data BETWEEN '2019-02-01' AND '2019-02-03 12:00:00'").c_str(),
            ("SELECT name FROM " + T + " WHERE +data BETWEEN '2019-02-01' AND '2019-02-03 12:00:00'").c_str(),
            10},
           {("SELECT name, data FROM " + T + " WHERE data < '1899-12-26 12:00:00'").c_str(),
            ("SELECT name, data FROM " + T + " WHERE +data < '1899-12-26 12:00:00'").c_str(), 60},
           {("SELECT name FROM " + T + " WHERE data > '2020-07-28 20:00:00.5'").c_str(),
            ("SELECT name FROM " + T + " WHERE +data > '2020-07-28 20:00:00.5'").c_str(), 35},
           {("SELECT count(*) FROM " + T + " WHERE data >= '2019-03-01'").c_str(),
            ("SELECT count(*) FROM " + T + " WHERE +data >= '2019-03-01'").c_str(), 0},
           {("SELECT count(*) FROM " + T + " WHERE data > 43000 OR data = '2019'").c_str(),
            ("SELECT count(*) FROM " + T + " WHERE +data > 43000 OR +data = '2019'").c_str(), kRows},
           // ORDER BY walks the index: the NULLs, the dates before 1899-12-31
           // by their times, then the rest, in both directions.
           {("SELECT data FROM " + T + " ORDER BY data LIMIT 70").c_str(),
            ("SELECT data FROM " + T + " ORDER BY +data LIMIT 70").c_str(), 70},
           {("SELECT data FROM " + T + " WHERE data < '1899-12-28' ORDER BY data DESC").c_str(),
            ("SELECT data FROM " + T + " WHERE +data < '1899-12-28' ORDER BY +data DESC").c_str(), 40},
           {("SELECT data FROM " + T + " ORDER BY data DESC LIMIT 3 OFFSET 1930").c_str(),
            ("SELECT data FROM " + T + " ORDER BY +data DESC LIMIT 3 OFFSET 1930").c_str(), 3},
           {("SELECT max(data), count(*) FROM " + T + " WHERE data >= '2019-01-01'").c_str(),
            ("SELECT max(+data), count(*) FROM " + T + " WHERE +data >= '2019-01-01'").c_str(), 0}});
  }
}

// A decimal compares as its number: a number, or a text that reads as one,
// finds its rows through the index, at either precision; ORDER BY walks the
// index in order. (The oracles keep the column's affinity, which reads a
// text as a number: the condition stands inside a CASE, which no index
// serves.) A descending index of a Jet4 file keeps its negative keys apart
// from its positive ones, out of order: it serves no range, and a range
// across zero still finds every row.
TEST_F(JetVirtualDateAndDecimalPlans, DecimalsWalkTheIndex) {
  const std::string Q = "SELECT data FROM Table1 WHERE ";
  auto Case = [&](const std::string& Where) { return Q + "CASE WHEN " + Where + " THEN 1 END"; };
  const std::vector<std::pair<std::string, int64_t>> Conditions = {
      {"id = -993.7", 1}, {"id = '7.7'", 1}, {"id BETWEEN 10 AND 20", 12}, {"id < -990", 12},
      {"id IN (0, 0.0, -0.5)", 3}, {"id BETWEEN -0.5 AND 0.5", 3}, {"id2 = 246914.0002", 1},
      {"id2 >= '246789000000'", 5}, {"id > 'abc'", kRows}};
  std::vector<std::string> Selects, Oracles;
  std::vector<TCase> Cases;
  for (const auto& [Where, Max] : Conditions) {
    Selects.push_back(Q + Where);
    Oracles.push_back(Case(Where));
  }
  for (size_t I = 0; I < Conditions.size(); ++I)
    Cases.push_back({Selects[I].c_str(), Oracles[I].c_str(), Conditions[I].second});
  Cases.push_back({"SELECT data, id FROM Table1 WHERE id IS NOT NULL ORDER BY id LIMIT 3",
                   "SELECT data, id FROM Table1 WHERE +id IS NOT NULL ORDER BY +id LIMIT 3", 3});
  Cases.push_back({"SELECT data, id2 FROM Table1 ORDER BY id2 DESC LIMIT 2",
                   "SELECT data, id2 FROM Table1 ORDER BY +id2 DESC LIMIT 2", 2});
  Check(Decimals_, Cases);
  Check(Descending_,
        {{"SELECT RS_AGENTE FROM Table1 WHERE CD_AGENTE = 12.2",
          "SELECT RS_AGENTE FROM Table1 WHERE CASE WHEN CD_AGENTE = 12.2 THEN 1 END", kRows},
         {"SELECT RS_AGENTE FROM Table1 WHERE CD_AGENTE BETWEEN -5 AND 5",
          "SELECT RS_AGENTE FROM Table1 WHERE CASE WHEN CD_AGENTE BETWEEN -5 AND 5 THEN 1 END", kRows},
         // The table sorts the rows itself: it reads each for its value,
         // then the four it gives.
         {"SELECT RS_AGENTE, CD_AGENTE FROM Table1 ORDER BY CD_AGENTE DESC LIMIT 4",
          "SELECT RS_AGENTE, CD_AGENTE FROM Table1 ORDER BY +CD_AGENTE DESC LIMIT 4", kRows + 4}});
}

// A Decimal condition against a number constant that stands for a value
// of the column's scale (an integer, or the double nearest such a value)
// is settled by the walk of its index. The range must then hold exactly
// the rows the engine accepts: a zero given as -0.0 belongs to >= 0 and
// = 0, not to < 0. A constant between two values of the scale, a text, or one
// too large to be read exactly as a double near every neighbouring decimal
// is checked by the table on each row, by value. Either way the engine
// asks for no value, and the answer is the engine's own.
TEST_F(JetVirtualDateAndDecimalPlans, DecimalConditionsTheIndexSettles) {
  const std::string Path = jettest::CopyInto(*Dir_, Decimals_, "decimals_zero.mdb");
  {
    auto W = Open(Path, false);
    W->ExecSQL("INSERT INTO Table1 (id, id2, data) VALUES ('-0.0', NULL, 'negative zero')");
    W->Disconnect();
  }
  // Settled by the index, then checked by the table.
  const char* Cases[] = {
      "id BETWEEN 10 AND 20", "id > -993.7", "id <= -993.7", "id = 0.1", "id >= 0", "id > 0",
      "id < 0", "id <= 0.0", "id = 0", "id2 = 246914.0002", "id < 1.00005",
      // Only the point bounds the walk: the table rejects its row by the other.
      "id = 12.2 AND id > 100", "id = 12.2 AND id >= 12.2", "id > '7.7'", "id2 >= 100000000",
  };
  auto C = Open(Path, true);
  for (const char* Where : Cases) {
    SCOPED_TRACE(Where);
    const int64_t Asked0 = TJetVirtualCursor::ValuesAsked;
    const std::vector<std::string> Got =
        Rows(*C, std::string("SELECT count(*) FROM Table1 WHERE ") + Where);
    const int64_t Asked = TJetVirtualCursor::ValuesAsked - Asked0;
    EXPECT_EQ(Got, Rows(*C, std::string("SELECT count(*) FROM Table1 WHERE CASE WHEN ") + Where +
                                " THEN 1 END"));
    EXPECT_EQ(Asked, 0) << "the engine checked the condition";
  }
  // A zero given as -0.0 is stored as 0, keyed as the other zero.
  EXPECT_EQ(Rows(*C, "SELECT data, id FROM Table1 WHERE id BETWEEN -0.0001 AND 0 ORDER BY id, data"),
            (std::vector<std::string>{"negative zero|0", "r1000|0"}));
  EXPECT_EQ(Rows(*C, "SELECT data FROM Table1 WHERE id = 0 AND data = 'negative zero'"),
            (std::vector<std::string>{"negative zero"}));
}

}  // namespace
