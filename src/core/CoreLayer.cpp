// Load order of the Core layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "core/CoreLayer.h"

#include "core/CREncoding.h"
#include "core/CRFunctions.Runtime.h"
#include "core/CRParser.h"
#include "core/CRTimeStamp.h"
#include "rtl/RtlLayer.h"
#include "rtl/Startup.h"

namespace ax {

namespace {
const TUnitInit kCoreUnits[] = {
    {"Core", nullptr, nullptr},
    {"CREncoding", CreateSharedEncodings, FreeSharedEncodings},
    {"CRFunctions", InitCRFunctions, DoneCRFunctions},
    {"CRParser", InitCRParser, DoneCRParser},
    {"CRTimeStamp", RegisterSQLTimeStampVariantTypes, UnregisterSQLTimeStampVariantTypes},
};
TUnitGroup gCore(kCoreUnits, sizeof(kCoreUnits) / sizeof(kCoreUnits[0]));
}  // namespace

void StartCore() {
  StartRtl();
  gCore.Start();
}

void StopCore() {
  gCore.Stop();
  StopRtl();
}

}  // namespace ax
