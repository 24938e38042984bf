// The Access provider's database types and converter manager.
#include "access/AccessDataTypeMap.h"

#include <memory>

#include "access/CRVirtualDataTypeMap.h"

namespace ax {

namespace {

// Null before InitAccessDataTypeMap and after DoneAccessDataTypeMap, so AccessConverterManager
// returns null outside that window.
std::unique_ptr<TAccessConverterManager> gManager;

// Only Decimal allows both a length and a scale; Short Text, Binary and VarBinary allow only a
// length.
const struct {
  uint16_t Code;
  const char* Name;
  bool LengthAllowed;
  bool ScaleAllowed;
} kAccessTypes[] = {
    {accByte, "Byte", false, false},
    {accInteger, "Integer", false, false},
    {accLongInteger, "Long Integer", false, false},
    {accSingle, "Single", false, false},
    {accDouble, "Double", false, false},
    {accDecimal, "Decimal", true, true},
    {accReplicationID, "Replication ID", false, false},
    {accShortText, "Short Text", true, false},
    {accLongText, "Long Text", false, false},
    {accDateTime, "Date/Time", false, false},
    {accYesNo, "Yes/No", false, false},
    {accOLEObject, "OLE Object", false, false},
    {accHyperlink, "Hyperlink", false, false},
    {accAttachment, "Attachment", false, false},
    {accBinary, "Binary", true, false},
    {accVarBinary, "VarBinary", true, false},
};

}  // namespace

// Only eleven of the sixteen registered codes map here. Hyperlink, Attachment, Replication ID,
// Binary and VarBinary throw, as do unknown codes; for example, 2105 (accLongText) gives vdtMemo.
uint16_t AccessTypeToVirtualType(uint16_t AccessType) {
  switch (AccessType) {
    case accShortText: return vdtString;
    case accLongText: return vdtMemo;
    case accInteger: return vdtSmallInt;
    case accByte: return vdtByte;
    case accLongInteger: return vdtInteger;
    case accDouble: return vdtFloat;
    case accSingle: return vdtSingle;
    case accDecimal: return vdtNumeric;
    case accDateTime: return vdtDateTime;
    case accYesNo: return vdtBoolean;
    case accOLEObject: return vdtBLOB;
    default: throw Exception("Unsupported data type");
  }
}

TAccessConverterManager* AccessConverterManager() noexcept { return gManager.get(); }

// Every TAccessMapRules shares the one module-wide manager.
TConverterManager* TAccessMapRules::GetConverterManager() const {
  return AccessConverterManager();
}

// Types are registered before the manager is made, so if Add throws, no manager is created.
void InitAccessDataTypeMap() {
  for (const auto& T : kAccessTypes)
    DBTypeInfos()->Add(T.Code, T.Name, T.LengthAllowed, T.ScaleAllowed);
  gManager = std::make_unique<TAccessConverterManager>();
}

void DoneAccessDataTypeMap() { gManager.reset(); }

}  // namespace ax
