/*
 * Checks the date and time routines: building and splitting calendar values, timestamps, calendar
 * arithmetic, Unix and Julian conversion, local-time offsets, and formatting and parsing under
 * format settings. The first test compares every field against a generated table of rows whose
 * values come from Python's datetime. The other tests pin edge cases: negative values, range
 * limits, error messages and rounding. Zone-dependent tests hold a TZoneScope for as long as they
 * need a fixed time zone. ConvertErrorOf turns an expected EConvertError into its message so the
 * exact wording can be compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/TestTools.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"

namespace {

using namespace ax;

// One generated row: the value as a day number with milliseconds, as a TDateTime, as calendar
// fields, as week data in two numberings, as Unix seconds and as a Julian date. Text is the
// expected formatted text and also the trace label for the row.
struct TGolden {
  int32_t DayNumber, MSec;
  double Value;
  int Y, M, D, H, N, S, MS, DOW, IsoYear, IsoWeek, IsoDay, DayOfYear;
  long long Unix;
  double Julian;
  const char* Text;
};

// The included rows are brace initialisers, so their field order must match TGolden exactly.
const TGolden kGolden[] = {
#include "rtl/gen/DateGolden.inc"
};

// The settings the module uses for its own texts.
TFormatSettings ModuleSettings() {
  // Starts from default settings and overrides four fields; everything else stays default, which
  // is why "t" and "dddddd" below still give "1:05 PM" and "Friday, March 1, 2024" under these
  // settings.
  TFormatSettings F;
  F.ThousandSeparator = ' ';
  F.DateSeparator = '-';
  F.ShortDateFormat = "yyyy-mm-dd";
  F.LongTimeFormat = "hh:mm:ss";
  return F;
}

// Runs F and returns the EConvertError message. Any other exception propagates out of the test. If
// nothing is thrown, the sentinel text is returned so that the comparison fails with a readable
// value.
template <class Fn>
std::string ConvertErrorOf(Fn&& F) {
  try {
    F();
  } catch (const EConvertError& E) {
    return E.Message();
  }
  return "<no EConvertError>";
}

using testtools::TZoneScope;

// ---- Calendar against Python's datetime -----------------------------------

TEST(DateUtils, GoldenCalendarFromPython) {
  for (const TGolden& G : kGolden) {
    SCOPED_TRACE(G.Text);
    TDateTime V = EncodeDateTime(G.Y, G.M, G.D, G.H, G.N, G.S, G.MS);
    // Exact equality: encoding must give the same double the generator wrote, not merely a close
    // one.
    EXPECT_EQ(V, G.Value);
    uint16_t Y, M, D, H, N, S, MS;
    DecodeDateTime(G.Value, Y, M, D, H, N, S, MS);
    EXPECT_EQ((std::vector<int>{Y, M, D, H, N, S, MS}),
              (std::vector<int>{G.Y, G.M, G.D, G.H, G.N, G.S, G.MS}));
    TTimeStamp Ts = DateTimeToTimeStamp(G.Value);
    EXPECT_EQ(Ts.Date, G.DayNumber);
    EXPECT_EQ(Ts.Time, G.MSec);
    EXPECT_EQ(TimeStampToDateTime(Ts), G.Value);
    EXPECT_EQ(DayOfWeek(G.Value), G.DOW);
    EXPECT_EQ(DayOfTheWeek(G.Value), G.IsoDay);
    uint16_t IsoYear;
    EXPECT_EQ(WeekOfTheYear(G.Value, IsoYear), G.IsoWeek);
    EXPECT_EQ(IsoYear, G.IsoYear);
    EXPECT_EQ(DayOfTheYear(G.Value), G.DayOfYear);
    // Rows whose millisecond part is exactly 500 skip the Unix check, so the rounding of a half
    // second is left unpinned.
    if (G.MSec % 1000 != 500) {
      EXPECT_EQ(DateTimeToUnix(G.Value), G.Unix);
    }
    // UnixToDateTime takes whole seconds, so only rows on an exact second can be compared after
    // the round trip.
    if (G.MSec % 1000 == 0) {
      EXPECT_EQ(UnixToDateTime(G.Unix), G.Value);
    }
    EXPECT_NEAR(DateTimeToJulianDate(G.Value), G.Julian, 1e-8);
    DecodeDateTime(JulianDateToDateTime(G.Julian), Y, M, D, H, N, S, MS);
    EXPECT_EQ((std::vector<int>{Y, M, D, H, N, S, MS}),
              (std::vector<int>{G.Y, G.M, G.D, G.H, G.N, G.S, G.MS}));
    // Uses default settings, so the generated texts must carry the default day and month
    // abbreviations.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz ddd mmm", G.Value, TFormatSettings{}), G.Text);
  }
}

// The integer part counts days and the fraction's magnitude is the time of day, whatever the sign.
// So -1.25 is day -1 (1899-12-29) at 06:00, not 18:00, and -0.25 and 0.25 name the same moment.
TEST(DateUtils, NegativeValuesKeepTheTimeAsMagnitude) {
  struct {
    double Value;
    int Y, M, D, H, N;
  } Cases[] = {
      {-1.25, 1899, 12, 29, 6, 0},  {-1.75, 1899, 12, 29, 18, 0}, {-0.25, 1899, 12, 30, 6, 0},
      {0.25, 1899, 12, 30, 6, 0},   {-2.0, 1899, 12, 28, 0, 0},   {-1.5, 1899, 12, 29, 12, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Value);
    uint16_t Y, M, D, H, N, S, MS;
    DecodeDateTime(C.Value, Y, M, D, H, N, S, MS);
    EXPECT_EQ((std::vector<int>{Y, M, D, H, N}), (std::vector<int>{C.Y, C.M, C.D, C.H, C.N}));
  }
  // Encoding a time on a negative day subtracts it: day -1 plus 6 hours gives -1.25. TimeOf
  // returns the positive magnitude and DateOf truncates toward zero.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  EXPECT_EQ(ComposeDateTime(-1, 0.25), -1.25);
  EXPECT_EQ(TimeOf(-1.25), 0.25);
  EXPECT_EQ(DateOf(-1.25), -1.0);
}

TEST(DateUtils, EncodingRejectsImpossibleValues) {
  struct {
    uint16_t Y, M, D;
    bool Ok;
  } Dates[] = {{2024, 2, 29, true}, {2023, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
               {2024, 4, 31, false}, {2024, 13, 1, false}, {2024, 0, 1, false}, {2024, 1, 0, false},
               {0, 1, 1, false},     {1, 1, 1, true},      {9999, 12, 31, true}, {10000, 1, 1, false}};
  for (const auto& C : Dates) {
    TDateTime V = 123;
    EXPECT_EQ(TryEncodeDate(C.Y, C.M, C.D, V), C.Ok) << C.Y << "-" << C.M << "-" << C.D;
    if (!C.Ok) {
      EXPECT_EQ(V, 123);
    }
  }
  struct {
    uint16_t H, N, S, MS;
    bool Ok;
  } Times[] = {{23, 59, 59, 999, true}, {24, 0, 0, 0, false}, {0, 60, 0, 0, false},
               {0, 0, 60, 0, false},    {0, 0, 0, 1000, false}, {0, 0, 0, 0, true}};
  for (const auto& C : Times) {
    TDateTime V;
    EXPECT_EQ(TryEncodeTime(C.H, C.N, C.S, C.MS, V), C.Ok) << C.H << ":" << C.N << ":" << C.S;
  }
  // EncodeDate and EncodeTime echo the unpadded arguments in their messages; EncodeDateTime
  // reports its own generic text instead.
  EXPECT_EQ(ConvertErrorOf([] { EncodeDate(2023, 2, 29); }),
            "2023-2-29 is not a valid date specification");
  EXPECT_EQ(ConvertErrorOf([] { EncodeTime(24, 0, 0, 5); }),
            "24:0:0.5 is not a valid time specification");
  EXPECT_EQ(ConvertErrorOf([] { EncodeDateTime(2024, 1, 1, 24, 0, 0, 0); }),
            "Invalid argument to date encode");
  EXPECT_TRUE(IsLeapYear(2000) && IsLeapYear(2024) && !IsLeapYear(1900) && !IsLeapYear(2023));
  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
  EXPECT_EQ(DaysInAMonth(2023, 2), 28);
  // An impossible month gives 0 days rather than an exception.
  EXPECT_EQ(DaysInAMonth(2023, 13), 0);
  EXPECT_EQ(DaysInMonth(EncodeDate(2024, 4, 10)), 30);
  EXPECT_EQ(DaysInYear(EncodeDate(2000, 1, 1)), 366);
}

TEST(DateUtils, DecodingRoundsToTheNearestMillisecond) {
  TDateTime Last = EncodeDateTime(2024, 12, 31, 23, 59, 59, 999);
  uint16_t Y, M, D, H, N, S, MS;
  // 0.4 ms past the last millisecond of the year rounds down to 999; the 0.6 ms case rounds up
  // across the year boundary into 2025-01-01.
  DecodeDateTime(Last + 0.4 / MSecsPerDay, Y, M, D, H, N, S, MS);
  EXPECT_EQ((std::vector<int>{Y, M, D, H, N, S, MS}), (std::vector<int>{2024, 12, 31, 23, 59, 59, 999}));
  DecodeDateTime(Last + 0.6 / MSecsPerDay, Y, M, D, H, N, S, MS);
  EXPECT_EQ((std::vector<int>{Y, M, D, H, N, S, MS}), (std::vector<int>{2025, 1, 1, 0, 0, 0, 0}));
  // Before 0001-01-01 there is no calendar date.
  uint16_t DOW;
  // A failed DecodeDateFully zeroes all four outputs. 0001-01-01 decodes with DOW 2, which is
  // Monday in the numbering where Sunday is 1.
  EXPECT_FALSE(DecodeDateFully(MinDateTime - 1, Y, M, D, DOW));
  EXPECT_EQ((std::vector<int>{Y, M, D, DOW}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_TRUE(DecodeDateFully(MinDateTime, Y, M, D, DOW));
  EXPECT_EQ((std::vector<int>{Y, M, D, DOW}), (std::vector<int>{1, 1, 1, 2}));
}

TEST(DateUtils, TimeStamps) {
  // -1.25 maps to day number 693593, one less than DateDelta (693594), and 6 hours is 21600000 ms.
  TTimeStamp T = DateTimeToTimeStamp(-1.25);
  EXPECT_EQ(T.Date, 693593);
  EXPECT_EQ(T.Time, 21600000);
  // The braces list Time first, then Date. Milliseconds are Date times 86400000 plus Time: 693594
  // × 86400000 = 59926521600000.
  EXPECT_EQ(TimeStampToMSecs(TTimeStamp{0, DateDelta}), 59926521600000.0);
  TTimeStamp M = MSecsToTimeStamp(59926521600000.0 + 5);
  EXPECT_EQ(M.Date, DateDelta);
  EXPECT_EQ(M.Time, 5);
  // More than a day of milliseconds runs into the next day.
  EXPECT_EQ(TimeStampToDateTime(TTimeStamp{90000000, DateDelta}), 90000000.0 / MSecsPerDay);
  // The message writes Date, a dot, then Time: {5, 0} is Time 5 on Date 0, shown as '0.5'. {-1, 1}
  // is shown as '1.-1'.
  EXPECT_EQ(ConvertErrorOf([] { TimeStampToDateTime(TTimeStamp{5, 0}); }),
            "'0.5' is not a valid timestamp");
  EXPECT_EQ(ConvertErrorOf([] { TimeStampToDateTime(TTimeStamp{-1, 1}); }),
            "'1.-1' is not a valid timestamp");
  // NaN, the infinities and values far outside the calendar range must fail the same way in
  // conversion and in formatting.
  for (double Bad : {double(NAN), double(INFINITY), -double(INFINITY), 1e300, -3e9}) {
    EXPECT_EQ(ConvertErrorOf([&] { DateTimeToTimeStamp(Bad); }), "Invalid date and time value");
    EXPECT_EQ(ConvertErrorOf([&] { FormatDateTime("yyyy", Bad); }), "Invalid date and time value");
  }
  EXPECT_THROW(MSecsToTimeStamp(NAN), EConvertError);
  EXPECT_THROW(MSecsToTimeStamp(1e30), EConvertError);
}

TEST(DateUtils, Arithmetic) {
  // Renders decoded fields with snprintf so that the arithmetic cases do not depend on
  // FormatDateTime.
  auto Ymd = [](TDateTime V) {
    uint16_t Y, M, D, H, N, S, MS;
    DecodeDateTime(V, Y, M, D, H, N, S, MS);
    char B[64];
    std::snprintf(B, sizeof B, "%04d-%02d-%02d %02d:%02d:%02d.%03d", Y, M, D, H, N, S, MS);
    return std::string(B);
  };
  // The cases show that IncMonth and IncYear clamp the day to the target month's length, such as
  // Jan 31 becoming Feb 29 and Feb 29 becoming Feb 28. The time of day is kept, including on
  // negative values: -1.25 plus a month is 1900-01-29 06:00.
  TDateTime Jan31 = EncodeDateTime(2024, 1, 31, 10, 30, 0, 0);
  struct {
    TDateTime Got;
    const char* Want;
  } Cases[] = {
      {IncMonth(Jan31), "2024-02-29 10:30:00.000"},
      {IncMonth(EncodeDate(2023, 1, 31)), "2023-02-28 00:00:00.000"},
      {IncMonth(EncodeDate(2024, 3, 31), -1), "2024-02-29 00:00:00.000"},
      {IncMonth(EncodeDate(2024, 5, 15), -17), "2022-12-15 00:00:00.000"},
      {IncMonth(Jan31, 11), "2024-12-31 10:30:00.000"},
      {IncMonth(Jan31, 12), "2025-01-31 10:30:00.000"},
      {IncMonth(-1.25), "1900-01-29 06:00:00.000"},
      {IncMonth(30.25, -1), "1899-12-29 06:00:00.000"},
      {IncYear(EncodeDate(2024, 2, 29)), "2025-02-28 00:00:00.000"},
      {IncYear(EncodeDate(2024, 2, 29), 4), "2028-02-29 00:00:00.000"},
      {IncDay(0.25, -1), "1899-12-29 06:00:00.000"},
      {IncDay(-1.25), "1899-12-30 06:00:00.000"},
      {IncDay(-1.25, -1), "1899-12-28 06:00:00.000"},
      {IncWeek(0.5, -1), "1899-12-23 12:00:00.000"},
      {IncHour(-1.25, 24), "1899-12-30 06:00:00.000"},
      {IncHour(0.25, -7), "1899-12-29 23:00:00.000"},
      {IncMinute(0.0, -1), "1899-12-29 23:59:00.000"},
      {IncSecond(-1.0, 86400 * 2 + 1), "1899-12-31 00:00:01.000"},
      {IncMilliSecond(EncodeDateTime(2024, 12, 31, 23, 59, 59, 999)), "2025-01-01 00:00:00.000"},
      {IncMilliSecond(EncodeDate(2024, 1, 1), -1), "2023-12-31 23:59:59.999"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Ymd(C.Got), C.Want);
  // Stepping back one day from 0.25 gives -1.25, keeping 06:00, not the plain difference -0.75.
  EXPECT_EQ(IncDay(0.25, -1), -1.25);
  // Stepping past year 1 or year 9999, or by counts too large to represent, must throw rather than
  // wrap.
  EXPECT_THROW(IncMonth(EncodeDate(1, 1, 15), -1), EConvertError);
  EXPECT_THROW(IncMonth(EncodeDate(9999, 12, 1), 1), EConvertError);
  EXPECT_THROW(IncYear(0, 2000000000), EConvertError);
  EXPECT_THROW(IncHour(MinDateTime, -1), EConvertError);
  EXPECT_THROW(IncMilliSecond(0, INT64_MAX), EConvertError);
  EXPECT_EQ(YearOf(Jan31), 2024);
  EXPECT_EQ(MonthOf(Jan31), 1);
  EXPECT_EQ(DayOf(Jan31), 31);
  EXPECT_EQ(HourOf(Jan31), 10);
  EXPECT_EQ(MinuteOf(Jan31), 30);
  EXPECT_EQ(SecondOf(IncSecond(Jan31, 7)), 7);
  EXPECT_EQ(MilliSecondOf(IncMilliSecond(Jan31, 7)), 7);
  TDateTime V = -1.25;
  // ReplaceTime keeps the day's sign, so day -1 with 0.75 becomes -1.75. ReplaceDate then moves
  // that 18:00 to day 2, giving 2.75.
  ReplaceTime(V, 0.75);
  EXPECT_EQ(V, -1.75);
  ReplaceDate(V, 2.0);
  EXPECT_EQ(V, 2.75);
}

TEST(DateUtils, UnixAndJulianEdges) {
  // UnixDateDelta is the TDateTime of Unix time 0.
  EXPECT_EQ(DateTimeToUnix(UnixDateDelta), 0);
  EXPECT_EQ(UnixToDateTime(0), UnixDateDelta);
  EXPECT_DOUBLE_EQ(UnixToDateTime(-1), UnixDateDelta - 1.0 / SecsPerDay);
  // 1899-12-29 06:00 is 1 day and 18 hours before 1899-12-30 18:00 ...
  EXPECT_EQ(DateTimeToUnix(-1.25) - DateTimeToUnix(0.75), -(86400 + 12 * 3600));
  EXPECT_EQ(UnixToDateTime(DateTimeToUnix(-1.25)), -1.25);
  // TDateTime 0 is Julian date 2415018.5.
  EXPECT_EQ(DateTimeToJulianDate(0), 2415018.5);
  EXPECT_EQ(JulianDateToDateTime(2415018.5), 0.0);
  // The message prints the value with two decimals, or NAN for a NaN.
  EXPECT_EQ(ConvertErrorOf([] { JulianDateToDateTime(0); }),
            "0.00 Julian cannot be represented as a DateTime");
  EXPECT_EQ(ConvertErrorOf([] { JulianDateToDateTime(NAN); }),
            "NAN Julian cannot be represented as a DateTime");
  TDateTime V;
  EXPECT_FALSE(TryJulianDateToDateTime(1e300, V));
  EXPECT_FALSE(TryJulianDateToDateTime(DateTimeToJulianDate(MaxDateTime) + 1, V));
  EXPECT_TRUE(TryJulianDateToDateTime(DateTimeToJulianDate(MinDateTime), V));
  EXPECT_EQ(V, MinDateTime);
  EXPECT_THROW(DateTimeToUnix(NAN), EConvertError);
}

// ---- Local time -------------------------------------------------------------

TEST(DateUtils, UtcOffsetAtAnInstantMatchesZoneinfo) {
  // The script prints whitespace-separated rows of zone, Unix seconds and offset. The test is
  // skipped if python3 cannot start, exits non-zero or prints no rows.
  std::string Cmd = std::string("python3 '") + ACCESS_SOURCE_DIR + "/tests/rtl/gen/tz_offsets.py' 2>/dev/null";
  const testtools::TCommandResult Py = testtools::RunCommand(Cmd);
  if (Py.Status == -1) GTEST_SKIP() << "python3 cannot be run";
  std::vector<std::tuple<std::string, long long, int>> Rows;
  std::istringstream Lines(Py.Out);
  std::string Zone;
  long long Unix;
  int Off;
  while (Lines >> Zone >> Unix >> Off) Rows.emplace_back(Zone, Unix, Off);
  const int Rc = Py.Status;
  if (Rc != 0 || Rows.empty()) GTEST_SKIP() << "python3 with zoneinfo is not available";
  std::string Current;
  std::unique_ptr<TZoneScope> Scope;
  int Checked = 0;
  for (const auto& [Z, U, O] : Rows) {
    if (Z != Current) {
      // The old scope is destroyed first. Assigning make_unique directly would construct the new
      // scope while the old one still exists.
      Scope.reset();
      Scope = std::make_unique<TZoneScope>(Z.c_str());
      Current = Z;
    }
    SCOPED_TRACE(Z + " " + std::to_string(U));
    // The offset looked up from Unix seconds must equal the offset looked up from the same instant
    // as a UTC TDateTime.
    EXPECT_EQ(UtcOffsetSecondsAt(U), O);
    EXPECT_EQ(UtcOffsetSecondsAtUTC(UnixToDateTime(U)), O);
    ++Checked;
  }
  EXPECT_GT(Checked, 0);
}

TEST(DateUtils, LocalAndUniversal) {
  {
    TZoneScope Z("Europe/Berlin");
    TDateTime Summer = EncodeDateTime(2024, 7, 1, 12, 0, 0, 0);
    // Berlin's offset is 7200 s in July and 3600 s in January, so the summer noon maps to 10:00
    // UTC.
    EXPECT_EQ(UtcOffsetSecondsAtLocal(Summer), 7200);
    EXPECT_EQ(UtcOffsetSecondsAtLocal(EncodeDate(2024, 1, 1)), 3600);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", LocalTimeToUniversal(Summer)), "2024-07-01 10:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", UniversalTimeToLocal(EncodeDateTime(2024, 1, 1, 23, 30, 0, 0))),
              "2024-01-02 00:30");
    // Across the day of TDateTime 0 the sign rule holds.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", UniversalTimeToLocal(EncodeDateTime(1899, 12, 29, 23, 30, 0, 0))),
              "1899-12-30 00:30");
  }
  {
    TZoneScope Z("America/New_York");
    TDateTime Local = EncodeDateTime(1899, 12, 30, 3, 0, 0, 0);
    // In 1899 New York is 5 hours behind UTC. -1.125 is 1899-12-29 03:00 (day -1 plus 3 hours),
    // giving 08:00 on the same day.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", LocalTimeToUniversal(Local)), "1899-12-30 08:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", LocalTimeToUniversal(-1.125)), "1899-12-29 08:00");
  }
}

TEST(DateUtils, ClockAgreesWithTheSystem) {
  // Asia/Kolkata's fixed offset of 5 h 30 min is 19800 s. The clock checks allow one second each
  // side, and five seconds between the two readings.
  TZoneScope Z("Asia/Kolkata");
  time_t Before = std::time(nullptr);
  TDateTime Utc = NowUTC();
  TDateTime Local = Now();
  time_t After = std::time(nullptr);
  EXPECT_GE(DateTimeToUnix(Utc), static_cast<int64_t>(Before) - 1);
  EXPECT_LE(DateTimeToUnix(Utc), static_cast<int64_t>(After) + 1);
  EXPECT_NEAR((Local - Utc) * SecsPerDay, 19800, 5);
  EXPECT_EQ(CurrentUtcOffsetSeconds(), 19800);
  TDateTime D = Date();
  EXPECT_EQ(D, std::trunc(D));
  EXPECT_NEAR(D, DateOf(Now()), 1.0);
  EXPECT_GE(Time(), 0.0);
  EXPECT_LT(Time(), 1.0);
}

// ---- Text -------------------------------------------------------------------

TEST(DateUtils, FormatDateTimeLetters) {
  // In the cases below, an empty format acts like "c", and "c" drops the time only at exact
  // midnight. "m" after an hour means minutes, even across a quoted literal. The AM/PM marker
  // copies the format's letter case, while "ampm" takes the settings' text. "/" writes the date
  // separator, an unclosed quote writes the rest literally, and bytes outside ASCII pass through
  // unchanged.
  TFormatSettings Mod = ModuleSettings();
  TFormatSettings Def;
  TDateTime V = EncodeDateTime(2024, 3, 1, 13, 5, 9, 45);  // a Friday
  TDateTime Midnight = EncodeDate(2024, 3, 1);
  struct {
    const TFormatSettings* S;
    const char* Format;
    TDateTime Value;
    const char* Want;
  } Cases[] = {
      {&Mod, "", V, "2024-03-01 13:05:09"},
      {&Mod, "c", Midnight, "2024-03-01"},
      {&Mod, "c", IncMilliSecond(Midnight), "2024-03-01 00:00:00"},
      {&Mod, "hh:mm", V, "13:05"},
      {&Mod, "h:nn AM/PM", V, "1:05 PM"},
      {&Mod, "h:nn am/pm", EncodeDateTime(2024, 3, 1, 0, 30, 0, 0), "12:30 am"},
      {&Mod, "h:nn Am/pM", EncodeDateTime(2024, 3, 1, 12, 0, 0, 0), "12:00 pM"},
      {&Mod, "h:nn a/p", V, "1:05 p"},
      {&Mod, "hh:nn ampm", V, "01:05 PM"},
      {&Mod, "AM/PM h", V, "PM 1"},
      {&Mod, "h 'am/pm'", V, "13 am/pm"},
      {&Mod, "yy yyy yyyy yyyyy", V, "24 2024 2024 2024"},
      {&Mod, "yy", EncodeDate(5, 1, 1), "05"},
      {&Mod, "yyyy", EncodeDate(5, 1, 1), "0005"},
      {&Mod, "d/m/yy", V, "1-3-24"},
      {&Mod, "dd.mm.yyyy", V, "01.03.2024"},
      {&Mod, "ddd dddd mmm mmmm", V, "Fri Friday Mar March"},
      {&Mod, "aaa aaaa", V, "Fri Friday"},
      {&Mod, "ddddd", V, "2024-03-01"},
      {&Mod, "dddddd", V, "Friday, March 1, 2024"},
      {&Mod, "t", V, "1:05 PM"},
      {&Mod, "tt", V, "13:05:09"},
      {&Mod, "z zzz zzzz", V, "45 045 045"},
      {&Mod, "s ss n nn", V, "9 09 5 05"},
      {&Mod, "hh:mm:ss m", V, "13:05:09 3"},
      {&Mod, "h 'x' m", V, "13 x 5"},
      {&Mod, "'at' hh \"o'clock\"", V, "at 13 o'clock"},
      {&Mod, "'unclosed", V, "unclosed"},
      {&Mod, "yyyy\xE5\xB9\xB4mm", V, "2024\xE5\xB9\xB4" "03"},
      {&Mod, "yyyy-mm-dd hh:nn:ss", -1.25, "1899-12-29 06:00:00"},
      {&Mod, "hh:nn", -700000.5, "12:00"},
      {&Def, "", V, "3/1/2024 1:05:09 PM"},
      {&Def, "c", Midnight, "3/1/2024"},
      {&Def, "tt", 0.0, "12:00:00 AM"},
  };
  for (const auto& C : Cases) EXPECT_EQ(FormatDateTime(C.Format, C.Value, *C.S), C.Want) << C.Format;

  EXPECT_EQ(DateTimeToStr(V, Def), "3/1/2024 1:05:09 PM");
  EXPECT_EQ(DateToStr(V, Def), "3/1/2024");
  EXPECT_EQ(TimeToStr(V, Def), "1:05:09 PM");
  EXPECT_EQ(DateTimeToStr(Midnight, Mod), "2024-03-01");

  // Settings formats that name themselves nest no deeper than one level.
  TFormatSettings Self = Mod;
  // A ShortDateFormat of "c" refers to itself. The results show expansion stopping after one
  // level: midnight gives an empty text and V gives only blanks and the time.
  Self.ShortDateFormat = "c";
  EXPECT_EQ(FormatDateTime("c", Midnight, Self), "");
  EXPECT_EQ(FormatDateTime("c", V, Self), "  13:05:09");
  TFormatSettings NoSep = Mod;
  // A zero date separator drops the "/" entirely instead of writing a zero byte.
  NoSep.DateSeparator = '\0';
  EXPECT_EQ(FormatDateTime("yyyy/mm/dd", V, NoSep), "20240301");
  // Dates outside the calendar have no day, month or year to write.
  EXPECT_EQ(ConvertErrorOf([] { FormatDateTime("yyyy", -700000.0); }), "Invalid date and time value");
}

TEST(DateUtils, StrToDateTimeUnderSettings) {
  TFormatSettings Mod = ModuleSettings();
  TFormatSettings Def;
  TFormatSettings Dmy = Mod;
  Dmy.DateSeparator = '.';
  Dmy.DecimalSeparator = ',';
  Dmy.ShortDateFormat = "dd.mm.yyyy";
  // Texts without a year take the current year; two-digit years map 24 to 2024 and 99 to 1999.
  const uint16_t ThisYear = YearOf(Now());
  struct {
    const TFormatSettings* S;
    const char* Text;
    bool Ok;
    TDateTime Want;
  } Cases[] = {
      {&Mod, "2024-03-01", true, EncodeDate(2024, 3, 1)},
      {&Mod, " 2024-3-1 ", true, EncodeDate(2024, 3, 1)},
      {&Mod, "2024-03-01 13:05:09", true, EncodeDateTime(2024, 3, 1, 13, 5, 9, 0)},
      {&Mod, "2024-03-01 13:05", true, EncodeDateTime(2024, 3, 1, 13, 5, 0, 0)},
      {&Mod, "2024-03-01 1:05 PM", true, EncodeDateTime(2024, 3, 1, 13, 5, 0, 0)},
      {&Mod, "2024-03-01 13:05:09.5", true, EncodeDateTime(2024, 3, 1, 13, 5, 9, 500)},
      {&Mod, "2024-03-01 13:05:09.0451", true, EncodeDateTime(2024, 3, 1, 13, 5, 9, 45)},
      {&Mod, "2024-03-01 13:05:09.999999999999999999999", true, EncodeDateTime(2024, 3, 1, 13, 5, 9, 999)},
      {&Mod, "13:05", true, EncodeTime(13, 5, 0, 0)},
      {&Mod, "1899-12-29 06:00", true, -1.25},
      {&Mod, "0001-01-01 00:00", true, MinDateTime},
      {&Mod, "24-03-01", true, EncodeDate(2024, 3, 1)},
      {&Mod, "99-12-31", true, EncodeDate(1999, 12, 31)},
      {&Mod, "3-1", true, EncodeDate(ThisYear, 3, 1)},
      {&Def, "3/1/2024 1:05:09 PM", true, EncodeDateTime(2024, 3, 1, 13, 5, 9, 0)},
      {&Def, "3/1/24", true, EncodeDate(2024, 3, 1)},
      {&Def, "12/31/1999 12:00 AM", true, EncodeDate(1999, 12, 31)},
      {&Def, "12:30 pm", true, EncodeTime(12, 30, 0, 0)},
      {&Def, "1:00 P", true, EncodeTime(13, 0, 0, 0)},
      {&Def, "10 PM", true, EncodeTime(22, 0, 0, 0)},
      {&Dmy, "01.03.2024 13:05:09,5", true, EncodeDateTime(2024, 3, 1, 13, 5, 9, 500)},
      {&Dmy, "31.12.1999", true, EncodeDate(1999, 12, 31)},
      {&Mod, "", false, 0},
      {&Mod, "   ", false, 0},
      {&Mod, "2024-02-30", false, 0},
      {&Mod, "2024-13-01", false, 0},
      {&Mod, "2024/03/01", false, 0},
      {&Mod, "2024-03-01x", false, 0},
      {&Mod, "2024-03-01 13:05:09 +02:00", false, 0},
      {&Mod, "2024-03-01 13:05:", false, 0},
      {&Mod, "2024-03-01 13:05:09.", false, 0},
      {&Mod, "2024-03-01T13:05", false, 0},
      {&Mod, "24:00", false, 0},
      {&Mod, "13:60", false, 0},
      {&Mod, "12:00:60", false, 0},
      {&Mod, "13:05 PM", false, 0},
      {&Mod, "0:30 AM", false, 0},
      {&Mod, "13", false, 0},
      {&Mod, "abc", false, 0},
      {&Mod, "-2024-03-01", false, 0},
      {&Mod, "1234567890-1-1", false, 0},
      {&Mod, "10000-01-01", false, 0},
      {&Mod, "0-01-01 ", true, EncodeDate(2000, 1, 1)},  // a one-digit year is windowed
      {&Dmy, "2024-03-01", false, 0},
  };
  for (const auto& C : Cases) {
    // V starts at -99 so the failing cases prove the output is untouched. The ".999…" case giving
    // 999 shows extra fraction digits never round up to a full second. An hour of 13 or 0 with
    // AM/PM is rejected.
    TDateTime V = -99;
    EXPECT_EQ(TryStrToDateTime(C.Text, V, *C.S), C.Ok) << "'" << C.Text << "'";
    if (C.Ok)
      EXPECT_EQ(V, C.Want) << "'" << C.Text << "'";
    else
      EXPECT_EQ(V, -99) << "'" << C.Text << "'";
  }
  // Embedded zero bytes are text like any other and fail.
  TDateTime V;
  // The explicit length 11 keeps the trailing zero byte in the text.
  EXPECT_FALSE(TryStrToDateTime(std::string("2024-03-01\0", 11), V, Mod));

  EXPECT_EQ(StrToDate("2024-03-01", Mod), EncodeDate(2024, 3, 1));
  EXPECT_EQ(StrToTime("13:05:09", Mod), EncodeTime(13, 5, 9, 0));
  // TryStrToDate rejects a time part and TryStrToTime rejects a date part.
  EXPECT_FALSE(TryStrToDate("2024-03-01 13:05", V, Mod));
  EXPECT_FALSE(TryStrToTime("2024-03-01", V, Mod));
  EXPECT_EQ(ConvertErrorOf([&] { StrToDate("x", Mod); }), "'x' is not a valid date");
  EXPECT_EQ(ConvertErrorOf([&] { StrToTime("25:00", Mod); }), "'25:00' is not a valid time");
  EXPECT_EQ(ConvertErrorOf([&] { StrToDateTime("2024-02-30 10:00", Mod); }),
            "'2024-02-30 10:00' is not a valid date and time");
}

TEST(DateUtils, TextRoundTrip) {
  TFormatSettings Mod = ModuleSettings();
  // The fixed seed makes the 500 values repeatable. The day is drawn within DaysInAMonth, so every
  // encode is valid. Each value must survive a 24-hour text under the module settings and a
  // 12-hour text under the defaults, milliseconds included.
  std::mt19937 Rnd(12345);
  for (int I = 0; I < 500; ++I) {
    uint16_t Y = static_cast<uint16_t>(1 + Rnd() % 9999), M = static_cast<uint16_t>(1 + Rnd() % 12);
    uint16_t D = static_cast<uint16_t>(1 + Rnd() % DaysInAMonth(Y, M));
    TDateTime V = EncodeDateTime(Y, M, D, static_cast<uint16_t>(Rnd() % 24), static_cast<uint16_t>(Rnd() % 60),
                                 static_cast<uint16_t>(Rnd() % 60), static_cast<uint16_t>(Rnd() % 1000));
    std::string S = FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", V, Mod);
    EXPECT_EQ(StrToDateTime(S, Mod), V) << S;
    std::string T = FormatDateTime("m/d/yyyy h:nn:ss.zzz am/pm", V);
    EXPECT_EQ(StrToDateTime(T), V) << T;
  }
}

}  // namespace

namespace {

using namespace ax;

// Random texts and formats (fixed random start): every call either succeeds or fails
// with the conversion error, and a text that parses formats back to a value
// that parses again.
TEST(DateUtils, HostileTextAndFormats) {
  // The first literal is cut to its 25 visible characters; a zero byte and a 0xFF byte are then
  // appended.
  const std::string TextChars = std::string("0123456789-/:., APMapm\t+x", 25) + std::string(1, '\0') + "\xff";
  const std::string FormatChars = "cdmyhnstzapCDMYHNSTZAP/:'\" -.x";
  // The values include out-of-range numbers and NaN, so formatting them may only throw
  // EConvertError. Any other exception escapes the try and fails the test.
  const double Values[] = {0.0, -1.25, 45000.5, MinDateTime, MaxDateTime, -700000.0, 1e12, double(NAN)};
  TFormatSettings Mod = ModuleSettings();
  std::mt19937 Rnd(4242);
  for (int I = 0; I < 3000; ++I) {
    std::string S, F;
    for (size_t K = Rnd() % 24; K > 0; --K) S += TextChars[Rnd() % TextChars.size()];
    for (size_t K = Rnd() % 16; K > 0; --K) F += FormatChars[Rnd() % FormatChars.size()];
    TDateTime V;
    if (TryStrToDateTime(S, V, Mod)) {
      TDateTime Again;
      // Any text that parses must format to the module's full pattern and parse again.
      EXPECT_TRUE(TryStrToDateTime(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", V, Mod), Again, Mod)) << S;
    }
    try {
      FormatDateTime(F, Values[Rnd() % 8], Mod);
    } catch (const EConvertError&) {
    }
  }
}

// Day numbers are the one day count of the code base; the values are
// Python's date.toordinal(), which counts the same way.
TEST(DateUtils, DayNumbers) {
  struct {
    int32_t Y, M, D;
    int32_t Number;  // 0: no valid date
  } Cases[] = {
      {1, 1, 1, 1},          {1899, 12, 30, DateDelta}, {1899, 12, 30, 693594},
      {1970, 1, 1, 719163},  {2000, 2, 29, 730179},     {1600, 3, 1, 584083},
      {1900, 3, 1, 693655},  {9999, 12, 31, 3652059},   {9999, 12, 31, MaxDayNumber},
      {1900, 2, 29, 0},      {2023, 2, 29, 0},          {0, 12, 31, 0},
      {10000, 1, 1, 0},      {2024, 13, 1, 0},          {2024, 4, 31, 0},
      {2024, 1, 0, 0},       {-1, 1, 1, 0},             {2024, -1, 1, 0},
  };
  for (const auto& C : Cases) {
    // N starts at -7; on failure the loop moves on without reading it.
    int32_t N = -7;
    const bool Ok = TryDayNumber(C.Y, C.M, C.D, N);
    EXPECT_EQ(Ok, C.Number != 0) << C.Y << "-" << C.M << "-" << C.D;
    if (!Ok) continue;
    EXPECT_EQ(N, C.Number) << C.Y << "-" << C.M << "-" << C.D;
    uint16_t Y, M, D;
    DecodeDayNumber(N, Y, M, D);
    EXPECT_EQ(std::make_tuple(int32_t(Y), int32_t(M), int32_t(D)), std::make_tuple(C.Y, C.M, C.D));
  }
  // Every day number decodes to a date that encodes back to it.
  for (int32_t N = 1; N <= MaxDayNumber; ++N) {
    uint16_t Y, M, D;
    DecodeDayNumber(N, Y, M, D);
    int32_t Back = 0;
    ASSERT_TRUE(TryDayNumber(Y, M, D, Back) && Back == N) << N;
  }
}

}  // namespace
