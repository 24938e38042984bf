// Declared-type, date-time, fraction and zone texts of the SQLite classes.
// Date-time values are checked against the table that Python's datetime and
// SQLite's own date functions made (DateCases.inc).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.h"

using namespace ax;

namespace {

struct TDateCase {
  const char* Text;
  double DayCount;
  uint32_t Fraction;
  int64_t Unix;
  double MSecs;
  double Julian;
};

const TDateCase kDateCases[] = {
#include "DateCases.inc"
};

// The process settings the module sets at load, for the length of a test.
class LiteText : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved_ = FormatSettings();
    FormatSettings().DecimalSeparator = '.';
    FormatSettings().DateSeparator = '-';
    FormatSettings().TimeSeparator = ':';
    FormatSettings().ShortDateFormat = "yyyy-mm-dd";
    FormatSettings().LongTimeFormat = "hh:mm:ss";
  }
  void TearDown() override { FormatSettings() = Saved_; }

  static TDateTime Parse(uint16_t DataType, const std::string& Text, bool Numeric,
                         uint32_t& Fraction, bool& Failed) {
    return ParseDateTimeText(DataType, Text, '-', ':', "yyyy-mm-dd", "hh:nn:ss", Numeric, Fraction,
                             Failed);
  }

 private:
  TFormatSettings Saved_;
};

}  // namespace

TEST_F(LiteText, TypeLengthScale) {
  const struct {
    const char* In;
    const char* Name;
    int32_t Length, Scale;
  } Cases[] = {
      {"NUMERIC(10,2)", "NUMERIC", 10, 2},
      {"VARCHAR( 20 )", "VARCHAR", 20, -1},
      {"DECIMAL(x,2)", "DECIMAL", -1, 2},
      {"DECIMAL(10,y)", "DECIMAL", 10, -1},
      {"NUMERIC (10)", "NUMERIC ", 10, -1},
      {"NUMERIC( 12 , 4 )", "NUMERIC", 12, 4},
      {"TEXT", "TEXT", -1, -1},
      {"CHAR(", "CHAR(", -1, -1},
      {"CHAR)", "CHAR)", -1, -1},
      {"CHAR()", "CHAR", -1, -1},
      {"A)B(C", "A)B", -1, -1},  // closing before opening: nothing inside
      {"N(1,2,3)", "N", 1, -1},
      {"N(99999999999)", "N", -1, -1},
      {"(5)", "", 5, -1},
      {"", "", -1, -1},
  };
  for (const auto& C : Cases) {
    std::string Name = C.In;
    int32_t L = 7, S = 7;
    ParseTypeLengthScale(Name, L, S);
    EXPECT_EQ(Name, C.Name) << C.In;
    EXPECT_EQ(L, C.Length) << C.In;
    EXPECT_EQ(S, C.Scale) << C.In;
  }
}

TEST_F(LiteText, DateTimeTextsAgainstPython) {
  for (const TDateCase& C : kDateCases) {
    SCOPED_TRACE(C.Text);
    uint32_t F = 99;
    bool Failed = true;
    TDateTime V = Parse(23, C.Text, false, F, Failed);
    ASSERT_FALSE(Failed);
    EXPECT_NEAR(V, C.DayCount, 1e-9);
    EXPECT_EQ(F, C.Fraction);
    // The date alone and the time alone.
    const std::string Text = C.Text;
    V = Parse(21, Text, false, F, Failed);
    ASSERT_FALSE(Failed);
    EXPECT_EQ(V, std::trunc(C.DayCount));
    V = Parse(22, Text, false, F, Failed);
    ASSERT_FALSE(Failed);
    double Whole;
    EXPECT_NEAR(V, std::fabs(std::modf(C.DayCount, &Whole)), 1e-9);
    // A Julian day number as SQLite writes it reaches the same date-time.
    char Julian[64];
    std::snprintf(Julian, sizeof Julian, "%.9f", C.Julian);  // as SQLite's REAL text
    V = Parse(23, Julian, true, F, Failed);
    ASSERT_FALSE(Failed);
    EXPECT_EQ(F, 0u);
    EXPECT_NEAR(V, C.DayCount, 2e-8);
    // Unix seconds, when they fit 32 bits.
    if (C.Unix >= INT32_MIN && C.Unix <= INT32_MAX && C.Unix >= 0) {
      V = Parse(23, std::to_string(C.Unix), true, F, Failed);
      ASSERT_FALSE(Failed);
      EXPECT_NEAR(V, C.DayCount, 1e-9);
    }
  }
}

TEST_F(LiteText, DateTimeTextCases) {
  const struct {
    uint16_t DataType;
    const char* Text;
    bool Numeric;
    double Value;  // NAN: compare with the date below
    uint32_t Fraction;
    bool Failed;
  } Cases[] = {
      {23, "2024-01-02 10:20:30.123", false, NAN, 123000, false},
      {22, "10:20:30.5Z", false, (10 * 3600 + 20 * 60 + 30) / 86400.0, 500000, false},
      {22, "10:20:30,25", false, (10 * 3600 + 20 * 60 + 30) / 86400.0, 250000, false},
      {22, "10:20:30.123456789", false, (10 * 3600 + 20 * 60 + 30) / 86400.0, 123456, false},
      {22, "10:20:30.000005", false, (10 * 3600 + 20 * 60 + 30) / 86400.0, 5, false},
      {22, "10:20:30", false, (10 * 3600 + 20 * 60 + 30) / 86400.0, 0, false},
      {22, "10:20:30.1x5", false, 0, 0, true},   // not a number
      {22, "10:20:30.x12", false, 0, 0, true},   // no base prefixes in a fraction
      {22, "10:20:30.+5", false, 0, 0, true},    // nor signs
      {23, "2024-13-45 10:20:30", false, 0, 0, true},
      {23, "not:a:date", false, 0, 0, true},
      {23, "0", true, 25569, 0, false},          // Unix seconds
      {23, "86400", true, 25570, 0, false},
      {23, "100", false, 100, 0, false},         // a day count: 1900-04-09
      {23, "2440587.5", true, 25569, 0, false},  // Julian day of 1970-01-01
      {23, "45000.25", false, 45000.25, 0, false},
      {21, "45000.75", false, 45000, 0, false},
      {22, "45000.75", false, 0.75, 0, false},
      {23, "7", false, 7, 0, false},   // a single digit is a number too
      {23, "7", true, 25569 + 7 / 86400.0, 0, false},
      {23, "x", false, 0, 0, false},   // any other single character: 0
      {23, "", false, 0, 0, false},
      {23, "-5", false, -5, 0, false},  // the first position is never a separator
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    uint32_t F = 77;
    bool Failed = !C.Failed;
    const TDateTime V = Parse(C.DataType, C.Text, C.Numeric, F, Failed);
    EXPECT_EQ(Failed, C.Failed);
    if (C.Failed) {
      EXPECT_EQ(V, 0);
      continue;
    }
    EXPECT_EQ(F, C.Fraction);
    const double Expected =
        std::isnan(C.Value) ? EncodeDateTime(2024, 1, 2, 10, 20, 30, 0) : C.Value;
    EXPECT_NEAR(V, Expected, 1e-9);
  }
  EXPECT_EQ(EncodeDate(1900, 4, 9), 100);
}

TEST_F(LiteText, NumbersThatDoNotConvertRaise) {
  uint32_t F;
  bool Failed;
  // One separator: a float conversion, which raises rather than failing.
  EXPECT_THROW(Parse(23, "12:30", false, F, Failed), EConvertError);
  EXPECT_THROW(Parse(23, "abc", false, F, Failed), EConvertError);
  EXPECT_THROW(Parse(23, "99999999999", false, F, Failed), EConvertError);  // beyond 32 bits
  try {
    Parse(23, "1.5", true, F, Failed);
    ADD_FAILURE();
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "1.50 Julian cannot be represented as a DateTime");
  }
}

TEST_F(LiteText, OtherSeparatorsAndFormats) {
  uint32_t F;
  bool Failed;
  TDateTime V = ParseDateTimeText(23, "02/01/2024 10.20.30", '/', '.', "dd/mm/yyyy", "hh.nn.ss",
                                  false, F, Failed);
  ASSERT_FALSE(Failed);
  EXPECT_NEAR(V, EncodeDateTime(2024, 1, 2, 10, 20, 30, 0), 1e-9);
  EXPECT_EQ(F, 0u);  // with "." between the time parts the seconds stay seconds
  V = ParseDateTimeText(23, "02/01/2024 10.20.30.25", '/', '.', "dd/mm/yyyy", "hh.nn.ss", false, F,
                        Failed);
  ASSERT_FALSE(Failed);
  EXPECT_NEAR(V, EncodeDateTime(2024, 1, 2, 10, 20, 30, 0), 1e-9);
  EXPECT_EQ(F, 250000u);
  // The process settings are not touched.
  EXPECT_EQ(FormatSettings().DateSeparator, '-');
  EXPECT_EQ(FormatSettings().ShortDateFormat, "yyyy-mm-dd");
}

// Texts of the plain "yyyy-mm-dd hh:nn:ss" form are read digit by digit under
// the default settings; the format spelled in capitals sends the same texts
// through the general reader, which must agree on every one (and on those
// the quick reader leaves to it).
TEST_F(LiteText, PlainDateTimesAgreeWithTheGeneralReader) {
  const char* Texts[] = {
      "2024-01-05 10:20:30", "2024-02-29 23:59:59", "1899-12-30 00:00:00",
      "1899-12-29 06:00:00", "1753-01-01 12:00:00", "9999-12-31 23:59:59",
      "0100-01-01 00:00:01", "2024-01-05",          "1899-12-29",
      "2023-02-29 10:00:00", "2024-13-01",          "2024-01-05 24:00:00",
      "2024-01-05 10:60:00", "2024-01-05T10:20:30", "0099-12-31 10:00:00",
      "2024-1-05 10:20:30",  "2024-01-05 10:20:3x", "+024-01-05 10:20:30",
      // With a fraction of a second, which the quick reader takes too.
      "2024-01-05 10:20:30.5", "2024-01-05 10:20:30.123", "2024-01-05 10:20:30.1234567",
      "1899-12-29 06:00:00.250", "9999-12-31 23:59:59.999", "0100-01-01 00:00:00.001",
      "2024-01-05 10:20:30.", "2024-01-05 10:20:30.12a", "2024-01-05 10:20:30,5",
      "2024-01-05 10:20:30.5Z", "2024-01-05.5",
  };
  for (uint16_t Type : {uint16_t(21), uint16_t(22), uint16_t(23)}) {
    for (const char* T : Texts) {
      uint32_t QuickFraction = 9, GeneralFraction = 9;
      bool QuickFailed = false, GeneralFailed = false;
      const TDateTime Quick = ParseDateTimeText(Type, T, '-', ':', "yyyy-mm-dd", "hh:nn:ss",
                                                false, QuickFraction, QuickFailed);
      const TDateTime General = ParseDateTimeText(Type, T, '-', ':', "YYYY-MM-DD", "hh:nn:ss",
                                                  false, GeneralFraction, GeneralFailed);
      EXPECT_EQ(QuickFailed, GeneralFailed) << T << " type " << Type;
      EXPECT_EQ(Quick, General) << T << " type " << Type;
      EXPECT_EQ(QuickFraction, GeneralFraction) << T << " type " << Type;
    }
  }
  uint32_t F;
  bool Failed;
  EXPECT_EQ(ParseDateTimeText(23, "2024-01-05 10:20:30", '-', ':', "yyyy-mm-dd", "hh:nn:ss", false,
                              F, Failed),
            EncodeDateTime(2024, 1, 5, 10, 20, 30, 0));
}

TEST_F(LiteText, PlainStampTextsAreFormatDateTimesTexts) {
  // Written from the fields, the text must be the one FormatDateTime makes
  // of the date-time the fields encode.
  using Stamp = TSQLTimeStamp;  // year, month, day, hour, minute, second
  const TSQLTimeStamp Stamps[] = {
      Stamp(2018, 11, 8, 19, 45, 5),  Stamp(1, 1, 1),                Stamp(99, 12, 31, 23, 59, 59),
      Stamp(100, 1, 1, 0, 0, 1),      Stamp(1899, 12, 29, 6),        Stamp(1899, 12, 30),
      Stamp(1899, 12, 30, 23, 59, 59), Stamp(1900, 1, 1, 12),        Stamp(2024, 2, 29, 1, 2, 3),
      Stamp(9999, 12, 31, 23, 59, 59), Stamp(0, 0, 0, 7, 8, 9),      Stamp(1753, 1, 1, 11, 59, 59),
  };
  const TFormatSettings& FS = FormatSettings();
  for (const TSQLTimeStamp& TS : Stamps) {
    const TDateTime D = EncodeDateTime(TS.Year ? TS.Year : 1899, TS.Year ? TS.Month : 12,
                                       TS.Year ? TS.Day : 30, TS.Hour, TS.Minute, TS.Second, 0);
    for (bool TimeOnly : {false, true}) {
      const std::string Want = TimeOnly ? FormatDateTime("hh:nn:ss", D, FS)
                                        : FormatDateTime("yyyy-mm-dd", D, FS) + " " +
                                              FormatDateTime("hh:nn:ss", D, FS);
      std::string Got = "unset";
      EXPECT_TRUE(PlainStampText(TS, TimeOnly, "yyyy-mm-dd", "hh:nn:ss", ':', Got)) << Want;
      EXPECT_EQ(Got, Want);
    }
  }
  // Other formats, and fields outside the calendar, are left to
  // FormatDateTime (which refuses the latter): nothing is written.
  const TSQLTimeStamp Bad = Stamp(2023, 2, 29), Late = Stamp(2024, 1, 1, 24), Good = Stamp(2024, 1, 5);
  struct TRefused {
    const TSQLTimeStamp* Stamp;
    bool TimeOnly;
    const char* DateFormat;
    const char* TimeFormat;
    char TimeSeparator;
  };
  const TRefused Refused[] = {
      {&Bad, false, "yyyy-mm-dd", "hh:nn:ss", ':'},  {&Bad, true, "yyyy-mm-dd", "hh:nn:ss", ':'},
      {&Late, false, "yyyy-mm-dd", "hh:nn:ss", ':'}, {&Good, false, "dd.mm.yyyy", "hh:nn:ss", ':'},
      {&Good, false, "yyyy-mm-dd", "hh:nn", ':'},    {&Good, true, "yyyy-mm-dd", "hh:nn:ss", '.'},
      {&Good, false, "yyyy-mm-dd", "hh:nn:ss.zzz", ':'},
  };
  for (const TRefused& R : Refused) {
    std::string Out = "unset";
    EXPECT_FALSE(PlainStampText(*R.Stamp, R.TimeOnly, R.DateFormat, R.TimeFormat, R.TimeSeparator, Out))
        << R.DateFormat << " " << R.TimeFormat;
    EXPECT_EQ(Out, "unset");
  }
}

TEST_F(LiteText, TimeStampOffsetText) {
  TSQLTimeStampOffset TS;
  ParseTimeStampOffsetText(TS, "02.01.2024 10:20:30 +02:00", '.', ':', "dd.mm.yyyy", "hh:nn:ss");
  EXPECT_EQ(TS.Year, 2024);
  EXPECT_EQ(TS.Month, 1);
  EXPECT_EQ(TS.Day, 2);
  EXPECT_EQ(TS.Hour, 10);
  EXPECT_EQ(TS.Second, 30);
  EXPECT_EQ(TS.ZoneHour, 2);
  EXPECT_EQ(TS.ZoneMinute, 0);
  // The four settings come back, also after a failure.
  try {
    ParseTimeStampOffsetText(TS, "garbage", '.', '.', "dd.mm.yyyy", "hh.nn.ss");
    ADD_FAILURE();
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "Could not parse SQL TimeStamp Offset string");
  }
  EXPECT_EQ(FormatSettings().DateSeparator, '-');
  EXPECT_EQ(FormatSettings().TimeSeparator, ':');
  EXPECT_EQ(FormatSettings().ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(FormatSettings().LongTimeFormat, "hh:mm:ss");
}

TEST_F(LiteText, FractionAndZoneTexts) {
  const struct {
    uint32_t Fraction;
    uint16_t Digits;
    const char* Text;
  } Fractions[] = {{0, 6, ""},           {123000, 6, ".123"}, {5, 6, ".000005"},
                   {500000, 6, ".5"},    {999999, 6, ".999999"}, {1234567, 6, ".1234567"},
                   {120, 3, ".12"},      {7, 1, ".7"},        {10, 0, ".1"}};
  for (const auto& C : Fractions) {
    std::string T = "x";
    FractionToText(T, C.Fraction, C.Digits);
    EXPECT_EQ(T, C.Text) << C.Fraction;
  }
  FormatSettings().DecimalSeparator = ',';
  std::string T;
  FractionToText(T, 250000, 6);
  EXPECT_EQ(T, ",25");

  const struct {
    int16_t H, M;
    char Sep;
    const char* Text;
  } Zones[] = {{2, 0, ':', "+02:00"},   {-5, 30, ':', "-05:30"}, {0, 45, ':', "+00:45"},
               {0, 0, ':', ""},         {14, 0, '.', "+14.00"},  {-12, -30, ':', "-12:30"},
               {100, 5, ':', "+100:05"}, {-32768, 0, ':', "-32768:00"}};
  for (const auto& C : Zones) {
    std::string Z = "x";
    ZoneOffsetToText(Z, C.H, C.M, C.Sep);
    EXPECT_EQ(Z, C.Text) << C.H << ":" << C.M;
  }
}

// A decimal's parts decide the engine's form as its text does: the same kind,
// the same integer, the same double bit for bit. Parts the fast reading does
// not decide (more than 15 significant digits, more than 22 places after the
// trailing zeros go, a whole number past 64 bits) answer edText, and their
// text then decides.
TEST_F(LiteText, DecimalPartsDecideAsTheirText) {
  __extension__ typedef unsigned __int128 TMagnitude;
  const TMagnitude Ten15 = 1'000'000'000'000'000ull;
  const TMagnitude Two63 = TMagnitude(1) << 63;
  const struct {
    bool Negative;
    TMagnitude Magnitude;
    int32_t Scale;
    TEngineDecimalForm Form;
  } Cases[] = {
      {false, 0, 0, edInteger},           {true, 0, 28, edInteger},
      {false, 120000, 4, edInteger},      {true, 5, 0, edInteger},
      {false, Two63 - 1, 0, edInteger},   {true, Two63, 0, edInteger},
      {false, Two63, 0, edText},          {false, Two63 * 10, 1, edText},
      {false, TMagnitude(Ten15) * Ten15 * 100, 32, edInteger},
      {false, 1, 1, edFloat},             {true, 15, 1, edFloat},
      {false, 123456789012345ull, 4, edFloat}, {true, Ten15 - 1, 15, edFloat},
      {false, Ten15 + 1, 3, edText},      {false, 1, 22, edFloat},
      {false, 1, 23, edText},             {true, 12345, 22, edFloat},
      {false, 7, 38, edText},             {false, 7, -1, edText},
      {false, TMagnitude(Ten15) * Ten15 + 3, 10, edText},
  };
  for (const auto& C : Cases) {
    // The text BcdToStr writes: digits with "." before the last Scale.
    std::string Digits;
    for (TMagnitude M = C.Magnitude; M != 0; M /= 10) Digits.insert(Digits.begin(), char('0' + M % 10));
    const int32_t Places = std::max(C.Scale, 0);
    if (Digits.size() <= size_t(Places)) Digits.insert(0, size_t(Places) + 1 - Digits.size(), '0');
    std::string Text = Places ? Digits.substr(0, Digits.size() - size_t(Places)) + "." +
                                    Digits.substr(Digits.size() - size_t(Places))
                              : Digits;
    if (C.Negative && C.Magnitude != 0) Text.insert(0, "-");
    SCOPED_TRACE(Text + " scale " + std::to_string(C.Scale));
    int64_t I = 0, TextI = 0;
    double D = 0, TextD = 0;
    const TEngineDecimalForm Form = EngineDecimalForm(C.Negative, uint64_t(C.Magnitude >> 64),
                                                      uint64_t(C.Magnitude), C.Scale, I, D);
    EXPECT_EQ(Form, C.Form);
    if (Form == edText) continue;
    ASSERT_EQ(EngineDecimalForm(Text, TextI, TextD), Form);
    if (Form == edInteger) EXPECT_EQ(I, TextI);
    else EXPECT_EQ(std::memcmp(&D, &TextD, sizeof D), 0) << D << " / " << TextD;
  }
}

// Decimal texts compare by value to the last digit: signs, -0, leading and
// trailing zeros, exponents far apart, digits past a double's precision and
// blanks around the number; texts that are no decimal number are refused.
TEST_F(LiteText, DecimalNumbersCompareByValue) {
  const struct {
    const char* A;
    const char* B;
    int Order;
  } Cases[] = {
      {"102030405060.654321", "102030405060.654322", -1},
      {"-102030405060.654321", "-102030405060.654322", 1},
      {"0", "-0", 0},
      {"-0.000", "0e5", 0},
      {"00012.500", "12.5", 0},
      {"12.5", "1.25e1", 0},
      {".5", "5.", -1},
      {"5.", "5", 0},
      {"1e-400", "0", 1},
      {"-1e-400", "0", -1},
      {"1e400", "99999999999999999999999999999", 1},
      {"9999999999999999999999999999", "1e28", -1},
      {"0.0784734499180612994241100748", "0.07847344991806129942411007481", -1},
      {" \t12\n", "+12", 0},
      {"1E+2", "100", 0},
      {"-2.787019289824216980830E-7", "-0.0000002787019289824216980830", 0},
      {"99999999999999999999e-20", "1", -1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.A) + " vs " + C.B);
    TDecimalNumber A, B;
    ASSERT_TRUE(ReadDecimalNumber(C.A, A));
    ASSERT_TRUE(ReadDecimalNumber(C.B, B));
    EXPECT_EQ(CompareDecimalNumbers(A, B), C.Order);
    EXPECT_EQ(CompareDecimalNumbers(B, A), -C.Order);
  }
  for (const char* Text : {"", " ", ".", "-", "+.", "1e", "1e+", "0x10", "inf", "NaN", "12abc",
                           "1 2", "1..2", "--1", "1e5.5"}) {
    TDecimalNumber N;
    EXPECT_FALSE(ReadDecimalNumber(Text, N)) << Text;
  }
  // An exponent too long for any integer saturates, still ordered.
  TDecimalNumber Huge, Tiny, One;
  ASSERT_TRUE(ReadDecimalNumber("1e99999999999999999999999", Huge));
  ASSERT_TRUE(ReadDecimalNumber("1e-99999999999999999999999", Tiny));
  ASSERT_TRUE(ReadDecimalNumber("1", One));
  EXPECT_EQ(CompareDecimalNumbers(Huge, One), 1);
  EXPECT_EQ(CompareDecimalNumbers(Tiny, One), -1);
  // A double reads back from its shortest text.
  for (double X : {0.1, -102030405060.65432, 5e-324, 1.7976931348623157e308, 2.0 / 3})
    EXPECT_EQ(std::strtod(ShortestDoubleText(X).c_str(), nullptr), X);
  EXPECT_EQ(ShortestDoubleText(0.1), "0.1");
}

// A REAL's text is the engine's own (CAST(x AS TEXT)), for numbers at the
// edges of its forms and seeded random doubles of every magnitude.
TEST_F(LiteText, RealTextIsTheEngines) {
  sqlite3* Db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
  sqlite3_stmt* S = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(Db, "SELECT CAST(?1 AS TEXT)", -1, &S, nullptr), SQLITE_OK);
  auto Engine = [&](double X) {
    sqlite3_reset(S);
    sqlite3_bind_double(S, 1, X);
    EXPECT_EQ(sqlite3_step(S), SQLITE_ROW);
    const char* T = reinterpret_cast<const char*>(sqlite3_column_text(S, 0));
    return std::string(T ? T : "<null>");
  };
  std::vector<double> Values = {1.0, -1.0, 0.0, -0.0, 0.1, 0.3, 0.1 + 0.2, 1e20, 3e20, 1e15,
                                1e14, 123456789012345.0, 999999999999999.0, 9999999999999995.0,
                                1e-4, 1e-5, 0.000123456789012345678, 5e-324, 2.5e-300,
                                1.7976931348623157e308, 9223372036854775808.0, 1.0 / 3,
                                -2.0 / 3, 100.0, 1.5, HUGE_VAL, -HUGE_VAL};
  std::mt19937_64 Rng(20261214);
  for (int I = 0; I < 20000; ++I) {
    uint64_t Bits = Rng();
    double X;
    std::memcpy(&X, &Bits, sizeof X);
    if (!std::isnan(X)) Values.push_back(X);
    // Short decimals, where rounding to 15 digits meets ties.
    Values.push_back(double(int64_t(Rng() % 2000001) - 1000000) / std::pow(10.0, double(Rng() % 12)));
  }
  for (double X : Values) EXPECT_EQ(EngineRealText(X), Engine(X)) << X;
  sqlite3_finalize(S);
  sqlite3_close(Db);
}

// A date text noted as the virtual tables write it reads back through the
// notes exactly as parsing the same bytes does (value and fraction, bit for
// bit), for days on both sides of the zero day, times with and without
// milliseconds, and the calendar's ends; the readers of other settings and
// texts that were never noted still parse.
TEST_F(LiteText, NotedDateTextsReadAsParsingThem) {
  std::vector<double> Values = {0.0,       -0.25,     -1.25,     -1.0,        0.5,
                                45296.4306, 2958465.99999, -657434.0, -657433.5,  1.0 / 86400000,
                                -693593.0 + 36525.0, 36526.000011574, 45000.999999999};
  uint64_t Seed = 0x9E3779B97F4A7C15ull;
  for (int32_t I = 0; I < 20000; ++I) {
    Seed = Seed * 6364136223846793005ull + 1442695040888963407ull;
    const double Day = double(int64_t(Seed >> 33) % 3000000) - 650000.0;
    const double Ms = double((Seed >> 7) % 86400000) / 86400000.0;
    // Whole seconds half of the time: the texts without milliseconds.
    Values.push_back(Day < 0 ? Day - (I % 2 ? Ms : std::floor(Ms * 86400) / 86400)
                             : Day + (I % 2 ? Ms : std::floor(Ms * 86400) / 86400));
  }
  int32_t Found = 0;
  for (uint16_t Type : {uint16_t(21), uint16_t(23)}) {
    for (double D : Values) {
      TPlainDateTexts Noted;
      std::string Text;
      TSQLiteTypes::DateTimeValueToText(Text, Type, Type == 23 ? 3 : 0, D, &Noted);
      TDateTime Value = 0;
      uint32_t Fraction = 0;
      if (!Noted.Find(Text.data(), Text.size(), Value, Fraction)) continue;
      ++Found;
      uint32_t ParsedFraction = 7;
      bool Failed = true;
      const TDateTime Parsed =
          ParseDateTimeText(23, Text.data(), Text.size(), '-', ':', "yyyy-mm-dd", "hh:nn:ss",
                            false, ParsedFraction, Failed);
      ASSERT_FALSE(Failed) << Text;
      ASSERT_EQ(std::memcmp(&Value, &Parsed, sizeof Value), 0) << Text << " from " << D;
      ASSERT_EQ(Fraction, ParsedFraction) << Text;
      // A field of its own type reads the noted text as it parses it.
      uint32_t Through = 0, Direct = 0;
      EXPECT_EQ(ParseDateTimeText(Type, Text.data(), Text.size(), '-', ':', "yyyy-mm-dd",
                                  "hh:nn:ss", false, Through, Failed, &Noted),
                ParseDateTimeText(Type, Text.data(), Text.size(), '-', ':', "yyyy-mm-dd",
                                  "hh:nn:ss", false, Direct, Failed))
          << Text;
      EXPECT_EQ(Through, Direct) << Text;
    }
  }
  EXPECT_GT(Found, 30000);

  // Texts that read otherwise are not noted: a year below 100 (the two-digit
  // window), milliseconds written in more than three digits, or after
  // another decimal separator.
  struct TCase {
    double D;
    int32_t Digits;
    char Separator;
  } const Unnoted[] = {{-693593.0 + 365.0 * 50, 3, '.'},
                       {45296.5 + 5.0 / 86400000, 6, '.'},
                       {45296.5 + 5.0 / 86400000, 3, ','}};
  for (const TCase& C : Unnoted) {
    FormatSettings().DecimalSeparator = C.Separator;
    TPlainDateTexts Noted;
    std::string Text;
    TSQLiteTypes::DateTimeValueToText(Text, 23, C.Digits, C.D, &Noted);
    TDateTime Value;
    uint32_t Fraction;
    EXPECT_FALSE(Noted.Find(Text.data(), Text.size(), Value, Fraction)) << Text;
    FormatSettings().DecimalSeparator = '.';
  }

  // Only the very bytes noted are found: a text one digit away, or the same
  // text cut short, parses; a reader under other date settings parses too.
  TPlainDateTexts Noted;
  Noted.Note("2024-01-05 10:20:30", 1.0, 0);
  TDateTime Value;
  uint32_t Fraction;
  EXPECT_FALSE(Noted.Find("2024-01-05 10:20:31", 19, Value, Fraction));
  EXPECT_FALSE(Noted.Find("2024-01-05 10:20:3", 18, Value, Fraction));
  bool Failed = false;
  EXPECT_EQ(ParseDateTimeText(23, "2024-01-05 10:20:30", 19, '-', ':', "yyyy-mm-dd", "hh:nn:ss",
                              false, Fraction, Failed, &Noted),
            1.0);
  EXPECT_EQ(ParseDateTimeText(23, "2024-01-05 10:20:30", 19, '-', ':', "YYYY-MM-DD", "hh:nn:ss",
                              false, Fraction, Failed, &Noted),
            EncodeDateTime(2024, 1, 5, 10, 20, 30, 0));
}
