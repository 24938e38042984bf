// Composing stored queries from their "MSysQueries" rows.
#include <gtest/gtest.h>

#include "jet/JetTable.h"

using namespace ax;

namespace {

// Attribute numbers of "MSysQueries" rows.
enum { aType = 1, aOptions = 3, aSource = 5, aColumn = 6, aJoin = 7, aWhere = 8, aGroup = 9,
       aHaving = 10, aOrder = 11 };

std::string ErrorOf(const TJetQuery& Q) {
  try {
    Q.GetSQL();
  } catch (const EJetError& E) {
    return E.Message();
  }
  return "(no error)";
}

}  // namespace

TEST(JetQuery, SelectWithEveryClause) {
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aColumn, "T.a", "", "", 0);
  Q.AddItem(aColumn, "Sum(T.b)", "Total Price", "", 0);
  Q.AddItem(aSource, "", "T", "", 0);
  Q.AddItem(aWhere, "T.a > 1", "", "", 0);
  Q.AddItem(aGroup, "T.a", "", "", 0);
  Q.AddItem(aHaving, "Sum(T.b) > 2", "", "", 0);
  Q.AddItem(aOrder, "T.a", "d", "", 0);
  Q.AddItem(aOrder, "T.c", "", "", 0);
  EXPECT_EQ(Q.GetSQL(),
            "SELECT T.a, Sum(T.b) AS [Total Price]\r\nFROM T\r\nWHERE T.a > 1\r\nGROUP BY T.a"
            "\r\nHAVING Sum(T.b) > 2\r\nORDER BY T.a DESC, T.c");
}

TEST(JetQuery, OptionPrefixes) {
  struct Case {
    int32_t Flag;
    const char* Top;
    const char* Expected;
  } Cases[] = {
      {0x12, "5", "SELECT DISTINCT a\r\nFROM T"},           // DISTINCT wins over TOP
      {0x08, "", "SELECT DISTINCTROW a\r\nFROM T"},
      {0x10, "5", "SELECT TOP 5 a\r\nFROM T"},
      {0x30, "25", "SELECT TOP 25 PERCENT a\r\nFROM T"},
      {0x01, "", "SELECT a, *\r\nFROM T"},
  };
  for (const Case& C : Cases) {
    TJetQuery Q("q", 1, 0);
    Q.AddItem(aOptions, "", C.Top, "", C.Flag);
    Q.AddItem(aOptions, "", "", "", 0x02);  // only the first options row counts
    Q.AddItem(aColumn, "a", "", "", 0);
    Q.AddItem(aSource, "", "T", "", 0);
    EXPECT_EQ(Q.GetSQL(), C.Expected) << "flag " << C.Flag;
  }
}

TEST(JetQuery, StarWithoutColumnsHasNoSeparator) {
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aOptions, "", "", "", 0x01);
  Q.AddItem(aSource, "C:\\data\\other.mdb", "Orders", "O", 0);
  EXPECT_EQ(Q.GetSQL(), "SELECT *\r\nFROM [C:\\data\\other.mdb].Orders AS O");
}

TEST(JetQuery, SourceNamesAreSplitAndBracketed) {
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aOptions, "", "", "", 0x01);
  Q.AddItem(aSource, "[x]", "Sales 2001.Q1", "", 0);
  Q.AddItem(aSource, "", "[My Table]", "A B", 0);
  EXPECT_EQ(Q.GetSQL(), "SELECT *\r\nFROM [x].[Sales 2001].Q1, [My Table] AS [A B]");
}

TEST(JetQuery, JoinsNestAndShareConditions) {
  // A-B then B-C: the first join becomes the left side of the second.
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aOptions, "", "", "", 0x01);
  Q.AddItem(aSource, "", "A", "", 0);
  Q.AddItem(aSource, "", "B", "", 0);
  Q.AddItem(aSource, "", "C", "", 0);
  Q.AddItem(aJoin, "A.id = B.id", "A", "B", 1);
  Q.AddItem(aJoin, "B.k = C.k", "B", "C", 2);
  EXPECT_EQ(Q.GetSQL(),
            "SELECT *\r\nFROM (A INNER JOIN B ON (A.id = B.id)) LEFT JOIN C ON (B.k = C.k)");

  // A second condition between the same tables joins the existing join,
  // in front of the first one.
  TJetQuery R("r", 1, 0);
  R.AddItem(aOptions, "", "", "", 0x01);
  R.AddItem(aSource, "", "A", "", 0);
  R.AddItem(aSource, "", "B", "", 0);
  R.AddItem(aJoin, "c1", "A", "B", 1);
  R.AddItem(aJoin, "c2", "A", "B", 1);
  EXPECT_EQ(R.GetSQL(), "SELECT *\r\nFROM A INNER JOIN B ON (c2) AND (c1)");
}

TEST(JetQuery, JoinOfUnknownTablesAndAliases) {
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aOptions, "", "", "", 0x01);
  Q.AddItem(aSource, "", "Orders", "o", 0);
  Q.AddItem(aJoin, "X.a = Y.a", "X", "Y", 3);
  Q.AddItem(aJoin, "o.c = Z.c", "O", "Z", 1);  // alias found ignoring case
  EXPECT_EQ(Q.GetSQL(),
            "SELECT *\r\nFROM X RIGHT JOIN Y ON (X.a = Y.a), Orders AS o INNER JOIN Z ON (o.c = Z.c)");
}

TEST(JetQuery, Unions) {
  TJetQuery Q("u", 1, 0);
  Q.AddItem(aType, "", "", "", 9);  // flag 9: a union, as the catalog flags give 0
  Q.AddItem(aSource, "SELECT b FROM U", "", "X7YZ_____2", 0);
  Q.AddItem(aSource, "SELECT a FROM T", "", "x7yz_____1", 0);
  Q.AddItem(aOrder, "1", "", "", 0);
  EXPECT_EQ(Q.QueryType, 128);
  EXPECT_EQ(Q.GetSQL(), "SELECT a FROM T\r\nUNION \r\nSELECT b FROM U\r\nORDER BY 1");
  Q.AddItem(aOptions, "", "", "", 0);
  EXPECT_EQ(Q.GetSQL(), "SELECT a FROM T\r\nUNION ALL \r\nSELECT b FROM U\r\nORDER BY 1");
}

TEST(JetQuery, RefusedQueries) {
  TJetQuery Update("u", 1, 0x30);  // catalog flags give the type; attribute 1 is ignored then
  Update.AddItem(aType, "", "", "", 1);
  EXPECT_EQ(ErrorOf(Update), "Query type is not supported");

  TJetQuery BadJoin("j", 1, 0);
  BadJoin.AddItem(aSource, "", "A", "", 0);
  BadJoin.AddItem(aSource, "", "B", "", 0);
  BadJoin.AddItem(aJoin, "c", "A", "B", 4);
  EXPECT_EQ(ErrorOf(BadJoin), "Unsupported JOIN type 4");

  TJetQuery Mixed("m", 1, 0);
  Mixed.AddItem(aSource, "", "A", "", 0);
  Mixed.AddItem(aSource, "", "B", "", 0);
  Mixed.AddItem(aJoin, "c1", "A", "B", 1);
  Mixed.AddItem(aJoin, "c2", "A", "B", 2);
  EXPECT_EQ(ErrorOf(Mixed), "Inconsistent join types for A and B");
}
