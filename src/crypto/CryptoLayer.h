// Start-up and shut-down of the Crypto layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartCrypto();
void StopCrypto();

}  // namespace ax
