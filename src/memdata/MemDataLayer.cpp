// Load order of the MemData layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "memdata/MemDataLayer.h"

#include "core/CoreLayer.h"
#include "memdata/MemData.h"
#include "rtl/Startup.h"

namespace ax {

namespace {
const TUnitInit kMemDataUnits[] = {
    {"MemData", InitMemData, DoneMemData},
};
TUnitGroup gMemData(kMemDataUnits, sizeof(kMemDataUnits) / sizeof(kMemDataUnits[0]));
}  // namespace

void StartMemData() {
  StartCore();
  gMemData.Start();
}

void StopMemData() {
  gMemData.Stop();
  StopCore();
}

}  // namespace ax
