// Load order of the ScKeys layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "security/keys/ScKeysLayer.h"

#include "rtl/Startup.h"
#include "security/asn1/ScASN1Layer.h"
#include "security/keys/ScCRL.h"

namespace ax {

namespace {
const TUnitInit kScKeysUnits[] = {
    {"ScCRL", InitCRLs, DoneCRLs},
};
TUnitGroup gScKeys(kScKeysUnits, sizeof(kScKeysUnits) / sizeof(kScKeysUnits[0]));
}  // namespace

void StartScKeys() {
  StartScASN1();
  gScKeys.Start();
}

void StopScKeys() {
  gScKeys.Stop();
  StopScASN1();
}

}  // namespace ax
