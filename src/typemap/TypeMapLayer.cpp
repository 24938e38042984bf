// Load order of the TypeMap layer's units. A unit that owns shared objects
// adds its initialisation and finalisation here, in load order.
#include "typemap/TypeMapLayer.h"

#include "memdata/MemDataLayer.h"
#include "rtl/Startup.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

namespace {
const TUnitInit kTypeMapUnits[] = {
    {"TypeMap", nullptr, nullptr},
    {"CRDataTypeMap", InitCRDataTypeMap, DoneCRDataTypeMap},
};
TUnitGroup gTypeMap(kTypeMapUnits, sizeof(kTypeMapUnits) / sizeof(kTypeMapUnits[0]));
}  // namespace

void StartTypeMap() {
  StartMemData();
  gTypeMap.Start();
}

void StopTypeMap() {
  gTypeMap.Stop();
  StopMemData();
}

}  // namespace ax
