/*
 * Checks the fixed-point Currency type, whose Value counts ten-thousandths. It covers arithmetic
 * and text round trips against a table, half-to-even rounding when reading text and doubles, the
 * accepted text forms with their separators and exponents, and conversions to integers and
 * doubles. Result gives the raw Value as text, or "!" on overflow or division by zero, so each
 * table row can expect a failure as text. Rows whose Units are "!" must be refused by the Try
 * functions.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "rtl/Currency.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;

// A row's operands are raw Values. Each result is raw Value text or "!", and Text is how A prints.
struct TCurrArithCase {
  long long A, B;
  const char *Sum, *Diff, *Prod, *Quot, *Text;
};
struct TCurrTextCase {
  const char* Text;
  const char* Units;
};
struct TCurrFloatCase {
  const char* Hex;
  const char* Units;
};
#include "rtl/gen/CurrencyCases.inc"

// Strips the sign and the "0x" prefix, which from_chars in hex mode does not take, then restores
// the sign. S must not be empty, and V stays 0 if parsing fails.
double ParseHexDouble(std::string S) {
  bool Neg = S[0] == '-';
  if (Neg) S.erase(0, 1);
  S.erase(0, 2);
  double V = 0;
  std::from_chars(S.data(), S.data() + S.size(), V, std::chars_format::hex);
  return Neg ? -V : V;
}

// Runs Op and gives the raw result as text, or "!" when it overflows.
template <class F>
std::string Result(F Op) {
  try {
    return std::to_string(Op().Value);
  } catch (const EOverflow&) {
    return "!";
  } catch (const EZeroDivide&) {
    return "!";
  }
}

TEST(Currency, ArithmeticAgainstPythonDecimal) {
  for (const TCurrArithCase& C : kCurrArith) {
    SCOPED_TRACE(std::to_string(C.A) + " , " + std::to_string(C.B));
    Currency A{C.A}, B{C.B};
    EXPECT_EQ(Result([&] { return A + B; }), C.Sum);
    EXPECT_EQ(Result([&] { return A - B; }), C.Diff);
    EXPECT_EQ(Result([&] { return A * B; }), C.Prod);
    EXPECT_EQ(Result([&] { return A / B; }), C.Quot);
    EXPECT_EQ(CurrToStr(A), C.Text);
    Currency Back;
    // Each printed value must read back to the same Value.
    ASSERT_TRUE(TryStrToCurr(C.Text, Back));
    EXPECT_EQ(Back, A);
  }
}

TEST(Currency, TextRoundsHalfToEven) {
  for (const TCurrTextCase& C : kCurrText) {
    Currency V;
    bool Ok = TryStrToCurr(C.Text, V);
    if (std::string(C.Units) == "!") {
      EXPECT_FALSE(Ok) << C.Text;
    } else {
      ASSERT_TRUE(Ok) << C.Text;
      EXPECT_EQ(std::to_string(V.Value), C.Units) << C.Text;
    }
  }
}

TEST(Currency, FloatToCurrIsExactHalfToEven) {
  for (const TCurrFloatCase& C : kCurrFloat) {
    double X = ParseHexDouble(C.Hex);
    Currency V;
    bool Ok = TryFloatToCurr(X, V);
    if (std::string(C.Units) == "!") {
      EXPECT_FALSE(Ok) << C.Hex;
    } else {
      ASSERT_TRUE(Ok) << C.Hex;
      EXPECT_EQ(std::to_string(V.Value), C.Units) << C.Hex;
    }
  }
  // Ties that are exact in binary go to the even neighbour.
  EXPECT_EQ(FloatToCurr(0.03125).Value, 312);   // 312.5 units exactly
  EXPECT_EQ(FloatToCurr(0.09375).Value, 938);   // 937.5 units exactly
  EXPECT_EQ(FloatToCurr(-0.03125).Value, -312);
  // 9.2233720368547e14 times 10000 is a whole number, so it converts exactly.
  EXPECT_EQ(FloatToCurr(9.2233720368547e14).Value, 9223372036854700000LL);
  // 1e15 is above the largest Currency, 922337203685477.5807, and is refused as a conversion error
  // rather than as an overflow.
  EXPECT_THROW(FloatToCurr(1e15), EConvertError);
  EXPECT_THROW(FloatToCurr(std::numeric_limits<double>::quiet_NaN()), EConvertError);
  EXPECT_THROW(FloatToCurr(-std::numeric_limits<double>::infinity()), EConvertError);
}

TEST(Currency, TextForms) {
  EXPECT_EQ(CurrToStr(MinCurrency), "-922337203685477.5808");
  EXPECT_EQ(CurrToStr(MaxCurrency), "922337203685477.5807");
  EXPECT_EQ(CurrToStr(Currency{12500}), "1.25");
  EXPECT_EQ(CurrToStr(Currency{-5000}), "-0.5");
  EXPECT_EQ(CurrToStr(Currency{30000}), "3");
  EXPECT_EQ(CurrToStr(Currency{-1}), "-0.0001");
  TFormatSettings Comma;
  Comma.DecimalSeparator = ',';
  EXPECT_EQ(CurrToStr(Currency{12500}, Comma), "1,25");
  EXPECT_EQ(StrToCurr("-1,5", Comma).Value, -15000);
  struct {
    const char* In;
    long long Units;  // LLONG_MIN: refused
  } Cases[] = {
      {"1.5E3", 15000000},        {" -2 ", -20000},           {"1e-4", 1},
      {"0.00005", 0},             {"0.00015", 2},             {"0.000050001", 1},
      {"-922337203685477.5808", INT64_MIN},
      {"922337203685477.5808", LLONG_MIN},                    {"", LLONG_MIN},
      {"1.2.3", LLONG_MIN},       {"e5", LLONG_MIN},          {"1e", LLONG_MIN},
      {"1e99999999999", LLONG_MIN}, {"1e-99999999999", 0},    {"12x", LLONG_MIN},
      {"00000000000000000000000000001.5", 15000},
  };
  // Unlike the decimal record, Currency text accepts exponents. Past four places, ties go to even:
  // 0.00005 gives 0 and 0.00015 gives 2, while 0.000050001 is past the tie and gives 1. A huge
  // negative exponent just gives 0.
  for (const auto& C : Cases) {
    Currency V;
    bool Ok = TryStrToCurr(C.In, V);
    // LLONG_MIN marks refusal, but it is also INT64_MIN, the value of the one accepted minimum, so
    // that row is excluded.
    EXPECT_EQ(Ok, C.Units != LLONG_MIN || std::string(C.In) == "-922337203685477.5808") << C.In;
    if (Ok) {
      EXPECT_EQ(V.Value, C.Units) << C.In;
    }
  }
  try {
    StrToCurr("abc");
    FAIL();
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "\"abc\" is an invalid float");
  }
}

TEST(Currency, IntegersAndFloats) {
  EXPECT_EQ(Currency::FromInt64(-7).Value, -70000);
  // 922337203685478 whole units would exceed the largest Value.
  EXPECT_THROW(Currency::FromInt64(922337203685478), EOverflow);
  // The minimum has no positive counterpart.
  EXPECT_THROW(-MinCurrency, EOverflow);
  EXPECT_EQ(Currency{25000} * 3, Currency{75000});
  struct {
    long long Raw, Rounded, Truncated;
  } Cases[] = {{25000, 2, 2}, {35000, 4, 3}, {-25000, -2, -2}, {-25001, -3, -2}, {4999, 0, 0}};
  for (const auto& C : Cases) {
    EXPECT_EQ(CurrToInt64Round(Currency{C.Raw}), C.Rounded) << C.Raw;
    EXPECT_EQ(CurrToInt64Trunc(Currency{C.Raw}), C.Truncated) << C.Raw;
  }
  EXPECT_EQ(CurrToFloat(Currency{12345}), 1.2345);
  // The maximum converts to the double nearest its decimal value.
  EXPECT_EQ(CurrToFloat(MaxCurrency), 922337203685477.5807);
}

}  // namespace
