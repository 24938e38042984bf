// Start-up and shut-down of the ScBase layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartScBase();
void StopScBase();

}  // namespace ax
