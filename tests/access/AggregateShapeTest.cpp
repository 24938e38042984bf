// Which statement texts are read as min(), max() or count(DISTINCT) of one
// column being the only use of one table's rows: every other shape must be
// refused, since a table that gives the aggregate's order unasked, or one
// row of each run of alike rows, would give it to them too.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "access/AggregateShape.h"

namespace ax {
namespace {

struct TShapeCase {
  const char* SQL;
  bool Read;
  TColumnAggregate::TKind Kind = TColumnAggregate::akMin;
  const char* Column = "";
  const char* Schema = "";
  const char* Table = "";
};

TEST(AggregateShape, ReadsOnlyTheOneAggregateOfOneTable) {
  using K = TColumnAggregate;
  const TShapeCase Cases[] = {
      {"SELECT min(Qty) FROM Big", true, K::akMin, "Qty", "", "Big"},
      {"select MAX ( \"Qty\" ) from [Big] where ID > 5 and Name like 'a%'", true, K::akMax, "Qty",
       "", "Big"},
      {"SELECT min(b.Qty) AS m FROM db.Big AS b WHERE b.Qty > 0;", true, K::akMin, "Qty", "db", "Big"},
      {"SELECT min(Big.Qty) m FROM Big b WHERE Qty IN (1, 2) -- rest\n", true, K::akMin, "Qty", "",
       "Big"},
      {"SELECT min(Qty) FROM Big; SELECT * FROM Big ORDER BY Qty", true, K::akMin, "Qty", "", "Big"},
      {"SELECT min(Qty) FROM Big WHERE Name = 'a; ORDER BY x'", true, K::akMin, "Qty", "", "Big"},
      {"SELECT min(`Q``ty`) FROM Big", true, K::akMin, "Q`ty", "", "Big"},
      {"SELECT count(DISTINCT Qty) FROM Big", true, K::akCountDistinct, "Qty", "", "Big"},
      {"select COUNT ( distinct b.[Qty] ) n from db.Big b where Qty > 3", true,
       K::akCountDistinct, "Qty", "db", "Big"},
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
      {"SELECT count(Qty) FROM Big", false},
      {"SELECT count(*) FROM Big", true, K::akCount, "", "", "Big"},
      {"select COUNT ( * ) AS n from db.Big b where b.Qty between -1 and 5", true, K::akCount, "",
       "db", "Big"},
      {"SELECT count(*), count(DISTINCT Qty) FROM Big", false},
      {"SELECT count(* ) + 1 FROM Big", false},
      {"SELECT count(*Qty) FROM Big", false},
      {"SELECT count(ALL Qty) FROM Big", false},
      {"SELECT count(DISTINCT Qty, ID) FROM Big", false},
      {"SELECT count(DISTINCT Qty + 1) FROM Big", false},
      {"SELECT count(DISTINCT Qty), count(*) FROM Big", false},
      {"SELECT count(DISTINCT) FROM Big", false},
      {"SELECT max(DISTINCT Qty) FROM Big", false},
      {"SELECT count(DISTINCT Qty) FROM Big GROUP BY Name", false},
      {"SELECT count(DISTINCT Qty) FROM Big, Other", false},
      {"SELECT count(DISTINCT Qty) FROM Big WHERE ID IN (SELECT ID FROM Other)", false},
      {"SELECT min(Qty) FROM t(1)", false},
      {"", false},
  };
  for (const TShapeCase& C : Cases) {
    SCOPED_TRACE(C.SQL);
    TColumnAggregate R;
    ASSERT_EQ(ReadColumnAggregate(C.SQL, R), C.Read);
    if (!C.Read) continue;
    EXPECT_EQ(R.Kind, C.Kind);
    EXPECT_EQ(R.Column, C.Column);
    EXPECT_EQ(R.Schema, C.Schema);
    EXPECT_EQ(R.Table, C.Table);
  }
}

// A condition of "col op number" terms joined by AND is read term by term;
// any other condition is read as none of them.
TEST(AggregateShape, ReadsTheComparisonsOfTheCondition) {
  TColumnAggregate R;
  ASSERT_TRUE(ReadColumnAggregate("SELECT min(ID) FROM Big b WHERE b.Qty > 0 AND Big.ID<=-2.5 and Qty != .5",
                           R));
  ASSERT_TRUE(R.TermsOnly);
  ASSERT_EQ(R.Terms.size(), 3u);
  EXPECT_EQ(R.Terms[0].Column, "Qty");
  EXPECT_EQ(R.Terms[0].Op, ">");
  EXPECT_EQ(R.Terms[1].Column, "ID");
  EXPECT_EQ(R.Terms[1].Op, "<=");
  EXPECT_EQ(R.Terms[2].Op, "!=");
  ASSERT_TRUE(ReadColumnAggregate("SELECT min(ID) FROM Big", R));
  EXPECT_TRUE(R.TermsOnly);
  EXPECT_TRUE(R.Terms.empty());
  for (const char* Where : {"Qty > 0 OR Qty < 0", "Qty > 0 AND Name = 'a'", "0 < Qty",
                            "Qty > 1e3", "Qty > 0x10", "Qty > ?", "Qty + 1 > 0", "(Qty > 0)",
                            "Qty BETWEEN 1 AND 5", "Qty IS NOT NULL", "x.Qty > 0", "Qty > 0 AND",
                            "Qty => 0", "Qty > - - 1", "Qty > 1.2.3", "NOT Qty > 0"}) {
    SCOPED_TRACE(Where);
    ASSERT_TRUE(ReadColumnAggregate(std::string("SELECT min(ID) FROM Big WHERE ") + Where, R));
    EXPECT_FALSE(R.TermsOnly);
    EXPECT_TRUE(R.Terms.empty());
  }
}

// Of a count, BETWEEN is read as its two bounds and IS NOT NULL as a term
// without a number; each number keeps its sign as written. The aggregates
// that give one row read neither.
TEST(AggregateShape, ReadsTheRangesAndNullTestsOfACount) {
  TColumnAggregate R;
  ASSERT_TRUE(ReadColumnAggregate(
      "SELECT count(*) FROM Big b WHERE b.Qty BETWEEN -2.5 AND +7 AND Qty IS NOT NULL and Qty <> -0", R));
  ASSERT_TRUE(R.TermsOnly);
  ASSERT_EQ(R.Terms.size(), 4u);
  const char* Want[][3] = {{"Qty", ">=", "-2.5"}, {"Qty", "<=", "+7"}, {"Qty", "IS NOT NULL", ""},
                           {"Qty", "<>", "-0"}};
  for (size_t I = 0; I < 4; ++I) {
    EXPECT_EQ(R.Terms[I].Column, Want[I][0]);
    EXPECT_EQ(R.Terms[I].Op, Want[I][1]);
    EXPECT_EQ(R.Terms[I].Number, Want[I][2]);
  }
  ASSERT_TRUE(ReadColumnAggregate("SELECT count(DISTINCT Qty) FROM Big WHERE Qty IS NOT NULL", R));
  EXPECT_TRUE(R.TermsOnly);
  EXPECT_EQ(R.Terms.size(), 1u);
  for (const char* Where : {"Qty NOT BETWEEN 1 AND 5", "Qty BETWEEN 1 AND", "Qty BETWEEN 1 OR 5",
                            "Qty BETWEEN a AND 5", "Qty IS NULL", "Qty IS NOT 5", "Qty IS NOT NULL OR 1",
                            "Qty BETWEEN 1 AND 5 OR Qty > 1"}) {
    SCOPED_TRACE(Where);
    ASSERT_TRUE(ReadColumnAggregate(std::string("SELECT count(*) FROM Big WHERE ") + Where, R));
    EXPECT_FALSE(R.TermsOnly);
  }
  for (const char* Where : {"Qty BETWEEN 1 AND 5", "Qty IS NOT NULL"}) {
    SCOPED_TRACE(Where);
    ASSERT_TRUE(ReadColumnAggregate(std::string("SELECT max(Qty) FROM Big WHERE ") + Where, R));
    EXPECT_FALSE(R.TermsOnly);
  }
}

// The number of values of each IN list, by its column: what a plan that
// walks a list once per value costs grows with it. A case asks for the
// list on Column of a scan of table BIG given Conditions (the IN's own
// among them); Untied where the text does not tell which list that is.
TEST(AggregateShape, CountsTheValuesOfEachInList) {
  using TCondition = TInListLengths::TCondition;
  const int64_t Untied = TInListLengths::kUntied;
  const TCondition Qty{"QTY", true}, Id{"ID", true}, IdRange{"ID", false};
  const struct {
    const char* SQL;
    const char* Column;
    std::vector<TCondition> Conditions;
    int64_t Length;
  } Cases[] = {
      {"SELECT * FROM Big WHERE Qty IN (1, 2, 3)", "QTY", {Qty}, 3},
      {"SELECT * FROM Big b WHERE b.qty in (400) AND b.ID = 3", "QTY", {Qty, Id}, 1},
      {"SELECT * FROM Big WHERE [A b] IN ('x,y', abs(-1), (2), ?, :p) AND c IN (1,2)", "A B",
       {{"A B", true}, {"C", true}}, 5},
      {"SELECT * FROM Big WHERE [A b] IN ('x,y', abs(-1), (2), ?, :p) AND c IN (1,2)", "C",
       {{"A B", true}, {"C", true}}, 2},
      {"SELECT * FROM Big WHERE Qty IN (1, 2)", "ID", {Id}, Untied},
      // A SELECT or a table leaves the count unknown.
      {"SELECT * FROM T WHERE Qty IN (SELECT Qty FROM Big WHERE V IN (1, 2))", "QTY", {Qty}, -1},
      {"SELECT * FROM T WHERE Qty IN (SELECT Qty FROM Big WHERE V IN (1, 2))", "V", {{"V", true}}, 2},
      {"SELECT * FROM Big WHERE Qty IN U", "QTY", {Qty}, -1},
      // Lists that never reach a table as conditions (the select list's, a
      // CASE's, an ORDER BY's, values set) leave the condition's own alone.
      {"SELECT ID IN (1, 2, 3), CASE WHEN Qty IN (4, 5) THEN 1 END FROM Big WHERE ID IN (5)", "ID",
       {Id}, 1},
      {"SELECT (SELECT ID IN (1, 2) FROM T), coalesce(ID IN (1, 2), 0) FROM Big WHERE ID IN (5) "
       "ORDER BY ID IN (7, 8)",
       "ID", {Id}, 1},
      {"UPDATE Big SET Qty = Qty IN (1, 2, 3) WHERE Qty IN (4, 5)", "QTY", {Qty}, 2},
      {"SELECT * FROM Big WHERE CASE WHEN Qty IN (1, 2, 3) THEN 1 END AND Qty IN (4, 5)", "QTY",
       {Qty}, 2},
      // Lists of one name, each tied to its own scan: by the table its
      // qualifier names, or by the comparisons written with the qualifier.
      {"SELECT * FROM Big a, Other b WHERE a.Qty IN (1) AND b.Qty IN (1, 2)", "QTY", {Qty}, 1},
      {"SELECT * FROM Other a JOIN main.Big AS b ON b.ID = a.ID WHERE a.Qty IN (1) AND "
       "b.Qty IN (1, 2)",
       "QTY", {Qty, Id}, 2},
      {"SELECT * FROM Big a CROSS JOIN Big b WHERE a.ID <= 50 AND a.Qty IN (1, 2, 3) AND "
       "b.Qty IN (4, 5) AND b.ID = a.ID",
       "QTY", {Qty, Id}, 2},
      {"SELECT * FROM Big a CROSS JOIN Big b WHERE a.ID <= 50 AND a.Qty IN (1, 2, 3) AND "
       "b.Qty IN (4, 5) AND b.ID = a.ID",
       "QTY", {IdRange, Qty, Id}, 3},
      {"SELECT * FROM Big a CROSS JOIN Big b WHERE 50 >= a.ID AND a.Qty IN (1, 2, 3) AND "
       "b.Qty IN (4, 5) AND a . ID = b . ID",
       "QTY", {IdRange, Qty, Id}, 3},
      // Lists of one length tie whatever their scan.
      {"SELECT * FROM Big a, Big b WHERE a.Qty IN (1, 2) AND b.Qty IN (3, 4)", "QTY", {Qty}, 2},
      // Scans nothing sets apart are weighed by the longest of their lists;
      // lists of other lengths on one scan are untied; a subquery's list
      // is its own table's.
      {"SELECT * FROM Big a, Big b WHERE a.Qty IN (1) AND b.Qty IN (1, 2)", "QTY", {Qty}, 2},
      {"SELECT * FROM Big WHERE Qty IN (1, 2) AND Qty IN (SELECT Qty FROM U)", "QTY", {Qty},
       Untied},
      {"SELECT * FROM Big WHERE Qty IN (SELECT Qty FROM U WHERE V IN (1, 2)) AND Qty IN (3)", "QTY",
       {Qty}, Untied},
      {"SELECT * FROM Big WHERE X IN ((SELECT 1 FROM U WHERE ID IN (1, 2, 3)), 4) AND ID IN (5)",
       "ID", {Id, {"X", true}}, 1},
      {"SELECT * FROM Big WHERE X IN ((SELECT 1 FROM U WHERE ID IN (1, 2, 3)), 4) AND ID IN (5)",
       "X", {Id, {"X", true}}, 2},
      // An alias two subqueries declare for two tables names neither.
      {"SELECT * FROM Big a, Big b WHERE a.Qty IN (1) AND b.Qty IN (1, 2) AND b.ID IN "
       "(SELECT a.ID FROM Other a)",
       "QTY", {Qty}, 1},
      // A list on a view's alias is the only one its name has: the view's
      // scan of the table takes it.
      {"SELECT * FROM V a WHERE a.Qty IN (1, 2)", "QTY", {Qty}, 2},
      // A name beside a "=" where the statement holds an OR: the engine
      // makes a list of the equalities.
      {"SELECT ID IN (1, 2, 3) FROM Big WHERE ID = 5 OR ID = 6", "ID", {Id}, Untied},
      {"SELECT * FROM Big WHERE Qty IN (1, 2, 3) AND (Name = 'x' OR t.Qty=4)", "QTY", {Qty}, Untied},
      {"SELECT * FROM Big WHERE Qty IN (1, 2, 3) AND (Name = 'x' OR 4 = t . Qty)", "QTY", {Qty},
       Untied},
      {"SELECT * FROM Big WHERE Qty IN (1, 2, 3) AND (Name = 'x' OR Qty > 4)", "QTY", {Qty}, 3},
      {"SELECT * FROM Big WHERE Qty IN (1, 2, 3) AND Qty = 4", "QTY", {Qty}, 3},
      {"SELECT * FROM Big WHERE Qty IN ()", "QTY", {Qty}, 0},
      // NOT IN, an expression on the left, and the text after the statement
      // are no lists of it.
      {"SELECT * FROM Big WHERE Qty NOT IN (1, 2) AND abs(Qty) IN (1)", "QTY", {Qty}, Untied},
      {"SELECT * FROM Big WHERE Qty = 1; SELECT * FROM Big WHERE Qty IN (1, 2)", "QTY", {Qty},
       Untied},
      // A list from a SELECT among scans nothing tells apart leaves them
      // untied, in whichever order the parts are written.
      {"SELECT t.Qty FROM Big t WHERE t.Qty IN (1, 2, 3, 4) UNION ALL SELECT t.Qty FROM Big t "
       "WHERE t.Qty IN (1, 2) UNION ALL SELECT t.Qty FROM Big t WHERE t.Qty IN (SELECT Qty FROM U)",
       "QTY", {Qty}, Untied},
      {"SELECT t.Qty FROM Big t WHERE t.Qty IN (SELECT Qty FROM U) UNION ALL SELECT t.Qty FROM Big t "
       "WHERE t.Qty IN (1, 2, 3, 4) UNION ALL SELECT t.Qty FROM Big t WHERE t.Qty IN (1, 2)",
       "QTY", {Qty}, Untied},
      {"SELECT t.Qty FROM Big t WHERE t.Qty IN (1, 2) UNION ALL SELECT t.Qty FROM Big t WHERE t.Qty "
       "IN (1, 2, 3, 4) UNION ALL SELECT t.Qty FROM Big t WHERE t.Qty IN (1, 2, 3, 4, 5) UNION ALL "
       "SELECT t.Qty FROM Big t WHERE t.Qty IN (SELECT Qty FROM U) UNION ALL SELECT t.Qty FROM "
       "Big t WHERE t.Qty IN (1, 2, 3, 4, 5, 6)",
       "QTY", {Qty}, Untied},
      // A FROM subquery or a WITH table writing its list on the column
      // alone, joined to an outer alias: its scan, given the join's
      // comparison on the outer alias, still finds that list.
      {"SELECT x.ID FROM (SELECT * FROM Big WHERE Qty IN (1, 2, 3)) s JOIN Big x ON x.F1 = s.F2 "
       "WHERE x.Qty IN (1, 2)", "QTY", {Qty, {"F2", true}}, 3},
      {"SELECT x.ID FROM (SELECT * FROM Big WHERE Qty IN (1, 2, 3)) s JOIN Big x ON x.F1 = s.F2 "
       "WHERE x.Qty IN (1, 2)", "QTY", {Qty, {"F1", true}}, 2},
      {"WITH s AS (SELECT * FROM Big WHERE Qty IN (1, 2, 3)) SELECT x.ID FROM s JOIN Big x ON "
       "x.F1 = s.F2 WHERE x.Qty IN (1, 2)", "QTY", {Qty, {"F2", true}}, 3},
      {"WITH s AS (SELECT * FROM Big WHERE Qty IN (1, 2, 3)) SELECT x.ID FROM s JOIN Big x ON "
       "x.F1 = s.F2 WHERE x.Qty IN (1, 2)", "QTY", {Qty, {"F1", true}}, 2},
      // An unclosed list or string ends the reading without a fault.
      {"SELECT * FROM Big WHERE Qty IN (1, 2", "QTY", {Qty}, 2},
      {"SELECT * FROM Big WHERE Qty IN (1, 'x", "QTY", {Qty}, 2},
      {"SELECT * FROM Big WHERE CASE (((Qty IN (1, 2) END)) END ) ) )", "QTY", {Qty}, Untied},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(std::string(K.SQL) + " / " + K.Column);
    EXPECT_EQ(TInListLengths::Read(K.SQL).LengthOf("BIG", K.Column, K.Conditions), K.Length);
  }
}

// Count IN lists of Length values on Qualifier.Column (the column alone
// when Qualifier is empty), joined by Joiner.
std::string InLists(const std::string& Qualifier, int Count, int Length,
                    const std::string& Joiner = " OR ") {
  std::string Text;
  for (int I = 0; I < Count; ++I) {
    if (I > 0) Text += Joiner;
    Text += (Qualifier.empty() ? "" : Qualifier + ".") + "Qty IN (";
    for (int V = 0; V < Length; ++V) Text += (V > 0 ? ", " : "") + std::to_string(I * Length + V);
    Text += ")";
  }
  return Text;
}

// The work of telling which list is a scan's grows with the sets of
// comparisons the qualifiers of its name's lists are written with, never
// with the number of lists: the engine asks once for each branch of an OR
// and each scan, and a text of thousands of lists would otherwise hold the
// process for minutes. Past a bound of such sets, a scan whose comparisons
// are none of them counts as untied.
TEST(AggregateShape, WeighsTheListsOfANameByTheirQualifiers) {
  using TCondition = TInListLengths::TCondition;
  const int64_t Untied = TInListLengths::kUntied;
  const TCondition Qty{"QTY", true}, Id{"ID", true}, IdRange{"ID", false};
  std::string Selects, ManySelects;
  for (int J = 0; J < 20; ++J) {
    const std::string X = "x" + std::to_string(J);
    Selects += std::string(J > 0 ? " UNION ALL " : "") + "SELECT count(*) FROM Big " + X +
               " WHERE " + InLists(X, 100, 2);
  }
  for (int J = 0; J < 200; ++J) {
    const std::string X = "x" + std::to_string(J);
    ManySelects += std::string(J > 0 ? " UNION ALL " : "") + "SELECT count(*) FROM Big " + X +
                   " WHERE " + InLists(X, 10, 2);
  }
  // Parts of a UNION ALL, each of its own alias of Table with a two-value
  // list: each compares ID as well (Alike), or a column of its own (Apart).
  enum TPadding { Alike, Apart };
  auto Padded = [](const std::string& Table, TPadding Shape) {
    std::string Text;
    for (int J = 0; J < 40; ++J) {
      const std::string X = "x" + std::to_string(J);
      Text += " UNION ALL SELECT count(*) FROM " + Table + " " + X + " WHERE " + X +
              ".Qty IN (7, 8) AND " + X + (Shape == Alike ? ".ID" : ".F" + std::to_string(J)) +
              " = " + std::to_string(J);
    }
    return Text;
  };
  std::string Values = "0";
  for (int V = 1; V < 1000; ++V) Values += ", " + std::to_string(V);
  const std::string Long = "SELECT count(*) FROM Big a WHERE a.ID > 5 AND a.Qty IN (" + Values + ")";
  const std::string LongAlone = "SELECT count(*) FROM Big WHERE ID > 5 AND Qty IN (" + Values + ")";
  // One more part of a UNION ALL: Alias of Big with a two-value list and
  // the comparison Also.
  auto Part = [](const std::string& Alias, const std::string& Also) {
    return " UNION ALL SELECT count(*) FROM Big " + Alias + " WHERE " + Alias +
           ".Qty IN (7, 8) AND " + Also;
  };
  // The engine plans each branch of an OR apart: each is given only some
  // of the comparisons written.
  const std::string LongOr = "SELECT count(*) FROM Big a WHERE (a.ID > 5 OR a.Price < 3) AND "
                             "a.Qty IN (" + Values + ")";
  const std::string Pair = "SELECT * FROM Big a CROSS JOIN Big b WHERE a.ID <= 50 AND (" +
                           InLists("a", 1000, 3) + ") AND (" + InLists("b", 1000, 2) +
                           ") AND b.ID = a.ID";
  const struct {
    std::string SQL;
    std::vector<TCondition> Conditions;
    int64_t Length;
    int64_t MostSteps;
  } Cases[] = {
      {"SELECT count(*) FROM Big a WHERE " + InLists("a", 2000, 2), {Qty}, 2, 1},
      {"SELECT count(*) FROM Big WHERE " + InLists("", 2000, 2), {Qty}, 2, 1},
      {"SELECT count(*) FROM Big WHERE " + InLists("", 1000, 2) + " OR " + InLists("", 1000, 3),
       {Qty}, Untied, 1},
      {Pair, {IdRange, Qty, Id}, 3, 2},
      {Pair, {Qty, Id}, 2, 2},
      {Selects, {Qty}, 2, 20},
      // Lists of one length keep it however many aliases write them.
      {ManySelects, {Qty}, 2, 64},
      // A long list beside parts of other aliases (as many as a statement
      // likes, each with short lists): the scan's own comparisons still tell
      // its list, whether the other parts read the table, another table, or
      // the table with other comparisons each.
      {Long + Padded("Big", Alike), {Qty, IdRange}, 1000, 64},
      {Long + Padded("Big", Alike), {Qty, Id}, 2, 64},
      {LongOr + Padded("Big", Alike), {Qty, IdRange}, 1000, 64},
      {LongOr + Padded("Big", Alike), {Qty, {"PRICE", false}}, 1000, 64},
      {Long + Padded("Other", Alike), {Qty, IdRange}, 1000, 64},
      {Long + Padded("Other", Alike), {Qty}, 1000, 64},
      {Long + Padded("Big", Apart), {Qty, IdRange}, 1000, 64},
      {Long + Padded("Big", Apart), {Qty, {"F7", true}}, 2, 64},
      // Past a bound of such comparisons, a scan that none of them is
      // exactly is untied rather than weighed against each.
      {Long + Padded("Big", Apart), {Qty}, Untied, 64},
      // The long list beside one part of another shape: written without
      // qualifier (each part's columns written alone are its one table's),
      // on the same alias with other comparisons in another part, or on
      // another alias with the same comparisons (scans nothing tells apart
      // are weighed by the longest list).
      {LongAlone + Part("x", "x.ID = 1"), {Qty, IdRange}, 1000, 64},
      {LongAlone + Part("x", "x.ID = 1"), {Qty, Id}, 2, 64},
      {LongAlone + Part("x", "ID = 1"), {Qty, Id}, 2, 64},
      {Long + Part("a", "a.Price > 1"), {Qty, IdRange}, 1000, 64},
      {Long + Part("a", "a.Price > 1"), {Qty, {"PRICE", false}}, 2, 64},
      {Long + Part("b", "b.ID > 5"), {Qty, IdRange}, 1000, 64},
      {Long + Part("b", "ID > 5"), {Qty, IdRange}, 1000, 64},
      // A subquery's column written alone is its own table's.
      {Long + " AND EXISTS (SELECT 1 FROM Big WHERE Qty IN (7, 8))", {Qty, IdRange}, 1000, 64},
      {Long + " AND EXISTS (SELECT 1 FROM Big WHERE Qty IN (7, 8))", {Qty}, 2, 64},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.SQL.substr(0, 120));
    const TInListLengths Lists = TInListLengths::Read(K.SQL);
    const int64_t Before = TInListLengths::WeighingSteps;
    EXPECT_EQ(Lists.LengthOf("BIG", "QTY", K.Conditions), K.Length);
    EXPECT_LE(TInListLengths::WeighingSteps - Before, K.MostSteps);
  }
}

// Whether a statement can make an IN list of any scan's conditions: past
// the engine's 32 flagged conditions an equality is taken for a possible
// list unless the text rules that out. The text must write no IN and no OR
// (whatever the names of its columns, which a subquery may rename) and read
// in its FROM clauses only tables (here BIG and OTHER) and subqueries: a
// view's own text, which the engine may push into a scan, is not in it.
// ReadsOnlyTables asks the same of the FROM clauses alone, whatever IN
// lists and ORs the text writes.
TEST(AggregateShape, TellsATextThatMakesNoInList) {
  const struct {
    const char* SQL;
    bool NoList;
    bool TablesOnly;
  } Cases[] = {
      {"SELECT * FROM Big a, Other b WHERE a.Name = b.Name AND a.ID > 5", true, true},
      {"SELECT * FROM main.Big JOIN [Other] o ON o.ID = Big.ID WHERE o.Name = 'in or'", true, true},
      {"SELECT * FROM (SELECT ID AS K FROM Big) s JOIN Other o ON o.ID = s.K", true, true},
      {"DELETE FROM Big WHERE Name = (SELECT Name FROM 'Other' LIMIT 1)", true, true},
      {"SELECT * FROM Big WHERE ID IN (SELECT ID FROM Other)", false, true},
      {"SELECT * FROM (SELECT Name AS N FROM Big) s WHERE s.N NOT IN (1)", false, true},
      {"SELECT * FROM Big WHERE Name = 'a' or Name = 'b'", false, true},
      {"SELECT * FROM Big WHERE Name IN ('a', 'b') AND ID IN (SELECT ID FROM V)", false, false},
      {"SELECT * FROM V WHERE Name = 'a'", false, false},
      {"SELECT * FROM Big, 'V' WHERE x = 1", false, false},
      {"SELECT * FROM (V) WHERE x = 1", false, false},
      {"SELECT * FROM (Big JOIN V ON 1) WHERE x = 1", false, false},
      {"SELECT * FROM (Big JOIN Other ON 1) WHERE x IN (1)", false, false},
      {"WITH c AS (SELECT * FROM Big) SELECT * FROM c", false, false},
      {"SELECT * FROM json_each('[1]') j, Big", false, false},
      {"SELECT * FROM Big WHERE Name = 'x", false, false},
      {"SELECT * FROM Big WHERE Name IN ('x", false, false},
      {"", false, false},
  };
  const auto IsTable = [](const std::string& Name) { return Name == "BIG" || Name == "OTHER"; };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.SQL);
    const TInListLengths Lists = TInListLengths::Read(K.SQL);
    EXPECT_EQ(Lists.MakesNoList(IsTable), K.NoList);
    EXPECT_EQ(Lists.ReadsOnlyTables(IsTable), K.TablesOnly);
  }
}

// A text's one IN list of texts: the column (upper case) of its only IN,
// where that IN is a list of string literals and parameters on a column
// written plainly as a condition of its own and the text writes no OR;
// empty where a subquery, a table, a COLLATE, a number, NULL, a blob, a
// NOT, an expression, a second IN or an OR may change what is compared.
TEST(AggregateShape, ReadsTheOneListOfTextsOfAText) {
  const struct {
    const char* SQL;
    const char* Column;
  } Cases[] = {
      {"SELECT count(*) FROM Big WHERE Name IN ('a', 'b')", "NAME"},
      {"SELECT * FROM Big b WHERE ID > 3 AND b.[Name] IN (?, ?2, :p, @q, $r, 'it''s')", "NAME"},
      {"DELETE FROM Big WHERE (\"Name\" IN ('x'))", "NAME"},
      {"SELECT * FROM Big a JOIN Big b ON b.Name IN ('x') AND b.ID = a.ID", "NAME"},
      {"SELECT * FROM Big WHERE Name IN ('a') -- OR IN", "NAME"},
      {"SELECT * FROM Big WHERE Name IN (SELECT Name FROM Other)", ""},
      {"SELECT * FROM Big WHERE Name IN (VALUES ('a'))", ""},
      {"SELECT * FROM Big WHERE Name IN (WITH w(x) AS (VALUES ('a')) SELECT x FROM w)", ""},
      {"SELECT * FROM Big WHERE Name IN Other", ""},
      {"SELECT * FROM Big WHERE Name IN ('a' COLLATE BINARY, 'b')", ""},
      {"SELECT * FROM Big WHERE Name COLLATE BINARY IN ('a')", ""},
      {"SELECT * FROM Big WHERE Name IN ('a', 10)", ""},
      {"SELECT * FROM Big WHERE Name IN ('a', NULL)", ""},
      {"SELECT * FROM Big WHERE Name IN ('a', X'61')", ""},
      {"SELECT * FROM Big WHERE Name IN ('a', -?)", ""},
      {"SELECT * FROM Big WHERE Name IN ('a' || 'b')", ""},
      {"SELECT * FROM Big WHERE Name IN ()", ""},
      {"SELECT * FROM Big WHERE Name NOT IN ('a')", ""},
      {"SELECT * FROM Big WHERE NOT Name IN ('a')", ""},
      {"SELECT * FROM Big WHERE 'x' || Name IN ('a')", ""},
      {"SELECT * FROM Big WHERE (Name, ID) IN (('a', 1))", ""},
      {"SELECT * FROM Big WHERE Name IN ('a') AND Name IN ('b')", ""},
      {"SELECT * FROM Big WHERE Name IN ('a') AND ID IN (1)", ""},
      {"SELECT * FROM Big WHERE Name IN ('a') OR ID = 1", ""},
      {"SELECT * FROM Big WHERE Name IN ('a'", ""},
      {"SELECT * FROM Big WHERE Name IN ('a", ""},
      {"SELECT * FROM Big WHERE Name = 'a'", ""},
      {"", ""},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.SQL);
    EXPECT_EQ(TInListLengths::Read(K.SQL).OneListOfTexts(), K.Column);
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
      // A WITH clause before the statement, and names written as string
      // literals.
      {"WITH c AS (SELECT 1) DELETE FROM Big", true, "", "Big"},
      {"explain WITH RECURSIVE c(n) AS NOT MATERIALIZED (SELECT 1 UNION ALL SELECT n + 1 FROM c "
       "WHERE n < 5), d AS MATERIALIZED (SELECT 2) UPDATE OR FAIL 'Big' AS b SET a = (SELECT n FROM c) "
       "WHERE id = 5",
       true, "", "Big"},
      {"DELETE FROM 'main'.'Big''s' WHERE id = 5", true, "main", "Big's"},
      {"UPDATE Big SET a = 'x' WHERE id IN ('Big', 'y')", false},
      {"WITH c AS (SELECT 1) SELECT * FROM Big", false},
      {"WITH c AS (SELECT 1) INSERT INTO Big SELECT * FROM c", false},
      {"WITH c AS (SELECT 1 UPDATE Big SET a = 1", false},
      {"WITH AS (SELECT 1) UPDATE Big SET a = 1", false},
      {"WITH c (SELECT 1) UPDATE Big SET a = 1", false},
      {"WITH c AS (SELECT 1) c2 AS (SELECT 2) UPDATE Big SET a = 1", false},
      {"UPDATE 'Big", false},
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
      // ... and by a common table, or where a literal stands for it.
      {"WITH c AS (SELECT id FROM Big WHERE a > 1) UPDATE Big SET a = 0 WHERE id IN c", false},
      {"WITH Big AS (SELECT 1) DELETE FROM Big WHERE id = 5", false},
      {"UPDATE 'Big' SET a = (SELECT max(a) FROM 'big') WHERE id = 5", false},
      {"DELETE FROM Big WHERE id IN (SELECT id FROM t, 'BIG' WHERE t.x = 1)", false},
      {"DELETE FROM Big WHERE id IN (SELECT id FROM (\"big\"))", false},
      {"DELETE FROM Big WHERE id IN 'Big'", false},
      {"UPDATE Big SET a = 1 WHERE id = (SELECT id FROM main.'Big')", false},
      {"UPDATE Big SET a = 1 WHERE 'Big'.id = 5", false},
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

// A plan settles a wide range only for a statement that writes no table:
// any text but a plain SELECT is taken as one that may write.
TEST(ReadsOnlyText, TakesOnlyASelect) {
  struct TCase {
    const char* SQL;
    bool ReadsOnly;
  };
  const TCase Cases[] = {
      {"SELECT count(*) FROM Big WHERE Qty BETWEEN 1 AND 9", true},
      {"  /* c */ select -- x\n 1", true},
      {"EXPLAIN SELECT 1", true},
      {"explain query plan SELECT 1", true},
      {"EXPLAIN QUERY SELECT 1", false},
      {"UPDATE Big SET Qty = 1 WHERE Qty > 5", false},
      {"DELETE FROM Big WHERE Qty > 5", false},
      {"INSERT INTO Big SELECT * FROM Big", false},
      {"WITH c AS (SELECT 1) SELECT * FROM Big", false},
      {"WITH c AS (SELECT 1) INSERT INTO Big SELECT * FROM c", false},
      {"CREATE TABLE t AS SELECT * FROM Big", false},
      {"\"SELECT\" FROM Big", false},
      {"", false},
      {";SELECT 1", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.SQL);
    EXPECT_EQ(ReadsOnlyText(C.SQL), C.ReadsOnly);
  }
}

}  // namespace
}  // namespace ax
