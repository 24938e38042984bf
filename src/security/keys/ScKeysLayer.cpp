// Load order of the ScKeys layer's units. No unit of this layer owns shared
// objects yet; the layer starts the one it builds on.
#include "security/keys/ScKeysLayer.h"

#include "security/asn1/ScASN1Layer.h"

namespace ax {

void StartScKeys() { StartScASN1(); }

void StopScKeys() { StopScASN1(); }

}  // namespace ax
