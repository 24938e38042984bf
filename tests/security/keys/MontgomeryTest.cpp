#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"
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

// ---- Against Python's pow() ------------------------------------------------

namespace {

// A fixed random start repeats every run; ACCESS_MONTGOMERY_SEED picks
// another by hand.
uint64_t MontgomerySeed() {
  const char* S = std::getenv("ACCESS_MONTGOMERY_SEED");
  return S ? std::strtoull(S, nullptr, 10) : 20261212u;
}

std::string SeedNote() { return "ACCESS_MONTGOMERY_SEED=" + std::to_string(MontgomerySeed()); }

TBigInteger PowerOfTwo(int32_t Bits) { return TBigInteger::CreateFromInt64(1).ShiftLeft(Bits); }
TBigInteger AllOnes(int32_t Bits) { return PowerOfTwo(Bits).SubtractInt(1); }

// One "base exponent modulus" line a case; the answers come back one a line.
const char* const kPowOracle =
    "import sys\n"
    "for line in open(sys.argv[1]):\n"
    "    b, e, n = (int(x, 16) for x in line.split())\n"
    "    print(format(pow(b, e, n), 'X'))\n";

struct TPowCase {
  TBigInteger Base, Exponent, Modulus, Ours;
  std::string What;
};

// Runs the oracle over the cases and compares; returns false when Python is
// not there (the caller skips).
bool CheckWithPython(const std::vector<TPowCase>& Cases) {
  std::string Input;
  for (const TPowCase& C : Cases)
    Input += C.Base.ToStringRadix(16) + " " + C.Exponent.ToStringRadix(16) + " " + C.Modulus.ToStringRadix(16) + "\n";
  const testtools::TCommandResult R = testtools::RunPython(kPowOracle, Input);
  if (!R.Ok()) return false;
  const std::vector<std::string> Lines = testtools::SplitLines(R.Out);
  EXPECT_EQ(Lines.size(), Cases.size());
  for (size_t i = 0; i < Cases.size() && i < Lines.size(); ++i)
    EXPECT_EQ(Cases[i].Ours.ToStringRadix(16), Lines[i])
        << Cases[i].What << ": " << Cases[i].Base.ToStringRadix(16) << " ^ " << Cases[i].Exponent.ToStringRadix(16)
        << " mod " << Cases[i].Modulus.ToStringRadix(16) << " (" << SeedNote() << ")";
  return true;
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
    }
  }
  // Even moduli go to the big integers' own way.
  for (const TBigInteger& N : {TBigInteger::CreateFromInt64(2), PowerOfTwo(64), AllOnes(1024).SubtractInt(1)}) {
    const TBigInteger B = RandomBits(Rng, 1100), E = RandomBits(Rng, N.BitCount());
    Cases.push_back({B, E, N, SecretModPow(B, E, N), "even modulus"});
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
// than P takes the general way), an unreduced DP, and inputs that are 0, 1,
// n - 1, a multiple of a prime, or above the modulus.
TEST(RSAComputation, AgreesWithPythonPow) {
  if (!testtools::PythonCanRun("pass")) GTEST_SKIP() << "python3 is missing";
  std::mt19937_64 Rng(MontgomerySeed() + 1);
  struct TShape {
    int32_t PBits, QBits;
    int64_t E;
    bool UnreducedDP;
  };
  const TShape Shapes[] = {{512, 512, 65537, false}, {1024, 1024, 65537, false}, {64, 64, 3, false},
                           {200, 72, 65537, false},  {72, 200, 65537, false},    {256, 256, 65537, true}};
  std::vector<TPowCase> Cases;
  for (const TShape& S : Shapes) {
    TScRSAData D = MakeRSA(S.PBits, S.QBits, S.E, Rng);
    if (S.UnreducedDP) D.DP = D.D;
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

// The prepared arithmetic follows the key's values: after new values the
// key signs and decrypts with them, not with the ones it had.
TEST(RSAComputation, FollowsTheKeysValues) {
  keytest::TSeededRandom Random(42);
  TScKey A, B;
  A.Generate(aaRSA, 1024, &Random);
  B.Generate(aaRSA, 1024, &Random);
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

}  // namespace
