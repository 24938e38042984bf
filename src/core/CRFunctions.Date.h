// Date, time and time-zone routines of CRFunctions: the local offset from
// UTC, moving date-time values by a span or an offset, the n-th weekday of a
// month, and the date texts of HTTP and mail headers (reading with zone
// names or numeric offsets, and writing).
//
// Date-time values are TDateTime (rtl/DateUtils.h): days from 1899-12-30,
// where a negative value counts its time of day backwards (-1.25 is
// 1899-12-29 06:00).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/CRTypes.h"
#include "rtl/DateUtils.h"

namespace ax {

// A zone abbreviation and its offset as a sign and four digits (hhmm).
struct TTimeZoneOffsetName {
  std::string_view Name;
  std::string_view Offset;
};

inline constexpr int32_t TimeZoneOffsetNameCount = 245;
// The zone names read in date texts. Names occur more than once (CST, EST,
// IST, MST ...); a lookup takes the first.
extern const TTimeZoneOffsetName TimeZoneOffsetNames[TimeZoneOffsetNameCount];

// The offset of local time from UTC now, positive east of Greenwich
// (local = UTC + offset); minutes are the seconds / 60 truncated toward zero.
int32_t GetUtcOffsetSeconds();
int32_t GetUtcOffsetMinutes();

// DateTime moved by Span days (Span may be negative), across 1899-12-30
// as well: -1.25 plus 0.5 is -1.75.
TDateTime AddDateTime(TDateTime DateTime, double Span);
// AddDateTime, but never below -693593.99999999.
TDateTime AddDateTimeClamped(TDateTime DateTime, double Span);
// A UTC date-time moved to local time by the offset in force at that instant.
TDateTime UtcToLocalDateTime(TDateTime DateTime);

// The Week-th (1 to 4; above 4 the last) DayOfWeek (0 = Sunday .. 6) of the
// month at the given time. Invalid dates or times raise EConvertError.
TDateTime NthWeekdayOfMonth(uint16_t Year, uint16_t Month, int32_t DayOfWeek, int32_t Week,
                            uint16_t Hour, uint16_t Minute, uint16_t Second, uint16_t MSec);

// Reads an HTTP or mail date (Sun, 06 Nov 1994 08:49:37 GMT; Sunday,
// 06-Nov-94 08:49:37 GMT; Sun Nov 6 08:49:37 1994 and relatives). S is
// consumed: on success it holds what followed the time (the zone). Never
// raises; on failure DateTime is 0.
bool TryParseHttpDateTime(AnsiString& S, TDateTime& DateTime);
// The date-time as written, zone ignored; 0 for text that cannot be read.
TDateTime ParseHttpDateTime(const AnsiString& S);
// The date-time moved from the zone of the text to local time (the local
// offset in force at that instant); 0 for text that cannot be read.
TDateTime ParseHttpDateTimeLocal(const AnsiString& S);

// The offset of a zone ("+0100", "+01:00", "+01", "-0530", "GMT", "EST" ...)
// in days, negative west of Greenwich; 0 when it cannot be read. Never raises.
double ZoneOffsetDays(const AnsiString& Zone);
// The Offset of the first zone record whose name matches (any case), else "-0000".
AnsiString ZoneNameToOffset(const AnsiString& Name);
// 1 (Sun) to 7 (Sat) for a short day name in any case, else 0.
uint8_t DayNameIndex(const AnsiString& Text);
// 1 to 12 for a month name or one of its variants (English, Spanish,
// German, Dutch, Slovenian, French abbreviations) in any case, else 0.
int32_t MonthNameIndex(const AnsiString& Text);

// "Sun, 06 Nov 1994 08:49:37 GMT" from a UTC value (no zone shift).
AnsiString FormatHttpDateTime(TDateTime DateTime);
// "Sun, 6 Nov 1994 08:49:37 +0100" from a local value, with the local
// offset in force at that date.
AnsiString FormatDateTimeWithZone(TDateTime DateTime, bool GmtWhenZero);
// "+0100", "-0530"; "GMT" for 0 when GmtWhenZero.
AnsiString FormatZoneOffset(int32_t OffsetMinutes, bool GmtWhenZero);
// Two decimal digits of a value from 0 to 99, with a leading zero.
AnsiString TwoDigits(uint16_t Value);

// "Hour", "Day", "Month", "True"; "False" for cmFalse and any other value.
AnsiString CacheMetadataToText(TCacheMetadata Value);

}  // namespace ax
