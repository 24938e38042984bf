#include "rtl/DecimalText.h"

#include <cstdlib>

namespace ax {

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
  // moves the separator.
  int32_t Exponent = 0;
  size_t E = S.find_first_of("eE");
  if (E != std::string::npos) {
    size_t I = E + 1;
    bool NegExp = false;
    if (I < S.size() && (S[I] == '+' || S[I] == '-')) NegExp = S[I++] == '-';
    if (I >= S.size()) return false;
    for (; I < S.size(); ++I) {
      if (S[I] < '0' || S[I] > '9') return false;
      Exponent = Exponent * 10 + (S[I] - '0');
      if (Exponent > 1000) return false;
    }
    if (NegExp) Exponent = -Exponent;
    S.erase(E);
  }
  FracDigits = 0;
  size_t P = S.find(Sep);
  if (P == std::string::npos && Sep != '.') P = S.find('.');
  if (P != std::string::npos) {
    FracDigits = static_cast<int32_t>(S.size() - P - 1);
    S.erase(P, 1);
  }
  bool Digits = !S.empty();
  for (char C : S)
    if (C < '0' || C > '9') Digits = false;
  if (!Digits) return false;
  FracDigits -= Exponent;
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
  size_t From = 0, To = Text.size();
  while (From < To && static_cast<unsigned char>(Text[From]) <= ' ') ++From;
  while (To > From && static_cast<unsigned char>(Text[To - 1]) <= ' ') --To;
  // A plus sign says what no sign says.
  if (From < To && Text[From] == '+') {
    ++From;
    if (From < To && (Text[From] == '-' || Text[From] == '+')) return false;
  }
  return ParseDecimalDigits(Text.substr(From, To - From), Sep, S, FracDigits, Negative);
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

}  // namespace ax
