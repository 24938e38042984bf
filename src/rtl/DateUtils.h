// Dates and times of the run time.
//
// TDateTime is a double counting days from 1899-12-30 00:00; its fraction is
// the time of day. Before that day the value is negative and the time of day
// is the magnitude of the fraction: -1.25 is 1899-12-29 06:00 (and -0.25, like
// 0.25, is 1899-12-30 06:00). Arithmetic that moves a value across that day
// (IncDay, IncHour ...) goes through a continuous day count so that the rule
// holds on both sides.
//
// TTimeStamp is the two-field form: Date counts days from 0001-01-01 (day 1)
// and Time the milliseconds of the day. Decoding rounds to the nearest
// millisecond.
//
// Texts (FormatDateTime, StrToDateTime ...) follow a TFormatSettings: the
// overloads without one use the process default, FormatSettings().
#pragma once

#include "rtl/Types.h"
#include <cstdint>
#include <string>

#include "rtl/FormatSettings.h"

namespace ax {


struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight
  int32_t Date = 0;  // days since 0001-01-01, which is day 1
};

inline constexpr int32_t HoursPerDay = 24;
inline constexpr int32_t MinsPerHour = 60;
inline constexpr int32_t SecsPerMin = 60;
inline constexpr int32_t MSecsPerSec = 1000;
inline constexpr int32_t MinsPerDay = HoursPerDay * MinsPerHour;
inline constexpr int32_t SecsPerDay = MinsPerDay * SecsPerMin;
inline constexpr int32_t MSecsPerDay = SecsPerDay * MSecsPerSec;
inline constexpr int32_t SecsPerHour = SecsPerMin * MinsPerHour;

// Day numbers count days from 0001-01-01, day 1, as TTimeStamp.Date does:
// 1899-12-30, the day of TDateTime 0, is day DateDelta and 9999-12-31 day
// MaxDayNumber. Every day count of the code base starts from these.
inline constexpr int32_t DateDelta = 693594;
inline constexpr int32_t MaxDayNumber = 3652059;
// TDateTime of 1970-01-01.
inline constexpr double UnixDateDelta = 25569.0;
// TDateTime 0 as a Julian day number.
inline constexpr double JulianDateDelta = 2415018.5;
// 0001-01-01 00:00 and 9999-12-31 23:59:59.999.
inline constexpr TDateTime MinDateTime = -693593.0;
inline constexpr TDateTime MaxDateTime = 2958465.99999999;

// Day of week numbers of DayOfWeek (Sunday = 1) ...
inline constexpr int32_t DaySunday = 1;
// ... and of DayOfTheWeek (ISO: Monday = 1, Sunday = 7).
inline constexpr int32_t DayMonday = 1;

// Messages of the conversion errors (EConvertError).
inline constexpr const char* SDateEncodeError = "Invalid argument to date encode";
inline constexpr const char* STimeEncodeError = "Invalid argument to time encode";
// The texts of the date and time encoding errors, as callers and users see them.
inline constexpr const char* SInvalidDateEncode = "%d-%d-%d is not a valid date specification";
inline constexpr const char* SInvalidTimeEncode = "%d:%d:%d.%d is not a valid time specification";
inline constexpr const char* SInvalidTimeStamp = "'%d.%d' is not a valid timestamp";
inline constexpr const char* SInvalidDateTimeValue = "Invalid date and time value";
inline constexpr const char* SInvalidJulianDate = "%f Julian cannot be represented as a DateTime";
inline constexpr const char* SInvalidDate = "'%s' is not a valid date";
inline constexpr const char* SInvalidTime = "'%s' is not a valid time";
inline constexpr const char* SInvalidDateTime = "'%s' is not a valid date and time";

// ---- Calendar -------------------------------------------------------------

bool IsLeapYear(uint16_t Year);
// Days of the month (28 to 31); 0 for a month outside 1..12.
uint16_t DaysInAMonth(uint16_t Year, uint16_t Month);
uint16_t DaysInMonth(TDateTime Value);
uint16_t DaysInAYear(uint16_t Year);
uint16_t DaysInYear(TDateTime Value);

// ---- Encoding and decoding ------------------------------------------------

// Years 1 to 9999. EncodeDate raises EConvertError with SInvalidDateEncode
// (year, month, day).
// The day number of Year-Month-Day; false for a day that is no valid date
// of the years 1 to 9999.
bool TryDayNumber(int32_t Year, int32_t Month, int32_t Day, int32_t& Number);
// The date of a day number in 1 .. MaxDayNumber.
void DecodeDayNumber(int32_t Number, uint16_t& Year, uint16_t& Month, uint16_t& Day);
bool TryEncodeDate(uint16_t Year, uint16_t Month, uint16_t Day, TDateTime& Date);
TDateTime EncodeDate(uint16_t Year, uint16_t Month, uint16_t Day);
// Hour 0 to 23, minute and second 0 to 59, milliseconds 0 to 999.
// EncodeTime raises EConvertError with SInvalidTimeEncode (hour, minute,
// second, milliseconds).
bool TryEncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Time);
TDateTime EncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec);
// Date and time together, the time subtracted before 1899-12-30.
// EncodeDateTime raises EConvertError "Invalid argument to date encode".
bool TryEncodeDateTime(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour,
                       uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Value);
TDateTime EncodeDateTime(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour,
                         uint16_t Min, uint16_t Sec, uint16_t MSec);

// Decoding rounds to the nearest millisecond (23:59:59.9996 is the next day).
// A value outside 0001-01-01 .. 9999-12-31 decodes to year, month and day 0
// (DecodeDateFully then answers false and DOW is 0). DOW: Sunday = 1.
bool DecodeDateFully(TDateTime Value, uint16_t& Year, uint16_t& Month, uint16_t& Day,
                     uint16_t& DOW);
void DecodeDate(TDateTime Value, uint16_t& Year, uint16_t& Month, uint16_t& Day);
void DecodeTime(TDateTime Value, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec);
void DecodeDateTime(TDateTime Value, uint16_t& Year, uint16_t& Month, uint16_t& Day,
                    uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec);

// Whether a date-time number decodes to a moment of 0001-01-01 00:00:00.000
// .. 9999-12-31 23:59:59.999 (rounded to the millisecond as decoding
// rounds); false for NaN, the infinities and every number past those ends.
bool IsDateTimeInRange(TDateTime Value) noexcept;

// ---- Time stamps ----------------------------------------------------------

// Rounds the time of the value's day to the nearest millisecond (half away
// from zero); the last half millisecond of a day is the next day's midnight,
// on either side of day 0. Raises
// EConvertError "Invalid date and time value" for a value that is not finite
// or lies millions of years away.
TTimeStamp DateTimeToTimeStamp(TDateTime Value);
// The same, false (TimeStamp untouched) for a value it refuses.
bool TryDateTimeToTimeStamp(TDateTime Value, TTimeStamp& TimeStamp) noexcept;
// Raises EConvertError "'%d.%d' is not a valid timestamp" (Date, Time) when
// Date is 0 or less or Time is negative.
TDateTime TimeStampToDateTime(const TTimeStamp& TimeStamp);
// Date * 86,400,000 + Time (exact: every such count fits a double).
double TimeStampToMSecs(const TTimeStamp& TimeStamp);
// Date = MSecs / 86,400,000 truncated, Time = the rest. Raises EConvertError
// "Invalid date and time value" when the day count does not fit 32 bits.
TTimeStamp MSecsToTimeStamp(double MSecs);

// ---- Parts and arithmetic -------------------------------------------------

// Date + Time when Date >= 0, else Date - Time.
TDateTime ComposeDateTime(TDateTime Date, TDateTime Time);
TDateTime DateOf(TDateTime Value);  // the date at midnight
TDateTime TimeOf(TDateTime Value);  // the time of day, 0 <= result < 1
void ReplaceTime(TDateTime& Value, TDateTime NewTime);
void ReplaceDate(TDateTime& Value, TDateTime NewDate);

// Month arithmetic clamps the day to the length of the target month
// (2024-01-31 plus one month is 2024-02-29); the time of day is kept. A result
// outside years 1..9999 raises the date encoding error.
void IncAMonth(uint16_t& Year, uint16_t& Month, uint16_t& Day, int32_t NumberOfMonths = 1);
TDateTime IncMonth(TDateTime Value, int32_t NumberOfMonths = 1);
TDateTime IncYear(TDateTime Value, int32_t NumberOfYears = 1);
TDateTime IncWeek(TDateTime Value, int64_t NumberOfWeeks = 1);
TDateTime IncDay(TDateTime Value, int64_t NumberOfDays = 1);
// These work in whole milliseconds through TTimeStamp; a result before
// 0001-01-01 raises the time stamp error.
TDateTime IncHour(TDateTime Value, int64_t NumberOfHours = 1);
TDateTime IncMinute(TDateTime Value, int64_t NumberOfMinutes = 1);
TDateTime IncSecond(TDateTime Value, int64_t NumberOfSeconds = 1);
TDateTime IncMilliSecond(TDateTime Value, int64_t NumberOfMilliSeconds = 1);

int32_t DayOfWeek(TDateTime Value);     // Sunday = 1 .. Saturday = 7
int32_t DayOfTheWeek(TDateTime Value);  // ISO: Monday = 1 .. Sunday = 7
int32_t DayOfTheYear(TDateTime Value);  // 1 .. 366
// ISO 8601 week (1 .. 53); the week's year may differ from the date's.
int32_t WeekOfTheYear(TDateTime Value);
int32_t WeekOfTheYear(TDateTime Value, uint16_t& Year);
void DecodeDateWeek(TDateTime Value, uint16_t& Year, uint16_t& WeekOfYear,
                    uint16_t& DayOfWeek);
uint16_t YearOf(TDateTime Value);
uint16_t MonthOf(TDateTime Value);
uint16_t DayOf(TDateTime Value);
uint16_t HourOf(TDateTime Value);
uint16_t MinuteOf(TDateTime Value);
uint16_t SecondOf(TDateTime Value);
uint16_t MilliSecondOf(TDateTime Value);

// ---- Clock and local time -------------------------------------------------

TDateTime Now();   // local date and time, to the millisecond
TDateTime Date();  // local date at midnight
TDateTime Time();  // local time of day
TDateTime NowUTC();

// The offset of local time from UTC, in seconds east of Greenwich, in force at
// the given instant (daylight saving of that instant, not of today), as the
// time-zone support of the C library reports it (TZ, /etc/localtime).
int32_t UtcOffsetSecondsAt(int64_t UnixSeconds);
int32_t UtcOffsetSecondsAtUTC(TDateTime Utc);
// At a local wall-clock time; a time in a gap or overlap of a daylight saving
// change gets the offset the C library chooses (mktime with isdst unknown).
int32_t UtcOffsetSecondsAtLocal(TDateTime Local);
int32_t CurrentUtcOffsetSeconds();
TDateTime UniversalTimeToLocal(TDateTime Utc);
TDateTime LocalTimeToUniversal(TDateTime Local);

// ---- Unix and Julian forms ------------------------------------------------

// Seconds since 1970-01-01 00:00, rounded; no time-zone shift.
int64_t DateTimeToUnix(TDateTime Value);
TDateTime UnixToDateTime(int64_t UnixSeconds);
double DateTimeToJulianDate(TDateTime Value);
bool TryJulianDateToDateTime(double JulianDate, TDateTime& Value);
// Raises EConvertError "%f Julian cannot be represented as a DateTime" for a
// day outside 0001-01-01 .. 9999-12-31.
TDateTime JulianDateToDateTime(double JulianDate);

// ---- Text -----------------------------------------------------------------

// Format letters (case-insensitive; a run is the letter repeated):
//   c          short date format, then a blank and the long time format
//              unless the time is exactly midnight
//   d dd       day, at least 1 or 2 digits; ddd dddd short/long day name;
//              ddddd short date format; dddddd long date format
//   m mm       month (minutes right after an h); mmm mmmm month names
//   yy yyyy    two-digit / four-digit year
//   h hh n nn s ss   hour, minute, second (h is 12-hour with an am/pm marker)
//   z zzz      milliseconds, at least 1 / 3 digits
//   t tt       short / long time format
//   am/pm a/p  the marker as written; ampm the settings' AM/PM strings
//   aaa aaaa   short / long day name
//   / :        date and time separators; '...' "..." literal text
// Anything else is copied.
std::string FormatDateTime(const std::string& Format, TDateTime Value);
std::string FormatDateTime(const std::string& Format, TDateTime Value,
                           const TFormatSettings& Settings);
// An empty Format stands for "c".
void DateTimeToString(std::string& Result, const std::string& Format, TDateTime Value,
                      const TFormatSettings& Settings);

std::string DateTimeToStr(TDateTime Value);  // "c"
std::string DateTimeToStr(TDateTime Value, const TFormatSettings& Settings);
std::string DateToStr(TDateTime Value);      // "ddddd"
std::string DateToStr(TDateTime Value, const TFormatSettings& Settings);
std::string TimeToStr(TDateTime Value);      // "tt"
std::string TimeToStr(TDateTime Value, const TFormatSettings& Settings);

// Reading. A date is two or three numbers separated by the settings' date
// separator, in the order of the short date format (day, month and year
// letters); without a year the current year is taken, and a year of one or
// two digits goes to the century window of TwoDigitYearCenturyWindow. A time
// is hours, optionally ":" minutes, ":" seconds and a decimal separator with
// fraction digits (read as a fraction of the second), then optionally an AM/PM
// marker (the settings' strings, "AM"/"PM" or "A"/"P", any case). A text with a
// time separator is a date and a time split at the last blank before that
// separator, or a time alone. Leading and trailing blanks are ignored;
// anything else fails.
// The year a date text means by a year of one or two digits (Year 0 to 99):
// the one in the hundred years from this year less TwoDigitYearCenturyWindow
// (a window of 0 puts it in the century of that year). The readers below
// take a year so written this way; a year of more digits is as written.
int32_t YearInCenturyWindow(int32_t Year, const TFormatSettings& Settings);
bool TryStrToDate(const std::string& S, TDateTime& Value);
bool TryStrToDate(const std::string& S, TDateTime& Value, const TFormatSettings& Settings);
bool TryStrToTime(const std::string& S, TDateTime& Value);
bool TryStrToTime(const std::string& S, TDateTime& Value, const TFormatSettings& Settings);
bool TryStrToDateTime(const std::string& S, TDateTime& Value);
bool TryStrToDateTime(const std::string& S, TDateTime& Value, const TFormatSettings& Settings);
// The raising forms: EConvertError "'%s' is not a valid date", "'%s' is not a
// valid time", "'%s' is not a valid date and time".
TDateTime StrToDate(const std::string& S);
TDateTime StrToDate(const std::string& S, const TFormatSettings& Settings);
TDateTime StrToTime(const std::string& S);
TDateTime StrToTime(const std::string& S, const TFormatSettings& Settings);
TDateTime StrToDateTime(const std::string& S);
TDateTime StrToDateTime(const std::string& S, const TFormatSettings& Settings);

}  // namespace ax
