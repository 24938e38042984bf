// Montgomery arithmetic against the big integers' own power and against
// Python's pow().
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRMontgomery.h"
#include "crypto/PowTestTools.h"
#include "crypto/ScConsts.h"

using namespace ax;
using namespace powtest;
using testtools::MessageOf;

namespace {

// Against the big integers' own exponentiation, for moduli of one limb up to
// 2048 bits, bases at and above the modulus and the edge exponents.
TEST(Montgomery, AgreesWithModPow) {
  std::mt19937_64 Rng(2026);
  for (int32_t Bits : {2, 17, 32, 33, 64, 160, 521, 1024, 2048}) {
    for (int Round = 0; Round < 6; ++Round) {
      TBigInteger N = RandomBits(Rng, Bits);
      N.SetBit(Bits - 1);
      N.SetBit(0);
      const TMontgomeryModulus M(N);
      std::vector<TBigInteger> Bases = {TBigInteger(), TBigInteger::CreateFromInt64(1), N.SubtractInt(1), N,
                                        N.Add(RandomBits(Rng, Bits)), RandomBits(Rng, Bits)};
      std::vector<TBigInteger> Exps = {TBigInteger(), TBigInteger::CreateFromInt64(1),
                                       TBigInteger::CreateFromInt64(2), N.SubtractInt(1), RandomBits(Rng, Bits)};
      for (const TBigInteger& B : Bases)
        for (const TBigInteger& E : Exps)
          ASSERT_EQ(M.ModPow(B, E).ToString(), B.ModPow(E, N).ToString())
              << Bits << " bits: " << B.ToString() << " ^ " << E.ToString() << " mod " << N.ToString();
    }
  }
}

// Moduli of one limb up to 64 with the shapes that stress carries: random,
// every limb all ones, the top bit and the bottom bit alone, the low limb 1
// under all-ones limbs; bases at and above the modulus and of all-ones
// limbs; exponents at the window edges and of the modulus's full width.
TEST(Montgomery, AgreesWithPythonPow) {
  if (!testtools::PythonCanRun("pass")) GTEST_SKIP() << "python3 is missing";
  std::mt19937_64 Rng(MontgomerySeed());
  std::vector<TPowCase> Cases;
  for (int32_t Bits : {2, 63, 64, 65, 127, 128, 192, 512, 1024, 1088, 1536, 2048, 4096}) {
    const int32_t Width = (Bits + 63) / 64 * 64;
    std::vector<std::pair<std::string, TBigInteger>> Moduli = {
        {"random", RandomBits(Rng, Bits).OrBits(PowerOfTwo(Bits - 1)).OrBits(TBigInteger::CreateFromInt64(1))},
        {"all ones", AllOnes(Bits)},
        {"top and bottom bit", PowerOfTwo(Bits - 1).AddInt(1)}};
    if (Bits > 64) Moduli.push_back({"low limb 1 under ones", AllOnes(Bits).Subtract(AllOnes(64)).AddInt(1)});
    for (const auto& [Shape, N] : Moduli) {
      if (N.BitCount() < 2) continue;
      const TMontgomeryModulus M(N);
      const std::vector<TBigInteger> Bases = {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1),
                                              N.SubtractInt(1), N, N.AddInt(1), AllOnes(Width),
                                              RandomBits(Rng, Bits).Modulo(N), RandomBits(Rng, 2 * Bits + 5)};
      const std::vector<TBigInteger> Exps = {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1),
                                             TBigInteger::CreateFromInt64(2), TBigInteger::CreateFromInt64(15),
                                             TBigInteger::CreateFromInt64(16), TBigInteger::CreateFromInt64(31),
                                             TBigInteger::CreateFromInt64(32), N.SubtractInt(1), AllOnes(Bits),
                                             RandomBits(Rng, Bits)};
      // Every pair for the small moduli, a few random ones for the large.
      std::vector<std::pair<size_t, size_t>> Pairs;
      for (size_t b = 0; b < Bases.size(); ++b)
        for (size_t e = 0; e < Exps.size(); ++e)
          if (Exps[e].BitCount() <= N.BitCount()) Pairs.push_back({b, e});
      if (Bits > 1088) {
        std::shuffle(Pairs.begin(), Pairs.end(), Rng);
        Pairs.resize(std::min<size_t>(Pairs.size(), Bits > 2048 ? 3 : 6));
      }
      const std::string What = std::to_string(Bits) + " bits, " + Shape;
      for (const auto& [b, e] : Pairs)
        Cases.push_back({Bases[b], Exps[e], N, M.ModPow(Bases[b], Exps[e]), What + ", secret"});
      // Public exponents: the usual ones and (where Python is quick about
      // it) one longer than the modulus.
      std::vector<TBigInteger> Public = {TBigInteger::CreateFromInt64(65537), TBigInteger::CreateFromInt64(3),
                                         TBigInteger::CreateFromInt64(0)};
      if (Bits <= 1088) Public.push_back(RandomBits(Rng, Bits + 7));
      for (const TBigInteger& E : Public)
        for (size_t b : {size_t(2), size_t(5), size_t(7)})
          Cases.push_back({Bases[b], E, N, M.PublicModPow(Bases[b], E), What + ", public"});
      // Windows over the exponent's own length, and the big integers' power
      // (which picks among the forms by the exponent's length).
      for (const TBigInteger& E : {RandomBits(Rng, std::max(1, Bits / 3)), RandomBits(Rng, Bits), AllOnes(Bits)}) {
        if (Bits > 2048) break;  // Python takes seconds over these
        Cases.push_back({Bases[7], E, N, M.ModPow(Bases[7], E, E.BitCount()), What + ", exponent's length"});
        Cases.push_back({Bases[6], E, N, Bases[6].ModPow(E, N), What + ", big integers"});
      }
    }
  }
  // Even moduli keep the big integers' Barrett reduction.
  for (const TBigInteger& N : {TBigInteger::CreateFromInt64(2), PowerOfTwo(64), AllOnes(1024).SubtractInt(1)}) {
    const TBigInteger B = RandomBits(Rng, 1100), E = RandomBits(Rng, N.BitCount());
    Cases.push_back({B, E, N, B.ModPow(E, N), "even modulus"});
  }
  ASSERT_TRUE(CheckWithPython(Cases));
}

TEST(Montgomery, RefusesEvenModuliAndTooLongSecretExponents) {
  for (const TBigInteger& N : {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(2), PowerOfTwo(64),
                               AllOnes(2048).SubtractInt(1), TBigInteger::CreateFromInt64(-7)})
    EXPECT_EQ(MessageOf<EScError>([&] { TMontgomeryModulus M(N); }), "Invalid input arguments") << N.ToString();
  const TMontgomeryModulus M(AllOnes(130));
  EXPECT_EQ(MessageOf<EScError>([&] { M.ModPow(TBigInteger::CreateFromInt64(3), PowerOfTwo(130)); }),
            "Invalid input arguments");
  EXPECT_EQ(MessageOf<EScError>([&] { M.ModPow(TBigInteger::CreateFromInt64(-3), TBigInteger::CreateFromInt64(3)); }),
            "Invalid input arguments");
}

// The reduction of a value of any length by Montgomery products: against the
// big integers' division, for values shorter than the modulus, of its
// length, of twice it and more, at the limb edges and with every limb all
// ones, on each code the processor has.
TEST(Montgomery, ReducesValuesOfAnyLengthWithoutDividing) {
  std::mt19937_64 Rng(MontgomerySeed() + 3);
  for (int32_t Bits : {64, 65, 255, 256, 512, 1000, 1024, 2048}) {
    const TBigInteger N = RandomBits(Rng, Bits).OrBits(PowerOfTwo(Bits - 1)).OrBits(TBigInteger::CreateFromInt64(1));
    for (TMontgomeryCode Code : {TMontgomeryCode::Portable, TMontgomeryCode::Mulx}) {
      const TMontgomeryModulus M(N, Code);
      const size_t K = M.LimbCount();
      TMontgomeryModulus::TLimbs Scratch(M.ScratchSize()), Out(K);
      for (size_t KX : {size_t(1), K - 1, K, K + 1, 2 * K, 2 * K + 1, 3 * K + 2}) {
        if (KX == 0) continue;
        for (const TBigInteger& X : {TBigInteger::CreateFromInt64(0), N.SubtractInt(1), N,
                                     AllOnes(int32_t(64 * KX)), RandomBits(Rng, int32_t(64 * KX))}) {
          const TBigInteger V = X.BitCount() > int32_t(64 * KX) ? X.Modulo(PowerOfTwo(int32_t(64 * KX))) : X;
          const TMontgomeryModulus::TLimbs L = TMontgomeryModulus::LimbsOf(V, KX);
          M.ReduceLimbs(Out.data(), L.data(), KX, Scratch.data());
          ASSERT_EQ(TMontgomeryModulus::FromLimbs(Out.data(), K).ToString(), V.Modulo(N).ToString())
              << Bits << " bits (" << M.CodePath() << "), " << KX << " limbs: " << V.ToStringRadix(16);
        }
      }
    }
  }
}

// The reduction's time does not show the value by Welch's t-test: a fixed
// value below the modulus (which a division would give back at once)
// against random ones of twice its length.
TEST(Montgomery, ReductionDoesNotShowTheValueByWelchTest) {
  std::mt19937_64 Rng(MontgomerySeed() + 4);
  const TBigInteger N = RandomBits(Rng, 1024).OrBits(PowerOfTwo(1023)).OrBits(TBigInteger::CreateFromInt64(1));
  const TMontgomeryModulus M(N);
  const size_t K = M.LimbCount();
  const TMontgomeryModulus::TLimbs Fixed = TMontgomeryModulus::LimbsOf(N.ShiftRight(7), 2 * K);
  TMontgomeryModulus::TLimbs X(2 * K), Out(K), Scratch(M.ScratchSize());
  const testtools::TTimingTTestResult R = WelchTimes(
                       std::string("reduction (") + M.CodePath() + "), fixed value against random ones", 200,
                       [&](bool IsFixed) {
                         for (uint64_t& V : X) V = Rng();
                         testtools::ChooseByClass(IsFixed, X, Fixed);
                       },
                       [&] { M.ReduceLimbs(Out.data(), X.data(), X.size(), Scratch.data()); });
  EXPECT_FALSE(R.Shows(5)) << "t = " << R.T << ", means " << R.Difference() * 100 << "% apart";
}

}  // namespace
