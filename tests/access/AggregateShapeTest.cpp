// Which statement texts are read as min() or max() of one column being the
// only use of one table's rows: every other shape must be refused, since a
// table that gives the aggregate's order unasked would give it to them too.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "access/AggregateShape.h"

namespace ax {
namespace {

struct TShapeCase {
  const char* SQL;
  bool Read;
  bool Max = false;
  const char* Column = "";
  const char* Schema = "";
  const char* Table = "";
};

TEST(AggregateShape, ReadsOnlyTheOneAggregateOfOneTable) {
  const TShapeCase Cases[] = {
      {"SELECT min(Qty) FROM Big", true, false, "Qty", "", "Big"},
      {"select MAX ( \"Qty\" ) from [Big] where ID > 5 and Name like 'a%'", true, true, "Qty", "",
       "Big"},
      {"SELECT min(b.Qty) AS m FROM db.Big AS b WHERE b.Qty > 0;", true, false, "Qty", "db", "Big"},
      {"SELECT min(Big.Qty) m FROM Big b WHERE Qty IN (1, 2) -- rest\n", true, false, "Qty", "",
       "Big"},
      {"SELECT min(Qty) FROM Big; SELECT * FROM Big ORDER BY Qty", true, false, "Qty", "", "Big"},
      {"SELECT min(Qty) FROM Big WHERE Name = 'a; ORDER BY x'", true, false, "Qty", "", "Big"},
      {"SELECT min(`Q``ty`) FROM Big", true, false, "Q`ty", "", "Big"},
      // Another use of the rows, another scan or another order.
      {"SELECT min(Qty), count(*) FROM Big", false},
      {"SELECT min(Qty), Name FROM Big", false},
      {"SELECT DISTINCT min(Qty) FROM Big", false},
      {"SELECT min(DISTINCT Qty) FROM Big", false},
      {"SELECT min(Qty + 1) FROM Big", false},
      {"SELECT min(Qty, ID) FROM Big", false},
      {"SELECT min(Qty) FROM Big GROUP BY Name", false},
      {"SELECT min(Qty) FROM Big WHERE ID > 0 GROUP BY Name", false},
      {"SELECT min(Qty) FROM Big ORDER BY 1", false},
      {"SELECT min(Qty) FROM Big WHERE 1 LIMIT 1", false},
      {"SELECT min(Qty) FROM Big, Other", false},
      {"SELECT min(Qty) FROM Big JOIN Other ON 1", false},
      {"SELECT min(Qty) FROM Big NOT INDEXED", false},
      {"SELECT min(Qty) FROM Big INDEXED BY QtyIdx", false},
      {"SELECT min(Qty) FROM (SELECT Qty FROM Big ORDER BY Qty DESC NULLS FIRST LIMIT 3)", false},
      {"SELECT min(Qty) FROM Big WHERE ID IN (SELECT ID FROM Big ORDER BY Qty LIMIT 3)", false},
      {"SELECT min(Qty) FROM Big WHERE EXISTS (VALUES (1))", false},
      {"SELECT min(Qty) OVER () FROM Big", false},
      {"SELECT min(Qty) FILTER (WHERE ID > 0) FROM Big", false},
      {"SELECT min(Qty) FROM Big UNION SELECT 1", false},
      {"SELECT min(Qty) FROM Big WHERE", false},
      {"SELECT min(x.Qty) FROM Big b", false},
      {"SELECT min(Qty) FROM Big WHERE Name = 'open", false},
      {"SELECT min(Qty) FROM \"Big", false},
      {"WITH c AS (SELECT 1) SELECT min(Qty) FROM Big", false},
      {"SELECT avg(Qty) FROM Big", false},
      {"SELECT min(Qty) FROM t(1)", false},
      {"", false},
  };
  for (const TShapeCase& C : Cases) {
    SCOPED_TRACE(C.SQL);
    TMinMaxOf R;
    ASSERT_EQ(ReadMinMaxOf(C.SQL, R), C.Read);
    if (!C.Read) continue;
    EXPECT_EQ(R.Max, C.Max);
    EXPECT_EQ(R.Column, C.Column);
    EXPECT_EQ(R.Schema, C.Schema);
    EXPECT_EQ(R.Table, C.Table);
  }
}

// A condition of "col op number" terms joined by AND is read term by term;
// any other condition is read as none of them.
TEST(AggregateShape, ReadsTheComparisonsOfTheCondition) {
  TMinMaxOf R;
  ASSERT_TRUE(ReadMinMaxOf("SELECT min(ID) FROM Big b WHERE b.Qty > 0 AND Big.ID<=-2.5 and Qty != .5",
                           R));
  ASSERT_TRUE(R.TermsOnly);
  ASSERT_EQ(R.Terms.size(), 3u);
  EXPECT_EQ(R.Terms[0].Column, "Qty");
  EXPECT_EQ(R.Terms[0].Op, ">");
  EXPECT_EQ(R.Terms[1].Column, "ID");
  EXPECT_EQ(R.Terms[1].Op, "<=");
  EXPECT_EQ(R.Terms[2].Op, "!=");
  ASSERT_TRUE(ReadMinMaxOf("SELECT min(ID) FROM Big", R));
  EXPECT_TRUE(R.TermsOnly);
  EXPECT_TRUE(R.Terms.empty());
  for (const char* Where : {"Qty > 0 OR Qty < 0", "Qty > 0 AND Name = 'a'", "0 < Qty",
                            "Qty > 1e3", "Qty > 0x10", "Qty > ?", "Qty + 1 > 0", "(Qty > 0)",
                            "Qty BETWEEN 1 AND 5", "Qty IS NOT NULL", "x.Qty > 0", "Qty > 0 AND",
                            "Qty => 0", "Qty > - - 1", "Qty > 1.2.3", "NOT Qty > 0"}) {
    SCOPED_TRACE(Where);
    ASSERT_TRUE(ReadMinMaxOf(std::string("SELECT min(ID) FROM Big WHERE ") + Where, R));
    EXPECT_FALSE(R.TermsOnly);
    EXPECT_TRUE(R.Terms.empty());
  }
}

// The number of values of each IN list, by its column: what a plan that
// walks a list once per value costs grows with it.
TEST(AggregateShape, CountsTheValuesOfEachInList) {
  const struct {
    const char* SQL;
    std::map<std::string, int64_t> Lengths;
  } Cases[] = {
      {"SELECT * FROM Big WHERE Qty IN (1, 2, 3)", {{"QTY", 3}}},
      {"SELECT * FROM Big b WHERE b.qty in (400) AND b.ID = 3", {{"QTY", 1}}},
      {"SELECT * FROM T WHERE [A b] IN ('x,y', abs(-1), (2), ?, :p) AND c IN (1,2)",
       {{"A B", 5}, {"C", 2}}},
      // A SELECT or a table leaves the count unknown.
      {"SELECT * FROM T WHERE Qty IN (SELECT Qty FROM U WHERE V IN (1, 2))", {{"QTY", -1}, {"V", 2}}},
      {"SELECT * FROM T WHERE Qty IN U", {{"QTY", -1}}},
      // A name with several lists (another alias's, the select list's, a
      // CASE's, a subquery's, one inside another list) is no list the text
      // ties to a condition; nor one compared with "=" beside an OR (the
      // engine makes a list of the equalities).
      {"SELECT * FROM a, b WHERE a.Qty IN (1) AND b.Qty IN (1, 2)", {}},
      {"SELECT * FROM T WHERE Qty IN (1, 2) AND Qty IN (SELECT Qty FROM U)", {}},
      {"SELECT * FROM T WHERE Qty IN (SELECT Qty FROM U WHERE V IN (1, 2)) AND Qty IN (3)", {{"V", 2}}},
      {"SELECT ID IN (1, 2, 3), CASE WHEN Qty IN (4, 5) THEN 1 END FROM T WHERE ID IN (5)",
       {{"QTY", 2}}},
      {"SELECT * FROM T WHERE X IN ((SELECT 1 FROM U WHERE ID IN (1, 2, 3)), 4) AND ID IN (5)",
       {{"X", 2}}},
      {"SELECT ID IN (1, 2, 3) FROM T WHERE ID = 5 OR ID = 6", {}},
      {"SELECT * FROM T WHERE Qty IN (1, 2, 3) AND (Name = 'x' OR t.Qty=4)", {}},
      {"SELECT * FROM T WHERE Qty IN (1, 2, 3) AND (Name = 'x' OR 4 = t . Qty)", {}},
      {"SELECT * FROM T WHERE Qty IN (1, 2, 3) AND (Name = 'x' OR Qty > 4)", {{"QTY", 3}}},
      {"SELECT * FROM T WHERE Qty IN (1, 2, 3) AND Qty = 4", {{"QTY", 3}}},
      {"SELECT * FROM T WHERE Qty IN ()", {{"QTY", 0}}},
      // NOT IN, an expression on the left, and the text after the statement
      // are no lists of it.
      {"SELECT * FROM T WHERE Qty NOT IN (1, 2) AND abs(Qty) IN (1)", {}},
      {"SELECT * FROM T WHERE Qty = 1; SELECT * FROM T WHERE Qty IN (1, 2)", {}},
      // An unclosed list or string ends the reading without a fault.
      {"SELECT * FROM T WHERE Qty IN (1, 2", {{"QTY", 2}}},
      {"SELECT * FROM T WHERE Qty IN (1, 'x", {{"QTY", 2}}},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.SQL);
    EXPECT_EQ(ReadInListLengths(K.SQL), K.Lengths);
  }
}

// The table an UPDATE or DELETE writes: a one-row plan is promised to that
// table's scan alone, so any other text (a reading statement) must be
// refused.
TEST(ReadWrittenTable, ReadsTheTargetOfAnUpdateOrDeleteAndNothingElse) {
  struct TCase {
    const char* SQL;
    bool Read;
    const char* Schema = "";
    const char* Table = "";
  };
  const TCase Cases[] = {
      {"UPDATE Big SET a = 1 WHERE id = 5", true, "", "Big"},
      {"update  or ignore [Big Table] set a = 1", true, "", "Big Table"},
      {"DELETE FROM main.\"Big\"\"s\" WHERE id = ?", true, "main", "Big\"s"},
      {"/* c */ delete -- x\n from `s`.t", true, "s", "t"},
      {"EXPLAIN UPDATE Big SET a = 1", true, "", "Big"},
      {"explain query plan DELETE FROM Big", true, "", "Big"},
      {"SELECT a FROM Big b LEFT JOIN Big c ON c.id = b.id", false},
      {"INSERT INTO Big SELECT * FROM Big", false},
      {"WITH c AS (SELECT 1) DELETE FROM Big", false},
      {"UPDATE OR SOMETHING Big SET a = 1", false},
      {"DELETE Big", false},
      {"EXPLAIN QUERY UPDATE Big SET a = 1", false},
      {"UPDATE main.", false},
      {"DELETE FROM \"Big", false},
      {"", false},
      // The table read again by a subquery: the rows it reads are not written.
      {"UPDATE test SET v = (SELECT count(*) FROM TEST b) WHERE id = 7", false},
      {"DELETE FROM main.Big WHERE ID IN (SELECT ID FROM [big] LIMIT 3)", false},
      {"UPDATE Big SET a = 'Big' WHERE id = 5", true, "", "Big"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.SQL);
    std::string Schema = "x", Table = "x";
    ASSERT_EQ(ReadWrittenTable(C.SQL, Schema, Table), C.Read);
    if (!C.Read) continue;
    EXPECT_EQ(Schema, C.Schema);
    EXPECT_EQ(Table, C.Table);
  }
}

}  // namespace
}  // namespace ax
