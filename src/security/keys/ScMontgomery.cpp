#include "security/keys/ScMontgomery.h"

#include <algorithm>

#include "crypto/ScConsts.h"
#include "security/keys/ScKey.h"

namespace ax {

namespace {

using TLimb = TMontgomeryModulus::TLimb;
__extension__ typedef unsigned __int128 TWide;

// Lo, Carry := A * B + T + Carry (never overflows 128 bits).
[[gnu::always_inline]] inline void MulAdd(TLimb& Lo, TLimb& Carry, TLimb A, TLimb B, TLimb T) {
  const TWide S = TWide(A) * B + T + Carry;
  Lo = TLimb(S);
  Carry = TLimb(S >> 64);
}

// T[0 .. 2K) := A * B (schoolbook, one row per limb of B).
[[gnu::always_inline]] inline void ProductCore(TLimb* T, const TLimb* A, const TLimb* B, size_t K) {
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
[[gnu::always_inline]] inline void SquareCore(TLimb* T, const TLimb* A, size_t K) {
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
[[gnu::always_inline]] inline void ReduceCore(TLimb* Out, TLimb* T, const TLimb* N, TLimb N0, size_t K) {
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
// sizes), which lets it unroll the inner loops.
template <size_t K>
void MulFixed(TLimb* Out, const TLimb* A, const TLimb* B, const TLimb* N, TLimb N0, TLimb* T, size_t) {
  MulCore(Out, A, B, N, N0, T, K);
}
template <size_t K>
void SqrFixed(TLimb* Out, const TLimb* A, const TLimb* N, TLimb N0, TLimb* T, size_t) {
  SqrCore(Out, A, N, N0, T, K);
}
void MulAny(TLimb* Out, const TLimb* A, const TLimb* B, const TLimb* N, TLimb N0, TLimb* T, size_t K) {
  MulCore(Out, A, B, N, N0, T, K);
}
void SqrAny(TLimb* Out, const TLimb* A, const TLimb* N, TLimb N0, TLimb* T, size_t K) {
  SqrCore(Out, A, N, N0, T, K);
}

void Wipe(TMontgomeryModulus::TLimbs& V) {
  volatile TLimb* P = V.data();
  for (size_t i = 0; i < V.size(); ++i) P[i] = 0;
}

constexpr int kWindowBits = 4;
constexpr size_t kTableSize = size_t(1) << kWindowBits;

}  // namespace

TMontgomeryModulus::TMontgomeryModulus(const TBigInteger& Modulus) : FModulus(Modulus) {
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
  switch (FK) {
    case 4: FMul = MulFixed<4>; FSqr = SqrFixed<4>; break;
    case 8: FMul = MulFixed<8>; FSqr = SqrFixed<8>; break;
    case 16: FMul = MulFixed<16>; FSqr = SqrFixed<16>; break;
    case 24: FMul = MulFixed<24>; FSqr = SqrFixed<24>; break;
    case 32: FMul = MulFixed<32>; FSqr = SqrFixed<32>; break;
    case 48: FMul = MulFixed<48>; FSqr = SqrFixed<48>; break;
    case 64: FMul = MulFixed<64>; FSqr = SqrFixed<64>; break;
    default: FMul = MulAny; FSqr = SqrAny; break;
  }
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
  ReduceCore(Out, Scratch, FN.data(), FN0, FK);
}

void TMontgomeryModulus::PowSecret(TLimb* Out, const TLimb* Base, const TLimb* Exponent) const {
  const size_t K = FK;
  TLimbs Scratch(ScratchSize()), Table(kTableSize * K), Pick(K);
  // Table[i] = Base^i in Montgomery form; Table[0] = R mod N.
  TLimbs One(K, 0);
  One[0] = 1;
  ToForm(&Table[0], One.data(), Scratch.data());
  ToForm(&Table[K], Base, Scratch.data());
  for (size_t i = 2; i < kTableSize; ++i) {
    if (i % 2 == 0)
      Square(&Table[i * K], &Table[i / 2 * K], Scratch.data());
    else
      Mul(&Table[i * K], &Table[(i - 1) * K], &Table[K], Scratch.data());
  }
  // Every window of the modulus's width, whatever the exponent's length.
  const size_t Windows = (size_t(FBits) + kWindowBits - 1) / kWindowBits;
  for (size_t w = Windows; w-- > 0;) {
    if (w + 1 != Windows)
      for (int s = 0; s < kWindowBits; ++s) Square(Out, Out, Scratch.data());
    const size_t Bit = w * kWindowBits;  // a window never straddles two limbs
    const TLimb Digit = (Exponent[Bit / 64] >> (Bit % 64)) & (kTableSize - 1);
    std::fill(Pick.begin(), Pick.end(), 0);
    for (size_t i = 0; i < kTableSize; ++i) {
      const TLimb Mask = TLimb(0) - TLimb(i == Digit);
      const TLimb* E = &Table[i * K];
      for (size_t j = 0; j < K; ++j) Pick[j] |= E[j] & Mask;
    }
    if (w + 1 == Windows)
      std::copy(Pick.begin(), Pick.end(), Out);
    else
      Mul(Out, Out, Pick.data(), Scratch.data());
  }
  Wipe(Table);
  Wipe(Pick);
  Wipe(Scratch);
}

TBigInteger TMontgomeryModulus::ModPow(const TBigInteger& Base, const TBigInteger& Exponent) const {
  if (Base.IsNegative() || Exponent.IsNegative() || Exponent.BitCount() > FBits)
    throw EScError(seInvalidInputArgs);
  TLimbs B = ToLimbs(Base.LessThan(FModulus) ? Base : Base.Modulo(FModulus));
  TLimbs E = ToLimbs(Exponent), Acc(FK), Scratch(ScratchSize());
  PowSecret(Acc.data(), B.data(), E.data());
  FromForm(Acc.data(), Acc.data(), Scratch.data());
  TBigInteger Result = FromLimbs(Acc.data(), FK);
  Wipe(E);
  Wipe(Acc);
  Wipe(Scratch);
  return Result;
}

TBigInteger TMontgomeryModulus::PublicModPow(const TBigInteger& Base, const TBigInteger& Exponent) const {
  if (Base.IsNegative() || Exponent.IsNegative()) throw EScError(seNotPositiveExponents);
  const TLimbs B = ToLimbs(Base.LessThan(FModulus) ? Base : Base.Modulo(FModulus));
  TLimbs Scratch(ScratchSize()), BaseForm(FK), Acc(FK);
  ToForm(BaseForm.data(), B.data(), Scratch.data());
  const int32_t Bits = Exponent.BitCount();
  if (Bits == 0) {
    Acc[0] = 1;  // x^0 = 1, and N >= 3
    return FromLimbs(Acc.data(), FK);
  }
  Acc = BaseForm;
  for (int32_t i = Bits - 2; i >= 0; --i) {
    Square(Acc.data(), Acc.data(), Scratch.data());
    if (Exponent.TestBit(i)) Mul(Acc.data(), Acc.data(), BaseForm.data(), Scratch.data());
  }
  FromForm(Acc.data(), Acc.data(), Scratch.data());
  return FromLimbs(Acc.data(), FK);
}

TBigInteger SecretModPow(const TBigInteger& Base, const TBigInteger& Exponent, const TBigInteger& Modulus) {
  if (Modulus.IsOdd() && !Modulus.IsNegative() && Modulus.BitCount() >= 2 && !Base.IsNegative() &&
      !Exponent.IsNegative() && Exponent.BitCount() <= Modulus.BitCount())
    return TMontgomeryModulus(Modulus).ModPow(Base, Exponent);
  return Base.ModPow(Exponent, Modulus);
}

// ---- RSA -------------------------------------------------------------------

namespace {

bool Usable(const TBigInteger& M) { return !M.IsNegative() && M.IsOdd() && M.BitCount() >= 2; }

}  // namespace

TRSAComputation::TRSAComputation(const TScRSAData& Data)
    : FPubMod(Data.PubMod),
      FPubExp(Data.PubExp),
      FP(Data.P),
      FQ(Data.Q),
      FDP(Data.DP),
      FDQ(Data.DQ),
      FU(Data.U) {
  if (Usable(FPubMod)) FMontN = std::make_unique<TMontgomeryModulus>(FPubMod);
  if (Usable(FP) && Usable(FQ) && !FDP.IsNegative() && !FDQ.IsNegative() && !FU.IsNegative() &&
      FDP.BitCount() <= FP.BitCount() && FDQ.BitCount() <= FQ.BitCount()) {
    FMontP = std::make_unique<TMontgomeryModulus>(FP);
    FMontQ = std::make_unique<TMontgomeryModulus>(FQ);
    if (FMontQ->LimbCount() <= FMontP->LimbCount()) {
      FFastPrivate = true;
      FUp = FMontP->ToLimbs(FU.Modulo(FP));
      FDPl = FMontP->ToLimbs(FDP);
      FDQl = FMontQ->ToLimbs(FDQ);
      FQl = FMontQ->ToLimbs(FQ);
    }
  }
}

TRSAComputation::~TRSAComputation() {
  Wipe(FUp);
  Wipe(FDPl);
  Wipe(FDQl);
}

bool TRSAComputation::Matches(const TScRSAData& Data) const {
  return FPubMod == Data.PubMod && FPubExp == Data.PubExp && FP == Data.P && FQ == Data.Q && FDP == Data.DP &&
         FDQ == Data.DQ && FU == Data.U;
}

TBigInteger TRSAComputation::Public(const TBigInteger& C) const {
  if (FMontN) return FMontN->PublicModPow(C, FPubExp);
  return C.ModPow(FPubExp, FPubMod);
}

TBigInteger TRSAComputation::Private(const TBigInteger& C) const {
  if (!FFastPrivate) {
    // Unusual keys (an even or missing prime, unreduced exponents, Q wider
    // than P): the general big-integer way.
    const TBigInteger M1 = SecretModPow(C, FDP, FP);
    const TBigInteger M2 = SecretModPow(C, FDQ, FQ);
    TBigInteger H = M1.Subtract(M2);
    if (H.IsNegative()) H = H.Modulo(FP).Add(FP).Modulo(FP);
    H = FU.Multiply(H).Modulo(FP);
    if (H.IsNegative()) H = H.Add(FP);
    return H.Multiply(FQ).Add(M2);
  }
  const TMontgomeryModulus& MP = *FMontP;
  const TMontgomeryModulus& MQ = *FMontQ;
  const size_t KP = MP.LimbCount(), KQ = MQ.LimbCount();
  using TLimbs = TMontgomeryModulus::TLimbs;
  // The input is public: reducing it by division leaks nothing.
  const TLimbs Cp = MP.ToLimbs(C.Modulo(FP));
  const TLimbs Cq = MQ.ToLimbs(C.Modulo(FQ));
  TLimbs Scratch(std::max(MP.ScratchSize(), MQ.ScratchSize())), M1(KP), M2(KQ), M2p(KP, 0), H(KP);
  // M1 = C^DP mod P, kept in Montgomery form; M2 = C^DQ mod Q, ordinary.
  MP.PowSecret(M1.data(), Cp.data(), FDPl.data());
  MQ.PowSecret(M2.data(), Cq.data(), FDQl.data());
  MQ.FromForm(M2.data(), M2.data(), Scratch.data());
  // M2 mod P in Montgomery form: M2 < 2^(64 KQ) <= R of P, so one
  // multiplication by R^2 reduces it.
  std::copy(M2.begin(), M2.end(), M2p.begin());
  MP.ToForm(M2p.data(), M2p.data(), Scratch.data());
  // H = (M1 - M2) mod P, adding P back under a mask.
  TMontgomeryModulus::TLimb Borrow = 0;
  for (size_t j = 0; j < KP; ++j) {
    const TWide D = TWide(M1[j]) - M2p[j] - Borrow;
    H[j] = TLimb(D);
    Borrow = TLimb(D >> 64) & 1;
  }
  const TLimbs Pl = MP.ToLimbs(FP);
  const TLimb AddBack = TLimb(0) - Borrow;
  TLimb Carry = 0;
  for (size_t j = 0; j < KP; ++j) {
    const TWide S = TWide(H[j]) + (Pl[j] & AddBack) + Carry;
    H[j] = TLimb(S);
    Carry = TLimb(S >> 64);
  }
  // H * U: the Montgomery product of a form and an ordinary value is the
  // ordinary product, reduced.
  MP.Mul(H.data(), H.data(), FUp.data(), Scratch.data());
  // M = H * Q + M2, at most KP + KQ limbs.
  TLimbs M(KP + KQ, 0);
  for (size_t i = 0; i < KP; ++i) {
    TLimb C2 = 0;
    for (size_t j = 0; j < KQ; ++j) MulAdd(M[i + j], C2, H[i], FQl[j], M[i + j]);
    M[i + KQ] = C2;
  }
  Carry = 0;
  for (size_t j = 0; j < KP + KQ; ++j) {
    const TWide S = TWide(M[j]) + (j < KQ ? M2[j] : 0) + Carry;
    M[j] = TLimb(S);
    Carry = TLimb(S >> 64);
  }
  TBigInteger Result = TMontgomeryModulus::FromLimbs(M.data(), M.size());
  for (TLimbs* V : {&M1, &M2, &M2p, &H, &M, &Scratch}) Wipe(*V);
  return Result;
}

}  // namespace ax
