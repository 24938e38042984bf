// The dialect object: quoting rules, name normalisation, dotted names, and
// the table and select-list scans of a statement.
#include <gtest/gtest.h>

#include "TestProvider.h"

namespace axtest {
namespace {

// Checks the dialect object with table-driven cases. Each test builds a TSQLInfo, or a subclass
// that changes one rule (TUpperInfo reports upper-case identifiers, TBracketInfo uses bracket
// quotes), and compares its output with literal expectations. The Tables and Columns helpers bind
// an info to the parser class returned here and run one statement through the table scan or the
// select-list scan. They flatten the result into "name|alias" strings, so a whole list compares in
// one EXPECT_EQ. Two tests feed very long or deeply nested input to check that normalisation and
// the table scan end normally.
TSQLParserClass SQLParser() { return ClassRefOf<TSQLParser, TSQLParser, const AnsiString&>(); }

// Only the reported identifier case changes, so quoting and normalisation can be seen following
// it: under icUpper a lower-case letter makes a bare name need quotes.
class TUpperInfo : public TSQLInfo {
  AX_CLASS(TUpperInfo, TSQLInfo)
 public:
  using TSQLInfo::TSQLInfo;
  TIdentCase IdentCase() const override { return icUpper; }
};

// Only the delimiters change; the quoting tests show that Quote, UnQuote and IsQuoted take their
// characters from LeftQuote and RightQuote.
class TBracketInfo : public TSQLInfo {
  AX_CLASS(TBracketInfo, TSQLInfo)
 public:
  using TSQLInfo::TSQLInfo;
  char LeftQuote() const override { return '['; }
  char RightQuote() const override { return ']'; }
};

TEST(SQLInfoTest, QuotesNeeded) {
  TSQLInfo Mixed;
  TUpperInfo Upper;
  struct TCase {
    const char* Name;
    bool Mixed;
    bool Upper;
  };
  // Each row gives a name and whether it needs quotes for the mixed-case and the upper-case info.
  // "Abc" needs none in Mixed but does in Upper. A leading digit or underscore, a space, a
  // non-ASCII byte, a quote or a hyphen needs quotes in both. The empty name needs none in either.
  const TCase Cases[] = {
      {"", false, false},          {"abc_1$", false, true},   {"ABC_1$", false, false},
      {"Abc", false, true},        {"1abc", true, true},      {"_abc", true, true},
      {"a b", true, true},         {"caf\xC3\xA9", true, true}, {"\"q\"", true, true},
      {"a-b", true, true},         {"Z", false, false},       {"z", false, true},
  };
  for (const auto& C : Cases) {
    // Streaming the name labels the failing row; otherwise only the two booleans would be printed.
    EXPECT_EQ(Mixed.QuotesNeeded(C.Name), C.Mixed) << C.Name;
    EXPECT_EQ(Upper.QuotesNeeded(C.Name), C.Upper) << C.Name;
  }
}

TEST(SQLInfoTest, QuoteUnquoteAndQuoteString) {
  TSQLInfo Info;
  EXPECT_EQ(Info.Quote("a b"), "\"a b\"");
  // Input that is already one quoted identifier is returned as it is, not quoted a second time.
  EXPECT_EQ(Info.Quote("\"a b\""), "\"a b\"");
  // A closing quote inside the name is doubled, so the name cannot end the
  // identifier early; a name that is not one quoted identifier is quoted whole.
  EXPECT_EQ(Info.Quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(Info.Quote("\"a\"\"b\""), "\"a\"\"b\"");
  // This text starts and ends with a quote, but its inner quote stands alone, so it is not one
  // identifier. Each of its three quotes is doubled and the whole is wrapped, giving three quotes
  // at each end.
  EXPECT_EQ(Info.Quote("\"a\" OR 1\""), "\"\"\"a\"\" OR 1\"\"\"");
  EXPECT_EQ(Info.UnQuote("\"a b\""), "a b");
  // A lone quote is not a quoted identifier, so it comes back unchanged. Two quotes unquote to the
  // empty name, and a doubled inner quote collapses to one.
  EXPECT_EQ(Info.UnQuote("\""), "\"");
  EXPECT_EQ(Info.UnQuote("\"\""), "");
  EXPECT_EQ(Info.UnQuote("\"a\"\"b\""), "a\"b");
  EXPECT_EQ(Info.UnQuote("abc"), "abc");
  // QuoteIfNeed and QuoteString write into R, replacing what the previous call left there rather
  // than appending.
  std::string R;
  Info.QuoteIfNeed(R, "plain");
  EXPECT_EQ(R, "plain");
  Info.QuoteIfNeed(R, "two words");
  EXPECT_EQ(R, "\"two words\"");
  // String literals use single quotes and double every embedded single quote, apart from the
  // identifier rules.
  Info.QuoteString(R, "O'Brien");
  EXPECT_EQ(R, "'O''Brien'");
  Info.QuoteString(R, "");
  EXPECT_EQ(R, "''");
  TBracketInfo Brackets;
  EXPECT_EQ(Brackets.Quote("a b"), "[a b]");
  // The closing bracket inside the name is doubled, so the rest of the text stays inside one
  // identifier; opening brackets are left single.
  EXPECT_EQ(Brackets.Quote("t]); DROP TABLE v; --"), "[t]]); DROP TABLE v; --]");
  // Its first closing bracket is followed by more text, so the input is not one identifier. It is
  // quoted whole: the leading bracket stays single and each closing bracket is doubled.
  EXPECT_EQ(Brackets.Quote("[x]); DROP TABLE v; --]"), "[[x]]); DROP TABLE v; --]]]");
  EXPECT_EQ(Brackets.UnQuote("[t]]); DROP TABLE v; --]"), "t]); DROP TABLE v; --");
  EXPECT_TRUE(Brackets.IsQuoted("[x]"));
  // IsQuoted tests against this info's own delimiters, so double quotes do not count for the
  // bracket info.
  EXPECT_FALSE(Brackets.IsQuoted("\"x\""));
}

TEST(SQLInfoTest, NormalizeName) {
  TSQLInfo Info;
  TUpperInfo Upper;
  struct TCase {
    const TSQLInfo* Info;
    const char* Name;
    bool QuoteAll;
    bool Unquote;
    const char* Expected;
  };
  // Without flags, only the dotted parts that need it gain quotes, so "s.t x" gives s."t x".
  // Unquote alone strips the quotes from every part, flattening "\"a.b\".c d" to a.b.c d. With
  // QuoteAll as well, a part loses its quotes only if it can stand bare, so "a b" keeps them.
  // Upper folds bare names to upper case but leaves quoted and QuoteAll names as written.
  const TCase Cases[] = {
      {&Info, "", false, false, ""},
      {&Info, "abc", false, false, "abc"},
      {&Info, "a b", false, false, "\"a b\""},
      {&Info, "\"abc\"", false, false, "\"abc\""},
      {&Info, "\"abc\"", false, true, "abc"},
      {&Info, "\"a b\"", false, true, "a b"},
      {&Info, "\"a.b\".c", false, false, "\"a.b\".c"},
      {&Info, "\"a.b\".c d", false, true, "a.b.c d"},
      {&Info, "s.t", false, false, "s.t"},
      {&Info, "s.t x", false, false, "s.\"t x\""},
      {&Info, "abc", true, false, "\"abc\""},
      {&Info, "\"abc\"", true, true, "abc"},
      {&Info, "\"a b\"", true, true, "\"a b\""},
      {&Info, "a.b.c", true, false, "\"a\".\"b\".\"c\""},
      {&Upper, "abc", false, false, "ABC"},
      {&Upper, "\"abc\"", false, true, "abc"},
      {&Upper, "abc", true, false, "\"abc\""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Info->NormalizeName(C.Name, C.QuoteAll, C.Unquote), C.Expected)
        << C.Name << " " << C.QuoteAll << C.Unquote;
}

TEST(SQLInfoTest, NormalizeNameOfManyPartsDoesNotRecurse) {
  TSQLInfo Info;
  std::string Name;
  // 200000 parts must be handled without one call per part. The name needs no change, so it has to
  // come back identical.
  for (int I = 0; I < 200000; ++I) Name += "a.";
  Name += "b";
  EXPECT_EQ(Info.NormalizeName(Name), Name);
}

TEST(SQLInfoTest, ParseObjectName) {
  TSQLInfo Info;
  TBracketInfo Brackets;
  struct TCase {
    const TSQLInfo* Info;
    const char* Name;
    const char* N;
    const char* S;
    const char* C;
  };
  // The last part fills Name, the one before it Schema, and the third from last Catalog. Further
  // leading parts are dropped ("x.c.s.t" loses x). Quoted parts keep their quotes, and dots inside
  // them do not split. An empty leading part leaves Schema empty.
  const TCase Cases[] = {
      {&Info, "t", "t", "", ""},
      {&Info, "s.t", "t", "s", ""},
      {&Info, "c.s.t", "t", "s", "c"},
      {&Info, "x.c.s.t", "t", "s", "c"},
      {&Info, "\"a.b\".\"c.d\"", "\"c.d\"", "\"a.b\"", ""},
      {&Brackets, "[my.db].[t]", "[t]", "[my.db]", ""},
      {&Info, "", "", "", ""},
      {&Info, ".t", "t", "", ""},
  };
  for (const auto& C : Cases) {
    TSQLObjectInfo O;
    // Name and DBLink are preset, so the checks show that ParseObjectName clears the fields it
    // does not fill, DBLink included.
    O.Name = "junk";
    O.DBLink = "junk";
    C.Info->ParseObjectName(C.Name, O);
    EXPECT_EQ(O.Name, C.N) << C.Name;
    EXPECT_EQ(O.Schema, C.S) << C.Name;
    EXPECT_EQ(O.Catalog, C.C) << C.Name;
    EXPECT_EQ(O.DBLink, "") << C.Name;
  }
}

// The table scan needs a parser, so the info is built with SQLParser(). A table without an alias
// yields "name|" with nothing after the bar.
std::vector<std::string> Tables(const std::string& SQL) {
  TSQLInfo Info(SQLParser());
  TCRTablesInfo T;
  Info.ParseTablesInfo(SQL, T);
  std::vector<std::string> R;
  for (int32_t I = 0; I < T.GetCount(); ++I)
    R.push_back(T[I]->GetTableName() + "|" + T[I]->GetTableAlias());
  return R;
}

using Strings = std::vector<std::string>;

TEST(SQLInfoTest, ParseTablesInfo) {
  struct TCase {
    const char* SQL;
    Strings Expected;
  };
  // Only the top-level tables of the first SELECT are listed. Derived tables, table functions such
  // as f(1), WHERE subqueries, the WITH body and UNION's later branches are skipped. A
  // parenthesised join list is entered, and an exact repeat of name and alias is kept once. A
  // statement with no FROM, an empty FROM or a non-SELECT statement gives an empty list.
  const TCase Cases[] = {
      {"SELECT * FROM t", {"t|"}},
      {"select a from t1 x, t2 AS y where a = 1", {"t1|x", "t2|y"}},
      {"SELECT * FROM (SELECT * FROM inner_t) d LEFT JOIN t2 b ON d.id = b.id "
       "INNER JOIN s.t3 ON t3.k = b.k ORDER BY 1",
       {"t2|b", "s.t3|"}},
      {"SELECT * FROM t a, t a", {"t|a"}},
      // A name already listed without alias stands for every alias of it.
      {"SELECT * FROM t, t a", {"t|"}},
      {"SELECT * FROM t a, t", {"t|a", "t|"}},
      {"SELECT * FROM (t1 JOIN t2 ON t1.a = t2.a), t3", {"t1|", "t2|", "t3|"}},
      {"SELECT * FROM f(1) x, t", {"t|"}},
      {"SELECT * FROM \"my table\" m", {"\"my table\"|m"}},
      {"WITH c AS (SELECT * FROM x) SELECT * FROM c JOIN y ON 1 = 1", {"c|", "y|"}},
      {"SELECT 1", {}},
      {"UPDATE t SET a = 1", {}},
      {"SELECT * FROM", {}},
      {"SELECT * FROM t WHERE a IN (SELECT b FROM u)", {"t|"}},
      {"SELECT * FROM a UNION SELECT * FROM b", {"a|"}},
  };
  for (const auto& C : Cases) EXPECT_EQ(Tables(C.SQL), C.Expected) << C.SQL;
}

TEST(SQLInfoTest, DeeplyBracketedTableListsEndWithoutCrashing) {
  std::string SQL = "SELECT * FROM ";
  // 100000 unclosed brackets must end the scan without an exception; only that is checked, not
  // which tables are found.
  for (int I = 0; I < 100000; ++I) SQL += "(";
  SQL += "t";
  EXPECT_NO_THROW(Tables(SQL));
  std::string Closed = "SELECT * FROM " + std::string(1000, '(') + "t" + std::string(1000, ')');
  EXPECT_NO_THROW(Tables(Closed));
}

TEST(SQLInfoTest, TablesInfoIndexes) {
  TCRTablesInfo T;
  T.BeginUpdate();
  TCRTableInfo* A = T.Add();
  A->SetTableName("Orders");
  A->SetTableAlias("o");
  TCRTableInfo* B = T.Add();
  B->SetTableName("items");
  // Linear search while updating.
  EXPECT_EQ(T.IndexByName("ITEMS"), 1);
  // After EndUpdate, name and alias lookups ignore case until SetCaseSensitive(true).
  T.EndUpdate();
  EXPECT_EQ(T.IndexByName("orders"), 0);
  EXPECT_EQ(T.IndexByName("Items"), 1);
  EXPECT_EQ(T.IndexByAlias("O"), 0);
  EXPECT_EQ(T.IndexByName("none"), -1);
  EXPECT_EQ(T.FindByName("ORDERS"), A);
  // "orders" has alias o, so alias x misses it. "items" has no alias and matches x when the last
  // argument is false, but not when it is true.
  EXPECT_EQ(T.FindByNameAndAlias("orders", "x", false), nullptr);
  EXPECT_EQ(T.FindByNameAndAlias("items", "x", false), B);
  EXPECT_EQ(T.FindByNameAndAlias("items", "x", true), nullptr);
  // Once case-sensitive, only the exact spelling "Orders" is found.
  T.SetCaseSensitive(true);
  EXPECT_EQ(T.IndexByName("orders"), -1);
  EXPECT_EQ(T.IndexByName("Orders"), 0);
  // A renamed item is found under its new name at once.
  B->SetTableName("lines");
  EXPECT_EQ(T.IndexByName("lines"), 1);
  EXPECT_EQ(T.IndexOf(B), 1);
  try {
    // An index past the end raises Exception with the index in its message; ADD_FAILURE fails the
    // test if the call returns.
    T.GetItem(2);
    ADD_FAILURE();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "List index (2) out of bounds");
  }
  // Clear empties both the list and its name lookup.
  T.Clear();
  EXPECT_EQ(T.GetCount(), 0);
  EXPECT_EQ(T.IndexByName("Orders"), -1);
}

// A plain column reference flattens to "table.name|alias" and an expression to "expr
// <text>|alias", so an unqualified column starts with a dot.
Strings Columns(const std::string& SQL) {
  TSQLInfo Info(SQLParser());
  TCRColumnsInfo C;
  Info.ParseColumnsInfo(SQL, C);
  Strings R;
  for (int32_t I = 0; I < C.Count(); ++I) {
    TCRColumnInfo* Col = C[I];
    R.push_back(Col->Expr.empty() ? Col->Table + "." + Col->Name + "|" + Col->Alias
                                  : "expr " + Col->Expr + "|" + Col->Alias);
  }
  return R;
}

TEST(SQLInfoTest, ParseColumnsInfo) {
  struct TCase {
    const char* SQL;
    Strings Expected;
  };
  // "s.t.c" puts "s.t" in Table and c in Name. DISTINCT is skipped, and a quoted column name is
  // stored without quotes. Expression text loses its spaces, and a string literal loses its
  // quotes. Only the main select list after WITH is read, and a SELECT without FROM still lists
  // its columns.
  const TCase Cases[] = {
      {"SELECT a, t.b, s.t.c FROM t", {".a|", "t.b|", "s.t.c|"}},
      {"SELECT DISTINCT a AS x, b y FROM t", {".a|x", ".b|y"}},
      {"SELECT t.* FROM t", {"t.*|"}},
      {"SELECT \"my col\" FROM t", {".my col|"}},
      {"SELECT a + 1 AS total, NULL, 'x' lit FROM t",
       {"expr a+1|total", "expr NULL|", "expr x|lit"}},
      {"SELECT count(*) n FROM t", {"expr count)|n"}},
      {"WITH c AS (SELECT z FROM q) SELECT a FROM c", {".a|"}},
      {"SELECT a", {".a|"}},
      {"UPDATE t SET a = 1", {}},
  };
  for (const auto& C : Cases) EXPECT_EQ(Columns(C.SQL), C.Expected) << C.SQL;
}

TEST(SQLInfoTest, NamesToListAndBack) {
  TSQLInfo Info;
  Strings List;
  // NamesToList splits on ";" and ",", trims blanks and drops empty entries, replacing List's
  // contents. The last argument unquotes each name.
  Info.NamesToList("  a ; \"b c\", ,d  ", List, false);
  EXPECT_EQ(List, (Strings{"a", "\"b c\"", "d"}));
  Info.NamesToList("a;\"b c\"", List, true);
  EXPECT_EQ(List, (Strings{"a", "b c"}));
  std::string Text;
  // With the third argument true, only names that need quotes get them; the fourth argument goes
  // between names, and an empty list gives "".
  Info.NamesFromList(Text, List, true, ", ");
  EXPECT_EQ(Text, "a, \"b c\"");
  Info.NamesFromList(Text, List, false, ";");
  EXPECT_EQ(Text, "a;b c");
  Info.NamesFromList(Text, {}, false, ";");
  EXPECT_EQ(Text, "");
}

}  // namespace
}  // namespace axtest
