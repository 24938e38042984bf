/*
 * Checks the decimal record type against case tables and hand-picked values: text parsing and
 * printing, the four operators, comparison, rounding, and conversions to and from double, integers
 * and Currency. The arithmetic, double and rounding tables come in through the include below and
 * drive three table-based tests; the other tests pin layout, error messages and limits directly.
 * Result turns an overflow or zero-divide exception into "!", so a table row can expect failure as
 * plain text. Canonical drops the sign that a negative zero loses once parsed. Records are also
 * built by hand, byte by byte, to check that reading refuses bad digits and bad precision.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>

#include "rtl/Bcd.h"
#include "rtl/Exceptions.h"

namespace {

using namespace ax;

// One arithmetic row: operands A and B, the expected text of each result ("!" where it must fail),
// the expected BcdCompare(A, B) value, and the decimal text of A as a double.
struct TBcdArithCase {
  const char *A, *B, *Sum, *Diff, *Prod, *Quot;
  int Cmp;
  const char* Dbl;
};
struct TBcdDoubleCase {
  const char* Hex;
  const char* Text;
};
struct TBcdRoundCase {
  const char* Value;
  int Places;
  const char* Rounded;
};
#include "rtl/gen/BcdCases.inc"

// Reads hexadecimal float text such as "-0x1.8p+1". The sign and the two-character prefix are
// removed because from_chars in hex mode takes neither, and the sign is then put back, giving
// -3.0. S must not be empty, and if the digits do not parse, V stays 0.
double ParseHexDouble(std::string S) {
  bool Neg = S[0] == '-';
  if (Neg) S.erase(0, 1);
  S.erase(0, 2);  // "0x"
  double V = 0;
  std::from_chars(S.data(), S.data() + S.size(), V, std::chars_format::hex);
  return Neg ? -V : V;
}

// The text a record has after a round trip: a negative zero loses its sign.
std::string Canonical(const std::string& S) {
  // Only a text made of '-', '0' and '.' counts as negative zero: "-0.00" becomes "0.00", while
  // "-0.5" keeps its sign because '5' is outside that set.
  if (S[0] == '-' && S.find_first_not_of("-0.") == std::string::npos) return S.substr(1);
  return S;
}

// Runs Op and gives the text of its result, or "!" when it overflows or
// divides by zero.
template <class F>
std::string Result(F Op) {
  // Any other exception type passes through and fails the test instead of becoming "!".
  try {
    return BcdToStr(Op());
  } catch (const EBcdOverflowException&) {
    return "!";
  } catch (const EZeroDivide&) {
    return "!";
  }
}

// "-12.340" keeps its trailing zero, so the record holds five digits with three places. The sign
// sits in the high bit of SignSpecialPlaces beside the place count. The digits are packed two per
// byte, with the first digit in the high nibble.
TEST(Bcd, RecordLayout) {
  TBcd B = StrToBcd("-12.340");
  EXPECT_EQ(B.Precision, 5);
  EXPECT_EQ(B.SignSpecialPlaces, 0x80 | 3);
  EXPECT_EQ(B.Fraction[0], 0x12);
  EXPECT_EQ(B.Fraction[1], 0x34);
  EXPECT_EQ(B.Fraction[2], 0x00);
  // Every byte after the last used digit must be zero.
  for (int I = 3; I < 32; ++I) EXPECT_EQ(B.Fraction[I], 0) << I;
  // The zero before the point is not stored, so "0.25" takes two digits, and both are places.
  TBcd Q = StrToBcd("0.25");
  EXPECT_EQ(Q.Precision, 2);
  EXPECT_EQ(Q.Places(), 2);
  EXPECT_EQ(Q.Digits[0], 0x25);
}

// For every row, A must print back as its own text (less a negative zero's sign) and each operator
// must match. Comparison must be antisymmetric, and BcdToDouble must give exactly the double
// nearest the row's decimal text.
TEST(Bcd, ArithmeticAgainstPythonDecimal) {
  for (const TBcdArithCase& C : kBcdArith) {
    SCOPED_TRACE(std::string(C.A) + " , " + C.B);
    TBcd A = StrToBcd(C.A), B = StrToBcd(C.B);
    EXPECT_EQ(BcdToStr(A), Canonical(C.A));
    EXPECT_EQ(Result([&] { return A + B; }), C.Sum);
    EXPECT_EQ(Result([&] { return A - B; }), C.Diff);
    EXPECT_EQ(Result([&] { return A * B; }), C.Prod);
    EXPECT_EQ(Result([&] { return A / B; }), C.Quot);
    EXPECT_EQ(BcdCompare(A, B), C.Cmp);
    EXPECT_EQ(BcdCompare(B, A), -C.Cmp);
    double D = 0;
    // from_chars without a format reads plain decimal text; D stays 0 if it fails.
    std::from_chars(C.Dbl, C.Dbl + std::strlen(C.Dbl), D);
    EXPECT_EQ(BcdToDouble(A), D);
  }
}

TEST(Bcd, DoubleToBcdTakesFifteenDigits) {
  for (const TBcdDoubleCase& C : kBcdDouble) {
    double X = ParseHexDouble(C.Hex);
    EXPECT_EQ(BcdToStr(DoubleToBcd(X)), C.Text) << C.Hex;
  }
  EXPECT_EQ(BcdToStr(DoubleToBcd(0.1)), "0.1");
  // A double is read to fifteen significant digits, so one third keeps fifteen threes and 0.1
  // shows no binary tail.
  EXPECT_EQ(BcdToStr(DoubleToBcd(1.0 / 3)), "0.333333333333333");
  EXPECT_EQ(BcdToStr(DoubleToBcd(-250.0)), "-250");
  EXPECT_EQ(BcdToStr(DoubleToBcd(0.0)), "0");
  // NaN and infinity raise the base exception. A finite value with more than 64 integer digits,
  // such as 1e70 with 71, raises the overflow type.
  EXPECT_THROW(DoubleToBcd(std::numeric_limits<double>::quiet_NaN()), EBcdException);
  EXPECT_THROW(DoubleToBcd(std::numeric_limits<double>::infinity()), EBcdException);
  EXPECT_THROW(DoubleToBcd(1e70), EBcdOverflowException);
}

TEST(Bcd, RoundToHalfEven) {
  for (const TBcdRoundCase& C : kBcdRound)
    EXPECT_EQ(BcdToStr(BcdRoundTo(StrToBcd(C.Value), C.Places)), C.Rounded)
        << C.Value << " to " << C.Places;
}

// Surrounding spaces, a leading '+' and a missing digit on either side of the point are accepted.
// Exponents, a second point, other separators and a space after the sign are refused. Negative
// zero drops its sign but keeps its places.
TEST(Bcd, TextForms) {
  struct {
    const char* In;
    const char* Out;  // nullptr: refused
  } Cases[] = {
      {"0", "0"},         {"-0", "0"},          {"007", "7"},      {" 1.50 ", "1.50"},
      {"+3", "3"},        {".5", "0.5"},        {"5.", "5"},       {"-0.000", "0.000"},
      {"", nullptr},      {"-", nullptr},       {".", nullptr},    {"1.2.3", nullptr},
      {"1e5", nullptr},   {"12a", nullptr},     {"1,5", nullptr},  {"- 1", nullptr},
  };
  for (const auto& C : Cases) {
    TBcd B;
    bool Ok = TryStrToBcd(C.In, B);
    EXPECT_EQ(Ok, C.Out != nullptr) << C.In;
    if (C.Out) {
      EXPECT_EQ(BcdToStr(B), C.Out) << C.In;
    } else {
      // Whatever TryStrToBcd refuses, StrToBcd must throw for.
      EXPECT_THROW(StrToBcd(C.In), EBcdException) << C.In;
    }
  }
  TFormatSettings Comma;
  Comma.DecimalSeparator = ',';
  // The settings' separator is used both for reading and for printing; without settings the value
  // prints with '.'.
  EXPECT_EQ(BcdToStr(StrToBcd("-1,25", Comma), Comma), "-1,25");
  EXPECT_EQ(BcdToStr(StrToBcd("-1,25", Comma)), "-1.25");
  TBcd B;
  // With ',' as the separator, a '.' is no longer accepted.
  EXPECT_FALSE(TryStrToBcd("1.25", B, Comma));
  try {
    StrToBcd("x1");
    FAIL();
  } catch (const EBcdException& E) {
    EXPECT_EQ(E.Message(), "'x1' is not a valid BCD value");
  }
  // A long text is named by its first 60 bytes, not carried whole.
  try {
    // The input is over a megabyte, yet the message must quote only the first 60 bytes followed by
    // "...".
    StrToBcd(std::string(60, 'y') + std::string(1 << 20, 'z'));
    FAIL();
  } catch (const EBcdException& E) {
    EXPECT_EQ(E.Message(), "'" + std::string(60, 'y') + "...' is not a valid BCD value");
  }
}

// The record holds 64 digits: 64 nines round-trip, but a 65th integer digit fails, even a trailing
// zero. A sum that carries into a 65th digit fails too.
TEST(Bcd, SixtyFourDigitLimit) {
  std::string Max(64, '9');
  EXPECT_EQ(BcdToStr(StrToBcd(Max)), Max);
  EXPECT_THROW(StrToBcd(Max + "9"), EBcdOverflowException);
  TBcd B;
  EXPECT_FALSE(TryStrToBcd(Max + "0", B));
  EXPECT_THROW(StrToBcd(Max) + StrToBcd("1"), EBcdOverflowException);
  // Fraction digits beyond the record are rounded half to even.
  EXPECT_EQ(BcdToStr(StrToBcd("1." + std::string(62, '0') + "15")),
            "1." + std::string(62, '0') + "2");
  // Here all 64 digits are after the point, yet the result keeps only 63 places. The 25 after the
  // 62 zeros rounds to the even 2, whereas in the case above 15 rounded up to 2.
  EXPECT_EQ(BcdToStr(StrToBcd("0." + std::string(62, '0') + "25")),
            "0." + std::string(62, '0') + "2");
  // A very long text of zeros does not grow the record.
  EXPECT_EQ(BcdToStr(StrToBcd("0." + std::string(100000, '0'))), "0." + std::string(63, '0'));
}

TEST(Bcd, ReadsHostileRecordsSafely) {
  TBcd B = StrToBcd("12");
  B.Fraction[0] = 0x1A;  // a nibble above 9
  EXPECT_FALSE(IsValidBcd(B));
  EXPECT_THROW(BcdToStr(B), EBcdException);
  TBcd C = StrToBcd("12");
  // A precision above 64 is refused both when printing and when comparing.
  C.Precision = 65;
  EXPECT_THROW(BcdToStr(C), EBcdException);
  EXPECT_THROW(BcdCompare(C, B), EBcdException);
  // Places beyond the precision: the missing leading digits are zeros.
  TBcd D{};
  D.Precision = 1;
  // Four places but only one digit, so the digit 5 stands in the fourth place.
  D.SignSpecialPlaces = 4;
  D.Fraction[0] = 0x50;
  EXPECT_EQ(BcdToStr(D), "0.0005");
  // Arithmetic reads such a record the same way.
  EXPECT_EQ(BcdToStr(D + StrToBcd("1")), "1.0005");
  // A cleared record reads as zero.
  EXPECT_EQ(BcdToStr(TBcd{}), "0");
}

// NormalizeBcd fits a value into the given precision and places, rounding half to even. It fails
// when the integer digits do not fit after rounding or when the arguments are out of range.
// "123.45" into 3 digits with 1 place leaves two integer digits for three. "99.95" rounds to
// 100.0, which needs four digits. 65 digits exceed the record, and 4 places exceed 3 digits.
TEST(Bcd, NormalizeBcd) {
  struct {
    const char* In;
    int Prec, Places;
    bool Ok;
    const char* Out;
  } Cases[] = {
      {"123.45", 5, 1, true, "123.4"},  {"123.46", 4, 1, true, "123.5"},
      {"123.45", 3, 1, false, nullptr}, {"5", 3, 1, true, "5.0"},
      {"-12.25", 4, 1, true, "-12.2"},  {"0.0005", 2, 2, true, "0.00"},
      {"99.95", 3, 1, false, nullptr},  {"1", 65, 0, false, nullptr},
      {"1", 3, 4, false, nullptr},
  };
  for (const auto& C : Cases) {
    // Out starts as 7 so that a failed call can be seen to leave it unchanged byte for byte.
    TBcd Out = StrToBcd("7");
    TBcd Before = Out;
    bool Ok = NormalizeBcd(StrToBcd(C.In), Out, C.Prec, C.Places);
    EXPECT_EQ(Ok, C.Ok) << C.In;
    if (C.Ok) {
      EXPECT_EQ(BcdToStr(Out), C.Out) << C.In;
      EXPECT_EQ(Out.Precision, C.Prec);
      EXPECT_EQ(Out.Places(), C.Places);
    } else {
      EXPECT_EQ(std::memcmp(&Out, &Before, sizeof(TBcd)), 0) << C.In;
    }
  }
}

// The quotient keeps the places the division needs and no more: 10.0 / 2 keeps one place and 6 /
// 0.5 keeps none. 2 / 3 does not end, so it fills 63 places and rounds the last one up to 7.
TEST(Bcd, DivisionKeepsIdealPlaces) {
  EXPECT_EQ(BcdToStr(StrToBcd("1") / StrToBcd("4")), "0.25");
  EXPECT_EQ(BcdToStr(StrToBcd("10.0") / StrToBcd("2")), "5.0");
  EXPECT_EQ(BcdToStr(StrToBcd("6") / StrToBcd("0.5")), "12");
  EXPECT_EQ(BcdToStr(StrToBcd("2") / StrToBcd("3")), "0." + std::string(62, '6') + "7");
  // A zero divisor that has places is still zero.
  EXPECT_THROW(StrToBcd("1") / StrToBcd("0.00"), EZeroDivide);
}

TEST(Bcd, Integers) {
  EXPECT_EQ(BcdToStr(IntegerToBcd(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(BcdToStr(UInt64ToBcd(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(BcdToInt64(StrToBcd("-9223372036854775808")), INT64_MIN);
  // 2^63 is one past the largest int64 and overflows, while its negative is exactly INT64_MIN.
  EXPECT_THROW(BcdToInt64(StrToBcd("9223372036854775808")), EBcdOverflowException);
  struct {
    const char* In;
    int64_t Rounded, Truncated;
  } Cases[] = {{"2.5", 2, 2}, {"3.5", 4, 3}, {"-2.5", -2, -2}, {"-2.51", -3, -2}, {"0.49", 0, 0}};
  // Without the flag BcdToInt64 rounds half to even, so 2.5 gives 2 and 3.5 gives 4. -2.51 is past
  // the tie and gives -3. With true it truncates toward zero.
  for (const auto& C : Cases) {
    EXPECT_EQ(BcdToInt64(StrToBcd(C.In)), C.Rounded) << C.In;
    EXPECT_EQ(BcdToInt64(StrToBcd(C.In), true), C.Truncated) << C.In;
  }
  // BcdToInteger has the 32-bit range: 2147483648 overflows, while its negative fits.
  EXPECT_THROW(BcdToInteger(StrToBcd("2147483648")), EBcdOverflowException);
  EXPECT_EQ(BcdToInteger(StrToBcd("-2147483648")), INT32_MIN);
}

TEST(Bcd, Currency) {
  TBcd B;
  // Currency{15000} is 1.5 because Value counts ten-thousandths. The record therefore gets four
  // places, and it gets 32 digits by default.
  ASSERT_TRUE(CurrToBCD(Currency{15000}, B));
  EXPECT_EQ(B.Precision, 32);
  EXPECT_EQ(B.Places(), 4);
  EXPECT_EQ(BcdToStr(B), "1.5000");
  ASSERT_TRUE(CurrToBCD(MinCurrency, B));
  EXPECT_EQ(BcdToStr(B), "-922337203685477.5808");
  // With only 10 digits and 4 places, the 19-digit maximum cannot fit, so the call returns false.
  EXPECT_FALSE(CurrToBCD(MaxCurrency, B, 10, 4));
  Currency C;
  // -1.23455 is -12345.5 ten-thousandths, a tie, so it is rounded to the even -12346.
  ASSERT_TRUE(BCDToCurr(StrToBcd("-1.23455"), C));
  EXPECT_EQ(C.Value, -12346);
  ASSERT_TRUE(BCDToCurr(StrToBcd("922337203685477.5807"), C));
  EXPECT_EQ(C, MaxCurrency);
  // One ten-thousandth past the maximum is refused.
  EXPECT_FALSE(BCDToCurr(StrToBcd("922337203685477.5808"), C));
}

}  // namespace
