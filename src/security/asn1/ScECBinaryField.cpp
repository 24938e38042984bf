#include "security/asn1/ScECBinaryField.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/CRCipher.Bulk.h"
#include "crypto/CRMontgomery.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;
using TReduction = TBinaryCurveField::TReduction;
constexpr int kMaxLimbs = 9;

template <int NW>
[[gnu::always_inline]] inline void Copy(u64* R, const u64* A) {
  for (int I = 0; I < NW; ++I) R[I] = A[I];
}

template <int NW>
[[gnu::always_inline]] inline void Add(u64* R, const u64* A, const u64* B) {
  for (int I = 0; I < NW; ++I) R[I] = A[I] ^ B[I];
}

// Exchanges A and B when Mask is all ones, keeps them when it is zero.
template <int NW>
[[gnu::always_inline]] inline void Swap(u64* A, u64* B, u64 Mask) {
  for (int I = 0; I < NW; ++I) {
    const u64 T = (A[I] ^ B[I]) & Mask;
    A[I] ^= T;
    B[I] ^= T;
  }
}

// R := B where Mask is all ones, else R unchanged.
template <int NW>
[[gnu::always_inline]] inline void Select(u64* R, const u64* B, u64 Mask) {
  for (int I = 0; I < NW; ++I) R[I] ^= (R[I] ^ B[I]) & Mask;
}

// All ones when A is 0, else 0; without a branch.
template <int NW>
[[gnu::always_inline]] inline u64 ZeroMask(const u64* A) {
  u64 Or = 0;
  for (int I = 0; I < NW; ++I) Or |= A[I];
  return ((Or | (0 - Or)) >> 63) - 1;
}

// R := T mod F for the 2 NW words of T (of degree below 2m - 1); T is
// overwritten. Each word at or above x^(64 NW) is folded down whole: x^m =
// the lower terms of F, so the word's bits reappear m - e places lower for
// every lower exponent e; the folds land below the word, and a word folded
// into is folded in its turn. Then the bits of the top limb from x^m up are
// folded once: they land below x^m because every lower exponent is at most
// m - 64. The second shift of each fold is written as two so that a zero
// shift moves nothing into the next word, without a branch.
template <int NW>
[[gnu::always_inline]] inline void Reduce(u64* R, u64* T, const TReduction& F) {
  for (int I = 2 * NW - 1; I >= NW; --I) {
    const u64 W = T[I];
    for (int K = 0; K < F.Terms; ++K) {
      const int J = I - F.Word[K];
      const int S = F.Shift[K];
      T[J] ^= W << S;
      T[J + 1] ^= (W >> 1) >> (63 - S);
    }
  }
  const int Top = F.M & 63;
  const u64 W = T[NW - 1] >> Top;
  T[NW - 1] &= (u64(1) << Top) - 1;
  for (int K = 0; K < F.Terms; ++K) {
    const int J = F.Exp[K] >> 6, S = F.Exp[K] & 63;
    T[J] ^= W << S;
    T[J + 1] ^= (W >> 1) >> (63 - S);
  }
  Copy<NW>(R, T);
}

// --- Portable products ------------------------------------------------------

// The bits at the places congruent to C modulo 5, below 64 (or 128).
constexpr u64 EveryFifth(int C) {
  u64 M = 0;
  for (int B = C; B < 64; B += 5) M |= u64(1) << B;
  return M;
}
constexpr u128 EveryFifthWide(int C) {
  u128 M = 0;
  for (int B = C; B < 128; B += 5) M |= u128(1) << B;
  return M;
}

// The carry-less product of two words by integer products without a table
// (so no memory access follows the operands): each operand split into five
// parts of every fifth bit, the parts multiplied as integers. In the product
// of two parts at most 13 terms meet at a place and the places are 5 apart,
// so the sums cannot carry into each other: bit j of the product is the
// parity of the terms at j. The parts whose places add up to the same class
// modulo 5 are summed by XOR and that class's bits kept.
[[gnu::always_inline]] inline u128 CarrylessWord(u64 A, u64 B) {
  static constexpr u64 kPart[5] = {EveryFifth(0), EveryFifth(1), EveryFifth(2), EveryFifth(3), EveryFifth(4)};
  static constexpr u128 kKeep[5] = {EveryFifthWide(0), EveryFifthWide(1), EveryFifthWide(2), EveryFifthWide(3),
                                    EveryFifthWide(4)};
  u64 X[5], Y[5];
  for (int C = 0; C < 5; ++C) {
    X[C] = A & kPart[C];
    Y[C] = B & kPart[C];
  }
  u128 Z[5] = {};
  for (int I = 0; I < 5; ++I)
    for (int J = 0; J < 5; ++J) Z[(I + J) % 5] ^= u128(X[I]) * Y[J];
  u128 R = 0;
  for (int C = 0; C < 5; ++C) R |= Z[C] & kKeep[C];
  return R;
}

// Karatsuba over pairs of limbs: A_i B_j + A_j B_i = (A_i + A_j)(B_i + B_j)
// + A_i B_i + A_j B_j, so each pair costs one word product and the
// products of the diagonal are shared: NW (NW + 1) / 2 word products
// instead of NW^2.
template <int NW>
void MulPortable(u64* R, const u64* A, const u64* B, const TReduction& F) {
  u128 D[NW];
  u64 T[2 * NW] = {};
  for (int I = 0; I < NW; ++I) {
    D[I] = CarrylessWord(A[I], B[I]);
    T[2 * I] = u64(D[I]);
    T[2 * I + 1] = u64(D[I] >> 64);
  }
  for (int I = 0; I < NW; ++I)
    for (int J = I + 1; J < NW; ++J) {
      const u128 P = CarrylessWord(A[I] ^ A[J], B[I] ^ B[J]) ^ D[I] ^ D[J];
      T[I + J] ^= u64(P);
      T[I + J + 1] ^= u64(P >> 64);
    }
  Reduce<NW>(R, T, F);
}

// Bits 0 .. 31 of X moved to the even places 0 .. 62.
[[gnu::always_inline]] inline u64 SpreadBits(u64 X) {
  X &= 0xFFFFFFFFu;
  X = (X | X << 16) & 0x0000FFFF0000FFFFull;
  X = (X | X << 8) & 0x00FF00FF00FF00FFull;
  X = (X | X << 4) & 0x0F0F0F0F0F0F0F0Full;
  X = (X | X << 2) & 0x3333333333333333ull;
  X = (X | X << 1) & 0x5555555555555555ull;
  return X;
}

// A square has no cross terms over GF(2): bit i goes to bit 2i.
template <int NW>
void SqrPortable(u64* R, const u64* A, const TReduction& F) {
  u64 T[2 * NW];
  for (int I = 0; I < NW; ++I) {
    T[2 * I] = SpreadBits(A[I]);
    T[2 * I + 1] = SpreadBits(A[I] >> 32);
  }
  Reduce<NW>(R, T, F);
}

// --- Products by the carry-less multiply instruction ------------------------

#if defined(__x86_64__)
__attribute__((target("pclmul,sse2"))) inline u64 HighHalf(__m128i V) {
  return u64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(V, V)));
}

// The same Karatsuba over pairs of limbs as the portable product, each
// word product one instruction.
template <int NW>
__attribute__((target("pclmul,sse2"))) void MulClmul(u64* R, const u64* A, const u64* B, const TReduction& F) {
  __m128i VA[NW], VB[NW], D[NW], Acc[2 * NW - 1];
  for (int I = 0; I < NW; ++I) {
    VA[I] = _mm_cvtsi64_si128(static_cast<long long>(A[I]));
    VB[I] = _mm_cvtsi64_si128(static_cast<long long>(B[I]));
    D[I] = _mm_clmulepi64_si128(VA[I], VB[I], 0x00);
  }
  for (int K = 0; K < 2 * NW - 1; ++K) Acc[K] = _mm_setzero_si128();
  for (int I = 0; I < NW; ++I) Acc[2 * I] = D[I];
  for (int I = 0; I < NW; ++I)
    for (int J = I + 1; J < NW; ++J) {
      const __m128i P = _mm_clmulepi64_si128(_mm_xor_si128(VA[I], VA[J]), _mm_xor_si128(VB[I], VB[J]), 0x00);
      Acc[I + J] = _mm_xor_si128(Acc[I + J], _mm_xor_si128(P, _mm_xor_si128(D[I], D[J])));
    }
  u64 T[2 * NW];
  T[0] = u64(_mm_cvtsi128_si64(Acc[0]));
  for (int K = 1; K < 2 * NW - 1; ++K) T[K] = u64(_mm_cvtsi128_si64(Acc[K])) ^ HighHalf(Acc[K - 1]);
  T[2 * NW - 1] = HighHalf(Acc[2 * NW - 2]);
  Reduce<NW>(R, T, F);
}

template <int NW>
__attribute__((target("pclmul,sse2"))) void SqrClmul(u64* R, const u64* A, const TReduction& F) {
  u64 T[2 * NW];
  for (int I = 0; I < NW; ++I) {
    const __m128i V = _mm_cvtsi64_si128(static_cast<long long>(A[I]));
    const __m128i P = _mm_clmulepi64_si128(V, V, 0x00);
    T[2 * I] = u64(_mm_cvtsi128_si64(P));
    T[2 * I + 1] = HighHalf(P);
  }
  Reduce<NW>(R, T, F);
}
#endif

// --- The field ---------------------------------------------------------------

// Products, squares and inverses of NW-limb elements; Clmul picks the
// instruction (the caller has checked the processor has it). Results may
// alias operands.
template <int NW, bool Clmul>
struct TField {
  const TReduction& F;

  void Mul(u64* R, const u64* A, const u64* B) const {
#if defined(__x86_64__)
    if constexpr (Clmul) {
      MulClmul<NW>(R, A, B, F);
      return;
    }
#endif
    MulPortable<NW>(R, A, B, F);
  }

  void Sqr(u64* R, const u64* A) const {
#if defined(__x86_64__)
    if constexpr (Clmul) {
      SqrClmul<NW>(R, A, F);
      return;
    }
#endif
    SqrPortable<NW>(R, A, F);
  }

  // R := A^(2^N).
  void SqrTimes(u64* R, const u64* A, int N) const {
    Copy<NW>(R, A);
    for (int I = 0; I < N; ++I) Sqr(R, R);
  }

  // R := A^(2^m - 2), which is A^-1 (and 0 for 0), by a chain fixed by m:
  // with b(k) = A^(2^k - 1), b(i + j) = b(i)^(2^j) b(j), walked over the
  // bits of m - 1 from the top (k doubles, and grows by one on a set bit);
  // then A^(2^m - 2) = b(m - 1)^2. About m squarings and 2 log2(m) products.
  void Inv(u64* R, const u64* A) const {
    u64 Beta[NW], T[NW];
    Copy<NW>(Beta, A);
    const int E = F.M - 1;
    int K = 1;
    for (int Bit = 30 - __builtin_clz(unsigned(E)); Bit >= 0; --Bit) {
      SqrTimes(T, Beta, K);
      Mul(Beta, T, Beta);
      K *= 2;
      if ((E >> Bit) & 1) {
        Sqr(T, Beta);
        Mul(Beta, T, A);
        K += 1;
      }
    }
    Sqr(R, Beta);
  }
};

struct TCurveLimbs {
  const TReduction& F;
  const u64* A;
  const u64* B;
  const u64* SqrtB;
  bool BIsOne;
};

template <int NW, bool Clmul>
bool ContainsT(const TCurveLimbs& C, const u64* X, const u64* Y) {
  const TField<NW, Clmul> Fd{C.F};
  // ((x + a) x + y) x + b + y^2 = 0
  u64 T[NW], U[NW];
  Add<NW>(T, X, C.A);
  Fd.Mul(T, T, X);
  Add<NW>(T, T, Y);
  Fd.Mul(T, T, X);
  Add<NW>(T, T, C.B);
  Fd.Sqr(U, Y);
  Add<NW>(T, T, U);
  return ZeroMask<NW>(T) != 0;
}

// K * (X, Y), K of Bits bits in the limbs Scalar: the x-only ladder keeps
// x(kP) = X1 / Z1 and x((k + 1)P) = X2 / Z2 while k takes the scalar's
// bits from the top, starting from the point at infinity (1, 0) and P. A
// step adds the two (their difference is P: x3 = x + t + t^2 with t = x1 /
// (x1 + x2)) and doubles the one the bit names (x' = x^2 + b / x^2); the
// bit decides only which pair the swaps by mask put first. The formulas
// hold through the point at infinity and through x = 0 of a point of order
// two, so the steps are the same for every scalar. Then y from both x:
// y1 = (x1 + x)((x1 + x)(x2 + x) + x^2 + y) / x + y; when (k + 1)P is at
// infinity, kP is -P = (x, x + y). Infinity is set when kP is at infinity.
template <int NW, bool Clmul>
void LadderT(const TCurveLimbs& C, const u64* X, const u64* Y, const u64* Scalar, int Bits, u64* RX, u64* RY,
             bool& Infinity) {
  const TField<NW, Clmul> Fd{C.F};
  u64 X1[NW] = {1}, Z1[NW] = {}, X2[NW], Z2[NW] = {1};
  Copy<NW>(X2, X);
  u64 T1[NW], T2[NW], T[NW];
  u64 Swapped = 0;
  for (int I = Bits - 1; I >= 0; --I) {
    const u64 Bit = (Scalar[I >> 6] >> (I & 63)) & 1;
    Swap<NW>(X1, X2, 0 - (Bit ^ Swapped));
    Swap<NW>(Z1, Z2, 0 - (Bit ^ Swapped));
    Swapped = Bit;
    // (X2, Z2) := (X1, Z1) + (X2, Z2)
    Fd.Mul(T1, X1, Z2);
    Fd.Mul(T2, X2, Z1);
    Add<NW>(T, T1, T2);
    Fd.Sqr(Z2, T);
    Fd.Mul(T, T1, T2);
    Fd.Mul(X2, X, Z2);
    Add<NW>(X2, X2, T);
    // (X1, Z1) := 2 (X1, Z1): X^4 + b Z^4 = (X^2 + sqrt(b) Z^2)^2 and X^2 Z^2
    Fd.Sqr(T1, X1);
    Fd.Sqr(T2, Z1);
    Fd.Mul(Z1, T1, T2);
    if (C.BIsOne) {
      Add<NW>(T, T1, T2);
    } else {
      Fd.Mul(T, C.SqrtB, T2);
      Add<NW>(T, T1, T);
    }
    Fd.Sqr(X1, T);
  }
  Swap<NW>(X1, X2, 0 - Swapped);
  Swap<NW>(Z1, Z2, 0 - Swapped);

  // With A = X1 + x Z1 and B = X2 + x Z2: y1 = A (A B + (x^2 + y) Z1 Z2) /
  // (x Z1^2 Z2) + y and x1 = X1 (x Z1 Z2) / (x Z1^2 Z2): one inversion.
  u64 Av[NW], Bv[NW], ZZ[NW], D[NW], Inv[NW];
  Fd.Mul(T, X, Z1);
  Add<NW>(Av, X1, T);
  Fd.Mul(T, X, Z2);
  Add<NW>(Bv, X2, T);
  Fd.Mul(ZZ, Z1, Z2);
  Fd.Sqr(T, X);
  Add<NW>(T, T, Y);
  Fd.Mul(T, T, ZZ);
  Fd.Mul(D, Av, Bv);
  Add<NW>(T, T, D);
  Fd.Mul(T, T, Av);
  Fd.Mul(D, X, ZZ);
  Fd.Mul(Inv, D, Z1);
  Fd.Inv(Inv, Inv);
  Fd.Mul(RY, T, Inv);
  Add<NW>(RY, RY, Y);
  Fd.Mul(RX, X1, D);
  Fd.Mul(RX, RX, Inv);
  const u64 NextAtInfinity = ZeroMask<NW>(Z2);
  Add<NW>(T, X, Y);
  Select<NW>(RX, X, NextAtInfinity);
  Select<NW>(RY, T, NextAtInfinity);
  Infinity = ZeroMask<NW>(Z1) != 0;
  // The ladder's state tells the scalar's bits.
  for (u64* V : {X1, Z1, X2, Z2, T1, T2, Av, Bv}) std::memset(V, 0, sizeof(u64) * NW);
}

// Calls Body.template operator()<NW, Clmul>() for the limb count Limbs (2
// .. 9), so that every loop over limbs has a fixed length.
template <class TBody>
decltype(auto) WithWidth(int Limbs, bool Clmul, TBody&& Body) {
#define AX_WIDTH(NW)                                                                            \
  case NW:                                                                                      \
    return Clmul ? Body.template operator()<NW, true>() : Body.template operator()<NW, false>();
  switch (Limbs) {
    AX_WIDTH(2)
    AX_WIDTH(3)
    AX_WIDTH(4)
    AX_WIDTH(5)
    AX_WIDTH(6)
    AX_WIDTH(7)
    AX_WIDTH(8)
    default:
      AX_WIDTH(9)
  }
#undef AX_WIDTH
}

// The instruction only where the processor has it and the fast paths are
// not switched off.
bool UseClmul(bool Wanted) {
#if defined(__x86_64__)
  return Wanted && CpuHasClmul();
#else
  (void)Wanted;
  return false;
#endif
}

}  // namespace

std::shared_ptr<const TBinaryCurveField> TBinaryCurveField::Make(const TBigInteger& F, const TBigInteger& A,
                                                                 const TBigInteger& B) {
  if (F.IsNegative() || A.IsNegative() || B.IsNegative()) return nullptr;
  const int32_t M = F.BitCount() - 1;
  if (M < 65 || M > 64 * kMaxLimbs - 1 || M % 64 == 0) return nullptr;
  std::vector<int32_t> Lower;
  for (int32_t I = M - 1; I >= 0 && Lower.size() <= 4; --I)
    if (F.TestBit(I)) Lower.push_back(I);
  if ((Lower.size() != 2 && Lower.size() != 4) || Lower.back() != 0 || Lower.front() > M - 64) return nullptr;
  if (A.BitCount() > M || B.BitCount() > M) return nullptr;
  std::shared_ptr<TBinaryCurveField> R(new TBinaryCurveField());
  R->M_ = M;
  R->Limbs_ = M / 64 + 1;
  R->Red_.M = M;
  R->Red_.Terms = int32_t(Lower.size());
  for (size_t K = 0; K < Lower.size(); ++K) {
    // A bit at 64 i lands m - e lower: at 64 (i - Word) + Shift.
    const int32_t Down = M - Lower[K];
    R->Red_.Exp[K] = Lower[K];
    R->Red_.Word[K] = (Down + 63) / 64;
    R->Red_.Shift[K] = 64 * R->Red_.Word[K] - Down;
  }
  const auto LA = TMontgomeryModulus::LimbsOf(A, size_t(R->Limbs_));
  const auto LB = TMontgomeryModulus::LimbsOf(B, size_t(R->Limbs_));
  std::copy(LA.begin(), LA.end(), R->A_);
  std::copy(LB.begin(), LB.end(), R->B_);
  R->BIsOne_ = B.BitCount() == 1;
  WithWidth(R->Limbs_, false, [&]<int NW, bool C>() { TField<NW, C>{R->Red_}.SqrTimes(R->SqrtB_, R->B_, M - 1); });
  return R;
}

namespace {

// V's limbs, for a value of degree below M.
TMontgomeryModulus::TLimbs ElementLimbs(const TBigInteger& V, int32_t M, int32_t Limbs) {
  if (V.IsNegative() || V.BitCount() > M) throw EScError(seInvalidInputArgs);
  return TMontgomeryModulus::LimbsOf(V, size_t(Limbs));
}

}  // namespace

TBigInteger TBinaryCurveField::Product(const TBigInteger& X, const TBigInteger& Y, bool Clmul) const {
  const auto LX = ElementLimbs(X, M_, Limbs_), LY = ElementLimbs(Y, M_, Limbs_);
  u64 R[kMaxLimbs];
  WithWidth(Limbs_, UseClmul(Clmul), [&]<int NW, bool C>() { TField<NW, C>{Red_}.Mul(R, LX.data(), LY.data()); });
  return TMontgomeryModulus::FromLimbs(R, size_t(Limbs_));
}

TBigInteger TBinaryCurveField::Square(const TBigInteger& X, bool Clmul) const {
  const auto LX = ElementLimbs(X, M_, Limbs_);
  u64 R[kMaxLimbs];
  WithWidth(Limbs_, UseClmul(Clmul), [&]<int NW, bool C>() { TField<NW, C>{Red_}.Sqr(R, LX.data()); });
  return TMontgomeryModulus::FromLimbs(R, size_t(Limbs_));
}

TBigInteger TBinaryCurveField::Inverse(const TBigInteger& X, bool Clmul) const {
  const auto LX = ElementLimbs(X, M_, Limbs_);
  u64 R[kMaxLimbs];
  WithWidth(Limbs_, UseClmul(Clmul), [&]<int NW, bool C>() { TField<NW, C>{Red_}.Inv(R, LX.data()); });
  return TMontgomeryModulus::FromLimbs(R, size_t(Limbs_));
}

bool TBinaryCurveField::Contains(const TBigInteger& X, const TBigInteger& Y, bool Clmul) const {
  if (X.IsNegative() || Y.IsNegative() || X.BitCount() > M_ || Y.BitCount() > M_) return false;
  const auto LX = TMontgomeryModulus::LimbsOf(X, size_t(Limbs_)), LY = TMontgomeryModulus::LimbsOf(Y, size_t(Limbs_));
  const TCurveLimbs C{Red_, A_, B_, SqrtB_, BIsOne_};
  return WithWidth(Limbs_, UseClmul(Clmul), [&]<int NW, bool W>() { return ContainsT<NW, W>(C, LX.data(), LY.data()); });
}

void TBinaryCurveField::MultiplyPoint(const TBigInteger& X, const TBigInteger& Y, const TBigInteger& K,
                                      int32_t Bits, bool Clmul, TBigInteger& RX, TBigInteger& RY) const {
  if (K.IsNegative() || Bits < K.BitCount()) throw EScError(seInvalidInputArgs);
  const auto LX = ElementLimbs(X, M_, Limbs_), LY = ElementLimbs(Y, M_, Limbs_);
  if (X.IsZero()) throw EScError(seInvalidInputArgs);
  auto LK = TMontgomeryModulus::LimbsOf(K, size_t(Bits / 64 + 1));
  const TCurveLimbs C{Red_, A_, B_, SqrtB_, BIsOne_};
  u64 OX[kMaxLimbs], OY[kMaxLimbs];
  bool Infinity = false;
  WithWidth(Limbs_, UseClmul(Clmul), [&]<int NW, bool W>() {
    LadderT<NW, W>(C, LX.data(), LY.data(), LK.data(), Bits, OX, OY, Infinity);
  });
  std::fill(LK.begin(), LK.end(), 0);
  if (Infinity) throw EScError(sePointInfinitive);
  RX = TMontgomeryModulus::FromLimbs(OX, size_t(Limbs_));
  RY = TMontgomeryModulus::FromLimbs(OY, size_t(Limbs_));
}

}  // namespace ax
