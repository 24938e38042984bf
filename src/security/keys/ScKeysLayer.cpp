// Load order of the ScKeys layer's units: the CRL unit clears the
// process-wide CRL list; the storage unit remembers the start folder and makes
// the process-wide CRL storage, whose CRL list becomes the process-wide one.
#include "security/keys/ScKeysLayer.h"

#include "rtl/Startup.h"
#include "security/asn1/ScASN1Layer.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScStorage.h"

namespace ax {

namespace {
const TUnitInit kScKeysUnits[] = {
    {"ScCRL", InitCRLs, DoneCRLs},
    {"ScStorage", InitScStorage, DoneScStorage},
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
