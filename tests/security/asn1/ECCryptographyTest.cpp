// Elliptic-curve arithmetic, ECDSA and ECDH on prime and binary curves,
// against NIST vectors and openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "common/TestTools.h"
#include "common/TimingTest.h"
#include "security/asn1/ErrorCodeOf.h"
#include "common/VectorFiles.h"
#include "crypto/CRHash.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScECCryptography.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

using asn1test::CodeOf;

TBigInteger Int(int64_t V) { return TBigInteger::CreateFromInt64(V); }

TEST(ECCryptography, NonAdjacentForms) {
  struct {
    int64_t K;
    std::vector<int8_t> Digits;
  } Cases[] = {
      {7, {7}},
      {31, {15, 0, 0, 0, 1}},
      {33, {1, 0, 0, 0, 0, 1}},
      {255, {-1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {1000, {0, 0, 0, -3, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& C : Cases) EXPECT_EQ(TScECCryptographyBI::WNAF(Int(C.K)), C.Digits) << C.K;
  // The wider form verification uses for P-256's base point.
  EXPECT_EQ(TScECCryptographyBI::WNAF(Int(255), 8), (std::vector<int8_t>{127, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(TScECCryptographyBI::WNAF(Int(383), 8), (std::vector<int8_t>{127, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(CodeOf([] { TScECCryptographyBI::WNAF(Int(5), 9); }), seInvalidInputArgs);
  // Every digit is 0 or odd and below 2^(W-1), and the digits give the
  // scalar back.
  for (const int Width : {2, 5, 8}) {
    TBigInteger K = TBigInteger::CreateFromString("C90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74", 16);
    for (int Round = 0; Round < 40; ++Round) {
      const auto D = TScECCryptographyBI::WNAF(K, Width);
      TBigInteger Sum = Int(0);
      for (size_t I = D.size(); I-- > 0;) {
        Sum = Sum.ShiftLeft(1).AddInt(D[I]);
        const int Bound = 1 << (Width - 1);
        EXPECT_TRUE(D[I] == 0 || (D[I] % 2 != 0 && D[I] > -Bound && D[I] < Bound)) << Width;
      }
      EXPECT_TRUE(Sum.IsEqual(K)) << Width;
      K = K.MultiplyInt(3).AddInt(Round);
    }
  }
}

TEST(ECCryptography, ScalarMultiplesOnP256) {
  auto C = CreateECCryptography(secp256r1);
  EXPECT_EQ(C->GetBitCount(), 256);
  EXPECT_EQ(CreateECCryptography(sect163k1)->GetBitCount(), 164);
  auto One = C->MulPoint(&C->G, Int(1));
  EXPECT_TRUE(One->IsEqual(&C->G));
  auto Two = C->MulPoint(&C->G, Int(2));
  TScECPointBI D;
  C->DoublePoint(C->G, D);
  C->NormalizePoint(D);
  EXPECT_TRUE(Two->IsEqual(&D));
  auto M1 = C->MulPoint(&C->G, C->N.SubtractInt(1));
  const auto& P1 = static_cast<const TScECPointBI&>(*M1);
  EXPECT_TRUE(P1.X.IsEqual(C->G.X));
  EXPECT_TRUE(P1.Y.IsEqual(C->P.Subtract(C->G.Y)));
  EXPECT_EQ(CodeOf([&] { C->MulPoint(&C->G, C->N); }), sePointInfinitive);
  EXPECT_EQ(CodeOf([&] { C->MulPoint(&C->G, Int(0)); }), sePointInfinitive);
  // 2G known from the curve's arithmetic elsewhere (SEC 2 test data).
  EXPECT_EQ(static_cast<const TScECPointBI&>(*Two).X.ToStringRadix(16),
            "7CF27B188D034F7E8A52380304B51AC3C08969E277F21B35A60B48FC47669978");
}

TEST(ECCryptography, PointEncoding) {
  auto C = CreateECCryptography(secp256r1);
  TBytes Enc;
  C->EncodePoint(Enc, &C->G);
  ASSERT_EQ(Enc.size(), 65u);
  EXPECT_EQ(Enc[0], 4);
  auto Back = C->DecodePoint(Enc, 0, 65);
  EXPECT_TRUE(Back->IsEqual(&C->G));
  auto Inf = C->DecodePoint(TBytes{0}, 0, 1);
  C->EncodePoint(Enc, Inf.get());
  EXPECT_EQ(Enc, TBytes{0});
  C->EncodePoint(Enc, &C->G);
  TBytes Compressed(Enc.begin(), Enc.begin() + 33);
  Compressed[0] = 2;
  TBytes Two = Enc;
  Two[0] = 2;
  TBytes Flipped = Enc;
  Flipped[64] ^= 1;
  for (const TBytes& Bad : {Compressed, Two, Flipped})
    EXPECT_EQ(CodeOf([&] { C->DecodePoint(Bad, 0, int32_t(Bad.size())); }), seWrongECPointFormat);
}

// Binary curves with A of one bit use projective formulas, the others affine
// ones; both must agree with a plain affine reference.
TEST(ECCryptography, BinaryCurvesAgreeWithAffineReference) {
  for (TScECName Name : {sect163k1, sect163r2, sect233k1, sect163r1, sect193r1, sect193r2}) {
    auto C = CreateECCryptography(Name);
    const TBigInteger K = TBigInteger::CreateFromString("1D5B3A9C7E2F", 16);
    auto Fast = C->MulPoint(&C->G, K);
    // Double and add with affine arithmetic only.
    const TBigInteger& P = C->P;
    auto AffineAdd = [&](const TScECPointBI& A1, const TScECPointBI& A2) {
      TScECPointBI R;
      if (A1.IsInfinity()) {
        R.Assign(&A2);
        return R;
      }
      TBigInteger L, X3, Y3;
      if (A1.X.IsEqual(A2.X)) {
        L = A1.X.XorBits(A1.Y.PolyDivMod(A1.X, P));
        X3 = L.PolySquareMod(P).XorBits(L).XorBits(C->A);
        Y3 = A1.X.PolySquareMod(P).XorBits(L.XorBits(Int(1)).PolyMulMod(X3, P));
      } else {
        L = A1.Y.XorBits(A2.Y).PolyDivMod(A1.X.XorBits(A2.X), P);
        X3 = L.PolySquareMod(P).XorBits(L).XorBits(A1.X).XorBits(A2.X).XorBits(C->A);
        Y3 = L.PolyMulMod(A1.X.XorBits(X3), P).XorBits(X3).XorBits(A1.Y);
      }
      return TScECPointBI(X3, Y3, Int(1));
    };
    TScECPointBI R(Int(0), Int(0), Int(0));
    for (int I = K.BitCount() - 1; I >= 0; --I) {
      if (!R.IsInfinity()) R = AffineAdd(R, R);
      if (K.TestBit(I)) R = AffineAdd(R, C->G);
    }
    EXPECT_TRUE(Fast->IsEqual(&R)) << int(Name);
    EXPECT_TRUE(C->IsOnCurve(static_cast<const TScECPointBI&>(*Fast))) << int(Name);
  }
}

TEST(ECCryptography, RandomScalarsStayBelowTheOrder) {
  auto C = CreateECCryptography(secp521r1);
  for (int I = 0; I < 200; ++I) {
    const TBigInteger D = C->RandomScalar(nullptr);
    ASSERT_FALSE(D.IsZero());
    ASSERT_TRUE(D.LessThan(C->N));
  }
  // With a 1-bit-wide N range check: a small-order toy curve is not needed;
  // the top bit is not forced, so values with a short bit length occur.
  auto P = CreateECCryptography(secp256r1);
  int Short = 0;
  for (int I = 0; I < 400; ++I)
    if (P->RandomScalar(nullptr).BitCount() < 256) ++Short;
  EXPECT_GT(Short, 100);  // about half of them
}

TEST(ECCryptography, HashIsCutToTheBitLengthOfTheOrder) {
  auto C = CreateECCryptography(secp521r1);
  TBytes H(64, 0xFF);
  // 521 bits of the 512-bit digest: all of it.
  EXPECT_EQ(C->HashToInteger(H).BitCount(), 512);
  auto K = CreateECCryptography(sect163k1);
  // The order of sect163k1 has 163 bits: the leftmost 163 of 256.
  EXPECT_EQ(K->HashToInteger(TBytes(32, 0xFF)).BitCount(), 163);
  auto P = CreateECCryptography(secp256r1);
  EXPECT_TRUE(P->HashToInteger(TBytes(64, 0x80)).IsEqual(TBigInteger::CreateFromBytes(TBytes(32, 0x80))));
}

struct TSigVerCase {
  std::string Curve, Hash, Msg, Qx, Qy, R, S, D, K;
  bool Pass;
};

std::vector<TSigVerCase> ReadSigVer(const std::filesystem::path& File) {
  std::vector<TSigVerCase> Out;
  std::ifstream In(File);
  std::string Line, Curve, Hash;
  TSigVerCase Cur;
  while (std::getline(In, Line)) {
    Line = testtools::Trim(Line);
    if (Line.size() > 2 && Line[0] == '[') {
      const size_t Comma = Line.find(',');
      Curve = Line.substr(1, Comma - 1);
      Hash = Line.substr(Comma + 1, Line.size() - Comma - 2);
      continue;
    }
    const size_t Eq = Line.find(" = ");
    if (Eq == std::string::npos) continue;
    const std::string K = Line.substr(0, Eq), V = Line.substr(Eq + 3);
    if (K == "Msg") {
      Cur = TSigVerCase{};
      Cur.Curve = Curve;
      Cur.Hash = Hash;
      Cur.Msg = V;
    }
    else if (K == "Qx") Cur.Qx = V;
    else if (K == "Qy") Cur.Qy = V;
    else if (K == "R") Cur.R = V;
    else if (K == "S") {
      Cur.S = V;
      // SigGen records end with S.
      if (!Cur.K.empty()) {
        Cur.Pass = true;
        Out.push_back(Cur);
      }
    } else if (K == "d") Cur.D = V;
    else if (K == "k") Cur.K = V;
    else if (K == "Result") {
      Cur.Pass = V[0] == 'P';
      Out.push_back(Cur);
    }
  }
  return Out;
}

const std::map<std::string, TScECName>& NistCurves() {
  static const std::map<std::string, TScECName> M = {
      {"P-192", secp192r1}, {"P-224", secp224r1}, {"P-256", secp256r1}, {"P-384", secp384r1},
      {"P-521", secp521r1}, {"K-163", sect163k1}, {"K-233", sect233k1}, {"K-283", sect283k1},
      {"K-409", sect409k1}, {"K-571", sect571k1}, {"B-163", sect163r2}, {"B-233", sect233r1},
      {"B-283", sect283r1}, {"B-409", sect409r1}, {"B-571", sect571r1}};
  return M;
}

TScHashAlgorithm HashOf(const std::string& Name) {
  static const std::map<std::string, TScHashAlgorithm> M = {{"SHA-1", haSHA1}, {"SHA-224", haSHA2_224},
                                                            {"SHA-256", haSHA2_256}, {"SHA-384", haSHA2_384},
                                                            {"SHA-512", haSHA2_512}};
  auto It = M.find(Name);
  return It == M.end() ? haNone : It->second;
}

TBytes DerSignature(const TBigInteger& R, const TBigInteger& S) {
  TScASN1Compiler C;
  C.Parse(asn1_EC_SIGN_DESC);
  C.GetLexemByName("R")->SetAsBigInteger(R.ToBytes());
  C.GetLexemByName("S")->SetAsBigInteger(S.ToBytes());
  return C.Build();
}

TBytes PointBytes(const TScECCryptographyBI& C, const std::string& X, const std::string& Y) {
  TBytes B{4};
  const TBytes BX = TBigInteger::CreateFromString(X, 16).ToBytesLength(C.Size);
  const TBytes BY = TBigInteger::CreateFromString(Y, 16).ToBytesLength(C.Size);
  B.insert(B.end(), BX.begin(), BX.end());
  B.insert(B.end(), BY.begin(), BY.end());
  return B;
}

// FIPS 186-3 SigVer for every prime and binary curve of the table.
TEST(ECCryptography, NistSignatureVerification) {
  const auto Dir = testtools::CryptographyVectors("asymmetric/ECDSA/FIPS_186-3");
  if (Dir.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  std::map<std::string, std::unique_ptr<TScECCryptographyBI>> Curves;
  int Checked = 0;
  for (const TSigVerCase& V : ReadSigVer(Dir / "SigVer.rsp")) {
    const TScHashAlgorithm H = HashOf(V.Hash);
    if (H == haNone) continue;
    auto& C = Curves[V.Curve];
    if (!C) C = CreateECCryptography(NistCurves().at(V.Curve));
    const TBytes Digest = CipherFactory::CreateHash(H)->ComputeHash(BytesOfHex(V.Msg));
    bool Ok;
    try {
      const TBytes Q = PointBytes(*C, V.Qx, V.Qy);
      auto Point = C->DecodePoint(Q, 0, int32_t(Q.size()));
      Ok = C->Verify(Digest,
                     DerSignature(TBigInteger::CreateFromString(V.R, 16), TBigInteger::CreateFromString(V.S, 16)),
                     Point.get());
    } catch (const EScError&) {
      Ok = false;  // a public point off the curve
    }
    EXPECT_EQ(Ok, V.Pass) << V.Curve << " " << V.Hash << " " << V.Msg.substr(0, 16);
    ++Checked;
  }
  EXPECT_GE(Checked, 1000);
}

// FIPS 186-3 SigGen: the public point of d, and (r, s) computed with the
// record's k, for every prime and binary curve of the table.
TEST(ECCryptography, NistSignatureGeneration) {
  const auto Dir = testtools::CryptographyVectors("asymmetric/ECDSA/FIPS_186-3");
  if (Dir.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  std::map<std::string, std::unique_ptr<TScECCryptographyBI>> Curves;
  int Checked = 0;
  for (const TSigVerCase& V : ReadSigVer(Dir / "SigGen.txt")) {
    const TScHashAlgorithm H = HashOf(V.Hash);
    if (H == haNone) continue;
    auto& C = Curves[V.Curve];
    if (!C) C = CreateECCryptography(NistCurves().at(V.Curve));
    const TBigInteger D = TBigInteger::CreateFromString(V.D, 16);
    const TBigInteger K = TBigInteger::CreateFromString(V.K, 16);
    auto Q = C->MulPoint(&C->G, D);
    const auto& QB = static_cast<const TScECPointBI&>(*Q);
    EXPECT_TRUE(QB.X.IsEqual(TBigInteger::CreateFromString(V.Qx, 16))) << V.Curve << " " << V.D;
    EXPECT_TRUE(QB.Y.IsEqual(TBigInteger::CreateFromString(V.Qy, 16))) << V.Curve << " " << V.D;
    const TBytes Digest = CipherFactory::CreateHash(H)->ComputeHash(BytesOfHex(V.Msg));
    auto KG = C->MulPoint(&C->G, K);
    const TBigInteger R = static_cast<const TScECPointBI&>(*KG).X.Modulo(C->N);
    const TBigInteger S =
        C->InverseModN(K).Multiply(C->HashToInteger(Digest).Add(D.Multiply(R))).Modulo(C->N);
    EXPECT_TRUE(R.IsEqual(TBigInteger::CreateFromString(V.R, 16))) << V.Curve << " " << V.Hash;
    EXPECT_TRUE(S.IsEqual(TBigInteger::CreateFromString(V.S, 16))) << V.Curve << " " << V.Hash;
    ++Checked;
  }
  EXPECT_GE(Checked, 1000);
}

TEST(ECCryptography, SignAndVerifyOnEveryCurve) {
  for (int I = 1; I < ScECNameCount; ++I) {
    auto C = CreateECCryptography(TScECName(I));
    TScECData Key;
    C->GenerateKeyPair(Key, nullptr);
    const TBytes Digest = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(TBytes{'a', 'b', 'c'});
    TBytes Sig;
    C->Sign(Sig, Digest, Key.PrivateKey);
    EXPECT_TRUE(C->Verify(Digest, Sig, Key.PublicPoint.get())) << I;
    TBytes Other = Digest;
    Other[0] ^= 1;
    EXPECT_FALSE(C->Verify(Other, Sig, Key.PublicPoint.get())) << I;
    // Trailing data after the signature is not accepted.
    TBytes Long = Sig;
    Long.push_back(0);
    EXPECT_FALSE(C->Verify(Digest, Long, Key.PublicPoint.get())) << I;
    C->SSHForm = true;
    C->Sign(Sig, Digest, Key.PrivateKey);
    EXPECT_TRUE(C->Verify(Digest, Sig, Key.PublicPoint.get())) << I;
  }
}

}  // namespace

namespace {

std::string ReadText(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TBytes ReadBytes(const std::filesystem::path& P) {
  const std::string S = ReadText(P);
  return TBytes(S.begin(), S.end());
}

bool WriteBytes(const std::filesystem::path& P, const TBytes& B) {
  return testtools::WriteFile(P, std::string(B.begin(), B.end()));
}

// An openssl key's private scalar and public point (SEC 1 ECPrivateKey).
void ReadOpenSSLKey(const std::filesystem::path& Der, TScECCryptographyBI& C, TBigInteger& D,
                    std::unique_ptr<TScCustomECPoint>& Q) {
  TScASN1Compiler K;
  ASSERT_TRUE(K.ParseBytes(asn1_EC_PRIVATE_KEY_DESC, ReadBytes(Der)));
  D = TBigInteger::CreateFromBytes(K.GetLexemByName("PrivateKey")->GetAsBytes());
  const TBytes Pub = K.GetLexemByName("PublicKey")->GetAsBytes();
  Q = C.DecodePoint(Pub, 0, int32_t(Pub.size()));
}

// Signatures made here verify with openssl and the other way round; ECDH
// shared secrets equal openssl pkeyutl -derive.
TEST(ECCryptography, InteropWithOpenSSL) {
  if (!testtools::RunCommand("openssl version").Ok()) GTEST_SKIP() << "no openssl";
  struct {
    TScECName Curve;
    const char* Name;
  } Curves[] = {{secp256r1, "prime256v1"}, {secp384r1, "secp384r1"}, {secp521r1, "secp521r1"},
                {sect233k1, "sect233k1"}, {sect283r1, "sect283r1"}, {secp256k1, "secp256k1"}};
  for (const auto& Cv : Curves) {
    SCOPED_TRACE(Cv.Name);
    testtools::TTempDir Dir("axec");
    const std::string D = Dir.Path().string();
    const std::string Cmd =
        "cd " + D + " && for k in a b; do openssl ecparam -name " + Cv.Name +
        " -genkey -noout -out $k.pem && openssl ec -in $k.pem -outform DER -out $k.der && "
        "openssl ec -in $k.pem -pubout -out $k.pub; done 2>/dev/null && printf 'message' > m.txt && "
        "openssl dgst -sha256 -sign a.pem -out theirs.sig m.txt && "
        "openssl pkeyutl -derive -inkey a.pem -peerkey b.pub -out shared.bin";
    ASSERT_TRUE(testtools::RunCommand(Cmd).Ok());
    auto C = CreateECCryptography(Cv.Curve);
    TBigInteger DA, DB;
    std::unique_ptr<TScCustomECPoint> QA, QB;
    ReadOpenSSLKey(Dir / "a.der", *C, DA, QA);
    ReadOpenSSLKey(Dir / "b.der", *C, DB, QB);
    const TBytes Digest = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(TBytes{'m', 'e', 's', 's', 'a', 'g', 'e'});
    EXPECT_TRUE(C->Verify(Digest, ReadBytes(Dir / "theirs.sig"), QA.get()));
    TBytes Mine;
    C->Sign(Mine, Digest, DA);
    ASSERT_TRUE(WriteBytes(Dir / "mine.sig", Mine));
    const auto V = testtools::RunCommand("cd " + D +
                                         " && openssl dgst -sha256 -verify a.pub -signature mine.sig m.txt");
    EXPECT_NE(V.Out.find("Verified OK"), std::string::npos) << V.Out;
    // The public point of our key pair is the one openssl derives.
    auto Derived = C->MulPoint(&C->G, DA);
    EXPECT_TRUE(Derived->IsEqual(QA.get()));
    auto Shared = C->MulPoint(QB.get(), DA);
    TBytes X;
    C->IntegerToBytes(X, static_cast<const TScECPointBI&>(*Shared).X);
    EXPECT_EQ(X, ReadBytes(Dir / "shared.bin"));
  }
}

}  // namespace

namespace {

// Draws values of exactly Bits bits (the top one set) for the curve's
// random scalars, so that a signature's nonce has the length the test asks.
class TNonceOfLength : public IScRandom {
 public:
  explicit TNonceOfLength(uint64_t Seed) : Engine_(Seed) {}
  void AddRef() noexcept override {}
  void Release() noexcept override {}
  void Randomize(const TBytes&) override {}
  void Random(TBytes& Buffer, int32_t Offset, int32_t Count) override { Random(Buffer.data() + Offset, Count); }
  void Random(uint8_t* Buffer, int32_t Count) override {
    for (int32_t I = 0; I < Count; ++I) Buffer[I] = uint8_t(Engine_());
    const int32_t Clear = Count * 8 - Bits;  // leading bits to clear
    for (int32_t I = 0; I < Clear / 8 && I < Count; ++I) Buffer[I] = 0;
    if (Clear / 8 < Count) {
      uint8_t& Top = Buffer[Clear / 8];
      Top &= uint8_t(0xFF >> (Clear % 8));
      Top |= uint8_t(0x80 >> (Clear % 8));
    }
  }
  int32_t Bits = 0;

 private:
  std::mt19937_64 Engine_;
};

// A multiple by double-and-add over the scalar's own bits, the top one
// first: its time follows the scalar's length, as a multiplication that
// leaks it would.
void LeakyMultiple(TScECCryptographyBI& Curve, const TScECPointBI& Point, const TBigInteger& K) {
  TScECPointBI R, T;
  R.Assign(&Point);
  for (int32_t I = K.BitCount() - 2; I >= 0; --I) {
    Curve.DoublePoint(R, T);
    R.Assign(&T);
    if (!K.TestBit(I)) continue;
    Curve.AddPoints(R, Point, T);
    R.Assign(&T);
  }
}

}  // namespace

// A secret scalar's length does not show in the time taken: signatures
// with nonces of a quarter of the order's length, and a key agreement with
// such a private value, take as long as full-length ones (variable windows
// over a short scalar skip most of the work). The times are the thread's
// CPU time at their shortest, so that load from other processes does not
// move the ratio; a multiplication that does follow the length must still
// fail the same bounds.
TEST(ECCryptography, SecretScalarLengthDoesNotShowInTime) {
  struct TCase {
    const char* What;
    TScECName Curve;
    bool Agreement;  // a multiple of a point other than G, else a signature
    int Rounds, Batch;
  };
  const TCase Cases[] = {
      {"P-256 signature", secp256r1, false, 21, 20},
      {"P-256 agreement", secp256r1, true, 21, 12},
      {"sect283k1 signature", sect283k1, false, 9, 20},
      {"sect283k1 agreement", sect283k1, true, 9, 20},
  };
  const TBytes Hash(32, 0x5A);
  for (const TCase& C : Cases) {
    auto Curve = CreateECCryptography(C.Curve);
    TNonceOfLength Source(7);
    const int32_t Full = Curve->N.BitCount() - 1;  // top bit set, still below the order
    Source.Bits = Full;
    const TBigInteger Private = Curve->RandomScalar(&Source);
    auto Peer = Curve->MulPoint(&Curve->G, TBigInteger::CreateFromInt64(0x1234567));
    auto Run = [&](bool Short) {
      Source.Bits = Short ? Full / 4 : Full;
      if (C.Agreement) {
        Curve->MulPoint(Peer.get(), Curve->RandomScalar(&Source));
      } else {
        TBytes Signature;
        Curve->Sign(Signature, Hash, Private, &Source);
      }
    };
    const double Ratio = testtools::CpuTimeRatioWithin(Run, C.Rounds, C.Batch, 0.7, 1.4);
    EXPECT_GT(Ratio, 0.7) << C.What;
    EXPECT_LT(Ratio, 1.4) << C.What;
    std::cout << C.What << ": short / full time " << Ratio << "\n";
    if (C.Curve != secp256r1 || !C.Agreement) continue;
    auto Leaky = [&](bool Short) {
      Source.Bits = Short ? Full / 4 : Full;
      LeakyMultiple(*Curve, static_cast<const TScECPointBI&>(*Peer), Curve->RandomScalar(&Source));
    };
    const double Leak = testtools::CpuTimeRatio(Leaky, 5, 2);
    EXPECT_LT(Leak, 0.7) << "double-and-add over the scalar's bits: a leak of its length went unseen";
    std::cout << "P-256 double-and-add: short / full time " << Leak << "\n";
  }
}

namespace {

// Hands out the bytes of the nonce the test chose for the next signature:
// one of exactly 64 bits or one uniform below 2^255 (below the order, so
// that it is taken at the first draw), each of random value.
class TNonceSource : public IScRandom {
 public:
  TNonceSource(int32_t Size, uint64_t Seed) : Next_(size_t(Size)), Engine_(Seed) {}
  void AddRef() noexcept override {}
  void Release() noexcept override {}
  void Randomize(const TBytes&) override {}
  void Random(TBytes& Buffer, int32_t Offset, int32_t Count) override { Random(Buffer.data() + Offset, Count); }
  void Random(uint8_t* Buffer, int32_t Count) override {
    std::copy(Next_.begin(), Next_.begin() + std::min<ptrdiff_t>(Count, ptrdiff_t(Next_.size())), Buffer);
  }
  // Both kinds run the same instructions over every byte: what a kind
  // changes is picked by mask, never by a branch on the kind.
  void Choose(bool Short) {
    const uint32_t IsShort = testtools::ClassMask(Short);
    const uint32_t ShortTop = uint32_t(Next_.size() - 8);
    for (size_t I = 0; I < Next_.size(); ++I) {
      const uint32_t Place = uint32_t(I);
      // A short nonce is zero above its 8 bytes, and its top byte has the
      // top bit set; a full one has only its top bit cleared.
      const uint32_t Above = IsShort & ~ax::MaskGreaterOrEqual(Place, ShortTop);
      const uint32_t Top = ax::MaskEqual(Place, ax::MaskSelect(IsShort, ShortTop, 0));
      const uint8_t Drawn = uint8_t(Engine_());
      const uint8_t Topped = uint8_t(ax::MaskSelect(IsShort, Drawn | 0x80u, Drawn & 0x7Fu));
      Next_[I] = uint8_t(~Above & ax::MaskSelect(Top, Topped, Drawn));
    }
  }

 private:
  TBytes Next_;
  std::mt19937_64 Engine_;
};

// Runs of the Welch test below; ACCESS_TIMING_RUNS asks for more (a soak).
int TimingRuns(int Default) {
  const char* S = std::getenv("ACCESS_TIMING_RUNS");
  return S ? std::max(Default, std::atoi(S)) : Default;
}

}  // namespace

// The same property by Welch's t-test, which sees differences of a few
// dozen cycles that the ratio above cannot: P-256 signatures whose nonces
// have a fixed length of 64 bits against signatures with uniform random
// nonces. Both kinds of nonce are random in value, so that the signatures
// they give (public, and written in a time that may follow them) are as
// random in both; only the length tells them apart. The nonce is drawn
// inside Sign, so its conversions are timed too.
TEST(ECCryptography, NonceLengthDoesNotShowInSigningTimeByWelchTest) {
  auto Curve = CreateECCryptography(secp256r1);
  const TBigInteger Private = TBigInteger::CreateFromString(
      "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721", 16);
  TNonceSource Source(Curve->Size, 11);
  const TBytes Hash(32, 0x5A);
  TBytes Signature;
  // The kind of each run is drawn at random, so that load from other
  // processes falls on both alike; a measurement is still taken again
  // while |t| reaches 5, as a leak shows in every one.
  const testtools::TTimingTTestResult R = testtools::TimingTTestWithin(
      5, TimingRuns(100000), 100, [&](bool Short) { Source.Choose(Short); },
      [&] { Curve->Sign(Signature, Hash, Private, &Source); });
  std::cout << "P-256 signature, 64-bit nonces against random ones: t = " << R.T << " over " << R.Fixed << " + "
            << R.Random << " runs (mean " << R.FixedMean << " and " << R.RandomMean << " ticks, "
            << R.Difference() * 100 << "% apart)\n";
  EXPECT_FALSE(R.Shows(5));
}
