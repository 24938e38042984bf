// Montgomery arithmetic on 64-bit limbs (128-bit products) for odd moduli:
// - a secret-exponent power: fixed 5-bit windows over as many bits as the
//   modulus has, every table entry read for each window and the wanted one
//   kept by a mask, so neither the time nor the memory accesses follow the
//   exponent's bits;
// - a public-exponent power: plain left-to-right square and multiply, which
//   for the usual e = 65537 is 16 squarings and one multiplication;
// - the limb-level steps the RSA private operation combines.
// Where the processor has mulx, adcx and adox (BMI2 and ADX), the products
// of moduli of a multiple of four limbs take them (CRMontgomery.Mulx.h);
// where it has the 52-bit vector multiply-add (AVX-512 IFMA), the powers of
// moduli from 415 to 4158 bits run on that instead (CRMontgomery.Vector52.h).
// Every path gives the same results under the same rules.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/CRBigInteger.h"

namespace ax {

struct TVector52Form;

// Whether the public-key arithmetic may take its fast paths: the processor's
// 52-bit vector multiply-add and mulx/adx (the Montgomery powers),
// carry-less multiply and the dedicated P-256 field. Both paths give the same results; the
// portable one is taken when the cipher acceleration switch is off
// (SetCipherAcceleration) or the environment variable ACCESS_CPU_PORTABLE
// forces the portable code (CpuPortableForced), so that tests can run
// either. Curves read it when they are prepared, Montgomery moduli when
// they are made, the binary-field products on every call.
bool PublicKeyFastPaths() noexcept;

// A * B + T + Carry, Carry becoming the high limb (the sum never overflows
// 128 bits). The two additions are written on 64-bit halves with their
// carries: GCC handles that far better than a sum of 128-bit values.
[[gnu::always_inline]] inline uint64_t MulAddLimb(uint64_t A, uint64_t B, uint64_t T, uint64_t& Carry) {
  __extension__ const unsigned __int128 P = static_cast<unsigned __int128>(A) * B;
  uint64_t L = uint64_t(P), H = uint64_t(P >> 64);
  L += T;
  H += L < T;
  L += Carry;
  H += L < Carry;
  Carry = H;
  return L;
}

// The fastest code a modulus may take, where the processor has it and the
// fast paths are on (PublicKeyFastPaths): the portable products, the
// mulx/adx products, or besides them the vector powers. Tests ask for each.
enum class TMontgomeryCode { Portable, Mulx, Vector };

class TMontgomeryModulus {
 public:
  using TLimb = uint64_t;
  using TLimbs = std::vector<TLimb>;

  // Modulus must be odd and at least 3 (seInvalidInputArgs otherwise).
  explicit TMontgomeryModulus(const TBigInteger& Modulus, TMontgomeryCode Code = TMontgomeryCode::Vector);
  ~TMontgomeryModulus();
  TMontgomeryModulus(const TMontgomeryModulus&) = delete;
  TMontgomeryModulus& operator=(const TMontgomeryModulus&) = delete;

  // Base^Exponent mod Modulus for 0 <= Base and 0 <= Exponent, the exponent
  // secret. The windows cover Width bits, a bound on the exponent's length
  // that may be known (the modulus's width when -1; the exponent's own
  // length, which the time then shows, when that is all there is); a longer
  // exponent, or a width above the modulus's, raises seInvalidInputArgs. The
  // base is reduced by Montgomery products, not by a division.
  TBigInteger ModPow(const TBigInteger& Base, const TBigInteger& Exponent, int32_t Width = -1) const;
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
  // Out := (A - B) mod N for A, B < N, the modulus added back under a mask.
  void ModSubtract(TLimb* Out, const TLimb* A, const TLimb* B) const;
  // Out := X mod N for X of KX limbs (any number), by Montgomery products:
  // the steps depend on KX and on N's size only, never on the values, so
  // that a secret modulus (an RSA prime) does not show in the time.
  void ReduceLimbs(TLimb* Out, const TLimb* X, size_t KX, TLimb* Scratch) const;
  // Out[0 .. KA + KB) := A * B + C (KC <= KA + KB; the sum must fit).
  static void MulAddLimbs(TLimb* Out, const TLimb* A, size_t KA, const TLimb* B, size_t KB, const TLimb* C,
                          size_t KC);
  // Scratch must hold ScratchSize() limbs.
  size_t ScratchSize() const { return 2 * FK + 1; }
  // Out := Base^Exponent * R mod N (the Montgomery form of the power), the
  // exponent secret, given as LimbCount() limbs. Base < N. The windows cover
  // Bits bits (at most the modulus's width; -1: all of it).
  void PowSecret(TLimb* Out, const TLimb* Base, const TLimb* Exponent, int32_t Bits = -1) const;
  // The same for two moduli at once (the primes of an RSA key), over each
  // modulus's full width; on the vector path the two powers are
  // interleaved, which is faster than one after the other, and on the
  // products' paths moduli of one size take their steps in turns.
  static void PowSecretPair(const TMontgomeryModulus& MA, TLimb* OutA, const TLimb* BaseA, const TLimb* ExponentA,
                            const TMontgomeryModulus& MB, TLimb* OutB, const TLimb* BaseB, const TLimb* ExponentB);
  // Whether the powers take the 52-bit vector path (fixed when made).
  bool VectorPath() const { return FVector != nullptr; }
  // Whether the products take mulx/adx (fixed when made).
  bool MulxPath() const { return FMulx; }
  // The instructions the powers take, for reports: "AVX-512 IFMA",
  // "BMI2+ADX" or "portable".
  const char* CodePath() const { return FVector ? "AVX-512 IFMA" : FMulx ? "BMI2+ADX" : "portable"; }
  // The Montgomery form of A (A < R), and back to the ordinary value.
  void ToForm(TLimb* Out, const TLimb* A, TLimb* Scratch) const;
  void FromForm(TLimb* Out, const TLimb* A, TLimb* Scratch) const;
  // The low LimbCount() limbs of a non-negative V (callers reduce first).
  TLimbs ToLimbs(const TBigInteger& V) const { return LimbsOf(V, FK); }
  static TLimbs LimbsOf(const TBigInteger& V, size_t Count);
  static TBigInteger FromLimbs(const TLimb* V, size_t Count);

 private:
  class TWindowPower;
  using TMulFn = void (*)(TLimb*, const TLimb*, const TLimb*, const TLimb*, TLimb, TLimb*, size_t);
  using TSqrFn = void (*)(TLimb*, const TLimb*, const TLimb*, TLimb, TLimb*, size_t);
  using TRedFn = void (*)(TLimb*, TLimb*, const TLimb*, TLimb, size_t);

  TBigInteger FModulus;
  TLimbs FN;         // the modulus
  TLimbs FR2;        // R^2 mod N
  TLimb FN0 = 0;     // -N^-1 mod 2^64
  size_t FK = 0;     // limbs
  int32_t FBits = 0;
  TMulFn FMul = nullptr;  // fixed-size forms for the usual sizes, or mulx/adx
  TSqrFn FSqr = nullptr;
  TRedFn FRed = nullptr;  // T / R mod N for T of 2K limbs (T overwritten)
  bool FMulx = false;
  bool FVectorSelect = false;  // the window's entry picked with 256-bit vectors (AVX2)
  std::unique_ptr<TVector52Form> FVector;  // the vector path's constants, or null

  int32_t WidthOf(int32_t Bits) const { return Bits < 0 || Bits > FBits ? FBits : std::max<int32_t>(Bits, 1); }
  // Out := U - N when Top:U >= N, else U (Top:U < 2N), under a mask.
  void Reduce(TLimb* Out, const TLimb* U, TLimb Top) const;
};

}  // namespace ax
