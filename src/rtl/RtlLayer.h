// Start-up and shut-down of the run-time layer (see docs/conventions.md): the
// format settings, the main-thread id, the run time's random source and the
// custom variant types.
#pragma once

namespace ax {

void StartRtl();
void StopRtl();

}  // namespace ax
