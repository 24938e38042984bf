// Start-up and shut-down of the ScASN1 layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartScASN1();
void StopScASN1();

}  // namespace ax
