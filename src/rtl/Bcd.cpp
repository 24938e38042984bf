/*
 * Carries out every TBcd operation by unpacking records into Dec, a sign plus a digit vector
 * stored least significant first plus a count of places. The arithmetic then runs on Dec, and Fit
 * and ToBcd pack the result back. Fit rounds half to even so the result fits 64 digits and 63
 * places, and ToBcd writes it with the fewest digits. Parsing, integer, double and currency
 * conversions all pass through Dec in the same way, so the rounding and overflow rules are the
 * same everywhere. The helpers in the anonymous namespace hold no state; each public routine
 * builds its own Dec values.
 */
#include "rtl/Bcd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

using i128 = __int128;
using Mag = std::vector<uint8_t>;  // decimal digits, least significant first

// A decimal of any length: (-1)^Neg × M / 10^Places.
struct Dec {
  bool Neg = false;
  Mag M;
  int Places = 0;
};

[[noreturn]] void RaiseInvalid() { throw EBcdException("Invalid BCD value"); }
[[noreturn]] void RaiseOverflow() { throw EBcdOverflowException("BCD overflow"); }

void Norm(Mag& A) {
  while (!A.empty() && A.back() == 0) A.pop_back();
}

// Normalised inputs have no high zeros, so a longer vector is the larger number and only equal
// lengths need the digit-by-digit walk from the most significant end.
int Cmp(const Mag& A, const Mag& B) {  // both normalised
  if (A.size() != B.size()) return A.size() < B.size() ? -1 : 1;
  for (size_t I = A.size(); I-- > 0;)
    if (A[I] != B[I]) return A[I] < B[I] ? -1 : 1;
  return 0;
}

Mag Add(const Mag& A, const Mag& B) {
  Mag R;
  R.reserve(std::max(A.size(), B.size()) + 1);
  int Carry = 0;
  // The loop runs one more time while a carry is left, so 5 + 5 yields [0,1], which is 10.
  for (size_t I = 0; I < std::max(A.size(), B.size()) || Carry; ++I) {
    int S = Carry + (I < A.size() ? A[I] : 0) + (I < B.size() ? B[I] : 0);
    R.push_back(uint8_t(S % 10));
    Carry = S / 10;
  }
  Norm(R);
  return R;
}

// A must be at least B, otherwise the final borrow would be lost; AddDec and DivMod call it only
// after Cmp has checked this.
Mag Sub(const Mag& A, const Mag& B) {  // A >= B
  Mag R(A);
  int Borrow = 0;
  for (size_t I = 0; I < R.size(); ++I) {
    int S = R[I] - Borrow - (I < B.size() ? B[I] : 0);
    Borrow = S < 0;
    R[I] = uint8_t(S < 0 ? S + 10 : S);
  }
  Norm(R);
  return R;
}

Mag Mul(const Mag& A, const Mag& B) {
  if (A.empty() || B.empty()) return {};
  std::vector<uint32_t> T(A.size() + B.size(), 0);
  for (size_t I = 0; I < A.size(); ++I)
    for (size_t J = 0; J < B.size(); ++J) T[I + J] += uint32_t(A[I]) * B[J];
  Mag R(T.size());
  uint32_t Carry = 0;
  for (size_t I = 0; I < T.size(); ++I) {
    uint32_t S = T[I] + Carry;
    R[I] = uint8_t(S % 10);
    Carry = S / 10;
  }
  Norm(R);
  return R;
}

void ShiftUp(Mag& A, int N) {  // × 10^N
  // Zero stays empty rather than gaining zero digits, which keeps it normalised.
  if (!A.empty() && N > 0) A.insert(A.begin(), size_t(N), uint8_t(0));
}

// Q = A / B, R = A mod B; B non-zero.
void DivMod(const Mag& A, const Mag& B, Mag& Q, Mag& R) {
  Q.assign(A.size(), 0);
  R.clear();
  // Long division brings down one digit of A at a time, from the most significant end. R is always
  // below B before a digit is brought down, so each quotient digit D counted by repeated
  // subtraction is 0 to 9.
  for (size_t I = A.size(); I-- > 0;) {
    R.insert(R.begin(), A[I]);
    Norm(R);
    int D = 0;
    while (Cmp(R, B) >= 0) {
      R = Sub(R, B);
      ++D;
    }
    Q[I] = uint8_t(D);
  }
  Norm(Q);
  Norm(R);
}

// Drops digits until Places == NewPlaces, rounding half to even. Sticky tells
// that non-zero digits were already lost below the current last digit.
// Returns True when a non-zero digit was lost.
bool RoundTo(Dec& X, int NewPlaces, bool Sticky = false) {
  int Drop = X.Places - NewPlaces;
  if (Drop <= 0) return Sticky;
  int First = 0;
  bool Rest = Sticky;
  for (int I = 0; I < Drop && I < int(X.M.size()); ++I) {
    // Only the highest dropped digit decides the rounding direction; any non-zero digit below it
    // only breaks a tie. Example: 1.35, stored as [5,3,1] with 2 places, rounded to 1 place gives
    // First 5, keeps [3,1], which is odd, so it rounds up to 1.4, while 1.25 stays 1.2.
    if (I == Drop - 1) First = X.M[I];
    else if (X.M[I]) Rest = true;
  }
  // When more digits are dropped than are held, the whole value is below the last kept place.
  // First then stays 0 and the result is zero.
  if (Drop >= int(X.M.size())) X.M.clear();
  else X.M.erase(X.M.begin(), X.M.begin() + Drop);
  X.Places = NewPlaces;
  bool Odd = !X.M.empty() && (X.M[0] & 1);
  if (First > 5 || (First == 5 && (Rest || Odd))) X.M = Add(X.M, Mag{1});
  Norm(X.M);
  return First != 0 || Rest;
}

int IntDigits(const Dec& X) { return std::max<int>(int(X.M.size()) - X.Places, 0); }

// Brings X within 64 digits and 63 places.
void Fit(Dec& X, bool Sticky = false) {
  Norm(X.M);
  for (;;) {
    int Int = IntDigits(X);
    // The integer digits cannot be rounded away, so more than 64 of them is an overflow.
    if (Int > MaxFMTBcdFractionSize) RaiseOverflow();
    int Allowed = std::min(MaxFMTBcdPlaces, MaxFMTBcdFractionSize - Int);
    // The loop repeats because rounding can carry into a new integer digit (9.95 becomes 10.0).
    // That lowers Allowed, so another pass is needed; Sticky counts only for the first rounding.
    if (X.Places <= Allowed) break;
    RoundTo(X, Allowed, Sticky);
    Sticky = false;
  }
}

Dec FromBcd(const TBcd& B) {
  if (B.Precision > MaxFMTBcdFractionSize) RaiseInvalid();
  Dec X;
  X.Neg = B.IsNegative();
  X.Places = B.Places();
  X.M.reserve(B.Precision);
  // Record positions run most significant first, so reading from Precision-1 down to 0 fills M
  // least significant first. Bit 6 of the sign byte is masked out by Places().
  for (int I = B.Precision; I-- > 0;) {
    int D = B.Digit(I);
    if (D > 9) RaiseInvalid();
    X.M.push_back(uint8_t(D));
  }
  Norm(X.M);
  return X;
}

// Writes X (already fitted) with the least digits: no leading integer zeros.
TBcd ToBcd(const Dec& X) {
  TBcd R;
  int Len = int(X.M.size());
  // Digits are right-aligned so the last position holds the units of the lowest place. Example:
  // 0.0005 (M [5], 4 places) gets Precision 4 with digits 0005, and zero gets Precision 1 with all
  // digits 0.
  int Prec = std::max({Len, X.Places, 1});
  if (Prec > MaxFMTBcdFractionSize || X.Places > MaxFMTBcdPlaces) RaiseOverflow();
  R.Precision = uint8_t(Prec);
  for (int I = 0; I < Len; ++I) R.SetDigit(Prec - 1 - I, X.M[I]);
  // The sign bit is set only for a non-zero value, so results never carry a negative zero.
  R.SignSpecialPlaces = uint8_t(X.Places | ((X.Neg && !X.M.empty()) ? 0x80 : 0));
  return R;
}

// Both to the larger number of places.
void Align(Dec& A, Dec& B) {
  if (A.Places < B.Places) {
    // Example: 1.5 ([5,1], 1 place) aligned with 0.25 becomes [0,5,1] with 2 places, which is 150
    // hundredths.
    ShiftUp(A.M, B.Places - A.Places);
    A.Places = B.Places;
  } else if (B.Places < A.Places) {
    ShiftUp(B.M, A.Places - B.Places);
    B.Places = A.Places;
  }
}

Dec AddDec(Dec A, Dec B) {
  Align(A, B);
  Dec R;
  R.Places = A.Places;
  if (A.Neg == B.Neg) {
    R.M = Add(A.M, B.M);
    R.Neg = A.Neg;
  } else if (Cmp(A.M, B.M) >= 0) {
    R.M = Sub(A.M, B.M);
    R.Neg = A.Neg;
  } else {
    R.M = Sub(B.M, A.M);
    R.Neg = B.Neg;
  }
  return R;
}

bool ParseDec(const std::string& S, char Sep, Dec& X) {
  size_t I = 0, N = S.size();
  // Blank covers control characters and space (1 to 32), which may surround the number.
  auto Blank = [](char C) { return C > 0 && C <= ' '; };
  while (I < N && Blank(S[I])) ++I;
  X = Dec{};
  if (I < N && (S[I] == '+' || S[I] == '-')) X.Neg = S[I++] == '-';
  bool Any = false, Point = false;
  Mag Big;  // most significant first while reading
  for (; I < N; ++I) {
    char C = S[I];
    if (C >= '0' && C <= '9') {
      Any = true;
      if (Point) ++X.Places;
      // Leading zeros before the separator are skipped, while zeros after it are kept because they
      // count as places. Example: "007.50" gives digits 750 with 2 places.
      if (!Big.empty() || C != '0' || Point) Big.push_back(uint8_t(C - '0'));
    } else if (C == Sep && !Point) {
      Point = true;
    } else {
      break;
    }
  }
  while (I < N && Blank(S[I])) ++I;
  // A lone sign or separator has no digit (Any is false), and any other character left over, such
  // as a second separator, stops the loop before the end, so both fail.
  if (!Any || I != N) return false;
  X.M.assign(Big.rbegin(), Big.rend());
  // Fraction digits beyond any possible record: round them now so that an
  // absurd number of places cannot be carried further.
  if (X.Places > MaxFMTBcdFractionSize * 2) RoundTo(X, MaxFMTBcdFractionSize * 2);
  Norm(X.M);
  return true;
}

std::string DecDigits(const Dec& X) {  // most significant first, "" for zero
  std::string S;
  for (size_t I = X.M.size(); I-- > 0;) S += char('0' + X.M[I]);
  return S;
}

i128 ToInt128(const Dec& X) {  // X with Places == 0
  // Twenty digits is the most any 64-bit value can need, so longer magnitudes are rejected before
  // the i128 is built.
  if (X.M.size() > 20) RaiseOverflow();
  i128 V = 0;
  for (size_t I = X.M.size(); I-- > 0;) V = V * 10 + X.M[I];
  return X.Neg ? -V : V;
}

Dec FromMagnitude(uint64_t V, bool Neg) {
  Dec X;
  X.Neg = Neg;
  while (V) {
    X.M.push_back(uint8_t(V % 10));
    V /= 10;
  }
  return X;
}

}  // namespace

bool IsValidBcd(const TBcd& B) noexcept {
  if (B.Precision > MaxFMTBcdFractionSize) return false;
  for (int I = 0; I < B.Precision; ++I)
    if (B.Digit(I) > 9) return false;
  return true;
}

bool TryStrToBcd(const std::string& S, TBcd& Result) noexcept {
  return TryStrToBcd(S, Result, FormatSettings());
}

bool TryStrToBcd(const std::string& S, TBcd& Result, const TFormatSettings& Settings) noexcept {
  try {
    Dec X;
    // Fit may raise overflow for more than 64 integer digits; the catch turns that into False, as
    // for bad text.
    if (!ParseDec(S, Settings.DecimalSeparator, X)) return false;
    Fit(X);
    Result = ToBcd(X);
    return true;
  } catch (...) {
    return false;
  }
}

TBcd StrToBcd(const std::string& S) { return StrToBcd(S, FormatSettings()); }

TBcd StrToBcd(const std::string& S, const TFormatSettings& Settings) {
  Dec X;
  if (!ParseDec(S, Settings.DecimalSeparator, X))
    throw EBcdException("'" + ValueInMessage(S) + "' is not a valid BCD value");
  Fit(X);
  return ToBcd(X);
}

std::string BcdToStr(const TBcd& B) { return BcdToStr(B, FormatSettings()); }

std::string BcdToStr(const TBcd& B, const TFormatSettings& Settings) {
  Dec X = FromBcd(B);
  std::string D = DecDigits(X);
  // Zeros are padded on the left so that at least one integer digit stays. Example: 0.0005 gives
  // "5", padded to "00005", then split into "0" and "0005".
  if (int(D.size()) < X.Places + 1) D.insert(0, size_t(X.Places + 1 - int(D.size())), '0');
  std::string R = (X.Neg && !X.M.empty()) ? "-" : "";
  R.append(D, 0, D.size() - size_t(X.Places));
  if (X.Places > 0) {
    R += Settings.DecimalSeparator;
    R.append(D, D.size() - size_t(X.Places), std::string::npos);
  }
  return R;
}

int BcdCompare(const TBcd& A, const TBcd& B) {
  Dec X = FromBcd(A), Y = FromBcd(B);
  // The sign of zero is ignored, so -0 and 0 compare equal. For two negative values the magnitude
  // order is reversed.
  bool XN = X.Neg && !X.M.empty(), YN = Y.Neg && !Y.M.empty();
  if (XN != YN) return XN ? -1 : 1;
  Align(X, Y);
  int C = Cmp(X.M, Y.M);
  return XN ? -C : C;
}

bool BcdIsZeroValue(const TBcd& B) { return FromBcd(B).M.empty(); }

bool NormalizeBcd(const TBcd& In, TBcd& Out, int Precision, int Places) {
  if (Precision < 1 || Precision > MaxFMTBcdFractionSize || Places < 0 ||
      Places > std::min(Precision, MaxFMTBcdPlaces))
    return false;
  Dec X = FromBcd(In);
  if (X.Places > Places) {
    RoundTo(X, Places);
  } else {
    ShiftUp(X.M, Places - X.Places);
    X.Places = Places;
  }
  Norm(X.M);
  // M already holds the fraction digits at this point, so this also checks the integer part
  // against Precision - Places. Example: 123.4 with Precision 4 and Places 2 needs 12340, five
  // digits, so it fails.
  if (int(X.M.size()) > Precision) return false;
  TBcd R;
  R.Precision = uint8_t(Precision);
  for (int I = 0; I < int(X.M.size()); ++I) R.SetDigit(Precision - 1 - I, X.M[I]);
  R.SignSpecialPlaces = uint8_t(Places | ((X.Neg && !X.M.empty()) ? 0x80 : 0));
  Out = R;
  return true;
}

TBcd BcdRoundTo(const TBcd& B, int Places) {
  // Fit is still needed because rounding can carry into a 65th integer digit.
  if (Places < 0) Places = 0;
  Dec X = FromBcd(B);
  if (X.Places > Places) RoundTo(X, Places);
  Fit(X);
  return ToBcd(X);
}

TBcd BcdPack(const TBcd& B) {
  Dec X = FromBcd(B);
  int Strip = 0;
  while (Strip < X.Places && Strip < int(X.M.size()) && X.M[Strip] == 0) ++Strip;
  // Zero drops all its places. Leading integer zeros are already gone through FromBcd's Norm and
  // ToBcd's minimal precision.
  if (X.M.empty()) Strip = X.Places;
  X.M.erase(X.M.begin(), X.M.begin() + std::min<int>(Strip, int(X.M.size())));
  X.Places -= Strip;
  return ToBcd(X);
}

void BcdAdd(const TBcd& A, const TBcd& B, TBcd& Result) {
  Dec R = AddDec(FromBcd(A), FromBcd(B));
  Fit(R);
  Result = ToBcd(R);
}

void BcdSubtract(const TBcd& A, const TBcd& B, TBcd& Result) {
  Dec Y = FromBcd(B);
  Y.Neg = !Y.Neg;
  Dec R = AddDec(FromBcd(A), Y);
  Fit(R);
  Result = ToBcd(R);
}

void BcdMultiply(const TBcd& A, const TBcd& B, TBcd& Result) {
  Dec X = FromBcd(A), Y = FromBcd(B), R;
  R.M = Mul(X.M, Y.M);
  // Places add up. Example: 1.5 × 0.25 is 15 × 25 = 375 with 3 places, which is 0.375.
  R.Places = X.Places + Y.Places;
  R.Neg = X.Neg != Y.Neg;
  Fit(R);
  Result = ToBcd(R);
}

void BcdDivide(const TBcd& A, const TBcd& B, TBcd& Result) {
  Dec X = FromBcd(A), Y = FromBcd(B);
  if (Y.M.empty()) throw EZeroDivide("Floating point division by zero");
  // X/Y = (Mx × 10^(K + Py)) / (My × 10^Px) / 10^K with K guard places:
  // beyond what any fitted result can keep, so the remainder is a sticky bit.
  const int K = MaxFMTBcdFractionSize + 2;
  Mag N = X.M, D = Y.M;
  ShiftUp(N, K + Y.Places);
  ShiftUp(D, X.Places);
  Dec R;
  Mag Rem;
  DivMod(N, D, R.M, Rem);
  R.Places = K;
  R.Neg = X.Neg != Y.Neg;
  bool Exact = Rem.empty();
  // A non-zero remainder means the true quotient lies just above R, so a trailing 5 must round up
  // instead of to even.
  Fit(R, !Exact);
  if (Exact) {
    int Ideal = std::max(X.Places - Y.Places, 0);
    int Strip = 0;
    while (R.Places - Strip > Ideal && Strip < int(R.M.size()) && R.M[Strip] == 0) ++Strip;
    // A zero quotient has no digits to strip, so its places drop straight to Ideal.
    if (R.M.empty()) Strip = R.Places - Ideal;
    R.M.erase(R.M.begin(), R.M.begin() + std::min<int>(Strip, int(R.M.size())));
    R.Places -= Strip;
  }
  Result = ToBcd(R);
}

TBcd operator+(const TBcd& A, const TBcd& B) { TBcd R; BcdAdd(A, B, R); return R; }
TBcd operator-(const TBcd& A, const TBcd& B) { TBcd R; BcdSubtract(A, B, R); return R; }
TBcd operator*(const TBcd& A, const TBcd& B) { TBcd R; BcdMultiply(A, B, R); return R; }
TBcd operator/(const TBcd& A, const TBcd& B) { TBcd R; BcdDivide(A, B, R); return R; }
TBcd operator-(const TBcd& A) {
  Dec X = FromBcd(A);
  X.Neg = !X.Neg;
  return ToBcd(X);
}

TBcd IntegerToBcd(int64_t Value) {
  // Negating in unsigned arithmetic gives 2^63 for INT64_MIN without signed overflow.
  uint64_t Mag = Value < 0 ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
  return ToBcd(FromMagnitude(Mag, Value < 0));
}

TBcd UInt64ToBcd(uint64_t Value) { return ToBcd(FromMagnitude(Value, false)); }

int64_t BcdToInt64(const TBcd& B, bool Truncate) {
  Dec X = FromBcd(B);
  if (Truncate) {
    // Cutting the fraction digits truncates toward zero for both signs; the min() guards against
    // places beyond the digits held.
    int Drop = std::min<int>(X.Places, int(X.M.size()));
    X.M.erase(X.M.begin(), X.M.begin() + Drop);
    X.Places = 0;
  } else {
    RoundTo(X, 0);
  }
  Norm(X.M);
  i128 V = ToInt128(X);
  if (V > INT64_MAX || V < INT64_MIN) RaiseOverflow();
  return static_cast<int64_t>(V);
}

int32_t BcdToInteger(const TBcd& B, bool Truncate) {
  int64_t V = BcdToInt64(B, Truncate);
  if (V > INT32_MAX || V < INT32_MIN) RaiseOverflow();
  return static_cast<int32_t>(V);
}

TBcd DoubleToBcd(double Value) {
  if (!std::isfinite(Value)) RaiseInvalid();
  char Buf[64];
  // d.dddddddddddddde±X: 15 significant digits, locale-independent.
  auto Res = std::to_chars(Buf, Buf + sizeof Buf, Value, std::chars_format::scientific, 14);
  std::string S(Buf, Res.ptr);
  size_t EPos = S.find('e');
  int Exp = std::atoi(S.c_str() + EPos + 1);
  Dec X;
  X.Neg = S[0] == '-';
  std::string Digits;
  for (size_t I = 0; I < EPos; ++I)
    if (S[I] >= '0' && S[I] <= '9') Digits += S[I];
  while (Digits.size() > 1 && Digits.back() == '0') Digits.pop_back();
  // Value = Digits × 10^(Exp - (len - 1)).
  int Pow = Exp - (int(Digits.size()) - 1);
  for (size_t I = Digits.size(); I-- > 0;) X.M.push_back(uint8_t(Digits[I] - '0'));
  if (Pow >= 0) {
    // A very large exponent is rejected before the shift, so no huge digit vector is built; Fit
    // then checks the 64-digit limit exactly.
    if (Pow > 2 * MaxFMTBcdFractionSize) RaiseOverflow();
    ShiftUp(X.M, Pow);
  } else {
    X.Places = -Pow;
  }
  Norm(X.M);
  Fit(X);
  return ToBcd(X);
}

double BcdToDouble(const TBcd& B) {
  Dec X = FromBcd(B);
  // Zero returns early because its digit string is empty and would not parse.
  if (X.M.empty()) return 0.0;
  std::string S;
  if (X.Neg) S += '-';
  S += DecDigits(X);
  S += "e-";
  S += std::to_string(X.Places);
  double V = 0;
  // The text "digits e-places" is left to from_chars, so rounding to the nearest double is done by
  // the standard library.
  std::from_chars(S.data(), S.data() + S.size(), V);
  return V;
}

bool CurrToBCD(Currency Curr, TBcd& B, int Precision, int Decimals) {
  uint64_t M = Curr.Value < 0 ? 0 - static_cast<uint64_t>(Curr.Value)
                              : static_cast<uint64_t>(Curr.Value);
  Dec X = FromMagnitude(M, Curr.Value < 0);
  // The currency integer is read as four places. Example: Value 12345 is 1.2345.
  X.Places = 4;
  return NormalizeBcd(ToBcd(X), B, Precision, Decimals);
}

bool BCDToCurr(const TBcd& B, Currency& Curr) {
  if (!IsValidBcd(B)) return false;
  Dec X = FromBcd(B);
  if (X.Places > 4) {
    RoundTo(X, 4);
  } else {
    ShiftUp(X.M, 4 - X.Places);
    X.Places = 4;
  }
  Norm(X.M);
  // This check comes first because ToInt128 would raise on more digits, and this function answers
  // False instead.
  if (X.M.size() > 20) return false;
  X.Places = 0;
  i128 V = ToInt128(X);
  if (V > INT64_MAX || V < INT64_MIN) return false;
  Curr = Currency{static_cast<int64_t>(V)};
  return true;
}

}  // namespace ax
