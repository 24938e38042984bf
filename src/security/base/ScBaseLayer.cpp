// Load order of the ScBase layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "security/base/ScBaseLayer.h"

#include "crypto/CryptoLayer.h"
#include "crypto/ScConsts.h"
#include "provider/CRVio.h"
#include "provider/ProviderLayer.h"
#include "rtl/Startup.h"
#include "security/base/ScPipe.h"
#include "security/base/ScThread.h"
#include "security/base/ScUtils.h"

namespace ax {

namespace {

// A transport's failure handed to another thread keeps its error number.
std::unique_ptr<Exception> CloneSocketException(const Exception& E) {
  const auto& S = static_cast<const SocketException&>(E);
  return std::make_unique<SocketException>(S.Message(), S.ErrorCode);
}
void InitExceptionClones() { RegisterScExceptionClone("SocketException", CloneSocketException); }
void DoneExceptionClones() { UnregisterScExceptionClone("SocketException"); }

const TUnitInit kScBaseUnits[] = {
    {"ScBase", InitExceptionClones, DoneExceptionClones},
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
