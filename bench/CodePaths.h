// The names of the paths that primitives take on this processor, for the
// benchmarks to print beside their figures ("portable": no instructions
// beyond x86-64), where the library has no query of its own.
#pragma once

#include <cstdint>

#include "crypto/CRMontgomery.h"
#include "security/asn1/ScECCryptography.h"

namespace bench {

// The path of the prime curves' field products, as a curve prepared now
// takes it: mulx/adx for the four-limb fields, portable otherwise.
inline const char* PrimeCurvePath(int32_t FieldBits) {
  return FieldBits == 256 && ax::PublicKeyFastPaths() && ax::ECFieldProcessorCode() ? "BMI2+ADX" : "portable";
}

}  // namespace bench
