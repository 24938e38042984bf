// The generic codes of the virtual-table layer under their Access names
// ("Short Text", "Long Integer" ...), kept in a registry of their own that the
// Python module's type objects read, and the mapping rules of the Jet
// virtual command.
#pragma once

#include "access/CRVirtualDataTypeMap.h"

namespace ax {

class TJetVirtualMapRules : public TVirtualMapRules {
  AX_CLASS(TJetVirtualMapRules, TVirtualMapRules)
 public:
  TJetVirtualMapRules() = default;
};

// The Access names of the generic codes (valid between the unit's
// initialisation and finalisation); codes without an Access name are absent.
TDBTypeInfos* JetVirtualDBTypeInfos() noexcept;

void InitJetVirtualDataTypeMap();
void DoneJetVirtualDataTypeMap();

}  // namespace ax
