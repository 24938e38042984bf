// TBigInteger: modular arithmetic, random values and primes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/BigIntegerTestTools.h"
#include "crypto/CRBigInteger.h"
#include "rtl/Exceptions.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;

using bigtest::D;
using bigtest::I64;
using bigtest::ScCodeOf;

// A random source that repeats one byte.
TBigIntegerRandomFunc ConstantRandom(uint8_t Byte) {
  // Every requested byte gets the same value, which makes any result that depends on the random
  // bytes repeatable.
  return [Byte](uint8_t* Buf, size_t N) { std::memset(Buf, Byte, N); };
}

// Restores the unit random generator after a test replaced it.
struct TUnitRandomGuard {
  // Runs when the test body ends, so a replaced generator does not carry over into later tests.
  ~TUnitRandomGuard() { SetBigIntegerRandom(BigIntegerSystemRandom); }
};

TEST(BigIntegerModular, ModPow) {
  // 4^13 mod 497 is 445. The sign of the modulus is ignored, exponent 0 gives 1, and modulus 1
  // gives 0.
  EXPECT_EQ(I64(4).ModPow(I64(13), I64(497)).ToString(), "445");
  EXPECT_EQ(D("123456789").ModPow(I64(0), I64(1000)).ToString(), "1");
  EXPECT_EQ(I64(4).ModPow(I64(13), I64(-497)).ToString(), "445");
  EXPECT_EQ(I64(5).ModPow(I64(3), I64(1)).ToString(), "0");
  // A negative base or exponent is refused with seNotPositiveExponents, while modulus 0 raises
  // EDivByZero.
  EXPECT_EQ(ScCodeOf([] { I64(-4).ModPow(I64(13), I64(497)); }), seNotPositiveExponents);
  EXPECT_EQ(ScCodeOf([] { I64(4).ModPow(I64(-1), I64(497)); }), seNotPositiveExponents);
  EXPECT_THROW(I64(4).ModPow(I64(2), I64(0)), EDivByZero);
}

TEST(BigIntegerModular, BarrettContext) {
  TBigInteger M = D("340282366920938463463374607431768211507");  // 2^128 + 51
  // Until PrepareBarrett is called, ModMul and BarrettReduce refuse this modulus.
  EXPECT_EQ(ScCodeOf([&] { I64(3).ModMul(I64(5), M); }), seInvalidInputArgs);
  EXPECT_EQ(ScCodeOf([&] { I64(3).BarrettReduce(M); }), seInvalidInputArgs);
  M.PrepareBarrett();
  EXPECT_EQ(I64(12345).BarrettReduce(M).ToString(), "12345");
  // (m - 1)^2 is 1 mod m for every m. This is checked for the smallest moduli, one word of all
  // ones, exactly 2^32, and multi-word values.
  for (const char* Ms : {"2", "3", "4294967295", "4294967296", "18446744073709551557",
                         "340282366920938463463374607431768211507"}) {
    TBigInteger m = D(Ms);
    m.PrepareBarrett();
    TBigInteger Sq = m.SubtractInt(1).Multiply(m.SubtractInt(1));
    EXPECT_EQ(Sq.BarrettReduce(m).ToString(), "1") << Ms;
  }
  TBigInteger A = D("98765432109876543210987654321"), B = D("12345678901234567890123456789");
  EXPECT_TRUE(A.ModMul(B, M).IsEqual(A.Multiply(B).Modulo(M)));
  // A value change drops the cached context.
  M.SetBit(200);
  EXPECT_EQ(ScCodeOf([&] { A.ModMul(B, M); }), seInvalidInputArgs);
}

TEST(BigIntegerModular, ModInverse) {
  EXPECT_EQ(I64(3).ModInverse(I64(11)).ToString(), "4");
  EXPECT_EQ(I64(1).ModInverse(I64(97)).ToString(), "1");
  // 3 * 4 = 12, which is 1 mod 11, so -3 has inverse -4, which is 7 mod 11.
  EXPECT_EQ(I64(-3).ModInverse(I64(11)).ToString(), "7");
  // Each pair shares a factor or has a zero operand. A and M are copied into the capture because a
  // lambda cannot capture structured bindings directly before C++20.
  for (auto [A, M] : {std::pair{2, 4}, {6, 3}, {0, 7}})
    EXPECT_EQ(ScCodeOf([&, A = A, M = M] { I64(A).ModInverse(I64(M)); }), seValueHasNoInverse) << A << " " << M;
  EXPECT_EQ(ScCodeOf([] { I64(3).ModInverse(I64(0)); }), seValueHasNoInverse);
}

TEST(BigIntegerRandom, GenerateRandomBits) {
  TBigInteger V;
  // With all-zero random bytes, 32 bits still get their top two bits set, giving C0000000, but 33
  // bits get only bit 32, giving 100000000.
  V.GenerateRandomBits(32, ConstantRandom(0));
  EXPECT_EQ(V.ToStringRadix(16), "C0000000");
  V.GenerateRandomBits(33, ConstantRandom(0));
  EXPECT_EQ(V.ToStringRadix(16), "100000000");
  EXPECT_EQ(V.GetUsedLength(), 2);
  // All-ones bytes still give exactly 33 bits: the bits above the requested count are cleared.
  V.GenerateRandomBits(33, ConstantRandom(0xFF));
  EXPECT_EQ(V.BitCount(), 33);
  V.GenerateRandomBits(1, BigIntegerSystemRandom);
  EXPECT_EQ(V.ToString(), "1");
  for (int Bits : {7, 31, 32, 64, 100}) {
    V.GenerateRandomBits(Bits, BigIntegerSystemRandom);
    EXPECT_EQ(V.BitCount(), Bits);
    // The second-highest bit is checked only when the count is a multiple of 32, the case where
    // the zero-byte result above shows it set.
    if (Bits % 32 == 0) {
      EXPECT_TRUE(V.TestBit(Bits - 2));
    }
  }
  EXPECT_THROW(V.GenerateRandomBits(8, nullptr), Exception);
  EXPECT_EQ(ScCodeOf([&] { V.GenerateRandomBits(0, BigIntegerSystemRandom); }), seInvalidInputArgs);
}

TEST(BigIntegerPrimes, SmallValues) {
  // -7 counts as prime, so the sign is ignored.
  for (int64_t P : std::vector<int64_t>{2, 3, 5, 7, 1999, 2003, -7})
    EXPECT_TRUE(I64(P).IsProbablePrime(20)) << P;
  // 2001 = 3 * 23 * 29; Carmichael numbers fool the Fermat test, not this one.
  for (int64_t C : std::vector<int64_t>{0, 1, 4, 2001, 561, 41041, 825265, 321197185,
                                        5394826801LL, 232250619601LL})
    EXPECT_FALSE(I64(C).IsProbablePrime(20)) << C;
}

TEST(BigIntegerPrimes, WitnessesStayInRange) {
  // Whatever the random bytes, a witness lies in [2, n-2]: a prime is never
  // reported composite, small ones included.
  TUnitRandomGuard Restore;
  for (uint8_t Byte : {0x00, 0xFF, 0x5A}) {
    SetBigIntegerRandom(ConstantRandom(Byte));
    for (int64_t P : std::vector<int64_t>{5, 7, 11, 13, 1999, 2003, 2011, 65537, 4294967291LL})
      EXPECT_TRUE(I64(P).MillerRabinTest(8)) << P << " byte " << int(Byte);
  }
  SetBigIntegerRandom(BigIntegerSystemRandom);
  EXPECT_TRUE(I64(2047).MillerRabinTest(0));  // no rounds: odd values pass
  EXPECT_FALSE(I64(2047).MillerRabinTest(20));  // 23 * 89, a strong pseudoprime to base 2
  EXPECT_FALSE(I64(4).MillerRabinTest(5));
}

TEST(BigIntegerPrimes, NoUnitGeneratorIsAnInternalError) {
  TUnitRandomGuard Restore;
  // With no generator, the call must raise a plain Exception reading "Internal Error". The
  // EScError handler comes first so that this type is reported as a failure.
  SetBigIntegerRandom(nullptr);
  try {
    I64(2003).IsProbablePrime(5);
    ADD_FAILURE() << "no error";
  } catch (const EScError&) {
    ADD_FAILURE() << "an EScError";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Internal Error");
  }
}

TEST(BigIntegerPrimes, GenerateProbablePrime) {
  TBigInteger P = TBigInteger::GenerateProbablePrime(64, 20, BigIntegerSystemRandom);
  // The result has exactly 64 bits, is odd, and has bit 62, the second-highest bit, set.
  EXPECT_EQ(P.BitCount(), 64);
  EXPECT_TRUE(P.IsOdd());
  EXPECT_TRUE(P.TestBit(62));
  // 3 is the only odd two-bit value with its top bit set.
  TBigInteger Q = TBigInteger::GenerateProbablePrime(2, 5, BigIntegerSystemRandom);
  EXPECT_EQ(Q.ToString(), "3");
  EXPECT_EQ(ScCodeOf([] { TBigInteger::GenerateProbablePrime(1, 5, BigIntegerSystemRandom); }),
            seInvalidInputArgs);
  EXPECT_EQ(ScCodeOf([] { TBigInteger::GenerateProbablePrime(0, 5, BigIntegerSystemRandom); }),
            seInvalidInputArgs);
  EXPECT_THROW(TBigInteger::GenerateProbablePrime(64, 5, nullptr), Exception);
}

TEST(BigIntegerPrimes, AgreesWithOpenSsl) {
  const testtools::TCommandResult Gen = testtools::RunCommand("openssl prime -generate -bits 192 2>/dev/null");
  // Skipped when the command printed nothing, as happens when openssl is missing.
  if (Gen.Out.empty()) GTEST_SKIP() << "openssl is not available";
  const std::string S = testtools::ChompLine(Gen.Out);
  TBigInteger P = D(S);
  EXPECT_TRUE(P.IsProbablePrime(20)) << S;
  // Multiplying by 1000000007 turns the same prime into a composite.
  EXPECT_FALSE(P.Multiply(D("1000000007")).IsProbablePrime(20));
}

}  // namespace
