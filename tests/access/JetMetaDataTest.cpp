// Metadata of Access files, checked against mdb-schema: tables, columns and
// their types (the Access form of its output), primary keys, indexes and
// relationships (its mysql form); and the restrictions of each kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "access/JetVirtualConnection.h"
#include "access/JetVirtualMetaData.h"
#include "common/Samples.h"
#include "jet/JetIndex.h"
#include "jet/JetTable.h"
#include "common/TestTools.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;
namespace fs = std::filesystem;

// Sets the path and read-only mode as properties before Connect, so the sample files are never
// opened for writing. Callers catch an exception thrown from here and treat it as a file that
// cannot be opened.
std::unique_ptr<TJetVirtualConnection> Open(const fs::path& Path) {
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, Path.string());
  C->SetProp(pcReadOnly, true);
  C->Connect("");
  return C;
}

// The rows of a request as field texts ("" for null), by field name.
using TRow = std::map<std::string, std::string>;

// Each restriction is one "NAME=value" string, passed in order as one line of a TStringList. The
// metadata object comes from the connection's own metadata class. Rows are read until NextRecord
// reports no more.
std::vector<TRow> Rows(TJetVirtualConnection& C, const std::string& Kind,
                       const std::vector<std::string>& Restrictions = {}) {
  auto Meta = C.GetMetaDataClass().Create();
  TStringList List;
  for (const std::string& S : Restrictions) List.Add(S);
  TData* D = Meta->GetMetaData(&C, nullptr, Kind, List);
  std::vector<TRow> Out;
  TDataHelper H(D);
  H.AllocBuffer();
  D->SetToBegin();
  while (H.NextRecord()) {
    TRow R;
    for (int32_t I = 0; I < D->FieldDescs->Count(); ++I) {
      Variant V;
      // The helper's field numbers run one above the descriptor index used for the name, hence I +
      // 1.
      H.GetFieldValue(V, I + 1);
      // Keyed by field name, so if two fields shared a name, the later one's value would be kept.
      R[D->FieldDescs->GetItems(I)->Name] = V.IsNull() ? std::string() : V.AsString();
    }
    Out.push_back(R);
  }
  return Out;
}

// The lines only one side has, marked "-" (expected) and "+" (got).
std::string Difference(const std::multiset<std::string>& Want,
                       const std::multiset<std::string>& Got) {
  // set_difference on multisets counts repeats. For example, if Want holds "T|1|A|Text|50" twice
  // and Got holds it once, one "- " line results. An empty result means both sides hold the same
  // lines the same number of times.
  std::vector<std::string> Only;
  std::set_difference(Want.begin(), Want.end(), Got.begin(), Got.end(), std::back_inserter(Only));
  std::string R;
  for (const std::string& S : Only) R += "- " + S + "\n";
  Only.clear();
  std::set_difference(Got.begin(), Got.end(), Want.begin(), Want.end(), std::back_inserter(Only));
  for (const std::string& S : Only) R += "+ " + S + "\n";
  return R;
}

std::string Schema(const fs::path& File, const char* Backend) {
  // Only standard output is kept and errors are discarded, so a run that fails yields missing
  // lines and shows up as "-" entries in the difference.
  return testtools::RunCommand("mdb-schema '" + File.string() + "' " + Backend + " 2>/dev/null").Out;
}

// mdb-schema's type names beside the file engine's.
std::string SchemaTypeName(const std::string& Ours) {
  // Names absent from this map pass through unchanged. For example, "Yes/No" becomes "Boolean",
  // while "Text" stays "Text".
  static const std::map<std::string, std::string> Names = {
      {"Yes/No", "Boolean"},        {"Date/Time", "DateTime"},  {"Short Text", "Text"},
      {"OLE Object", "OLE"},        {"Long Text", "Memo/Hyperlink"}, {"Decimal", "Numeric"},
      {"Complex", "Unknown_0012"},  {"Large Number", "Unknown_0013"},
      {"Date/Time Extended", "Unknown_0014"}};
  auto It = Names.find(Ours);
  return It == Names.end() ? Ours : It->second;
}

}  // namespace

TEST(JetMetaData, TablesColumnsAndTypesAgreeWithMdbSchema) {
  ACCESS_REQUIRE_SAMPLES();
  if (!testtools::RunCommand("command -v mdb-schema >/dev/null").Ok()) GTEST_SKIP() << "mdbtools missing";
  int Files = 0, Tables = 0, Columns = 0;
  const std::regex TableLine(R"(^CREATE TABLE \[(.*)\]$)");
  // Takes a tab, the bracketed column name, tabs, then a type of one word or two words (the second
  // not NOT), and an optional "(n)" or "(n, m)". For "\t[Name]\t\tText (50)" this gives "Name",
  // "Text" and "50".
  const std::regex ColumnLine(R"(^\t\[(.*)\]\t+([^ (,]+(?: (?!NOT\b)[A-Za-z]+)?)(?: \((\d+)(?:, \d+)?\))?.*$)");
  for (const fs::path& File : testdata::AllSampleFiles()) {
    SCOPED_TRACE(File.string());
    std::unique_ptr<TJetVirtualConnection> C;
    try {
      C = Open(File);
    } catch (const std::exception& E) {
      ADD_FAILURE() << "cannot open: " << E.what();
      continue;
    }
    // Gathered before mdb-schema's lines are parsed, because each parsed column must already know
    // whether it is calculated.
    std::set<std::string> CalculatedColumns;
    for (const TRow& R : Rows(*C, "columns", {"TABLE_TYPE=TABLE"}))
      if (C->GetMainDatabase()->GetTable(R.at("TABLE_NAME"))->GetColumn(R.at("COLUMN_NAME"))->IsCalculated)
        CalculatedColumns.insert(R.at("TABLE_NAME") + "|" + R.at("COLUMN_NAME"));
    std::vector<std::string> Want;
    std::string Table;
    int32_t Position = 0;
    for (const std::string& Line : testtools::SplitLines(Schema(File, "access"))) {
      std::smatch M;
      if (std::regex_match(Line, M, TableLine)) {
        Table = M[1];
        Position = 0;
        Want.push_back(Table);
      } else if (!Table.empty() && std::regex_match(Line, M, ColumnLine)) {
        std::string Type = M[2];
        // Compares as text. With four digits, "Unknown_0015" sorts above the bound and becomes
        // "?", while "Unknown_0013" stays as it is.
        if (Type.rfind("Unknown_", 0) == 0 && Type > "Unknown_0014") Type = "?";
        // A length takes part in the comparison only for Text columns. Every other type gets an
        // empty last field, as on the got side.
        std::string Len = Type == "Text" ? std::string(M[3]) : std::string();
        if (CalculatedColumns.count(Table + "|" + std::string(M[1]))) {
          Type = "calculated";
          Len.clear();
        }
        // The engine's own tables list their columns in another order.
        ++Position;
        // Lines take the form "table|position|column|type|length", the same form built from the
        // connection's rows below.
        const std::string Pos = Table.rfind("MSys", 0) == 0 ? "" : std::to_string(Position);
        Want.push_back(Table + "|" + Pos + "|" + std::string(M[1]) + "|" + Type + "|" + Len);
      }
    }
    std::vector<std::string> Got;
    auto TableRows = Rows(*C, "tables", {"TABLE_TYPE=TABLE"});
    auto ColumnRows = Rows(*C, "columns", {"TABLE_TYPE=TABLE"});
    // Tables in catalog order, each followed by its columns.
    std::map<std::string, std::vector<std::string>> ColumnsOf;
    for (const TRow& R : ColumnRows) {
      // Our type names are first turned into mdb-schema's, so the type checks below see the same
      // spellings on both sides.
      std::string Type = SchemaTypeName(R.at("DATA_TYPE"));
      // A calculated column's type is its result's; mdb-schema shows the
      // stored one.
      if (C->GetMainDatabase()->GetTable(R.at("TABLE_NAME"))->GetColumn(R.at("COLUMN_NAME"))->IsCalculated)
        Type = "calculated";
      if (Type.rfind("Unknown", 0) == 0 && Type > "Unknown_0014") Type = "?";
      // Both unsupported kinds fold into the same "?" used for unknown codes above "Unknown_0014".
      if (Type == "Unsupported" || Type == "Unsupported Fixed") Type = "?";
      const std::string Pos = R.at("TABLE_NAME").rfind("MSys", 0) == 0 ? "" : R.at("POSITION");
      ColumnsOf[R.at("TABLE_NAME")].push_back(R.at("TABLE_NAME") + "|" + Pos + "|" +
                                              R.at("COLUMN_NAME") + "|" + Type + "|" +
                                              (Type == "Text" ? R.at("DATA_LENGTH") : ""));
    }
    for (const TRow& R : TableRows) {
      // Under the TABLE_TYPE=TABLE restriction, every row must report type 1.
      EXPECT_EQ(R.at("TABLE_TYPE"), "1");
      Got.push_back(R.at("TABLE_NAME"));
      // operator[] yields an empty list for a table with no column rows, so such a table
      // contributes only its name line.
      for (const std::string& S : ColumnsOf[R.at("TABLE_NAME")]) Got.push_back(S);
    }
    // mdb-schema writes the tables in catalog order too, which may differ
    // from name order: compare as sets of lines.
    std::multiset<std::string> A(Want.begin(), Want.end()), B(Got.begin(), Got.end());
    // An empty string means no line is expected and missing, and none is extra.
    EXPECT_EQ(Difference(A, B), "");
    ++Files;
    Tables += int(TableRows.size());
    Columns += int(ColumnRows.size());
  }
  // More than 20 files must have opened, so that an empty sample set cannot pass.
  EXPECT_GT(Files, 20);
  // The totals are recorded in the test's output properties, not checked.
  RecordProperty("figures", std::to_string(Files) + " files, " + std::to_string(Tables) +
                                " tables, " + std::to_string(Columns) + " columns");
}

// The fields of one CSV line of mdb-export (quoted fields may hold commas).
std::vector<std::string> CsvFields(const std::string& Line) {
  // Starts with one empty field, so an empty line yields one empty field and each comma outside
  // quotes opens another. For example, a,"b,""c""" splits into a and b,"c".
  std::vector<std::string> R(1);
  bool Quoted = false;
  for (size_t I = 0; I < Line.size(); ++I) {
    const char Ch = Line[I];
    if (Ch == '"') {
      // Inside quotes, a doubled quote stands for one quote character and both are consumed.
      if (Quoted && I + 1 < Line.size() && Line[I + 1] == '"') {
        R.back() += '"';
        ++I;
      } else {
        Quoted = !Quoted;
      }
    } else if (Ch == ',' && !Quoted) {
      R.emplace_back();
    } else {
      R.back() += Ch;
    }
  }
  return R;
}

TEST(JetMetaData, KeysIndexesAndRelationshipsAgreeWithMdbtools) {
  ACCESS_REQUIRE_SAMPLES();
  if (!testtools::RunCommand("command -v mdb-schema >/dev/null").Ok()) GTEST_SKIP() << "mdbtools missing";
  // Group 1 is the table and group 2 is the column list, which may be empty.
  const std::regex Pk(R"(^ALTER TABLE `(.*)` ADD PRIMARY KEY \((.*)\);$)");
  // Group 2 matches only for UNIQUE. Group 3 is the index name and group 4 is its column list.
  const std::regex Ix(R"(^ALTER TABLE `(.*)` ADD (UNIQUE )?INDEX `(.*)` \((.*)\);$)");
  auto Unquote = [](std::string S) {
    // Drops every backquote, so "`A`, `B`" becomes "A, B", the form built from the connection's
    // rows.
    S.erase(std::remove(S.begin(), S.end(), '`'), S.end());
    return S;
  };
  int Keys = 0, Indexes = 0, Relations = 0;
  for (const fs::path& File : testdata::AllSampleFiles()) {
    SCOPED_TRACE(File.string());
    // Keys and indexes from mdb-schema; those it cannot name the columns of
    // ("()") are left out on both sides.
    std::multiset<std::string> WantPk, WantIx, WantFk;
    std::set<std::string> Unnamed;
    for (const std::string& Line : testtools::SplitLines(Schema(File, "mysql"))) {
      std::smatch M;
      if (std::regex_match(Line, M, Pk)) {
        // Marked with "|PK" so the primary key of this table is skipped on the got side as well.
        if (std::string(M[2]).empty()) Unnamed.insert(std::string(M[1]) + "|PK");
        else WantPk.insert(std::string(M[1]) + "|" + Unquote(M[2]));
      } else if (std::regex_match(Line, M, Ix)) {
        const std::string Key = std::string(M[1]) + "|" + std::string(M[3]);
        if (std::string(M[4]).empty()) Unnamed.insert(Key);
        else WantIx.insert(Key + "|" + Unquote(M[4]) + "|" + (M[2].matched ? "1" : "0"));
      }
    }
    // Relationships from the catalog table itself (mdb-schema leaves some
    // out): those that enforce integrity (grbit bit 2 clear) are foreign
    // keys; bit 0x100 cascades updates, 0x1000 deletes, 0x2000 sets null.
    {
      // Keyed by the first CSV field. Each entry keeps "field 4|cascade words" and one (field 3
      // number, field 5 name) pair per CSV line of that key.
      std::map<std::string, std::pair<std::string, std::vector<std::pair<int, std::string>>>> Rel;
      const auto Lines = testtools::SplitLines(testtools::RunCommand(
          "mdb-export '" + File.string() + "' MSysRelationships 2>/dev/null").Out);
      // Starts at 1 to pass over the header line.
      for (size_t I = 1; I < Lines.size(); ++I) {
        auto F = CsvFields(Lines[I]);
        // Lines with fewer than eight fields, such as an empty last line, are skipped.
        if (F.size() < 8) continue;
        const long Grbit = std::stol(F[1]);
        if (Grbit & 2) continue;
        std::string Cascade;
        // For example, grbit 0x1100 gives "UPDATE,DELETE", in the order listed here.
        for (auto [Bit, Word] : {std::pair<long, const char*>{0x100, "UPDATE"}, {0x1000, "DELETE"}, {0x2000, "NULL"}})
          if (Grbit & Bit) Cascade += (Cascade.empty() ? "" : ",") + std::string(Word);
        auto& E = Rel[F[0]];
        E.first = F[4] + "|" + Cascade;
        E.second.push_back({std::stoi(F[3]), F[5]});
      }
      for (auto& [Name, E] : Rel) {
        // Sorting the pairs puts the columns in the order of their field-3 numbers, whatever order
        // the lines came in.
        std::sort(E.second.begin(), E.second.end());
        std::string Cols;
        for (auto& [N, Col] : E.second) Cols += (Cols.empty() ? "" : ", ") + Col;
        const size_t Bar = E.first.find('|');
        // Splits at the first bar to put the columns in the middle. For example, "Orders|DELETE"
        // with columns "A, B" becomes "Orders|A, B|DELETE", the same form as GotFk.
        WantFk.insert(E.first.substr(0, Bar) + "|" + Cols + "|" + E.first.substr(Bar + 1));
      }
    }
    std::unique_ptr<TJetVirtualConnection> C;
    try {
      C = Open(File);
    } catch (const std::exception&) {
      continue;  // the first test reports it
    }
    // Relationships of the engine's own (system) tables are not asked for.
    std::set<std::string> UserTables;
    for (const TRow& R : Rows(*C, "tables", {"TABLE_TYPE=TABLE"})) UserTables.insert(R.at("TABLE_NAME"));
    for (auto It = WantFk.begin(); It != WantFk.end();)
      It = UserTables.count(It->substr(0, It->find('|'))) ? std::next(It) : WantFk.erase(It);
    std::map<std::string, std::string> Cols;
    for (const TRow& R : Rows(*C, "constraintcolumns", {"TABLE_TYPE=TABLE"})) {
      // Columns of one constraint are joined in the order the rows arrive, which must match
      // mdb-schema's order.
      std::string& S = Cols[R.at("TABLE_NAME") + "|" + R.at("CONSTRAINT_NAME")];
      S += (S.empty() ? "" : ", ") + R.at("COLUMN_NAME");
    }
    std::multiset<std::string> GotPk, GotIx, GotFk;
    std::set<std::string> NotPlainIndexes;  // primary keys and foreign keys
    for (const TRow& R : Rows(*C, "constraints", {"TABLE_TYPE=TABLE"})) {
      const std::string Key = R.at("TABLE_NAME") + "|" + R.at("CONSTRAINT_NAME");
      if (R.at("CONSTRAINT_TYPE") == "PRIMARY KEY") {
        NotPlainIndexes.insert(Key);
        // The constraint still counts as not plain, so its index is kept out of GotIx even when it
        // is not compared.
        if (!Unnamed.count(R.at("TABLE_NAME") + "|PK")) GotPk.insert(R.at("TABLE_NAME") + "|" + Cols[Key]);
      } else if (R.at("CONSTRAINT_TYPE") == "FOREIGN KEY") {
        NotPlainIndexes.insert(Key);
        GotFk.insert(R.at("TABLE_NAME") + "|" + Cols[Key] + "|" + R.at("CASCADE"));
      }
    }
    // mdb-schema lists no index of a relationship, on either side.
    for (const std::string& T : UserTables)
      for (auto& X : C->GetMainDatabase()->GetTable(T)->GetIndexes())
        if (X->IsForeignKey) NotPlainIndexes.insert(T + "|" + X->Name);
    std::map<std::string, std::string> IxCols;
    for (const TRow& R : Rows(*C, "indexcolumns", {"TABLE_TYPE=TABLE"})) {
      std::string& S = IxCols[R.at("TABLE_NAME") + "|" + R.at("INDEX_NAME")];
      // A SORT_ORDER of "1" adds " DESC" after the column name, the form the column lists of
      // mdb-schema's index lines take.
      S += (S.empty() ? "" : ", ") + R.at("COLUMN_NAME") + (R.at("SORT_ORDER") == "1" ? " DESC" : "");
    }
    for (const TRow& R : Rows(*C, "indexes", {"TABLE_TYPE=TABLE"})) {
      const std::string Key = R.at("TABLE_NAME") + "|" + R.at("INDEX_NAME");
      if (NotPlainIndexes.count(Key) || Unnamed.count(Key)) continue;
      // An index with no column rows has nothing to compare, so it is left out.
      if (IxCols[Key].empty()) continue;
      // UNIQUE must read "1" or "0" to match the flag written from the Ix lines.
      GotIx.insert(Key + "|" + IxCols[Key] + "|" + R.at("UNIQUE"));
    }
    EXPECT_EQ(Difference(WantPk, GotPk), "");
    EXPECT_EQ(Difference(WantFk, GotFk), "");
    EXPECT_EQ(Difference(WantIx, GotIx), "");
    Keys += int(GotPk.size());
    Indexes += int(GotIx.size());
    Relations += int(GotFk.size());
  }
  // Requires relationships across all files, so a run where every file's lists come out empty
  // still fails.
  EXPECT_GT(Relations, 5);
  RecordProperty("figures", std::to_string(Keys) + " primary keys, " + std::to_string(Indexes) +
                                " indexes, " + std::to_string(Relations) + " relationships");
}

// Case-insensitive whole-name patterns: % matches any run, _ matches one character, a backslash
// makes either literal, and an empty restriction matches every name.
TEST(JetMetaData, NameRestrictions) {
  const struct {
    const char* Name;
    const char* Restriction;
    bool Matches;
  } Cases[] = {
      {"Orders", "", true},          {"Orders", "orders", true},   {"Orders", "Ord%", true},
      {"Ord", "Ord%", true},         {"Orders", "Ord_rs", true},   {"Ordxrs", "ORD_RS", true},
      {"Ord_rs", "Ord\\_rs", true},  {"Ordxrs", "Ord\\_rs", false}, {"Orders", "Order", false},
      {"a%b", "a\\%b", true},        {"ID", "ID%", true},           {"XID", "ID%", false},
      {"Order Details", "%Det%", true}, {"abc", "a%c%", true},      {"abc", "a_", false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TJetVirtualMetaData::NameMatches(C.Name, C.Restriction), C.Matches)
        << C.Name << " ~ " << C.Restriction;
}

TEST(JetMetaData, KindsViewsAndRestrictions) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(testdata::SamplesDir() / "V2003" / "queryTestV2003.mdb");
  // Kinds outside the list are refused with their name.
  auto Meta = C->GetMetaDataClass().Create();
  TStringList None;
  // MessageOf returns the text of the Exception thrown by the call, so both the refusal and its
  // wording are checked.
  EXPECT_EQ(testtools::MessageOf<Exception>([&] { Meta->GetMetaData(C.get(), nullptr, "procedures", None); }),
            "Unsupported metadata kind \"procedures\"");
  std::vector<std::string> Kinds;
  for (const TRow& R : Rows(*C, "metadatakinds")) Kinds.push_back(R.at("METADATA_NAME"));
  // The order is checked as well as the set.
  EXPECT_EQ(Kinds, (std::vector<std::string>{"MetaDataKinds", "Restrictions", "Databases", "Tables",
                                             "Columns", "Indexes", "IndexColumns", "Constraints",
                                             "ConstraintColumns"}));

  // Views are the engine's views made from the stored queries.
  std::multiset<std::string> Views, EngineViews;
  for (const TRow& R : Rows(*C, "tables", {"TABLE_TYPE=VIEW"})) {
    // Views report type 3, where tables report 1.
    EXPECT_EQ(R.at("TABLE_TYPE"), "3");
    Views.insert(R.at("TABLE_NAME"));
  }
  auto M = C->GetAPI();
  sqlite3_stmt* S = nullptr;
  // The reference list comes straight from the engine's own schema table, through the same API the
  // connection uses.
  ASSERT_EQ(M->sqlite3_prepare_v2(C->GetDatabaseHandle(), "select name from sqlite_master where type = 'view'", -1, &S, nullptr), SQLITE_OK);
  while (M->sqlite3_step(S) == SQLITE_ROW) EngineViews.insert(reinterpret_cast<const char*>(M->sqlite3_column_text(S, 0)));
  M->sqlite3_finalize(S);
  EXPECT_FALSE(Views.empty());
  EXPECT_EQ(Views, EngineViews);
  // A view's columns come from the engine, numbered from 1.
  const std::string View = *Views.begin();
  auto Columns = Rows(*C, "columns", {"TABLE_NAME=" + View, "TABLE_TYPE=VIEW"});
  ASSERT_FALSE(Columns.empty());
  EXPECT_EQ(Columns[0].at("POSITION"), "1");
  EXPECT_EQ(Columns[0].at("TABLE_NAME"), View);

  // Every row names the file as its catalog; TABLE_TYPE limits the kinds.
  for (const TRow& R : Rows(*C, "tables", {"TABLE_TYPE=TABLE, LINKED_TABLE"})) {
    // The catalog is the file name without its folder or extension.
    EXPECT_EQ(R.at("TABLE_CATALOG"), "queryTestV2003");
    EXPECT_TRUE(R.at("TABLE_TYPE") == "1" || R.at("TABLE_TYPE") == "4") << R.at("TABLE_NAME");
  }
}

// A stored query whose name looks quoted: the columns of its view are those
// of the view of that name, not of a name without the brackets.
TEST(JetMetaData, ColumnsOfAViewWhoseStoredNameLooksQuoted) {
  ACCESS_REQUIRE_SAMPLES();
  const fs::path Sample = testdata::SamplesDir() / "V1997" / "queryTestV1997.mdb";
  std::vector<std::string> Want;
  // A connection to the unchanged sample, used only for this one request.
  for (const TRow& R : Rows(*Open(Sample), "columns", {"TABLE_NAME=SelectQuery"}))
    Want.push_back(R.at("POSITION") + " " + R.at("COLUMN_NAME"));
  ASSERT_FALSE(Want.empty());
  // Jet3 holds the catalog's names as 8-bit text, searched by scanning: the
  // query is renamed in place, at the same length, wherever the file names it.
  testtools::TTempDir Dir("viewname");
  std::ifstream In(Sample, std::ios::binary);
  std::string Data{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(Data.empty());
  // Both names are 11 bytes long, so no offset in the file moves. Searching again from At finds
  // the next occurrence, because the replacement text does not contain the old name.
  for (size_t At = Data.find("SelectQuery"); At != std::string::npos;
       At = Data.find("SelectQuery", At))
    Data.replace(At, 11, "[SelectQry]");
  const fs::path Copy = Dir.Path() / "renamed.mdb";
  ASSERT_TRUE(testtools::WriteFile(Copy, Data));
  auto C = Open(Copy);
  std::vector<std::string> Got;
  for (const TRow& R : Rows(*C, "columns", {"TABLE_TYPE=VIEW"}))
    if (R.at("TABLE_NAME") == "[SelectQry]") Got.push_back(R.at("POSITION") + " " + R.at("COLUMN_NAME"));
  EXPECT_EQ(Got, Want);
}

TEST(JetMetaData, UniqueListsPrimaryKeysFirst) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Open(testdata::SamplesDir() / "V2003" / "testIndexPropertiesV2003.mdb");
  std::set<std::string> PrimaryKeys;
  // A restriction on CONSTRAINT_TYPE alone, with its value containing a space.
  for (const TRow& R : Rows(*C, "constraints", {"CONSTRAINT_TYPE=PRIMARY KEY"}))
    PrimaryKeys.insert(R.at("TABLE_NAME") + "|" + R.at("CONSTRAINT_NAME"));
  ASSERT_FALSE(PrimaryKeys.empty());
  // Both spellings of true must select the same kind of rows.
  for (const char* Unique : {"UNIQUE=True", "UNIQUE=1"}) {
    SCOPED_TRACE(Unique);
    bool SeenOther = false;
    int Rows_ = 0;
    for (const TRow& R : Rows(*C, "indexes", {Unique})) {
      ++Rows_;
      EXPECT_EQ(R.at("UNIQUE"), "1");
      const bool Pk = PrimaryKeys.count(R.at("TABLE_NAME") + "|" + R.at("INDEX_NAME")) > 0;
      if (!Pk) SeenOther = true;
      // Once a unique index that is not a primary key has been seen, no primary key may follow.
      EXPECT_FALSE(Pk && SeenOther) << "a primary key after another unique index";
    }
    EXPECT_GT(Rows_, 0);
  }
  size_t All = Rows(*C, "indexes", {"UNIQUE=False"}).size();
  // An empty value must list as many rows as UNIQUE=False, and more than the unique indexes alone.
  EXPECT_EQ(Rows(*C, "indexes", {"UNIQUE="}).size(), All);
  EXPECT_GT(All, Rows(*C, "indexes", {"UNIQUE=1"}).size());
  // Index columns count from 0, columns from 1.
  auto Ix = Rows(*C, "indexcolumns", {"TABLE_TYPE=TABLE"});
  ASSERT_FALSE(Ix.empty());
  // The first index column row must be numbered 0.
  EXPECT_EQ(Ix[0].at("COLUMN_POSITION"), "0");
}

TEST(JetMetaData, EveryKindAnswersForEverySampleFile) {
  ACCESS_REQUIRE_SAMPLES();
  for (const fs::path& File : testdata::AllSampleFiles()) {
    SCOPED_TRACE(File.string());
    std::unique_ptr<TJetVirtualConnection> C;
    try {
      C = Open(File);
    } catch (const std::exception&) {
      continue;  // the first test reports it
    }
    // Each kind is asked without restrictions. Only the absence of an exception is checked, not
    // the rows.
    for (const char* Kind : {"tables", "columns", "indexes", "indexcolumns", "constraints",
                             "constraintcolumns", "restrictions", "metadatakinds"}) {
      SCOPED_TRACE(Kind);
      EXPECT_NO_THROW(Rows(*C, Kind));
    }
  }
}
