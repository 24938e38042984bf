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

// A number rounds to the largest Double up to just short of the midpoint
// between it and 2^1024; at the midpoint the tie goes to the even neighbour,
// 2^1024, an infinity.
TEST(DecimalText, NearestDoubleRoundsToTheLargestUpToTheMidpoint) {
  const long double Midpoint = 0x1.fffffffffffff8p+1023L;
  const struct {
    long double X;
    double Want;
  } Cases[] = {
      {DBL_MAX, DBL_MAX},
      {1.7976931348623158e308L, DBL_MAX},
      {std::nextafter(Midpoint, 0.0L), DBL_MAX},
      {-std::nextafter(Midpoint, 0.0L), -DBL_MAX},
      {Midpoint, HUGE_VAL},
      {-Midpoint, -HUGE_VAL},
      {0x1p1024L, HUGE_VAL},
      {1e4000L, HUGE_VAL},
      {-HUGE_VALL, -HUGE_VAL},
      {1.5L, 1.5},
      {DBL_TRUE_MIN, DBL_TRUE_MIN},
  };
  for (const auto& C : Cases) EXPECT_EQ(NearestDouble(C.X), C.Want) << C.X;
  EXPECT_TRUE(std::isnan(NearestDouble(std::numeric_limits<long double>::quiet_NaN())));
}

// A text whose extended value is the Double midpoint may still lie short of
// it: the digits decide.
TEST(DecimalText, TextShortOfTheDoubleMidpointIsDecidedOnEveryDigit) {
  const std::string Midpoint =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017"
      "977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273"
      "854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704"
      "342711559699508093042880177904174497792";
  std::string JustShort = Midpoint;
  JustShort.back() = '1';
  const struct {
    std::string Text;
    bool Short;
  } Cases[] = {
      {JustShort, true},
      {" -" + JustShort + ".9999 ", true},
      {"1.7976931348623158e308", true},
      {"1.7976931348623157E+308", true},
      {Midpoint, false},
      {Midpoint + ".0000", false},
      {Midpoint + ".0001", false},
      {"-" + Midpoint, false},
      {"1.7976931348623159e308", false},
      {"1e400", false},
      {"", false},
      {"+-1", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(DecimalTextShortOfDoubleOverflow(C.Text), C.Short) << C.Text;
  // The Single's bound is not the Double's.
  EXPECT_TRUE(DecimalTextShortOfDoubleOverflow("3.5e38"));
  EXPECT_FALSE(DecimalTextShortOfSingleOverflow("3.5e38"));
}
