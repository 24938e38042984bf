// Date and time routines of TDataConverters: values to text and back, time
// format shortening, validation of SQL time stamps and the moves between a
// zoned time stamp and local time.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/CRDataUtils.h"
#include "core/CRFunctions.Date.h"
#include "core/CRTimeStampFormat.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

namespace {
// The unit's own parsing settings, filled from the process defaults when the
// unit starts.
std::unique_ptr<TFormatSettings> gParseSettings;

// 9999-12-31, the last day a date text can show.
constexpr int32_t kMaxDay = 3652059;

// Packs a day count into the upper 32 bits and milliseconds into the lower 32. Each half goes
// through uint32_t first, so a negative value cannot sign-extend into the other half. Example: Day
// 1, MSecs 5 gives 0x0000000100000005.
int64_t Packed(int32_t Day, int32_t MSecs) {
  return int64_t((uint64_t(uint32_t(Day)) << 32) | uint32_t(MSecs));
}
// Shifts the upper half back down; the int32_t cast restores a negative day that Packed stored as
// its 32-bit pattern.
int32_t PackedDay(int64_t TS) { return int32_t(uint64_t(TS) >> 32); }
// Masks off the lower half, the milliseconds of the day.
int32_t PackedTime(int64_t TS) { return int32_t(uint32_t(uint64_t(TS) & 0xFFFFFFFFu)); }

// Packs the Date and Time fields that DateTimeToTimeStamp derives from the date-time.
int64_t ToPacked(TDateTime DT) {
  TTimeStamp T = DateTimeToTimeStamp(DT);
  return Packed(T.Date, T.Time);
}

// 1899-12-30 00:00:00, the value written where a time stamp cannot be had.
TSQLTimeStamp EmptyTimeStamp() { return SQLTimeStampFromDateTime(0); }

// Copies the seven calendar and clock fields and drops the zone; SetLocalFields writes them back
// and leaves ZoneHour and ZoneMinute as they were.
TSQLTimeStamp LocalFields(const TSQLTimeStampOffset& TS) {
  return TSQLTimeStamp{TS.Year, TS.Month, TS.Day, TS.Hour, TS.Minute, TS.Second, TS.Fraction};
}

void SetLocalFields(TSQLTimeStampOffset& TS, const TSQLTimeStamp& F) {
  TS.Year = F.Year;
  TS.Month = F.Month;
  TS.Day = F.Day;
  TS.Hour = F.Hour;
  TS.Minute = F.Minute;
  TS.Second = F.Second;
  TS.Fraction = F.Fraction;
}

// The offset of a zoned value in minutes east of UTC.
int32_t ZoneMinutes(const TSQLTimeStampOffset& TS) {
  // When ZoneHour is nonzero, ZoneMinute is read with ZoneHour's sign. Example: ZoneHour -5,
  // ZoneMinute 30 gives -300 - 30 = -330. With ZoneHour 0, ZoneMinute is added as stored, so a
  // ZoneMinute of -30 gives -30.
  return TS.ZoneHour * 60 + (TS.ZoneHour >= 0 ? TS.ZoneMinute : -TS.ZoneMinute);
}

// The date-time of the calendar fields; the fraction is not looked at (the
// text routines count it in millionths, the date-time conversion in
// milliseconds).
TDateTime FieldsAsDateTime(TSQLTimeStamp TS) {
  // Zeroing the fraction keeps SQLTimeStampAsDateTime from reading millionths as milliseconds,
  // which would shift the time.
  TS.Fraction = 0;
  return SQLTimeStampAsDateTime(TS);
}

// An all-zero stamp is valid. A zero date with a time is also valid, as a time alone. Fraction is
// never checked. A date must have all three parts nonzero, so a year 0 with month 1 fails, and the
// day is checked against DaysInAMonth, so February 29 fails in a year that is not leap.
bool IsValidFields(const TSQLTimeStamp& TS) {
  const bool DateZero = TS.Year == 0 && TS.Month == 0 && TS.Day == 0;
  const bool TimeZero = TS.Hour == 0 && TS.Minute == 0 && TS.Second == 0;
  if (DateZero && TimeZero) return true;
  const bool DateOk =
      DateZero || (TS.Year != 0 && TS.Month != 0 && TS.Day != 0 && TS.Year <= 9999 &&
                   TS.Month <= 12 && TS.Day <= DaysInAMonth(TS.Year, TS.Month));
  // The bounds admit no leap second: Second 60 fails.
  const bool TimeOk = TS.Hour <= 23 && TS.Minute <= 59 && TS.Second <= 59;
  return DateOk && TimeOk;
}

bool EndsWith(const std::string& S, const char* Tail) {
  size_t N = std::strlen(Tail);
  return S.size() >= N && S.compare(S.size() - N, N, Tail) == 0;
}

// Uses the absolute value, so the sign is left to the caller. Example: -5 gives "05", 130 gives
// "130".
std::string TwoOrMoreDigits(int32_t V) {
  std::string D = std::to_string(std::abs(V));
  if (D.size() < 2) D.insert(0, 2 - D.size(), '0');
  return D;
}

enum class TParseKind { Date, Time, DateTime };

// The parsing settings with a caller's format: the format goes into the
// short date or long time format (a date and time format is split at its
// first blank), the date separator follows the format and the decimal
// separator is a point. Every call works on its own copy.
TFormatSettings ParseSettingsFor(TParseKind Kind, const std::string& Format) {
  // Copies the unit's settings, or the process defaults when InitCRDataTypeMapSettings has not run
  // or DoneCRDataTypeMapSettings has already reset them.
  TFormatSettings S = gParseSettings ? *gParseSettings : FormatSettings();
  switch (Kind) {
    case TParseKind::Date:
      S.ShortDateFormat = Format;
      break;
    case TParseKind::Time:
      S.LongTimeFormat = Format;
      break;
    case TParseKind::DateTime: {
      // Example: "dd.mm.yyyy hh:nn:ss" yields "dd.mm.yyyy" and "hh:nn:ss". Without a blank,
      // substr(0, npos) keeps the whole format as the date format and the time format is empty.
      size_t P = Format.find(' ');
      S.ShortDateFormat = Format.substr(0, P);
      S.LongTimeFormat = P == std::string::npos ? std::string() : Format.substr(P + 1);
      break;
    }
  }
  // A format written with slashes reads texts written with slashes.
  if (Format.find('-') != std::string::npos)
    S.DateSeparator = '-';
  else if (Format.find('/') != std::string::npos)
    S.DateSeparator = '/';
  else
    S.DateSeparator = '.';
  // SplitTimeFraction looks for this separator before the seconds' fraction, so with a caller's
  // format the fraction is always read after a point.
  S.DecimalSeparator = '.';
  return S;
}

// The text is trimmed first. An empty format reads with the process defaults directly, not with
// the unit's copied settings.
bool TryStrToFmt(TParseKind Kind, const std::string& Text, const std::string& Format,
                 TDateTime& Value) {
  if (Format.empty()) return TryStrToDateTime(Trim(Text), Value, FormatSettings());
  return TryStrToDateTime(Trim(Text), Value, ParseSettingsFor(Kind, Format));
}

}  // namespace

// Only these seven fields are copied from the defaults; every other field keeps the value of a
// freshly constructed TFormatSettings.
void InitCRDataTypeMapSettings() {
  const TFormatSettings& D = FormatSettings();
  gParseSettings = std::make_unique<TFormatSettings>();
  gParseSettings->ShortDateFormat = D.ShortDateFormat;
  gParseSettings->LongTimeFormat = D.LongTimeFormat;
  gParseSettings->DateSeparator = D.DateSeparator;
  gParseSettings->TimeSeparator = D.TimeSeparator;
  gParseSettings->DecimalSeparator = D.DecimalSeparator;
  gParseSettings->TimeAMString = D.TimeAMString;
  gParseSettings->TimePMString = D.TimePMString;
}

// After the reset, ParseSettingsFor falls back to FormatSettings() again.
void DoneCRDataTypeMapSettings() { gParseSettings.reset(); }

// ---------------------------------------------------------------------------
// Values to text

std::string TDataConverters::TrimTimeFormat(const std::string& Format, int32_t Limit) {
  // A format within Limit is returned unchanged. Otherwise one cut is made and the result is not
  // measured against Limit again, only trimmed of blanks.
  if (int64_t(Format.size()) <= Limit) return Format;
  std::string R = Format;
  // Each marker is cut only when something precedes it: a format that is just "AM/PM" goes to the
  // last branch. Example: "hh:nn:ss AMPM" becomes "hh:nn:ss " and then, after trimming,
  // "hh:nn:ss".
  if (R.size() >= 6 && EndsWith(R, "AM/PM")) {
    R.resize(R.size() - 5);
  } else if (R.size() >= 5 && EndsWith(R, "AMPM")) {
    R.resize(R.size() - 4);
  } else if (R.size() >= 4 && EndsWith(R, "A/P")) {
    R.resize(R.size() - 3);
  } else {
    // Example: "hh:nn:ss.zzz" with Limit 8 loses z's down to "hh:nn:ss." and stops at the point.
    // The next line drops the point, leaving "hh:nn:ss".
    while (int64_t(R.size()) > Limit && !R.empty() && (R.back() == 'z' || R.back() == 'Z'))
      R.pop_back();
    if (!R.empty() && R.back() == '.') R.pop_back();
  }
  size_t B = R.find_first_not_of(' ');
  if (B == std::string::npos) return std::string();
  size_t E = R.find_last_not_of(' ');
  return R.substr(B, E - B + 1);
}

// Day is a packed day count. Day 0 and below are refused as well as days past kMaxDay. Without a
// format, "ddddd" shows the short date in the process defaults.
TConvertStatus TDataConverters::DateToStr(int32_t Day, std::string& Str,
                                          const std::string& Format) {
  // Beyond 9999-12-31 no calendar date exists to show.
  if (Day <= 0 || Day > kMaxDay) {
    // The text is cleared, not left holding a stale value, whenever the status is a failure.
    Str.clear();
    return csInvalidDateTimeValue;
  }
  Str = FormatDateTime(Format.empty() ? std::string("ddddd") : Format,
                       PackedTimeStampToDateTime(Packed(Day, 0)), FormatSettings());
  return csSuccess;
}

TConvertStatus TDataConverters::TimeToStr(int32_t MSecs, std::string& Str,
                                          const std::string& Format) {
  // A count of a day or more is no time of day; shown it would wrap round.
  if (MSecs < 0 || MSecs >= MSecsPerDay) {
    Str.clear();
    return csInvalidDateTimeValue;
  }
  // MSecs is placed on day DateDelta, the same day the failure paths in this file write. "tt"
  // shows the long time format.
  Str = FormatDateTime(Format.empty() ? std::string("tt") : Format,
                       PackedTimeStampToDateTime(Packed(DateDelta, MSecs)), FormatSettings());
  return csSuccess;
}

// MSecs counts milliseconds of the packed day scale. MSecsToTimeStamp may return a failure with a
// clamped stamp; any status but csSuccess clears Str and is returned as it is.
TConvertStatus TDataConverters::DateTimeToStr(double MSecs, std::string& Str,
                                              const std::string& Format) {
  int64_t TS;
  TConvertStatus St = MSecsToTimeStamp(MSecs, TS);
  if (St == csSuccess && PackedDay(TS) > kMaxDay) St = csInvalidDateTimeValue;
  if (St != csSuccess) {
    Str.clear();
    return St;
  }
  Str = FormatDateTime(Format.empty() ? std::string("c") : Format, PackedTimeStampToDateTime(TS),
                       FormatSettings());
  return csSuccess;
}

TConvertStatus TDataConverters::SQLTimeStampToStr(const TSQLTimeStamp& TS, int32_t Digits,
                                                  std::string& Str, const std::string& Format,
                                                  const TFormatSettings& Settings) {
  // "c" or "C" counts as the default format as well as an empty one, so only those get midnight
  // appended.
  const bool DefaultFormat = Format.empty() || Format == "c" || Format == "C";
  FormatSQLTimeStamp(Str, Format.empty() ? std::string("C") : Format, TS, Settings);
  // The default format leaves out the time of midnight; a time stamp shows
  // it all the same. A caller's format already says what to show.
  if (DefaultFormat && TS.Hour == 0 && TS.Minute == 0 && TS.Second == 0 && TS.Fraction == 0) {
    Str += ' ';
    // Formatting date-time 0 with the long time format gives the midnight text in the caller's
    // settings.
    Str += FormatDateTime(Settings.LongTimeFormat, 0, Settings);
  }
  if (Digits > 0) {
    // The fraction is shown as six-digit millionths cut to Digits. Example: Fraction 1500 with
    // Digits 3 gives "001500" and then ".001". A Digits above 6 shows all six, because substr
    // stops at the end.
    std::string F = std::to_string(TS.Fraction);
    if (F.size() < 6) F.insert(0, 6 - F.size(), '0');
    Str += '.';
    Str += F.substr(0, size_t(Digits));
  }
  return csSuccess;
}

TConvertStatus TDataConverters::SQLTimeStampOffsetToStr(const TSQLTimeStampOffset& TS,
                                                        int32_t Digits, std::string& Str,
                                                        const std::string& Format) {
  SQLTimeStampToStr(LocalFields(TS), Digits, Str, Format, FormatSettings());
  // A zone west of UTC by less than an hour carries its sign in the minutes.
  const bool West = TS.ZoneHour < 0 || (TS.ZoneHour == 0 && TS.ZoneMinute < 0);
  // Example: ZoneHour -5, ZoneMinute 30 ends " -05:30"; ZoneHour 0, ZoneMinute -30 ends " -00:30",
  // because TwoOrMoreDigits drops the sign.
  Str += West ? " -" : " +";
  Str += TwoOrMoreDigits(TS.ZoneHour);
  Str += ':';
  Str += TwoOrMoreDigits(TS.ZoneMinute);
  return csSuccess;
}

// ---------------------------------------------------------------------------
// Text to values

bool TDataConverters::TryStrToDateFmt(const std::string& Text, const std::string& Format,
                                      TDateTime& Value) {
  return TryStrToFmt(TParseKind::Date, Text, Format, Value);
}

bool TDataConverters::TryStrToTimeFmt(const std::string& Text, const std::string& Format,
                                      TDateTime& Value) {
  return TryStrToFmt(TParseKind::Time, Text, Format, Value);
}

bool TDataConverters::TryStrToDateTimeFmt(const std::string& Text, const std::string& Format,
                                          TDateTime& Value) {
  return TryStrToFmt(TParseKind::DateTime, Text, Format, Value);
}

// On success Dest takes the day even when the text also held a time; that time is reported as
// csDataTruncated. On failure Dest is written only when Ignore is set.
TConvertStatus TDataConverters::StrToDate(const std::string& Text, const std::string& Format,
                                          int32_t* Dest, bool Ignore) {
  TDateTime DT;
  if (!TryStrToDateFmt(Text, Format, DT)) {
    if (Ignore) *Dest = DateDelta;
    return csInvalidDateTimeValue;
  }
  TTimeStamp T = DateTimeToTimeStamp(DT);
  *Dest = T.Date;
  return T.Time != 0 ? csDataTruncated : csSuccess;
}

// A date in the text is dropped without any truncation status; only the milliseconds of the day
// are kept.
TConvertStatus TDataConverters::StrToTime(const std::string& Text, const std::string& Format,
                                          int32_t* Dest, bool Ignore) {
  TDateTime DT;
  if (!TryStrToTimeFmt(Text, Format, DT)) {
    if (Ignore) *Dest = 0;
    return csInvalidDateTimeValue;
  }
  *Dest = DateTimeToTimeStamp(DT).Time;
  return csSuccess;
}

TConvertStatus TDataConverters::StrToDateTime(const std::string& Text, const std::string& Format,
                                              double* Dest, bool Ignore) {
  TDateTime DT;
  if (!TryStrToDateTimeFmt(Text, Format, DT)) {
    // The failure value is day DateDelta expressed in milliseconds, the scale that DateTimeToStr
    // reads.
    if (Ignore) *Dest = double(DateDelta) * MSecsPerDay;
    return csInvalidDateTimeValue;
  }
  *Dest = TimeStampToMSecs(DateTimeToTimeStamp(DT));
  return csSuccess;
}

// Scans from the end. A blank or time separator met before any decimal separator means no
// fraction. Example: "X 10:20:30.5" finds the point with a blank before it, reads "5" as 500000
// millionths and returns "X 10:20:30".
std::string TDataConverters::SplitTimeFraction(const std::string& Text,
                                               const TFormatSettings& Settings,
                                               uint32_t& Fraction) {
  Fraction = 0;
  for (size_t I = Text.size(); I-- > 0;) {
    const char C = Text[I];
    if (C == ' ' || C == Settings.TimeSeparator) break;
    if (C != Settings.DecimalSeparator) continue;
    // Without a blank before it the separator belongs to a date or a time
    // alone, not to the seconds of a date and time.
    if (Text.find(' ') >= I) break;
    std::string Digits = Text.substr(I + 1);
    for (char D : Digits)
      if (!std::isdigit(static_cast<unsigned char>(D)))
        throw EConvertError(ax::Format(SInvalidInteger, {Digits}));
    // Millionths: shorter runs are filled, digits below a microsecond dropped.
    if (Digits.size() > 6)
      Digits.resize(6);
    else
      Digits.append(6 - Digits.size(), '0');
    // After padding or cutting there are exactly six digits, so the value is at most 999999.
    Fraction = uint32_t(std::strtoul(Digits.c_str(), nullptr, 10));
    return Text.substr(0, I);
  }
  return Text;
}

// Any failure, a non-digit fraction included, leaves TS all zero and returns false.
bool TDataConverters::ParseSQLTimeStamp(const std::string& Text, const std::string& Format,
                                        TSQLTimeStamp& TS) {
  const TFormatSettings Settings =
      Format.empty() ? FormatSettings() : ParseSettingsFor(TParseKind::DateTime, Format);
  const std::string T = Trim(Text);
  uint32_t Fraction = 0;
  std::string Rest;
  try {
    Rest = SplitTimeFraction(T, Settings, Fraction);
  } catch (const EConvertError&) {
    TS = TSQLTimeStamp{};
    return false;
  }
  TSQLTimeStamp R;
  if (!TryParseSQLTimeStampFmt(Rest, R, Settings, 3)) {
    TS = TSQLTimeStamp{};
    return false;
  }
  // The fraction in millionths: the digits cut off above, or else the
  // milliseconds the date-time reading found (a time without a date).
  R.Fraction = Rest.size() != T.size() ? Fraction : R.Fraction * 1000;
  TS = R;
  return true;
}

TConvertStatus TDataConverters::StrToSQLTimeStamp(const std::string& Text,
                                                  const std::string& Format, TSQLTimeStamp* Dest,
                                                  bool Ignore) {
  if (ParseSQLTimeStamp(Text, Format, *Dest)) return csSuccess;
  // Without Ignore, Dest keeps the zeroed fields ParseSQLTimeStamp wrote, unlike StrToDate, which
  // leaves its target untouched.
  if (Ignore) *Dest = EmptyTimeStamp();
  return csInvalidDateTimeValue;
}

// No zone is read from the text: the zone is always set to +00:00. On a failure without Ignore,
// Dest is left untouched.
TConvertStatus TDataConverters::StrToSQLTimeStampOffset(const std::string& Text,
                                                        const std::string& Format,
                                                        TSQLTimeStampOffset* Dest, bool Ignore) {
  TSQLTimeStamp TS;
  TConvertStatus St = csSuccess;
  if (!ParseSQLTimeStamp(Text, Format, TS)) {
    St = csInvalidDateTimeValue;
    if (!Ignore) return St;
    TS = EmptyTimeStamp();
  }
  SetLocalFields(*Dest, TS);
  Dest->ZoneHour = 0;
  Dest->ZoneMinute = 0;
  return St;
}

// ---------------------------------------------------------------------------
// Between date and time forms

TConvertStatus TDataConverters::MSecsToTimeStamp(double MSecs, int64_t& TimeStamp) {
  if (!std::isfinite(MSecs)) {
    TimeStamp = Packed(DateDelta, 0);
    return csInvalidDateTimeValue;
  }
  // The day is truncated toward zero. The time is derived from this day before any replacement, so
  // a negative input still yields a time to check.
  double Day = std::trunc(MSecs / MSecsPerDay);
  // A day count beyond 32 bits has no packed form.
  if (Day > INT32_MAX) {
    TimeStamp = Packed(DateDelta, 0);
    return csInvalidDateTimeValue;
  }
  // Example: MSecsPerDay - 0.4 gives day 0 and a time rounded to 86400000, which then carries to
  // day 1, time 0. MSecs = -1 gives day 0 and time -1, which becomes 0 with
  // csInvalidDateTimeValue.
  double Time = std::round(MSecs - Day * MSecsPerDay);
  TConvertStatus St = csSuccess;
  if (Day < 0) {
    Day = DateDelta;
    St = csInvalidDateTimeValue;
  }
  if (Time < 0) {
    Time = 0;
    St = csInvalidDateTimeValue;
  } else if (Time >= MSecsPerDay && Day < INT32_MAX) {
    // Rounded up to midnight of the next day.
    Time -= MSecsPerDay;
    Day += 1;
  } else if (Time >= MSecsPerDay) {
    Time = MSecsPerDay - 1;
  }
  TimeStamp = Packed(int32_t(Day), int32_t(Time));
  return St;
}

void TDataConverters::TimeStampToSQLTimeStamp(int64_t TimeStamp, TSQLTimeStamp& TS) {
  TS = SQLTimeStampFromDateTime(PackedTimeStampToDateTime(TimeStamp));
}

// The plain stamp is labelled with the current local offset; its clock fields are not shifted.
void TDataConverters::TimeStampToSQLTimeStampOffset(int64_t TimeStamp, TSQLTimeStampOffset& TS) {
  TSQLTimeStamp Plain;
  TimeStampToSQLTimeStamp(TimeStamp, Plain);
  SQLTimeStampToLocalOffset(Plain, TS);
}

void TDataConverters::SQLTimeStampToLocalOffset(const TSQLTimeStamp& Source,
                                                TSQLTimeStampOffset& Dest) {
  const int32_t Zone = GetUtcOffsetMinutes();
  SetLocalFields(Dest, Source);
  // The division truncates toward zero and the minutes lose their sign. Example: -330 gives
  // ZoneHour -5, ZoneMinute 30.
  Dest.ZoneHour = int16_t(Zone / 60);
  Dest.ZoneMinute = int16_t(std::abs(Zone) % 60);
}

void TDataConverters::SQLTimeStampOffsetToLocal(const TSQLTimeStampOffset& Source,
                                                TSQLTimeStamp& Dest) {
  TDateTime DT = FieldsAsDateTime(LocalFields(Source));
  // Shifts by the local offset minus the source's offset. Example: source +01:00 (60) and local
  // +02:00 (120) add 60 minutes. The source fields are not validated first.
  DT = AddDateTime(DT, double(GetUtcOffsetMinutes() - ZoneMinutes(Source)) / MinsPerDay);
  const uint32_t Fraction = Source.Fraction;
  Dest = SQLTimeStampFromDateTime(DT);
  // The fraction was dropped for the date-time arithmetic, so it is restored from the source
  // unchanged.
  Dest.Fraction = Fraction;
}

// The fraction is not carried into the packed stamp. An invalid stamp gives day DateDelta at time
// 0 with csInvalidSQLTimeStampValue.
TConvertStatus TDataConverters::SQLTimeStampToTimeStamp(const TSQLTimeStamp& TS,
                                                        int64_t& TimeStamp) {
  TSQLTimeStamp C;
  if (CheckSQLTimeStamp(TS, C) != csSuccess) {
    TimeStamp = Packed(DateDelta, 0);
    return csInvalidSQLTimeStampValue;
  }
  TimeStamp = ToPacked(FieldsAsDateTime(C));
  return csSuccess;
}

TConvertStatus TDataConverters::SQLTimeStampOffsetToTimeStamp(const TSQLTimeStampOffset& TS,
                                                              int64_t& TimeStamp) {
  TSQLTimeStampOffset C;
  if (CheckSQLTimeStampOffset(TS, C) != csSuccess) {
    TimeStamp = Packed(DateDelta, 0);
    return csInvalidSQLTimeStampValue;
  }
  TDateTime DT = FieldsAsDateTime(LocalFields(C));
  // Same shift as SQLTimeStampOffsetToLocal, here after validation, which bounds ZoneMinute but
  // not ZoneHour.
  DT = AddDateTime(DT, double(GetUtcOffsetMinutes() - ZoneMinutes(C)) / MinsPerDay);
  TimeStamp = ToPacked(DT);
  return csSuccess;
}

TConvertStatus TDataConverters::SQLTimeStampToDate(const TSQLTimeStamp& TS, int32_t& Day) {
  int64_t P;
  TConvertStatus St = SQLTimeStampToTimeStamp(TS, P);
  Day = PackedDay(P);
  // Day is written even on failure (DateDelta). A nonzero time part marks a valid stamp as
  // truncated.
  if (St == csSuccess && PackedTime(P) != 0) St = csDataTruncated;
  return St;
}

TConvertStatus TDataConverters::SQLTimeStampToTime(const TSQLTimeStamp& TS, int32_t& MSecs) {
  int64_t P;
  TConvertStatus St = SQLTimeStampToTimeStamp(TS, P);
  MSecs = PackedTime(P);
  // A day of 0 or DateDelta counts as no date, so only a real date part marks the result
  // truncated.
  if (St == csSuccess && PackedDay(P) != 0 && PackedDay(P) != DateDelta) St = csDataTruncated;
  return St;
}

// ---------------------------------------------------------------------------
// Validation

TConvertStatus TDataConverters::ValidateSQLTimeStamp(TSQLTimeStamp& TS) {
  if (IsValidFields(TS)) return csSuccess;
  // An invalid stamp is replaced by the 1899-12-30 empty value, so the caller always ends with
  // something that can be converted.
  TS = EmptyTimeStamp();
  return csInvalidSQLTimeStampValue;
}

TConvertStatus TDataConverters::ValidateSQLTimeStampOffset(TSQLTimeStampOffset& TS) {
  TSQLTimeStamp Local = LocalFields(TS);
  // The local fields are checked first; on their failure they become the empty value and the zone
  // is left as given.
  if (ValidateSQLTimeStamp(Local) != csSuccess) {
    SetLocalFields(TS, Local);
    return csInvalidSQLTimeStampValue;
  }
  if (TS.ZoneMinute < 0 || TS.ZoneMinute > 59) {
    // A bad ZoneMinute resets only the minutes; the valid local fields and ZoneHour stay.
    TS.ZoneMinute = 0;
    return csInvalidSQLTimeStampValue;
  }
  return csSuccess;
}

TConvertStatus TDataConverters::CheckSQLTimeStamp(const TSQLTimeStamp& TS,
                                                  TSQLTimeStamp& Checked) {
  // Works on a copy, so the caller's stamp is never changed and Checked holds the validated or
  // replaced value.
  Checked = TS;
  return ValidateSQLTimeStamp(Checked);
}

TConvertStatus TDataConverters::CheckSQLTimeStampOffset(const TSQLTimeStampOffset& TS,
                                                        TSQLTimeStampOffset& Checked) {
  Checked = TS;
  return ValidateSQLTimeStampOffset(Checked);
}

}  // namespace ax
