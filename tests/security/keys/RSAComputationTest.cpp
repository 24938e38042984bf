// The exponentiation of the key operations: the secret-exponent power and
// RSA by the Chinese remainder theorem, against Python's pow().
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRCipher.h"
#include "crypto/PowTestTools.h"
#include "crypto/ScConsts.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScMontgomery.h"

using namespace ax;
using namespace powtest;
using testtools::MessageOf;

namespace {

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

// ---- RSA by the Chinese remainder theorem ----------------------------------

TScRSAData MakeRSA(int32_t PBits, int32_t QBits, int64_t E, std::mt19937_64& Rng) {
  const TBigIntegerRandomFunc Random = [&Rng](uint8_t* B, size_t N) {
    for (size_t i = 0; i < N; ++i) B[i] = uint8_t(Rng());
  };
  for (;;) {
    TScRSAData D;
    D.P = TBigInteger::GenerateProbablePrime(PBits, 20, Random);
    D.Q = TBigInteger::GenerateProbablePrime(QBits, 20, Random);
    if (D.P == D.Q) continue;
    D.PubExp = TBigInteger::CreateFromInt64(E);
    const TBigInteger Phi = D.P.SubtractInt(1).Multiply(D.Q.SubtractInt(1));
    if (D.PubExp.Gcd(Phi) != TBigInteger::CreateFromInt64(1)) continue;
    D.PubMod = D.P.Multiply(D.Q);
    D.D = D.PubExp.ModInverse(Phi);
    D.U = D.Q.ModInverse(D.P);
    D.DP = D.D.Modulo(D.P.SubtractInt(1));
    D.DQ = D.D.Modulo(D.Q.SubtractInt(1));
    return D;
  }
}

// Private and public operations against pow(c, d, n) and pow(c, e, n) for
// keys with P above or below Q, one-limb primes, unbalanced primes (Q wider
// than P takes the general way), primes of different widths whose powers
// the vector path takes together, one after the other, or only one of,
// an unreduced DP or coefficient, and inputs
// that are 0, 1, n - 1, a multiple of a prime, or above the modulus.
TEST(RSAComputation, AgreesWithPythonPow) {
  if (!testtools::PythonCanRun("pass")) GTEST_SKIP() << "python3 is missing";
  std::mt19937_64 Rng(MontgomerySeed() + 1);
  struct TShape {
    int32_t PBits, QBits;
    int64_t E;
    bool UnreducedDP, UnreducedU;
  };
  const TShape Shapes[] = {{512, 512, 65537, false, false}, {1024, 1024, 65537, false, false},
                           {64, 64, 3, false, false},       {200, 72, 65537, false, false},
                           {72, 200, 65537, false, false},  {256, 256, 65537, true, false},
                           {256, 256, 65537, false, true},  {1024, 1000, 65537, false, false},
                           {1040, 1024, 65537, false, false}, {600, 300, 65537, false, false}};
  std::vector<TPowCase> Cases;
  for (const TShape& S : Shapes) {
    TScRSAData D = MakeRSA(S.PBits, S.QBits, S.E, Rng);
    if (S.UnreducedDP) D.DP = D.D;
    if (S.UnreducedU) D.U = D.U.Add(D.P);
    const TRSAComputation R(D);
    ASSERT_TRUE(R.Matches(D));
    const std::string What = std::to_string(S.PBits) + "/" + std::to_string(S.QBits) + " bits";
    const int32_t K = (D.PubMod.BitCount() + 7) / 8 * 8;
    for (const TBigInteger& C : {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1),
                                 D.PubMod.SubtractInt(1), D.P, D.Q.MultiplyInt(3), AllOnes(K),
                                 RandomBits(Rng, K).Modulo(D.PubMod), RandomBits(Rng, K).Modulo(D.PubMod)}) {
      Cases.push_back({C, D.D, D.PubMod, R.Private(C), What + ", private"});
      Cases.push_back({C, D.PubExp, D.PubMod, R.Public(C), What + ", public"});
    }
    TScRSAData Other = D;
    Other.DQ = Other.DQ.AddInt(2);
    EXPECT_FALSE(R.Matches(Other)) << What;
  }
  ASSERT_TRUE(CheckWithPython(Cases));
}

// A signature whose CRT halves disagree (a damaged DP or coefficient stands
// for a fault during the computation) is not handed out.
TEST(RSAComputation, FaultySignatureIsHeldBack) {
  keytest::TSeededRandom Random(41);
  TScKey K;
  K.Generate(aaRSA, 1024, &Random);
  const TScRSAData Good = K.RSAData();
  const TBytes Msg{'m'};
  TBytes Sig;
  struct TDamage {
    const char* What;
    TBigInteger TScRSAData::*Field;
  };
  for (const TDamage& Damage : {TDamage{"DP", &TScRSAData::DP}, TDamage{"DQ", &TScRSAData::DQ},
                                TDamage{"U", &TScRSAData::U}}) {
    TScRSAData Bad = Good;
    Bad.*Damage.Field = (Bad.*Damage.Field).AddInt(2);
    K.SetRSAData(Bad);
    EXPECT_EQ(MessageOf<EScError>([&] { K.Sign(Sig, Msg, haSHA2_256); }),
              "An error occurred when signing data: verification failed")
        << Damage.What;
  }
  K.SetRSAData(Good);
  K.Sign(Sig, Msg, haSHA2_256);
  EXPECT_TRUE(K.Verify(Msg, Sig, haSHA2_256));
}

// The same for decryption: a result whose CRT halves disagree gives a
// prime as the gcd of its difference from the right one and n, so it never
// leaves the key, whatever the padding; with the right values the block
// decrypts again.
TEST(RSAComputation, FaultyDecryptionIsHeldBack) {
  keytest::TSeededRandom Random(44);
  TScKey K;
  K.Generate(aaRSA, 1024, &Random);
  const TScRSAData Good = K.RSAData();
  TBytes Block(size_t(K.KeySize()), 0x41);
  Block[0] = 0;
  TBytes Enc, Dec;
  K.Encrypt(Enc, Block, TScPaddingMode::pmNone);
  for (TBigInteger TScRSAData::*Field : {&TScRSAData::DP, &TScRSAData::DQ, &TScRSAData::U}) {
    TScRSAData Bad = Good;
    Bad.*Field = (Bad.*Field).AddInt(2);
    K.SetRSAData(Bad);
    for (TScPaddingMode Padding : {TScPaddingMode::pmNone, TScPaddingMode::pmPKCS2}) {
      Dec.clear();
      EXPECT_EQ(MessageOf<EScError>([&] { K.Decrypt(Dec, Enc, Padding); }),
                "An error occurred when encrypting data: verification failed");
      EXPECT_TRUE(Dec.empty());
    }
    TBytes Secret(48, 0xEE);
    EXPECT_EQ(MessageOf<EScError>([&] { K.DecryptPKCS1Masked(Secret, Enc); }),
              "An error occurred when encrypting data: verification failed");
    EXPECT_EQ(Secret, TBytes(48, 0xEE));
  }
  K.SetRSAData(Good);
  K.Decrypt(Dec, Enc, TScPaddingMode::pmNone);
  EXPECT_EQ(Dec, Block);
}

// Two 1024-bit RSA keys from a generator seeded with Seed.
void GenerateTwoKeys(int Seed, TScKey& A, TScKey& B) {
  keytest::TSeededRandom Random(Seed);
  A.Generate(aaRSA, 1024, &Random);
  B.Generate(aaRSA, 1024, &Random);
}

// The prepared arithmetic follows the key's values: after new values the
// key signs and decrypts with them, not with the ones it had.
TEST(RSAComputation, FollowsTheKeysValues) {
  TScKey A, B;
  GenerateTwoKeys(42, A, B);
  const TBytes Msg{'m'};
  TBytes Sig, Enc, Dec;
  A.Sign(Sig, Msg, haSHA2_256);
  A.SetRSAData(B.RSAData());
  A.Sign(Sig, Msg, haSHA2_256);
  EXPECT_TRUE(B.Verify(Msg, Sig, haSHA2_256));
  B.Encrypt(Enc, Msg, TScPaddingMode::pmPKCS2);
  A.Decrypt(Dec, Enc, TScPaddingMode::pmPKCS2);
  EXPECT_EQ(Dec, Msg);
}

// A copy of a private key shares its source's prepared arithmetic, yet each
// signs with its own values: a copy keeps those it was made with when the
// source takes others, takes new ones when assigned again, and copies used
// on several threads at once all sign right.
TEST(RSAComputation, CopiesSignWithTheirOwnValues) {
  TScKey A, B;
  GenerateTwoKeys(43, A, B);
  const TBytes Msg{'m'};
  TBytes Sig;
  TScKey Early;
  Early.Assign(&A);
  A.SetRSAData(B.RSAData());
  TScKey Late;
  Late.Assign(&A);
  Early.Sign(Sig, Msg, haSHA2_256);
  EXPECT_TRUE(Early.Verify(Msg, Sig, haSHA2_256));
  EXPECT_FALSE(B.Verify(Msg, Sig, haSHA2_256)) << "the copy signed with its source's new values";
  Late.Sign(Sig, Msg, haSHA2_256);
  EXPECT_TRUE(B.Verify(Msg, Sig, haSHA2_256));
  Early.Assign(&B);
  Early.Sign(Sig, Msg, haSHA2_256);
  EXPECT_TRUE(B.Verify(Msg, Sig, haSHA2_256));

  const int Uses = TRSAComputation::kBlindingUses + 3;
  std::vector<std::string> Wrong(4);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      TScKey Copy;
      Copy.Assign(&B);
      for (int I = 0; I < Uses; ++I) {
        const TBytes M{uint8_t(T), uint8_t(I)};
        TBytes S;
        Copy.Sign(S, M, haSHA2_256);
        if (!Copy.Verify(M, S, haSHA2_256) && Wrong[size_t(T)].empty()) Wrong[size_t(T)] = std::to_string(I);
      }
    });
  for (std::thread& T : Threads) T.join();
  for (int T = 0; T < 4; ++T) EXPECT_EQ(Wrong[size_t(T)], "") << "thread " << T;
}

// The private and public operations of a 2048-bit and a 3072-bit key give
// the same on the vector path (the primes' powers interleaved) as on the
// portable one, and undo each other.
TEST(RSAComputation, VectorAndPortablePathsAgree) {
  keytest::TSeededRandom Random(43);
  std::mt19937_64 Rng(MontgomerySeed() + 2);
  for (int32_t Bits : {2048, 3072}) {
    TScKey K;
    K.Generate(aaRSA, Bits, &Random);
    const TScRSAData D = K.RSAData();
    const bool Saved = SetCipherAcceleration(false);
    const TRSAComputation Portable(D);
    SetCipherAcceleration(true);
    const TRSAComputation Fast(D);
    SetCipherAcceleration(Saved);
    for (const TBigInteger& C : {TBigInteger::CreateFromInt64(0), TBigInteger::CreateFromInt64(1),
                                 D.PubMod.SubtractInt(1), D.Q, RandomBits(Rng, Bits).Modulo(D.PubMod)}) {
      const TBigInteger M = Fast.Private(C);
      EXPECT_EQ(M.ToString(), Portable.Private(C).ToString()) << Bits << " bits, private";
      EXPECT_EQ(Fast.Public(M).ToString(), C.ToString()) << Bits << " bits, public";
      EXPECT_EQ(Portable.Public(M).ToString(), C.ToString()) << Bits << " bits, public";
    }
  }
}

// Private operations blind their input with a pair (r^e, r^-1) that is
// squared after each and drawn anew every kBlindingUses: results stay right
// across the renewals, and when threads share one key's computation.
TEST(RSAComputation, BlindedResultsHoldAcrossRenewalsAndThreads) {
  std::mt19937_64 Rng(MontgomerySeed() + 5);
  for (const std::pair<int32_t, int32_t>& Bits : {std::pair{512, 512}, {520, 500}}) {
    const TScRSAData D = MakeRSA(Bits.first, Bits.second, 65537, Rng);
    const TRSAComputation R(D);
    const int32_t Width = D.PubMod.BitCount();
    const int Uses = 2 * TRSAComputation::kBlindingUses + 3;
    std::vector<TBigInteger> Inputs;
    for (int I = 0; I < 4 * Uses; ++I) Inputs.push_back(RandomBits(Rng, Width).Modulo(D.PubMod));
    std::vector<std::string> Wrong(4);
    std::vector<std::thread> Threads;
    for (int T = 0; T < 4; ++T)
      Threads.emplace_back([&, T] {
        for (int I = T * Uses; I < (T + 1) * Uses; ++I)
          if (R.Public(R.Private(Inputs[size_t(I)])) != Inputs[size_t(I)] && Wrong[size_t(T)].empty())
            Wrong[size_t(T)] = Inputs[size_t(I)].ToStringRadix(16);
      });
    for (std::thread& T : Threads) T.join();
    for (int T = 0; T < 4; ++T) EXPECT_EQ(Wrong[size_t(T)], "") << Bits.first << "/" << Bits.second << " bits, thread " << T;
    // The same input twice gives the same result under different blindings.
    const TBigInteger C = Inputs[0];
    EXPECT_EQ(R.Private(C), R.Private(C));
  }
}

// The time of a private operation does not show how the input compares with
// the secret primes (a division by a prime ends at once for an input below
// it): a fixed input below both primes against random inputs below the
// modulus, by Welch's t-test. ACCESS_TIMING_RUNS (a soak) adds a 2048-bit
// key to the short one.
TEST(RSAComputation, InputDoesNotShowInPrivateTimeByWelchTest) {
  std::mt19937_64 Rng(MontgomerySeed() + 6);
  std::vector<int32_t> Halves = {256};
  if (std::getenv("ACCESS_TIMING_RUNS")) Halves.push_back(1024);
  for (int32_t Half : Halves) {
    const TScRSAData D = MakeRSA(Half, Half, 65537, Rng);
    const TRSAComputation R(D);
    // The input's bytes at the modulus's length, the fixed one picked by mask
    // over a random draw made for both classes, then made a number the same
    // way for both.
    const int32_t Length = (D.PubMod.BitCount() + 7) / 8;
    const TBytes Low = (D.P.LessThan(D.Q) ? D.P : D.Q).ShiftRight(3).ToBytesLength(Length);
    TBigInteger C;
    const testtools::TTimingTTestResult T = WelchTimes(
                         "RSA-" + std::to_string(2 * Half) + " private operation, input below the primes against random ones",
                         300,
                         [&](bool Fixed) {
                           TBytes Input = RandomBits(Rng, 2 * Half).Modulo(D.PubMod).ToBytesLength(Length);
                           testtools::ChooseByClass(Fixed, Input, Low);
                           C = TBigInteger::CreateFromBytes(Input);
                         },
                         [&] { R.Private(C); });
    EXPECT_FALSE(T.Shows(5)) << 2 * Half << " bits: t = " << T.T << ", means " << T.Difference() * 100
                             << "% apart";
  }
}

}  // namespace
