/*
 * Tests of AnsiStringBuilder and WideStringBuilder: how capacity grows, how SetLength moves only
 * the length and leaves old characters in place, how oversized appends are refused, how Replace
 * rewrites text, where GetChar's bounds lie, and how the range, builder and insert operations
 * behave. Each test builds its own builders, and no state is shared between tests.
 */
#include <gtest/gtest.h>

#include "core/CRBuilder.h"

namespace {

using namespace ax;

TEST(StringBuilder, GrowthRule) {
  AnsiStringBuilder B(10);
  B.Append("12345678");
  EXPECT_EQ(B.Capacity(), 10);
  B.Append("abc");  // 10 - 8 < 3: 3 + 8 + 5
  EXPECT_EQ(B.Capacity(), 16);
  EXPECT_EQ(B.ToString(), "12345678abc");
  // Here AppendChar from capacity 0 ends at exactly 1, not at the 1 + 0 + 5 that the Append rule
  // above gives.
  AnsiStringBuilder Z(0);
  Z.AppendChar('x');
  EXPECT_EQ(Z.Capacity(), 1);
  AnsiStringBuilder S(10);
  S.Append("12345678");
  S.SetLength(6);  // the test uses NewLength: 6 + 8 + 5
  EXPECT_EQ(S.Capacity(), 19);
  EXPECT_EQ(S.ToString(), "123456");
}

TEST(StringBuilder, EmptyAppendAndReuse) {
  AnsiStringBuilder B(3);
  B.Append("abc");
  B.Append("");
  EXPECT_EQ(B.Capacity(), 3);
  EXPECT_EQ(B.Length(), 3);
  // Only the length drops: the capacity stays 3 and the old characters stay in the buffer, which
  // the SetLength(3) below makes visible again.
  B.SetLength(0);
  EXPECT_EQ(B.Capacity(), 3);
  B.Append("xy");
  EXPECT_EQ(B.ToString(), "xy");
  B.SetLength(3);  // exposes the stale character
  EXPECT_EQ(B.ToString(), "xyc");
}

TEST(StringBuilder, TextPastTwoGigabytesIsRefused) {
  // Refused before anything is allocated or written; the text stays.
  AnsiStringBuilder B(8);
  B.Append("abcde");
  EXPECT_THROW(B.AppendRepeated('x', INT32_MAX), EOutOfMemory);
  // Length 5 plus INT32_MAX - 4 is INT32_MAX + 1, so a total that is one past the int32 range is
  // still refused, and the capacity and text are left as they were.
  EXPECT_THROW(B.AppendRepeated('x', INT32_MAX - 4), EOutOfMemory);
  EXPECT_EQ(B.ToString(), "abcde");
  EXPECT_EQ(B.Capacity(), 8);
  WideStringBuilder W(4);
  W.AppendChar(u'a');
  EXPECT_THROW(W.AppendRepeated(u'x', INT32_MAX), EOutOfMemory);
  EXPECT_EQ(W.ToString(), u"a");
}

TEST(StringBuilder, TrailingSeparator) {
  AnsiStringBuilder B(100);
  for (const char* Item : {"a", "b", "c"}) {
    B.Append(Item);
    B.Append(", ");
  }
  // Only the final ", " is cut off. The separators written earlier stay in the text.
  B.SetLength(B.Length() - 2);
  EXPECT_EQ(B.ToString(), "a, b, c");
}

TEST(StringBuilder, Replace) {
  struct {
    const char *Text, *Old, *New, *Want;
  } Cases[] = {
      {"aab", "ab", "b", "ab"},
      {"aa", "a", "aa", "aaaa"},
      {"hello", "xyz", "q", "hello"},
      {"XaXbX", "X", "", "ab"},
      {"abcabc", "bc", "BC", "aBCaBC"},
      {"abc", "abc", "a much longer text", "a much longer text"},
      {"AbAB", "ab", "-", "AbAB"},  // case-sensitive
      {"tail", "il", "IL!", "taIL!"},
      {"abc", "", "x", "abc"},
  };
  // Each case starts from capacity 2, so most replacements must grow the buffer. "aab" giving "ab"
  // and "aa" giving "aaaa" show that a single pass runs left to right and never rescans inserted
  // text. An empty Old leaves the text unchanged.
  for (const auto& C : Cases) {
    AnsiStringBuilder B(2);
    B.Append(C.Text);
    B.Replace(C.Old, C.New);
    EXPECT_EQ(B.ToString(), C.Want) << C.Text << " / " << C.Old;
    EXPECT_LE(B.Length(), B.Capacity());
  }
}

TEST(StringBuilder, GetCharBoundIsTheCapacity) {
  AnsiStringBuilder B(8);
  B.Append("ab");
  EXPECT_EQ(B.GetChar(-1), '\0');
  EXPECT_EQ(B.GetChar(8), '\0');
  EXPECT_EQ(B.GetChar(1), 'b');
  // Index 2 lies past Length but inside capacity 8, so it reads the unwritten slot, which here
  // holds '\0'.
  EXPECT_EQ(B.GetChar(2), '\0');
  B.SetLength(1);
  EXPECT_EQ(B.GetChar(1), 'b');  // beyond Length, inside the capacity
}

TEST(StringBuilder, OtherAppends) {
  AnsiStringBuilder B(1);
  EXPECT_EQ(B.ToString(), "");
  B.AppendRepeated('-', 0);
  B.AppendRepeated('-', -4);
  EXPECT_EQ(B.Length(), 0);
  B.AppendRepeated('-', 3);
  B.AppendRange("0123456", 2, 3);
  B.AppendRange("0123456", 5, 0);
  B.AppendRange("0123456", 5, 99);  // kept inside the text
  B.AppendArrayRange("xyz", 1, 2);
  AnsiStringBuilder O(4);
  B.AppendBuilder(nullptr);
  B.AppendBuilder(&O);
  O.Append("!");
  B.AppendBuilder(&O);
  B.Insert(0, "<");
  B.Insert(B.Length(), ">");
  B.Insert(4, "|");
  // Traced: "---", then "234", nothing for count 0, "56" for the range cut at the text's end,
  // "yz", nothing for the null or empty builder, then "!". The inserts at 0, at the end and at 4
  // then add "<", ">" and "|".
  EXPECT_EQ(B.ToString(), "<---|23456yz!>");
  // Appending the builder to itself adds one copy of its full text.
  B.AppendBuilder(&B);
  EXPECT_EQ(B.ToString(), "<---|23456yz!><---|23456yz!>");
  // A seed longer than the given capacity is still kept whole.
  AnsiStringBuilder V("seed", 2);
  EXPECT_EQ(V.ToString(), "seed");
}

TEST(StringBuilder, WideAndUtf8) {
  WideStringBuilder W(1);
  W.Append(u"\u00e9");
  W.AppendChar(u'\u4e2d');
  EXPECT_EQ(W.ToString(), u"\u00e9\u4e2d");
  EXPECT_EQ(W.Length(), 2);
  EXPECT_EQ(W.GetChar(1), u'\u4e2d');
  W.Replace(u"\u00e9", u"ab");
  EXPECT_EQ(W.ToString(), u"ab\u4e2d");
  AnsiStringBuilder A(1);
  A.Append("\xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ(A.ToString(), "\xc3\xa9\xe4\xb8\xad");
  // Length counts chars, so the two UTF-8 characters count as 5 here, while the wide builder
  // counted its two characters as 2 units.
  EXPECT_EQ(A.Length(), 5);
  EXPECT_EQ(A.ClassName(), "AnsiStringBuilder");
}

}  // namespace
