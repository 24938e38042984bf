// Start-up and shut-down of the MemData layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartMemData();
void StopMemData();

}  // namespace ax
