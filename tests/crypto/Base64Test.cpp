// Base64: the RFC 4648 examples, the lenient decoder (skipped bytes, missing
// fill, text after "="), the block core's counts, the stream forms across
// window boundaries, and a cross-check with Python's base64 module.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRBase64.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

namespace {

using namespace ax;

// Byte-for-byte conversions between std::string and TBytes, so cases can be written as string
// literals and results compared as text.
TBytes B(const std::string& S) { return TBytes(S.begin(), S.end()); }
std::string S(const TBytes& V) { return std::string(V.begin(), V.end()); }

TEST(Base64, EncodeRfcExamples) {
  // Each pair is checked in both directions, and the padding follows the leftover input bytes: "f"
  // is 8 bits, encoded as two characters plus "==", while "fo" is 16 bits, encoded as three
  // characters plus "=".
  const char* Cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                            {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (auto& C : Cases) {
    EXPECT_EQ(S(TBase64::Encode(B(C[0]))), C[1]);
    EXPECT_EQ(S(TBase64::Decode(B(C[1]))), C[0]);
  }
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, so this pins '+' and '/' as
  // the last two alphabet characters.
  EXPECT_EQ(S(TBase64::Encode(TBytes{0xFB, 0xFF, 0xBF})), "+/+/");
  // Offset 2 and count 3 select "foo" inside "xxfooyy".
  EXPECT_EQ(S(TBase64::EncodeRange(B("xxfooyy"), 2, 3)), "Zm9v");
}

TEST(Base64, LenientDecoding) {
  // Spaces, CR LF, '-', '_' and bytes such as 0x80 and 0xFF are skipped, not decoded. A missing
  // "=" is accepted. Decoding stops at the first "=", so "Zg==Zm9v" gives only "f". A lone "Z"
  // carries six bits, too few for a byte.
  const char* Cases[][2] = {
      {"Zm9v", "foo"},        {"Zm8=", "fo"},      {"Zm8", "fo"},
      {"Zm 9\r\nv", "foo"},   {"Zg==Zm9v", "f"},   {"Z", ""},
      {"====", ""},           {"Zm-9_v", "foo"},   {"\x80Zm9v\xff", "foo"},
      {"Zm9vYg", "foob"},     {"", ""}};
  for (auto& C : Cases) EXPECT_EQ(S(TBase64::Decode(B(C[0]))), C[1]) << C[0];
}

TEST(Base64, DecodeBlockCounts) {
  const TBytes In = B("Zm9vYg");
  TBytes Out(8, 0);
  int32_t OutCount = -1, Leftover = -1;
  bool End = false;
  // With End clear, only the complete group "Zm9v" is decoded: 3 bytes come out, and the 2
  // characters "Yg" are reported as left over for a later call.
  TBase64::DecodeBlock(In, 0, 6, Out, 0, OutCount, Leftover, End);
  EXPECT_EQ(OutCount, 3);
  EXPECT_EQ(Leftover, 2);
  EXPECT_FALSE(End);
  End = true;
  // With End set on entry, the trailing partial group is flushed: "Yg" holds 12 bits, enough for
  // one more byte, so 4 in all.
  TBase64::DecodeBlock(In, 0, 6, Out, 0, OutCount, Leftover, End);
  EXPECT_EQ(OutCount, 4);
  // At an output offset the count is relative to it.
  End = false;
  // The "=" turns End on, so End is also an output that reports that padding was reached.
  TBase64::DecodeBlock(B("Zm9v="), 0, 5, Out, 3, OutCount, Leftover, End);
  EXPECT_TRUE(End);
  EXPECT_EQ(OutCount, 3);
  EXPECT_EQ(S(TBytes(Out.begin() + 3, Out.begin() + 6)), "foo");
  // Ranges outside the arrays are refused, not read or written.
  TBytes Tiny(2);
  EXPECT_THROW(TBase64::DecodeBlock(In, 0, 6, Tiny, 0, OutCount, Leftover, End),
               Exception);
  EXPECT_THROW(TBase64::DecodeRange(In, 4, 3), Exception);
  int32_t EncCount = 0;
  EXPECT_THROW(TBase64::EncodeBlock(B("abcd"), 0, 4, Tiny, 0, EncCount), Exception);
  TBytes Enc(10, '.');
  // The dots left at index 0 and index 9 show that exactly the eight characters "YWJjZA==" were
  // written, starting at offset 1.
  TBase64::EncodeBlock(B("abcd"), 0, 4, Enc, 1, EncCount);
  EXPECT_EQ(EncCount, 8);
  EXPECT_EQ(S(Enc), ".YWJjZA==.");
}

TEST(Base64, StreamsRoundTripAcrossWindows) {
  std::mt19937 Rng(5);
  // The lengths put data sizes on both sides of 65536 bytes, plus the empty and one-byte cases.
  for (int32_t Len : {0, 1, 65535, 65536, 200000}) {
    TBytes Data(static_cast<size_t>(Len));
    for (auto& C : Data) C = static_cast<uint8_t>(Rng());
    TBytesStream In(Data), Enc;
    TBase64::EncodeStream(&In, &Enc);
    EXPECT_EQ(Enc.DataBytes(), TBase64::Encode(Data)) << Len;
    // Enc is rewound so the decoder reads the encoded text from its start.
    Enc.SetPosition(0);
    TBytesStream Dec;
    TBase64::DecodeStream(&Enc, &Dec);
    EXPECT_EQ(Dec.DataBytes(), Data) << Len;
  }
}

TEST(Base64, DecodeStreamWithGroupsSplitBetweenWindows) {
  // Line breaks every 76 characters put the window ends inside groups.
  std::mt19937 Rng(6);
  TBytes Data(150000);
  for (auto& C : Data) C = static_cast<uint8_t>(Rng());
  const TBytes Enc = TBase64::Encode(Data);
  TBytes Lines;
  // 150000 bytes encode to 200000 characters, cut into 2632 lines of at most 76; std::min keeps
  // the last line, which is 44 characters long, inside the buffer.
  for (size_t I = 0; I < Enc.size(); I += 76) {
    Lines.insert(Lines.end(), Enc.begin() + I, Enc.begin() + std::min(Enc.size(), I + 76));
    Lines.push_back('\r');
    Lines.push_back('\n');
  }
  TBytesStream In(Lines), Out;
  // Anything already past the end of the output is cut off.
  Out.WriteBuffer(TBytes(400000, 'x'));
  Out.SetPosition(0);
  TBase64::DecodeStream(&In, &Out);
  // Out held 400000 bytes before the call but must end up exactly as long as the 150000 decoded
  // bytes.
  EXPECT_EQ(Out.DataBytes(), Data);
  EXPECT_EQ(Out.DataBytes(), TBase64::Decode(Lines));
}

TEST(Base64, DecodeStreamPassesOverWindowsWithoutAGroup) {
  // A full window of line breaks, then the data: must end, and decode it.
  TBytes In(65535 * 2 + 10, '\n');
  // This 'Z' is completed by "m9vYmFy" only after 131069 more newlines, giving "Zm9vYmFy", which
  // decodes to "foobar".
  In[10] = 'Z';  // one character of a group, then a long run of nothing
  const TBytes Tail = B("m9vYmFy");
  In.insert(In.end(), Tail.begin(), Tail.end());
  TBytesStream Src(In), Dst;
  TBase64::DecodeStream(&Src, &Dst);
  EXPECT_EQ(S(Dst.DataBytes()), "foobar");
  EXPECT_EQ(Dst.DataBytes(), TBase64::Decode(In));
  // Only line breaks.
  TBytesStream Blank(TBytes(65535 * 3, '\n')), Dst2;
  TBase64::DecodeStream(&Blank, &Dst2);
  EXPECT_EQ(Dst2.Size(), 0);
}

TEST(Base64, StreamArgumentsAreChecked) {
  TBytesStream A, Bs;
  // The unary plus turns each captureless lambda into a plain function pointer, so both fit in one
  // initializer list. Each function is then tried with a null source, a null destination, and one
  // stream used as both.
  for (auto Call : {+[](TStream* X, TStream* Y) { TBase64::EncodeStream(X, Y); },
                    +[](TStream* X, TStream* Y) { TBase64::DecodeStream(X, Y); }}) {
    for (auto [X, Y] : {std::pair<TStream*, TStream*>{nullptr, &Bs},
                        {&A, nullptr},
                        {&A, &A}}) {
      try {
        Call(X, Y);
        ADD_FAILURE() << "no error";
      } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Invalid input arguments");
      }
    }
  }
}

TEST(Base64, MatchesPythonBase64) {
  std::mt19937 Rng(7);
  std::vector<TBytes> Inputs;
  for (int32_t Len = 0; Len < 70; ++Len) {
    TBytes D(static_cast<size_t>(Len));
    for (auto& C : D) C = static_cast<uint8_t>(Rng());
    Inputs.push_back(D);
  }
  std::string Input;
  // Each input becomes a line of "x" followed by its hex; the script strips the line and drops
  // that first character before calling bytes.fromhex.
  for (auto& D : Inputs) Input += "x" + testtools::HexOf(D) + "\n";
  const testtools::TCommandResult Py = testtools::RunPython(
      "import base64,sys\n"
      "for l in open(sys.argv[1]): print(base64.b64encode(bytes.fromhex(l.strip()[1:])).decode())\n",
      Input);
  if (!Py.Ok()) GTEST_SKIP() << "python3 is not available";
  const std::string& Out = Py.Out;
  std::istringstream Lines(Out);
  std::string Line;
  for (auto& D : Inputs) {
    // Stops the test if Python printed fewer lines than there are inputs.
    ASSERT_TRUE(std::getline(Lines, Line));
    EXPECT_EQ(S(TBase64::Encode(D)), Line) << D.size();
    EXPECT_EQ(TBase64::Decode(B(Line)), D) << D.size();
  }
}

}  // namespace
