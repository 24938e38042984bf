// The SQLite declared types: names to codes, storage classes to codes, the
// registry entries, the fetch converters of the shared manager and the
// conversions of SQLite's numeric date forms (checked against SQLite's own
// julianday and unixepoch through the generated table).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "memdata/MemData.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteDataTypeMapVirtual.h"

using namespace ax;

namespace {

// Each row ties one moment, written as Text, to the values the converters must produce. Unix is
// seconds since the Unix epoch, MSecs is the framework's date-time value in milliseconds, and
// Julian is the Julian day number that SQLite gives for the same moment.
struct TDateCase {
  const char* Text;
  double DayCount;
  uint32_t Fraction;
  int64_t Unix;
  double MSecs;
  double Julian;
};

// The rows come from the included generated file. NumericDatesAgainstSQLite walks every one of
// them, so adding a line there adds a checked case with no other change.
const TDateCase kDateCases[] = {
#include "DateCases.inc"
};

// Runs a routine from Source into Dest.
template <class S, class D>
TConvertStatus Convert(TConvertStatus (*Fn)(TConvertInfo&), S Source, D& Dest) {
  // Source is the by-value parameter, so the pointer to it is valid only while Fn runs. Dest is
  // taken by reference, so whatever Fn writes through I.Dest reaches the caller's variable.
  TConvertInfo I;
  I.Source = &Source;
  I.Dest = &Dest;
  return Fn(I);
}

}  // namespace

// Lookup is by exact spelling: lower or mixed case ("int", "Integer"), a trailing space and the
// empty name all fall to 605, the same code as NULL. Only INTEGER changes with the 64-bit flag,
// going from 601 to 611, which is the code BIGINT always gets.
TEST(LiteDataTypeMap, DeclaredTypeNames) {
  const struct {
    const char* Name;
    uint16_t Code;
    uint16_t Code64;  // with the 64-bit flag
  } Cases[] = {
      {"INTEGER", 601, 611},   {"INT", 609, 609},         {"INTERVAL", 609, 609},
      {"POINT", 609, 609},     {"NULL", 605, 605},        {"INT2", 608, 608},
      {"SMALLINT", 608, 608},  {"SMALL INT", 608, 608},   {"SMALLINTEGER", 608, 608},
      {"TINYINT", 606, 606},   {"TINY INT", 606, 606},    {"BIGINT", 611, 611},
      {"BIG INT", 611, 611},   {"UNSIGNED BIGINT", 612, 612},
      {"UNSIGNED BIG INT", 612, 612},
      {"INT8", 612, 612},      {"INT64", 612, 612},       {"MEDIUMINT", 610, 610},
      {"MEDIUM INT", 610, 610}, {"UNSIGNED INT", 609, 609},
      {"VARCHAR", 616, 616},   {"NVARCHAR", 616, 616},    {"CHARACTER VARYING", 615, 615},
      {"CHAR", 615, 615},      {"NCHAR", 615, 615},       {"TEXT", 603, 603},
      {"LONGTEXT", 603, 603},  {"CLOB", 617, 617},        {"NCLOB", 605, 605},
      {"BLOB", 604, 604},      {"LONGBLOB", 604, 604},    {"FLOAT", 618, 618},
      {"FLOAT8", 618, 618},    {"REAL", 602, 602},        {"DOUBLE", 619, 619},
      {"DOUBLE PRECISION", 619, 619}, {"NUMERIC", 620, 620}, {"DECIMAL", 621, 621},
      {"NUMBER", 622, 622},    {"MONEY", 623, 623},       {"CURRENCY", 623, 623},
      {"BOOL", 624, 624},      {"BOOLEAN", 624, 624},     {"BINARY", 625, 625},
      {"VARBINARY", 626, 626}, {"DATE", 627, 627},        {"TIME", 628, 628},
      {"DATETIME", 629, 629},  {"TIMESTAMP", 630, 630},   {"TIMESTAMPTZ", 632, 632},
      {"BIT", 631, 631},       {"GUID", 633, 633},        {"VECTOR", 605, 605},
      {"int", 605, 605},       {"Integer", 605, 605},     {"", 605, 605},
      {"NUMERIC ", 605, 605},  {"DATE ", 605, 605},
  };
  for (const auto& C : Cases) {
    // The first call gives the code without the 64-bit flag and the second gives it with the flag;
    // for every name except INTEGER the two agree.
    EXPECT_EQ(TLiteConverterManager::GetDBTypeByName(C.Name, false), C.Code) << C.Name;
    EXPECT_EQ(TLiteConverterManager::GetDBTypeByName(C.Name, true), C.Code64) << C.Name;
  }
}

// The SQLType values 1 to 5 are SQLite's fundamental type codes (integer, float, text, blob,
// null). An integer storage class follows the INTEGER name, 601 or 611 with the flag, and a float
// maps to 618 like the FLOAT name.
TEST(LiteDataTypeMap, StorageClasses) {
  const struct {
    int32_t SQLType;
    uint16_t Code, Code64;
  } Cases[] = {{1, 601, 611}, {2, 618, 618}, {3, 603, 603}, {4, 604, 604}, {5, 605, 605}};
  for (const auto& C : Cases) {
    EXPECT_EQ(TLiteConverterManager::GetDBType(C.SQLType, false), C.Code);
    EXPECT_EQ(TLiteConverterManager::GetDBType(C.SQLType, true), C.Code64);
  }
  // Anything outside 1 to 5, including 0 and both extremes, raises a plain Exception. Its message
  // ends with the number in decimal, so 6 gives "...Invalid SQLType: 6" after a CRLF.
  for (int32_t Bad : {0, 6, -1, 2147483647}) {
    try {
      TLiteConverterManager::GetDBType(Bad, false);
      ADD_FAILURE() << Bad;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), "Internal error in TLiteConverterManager.GetDBType.\r\nInvalid SQLType: " +
                                 IntToStr(Bad));
    }
  }
}

TEST(LiteDataTypeMap, RegisteredTypes) {
  // The registered codes form one unbroken run from 601 to 635. The neighbours 600 (the provider's
  // own number, see GetDBProvider) and 636 have no entry.
  for (uint16_t Code = 601; Code <= 635; ++Code)
    EXPECT_NE(DBTypeInfos()->FindTypeInfo(Code), nullptr) << Code;
  EXPECT_EQ(DBTypeInfos()->FindTypeInfo(600), nullptr);
  EXPECT_EQ(DBTypeInfos()->FindTypeInfo(636), nullptr);
  const struct {
    uint16_t Code;
    const char* Name;
    bool Length, Scale;
  } Cases[] = {{601, "Integer", false, false},
               {612, "Unsigned BigInt", false, false},
               {615, "Char", true, false},
               {621, "Decimal", true, true},
               {632, "Timestamp with time zone", false, false},
               {635, "Vector", true, false}};
  for (const auto& C : Cases) {
    TDBTypeInfo* T = DBTypeInfos()->FindTypeInfo(C.Code);
    ASSERT_NE(T, nullptr);
    EXPECT_EQ(T->Name, C.Name);
    EXPECT_EQ(T->LengthAllowed, C.Length) << C.Code;
    EXPECT_EQ(T->ScaleAllowed, C.Scale) << C.Code;
  }
  // Unlike GetDBTypeByName, lookup in the registry ignores case: the lower-case name, looked up
  // under provider 600, finds the entry whose Name is "Timestamp with time zone".
  EXPECT_EQ(DBTypeInfos()->FindTypeInfoByName("timestamp with time zone", 600),
            DBTypeInfos()->FindTypeInfo(632));
  // Only 612 (UNSIGNED BIGINT, INT8, INT64) counts as unsigned; the signed BIGINT code 611 does
  // not.
  EXPECT_TRUE(IsLiteUnsignedBigInt(612));
  EXPECT_FALSE(IsLiteUnsignedBigInt(611));
}

TEST(LiteDataTypeMap, ManagerAndRules) {
  TLiteConverterManager* M = LiteConverterManager();
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(M->GetDBProvider(), 600);
  // These counts are pinned, so any converter added to or removed from the manager must be matched
  // here. The three on-demand converters beyond the built-in ones agree with the three date pairs
  // looked up at the end of NumericDateEdges.
  EXPECT_EQ(M->FetchConverters().Count(), 362);
  EXPECT_EQ(M->OnDemandConverters().Count(), TConverterManager::BuiltInCount + 3);
  TLiteMapRules Rules;
  EXPECT_EQ(Rules.GetConverterManager(), M);
  // A rule on a declared type of the provider validates against the registry.
  EXPECT_NE(Rules.AddDBTypeRule("", liteNumeric, 1, 4, 0, 0, tcSInt32, -1, -1, false, ""),
            nullptr);
}

TEST(LiteDataTypeMap, FetchConverters) {
  const struct {
    uint16_t DBType;
    int32_t Length, Scale;
    uint16_t DataType;
    // FieldType is the storage type the found converter reports for the requested DataType. A row
    // with -1 expects FindFetchConverter to return nullptr.
    int32_t FieldType;  // -1: no converter
  } Cases[] = {
      // Integers widen to the declared width; unsigned requests become signed.
      {liteTinyInt, -1, -1, tcUInt8, tcSInt8},
      {liteTinyInt, -1, -1, tcUInt32, tcSInt32},
      {liteSmallInt, -1, -1, tcSInt8, tcSInt16},
      {liteInt2, -1, -1, tcUInt64, tcSInt64},
      {liteInteger, -1, -1, tcUInt16, tcSInt32},
      {liteInteger, -1, -1, tcUInt32, tcSInt32},
      {liteAutoInc, -1, -1, tcSInt8, tcSInt32},
      {liteBigInt, -1, -1, tcSInt8, tcSInt64},
      {liteUBigInt, -1, -1, tcUInt32, tcSInt64},
      {liteInt, -1, -1, tcMoney, tcReal64},
      {liteInt, -1, -1, tcWideStr, tcWideStr},
      {liteInt, -1, -1, tcReal64, -1},
      // Decimals: integers by precision with no scale, fractions with one.
      {liteNumeric, 12, 0, tcSInt16, tcSInt64},
      {liteNumeric, 4, 0, tcSInt8, tcSInt16},
      {liteNumeric, 4, 0, tcUInt32, tcSInt32},
      {liteDecimal, 9, 0, tcSInt8, tcSInt32},
      {liteDecimal, 5, 0, tcUInt64, tcSInt64},
      {liteNumber, 3, 0, tcUInt8, -1},
      {liteNumeric, 12, 2, tcSInt16, -1},
      {liteNumeric, 12, 2, tcSInt64, -1},
      {liteNumeric, 12, 2, tcBcdFmt, tcBcdFmt},
      {liteNumeric, 12, 0, tcBcd, -1},
      {liteNumeric, -1, -1, tcLobWide, tcLobWide},
      // Char and VarChar: inline up to 65535, large text beyond.
      {liteChar, 65535, -1, tcAnsiStr, tcAnsiStr},
      {liteChar, 65536, -1, tcAnsiStr, tcLobAnsi},
      {liteChar, 10, -1, tcWideFixedStr, tcWideStr},
      {liteChar, 70000, -1, tcAnsiFixedStr, tcLobAnsi},
      {liteVarChar, 65536, -1, tcWideStr, tcLobWide},
      {liteVarChar, 20, -1, tcAnsiStr, tcAnsiStr},
      // Text, BLOB, CLOB.
      {liteText, -1, -1, tcAnsiStr, tcLobAnsi},
      {liteText, -1, -1, tcBool, tcLobAnsi},
      {liteText, -1, -1, tcNone, tcNone},
      {liteText, -1, -1, tcDateTimeVal, tcDateTimeVal},
      {liteText, -1, -1, 44, 44},
      {liteText, -1, -1, tcUInt8, -1},
      {liteBLOB, -1, -1, tcWideStr, tcLobWide},
      {liteBLOB, -1, -1, 48, 48},
      {liteBLOB, -1, -1, tcBinVar, -1},
      {liteCLOB, -1, -1, tcAnsiStr, tcLobAnsi},
      {liteCLOB, -1, -1, tcLobBinary, -1},
      // Dates, GUIDs.
      {liteDate, -1, -1, tcDateTimeVal, tcDateTimeVal},
      {liteDate, -1, -1, tcDate, -1},
      {liteDateTime, -1, -1, tcDate, tcDate},
      {liteTimestampTZ, -1, -1, tcReal80, tcReal80},
      {liteGuid, -1, -1, tcWideStr, tcGuidStr},
      // No declared type.
      {liteUnknown, -1, -1, tcBool, tcUInt16},
      {liteUnknown, -1, -1, tcUInt16, tcSInt32},
      {liteUnknown, -1, -1, tcUInt64, tcSInt64},
      {liteUnknown, -1, -1, tcUInt8, -1},
      {liteUnknown, -1, -1, tcReal80, tcReal80},
      // Fetched only as their default data type.
      {liteReal, -1, -1, tcReal64, -1},
      {liteFloat, -1, -1, tcLobAnsi, -1},
      {liteMoney, -1, -1, tcMoney, -1},
      {liteBool, -1, -1, tcBool, -1},
      {liteVector, 3, -1, 44, -1},
  };
  TLiteConverterManager* M = LiteConverterManager();
  for (const auto& C : Cases) {
    // The lookup is keyed by declared type, length, scale and requested type together. For
    // example, liteChar with tcAnsiStr stays tcAnsiStr at length 65535 but becomes tcLobAnsi at
    // 65536. Likewise liteNumeric with scale 0 gives tcSInt16 at precision 4 but tcSInt64 at
    // precision 12.
    TFetchConverter* F = M->FindFetchConverter(C.DBType, C.Length, C.Scale, C.DataType);
    if (C.FieldType < 0) {
      EXPECT_EQ(F, nullptr) << C.DBType << " " << C.DataType;
    } else {
      ASSERT_NE(F, nullptr) << C.DBType << " " << C.DataType;
      EXPECT_EQ(F->FieldType, C.FieldType) << C.DBType << " " << C.DataType;
    }
  }
}

TEST(LiteDataTypeMap, NumericDatesAgainstSQLite) {
  // Each row is pushed both ways through the 64-bit Unix, 32-bit Unix and Julian routines. Adding
  // 999 ms must still give the same second, so the way back truncates rather than rounds.
  for (const TDateCase& C : kDateCases) {
    SCOPED_TRACE(C.Text);
    double MS = 0;
    int64_t U64 = 0;
    ASSERT_EQ(Convert(&TLiteDataConverters::SInt64ToDateTimeVal, C.Unix, MS), csSuccess);
    EXPECT_EQ(MS, C.MSecs);
    ASSERT_EQ(Convert(&TLiteDataConverters::DateTimeValToSInt64, C.MSecs, U64), csSuccess);
    EXPECT_EQ(U64, C.Unix);
    // The milliseconds are dropped on the way back.
    ASSERT_EQ(Convert(&TLiteDataConverters::DateTimeValToSInt64, C.MSecs + 999, U64), csSuccess);
    EXPECT_EQ(U64, C.Unix);
    // The 32-bit routines are checked only for moments whose seconds fit in int32_t. The value
    // just past that range is handled in NumericDateEdges.
    if (C.Unix >= INT32_MIN && C.Unix <= INT32_MAX) {
      int32_t U32 = 0;
      ASSERT_EQ(Convert(&TLiteDataConverters::SInt32ToDateTimeVal, int32_t(C.Unix), MS), csSuccess);
      EXPECT_EQ(MS, C.MSecs);
      ASSERT_EQ(Convert(&TLiteDataConverters::DateTimeValToSInt32, C.MSecs, U32), csSuccess);
      EXPECT_EQ(U32, C.Unix);
    }
    ASSERT_EQ(Convert(&TLiteDataConverters::Real64ToDateTimeVal, C.Julian, MS), csSuccess);
    EXPECT_EQ(MS, C.MSecs);
    double JD = 0;
    ASSERT_EQ(Convert(&TLiteDataConverters::DateTimeValToReal64, C.MSecs, JD), csSuccess);
    // One millisecond is 1/86400000 of a day, about 1.16e-8. A tolerance of 1e-8 therefore lets
    // the Julian value drift by less than one millisecond.
    EXPECT_NEAR(JD, C.Julian, 1e-8);
  }
}

TEST(LiteDataTypeMap, NumericDateEdges) {
  // 2038-01-19 03:14:08 UTC does not fit 32 bits: the low bits are kept.
  const double After2038 = 719163.0 * 86400000.0 + 2147483648.0 * 1000.0;
  int32_t U32 = 0;
  EXPECT_EQ(Convert(&TLiteDataConverters::DateTimeValToSInt32, After2038, U32), csSuccess);
  // The moment is 2147483648 seconds, that is 2^31, after the epoch. Keeping the low 32 bits turns
  // 2^31 into -2^31, so the result is INT32_MIN with a success status rather than an error.
  EXPECT_EQ(U32, INT32_MIN);
  // A value that is no number is refused instead of converted at random.
  int64_t U64 = 7;
  // Non-finite inputs (NaN and both infinities) come back as the status csInvalidDateTimeValue,
  // while the Julian checks below throw instead.
  EXPECT_EQ(Convert(&TLiteDataConverters::DateTimeValToSInt64, std::nan(""), U64),
            csInvalidDateTimeValue);
  EXPECT_EQ(Convert(&TLiteDataConverters::DateTimeValToSInt32, HUGE_VAL, U32), csInvalidDateTimeValue);
  double JD = 0;
  EXPECT_EQ(Convert(&TLiteDataConverters::DateTimeValToReal64, -HUGE_VAL, JD), csInvalidDateTimeValue);
  // Julian days outside the calendar raise.
  double MS = 0;
  // Bad Julian days at both ends raise EConvertError rather than returning a status, so the test
  // fails if no exception is thrown. Only the fixed tail of the message is compared, because the
  // number in front varies.
  for (double Bad : {1.0, 0.0, -1.0e300, 6.0e6}) {
    try {
      Convert(&TLiteDataConverters::Real64ToDateTimeVal, Bad, MS);
      ADD_FAILURE() << Bad;
    } catch (const EConvertError& E) {
      EXPECT_NE(std::string(E.Message()).find(" Julian cannot be represented as a DateTime"),
                std::string::npos);
    }
  }
  // The number is printed with two decimals, so an input of 1.0 gives the message "1.00 Julian
  // cannot be represented as a DateTime".
  try {
    Convert(&TLiteDataConverters::Real64ToDateTimeVal, 1.0, MS);
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "1.00 Julian cannot be represented as a DateTime");
  }
  // The manager finds the three pairs with these routines.
  TLiteConverterManager* M = LiteConverterManager();
  // The found entries are compared with MakeConvertProcedure wrappers of the static routines. For
  // SInt32 both the get and put directions are checked, for Real64 only the get direction, and for
  // SInt64 only that an entry exists.
  const TOnDemandConverter* C = M->FindOnDemandConverter(tcSInt32, tcDateTimeVal);
  ASSERT_NE(C, nullptr);
  EXPECT_TRUE(C->GetConverter == MakeConvertProcedure(&TLiteDataConverters::SInt32ToDateTimeVal));
  EXPECT_TRUE(C->PutConverter == MakeConvertProcedure(&TLiteDataConverters::DateTimeValToSInt32));
  C = M->FindOnDemandConverter(tcReal64, tcDateTimeVal);
  ASSERT_NE(C, nullptr);
  EXPECT_TRUE(C->GetConverter == MakeConvertProcedure(&TLiteDataConverters::Real64ToDateTimeVal));
  ASSERT_NE(M->FindOnDemandConverter(tcSInt64, tcDateTimeVal), nullptr);
}
