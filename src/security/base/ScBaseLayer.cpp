// Load order of the ScBase layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "security/base/ScBaseLayer.h"

#include "crypto/CryptoLayer.h"
#include "provider/ProviderLayer.h"
#include "rtl/Startup.h"
#include "security/base/ScPipe.h"
#include "security/base/ScThread.h"
#include "security/base/ScUtils.h"

namespace ax {

namespace {
const TUnitInit kScBaseUnits[] = {
    {"ScBase", nullptr, nullptr},
    {"ScThread", InitScThread, DoneScThread},
    {"ScPipe", InitScPipe, DoneScPipe},
    {"ScUtils", InitScUtils, DoneScUtils},
};
TUnitGroup gScBase(kScBaseUnits, sizeof(kScBaseUnits) / sizeof(kScBaseUnits[0]));
}  // namespace

void StartScBase() {
  StartCrypto();
  StartProvider();
  gScBase.Start();
}

void StopScBase() {
  gScBase.Stop();
  StopProvider();
  StopCrypto();
}

}  // namespace ax
