#include "security/keys/ScMontgomery.h"

#include <algorithm>

#include "crypto/ScConsts.h"
#include "security/keys/ScKey.h"

namespace ax {

namespace {

void Wipe(TMontgomeryModulus::TLimbs& V) {
  volatile TMontgomeryModulus::TLimb* P = V.data();
  for (size_t i = 0; i < V.size(); ++i) P[i] = 0;
}

}  // namespace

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
  TMontgomeryModulus::PowSecretPair(MP, M1.data(), Cp.data(), FDPl.data(), MQ, M2.data(), Cq.data(), FDQl.data());
  MQ.FromForm(M2.data(), M2.data(), Scratch.data());
  // M2 mod P in Montgomery form: M2 < 2^(64 KQ) <= R of P, so one
  // multiplication by R^2 reduces it.
  std::copy(M2.begin(), M2.end(), M2p.begin());
  MP.ToForm(M2p.data(), M2p.data(), Scratch.data());
  // H = (M1 - M2) mod P, both in Montgomery form.
  MP.ModSubtract(H.data(), M1.data(), M2p.data());
  // H * U: the Montgomery product of a form and an ordinary value is the
  // ordinary product, reduced.
  MP.Mul(H.data(), H.data(), FUp.data(), Scratch.data());
  // M = H * Q + M2 < P * Q, at most KP + KQ limbs.
  TLimbs M(KP + KQ, 0);
  TMontgomeryModulus::MulAddLimbs(M.data(), H.data(), KP, FQl.data(), KQ, M2.data(), KQ);
  TBigInteger Result = TMontgomeryModulus::FromLimbs(M.data(), M.size());
  for (TLimbs* V : {&M1, &M2, &M2p, &H, &M, &Scratch}) Wipe(*V);
  return Result;
}

}  // namespace ax
