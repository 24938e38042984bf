// Load order of the ScKeys layer's units: the storage unit remembers the
// start folder and makes the process-wide CRL storage.
#include "security/keys/ScKeysLayer.h"

#include "security/asn1/ScASN1Layer.h"
#include "security/keys/ScStorage.h"

namespace ax {

void StartScKeys() {
  StartScASN1();
  InitScStorage();
}

void StopScKeys() {
  DoneScStorage();
  StopScASN1();
}

}  // namespace ax
