// Currency: a fixed-point number held as a signed 64-bit count of 1/10,000.
// Every conversion that must drop digits rounds half to even (banker's
// rounding); results outside the 64-bit range raise EOverflow.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/FormatSettings.h"

namespace ax {

struct Currency {
  int64_t Value = 0;  // the amount times 10,000

  static constexpr int64_t Scale = 10000;
  static constexpr Currency FromRaw(int64_t Raw) noexcept { return Currency{Raw}; }
  // The whole amount N (N × 10,000 units); EOverflow when it does not fit.
  static Currency FromInt64(int64_t N);

  friend constexpr bool operator==(Currency A, Currency B) noexcept { return A.Value == B.Value; }
  friend constexpr auto operator<=>(Currency A, Currency B) noexcept { return A.Value <=> B.Value; }
};

// The range of a currency: -922337203685477.5808 .. 922337203685477.5807.
constexpr Currency MinCurrency{INT64_MIN};
constexpr Currency MaxCurrency{INT64_MAX};

// Arithmetic. Sums, differences and products that leave the range raise
// EOverflow "Floating point overflow"; products and quotients are rounded
// half to even to four decimals; division by zero raises EZeroDivide
// "Floating point division by zero".
Currency operator+(Currency A, Currency B);
Currency operator-(Currency A, Currency B);
Currency operator-(Currency A);
Currency operator*(Currency A, Currency B);
Currency operator/(Currency A, Currency B);
Currency operator*(Currency A, int64_t B);
Currency& operator+=(Currency& A, Currency B);
Currency& operator-=(Currency& A, Currency B);

// Floats. FloatToCurr rounds half to even to four decimals (of the binary
// value); a value outside the range or not a number raises EConvertError.
bool TryFloatToCurr(double Value, Currency& Result) noexcept;
Currency FloatToCurr(double Value);
double CurrToFloat(Currency Value) noexcept;
long double CurrToExtended(Currency Value) noexcept;

// Rounds to a whole number, half to even (raw units stay multiples of 10,000).
int64_t CurrToInt64Round(Currency Value) noexcept;
// Cuts the fraction (toward zero).
int64_t CurrToInt64Trunc(Currency Value) noexcept;

// Text. CurrToStr writes the shortest exact form: a "-" for negative values,
// the integer digits and, when the fraction is not zero, the decimal separator
// and up to four decimals without trailing zeros ("12.5", "-0.0001", "7").
std::string CurrToStr(Currency Value);
std::string CurrToStr(Currency Value, const TFormatSettings& Settings);
// StrToCurr reads optional blanks, a sign, digits with one decimal separator
// and an optional exponent ("1.5E3"); more than four decimals are rounded half
// to even. Failure raises EConvertError with the float parser's message
// (SInvalidFloat).
bool TryStrToCurr(const std::string& S, Currency& Result) noexcept;
bool TryStrToCurr(const std::string& S, Currency& Result, const TFormatSettings& Settings) noexcept;
Currency StrToCurr(const std::string& S);
Currency StrToCurr(const std::string& S, const TFormatSettings& Settings);

}  // namespace ax
