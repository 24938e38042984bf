// Exponentiation for the RSA and DSA operations on top of the Montgomery
// arithmetic of crypto/CRMontgomery.h. TRSAComputation keeps what one RSA
// key needs (the three moduli prepared, the coefficient reduced) so that
// each operation starts at once.
#pragma once

#include <memory>

#include "crypto/CRMontgomery.h"

namespace ax {

struct TScRSAData;

// Base^Exponent mod Modulus for a secret exponent: the Montgomery form
// above when the modulus is odd (every modulus of a valid key), else the
// big integers' own exponentiation (a broken key gains nothing from it).
TBigInteger SecretModPow(const TBigInteger& Base, const TBigInteger& Exponent, const TBigInteger& Modulus);

// The prepared arithmetic of one RSA key. Built from the key's values and
// kept beside them; Matches tells whether it still belongs to them.
class TRSAComputation {
 public:
  explicit TRSAComputation(const TScRSAData& Data);
  ~TRSAComputation();
  bool Matches(const TScRSAData& Data) const;
  // C^e mod n (C >= 0).
  TBigInteger Public(const TBigInteger& C) const;
  // C^d mod n by the Chinese remainder theorem (C >= 0); the key must be
  // private.
  TBigInteger Private(const TBigInteger& C) const;

 private:
  TBigInteger FPubMod, FPubExp, FP, FQ, FDP, FDQ, FU;
  std::unique_ptr<TMontgomeryModulus> FMontN, FMontP, FMontQ;
  // The limb path needs both primes odd, the exponents no longer than their
  // primes and Q no wider than P in limbs; other keys take the general one.
  bool FFastPrivate = false;
  TMontgomeryModulus::TLimbs FUp;   // U mod P
  TMontgomeryModulus::TLimbs FDPl;  // DP, DQ as limbs of their primes
  TMontgomeryModulus::TLimbs FDQl;
  TMontgomeryModulus::TLimbs FQl;   // Q as limbs of Q's size
};

}  // namespace ax
