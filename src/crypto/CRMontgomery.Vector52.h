// Montgomery powers on 52-bit limbs in 512-bit vectors, with the processor's
// 52-bit multiply-add (AVX-512 IFMA). A modulus of n such limbs sits in
// ceil(n / 8) vectors; R = 2^(52 n) with 4N < R, so that products of values
// below 2N stay below 2N without a subtraction in between (almost Montgomery
// products); only the final result is fully reduced, by the caller.
//
// Used by TMontgomeryModulus when the processor has the instructions and the
// fast paths are on; the results are the portable path's to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/CRBigInteger.h"

namespace ax {

struct TVector52Form {
  size_t Limbs = 0;    // n, the 52-bit limbs of R
  size_t Vectors = 0;  // ceil(n / 8)
  size_t K = 0;        // the modulus's 64-bit limbs
  uint64_t N0 = 0;     // -N^-1 mod 2^52
  // 8 * Vectors limbs each, the lanes above n zero.
  std::vector<uint64_t> N;     // the modulus
  std::vector<uint64_t> R2;    // R^2 mod N
  std::vector<uint64_t> R64;   // 2^(64 K) mod N, which turns a result into the 64-bit Montgomery form
};

// Whether the processor has the instructions (512-bit vectors, IFMA). Read once.
bool Vector52Supported() noexcept;

// The vector form of an odd Modulus >= 3 of K 64-bit limbs, or null when its
// size is outside what the vector code takes (a few hundred to about 4,150
// bits) or the processor lacks the instructions.
std::unique_ptr<TVector52Form> MakeVector52Form(const TBigInteger& Modulus, size_t K);

// One secret power: Out[0 .. K] := Base^Exponent * 2^(64 K) mod N, plus at
// most N - 1 (the caller subtracts N once under a mask); Base < N and
// Exponent are K 64-bit limbs. The fixed 5-bit windows cover Width bits;
// every table entry is read for every window.
struct TVector52Job {
  const TVector52Form* Form;
  uint64_t* Out;
  const uint64_t* Base;
  const uint64_t* Exponent;
  int32_t Width;
};
void Vector52PowSecret(const TVector52Job& Job);
// Two of them at once, interleaved, for two forms of the same Vectors and
// Limbs (the two primes of an RSA key): one power's steps fill the time the
// other waits on its products.
void Vector52PowSecretPair(const TVector52Job& A, const TVector52Job& B);
// A public power: Out[0 .. K] := Base^Exponent mod N, plus at most N (the
// caller subtracts once); Exponent of Bits > 0 bits in 64-bit limbs; the
// time follows the exponent.
void Vector52PowPublic(const TVector52Form& Form, uint64_t* Out, const uint64_t* Base, const uint64_t* Exponent,
                       int32_t Bits);

}  // namespace ax
