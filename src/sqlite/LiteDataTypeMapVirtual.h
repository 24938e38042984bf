// The SQLite provider's database types: the codes 601 to 635 of declared
// column types, the rules that turn a declared type name or a storage class
// into a code, the converter manager that tells which data types a column of
// each code may be fetched as, and the date-time conversions of SQLite's
// numeric date forms (Unix seconds and Julian days).
#pragma once

#include <cstdint>
#include <string>

#include "typemap/CRDataTypeMap.h"

namespace ax {

// Declared-type codes (the SQLite provider's hundred).
enum : uint16_t {
  liteProvider = 600,
  liteInteger = 601,
  liteReal = 602,
  liteText = 603,
  liteBLOB = 604,
  liteUnknown = 605,
  liteTinyInt = 606,
  liteInt2 = 607,
  liteSmallInt = 608,
  liteInt = 609,
  liteMediumInt = 610,
  liteBigInt = 611,
  liteUBigInt = 612,
  liteInt8 = 613,
  liteInt64 = 614,
  liteChar = 615,
  liteVarChar = 616,
  liteCLOB = 617,
  liteFloat = 618,
  liteDouble = 619,
  liteNumeric = 620,
  liteDecimal = 621,
  liteNumber = 622,
  liteMoney = 623,
  liteBool = 624,
  liteBinary = 625,
  liteVarBinary = 626,
  liteDate = 627,
  liteTime = 628,
  liteDateTime = 629,
  liteTimestamp = 630,
  liteBit = 631,
  liteTimestampTZ = 632,
  liteGuid = 633,
  liteAutoInc = 634,
  liteVector = 635,
};

// Storage classes as the engine reports them (sqlite3_column_type).
enum : int32_t {
  liteSQLInteger = 1,
  liteSQLFloat = 2,
  liteSQLText = 3,
  liteSQLBlob = 4,
  liteSQLNull = 5,
};

// True for the code of "Unsigned BigInt".
bool IsLiteUnsignedBigInt(uint16_t DBType) noexcept;

class TLiteConverterManager : public TConverterManager {
  AX_CLASS(TLiteConverterManager, TConverterManager)
 public:
  // The built-in on-demand table, then the SQLite fetch converters and the
  // three date-time pairs.
  TLiteConverterManager();

  uint16_t GetDBProvider() const override { return liteProvider; }

  // The code of a declared type name, which the caller passes upper-cased
  // and without its parenthesised length and scale; Integer64 makes
  // "INTEGER" a BigInt. Unknown names give liteUnknown.
  static uint16_t GetDBTypeByName(const std::string& Name, bool Integer64);
  // The code of a storage class (1 to 5); other values raise Exception
  // "Internal error in TLiteConverterManager.GetDBType.\r\nInvalid SQLType: N".
  static uint16_t GetDBType(int32_t SQLType, bool Integer64);
};

// The manager shared by every SQLite connection (valid between the unit's
// initialisation and finalisation).
TLiteConverterManager* LiteConverterManager() noexcept;

class TLiteMapRules : public TCRMapRules {
  AX_CLASS(TLiteMapRules, TCRMapRules)
 public:
  TLiteMapRules() = default;
  TConverterManager* GetConverterManager() const override;
};

// SQLite's numeric date forms and the millisecond form of tcDateTimeVal
// (days since 0001-01-01 times 86,400,000 plus the milliseconds of the day).
class TLiteDataConverters : public TDataConverters {
  AX_CLASS(TLiteDataConverters, TDataConverters)
 public:
  // Unix seconds (UTC, no local-time shift) to the date-time and back; the
  // way back drops the milliseconds. A 32-bit destination keeps the low 32
  // bits of the seconds. A date-time that is no number gives
  // csInvalidDateTimeValue.
  static TConvertStatus SInt32ToDateTimeVal(TConvertInfo& Info);
  static TConvertStatus DateTimeValToSInt32(TConvertInfo& Info);
  static TConvertStatus SInt64ToDateTimeVal(TConvertInfo& Info);
  static TConvertStatus DateTimeValToSInt64(TConvertInfo& Info);
  // Julian day numbers to the date-time and back. A day outside 0001-01-01
  // .. 9999-12-31 raises EConvertError "%f Julian cannot be represented as
  // a DateTime".
  static TConvertStatus Real64ToDateTimeVal(TConvertInfo& Info);
  static TConvertStatus DateTimeValToReal64(TConvertInfo& Info);
};

// Unit initialisation and finalisation: registers the 35 declared types in
// DBTypeInfos() and makes the shared manager.
void InitLiteDataTypeMapVirtual();
void DoneLiteDataTypeMapVirtual();

}  // namespace ax
