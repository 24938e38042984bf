// Start-up and shut-down of the TypeMap layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartTypeMap();
void StopTypeMap();

}  // namespace ax
