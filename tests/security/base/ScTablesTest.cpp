// The data tables of the constants unit.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "crypto/ScConsts.h"

namespace {

using namespace ax;

TEST(ScTables, MimeTypes) {
  EXPECT_STREQ(ScMimeTypes[0].Extension, ".aac");
  EXPECT_STREQ(ScMimeTypes[0].MimeType, "audio/mp4");
  EXPECT_STREQ(ScMimeTypes[ScMimeTypeCount - 1].Extension, ".mht");
  EXPECT_STREQ(ScMimeTypes[ScMimeTypeCount - 1].MimeType, "message/rfc822");
  std::set<std::string> Seen;
  for (const auto& R : ScMimeTypes) {
    EXPECT_EQ(R.Extension[0], '.');
    EXPECT_NE(std::strchr(R.MimeType, '/'), nullptr) << R.Extension;
    EXPECT_TRUE(Seen.insert(R.Extension).second) << R.Extension << " twice";
  }
}

TEST(ScTables, OneTimePasswordDictionary) {
  // RFC 2289 appendix D: the words of one to three letters come first
  // ("A" to "YOU"), then those of four ("ABED" to "YOKE").
  struct {
    int Index;
    const char* Word;
  } Cases[] = {{0, "A"}, {1, "ABE"}, {570, "YOU"}, {571, "ABED"}, {2047, "YOKE"}};
  for (const auto& C : Cases) EXPECT_STREQ(ScOTPWords[C.Index], C.Word) << C.Index;
  std::set<std::string> Seen;
  for (const char* W : ScOTPWords) {
    const size_t N = std::strlen(W);
    EXPECT_TRUE(N >= 1 && N <= 4) << W;
    EXPECT_TRUE(Seen.insert(W).second) << W;
  }
}

}  // namespace
