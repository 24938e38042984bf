/*
 * Tests for the Encoding objects and the free UTF-8/UTF-16 routines of CREncoding. The first tests
 * check that GetEncoding hands out one shared object per code page, also across threads, and how
 * LANG chooses the locale code page. The middle tests give byte and character ranges bad or
 * oversized indexes and counts, and expect either an EEncodingError with the stated message or a
 * range cut to the data, with the destination left as it was on error. Then come conversions
 * between pages, a stateful page, an unknown page and the abstract base. The last tests fix the
 * UTF converters: '?' for ill-formed UTF-8, dropped unpaired surrogates, and buffer forms that
 * never write past their limit and return the size they need when given no buffer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/CREncoding.h"

namespace {

using namespace ax;

// Each int is cut to its low byte, so byte tables can be written as plain numbers.
TBytes B(std::initializer_list<int> L) {
  TBytes R;
  for (int X : L) R.push_back(uint8_t(X));
  return R;
}

TEST(Encodings, SharedObjects) {
  // The default is the shared UTF-8 object, and the page numbers below must map to the same shared
  // objects, not to new ones.
  EXPECT_EQ(Encoding::GetDefault(), Encoding::GetUTF8());
  EXPECT_EQ(Encoding::GetEncoding(65001), Encoding::GetUTF8());
  EXPECT_EQ(Encoding::GetEncoding(1200), Encoding::GetUnicode());
  EXPECT_EQ(Encoding::GetEncoding(1201), Encoding::GetBigEndianUnicode());
  EXPECT_EQ(Encoding::GetEncoding(20127), Encoding::GetASCII());
  EXPECT_EQ(Encoding::GetUTF8()->ClassName(), "UTF8Encoding");
  EXPECT_EQ(Encoding::GetBigEndianUnicode()->ClassName(), "BigEndianUnicodeEncoding");
  EXPECT_TRUE(Encoding::GetBigEndianUnicode()->Is<UnicodeEncoding>());
  EXPECT_TRUE(Encoding::GetASCII()->Is<ANSIEncoding>());
  EXPECT_TRUE(Encoding::GetASCII()->IsSingleByte);
  EXPECT_FALSE(Encoding::GetUTF8()->IsSingleByte);
  // The checks from here on expect 1251 to come back as a CodePageEncoding, so they are skipped
  // where 1251 is the process code page.
  if (GetProcessCodePage() == 1251) GTEST_SKIP() << "1251 is the process code page here";
  Encoding* A = Encoding::GetEncoding(1251);
  EXPECT_EQ(A, Encoding::GetEncoding(1251));
  ASSERT_TRUE(A->Is<CodePageEncoding>());
  EXPECT_EQ(static_cast<CodePageEncoding*>(A)->CodePage, 1251u);
  EXPECT_TRUE(A->IsSingleByte);
  EXPECT_FALSE(Encoding::GetEncoding(932)->IsSingleByte);
}

// The code-page list is shared by every thread: each page gets one object.
TEST(Encodings, CodePageListIsSharedSafely) {
  const uint32_t Pages[] = {437, 850, 852, 866, 1361, 20866, 28592, 28605};
  std::vector<std::vector<Encoding*>> Seen(8);
  std::vector<std::thread> T;
  // Each thread writes only its own slot of Seen, which was sized before the threads started, and
  // only in round 0, so no vector is written by two threads.
  for (int I = 0; I < 8; ++I)
    T.emplace_back([&, I] {
      for (int Round = 0; Round < 20; ++Round)
        for (uint32_t Cp : Pages) {
          Encoding* E = Encoding::GetEncoding(Cp);
          if (Round == 0) Seen[I].push_back(E);
          // Runs the page's converter while the other threads do the same.
          E->GetBytes("x\xc3\xa9");
        }
    });
  for (auto& X : T) X.join();
  // Every thread must have got the same object for each page, in the same order.
  for (int I = 1; I < 8; ++I) EXPECT_EQ(Seen[I], Seen[0]);
}

TEST(Encodings, LocaleCodePageFromLang) {
  struct {
    const char* Lang;  // nullptr: unset
    uint32_t Cp;
  } Cases[] = {
      {nullptr, 1252},     {"ru_RU.UTF-8", 1251}, {"ja_JP", 932},       {"pa-Arab_PK", 1256},
      {"sr_RS", 1252},     {"zh_CN.UTF-8", 936},  {"zh_TW", 950},       {"zh_TW.UTF-8", 936},
      {"C", 1252},         {"", 1252},            {"C.UTF-8", 1252},    {"de_DE.UTF-8", 1252},
      {"sr-Latn_RS", 1250}, {"PL_pl", 1250},      {"zh-Hans_HK", 936},  {"zh_HK@x", 950},
      {"z", 1252},         {"zx_YY", 1252},       {"tr_TR.ISO-8859-9", 1254}, {"1x", 1252},
      {".utf8", 1252},     {"ko_KR.eucKR", 949},  {"th", 874},          {"vi_VN", 1258},
  };
  // LANG is saved here and restored at the end; EXPECT failures do not leave the test early, so
  // the restore runs.
  const char* Old = std::getenv("LANG");
  std::string Saved = Old ? Old : "";
  for (const auto& C : Cases) {
    if (C.Lang) setenv("LANG", C.Lang, 1);
    else unsetenv("LANG");
    // Unset, empty, "C" and unrecognised values all give 1252.
    EXPECT_EQ(GetLocaleAnsiCodePage(), C.Cp) << (C.Lang ? C.Lang : "(unset)");
  }
  setenv("LANG", "de_DE.ISO-8859-1", 1);
  // The charset part is replaced by utf8, and a value with no language part gives an empty name.
  EXPECT_EQ(GetLocaleName(), "de_DE.utf8");
  setenv("LANG", ".x", 1);
  EXPECT_EQ(GetLocaleName(), "");
  if (Old) setenv("LANG", Saved.c_str(), 1);
  else unsetenv("LANG");
}

TEST(Encodings, AsciiUsesTheLocaleCodePage) {
  // The ASCII object is not limited to 7 bits: it converts like the ANSI one.
  uint32_t Cp = GetLocaleAnsiEncoding()->CodePage();
  // A fresh object for the locale page is the reference that the shared ASCII and ANSI objects
  // must match.
  CodePageEncoding Ref(Cp);
  for (const char* S : {"caf\xc3\xa9", "\xe2\x82\xac", "plain"}) {
    EXPECT_EQ(Encoding::GetASCII()->GetBytes(S), Ref.GetBytes(S)) << S;
    EXPECT_EQ(Encoding::GetANSI()->GetBytes(S), Ref.GetBytes(S)) << S;
  }
  if (Cp == 1252) {
    EXPECT_EQ(Encoding::GetASCII()->GetBytes("\xc3\xa9"), B({0xE9}));
    EXPECT_EQ(Encoding::GetASCII()->GetString(B({0xE9, 0x80})), "\xc3\xa9\xe2\x82\xac");
  }
}

TEST(Encodings, Utf16ByteOrders) {
  WideString AB = u"AB";
  // The little-endian object writes the low byte of each unit first, the big-endian one the high
  // byte; the big-endian one also accepts 8-bit text.
  EXPECT_EQ(Encoding::GetUnicode()->GetWideBytes(AB), B({0x41, 0, 0x42, 0}));
  EXPECT_EQ(Encoding::GetBigEndianUnicode()->GetWideBytes(AB), B({0, 0x41, 0, 0x42}));
  EXPECT_EQ(Encoding::GetBigEndianUnicode()->GetBytes("\xc3\xa9"), B({0, 0xE9}));
  // a range written at ByteIndex 4 swaps only the bytes it wrote
  TBytes Arr = B({1, 2, 3, 4, 0, 0, 0, 0, 9});
  // CharIndex 2 with count 2 takes "AB" from "xAB", so character indexes count from 1 here; the
  // four bytes go to indexes 4 to 7 and the 9 at index 8 stays.
  EXPECT_EQ(Encoding::GetBigEndianUnicode()->GetWideBytesRange(u"xAB", 2, 2, Arr, 4), 4);
  EXPECT_EQ(Arr, B({1, 2, 3, 4, 0, 0x41, 0, 0x42, 9}));
  // A trailing odd byte is not half a unit: five bytes give two characters, and a count of 0 gives
  // empty text.
  EXPECT_EQ(Encoding::GetUnicode()->GetWideStringRange(B({0x41, 0, 0x42, 0, 0x43}), 0, 5), u"AB");
  EXPECT_EQ(Encoding::GetUnicode()->GetWideStringRange(B({0x41, 0}), 0, 0), u"");
  // A big-endian surrogate pair becomes one supplementary character, and the odd byte 7 after it
  // is dropped.
  EXPECT_EQ(Encoding::GetBigEndianUnicode()->GetWideString(B({0xD8, 0x3D, 0xDE, 0x00, 7})),
            u"\U0001F600");
  EXPECT_EQ(Encoding::GetBigEndianUnicode()->GetAnsiString(B({0, 0xE9})), "\xc3\xa9");
  // unpaired surrogates pass through the 16-bit forms
  EXPECT_EQ(Encoding::GetUnicode()->GetWideString(B({0x00, 0xD8})), WideString(1, 0xD800));
}

TEST(Encodings, MaxCounts) {
  // Worst cases per character: 3 bytes for UTF-8, 2 for UTF-16, 1 for the ANSI page; the char
  // counts run the other way, so 9 UTF-16 bytes hold at most 4 characters.
  EXPECT_EQ(Encoding::GetUTF8()->GetMaxByteCount(10), 30);
  EXPECT_EQ(Encoding::GetUnicode()->GetMaxByteCount(10), 20);
  EXPECT_EQ(Encoding::GetBigEndianUnicode()->GetMaxByteCount(10), 20);
  EXPECT_EQ(Encoding::GetANSI()->GetMaxByteCount(10), 10);
  EXPECT_EQ(Encoding::GetEncoding(932)->GetMaxByteCount(10), 10);
  EXPECT_EQ(Encoding::GetUnicode()->GetMaxCharCount(9), 4);
  EXPECT_EQ(Encoding::GetUTF8()->GetMaxCharCount(9), 9);
  EXPECT_EQ(Encoding::GetASCII()->GetMaxCharCount(9), 9);
  // Counts too large for 32 bits are held at the limit, not wrapped.
  struct {
    Encoding* E;
    int32_t Chars, Bytes;
  } Limits[] = {
      {Encoding::GetUTF8(), 715827882, 2147483646},
      {Encoding::GetUTF8(), 715827883, INT32_MAX},
      {Encoding::GetUTF8(), INT32_MAX, INT32_MAX},
      {Encoding::GetUnicode(), 1073741824, INT32_MAX},
      {Encoding::GetBigEndianUnicode(), INT32_MAX, INT32_MAX},
  };
  // 715827882 × 3 = 2147483646 still fits in 32 bits, while 715827883 × 3 = 2147483649 does not
  // and is held at INT32_MAX; 1073741824 × 2 = 2^31 is held the same way.
  for (const auto& L : Limits) EXPECT_EQ(L.E->GetMaxByteCount(L.Chars), L.Bytes) << L.Chars;
}

TEST(Encodings, DestinationTooShortWritesNothing) {
  TBytes Arr(3, 0xEE);
  try {
    Encoding::GetUTF8()->GetWideBytesRange(u"\u00e9\u00e9", 1, 2, Arr, 0);  // needs 4
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Invalid buffer length");
  }
  // The size check comes before any write, so Arr still holds its three 0xEE bytes.
  EXPECT_EQ(Arr, TBytes(3, 0xEE));
  EXPECT_THROW(Encoding::GetUnicode()->GetWideBytesRange(u"ab", 1, 2, Arr, 0), Exception);
  EXPECT_THROW(Encoding::GetUTF8()->GetBytesRange("abc", 1, 3, Arr, 1), Exception);
  // A negative destination index is refused as well.
  EXPECT_THROW(Encoding::GetUTF8()->GetBytesRange("a", 1, 1, Arr, -1), Exception);
  EXPECT_EQ(Arr, TBytes(3, 0xEE));
  // One character from index 1 needs two bytes, which fit exactly at indexes 1 and 2.
  EXPECT_EQ(Encoding::GetUTF8()->GetWideBytesRange(u"\u00e9x", 1, 1, Arr, 1), 2);
  EXPECT_EQ(Arr, B({0xEE, 0xC3, 0xA9}));
}

TEST(Encodings, CodePageRangeErrors) {
  Encoding* E = Encoding::GetEncoding(1251);
  TBytes Empty, Arr(4, 0);
  struct {
    TBytes* Dest;
    int32_t CharIndex, CharCount, ByteIndex;
    const char* Msg;
  } Cases[] = {
      {&Empty, 1, 1, 0, "invalid destination array"},
      {&Arr, 1, 1, 4, "invalid destination index [4]"},
      {&Arr, 1, 1, -1, "invalid destination index [-1]"},
      {&Arr, 0, 1, 0, "character index out of bounds [0]"},
      {&Arr, 2, 3, 0, "invalid count [3]"},
  };
  // In the table, the character index counts from 1 so 0 is out of bounds, a count running past
  // the end of the text is refused, an empty array is refused, and a destination index below 0 or
  // at the array size is refused.
  for (const auto& C : Cases) {
    try {
      E->GetWideBytesRange(u"abc", C.CharIndex, C.CharCount, *C.Dest, C.ByteIndex);
      ADD_FAILURE() << "no error for " << C.Msg;
    } catch (const EEncodingError& X) {
      EXPECT_EQ(X.Message(), C.Msg);
    }
  }
  // A count of 0 returns 0 before the destination index is checked, so index 9 raises nothing.
  EXPECT_EQ(E->GetWideBytesRange(u"abc", 2, 0, Arr, 9), 0);  // nothing to write
  // Characters 2 and 3 give one byte each, written at indexes 1 and 2; bytes 0 and 3 keep their
  // zeros.
  EXPECT_EQ(E->GetWideBytesRange(u"a\u0416c", 2, 2, Arr, 1), 2);
  EXPECT_EQ(Arr, B({0, 0xC6, 'c', 0}));
  try {
    // In the bytes-to-text form the index counts from 0, and 2 equals the length of the data, so
    // it is refused.
    E->GetWideStringRange(B({1, 2}), 2, 1);
    ADD_FAILURE() << "no error";
  } catch (const EEncodingError& X) {
    EXPECT_EQ(X.Message(), "invalid destination index [2]");
  }
  // A count of 100 over two bytes is cut to the data rather than refused.
  EXPECT_EQ(E->GetWideStringRange(B({0xC6, 0x41}), 0, 100), u"\u0416A");  // kept inside
  EXPECT_EQ(E->GetWideStringRange(B({0xC6}), 0, 0), u"");
}

TEST(Encodings, SourceRangesStayInsideTheData) {
  Encoding* U8 = Encoding::GetUTF8();
  TBytes Data = B({'a', 'b', 'c'});
  // Byte indexes count from 0 and ranges are cut to the data: from 1 only "bc" is left, from 5
  // nothing, and -2 with count 3 covers bytes -2 to 0, of which only "a" lies inside.
  EXPECT_EQ(U8->GetAnsiStringRange(Data, 1, 1000), "bc");
  EXPECT_EQ(U8->GetAnsiStringRange(Data, 5, 2), "");
  EXPECT_EQ(U8->GetAnsiStringRange(Data, -2, 3), "a");
  // Three bytes hold one whole unit; 'a' then 'b' read low byte first give 0x6261.
  EXPECT_EQ(Encoding::GetUnicode()->GetWideStringRange(Data, 0, 1 << 30), u"\u6261");
  // From byte 2 only one byte is left, not a whole unit, so the text is empty.
  EXPECT_EQ(Encoding::GetBigEndianUnicode()->GetWideStringRange(Data, 2, 7), u"");
  TBytes Out(8, 0);
  // Source character indexes count from 1: from 2 in "abc" two characters remain, giving 2 bytes.
  EXPECT_EQ(U8->GetBytesRange("abc", 2, 100, Out, 0), 2);
  EXPECT_EQ(Encoding::GetUnicode()->GetWideBytesRange(u"ab", 2, 100, Out, 0), 2);
  // ConvertRange takes a byte index from 0, so index 2 yields only 'c'.
  EXPECT_EQ(Encoding::ConvertRange(U8, U8, Data, 2, 100), B({'c'}));
}

// UTF-16 bytes to UTF-8 text: the ASCII-only shortcut gives what the
// conversion through the wide string gives, in both byte orders.
TEST(Encodings, Utf16BytesToTextAgreeWithTheWideRoute) {
  const TBytes Cases[] = {
      B({'a', 0, 'b', 0}),           B({'a', 0, 0, 0, 'b', 0}),   B({0x7F, 0, 0x80, 0}),
      B({'a', 0, 0xE9, 0}),          B({0x3D, 0xD8, 0x00, 0xDE}), B({'x', 0, 'y'}),
      B({0x00, 'a', 0x00, 'b'}),     B({}),                       B({0x00, 0xD8, 'a', 0}),
  };
  for (Encoding* E : {Encoding::GetUnicode(), Encoding::GetBigEndianUnicode()}) {
    for (const TBytes& C : Cases) {
      for (int32_t Index : {0, 1, 2}) {
        // For the short cases Count can drop below 0 (-1 and -2 for the empty one), and both
        // routes must treat that alike.
        const int32_t Count = int32_t(C.size()) - Index;
        EXPECT_EQ(E->GetAnsiStringRange(C, Index, Count),
                  Utf16ToUtf8(E->GetWideStringRange(C, Index, Count)))
            << "case of " << C.size() << " bytes from " << Index;
      }
    }
  }
  EXPECT_EQ(Encoding::GetUnicode()->GetAnsiStringRange(B({'o', 0, 'k', 0}), 0, 4), "ok");
  EXPECT_EQ(Encoding::GetBigEndianUnicode()->GetAnsiStringRange(B({0, 'o', 0, 'k'}), 0, 4), "ok");
  EXPECT_EQ(Encoding::GetUnicode()->GetAnsiStringRange(B({0xE9, 0}), 0, 2), "\xC3\xA9");
}

TEST(Encodings, ConvertBetweenEncodings) {
  Encoding* Cyr = Encoding::GetEncoding(1251);
  Encoding* Koi = Encoding::GetEncoding(20866);
  // "Жук" in 1251 and in KOI8-R
  EXPECT_EQ(Encoding::Convert(Cyr, Koi, B({0xC6, 0xF3, 0xEA})), B({0xF6, 0xD5, 0xCB}));
  EXPECT_EQ(Encoding::Convert(Cyr, Encoding::GetUTF8(), B({0xC6})), B({0xD0, 0x96}));
  // One byte is taken from index 1 and written as one big-endian unit of two bytes.
  EXPECT_EQ(Encoding::ConvertRange(Cyr, Encoding::GetBigEndianUnicode(), B({1, 0xC6, 2}), 1, 1),
            B({0x04, 0x16}));
  // the same object copies bytes unchanged, valid or not
  EXPECT_EQ(Encoding::Convert(Encoding::GetUTF8(), Encoding::GetUTF8(), B({0xFF, 0xC3})),
            B({0xFF, 0xC3}));
  // not representable: "?"
  EXPECT_EQ(Encoding::Convert(Encoding::GetUTF8(), Cyr, B({0xE6, 0xBC, 0xA2, 'x'})), B({'?', 'x'}));
}

TEST(Encodings, StatefulCodePage) {
  // ISO-2022-JP switches character sets inside the text and back at its end.
  Encoding* E = Encoding::GetEncoding(50220);
  ASSERT_TRUE(E->Is<CodePageEncoding>());
  // Skipped rather than failed when the system converter lacks the page.
  if (!static_cast<CodePageEncoding*>(E)->Converter->Available())
    GTEST_SKIP() << "the system converter lacks ISO-2022-JP";
  WideString W = u"a\u3042\U0001F600b";
  TBytes Bytes = E->GetWideBytes(W);
  // The supplementary character cannot be written in this page and becomes '?', so decoding gives
  // '?' back in its place.
  EXPECT_EQ(Bytes, B({'a', 0x1B, '$', 'B', 0x24, 0x22, 0x1B, '(', 'B', '?', 'b'}));
  EXPECT_EQ(E->GetWideString(Bytes), u"a\u3042?b");
}

TEST(Encodings, UnknownCodePageFailsInConversion) {
  Encoding* E = Encoding::GetEncoding(4242);  // no such page: found, fails later
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E, Encoding::GetEncoding(4242));
  // The failure shows only once bytes must be converted; empty text gives empty bytes without
  // raising.
  EXPECT_THROW(E->GetBytes("a"), EEncodingError);
  EXPECT_THROW(E->GetWideString(B({'a'})), EEncodingError);
  EXPECT_TRUE(E->GetWideBytes(u"").empty());
}

TEST(Encodings, AbstractOperations) {
  // The base class implements none of the conversions.
  Encoding E;
  EXPECT_THROW(E.GetBytes("a"), EAbstractError);
  EXPECT_THROW(E.GetString(B({1})), EAbstractError);
  EXPECT_THROW(E.GetWideString(B({1})), EAbstractError);
}

struct TUtf8Case {
  std::vector<int> In;
  std::u16string Out;
};

TEST(Utf, Utf8ToUtf16IllFormed) {
  // Each ill-formed or cut-short sequence gives one '?', each stray continuation byte gives its
  // own, and the bytes after a bad lead are read afresh, as the 0x41 in the first row shows.
  const TUtf8Case Cases[] = {
      {{0xC3, 0x41}, u"?A"},
      {{0xC0, 0x80}, u"?"},                     // overlong two-byte form
      {{0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},
      {{0x80}, u"?"},
      {{0x80, 0xBF, 0x41}, u"??A"},             // each stray continuation byte
      {{0xE0, 0x80, 0x80}, u"?"},               // overlong three-byte form
      {{0xED, 0xA0, 0x80}, u"?"},               // a surrogate
      {{0xEF, 0xBF, 0xBD}, u"\uFFFD"},
      {{0xEF, 0xBF, 0xBE}, u"\uFFFE"},          // non-characters are characters
      {{0xEF, 0xBF, 0xBF}, u"\uFFFF"},
      {{0xF0, 0x8F, 0xBF, 0xBF}, u"?"},         // overlong four-byte form
      {{0xF4, 0x90, 0x80, 0x80}, u"?"},         // above U+10FFFF
      {{0xF4, 0x8F, 0xBF, 0xBF}, u"\U0010FFFF"},
      {{0xE2, 0x82}, u"?"},                     // cut short at the end
      {{0xE2, 0x82, 0x41, 0x42}, u"?AB"},
      {{0xF8, 0x88, 0x80, 0x80, 0x80, 0x41}, u"?A"},  // five leading ones
      {{0xFE, 0x41}, u"?A"},
      {{0xFF, 0x41}, u"?A"},
      {{0xDF, 0xBF}, u"\u07FF"},
      {{0x41, 0x00, 0x42}, std::u16string(u"A\0B", 3)},
      {{}, u""},
  };
  for (const auto& C : Cases) {
    std::string S(C.In.begin(), C.In.end());
    EXPECT_EQ(Utf8ToUtf16(S), C.Out) << "case with " << C.In.size() << " bytes, first "
                                     << (C.In.empty() ? -1 : C.In[0]);
    // The form that keeps its buffer gives the same text, whatever the
    // buffer held before (here a longer text).
    WideString Kept = u"a longer text left from the value before";
    // The form with an output argument must replace the old contents, not append to them.
    Utf8ToUtf16(Kept, reinterpret_cast<const uint8_t*>(S.data()), S.size());
    EXPECT_EQ(Kept, C.Out) << "kept buffer, case with " << C.In.size() << " bytes";
  }
}

TEST(Utf, Utf16ToUtf8DropsUnpairedSurrogates) {
  struct {
    std::u16string In;
    std::string Out;
  } Cases[] = {
      {std::u16string{0xD800, 0x41}, "A"},
      {std::u16string{0xDC00}, ""},
      {std::u16string{0x41, 0xDBFF}, "A"},
      {std::u16string{0xDC00, 0xD800}, ""},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"", ""},
      // runs of ASCII around other characters and surrogates
      {u"abcdefg\u00e9hij\U0001F600klmn\u0100",
       "abcdefg\xC3\xA9hij\xF0\x9F\x98\x80klmn\xC4\x80"},
      {std::u16string(u"abcd") + char16_t(0xD800) + u"efghijkl" + char16_t(0xDC00) + u"m",
       "abcdefghijklm"},
      {u"\u007f\u007f\u007f\u0080abcd", "\x7F\x7F\x7F\xC2\x80" "abcd"},
  };
  // Unpaired surrogates are dropped with no replacement character.
  for (const auto& C : Cases) EXPECT_EQ(Utf16ToUtf8(C.In), C.Out);
  // Stored little-endian bytes convert alike, appended to what the text
  // holds already.
  for (const auto& C : Cases) {
    // Builds the little-endian byte form of the same units; AppendUtf16LEToUtf8 takes its count in
    // units, not bytes.
    std::vector<uint8_t> Bytes;
    for (char16_t U : C.In) {
      Bytes.push_back(uint8_t(U & 0xFF));
      Bytes.push_back(uint8_t(U >> 8));
    }
    std::string Out = "ab";
    const bool Whole = AppendUtf16LEToUtf8(Out, Bytes.data(), C.In.size());
    EXPECT_EQ(Out, "ab" + C.Out);
    // It tells whether a unit was left out: only a surrogate is.
    EXPECT_EQ(Whole, Utf8ToUtf16(C.Out) == C.In);
  }
}

TEST(Utf, Latin1AppendsAsUtf8) {
  const uint8_t Bytes[] = {'A', 0x7F, 0x80, 0xE9, 0xFF};
  std::string Out = "x";
  // Each byte becomes the code point of the same value, taking two UTF-8 bytes from 0x80 up; a
  // count of 0 leaves the text as it was.
  AppendLatin1ToUtf8(Out, Bytes, sizeof(Bytes));
  EXPECT_EQ(Out, "xA\x7F\xC2\x80\xC3\xA9\xC3\xBF");
  AppendLatin1ToUtf8(Out, Bytes, 0);
  EXPECT_EQ(Out, "xA\x7F\xC2\x80\xC3\xA9\xC3\xBF");
}

TEST(Utf, TerminatedConversions) {
  const std::u16string W = u"a\u00e9\U0001F600";  // 1 + 2 + 4 bytes
  // The result counts the terminating zero: 1 + 2 + 4 bytes of text plus 1 gives 8. A null source
  // gives 0 whatever its count.
  EXPECT_EQ(Utf16ToUtf8Terminated(nullptr, 0, W.data(), W.size()), 8u);
  EXPECT_EQ(Utf16ToUtf8Terminated(nullptr, 0, nullptr, 3), 0u);
  struct {
    uint32_t Max, Result;
    const char* Text;
  } Cases[] = {
      {0, 0, nullptr}, {1, 1, ""}, {2, 2, "a"}, {3, 2, "a"}, {4, 4, "a\xc3\xa9"},
      {7, 4, "a\xc3\xa9"}, {8, 8, "a\xc3\xa9\xF0\x9F\x98\x80"}, {20, 8, "a\xc3\xa9\xF0\x9F\x98\x80"},
  };
  // Only whole characters are written: with room for 3 the 2-byte character does not fit beside
  // the terminator, so 2 bytes ("a" and the zero) are written, and a limit of 0 writes nothing at
  // all.
  for (const auto& C : Cases) {
    std::vector<uint8_t> Buf(24, 0xEE);
    EXPECT_EQ(Utf16ToUtf8Terminated(Buf.data(), C.Max, W.data(), W.size()), C.Result) << C.Max;
    if (!C.Text) {
      EXPECT_EQ(Buf[0], 0xEE) << "wrote into a zero-sized buffer";
      continue;
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(Buf.data()), C.Text);
    // Buf[C.Max] lies just past the allowed room and must keep its 0xEE.
    EXPECT_EQ(Buf[C.Max], 0xEE);
  }
  const std::string S = "a\xc3\xa9\xF0\x9F\x98\x80";  // 1 + 1 + 2 units
  const auto* P = reinterpret_cast<const uint8_t*>(S.data());
  // 4 units plus the terminator give 5; with room for 4 the pair needs 2 units beside the
  // terminator and is left out, giving 3.
  EXPECT_EQ(Utf8ToUtf16Terminated(nullptr, 0, P, S.size()), 5u);
  struct {
    uint32_t Max, Result;
  } U[] = {{0, 0}, {1, 1}, {3, 3}, {4, 3}, {5, 5}};
  for (const auto& C : U) {
    std::vector<char16_t> Buf(8, 0xEEEE);
    EXPECT_EQ(Utf8ToUtf16Terminated(Buf.data(), C.Max, P, S.size()), C.Result) << C.Max;
    if (C.Max == 0) {
      EXPECT_EQ(Buf[0], 0xEEEE);
    } else {
      // When any room is given, the last unit written is the terminator.
      EXPECT_EQ(Buf[C.Result - 1], 0);
    }
    EXPECT_EQ(Buf[C.Max], 0xEEEE);
  }
}

TEST(Utf, BufferConversions) {
  const std::u16string W = u"ab\u00e9";  // head "ab", tail é (2 bytes)
  struct {
    uint32_t DestBytes;
    std::string Want;
  } Cases[] = {
      {0, ""},             // nothing written, no wrap-around
      {1, ""},             // the head is cut short: no tail behind it
      {2, "a"},
      {3, "ab?"},          // head fits, the tail does not: one "?"
      {4, "ab\xc3\xa9"},
      {9, "ab\xc3\xa9"},
  };
  for (const auto& C : Cases) {
    std::vector<uint8_t> Buf(12, 0xEE);
    // The returned count has no terminator; Buf[C.DestBytes] is the first byte past the room the
    // call was given.
    uint32_t N = Utf16ToUtf8Buffer(Buf.data(), C.DestBytes, W.data(), W.size());
    EXPECT_EQ(std::string(Buf.begin(), Buf.begin() + N), C.Want) << C.DestBytes;
    EXPECT_EQ(Buf[C.DestBytes], 0xEE) << "wrote past " << C.DestBytes;
  }
  // With no buffer the call returns the 4 bytes that "ab" and the 2-byte character would take.
  EXPECT_EQ(Utf16ToUtf8Buffer(nullptr, 0, W.data(), W.size()), 4u);
  std::vector<uint8_t> One(2, 0xEE);
  EXPECT_EQ(Utf16ToUtf8Buffer(One.data(), 1, u"x", 1), 1u);  // the tail alone
  EXPECT_EQ(One[0], 'x');
  const std::u16string Pair = u"\U0001F600";
  std::vector<uint8_t> P4(5, 0xEE);
  // A surrogate pair takes exactly 4 bytes and fits in 4.
  EXPECT_EQ(Utf16ToUtf8Buffer(P4.data(), 4, Pair.data(), 2), 4u);
  EXPECT_EQ(P4[4], 0xEE);
  // trailing unpaired surrogates take no room from the text before them
  const std::u16string Lone = std::u16string(u"ab") + char16_t(0xD800) + char16_t(0xD800);
  std::vector<uint8_t> L(3, 0xEE);
  // The two unpaired surrogates after "ab" write nothing, so both letters still fit in 2 bytes.
  EXPECT_EQ(Utf16ToUtf8Buffer(L.data(), 2, Lone.data(), Lone.size()), 2u);
  EXPECT_EQ(std::string(L.begin(), L.begin() + 2), "ab");

  const std::string S = "ab\xF0\x9F\x98\x80";  // head "ab", tail a pair
  const auto* SP = reinterpret_cast<const uint8_t*>(S.data());
  struct {
    uint32_t DestUnits;
    std::u16string Want;
  } U[] = {{0, u""}, {1, u""}, {2, u"a"}, {3, u"ab"}, {4, u"ab\U0001F600"}};
  for (const auto& C : U) {
    std::vector<char16_t> Buf(8, 0xEEEE);
    // Unlike the UTF-8 writer, a pair that does not fit leaves no '?': with room for 3 only "ab"
    // is written.
    uint32_t N = Utf8ToUtf16Buffer(Buf.data(), C.DestUnits, SP, S.size());
    EXPECT_EQ(std::u16string(Buf.begin(), Buf.begin() + N), C.Want) << C.DestUnits;
    EXPECT_EQ(Buf[C.DestUnits], 0xEEEE) << "wrote past " << C.DestUnits;
  }
  // The sizing call counts 2 units for "ab" and 2 for the pair; empty input gives 0.
  EXPECT_EQ(Utf8ToUtf16Buffer(nullptr, 0, SP, S.size()), 4u);
  EXPECT_EQ(Utf8ToUtf16Buffer(nullptr, 0, SP, 0), 0u);
}

TEST(Utf, LastSequenceStart) {
  struct {
    std::vector<uint8_t> In;
    int32_t Want;
  } Cases[] = {
      {{}, -1},
      {{'a'}, 0},
      {{'a', 0xC3, 0xA9}, 1},
      {{0x80, 0x80}, 1},
      {{'a', 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 6},  // window of six exhausted
      {{'a', 0x80, 0x80, 0x80, 0x80, 0x80}, 0},
  };
  // The result is the index of the last lead byte. If none is found it is the index of the last
  // byte: two continuation bytes give 1, and six after 'a' give 6 because the search covers at
  // most six bytes ending at the last one, while five still reach 'a' at 0. Empty data gives -1.
  for (const auto& C : Cases)
    EXPECT_EQ(Utf8LastSequenceStart(C.In.data(), C.In.size()), C.Want) << C.In.size();
}

}  // namespace
