// TBigInteger: polynomials over GF(2).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "crypto/BigIntegerTestTools.h"
#include "crypto/CRBigInteger.h"
#include "crypto/CRCipher.h"
#include "crypto/PowTestTools.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;

TBigInteger H(const char* S) { return TBigInteger::CreateFromString(S, 16); }

using bigtest::ScCodeOf;

TEST(BigIntegerPoly, SmallField) {
  TBigInteger F = H("25");  // x^5 + x^2 + 1
  EXPECT_EQ(F.GetPolyExponents(), (TIntArr{5, 2, 0}));
  // 0x12 is x^4 + x and 0x09 is x^3 + 1. Their product x^7 + x reduces, using x^5 = x^2 + 1, to
  // x^4 + x^2 + x, which is 0x16.
  EXPECT_EQ(H("12").PolyMulMod(H("09"), F).ToStringRadix(16), "16");
  // (x^4 + x)^2 = x^8 + x^2, and x^8 reduces to x^3 + x^2 + 1, leaving x^3 + 1, which is 9.
  EXPECT_EQ(H("12").PolySquareMod(F).ToStringRadix(16), "9");
  // x^2 * (x^3 + 1) = x^5 + x^2, which is 1 in this field, so the inverse of 9 is 4.
  EXPECT_EQ(H("09").PolyInverseMod(F).ToStringRadix(16), "4");
  // Division multiplies by that inverse: (x^4 + x) * x^2 = x^6 + x^3, which reduces to x, or 2.
  EXPECT_EQ(H("12").PolyDivMod(H("09"), F).ToStringRadix(16), "2");
  TBigInteger A = H("12");
  EXPECT_TRUE(A.PolyMulMod(A, F).IsEqual(A.PolySquareMod(F)));
  EXPECT_EQ(H("1").PolyInverseMod(F).ToString(), "1");
  // Zero, and F itself, which is zero modulo F, have no inverse.
  EXPECT_EQ(ScCodeOf([&] { H("0").PolyInverseMod(F); }), seInvalidInputArgs);
  EXPECT_EQ(ScCodeOf([&] { F.PolyInverseMod(F); }), seInvalidInputArgs);
  EXPECT_EQ(H("1F").PolyReduce(F).ToStringRadix(16), "1F");  // degree below m
}

TEST(BigIntegerPoly, DegreeAMultipleOf32) {
  TBigInteger F = H("1000000000000001B");  // x^64 + x^4 + x^3 + x + 1
  F.PreparePolyExponents();
  // The degree 64 is a multiple of 32, so the top term sits alone in the third word; x^64 reduces
  // to x^4 + x^3 + x + 1, which is 0x1B.
  TBigInteger X64 = TBigInteger::CreateFromInt64(1).ShiftLeft(64);
  EXPECT_EQ(X64.PolyReduce(F).ToStringRadix(16), "1B");
}

TEST(BigIntegerPoly, ExponentListErrors) {
  // Three- and five-term lists with a constant term are accepted in these tests; two terms, four
  // terms and a missing constant are refused.
  TBigInteger Two = H("11");  // x^4 + 1: two terms
  EXPECT_EQ(ScCodeOf([&] { Two.PreparePolyExponents(); }), seInvalidInputArgs);
  EXPECT_EQ(ScCodeOf([&] { Two.GetPolyExponents(); }), seInvalidInputArgs);
  TBigInteger Four = H("2D");  // four set bits
  EXPECT_EQ(ScCodeOf([&] { Four.PreparePolyExponents(); }), seInvalidInputArgs);
  TBigInteger NoConstant = H("2A");  // x^5 + x^3 + x: no constant term
  EXPECT_EQ(ScCodeOf([&] { NoConstant.PreparePolyExponents(); }), seInvalidInputArgs);
  // H("25") has never had its exponents prepared, and PolyReduce refuses it.
  TBigInteger Unprepared = H("25");
  EXPECT_EQ(ScCodeOf([&] { H("123").PolyReduce(Unprepared); }), seInvalidInputArgs);
  EXPECT_EQ(ScCodeOf([&] { H("123").PolyReduce(Two); }), seInvalidInputArgs);
}

TEST(BigIntegerPoly, WordProducts) {
  uint32_t Hi, Lo;
  // A carry-less square moves each bit i to bit 2i, so the 32 ones of 0xFFFFFFFF land on the even
  // bits 0 to 62, which is 0x55555555 in each half.
  TBigInteger::PolyMul1x1(0xFFFFFFFFu, 0xFFFFFFFFu, Hi, Lo);
  EXPECT_EQ(Hi, 0x55555555u);
  EXPECT_EQ(Lo, 0x55555555u);
  // (x^31 + 1)(x + 1) = x^32 + x^31 + x + 1, which puts 1 in the high word and 0x80000003 in the
  // low word.
  TBigInteger::PolyMul1x1(0x80000001u, 3, Hi, Lo);
  EXPECT_EQ(Hi, 1u);
  EXPECT_EQ(Lo, 0x80000003u);
  uint32_t R[4];
  TBigInteger::PolyMul2x2(0, 1, 1, 0, R);  // 1 * x^32
  EXPECT_EQ(R[0], 0u);
  EXPECT_EQ(R[1], 1u);
  EXPECT_EQ(R[2], 0u);
  EXPECT_EQ(R[3], 0u);
}

// The products with the carry-less multiply instruction equal the portable
// table-driven ones, and both equal squaring (which takes neither) where the
// two factors are the same, over the binary fields of the standard curves and
// operands of every word count up to the field's. ACCESS_POLY_SEED picks
// another start.
TEST(BigIntegerPoly, AcceleratedProductsEqualPortableOnes) {
  const char* SeedText = std::getenv("ACCESS_POLY_SEED");
  // The seed is printed with each failure, so a failing run can be repeated by setting this
  // variable.
  const uint64_t Seed = SeedText ? std::strtoull(SeedText, nullptr, 10) : 20261212u;
  std::mt19937_64 Rng(Seed);
  auto Term = [](int32_t E) { return TBigInteger::CreateFromInt64(1).ShiftLeft(E); };
  auto Field = [&](std::initializer_list<int32_t> Exponents) {
    TBigInteger F = TBigInteger::CreateFromInt64(0);
    for (int32_t E : Exponents) F = F.XorBits(Term(E));
    F.PreparePolyExponents();
    return F;
  };
  const TBigInteger Fields[] = {Field({64, 4, 3, 1, 0}),    Field({163, 7, 6, 3, 0}),
                                Field({233, 74, 0}),        Field({283, 12, 7, 5, 0}),
                                Field({409, 87, 0}),        Field({571, 10, 5, 2, 0})};
  // The previous acceleration setting is kept and restored at the end.
  const bool Saved = SetCipherAcceleration(true);
  for (const TBigInteger& F : Fields) {
    const int32_t M = F.BitCount() - 1;
    for (int Round = 0; Round < 40; ++Round) {
      // Round 0 multiplies x^M - 1, with all M low bits set, by itself; the other rounds draw
      // operand sizes of 1 to M bits.
      const int32_t BitsA = Round == 0 ? M : 1 + int32_t(Rng() % uint64_t(M));
      const int32_t BitsB = Round == 0 ? M : 1 + int32_t(Rng() % uint64_t(M));
      const TBigInteger A = Round == 0 ? Term(M).SubtractInt(1) : powtest::RandomBits(Rng, BitsA);
      const TBigInteger B = Round == 0 ? A : powtest::RandomBits(Rng, BitsB);
      SetCipherAcceleration(true);
      const TBigInteger Fast = A.PolyMulMod(B, F);
      // A copy of A, a separate object of equal value, is passed as the second factor so the
      // product can be compared with PolySquareMod.
      const TBigInteger FastSquare = A.PolyMulMod(TBigInteger(A), F);
      SetCipherAcceleration(false);
      const TBigInteger Portable = A.PolyMulMod(B, F);
      const TBigInteger PortableSquare = A.PolyMulMod(TBigInteger(A), F);
      const TBigInteger Square = A.PolySquareMod(F);
      EXPECT_TRUE(Fast.IsEqual(Portable)) << "m=" << M << " seed " << Seed << " round " << Round;
      EXPECT_TRUE(FastSquare.IsEqual(Square)) << "m=" << M << " seed " << Seed << " round " << Round;
      EXPECT_TRUE(PortableSquare.IsEqual(Square)) << "m=" << M << " seed " << Seed << " round " << Round;
    }
  }
  SetCipherAcceleration(Saved);
}

TEST(BigIntegerPoly, Xor) {
  TBigInteger A = H("123456789ABCDEF0");
  // A value XORed with itself must shrink to one zero word. XorInPlace then grows S to four words
  // for the 97-bit operand, where 5 xor F gives A in the lowest digit.
  TBigInteger Z = A.XorBits(A);
  EXPECT_EQ(Z.GetUsedLength(), 1);
  EXPECT_EQ(Z.ToString(), "0");
  TBigInteger S = H("5");
  S.XorInPlace(H("100000000000000000000000F"));
  EXPECT_EQ(S.GetUsedLength(), 4);
  EXPECT_EQ(S.ToStringRadix(16), "100000000000000000000000A");
}

}  // namespace
