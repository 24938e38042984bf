// The fixed-width arithmetic of the binary curves against the polynomial
// operations of the big integers, and the ladder's multiples against the
// general scalar multiplication (width-4 windows over López-Dahab or affine
// formulas), on every binary curve of the table, with the carry-less
// multiply instruction and without. Edge values and seeded random ones;
// ACCESS_EC_SEED picks another start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "crypto/CRRandom.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScECBinaryField.h"
#include "security/asn1/ScECCryptography.h"

namespace {

using namespace ax;
using asn1test::CodeOf;

TBigInteger Int(int64_t V) { return TBigInteger::CreateFromInt64(V); }
TBigInteger Power(int32_t E) { return Int(1).ShiftLeft(E); }

uint64_t Seed() {
  const char* S = std::getenv("ACCESS_EC_SEED");
  return S ? std::strtoull(S, nullptr, 10) : 20261213u;
}

// Bits random bits.
TBigInteger RandomBits(std::mt19937_64& Rng, int32_t Bits) {
  TBytes B(size_t((Bits + 7) / 8));
  for (uint8_t& V : B) V = uint8_t(Rng());
  return TBigInteger::CreateFromBytes(B).ShiftRight(int32_t(B.size()) * 8 - Bits);
}

std::vector<TScECName> BinaryCurves() {
  std::vector<TScECName> R;
  for (int I = 0; I < ScECNameCount; ++I)
    if (TCipherSuites::ECParameters(TScECName(I)).CryptographyClass == ecF2m) R.push_back(TScECName(I));
  return R;
}

std::string NameOf(TScECName Name) { return std::to_string(int(Name)); }

// The values where a product's reduction goes wrong first: the ends of the
// field, the top bit and the bits at the limb boundaries, runs of ones.
std::vector<TBigInteger> EdgeValues(int32_t M) {
  std::vector<TBigInteger> V = {Int(0), Int(1), Int(2), Power(M).SubtractInt(1), Power(M - 1),
                                Power(M - 1).AddInt(1), Power(M - 1).SubtractInt(1), Power(M).SubtractInt(1).ShiftRight(1)};
  for (int32_t Bit = 63; Bit < M; Bit += 64) {
    V.push_back(Power(Bit));
    V.push_back(Power(Bit + 1).SubtractInt(1));
  }
  return V;
}

TEST(ECBinaryField, ProductsSquaresAndInversesEqualThePolynomialOnes) {
  const uint64_t S = Seed();
  std::mt19937_64 Rng(S);
  for (TScECName Name : BinaryCurves()) {
    auto C = CreateECCryptography(Name);
    const auto F = TBinaryCurveField::Make(C->P, C->A, C->B);
    ASSERT_TRUE(F) << NameOf(Name);
    const int32_t M = F->Degree();
    std::vector<TBigInteger> Values = EdgeValues(M);
    for (int I = 0; I < 10; ++I) Values.push_back(RandomBits(Rng, M));
    for (int I = 0; I < 3; ++I) Values.push_back(RandomBits(Rng, M).OrBits(Power(M - 1)));
    for (bool Clmul : {true, false}) {
      const std::string Path = Clmul ? " clmul" : " portable";
      for (const TBigInteger& X : Values) {
        const std::string What = NameOf(Name) + Path + " x " + X.ToStringRadix(16) + " seed " + std::to_string(S);
        for (const TBigInteger& Y : Values)
          ASSERT_TRUE(F->Product(X, Y, Clmul).IsEqual(X.PolyMulMod(Y, C->P))) << What << " y " << Y.ToStringRadix(16);
        ASSERT_TRUE(F->Square(X, Clmul).IsEqual(X.PolySquareMod(C->P))) << What;
        if (X.IsZero()) {
          EXPECT_TRUE(F->Inverse(X, Clmul).IsZero()) << What;
          continue;
        }
        const TBigInteger Inverse = F->Inverse(X, Clmul);
        ASSERT_TRUE(Inverse.IsEqual(X.PolyInverseMod(C->P))) << What;
      }
    }
    // Elements are below x^m.
    EXPECT_EQ(CodeOf([&] { F->Product(Power(M), Int(1), true); }), seInvalidInputArgs);
    EXPECT_EQ(CodeOf([&] { F->Square(Int(-1), false); }), seInvalidInputArgs);
  }
}

// The word-wise reduction needs a whole word between x^m and the next term:
// other polynomials have no fixed-width field, and their curves keep to the
// general arithmetic.
TEST(ECBinaryField, ShapesWithoutAFixedWidthForm) {
  const TBigInteger One = Int(1);
  struct TCase {
    const char* What;
    TBigInteger F;
    bool Made;
  };
  const TCase Cases[] = {
      {"x^163 + x^7 + x^6 + x^3 + 1", Power(163).OrBits(Int(0xC9)), true},
      {"x^113 + x^9 + 1 (two limbs)", Power(113).OrBits(Int(0x201)), true},
      {"x^5 + x^2 + 1 (below two limbs)", Int(0x25), false},
      {"x^163 + x^100 + 1 (a term within 64 of the top)", Power(163).OrBits(Power(100)).OrBits(One), false},
      {"x^192 + x^7 + 1 (degree a multiple of 64)", Power(192).OrBits(Int(0x81)), false},
      {"x^163 + x^7 + x^6 + x^3 + x (no constant term)", Power(163).OrBits(Int(0xCA)), false},
      {"x^163 + x^7 + x^3 + 1 (four terms)", Power(163).OrBits(Int(0x89)), false},
      {"x^577 + x^7 + 1 (above nine limbs)", Power(577).OrBits(Int(0x81)), false},
  };
  for (const TCase& C : Cases) EXPECT_EQ(TBinaryCurveField::Make(C.F, One, One) != nullptr, C.Made) << C.What;
  EXPECT_FALSE(TBinaryCurveField::Make(Power(163).OrBits(Int(0xC9)), Power(163), One)) << "A of degree m";
}

// The general scalar multiplication of a binary curve, for comparison: the
// curve object with MulPoint of the base class.
class TGeneralF2m : public TScECCryptographyF2m {
 public:
  explicit TGeneralF2m(TScECName Name) : TScECCryptographyF2m(TCipherSuites::ECParameters(Name)) { Prepare(); }
  std::unique_ptr<TScCustomECPoint> MulPoint(const TScCustomECPoint* Point, const TBigInteger& Scalar) override {
    return TScECCryptographyBI::MulPoint(Point, Scalar);
  }
};

// The multiple or the error it raises, as text for the comparison.
std::string MultipleOf(TScECCryptographyBI& C, const TScECPointBI& P, const TBigInteger& K) {
  try {
    auto R = C.MulPoint(&P, K);
    const auto& Q = static_cast<const TScECPointBI&>(*R);
    return Q.X.ToStringRadix(16) + "," + Q.Y.ToStringRadix(16) + "," + Q.Z.ToStringRadix(16);
  } catch (const EScError& E) {
    return "error " + std::to_string(int(E.ErrorCode));
  }
}

// The same from the field's ladder itself, which the curve object takes
// only for points it finds on the curve.
std::string LadderMultipleOf(const TBinaryCurveField& F, const TScECPointBI& P, const TBigInteger& K, int32_t Bits,
                             bool Clmul) {
  try {
    TBigInteger X, Y;
    F.MultiplyPoint(P.X, P.Y, K, Bits, Clmul, X, Y);
    return X.ToStringRadix(16) + "," + Y.ToStringRadix(16) + ",1";
  } catch (const EScError& E) {
    return "error " + std::to_string(int(E.ErrorCode));
  }
}

TScECPointBI Affine(TScECCryptographyBI& C, const TScECPointBI& P1, const TScECPointBI& P2) {
  TScECPointBI R;
  C.AddPoints(P1, P2, R);
  C.NormalizePoint(R);
  return R;
}

TEST(ECBinaryField, LadderMultiplesEqualTheGeneralOnes) {
  const uint64_t S = Seed();
  std::mt19937_64 Rng(S);
  for (TScECName Name : BinaryCurves()) {
    auto Fast = CreateECCryptography(Name);
    TGeneralF2m General(Name);
    const TBigInteger& N = Fast->N;
    TScECData Key;
    Fast->GenerateKeyPair(Key, nullptr);
    struct TPoint {
      std::string What;
      TScECPointBI P;
    };
    std::vector<TPoint> Points = {{"G", Fast->G}, {"Q", static_cast<const TScECPointBI&>(*Key.PublicPoint)}};
    // On the curves with a = 0 and b = 1, (1, 0) has order four (its double
    // is (0, 1), of order two, which the ladder cannot take: x = 0); G +
    // (1, 0) has order 4N, and its ladder passes through x = 0 at 2N.
    const bool OrderFour = Fast->A.IsZero() && Fast->B.IsEqual(Int(1));
    if (OrderFour) {
      const TScECPointBI Four(Int(1), Int(0), Int(1)), Two(Int(0), Int(1), Int(1));
      ASSERT_TRUE(Fast->IsOnCurve(Four) && Fast->IsOnCurve(Two));
      Points.push_back({"(0, 1)", Two});
      Points.push_back({"(1, 0)", Four});
      Points.push_back({"G + (1, 0)", Affine(*Fast, Fast->G, Four)});
    }
    std::vector<TBigInteger> Scalars = {Int(0),           Int(1),           Int(2),         Int(3),
                                        Int(4),           N.SubtractInt(1), N.SubtractInt(2), N,
                                        N.AddInt(1),      N.ShiftLeft(1),   N.ShiftLeft(1).AddInt(1),
                                        N.ShiftLeft(2).SubtractInt(1),   N.ShiftLeft(7).AddInt(5)};
    for (int I = 0; I < 3; ++I) Scalars.push_back(RandomBits(Rng, N.BitCount()).Modulo(N));
    const auto F = TBinaryCurveField::Make(Fast->P, Fast->A, Fast->B);
    ASSERT_TRUE(F);
    for (const TPoint& P : Points)
      for (const TBigInteger& K : Scalars) {
        const std::string Expected = MultipleOf(General, P.P, K);
        for (bool Accelerated : {true, false}) {
          const std::string What = NameOf(Name) + " " + P.What + " * " + K.ToStringRadix(16) +
                                   (Accelerated ? "" : " portable") + " seed " + std::to_string(S);
          const bool Saved = SetCipherAcceleration(Accelerated);
          const std::string Got = MultipleOf(*Fast, P.P, K);
          SetCipherAcceleration(Saved);
          EXPECT_EQ(Got, Expected) << What;
          if (!P.P.X.IsZero())
            EXPECT_EQ(LadderMultipleOf(*F, P.P, K, std::max(N.BitCount(), K.BitCount()), Accelerated), Expected)
                << What;
        }
      }
    // The point of order two and a point off the curve take the general
    // code: the same answers.
    const TScECPointBI Off(Int(1), Int(1), Int(1));
    if (!Fast->IsOnCurve(Off))
      for (const TBigInteger& K : {Int(1), Int(6), N.SubtractInt(1)})
        EXPECT_EQ(MultipleOf(*Fast, Off, K), MultipleOf(General, Off, K)) << NameOf(Name);
  }
}

// A signature made on one path verifies on the other: the ladder with and
// without the instruction and the general multiplication. With the same
// random source all three make the same signature.
TEST(ECBinaryField, SignaturesCrossBetweenThePaths) {
  // One generator seeded again before each signature draws the same nonce.
  auto Random = MakeRef<TScRandomLFSR>();
  const uint64_t S = Seed();
  const TBytes RandomSeed(reinterpret_cast<const uint8_t*>(&S), reinterpret_cast<const uint8_t*>(&S) + sizeof S);
  const TBytes Digest = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(TBytes{'x'});
  for (TScECName Name : BinaryCurves()) {
    auto Fast = CreateECCryptography(Name);
    TGeneralF2m General(Name);
    TScECData Key;
    Fast->GenerateKeyPair(Key, nullptr);
    TBytes Signatures[3];
    for (int Path = 0; Path < 3; ++Path) {
      Random->Randomize(RandomSeed);
      const bool Saved = SetCipherAcceleration(Path != 1);
      (Path == 2 ? static_cast<TScECCryptographyBI&>(General) : *Fast)
          .Sign(Signatures[Path], Digest, Key.PrivateKey, Random.Get());
      SetCipherAcceleration(Saved);
    }
    EXPECT_EQ(Signatures[0], Signatures[2]) << NameOf(Name);
    EXPECT_EQ(Signatures[1], Signatures[2]) << NameOf(Name);
    EXPECT_TRUE(General.Verify(Digest, Signatures[0], Key.PublicPoint.get())) << NameOf(Name);
    Fast->Sign(Signatures[0], Digest, Key.PrivateKey);
    EXPECT_TRUE(General.Verify(Digest, Signatures[0], Key.PublicPoint.get())) << NameOf(Name);
    General.Sign(Signatures[2], Digest, Key.PrivateKey);
    for (bool Accelerated : {true, false}) {
      const bool Saved = SetCipherAcceleration(Accelerated);
      EXPECT_TRUE(Fast->Verify(Digest, Signatures[2], Key.PublicPoint.get())) << NameOf(Name);
      SetCipherAcceleration(Saved);
    }
  }
}

}  // namespace
