// The dedicated P-256 arithmetic (its own reduction, squaring and inversion
// chain, the mulx/adx forms, the comb of base-point multiples, verification
// in one pass) and the mulx/adx form of the general four-limb reduction,
// against the general Montgomery field and the portable curve, on edge
// values and on seeded random ones. ACCESS_EC_SEED picks another start.
#include <gtest/gtest.h>

#include <cstdio>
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
#include "security/asn1/ScECCryptography.h"

namespace {

using namespace ax;
using asn1test::CodeOf;

TBigInteger Hex(const char* Text) { return TBigInteger::CreateFromString(Text, 16); }
TBigInteger Int(int64_t V) { return TBigInteger::CreateFromInt64(V); }
TBigInteger Power(int32_t E) { return Int(1).ShiftLeft(E); }

uint64_t Seed() {
  const char* S = std::getenv("ACCESS_EC_SEED");
  return S ? std::strtoull(S, nullptr, 10) : 20261213u;
}

// A value below Bound, from Rng's bytes.
TBigInteger Below(std::mt19937_64& Rng, const TBigInteger& Bound) {
  TBytes B(size_t((Bound.BitCount() + 7) / 8));
  for (uint8_t& V : B) V = uint8_t(Rng());
  return TBigInteger::CreateFromBytes(B).Modulo(Bound);
}

const TBigInteger& P256() {
  static const TBigInteger P = Hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  return P;
}

// The values where a reduction or a carry goes wrong first: the ends of
// the field, single bits at the places P's form puts its terms, and runs of
// ones.
std::vector<TBigInteger> EdgeValues(const TBigInteger& P) {
  return {Int(0),
          Int(1),
          Int(2),
          P.SubtractInt(1),
          P.SubtractInt(2),
          P.ShiftRight(1),
          Power(255),
          Power(256).Subtract(Power(224)),  // just below P-256's prime
          Power(224).SubtractInt(1),
          Power(192),
          Power(96).SubtractInt(1),
          Power(128).SubtractInt(1),
          Hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551").Modulo(P)};
}

TEST(ECDedicatedField, ProductsAndInversesEqualTheGeneralField) {
  const uint64_t S = Seed();
  std::mt19937_64 Rng(S);
  // P-256's prime has its own reduction; secp256k1's prime and P-256's
  // order take the general one (with mulx/adx under Processor).
  const TBigInteger Primes[] = {P256(), Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F"),
                                Hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551")};
  if (!ECFieldProcessorCode()) std::printf("this processor lacks mulx/adx: Processor is the Dedicated code\n");
  const TECFieldCode Codes[] = {TECFieldCode::General, TECFieldCode::Dedicated, TECFieldCode::Processor};
  for (const TBigInteger& P : Primes) {
    std::vector<TBigInteger> Values = EdgeValues(P);
    for (int I = 0; I < 24; ++I) Values.push_back(Below(Rng, P));
    for (const TBigInteger& A : Values) {
      for (const TBigInteger& B : Values) {
        const TBigInteger Expected = A.Multiply(B).Modulo(P);
        for (const TECFieldCode Code : Codes)
          ASSERT_TRUE(ECFieldProduct(P, Code, A, B).IsEqual(Expected))
              << A.ToStringRadix(16) << " * " << B.ToStringRadix(16) << " code " << int(Code) << " seed " << S;
      }
      if (A.IsZero()) continue;
      const TBigInteger Inverse = ECFieldInverse(P, TECFieldCode::General, A);
      EXPECT_TRUE(Inverse.Multiply(A).Modulo(P).IsEqual(Int(1))) << A.ToStringRadix(16) << " seed " << S;
      for (const TECFieldCode Code : {TECFieldCode::Dedicated, TECFieldCode::Processor})
        EXPECT_TRUE(ECFieldInverse(P, Code, A).IsEqual(Inverse))
            << A.ToStringRadix(16) << " code " << int(Code) << " seed " << S;
    }
  }
  for (const TECFieldCode Code : Codes) {
    EXPECT_EQ(CodeOf([&] { ECFieldProduct(P256(), Code, P256(), Int(1)); }), seInvalidInputArgs);
    EXPECT_EQ(CodeOf([&] { ECFieldInverse(P256(), Code, Int(-1)); }), seInvalidInputArgs);
  }
}

// A P-256 curve object made with the portable code: the general field.
std::unique_ptr<TScECCryptographyBI> PortableP256() {
  const bool Saved = SetCipherAcceleration(false);
  auto C = CreateECCryptography(secp256r1);
  SetCipherAcceleration(Saved);
  return C;
}

// A P-256 curve object with the dedicated field but without the mulx/adx
// forms: what a processor without those instructions runs.
std::unique_ptr<TScECCryptographyBI> DedicatedP256() {
  const bool Saved = SetECFieldProcessorCode(false);
  auto C = CreateECCryptography(secp256r1);
  SetECFieldProcessorCode(Saved);
  return C;
}

// The fast and the portable P-256 curve objects, a seeded generator and a
// private key from it.
struct TFastAndPortable {
  const uint64_t S = Seed();
  std::mt19937_64 Rng{S};
  std::unique_ptr<TScECCryptographyBI> Fast = CreateECCryptography(secp256r1), Portable = PortableP256();
  const TBigInteger& N = Fast->N;
  const TBigInteger D = Below(Rng, N.SubtractInt(1)).AddInt(1);
};

void ExpectSamePoint(const TScCustomECPoint& A, const TScCustomECPoint& B, const std::string& What) {
  const auto& PA = static_cast<const TScECPointBI&>(A);
  const auto& PB = static_cast<const TScECPointBI&>(B);
  EXPECT_TRUE(PA.X.IsEqual(PB.X) && PA.Y.IsEqual(PB.Y) && PA.Z.IsEqual(PB.Z)) << What;
}

TEST(ECDedicatedField, CurveMultiplesEqualThePortableCurve) {
  const uint64_t S = Seed();
  std::mt19937_64 Rng(S);
  auto Fast = CreateECCryptography(secp256r1);
  auto Dedicated = DedicatedP256();
  auto Portable = PortableP256();
  const TBigInteger& N = Fast->N;
  TScECData Key;
  Fast->GenerateKeyPair(Key, nullptr);
  std::vector<TBigInteger> Scalars = {Int(1),          Int(2),         Int(3),       Int(16),
                                      N.SubtractInt(1), N.SubtractInt(2), N.ShiftRight(1), N.AddInt(1),
                                      Power(256).SubtractInt(1)};
  for (int I = 0; I < 12; ++I) Scalars.push_back(Below(Rng, N));
  for (const TBigInteger& K : Scalars) {
    const std::string What = K.ToStringRadix(16) + " seed " + std::to_string(S);
    // From the base-point table and by the general windows.
    const auto Expected = Portable->MulPoint(&Portable->G, K);
    const auto ExpectedQ = Portable->MulPoint(Key.PublicPoint.get(), K);
    for (TScECCryptographyBI* C : {Fast.get(), Dedicated.get()}) {
      ExpectSamePoint(*C->MulPoint(&C->G, K), *Expected, "G * " + What);
      ExpectSamePoint(*C->MulPoint(Key.PublicPoint.get(), K), *ExpectedQ, "Q * " + What);
    }
  }
  // Multiples at infinity are refused the same way.
  for (const TBigInteger& K : {Int(0), N}) {
    EXPECT_EQ(CodeOf([&] { Fast->MulPoint(&Fast->G, K); }), sePointInfinitive);
    EXPECT_EQ(CodeOf([&] { Dedicated->MulPoint(&Dedicated->G, K); }), sePointInfinitive);
    EXPECT_EQ(CodeOf([&] { Portable->MulPoint(&Portable->G, K); }), sePointInfinitive);
  }
}

// Hands out the given nonces, one per draw of 32 bytes.
class TGivenNonces : public IScRandom {
 public:
  explicit TGivenNonces(std::vector<TBigInteger> Nonces) : Nonces_(std::move(Nonces)) {}
  void AddRef() noexcept override {}
  void Release() noexcept override {}
  void Randomize(const TBytes&) override {}
  void Random(TBytes& Buffer, int32_t Offset, int32_t Count) override { Random(Buffer.data() + Offset, Count); }
  void Random(uint8_t* Buffer, int32_t Count) override {
    const TBytes B = Nonces_.at(Next_++).ToBytesLength(Count);
    std::copy(B.begin(), B.end(), Buffer);
  }

 private:
  std::vector<TBigInteger> Nonces_;
  size_t Next_ = 0;
};

// With the same nonce the fast signing (the comb, the two inversions side
// by side) and the portable one give the same bytes: on the nonces at the
// ends of the range (N - 1 meets the point at infinity inside the comb's
// sum) and on digests at and above the order.
TEST(ECDedicatedField, SignaturesWithTheSameNonceAreTheSame) {
  TFastAndPortable Two;
  auto& Rng = Two.Rng;
  auto &Fast = Two.Fast, &Portable = Two.Portable;
  const auto S = Two.S;
  const TBigInteger &N = Two.N, &D = Two.D;
  auto Dedicated = DedicatedP256();
  std::vector<TBigInteger> Nonces = {Int(1), Int(2), N.SubtractInt(1), N.SubtractInt(2), N.ShiftRight(1)};
  for (int I = 0; I < 4; ++I) Nonces.push_back(Below(Rng, N.SubtractInt(1)).AddInt(1));
  const TBytes Digests[] = {N.ToBytesLength(32), TBytes(32, 0xFF), TBytes(32, 0), TBytes(32, 0x5A)};
  for (const TBigInteger& K : Nonces) {
    for (const TBytes& Digest : Digests) {
      TGivenNonces FastNonce({K}), DedicatedNonce({K}), PortableNonce({K});
      TBytes FastSig, DedicatedSig, PortableSig;
      Fast->Sign(FastSig, Digest, D, &FastNonce);
      Dedicated->Sign(DedicatedSig, Digest, D, &DedicatedNonce);
      Portable->Sign(PortableSig, Digest, D, &PortableNonce);
      const std::string What = "k " + K.ToStringRadix(16) + " digest " + std::to_string(Digest[0]) + " seed " +
                               std::to_string(S);
      EXPECT_EQ(FastSig, PortableSig) << What;
      EXPECT_EQ(DedicatedSig, PortableSig) << What;
    }
  }
}

// The comb of multiples is P-256's base point's alone: a curve on the same
// field with another base point (here 2G) keeps to its own multiples.
TEST(ECDedicatedField, AnotherBasePointOnTheSameFieldKeepsItsOwnMultiples) {
  // P-256's base point has its comb; P-384's goes through the tables shared
  // by every object of a curve, which must not serve another generator.
  for (const TScECName Name : {secp256r1, secp384r1}) {
    auto Standard = CreateECCryptography(Name);
    const TBigInteger& N = Standard->N;
    const auto Twice = Standard->MulPoint(&Standard->G, Int(2));
    const auto& T2 = static_cast<const TScECPointBI&>(*Twice);
    const std::string Gx = T2.X.ToStringRadix(16), Gy = T2.Y.ToStringRadix(16);
    TScECParameters Params = TCipherSuites::ECParameters(Name);
    Params.Gx = Gx.c_str();
    Params.Gy = Gy.c_str();
    TScECCryptographyFp Other(Params);
    Other.Prepare();
    for (const TBigInteger& K : {Int(1), Int(3), N.SubtractInt(1), N.ShiftRight(1).AddInt(5)}) {
      const std::string What = std::to_string(N.BitCount()) + "-bit curve, 2G * " + K.ToStringRadix(16);
      ExpectSamePoint(*Other.MulPoint(&Other.G, K), *Standard->MulPoint(&Standard->G, K.ShiftLeft(1).Modulo(N)),
                      What);
    }
  }
}

// U1 * G + U2 * Q in one pass against the sum of two multiplications, on
// the cases where its additions meet equal points (a doubling) or opposite
// ones (the point at infinity).
TEST(ECDedicatedField, VerificationSumsEqualTheGeneralOnes) {
  TFastAndPortable Two;
  auto& Rng = Two.Rng;
  auto &Fast = Two.Fast, &Portable = Two.Portable;
  const auto S = Two.S;
  const TBigInteger &N = Two.N, &D = Two.D;
  const auto Q = Fast->MulPoint(&Fast->G, D);
  const auto& QP = static_cast<const TScECPointBI&>(*Q);
  const TBigInteger K = Below(Rng, N.SubtractInt(1)).AddInt(1);
  struct TCase {
    const char* Name;
    TBigInteger U1;
    const TScECPointBI* Point;
    TBigInteger U2;
  };
  std::vector<TCase> Cases = {
      {"equal terms", K, &Fast->G, K},
      {"opposite terms", K, &Fast->G, N.Subtract(K)},
      {"no first term", Int(0), &QP, K},
      {"no second term", K, &QP, Int(0)},
      {"ones", Int(1), &QP, Int(1)},
      // The largest digits of G's wider form, 127 and -127: the last of its
      // multiples, added and taken off.
      {"largest digit", Int(127), &QP, K},
      {"largest negative digit", Int(385), &QP, K},
      {"order less one", N.SubtractInt(1), &QP, K},
  };
  for (int I = 0; I < 8; ++I) Cases.push_back({"random", Below(Rng, N), &QP, Below(Rng, N)});
  for (const TCase& C : Cases) {
    const bool IsG = C.Point == &Fast->G;
    // The discrete logarithm of the sum is known: U1 + U2 * log(Point).
    const TBigInteger Log = C.U1.Add(C.U2.Multiply(IsG ? Int(1) : D)).Modulo(N);
    const std::string What = std::string(C.Name) + " seed " + std::to_string(S);
    if (Log.IsZero()) {
      for (const TBigInteger& R : {Int(0), Int(1)}) {
        EXPECT_FALSE(Fast->CombinationMatches(C.U1, *C.Point, C.U2, R)) << What;
        EXPECT_FALSE(Portable->CombinationMatches(C.U1, *C.Point, C.U2, R)) << What;
      }
      continue;
    }
    const TBigInteger R = static_cast<TScECPointBI&>(*Fast->MulPoint(&Fast->G, Log)).X.Modulo(N);
    for (TScECCryptographyBI* E : {Fast.get(), Portable.get()}) {
      EXPECT_TRUE(E->CombinationMatches(C.U1, *C.Point, C.U2, R)) << What;
      EXPECT_TRUE(E->TScECCryptographyBI::CombinationMatches(C.U1, *C.Point, C.U2, R)) << What;
      EXPECT_FALSE(E->CombinationMatches(C.U1, *C.Point, C.U2, R.AddInt(1).Modulo(N))) << What;
    }
  }
  // Signatures cross between the two, on digests whose integer is the
  // order itself (zero modulo it), above it, zero, and an ordinary one.
  const TBytes Digests[] = {N.ToBytesLength(32), TBytes(32, 0xFF), TBytes(32, 0),
                            CipherFactory::CreateHash(haSHA2_256)->ComputeHash(TBytes{'x'})};
  for (const TBytes& Digest : Digests) {
    TBytes Sig;
    Fast->Sign(Sig, Digest, D);
    EXPECT_TRUE(Portable->Verify(Digest, Sig, Q.get())) << int(Digest[0]) << " seed " << S;
    Portable->Sign(Sig, Digest, D);
    EXPECT_TRUE(Fast->Verify(Digest, Sig, Q.get())) << int(Digest[0]) << " seed " << S;
  }
}

}  // namespace
