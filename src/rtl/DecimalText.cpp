#include "rtl/DecimalText.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace ax {

namespace {

template <class F>
std::string ShortestText(F X) {
  char Buffer[64];
  auto R = std::to_chars(Buffer, Buffer + sizeof Buffer, X);
  std::string S(Buffer, R.ptr);
  if (!std::isfinite(X) || S.find_first_of(".e") != std::string::npos) return S;
  // A whole number written out: to_chars gives every digit of the binary
  // value, where only the shortest ones tell the number.
  R = std::to_chars(Buffer, Buffer + sizeof Buffer, X, std::chars_format::scientific);
  const std::string Sci(Buffer, R.ptr);
  const size_t E = Sci.find('e');
  std::string Text = Sci[0] == '-' ? "-" : "";
  size_t Digits = 0;
  for (size_t I = 0; I < E; ++I)
    if (Sci[I] >= '0' && Sci[I] <= '9') {
      Text += Sci[I];
      ++Digits;
    }
  const long Exponent = std::strtol(Sci.c_str() + E + 1, nullptr, 10);
  if (Exponent + 1 > long(Digits)) Text.append(size_t(Exponent + 1 - long(Digits)), '0');
  return Text;
}

}  // namespace

std::string ShortestDecimalText(double X) { return ShortestText(X); }
std::string ShortestDecimalText(float X) { return ShortestText(X); }

// The digits of a decimal text (a sign, digits with the separator, an
// optional exponent): S the digits with the separator removed, FracDigits
// how many of them follow it; false for any other text.
bool ParseDecimalDigits(const std::string& Text, char Sep, std::string& S, int32_t& FracDigits,
                        bool& Negative) {
  S = Text;
  Negative = false;
  if (!S.empty() && S[0] == '-') {
    Negative = true;
    S.erase(0, 1);
  }
  // The shortest text of a floating value may carry an exponent (1E-5): it
  // moves the separator. Its digits are read to a bound far past any
  // number's reach, so that no text makes it overflow.
  constexpr int64_t kExponentBound = int64_t(1) << 40;
  int64_t Exponent = 0;
  size_t E = S.find_first_of("eE");
  if (E != std::string::npos) {
    size_t I = E + 1;
    bool NegExp = false;
    if (I < S.size() && (S[I] == '+' || S[I] == '-')) NegExp = S[I++] == '-';
    if (I >= S.size()) return false;
    for (; I < S.size(); ++I) {
      if (S[I] < '0' || S[I] > '9') return false;
      Exponent = std::min(kExponentBound, Exponent * 10 + (S[I] - '0'));
    }
    if (NegExp) Exponent = -Exponent;
    S.erase(E);
  }
  int64_t Frac = 0;
  size_t P = S.find(Sep);
  if (P == std::string::npos && Sep != '.') P = S.find('.');
  if (P != std::string::npos) {
    Frac = static_cast<int64_t>(S.size() - P - 1);
    S.erase(P, 1);
  }
  bool Digits = !S.empty();
  for (char C : S)
    if (C < '0' || C > '9') Digits = false;
  if (!Digits) return false;
  // Zero is zero whatever its exponent (0e1001). A number whose exponent
  // would write out more than a thousand zeros after its digits or before
  // them is past every column's range (leading zeros of its own take the
  // exponent's reach: 0.000001e6 is 1): no number here.
  if (S.find_first_not_of('0') == std::string::npos) Exponent = 0;
  Frac -= Exponent;
  if (Frac < -1000 || Frac - static_cast<int64_t>(S.size()) > 1000 ||
      Frac > std::numeric_limits<int32_t>::max())
    return false;
  FracDigits = static_cast<int32_t>(Frac);
  if (FracDigits < 0) {
    S.append(size_t(-FracDigits), '0');
    FracDigits = 0;
  } else if (static_cast<int32_t>(S.size()) < FracDigits) {
    S.insert(0, size_t(FracDigits) - S.size(), '0');
  }
  return true;
}

bool ParseDayCountDigits(const std::string& Text, char Sep, std::string& S, int32_t& FracDigits,
                         bool& Negative) {
  // Blanks are the codes 1 to 32; a NUL is none, and makes the text no number.
  auto Blank = [](char C) { return C != '\0' && static_cast<unsigned char>(C) <= ' '; };
  size_t From = 0, To = Text.size();
  while (From < To && Blank(Text[From])) ++From;
  while (To > From && Blank(Text[To - 1])) --To;
  // A plus sign says what no sign says.
  if (From < To && Text[From] == '+') {
    ++From;
    if (From < To && (Text[From] == '-' || Text[From] == '+')) return false;
  }
  return ParseDecimalDigits(Text.substr(From, To - From), Sep, S, FracDigits, Negative);
}

bool TryRoundDecimalText(const std::string& Text, char Sep, bool& Negative, uint64_t& Magnitude,
                         bool& Overflow) {
  Overflow = false;
  Magnitude = 0;
  std::string S;
  int32_t FracDigits = 0;
  if (!ParseDayCountDigits(Text, Sep, S, FracDigits, Negative)) return false;
  const size_t Whole = S.size() - size_t(FracDigits);
  for (size_t I = 0; I < Whole; ++I) {
    const uint64_t D = uint64_t(S[I] - '0');
    if (Magnitude > (UINT64_MAX - D) / 10) {
      Overflow = true;
      return false;
    }
    Magnitude = Magnitude * 10 + D;
  }
  if (FracDigits == 0) return true;
  // The first digit dropped decides; a 5 with only zeros after it is a tie.
  const char First = S[Whole];
  const bool Rest = S.find_first_not_of('0', Whole + 1) != std::string::npos;
  if (First > '5' || (First == '5' && (Rest || (Magnitude & 1)))) {
    if (Magnitude == UINT64_MAX) {
      Overflow = true;
      return false;
    }
    ++Magnitude;
  }
  return true;
}

bool TryDayCountText(const std::string& Text, char Sep, double& Days) {
  std::string S;
  int32_t FracDigits = 0;
  bool Negative = false;
  if (!ParseDayCountDigits(Text, Sep, S, FracDigits, Negative)) return false;
  // The digits scaled by a power of ten, read once: the nearest double to
  // the decimal written, with no separator for the locale to read.
  S += "e-" + std::to_string(FracDigits);
  Days = std::strtod(S.c_str(), nullptr);
  if (Negative) Days = -Days;
  return true;
}

namespace {

// The value of F nearest X, ties to even: past the largest F, short of the
// midpoint between it and the next power of two, that largest F (where the
// conversion itself is not defined); at or past the midpoint the infinity
// of X's sign. The midpoint is the largest F plus half its last step.
template <class F>
F NearestOfWidth(long double X) {
  constexpr F Largest = std::numeric_limits<F>::max();
  const long double Midpoint =
      (long double)Largest + ((long double)Largest - std::nextafter(Largest, F(0))) / 2;
  const long double A = std::fabs(X);
  if (A >= Midpoint) return X < 0 ? -std::numeric_limits<F>::infinity()
                                  : std::numeric_limits<F>::infinity();
  if (A > (long double)Largest) return X < 0 ? -Largest : Largest;
  return static_cast<F>(X);
}

// Whether the decimal text rounds, on every digit, to a finite F.
template <class F>
bool DecimalTextShortOfOverflow(const std::string& Text) {
  // Blanks are the codes 1 to 32: a NUL is none, and makes the text no number.
  auto IsBlank = [](char C) { return C != 0 && static_cast<unsigned char>(C) <= 32; };
  size_t From = 0, To = Text.size();
  while (From < To && IsBlank(Text[From])) ++From;
  while (To > From && IsBlank(Text[To - 1])) --To;
  // The sign tells nothing of the size.
  if (From < To && (Text[From] == '+' || Text[From] == '-')) ++From;
  if (From == To || Text[From] == '+' || Text[From] == '-') return false;
  // The conversion rounds once, on every digit, and reports a number that
  // rounds to an infinity as out of range.
  F X = 0;
  const auto [End, Error] =
      std::from_chars(Text.data() + From, Text.data() + To, X, std::chars_format::general);
  return Error == std::errc() && End == Text.data() + To && std::isfinite(X);
}

}  // namespace

bool TryNearestSingleOfText(const std::string& Text, float& X) {
  // Blanks are the codes 1 to 32: a NUL is none, and makes the text no number.
  auto IsBlank = [](char C) { return C != 0 && static_cast<unsigned char>(C) <= 32; };
  size_t From = 0, To = Text.size();
  while (From < To && IsBlank(Text[From])) ++From;
  while (To > From && IsBlank(Text[To - 1])) --To;
  bool Negative = false;
  if (From < To && (Text[From] == '+' || Text[From] == '-')) Negative = Text[From++] == '-';
  // Digits or the point come first: "inf", "nan" and a second sign are no
  // decimal number.
  if (From == To || !((Text[From] >= '0' && Text[From] <= '9') || Text[From] == '.')) return false;
  float F = 0;
  const auto [End, Error] =
      std::from_chars(Text.data() + From, Text.data() + To, F, std::chars_format::general);
  if (Error != std::errc() || End != Text.data() + To || !std::isfinite(F)) return false;
  X = Negative ? -F : F;
  return true;
}

float NearestSingle(long double X) { return NearestOfWidth<float>(X); }
double NearestDouble(long double X) { return NearestOfWidth<double>(X); }

bool DecimalTextShortOfSingleOverflow(const std::string& Text) {
  return DecimalTextShortOfOverflow<float>(Text);
}
bool DecimalTextShortOfDoubleOverflow(const std::string& Text) {
  return DecimalTextShortOfOverflow<double>(Text);
}

}  // namespace ax
