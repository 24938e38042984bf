// The SQLite provider's declared types, converter manager and date-time
// conversions.
#include "sqlite/LiteDataTypeMapVirtual.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "memdata/MemData.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"
#include "typemap/CRDataTypeMap.Shared.h"

namespace ax {

namespace {

// Vector data types (the record store's codes of vector fields).
constexpr uint16_t tcVecFloat16 = 43, tcVecFloat32 = 44, tcVecInt8 = 46, tcVecUInt8 = 47,
                   tcVecBit = 48;

// Template for GetDBType's failure: the three %s take the method name, the argument's name and its
// value, so SQLType 9 ends the message with "Invalid SQLType: 9" after the line break.
constexpr const char* SInternalError = "Internal error in %s.\r\nInvalid %s: %s";

// The millisecond form counts days by day number (0001-01-01 is day 1).
constexpr double kMSecsPerDay = MSecsPerDay;
// Day number of the Unix epoch in the millisecond form: UnixToMSecs(0) is this times MSecsPerDay,
// and MSecsToUnix subtracts the same day count in seconds, so both directions agree on where Unix
// second zero lies.
constexpr int64_t kUnixEpochDay = DateDelta + int64_t(UnixDateDelta);

// The one shared manager. It is empty before InitLiteDataTypeMapVirtual and after
// DoneLiteDataTypeMapVirtual, so LiteConverterManager and TLiteMapRules::GetConverterManager hand
// out null then.
std::unique_ptr<TLiteConverterManager> gManager;

// One row of the declared-type registry: the code, the display name, and whether a length or a
// scale may follow the name, passed as they stand to DBTypeInfos()->Add.
struct TTypeName {
  uint16_t Code;
  const char* Name;
  bool LengthAllowed;
  bool ScaleAllowed;
};

// One row for each code from liteInteger to liteVector (35 rows). Only Numeric, Decimal and Number
// allow a scale. Only those three plus Char, VarChar, Binary, VarBinary and Vector allow a length.
const TTypeName kTypeNames[] = {
    {liteInteger, "Integer", false, false},      {liteReal, "Real", false, false},
    {liteText, "Text", false, false},            {liteBLOB, "BLOB", false, false},
    {liteUnknown, "Unknown", false, false},      {liteTinyInt, "TinyInt", false, false},
    {liteInt2, "Int2", false, false},            {liteSmallInt, "SmallInt", false, false},
    {liteInt, "Int", false, false},              {liteMediumInt, "MediumInt", false, false},
    {liteBigInt, "BigInt", false, false},        {liteUBigInt, "Unsigned BigInt", false, false},
    {liteInt8, "Int8", false, false},            {liteInt64, "Int64", false, false},
    {liteChar, "Char", true, false},             {liteVarChar, "VarChar", true, false},
    {liteCLOB, "CLOB", false, false},            {liteFloat, "Float", false, false},
    {liteDouble, "Double", false, false},        {liteNumeric, "Numeric", true, true},
    {liteDecimal, "Decimal", true, true},        {liteNumber, "Number", true, true},
    {liteMoney, "Money", false, false},          {liteBool, "Bool", false, false},
    {liteBinary, "Binary", true, false},         {liteVarBinary, "VarBinary", true, false},
    {liteDate, "Date", false, false},            {liteTime, "Time", false, false},
    {liteDateTime, "DateTime", false, false},    {liteTimestamp, "Timestamp", false, false},
    {liteBit, "Bit", false, false},
    {liteTimestampTZ, "Timestamp with time zone", false, false},
    {liteGuid, "GUID", false, false},            {liteAutoInc, "AutoInc", false, false},
    {liteVector, "Vector", true, false},
};

using typemap_detail::Get;
using typemap_detail::Put;

// Exact and case-sensitive, so GetDBTypeByName depends on its caller having upper-cased the name.
bool IsName(const std::string& S, const char* T) { return S == T; }
// rfind from position 0 can match only at the start, so this is a prefix test that never searches
// the rest of S.
bool Starts(const std::string& S, const char* T) { return S.rfind(T, 0) == 0; }
bool Contains(const std::string& S, const char* T) { return S.find(T) != std::string::npos; }

// Bits of an integer data type.
int32_t IntWidth(uint16_t DataType) {
  // Any unlisted code, tcSInt64 and tcUInt64 included, counts as 64 bits, so an unexpected
  // requested type widens the field to tcSInt64.
  switch (DataType) {
    case tcSInt8: case tcUInt8: return 8;
    case tcSInt16: case tcUInt16: return 16;
    case tcSInt32: case tcUInt32: return 32;
    default: return 64;
  }
}

// Only signed codes come back, and any width other than 8, 16 or 32 gives tcSInt64.
uint16_t SignedOfWidth(int32_t Bits) {
  switch (Bits) {
    case 8: return tcSInt8;
    case 16: return tcSInt16;
    case 32: return tcSInt32;
    default: return tcSInt64;
  }
}

// Unix seconds of a millisecond date-time, the milliseconds dropped; false
// for a value that is no number or lies beyond any representable date.
bool MSecsToUnix(double MSecs, int64_t& Unix) {
  // The bound keeps llround within the range of int64 (about 9.22e18), where its result is
  // defined. The same test turns away NaN and the infinities.
  if (!std::isfinite(MSecs) || std::fabs(MSecs) > 9.0e18) return false;
  const int64_t MS = std::llround(MSecs);
  int64_t Secs = MS / 1000;
  // Integer division truncates toward zero, so a negative count needs one step down. For example,
  // MS = -1500 gives Secs -1 from the division and -2 after this line, which is the second that
  // holds the instant.
  if (MS % 1000 < 0) --Secs;  // toward the earlier second
  // Example: MSecs = kUnixEpochDay * 86400000 + 2500 gives MS % 1000 = 500, Secs = kUnixEpochDay *
  // 86400 + 2, and Unix = 2.
  Unix = Secs - kUnixEpochDay * 86400;
  return true;
}

// There is no range check, so any int64 yields a double, even one past every date the form can
// name. Unix 0 gives exactly kUnixEpochDay * MSecsPerDay.
double UnixToMSecs(int64_t Unix) {
  return static_cast<double>(kUnixEpochDay) * kMSecsPerDay + static_cast<double>(Unix) * 1000.0;
}

}  // namespace

bool IsLiteUnsignedBigInt(uint16_t DBType) noexcept { return DBType == liteUBigInt; }

// ---------------------------------------------------------------------------
// TLiteConverterManager

TLiteConverterManager::TLiteConverterManager() {
  // Every fetch rule passes through here. A -1 marks an open end of the length range (LMin, LMax)
  // or the scale range (SMin, SMax), as the Char rows below show by pairing -1..65535 with
  // 65536..-1.
  auto Add = [this](uint16_t DBType, int32_t LMin, int32_t LMax, int32_t SMin, int32_t SMax,
                    uint16_t DataType, uint16_t FieldType) {
    AddFetchConverterRangeMethods(DBType, LMin, LMax, SMin, SMax, DataType, FieldType, {}, {});
  };
  // A rule that holds for any length and any scale.
  auto AddPlain = [&](uint16_t DBType, uint16_t DataType, uint16_t FieldType) {
    Add(DBType, -1, -1, -1, -1, DataType, FieldType);
  };
  // For each listed type, the field keeps the requested data type unchanged.
  auto AddSame = [&](uint16_t DBType, std::initializer_list<uint16_t> Types) {
    for (uint16_t T : Types) AddPlain(DBType, T, T);
  };
  // The five vector codes, which Text, BLOB and Unknown columns fetch as themselves.
  const std::initializer_list<uint16_t> kVectors = {tcVecFloat32, tcVecFloat16, tcVecInt8,
                                                   tcVecUInt8, tcVecBit};

  // Integer declared types: the field is the signed type of the wider of the
  // requested and the declared width.
  const struct {
    uint16_t Code;
    // Width of the declared type, which serves as the floor of the field's width in the loop
    // below.
    int32_t Bits;
  } kIntegers[] = {{liteInteger, 32}, {liteTinyInt, 8},   {liteInt2, 16},   {liteSmallInt, 16},
                   {liteInt, 32},     {liteMediumInt, 32}, {liteBigInt, 64}, {liteUBigInt, 64},
                   {liteInt8, 64},    {liteInt64, 64},     {liteAutoInc, 32}};
  // Example: liteTinyInt (8 bits) requested as tcUInt8 gives max(8, 8) = 8 and tcSInt8, and
  // requested as tcSInt32 it gives tcSInt32. liteBigInt requested as tcSInt16 gives max(16, 64) =
  // 64 and tcSInt64. Unsigned requests always land on a signed field.
  for (const auto& I : kIntegers) {
    for (uint16_t T : {tcSInt8, tcUInt8, tcSInt16, tcUInt16, tcSInt32, tcUInt32, tcSInt64,
                       tcUInt64})
      AddPlain(I.Code, T, SignedOfWidth(std::max(IntWidth(T), I.Bits)));
    // Money requested from an integer column is fetched into a 64-bit real.
    AddPlain(I.Code, tcMoney, tcReal64);
    AddSame(I.Code, {tcAnsiStr, tcWideStr, tcLobAnsi, tcLobWide, tcLobBinary});
  }

  // Decimal declared types: integers only without a scale, by precision.
  for (uint16_t Code : {liteNumeric, liteDecimal, liteNumber}) {
    // Precision 1 to 4 with scale 0: the 8- and 16-bit requests become tcSInt16, and the 32- and
    // 64-bit requests become the signed type of their own width.
    Add(Code, 1, 4, 0, 0, tcSInt8, tcSInt16);
    Add(Code, 1, 4, 0, 0, tcSInt16, tcSInt16);
    Add(Code, 1, 4, 0, 0, tcUInt16, tcSInt16);
    Add(Code, 1, 4, 0, 0, tcSInt32, tcSInt32);
    Add(Code, 1, 4, 0, 0, tcUInt32, tcSInt32);
    Add(Code, 1, 4, 0, 0, tcSInt64, tcSInt64);
    Add(Code, 1, 4, 0, 0, tcUInt64, tcSInt64);
    // Precision 5 to 9: requests up to 32 bits become tcSInt32. For example, Decimal(7,0)
    // requested as tcSInt16 lands here and is fetched as tcSInt32.
    for (uint16_t T : {tcSInt8, tcSInt16, tcUInt16, tcSInt32, tcUInt32})
      Add(Code, 5, 9, 0, 0, T, tcSInt32);
    Add(Code, 5, 9, 0, 0, tcSInt64, tcSInt64);
    Add(Code, 5, 9, 0, 0, tcUInt64, tcSInt64);
    // Precision 10 and up has no upper bound, and every integer request becomes tcSInt64.
    for (uint16_t T : {tcSInt8, tcSInt16, tcUInt16, tcSInt32, tcUInt32, tcSInt64, tcUInt64})
      Add(Code, 10, -1, 0, 0, T, tcSInt64);
    // A scale of 1 or more, at any precision, fetches reals, money and BCD as requested, while
    // scale 0 has integer rules only.
    for (uint16_t T : {tcReal64, tcMoney, tcBcd, tcBcdFmt}) Add(Code, -1, -1, 1, -1, T, T);
    AddSame(Code, {tcLobAnsi, tcLobWide, tcLobBinary});
  }

  // Text.
  AddSame(liteText, {tcLobAnsi, tcLobWide});
  // Inline string requests from a Text column go into large-object fields, because no length
  // bounds this declared type.
  AddPlain(liteText, tcAnsiStr, tcLobAnsi);
  AddPlain(liteText, tcWideStr, tcLobWide);
  AddSame(liteText, {tcNone});
  // A Boolean requested from a Text column becomes ANSI large-object text, unlike the tcUInt16
  // field it gets under Unknown.
  AddPlain(liteText, tcBool, tcLobAnsi);
  AddSame(liteText, {tcSInt8, tcSInt16, tcUInt16, tcSInt32, tcUInt32, tcSInt64, tcBcd, tcBcdFmt,
                     tcReal64, tcMoney, tcDate, tcTimeOfDay, tcDateTimeVal, tcBinFixed,
                     tcBinVar});
  AddSame(liteText, kVectors);

  // BLOB and CLOB.
  AddSame(liteBLOB, {tcLobAnsi, tcLobWide});
  // BLOB, and CLOB below, also send inline string requests to large-object fields.
  AddPlain(liteBLOB, tcAnsiStr, tcLobAnsi);
  AddPlain(liteBLOB, tcWideStr, tcLobWide);
  AddSame(liteBLOB, kVectors);
  AddSame(liteCLOB, {tcLobAnsi, tcLobWide});
  AddPlain(liteCLOB, tcAnsiStr, tcLobAnsi);
  AddPlain(liteCLOB, tcWideStr, tcLobWide);

  // Char and VarChar: inline text up to 65535 characters, large text beyond.
  Add(liteChar, -1, 65535, -1, -1, tcAnsiStr, tcAnsiStr);
  Add(liteChar, -1, 65535, -1, -1, tcAnsiFixedStr, tcAnsiStr);
  Add(liteChar, -1, 65535, -1, -1, tcWideStr, tcWideStr);
  Add(liteChar, -1, 65535, -1, -1, tcWideFixedStr, tcWideStr);
  // From 65536 up, with no upper limit, Char uses large-object fields. For example, Char(70000)
  // requested as tcWideStr gives tcLobWide.
  Add(liteChar, 65536, -1, -1, -1, tcAnsiStr, tcLobAnsi);
  Add(liteChar, 65536, -1, -1, -1, tcAnsiFixedStr, tcLobAnsi);
  Add(liteChar, 65536, -1, -1, -1, tcWideStr, tcLobWide);
  Add(liteChar, 65536, -1, -1, -1, tcWideFixedStr, tcLobWide);
  // VarChar has rules for the variable string types only, with no fixed-length ones.
  Add(liteVarChar, -1, 65535, -1, -1, tcAnsiStr, tcAnsiStr);
  Add(liteVarChar, -1, 65535, -1, -1, tcWideStr, tcWideStr);
  Add(liteVarChar, 65536, -1, -1, -1, tcAnsiStr, tcLobAnsi);
  Add(liteVarChar, 65536, -1, -1, -1, tcWideStr, tcLobWide);

  // Binary and VarBinary keep the string and large-object types as requested.
  for (uint16_t Code : {liteBinary, liteVarBinary})
    AddSame(Code, {tcAnsiStr, tcWideStr, tcLobAnsi, tcLobWide, tcLobBinary});
  // Date and Time columns fetch as full date-times or as large objects, each as requested.
  for (uint16_t Code : {liteDate, liteTime})
    AddSame(Code, {tcDateTimeVal, tcLobAnsi, tcLobWide, tcLobBinary});
  // DateTime lists the date part and the time part, but has no tcDateTimeVal rule.
  AddSame(liteDateTime, {tcTimeOfDay, tcDate, tcLobAnsi, tcLobWide, tcLobBinary});
  // The timestamp codes also accept 64- and 80-bit reals as themselves.
  for (uint16_t Code : {liteTimestamp, liteTimestampTZ})
    AddSame(Code, {tcTimeOfDay, tcDate, tcDateTimeVal, tcReal64, tcReal80, tcLobAnsi, tcLobWide,
                   tcLobBinary});
  // Every string or large-object request from a GUID column becomes the GUID string field.
  for (uint16_t T : {tcAnsiStr, tcWideStr, tcLobAnsi, tcLobWide, tcLobBinary})
    AddPlain(liteGuid, T, tcGuidStr);

  // Unknown (no declared type).
  AddSame(liteUnknown, {tcNone});
  // With no declared type, a Boolean request is fetched into a 16-bit unsigned field.
  AddPlain(liteUnknown, tcBool, tcUInt16);
  AddSame(liteUnknown, {tcLobAnsi, tcLobWide, tcLobBinary});
  AddPlain(liteUnknown, tcAnsiStr, tcLobAnsi);
  AddPlain(liteUnknown, tcWideStr, tcLobWide);
  // Smaller integers widen to tcSInt32, and the unsigned 32- and 64-bit requests below turn into
  // the signed type of the same width.
  for (uint16_t T : {tcSInt8, tcSInt16, tcUInt16}) AddPlain(liteUnknown, T, tcSInt32);
  AddSame(liteUnknown, {tcSInt32});
  AddPlain(liteUnknown, tcUInt32, tcSInt32);
  AddSame(liteUnknown, {tcSInt64});
  AddPlain(liteUnknown, tcUInt64, tcSInt64);
  AddSame(liteUnknown, {tcBcd, tcBcdFmt, tcReal64, tcMoney, tcDate, tcTimeOfDay, tcDateTimeVal,
                        tcBinFixed, tcBinVar, tcReal80});
  AddSame(liteUnknown, kVectors);

  using C = TLiteDataConverters;
  // The first procedure of each pair converts into tcDateTimeVal and the second converts back.
  // Integers carry Unix seconds and 64-bit reals carry Julian days.
  AddOnDemandConverter(tcSInt32, tcDateTimeVal, MakeConvertProcedure(&C::SInt32ToDateTimeVal),
                       MakeConvertProcedure(&C::DateTimeValToSInt32));
  AddOnDemandConverter(tcSInt64, tcDateTimeVal, MakeConvertProcedure(&C::SInt64ToDateTimeVal),
                       MakeConvertProcedure(&C::DateTimeValToSInt64));
  AddOnDemandConverter(tcReal64, tcDateTimeVal, MakeConvertProcedure(&C::Real64ToDateTimeVal),
                       MakeConvertProcedure(&C::DateTimeValToReal64));
}

// Order decides the result. After the exact integer names, any name holding INT wins before every
// other test, as in SQLite's own affinity rules.
uint16_t TLiteConverterManager::GetDBTypeByName(const std::string& N, bool Integer64) {
  if (IsName(N, "NULL")) return liteUnknown;
  // The exact name INT2 gives the SmallInt code. The prefix tests also catch names such as
  // "SMALLINT UNSIGNED".
  if (IsName(N, "INT2") || Starts(N, "SMALLINT") || Starts(N, "SMALL INT")) return liteSmallInt;
  if (Starts(N, "TINYINT") || Starts(N, "TINY INT")) return liteTinyInt;
  if (Starts(N, "BIGINT") || Starts(N, "BIG INT")) return liteBigInt;
  // The BIGINT prefixes above test only the start of the name, so "UNSIGNED BIGINT" reaches this
  // line.
  if (Starts(N, "UNSIGNED BIGINT") || Starts(N, "UNSIGNED BIG INT") || IsName(N, "INT8") ||
      IsName(N, "INT64"))
    return liteUBigInt;
  // The exact name INTEGER is tested before the Contains test so that it can follow Integer64.
  if (IsName(N, "INTEGER")) return Integer64 ? liteBigInt : liteInteger;
  if (IsName(N, "INT")) return liteInt;
  if (Starts(N, "MEDIUMINT") || Starts(N, "MEDIUM INT")) return liteMediumInt;
  // Any other name holding INT gives liteInt, for example "POINT", "FLOATING POINT" or "INTERVAL".
  if (Contains(N, "INT")) return liteInt;
  // VARCHAR is tested before CHAR, which it contains. So "NVARCHAR" gives liteVarChar, while
  // "NCHAR" and "CHARACTER" give liteChar.
  if (Contains(N, "VARCHAR")) return liteVarChar;
  if (Contains(N, "CHAR")) return liteChar;
  if (Contains(N, "TEXT")) return liteText;
  // CLOB matches only as a prefix, so "NCLOB" passes every later test and ends as liteUnknown.
  if (Starts(N, "CLOB")) return liteCLOB;
  if (Contains(N, "BLOB")) return liteBLOB;
  // FLOA, REAL and DOUB are substrings, so "DOUBLE PRECISION" gives liteDouble.
  if (Contains(N, "FLOA")) return liteFloat;
  if (Contains(N, "REAL")) return liteReal;
  if (Contains(N, "DOUB")) return liteDouble;
  // From here on only exact names and the BOOL prefix match. So "DATETIME2" and "NUMERIC UNSIGNED"
  // give liteUnknown, while "BOOLEAN" gives liteBool.
  if (IsName(N, "NUMERIC")) return liteNumeric;
  if (IsName(N, "DECIMAL")) return liteDecimal;
  if (IsName(N, "NUMBER")) return liteNumber;
  if (IsName(N, "MONEY") || IsName(N, "CURRENCY")) return liteMoney;
  if (Starts(N, "BOOL")) return liteBool;
  if (IsName(N, "BINARY")) return liteBinary;
  if (IsName(N, "VARBINARY")) return liteVarBinary;
  if (IsName(N, "DATE")) return liteDate;
  if (IsName(N, "TIME")) return liteTime;
  if (IsName(N, "DATETIME")) return liteDateTime;
  if (IsName(N, "TIMESTAMP")) return liteTimestamp;
  if (IsName(N, "TIMESTAMPTZ")) return liteTimestampTZ;
  if (IsName(N, "BIT")) return liteBit;
  if (IsName(N, "GUID")) return liteGuid;
  // The empty name and every unmatched name end here.
  return liteUnknown;
}

// Integer64 affects only the integer storage class. The NULL class maps to liteUnknown, the same
// code as a column with no declared type.
uint16_t TLiteConverterManager::GetDBType(int32_t SQLType, bool Integer64) {
  switch (SQLType) {
    case liteSQLInteger: return Integer64 ? liteBigInt : liteInteger;
    case liteSQLFloat: return liteFloat;
    case liteSQLText: return liteText;
    case liteSQLBlob: return liteBLOB;
    case liteSQLNull: return liteUnknown;
    default:
      throw Exception(Format(SInternalError, {std::string("TLiteConverterManager.GetDBType"),
                                              std::string("SQLType"), IntToStr(SQLType)}));
  }
}

// Null outside the window between InitLiteDataTypeMapVirtual and DoneLiteDataTypeMapVirtual.
TLiteConverterManager* LiteConverterManager() noexcept { return gManager.get(); }

TConverterManager* TLiteMapRules::GetConverterManager() const { return LiteConverterManager(); }

// ---------------------------------------------------------------------------
// TLiteDataConverters

TConvertStatus TLiteDataConverters::SInt32ToDateTimeVal(TConvertInfo& Info) {
  // Example: 86400 gives kUnixEpochDay * MSecsPerDay + 86,400,000, which is the day after the
  // epoch at midnight, with no local-time shift.
  Put<double>(Info.Dest, UnixToMSecs(Get<int32_t>(Info.Source)));
  return csSuccess;
}

TConvertStatus TLiteDataConverters::DateTimeValToSInt32(TConvertInfo& Info) {
  int64_t Unix;
  // A NaN, an infinity or a magnitude over 9.0e18 milliseconds returns the status and leaves Dest
  // untouched.
  if (!MSecsToUnix(Get<double>(Info.Source), Unix)) return csInvalidDateTimeValue;
  // Beyond 2038-01-19 03:14:07 the seconds wrap.
  Put<int32_t>(Info.Dest, static_cast<int32_t>(static_cast<uint32_t>(Unix)));
  return csSuccess;
}

TConvertStatus TLiteDataConverters::SInt64ToDateTimeVal(TConvertInfo& Info) {
  Put<double>(Info.Dest, UnixToMSecs(Get<int64_t>(Info.Source)));
  return csSuccess;
}

TConvertStatus TLiteDataConverters::DateTimeValToSInt64(TConvertInfo& Info) {
  int64_t Unix;
  if (!MSecsToUnix(Get<double>(Info.Source), Unix)) return csInvalidDateTimeValue;
  Put<int64_t>(Info.Dest, Unix);
  return csSuccess;
}

TConvertStatus TLiteDataConverters::Real64ToDateTimeVal(TConvertInfo& Info) {
  const double Julian = Get<double>(Info.Source);
  // Called only for its range check. Its result is dropped and the day count is worked out below.
  JulianDateToDateTime(Julian);  // raises for a day no date-time can hold
  // Moves the Julian count onto the day numbering of the millisecond form, so Julian =
  // JulianDateDelta gives Days = DateDelta. Rounding to a whole millisecond clears floating-point
  // noise from the fraction.
  const double Days = Julian - JulianDateDelta + DateDelta;
  Put<double>(Info.Dest, static_cast<double>(std::llround(Days * kMSecsPerDay)));
  return csSuccess;
}

TConvertStatus TLiteDataConverters::DateTimeValToReal64(TConvertInfo& Info) {
  const double MSecs = Get<double>(Info.Source);
  // Only NaN and the infinities are refused, so any finite value, even one outside 0001..9999,
  // yields a Julian number.
  if (!std::isfinite(MSecs)) return csInvalidDateTimeValue;
  // The exact inverse of the shift in Real64ToDateTimeVal, without the rounding.
  Put<double>(Info.Dest, MSecs / kMSecsPerDay - DateDelta + JulianDateDelta);
  return csSuccess;
}

// ---------------------------------------------------------------------------
// Unit

void InitLiteDataTypeMapVirtual() {
  // Registers the rows in table order, with their length and scale flags.
  for (const TTypeName& T : kTypeNames)
    DBTypeInfos()->Add(T.Code, T.Name, T.LengthAllowed, T.ScaleAllowed);
  // Assigning to the unique_ptr destroys any manager left by an earlier initialisation.
  gManager = std::make_unique<TLiteConverterManager>();
}

// From here on, LiteConverterManager returns null until the next initialisation. This function
// leaves the DBTypeInfos entries in place.
void DoneLiteDataTypeMapVirtual() { gManager.reset(); }

}  // namespace ax
