// Decimal number texts read digit by digit: the digits a decimal text writes
// and the day count a date column reads from a number text.
#pragma once

#include <cstdint>
#include <string>

namespace ax {

// The digits of a decimal text (a sign, digits with the separator, an
// optional exponent): S the digits with the separator removed, FracDigits
// how many of them follow it; false for any other text.
bool ParseDecimalDigits(const std::string& Text, char Sep, std::string& S, int32_t& FracDigits,
                        bool& Negative);

// The shortest text that reads back as X, the digits Python's repr gives,
// written as std::to_chars writes it (positional or with an exponent,
// whichever is shorter). A whole number written positionally shows those
// digits followed by zeros, not every digit of its binary value: 2^70 is
// "1180591620717411300000", not "1180591620717411303424".
std::string ShortestDecimalText(double X);
std::string ShortestDecimalText(float X);

// The midpoint between the largest Single and 2^128: a number at or past it
// rounds (to nearest, ties to even) to a Single's infinity, one short of it
// to the largest Single.
inline constexpr double kSingleOverflowMidpoint = 0x1.ffffffp+127;

// The Single nearest X, ties to even: the largest Single of X's sign for a
// number past it but short of kSingleOverflowMidpoint, the infinity of X's
// sign at or past that. A NaN stays a NaN.
float NearestSingle(long double X);
// The same for a Double: the largest Double short of the midpoint between it
// and 2^1024, 2^1024 - 2^970, an infinity at or past it.
double NearestDouble(long double X);

// Whether the number a decimal text writes (blanks around it and a sign
// allowed) is short of kSingleOverflowMidpoint, decided on every digit: the
// double of "340282356779733661637539395458142568447" is the midpoint, the
// number itself rounds to the largest Single. False for a text that is no
// such number.
bool DecimalTextShortOfSingleOverflow(const std::string& Text);
// The same for the Double midpoint: the extended value of
// "1797693134862315807937289714053034150799...7791" is that midpoint, the
// number itself rounds to the largest Double.
bool DecimalTextShortOfDoubleOverflow(const std::string& Text);

// The Single nearest the decimal number a text writes (blanks, codes 1 to
// 32, around it; a sign; digits with "." and an optional exponent), rounded
// once on every digit: "1.0000000596046447753906250000000000000001" is
// 1.0000001, though its double, the midpoint below it, ties to 1. False for
// any other text and for a number past a Single's range either way.
bool TryNearestSingleOfText(const std::string& Text, float& X);

// The digits of a number text as a number column reads it (a day count, a
// Decimal): a decimal text with an optional sign, fraction and exponent,
// blanks (codes 1 to 32) around it allowed. A NUL anywhere, a base prefix (0x), a currency sign or a
// thousands separator makes it no number, and a blank text is none: false
// for those.
bool ParseDayCountDigits(const std::string& Text, char Sep, std::string& S, int32_t& FracDigits,
                         bool& Negative);

// The whole number nearest the decimal a number text writes (as
// ParseDayCountDigits reads it), ties to even, decided on every digit of the
// text: one of more digits than a double carries is not rounded twice
// ("0.5000000000000000000001" is 1, though its double 0.5 rounds to 0).
// Negative tells the sign, Magnitude the size. False for a text that is no
// such number; Overflow set as well when its whole part passes 64 bits.
bool TryRoundDecimalText(const std::string& Text, char Sep, bool& Negative, uint64_t& Magnitude,
                         bool& Overflow);

// The day count a number text writes (as ParseDayCountDigits reads it), as
// the nearest double; false for a text that is no such number.
bool TryDayCountText(const std::string& Text, char Sep, double& Days);

}  // namespace ax
