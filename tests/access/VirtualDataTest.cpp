/*
 * Tests the virtual data layer against a source held in memory. TTestData keeps rows as TRow cell
 * vectors, with Pos as the 1-based current row (0 means nothing is positioned). The base class's
 * scans drive that source through SetRecordId, MoveNext, IsEof and the Match overrides.
 * TTestAccessor and TTestIndex both reach cells through Cell, and AddIndex sorts TRow pointers
 * with TTestIndex::CompareItems. The tests cover CREATE TABLE text and name quoting, cost
 * estimates, float and text comparison, constraint scans and row-id seeks, plan registration,
 * local index search, constraint typing, date texts and value conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/TestTools.h"
#include "access/CRVirtualData.h"
#include "access/DateTexts.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;

// A source over rows held in memory: row ids are 1-based row numbers; a
// null cell is an empty variant. Column 0 is an integer, 1 a double, 2 text.
struct TRow {
  // One Variant per column, indexed by field number.
  std::vector<Variant> Cells;
};

// Reads a cell as the kind the caller asks for; each conversion is the Variant's own.
class TTestAccessor : public TFieldAccessor {
  AX_CLASS(TTestAccessor, TFieldAccessor)
 public:
  // Field is a TTestField; the buffer is a TRow.
  int64_t GetAsInteger(TObject* Field, void* RecBuf) override;
  double GetAsFloat(TObject* Field, void* RecBuf) override;
  void GetAsAnsiString(AnsiString& Text, TObject* Field, void* RecBuf) override;
};

// A field object carrying only its column number, which indexes TRow::Cells.
class TTestField : public TObject {
  AX_CLASS(TTestField, TObject)
 public:
  explicit TTestField(int32_t N) : No(N) {}
  int32_t No = 0;
};

// Field must be a TTestField and RecBuf a TRow, with No below the row's cell count.
const Variant& Cell(TObject* Field, void* RecBuf) {
  return static_cast<TRow*>(RecBuf)->Cells[static_cast<TTestField*>(Field)->No];
}
int64_t TTestAccessor::GetAsInteger(TObject* F, void* B) { return Cell(F, B).AsInt64(); }
double TTestAccessor::GetAsFloat(TObject* F, void* B) { return Cell(F, B).AsDouble(); }
void TTestAccessor::GetAsAnsiString(AnsiString& T, TObject* F, void* B) { T = Cell(F, B).AsString(); }

class TTestData;

// Each index item is a TRow pointer, so the item is its own record buffer.
class TTestIndex : public TVirtualLocalIndex {
  AX_CLASS(TTestIndex, TVirtualLocalIndex)
 public:
  // One field object per column, numbered 0 to 2 like TTestData's descriptions.
  TTestIndex(TVirtualData* D, int32_t Cap) : TVirtualLocalIndex(D, Cap) {
    for (int32_t I = 0; I < 3; ++I) FieldObjs.emplace_back(I);
  }
  // at() throws std::out_of_range for a field number past 2.
  TObject* GetFieldDesc(int32_t FieldNo) override { return &FieldObjs.at(FieldNo); }
  void* GetRecordBuffer(void* Item) override { return Item; }
  // Nulls sort first and equal each other; LeftNull and RightNull record which side was null for
  // the caller. Text goes through CompareVirtualText with the given collation, anything else
  // through doubles, so integer 3 equals float 3.0. Every result is reduced to -1, 0 or 1.
  int32_t CompareItems(TObject* Field, void* A, void* B, TVirtualCollationType Coll,
                       const AnsiString&) override {
    const Variant& X = Cell(Field, A);
    const Variant& Y = Cell(Field, B);
    LeftNull = X.IsEmpty();
    RightNull = Y.IsEmpty();
    // For example, null against 5 gives -1 and 5 against null gives 1.
    if (LeftNull || RightNull) return LeftNull == RightNull ? 0 : (LeftNull ? -1 : 1);
    int32_t No = static_cast<TTestField*>(Field)->No;
    if (No == 2) {
      int32_t C = CompareVirtualText(X.AsString(), Y.AsString(), Coll);
      return C < 0 ? -1 : (C > 0 ? 1 : 0);
    }
    double P = X.AsDouble(), Q = Y.AsDouble();
    return P < Q ? -1 : (P > Q ? 1 : 0);
  }
  // These tell the base class which typed comparison fits a column: 0 integer, 1 float, 2 ansi
  // text, none date or wide.
  bool IsIntegerField(TObject* F) override { return static_cast<TTestField*>(F)->No == 0; }
  bool IsDateTimeField(TObject*) override { return false; }
  bool IsFloatField(TObject* F) override { return static_cast<TTestField*>(F)->No == 1; }
  bool IsAnsiStringField(TObject* F) override { return static_cast<TTestField*>(F)->No == 2; }
  bool IsWideStringField(TObject*) override { return false; }
  std::vector<TTestField> FieldObjs;
};

class TTestData : public TVirtualData {
  AX_CLASS(TTestData, TVirtualData)
 public:
  // The three descriptions follow TRow's layout, each FieldNo being the index into Cells.
  TTestData() {
    SupportsConstraints = true;
    Fields.resize(3);
    Fields[0].Name = "ID";
    Fields[0].DataType = 9;
    Fields[0].FieldNo = 0;
    Fields[1].Name = "Amount";
    Fields[1].DataType = 15;
    Fields[1].FieldNo = 1;
    Fields[2].Name = "Name";
    Fields[2].DataType = 1;
    Fields[2].Length = 20;
    Fields[2].FieldNo = 2;
  }
  TFieldAccessorClass GetFieldAccessorClass() override {
    return ClassRefOf<TTestAccessor, TFieldAccessor>();
  }
  TVirtualLocalIndexClass GetLocalIndexClass() override {
    return ClassRefOf<TTestIndex, TVirtualLocalIndex, TVirtualData*, int32_t>();
  }
  // With 4 rows, Pos reaches eof at 5; the constraint argument is ignored.
  void MoveNext() override { ++Pos; }
  bool IsEof(const TVirtualConstraint*) override { return Pos > int64_t(Rows.size()); }
  // Tests one constraint item against row Pos - 1. A null cell, or an empty or null value, fails
  // every operation except IS NULL and IS NOT NULL. Only equal, more and less are judged, as
  // doubles; any other operation yields false.
  bool MatchVariant(int32_t FieldIndex, TExpressionType Op, const Variant& V,
                    TVirtualCollationType) override {
    bool Null = FieldIndex < 0 ? false : Rows[Pos - 1].Cells[FieldIndex].IsEmpty();
    if (Op == ntIsNull) return Null;
    if (Op == ntIsNotNull) return !Null;
    if (Null || V.IsEmpty() || V.IsNull()) return false;
    double A = Rows[Pos - 1].Cells[FieldIndex].AsDouble(), B = V.AsDouble();
    return Op == ntEqual ? A == B : Op == ntMore ? A > B : Op == ntLess ? A < B : false;
  }
  // Both wrap the value and defer to MatchVariant with binary collation.
  bool MatchInteger(int32_t FieldIndex, TExpressionType Op, int64_t V) override {
    return MatchVariant(FieldIndex, Op, Variant(V), vcBinary);
  }
  bool MatchFloat(int32_t FieldIndex, TExpressionType Op, double V) override {
    return MatchVariant(FieldIndex, Op, Variant(V), vcBinary);
  }
  // Pos 0 means no row is positioned.
  bool IsActive() override { return Pos > 0; }
  int64_t GetRecordId() override { return Pos; }
  // SetIdCalls lets tests tell a direct seek from a scan.
  void SetRecordId(int64_t Id) override { Pos = Id; ++SetIdCalls; }
  int32_t GetRecordCount() override { return int32_t(Rows.size()); }
  // at() throws when Pos or the field is out of range.
  bool IsNull(int32_t F) override { return Rows.at(Pos - 1).Cells.at(F).IsEmpty(); }
  void GetFieldValue(Variant& V, int32_t F) override { V = Rows.at(Pos - 1).Cells.at(F); }
  // Fetches only counts; the rows are already in memory.
  void FetchCurrent() override { ++Fetches; }
  // Writes and transactions do nothing here.
  void UpdateRecord(const TVirtualValues&) override {}
  void InsertRecord(const TVirtualValues&) override {}
  void DeleteRecord() override {}
  bool InTransaction() override { return false; }
  void StartTransaction() override {}
  void Commit() override {}
  void Rollback() override {}
  bool CanCompareNatively(int32_t) override { return true; }

  // Builds a local index over every row on the field of the key item.
  int32_t AddIndex(TVirtualConstraint& C) {
    // The index holds pointers into Rows, so Rows must not grow or shrink while it exists. After
    // sorting, LocalIndexes takes ownership under the name "idx" plus the count before adding, so
    // the first is "idx0".
    auto L = GetLocalIndexClass().Create(this, int32_t(Rows.size()));
    for (TRow& R : Rows) L->AddItem(&R);
    L->Sort(C);
    auto* P = L.release();
    return LocalIndexes->AddObject("idx" + IntToStr(LocalIndexes->Count()), P);
  }
  // Valid only for indexes built by AddIndex.
  TTestIndex* Index(int32_t I) { return static_cast<TTestIndex*>(LocalIndexes->GetObject(I)); }

  std::vector<TRow> Rows;
  int64_t Pos = 0;
  int32_t SetIdCalls = 0;
  int32_t Fetches = 0;
};

// IntV, FloatV and TextV fill both the typed slot and Value, since the code compares either.
TVirtualValue IntV(int64_t I) {
  TVirtualValue V;
  V.ValueType = vrInteger;
  V.IntValue = I;
  V.Value = I;
  return V;
}
TVirtualValue FloatV(double D) {
  TVirtualValue V;
  V.ValueType = vrFloat;
  V.FloatValue = D;
  V.Value = D;
  return V;
}
TVirtualValue TextV(const std::string& S) {
  TVirtualValue V;
  V.ValueType = vrAnsiString;
  V.AnsiStrValue = S;
  V.Value = S;
  return V;
}

// ArgIndex is fixed at 1 and native comparison is on, so plans differ only by field and operation
// unless a test changes them.
TVirtualConstraintItem Item(int32_t Field, TExpressionType Op, TVirtualValue V) {
  TVirtualConstraintItem I;
  I.FieldIndex = Field;
  I.ArgIndex = 1;
  I.Operation = Op;
  I.Value = std::move(V);
  I.NativeCompare = true;
  return I;
}

// Length and scale default to 0, meaning none given.
TVirtualFieldDesc Fld(const std::string& Name, uint16_t Type, uint16_t Len = 0,
                      uint16_t Scale = 0) {
  TVirtualFieldDesc F;
  F.Name = Name;
  F.DataType = Type;
  F.Length = Len;
  F.Scale = Scale;
  return F;
}

// Renders a field list through a fresh source whose own fields are replaced.
std::string Declaration(const TVirtualFieldDescs& Fields) {
  auto D = New<TTestData>();
  D->Fields = Fields;
  std::string SQL;
  D->GetCreateTableSQL(SQL);
  return SQL;
}

TEST(VirtualData, CreateTableDeclarations) {
  // A key is required unless the second argument says otherwise.
  auto Key = [](TVirtualFieldDesc F, bool Required = true) {
    F.IsKey = true;
    F.Required = Required;
    return F;
  };
  TVirtualFieldDesc Text = Fld("Name", 1, 50);
  TVirtualFieldDesc DBLen = Fld("Code", 3, 10);
  // DBLength 255 overrides Length 10 in the rendered type.
  DBLen.DBLength = 255;
  TVirtualFieldDesc Hidden = Fld("h", 10);
  Hidden.Hidden = true;
  TVirtualFieldDesc Req = Fld("r", 9);
  Req.Required = true;
  struct {
    TVirtualFieldDescs Fields;
    std::string Expected;
  } Cases[] = {
      {{}, ""},
      {{Key(Fld("ID", 9)), Text}, "CREATE TABLE VT(ID INTEGER PRIMARY KEY, Name VARCHAR(50))"},
      {{Key(Fld("ID", 10))}, "CREATE TABLE VT(ID BIGINT NOT NULL PRIMARY KEY)"},
      {{Key(Fld("a", 9)), Key(Fld("b", 1, 5), false), Req},
       "CREATE TABLE VT(a INTEGER NOT NULL, b VARCHAR(5), r INTEGER NOT NULL, PRIMARY KEY(a, b))"},
      {{Fld("t", 1), DBLen, Fld("g", 39, 38), Fld("bin", 27)},
       "CREATE TABLE VT(t VARCHAR, Code WVARCHAR(255), g GUID(38), bin BYTES)"},
      {{Fld("f", 16, 15, 0), Fld("n", 16, 15, 2), Fld("b", 19, 10, 4), Fld("fb", 20, 18, 2)},
       "CREATE TABLE VT(f FLOAT(15, 0), n NUMERIC(15, 2), b BCD(10, 4) COLLATE BCD, "
       "fb FMTBCD(18, 2) COLLATE BCD)"},
      {{Fld("d", 21, 0, 3), Fld("t", 22, 0, 3), Fld("ts", 24), Fld("x", 29), Fld("y", 99)},
       "CREATE TABLE VT(d DATE, t TIME(3), ts TIMESTAMP, x BLOB, y BLOB)"},
      {{Hidden}, "CREATE TABLE VT(h HIDDEN BIGINT)"},
      {{Fld("ORDER", 9), Fld("order", 9), Fld("a b", 9), Fld("[q]", 9)},
       "CREATE TABLE VT([ORDER] INTEGER, [order] INTEGER, [a b] INTEGER, \"[q]\" INTEGER)"},
      // A stored name that looks quoted keeps its quotes: it is not the
      // column of the bare name.
      {{Fld("\"B\"", 9), Fld("B", 9), Fld("`c`", 9), Fld("'d'", 9), Fld("[]", 9)},
       "CREATE TABLE VT([\"B\"] INTEGER, B INTEGER, [`c`] INTEGER, ['d'] INTEGER, \"[]\" INTEGER)"},
      {{Key(Fld("[k]", 9)), Key(Fld("k", 9))},
       "CREATE TABLE VT(\"[k]\" INTEGER NOT NULL, k INTEGER NOT NULL, PRIMARY KEY(\"[k]\", k))"},
      {{Fld("a[b", 9), Fld("a[\"b", 9), Fld("x[\"`y", 9)},
       "CREATE TABLE VT(\"a[b\" INTEGER, `a[\"b` INTEGER, 'x[\"`y' INTEGER)"},
      {{Fld("a[\"`'b", 9)}, "CREATE TABLE VT(\"a[\"\"`'b\" INTEGER)"},
      // Words the engine reserves beyond the dialect lexer's list.
      {{Fld("NotNull", 9), Fld("Null", 9), Fld("In", 9), Fld("Using", 9), Fld("Primary", 9)},
       "CREATE TABLE VT([NotNull] INTEGER, [Null] INTEGER, [In] INTEGER, [Using] INTEGER, "
       "[Primary] INTEGER)"},
  };
  // Each case's field list must render exactly its expected text.
  for (const auto& C : Cases) EXPECT_EQ(Declaration(C.Fields), C.Expected);
}

// The engine itself must read back exactly the column names the source has,
// however they are spelled.
TEST(VirtualData, DeclarationNamesReadBackBySQLite) {
  // The check needs a real engine, reached through Python's sqlite3 module.
  if (std::system("python3 -c 'import sqlite3' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with sqlite3 is not available";
  // The names cover reserved words, names that look quoted, and every quote character.
  std::vector<std::string> Names = {"ID", "ORDER", "[a]", "select", "a b", "a[b", "a[\"b",
                                    "x[\"`y", "a[\"`'b", "q\"\"", "Name", "\"B\"", "B", "a",
                                    "[]", "\"\"", "`c`", "'d'"};
  TVirtualFieldDescs Fields;
  for (const auto& N : Names) Fields.push_back(Fld(N, 1, 10));
  // The key list names a stored name that looks quoted, too.
  Fields[0].IsKey = true;
  Fields[1].IsKey = true;
  Fields[2].IsKey = true;
  std::string SQL = Declaration(Fields);
  // The SQL goes through a temporary file named in argv, so its quotes never pass through the
  // shell.
  char Path[] = "/tmp/vdataXXXXXX";
  int Fd = mkstemp(Path);
  ASSERT_GE(Fd, 0);
  close(Fd);
  { std::ofstream(Path, std::ios::binary) << SQL; }
  // Each output line is a column name and its primary key position from table_info.
  std::string Cmd = std::string("python3 -c \"import sqlite3,sys; c=sqlite3.connect(':memory:'); "
                                "c.execute(open(sys.argv[1],encoding='utf-8').read()); "
                                "[print(r[1], r[5]) for r in c.execute('pragma table_info(VT)')]\" ") +
                    Path;
  const testtools::TCommandResult Run = testtools::RunCommand(Cmd);
  unlink(Path);
  ASSERT_NE(Run.Status, -1) << Cmd;
  const std::string& Out = Run.Out;
  std::string Expected;
  // For example, "ID 1", "ORDER 2", "[a] 3", then "select 0" and a 0 for every later name.
  for (size_t I = 0; I < Names.size(); ++I)
    Expected += Names[I] + " " + std::to_string(I < 3 ? I + 1 : 0) + "\n";
  EXPECT_EQ(Out, Expected) << SQL;
}

TEST(VirtualData, SQLInfoQuotes) {
  auto D = New<TTestData>();
  const TVirtualSQLInfo& I = *D->SQLInfo;
  // A quoted name opens and closes with one quote kind; an unclosed bracket or mixed ends are not
  // quoted.
  for (const char* Q : {"[a]", "\"a\"", "`a`", "'a'"}) EXPECT_TRUE(I.IsQuoted(Q)) << Q;
  for (const char* Q : {"[", "a", "[a\"", "]a["}) EXPECT_FALSE(I.IsQuoted(Q)) << Q;
  // Quote wraps a name in brackets.
  EXPECT_EQ(I.Quote("x"), "[x]");
}

TEST(VirtualData, EstimateCost) {
  auto D = New<TTestData>();
  // Field 0 is a key and field 1 auto-increments; field 2 is plain.
  D->Fields[0].IsKey = true;
  D->Fields[1].IsAutoIncrement = true;
  struct {
    std::vector<int32_t> Items;
    int32_t Cost;
  } Cases[] = {{{}, 30}, {{-100, -100}, 30}, {{-1}, 1}, {{0}, 5}, {{1}, 5}, {{2}, 10},
               {{-1, 0, 2, -100}, 16}};
  for (const auto& C : Cases) {
    TVirtualConstraint K;
    for (int32_t F : C.Items) K.Items.push_back(Item(F, ntEqual, IntV(1)));
    int32_t Cost = -1;
    D->EstimateCost(K, Cost);
    EXPECT_EQ(Cost, C.Cost);
  }
}

TEST(VirtualData, CompareFloatTolerance) {
  auto D = New<TTestData>();
  TTestField F(0);
  struct {
    double Stored, Given;
    int32_t Expected;
  } Cases[] = {{1.0, 1.0 + 1e-13, 0}, {0, 1e-13, 0}, {0, 2e-12, -1}, {2e-12, 0, 1},
               {1e6, 1e6 * (1 + 1e-13), 0}, {1e6, 1e6 + 1e-3, -1}, {-5, -4, -1}};
  for (const auto& C : Cases) {
    TRow R{{Variant(C.Stored)}};
    EXPECT_EQ(D->CompareFloat(&F, &R, C.Given), C.Expected) << C.Stored << " " << C.Given;
  }
  // The integer extremes must give the right sign without overflow.
  TRow R{{Variant(int64_t(7))}};
  EXPECT_EQ(D->CompareInteger(&F, &R, 7), 0);
  EXPECT_EQ(D->CompareInteger(&F, &R, INT64_MIN), 1);
  EXPECT_EQ(D->CompareInteger(&F, &R, INT64_MAX), -1);
}

// The expected signs are those the engine's collations give (checked
// against Python's sqlite3).
TEST(VirtualData, CompareTextCollations) {
  using namespace std::string_literals;
  // Reduces any comparison result to its sign.
  auto Sgn = [](int32_t C) { return C < 0 ? -1 : (C > 0 ? 1 : 0); };
  struct {
    std::string A, B;
    TVirtualCollationType Coll;
    int32_t Expected;
  } Cases[] = {
      {"abc", "ABC", vcNocase, 0},   {"abc", "ABC", vcBinary, 1}, {"ab  ", "ab", vcRTrim, 0},
      {" ab", "ab", vcRTrim, -1},    {"ab", "abc", vcBinary, -1}, {"\xC3\xA9", "z", vcBinary, 1},
      {"abc", "abd", vcCustom, -1},  {"\xC3\xA9", "\xC3\x89", vcNocase, 1},
      {"ab\t", "ab", vcBinary, 1},   {"", "", vcRTrim, 0},
      {"ab\t", "ab", vcRTrim, 1},
      // NOCASE folds to lower case: the characters between the alphabets
      // come before the letters.
      {"_", "a", vcNocase, -1},      {"[", "A", vcNocase, -1},
      // A U+0000 both texts hold at one place ends the comparison; then the
      // longer text is the greater.
      {"a\0x"s, "A\0y"s, vcNocase, 0}, {"a\0xy"s, "a\0z"s, vcNocase, 1},
      {"a\0"s, "a\x01"s, vcNocase, -1}, {"a\0x"s, "a\0y"s, vcBinary, -1},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(Sgn(CompareVirtualText(C.A, C.B, C.Coll)), C.Expected) << C.A << "|" << C.B;
  // CompareAnsiString reads column 2 of the row through the field object.
  auto D = New<TTestData>();
  TTestField F(2);
  TRow R{{Variant(), Variant(), Variant("Abc")}};
  EXPECT_EQ(D->CompareAnsiString(&F, &R, "aBC", vcNocase, "NOCASE"), 0);
}

class VirtualDataScan : public ::testing::Test {
 protected:
  void SetUp() override {
    D = New<TTestData>();
    // ID, Amount, Name; row 3 has a null amount.
    D->Rows = {{{Variant(int64_t(10)), Variant(1.5), Variant("b")}},
               {{Variant(int64_t(20)), Variant(2.5), Variant("a")}},
               {{Variant(int64_t(30)), Variant(), Variant("c")}},
               {{Variant(int64_t(40)), Variant(0.5), Variant("b")}}};
  }
  // Resets Pos, then follows FirstRecord and NextRecord until an end id, collecting each id.
  std::vector<int64_t> Scan(TVirtualConstraint C) {
    std::vector<int64_t> Ids;
    D->Pos = 0;
    for (int64_t Id = D->FirstRecord(&C); !TVirtualData::IsEndId(Id);
         Id = D->NextRecord(Id, C))
      Ids.push_back(Id);
    return Ids;
  }
  std::unique_ptr<TTestData> D;
};

TEST_F(VirtualDataScan, ConstraintsFilterRows) {
  TVirtualValue Null;
  struct {
    std::vector<TVirtualConstraintItem> Items;
    std::vector<int64_t> Ids;
  } Cases[] = {
      {{}, {1, 2, 3, 4}},
      {{Item(0, ntMore, IntV(15))}, {2, 3, 4}},
      {{Item(0, ntMore, IntV(15)), Item(1, ntLess, FloatV(1))}, {4}},
      {{Item(1, ntEqual, Null)}, {}},       // a comparison with null never holds
      {{Item(1, ntLess, Null)}, {}},
      {{Item(1, ntIsNull, Null)}, {3}},
      {{Item(1, ntIsNotNull, Null)}, {1, 2, 4}},
      {{Item(-1, ntMore, FloatV(1.5))}, {2, 3, 4}},   // row ids compare as numbers
      {{Item(-1, ntNoEqual, IntV(2))}, {1, 3, 4}},
      {{Item(-1, ntLessEqual, TextV("2"))}, {1, 2}},
      {{Item(-1, ntLess, TextV("x"))}, {}},
      {{Item(-1, ntGlob, IntV(2))}, {}},
  };
  for (size_t I = 0; I < std::size(Cases); ++I) {
    TVirtualConstraint C;
    C.Items = Cases[I].Items;
    EXPECT_EQ(Scan(C), Cases[I].Ids) << "case " << I;
  }
  // With no constraint at all FirstRecord returns the end id -1.
  EXPECT_EQ(D->FirstRecord(nullptr), -1);
}

TEST_F(VirtualDataScan, RowIdEqualitySeeksWithoutReading) {
  TVirtualConstraint C;
  // Row-id equality positions by one SetRecordId call rather than walking rows, and after it
  // NextRecord ends without seeking again.
  C.Items = {Item(-1, ntEqual, IntV(5))};
  D->Pos = 0;
  EXPECT_EQ(D->FirstRecord(&C), 5);  // not checked to exist
  EXPECT_EQ(D->Pos, 5);
  EXPECT_EQ(D->SetIdCalls, 1);
  int32_t Calls = D->SetIdCalls;
  EXPECT_EQ(D->NextRecord(-1, C), -1);
  EXPECT_EQ(D->SetIdCalls, Calls);
  // Null, fractional or non-numeric row ids match no row and position nothing.
  for (TVirtualValue V : {TVirtualValue{}, FloatV(2.5), TextV("abc")}) {
    C.Items = {Item(-1, ntEqual, V)};
    EXPECT_EQ(D->FirstRecord(&C), -1);
  }
  EXPECT_EQ(D->SetIdCalls, Calls);
  // Text holding a whole number is accepted as a row id.
  C.Items = {Item(-1, ntEqual, TextV("3"))};
  EXPECT_EQ(D->FirstRecord(&C), 3);
}

TEST_F(VirtualDataScan, FieldAccess) {
  D->Pos = 3;
  // V starts holding 9 so that clearing it to empty on a null is visible.
  Variant V(int32_t(9));
  bool Null = false;
  D->GetFieldVariant(V, 1, Null);
  EXPECT_TRUE(Null);
  EXPECT_TRUE(V.IsEmpty());
  D->GetFieldVariant(V, 2, Null);
  EXPECT_FALSE(Null);
  EXPECT_EQ(V.AsString(), "c");
  // FindField ignores case and gives -1 for an unknown name.
  EXPECT_EQ(D->FindField("name"), 2);
  EXPECT_EQ(D->FindField("nope"), -1);
  EXPECT_EQ(D->GetFieldDataType(2), 1);
  // Field numbers out of range raise EListError for both type and scale.
  EXPECT_THROW(D->GetFieldDataType(3), EListError);
  EXPECT_THROW(D->GetFieldScale(-1), EListError);
}

TEST(VirtualData, PlansRegisterOnce) {
  auto D = New<TTestData>();
  TVirtualConstraint A;
  A.Items = {Item(0, ntEqual, IntV(1)), Item(2, ntLess, TextV("x"))};
  // FindConstraint gives a 0-based position or -1, while AddConstraint returns the new count. A
  // plan's identity is its fields, operations and argument indexes.
  EXPECT_EQ(D->FindConstraint(A), -1);
  EXPECT_EQ(D->AddConstraint(A), 1);
  TVirtualConstraint B = A;
  B.Items[0].Value = IntV(99);  // values are not part of a plan
  EXPECT_EQ(D->FindConstraint(B), 0);
  B.Items[1].ArgIndex = 2;
  EXPECT_EQ(D->FindConstraint(B), -1);
  EXPECT_EQ(D->AddConstraint(B), 2);
  // Position 1 is B, the second plan added.
  const TVirtualConstraint& Got = D->ConstraintAt(1);
  EXPECT_EQ(Got.Items.size(), 2u);
  EXPECT_EQ(Got.Items[1].ArgIndex, 2);
  EXPECT_THROW(D->ConstraintAt(2), EListError);
  EXPECT_THROW(D->ConstraintAt(-1), EListError);
  // Reset drops every registered plan.
  D->Reset();
  EXPECT_EQ(D->GetConstraintCount(), 0);
  EXPECT_EQ(D->ConstraintCount, 0);
}

// Find must return the first position that satisfies the key, the same as a
// linear walk over the sorted index.
TEST(VirtualData, LocalIndexFindMatchesLinearSearch) {
  auto D = New<TTestData>();
  // The fixed seed makes the 200 rows repeatable; about one ID in ten is null, and the other
  // columns never are.
  std::mt19937 Rng(1234);
  for (int I = 0; I < 200; ++I) {
    TRow R;
    bool Null = Rng() % 10 == 0;
    R.Cells = {Null ? Variant() : Variant(int64_t(Rng() % 40)), Variant(double(Rng() % 40) / 4),
               Variant(std::string(1, char('a' + Rng() % 20)))};
    D->Rows.push_back(R);
  }
  for (int32_t Field : {0, 1, 2}) {
    TVirtualConstraint C;
    // KeyItem 0 picks the item whose field orders the index; its operation and value are replaced
    // per query below.
    C.Items = {Item(Field, ntEqual, IntV(0))};
    C.KeyItem = 0;
    C.LocalIndex = D->AddIndex(C);
    TTestIndex* L = D->Index(C.LocalIndex);
    // Sorted, nulls first.
    for (int32_t P = 1; P < L->Count(); ++P)
      EXPECT_LE(L->CompareItems(&L->FieldObjs[Field], L->GetItem(P - 1), L->GetItem(P), vcBinary,
                                ""),
                0);
    int32_t Nulls = 0;
    for (auto& R : D->Rows) Nulls += R.Cells[Field].IsEmpty();
    EXPECT_EQ(L->FirstNonNull, Nulls);
    // Keys from -1 to 41 reach past the stored 0..39 on both sides. Float and text keys are given
    // as text so PrepareConstraint must type them, and a key of -1 on the text field becomes '`'.
    for (TExpressionType Op : {ntEqual, ntMore, ntLess, ntMoreEqual, ntLessEqual}) {
      for (int K = -1; K <= 41; ++K) {
        TVirtualConstraint Q = C;
        Q.Items[0].Operation = Op;
        Q.Items[0].Value = Field == 0   ? IntV(K)
                           : Field == 1 ? TextV(FloatToStr(K / 4.0))
                                        : TextV(std::string(1, char('a' + K)));
        D->PrepareConstraint(Q);
        ASSERT_TRUE(Q.Items[0].Typed);
        int32_t Expected = -1;
        // The oracle is the first sorted position from FirstNonNull whose value satisfies the
        // operation.
        for (int32_t P = L->FirstNonNull; P < L->Count() && Expected < 0; ++P) {
          const Variant& V = static_cast<TRow*>(L->GetItem(P))->Cells[Field];
          int32_t Cmp = Field == 2 ? CompareVirtualText(V.AsString(), Q.Items[0].Value.Value.AsString(), vcBinary)
                                   : (V.AsDouble() < (Field == 0 ? double(K) : K / 4.0) ? -1
                                      : V.AsDouble() > (Field == 0 ? double(K) : K / 4.0) ? 1 : 0);
          bool Ok = Op == ntEqual ? Cmp == 0 : Op == ntMore ? Cmp > 0 : Op == ntLess ? Cmp < 0
                    : Op == ntMoreEqual ? Cmp >= 0 : Cmp <= 0;
          if (Ok) Expected = P;
        }
        // Find also records its answer in CurrentIndex.
        EXPECT_EQ(L->Find(Q), Expected) << "field " << Field << " op " << int(Op) << " key " << K;
        EXPECT_EQ(Q.CurrentIndex, Expected);
        if (Expected >= 0) {
          EXPECT_EQ(L->CheckPosition(Expected, Q), Expected);
          // For equal and greater operations the position just before the first match must fail.
          // Less operations already match from the first non-null, so that check is skipped.
          if (Expected > L->FirstNonNull && Op != ntLess && Op != ntLessEqual) {
            EXPECT_EQ(L->CheckPosition(Expected - 1, Q), -1);
          }
        }
      }
    }
  }
}

TEST(VirtualData, LocalIndexEqualRunAndNulls) {
  auto D = New<TTestData>();
  // Sorted keys: null, null, 1, 2, 7, 7, 7, 9.
  for (Variant K : {Variant(int64_t(7)), Variant(), Variant(int64_t(1)), Variant(int64_t(7)),
                    Variant(int64_t(9)), Variant(), Variant(int64_t(2)), Variant(int64_t(7))})
    D->Rows.push_back(TRow{{K, Variant(0.0), Variant("x")}});
  TVirtualConstraint C;
  C.Items = {Item(0, ntEqual, IntV(7))};
  C.KeyItem = 0;
  C.LocalIndex = D->AddIndex(C);
  TTestIndex* L = D->Index(C.LocalIndex);
  EXPECT_EQ(L->FirstNonNull, 2);
  // Find lands on position 4, the first of the run of 7s.
  EXPECT_EQ(L->Find(C), 4);
  // A null key finds nothing, and null keys never satisfy a comparison.
  TVirtualConstraint N = C;
  N.Items[0].Value = TVirtualValue{};
  EXPECT_EQ(L->Find(N), -1);
  TVirtualConstraint Less = C;
  Less.Items[0].Operation = ntLess;
  // Less-than 7 matches from position 2, the key 1; positions 0 (null), 8 (past the end) and -3
  // all fail.
  EXPECT_EQ(L->Find(Less), 2);
  EXPECT_EQ(L->CheckPosition(0, Less), -1);
  EXPECT_EQ(L->CheckPosition(8, Less), -1);
  EXPECT_EQ(L->CheckPosition(-3, Less), -1);
  // An untyped text that is no number ends the search.
  TVirtualConstraint Bad = C;
  Bad.Items[0].Value = TextV("seven");
  EXPECT_EQ(L->Find(Bad), -1);
  // Removing a record with a null key keeps the first value in place.
  void* NullRow = L->GetItem(0);
  D->RemoveFromLocalIndexes(NullRow);
  EXPECT_EQ(L->Count(), 7);
  EXPECT_EQ(L->FirstNonNull, 1);
  EXPECT_EQ(L->Find(Less), 1);
  L->DeleteItem(99);  // ignored
  EXPECT_EQ(L->Count(), 7);
  // DropLocalIndex finds the index by the name AddIndex gave it.
  D->DropLocalIndex("idx0");
  EXPECT_EQ(D->LocalIndexes->Count(), 0);
}

TEST(VirtualData, PrepareConstraintTypesValues) {
  auto D = New<TTestData>();
  D->Rows.push_back(TRow{{Variant(int64_t(1)), Variant(1.0), Variant("a")}});
  TVirtualConstraint C;
  // Text "42" becomes an integer for the integer column and integer 3 a float for the float
  // column. Text that is no number stays untyped, and an integer stays untyped for the text
  // column. The row-id item is not converted.
  C.Items = {Item(0, ntEqual, TextV("42")), Item(1, ntEqual, IntV(3)),
             Item(1, ntEqual, TextV("2.5")), Item(1, ntEqual, TextV("x")),
             Item(2, ntEqual, TextV("s")), Item(2, ntEqual, IntV(1)), Item(0, ntEqual, TextV("4x")),
             Item(-1, ntEqual, TextV("1"))};
  C.KeyItem = 0;
  C.LocalIndex = D->AddIndex(C);
  D->PrepareConstraint(C);
  EXPECT_EQ(C.Items[0].Value.ValueType, vrInteger);
  EXPECT_EQ(C.Items[0].Value.IntValue, 42);
  EXPECT_EQ(C.Items[0].Value.Value.AsInt64(), 42);
  EXPECT_TRUE(C.Items[0].Typed);
  EXPECT_EQ(C.Items[1].Value.ValueType, vrFloat);
  EXPECT_EQ(C.Items[1].Value.FloatValue, 3.0);
  EXPECT_EQ(C.Items[2].Value.FloatValue, 2.5);
  EXPECT_FALSE(C.Items[3].Typed);
  EXPECT_EQ(C.Items[3].Value.ValueType, vrAnsiString);
  EXPECT_TRUE(C.Items[4].Typed);
  EXPECT_FALSE(C.Items[5].Typed);
  EXPECT_FALSE(C.Items[6].Typed);
  EXPECT_EQ(C.Items[7].Value.ValueType, vrAnsiString);  // the row id is left alone
  // A plan whose local index is gone falls back to a scan.
  TVirtualConstraint Gone;
  // Index 5 does not exist, so preparation clears it to -1.
  Gone.LocalIndex = 5;
  D->PrepareConstraint(Gone);
  EXPECT_EQ(Gone.LocalIndex, -1);
}

TEST(VirtualData, DateTimeTexts) {
  // Expected values: Python's datetime, days since 1899-12-30.
  struct {
    uint16_t Type;
    std::string Text;
    double Expected;
  } Cases[] = {
      {23, "2024-03-01 13:45:10", 45352.57303240741},
      {21, "2024-03-01", 45352.0},
      {23, "1999-12-31 23:59:59.5", 36525.999994212965},
      {23, "not a date", 0},
  };
  for (const auto& C : Cases)
    EXPECT_NEAR(StrToDateTimeVirtual(C.Type, C.Text), C.Expected, 1e-9) << C.Text;
}

TEST(VirtualData, PlainDateTextsReadAsTheirBlankedForms) {
  // A text in the engine's own form is read at once; the same text between
  // blanks takes the general road. Both must give the same instant, the
  // fraction of a second rounded alike (the last half millisecond of a day
  // stays in it).
  const char* Texts[] = {
      "2024-03-01 13:45:10",      "2024-03-01",
      "1999-12-31 23:59:59.5",    "2024-03-01 13:45:10.1234567",
      "2024-03-01 23:59:59.9996", "1899-12-29 06:00:00.250",
      "1899-12-30 00:00:00.0004", "1800-06-15 23:59:59.9999",
      "9999-12-31 23:59:59.999",  "0100-01-01 00:00:00.001",
  };
  // Every text is tried as each of three date kinds, plain and padded with blanks.
  for (uint16_t Type : {uint16_t(21), uint16_t(22), uint16_t(23)}) {
    for (const char* T : Texts) {
      TDateTime Plain = -1, Blanked = -2;
      const bool PlainRead = TryStrToDateTimeVirtual(Type, T, Plain);
      const bool BlankedRead = TryStrToDateTimeVirtual(Type, std::string(" ") + T + " ", Blanked);
      EXPECT_TRUE(PlainRead) << T << " type " << Type;
      EXPECT_EQ(PlainRead, BlankedRead) << T << " type " << Type;
      EXPECT_EQ(Plain, Blanked) << T << " type " << Type;
    }
  }
}

TEST(VirtualData, PlainDateTextTakesTAndZAfterAnyYearAndKeepsANul) {
  using namespace std::string_literals;
  const struct {
    std::string Given, Plain;
  } Cases[] = {
      {"98-7-13T10:00", "98-7-13 10:00"},
      {"098-7-13 10:00Z", "098-7-13 10:00"},
      {"8-7-13T10:00:00.5Z", "8-7-13 10:00:00.5"},
      {" 1998-07-13T10:00:00,25Z\t", "1998-07-13 10:00:00,25"},
      {"13:00:52Z", "13:00:52"},
      {"13:00:52.2Z", "13:00:52.2"},
      {"9:05Z", "9:05"},
      // A year of five digits, an hour of three, a 'T' or 'Z' without a
      // digit beside it: no such form.
      {"19998-7-13T10:00", "19998-7-13T10:00"},
      {"130:00Z", "130:00Z"},
      {"98-7-13T", "98-7-13T"},
      {"13:00:52.Z", "13:00:52.Z"},
      {"T13:00", "T13:00"},
      // A NUL is no blank: it stays (and so does a 'Z' before it), and the
      // text is no date.
      {"\0" "1998-07-13"s, "\0" "1998-07-13"s},
      {"1998-07-13T10:00Z\0"s, "1998-07-13 10:00Z\0"s},
  };
  // PlainDateText turns a 'T' between date and time into a blank and drops a trailing 'Z' and the
  // outer blanks. Anything else comes back unchanged.
  for (const auto& C : Cases) EXPECT_EQ(PlainDateText(C.Given), C.Plain) << C.Given;
  TDateTime When = 0;
  // A NUL beside a date keeps it from reading as one.
  EXPECT_FALSE(TryStrToDateTimeVirtual(23, "1998-07-13\0"s, When));
  EXPECT_FALSE(TryStrToDateTimeVirtual(23, "\0" "13:00"s, When));
}

TEST(VirtualData, ValueToVariantTable) {
  auto D = New<TTestData>();
  // The MONEY type description makes field "cur" convert to currency.
  TSpecificTypeDesc Money("MONEY", 18, -1, -1);
  D->Fields = {Fld("i", 9), Fld("d", 15), Fld("s", 1), Fld("b", 26), Fld("dt", 23), Fld("bcd", 19),
               Fld("cur", 10), Fld("bin", 31), Fld("w", 33), Fld("z", 40)};
  D->Fields[6].TypeDesc = &Money;
  struct {
    int32_t Field;
    TVirtualValue Value;
    bool Ok;
    uint16_t Kind;
    std::string Text;
  } Cases[] = {
      {0, IntV(5), true, varInt64, "5"},
      {0, TextV("12"), true, varInt64, "12"},
      {0, TextV("x"), false, varEmpty, ""},
      {1, TextV("2.5"), true, varDouble, "2.5"},
      {1, TextV("2,5x"), false, varEmpty, ""},
      {2, IntV(5000000000), true, varString, "5000000000"},  // no 32-bit truncation
      {2, FloatV(0.25), true, varString, "0.25"},
      {3, IntV(0), true, varBoolean, "False"},
      {3, TextV("true"), true, varBoolean, "True"},
      {3, TextV("maybe"), false, varEmpty, ""},
      {5, TVirtualValue{}, true, varDouble, "0"},
      {5, TextV("1.25"), true, varDouble, "1.25"},
      {6, TextV("1.5"), true, varCurrency, "1.5"},
      {6, FloatV(2.25), true, varCurrency, "2.25"},
      {7, TextV("ab"), true, uint16_t(varArray | varByte), ""},
      {8, IntV(7), true, varString, "7"},
      {9, TextV("x"), true, varEmpty, ""},
      {2, TVirtualValue{}, true, varEmpty, ""},
  };
  // V starts as integer 1 so a failed conversion is seen to leave it empty. A null value gives 0
  // for the bcd field but empty for text, and field "z" accepts text yet yields empty.
  for (size_t I = 0; I < std::size(Cases); ++I) {
    const auto& C = Cases[I];
    Variant V(int32_t(1));
    EXPECT_EQ(D->ValueToVariant(C.Field, C.Value, V), C.Ok) << "case " << I;
    EXPECT_EQ(V.VarType(), C.Kind) << "case " << I;
    if (!C.Text.empty()) {
      EXPECT_EQ(V.AsString(), C.Text) << "case " << I;
    }
  }
  Variant V;
  EXPECT_TRUE(D->ValueToVariant(4, TextV("2024-03-01"), V));
  EXPECT_EQ(V.VarType(), varDate);
  EXPECT_DOUBLE_EQ(V.AsDouble(), 45352.0);
  EXPECT_TRUE(D->ValueToVariant(7, TextV("ab"), V));
  // Binary text arrives as a byte array holding the text's bytes.
  EXPECT_EQ(VarArrayToBytes(V), (TBytes{'a', 'b'}));
  // Field 10 is past the ten fields, so the lookup raises EListError.
  EXPECT_THROW(D->ValueToVariant(10, TextV("x"), V), EListError);
}

}  // namespace
