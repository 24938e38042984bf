// X25519 (RFC 7748) and Ed25519 (RFC 8032), against the RFC vectors, the
// cryptography-vectors files and openssl.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "common/VectorFiles.h"
#include "security/asn1/ScCurve25519.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

using asn1test::CodeOf;

std::string X25519Hex(const std::string& K, const std::string& U) {
  const TBytes Kb = BytesOfHex(K), Ub = BytesOfHex(U);
  uint8_t Out[32];
  X25519(Out, Kb.data(), Ub.data());
  return HexOf(TBytes(Out, Out + 32));
}

TEST(Curve25519, X25519Rfc7748) {
  const auto Dir = testtools::CryptographyVectors("asymmetric/X25519");
  if (!Dir.empty()) {
    int N = 0;
    for (const auto& R : testtools::ReadVectorRecords(Dir / "rfc7748.txt")) {
      if (!R.Has("INPUT_SCALAR")) continue;
      EXPECT_EQ(X25519Hex(R.Get("INPUT_SCALAR"), R.Get("INPUT_U")), R.Get("OUTPUT_U"));
      ++N;
    }
    EXPECT_GE(N, 2);
  }
  // Section 5.2: the iterated function, after 1 and 1,000 rounds.
  TBytes K = BytesOfHex("0900000000000000000000000000000000000000000000000000000000000000");
  TBytes U = K;
  for (int I = 1; I <= 1000; ++I) {
    uint8_t Out[32];
    X25519(Out, K.data(), U.data());
    U = K;
    K.assign(Out, Out + 32);
    if (I == 1) {
      EXPECT_EQ(HexOf(K), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(HexOf(K), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
  // Section 6.1.
  TScECCryptographyX25519 C;
  const T32BytesField Alice(BytesOfHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const T32BytesField Bob(BytesOfHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  auto PA = C.PublicKeyFromPrivate(Alice), PB = C.PublicKeyFromPrivate(Bob);
  EXPECT_EQ(HexOf(TBytes(PA->Bytes.begin(), PA->Bytes.end())),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexOf(TBytes(PB->Bytes.begin(), PB->Bytes.end())),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto S1 = C.MulPoint(PB.get(), Alice), S2 = C.MulPoint(PA.get(), Bob);
  EXPECT_TRUE(S1->IsEqual(S2.get()));
  TBytes Shared;
  C.EncodePoint(Shared, S1.get());
  EXPECT_EQ(HexOf(Shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Bit 255 of u is ignored.
  TScECPointX25519 High;
  High.Assign(PB.get());
  High.Bytes[31] |= 0x80;
  EXPECT_TRUE(C.MulPoint(&High, Alice)->IsEqual(S1.get()));
}

TEST(Curve25519, PointsAndModes) {
  TScECCryptographyX25519 C;
  EXPECT_EQ(C.GetBitCount(), 256);
  EXPECT_EQ(CodeOf([&] { C.DecodePoint(TBytes(31), 0, 31); }), seWrongECPointFormat);
  EXPECT_EQ(CodeOf([&] { C.DecodePoint(TBytes(33), 0, 33); }), seWrongECPointFormat);
  EXPECT_NO_THROW(C.DecodePoint(TBytes(32, 0xFF), 0, 32));
  const T32BytesField Key(TBytes(32, 7));
  auto X = C.PublicKeyFromPrivate(Key);
  C.Mode = TScECCryptographyX25519::mdEd25519;
  auto E = C.PublicKeyFromPrivate(Key);
  EXPECT_FALSE(X->IsEqual(E.get()));
  TScECCryptographyX25519 Copy;
  Copy.Assign(&C);
  EXPECT_EQ(Copy.Mode, TScECCryptographyX25519::mdEd25519);
  C.Mode = 2;
  EXPECT_EQ(CodeOf([&] { C.PublicKeyFromPrivate(Key); }), sePreHashTypeNotSupported);
  TScECData Data;
  TScECCryptographyX25519 G;
  G.GenerateKeyPair(Data, nullptr);
  EXPECT_EQ(Data.PrivateSeed.size(), 32u);
  EXPECT_TRUE(G.PublicKeyFromPrivate(T32BytesField(Data.PrivateSeed))->IsEqual(Data.PublicPoint.get()));
}

// The djb test file (RFC 8032 section 7.1 among its first lines): seed and
// public key, message, signature.
TEST(Curve25519, Ed25519Vectors) {
  const auto Dir = testtools::CryptographyVectors("asymmetric/Ed25519");
  if (Dir.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  std::ifstream In(Dir / "sign.input");
  std::string Line;
  int N = 0;
  while (std::getline(In, Line)) {
    std::vector<std::string> F;
    std::stringstream S(Line);
    std::string Part;
    while (std::getline(S, Part, ':')) F.push_back(Part);
    ASSERT_GE(F.size(), 4u);
    const TBytes Secret = BytesOfHex(F[0]), Public = BytesOfHex(F[1]), Msg = BytesOfHex(F[2]);
    const TBytes SigAndMsg = BytesOfHex(F[3]);
    const TBytes Sig(SigAndMsg.begin(), SigAndMsg.begin() + 64);
    uint8_t Pub[32], Out[64];
    Ed25519PublicKey(Pub, Secret.data());
    ASSERT_EQ(TBytes(Pub, Pub + 32), Public) << N;
    Ed25519Sign(Out, Msg.data(), Msg.size(), Secret.data(), Pub);
    ASSERT_EQ(TBytes(Out, Out + 64), Sig) << N;
    ASSERT_TRUE(Ed25519Verify(Msg.data(), Msg.size(), Out, Pub)) << N;
    ++N;
  }
  EXPECT_EQ(N, 1024);
}

TEST(Curve25519, Ed25519Refusals) {
  // RFC 8032 test 2 (one byte).
  const TBytes Seed = BytesOfHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  TScECCryptographyX25519 C;
  C.Mode = TScECCryptographyX25519::mdEd25519;
  const T32BytesField Key(Seed);
  auto Pub = C.PublicKeyFromPrivate(Key);
  const TBytes Msg = {0x72};
  TBytes Sig;
  C.Sign(Sig, Msg, Key, Pub.get());
  EXPECT_EQ(HexOf(Sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(C.Verify(Msg, Sig, Pub.get()));
  // Flipping any bit of R, S, message or key makes it fail.
  for (size_t Bit = 0; Bit < 512; Bit += 37) {
    TBytes Bad = Sig;
    Bad[Bit / 8] ^= uint8_t(1 << (Bit % 8));
    EXPECT_FALSE(C.Verify(Msg, Bad, Pub.get())) << Bit;
  }
  EXPECT_FALSE(C.Verify(TBytes{0x73}, Sig, Pub.get()));
  TScECPointX25519 OtherKey;
  OtherKey.Assign(Pub.get());
  OtherKey.Bytes[3] ^= 4;
  EXPECT_FALSE(C.Verify(Msg, Sig, &OtherKey));
  EXPECT_FALSE(C.Verify(Msg, TBytes(Sig.begin(), Sig.begin() + 63), Pub.get()));
  // S + L is the same scalar modulo L; a verifier that does not insist on
  // S < L accepts this second form of the signature.
  TBytes Plus = Sig;
  const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  unsigned Carry = 0;
  for (int I = 0; I < 32; ++I) {
    Carry += unsigned(Plus[32 + I]) + L[I];
    Plus[32 + I] = uint8_t(Carry);
    Carry >>= 8;
  }
  ASSERT_LT(Plus[63], 32);
  EXPECT_FALSE(C.Verify(Msg, Plus, Pub.get()));
  TBytes Top = Sig;
  Top[63] |= 0xE0;
  EXPECT_FALSE(C.Verify(Msg, Top, Pub.get()));
  // A public key not derived from the private key is refused for signing.
  EXPECT_EQ(CodeOf([&] { C.Sign(Sig, Msg, Key, &OtherKey); }), seInvalidInputArgs);
}

// The public keys no key pair has: the eight Ed25519 points of small
// order, encodings that are no point, and the X25519 u-coordinates of small
// order, also as X25519 reads them reduced (p, p + 1) or with bit 255 set.
TEST(Curve25519, PublicKeysOfSmallOrder) {
  const std::string Ones = std::string(60, 'f');
  struct TCase {
    std::string Hex;
    bool Large;
  };
  const TCase EdCases[] = {
      {"01" + std::string(62, '0'), false},  // the neutral point
      {"ec" + Ones + "7f", false},           // y = -1, of order 2
      {std::string(64, '0'), false},         // y = 0, of order 4
      {std::string(62, '0') + "80", false},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false},  // of order 8
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false},
      {"02" + std::string(62, '0'), false},  // y = 2: no point has it
      {"ee" + Ones + "7f", false},           // the neutral point's y + p: not canonical
      {"58" + std::string(62, '6'), true},   // the base point
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},  // RFC 8032 test 2
  };
  for (const TCase& C : EdCases)
    EXPECT_EQ(Ed25519PublicKeyHasLargeOrder(BytesOfHex(C.Hex).data()), C.Large) << C.Hex;
  const TCase XCases[] = {
      {std::string(64, '0'), false},
      {"01" + std::string(62, '0'), false},
      {"e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", false},
      {"5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157", false},
      {"ec" + Ones + "7f", false},                        // p - 1
      {"ed" + Ones + "7f", false},                        // p, read as 0
      {"ee" + Ones + "7f", false},                        // p + 1, read as 1
      {"01" + std::string(60, '0') + "80", false},        // 1 with bit 255 set
      {"09" + std::string(62, '0'), true},                // the base point
      {"de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f", true},  // RFC 7748 6.1
  };
  for (const TCase& C : XCases)
    EXPECT_EQ(X25519PublicKeyHasLargeOrder(BytesOfHex(C.Hex).data()), C.Large) << C.Hex;
}

std::string ReadText(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// The raw key bytes at the end of an openssl DER key (PKCS #8 or SPKI).
TBytes Last32(const std::filesystem::path& P) {
  const std::string S = ReadText(P);
  return TBytes(S.end() - 32, S.end());
}

TEST(Curve25519, InteropWithOpenSSL) {
  if (!testtools::RunCommand("openssl version").Ok()) GTEST_SKIP() << "no openssl";
  testtools::TTempDir Dir("ax25519");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(testtools::RunCommand(
                  "cd " + D +
                  " && for k in a b; do openssl genpkey -algorithm X25519 -out x$k.pem && "
                  "openssl pkey -in x$k.pem -outform DER -out x$k.der && "
                  "openssl pkey -in x$k.pem -pubout -outform DER -out x$k.pub.der && "
                  "openssl pkey -in x$k.pem -pubout -out x$k.pub; done && "
                  "openssl pkeyutl -derive -inkey xa.pem -peerkey xb.pub -out shared.bin && "
                  "openssl genpkey -algorithm ED25519 -out e.pem && "
                  "openssl pkey -in e.pem -outform DER -out e.der && "
                  "openssl pkey -in e.pem -pubout -out e.pub && "
                  "openssl pkey -in e.pem -pubout -outform DER -out e.pub.der && printf 'hello' > m.txt && "
                  "openssl pkeyutl -sign -rawin -inkey e.pem -in m.txt -out theirs.sig")
                  .Ok());
  TScECCryptographyX25519 C;
  const T32BytesField A(Last32(Dir / "xa.der"));
  TScECPointX25519 BPub;
  const TBytes BB = Last32(Dir / "xb.pub.der");
  std::copy(BB.begin(), BB.end(), BPub.Bytes.begin());
  TBytes Shared;
  C.EncodePoint(Shared, C.MulPoint(&BPub, A).get());
  const std::string Theirs = ReadText(Dir / "shared.bin");
  EXPECT_EQ(Shared, TBytes(Theirs.begin(), Theirs.end()));
  // The public key derived from the private key is openssl's.
  C.Mode = TScECCryptographyX25519::mdEd25519;
  const T32BytesField Seed(Last32(Dir / "e.der"));
  auto Pub = C.PublicKeyFromPrivate(Seed);
  const TBytes Expected = Last32(Dir / "e.pub.der");
  EXPECT_EQ(TBytes(Pub->Bytes.begin(), Pub->Bytes.end()), Expected);
  const TBytes Msg = {'h', 'e', 'l', 'l', 'o'};
  const std::string TheirSig = ReadText(Dir / "theirs.sig");
  EXPECT_TRUE(C.Verify(Msg, TBytes(TheirSig.begin(), TheirSig.end()), Pub.get()));
  TBytes Mine;
  C.Sign(Mine, Msg, Seed, Pub.get());
  ASSERT_TRUE(testtools::WriteFile(Dir / "mine.sig", std::string(Mine.begin(), Mine.end())));
  const auto V = testtools::RunCommand("cd " + D +
                                       " && openssl pkeyutl -verify -rawin -pubin -inkey e.pub -in m.txt "
                                       "-sigfile mine.sig");
  EXPECT_NE(V.Out.find("Signature Verified Successfully"), std::string::npos) << V.Out;
}

}  // namespace
