// SQL time stamps: conversions, validation, parsing, the variant kinds and
// formatting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/CRTimeStamp.h"
#include "core/CRTimeStampFormat.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"

namespace {

using namespace ax;

// The process defaults that the module sets at load.
TFormatSettings ModuleSettings() {
  TFormatSettings S;
  S.ThousandSeparator = ' ';
  S.DecimalSeparator = '.';
  S.DateSeparator = '-';
  S.TimeSeparator = ':';
  S.ShortDateFormat = "yyyy-mm-dd";
  S.LongTimeFormat = "hh:mm:ss";
  return S;
}

// Runs with the module's process defaults and restores the previous ones.
class SQLTimeStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved_ = FormatSettings();
    FormatSettings() = ModuleSettings();
  }
  void TearDown() override { FormatSettings() = Saved_; }

 private:
  TFormatSettings Saved_;
};

// Stamp narrows each int to uint16_t, so a negative or over-65535 argument wraps; F stays a full
// uint32_t so tests can pass fractions wider than 16 bits, such as 65536 + 5 or 0xFFFFFFFF.
TSQLTimeStamp Stamp(int Y, int Mo, int D, int H = 0, int N = 0, int S = 0, uint32_t F = 0) {
  return TSQLTimeStamp{uint16_t(Y), uint16_t(Mo), uint16_t(D), uint16_t(H),
                       uint16_t(N), uint16_t(S),  F};
}

// Offset copies every field of T and appends the zone as int16_t; when ZH is zero, ZM carries the
// sign on its own, as in (0, -30).
TSQLTimeStampOffset Offset(const TSQLTimeStamp& T, int ZH, int ZM) {
  return TSQLTimeStampOffset{T.Year,   T.Month,    T.Day,       T.Hour, T.Minute,
                             T.Second, T.Fraction, int16_t(ZH), int16_t(ZM)};
}

// Same compares the whole object as raw bytes, so every field, Fraction included, must match
// exactly.
bool Same(const TSQLTimeStamp& A, const TSQLTimeStamp& B) {
  return std::memcmp(&A, &B, sizeof A) == 0;
}

TEST_F(SQLTimeStampTest, DateTimeRoundTrip) {
  // The day count starts at 1899-12-30 and the fraction is the time of day, so 45000.5 lands on
  // 2023-03-15 at noon.
  TSQLTimeStamp T = SQLTimeStampFromDateTime(45000.5);
  EXPECT_TRUE(Same(T, Stamp(2023, 3, 15, 12)));
  EXPECT_DOUBLE_EQ(SQLTimeStampAsDateTime(T), 45000.5);
  // An all-zero stamp maps to 0.0 instead of throwing, though month 0 and day 0 are no calendar
  // date.
  EXPECT_DOUBLE_EQ(SQLTimeStampAsDateTime(TSQLTimeStamp{}), 0.0);
  // -1.25 splits into day -1 (1899-12-29) and a magnitude of .25 (06:00), so the time counts
  // forward from that day rather than back to 1899-12-28 18:00.
  EXPECT_TRUE(Same(SQLTimeStampFromDateTime(-1.25), Stamp(1899, 12, 29, 6)));
  EXPECT_DOUBLE_EQ(SQLTimeStampAsDateTime(Stamp(1899, 12, 29, 6)), -1.25);
  // Rounded to the millisecond, across midnight too.
  EXPECT_TRUE(Same(SQLTimeStampFromDateTime(EncodeDate(2024, 2, 29) + 0.999999999),
                   Stamp(2024, 3, 1)));
  // 678 ms survives the round trip as Fraction 678.
  EXPECT_TRUE(Same(SQLTimeStampFromDateTime(EncodeDateTime(2024, 1, 2, 3, 4, 5, 678)),
                   Stamp(2024, 1, 2, 3, 4, 5, 678)));
  // A time without a date is a time of day.
  EXPECT_DOUBLE_EQ(SQLTimeStampAsDateTime(Stamp(0, 0, 0, 18)), 0.75);
}

TEST_F(SQLTimeStampTest, NegativeDatesRoundTheirTimeOfDay) {
  // Before 1899-12-30 the integer part is the day and the magnitude of the
  // fraction its time: a time that rounds up to midnight moves to the next
  // calendar day, as it does for positive dates.
  struct Case { double DT; TSQLTimeStamp T; } Cases[] = {
      {-1.9999999999, Stamp(1899, 12, 30)},
      {-2.9999999999, Stamp(1899, 12, 29)},
      {-1.25, Stamp(1899, 12, 29, 6)},
      {-1.99999, Stamp(1899, 12, 29, 23, 59, 59, 136)},
      {-2.0000000001, Stamp(1899, 12, 28)},
      {-0.5, Stamp(1899, 12, 30, 12)},
      {-0.9999999999, Stamp(1899, 12, 31)},
      {2.9999999999, Stamp(1900, 1, 2)},
      {-36522.000005, Stamp(1800, 1, 1, 0, 0, 0, 432)},
  };
  // For -1.99999 the fraction .99999 is 86399.136 s, which gives 23:59:59.136. For -36522.000005
  // the fraction .000005 is 0.432 s, which gives 432 ms on 1800-01-01.
  for (const auto& C : Cases) {
    const TSQLTimeStamp T = SQLTimeStampFromDateTime(C.DT);
    EXPECT_TRUE(Same(T, C.T)) << C.DT << ": " << T.Year << "-" << T.Month << "-" << T.Day << " "
                              << T.Hour << ":" << T.Minute << ":" << T.Second << "." << T.Fraction;
  }
  // Converting to a date-time validates the date: April has 30 days, so the 31st throws
  // EConvertError.
  EXPECT_THROW(SQLTimeStampAsDateTime(Stamp(2024, 4, 31)), EConvertError);
  // Fraction counts milliseconds: more is no time, whatever its low 16 bits.
  EXPECT_THROW(SQLTimeStampAsDateTime(Stamp(2024, 4, 1, 0, 0, 0, 65536 + 5)), EConvertError);
  // 1000 is the first rejected value, so the accepted fraction range is 0 to 999.
  EXPECT_THROW(SQLTimeStampAsDateTime(Stamp(2024, 4, 1, 0, 0, 0, 1000)), EConvertError);
}

TEST_F(SQLTimeStampTest, ComparisonsAndEmptiness) {
  // The result is -1, 0 or 1, compared field by field from Year down to Fraction; 5 ms against 7
  // ms gives -1.
  EXPECT_EQ(CompareSQLTimeStamps(Stamp(2024, 1, 1, 0, 0, 0, 5), Stamp(2024, 1, 1, 0, 0, 0, 7)), -1);
  EXPECT_EQ(CompareSQLTimeStamps(Stamp(2025, 1, 1), Stamp(2024, 12, 31, 23)), 1);
  // Comparison does no validation: a fraction of 0xFFFFFFFF simply compares greater than 0.
  EXPECT_EQ(CompareSQLTimeStamps(Stamp(2024, 1, 1, 0, 0, 0, 0xFFFFFFFF), Stamp(2024, 1, 1)), 1);
  // Offsets are compared as instants: 10:00 at +02:00 and 08:00 at +00:00 are both 08:00 UTC, so
  // they are equal.
  EXPECT_EQ(CompareSQLTimeStampOffsets(Offset(Stamp(2024, 1, 1, 10), 2, 0),
                                       Offset(Stamp(2024, 1, 1, 8), 0, 0)),
            0);
  // 10:00 at +03:00 is 07:00 UTC, an hour before 08:00 UTC, so the result is negative.
  EXPECT_LT(CompareSQLTimeStampOffsets(Offset(Stamp(2024, 1, 1, 10), 3, 0),
                                       Offset(Stamp(2024, 1, 1, 8), 0, 0)),
            0);
  EXPECT_TRUE(IsSQLTimeStampEmpty(TSQLTimeStamp{}));
  // Emptiness means every field is zero, so one millisecond is enough to make a stamp non-empty.
  EXPECT_FALSE(IsSQLTimeStampEmpty(Stamp(0, 0, 0, 0, 0, 0, 1)));
  EXPECT_TRUE(IsSQLTimeStampOffsetEmpty(TSQLTimeStampOffset{}));
  // The zone fields count toward emptiness: a zero date-time with zone minute -30 is not empty.
  EXPECT_FALSE(IsSQLTimeStampOffsetEmpty(Offset(TSQLTimeStamp{}, 0, -30)));
  // The zone is ignored here: 12:00 at +05:30 still gives 45000.5, the local wall time and not
  // UTC.
  EXPECT_DOUBLE_EQ(SQLTimeStampOffsetAsDateTime(Offset(Stamp(2023, 3, 15, 12), 5, 30)), 45000.5);
}

TEST_F(SQLTimeStampTest, ZoneShifts) {
  auto Utc = [](const TSQLTimeStamp& T, int ZH, int ZM) {
    return SQLTimeStampOffsetToUTC(Offset(T, ZH, ZM));
  };
  // UTC is the local time minus the offset: 00:30 at +01:00 becomes 23:30 on the previous day,
  // across the year boundary.
  EXPECT_TRUE(Same(Utc(Stamp(2024, 1, 1, 0, 30), 1, 0), Stamp(2023, 12, 31, 23, 30)));
  EXPECT_TRUE(Same(Utc(Stamp(2024, 1, 1, 23, 30), -1, 0), Stamp(2024, 1, 2, 0, 30)));
  // With hour -5 the positive minute 30 still counts as negative: 12:00 minus -5:30 gives 17:30.
  // Seconds and fraction pass through unchanged.
  EXPECT_TRUE(Same(Utc(Stamp(2024, 1, 1, 12, 0, 9, 8), -5, 30), Stamp(2024, 1, 1, 17, 30, 9, 8)));
  // +00:30 and -00:30 move in opposite directions, and back again.
  EXPECT_TRUE(Same(Utc(Stamp(2024, 1, 1, 12), 0, 30), Stamp(2024, 1, 1, 11, 30)));
  EXPECT_TRUE(Same(Utc(Stamp(2024, 1, 1, 12), 0, -30), Stamp(2024, 1, 1, 12, 30)));
  // FromUTC applies the opposite shift: UTC 12:00 with +00:30 gives 12:30 local.
  EXPECT_TRUE(Same(SQLTimeStampOffsetFromUTC(Offset(Stamp(2024, 1, 1, 12), 0, 30)),
                   Stamp(2024, 1, 1, 12, 30)));
  EXPECT_TRUE(Same(SQLTimeStampOffsetFromUTC(Offset(Stamp(2024, 1, 1, 12), 0, -30)),
                   Stamp(2024, 1, 1, 11, 30)));
  // Without an offset nothing is looked at, even an impossible date.
  EXPECT_TRUE(Same(Utc(Stamp(2024, 2, 31), 0, 0), Stamp(2024, 2, 31)));
  // A nonzero offset makes the date get checked, so February 31st throws.
  EXPECT_THROW(Utc(Stamp(2024, 2, 31), 1, 0), EConvertError);
  // Hostile offsets carry over as many days as needed or fail cleanly.
  EXPECT_TRUE(Same(Utc(Stamp(2024, 1, 10), 240, 0), Stamp(2023, 12, 31)));
  // Shifting 0001-01-01 back an hour, or 9999-12-31 23:00 forward two hours, leaves the range of
  // years 1 to 9999, and both raise EConvertError.
  EXPECT_THROW(Utc(Stamp(1, 1, 1), 1, 0), EConvertError);
  EXPECT_THROW(Utc(Stamp(9999, 12, 31, 23), -2, 0), EConvertError);
}

TEST_F(SQLTimeStampTest, Validation) {
  struct Case {
    TSQLTimeStamp T;
    // Valid and Checks are kept apart because the predicate and the checker disagree when the date
    // is partly zero. A zero date with a time is invalid yet passes the check, while a date with
    // year 0 is valid yet fails the check.
    bool Valid, Checks;
  } Cases[] = {
      {Stamp(2024, 2, 29, 23, 59, 59), true, true},
      {Stamp(2023, 2, 29), false, false},
      {Stamp(2024, 4, 31), false, false},
      {Stamp(2024, 13, 1), false, false},
      {Stamp(2024, 1, 0), false, false},
      {Stamp(2024, 1, 1, 24), false, false},
      {Stamp(2024, 1, 1, 0, 60), false, false},
      {Stamp(2024, 1, 1, 0, 0, 60), false, false},
      {Stamp(0, 0, 0, 0, 0, 0, 5), false, true},  // only a fraction
      {Stamp(2024, 1, 1), true, true},            // a date at midnight
      {Stamp(0, 0, 0, 13, 5), false, true},       // a time without date
      {Stamp(0, 1, 1), true, false},              // the year is not tested there
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(IsValidSQLTimeStamp(C.T), C.Valid);
    if (C.Checks) {
      EXPECT_NO_THROW(CheckSQLTimeStamp(C.T));
    } else {
      EXPECT_THROW(CheckSQLTimeStamp(C.T), EConvertError);
    }
  }
  try {
    // Besides the exception type, the message text is fixed and asserted here.
    CheckSQLTimeStamp(Stamp(2024, 4, 31));
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "Invalid SQL date/time values");
  }
  // D is 2024-01-01 10:00, a valid local time, so each zone case below turns only on the zone
  // fields.
  const TSQLTimeStamp D = Stamp(2024, 1, 1, 10);
  struct ZCase {
    int ZH, ZM;
    // Valid and Validates differ for -13:00 and -14:00: the predicate accepts hours -12 to +14,
    // while the validator also takes -13 and -14. Both reject -15, any minute past +14:00, minute
    // 60, and zone-minute -60 when the hour is zero.
    bool Valid, Validates;
  } Zones[] = {{14, 0, true, true},   {14, 1, false, false}, {-12, 0, true, true},
               {-13, 0, false, true}, {-14, 0, false, true}, {-15, 0, false, false},
               {5, 59, true, true},   {5, 60, false, false}, {0, -30, true, true},
               {0, -60, false, false}, {0, -3000, false, false}};
  for (const auto& Z : Zones) {
    // The trace labels each failure with the zone that caused it.
    SCOPED_TRACE(std::to_string(Z.ZH) + ":" + std::to_string(Z.ZM));
    EXPECT_EQ(IsValidSQLTimeStampOffset(Offset(D, Z.ZH, Z.ZM)), Z.Valid);
    if (Z.Validates) {
      EXPECT_NO_THROW(ValidateSQLTimeStampOffset(Offset(D, Z.ZH, Z.ZM)));
    } else {
      EXPECT_THROW(ValidateSQLTimeStampOffset(Offset(D, Z.ZH, Z.ZM)), EConvertError);
    }
  }
  // A bad time is not hidden by a zone whose minutes cancel it in a sum.
  EXPECT_THROW(ValidateSQLTimeStampOffset(Offset(Stamp(0, 0, 0, 0, 0, 60), 0, -60)),
               EConvertError);
  // An all-zero offset stamp validates even though its month and day are zero.
  EXPECT_NO_THROW(ValidateSQLTimeStampOffset(TSQLTimeStampOffset{}));
}

TEST_F(SQLTimeStampTest, ParsingPlain) {
  struct Case {
    const char* Text;
    // Digits is how many fraction digits are kept. The kept digits are right-padded with zeros to
    // that width and read as an integer: ".5" with 3 gives 500, ".000123456" with 6 gives 000123,
    // which is 123. The 13-digit case reads 4,999,999,999, which is past the uint32 maximum of
    // 4,294,967,295.
    int32_t Digits;
    bool Ok;
    TSQLTimeStamp T;
  } Cases[] = {
      {"2024-03-01 13:45:10", 3, true, Stamp(2024, 3, 1, 13, 45, 10)},
      {"2024-03-01 13:45:10.5", 3, true, Stamp(2024, 3, 1, 13, 45, 10, 500)},
      {"2024-03-01 13:45:10.123", 3, true, Stamp(2024, 3, 1, 13, 45, 10, 123)},
      // Digits beyond the asked count are cut.
      {"2024-03-01 13:45:10.1234567", 3, true, Stamp(2024, 3, 1, 13, 45, 10, 123)},
      {"2024-03-01 13:45:10.0001", 3, true, Stamp(2024, 3, 1, 13, 45, 10, 0)},
      {"2024-03-01 13:45:10.000123456", 6, true, Stamp(2024, 3, 1, 13, 45, 10, 123)},
      {"2024-03-01 01:02:03.0009", 4, true, Stamp(2024, 3, 1, 1, 2, 3, 9)},
      {"2024-03-01 13:45:10.0004999999999", 13, false, TSQLTimeStamp{}},  // beyond 32 bits
      {"2024-03-01", 3, true, Stamp(2024, 3, 1)},
      {"2024-02-30 10:00:00", 3, false, TSQLTimeStamp{}},
      {"not a date", 3, false, TSQLTimeStamp{}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    // T is preset to a non-zero stamp to show what each call writes: every failing case leaves T
    // zero-filled.
    TSQLTimeStamp T = Stamp(1, 2, 3);
    EXPECT_EQ(TryParseSQLTimeStamp(C.Text, T, C.Digits), C.Ok);
    EXPECT_TRUE(Same(T, C.T)) << T.Year << "-" << T.Month << "-" << T.Day << " " << T.Fraction;
    if (C.Ok) {
      // Parse agrees with TryParse and throws EConvertError wherever TryParse returns false.
      EXPECT_TRUE(Same(ParseSQLTimeStamp(C.Text, C.Digits), C.T));
    } else {
      EXPECT_THROW(ParseSQLTimeStamp(C.Text, C.Digits), EConvertError);
    }
  }
  TSQLTimeStamp T = Stamp(1, 2, 3);
  // An empty string returns false before T is touched, so the preset value survives.
  EXPECT_FALSE(TryParseSQLTimeStamp("", T, 3));
  EXPECT_TRUE(Same(T, Stamp(1, 2, 3)));
  // The Fmt variant behaves differently on an empty string and clears T.
  EXPECT_FALSE(TryParseSQLTimeStampFmt("", T, FormatSettings(), 3));
  EXPECT_TRUE(IsSQLTimeStampEmpty(T));
  try {
    ParseSQLTimeStamp("x", 3);
    FAIL();
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "Could not parse SQL TimeStamp string");
  }
  // Other settings, in both the date-time and the fraction.
  TFormatSettings Us;
  // Us starts default-constructed and overrides only these four fields. With M/d/yyyy, "3/1/2024"
  // reads as March 1st, and ",25" with 3 digits pads to 250.
  Us.DateSeparator = '/';
  Us.ShortDateFormat = "M/d/yyyy";
  Us.TimeSeparator = '.';
  Us.DecimalSeparator = ',';
  EXPECT_TRUE(TryParseSQLTimeStampFmt("3/1/2024 13.45.10,25", T, Us, 3));
  EXPECT_TRUE(Same(T, Stamp(2024, 3, 1, 13, 45, 10, 250)));
  // Only the fraction is read: ".0001" with 4 digits gives 1, ".07" with 3 pads to 070 and gives
  // 70, a missing fraction gives 0, and 0 digits always give 0.
  EXPECT_EQ(ParseSQLTimeStampFraction("2024-03-01 13:45:10.0001", FormatSettings(), 4), 1u);
  EXPECT_EQ(ParseSQLTimeStampFraction("2024-03-01 1:05:00.07", FormatSettings(), 3), 70u);
  EXPECT_EQ(ParseSQLTimeStampFraction("2024-03-01 13:45:10", FormatSettings(), 3), 0u);
  EXPECT_EQ(ParseSQLTimeStampFraction("2024-03-01 13:45:10.5", FormatSettings(), 0), 0u);
}

TEST_F(SQLTimeStampTest, ParsingWithOffset) {
  struct Case {
    const char* Text;
    bool Ok;
    TSQLTimeStampOffset T;
  } Cases[] = {
      {"2024-03-01 13:45:10 +05:30", true, Offset(Stamp(2024, 3, 1, 13, 45, 10), 5, 30)},
      {"2024-03-01 13:45:10 -05:30", true, Offset(Stamp(2024, 3, 1, 13, 45, 10), -5, 30)},
      {"2024-03-01 13:45:10   +02:00", true, Offset(Stamp(2024, 3, 1, 13, 45, 10), 2, 0)},
      {"2024-03-01 13:45:10.25 +02:00", true, Offset(Stamp(2024, 3, 1, 13, 45, 10, 250), 2, 0)},
      // Under an hour the sign stays with the minutes.
      {"2024-03-01 13:45:10 -00:30", true, Offset(Stamp(2024, 3, 1, 13, 45, 10), 0, -30)},
      {"2024-03-01 13:45:10 +00:30", true, Offset(Stamp(2024, 3, 1, 13, 45, 10), 0, 30)},
      {"2024-03-01 13:45:10", true, Offset(Stamp(2024, 3, 1, 13, 45, 10), 0, 0)},
      {"2024-03-01 13:45:10 +14:30", false, TSQLTimeStampOffset{}},
      {"2024-03-01 13:45:10 -13:00", false, TSQLTimeStampOffset{}},
      // A zone that is no time fails, it does not raise.
      {"2024-03-01 13:45:10 +xx", false, TSQLTimeStampOffset{}},
      {"2024-03-01 13:45:10 Z", false, TSQLTimeStampOffset{}},
      {"2024-03-01 13:45:10 +", false, TSQLTimeStampOffset{}},
      // The zone needs its sign: without one the first digit is no sign.
      {"2024-03-01 13:45:10 12:30", false, TSQLTimeStampOffset{}},
      {"2024-03-01 13:45:10 02:00", false, TSQLTimeStampOffset{}},
      {"2024-03-01 13:45:10 *02:00", false, TSQLTimeStampOffset{}},
      {"garbage", false, TSQLTimeStampOffset{}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TSQLTimeStampOffset T = Offset(Stamp(1, 2, 3), 4, 5);
    bool Ok = false;
    // Wrapping TryParse in EXPECT_NO_THROW requires it to report a malformed zone through its
    // result alone.
    EXPECT_NO_THROW(Ok = TryParseSQLTimeStampOffset(C.Text, T, 3));
    EXPECT_EQ(Ok, C.Ok);
    // The byte comparison also shows that a failing parse zero-fills the zone fields, not just the
    // date-time.
    EXPECT_EQ(std::memcmp(&T, &C.T, sizeof T), 0) << T.ZoneHour << ":" << T.ZoneMinute;
    if (!C.Ok) {
      // Only the failing cases are checked against Parse; each must raise EConvertError.
      EXPECT_THROW(ParseSQLTimeStampOffset(C.Text, 3), EConvertError);
    }
  }
  TSQLTimeStampOffset T = Offset(Stamp(1, 2, 3), 4, 5);
  // As with the plain parser, an empty string leaves the preset value in place, zone minute 5
  // included.
  EXPECT_FALSE(TryParseSQLTimeStampOffset("", T, 3));
  EXPECT_EQ(T.ZoneMinute, 5);
  try {
    ParseSQLTimeStampOffset("", 3);
    FAIL();
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "Could not parse SQL TimeStamp Offset string");
  }
}

TEST_F(SQLTimeStampTest, Variants) {
  // Both custom variant kinds must be registered, with ids that are nonzero and distinct from each
  // other.
  ASSERT_NE(SQLTimeStampVarType(), 0);
  ASSERT_NE(SQLTimeStampOffsetVarType(), 0);
  ASSERT_NE(SQLTimeStampVarType(), SQLTimeStampOffsetVarType());

  Variant A, B;
  SQLTimeStampToVariant(A, Stamp(2024, 1, 1, 0, 0, 0, 5));
  SQLTimeStampToVariant(B, Stamp(2024, 1, 1, 0, 0, 0, 7));
  EXPECT_TRUE(IsSQLTimeStampVariant(A));
  EXPECT_FALSE(IsSQLTimeStampOffsetVariant(A));
  // Stamp variants compare by value down to the millisecond: 5 ms is less than 7 ms.
  EXPECT_EQ(VarCompareValue(A, B), vrLessThan);
  Variant C = A;  // copy makes its own holder
  EXPECT_NE(C.VObject(), A.VObject());
  // The separate holders still compare equal by value.
  EXPECT_EQ(VarCompareValue(A, C), vrEqual);
  // Clearing A leaves C intact, since C owns its own copy.
  A.Clear();
  EXPECT_TRUE(A.IsEmpty());
  EXPECT_TRUE(Same(VariantToSQLTimeStamp(C), Stamp(2024, 1, 1, 0, 0, 0, 5)));
  // Both a double and a date variant convert through the day count, giving the same noon on
  // 2023-03-15.
  EXPECT_TRUE(Same(VariantToSQLTimeStamp(Variant(45000.5)), Stamp(2023, 3, 15, 12)));
  EXPECT_TRUE(Same(VariantToSQLTimeStamp(Variant::FromDate(45000.5)), Stamp(2023, 3, 15, 12)));
  // Null converts to an empty stamp instead of throwing.
  EXPECT_TRUE(IsSQLTimeStampEmpty(VariantToSQLTimeStamp(Variant::Null())));
  // A plain stamp does not parse text, unlike the offset conversion below, so a string is a cast
  // error.
  EXPECT_THROW(VariantToSQLTimeStamp(Variant("2024-01-01")), EVariantTypeCastError);
  EXPECT_THROW(VariantToSQLTimeStamp(Variant(int32_t(5))), EVariantTypeCastError);

  // An invalid value leaves the variant empty.
  Variant D = int32_t(3);
  EXPECT_THROW(SQLTimeStampToVariant(D, Stamp(2024, 4, 31)), EConvertError);
  EXPECT_TRUE(D.IsEmpty());

  Variant E, F;
  // Offset variants compare by instant, so 10:00 at +02:00 equals 08:00 at +00:00.
  SQLTimeStampOffsetToVariant(E, Offset(Stamp(2024, 1, 1, 10), 2, 0));
  SQLTimeStampOffsetToVariant(F, Offset(Stamp(2024, 1, 1, 8), 0, 0));
  EXPECT_EQ(VarCompareValue(E, F), vrEqual);
  TSQLTimeStampOffset T;
  // Text is parsed here, from narrow strings and from UTF-16 strings alike.
  VariantToSQLTimeStampOffset(T, Variant("2024-03-01 13:45:10 -05:30"));
  EXPECT_EQ(T.ZoneHour, -5);
  EXPECT_EQ(T.ZoneMinute, 30);
  VariantToSQLTimeStampOffset(T, Variant(std::u16string(u"2024-03-01 13:45:10 +01:00")));
  EXPECT_EQ(T.ZoneHour, 1);
  VariantToSQLTimeStampOffset(T, E);
  EXPECT_EQ(T.Hour, 10);
  // Unparseable text is a conversion error, whereas a kind that is neither text nor a stamp is a
  // cast error.
  EXPECT_THROW(VariantToSQLTimeStampOffset(T, Variant("rubbish")), EConvertError);
  EXPECT_THROW(VariantToSQLTimeStampOffset(T, Variant(true)), EVariantTypeCastError);
  // Storing into a variant validates the zone, and +15:00 lies outside the accepted range.
  EXPECT_THROW(SQLTimeStampOffsetToVariant(E, Offset(Stamp(2024, 1, 1), 15, 0)), EConvertError);

  Variant G;
  // The variant holds the stamp kind with a zero value.
  CreateEmptySQLTimeStampVariant(G);
  EXPECT_TRUE(IsSQLTimeStampVariant(G));
  EXPECT_TRUE(IsSQLTimeStampEmpty(VariantToSQLTimeStamp(G)));
  // Reusing G replaces its kind with the offset kind.
  CreateEmptySQLTimeStampOffsetVariant(G);
  EXPECT_TRUE(IsSQLTimeStampOffsetVariant(G));
}

TEST(SQLTimeStampChars, PositionHelpers) {
  // With ASCII text, character and byte counts coincide.
  EXPECT_EQ(CountCharsInBytes("abcdef", 4), 4);
  // A byte count longer than the string gives 0 rather than being clamped, while the prefix count
  // below clamps 10 to 3.
  EXPECT_EQ(CountCharsInBytes("abc", 4), 0);
  EXPECT_EQ(CountCharsInBytes("abc", 0), 0);
  EXPECT_EQ(CountCharsInPrefix("abc", 10), 3);
  int32_t CI, BI;
  LocateCharPosition("abcdef", 3, CI, BI);
  EXPECT_EQ(CI, 3);
  EXPECT_EQ(BI, 3);
  // A character index past the end is clamped to the end of the string, here 2 and 2.
  LocateCharPosition("ab", 5, CI, BI);
  EXPECT_EQ(CI, 2);
  EXPECT_EQ(BI, 2);
  EXPECT_EQ(CharIndexToByteIndex("abc", 2), 2);
  // An index past the end gives 0, the same result as index 0. The count version clamps instead,
  // turning 9 into 3.
  EXPECT_EQ(CharIndexToByteIndex("abc", 4), 0);
  EXPECT_EQ(CharIndexToByteIndex("abc", 0), 0);
  EXPECT_EQ(CharCountToByteCount("abc", 2), 2);
  EXPECT_EQ(CharCountToByteCount("abc", 9), 3);
}

// ---- Formatting ------------------------------------------------------------

TEST(SQLTimeStampFormat, Table) {
  // The settings are passed in explicitly, so this test needs no fixture and never touches the
  // process defaults.
  const TFormatSettings S = ModuleSettings();
  struct Case {
    const char* Format;
    TSQLTimeStamp T;
    const char* Text;
  } Cases[] = {
      {"", Stamp(2024, 3, 1), "2024-03-01"},
      {"", Stamp(2024, 3, 1, 0, 0, 0, 1), "2024-03-01 00:00:00"},
      {"c", Stamp(2024, 3, 1, 13, 5, 9), "2024-03-01 13:05:09"},
      {"hh:mm", Stamp(2024, 3, 1, 13, 5), "13:05"},
      {"h:nn AM/PM", Stamp(2024, 3, 1, 13, 5), "1:05 PM"},
      {"h:nn am/pm", Stamp(2024, 3, 1, 0, 5), "12:05 am"},
      {"hh:nn a/p", Stamp(2024, 3, 1, 12, 5), "12:05 p"},
      {"h ampm", Stamp(2024, 3, 1, 9), "9 AM"},
      {"yy", Stamp(2024, 3, 1), "24"},
      {"yyyyy", Stamp(2024, 3, 1), "2024"},
      {"yyyy", Stamp(987, 3, 1), "0987"},
      {"d/m/y", Stamp(2024, 3, 1), "1-3-24"},
      {"ddd dddd", Stamp(2024, 3, 1), "Fri Friday"},
      {"aaa aaaa", Stamp(2024, 3, 1), "Fri Friday"},
      {"mmm mmmm", Stamp(2024, 3, 1), "Mar March"},
      {"ddddd", Stamp(2024, 3, 1), "2024-03-01"},
      {"dd", Stamp(2024, 2, 30), "30"},
      {"'at' h \"hh\"", Stamp(2024, 3, 1, 7), "at 7 hh"},
      {"'unclosed h", Stamp(2024, 3, 1, 7), "unclosed h"},
      {"z", Stamp(2024, 3, 1, 0, 0, 0, 123), "1"},
      {"zz", Stamp(2024, 3, 1, 0, 0, 0, 123), "12"},
      {"zzz", Stamp(2024, 3, 1, 0, 0, 0, 123), "123"},
      {"zzzz", Stamp(2024, 3, 1, 0, 0, 0, 123), "1230"},
      {"zzzzzzzzz", Stamp(2024, 3, 1, 0, 0, 0, 123), "1230000"},
      {"zzz", Stamp(2024, 3, 1, 0, 0, 0, 5), "005"},
      // 5 ms is 0.005 s: its first decimals are zeros, not the 5.
      {"z", Stamp(2024, 3, 1, 0, 0, 0, 5), "0"},
      {"zz", Stamp(2024, 3, 1, 0, 0, 0, 5), "00"},
      {"zzzz", Stamp(2024, 3, 1, 0, 0, 0, 5), "0050"},
      {"ss.zzz", Stamp(2024, 3, 1, 0, 0, 7, 40), "07.040"},
      {"t", Stamp(2024, 3, 1, 14, 5), "2:05 PM"},
      {"tt", Stamp(2024, 3, 1, 14, 5, 6), "14:05:06"},
      {"\xC3\xA9 yyyy", Stamp(2024, 3, 1), "\xC3\xA9 2024"},
      {"x", Stamp(2024, 3, 1), "x"},
  };
  for (const auto& C : Cases) {
    std::string R;
    // R is replaced on each call, not appended to, which is why one string can be reused across
    // cases.
    FormatSQLTimeStamp(R, C.Format, C.T, S);
    EXPECT_EQ(R, C.Text) << "format '" << C.Format << "'";
  }
}

TEST(SQLTimeStampFormat, FailuresNestingAndLongOutput) {
  const TFormatSettings S = ModuleSettings();
  std::string R;
  // A weekday name needs a real date, so February 30th throws. Plain "dd" on the same date printed
  // 30 without any check.
  EXPECT_THROW(FormatSQLTimeStamp(R, "ddd", Stamp(2024, 2, 30), S), EConvertError);
  // Month names are looked up only for months 1 to 12, so month 13 and month 0 both throw.
  EXPECT_THROW(FormatSQLTimeStamp(R, "mmm", Stamp(2024, 13, 1), S), EConvertError);
  EXPECT_THROW(FormatSQLTimeStamp(R, "mmmm", Stamp(2024, 0, 1), S), EConvertError);

  // A "c" inside the short date format expands to nothing one level down.
  TFormatSettings Nested = S;
  // The short date format itself contains "c", so expanding "c" recurses one level into it.
  Nested.ShortDateFormat = "yyyy c";
  FormatSQLTimeStamp(R, "c", Stamp(2024, 3, 1), Nested);
  EXPECT_EQ(R, "2024 ");
  // With a nonzero time, the outer "c" adds the long time after the date.
  FormatSQLTimeStamp(R, "c", Stamp(2024, 3, 1, 1), Nested);
  EXPECT_EQ(R, "2024   01:00:00");

  // Output past the fixed buffer keeps its order.
  std::string Format, Expected;
  // 200 repetitions of an 11-character pattern produce 2200 characters of output, which must come
  // out in the same order as the input.
  for (int I = 0; I < 200; ++I) {
    Format += "yyyy/mm/dd ";
    Expected += "2024-03-01 ";
  }
  FormatSQLTimeStamp(R, Format, Stamp(2024, 3, 1), S);
  EXPECT_EQ(R, Expected);
}

}  // namespace
