// The registry of the module's type objects and the module instance as the
// rest of the module reads them: the texts of the module, the parameter
// style, and the maps between Python kinds and data types. The building of
// both is PythonInit.cpp.
#include "python/PythonModule.h"

#include "access/JetVirtualDataTypeMap.h"
#include "rtl/SysUtils.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

namespace {

const char* const ParamStyleNames[] = {"named", "qmark"};

}  // namespace

const char* ParamStyleName(TPythonParamStyle Style) noexcept {
  return Style <= psQMark ? ParamStyleNames[Style] : "";
}

// ---------------------------------------------------------------------------
// Module information

std::string TPythonModuleInfo::GetPackageName() const {
  std::string R;
  for (char C : GetDatabaseName())
    if (C != ' ') R += char(std::tolower(static_cast<unsigned char>(C)));
  return R;
}

std::string TPythonModuleInfo::GetHomepagePath() const { return "python/" + GetPackageName(); }
std::string TPythonModuleInfo::GetProductName() const { return "Tessivar for " + GetDatabaseName(); }
std::string TPythonModuleInfo::GetFullProductName() const { return "Orbenq " + GetProductName(); }
std::string TPythonModuleInfo::GetHomepage() const {
  return "https://www.orbenq.example/" + GetHomepagePath();
}

std::string TPythonModuleInfo::GetModuleDescription() const {
  return GetFullProductName() + "\n\n" + PythonDoc(0) + "\n\nVersion: " + GetVersion();
}

// ---------------------------------------------------------------------------
// Kinds and data types

TDBTypeInfos* TPythonModule::GetDBTypeInfos() const { return DBTypeInfos(); }

TDBTypeInfo* TPythonModule::FindTypeInfo(uint16_t Code) const {
  TDBTypeInfos* Own = GetDBTypeInfos();
  if (TDBTypeInfo* Info = Own ? Own->FindTypeInfo(Code) : nullptr) return Info;
  TDBTypeInfos* Generic = TPythonModule::GetDBTypeInfos();
  return Generic && Generic != Own ? Generic->FindTypeInfo(Code) : nullptr;
}

std::vector<uint16_t> TPythonModule::GetDbTypeFamily(TPythonDbType) const { return {}; }

uint16_t TPythonModule::GetTimeDataType() const { return 22; }

uint16_t TPythonModule::PythonTypeToDataType(TPythonType Kind, int64_t Size,
                                             uint16_t& SubType) const {
  SubType = 0;
  switch (Kind) {
    case ptLong: return 10;
    case ptFloat: return 16;
    case ptUnicode: return Size < 65536 ? 1 : 32;
    case ptBytes: return 27;
    case ptBinary: return 31;
    case ptDate: return 21;
    case ptTime: return GetTimeDataType();
    case ptDateTime: return 24;
    case ptBool: return 26;
    default: return 0;
  }
}

uint16_t TPythonModule::SpecificTypeToDataType(PyObject*, uint16_t& SubType) const {
  SubType = 0;
  return 0;
}

TPythonType TPythonModule::DataTypeToPythonType(uint16_t T, uint16_t) const {
  if ((T >= 1 && T <= 6) || T == 32 || T == 33 || T == 39) return ptUnicode;
  if (T >= 7 && T <= 14) return ptLong;
  if (T >= 15 && T <= 20) return ptFloat;
  if (T == 21) return ptDate;
  if (T == 22 || T == 251 || T == 252) return ptTime;
  if (T >= 23 && T <= 25) return ptDateTime;
  if (T == 26) return ptBool;
  if (T >= 27 && T <= 30) return ptBytes;
  if (T == 31) return ptBinary;
  // A value that carries its own type (a result column without a declared
  // type) becomes the Python value of that type.
  if (T == 34) return ptObject;
  if ((T >= 35 && T <= 38) || T == 40 || T == 41) return ptSpecific;
  return ptUnknown;
}

TDBTypeInfos* TPythonAccessModule::GetDBTypeInfos() const { return JetVirtualDBTypeInfos(); }

std::vector<uint16_t> TPythonAccessModule::GetDbTypeFamily(TPythonDbType Family) const {
  // Every code a result column can carry belongs to the family of the
  // values it holds: GUIDs are text, Yes/No and decimals are numbers.
  switch (Family) {
    case pdString: return {5001, 5032, 5003, 5005, 5006, 5033, 5037};
    case pdBinary: return {5031, 5028, 5029, 5030};
    case pdNumber:
      return {5008, 5009, 5010, 5013, 5015, 5016, 5019, 5018, 5007,
              5011, 5012, 5014, 5017, 5020, 5021, 5027};
    case pdDateTime: return {5024, 5025, 5022, 5023, 5026};
    case pdRowId: return {};
    default: return TPythonModule::GetDbTypeFamily(Family);
  }
}

uint16_t TPythonAccessModule::GetTimeDataType() const { return 252; }

TPythonType TPythonAccessModule::DataTypeToPythonType(uint16_t DataType, uint16_t SubType) const {
  if (DataType == 24 && SubType == 22) return ptTime;
  if (DataType == 24 && SubType == 23) return ptDateTime;
  return TPythonModule::DataTypeToPythonType(DataType, SubType);
}

}  // namespace ax
