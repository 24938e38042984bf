// Modular exponentiation for the RSA and DSA operations: Montgomery
// multiplication on 64-bit limbs (128-bit products), with
// - a secret-exponent form: fixed 5-bit windows over as many bits as the
//   modulus has, every table entry read for each window and the wanted one
//   kept by a mask, so neither the time nor the memory accesses follow the
//   exponent's bits;
// - a public-exponent form: plain left-to-right square and multiply, which
//   for the usual e = 65537 is 16 squarings and one multiplication.
// TRSAComputation keeps what one RSA key needs (the three moduli prepared,
// the coefficient reduced) so that each operation starts at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/CRBigInteger.h"

namespace ax {

struct TScRSAData;

class TMontgomeryModulus {
 public:
  using TLimb = uint64_t;
  using TLimbs = std::vector<TLimb>;

  // Modulus must be odd and at least 3 (seInvalidInputArgs otherwise).
  explicit TMontgomeryModulus(const TBigInteger& Modulus);
  ~TMontgomeryModulus();
  TMontgomeryModulus(const TMontgomeryModulus&) = delete;
  TMontgomeryModulus& operator=(const TMontgomeryModulus&) = delete;

  // Base^Exponent mod Modulus for 0 <= Base and 0 <= Exponent, the exponent
  // secret: at most as many bits as the modulus (seInvalidInputArgs).
  TBigInteger ModPow(const TBigInteger& Base, const TBigInteger& Exponent) const;
  // The same for a public exponent of any length; the time depends on it.
  TBigInteger PublicModPow(const TBigInteger& Base, const TBigInteger& Exponent) const;

  const TBigInteger& Modulus() const { return FModulus; }
  int32_t BitCount() const { return FBits; }
  size_t LimbCount() const { return FK; }

  // Limb-level operations on numbers of LimbCount() limbs, least
  // significant first; results may alias operands.
  // Out := A * B / R mod N, for A * B < R * N (R = 2^(64 * LimbCount())).
  void Mul(TLimb* Out, const TLimb* A, const TLimb* B, TLimb* Scratch) const;
  // Out := A^2 / R mod N, for A < N.
  void Square(TLimb* Out, const TLimb* A, TLimb* Scratch) const;
  // Scratch must hold ScratchSize() limbs.
  size_t ScratchSize() const { return 2 * FK + 1; }
  // Out := Base^Exponent * R mod N (the Montgomery form of the power), the
  // exponent secret, given as LimbCount() limbs. Base < N.
  void PowSecret(TLimb* Out, const TLimb* Base, const TLimb* Exponent) const;
  // The Montgomery form of A (A < R), and back to the ordinary value.
  void ToForm(TLimb* Out, const TLimb* A, TLimb* Scratch) const;
  void FromForm(TLimb* Out, const TLimb* A, TLimb* Scratch) const;
  // The low LimbCount() limbs of a non-negative V (callers reduce first).
  TLimbs ToLimbs(const TBigInteger& V) const { return LimbsOf(V, FK); }
  static TLimbs LimbsOf(const TBigInteger& V, size_t Count);
  static TBigInteger FromLimbs(const TLimb* V, size_t Count);

 private:
  using TMulFn = void (*)(TLimb*, const TLimb*, const TLimb*, const TLimb*, TLimb, TLimb*, size_t);
  using TSqrFn = void (*)(TLimb*, const TLimb*, const TLimb*, TLimb, TLimb*, size_t);

  TBigInteger FModulus;
  TLimbs FN;         // the modulus
  TLimbs FR2;        // R^2 mod N
  TLimb FN0 = 0;     // -N^-1 mod 2^64
  size_t FK = 0;     // limbs
  int32_t FBits = 0;
  TMulFn FMul = nullptr;  // fixed-size forms for the usual sizes
  TSqrFn FSqr = nullptr;
};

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
