/*
 * Implements fixed-point currency arithmetic and conversions on the raw count of 1/10,000 units.
 * Each operation widens to a 128-bit integer, computes exactly, rounds half to even through
 * DivHalfEven where a division drops digits, and narrows back through Narrow, which raises
 * EOverflow. Doubles are split into an exact integer mantissa and power of two, so rounding to
 * four decimals happens once. Text is read into significant digits and a decimal exponent, then
 * rounded at the fourth decimal. The throwing forms wrap the noexcept Try forms and share the
 * float parser's error message.
 */
#include "rtl/Currency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

using i128 = __int128;

[[noreturn]] void RaiseOverflow() { throw EOverflow("Floating point overflow"); }

// The one range check for the 128-bit results of the throwing operations; anything outside int64_t
// raises EOverflow.
int64_t Narrow(i128 V) {
  if (V > INT64_MAX || V < INT64_MIN) RaiseOverflow();
  return static_cast<int64_t>(V);
}

// N / D rounded half to even; D != 0.
i128 DivHalfEven(i128 N, i128 D) {
  // With D made positive, the sign of the quotient depends on N alone.
  if (D < 0) {
    N = -N;
    D = -D;
  }
  bool Neg = N < 0;
  i128 A = Neg ? -N : N;
  // Working on the magnitude keeps the truncating / and % from giving a negative remainder.
  i128 Q = A / D, R = A % D;
  i128 Twice = R * 2;
  // 25/10 gives Q=2 and Twice=10=D, and 2 is even, so the result stays 2; 35/10 gives odd Q=3 and
  // rounds to 4; -25/10 gives -2.
  if (Twice > D || (Twice == D && (Q & 1))) ++Q;
  return Neg ? -Q : Q;
}

// The float parser's message, so that every number text fails alike.
std::string InvalidFloatText(const std::string& S) {
  return Format(SInvalidFloat, {ValueInMessage(S)});
}

}  // namespace

// The 128-bit product cannot wrap before the check; N = 10^15 gives 10^19 units, above INT64_MAX,
// so it raises EOverflow.
Currency Currency::FromInt64(int64_t N) { return Currency{Narrow(i128(N) * Scale)}; }

Currency operator+(Currency A, Currency B) { return Currency{Narrow(i128(A.Value) + B.Value)}; }
Currency operator-(Currency A, Currency B) { return Currency{Narrow(i128(A.Value) - B.Value)}; }
Currency operator-(Currency A) { return Currency{Narrow(-i128(A.Value))}; }
Currency operator*(Currency A, Currency B) {
  // Both raw values carry the 10,000 scale, so the product is divided by it once. For 1.5 × 2.5:
  // 15000 × 25000 / 10000 = 37500, which is 3.75; 0.0001 × 0.5 gives 5000/10000, a tie that rounds
  // to even 0.
  return Currency{Narrow(DivHalfEven(i128(A.Value) * B.Value, Currency::Scale))};
}
Currency operator*(Currency A, int64_t B) { return Currency{Narrow(i128(A.Value) * B)}; }
Currency operator/(Currency A, Currency B) {
  if (B.Value == 0) throw EZeroDivide("Floating point division by zero");
  // Scaling the numerator first keeps four decimals in the quotient: 1/3 gives 10000 × 10000 /
  // 30000 = 3333.33, rounded to 3333, which is 0.3333.
  return Currency{Narrow(DivHalfEven(i128(A.Value) * Currency::Scale, B.Value))};
}
// If the checked sum throws, the assignment never runs and A keeps its old value.
Currency& operator+=(Currency& A, Currency B) { return A = A + B; }
Currency& operator-=(Currency& A, Currency B) { return A = A - B; }

bool TryFloatToCurr(double Value, Currency& Result) noexcept {
  if (!std::isfinite(Value)) return false;
  if (Value == 0) {
    Result = Currency{0};
    return true;
  }
  // Exact: Value = M × 2^E with an integer M of at most 53 bits.
  int E = 0;
  // frexp puts the magnitude into [0.5, 1), so ldexp by 53 yields an exact integer in [2^52,
  // 2^53). For 1.5: Frac 0.75 and E 1 give M = 3 × 2^51 and E = -52.
  double Frac = std::frexp(std::fabs(Value), &E);
  int64_t M = static_cast<int64_t>(std::ldexp(Frac, 53));
  E -= 53;
  // This bound keeps the left shift below 2^87. Exponents from 0 to 20 still fail the final range
  // test, because M × 10,000 already exceeds 2^63.
  if (E > 20) return false;  // far beyond the range
  i128 N = i128(M) * Currency::Scale;
  i128 Q;
  if (E >= 0) {
    Q = N << E;
  } else if (-E >= 120) {
    Q = 0;  // below half a unit
  } else {
    int Shift = -E;
    // Q is the truncated unit count, R holds the bits shifted out and Half is half a unit. With
    // Shift 3, N = 20 gives Q 2 and R 4 = Half, so Q stays even at 2; N = 28 gives Q 3 and rounds
    // to 4.
    Q = N >> Shift;
    i128 R = N - (Q << Shift);
    i128 Half = i128(1) << (Shift - 1);
    if (R > Half || (R == Half && (Q & 1))) ++Q;
  }
  // Rounding works on the magnitude, so -x always rounds to the negation of x.
  if (Value < 0) Q = -Q;
  if (Q > INT64_MAX || Q < INT64_MIN) return false;
  Result = Currency{static_cast<int64_t>(Q)};
  return true;
}

Currency FloatToCurr(double Value) {
  Currency C;
  if (!TryFloatToCurr(Value, C)) {
    char Buf[64];
    // The %.15g text of any double, including inf and nan, fits in 64 bytes.
    std::snprintf(Buf, sizeof Buf, "%.15g", Value);
    throw EConvertError(InvalidFloatText(Buf));
  }
  return C;
}

double CurrToFloat(Currency Value) noexcept {
  // Split so that both halves convert exactly; one rounding at the division.
  return static_cast<double>(static_cast<long double>(Value.Value) / 10000.0L);
}

long double CurrToExtended(Currency Value) noexcept {
  return static_cast<long double>(Value.Value) / 10000.0L;
}

// The quotient is below 10^15 in magnitude, so the cast cannot lose bits. 2.5 gives 2, 3.5 gives 4
// and -2.5 gives -2.
int64_t CurrToInt64Round(Currency Value) noexcept {
  return static_cast<int64_t>(DivHalfEven(Value.Value, Currency::Scale));
}

// C++ division truncates toward zero, so -2.5 (raw -25000) gives -2.
int64_t CurrToInt64Trunc(Currency Value) noexcept { return Value.Value / Currency::Scale; }

std::string CurrToStr(Currency Value) { return CurrToStr(Value, FormatSettings()); }

std::string CurrToStr(Currency Value, const TFormatSettings& Settings) {
  // Taking the magnitude in unsigned arithmetic lets INT64_MIN become 2^63 without signed
  // overflow.
  uint64_t Mag = Value.Value < 0 ? 0 - static_cast<uint64_t>(Value.Value)
                                 : static_cast<uint64_t>(Value.Value);
  std::string S = Value.Value < 0 ? "-" : "";
  S += std::to_string(Mag / 10000);
  unsigned Frac = static_cast<unsigned>(Mag % 10000);
  if (Frac != 0) {
    char Buf[8];
    // Zero padding keeps each digit's place, so a fraction of 5 units reads "0005" and trims to
    // "0005" → "0005"; 5000 units read "5000" and trim to "5". Raw -1 therefore prints "-0.0001".
    std::snprintf(Buf, sizeof Buf, "%04u", Frac);
    std::string F(Buf);
    while (!F.empty() && F.back() == '0') F.pop_back();
    S += Settings.DecimalSeparator;
    S += F;
  }
  return S;
}

bool TryStrToCurr(const std::string& S, Currency& Result) noexcept {
  return TryStrToCurr(S, Result, FormatSettings());
}

bool TryStrToCurr(const std::string& S, Currency& Result, const TFormatSettings& Settings) noexcept {
  size_t I = 0, N = S.size();
  // Bytes 1 to 32 count as blanks; C > 0 excludes NUL and, where char is signed, bytes above 127.
  auto Blank = [](char C) { return C > 0 && C <= ' '; };
  while (I < N && Blank(S[I])) ++I;
  bool Neg = false;
  if (I < N && (S[I] == '+' || S[I] == '-')) Neg = S[I++] == '-';
  // Significant digits (leading zeros skipped) and the power of ten they carry.
  std::string Digits;
  // Digits holds at most 40 significant digits and the value is Digits × 10^Exp.
  int64_t Exp = 0;
  bool Any = false, Point = false;
  for (; I < N; ++I) {
    char C = S[I];
    if (C >= '0' && C <= '9') {
      Any = true;
      // Leading zeros are not stored, but after the point they still move the exponent: "0.005"
      // gives Digits "5" and Exp -3.
      if (Digits.empty() && C == '0') {
        if (Point) --Exp;
        continue;
      }
      if (Digits.size() < 40) {
        Digits += C;
        if (Point) --Exp;
      } else if (!Point) {
        ++Exp;  // a digit beyond any possible range; only its weight counts
      } else if (C != '0') {
        Digits.back() = Digits.back() == '0' ? '1' : Digits.back();  // sticky
      }
    } else if (C == Settings.DecimalSeparator && !Point) {
      Point = true;
    } else {
      break;
    }
  }
  // Text with no digit at all, such as "", "-" or ".", fails; "0." and ".0" pass.
  if (!Any) return false;
  if (I < N && (S[I] == 'e' || S[I] == 'E')) {
    ++I;
    bool ENeg = false;
    if (I < N && (S[I] == '+' || S[I] == '-')) ENeg = S[I++] == '-';
    // An exponent marker needs at least one digit. Accumulation stops once EV reaches 100000, so a
    // huge exponent cannot overflow but still lands far out of range.
    if (I >= N || S[I] < '0' || S[I] > '9') return false;
    int64_t EV = 0;
    for (; I < N && S[I] >= '0' && S[I] <= '9'; ++I)
      if (EV < 100000) EV = EV * 10 + (S[I] - '0');
    Exp += ENeg ? -EV : EV;
  }
  while (I < N && Blank(S[I])) ++I;
  if (I != N) return false;
  // All digits were zero ("-0", "0.000"), so the result is zero and the sign is dropped.
  if (Digits.empty()) {
    Result = Currency{0};
    return true;
  }
  // Value = Digits × 10^Exp; units = Digits × 10^(Exp + 4).
  int64_t K = Exp + 4;
  i128 Units = 0;
  if (K >= 0) {
    // A count above 20 digits is out of range in any case, and the limit keeps Units far inside
    // 128 bits.
    if (static_cast<int64_t>(Digits.size()) + K > 20) return false;
    for (char C : Digits) Units = Units * 10 + (C - '0');
    for (int64_t J = 0; J < K; ++J) Units *= 10;
  } else {
    // Keep digits form the whole units, Digits[Keep] is the first dropped digit, and any later
    // nonzero digit is sticky. "0.00005" has Digits "5" and K -1, so Keep is 0, First is 5 and
    // Units 0 is even, giving 0. "0.00015" keeps 1 and rounds the odd tie to 2, which is 0.0002.
    int64_t Keep = static_cast<int64_t>(Digits.size()) + K;  // digits before the cut
    if (Keep > 20) return false;
    for (int64_t J = 0; J < Keep; ++J) Units = Units * 10 + (Digits[J] - '0');
    int First = Keep >= 0 ? Digits[Keep] - '0' : 0;
    bool Sticky = false;
    for (int64_t J = std::max<int64_t>(Keep + 1, 0); J < static_cast<int64_t>(Digits.size()); ++J)
      if (Digits[J] != '0') Sticky = true;
    if (Keep < 0) Sticky = true, First = 0;  // everything lies below half a unit
    if (First > 5 || (First == 5 && (Sticky || (Units & 1)))) ++Units;
  }
  if (Neg) Units = -Units;
  // The sign is applied before this test, so -922337203685477.5808 is accepted.
  if (Units > INT64_MAX || Units < INT64_MIN) return false;
  Result = Currency{static_cast<int64_t>(Units)};
  return true;
}

Currency StrToCurr(const std::string& S) { return StrToCurr(S, FormatSettings()); }

Currency StrToCurr(const std::string& S, const TFormatSettings& Settings) {
  Currency C;
  // The message quotes S through ValueInMessage, the same wording that FloatToCurr uses.
  if (!TryStrToCurr(S, C, Settings)) throw EConvertError(InvalidFloatText(S));
  return C;
}

}  // namespace ax
