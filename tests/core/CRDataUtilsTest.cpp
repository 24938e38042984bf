// Shared data routines: packed time stamps, date-time from fields, buffers,
// fixed-width fields, comparisons, hexadecimal text and variant equality.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>

#include "core/CRDataUtils.h"
#include "rtl/DateUtils.h"

namespace {

using namespace ax;

// Packs a day count into the high 32 bits and a millisecond count into the low 32 bits. Both are
// cast to unsigned 32-bit values first, so a negative argument such as -1 fills only its own half
// with 0xFFFFFFFF instead of sign-extending into the other; Packed(1, 5) is 0x0000000100000005.
int64_t Packed(int32_t Days, int32_t MSec) {
  return int64_t((uint64_t(uint32_t(Days)) << 32) | uint32_t(MSec));
}

TEST(CRDataUtils, PackedTimeStamps) {
  // Day 693594 with no milliseconds is date-time 0.0, so the other rows are read relative to that
  // day count.
  EXPECT_DOUBLE_EQ(PackedTimeStampToDateTime(Packed(693594, 0)), 0.0);
  // One day later plus 43200000 ms, which is half of the 86400000 ms in a day, gives 1.5.
  EXPECT_DOUBLE_EQ(PackedTimeStampToDateTime(Packed(693595, 43200000)), 1.5);
  // Before day zero the time still counts as a positive part of the day: 693593 is day -1, and
  // 21600000 ms is a quarter day, so the result is -1.25 and not -0.75.
  EXPECT_DOUBLE_EQ(PackedTimeStampToDateTime(Packed(693593, 21600000)), -1.25);
  // A count of a day or more moves forward before day zero as well.
  EXPECT_DOUBLE_EQ(PackedTimeStampToDateTime(Packed(693593, 86400000 + 43200000)), 0.5);
  // Day 693592 plus one day and a quarter lands on day -1 and a quarter, the same -1.25 as the row
  // above.
  EXPECT_DOUBLE_EQ(PackedTimeStampToDateTime(Packed(693592, 86400000 + 21600000)), -1.25);
  // A try block instead of EXPECT_THROW so the message text can be checked; FAIL() records a call
  // that returned instead of throwing.
  try {
    PackedTimeStampToDateTime(Packed(0, 5));
    FAIL();
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "'0.5' is not a valid timestamp");
  }
  // A negative millisecond count is refused like the zero day count above.
  EXPECT_THROW(PackedTimeStampToDateTime(Packed(693594, -1)), EConvertError);
  // A negative day count is refused as well.
  EXPECT_THROW(PackedTimeStampToDateTime(Packed(-3, 0)), EConvertError);
}

TEST(CRDataUtils, MakeDateTime) {
  // V starts at 7 so each failing call can be seen to leave the result untouched.
  TDateTime V = 7;
  EXPECT_TRUE(TryMakeDate(2024, 2, 29, V));
  // Leap day 2024-02-29 is day 45351, a whole number because no time is added.
  EXPECT_EQ(V, 45351.0);
  // Each row fails for its own reason: no 29 February in 2023, year 0, month 13, a year or month
  // 65536 above a valid one (which would become valid if cut to 16 bits), and a negative year.
  for (auto [Y, M, D] : {std::tuple{2023, 2, 29}, {0, 1, 1}, {2024, 13, 1}, {65536 + 2024, 1, 1},
                         {2024, 65536 + 1, 1}, {-1, 1, 1}}) {
    V = 7;
    EXPECT_FALSE(TryMakeDate(Y, M, D, V)) << Y << "-" << M << "-" << D;
    // A refused date never writes V.
    EXPECT_EQ(V, 7.0);
  }
  EXPECT_TRUE(TryMakeTime(23, 59, 59, 999, V));
  // The last millisecond of the day is 86399999 of 86400000 ms, so the fraction stays just below
  // 1.0.
  EXPECT_DOUBLE_EQ(V, 86399999.0 / 86400000.0);
  EXPECT_FALSE(TryMakeTime(24, 0, 0, 0, V));
  EXPECT_FALSE(TryMakeTime(0, 0, 0, 1000, V));
  // Hour 65536 is refused and is not read as hour 0.
  EXPECT_FALSE(TryMakeTime(65536, 0, 0, 0, V));
  EXPECT_TRUE(TryMakeDateTime(1899, 12, 29, 6, 0, 0, 0, V));
  // Day -1 with 06:00 gives -1.25: the quarter day moves away from zero, as with the packed time
  // stamps.
  EXPECT_DOUBLE_EQ(V, -1.25);
  // Only the time fails: the date stays in the result.
  EXPECT_FALSE(TryMakeDateTime(2024, 2, 29, 24, 0, 0, 0, V));
  // The refused hour leaves the date part already written to V.
  EXPECT_EQ(V, 45351.0);
  // Noon adds exactly 0.5 to day 45351.
  EXPECT_DOUBLE_EQ(MakeDateTime(2024, 2, 29, 12, 0, 0, 0), 45351.5);
  // MakeDateTime raises EConvertError where TryMakeDateTime returns false; the exact message is
  // checked.
  try {
    MakeDateTime(2024, 2, 29, 24, 0, 0, 0);
    FAIL();
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "Invalid argument to date encode");
  }
}

TEST(CRDataUtils, BuffersAndBytes) {
  char Buf[8] = "abcdefg";
  // The first argument is the source and the second the destination: bytes 2..5 become the old
  // "abcd" from bytes 0..3, so the overlap is read as it was before any write.
  CopyBuffer(Buf, Buf + 2, 4);  // overlapping
  EXPECT_STREQ(Buf, "ababcdg");
  // A negative count copies nothing.
  CopyBuffer(Buf, Buf + 1, -1);
  EXPECT_STREQ(Buf, "ababcdg");
  char Dst[8];
  std::memset(Dst, 'x', sizeof Dst);
  CopyStringToBuffer("hi", Dst, 100);  // at most the text and its zero
  EXPECT_STREQ(Dst, "hi");
  // Only "hi" and its zero are written, so byte 3 keeps its 'x' even though the stated room is
  // 100.
  EXPECT_EQ(Dst[3], 'x');

  TBytes B;
  BytesFromBuffer(B, "xyz", 3);
  EXPECT_EQ(B, (TBytes{'x', 'y', 'z'}));
  // A count of zero empties B instead of keeping the earlier "xyz".
  BytesFromBuffer(B, "xyz", 0);
  EXPECT_TRUE(B.empty());
  const char Chars[5] = {'a', 'b', 0, 'c', 'd'};
  // BytesFromChars stops at the first zero byte inside the count, so only 'a' and 'b' are taken.
  BytesFromChars(B, Chars, 5);
  EXPECT_EQ(B, (TBytes{'a', 'b'}));
  BytesFromChars(B, Chars + 3, 2);
  EXPECT_EQ(B, (TBytes{'c', 'd'}));

  TBytes Src{1, 2, 3, 4}, Out(4, 0);
  // Two bytes from Src index 1 (values 2 and 3) go to Out index 2; the rest of Out stays zero.
  CopyBytes(Src, 1, Out, 2, 2);
  EXPECT_EQ(Out, (TBytes{0, 0, 2, 3}));
  // Source index 3 plus 2 bytes runs past the 4 source bytes.
  EXPECT_THROW(CopyBytes(Src, 3, Out, 0, 2), EArgumentOutOfRangeException);
  // Destination index 3 plus 2 bytes runs past the 4 destination bytes.
  EXPECT_THROW(CopyBytes(Src, 0, Out, 3, 2), EArgumentOutOfRangeException);
  EXPECT_THROW(CopyBytes(Src, -1, Out, 0, 1), EArgumentOutOfRangeException);

  // The first three bytes of "ababcdg" become 'z' and the rest stay, giving "zzzbcdg".
  FillBuffer(Buf, 3, 'z');
  EXPECT_STREQ(Buf, "zzzbcdg");
  void* P = AllocPointerBlock();
  ASSERT_NE(P, nullptr);
  // The test writes 8 bytes, so it relies on the block holding at least a pointer-sized 8 bytes.
  std::memset(P, 0, 8);
  FreeBlock(P);
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
  // The test relies on two default-constructed GUIDs comparing equal, so that byte 15 is the only
  // difference.
  TGuid G1, G2;
  G2.Bytes[15] = 1;
  EXPECT_FALSE(GuidsEqual(G1, G2));
  G1.Bytes[15] = 1;
  EXPECT_TRUE(GuidsEqual(G1, G2));
}

TEST(CRDataUtils, FixedWidthFields) {
  char A[6] = {'a', 'b', ' ', 0, ' ', 'q'};
  // Within the first five bytes the blank and the zero after "ab" are dropped, giving length 2,
  // and a zero is written at index 2.
  EXPECT_EQ(RightTrimBuffer(A, 5), 2);
  EXPECT_EQ(A[2], 0);
  char Blanks[3] = {' ', ' ', ' '};
  // An all-blank field trims to 0 and gets its zero at index 0.
  EXPECT_EQ(RightTrimBuffer(Blanks, 3), 0);
  EXPECT_EQ(Blanks[0], 0);
  char Full[3] = {'a', 'b', 'c'};
  // With no trailing blank the length stays 3 and no zero is written, because index 3 would lie
  // outside the field.
  EXPECT_EQ(RightTrimBuffer(Full, 3), 3);  // nothing written past the field
  EXPECT_EQ(Full[2], 'c');

  char16_t W[6] = {u'a', u' ', u'b', u' ', 0, u' '};
  // The wide form trims the same way: the blank after 'b' is dropped, giving 3, and W[3] becomes
  // zero.
  EXPECT_EQ(RightTrimWideBuffer(W, 6), 3);
  EXPECT_EQ(W[3], 0);
  // PWideCharLength counts units up to the zero that the trim just wrote.
  EXPECT_EQ(PWideCharLength(W), 3);
  EXPECT_EQ(PWideCharLength(nullptr), 0);

  AnsiString S;
  RightTrimBufferToString(S, "ab  ", 4);
  EXPECT_EQ(S, "ab");
  S.clear();
  // A count of -1 reads up to the zero byte, so "cd " trims to "cd" and "zz" is never read.
  RightTrimBufferToString(S, "cd \0zz", -1);
  EXPECT_EQ(S, "cd");
  S = "kept";
  // An all-blank field leaves S holding "kept", as the test asserts.
  RightTrimBufferToString(S, "   ", 3);
  EXPECT_EQ(S, "kept");
  WideString WS;
  RightTrimWideBufferToString(WS, u"xy  ", -1);
  EXPECT_EQ(WS, u"xy");

  char16_t D[8];
  // Every unit starts as '#' to show which ones the copies write.
  std::fill(std::begin(D), std::end(D), u'#');
  CopyWideText(D, u"abc");
  // CopyWideText copies the three units and writes no zero, so D[3] keeps its '#'.
  EXPECT_EQ(D[2], u'c');
  EXPECT_EQ(D[3], u'#');
  CopyWideTextMax(D, u"abcdef", 4);
  // CopyWideTextMax copies at most 4 units and then ends the text, so D reads "abcd".
  EXPECT_EQ(WideString(D), u"abcd");
  CopyWideTextMax(D, u"ab", 4);
  // A shorter source is copied whole with its end, so the old "cd" after it no longer shows.
  EXPECT_EQ(WideString(D), u"ab");
}

TEST(CRDataUtils, Comparisons) {
  const char16_t A[] = {u'a', u'b', u'c'}, B[] = {u'a', u'x', u'c'}, C[] = {u'A', u'B', u'C'};
  // A and B differ at the second unit, 'b' against 'x'.
  EXPECT_NE(CompareWideChars(A, B, 3), 0);
  // A count of 1 compares only the leading 'a' of each.
  EXPECT_EQ(CompareWideChars(A, B, 1), 0);
  // The Text form ignores case; the plain form on the next line does not.
  EXPECT_EQ(CompareWideCharsText(A, C, 3), 0);
  EXPECT_NE(CompareWideChars(A, C, 3), 0);
  // Zero units inside the count are compared too.
  const char16_t Z1[] = {u'a', 0, u'b'}, Z2[] = {u'a', 0, u'c'};
  // The compare goes past the zero unit and finds 'b' before 'c', giving -1.
  EXPECT_EQ(CompareWideChars(Z1, Z2, 3), -1);
  EXPECT_EQ(CompareWideStr(u"abc", u"abd"), -1);
  // Case is folded beyond ASCII as well: the accented small and capital letters match.
  EXPECT_EQ(CompareWideText(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);
  EXPECT_EQ(CompareAnsiStr("b", "a"), 1);
  EXPECT_EQ(CompareAnsiText("HeLLo", "hello"), 0);
  EXPECT_NE(CompareAnsiStr("HeLLo", "hello"), 0);
  EXPECT_EQ(CompareCharBuffers("abc", "abc"), 0);
  // Case-blind "abc" is below "abd", so the result is -1.
  EXPECT_EQ(CompareCharBuffersText("ABC", "abd"), -1);
}

TEST(CRDataUtils, HexText) {
  const uint8_t Bytes[] = {0x0A, 0xFF};
  char Hex[5] = {};
  // Each byte becomes two upper-case digits; Hex starts zeroed, so the four digits read as a
  // string.
  BytesToHexChars(Bytes, Hex, 2);
  EXPECT_STREQ(Hex, "0AFF");
  char16_t WHex[5] = {};
  BytesToHexWideChars(Bytes, WHex, 2);
  EXPECT_EQ(WideString(WHex), u"0AFF");
  // Count is how many bytes are asked for, Read is the number the call returns and First is the
  // expected first output byte.
  struct Case {
    const char* Text;
    int32_t Count, Read;
    uint8_t First;
  } Cases[] = {{"0aff", 2, 2, 0x0A}, {"0G", 1, 0, 0}, {"0x", 1, 0, 0},
               {"ABCD", 1, 1, 0xAB}, {"AB", 4, 1, 0xAB}, {"", 4, 0, 0}, {"1:", 1, 0, 0},
               {"G0", 1, 0, 0}, {"@1", 1, 0, 0}, {"0a`b", 2, 1, 0x0A}, {"7f[]", 2, 1, 0x7F}};
  // The rows show that reading stops at the first pair holding a non-digit, including the
  // neighbours of each digit range (':', '@', '`', 'G'). Text that ends early also stops it: "AB"
  // with a count of 4 gives 1.
  for (const auto& C : Cases) {
    uint8_t Out[4] = {};
    EXPECT_EQ(HexCharsToBytes(C.Text, Out, C.Count), C.Read) << C.Text;
    // A pair that is refused leaves its output byte at the zero it started with.
    EXPECT_EQ(Out[0], C.First) << C.Text;
  }
  uint8_t Out[2] = {};
  EXPECT_EQ(HexWideCharsToBytes(u"0aff", Out, 2), 2);
  EXPECT_EQ(Out[1], 0xFF);
  // Any character that is no hex digit ends the reading, one without a
  // single-byte form too.
  EXPECT_EQ(HexWideCharsToBytes(u"ab\u4E00f", Out, 2), 1);
  EXPECT_EQ(Out[0], 0xAB);
  // The first pair is already refused, so nothing is read.
  EXPECT_EQ(HexWideCharsToBytes(u"1\u4E00", Out, 1), 0);
  EXPECT_EQ(HexWideCharsToBytes(u"0g", Out, 1), 0);
  EXPECT_EQ(HexWideCharsToBytes(u"0G", Out, 1), 0);
}

// The digit value the hexadecimal readers of every layer share: the
// neighbours of each digit range and bytes above 127 are no digits.
TEST(CRDataUtils, HexDigitValue) {
  // Char is 32 bits wide, so wide code units such as 0x0130 and 0xFF10 can be passed too.
  const struct {
    uint32_t Char;
    int Value;
  } Cases[] = {{'0', 0},  {'9', 9},  {'A', 10}, {'F', 15}, {'a', 10},   {'f', 15},   {'/', -1},
               {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1},   {0, -1},     {0xB0, -1},
               {0xFF, -1}, {0x0130, -1}, {0xFF10, -1}};
  for (const auto& C : Cases) EXPECT_EQ(HexDigitValue(C.Char), C.Value) << C.Char;
}

TEST(CRDataUtils, VariantsEqual) {
  // An empty string is not equal to Null.
  EXPECT_FALSE(VariantsEqual(Variant(""), Variant::Null()));
  EXPECT_TRUE(VariantsEqual(Variant(""), Variant(std::string())));
  EXPECT_TRUE(VariantsEqual(Variant::Null(), Variant::Null()));
  // Wide and narrow strings holding the same text are equal; the next line shows that the compare
  // is case-sensitive.
  EXPECT_TRUE(VariantsEqual(Variant::FromOleStr(u"abc"), Variant("abc")));
  EXPECT_FALSE(VariantsEqual(Variant::FromOleStr(u"abc"), Variant("ABC")));
  // Integer zero and an empty string are not equal.
  EXPECT_FALSE(VariantsEqual(Variant(int32_t(0)), Variant("")));
  // Numbers compare by value across kinds: integer 3 equals double 3.0.
  EXPECT_TRUE(VariantsEqual(Variant(int32_t(3)), Variant(3.0)));
  EXPECT_FALSE(VariantsEqual(Variant("abc"), Variant(int32_t(1))));
  // Byte arrays are equal only when they have the same length and the same bytes; the next rows
  // change the length, then one byte, then compare with a scalar.
  EXPECT_TRUE(VariantsEqual(VarArrayFromBytes(TBytes{1, 2}), VarArrayFromBytes(TBytes{1, 2})));
  EXPECT_FALSE(VariantsEqual(VarArrayFromBytes(TBytes{1, 2}), VarArrayFromBytes(TBytes{1, 2, 3})));
  EXPECT_FALSE(VariantsEqual(VarArrayFromBytes(TBytes{1, 2}), VarArrayFromBytes(TBytes{1, 3})));
  EXPECT_FALSE(VariantsEqual(VarArrayFromBytes(TBytes{1}), Variant(int32_t(1))));
  EXPECT_TRUE(UnassignedOleVariant().IsEmpty());
  // Converting to the OLE form keeps the integer value.
  EXPECT_TRUE(VariantsEqual(VariantToOleVariant(Variant(int32_t(5))), Variant(int32_t(5))));
}

}  // namespace
