// Code-page conversions against the golden table that gen/encodings_gen.py
// writes from Python's codecs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/CREncoding.h"

namespace {

using namespace ax;

// Reads one golden field: hex items of a fixed width joined by '.', with "-" standing for an empty
// sequence; an item of the wrong width is reported but still converted.
std::vector<uint16_t> ParseHex(const std::string& S, int Width) {
  std::vector<uint16_t> R;
  if (S == "-") return R;
  std::stringstream In(S);
  std::string Item;
  while (std::getline(In, Item, '.')) {
    EXPECT_EQ(Item.size(), size_t(Width)) << S;
    R.push_back(uint16_t(std::stoul(Item, nullptr, 16)));
  }
  return R;
}

// Inverse of ParseHex for failure messages; width 2 masks each value to its low byte, and an empty
// list prints as "-" to match the golden spelling.
std::string Show(const std::vector<uint16_t>& V, int Width) {
  std::string R;
  char Buf[8];
  for (auto X : V) {
    if (Width == 2) X &= 0xFF;
    std::snprintf(Buf, sizeof Buf, Width == 2 ? "%02X." : "%04X.", X);
    R += Buf;
  }
  // Drops the final '.' separator.
  if (!R.empty()) R.pop_back();
  return R.empty() ? "-" : R;
}

// One golden row: Kind is the first letter of the row's first word, and A and B are its two hex
// fields.
struct TGoldenLine {
  char Kind;
  std::string A, B;
};

// Rows are grouped by code page: a "cp N kind" header starts page N and records whether kind is
// "single", a "utf" header switches to key 0 for the UTF rows, and any other row joins the current
// key; blank lines and '#' lines are skipped, and rows before any header go under key 0.
std::map<uint32_t, std::pair<bool, std::vector<TGoldenLine>>> LoadGolden() {
  std::map<uint32_t, std::pair<bool, std::vector<TGoldenLine>>> R;
  std::ifstream F(std::string(ACCESS_SOURCE_DIR "/tests/core/gen/encodings.golden"));
  EXPECT_TRUE(F.good()) << "encodings.golden is missing";
  std::string Line;
  uint32_t Cp = 0;
  while (std::getline(F, Line)) {
    if (Line.empty() || Line[0] == '#') continue;
    std::stringstream In(Line);
    std::string Kind, A, B;
    In >> Kind >> A >> B;
    if (Kind == "utf") {
      Cp = 0;
    } else if (Kind == "cp") {
      Cp = uint32_t(std::stoul(A));
      R[Cp].first = B == "single";
    } else {
      R[Cp].second.push_back({Kind[0], A, B});
    }
  }
  return R;
}

class CodePageGolden : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CodePageGolden, MatchesPythonCodecs) {
  // Loaded once and shared by every parameter of the suite.
  static const auto Golden = LoadGolden();
  uint32_t Cp = GetParam();
  auto It = Golden.find(Cp);
  ASSERT_NE(It, Golden.end()) << "no golden rows for " << Cp;
  CodePageEncoding E(Cp);
  ASSERT_TRUE(E.Converter->Available()) << "the system converter lacks code page " << Cp;
  EXPECT_EQ(E.IsSingleByte, It->second.first);
  int Failures = 0;
  for (const auto& L : It->second.second) {
    // 'd' rows decode bytes to UTF-16 units; any other kind is treated as an encode row from units
    // to bytes.
    if (L.Kind == 'd') {
      auto Bytes16 = ParseHex(L.A, 2);
      TBytes Bytes(Bytes16.begin(), Bytes16.end());
      auto Want = ParseHex(L.B, 4);
      WideString Got = E.GetWideString(Bytes);
      std::vector<uint16_t> GotV(Got.begin(), Got.end());
      // Every mismatch counts toward Failures, but only the first 20 for a page are reported, so
      // one broken table does not flood the log.
      if (GotV != Want && ++Failures <= 20)
        ADD_FAILURE() << "cp" << Cp << " decode " << L.A << ": got " << Show(GotV, 4)
                      << " want " << L.B;
    } else {
      auto U = ParseHex(L.A, 4);
      WideString W(U.begin(), U.end());
      auto Want = ParseHex(L.B, 2);
      TBytes Got = E.GetWideBytes(W);
      std::vector<uint16_t> GotV(Got.begin(), Got.end());
      if (GotV != Want && ++Failures <= 20)
        ADD_FAILURE() << "cp" << Cp << " encode " << L.A << ": got " << Show(GotV, 2)
                      << " want " << L.B;
    }
  }
  EXPECT_EQ(Failures, 0);
}

// Utf16ToUtf8 and Utf8ToUtf16 over random text, with the same conversions
// through the UTF-8 encoding object and the buffer routines.
TEST(Utf8Golden, MatchesPythonCodecs) {
  static const auto Golden = LoadGolden();
  auto It = Golden.find(0);
  ASSERT_NE(It, Golden.end());
  // More than 100 rows guards against an empty or cut-off UTF section passing silently.
  ASSERT_GT(It->second.second.size(), 100u);
  for (const auto& L : It->second.second) {
    if (L.Kind == 'w') {
      auto U = ParseHex(L.A, 4);
      WideString W(U.begin(), U.end());
      auto Want = ParseHex(L.B, 2);
      AnsiString Got = Utf16ToUtf8(W);
      EXPECT_EQ(Show(std::vector<uint16_t>(Got.begin(), Got.end()), 2), L.B) << L.A;
      // The buffer is one byte longer than needed and filled with 0xEE; the call may use exactly
      // Want.size() bytes, and the last byte shows whether it wrote further.
      std::vector<uint8_t> Buf(Want.size() + 1, 0xEE);
      uint32_t N = Utf16ToUtf8Buffer(Buf.data(), uint32_t(Want.size()), W.data(),
                                     uint32_t(W.size()));
      EXPECT_EQ(N, Want.size()) << L.A;
      EXPECT_EQ(Buf.back(), 0xEE) << "wrote past the end for " << L.A;
      // With no buffer the call returns the size it would need.
      EXPECT_EQ(Utf16ToUtf8Buffer(nullptr, 0, W.data(), uint32_t(W.size())), Want.size());
    } else if (L.Kind == 'v') {
      auto B = ParseHex(L.A, 2);
      TBytes Bytes(B.begin(), B.end());
      auto Want = ParseHex(L.B, 4);
      WideString Got = Encoding::GetUTF8()->GetWideString(Bytes);
      EXPECT_EQ(Show(std::vector<uint16_t>(Got.begin(), Got.end()), 4), L.B) << L.A;
      // Same check for the 16-bit direction, with 0xEEEE as the marker unit.
      std::vector<char16_t> Buf(Want.size() + 1, 0xEEEE);
      uint32_t N = Utf8ToUtf16Buffer(Buf.data(), uint32_t(Want.size()), Bytes.data(),
                                     uint32_t(Bytes.size()));
      EXPECT_EQ(N, Want.size()) << L.A;
      EXPECT_EQ(Buf.back(), 0xEEEE) << "wrote past the end for " << L.A;
    }
  }
}

// Each listed page must have a golden section and a system converter, or its test fails.
INSTANTIATE_TEST_SUITE_P(Pages, CodePageGolden,
                         ::testing::Values(874u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u,
                                           1257u, 1258u, 932u, 936u, 949u, 950u));

}  // namespace
