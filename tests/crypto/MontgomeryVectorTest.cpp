// The 52-bit vector powers against the portable 64-bit ones, for the widths
// the vector code takes, the widths at its limits and at the edges of its
// limbs and vectors, with the moduli, bases and exponents that stress
// carries; then against Python's pow(), the two powers of a pair against
// single ones, and the secret power's time against its exponent. On a
// processor without the instructions (or under ACCESS_CPU_PORTABLE) both
// sides are portable and the comparisons still hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRCipher.h"
#include "crypto/CRMontgomery.Vector52.h"
#include "crypto/CRMontgomery.h"
#include "crypto/CryptoLayer.h"
#include "crypto/PowTestTools.h"

using namespace ax;
using namespace powtest;

namespace {

// The same modulus prepared with the fast paths off and on.
struct TPaths {
  std::unique_ptr<TMontgomeryModulus> Portable, Fast;
};

TPaths BothPaths(const TBigInteger& N) {
  const bool Saved = SetCipherAcceleration(false);
  TPaths P;
  P.Portable = std::make_unique<TMontgomeryModulus>(N);
  SetCipherAcceleration(true);
  P.Fast = std::make_unique<TMontgomeryModulus>(N);
  SetCipherAcceleration(Saved);
  EXPECT_FALSE(P.Portable->VectorPath());
  return P;
}

bool VectorsOn() { return Vector52Supported() && PublicKeyFastPaths() && !CpuPortableForced(); }

TBigInteger WithTopBits(TBigInteger V, int32_t Bits) {
  V.SetBit(Bits - 1);
  V.SetBit(0);
  return V;
}

// Widths in bits: just below and at the smallest the vector code takes (9
// limbs of 52 bits with two bits to spare), around 64- and 52-bit limb
// edges, the RSA prime and modulus sizes, the edge of five vectors (40
// limbs: 2078 bits), and the largest it takes (the next is left to the
// portable path: see TakesTheWidthsItWasMadeFor).
const int32_t kWidths[] = {414, 415, 416, 1000, 1023, 1024, 1025, 1038, 1039, 1536,
                           2048, 2078, 2079, 3072, 4096, 4158};

// Secret and public powers, fast against portable; the random-shape cases
// also go to Python.
TEST(MontgomeryVector, PowersAgreeWithThePortablePath) {
  std::mt19937_64 Rng(MontgomerySeed() + 52);
  std::vector<TPowCase> Oracle;
  for (int32_t Bits : kWidths) {
    const std::vector<std::pair<std::string, TBigInteger>> Moduli = {
        {"random", WithTopBits(RandomBits(Rng, Bits), Bits)},
        {"all ones", AllOnes(Bits)},
        {"top and bottom bit", PowerOfTwo(Bits - 1).AddInt(1)},
        {"low limb 1 under ones", AllOnes(Bits).Subtract(AllOnes(64)).AddInt(1)}};
    for (const auto& [Shape, N] : Moduli) {
      const bool Random = Shape == std::string("random");
      if (Bits > 2079 && Shape != std::string("random") && Shape != std::string("all ones")) continue;
      const TPaths P = BothPaths(N);
      if (Bits >= 1024 && Bits <= 4096 && VectorsOn()) EXPECT_TRUE(P.Fast->VectorPath()) << Bits;
      // Every edge base with every edge exponent on the random modulus up
      // to 1039 bits; the other shapes and the wider moduli (where the
      // portable side and Python are slow) the all-ones exponent with the
      // base N - 1 and random ones. Only two shapes above 2079 bits.
      std::vector<TBigInteger> Bases = {N.SubtractInt(1), RandomBits(Rng, Bits).Modulo(N)};
      std::vector<TBigInteger> Exps = {AllOnes(Bits), WithTopBits(RandomBits(Rng, Bits), Bits)};
      if (Random && Bits <= 1039) {
        Bases.insert(Bases.end(), {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1),
                                   N.Subtract(PowerOfTwo(Bits / 2)), N.Subtract(PowerOfTwo(52)), N.AddInt(5)});
        Exps.insert(Exps.end(), {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1),
                                 TBigInteger::CreateFromInt64(31), N.SubtractInt(1)});
      }
      std::vector<std::pair<size_t, size_t>> Pairs;
      for (size_t b = 0; b < Bases.size(); ++b)
        for (size_t e = 0; e < Exps.size(); ++e)
          if (Bases.size() > 2 || b == e) Pairs.push_back({b, e});
      // Python checks the random modulus's powers of a random base.
      const auto ToPython = [&](size_t b) { return Random && b == 1 && Bits <= 3072; };
      const std::string What = std::to_string(Bits) + " bits, " + Shape;
      for (const auto& [b, e] : Pairs) {
        const TBigInteger &B = Bases[b], &E = Exps[e];
        const TBigInteger Fast = P.Fast->ModPow(B, E);
        ASSERT_EQ(Fast.ToString(), P.Portable->ModPow(B, E).ToString())
            << What << ", secret: " << B.ToStringRadix(16) << " ^ " << E.ToStringRadix(16);
        if (ToPython(b)) Oracle.push_back({B, E, N, Fast, What + ", secret"});
      }
      for (size_t b = 0; b < Bases.size(); ++b) {
        const TBigInteger& B = Bases[b];
        for (const TBigInteger& E : {TBigInteger::CreateFromInt64(65537), TBigInteger::CreateFromInt64(1),
                                     TBigInteger::CreateFromInt64(2), TBigInteger::CreateFromInt64(0)}) {
          const TBigInteger Fast = P.Fast->PublicModPow(B, E);
          ASSERT_EQ(Fast.ToString(), P.Portable->PublicModPow(B, E).ToString())
              << What << ", public: " << B.ToStringRadix(16) << " ^ " << E.ToStringRadix(16);
          if (ToPython(b)) Oracle.push_back({B, E, N, Fast, What + ", public"});
        }
      }
      // Windows over the exponent's own length (shorter than the modulus).
      const TBigInteger Short = WithTopBits(RandomBits(Rng, Bits / 3), Bits / 3);
      EXPECT_EQ(P.Fast->ModPow(Bases[1], Short, Short.BitCount()).ToString(),
                P.Portable->ModPow(Bases[1], Short, Short.BitCount()).ToString())
          << What << ", exponent's length";
    }
  }
  if (!testtools::PythonCanRun("pass")) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(CheckWithPython(Oracle));
}

// The vector path takes the moduli from 415 to 4158 bits (4N below R =
// 2^(52 n) for n of 9 to 80 limbs) and leaves the rest to the portable one.
TEST(MontgomeryVector, TakesTheWidthsItWasMadeFor) {
  if (!VectorsOn()) GTEST_SKIP() << "the processor lacks the instructions, or the portable path is forced";
  for (const auto& [Bits, Vector] : {std::pair{64, false}, {414, false}, {415, true}, {4158, true}, {4159, false},
                                     {8192, false}}) {
    EXPECT_EQ(BothPaths(AllOnes(Bits)).Fast->VectorPath(), Vector) << Bits;
  }
}

// Two powers at once give what each gives alone (in the limbs' Montgomery
// form), for prime-sized pairs of one width, of widths with the same limbs
// (987 to 1038 bits make 20), and of different limbs or vectors (taken one
// after the other), and with the edge bases.
TEST(MontgomeryVector, PairAgreesWithSinglePowers) {
  std::mt19937_64 Rng(MontgomerySeed() + 53);
  const std::pair<int32_t, int32_t> Sizes[] = {{1024, 1024}, {1024, 1000}, {1038, 987},  {1536, 1536},
                                               {2048, 2048}, {1040, 1024}, {986, 1024},  {600, 300},
                                               {1024, 2048}};
  for (const auto& [BitsA, BitsB] : Sizes) {
    const TBigInteger NA = WithTopBits(RandomBits(Rng, BitsA), BitsA);
    const TBigInteger NB = WithTopBits(RandomBits(Rng, BitsB), BitsB);
    const TPaths A = BothPaths(NA), B = BothPaths(NB);
    const std::string What = std::to_string(BitsA) + "/" + std::to_string(BitsB) + " bits";
    const std::pair<TBigInteger, TBigInteger> Bases[] = {
        {RandomBits(Rng, BitsA).Modulo(NA), RandomBits(Rng, BitsB).Modulo(NB)},
        {NA.SubtractInt(1), TBigInteger()},
        {TBigInteger::CreateFromInt64(1), NB.SubtractInt(1)}};
    for (const auto& [BaseA, BaseB] : Bases) {
      const auto LA = A.Fast->ToLimbs(BaseA), LB = B.Fast->ToLimbs(BaseB);
      const auto EA = A.Fast->ToLimbs(RandomBits(Rng, BitsA)), EB = B.Fast->ToLimbs(AllOnes(BitsB));
      TMontgomeryModulus::TLimbs OutA(A.Fast->LimbCount()), OutB(B.Fast->LimbCount());
      TMontgomeryModulus::TLimbs WantA(OutA.size()), WantB(OutB.size());
      TMontgomeryModulus::PowSecretPair(*A.Fast, OutA.data(), LA.data(), EA.data(), *B.Fast, OutB.data(), LB.data(),
                                        EB.data());
      A.Portable->PowSecret(WantA.data(), LA.data(), EA.data());
      B.Portable->PowSecret(WantB.data(), LB.data(), EB.data());
      EXPECT_EQ(OutA, WantA) << What << ", first";
      EXPECT_EQ(OutB, WantB) << What << ", second";
    }
  }
}

// A secret exponent's length and weight do not show in the time of a power
// (the windows cover the modulus's width and every table entry is read):
// an exponent of 1 takes as long as one of all ones, on both paths. The
// times are the thread's CPU time at their shortest, so that load from
// other processes does not move the ratio; a power whose windows follow the
// exponent's length (half the width against all of it) must still fail the
// same bounds.
TEST(MontgomeryVector, SecretExponentDoesNotShowInTime) {
  const TBigInteger N = AllOnes(1024).Subtract(PowerOfTwo(500));
  const TPaths P = BothPaths(N);
  const TBigInteger Base = N.SubtractInt(12345);
  for (const TMontgomeryModulus* M : {P.Fast.get(), P.Portable.get()}) {
    const auto B = M->ToLimbs(Base), One = M->ToLimbs(TBigInteger::CreateFromInt64(1)),
               Ones = M->ToLimbs(AllOnes(1024)), Half = M->ToLimbs(AllOnes(512));
    TMontgomeryModulus::TLimbs Out(M->LimbCount());
    auto Run = [&](bool Light) { M->PowSecret(Out.data(), B.data(), Light ? One.data() : Ones.data()); };
    const double Ratio = testtools::CpuTimeRatioWithin(Run, 15, 4, 0.7, 1.4);
    const char* Path = M->VectorPath() ? "vector path" : "portable path";
    EXPECT_GT(Ratio, 0.7) << Path;
    EXPECT_LT(Ratio, 1.4) << Path;
    auto Leaky = [&](bool Light) {
      M->PowSecret(Out.data(), B.data(), Light ? Half.data() : Ones.data(), Light ? 512 : 1024);
    };
    const double Leak = testtools::CpuTimeRatio(Leaky, 15, 4);
    EXPECT_LT(Leak, 0.7) << Path << ": windows over the exponent's own length went unseen";
    std::printf("%s: exponent 1 / all ones %.3f; windows over half / all of the width %.3f\n", Path, Ratio, Leak);
  }
}

// The same by Welch's t-test on the vector path, which sees what the ratio
// above cannot.
TEST(MontgomeryVector, SecretExponentDoesNotShowInTimeByWelchTest) {
  if (!VectorsOn()) GTEST_SKIP() << "the processor lacks the instructions, or the portable path is forced";
  std::mt19937_64 Rng(MontgomerySeed() + 54);
  const TMontgomeryModulus M(WithTopBits(RandomBits(Rng, 512), 512));
  ASSERT_TRUE(M.VectorPath());
  const testtools::TTimingTTestResult R = SecretPowerWelch(M, Rng, 500);
  EXPECT_FALSE(R.Shows(5)) << "t = " << R.T << ", means " << R.Difference() * 100 << "% apart";
}

}  // namespace
