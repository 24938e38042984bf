#include "rtl/DecimalText.h"

#include <gtest/gtest.h>

#include <string>

using namespace ax;

namespace {

std::string WithNul(const char* Before, const char* After) {
  return std::string(Before) + '\0' + After;
}

}  // namespace

// Blanks around a number's text are the codes 1 to 32; a NUL is none, and a
// text that holds one anywhere is no number, for each reader of the digits.
TEST(DecimalText, NulIsNoBlankAroundANumber) {
  const std::string NoNumbers[] = {WithNul("", "42"),   WithNul("42", ""),    WithNul("4", "2"),
                                   WithNul(" ", "42"),  WithNul("42", " "),   WithNul("", "-1.25"),
                                   WithNul("", ""),     WithNul("+", "42"),   WithNul("42e", "1")};
  for (const std::string& Text : NoNumbers) {
    std::string S;
    int32_t FracDigits = 0;
    bool Negative = false, Overflow = false;
    uint64_t Magnitude = 0;
    double Days = 0;
    EXPECT_FALSE(ParseDayCountDigits(Text, '.', S, FracDigits, Negative)) << Text.size();
    EXPECT_FALSE(TryRoundDecimalText(Text, '.', Negative, Magnitude, Overflow)) << Text.size();
    EXPECT_FALSE(Overflow);
    EXPECT_FALSE(TryDayCountText(Text, '.', Days)) << Text.size();
  }
  // Blanks and control characters around the digits are dropped.
  for (const char* Text : {" 42", "42 ", "\t42\r\n", "\x01" "42" "\x1f"}) {
    bool Negative = true, Overflow = false;
    uint64_t Magnitude = 0;
    ASSERT_TRUE(TryRoundDecimalText(Text, '.', Negative, Magnitude, Overflow)) << Text;
    EXPECT_FALSE(Negative);
    EXPECT_EQ(Magnitude, 42u) << Text;
  }
}
