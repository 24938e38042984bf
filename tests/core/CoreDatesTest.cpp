// Date, time and time-zone routines of CRFunctions: the edge cases of the
// internet date reader and writer, zone offsets and day arithmetic.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/CRFunctions.Date.h"
#include "rtl/DateUtils.h"

namespace {

using namespace ax;

// Shows seconds only; the milliseconds from DecodeDateTime are dropped, so 08:49:37.999 prints as
// 08:49:37.
std::string Text(TDateTime V) {
  uint16_t Y, Mo, D, H, N, S, MS;
  DecodeDateTime(V, Y, Mo, D, H, N, S, MS);
  char Buf[40];
  std::snprintf(Buf, sizeof Buf, "%04u-%02u-%02u %02u:%02u:%02u", Y, Mo, D, H, N, S);
  return Buf;
}

TEST(CoreDates, HttpDateReadingTable) {
  // Value and Rest are read only when Ok; failing rows leave them null.
  struct Case {
    const char* In;
    bool Ok;
    const char* Value;  // when Ok
    const char* Rest;
  } Cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, "1994-11-06 08:49:37", "GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, "1994-11-06 08:49:37", "GMT"},
      {"Sun Nov  6 08:49:37 1994", true, "1994-11-06 08:49:37", ""},
      {"Sun,06 Nov 1994 08:49:37 GMT", true, "1994-11-06 08:49:37", "GMT"},
      {"sun, 06 nov 1994 08:49:37 gmt", true, "1994-11-06 08:49:37", "gmt"},
      {"  06 Nov 1994 08:49:37 +0100  ", true, "1994-11-06 08:49:37", "+0100"},
      {"06 Nov 49 10:00:00", true, "2049-11-06 10:00:00", ""},
      {"06 Nov 50 10:00:00", true, "1950-11-06 10:00:00", ""},
      {"06 Nov 107 10:00:00", true, "2007-11-06 10:00:00", ""},
      {"06 Nov 2007 10:00:00 PM GMT", true, "2007-11-06 22:00:00", ""},
      {"06 Nov 2007 12:30:00 AM", true, "2007-11-06 00:30:00", ""},
      {"06 Nov 2007 12:30:00 PM", true, "2007-11-06 12:30:00", ""},
      {"06 Nov 1994", true, "1994-11-06 00:00:00", ""},
      {"Nov 6 1994 08:49:37", true, "1994-11-06 08:49:37", ""},
      {"06 Nov 1994 08.49.37 GMT", true, "1994-11-06 08:49:37", "GMT"},
      {"06 Okt 1994 08:49:37", true, "1994-10-06 08:49:37", ""},
      {"06 f\xC3\xA9v 1994 08:49:37", true, "1994-02-06 08:49:37", ""},
      {"06 Sept 1994 08:49:37", true, "1994-09-06 08:49:37", ""},
      // Zone names holding the letters AM or PM are no markers.
      {"Sun, 06 Nov 1994 08:49:37 PMDT", true, "1994-11-06 08:49:37", "PMDT"},
      {"Sun, 06 Nov 1994 08:49:37 AMST", true, "1994-11-06 08:49:37", "AMST"},
      {"06 Foo 1994 08:49:37 GMT", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
      {"   ", false, nullptr, nullptr},
      {"31 Feb 1994 08:49:37", false, nullptr, nullptr},
      {"06 Nov 1994 25:00:00", false, nullptr, nullptr},
      {"06 Nov 99999 10:00:00", false, nullptr, nullptr},
      {"06 Nov 65537 10:00:00", false, nullptr, nullptr},
      {"06 Nov 1994 08:61:00", false, nullptr, nullptr},
      {"Sun Nov 6 08:49:37 xyz", false, nullptr, nullptr},
  };
  // In the table, two-digit years 0 to 49 go to 20xx and 50 to 99 to 19xx, a three-digit year
  // counts from 1900 (107 is 2007), 12 with AM is hour 0, and a zone name holding AM or PM is not
  // taken as a marker.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.In);
    AnsiString S = C.In;
    // 123 is a sentinel: every failing row expects V reset to 0.0, not left as it was.
    TDateTime V = 123;
    ASSERT_EQ(TryParseHttpDateTime(S, V), C.Ok);
    if (C.Ok) {
      EXPECT_EQ(Text(V), C.Value);
      // The rest is trimmed: "  06 Nov 1994 08:49:37 +0100  " leaves "+0100".
      EXPECT_EQ(S, C.Rest);
    } else {
      EXPECT_EQ(V, 0.0);
      // ParseHttpDateTime gives 0.0 for unreadable text, the same value the failing Try form
      // leaves.
      EXPECT_EQ(ParseHttpDateTime(C.In), 0.0);
    }
  }
}

TEST(CoreDates, ZoneOffsetDaysTable) {
  struct Case {
    const char* Zone;
    double Minutes;
  } Cases[] = {
      {"+01:00", 60}, {"+01", 60},     {"+0100", 60},   {"-0530", -330}, {" -0530 rest", -330},
      {"+2500", 0},   {"+1x00", 0},    {"", 0},         {"XYZ", 0},      {"GMT", 0},
      {"EST", 660},   {"cst", 630},    {"IST", 60},     {"MST", -420},   {"NPT", 345},
      {"+0160", 0},   {"+12345", 0},   {"+-100", 0},    {"-", 0},        {"Z", 0},
  };
  // Numeric offsets are a sign, hours and optional minutes, with or without a colon; a malformed
  // one (hour 25, minute 60, five digits, a stray letter or sign) gives 0, and a leading space or
  // text after a space does not matter.
  for (const auto& C : Cases)
    EXPECT_NEAR(ZoneOffsetDays(C.Zone) * 1440, C.Minutes, 1e-9) << "'" << C.Zone << "'";
  EXPECT_EQ(ZoneNameToOffset("chadt"), "+1345");
  // A name that is not known gives "-0000".
  EXPECT_EQ(ZoneNameToOffset("nowhere"), "-0000");
}

TEST(CoreDates, NameIndexes) {
  // Only three-letter day names count, with Sunday as 1 and Saturday as 7; the full "Sunday" gives
  // 0.
  EXPECT_EQ(DayNameIndex("sun"), 1);
  EXPECT_EQ(DayNameIndex("SAT"), 7);
  EXPECT_EQ(DayNameIndex("Sunday"), 0);
  EXPECT_EQ(MonthNameIndex("jan"), 1);
  EXPECT_EQ(MonthNameIndex("JULY"), 7);
  // Month names match without regard to case, including short forms from other languages and
  // non-ASCII capitals; empty text or a trailing space gives 0.
  EXPECT_EQ(MonthNameIndex("Mrz"), 3);
  EXPECT_EQ(MonthNameIndex("MEI"), 5);
  EXPECT_EQ(MonthNameIndex("avg"), 8);
  EXPECT_EQ(MonthNameIndex("ao\xC3\xBBt"), 8);
  EXPECT_EQ(MonthNameIndex("D\xC3\x89" "C"), 12);
  EXPECT_EQ(MonthNameIndex(""), 0);
  EXPECT_EQ(MonthNameIndex("Jun "), 0);
}

TEST(CoreDates, Writing) {
  // Milliseconds are dropped, not rounded: 37.999 s is written as 37.
  EXPECT_EQ(FormatHttpDateTime(EncodeDateTime(1994, 11, 6, 8, 49, 37, 999)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  // The year is written without leading zeros (weekday from Python datetime).
  EXPECT_EQ(FormatHttpDateTime(EncodeDateTime(987, 1, 2, 3, 4, 5, 0)),
            "Tue, 02 Jan 987 03:04:05 GMT");
  struct {
    int32_t Minutes;
    bool Gmt;
    const char* Text;
  } Zones[] = {{0, true, "GMT"}, {0, false, "+0000"}, {60, true, "+0100"},
               {-330, false, "-0530"}, {765, true, "+1245"}, {-59, true, "-0059"}};
  // "GMT" stands in only for a zero offset and only when Gmt is true; an offset under an hour
  // keeps its sign, so -59 gives "-0059".
  for (const auto& Z : Zones) EXPECT_EQ(FormatZoneOffset(Z.Minutes, Z.Gmt), Z.Text);
  EXPECT_EQ(TwoDigits(0), "00");
  EXPECT_EQ(TwoDigits(7), "07");
  EXPECT_EQ(TwoDigits(99), "99");
  EXPECT_EQ(CacheMetadataToText(cmHour), "Hour");
  EXPECT_EQ(CacheMetadataToText(cmDay), "Day");
  EXPECT_EQ(CacheMetadataToText(cmMonth), "Month");
  EXPECT_EQ(CacheMetadataToText(cmTrue), "True");
  EXPECT_EQ(CacheMetadataToText(cmFalse), "False");
  // A value outside the named ones reads as "False".
  EXPECT_EQ(CacheMetadataToText(TCacheMetadata(42)), "False");
}

TEST(CoreDates, AddDateTimeAroundDayZeroAndClamp) {
  // The fraction is the time of day whatever the sign of the day: -1.25 is day -1 at 06:00, and 12
  // h later it is day -1 at 18:00, written -1.75; from -1.75, 12 h more passes midnight into day 0
  // at 06:00, written 0.25.
  EXPECT_DOUBLE_EQ(AddDateTime(-1.25, 0.5), -1.75);
  EXPECT_DOUBLE_EQ(AddDateTime(-1.25, -0.5), -2.75);
  EXPECT_DOUBLE_EQ(AddDateTime(-1.75, 0.5), 0.25);
  EXPECT_DOUBLE_EQ(AddDateTime(0.25, -0.5), -1.75);
  // A move below day -693593 stops at the last moment of that day, -693593.99999999; a move that
  // stays in range is plain subtraction, 10.5 - 3 = 7.5.
  EXPECT_DOUBLE_EQ(AddDateTimeClamped(-693593.5, -3.0), -693593.99999999);
  EXPECT_DOUBLE_EQ(AddDateTimeClamped(10.5, -3.0), 7.5);
}

TEST(CoreDates, NthWeekdayOfMonth) {
  // Weekday 0 is Sunday here: week 2 gives 10 March 2024 and week 5 gives 31 March 2024, each at
  // the requested time.
  EXPECT_EQ(Text(NthWeekdayOfMonth(2024, 3, 0, 2, 2, 0, 0, 0)), "2024-03-10 02:00:00");
  EXPECT_EQ(Text(NthWeekdayOfMonth(2024, 3, 0, 5, 2, 0, 0, 0)), "2024-03-31 02:00:00");
  // A month of 13 or an hour of 24 raises EConvertError.
  EXPECT_THROW(NthWeekdayOfMonth(2024, 13, 0, 1, 0, 0, 0, 0), EConvertError);
  EXPECT_THROW(NthWeekdayOfMonth(2024, 3, 0, 1, 24, 0, 0, 0), EConvertError);
  // Out-of-range weeks and weekdays stay arithmetic, without overflow.
  EXPECT_NO_THROW(NthWeekdayOfMonth(2024, 3, INT32_MIN, INT32_MIN, 0, 0, 0, 0));
}

}  // namespace
