/*
 * Tests the Variant value type, its numeric, text, date and BCD conversions, comparison,
 * arithmetic, arrays, by-reference values and custom kinds, as Google Test cases. Most cases are
 * tables of a value and its expected kind, number or text, checked in a loop with a trace of the
 * kind name. Two helpers serve the assignment tests: EveryKind gives one value of each kind, and
 * Shown turns a value into one comparable string, so a copy can be checked against its source over
 * every pair of kinds. The custom-kind part registers TCountedType, whose holders count
 * themselves, to check ownership across copy, move, overwrite and unregistration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"
#include "rtl/Variant.h"

namespace {

using namespace ax;

TEST(Variant, KindsOfConstructors) {
  struct {
    Variant V;
    uint16_t Kind;
  } Cases[] = {
      {Variant(), varEmpty},
      {Variant::Null(), varNull},
      {Variant(true), varBoolean},
      {Variant(int8_t(-1)), varShortInt},
      {Variant(uint8_t(1)), varByte},
      {Variant(int16_t(1)), varSmallint},
      {Variant(uint16_t(1)), varWord},
      {Variant(int32_t(1)), varInteger},
      {Variant(uint32_t(1)), varLongWord},
      {Variant(int64_t(1)), varInt64},
      {Variant(uint64_t(1)), varUInt64},
      {Variant(1.5f), varSingle},
      {Variant(1.5), varDouble},
      {Variant(Currency{1}), varCurrency},
      {Variant::FromDate(1.0), varDate},
      {Variant("a"), varString},
      {Variant(u"a"), varUString},
      {Variant::FromOleStr(u"a"), varOleStr},
      {Variant::FromDecimal(StrToBcd("1.5")), varDecimal},
      {VarArrayFromBytes(TBytes{1, 2}), uint16_t(0x2011)},
      {VarArrayOf({1, "x"}), uint16_t(0x200C)},
      {Variant::FromByRef(varUnknown, nullptr), uint16_t(16397)},
  };
  // The raw codes 0x2011 and 16397 equal the flag sums varArray | varByte and varByRef |
  // varUnknown that the ByteArrays and ByReference tests check, so both views of each kind must
  // agree.
  for (const auto& C : Cases) EXPECT_EQ(C.V.VarType(), C.Kind) << VarTypeAsText(C.Kind);
  // The FMTBcd kind is a registered custom kind, so its code sits at or above varFirstCustom
  // rather than among the built-in codes.
  EXPECT_GE(VarFMTBcd(), varFirstCustom);
  // A TBcd given to the constructor becomes the FMTBcd kind; only FromDecimal yields varDecimal.
  EXPECT_EQ(Variant(StrToBcd("1")).VarType(), VarFMTBcd());
}

// What a value shows of itself: its kind, its texts, and its value as text
// (or that it has none).
std::string Shown(const Variant& V) {
  std::string Text;
  try {
    // An array shows its element count, taken as high bound plus one, which holds for the arrays
    // EveryKind makes since they start at 0. AsString throws for kinds with no text, such as Null,
    // and the catch turns that into "(none)" so Shown never throws.
    Text = VarIsArray(V) ? "array of " + std::to_string(VarArrayHighBound(V, 1) + 1) : V.AsString();
  } catch (const Exception&) {
    Text = "(none)";
  }
  std::string Wide;
  // Each UTF-16 unit is written as its decimal code, so two values with the same shown text but
  // different wide storage still compare unequal.
  for (const char16_t C : V.VOleStr()) Wide += std::to_string(int(C)) + ",";
  // Kind name, narrow text, wide units and value text are joined with "|", so a difference in any
  // part makes two values show differently.
  return VarTypeAsText(V.VarType()) + "|" + V.VString() + "|" + Wide + "|" + Text;
}

// A value of every kind a variant holds.
std::vector<Variant> EveryKind() {
  // Sixteen values, covering empty, null, scalars, both string widths, empty and non-empty text,
  // decimal, both array kinds and the custom BCD kind.
  return {
      Variant(),
      Variant::Null(),
      Variant(true),
      Variant(int32_t(-7)),
      Variant(uint64_t(UINT64_MAX)),
      Variant(1.5),
      Variant(Currency{12345}),
      Variant::FromDate(45000.25),
      Variant(""),
      Variant("text"),
      Variant(u"wide"),
      Variant::FromOleStr(u"ole"),
      Variant::FromDecimal(StrToBcd("1.5")),
      VarArrayFromBytes(TBytes{1, 2}),
      VarArrayOf({1, "x", 2.5}),
      VarFMTBcdCreate("12.34", 10, 2),
  };
}

// Every one of the 16 sources is copied and moved over every one of the 16 targets, 256 pairs, so
// assignment is checked from every kind to every other.
TEST(Variant, AssignmentOverAnyKindGivesTheCopy) {
  const std::vector<Variant> Kinds = EveryKind();
  for (const Variant& Source : Kinds)
    for (const Variant& Before : Kinds) {
      Variant Target = Before;
      Target = Source;
      EXPECT_EQ(Shown(Target), Shown(Source)) << "over " << Shown(Before);
      Variant Moved = Before;
      Variant Taken = Source;
      // Taken is a separate copy so that moving from it leaves Source untouched for the comparison
      // that follows.
      Moved = std::move(Taken);
      EXPECT_EQ(Shown(Moved), Shown(Source)) << "moved over " << Shown(Before);
      // The copy is the target's own: the source's text and array stay.
      Target = Variant(int32_t(3));
      EXPECT_EQ(Target.AsInteger(), 3);
    }
  // Copy construction is checked apart from assignment, since it starts from no previous value.
  for (const Variant& Source : Kinds) EXPECT_EQ(Shown(Variant(Source)), Shown(Source));
}

// A number set over a value of any kind is the variant its constructor
// makes: the text, array or object held before is gone.
TEST(Variant, SetNumberOverAnyKindGivesTheNumber) {
  for (const Variant& Before : EveryKind()) {
    Variant Target = Before;
    Target.SetNumber(int32_t(-7));
    EXPECT_EQ(Shown(Target), Shown(Variant(int32_t(-7)))) << "over " << Shown(Before);
    Target = Before;
    Target.SetNumber(int64_t(1) << 40);
    EXPECT_EQ(Shown(Target), Shown(Variant(int64_t(1) << 40))) << "over " << Shown(Before);
    Target = Before;
    Target.SetNumber(-2.5);
    EXPECT_EQ(Shown(Target), Shown(Variant(-2.5))) << "over " << Shown(Before);
    // After SetNumber no array or object remains, whatever Before held.
    EXPECT_FALSE(Target.IsArray());
    EXPECT_EQ(Target.VObject(), nullptr);
  }
}

TEST(Variant, ScalarBytesAreTheValueInItsWidth) {
  Variant B(true), I(int16_t(0x1234)), F(1.0f);
  auto* PB = static_cast<const uint8_t*>(B.ScalarData());
  // A true boolean is stored as all bits set, matching AsInt64 of true being -1 in
  // NumericConversions.
  EXPECT_EQ(PB[0], 0xFF);
  auto* PI = static_cast<const uint8_t*>(I.ScalarData());
  // The test expects the low byte 0x34 first, as the value lies on a little-endian host.
  EXPECT_EQ(PI[0], 0x34);
  EXPECT_EQ(PI[1], 0x12);
  float X;
  std::memcpy(&X, F.ScalarData(), 4);
  EXPECT_EQ(X, 1.0f);
}

TEST(Variant, NumericConversions) {
  struct {
    Variant V;
    int64_t I;
    double D;
    bool B;
  } Cases[] = {
      {Variant(), 0, 0, false},
      {Variant(true), -1, -1, true},
      {Variant(false), 0, 0, false},
      {Variant(2.5), 2, 2.5, true},  // floats round half to even
      {Variant(3.5), 4, 3.5, true},
      {Variant(-2.5f), -2, -2.5, true},
      {Variant(Currency{25000}), 2, 2.5, true},
      {Variant(Currency{-35000}), -4, -3.5, true},
      {Variant("42"), 42, 42, true},
      {Variant(" -7.5 "), -8, -7.5, true},
      {Variant("$1F"), 31, 31, true},
      {Variant(u"12"), 12, 12, true},
      {Variant(uint64_t(1) << 40), int64_t(1) << 40, 1099511627776.0, true},
      {Variant::FromDate(1.75), 2, 1.75, true},
      {Variant(StrToBcd("-12.5")), -12, -12.5, true},
      {Variant::FromDecimal(StrToBcd("7.25")), 7, 7.25, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(VarTypeAsText(C.V.VarType()));
    EXPECT_EQ(C.V.AsInt64(), C.I);
    EXPECT_EQ(C.V.AsDouble(), C.D);
    // Texts are left out of the boolean column; text-to-boolean rules are checked in
    // TextConversions.
    if (!VarIsStr(C.V)) {
      EXPECT_EQ(C.V.AsBoolean(), C.B);
    }
  }
}

TEST(Variant, TextConversions) {
  EXPECT_EQ(Variant(true).AsString(), "True");
  EXPECT_EQ(Variant(false).AsString(), "False");
  EXPECT_EQ(Variant(int64_t(INT64_MIN)).AsString(), "-9223372036854775808");
  EXPECT_EQ(Variant(uint64_t(UINT64_MAX)).AsString(), "18446744073709551615");
  EXPECT_EQ(Variant(0.1).AsString(), FloatToStr(0.1));
  // A single is printed at single precision, so 0.1f gives "0.1" and not the longer text of its
  // widened double value.
  EXPECT_EQ(Variant(0.1f).AsString(), "0.1");
  EXPECT_EQ(Variant(Currency{12500}).AsString(), "1.25");
  EXPECT_EQ(Variant::FromDate(45000.5).AsString(), DateTimeToStr(45000.5));
  EXPECT_EQ(Variant(StrToBcd("1.50")).AsString(), "1.50");
  // A surrogate pair in UTF-16 becomes one four-byte UTF-8 sequence.
  EXPECT_EQ(Variant(u"\u00e9\U0001F600").AsString(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(Variant("\xc3\xa9").AsWideString(), u"\u00e9");
  EXPECT_EQ(Variant("\xff").AsWideString(), u"\uFFFD");  // malformed UTF-8
  EXPECT_EQ(Variant().AsString(), "");
  EXPECT_EQ(VarToStr(Variant::Null()), "");
  EXPECT_TRUE(Variant("TRUE").AsBoolean());
  EXPECT_FALSE(Variant("false").AsBoolean());
  EXPECT_TRUE(Variant("2").AsBoolean());
  // Currency keeps four decimals as an integer, so 1.5 is stored as 15000.
  EXPECT_EQ(Variant("1.5").AsCurrency().Value, 15000);
  // The doubles lie just above and just below the ties of the fourth decimal.
  EXPECT_EQ(Variant(1.00005).AsCurrency().Value, 10001);
  EXPECT_EQ(Variant(2.00005).AsCurrency().Value, 20000);
  EXPECT_EQ(BcdToStr(Variant("-0.50").AsBcd()), "-0.50");
  // A Currency turned into BCD keeps all four of its decimal places, giving "1.5000".
  EXPECT_EQ(BcdToStr(Variant(Currency{15000}).AsBcd()), "1.5000");
  EXPECT_EQ(BcdToStr(Variant(0.1).AsBcd()), "0.1");
  TDateTime D = EncodeDate(2024, 3, 1);
  // A date printed by DateTimeToStr reads back to the same value, and a plain number text is taken
  // as the date serial itself.
  EXPECT_EQ(Variant(DateTimeToStr(D)).AsDateTime(), D);
  EXPECT_EQ(Variant("45000.25").AsDateTime(), 45000.25);
}

// Text kept as UTF-8 and UTF-16: each byte that starts no valid sequence
// becomes one U+FFFD, a lone surrogate half becomes U+FFFD; in Format a lone
// half becomes '?'.
TEST(Variant, MalformedTextBetweenUtf8AndUtf16) {
  const struct {
    const char* Utf8;
    std::u16string Wide;
  } ToWide[] = {
      {"a\xC3\xA9z", u"a\u00e9z"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\xE2\x82", u"\uFFFD\uFFFD"},                 // cut sequence
      {"\xC0\x80", u"\uFFFD\uFFFD"},                 // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},       // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80x\xF8", u"\uFFFDx\uFFFD"},               // stray continuation, bad lead
  };
  for (const auto& C : ToWide) EXPECT_EQ(Variant(C.Utf8).AsWideString(), C.Wide) << C.Utf8;

  const struct {
    std::u16string Wide;
    const char* Utf8;
    const char* Formatted;
  } ToUtf8[] = {
      {u"\u00e9\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xEF\xBF\xBDx", "?x"},
      {u"x" + std::u16string(1, char16_t(0xDC00)), "x\xEF\xBF\xBD", "x?"},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD", "??"},
  };
  // The last case puts a low half before a high half, so they form no pair and each becomes a
  // replacement on its own.
  for (const auto& C : ToUtf8) {
    EXPECT_EQ(Variant(C.Wide).AsString(), C.Utf8);
    EXPECT_EQ(Format("%s", {C.Wide}), C.Formatted);
  }
}

// A decimal text becomes a whole number rounded half to even on all of its
// digits, as a double whose value is exact rounds (2.5 and 3.5 as 2 and 4);
// a text of more digits than a double carries is not rounded twice.
TEST(Variant, DecimalTextsRoundOnEveryDigit) {
  struct {
    const char* Text;
    int64_t Want;
  } Cases[] = {
      {"32767.4999999999999999", 32767},    {"32766.5000000000000000001", 32767},
      {"0.5000000000000000000001", 1},      {"-0.5000000000000000000001", -1},
      {"0.5", 0},                           {"1.5", 2},
      {"2.5", 2},                           {"-3.5", -4},
      {"2.50000000000000000001e0", 3},      {"32767499999999999999999e-18", 32767},
      {" +7.5 ", 8},                        {"5e-999", 0},
      {"9223372036854775806.5", INT64_MAX - 1}, {"-9223372036854775808.4999999", INT64_MIN},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    // "32767499999999999999999e-18" is 32767.499999999999999999 and rounds down;
    // "2.50000000000000000001e0" lies past the tie and rounds up to 3; "5e-999" is a nonzero value
    // so small it rounds to 0.
    EXPECT_EQ(Variant(C.Text).AsInt64(), C.Want);
  }
  EXPECT_EQ(Variant("18446744073709551614.5").AsUInt64(), UINT64_MAX - 1);
  // The tie 9223372036854775807.5 rounds to the even 9223372036854775808, which is one past
  // INT64_MAX and so overflows.
  EXPECT_THROW(Variant("9223372036854775807.5").AsInt64(), EVariantOverflowError);
  EXPECT_THROW(Variant("18446744073709551615.5").AsUInt64(), EVariantOverflowError);
  EXPECT_THROW(Variant("1e30").AsInt64(), EVariantOverflowError);
  // A trailing non-digit makes the whole text no number, a conversion error and not a rounding
  // case.
  EXPECT_THROW(Variant("32767.5x").AsInt64(), EConvertError);
}

TEST(Variant, ConversionErrors) {
  EXPECT_THROW(Variant::Null().AsInteger(), EVariantTypeCastError);
  EXPECT_THROW(Variant::Null().AsString(), EVariantTypeCastError);
  EXPECT_THROW(VarArrayOf({1}).AsInteger(), EVariantTypeCastError);
  // A by-reference integer whose pointer is null has no value to read, so the cast fails.
  EXPECT_THROW(Variant::FromByRef(varInteger, nullptr).AsInteger(), EVariantTypeCastError);
  try {
    Variant::Null().AsDouble();
    FAIL();
  } catch (const EVariantError& E) {
    EXPECT_EQ(E.Message(), "Invalid variant type cast");
  }
  EXPECT_THROW(Variant("abc").AsInteger(), EConvertError);
  EXPECT_THROW(Variant("abc").AsDouble(), EConvertError);
  EXPECT_THROW(Variant("abc").AsBoolean(), EConvertError);
  EXPECT_THROW(Variant("not a date").AsDateTime(), EConvertError);
  EXPECT_THROW(Variant(int64_t(1) << 31).AsInteger(), EVariantOverflowError);
  EXPECT_THROW(Variant(-1).AsUInt64(), EVariantOverflowError);
  EXPECT_THROW(Variant(1e300).AsInt64(), EVariantOverflowError);
  // NaN has no integer value, so it is reported as overflow like an out-of-range double.
  EXPECT_THROW(Variant(std::nan("")).AsInt64(), EVariantOverflowError);
  EXPECT_THROW(Variant(1e300).AsCurrency(), EVariantOverflowError);
  // The text of a number past the range overflows as the number does; a
  // text that is no number stays the parser's error.
  EXPECT_THROW(Variant("9223372036854775808").AsCurrency(), EVariantOverflowError);
  // At a scale of 10000 this is -9223372036854775808.6, which rounds to one below INT64_MIN; the
  // .58085 text below is a tie at ...808.5 that rounds to the even INT64_MIN.
  EXPECT_THROW(Variant("-922337203685477.58086").AsCurrency(), EVariantOverflowError);
  EXPECT_THROW(Variant(u"1e20").AsCurrency(), EVariantOverflowError);
  EXPECT_EQ(Variant("-922337203685477.58085").AsCurrency().Value, INT64_MIN);
  EXPECT_THROW(Variant("abc").AsCurrency(), EConvertError);
  EXPECT_THROW(Variant("1.5x").AsCurrency(), EConvertError);
  EXPECT_THROW(VarAsType(Variant(300), varByte), EVariantOverflowError);
  // 1e39 lies above the largest finite single, about 3.4e38.
  EXPECT_THROW(VarAsType(Variant(1e39), varSingle), EVariantOverflowError);
  EXPECT_EQ(VarAsType(Variant(255), varByte).VarType(), varByte);
  EXPECT_EQ(VarAsType(Variant("7"), varSmallint).AsInteger(), 7);
  EXPECT_EQ(VarAsType(Variant(7), varOleStr).AsWideString(), u"7");
  // Casting to varNull discards the value and gives Null.
  EXPECT_TRUE(VarAsType(Variant(7), varNull).IsNull());
}

TEST(Variant, Compare) {
  struct {
    Variant A, B;
    TVariantRelationship R;
  } Cases[] = {
      {Variant(1), Variant(2.5), vrLessThan},
      {Variant(int64_t(INT64_MAX)), Variant(uint64_t(INT64_MAX) + 1), vrLessThan},
      {Variant(int64_t(9007199254740993)), Variant(int64_t(9007199254740992)), vrGreaterThan},
      {Variant(Currency{10000}), Variant(1), vrEqual},
      {Variant("abc"), Variant(u"abd"), vrLessThan},
      {Variant("b"), Variant("B"), vrGreaterThan},
      {Variant("10"), Variant(9), vrGreaterThan},  // text meets number: compared as numbers
      {Variant(true), Variant(-1), vrEqual},
      {Variant::Null(), Variant::Null(), vrEqual},
      {Variant(), Variant(), vrEqual},
      {Variant::Null(), Variant(0), vrNotEqual},
      {Variant(), Variant::Null(), vrNotEqual},
      {Variant(std::nan("")), Variant(1.0), vrNotEqual},
      {Variant(StrToBcd("1.50")), Variant(StrToBcd("1.5")), vrEqual},
      {Variant(StrToBcd("0.1")), Variant(0.1), vrEqual},
      {Variant(2), Variant(StrToBcd("10")), vrLessThan},
      {Variant::FromDecimal(StrToBcd("3")), Variant(Currency{30001}), vrLessThan},
      {Variant::FromDate(2.0), Variant(1.5), vrGreaterThan},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(VarCompareValue(C.A, C.B), C.R)
        << VarTypeAsText(C.A.VarType()) << " " << VarTypeAsText(C.B.VarType());
  EXPECT_THROW(VarCompareValue(VarArrayOf({1}), Variant(1)), EVariantInvalidOpError);
  // A text meeting a number is parsed as a number, so text that is no number raises the parser's
  // error.
  EXPECT_THROW(VarCompareValue(Variant("x"), Variant(1)), EConvertError);
}

TEST(Variant, Arithmetic) {
  struct {
    Variant R;
    uint16_t Kind;
    std::string Text;
  } Cases[] = {
      {Variant(2) + Variant(3), varInteger, "5"},
      {Variant(INT32_MAX) + Variant(1), varInt64, "2147483648"},
      {Variant(int64_t(INT64_MAX)) + Variant(1), varUInt64, "9223372036854775808"},
      {Variant(7) / Variant(2), varDouble, "3.5"},
      {Variant(int16_t(5)) * Variant(true), varInteger, "-5"},
      {Variant("ab") + Variant("cd"), varString, "abcd"},
      {Variant("ab") + Variant(u"cd"), varUString, "abcd"},
      {Variant("2") + Variant(3), varInt64, "5"},
      {Variant("2.5") * Variant(2), varDouble, "5"},
      {Variant(Currency{15000}) * Variant(Currency{15000}), varCurrency, "2.25"},
      {Variant(Currency{1}) + Variant(2), varCurrency, "2.0001"},
      {Variant(Currency{15000}) + Variant(0.5), varDouble, "2"},
      {Variant::FromDate(10.0) + Variant(1), varDate, DateTimeToStr(11.0)},
      {Variant::FromDate(10.0) - Variant::FromDate(7.5), varDouble, "2.5"},
      {Variant(StrToBcd("0.1")) + Variant(StrToBcd("0.2")), VarFMTBcd(), "0.3"},
      {Variant(StrToBcd("1.5")) * Variant(3), VarFMTBcd(), "4.5"},
      {Variant(1) / Variant(StrToBcd("4")), VarFMTBcd(), "0.25"},
      {Variant::FromDecimal(StrToBcd("1.10")) - Variant(1), varDecimal, "0.10"},
      {VarBinaryOp(Variant(7), Variant(-2), opIntDivide), varInteger, "-3"},
      {VarBinaryOp(Variant(-7), Variant(2), opModulus), varInteger, "-1"},
      {VarBinaryOp(Variant(7.6), Variant(2), opModulus), varInt64, "0"},
      {Variant() + Variant(4), varInteger, "4"},
      {-Variant(int64_t(INT64_MIN) + 1), varInt64, "9223372036854775807"},
      {-Variant(StrToBcd("2.50")), VarFMTBcd(), "-2.50"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(C.R.VarType(), C.Kind) << C.Text;
    EXPECT_EQ(C.R.AsString(), C.Text);
  }
  // Null in either operand makes the result Null, even beside a text.
  EXPECT_TRUE((Variant::Null() + Variant(1)).IsNull());
  EXPECT_TRUE((Variant("a") * Variant::Null()).IsNull());
  EXPECT_THROW(Variant(1) / Variant(0), EZeroDivide);
  EXPECT_THROW(VarBinaryOp(Variant(1), Variant(0), opModulus), EDivByZero);
  EXPECT_THROW(Variant(uint64_t(UINT64_MAX)) + Variant(1), EVariantOverflowError);
  EXPECT_THROW(Variant(MaxCurrency) + Variant(Currency{1}), EVariantOverflowError);
  // Double overflow raises the floating-point EOverflow, not the variant overflow error that
  // integer and Currency overflow raise.
  EXPECT_THROW(Variant(1e308) * Variant(10.0), EOverflow);
  EXPECT_THROW(Variant("x") + Variant(1), EConvertError);
  EXPECT_THROW(VarArrayOf({1}) + Variant(1), EVariantInvalidOpError);
}

TEST(Variant, Arrays) {
  // Bounds come in low-high pairs, one pair per dimension; here one dimension from -2 to 2.
  Variant A = VarArrayCreate({-2, 2}, varInteger);
  EXPECT_EQ(VarArrayDimCount(A), 1);
  EXPECT_EQ(VarArrayLowBound(A, 1), -2);
  EXPECT_EQ(VarArrayHighBound(A, 1), 2);
  EXPECT_EQ(A.GetElement(0).VarType(), varInteger);
  A.PutElement(-2, Variant("12"));
  // An element put into a typed array is converted to the array's element kind, so the text "12"
  // is stored as an integer.
  EXPECT_EQ(A.GetElement(-2).VarType(), varInteger);
  EXPECT_EQ(A.GetElement(-2).AsInteger(), 12);
  EXPECT_THROW(A.GetElement(3), EVariantBadIndexError);
  EXPECT_THROW(A.PutElement(-3, Variant(1)), EVariantBadIndexError);
  EXPECT_THROW(VarArrayLowBound(A, 2), EVariantError);
  EXPECT_THROW(VarArrayLowBound(Variant(1), 1), EVariantNotAnArrayError);

  // Copies are independent.
  Variant B = A;
  B.PutElement(-2, Variant(5));
  EXPECT_EQ(A.GetElement(-2).AsInteger(), 12);

  // Two dimensions, 0 to 1 and 1 to 3; varVariant elements start Empty.
  Variant M = VarArrayCreate({0, 1, 1, 3}, varVariant);
  EXPECT_EQ(VarArrayDimCount(M), 2);
  VarArrayPut(M, Variant("x"), {1, 3});
  EXPECT_EQ(VarArrayGet(M, {1, 3}).AsString(), "x");
  EXPECT_TRUE(VarArrayGet(M, {0, 3}).IsEmpty());
  // An index list must name exactly one index per dimension.
  EXPECT_THROW(VarArrayGet(M, {1}), EVariantBadIndexError);
  EXPECT_THROW(VarArrayGet(M, {2, 1}), EVariantBadIndexError);

  // Hostile bounds fail with the variant error, never a crash.
  EXPECT_THROW(VarArrayCreate({5, 3}, varByte), EVariantArrayCreateError);
  // From INT32_MIN to INT32_MAX is 2 to the 32nd elements, more than an int32 count holds.
  EXPECT_THROW(VarArrayCreate({INT32_MIN, INT32_MAX}, varByte), EVariantArrayCreateError);
  // 70001 times 70001 is about 4.9 billion elements, so creation is refused.
  EXPECT_THROW(VarArrayCreate({0, 70000, 0, 70000}, varVariant), EVariantArrayCreateError);
  EXPECT_THROW(VarArrayCreate({0, 1}, varNull), EVariantArrayCreateError);
  // An odd number of bounds leaves a low bound without its high bound.
  EXPECT_THROW(VarArrayCreate({0}, varByte), EVariantArrayCreateError);
  // A high bound one below the low bound is allowed and makes an empty array.
  Variant Empty = VarArrayCreate({0, -1}, varByte);
  EXPECT_EQ(VarArrayHighBound(Empty, 1), -1);
  EXPECT_TRUE(VarArrayToBytes(Empty).empty());
}

TEST(Variant, ByteArrays) {
  TBytes Data{0, 1, 0xFE, 0xFF};
  Variant V = VarArrayFromBytes(Data);
  EXPECT_EQ(V.VarType(), varArray | varByte);
  EXPECT_EQ(VarArrayHighBound(V, 1), 3);
  EXPECT_EQ(VarArrayToBytes(V), Data);
  // VarArrayBytes points into the array's own storage, so writes through it show up in GetElement.
  VarArrayBytes(V)[1] = 7;
  EXPECT_EQ(V.GetElement(1).AsInteger(), 7);
  EXPECT_THROW(V.PutElement(0, Variant(256)), EVariantOverflowError);
  // Each element is converted to a byte, so the text "2" gives 2 and 256 overflows.
  EXPECT_EQ(VarArrayToBytes(VarArrayOf({1, "2", 255})), (TBytes{1, 2, 255}));
  EXPECT_THROW(VarArrayToBytes(VarArrayOf({256})), EVariantOverflowError);
  Variant Other = Variant(1);
  EXPECT_EQ(VarArrayBytes(Other), nullptr);
}

TEST(Variant, ByReferenceKeepsThePointer) {
  int Target = 5;
  Variant V = Variant::FromByRef(varUnknown, &Target);
  // A copy keeps the pointer, not the value it points to.
  Variant C = V;
  EXPECT_EQ(C.VarType(), varByRef | varUnknown);
  EXPECT_EQ(C.VPointer(), &Target);
  EXPECT_TRUE(C.IsByRef());
  EXPECT_EQ(Variant(1).VPointer(), nullptr);
  EXPECT_THROW(C + Variant(1), EVariantInvalidOpError);
}

// A custom kind with a counted holder.
struct TCountedHolder : public TObject {
  AX_CLASS(TCountedHolder, TObject)
 public:
  // Alive counts live holders, so the tests can see when a copy makes a new holder and when one is
  // freed.
  static inline int Alive = 0;
  explicit TCountedHolder(int V) : Value(V) { ++Alive; }
  ~TCountedHolder() override { --Alive; }
  int Value;
};

class TCountedType : public TCustomVariantType {
  AX_CLASS(TCountedType, TCustomVariantType)
 public:
  // Copying gives Dest a holder of its own with the same number, so two variants never share one
  // holder.
  void Copy(Variant& Dest, const Variant& Source, bool) const override {
    Dest.SetCustom(VarType(), std::make_unique<TCountedHolder>(Of(Source)));
  }
  // Both sides are read through Of, which requires each to hold a TCountedHolder.
  TVariantRelationship Compare(const Variant& L, const Variant& R) const override {
    int A = Of(L), B = Of(R);
    return A < B ? vrLessThan : A > B ? vrGreaterThan : vrEqual;
  }
  // Casting goes through the held integer, so AsString and AsInteger of this kind give the
  // number's text and value.
  Variant CastTo(const Variant& Source, uint16_t T) const override {
    return VarAsType(Variant(Of(Source)), T);
  }
  Variant Make(int V) const {
    Variant R;
    R.SetCustom(VarType(), std::make_unique<TCountedHolder>(V));
    return R;
  }
  // The static_cast holds only for variants of this kind, whose object is a TCountedHolder.
  static int Of(const Variant& V) { return static_cast<TCountedHolder*>(V.VObject())->Value; }
};

TEST(Variant, CustomKinds) {
  uint16_t Code;
  {
    TCountedType T;
    // Register hands out the next free custom code, which is above the FMTBcd kind registered
    // before it.
    T.Register();
    Code = T.VarType();
    EXPECT_GT(Code, VarFMTBcd());
    EXPECT_EQ(FindCustomVariantType(Code), &T);
    {
      Variant A = T.Make(3);
      EXPECT_EQ(TCountedHolder::Alive, 1);
      Variant B = A;  // copy makes a second holder
      EXPECT_EQ(TCountedHolder::Alive, 2);
      EXPECT_NE(A.VObject(), B.VObject());
      EXPECT_EQ(B.VarType(), Code);
      EXPECT_TRUE(VarIsCustom(B));
      EXPECT_EQ(VarCompareValue(A, T.Make(4)), vrLessThan);
      EXPECT_EQ(B.AsString(), "3");
      EXPECT_EQ(B.AsInteger(), 3);
      B = Variant(1);  // overwriting frees the holder
      EXPECT_EQ(TCountedHolder::Alive, 1);
      // A move hands the holder over without copying, so the count stays at one and A is left
      // empty.
      Variant M = std::move(A);
      EXPECT_TRUE(A.IsEmpty());
      EXPECT_EQ(TCountedHolder::Alive, 1);
      // Operations the kind does not offer fail with the variant errors.
      EXPECT_THROW(M + Variant(1), EVariantInvalidOpError);
      // Casting into the custom code fails because nothing converts an integer into this kind.
      EXPECT_THROW(VarAsType(Variant(1), Code), EVariantTypeCastError);
    }
    // Leaving the scope frees every holder, including M's.
    EXPECT_EQ(TCountedHolder::Alive, 0);
  }
  // Destroying the registered type removes its code from the lookup.
  EXPECT_EQ(FindCustomVariantType(Code), nullptr);
  TCountedType Again;
  Again.Register();
  EXPECT_EQ(Again.VarType(), Code);  // the freed code is handed out again
}

TEST(Variant, BcdKind) {
  Variant V = VarFMTBcdCreate("12.345", 10, 2);
  EXPECT_TRUE(VarIsFMTBcd(V));
  EXPECT_EQ(V.AsString(), "12.34");  // half to even
  EXPECT_EQ(BcdToStr(VarToBcd(V)), "12.34");
  EXPECT_EQ(VarToBcd(V).Precision, 10);
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(int64_t(-5)))), "-5");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(uint64_t(UINT64_MAX)))), "18446744073709551615");
  EXPECT_THROW(VarToBcd(Variant::Null()), EVariantTypeCastError);
  // The text "123" needs three digits but precision 2 allows two.
  EXPECT_THROW(VarFMTBcdCreate("123", 2, 0), EBcdOverflowException);
  Variant C = VarAsType(Variant(2.5), VarFMTBcd());
  EXPECT_EQ(C.VarType(), VarFMTBcd());
  EXPECT_EQ(VarAsType(C, varCurrency).AsCurrency().Value, 25000);
  EXPECT_EQ(VarAsType(C, varInteger).AsInteger(), 2);
  EXPECT_EQ(VarAsType(C, varOleStr).AsWideString(), u"2.5");
  TBcd Bad = StrToBcd("1");
  // 0xF in the high nibble is not a decimal digit, so the BCD value is malformed and creation
  // refuses it.
  Bad.Fraction[0] = 0xF0;
  EXPECT_THROW(VarFMTBcdCreate(Bad), EBcdException);
}

}  // namespace
