// Load order of the run-time layer's units.
#include "rtl/Startup.h"

namespace ax {

namespace {
const TUnitInit kRtlUnits[] = {
    {"Rtl", nullptr, nullptr},
};
TUnitGroup gRtl(kRtlUnits, sizeof(kRtlUnits) / sizeof(kRtlUnits[0]));
}  // namespace

void StartRtl() { gRtl.Start(); }
void StopRtl() { gRtl.Stop(); }

}  // namespace ax
