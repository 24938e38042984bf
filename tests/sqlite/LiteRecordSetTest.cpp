// The SQLite record set: describing result columns, reading rows in blocks,
// closing; and the row readers, checked against what Python's sqlite3 (with
// uuid) reads for the same SQL.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "memdata/MemData.h"
#include "core/CREncoding.h"
#include "core/CRTimeStamp.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"
#include "common/SQLiteFixture.h"
#include "sqlite/LiteClassesVirtual.h"
#include "sqlite/LiteDataTypeMapVirtual.h"

using namespace ax;

namespace {

using testtools::MemoryConnection;
using testtools::RecordSetOn;

void Exec(TSQLiteConnection& C, const std::string& SQL) {
  TSQLite3API& A = *C.GetAPI();
  const char* P = SQL.c_str();
  while (P && *P) {
    sqlite3_stmt* S = nullptr;
    const char* Tail = nullptr;
    ASSERT_EQ(A.sqlite3_prepare_v2(C.GetDatabaseHandle(), P, -1, &S, &Tail), SQLITE_OK) << P;
    if (S) {
      int R;
      while ((R = A.sqlite3_step(S)) == SQLITE_ROW) {
      }
      EXPECT_EQ(R, SQLITE_DONE) << P;
      A.sqlite3_finalize(S);
    }
    P = Tail;
  }
}

// Every row as its fields' variants.
std::vector<std::vector<Variant>> ReadVariants(TSQLiteRecordSet& Rs) {
  std::vector<std::vector<Variant>> Rows;
  void* Buf = Rs.AllocRecBuf();
  Rs.SetToBegin();
  for (;;) {
    Rs.GetNextRecord(Buf);
    if (Rs.IsEof()) break;
    Rows.emplace_back(size_t(Rs.FieldDescs->Count()));
    for (int32_t I = 0; I < Rs.FieldDescs->Count(); ++I)
      Rs.ReadFieldAsVariant(*Rs.FieldDescs->GetItems(I), Buf, Rows.back()[size_t(I)]);
  }
  Rs.FreeRecBuf(Buf);
  return Rows;
}

// Every row as its fields' variants in text form, "|" between fields,
// "<null>" for NULL.
std::vector<std::string> ReadAll(TSQLiteRecordSet& Rs) {
  std::vector<std::string> Rows;
  for (std::vector<Variant>& Values : ReadVariants(Rs)) {
    std::string Row;
    for (size_t I = 0; I < Values.size(); ++I) {
      Variant& V = Values[I];
      if (I) Row += '|';
      if (V.IsNull()) {
        Row += "<null>";
      } else if (V.IsArray()) {
        const uint8_t* B = VarArrayBytes(V);
        Row.append(reinterpret_cast<const char*>(B), size_t(VarArrayHighBound(V, 1) + 1));
      } else {
        Row += V.AsString();
      }
    }
    Rows.push_back(Row);
  }
  return Rows;
}

using testtools::MessageOf;

}  // namespace

TEST(SQLiteRecordSet, ConnectionAnswersTheRecordSetClass) {
  auto C = MemoryConnection();
  EXPECT_STREQ(C->GetRecordSetClass().ClassName(), "TSQLiteRecordSet");
}

TEST(SQLiteRecordSet, SimpleSelectReadsRows) {
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE t(a INTEGER, b VARCHAR(10)); INSERT INTO t VALUES(1,'x'),(2,NULL);");
  auto Rs = RecordSetOn(*C, "SELECT a, b FROM t ORDER BY a");
  Rs->Open();
  EXPECT_EQ(ReadAll(*Rs), (std::vector<std::string>{"1|x", "2|<null>"}));
}

namespace {

struct TDescribed {
  uint16_t DataType;
  uint16_t SubDataType;
  int32_t Length;
  int32_t Scale;
};

TDescribed DescribeOne(const std::string& Decl, const std::vector<std::pair<int32_t, bool>>& ConnProps,
                       const std::vector<std::pair<int32_t, bool>>& RsProps) {
  auto C = New<TSQLiteConnection>();
  C->SetProp(pcDatabase, std::string(":memory:"));
  for (auto& P : ConnProps) C->SetProp(P.first, P.second);
  C->Connect("");
  Exec(*C, "CREATE TABLE t(c " + Decl + ")");
  auto Rs = RecordSetOn(*C, "SELECT c FROM t");
  for (auto& P : RsProps) Rs->SetProp(P.first, P.second);
  Rs->Open();
  TFieldDesc* F = Rs->FieldDescs->GetItems(0);
  return {F->DataType, F->SubDataType, F->Length, F->Scale};
}

}  // namespace

TEST(SQLiteRecordSet, DescribesDeclaredTypes) {
  const std::pair<int32_t, bool> Unicode{pcUseUnicode, true}, Bcd{pcEnableBCD, true},
      FmtBcd{pcEnableFMTBCD, true}, Int64{pcLiteInteger64, true};
  const std::pair<int32_t, bool> ShortStrings{pcLongStrings, false},
      UnknownAsString{pcLiteUnknownLengthAsString, true};
  struct {
    const char* Decl;
    std::vector<std::pair<int32_t, bool>> Conn, Rs;
    TDescribed Want;
  } Cases[] = {
      {"INTEGER", {}, {}, {tcSInt32, 0, 0, 0}},
      {"INTEGER", {Int64}, {}, {tcSInt64, 0, 0, 0}},
      {"TEXT", {}, {}, {tcLobAnsi, 0, 0, 0}},
      {"TEXT", {Unicode}, {}, {tcLobWide, 0, 0, 0}},
      // Without Unicode a character takes up to 4 bytes.
      {"VARCHAR(300)", {}, {}, {tcAnsiStr, tcAnsiStr, 1200, 0}},
      {"VARCHAR(300)", {Unicode}, {}, {tcWideStr, tcAnsiStr, 300, 0}},
      {"VARCHAR(300)", {}, {ShortStrings}, {tcLobAnsi, tcAnsiStr, 300, 0}},
      {"VARCHAR", {}, {}, {tcLobAnsi, tcAnsiStr, 0, 0}},
      {"VARCHAR", {}, {UnknownAsString}, {tcAnsiStr, tcAnsiStr, 8192, 0}},
      {"CHAR(5)", {Unicode}, {}, {tcWideStr, tcAnsiFixedStr, 5, 0}},
      {"NUMERIC(10,2)", {}, {}, {tcReal64, 0, 10, 2}},
      {"NUMERIC(10,2)", {Bcd}, {}, {tcBcd, 0, 10, 2}},
      {"NUMERIC(10,2)", {FmtBcd}, {}, {tcBcdFmt, 0, 10, 2}},
      // A count of ten-thousandths holds 14 digits before the point: a wider
      // declaration is read as a packed decimal, which keeps every digit.
      {"NUMERIC(40,10)", {Bcd}, {}, {tcBcdFmt, 0, 32, 10}},
      {"NUMERIC(18,0)", {Bcd}, {}, {tcBcdFmt, 0, 18, 0}},
      {"NUMERIC(18,4)", {Bcd}, {}, {tcBcd, 0, 18, 4}},
      {"DATETIME", {}, {}, {tcSqlStamp, tcDateTimeVal, 0, 6}},
      {"TIMESTAMP", {}, {}, {tcSqlStamp, tcDateTimeVal, 0, 6}},
      {"TIME", {}, {}, {tcSqlTimeInStamp, 0, 0, 6}},
      {"DATE", {}, {}, {tcDate, 0, 0, 0}},
      {"BOOL", {}, {}, {tcBool, 0, 0, 0}},
      {"BINARY(4)", {}, {}, {tcBinVar, 0, 4, 0}},
      {"BLOB", {}, {}, {tcLobBinary, 0, 0, 0}},
      {"GUID", {}, {}, {tcGuidStr, 0, 38, 0}},
      {"MONEY", {}, {}, {tcMoney, 0, 0, 0}},
      {"SMALLINT", {}, {}, {tcSInt16, 0, 0, 0}},
  };
  for (auto& K : Cases) {
    TDescribed D = DescribeOne(K.Decl, K.Conn, K.Rs);
    EXPECT_EQ(D.DataType, K.Want.DataType) << K.Decl;
    EXPECT_EQ(D.SubDataType, K.Want.SubDataType) << K.Decl;
    EXPECT_EQ(D.Length, K.Want.Length) << K.Decl;
    EXPECT_EQ(D.Scale, K.Want.Scale) << K.Decl;
  }
}

TEST(SQLiteRecordSet, ExpressionColumnValuesKeepTheirStorageClass) {
  auto C = MemoryConnection();
  // A column without a declared type holds each value as the engine gives
  // it, row by row: a later row of another storage class is neither cut to
  // the first row's type nor turned into text.
  auto Rs = RecordSetOn(*C,
                        "SELECT 5 UNION ALL SELECT 2.5 UNION ALL SELECT 'abc' UNION ALL "
                        "SELECT x'00ff' UNION ALL SELECT NULL UNION ALL SELECT ''");
  Rs->Open();
  TFieldDesc* F = Rs->FieldDescs->GetItems(0);
  EXPECT_EQ(F->DataType, tcVariantBox);
  std::vector<uint16_t> Kinds;
  for (const std::vector<Variant>& Row : ReadVariants(*Rs)) {
    const Variant& V = Row[0];
    Kinds.push_back(V.VarType());
    if (V.VarType() == varInt64) EXPECT_EQ(V.AsInt64(), 5);
    if (V.VarType() == varDouble) EXPECT_EQ(V.AsDouble(), 2.5);
  }
  EXPECT_EQ(Kinds, (std::vector<uint16_t>{varInt64, varDouble, varString, varArray | varByte,
                                           varNull, varString}));
  EXPECT_EQ(ReadAll(*Rs), (std::vector<std::string>{"5", "2.5", "abc", std::string("\0\xff", 2),
                                                     "<null>", ""}));
  // In an empty result nothing is pending: the column still takes any value.
  auto Empty = RecordSetOn(*C, "SELECT 1 + 1 WHERE 0");
  Empty->Open();
  EXPECT_EQ(Empty->FieldDescs->GetItems(0)->DataType, tcVariantBox);
  EXPECT_TRUE(ReadAll(*Empty).empty());
  EXPECT_EQ(Empty->GetCommand()->GetCursorState(), csInactive);
}

TEST(SQLiteRecordSet, ReadsInBlocksAndFinalizesAfterTheLastRow) {
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE n(i INTEGER)");
  Exec(*C, "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 60) "
           "INSERT INTO n SELECT i FROM r");
  auto Rs = RecordSetOn(*C, "SELECT i FROM n ORDER BY i");
  Rs->Open();
  std::vector<int32_t> Counts{Rs->GetRecordCount()};
  EXPECT_NE(Rs->SQLiteCommand->Statement, nullptr);
  while (Rs->Fetch(false)) Counts.push_back(Rs->GetRecordCount());
  EXPECT_EQ(Counts, (std::vector<int32_t>{25, 50, 60}));
  EXPECT_EQ(Rs->SQLiteCommand->Statement, nullptr);
  std::vector<std::string> Rows = ReadAll(*Rs);
  ASSERT_EQ(Rows.size(), 60u);
  EXPECT_EQ(Rows.front(), "1");
  EXPECT_EQ(Rows.back(), "60");
  Rs->Close();
  // Open again: the same rows.
  Rs->Open();
  Rs->FetchAllRows();
  EXPECT_EQ(Rs->GetRecordCount(), 60);
}

TEST(SQLiteRecordSet, ExplicitlyPreparedKeepsItsStatement) {
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE n(i INTEGER); INSERT INTO n VALUES (1), (2), (3)");
  auto Rs = RecordSetOn(*C, "SELECT i FROM n ORDER BY i");
  Rs->Prepare();
  ASSERT_NE(Rs->SQLiteCommand->Statement, nullptr);
  Rs->Open();
  EXPECT_EQ(ReadAll(*Rs), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_NE(Rs->SQLiteCommand->Statement, nullptr);
  Rs->Close();
  Rs->Open();
  EXPECT_EQ(ReadAll(*Rs), (std::vector<std::string>{"1", "2", "3"}));
  Rs->Close();
  Rs->Unprepare();
  EXPECT_EQ(Rs->SQLiteCommand->Statement, nullptr);
}

TEST(SQLiteRecordSet, PreparedExpressionColumnTakesEachFirstValuesType) {
  // A prepared statement opened again keeps its fields while an expression
  // column's first value keeps its storage class, and is described as a new
  // statement would be when it changes (or when the result is empty).
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE t(x)");
  const std::string SQL = "SELECT max(x) AS m, count(*) AS n FROM t";
  auto Rs = RecordSetOn(*C, SQL);
  Rs->Prepare();
  struct {
    const char* Change;
    const char* Rows;
  } Steps[] = {
      {"INSERT INTO t VALUES (5)", "5|1"},
      {"INSERT INTO t VALUES (7)", "7|2"},
      {"DELETE FROM t; INSERT INTO t VALUES ('abc')", "abc|1"},
      {"DELETE FROM t", "<null>|0"},
      {"INSERT INTO t VALUES (2.5)", "2.5|1"},
      {"INSERT INTO t VALUES (1.5)", "2.5|2"},
  };
  int64_t Version = -1;
  int32_t LastType = -1;
  for (const auto& S : Steps) {
    Exec(*C, S.Change);
    Rs->Open();
    EXPECT_EQ(ReadAll(*Rs), (std::vector<std::string>{S.Rows})) << S.Change;
    auto Fresh = RecordSetOn(*C, SQL);
    Fresh->Open();
    for (int32_t I = 0; I < 2; ++I) {
      auto* Got = static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(I));
      auto* Want = static_cast<TCRFieldDesc*>(Fresh->FieldDescs->GetItems(I));
      EXPECT_EQ(Got->DBType, Want->DBType) << S.Change << " column " << I;
      EXPECT_EQ(Got->DataType, Want->DataType) << S.Change << " column " << I;
    }
    // Fields described again only where the first value's kind changed.
    const int32_t Type = static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(0))->DBType;
    if (Type == LastType) EXPECT_EQ(Rs->FieldsVersion(), Version) << S.Change;
    LastType = Type;
    Version = Rs->FieldsVersion();
    Rs->Close();
  }
  EXPECT_NE(Rs->SQLiteCommand->Statement, nullptr);
}

TEST(SQLiteRecordSet, PreparedStatementWhoseSchemaChangedIsDescribedAnew) {
  // The engine compiles a kept statement again when its tables change: the
  // fields follow the columns it then gives (more, renamed, fewer).
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1)");
  auto Rs = RecordSetOn(*C, "SELECT * FROM t");
  Rs->Prepare();
  auto Names = [&] {
    std::string R;
    for (int32_t I = 0; I < Rs->FieldDescs->Count(); ++I)
      R += (I ? "," : "") + Rs->FieldDescs->GetItems(I)->Name;
    return R;
  };
  struct {
    const char* Change;
    const char* Names;
    const char* Row;
  } Steps[] = {
      {"", "a", "1"},
      {"ALTER TABLE t ADD COLUMN b VARCHAR(10) DEFAULT 'x'", "a,b", "1|x"},
      {"ALTER TABLE t RENAME COLUMN b TO c", "a,c", "1|x"},
      {"ALTER TABLE t DROP COLUMN a", "c", "x"},
      {"ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 7", "c,d", "x|7"},
  };
  for (const auto& S : Steps) {
    if (*S.Change) Exec(*C, S.Change);
    Rs->Open();
    EXPECT_EQ(Names(), S.Names) << S.Change;
    EXPECT_EQ(ReadAll(*Rs), (std::vector<std::string>{S.Row})) << S.Change;
    Rs->Close();
  }
}

TEST(SQLiteRecordSet, StatementWithoutRowsIsRefused) {
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1)");
  auto Rs = RecordSetOn(*C, "UPDATE t SET a = 2");
  EXPECT_EQ(MessageOf([&] { Rs->Open(); }), "SQL statement doesn't return rows");
  EXPECT_EQ(Rs->SQLiteCommand->Statement, nullptr);
}

TEST(SQLiteRecordSet, EngineErrorWhileFetchingKeepsRowsReadBefore) {
  auto C = MemoryConnection();
  // abs() of the smallest integer overflows on the third row.
  Exec(*C, "CREATE TABLE n(i INTEGER); INSERT INTO n VALUES (1), (2), (-9223372036854775808)");
  auto Rs = RecordSetOn(*C, "SELECT abs(i) FROM n ORDER BY rowid");
  Rs->SetProp(pcFetchRows, int32_t(1));
  Rs->Open();
  EXPECT_THROW(Rs->FetchAllRows(), ESQLiteError);
  EXPECT_EQ(Rs->GetRecordCount(), 2);
}

TEST(SQLiteRecordSet, Properties) {
  auto C = MemoryConnection();
  auto Rs = RecordSetOn(*C, "SELECT 1");
  Variant V;
  for (int32_t P : {pcLiteUnknownLengthAsString, pcLiteDetectTypesFromData,
                    pcLiteAutoIncAsAutoInc}) {
    ASSERT_TRUE(Rs->GetProp(P, V));
    EXPECT_FALSE(V.AsBoolean()) << P;
    Rs->SetProp(P, true);
    ASSERT_TRUE(Rs->GetProp(P, V));
    EXPECT_TRUE(V.AsBoolean()) << P;
  }
  EXPECT_TRUE(Rs->SetProp(pcLiteAllValuesAsText, true));
  EXPECT_TRUE(Rs->AllValuesAsText);
  EXPECT_NE(MessageOf([&] { Rs->GetProp(pcLiteAllValuesAsText, V); }).find("Internal error in"),
            std::string::npos);
  ASSERT_TRUE(Rs->GetProp(pcFetchAll, V));
  EXPECT_FALSE(V.AsBoolean());
  EXPECT_EQ(Rs->FetchRows, 25);
}

TEST(SQLiteRecordSet, AutoIncrementAndIdentity) {
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
           "CREATE TABLE k(x INTEGER, y INTEGER, PRIMARY KEY (x, y));"
           "INSERT INTO a(v) VALUES ('p'); INSERT INTO k VALUES (1, 2)");
  for (bool On : {false, true}) {
    auto Rs = RecordSetOn(*C, "SELECT id, v FROM a");
    Rs->SetProp(pcLiteAutoIncAsAutoInc, On);
    Rs->Open();
    auto* F = static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(0));
    EXPECT_TRUE(F->IsAutoIncrement);
    EXPECT_TRUE(F->IsKey);
    EXPECT_EQ(F->DataType, On ? uint16_t(tcLiteAutoInc) : uint16_t(tcSInt32));
    EXPECT_EQ(ReadAll(*Rs), (std::vector<std::string>{"1|p"}));
  }
  auto Rs = RecordSetOn(*C, "SELECT x, y FROM k");
  Rs->Open();
  for (int32_t I = 0; I < 2; ++I) {
    auto* F = static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(I));
    EXPECT_TRUE(F->IsKey);
    EXPECT_FALSE(F->IsAutoIncrement);
    ASSERT_NE(F->TableInfo, nullptr);
  }
  EXPECT_EQ(Rs->GetTablesInfo()->GetCount(), 1);
}

TEST(SQLiteRecordSetReader, ValuesByDeclaredType) {
  const std::pair<int32_t, bool> Bcd{pcEnableBCD, true};
  struct {
    const char* Decl;
    const char* Value;  // SQL expression inserted
    std::vector<std::pair<int32_t, bool>> Conn;
    const char* Want;
  } Cases[] = {
      {"VARCHAR(10)", "'abcdefghij'", {{pcUseUnicode, true}}, "abcdefghij"},
      {"BINARY(4)", "x'01020304'", {}, "\x01\x02\x03\x04"},
      {"NUMERIC(10,4)", "3", {Bcd}, "3"},
      {"NUMERIC(10,4)", "1.23456", {Bcd}, "1.2346"},
      // Decimals read digit for digit: a whole 18-digit value, a double's
      // own digits (0.1 is not 0.1000000000000000055511151231257827).
      {"NUMERIC(18,0)", "-123456789012345678", {Bcd}, "-123456789012345678"},
      {"NUMERIC(18,4)", "922337203685477", {Bcd}, "922337203685477"},
      {"NUMERIC(18,4)", "12345678901.2345", {Bcd}, "12345678901.2345"},
      {"NUMERIC(20,10)", "0.1", {Bcd}, "0.1"},
      {"BOOL", "7", {}, "True"},
      {"BOOL", "0", {}, "False"},
      {"INTEGER", "-5", {}, "-5"},
      {"BIGINT", "9223372036854775807", {}, "9223372036854775807"},
      {"DOUBLE", "0.5", {}, "0.5"},
      {"TEXT", "'é€'", {}, "é€"},
      {"TEXT", "'é€'", {{pcUseUnicode, true}}, "é€"},
      {"GUID", "'{00112233-4455-6677-8899-AABBCCDDEEFF}'", {},
       "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
  };
  for (auto& K : Cases) {
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, std::string(":memory:"));
    for (auto& P : K.Conn) C->SetProp(P.first, P.second);
    C->Connect("");
    Exec(*C, std::string("CREATE TABLE t(c ") + K.Decl + "); INSERT INTO t VALUES (" + K.Value +
                 "), (NULL), (" + K.Value + ")");
    auto Rs = RecordSetOn(*C, "SELECT c FROM t ORDER BY rowid");
    SCOPED_TRACE(std::string(K.Decl) + " " + K.Value);
    std::vector<std::string> Rows;
    EXPECT_NO_THROW({
      Rs->Open();
      Rows = ReadAll(*Rs);
    });
    EXPECT_EQ(Rows, (std::vector<std::string>{K.Want, "<null>", K.Want})) << K.Decl << " " << K.Value;
  }
}

// A value its field cannot hold as it stands is refused with an error naming
// the field: never cut to the declared length, read as day 0 or as the number
// 0. A type cast that names a length cuts to it, as it asks.
TEST(SQLiteRecordSetReader, ValuesTheFieldCannotTakeAreRefused) {
  struct {
    const char* Decl;
    const char* Value;  // SQL expression inserted
    const char* Want;   // the error, or the row read
    int32_t CastLength = -1;
  } Cases[] = {
      {"VARCHAR(10)", "'abcdefghijklmnop'",
       "'abcdefghijklmnop' in the c field is longer than its 10 characters"},
      {"CHAR(3)", "'abcdef'", "'abcdef' in the c field is longer than its 3 characters"},
      {"BINARY(4)", "x'010203040506'", "X'010203040506' in the c field is longer than its 4 bytes"},
      {"GUID", "'{00112233-4455-6677-8899-AABBCCDDEEFF}x'",
       "'{00112233-4455-6677-8899-AABBCCDDEEFF}x' in the c field is longer than its 38 bytes"},
      // a type cast's length refuses a longer value too, never cuts it
      {"VARCHAR(100)", "'abcdefghijklmnop'",
       "'abcdefghijklmnop' in the c field is longer than its 8 characters", 8},
      {"VARCHAR(100)", "'abcdefgh'", "abcdefgh", 8},
      {"DATETIME", "'2020-02-30'", "'2020-02-30' in the c field is not a valid date and time"},
      {"DATETIME", "'2020-13-45 10:00:00'",
       "'2020-13-45 10:00:00' in the c field is not a valid date and time"},
      {"DATE", "''", "'' in the c field is not a valid date"},
      {"DATE", "'x'", "'x' in the c field is not a valid date"},
      {"TIME", "'zz'", "'zz' in the c field is not a valid time"},
      {"TIMESTAMP", "'a.b'", "'a.b' in the c field is not a valid date and time"},
      {"DOUBLE", "'x'", "'x' in the c field is not a number"},
      {"DOUBLE", "x'01'", "X'01' in the c field is not a number"},
      {"REAL", "'1.5x'", "'1.5x' in the c field is not a number"},
      {"BOOL", "'yes'", "'yes' in the c field is not a yes/no value"},
      {"BOOL", "0.5", "True"},
  };
  for (const auto& K : Cases) {
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, std::string(":memory:"));
    C->SetProp(pcUseUnicode, true);
    C->Connect("");
    if (K.CastLength >= 0)
      C->GetMapRules()->AddDBTypeRule("", liteVarChar, -1, -1, -1, -1, tcWideStr, K.CastLength,
                                      -1, false, "");
    Exec(*C, std::string("CREATE TABLE t(c ") + K.Decl + "); INSERT INTO t VALUES (" + K.Value +
                 ")");
    auto Rs = RecordSetOn(*C, "SELECT c FROM t");
    std::vector<std::string> Rows;
    const std::string Error = MessageOf([&] {
      Rs->Open();
      Rows = ReadAll(*Rs);
    });
    if (Error == "no exception")
      EXPECT_EQ(Rows, std::vector<std::string>{K.Want}) << K.Decl << " " << K.Value;
    else
      EXPECT_EQ(Error, K.Want) << K.Decl << " " << K.Value;
  }
}

TEST(SQLiteRecordSetReader, BcdOutOfRangeIsAnErrorNotAWrappedValue) {
  auto C = New<TSQLiteConnection>();
  C->SetProp(pcDatabase, std::string(":memory:"));
  C->SetProp(pcEnableBCD, true);
  C->Connect("");
  Exec(*C, "CREATE TABLE t(c NUMERIC(18,4)); INSERT INTO t VALUES (9223372036854775807)");
  auto Rs = RecordSetOn(*C, "SELECT c FROM t");
  EXPECT_EQ(MessageOf([&] { Rs->Open(); }), "'9223372036854775807' is not a valid BCD value");
}

// An integer is read whole or refused: never cut to a narrower field.
TEST(SQLiteRecordSetReader, IntegersBeyondTheFieldWidthAreNeverCut) {
  struct {
    const char* Schema;  // run before the query; empty for none
    const char* SQL;
    bool Integer64;
    const char* Want;  // the row, or the error message
  } Cases[] = {
      {"", "SELECT 5000000000", false, "5000000000"},
      {"", "SELECT -2147483649", false, "-2147483649"},
      {"", "SELECT count(*) * 3000000000 FROM (SELECT 1 UNION SELECT 2)", false, "6000000000"},
      {"", "SELECT 9223372036854775807", false, "9223372036854775807"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (2147483647), (-2147483648)",
       "SELECT group_concat(c) FROM t", false, "2147483647,-2147483648"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (2147483647)", "SELECT c FROM t", false,
       "2147483647"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (-2147483648)", "SELECT c FROM t", false,
       "-2147483648"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (5000000000)", "SELECT c FROM t", false,
       "Value is out of range: 5000000000 in the c field"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (-2147483649)", "SELECT c FROM t", false,
       "Value is out of range: -2147483649 in the c field"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (5000000000)", "SELECT c FROM t", true,
       "5000000000"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (1e12)", "SELECT c FROM t", false,
       "Value is out of range: 1000000000000 in the c field"},
      {"CREATE TABLE t(c SMALLINT); INSERT INTO t VALUES (70000)", "SELECT c FROM t", false,
       "Value is out of range: 70000 in the c field"},
      {"CREATE TABLE t(c SMALLINT); INSERT INTO t VALUES (-32768)", "SELECT c FROM t", false,
       "-32768"},
      // A float beyond 64 bits in a 64-bit column: refused, not the nearest bound.
      {"CREATE TABLE t(c BIGINT); INSERT INTO t VALUES (1e30)", "SELECT c FROM t", false,
       "Value is out of range: 1.0e+30 in the c field"},
      {"CREATE TABLE t(c BIGINT); INSERT INTO t VALUES (-9.3e18)", "SELECT c FROM t", false,
       "Value is out of range: -9.3e+18 in the c field"},
      // Nor is a fraction dropped, nor a text read as the number it begins with.
      {"CREATE TABLE t(c BIGINT); INSERT INTO t VALUES (2.5)", "SELECT c FROM t", false,
       "2.5 in the c field is not an integer"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (2147483647.5)", "SELECT c FROM t", false,
       "2147483647.5 in the c field is not an integer"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (3.0)", "SELECT c FROM t", false, "3"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES ('12abc')", "SELECT c FROM t", false,
       "'12abc' in the c field is not an integer"},
      {"CREATE TABLE t(c INTEGER); INSERT INTO t VALUES (x'01')", "SELECT c FROM t", false,
       "X'01' in the c field is not an integer"},

  };
  for (const auto& K : Cases) {
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, std::string(":memory:"));
    C->SetProp(pcLiteInteger64, K.Integer64);
    C->Connect("");
    if (*K.Schema) Exec(*C, K.Schema);
    auto Rs = RecordSetOn(*C, K.SQL);
    std::vector<std::string> Rows;
    const std::string Error = MessageOf([&] {
      Rs->Open();
      Rows = ReadAll(*Rs);
    });
    if (Error == "no exception")
      EXPECT_EQ(Rows, std::vector<std::string>{K.Want}) << K.SQL;
    else
      EXPECT_EQ(Error, K.Want) << K.SQL;
  }
}

// Each column's value or NULL reads the same whatever the other columns of
// its row hold and whichever block of rows it falls in (a text slot of the
// string heap refers to no buffer when NULL).
TEST(SQLiteRecordSetReader, NullsAndValuesOfEveryColumnAcrossBlocks) {
  const char* Decls[] = {"INTEGER", "SMALLINT", "BIGINT",       "DOUBLE", "BOOL",
                         "VARCHAR(10)", "VARCHAR(100)", "TEXT", "DATE"};
  constexpr int32_t Cols = int32_t(std::size(Decls)), Rows = 60;
  auto ValueOf = [](int32_t Col, int32_t Row) -> std::string {
    switch (Col) {
      case 0: return std::to_string(Row * 1000 - 7);
      case 1: return std::to_string(Row - 30);
      case 2: return std::to_string(int64_t(Row) * 10000000000LL);
      case 3: return std::to_string(Row) + ".5";
      case 4: return Row % 2 ? "True" : "False";
      case 5: return "vé" + std::to_string(Row);
      case 6: return "ü" + std::string(size_t(30 + Row), 'w');
      case 7: return "memo € " + std::to_string(Row);
      default: return std::to_string(Row);  // days after 2024-01-01
    }
  };
  auto IsNullAt = [](int32_t Col, int32_t Row) { return (Row + Col) % 3 == 0; };
  // The engine keeps texts in the database's encoding; the same constant
  // text is in every row.
  for (const char* Encoding : {"UTF-8", "UTF-16le", "UTF-16be"})
  for (bool Unicode : {false, true}) {
    SCOPED_TRACE(std::string(Encoding) + (Unicode ? " UTF-16 fields" : " UTF-8 fields"));
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, std::string(":memory:"));
    C->SetProp(pcUseUnicode, Unicode);
    C->Connect("");
    Exec(*C, std::string("PRAGMA encoding = '") + Encoding + "'");
    std::string SQL = "CREATE TABLE t(k INTEGER PRIMARY KEY";
    for (int32_t J = 0; J < Cols; ++J) SQL += ", c" + std::to_string(J) + " " + Decls[J];
    SQL += ");";
    for (int32_t R = 0; R < Rows; ++R) {
      SQL += "INSERT INTO t VALUES (" + std::to_string(R);
      for (int32_t J = 0; J < Cols; ++J) {
        std::string V = ValueOf(J, R);
        if (IsNullAt(J, R)) V = "NULL";
        else if (J == 4) V = R % 2 ? "1" : "0";
        else if (J == 8) V = "date('2024-01-01', '+" + V + " days')";
        else if (J >= 5) V = "'" + V + "'";
        SQL += ", " + V;
      }
      SQL += ");";
    }
    Exec(*C, SQL);
    auto Rs = RecordSetOn(*C, "SELECT *, 'é€ constant' AS e, k * 2 || '' AS n FROM t ORDER BY k");
    Rs->Open();
    const auto Got = ReadVariants(*Rs);
    ASSERT_EQ(Got.size(), size_t(Rows));
    for (int32_t R = 0; R < Rows; ++R) {
      for (int32_t J = 0; J < Cols; ++J) {
        const Variant& V = Got[size_t(R)][size_t(J + 1)];
        SCOPED_TRACE(std::string(Decls[J]) + " row " + std::to_string(R));
        if (IsNullAt(J, R)) {
          EXPECT_TRUE(V.IsNull());
        } else if (J == 8) {
          EXPECT_EQ(Variant(V).AsDouble(), double(EncodeDate(2024, 1, 1)) + R);
        } else {
          EXPECT_EQ(Variant(V).AsString(), ValueOf(J, R));
        }
      }
      // Read as text in every row, never as bytes.
      EXPECT_FALSE(Got[size_t(R)][size_t(Cols + 1)].IsArray());
      EXPECT_EQ(Variant(Got[size_t(R)][size_t(Cols + 1)]).AsString(), "é€ constant");
      EXPECT_EQ(Variant(Got[size_t(R)][size_t(Cols + 2)]).AsString(), std::to_string(R * 2));
    }
  }
}

TEST(SQLiteRecordSetReader, ShortGuidBlobIsRefused) {
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE t(g GUID); INSERT INTO t VALUES (x'0011')");
  auto Rs = RecordSetOn(*C, "SELECT g FROM t");
  EXPECT_EQ(MessageOf([&] { Rs->Open(); }), "Invalid GUID value in the g field");
}

TEST(SQLiteRecordSetReader, GuidBlobAndLiteralTextsMatchPython) {
  if (!testtools::PythonCanRun("import sqlite3, uuid")) GTEST_SKIP() << "python3 with sqlite3 is missing";
  const char* Values =
      "SELECT 42, -7, 2.5, -0.125, 'it''s', '', x'0AFF', x'', NULL, 'é'";
  auto C = MemoryConnection();
  // Literals through the record set.
  auto Rs = RecordSetOn(*C, Values);
  Rs->SetProp(pcLiteAllValuesAsText, true);
  Rs->Open();
  for (int32_t I = 0; I < Rs->FieldDescs->Count(); ++I)
    EXPECT_EQ(Rs->FieldDescs->GetItems(I)->DataType, tcLobWide);
  std::vector<std::string> Got = ReadAll(*Rs);
  ASSERT_EQ(Got.size(), 1u);

  const char* Script = R"(import sqlite3, sys, uuid
sql = open(sys.argv[1], encoding='utf-8').read()
con = sqlite3.connect(':memory:')
row = con.execute(sql).fetchone()
def lit(v):
    if v is None: return 'NULL'
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return repr(v)
    if isinstance(v, bytes): return "X'" + v.hex().upper() + "'"
    return "'" + v.replace("'", "''") + "'"
print('|'.join(lit(v) for v in row))
g = bytes(range(0x10, 0x20))
print('{' + str(uuid.UUID(bytes_le=g)).upper() + '}')
)";
  testtools::TCommandResult R = testtools::RunPython(Script, Values);
  ASSERT_TRUE(R.Ok());
  std::vector<std::string> Lines = testtools::SplitLines(R.Out);
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Got[0], Lines[0]);

  Exec(*C, "CREATE TABLE g(v GUID); INSERT INTO g VALUES (x'101112131415161718191A1B1C1D1E1F')");
  auto G = RecordSetOn(*C, "SELECT v FROM g");
  G->Open();
  EXPECT_EQ(ReadAll(*G), (std::vector<std::string>{Lines[1]}));
}

TEST(SQLiteRecordSetReader, LiteralFloatsUseThePointWhateverTheProcessSeparator) {
  auto C = MemoryConnection();
  TFormatSettings Saved = FormatSettings();
  FormatSettings().DecimalSeparator = ',';
  auto Rs = RecordSetOn(*C, "SELECT 2.5");
  Rs->SetProp(pcLiteAllValuesAsText, true);
  std::vector<std::string> Got;
  try {
    Rs->Open();
    Got = ReadAll(*Rs);
  } catch (...) {
    FormatSettings() = Saved;
    throw;
  }
  FormatSettings() = Saved;
  EXPECT_EQ(Got, (std::vector<std::string>{"2.5"}));
}

TEST(SQLiteRecordSetReader, DateTimeFractions) {
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE d(s DATETIME, t TIME, d DATE);"
           "INSERT INTO d VALUES ('2024-03-01 13:45:10.123456', '08:30:05.5', '2024-03-01')");
  auto Rs = RecordSetOn(*C, "SELECT s, t, d FROM d");
  Rs->Open();
  void* Buf = Rs->AllocRecBuf();
  Rs->SetToBegin();
  Rs->GetNextRecord(Buf);
  ASSERT_FALSE(Rs->IsEof());
  TFieldDesc* S = Rs->FieldDescs->GetItems(0);
  TSQLTimeStamp TS;
  std::memcpy(&TS, static_cast<uint8_t*>(Buf) + S->DataOffset, sizeof(TS));
  EXPECT_EQ(TS.Year, 2024);
  EXPECT_EQ(TS.Month, 3);
  EXPECT_EQ(TS.Day, 1);
  EXPECT_EQ(TS.Hour, 13);
  EXPECT_EQ(TS.Minute, 45);
  EXPECT_EQ(TS.Second, 10);
  EXPECT_EQ(TS.Fraction, 123456u);
  TFieldDesc* T = Rs->FieldDescs->GetItems(1);
  std::memcpy(&TS, static_cast<uint8_t*>(Buf) + T->DataOffset, sizeof(TS));
  EXPECT_EQ(TS.Hour, 8);
  EXPECT_EQ(TS.Second, 5);
  EXPECT_EQ(TS.Fraction, 500000u);
  double D;
  std::memcpy(&D, static_cast<uint8_t*>(Buf) + Rs->FieldDescs->GetItems(2)->DataOffset, 8);
  EXPECT_EQ(D, EncodeDate(2024, 3, 1));
  Rs->FreeRecBuf(Buf);
}

// ---------------------------------------------------------------------------
// Memo texts in the store: a short one lies in the string heap until a blob
// is asked for, a long one is a blob; every reader sees the same text. Text
// is UTF-16 (tcLobWide) with Unicode on, UTF-8 (tcLobAnsi) without.

namespace {

using TMemoValue = std::optional<std::u16string>;

std::string MemoLiteral(const TMemoValue& V) {
  if (!V) return "NULL";
  return "'" + Utf16ToUtf8(*V) + "'";
}

// A table t(id, c TEXT, v VARCHAR(4000)) holding Values in id order in c;
// v holds a text of LongText characters in the rows it names (a buffer of
// the string heap too large for its pages), else 'v'.
std::unique_ptr<TSQLiteConnection> MemoTable(const std::vector<TMemoValue>& Values, bool Unicode,
                                             const std::vector<bool>& LongText = {}) {
  auto C = MemoryConnection({.UseUnicode = Unicode});
  std::string SQL = "CREATE TABLE t(id INTEGER, c TEXT, v VARCHAR(4000));";
  for (size_t I = 0; I < Values.size(); ++I) {
    const bool Long = I < LongText.size() && LongText[I];
    SQL += "INSERT INTO t VALUES(" + std::to_string(I) + ", " + MemoLiteral(Values[I]) + ", " +
           (Long ? "'" + std::string(3000, 'v') + "'" : std::string("'v'")) + ");";
  }
  Exec(*C, SQL);
  return C;
}

// The bytes the store keeps for a text: UTF-16 or UTF-8.
std::string StoredBytes(const std::u16string& V, bool Unicode) {
  if (!Unicode) return Utf16ToUtf8(V);
  return std::string(reinterpret_cast<const char*>(V.data()), V.size() * 2);
}

std::vector<PItemHeader> Items(TSQLiteRecordSet& Rs) {
  std::vector<PItemHeader> R;
  for (PItemHeader It = Rs.GetFirstItem(); It; It = It->Next) R.push_back(It);
  return R;
}

// The text a reader sees through the field's variant ("<null>" for NULL).
std::u16string VariantText(TSQLiteRecordSet& Rs, const TFieldDesc& F, const void* Rec) {
  Variant V;
  Rs.ReadFieldAsVariant(F, Rec, V);
  if (V.IsNull()) return u"<null>";
  if (V.IsArray()) {
    const uint8_t* B = VarArrayBytes(V);
    return Utf8ToUtf16(std::string(reinterpret_cast<const char*>(B), size_t(VarArrayHighBound(V, 1) + 1)));
  }
  return V.AsWideString();
}

// What VariantText reads for a stored value: an empty blob has no variant
// value of its own either, it reads as NULL.
std::u16string VariantWant(const TMemoValue& V) {
  return !V || V->empty() ? u"<null>" : *V;
}

// Texts of every length class about the longest value kept in the heap:
// Bound is that length in the units of the stored form, Wide its unit.
std::vector<TMemoValue> MemoLengthClasses(bool Unicode) {
  const std::u16string Pair = u"\U0001F600";  // 2 UTF-16 units, 4 UTF-8 bytes
  const size_t Bound = size_t(Unicode ? ShortBlobMaxBytes / 2 : ShortBlobMaxBytes);
  const size_t PairSize = Unicode ? 2 : 4;
  return {std::nullopt,
          u"",
          u"a",
          u"short \u00e9\u20ac text",
          Pair + u"\U0001D11E" + Pair,
          std::u16string(Bound - 1, u'x'),
          std::u16string(Bound, u'x'),
          std::u16string(Bound + 1, u'x'),
          std::u16string(Bound - PairSize, u'w') + Pair,      // ends at the bound
          std::u16string(Bound - PairSize + 1, u'w') + Pair,  // crosses it
          std::u16string(Bound - 1, u'w') + u"\u20ac",         // crosses it in UTF-8
          std::u16string(6000, u'L')};
}

}  // namespace

TEST(SQLiteRecordSetMemo, EveryLengthClassReadsBackEqual) {
  for (const bool Unicode : {true, false}) {
    SCOPED_TRACE(Unicode ? "UTF-16" : "UTF-8");
    const std::vector<TMemoValue> Values = MemoLengthClasses(Unicode);
    auto C = MemoTable(Values, Unicode);
    auto Rs = RecordSetOn(*C, "SELECT c FROM t ORDER BY id");
    Rs->Open();
    Rs->FetchAllRows();
    const TFieldDesc& F = *Rs->FieldDescs->GetItems(0);
    ASSERT_EQ(F.DataType, Unicode ? tcLobWide : tcLobAnsi);
    const std::vector<PItemHeader> It = Items(*Rs);
    ASSERT_EQ(It.size(), Values.size());
    for (size_t I = 0; I < Values.size(); ++I) {
      SCOPED_TRACE(I);
      uint8_t* Rec = Rs->ItemRecord(It[I]);
      const TMemoValue& Want = Values[I];
      const std::string Stored = StoredBytes(Want.value_or(u""), Unicode);
      const void* Data = nullptr;
      int32_t Bytes = -1;
      // Only a value too long for a heap buffer of the largest class has a
      // blob object from the start.
      const bool Short = int32_t(Stored.size()) <= ShortBlobMaxBytes;
      ASSERT_EQ(TData::ShortBlobData(Rec + F.DataOffset, Data, Bytes), Short);
      if (Short) EXPECT_EQ(std::string(static_cast<const char*>(Data), size_t(Bytes)), Stored);
      EXPECT_EQ(Rs->IsFieldNull(F, Rec), !Want);
      EXPECT_EQ(VariantText(*Rs, F, Rec), VariantWant(Want));
      // The blob API: the whole text, and a piece of it read from a position.
      TBlob* B = Rs->GetBlob(F, Rec);
      ASSERT_NE(B, nullptr);
      EXPECT_EQ(B->GetAsWideString(), Want.value_or(u""));
      if (Stored.size() >= 6) {
        char Piece[4] = {};
        EXPECT_EQ(B->Read(2, 4, Piece), 4);
        EXPECT_EQ(std::string(Piece, 4), Stored.substr(2, 4));
      }
      // Once made, the blob is the one every later reader gets.
      EXPECT_FALSE(TData::ShortBlobData(Rec + F.DataOffset, Data, Bytes));
      EXPECT_EQ(Rs->GetBlob(F, Rec), B);
      EXPECT_EQ(VariantText(*Rs, F, Rec), VariantWant(Want));
    }
    Rs->Close();
  }
}

TEST(SQLiteRecordSetMemo, CachedEditsOfShortTextsPostAndCancel) {
  const std::vector<TMemoValue> Values = MemoLengthClasses(true);
  auto C = MemoTable(Values, true);
  auto Rs = RecordSetOn(*C, "SELECT c FROM t ORDER BY id");
  Rs->Open();
  Rs->FetchAllRows();
  Rs->SetCachedUpdates(true);
  const TFieldDesc& F = *Rs->FieldDescs->GetItems(0);
  const std::u16string Long(3000, u'n');
  // Every row is edited as the layer above does it: a copy with references
  // of its own, the blob written through it, the record posted.
  for (size_t I = 0; I < Values.size(); ++I) {
    SCOPED_TRACE(I);
    Rs->SetRecNo(int32_t(I) + 1);
    void* Buf = Rs->AllocRecBuf();
    Rs->GetRecord(Buf);
    Rs->AddRefComplexFields(Buf);
    TBlob* B = Rs->GetBlob(F, Buf);
    B->EnableRollback();
    B->SetAsWideString(I % 2 ? Long : u"new \U0001F600");
    Rs->SetFieldNull(F, Buf, false);
    Rs->PostRecord(Buf);
    B->Release();  // the copy's own reference
    Rs->FreeRecBuf(Buf);
    Rs->SetRecNo(int32_t(I) + 1);
    EXPECT_EQ(VariantText(*Rs, F, Rs->ItemRecord(Rs->GetCurrentItem())),
              I % 2 ? Long : u"new \U0001F600");
  }
  Rs->CancelUpdates();
  const std::vector<PItemHeader> It = Items(*Rs);
  ASSERT_EQ(It.size(), Values.size());
  for (size_t I = 0; I < Values.size(); ++I)
    EXPECT_EQ(VariantText(*Rs, F, Rs->ItemRecord(It[I])), VariantWant(Values[I])) << I;
  Rs->Close();
}

TEST(SQLiteRecordSetMemo, SeededRecordSetsFillAndFree) {
  // Record sets of random texts about the bound, read whole or in part,
  // some blobs made, some rows edited, then freed: the values read back
  // equal, and a leak shows under the sanitizer or valgrind.
  uint32_t Seed = 24;
  if (const char* S = std::getenv("ACCESS_STORE_SEED")) Seed = uint32_t(std::strtoul(S, nullptr, 10));
  int Rounds = 30;
  if (const char* S = std::getenv("ACCESS_STORE_ROUNDS")) Rounds = std::atoi(S);
  uint32_t X = Seed * 2654435761u + 1;
  auto Next = [&](uint32_t N) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    return N ? X % N : 0;
  };
  const std::u16string Letters = u"ab\u00e9\u20ac ";
  const std::u16string Pair = u"\U0001F600";
  for (int R = 0; R < Rounds; ++R) {
    SCOPED_TRACE("seed " + std::to_string(Seed) + " round " + std::to_string(R));
    const bool Unicode = Next(2) == 0;
    std::vector<TMemoValue> Values;
    const uint32_t Rows = 1 + Next(80);
    for (uint32_t I = 0; I < Rows; ++I) {
      if (Next(10) == 0) {
        Values.emplace_back(std::nullopt);
        continue;
      }
      const uint32_t Kind = Next(4);
      // About the bound in UTF-16 units; in UTF-8 the letters beyond ASCII
      // take the byte size about the bound too.
      const uint32_t Bound = uint32_t(ShortBlobMaxBytes / 2);
      const uint32_t N = Kind == 0 ? Next(3)
                         : Kind == 1 ? Next(60)
                         : Kind == 2 ? Bound - 3 + Next(7)
                                     : 1000 + Next(3000);
      std::u16string T;
      while (T.size() < N) {
        if (Next(8) == 0) T += Pair;
        else T += Letters[Next(uint32_t(Letters.size()))];
      }
      Values.emplace_back(T);
    }
    // Some record sets also hold heap buffers too large for the heap's
    // pages, which are given back one by one when the set is freed.
    std::vector<bool> LongText;
    const bool WithLong = Next(3) == 0;
    for (size_t I = 0; I < Values.size(); ++I) LongText.push_back(WithLong && Next(4) == 0);
    auto C = MemoTable(Values, Unicode, LongText);
    auto Rs = RecordSetOn(*C, "SELECT id, c, v FROM t ORDER BY id");
    Rs->SetProp(pcFlatBuffers, false);  // as the connection's record sets: texts in the heap
    Rs->SetProp(pcFetchRows, int32_t(1 + Next(40)));
    Rs->Open();
    const TFieldDesc& F = *Rs->FieldDescs->GetItems(1);
    const uint16_t VType = Rs->FieldDescs->GetItems(2)->DataType;
    ASSERT_TRUE(VType == tcAnsiStrRef || VType == tcWideStrRef) << VType;
    if (Next(4) == 0) continue;  // freed after the first block only
    Rs->FetchAllRows();
    const bool Edit = Next(2) == 0;
    if (Edit) Rs->SetCachedUpdates(true);
    size_t Row = 0;
    for (PItemHeader It : Items(*Rs)) {
      uint8_t* Rec = Rs->ItemRecord(It);
      ASSERT_EQ(VariantText(*Rs, F, Rec), VariantWant(Values[Row])) << Row;
      if (Next(3) == 0) EXPECT_EQ(Rs->GetBlob(F, Rec)->GetAsWideString(), Values[Row].value_or(u""));
      EXPECT_EQ(VariantText(*Rs, *Rs->FieldDescs->GetItems(2), Rec).size(), LongText[Row] ? 3000u : 1u);
      ++Row;
    }
    ASSERT_EQ(Row, Values.size());
    if (Edit) {
      Rs->SetRecNo(int32_t(1 + Next(uint32_t(Values.size()))));
      void* Buf = Rs->AllocRecBuf();
      Rs->GetRecord(Buf);
      Rs->AddRefComplexFields(Buf);
      TBlob* B = Rs->GetBlob(F, Buf);
      B->EnableRollback();
      B->SetAsWideString(u"edited");
      Rs->PostRecord(Buf);
      B->Release();
      Rs->FreeRecBuf(Buf);
      if (Next(2)) Rs->CancelUpdates();
    }
    Rs->Close();
  }
}

// The same record set opened again reads with the connection's date format
// as it is at that execution, changed since the last one or not.
TEST(SQLiteRecordSetReader, DateFormatOfTheConnectionAtEachExecution) {
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE d(d DATE); INSERT INTO d VALUES ('2024-03-05')");
  auto Rs = RecordSetOn(*C, "SELECT d FROM d");
  auto DateRead = [&] {
    Rs->Open();
    void* Buf = Rs->AllocRecBuf();
    Rs->SetToBegin();
    Rs->GetNextRecord(Buf);
    double D = -1;
    if (!Rs->IsEof())
      std::memcpy(&D, static_cast<uint8_t*>(Buf) + Rs->FieldDescs->GetItems(0)->DataOffset, 8);
    Rs->FreeRecBuf(Buf);
    Rs->Close();
    return D;
  };
  struct TStep {
    const char* Format;
    const char* Stored;
    int Day;
  };
  const TStep Steps[] = {{"", "2024-03-05", 5},         {"dd.mm.yyyy", "06.03.2024", 6},
                         {"dd.mm.yyyy", "07.03.2024", 7}, {"mm/dd/yyyy", "03/08/2024", 8},
                         {"", "2024-03-09", 9}};
  for (const TStep& S : Steps) {
    C->SetProp(pcLiteDateFormat, std::string(S.Format));
    Exec(*C, std::string("UPDATE d SET d = '") + S.Stored + "'");
    EXPECT_EQ(DateRead(), EncodeDate(2024, 3, S.Day)) << S.Format << " " << S.Stored;
  }
}
