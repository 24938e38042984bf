// Start-up and shut-down of the Core layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartCore();
void StopCore();

}  // namespace ax
