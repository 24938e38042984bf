#include "rtl/DecimalText.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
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

// A number rounds to the largest Single up to just short of the midpoint
// between it and 2^128; at the midpoint the tie goes to the even neighbour,
// 2^128, an infinity.
TEST(DecimalText, NearestSingleRoundsToTheLargestUpToTheMidpoint) {
  const long double Midpoint = kSingleOverflowMidpoint;
  const struct {
    long double X;
    float Want;
  } Cases[] = {
      {FLT_MAX, FLT_MAX},
      {3.4028235e38L, FLT_MAX},
      {std::nextafter(Midpoint, 0.0L), FLT_MAX},
      {-std::nextafter(Midpoint, 0.0L), -FLT_MAX},
      {Midpoint, HUGE_VALF},
      {-Midpoint, -HUGE_VALF},
      {0x1p128L, HUGE_VALF},
      {1e4000L, HUGE_VALF},
      {HUGE_VALL, HUGE_VALF},
      {1.5L, 1.5f},
      {FLT_TRUE_MIN, FLT_TRUE_MIN},
  };
  for (const auto& C : Cases) EXPECT_EQ(NearestSingle(C.X), C.Want) << double(C.X);
  EXPECT_TRUE(std::isnan(NearestSingle(std::numeric_limits<long double>::quiet_NaN())));
}

// The digits decide where a double cannot: every text here but the
// shortest has the midpoint for its double.
TEST(DecimalText, TextShortOfTheSingleMidpointIsDecidedOnEveryDigit) {
  const struct {
    const char* Text;
    bool Short;
  } Cases[] = {
      {"340282356779733661637539395458142568447", true},
      {" -340282356779733661637539395458142568447.9999 ", true},
      {"+3.40282356779733661637539395458142568447E+38", true},
      {"3.4028235e38", true},
      {"340282356779733661637539395458142568448", false},
      {"340282356779733661637539395458142568448.0000", false},
      {"340282356779733661637539395458142568448.0001", false},
      {"-340282356779733661637539395458142568449", false},
      {"3.5e38", false},
      {"", false},
      {"  ", false},
      {"+-1", false},
      {"1e38x", false},
      {"0x1p127", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(DecimalTextShortOfSingleOverflow(C.Text), C.Short) << C.Text;
  EXPECT_FALSE(DecimalTextShortOfSingleOverflow(WithNul("3.4e38", "")));
}
