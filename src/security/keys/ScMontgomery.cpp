#include "security/keys/ScMontgomery.h"

#include <algorithm>

#include "crypto/ScConsts.h"
#include "rtl/Platform.h"
#include "security/keys/ScKey.h"

namespace ax {

namespace {

void Wipe(TMontgomeryModulus::TLimbs& V) {
  volatile TMontgomeryModulus::TLimb* P = V.data();
  for (size_t i = 0; i < V.size(); ++i) P[i] = 0;
}

}  // namespace

TBigInteger SecretModPow(const TBigInteger& Base, const TBigInteger& Exponent, const TBigInteger& Modulus,
                         int32_t Width) {
  const int32_t Bits = Modulus.BitCount();
  // An exponent longer than its bound (a broken key) takes its own length.
  const int32_t Cover = Width < 0 ? Bits : std::min(Bits, std::max(Width, Exponent.BitCount()));
  if (Modulus.IsOdd() && !Modulus.IsNegative() && Bits >= 2 && !Base.IsNegative() && !Exponent.IsNegative() &&
      Exponent.BitCount() <= Bits)
    return TMontgomeryModulus(Modulus).ModPow(Base, Exponent, Cover);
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
    FFastPrivate = true;
    // U mod P without a division by the secret prime.
    const TLimbs U = TMontgomeryModulus::LimbsOf(FU, size_t((std::max(FU.BitCount(), 1) + 63) / 64));
    TLimbs Scratch(FMontP->ScratchSize());
    FUp.resize(FMontP->LimbCount());
    FMontP->ReduceLimbs(FUp.data(), U.data(), U.size(), Scratch.data());
    FDPl = FMontP->ToLimbs(FDP);
    FDQl = FMontQ->ToLimbs(FDQ);
    FQl = FMontQ->ToLimbs(FQ);
  }
}

TRSAComputation::~TRSAComputation() {
  for (TLimbs* V : {&FUp, &FDPl, &FDQl, &FBlind, &FUnblind}) Wipe(*V);
}

bool TRSAComputation::Matches(const TScRSAData& Data) const {
  return FPubMod == Data.PubMod && FPubExp == Data.PubExp && FP == Data.P && FQ == Data.Q && FDP == Data.DP &&
         FDQ == Data.DQ && FU == Data.U;
}

TBigInteger TRSAComputation::Public(const TBigInteger& C) const {
  if (FMontN) return FMontN->PublicModPow(C, FPubExp);
  return C.ModPow(FPubExp, FPubMod);
}

void TRSAComputation::TakeBlinding(TLimbs& Blind, TLimbs& Unblind) const {
  const TMontgomeryModulus& MN = *FMontN;
  const size_t K = MN.LimbCount();
  TLimbs Scratch(MN.ScratchSize());
  std::lock_guard<std::mutex> G(FBlindingLock);
  if (FBlindingLeft == 0) {
    // r uniform in [1, n) from the kernel's source. Its inverse comes from
    // Euclid's algorithm on x = r s / R mod n for another such s (R being
    // n's Montgomery radix): Euclid's steps follow their input, and x is
    // uniform whatever r is; then r^-1 = x^-1 s / R, a Montgomery product.
    TBytes Bytes(size_t((FPubMod.BitCount() + 7) / 8));
    const auto Draw = [&] {
      for (;;) {
        SecureRandomBytes(Bytes.data(), Bytes.size());
        Bytes[0] &= uint8_t(0xFF >> (8 * Bytes.size() - size_t(FPubMod.BitCount())));
        TBigInteger V = TBigInteger::CreateFromBytes(Bytes);
        if (!V.IsZero() && V.LessThan(FPubMod)) return V;
      }
    };
    for (;;) {
      const TBigInteger R = Draw(), S = Draw();
      TLimbs Rl = MN.ToLimbs(R), Sl = MN.ToLimbs(S), X(K);
      MN.Mul(X.data(), Rl.data(), Sl.data(), Scratch.data());
      TBigInteger MaskedInverse;
      try {
        MaskedInverse = TMontgomeryModulus::FromLimbs(X.data(), K).ModInverse(FPubMod);
      } catch (const EScError&) {
        continue;  // x shares a prime with n: only with a broken key
      }
      TLimbs Inverse = MN.ToLimbs(MaskedInverse);
      MN.Mul(Inverse.data(), Inverse.data(), Sl.data(), Scratch.data());  // r^-1
      TLimbs Power = MN.ToLimbs(MN.PublicModPow(R, FPubExp));            // r^e: the time follows e only
      FBlind.assign(K, 0);
      FUnblind.assign(K, 0);
      MN.ToForm(FBlind.data(), Power.data(), Scratch.data());
      MN.ToForm(FUnblind.data(), Inverse.data(), Scratch.data());
      for (TLimbs* V : {&Rl, &Sl, &X, &Inverse, &Power}) Wipe(*V);
      std::fill(Bytes.begin(), Bytes.end(), 0);
      break;
    }
    FBlindingLeft = kBlindingUses;
  } else {
    // The next pair: (r^2)^e and (r^2)^-1.
    MN.Square(FBlind.data(), FBlind.data(), Scratch.data());
    MN.Square(FUnblind.data(), FUnblind.data(), Scratch.data());
  }
  --FBlindingLeft;
  Blind = FBlind;
  Unblind = FUnblind;
  Wipe(Scratch);
}

TBigInteger TRSAComputation::GeneralPrivate(const TBigInteger& C) const {
  const TBigInteger M1 = SecretModPow(C, FDP, FP);
  const TBigInteger M2 = SecretModPow(C, FDQ, FQ);
  TBigInteger H = M1.Subtract(M2);
  if (H.IsNegative()) H = H.Modulo(FP).Add(FP).Modulo(FP);
  H = FU.Multiply(H).Modulo(FP);
  if (H.IsNegative()) H = H.Add(FP);
  return H.Multiply(FQ).Add(M2);
}

TBigInteger TRSAComputation::Private(const TBigInteger& C) const {
  if (!FMontN) return GeneralPrivate(C);  // an even modulus is no RSA key: unblinded
  const TMontgomeryModulus& MN = *FMontN;
  const size_t KN = MN.LimbCount();
  // The input is public: one longer than n's limbs is reduced by division.
  TLimbs Cl = MN.ToLimbs(C.BitCount() > int32_t(64 * KN) ? C.Modulo(FPubMod) : C);
  TLimbs Blind, Unblind, Scratch(MN.ScratchSize());
  TakeBlinding(Blind, Unblind);
  MN.Mul(Cl.data(), Cl.data(), Blind.data(), Scratch.data());  // C r^e mod n
  const TBigInteger Blinded = PrivateCRT(Cl);                   // C^d r mod n
  TLimbs M = MN.ToLimbs(Blinded);
  MN.Mul(M.data(), M.data(), Unblind.data(), Scratch.data());   // C^d mod n
  TBigInteger Result = TMontgomeryModulus::FromLimbs(M.data(), KN);
  for (TLimbs* V : {&Cl, &Blind, &Unblind, &Scratch, &M}) Wipe(*V);
  return Result;
}

TBigInteger TRSAComputation::PrivateCRT(const TLimbs& CLimbs) const {
  // Unusual keys (an even or missing prime, unreduced exponents): the
  // general big-integer way, on the blinded input.
  if (!FFastPrivate) return GeneralPrivate(TMontgomeryModulus::FromLimbs(CLimbs.data(), CLimbs.size()));
  const TMontgomeryModulus& MP = *FMontP;
  const TMontgomeryModulus& MQ = *FMontQ;
  const size_t KP = MP.LimbCount(), KQ = MQ.LimbCount();
  TLimbs Scratch(std::max(MP.ScratchSize(), MQ.ScratchSize())), Cp(KP), Cq(KQ), M1(KP), M2(KQ), M2p(KP, 0), H(KP);
  // C mod P and C mod Q by Montgomery products: a division by a secret
  // prime would take a time that follows how C compares with it.
  MP.ReduceLimbs(Cp.data(), CLimbs.data(), CLimbs.size(), Scratch.data());
  MQ.ReduceLimbs(Cq.data(), CLimbs.data(), CLimbs.size(), Scratch.data());
  // M1 = C^DP mod P, kept in Montgomery form; M2 = C^DQ mod Q, ordinary.
  TMontgomeryModulus::PowSecretPair(MP, M1.data(), Cp.data(), FDPl.data(), MQ, M2.data(), Cq.data(), FDQl.data());
  MQ.FromForm(M2.data(), M2.data(), Scratch.data());
  // M2 mod P in Montgomery form: when M2 < 2^(64 KQ) <= R of P, one
  // multiplication by R^2 reduces it; a wider Q reduces it first.
  if (KQ <= KP)
    std::copy(M2.begin(), M2.end(), M2p.begin());
  else
    MP.ReduceLimbs(M2p.data(), M2.data(), KQ, Scratch.data());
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
  for (TLimbs* V : {&Cp, &Cq, &M1, &M2, &M2p, &H, &M, &Scratch}) Wipe(*V);
  return Result;
}

}  // namespace ax
