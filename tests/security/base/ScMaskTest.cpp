// Wildcard masks: compilation errors and matching.
#include <gtest/gtest.h>

#include <string>

#include "rtl/Exceptions.h"
#include "security/base/ScUtils.h"

namespace {

using namespace ax;

TEST(ScMask, MatchesTable) {
  struct {
    const char* Mask;
    const char* Name;
    bool Match;
  } Cases[] = {
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "WWW.Example.COM", true},
      {"*.example.com", "a.b.c.example.com", true},
      {"*.example.com", ".example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "www.example.com.evil", false},
      {"*.example.com", "www.example.co", false},
      {"*?", "", true},
      {"*?", "anything", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "DX", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "x", false},  // a set needs a character
      {"[a-c]", "B", true},
      {"[a-c]", "d", false},
      {"[ab-d]", "c", true},    // the range starts from the previous character
      {"[ab-d-f]", "e", true},  // a second range starts from it again
      {"[c-a]z", "bz", false},  // a range whose end is below its start adds nothing
      {"[c-a]z", "cz", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "abcabc", true},
      {"a*b*c", "acb", false},
      {"a*", "a", true},
      {"a*", "", false},
      {"*", "", true},
      {"**x", "yyx", true},
      {"*a?c", "abcabc", true},  // backtracking past a first candidate
      {"*a?c", "abcabac", false},
      {"*[0-9]", "host7", true},
      {"*[0-9]", "host", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(MatchesMask(C.Name, C.Mask), C.Match) << C.Mask << " / " << C.Name;
  // The name ends at its first NUL.
  EXPECT_TRUE(MatchesMask(std::string("abc\0def", 7), "abc"));
}

TEST(ScMask, InvalidMasksNameThePosition) {
  struct {
    const char* Mask;
    const char* Message;
  } Cases[] = {
      {"[-a]", "'[-a]' is an invalid mask at (2)"},
      {"[]", "'[]' is an invalid mask at (2)"},
      {"[!]", "'[!]' is an invalid mask at (3)"},
      {"[ab", "'[ab' is an invalid mask at (4)"},
      {"x[a-", "'x[a-' is an invalid mask at (5)"},
  };
  for (const auto& C : Cases) {
    try {
      TScMask M(C.Mask);
      ADD_FAILURE() << C.Mask << " compiled";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), C.Message);
      EXPECT_EQ(E.ClassName(), "Exception");
    }
  }
}

TEST(ScMask, AtMostThirtyStarGroups) {
  std::string Thirty;
  for (int I = 0; I < 30; ++I) Thirty += "*a";
  TScMask M(Thirty);
  EXPECT_TRUE(M.Matches(std::string(30, 'a')));
  EXPECT_TRUE(M.Matches("xaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxaxa"));
  EXPECT_FALSE(M.Matches(std::string(29, 'a')));
  // The 31st group is the final element after a trailing "*".
  EXPECT_THROW(TScMask(Thirty + "*"), Exception);
  EXPECT_THROW(TScMask(Thirty + "*b"), Exception);
  // "*?" adds no group of its own.
  EXPECT_NO_THROW(TScMask(Thirty + "?"));
}

TEST(ScMask, MatchingManyStarsOnALongNameEnds) {
  // Backtracking is bounded by the stack of groups; a hostile pattern and
  // name must still finish.
  std::string Mask;
  for (int I = 0; I < 12; ++I) Mask += "*a";
  Mask += "b";
  EXPECT_FALSE(MatchesMask(std::string(60, 'a'), Mask));
  EXPECT_TRUE(MatchesMask(std::string(60, 'a') + "b", Mask));
}

}  // namespace
