// Modular exponentiation with secret exponents (the RSA and DSA private
// operations): Montgomery multiplication on 32-bit limbs, fixed 4-bit
// windows over as many bits as the modulus has, and every table entry read
// for each window, so that the time and memory accesses do not follow the
// exponent's bits.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/CRBigInteger.h"

namespace ax {

class TMontgomeryModulus {
 public:
  // Modulus must be odd and at least 3 (seInvalidInputArgs otherwise).
  explicit TMontgomeryModulus(const TBigInteger& Modulus);
  // Base^Exponent mod Modulus for 0 <= Base and 0 <= Exponent; the exponent
  // may have at most as many bits as the modulus (seInvalidInputArgs).
  TBigInteger ModPow(const TBigInteger& Base, const TBigInteger& Exponent) const;

 private:
  using TLimbs = std::vector<uint32_t>;
  TLimbs ToLimbs(const TBigInteger& V) const;
  TBigInteger FromLimbs(const TLimbs& V) const;
  // Out := A * B / R mod N (A, B < N); Out may not alias A or B.
  void Mul(uint32_t* Out, const uint32_t* A, const uint32_t* B, uint32_t* Scratch) const;

  TBigInteger FModulus;
  TLimbs FN;      // the modulus, least significant limb first
  TLimbs FR2;     // R^2 mod N, R = 2^(32K)
  uint32_t FN0 = 0;  // -N^-1 mod 2^32
  size_t FK = 0;
  int32_t FBits = 0;
};

// Base^Exponent mod Modulus for a secret exponent: the Montgomery form
// above when the modulus is odd (every modulus of a valid key), else the
// big integers' own exponentiation (a broken key gains nothing from it).
TBigInteger SecretModPow(const TBigInteger& Base, const TBigInteger& Exponent, const TBigInteger& Modulus);

}  // namespace ax
