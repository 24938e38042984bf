// Start-up and shut-down of the Access provider layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartAccess();
void StopAccess();

}  // namespace ax
