// Load order of the Jet layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "jet/JetLayer.h"

#include "crypto/CryptoLayer.h"
#include "expression/ExpressionLayer.h"
#include "memdata/MemDataLayer.h"
#include "rtl/Startup.h"

namespace ax {

namespace {
const TUnitInit kJetUnits[] = {
    {"Jet", nullptr, nullptr},
};
TUnitGroup gJet(kJetUnits, sizeof(kJetUnits) / sizeof(kJetUnits[0]));
}  // namespace

void StartJet() {
  StartExpression();
  StartMemData();
  StartCrypto();
  gJet.Start();
}

void StopJet() {
  gJet.Stop();
  StopCrypto();
  StopMemData();
  StopExpression();
}

}  // namespace ax
