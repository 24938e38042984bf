// Curves and points as a key file or a peer may send them: explicit
// parameters that no curve has or that the fixed-width arithmetic cannot
// hold are refused, an ECDSA verification ends whatever the declared order,
// and points of small order are refused on curves with a cofactor.
#include <gtest/gtest.h>

#include <time.h>

#include <memory>
#include <sstream>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScECCryptography.h"

namespace {

using namespace ax;
using asn1test::CodeOf;

TBigInteger Int(int64_t V) { return TBigInteger::CreateFromInt64(V); }
TBigInteger Hex(const char* Text) { return TBigInteger::CreateFromString(Text, 16); }
TBigInteger PowerOfTwo(int32_t E) { return Int(1).ShiftLeft(E); }

const TBigInteger& P256Prime() {
  static const TBigInteger P = Hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  return P;
}

// y^2 = x^3 + A x + B over the integers modulo P, B chosen so that (5, 7)
// lies on the curve and serves as G; not prepared.
std::unique_ptr<TScECCryptographyFp> PrimeCurve(const TBigInteger& P, const TBigInteger& A, const TBigInteger& N) {
  auto C = std::make_unique<TScECCryptographyFp>();
  C->P = P;
  C->A = A;
  const TBigInteger X = Int(5), Y = Int(7);
  C->B = Y.Multiply(Y).Subtract(X.Multiply(X).Multiply(X)).Subtract(A.Multiply(X)).Modulo(P);
  C->N = N;
  C->G = TScECPointBI(X, Y, Int(1));
  C->Size = (P.BitCount() + 7) / 8;
  return C;
}

// y^2 + xy = x^3 + x^2 + B over GF(2^M) reduced by x^M + x^K + 1, B chosen
// so that (x^3 + 1, x^2) lies on the curve; not prepared.
std::unique_ptr<TScECCryptographyF2m> BinaryCurve(int32_t M, int32_t K, const TBigInteger& N) {
  auto C = std::make_unique<TScECCryptographyF2m>();
  TBigInteger F;
  F.SetBit(M);
  F.SetBit(K);
  F.SetBit(0);
  F.PreparePolyExponents();
  const TBigInteger X = Int(9), Y = Int(4), XX = X.PolySquareMod(F);
  C->P = F;
  C->A = Int(1);
  C->B = Y.PolySquareMod(F).XorBits(X.PolyMulMod(Y, F)).XorBits(XX.PolyMulMod(X, F)).XorBits(XX);
  C->N = N;
  C->G = TScECPointBI(X, Y, Int(1));
  C->Size = (M + 7) / 8;
  return C;
}

std::string Check(TScECCryptographyBI& C) {
  const TScErrorCode Code = CodeOf([&] { C.CheckParameters(); });
  return Code == seSuccess ? "taken" : std::to_string(int(Code));
}

// What the arithmetic can hold and what a field of q elements can give:
// the widest field is 571 bits; the order is prime, lies above 4 sqrt(q)
// and at most at q + 1 + 2 sqrt(q). The orders taken are the primes
// nearest the bounds.
TEST(ECHostileParameters, ExplicitParametersAreCheckedAgainstTheirField) {
  const std::string Refused = std::to_string(int(seWrongEllipticCurvesParameters));
  const TBigInteger P640 = PowerOfTwo(639).Add(PowerOfTwo(64)).AddInt(1);
  const TBigInteger P571 = PowerOfTwo(570).Add(PowerOfTwo(64)).AddInt(1);
  const TBigInteger P572 = PowerOfTwo(571).Add(PowerOfTwo(64)).AddInt(1);
  const TBigInteger& P = P256Prime();
  // Hasse's bound for P-256's field: q + 1 + 2 sqrt(q) lies within
  // 2^128.5 of q, and 4 sqrt(q) is 2^130 (q just below 2^256).
  struct TCase {
    const char* What;
    std::unique_ptr<TScECCryptographyBI> Curve;
    std::string Expected;
  };
  TCase Cases[] = {
      {"prime of 640 bits", PrimeCurve(P640, P640.SubtractInt(3), P640.Subtract(PowerOfTwo(100))), Refused},
      {"prime of 572 bits", PrimeCurve(P572, P572.SubtractInt(3), P572.Subtract(PowerOfTwo(100))), Refused},
      {"prime of 571 bits", PrimeCurve(P571, P571.SubtractInt(3), P571.Subtract(PowerOfTwo(100)).AddInt(0x42)),
       "taken"},
      {"even modulus", PrimeCurve(P.AddInt(1), P.SubtractInt(3), P), Refused},
      {"modulus 3", PrimeCurve(Int(3), Int(1), Int(5)), Refused},
      {"A not below P", PrimeCurve(P, P.AddInt(1), P), Refused},
      {"order 65537 in a 256-bit field", PrimeCurve(P, P.SubtractInt(3), Int(65537)), Refused},
      {"order 2^129, below 4 sqrt(q)", PrimeCurve(P, P.SubtractInt(3), PowerOfTwo(129).AddInt(1)), Refused},
      {"order just above 4 sqrt(q)", PrimeCurve(P, P.SubtractInt(3), PowerOfTwo(130).AddInt(169)), "taken"},
      {"order q + 1 + 2^128 - 49", PrimeCurve(P, P.SubtractInt(3), P.AddInt(1).Add(PowerOfTwo(128)).SubtractInt(49)),
       "taken"},
      // The order must be prime: ECDSA inverts modulo it.
      {"composite order within the bounds", PrimeCurve(P, P.SubtractInt(3), P.AddInt(1).Add(PowerOfTwo(128))), Refused},
      {"order 2^130 + 1, a multiple of 5", PrimeCurve(P, P.SubtractInt(3), PowerOfTwo(130).AddInt(1)), Refused},
      {"order q + 1 + 2^129", PrimeCurve(P, P.SubtractInt(3), P.AddInt(1).Add(PowerOfTwo(129))), Refused},
      {"binary field of degree 900", BinaryCurve(900, 97, PowerOfTwo(899).SubtractInt(1)), Refused},
      {"binary order of 900 bits, degree 163", BinaryCurve(163, 7, PowerOfTwo(899).SubtractInt(1)), Refused},
      {"binary field of degree 571", BinaryCurve(571, 5, PowerOfTwo(570).SubtractInt(261)), "taken"},
      {"binary order 2^570 - 1", BinaryCurve(571, 5, PowerOfTwo(570).SubtractInt(1)), Refused},
      {"binary order 2^80, below 4 sqrt(q), degree 163", BinaryCurve(163, 7, PowerOfTwo(80).AddInt(1)), Refused},
  };
  for (TCase& C : Cases) EXPECT_EQ(Check(*C.Curve), C.Expected) << C.What;
  // A binary polynomial of two or four terms reduces nothing here.
  auto Four = BinaryCurve(163, 7, PowerOfTwo(162).SubtractInt(1));
  Four->P.SetBit(3);
  EXPECT_EQ(Check(*Four), Refused);
}

// Prepare refuses a modulus the fixed-width field cannot hold, whoever
// filled the parameters (the limbs were overrun before).
TEST(ECHostileParameters, PrepareRefusesAFieldWiderThanItsLimbs) {
  const TBigInteger P640 = PowerOfTwo(639).Add(PowerOfTwo(64)).AddInt(1);
  auto Wide = PrimeCurve(P640, P640.SubtractInt(3), P640.Subtract(PowerOfTwo(100)));
  EXPECT_EQ(CodeOf([&] { Wide->Prepare(); }), seWrongEllipticCurvesParameters);
  auto Even = PrimeCurve(P256Prime().AddInt(1), Int(1), P256Prime());
  EXPECT_EQ(CodeOf([&] { Even->Prepare(); }), seWrongEllipticCurvesParameters);
  // A binary order wider than the order's field: the general arithmetic.
  auto Binary = BinaryCurve(163, 7, PowerOfTwo(899).SubtractInt(1));
  Binary->Prepare();
  auto Twice = Binary->MulPoint(&Binary->G, Int(2));
  TScECPointBI D;
  Binary->DoublePoint(Binary->G, D);
  Binary->NormalizePoint(D);
  EXPECT_TRUE(Twice->IsEqual(&D));
}

double ThreadCpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return double(T.tv_sec) + double(T.tv_nsec) / 1e9;
}

TBytes SignatureOfPair(int64_t R, int64_t S) {
  TScASN1Compiler C;
  C.Parse(asn1_EC_SIGN_DESC);
  C.GetLexemByName("R")->SetAsBigInteger(Int(R).ToBytes());
  C.GetLexemByName("S")->SetAsBigInteger(Int(S).ToBytes());
  return C.Build();
}

// With an order far below the field, the x of the sum has up to P / N
// candidates modulo N; verification tried each of them (2^24 here, seconds
// of work; with a 17-bit order, 2^239) before computing x once.
TEST(ECHostileParameters, VerificationEndsWhateverTheOrder) {
  const TBigInteger& P = P256Prime();
  auto C = PrimeCurve(P, P.SubtractInt(3), PowerOfTwo(232).AddInt(1));
  C->Prepare();
  const double Start = ThreadCpuSeconds();
  EXPECT_FALSE(C->Verify(TBytes(32, 0x5A), SignatureOfPair(1, 1), &C->G));
  EXPECT_LT(ThreadCpuSeconds() - Start, 0.5);
}

// y^2 = x^3 + x over the integers modulo p = 4n - 1, p and n prime: a
// supersingular curve of p + 1 = 4n points, so its base point has order n,
// two bits shorter than p. n is the first number above 2^253 with n and
// 4n - 1 prime.
struct TCofactorCurve {
  std::unique_ptr<TScECCryptographyFp> Curve;
  TScECPointBI OrderFour;  // (-1, sqrt(-2)): 2 (-1, y) = (0, 0)
};

TBigInteger SquareRoot(const TBigInteger& V, const TBigInteger& P) {
  // p = 3 (mod 4): V^((p + 1) / 4) when V is a square.
  return V.Modulo(P).ModPow(P.AddInt(1).ShiftRight(2), P);
}

TCofactorCurve CofactorFour() {
  const TBigInteger N = PowerOfTwo(253).AddInt(42249);
  const TBigInteger P = N.ShiftLeft(2).SubtractInt(1);
  TCofactorCurve R;
  R.Curve = std::make_unique<TScECCryptographyFp>();
  TScECCryptographyFp& C = *R.Curve;
  C.P = P;
  C.A = Int(1);
  C.B = Int(0);
  C.N = N;
  C.Size = 32;
  C.Prepare();
  // G := 4 (x, y) for the first x whose x^3 + x is a square.
  for (int64_t X = 2;; ++X) {
    const TBigInteger V = Int(X * X * X + X), Y = SquareRoot(V, P);
    if (!Y.Multiply(Y).Modulo(P).IsEqual(V)) continue;
    const TScECPointBI Q(Int(X), Y, Int(1));
    auto G = C.MulPoint(&Q, Int(4));
    C.G.Assign(G.get());
    break;
  }
  const TBigInteger MinusOne = P.SubtractInt(1);
  R.OrderFour = TScECPointBI(MinusOne, SquareRoot(P.SubtractInt(2), P), Int(1));
  return R;
}

TEST(ECHostileParameters, CofactorCurveIsWhatTheTestTakesItFor) {
  const TCofactorCurve F = CofactorFour();
  const TScECCryptographyFp& C = *F.Curve;
  EXPECT_TRUE(C.N.IsProbablePrime(30));
  EXPECT_TRUE(C.P.IsProbablePrime(30));
  EXPECT_EQ(C.N.BitCount() + 2, C.P.BitCount());
  EXPECT_TRUE(C.HasCofactor());
  EXPECT_EQ(CodeOf([&] { F.Curve->MulPoint(&C.G, C.N); }), sePointInfinitive);
  EXPECT_TRUE(F.Curve->IsOnCurve(F.OrderFour));
  EXPECT_EQ(CodeOf([&] { F.Curve->MulPoint(&F.OrderFour, Int(4)); }), sePointInfinitive);
  EXPECT_EQ(CodeOf([&] { F.Curve->CheckParameters(); }), seSuccess);
}

// Affine arithmetic on y^2 = x^3 + a x + b modulo p and ECDSA over it, for
// the signatures of the test's curve, reading lines "p a n gx gy qx qy e r s"
// (hexadecimal) and answering "ok" or "bad"; a line "sign p a n gx gy d e k"
// answers "r s".
const char* const kAffineECDSA = R"(import sys
def add(P, Q, a, p):
    if P is None: return Q
    if Q is None: return P
    if P[0] == Q[0] and (P[1] + Q[1]) % p == 0: return None
    if P == Q: l = (3 * P[0] * P[0] + a) * pow(2 * P[1], -1, p) % p
    else: l = (Q[1] - P[1]) * pow(Q[0] - P[0], -1, p) % p
    x = (l * l - P[0] - Q[0]) % p
    return (x, (l * (P[0] - x) - P[1]) % p)
def mul(k, P, a, p):
    R = None
    for bit in bin(k)[2:]:
        R = add(R, R, a, p)
        if bit == "1": R = add(R, P, a, p)
    return R
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "sign":
        p, a, n, gx, gy, d, e, k = (int(v, 16) for v in f[1:])
        r = mul(k, (gx, gy), a, p)[0] % n
        s = pow(k, -1, n) * (e + d * r) % n
        print("%x %x" % (r, s))
        continue
    p, a, n, gx, gy, qx, qy, e, r, s = (int(v, 16) for v in f)
    w = pow(s, -1, n)
    X = add(mul(e * w % n, (gx, gy), a, p), mul(r * w % n, (qx, qy), a, p), a, p)
    print("ok" if X is not None and X[0] % n == r else "bad")
)";

std::string HexText(const TBigInteger& V) { return V.ToStringRadix(16); }

// On a curve whose order is shorter than its field (x taken modulo N has
// many candidates below P), signatures made here verify by plain affine
// arithmetic, and signatures made by it verify here; an altered digest
// fails both ways.
TEST(ECHostileParameters, CofactorCurveSignaturesAgreeWithAffineArithmetic) {
  if (!testtools::PythonCanRun("import sys")) GTEST_SKIP() << "python3 is not available";
  TCofactorCurve F = CofactorFour();
  TScECCryptographyFp& C = *F.Curve;
  const TBigInteger D = Hex("1F2E3D4C5B6A79881726354453627180");
  auto Q = C.MulPoint(&C.G, D);
  const auto& QP = static_cast<const TScECPointBI&>(*Q);
  const TBytes Hash(32, 0xA7), Other(32, 0xA8);
  const std::string Curve = HexText(C.P) + " 1 " + HexText(C.N) + " " + HexText(C.G.X) + " " + HexText(C.G.Y);
  std::ostringstream Jobs;
  std::vector<std::pair<bool, TBytes>> Ours;
  for (int I = 0; I < 8; ++I) {
    TBytes Signature;
    C.Sign(Signature, Hash, D);
    ASSERT_TRUE(C.Verify(Hash, Signature, Q.get()));
    EXPECT_FALSE(C.Verify(Other, Signature, Q.get()));
    TScASN1Compiler A;
    ASSERT_TRUE(A.ParseBytes(asn1_EC_SIGN_DESC, Signature));
    for (const TBytes* H : {&Hash, &Other})
      Jobs << Curve << " " << HexText(QP.X) << " " << HexText(QP.Y) << " "
           << HexText(C.HashToInteger(*H)) << " "
           << HexText(TBigInteger::CreateFromBytes(A.GetLexemByName("R")->GetAsBigInteger())) << " "
           << HexText(TBigInteger::CreateFromBytes(A.GetLexemByName("S")->GetAsBigInteger())) << "\n";
    Jobs << "sign " << Curve << " " << HexText(D) << " " << HexText(C.HashToInteger(Hash)) << " "
         << HexText(C.N.SubtractInt(1000 + 7919 * I)) << "\n";
  }
  const testtools::TCommandResult R = testtools::RunPython(kAffineECDSA, Jobs.str());
  ASSERT_TRUE(R.Ok()) << R.Out;
  const std::vector<std::string> Lines = testtools::SplitLines(R.Out);
  ASSERT_EQ(Lines.size(), 24u) << R.Out;
  for (size_t I = 0; I < Lines.size(); I += 3) {
    EXPECT_EQ(Lines[I], "ok") << I;
    EXPECT_EQ(Lines[I + 1], "bad") << I;
    std::istringstream Pair(Lines[I + 2]);
    std::string RText, SText;
    Pair >> RText >> SText;
    TScASN1Compiler B;
    B.Parse(asn1_EC_SIGN_DESC);
    B.GetLexemByName("R")->SetAsBigInteger(Hex(RText.c_str()).ToBytes());
    B.GetLexemByName("S")->SetAsBigInteger(Hex(SText.c_str()).ToBytes());
    const TBytes Theirs = B.Build();
    EXPECT_TRUE(C.Verify(Hash, Theirs, Q.get())) << Lines[I + 2];
    EXPECT_FALSE(C.Verify(Other, Theirs, Q.get())) << Lines[I + 2];
  }
}

TBytes Encoded(TScECCryptographyBI& C, const TScECPointBI& Point) {
  TBytes B;
  C.EncodePoint(B, &Point);
  return B;
}

TScErrorCode DecodeCode(TScECCryptographyBI& C, const TBytes& B) {
  return CodeOf([&] { C.DecodePoint(B, 0, int32_t(B.size())); });
}

// sqrt(b) = b^(2^(m-1)) in GF(2^m).
TBigInteger BinarySquareRoot(const TScECCryptographyBI& C) {
  TBigInteger R = C.B;
  for (int32_t I = 1; I < C.P.BitCount() - 1; ++I) R = R.PolySquareMod(C.P);
  return R;
}

// A point of small order, or a point with a part of small order, makes a
// key agreement's result show the private value's residue modulo that
// order (the result of (0, sqrt(b)), of order two, is that point or the
// point at infinity as the private value is odd or even). Every curve with
// a cofactor refuses them as a peer's point; points of order N stay taken.
TEST(ECHostileParameters, SmallOrderPointsAreRefused) {
  for (TScECName Name : {sect163k1, sect163r2, sect233k1, sect283k1, sect283r1, sect409k1, sect571k1}) {
    auto C = CreateECCryptography(Name);
    ASSERT_TRUE(C->HasCofactor()) << int(Name);
    const TScECPointBI Two(Int(0), BinarySquareRoot(*C), Int(1));
    ASSERT_TRUE(C->IsOnCurve(Two)) << int(Name);
    EXPECT_EQ(DecodeCode(*C, Encoded(*C, Two)), seWrongECPointFormat) << int(Name);
    // G + (0, sqrt(b)) has order 2N.
    TScECPointBI Sum;
    C->AddPoints(C->G, Two, Sum);
    C->NormalizePoint(Sum);
    EXPECT_EQ(DecodeCode(*C, Encoded(*C, Sum)), seWrongECPointFormat) << int(Name);
    auto Multiple = C->MulPoint(&C->G, Hex("7A3C55E1"));
    EXPECT_EQ(DecodeCode(*C, Encoded(*C, static_cast<const TScECPointBI&>(*Multiple))), seSuccess)
        << int(Name);
  }
  // Named prime curves have no cofactor: nothing to ask of their points.
  EXPECT_FALSE(CreateECCryptography(secp256r1)->HasCofactor());
  EXPECT_FALSE(CreateECCryptography(secp160r1)->HasCofactor());
  // An explicit prime curve with cofactor 4: its point of order four, and
  // that point plus G.
  TCofactorCurve F = CofactorFour();
  TScECCryptographyFp& C = *F.Curve;
  EXPECT_EQ(DecodeCode(C, Encoded(C, F.OrderFour)), seWrongECPointFormat);
  TScECPointBI Sum;
  C.AddPoints(C.G, F.OrderFour, Sum);
  C.NormalizePoint(Sum);
  EXPECT_EQ(DecodeCode(C, Encoded(C, Sum)), seWrongECPointFormat);
  EXPECT_EQ(DecodeCode(C, Encoded(C, C.G)), seSuccess);
}

}  // namespace
