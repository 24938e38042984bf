// TBigInteger: arithmetic of polynomials over GF(2) modulo a trinomial or
// pentanomial, for elliptic curves over binary fields.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <span>

#include "crypto/CRBigInteger.h"
#include "crypto/CRCipher.Bulk.h"
#include "crypto/CRMontgomery.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

[[noreturn]] void RaiseScError(TScErrorCode Code) { throw EScError(Code); }

// Entry x: x with its bit k moved to bit 2k.
constexpr uint32_t kSpread[16] = {0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85};

inline uint32_t Spread16(uint32_t X) {
  return kSpread[X & 15] | (kSpread[(X >> 4) & 15] << 8) | (kSpread[(X >> 8) & 15] << 16) |
         (kSpread[(X >> 12) & 15] << 24);
}

// The number of significant bits of W[0 .. Len), from the top down.
int64_t Degree(const TLongWordArr& W, size_t Len) {
  for (size_t I = std::min(Len, W.size()); I-- > 0;)
    if (W[I]) return int64_t(I) * 32 + (31 - __builtin_clz(W[I]));
  return -1;
}

// The product of two 64-bit polynomials (A1:A0 times B1:B0) with the
// carry-less multiply instruction: what PolyMul2x2 computes, in one
// instruction instead of three table-driven word products, and without
// memory reads indexed by the operands' bits.
__attribute__((target("pclmul"))) void ClmulMul2x2(uint32_t A1, uint32_t A0, uint32_t B1, uint32_t B0,
                                                 uint32_t R[4]) noexcept {
  const __m128i A = _mm_cvtsi64_si128(int64_t((uint64_t(A1) << 32) | A0));
  const __m128i B = _mm_cvtsi64_si128(int64_t((uint64_t(B1) << 32) | B0));
  const __m128i P = _mm_clmulepi64_si128(A, B, 0x00);
  const uint64_t Lo = uint64_t(_mm_cvtsi128_si64(P)), Hi = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(P, P)));
  R[0] = uint32_t(Lo);
  R[1] = uint32_t(Lo >> 32);
  R[2] = uint32_t(Hi);
  R[3] = uint32_t(Hi >> 32);
}

}  // namespace

void TBigInteger::PreparePolyExponents() const {
  if (FPrepared.load() && !FExponents.empty()) return;
  std::lock_guard<TCriticalSection> G(FLock);
  if (FPrepared.load() && !FExponents.empty()) return;
  TIntArr E;
  if (!IsNegative()) {
    const size_t L = std::min(size_t(std::max(FUsedLength, 0)), FWords.size());
    for (size_t I = L; I-- > 0 && E.size() <= 5;)
      for (int B = 31; B >= 0; --B)
        if ((FWords[I] >> B) & 1) E.push_back(int32_t(I * 32 + size_t(B)));
  }
  // 3 or 5 terms, the last the constant term that the reduction relies on.
  if ((E.size() != 3 && E.size() != 5) || E.back() != 0) {
    FExponents.clear();
    RaiseScError(seInvalidInputArgs);
  }
  FExponents = std::move(E);
  FPrepared = true;
}

TIntArr TBigInteger::GetPolyExponents() const {
  PreparePolyExponents();
  std::lock_guard<TCriticalSection> G(FLock);
  return FExponents;
}

TBigInteger TBigInteger::PolyReduce(const TBigInteger& Modulus) const {
  // The exponents of a trinomial or pentanomial, copied under the lock into
  // a fixed array: binary curves reduce after every product, and a vector
  // copy here cost an allocation each time.
  std::array<int32_t, 16> PBuf;
  TIntArr PLong;
  size_t PCount;
  {
    std::lock_guard<TCriticalSection> G(Modulus.FLock);
    PCount = Modulus.FExponents.size();
    if (PCount <= PBuf.size())
      std::copy(Modulus.FExponents.begin(), Modulus.FExponents.end(), PBuf.begin());
    else
      PLong = Modulus.FExponents;
  }
  const std::span<const int32_t> P = PLong.empty() ? std::span<const int32_t>(PBuf.data(), PCount)
                                                   : std::span<const int32_t>(PLong);
  if (P.empty() || IsNegative()) RaiseScError(seInvalidInputArgs);
  const int32_t M = P[0];
  const size_t DN = size_t(M) / 32;
  TLongWordArr Z = GetWords();
  if (Z.empty()) Z.push_back(0);
  Z.resize(std::max(Z.size(), DN + 2), 0);
  size_t J = Z.size() - 1;
  while (J > DN) {
    const uint32_t ZZ = Z[J];
    if (ZZ == 0) {
      --J;
      continue;
    }
    Z[J] = 0;
    for (size_t K = 1; K < P.size(); ++K) {  // the last entry is the constant term
      const int32_t N = M - P[K];
      const size_t W = size_t(N) / 32, D0 = size_t(N) % 32;
      Z[J - W] ^= ZZ >> D0;
      if (D0) Z[J - W - 1] ^= ZZ << (32 - D0);
    }
  }
  const uint32_t D0 = uint32_t(M) % 32;
  for (;;) {
    const uint32_t ZZ = D0 ? Z[DN] >> D0 : Z[DN];
    if (ZZ == 0) break;
    Z[DN] = D0 ? Z[DN] & ((uint32_t(1) << D0) - 1) : 0;
    Z[0] ^= ZZ;
    for (size_t K = 1; K + 1 < P.size(); ++K) {
      const size_t W = size_t(P[K]) / 32, S = size_t(P[K]) % 32;
      Z[W] ^= ZZ << S;
      if (S && (ZZ >> (32 - S))) Z[W + 1] ^= ZZ >> (32 - S);
    }
  }
  return FromMagnitude(std::move(Z), false);
}

void TBigInteger::PolyMul1x1(uint32_t A, uint32_t B, uint32_t& High, uint32_t& Low) noexcept {
  const uint32_t A1 = A & 0x3FFFFFFFu, A2 = A1 << 1, A4 = A1 << 2;
  const uint32_t T[8] = {0, A1, A2, A1 ^ A2, A4, A1 ^ A4, A2 ^ A4, A1 ^ A2 ^ A4};
  uint32_t L = T[B & 7], H = 0;
  for (int S = 3; S <= 27; S += 3) {
    const uint32_t U = T[(B >> S) & 7];
    L ^= U << S;
    H ^= U >> (32 - S);
  }
  const uint32_t U = T[B >> 30];
  L ^= U << 30;
  H ^= U >> 2;
  if (A & 0x40000000u) {
    L ^= B << 30;
    H ^= B >> 2;
  }
  if (A & 0x80000000u) {
    L ^= B << 31;
    H ^= B >> 1;
  }
  High = H;
  Low = L;
}

void TBigInteger::PolyMul2x2(uint32_t A1, uint32_t A0, uint32_t B1, uint32_t B0,
                             uint32_t R[4]) noexcept {
  uint32_t M1, M0;
  PolyMul1x1(A1, B1, R[3], R[2]);
  PolyMul1x1(A0, B0, R[1], R[0]);
  PolyMul1x1(A0 ^ A1, B0 ^ B1, M1, M0);
  R[2] ^= M1 ^ R[1] ^ R[3];
  R[1] = R[3] ^ R[2] ^ R[0] ^ M1 ^ M0;
}

TBigInteger TBigInteger::PolyMulMod(const TBigInteger& Other, const TBigInteger& Modulus) const {
  if (&Other == this) return PolySquareMod(Modulus);
  if (IsNegative() || Other.IsNegative()) RaiseScError(seInvalidInputArgs);
  const TLongWordArr X = GetWords(), Y = Other.GetWords();
  TLongWordArr R(X.size() + Y.size() + 4, 0);
  uint32_t T[4];
  // Binary curves spend most of their time here; PublicKeyFastPaths() off
  // keeps to the portable products so that tests can compare the two.
  const bool Clmul = PublicKeyFastPaths() && CpuHasClmul();
  for (size_t J = 0; J < Y.size(); J += 2) {
    const uint32_t Y0 = Y[J], Y1 = J + 1 < Y.size() ? Y[J + 1] : 0;
    for (size_t I = 0; I < X.size(); I += 2) {
      const uint32_t X0 = X[I], X1 = I + 1 < X.size() ? X[I + 1] : 0;
      if (Clmul)
        ClmulMul2x2(X1, X0, Y1, Y0, T);
      else
        PolyMul2x2(X1, X0, Y1, Y0, T);
      for (size_t K = 0; K < 4; ++K) R[I + J + K] ^= T[K];
    }
  }
  return FromMagnitude(std::move(R), false).PolyReduce(Modulus);
}

TBigInteger TBigInteger::PolySquareMod(const TBigInteger& Modulus) const {
  if (IsNegative()) RaiseScError(seInvalidInputArgs);
  const TLongWordArr X = GetWords();
  TLongWordArr R(2 * X.size() + 1, 0);
  for (size_t I = 0; I < X.size(); ++I) {
    R[2 * I + 1] = Spread16(X[I] >> 16);
    R[2 * I] = Spread16(X[I] & 0xFFFF);
  }
  return FromMagnitude(std::move(R), false).PolyReduce(Modulus);
}

TBigInteger TBigInteger::PolyInverseMod(const TBigInteger& Modulus) const {
  // Binary extended Euclid: u*A = g1 and v*A = g2 (mod F) hold throughout;
  // x divides out of u and v until one of them is 1.
  const TBigInteger U0 = PolyReduce(Modulus);
  const TLongWordArr Fw = Modulus.GetWords();
  const size_t Top = Fw.size() + 1;
  auto Sized = [Top](TLongWordArr W) {
    W.resize(Top, 0);
    return W;
  };
  TLongWordArr U = Sized(U0.GetWords()), V = Sized(Fw), F = Sized(Fw);
  TLongWordArr G1(Top, 0), G2(Top, 0);
  G1[0] = 1;
  auto IsOne = [](const TLongWordArr& W) {
    if (W[0] != 1) return false;
    for (size_t I = 1; I < W.size(); ++I)
      if (W[I]) return false;
    return true;
  };
  auto DivX = [Top](TLongWordArr& W) {
    for (size_t I = 0; I < Top; ++I) W[I] = (W[I] >> 1) | (I + 1 < Top ? W[I + 1] << 31 : 0);
  };
  auto XorInto = [Top](TLongWordArr& D, const TLongWordArr& S) {
    for (size_t I = 0; I < Top; ++I) D[I] ^= S[I];
  };
  auto Strip = [&](TLongWordArr& W, TLongWordArr& G) {
    while (!(W[0] & 1)) {
      DivX(W);
      if (G[0] & 1) XorInto(G, F);
      DivX(G);
    }
  };
  if (Degree(U, Top) < 0) RaiseScError(seInvalidInputArgs);
  while (!IsOne(U) && !IsOne(V)) {
    // A zero here means A and F share a factor: F is not irreducible.
    if (Degree(U, Top) < 0 || Degree(V, Top) < 0) RaiseScError(seInvalidInputArgs);
    Strip(U, G1);
    Strip(V, G2);
    if (IsOne(U) || IsOne(V)) break;
    if (Degree(U, Top) > Degree(V, Top)) {
      XorInto(U, V);
      XorInto(G1, G2);
    } else {
      XorInto(V, U);
      XorInto(G2, G1);
    }
  }
  return FromMagnitude(IsOne(U) ? std::move(G1) : std::move(G2), false);
}

TBigInteger TBigInteger::PolyDivMod(const TBigInteger& Other, const TBigInteger& Modulus) const {
  const TBigInteger Inv = Other.PolyInverseMod(Modulus);
  return PolyMulMod(Inv, Modulus);
}

TBigInteger TBigInteger::XorBits(const TBigInteger& Other) const {
  TLongWordArr A = GetWords(), B = Other.GetWords();
  if (A.size() < B.size()) A.swap(B);
  for (size_t I = 0; I < B.size(); ++I) A[I] ^= B[I];
  return FromMagnitude(std::move(A), false);
}

void TBigInteger::XorInPlace(const TBigInteger& Other) {
  TBigInteger R = XorBits(Other);
  *this = std::move(R);
}

}  // namespace ax
