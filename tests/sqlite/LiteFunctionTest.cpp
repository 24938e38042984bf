// User SQL functions and the connection's numeric functions: arguments and
// results converted between the engine and variants (checked against the
// same SQL run by Python's sqlite3 with the same function), aggregates, the
// manager's replace and remove rules, failures carried back to the caller
// with their own class, and COS ... LOG10 against Python's math module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rtl/DateUtils.h"
#include "common/SQLiteFixture.h"
#include "common/TestTools.h"
#include "sqlite/LiteClassesVirtual.h"

using namespace ax;

namespace {

using testtools::QueryRows;

// The list passes true, UseUnicode and AnsiText in that order, which differs from the order of
// Open's own parameters, so callers name AnsiText first.
std::unique_ptr<TSQLiteConnection> Open(bool AnsiText = false, bool UseUnicode = false) {
  return testtools::MemoryConnection({true, UseUnicode, AnsiText});
}

// The script runs under python3 -c inside single quotes, so it must not contain a single quote.
// Standard error is merged into the output, so a failure's text can become the skip reason. Ok
// reports whether the command succeeded, and the result is the output after ChompLine.
std::string RunPython(const std::string& Script, bool& Ok) {
  const testtools::TCommandResult R = testtools::RunCommand("python3 -c '" + Script + "' 2>&1");
  Ok = R.Ok();
  return testtools::ChompLine(R.Out);
}

// Arguments echoed back: what the function receives is what it returns.
Variant Echo(const std::vector<Variant>& In) { return In.at(0); }

}  // namespace

// The same SQL with an echoing function, here and in Python's sqlite3: types
// and values must agree after the round trip through variants.
TEST(SQLiteFunctions, EchoMatchesPythonSqlite3) {
  // The rows cover a small integer, the 64-bit minimum, a real, ASCII and non-ASCII text, a blob,
  // null, the empty string and a large real. typeof and quote make each row show both the storage
  // class and the exact value.
  const std::string SQL =
      "select typeof(echo(v)) || ':' || quote(echo(v)) from (select 5 as v union all select -9223372036854775808 "
      "union all select 1.5 union all select 'abc' union all select 'h\xC3\xA9llo' union all select x'00ff10' "
      "union all select null union all select '' union all select 1e308)";
  bool Ok = false;
  // The SQL reaches Python hex-encoded and is rebuilt with bytes.fromhex. Its non-ASCII bytes and
  // its quotes therefore never pass through the shell's single-quoted script.
  std::string Expected = RunPython(
      "import sqlite3,sys\n"
      "c = sqlite3.connect(\":memory:\")\n"
      "c.create_function(\"echo\", 1, lambda v: v)\n"
      "sql = bytes.fromhex(\"" + [&] {
        std::string H;
        const char* D = "0123456789abcdef";
        // Each byte becomes two lowercase hex digits, high nibble first: 'a' (0x61) gives "61". Ch
        // is unsigned char, so bytes above 0x7F shift to the right digit instead of indexing with
        // a negative value.
        for (unsigned char Ch : SQL) { H += D[Ch >> 4]; H += D[Ch & 15]; }
        return H;
      }() + "\").decode()\n"
      "print(\";\".join(r[0] for r in c.execute(sql)))\n",
      Ok);
  // Without the interpreter the test skips instead of failing, and Expected then holds the
  // command's error text.
  if (!Ok) GTEST_SKIP() << "python3 with sqlite3 is not available: " << Expected;
  // Both text modes of the connection must produce exactly Python's output. Each turn opens a new
  // connection, so echo is registered again each time.
  for (bool Unicode : {false, true}) {
    auto C = Open(false, Unicode);
    C->GetFunctionManager()->RegisterFunction("echo", 1, TLiteFunction(&Echo));
    EXPECT_EQ(QueryRows(*C, SQL), Expected) << "UseUnicode " << Unicode;
  }
}

TEST(SQLiteFunctions, ResultKinds) {
  auto C = Open();
  // Each case registers a zero-argument function that returns a fixed variant, then reads the
  // engine's storage class and quoted value. Per the table, an empty byte array becomes NULL
  // rather than an empty blob, and a date becomes text to the second without its milliseconds.
  // True becomes -1, a currency holding 12345 becomes the real 1.2345, and wide text arrives as
  // UTF-8.
  struct {
    const char* Name;
    Variant Value;
    const char* Expected;
  } Cases[] = {
      {"f_null", Variant::Null(), "null:NULL"},
      {"f_empty_bytes", VarArrayFromBytes(TBytes()), "null:NULL"},
      {"f_bytes", VarArrayFromBytes(TBytes{1, 2, 0xFE}), "blob:X'0102FE'"},
      {"f_date", Variant::FromDate(EncodeDateTime(2024, 3, 12, 11, 6, 23, 456)),
       "text:'2024-03-12 11:06:23'"},
      {"f_bool", Variant(true), "integer:-1"},
      {"f_int", Variant(int32_t(-7)), "integer:-7"},
      {"f_int64", Variant(int64_t(1) << 40), "integer:1099511627776"},
      {"f_double", Variant(0.25), "real:0.25"},
      {"f_currency", Variant(Currency{12345}), "real:1.2345"},
      {"f_text", Variant(std::string("x'y")), "text:'x''y'"},
      {"f_wide", Variant(std::u16string(u"\u00e9t\u00e9")), "text:'\xC3\xA9t\xC3\xA9'"},
  };
  for (auto& K : Cases) {
    Variant V = K.Value;
    // V is captured by value, so each registered function keeps its own result after the loop
    // moves on to the next case.
    C->GetFunctionManager()->RegisterFunction(K.Name, 0, TLiteFunction([V](const std::vector<Variant>&) { return V; }));
    std::string F = std::string(K.Name) + "()";
    EXPECT_EQ(QueryRows(*C, "select typeof(" + F + ") || ':' || quote(" + F + ")"), K.Expected) << K.Name;
  }
}

TEST(SQLiteFunctions, AnsiTextArrivesByteForByte) {
  // With AnsiText on and Unicode off, a text argument must arrive as a varString variant whose
  // bytes are exactly those stored.
  auto C = Open(/*AnsiText=*/true, /*UseUnicode=*/false);
  std::string Seen;
  C->GetFunctionManager()->RegisterFunction("seen", 1, TLiteFunction([&](const std::vector<Variant>& In) {
    Seen = In.at(0).VString();
    return Variant(int32_t(In.at(0).VarType()));
  }));
  // Concatenating the blob with '' makes it text that holds the blob's bytes. The function returns
  // its argument's variant type code, which must equal varString.
  EXPECT_EQ(QueryRows(*C, "select seen(x'41e9ff' || '')"), std::to_string(varString));
  EXPECT_EQ(Seen, std::string("A\xE9\xFF"));
}

TEST(SQLiteFunctions, AggregatesAndMethods) {
  auto C = Open();
  struct TSum {
    int64_t Total = 0;
    int32_t Calls = 0;
    // Step counts every call, including rows whose value is null, but adds only non-null values.
    void Step(const std::vector<Variant>& In) {
      ++Calls;
      if (!In.at(0).IsNull()) Total += In.at(0).AsInt64();
    }
    // Resetting Total here makes each group start from zero. The grouped query below gives 11 then
    // 7, not a running 11 then 18.
    void Final(Variant& R) {
      R = Variant(Total);
      Total = 0;
    }
  } S;
  // The method form binds both callbacks to the object S. The engine calls Step once per row and
  // Final once per group, so all state lives in S.
  C->GetFunctionManager()->RegisterFunction("mysum", 1, TLiteStepFunctionMethod(&S, &TSum::Step),
                                            TLiteFinalFunctionMethod(&S, &TSum::Final));
  EXPECT_EQ(QueryRows(*C, "select mysum(v) from (select 1 as v union all select 2 union all select null)"), "3");
  // There are three calls although only 1 + 2 is summed, because the null row still reaches Step.
  EXPECT_EQ(S.Calls, 3);
  // Groups: one final per group.
  EXPECT_EQ(QueryRows(*C, "select g, mysum(v) from (select 1 g, 5 v union all select 1, 6 union all select 2, 7) "
                      "group by g order by g"),
            "1|11;2|7");

  // Routine form of an aggregate, and a scalar method.
  std::vector<std::string> Parts;
  // The routine form keeps its state in the captured Parts. The final routine clears it itself,
  // and the integer 3 arrives through AsString as "3".
  C->GetFunctionManager()->RegisterFunction(
      "joined", 1, TLiteStepFunction([&](const std::vector<Variant>& In) { Parts.push_back(In.at(0).AsString()); }),
      TLiteFinalFunction([&] {
        std::string R;
        for (auto& P : Parts) R += P;
        Parts.clear();
        return Variant(R);
      }));
  EXPECT_EQ(QueryRows(*C, "select joined(v) from (select 'a' v union all select 'b' union all select 3)"), "ab3");
}

TEST(SQLiteFunctions, ManagerReplaceAndRemove) {
  auto C = Open();
  TSQLiteFunctionManager& M = *C->GetFunctionManager();
  // The connection already lists its own numeric functions (22, per RandAndReconnect), so counts
  // are checked relative to Base.
  const int32_t Base = M.Count();
  auto Const = [](int32_t N) { return TLiteFunction([N](const std::vector<Variant>&) { return Variant(N); }); };
  M.RegisterFunction("f", 1, Const(1));
  // The same name with the same argument count replaces the entry, so only one "f" with one
  // argument stays listed and f(0) returns 2.
  M.RegisterFunction("f", 1, Const(2));  // replaces
  M.RegisterFunction("f", 2, Const(3));  // another count: independent
  EXPECT_EQ(M.Count(), Base + 2);
  EXPECT_EQ(QueryRows(*C, "select f(0), f(0, 0)"), "2|3");

  // Names differ by case for the manager, not for the engine.
  M.RegisterFunction("g", 0, Const(10));
  // The manager keeps "G" as a new entry (Base + 4), but the engine folds case, so "G" replaces
  // "g" there and g() returns 20.
  M.RegisterFunction("G", 0, Const(20));
  EXPECT_EQ(M.Count(), Base + 4);
  EXPECT_EQ(QueryRows(*C, "select g()"), "20");
  // Removing "G" removes the engine's only "g" with no arguments, so the next g() fails.
  M.UnregisterFunction("G", 0);
  EXPECT_THROW(QueryRows(*C, "select g()"), ESQLiteError);

  // Removing a name and count that was never registered raises nothing.
  M.UnregisterFunction("nothing", 3);
  // Only the two-argument "f" goes; the one-argument "f" still answers 2.
  M.UnregisterFunction("f", 2);
  EXPECT_THROW(QueryRows(*C, "select f(0, 0)"), ESQLiteError);
  EXPECT_EQ(QueryRows(*C, "select f(0)"), "2");

  // Listed while disconnected, registered again on the next connect.
  C->Disconnect();
  // While disconnected the registration is only listed. The next Connect registers every listed
  // function, the numeric ones included.
  M.RegisterFunction("h", 0, Const(42));
  C->Connect("");
  // round(2.5, 0) giving 2.0 shows that the connection's half-to-even ROUND was registered again.
  // The engine's built-in would give 3.0.
  EXPECT_EQ(QueryRows(*C, "select h(), f(1), round(2.5, 0)"), "42|2|2.0");
}

// A function that fails ends the statement with its own exception, through
// the command as well as through the connection's Check.
TEST(SQLiteFunctions, FailuresReachTheCaller) {
  auto C = Open();
  // The explicit return type is needed because the body only throws; without it the lambda would
  // be deduced as returning void.
  C->GetFunctionManager()->RegisterFunction("boom", 0, TLiteFunction([](const std::vector<Variant>&) -> Variant {
    throw EConvertError("'x' is not a valid integer value");
  }));
  try {
    C->ExecSQL("select boom()");
    FAIL() << "no exception";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "'x' is not a valid integer value");
  }
  try {
    // The first row succeeds and the second row's call throws. The fetch must rethrow the
    // function's own EConvertError, not an engine error.
    QueryRows(*C, "select 1 union all select boom()");
    FAIL() << "no exception";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "'x' is not a valid integer value");
  }
  // Nothing stays pending for the next statement.
  EXPECT_EQ(QueryRows(*C, "select 7"), "7");
  // An aggregate step failing.
  C->GetFunctionManager()->RegisterFunction(
      "badagg", 1, TLiteStepFunction([](const std::vector<Variant>&) { throw EDivByZero("Division by zero"); }),
      TLiteFinalFunction([] { return Variant(1); }));
  // A throwing step function must surface with its own class too, even though the final routine
  // would have returned normally.
  EXPECT_THROW(QueryRows(*C, "select badagg(1)"), EDivByZero);
}

// Replacing or removing a function while a statement that calls it is running
// is refused by the engine; the old descriptor must stay alive and listed.
TEST(SQLiteFunctions, ReplaceWhileRunningKeepsTheOldFunction) {
  auto C = Open();
  TSQLiteFunctionManager& M = *C->GetFunctionManager();
  M.RegisterFunction("one", 0, TLiteFunction([](const std::vector<Variant>&) { return Variant(1); }));
  TSQLite3API& A = *C->GetAPI();
  sqlite3_stmt* S = nullptr;
  // The statement is prepared through the raw API so it stays open between steps; QueryRows would
  // run it to the end.
  ASSERT_EQ(A.sqlite3_prepare_v2(C->GetDatabaseHandle(), "select one() union all select one()", -1, &S, nullptr),
            SQLITE_OK);
  // After one row the statement is active and uses the function, so the engine refuses to redefine
  // or drop it, and the manager reports that as ESQLiteError.
  ASSERT_EQ(A.sqlite3_step(S), SQLITE_ROW);
  EXPECT_THROW(M.RegisterFunction("one", 0, TLiteFunction([](const std::vector<Variant>&) { return Variant(2); })),
               ESQLiteError);
  EXPECT_THROW(M.UnregisterFunction("one", 0), ESQLiteError);
  ASSERT_NE(M.FindFunction("one", 0), nullptr);
  // The second row still comes from the original callback (1). A descriptor released on the
  // refused calls would leave the engine calling freed data here.
  EXPECT_EQ(A.sqlite3_step(S), SQLITE_ROW);
  EXPECT_EQ(A.sqlite3_column_int(S, 0), 1);
  A.sqlite3_finalize(S);
  // With the statement finalized, nothing is active, so the removal succeeds and the listing
  // empties.
  M.UnregisterFunction("one", 0);
  EXPECT_EQ(M.FindFunction("one", 0), nullptr);
}

TEST(SQLiteFunctions, BadArgumentCountIsReported) {
  auto C = Open();
  // An argument count of 1000 is more than the engine accepts. The registration raises and lists
  // nothing.
  EXPECT_THROW(C->GetFunctionManager()->RegisterFunction(
                   "many", 1000, TLiteFunction([](const std::vector<Variant>&) { return Variant(1); })),
               ESQLiteError);
  EXPECT_EQ(C->GetFunctionManager()->FindFunction("many", 1000), nullptr);
}

// Whatever thunk set a descriptor registers with, the engine at hand finds
// it: the thunks ask the engine for the user data instead of reading its
// records. Scalar and aggregate forms, in Direct mode and through a client
// library.
TEST(SQLiteFunctions, EveryThunkSetFindsItsDescriptor) {
  using TRegister = void (TLiteFunctionDesc::*)();
  // Each entry pairs a label with a member-function pointer of TLiteFunctionDesc, called below
  // through .* on both descriptors.
  const struct {
    const char* Name;
    TRegister Register;
  } Sets[] = {{"legacy", &TLiteFunctionDesc::RegisterLegacy},
              {"387", &TLiteFunctionDesc::Register387},
              {"3250", &TLiteFunctionDesc::Register3250}};
  // Both connection modes are covered: Direct, and a client library loaded by its file name.
  for (bool Direct : {true, false}) {
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, std::string(":memory:"));
    C->SetProp(pcLiteDirect, Direct);
    if (!Direct) C->SetProp(pcLiteClientLibrary, std::string("libsqlite3.so.0"));
    C->Connect("");
    for (const auto& Set : Sets) {
      int32_t Total = 0;
      // The descriptors are locals of the loop body and are unregistered before each turn ends.
      // The next thunk set can then register the same names afresh. Total is captured by reference
      // and lives in the same scope.
      TLiteFunctionDesc Scalar(C.get(), "twice", 1,
                               TLiteFunction([](const std::vector<Variant>& In) {
                                 return Variant(In.at(0).AsInteger() * 2);
                               }));
      TLiteFunctionDesc Sum(C.get(), "total", 1,
                            TLiteStepFunction([&](const std::vector<Variant>& In) {
                              Total += In.at(0).AsInteger();
                            }),
                            TLiteFinalFunction([&] { return Variant(Total); }));
      (Scalar.*Set.Register)();
      (Sum.*Set.Register)();
      // twice(21) gives 42, and the aggregate over the rows 4 and 5 gives 9.
      EXPECT_EQ(QueryRows(*C, "select twice(21), (select total(v) from (select 4 as v union all select 5))"),
                "42|9")
          << Set.Name << " Direct " << Direct;
      Scalar.UnregisterFunction();
      Sum.UnregisterFunction();
    }
  }
}

TEST(SQLiteFunctions, ThunkSetByVersion) {
  struct {
    const char* Version;
    TLiteThunkSet Set;
  } Cases[] = {{"3.8.6", tsLegacy}, {"3.8.7", ts387},     {"3.24.0", ts387},   {"3.25.0", ts3250},
               {"3.45.2", ts3250},  {"3.40.1", ts3250},  {"4", ts3250},       {"3.7.17", tsLegacy},
               {"3.8.10.2", ts387}, {"", tsLegacy},      {"x.y.z", tsLegacy}, {"3.8", tsLegacy}};
  for (auto& K : Cases) EXPECT_EQ(LiteThunkSetForVersion(K.Version), K.Set) << K.Version;
}

// ---------------------------------------------------------------------------
// Numeric functions

TEST(SQLiteMath, ExactCases) {
  auto C = Open();
  struct {
    const char* Expr;
    const char* Expected;
  } Cases[] = {
      {"ROUND(2.5, 0)", "2.0"},         {"ROUND(3.5, 0)", "4.0"},        {"ROUND(1.2345, 2)", "1.23"},
      {"ROUND(NULL, 2)", "NULL"},       {"ROUND(1.5, NULL)", "NULL"},    {"ROUND(-2.5, 0)", "-2.0"},
      {"ROUND(1e300, 2)", "1.0e+300"},  {"TRUNCATE(-1.99, 1)", "-1.9"},  {"TRUNCATE(1234.5, -2)", "1200.0"},
      {"TRUNCATE(1e30, 1)", "1.0e+30"}, {"CEILING(-2.5)", "-2"},         {"FLOOR(-2.5)", "-3"},
      {"CEILING(3)", "3"},              {"CEILING(2.1)", "3"},
      // Integral results are 64-bit integers, beyond that floats: never cut.
      {"FLOOR(4294967297.5)", "4294967297"},           {"CEILING(5000000000.5)", "5000000001"},
      {"FLOOR(-5000000000.5)", "-5000000001"},         {"CEILING(-2147483649.5)", "-2147483649"},
      {"FLOOR(9223372036854775807)", "9223372036854775807"},
      {"CEILING(-9223372036854775808)", "-9223372036854775808"},
      {"CEILING(1e300)", "1.0e+300"},                  {"typeof(FLOOR(5e9 + 0.5))", "integer"},
      // The sign of the value itself, not of its integer part or low 32 bits.
      {"SIGN(0.4)", "1"},               {"SIGN(-0.4)", "-1"},            {"SIGN(0)", "0"},
      {"SIGN(4294967296)", "1"},        {"SIGN(-5000000000)", "-1"},     {"SIGN(-7.2)", "-1"},
      {"SIGN(12)", "1"},                {"MOD(7, 3)", "1"},              {"MOD(-7, 3)", "-1"},
      {"MOD(NULL, 3)", "NULL"},         {"POWER(2, 10)", "1024.0"},      {"POWER(2, -2)", "0.25"},
      {"POWER(0, 5)", "0.0"},           {"POWER(5, 0)", "1.0"},          {"POWER(1, 2147483647)", "1.0"},
      {"typeof(CEILING(1.5))", "integer"}, {"typeof(SIGN(1))", "integer"},
      {"SQRT('16')", "4.0"},            {"ACOS(1)", "0.0"},              {"SQRT(-1)", "NULL"},
  };
  // QueryRows prints reals with a fractional part or an exponent, such as "2.0" and "1.0e+300",
  // which tells real results from integer ones.
  for (auto& K : Cases) EXPECT_EQ(QueryRows(*C, std::string("select ") + K.Expr), K.Expected) << K.Expr;

  // MOD by zero raises EDivByZero and non-numeric text for COS raises. 1e400 is beyond the double
  // range, and CEILING of it raises EInvalidOperation instead of returning a float.
  EXPECT_THROW(QueryRows(*C, "select MOD(1, 0)"), EDivByZero);
  EXPECT_ANY_THROW(QueryRows(*C, "select COS('abc')"));
  EXPECT_THROW(QueryRows(*C, "select CEILING(1e400)"), EInvalidOperation);
}

TEST(SQLiteMath, AgreesWithPythonMath) {
  const char* Exprs[][2] = {
      {"COS(1)", "math.cos(1)"},         {"SIN(1)", "math.sin(1)"},
      {"TAN(1)", "math.tan(1)"},         {"COT(1)", "1/math.tan(1)"},
      {"ACOS(0.5)", "math.acos(0.5)"},   {"ASIN(0.5)", "math.asin(0.5)"},
      {"ACOS(-1)", "math.pi"},           {"ATAN(2)", "math.atan(2)"},
      {"ATAN2(1, -1)", "math.atan2(1,-1)"}, {"DEGREES(3.141592653589793)", "180.0"},
      {"RADIANS(180)", "math.radians(180)"}, {"EXP(1.5)", "math.exp(1.5)"},
      {"LOG(10)", "math.log(10)"},       {"LOG10(1000)", "math.log10(1000)"},
      {"SQRT(2)", "math.sqrt(2)"},       {"POWER(2.5, 1.5)", "2.5**1.5"},
      {"POWER(1.5, 40)", "1.5**40"},     {"POWER(-2, 3)", "(-2.0)**3"},
  };
  std::string Script = "import math\n";
  // repr of a float prints the shortest text that reads back as the same double, one line per
  // expression in table order.
  for (auto& E : Exprs) Script += std::string("print(repr(float(") + E[1] + ")))\n";
  bool Ok = false;
  std::string Out = RunPython(Script, Ok);
  if (!Ok) GTEST_SKIP() << "python3 is not available: " << Out;
  auto C = Open();
  size_t Pos = 0;
  for (auto& E : Exprs) {
    // The lines are read in order. The last line has no newline after chomping, so End is npos and
    // substr takes the rest.
    size_t End = Out.find('\n', Pos);
    double Expected = std::stod(Out.substr(Pos, End - Pos));
    Pos = End == std::string::npos ? Out.size() : End + 1;
    TSQLite3API& A = *C->GetAPI();
    sqlite3_stmt* S = nullptr;
    ASSERT_EQ(A.sqlite3_prepare_v2(C->GetDatabaseHandle(), (std::string("select ") + E[0]).c_str(), -1, &S,
                                   nullptr),
              SQLITE_OK);
    ASSERT_EQ(A.sqlite3_step(S), SQLITE_ROW) << E[0];
    double Got = A.sqlite3_column_double(S, 0);
    A.sqlite3_finalize(S);
    // The tolerance is 4e-16 times the expected value, just under twice double epsilon (about
    // 2.2e-16). A tiny absolute term keeps it above zero when the expected value is 0.
    EXPECT_NEAR(Got, Expected, std::fabs(Expected) * 4e-16 + 1e-300) << E[0];
  }
}

TEST(SQLiteMath, RandAndReconnect) {
  auto C = Open();
  const int32_t Count = C->GetFunctionManager()->Count();
  // The connection lists 22 numeric functions of its own. Reconnecting must give 22 again, not a
  // doubled list.
  EXPECT_EQ(Count, 22);
  std::string R = QueryRows(*C, "select count(distinct r), min(r) >= 0, max(r) < 1 from "
                            "(with recursive n(i) as (select 1 union all select i + 1 from n where i < 50) "
                            "select RAND() r from n)");
  // All 50 values of RAND() must differ and lie in [0, 1), so each call draws anew.
  EXPECT_EQ(R, "50|1|1");
  C->Disconnect();
  C->Connect("");
  EXPECT_EQ(C->GetFunctionManager()->Count(), 22);
  EXPECT_EQ(QueryRows(*C, "select round(3.5, 0)"), "4.0");
}
