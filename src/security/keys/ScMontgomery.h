// Exponentiation for the RSA and DSA operations on top of the Montgomery
// arithmetic of crypto/CRMontgomery.h. TRSAComputation keeps what one RSA
// key needs (the three moduli prepared, the coefficient reduced, a blinding
// pair) so that each operation starts at once.
#pragma once

#include <memory>
#include <mutex>

#include "crypto/CRMontgomery.h"

namespace ax {

struct TScRSAData;

// Base^Exponent mod Modulus for a secret exponent: the Montgomery form
// above when the modulus is odd (every modulus of a valid key), else the
// big integers' own exponentiation (a broken key gains nothing from it).
// The windows cover Width bits, a public bound on the exponent's length (a
// DSA nonce is below Q), or the modulus's width when -1.
TBigInteger SecretModPow(const TBigInteger& Base, const TBigInteger& Exponent, const TBigInteger& Modulus,
                         int32_t Width = -1);

// The prepared arithmetic of one RSA key. Built from the key's values and
// kept beside them, shared by the copies of a private key (it is fixed once
// built, and the blinding pair has its own lock); Matches tells whether it
// still belongs to them.
class TRSAComputation {
 public:
  explicit TRSAComputation(const TScRSAData& Data);
  ~TRSAComputation();
  bool Matches(const TScRSAData& Data) const;
  // C^e mod n (C >= 0).
  TBigInteger Public(const TBigInteger& C) const;
  // C^d mod n by the Chinese remainder theorem (C >= 0); the key must be
  // private. C is blinded first: C r^e goes through the private power, and
  // the result is multiplied by r^-1, so that neither the time nor anything
  // else of the computation follows C. The reductions by the primes are
  // Montgomery products, not divisions.
  TBigInteger Private(const TBigInteger& C) const;
  // How many private operations a blinding pair serves, squared after each,
  // before a new r is drawn.
  static constexpr int kBlindingUses = 32;

 private:
  using TLimbs = TMontgomeryModulus::TLimbs;
  // The blinding pair r^e and r^-1 mod n, in n's Montgomery form; a copy for
  // this operation comes back, and the kept one moves on.
  void TakeBlinding(TLimbs& Blind, TLimbs& Unblind) const;
  // (C < n)^d mod n, by the Chinese remainder theorem where the primes
  // allow, else by GeneralPrivate.
  TBigInteger PrivateCRT(const TLimbs& C) const;
  TBigInteger GeneralPrivate(const TBigInteger& C) const;

  TBigInteger FPubMod, FPubExp, FP, FQ, FDP, FDQ, FU;
  std::unique_ptr<TMontgomeryModulus> FMontN, FMontP, FMontQ;
  // The limb path needs both primes odd and the exponents no longer than
  // their primes; other keys take the general one.
  bool FFastPrivate = false;
  mutable std::mutex FBlindingLock;
  mutable TLimbs FBlind, FUnblind;  // empty until the first private operation
  mutable int FBlindingLeft = 0;
  TMontgomeryModulus::TLimbs FUp;   // U mod P
  TMontgomeryModulus::TLimbs FDPl;  // DP, DQ as limbs of their primes
  TMontgomeryModulus::TLimbs FDQl;
  TMontgomeryModulus::TLimbs FQl;   // Q as limbs of Q's size
};

}  // namespace ax
