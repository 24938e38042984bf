// Declared-type, date-time and zone texts of the SQLite classes.
#include "sqlite/LiteClassesVirtual.Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

#include "rtl/Bcd.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Count characters of S from the 1-based position From, clipped to S.
std::string Copy(const std::string& S, int64_t From, int64_t Count) {
  if (From < 1) {
    Count += From - 1;
    From = 1;
  }
  if (Count <= 0 || From > int64_t(S.size())) return {};
  return S.substr(size_t(From - 1), size_t(Count));
}

int32_t IntOrMinusOne(const std::string& S) {
  int32_t V;
  return TryStrToInt(Trim(S), V) ? V : -1;
}

bool IsSeparator(char C) { return C == ',' || C == '-' || C == '.' || C == '/' || C == ':'; }

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// Sets four process format settings and puts them back when it goes.
class TDateSettingsScope {
 public:
  TDateSettingsScope(char DateSeparator, char TimeSeparator, const std::string& DateFormat,
                     const std::string& TimeFormat)
      : S_(FormatSettings()),
        DateSeparator_(S_.DateSeparator),
        TimeSeparator_(S_.TimeSeparator),
        ShortDateFormat_(S_.ShortDateFormat),
        LongTimeFormat_(S_.LongTimeFormat) {
    S_.DateSeparator = DateSeparator;
    S_.TimeSeparator = TimeSeparator;
    S_.ShortDateFormat = DateFormat;
    S_.LongTimeFormat = TimeFormat;
  }
  ~TDateSettingsScope() {
    S_.DateSeparator = DateSeparator_;
    S_.TimeSeparator = TimeSeparator_;
    S_.ShortDateFormat = std::move(ShortDateFormat_);
    S_.LongTimeFormat = std::move(LongTimeFormat_);
  }
  TDateSettingsScope(const TDateSettingsScope&) = delete;
  TDateSettingsScope& operator=(const TDateSettingsScope&) = delete;

 private:
  TFormatSettings& S_;
  char DateSeparator_;
  char TimeSeparator_;
  std::string ShortDateFormat_;
  std::string LongTimeFormat_;
};

}  // namespace

void ParseTypeLengthScale(std::string& TypeName, int32_t& Length, int32_t& Scale) {
  Length = -1;
  Scale = -1;
  const size_t Open = TypeName.find('('), Close = TypeName.find(')');
  if (Open == std::string::npos || Close == std::string::npos) return;
  const std::string Inner =
      Close > Open ? Trim(TypeName.substr(Open + 1, Close - Open - 1)) : std::string();
  TypeName.erase(Open);
  const size_t Comma = Inner.find(',');
  if (Comma != std::string::npos) {
    Length = IntOrMinusOne(Inner.substr(0, Comma));
    Scale = IntOrMinusOne(Inner.substr(Comma + 1));
  } else {
    Length = IntOrMinusOne(Inner);
  }
}

namespace {

// "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss" or "yyyy-mm-dd hh:nn:ss.f..." (one or
// more digits of a fraction of a second, which goes to Fraction in
// microseconds: padded or cut to six digits), the forms dates take in the
// engine under the default settings, read digit by digit; false for any
// other text (or a day or time outside the calendar), which the general
// reader takes.
bool ReadPlainDateTime(const char* T, size_t N, TDateTime& Result, uint32_t& Fraction) {
  if (N != 10 && N != 19 && N < 21) return false;
  auto Digits = [T](size_t At, size_t Count, uint16_t& V) {
    V = 0;
    for (size_t I = At; I < At + Count; ++I) {
      if (T[I] < '0' || T[I] > '9') return false;
      V = uint16_t(V * 10 + (T[I] - '0'));
    }
    return true;
  };
  uint16_t Y, M, D, H = 0, Mi = 0, S = 0;
  if (!Digits(0, 4, Y) || T[4] != '-' || !Digits(5, 2, M) || T[7] != '-' || !Digits(8, 2, D))
    return false;
  // Years below 100 may be read through the two-digit year window.
  if (Y < 100) return false;
  TDateTime Date;
  if (!TryEncodeDate(Y, M, D, Date)) return false;
  if (N == 10) {
    Result = Date;
    Fraction = 0;
    return true;
  }
  if (T[10] != ' ' || !Digits(11, 2, H) || T[13] != ':' || !Digits(14, 2, Mi) || T[16] != ':' ||
      !Digits(17, 2, S))
    return false;
  uint32_t Micro = 0;
  if (N > 19) {
    if (T[19] != '.') return false;
    uint32_t Scale = 100000;
    for (size_t I = 20; I < N; ++I) {
      if (T[I] < '0' || T[I] > '9') return false;
      Micro += uint32_t(T[I] - '0') * Scale;
      Scale /= 10;
    }
  }
  TDateTime Time;
  if (!TryEncodeTime(H, Mi, S, 0, Time)) return false;
  Result = ComposeDateTime(Date, Time);
  Fraction = Micro;
  return true;
}

// A date field keeps the day only, a time field the time of day only.
TDateTime KeepWantedPart(uint16_t DataType, TDateTime Result) {
  if (DataType == 21) return std::trunc(Result);
  if (DataType == 22) {
    double Whole;
    return std::fabs(std::modf(Result, &Whole));
  }
  return Result;
}

}  // namespace

bool ReadPlainDateTimeText(uint16_t DataType, const char* Text, size_t Length, TDateTime& Result,
                           uint32_t& Fraction) {
  TDateTime R = 0;
  uint32_t F = 0;
  if (!ReadPlainDateTime(Text, Length, R, F)) return false;
  Result = KeepWantedPart(DataType, R);
  Fraction = F;
  return true;
}

size_t TPlainDateTexts::Slot(const char* Text, size_t Length) noexcept {
  // The digits that differ most between neighbouring values: the seconds,
  // minutes and day of a date-time, the day of a date.
  const auto At = [Text](size_t I) { return size_t(uint8_t(Text[I])); };
  if (Length >= 19) return (At(18) + 3 * At(15) + 5 * At(9)) % kSlots;
  return (At(Length - 1) + 3 * At(Length - 2)) % kSlots;
}

void TPlainDateTexts::Note(const std::string& Text, TDateTime Value, uint32_t Fraction) noexcept {
  if (Text.size() < 10 || Text.size() > kMaxText) return;
  TEntry& E = Entries_[Slot(Text.data(), Text.size())];
  E.Length = uint8_t(Text.size());
  std::memcpy(E.Text, Text.data(), Text.size());
  E.Value = Value;
  E.Fraction = Fraction;
}

bool TPlainDateTexts::Find(const char* Text, size_t Length, TDateTime& Value,
                           uint32_t& Fraction) const noexcept {
  if (Length < 10 || Length > kMaxText) return false;
  const TEntry& E = Entries_[Slot(Text, Length)];
  if (E.Length != Length || std::memcmp(E.Text, Text, Length) != 0) return false;
  Value = E.Value;
  Fraction = E.Fraction;
  return true;
}

TDateTime ParseDateTimeText(uint16_t DataType, const char* Text, size_t Length,
                            char DateSeparator, char TimeSeparator, const std::string& DateFormat,
                            const std::string& TimeFormat, bool NumericDates,
                            uint32_t& Fraction, bool& Failed, const TPlainDateTexts* Noted) {
  TDateTime Result = 0;
  Failed = false;
  if (PlainDateSettings(DateSeparator, TimeSeparator, DateFormat) &&
      ((Noted && Noted->Find(Text, Length, Result, Fraction)) ||
       ReadPlainDateTime(Text, Length, Result, Fraction)))
    return KeepWantedPart(DataType, Result);
  return ParseDateTimeText(DataType, std::string(Text, Length), DateSeparator, TimeSeparator,
                           DateFormat, TimeFormat, NumericDates, Fraction, Failed);
}

TDateTime ParseDateTimeText(uint16_t DataType, const std::string& Text, char DateSeparator,
                            char TimeSeparator, const std::string& DateFormat,
                            const std::string& TimeFormat, bool NumericDates,
                            uint32_t& Fraction, bool& Failed) {
  TDateTime Result = 0;
  Fraction = 0;
  Failed = false;
  const int64_t N = int64_t(Text.size());
  if (PlainDateSettings(DateSeparator, TimeSeparator, DateFormat) &&
      ReadPlainDateTime(Text.data(), Text.size(), Result, Fraction))
    return KeepWantedPart(DataType, Result);
  Fraction = 0;
  TFormatSettings Settings = FormatSettings();
  Settings.DateSeparator = DateSeparator;
  Settings.TimeSeparator = TimeSeparator;
  Settings.ShortDateFormat = DateFormat;
  Settings.LongTimeFormat = TimeFormat;

  // A single digit is a number like any other (0 with NumericDates is
  // 1970-01-01); any other single character gives 0.
  if (N >= 2 || (N == 1 && IsDigit(Text[0]))) {
    int32_t Separators = 0;
    int64_t S1 = 0, S2 = 0, E = 0;
    for (int64_t P = N; P >= 2; --P) {
      const char C = Text[size_t(P - 1)];
      if (IsSeparator(C)) {
        ++Separators;
        if (Separators == 1) {
          S1 = P;
        } else {
          S2 = P;
          break;
        }
      } else if (E == 0 && (IsDigit(C) || C == 'Z')) {
        E = P;
      }
    }
    if (Separators >= 2) {
      std::string ToParse = Text;
      const char C1 = Text[size_t(S1 - 1)], C2 = Text[size_t(S2 - 1)];
      // With "." as the time separator the last one splits off a fraction
      // only when the seconds are there too (h.n.s.f), not in h.n.s itself.
      const bool SecondsSplit =
          C1 != TimeSeparator ||
          std::count(Text.begin(), Text.end(), TimeSeparator) >= 3;
      if ((C1 == '.' || C1 == ',') && C2 == TimeSeparator && SecondsSplit) {
        std::string Frac = Copy(Text, S1 + 1, E - S1);
        ToParse = Copy(Text, 1, S1 - 1) + Copy(Text, E + 1, N);
        if (!Frac.empty() && Frac.back() == 'Z') Frac.pop_back();
        if (!Frac.empty()) {
          if (Frac.size() < size_t(LiteFractionDigits))
            Frac.append(size_t(LiteFractionDigits) - Frac.size(), '0');
          else
            Frac.resize(size_t(LiteFractionDigits));
          // Decimal digits only: a sign or a base prefix is no fraction.
          for (char D : Frac)
            if (!IsDigit(D)) {
              Failed = true;
              return 0;
            }
          Fraction = uint32_t(std::strtoul(Frac.c_str(), nullptr, 10));
        }
      }
      if (!TryStrToDateTime(ToParse, Result, Settings)) {
        Fraction = 0;
        Failed = true;
        return 0;
      }
    } else if (Separators == 0) {
      const int32_t V = StrToInt(Text);
      Result = NumericDates ? UnixToDateTime(V) : TDateTime(V);
    } else {
      const double V = StrToFloat(Text, Settings);
      Result = NumericDates ? JulianDateToDateTime(V) : V;
    }
  }

  return KeepWantedPart(DataType, Result);
}

void ParseTimeStampOffsetText(TSQLTimeStampOffset& TS, const std::string& Text,
                              char DateSeparator, char TimeSeparator,
                              const std::string& DateFormat, const std::string& TimeFormat) {
  TDateSettingsScope Scope(DateSeparator, TimeSeparator, DateFormat, TimeFormat);
  TS = ParseSQLTimeStampOffset(Text, 3);
}

bool PlainStampText(const TSQLTimeStamp& TS, bool TimeOnly, const std::string& DateFormat,
                    const std::string& TimeFormat, char TimeSeparator, std::string& Out) {
  if (TimeSeparator != ':' || TimeFormat != "hh:nn:ss" || (!TimeOnly && DateFormat != "yyyy-mm-dd"))
    return false;
  const uint16_t Year = TS.Year ? TS.Year : 1899;
  const uint16_t Month = TS.Year ? TS.Month : 12;
  const uint16_t Day = TS.Year ? TS.Day : 30;
  TDateTime Date;
  if (Year > 9999 || !TryEncodeDate(Year, Month, Day, Date) || TS.Hour > 23 || TS.Minute > 59 || TS.Second > 59)
    return false;
  char Text[19];
  auto Put = [&Text](size_t At, uint32_t V, size_t Width) {
    for (size_t I = Width; I > 0; --I, V /= 10) Text[At + I - 1] = char('0' + V % 10);
  };
  Put(0, Year, 4);
  Text[4] = '-';
  Put(5, Month, 2);
  Text[7] = '-';
  Put(8, Day, 2);
  Text[10] = ' ';
  Put(11, TS.Hour, 2);
  Text[13] = ':';
  Put(14, TS.Minute, 2);
  Text[16] = ':';
  Put(17, TS.Second, 2);
  if (TimeOnly)
    Out.assign(Text + 11, 8);
  else
    Out.assign(Text, 19);
  return true;
}

void FractionToText(std::string& Text, uint32_t Fraction, uint16_t Digits) {
  Text.clear();
  if (Fraction == 0) return;
  std::string D = std::to_string(Fraction);
  if (D.size() < Digits) D.insert(0, Digits - D.size(), '0');
  while (!D.empty() && D.back() == '0') D.pop_back();
  Text.push_back(FormatSettings().DecimalSeparator);
  Text += D;
}

void ZoneOffsetToText(std::string& Text, int16_t Hours, int16_t Minutes, char Separator) {
  Text.clear();
  if (Hours == 0 && Minutes == 0) return;
  auto TwoDigits = [](int32_t V) {
    std::string S = std::to_string(V);
    if (S.size() < 2) S.insert(0, 2 - S.size(), '0');
    return S;
  };
  Text.push_back(Hours < 0 ? '-' : '+');
  Text += TwoDigits(std::abs(int32_t(Hours)));
  Text.push_back(Separator);
  Text += TwoDigits(std::abs(int32_t(Minutes)));
}

TEngineDecimalForm EngineDecimalForm(const std::string& Text, int64_t& Int,
                                     double& Float) noexcept {
  size_t I = 0;
  const bool Negative = !Text.empty() && Text[0] == '-';
  if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) ++I;
  std::string Whole, Fraction;
  bool Point = false;
  for (; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C >= '0' && C <= '9')
      (Point ? Fraction : Whole) += C;
    else if (C == '.' && !Point)
      Point = true;
    else
      return edText;
  }
  if (Whole.empty() && Fraction.empty()) return edText;
  Whole.erase(0, std::min(Whole.find_first_not_of('0'), Whole.size()));
  Fraction.erase(Fraction.find_last_not_of('0') + 1);
  if (Fraction.empty() && Whole.size() <= 19) {
    // Within 64 bits: compared as unsigned magnitudes, the negative bound
    // one further.
    const uint64_t Magnitude = Whole.empty() ? 0 : std::strtoull(Whole.c_str(), nullptr, 10);
    const uint64_t Limit = Negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (Whole.size() < 19 || Magnitude <= Limit) {
      Int = Negative ? int64_t(uint64_t(0) - Magnitude) : int64_t(Magnitude);
      return edInteger;
    }
  }
  // Leading zeros of a fraction below 1 are not significant.
  const size_t Significant =
      Whole.empty() ? Fraction.size() - std::min(Fraction.find_first_not_of('0'), Fraction.size())
                    : Whole.size() + Fraction.size();
  if (Significant > 15) return edText;
  const std::string Plain = (Negative ? "-" : "") + (Whole.empty() ? std::string("0") : Whole) +
                            (Fraction.empty() ? "" : "." + Fraction);
  // strtod reads "." whatever the process's format settings say; the C
  // locale of the process is never changed.
  Float = std::strtod(Plain.c_str(), nullptr);
  // A number that is not zero but too small for a double (1E-400) would
  // become 0: it keeps its text.
  if (Float == 0) return edText;
  return edFloat;
}

TEngineDecimalForm EngineDecimalForm(bool Negative, uint64_t High, uint64_t Low, int32_t Scale,
                                     int64_t& Int, double& Float) noexcept {
  __extension__ typedef unsigned __int128 TMagnitude;
  TMagnitude M = (TMagnitude(High) << 64) | Low;
  // Zero has no sign and no places: the text reads "0".
  if (M == 0) {
    Int = 0;
    return edInteger;
  }
  if (Scale < 0) return edText;
  // Trailing zeros of the fraction are not significant. Most magnitudes fit
  // 64 bits, whose division is far cheaper than a 128-bit one.
  if (M >> 64 == 0) {
    uint64_t Small = uint64_t(M);
    while (Scale > 0 && Small % 10 == 0) {
      Small /= 10;
      --Scale;
    }
    M = Small;
  } else {
    while (Scale > 0 && M % 10 == 0) {
      M /= 10;
      --Scale;
    }
  }
  if (Scale == 0) {
    const TMagnitude Limit = Negative ? TMagnitude(INT64_MAX) + 1 : TMagnitude(INT64_MAX);
    if (M > Limit) return edText;
    const uint64_t Magnitude = uint64_t(M);
    Int = Negative ? int64_t(uint64_t(0) - Magnitude) : int64_t(Magnitude);
    return edInteger;
  }
  // At most 15 significant digits: the digits of the magnitude, whether the
  // value is below 1 or not. Both such a magnitude (below 2^53) and 10^22
  // are exact doubles, so one correctly rounded division gives the double
  // nearest the value, as reading its text does.
  constexpr uint64_t kFifteenDigits = 1'000'000'000'000'000ull;
  if (M >= kFifteenDigits || Scale > 22) return edText;
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double D = double(uint64_t(M)) / kPowers[Scale];
  Float = Negative ? -D : D;
  return edFloat;
}

namespace {

bool IsBlank(char C) { return C == ' ' || (C >= '\t' && C <= '\r'); }

// The significant digits of a number: its whole digits then its fraction
// digits, from the first that is not 0; Adjusted is the power of ten of
// that first digit plus one (0.05 gives 5 and -1, 12.5 gives 125 and 2).
struct TSignificant {
  const TDecimalNumber& N;
  size_t Start = 0;  // position of the first digit that is not 0
  int64_t Adjusted = 0;
  bool Zero = true;
  explicit TSignificant(const TDecimalNumber& ANumber) : N(ANumber) {
    const size_t Count = N.Whole.size() + N.Fraction.size();
    while (Start < Count && Digit(Start) == '0') ++Start;
    Zero = Start == Count;
    Adjusted = int64_t(N.Whole.size()) - int64_t(Start) + N.Exponent;
  }
  size_t Size() const { return N.Whole.size() + N.Fraction.size(); }
  char Digit(size_t I) const {
    return I < N.Whole.size() ? N.Whole[I] : N.Fraction[I - N.Whole.size()];
  }
};

}  // namespace

bool ReadDecimalNumber(std::string_view Text, TDecimalNumber& Out) noexcept {
  size_t I = 0, End = Text.size();
  while (I < End && IsBlank(Text[I])) ++I;
  while (End > I && IsBlank(Text[End - 1])) --End;
  Out = TDecimalNumber();
  if (I < End && (Text[I] == '-' || Text[I] == '+')) Out.Negative = Text[I++] == '-';
  size_t From = I;
  while (I < End && IsDigit(Text[I])) ++I;
  Out.Whole = Text.substr(From, I - From);
  if (I < End && Text[I] == '.') {
    From = ++I;
    while (I < End && IsDigit(Text[I])) ++I;
    Out.Fraction = Text.substr(From, I - From);
  }
  if (Out.Whole.empty() && Out.Fraction.empty()) return false;
  // The fraction's digits count below the point.
  constexpr int64_t kSaturated = int64_t(1) << 50;
  int64_t Exponent = 0;
  if (I < End && (Text[I] == 'e' || Text[I] == 'E')) {
    ++I;
    bool Down = false;
    if (I < End && (Text[I] == '-' || Text[I] == '+')) Down = Text[I++] == '-';
    if (I == End || !IsDigit(Text[I])) return false;
    for (; I < End && IsDigit(Text[I]); ++I)
      Exponent = std::min(kSaturated, Exponent * 10 + (Text[I] - '0'));
    if (Down) Exponent = -Exponent;
  }
  if (I != End) return false;
  Out.Exponent = Exponent;
  return true;
}

int CompareDecimalNumbers(const TDecimalNumber& A, const TDecimalNumber& B) noexcept {
  const TSignificant X(A), Y(B);
  // The sign of each: -1, 0 or 1.
  const int SignX = X.Zero ? 0 : A.Negative ? -1 : 1;
  const int SignY = Y.Zero ? 0 : B.Negative ? -1 : 1;
  if (SignX != SignY) return SignX < SignY ? -1 : 1;
  if (SignX == 0) return 0;
  // Equal signs: the magnitudes decide, reversed for negative numbers.
  int Magnitude = 0;
  if (X.Adjusted != Y.Adjusted) {
    Magnitude = X.Adjusted < Y.Adjusted ? -1 : 1;
  } else {
    size_t I = X.Start, J = Y.Start;
    for (; I < X.Size() && J < Y.Size() && Magnitude == 0; ++I, ++J)
      if (X.Digit(I) != Y.Digit(J)) Magnitude = X.Digit(I) < Y.Digit(J) ? -1 : 1;
    // One ran out: the other is greater when a digit left is not 0.
    for (; Magnitude == 0 && I < X.Size(); ++I)
      if (X.Digit(I) != '0') Magnitude = 1;
    for (; Magnitude == 0 && J < Y.Size(); ++J)
      if (Y.Digit(J) != '0') Magnitude = -1;
  }
  return SignX > 0 ? Magnitude : -Magnitude;
}

std::string ShortestDoubleText(double X) {
  char Buffer[64];
  const auto R = std::to_chars(Buffer, Buffer + sizeof Buffer, X);
  return std::string(Buffer, R.ptr);
}

std::string EngineRealText(double X) {
  // The engine's own formatter, as it writes a REAL as text: its digits are
  // not the C library's (they are found in extended precision, a tie
  // rounding away from zero), so no printf of ours could stand for it.
  if (std::isnan(X)) return "NaN";
  char Buffer[64];
  sqlite3_snprintf(sizeof Buffer, Buffer, "%!.15g", X);
  return Buffer;
}

std::string DecimalVariantText(const Variant& Value) {
  if (VarIsFMTBcd(Value)) {
    // BcdToStr writes only the decimal separator of its settings: one set
    // made once serves every value (a copy of the settings per value would
    // cost more than writing the digits).
    static const TFormatSettings Dot = [] {
      TFormatSettings S = FormatSettings();
      S.DecimalSeparator = '.';
      S.ThousandSeparator = '\0';
      return S;
    }();
    return BcdToStr(VarToBcd(Value), Dot);
  }
  switch (Value.VarType()) {
    case varCurrency: {
      // A count of ten-thousandths, written exactly.
      const int64_t Raw = Value.AsCurrency().Value;
      const uint64_t A = Raw < 0 ? uint64_t(0) - uint64_t(Raw) : uint64_t(Raw);
      return std::string(Raw < 0 ? "-" : "") + std::to_string(A / 10000) + "." +
             std::to_string(10000 + A % 10000).substr(1);
    }
    case varShortInt: case varSmallint: case varInteger: case varInt64: case varByte:
    case varWord: case varLongWord:
      return std::to_string(Value.AsInt64());
    case varUInt64: return std::to_string(Value.AsUInt64());
    default: return Value.AsString();
  }
}

}  // namespace ax
