// SQL time stamps: a date and time of day held as calendar fields with a
// fraction of a second (TSQLTimeStamp) and, in the second form, the offset
// of a time zone (TSQLTimeStampOffset); their tests, comparisons, conversion
// to and from TDateTime, parsing from text, and two custom variant kinds that
// carry them inside variants.
//
// Fraction counts milliseconds: every conversion from a date-time value
// gives 0 to 999 and every conversion back reads it so; text parsers read
// FractionDigits digits (callers ask for 3).
//
// The zone offset is ZoneHour hours and ZoneMinute minutes, east positive.
// ZoneMinute counts in the direction of ZoneHour (-05:30 is -5 and 30); with
// ZoneHour 0 it carries its own sign (-00:30 is 0 and -30).
#pragma once

#include <cstdint>
#include <memory>

#include "core/CRTypes.h"
#include "rtl/Classes.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/Variant.h"

namespace ax {

struct TSQLTimeStamp {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fraction = 0;
};
static_assert(sizeof(TSQLTimeStamp) == 16, "TSQLTimeStamp is stored as 16 raw bytes");

struct TSQLTimeStampOffset {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fraction = 0;
  int16_t ZoneHour = 0;
  int16_t ZoneMinute = 0;
};
static_assert(sizeof(TSQLTimeStampOffset) == 20, "TSQLTimeStampOffset is stored as 20 raw bytes");

// Messages (EConvertError).
inline constexpr const char* SCouldNotParseTimeStamp = "Could not parse SQL TimeStamp string";
inline constexpr const char* SCouldNotParseTimeStampOffset =
    "Could not parse SQL TimeStamp Offset string";
inline constexpr const char* SInvalidSQLTimeStamp = "Invalid SQL date/time values";

// ---- Tests and comparisons -------------------------------------------------

bool IsSQLTimeStampEmpty(const TSQLTimeStamp& TS);
bool IsSQLTimeStampOffsetEmpty(const TSQLTimeStampOffset& TS);
// -1, 0 or 1, field by field from Year to Fraction.
int32_t CompareSQLTimeStamps(const TSQLTimeStamp& A, const TSQLTimeStamp& B);
// Both moved to UTC, then the difference of the first differing field.
int32_t CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& A, const TSQLTimeStampOffset& B);

// ---- Date-time conversions -------------------------------------------------

// The calendar date and the time rounded to the millisecond.
TSQLTimeStamp SQLTimeStampFromDateTime(TDateTime DT);
// 0 for the empty value; a record without a date (year, month and day 0)
// gives its time of day. An impossible date or time, or a Fraction above
// 999, raises EConvertError.
TDateTime SQLTimeStampAsDateTime(const TSQLTimeStamp& TS);
// DT read as local time: its fields and the offset of the local zone in
// force at that date.
void SQLTimeStampOffsetFromDateTime(TSQLTimeStampOffset& TS, TDateTime DT);
// The local fields as a date-time, the zone ignored; 0 when empty.
TDateTime SQLTimeStampOffsetAsDateTime(const TSQLTimeStampOffset& TS);
// The fields moved to UTC by the zone offset, and from UTC into the zone.
TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& TS);
TSQLTimeStamp SQLTimeStampOffsetFromUTC(const TSQLTimeStampOffset& TS);

// ---- Validation ------------------------------------------------------------

bool IsValidSQLTimeStamp(const TSQLTimeStamp& TS);
// Raises EConvertError "Invalid SQL date/time values". An all-zero date or
// time part is accepted.
void CheckSQLTimeStamp(const TSQLTimeStamp& TS);
// IsValidSQLTimeStamp, and a zone from -12:00 to +14:00.
bool IsValidSQLTimeStampOffset(const TSQLTimeStampOffset& TS);
// CheckSQLTimeStamp with the zone (-14:00 to +14:00).
void ValidateSQLTimeStampOffset(const TSQLTimeStampOffset& TS);

// ---- Text ------------------------------------------------------------------

// The try-parsers never raise. On failure TS becomes empty, except for an
// empty S given to TryParseSQLTimeStamp or TryParseSQLTimeStampOffset, which
// leaves TS as it was.
bool TryParseSQLTimeStamp(const AnsiString& S, TSQLTimeStamp& TS, int32_t FractionDigits);
bool TryParseSQLTimeStampFmt(const AnsiString& S, TSQLTimeStamp& TS,
                             const TFormatSettings& Settings, int32_t FractionDigits);
TSQLTimeStamp ParseSQLTimeStamp(const AnsiString& S, int32_t FractionDigits);
// A date and time, optionally followed by blanks, a sign and a zone time
// (2024-03-01 13:45:10 +02:00). Without a zone the offset is 00:00.
bool TryParseSQLTimeStampOffset(const AnsiString& S, TSQLTimeStampOffset& TS,
                                int32_t FractionDigits);
TSQLTimeStampOffset ParseSQLTimeStampOffset(const AnsiString& S, int32_t FractionDigits);
// The fraction of a second written after the seconds of S, as Digits digits
// (longer runs are cut, shorter ones padded with zeros); 0 when S has none.
uint32_t ParseSQLTimeStampFraction(const AnsiString& S, const TFormatSettings& Settings,
                                   int32_t Digits);

// ---- Variants --------------------------------------------------------------

class TSQLTimeStampData : public TPersistent {
  AX_CLASS(TSQLTimeStampData, TPersistent)
 public:
  explicit TSQLTimeStampData(const TSQLTimeStamp& TS);  // checks TS
  explicit TSQLTimeStampData(const TSQLTimeStampData& Source);
  TSQLTimeStamp Value;
};

class TSQLTimeStampOffsetData : public TPersistent {
  AX_CLASS(TSQLTimeStampOffsetData, TPersistent)
 public:
  explicit TSQLTimeStampOffsetData(const AnsiString& Text);        // parses with 3 digits
  explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffset& TS);  // validates TS
  explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffsetData& Source);
  TSQLTimeStampOffset Value;
};

class TSQLTimeStampVariantType : public TCustomVariantType {
  AX_CLASS(TSQLTimeStampVariantType, TCustomVariantType)
 public:
  void Copy(Variant& Dest, const Variant& Source, bool Indirect) const override;
  TVariantRelationship Compare(const Variant& Left, const Variant& Right) const override;
};

class TSQLTimeStampOffsetVariantType : public TCustomVariantType {
  AX_CLASS(TSQLTimeStampOffsetVariantType, TCustomVariantType)
 public:
  void Copy(Variant& Dest, const Variant& Source, bool Indirect) const override;
  TVariantRelationship Compare(const Variant& Left, const Variant& Right) const override;
};

// The kind codes handed out when the two types registered (0 before).
uint16_t SQLTimeStampVarType() noexcept;
uint16_t SQLTimeStampOffsetVarType() noexcept;

// V becomes a variant of the time stamp kind carrying TS (checked first; on
// failure V stays empty and EConvertError is raised).
void SQLTimeStampToVariant(Variant& V, const TSQLTimeStamp& TS);
void SQLTimeStampOffsetToVariant(Variant& V, const TSQLTimeStampOffset& TS);
void CreateEmptySQLTimeStampVariant(Variant& V);
void CreateEmptySQLTimeStampOffsetVariant(Variant& V);
bool IsSQLTimeStampVariant(const Variant& V) noexcept;
bool IsSQLTimeStampOffsetVariant(const Variant& V) noexcept;
// Empty or null: the empty value; double or date: from the date-time; the
// time stamp kind: the carried value; otherwise EVariantTypeCastError
// "Invalid variant type cast".
TSQLTimeStamp VariantToSQLTimeStamp(const Variant& V);
// As above, and text is parsed as ParseSQLTimeStampOffset(text, 3) does.
void VariantToSQLTimeStampOffset(TSQLTimeStampOffset& TS, const Variant& V);

// Unit start-up and shut-down: create and register the two variant types,
// and free them (which unregisters them).
void RegisterSQLTimeStampVariantTypes();
void UnregisterSQLTimeStampVariantTypes();

// ---- Character positions ---------------------------------------------------
// Character and byte positions of 8-bit text whose double-byte characters
// begin with a lead byte. The lead-byte set is empty here, so every
// character is one byte.

int32_t CountCharsInBytes(const AnsiString& S, int32_t Len);
int32_t CountCharsInPrefix(const AnsiString& S, int32_t Len);
void LocateCharPosition(const AnsiString& S, int32_t Count, int32_t& CharIndex,
                        int32_t& ByteIndex);
int32_t CharIndexToByteIndex(const AnsiString& S, int32_t Index);
int32_t CharCountToByteCount(const AnsiString& S, int32_t Count);

}  // namespace ax
