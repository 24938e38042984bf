// The mulx/adcx/adox Montgomery products against the portable ones: single
// products and squarings on the values that stress carries, then whole
// powers, for moduli at the edges of the limb counts the instructions take.
// On a processor without BMI2 and ADX (or under ACCESS_CPU_PORTABLE) both
// sides are portable and the comparisons still hold.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/CRMontgomery.Mulx.h"
#include "crypto/CRMontgomery.h"
#include "crypto/CryptoLayer.h"
#include "crypto/PowTestTools.h"

using namespace ax;
using namespace powtest;

namespace {

using TLimbs = TMontgomeryModulus::TLimbs;

bool MulxOn() { return MulxSupported() && PublicKeyFastPaths(); }

struct TPair {
  std::unique_ptr<TMontgomeryModulus> Portable, Mulx;
};

TPair BothCodes(const TBigInteger& N) {
  TPair P{std::make_unique<TMontgomeryModulus>(N, TMontgomeryCode::Portable),
          std::make_unique<TMontgomeryModulus>(N, TMontgomeryCode::Mulx)};
  EXPECT_FALSE(P.Portable->MulxPath());
  EXPECT_FALSE(P.Mulx->VectorPath());
  return P;
}

TBigInteger WithTopBits(TBigInteger V, int32_t Bits) {
  V.SetBit(Bits - 1);
  V.SetBit(0);
  return V;
}

// Widths at the edges of the limb counts with unrolled forms (8, 16, 24, 32,
// 48 and 64 limbs) and of some that take the loops (4, 12 and 128 limbs: the
// largest Diffie-Hellman group); one limb more or less than a multiple of
// four is left to the portable code.
const int32_t kWidths[] = {255, 256, 257, 448, 511, 512, 768, 1023, 1024, 1025, 1536, 2047, 2048, 3072, 4096, 8192};

// The moduli that stress carries: random, every limb all ones, only the top
// and bottom bits, and the low limb 1 under all-ones limbs.
std::vector<std::pair<std::string, TBigInteger>> ModuliOf(std::mt19937_64& Rng, int32_t Bits) {
  return {{"random", WithTopBits(RandomBits(Rng, Bits), Bits)},
          {"all ones", AllOnes(Bits)},
          {"top and bottom bit", PowerOfTwo(Bits - 1).AddInt(1)},
          {"low limb 1 under ones", AllOnes(Bits).Subtract(AllOnes(64)).AddInt(1)}};
}

TEST(MontgomeryMulx, TakesTheLimbCountsItWasMadeFor) {
  if (!MulxOn()) GTEST_SKIP() << "the processor lacks mulx/adx, or the portable path is forced";
  for (const auto& [Bits, Mulx] : {std::pair{192, false}, {256, true}, {257, false}, {320, false}, {512, true},
                                   {1024, true}, {1088, false}, {2048, true}, {8192, true}}) {
    EXPECT_EQ(TMontgomeryModulus(AllOnes(Bits), TMontgomeryCode::Mulx).MulxPath(), Mulx) << Bits;
    EXPECT_STREQ(TMontgomeryModulus(AllOnes(Bits), TMontgomeryCode::Mulx).CodePath(), Mulx ? "BMI2+ADX" : "portable");
  }
}

// Products and squarings of the edge values, in and out of the Montgomery
// form, and with the output on an operand.
TEST(MontgomeryMulx, ProductsAgreeWithThePortableOnes) {
  std::mt19937_64 Rng(MontgomerySeed() + 64);
  for (int32_t Bits : kWidths) {
    for (const auto& [Shape, N] : ModuliOf(Rng, Bits)) {
      const TPair P = BothCodes(N);
      const size_t K = P.Mulx->LimbCount();
      if (Bits % 256 == 0 && MulxOn()) EXPECT_TRUE(P.Mulx->MulxPath()) << Bits;
      const std::vector<TBigInteger> Values = {
          TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1), N.SubtractInt(1), N.SubtractInt(2),
          N.ShiftRight(1), AllOnes(64 * int32_t(K) - 64).Modulo(N), RandomBits(Rng, Bits).Modulo(N),
          RandomBits(Rng, Bits).Modulo(N)};
      TLimbs Scratch(P.Mulx->ScratchSize()), Got(K), Want(K);
      const std::string What = std::to_string(Bits) + " bits, " + Shape;
      for (size_t a = 0; a < Values.size(); ++a) {
        const TLimbs A = P.Mulx->ToLimbs(Values[a]);
        P.Mulx->Square(Got.data(), A.data(), Scratch.data());
        P.Portable->Square(Want.data(), A.data(), Scratch.data());
        ASSERT_EQ(Got, Want) << What << ", square of " << Values[a].ToStringRadix(16);
        for (size_t b = a; b < Values.size(); ++b) {
          const TLimbs B = P.Mulx->ToLimbs(Values[b]);
          P.Mulx->Mul(Got.data(), A.data(), B.data(), Scratch.data());
          P.Portable->Mul(Want.data(), A.data(), B.data(), Scratch.data());
          ASSERT_EQ(Got, Want) << What << ": " << Values[a].ToStringRadix(16) << " * " << Values[b].ToStringRadix(16);
        }
        // The output on an operand, as the powers use it.
        TLimbs InPlace = A, Twice = A;
        P.Mulx->Mul(InPlace.data(), InPlace.data(), A.data(), Scratch.data());
        P.Mulx->Square(Twice.data(), Twice.data(), Scratch.data());
        EXPECT_EQ(InPlace, Twice) << What << ", in place, " << Values[a].ToStringRadix(16);
      }
      // Round trip through the form.
      const TLimbs V = P.Mulx->ToLimbs(Values.back());
      TLimbs Form(K), Back(K);
      P.Mulx->ToForm(Form.data(), V.data(), Scratch.data());
      P.Mulx->FromForm(Back.data(), Form.data(), Scratch.data());
      EXPECT_EQ(Back, V) << What << ", through the form";
    }
  }
}

// Whole powers, secret and public: every edge base with every edge exponent
// up to 1024 bits, the all-ones exponent and a random one above (where the
// portable side is slow, on the random modulus only past 2048 bits); the
// random modulus's powers of a random base also go to Python.
TEST(MontgomeryMulx, PowersAgreeWithThePortableOnes) {
  std::mt19937_64 Rng(MontgomerySeed() + 65);
  std::vector<TPowCase> Oracle;
  for (int32_t Bits : {256, 512, 768, 1024, 1536, 2048, 3072, 4096}) {
    for (const auto& [Shape, N] : ModuliOf(Rng, Bits)) {
      const bool Random = Shape == std::string("random");
      if (Bits > 2048 && !Random) continue;
      const TPair P = BothCodes(N);
      std::vector<TBigInteger> Bases = {RandomBits(Rng, Bits).Modulo(N)};
      std::vector<TBigInteger> Exps = {AllOnes(Bits), WithTopBits(RandomBits(Rng, Bits), Bits)};
      if (Bits <= 2048) Bases.push_back(N.SubtractInt(1));
      if (Bits <= 1024) {
        Bases.insert(Bases.end(), {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1)});
        Exps.insert(Exps.end(), {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1), N.SubtractInt(1)});
      }
      const std::string What = std::to_string(Bits) + " bits, " + Shape;
      for (size_t b = 0; b < Bases.size(); ++b) {
        const TBigInteger& B = Bases[b];
        const bool ToPython = Random && b == 0 && Bits <= 2048;
        for (const TBigInteger& E : Exps) {
          const TBigInteger Got = P.Mulx->ModPow(B, E);
          ASSERT_EQ(Got.ToString(), P.Portable->ModPow(B, E).ToString())
              << What << ", secret: " << B.ToStringRadix(16) << " ^ " << E.ToStringRadix(16);
          if (ToPython) Oracle.push_back({B, E, N, Got, What + ", secret"});
        }
        const TBigInteger E = TBigInteger::CreateFromInt64(65537);
        const TBigInteger Got = P.Mulx->PublicModPow(B, E);
        ASSERT_EQ(Got.ToString(), P.Portable->PublicModPow(B, E).ToString())
            << What << ", public: " << B.ToStringRadix(16);
        if (ToPython) Oracle.push_back({B, E, N, Got, What + ", public"});
      }
    }
  }
  if (!testtools::PythonCanRun("pass")) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(CheckWithPython(Oracle));
}

// A secret exponent does not show in the time of a power, on either code,
// by Welch's t-test (exponent 1 against random ones).
TEST(MontgomeryMulx, SecretExponentDoesNotShowInTimeByWelchTest) {
  std::mt19937_64 Rng(MontgomerySeed() + 66);
  const TPair P = BothCodes(WithTopBits(RandomBits(Rng, 256), 256));
  for (const TMontgomeryModulus* M : {P.Mulx.get(), P.Portable.get()}) {
    if (M == P.Portable.get() && !P.Mulx->MulxPath()) continue;  // the same code twice
    const testtools::TTimingTTestResult R = SecretPowerWelch(*M, Rng, 400);
    EXPECT_FALSE(R.Shows(5)) << M->CodePath() << ": t = " << R.T << ", means " << R.Difference() * 100
                             << "% apart";
  }
}

}  // namespace
