// The Access function library: results of every family, characters of
// UTF-8 text, Null rules, argument matching and the table itself.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ExpressionTestUtil.h"
#include "core/CREncoding.h"
#include "expression/JetError.h"
#include "expression/JetFunctions.h"

namespace ax::test {
namespace {

struct CallCase {
  const char* Text;
  const char* Expected;  // ResultText of the value
  uint16_t Kind;         // its variant kind; varNull for Null
};

void CheckCalls(const std::vector<CallCase>& Cases) {
  for (const auto& C : Cases) {
    Variant V;
    try {
      V = Evaluate(C.Text);
    } catch (const Exception& E) {
      ADD_FAILURE() << C.Text << ": " << E.Message();
      continue;
    }
    EXPECT_EQ(ResultText(V), C.Expected) << C.Text;
    EXPECT_EQ(V.VarType(), C.Kind) << C.Text;
  }
}

TEST(JetFunctions, Arithmetic) {
  CheckCalls({
      {"ABS(-2)", "2", varDouble},
      {"ABS(Null)", "null", varNull},
      {"SGN(-3.5)", "-1", varInteger},
      {"SGN(0)", "0", varInteger},
      {"SQR(16)", "4", varDouble},
      {"EXP(0)", "1", varDouble},
      {"LOG(1)", "0", varDouble},
      {"FIX(-2.7)", "-2", varInt64},
      {"FIX(2.7)", "2", varInt64},
      {"INT(2.7)", "2", varInt64},
      {"INT(-2.5)", "-3", varInt64},
      // A 64-bit floor: below the 32-bit range too.
      {"INT(-3000000000.5)", "-3000000001", varInt64},
      {"INT(-2)", "-2", varInt64},
      {"ROUND(2.5)", "2", varInt64},
      {"ROUND(3.5)", "4", varInt64},
      {"ROUND(-2.5)", "-2", varInt64},
      {"ROUND(0.125, 2)", "0.12", varDouble},
      {"ROUND(0.375, 2)", "0.38", varDouble},
      {"ROUND(1250, -2)", "1200", varDouble},
      {"ROUND(1.5, 0)", "2", varDouble},
      {"RND(1)", "0", varInteger},
  });
}

TEST(JetFunctions, RandomStaysInRange) {
  for (int I = 0; I < 200; ++I) {
    int32_t V = Evaluate("RND(6)").AsInteger();
    ASSERT_GE(V, 0);
    ASSERT_LT(V, 6);
  }
}

TEST(JetFunctions, Texts) {
  CheckCalls({
      {"LEFT('abcdef', 2)", "ab", varString},
      {"LEFT$('abcdef', 2)", "ab", varString},
      {"LEFT('abc', 0)", "", varString},
      {"LEFT(Null, 2)", "null", varNull},
      {"LEFT('abc', Null)", "null", varNull},
      {"RIGHT('abc', 5)", "abc", varString},
      {"RIGHT('abcdef', 2)", "ef", varString},
      {"MID('abcdef', 3)", "cdef", varString},
      {"MID('abcdef', 2, 3)", "bcd", varString},
      {"MID('abc', 5)", "", varString},
      {"LEN('abc')", "3", varInt64},
      {"LEN('')", "0", varInt64},
      {"LEN(Null)", "null", varNull},
      {"LCASE('AbC')", "abc", varString},
      {"UCASE('äb')", "äB", varString},
      {"TRIM('  x y  ')", "x y", varString},
      {"LTRIM('  x  ')", "x  ", varString},
      {"RTRIM('  x  ')", "  x", varString},
      {"SPACE(3)", "   ", varString},
      {"STRREVERSE('abc')", "cba", varString},
      {"STRCOMP('abc', 'ABC')", "0", varInteger},
      {"STRCOMP('abc', 'ABC', 0)", "1", varInteger},
      {"STRCOMP('a', 'b')", "-1", varInteger},
      {"STRCOMP(Null, 'b')", "null", varNull},
      {"INSTR('abcabc', 'c')", "3", varInt64},
      {"INSTR(4, 'abcabc', 'c')", "6", varInt64},
      {"INSTR(4, 'abcabc', 'c', 1)", "6", varInt64},
      {"INSTR('abc', '')", "1", varInt64},
      {"INSTR('', '')", "0", varInt64},
      {"INSTR(2, 'abc', '')", "2", varInt64},
      {"INSTR('abc', 'z')", "0", varInt64},
      {"INSTR(Null, 'z')", "null", varNull},
      {"REPLACE('aXbXc', 'X', '-')", "a-b-c", varString},
      {"REPLACE('aXbXc', 'X', '-', 3)", "b-c", varString},
      // The count limits the replacements; -1 replaces every one.
      {"REPLACE('aXbXcX', 'X', '-', 1, 1)", "a-bXcX", varString},
      {"REPLACE('aXbXcX', 'X', '-', 1, 2)", "a-b-cX", varString},
      {"REPLACE('aXbXcX', 'X', '-', 1, -1)", "a-b-c-", varString},
      {"REPLACE('aXb', '', '-')", "aXb", varString},
      {"REPLACE('aXb', Null, '-')", "null", varNull},
      {"ASC('A')", "65", varByte},
      {"ASC('äb')", "228", varByte},
      {"ASC('€')", "63", varByte},
      {"ASCB('A')", "65", varByte},
      {"ASCB('ä')", "195", varByte},
      {"ASCW('ä')", "228", varWord},
      {"ASCW('€')", "8364", varWord},
      {"CHR(65)", "A", varString},
      {"CHR(228)", "ä", varString},
      {"CHRW(228)", "ä", varString},
      {"CHRW(8364)", "€", varString},
  });
}

// CHR makes valid UTF-8 for every code, and ASC reads it back.
TEST(JetFunctions, ChrAndAscRoundTrip) {
  for (int Code = 0; Code < 256; ++Code) {
    std::string Text = "ASC(CHR(" + std::to_string(Code) + "))";
    EXPECT_EQ(Evaluate(Text).AsInteger(), Code) << Text;
    std::string Chr = Evaluate("CHR(" + std::to_string(Code) + ")").AsString();
    EXPECT_EQ(Utf8ToUtf16(Chr), std::u16string(1, char16_t(Code))) << Code;
  }
}

// Text counts and positions are in UTF-16 units, as the file stores text
// (a character past U+FFFF takes two), and no result ends inside a UTF-8
// sequence.
TEST(JetFunctions, TextsCountUtf16Units) {
  CheckCalls({
      {"LEN('äöü')", "3", varInt64},
      {"LEN('a😀b')", "4", varInt64},
      {"LEN('😀😀')", "4", varInt64},
      {"LEFT('äöü', 2)", "äö", varString},
      {"LEFT('😀x', 2)", "😀", varString},
      {"RIGHT('äöü', 1)", "ü", varString},
      {"RIGHT('a😀', 2)", "😀", varString},
      {"RIGHT('a😀', 9)", "a😀", varString},
      {"MID('aäb', 2, 1)", "ä", varString},
      {"MID('日本語テキスト', 3, 2)", "語テ", varString},
      {"MID('😀x😀y', 3, 3)", "x😀", varString},
      {"MID('😀x😀y', 4)", "😀y", varString},
      {"STRREVERSE('aäb😀')", "😀bäa", varString},
      {"INSTR('äbc', 'c')", "3", varInt64},
      {"INSTR('😀x', 'x')", "3", varInt64},
      {"INSTR(2, 'ääc', 'c')", "3", varInt64},
      {"INSTR(2, 'ääcä', 'ä')", "2", varInt64},
      // A start inside a pair searches from the pair's end.
      {"INSTR(2, '😀x', 'x')", "3", varInt64},
      {"INSTR(2, '😀😀', '😀')", "3", varInt64},
      {"INSTR(4, '😀x😀x', 'x')", "6", varInt64},
      {"REPLACE('ääXä', 'X', '-', 2)", "ä-ä", varString},
      {"REPLACE('😀X😀', 'X', '-', 3)", "-😀", varString},
  });
  // A stray byte that starts no valid sequence counts as one unit.
  EXPECT_EQ(Utf16UnitCount(std::string("a\xC3", 2)), 2);
  EXPECT_EQ(Utf16UnitCount(std::string("\xE2\x82", 2)), 2);
  EXPECT_EQ(Utf16UnitCount("a😀"), 3);
}

// A cut between the two units of a pair would leave half a character.
TEST(JetFunctions, CutsInsideASurrogatePairAreRefused) {
  for (const char* Text : {"LEFT('😀x', 1)", "RIGHT('a😀', 1)", "MID('😀x', 2, 1)",
                           "MID('x😀', 1, 2)", "REPLACE('😀X', 'X', '-', 2)"}) {
    try {
      Evaluate(Text);
      ADD_FAILURE() << Text << " gave a value";
    } catch (const EJetValueError& E) {
      EXPECT_NE(E.Message().find("Invalid arguments for function"), std::string::npos) << Text;
    }
  }
}

// A cut of no units cuts no pair: it gives the empty text wherever it
// starts, on either unit of a pair, at the end or past it; a cut of one
// unit from the same place still refuses half a pair.
TEST(JetFunctions, ACutOfNoUnitsIsEmptyAtEveryPositionOfAPair) {
  struct Case {
    std::string Text;
    bool Cuts;  // true: refused as half a pair
  };
  std::vector<Case> Cases;
  // Units of 'a😀b': a 1, the pair 2 and 3, b 4; 5 is the end.
  for (const char* Fn : {"MID", "MID$"})
    for (int Start = 1; Start <= 6; ++Start)
      Cases.push_back({std::string(Fn) + "('a😀b', " + std::to_string(Start) + ", 0)", false});
  for (const char* Text : {"😀", "a😀b", "😀😀"})
    for (const char* Fn : {"LEFT", "LEFT$", "RIGHT", "RIGHT$"})
      Cases.push_back({std::string(Fn) + "('" + Text + "', 0)", false});
  Cases.push_back({"MID('a😀b', 3, 1)", true});
  Cases.push_back({"MID('a😀b', 2, 1)", true});
  for (const Case& C : Cases) {
    try {
      const Variant V = Evaluate(C.Text.c_str());
      EXPECT_FALSE(C.Cuts) << C.Text << " gave a value";
      if (!C.Cuts) {
        EXPECT_EQ(ResultText(V), "") << C.Text;
        EXPECT_EQ(V.VarType(), varString) << C.Text;
      }
    } catch (const EJetValueError& E) {
      EXPECT_TRUE(C.Cuts) << C.Text << ": " << E.Message();
    }
  }
}

TEST(JetFunctions, ConversionsAndTests) {
  CheckCalls({
      {"HEX(255)", "FF", varString},
      {"HEX(0)", "0", varString},
      {"HEX(-1)", "FFFFFFFFFFFFFFFF", varString},
      {"HEX(2.5)", "2", varString},
      {"HEX(Null)", "null", varNull},
      {"STR(5)", " 5", varString},
      {"STR(-5)", "-5", varString},
      {"STR(0)", "0", varString},
      {"STR(1.5)", " 1.5", varString},
      {"VAL('&H1F')", "31", varInt64},
      {"VAL(' 1 2 ')", "12", varInt64},
      {"VAL('1.5')", "1.5", varDouble},
      {"VAL('12abc')", "0", varInt64},
      {"ISDATE('2024-02-30')", "false", varBoolean},
      {"ISDATE('2024-02-29')", "true", varBoolean},
      {"ISDATE(5)", "true", varBoolean},
      {"ISDATE(Null)", "false", varBoolean},
      {"ISNULL(Null)", "true", varBoolean},
      {"ISNULL(1)", "false", varBoolean},
      {"NOT(True)", "false", varBoolean},
      {"NOT(0)", "true", varBoolean},
      {"NOT(Null)", "null", varNull},
  });
}

TEST(JetFunctions, DatesAndTimes) {
  CheckCalls({
      {"DATEVALUE('2024-03-01 10:00:00')", "2024-03-01 00:00:00", varDate},
      {"DATEVALUE('1850-06-15 06:30:00')", "1850-06-15 00:00:00", varDate},
      {"TIMEVALUE('2024-03-01 10:00:00')", "1899-12-30 10:00:00", varDate},
      {"TIMESERIAL(10, 30, 15)", "1899-12-30 10:30:15", varDate},
      {"DATEADD('d', Null, '2024-01-01')", "null", varNull},
      {"YEAR('no date')", "null", varNull},
      // DATEDIFF keeps its sign.
      {"DATEDIFF('d', '2024-01-10', '2024-01-01')", "-9", varInteger},
      {"DATEDIFF('d', '2024-01-01', '2024-01-10')", "9", varInteger},
      // Beyond the 32-bit range the count is a 64-bit integer.
      {"DATEDIFF('s', '0100-01-01', '9999-12-31')", "312413673600", varInt64},
  });
  // DATE is today at midnight; NOW has the time; TIME has no date part.
  double Today = Evaluate("DATE()").AsDouble();
  double Now = Evaluate("NOW()").AsDouble();
  double Time = Evaluate("TIME()").AsDouble();
  EXPECT_EQ(Today, std::floor(Today));
  EXPECT_GE(Now, Today);
  EXPECT_LT(Now - Today, 1.0 + 1e-6);
  EXPECT_GE(Time, 0.0);
  EXPECT_LT(Time, 1.0);
  int64_t Timer = Evaluate("TIMER()").AsInt64();
  EXPECT_GE(Timer, 0);
  EXPECT_LT(Timer, 86400);
}

TEST(JetFunctions, Failures) {
  const struct {
    const char* Text;
    const char* Message;
  } Cases[] = {
      {"ABS('x')", "Argument 1 of function \"ABS\" is not a number"},
      {"LEN(1)", "Argument 1 of function \"LEN\" is not a text"},
      {"ASC('')", "Invalid arguments for function \"Asc\""},
      {"ASCB('')", "Invalid arguments for function \"AscB\""},
      {"ASCW('')", "Invalid arguments for function \"AscW\""},
      // Half of a surrogate pair is no character.
      {"CHRW(55357)", "Invalid arguments for function \"CHRW\""},
      {"CHRW(56320)", "Invalid arguments for function \"CHRW\""},
      {"LEFT('abc', -1)", "Invalid arguments for function \"LEFT\""},
      {"MID('abc', 0)", "Invalid arguments for function \"MID\""},
      {"INSTR(0, 'abc', 'b')", "Invalid arguments for function \"INSTR\""},
      {"DATEADD('q', 1, '2024-01-01')", "Unknown interval \"q\" for function \"DateAdd\""},
      {"DATEDIFF('x', '2024-01-01', '2024-01-02')",
       "Unknown interval \"x\" for function \"DateDiff\""},
      {"DATEPART('q', '2024-01-01')", "Unknown interval \"q\" for function \"DatePart\""},
      {"FORMAT('1', 'x')", "The \"Format\" function is not supported yet"},
      {"FORMAT$('1')", "The \"Format\" function is not supported yet"},
      {"INSTRREV('abc', 'b')", "The \"InStrRev\" function is not supported yet"},
      {"STRCONV('abc', 1)", "The \"StrConv\" function is not supported yet"},
      {"GUIDFROMSTRING('x')", "The \"GUIDFromString\" function is not supported yet"},
      {"MONTHNAME(1, Null)", "The \"MonthName\" function is not supported yet"},
  };
  for (const auto& C : Cases) EXPECT_EQ(EvaluationError(C.Text), C.Message) << C.Text;
  // An impossible date is the run time's conversion error.
  EXPECT_THROW(Evaluate("DATESERIAL(2024, 2, 30)"), EConvertError);
  // A day number beyond the years 1 to 9999 is a value past the calendar,
  // as a date column finds it.
  const TJetFunctions* F = JetFunctions();
  for (double Day : {1e300, -1e300, 2958466.5, -693594.0, std::nan("")}) {
    std::vector<Variant> Args{Variant("s"), Variant(Day), Variant(1.0)};
    Variant R;
    EXPECT_THROW(F->Execute(*F->Find("DATEDIFF", Args), Args, R), EJetValueError) << Day;
    std::vector<Variant> One{Variant(Day)};
    EXPECT_THROW(F->Execute(*F->Find("YEAR", One), One, R), EJetValueError) << Day;
  }
}

// A date moved past either end of the calendar is refused as a value (the
// error a column gives for such a date), whichever interval moves it; the
// ends themselves, and the first day's times, are dates.
TEST(JetFunctions, DateAddPastTheCalendarIsAValueError) {
  const std::string Message =
      "The result of function \"DateAdd\" is not a date and time of 0001-01-01 .. 9999-12-31";
  for (const char* Text :
       {"DATEADD('d', 1, '9999-12-31')", "DATEADD('s', 1, '9999-12-31 23:59:59')",
        "DATEADD('yyyy', 1, '9999-01-01')", "DATEADD('m', 1, '9999-12-01')",
        "DATEADD('ww', 1, '9999-12-30')", "DATEADD('h', -1, '0001-01-01')",
        "DATEADD('n', -1, '0001-01-01')", "DATEADD('yyyy', -200000, '2000-01-01')",
        "DATEADD('s', 2000000000, '9990-01-01')"}) {
    try {
      Evaluate(Text);
      ADD_FAILURE() << Text << ": no exception";
    } catch (const EJetValueError& E) {
      EXPECT_EQ(E.Message(), Message) << Text;
    }
  }
  EXPECT_EQ(Evaluate("DATEADD('s', -1, '0001-01-01 00:00:01')").AsDateTime(), MinDateTime);
  EXPECT_EQ(Evaluate("YEAR('0001-01-01 12:00:00')").AsInt64(), 1);
  EXPECT_NEAR(Evaluate("DATEADD('d', 1, '9999-12-30 23:59:59')").AsDateTime(),
              2958465.0 + 86399.0 / 86400.0, 1e-9);
}

// A date text's fraction of a second is taken as a Date/Time column stores
// the text: rounded half up to the millisecond, into the next second, but
// never past its own day (before 1899-12-30 too); every date function reads
// it so, DATEVALUE, TIMEVALUE and ISDATE included.
TEST(JetFunctions, ADateTextsFractionRoundsAsADateColumnStoresIt) {
  const struct {
    const char* Text;
    int64_t Expected;
  } Cases[] = {
      {"SECOND('2024-01-01 10:00:00.9999')", 1},
      {"SECOND('2024-01-01 10:00:00.4994')", 0},
      {"MINUTE('2024-01-01 10:00:59.9995')", 1},
      {"DAY('2024-12-31 23:59:59.9995')", 31},
      {"SECOND('2024-12-31 23:59:59.9995')", 59},
      {"DAY('1899-12-29 23:59:59.9999')", 29},
      {"SECOND('1899-12-29 23:59:58.9999')", 59},
      {"YEAR('9999-12-31 23:59:59.9999999')", 9999},
      {"DATEDIFF('s', '2024-01-01 10:00:00.9999', '2024-01-01 10:00:01')", 0},
      {"DAY(DATEVALUE('2024-01-01 23:59:59.9999'))", 1},
      {"SECOND(TIMEVALUE('2024-01-01 10:00:00.9999'))", 1},
      {"ISDATE('9999-12-31 23:59:59.9999')", -1},
  };
  for (const auto& C : Cases) EXPECT_EQ(Evaluate(C.Text).AsInt64(), C.Expected) << C.Text;
}

TEST(JetFunctions, FindMatchesNameCountAndKinds) {
  const TJetFunctions* F = JetFunctions();
  ASSERT_NE(F, nullptr);
  const TJetFunctionInfo* Mid3 = F->Find("mid$", {Variant("abc"), Variant(int32_t(1)), Variant(int32_t(2))});
  ASSERT_NE(Mid3, nullptr);
  EXPECT_EQ(Mid3->Code, 7034);
  EXPECT_EQ(Mid3->ArgCount, 3);
  // Null fits every position; a text fits no ordinal one.
  EXPECT_NE(F->Find("LEFT", {Variant::Null(), Variant::Null()}), nullptr);
  EXPECT_EQ(F->Find("LEFT", {Variant("a"), Variant("b")}), nullptr);
  EXPECT_EQ(F->Find("LEFT", {Variant("a")}), nullptr);
  // Dates accept numbers and texts.
  EXPECT_NE(F->Find("YEAR", {Variant(45000.5)}), nullptr);
  EXPECT_NE(F->Find("YEAR", {Variant("2024-01-01")}), nullptr);
  // Execute refuses arguments that do not fit the entry.
  Variant R;
  EXPECT_THROW(F->Execute(*Mid3, {Variant(int32_t(1)), Variant(int32_t(1)), Variant(int32_t(1))}, R),
               EJetError);
  // The Null rule leaves the result Null without a call.
  const TJetFunctionInfo* Abs = F->Find("ABS", {Variant::Null()});
  ASSERT_NE(Abs, nullptr);
  R = Variant::Null();
  F->Execute(*Abs, {Variant::Null()}, R);
  EXPECT_TRUE(R.IsNull());
}

TEST(JetFunctions, TableAndKeywords) {
  const TJetFunctions* F = JetFunctions();
  EXPECT_EQ(F->GetCount(), 106);
  TLexemList* K = JetExpressionKeywordLexems();
  // Each name once: 81 function names and the six statement words.
  EXPECT_EQ(K->Count(), 87);
  const struct {
    const char* Name;
    int32_t Code;
  } Codes[] = {{"left$", 7029}, {"NOT", 131}, {"CREATE", 8003}, {"VIEW", 8008},
               {"HEX$", 7090},  {"ISNULL", 7096}, {"DATE", 7051}, {"ROUND", 7008}};
  for (const auto& C : Codes) {
    int32_t I = K->IndexOf(C.Name);
    ASSERT_GE(I, 0) << C.Name;
    EXPECT_EQ(K->GetValue(I), C.Code) << C.Name;
  }
  EXPECT_LT(K->IndexOf("GENGUID"), 0);
}

TEST(JetFunctions, TryConvertVariant) {
  const struct {
    Variant In;
    uint16_t To;
    bool Ok;
    const char* Out;
  } Cases[] = {
      {Variant(int16_t(7)), varInteger, true, "7"},
      {Variant("42"), varInteger, true, "42"},
      {Variant("4x"), varInteger, false, ""},
      {Variant(int64_t(5000000000LL)), varInteger, false, ""},
      {Variant(2.5), varInteger, false, ""},
      {Variant("2.5"), varDouble, true, "2.5"},
      {Variant(int32_t(3)), varDouble, true, "3"},
      {Variant("x"), varDouble, false, ""},
      {Variant(45292.5), varDate, true, "2024-01-01 12:00:00"},
      {Variant("2024-01-01 12:00:00"), varDate, true, "2024-01-01 12:00:00"},
      {Variant("not a date"), varDate, false, ""},
      {Variant(true), varString, true, "-1"},
      {Variant(1.5), varString, true, "1.5"},
      {Variant(0.1f), varString, true, "0.1"},
      {Variant::FromDate(45292.5), varString, true, "20240101"},
      {Variant(int32_t(1)), varBoolean, false, ""},
  };
  for (const auto& C : Cases) {
    Variant Out;
    bool Ok = TryConvertVariant(C.In, C.To, Out);
    EXPECT_EQ(Ok, C.Ok) << ResultText(C.In) << " -> " << C.To;
    if (Ok && C.Ok) {
      EXPECT_EQ(ResultText(Out), C.Out) << ResultText(C.In) << " -> " << C.To;
    }
  }
  EXPECT_TRUE(CanConvertVariant(Variant("x"), varDate));
  EXPECT_TRUE(CanConvertVariant(Variant(int32_t(1)), varDate));
  EXPECT_FALSE(CanConvertVariant(Variant(int32_t(1)), varDouble));
}

}  // namespace
}  // namespace ax::test
