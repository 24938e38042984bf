#include "crypto/CRMontgomery.h"

#include <algorithm>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/CRCipher.Bulk.h"
#include "crypto/CRMontgomery.Mulx.h"
#include "crypto/CRMontgomery.Vector52.h"
#include "crypto/CryptoLayer.h"

#include "crypto/ScConsts.h"

namespace ax {

namespace {

using TLimb = TMontgomeryModulus::TLimb;
__extension__ typedef unsigned __int128 TWide;

// Lo, Carry := A * B + T + Carry.
[[gnu::always_inline]] inline void MulAdd(TLimb& Lo, TLimb& Carry, TLimb A, TLimb B, TLimb T) {
  Lo = MulAddLimb(A, B, T, Carry);
}

// T[0 .. 2K) := A * B (schoolbook, one row per limb of B).
[[gnu::always_inline]] inline void ProductCore(TLimb* __restrict T, const TLimb* __restrict A, const TLimb* __restrict B,
                                              size_t K) {
  TLimb C = 0;
  for (size_t j = 0; j < K; ++j) MulAdd(T[j], C, A[j], B[0], 0);
  T[K] = C;
  for (size_t i = 1; i < K; ++i) {
    C = 0;
    const TLimb Bi = B[i];
    for (size_t j = 0; j < K; ++j) MulAdd(T[i + j], C, A[j], Bi, T[i + j]);
    T[i + K] = C;
  }
}

// T[0 .. 2K) := A^2: each cross product once, doubled, then the squares of
// the limbs added on the diagonal.
[[gnu::always_inline]] inline void SquareCore(TLimb* __restrict T, const TLimb* __restrict A, size_t K) {
  for (size_t i = 0; i < 2 * K; ++i) T[i] = 0;
  for (size_t i = 0; i + 1 < K; ++i) {
    TLimb C = 0;
    const TLimb Ai = A[i];
    for (size_t j = i + 1; j < K; ++j) MulAdd(T[i + j], C, Ai, A[j], T[i + j]);
    T[i + K] = C;
  }
  TLimb Top = 0;
  for (size_t i = 0; i < 2 * K; ++i) {
    const TLimb V = T[i];
    T[i] = (V << 1) | Top;
    Top = V >> 63;
  }
  TLimb C = 0;
  for (size_t i = 0; i < K; ++i) {
    const TWide P = TWide(A[i]) * A[i];
    TWide S = TWide(T[2 * i]) + TLimb(P) + C;
    T[2 * i] = TLimb(S);
    S = TWide(T[2 * i + 1]) + TLimb(P >> 64) + TLimb(S >> 64);
    T[2 * i + 1] = TLimb(S);
    C = TLimb(S >> 64);
  }
}

// Out := T / R mod N for T < R * N held in T[0 .. 2K) (T is overwritten):
// K word-by-word reduction steps, then one subtraction of N kept or dropped
// by a mask.
[[gnu::always_inline]] inline void ReduceCore(TLimb* __restrict Out, TLimb* __restrict T, const TLimb* __restrict N, TLimb N0,
                                             size_t K) {
  TLimb Top = 0;
  for (size_t i = 0; i < K; ++i) {
    const TLimb M = T[i] * N0;
    TLimb C = 0;
    for (size_t j = 0; j < K; ++j) MulAdd(T[i + j], C, M, N[j], T[i + j]);
    const TWide S = TWide(T[i + K]) + C + Top;
    T[i + K] = TLimb(S);
    Top = TLimb(S >> 64);
  }
  // The value is Top:T[K .. 2K) < 2N.
  TLimb Borrow = 0;
  for (size_t j = 0; j < K; ++j) {
    const TWide D = TWide(T[K + j]) - N[j] - Borrow;
    Out[j] = TLimb(D);
    Borrow = TLimb(D >> 64) & 1;
  }
  // Keep the unsubtracted value when it was below N: no top carry and a
  // borrow out of the subtraction.
  const TLimb Keep = TLimb(0) - TLimb((Top == 0) & (Borrow == 1));
  for (size_t j = 0; j < K; ++j) Out[j] = (T[K + j] & Keep) | (Out[j] & ~Keep);
}

// The same products column by column (product scanning), the reduction
// folded into each column, with a three-limb accumulator kept in registers.
// GCC makes better code of this than of the rows above once the rows grow
// past what it unrolls well (from about 24 limbs on).

// T2:T1:T0 += X * Y.
[[gnu::always_inline]] inline void Accumulate(TLimb& T0, TLimb& T1, TLimb& T2, TLimb X, TLimb Y) {
  const TWide P = TWide(X) * Y;
  const TWide S = ((TWide(T1) << 64) | T0) + P;
  T2 += S < P;
  T0 = TLimb(S);
  T1 = TLimb(S >> 64);
}

// Out := U - N when Top:U >= N, else U (U < 2N), chosen by a mask.
[[gnu::always_inline]] inline void FinalSubtract(TLimb* Out, const TLimb* U, TLimb Top, const TLimb* N, size_t K) {
  TLimb Borrow = 0;
  for (size_t j = 0; j < K; ++j) {
    const TWide D = TWide(U[j]) - N[j] - Borrow;
    Out[j] = TLimb(D);
    Borrow = TLimb(D >> 64) & 1;
  }
  const TLimb Keep = TLimb(0) - TLimb((Top == 0) & (Borrow == 1));
  for (size_t j = 0; j < K; ++j) Out[j] = (U[j] & Keep) | (Out[j] & ~Keep);
}

// Scratch: M (the reduction multipliers) in [0, K), U (the result) in [K, 2K).
[[gnu::always_inline]] inline void MulColumns(TLimb* Out, const TLimb* A, const TLimb* B, const TLimb* N, TLimb N0,
                                              TLimb* Scratch, size_t K) {
  TLimb* M = Scratch;
  TLimb* U = Scratch + K;
  TLimb T0 = 0, T1 = 0, T2 = 0;
  for (size_t i = 0; i < K; ++i) {
    for (size_t j = 0; j < i; ++j) {
      Accumulate(T0, T1, T2, A[j], B[i - j]);
      Accumulate(T0, T1, T2, M[j], N[i - j]);
    }
    Accumulate(T0, T1, T2, A[i], B[0]);
    M[i] = T0 * N0;
    Accumulate(T0, T1, T2, M[i], N[0]);  // clears the column's low limb
    T0 = T1;
    T1 = T2;
    T2 = 0;
  }
  for (size_t i = K; i < 2 * K - 1; ++i) {
    for (size_t j = i - K + 1; j < K; ++j) {
      Accumulate(T0, T1, T2, A[j], B[i - j]);
      Accumulate(T0, T1, T2, M[j], N[i - j]);
    }
    U[i - K] = T0;
    T0 = T1;
    T1 = T2;
    T2 = 0;
  }
  U[K - 1] = T0;
  FinalSubtract(Out, U, T1, N, K);
}

// Squaring by columns: each column's cross products once, doubled, plus
// the diagonal square, then the column's reduction products.
[[gnu::always_inline]] inline void SqrColumns(TLimb* Out, const TLimb* A, const TLimb* N, TLimb N0, TLimb* Scratch,
                                              size_t K) {
  TLimb* M = Scratch;
  TLimb* U = Scratch + K;
  TLimb T0 = 0, T1 = 0, T2 = 0;
  for (size_t i = 0; i < 2 * K - 1; ++i) {
    TLimb C0 = 0, C1 = 0, C2 = 0;
    for (size_t j = i < K ? 0 : i - K + 1; j < i - j; ++j) Accumulate(C0, C1, C2, A[j], A[i - j]);
    C2 = (C2 << 1) | (C1 >> 63);
    C1 = (C1 << 1) | (C0 >> 63);
    C0 <<= 1;
    if (i % 2 == 0) Accumulate(C0, C1, C2, A[i / 2], A[i / 2]);
    const TWide C = (TWide(C1) << 64) | C0;
    const TWide S = ((TWide(T1) << 64) | T0) + C;
    T2 += C2 + (S < C);
    T0 = TLimb(S);
    T1 = TLimb(S >> 64);
    if (i < K) {
      for (size_t j = 0; j < i; ++j) Accumulate(T0, T1, T2, M[j], N[i - j]);
      M[i] = T0 * N0;
      Accumulate(T0, T1, T2, M[i], N[0]);
    } else {
      for (size_t j = i - K + 1; j < K; ++j) Accumulate(T0, T1, T2, M[j], N[i - j]);
      U[i - K] = T0;
    }
    T0 = T1;
    T1 = T2;
    T2 = 0;
  }
  U[K - 1] = T0;
  FinalSubtract(Out, U, T1, N, K);
}

// Clears a local array in a way the compiler keeps.
void WipeArray(TLimb* P, size_t Count) {
  volatile TLimb* V = P;
  for (size_t i = 0; i < Count; ++i) V[i] = 0;
}

[[gnu::always_inline]] inline void MulCore(TLimb* Out, const TLimb* A, const TLimb* B, const TLimb* N, TLimb N0,
                                           TLimb* T, size_t K) {
  ProductCore(T, A, B, K);
  ReduceCore(Out, T, N, N0, K);
}

[[gnu::always_inline]] inline void SqrCore(TLimb* Out, const TLimb* A, const TLimb* N, TLimb N0, TLimb* T,
                                           size_t K) {
  SquareCore(T, A, K);
  ReduceCore(Out, T, N, N0, K);
}

// The same with the limb count known to the compiler (the usual RSA and DSA
// sizes). Rows serve up to 16 limbs and columns above; the row forms work in
// a local array, which the compiler knows aliases nothing, and wipe it.
template <size_t K>
void MulFixed(TLimb* Out, const TLimb* A, const TLimb* B, const TLimb* N, TLimb N0, TLimb*, size_t) {
  TLimb T[2 * K];
  MulCore(Out, A, B, N, N0, T, K);
  WipeArray(T, 2 * K);
}
template <size_t K>
void SqrFixed(TLimb* Out, const TLimb* A, const TLimb* N, TLimb N0, TLimb*, size_t) {
  TLimb T[2 * K];
  SqrCore(Out, A, N, N0, T, K);
  WipeArray(T, 2 * K);
}
template <size_t K>
void MulColumnsFixed(TLimb* Out, const TLimb* A, const TLimb* B, const TLimb* N, TLimb N0, TLimb* T, size_t) {
  MulColumns(Out, A, B, N, N0, T, K);
}
template <size_t K>
void SqrColumnsFixed(TLimb* Out, const TLimb* A, const TLimb* N, TLimb N0, TLimb* T, size_t) {
  SqrColumns(Out, A, N, N0, T, K);
}
void RedAny(TLimb* Out, TLimb* T, const TLimb* N, TLimb N0, size_t K) { ReduceCore(Out, T, N, N0, K); }
void MulAny(TLimb* Out, const TLimb* A, const TLimb* B, const TLimb* N, TLimb N0, TLimb* T, size_t K) {
  MulColumns(Out, A, B, N, N0, T, K);
}
void SqrAny(TLimb* Out, const TLimb* A, const TLimb* N, TLimb N0, TLimb* T, size_t K) {
  SqrColumns(Out, A, N, N0, T, K);
}

void Wipe(TMontgomeryModulus::TLimbs& V) {
  volatile TLimb* P = V.data();
  for (size_t i = 0; i < V.size(); ++i) P[i] = 0;
}

constexpr int kWindowBits = 5;
constexpr size_t kTableSize = size_t(1) << kWindowBits;

// Pick := entry Digit of Table (kTableSize entries of K limbs), every entry
// read and kept or dropped by a mask. The masks show the digit: they are
// wiped.
void SelectEntry(TLimb* __restrict Pick, const TLimb* __restrict Table, size_t K, TLimb Digit) {
  TLimb Masks[kTableSize];
  for (size_t i = 0; i < kTableSize; ++i) Masks[i] = TLimb(0) - TLimb(i == Digit);
  for (size_t j = 0; j < K; ++j) Pick[j] = Table[j] & Masks[0];
  for (size_t i = 1; i < kTableSize; ++i)
    for (size_t j = 0; j < K; ++j) Pick[j] |= Table[i * K + j] & Masks[i];
  WipeArray(Masks, kTableSize);
}

#if defined(__x86_64__)
// The same with 256-bit vectors for K a multiple of 4 (the moduli of the
// mulx/adx products), sixteen limbs at a time held in registers over all
// the entries; the mask of an entry comes from a vector compare.
[[gnu::target("avx2")]] void SelectEntryAvx2(TLimb* __restrict Pick, const TLimb* __restrict Table, size_t K,
                                             TLimb Digit) {
  const __m256i Want = _mm256_set1_epi64x(int64_t(Digit));
  size_t j = 0;
  for (; j + 16 <= K; j += 16) {
    __m256i A0 = _mm256_setzero_si256(), A1 = A0, A2 = A0, A3 = A0;
    for (size_t i = 0; i < kTableSize; ++i) {
      const __m256i Mask = _mm256_cmpeq_epi64(_mm256_set1_epi64x(int64_t(i)), Want);
      const __m256i* E = reinterpret_cast<const __m256i*>(Table + i * K + j);
      A0 = _mm256_or_si256(A0, _mm256_and_si256(_mm256_loadu_si256(E), Mask));
      A1 = _mm256_or_si256(A1, _mm256_and_si256(_mm256_loadu_si256(E + 1), Mask));
      A2 = _mm256_or_si256(A2, _mm256_and_si256(_mm256_loadu_si256(E + 2), Mask));
      A3 = _mm256_or_si256(A3, _mm256_and_si256(_mm256_loadu_si256(E + 3), Mask));
    }
    __m256i* P = reinterpret_cast<__m256i*>(Pick + j);
    _mm256_storeu_si256(P, A0);
    _mm256_storeu_si256(P + 1, A1);
    _mm256_storeu_si256(P + 2, A2);
    _mm256_storeu_si256(P + 3, A3);
  }
  for (; j + 4 <= K; j += 4) {
    __m256i A = _mm256_setzero_si256();
    for (size_t i = 0; i < kTableSize; ++i) {
      const __m256i Mask = _mm256_cmpeq_epi64(_mm256_set1_epi64x(int64_t(i)), Want);
      A = _mm256_or_si256(A, _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Table + i * K + j)), Mask));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Pick + j), A);
  }
}
#endif

}  // namespace

bool PublicKeyFastPaths() noexcept { return !CpuPortableForced() && CipherAccelerationEnabled(); }

TMontgomeryModulus::TMontgomeryModulus(const TBigInteger& Modulus, TMontgomeryCode Code) : FModulus(Modulus) {
  if (Modulus.IsNegative() || !Modulus.IsOdd() || Modulus.BitCount() < 2) throw EScError(seInvalidInputArgs);
  FBits = Modulus.BitCount();
  FK = size_t((FBits + 63) / 64);
  FN = ToLimbs(Modulus);
  // -N^-1 mod 2^64 by Newton's iteration (each step doubles the correct
  // bits; an odd N is its own inverse modulo 8).
  TLimb Inv = FN[0];
  for (int i = 0; i < 5; ++i) Inv *= 2 - FN[0] * Inv;
  FN0 = TLimb(0) - Inv;
  FR2 = ToLimbs(TBigInteger::CreateFromInt64(1).ShiftLeft(int32_t(128 * FK)).Modulo(Modulus));
  FRed = RedAny;
  switch (FK) {
    case 4: FMul = MulFixed<4>; FSqr = SqrFixed<4>; break;
    case 8: FMul = MulFixed<8>; FSqr = SqrFixed<8>; break;
    case 16: FMul = MulFixed<16>; FSqr = SqrFixed<16>; break;
    case 24: FMul = MulColumnsFixed<24>; FSqr = SqrColumnsFixed<24>; break;
    case 32: FMul = MulColumnsFixed<32>; FSqr = SqrColumnsFixed<32>; break;
    case 48: FMul = MulColumnsFixed<48>; FSqr = SqrColumnsFixed<48>; break;
    case 64: FMul = MulColumnsFixed<64>; FSqr = SqrColumnsFixed<64>; break;
    default: FMul = MulAny; FSqr = SqrAny; break;
  }
  const bool Fast = PublicKeyFastPaths();
  if (Fast && Code != TMontgomeryCode::Portable && MulxTakesLimbs(FK) && MulxSupported()) {
    const TMulxForms F = MulxFormsFor(FK);
    FMul = F.Mul;
    FSqr = F.Sqr;
    FRed = F.Red;
    FMulx = true;
    FVectorSelect = CpuHas(TCpuFeature::Avx2);
  }
  if (Fast && Code == TMontgomeryCode::Vector) FVector = MakeVector52Form(Modulus, FK);
}

TMontgomeryModulus::~TMontgomeryModulus() { Wipe(FR2); }

TMontgomeryModulus::TLimbs TMontgomeryModulus::LimbsOf(const TBigInteger& V, size_t Count) {
  TLimbs L(Count, 0);
  const size_t Used = size_t(std::max<int32_t>(V.GetUsedLength(), 0));
  for (size_t i = 0; i < Count; ++i) {
    const TLimb Lo = 2 * i < Used ? V.GetWord(int32_t(2 * i)) : 0;
    const TLimb Hi = 2 * i + 1 < Used ? V.GetWord(int32_t(2 * i + 1)) : 0;
    L[i] = Lo | Hi << 32;
  }
  return L;
}

TBigInteger TMontgomeryModulus::FromLimbs(const TLimb* V, size_t Count) {
  TBytes B(8 * Count);
  for (size_t i = 0; i < Count; ++i)
    for (size_t b = 0; b < 8; ++b) B[8 * (Count - 1 - i) + 7 - b] = uint8_t(V[i] >> (8 * b));
  TBigInteger R = TBigInteger::CreateFromBytes(B);
  std::fill(B.begin(), B.end(), 0);
  return R;
}

void TMontgomeryModulus::Mul(TLimb* Out, const TLimb* A, const TLimb* B, TLimb* Scratch) const {
  FMul(Out, A, B, FN.data(), FN0, Scratch, FK);
}

void TMontgomeryModulus::Square(TLimb* Out, const TLimb* A, TLimb* Scratch) const {
  FSqr(Out, A, FN.data(), FN0, Scratch, FK);
}

void TMontgomeryModulus::ToForm(TLimb* Out, const TLimb* A, TLimb* Scratch) const {
  Mul(Out, A, FR2.data(), Scratch);
}

void TMontgomeryModulus::FromForm(TLimb* Out, const TLimb* A, TLimb* Scratch) const {
  std::copy(A, A + FK, Scratch);
  std::fill(Scratch + FK, Scratch + 2 * FK, 0);
  FRed(Out, Scratch, FN.data(), FN0, FK);
}

void TMontgomeryModulus::Reduce(TLimb* Out, const TLimb* U, TLimb Top) const {
  FinalSubtract(Out, U, Top, FN.data(), FK);
}

// One secret power in steps, so that two can be taken in turns: the table
// of Base^0 .. Base^31 in Montgomery form, then for each 5-bit window from
// the top five squarings and one multiplication by the entry the window
// picks, every entry read.
class TMontgomeryModulus::TWindowPower {
 public:
  TWindowPower(const TMontgomeryModulus& M, TLimb* Out, const TLimb* Base, const TLimb* Exponent, int32_t Width)
      : FM(M),
        FOut(Out),
        FExponent(Exponent),
        FK(M.FK),
        FWindows((size_t(Width) + kWindowBits - 1) / kWindowBits),
        FScratch(M.ScratchSize()),
        FTable(kTableSize * FK),
        FPick(FK) {
    // Table[i] = Base^i in Montgomery form; Table[0] = R mod N.
    TLimbs One(FK, 0);
    One[0] = 1;
    FM.ToForm(&FTable[0], One.data(), FScratch.data());
    FM.ToForm(&FTable[FK], Base, FScratch.data());
    for (size_t i = 2; i < kTableSize; ++i) {
      if (i % 2 == 0)
        FM.Square(&FTable[i * FK], &FTable[i / 2 * FK], FScratch.data());
      else
        FM.Mul(&FTable[i * FK], &FTable[(i - 1) * FK], &FTable[FK], FScratch.data());
    }
  }
  ~TWindowPower() {
    Wipe(FTable);
    Wipe(FPick);
    Wipe(FScratch);
  }
  TWindowPower(const TWindowPower&) = delete;
  TWindowPower& operator=(const TWindowPower&) = delete;

  size_t Windows() const { return FWindows; }
  // Window w (counted from the bottom; the top one first): Out := Out^32 *
  // Table[digit], or Table[digit] for the top window.
  void Square(size_t w) const {
    if (w + 1 != FWindows) FM.Square(FOut, FOut, FScratch.data());
  }
  void Multiply(size_t w) {
    // The window's bits, which may straddle two limbs; the limb indexes
    // depend only on the window's position.
    const size_t Bit = w * kWindowBits;
    TLimb Digit = FExponent[Bit / 64] >> (Bit % 64);
    if (Bit % 64 > 64 - kWindowBits && Bit / 64 + 1 < FK) Digit |= FExponent[Bit / 64 + 1] << (64 - Bit % 64);
    Digit &= kTableSize - 1;
#if defined(__x86_64__)
    if (FM.FVectorSelect)
      SelectEntryAvx2(FPick.data(), FTable.data(), FK, Digit);
    else
#endif
      SelectEntry(FPick.data(), FTable.data(), FK, Digit);
    if (w + 1 == FWindows)
      std::copy(FPick.begin(), FPick.end(), FOut);
    else
      FM.Mul(FOut, FOut, FPick.data(), FScratch.data());
  }
  void Run() {
    for (size_t w = FWindows; w-- > 0;) {
      for (int s = 0; s < kWindowBits; ++s) Square(w);
      Multiply(w);
    }
  }

 private:
  const TMontgomeryModulus& FM;
  TLimb* FOut;
  const TLimb* FExponent;
  size_t FK, FWindows;
  mutable TLimbs FScratch;
  TLimbs FTable, FPick;
};

void TMontgomeryModulus::PowSecretPair(const TMontgomeryModulus& MA, TLimb* OutA, const TLimb* BaseA,
                                       const TLimb* ExponentA, const TMontgomeryModulus& MB, TLimb* OutB,
                                       const TLimb* BaseB, const TLimb* ExponentB) {
  if (!MA.FVector || !MB.FVector || MA.FVector->Limbs != MB.FVector->Limbs ||
      MA.FVector->Vectors != MB.FVector->Vectors) {
    if (MA.FVector || MB.FVector || MA.FK != MB.FK || MA.FBits != MB.FBits) {
      MA.PowSecret(OutA, BaseA, ExponentA);
      MB.PowSecret(OutB, BaseB, ExponentB);
      return;
    }
    // Moduli of one size (the primes of an RSA key): the two powers step
    // by step in turns, so that the processor overlaps the end of one
    // product with the start of the other's.
    TWindowPower A(MA, OutA, BaseA, ExponentA, MA.FBits), B(MB, OutB, BaseB, ExponentB, MB.FBits);
    for (size_t w = A.Windows(); w-- > 0;) {
      for (int s = 0; s < kWindowBits; ++s) {
        A.Square(w);
        B.Square(w);
      }
      A.Multiply(w);
      B.Multiply(w);
    }
    return;
  }
  TLimbs UA(MA.FK + 1), UB(MB.FK + 1);
  Vector52PowSecretPair(TVector52Job{MA.FVector.get(), UA.data(), BaseA, ExponentA, MA.FBits},
                        TVector52Job{MB.FVector.get(), UB.data(), BaseB, ExponentB, MB.FBits});
  MA.Reduce(OutA, UA.data(), UA[MA.FK]);
  MB.Reduce(OutB, UB.data(), UB[MB.FK]);
  Wipe(UA);
  Wipe(UB);
}

void TMontgomeryModulus::PowSecret(TLimb* Out, const TLimb* Base, const TLimb* Exponent, int32_t Bits) const {
  if (FVector) {
    const size_t K = FK;
    TLimbs U(K + 1);
    Vector52PowSecret(TVector52Job{FVector.get(), U.data(), Base, Exponent, WidthOf(Bits)});
    Reduce(Out, U.data(), U[K]);
    Wipe(U);
    return;
  }
  // Every window of the width asked for, whatever the exponent's length.
  TWindowPower(*this, Out, Base, Exponent, WidthOf(Bits)).Run();
}

TBigInteger TMontgomeryModulus::ModPow(const TBigInteger& Base, const TBigInteger& Exponent, int32_t Width) const {
  if (Width < 0) Width = FBits;
  if (Base.IsNegative() || Exponent.IsNegative() || Width > FBits || Exponent.BitCount() > Width)
    throw EScError(seInvalidInputArgs);
  // The base reduced without a division, whose time would show how it
  // compares with the modulus (both may be secret).
  TLimbs Raw = LimbsOf(Base, std::max<size_t>(1, size_t((Base.BitCount() + 63) / 64))), B(FK);
  TLimbs E = ToLimbs(Exponent), Acc(FK), Scratch(ScratchSize());
  ReduceLimbs(B.data(), Raw.data(), Raw.size(), Scratch.data());
  PowSecret(Acc.data(), B.data(), E.data(), Width);
  FromForm(Acc.data(), Acc.data(), Scratch.data());
  TBigInteger Result = FromLimbs(Acc.data(), FK);
  for (TLimbs* V : {&Raw, &B, &E, &Acc, &Scratch}) Wipe(*V);
  return Result;
}

TBigInteger TMontgomeryModulus::PublicModPow(const TBigInteger& Base, const TBigInteger& Exponent) const {
  if (Base.IsNegative() || Exponent.IsNegative()) throw EScError(seNotPositiveExponents);
  const TLimbs B = ToLimbs(Base.LessThan(FModulus) ? Base : Base.Modulo(FModulus));
  TLimbs Scratch(ScratchSize()), BaseForm(FK), Acc(FK);
  const int32_t Bits = Exponent.BitCount();
  if (Bits == 0) {
    Acc[0] = 1;  // x^0 = 1, and N >= 3
    return FromLimbs(Acc.data(), FK);
  }
  if (FVector) {
    const TLimbs E = LimbsOf(Exponent, size_t((Bits + 63) / 64));
    TLimbs U(FK + 1);
    Vector52PowPublic(*FVector, U.data(), B.data(), E.data(), Bits);
    Reduce(Acc.data(), U.data(), U[FK]);
    return FromLimbs(Acc.data(), FK);
  }
  ToForm(BaseForm.data(), B.data(), Scratch.data());
  Acc = BaseForm;
  for (int32_t i = Bits - 2; i >= 0; --i) {
    Square(Acc.data(), Acc.data(), Scratch.data());
    if (Exponent.TestBit(i)) Mul(Acc.data(), Acc.data(), BaseForm.data(), Scratch.data());
  }
  FromForm(Acc.data(), Acc.data(), Scratch.data());
  return FromLimbs(Acc.data(), FK);
}

void TMontgomeryModulus::ModSubtract(TLimb* Out, const TLimb* A, const TLimb* B) const {
  TLimb Borrow = 0;
  for (size_t j = 0; j < FK; ++j) {
    const TWide D = TWide(A[j]) - B[j] - Borrow;
    Out[j] = TLimb(D);
    Borrow = TLimb(D >> 64) & 1;
  }
  const TLimb AddBack = TLimb(0) - Borrow;
  TLimb Carry = 0;
  for (size_t j = 0; j < FK; ++j) {
    const TWide S = TWide(Out[j]) + (FN[j] & AddBack) + Carry;
    Out[j] = TLimb(S);
    Carry = TLimb(S >> 64);
  }
}

void TMontgomeryModulus::ReduceLimbs(TLimb* Out, const TLimb* X, size_t KX, TLimb* Scratch) const {
  // X is a sum of chunks C_j R^j (R = 2^(64 K), C_j < R), taken from the top
  // in the Montgomery form: Acc := Acc R + C_j R, where a product by R^2
  // gives V R mod N for any V < R.
  const size_t K = FK;
  TLimbs Acc(K, 0), Chunk(K), Part(K), Sum(K);
  for (size_t c = (KX + K - 1) / K; c-- > 0;) {
    const size_t From = c * K, To = std::min(KX, From + K);
    std::fill(Chunk.begin(), Chunk.end(), 0);
    std::copy(X + From, X + To, Chunk.begin());
    Mul(Part.data(), Chunk.data(), FR2.data(), Scratch);
    Mul(Acc.data(), Acc.data(), FR2.data(), Scratch);
    TLimb Carry = 0;
    for (size_t j = 0; j < K; ++j) {
      const TWide S = TWide(Acc[j]) + Part[j] + Carry;
      Sum[j] = TLimb(S);
      Carry = TLimb(S >> 64);
    }
    FinalSubtract(Acc.data(), Sum.data(), Carry, FN.data(), K);
  }
  FromForm(Out, Acc.data(), Scratch);
  for (TLimbs* V : {&Acc, &Chunk, &Part, &Sum}) Wipe(*V);
}

void TMontgomeryModulus::MulAddLimbs(TLimb* Out, const TLimb* A, size_t KA, const TLimb* B, size_t KB,
                                     const TLimb* C, size_t KC) {
  std::fill(Out, Out + KA + KB, 0);
  for (size_t i = 0; i < KA; ++i) {
    TLimb Carry = 0;
    for (size_t j = 0; j < KB; ++j) MulAdd(Out[i + j], Carry, A[i], B[j], Out[i + j]);
    Out[i + KB] = Carry;
  }
  TLimb Carry = 0;
  for (size_t j = 0; j < KA + KB; ++j) {
    const TWide S = TWide(Out[j]) + (j < KC ? C[j] : 0) + Carry;
    Out[j] = TLimb(S);
    Carry = TLimb(S >> 64);
  }
}

}  // namespace ax
