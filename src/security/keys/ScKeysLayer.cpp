// Load order of the ScKeys layer's units: the storage unit remembers the
// start folder and makes the process-wide CRL storage; the CRL unit makes the
// process-wide list of CRLs kept in memory.
#include "security/keys/ScKeysLayer.h"

#include "rtl/Startup.h"
#include "security/asn1/ScASN1Layer.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScStorage.h"

namespace ax {

namespace {
const TUnitInit kScKeysUnits[] = {
    {"ScStorage", InitScStorage, DoneScStorage},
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
