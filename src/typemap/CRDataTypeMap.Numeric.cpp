// Numeric routines of TDataConverters: number text and its fitting tests,
// text to numbers, integer narrowing, floats, currency and packed decimals.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/CRFunctions.Text.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

namespace {

// The separator comes from the current format settings, so every text built or scanned in this
// file follows it.
char DecSep() { return FormatSettings().DecimalSeparator; }

// 1-based position of the first decimal separator; 0 when there is none.
int32_t SepPos(const std::string& Text) {
  size_t P = Text.find(DecSep());
  return P == std::string::npos ? 0 : int32_t(P) + 1;
}

// Indexed by currency scale 0 to 3. With scale 2, a count of 1/10,000 must be a multiple of 100 to
// have at most two decimals.
constexpr int64_t kScaleDivisors[4] = {10000, 1000, 100, 10};
// These are 2^63 and 2^64, the exclusive upper bounds for float-to-integer conversion.
constexpr long double kTwo63 = 9223372036854775808.0L;
constexpr long double kTwo64 = 18446744073709551616.0L;

TBcd ZeroBcd() {
  TBcd B;
  B.Precision = 8;
  B.SignSpecialPlaces = 2;
  return B;
}

// Digits of the whole part without leading zeros.
int32_t BcdIntDigits(const TBcd& B) {
  int32_t Whole = int32_t(B.Precision) - B.Places();
  for (int32_t I = 0; I < Whole; ++I)
    if (B.Digit(I) != 0) return Whole - I;
  return 0;
}

// B cut (not rounded) to Places decimals.
TBcd BcdCutPlaces(const TBcd& B, int32_t Places) {
  // At least one whole digit is kept, and the total is capped at MaxFMTBcdFractionSize.
  int32_t Precision = std::max(BcdIntDigits(B), int32_t(1)) + Places;
  if (Precision > MaxFMTBcdFractionSize) Precision = MaxFMTBcdFractionSize;
  TBcd R = B;
  BcdNormalize(B, R, Precision, Places);
  return R;
}

// The value of B times 10^4 as the magnitude of a 64-bit integer (fraction
// digits beyond the fourth dropped); false when it exceeds 2^63.
bool BcdScaledMagnitude(const TBcd& B, uint64_t& Magnitude) {
  // N covers the whole digits plus four fraction digits, and positions past the precision count as
  // zeros. For 12.5 (precision 3, 1 place), N is 6 and the digits 1,2,5,0,0,0 give 125000.
  int32_t N = int32_t(B.Precision) - B.Places() + 4;
  unsigned __int128 V = 0;
  for (int32_t I = 0; I < N; ++I) {
    int D = I < B.Precision ? B.Digit(I) : 0;
    V = V * 10 + unsigned(D);
    // Exactly 2^63 is still accepted so that a negative value can reach INT64_MIN. BcdToCurrency
    // refuses it for positive values.
    if (V > (unsigned __int128)(uint64_t(1) << 63)) return false;
  }
  Magnitude = uint64_t(V);
  return true;
}

// This works like IntToInt in the integer converters, but it writes through a pointer.
template <class D, class S>
TConvertStatus Narrow(S V, D* Dest, bool Ignore) {
  if (std::in_range<D>(V)) {
    *Dest = D(V);
    return csSuccess;
  }
  if (Ignore)
    *Dest = std::cmp_less(V, std::numeric_limits<D>::min()) ? std::numeric_limits<D>::min()
                                                             : std::numeric_limits<D>::max();
  return csValueOutOfRange;
}

template <class F>
TConvertStatus FloatToInt64(F V, int64_t* Dest) {
  long double X = V;
  // NaN and anything outside [-2^63, 2^63) store 0 whatever the caller's error setting.
  if (std::isnan(X) || X >= kTwo63 || X < -kTwo63) {
    *Dest = 0;
    return csValueOutOfRange;
  }
  long double T = std::trunc(X);
  *Dest = int64_t(T);
  // Truncation goes toward zero, so -2.7 stores -2 with csFractionTruncated.
  return T != X ? csFractionTruncated : csSuccess;
}

template <class F>
TConvertStatus FloatToUInt64(F V, uint64_t* Dest) {
  long double X = V;
  // Negative input is refused even when its whole part is zero, so -0.5 stores 0 with
  // csValueOutOfRange.
  if (std::isnan(X) || X >= kTwo64 || X < 0) {
    *Dest = 0;
    return csValueOutOfRange;
  }
  long double T = std::trunc(X);
  *Dest = uint64_t(T);
  return T != X ? csFractionTruncated : csSuccess;
}

// Float to currency: the count of 1/10,000 with its status (a money amount
// held as a double tolerates up to 900 units of the eighth decimal beyond
// the fourth), then the scale test of the destination.
TConvertStatus FloatToCurrency(long double X, bool Money, int64_t* Dest, int32_t Precision,
                               int32_t Scale, bool Ignore) {
  int64_t Cur = 0;
  TConvertStatus Status = TDataConverters::FloatToCurrencyUnits(X, Money, Cur);
  // Without Ignore, a failed unit conversion returns before the destination is touched.
  if (Status != csSuccess && !Ignore) return Status;
  TConvertStatus S = TDataConverters::CheckCurrencyScale(Cur, Dest, Precision, Scale, Ignore);
  // The unit conversion's status takes precedence over the scale status.
  return Status != csSuccess ? Status : S;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text checks

TConvertStatus TDataConverters::CheckNumberLength(const std::string& Text, int32_t MaxLen) {
  if (int64_t(Text.size()) <= MaxLen) return csSuccess;
  int32_t P = SepPos(Text);
  // P - 1 is the length of the text before the separator, sign included. "123.456" with MaxLen 5
  // gives csFractionTruncated; with MaxLen 2 it gives csValueOverflow.
  if (P == 0 || MaxLen < P - 1) return csValueOverflow;
  return csFractionTruncated;
}

TConvertStatus TDataConverters::CheckNumberPrecision(const std::string& Text, int32_t Precision,
                                                     int32_t Scale) {
  int32_t L = int32_t(Text.size());
  // F counts a leading minus sign and one leading zero, which take no place of the precision.
  int32_t F = 0;
  size_t I = 0;
  if (I < Text.size() && Text[I] == '-') {
    ++F;
    ++I;
  }
  if (I < Text.size() && Text[I] == '0') ++F;
  if (L <= Precision || L - F <= Precision) return csSuccess;
  int32_t P = SepPos(Text);
  // "123.45" with precision 5 and scale 1 keeps its three whole digits, but its two decimals
  // exceed the scale, so the result is csFractionTruncated. "-0.125" with precision 3 and scale 3
  // passes.
  if (P == 0 || int64_t(Precision) - Scale < P - F - 1) return csValueOverflow;
  return Scale < L - P ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverters::PadNumberScale(std::string& Text, int32_t Scale, int32_t MaxLen) {
  // "12" with scale 2 becomes "12.00" and "1.5" becomes "1.50". The padded text is then held to
  // MaxLen.
  if (Scale > 0) {
    int32_t P = SepPos(Text);
    if (P == 0) {
      Text += DecSep();
      Text.append(size_t(Scale), '0');
    } else {
      int32_t After = int32_t(Text.size()) - P;
      if (After < Scale) Text.append(size_t(Scale - After), '0');
    }
  }
  return CheckNumberLength(Text, MaxLen);
}

// ---------------------------------------------------------------------------
// Numbers to text

std::string TDataConverters::CurrencyToStr(int64_t V) {
  // Working on the magnitude keeps the sign of values between -1 and 0: -5000 gives "-0.5", which
  // V / 10000 would print as "0". The unsigned negation also covers INT64_MIN.
  if (V % 10000 == 0) return IntToStr(V / 10000);
  uint64_t M = V < 0 ? uint64_t(0) - uint64_t(V) : uint64_t(V);
  std::string Frac = IntToStr(M % 10000);
  // The remainder is left-padded to four digits, so 5 becomes "0005", and trailing zeros are then
  // removed. -12500 gives "-1.25".
  Frac.insert(0, 4 - Frac.size(), '0');
  while (!Frac.empty() && Frac.back() == '0') Frac.pop_back();
  std::string R = V < 0 ? "-" : "";
  R += IntToStr(M / 10000);
  R += DecSep();
  R += Frac;
  return R;
}

namespace {
// A 32-bit float shows only the digits it carries.
std::string SingleText(float V) {
  // The general format with 7 significant digits, so a float is not shown with digits added by
  // widening it to double.
  return FloatToStrF(double(V), ffGeneral, 7, 0, FormatSettings());
}
}  // namespace

TConvertStatus TDataConverters::SingleToStr(float V, std::string& Str, int32_t MaxLen) {
  Str = SingleText(V);
  return CheckNumberLength(Str, MaxLen);
}

TConvertStatus TDataConverters::DoubleToStr(double V, std::string& Str, int32_t MaxLen) {
  Str = FloatToStr(V);
  return CheckNumberLength(Str, MaxLen);
}

TConvertStatus TDataConverters::ExtendedToStr(Extended V, std::string& Str, int32_t MaxLen) {
  Str = FloatToStr(V);
  return CheckNumberLength(Str, MaxLen);
}

TConvertStatus TDataConverters::SingleToStrPrec(float V, std::string& Str, int32_t Precision,
                                                int32_t Scale) {
  Str = SingleText(V);
  return CheckNumberPrecision(Str, Precision, Scale);
}

TConvertStatus TDataConverters::DoubleToStrPrec(double V, std::string& Str, int32_t Precision,
                                                int32_t Scale) {
  Str = FloatToStr(V);
  return CheckNumberPrecision(Str, Precision, Scale);
}

TConvertStatus TDataConverters::ExtendedToStrPrec(Extended V, std::string& Str,
                                                  int32_t Precision, int32_t Scale) {
  Str = FloatToStr(V);
  return CheckNumberPrecision(Str, Precision, Scale);
}

TConvertStatus TDataConverters::CurrencyToStrLen(int64_t V, std::string& Str, int32_t MaxLen) {
  Str = CurrencyToStr(V);
  return CheckNumberLength(Str, MaxLen);
}

TConvertStatus TDataConverters::CurrencyToStrPrec(int64_t V, std::string& Str, int32_t Precision,
                                                  int32_t Scale) {
  Str = CurrencyToStr(V);
  return CheckNumberPrecision(Str, Precision, Scale);
}

TConvertStatus TDataConverters::BcdToStrLen(const TBcd& V, std::string& Str, int32_t MaxLen) {
  Str = BcdToStr(V, FormatSettings());
  return CheckNumberLength(Str, MaxLen);
}

TConvertStatus TDataConverters::BcdToStrPrec(const TBcd& V, std::string& Str, int32_t Precision,
                                             int32_t Scale) {
  Str = BcdToStr(V, FormatSettings());
  return CheckNumberPrecision(Str, Precision, Scale);
}

// ---------------------------------------------------------------------------
// Text to numbers

TConvertStatus TDataConverters::StrToInt64Status(const std::string& Text, int64_t& V) {
  // Integer parsing is tried first. Failing that, the text is read as a float: "12.7" stores 12
  // with csFractionTruncated, and "1e3" stores 1000.
  if (TryStrToInt64(Text, V)) return csSuccess;
  Extended X;
  if (!TryStrToFloat(Trim(Text), X) || std::isnan(X)) {
    V = 0;
    return csInvalidIntegerValue;
  }
  return FloatToInt64(X, &V) == csValueOutOfRange
             ? csValueOutOfRange
             : (std::trunc(X) != X ? csFractionTruncated : csSuccess);
}

TConvertStatus TDataConverters::StrToUInt64Status(const std::string& Text, uint64_t& V) {
  // "-1" fails the unsigned parse, and as a float it is below zero, so it stores 0 with
  // csValueOutOfRange.
  if (TryStrToUInt64(Text, V)) return csSuccess;
  Extended X;
  if (!TryStrToFloat(Trim(Text), X) || std::isnan(X)) {
    V = 0;
    return csInvalidIntegerValue;
  }
  return FloatToUInt64(X, &V);
}

namespace {
template <class D>
TConvertStatus StrToNarrow(const std::string& Text, D* Dest, bool Ignore) {
  // The text is parsed as int64 and then narrowed. With Ignore, an invalid text continues as 0 and
  // "300" into int8 stores 127; the result is the more severe status.
  int64_t V;
  TConvertStatus Status = csSuccess;
  std::string T = Trim(Text);
  if (!TryStrToInt64(T, V)) Status = TDataConverters::StrToInt64Status(T, V);
  if (Status != csSuccess && !Ignore) return Status;
  return TDataConverters::MaxStatus(Status, TDataConverters::CheckRangeInt64(V, Dest, Ignore));
}
}  // namespace

TConvertStatus TDataConverters::StrToInt8(const std::string& Text, int8_t* Dest, bool Ignore) {
  return StrToNarrow(Text, Dest, Ignore);
}
TConvertStatus TDataConverters::StrToUInt8(const std::string& Text, uint8_t* Dest, bool Ignore) {
  return StrToNarrow(Text, Dest, Ignore);
}
TConvertStatus TDataConverters::StrToInt16(const std::string& Text, int16_t* Dest, bool Ignore) {
  return StrToNarrow(Text, Dest, Ignore);
}
TConvertStatus TDataConverters::StrToUInt16(const std::string& Text, uint16_t* Dest,
                                            bool Ignore) {
  return StrToNarrow(Text, Dest, Ignore);
}
TConvertStatus TDataConverters::StrToInt32(const std::string& Text, int32_t* Dest, bool Ignore) {
  return StrToNarrow(Text, Dest, Ignore);
}
TConvertStatus TDataConverters::StrToUInt32(const std::string& Text, uint32_t* Dest,
                                            bool Ignore) {
  return StrToNarrow(Text, Dest, Ignore);
}

TConvertStatus TDataConverters::StrToInt64(const std::string& Text, int64_t* Dest, bool Ignore) {
  std::string T = Trim(Text);
  int64_t V;
  TConvertStatus Status = TryStrToInt64(T, V) ? csSuccess : StrToInt64Status(T, V);
  // The destination is written on success, or on failure when Ignore is set.
  if (Status == csSuccess || Ignore) *Dest = V;
  return Status;
}

TConvertStatus TDataConverters::StrToUInt64(const std::string& Text, uint64_t* Dest,
                                            bool Ignore) {
  std::string T = Trim(Text);
  uint64_t V;
  TConvertStatus Status = TryStrToUInt64(T, V) ? csSuccess : StrToUInt64Status(T, V);
  if (Status == csSuccess || Ignore) *Dest = V;
  return Status;
}

TConvertStatus TDataConverters::StrToSingle(const std::string& Text, float* Dest, bool Ignore) {
  double X;
  if (!TryStrToFloat(Trim(Text), X) || std::isnan(X)) {
    if (Ignore) *Dest = 0;
    return csInvalidNumericValue;
  }
  // Values beyond ±3.4e38 are clamped to that bound with Ignore, and refused otherwise.
  if (X > 3.4e38 || X < -3.4e38) {
    if (Ignore) *Dest = X > 0 ? 3.4e38f : -3.4e38f;
    return csValueOutOfRange;
  }
  *Dest = float(X);
  return csSuccess;
}

TConvertStatus TDataConverters::StrToDouble(const std::string& Text, double* Dest, bool Ignore) {
  double X;
  if (!TryStrToFloat(Trim(Text), X)) {
    if (Ignore) *Dest = 0;
    return csInvalidNumericValue;
  }
  *Dest = X;
  return csSuccess;
}

TConvertStatus TDataConverters::StrToExtended(const std::string& Text, void* Dest, bool Ignore) {
  Extended X = 0;
  if (!TryStrToFloat(Trim(Text), X)) {
    // On failure with Ignore, zero is written but the status stays csInvalidNumericValue.
    if (!Ignore) return csInvalidNumericValue;
    X = 0;
    std::memcpy(Dest, &X, 10);
    return csInvalidNumericValue;
  }
  std::memcpy(Dest, &X, 10);
  return csSuccess;
}

TConvertStatus TDataConverters::StrToCurrency(const std::string& Text, int64_t* Dest,
                                              int32_t Precision, int32_t Scale, bool Ignore) {
  TBcd B;
  // Reading through a packed decimal keeps the text's decimals exact before the currency and scale
  // checks.
  if (!TryStrToBcd(Trim(Text), B)) {
    if (Ignore) *Dest = 0;
    return csInvalidNumericValue;
  }
  return BcdToCurrency(B, Dest, Precision, Scale, Ignore);
}

TConvertStatus TDataConverters::StrToBcd(const std::string& Text, TBcd* Dest, int32_t Precision,
                                         int32_t Scale, bool Ignore) {
  TBcd B;
  TConvertStatus Status = csSuccess;
  if (!TryStrToBcd(Trim(Text), B)) {
    // With Ignore, an unreadable text is treated as zero, so the destination receives zero.
    if (!Ignore) return csInvalidNumericValue;
    B = ZeroBcd();
    Status = csInvalidNumericValue;
  }
  return MaxStatus(Status, CheckBcdPrecision(Dest, Precision, Scale, Ignore, B));
}

TConvertStatus TDataConverters::StrToBool(const std::string& Text, int16_t* Dest, bool Ignore) {
  bool B;
  if (!TryStrToBool(Trim(Text), B)) {
    if (Ignore) *Dest = 0;
    return csInvalidBooleanValue;
  }
  *Dest = B ? -1 : 0;
  return csSuccess;
}

void TDataConverters::SetDecimalSeparator(std::string& Text, char C) {
  if (C == 0) C = DecSep();
  // Only the first ',' or '.' is replaced, so "1,5" with '.' becomes "1.5". A C of 0 means the
  // current separator.
  size_t P = Text.find_first_of(",.");
  if (P != std::string::npos) Text[P] = C;
}

bool TDataConverters::TryStrToBcd(const std::string& Text, TBcd& Bcd) noexcept {
  try {
    // Only the first 255 characters are read. Exponent forms are laid out as plain digits first,
    // and any exception becomes false.
    std::string T = Text.substr(0, 255);
    if (T.find_first_of("eE") != std::string::npos) {
      std::string Plain;
      if (!LayOutExponent(T, Plain)) return false;
      T = std::move(Plain);
    }
    return ax::TryStrToBcd(T, Bcd, FormatSettings());
  } catch (...) {
    return false;
  }
}

// "1.25e3" gives "1250" with 4 whole digits and 0 places. "-12.5E-3" gives "-0.0125" with 4
// places, and "12345e-2" gives "123.45".
bool TDataConverters::LayOutExponent(const std::string& Text, std::string& Plain,
                                     int32_t* WholeDigits, int32_t* Places) {
  const char Sep = DecSep();
  // Only control characters and space count as blanks. Bytes above 127 are negative as char and
  // are not blanks.
  auto Blank = [](char C) { return C > 0 && C <= ' '; };
  auto Digit = [](char C) { return C >= '0' && C <= '9'; };
  size_t I = 0, N = Text.size();
  while (I < N && Blank(Text[I])) ++I;
  bool Neg = false;
  if (I < N && (Text[I] == '+' || Text[I] == '-')) Neg = Text[I++] == '-';
  // The mantissa's digits without leading zeros, and how many of them (or
  // of the zeros dropped) stood after the separator.
  std::string Ds;
  int64_t Frac = 0;
  bool Any = false, Point = false;
  for (; I < N; ++I) {
    char C = Text[I];
    if (Digit(C)) {
      Any = true;
      if (Point) ++Frac;
      if (!Ds.empty() || C != '0') Ds += C;
    } else if (C == Sep && !Point) {
      Point = true;
    } else {
      break;
    }
  }
  if (!Any || I >= N || (Text[I] != 'E' && Text[I] != 'e')) return false;
  ++I;
  bool ExpNeg = false;
  if (I < N && (Text[I] == '+' || Text[I] == '-')) ExpNeg = Text[I++] == '-';
  if (I >= N || !Digit(Text[I])) return false;
  int64_t Exp = 0;
  for (; I < N && Digit(Text[I]); ++I)
    if (Exp < 100000) Exp = Exp * 10 + (Text[I] - '0');
  while (I < N && Blank(Text[I])) ++I;
  // Anything other than trailing blanks after the exponent makes the text unreadable.
  if (I != N) return false;
  if (ExpNeg) Exp = -Exp;
  // The value is Ds x 10^Pow. Zero stays zero whatever the exponent.
  if (Ds.empty()) {
    Plain.assign(1, '0');
    if (WholeDigits) *WholeDigits = 0;
    if (Places) *Places = 0;
    return true;
  }
  // Trailing zeros of the digits only lengthen the text.
  int64_t Pow = Exp - Frac;
  // "1200e0" keeps the digits "12" with Pow 2 and still lays out as "1200".
  while (Ds.size() > 1 && Ds.back() == '0') {
    Ds.pop_back();
    ++Pow;
  }
  const int64_t Len = int64_t(Ds.size());
  const int64_t Whole = Len + Pow > 0 ? Len + Pow : 0;
  const int64_t Dec = Pow < 0 ? -Pow : 0;
  // No record holds more than 64 whole digits; digits further than 255
  // places behind the separator are refused rather than laid out.
  if (Whole > MaxFMTBcdFractionSize || Dec > 255) return false;
  Plain.clear();
  if (Neg) Plain += '-';
  if (Pow >= 0) {
    Plain += Ds;
    Plain.append(size_t(Pow), '0');
  } else if (Whole > 0) {
    Plain.append(Ds, 0, size_t(Whole));
    Plain += Sep;
    Plain.append(Ds, size_t(Whole), std::string::npos);
  } else {
    Plain += '0';
    Plain += Sep;
    Plain.append(size_t(Dec - Len), '0');
    Plain += Ds;
  }
  if (WholeDigits) *WholeDigits = int32_t(Whole);
  if (Places) *Places = int32_t(Dec);
  return true;
}

// ---------------------------------------------------------------------------
// Integer narrowing

TConvertStatus TDataConverters::CheckRangeInt32(int32_t V, int8_t* D, bool I) { return Narrow(V, D, I); }
// Every overload clamps through Narrow: the destination is written on success, or clamped to its
// nearer bound only with Ignore.
TConvertStatus TDataConverters::CheckRangeInt32(int32_t V, uint8_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt32(int32_t V, int16_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt32(int32_t V, uint16_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt32(int32_t V, uint32_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt32(int32_t V, uint64_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt64(int64_t V, int8_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt64(int64_t V, uint8_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt64(int64_t V, int16_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt64(int64_t V, uint16_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt64(int64_t V, int32_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt64(int64_t V, uint32_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeInt64(int64_t V, uint64_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeUInt64(uint64_t V, int8_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeUInt64(uint64_t V, uint8_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeUInt64(uint64_t V, int16_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeUInt64(uint64_t V, uint16_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeUInt64(uint64_t V, int32_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeUInt64(uint64_t V, uint32_t* D, bool I) { return Narrow(V, D, I); }
TConvertStatus TDataConverters::CheckRangeUInt64(uint64_t V, int64_t* D, bool I) { return Narrow(V, D, I); }

// ---------------------------------------------------------------------------
// Floats, currency and packed decimals

TConvertStatus TDataConverters::SingleToInt64(float V, int64_t* D) { return FloatToInt64(V, D); }
TConvertStatus TDataConverters::SingleToUInt64(float V, uint64_t* D) { return FloatToUInt64(V, D); }
TConvertStatus TDataConverters::DoubleToInt64(double V, int64_t* D) { return FloatToInt64(V, D); }
TConvertStatus TDataConverters::DoubleToUInt64(double V, uint64_t* D) { return FloatToUInt64(V, D); }
TConvertStatus TDataConverters::ExtendedToInt64(Extended V, int64_t* D) { return FloatToInt64(V, D); }
TConvertStatus TDataConverters::ExtendedToUInt64(Extended V, uint64_t* D) { return FloatToUInt64(V, D); }

// Division truncates toward zero, so -15000 stores -1 with csFractionTruncated.
TConvertStatus TDataConverters::CurrencyToInt64(int64_t V, int64_t* Dest) {
  *Dest = V / 10000;
  return V % 10000 != 0 ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverters::CurrencyToUInt64(int64_t V, uint64_t* Dest) {
  // A negative amount has no unsigned form.
  if (V < 0 && V / 10000 != 0) {
    *Dest = 0;
    return csValueOutOfRange;
  }
  *Dest = uint64_t(V / 10000);
  return V % 10000 != 0 ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverters::ExtendedToCurrency(Extended X, int64_t* Dest, int32_t Precision,
                                                   int32_t Scale, bool Ignore) {
  return FloatToCurrency(X, false, Dest, Precision, Scale, Ignore);
}

TConvertStatus TDataConverters::DoubleToCurrency(double X, int64_t* Dest, int32_t Precision,
                                                 int32_t Scale, bool Ignore) {
  return FloatToCurrency(X, true, Dest, Precision, Scale, Ignore);
}

TConvertStatus TDataConverters::CheckCurrencyScale(int64_t V, int64_t* Dest, int32_t Precision,
                                                   int32_t Scale, bool Ignore) {
  // The scale is tested only when precision or scale is positive and the scale is 0 to 3. Other
  // settings store V unchanged.
  if ((Precision > 0 || Scale > 0) && Scale >= 0 && Scale <= 3) {
    int64_t D = kScaleDivisors[Scale];
    // Negative amounts are held to the scale as well as positive ones.
    if (V % D != 0) {
      // 12345 (1.2345) with scale 2 stores 12300 under Ignore. Negative values truncate toward
      // zero, so -12345 stores -12300.
      if (Ignore) *Dest = V / D * D;
      return csInvalidValueScale;
    }
  }
  *Dest = V;
  return csSuccess;
}

TConvertStatus TDataConverters::CheckCurrencyScaleUnsigned(uint64_t V, uint64_t* Dest,
                                                           int32_t Precision, int32_t Scale,
                                                           bool Ignore) {
  if ((Precision > 0 || Scale > 0) && Scale >= 0 && Scale <= 3) {
    uint64_t D = uint64_t(kScaleDivisors[Scale]);
    if (V % D != 0) {
      if (Ignore) *Dest = V / D * D;
      return csInvalidValueScale;
    }
  }
  *Dest = V;
  return csSuccess;
}

namespace {
// The whole part of B as text (fraction dropped); a record that is no valid
// packed decimal raises the run time's BCD error.
std::string BcdWholeText(const TBcd& B, bool& HadFraction) {
  // An invalid record raises EConvertError, unlike BcdToCurrency and CheckBcdPrecision, which
  // return csInvalidNumericValue.
  if (!IsValidBcd(B)) throw EConvertError("Invalid BCD value");
  HadFraction = !BcdFractionIsZero(B);
  TBcd W = BcdCutPlaces(B, 0);
  return BcdToStr(W, FormatSettings());
}
}  // namespace

TConvertStatus TDataConverters::BcdToInt64(const TBcd& B, int64_t* Dest) {
  bool Frac;
  std::string T = BcdWholeText(B, Frac);
  int64_t V;
  // A whole part too large for the target type, such as twenty digits, throws rather than
  // returning a status.
  if (!TryStrToInt64(T, V)) throw EConvertError(ax::Format(SInvalidInteger, {T}));
  *Dest = V;
  return Frac ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverters::BcdToUInt64(const TBcd& B, uint64_t* Dest) {
  bool Frac;
  std::string T = BcdWholeText(B, Frac);
  uint64_t V;
  if (!TryStrToUInt64(T, V)) throw EConvertError(ax::Format(SInvalidInteger, {T}));
  *Dest = V;
  return Frac ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverters::BcdToCurrency(const TBcd& B, int64_t* Dest, int32_t Precision,
                                              int32_t Scale, bool Ignore) {
  if (!IsValidBcd(B)) {
    if (Ignore) *Dest = 0;
    return csInvalidNumericValue;
  }
  TConvertStatus Status = csSuccess;
  TBcd X = B;
  // Five or more decimals are refused, or cut to four with Ignore and reported as
  // csFractionTruncated.
  if (BcdScale(X) >= 5) {
    if (!Ignore) return csFractionTruncated;
    X = BcdCutPlaces(X, 4);
    Status = csFractionTruncated;
  }
  uint64_t M = 0;
  bool Neg = X.IsNegative();
  int64_t V;
  // A magnitude of exactly 2^63 is accepted only for negative values, so -922337203685477.5808
  // stores INT64_MIN.
  if (!BcdScaledMagnitude(X, M) || (!Neg && M > uint64_t(INT64_MAX))) {
    if (!Ignore) return csValueOutOfRange;
    V = Neg ? INT64_MIN : INT64_MAX;
    if (Status == csSuccess) Status = csValueOutOfRange;
  } else {
    V = Neg ? int64_t(uint64_t(0) - M) : int64_t(M);
  }
  TConvertStatus S = CheckCurrencyScale(V, Dest, Precision, Scale, Ignore);
  // The first failing status is kept over the scale status, as in FloatToCurrency.
  return Status != csSuccess ? Status : S;
}

TConvertStatus TDataConverters::CheckBcdPrecision(TBcd* Dest, int32_t Precision, int32_t Scale,
                                                  bool Ignore, const TBcd& B) {
  if (!IsValidBcd(B)) {
    if (Ignore) *Dest = ZeroBcd();
    return csInvalidNumericValue;
  }
  // With no positive precision or scale, the value is copied unchanged.
  if (Precision <= 0 && Scale <= 0) {
    *Dest = B;
    return csSuccess;
  }
  TConvertStatus Status = csSuccess;
  TBcd X = B;
  if (Scale >= 0 && Scale < BcdScale(X)) {
    if (!Ignore) return csInvalidValueScale;
    X = BcdCutPlaces(X, Scale);
    Status = csInvalidValueScale;
  }
  // Every digit from the first of the whole part to the last of the
  // fraction takes a place of the precision (1000 needs four).
  int32_t Digits = BcdIntDigits(X) + BcdScale(X);
  if (Precision >= 0 && Precision < Digits) {
    if (!Ignore) return csValueOutOfRange;
    if (Precision == 0) {
      X = ZeroBcd();
    } else {
      std::string T = X.IsNegative() ? "-" : "";
      // With Ignore, an overflowing value becomes the largest of the same sign that fits.
      // Precision 5 with scale 2 gives 999.99, while a scale at or above the precision leaves only
      // a zero whole part, as in 0.999 for precision 2 and scale 3.
      if (Scale >= Precision)
        T += '0';
      else
        T.append(size_t(Precision - std::max(Scale, 0)), '9');
      if (Scale > 0) {
        T += DecSep();
        // The fraction's nines are capped at MaxFMTBcdPlaces.
        T.append(size_t(std::min(Scale, MaxFMTBcdPlaces)), '9');
      }
      if (!TryStrToBcd(T, X)) X = ZeroBcd();
    }
    Status = csValueOutOfRange;
  }
  *Dest = X;
  return Status;
}

}  // namespace ax
