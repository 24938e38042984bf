// Start-up and shut-down of the ScTLS layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartScTLS();
void StopScTLS();

}  // namespace ax
