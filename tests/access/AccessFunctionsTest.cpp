// The Access functions as SQL functions of an SQLite connection: results of
// each family through the engine, names and argument counts that take the
// place of the engine's own functions, and failures that reach the caller
// with their own class and message.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/AccessFunctions.h"
#include "common/SQLiteFixture.h"
#include "expression/JetError.h"
#include "expression/JetFunctions.h"
#include "sqlite/LiteClassesVirtual.h"

using namespace ax;

namespace {

using testtools::QueryRows;

// An SQLite connection whose function manager makes the Access descriptors.
class TAccessFunctionsConnection : public TSQLiteConnection {
  AX_CLASS(TAccessFunctionsConnection, TSQLiteConnection)
 public:
  TClassRef<TSQLiteFunctionManager, TSQLiteConnection*> GetFunctionManagerClass() override {
    return ClassRefOf<TJetFunctionManager, TSQLiteFunctionManager, TSQLiteConnection*>();
  }
};

std::unique_ptr<TSQLiteConnection> Open() {
  std::unique_ptr<TSQLiteConnection> C = New<TAccessFunctionsConnection>();
  C->SetProp(pcDatabase, std::string(":memory:"));
  C->Connect("");
  RegisterJetFunctions(C->GetFunctionManager());
  return C;
}

std::string Typed(TSQLiteConnection& C, const std::string& Expr) {
  return QueryRows(C, "select typeof(" + Expr + ") || ':' || quote(" + Expr + ")");
}

}  // namespace

TEST(AccessFunctions, EveryEntryIsRegistered) {
  auto C = Open();
  TSQLiteFunctionManager* M = C->GetFunctionManager();
  const TJetFunctions* F = JetFunctions();
  for (int32_t I = 0; I < F->GetCount(); ++I) {
    const TJetFunctionInfo* Info = F->GetItem(I);
    TCustomLiteFunctionDesc* D = M->FindFunction(Info->Name, Info->ArgCount);
    ASSERT_NE(D, nullptr) << Info->Name << "/" << Info->ArgCount;
    EXPECT_TRUE(D->Is<TJetFunctionDesc>()) << Info->Name;
  }
}

TEST(AccessFunctions, ResultsThroughTheEngine) {
  auto C = Open();
  const struct {
    const char* Expr;
    const char* Expected;
  } Cases[] = {
      {"ABS(-2)", "real:2.0"},
      {"ABS(NULL)", "null:NULL"},
      // LEFT, RIGHT and ISNULL are SQL keywords: as functions they are quoted.
      {"\"LEFT\"('abcdef', 2)", "text:'ab'"},
      {"LEFT$('abcdef', 2)", "text:'ab'"},
      {"[RIGHT]('abc', 5)", "text:'abc'"},
      {"MID('abcdef', 3)", "text:'cdef'"},
      {"LEN('\xC3\xA4\xC3\xB6\xC3\xBC')", "integer:3"},
      {"STRREVERSE('a\xC3\xA4')", "text:'\xC3\xA4" "a'"},
      // These take the place of the engine's INSTR, REPLACE, HEX, ROUND and TRIM.
      {"INSTR('abcabc', 'c')", "integer:3"},
      {"INSTR(4, 'abcabc', 'c')", "integer:6"},
      {"REPLACE('aXbXc', 'X', '-', 3)", "text:'b-c'"},
      {"HEX(255)", "text:'FF'"},
      {"HEX(-1)", "text:'FFFFFFFFFFFFFFFF'"},
      {"ROUND(2.5)", "integer:2"},
      {"ROUND(0.125, 2)", "real:0.12"},
      {"TRIM('  x  ')", "text:'x'"},
      {"INT(-2.5)", "integer:-3"},
      {"STR(5)", "text:' 5'"},
      {"VAL('&H1F')", "integer:31"},
      {"[ISNULL](NULL)", "integer:-1"},
      {"DATEDIFF('d', '2024-01-10', '2024-01-01')", "integer:-9"},
      {"DATEPART('ww', '2021-01-03')", "integer:53"},
      {"WEEKDAY('2024-02-29', 7)", "integer:6"},
      {"YEAR('2024-02-29 13:45:30')", "integer:2024"},
  };
  for (const auto& K : Cases) EXPECT_EQ(Typed(*C, K.Expr), K.Expected) << K.Expr;
}

TEST(AccessFunctions, OverTableRows) {
  auto C = Open();
  C->ExecSQL("create table t(name text, qty integer)");
  C->ExecSQL("insert into t values ('wayne', 2), ('simpson', 12), (null, null)");
  EXPECT_EQ(QueryRows(*C, "select UCASE(name), LEN(name), STR(qty) from t order by rowid"),
            "WAYNE|5| 2;SIMPSON|7| 12;NULL|NULL|NULL");
}

TEST(AccessFunctions, FailuresReachTheCaller) {
  auto C = Open();
  const struct {
    const char* SQL;
    const char* Message;
  } Cases[] = {
      {"select ABS('x')", "Argument 1 of function \"ABS\" is not a number"},
      {"select LEN(1)", "Argument 1 of function \"LEN\" is not a text"},
      {"select MID('abc', 'x')", "Argument 2 of function \"MID\" is not a whole number"},
      {"select DATEADD('q', 1, '2024-01-01')", "Unknown interval \"q\" for function \"DateAdd\""},
      {"select FORMAT('1', 'x')", "The \"Format\" function is not supported yet"},
  };
  for (const auto& K : Cases) {
    try {
      QueryRows(*C, K.SQL);
      ADD_FAILURE() << K.SQL << ": no exception";
    } catch (const EJetError& E) {
      EXPECT_EQ(E.Message(), K.Message) << K.SQL;
    }
  }
  // A value the function cannot take or give leaves as the engine's data
  // type mismatch, its message kept.
  const struct {
    const char* SQL;
    const char* Message;
  } ValueCases[] = {
      {"select ASC('')", "Invalid arguments for function \"Asc\""},
      {"select SPACE(-1)", "Invalid arguments for function \"SPACE\""},
      {"select DATEADD('d', 1, '9999-12-31')",
       "The result of function \"DateAdd\" is not a date and time of 0001-01-01 .. 9999-12-31"},
      {"select YEAR(1e300)", "Invalid date and time value"},
  };
  for (const auto& K : ValueCases) {
    try {
      QueryRows(*C, K.SQL);
      ADD_FAILURE() << K.SQL << ": no exception";
    } catch (const ESQLiteError& E) {
      EXPECT_TRUE(E.IsValueMismatch()) << K.SQL << ": " << E.ErrorCode;
      EXPECT_EQ(E.Message(), K.Message) << K.SQL;
    }
  }
  // Nothing stays pending for the next statement.
  EXPECT_EQ(QueryRows(*C, "select LEFT$('xy', 1)"), "x");
}

// The connection's own numeric functions that the library does not name
// keep working under the Access function manager.
TEST(AccessFunctions, OtherFunctionsKeepTheirRoutines) {
  auto C = Open();
  EXPECT_EQ(QueryRows(*C, "select POWER(2, 10), FLOOR(2.5), DEGREES(0)"), "1024.0|2|0.0");
  C->GetFunctionManager()->RegisterFunction(
      "twice", 1, TLiteFunction([](const std::vector<Variant>& A) { return Variant(A[0].AsInt64() * 2); }));
  EXPECT_EQ(QueryRows(*C, "select twice(21)"), "42");
}
