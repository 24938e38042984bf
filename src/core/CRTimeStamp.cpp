// SQL time stamps (see CRTimeStamp.h).
#include "core/CRTimeStamp.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "core/CRFunctions.Date.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Owner of the registered SQL time stamp variant type. RegisterSQLTimeStampVariantTypes sets it
// and UnregisterSQLTimeStampVariantTypes resets it; while it is null, SQLTimeStampVarType reports
// 0.
std::unique_ptr<TSQLTimeStampVariantType> gTimeStampType;
std::unique_ptr<TSQLTimeStampOffsetVariantType> gTimeStampOffsetType;

// Shared by CheckSQLTimeStamp and ValidateSQLTimeStampOffset, so both refuse a bad value with the
// same message.
[[noreturn]] void RaiseInvalid() { throw EConvertError(SInvalidSQLTimeStamp); }
[[noreturn]] void RaiseCast() { throw EVariantTypeCastError("Invalid variant type cast"); }

// Drops the zone fields and keeps the seven date and time fields unchanged.
TSQLTimeStamp PlainPart(const TSQLTimeStampOffset& TS) {
  return TSQLTimeStamp{TS.Year, TS.Month, TS.Day, TS.Hour, TS.Minute, TS.Second, TS.Fraction};
}

TSQLTimeStampOffset WithZone(const TSQLTimeStamp& TS, int16_t ZoneHour, int16_t ZoneMinute) {
  return TSQLTimeStampOffset{TS.Year, TS.Month,  TS.Day,   TS.Hour,   TS.Minute,
                             TS.Second, TS.Fraction, ZoneHour, ZoneMinute};
}

// The zone offset in minutes, east positive. ZoneMinute counts in the
// direction of ZoneHour; with ZoneHour 0 its own sign gives the direction.
int32_t ZoneOffsetMinutes(int16_t ZoneHour, int16_t ZoneMinute) {
  // Examples: (-5, 30) gives -330, (5, 30) gives 330, and (0, -30) gives -30, so a zone under one
  // hour keeps its sign in the minutes.
  if (ZoneHour < 0) return ZoneHour * 60 - ZoneMinute;
  if (ZoneHour > 0) return ZoneHour * 60 + ZoneMinute;
  return ZoneMinute;
}

// The fields moved by Minutes (the date carried as far as needed).
TSQLTimeStamp ShiftMinutes(const TSQLTimeStampOffset& TS, int64_t Minutes) {
  // Seconds and Fraction never change; only the date, hour and minute move. Example: 23:30 plus 90
  // gives M = 1500, Days = 1, M = 60, so the result is 01:00 on the next day. Example: 00:15 minus
  // 60 gives M = -45, Days = -1, M = 1395, so the result is 23:15 on the previous day.
  TSQLTimeStamp R = PlainPart(TS);
  if (Minutes == 0) return R;
  TDateTime D = EncodeDate(TS.Year, TS.Month, TS.Day);
  int64_t M = int64_t(TS.Hour) * 60 + TS.Minute + Minutes;
  // Floor division, so a negative minute count still leaves M in 0..1439 after the next step.
  int64_t Days = M >= 0 ? M / MinsPerDay : -((-M + MinsPerDay - 1) / MinsPerDay);
  M -= Days * MinsPerDay;
  if (Days != 0) {
    double N = D + double(Days);
    // Adding whole days may leave the TDateTime range; the upper bound takes in all of the last
    // day.
    if (N < MinDateTime || N >= MaxDateTime + 1) throw EConvertError(SDateEncodeError);
    D = N;
  }
  uint16_t Y, Mo, Dd;
  DecodeDate(D, Y, Mo, Dd);
  if (Y == 0) throw EConvertError(SDateEncodeError);
  R.Year = Y;
  R.Month = Mo;
  R.Day = Dd;
  R.Hour = uint16_t(M / 60);
  R.Minute = uint16_t(M % 60);
  return R;
}

// The digits of S from Pos on, up to the first non-digit.
std::string DigitsAt(const std::string& S, size_t Pos) {
  size_t E = Pos;
  while (E < S.size() && S[E] >= '0' && S[E] <= '9') ++E;
  // A start at or past the end gives an empty string, which callers read as "no fraction".
  return Pos < S.size() ? S.substr(Pos, E - Pos) : std::string();
}

// The milliseconds from the conversion win. Only when they are 0 is the text searched again for
// FractionDigits digits. An exception from the helpers reaches the caller, which turns it into
// false.
bool TryParseCore(const AnsiString& S, TSQLTimeStamp& TS, const TFormatSettings& Settings,
                  int32_t FractionDigits) {
  TDateTime DT;
  if (!TryStrToDateTime(S, DT, Settings)) return false;
  TS = SQLTimeStampFromDateTime(DT);
  if (TS.Fraction == 0) TS.Fraction = ParseSQLTimeStampFraction(S, Settings, FractionDigits);
  return IsValidSQLTimeStamp(TS);
}

// The text is split at the first blank that follows the first time separator. Example with ':' as
// separator: "... 10:00:00 -05:30" gives the date-time text up to "10:00:00", sign '-', and zone
// "05:30", so ZoneHour is -5 and ZoneMinute is 30.
bool TryParseOffsetCore(const AnsiString& S, TSQLTimeStampOffset& TS, int32_t FractionDigits) {
  const TFormatSettings& Settings = FormatSettings();
  // S must not be empty. TryParseSQLTimeStampOffset returns before this point for an empty text,
  // so Last cannot wrap.
  const size_t Last = S.size() - 1;
  size_t P = S.find(Settings.TimeSeparator);
  bool HasZone = false;
  std::string DateText = S;
  char SignChar = '+';
  TDateTime Zone = 0;
  if (P != std::string::npos) {
    while (P < Last && S[P] != ' ') ++P;
    if (P < Last) {
      DateText = S.substr(0, P);
      while (P < Last && S[P] == ' ') ++P;
      SignChar = S[P];
      // A zone offset carries its sign: "12:30" after the time is refused
      // rather than read as "+2:30".
      if (SignChar != '+' && SignChar != '-') return false;
      if (!TryStrToTime(S.substr(P + 1), Zone, Settings)) return false;
      HasZone = true;
    }
  }
  TDateTime DT;
  if (!TryStrToDateTime(DateText, DT, Settings)) return false;
  TSQLTimeStamp Plain = SQLTimeStampFromDateTime(DT);
  if (Plain.Fraction == 0) {
    // With a zone in the text the whole text is no date-time, and the
    // fraction stays 0 unless the conversion above read it.
    Plain.Fraction = ParseSQLTimeStampFraction(S, Settings, FractionDigits);
  }
  int16_t ZoneHour = 0, ZoneMinute = 0;
  if (HasZone) {
    uint16_t H, N, Sec, MS;
    DecodeTime(Zone, H, N, Sec, MS);
    bool Negative = SignChar == '-';
    ZoneHour = int16_t(Negative ? -int(H) : int(H));
    // Keep the sign of a zone under one hour (-00:30) in its minutes.
    ZoneMinute = int16_t(Negative && H == 0 ? -int(N) : int(N));
  }
  TS = WithZone(Plain, ZoneHour, ZoneMinute);
  return IsValidSQLTimeStampOffset(TS);
}

}  // namespace

// ---- Tests and comparisons -------------------------------------------------

bool IsSQLTimeStampEmpty(const TSQLTimeStamp& TS) {
  // Empty means all seven fields are zero, the value that the variant helpers and conversions
  // treat as "no time stamp".
  return TS.Year == 0 && TS.Month == 0 && TS.Day == 0 && TS.Hour == 0 && TS.Minute == 0 &&
         TS.Second == 0 && TS.Fraction == 0;
}

bool IsSQLTimeStampOffsetEmpty(const TSQLTimeStampOffset& TS) {
  return IsSQLTimeStampEmpty(PlainPart(TS)) && TS.ZoneHour == 0 && TS.ZoneMinute == 0;
}

// Compares field by field from Year down to Fraction and returns only -1, 0 or 1.
int32_t CompareSQLTimeStamps(const TSQLTimeStamp& A, const TSQLTimeStamp& B) {
  const uint32_t FA[7] = {A.Year, A.Month, A.Day, A.Hour, A.Minute, A.Second, A.Fraction};
  const uint32_t FB[7] = {B.Year, B.Month, B.Day, B.Hour, B.Minute, B.Second, B.Fraction};
  for (int I = 0; I < 7; ++I)
    if (FA[I] != FB[I]) return FA[I] < FB[I] ? -1 : 1;
  return 0;
}

// Both values are moved to UTC first, so one instant in two zones compares equal, e.g. 10:00
// +02:00 and 08:00 +00:00. The result is the first nonzero field difference, clamped to int32, so
// callers must go by its sign only.
int32_t CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& A, const TSQLTimeStampOffset& B) {
  TSQLTimeStamp UA = SQLTimeStampOffsetToUTC(A), UB = SQLTimeStampOffsetToUTC(B);
  const int64_t FA[7] = {UA.Year, UA.Month, UA.Day, UA.Hour, UA.Minute, UA.Second, UA.Fraction};
  const int64_t FB[7] = {UB.Year, UB.Month, UB.Day, UB.Hour, UB.Minute, UB.Second, UB.Fraction};
  for (int I = 0; I < 7; ++I) {
    int64_t D = FA[I] - FB[I];
    if (D != 0) return D > INT32_MAX ? INT32_MAX : D < INT32_MIN ? INT32_MIN : int32_t(D);
  }
  return 0;
}

// ---- Date-time conversions -------------------------------------------------

TSQLTimeStamp SQLTimeStampFromDateTime(TDateTime DT) {
  // Non-finite input is passed to DecodeDateTime only for its exception. Example: 2.9999999999
  // rounds Ms up to MSecsPerDay, so Ms becomes 0 and Day becomes 3, giving midnight of the next
  // day.
  TSQLTimeStamp R;
  uint16_t MS;
  if (!std::isfinite(DT)) {
    DecodeDateTime(DT, R.Year, R.Month, R.Day, R.Hour, R.Minute, R.Second, MS);  // raises
    return R;
  }
  // The day and the time of day are split before the time is rounded: before
  // 1899-12-30 the time is the magnitude of the fraction, and a time that
  // rounds up to midnight belongs to the next calendar day, whatever the
  // sign of the day number.
  TDateTime Day = std::trunc(DT);
  int64_t Ms = std::llround(std::fabs(DT - Day) * MSecsPerDay);
  if (Ms >= MSecsPerDay) {
    Ms -= MSecsPerDay;
    Day += 1;
  }
  DecodeDate(Day, R.Year, R.Month, R.Day);
  // Fraction receives milliseconds (0..999), the unit that SQLTimeStampAsDateTime expects back.
  DecodeTime(static_cast<double>(Ms) / MSecsPerDay, R.Hour, R.Minute, R.Second, MS);
  R.Fraction = MS;
  return R;
}

TDateTime SQLTimeStampAsDateTime(const TSQLTimeStamp& TS) {
  // An empty value maps to 0. Year, Month and Day all zero give a bare time of day with no date
  // part.
  if (IsSQLTimeStampEmpty(TS)) return 0;
  // Fraction is milliseconds: a larger count is no time of day.
  if (TS.Fraction > 999) throw EConvertError(STimeEncodeError);
  TDateTime Time = EncodeTime(TS.Hour, TS.Minute, TS.Second, uint16_t(TS.Fraction));
  if (TS.Year == 0 && TS.Month == 0 && TS.Day == 0) return Time;
  return ComposeDateTime(EncodeDate(TS.Year, TS.Month, TS.Day), Time);
}

void SQLTimeStampOffsetFromDateTime(TSQLTimeStampOffset& TS, TDateTime DT) {
  // The zone is the local UTC offset at DT. Example: -330 minutes gives ZoneHour -5 (division
  // truncates toward zero) and ZoneMinute 30, while -30 gives ZoneHour 0 and ZoneMinute -30.
  int32_t M = UtcOffsetSecondsAtLocal(DT) / 60;
  int16_t ZoneHour = int16_t(M / 60);
  int16_t ZoneMinute = int16_t(std::abs(M) % 60);
  if (ZoneHour == 0 && M < 0) ZoneMinute = int16_t(-ZoneMinute);
  TS = WithZone(SQLTimeStampFromDateTime(DT), ZoneHour, ZoneMinute);
}

TDateTime SQLTimeStampOffsetAsDateTime(const TSQLTimeStampOffset& TS) {
  // The zone is ignored, so the result is the stored wall-clock time, not the UTC instant.
  if (IsSQLTimeStampOffsetEmpty(TS)) return 0;
  return SQLTimeStampAsDateTime(PlainPart(TS));
}

TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& TS) {
  // Subtracts the offset: 10:00 at +02:00 becomes 08:00. SQLTimeStampOffsetFromUTC below adds it
  // instead.
  return ShiftMinutes(TS, -int64_t(ZoneOffsetMinutes(TS.ZoneHour, TS.ZoneMinute)));
}

TSQLTimeStamp SQLTimeStampOffsetFromUTC(const TSQLTimeStampOffset& TS) {
  return ShiftMinutes(TS, ZoneOffsetMinutes(TS.ZoneHour, TS.ZoneMinute));
}

// ---- Validation ------------------------------------------------------------

bool IsValidSQLTimeStamp(const TSQLTimeStamp& TS) {
  // Fraction is not checked here, and Year is checked only as far as DaysInAMonth takes it.
  return TS.Month >= 1 && TS.Month <= 12 && TS.Day >= 1 &&
         TS.Day <= DaysInAMonth(TS.Year, TS.Month) && TS.Hour <= 23 && TS.Minute <= 59 &&
         TS.Second <= 59;
}

void CheckSQLTimeStamp(const TSQLTimeStamp& TS) {
  // The sums are zero only when their fields are all zero. So an all-zero value passes, a time
  // with an all-zero date passes, and a date with an all-zero time passes. Fraction is never
  // checked.
  int32_t DateSum = TS.Year + TS.Month + TS.Day;
  int32_t TimeSum = TS.Hour + TS.Minute + TS.Second;
  if (DateSum + TimeSum == 0) return;
  if (DateSum != 0 && (TS.Year == 0 || TS.Month == 0 || TS.Day == 0 || TS.Month > 12 ||
                       TS.Day > DaysInAMonth(TS.Year, TS.Month)))
    RaiseInvalid();
  if (TimeSum != 0 && (TS.Hour > 23 || TS.Minute > 59 || TS.Second > 59)) RaiseInvalid();
}

bool IsValidSQLTimeStampOffset(const TSQLTimeStampOffset& TS) {
  // Accepts zone hours from -12 to 14, with no positive minutes at 14 hours.
  return IsValidSQLTimeStamp(PlainPart(TS)) && TS.ZoneHour >= -12 && TS.ZoneHour <= 14 &&
         std::abs(TS.ZoneMinute) <= 59 && (TS.ZoneHour != 14 || TS.ZoneMinute <= 0);
}

void ValidateSQLTimeStampOffset(const TSQLTimeStampOffset& TS) {
  // The zone magnitude counts toward TimeSum, so a value with only a zone set still gets its time
  // checked. This check accepts ZoneHour down to -14, which IsValidSQLTimeStampOffset does not.
  int32_t ZoneSum = std::abs(TS.ZoneHour) + std::abs(TS.ZoneMinute);
  int32_t DateSum = TS.Year + TS.Month + TS.Day;
  int32_t TimeSum = TS.Hour + TS.Minute + TS.Second + ZoneSum;
  if (DateSum + TimeSum == 0) return;
  if (DateSum != 0 && (TS.Year == 0 || TS.Month == 0 || TS.Day == 0 || TS.Month > 12 ||
                       TS.Day > DaysInAMonth(TS.Year, TS.Month)))
    RaiseInvalid();
  if (TimeSum != 0 &&
      (TS.Hour > 23 || TS.Minute > 59 || TS.Second > 59 || std::abs(TS.ZoneHour) > 14 ||
       std::abs(TS.ZoneMinute) > 59 || (std::abs(TS.ZoneHour) == 14 && TS.ZoneMinute > 0)))
    RaiseInvalid();
}

// ---- Text ------------------------------------------------------------------

uint32_t ParseSQLTimeStampFraction(const AnsiString& S, const TFormatSettings& Settings,
                                   int32_t Digits) {
  // Re-reads the text, then finds the decoded hour, minute and second in it to reach the digits
  // after the seconds. Example with ':' as separator and Digits 3, where ".5" follows the seconds
  // of "10:20:30": R shrinks to ":20:30.5" and then to ":30.5", Found is ":30", the digits start
  // at 0 + 3 + 1, so the result is "5", padded to "500", giving 500.
  if (Digits <= 0) return 0;
  TDateTime DT;
  if (!TryStrToDateTime(S, DT, Settings)) return 0;
  uint16_t H, N, C, MS;
  DecodeTime(DT, H, N, C, MS);
  const std::string Sep(1, Settings.TimeSeparator);

  size_t P = S.find(std::to_string(H) + Sep);
  // Allows for a 12-hour clock, where hour 14 is written as "2:".
  if (P == std::string::npos && H > 12) P = S.find(std::to_string(H - 12) + Sep);
  if (P == std::string::npos) return 0;
  std::string R = S.substr(S.find(Sep, P));

  P = R.find(std::to_string(N) + Sep);
  if (P == std::string::npos) return 0;
  R = R.substr(R.find(Sep, P));

  std::string Found = Sep + std::to_string(C);
  P = R.find(Found);
  // Seconds under ten may be written with a leading zero, such as ":05".
  if (P == std::string::npos && C < 10) {
    Found = Sep + "0" + std::to_string(C);
    P = R.find(Found);
  }
  // With seconds 0, the search for ":0" also matches inside ":00", so Found is widened to both
  // zeros before the skip below.
  if (P == 0 && C == 0 && R.compare(0, Sep.size() + 2, Sep + "00") == 0) Found = Sep + "00";
  if (P == std::string::npos) return 0;

  // The + 1 skips one character after the seconds, taken to be the decimal separator, whatever it
  // is.
  std::string Fraction = DigitsAt(R, P + Found.size() + 1);
  if (Fraction.empty()) return 0;
  // The first Digits digits count; a longer run is cut, a shorter one padded.
  if (Fraction.size() > size_t(Digits)) Fraction.resize(size_t(Digits));
  while (Fraction.size() < size_t(Digits)) Fraction += '0';
  uint64_t V;
  // A run too long for 32 bits throws rather than returning 0. The TryParse wrappers catch this
  // exception.
  if (!TryStrToUInt64(Fraction, V) || V > UINT32_MAX)
    throw EConvertError(Format(SInvalidInteger, {Fraction}));
  return uint32_t(V);
}

bool TryParseSQLTimeStamp(const AnsiString& S, TSQLTimeStamp& TS, int32_t FractionDigits) {
  // An empty text returns false and leaves TS untouched, unlike other failures, which zero it.
  if (S.empty()) return false;
  return TryParseSQLTimeStampFmt(S, TS, FormatSettings(), FractionDigits);
}

bool TryParseSQLTimeStampFmt(const AnsiString& S, TSQLTimeStamp& TS,
                             const TFormatSettings& Settings, int32_t FractionDigits) {
  TSQLTimeStamp R;
  bool Ok = false;
  // Any exception from parsing or validation counts as a failure rather than reaching the caller.
  try {
    Ok = TryParseCore(S, R, Settings, FractionDigits);
  } catch (...) {
    Ok = false;
  }
  // On failure the output is reset to the empty value, never left half-filled.
  TS = Ok ? R : TSQLTimeStamp{};
  return Ok;
}

TSQLTimeStamp ParseSQLTimeStamp(const AnsiString& S, int32_t FractionDigits) {
  TSQLTimeStamp R;
  if (!TryParseSQLTimeStamp(S, R, FractionDigits)) throw EConvertError(SCouldNotParseTimeStamp);
  return R;
}

bool TryParseSQLTimeStampOffset(const AnsiString& S, TSQLTimeStampOffset& TS,
                                int32_t FractionDigits) {
  // As with the plain parser, an empty text returns false before TS is touched.
  if (S.empty()) return false;
  TSQLTimeStampOffset R;
  bool Ok = false;
  try {
    Ok = TryParseOffsetCore(S, R, FractionDigits);
  } catch (...) {
    Ok = false;
  }
  TS = Ok ? R : TSQLTimeStampOffset{};
  return Ok;
}

TSQLTimeStampOffset ParseSQLTimeStampOffset(const AnsiString& S, int32_t FractionDigits) {
  TSQLTimeStampOffset R;
  if (!TryParseSQLTimeStampOffset(S, R, FractionDigits))
    throw EConvertError(SCouldNotParseTimeStampOffset);
  return R;
}

// ---- Variants --------------------------------------------------------------

TSQLTimeStampData::TSQLTimeStampData(const TSQLTimeStamp& TS) {
  // Validation runs before the value is stored, so no holder exists with an invalid time stamp.
  CheckSQLTimeStamp(TS);
  Value = TS;
}

// Copying delegates to the validating constructor, so every copy is checked again.
TSQLTimeStampData::TSQLTimeStampData(const TSQLTimeStampData& Source)
    : TSQLTimeStampData(Source.Value) {}

// Reads three fraction digits and throws when the text does not parse.
TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const AnsiString& Text)
    : Value(ParseSQLTimeStampOffset(Text, 3)) {}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const TSQLTimeStampOffset& TS) {
  ValidateSQLTimeStampOffset(TS);
  Value = TS;
}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const TSQLTimeStampOffsetData& Source)
    : TSQLTimeStampOffsetData(Source.Value) {}

namespace {

template <class THolder>
const THolder& HolderOf(const Variant& V) {
  // A variant that holds no object of exactly this holder kind raises the cast error.
  const THolder* H = dynamic_cast<const THolder*>(V.VObject());
  if (!H) RaiseCast();
  return *H;
}

TVariantRelationship Relationship(int32_t C) {
  return C < 0 ? vrLessThan : C > 0 ? vrGreaterThan : vrEqual;
}

}  // namespace

void TSQLTimeStampVariantType::Copy(Variant& Dest, const Variant& Source, bool Indirect) const {
  // With Indirect set, a by-reference source is copied as the reference itself. Otherwise the
  // destination gets its own holder, built through the validating copy constructor.
  if (Indirect && Source.IsByRef()) {
    Dest = Source;
    return;
  }
  Dest.SetCustom(VarType(),
                 std::make_unique<TSQLTimeStampData>(HolderOf<TSQLTimeStampData>(Source)));
}

TVariantRelationship TSQLTimeStampVariantType::Compare(const Variant& Left,
                                                       const Variant& Right) const {
  // Comparisons involving any other variant type go to the base class.
  if (Left.VarType() != VarType() || Right.VarType() != VarType())
    return TCustomVariantType::Compare(Left, Right);
  return Relationship(CompareSQLTimeStamps(HolderOf<TSQLTimeStampData>(Left).Value,
                                           HolderOf<TSQLTimeStampData>(Right).Value));
}

void TSQLTimeStampOffsetVariantType::Copy(Variant& Dest, const Variant& Source,
                                          bool Indirect) const {
  if (Indirect && Source.IsByRef()) {
    Dest = Source;
    return;
  }
  Dest.SetCustom(VarType(), std::make_unique<TSQLTimeStampOffsetData>(
                                HolderOf<TSQLTimeStampOffsetData>(Source)));
}

TVariantRelationship TSQLTimeStampOffsetVariantType::Compare(const Variant& Left,
                                                             const Variant& Right) const {
  if (Left.VarType() != VarType() || Right.VarType() != VarType())
    return TCustomVariantType::Compare(Left, Right);
  return Relationship(
      CompareSQLTimeStampOffsets(HolderOf<TSQLTimeStampOffsetData>(Left).Value,
                                 HolderOf<TSQLTimeStampOffsetData>(Right).Value));
}

// Yields 0 until RegisterSQLTimeStampVariantTypes has run or after
// UnregisterSQLTimeStampVariantTypes.
uint16_t SQLTimeStampVarType() noexcept { return gTimeStampType ? gTimeStampType->VarType() : 0; }

uint16_t SQLTimeStampOffsetVarType() noexcept {
  return gTimeStampOffsetType ? gTimeStampOffsetType->VarType() : 0;
}

void SQLTimeStampToVariant(Variant& V, const TSQLTimeStamp& TS) {
  // The variant is cleared before the holder is built, so if validation throws, V stays empty
  // rather than keeping its old value.
  V.Clear();
  auto Holder = std::make_unique<TSQLTimeStampData>(TS);
  V.SetCustom(SQLTimeStampVarType(), std::move(Holder));
}

void SQLTimeStampOffsetToVariant(Variant& V, const TSQLTimeStampOffset& TS) {
  V.Clear();
  auto Holder = std::make_unique<TSQLTimeStampOffsetData>(TS);
  V.SetCustom(SQLTimeStampOffsetVarType(), std::move(Holder));
}

// Stores the all-zero value, which CheckSQLTimeStamp accepts.
void CreateEmptySQLTimeStampVariant(Variant& V) { SQLTimeStampToVariant(V, TSQLTimeStamp{}); }

void CreateEmptySQLTimeStampOffsetVariant(Variant& V) {
  SQLTimeStampOffsetToVariant(V, TSQLTimeStampOffset{});
}

bool IsSQLTimeStampVariant(const Variant& V) noexcept {
  // The 0 guard stops a variant of type 0 from matching while the type is unregistered.
  return SQLTimeStampVarType() != 0 && V.VarType() == SQLTimeStampVarType();
}

bool IsSQLTimeStampOffsetVariant(const Variant& V) noexcept {
  return SQLTimeStampOffsetVarType() != 0 && V.VarType() == SQLTimeStampOffsetVarType();
}

TSQLTimeStamp VariantToSQLTimeStamp(const Variant& V) {
  // Strings are not accepted here and fall through to the cast error, unlike
  // VariantToSQLTimeStampOffset.
  switch (V.VarType()) {
    case varEmpty:
    case varNull:
      return TSQLTimeStamp{};
    case varDouble:
    case varDate:
      return SQLTimeStampFromDateTime(V.AsDateTime());
    default:
      if (IsSQLTimeStampVariant(V)) return HolderOf<TSQLTimeStampData>(V).Value;
      RaiseCast();
  }
}

void VariantToSQLTimeStampOffset(TSQLTimeStampOffset& TS, const Variant& V) {
  switch (V.VarType()) {
    case varEmpty:
    case varNull:
      TS = TSQLTimeStampOffset{};
      return;
    case varString:
    case varOleStr:
    case varUString:
      // Text goes through the holder's constructor, so it is parsed with three fraction digits and
      // throws on bad input.
      TS = TSQLTimeStampOffsetData(V.AsString()).Value;
      return;
    case varDouble:
    case varDate:
      // A plain date-time gets the local zone offset that applies at that moment.
      SQLTimeStampOffsetFromDateTime(TS, V.AsDateTime());
      return;
    default:
      if (IsSQLTimeStampOffsetVariant(V)) {
        TS = HolderOf<TSQLTimeStampOffsetData>(V).Value;
        return;
      }
      RaiseCast();
  }
}

void RegisterSQLTimeStampVariantTypes() {
  // Both types must be registered before any variant of them is created. Unregistering resets them
  // in reverse order.
  gTimeStampType = std::make_unique<TSQLTimeStampVariantType>();
  gTimeStampType->Register();
  gTimeStampOffsetType = std::make_unique<TSQLTimeStampOffsetVariantType>();
  gTimeStampOffsetType->Register();
}

void UnregisterSQLTimeStampVariantTypes() {
  gTimeStampOffsetType.reset();
  gTimeStampType.reset();
}

// ---- Character positions ---------------------------------------------------

namespace {
// The lead bytes of double-byte characters: none.
constexpr bool IsLeadByte(unsigned char) { return false; }
}  // namespace

// IsLeadByte is never true, so every byte counts as one character: a Len within 1..size returns
// Len, and anything else returns 0. Example: "abc" with Len 5 returns 0, while CountCharsInPrefix
// clamps Len to 3 first and returns 3.
int32_t CountCharsInBytes(const AnsiString& S, int32_t Len) {
  if (Len <= 0 || int64_t(S.size()) < Len) return 0;
  int32_t Count = 0;
  for (int32_t I = 0; I < Len; ++I) {
    ++Count;
    if (IsLeadByte(uint8_t(S[size_t(I)]))) ++I;
  }
  return Count;
}

int32_t CountCharsInPrefix(const AnsiString& S, int32_t Len) {
  if (int64_t(Len) > int64_t(S.size())) Len = int32_t(S.size());
  return CountCharsInBytes(S, Len);
}

void LocateCharPosition(const AnsiString& S, int32_t Count, int32_t& CharIndex,
                        int32_t& ByteIndex) {
  // ByteIndex ends as the 1-based byte of the last character counted, or 0 when none is counted.
  // Example: "abc" with Count 2 gives CharIndex 2 and ByteIndex 2.
  CharIndex = 0;
  ByteIndex = 0;
  const int64_t Len = int64_t(S.size());
  int64_t I = 1;
  while (I <= Len && CharIndex < Count) {
    ++CharIndex;
    if (IsLeadByte(uint8_t(S[size_t(I - 1)])) && I < Len) ++I;
    ByteIndex = int32_t(I);
    ++I;
  }
}

int32_t CharIndexToByteIndex(const AnsiString& S, int32_t Index) {
  // Maps a 1-based character index to a 1-based byte index, or to 0 past the end. With "abc":
  // Index 1 gives 1, Index 3 gives 3, and Index 4 gives 0 (ByteIndex 3 is not below the size 3).
  // An empty string always gives 0.
  if (Index < 1) return 0;
  int32_t CharIndex, ByteIndex;
  LocateCharPosition(S, Index - 1, CharIndex, ByteIndex);
  if (CharIndex != Index - 1 || int64_t(ByteIndex) >= int64_t(S.size())) return 0;
  return ByteIndex + 1;
}

int32_t CharCountToByteCount(const AnsiString& S, int32_t Count) {
  // Counts beyond the string stop at its length: "abc" with Count 5 gives 3.
  if (Count <= 0) return 0;
  int32_t CharIndex, ByteIndex;
  LocateCharPosition(S, Count, CharIndex, ByteIndex);
  return ByteIndex;
}

}  // namespace ax
