// Start-up and shut-down of the ScWeb layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartScWeb();
void StopScWeb();

}  // namespace ax
