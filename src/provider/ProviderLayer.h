// Start-up and shut-down of the Provider layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartProvider();
void StopProvider();

}  // namespace ax
