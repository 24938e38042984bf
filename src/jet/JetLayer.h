// Start-up and shut-down of the Jet layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartJet();
void StopJet();

}  // namespace ax
