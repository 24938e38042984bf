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

// The digits of a day count written as a number text: a decimal text with an
// optional sign, fraction and exponent, blanks around it allowed. A base
// prefix (0x), a currency sign or a thousands separator makes it no number,
// and a blank text is none: false for those.
bool ParseDayCountDigits(const std::string& Text, char Sep, std::string& S, int32_t& FracDigits,
                         bool& Negative);

// The day count a number text writes (as ParseDayCountDigits reads it), as
// the nearest double; false for a text that is no such number.
bool TryDayCountText(const std::string& Text, char Sep, double& Days);

}  // namespace ax
