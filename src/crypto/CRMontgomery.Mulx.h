// Montgomery products on 64-bit limbs with the mulx, adcx and adox
// instructions (BMI2 and ADX), for moduli of a multiple of four limbs. Each
// row of a product or of the reduction adds the low halves of its limb
// products on the carry flag's chain and the high halves on the overflow
// flag's, so that the two run side by side. Written as assembly: compiled
// from intrinsics, the two chains are merged into one serial chain.
//
// Used by TMontgomeryModulus where the processor has the instructions and
// the fast paths are on; the results are the portable products' to the bit,
// and like them these take the same steps whatever the values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ax {

// Whether the processor has the instructions (and CpuHas lets them be used).
bool MulxSupported() noexcept;

// Whether the products below take moduli of K limbs.
constexpr bool MulxTakesLimbs(size_t K) { return K >= 4 && K % 4 == 0; }

// The routines for moduli of K limbs (R = 2^(64 K), N0 = -N^-1 mod 2^64):
// Mul, Out := A * B / R mod N for A * B < R N; Sqr, Out := A^2 / R mod N
// for A < N, each cross product taken once and doubled; Red, Out := T / R
// mod N for T < R N in T[0 .. 2K), which it overwrites. Scratch holds 2K
// limbs; Out may be A or B. Forms unrolled for 8, 16, 24, 32, 48 and 64
// limbs, loops for the other multiples of four.
struct TMulxForms {
  void (*Mul)(uint64_t* Out, const uint64_t* A, const uint64_t* B, const uint64_t* N, uint64_t N0, uint64_t* Scratch,
              size_t K) = nullptr;
  void (*Sqr)(uint64_t* Out, const uint64_t* A, const uint64_t* N, uint64_t N0, uint64_t* Scratch, size_t K) = nullptr;
  void (*Red)(uint64_t* Out, uint64_t* T, const uint64_t* N, uint64_t N0, size_t K) = nullptr;
};
// K must satisfy MulxTakesLimbs and the processor MulxSupported.
TMulxForms MulxFormsFor(size_t K);

}  // namespace ax
