// Start-up and shut-down of the Crypto layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartCrypto();
void StopCrypto();

// True when the environment variable ACCESS_CPU_PORTABLE is set to anything
// but "" or "0": every routine that picks processor-specific instructions at
// run time (AES, carry-less multiply, SHA, BMI2, vector units) then takes its
// portable code, as on a processor without them, and cannot be switched back.
// Read once, on first use.
bool CpuPortableForced() noexcept;

}  // namespace ax
