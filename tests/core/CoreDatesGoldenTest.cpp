// Date, time-zone and time stamp routines against tables computed with
// Python's datetime, zoneinfo, calendar and email.utils (gen/gen_coredates.py).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "core/CRDataUtils.h"
#include "core/CRFunctions.Date.h"
#include "core/CRTimeStamp.h"
#include "common/TestTools.h"
#include "rtl/DateUtils.h"

namespace {

using namespace ax;

// One row of the HTTP reading table: the input text, the date-time fields expected from it, the
// text TryParseHttpDateTime leaves behind, and the zone offset in minutes that ZoneOffsetDays
// reads from that rest.
struct HttpParseCase {
  const char* Text;
  int Y, M, D, H, N, S;
  const char* Rest;
  int ZoneMinutes;
};
struct HttpFormatCase {
  int Y, M, D, H, N, S;
  const char* Text;
};
// One zone case: a UTC instant and its local fields, the offset in seconds, an HTTP form of the
// instant, then the offset at local noon of that day, the zoned text expected for noon, and that
// noon converted to UTC (the N fields).
struct TzCase {
  const char* Zone;
  int UY, UM, UD, UH, UN, US;
  int LY, LM, LD, LH, LN, LS;
  int OffsetSeconds;
  const char* Http;
  int NoonOffsetSeconds;
  const char* NoonWithZone;
  int NY, NM, ND, NH, NN, NS;
};
// SpanSeconds is signed, so a case can move either way; the R fields hold the expected result.
struct AddCase {
  int Y, M, D, H, N, S;
  long long SpanSeconds;
  int RY, RM, RD, RH, RN, RS;
};
// Day is the expected day of the month for the given weekday and week number.
struct NthCase {
  int Y, M, DayOfWeek, Week, Day;
};
// A timestamp with a zone, the UTC fields expected from it (U), and the fields expected when the
// same clock reading is taken as UTC and moved into the zone (F).
struct ShiftCase {
  int Y, M, D, H, N, S;
  int ZoneHour, ZoneMinute;
  int UY, UM, UD, UH, UN, US;
  int FY, FM, FD, FH, FN, FS;
};
// Days and MSec are the two 32-bit halves of a packed timestamp; the rest is the value it should
// decode to.
struct PackedCase {
  int Days, MSec;
  int Y, M, D, H, N, S, MS;
};
// Rows with Valid false expect TryMakeDate to fail; otherwise Days is the exact serial it must
// give.
struct MakeDateCase {
  int Y, M, D;
  bool Valid;
  int Days;
};

#include "gen/CoreDatesGolden.inc"

// The fields of a date-time, to the second, as one comparable text.
std::string Fields(TDateTime V) {
  uint16_t Y, Mo, D, H, N, S, MS;
  DecodeDateTime(V, Y, Mo, D, H, N, S, MS);
  char Buf[64];
  // Milliseconds are part of the text, so a value carrying a stray fraction of a second fails
  // against fields given with MS 0.
  std::snprintf(Buf, sizeof Buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", Y, Mo, D, H, N, S, MS);
  return Buf;
}
// Builds the same text from loose numbers, so a decoded value and the expected fields compare as
// strings and a failure prints both readably.
std::string Fields(int Y, int Mo, int D, int H, int N, int S, int MS = 0) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", Y, Mo, D, H, N, S, MS);
  return Buf;
}
std::string Fields(const TSQLTimeStamp& T) {
  // Fraction goes into the millisecond slot as it stands; the zone-shift cases carry 7 there and
  // expect it back unchanged.
  return Fields(T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second, int(T.Fraction));
}

using testtools::TZoneScope;

TEST(CoreDatesGolden, HttpDatesReadLikeEmailUtils) {
  for (const auto& C : kHttpParseCases) {
    SCOPED_TRACE(C.Text);
    AnsiString S = C.Text;
    // -1 is a sentinel: a parse that reports success without writing V shows up as a wrong date.
    TDateTime V = -1;
    ASSERT_TRUE(TryParseHttpDateTime(S, V));
    EXPECT_EQ(Fields(V), Fields(C.Y, C.M, C.D, C.H, C.N, C.S));
    // On success S keeps only the text after the date, which is where the zone name or offset
    // stays.
    EXPECT_EQ(S, C.Rest);
    EXPECT_EQ(Fields(ParseHttpDateTime(C.Text)), Fields(C.Y, C.M, C.D, C.H, C.N, C.S));
    // ZoneOffsetDays returns a fraction of a day, so times 1440 gives minutes; "+0100" should give
    // 60/1440 of a day, 60 minutes.
    EXPECT_NEAR(ZoneOffsetDays(S) * 1440, C.ZoneMinutes, 1e-6);
  }
}

TEST(CoreDatesGolden, HttpDatesWriteLikeEmailUtils) {
  for (const auto& C : kHttpFormatCases) {
    TDateTime V = EncodeDateTime(uint16_t(C.Y), uint16_t(C.M), uint16_t(C.D), uint16_t(C.H),
                                 uint16_t(C.N), uint16_t(C.S), 0);
    EXPECT_EQ(FormatHttpDateTime(V), C.Text);
    // And the text reads back to the same value.
    EXPECT_EQ(Fields(ParseHttpDateTime(C.Text)), Fields(V));
  }
}

TEST(CoreDatesGolden, LocalTimeFollowsTheOffsetOfTheInstant) {
  for (const auto& C : kTzCases) {
    SCOPED_TRACE(std::string(C.Zone) + " " + C.Http);
    TZoneScope Tz(C.Zone);
    TDateTime Utc = EncodeDateTime(uint16_t(C.UY), uint16_t(C.UM), uint16_t(C.UD), uint16_t(C.UH),
                                   uint16_t(C.UN), uint16_t(C.US), 0);
    const std::string Local = Fields(C.LY, C.LM, C.LD, C.LH, C.LN, C.LS);
    EXPECT_EQ(Fields(UtcToLocalDateTime(Utc)), Local);
    EXPECT_EQ(Fields(ParseHttpDateTimeLocal(C.Http)), Local);

    // Local noon of that day: the zone of that date, not of today.
    TDateTime Noon = EncodeDateTime(uint16_t(C.LY), uint16_t(C.LM), uint16_t(C.LD), 12, 0, 0, 0);
    EXPECT_EQ(FormatDateTimeWithZone(Noon, true), C.NoonWithZone);
    TSQLTimeStampOffset TS;
    SQLTimeStampOffsetFromDateTime(TS, Noon);
    const int Minutes = C.NoonOffsetSeconds / 60;
    // The test expects the sign in ZoneHour and the size of the minutes in ZoneMinute, so an
    // offset of ZoneHour -5, ZoneMinute 30 is rebuilt as -300 - 30 = -330 minutes.
    EXPECT_EQ(TS.ZoneHour * 60 + (TS.ZoneHour < 0 ? -TS.ZoneMinute : TS.ZoneMinute), Minutes);
    EXPECT_EQ(Fields(SQLTimeStampOffsetToUTC(TS)), Fields(C.NY, C.NM, C.ND, C.NH, C.NN, C.NS));
    // Moving the UTC noon fields back into the same zone must land on local noon again, closing
    // the round trip.
    EXPECT_EQ(Fields(SQLTimeStampOffsetFromUTC(TSQLTimeStampOffset{
                  uint16_t(C.NY), uint16_t(C.NM), uint16_t(C.ND), uint16_t(C.NH), uint16_t(C.NN),
                  0, 0, TS.ZoneHour, TS.ZoneMinute})),
              Fields(C.LY, C.LM, C.LD, 12, 0, 0));
  }
}

TEST(CoreDatesGolden, AddDateTimeMovesAcrossDayZero) {
  for (const auto& C : kAddCases) {
    TDateTime Base = EncodeDateTime(uint16_t(C.Y), uint16_t(C.M), uint16_t(C.D), uint16_t(C.H),
                                    uint16_t(C.N), uint16_t(C.S), 0);
    SCOPED_TRACE(Fields(Base) + " + " + std::to_string(C.SpanSeconds) + " s");
    // The span is passed as a fraction of a day: 43200 s, half a day, becomes 0.5.
    EXPECT_EQ(Fields(AddDateTime(Base, double(C.SpanSeconds) / SecsPerDay)),
              Fields(C.RY, C.RM, C.RD, C.RH, C.RN, C.RS));
  }
}

TEST(CoreDatesGolden, NthWeekdayOfMonthMatchesCalendar) {
  for (const auto& C : kNthCases) {
    // Each case asks for 07:30:00, so the check also covers the time being set on the chosen day.
    TDateTime V = NthWeekdayOfMonth(uint16_t(C.Y), uint16_t(C.M), C.DayOfWeek, C.Week, 7, 30, 0, 0);
    EXPECT_EQ(Fields(V), Fields(C.Y, C.M, C.Day, 7, 30, 0))
        << C.Y << "-" << C.M << " weekday " << C.DayOfWeek << " week " << C.Week;
  }
}

TEST(CoreDatesGolden, ZoneShiftsMatchDatetime) {
  for (const auto& C : kShiftCases) {
    // Every case sets fraction 7 to check that it passes through both shifts unchanged.
    TSQLTimeStampOffset TS{uint16_t(C.Y), uint16_t(C.M), uint16_t(C.D), uint16_t(C.H),
                           uint16_t(C.N), uint16_t(C.S), 7, int16_t(C.ZoneHour),
                           int16_t(C.ZoneMinute)};
    SCOPED_TRACE(Fields(C.Y, C.M, C.D, C.H, C.N, C.S) + " zone " + std::to_string(C.ZoneHour) +
                 ":" + std::to_string(C.ZoneMinute));
    EXPECT_TRUE(IsValidSQLTimeStampOffset(TS));
    EXPECT_EQ(Fields(SQLTimeStampOffsetToUTC(TS)), Fields(C.UY, C.UM, C.UD, C.UH, C.UN, C.US, 7));
    EXPECT_EQ(Fields(SQLTimeStampOffsetFromUTC(TS)),
              Fields(C.FY, C.FM, C.FD, C.FH, C.FN, C.FS, 7));
    // The same instant written in UTC compares equal.
    TSQLTimeStamp U = SQLTimeStampOffsetToUTC(TS);
    TSQLTimeStampOffset AtUtc{U.Year, U.Month, U.Day, U.Hour, U.Minute, U.Second, U.Fraction, 0, 0};
    EXPECT_EQ(CompareSQLTimeStampOffsets(TS, AtUtc), 0);
  }
}

TEST(CoreDatesGolden, PackedTimeStampsMatchOrdinals) {
  for (const auto& C : kPackedCases) {
    // Days goes to the high 32 bits and MSec to the low ones; casting each through uint32_t first
    // keeps a negative day from spreading sign bits over the milliseconds.
    int64_t Packed = int64_t((uint64_t(uint32_t(C.Days)) << 32) | uint32_t(C.MSec));
    EXPECT_EQ(Fields(PackedTimeStampToDateTime(Packed)), Fields(C.Y, C.M, C.D, C.H, C.N, C.S, C.MS))
        << "day " << C.Days << " ms " << C.MSec;
  }
}

TEST(CoreDatesGolden, MakeDateMatchesDatetime) {
  for (const auto& C : kMakeDateCases) {
    // -12345 is a sentinel: a failed TryMakeDate must leave V as it was, and a successful one must
    // give exactly the day count as a whole number.
    TDateTime V = -12345;
    bool Ok = TryMakeDate(C.Y, C.M, C.D, V);
    EXPECT_EQ(Ok, C.Valid) << C.Y << "-" << C.M << "-" << C.D;
    EXPECT_EQ(V, Ok ? double(C.Days) : -12345.0) << C.Y << "-" << C.M << "-" << C.D;
  }
}

TEST(CoreDatesGolden, OffsetMinutesTruncateTowardZero) {
  // Local time 1 h 0 min 30 s behind UTC: -3630 s is -60 minutes, not -61.
  TZoneScope Tz("XXX1:00:30");
  EXPECT_EQ(GetUtcOffsetSeconds(), -3630);
  EXPECT_EQ(GetUtcOffsetMinutes(), -60);
}

}  // namespace
