// Calendar arithmetic, time stamps, the clock and local time of the run time.
// Text formatting and reading are in DateUtils.Text.cpp.
#include "rtl/DateUtils.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "rtl/Exceptions.h"

namespace ax {

namespace {

// Days before the first of each month, for common and leap years.
constexpr uint16_t kCumDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

// Formats up to four long arguments into a 160-byte buffer, which snprintf truncates if the text
// is longer; the zero defaults fill the slots of patterns with fewer conversions.
std::string Fmt(const char* Pattern, long A, long B = 0, long C = 0, long D = 0) {
  char Buf[160];
  std::snprintf(Buf, sizeof Buf, Pattern, A, B, C, D);
  return Buf;
}

// The patterns of the messages use %d; the arguments here are longs.
std::string WithLongs(const char* Pattern) {
  std::string S;
  for (const char* P = Pattern; *P; ++P) {
    S += *P;
    // An l goes after each % that precedes d, so "%d-%d-%d" becomes "%ld-%ld-%ld" and the
    // conversions match the long arguments Fmt passes.
    if (*P == '%' && P[1] == 'd') S += 'l';
  }
  return S;
}

// Day number (0001-01-01 = 1) of a valid date.
int32_t DayNumber(int32_t Year, int32_t Month, int32_t Day) {
  // Each whole year before Year gives 365 days, plus its leap days (I/4 - I/100 + I/400), then the
  // earlier months and the day: for 1899-12-30, I = 1898 gives 692770 + 460 + 334 + 30 = 693594,
  // DateDelta.
  int32_t I = Year - 1;
  return I * 365 + I / 4 - I / 100 + I / 400 + kCumDays[IsLeapYear(static_cast<uint16_t>(Year))][Month - 1] +
         Day;
}


// C++ division truncates toward zero; stepping down when the remainder is nonzero and the signs
// differ rounds toward negative infinity, so -1 / 12 gives -1 rather than 0.
int64_t FloorDiv(int64_t A, int64_t B) {
  int64_t Q = A / B;
  if ((A % B != 0) && ((A < 0) != (B < 0))) --Q;
  return Q;
}

// Continuous day count: the same as TDateTime from 1899-12-30 on, and before
// it the day number plus the time of day (-1.25 becomes -0.75).
double DateTimeToLinear(TDateTime Value) {
  if (Value >= 0) return Value;
  // trunc keeps -0.25 at -0, so the result is 0.25, the same moment that 0.25 names.
  double I = std::trunc(Value);
  return I + (I - Value);
}

TDateTime LinearToDateTime(double Linear) {
  if (Linear >= 0) return Linear;
  // The inverse of DateTimeToLinear: floor gives the calendar day and the fraction its time, so
  // -0.75 gives -1 - 0.25 = -1.25, and -0.5 gives -1.5, noon of 1899-12-29.
  double D = std::floor(Linear);
  double F = Linear - D;
  return D - F;
}

}  // namespace

bool IsLeapYear(uint16_t Year) {
  // Gregorian rule: 1900 is a common year, 2000 a leap year.
  return (Year % 4 == 0) && ((Year % 100 != 0) || (Year % 400 == 0));
}

uint16_t DaysInAMonth(uint16_t Year, uint16_t Month) {
  if (Month < 1 || Month > 12) return 0;
  const uint16_t* Cum = kCumDays[IsLeapYear(Year)];
  // Two neighbouring cumulative entries differ by the month length: February of a leap year is 60
  // - 31 = 29.
  return static_cast<uint16_t>(Cum[Month] - Cum[Month - 1]);
}

uint16_t DaysInMonth(TDateTime Value) {
  uint16_t Y, M, D;
  // A finite value outside years 1..9999 decodes to month 0, so the result is 0; a value
  // DateTimeToTimeStamp refuses raises EConvertError from DecodeDate.
  DecodeDate(Value, Y, M, D);
  return DaysInAMonth(Y, M);
}

uint16_t DaysInAYear(uint16_t Year) { return IsLeapYear(Year) ? 366 : 365; }

uint16_t DaysInYear(TDateTime Value) { return DaysInAYear(YearOf(Value)); }

// ---- Encoding and decoding ------------------------------------------------

bool TryDayNumber(int32_t Year, int32_t Month, int32_t Day, int32_t& Number) {
  // The range tests come first, so short-circuit evaluation lets the narrowing casts of the
  // DaysInAMonth call see only years 1..9999 and months 1..12.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
      Day > DaysInAMonth(static_cast<uint16_t>(Year), static_cast<uint16_t>(Month)))
    return false;
  Number = DayNumber(Year, Month, Day);
  return true;
}

void DecodeDayNumber(int32_t N, uint16_t& Year, uint16_t& Month, uint16_t& Day) {
  // Counted in years that begin on 1 March, the leap day is the last day of
  // its year: the day of the year then gives the month by one division
  // (months of 31 and 30 days repeat every five months from March), without
  // a table walk. Day 1 (0001-01-01) is day 306 after 0000-03-01.
  const uint32_t Z = static_cast<uint32_t>(N) + 305;
  // 400 Gregorian years are 146097 days, so the calendar repeats in eras of that length.
  const uint32_t Era = Z / 146097;                  // 400-year cycles
  const uint32_t Doe = Z - Era * 146097;            // day of the cycle, 0 .. 146096
  // Subtracting a day per 1460 (four years less their leap day), adding one back per 36524 (a
  // century) and removing one at 146096 strips the leap days, so dividing by 365 gives the year of
  // the era.
  const uint32_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;  // 0 .. 399
  const uint32_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);  // from 1 March, 0 .. 365
  // Five months from March hold 153 days, so (5 * Doy + 2) / 153 picks the month: Doy 306, 1
  // January, gives 1532 / 153 = 10.
  const uint32_t Mp = (5 * Doy + 2) / 153;          // 0 = March .. 11 = February
  const uint32_t M = Mp < 10 ? Mp + 3 : Mp - 9;
  // January and February lie in the March-based year that began in the previous calendar year,
  // hence the added one; day 1 traces to Era 0, Yoe 0, M 1, year 1.
  Year = static_cast<uint16_t>(Yoe + Era * 400 + (M <= 2 ? 1 : 0));
  Month = static_cast<uint16_t>(M);
  // (153 * Mp + 2) / 5 is the first day of month Mp counted from 1 March, 306 for January, so Doy
  // 306 is day 1.
  Day = static_cast<uint16_t>(Doy - (153 * Mp + 2) / 5 + 1);
}

bool TryEncodeDate(uint16_t Year, uint16_t Month, uint16_t Day, TDateTime& Date) {
  int32_t N;
  if (!TryDayNumber(Year, Month, Day, N)) return false;
  // Subtracting DateDelta puts 1899-12-30 at 0 and earlier dates at negative whole numbers.
  Date = static_cast<double>(N - DateDelta);
  return true;
}

TDateTime EncodeDate(uint16_t Year, uint16_t Month, uint16_t Day) {
  TDateTime R;
  if (!TryEncodeDate(Year, Month, Day, R))
    throw EConvertError(Fmt(WithLongs(SInvalidDateEncode).c_str(), Year, Month, Day));
  return R;
}

bool TryEncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Time) {
  if (Hour >= HoursPerDay || Min >= MinsPerHour || Sec >= SecsPerMin || MSec >= MSecsPerSec)
    return false;
  // At most 86399999 milliseconds, which fits 32 bits; 06:00 gives 21600000, a Time of 0.25.
  int32_t Ms = ((Hour * MinsPerHour + Min) * SecsPerMin + Sec) * MSecsPerSec + MSec;
  Time = Ms / static_cast<double>(MSecsPerDay);
  return true;
}

TDateTime EncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec) {
  TDateTime R;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, R))
    throw EConvertError(Fmt(WithLongs(SInvalidTimeEncode).c_str(), Hour, Min, Sec, MSec));
  return R;
}

bool TryEncodeDateTime(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour,
                       uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Value) {
  TDateTime D, T;
  if (!TryEncodeDate(Year, Month, Day, D) || !TryEncodeTime(Hour, Min, Sec, MSec, T))
    return false;
  // Before day 0 the time is subtracted: 1899-12-29 06:00 is -1 composed with 0.25, giving -1.25.
  Value = ComposeDateTime(D, T);
  return true;
}

TDateTime EncodeDateTime(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour,
                         uint16_t Min, uint16_t Sec, uint16_t MSec) {
  TDateTime R;
  if (!TryEncodeDateTime(Year, Month, Day, Hour, Min, Sec, MSec, R))
    throw EConvertError(SDateEncodeError);
  return R;
}

bool DecodeDateFully(TDateTime Value, uint16_t& Year, uint16_t& Month, uint16_t& Day,
                     uint16_t& DOW) {
  // Going through the time stamp rounds to the millisecond first, so 23:59:59.9996 decodes as the
  // next day; a non-finite value throws here.
  int32_t N = DateTimeToTimeStamp(Value).Date;
  if (N < 1 || N > MaxDayNumber) {
    Year = Month = Day = DOW = 0;
    return false;
  }
  DecodeDayNumber(N, Year, Month, Day);
  // N is at least 1 here and day 1 was a Monday: 1 % 7 + 1 = 2, Monday when Sunday = 1.
  DOW = static_cast<uint16_t>(N % 7 + 1);
  return true;
}

void DecodeDate(TDateTime Value, uint16_t& Year, uint16_t& Month, uint16_t& Day) {
  uint16_t DOW;
  DecodeDateFully(Value, Year, Month, Day, DOW);
}

void DecodeTime(TDateTime Value, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec) {
  // The time stamp has already carried a rounded-up full day into Date, so T stays below 86400000
  // and Hour below 24.
  int32_t T = DateTimeToTimeStamp(Value).Time;
  MSec = static_cast<uint16_t>(T % 1000);
  T /= 1000;
  Sec = static_cast<uint16_t>(T % 60);
  T /= 60;
  Min = static_cast<uint16_t>(T % 60);
  Hour = static_cast<uint16_t>(T / 60);
}

void DecodeDateTime(TDateTime Value, uint16_t& Year, uint16_t& Month, uint16_t& Day,
                    uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec) {
  DecodeDate(Value, Year, Month, Day);
  DecodeTime(Value, Hour, Min, Sec, MSec);
}

bool IsDateTimeInRange(TDateTime Value) noexcept {
  // The same screen as TryDateTimeToTimeStamp, so the conversion below cannot throw and the
  // noexcept holds.
  if (!std::isfinite(Value) || std::fabs(Value) > 2.0e9) return false;
  const int32_t Day = DateTimeToTimeStamp(Value).Date;
  return Day >= 1 && Day <= MaxDayNumber;
}

// ---- Time stamps ----------------------------------------------------------

bool TryDateTimeToTimeStamp(TDateTime Value, TTimeStamp& TimeStamp) noexcept {
  // Two thousand million days keep the day count inside 32 bits and the
  // millisecond count inside 64.
  if (!std::isfinite(Value) || std::fabs(Value) > 2.0e9) return false;
  // The whole part (toward zero) is the day and the fraction the time of
  // that day on either side of day 0 (-1.25 is 1899-12-29 06:00). A time that
  // rounds to a whole day is midnight of the next day in the calendar, which
  // before day 0 is the day nearer to it: the product of the whole value
  // would carry it the other way, a day from where it lies.
  const double Day = std::trunc(Value);
  // fabs takes the magnitude of the fraction, which is negative before day 0: -1.25 gives Day -1
  // and Ms 21600000, so Date 693593 at 06:00.
  int64_t Ms = std::llround(std::fabs(Value - Day) * MSecsPerDay);
  // Day lies within 2e9 of zero here, so adding DateDelta still fits 32 bits.
  TimeStamp.Date = static_cast<int32_t>(DateDelta + static_cast<int64_t>(Day));
  // 0.99999999999 rounds to 86400000 ms and becomes day 693595 at midnight; -1.99999999999
  // likewise becomes day 693594, 1899-12-30.
  if (Ms >= MSecsPerDay) {
    Ms -= MSecsPerDay;
    ++TimeStamp.Date;
  }
  TimeStamp.Time = static_cast<int32_t>(Ms);
  return true;
}

TTimeStamp DateTimeToTimeStamp(TDateTime Value) {
  TTimeStamp R;
  if (!TryDateTimeToTimeStamp(Value, R)) throw EConvertError(SInvalidDateTimeValue);
  return R;
}

TDateTime TimeStampToDateTime(const TTimeStamp& TimeStamp) {
  // Only the lower bounds are tested; the message shows both fields.
  if (TimeStamp.Time < 0 || TimeStamp.Date <= 0)
    throw EConvertError(Fmt(WithLongs(SInvalidTimeStamp).c_str(), TimeStamp.Date, TimeStamp.Time));
  return ComposeDateTime(static_cast<double>(TimeStamp.Date - DateDelta),
                         TimeStamp.Time / static_cast<double>(MSecsPerDay));
}

double TimeStampToMSecs(const TTimeStamp& TimeStamp) {
  // The product is formed in 64 bits because Date * 86400000 passes the 32-bit range from day 25
  // on.
  return static_cast<double>(static_cast<int64_t>(TimeStamp.Date) * MSecsPerDay + TimeStamp.Time);
}

TTimeStamp MSecsToTimeStamp(double MSecs) {
  if (!std::isfinite(MSecs)) throw EConvertError(SInvalidDateTimeValue);
  // trunc rounds toward zero, so a negative total gives a Date of 0 or less, which
  // TimeStampToDateTime refuses.
  double D = std::trunc(MSecs / MSecsPerDay);
  if (D < -2147483647.0 || D > 2147483647.0) throw EConvertError(SInvalidDateTimeValue);
  TTimeStamp R;
  R.Date = static_cast<int32_t>(D);
  R.Time = static_cast<int32_t>(std::llround(MSecs - D * MSecsPerDay));
  return R;
}

// ---- Parts and arithmetic -------------------------------------------------

TDateTime ComposeDateTime(TDateTime Date, TDateTime Time) {
  // Zero counts as non-negative, so on 1899-12-30 itself the time is added.
  return Date < 0 ? Date - Time : Date + Time;
}

// trunc moves toward zero, midnight of the same day on either side: -1.25 gives -1.
TDateTime DateOf(TDateTime Value) { return std::trunc(Value); }

// fabs gives -1.25 the time 0.25, the same as 1.25.
TDateTime TimeOf(TDateTime Value) { return std::fabs(Value - std::trunc(Value)); }

void ReplaceTime(TDateTime& Value, TDateTime NewTime) {
  // The new time is taken as a magnitude, so its sign does not matter; ComposeDateTime applies it
  // in the direction Value's day needs.
  Value = ComposeDateTime(std::trunc(Value), TimeOf(NewTime));
}

void ReplaceDate(TDateTime& Value, TDateTime NewDate) {
  Value = ComposeDateTime(std::trunc(NewDate), TimeOf(Value));
}

void IncAMonth(uint16_t& Year, uint16_t& Month, uint16_t& Day, int32_t NumberOfMonths) {
  // Months counted from January of year 0: 2024-01 plus one is 24289, which splits into year 2024
  // and month 2.
  int64_t Total = static_cast<int64_t>(Year) * 12 + (Month - 1) + NumberOfMonths;
  // Floor division keeps the month in 1..12 when the total is negative.
  int64_t Y = FloorDiv(Total, 12);
  int32_t M = static_cast<int32_t>(Total - Y * 12) + 1;
  if (Y < 1 || Y > 9999)
    throw EConvertError(Fmt(WithLongs(SInvalidDateEncode).c_str(), static_cast<long>(Y), M, Day));
  Year = static_cast<uint16_t>(Y);
  Month = static_cast<uint16_t>(M);
  uint16_t Last = DaysInAMonth(Year, Month);
  // Day 31 in February 2024 becomes 29.
  if (Day > Last) Day = Last;
}

TDateTime IncMonth(TDateTime Value, int32_t NumberOfMonths) {
  uint16_t Y, M, D;
  DecodeDate(Value, Y, M, D);
  IncAMonth(Y, M, D, NumberOfMonths);
  // Rebuilt at midnight, then the original time of day is copied back; ReplaceTime composes it by
  // the sign of the new date, so crossing 1899-12-30 keeps the clock time.
  TDateTime R = EncodeDate(Y, M, D);
  ReplaceTime(R, Value);
  return R;
}

TDateTime IncYear(TDateTime Value, int32_t NumberOfYears) {
  // Beyond this any year is out of range; keeps the month count in 32 bits.
  if (NumberOfYears > 100000 || NumberOfYears < -100000)
    throw EConvertError(SDateEncodeError);
  // At most 1200000 months, well inside int32_t.
  return IncMonth(Value, NumberOfYears * 12);
}

TDateTime IncDay(TDateTime Value, int64_t NumberOfDays) {
  // Adding in the linear count keeps the time of day across day 0: -1.25 (1899-12-29 06:00) plus 2
  // is -0.75 + 2 = 1.25, 1899-12-31 06:00, where plain addition would give 0.75, 18:00.
  return LinearToDateTime(DateTimeToLinear(Value) + static_cast<double>(NumberOfDays));
}

TDateTime IncWeek(TDateTime Value, int64_t NumberOfWeeks) {
  return LinearToDateTime(DateTimeToLinear(Value) + 7.0 * static_cast<double>(NumberOfWeeks));
}

namespace {
TDateTime AddMSecs(TDateTime Value, double MSecs) {
  // The millisecond count runs from day 0 of the day numbers; for years 1..9999 it stays below
  // 2^53 and so is exact in a double, and shifting it avoids the sign rule of TDateTime.
  double Total = TimeStampToMSecs(DateTimeToTimeStamp(Value)) + MSecs;
  return TimeStampToDateTime(MSecsToTimeStamp(Total));
}
}  // namespace

TDateTime IncHour(TDateTime Value, int64_t N) {
  // The factor is applied in double, so a large N cannot overflow int64_t.
  return AddMSecs(Value, static_cast<double>(N) * 3600000.0);
}
TDateTime IncMinute(TDateTime Value, int64_t N) {
  return AddMSecs(Value, static_cast<double>(N) * 60000.0);
}
TDateTime IncSecond(TDateTime Value, int64_t N) {
  return AddMSecs(Value, static_cast<double>(N) * 1000.0);
}
TDateTime IncMilliSecond(TDateTime Value, int64_t N) {
  return AddMSecs(Value, static_cast<double>(N));
}

int32_t DayOfWeek(TDateTime Value) {
  int32_t N = DateTimeToTimeStamp(Value).Date;
  // Adding 7 before the second modulo keeps the result in 1..7 for the negative day numbers of
  // values before year 1; day 1 gives 2, Monday.
  return ((N % 7) + 7) % 7 + 1;
}

// Sunday 1 becomes (1 + 5) % 7 + 1 = 7 and Monday 2 becomes 1.
int32_t DayOfTheWeek(TDateTime Value) { return (DayOfWeek(Value) + 5) % 7 + 1; }

int32_t DayOfTheYear(TDateTime Value) {
  uint16_t Y, M, D;
  DecodeDate(Value, Y, M, D);
  // An out-of-range value decodes to year and month 0; returning here avoids indexing with month 0
  // - 1.
  if (Y == 0) return 0;
  return kCumDays[IsLeapYear(Y)][M - 1] + D;
}

void DecodeDateWeek(TDateTime Value, uint16_t& Year, uint16_t& WeekOfYear, uint16_t& DayOfWeek) {
  int32_t N = DateTimeToTimeStamp(Value).Date;
  if (N < 1 || N > MaxDayNumber) {
    Year = WeekOfYear = DayOfWeek = 0;
    return;
  }
  int32_t Iso = (N - 1) % 7 + 1;  // 0001-01-01 was a Monday
  // The ISO week belongs to the year holding its Thursday, three days after the Monday N - (Iso -
  // 1); since day 1 was a Monday, that Monday is never below day 1.
  int32_t Thursday = N - (Iso - 1) + 3;
  uint16_t TY, TM, TD;
  if (Thursday > MaxDayNumber) {
    // 9999-12-31 is a Friday; its Thursday is the day before.
    Thursday = MaxDayNumber;
  }
  DecodeDayNumber(Thursday, TY, TM, TD);
  // The Thursday's day of the year in sevens: a Thursday on 8 January is day 8, week 2.
  int32_t DayOfYear = Thursday - DayNumber(TY, 1, 1) + 1;
  Year = TY;
  WeekOfYear = static_cast<uint16_t>((DayOfYear - 1) / 7 + 1);
  DayOfWeek = static_cast<uint16_t>(Iso);
}

int32_t WeekOfTheYear(TDateTime Value) {
  uint16_t Y;
  return WeekOfTheYear(Value, Y);
}

int32_t WeekOfTheYear(TDateTime Value, uint16_t& Year) {
  uint16_t W, D;
  DecodeDateWeek(Value, Year, W, D);
  return W;
}

// These three decode the whole date and keep one field; out-of-range dates give 0.
uint16_t YearOf(TDateTime Value) {
  uint16_t Y, M, D;
  DecodeDate(Value, Y, M, D);
  return Y;
}
uint16_t MonthOf(TDateTime Value) {
  uint16_t Y, M, D;
  DecodeDate(Value, Y, M, D);
  return M;
}
uint16_t DayOf(TDateTime Value) {
  uint16_t Y, M, D;
  DecodeDate(Value, Y, M, D);
  return D;
}
uint16_t HourOf(TDateTime Value) {
  uint16_t H, N, S, MS;
  DecodeTime(Value, H, N, S, MS);
  return H;
}
uint16_t MinuteOf(TDateTime Value) {
  uint16_t H, N, S, MS;
  DecodeTime(Value, H, N, S, MS);
  return N;
}
uint16_t SecondOf(TDateTime Value) {
  uint16_t H, N, S, MS;
  DecodeTime(Value, H, N, S, MS);
  return S;
}
uint16_t MilliSecondOf(TDateTime Value) {
  uint16_t H, N, S, MS;
  DecodeTime(Value, H, N, S, MS);
  return MS;
}

// ---- Clock and local time -------------------------------------------------

namespace {

TDateTime FromTm(const struct tm& Tm, long MSec) {
  // tm_sec may be 60 during a leap second, which TryEncodeTime refuses, so it is held at 59.
  uint16_t Sec = static_cast<uint16_t>(Tm.tm_sec > 59 ? 59 : Tm.tm_sec);  // leap second
  // tm_year counts from 1900 and tm_mon from 0; nanoseconds / 1000000 gives milliseconds 0..999.
  return EncodeDateTime(static_cast<uint16_t>(Tm.tm_year + 1900), static_cast<uint16_t>(Tm.tm_mon + 1),
                        static_cast<uint16_t>(Tm.tm_mday), static_cast<uint16_t>(Tm.tm_hour),
                        static_cast<uint16_t>(Tm.tm_min), Sec, static_cast<uint16_t>(MSec));
}

struct timespec WallClock() {
  struct timespec Ts{};
  // CLOCK_REALTIME is wall-clock time since 1970; the return value is not checked.
  clock_gettime(CLOCK_REALTIME, &Ts);
  return Ts;
}

// Seconds since 1970 of a date-time, rounded down to the whole second.
int64_t UnixSecondsFloor(TDateTime Value) {
  TTimeStamp Ts = DateTimeToTimeStamp(Value);
  // Ts.Date - DateDelta is the TDateTime day; less 25569 it counts from 1970-01-01, so day 719163
  // gives 0. Time is never negative, so the integer division rounds down even before 1970.
  int64_t Days = static_cast<int64_t>(Ts.Date) - DateDelta - static_cast<int64_t>(UnixDateDelta);
  return Days * SecsPerDay + Ts.Time / 1000;
}

}  // namespace

TDateTime Now() {
  struct timespec Ts = WallClock();
  time_t T = Ts.tv_sec;
  struct tm Tm{};
  // If local time cannot be computed, UTC is returned instead.
  if (!localtime_r(&T, &Tm)) return NowUTC();
  return FromTm(Tm, Ts.tv_nsec / 1000000);
}

TDateTime Date() { return DateOf(Now()); }

TDateTime Time() { return TimeOf(Now()); }

TDateTime NowUTC() {
  struct timespec Ts = WallClock();
  time_t T = Ts.tv_sec;
  struct tm Tm{};
  gmtime_r(&T, &Tm);
  return FromTm(Tm, Ts.tv_nsec / 1000000);
}

int32_t UtcOffsetSecondsAt(int64_t UnixSeconds) {
  time_t T = static_cast<time_t>(UnixSeconds);
  struct tm Tm{};
  // A failed conversion counts as offset 0.
  if (!localtime_r(&T, &Tm)) return 0;
  // tm_gmtoff, the GNU and BSD addition to struct tm, holds the offset east of UTC that
  // localtime_r applied.
  return static_cast<int32_t>(Tm.tm_gmtoff);
}

int32_t UtcOffsetSecondsAtUTC(TDateTime Utc) { return UtcOffsetSecondsAt(UnixSecondsFloor(Utc)); }

int32_t UtcOffsetSecondsAtLocal(TDateTime Local) {
  uint16_t Y, Mo, D, H, N, S, MS;
  DecodeDateTime(Local, Y, Mo, D, H, N, S, MS);
  // A value outside years 1..9999 gets offset 0.
  if (Y == 0) return 0;
  struct tm Tm{};
  Tm.tm_year = Y - 1900;
  Tm.tm_mon = Mo - 1;
  Tm.tm_mday = D;
  Tm.tm_hour = H;
  Tm.tm_min = N;
  Tm.tm_sec = S;
  // -1 lets mktime decide whether daylight saving applies; mktime then fills tm_gmtoff for the
  // instant it chose. Milliseconds play no part.
  Tm.tm_isdst = -1;
  time_t T = mktime(&Tm);
  // mktime answers -1 on failure, but -1 is also the instant one second before 1970; a -1 on
  // 1969-12-31 is taken as that instant, any other as failure with offset 0.
  if (T == static_cast<time_t>(-1) && !(Tm.tm_year == 69 && Tm.tm_mon == 11 && Tm.tm_mday == 31))
    return 0;
  return static_cast<int32_t>(Tm.tm_gmtoff);
}

int32_t CurrentUtcOffsetSeconds() { return UtcOffsetSecondsAt(WallClock().tv_sec); }

TDateTime UniversalTimeToLocal(TDateTime Utc) {
  // The offset becomes a fraction of a day (3600 is 1/24) added in the linear count, so the result
  // is right on both sides of day 0.
  return LinearToDateTime(DateTimeToLinear(Utc) + UtcOffsetSecondsAtUTC(Utc) / double(SecsPerDay));
}

TDateTime LocalTimeToUniversal(TDateTime Local) {
  // The offset comes from the local wall time itself, through mktime, and is subtracted.
  return LinearToDateTime(DateTimeToLinear(Local) - UtcOffsetSecondsAtLocal(Local) / double(SecsPerDay));
}

// ---- Unix and Julian forms ------------------------------------------------

int64_t DateTimeToUnix(TDateTime Value) {
  if (!std::isfinite(Value) || std::fabs(Value) > 2.0e9) throw EConvertError(SInvalidDateTimeValue);
  // The range screen keeps the product near 1.7e14 seconds at most, within llround; 25569.5 gives
  // 43200.
  return std::llround((DateTimeToLinear(Value) - UnixDateDelta) * SecsPerDay);
}

TDateTime UnixToDateTime(int64_t UnixSeconds) {
  // Floor division keeps Rest in 0..86399: -1 gives day -1 and 86399, 1969-12-31 23:59:59.
  int64_t Days = FloorDiv(UnixSeconds, SecsPerDay);
  int64_t Rest = UnixSeconds - Days * SecsPerDay;
  return LinearToDateTime(static_cast<double>(Days) + UnixDateDelta + Rest / double(SecsPerDay));
}

// Julian days begin at noon, hence the delta ending in .5; the linear count keeps earlier dates
// continuous.
double DateTimeToJulianDate(TDateTime Value) { return DateTimeToLinear(Value) + JulianDateDelta; }

bool TryJulianDateToDateTime(double JulianDate, TDateTime& Value) {
  if (!std::isfinite(JulianDate)) return false;
  double Linear = JulianDate - JulianDateDelta;
  // In the linear count MinDateTime is 0001-01-01 00:00; the upper end allows 1e-8 of a day beyond
  // MaxDateTime.
  if (Linear < MinDateTime || Linear >= MaxDateTime + 1e-8) return false;
  Value = LinearToDateTime(Linear);
  return true;
}

TDateTime JulianDateToDateTime(double JulianDate) {
  TDateTime R;
  if (!TryJulianDateToDateTime(JulianDate, R)) {
    // The message writes the number as fixed-point text with two decimals.
    std::string Num;
    if (std::isnan(JulianDate)) {
      Num = "NAN";
    } else if (std::isinf(JulianDate)) {
      Num = JulianDate < 0 ? "-INF" : "INF";
    } else {
      // The largest finite double has 309 integer digits, so 400 bytes hold it with two decimals.
      char Buf[400];
      std::snprintf(Buf, sizeof Buf, "%.2f", JulianDate);
      Num = Buf;
      for (char& C : Num)
        if (C == '.') C = FormatSettings().DecimalSeparator;
    }
    // The number text is spliced in where the message has %f instead of going through printf: 1e9
    // gives "1000000000.00 Julian cannot be represented as a DateTime" with the default separator.
    const char* P = std::strstr(SInvalidJulianDate, "%f");
    throw EConvertError(std::string(SInvalidJulianDate, static_cast<size_t>(P - SInvalidJulianDate)) +
                        Num + (P + 2));
  }
  return R;
}

}  // namespace ax
