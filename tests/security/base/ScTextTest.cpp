// Text services: list splitting, Base32, line streams, character sets and the
// URL and mail-address helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/CREncoding.h"
#include "rtl/Classes.h"
#include "rtl/Streams.h"
#include "crypto/ScConsts.h"
#include "security/base/ScUtils.h"

namespace {

using namespace ax;

// B and S convert between a string and a byte vector, byte for byte, with no decoding.
TBytes B(const std::string& S) { return TBytes(S.begin(), S.end()); }
std::string S(const TBytes& B) { return std::string(B.begin(), B.end()); }

TEST(ScText, SplitToStrings) {
  TStringList L;
  // With true, spaces, tabs and CR LF around each item are trimmed and empty items are dropped, so
  // the trailing " " gives nothing.
  SplitToStrings(&L, " a ,\t b\r\n,,c , ", ',', true);
  ASSERT_EQ(L.Count(), 3);
  EXPECT_EQ(L[0], "a");
  EXPECT_EQ(L[1], "b");
  EXPECT_EQ(L[2], "c");
  // With false the items are not trimmed, but the empty item between ",," is still dropped. The
  // list is cleared first, so the count is 2, not 5.
  SplitToStrings(&L, " a ,,b", ',', false);
  ASSERT_EQ(L.Count(), 2);
  EXPECT_EQ(L[0], " a ");
  // Empty input leaves the list empty.
  SplitToStrings(&L, "", ',', true);
  EXPECT_EQ(L.Count(), 0);
  try {
    // A null list throws seInvalidInputArgs rather than being ignored.
    SplitToStrings(nullptr, "a", ',', true);
    FAIL();
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seInvalidInputArgs);
  }
}

// RFC 4648 section 10 and the lengths of partial groups.
TEST(ScText, Base32Encode) {
  // Each group of 5 bytes becomes 8 symbols, and a partial group is padded with "=" to 8. For "f"
  // (0x66 = 01100110) the symbols are 01100=12 'M' and 11000=24 'Y', followed by six '='.
  struct {
    const char* Plain;
    const char* Encoded;
  } Cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(S(TBase32::Encode(B(C.Plain))), C.Encoded) << C.Plain;
    EXPECT_EQ(S(TBase32::Decode(B(C.Encoded))), C.Plain) << C.Encoded;
  }
}

TEST(ScText, Base32DecodeSkipsWhatIsNotInTheAlphabet) {
  // Lower-case letters are not in the alphabet: a lower-case secret gives
  // fewer bytes than its upper-case form.
  EXPECT_EQ(S(TBase32::Decode(B("MZXW6YTB"))), "fooba");
  EXPECT_EQ(TBase32::Decode(B("mzxw6ytb")).size(), 0u);
  // Only M, Z, 6, Y, T and B are kept. Six symbols make 30 bits, which is 3 whole bytes; the 6
  // bits left over are dropped.
  EXPECT_EQ(TBase32::Decode(B("MZxw6YTB")).size(), 3u);
  // The space, the '-' and both UTF-8 bytes of the accented letter are skipped, leaving MZXW6YTB.
  EXPECT_EQ(S(TBase32::Decode(B("MZX W6-YT\xC3\x80" "B"))), "fooba");
  // "=" ends decoding.
  EXPECT_EQ(S(TBase32::Decode(B("MZXQ====MZXW6YTB"))), "fo");
  // Bits left over are dropped.
  EXPECT_EQ(TBase32::Decode(B("M")).size(), 0u);
}

// Python's base64.b32encode both ways over every length up to 41.
TEST(ScText, Base32AgreesWithPython) {
  struct {
    const char* Hex;
    const char* Encoded;
  } Cases[] = {
#include "security/base/Base32Golden.inc"
  };
  for (const auto& C : Cases) {
    TBytes Data;
    // Reads the hex two digits at a time into bytes.
    for (const char* P = C.Hex; *P; P += 2) Data.push_back(uint8_t(std::stoi(std::string(P, 2), nullptr, 16)));
    EXPECT_EQ(S(TBase32::Encode(Data)), C.Encoded) << C.Hex;
    EXPECT_EQ(TBase32::Decode(B(C.Encoded)), Data) << C.Encoded;
  }
}

TEST(ScText, ReadLineEndings) {
  TMemoryStream M;
  // The text holds CR LF, lone LF and lone CR endings, a blank CR LF line, and a final line with
  // no ending.
  const std::string Text = "first\r\nsecond\nthird\rfourth\r\n\r\nlast";
  M.WriteBuffer(B(Text));
  M.SetPosition(0);
  TStreamUtils U;
  std::string Line;
  EXPECT_TRUE(U.ReadLine(&M, Line, -1, nullptr));
  EXPECT_EQ(Line, "first");
  // 5 characters plus CR LF gives 7.
  EXPECT_EQ(M.Position(), 7);
  EXPECT_TRUE(U.ReadLine(&M, Line, -1, nullptr));
  EXPECT_EQ(Line, "second");
  EXPECT_TRUE(U.ReadLine(&M, Line, -1, nullptr));
  EXPECT_EQ(Line, "third");
  EXPECT_TRUE(U.ReadLine(&M, Line, -1, nullptr));
  EXPECT_EQ(Line, "fourth");
  // A line of only CR LF reads as false with an empty line.
  Line = "stale";
  EXPECT_FALSE(U.ReadLine(&M, Line, -1, nullptr));
  EXPECT_EQ(Line, "");
  EXPECT_TRUE(U.ReadLine(&M, Line, -1, nullptr));
  EXPECT_EQ(Line, "last");
  // At the end of the stream the call returns false, and the position is the full size.
  EXPECT_FALSE(U.ReadLine(&M, Line, -1, nullptr));
  EXPECT_EQ(M.Position(), int64_t(Text.size()));
}

TEST(ScText, ReadLineLimitAndChunkBoundary) {
  TStreamUtils U;
  std::string Line;
  {
    TMemoryStream M;
    M.WriteBuffer(B("abcdefgh\nz"));
    M.SetPosition(0);
    // A limit of 3 returns "abc" and stops after the third byte; the next call reads on to the LF.
    EXPECT_TRUE(U.ReadLine(&M, Line, 3, nullptr));
    EXPECT_EQ(Line, "abc");
    EXPECT_EQ(M.Position(), 3);
    EXPECT_TRUE(U.ReadLine(&M, Line, -1, nullptr));
    EXPECT_EQ(Line, "defgh");
  }
  {
    // A CR that ends a chunk is consumed alone; its LF then reads as an
    // empty line.
    std::string Long(16383, 'x');
    TMemoryStream M;
    M.WriteBuffer(B(Long + "\r\nnext"));
    M.SetPosition(0);
    EXPECT_TRUE(U.ReadLine(&M, Line, -1, nullptr));
    EXPECT_EQ(Line.size(), 16383u);
    EXPECT_FALSE(U.ReadLine(&M, Line, -1, nullptr));
    EXPECT_TRUE(U.ReadLine(&M, Line, -1, nullptr));
    EXPECT_EQ(Line, "next");
  }
  {
    // A line longer than one chunk is read whole.
    std::string Long(40000, 'y');
    TMemoryStream M;
    M.WriteBuffer(B(Long + "\nend"));
    M.SetPosition(0);
    EXPECT_TRUE(U.ReadLine(&M, Line, -1, nullptr));
    EXPECT_EQ(Line, Long);
    // 40000 characters plus the LF gives 40001.
    EXPECT_EQ(M.Position(), 40001);
  }
}

TEST(ScText, ReadLineDecodesWithTheEncoding) {
  TMemoryStream M;
  M.WriteBuffer(TBytes{'a', 0xE9, '\n'});
  M.SetPosition(0);
  TStreamUtils U;
  std::string Line;
  // Code page 28591 is ISO-8859-1, so 0xE9 comes back as é in UTF-8 (C3 A9).
  EXPECT_TRUE(U.ReadLine(&M, Line, -1, Encoding::GetEncoding(28591)));
  EXPECT_EQ(Line, "a\xC3\xA9");
}

TEST(ScText, WriteLine) {
  TMemoryStream M;
  // An empty line writes just LF; the UTF-8 text is written as its 5 bytes plus LF, 7 bytes in
  // all.
  TStreamUtils::WriteLine(&M, "");
  TStreamUtils::WriteLine(&M, "caf\xC3\xA9");
  ASSERT_EQ(M.Size(), 7);
  TBytes Out(7);
  M.SetPosition(0);
  M.ReadBuffer(Out.data(), 7);
  EXPECT_EQ(Out, (TBytes{'\n', 'c', 'a', 'f', 0xC3, 0xA9, '\n'}));
}

TEST(ScText, CharsetTable) {
  EXPECT_EQ(ScCharsetCount, 405);
  EXPECT_STREQ(ScCharsets[0].Name, "");
  EXPECT_EQ(ScCharsets[0].CodePage, 0u);
  for (int I = 1; I < ScCharsetCount; ++I) {
    ASSERT_GT(std::strlen(ScCharsets[I].Name), 0u) << I;
    // Compares every pair, ignoring case, so no name occurs twice in any casing.
    for (int J = I + 1; J < ScCharsetCount; ++J)
      EXPECT_NE(CompareText(ScCharsets[I].Name, ScCharsets[J].Name), 0)
          << ScCharsets[I].Name << " occurs twice";
  }
  // Lookup ignores case; an unknown or empty name falls back to the default encoding.
  EXPECT_EQ(GetEncodingByCharset("utf-8"), Encoding::GetUTF8());
  EXPECT_EQ(GetEncodingByCharset("UTF-8"), Encoding::GetUTF8());
  EXPECT_EQ(GetEncodingByCharset("no-such-charset"), Encoding::GetDefault());
  EXPECT_EQ(GetEncodingByCharset(""), Encoding::GetDefault());
  EXPECT_EQ(GetEncodingByCharset("latin1"), Encoding::GetEncoding(28591));
  EXPECT_EQ(GetEncodingByCharset("csASCII"), Encoding::GetASCII());
  EXPECT_EQ(GetEncodingByCharset("unicodeFFFE"), Encoding::GetBigEndianUnicode());
}

TEST(ScText, SmallTextRoutines) {
  // Letters and "-._~" are kept. The space becomes %20, '/' becomes %2F, and each UTF-8 byte is
  // percent-encoded.
  EXPECT_EQ(EncodeUrl("a-b.c_d~e f/\xC3\xA9"), "a-b.c_d~e%20f%2F%C3%A9");
  std::string T = " a\tb  c ";
  // Only spaces are removed; the tab stays.
  RemoveSpaces(T);
  EXPECT_EQ(T, "a\tbc");
  EXPECT_TRUE(IsAsciiLetter('z'));
  EXPECT_FALSE(IsAsciiLetter('\xC3'));
  EXPECT_FALSE(IsAsciiLetter('1'));
  struct {
    const char* In;
    const char* Out;
  } Brackets[] = {{"", ""}, {"a@b", "<a@b>"}, {"<a@b", "<a@b>"}, {"a@b>", "<a@b>"},
                  {"<a@b>", "<a@b>"}, {"<", "<>"}};
  // A missing bracket is added on either side, "" stays empty and "<" becomes "<>".
  for (const auto& C : Brackets) EXPECT_EQ(EnsureAngleBrackets(C.In), C.Out) << C.In;
  struct {
    const char* In;
    const char* Out;
  } Quotes[] = {{"\"abc\" rest", "abc"}, {"\"open", "open"}, {"plain", "plain"}, {"", ""},
                {"\"\"", ""}};
  // Text inside a leading quote is returned and the rest is dropped; an unclosed quote yields the
  // remainder.
  for (const auto& C : Quotes) EXPECT_EQ(UnquoteText(C.In), C.Out) << C.In;
  // Positions are 1-based and 0 means not found. An empty set or a start past the end also gives
  // 0.
  EXPECT_EQ(FindFirstOf(",;", "ab;c,d", 1), 3);
  EXPECT_EQ(FindFirstOf(",;", "ab;c,d", 4), 5);
  EXPECT_EQ(FindFirstOf(",;", "abcd", 1), 0);
  EXPECT_EQ(FindFirstOf("", "abcd", 1), 0);
  EXPECT_EQ(FindFirstOf(",", "a,", 9), 0);
  // With an empty set the start itself is returned, 2 here, while a start past the end, 4, gives
  // 0.
  EXPECT_EQ(FindFirstNotOf(" ", "  x ", 1), 3);
  EXPECT_EQ(FindFirstNotOf("", "abc", 2), 2);
  EXPECT_EQ(FindFirstNotOf("", "abc", 4), 0);
  EXPECT_EQ(FindFirstNotOf(" ", "   ", 1), 0);
}

}  // namespace
