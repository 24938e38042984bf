// Start-up and shut-down of the Expression layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartExpression();
void StopExpression();

}  // namespace ax
