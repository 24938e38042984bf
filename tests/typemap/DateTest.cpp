// Date and time routines of TDataConverters, against tables computed with
// Python's datetime module (gen/gen_dates.py) and hand-checked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "core/CRFunctions.Date.h"
#include "typemap/CRDataTypeMap.h"
#include "TypeMapTestTools.h"

using namespace ax;

namespace ax {
// Declared in namespace ax so that googletest's argument-dependent lookup finds it and failure
// messages print a TConvertStatus readably instead of as raw bytes.
void PrintTo(TConvertStatus S, std::ostream* Os);
}  // namespace ax

namespace {

// One row of kDayCases: a day number and the yyyy-mm-dd text it must format to and parse back
// from, with an explicit format and with the settings' default.
struct DayCase {
  int32_t Day;
  const char* Text;
};
// One row of kTimeCases: milliseconds since midnight and its hh:nn:ss.zzz text; the text is parsed
// back with only "hh:nn:ss" as the format, so the parser must still take the millisecond tail.
struct TimeCase {
  int32_t MSecs;
  const char* Text;
};
// One row of kDateTimeCases: a whole number of milliseconds held in a double and its full text;
// the round trip compares doubles exactly, so each value must survive the parse without rounding.
struct DateTimeCase {
  double MSecs;
  const char* Text;
};
// One row of kStampCases: the stamp's fields, whether it passes validation, and the day number and
// time of day the packed form must hold afterwards; for invalid rows these are the values the
// converters leave behind.
struct StampCase {
  uint16_t Year, Month, Day, Hour, Minute, Second;
  bool Valid;
  int32_t DayNumber, Time;
};
// One row of kFractionCases: an input text, the text SplitTimeFraction must return once the
// fraction is cut off, and the fraction it must report.
struct FractionCase {
  const char* Text;
  const char* Rest;
  uint32_t Fraction;
};
// One row of kZoneCases: a zoned stamp and the local stamp it must become while the process zone
// is UTC+05:30, as set up in ZoneMovesAgainstPython.
struct ZoneCase {
  uint16_t Y, M, D, H, N, S;
  int16_t ZoneHour, ZoneMinute;
  uint16_t LY, LM, LD, LH, LN, LS;
};

#include "DateCases.inc"

// Packs the day number into the high 32 bits and the milliseconds into the low 32; each half
// passes through uint32_t, so a negative time cannot sign-extend into the day. Packed(738887, -1)
// keeps day 738887 and puts 0xFFFFFFFF in the low word.
constexpr int64_t Packed(int32_t Day, int32_t MSecs) {
  return int64_t((uint64_t(uint32_t(Day)) << 32) | uint32_t(MSecs));
}
// Inverse of Packed's high half; the shift is done on the unsigned value so a negative packed
// number shifts without sign bits.
int32_t DayOf(int64_t P) { return int32_t(uint64_t(P) >> 32); }
// Reinterprets the low 32 bits as signed, so a low word of 0xFFFFFFFF reads back as -1.
int32_t TimeOf(int64_t P) { return int32_t(uint32_t(uint64_t(P))); }

// Fills TSQLTimeStamp in its aggregate order: year, month, day, hour, minute, second, fraction;
// the defaults give a date at midnight with no fraction.
TSQLTimeStamp Stamp(uint16_t Y, uint16_t M, uint16_t D, uint16_t H = 0, uint16_t N = 0,
                    uint16_t S = 0, uint32_t F = 0) {
  return TSQLTimeStamp{Y, M, D, H, N, S, F};
}

// Copies every local field of T and appends the zone hour and zone minute, in the aggregate order
// TSQLTimeStampOffset expects.
TSQLTimeStampOffset Zoned(const TSQLTimeStamp& T, int16_t ZH, int16_t ZM) {
  return TSQLTimeStampOffset{T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second, T.Fraction,
                             ZH, ZM};
}

// Equality through the library's own comparison, where 0 means equal, so every field counts
// without a field-by-field check here.
bool SameStamp(const TSQLTimeStamp& A, const TSQLTimeStamp& B) {
  return CompareSQLTimeStamps(A, B) == 0;
}

// Tests on this fixture rely on the settings it supplies: date separator '-' and short date format
// yyyy-mm-dd, as checked at the end of CallersFormatChoosesOrderAndSeparator.
class DateConv : public typemap_test::ModuleFormatsTest {};

using typemap_test::LocalZone;

}  // namespace

// Trimming works from the end: the 'z' digits go one at a time ("hh:nn:ss.zzz" in 10 gives
// "hh:nn:ss.z"), a lone point goes with the last one (9 gives "hh:nn:ss"), and the upper-case
// AM/PM, AMPM and A/P markers are dropped. A lower-case "am/pm", a bare "AM/PM" and a format with
// nothing to trim come back whole even past the limit.
TEST(DateConvFormat, TrimTimeFormat) {
  struct {
    const char* Format;
    int32_t Limit;
    const char* Result;
  } Cases[] = {
      {"hh:nn:ss.zzz", 8, "hh:nn:ss"},   {"hh:nn:ss.zzz", 12, "hh:nn:ss.zzz"},
      {"hh:nn:ss.zzz", 20, "hh:nn:ss.zzz"}, {"hh:nn:ss.zzz", 10, "hh:nn:ss.z"},
      {"hh:nn:ss.zzz", 9, "hh:nn:ss"},   {"hh:nn AM/PM", 5, "hh:nn"},
      {"hh:nn AMPM", 5, "hh:nn"},        {"hh:nn A/P", 5, "hh:nn"},
      {"AM/PM", 2, "AM/PM"},             {"hh:nn am/pm", 5, "hh:nn am/pm"},
      {"hh:nn:ss", 5, "hh:nn:ss"},       {"", 0, ""},
  };
  for (auto& C : Cases)
    EXPECT_EQ(TDataConverters::TrimTimeFormat(C.Format, C.Limit), C.Result)
        << C.Format << " / " << C.Limit;
}

TEST_F(DateConv, DayNumbersToTextAndBack) {
  for (auto& C : kDayCases) {
    // S and Day are reused for the explicit and the default format, so each call must overwrite
    // them fully; Day starts at -7 so a parse that writes nothing shows up.
    std::string S;
    EXPECT_EQ(TDataConverters::DateToStr(C.Day, S, "yyyy-mm-dd"), csSuccess);
    EXPECT_EQ(S, C.Text) << C.Day;
    // The default format is the short date format of the settings.
    EXPECT_EQ(TDataConverters::DateToStr(C.Day, S, ""), csSuccess);
    EXPECT_EQ(S, C.Text) << C.Day;
    int32_t Day = -7;
    EXPECT_EQ(TDataConverters::StrToDate(C.Text, "yyyy-mm-dd", &Day, false), csSuccess) << C.Text;
    EXPECT_EQ(Day, C.Day) << C.Text;
    Day = -7;
    EXPECT_EQ(TDataConverters::StrToDate(C.Text, "", &Day, false), csSuccess) << C.Text;
    EXPECT_EQ(Day, C.Day) << C.Text;
  }
  // No day before 0001-01-01 or after 9999-12-31 has a text.
  for (int32_t Day : {0, -1, 3652060, std::numeric_limits<int32_t>::max()}) {
    // S starts as "old" to show that the failure path clears the text instead of leaving it as it
    // was.
    std::string S = "old";
    EXPECT_EQ(TDataConverters::DateToStr(Day, S, ""), csInvalidDateTimeValue) << Day;
    EXPECT_EQ(S, "");
  }
}

TEST_F(DateConv, TimesOfDayToTextAndBack) {
  for (auto& C : kTimeCases) {
    std::string S;
    EXPECT_EQ(TDataConverters::TimeToStr(C.MSecs, S, "hh:nn:ss.zzz"), csSuccess);
    EXPECT_EQ(S, C.Text) << C.MSecs;
    int32_t T = -7;
    // The text carries ".zzz" but the format stops at seconds, so the milliseconds must still be
    // read for T to match C.MSecs.
    EXPECT_EQ(TDataConverters::StrToTime(C.Text, "hh:nn:ss", &T, false), csSuccess) << C.Text;
    EXPECT_EQ(T, C.MSecs) << C.Text;
  }
  std::string S;
  // 45296000 ms is 12:34:56 exactly (12*3600000 + 34*60000 + 56000); with the default format no
  // millisecond part is printed.
  EXPECT_EQ(TDataConverters::TimeToStr(45296000, S, ""), csSuccess);
  EXPECT_EQ(S, "12:34:56");
  // A negative count and a count of a whole day are no times of day.
  for (int32_t T : {-1, 86400000, std::numeric_limits<int32_t>::max()}) {
    S = "old";
    EXPECT_EQ(TDataConverters::TimeToStr(T, S, ""), csInvalidDateTimeValue) << T;
    EXPECT_EQ(S, "");
  }
  // The date part of a time text is dropped without a status.
  int32_t T = 0;
  EXPECT_EQ(TDataConverters::StrToTime("2024-01-02 10:20:30", "", &T, false), csSuccess);
  // 37230000 is 10*3600000 + 20*60000 + 30*1000, the time part alone, with the 2024-01-02 date
  // dropped.
  EXPECT_EQ(T, 37230000);
}

TEST_F(DateConv, MillisecondsToTextAndBack) {
  for (auto& C : kDateTimeCases) {
    std::string S;
    // The explicit format carries milliseconds, so the text must show the exact fraction of each
    // table value.
    EXPECT_EQ(TDataConverters::DateTimeToStr(C.MSecs, S, "yyyy-mm-dd hh:nn:ss.zzz"), csSuccess);
    EXPECT_EQ(S, C.Text);
    double M = -1;
    EXPECT_EQ(TDataConverters::StrToDateTime(C.Text, "yyyy-mm-dd hh:nn:ss", &M, false),
              csSuccess)
        << C.Text;
    EXPECT_EQ(M, C.MSecs) << C.Text;
  }
  // "c": the short date, and the long time unless it is midnight.
  std::string S;
  // 738887 days is 2024-01-02 as the day tables show; adding 37230000 ms gives 10:20:30. The same
  // day with no milliseconds prints the date alone.
  EXPECT_EQ(TDataConverters::DateTimeToStr(738887.0 * 86400000 + 37230000, S, ""), csSuccess);
  EXPECT_EQ(S, "2024-01-02 10:20:30");
  EXPECT_EQ(TDataConverters::DateTimeToStr(738887.0 * 86400000, S, ""), csSuccess);
  EXPECT_EQ(S, "2024-01-02");
  // Less than one day has no date: the time stamp conversion raises.
  EXPECT_THROW(TDataConverters::DateTimeToStr(43200000, S, ""), EConvertError);
  // Negative, NaN, huge values and the 3652060-day value that DayNumbersToTextAndBack also rejects
  // give a status and an empty text rather than an exception.
  for (double M : {-1.0, std::nan(""), 1e300, 3652060.0 * 86400000}) {
    S = "old";
    EXPECT_EQ(TDataConverters::DateTimeToStr(M, S, ""), csInvalidDateTimeValue) << M;
    EXPECT_EQ(S, "");
  }
}

TEST_F(DateConv, TextToValuesFailuresAndFallbacks) {
  // A date with a time part is truncated to its day.
  int32_t Day = 0;
  // The status says something was cut off, yet Day still receives 738887, the 2024-01-02 part.
  EXPECT_EQ(TDataConverters::StrToDate("2024-01-02 10:20:30", "", &Day, false), csDataTruncated);
  EXPECT_EQ(Day, 738887);
  // Blanks around the date are accepted and give csSuccess.
  EXPECT_EQ(TDataConverters::StrToDate(" 2024-01-02 ", "", &Day, false), csSuccess);

  struct {
    bool Ignore;
    int32_t Day, Time;
    double MSecs;
  } Cases[] = {{false, 5, 6, 7.0}, {true, 693594, 0, 59926521600000.0}};
  for (auto& C : Cases) {
    // Each bad text fails all three parsers: no date at all, an empty text, month 13, February 30
    // and hour 25.
    for (const char* Bad : {"garbage", "", "2024-13-01", "2024-02-30", "25:00:00"}) {
      int32_t D = 5, T = 6;
      double M = 7;
      EXPECT_EQ(TDataConverters::StrToDate(Bad, "", &D, C.Ignore), csInvalidDateTimeValue) << Bad;
      EXPECT_EQ(TDataConverters::StrToTime(Bad, "", &T, C.Ignore), csInvalidDateTimeValue) << Bad;
      EXPECT_EQ(TDataConverters::StrToDateTime(Bad, "", &M, C.Ignore), csInvalidDateTimeValue)
          << Bad;
      EXPECT_EQ(D, C.Day);
      EXPECT_EQ(T, C.Time);
      EXPECT_EQ(M, C.MSecs);
    }
  }
}

TEST_F(DateConv, CallersFormatChoosesOrderAndSeparator) {
  struct {
    const char* Text;
    const char* Format;
    bool Ok;
  } Cases[] = {
      {"02.01.2024", "dd.mm.yyyy", true},   {"2024-01-02", "yyyy-mm-dd", true},
      {"01/02/2024", "mm/dd/yyyy", true},   {"02-01-2024", "dd-mm-yyyy", true},
      {"02/01/2024", "dd.mm.yyyy", false},  {"2024.01.02", "yyyy-mm-dd", false},
  };
  for (auto& C : Cases) {
    // DT starts at -1 so only the success rows are compared to EncodeDate; failing rows check the
    // return value only.
    TDateTime DT = -1;
    EXPECT_EQ(TDataConverters::TryStrToDateFmt(C.Text, C.Format, DT), C.Ok) << C.Text;
    if (C.Ok) {
      EXPECT_EQ(DT, EncodeDate(2024, 1, 2)) << C.Text;
    }
  }
  // A date and time format: the date before the first blank, the time after.
  TDateTime DT;
  // The format names only seconds, yet ".5" is read as a decimal fraction of a second: 500 ms here
  // and, for ".25", 250 ms below.
  ASSERT_TRUE(TDataConverters::TryStrToDateTimeFmt("02.01.2024 10:20:30.5", "dd.mm.yyyy hh:nn:ss",
                                                   DT));
  EXPECT_EQ(DT, EncodeDateTime(2024, 1, 2, 10, 20, 30, 500));
  ASSERT_TRUE(TDataConverters::TryStrToTimeFmt("10:20:30.25", "hh:nn:ss", DT));
  EXPECT_EQ(DT, EncodeTime(10, 20, 30, 250));
  // The parse does not change the process settings.
  EXPECT_EQ(FormatSettings().DateSeparator, '-');
  EXPECT_EQ(FormatSettings().ShortDateFormat, "yyyy-mm-dd");
}

TEST_F(DateConv, MSecsToTimeStamp) {
  // Each row gives an input in milliseconds, the day and time expected in the packed result, and
  // the status. The -1.0 row expects P to stay at 0, while the other failing rows expect day
  // 693594 and time 0.
  struct {
    double MSecs;
    int32_t Day, Time;
    TConvertStatus St;
  } Cases[] = {
      {59926521600000.0, 693594, 0, csSuccess},
      {59926521600000.0 + 43200000, 693594, 43200000, csSuccess},
      {86400000.0 * 738887 + 86399999.6, 738888, 0, csSuccess},  // rounds to midnight
      {86400000.0 * 2 + 0.4, 2, 0, csSuccess},
      {-1.0, 0, 0, csInvalidDateTimeValue},
      {-86400000.0 * 3 - 5, 693594, 0, csInvalidDateTimeValue},
      {std::nan(""), 693594, 0, csInvalidDateTimeValue},
      {std::numeric_limits<double>::infinity(), 693594, 0, csInvalidDateTimeValue},
      {86400000.0 * 3e9, 693594, 0, csInvalidDateTimeValue},  // no 32-bit day number
  };
  for (auto& C : Cases) {
    int64_t P = 0;
    EXPECT_EQ(TDataConverters::MSecsToTimeStamp(C.MSecs, P), C.St) << C.MSecs;
    EXPECT_EQ(DayOf(P), C.Day) << C.MSecs;
    EXPECT_EQ(TimeOf(P), C.Time) << C.MSecs;
  }
}

TEST_F(DateConv, SQLTimeStampToStr) {
  // F is a copy, so changing its decimal separator at the end leaves the fixture's settings alone.
  TFormatSettings F = FormatSettings();
  std::string S;
  // Digits is the number of fraction digits, and Fraction counts millionths here: 5000 shows as
  // .005 and 125000 as .125. Nine digits give only six, and 1234567 at three digits keeps the
  // leading .123. With no format, midnight still prints 00:00:00.
  struct {
    TSQLTimeStamp TS;
    int32_t Digits;
    const char* Format;
    const char* Text;
  } Cases[] = {
      {Stamp(2024, 1, 2), 0, "", "2024-01-02 00:00:00"},
      {Stamp(2024, 1, 2), 3, "", "2024-01-02 00:00:00.000"},
      {Stamp(2024, 1, 2, 0, 0, 0, 5000), 3, "", "2024-01-02 00:00:00.005"},
      {Stamp(2024, 1, 2, 10, 20, 30, 125000), 6, "", "2024-01-02 10:20:30.125000"},
      {Stamp(2024, 1, 2, 10, 20, 30, 125000), 9, "", "2024-01-02 10:20:30.125000"},
      {Stamp(2024, 1, 2, 10, 20, 30, 1234567), 3, "", "2024-01-02 10:20:30.123"},
      // A caller's format is shown as written, at midnight too.
      {Stamp(2024, 1, 2), 0, "yyyy-mm-dd hh:nn:ss", "2024-01-02 00:00:00"},
      {Stamp(2024, 1, 2), 0, "dd.mm.yyyy", "02.01.2024"},
      {Stamp(2024, 1, 2, 7, 8, 9), 0, "c", "2024-01-02 07:08:09"},
  };
  for (auto& C : Cases) {
    EXPECT_EQ(TDataConverters::SQLTimeStampToStr(C.TS, C.Digits, S, C.Format, F), csSuccess);
    EXPECT_EQ(S, C.Text);
  }
  // The fraction always follows a point, whatever the decimal separator.
  F.DecimalSeparator = ',';
  TDataConverters::SQLTimeStampToStr(Stamp(2024, 1, 2, 1, 2, 3, 500000), 1, S, "", F);
  EXPECT_EQ(S, "2024-01-02 01:02:03.5");
}

TEST_F(DateConv, SQLTimeStampOffsetToStr) {
  std::string S;
  struct {
    int16_t ZH, ZM;
    const char* Tail;
  } Cases[] = {{-3, 0, " -03:00"}, {10, 5, " +10:05"}, {0, 0, " +00:00"}, {5, 30, " +05:30"},
               {0, -30, " -00:30"}, {-12, 45, " -12:45"}, {123, 0, " +123:00"}};
  for (auto& C : Cases) {
    TDataConverters::SQLTimeStampOffsetToStr(Zoned(Stamp(2024, 1, 2, 10, 20, 30), C.ZH, C.ZM), 0,
                                             S, "");
    EXPECT_EQ(S, std::string("2024-01-02 10:20:30") + C.Tail);
  }
  // Three digits of fraction 125000 give .125, placed after the seconds and before the zone tail,
  // even with a caller's format.
  TDataConverters::SQLTimeStampOffsetToStr(
      Zoned(Stamp(2024, 1, 2, 10, 20, 30, 125000), 5, 30), 3, S, "yyyy-mm-dd hh:nn:ss");
  EXPECT_EQ(S, "2024-01-02 10:20:30.125 +05:30");
}

TEST_F(DateConv, SplitTimeFraction) {
  const TFormatSettings& F = FormatSettings();
  for (auto& C : kFractionCases) {
    // Fr starts at 99 so the test sees that every call writes the fraction, 0 when nothing is cut.
    uint32_t Fr = 99;
    EXPECT_EQ(TDataConverters::SplitTimeFraction(C.Text, F, Fr), C.Rest) << C.Text;
    EXPECT_EQ(Fr, C.Fraction) << C.Text;
  }
  // Nothing to cut: no blank before the separator, or a blank or a time
  // separator met first from the end.
  for (const char* Whole : {"10:20:30.5", "02.01.2024", "2024-01-02 10:20:30",
                            "2024-01-02 10:20:30.5 ", "1.5 10:20", ""}) {
    uint32_t Fr = 99;
    EXPECT_EQ(TDataConverters::SplitTimeFraction(Whole, F, Fr), Whole);
    EXPECT_EQ(Fr, 0u);
  }
  uint32_t Fr;
  // A fraction holding a letter, a sign or a "$" prefix throws EConvertError instead of returning
  // a status.
  for (const char* Bad : {"2024-01-02 10:20:30.5x", "2024-01-02 10:20:30.-5",
                          "2024-01-02 10:20:30.+5", "2024-01-02 10:20:30.$F"})
    EXPECT_THROW(TDataConverters::SplitTimeFraction(Bad, F, Fr), EConvertError) << Bad;
}

TEST_F(DateConv, ParseSQLTimeStamp) {
  // The same text gives the same millionths with and without a format.
  struct {
    const char* Text;
    const char* Format;
    TSQLTimeStamp TS;
  } Cases[] = {
      {"2024-01-02 10:20:30.5", "", Stamp(2024, 1, 2, 10, 20, 30, 500000)},
      {"2024-01-02 10:20:30.5", "yyyy-mm-dd hh:nn:ss", Stamp(2024, 1, 2, 10, 20, 30, 500000)},
      {"  2024-01-02 10:20:30.1234567  ", "", Stamp(2024, 1, 2, 10, 20, 30, 123456)},
      {"02.01.2024 10:20:30.000001", "dd.mm.yyyy hh:nn:ss", Stamp(2024, 1, 2, 10, 20, 30, 1)},
      {"2024-01-02", "", Stamp(2024, 1, 2)},
      {"10:20:30.25", "", Stamp(1899, 12, 30, 10, 20, 30, 250000)},
  };
  for (auto& C : Cases) {
    TSQLTimeStamp TS;
    ASSERT_TRUE(TDataConverters::ParseSQLTimeStamp(C.Text, C.Format, TS)) << C.Text;
    EXPECT_TRUE(SameStamp(TS, C.TS)) << C.Text << " fraction " << TS.Fraction;
  }
  for (const char* Bad : {"2024-01-02 10:20:30.5x", "nonsense", "", "2024-02-30 10:00:00"}) {
    // TS starts as 2000-01-01, so the check shows that a failed parse writes the value-initialized
    // stamp, all zero, and not 1899-12-30.
    TSQLTimeStamp TS = Stamp(2000, 1, 1);
    EXPECT_FALSE(TDataConverters::ParseSQLTimeStamp(Bad, "", TS)) << Bad;
    EXPECT_TRUE(SameStamp(TS, TSQLTimeStamp{})) << Bad;
  }
}

TEST_F(DateConv, StrToSQLTimeStampFallbacks) {
  // Empty is 1899-12-30 at midnight, the value written under the ignore flag; without the flag the
  // destination gets the all-zero stamp instead.
  const TSQLTimeStamp Empty = Stamp(1899, 12, 30);
  TSQLTimeStamp D = Stamp(2000, 1, 1);
  EXPECT_EQ(TDataConverters::StrToSQLTimeStamp("2024-01-02 10:20:30", "", &D, false), csSuccess);
  EXPECT_TRUE(SameStamp(D, Stamp(2024, 1, 2, 10, 20, 30)));
  // Without the ignore flag the destination holds the parser's empty result.
  EXPECT_EQ(TDataConverters::StrToSQLTimeStamp("bad", "", &D, false), csInvalidDateTimeValue);
  EXPECT_TRUE(SameStamp(D, TSQLTimeStamp{}));
  EXPECT_EQ(TDataConverters::StrToSQLTimeStamp("bad", "", &D, true), csInvalidDateTimeValue);
  EXPECT_TRUE(SameStamp(D, Empty));

  // For the offset form, a failure without the ignore flag leaves every field alone, including the
  // zone 3:15; with the flag all fields become 1899-12-30 at zone 0:0.
  TSQLTimeStampOffset Z = Zoned(Stamp(2000, 1, 1), 3, 15);
  EXPECT_EQ(TDataConverters::StrToSQLTimeStampOffset("bad", "", &Z, false), csInvalidDateTimeValue);
  EXPECT_EQ(Z.Year, 2000);
  EXPECT_EQ(Z.ZoneHour, 3);
  EXPECT_EQ(Z.ZoneMinute, 15);
  EXPECT_EQ(TDataConverters::StrToSQLTimeStampOffset("bad", "", &Z, true), csInvalidDateTimeValue);
  EXPECT_EQ(CompareSQLTimeStampOffsets(Z, Zoned(Empty, 0, 0)), 0);
  Z = Zoned(Stamp(2000, 1, 1), 3, 15);
  // A text with no zone gives zone 0:0, not the process zone, and ".75" becomes 750000.
  EXPECT_EQ(TDataConverters::StrToSQLTimeStampOffset("2024-01-02 10:20:30.75", "", &Z, false),
            csSuccess);
  EXPECT_TRUE(SameStamp(TSQLTimeStamp{Z.Year, Z.Month, Z.Day, Z.Hour, Z.Minute, Z.Second,
                                      Z.Fraction},
                        Stamp(2024, 1, 2, 10, 20, 30, 750000)));
  EXPECT_EQ(Z.ZoneHour, 0);
  EXPECT_EQ(Z.ZoneMinute, 0);
}

TEST(DateConvStamp, ValidationAndPackedForms) {
  const TSQLTimeStamp Empty = Stamp(1899, 12, 30);
  for (auto& C : kStampCases) {
    // Fraction 777 is set on every row, so an invalid stamp reset to Empty shows the fraction
    // cleared as well.
    const TSQLTimeStamp TS = Stamp(C.Year, C.Month, C.Day, C.Hour, C.Minute, C.Second, 777);
    std::string Name = std::to_string(C.Year) + "-" + std::to_string(C.Month) + "-" +
                       std::to_string(C.Day) + " " + std::to_string(C.Hour) + ":" +
                       std::to_string(C.Minute) + ":" + std::to_string(C.Second);
    const TConvertStatus Want = C.Valid ? csSuccess : csInvalidSQLTimeStampValue;
    TSQLTimeStamp V = TS, Copy;
    EXPECT_EQ(TDataConverters::ValidateSQLTimeStamp(V), Want) << Name;
    EXPECT_TRUE(SameStamp(V, C.Valid ? TS : Empty)) << Name;
    // CheckSQLTimeStamp takes TS as const and writes its result to Copy, which must equal what
    // ValidateSQLTimeStamp left in V.
    EXPECT_EQ(TDataConverters::CheckSQLTimeStamp(TS, Copy), Want) << Name;
    EXPECT_TRUE(SameStamp(Copy, V)) << Name;

    int64_t P = 0;
    EXPECT_EQ(TDataConverters::SQLTimeStampToTimeStamp(TS, P), Want) << Name;
    EXPECT_EQ(DayOf(P), C.DayNumber) << Name;
    EXPECT_EQ(TimeOf(P), C.Time) << Name;
    int32_t Day = -1, Time = -1;
    TConvertStatus DaySt = TDataConverters::SQLTimeStampToDate(TS, Day);
    TConvertStatus TimeSt = TDataConverters::SQLTimeStampToTime(TS, Time);
    EXPECT_EQ(Day, C.DayNumber) << Name;
    EXPECT_EQ(Time, C.Time) << Name;
    if (!C.Valid) {
      EXPECT_EQ(DaySt, csInvalidSQLTimeStampValue) << Name;
      EXPECT_EQ(TimeSt, csInvalidSQLTimeStampValue) << Name;
    } else {
      // On a valid stamp the date is cut short when the time is not zero, and the time is cut
      // short when the day is not 693594 (1899-12-30); invalid rows still write the table's day
      // and time.
      EXPECT_EQ(DaySt, C.Time != 0 ? csDataTruncated : csSuccess) << Name;
      EXPECT_EQ(TimeSt, C.DayNumber != 693594 ? csDataTruncated : csSuccess) << Name;
    }
  }
}

TEST(DateConvStamp, OffsetValidation) {
  // 2024 is a leap year and -11:59 a legal zone, so this leap-day stamp passes.
  TSQLTimeStampOffset Z = Zoned(Stamp(2024, 2, 29, 23, 59, 59), -11, 59);
  EXPECT_EQ(TDataConverters::ValidateSQLTimeStampOffset(Z), csSuccess);
  // A bad date resets the local fields only, and stops there.
  Z = Zoned(Stamp(2023, 2, 29), 4, 75);
  EXPECT_EQ(TDataConverters::ValidateSQLTimeStampOffset(Z), csInvalidSQLTimeStampValue);
  EXPECT_EQ(Z.Year, 1899);
  EXPECT_EQ(Z.ZoneHour, 4);
  EXPECT_EQ(Z.ZoneMinute, 75);
  // Minutes 60 and -1 both fall outside 0 to 59; the copy gets minute 0 and keeps the date, and
  // the source keeps its minute.
  for (int16_t M : {int16_t(60), int16_t(-1)}) {
    Z = Zoned(Stamp(2024, 1, 2), 99, M);
    TSQLTimeStampOffset C;
    EXPECT_EQ(TDataConverters::CheckSQLTimeStampOffset(Z, C), csInvalidSQLTimeStampValue);
    EXPECT_EQ(C.ZoneMinute, 0);
    EXPECT_EQ(C.ZoneHour, 99);  // the hour is not tested
    EXPECT_EQ(C.Year, 2024);
    EXPECT_EQ(Z.ZoneMinute, M);  // the source is left alone
  }
  int64_t P = 0;
  // Zone minute 60 fails, and the packed result holds day 693594 with time 0.
  EXPECT_EQ(TDataConverters::SQLTimeStampOffsetToTimeStamp(Zoned(Stamp(2024, 1, 2), 0, 60), P),
            csInvalidSQLTimeStampValue);
  EXPECT_EQ(P, Packed(693594, 0));
}

TEST(DateConvStamp, ZoneMovesAgainstPython) {
  // A POSIX zone string counts hours west of UTC, so "-5:30" is 330 minutes east, which the
  // assertion below checks before any row runs.
  LocalZone Zone("XYZ-5:30");  // local time is UTC + 05:30
  ASSERT_EQ(GetUtcOffsetMinutes(), 330);
  for (auto& C : kZoneCases) {
    const TSQLTimeStampOffset Z = Zoned(Stamp(C.Y, C.M, C.D, C.H, C.N, C.S, 4321), C.ZoneHour,
                                        C.ZoneMinute);
    const TSQLTimeStamp Want = Stamp(C.LY, C.LM, C.LD, C.LH, C.LN, C.LS, 4321);
    TSQLTimeStamp Local;
    TDataConverters::SQLTimeStampOffsetToLocal(Z, Local);
    EXPECT_TRUE(SameStamp(Local, Want))
        << C.Y << "-" << C.M << "-" << C.D << " zone " << C.ZoneHour << ":" << C.ZoneMinute;
    int64_t P = 0, WantP = 0;
    // The packed form is checked against the packed local stamp, so the direct move and the move
    // through day and milliseconds must agree; fraction 4321 is carried through unchanged.
    EXPECT_EQ(TDataConverters::SQLTimeStampOffsetToTimeStamp(Z, P), csSuccess);
    ASSERT_EQ(TDataConverters::SQLTimeStampToTimeStamp(Want, WantP), csSuccess);
    EXPECT_EQ(P, WantP);
  }
  TSQLTimeStampOffset Z;
  // The local zone is added while hour 3 and fraction 6 stay, so the clock reading is kept and
  // only the zone is attached.
  TDataConverters::SQLTimeStampToLocalOffset(Stamp(2024, 1, 2, 3, 4, 5, 6), Z);
  EXPECT_EQ(Z.ZoneHour, 5);
  EXPECT_EQ(Z.ZoneMinute, 30);
  EXPECT_EQ(Z.Hour, 3);
  EXPECT_EQ(Z.Fraction, 6u);
  // 37230500 ms is 10:20:30.500; the fraction comes out as 500, counted in milliseconds on this
  // road, with the local zone 5:30.
  TDataConverters::TimeStampToSQLTimeStampOffset(Packed(738887, 37230500), Z);
  EXPECT_EQ(CompareSQLTimeStampOffsets(Z, Zoned(Stamp(2024, 1, 2, 10, 20, 30, 500), 5, 30)), 0);
}

TEST(DateConvStamp, WestZoneAndPackedToStamp) {
  LocalZone Zone("ABC+3:30");  // local time is UTC - 03:30
  TSQLTimeStampOffset Z;
  // The west zone gives hour -3 and a positive minute 30: the sign is carried by the hour alone.
  TDataConverters::SQLTimeStampToLocalOffset(Stamp(2024, 1, 2), Z);
  EXPECT_EQ(Z.ZoneHour, -3);
  EXPECT_EQ(Z.ZoneMinute, 30);
  // 2024-01-02 00:00 at -03:30 is 2024-01-02 00:00 here; at +00:00 it is
  // 2024-01-01 20:30.
  TSQLTimeStamp L;
  TDataConverters::SQLTimeStampOffsetToLocal(Z, L);
  EXPECT_TRUE(SameStamp(L, Stamp(2024, 1, 2)));
  TDataConverters::SQLTimeStampOffsetToLocal(Zoned(Stamp(2024, 1, 2), 0, 0), L);
  // 00:00 at +00:00 is 03:30 before midnight at UTC-03:30, hence 2024-01-01 20:30.
  EXPECT_TRUE(SameStamp(L, Stamp(2024, 1, 1, 20, 30)));

  TSQLTimeStamp TS;
  TDataConverters::TimeStampToSQLTimeStamp(Packed(738887, 37230500), TS);
  EXPECT_TRUE(SameStamp(TS, Stamp(2024, 1, 2, 10, 20, 30, 500)));  // milliseconds
  // Day 0 and time -1 are no time stamp, and both throw EConvertError rather than return a status.
  EXPECT_THROW(TDataConverters::TimeStampToSQLTimeStamp(Packed(0, 5), TS), EConvertError);
  EXPECT_THROW(TDataConverters::TimeStampToSQLTimeStamp(Packed(738887, -1), TS), EConvertError);
}
