// Access files through SQL: the tables of a sample file as virtual tables of
// the engine. Conditions an index can serve are compared with the same
// conditions written so that the engine cannot hand them to the source
// (a unary plus on the column): the engine's own filter is the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "access/AggregateShape.h"
#include "access/VirtualRows.h"
#include "access/JetVirtualConnection.h"
#include "access/JetVirtualData.h"
#include "access/JetVirtualPlan.h"
#include "access/LiteVirtualTable.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetIndex.h"
#include "jet/JetTable.h"
#include "jet/JetTestFiles.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;
using testtools::MessageOf;
namespace fs = std::filesystem;

fs::path Sample(const std::string& Rel) { return testdata::SamplesDir() / Rel; }

std::unique_ptr<TJetVirtualConnection> Open(const fs::path& Path, bool ReadOnly = true,
                                            TAccessPartialIndex Mode = apFirstFound) {
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Path.string());
  C->SetProp(pcReadOnly, ReadOnly);
  C->SetProp(pcAccessPartialIndex, int32_t(Mode));
  C->Connect("");
  return C;
}

using vttest::RecordSetTexts;
using vttest::Rows;

std::string FileBytes(const fs::path& P) {
  std::ifstream F(P, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(F), {});
}

// Catalog attributes of a stored query: a source, an output column, the
// condition.
constexpr int32_t kSourceAttribute = 5;
constexpr int32_t kColumnAttribute = 6;
constexpr int32_t kJoinAttribute = 7;
constexpr int32_t kWhereAttribute = 8;
constexpr int32_t kOrderAttribute = 11;

const char* const kBench = "bench/bench200k_jet4.mdb";

// A file that does not open leaves the connection unconnected, so that a
// caller (or a pool) never takes it for a working one; it connects once the
// file is there.
TEST(JetVirtual, AFailedOpenLeavesTheConnectionClosed) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const fs::path Missing = Dir / "missing.mdb";
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Missing.string());
  C->SetProp(pcReadOnly, true);
  EXPECT_THROW(C->Connect(""), Exception);
  EXPECT_FALSE(C->GetConnected());
  fs::copy_file(Sample("V2000/testV2000.mdb"), Missing);
  C->Connect("");
  EXPECT_TRUE(C->GetConnected());
  EXPECT_FALSE(Rows(*C, "SELECT * FROM Table1").empty());
}

TEST(JetVirtual, IndexedConditionsAreServedByTheIndexAndLoseNothing) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  const struct {
    const char* Where;       // on the columns
    const char* Oracle;      // the same, unusable by the source
    bool Seeks;
  } Cases[] = {
      {"ID = 1234", "+ID = 1234", true},
      {"ID > 199990", "+ID > 199990", true},
      {"ID >= 10 AND ID < 15", "+ID >= 10 AND +ID < 15", true},
      {"ID BETWEEN 500 AND 503", "+ID BETWEEN 500 AND 503", true},
      {"ID > 100 AND ID < 105 AND ID <> 102", "+ID > 100 AND +ID < 105 AND +ID <> 102", true},
      {"Qty = 7 AND ID > 0", "+Qty = 7 AND +ID > 0", true},
      {"Qty >= 3 AND Qty <= 3 AND ID < 150000", "+Qty >= 3 AND +Qty <= 3 AND +ID < 150000", true},
      {"ID IN (5, 77, 150000)", "+ID IN (5, 77, 150000)", true},
      // A text that reads as a number is that number to the column ("+ID",
      // an expression, has no affinity: the oracle names the number).
      {"ID = '1234'", "+ID = 1234", true},
      {"ID > ' 199990 '", "+ID > 199990", true},
      {"Qty BETWEEN '7' AND '7.5'", "+Qty BETWEEN 7 AND 7.5", true},
      {"Price < 2", "+Price < 2", false},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Where);
    // No ORDER BY: an order on ID would walk its index whatever the
    // conditions.
    const int64_t Before = TJetVirtualCursor::IndexSeeks;
    auto Got = Rows(*C, std::string("SELECT ID, Qty, Name FROM Big WHERE ") + K.Where);
    const int64_t Seeks = TJetVirtualCursor::IndexSeeks - Before;
    EXPECT_EQ(Seeks > 0, K.Seeks) << Seeks;
    auto Want = Rows(*C, std::string("SELECT ID, Qty, Name FROM Big WHERE ") + K.Oracle);
    std::sort(Got.begin(), Got.end());
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(Got, Want);
    EXPECT_FALSE(Got.empty() && K.Seeks);
  }
}

// ORDER BY on a number column that leads an index walks the index instead
// of sorting (NULLs first, as the engine orders them; descending backward),
// also below a condition on the column and for min and max; a text column
// (whose index order is not the engine's NOCASE order) is still sorted.
TEST(JetVirtual, OrderByANumberIndexWalksTheIndex) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : {"V1997/testIndexCodesV1997.mdb", kBench}) {
    SCOPED_TRACE(File);
    auto C = Open(Sample(File));
    const bool Bench = std::string(File) == kBench;
    const std::string Tables[] = {Bench ? "Big" : "Table3", Bench ? "Big" : "Table3_desc"};
    const std::string Col = Bench ? "Qty" : "data";
    for (const std::string& T : Tables)
      for (const std::string& Where :
           {std::string(), " WHERE " + Col + " > 10", " WHERE " + Col + " <= 200"})
        for (const char* Dir : {"", " DESC"}) {
          const std::string Tail = Where + " ORDER BY " + Col + Dir + " LIMIT 50";
          SCOPED_TRACE(T + Tail);
          const auto Plan = Rows(*C, "EXPLAIN QUERY PLAN SELECT " + Col + " FROM " + T + Tail);
          for (const std::string& Step : Plan) EXPECT_EQ(Step.find("TEMP B-TREE"), std::string::npos);
          // "+col" is an expression: the engine sorts by it.
          std::string Sorted = Tail;
          Sorted.replace(Sorted.find("ORDER BY " + Col), 9 + Col.size(), "ORDER BY +" + Col);
          EXPECT_EQ(Rows(*C, "SELECT " + Col + " FROM " + T + Tail),
                    Rows(*C, "SELECT " + Col + " FROM " + T + Sorted));
        }
    const std::string T = Tables[0];
    EXPECT_EQ(Rows(*C, "SELECT min(" + Col + "), max(" + Col + ") FROM " + T),
              Rows(*C, "SELECT min(+" + Col + "), max(+" + Col + ") FROM " + T));
  }
  auto C = Open(Sample(kBench));
  bool Sorts = false;
  for (const std::string& Step : Rows(*C, "EXPLAIN QUERY PLAN SELECT Name FROM Big ORDER BY ID, Name"))
    Sorts = Sorts || Step.find("TEMP B-TREE") != std::string::npos;
  EXPECT_TRUE(Sorts);
}

// A column named twice (a range) must not pick an index with one more
// column than the plan names: such an index would search one column by two
// conditions and the other by none.
TEST(JetVirtual, RangeOnOneColumnNeverLosesAConditionOnATwoColumnIndex) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample("V1997/testIndexCodesV1997.mdb"));
  const struct {
    const char* Where;
    const char* Oracle;
  } Cases[] = {
      {"data1 > 'another' AND data1 < 'stuff'", "+data1 > 'another' AND +data1 < 'stuff'"},
      {"data1 >= 'more' AND data1 <= 'more'", "+data1 >= 'more' AND +data1 <= 'more'"},
      {"data2 > -50 AND data2 < 50", "+data2 > -50 AND +data2 < 50"},
      {"data1 = 'stuff' AND data2 = 13", "+data1 = 'stuff' AND +data2 = 13"},
      {"data1 > 'a' AND data1 < 'z' AND data2 > 0", "+data1 > 'a' AND +data1 < 'z' AND +data2 > 0"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Where);
    const auto Got =
        Rows(*C, std::string("SELECT name FROM Table12_desc_asc WHERE ") + K.Where + " ORDER BY name");
    EXPECT_EQ(Got, Rows(*C, std::string("SELECT name FROM Table12_desc_asc WHERE ") + K.Oracle +
                                " ORDER BY name"));
    EXPECT_FALSE(Got.empty());
  }
  // Both columns of the index are served by it.
  const int64_t Before = TJetVirtualCursor::IndexSeeks;
  Rows(*C, "SELECT name FROM Table12_desc_asc WHERE data1 = 'stuff' AND data2 = 13");
  EXPECT_GT(TJetVirtualCursor::IndexSeeks - Before, 0);
}

// Several IN lists on one indexed column, within the conditions the engine
// flags as lists and past them: one list is probed value by value, the
// others are checked on each row it yields, so the index is sought once
// per value of one list, never once per combination of values.
TEST(JetVirtual, SeveralInListsSeekTheIndexOncePerValueOfOne) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir{"inlists"};
  const fs::path Path =
      jettest::CopyInto(Dir, Sample("V2000/indexTestV2000.mdb"), "inlists.mdb");
  auto C = Open(Path, false);
  // The foreign keys want the other tables' rows first.
  C->ExecSQL("WITH RECURSIVE N(I) AS (SELECT 3 UNION ALL SELECT I + 1 FROM N WHERE I < 39) "
             "INSERT INTO Table2 (id, data) SELECT I, 'foo' || I FROM N");
  C->ExecSQL("WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I < 6) "
             "INSERT INTO Table3 (id, data) SELECT I, 'bar' || I FROM N");
  C->ExecSQL(
      "WITH RECURSIVE N(I) AS (SELECT 100 UNION ALL SELECT I + 1 FROM N WHERE I < 499) "
      "INSERT INTO Table1 (id, otherfk1, otherfk2, data, otherfk3) "
      "SELECT I, I % 40, I % 7, 'row' || I, 0 FROM N");
  std::string Ten, Thirty;
  for (int I = 0; I < 30; ++I) {
    if (I < 10) Ten += (I ? ", " : "") + std::to_string(I);
    Thirty += (I ? ", " : "") + std::to_string(I * 3 % 40);
  }
  std::string Filler, Oracle;
  for (int I = 0; I < 32; ++I) Filler += "id >= -5 AND ";
  const std::string Lists[] = {
      "otherfk1 IN (" + Thirty + ") AND otherfk1 IN (" + Thirty + ") AND otherfk1 IN (" + Thirty +
          ") AND otherfk1 IN (" + Thirty + ")",
      "otherfk1 IN (" + Ten + ") AND otherfk1 IN (" + Ten + ") AND otherfk1 IN (" + Ten +
          ") AND otherfk1 IN (" + Ten + ")",
      "otherfk1 IN (" + Ten + ") AND otherfk2 IN (1, 2, 3) AND otherfk1 IN (" + Thirty + ")",
  };
  for (const std::string& Where : Lists) {
    for (const std::string& Before : {std::string(), Filler}) {
      const std::string Condition = Before + Where;
      SCOPED_TRACE(Condition);
      std::string Unusable = Condition;
      for (size_t At = 0; (At = Unusable.find("other", At)) != std::string::npos; At += 2)
        Unusable.insert(At, "+");
      for (size_t At = 0; (At = Unusable.find("id >=", At)) != std::string::npos; At += 2)
        Unusable.insert(At, "+");
      const int64_t Seeks = TJetVirtualCursor::IndexSeeks;
      const auto Got = Rows(*C, "SELECT id, otherfk1 FROM Table1 WHERE " + Condition);
      EXPECT_LE(TJetVirtualCursor::IndexSeeks - Seeks, 30);
      EXPECT_FALSE(Got.empty());
      auto Want = Rows(*C, "SELECT id, otherfk1 FROM Table1 WHERE " + Unusable);
      auto Sorted = Got;
      std::sort(Sorted.begin(), Sorted.end());
      std::sort(Want.begin(), Want.end());
      EXPECT_EQ(Sorted, Want);
    }
  }
}

// Two IN lists of one table, one on a column no index serves and one on
// the primary key, in either order, within the conditions the engine flags
// as lists and past them (an equality whose right side is another table's
// column or a value known only when the statement runs): the one list
// probed value by value is the one the key narrows, so that a handful of
// rows is read, never the whole table once per value or per outer row.
TEST(JetVirtual, OfTwoInListsTheIndexedOneIsProbed) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  const std::string Prices = "Price IN (SELECT Price FROM Big WHERE ID <= 30)";
  std::string Filler;
  for (int I = 0; I < 31; ++I) Filler += " AND b.ID >= -5";
  const struct {
    std::string Query, Oracle;
  } Cases[] = {
      {"SELECT count(*) FROM Big b WHERE b." + Prices + " AND b.ID IN (1, 2, 3, 4, 5)",
       "SELECT count(*) FROM Big b WHERE +b.ID IN (1, 2, 3, 4, 5)"},
      {"SELECT count(*) FROM Big b WHERE b.ID IN (1, 2, 3, 4, 5) AND b." + Prices,
       "SELECT count(*) FROM Big b WHERE +b.ID IN (1, 2, 3, 4, 5)"},
      {"SELECT count(*) FROM Big a CROSS JOIN Big b WHERE a.ID <= 20 AND b." + Prices +
           " AND b.ID IN (a.ID, a.ID + 1)",
       "SELECT count(*) FROM Big a CROSS JOIN Big b WHERE a.ID <= 20 AND b.ID IN (a.ID, a.ID + 1)"},
      {"SELECT count(*) FROM Big a CROSS JOIN Big b WHERE a.ID <= 20 AND b." + Prices + Filler +
           " AND b.ID = a.ID",
       "SELECT count(*) FROM Big a CROSS JOIN Big b WHERE a.ID <= 20 AND b.ID = a.ID"},
      {"SELECT count(*) FROM Big b WHERE b." + Prices + Filler + " AND b.ID = (SELECT 3)",
       "SELECT count(*) FROM Big b WHERE +b.ID = 3"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Query);
    const int64_t Before = TJetVirtualCursor::RowsRead;
    const auto Got = Rows(*C, K.Query);
    EXPECT_LE(TJetVirtualCursor::RowsRead - Before, 1000);
    EXPECT_EQ(Got, Rows(*C, K.Oracle));
  }
}

// An equality on the primary key reads one row: it wins over an IN list
// on another indexed column, which the engine would run the scan for once
// per value (and, inside a join, once per value for every outer row). A
// list's cost grows with its values: a long one loses to a key range.
TEST(JetVirtual, AnEqualityOnTheKeyWinsOverAnInList) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  std::string Long = "400";
  for (int I = 1; I < 500; ++I) Long += ", " + std::to_string(400 + I * 37);
  const struct {
    std::string Query, Oracle;
    int64_t MaxSeeks;
  } Cases[] = {
      {"SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b WHERE a.ID <= 50 AND b.Qty IN (" +
           Long + ") AND b.ID = a.ID",
       "SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b WHERE a.ID <= 50 AND +b.Qty IN (" +
           Long + ") AND b.ID = a.ID",
       60},
      {"SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b WHERE a.ID <= 50 AND "
       "b.Qty IN (400) AND b.ID = a.ID",
       "SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b WHERE a.ID <= 50 AND "
       "+b.Qty IN (400) AND b.ID = a.ID",
       60},
      {"SELECT count(*), sum(Qty) FROM Big WHERE Qty IN (" + Long + ") AND ID = 4242",
       "SELECT count(*), sum(Qty) FROM Big WHERE +Qty IN (" + Long + ") AND ID = 4242", 2},
      {"SELECT count(*), sum(Qty) FROM Big WHERE ID = 4242 AND Qty IN (" + Long + ")",
       "SELECT count(*), sum(Qty) FROM Big WHERE +Qty IN (" + Long + ") AND ID = 4242", 2},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Query.substr(0, 120));
    const int64_t Seeks = TJetVirtualCursor::IndexSeeks;
    const int64_t Read = TJetVirtualCursor::RowsRead;
    // Run as a program runs it: the engine plans with the statement's text,
    // which holds the list's length.
    const auto Got = RecordSetTexts(*C, K.Query);
    EXPECT_LE(TJetVirtualCursor::IndexSeeks - Seeks, K.MaxSeeks);
    EXPECT_LE(TJetVirtualCursor::RowsRead - Read, 200);
    EXPECT_EQ(Got, RecordSetTexts(*C, K.Oracle));
    EXPECT_EQ(RecordSetTexts(*C, K.Query, 1), RecordSetTexts(*C, K.Oracle, 1));
  }
}

// A scan positioned once per outer row on one key of the primary key
// takes that key at once: the share of another index's range (pages of it
// read) is never weighed for each row.
TEST(JetVirtual, AKeyEqualityIsTakenWithoutWeighingOtherIndexes) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  for (const std::string Qty : {"b.Qty = 400", "b.Qty IN (400)", "b.Qty >= 400"}) {
    const std::string Query =
        "SELECT count(*) FROM Big a CROSS JOIN Big b WHERE a.ID <= 2000 AND " + Qty +
        " AND b.ID = a.ID";
    SCOPED_TRACE(Query);
    const int64_t Weighed = TJetIndexPlanner::SharesWeighed;
    const auto Got = Rows(*C, Query);
    EXPECT_LE(TJetIndexPlanner::SharesWeighed - Weighed, 20);
    EXPECT_EQ(Got, Rows(*C, "SELECT count(*) FROM Big a CROSS JOIN Big b WHERE a.ID <= 2000 AND +" +
                                Qty + " AND b.ID = a.ID"));
  }
}

// Count keys of the 200,000 of Big, spread over the table.
std::string SpreadKeys(int Count) {
  std::string Keys;
  for (int I = 0; I < Count; ++I) Keys += (I ? ", " : "") + std::to_string(I * 17 % 200000 + 1);
  return Keys;
}

// Each value of a list of keys costs one key lookup, as a road's rows cost
// wherever the plan is weighed: a list of tens of thousands of keys of a
// 200,000-row table is still probed key by key, nowhere near the point
// where reading the whole table is cheaper. (Statements run as a program
// runs them: the engine plans with their text.)
TEST(JetVirtual, ALongKeyListIsProbedKeyByKey) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  for (const int Count : {10000, 20000}) {
    const std::string Keys = SpreadKeys(Count);
    for (const std::string Select : {"count(*)", "sum(Qty)"}) {
      const std::string Query = "SELECT " + Select + " FROM Big WHERE ID IN (" + Keys + ")";
      SCOPED_TRACE(Query.substr(0, 60) + " ... " + std::to_string(Count));
      const int64_t Read = TJetVirtualCursor::RowsRead;
      const auto Got = RecordSetTexts(*C, Query);
      EXPECT_LE(TJetVirtualCursor::RowsRead - Read, Count);
      EXPECT_EQ(Got, RecordSetTexts(*C, "SELECT " + Select + " FROM Big WHERE +ID IN (" + Keys + ")"));
    }
  }
}

// A short list of keys is weighed by its own values, whatever longer list
// on a column of the same name the statement holds elsewhere (in the
// select list, a CASE, another alias's condition) or an IN the engine
// makes of equalities joined by OR: its two rows are read, not the table.
TEST(JetVirtual, AListIsWeighedByItsOwnValues) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  const std::string Long = SpreadKeys(10000);
  const struct {
    std::string Query, Oracle;
  } Cases[] = {
      {"SELECT ID IN (" + Long + "), Qty FROM Big WHERE ID IN (5, 6)",
       "SELECT ID IN (" + Long + "), Qty FROM Big WHERE +ID IN (5, 6)"},
      {"SELECT Qty, CASE WHEN ID IN (" + Long + ") THEN 1 END FROM Big WHERE ID IN (5, 6)",
       "SELECT Qty, CASE WHEN ID IN (" + Long + ") THEN 1 END FROM Big WHERE +ID IN (5, 6)"},
      {"SELECT Qty, ID IN (" + Long + ") FROM Big WHERE ID = 5 OR ID = 6",
       "SELECT Qty, ID IN (" + Long + ") FROM Big WHERE +ID = 5 OR +ID = 6"},
      {"SELECT count(*) FROM Big a, Big b WHERE a.ID IN (5, 6) AND b.ID = a.Qty AND (b.ID IN (" +
           Long + ") OR b.Qty > 0)",
       "SELECT count(*) FROM Big a, Big b WHERE +a.ID IN (5, 6) AND b.ID = a.Qty AND (b.ID IN (" +
           Long + ") OR b.Qty > 0)"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Query.substr(0, 60));
    const int64_t Read = TJetVirtualCursor::RowsRead;
    const auto Got = RecordSetTexts(*C, K.Query);
    EXPECT_LE(TJetVirtualCursor::RowsRead - Read, 10);
    EXPECT_EQ(Got, RecordSetTexts(*C, K.Oracle));
  }
}

// A long list beside a narrow key range, in a statement of many other
// parts, each of its own alias with a short list on a column of that name:
// however many such parts there are, the range is read, never the long
// list probed value by value.
TEST(JetVirtual, ALongListIsWeighedWhateverTheOtherParts) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  std::string Long = "1";
  for (int I = 2; I <= 50000; ++I) Long += ", " + std::to_string(I);
  auto Query = [&](int Parts, const std::string& Plus) {
    std::string Text = "SELECT count(*) FROM Big a WHERE " + Plus + "a.Qty IN (" + Long +
                       ") AND a.ID > 199990";
    for (int J = 0; J < Parts; ++J) {
      const std::string X = "x" + std::to_string(J);
      Text += " UNION ALL SELECT count(*) FROM Big " + X + " WHERE " + X + ".Qty IN (7, 8) AND " +
              X + ".ID = " + std::to_string(J + 1);
    }
    return Text;
  };
  for (const int Parts : {2, 40}) {
    SCOPED_TRACE(Parts);
    const int64_t Seeks = TJetVirtualCursor::IndexSeeks;
    const auto Got = RecordSetTexts(*C, Query(Parts, ""));
    EXPECT_LE(TJetVirtualCursor::IndexSeeks - Seeks, 500);
    EXPECT_EQ(Got, RecordSetTexts(*C, Query(Parts, "+")));
  }
}

// An equality on an indexed text column, written after more than 32 other
// conditions of its table (the engine flags only its first 32 as IN lists),
// with nothing on its right known while the engine plans (another table's
// column): where the statement can make no IN list (it writes no IN and no
// OR, and reads tables alone), it narrows the scan by the column's index.
TEST(JetVirtual, AnEqualityPastTheThirtySecondConditionUsesItsIndex) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir{"past32"};
  const fs::path Path = jettest::CopyInto(Dir, Sample("V2000/testV2000.mdb"));
  auto C = Open(Path, false);
  C->ExecSQL("DELETE FROM Table1");
  C->ExecSQL("INSERT INTO Table1 (A, B, D, I) WITH RECURSIVE N(X) AS (SELECT 1 UNION ALL "
             "SELECT X + 1 FROM N WHERE X < 4000) SELECT 'k' || X, 'b' || X, X, 0 FROM N");
  std::string Ranges;
  for (int I = 1; I <= 40; ++I) Ranges += " AND u.D > -" + std::to_string(I);
  const std::string Select = "SELECT count(*) || '/' || sum(u.D) FROM Table1 t, Table1 u ";
  const std::string Oracle = Select + "WHERE t.A = 'k5' AND +u.A = t.A";
  for (const std::string& Query :
       {Select + "WHERE t.A = 'k5'" + Ranges + " AND u.A = t.A",
        Select + "WHERE t.A = 'k5'" + Ranges + " AND t.A = u.A",
        "SELECT count(*) || '/' || sum(u.D) FROM Table1 t JOIN Table1 u ON u.D > 0" + Ranges +
            " AND u.A = t.A WHERE t.A = 'k5'"}) {
    SCOPED_TRACE(Query);
    const int64_t Read = TJetVirtualCursor::RowsRead;
    const auto Got = RecordSetTexts(*C, Query);
    EXPECT_LE(TJetVirtualCursor::RowsRead - Read, 100);
    EXPECT_EQ(Got, RecordSetTexts(*C, Oracle));
  }
}

// A long list beside a narrow key range and one other part of the same
// table with a short list on that column: the long one written without
// qualifier, the alias reused with other comparisons, another alias with
// the same ones, or a subquery's list written alone. The range is read, as
// for the long list's part alone, never the long list probed value by value.
TEST(JetVirtual, ALongListIsWeighedAsAloneBesideOneOtherPart) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  std::string Long = "1";
  for (int I = 2; I <= 50000; ++I) Long += ", " + std::to_string(I);
  const std::string Alone = "SELECT count(*) FROM Big WHERE @Qty IN (" + Long + ") AND ID > 199990";
  const std::string Aliased =
      "SELECT count(*) FROM Big a WHERE @a.Qty IN (" + Long + ") AND a.ID > 199990";
  const std::pair<std::string, std::string> Shapes[] = {
      {Alone, " UNION ALL SELECT count(*) FROM Big x WHERE x.Qty IN (7, 8) AND x.ID = 1"},
      {Aliased, " UNION ALL SELECT count(*) FROM Big a WHERE a.Qty IN (7, 8) AND a.Price > 1"},
      {Aliased, " UNION ALL SELECT count(*) FROM Big b WHERE b.Qty IN (7, 8) AND b.ID > 199990"},
      {Aliased, " AND EXISTS (SELECT 1 FROM Big WHERE Qty IN (7, 8))"},
  };
  // The text with Plus where "@" stands ("+" keeps the list from the index).
  auto With = [](std::string Text, const std::string& Plus) {
    return Text.replace(Text.find('@'), 1, Plus);
  };
  for (const auto& [Text, Other] : Shapes) {
    const std::string Listed = With(Text, "") + Other;
    SCOPED_TRACE(Listed.substr(Listed.size() - Other.size()));
    const int64_t Seeks = TJetVirtualCursor::IndexSeeks;
    const auto Got = RecordSetTexts(*C, Listed);
    EXPECT_LE(TJetVirtualCursor::IndexSeeks - Seeks, 500);
    EXPECT_EQ(Got, RecordSetTexts(*C, With(Text, "+") + Other));
  }
}

// A join probing its inner table by the key, where that table's condition
// holds a long list on another indexed column and the statement holds a
// list on a column of that name elsewhere too (in the select list, in the
// outer alias's condition, from a SELECT there): the key equality still
// wins, so that each outer row reads one inner row, never the inner list's
// values. The aliases' lists are told apart by the comparisons written
// with each.
TEST(JetVirtual, EachListOfANameIsWeighedByItsOwnValues) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  std::string Long = "400", Short = "400";
  for (int I = 1; I < 500; ++I) Long += ", " + std::to_string(400 + I * 37);
  for (int I = 1; I < 40; ++I) Short += ", " + std::to_string(400 + I * 37);
  const std::string Join = " FROM Big a CROSS JOIN Big b WHERE a.ID <= 200 AND b.Qty IN (" + Long +
                           ") AND b.ID = a.ID";
  const std::string Unlisted = " FROM Big a CROSS JOIN Big b WHERE a.ID <= 200 AND +b.Qty IN (" +
                               Long + ") AND b.ID = a.ID";
  const struct {
    std::string Select, Extra;
  } Cases[] = {
      {"SELECT count(*), sum(b.Qty), max(a.Qty IN (1, 2, 3))", ""},
      {"SELECT count(*), sum(b.Qty), max(CASE WHEN b.Qty IN (1) THEN 1 END)", ""},
      {"SELECT count(*), sum(b.Qty)", " AND a.Qty IN (" + Short + ")"},
      {"SELECT count(*), sum(b.Qty)", " AND a.Qty IN (SELECT Qty FROM Big WHERE ID <= 100)"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Select + K.Extra);
    const int64_t Seeks = TJetVirtualCursor::IndexSeeks;
    const auto Got = RecordSetTexts(*C, K.Select + Join + K.Extra, 1);
    EXPECT_LE(TJetVirtualCursor::IndexSeeks - Seeks, 400);
    EXPECT_EQ(Got, RecordSetTexts(*C, K.Select + Unlisted + K.Extra, 1));
  }
}

// A join whose inner table is probed by a two-value list on its key, beside
// a subquery's long list on a column of that name: the probed table stays
// the inner one (never scanned whole as the outer loop).
TEST(JetVirtual, AJoinProbingAShortKeyListKeepsItsOrder) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  const std::string Join = "FROM Big a JOIN Big b ON b.ID IN (a.Qty, a.Qty + 1) WHERE a.ID <= 2 AND ";
  const std::string Sub = "a.Qty IN (SELECT Qty FROM Big c WHERE c.ID IN (" + SpreadKeys(10000) + "))";
  // The plan first (its detail column): a wrong one takes minutes to run.
  const auto Plan = RecordSetTexts(*C, "EXPLAIN QUERY PLAN SELECT sum(b.Qty) " + Join + Sub, 3);
  ASSERT_FALSE(Plan.empty());
  ASSERT_EQ(Plan.front().find("SCAN b"), std::string::npos) << Plan.front();
  const int64_t Read = TJetVirtualCursor::RowsRead;
  const auto Got = RecordSetTexts(*C, "SELECT sum(b.Qty) " + Join + Sub);
  EXPECT_LE(TJetVirtualCursor::RowsRead - Read, 40000);
  EXPECT_EQ(Got, Rows(*C, "SELECT sum(b.Qty) " + Join + "a.Qty IN (SELECT Qty FROM Big c WHERE +c.ID IN (" +
                              SpreadKeys(10000) + "))"));
}

// The IN lists of a statement's text are read once for its compile: a
// statement of many subqueries, each planned as a SELECT of its own, does
// not read its whole text again for each of them.
TEST(JetVirtual, TheListsOfAStatementAreReadOnce) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  std::string Query = "SELECT 0";
  for (int I = 1; I <= 300; ++I)
    Query += ", (SELECT count(*) FROM Big WHERE ID IN (" + std::to_string(I) + ", " + std::to_string(I + 1) + "))";
  const int64_t Texts = TSQLiteVirtualTable::ListTextsRead;
  const auto Got = RecordSetTexts(*C, Query, 300);
  EXPECT_LE(TSQLiteVirtualTable::ListTextsRead - Texts, 2);
  EXPECT_EQ(Got, std::vector<std::string>{"2"});
}

// The engine plans each branch of an OR apart: the checks of a statement's
// text that choose an index walk for min(), max() or count(DISTINCT), or a
// one-row write, read the text a few times a compile, not once a branch.
// Each answer is that of the aggregate written so that no check reads it.
TEST(JetVirtual, ManyOrBranchesReadTheTextAFewTimes) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  // A balanced tree, so that 1,000 terms stay within the engine's depth.
  std::function<std::string(int, int, bool)> Tree = [&](int From, int To, bool KeysOnly) {
    if (To - From == 1)
      return (KeysOnly || From % 2 ? "ID = " : "Qty = ") + std::to_string(37 * From + 1);
    const int Middle = (From + To) / 2;
    return "(" + Tree(From, Middle, KeysOnly) + " OR " + Tree(Middle, To, KeysOnly) + ")";
  };
  const std::string Mixed = Tree(0, 1000, false), Keys = Tree(0, 1000, true);
  const struct {
    std::string SQL;
    std::string Oracle;
  } Cases[] = {
      {"SELECT count(DISTINCT Qty) FROM Big WHERE " + Mixed,
       "SELECT count(DISTINCT +Qty) FROM Big WHERE " + Mixed},
      {"SELECT min(Qty) FROM Big WHERE " + Mixed, "SELECT min(+Qty) FROM Big WHERE " + Mixed},
      {"SELECT max(Qty) AS m FROM Big WHERE " + Mixed, "SELECT max(+Qty) FROM Big WHERE " + Mixed},
      {"SELECT min(Qty) FROM Big WHERE " + Keys, "SELECT min(+Qty) FROM Big WHERE " + Keys},
      // Each branch an equality on the key: a plan of one row each, which
      // a write of the table is promised.
      {"EXPLAIN DELETE FROM Big WHERE " + Keys, ""},
      {"EXPLAIN UPDATE Big SET Qty = 1 WHERE " + Keys, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.SQL.substr(0, 60));
    const int64_t Lexemes = ShapeLexemesRead;
    const auto Got = RecordSetTexts(*C, Case.SQL);
    // No more lexemes than a few times the text's bytes.
    EXPECT_LE(ShapeLexemesRead - Lexemes, int64_t(4 * Case.SQL.size()));
    if (!Case.Oracle.empty()) EXPECT_EQ(Got, Rows(*C, Case.Oracle));
  }
}

// Planning a statement of many IN lists on one column name, in OR branches
// of several selects (the engine plans each branch and each scan apart):
// the lists are weighed in work that grows with their number, not with its
// square.
TEST(JetVirtual, ManyListsOfANameArePlannedInLinearWork) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  // Ten selects, each of an alias of its own whose rows are those of 100
  // two-value lists joined by OR; the oracle gives each select's values
  // in one list the engine checks on each row.
  auto Query = [](bool OneList) {
    std::string Text;
    for (int J = 0; J < 10; ++J) {
      const std::string X = "x" + std::to_string(J);
      Text += std::string(J > 0 ? " UNION ALL " : "") + "SELECT count(*) || '/' || sum(" + X +
              ".Qty) FROM Big " + X + " WHERE " + (OneList ? "+" + X + ".Qty IN (" : "");
      for (int I = 0; I < 100; ++I) {
        const std::string Values = std::to_string(400 + 37 * (J * 100 + I)) + ", " + std::to_string(I);
        Text += OneList ? (I > 0 ? ", " : "") + Values
                        : (I > 0 ? " OR " : "") + X + ".Qty IN (" + Values + ")";
      }
      if (OneList) Text += ")";
    }
    return Text;
  };
  const int64_t Steps = TInListLengths::WeighingSteps;
  const auto Got = RecordSetTexts(*C, Query(false));
  // A few steps per list: one per qualifier of the name, for the branch
  // and the scan each list is planned in.
  EXPECT_LE(TInListLengths::WeighingSteps - Steps, 40 * 1000);
  EXPECT_EQ(Got, RecordSetTexts(*C, Query(true)));
}

TEST(JetVirtual, PartialIndexModesChooseAmongIndexes) {
  ACCESS_REQUIRE_SAMPLES();
  const char* Query = "SELECT count(*) FROM Big WHERE Price > 0 AND ID < 2000";
  const char* Oracle = "SELECT count(*) FROM Big WHERE +Price > 0 AND +ID < 2000";
  const struct {
    TAccessPartialIndex Mode;
    bool Seeks;
  } Cases[] = {{apFirstFound, true}, {apSmallest, true}, {apNotUsed, false}};
  for (const auto& K : Cases) {
    SCOPED_TRACE(int(K.Mode));
    auto C = Open(Sample(kBench), true, K.Mode);
    const int64_t Before = TJetVirtualCursor::IndexSeeks;
    const auto Got = Rows(*C, Query);
    EXPECT_EQ(TJetVirtualCursor::IndexSeeks - Before > 0, K.Seeks);
    EXPECT_EQ(Got, Rows(*C, Oracle));
    // A condition list that is exactly an index's columns uses it in every mode.
    const int64_t Mid = TJetVirtualCursor::IndexSeeks;
    EXPECT_EQ(Rows(*C, "SELECT Name FROM Big WHERE ID = 42"),
              Rows(*C, "SELECT Name FROM Big WHERE +ID = 42"));
    EXPECT_GT(TJetVirtualCursor::IndexSeeks - Mid, 0);
  }
}

TEST(JetVirtual, RowIdsAddressRows) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample(kBench));
  const auto Ids = Rows(*C, "SELECT rowid, ID FROM Big WHERE ID IN (1, 100000) ORDER BY ID");
  ASSERT_EQ(Ids.size(), 2u);
  for (const std::string& R : Ids) {
    const std::string RowId = R.substr(0, R.find('|'));
    const int64_t V = StrToInt64(RowId);
    EXPECT_GT(V >> 32, 0) << "page number in the high half";
    EXPECT_EQ(Rows(*C, "SELECT ID FROM Big WHERE rowid = " + RowId),
              std::vector<std::string>{R.substr(R.find('|') + 1)});
  }
  EXPECT_EQ(JetRowIdToVirtual(MakeRowId(5, 3)), 21474836483);
  const TJetRowId Back = VirtualToJetRowId(21474836483);
  EXPECT_EQ(Back.Page, 5);
  EXPECT_EQ(Back.Row, 3);
}

TEST(JetVirtual, DataDefinitionIsRefusedInEveryStatement) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample("V2003/testV2003.mdb"));
  const char* Refused[] = {
      "CREATE TABLE x(a)",
      "create table x(a)",
      "  /* note */ -- line\n DROP TABLE Table1",
      "ALTER TABLE Table1 ADD COLUMN z",
      "DROP VIEW v",
      "SELECT 1; DROP TABLE Table1",
      "SELECT 1; /* c */ create view v as select 1",
  };
  for (const char* SQL : Refused) {
    SCOPED_TRACE(SQL);
    EXPECT_EQ(MessageOf([&] { C->ExecSQL(SQL); }), SDDLNotSupported);
  }
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM Table1"), std::vector<std::string>{"2"});
  // Words that only begin like the keywords pass.
  EXPECT_EQ(Rows(*C, "SELECT 1 AS created"), std::vector<std::string>{"1"});
}

TEST(JetVirtual, StoredQueriesAreViewsThatRun) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* Rel : {"V2000/queryTestV2000.mdb", "V2003/queryTestV2003.mdb",
                          "V2007/queryTestV2007.accdb", "V2010/queryTestV2010.accdb"}) {
    SCOPED_TRACE(Rel);
    if (!fs::exists(Sample(Rel))) continue;
    auto C = Open(Sample(Rel));
    TJetDatabase* Db = C->GetMainDatabase();
    int32_t Expected = 0;
    for (const auto& Q : Db->Queries)
      if (Q->QueryType == 0 || Q->QueryType == 128) {
        ++Expected;
        // Each view exists under the query's name. SelectQuery runs; the
        // union's stored parts name no table (Access SQL without FROM), so
        // reading it fails with the query's name and the reason, never
        // with a row the query does not have.
        const std::string SQL = "SELECT count(*) FROM " + C->Quoted(Q->Name);
        if (Q->Name == "UnionQuery")
          EXPECT_EQ(MessageOf<ESQLiteError>([&] { Rows(*C, SQL); }),
                    "Query \"UnionQuery\" cannot be used: no such column: Table3.col1");
        else
          EXPECT_NO_THROW(Rows(*C, SQL)) << Q->Name;
      }
    EXPECT_EQ(Rows(*C, "SELECT count(*) FROM sqlite_master WHERE type = 'view'"),
              std::vector<std::string>{IntToStr(Expected)});
    EXPECT_GT(Expected, 0);
  }
}

namespace {

// Puts Queries in place of the file's stored queries and makes their views.
void MakeViewsOf(TJetVirtualConnection& C, std::vector<std::unique_ptr<TJetQuery>> Queries) {
  TJetDatabase* Db = C.GetMainDatabase();
  Db->Queries = std::move(Queries);
  C.InternalWork = true;
  C.CreateQueryViews();
  C.InternalWork = false;
}

}  // namespace

TEST(JetVirtual, QueryTextIsOneStatementAndNamesAreQuoted) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample("V2000/queryTestV2000.mdb"));
  TJetDatabase* Db = C->GetMainDatabase();
  ASSERT_FALSE(Db->Queries.empty());
  // A crafted catalog: a query whose name is a keyword and one whose text
  // carries a second statement. The first becomes a view under its quoted
  // name; reading the second fails with its reason and runs nothing else,
  // the quote in its name escaped where the message quotes it.
  auto Keyword = std::make_unique<TJetQuery>("select", 9001, 0);
  Keyword->QueryType = 0;
  Keyword->AddItem(kColumnAttribute, "1", "One", "", 0);
  auto Crafted = std::make_unique<TJetQuery>("Crafted \"x", 9002, 0);
  Crafted->QueryType = 0;
  Crafted->AddItem(kColumnAttribute, "1; ATTACH DATABASE ':memory:' AS evil", "", "", 0);
  std::vector<std::unique_ptr<TJetQuery>> Queries;
  Queries.push_back(std::move(Keyword));
  Queries.push_back(std::move(Crafted));
  MakeViewsOf(*C, std::move(Queries));
  EXPECT_EQ(Rows(*C, "SELECT * FROM \"select\""), std::vector<std::string>{"1"});
  EXPECT_EQ(MessageOf<ESQLiteError>([&] { Rows(*C, "SELECT * FROM \"Crafted \"\"x\""); }),
            "Query \"Crafted \\\"x\" cannot be used: its text holds more than one statement");
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM pragma_database_list WHERE name = 'evil'"),
            std::vector<std::string>{"0"});
}

// A stored query reaches every table and column under the name the file
// holds, whatever quote or bracket characters it has: names in brackets in
// the query's text are names, a "]" inside written twice. The tables and
// columns of a Jet3 copy are renamed in place (the same number of bytes);
// the query's rows are those Access stores, names bracketed.
TEST(JetVirtual, StoredQueriesReachNamesWithQuotesAndBrackets) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const fs::path Path = jettest::CopyInto(Dir, Sample("V1997/queryTestV1997.mdb"), "names.mdb");
  std::string Bytes = FileBytes(Path);
  auto Rename = [&](const std::string& Old, const std::string& New) {
    ASSERT_EQ(Old.size(), New.size());
    ASSERT_NE(Bytes.find(Old), std::string::npos) << Old;
    for (size_t At = Bytes.find(Old); At != std::string::npos; At = Bytes.find(Old, At + New.size()))
      Bytes.replace(At, Old.size(), New);
  };
  Rename("Table1", "B's\"T\"");
  Rename("Table2", "[Tab2]");
  Rename("Table3", "T]b[e3");
  // Each table's column names, as its definition holds them (length first).
  Rename(std::string("\x04") + "col1\x04" + "col2\x04" + "col3",
         std::string("\x04") + "c\"1\"\x04" + "col2\x04" + "c'3'");
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
  auto C = Open(Path, false);
  C->ExecSQL("INSERT INTO \"B's\"\"T\"\"\" (\"c\"\"1\"\"\", col2, \"c'3'\") VALUES "
             "('k1', 'a', 'x'), ('k2', 'b', 'y'), ('k3', 'c', 'z')");
  C->ExecSQL("INSERT INTO \"[Tab2]\" (\"c\"\"1\"\"\", col2) VALUES ('k1', 'p'), ('k2', 'q'), "
             "('k3', 'r')");
  C->ExecSQL("INSERT INTO \"T]b[e3\" (\"c\"\"1\"\"\", col2) VALUES ('T3a', 'p')");

  auto Q = std::make_unique<TJetQuery>("Bob's \"Q\"", 9001, 0);
  Q->AddItem(kSourceAttribute, "", "B's\"T\"", "", 0);
  Q->AddItem(kSourceAttribute, "", "[Tab2]", "", 0);
  Q->AddItem(kSourceAttribute, "", "T]b[e3", "t'3", 0);
  Q->AddItem(kColumnAttribute, "[B's\"T\"].[c'3']", "x\"y", "", 0);
  Q->AddItem(kColumnAttribute, "[[Tab2]]].col2", "", "", 0);
  Q->AddItem(kColumnAttribute, "[t'3].[c\"1\"]", "[z]", "", 0);
  Q->AddItem(kJoinAttribute, "[B's\"T\"].[c\"1\"]=[[Tab2]]].[c\"1\"]", "B's\"T\"", "[Tab2]", 1);
  Q->AddItem(kJoinAttribute, "[[Tab2]]].col2=[t'3].col2", "[Tab2]", "t'3", 2);
  Q->AddItem(kWhereAttribute, "[B's\"T\"].[c\"1\"]<>\"k2\"", "", "", 0);
  Q->AddItem(kOrderAttribute, "[B's\"T\"].[c\"1\"]", "", "", 0);
  // A query over the table whose name looks bracketed alone.
  auto Bracketed = std::make_unique<TJetQuery>("[Tab2 rows]", 9002, 0);
  Bracketed->AddItem(kSourceAttribute, "", "[Tab2]", "", 0);
  Bracketed->AddItem(kColumnAttribute, "Count(*)", "", "", 0);
  std::vector<std::unique_ptr<TJetQuery>> Queries;
  Queries.push_back(std::move(Q));
  Queries.push_back(std::move(Bracketed));
  MakeViewsOf(*C, std::move(Queries));

  EXPECT_EQ(Rows(*C, "SELECT * FROM \"Bob's \"\"Q\"\"\""),
            (std::vector<std::string>{"x|p|T3a", "z|r|<null>"}));
  EXPECT_EQ(Rows(*C, "SELECT name FROM pragma_table_info('Bob''s \"Q\"')"),
            (std::vector<std::string>{"x\"y", "col2", "[z]"}));
  EXPECT_EQ(Rows(*C, "SELECT * FROM \"[Tab2 rows]\""), std::vector<std::string>{"3"});
}

TEST(JetVirtual, QueriesThatReadLaterQueriesAreViewsToo) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample("V2003/testV2003.mdb"));
  // The catalog lists the reading query before the one it reads, and a
  // third reads a query that does not exist.
  auto Outer = std::make_unique<TJetQuery>("Outer", 9101, 0);
  Outer->AddItem(kColumnAttribute, "Inner.A", "", "", 0);
  Outer->AddItem(kSourceAttribute, "", "Inner", "", 0);
  Outer->AddItem(kWhereAttribute, "Inner.A Like \"abc*\"", "", "", 0);
  auto Inner = std::make_unique<TJetQuery>("Inner", 9102, 0);
  Inner->AddItem(kColumnAttribute, "Table1.A", "", "", 0);
  Inner->AddItem(kSourceAttribute, "", "Table1", "", 0);
  auto Lost = std::make_unique<TJetQuery>("Lost", 9103, 0);
  Lost->AddItem(kColumnAttribute, "Missing.A", "", "", 0);
  Lost->AddItem(kSourceAttribute, "", "Missing", "", 0);
  std::vector<std::unique_ptr<TJetQuery>> Queries;
  Queries.push_back(std::move(Outer));
  Queries.push_back(std::move(Inner));
  Queries.push_back(std::move(Lost));
  MakeViewsOf(*C, std::move(Queries));
  EXPECT_EQ(Rows(*C, "SELECT * FROM Outer"), std::vector<std::string>{"abcdefg"});
  EXPECT_EQ(MessageOf<ESQLiteError>([&] { Rows(*C, "SELECT count(*) FROM Lost"); }),
            "Query \"Lost\" cannot be used: no such table: main.Missing");
}

// A & b joins text and whole numbers as Access does: Null counts as empty
// text, and only two Nulls give Null. A query that joins a date, a fraction
// or a Yes/No (which Access writes its own way) fails, naming the operand.
TEST(JetVirtual, StoredQueriesJoinTextWithAmpersand) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample("V2003/testV2003.mdb"));
  auto Query = [](const char* Name, int32_t Id, const char* Column, const char* Where) {
    auto Q = std::make_unique<TJetQuery>(Name, Id, 0);
    Q->AddItem(kColumnAttribute, Column, "J", "", 0);
    Q->AddItem(kSourceAttribute, "", "Table1", "", 0);
    if (*Where) Q->AddItem(kWhereAttribute, Where, "", "", 0);
    return Q;
  };
  std::vector<std::unique_ptr<TJetQuery>> Queries;
  Queries.push_back(Query("Joined", 9201, "[A] & \"-\" & Table1.E & Null", ""));
  Queries.push_back(Query("Nulls", 9202, "Null & Null", ""));
  Queries.push_back(Query("Matched", 9203, "A", "A & \"x\" = \"ax\" Or Trim(B & \"\") = \"b\""));
  Queries.push_back(Query("Dated", 9204, "A & G", ""));
  Queries.push_back(Query("Fraction", 9205, "A & F", ""));
  Queries.push_back(Query("Computed", 9206, "A & E + 1", ""));
  MakeViewsOf(*C, std::move(Queries));
  std::vector<std::string> Got = Rows(*C, "SELECT J FROM Joined");
  std::sort(Got.begin(), Got.end());
  EXPECT_EQ(Got, (std::vector<std::string>{"a-0", "abcdefg-333333333"}));
  EXPECT_EQ(Rows(*C, "SELECT J IS NULL FROM Nulls"), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(Rows(*C, "SELECT J FROM Matched"), std::vector<std::string>{"a"});
  for (const char* Name : {"Dated", "Fraction", "Computed"})
    EXPECT_NE(MessageOf<ESQLiteError>([&] { Rows(*C, std::string("SELECT * FROM ") + Name); })
                  .find("cannot be used: the & operator joins"),
              std::string::npos)
        << Name;
}

TEST(JetVirtual, AccessFunctionsAnswerInStatements) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample("V2003/testV2003.mdb"));
  EXPECT_EQ(Rows(*C, "SELECT UCase(A), Len(B), IIf(C > 1, 'big', 'small'), Year(G) FROM Table1 "
                     "ORDER BY A"),
            (std::vector<std::string>{"A|1|small|1981", "ABCDEFG|9|big|1974"}));
}

TEST(JetVirtual, ReadOnlyAndSystemTablesRefuseWrites) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample("V2003/testV2003.mdb"), true);
  EXPECT_NE(MessageOf<ESQLiteError>([&] { C->ExecSQL("DELETE FROM Table1"); })
                .find(SDatabaseIsReadOnly),
            std::string::npos);
  const testtools::TTempDir Dir("sqlvt");
  const fs::path Copy = jettest::CopyInto(Dir, Sample("V2003/testV2003.mdb"), "system.mdb");
  auto W = Open(Copy, false);
  EXPECT_NE(MessageOf<ESQLiteError>([&] { W->ExecSQL("UPDATE MSysObjects SET Flags = 0"); })
                .find(SCannotModifySystemTable),
            std::string::npos);
}

class JetVirtualWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdata::HaveSamples()) GTEST_SKIP();
    Path = jettest::CopyInto(Dir, Sample("V2003/testV2003.mdb"), "writes.mdb");
    Original = FileBytes(Path);
    C = Open(Path, false);
  }
  std::vector<std::string> ReadBack(const std::string& SQL) {
    C->Disconnect();
    C = Open(Path, true);
    return Rows(*C, SQL);
  }
  testtools::TTempDir Dir{"sqlvt"};
  fs::path Path;
  std::string Original;
  std::unique_ptr<TJetVirtualConnection> C;
};

// TOP n with ORDER BY gives the first n rows and every row tied with the
// last of them, as Access does; a NULL key sorts first.
TEST_F(JetVirtualWrites, TopWithOrderByKeepsTies) {
  C->ExecSQL("DELETE FROM Table1");
  C->ExecSQL("INSERT INTO Table1 (A, C, D, I) VALUES ('p', 1, 7, 0), ('q', 2, 7, 0), "
             "('r', 2, 7, 0), ('s', 3, 7, 0), ('t', NULL, 7, 0), ('u', 2, 8, 0)");
  const struct {
    const char* Access;
    std::vector<std::string> Want;
  } Cases[] = {
      {"SELECT TOP 2 A FROM Table1 WHERE D = 7 ORDER BY C DESC", {"q", "r", "s"}},
      {"SELECT TOP 3 A FROM Table1 WHERE D = 7 ORDER BY C DESC", {"q", "r", "s"}},
      {"SELECT TOP 4 A FROM Table1 WHERE D = 7 ORDER BY C DESC", {"p", "q", "r", "s"}},
      {"SELECT TOP 1 A FROM Table1 ORDER BY C", {"t"}},
      {"SELECT TOP 2 A FROM Table1 ORDER BY C, D DESC", {"p", "t"}},
      {"SELECT TOP 3 A FROM Table1 ORDER BY C, D DESC", {"p", "t", "u"}},
      {"SELECT TOP 1 D FROM Table1 GROUP BY D ORDER BY Count(*) DESC", {"7"}},
  };
  for (const auto& T : Cases) {
    std::string SQL, Reason;
    ASSERT_TRUE(TranslateAccessQuery(T.Access, SQL, Reason)) << T.Access << ": " << Reason;
    std::vector<std::string> Got = Rows(*C, SQL);
    std::sort(Got.begin(), Got.end());
    EXPECT_EQ(Got, T.Want) << T.Access;
  }
}

TEST_F(JetVirtualWrites, InsertUpdateDeleteAreCommitted) {
  C->ExecSQL("INSERT INTO Table1 VALUES ('k1', 'x', 1, 2, 3, 4.5, NULL, 6.25, 1)");
  C->ExecSQL("UPDATE Table1 SET B = 'hé', E = E + 10 WHERE A = 'a'");
  C->ExecSQL("DELETE FROM Table1 WHERE A = 'abcdefg'");
  EXPECT_EQ(ReadBack("SELECT A, B, C, D, E, F, H, I FROM Table1 ORDER BY A"),
            (std::vector<std::string>{"a|hé|0|0|10|0.0|0.0|0", "k1|x|1|2|3|4.5|6.25|1"}));
}

TEST_F(JetVirtualWrites, AutoNumbersAreGeneratedAndReported) {
  Variant Last;
  ASSERT_TRUE(C->GetProp(pcLastInsertId, Last));
  EXPECT_EQ(Last.AsInt64(), 0);
  const auto Max = Rows(*C, "SELECT coalesce(max(a), 0) FROM Table3");
  C->ExecSQL("INSERT INTO Table3 (b) VALUES ('first new')");
  ASSERT_TRUE(C->GetProp(pcLastInsertId, Last));
  EXPECT_GT(Last.AsInt64(), StrToInt64(Max[0]));
  EXPECT_EQ(Rows(*C, "SELECT a FROM Table3 WHERE b = 'first new'"),
            std::vector<std::string>{IntToStr(Last.AsInt64())});
  // The engine's row id of the insert addresses the new row.
  EXPECT_EQ(Rows(*C, "SELECT b FROM Table3 WHERE rowid = " +
                         IntToStr(int64_t(C->GetAPI()->sqlite3_last_insert_rowid(C->GetDatabaseHandle())))),
            std::vector<std::string>{"first new"});
}

TEST(JetVirtual, AutoNumberFieldsAreFlaggedInResults) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(Sample("V2003/testV2003.mdb"));
  std::unique_ptr<TCRRecordSet> Rs = C->GetRecordSetClass().Create();
  Rs->SetConnection(C.get());
  Rs->SetSQL("SELECT a, b, a + 1 AS c FROM Table3");
  Rs->Open();
  ASSERT_EQ(Rs->FieldDescs->Count(), 3);
  EXPECT_TRUE(Rs->FieldDescs->GetItems(0)->IsAutoIncrement);
  EXPECT_FALSE(Rs->FieldDescs->GetItems(1)->IsAutoIncrement);
  EXPECT_FALSE(Rs->FieldDescs->GetItems(2)->IsAutoIncrement);
  EXPECT_EQ(Rs->GetIdentityField(), nullptr);
  Rs->Close();
}

TEST_F(JetVirtualWrites, RollbackLeavesTheFileByteIdentical) {
  C->ExecSQL("BEGIN");
  C->ExecSQL("INSERT INTO Table1 VALUES ('k2', 'b', 1, 2, 3, 4, NULL, 5, 0)");
  C->ExecSQL("DELETE FROM Table1 WHERE A = 'a'");
  C->ExecSQL("ROLLBACK");
  C->Disconnect();
  EXPECT_TRUE(FileBytes(Path) == Original);
}

// A rollback reads the table definitions (and so their indexes) again: a
// lookup after it walks the new indexes, not a file cursor kept from before.
TEST_F(JetVirtualWrites, LookupsAfterARollbackWalkTheIndexesReadAgain) {
  const auto Want = Rows(*C, "SELECT A, B FROM Table1 WHERE A = 'a'");
  ASSERT_EQ(Want.size(), 1u);
  for (int Round = 0; Round < 3; ++Round) {
    C->ExecSQL("BEGIN");
    C->ExecSQL("INSERT INTO Table1 VALUES ('k" + std::to_string(Round) +
               "', 'b', 1, 2, 3, 4, NULL, 5, 0)");
    C->ExecSQL("ROLLBACK");
    EXPECT_EQ(Rows(*C, "SELECT A, B FROM Table1 WHERE A = 'a'"), Want);
    EXPECT_EQ(Rows(*C, "SELECT A, B FROM Table1 WHERE A = 'k0'").size(), 0u);
  }
}

TEST_F(JetVirtualWrites, ConstraintViolationIsCode19AndChangesNothing) {
  try {
    C->ExecSQL("INSERT INTO Table1 VALUES ('a', 'b', 1, 2, 3, 4, NULL, 5, 0)");
    FAIL() << "duplicate key accepted";
  } catch (const ESQLiteError& E) {
    EXPECT_EQ(E.ErrorCode & 0xFF, SQLITE_CONSTRAINT) << E.what();
  }
  C->Disconnect();
  EXPECT_TRUE(FileBytes(Path) == Original);
}

TEST_F(JetVirtualWrites, FailingStatementUndoesOnlyItself) {
  C->ExecSQL("BEGIN");
  C->ExecSQL("INSERT INTO Table1 VALUES ('k3', 'b', 1, 2, 3, 4, NULL, 5, 0)");
  EXPECT_THROW(C->ExecSQL("INSERT INTO Table1 VALUES ('a', 'dup', 1, 2, 3, 4, NULL, 5, 0)"), ESQLiteError);
  // Several rows, the second of them refused: the first goes with it.
  EXPECT_THROW(C->ExecSQL("INSERT INTO Table1 VALUES ('k8', 'b', 1, 2, 3, 4, NULL, 5, 0), "
                          "('a', 'dup', 1, 2, 3, 4, NULL, 5, 0)"),
               ESQLiteError);
  C->ExecSQL("INSERT INTO Table1 VALUES ('k6', 'b', 1, 2, 3, 4, NULL, 5, 0)");
  C->ExecSQL("COMMIT");
  EXPECT_EQ(ReadBack("SELECT A, B FROM Table1 ORDER BY A"),
            (std::vector<std::string>{"a|b", "abcdefg|hijklmnop", "k3|b", "k6|b"}));
}

// Each statement of a text is a statement of its own: the one that fails
// takes only its own rows back.
TEST_F(JetVirtualWrites, AStatementOfATextUndoesOnlyItself) {
  C->ExecSQL("BEGIN");
  EXPECT_THROW(C->ExecSQL("INSERT INTO Table1 VALUES ('k9', 'b', 1, 2, 3, 4, NULL, 5, 0); "
                          "INSERT INTO Table1 VALUES ('a', 'dup', 1, 2, 3, 4, NULL, 5, 0)"),
               ESQLiteError);
  C->ExecSQL("COMMIT");
  EXPECT_EQ(ReadBack("SELECT A FROM Table1 ORDER BY A"),
            (std::vector<std::string>{"a", "abcdefg", "k9"}));
}

TEST_F(JetVirtualWrites, RollbackToSavepointReturnsToIt) {
  TCRTransaction* T = C->GetInternalTransaction();
  T->StartTransaction();
  C->ExecSQL("INSERT INTO Table1 VALUES ('k4', 'b', 1, 2, 3, 4, NULL, 5, 0)");
  T->Savepoint("s1");
  C->ExecSQL("INSERT INTO Table1 VALUES ('k5', 'b', 1, 2, 3, 4, NULL, 5, 0)");
  C->ExecSQL("DELETE FROM Table1 WHERE A = 'a'");
  T->RollbackToSavepoint("s1");
  EXPECT_TRUE(T->GetInTransaction());
  C->ExecSQL("INSERT INTO Table1 VALUES ('k7', 'b', 1, 2, 3, 4, NULL, 5, 0)");
  T->ReleaseSavepoint("s1");
  T->Commit();
  EXPECT_EQ(ReadBack("SELECT A FROM Table1 ORDER BY A"),
            (std::vector<std::string>{"a", "abcdefg", "k4", "k7"}));
}

// Past the bound of the clean index leaves a transaction keeps loaded, the
// oldest are dropped before a row write. That changes no index: a statement
// failing after it (on a key another row has, on a text too long for its
// column) undoes only itself, the transaction's earlier rows commit, and a
// rollback gives the file back byte for byte. Every other row has the same
// B, so that a lookup of it reads the leaves of the index on B.
TEST(JetVirtual, DroppedCleanIndexLeavesLeaveAFailedStatementItsOwn) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : {"V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2010/testV2010.accdb"})
    for (const bool Commit : {true, false}) {
      SCOPED_TRACE(std::string(File) + (Commit ? ", committed" : ", rolled back"));
      testtools::TTempDir Dir{"leaves"};
      const fs::path Path = jettest::CopyInto(Dir, Sample(File));
      {
        auto C = Open(Path, false);
        C->ExecSQL("DELETE FROM Table1");
        C->ExecSQL("INSERT INTO Table1 (A, B, I) WITH RECURSIVE N(X) AS (SELECT 1 UNION ALL "
                   "SELECT X + 1 FROM N WHERE X < 4000) "
                   "SELECT 'k' || X, CASE X % 2 WHEN 0 THEN 'same' ELSE 'b' || X END, 0 FROM N");
      }
      const std::string Before = FileBytes(Path);
      auto C = Open(Path, false);
      TJetDatabase& Db = *C->Databases->Items.at(0);
      Db.MaxLoadedIndexBytes = 16 * 1024;
      C->ExecSQL("BEGIN");
      C->ExecSQL("INSERT INTO Table1 (A, B, I) VALUES ('m1', 'same', 0)");
      EXPECT_EQ(Rows(*C, "SELECT A FROM Table1 WHERE B = 'same'").size(), 2001u);
      std::string Keys = "'m1'";
      for (int32_t K = 1; K <= 4000; K += 40) Keys += ", 'k" + std::to_string(K) + "'";
      EXPECT_EQ(Rows(*C, "SELECT A FROM Table1 WHERE A IN (" + Keys + ")").size(), 101u);
      // The primary key's clean leaves take more than the bound.
      ASSERT_GT(Db.GetTable("Table1")->GetPrimaryKey()->IndexData->PageCache->CleanLeafBytes(),
                Db.MaxLoadedIndexBytes);
      EXPECT_THROW(C->ExecSQL("INSERT INTO Table1 (A, B, I) VALUES ('k7', 'same', 0)"), ESQLiteError);
      EXPECT_THROW(C->ExecSQL("INSERT INTO Table1 (A, B, I) VALUES ('m2', '" + std::string(101, 'x') + "', 0)"),
                   ESQLiteError);
      C->ExecSQL("INSERT INTO Table1 (A, B, I) VALUES ('m3', 'same', 0)");
      C->ExecSQL(Commit ? "COMMIT" : "ROLLBACK");
      C->Disconnect();
      if (!Commit) {
        EXPECT_TRUE(FileBytes(Path) == Before);
        continue;
      }
      C = Open(Path, true);
      EXPECT_EQ(Rows(*C, "SELECT A FROM Table1 WHERE A IN ('m1', 'm2', 'm3', 'k7') ORDER BY A"),
                (std::vector<std::string>{"k7", "m1", "m3"}));
      EXPECT_EQ(Rows(*C, "SELECT count(*) FROM Table1 WHERE B = 'same'"), std::vector<std::string>{"2002"});
    }
}

// Of two IN lists on text columns with indexes, the one the source walks
// whole (its index read once per value) is the cheaper one, in whichever
// order the condition names them: a unique key's values read a row each,
// where the other column's value is shared by half the rows.
TEST(JetVirtual, TheCheaperOfTwoTextListsIsWalkedWhole) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir{"textlists"};
  const fs::path Path = jettest::CopyInto(Dir, Sample("V2000/testV2000.mdb"));
  auto C = Open(Path, false);
  C->ExecSQL("DELETE FROM Table1");
  C->ExecSQL("INSERT INTO Table1 (A, B, I) WITH RECURSIVE N(X) AS (SELECT 1 UNION ALL "
             "SELECT X + 1 FROM N WHERE X < 4000) "
             "SELECT 'k' || X, CASE X % 2 WHEN 0 THEN 'same' ELSE 'b' || X END, 0 FROM N");
  const std::string Key = "A IN ('k4', 'k5', 'k8')", Shared = "B IN ('same', 'b5', 'b7')";
  const std::string Oracle = "SELECT A, B FROM Table1 WHERE +" + Key + " AND +" + Shared;
  for (const std::string& Where : {Key + " AND " + Shared, Shared + " AND " + Key}) {
    SCOPED_TRACE(Where);
    const int64_t Read = TJetVirtualCursor::RowsRead;
    auto Got = Rows(*C, "SELECT A, B FROM Table1 WHERE " + Where);
    EXPECT_LE(TJetVirtualCursor::RowsRead - Read, 20);
    auto Want = Rows(*C, Oracle);
    std::sort(Got.begin(), Got.end());
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(Got, (std::vector<std::string>{"k4|same", "k5|b5", "k8|same"}));
    EXPECT_EQ(Got, Want);
  }
}

// Every declared character of 8-bit (UTF-8) text may take 4 bytes: a field
// sized by characters alone would cut the value, and inside a character.
TEST_F(JetVirtualWrites, NonAsciiTextIsReadWhole) {
  std::string Euros, Mixed;
  for (int I = 0; I < 100; ++I) Euros += "\xE2\x82\xAC";  // 100 characters in a Short Text(100)
  for (int I = 0; I < 50; ++I) Mixed += "a\xC3\xA9";       // a, e-acute
  C->ExecSQL("INSERT INTO Table1 VALUES ('e1', '" + Euros + "', 1, 2, 3, 4, NULL, 5, 0)");
  C->ExecSQL("INSERT INTO Table1 VALUES ('e2', '" + Mixed + "', 1, 2, 3, 4, NULL, 5, 0)");
  C->Disconnect();
  C = Open(Path, true);
  EXPECT_EQ(RecordSetTexts(*C, "SELECT B FROM Table1 WHERE A IN ('e1', 'e2') ORDER BY A"),
            (std::vector<std::string>{Euros, Mixed}));
  // Characters of four bytes in UTF-8 read whole as well.
  const fs::path P = Sample("V2010/testEmoticonsV2010.accdb");
  auto E = Open(P);
  const auto Direct = Rows(*E, "SELECT data FROM data ORDER BY key");
  EXPECT_EQ(RecordSetTexts(*E, "SELECT data FROM data ORDER BY key"), Direct);
}

}  // namespace

// Stored queries are Access SQL: what has an exact equal in the engine's
// dialect is rewritten, anything else is refused with its reason.
TEST(JetVirtual, StoredQueryTranslation) {
  const struct {
    const char* Access;
    const char* Engine;  // empty: refused
    const char* Reason;  // a part of the reason when refused
  } Cases[] = {
      {"SELECT a FROM T WHERE b = \"x'y\" AND c = 'z'",
       "SELECT a FROM T WHERE b = 'x''y' AND c = 'z'", ""},
      {"SELECT a FROM T WHERE d > #1/2/2024# AND e < #2024-03-04 13:05:06#",
       "SELECT a FROM T WHERE d > '2024-01-02 00:00:00' AND e < '2024-03-04 13:05:06'", ""},
      {"SELECT a FROM T WHERE d = #12/31/99 1:02:03 PM#",
       "SELECT a FROM T WHERE d = '1999-12-31 13:02:03'", ""},
      {"SELECT a FROM T WHERE f = True OR g = No OR T.Yes = False",
       "SELECT a FROM T WHERE f = 1 OR g = 0 OR T.Yes = 0", ""},
      {"SELECT a Mod 3 FROM [Order Details]", "SELECT a % 3 FROM [Order Details]", ""},
      {"SELECT a FROM T WHERE b LIKE \"a*b?\" AND c NOT LIKE 'x*'",
       "SELECT a FROM T WHERE b LIKE 'a%b_' AND c NOT LIKE 'x%'", ""},
      {"SELECT DISTINCTROW a FROM T", "SELECT  a FROM T", ""},
      {"SELECT TOP 5 a FROM T", "SELECT  a FROM T\r\nLIMIT 5", ""},
      // TOP with ORDER BY keeps the rows tied with the last one: as many rows
      // as rank at most n.
      {"SELECT TOP 5 a FROM T WHERE b > 1 ORDER BY T.a DESC, c;",
       "SELECT  a FROM T WHERE b > 1 ORDER BY T.a DESC, c\r\nLIMIT (SELECT count(*) FROM "
       "(SELECT rank() OVER (ORDER BY T.a DESC, c) AS ax_top_rank FROM T WHERE b > 1 ) "
       "WHERE ax_top_rank <= 5)", ""},
      {"SELECT DISTINCT TOP 5 a FROM T ORDER BY a", "", "DISTINCT"},
      {"SELECT TOP 5 a, b FROM T ORDER BY 2 DESC", "", "position or alias"},
      {"SELECT TOP 5 a AS [x y], b FROM T ORDER BY [x y]", "", "position or alias"},
      {"SELECT TOP 5 a AS n, b FROM T ORDER BY n", "", "position or alias"},
      // A text literal or a quoted name in the keys hides no alias and no
      // position after it.
      {"SELECT TOP 1 a, c AS n FROM T ORDER BY InStr(a, \"`\"), n", "", "position or alias"},
      {"SELECT TOP 1 a, c AS n FROM T ORDER BY InStr(a, \"[\"), n", "", "position or alias"},
      {"SELECT TOP 1 a, c AS n FROM T ORDER BY InStr(a, \"(\"), 2", "", "position or alias"},
      {"SELECT TOP 1 a, c AS n FROM T ORDER BY [x(], 2", "", "position or alias"},
      {"SELECT TOP 2 a FROM T UNION SELECT b FROM U", "", "union"},
      {"PARAMETERS [Start Date] DateTime, Amount Decimal (18, 2), Country Text ( 255 );\r\n"
       "SELECT a FROM T WHERE d > [Start Date]", "", "parameters ([Start Date], Amount, Country)"},
      // A "]" written twice inside a bracketed name is part of the name.
      {"PARAMETERS [a]]b] Text, [x]]] Long; SELECT a FROM T WHERE b = [a]]b]", "",
       "parameters ([a]]b], [x]]]), which"},
      {"SELECT TOP 10 PERCENT a FROM T", "", "PERCENT"},
      {"SELECT DISTINCTROW T.a FROM T INNER JOIN U ON T.a = U.a", "", "several tables"},
      {"SELECT DISTINCTROW T.*, [U].b FROM T, U", "", "several tables"},
      {"SELECT DISTINCTROW *, 1 FROM T, U", "", "several tables"},
      // Every field of every source: DISTINCTROW removes no row.
      {"SELECT DISTINCTROW * FROM T INNER JOIN U ON T.a = U.a",
       "SELECT  * FROM T INNER JOIN U ON T.a = U.a", ""},
      {"SELECT a & b FROM T", "", "& operator"},
      // & binds looser than + and tighter than =; a chain is Null only
      // when every operand is.
      {"SELECT a FROM T WHERE \"x\" & Null & 'y' = 'xy'",
       "SELECT a FROM T WHERE (CASE WHEN ('x') IS NULL AND (Null) IS NULL AND ('y') IS NULL THEN "
       "NULL ELSE coalesce('x', '') || coalesce(Null, '') || coalesce('y', '') END) = 'xy'", ""},
      {"SELECT a FROM T WHERE b IN (SELECT c & 'x' FROM U)", "", "& operator in a subquery"},
      {"SELECT 'x' & a FROM T UNION SELECT b FROM U", "", "& operator in a union"},
      {"SELECT a FROM T WHERE b = [Forms]![F]![c]", "", "form"},
      {"PARAMETERS p Text; SELECT a FROM T WHERE b = p", "", "parameters"},
      {"SELECT a FROM T WHERE b LIKE \"[a-c]*\"", "", "character list"},
      {"SELECT a FROM T WHERE b LIKE c", "", "expression"},
      {"SELECT a FROM T WHERE d = #13/45/2024#", "", "date literal"},
      {"SELECT a FROM T WHERE b = \"open", "", "not closed"},
      // Whatever a bracketed name holds is the name: quotes as they are, a
      // "]" written twice. A name with a "]" reaches the engine in its
      // backquotes, which can hold one.
      {"SELECT [B's\"T\"].[c'3'] AS [x\"y] FROM [B's\"T\"]",
       "SELECT [B's\"T\"].[c'3'] AS [x\"y] FROM [B's\"T\"]", ""},
      {"SELECT [[T]]].a, [a`b]]c] AS [[z]]] FROM [[T]]] WHERE [x]]]=\"]\"",
       "SELECT `[T]`.a, `a``b]c` AS `[z]` FROM `[T]` WHERE `x]`=']'", ""},
      {"SELECT [a]] FROM T", "", "bracketed name is not closed"},
  };
  for (const auto& C : Cases) {
    std::string Out, Reason;
    const bool Ok = TranslateAccessQuery(C.Access, Out, Reason);
    if (*C.Engine) {
      EXPECT_TRUE(Ok) << C.Access << ": " << Reason;
      EXPECT_EQ(Out, C.Engine) << C.Access;
    } else {
      EXPECT_FALSE(Ok) << C.Access << " gave " << Out;
      EXPECT_NE(Reason.find(C.Reason), std::string::npos) << C.Access << ": " << Reason;
    }
  }
}
