// The SQLite command: marker scan, statement-by-statement execution, rows
// affected and last insert id, and parameter binding by data type, with
// Python's sqlite3 module (and uuid, datetime) as the oracle for what the
// engine stores for the same values.
#include <gtest/gtest.h>

#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "core/CRTimeStamp.h"
#include "memdata/MemData.h"
#include "rtl/DateUtils.h"
#include "common/SQLiteFixture.h"
#include "sqlite/LiteClassesVirtual.h"

using namespace ax;

namespace {

using testtools::MessageOf;

using testtools::MemoryConnection;

std::unique_ptr<TSQLiteCommand> CommandOn(TSQLiteConnection& C, const std::string& SQL) {
  auto Cmd = New<TSQLiteCommand>();
  Cmd->SetConnection(&C);
  Cmd->SetSQL(SQL);
  return Cmd;
}

// Every row of SQL as "a|b|c" lines, read straight from the engine.
std::string Rows(TSQLiteConnection& C, const std::string& SQL) {
  TSQLite3API& A = *C.GetAPI();
  sqlite3_stmt* S = nullptr;
  EXPECT_EQ(A.sqlite3_prepare_v2(C.GetDatabaseHandle(), SQL.c_str(), -1, &S, nullptr), SQLITE_OK)
      << SQL;
  std::string R;
  while (S && A.sqlite3_step(S) == SQLITE_ROW) {
    for (int I = 0; I < A.sqlite3_column_count(S); ++I) {
      const unsigned char* T = A.sqlite3_column_text(S, I);
      if (I) R += '|';
      R += T ? reinterpret_cast<const char*>(T) : "<null>";
    }
    R += '\n';
  }
  A.sqlite3_finalize(S);
  return R;
}

bool HavePython() { return testtools::PythonCanRun("import sqlite3, uuid, datetime"); }

}  // namespace

TEST(SQLiteCommand, MarkerScan) {
  auto C = MemoryConnection();
  struct {
    const char* SQL;
    const char* Final;
    std::vector<std::string> Names;        // descriptors in order
    std::vector<std::string> EngineNames;  // their engine names
    int32_t Markers;
  } Cases[] = {
      // Every marker reaches the engine as "?", bound by its place.
      {"SELECT :a, :b, :A", "SELECT ?, ?, ?", {"a", "b"}, {"a", "b"}, 3},
      {"SELECT ?, ?", "SELECT ?, ?", {"p1", "p2"}, {"p1", "p2"}, 2},
      {"SELECT :\"my name\" + 1", "SELECT ? + 1", {"my name"}, {"my_name"}, 1},
      {"SELECT ':x', \":y\" -- :z\n", "SELECT ':x', \":y\" -- :z\n", {}, {}, 0},
      {"SELECT :1", "SELECT ?", {"1"}, {"1"}, 1},
      {"SELECT a::b", "SELECT a:?", {"b"}, {"b"}, 1},
      // ?NNN is parameter NNN: one descriptor per number, every number up
      // to the greatest in order; out of the engine's range, or not digits
      // alone, "?" is positional and the engine reads the rest.
      {"SELECT ?2, ?1, ?2", "SELECT ?, ?, ?", {"1", "2"}, {"1", "2"}, 3},
      {"SELECT ?3", "SELECT ?", {"1", "2", "3"}, {"", "", "3"}, 1},
      {"SELECT ?250001, ?1.5", "SELECT ?250001, ?1.5", {"p1", "p2"}, {"p1", "p2"}, 2},
      // @name and $name are names as :name is, each sign its own name; a
      // $ inside a name is part of it, and a sign without a name right
      // after it is no marker.
      {"SELECT @a, $b, :A, a$b", "SELECT ?, ?, ?, a$b", {"a", "b", "A"}, {"a", "b", "A"}, 3},
      {"SELECT @a, $b, @A", "SELECT ?, ?, ?", {"a", "b"}, {"a", "b"}, 3},
      // A "?" takes the number after the greatest so far, a name the next
      // one where it first stands.
      {"SELECT :a, ?1, ?, ?3", "SELECT ?, ?, ?, ?", {"a", "p1", "3"}, {"a", "p1", "3"}, 4},
      {"SELECT @ x", "SELECT @ x", {}, {}, 0},
  };
  for (const auto& K : Cases) {
    auto Cmd = CommandOn(*C, K.SQL);
    EXPECT_EQ(Cmd->GetFinalSQL(), K.Final) << K.SQL;
    ASSERT_EQ(Cmd->GetParams().Count(), int32_t(K.Names.size())) << K.SQL;
    for (size_t I = 0; I < K.Names.size(); ++I) {
      auto* P = static_cast<TSQLiteParamDesc*>(Cmd->GetParams().GetItem(int32_t(I)));
      EXPECT_EQ(P->GetName(), K.Names[I]) << K.SQL;
      EXPECT_EQ(P->EngineName, K.EngineNames[I]) << K.SQL;
    }
    EXPECT_EQ(Cmd->GetParamsInfo().Count(), K.Markers) << K.SQL;
  }
  // The quoted name reaches the engine in its underscore form and binds.
  {
    auto Q = CommandOn(*C, "SELECT :\"my name\" + 1, :\"my name\" * 2");
    Q->GetParams().GetItem(0)->SetDataType(tcSInt32);
    Q->GetParams().GetItem(0)->SetValue(int32_t(41));
    Q->Prepare();
    Q->Execute();
    EXPECT_EQ(C->GetAPI()->sqlite3_column_int(Q->Statement, 0), 42);
    EXPECT_EQ(C->GetAPI()->sqlite3_column_int(Q->Statement, 1), 82);
    Q->Unprepare();
  }
  // Each statement of a text binds its own markers, whatever their order.
  {
    C->ExecSQL("CREATE TABLE mk(a, b)");
    auto M = CommandOn(*C, "INSERT INTO mk VALUES(:x, :y); INSERT INTO mk VALUES(:Y, :x || :y)");
    ASSERT_EQ(M->GetParams().Count(), 2);
    for (int32_t I = 0; I < 2; ++I) {
      M->GetParams().GetItem(I)->SetDataType(tcSInt32);
      M->GetParams().GetItem(I)->SetValue(int32_t(I + 1));
    }
    M->Execute();
    EXPECT_EQ(Rows(*C, "SELECT a, b FROM mk ORDER BY a"), "1|2\n2|12\n");
  }
  // Statement kinds.
  struct {
    const char* SQL;
    TParsedSQLType Kind;
  } Kinds[] = {{"select 1", qtSelect},          {"WITH x AS (SELECT 1) SELECT * FROM x", qtSelect},
               {"insert into t values (1)", qtInsert}, {"UPDATE t SET a = 1", qtUpdate},
               {"DELETE FROM t", qtDelete},      {"PRAGMA table_info(t)", qtCursor},
               {"PRAGMA user_version", qtUnknown}};
  for (const auto& K : Kinds) {
    auto Cmd = CommandOn(*C, K.SQL);
    EXPECT_EQ(Cmd->ParsedSQLType, K.Kind) << K.SQL;
    Cmd->ParseSQLType();
    EXPECT_EQ(Cmd->ParsedSQLType, K.Kind) << K.SQL;
  }
  auto Cmd = CommandOn(*C, "CREATE TABLE x(a)");
  Cmd->ParseSQLType();
  EXPECT_EQ(Cmd->ParsedSQLType, qtCreate);
  EXPECT_EQ(MessageOf<Exception>([&] { Cmd->CreateProcCall("p", false, false); }),
            "SQLite does not support stored procedures");
  std::string Final;
  EXPECT_EQ(MessageOf<Exception>([&] { Cmd->ParseSQL(Final, "SELECT 1", nullptr, ""); }),
            "Params cannot be nil");
}

TEST(SQLiteCommand, StatementsRowsAffectedAndLastInsertId) {
  auto C = MemoryConnection();
  C->ExecSQL("CREATE TABLE t(id INTEGER PRIMARY KEY, a)");
  Variant V;
  // Two INSERTs with one parameter row: both get the row; counts add up.
  auto Cmd = CommandOn(*C, "INSERT INTO t(a) VALUES (:x); INSERT INTO t(a) VALUES (:x || 'b');");
  Cmd->GetParams().GetItem(0)->SetDataType(tcAnsiStr);
  Cmd->GetParams().GetItem(0)->SetValue(std::string("v"));
  Cmd->Execute();
  Cmd->GetProp(pcRowsAffected, V);
  EXPECT_EQ(V.AsInteger(), 2);
  Cmd->GetProp(pcLastInsertId, V);
  EXPECT_EQ(V.AsInt64(), 2);
  EXPECT_FALSE(Cmd->GetPrepared());
  EXPECT_EQ(Rows(*C, "SELECT id, a FROM t"), "1|v\n2|vb\n");

  // A statement that changes no rows does not repeat the last count.
  auto Upd = CommandOn(*C, "UPDATE t SET a = a; CREATE TABLE u(b); -- done\n");
  Upd->Execute();
  Upd->GetProp(pcRowsAffected, V);
  EXPECT_EQ(V.AsInteger(), 2);
  auto Ddl = CommandOn(*C, "CREATE TABLE w(c)");
  Ddl->Execute();
  Ddl->GetProp(pcRowsAffected, V);
  EXPECT_EQ(V.AsInteger(), 0);

  // A comment alone executes as a statement without rows.
  auto Comment = CommandOn(*C, "  -- nothing here");
  EXPECT_NO_THROW(Comment->Execute());
  EXPECT_EQ(Comment->CommandType, ctStatement);

  // Two SELECTs: the command ends prepared on the second, its first row pending.
  auto Sel = CommandOn(*C, "SELECT 1; SELECT a FROM t ORDER BY id");
  Sel->Prepare();
  Sel->Execute();
  ASSERT_TRUE(Sel->GetPrepared());
  EXPECT_EQ(Sel->LastStepResult, SQLITE_ROW);
  EXPECT_EQ(Sel->CommandType, ctCursor);
  EXPECT_STREQ(reinterpret_cast<const char*>(
                   C->GetAPI()->sqlite3_column_text(Sel->Statement, 0)), "v");
  Sel->GetProp(pcLastInsertId, V);
  EXPECT_EQ(V.AsInt64(), 0);
  Sel->Unprepare();
  EXPECT_EQ(Sel->GetCursorState(), csInactive);

  // A PRAGMA that returns rows is a cursor.
  auto Pragma = CommandOn(*C, "PRAGMA table_info(t)");
  Pragma->Prepare();
  Pragma->Execute();
  EXPECT_EQ(Pragma->CommandType, ctCursor);
  Pragma->Unprepare();

  // Errors: the engine's message; statements before the failing one stay done.
  auto Bad = CommandOn(*C, "INSERT INTO t(a) VALUES ('z'); SELECT * FROM nowhere");
  EXPECT_EQ(MessageOf<ESQLiteError>([&] { Bad->Execute(); }), "no such table: nowhere");
  EXPECT_FALSE(Bad->GetPrepared());
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM t"), "3\n");
  auto Empty = CommandOn(*C, "   ");
  EXPECT_EQ(MessageOf<Exception>([&] { Empty->Execute(); }), "No SQL statement provided");
  auto NoConn = New<TSQLiteCommand>();
  NoConn->SetSQL("SELECT 1");
  EXPECT_EQ(MessageOf<Exception>([&] { NoConn->Prepare(); }), "Connection is not defined");
  // Every marker form of the engine has its descriptor: @x and :y bind.
  auto At = CommandOn(*C, "SELECT @x, :y");
  ASSERT_EQ(At->GetParams().Count(), 2);
  At->GetParams().GetItem(0)->SetDataType(tcSInt32);
  At->GetParams().GetItem(0)->SetValue(int32_t(1));
  At->GetParams().GetItem(1)->SetDataType(tcSInt32);
  At->GetParams().GetItem(1)->SetValue(int32_t(2));
  At->Prepare();
  At->Execute();
  EXPECT_EQ(C->GetAPI()->sqlite3_column_int(At->Statement, 0), 1);
  EXPECT_EQ(C->GetAPI()->sqlite3_column_int(At->Statement, 1), 2);
  At->Unprepare();
}

// The count follows the statement's main verb, also when common table
// expressions come first; each case runs on a fresh table of four rows.
TEST(SQLiteCommand, RowsAffectedFollowsTheVerbAfterWith) {
  struct {
    const char* SQL;
    int32_t Affected;
  } Cases[] = {
      {"WITH x AS (SELECT 1 AS k UNION SELECT 2) DELETE FROM t WHERE id IN (SELECT k FROM x)", 2},
      {"WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 3) "
       "UPDATE t SET a = 'u' WHERE id IN n", 3},
      {"with x(k) as (values (7), (8)) insert into t(id, a) select k, 'i' from x", 2},
      {"WITH x AS MATERIALIZED (SELECT 'delete' AS w) REPLACE INTO t(id, a) SELECT 1, w FROM x", 1},
      {"/* c */ WITH \"update\" AS (SELECT 1) SELECT * FROM \"update\"", 0},
      {"WITH x AS (DELETE FROM t) SELECT 1", -1},  // not valid: the engine refuses it
      {"WITH x AS (SELECT (SELECT 1)) DELETE FROM t", 4},
  };
  for (const auto& Case : Cases) {
    auto C = MemoryConnection();
    C->ExecSQL("CREATE TABLE t(id INTEGER PRIMARY KEY, a); "
               "INSERT INTO t(a) VALUES ('a'), ('b'), ('c'), ('d')");
    auto Cmd = CommandOn(*C, Case.SQL);
    if (Case.Affected < 0) {
      EXPECT_THROW(Cmd->Execute(), ESQLiteError) << Case.SQL;
      continue;
    }
    Cmd->Execute();
    Variant V;
    Cmd->GetProp(pcRowsAffected, V);
    EXPECT_EQ(V.AsInteger(), Case.Affected) << Case.SQL;
  }
}

// The verb kept across executes follows the text, also when a new text
// stands in the same buffer with the same length: each text in turn is
// written over the one before, and the memo must give what a fresh read
// of the text gives. A command given one text after another answers
// PreparedInserts for the statement prepared last.
TEST(SQLiteCommand, KeptVerbFollowsTheTextNotItsBuffer) {
  const char* Texts[] = {
      "INSERT INTO t(a) VALUES (1)   ",
      "SELECT a FROM t WHERE a = 1   ",
      "REPLACE INTO t(a) VALUES (1)  ",
      "WITH x AS (SELECT 1) DELETE FROM t",
      "",
      ";;  insert into t(a) values(2)",
      "UPDATE t SET a = 'INSERT'     ",
  };
  TStatementVerbMemo Memo;
  std::string Buffer(64, ' ');
  for (const char* Text : Texts) {
    const size_t N = std::char_traits<char>::length(Text);
    Buffer.replace(0, N, Text);
    const char* P = Buffer.data();
    const TStatementVerb Fresh = FindStatementVerb(P, P + N);
    const TStatementVerb& Kept = Memo.Of(P, P + N);
    EXPECT_EQ(Kept.Word, Fresh.Word) << Text;
    EXPECT_EQ(Kept.Offset, Fresh.Offset) << Text;
    EXPECT_EQ(Memo.Of(P, P + N).Word, Fresh.Word) << Text;  // asked again
  }
  EXPECT_EQ(Memo.Of(nullptr, nullptr).Word, "");

  auto C = MemoryConnection();
  C->ExecSQL("CREATE TABLE t(id INTEGER PRIMARY KEY, a)");
  struct {
    const char* SQL;
    bool Inserts;
  } Cases[] = {
      {"INSERT INTO t(a) VALUES (1)", true},
      {"SELECT a FROM t WHERE a = 1", false},
      {"WITH x(k) AS (VALUES (3)) REPLACE INTO t(a) SELECT k FROM x", true},
      {"DELETE FROM t WHERE a = 9999", false},
  };
  auto Cmd = CommandOn(*C, Cases[0].SQL);
  for (int32_t Round = 0; Round < 2; ++Round)
    for (const auto& Case : Cases) {
      Cmd->SetSQL(Case.SQL);
      Cmd->Prepare();
      EXPECT_EQ(Cmd->PreparedInserts(), Case.Inserts) << Case.SQL;
      EXPECT_EQ(Cmd->PreparedInserts(), Case.Inserts) << Case.SQL;
      Cmd->Unprepare();
    }
}

// A locked database is retried for the busy timeout, counted in
// milliseconds, and then reported as busy; a timeout of 0 reports at once.
TEST(SQLiteCommand, BusyRetryEndsAfterTheTimeoutInMilliseconds) {
  testtools::TTempDir Dir;
  ASSERT_FALSE(Dir.Path().empty());
  const std::string File = (Dir / "locked.db").string();
  auto Open = [&](int32_t Timeout) {
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, File);
    C->SetProp(pcLiteForceCreateDatabase, true);
    C->SetProp(pcLiteBusyTimeout, Timeout);
    C->Connect("");
    return C;
  };
  auto Holder = Open(0);
  Holder->ExecSQL("CREATE TABLE t(a)");
  auto Waiters = std::make_pair(Open(0), Open(300));
  Holder->ExecSQL("BEGIN EXCLUSIVE");
  for (int32_t Timeout : {0, 300}) {
    auto& Waiter = Timeout ? Waiters.second : Waiters.first;
    auto Cmd = CommandOn(*Waiter, "INSERT INTO t VALUES (1)");
    const auto Start = std::chrono::steady_clock::now();
    bool Seen = false;
    int32_t Code = 0;
    try {
      Cmd->Execute();
    } catch (const ESQLiteError& E) {
      Seen = true;
      Code = E.ErrorCode;
    }
    const auto Waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - Start)
                            .count();
    EXPECT_TRUE(Seen) << Timeout;
    EXPECT_EQ(Code & 0xFF, SQLITE_BUSY) << Timeout;
    EXPECT_GE(Waited, Timeout) << Timeout;
    // Far below the same number counted in microseconds-times-1000 (300 s).
    EXPECT_LT(Waited, 30000) << Timeout;
  }
  Holder->ExecSQL("COMMIT");
}

TEST(SQLiteCommand, BatchRunsEveryRowInOneTransaction) {
  auto C = MemoryConnection();
  C->ExecSQL("CREATE TABLE t(a)");
  auto Cmd = CommandOn(*C, "INSERT INTO t VALUES (:a)");
  auto Rows3 = std::make_unique<TParamRowArray>();
  for (int32_t I = 1; I <= 3; ++I) Rows3->push_back(Variant(I * 10));
  TParamDesc* P = Cmd->GetParams().GetItem(0);
  P->SetDataType(tcSInt32);
  P->SetValueArray(std::move(Rows3));
  Cmd->ExecuteBatch(2, 1);
  EXPECT_EQ(Rows(*C, "SELECT a FROM t"), "20\n30\n");
  EXPECT_EQ(Cmd->RowsProcessed, 2);
  EXPECT_FALSE(C->GetInternalTransaction()->GetInTransaction());
}

TEST(SQLiteCommand, BindingMatchesPythonsSqlite3) {
  if (!HavePython()) GTEST_SKIP() << "python3 with sqlite3 missing";
  struct TCase {
    uint16_t DataType;
    Variant Value;
    const char* Python;  // the same value as Python binds it
  };
  Variant Bytes = VarArrayCreate({0, 2}, varByte);
  Bytes.PutElement(0, uint8_t(0));
  Bytes.PutElement(1, uint8_t(0xFF));
  Bytes.PutElement(2, uint8_t(0x41));
  std::vector<TCase> Cases = {
      {tcSInt32, int32_t(42), "42"},
      {tcSInt64, int64_t(INT64_MIN), "-9223372036854775808"},
      {tcUInt32, uint32_t(4000000000u), "4000000000"},
      {tcBool, true, "True"},
      {tcReal64, 1.5, "1.5"},
      {tcReal64, 0.1, "0.1"},
      {tcMoney, 12.34, "12.34"},
      {tcAnsiStr, std::string("h\xC3\xA9llo"), "'h\\u00e9llo'"},
      {tcWideStr, std::u16string(u"\u65e5\u672c\U0001F600"), "'\\u65e5\\u672c\\U0001F600'"},
      {tcAnsiStr, std::string(), "''"},
      {tcBinVar, Bytes, "b'\\x00\\xffA'"},
      {tcSInt32, Variant::Null(), "None"},
      {tcAnsiStr, Variant(), "None"},
  };
  auto C = MemoryConnection();
  C->ExecSQL("CREATE TABLE t(n, v)");
  auto Cmd = CommandOn(*C, "INSERT INTO t VALUES (:n, :v)");
  std::string Input;
  for (size_t I = 0; I < Cases.size(); ++I) {
    Cmd->GetParams().GetItem(0)->SetDataType(tcSInt32);
    Cmd->GetParams().GetItem(0)->SetValue(int32_t(I));
    Cmd->GetParams().GetItem(1)->SetDataType(Cases[I].DataType);
    Cmd->GetParams().GetItem(1)->SetValue(Cases[I].Value);
    Cmd->Execute();
    Input += Cases[I].Python;
    Input += '\n';
  }
  const char* Script =
      "import sqlite3, sys\n"
      "db = sqlite3.connect(':memory:')\n"
      "db.execute('CREATE TABLE t(n, v)')\n"
      "for i, line in enumerate(open(sys.argv[1]).read().splitlines()):\n"
      "    db.execute('INSERT INTO t VALUES (?, ?)', (i, eval(line)))\n"
      "for r in db.execute('SELECT quote(v), typeof(v) FROM t ORDER BY n'):\n"
      "    print('%s|%s' % r)\n";
  auto R = testtools::RunPython(Script, Input);
  ASSERT_TRUE(R.Ok());
  EXPECT_EQ(Rows(*C, "SELECT quote(v), typeof(v) FROM t ORDER BY n"), R.Out);
}

TEST(SQLiteCommand, DateTimeAndGuidTexts) {
  if (!HavePython()) GTEST_SKIP() << "python3 with sqlite3 missing";
  auto C = MemoryConnection();
  C->SetProp(pcLiteTimeFormat, std::string("Thh:nn:ss.SSSZ"));
  C->ExecSQL("CREATE TABLE t(n, v)");
  auto Cmd = CommandOn(*C, "INSERT INTO t VALUES (:n, :v)");
  TSQLTimeStamp TS;
  TS.Year = 2024; TS.Month = 3; TS.Day = 1; TS.Hour = 13; TS.Minute = 45; TS.Second = 10;
  TS.Fraction = 500000;
  Variant Stamp;
  SQLTimeStampToVariant(Stamp, TS);
  const std::string Guid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  struct {
    uint16_t DataType, SubDataType;
    Variant Value;
  } Cases[] = {
      {tcDateTimeVal, 0, Variant::FromDate(EncodeDateTime(2024, 3, 1, 13, 45, 10, 123))},
      {tcDate, 0, Variant::FromDate(EncodeDateTime(1999, 12, 31, 0, 0, 0, 0))},
      {tcSqlStamp, 0, Stamp},
      {tcGuidStr, 1, Guid},
      {tcGuidStr, 0, Guid},
  };
  int32_t N = 0;
  for (const auto& K : Cases) {
    Cmd->LoadDateTimeFormats();
    Cmd->GetParams().GetItem(0)->SetValue(N++);
    Cmd->GetParams().GetItem(0)->SetDataType(tcSInt32);
    Cmd->GetParams().GetItem(1)->SetDataType(K.DataType);
    Cmd->GetParams().GetItem(1)->SetSubDataType(K.SubDataType);
    Cmd->GetParams().GetItem(1)->SetValue(K.Value);
    Cmd->Execute();
  }
  EXPECT_EQ(Cmd->DateTimeSeparator, 'T');
  EXPECT_EQ(Cmd->ZoneSuffix, "Z");
  EXPECT_EQ(Cmd->TimeFormat, "hh:nn:ss.zzz");
  const char* Script =
      "import datetime, uuid\n"
      "d = datetime.datetime(2024, 3, 1, 13, 45, 10, 123000)\n"
      "print(d.isoformat(timespec='milliseconds') + 'Z')\n"
      "print(datetime.date(1999, 12, 31).isoformat())\n"
      "s = datetime.datetime(2024, 3, 1, 13, 45, 10, 500000)\n"
      "print(s.strftime('%Y-%m-%d') + ' ' + s.strftime('%H:%M:%S.%f').rstrip('0'))\n"
      "g = '6F9619FF-8B86-D011-B42D-00C04FC964FF'\n"
      "print('{' + g + '}')\n"
      "print(uuid.UUID(g).bytes_le.hex().upper())\n";
  auto R = testtools::RunPython(Script, "");
  ASSERT_TRUE(R.Ok());
  EXPECT_EQ(Rows(*C, "SELECT CASE typeof(v) WHEN 'blob' THEN hex(v) ELSE v END FROM t ORDER BY n"),
            R.Out);
}

TEST(SQLiteCommand, TypeService) {
  bool IsDate = false;
  struct {
    uint16_t DataType;
    int32_t Storage;
    bool Date;
  } Storage[] = {{tcSInt32, 1, false}, {tcBool, 1, false}, {tcReal64, 2, false},
                 {tcBcdFmt, 2, false}, {tcDate, 3, true},  {tcSqlStamp, 3, true},
                 {tcSqlStampTz, 3, false}, {tcBinVar, 4, false}, {tcAnsiStr, 3, false}};
  for (const auto& K : Storage) {
    EXPECT_EQ(TSQLiteTypes::GetStorageClass(K.DataType, IsDate), K.Storage) << K.DataType;
    EXPECT_EQ(IsDate, K.Date) << K.DataType;
  }
  EXPECT_EQ(TSQLiteTypes::GetVariantDataType(varInteger), tcSInt32);
  EXPECT_EQ(TSQLiteTypes::GetVariantDataType(varDate), tcDateTimeVal);
  EXPECT_EQ(TSQLiteTypes::GetVariantDataType(varArray | varByte), tcBinVar);
  EXPECT_EQ(TSQLiteTypes::GetVariantDataType(varString), 0);
  std::string T;
  TSQLiteTypes::DateTimeToText(T, tcDateTimeVal, 3,
                               Variant::FromDate(EncodeDateTime(2024, 3, 1, 13, 45, 10, 120)));
  EXPECT_EQ(T, "2024-03-01 13:45:10.12");
  TSQLiteTypes::DateTimeToText(T, tcTimeOfDay, 0,
                               Variant::FromDate(EncodeDateTime(2024, 3, 1, 13, 45, 10, 120)));
  EXPECT_EQ(T, "13:45:10");
}

// Dates and date-times without fractions have a direct writer; its text is
// the formatted text for every day of the calendar, the first and last days,
// dates before day zero (negative values) and times near midnight. A value
// outside the calendar is still refused.
TEST(SQLiteCommand, DateTextsMatchTheirFormats) {
  std::vector<double> Values = {0.0, -0.25, -1.5, 1.999999, 2958465.99999, -693593.0,
                                -693593.5, 45000.5, 45000.999994, 45000.0000001};
  // A fixed random start spreads further values over the whole calendar.
  uint64_t Seed = 0x9E3779B97F4A7C15ull;
  for (int I = 0; I < 20000; ++I) {
    Seed = Seed * 6364136223846793005ull + 1442695040888963407ull;
    const double Unit = double(Seed >> 11) / double(1ull << 53);
    Values.push_back(-693593.0 + Unit * (2958465.99999 + 693593.0));
  }
  std::string T;
  for (double D : Values) {
    const Variant V = Variant::FromDate(D);
    TSQLiteTypes::DateTimeToText(T, tcDate, 0, V);
    EXPECT_EQ(T, FormatDateTime("yyyy-mm-dd", D)) << D;
    TSQLiteTypes::DateTimeToText(T, tcDateTimeVal, 0, V);
    EXPECT_EQ(T, FormatDateTime("yyyy-mm-dd hh':'nn':'ss", D)) << D;
    // With the milliseconds: the fraction's text after the formatted time.
    uint16_t H, Mi, S, Ms;
    DecodeTime(D, H, Mi, S, Ms);
    for (int32_t Digits : {3, 4, 1}) {
      std::string F;
      FractionToText(F, Ms, uint16_t(Digits));
      TSQLiteTypes::DateTimeToText(T, tcDateTimeVal, Digits, V);
      EXPECT_EQ(T, FormatDateTime("yyyy-mm-dd hh':'nn':'ss", D) + F) << D << " " << Digits;
    }
  }
  EXPECT_THROW(TSQLiteTypes::DateTimeToText(T, tcDate, 0, Variant::FromDate(2958466.5)),
               EConvertError);
  EXPECT_THROW(TSQLiteTypes::DateTimeToText(T, tcDateTimeVal, 0, Variant::FromDate(-693595.0)),
               EConvertError);
}

// A decimal parameter reaches the engine whole and, where a number keeps
// every digit, as a number: an integer when whole, a double up to 15
// significant digits, its text beyond that.
TEST(SQLiteCommand, DecimalParametersKeepEveryDigit) {
  auto C = MemoryConnection();
  C->ExecSQL("CREATE TABLE t(n INTEGER PRIMARY KEY, c)");
  TFormatSettings Dot = FormatSettings();
  Dot.DecimalSeparator = '.';
  const struct {
    const char* Value;
    const char* Want;  // typeof(c)|c|c > 5
  } Cases[] = {
      {"1.25", "real|1.25|0"},
      {"-123456789012345678", "integer|-123456789012345678|0"},
      {"100.0000", "integer|100|1"},
      {"922337203685477.5807", "text|922337203685477.5807|1"},
      {"1234567890123456789012.345678", "text|1234567890123456789012.345678|1"},
      {"0.000123456789012345", "real|0.000123456789012345|0"},
      {"-0.5", "real|-0.5|0"},
  };
  int32_t N = 0;
  for (const auto& K : Cases) {
    for (uint16_t Type : {tcBcd, tcBcdFmt}) {
      auto Cmd = CommandOn(*C, "INSERT INTO t VALUES (:n, :d)");
      Cmd->GetParams().GetItem(0)->SetDataType(tcSInt32);
      Cmd->GetParams().GetItem(0)->SetValue(int32_t(++N));
      Cmd->GetParams().GetItem(1)->SetDataType(Type);
      Cmd->GetParams().GetItem(1)->SetValue(VarFMTBcdCreate(StrToBcd(K.Value, Dot)));
      Cmd->Execute();
      EXPECT_EQ(Rows(*C, "SELECT typeof(c), c, c > 5 FROM t WHERE n = " + std::to_string(N)),
                std::string(K.Want) + "\n")
          << K.Value << " as " << Type;
    }
  }
}
