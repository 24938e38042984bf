#include "security/keys/ScMontgomery.h"

#include "crypto/ScConsts.h"

namespace ax {

TMontgomeryModulus::TMontgomeryModulus(const TBigInteger& Modulus) : FModulus(Modulus) {
  if (Modulus.IsNegative() || !Modulus.IsOdd() || Modulus.BitCount() < 2) throw EScError(seInvalidInputArgs);
  FBits = Modulus.BitCount();
  FK = size_t((FBits + 31) / 32);
  FN = ToLimbs(Modulus);
  // -N^-1 mod 2^32 by Newton's iteration (each step doubles the correct bits).
  uint32_t Inv = 1;
  for (int i = 0; i < 5; ++i) Inv *= 2 - FN[0] * Inv;
  FN0 = 0u - Inv;
  FR2 = ToLimbs(TBigInteger::CreateFromInt64(1).ShiftLeft(int32_t(64 * FK)).Modulo(Modulus));
}

TMontgomeryModulus::TLimbs TMontgomeryModulus::ToLimbs(const TBigInteger& V) const {
  const TBytes B = V.ToBytesLength(int32_t(4 * FK));
  TLimbs L(FK, 0);
  const size_t Off = B.size() - 4 * FK;  // a longer value keeps its low limbs (callers reduce first)
  for (size_t i = 0; i < FK; ++i) {
    const size_t P = Off + 4 * (FK - 1 - i);
    L[i] = uint32_t(B[P]) << 24 | uint32_t(B[P + 1]) << 16 | uint32_t(B[P + 2]) << 8 | uint32_t(B[P + 3]);
  }
  return L;
}

TBigInteger TMontgomeryModulus::FromLimbs(const TLimbs& V) const {
  TBytes B(4 * FK);
  for (size_t i = 0; i < FK; ++i) {
    const size_t P = 4 * (FK - 1 - i);
    B[P] = uint8_t(V[i] >> 24);
    B[P + 1] = uint8_t(V[i] >> 16);
    B[P + 2] = uint8_t(V[i] >> 8);
    B[P + 3] = uint8_t(V[i]);
  }
  return TBigInteger::CreateFromBytes(B);
}

void TMontgomeryModulus::Mul(uint32_t* Out, const uint32_t* A, const uint32_t* B, uint32_t* T) const {
  const size_t K = FK;
  const uint32_t* N = FN.data();
  for (size_t i = 0; i < K + 2; ++i) T[i] = 0;
  for (size_t i = 0; i < K; ++i) {
    uint64_t C = 0;
    const uint64_t Bi = B[i];
    for (size_t j = 0; j < K; ++j) {
      const uint64_t S = uint64_t(T[j]) + uint64_t(A[j]) * Bi + C;
      T[j] = uint32_t(S);
      C = S >> 32;
    }
    uint64_t S = uint64_t(T[K]) + C;
    T[K] = uint32_t(S);
    T[K + 1] = uint32_t(S >> 32);
    const uint64_t M = uint32_t(T[0] * FN0);
    S = uint64_t(T[0]) + M * N[0];
    C = S >> 32;
    for (size_t j = 1; j < K; ++j) {
      S = uint64_t(T[j]) + M * N[j] + C;
      T[j - 1] = uint32_t(S);
      C = S >> 32;
    }
    S = uint64_t(T[K]) + C;
    T[K - 1] = uint32_t(S);
    T[K] = T[K + 1] + uint32_t(S >> 32);
  }
  // Out := T - N when T >= N, else T; both computed, one kept by a mask.
  uint64_t Borrow = 0;
  for (size_t j = 0; j < K; ++j) {
    const uint64_t D = uint64_t(T[j]) - N[j] - Borrow;
    Out[j] = uint32_t(D);
    Borrow = (D >> 32) & 1;
  }
  // Keep T when it was below N: no carry limb and a borrow out.
  const uint32_t KeepT = 0u - uint32_t((T[K] == 0) & (Borrow == 1));
  for (size_t j = 0; j < K; ++j) Out[j] = (T[j] & KeepT) | (Out[j] & ~KeepT);
}

TBigInteger TMontgomeryModulus::ModPow(const TBigInteger& Base, const TBigInteger& Exponent) const {
  if (Base.IsNegative() || Exponent.IsNegative() || Exponent.BitCount() > FBits)
    throw EScError(seInvalidInputArgs);
  const size_t K = FK;
  TLimbs Scratch(K + 2), Tmp(K);
  const TLimbs B = ToLimbs(Base.Modulo(FModulus));
  // Table[i] = Base^i in Montgomery form, i = 0 .. 15.
  std::vector<TLimbs> Table(16, TLimbs(K));
  TLimbs One(K, 0);
  One[0] = 1;
  Mul(Table[0].data(), One.data(), FR2.data(), Scratch.data());  // R mod N
  Mul(Table[1].data(), B.data(), FR2.data(), Scratch.data());
  for (int i = 2; i < 16; ++i) Mul(Table[size_t(i)].data(), Table[size_t(i - 1)].data(), Table[1].data(), Scratch.data());
  TLimbs Acc = Table[0], Pick(K);
  const int32_t Windows = (FBits + 3) / 4;
  for (int32_t w = Windows - 1; w >= 0; --w) {
    for (int s = 0; s < 4; ++s) {
      Mul(Tmp.data(), Acc.data(), Acc.data(), Scratch.data());
      Acc.swap(Tmp);
    }
    uint32_t Digit = 0;
    for (int b = 3; b >= 0; --b) Digit = (Digit << 1) | uint32_t(Exponent.TestBit(4 * w + b));
    for (size_t j = 0; j < K; ++j) Pick[j] = 0;
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t Mask = 0u - uint32_t(i == Digit);
      for (size_t j = 0; j < K; ++j) Pick[j] |= Table[i][j] & Mask;
    }
    Mul(Tmp.data(), Acc.data(), Pick.data(), Scratch.data());
    Acc.swap(Tmp);
  }
  Mul(Tmp.data(), Acc.data(), One.data(), Scratch.data());
  TBigInteger Result = FromLimbs(Tmp);
  for (auto& T : Table) std::fill(T.begin(), T.end(), 0);
  return Result;
}

TBigInteger SecretModPow(const TBigInteger& Base, const TBigInteger& Exponent, const TBigInteger& Modulus) {
  if (Modulus.IsOdd() && !Modulus.IsNegative() && Modulus.BitCount() >= 2 && !Base.IsNegative() &&
      !Exponent.IsNegative() && Exponent.BitCount() <= Modulus.BitCount())
    return TMontgomeryModulus(Modulus).ModPow(Base, Exponent);
  return Base.ModPow(Exponent, Modulus);
}

}  // namespace ax
