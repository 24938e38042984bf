// Start-up and shut-down of the ScKeys layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartScKeys();
void StopScKeys();

}  // namespace ax
