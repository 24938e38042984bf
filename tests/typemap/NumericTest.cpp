// Numeric routines of TDataConverters, against tables computed with Python's
// decimal module (gen/gen_numeric.py) and hand-checked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "typemap/CRDataTypeMap.h"

using namespace ax;

namespace {

// One row of the fit tables in NumericCases.inc, shared by the StrToBcd and StrToCurrency loops
// below. Expected is compared as a packed value in the first loop and as the decimal text of the
// int64 unit count in the second.
struct NumericFitCase {
  const char* Text;
  int32_t Precision, Scale;
  // Forwarded as the ignore-errors flag of the converter under test.
  bool Ignore;
  TConvertStatus Status;
  const char* Expected;  // nullptr: destination untouched
};

// Statuses print as numbers in failure messages.
}  // namespace
namespace ax {
// Declared in namespace ax so that gtest finds it by argument-dependent lookup on TConvertStatus.
void PrintTo(TConvertStatus S, std::ostream* Os) { *Os << int(S); }
}  // namespace ax
namespace {

// Value is a currency amount in ten-thousandths of a unit (CurrencyToInt64 turns 30000 into 3
// below). Text is the exact output CurrencyToStr must give for it.
struct CurrencyTextCase {
  int64_t Value;
  const char* Text;
};

#include "NumericCases.inc"

// X goes through every money path in MoneyToleranceBoundary. Money is the status expected from
// DoubleToCurrency and MoneyToBcd, Exact is the one expected from ExtendedToCurrency, and Units is
// the unit count stored when errors are ignored.
struct MoneyCase {
  double X;
  int64_t Units;
  TConvertStatus Money, Exact;
};

#include "MoneyCases.inc"

// Builds expected packed decimals from text through the library's own parser, so comparisons go
// through BcdCompare rather than a hand-made record.
TBcd Bcd(const char* S) { return ax::StrToBcd(S); }

}  // namespace

TEST(NumericText, CurrencyToStrMatchesDecimal) {
  for (auto& C : kCurrencyTextCases) EXPECT_EQ(TDataConverters::CurrencyToStr(C.Value), C.Text);
}

// CheckNumberLength counts characters, sign and separator included. If the part before the
// separator exceeds Limit the status is csValueOverflow; otherwise a longer whole text is
// csFractionTruncated. For example, "-12.5" with Limit 3 has "-12" (3 characters) before the
// separator and 5 in all, so its fraction is truncated.
TEST(NumericText, LengthAndPrecisionChecks) {
  struct {
    const char* Text;
    int32_t Limit;
    TConvertStatus S;
  } Len[] = {{"12.34", 4, csFractionTruncated}, {"123.4", 2, csValueOverflow},
             {"1234", 3, csValueOverflow},      {"1234", 4, csSuccess},
             {"-12.5", 3, csFractionTruncated}, {"-12.5", 2, csValueOverflow}};
  for (auto& C : Len) EXPECT_EQ(TDataConverters::CheckNumberLength(C.Text, C.Limit), C.S) << C.Text;
  // CheckNumberPrecision allows P - Sc whole digits and Sc decimals, and neither the sign nor the
  // lone leading zero of "-0.25" takes room. "123.4" with P 4 and Sc 2 has three whole digits
  // against two allowed and overflows; "12.345" has three decimals against two and is truncated.
  struct {
    const char* Text;
    int32_t P, Sc;
    TConvertStatus S;
  } Prec[] = {{"-0.25", 2, 2, csSuccess},         {"12.345", 4, 2, csFractionTruncated},
              {"12.34", 4, 2, csSuccess},         {"123.4", 4, 2, csValueOverflow},
              {"12345", 4, 0, csValueOverflow},   {"1.5", 1, 0, csFractionTruncated}};
  for (auto& C : Prec)
    EXPECT_EQ(TDataConverters::CheckNumberPrecision(C.Text, C.P, C.Sc), C.S) << C.Text;
  // PadNumberScale appends zeros up to the scale and then checks the padded length. "1.5" with
  // scale 2 becomes "1.50", four characters against a limit of 3, so the text is padded yet
  // reported as csFractionTruncated.
  std::string T = "12";
  EXPECT_EQ(TDataConverters::PadNumberScale(T, 3, 10), csSuccess);
  EXPECT_EQ(T, "12.000");
  T = "1.5";
  EXPECT_EQ(TDataConverters::PadNumberScale(T, 2, 3), csFractionTruncated);
  EXPECT_EQ(T, "1.50");
}

TEST(NumericText, FloatsAndBooleans) {
  std::string S;
  // SingleToStr formats the float value itself.
  EXPECT_EQ(TDataConverters::SingleToStr(0.1f, S, 20), csSuccess);
  EXPECT_EQ(S, "0.1");  // no digits of the widened value
  // The text keeps 15 significant digits and is written even though it exceeds the limit of 5;
  // only the status reports the cut.
  EXPECT_EQ(TDataConverters::DoubleToStr(1.0 / 3, S, 5), csFractionTruncated);
  EXPECT_EQ(S, "0.333333333333333");
  // 123.25 fits precision 5 with scale 2. With 4 and 1 only its decimals exceed the room, so the
  // status is csFractionTruncated rather than an overflow.
  EXPECT_EQ(TDataConverters::DoubleToStrPrec(123.25, S, 5, 2), csSuccess);
  EXPECT_EQ(TDataConverters::DoubleToStrPrec(123.25, S, 4, 1), csFractionTruncated);
  // 1e14 overflows a limit of 10, while 1e20 is written in exponent form as "1E20" and fits.
  EXPECT_EQ(TDataConverters::DoubleToStr(1e14, S, 10), csValueOverflow);
  EXPECT_EQ(TDataConverters::DoubleToStr(1e20, S, 10), csSuccess);
  EXPECT_EQ(S, "1E20");
  // 12345 units are 1.2345. With scale 2 the two extra decimals are reported, yet the full text is
  // still returned.
  EXPECT_EQ(TDataConverters::CurrencyToStrPrec(12345, S, 3, 2), csFractionTruncated);
  EXPECT_EQ(S, "1.2345");
  // The trailing zero of the value's scale stays in the text, and its six characters exceed the
  // limit of 4.
  EXPECT_EQ(TDataConverters::BcdToStrLen(Bcd("-12.50"), S, 4), csFractionTruncated);
  EXPECT_EQ(S, "-12.50");
  // Any nonzero value reads as True, not just -1.
  EXPECT_EQ(TDataConverters::BoolToStr(-1), "True");
  EXPECT_EQ(TDataConverters::BoolToStr(2), "True");
  EXPECT_EQ(TDataConverters::BoolToStr(0), "False");
  struct {
    const char* Text;
    TConvertStatus S;
    int16_t V;
  } Bools[] = {{"TRUE", csSuccess, -1}, {"true", csSuccess, -1}, {"7", csSuccess, -1},
               {"0.0", csSuccess, 0},   {" False ", csSuccess, 0}, {"yes", csInvalidBooleanValue, 0}};
  // With the ignore flag every row writes. Any numeric text other than zero, such as "7", is
  // stored as -1; the blanks around "False" are trimmed; and the refused "yes" stores 0.
  for (auto& C : Bools) {
    int16_t D = 99;
    EXPECT_EQ(TDataConverters::StrToBool(C.Text, &D, true), C.S) << C.Text;
    EXPECT_EQ(D, C.V) << C.Text;
  }
  // Without the ignore flag a refused text leaves the destination at 99.
  int16_t D = 99;
  EXPECT_EQ(TDataConverters::StrToBool("maybe", &D, false), csInvalidBooleanValue);
  EXPECT_EQ(D, 99);
}

TEST(NumericParse, Integers) {
  struct {
    const char* Text;
    bool Ignore;
    TConvertStatus S;
    int64_t V;  // expected destination (sentinel 77 = untouched)
  } Int8[] = {{" 300 ", false, csValueOutOfRange, 77}, {" 300 ", true, csValueOutOfRange, 127},
              {"-300", true, csValueOutOfRange, -128}, {"abc", true, csInvalidIntegerValue, 0},
              {"abc", false, csInvalidIntegerValue, 77}, {"1e2", false, csSuccess, 100},
              {"2.7", false, csFractionTruncated, 77}, {"2.7", true, csFractionTruncated, 2}};
  // Each row starts from 77, so a row expecting 77 proves nothing was written. With the ignore
  // flag, out-of-range text saturates at 127 or -128, bad text stores 0, and a fraction is cut
  // toward zero (2.7 gives 2).
  for (auto& C : Int8) {
    int8_t D = 77;
    EXPECT_EQ(TDataConverters::StrToInt8(C.Text, &D, C.Ignore), C.S) << C.Text;
    EXPECT_EQ(D, C.V) << C.Text;
  }
  int32_t I = 0;
  // A leading "$" marks hexadecimal text, so "$FF" is 255.
  EXPECT_EQ(TDataConverters::StrToInt32("$FF", &I, false), csSuccess);
  EXPECT_EQ(I, 255);
  EXPECT_EQ(TDataConverters::StrToInt32("2.5", &I, true), csFractionTruncated);
  EXPECT_EQ(I, 2);
  // Truncation goes toward zero for negatives too: -2.5 gives -2, not -3.
  EXPECT_EQ(TDataConverters::StrToInt32("-2.5", &I, true), csFractionTruncated);
  EXPECT_EQ(I, -2);
  uint32_t U32 = 5;
  EXPECT_EQ(TDataConverters::StrToUInt32("-1", &U32, false), csValueOutOfRange);
  EXPECT_EQ(U32, 5u);
  uint64_t U = 5;
  EXPECT_EQ(TDataConverters::StrToUInt64("-1", &U, false), csValueOutOfRange);
  EXPECT_EQ(U, 5u);
  // With the ignore flag the unsigned parse clamps -1 to the lower bound 0.
  EXPECT_EQ(TDataConverters::StrToUInt64("-1", &U, true), csValueOutOfRange);
  EXPECT_EQ(U, 0u);
  // Exponent text is expanded exactly. 1.5e19 becomes 15000000000000000000, which is beyond
  // INT64_MAX yet within the unsigned range.
  EXPECT_EQ(TDataConverters::StrToUInt64("1.5e19", &U, false), csSuccess);
  EXPECT_EQ(U, 15000000000000000000ull);
  EXPECT_EQ(TDataConverters::StrToUInt64("18446744073709551615", &U, false), csSuccess);
  EXPECT_EQ(U, UINT64_MAX);
  int64_t V = 5;
  // StrToInt64Status has no ignore flag and writes 0 on overflow. 9223372036854775808 is one past
  // INT64_MAX, while its negative is exactly INT64_MIN and fits.
  EXPECT_EQ(TDataConverters::StrToInt64Status("9223372036854775808", V), csValueOutOfRange);
  EXPECT_EQ(V, 0);
  EXPECT_EQ(TDataConverters::StrToInt64Status("-9223372036854775808", V), csSuccess);
  EXPECT_EQ(V, INT64_MIN);
  EXPECT_EQ(TDataConverters::StrToInt64Status("1e3", V), csSuccess);
  EXPECT_EQ(V, 1000);
  // A run of 300 digits is reported as overflow, not as invalid text.
  EXPECT_EQ(TDataConverters::StrToInt64Status(std::string(300, '1'), V), csValueOutOfRange);
  // The ignore flag stores 0 for a text with a trailing non-digit, even though " 12" alone would
  // parse.
  EXPECT_EQ(TDataConverters::StrToInt64(" 12x", &V, true), csInvalidIntegerValue);
  EXPECT_EQ(V, 0);
}

TEST(NumericParse, Floats) {
  float F = 1;
  // Beyond the float range, strict mode leaves F at 1.0. With the ignore flag the value saturates
  // to 3.4e38f or -3.4e38f, as the next two calls show.
  EXPECT_EQ(TDataConverters::StrToSingle("1e39", &F, false), csValueOutOfRange);
  EXPECT_EQ(F, 1.0f);
  EXPECT_EQ(TDataConverters::StrToSingle("1e39", &F, true), csValueOutOfRange);
  EXPECT_EQ(F, 3.4e38f);
  EXPECT_EQ(TDataConverters::StrToSingle("-1e39", &F, true), csValueOutOfRange);
  EXPECT_EQ(F, -3.4e38f);
  EXPECT_EQ(TDataConverters::StrToSingle(" 2.5 ", &F, false), csSuccess);
  EXPECT_EQ(F, 2.5f);
  // Invalid text with the ignore flag stores 0.0.
  EXPECT_EQ(TDataConverters::StrToSingle("x", &F, true), csInvalidNumericValue);
  EXPECT_EQ(F, 0.0f);
  double D = 1;
  EXPECT_EQ(TDataConverters::StrToDouble("x", &D, false), csInvalidNumericValue);
  EXPECT_EQ(D, 1.0);
  EXPECT_EQ(TDataConverters::StrToDouble("1e300", &D, false), csSuccess);
  EXPECT_EQ(D, 1e300);
  unsigned char Ten[16];
  // The 0xAB fill lets Ten[10] prove that StrToExtended writes exactly ten bytes, the size copied
  // into X.
  std::memset(Ten, 0xAB, sizeof Ten);
  EXPECT_EQ(TDataConverters::StrToExtended("0.5", Ten, false), csSuccess);
  Extended X = 0;
  std::memcpy(&X, Ten, 10);
  EXPECT_EQ(X, 0.5L);
  EXPECT_EQ(Ten[10], 0xAB);  // ten bytes only
  std::string S = "1,5";
  // Without a second argument the comma becomes a point. With ',' only the first point is
  // replaced, so "1.5.6" turns into "1,5.6".
  TDataConverters::SetDecimalSeparator(S);
  EXPECT_EQ(S, "1.5");
  S = "1.5.6";
  TDataConverters::SetDecimalSeparator(S, ',');
  EXPECT_EQ(S, "1,5.6");
}

TEST(NumericNarrow, RangesAndSaturation) {
  int8_t I8 = 0;
  // In each call below made with the ignore flag, the value saturates at the nearest bound of the
  // destination type; without the flag the destination keeps its value, as U8 staying 9 shows.
  EXPECT_EQ(TDataConverters::CheckRangeUInt64(uint64_t(1) << 63, &I8, true), csValueOutOfRange);
  EXPECT_EQ(I8, 127);
  uint8_t U8 = 9;
  EXPECT_EQ(TDataConverters::CheckRangeInt32(-1, &U8, false), csValueOutOfRange);
  EXPECT_EQ(U8, 9);
  EXPECT_EQ(TDataConverters::CheckRangeInt32(-1, &U8, true), csValueOutOfRange);
  EXPECT_EQ(U8, 0);
  int64_t I64 = 0;
  EXPECT_EQ(TDataConverters::CheckRangeUInt64(UINT64_MAX, &I64, true), csValueOutOfRange);
  EXPECT_EQ(I64, INT64_MAX);
  uint64_t U64 = 1;
  EXPECT_EQ(TDataConverters::CheckRangeInt64(INT64_MIN, &U64, true), csValueOutOfRange);
  EXPECT_EQ(U64, 0u);
  int32_t I32 = 0;
  // The exact lower bound of int32 converts with csSuccess, while one past INT32_MAX saturates.
  EXPECT_EQ(TDataConverters::CheckRangeInt64(-2147483648LL, &I32, false), csSuccess);
  EXPECT_EQ(I32, INT32_MIN);
  EXPECT_EQ(TDataConverters::CheckRangeInt64(2147483648LL, &I32, true), csValueOutOfRange);
  EXPECT_EQ(I32, INT32_MAX);
  uint16_t U16 = 0;
  EXPECT_EQ(TDataConverters::CheckRangeInt32(65535, &U16, false), csSuccess);
  EXPECT_EQ(U16, 65535);
}

TEST(NumericFloatToInt, BoundsAndFractions) {
  int64_t I = 5;
  // The floating-point overloads have no ignore flag and store 0 for the out-of-range inputs
  // checked here.
  EXPECT_EQ(TDataConverters::DoubleToInt64(1e19, &I), csValueOutOfRange);
  EXPECT_EQ(I, 0);
  I = 5;
  // 9223372036854775808.0 is 2^63, one past INT64_MAX, while -2^63 is exactly INT64_MIN.
  EXPECT_EQ(TDataConverters::DoubleToInt64(9223372036854775808.0, &I), csValueOutOfRange);
  EXPECT_EQ(I, 0);
  EXPECT_EQ(TDataConverters::DoubleToInt64(-9223372036854775808.0, &I), csSuccess);
  EXPECT_EQ(I, INT64_MIN);
  EXPECT_EQ(TDataConverters::DoubleToInt64(NAN, &I), csValueOutOfRange);
  // The fraction is cut toward zero: -2.75f gives -2.
  EXPECT_EQ(TDataConverters::SingleToInt64(-2.75f, &I), csFractionTruncated);
  EXPECT_EQ(I, -2);
  uint64_t U = 5;
  // 1e19 lies between INT64_MAX and UINT64_MAX, so the unsigned form accepts it.
  EXPECT_EQ(TDataConverters::DoubleToUInt64(1e19, &U), csSuccess);
  EXPECT_EQ(U, 10000000000000000000ull);
  EXPECT_EQ(TDataConverters::DoubleToUInt64(-1, &U), csValueOutOfRange);
  EXPECT_EQ(U, 0u);
  // 2^64 overflows, while 2^64 - 1 converts exactly, which needs all 64 mantissa bits of the
  // 80-bit value.
  EXPECT_EQ(TDataConverters::ExtendedToUInt64(18446744073709551616.0L, &U), csValueOutOfRange);
  EXPECT_EQ(TDataConverters::ExtendedToUInt64(18446744073709551615.0L, &U), csSuccess);
  EXPECT_EQ(U, UINT64_MAX);
}

TEST(NumericCurrency, ConversionsAndScale) {
  int64_t I = 0;
  // Currency counts ten-thousandths. -15000 is -1.5, cut toward zero to -1 with
  // csFractionTruncated; 30000 is exactly 3.
  EXPECT_EQ(TDataConverters::CurrencyToInt64(-15000, &I), csFractionTruncated);
  EXPECT_EQ(I, -1);
  EXPECT_EQ(TDataConverters::CurrencyToInt64(30000, &I), csSuccess);
  EXPECT_EQ(I, 3);
  uint64_t U = 7;
  // A negative amount is out of range for the unsigned form and stores 0. 25000 (2.5) is cut to 2.
  EXPECT_EQ(TDataConverters::CurrencyToUInt64(-20000, &U), csValueOutOfRange);
  EXPECT_EQ(U, 0u);
  EXPECT_EQ(TDataConverters::CurrencyToUInt64(25000, &U), csFractionTruncated);
  EXPECT_EQ(U, 2u);
  int64_t C = 0;
  // Scale 2 keeps two of the four currency decimals. 12345 (1.2345) becomes 12300 (1.23), and
  // -12345 becomes -12300, cut toward zero. Without the ignore flag C keeps its value.
  EXPECT_EQ(TDataConverters::CheckCurrencyScale(12345, &C, 0, 2, true), csInvalidValueScale);
  EXPECT_EQ(C, 12300);
  C = 1;
  EXPECT_EQ(TDataConverters::CheckCurrencyScale(12345, &C, 0, 2, false), csInvalidValueScale);
  EXPECT_EQ(C, 1);
  EXPECT_EQ(TDataConverters::CheckCurrencyScale(-12345, &C, 0, 2, true), csInvalidValueScale);
  EXPECT_EQ(C, -12300);
  EXPECT_EQ(TDataConverters::CheckCurrencyScale(12345, &C, 0, 4, false), csSuccess);
  EXPECT_EQ(C, 12345);
  // With precision 0, a scale of 0 imposes no limit. Precision 5 with scale 0 cuts 1.2345 to 1,
  // that is 10000 units.
  EXPECT_EQ(TDataConverters::CheckCurrencyScale(12345, &C, 0, 0, false), csSuccess);
  EXPECT_EQ(TDataConverters::CheckCurrencyScale(12345, &C, 5, 0, true), csInvalidValueScale);
  EXPECT_EQ(C, 10000);
  uint64_t UC = 0;
  // The unsigned form applies the same rule: scale 3 turns 12345 into 12340.
  EXPECT_EQ(TDataConverters::CheckCurrencyScaleUnsigned(12345, &UC, 0, 3, true),
            csInvalidValueScale);
  EXPECT_EQ(UC, 12340u);
}

TEST(NumericCurrency, FloatToCurrency) {
  struct {
    double X;
    int32_t P, S;
    bool Ignore;
    TConvertStatus St;
    int64_t V;  // 77: untouched
  } Cases[] = {
      {1.23, 0, -1, false, csSuccess, 12300},
      {-1.5, 0, -1, false, csSuccess, -15000},
      {0.1 + 0.2, 0, -1, false, csSuccess, 3000},  // float noise below the fourth decimal
      {1.23456, 0, -1, false, csFractionTruncated, 77},
      {1.23456, 0, -1, true, csFractionTruncated, 12345},
      {1e15, 0, -1, false, csValueOutOfRange, 77},
      {-1e15, 0, -1, true, csValueOutOfRange, -9223372036854770000LL},
      {1.25, 0, 1, false, csInvalidValueScale, 77},
      {1.25, 0, 1, true, csInvalidValueScale, 12000},
      {NAN, 0, -1, false, csValueOutOfRange, 77},
  };
  // Scale -1 leaves only the four decimals of the currency itself. 1.23456 loses its fifth decimal
  // and, with the ignore flag, is cut to 12345 rather than rounded. Saturation stops at
  // 922337203685477 whole units, that is 9223372036854770000 units with the sign of the input.
  // 1.25 at scale 1 becomes 1.2, stored as 12000.
  for (auto& C : Cases) {
    int64_t D = 77;
    EXPECT_EQ(TDataConverters::DoubleToCurrency(C.X, &D, C.P, C.S, C.Ignore), C.St) << C.X;
    EXPECT_EQ(D, C.V) << C.X;
  }
  int64_t D = 77;
  // The 80-bit form counts every lost decimal.
  EXPECT_EQ(TDataConverters::ExtendedToCurrency(1.00001L, &D, 0, -1, false), csFractionTruncated);
  // 922337203685477 is the largest whole amount the currency holds, stored as 9223372036854770000
  // units.
  EXPECT_EQ(TDataConverters::ExtendedToCurrency(922337203685477.0L, &D, 0, -1, false), csSuccess);
  EXPECT_EQ(D, 9223372036854770000LL);
}

TEST(NumericBcd, FitTableFromDecimal) {
  // D starts as a copy of the packed 77, so rows without Expected can be checked with memcmp,
  // which proves no byte of the record was written.
  for (auto& C : kBcdFitCases) {
    TBcd Sentinel = Bcd("77");
    TBcd D = Sentinel;
    SCOPED_TRACE(::testing::Message() << C.Text << " P" << C.Precision << " S" << C.Scale
                                      << (C.Ignore ? " ignore" : ""));
    EXPECT_EQ(TDataConverters::StrToBcd(C.Text, &D, C.Precision, C.Scale, C.Ignore), C.Status);
    if (C.Expected)
      EXPECT_EQ(BcdCompare(D, Bcd(C.Expected)), 0) << BcdToStr(D) << " vs " << C.Expected;
    else
      EXPECT_EQ(std::memcmp(&D, &Sentinel, sizeof D), 0);
  }
}

TEST(NumericBcd, CurrencyTableFromDecimal) {
  // Expected is the decimal text of the stored unit count, compared through IntToStr.
  for (auto& C : kCurrencyFitCases) {
    int64_t D = 77;
    SCOPED_TRACE(::testing::Message() << C.Text << " P" << C.Precision << " S" << C.Scale
                                      << (C.Ignore ? " ignore" : ""));
    EXPECT_EQ(TDataConverters::StrToCurrency(C.Text, &D, C.Precision, C.Scale, C.Ignore),
              C.Status);
    if (C.Expected)
      EXPECT_EQ(IntToStr(D), C.Expected);
    else
      EXPECT_EQ(D, 77);
  }
}

TEST(NumericBcd, InvalidTextAndIntegers) {
  // An invalid text leaves D at 5 in strict mode and stores zero with the ignore flag.
  TBcd D = Bcd("5");
  EXPECT_EQ(TDataConverters::StrToBcd("x1", &D, 5, 2, false), csInvalidNumericValue);
  EXPECT_EQ(BcdCompare(D, Bcd("5")), 0);
  EXPECT_EQ(TDataConverters::StrToBcd("x1", &D, 5, 2, true), csInvalidNumericValue);
  EXPECT_TRUE(BcdIsZeroValue(D));
  int64_t C = 77;
  EXPECT_EQ(TDataConverters::StrToCurrency("x", &C, 0, -1, true), csInvalidNumericValue);
  EXPECT_EQ(C, 0);
  TBcd B;
  EXPECT_TRUE(TDataConverters::TryStrToBcd("12.5", B));
  EXPECT_FALSE(TDataConverters::TryStrToBcd("twelve", B));
  // Only the first 255 characters are read.
  EXPECT_TRUE(TDataConverters::TryStrToBcd("12.5" + std::string(251, '0') + "x", B));
  EXPECT_FALSE(TDataConverters::TryStrToBcd("12.5" + std::string(250, '0') + "x", B));
  int64_t I = 0;
  // BcdToInt64 cuts toward zero (-123.75 gives -123, -0.5 gives 0). For a value beyond int64, such
  // as 2^63, it throws EConvertError instead of returning a status.
  EXPECT_EQ(TDataConverters::BcdToInt64(Bcd("-123.75"), &I), csFractionTruncated);
  EXPECT_EQ(I, -123);
  EXPECT_EQ(TDataConverters::BcdToInt64(Bcd("-9223372036854775808"), &I), csSuccess);
  EXPECT_EQ(I, INT64_MIN);
  EXPECT_EQ(TDataConverters::BcdToInt64(Bcd("-0.5"), &I), csFractionTruncated);
  EXPECT_EQ(I, 0);
  EXPECT_THROW(TDataConverters::BcdToInt64(Bcd("9223372036854775808"), &I), EConvertError);
  uint64_t U = 0;
  EXPECT_EQ(TDataConverters::BcdToUInt64(Bcd("18446744073709551615"), &U), csSuccess);
  EXPECT_EQ(U, UINT64_MAX);
  TBcd Bad;
  Bad.Precision = 200;  // no valid packed decimal
  // A record with this precision is reported as csInvalidNumericValue by the currency and
  // precision routines, while BcdToInt64 throws for it.
  EXPECT_EQ(TDataConverters::BcdToCurrency(Bad, &C, 0, -1, false), csInvalidNumericValue);
  EXPECT_EQ(TDataConverters::CheckBcdPrecision(&D, 5, 2, false, Bad), csInvalidNumericValue);
  EXPECT_THROW(TDataConverters::BcdToInt64(Bad, &I), EConvertError);
}

// Doubles beside the money tolerance (900 units of the eighth decimal),
// against gen/gen_money.py. Exactly 900 units is within it, whatever the
// whole part; 901 is not.
TEST(NumericCurrency, MoneyToleranceBoundary) {
  // Each row runs DoubleToCurrency strictly and with the ignore flag. Strict mode writes Units
  // only on csSuccess, and the ignore flag always writes them. ExtendedToCurrency stores the same
  // Units, while its status follows the exact 80-bit rule.
  for (auto& C : kMoneyCases) {
    SCOPED_TRACE(::testing::Message() << std::hexfloat << C.X);
    int64_t D = 77;
    EXPECT_EQ(TDataConverters::DoubleToCurrency(C.X, &D, 0, -1, false), C.Money);
    EXPECT_EQ(D, C.Money == csSuccess ? C.Units : 77);
    D = 77;
    EXPECT_EQ(TDataConverters::DoubleToCurrency(C.X, &D, 0, -1, true), C.Money);
    EXPECT_EQ(D, C.Units);
    EXPECT_EQ(TDataConverters::ExtendedToCurrency(C.X, &D, 0, -1, true), C.Exact);
    EXPECT_EQ(D, C.Units);
    // The money routine to tcBcd keeps the same rule.
    double X = C.X;
    int64_t B = 77;
    // MoneyToBcd reads a double from Source and writes int64 units to Dest. Only the fields set
    // here are filled, and the ignore flag makes it store Units whatever the status.
    TConvertInfo I;
    I.Source = &X;
    I.Dest = &B;
    I.IgnoreConvertErrors = true;
    EXPECT_EQ(TDataConverters::MoneyToBcd(I), C.Money);
    EXPECT_EQ(B, C.Units);
  }
  int64_t D = 0;
  // 1.234509 lies 0.000009 above 1.2345, that is 900 units of the eighth decimal, so it is
  // accepted and stored as 12345. 2.000009 shows the same margin with another whole part.
  EXPECT_EQ(TDataConverters::DoubleToCurrency(1.234509, &D, 0, -1, false), csSuccess);
  EXPECT_EQ(D, 12345);
  EXPECT_EQ(TDataConverters::DoubleToCurrency(2.000009, &D, 0, -1, false), csSuccess);
  EXPECT_EQ(D, 20000);
}

// Text to a packed decimal reads the exponent form too.
TEST(NumericBcd, TryStrToBcdExponent) {
  struct {
    const char* Text;
    const char* Plain;  // nullptr: refused
  } Cases[] = {
      {"1.5E3", "1500"},
      {"1.5e3", "1500"},
      {"-2.5E-3", "-0.0025"},
      {"+7E+2", "700"},
      {" 1E0 ", "1"},
      {"000123.4500E-2", "1.2345"},
      {"1.E2", "100"},
      {".5E1", "5"},
      {"12345E-10", "0.0000012345"},
      {"0E999999", "0"},
      {"-0.0E5", "0"},
      {"9.999E63", "9999000000000000000000000000000000000000000000000000000000000000"},
      {"1E64", nullptr},  // 65 whole digits
      {"1E-255", "0"},  // laid out, then rounded as the plain text would be
      {"1E-256", nullptr},  // further behind the separator: refused
      {"1E-300", nullptr},
      {"1E99999999999999999999", nullptr},
      {"E5", nullptr},
      {"1E", nullptr},
      {"1E+", nullptr},
      {"1E5x", nullptr},
      {"1E5E5", nullptr},
      {"1.2.3E4", nullptr},
      {"--1E4", nullptr},
      {"1,5E2", nullptr},  // not the decimal separator
      {"1 E2", nullptr},
  };
  // B starts as 77, so an accepted text must overwrite it to match Plain. Values are compared only
  // for accepted rows.
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TBcd B = Bcd("77");
    bool Ok = TDataConverters::TryStrToBcd(C.Text, B);
    EXPECT_EQ(Ok, C.Plain != nullptr);
    if (Ok && C.Plain) {
      EXPECT_EQ(BcdCompare(B, Bcd(C.Plain)), 0) << BcdToStr(B);
    }
  }
  // Plain texts are read as before, and only the first 255 characters count.
  TBcd B;
  ASSERT_TRUE(TDataConverters::TryStrToBcd("-12.5", B));
  EXPECT_EQ(BcdCompare(B, Bcd("-12.5")), 0);
  // "1" plus 254 zeros is 255 digits. With the "E" the text runs to 256 characters, so only the
  // digits are read.
  std::string Long = "1" + std::string(254, '0') + "E";
  EXPECT_FALSE(TDataConverters::TryStrToBcd(Long, B));  // 255 digits: too many
  // "0." plus 253 zeros fills all 255 characters read, leaving "E5" outside them.
  std::string Cut = "0." + std::string(253, '0') + "E5";  // the exponent is cut off
  ASSERT_TRUE(TDataConverters::TryStrToBcd(Cut, B));
  EXPECT_TRUE(BcdIsZeroValue(B));
  // The text conversions to packed decimals take it as well.
  int64_t Cur = 0;
  // 1.25E2 is 125, stored as 1250000 units.
  EXPECT_EQ(TDataConverters::StrToCurrency("1.25E2", &Cur, 0, -1, false), csSuccess);
  EXPECT_EQ(Cur, 1250000);
  TBcd D;
  EXPECT_EQ(TDataConverters::StrToBcd("-3E-2", &D, 0, -1, false), csSuccess);
  EXPECT_EQ(BcdCompare(D, Bcd("-0.03")), 0);
}

TEST(NumericBcd, LayOutExponent) {
  std::string Plain;
  int32_t Whole = -1, Places = -1;
  // Whole counts the digits before the separator and Places the digits after it; the sign adds to
  // neither.
  ASSERT_TRUE(TDataConverters::LayOutExponent("-1.25E1", Plain, &Whole, &Places));
  EXPECT_EQ(Plain, "-12.5");
  EXPECT_EQ(Whole, 2);
  EXPECT_EQ(Places, 1);
  // A negative exponent moves the digits right, so 1.5E-7 needs eight places. Its only whole digit
  // is the zero, which Whole does not count.
  ASSERT_TRUE(TDataConverters::LayOutExponent("1.5E-7", Plain, &Whole, &Places));
  EXPECT_EQ(Plain, "0.00000015");
  EXPECT_EQ(Whole, 0);
  EXPECT_EQ(Places, 8);
  // The mantissa's digits are kept as written: 2.50E20 yields 250 followed by 18 zeros, 21 whole
  // digits.
  ASSERT_TRUE(TDataConverters::LayOutExponent("2.50E20", Plain, &Whole, &Places));
  EXPECT_EQ(Plain, "250000000000000000000");
  EXPECT_EQ(Whole, 21);
  EXPECT_EQ(Places, 0);
  // A text without an exponent is refused; this overload takes no count pointers.
  EXPECT_FALSE(TDataConverters::LayOutExponent("125", Plain));
}
