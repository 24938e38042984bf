// Float text in both directions: reading under format settings, general,
// exponent, fixed, number and currency forms, and picture formatting.
#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

// The "C" locale for strtod_l / strtold_l, so that the process locale never
// changes how a number is read. Made on first use.
locale_t CLocale() {
  static locale_t L = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return L;
}

// Checks the float syntax and rewrites the text with "." as the decimal
// point for the C reader. Blanks (codes 1 to 32) around it are dropped; a
// NUL is no blank, and a text that holds one is no number.
bool NormaliseFloatText(const std::string& S, char Sep, std::string& Out) {
  auto Blank = [](char C) { return C != '\0' && static_cast<unsigned char>(C) <= 32; };
  size_t B = 0, E = S.size();
  while (B < E && Blank(S[B])) ++B;
  while (E > B && Blank(S[E - 1])) --E;
  size_t I = B;
  Out.clear();
  if (I < E && (S[I] == '+' || S[I] == '-')) Out += S[I++];
  int Digits = 0;
  bool Point = false;
  for (; I < E; ++I) {
    char C = S[I];
    if (C >= '0' && C <= '9') {
      Out += C;
      ++Digits;
    } else if (C == Sep && !Point) {
      Out += '.';
      Point = true;
    } else {
      break;
    }
  }
  if (Digits == 0) return false;
  if (I < E && (S[I] == 'e' || S[I] == 'E')) {
    Out += 'e';
    ++I;
    if (I < E && (S[I] == '+' || S[I] == '-')) Out += S[I++];
    int ExpDigits = 0;
    for (; I < E && S[I] >= '0' && S[I] <= '9'; ++I, ++ExpDigits) Out += S[I];
    if (ExpDigits == 0) return false;
  }
  return I == E;
}

template <class F>
bool ReadFloat(const std::string& S, F& Value, char Sep) {
  std::string T;
  if (!NormaliseFloatText(S, Sep, T)) return false;
  locale_t L = CLocale();
  errno = 0;
  F V;
  if constexpr (std::is_same_v<F, double>)
    V = L ? strtod_l(T.c_str(), nullptr, L) : std::strtod(T.c_str(), nullptr);
  else
    V = L ? strtold_l(T.c_str(), nullptr, L) : std::strtold(T.c_str(), nullptr);
  // An overflow gives an infinity; an underflow a tiny or zero value, kept.
  if (std::isinf(V)) return false;
  Value = V;
  return true;
}

[[noreturn]] void RaiseInvalidFloat(const std::string& S) {
  throw EConvertError(Format(SInvalidFloat, {ValueInMessage(S)}));
}

}  // namespace

bool TryStrToFloat(const std::string& S, double& Value, const TFormatSettings& Settings) {
  return ReadFloat(S, Value, Settings.DecimalSeparator);
}
bool TryStrToFloat(const std::string& S, double& Value) {
  return TryStrToFloat(S, Value, FormatSettings());
}
bool TryStrToFloat(const std::string& S, Extended& Value, const TFormatSettings& Settings) {
  return ReadFloat(S, Value, Settings.DecimalSeparator);
}
bool TryStrToFloat(const std::string& S, Extended& Value) {
  return TryStrToFloat(S, Value, FormatSettings());
}

double StrToFloat(const std::string& S, const TFormatSettings& Settings) {
  double V;
  if (!TryStrToFloat(S, V, Settings)) RaiseInvalidFloat(S);
  return V;
}
double StrToFloat(const std::string& S) { return StrToFloat(S, FormatSettings()); }

Extended StrToExtended(const std::string& S, const TFormatSettings& Settings) {
  Extended V;
  if (!TryStrToFloat(S, V, Settings)) RaiseInvalidFloat(S);
  return V;
}
Extended StrToExtended(const std::string& S) { return StrToExtended(S, FormatSettings()); }

// ---------------------------------------------------------------------------
// Float to text

namespace {

// A finite value as decimal digits: Value = 0.D1D2D3... x 10^(Exp+1), that
// is D1 stands at the power Exp. Zero has no digits.
struct TDecimal {
  bool Negative = false;
  std::string Digits;  // no leading zeros; trailing zeros kept as produced
  int Exp = 0;
};

bool IsSpecial(Extended V, std::string& Text) {
  if (std::isnan(V)) {
    Text = "Nan";
    return true;
  }
  if (std::isinf(V)) {
    Text = V > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

// The decimal digits of a finite value as to_chars writes them in the given
// form and precision (the value is printed as a double when it is one).
TDecimal Digits(Extended V, std::chars_format Form, int Prec) {
  const bool IsDouble = V == static_cast<Extended>(static_cast<double>(V));
  auto Print = [&](char* First, char* Last) {
    return IsDouble ? std::to_chars(First, Last, static_cast<double>(V), Form, Prec)
                    : std::to_chars(First, Last, V, Form, Prec);
  };
  // Most texts fit a small buffer on the stack (a scientific form of few
  // digits, a fixed form of an ordinary magnitude); the rest are printed
  // again into one as large as the widest form of the value's type.
  char Small[256];
  std::unique_ptr<char[]> Large;
  const char* P = Small;
  std::to_chars_result R = Print(Small, Small + sizeof(Small));
  if (R.ec == std::errc::value_too_large) {
    const size_t Size = static_cast<size_t>(Prec) + 5100;
    Large.reset(new char[Size]);
    P = Large.get();
    R = Print(Large.get(), Large.get() + Size);
  }
  TDecimal D;
  const char* E = R.ptr;
  if (P < E && *P == '-') {
    D.Negative = true;
    ++P;
  }
  int IntDigits = 0;
  bool InFrac = false;
  std::string All;
  for (; P < E && *P != 'e'; ++P) {
    if (*P == '.') {
      InFrac = true;
      continue;
    }
    All += *P;
    if (!InFrac) ++IntDigits;
  }
  int Exp10 = 0;
  if (P < E) std::from_chars(P + 1 + (P[1] == '+'), E, Exp10);
  size_t First = All.find_first_not_of('0');
  if (First == std::string::npos) return D;  // zero: no digits
  D.Digits = All.substr(First);
  D.Exp = Exp10 + IntDigits - 1 - static_cast<int>(First);
  return D;
}

// Keeps the first Keep digits of an exact expansion, rounding half away from
// zero. Keep may be 0 or negative (the value then rounds to zero or to one
// unit of the first dropped position).
void RoundAt(TDecimal& D, int Keep) {
  if (D.Digits.empty() || Keep >= static_cast<int>(D.Digits.size())) return;
  bool Up = Keep >= 0 && D.Digits[static_cast<size_t>(Keep)] >= '5';
  if (Keep <= 0) {
    if (Up) {
      D.Digits = "1";
      D.Exp += 1 - Keep;
    } else {
      D.Digits.clear();
      D.Exp = 0;
    }
    return;
  }
  D.Digits.resize(static_cast<size_t>(Keep));
  if (Up) {
    int I = Keep - 1;
    while (I >= 0 && D.Digits[static_cast<size_t>(I)] == '9') D.Digits[static_cast<size_t>(I--)] = '0';
    if (I < 0) {
      D.Digits.insert(D.Digits.begin(), '1');
      D.Digits.pop_back();
      ++D.Exp;
    } else {
      ++D.Digits[static_cast<size_t>(I)];
    }
  }
}

// Rounds half away from zero at a digit position: Keep(D) tells how many
// leading digits stay. The value is printed with 25 guard digits; only when
// they read as an exact half ("5" and zeros) is it printed exactly, since
// only then can the guard digits hide which side of the half it lies on.
template <class KeepFn>
TDecimal RoundHalfAway(Extended V, std::chars_format Form, int Prec, KeepFn Keep) {
  constexpr int kGuard = 25;
  TDecimal D = Digits(V, Form, Prec + kGuard);
  if (D.Digits.empty()) return D;
  int K = Keep(D);
  if (K >= 0 && K < static_cast<int>(D.Digits.size()) && D.Digits[static_cast<size_t>(K)] == '5' &&
      D.Digits.find_first_not_of('0', static_cast<size_t>(K) + 1) == std::string::npos) {
    // Enough places for the exact expansion of any double or extended value.
    bool IsDouble = V == static_cast<Extended>(static_cast<double>(V));
    int Exact = Form == std::chars_format::scientific ? (IsDouble ? 780 : 11600) : (IsDouble ? 1100 : 16500);
    D = Digits(V, Form, Exact);
    K = Keep(D);
  }
  RoundAt(D, K);
  return D;
}

// The shortest digits that read back as the normal double V, when there
// are at most N (1 to 15) of them; N digits, zeros appended. Rounding V
// half away from zero to N digits gives the same: V lies within half a
// unit in the last place of those digits (2^-53 of V), and the nearest
// N-digit neighbours lie at least half a unit of the N-th digit away
// (5 x 10^-15 of V at most), so V has no other nearest N-digit value and
// no tie between two.
bool ShortestDigits(Extended V, int N, TDecimal& D) {
  if (N > 15 || V != static_cast<Extended>(static_cast<double>(V))) return false;
  const double X = static_cast<double>(V);
  if (!(std::fabs(X) >= std::numeric_limits<double>::min()) || std::isinf(X)) return false;
  char Buf[40];
  const std::to_chars_result R = std::to_chars(Buf, Buf + sizeof(Buf), X, std::chars_format::scientific);
  if (R.ec != std::errc()) return false;
  const char* P = Buf;
  D.Negative = *P == '-';
  if (D.Negative) ++P;
  D.Digits.clear();
  for (; P < R.ptr && *P != 'e'; ++P)
    if (*P != '.') D.Digits.push_back(*P);
  if (P == R.ptr || D.Digits.empty() || D.Digits[0] == '0' || static_cast<int>(D.Digits.size()) > N)
    return false;
  int Exp10 = 0;
  if (std::from_chars(P + 1 + (P[1] == '+'), R.ptr, Exp10).ec != std::errc()) return false;
  D.Exp = Exp10;
  D.Digits.resize(static_cast<size_t>(N), '0');
  return true;
}

// Rounds to N (1 to 18) significant digits. A zero value gives no digits.
TDecimal RoundSignificant(Extended V, int N) {
  TDecimal D;
  if (ShortestDigits(V, N, D)) return D;
  return RoundHalfAway(V, std::chars_format::scientific, N - 1, [N](const TDecimal&) { return N; });
}

// Rounds to Places (0 to 18) decimals.
TDecimal RoundFixed(Extended V, int Places) {
  return RoundHalfAway(V, std::chars_format::fixed, Places,
                       [Places](const TDecimal& D) { return D.Exp + 1 + Places; });
}

// Puts N copies of C in front of S.
void Prepend(std::string& S, size_t N, char C) {
  std::string R(N, C);
  R.append(S);
  S.swap(R);
}

void StripTrailingZeros(std::string& Digits) {
  while (!Digits.empty() && Digits.back() == '0') Digits.pop_back();
}

// Integer part and fraction part of a decimal, the fraction with at least
// MinFrac digits (zeros appended).
void Split(const TDecimal& D, std::string& Int, std::string& Frac, int MinFrac) {
  Int.clear();
  Frac.clear();
  if (D.Digits.empty()) {
    Int.assign(1, '0');
  } else if (D.Exp < 0) {
    Int.assign(1, '0');
    Frac.assign(static_cast<size_t>(-D.Exp - 1), '0');
    Frac += D.Digits;
  } else {
    size_t NInt = static_cast<size_t>(D.Exp) + 1;
    if (D.Digits.size() <= NInt) {
      Int = D.Digits + std::string(NInt - D.Digits.size(), '0');
    } else {
      Int = D.Digits.substr(0, NInt);
      Frac = D.Digits.substr(NInt);
    }
  }
  if (static_cast<int>(Frac.size()) < MinFrac) Frac.append(static_cast<size_t>(MinFrac) - Frac.size(), '0');
}

std::string Group(const std::string& Int, char Sep) {
  if (Sep == '\0') return Int;
  std::string R;
  size_t N = Int.size();
  for (size_t I = 0; I < N; ++I) {
    R += Int[I];
    size_t Left = N - 1 - I;
    if (Left > 0 && Left % 3 == 0) R += Sep;
  }
  return R;
}

std::string GeneralText(Extended V, int Precision, const TFormatSettings& FS) {
  std::string Special;
  if (IsSpecial(V, Special)) return Special;
  TDecimal D = RoundSignificant(V, Precision);
  if (D.Digits.empty()) return "0";
  StripTrailingZeros(D.Digits);
  std::string R = D.Negative ? "-" : "";
  if (D.Exp >= -5 && D.Exp < Precision) {
    std::string Int, Frac;
    Split(D, Int, Frac, 0);
    R += Int;
    if (!Frac.empty()) {
      R += FS.DecimalSeparator;
      R += Frac;
    }
  } else {
    R += D.Digits[0];
    if (D.Digits.size() > 1) {
      R += FS.DecimalSeparator;
      R.append(D.Digits, 1);
    }
    R += 'E';
    R += std::to_string(D.Exp);
  }
  return R;
}

std::string ExponentText(Extended V, int Precision, int Digits, const TFormatSettings& FS) {
  TDecimal D = RoundSignificant(V, Precision);
  std::string Ds = D.Digits.empty() ? std::string(static_cast<size_t>(Precision), '0') : D.Digits;
  Ds.resize(static_cast<size_t>(Precision), '0');
  std::string R = D.Negative ? "-" : "";
  R += Ds[0];
  if (Ds.size() > 1) {
    R += FS.DecimalSeparator;
    R.append(Ds, 1);
  }
  R += 'E';
  R += D.Exp < 0 ? '-' : '+';
  std::string X = std::to_string(D.Exp < 0 ? -D.Exp : D.Exp);
  if (static_cast<int>(X.size()) < Digits) Prepend(X, static_cast<size_t>(Digits) - X.size(), '0');
  R.append(X);
  return R;
}

// Fixed decimals; the caller has checked that the value has fewer than
// Precision integer digits.
TDecimal FixedDecimal(Extended V, int Precision, int Digits) {
  TDecimal S = RoundSignificant(V, Precision);
  // Digits beyond Precision significant ones are not shown: round to
  // whichever of the two limits comes first.
  if (!S.Digits.empty() && S.Exp + 1 + Digits > Precision) return S;
  return RoundFixed(V, Digits);
}

// Places the currency string and the number by a pattern: "$" stands for the
// currency string, "n" for the number.
std::string CurrencyText(const std::string& Num, bool Negative, const TFormatSettings& FS) {
  static const char* const kPos[] = {"$n", "n$", "$ n", "n $"};
  static const char* const kNeg[] = {"($n)", "-$n",  "$-n",  "$n-",  "(n$)",  "-n$",
                                     "n-$",  "n$-",  "-n $", "-$ n", "n $-", "$ n-",
                                     "$ -n", "n- $", "($ n)", "(n $)"};
  const char* Pattern = Negative ? kNeg[FS.NegCurrFormat < 16 ? FS.NegCurrFormat : 0]
                                 : kPos[FS.CurrencyFormat < 4 ? FS.CurrencyFormat : 0];
  std::string R;
  for (const char* P = Pattern; *P; ++P) {
    if (*P == '$')
      R.append(FS.CurrencyString);
    else if (*P == 'n')
      R.append(Num);
    else
      R.push_back(*P);
  }
  return R;
}

std::string FloatToStrFImpl(Extended V, TFloatFormat Fmt, int Precision, int Digits,
                            const TFormatSettings& FS) {
  std::string Special;
  if (IsSpecial(V, Special)) return Special;
  if (Precision < 1) Precision = 1;
  if (Precision > 18) Precision = 18;
  switch (Fmt) {
    case ffExponent:
      return ExponentText(V, Precision, Digits < 0 ? 0 : (Digits > 4 ? 4 : Digits), FS);
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
      if (Digits < 0) Digits = 0;
      if (Digits > 18) Digits = 18;
      TDecimal Probe = RoundSignificant(V, Precision);
      if (!Probe.Digits.empty() && Probe.Exp >= Precision && Fmt != ffCurrency)
        return GeneralText(V, Precision, FS);
      TDecimal D = FixedDecimal(V, Precision, Digits);
      std::string Int, Frac;
      Split(D, Int, Frac, Digits);
      Frac.resize(static_cast<size_t>(Digits), '0');
      if (Fmt != ffFixed) Int = Group(Int, FS.ThousandSeparator);
      std::string Num = Int;
      if (Digits > 0) {
        Num += FS.DecimalSeparator;
        Num += Frac;
      }
      bool Negative = D.Negative && !D.Digits.empty();
      if (Fmt == ffCurrency) return CurrencyText(Num, Negative, FS);
      if (Negative) Prepend(Num, 1, '-');
      return Num;
    }
    default:
      return GeneralText(V, Precision, FS);
  }
}

}  // namespace

std::string FloatToStr(double Value, const TFormatSettings& Settings) {
  return GeneralText(Value, 15, Settings);
}
std::string FloatToStr(double Value) { return FloatToStr(Value, FormatSettings()); }
std::string FloatToStr(Extended Value, const TFormatSettings& Settings) {
  return GeneralText(Value, 15, Settings);
}
std::string FloatToStr(Extended Value) { return FloatToStr(Value, FormatSettings()); }

std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits,
                        const TFormatSettings& Settings) {
  return FloatToStrFImpl(Value, Format, Precision, Digits, Settings);
}
std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits) {
  return FloatToStrFImpl(Value, Format, Precision, Digits, FormatSettings());
}
std::string FloatToStrF(Extended Value, TFloatFormat Format, int Precision, int Digits,
                        const TFormatSettings& Settings) {
  return FloatToStrFImpl(Value, Format, Precision, Digits, Settings);
}

// ---------------------------------------------------------------------------
// Picture formatting

namespace {

struct TPicture {
  std::string Text;      // the section
  int IntPlaces = 0;     // "0" and "#" before the decimal point (or exponent)
  int IntZeros = 0;      // placeholders from the first "0" on, before the point
  int FracZeros = 0;     // decimals always shown (up to the last "0")
  int FracPlaces = 0;    // decimals shown at most
  bool Thousands = false;
  bool Scientific = false;
  int ExpDigits = 0;
  bool ExpAlwaysSign = false;
  char ExpChar = 'E';
};

// Splits a picture into sections at ";" outside quotes.
std::vector<std::string> Sections(const std::string& F) {
  std::vector<std::string> R(1);
  char Q = 0;
  for (char C : F) {
    if (Q) {
      if (C == Q) Q = 0;
    } else if (C == '"' || C == '\'') {
      Q = C;
    } else if (C == ';') {
      R.emplace_back();
      continue;
    }
    R.back() += C;
  }
  return R;
}

TPicture Analyse(const std::string& F) {
  TPicture P;
  P.Text = F;
  char Q = 0;
  bool AfterPoint = false, SeenZero = false;
  for (size_t I = 0; I < F.size(); ++I) {
    char C = F[I];
    if (Q) {
      if (C == Q) Q = 0;
      continue;
    }
    if (C == '"' || C == '\'') {
      Q = C;
    } else if (P.Scientific) {
      continue;
    } else if (C == '0' || C == '#') {
      if (AfterPoint) {
        ++P.FracPlaces;
        if (C == '0') P.FracZeros = P.FracPlaces;
      } else {
        ++P.IntPlaces;
        if (C == '0') SeenZero = true;
        if (SeenZero) ++P.IntZeros;
      }
    } else if (C == '.') {
      AfterPoint = true;
    } else if (C == ',') {
      if (!AfterPoint) P.Thousands = true;
    } else if ((C == 'E' || C == 'e') && I + 1 < F.size() && (F[I + 1] == '+' || F[I + 1] == '-')) {
      P.Scientific = true;
      P.ExpChar = C;
      P.ExpAlwaysSign = F[I + 1] == '+';
      size_t K = I + 2;
      while (K < F.size() && F[K] == '0') {
        ++P.ExpDigits;
        ++K;
      }
    }
  }
  return P;
}

// Writes the section with the number's digits in its placeholders. Int and
// Frac are the digit strings to show (already padded and rounded).
std::string Render(const TPicture& P, const std::string& Int, const std::string& Frac,
                   const std::string& Exp, const TFormatSettings& FS) {
  std::string R;
  const std::string& F = P.Text;
  int IntIndex = 0;  // placeholders met before the point
  int Extra = static_cast<int>(Int.size()) - P.IntPlaces;  // digits beyond the placeholders
  size_t NextDigit = 0;
  auto EmitIntDigit = [&](int Count) {
    for (int K = 0; K < Count && NextDigit < Int.size(); ++K) {
      R += Int[NextDigit++];
      size_t Left = Int.size() - NextDigit;
      if (P.Thousands && Left > 0 && Left % 3 == 0) R += FS.ThousandSeparator;
    }
  };
  bool AfterPoint = false, PointDone = false, ExpDone = false;
  int FracIndex = 0;
  char Q = 0;
  for (size_t I = 0; I < F.size(); ++I) {
    char C = F[I];
    if (Q) {
      if (C == Q)
        Q = 0;
      else
        R += C;
      continue;
    }
    if (C == '"' || C == '\'') {
      Q = C;
      continue;
    }
    if (ExpDone) {
      if (C != '0') R += C;
      continue;
    }
    if ((C == '0' || C == '#') && !AfterPoint) {
      // Placeholder IntIndex shows the digit aligned with it from the right.
      int Slot = IntIndex - (P.IntPlaces - static_cast<int>(Int.size()));
      if (IntIndex == 0 && Extra > 0) EmitIntDigit(Extra + 1);
      else if (Slot >= 0) EmitIntDigit(1);
      ++IntIndex;
    } else if ((C == '0' || C == '#') && AfterPoint) {
      if (FracIndex < static_cast<int>(Frac.size())) R += Frac[static_cast<size_t>(FracIndex)];
      ++FracIndex;
    } else if (C == '.') {
      if (!AfterPoint) {
        if (IntIndex == 0 && !Int.empty()) EmitIntDigit(static_cast<int>(Int.size()));
        AfterPoint = true;
        if (!Frac.empty() && !PointDone) {
          R += FS.DecimalSeparator;
          PointDone = true;
        }
      }
    } else if (C == ',') {
      // thousands marker: placed by the digits
    } else if ((C == 'E' || C == 'e') && P.Scientific && I + 1 < F.size() &&
               (F[I + 1] == '+' || F[I + 1] == '-')) {
      if (IntIndex == 0 && NextDigit < Int.size()) EmitIntDigit(static_cast<int>(Int.size()));
      R += C;
      R += Exp;
      ++I;  // the sign
      ExpDone = true;
    } else {
      R += C;
    }
  }
  if (NextDigit < Int.size() && IntIndex == 0 && !P.Scientific) EmitIntDigit(static_cast<int>(Int.size()));
  return R;
}

std::string FormatSection(const TPicture& P, Extended Abs, const TFormatSettings& FS, bool& IsZero) {
  std::string Int, Frac, Exp;
  if (P.Scientific) {
    int IntDigits = P.IntPlaces > 0 ? P.IntPlaces : 1;
    int Sig = IntDigits + P.FracPlaces;
    if (Sig > 18) Sig = 18;
    TDecimal D = RoundSignificant(Abs, Sig);
    int E = 0;
    std::string Ds;
    if (D.Digits.empty()) {
      Ds.assign(static_cast<size_t>(Sig), '0');
      IsZero = true;
    } else {
      Ds = D.Digits;
      Ds.resize(static_cast<size_t>(Sig), '0');
      E = D.Exp - (IntDigits - 1);
      IsZero = false;
    }
    Int = Ds.substr(0, static_cast<size_t>(IntDigits));
    size_t FirstNonZero = Int.find_first_not_of('0');
    int Keep = std::max(P.IntZeros, 1);
    if (FirstNonZero == std::string::npos) FirstNonZero = Int.size();
    if (static_cast<int>(Int.size() - FirstNonZero) < Keep)
      Int = Int.substr(Int.size() - static_cast<size_t>(std::min<int>(Keep, static_cast<int>(Int.size()))));
    else
      Int = Int.substr(FirstNonZero);
    Frac = Ds.substr(static_cast<size_t>(IntDigits));
    while (static_cast<int>(Frac.size()) > P.FracZeros && !Frac.empty() && Frac.back() == '0') Frac.pop_back();
    std::string X = std::to_string(E < 0 ? -E : E);
    if (static_cast<int>(X.size()) < P.ExpDigits) Prepend(X, static_cast<size_t>(P.ExpDigits) - X.size(), '0');
    if (E < 0)
      Prepend(X, 1, '-');
    else if (P.ExpAlwaysSign)
      Prepend(X, 1, '+');
    Exp = X;
  } else {
    int Places = P.FracPlaces > 18 ? 18 : P.FracPlaces;
    TDecimal D = RoundFixed(Abs, Places);
    IsZero = D.Digits.empty();
    Split(D, Int, Frac, Places);
    if (Int == "0") Int.clear();
    if (static_cast<int>(Int.size()) < P.IntZeros) Prepend(Int, static_cast<size_t>(P.IntZeros) - Int.size(), '0');
    while (static_cast<int>(Frac.size()) > P.FracZeros && !Frac.empty() && Frac.back() == '0') Frac.pop_back();
  }
  return Render(P, Int, Frac, Exp, FS);
}

}  // namespace

std::string FormatFloat(const std::string& Fmt, double Value, const TFormatSettings& Settings) {
  std::string Special;
  if (IsSpecial(Value, Special)) return Special;
  if (Fmt.empty()) return FloatToStr(Value, Settings);
  std::vector<std::string> S = Sections(Fmt);
  bool Negative = std::signbit(Value) && Value != 0;
  Extended Abs = std::fabs(static_cast<Extended>(Value));
  size_t Pick = 0;
  if (Negative && S.size() > 1 && !S[1].empty()) Pick = 1;
  TPicture P = Analyse(S[Pick]);
  bool IsZero = false;
  std::string R = FormatSection(P, Abs, Settings, IsZero);
  if (IsZero && S.size() > 2 && !S[2].empty()) {
    TPicture Z = Analyse(S[2]);
    return FormatSection(Z, 0, Settings, IsZero);
  }
  if (Negative && Pick == 0 && !IsZero) Prepend(R, 1, '-');
  return R;
}

std::string FormatFloat(const std::string& Fmt, double Value) {
  return FormatFloat(Fmt, Value, FormatSettings());
}

}  // namespace ax
