// X25519's two field codes (four 64-bit limbs with mulx/adx, five 51-bit
// limbs) against big-integer arithmetic modulo 2^255 - 19 at the ends of
// their ranges, and the two ladders against each other on the u-coordinates
// where a reduction goes wrong first. ACCESS_EC_SEED picks another start for
// the random values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRBigInteger.h"
#include "crypto/CRCipher.h"
#include "security/asn1/ScCurve25519.h"

namespace {

using namespace ax;
using testtools::HexOf;

uint64_t Seed() {
  const char* S = std::getenv("ACCESS_EC_SEED");
  return S ? std::strtoull(S, nullptr, 10) : 20261213u;
}

TBigInteger Int(int64_t V) { return TBigInteger::CreateFromInt64(V); }
TBigInteger Power(int32_t E) { return Int(1).ShiftLeft(E); }

const TBigInteger& Prime() {
  static const TBigInteger P = Power(255).SubtractInt(19);
  return P;
}

// 32 little-endian bytes of V (below 2^256).
TBytes Bytes32(const TBigInteger& V) {
  TBytes B = V.ToBytesLength(32);
  return TBytes(B.rbegin(), B.rend());
}

// The values where a carry or a fold goes wrong first: the ends of the
// field, its non-canonical forms up to 2^256 - 1 (the four-limb code keeps
// any value below 2^256), the points where the folds by 19 and 38 carry
// out, and full limbs.
std::vector<TBigInteger> EdgeValues() {
  const TBigInteger& P = Prime();
  return {Int(0),
          Int(1),
          Int(2),
          Int(19),
          Int(38),
          Int(121665),
          P.SubtractInt(1),
          P,
          P.AddInt(1),
          Power(255).SubtractInt(1),
          Power(255),
          Power(255).AddInt(18),
          Power(256).SubtractInt(1),
          Power(256).SubtractInt(19),
          Power(256).SubtractInt(38),
          Power(256).SubtractInt(39),
          Power(256).Subtract(P),
          Power(64).SubtractInt(1),
          Power(128).SubtractInt(1),
          Power(192).SubtractInt(1),
          Power(64),
          Power(192),
          Power(256).Subtract(Power(64))};
}

TBigInteger Reference(TX25519FieldOp Op, const TBigInteger& A, const TBigInteger& B) {
  const TBigInteger& P = Prime();
  switch (Op) {
    case TX25519FieldOp::Mul: return A.Multiply(B).Modulo(P);
    case TX25519FieldOp::Sqr: return A.Multiply(A).Modulo(P);
    case TX25519FieldOp::Add: return A.Add(B).Modulo(P);
    case TX25519FieldOp::Sub: return A.Subtract(B).Modulo(P);
    case TX25519FieldOp::MulA24: return A.MultiplyInt(121666).Add(B).Modulo(P);
    case TX25519FieldOp::Invert: return A.Modulo(P).ModPow(P.SubtractInt(2), P);
  }
  return Int(-1);
}

const char* Name(TX25519FieldOp Op) {
  static const char* const Names[] = {"Mul", "Sqr", "Add", "Sub", "MulA24", "Invert"};
  return Names[int(Op)];
}

TEST(Curve25519Field, BothCodesEqualTheBigIntegers) {
  const uint64_t S = Seed();
  std::mt19937_64 Rng(S);
  std::vector<TBigInteger> Values = EdgeValues();
  for (int I = 0; I < 12; ++I) {
    TBytes B(32);
    for (uint8_t& V : B) V = uint8_t(Rng());
    Values.push_back(TBigInteger::CreateFromBytes(B));
  }
  const bool Processor = ECFieldProcessorCode();
  if (!Processor) std::printf("this processor lacks mulx/adx: only the five-limb code is compared\n");
  const TBigInteger Low255 = Power(255);
  for (TX25519FieldOp Op : {TX25519FieldOp::Mul, TX25519FieldOp::Sqr, TX25519FieldOp::Add,
                            TX25519FieldOp::Sub, TX25519FieldOp::MulA24, TX25519FieldOp::Invert}) {
    const bool Unary = Op == TX25519FieldOp::Sqr || Op == TX25519FieldOp::Invert;
    for (const TBigInteger& A : Values)
      for (const TBigInteger& B : Values) {
        if (Unary && &B != &Values[0]) break;
        uint8_t Out[32];
        const TBytes Ab = Bytes32(A), Bb = Bytes32(B);
        if (Processor) {
          ASSERT_TRUE(X25519FieldOp(Out, Op, Ab.data(), Bb.data(), true));
          EXPECT_EQ(HexOf(TBytes(Out, Out + 32)), HexOf(Bytes32(Reference(Op, A, B))))
              << "four limbs, " << Name(Op) << " of " << HexOf(Ab) << " and " << HexOf(Bb) << ", seed " << S;
        }
        // The five-limb code reads 255 bits, as X25519 reads u.
        const TBigInteger A5 = A.Modulo(Low255), B5 = B.Modulo(Low255);
        ASSERT_TRUE(X25519FieldOp(Out, Op, Ab.data(), Bb.data(), false));
        EXPECT_EQ(HexOf(TBytes(Out, Out + 32)), HexOf(Bytes32(Reference(Op, A5, B5))))
            << "five limbs, " << Name(Op) << " of " << HexOf(Ab) << " and " << HexOf(Bb) << ", seed " << S;
      }
  }
}

// The ladder on each code, through the cipher acceleration switch that
// PublicKeyFastPaths() follows.
TBytes X25519Of(const TBytes& K, const TBytes& U, bool Fast) {
  const bool Saved = SetCipherAcceleration(Fast);
  uint8_t Out[32];
  X25519(Out, K.data(), U.data());
  SetCipherAcceleration(Saved);
  return TBytes(Out, Out + 32);
}

TEST(Curve25519Field, LaddersAgree) {
  if (!ECFieldProcessorCode()) GTEST_SKIP() << "no mulx/adx code here";
  {
    const bool Saved = SetCipherAcceleration(false);
    EXPECT_STREQ(X25519CodePath(), "portable");
    SetCipherAcceleration(true);
    EXPECT_STREQ(X25519CodePath(), "BMI2+ADX");
    SetCipherAcceleration(Saved);
  }
  const uint64_t S = Seed();
  std::mt19937_64 Rng(S + 1);
  auto Random32 = [&] {
    TBytes B(32);
    for (uint8_t& V : B) V = uint8_t(Rng());
    return B;
  };
  // u as read (bit 255 ignored), canonical or not; a point of order 8; the
  // base point.
  std::vector<TBytes> Us;
  for (const TBigInteger& V : EdgeValues()) Us.push_back(Bytes32(V));
  Us.push_back(testtools::BytesOfHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"));
  Us.push_back(Bytes32(Int(9)));
  const std::vector<TBytes> Scalars = {TBytes(32, 0), TBytes(32, 0xFF), Random32(), Random32()};
  for (const TBytes& U : Us)
    for (const TBytes& K : Scalars)
      EXPECT_EQ(HexOf(X25519Of(K, U, true)), HexOf(X25519Of(K, U, false)))
          << "k " << HexOf(K) << ", u " << HexOf(U) << ", seed " << S;
  // Seeded chains: each output is the next u.
  TBytes U = Random32();
  for (int I = 0; I < 40; ++I) {
    const TBytes K = Random32();
    const TBytes Fast = X25519Of(K, U, true);
    ASSERT_EQ(HexOf(Fast), HexOf(X25519Of(K, U, false))) << "step " << I << ", seed " << S;
    U = Fast;
  }
}

}  // namespace
