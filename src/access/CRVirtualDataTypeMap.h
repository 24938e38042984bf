// The generic database types of the virtual-table layer: the codes 5000 to
// 5040 that every column of a virtual table reports (and that a Python cursor
// description shows as its type code), their registered names, the declared
// type names and data types they map from and to, and the converter manager
// and mapping rules of the virtual layer.
#pragma once

#include <cstdint>
#include <string>

#include "sqlite/LiteDataTypeMapVirtual.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

// Generic database type codes.
enum : uint16_t {
  vdtProvider = 5000,  // also the code of a declared type outside the table
  vdtString = 5001,
  vdtExtString = 5002,
  vdtWideString = 5003,
  vdtExtWideString = 5004,
  vdtChar = 5005,
  vdtWideChar = 5006,
  vdtTinyInt = 5007,
  vdtByte = 5008,
  vdtSmallInt = 5009,
  vdtInteger = 5010,
  vdtWord = 5011,
  vdtLongWord = 5012,
  vdtInt64 = 5013,
  vdtUInt64 = 5014,
  vdtSingle = 5015,
  vdtFloat = 5016,
  vdtExtended = 5017,
  vdtCurrency = 5018,
  vdtNumeric = 5019,
  vdtBCD = 5020,
  vdtFmtBCD = 5021,
  vdtDate = 5022,
  vdtTime = 5023,
  vdtDateTime = 5024,
  vdtTimestamp = 5025,
  vdtTimestampOffset = 5026,
  vdtBoolean = 5027,
  vdtBytes = 5028,
  vdtVarBytes = 5029,
  vdtExtVarBytes = 5030,
  vdtBLOB = 5031,
  vdtMemo = 5032,
  vdtWideMemo = 5033,
  vdtObject = 5034,
  vdtArray = 5035,
  vdtTable = 5036,
  vdtGUID = 5037,
  vdtCursor = 5038,
  vdtXML = 5039,
  vdtNull = 5040,  // a result column whose storage class is NULL
};

class TVirtualConverterManager : public TLiteConverterManager {
  AX_CLASS(TVirtualConverterManager, TLiteConverterManager)
 public:
  // The SQLite manager's registrations, then the fetch converters of the
  // generic codes.
  TVirtualConverterManager();

  uint16_t GetDBProvider() const override { return vdtProvider; }

  // The code of a declared type name (exact, upper case, without length and
  // scale): "VARCHAR" gives vdtString; a name not in the table gives
  // vdtProvider. The 64-bit flag plays no part.
  static uint16_t GetDBTypeByName(const std::string& Name, bool Integer64 = false);
  // The code of a storage class 1 to 5; other values raise Exception
  // "Internal error in TVirtualConverterManager.GetDBType.\r\nInvalid SQLType: N".
  static uint16_t GetDBType(int32_t SQLType, bool Integer64 = false);
  // The default data type of a column of the code; 0 for vdtNumeric (the
  // record set chooses by precision and scale) and for codes outside the table.
  static uint16_t GetDataType(uint16_t DBType);
  // The code a field of the data type is reported as; vdtProvider for data
  // types outside 1 to 41 and for those without a generic code.
  static uint16_t GetDBTypeByDataType(uint16_t DataType);
};

// The shared manager (valid between the unit's initialisation and
// finalisation).
TVirtualConverterManager* VirtualConverterManager() noexcept;

class TVirtualMapRules : public TCRMapRules {
  AX_CLASS(TVirtualMapRules, TCRMapRules)
 public:
  TVirtualMapRules() = default;
  TConverterManager* GetConverterManager() const override;
};

// Unit initialisation and finalisation: registers the generic names in
// DBTypeInfos() and makes the shared manager.
void InitCRVirtualDataTypeMap();
void DoneCRVirtualDataTypeMap();

}  // namespace ax
