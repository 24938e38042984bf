// Text, number and identifier helpers of CRFunctions. The BCD, GUID, UTF and
// hash tables come from gen/crfunctions_gen.py (Python's decimal, uuid and
// codecs modules, and a Python lookup3).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "core/CRFunctions.Text.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;

// One row for the BCD digit helpers: the record's fields, then the expected significant digits,
// scale and zero-fraction flag.
struct TBcdDigitCase {
  int Prec, Places;
  bool Neg;
  const char* Digits;
  int Significant, Scale;
  bool FractionIsZero;
};
// One row for BcdNormalize: the source record, the target precision and places, the expected
// return value and the digits that result.
struct TBcdNormalizeCase {
  int Prec, Places;
  bool Neg;
  const char* Digits;
  int NewPrec, NewPlaces;
  bool Result;
  const char* NewDigits;
};
// D1 to D4 are the GUID fields whose text forms the row gives.
struct TGuidCase {
  uint32_t D1;
  uint16_t D2, D3;
  uint8_t D4[8];
  const char* Text;       // as uuid writes it: lower case, no braces
  const char* MixedText;  // with braces, digits in mixed case
};
// The same text as hex of its UTF-16LE, UTF-16BE and UTF-8 bytes.
struct TUtfCase {
  const char* Utf16Le;
  const char* Utf16Be;
  const char* Utf8;
  std::vector<int> Tails;  // Utf8IncompleteTailLength of each UTF-8 prefix
};
// Hex of the input bytes, the initial value and the expected hash.
struct THashCase {
  const char* Hex;
  uint32_t Init;
  uint32_t Hash;
};
#include "core/gen/CRFunctionsCases.inc"

// Builds a record with Places in the low bits and the sign in bit 0x80; each character of Digits
// sets one digit position, starting at 0.
tBCD MakeBcd(int Prec, int Places, bool Neg, const std::string& Digits) {
  tBCD B;
  B.Precision = uint8_t(Prec);
  B.SignAndPlaces = uint8_t(Places | (Neg ? 0x80 : 0));
  // Each character is turned into its digit value, so '7' stores 7.
  for (size_t I = 0; I < Digits.size(); ++I) B.SetDigit(int(I), Digits[I] - '0');
  return B;
}

std::string DigitsOf(const tBCD& B) {
  std::string R;
  // Reads Precision digits but never more than 64, so a record with precision 250 is read only
  // inside its 64 positions.
  for (int I = 0; I < B.Precision && I < 64; ++I) R += char('0' + B.Digit(I));
  return R;
}

TBytes Unhex(const std::string& H) { return testtools::BytesOfHex(H); }

std::u16string UnitsOf(const TBytes& Le) {
  std::u16string R;
  // Each little-endian byte pair becomes one UTF-16 unit; an odd last byte is dropped.
  for (size_t I = 0; I + 1 < Le.size(); I += 2) R += char16_t(Le[I] | (Le[I + 1] << 8));
  return R;
}

// ---------------------------------------------------------------------------
// Numbers and BCD

TEST(CRFunctionsText, PowerOfTen) {
  EXPECT_EQ(PowerOfTen(0), 1.0);
  EXPECT_EQ(PowerOfTen(1), 10.0);
  EXPECT_EQ(PowerOfTen(18), 1e18);
  // larger powers are products in a fixed order: 1e18 x 1e18 x 1e4
  volatile double A = 1e18, B = 1e4;
  // 19 is 18 + 1, so 1e18 times 10.
  EXPECT_EQ(PowerOfTen(19), A * 10.0);
  // 40 is 18 + 18 + 4, multiplied in that order.
  EXPECT_EQ(PowerOfTen(40), A * A * B);
  EXPECT_EQ(PowerOfTen(36), A * A);
  EXPECT_EQ(PowerOfTen(300), 1e300);
  // 1e400 is beyond double range and gives infinity.
  EXPECT_TRUE(std::isinf(PowerOfTen(400)));
  // a huge exponent gives infinity without working through every step
  EXPECT_TRUE(std::isinf(PowerOfTen(0xFFFFFFFFu)));
}

TEST(CRFunctionsText, BcdDigitHelpersMatchDecimal) {
  for (const auto& C : kBcdDigitCases) {
    SCOPED_TRACE(std::string(C.Digits) + " places " + std::to_string(C.Places));
    tBCD B = MakeBcd(C.Prec, C.Places, C.Neg, C.Digits);
    EXPECT_EQ(BcdSignificantDigits(B), C.Significant);
    EXPECT_EQ(BcdScale(B), C.Scale);
    EXPECT_EQ(BcdFractionIsZero(B), C.FractionIsZero);
    // A record is zero exactly when every digit is '0', whatever the sign.
    EXPECT_EQ(BcdIsZero(B), std::string(C.Digits).find_first_not_of('0') == std::string::npos);
  }
}

TEST(CRFunctionsText, BcdDigitHelpersKnownValues) {
  struct {
    int Prec, Places;
    const char* Digits;
    int Significant, Scale;
    bool FractionIsZero;
  } Cases[] = {
      {4, 0, "1200", 2, 0, true},     // 1200
      {4, 4, "0012", 2, 4, false},    // 0.0012
      {2, 1, "15", 2, 1, false},      // 1.5
      {5, 2, "12340", 4, 1, false},   // 123.40
      {3, 2, "100", 1, 0, true},      // 1.00
      {1, 0, "0", 0, 0, true},        // 0
  };
  for (const auto& C : Cases) {
    tBCD B = MakeBcd(C.Prec, C.Places, false, C.Digits);
    EXPECT_EQ(BcdSignificantDigits(B), C.Significant) << C.Digits;
    EXPECT_EQ(BcdScale(B), C.Scale) << C.Digits;
    EXPECT_EQ(BcdFractionIsZero(B), C.FractionIsZero) << C.Digits;
  }
  // places above the precision: no fraction digits inside the record
  tBCD Odd = MakeBcd(2, 5, false, "12");
  EXPECT_EQ(BcdScale(Odd), 0);
  // the scale reads seven bits of places: bit 6 set means 64 or more places
  tBCD Flag = MakeBcd(4, 1, false, "1234");
  // Bit 0x40 added to one place makes seven bits of places worth 65, above the precision of 4, so
  // the scale is 0.
  Flag.SignAndPlaces |= 0x40;
  EXPECT_EQ(BcdScale(Flag), 0);
  // zero of any precision and sign
  EXPECT_TRUE(BcdIsZero(MakeBcd(64, 3, true, "")));
  // A 1 in the last of the 64 positions makes it non-zero.
  EXPECT_FALSE(BcdIsZero(MakeBcd(64, 3, false, std::string(63, '0') + "1")));
}

TEST(CRFunctionsText, BcdDigitHelpersStayInsideHostileRecords) {
  // a precision above the 64 positions of the record is cut to them
  tBCD B = MakeBcd(64, 0, false, "1" + std::string(62, '0') + "1");
  // 250 is far beyond the 64 positions of the record.
  B.Precision = 250;
  // The digits run "1", 62 zeros, "1", all 64 positions, so with the precision cut to 64 every
  // position counts.
  EXPECT_EQ(BcdSignificantDigits(B), 64);
  EXPECT_TRUE(BcdFractionIsZero(B));  // no places: no fraction
  B.SignAndPlaces = 3;                // fraction positions beyond the record
  // Three places with precision 250 fall at positions 247 to 249, outside the record, and count as
  // a zero fraction.
  EXPECT_TRUE(BcdFractionIsZero(B));
  EXPECT_EQ(BcdScale(B), 0);
  B.SignAndPlaces = 0x7F;
  EXPECT_EQ(BcdScale(B), 0);
  // re-laying it reads only the record's own digits: the 63 places drop the
  // last digit, and the 123 surplus integer digits leave nothing
  tBCD D;
  EXPECT_FALSE(BcdNormalize(B, D, 64, 0));
  EXPECT_EQ(D.Precision, 64);
  EXPECT_TRUE(BcdIsZero(D));
}

TEST(CRFunctionsText, BcdNormalizeMatchesDecimal) {
  for (const auto& C : kBcdNormalizeCases) {
    SCOPED_TRACE(std::string(C.Digits) + " (" + std::to_string(C.Prec) + "," +
                 std::to_string(C.Places) + ") -> (" + std::to_string(C.NewPrec) + "," +
                 std::to_string(C.NewPlaces) + ")");
    tBCD Src = MakeBcd(C.Prec, C.Places, C.Neg, C.Digits);
    tBCD Dst;
    // Dst is filled with 0xAB so that every byte checked later must have been written.
    std::memset(static_cast<void*>(&Dst), 0xAB, sizeof Dst);
    EXPECT_EQ(BcdNormalize(Src, Dst, C.NewPrec, C.NewPlaces), C.Result);
    EXPECT_EQ(DigitsOf(Dst), C.NewDigits);
    EXPECT_EQ(Dst.Precision, C.NewPrec);
    EXPECT_EQ(Dst.Places(), C.NewPlaces);
    EXPECT_EQ(Dst.IsNegative(), C.Neg);
    // Every position past the new precision must be cleared.
    for (int I = C.NewPrec; I < 64; ++I) ASSERT_EQ(Dst.Digit(I), 0) << "position " << I;
    // the same in place
    tBCD Same = Src;
    // Normalizing a record onto itself must give the same bytes as normalizing into a separate
    // one.
    EXPECT_EQ(BcdNormalize(Same, Same, C.NewPrec, C.NewPlaces), C.Result);
    EXPECT_EQ(std::memcmp(&Same, &Dst, sizeof Dst), 0);
  }
}

TEST(CRFunctionsText, BcdNormalizeKnownValuesAndRefusals) {
  struct {
    int Prec, Places;
    const char* Digits;
    int NewPrec, NewPlaces;
    bool Result;
    const char* NewDigits;
  } Cases[] = {
      {5, 2, "12345", 4, 1, false, "1234"},  // 123.45 -> 123.4
      {4, 2, "1230", 3, 1, true, "123"},     // 12.30 -> 12.3
      {1, 0, "5", 3, 1, true, "050"},        // 5 -> 5.0
      {4, 0, "0123", 3, 0, true, "123"},     // 0123 -> 123
      {3, 0, "123", 2, 0, false, "23"},      // integer digit lost
      {3, 1, "123", 3, 1, true, "123"},      // unchanged
  };
  for (const auto& C : Cases) {
    // Every row is negative, and the sign must carry over.
    tBCD Src = MakeBcd(C.Prec, C.Places, true, C.Digits), Dst;
    EXPECT_EQ(BcdNormalize(Src, Dst, C.NewPrec, C.NewPlaces), C.Result) << C.Digits;
    EXPECT_EQ(DigitsOf(Dst), C.NewDigits) << C.Digits;
    EXPECT_TRUE(Dst.IsNegative());
  }
  // arguments the record cannot hold leave Dst untouched; 64 places would
  // not fit in the six bits and read back as 0
  tBCD Src = MakeBcd(3, 1, false, "123");
  // Precision 65, 64 places, a negative precision, negative places, and places above the precision
  // are each refused.
  for (auto [P, S] : std::vector<std::pair<int, int>>{{65, 0}, {64, 64}, {-1, 0}, {3, -1}, {2, 3}}) {
    tBCD Dst;
    std::memset(static_cast<void*>(&Dst), 0x5A, sizeof Dst);
    tBCD Before = Dst;
    EXPECT_FALSE(BcdNormalize(Src, Dst, P, S)) << P << "," << S;
    // The whole record, compared byte for byte, stays as filled.
    EXPECT_EQ(std::memcmp(&Dst, &Before, sizeof Dst), 0) << P << "," << S;
  }
}

TEST(CRFunctionsText, VariantToBcd) {
  struct {
    Variant V;
    const char* Text;
  } Cases[] = {
      {Variant(int16_t(-5)), "-5"},
      {Variant(int32_t(2147483647)), "2147483647"},
      {Variant(int8_t(-128)), "-128"},
      {Variant(uint8_t(255)), "255"},
      {Variant(uint16_t(65535)), "65535"},
      {Variant(uint32_t(4294967295u)), "4294967295"},
      {Variant(int64_t(INT64_MIN)), "-9223372036854775808"},
      {Variant(uint64_t(UINT64_MAX)), "18446744073709551615"},
      {Variant(0.5f), "0.5"},
      {Variant(1.25), "1.25"},
      // currency converts exactly, all 19 digits
      {Variant(Currency::FromRaw(1234567890123456)), "123456789012.3456"},
      {Variant(MaxCurrency), "922337203685477.5807"},
      {Variant(Currency::FromRaw(-15000)), "-1.5"},
      {Variant(std::string("12.50")), "12.50"},
      {Variant(std::u16string(u"-7.125")), "-7.125"},
      {Variant(StrToBcd("3.14159265358979323846264338327950288")),
       "3.14159265358979323846264338327950288"},
  };
  // Each value is converted and then checked through its text, which shows exact digits and scale.
  for (const auto& C : Cases) EXPECT_EQ(BcdToStr(VariantToBcd(C.V)), C.Text) << C.Text;

  // Empty, Null, Boolean and date values raise EConvertError.
  for (const Variant& V : {Variant(), Variant::Null(), Variant(true), Variant::FromDate(45000.5)}) {
    try {
      VariantToBcd(V);
      ADD_FAILURE() << "no error for kind " << V.VarType();
    } catch (const EConvertError& E) {
      EXPECT_EQ(E.Message(), "Cannot convert type");
    }
  }
  // Text that is not a number raises EBcdException instead.
  EXPECT_THROW(VariantToBcd(Variant("twelve")), EBcdException);
}

TEST(CRFunctionsText, CurrencyAndBcd) {
  // The raw value -123456789 with four implied places is -12345.6789; the record uses precision 32
  // and 4 places.
  tBCD B = CurrencyToBcd(Currency::FromRaw(-123456789));
  EXPECT_EQ(B.Precision, 32);
  EXPECT_EQ(B.Places(), 4);
  EXPECT_EQ(BcdToStr(B), "-12345.6789");
  // The whole 64-bit raw range survives the round trip, the extremes included.
  for (int64_t Raw : {int64_t(0), int64_t(1), int64_t(-1), INT64_MAX, INT64_MIN})
    EXPECT_EQ(BcdToCurrency(CurrencyToBcd(Currency::FromRaw(Raw))).Value, Raw);
  // 1.23455 lies halfway between 1.2345 and 1.2346; it goes to the even last digit, raw 12346.
  EXPECT_EQ(BcdToCurrency(StrToBcd("1.23455")).Value, 12346);  // half to even at 4 places
  // outside the currency range: an error, not a made-up amount
  EXPECT_THROW(BcdToCurrency(StrToBcd("922337203685477.5808")), EBcdOverflowException);
  EXPECT_THROW(BcdToCurrency(StrToBcd("-1000000000000000000000000000000")), EBcdOverflowException);
  tBCD Bad = MakeBcd(2, 0, false, "12");
  // 0xCC puts a value that is no decimal digit in the first digit byte.
  Bad.Digits[0] = 0xCC;
  EXPECT_THROW(BcdToCurrency(Bad), EBcdException);
}

// ---------------------------------------------------------------------------
// Identifiers and hexadecimal text

TEST(CRFunctionsText, GuidTextMatchesPythonUuid) {
  for (const auto& C : kGuidCases) {
    TGUID G;
    G.D1 = C.D1;
    G.D2 = C.D2;
    G.D3 = C.D3;
    std::memcpy(G.D4, C.D4, 8);
    // GuidToText writes upper case, while the row's text is lower case.
    std::string Upper = UpperCase(C.Text);
    EXPECT_EQ(GuidToText(G, false), Upper);
    EXPECT_EQ(GuidToText(G, true), "{" + Upper + "}");
    TGUID P;
    // The parse accepts braces with digits in mixed case.
    ASSERT_TRUE(TryParseGuid(C.MixedText, P)) << C.MixedText;
    EXPECT_TRUE(P == G) << C.MixedText;
    // the form without braces is refused and the target kept
    TGUID Kept;
    // A known D1 shows that a refused parse leaves the target as it was.
    Kept.D1 = 0x01020304;
    EXPECT_FALSE(TryParseGuid(C.Text, Kept));
    EXPECT_EQ(Kept.D1, 0x01020304u);
  }
}

TEST(CRFunctionsText, TryParseGuidRefusesMalformedText) {
  const std::string Good = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}";
  TGUID G;
  ASSERT_TRUE(TryParseGuid(Good, G));
  EXPECT_EQ(G.D1, 0x12345678u);
  EXPECT_EQ(G.D2, 0x9ABC);
  EXPECT_EQ(G.D3, 0xDEF0);
  EXPECT_EQ(G.D4[0], 0x12);
  EXPECT_EQ(G.D4[7], 0xF0);
  // Each entry breaks one rule: empty or bare braces, a missing or extra character at either end,
  // a non-hex digit, a wrong separator, a dash in the wrong place, the wrong brackets, or a blank
  // or dash where a digit belongs.
  const char* Bad[] = {
      "",
      "{}",
      "{12345678-9ABC-DEF0-1234-56789ABCDEF0",
      "12345678-9ABC-DEF0-1234-56789ABCDEF0}",
      "{12345678-9ABC-DEF0-1234-56789ABCDEF0}x",
      "{12345678-9ABC-DEF0-1234-56789ABCDEFG}",
      "{12345678+9ABC-DEF0-1234-56789ABCDEF0}",
      "{1234567-89ABC-DEF0-1234-56789ABCDEF0}",
      "{12345678-9ABC-DEF0-123456789ABCDEF0-}",
      "(12345678-9ABC-DEF0-1234-56789ABCDEF0)",
      "{ 2345678-9ABC-DEF0-1234-56789ABCDEF0}",
      "{-2345678-9ABC-DEF0-1234-56789ABCDEF0}",
  };
  for (const char* S : Bad) {
    TGUID Kept = G;
    EXPECT_FALSE(TryParseGuid(S, Kept)) << S;
    EXPECT_TRUE(Kept == G) << S;
  }
  std::string WithNul = Good;
  WithNul[5] = '\0';
  // The NUL keeps the length at 38, but it is no hex digit, so the text is refused.
  EXPECT_FALSE(TryParseGuid(WithNul, G));
}

TEST(CRFunctionsText, HexTextRoundTripsPythonHex) {
  // the hash table's data was written with Python's bytes.hex()
  for (const auto& C : kHashCases) {
    TBytes B = Unhex(C.Hex);
    // BytesToHex writes lower case, matching the row's text.
    EXPECT_EQ(BytesToHex(B), C.Hex);
    EXPECT_EQ(HexToBytes(C.Hex), B);
    // Upper-case digits decode the same.
    EXPECT_EQ(HexToBytes(UpperCase(C.Hex)), B);
  }
  // All 256 byte values, so every digit pair is covered.
  TBytes All(256);
  for (int I = 0; I < 256; ++I) All[size_t(I)] = uint8_t(I);
  std::string H = BytesToHex(All);
  ASSERT_EQ(H.size(), 512u);
  EXPECT_EQ(H.substr(0, 6), "000102");
  // Offset 506 is the last three bytes, 0xFD to 0xFF.
  EXPECT_EQ(H.substr(506), "fdfeff");
  EXPECT_EQ(HexToBytes(H), All);
}

TEST(CRFunctionsText, HexToBytesEdgeCases) {
  struct {
    const char* Hex;
    TBytes Bytes;
  } Cases[] = {
      {"", {}},
      {"0A1", {0x00, 0xA1}},          // odd: the first digit alone
      {"F", {0x0F}},
      {"12zz34", {0x12, 0x00, 0x00}},  // a bad pair ends it, length kept
      {"GG", {0x00}},                  // inside "0".."f": counts 0
      {"1:", {0x10}},
      {"aBcD", {0xAB, 0xCD}},
      {"g0", {0x00}},
      {"z12", {0x00, 0x00}},           // odd with a bad first digit
      {"12 34", {0x01, 0x00, 0x00}},
      {"ff\xff" "f", {0xFF, 0x00}},
  };
  // The output has half the text's length rounded up; an odd text puts its first digit alone in
  // byte 0. Positions after a stop stay zero, and ':' reads as 0, as "1:" giving 0x10 shows.
  for (const auto& C : Cases) EXPECT_EQ(HexToBytes(C.Hex), C.Bytes) << C.Hex;
}

TEST(CRFunctionsText, BytesToHexSeparated) {
  // Only the separator's first character is used: ":-" puts ':' between the bytes.
  EXPECT_EQ(BytesToHexSeparated({0x01, 0xFF}, ":-"), "01:ff");
  EXPECT_EQ(BytesToHexSeparated({0xAB}, ":"), "ab");
  // No bytes give empty text with no separator.
  EXPECT_EQ(BytesToHexSeparated({}, " "), "");
  EXPECT_EQ(BytesToHexSeparated({0, 0x10, 0x7F}, " "), "00 10 7f");
  try {
    // An empty separator raises the base Exception class and not a subclass.
    BytesToHexSeparated({1}, "");
    ADD_FAILURE() << "no error for an empty separator";
  } catch (const Exception& E) {
    EXPECT_EQ(E.ClassName(), "Exception");
    EXPECT_EQ(E.Message(), "Invalid input arguments");
  }
}

// ---------------------------------------------------------------------------
// Text

TEST(CRFunctionsText, CutAndFirstToken) {
  // Each row gives the input, the delimiter, the expected token and what remains in S after the
  // cut.
  struct {
    const char *S, *Delim, *Token, *Rest;
  } Cases[] = {
      {"a::b", "::", "a", "b"},
      {"a,b,c", ",", "a", "b,c"},
      {",x", ",", "", "x"},
      {"abc", ",", "abc", ""},
      {"abc", "", "abc", ""},
      {"", ",", "", ""},
      {"a,", ",", "a", ""},
  };
  for (const auto& C : Cases) {
    std::string S = C.S;
    // CutToken returns the text before the first whole delimiter and removes both from S; with no
    // delimiter found, or an empty one, it returns everything and leaves S empty.
    EXPECT_EQ(CutToken(S, C.Delim), C.Token) << C.S;
    EXPECT_EQ(S, C.Rest) << C.S;
    // FirstToken gives the same token without changing any string.
    EXPECT_EQ(FirstToken(C.S, C.Delim), C.Token) << C.S;
  }
}

TEST(CRFunctionsText, SplitByDelimiters) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitByDelimiters("a;b,c", ";,"), (V{"a", "b", "c"}));
  // Every delimiter character splits, so n delimiters give n + 1 pieces, including empty ones.
  EXPECT_EQ(SplitByDelimiters(",,", ","), (V{"", "", ""}));
  EXPECT_EQ(SplitByDelimiters(",a,", ","), (V{"", "a", ""}));
  // Empty input gives no pieces at all, not one empty piece.
  EXPECT_EQ(SplitByDelimiters("", ","), V{});
  EXPECT_EQ(SplitByDelimiters("abc", ""), (V{"abc"}));
  // A byte above 127 works as a delimiter too.
  EXPECT_EQ(SplitByDelimiters("a\xE9" "b", "\xE9"), (V{"a", "b"}));
}

TEST(CRFunctionsText, PosFrom) {
  struct {
    const char *Sub, *S;
    int Offset, Pos;
  } Cases[] = {
      {"b", "abcabc", 1, 2}, {"b", "abcabc", 2, 2}, {"b", "abcabc", 3, 5},
      {"b", "abcabc", 6, 0}, {"abc", "abcabc", 4, 4}, {"abc", "abcabc", 5, 0},
      {"", "abc", 1, 0},     {"x", "", 1, 0},         {"abcd", "abc", 1, 0},
      {"b", "abc", 100, 0},  {"b", "abc", 0, 2},      {"b", "abc", -5, 2},
  };
  // Positions count from 1 and 0 means not found. An offset below 1 starts at 1, an offset past
  // the end finds nothing, and an empty Sub finds nothing.
  for (const auto& C : Cases)
    EXPECT_EQ(PosFrom(C.Sub, C.S, C.Offset), C.Pos) << C.Sub << " in " << C.S << " from " << C.Offset;
}

TEST(CRFunctionsText, UnquoteString) {
  struct {
    const char *S, *Result;
  } Cases[] = {
      {"\"abc\"", "abc"},
      {"\"a\"\"b\"", "a\"b"},
      {"\"abc", "abc"},            // only an opening quote
      {"\"ab\"cd", "\"ab\"cd"},    // more text, not ending in a quote
      {"\"ab\"cd\"", "ab"},        // more text ending in a quote
      {"\"\"", ""},
      {"", ""},
      {"abc", "abc"},
      {"ab\"", "ab\""},
      {"\"", ""},
      {"\"\"\"\"", "\""},
  };
  // Doubled quotes become one quote. A closing quote ends the text only when the whole text ends
  // in the quote: "\"ab\"cd\"" gives "ab", while "\"ab\"cd" comes back unchanged.
  for (const auto& C : Cases) EXPECT_EQ(UnquoteString(C.S, '"'), C.Result) << C.S;
  // Any quote character works; the single quote is shown here.
  EXPECT_EQ(UnquoteString("'it''s'", '\''), "it's");
}

TEST(CRFunctionsText, SmallTextHelpers) {
  EXPECT_EQ(LeftText("abc", 2), "ab");
  EXPECT_EQ(LeftText("abc", 5), "abc");
  EXPECT_EQ(LeftText("abc", 0), "");
  // A negative count gives empty text.
  EXPECT_EQ(LeftText("abc", -1), "");
  EXPECT_EQ(RightText("abc", 2), "bc");
  EXPECT_EQ(RightText("abc", 5), "abc");
  EXPECT_EQ(RightText("abc", -3), "");

  EXPECT_EQ(IndexOfString("b", {"a", "b", "b"}), 1);
  // The search is case-sensitive and returns -1 when nothing matches.
  EXPECT_EQ(IndexOfString("B", {"a", "b"}), -1);
  EXPECT_EQ(IndexOfString("", std::vector<std::string>{}), -1);

  EXPECT_EQ(RepeatChar('x', 3), "xxx");
  EXPECT_EQ(RepeatChar('x', 0), "");
  // A negative count gives empty text, the same as zero.
  EXPECT_EQ(RepeatChar('x', -4), "");
  EXPECT_EQ(RepeatWideChar(u'\u20AC', 2), u"\u20AC\u20AC");
  EXPECT_EQ(RepeatWideChar(u'a', -1), u"");

  EXPECT_TRUE(CharInString('b', "abc"));
  EXPECT_FALSE(CharInString('d', "abc"));
  EXPECT_TRUE(CharInString('\0', "abc"));
  EXPECT_FALSE(CharInString('\0', ""));
  EXPECT_FALSE(CharInString('a', ""));

  TCharSet Digits = TCharSet::Range('0', '9');
  TCharSet Mixed = Digits + TCharSet("\xFF_");
  EXPECT_TRUE(InCharSet('5', Digits));
  EXPECT_FALSE(InCharSet('a', Digits));
  EXPECT_TRUE(InCharSet('\xFF', Mixed));
  EXPECT_TRUE(InCharSet('_', Mixed));
  EXPECT_FALSE(InCharSet('\0', Mixed));
  // the 32-byte layout: character n is bit n mod 8 of byte n div 8
  EXPECT_EQ(Digits.Bits[6], 0xFF);
  EXPECT_EQ(Digits.Bits[7], 0x03);
  // 0xFF is bit 7 of byte 31.
  EXPECT_EQ(Mixed.Bits[31], 0x80);

  // The 64-bit signed range is accepted at both ends, and a '$' prefix marks hex digits.
  for (const char* S : {"0", "-12", "+7", "9223372036854775807", "-9223372036854775808", "$1F"})
    EXPECT_TRUE(IsIntegerText(S)) << S;
  // One past the maximum is refused, like empty text, a bare sign, fractions and embedded blanks.
  for (const char* S : {"", "1.5", "12a", "9223372036854775808", "-", "1 2"})
    EXPECT_FALSE(IsIntegerText(S)) << S;

  std::string S = "abc";
  SetStringLength(S, 5);
  EXPECT_EQ(StringLength(S), 5);
  // Growing keeps the old characters; the new ones are not checked.
  EXPECT_EQ(S.substr(0, 3), "abc");
  SetStringLength(S, 2);
  EXPECT_EQ(S, "ab");
  SetStringLength(S, -1);
  // A negative length gives an empty string.
  EXPECT_EQ(StringLength(S), 0);
}

TEST(CRFunctionsText, CodePointAt) {
  int32_t Len = 0;
  // Byte 0xE9 at index 2 comes back as 0xE9 with a length of one byte.
  EXPECT_EQ(CodePointAt("a\xE9z", 2, Len), 0xE9);
  EXPECT_EQ(Len, 1);
  EXPECT_EQ(CodePointAt("abc", 3, Len), 'c');
  for (int Index : {5, 0, -1, 4}) {
    try {
      CodePointAt("abc", Index, Len);
      ADD_FAILURE() << "no error for " << Index;
    } catch (const EArgumentOutOfRangeException& E) {
      // The message names the bad index and the valid range 1 to 3.
      EXPECT_EQ(E.Message(), "String index out of range (" + std::to_string(Index) +
                                 ").  Must be >= 1 and <= 3");
    }
  }
  // An empty string raises EArgumentException instead of the out-of-range error.
  EXPECT_THROW(CodePointAt("", 1, Len), EArgumentException);
}

TEST(CRFunctionsText, NextCharIndex) {
  EXPECT_EQ(NextCharIndex("abc", 1), 2);
  // The result may be one past the last index.
  EXPECT_EQ(NextCharIndex("abc", 3), 4);
  EXPECT_THROW(NextCharIndex("abc", 0), EAssertionFailed);
  EXPECT_THROW(NextCharIndex("abc", 4), EAssertionFailed);
  // Index 0, an index past the end, and any index in empty text fail the assertion.
  EXPECT_THROW(NextCharIndex("", 1), EAssertionFailed);
  const std::string Euro = "a\xE2\x82\xAC" "b";  // a, U+20AC, b in UTF-8
  const std::string Cut = "a\xE2\x82";           // the euro sign cut short
  if (GetProcessCodePage() == 65001) {
    // With code page 65001, the three-byte euro sign at index 2 is stepped over whole, to index 5.
    EXPECT_EQ(NextCharIndex(Euro, 2), 5);
    // A sequence cut short stops at one past the end.
    EXPECT_EQ(NextCharIndex(Cut, 2), 4);  // never past the end
    EXPECT_EQ(NextCharIndex("\xE9x", 1), 2);  // no continuation byte follows
  } else {
    // In other code pages each byte is one character.
    EXPECT_EQ(NextCharIndex(Euro, 2), 3);
    EXPECT_EQ(NextCharIndex(Cut, 3), 4);
  }
}

// ---------------------------------------------------------------------------
// UTF-8, UTF-16 and byte order

TEST(CRFunctionsText, Utf16ToUtf8BufferMatchesCodecs) {
  for (const auto& C : kUtfCases) {
    SCOPED_TRACE(C.Utf8);
    const std::u16string W = UnitsOf(Unhex(C.Utf16Le));
    const TBytes Expected = Unhex(C.Utf8);
    // With a null buffer and no room, the result is the number of UTF-8 bytes needed.
    EXPECT_EQ(Utf16ToUtf8Buffer(nullptr, 0, W.data(), uint32_t(W.size())), Expected.size());
    // every capacity from none to more than enough, with a guard after it
    for (uint32_t Cap = 0; Cap <= Expected.size() + 2; ++Cap) {
      // Eight guard bytes of 0xEE after the capacity catch any write past it.
      std::vector<uint8_t> Buf(Cap + 8, 0xEE);
      uint32_t N = Utf16ToUtf8Buffer(Buf.data(), Cap, W.data(), uint32_t(W.size()));
      ASSERT_LE(N, Cap) << "capacity " << Cap;
      for (size_t I = Cap; I < Buf.size(); ++I) ASSERT_EQ(Buf[I], 0xEE) << "capacity " << Cap;
      if (Cap >= Expected.size()) {
        ASSERT_EQ(N, Expected.size());
        EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), Buf.begin()));
      } else {
        // whole characters of the text, perhaps a "?" for a last one that did not fit
        uint32_t Exact = N;
        // A '?' at the end that the text does not hold at that place is a placeholder for a
        // character that did not fit, so it is left out of the exact prefix.
        if (N > 0 && Buf[N - 1] == '?' && (N > Expected.size() || Expected[N - 1] != '?')) --Exact;
        EXPECT_TRUE(std::equal(Buf.begin(), Buf.begin() + Exact, Expected.begin())) << "capacity " << Cap;
        // The cut falls on a character boundary: the next expected byte is no continuation byte of
        // the form 10xxxxxx.
        EXPECT_TRUE(Exact == Expected.size() || (Expected[Exact] & 0xC0) != 0x80);
      }
    }
  }
}

TEST(CRFunctionsText, Utf8ToUtf16BufferMatchesCodecs) {
  for (const auto& C : kUtfCases) {
    SCOPED_TRACE(C.Utf8);
    const TBytes U8 = Unhex(C.Utf8);
    const std::u16string Expected = UnitsOf(Unhex(C.Utf16Le));
    // With a null buffer the result is the number of UTF-16 units needed.
    EXPECT_EQ(Utf8ToUtf16Buffer(nullptr, 0, U8.data(), uint32_t(U8.size())), Expected.size());
    for (uint32_t Cap = 0; Cap <= Expected.size() + 2; ++Cap) {
      std::vector<char16_t> Buf(Cap + 4, u'\xEEEE');
      uint32_t N = Utf8ToUtf16Buffer(Buf.data(), Cap, U8.data(), uint32_t(U8.size()));
      ASSERT_LE(N, Cap) << "capacity " << Cap;
      for (size_t I = Cap; I < Buf.size(); ++I) ASSERT_EQ(Buf[I], u'\xEEEE') << "capacity " << Cap;
      if (Cap >= Expected.size()) {
        ASSERT_EQ(N, Expected.size());
        EXPECT_EQ(std::u16string(Buf.data(), N), Expected);
      } else {
        EXPECT_EQ(std::u16string(Buf.data(), N), Expected.substr(0, N)) << "capacity " << Cap;
        // never half of a surrogate pair
        if (N > 0) {
          // The last unit written is never a high surrogate without its low half.
          EXPECT_FALSE(Buf[N - 1] >= 0xD800 && Buf[N - 1] <= 0xDBFF);
        }
      }
    }
  }
}

TEST(CRFunctionsText, BufferConversionsWithNoRoomWriteNothing) {
  const std::u16string W = u"ab\u20AC";
  const std::string U = "ab\xE2\x82\xAC";
  uint8_t B[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // No room means nothing is written and zero is returned.
  EXPECT_EQ(Utf16ToUtf8Buffer(B, 0, W.data(), uint32_t(W.size())), 0u);
  EXPECT_EQ(B[0], 0xEE);
  char16_t U16[2] = {u'\xEEEE', u'\xEEEE'};
  EXPECT_EQ(Utf8ToUtf16Buffer(U16, 0, reinterpret_cast<const uint8_t*>(U.data()), uint32_t(U.size())), 0u);
  EXPECT_EQ(U16[0], u'\xEEEE');
  // a head cut short is not followed by its tail: "a" then "?" for the euro
  // sign would lose the "b" in between
  uint8_t Two[2] = {0xEE, 0xEE};
  // Two bytes of room for "ab" and a three-byte euro sign.
  uint32_t N = Utf16ToUtf8Buffer(Two, 2, W.data(), uint32_t(W.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Two), N), std::string("ab").substr(0, N));
  // empty sources
  EXPECT_EQ(Utf16ToUtf8Buffer(B, 4, W.data(), 0), 0u);
  EXPECT_EQ(Utf8ToUtf16Buffer(U16, 2, reinterpret_cast<const uint8_t*>(U.data()), 0), 0u);
}

TEST(CRFunctionsText, Utf8TailAndLastSequence) {
  for (const auto& C : kUtfCases) {
    const TBytes U8 = Unhex(C.Utf8);
    // One entry per prefix length, from the empty prefix to the whole text.
    ASSERT_EQ(C.Tails.size(), U8.size() + 1);
    for (size_t K = 0; K <= U8.size(); ++K)
      EXPECT_EQ(Utf8IncompleteTailLength(U8.data(), int32_t(K)), C.Tails[K])
          << C.Utf8 << " prefix " << K;
  }
  const uint8_t Junk[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  // Only continuation bytes: no lead byte is found within reach, so there is no incomplete tail.
  EXPECT_EQ(Utf8IncompleteTailLength(Junk, 7), 0);  // no lead byte within reach
  // With no lead byte, the last sequence is taken to start at the last byte, index 6.
  EXPECT_EQ(Utf8LastSequenceStart(Junk, 7), 6);
  const uint8_t Long[] = {0xFC, 0x80, 0x80};        // a six-byte lead, three present
  // A six-byte lead with only three bytes present makes all three an incomplete tail.
  EXPECT_EQ(Utf8IncompleteTailLength(Long, 3), 3);
  EXPECT_EQ(Utf8IncompleteTailLength(nullptr, 0), 0);
  // Zero bytes give -1, as there is no sequence.
  EXPECT_EQ(Utf8LastSequenceStart(Long, 0), -1);
  const uint8_t Mixed[] = {'a', 0xE2, 0x82, 0xAC};
  // The euro sign starts after 'a', at index 1.
  EXPECT_EQ(Utf8LastSequenceStart(Mixed, 4), 1);
  EXPECT_EQ(Utf8LastSequenceStart(Mixed, 1), 0);
}

TEST(CRFunctionsText, SwapUtf16BytesMatchesCodecs) {
  for (const auto& C : kUtfCases) {
    const TBytes Le = Unhex(C.Utf16Le), Be = Unhex(C.Utf16Be);
    TBytes Out(Le.size());
    SwapUtf16Bytes(Le.data(), Out.data(), uint32_t(Le.size()));
    EXPECT_EQ(Out, Be) << C.Utf8;
    TBytes InPlace = Be;
    SwapUtf16BytesInPlace(InPlace.data(), uint32_t(InPlace.size()));
    EXPECT_EQ(InPlace, Le) << C.Utf8;
  }
  // every length from 0 to 19: pairs swapped, an odd last byte left alone,
  // nothing past ByteCount touched
  for (uint32_t N = 0; N < 20; ++N) {
    TBytes B(24);
    for (size_t I = 0; I < B.size(); ++I) B[I] = uint8_t(I);
    SwapUtf16BytesInPlace(B.data(), N);
    for (uint32_t I = 0; I < B.size(); ++I) {
      // Bytes below the count rounded down to even swap with their neighbour (I ^ 1); the rest
      // keep their values, so a count of 5 swaps bytes 0 to 3 and leaves byte 4.
      uint8_t Want = I < (N & ~1u) ? uint8_t(I ^ 1) : uint8_t(I);
      ASSERT_EQ(B[I], Want) << "count " << N << " byte " << I;
    }
  }
}

TEST(CRFunctionsText, LocaleAnsiConversions) {
  EXPECT_EQ(LocaleAnsiToUtf8(""), "");
  EXPECT_EQ(Utf8ToLocaleAnsi(""), "");
  // ASCII text comes back unchanged through both directions.
  EXPECT_EQ(Utf8ToLocaleAnsi(LocaleAnsiToUtf8("plain")), "plain");
  if (GetLocaleAnsiCodePage() == 1252) {
    // codecs: cp1252 0xE9 is U+00E9, 0x80 is U+20AC
    EXPECT_EQ(LocaleAnsiToUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(Utf8ToLocaleAnsi("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 \x80");
    // A character outside the code page becomes '?'.
    EXPECT_EQ(Utf8ToLocaleAnsi("\xE6\x97\xA5"), "?");  // not in the code page
  }
}

// ---------------------------------------------------------------------------
// Hash and arithmetic

TEST(CRFunctionsText, HashBytesMatchesPythonLookup3) {
  for (const auto& C : kHashCases) {
    TBytes B = Unhex(C.Hex);
    EXPECT_EQ(HashBytes(B.data(), int32_t(B.size()), C.Init), C.Hash) << C.Hex;
  }
  EXPECT_EQ(HashString("abc", 0), 0x40607FDFu);
  // Zero bytes hash to 0xDEADBEEF plus the initial value, here 5.
  EXPECT_EQ(HashBytes(nullptr, 0, 5), 0xDEADBEEFu + 5);
  EXPECT_EQ(HashBytes("x", -3, 0), 0xDEADBEEFu);  // a negative length reads nothing
  const std::u16string W = u"A\u20AC";
  const uint8_t Le[] = {0x41, 0x00, 0xAC, 0x20};
  // A wide string hashes as its UTF-16LE bytes: 'A' is 41 00 and the euro sign AC 20.
  EXPECT_EQ(HashWideString(W, 9), HashBytes(Le, 4, 9));
}

TEST(CRFunctionsText, SmallPrimeDivisor) {
  struct {
    int N, Limit, R;
  } Cases[] = {
      {100, 30, 25}, {100, 25, 25}, {64, 10, 8}, {7, 5, 1},   {7, 7, 7},
      {49, 50, 49},  {210, 1000, 210}, {0, 10, 1}, {-14, 10, 1}, {2147483647, 2147483647, 1},
      {1073741824, 2147483647, 1073741824},
  };
  // Each row fixes the result for one pair: 100 with limit 30 gives 25, 64 with limit 10 gives 8,
  // and zero or negative N gives 1.
  for (const auto& C : Cases) EXPECT_EQ(SmallPrimeDivisor(C.N, C.Limit), C.R) << C.N << "," << C.Limit;
}

}  // namespace
