// The generic database types of the virtual-table layer and their converter
// manager.
#include "access/CRVirtualDataTypeMap.h"

#include <initializer_list>
#include <memory>

#include "memdata/MemData.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Format text with three %s slots (the method's name, the parameter's name and the bad value);
// GetDBType fills it with three strings.
constexpr const char* SInternalError = "Internal error in %s.\r\nInvalid %s: %s";

// The unit owns the one shared manager: InitCRVirtualDataTypeMap makes it and
// DoneCRVirtualDataTypeMap destroys it. Outside that window VirtualConverterManager() gives null.
std::unique_ptr<TVirtualConverterManager> gManager;

// One generic code: its registered name (nullptr: none) with its length and
// scale flags, and the data type a column of it is read as by default.
struct TGenericType {
  uint16_t Code;
  const char* Name;
  bool LengthAllowed;
  bool ScaleAllowed;
  uint16_t DataType;
};

// GetDataType searches this table in order and takes the first match. vdtExtString and
// vdtExtWideString have no name, so they are not registered in DBTypeInfos but still give a
// default data type. vdtNumeric gives tcNone. vdtProvider and vdtNull are not listed at all.
const TGenericType kGenericTypes[] = {
    {vdtString, "String", true, false, tcAnsiStr},
    {vdtExtString, nullptr, false, false, tcAnsiStrRef},
    {vdtWideString, "WideString", true, false, tcWideStr},
    {vdtExtWideString, nullptr, false, false, tcWideStrRef},
    {vdtChar, "Char", true, false, tcAnsiStr},
    {vdtWideChar, "WideChar", true, false, tcWideStr},
    {vdtTinyInt, "TinyInt", false, false, tcSInt8},
    {vdtByte, "Byte", false, false, tcUInt8},
    {vdtSmallInt, "SmallInt", false, false, tcSInt16},
    {vdtInteger, "Integer", false, false, tcSInt32},
    {vdtWord, "Word", false, false, tcUInt16},
    {vdtLongWord, "LongWord", false, false, tcUInt32},
    {vdtInt64, "Int64", false, false, tcSInt64},
    {vdtUInt64, "UInt64", false, false, tcUInt64},
    {vdtSingle, "Single", false, false, tcReal32},
    {vdtFloat, "Float", false, false, tcReal64},
    {vdtExtended, "Extended", false, false, tcReal80},
    {vdtCurrency, "Currency", false, false, tcMoney},
    {vdtNumeric, "Numeric", false, false, tcNone},
    {vdtBCD, "BCD", false, false, tcBcd},
    {vdtFmtBCD, "FmtBCD", false, false, tcBcdFmt},
    {vdtDate, "Date", false, false, tcDate},
    {vdtTime, "Time", false, false, tcTimeOfDay},
    {vdtDateTime, "DateTime", false, false, tcDateTimeVal},
    {vdtTimestamp, "Timestamp", false, false, tcSqlStamp},
    {vdtTimestampOffset, "TimestampOffset", false, false, tcSqlStampTz},
    {vdtBoolean, "Boolean", false, false, tcBool},
    {vdtBytes, "Bytes", true, false, tcBinFixed},
    {vdtVarBytes, "VarBytes", true, false, tcBinVar},
    {vdtExtVarBytes, "ExtVarBytes", true, false, tcBinVarRef},
    {vdtBLOB, "BLOB", false, false, tcLobBinary},
    {vdtMemo, "Memo", false, false, tcLobAnsi},
    {vdtWideMemo, "WideMemo", false, false, tcLobWide},
    {vdtObject, "Object", false, false, tcObject},
    {vdtArray, "Array", true, false, tcArray},
    {vdtTable, "Table", false, false, tcNestedTable},
    {vdtGUID, "GUID", false, false, tcGuidStr},
    {vdtCursor, "Cursor", false, false, tcCursorRef},
    {vdtXML, "XML", false, false, tcXmlDoc},
};

// Declared type names as the table declarations of the sources write them.
const struct {
  // Matched exactly and case-sensitively by GetDBTypeByName. A code may have several names: DOUBLE
  // and FLOAT both give vdtFloat, and MONEY and CURRENCY both give vdtCurrency.
  const char* Name;
  uint16_t Code;
} kDeclaredNames[] = {
    {"VARCHAR", vdtString},       {"EXTVARCHAR", vdtExtString},
    {"WVARCHAR", vdtWideString},  {"EXTWVARCHAR", vdtExtWideString},
    {"CHAR", vdtChar},            {"WCHAR", vdtWideChar},
    {"TINYINT", vdtTinyInt},      {"BYTE", vdtByte},
    {"SMALLINT", vdtSmallInt},    {"INTEGER", vdtInteger},
    {"WORD", vdtWord},            {"LONGWORD", vdtLongWord},
    {"BIGINT", vdtInt64},         {"UBIGINT", vdtUInt64},
    {"REAL", vdtSingle},          {"FLOAT", vdtFloat},
    {"DOUBLE", vdtFloat},         {"EXTENDED", vdtExtended},
    {"MONEY", vdtCurrency},       {"CURRENCY", vdtCurrency},
    {"NUMERIC", vdtNumeric},      {"BCD", vdtBCD},
    {"FMTBCD", vdtFmtBCD},        {"DATE", vdtDate},
    {"TIME", vdtTime},            {"DATETIME", vdtDateTime},
    {"TIMESTAMP", vdtTimestamp},  {"TIMESTAMPOFFSET", vdtTimestampOffset},
    {"BOOLEAN", vdtBoolean},      {"BYTES", vdtBytes},
    {"VARBYTES", vdtVarBytes},    {"EXTVARBYTES", vdtExtVarBytes},
    {"BLOB", vdtBLOB},            {"TEXT", vdtMemo},
    {"WTEXT", vdtWideMemo},       {"OBJECT", vdtObject},
    {"ARRAY", vdtArray},          {"ATABLE", vdtTable},
    {"GUID", vdtGUID},            {"CURSOR", vdtCursor},
    {"XML", vdtXML},
};

// The generic code of each data type 1 to 41 (index 0 unused). Fixed-length
// text reports as Char, references and variants as the provider base.
const uint16_t kCodeOfDataType[42] = {
    vdtProvider,
    vdtString,    vdtExtString,  vdtWideString,  vdtExtWideString, vdtChar,        // 1-5
    vdtWideChar,  vdtTinyInt,    vdtSmallInt,    vdtInteger,       vdtInt64,       // 6-10
    vdtByte,      vdtWord,       vdtLongWord,    vdtUInt64,        vdtSingle,      // 11-15
    vdtFloat,     vdtExtended,   vdtCurrency,    vdtBCD,           vdtFmtBCD,      // 16-20
    vdtDate,      vdtTime,       vdtDateTime,    vdtTimestamp,     vdtTimestampOffset,  // 21-25
    vdtBoolean,   vdtBytes,      vdtVarBytes,    vdtProvider,      vdtExtVarBytes,  // 26-30
    vdtBLOB,      vdtMemo,       vdtWideMemo,    vdtProvider,      vdtObject,      // 31-35
    vdtProvider,  vdtArray,      vdtTable,       vdtGUID,          vdtCursor,      // 36-40
    vdtXML,                                                                    // 41
};

}  // namespace

// ---------------------------------------------------------------------------
// TVirtualConverterManager

TVirtualConverterManager::TVirtualConverterManager() {
  // Registers one fetch converter: a request for DataType on a column of DBType, with length in
  // LMin..LMax and scale in SMin..SMax, is held in a field of FieldType. The text rules pair
  // -1..65535 with 65536..-1, so -1 there marks an open end. The two empty lists give no converter
  // methods.
  auto Add = [this](uint16_t DBType, int32_t LMin, int32_t LMax, int32_t SMin, int32_t SMax,
                    uint16_t DataType, uint16_t FieldType) {
    AddFetchConverterRangeMethods(DBType, LMin, LMax, SMin, SMax, DataType, FieldType, {}, {});
  };
  // No bound on length or scale.
  auto AddAs = [&](uint16_t DBType, uint16_t DataType, uint16_t FieldType) {
    Add(DBType, -1, -1, -1, -1, DataType, FieldType);
  };
  // Each listed type is read as itself.
  auto AddSame = [&](uint16_t DBType, std::initializer_list<uint16_t> Types) {
    for (uint16_t T : Types) AddAs(DBType, T, T);
  };
  // Every numeric code may also be read as text or a large object.
  auto AddTexts = [&](uint16_t DBType) {
    // Five registrations: both string kinds and all three large-object kinds, each read as itself.
    AddSame(DBType, {tcAnsiStr, tcWideStr, tcLobAnsi, tcLobWide, tcLobBinary});
  };

  // Text: inline up to 65535 characters, a large object beyond.
  for (uint16_t Code : {vdtString, vdtWideString, vdtChar, vdtWideChar}) {
    // Eight rules per text code. Fixed-length requests are held in the variable-length field of
    // the same width. From 65536 characters on, every string request moves to the matching
    // large-object field, ansi or wide.
    Add(Code, -1, 65535, -1, -1, tcAnsiStr, tcAnsiStr);
    Add(Code, -1, 65535, -1, -1, tcAnsiFixedStr, tcAnsiStr);
    Add(Code, -1, 65535, -1, -1, tcWideStr, tcWideStr);
    Add(Code, -1, 65535, -1, -1, tcWideFixedStr, tcWideStr);
    Add(Code, 65536, -1, -1, -1, tcAnsiStr, tcLobAnsi);
    Add(Code, 65536, -1, -1, -1, tcAnsiFixedStr, tcLobAnsi);
    Add(Code, 65536, -1, -1, -1, tcWideStr, tcLobWide);
    Add(Code, 65536, -1, -1, -1, tcWideFixedStr, tcLobWide);
  }

  // Integers. A request is held in a signed field at least as wide as the
  // column. The unsigned codes keep an unsigned request of their own width in
  // the next wider signed field, so that their upper half survives.
  const struct {
    uint16_t Code;
    uint16_t Narrowest;    // the field type of requests narrower than the column
    uint16_t OwnUnsigned;  // the unsigned data type of the column's width
  } kIntegers[] = {
      {vdtTinyInt, tcSInt8, tcNone},   {vdtByte, tcSInt8, tcUInt8},
      {vdtSmallInt, tcSInt16, tcNone}, {vdtWord, tcSInt16, tcUInt16},
      {vdtInteger, tcSInt32, tcNone},  {vdtLongWord, tcSInt32, tcUInt32},
      {vdtInt64, tcSInt64, tcNone},    {vdtUInt64, tcSInt64, tcNone},
  };
  // Byte width of an integer data type. Every other type, the 64-bit ones included, counts as 8.
  auto Width = [](uint16_t T) {
    switch (T) {
      case tcSInt8: case tcUInt8: return 1;
      case tcSInt16: case tcUInt16: return 2;
      case tcSInt32: case tcUInt32: return 4;
      default: return 8;
    }
  };
  // A width of 16 (an 8-byte width doubled) falls through to tcSInt64 as well.
  auto Signed = [](int W) -> uint16_t {
    return W == 1 ? tcSInt8 : W == 2 ? tcSInt16 : W == 4 ? tcSInt32 : tcSInt64;
  };
  for (const auto& I : kIntegers) {
    for (uint16_t T : {tcSInt8, tcUInt8, tcSInt16, tcUInt16, tcSInt32, tcUInt32, tcSInt64,
                       tcUInt64}) {
      // For example, on vdtByte (Narrowest tcSInt8, OwnUnsigned tcUInt8) a tcUInt8 request gives W
      // = max(1, 1) = 1. Doubling makes it 2, so the field is tcSInt16. A tcSInt32 request gives W
      // = 4 and a tcSInt32 field. On vdtInteger, tcSInt8 is widened to the column's 4 bytes.
      int W = Width(T) > Width(I.Narrowest) ? Width(T) : Width(I.Narrowest);
      // Only the column's own unsigned width is doubled. vdtLongWord's tcUInt32 becomes tcSInt64,
      // while tcUInt32 on vdtWord stays tcSInt32. vdtUInt64 has no own unsigned entry, so tcUInt64
      // there is held in tcSInt64.
      if (T == I.OwnUnsigned) W *= 2;
      AddAs(I.Code, T, Signed(W));
    }
    // A money request on any integer column is held in a double field.
    AddAs(I.Code, tcMoney, tcReal64);
    AddTexts(I.Code);
  }

  // Floating point and currency.
  AddSame(vdtSingle, {tcReal64, tcReal80});
  // As on vdtFloat and vdtExtended, money on a Single column is held in a double field.
  AddAs(vdtSingle, tcMoney, tcReal64);
  AddTexts(vdtSingle);
  AddAs(vdtFloat, tcReal32, tcReal64);
  AddSame(vdtFloat, {tcReal80});
  AddAs(vdtFloat, tcMoney, tcReal64);
  AddTexts(vdtFloat);
  // Each narrower request on an Extended column is held in the 80-bit field.
  for (uint16_t T : {tcReal32, tcReal64, tcMoney}) AddAs(vdtExtended, T, tcReal80);
  AddTexts(vdtExtended);
  AddSame(vdtCurrency, {tcReal32, tcReal64, tcMoney});
  AddTexts(vdtCurrency);

  // Numeric: integers only without a scale, by precision.
  for (uint16_t T : {tcSInt8, tcSInt16, tcUInt16}) Add(vdtNumeric, 1, 4, 0, 0, T, tcSInt16);
  // Precision 1 to 4 with scale 0: requests of up to 16 bits go to tcSInt16, 32-bit ones to
  // tcSInt32 and 64-bit ones to tcSInt64. tcUInt8 has no rule in any band.
  for (uint16_t T : {tcSInt32, tcUInt32}) Add(vdtNumeric, 1, 4, 0, 0, T, tcSInt32);
  for (uint16_t T : {tcSInt64, tcUInt64}) Add(vdtNumeric, 1, 4, 0, 0, T, tcSInt64);
  // Precision 5 to 9, scale 0. For example, NUMERIC(7,0) read as tcSInt16 is held in tcSInt32,
  // because this rule is the one whose range holds 7.
  for (uint16_t T : {tcSInt8, tcSInt16, tcUInt16, tcSInt32, tcUInt32})
    Add(vdtNumeric, 5, 9, 0, 0, T, tcSInt32);
  for (uint16_t T : {tcSInt64, tcUInt64}) Add(vdtNumeric, 5, 9, 0, 0, T, tcSInt64);
  // Precision 10 and above with scale 0: every integer request goes to tcSInt64.
  for (uint16_t T : {tcSInt8, tcSInt16, tcUInt16, tcSInt32, tcUInt32, tcSInt64, tcUInt64})
    Add(vdtNumeric, 10, -1, 0, 0, T, tcSInt64);
  // Any scale of 1 or more, at any precision: double, money and both BCD kinds are each read as
  // themselves.
  for (uint16_t T : {tcReal64, tcMoney, tcBcd, tcBcdFmt}) Add(vdtNumeric, -1, -1, 1, -1, T, T);
  AddTexts(vdtNumeric);

  // Dates and times.
  for (uint16_t Code : {vdtDate, vdtTime}) {
    AddSame(Code, {tcDateTimeVal});
    AddTexts(Code);
  }
  // Time-only and date-only requests on a DateTime column are held in the full date-time field.
  AddAs(vdtDateTime, tcTimeOfDay, tcDateTimeVal);
  AddAs(vdtDateTime, tcDate, tcDateTimeVal);
  AddTexts(vdtDateTime);
  // Each of the three date/time requests on a Timestamp column is held in the SQL time stamp
  // field.
  for (uint16_t T : {tcTimeOfDay, tcDate, tcDateTimeVal}) AddAs(vdtTimestamp, T, tcSqlStamp);
  AddTexts(vdtTimestamp);

  // Memos.
  for (uint16_t Code : {vdtMemo, vdtWideMemo}) {
    // Both memo codes read either large-object kind as itself and hold string requests in
    // large-object fields.
    AddSame(Code, {tcLobAnsi, tcLobWide});
    AddAs(Code, tcAnsiStr, tcLobAnsi);
    AddAs(Code, tcWideStr, tcLobAnsi);
  }

  // A column whose only values are NULL.
  AddSame(vdtNull, {tcNone});
  // A column whose every value is NULL gets a rule for each request type listed here. A Boolean
  // request on it is held in tcUInt16.
  AddAs(vdtNull, tcBool, tcUInt16);
  AddSame(vdtNull, {tcLobAnsi, tcLobWide, tcLobBinary});
  AddAs(vdtNull, tcAnsiStr, tcLobAnsi);
  AddAs(vdtNull, tcWideStr, tcLobWide);
  // The narrower integers are held in tcSInt32. tcSInt32 and tcUInt32 also land in tcSInt32, and
  // both 64-bit kinds in tcSInt64.
  for (uint16_t T : {tcSInt8, tcSInt16, tcUInt16}) AddAs(vdtNull, T, tcSInt32);
  AddSame(vdtNull, {tcSInt32});
  AddAs(vdtNull, tcUInt32, tcSInt32);
  AddSame(vdtNull, {tcSInt64});
  AddAs(vdtNull, tcUInt64, tcSInt64);
  AddSame(vdtNull, {tcBcd, tcBcdFmt, tcReal64, tcMoney, tcDate, tcTimeOfDay, tcDateTimeVal,
                   tcBinFixed, tcBinVar, tcReal80});
}

// Linear exact comparison. "varchar" or "VARCHAR(10)" gives vdtProvider. The bool parameter is
// never read.
uint16_t TVirtualConverterManager::GetDBTypeByName(const std::string& Name, bool) {
  for (const auto& D : kDeclaredNames)
    if (Name == D.Name) return D.Code;
  return vdtProvider;
}

// The bool parameter is never read, so an INTEGER storage class always gives vdtInt64.
uint16_t TVirtualConverterManager::GetDBType(int32_t SQLType, bool) {
  switch (SQLType) {
    case liteSQLInteger: return vdtInt64;
    case liteSQLFloat: return vdtFloat;
    case liteSQLText: return vdtString;
    case liteSQLBlob: return vdtBLOB;
    case liteSQLNull: return vdtNull;
    default:
      // For example, SQLType 9 raises "Internal error in
      // TVirtualConverterManager.GetDBType.\r\nInvalid SQLType: 9".
      throw Exception(Format(SInternalError, {std::string("TVirtualConverterManager.GetDBType"),
                                              std::string("SQLType"), IntToStr(SQLType)}));
  }
}

// The first table entry with the code wins. Codes not listed (vdtProvider, vdtNull, anything out
// of range) give tcNone.
uint16_t TVirtualConverterManager::GetDataType(uint16_t DBType) {
  for (const TGenericType& T : kGenericTypes)
    if (T.Code == DBType) return T.DataType;
  return tcNone;
}

uint16_t TVirtualConverterManager::GetDBTypeByDataType(uint16_t DataType) {
  // The range check keeps the index inside the 42-entry array. Data type 0 and anything from 42 up
  // give vdtProvider, as the table's own vdtProvider slots (29, 34, 36) do.
  if (DataType < 1 || DataType > 41) return vdtProvider;
  return kCodeOfDataType[DataType];
}

// Returns the pointer without taking ownership. It dangles after DoneCRVirtualDataTypeMap.
TVirtualConverterManager* VirtualConverterManager() noexcept { return gManager.get(); }

// Every TVirtualMapRules shares the unit's manager, so the rules are null before initialisation.
TConverterManager* TVirtualMapRules::GetConverterManager() const {
  return VirtualConverterManager();
}

// ---------------------------------------------------------------------------
// Unit

void InitCRVirtualDataTypeMap() {
  // Only entries that have a name are registered, with their length and scale flags. The manager
  // is made after the names are in place.
  for (const TGenericType& T : kGenericTypes)
    if (T.Name) DBTypeInfos()->Add(T.Code, T.Name, T.LengthAllowed, T.ScaleAllowed);
  gManager = std::make_unique<TVirtualConverterManager>();
}

// Destroys the manager. Any pointer obtained from VirtualConverterManager() or
// GetConverterManager() before this call no longer points to a live object.
void DoneCRVirtualDataTypeMap() { gManager.reset(); }

}  // namespace ax
