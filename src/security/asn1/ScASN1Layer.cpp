// Load order of the ScASN1 layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "security/asn1/ScASN1Layer.h"

#include "rtl/Startup.h"
#include "security/base/ScBaseLayer.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScMODPPrimes.h"
#include "security/asn1/ScOidNames.h"

namespace ax {

namespace {
const TUnitInit kScASN1Units[] = {
    {"ScASN1", InitASN1TemplateCache, DoneASN1TemplateCache},
    {"ScOidNames", InitOidNames, DoneOidNames},
    {"ScMODPPrimes", InitMODPPrimes, DoneMODPPrimes},
};
TUnitGroup gScASN1(kScASN1Units, sizeof(kScASN1Units) / sizeof(kScASN1Units[0]));
}  // namespace

void StartScASN1() {
  StartScBase();
  gScASN1.Start();
}

void StopScASN1() {
  gScASN1.Stop();
  StopScBase();
}

}  // namespace ax
