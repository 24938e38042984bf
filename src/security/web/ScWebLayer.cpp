// Load order of the ScWeb layer's units. The JSON and BSON units own no
// shared objects; a unit that does adds its initialisation and finalisation here.
#include "security/web/ScWebLayer.h"

#include "security/base/ScBaseLayer.h"

namespace ax {

void StartScWeb() { StartScBase(); }
void StopScWeb() { StopScBase(); }

}  // namespace ax
