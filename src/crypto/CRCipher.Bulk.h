// Bulk routines shared between the cipher units and the mode engine. Internal
// to the crypto layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ax {

// Whether the vector and AES-instruction paths are switched on (see
// SetCipherAcceleration). Defined in CRCipher.AES.cpp.
bool CipherAccelerationEnabled() noexcept;

// Whether the processor has the carry-less multiply instruction (and SSSE3,
// which GHASH's byte order needs). Defined in CRCipher.AES.cpp; the binary
// field arithmetic of CRBigInteger.Poly.cpp uses it too.
bool CpuHasClmul() noexcept;

// GCM's counter mode over whole blocks with the AES instructions: the counter
// block's low 32 bits step before each block, wrapping by themselves.
// Defined in CRCipher.AES.cpp.
void AesCtr32XorNI(const uint8_t* RoundKeys, int32_t Rounds, uint8_t* Counter, uint8_t* Data,
                   size_t Blocks);

}  // namespace ax
