// Load order of the Provider layer's units. A unit that owns shared objects
// adds its initialisation and finalisation here, in load order.
#include "provider/ProviderLayer.h"

#include "crypto/CryptoLayer.h"
#include "provider/CRAccess.h"
#include "provider/CRConnectionPool.h"
#include "provider/CRConnectionString.h"
#include "rtl/Startup.h"
#include "typemap/TypeMapLayer.h"

namespace ax {

namespace {
const TUnitInit kProviderUnits[] = {
    {"Provider", nullptr, nullptr},
    {"CRAccess", InitCRAccess, DoneCRAccess},
    {"CRConnectionString", InitConnectionString, DoneConnectionString},
    {"CRConnectionPool", InitConnectionPool, DoneConnectionPool},
};
TUnitGroup gProvider(kProviderUnits, sizeof(kProviderUnits) / sizeof(kProviderUnits[0]));
}  // namespace

void StartProvider() {
  StartTypeMap();
  StartCrypto();
  gProvider.Start();
}

void StopProvider() {
  gProvider.Stop();
  StopCrypto();
  StopTypeMap();
}

}  // namespace ax
