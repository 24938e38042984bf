// Composing stored queries from their "MSysQueries" rows.
#include <gtest/gtest.h>

#include "jet/JetTable.h"

using namespace ax;

namespace {

// Attribute numbers of "MSysQueries" rows.
enum { aType = 1, aParameter = 2, aOptions = 3, aSource = 5, aColumn = 6, aJoin = 7, aWhere = 8, aGroup = 9,
       aHaving = 10, aOrder = 11 };

// Returns the EJetError message GetSQL throws, or "(no error)" so a composed text shows as a
// mismatch; other exception types pass through.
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
  // The third argument is the type taken from the catalog flags; 0 means a select unless a type
  // row changes it.
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aColumn, "T.a", "", "", 0);
  // Arguments are attribute, expression, Name1, Name2, flag; for a column Name1 is its alias,
  // bracketed here for the space.
  Q.AddItem(aColumn, "Sum(T.b)", "Total Price", "", 0);
  Q.AddItem(aSource, "", "T", "", 0);
  Q.AddItem(aWhere, "T.a > 1", "", "", 0);
  Q.AddItem(aGroup, "T.a", "", "", 0);
  Q.AddItem(aHaving, "Sum(T.b) > 2", "", "", 0);
  // Name1 "d" marks a descending order item; items keep row order and are joined by ", ".
  Q.AddItem(aOrder, "T.a", "d", "", 0);
  Q.AddItem(aOrder, "T.c", "", "", 0);
  EXPECT_EQ(Q.GetSQL(),
            "SELECT T.a, Sum(T.b) AS [Total Price]\r\nFROM T\r\nWHERE T.a > 1\r\nGROUP BY T.a"
            "\r\nHAVING Sum(T.b) > 2\r\nORDER BY T.a DESC, T.c");
}

TEST(JetQuery, DeclaredParametersComeFirst) {
  // A parameter row names the parameter (bracketed where it must be) and
  // gives its type code; the text declares them as Access writes it, so a
  // reader of the text learns that the query takes parameters.
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aColumn, "T.a", "", "", 0);
  Q.AddItem(aSource, "", "T", "", 0);
  Q.AddItem(aWhere, "T.d >= [Start Date] AND T.c = Country AND T.n > Amount", "", "", 0);
  // Type codes 8, 10 and 99 come out as DateTime, Text and Value; only the name with a space is
  // bracketed.
  Q.AddItem(aParameter, "", "Start Date", "", 8);
  Q.AddItem(aParameter, "", "Country", "", 10);
  Q.AddItem(aParameter, "", "Amount", "", 99);
  EXPECT_EQ(Q.GetSQL(),
            "PARAMETERS [Start Date] DateTime, Country Text, Amount Value;\r\n"
            "SELECT T.a\r\nFROM T\r\nWHERE T.d >= [Start Date] AND T.c = Country AND "
            "T.n > Amount");
  // Catalog flags 128 make a union; its PARAMETERS line still comes before the first part.
  TJetQuery U("u", 2, 128);
  U.AddItem(aParameter, "", "p", "", 4);
  // Rows whose Name2 is X7YZ_____1 or X7YZ_____2 are the union's parts, not table sources.
  U.AddItem(aSource, "SELECT a FROM T WHERE a = p", "", "X7YZ_____1", 0);
  U.AddItem(aSource, "SELECT a FROM S", "", "X7YZ_____2", 0);
  EXPECT_EQ(U.GetSQL(),
            "PARAMETERS p Long;\r\nSELECT a FROM T WHERE a = p\r\nUNION \r\nSELECT a FROM S");
}

TEST(JetQuery, OptionPrefixes) {
  struct Case {
    int32_t Flag;
    const char* Top;
    const char* Expected;
  } Cases[] = {
      // DISTINCT and DISTINCTROW keep TOP.
      {0x12, "5", "SELECT DISTINCT TOP 5 a\r\nFROM T"},
      {0x18, "3", "SELECT DISTINCTROW TOP 3 a\r\nFROM T"},
      {0x32, "10", "SELECT DISTINCT TOP 10 PERCENT a\r\nFROM T"},
      {0x08, "", "SELECT DISTINCTROW a\r\nFROM T"},
      {0x10, "5", "SELECT TOP 5 a\r\nFROM T"},
      {0x30, "25", "SELECT TOP 25 PERCENT a\r\nFROM T"},
      {0x01, "", "SELECT a, *\r\nFROM T"},
  };
  // From the table: 0x01 adds "*", 0x02 DISTINCT, 0x08 DISTINCTROW, 0x10 TOP with the options
  // row's Name1, and 0x20 on top of 0x10 adds PERCENT.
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
  // Flag 0x01 with no column rows gives "*" alone, without the ", " used after columns.
  Q.AddItem(aOptions, "", "", "", 0x01);
  // A source expression that is no subquery is a database qualifier, bracketed for its path
  // characters; Name2 becomes the alias.
  Q.AddItem(aSource, "C:\\data\\other.mdb", "Orders", "O", 0);
  EXPECT_EQ(Q.GetSQL(), "SELECT *\r\nFROM [C:\\data\\other.mdb].Orders AS O");
}

TEST(JetQuery, SourceNamesAreSplitAndBracketed) {
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aOptions, "", "", "", 0x01);
  // The table name is split at its dot and each part bracketed only if it needs it; the qualifier
  // "[x]" comes out unchanged.
  Q.AddItem(aSource, "[x]", "Sales 2001.Q1", "", 0);
  Q.AddItem(aSource, "", "My Table", "A B", 0);
  EXPECT_EQ(Q.GetSQL(), "SELECT *\r\nFROM [x].[Sales 2001].Q1, [My Table] AS [A B]");
}

// A stored name holds no quoting: one that begins with "[" and ends with "]"
// is a name of those characters, bracketed like any other name that is no
// plain identifier, never taken for a bracketed plain one.
TEST(JetQuery, NamesThatLookBracketedAreNames) {
  // Sources in no join are written first and joined ones after, as the expected FROM shows.
  TJetQuery Q("q", 1, 0);
  // The column expression is copied verbatim; only the alias "[A]" is treated as a name and
  // becomes "[[A]]]".
  Q.AddItem(aColumn, "[[T]]].a", "[A]", "", 0);
  Q.AddItem(aSource, "", "[T]", "[x]", 0);
  // Split at the dot into "[U]" and "[V]", each bracketed with its "]" doubled.
  Q.AddItem(aSource, "", "[U].[V]", "", 0);
  // Flag 2 gives LEFT JOIN; Name1 "[x]" is the alias of the "[T]" source, so that side is written
  // as the table with its alias.
  Q.AddItem(aJoin, "[[x]]].a = [[W]]].a", "[x]", "[W]", 2);
  EXPECT_EQ(Q.GetSQL(),
            "SELECT [[T]]].a AS [[A]]]\r\nFROM [[U]]].[[V]]], [[T]]] AS [[x]]] LEFT JOIN [[W]]] "
            "ON ([[x]]].a = [[W]]].a)");
}

TEST(JetQuery, KeywordsAndClosingBracketsInNames) {
  TJetQuery Q("q", 1, 0);
  // A keyword used as an alias is bracketed.
  Q.AddItem(aColumn, "o.id", "Select", "", 0);
  // A "]" inside a name is doubled within the brackets.
  Q.AddItem(aColumn, "o.x", "a]b", "", 0);
  Q.AddItem(aSource, "", "Order", "", 0);
  // Both parts of the table name are keywords and the lowercase alias "from" is bracketed too, so
  // keywords match ignoring case.
  Q.AddItem(aSource, "", "Group.Table", "from", 0);
  Q.AddItem(aSource, "C:\\x]y.mdb", "T", "", 0);
  // Flag 1 gives INNER JOIN; the table names are bracketed in FROM but the condition text stays as
  // stored.
  Q.AddItem(aJoin, "Order.k = Key.k", "Order", "Key", 1);
  EXPECT_EQ(Q.GetSQL(),
            "SELECT o.id AS [Select], o.x AS [a]]b]\r\nFROM [Group].[Table] AS [from], "
            "[C:\\x]]y.mdb].T, [Order] INNER JOIN [Key] ON (Order.k = Key.k)");
}

TEST(JetQuery, SubquerySources) {
  // A source whose text is a query of its own is written as a subquery with
  // its alias, not as a qualifier of a table name.
  TJetQuery Q("q", 1, 0);
  // 0x09 combines "*" (0x01) with DISTINCTROW (0x08).
  Q.AddItem(aOptions, "", "", "", 0x09);
  // Expression text that begins with SELECT is wrapped in parentheses and takes the bracketed
  // alias.
  Q.AddItem(aSource, "SELECT [L].ID, [L].[ID (parent)] FROM [L]", "", "Outer Name", 0);
  Q.AddItem(aWhere, "([__ID] = [ID (parent)])", "", "", 0);
  EXPECT_EQ(Q.GetSQL(),
            "SELECT DISTINCTROW *\r\nFROM (SELECT [L].ID, [L].[ID (parent)] FROM [L]) AS [Outer Name]"
            "\r\nWHERE ([__ID] = [ID (parent)])");
  // A qualifier that only starts like the keyword stays a qualifier.
  TJetQuery R("r", 1, 0);
  R.AddItem(aOptions, "", "", "", 0x01);
  R.AddItem(aSource, "Selections.mdb", "T", "", 0);
  EXPECT_EQ(R.GetSQL(), "SELECT *\r\nFROM [Selections.mdb].T");
}

TEST(JetQuery, JoinsNestAndShareConditions) {
  // A-B then B-C: the first join becomes the left side of the second.
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aOptions, "", "", "", 0x01);
  Q.AddItem(aSource, "", "A", "", 0);
  Q.AddItem(aSource, "", "B", "", 0);
  Q.AddItem(aSource, "", "C", "", 0);
  Q.AddItem(aJoin, "A.id = B.id", "A", "B", 1);
  // The shared table B chains the second join onto the first.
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
  // Same pair and same type: the conditions are joined with AND, the later row first.
  R.AddItem(aJoin, "c2", "A", "B", 1);
  EXPECT_EQ(R.GetSQL(), "SELECT *\r\nFROM A INNER JOIN B ON (c2) AND (c1)");
}

TEST(JetQuery, JoinOfUnknownTablesAndAliases) {
  TJetQuery Q("q", 1, 0);
  Q.AddItem(aOptions, "", "", "", 0x01);
  Q.AddItem(aSource, "", "Orders", "o", 0);
  // Flag 3 gives RIGHT JOIN; X and Y are no sources of the query, yet the join is still written.
  Q.AddItem(aJoin, "X.a = Y.a", "X", "Y", 3);
  Q.AddItem(aJoin, "o.c = Z.c", "O", "Z", 1);  // alias found ignoring case
  // Orders is written with its alias "o" as the left side of the second join.
  EXPECT_EQ(Q.GetSQL(),
            "SELECT *\r\nFROM X RIGHT JOIN Y ON (X.a = Y.a), Orders AS o INNER JOIN Z ON (o.c = Z.c)");
}

TEST(JetQuery, Unions) {
  TJetQuery Q("u", 1, 0);
  Q.AddItem(aType, "", "", "", 9);  // flag 9: a union, as the catalog flags give 0
  Q.AddItem(aSource, "SELECT b FROM U", "", "X7YZ_____2", 0);
  // Part names match ignoring case, and the part ending in 1 comes first whatever the row order.
  Q.AddItem(aSource, "SELECT a FROM T", "", "x7yz_____1", 0);
  // The ORDER BY follows the last part.
  Q.AddItem(aOrder, "1", "", "", 0);
  EXPECT_EQ(Q.QueryType, 128);
  EXPECT_EQ(Q.GetSQL(), "SELECT a FROM T\r\nUNION \r\nSELECT b FROM U\r\nORDER BY 1");
  // With an options row of flag 0 the parts are joined by UNION ALL; without any options row, by
  // UNION.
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
  // A join flag outside 1 to 3 is refused with its number in the message.
  BadJoin.AddItem(aJoin, "c", "A", "B", 4);
  EXPECT_EQ(ErrorOf(BadJoin), "Unsupported JOIN type 4");

  TJetQuery Mixed("m", 1, 0);
  Mixed.AddItem(aSource, "", "A", "", 0);
  Mixed.AddItem(aSource, "", "B", "", 0);
  // Rows for one pair that ask for two join types are refused rather than merged.
  Mixed.AddItem(aJoin, "c1", "A", "B", 1);
  Mixed.AddItem(aJoin, "c2", "A", "B", 2);
  EXPECT_EQ(ErrorOf(Mixed), "Inconsistent join types for A and B");
}

// ---------------------------------------------------------------------------
// Stored queries of the sample files

#include <map>

#include "JetTestFiles.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"

namespace {

using namespace jettest;

// One row of "MSysQueries" as mdb-export gives it.
struct TPeerRow {
  int32_t Attribute = 0;
  std::string Name1, Name2, Expression;
  int32_t Flag = 0;
};

// The rows of "MSysQueries" by query object id, read by mdb-export.
std::map<int32_t, std::vector<TPeerRow>> PeerQueryRows(const std::string& File) {
  // The map sorts by object id; each id keeps its rows in export order.
  std::map<int32_t, std::vector<TPeerRow>> R;
  // -d and -R set field and row separators to the 0x1f and 0x1e control bytes, so expressions
  // holding commas, quotes or line breaks split cleanly.
  const auto Out = testtools::RunCommand("mdb-export -Q -d '\x1f' -R '\x1e' '" + File + "' MSysQueries");
  // A failed command yields an empty map, so any query of that file then fails the find below.
  if (!Out.Ok()) return R;
  std::vector<std::string> Rows;
  size_t Start = 0;
  // Running one past the end also pushes the last row, which has no trailing separator.
  for (size_t I = 0; I <= Out.Out.size(); ++I)
    if (I == Out.Out.size() || Out.Out[I] == '\x1e') {
      Rows.push_back(Out.Out.substr(Start, I - Start));
      Start = I + 1;
    }
  std::vector<std::string> Header;
  for (const std::string& Row : Rows) {
    std::vector<std::string> F;
    size_t S = 0;
    for (size_t I = 0; I <= Row.size(); ++I)
      if (I == Row.size() || Row[I] == '\x1f') {
        F.push_back(Row.substr(S, I - S));
        S = I + 1;
      }
    // The first row holds the column names, which key every later row.
    if (Header.empty()) {
      Header = F;
      continue;
    }
    // Rows whose field count differs from the header, such as an empty last row, are dropped.
    if (F.size() != Header.size()) continue;
    std::map<std::string, std::string> M;
    for (size_t I = 0; I < F.size(); ++I) M[Header[I]] = F[I];
    TPeerRow P;
    // atoi gives 0 for a missing or non-numeric field.
    P.Attribute = std::atoi(M["Attribute"].c_str());
    P.Name1 = M["Name1"];
    P.Name2 = M["Name2"];
    P.Expression = M["Expression"];
    P.Flag = std::atoi(M["Flag"].c_str());
    R[std::atoi(M["ObjectId"].c_str())].push_back(P);
  }
  return R;
}

bool Has(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

// A name as the text may show it: bare, or in brackets with "]" doubled.
bool HasName(const std::string& Text, const std::string& Prefix, const std::string& Name) {
  // "a]b" gives "[a]]b]", matching how the composer brackets names.
  std::string B = "[";
  for (char C : Name) B += C == ']' ? std::string("]]") : std::string(1, C);
  B += "]";
  return Has(Text, Prefix + Name) || Has(Text, Prefix + B);
}

}  // namespace

// The text of every stored select query of the samples says what its rows
// in the query catalog say, as mdb-export reads them.
TEST(JetQuery, SampleSelectQueriesFollowTheirCatalogRows) {
  ACCESS_REQUIRE_SAMPLES();
  if (!testtools::RunCommand("command -v mdb-export").Ok()) GTEST_SKIP() << "mdb-export is not installed";
  int Checked = 0, Subqueries = 0, Distinct = 0, Parameters = 0;
  for (const auto& Path : jettest::SampleFilesButBench()) {
    std::unique_ptr<TOpenDb> O;
    // Files the engine refuses to open are skipped, not failed.
    try {
      O = std::make_unique<TOpenDb>(Path);
    } catch (const EJetError&) {
      continue;
    }
    if (O->Db->Queries.empty()) continue;
    const auto Peer = PeerQueryRows(Path.string());
    for (const auto& Q : O->Db->Queries) {
      // Only select queries (type 0) are checked; unions and others differ in shape.
      if (Q->QueryType != 0) continue;
      SCOPED_TRACE(Path.filename().string() + " / " + Q->Name);
      const std::string S = Q->GetSQL();
      auto It = Peer.find(Q->ObjectId);
      // Every select query must have rows in the exported catalog.
      ASSERT_NE(It, Peer.end());
      const TPeerRow* Options = nullptr;
      for (const TPeerRow& R : It->second) {
        switch (R.Attribute) {
          case aOptions:
            // Only the first options row counts, as in the composer.
            if (!Options) Options = &R;
            break;
          case aSource:
            // Union part rows are no table sources.
            if (R.Name2 == "X7YZ_____1" || R.Name2 == "X7YZ_____2") break;
            if (Has(R.Expression, "SELECT ") || Has(R.Expression, "select ")) {
              EXPECT_TRUE(Has(S, "(" + R.Expression + ")")) << S;
              ++Subqueries;
            } else if (!R.Name1.empty() && R.Name1.find('.') == std::string::npos) {
              EXPECT_TRUE(HasName(S, "", R.Name1)) << R.Name1 << "\n" << S;
            }
            if (!R.Name2.empty()) EXPECT_TRUE(HasName(S, " AS ", R.Name2)) << R.Name2 << "\n" << S;
            break;
          case aColumn:
            EXPECT_TRUE(Has(S, R.Expression)) << R.Expression << "\n" << S;
            if (!R.Name1.empty()) EXPECT_TRUE(HasName(S, " AS ", R.Name1)) << R.Name1 << "\n" << S;
            break;
          case aJoin:
            EXPECT_TRUE(Has(S, "(" + R.Expression + ")")) << R.Expression << "\n" << S;
            break;
          case aWhere: EXPECT_TRUE(Has(S, "\r\nWHERE " + R.Expression)) << S; break;
          case aHaving: EXPECT_TRUE(Has(S, "\r\nHAVING " + R.Expression)) << S; break;
          case aGroup: case aOrder: EXPECT_TRUE(Has(S, R.Expression)) << S; break;
          case aParameter:
            // A parameter row requires the text to start with the declaration line and to name it
            // there.
            EXPECT_TRUE(S.rfind("PARAMETERS ", 0) == 0 && HasName(S, "", R.Name1)) << S;
            ++Parameters;
            break;
          default: break;
        }
      }
      const int32_t Flag = Options ? Options->Flag : 0;
      // The SELECT line, after the line that declares the parameters.
      const size_t Select = S.rfind("PARAMETERS ", 0) == 0 ? S.find("\r\n") + 2 : 0;
      const std::string Head = S.substr(Select, S.find("\r\n", Select) - Select);
      EXPECT_EQ(Has(Head, "SELECT DISTINCT "), (Flag & 0x02) != 0) << S;
      // Expects DISTINCTROW only with 0x08 set and 0x02 clear; with both set, DISTINCT is
      // expected.
      EXPECT_EQ(Has(Head, "SELECT DISTINCTROW "), (Flag & 0x0A) == 0x08) << S;
      EXPECT_EQ(Has(Head, " TOP " + (Options ? Options->Name1 : std::string()) + " "), (Flag & 0x10) != 0) << S;
      // A "*" may also come from a column expression such as "T.*".
      EXPECT_EQ(Has(Head, "*"), (Flag & 0x01) != 0 || Has(Head, ".*")) << S;
      if (Flag & 0x0A) ++Distinct;
      ++Checked;
    }
  }
  // Lower bounds make sure the loops did check something of each kind.
  EXPECT_GT(Checked, 20);
  EXPECT_GT(Subqueries, 0);
  EXPECT_GT(Parameters, 0);
  EXPECT_GT(Distinct, 0);
}

// A damaged row of the query catalog spoils its own query only.
TEST(JetQuery, ADamagedQueryRowLeavesTheFileOpen) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetquery");
  // The sample is copied, so patching leaves it unchanged.
  const std::string File = CopyInto(Dir, Sample("V2003/queryTestV2003.mdb"));
  int32_t QueryId = 0;
  TJetRowId Damaged{};
  int32_t PageSize = 0, RowsStart = 0;
  {
    TJetDatabase Db;
    Db.Open(File, /*AReadOnly=*/true);
    for (const auto& Q : Db.Queries)
      if (Q->Name == "SelectQuery") QueryId = Q->ObjectId;
    ASSERT_NE(QueryId, 0);
    TJetCursor C(Db.QueriesTable);
    TJetColumnSet Key;
    Key.AddInteger(QryColObjectId, QueryId);
    // If several WHERE rows match, the last one is the one damaged.
    for (bool F = C.FindFirstRow(&Key); F; F = C.FindNextRow(&Key))
      if (C.GetCurrentRow(nullptr)->GetInteger(QryColAttribute) == aWhere) Damaged = C.CurrentRowId;
    ASSERT_GT(Damaged.Page, 0);
    PageSize = Db.Format->PageSize;
    RowsStart = Db.Format->OffsetRowsStart;
  }
  // Point every variable-length column of that row far past its end.
  std::vector<uint8_t> Bytes = ReadFileBytes(File);
  const size_t Page = size_t(Damaged.Page) * size_t(PageSize);
  auto U16 = [&](size_t At) { return uint16_t(Bytes[At] | (Bytes[At + 1] << 8)); };
  // The offset table at RowsStart has two bytes per row; the low 13 bits give the row's offset
  // within the page.
  const size_t Start = Page + (U16(Page + RowsStart + 2 * size_t(Damaged.Row)) & 0x1FFF);
  // A row ends where the row before it starts; row 0 runs to the end of the page.
  const size_t End = Damaged.Row == 0 ? Page + PageSize
                                      : Page + (U16(Page + RowsStart + 2 * size_t(Damaged.Row - 1)) & 0x1FFF);
  // The row's first two bytes give its column count, and the null mask has one bit per column,
  // rounded up: 10 columns give 2 bytes.
  const size_t MaskLength = (U16(Start) + 7) / 8;
  // The variable-column count sits just before the null mask at the row's end.
  const size_t VarCount = U16(End - MaskLength - 2);
  // K runs up to VarCount inclusive, so one entry beyond the last column's is overwritten too.
  for (size_t K = 0; K <= VarCount; ++K) {
    Bytes[End - MaskLength - 4 - 2 * K] = 0xF0;
    Bytes[End - MaskLength - 3 - 2 * K] = 0x1F;
  }
  // The whole patched buffer is written back from offset 0.
  PatchFile(File, 0, Bytes);

  TJetDatabase Db;
  ASSERT_NO_THROW(Db.Open(File, /*AReadOnly=*/true));
  EXPECT_NE(Db.GetTable("Table1"), nullptr);
  int Working = 0;
  for (const auto& Q : Db.Queries) {
    if (Q->Name == "SelectQuery") {
      // The failure is recorded on the query instead of being thrown by Open.
      EXPECT_FALSE(Q->LoadError.empty());
      try {
        Q->GetSQL();
        ADD_FAILURE() << "the damaged query composed a text";
      } catch (const EJetError& E) {
        EXPECT_TRUE(Has(E.Message(), "SelectQuery")) << E.Message();
      }
    } else if (Q->QueryType == 0 || Q->QueryType == 128) {
      EXPECT_NO_THROW(Q->GetSQL()) << Q->Name;
      ++Working;
    }
  }
  EXPECT_GT(Working, 0);
}

TEST(JetQuery, GetTableOfAQueryNameSaysSo) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* Rel : {"V1997/queryTestV1997.mdb", "V2003/queryTestV2003.mdb"}) {
    TOpenDb O(Sample(Rel));
    try {
      // The lookup ignores case, while the message gives the query's stored name.
      O.Db->GetTable("selectquery");
      ADD_FAILURE() << Rel;
    } catch (const EJetError& E) {
      EXPECT_EQ(E.Message(), "\"SelectQuery\" is a stored query, not a table") << Rel;
    }
  }
}
