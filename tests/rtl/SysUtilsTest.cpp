#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "rtl/DecimalText.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;

// Golden tables written by tests/rtl/gen/gen_float_text.py (Python's float
// formatting and parsing are the oracle).
std::vector<std::string> ReadGolden(const char* Name) {
  std::string Path = std::string(ACCESS_SOURCE_DIR) + "/tests/rtl/gen/" + Name;
  std::ifstream F(Path);
  std::vector<std::string> Lines;
  for (std::string L; std::getline(F, L);)
    if (!L.empty()) Lines.push_back(L);
  return Lines;
}

double FromBits(const std::string& Hex) {
  uint64_t B = std::stoull(Hex, nullptr, 16);
  double D;
  std::memcpy(&D, &B, sizeof(D));
  return D;
}

uint64_t ToBits(double D) {
  uint64_t B;
  std::memcpy(&B, &D, sizeof(B));
  return B;
}

TFormatSettings CommaSettings() {
  TFormatSettings FS;
  FS.DecimalSeparator = ',';
  FS.ThousandSeparator = '.';
  return FS;
}

// ---------------------------------------------------------------------------
// Integers

TEST(SysUtilsInt, IntToStrAndHex) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-42), "-42");
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(IntToStr(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(IntToStr(static_cast<int8_t>(-128)), "-128");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  EXPECT_EQ(IntToHex(0, 0), "0");
  EXPECT_EQ(IntToHex(0x1234ABCD, 2), "1234ABCD");
  EXPECT_EQ(IntToHex(int32_t(-1), 2), "FFFFFFFF");
  EXPECT_EQ(IntToHex(int64_t(-2), 1), "FFFFFFFFFFFFFFFE");
  EXPECT_EQ(IntToHex(int16_t(-1), 1), "FFFF");
  EXPECT_EQ(IntToHex(uint64_t(1) << 63, 20), "00008000000000000000");
  EXPECT_EQ(IntToHex(7, -3), "7");
}

TEST(SysUtilsInt, StrToInt64Syntax) {
  struct Case {
    const char* Text;
    std::optional<int64_t> Value;
  };
  const Case Cases[] = {
      {"0", 0},
      {"123", 123},
      {"-123", -123},
      {"+123", 123},
      {"  \t 42", 42},
      {"\t-7", -7},
      {"$FF", 255},
      {"$ff", 255},
      {"-$10", -16},
      {"x1F", 31},
      {"X1f", 31},
      {"0x1F", 31},
      {"0X1F", 31},
      {"-0x8000000000000000", INT64_MIN},
      {"&17", 15},
      {"%1010", 10},
      {"-%1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      // A number with a base prefix is the bit pattern of all 64 bits.
      {"$8000000000000000", INT64_MIN},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"-$FFFFFFFFFFFFFFFF", 1},
      {"$10000000000000000", std::nullopt},
      {"$7FFFFFFFFFFFFFFF", INT64_MAX},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"%2", std::nullopt},
      {"&8", std::nullopt},
      {"12a", std::nullopt},
      {"12 ", std::nullopt},   // nothing may follow the digits
      {"1 2", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\n1", std::nullopt},   // only blanks and tabs lead
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit
  };
  for (const Case& C : Cases) {
    int64_t V = 12345;
    bool Ok = TryStrToInt64(C.Text, V);
    EXPECT_EQ(Ok, C.Value.has_value()) << "'" << C.Text << "'";
    if (Ok && C.Value) {
      EXPECT_EQ(V, *C.Value) << C.Text;
    }
  }
}

TEST(SysUtilsInt, LengthLimitAndNarrowTypes) {
  // 255 characters convert, 256 never do.
  std::string S255 = std::string(254, ' ') + "7";
  std::string S256 = std::string(255, ' ') + "7";
  int64_t V;
  EXPECT_TRUE(TryStrToInt64(S255, V));
  EXPECT_EQ(V, 7);
  EXPECT_FALSE(TryStrToInt64(S256, V));
  EXPECT_FALSE(TryStrToInt64(std::string(300, '0'), V));

  int32_t I;
  EXPECT_TRUE(TryStrToInt("2147483647", I));
  EXPECT_EQ(I, INT32_MAX);
  EXPECT_TRUE(TryStrToInt("-2147483648", I));
  EXPECT_EQ(I, INT32_MIN);
  EXPECT_FALSE(TryStrToInt("2147483648", I));
  EXPECT_TRUE(TryStrToInt("$FFFFFFFF", I));
  EXPECT_EQ(I, -1);
  EXPECT_TRUE(TryStrToInt("$80000000", I));
  EXPECT_EQ(I, INT32_MIN);
  EXPECT_FALSE(TryStrToInt("$100000000", I));
  EXPECT_FALSE(TryStrToInt("4294967296", I));

  uint64_t U;
  EXPECT_TRUE(TryStrToUInt64("18446744073709551615", U));
  EXPECT_EQ(U, UINT64_MAX);
  EXPECT_TRUE(TryStrToUInt64("$FFFFFFFFFFFFFFFF", U));
  EXPECT_EQ(U, UINT64_MAX);
  EXPECT_FALSE(TryStrToUInt64("18446744073709551616", U));
  EXPECT_FALSE(TryStrToUInt64("-1", U));
  EXPECT_TRUE(TryStrToUInt64("-0", U));
  EXPECT_EQ(U, 0u);
}

TEST(SysUtilsInt, RaisingFormsReportTheText) {
  try {
    StrToInt("12x");
    FAIL() << "no exception";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "\"12x\" is an invalid integer");
    EXPECT_EQ(E.ClassName(), "EConvertError");
  }
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
  EXPECT_THROW(StrToUInt64("-5"), EConvertError);
  EXPECT_EQ(StrToInt(" -$7f"), -127);
  EXPECT_EQ(StrToUInt64("x10"), 16u);
}

// ---------------------------------------------------------------------------
// Float text

TEST(SysUtilsFloat, FloatToStrMatchesPythonGolden) {
  auto Lines = ReadGolden("float_to_str.txt");
  ASSERT_GT(Lines.size(), 1000u) << "golden table missing";
  int Failures = 0;
  for (const std::string& L : Lines) {
    size_t Sp = L.find(' ');
    double D = FromBits(L.substr(0, Sp));
    std::string Want = L.substr(Sp + 1);
    std::string Got = FloatToStr(D);
    if (Got != Want && ++Failures <= 10) ADD_FAILURE() << L.substr(0, Sp) << ": " << Got << " != " << Want;
  }
  EXPECT_EQ(Failures, 0);
}

TEST(SysUtilsFloat, FloatToStrForms) {
  struct Case {
    double V;
    const char* Text;
  };
  const Case Cases[] = {
      {100, "100"},          {0.5, "0.5"},        {-12.25, "-12.25"},
      {0.00001, "0.00001"},  {0.000001, "1E-6"},  {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},        {1.5e-7, "1.5E-7"},  {-2.5e20, "-2.5E20"},
      {-0.0, "0"},           {1.0 / 3, "0.333333333333333"},
      {123456789012345680.0, "1.23456789012346E17"},
  };
  for (const Case& C : Cases) EXPECT_EQ(FloatToStr(C.V), C.Text) << C.Text;
  EXPECT_EQ(FloatToStr(std::numeric_limits<double>::quiet_NaN()), "Nan");
  EXPECT_EQ(FloatToStr(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FloatToStr(-std::numeric_limits<double>::infinity()), "-Inf");
  TFormatSettings FS = CommaSettings();
  EXPECT_EQ(FloatToStr(-12.25, FS), "-12,25");
  EXPECT_EQ(FloatToStr(1.5e-7, FS), "1,5E-7");
  EXPECT_EQ(FloatToStr(std::numeric_limits<double>::quiet_NaN(), FS), "Nan");
  // Extended values keep what a double would lose, and are rounded to 15 digits.
  EXPECT_EQ(FloatToStr(static_cast<Extended>(1e4000L)), "1E4000");
  EXPECT_EQ(FloatToStr(static_cast<Extended>(0.1L)), "0.1");
  // Exact halves of extended values round away from zero as well.
  EXPECT_EQ(FloatToStrF(static_cast<Extended>(0.5L), ffFixed, 18, 0, TFormatSettings()), "1");
  EXPECT_EQ(FloatToStrF(static_cast<Extended>(-2.5L), ffFixed, 18, 0, TFormatSettings()), "-3");
  EXPECT_EQ(FloatToStrF(1.0L + 0x1p-62L, ffGeneral, 18, 0, TFormatSettings()), "1");
  EXPECT_EQ(FloatToStrF(static_cast<Extended>(1e-4000L), ffExponent, 3, 4, TFormatSettings()),
            "1.00E-4000");
  // A single widened to double shows its binary digits at 10 places.
  EXPECT_EQ(FloatToStrF(static_cast<double>(0.1f), ffGeneral, 10, 0), "0.1000000015");
}

TEST(SysUtilsFloat, StrToFloatMatchesPythonGolden) {
  auto Lines = ReadGolden("str_to_float.txt");
  ASSERT_GT(Lines.size(), 1000u) << "golden table missing";
  TFormatSettings FS = CommaSettings();
  int Failures = 0;
  for (const std::string& L : Lines) {
    size_t Sp = L.find(' ');
    std::string Text = L.substr(0, Sp), Want = L.substr(Sp + 1);
    double D = 0;
    bool Ok = TryStrToFloat(Text, D, TFormatSettings());
    std::string Got = Ok ? (std::stringstream() << std::hex << ToBits(D)).str() : "fail";
    if (Want != "fail") Want = (std::stringstream() << std::hex << std::stoull(Want, nullptr, 16)).str();
    if (Got != Want && ++Failures <= 10) ADD_FAILURE() << Text << ": " << Got << " != " << Want;
    // The same text with the other separator reads the same under comma settings.
    std::string Comma = Text;
    for (char& C : Comma)
      if (C == '.') C = ',';
    double D2 = 0;
    bool Ok2 = TryStrToFloat(Comma, D2, FS);
    if ((Ok2 != Ok || (Ok && ToBits(D2) != ToBits(D))) && ++Failures <= 10)
      ADD_FAILURE() << "comma form of " << Text;
  }
  EXPECT_EQ(Failures, 0);
}

TEST(SysUtilsFloat, StrToFloatSyntax) {
  struct Case {
    const char* Text;
    std::optional<double> Value;
  };
  const Case Cases[] = {
      {" 1.5 ", 1.5},      {"\t-2e3\r\n", -2000}, {"+.5", 0.5},   {"5.", 5},
      {"1E-2", 0.01},      {"1e+2", 100},         {"1e-400", 0},  {"", std::nullopt},
      {"   ", std::nullopt}, {".", std::nullopt},   {"-", std::nullopt}, {"e5", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {"1.2.3", std::nullopt}, {"1,5", std::nullopt},
      {"1 000", std::nullopt}, {"0x10", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
      {"1e309", std::nullopt}, {"1.5x", std::nullopt}, {"--1", std::nullopt},
  };
  for (const Case& C : Cases) {
    double V = 99;
    bool Ok = TryStrToFloat(C.Text, V, TFormatSettings());
    EXPECT_EQ(Ok, C.Value.has_value()) << "'" << C.Text << "'";
    if (Ok && C.Value) {
      EXPECT_EQ(V, *C.Value) << C.Text;
    }
    if (!Ok) {
      EXPECT_EQ(V, 99) << "value changed on failure: " << C.Text;
    }
  }
  try {
    StrToFloat("abc");
    FAIL() << "no exception";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "\"abc\" is an invalid float");
  }
  // A NUL is no blank: a text that holds one is no number, and the
  // message shows it escaped rather than ending there.
  for (const std::string& Text : {std::string("\0" "1.5", 4), std::string("1.5\0", 4),
                                  std::string(" \0" "1.5", 5), std::string("1\0.5", 4)}) {
    double V = 99;
    EXPECT_FALSE(TryStrToFloat(Text, V, TFormatSettings())) << Text.size();
  }
  try {
    StrToFloat(std::string("\0" "42", 3));
    FAIL() << "no exception";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "\"\\x0042\" is an invalid float");
  }
  TFormatSettings FS = CommaSettings();
  EXPECT_EQ(StrToFloat("1,25", FS), 1.25);
  EXPECT_THROW(StrToFloat("1.25", FS), EConvertError);
  // Extended reads what a double cannot hold.
  Extended X;
  EXPECT_TRUE(TryStrToFloat("1e4000", X, TFormatSettings()));
  EXPECT_EQ(X, 1e4000L);
  EXPECT_EQ(StrToExtended("0.1", TFormatSettings()), 0.1L);
  EXPECT_FALSE(TryStrToFloat("1e5000", X, TFormatSettings()));
}

TEST(SysUtilsFloat, FloatToStrFForms) {
  TFormatSettings FS;
  struct Case {
    double V;
    TFloatFormat F;
    int Prec, Digits;
    const char* Text;
  };
  const Case Cases[] = {
      {1234.5, ffExponent, 5, 3, "1.2345E+003"},
      {-0.00012, ffExponent, 3, 2, "-1.20E-04"},
      {0, ffExponent, 3, 0, "0.00E+0"},
      {1234.5678, ffFixed, 15, 2, "1234.57"},
      {-0.004, ffFixed, 15, 2, "0.00"},
      {1.23456789, ffFixed, 4, 6, "1.235000"},
      {1e20, ffFixed, 15, 2, "1E20"},
      {1234567.891, ffNumber, 15, 2, "1,234,567.89"},
      {-1234.5, ffNumber, 15, 0, "-1,235"},
      {999.999, ffNumber, 15, 2, "1,000.00"},
      {1234.5, ffCurrency, 15, 2, "$1,234.50"},
      {-1234.5, ffCurrency, 15, 2, "($1,234.50)"},
      {0.125, ffGeneral, 2, 0, "0.13"},
      {1e-10, ffFixed, 15, 3, "0.000"},
  };
  for (const Case& C : Cases) EXPECT_EQ(FloatToStrF(C.V, C.F, C.Prec, C.Digits, FS), C.Text) << C.Text;
  TFormatSettings Euro = CommaSettings();
  Euro.CurrencyString = "EUR";
  Euro.CurrencyFormat = 3;
  Euro.NegCurrFormat = 8;
  EXPECT_EQ(FloatToStrF(1234.5, ffCurrency, 15, 2, Euro), "1.234,50 EUR");
  EXPECT_EQ(FloatToStrF(-1234.5, ffCurrency, 15, 2, Euro), "-1.234,50 EUR");
  EXPECT_EQ(FloatToStrF(std::nan(""), ffFixed, 15, 2, FS), "Nan");
}

// The shortest text of a double is the digits Python's repr gives, also for
// a whole number written out in full (no digit of its binary value beyond
// them).
TEST(SysUtilsFloat, ShortestDecimalTextHasReprDigits) {
  struct {
    double X;
    const char* Want;
  } Cases[] = {
      {0x1p70, "1180591620717411300000"}, {0x1p60, "1152921504606847000"},
      {9007199254740994.0, "9007199254740994"}, {0x1p53 * 3, "27021597764222976"},
      {1e20, "1e+20"}, {1e-7, "1e-07"}, {0.1, "0.1"}, {-0.0, "-0"}, {0.0, "0"},
      {-1180591620717411.2, "-1180591620717411.2"}, {-0x1p66, "-73786976294838210000"},
      {123456789012345680.0, "123456789012345680"},
  };
  for (const auto& C : Cases) EXPECT_EQ(ShortestDecimalText(C.X), C.Want) << C.Want;
  EXPECT_EQ(ShortestDecimalText(0.1f), "0.1");
  EXPECT_EQ(ShortestDecimalText(0x1p70f), "1.1805916e+21");
  EXPECT_EQ(ShortestDecimalText(16777218.0f), "16777218");
  EXPECT_EQ(ShortestDecimalText(0x1p40f), "1099511600000");
}

TEST(SysUtilsFloat, FormatFloatPictures) {
  TFormatSettings FS;
  struct Case {
    const char* Fmt;
    double V;
    const char* Text;
  };
  const Case Cases[] = {
      {"0.00", 1.005, "1.00"},  // 1.005 is just below the tie
      {"0.00", 2.5, "2.50"},
      {"#.##", 0.5, ".5"},
      {"0.##", 1, "1"},
      {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"#,##0", -1234, "-1,234"},
      {"000", 7, "007"},
      {"#", 0, ""},
      {"0", 12345, "12345"},
      {"0.00E+00", 1234.5, "1.23E+03"},
      {"0.0E-0", 0.00012, "1.2E-4"},
      {"0.00;(0.00)", -5.5, "(5.50)"},
      {"0.00;(0.00);zero", 0, "zero"},
      {"0.00;;zero", 0.001, "zero"},
      {"'Total: '0.0", 3.25, "Total: 3.3"},
      {"\"x\"0", 4, "x4"},
      {"0 %", 42, "42 %"},
      {"", 1.5, "1.5"},
  };
  for (const Case& C : Cases) EXPECT_EQ(FormatFloat(C.Fmt, C.V, FS), C.Text) << C.Fmt << " " << C.V;
  EXPECT_EQ(FormatFloat("#,##0.00", 1234.5, CommaSettings()), "1.234,50");
}

// ---------------------------------------------------------------------------
// Format

TEST(SysUtilsFormat, Directives) {
  TFormatSettings FS;
  std::string Name = "abc";
  std::u16string Wide = u"\u00e9t\u00e9";
  struct Case {
    std::string Got;
    const char* Want;
  };
  const Case Cases[] = {
      {Format(FS, "List index (%d) out of bounds", {5}), "List index (5) out of bounds"},
      {Format(FS, "%s=%d", {Name, -7}), "abc=-7"},
      {Format(FS, "%x", {255}), "FF"},
      {Format(FS, "%x", {-1}), "FFFFFFFF"},
      {Format(FS, "%x", {int64_t(-1)}), "FFFFFFFFFFFFFFFF"},
      {Format(FS, "%.8x", {0xBEEF}), "0000BEEF"},
      {Format(FS, "%.4x-%.2x", {0x1a, 0xb}), "001A-0B"},
      {Format(FS, "%0.2d", {5}), "05"},
      {Format(FS, "%.3d", {-5}), "-005"},
      {Format(FS, "%5d|%-5d|", {42, 42}), "   42|42   |"},
      {Format(FS, "%*d", {4, 7}), "   7"},
      {Format(FS, "%u", {-1}), "4294967295"},
      {Format(FS, "%d", {UINT64_MAX}), "18446744073709551615"},
      {Format(FS, "%f", {1.5}), "1.50"},
      {Format(FS, "%.*f", {5, 1.5}), "1.50000"},
      {Format(FS, "%.*f", {0, 2.5}), "3"},  // exact halves round away from zero
      {Format(FS, "%.1f", {-0.25}), "-0.3"},
      {Format(FS, "%.2f", {1.005}), "1.00"},  // just below the half in binary
      {Format(FS, "%.0f", {3.5}), "4"},
      {Format(FS, "%.3f", {-0.0005}), "-0.001"},
      {Format(FS, "%e", {1234.5}), "1.23450000000000E+003"},
      {Format(FS, "%.3e", {1234.5}), "1.23E+003"},
      {Format(FS, "%g", {0.1}), "0.1"},
      {Format(FS, "%n", {1234567.5}), "1,234,567.50"},
      {Format(FS, "%m", {-3.5}), "($3.50)"},
      {Format(FS, "%m", {TVarRec::FromCurrency(15000)}), "$1.50"},
      {Format(FS, "%s", {Wide}), "\xC3\xA9t\xC3\xA9"},
      {Format(FS, "%.2s", {"abcdef"}), "ab"},
      {Format(FS, "%s%s", {'x', true}), "xTrue"},
      {Format(FS, "%1:s %0:s %s", {"a", "b"}), "b a b"},
      {Format(FS, "100%%", {}), "100%"},
      {Format(FS, "%D %X %S", {1, 10, "z"}), "1 A z"},
      {Format(FS, "%p", {static_cast<const void*>(nullptr)}), "0000000000000000"},
      {Format(CommaSettings(), "%.2f", {1.5}), "1,50"},
  };
  for (const Case& C : Cases) EXPECT_EQ(C.Got, C.Want);
}

TEST(SysUtilsFormat, FixedMatchesPythonGolden) {
  auto Lines = ReadGolden("fixed_format.txt");
  ASSERT_GT(Lines.size(), 500u) << "golden table missing";
  int Failures = 0;
  for (const std::string& L : Lines) {
    std::istringstream In(L);
    std::string Hex, Want;
    int Digits;
    In >> Hex >> Digits >> Want;
    std::string Got = Format(TFormatSettings(), "%.*f", {Digits, FromBits(Hex)});
    if (Got != Want && ++Failures <= 10) ADD_FAILURE() << L << " got " << Got;
  }
  EXPECT_EQ(Failures, 0);
}

TEST(SysUtilsFormat, BadFormatsRaise) {
  const char* Bad[] = {"%", "%d%", "%q", "%5", "%.", "%99999999999d"};
  for (const char* F : Bad) EXPECT_THROW(Format(F, {1}), EConvertError) << F;
  EXPECT_THROW(Format("%d", {"text"}), EConvertError);
  EXPECT_THROW(Format("%f", {1}), EConvertError);
  EXPECT_THROW(Format("%s", {1}), EConvertError);
  EXPECT_THROW(Format("%x", {1.5}), EConvertError);
  EXPECT_THROW(Format("%*d", {"w", 1}), EConvertError);
  try {
    Format("%d %d", {1});
    FAIL() << "no exception";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "No argument for format \"%d %d\"");
  }
  EXPECT_THROW(Format("%5:d", {1}), EConvertError);
}

// ---------------------------------------------------------------------------
// Booleans

TEST(SysUtilsBool, TextToBoolean) {
  struct Case {
    const char* Text;
    std::optional<bool> Value;
  };
  const Case Cases[] = {
      {"True", true},   {"true", true},   {"TRUE", true},  {"False", false},
      {"fAlSe", false}, {" true ", true}, {"1", true},     {"0", false},
      {"-1", true},     {"0.0", false},   {"0.5", true},   {"1e3", true},
      {"$0", false},    {"yes", std::nullopt}, {"", std::nullopt}, {"Tru", std::nullopt},
      {"T", std::nullopt}, {"truex", std::nullopt},
      // too small for a float, yet not zero
      {"1E-400", true}, {"-0.0001e-999", true}, {"0.000e-400", false},
  };
  for (const Case& C : Cases) {
    bool B = false;
    bool Ok = TryStrToBool(C.Text, B, TFormatSettings());
    EXPECT_EQ(Ok, C.Value.has_value()) << C.Text;
    if (Ok && C.Value) {
      EXPECT_EQ(B, *C.Value) << C.Text;
    }
  }
  // A number with "." reads under comma settings too, and with the comma.
  bool B = false;
  EXPECT_TRUE(TryStrToBool("0.5", B, CommaSettings()));
  EXPECT_TRUE(B);
  EXPECT_TRUE(TryStrToBool("0,0", B, CommaSettings()));
  EXPECT_FALSE(B);
  // A NUL is no blank around the word or number.
  for (const std::string& T : {std::string("1\0", 2), std::string("\0" "0", 2),
                               std::string("\0True", 5), std::string(" \0", 2)})
    EXPECT_FALSE(TryStrToBool(T, B, TFormatSettings())) << NulEscaped(T);
  try {
    StrToBool("maybe");
    FAIL() << "no exception";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "\"maybe\" is not a valid boolean.");
  }
  EXPECT_EQ(BoolToStr(true), "-1");
  EXPECT_EQ(BoolToStr(false), "0");
  EXPECT_EQ(BoolToStr(true, true), "True");
  EXPECT_EQ(BoolToStr(false, true), "False");
}

// ---------------------------------------------------------------------------
// Text

TEST(SysUtilsText, Trimming) {
  std::string Ctl = std::string("\x01\t a b \r\n\x1f", 10);
  EXPECT_EQ(Trim(Ctl), "a b");
  EXPECT_EQ(TrimLeft(Ctl), std::string("a b \r\n\x1f"));
  EXPECT_EQ(TrimRight(Ctl), std::string("\x01\t a b"));
  EXPECT_EQ(Trim(std::string("\0x\0", 3)), "x");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
  // Bytes of UTF-8 text (above 127) are never trimmed.
  EXPECT_EQ(Trim(" \xC2\xA0 "), "\xC2\xA0");
}

TEST(SysUtilsText, AssignTextGivesBackALongTextsMemory) {
  std::string S(1 << 20, 'y');
  AssignText(S, "SELECT 2");
  EXPECT_EQ(S, "SELECT 2");
  EXPECT_LT(S.capacity(), size_t(4096));
  // A text of one length set again keeps its buffer.
  std::string T(1000, 'a');
  const char* Buffer = T.data();
  AssignText(T, std::string(1000, 'b'));
  EXPECT_EQ(T, std::string(1000, 'b'));
  EXPECT_EQ(T.data(), Buffer);
  // The text may lie in the buffer that is given back.
  std::string U = "abc" + std::string(1 << 16, 'z');
  AssignText(U, std::string_view(U).substr(0, 3));
  EXPECT_EQ(U, "abc");
  AssignText(U, std::string_view(U).substr(1));
  EXPECT_EQ(U, "bc");
}

TEST(SysUtilsText, AsciiCaseAndCompare) {
  EXPECT_EQ(UpperCase("abz AZ \xC3\xA9 1"), "ABZ AZ \xC3\xA9 1");
  EXPECT_EQ(LowerCase("ABZ az \xC3\x89"), "abz az \xC3\x89");
  EXPECT_LT(CompareStr("a", "b"), 0);
  EXPECT_GT(CompareStr("a", "B"), 0);
  EXPECT_LT(CompareStr("ab", "abc"), 0);
  EXPECT_EQ(CompareStr("", ""), 0);
  EXPECT_LT(CompareStr("z", "\xC3\xA9"), 0);  // bytes compare unsigned
  EXPECT_EQ(CompareText("HeLLo", "hello"), 0);
  EXPECT_LT(CompareText("a", "B"), 0);
  // "_" (0x5F) lies between the upper and lower case letters; folding to
  // upper case puts it after every letter.
  EXPECT_GT(CompareText("_", "a"), 0);
  EXPECT_TRUE(SameText("ABC", "abc"));
  EXPECT_FALSE(SameText("\xC3\xA9", "\xC3\x89"));
  EXPECT_FALSE(SameText("abc", "abcd"));
}

TEST(SysUtilsText, LocaleCaseAndCompare) {
  struct Case {
    const char* In;
    const char* Upper;
    const char* Lower;
  };
  const Case Cases[] = {
      {"abc", "ABC", "abc"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},      // été
      {"\xCE\xA3\xCF\x83", "\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},         // Σσ
      {"\xD0\x96\xD0\xB6", "\xD0\x96\xD0\x96", "\xD0\xB6\xD0\xB6"},         // Жж
      {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},                     // €
      {"a\xFF" "b\xC3", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},                  // broken bytes kept
      {"\xC0\x80", "\xC0\x80", "\xC0\x80"},                                 // overlong form kept
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(AnsiUpperCase(C.In), C.Upper) << C.In;
    EXPECT_EQ(AnsiLowerCase(C.In), C.Lower) << C.In;
  }
  EXPECT_EQ(AnsiCompareText("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"), 0);
  EXPECT_TRUE(AnsiSameText("\xD0\x96", "\xD0\xB6"));
  EXPECT_FALSE(AnsiSameText("\xD0\x96", "\xD0\x97"));
  EXPECT_NE(AnsiCompareStr("a", "A"), 0);
  EXPECT_EQ(AnsiCompareStr("same", "same"), 0);
  EXPECT_LT(AnsiCompareStr("a", "b"), 0);
  EXPECT_GT(AnsiCompareStr("b", "a"), 0);
  // Texts that differ after a zero character still differ.
  EXPECT_LT(AnsiCompareStr(std::string("a\0a", 3), std::string("a\0b", 3)), 0);
  EXPECT_LT(AnsiCompareStr(std::string("a", 1), std::string("a\0", 2)), 0);
  EXPECT_NE(AnsiCompareText(std::string("x\0y", 3), "x"), 0);
  // Ordering is consistent: antisymmetric over a small set.
  const char* Set[] = {"", "a", "A", "b", "\xC3\xA9", "\xC3\x89", "z", "ab"};
  for (const char* X : Set)
    for (const char* Y : Set) {
      int A = AnsiCompareStr(X, Y), B = AnsiCompareStr(Y, X);
      EXPECT_EQ((A > 0) - (A < 0), -((B > 0) - (B < 0))) << X << " / " << Y;
      EXPECT_EQ(A == 0, std::string(X) == Y);
    }
}

TEST(SysUtilsText, LocaleCaseUnderThreadUtf8Locale) {
  // The same mappings when the calling thread runs under a UTF-8 locale.
  locale_t L = newlocale(LC_ALL_MASK, "C.UTF-8", (locale_t)0);
  if (!L) GTEST_SKIP() << "C.UTF-8 locale missing";
  locale_t Old = uselocale(L);
  EXPECT_EQ(AnsiUpperCase("\xC3\xA9t\xC3\xA9 a\xFF"), "\xC3\x89T\xC3\x89 A\xFF");
  EXPECT_EQ(AnsiLowerCase("\xCE\xA3"), "\xCF\x83");
  EXPECT_EQ(AnsiCompareText("\xD0\x96x", "\xD0\xB6X"), 0);
  EXPECT_LT(AnsiCompareStr("a", "b"), 0);
  uselocale(Old);
  freelocale(L);
}

// Every byte of a text shows once escaped: a NUL no longer ends it, and a
// byte that is not UTF-8 keeps its value.
TEST(SysUtilsText, EscapedText) {
  using namespace std::string_literals;
  struct Case {
    std::string In;
    char Quote;
    std::string Out;
  };
  const Case Cases[] = {
      {"plain name", '\0', "plain name"},
      {"a\0b"s, '\0', "a\\x00b"},
      {"\0"s, '\0', "\\x00"},
      {"tab\tline\n\x1f\x7f", '\0', "tab\\x09line\\x0a\\x1f\\x7f"},
      {"back\\slash", '\0', "back\\\\slash"},
      {"say \"hi\" `x`", '"', "say \\\"hi\\\" `x`"},
      {"say \"hi\"", '\0', "say \"hi\""},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", '\0', "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", '\0', "a\\udcffb"},
      {"cut \xE2\x82", '\0', "cut \\udce2\\udc82"},
      {"\xED\xA0\x80", '\0', "\\udced\\udca0\\udc80"},  // a surrogate is no UTF-8
      // C1 controls and the line and paragraph separators, as Python spells them
      {"\xC2\x80 \xC2\x85 \xC2\x9B" "31m \xC2\x9F \xC2\xA0", '\0', "\\x80 \\x85 \\x9b31m \\x9f \xC2\xA0"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA", '\0', "a\\u2028b\\u2029c\xE2\x80\xAA"},
      {"", '"', ""},
  };
  for (const Case& C : Cases) EXPECT_EQ(EscapedText(C.In, C.Quote), C.Out) << C.Out;
}

// A message shows a text as given unless it holds a control character (codes
// below 32 and 127, the C1 controls U+0080 to U+009F, the line and paragraph
// separators), which would act on the terminal that shows it: then the whole
// text is escaped, a backslash doubled with it.
TEST(SysUtilsText, NulEscapedEscapesEveryControlCharacter) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> Cases[] = {
      {"plain \\ \"text\"", "plain \\ \"text\""},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\0b"s, "a\\x00b"},
      {"yes\x1b[2J", "yes\\x1b[2J"},
      {"a\\b\tc", "a\\\\b\\x09c"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"line\r\n", "line\\x0d\\x0a"},
      {" ~\x80", " ~\x80"},
      // C1 controls (CSI, NEL) and the line and paragraph separators act on
      // a terminal or break the line as the controls below 32 do
      {"\xC2\x9B" "31mred", "\\x9b31mred"},
      {"a\\b\xC2\x85", "a\\\\b\\x85"},
      {"x\xE2\x80\xA8y", "x\\u2028y"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\xC2\xA0\xC3\xBF\xE2\x80\xA7", "\xC2\xA0\xC3\xBF\xE2\x80\xA7"},
  };
  for (const auto& [In, Out] : Cases) EXPECT_EQ(NulEscaped(In), Out) << Out;
}

// A name a message puts between quotes is escaped, as a control character
// makes it escaped, when it holds that quote: the quoted form then ends
// where the message says. A name without either is shown as given.
TEST(SysUtilsText, NulEscapedWithAQuoteEscapesThatQuoteToo) {
  struct Case {
    std::string In;
    char Quote;
    std::string Out;
  };
  const Case Cases[] = {
      {"plain \\ 'text'", '"', "plain \\ 'text'"},
      {"say \"hi\"", '"', "say \\\"hi\\\""},
      {"a\\\"b", '"', "a\\\\\\\"b"},
      {"it's", '\'', "it\\'s"},
      {"it's \"x\"", '"', "it's \\\"x\\\""},
      {"tab\t\"", '"', "tab\\x09\\\""},
      {"\"", '\0', "\""},
  };
  for (const Case& C : Cases) EXPECT_EQ(NulEscaped(C.In, C.Quote), C.Out) << C.Out;
}

// A message shows of a long value the whole characters of its first 60
// bytes and "..." after them; a byte that is no UTF-8 is a character of its
// own, so a cut beside one keeps it. What is kept is escaped as NulEscaped
// escapes it; a value of 60 bytes or less is shown whole, as before.
TEST(SysUtilsText, ValueInMessageKeepsWholeCharactersOfTheFirstSixtyBytes) {
  using namespace std::string_literals;
  const std::string A57(57, 'a'), A58(58, 'a'), A59(59, 'a'), A60(60, 'a');
  const std::string Euro = "\xE2\x82\xAC", Eacute = "\xC3\xA9", Smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string In;
    std::string Out;
  };
  const Case Cases[] = {
      {"short", "short"},
      {"", ""},
      {A60, A60},
      {A58 + Eacute, A58 + Eacute},
      {A60 + "b", A60 + "..."},
      {"v" + std::string(1 << 20, 'x'), "v" + std::string(59, 'x') + "..."},
      // a character of several bytes across the cut is left out whole
      {A59 + Eacute + "b", A59 + "..."},
      {A58 + Euro + "b", A58 + "..."},
      {A59 + Euro, A59 + "..."},
      {A57 + Smile + "b", A57 + "..."},
      {A58 + Eacute + Eacute, A58 + Eacute + "..."},
      // bytes that are no UTF-8 are one character each: the cut keeps the
      // 60 bytes before it
      {A59 + "\x80\x80", A59 + "\x80..."},
      {A58 + Eacute + "\xA9" + "b", A58 + Eacute + "..."},
      {A59 + "\xE2\x82" + "x", A59 + "\xE2..."},
      {A59 + "\xFF\x80", A59 + "\xFF..."},
      {A58 + "\xF0\x9F\x98" + "x", A58 + "\xF0\x9F..."},
      {A58 + "\xED\xA0\x80", A58 + "\xED\xA0..."},  // a surrogate is no UTF-8
      // a control kept is escaped; one past the cut is not shown
      {A59 + "\x1b" + "[2J", A59 + "\\x1b..."},
      {A60 + "\x1b", A60 + "..."},
      {"\0"s + std::string(100, 'n'), "\\x00" + std::string(59, 'n') + "..."},
  };
  for (const Case& C : Cases) EXPECT_EQ(ValueInMessage(C.In), C.Out) << C.In.size() << ": " << C.Out;
}

// A value a message puts between quotes has that quote escaped, cut or not,
// so the quoted form ends where the message says.
TEST(SysUtilsText, ValueInMessageEscapesTheQuoteItIsPutBetween) {
  const std::string A60(60, 'a');
  struct Case {
    std::string In;
    char Quote;
    std::string Out;
  };
  const Case Cases[] = {
      {"a'b", '\'', "a\\'b"},
      {"a\"b", '"', "a\\\"b"},
      {"a\"b", '\'', "a\"b"},
      {"plain", '\'', "plain"},
      {"'" + A60, '\'', "\\'" + std::string(59, 'a') + "..."},
  };
  for (const Case& C : Cases) EXPECT_EQ(ValueInMessage(C.In, C.Quote), C.Out) << C.Out;
}

TEST(SysUtilsText, Quoting) {
  EXPECT_EQ(QuotedStr("it's"), "'it''s'");
  EXPECT_EQ(QuotedStr(""), "''");
  EXPECT_EQ(AnsiQuotedStr("a\"b", '"'), "\"a\"\"b\"");
  struct Case {
    const char* In;
    const char* Out;
  };
  const Case Cases[] = {
      {"\"abc\"", "abc"},
      {"\"a\"\"b\"", "a\"b"},
      {"\"abc", "abc"},            // unterminated: the opening quote goes
      {"\"ab\"cd", "\"ab\"cd"},    // more text after the closing quote
      {"\"ab\"cd\"", "ab"},        // ... unless it ends with a quote
      {"\"\"", ""},
      {"\"", ""},
      {"abc", "abc"},
      {"", ""},
      {"a\"b\"", "a\"b\""},
  };
  for (const Case& C : Cases) EXPECT_EQ(AnsiDequotedStr(C.In, '"'), C.Out) << C.In;
}

}  // namespace

// Rounding to P significant digits, half away from zero, against the exact
// decimal expansion of each double as printf gives it (every double's
// expansion ends within 770 significant digits): seeded values of every
// magnitude, short decimals (the common case: a few digits that read back
// as the double) and values next to a tie at the 15th digit.
TEST(SysUtilsFloat, SignificantDigitsRoundHalfAwayFromExactExpansion) {
  auto Oracle = [](double X, int P) {
    std::vector<char> Buf(900);
    std::snprintf(Buf.data(), Buf.size(), "%.780e", std::fabs(X));
    std::string Digits;
    const char* C = Buf.data();
    for (; *C && *C != 'e'; ++C)
      if (*C != '.') Digits.push_back(*C);
    int Exp = std::atoi(C + 1);
    const bool Up = Digits[size_t(P)] >= '5';
    Digits.resize(size_t(P));
    if (Up) {
      int I = P - 1;
      while (I >= 0 && Digits[size_t(I)] == '9') Digits[size_t(I--)] = '0';
      if (I < 0) {
        Digits.insert(Digits.begin(), '1');
        Digits.pop_back();
        ++Exp;
      } else {
        ++Digits[size_t(I)];
      }
    }
    std::string R = X < 0 ? "-" : "";
    R += Digits[0];
    if (P > 1) R += "." + Digits.substr(1);
    std::string E = std::to_string(std::abs(Exp));
    return R + "E" + (Exp < 0 ? "-" : "+") + std::string(E.size() < 4 ? 4 - E.size() : 0, '0') + E;
  };
  std::mt19937_64 Rng(20261213);
  std::vector<double> Values = {0.01, 1234.56, -0.0001, 100000000000000.5, 999999999999999.5,
                                0.30000000000000004, 1e-300, 1.7976931348623157e308,
                                std::numeric_limits<double>::min(), 5e-324, 123456789012345.6};
  for (int I = 0; I < 4000; ++I) {
    uint64_t Bits = Rng();
    double X;
    std::memcpy(&X, &Bits, sizeof(X));
    if (std::isfinite(X) && X != 0) Values.push_back(X);
    const int64_t Units = int64_t(Rng() % 2000000000000000) - 1000000000000000;
    Values.push_back(double(Units) / std::pow(10.0, double(Rng() % 19)));
    Values.push_back(std::nextafter(Values.back(), 0.0));
  }
  int Failures = 0;
  for (double X : Values) {
    if (X == 0) continue;
    for (int P : {1, 4, 14, 15, 16, 17}) {
      const std::string Got = FloatToStrF(X, ffExponent, P, 4);
      const std::string Want = Oracle(X, P);
      if (Got != Want && ++Failures <= 10) ADD_FAILURE() << X << " at " << P << ": " << Got << " != " << Want;
    }
  }
  EXPECT_EQ(Failures, 0);
}
