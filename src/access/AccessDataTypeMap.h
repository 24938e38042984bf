// The Access provider's database types: the column type codes 2103 to 2153
// with their registered names, the map from them to the generic codes of the
// virtual-table layer, and the provider's converter manager and mapping rules.
#pragma once

#include <cstdint>

#include "typemap/CRDataTypeMap.h"

namespace ax {

// Access column type codes.
enum : uint16_t {
  accProvider = 2100,
  accShortText = 2103,
  accLongText = 2105,
  accInteger = 2107,
  accByte = 2108,
  accLongInteger = 2109,
  accDouble = 2113,
  accSingle = 2114,
  accDecimal = 2115,
  accDateTime = 2119,
  accYesNo = 2120,
  accBinary = 2121,
  accVarBinary = 2122,
  accOLEObject = 2123,
  accHyperlink = 2151,
  accReplicationID = 2152,
  accAttachment = 2153,
};

// The generic code of an Access column type; a type the virtual tables
// cannot present raises Exception "Unsupported data type".
uint16_t AccessTypeToVirtualType(uint16_t AccessType);

class TAccessConverterManager : public TConverterManager {
  AX_CLASS(TAccessConverterManager, TConverterManager)
 public:
  TAccessConverterManager() = default;
  uint16_t GetDBProvider() const override { return accProvider; }
};

// The shared manager (valid between the unit's initialisation and
// finalisation).
TAccessConverterManager* AccessConverterManager() noexcept;

class TAccessMapRules : public TCRMapRules {
  AX_CLASS(TAccessMapRules, TCRMapRules)
 public:
  TAccessMapRules() = default;
  TConverterManager* GetConverterManager() const override;
};

// Unit initialisation and finalisation: registers the Access type names in
// DBTypeInfos() and makes the shared manager.
void InitAccessDataTypeMap();
void DoneAccessDataTypeMap();

}  // namespace ax
