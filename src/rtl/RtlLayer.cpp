// Load order of the run-time layer's units.
#include "rtl/RtlLayer.h"

#include "rtl/Platform.h"
#include "rtl/Startup.h"
#include "rtl/Threads.h"
#include "rtl/Variant.h"

namespace ax {

namespace {
const TUnitInit kRtlUnits[] = {
    {"Rtl", nullptr, nullptr},
    {"Threads", InitThreads, nullptr},
    {"Random", InitRandom, nullptr},
    {"Variants", InitVariants, DoneVariants},
};
TUnitGroup gRtl(kRtlUnits, sizeof(kRtlUnits) / sizeof(kRtlUnits[0]));
}  // namespace

void StartRtl() { gRtl.Start(); }
void StopRtl() { gRtl.Stop(); }

}  // namespace ax
