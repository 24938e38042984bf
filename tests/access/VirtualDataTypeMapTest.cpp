// The generic virtual-table codes: declared names, storage classes, default
// and reverse data types, registered names, fetch converters and rules; the
// Access type names and the map from Access types to generic codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/AccessDataTypeMap.h"
#include "access/CRVirtualDataTypeMap.h"
#include "access/JetVirtualDataTypeMap.h"
#include "memdata/MemData.h"

using namespace ax;

namespace {

// One row of the code table. It holds a generic code and what the type maps and both registries
// must report for it.
struct TCodeCase {
  uint16_t Code;
  const char* Name;  // in the process-wide registry; nullptr: none
  // L and S are the length and scale flags expected in the process-wide registry entry. They are
  // checked only when Name is set.
  bool L, S;
  // Exact spellings that GetDBTypeByName must map to Code. Several spellings may share one code,
  // as FLOAT and DOUBLE both give 5016, and a row may list none.
  std::vector<const char*> Declared;
  // What GetDataType must return for Code. A 0 here (5019, 5040) means the code has no default
  // data type.
  uint16_t DataType;
  // Data types that GetDBTypeByDataType must map back to Code. This list need not contain
  // DataType: 5005 defaults to 1, but 1 maps back to 5001, so only 5 maps to 5005.
  std::vector<uint16_t> MappedBack;
  const char* AccessName;  // in the Access-named registry; nullptr: none
  // The length and scale flags expected in the Access-named registry. They can differ from the
  // generic flags, as 5019 allows both only there.
  bool AL, AS;
};

// Built once, on first call, as a function-local static. The codes run from 5001 to 5040 without a
// gap, so lookups outside that range are left to OutsideTheTable.
const std::vector<TCodeCase>& CodeCases() {
  static const std::vector<TCodeCase> Cases = {
      {5001, "String", 1, 0, {"VARCHAR"}, 1, {1}, "Short Text", 1, 0},
      {5002, nullptr, 0, 0, {"EXTVARCHAR"}, 2, {2}, nullptr, 0, 0},
      {5003, "WideString", 1, 0, {"WVARCHAR"}, 3, {3}, nullptr, 0, 0},
      {5004, nullptr, 0, 0, {"EXTWVARCHAR"}, 4, {4}, nullptr, 0, 0},
      {5005, "Char", 1, 0, {"CHAR"}, 1, {5}, nullptr, 0, 0},
      {5006, "WideChar", 1, 0, {"WCHAR"}, 3, {6}, nullptr, 0, 0},
      {5007, "TinyInt", 0, 0, {"TINYINT"}, 7, {7}, nullptr, 0, 0},
      {5008, "Byte", 0, 0, {"BYTE"}, 11, {11}, "Byte", 0, 0},
      {5009, "SmallInt", 0, 0, {"SMALLINT"}, 8, {8}, "Integer", 0, 0},
      {5010, "Integer", 0, 0, {"INTEGER"}, 9, {9}, "Long Integer", 0, 0},
      {5011, "Word", 0, 0, {"WORD"}, 12, {12}, nullptr, 0, 0},
      {5012, "LongWord", 0, 0, {"LONGWORD"}, 13, {13}, nullptr, 0, 0},
      {5013, "Int64", 0, 0, {"BIGINT"}, 10, {10}, "Large Number", 0, 0},
      {5014, "UInt64", 0, 0, {"UBIGINT"}, 14, {14}, nullptr, 0, 0},
      {5015, "Single", 0, 0, {"REAL"}, 15, {15}, "Single", 0, 0},
      {5016, "Float", 0, 0, {"FLOAT", "DOUBLE"}, 16, {16}, "Double", 0, 0},
      {5017, "Extended", 0, 0, {"EXTENDED"}, 17, {17}, nullptr, 0, 0},
      {5018, "Currency", 0, 0, {"MONEY", "CURRENCY"}, 18, {18}, "Currency", 0, 0},
      {5019, "Numeric", 0, 0, {"NUMERIC"}, 0, {}, "Decimal", 1, 1},
      {5020, "BCD", 0, 0, {"BCD"}, 19, {19}, nullptr, 0, 0},
      {5021, "FmtBCD", 0, 0, {"FMTBCD"}, 20, {20}, "Number", 1, 1},
      {5022, "Date", 0, 0, {"DATE"}, 21, {21}, nullptr, 0, 0},
      {5023, "Time", 0, 0, {"TIME"}, 22, {22}, nullptr, 0, 0},
      {5024, "DateTime", 0, 0, {"DATETIME"}, 23, {23}, "Date/Time", 0, 0},
      {5025, "Timestamp", 0, 0, {"TIMESTAMP"}, 24, {24}, "Date/Time Extended", 0, 0},
      {5026, "TimestampOffset", 0, 0, {"TIMESTAMPOFFSET"}, 25, {25}, nullptr, 0, 0},
      {5027, "Boolean", 0, 0, {"BOOLEAN"}, 26, {26}, "Yes/No", 0, 0},
      {5028, "Bytes", 1, 0, {"BYTES"}, 27, {27}, nullptr, 0, 0},
      {5029, "VarBytes", 1, 0, {"VARBYTES"}, 28, {28}, nullptr, 0, 0},
      {5030, "ExtVarBytes", 1, 0, {"EXTVARBYTES"}, 30, {30}, nullptr, 0, 0},
      {5031, "BLOB", 0, 0, {"BLOB"}, 31, {31}, "OLE Object", 0, 0},
      {5032, "Memo", 0, 0, {"TEXT"}, 32, {32}, "Long Text", 0, 0},
      {5033, "WideMemo", 0, 0, {"WTEXT"}, 33, {33}, nullptr, 0, 0},
      {5034, "Object", 0, 0, {"OBJECT"}, 35, {35}, nullptr, 0, 0},
      {5035, "Array", 1, 0, {"ARRAY"}, 37, {37}, nullptr, 0, 0},
      {5036, "Table", 0, 0, {"ATABLE"}, 38, {38}, nullptr, 0, 0},
      {5037, "GUID", 0, 0, {"GUID"}, 39, {39}, nullptr, 0, 0},
      {5038, "Cursor", 0, 0, {"CURSOR"}, 40, {40}, nullptr, 0, 0},
      {5039, "XML", 0, 0, {"XML"}, 41, {41}, nullptr, 0, 0},
      {5040, nullptr, 0, 0, {}, 0, {}, nullptr, 0, 0},
  };
  return Cases;
}

}  // namespace

// Each row is checked against the name map, both directions of the data type map and both
// registries.
TEST(VirtualDataTypeMap, CodeTable) {
  using M = TVirtualConverterManager;
  // Asserted first because the loop calls FindTypeInfo on this registry for every row.
  ASSERT_NE(JetVirtualDBTypeInfos(), nullptr);
  for (const TCodeCase& C : CodeCases()) {
    // Tags every failure inside the loop with the row's code, since the messages themselves name
    // only the values.
    SCOPED_TRACE(C.Code);
    for (const char* N : C.Declared) EXPECT_EQ(M::GetDBTypeByName(N), C.Code) << N;
    EXPECT_EQ(M::GetDataType(C.Code), C.DataType);
    for (uint16_t T : C.MappedBack) EXPECT_EQ(M::GetDBTypeByDataType(T), C.Code) << T;

    // A row whose Name is nullptr asserts that the code is absent from the process-wide registry,
    // as for 5002, 5004 and 5040.
    TDBTypeInfo* I = DBTypeInfos()->FindTypeInfo(C.Code);
    if (C.Name) {
      // ASSERT ends the whole test on a missing entry, so the member reads below never go through
      // a null pointer.
      ASSERT_NE(I, nullptr);
      EXPECT_EQ(I->Name, C.Name);
      EXPECT_EQ(I->LengthAllowed, C.L);
      EXPECT_EQ(I->ScaleAllowed, C.S);
    } else {
      EXPECT_EQ(I, nullptr);
    }

    // Only the rows with an AccessName have an entry here. Every other generic code must be
    // absent, including 5003 although it has a generic name.
    TDBTypeInfo* A = JetVirtualDBTypeInfos()->FindTypeInfo(C.Code);
    if (C.AccessName) {
      ASSERT_NE(A, nullptr);
      EXPECT_EQ(A->Name, C.AccessName);
      EXPECT_EQ(A->LengthAllowed, C.AL);
      EXPECT_EQ(A->ScaleAllowed, C.AS);
    } else {
      EXPECT_EQ(A, nullptr);
    }
  }
  // The Access-named registry holds nothing but the generic codes' names.
  EXPECT_EQ(JetVirtualDBTypeInfos()->FindTypeInfo(2103), nullptr);
  // 601 is a declared-type code that FetchConverters still finds converters for, yet it has no
  // entry in the Access-named registry.
  EXPECT_EQ(JetVirtualDBTypeInfos()->FindTypeInfo(601), nullptr);
}

// Inputs the table does not cover, each giving the fallback: 5000 for the reverse maps and 0 for
// GetDataType.
TEST(VirtualDataTypeMap, OutsideTheTable) {
  using M = TVirtualConverterManager;
  // Names are compared exactly: the caller upper-cases and strips lengths.
  for (const char* N : {"double", "Varchar", "", "VARCHAR(50)", "NUMERIC ", " TEXT", "INT",
                        "NVARCHAR", "DECIMAL", "NULL", "ANY"})
    EXPECT_EQ(M::GetDBTypeByName(N), 5000) << N;
  EXPECT_EQ(M::GetDBTypeByName("INTEGER", true), 5010);  // the 64-bit flag plays no part
  // Returns 0 for the provider code 5000, the table's codes without a default (5019, 5040), codes
  // on either side of the table and codes of other providers.
  for (uint16_t Code : {0, 1, 4999, 5000, 5019, 5040, 5041, 600, 2103, 65535})
    EXPECT_EQ(M::GetDataType(uint16_t(Code)), 0) << Code;
  // Covers gaps between mapped data types (29, 34, 36) and values past the highest mapped one
  // (41).
  for (uint16_t T : {0, 29, 34, 36, 42, 43, 48, 251, 252, 420, 65535})
    EXPECT_EQ(M::GetDBTypeByDataType(uint16_t(T)), 5000) << T;
}

// Storage classes 1 to 5 each map to one generic code, and the second argument never changes the
// result.
TEST(VirtualDataTypeMap, StorageClasses) {
  using M = TVirtualConverterManager;
  const struct {
    int32_t SQLType;
    uint16_t Code;
  } Cases[] = {{1, 5013}, {2, 5016}, {3, 5001}, {4, 5031}, {5, 5040}};
  for (const auto& C : Cases) {
    EXPECT_EQ(M::GetDBType(C.SQLType), C.Code);
    EXPECT_EQ(M::GetDBType(C.SQLType, true), C.Code);
  }
  // Covers both ends of the 1 to 5 range and both int32 extremes. ADD_FAILURE is reached only if
  // GetDBType returns instead of throwing.
  for (int32_t Bad : {0, 6, -1, 2147483647, int32_t(-2147483647 - 1)}) {
    try {
      M::GetDBType(Bad);
      ADD_FAILURE() << Bad;
    } catch (const Exception& E) {
      // The class name must be exactly Exception, not a subclass. The message ends with the value
      // as std::to_string writes it, so -1 gives "Invalid SQLType: -1".
      EXPECT_EQ(std::string(E.ClassName()), "Exception");
      EXPECT_EQ(E.Message(), "Internal error in TVirtualConverterManager.GetDBType.\r\n"
                             "Invalid SQLType: " + std::to_string(Bad));
    }
  }
}

// Access codes are registered in the process-wide registry with their own names and flags.
// AccessTypeToVirtualType maps some of them to generic codes and throws for the rest.
TEST(VirtualDataTypeMap, AccessTypes) {
  const struct {
    uint16_t Code;
    const char* Name;
    bool L, S;
    uint16_t Generic;  // 0: unsupported
  } Cases[] = {
      {2108, "Byte", 0, 0, 5008},          {2107, "Integer", 0, 0, 5009},
      {2109, "Long Integer", 0, 0, 5010},  {2114, "Single", 0, 0, 5015},
      {2113, "Double", 0, 0, 5016},        {2115, "Decimal", 1, 1, 5019},
      {2152, "Replication ID", 0, 0, 0},   {2103, "Short Text", 1, 0, 5001},
      {2105, "Long Text", 0, 0, 5032},     {2119, "Date/Time", 0, 0, 5024},
      {2120, "Yes/No", 0, 0, 5027},        {2123, "OLE Object", 0, 0, 5031},
      {2151, "Hyperlink", 0, 0, 0},        {2153, "Attachment", 0, 0, 0},
      {2121, "Binary", 1, 0, 0},           {2122, "VarBinary", 1, 0, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Code);
    TDBTypeInfo* I = DBTypeInfos()->FindTypeInfo(C.Code);
    ASSERT_NE(I, nullptr);
    EXPECT_EQ(I->Name, C.Name);
    EXPECT_EQ(I->LengthAllowed, C.L);
    EXPECT_EQ(I->ScaleAllowed, C.S);
    // Codes with Generic 0 are still registered, so the lookup above passes, but converting them
    // must throw with exactly this message.
    if (C.Generic) {
      EXPECT_EQ(AccessTypeToVirtualType(C.Code), C.Generic);
    } else {
      try {
        AccessTypeToVirtualType(C.Code);
        ADD_FAILURE();
      } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Unsupported data type");
      }
    }
  }
  // 2100 is the Access manager's provider code (see below), and 2104 and 2154 fall between or past
  // the registered codes. None of them has a registry entry.
  for (uint16_t Code : {2100, 2104, 2154}) EXPECT_EQ(DBTypeInfos()->FindTypeInfo(Code), nullptr);
  // The conversion also throws for unregistered codes, 0, 65535 and a generic code such as 5001.
  // Here only the exception class is checked.
  for (uint16_t Code : {0, 2100, 2104, 2154, 5001, 65535})
    EXPECT_THROW(AccessTypeToVirtualType(Code), Exception) << Code;
}

TEST(VirtualDataTypeMap, RulesLeadToTheirManagers) {
  ASSERT_NE(VirtualConverterManager(), nullptr);
  ASSERT_NE(AccessConverterManager(), nullptr);
  // The generic rules and the Jet rules both lead to the virtual manager. Only TAccessMapRules
  // leads to the Access manager.
  EXPECT_EQ(TVirtualMapRules().GetConverterManager(), VirtualConverterManager());
  EXPECT_EQ(TJetVirtualMapRules().GetConverterManager(), VirtualConverterManager());
  EXPECT_EQ(TAccessMapRules().GetConverterManager(), AccessConverterManager());
  // 5000 is also the code that GetDBTypeByName and GetDBTypeByDataType fall back to.
  EXPECT_EQ(VirtualConverterManager()->GetDBProvider(), 5000);
  EXPECT_EQ(AccessConverterManager()->GetDBProvider(), 2100);
  // The Access manager adds no fetch converters; both keep the built-in
  // on-demand table.
  EXPECT_EQ(AccessConverterManager()->FetchConverters().Count(), 0);
  EXPECT_NE(AccessConverterManager()->FindOnDemandConverter(tcSInt32, tcAnsiStr), nullptr);
  EXPECT_NE(VirtualConverterManager()->FindOnDemandConverter(tcSInt32, tcAnsiStr), nullptr);

  // A fresh rule set. The lookup for 5001 at length 50 and scale 0 must return the very pointer
  // that AddDBTypeRule gave back.
  TJetVirtualMapRules Rules;
  TCRMapRule* R = Rules.AddDBTypeRule("", 5001, 1, 100, -1, -1, tcWideStr, 0, 0, false, "");
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(R->DBType, 5001);
  EXPECT_EQ(Rules.FindDBTypeRule(5001, 50, 0), R);
}

// Each row gives a column's code, length and scale plus the requested data type, and expects the
// converter's field type or no converter at all.
TEST(VirtualDataTypeMap, FetchConverters) {
  TVirtualConverterManager* M = VirtualConverterManager();
  // The sentinel cannot be 0, because a NULL-valued column (5040) read as data type 0 expects a
  // converter whose field type is 0.
  constexpr uint16_t None = 0xFFFF;
  const struct {
    uint16_t DBType;
    int32_t Length, Scale;
    uint16_t DataType;
    uint16_t Field;  // None: no converter
  } Cases[] = {
      // Text: inline to 65535 characters, a large object beyond.
      {5001, 65535, 0, 1, 1},   {5001, 65536, 0, 1, 32},  {5001, -1, -1, 5, 1},
      {5003, 10, 0, 6, 3},      {5006, 70000, 0, 6, 33},  {5005, 70000, 0, 5, 32},
      {5001, 10, 0, 32, None},     {5002, 10, 0, 1, None},      {5004, 10, 0, 3, None},
      // Integers: the field is a signed type at least as wide as the column.
      {5007, -1, -1, 11, 7},    {5007, -1, -1, 12, 8},    {5009, -1, -1, 7, 8},
      {5009, -1, -1, 13, 9},    {5010, -1, -1, 7, 9},     {5010, -1, -1, 14, 10},
      {5013, -1, -1, 7, 10},    {5014, -1, -1, 14, 10},   {5010, -1, -1, 18, 16},
      {5013, -1, -1, 33, 33},   {5008, -1, -1, 7, 7},     {5011, -1, -1, 8, 8},
      {5012, -1, -1, 9, 9},     {5007, -1, -1, 16, None},
      // An unsigned column read as its own unsigned type keeps its upper half.
      {5008, -1, -1, 11, 8},    {5011, -1, -1, 12, 9},    {5012, -1, -1, 13, 10},
      // Floating point and currency.
      {5015, -1, -1, 16, 16},   {5015, -1, -1, 18, 16},   {5015, -1, -1, 15, None},
      {5016, -1, -1, 15, 16},   {5016, -1, -1, 17, 17},   {5017, -1, -1, 16, 17},
      {5017, -1, -1, 18, 17},   {5018, -1, -1, 15, 15},   {5018, -1, -1, 18, 18},
      {5018, -1, -1, 1, 1},
      // Numeric: integers only without a scale, by precision.
      {5019, 4, 0, 7, 8},       {5019, 4, 0, 13, 9},      {5019, 5, 0, 8, 9},
      {5019, 9, 0, 14, 10},     {5019, 10, 0, 7, 10},     {5019, 38, 0, 12, 10},
      {5019, 10, 0, 11, None},     {5019, 10, 2, 7, None},      {5019, 10, 2, 16, 16},
      {5019, 10, 2, 18, 18},    {5019, 10, 2, 19, 19},    {5019, 10, 2, 20, 20},
      {5019, 10, 0, 20, None},     {5019, 10, 2, 1, 1},      {5019, 10, 2, 32, 32},
      // Dates and times.
      {5022, -1, -1, 23, 23},   {5023, -1, -1, 1, 1},     {5022, -1, -1, 21, None},
      {5024, -1, -1, 22, 23},   {5024, -1, -1, 21, 23},   {5024, -1, -1, 23, None},
      {5025, -1, -1, 23, 24},   {5025, -1, -1, 21, 24},
      // Memos.
      {5032, -1, -1, 3, 32},    {5033, -1, -1, 1, 32},    {5033, -1, -1, 33, 33},
      {5032, -1, -1, 31, None},
      // Columns of NULL values.
      {5040, -1, -1, 0, 0}, {5040, -1, -1, 26, 12},   {5040, -1, -1, 3, 33},
      {5040, -1, -1, 8, 9},     {5040, -1, -1, 14, 10},   {5040, -1, -1, 17, 17},
      {5040, -1, -1, 11, None},    {5040, -1, -1, 15, None},
      // Codes without rules of their own.
      {5020, -1, -1, 19, None},    {5021, 10, 2, 20, None},    {5027, -1, -1, 26, None},
      {5031, -1, -1, 31, None},    {5037, -1, -1, 39, None},    {5000, -1, -1, 1, None},
      // The SQLite declared types stay registered below.
      {601, -1, -1, 12, 9},     {616, 70000, -1, 1, 32},
  };
  for (const auto& C : Cases) {
    // The trace carries all four inputs, since one code appears in many rows with different
    // lengths, scales and data types.
    SCOPED_TRACE(testing::Message() << C.DBType << " len " << C.Length << " scale " << C.Scale
                                    << " as " << C.DataType);
    // The length decides some rows. For example, 5001 at length 65535 read as 1 gives field 1,
    // while length 65536 gives 32.
    TFetchConverter* F = M->FindFetchConverter(C.DBType, C.Length, C.Scale, C.DataType);
    if (C.Field == None) {
      EXPECT_EQ(F, nullptr);
    } else {
      // Asserted so that a missing converter stops the test before F->FieldType is read.
      ASSERT_NE(F, nullptr);
      EXPECT_EQ(F->FieldType, C.Field);
    }
  }
}
