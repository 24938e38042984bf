#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "security/keys/ScMontgomery.h"

using namespace ax;
using testtools::MessageOf;

namespace {

TBigInteger RandomBits(std::mt19937_64& Rng, int32_t Bits) {
  TBytes B(size_t((Bits + 7) / 8));
  for (uint8_t& X : B) X = uint8_t(Rng());
  if (!B.empty()) B[0] &= uint8_t(0xFF >> (8 * int32_t(B.size()) - Bits));
  return TBigInteger::CreateFromBytes(B);
}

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

TEST(Montgomery, RefusesWhatItCannotTake) {
  EXPECT_EQ(MessageOf<EScError>([] { TMontgomeryModulus M(TBigInteger::CreateFromInt64(10)); }),
            "Invalid input arguments");
  EXPECT_EQ(MessageOf<EScError>([] { TMontgomeryModulus M(TBigInteger::CreateFromInt64(1)); }),
            "Invalid input arguments");
  const TMontgomeryModulus M(TBigInteger::CreateFromInt64(101));
  EXPECT_EQ(MessageOf<EScError>([&] { M.ModPow(TBigInteger::CreateFromInt64(2), TBigInteger::CreateFromInt64(1000)); }),
            "Invalid input arguments");
  // The general form takes them to the big integers.
  EXPECT_EQ(SecretModPow(TBigInteger::CreateFromInt64(3), TBigInteger::CreateFromInt64(1000),
                         TBigInteger::CreateFromInt64(10)).ToString(),
            "1");
}

}  // namespace
