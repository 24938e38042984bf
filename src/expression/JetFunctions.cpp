// The Access function library: the table, argument matching, value
// conversions and the evaluator of every function.
#include "expression/JetFunctions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/CRDataUtils.h"
#include "core/CREncoding.h"
#include "expression/JetError.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/Platform.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

constexpr const char* SInvalidArguments = "Invalid arguments for function \"%s\"";
constexpr const char* SNotSupported = "The \"%s\" function is not supported yet";
constexpr const char* SUnknownInterval = "Unknown interval \"%s\" for function \"%s\"";
constexpr const char* SUnknownFunctionInfo = "Unknown function info %d";
constexpr const char* SResultPastCalendar =
    "The result of function \"%s\" is not a date and time of 0001-01-01 .. 9999-12-31";

// The longest text SPACE makes, the engine's own limit on a text value.
constexpr int64_t MaxResultLength = 1000000000;

std::unique_ptr<TLexemList> gKeywords;
std::unique_ptr<TJetFunctions> gFunctions;

// An argument's value outside what the function takes (an empty text for
// Asc, a code no character has, a count below 0): a fault of the data, as a
// value its column cannot hold is.
[[noreturn]] void RaiseInvalidArguments(const std::string& Name) {
  throw EJetValueError(SInvalidArguments, {Name});
}

bool IsNullOrEmpty(const Variant& V) noexcept { return V.IsNull() || V.IsEmpty(); }

// Variant kinds by the names the library uses: texts, ordinals (integers and
// Boolean) and numerics (ordinals and the float kinds).
bool IsText(const Variant& V) noexcept { return VarIsStr(V); }
bool IsOrdinal(const Variant& V) noexcept { return VarIsOrdinal(V); }
bool IsNumeric(const Variant& V) noexcept { return VarIsNumeric(V); }
bool IsDate(const Variant& V) noexcept { return V.VarType() == varDate; }

// ---------------------------------------------------------------------------
// Dates

// Dates before 1899-12-30 keep their time of day as a positive fraction
// (-1.25 is 1899-12-29 06:00); the linear form counts days continuously so
// that differences across that day are right.
double LinearDays(TDateTime D) noexcept {
  if (D >= 0) return D;
  double Whole = std::trunc(D);
  return Whole + std::fabs(D - Whole);
}

// The argument as a date; false for Null and values that do not convert.
// A number outside the years 1 to 9999 is no date: refused with the run
// time's message for decoding it, as a value past the calendar, which a
// date column refuses too.
bool ArgAsDate(const Variant& V, TDateTime& D) {
  if (IsNullOrEmpty(V)) return false;
  Variant R;
  if (!TryConvertVariant(V, varDate, R)) return false;
  D = R.AsDateTime();
  // Tested as a date column tests it: decoded to the millisecond, a time
  // that rounds past the last millisecond of 9999-12-31 is past the
  // calendar (the decoders would give it no day at all).
  if (!IsDateTimeInRange(D)) throw EJetValueError(std::string(SInvalidDateTimeValue));
  return true;
}

// 1 for Sunday to 7 for Saturday, counted from the first day of the week
// (1 Sunday .. 7 Saturday; 0 counts as Monday) and wrapped into 1 to 7.
int32_t WeekdayFrom(TDateTime D, int64_t FirstDay) {
  if (FirstDay == 0) FirstDay = 2;
  int64_t Day = DayOfWeek(D);
  return int32_t(((Day - FirstDay) % 7 + 7) % 7 + 1);
}

Variant DateAddFunction(const std::vector<Variant>& Args) {
  std::string Interval = LowerCase(Args[0].AsString());
  int64_t N = Args[1].AsInt64();
  // Every interval moves a date by whole seconds or more, so the fraction
  // of a second a date's text carries is kept as its digits (a date and
  // time number holds no more than milliseconds, fewer than some columns
  // keep).
  Variant Whole;
  const std::string Fraction = SecondFraction(Args[2], Whole);
  TDateTime D;
  if (!ArgAsDate(Whole, D)) return Variant::Null();
  TDateTime R = std::numeric_limits<double>::quiet_NaN();
  try {
    if (Interval == "yyyy") {
      R = IncYear(D, int32_t(std::clamp<int64_t>(N, -100000, 100000)));
    } else if (Interval == "m") {
      R = IncMonth(D, int32_t(std::clamp<int64_t>(N, -1200000, 1200000)));
    } else if (Interval == "y" || Interval == "d" || Interval == "w") {
      R = IncDay(D, N);
    } else if (Interval == "ww") {
      R = IncWeek(D, N);
    } else if (Interval == "h") {
      R = IncHour(D, N);
    } else if (Interval == "n") {
      R = IncMinute(D, N);
    } else if (Interval == "s") {
      R = IncSecond(D, N);
    } else {
      throw EJetError(SUnknownInterval, {ValueInMessage(Args[0].AsString(), '"'), "DateAdd"});
    }
  } catch (const EConvertError&) {
    // The run time found no day for the result (a year past 9999 or before
    // 1): past the calendar, as the test below finds other results.
  }
  // A date moved past either end of the calendar has no date and time to
  // stand for it: refused as a value no date column holds is.
  if (!IsDateTimeInRange(R)) throw EJetValueError(SResultPastCalendar, {"DateAdd"});
  if (!Fraction.empty())
    return Variant(FormatDateTime("yyyy-mm-dd hh':'nn':'ss", R) + "." + Fraction);
  return Variant::FromDate(R);
}

// Whole intervals from the first date to the second: negative when the
// second is earlier. Fixed-length intervals; half a millisecond is added to
// the distance so that values stored to the millisecond count whole.
Variant DateDiffFunction(const std::vector<Variant>& Args) {
  std::string Interval = LowerCase(Args[0].AsString());
  double PerDay;
  if (Interval == "yyyy")
    PerDay = 1 / 365.25;
  else if (Interval == "m")
    PerDay = 1 / 30.4375;
  else if (Interval == "y" || Interval == "d")
    PerDay = 1;
  else if (Interval == "w")
    PerDay = 1 / 7.0;
  else if (Interval == "h")
    PerDay = 24;
  else if (Interval == "n")
    PerDay = 1440;
  else if (Interval == "s")
    PerDay = 86400;
  else
    throw EJetError(SUnknownInterval, {ValueInMessage(Args[0].AsString(), '"'), "DateDiff"});
  TDateTime D1, D2;
  if (!ArgAsDate(Args[1], D1) || !ArgAsDate(Args[2], D2)) return Variant::Null();
  double Distance = LinearDays(D2) - LinearDays(D1);
  double Count = std::trunc((std::fabs(Distance) + 0.5 / 86400000.0) * PerDay);
  if (Distance < 0) Count = -Count;
  if (Count >= -2147483648.0 && Count <= 2147483647.0) return Variant(int32_t(Count));
  return Variant(int64_t(Count));
}

Variant DatePartFunction(const std::vector<Variant>& Args) {
  std::string Interval = LowerCase(Args[0].AsString());
  static const char* const Known[] = {"yyyy", "m", "d", "h", "n", "s", "w", "y", "ww"};
  bool IsKnown = false;
  for (const char* K : Known) IsKnown = IsKnown || Interval == K;
  if (!IsKnown) throw EJetError(SUnknownInterval, {ValueInMessage(Args[0].AsString(), '"'), "DatePart"});
  TDateTime D;
  if (!ArgAsDate(Args[1], D)) return Variant::Null();
  uint16_t Y, M, Dd, H, N, S, Ms;
  DecodeDateTime(D, Y, M, Dd, H, N, S, Ms);
  int32_t R = 0;
  if (Interval == "yyyy") R = Y;
  else if (Interval == "m") R = M;
  else if (Interval == "d") R = Dd;
  else if (Interval == "h") R = H;
  else if (Interval == "n") R = N;
  else if (Interval == "s") R = S;
  else if (Interval == "w")
    R = WeekdayFrom(D, Args.size() > 2 && !IsNullOrEmpty(Args[2]) ? Args[2].AsInt64() : 1);
  else if (Interval == "y") R = DayOfTheYear(D);
  else R = WeekOfTheYear(D);
  return Variant(R);
}

int32_t ClampToInt32(int64_t V) noexcept {
  return int32_t(std::clamp<int64_t>(V, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

// ---------------------------------------------------------------------------
// Characters of UTF-8 text

size_t SequenceLength(const std::string& S, size_t P) noexcept {
  uint8_t B = uint8_t(S[P]);
  size_t L = B < 0x80 ? 1 : (B >> 5) == 6 ? 2 : (B >> 4) == 14 ? 3 : (B >> 3) == 30 ? 4 : 1;
  if (P + L > S.size()) return 1;
  for (size_t I = 1; I < L; ++I)
    if ((uint8_t(S[P + I]) & 0xC0) != 0x80) return 1;
  return L;
}

std::string ReverseChars(const std::string& S) {
  std::string R(S.size(), '\0');
  size_t Out = S.size();
  for (size_t P = 0; P < S.size();) {
    size_t L = SequenceLength(S, P);
    Out -= L;
    R.replace(Out, L, S, P, L);
    P += L;
  }
  return R;
}

// UTF-16 units a UTF-8 sequence of L bytes stands for.
int64_t UnitsOfSequence(size_t L) noexcept { return L == 4 ? 2 : 1; }

// The units from 0-based index Start, at most Count of them (all when Count
// is negative). A cut between the two units of a pair would leave half a
// character, no text: raises EJetValueError "Invalid arguments for
// function" with Name.
std::string CharRange(const std::string& S, int64_t Start, int64_t Count, const std::string& Name) {
  // No units cut nothing, wherever they would start (on a pair's second
  // unit too).
  if (Count == 0) return std::string();
  size_t B = 0;
  if (!Utf8OffsetOfUnit(S, Start, B)) RaiseInvalidArguments(Name);
  if (Count < 0) return S.substr(B);
  size_t E = B;
  for (int64_t I = 0; I < Count && E < S.size();) {
    const size_t L = SequenceLength(S, E);
    I += UnitsOfSequence(L);
    if (I > Count) RaiseInvalidArguments(Name);
    E += L;
  }
  return S.substr(B, E - B);
}

int32_t Sign(int C) noexcept { return C < 0 ? -1 : C > 0 ? 1 : 0; }

// A non-negative count or position argument; raises for a negative one.
int64_t CountArg(const Variant& V, const std::string& Name, int64_t Min = 0) {
  int64_t N = V.AsInt64();
  if (N < Min) RaiseInvalidArguments(Name);
  return N;
}

// ---------------------------------------------------------------------------
// Numbers

int64_t ToInt64Checked(double X) {
  if (!(X >= -9223372036854775808.0 && X < 9223372036854775808.0))
    throw EVariantOverflowError("Variant overflow");
  return int64_t(X);
}

double RoundToDigits(double X, int64_t Digits) {
  if (!std::isfinite(X)) return X;
  if (Digits >= 0) {
    if (Digits > 22) return X;
    double P = std::pow(10.0, double(Digits));
    double Scaled = X * P;
    // Beyond 2^52 every double is an integer: nothing to round at this scale.
    if (std::fabs(Scaled) >= 4503599627370496.0) return X;
    return RoundHalfEven(Scaled) / P;
  }
  if (Digits < -308) return 0.0;
  double P = std::pow(10.0, double(-Digits));
  return RoundHalfEven(X / P) * P;
}

std::string HexText(uint64_t V) {
  static const char Digits[] = "0123456789ABCDEF";
  if (V == 0) return "0";
  std::string R;
  while (V != 0) {
    R.insert(R.begin(), Digits[V & 15]);
    V >>= 4;
  }
  return R;
}

Variant ValFunction(const std::string& Text) {
  std::string S;
  for (char C : Text)
    if (C != ' ' && C != '\r' && C != '\n' && C != '\b') S += C;
  if (S.size() >= 2 && S[0] == '&' && (S[1] == 'H' || S[1] == 'h')) {
    if (S.size() == 2 || S.size() > 18) return Variant(int64_t(0));
    uint64_t V = 0;
    for (size_t I = 2; I < S.size(); ++I) {
      const int D = HexDigitValue(uint8_t(S[I]));
      if (D < 0) return Variant(int64_t(0));
      V = V << 4 | uint64_t(D);
    }
    return Variant(int64_t(V));
  }
  if (S.find('.') == std::string::npos) {
    int64_t V = 0;
    return Variant(TryStrToInt64(S, V) ? V : int64_t(0));
  }
  double D = 0;
  TFormatSettings Dot = FormatSettings();
  Dot.DecimalSeparator = '.';
  return Variant(TryStrToFloat(S, D, Dot) ? D : 0.0);
}

Variant StrFunction(const Variant& V) {
  Variant Text;
  if (!TryConvertVariant(V, varString, Text)) return Variant::Null();
  std::string S = Text.AsString();
  if (V.AsDouble() > 0) S.insert(S.begin(), ' ');
  return Variant(S);
}

Variant HexFunction(const Variant& V) {
  int64_t N;
  if (V.VarType() == varUInt64)
    N = int64_t(V.AsUInt64());
  else if (IsOrdinal(V))
    N = V.AsInt64();
  else
    N = ToInt64Checked(RoundHalfEven(V.AsDouble()));
  return Variant(HexText(uint64_t(N)));
}

bool IsDateFunction(const Variant& V) {
  if (IsNullOrEmpty(V)) return false;
  if (IsDate(V)) return true;
  if (IsText(V)) {
    // A text naming an instant past the calendar names no date a date
    // column holds.
    TDateTime D;
    return TryStrToJetDateTime(V.AsString(), D) && IsDateTimeInRange(D);
  }
  return IsNumeric(V);
}

// The one-character text of a character code: 0 to 255 (the Latin-1
// characters, the first 256 of Unicode) or, wide, a UTF-16 unit. Texts are
// UTF-8, so codes from 128 on take two bytes.
Variant ChrFunction(const Variant& V, bool Wide, const std::string& Name) {
  int64_t Code = V.AsInt64();
  if (Code < 0 || Code > (Wide ? 65535 : 255)) RaiseInvalidArguments(Name);
  // Half of a surrogate pair is no character: text holding it would be no
  // valid text, and dropped it would give another text than asked for.
  if (Code >= 0xD800 && Code <= 0xDFFF) RaiseInvalidArguments(Name);
  return Variant(Utf16ToUtf8(std::u16string(1, char16_t(Code))));
}

}  // namespace

// ---------------------------------------------------------------------------
// Numbers

double RoundHalfEven(double X) noexcept {
  double F = std::floor(X);
  double D = X - F;
  if (D > 0.5) return F + 1;
  if (D < 0.5) return F;
  return std::fmod(F, 2.0) == 0 ? F : F + 1;
}

// ---------------------------------------------------------------------------
// Date texts

std::string SecondFraction(const Variant& V, Variant& Whole) {
  Whole = V;
  if (!IsText(V)) return {};
  const std::string S = V.AsString();
  const size_t Colon = S.rfind(':');
  if (Colon == std::string::npos || Colon + 3 >= S.size() || S[Colon + 3] != '.') return {};
  size_t End = Colon + 4;
  while (End < S.size() && S[End] >= '0' && S[End] <= '9') ++End;
  if (End == Colon + 4 || End != S.size()) return {};
  Whole = Variant(S.substr(0, Colon + 3));
  return S.substr(Colon + 4);
}

TDateTextRead DateTextReadAt(const TJetFunctionInfo& Info, size_t Position) noexcept {
  if (Position < Info.ArgumentTypes.size() && Info.ArgumentTypes[Position] == atDate)
    return TDateTextRead::Date;
  if (Position != 0) return TDateTextRead::None;
  switch (Info.Code) {
    case 7070:
    case 7071: return TDateTextRead::Date;  // DATEVALUE, TIMEVALUE
    case 7073: return TDateTextRead::Test;  // ISDATE
    default: return TDateTextRead::None;
  }
}

bool TryStrToJetDateTime(const std::string& S, TDateTime& Value) {
  TFormatSettings Iso = FormatSettings();
  Iso.DateSeparator = '-';
  Iso.TimeSeparator = ':';
  Iso.ShortDateFormat = "yyyy-mm-dd";
  Iso.LongTimeFormat = "hh:nn:ss";
  // A fraction of a second of up to seven digits (100 ns) after whole
  // seconds is taken as a Date/Time column stores a date text: rounded half
  // up to the millisecond within its own day (the last half millisecond of
  // a day is its 23:59:59.999, never the next day's midnight).
  Variant Whole;
  const std::string Digits = SecondFraction(Variant(S), Whole);
  const bool Fraction = !Digits.empty() && Digits.size() <= 7;
  const std::string Main = Fraction ? Whole.AsString() : S;
  try {
    if (!TryStrToDateTime(Main, Value, Iso) && !TryStrToDateTime(Main, Value, FormatSettings()))
      return false;
  } catch (const Exception&) {
    return false;
  }
  if (Fraction) {
    const int64_t Ticks = std::stoll(Digits + std::string(7 - Digits.size(), '0'));
    int64_t Ms = (Ticks + 5000) / 10000;
    const double Seconds = std::round(std::fabs(Value - std::trunc(Value)) * 86400.0);
    if (Seconds >= 86399.0 && Ms >= 1000) Ms = 999;
    const double Time = double(Ms) / 1000.0 / 86400.0;
    Value = Value < 0 ? Value - Time : Value + Time;
  }
  return true;
}

// ---------------------------------------------------------------------------
// UTF-8 characters

int64_t Utf16UnitCount(const std::string& S) noexcept {
  int64_t N = 0;
  for (size_t P = 0; P < S.size();) {
    const size_t L = SequenceLength(S, P);
    N += UnitsOfSequence(L);
    P += L;
  }
  return N;
}

bool Utf8OffsetOfUnit(const std::string& S, int64_t Unit, size_t& Offset) noexcept {
  size_t P = 0;
  for (int64_t I = 0; I < Unit && P < S.size();) {
    const size_t L = SequenceLength(S, P);
    I += UnitsOfSequence(L);
    if (I > Unit) return false;
    P += L;
  }
  Offset = P;
  return true;
}

// ---------------------------------------------------------------------------
// Conversions

bool CanConvertVariant(const Variant& Value, uint16_t VarType) {
  return VarType == varDate && (IsNumeric(Value) || IsText(Value));
}

bool TryConvertVariant(const Variant& Value, uint16_t VarType, Variant& Result) {
  try {
    switch (VarType) {
      case varInteger: {
        if (IsOrdinal(Value)) {
          // Values beyond the 32-bit range do not convert.
          if (Value.VarType() == varUInt64 && Value.AsUInt64() > uint64_t(INT32_MAX)) return false;
          int64_t V = Value.VarType() == varUInt64 ? int64_t(Value.AsUInt64()) : Value.AsInt64();
          if (V < INT32_MIN || V > INT32_MAX) return false;
          Result = Variant(int32_t(V));
          return true;
        }
        int32_t V = 0;
        if (IsText(Value) && TryStrToInt(Value.AsString(), V)) {
          Result = Variant(V);
          return true;
        }
        return false;
      }
      case varDouble: {
        if (IsNumeric(Value)) {
          Result = Variant(Value.AsDouble());
          return true;
        }
        double V = 0;
        if (IsText(Value) && TryStrToFloat(Value.AsString(), V, FormatSettings())) {
          Result = Variant(V);
          return true;
        }
        return false;
      }
      case varDate: {
        if (IsDate(Value)) {
          Result = Value;
          return true;
        }
        if (IsNumeric(Value)) {
          Result = Variant::FromDate(Value.AsDouble());
          return true;
        }
        TDateTime D;
        if (IsText(Value) && TryStrToJetDateTime(Value.AsString(), D)) {
          Result = Variant::FromDate(D);
          return true;
        }
        return false;
      }
      case varString: {
        if (IsText(Value)) {
          Result = Variant(Value.AsString());
        } else if (Value.VarType() == varUInt64) {
          Result = Variant(IntToStr(Value.AsUInt64()));
        } else if (IsOrdinal(Value)) {
          Result = Variant(IntToStr(Value.AsInt64()));
        } else if (Value.VarType() == varDouble) {
          Result = Variant(FloatToStr(Value.AsDouble(), FormatSettings()));
        } else if (IsDate(Value)) {
          Result = Variant(FormatDateTime("yyyymmdd", Value.AsDateTime()));
        } else {
          Result = Variant(Value.AsString());
        }
        return true;
      }
      default:
        return false;
    }
  } catch (const EVariantError&) {
    return false;
  } catch (const EConvertError&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// INSTR and REPLACE

Variant InStrFunction(const std::vector<Variant>& Args) {
  const bool HasStart = Args.size() >= 3;
  const Variant& S1V = Args[HasStart ? 1 : 0];
  const Variant& S2V = Args[HasStart ? 2 : 1];
  if (IsNullOrEmpty(S1V) || IsNullOrEmpty(S2V)) return Variant::Null();
  if (HasStart && IsNullOrEmpty(Args[0])) return Variant::Null();
  int64_t Start = HasStart ? CountArg(Args[0], "INSTR", 1) : 1;
  const std::string S1 = S1V.AsString();
  const std::string S2 = S2V.AsString();
  // The search begins at unit Start; a start on the second unit of a pair
  // begins after the pair, where the first match of a text can begin.
  size_t From = 0;
  if (HasStart && !Utf8OffsetOfUnit(S1, Start - 1, From)) Utf8OffsetOfUnit(S1, Start, From);
  if (S2.empty()) {
    if (HasStart) return Variant(Start);
    return Variant(int64_t(S1.empty() ? 0 : 1));
  }
  size_t Hit = S1.find(S2, From);
  if (Hit == std::string::npos) return Variant(int64_t(0));
  // UTF-8 is self-synchronising: a match of whole characters starts on a
  // character boundary, so the byte offset converts to a unit position.
  return Variant(Utf16UnitCount(S1.substr(0, Hit)) + 1);
}

Variant ReplaceFunction(const std::vector<Variant>& Args) {
  std::string S = Args[0].AsString();
  std::string Find = Args[1].AsString();
  std::string With = Args[2].AsString();
  if (Args.size() >= 4) S = CharRange(S, CountArg(Args[3], "REPLACE", 1) - 1, -1, "REPLACE");
  // A count of -1 replaces every occurrence, as no count does.
  int64_t Count = Args.size() >= 5 ? CountArg(Args[4], "REPLACE", -1) : -1;
  if (Find.empty() || Count == 0) return Variant(S);
  std::string R;
  size_t P = 0;
  for (int64_t Done = 0; Count < 0 || Done < Count; ++Done) {
    size_t Hit = S.find(Find, P);
    if (Hit == std::string::npos) break;
    R.append(S, P, Hit - P);
    R += With;
    P = Hit + Find.size();
    if (R.size() > size_t(MaxResultLength)) RaiseInvalidArguments("REPLACE");
  }
  R.append(S, P, std::string::npos);
  return Variant(R);
}

// ---------------------------------------------------------------------------
// TJetFunctionInfo, TJetFunctions

TJetFunctionInfo::TJetFunctionInfo(std::string AName, int32_t ACode, int32_t AArgCount,
                                   TJetArgumentTypes AArgumentTypes,
                                   TJetCheckArgumentNull ACheckNull)
    : Name(std::move(AName)),
      Code(ACode),
      ArgCount(AArgCount),
      ArgumentTypes(std::move(AArgumentTypes)),
      CheckNull(ACheckNull) {}

void TJetFunctions::Add(const std::string& Name, int32_t Code, int32_t ArgCount,
                        std::initializer_list<TJetArgumentType> ArgumentTypes,
                        TJetCheckArgumentNull CheckNull) {
  TJetArgumentTypes Types(ArgumentTypes);
  Types.resize(size_t(ArgCount), atAny);
  Items_.push_back(std::make_unique<TJetFunctionInfo>(Name, Code, ArgCount, std::move(Types),
                                                      CheckNull));
  if (Keywords_ && Keywords_->IndexOf(Name) < 0) Keywords_->Add(Name, Code);
}

const TJetFunctionInfo* TJetFunctions::GetItem(int32_t Index) const {
  if (Index < 0 || Index >= GetCount())
    throw EListError(Format("List index (%d) out of bounds", {Index}));
  return Items_[size_t(Index)].get();
}

namespace {

// The first argument that does not fit its position's kind; Args.size()
// when every one fits.
size_t FirstMisfit(const TJetFunctionInfo& Info, const std::vector<Variant>& Args) {
  for (size_t I = 0; I < Args.size(); ++I) {
    const Variant& V = Args[I];
    if (IsNullOrEmpty(V)) continue;
    bool Fits = false;
    switch (Info.ArgumentTypes[I]) {
      case atString: Fits = IsText(V); break;
      case atOrdinal: Fits = IsOrdinal(V); break;
      case atNumeric: Fits = IsNumeric(V); break;
      case atBoolean: Fits = false; break;
      case atDate: Fits = IsDate(V) || CanConvertVariant(V, varDate); break;
      case atAny: Fits = IsText(V) || IsNumeric(V) || IsDate(V) || CanConvertVariant(V, varDate); break;
    }
    if (!Fits) return I;
  }
  return Args.size();
}

const char* KindName(TJetArgumentType Type) {
  switch (Type) {
    case atString: return "a text";
    case atOrdinal: return "a whole number";
    case atNumeric: return "a number";
    case atBoolean: return "a Boolean value";
    case atDate: return "a date";
    case atAny: break;
  }
  return "a text, number or date";
}

}  // namespace

bool TJetFunctions::ArgumentsMatch(const TJetFunctionInfo& Info, const std::vector<Variant>& Args) {
  return int32_t(Args.size()) == Info.ArgCount && FirstMisfit(Info, Args) == Args.size();
}

const TJetFunctionInfo* TJetFunctions::Find(const std::string& Name,
                                            const std::vector<Variant>& Args) const {
  for (const auto& Item : Items_)
    if (Item->ArgCount == int32_t(Args.size()) && SameText(Item->Name, Name) &&
        ArgumentsMatch(*Item, Args))
      return Item.get();
  return nullptr;
}

const TJetFunctionInfo& TJetFunctions::Resolve(const std::string& Name,
                                               const std::vector<Variant>& Args) const {
  const TJetFunctionInfo* Closest = nullptr;
  size_t Fitting = 0;
  for (const auto& Item : Items_) {
    if (Item->ArgCount != int32_t(Args.size()) || !SameText(Item->Name, Name)) continue;
    const size_t Fit = FirstMisfit(*Item, Args);
    if (Fit == Args.size()) return *Item;
    if (!Closest || Fit > Fitting) {
      Closest = Item.get();
      Fitting = Fit;
    }
  }
  if (!Closest) throw EJetError("Unknown function \"%s\"", {NulEscaped(Name, '"')});
  throw EJetError("Argument %d of function \"%s\" is not %s",
                  {int32_t(Fitting + 1), NulEscaped(Name, '"'), KindName(Closest->ArgumentTypes[Fitting])});
}

void TJetFunctions::Execute(const TJetFunctionInfo& Info, const std::vector<Variant>& Args,
                            Variant& Result) const {
  if (Info.CheckNull == caAll) {
    for (const Variant& A : Args)
      if (IsNullOrEmpty(A)) return;
  } else if (Info.CheckNull == caFirst) {
    if (!Args.empty() && IsNullOrEmpty(Args[0])) return;
  }
  // An argument of a kind no position of the entry takes is a fault of the
  // call as written, not of a value.
  if (!ArgumentsMatch(Info, Args)) throw EJetError(SInvalidArguments, {Info.Name});

  // The text functions that pass Null: Null in the text or in a count gives Null.
  auto AnyNull = [&] {
    for (const Variant& A : Args)
      if (IsNullOrEmpty(A)) return true;
    return false;
  };
  auto Num = [&](size_t I) { return Args[I].AsDouble(); };
  auto Text = [&](size_t I) { return Args[I].AsString(); };

  switch (Info.Code) {
    // Arithmetic
    case 7000: Result = Variant(std::fabs(Num(0))); return;
    case 7001: Result = Variant(std::atan(Num(0))); return;
    case 7002: Result = Variant(std::cos(Num(0))); return;
    case 7003: Result = Variant(std::exp(Num(0))); return;
    case 7004:
      Result = Variant(IsOrdinal(Args[0]) ? Args[0].AsInt64() : ToInt64Checked(std::trunc(Num(0))));
      return;
    case 7005:
      // A 64-bit floor for every value: truncation and floor agree at and
      // above 0.
      Result = Variant(IsOrdinal(Args[0]) ? Args[0].AsInt64() : ToInt64Checked(std::floor(Num(0))));
      return;
    case 7006: Result = Variant(std::log(Num(0))); return;
    case 7007: {
      double N = Num(0);
      Result = Variant(int32_t(N >= 1 ? Random(ClampToInt32(ToInt64Checked(std::trunc(N)))) : 0));
      return;
    }
    case 7008:
      if (Args.size() == 1) {
        Result = Variant(IsOrdinal(Args[0]) ? Args[0].AsInt64()
                                            : ToInt64Checked(RoundHalfEven(Num(0))));
      } else {
        int64_t Digits = IsNullOrEmpty(Args[1]) ? 0 : Args[1].AsInt64();
        Result = Variant(RoundToDigits(Num(0), Digits));
      }
      return;
    case 7009: {
      double X = Num(0);
      Result = Variant(int32_t(X > 0 ? 1 : X < 0 ? -1 : 0));
      return;
    }
    case 7010: Result = Variant(std::sin(Num(0))); return;
    case 7011: Result = Variant(std::sqrt(Num(0))); return;
    case 7012: Result = Variant(std::tan(Num(0))); return;

    // Characters
    case 7013: {
      // The code of the first character, the inverse of CHR; a character
      // beyond Latin-1 has no such code and gives "?".
      std::u16string W = Utf8ToUtf16(Text(0));
      if (W.empty()) RaiseInvalidArguments("Asc");
      Result = Variant(uint8_t(W[0] < 256 ? W[0] : '?'));
      return;
    }
    case 7015: {
      std::string S = Text(0);
      if (S.empty()) RaiseInvalidArguments("AscB");
      Result = Variant(uint8_t(S[0]));
      return;
    }
    case 7014: {
      std::u16string W = Utf8ToUtf16(Text(0));
      if (W.empty()) RaiseInvalidArguments("AscW");
      Result = Variant(uint16_t(W[0]));
      return;
    }
    case 7016:
    case 7017: Result = ChrFunction(Args[0], false, Info.Name); return;
    case 7018:
    case 7019: Result = ChrFunction(Args[0], true, Info.Name); return;

    // Not supported
    case 7020:
    case 7021: throw EJetError(SNotSupported, {"Format"});
    case 7022: throw EJetError(SNotSupported, {"GUIDFromString"});
    case 7023: throw EJetError(SNotSupported, {"HtmlEncode"});
    case 7025: throw EJetError(SNotSupported, {"InStrRev"});
    case 7035: throw EJetError(SNotSupported, {"PlainText"});
    case 7044: throw EJetError(SNotSupported, {"StrConv"});
    case 7045: throw EJetError(SNotSupported, {"StringFromGUID"});
    case 7063: throw EJetError(SNotSupported, {"WeekdayName"});
    case 7064: throw EJetError(SNotSupported, {"MonthName"});

    // Texts
    case 7024: Result = InStrFunction(Args); return;
    case 7026:
    case 7027:
      if (!AnyNull()) Result = Variant(LowerCase(Text(0)));
      return;
    case 7028:
    case 7029:
      if (!AnyNull())
        Result = Variant(CharRange(Text(0), 0, CountArg(Args[1], Info.Name), Info.Name));
      return;
    case 7030:
      if (!AnyNull()) Result = Variant(Utf16UnitCount(Text(0)));
      return;
    case 7031:
    case 7032:
      if (!AnyNull()) Result = Variant(TrimLeft(Text(0)));
      return;
    case 7033:
    case 7034:
      if (!AnyNull()) {
        int64_t Start = CountArg(Args[1], Info.Name, 1);
        int64_t Count = Args.size() > 2 ? CountArg(Args[2], Info.Name) : -1;
        Result = Variant(CharRange(Text(0), Start - 1, Count, Info.Name));
      }
      return;
    case 7036: Result = ReplaceFunction(Args); return;
    case 7037:
    case 7038:
      if (!AnyNull()) {
        std::string S = Text(0);
        int64_t N = CountArg(Args[1], Info.Name);
        int64_t Len = Utf16UnitCount(S);
        Result = Variant(N >= Len ? S : CharRange(S, Len - N, -1, Info.Name));
      }
      return;
    case 7039:
    case 7040:
      if (!AnyNull()) Result = Variant(TrimRight(Text(0)));
      return;
    case 7041:
    case 7042: {
      int64_t N = CountArg(Args[0], Info.Name);
      if (N > MaxResultLength) RaiseInvalidArguments(Info.Name);
      Result = Variant(std::string(size_t(N), ' '));
      return;
    }
    case 7043: {
      if (IsNullOrEmpty(Args[0]) || IsNullOrEmpty(Args[1])) return;
      bool IgnoreCase = Args.size() == 2 || IsNullOrEmpty(Args[2]) || Args[2].AsInt64() == 1;
      // Ignoring case folds the ASCII letters only, as LCASE and UCASE do.
      Result = Variant(Sign(IgnoreCase ? CompareText(Text(0), Text(1))
                                       : CompareStr(Text(0), Text(1))));
      return;
    }
    case 7046: Result = Variant(ReverseChars(Text(0))); return;
    case 7047:
    case 7048:
      if (!AnyNull()) Result = Variant(Trim(Text(0)));
      return;
    case 7049:
    case 7050:
      if (!AnyNull()) Result = Variant(UpperCase(Text(0)));
      return;

    // Dates and times
    case 7051:
    case 7052: Result = Variant::FromDate(Date()); return;
    case 7053:
    case 7054: Result = Variant::FromDate(TimeOf(Now())); return;
    case 7055: Result = Variant::FromDate(Now()); return;
    case 7056:
    case 7057:
    case 7058:
    case 7059:
    case 7060:
    case 7061: {
      TDateTime D;
      if (!ArgAsDate(Args[0], D)) return;
      uint16_t Part[7];
      DecodeDateTime(D, Part[0], Part[1], Part[2], Part[3], Part[4], Part[5], Part[6]);
      Result = Variant(Part[Info.Code - 7056]);
      return;
    }
    case 7062: {
      TDateTime D;
      if (!ArgAsDate(Args[0], D)) return;
      int64_t First = Args.size() > 1 && !IsNullOrEmpty(Args[1]) ? Args[1].AsInt64() : 1;
      Result = Variant(uint16_t(WeekdayFrom(D, First)));
      return;
    }
    case 7065:
    case 7066: {
      // The parts as given: one that no date or time part holds is refused
      // with the number the call gave, never with a part cut to 16 bits.
      const int64_t Part[3] = {Args[0].AsInt64(), Args[1].AsInt64(), Args[2].AsInt64()};
      const bool Fits = std::all_of(std::begin(Part), std::end(Part),
                                    [](int64_t V) { return V >= 0 && V <= UINT16_MAX; });
      TDateTime D = 0;
      if (Info.Code == 7065) {
        if (!Fits || !TryEncodeDate(uint16_t(Part[0]), uint16_t(Part[1]), uint16_t(Part[2]), D))
          throw EConvertError(Format(SInvalidDateEncode, {Part[0], Part[1], Part[2]}));
      } else if (!Fits ||
                 !TryEncodeTime(uint16_t(Part[0]), uint16_t(Part[1]), uint16_t(Part[2]), 0, D)) {
        throw EConvertError(Format(SInvalidTimeEncode, {Part[0], Part[1], Part[2], 0}));
      }
      Result = Variant::FromDate(D);
      return;
    }
    case 7067: Result = DateAddFunction(Args); return;
    case 7068: Result = DateDiffFunction(Args); return;
    case 7069: Result = DatePartFunction(Args); return;
    case 7070:
    case 7071: {
      TDateTime D;
      if (!TryStrToJetDateTime(Text(0), D))
        throw EConvertError(Format("'%s' is not a valid date and time", {ValueInMessage(Text(0))}));
      // An instant past the calendar (to the millisecond) is refused as
      // the other date functions refuse it; any other is taken rounded to
      // the millisecond, as a date column keeps it, before it is cut.
      if (!IsDateTimeInRange(D)) throw EJetValueError(std::string(SInvalidDateTimeValue));
      D = TimeStampToDateTime(DateTimeToTimeStamp(D));
      // DATEVALUE keeps the date, TIMEVALUE the time of day.
      Result = Variant::FromDate(Info.Code == 7070 ? DateOf(D) : TimeOf(D));
      return;
    }
    case 7072: Result = Variant(int64_t(std::trunc(TimeOf(Now()) * 86400.0 + 1e-7))); return;
    case 7073: Result = Variant(IsDateFunction(Args[0])); return;

    // Conversions and tests
    case 7089:
    case 7090:
      if (!AnyNull()) Result = HexFunction(Args[0]);
      return;
    case 7093:
    case 7094: Result = StrFunction(Args[0]); return;
    case 7095: Result = ValFunction(Text(0)); return;
    case 7096: Result = Variant(IsNullOrEmpty(Args[0])); return;
    case JetFunctionCodeNot:
      if (!IsNullOrEmpty(Args[0])) Result = Variant(!Args[0].AsBoolean());
      return;
    default: throw EJetError(SUnknownFunctionInfo, {Info.Code});
  }
}

// ---------------------------------------------------------------------------
// The table

const TJetFunctions* JetFunctions() noexcept { return gFunctions.get(); }
TLexemList* JetExpressionKeywordLexems() noexcept { return gKeywords.get(); }

void InitJetFunctions() {
  auto Keywords = std::make_unique<TLexemList>();
  Keywords->Add("CREATE", lxJetCREATE);
  Keywords->Add("ALTER", lxJetALTER);
  Keywords->Add("DROP", lxJetDROP);
  Keywords->Add("VIRTUAL", lxJetVIRTUAL);
  Keywords->Add("TABLE", lxJetTABLE);
  Keywords->Add("VIEW", lxJetVIEW);
  auto F = std::make_unique<TJetFunctions>(Keywords.get());

  const TJetArgumentType S = atString, O = atOrdinal, N = atNumeric, B = atBoolean, D = atDate,
                         A = atAny;
  auto Each = [&](std::initializer_list<const char*> Names, int32_t FirstCode,
                  std::initializer_list<TJetArgumentType> Types, TJetCheckArgumentNull Rule) {
    int32_t Code = FirstCode;
    for (const char* Name : Names) F->Add(Name, Code++, int32_t(Types.size()), Types, Rule);
  };

  Each({"ABS", "ATN", "COS", "EXP", "FIX", "INT", "LOG", "RND"}, 7000, {N}, caFirst);
  F->Add("ROUND", 7008, 1, {N}, caFirst);
  F->Add("ROUND", 7008, 2, {N, O}, caFirst);
  Each({"SGN", "SIN", "SQR", "TAN"}, 7009, {N}, caFirst);
  Each({"ASC", "ASCW", "ASCB"}, 7013, {S}, caFirst);
  Each({"CHR", "CHR$", "CHRW", "CHRW$"}, 7016, {O}, caFirst);
  for (const char* Name : {"FORMAT", "FORMAT$"}) {
    int32_t Code = Name[6] == '$' ? 7021 : 7020;
    F->Add(Name, Code, 1, {S}, caNone);
    F->Add(Name, Code, 2, {S, S}, caNone);
    F->Add(Name, Code, 3, {S, S, O}, caNone);
    F->Add(Name, Code, 4, {S, S, O, O}, caNone);
  }
  F->Add("GUIDFROMSTRING", 7022, 1, {S}, caNone);
  F->Add("HTMLENCODE", 7023, 1, {S}, caNone);
  F->Add("HTMLENCODE", 7023, 2, {S, O}, caNone);
  F->Add("INSTR", 7024, 2, {S, S}, caNone);
  F->Add("INSTR", 7024, 3, {O, S, S}, caNone);
  F->Add("INSTR", 7024, 4, {O, S, S, O}, caNone);
  F->Add("INSTRREV", 7025, 2, {S, S}, caNone);
  F->Add("INSTRREV", 7025, 3, {S, S, O}, caNone);
  F->Add("INSTRREV", 7025, 4, {S, S, O, O}, caNone);
  Each({"LCASE", "LCASE$"}, 7026, {S}, caNone);
  Each({"LEFT", "LEFT$"}, 7028, {S, O}, caNone);
  Each({"LEN", "LTRIM", "LTRIM$"}, 7030, {S}, caNone);
  for (const char* Name : {"MID", "MID$"}) {
    int32_t Code = Name[3] == '$' ? 7034 : 7033;
    F->Add(Name, Code, 2, {S, O}, caNone);
    F->Add(Name, Code, 3, {S, O, O}, caNone);
  }
  F->Add("PLAINTEXT", 7035, 1, {S}, caNone);
  F->Add("PLAINTEXT", 7035, 2, {S, O}, caNone);
  F->Add("REPLACE", 7036, 3, {S, S, S}, caAll);
  F->Add("REPLACE", 7036, 4, {S, S, S, O}, caAll);
  F->Add("REPLACE", 7036, 5, {S, S, S, O, O}, caAll);
  F->Add("REPLACE", 7036, 6, {S, S, S, O, O, O}, caAll);
  Each({"RIGHT", "RIGHT$"}, 7037, {S, O}, caNone);
  Each({"RTRIM", "RTRIM$"}, 7039, {S}, caNone);
  Each({"SPACE", "SPACE$"}, 7041, {O}, caFirst);
  F->Add("STRCOMP", 7043, 2, {S, S}, caNone);
  F->Add("STRCOMP", 7043, 3, {S, S, O}, caNone);
  F->Add("STRCONV", 7044, 2, {S, O}, caNone);
  F->Add("STRCONV", 7044, 3, {S, O, O}, caNone);
  F->Add("STRINGFROMGUID", 7045, 1, {S}, caNone);
  F->Add("STRREVERSE", 7046, 1, {S}, caFirst);
  Each({"TRIM", "TRIM$", "UCASE", "UCASE$"}, 7047, {S}, caNone);
  Each({"DATE", "DATE$", "TIME", "TIME$", "NOW"}, 7051, {}, caAll);
  Each({"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"}, 7056, {D}, caNone);
  F->Add("WEEKDAY", 7062, 1, {D}, caNone);
  F->Add("WEEKDAY", 7062, 2, {D, O}, caNone);
  F->Add("WEEKDAYNAME", 7063, 3, {O, B, O}, caNone);
  F->Add("MONTHNAME", 7064, 2, {O, B}, caNone);
  Each({"DATESERIAL", "TIMESERIAL"}, 7065, {O, O, O}, caAll);
  F->Add("DATEADD", 7067, 3, {S, O, D}, caAll);
  F->Add("DATEDIFF", 7068, 3, {S, D, D}, caAll);
  F->Add("DATEDIFF", 7068, 4, {S, D, D, O}, caAll);
  F->Add("DATEDIFF", 7068, 5, {S, D, D, O, O}, caAll);
  F->Add("DATEPART", 7069, 2, {S, D}, caAll);
  F->Add("DATEPART", 7069, 3, {S, D, O}, caAll);
  F->Add("DATEPART", 7069, 4, {S, D, O, O}, caAll);
  Each({"DATEVALUE", "TIMEVALUE"}, 7070, {S}, caFirst);
  F->Add("TIMER", 7072, 0, {}, caAll);
  F->Add("ISDATE", 7073, 1, {A}, caNone);
  Each({"HEX", "HEX$"}, 7089, {N}, caNone);
  Each({"STR", "STR$"}, 7093, {N}, caFirst);
  F->Add("VAL", 7095, 1, {S}, caFirst);
  F->Add("ISNULL", 7096, 1, {A}, caNone);
  F->Add("NOT", JetFunctionCodeNot, 1, {A}, caNone);

  Keywords->Sort();
  gKeywords = std::move(Keywords);
  gFunctions = std::move(F);
}

void DoneJetFunctions() {
  gFunctions.reset();
  gKeywords.reset();
}

}  // namespace ax
