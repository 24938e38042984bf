// The TLS suite, signature-scheme and curve tables.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "crypto/CRBigInteger.h"
#include "rtl/Streams.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScCipherSuites.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;

using asn1test::CodeOf;

TEST(CipherSuites, Lookups) {
  EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(0xC02F), caECDHE_RSA_AES_128_GCM_SHA256);
  EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(0x1301), caAES_128_GCM_SHA256);
  EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(0xFFFF), caNone);
  EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(0x0000), caNone);
  struct {
    const char* Name;
    TScSSLCipherAlgorithm Algorithm;
  } Names[] = {
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", caECDHE_RSA_AES_128_GCM_SHA256},
      {"tls-ecdhe-rsa-with-aes-128-gcm-sha256", caECDHE_RSA_AES_128_GCM_SHA256},
      {"ECDHE_RSA_AES_128_GCM_SHA256", caECDHE_RSA_AES_128_GCM_SHA256},
      {"TLS_AES_128_GCM_SHA256", caAES_128_GCM_SHA256},
      {"ECDHE_RSA_RC4_128_CBC_SHA", caECDHE_RSA_RC4_128_SHA},
      {"TLS_ECDHE_RSA_WITH_RC4_128_CBC_SHA", caECDHE_RSA_RC4_128_SHA},
      {"none", caNone},
  };
  for (const auto& N : Names) EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm(N.Name), N.Algorithm) << N.Name;
  EXPECT_EQ(CodeOf([] { TCipherSuites::NameToCipherAlgorithm("ECDHE_RSA_RC4_128_SHA"); }),
            seInvalidCipherAlgorithm);
  std::string Name;
  TCipherSuites::GetCipherName(Name, caECDHE_RSA_RC4_128_SHA);
  EXPECT_EQ(Name, "ECDHE_RSA_RC4_128_CBC_SHA");
  // Every short name leads back to its row.
  for (int I = 0; I < ScSSLCipherAlgorithmCount; ++I) {
    TCipherSuites::GetCipherName(Name, TScSSLCipherAlgorithm(I));
    EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm(Name), I) << Name;
    const auto& R = TCipherSuites::Suite(TScSSLCipherAlgorithm(I));
    if (I > 0) {
      EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(uint16_t(R.CodeHigh << 8 | R.CodeLow)), I);
    }
  }
  TBytes Buf(3);
  EXPECT_EQ(CodeOf([&] { TCipherSuites::WriteCipherCode(caAES_256_GCM_SHA384, Buf, 2); }),
            seInvalidInputArgs);
  TCipherSuites::WriteCipherCode(caAES_256_GCM_SHA384, Buf, 1);
  EXPECT_EQ(Buf, (TBytes{0, 0x13, 0x02}));
  EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(0x0807), ssEd25519);
  EXPECT_EQ(TCipherSuites::CodeToSignatureScheme(0x0101), ssNone);
  EXPECT_EQ(int(ssNone), 255);
  EXPECT_EQ(TCipherSuites::SignatureSchemeCode(ssRSA_PSS_PSS_SHA384), 0x080A);
  EXPECT_EQ(TCipherSuites::CodeToECName(23), secp256r1);
  EXPECT_EQ(TCipherSuites::CodeToECName(29), x25519);
  EXPECT_EQ(CodeOf([] { TCipherSuites::CodeToECName(30); }), seInvalidEllipticCurveName);
  EXPECT_EQ(TCipherSuites::SSHNameToECName("NISTP256"), secp256r1);
  EXPECT_EQ(TCipherSuites::OidToECName("1.3.132.0.34"), secp384r1);
  EXPECT_EQ(CodeOf([] { TCipherSuites::OidToECName("1.2.3"); }), seUnknownEllipticCurveId);
  EXPECT_EQ(CodeOf([] { TCipherSuites::SSHNameToECName("nistp999"); }), seUnknownEllipticCurveId);
  TCipherSuites::ECNameToSSHName(Name, sect571k1);
  EXPECT_EQ(Name, "nistt571");
  TCipherSuites::ECNameToOid(Name, secp521r1);
  EXPECT_EQ(Name, "1.3.132.0.35");
}

// Every suite openssl knows by code has the same cipher, key size, MAC and
// lowest protocol here.
TEST(CipherSuites, AgreeWithOpenSSL) {
  const auto R = testtools::RunCommand("openssl ciphers -V 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' 2>/dev/null");
  if (!R.Ok()) GTEST_SKIP() << "no openssl";
  const std::regex Line(
      R"(0x([0-9A-F]{2}),0x([0-9A-F]{2}) - (\S+)\s+(\S+)\s+Kx=\S+\s+Au=\S+\s+Enc=(\S+)\((\d+)\)\s+Mac=(\S+))");
  int Compared = 0;
  for (const std::string& L : testtools::SplitLines(R.Out)) {
    std::smatch M;
    if (!std::regex_search(L, M, Line)) continue;
    const uint16_t Code = uint16_t(std::stoi(M[1], nullptr, 16) << 8 | std::stoi(M[2], nullptr, 16));
    const TScSSLCipherAlgorithm A = TCipherSuites::CodeToCipherAlgorithm(Code);
    if (A == caNone) continue;
    const TCipherDefinition& D = TCipherSuites::Definition(A);
    const std::string Enc = M[5], Mac = M[7], Proto = M[4];
    const int Bits = std::stoi(M[6]);
    SCOPED_TRACE(L);
    ++Compared;
    // DES keys carry parity bits that openssl leaves out of the count.
    const int KeyBits = Enc == "3DES" ? 168 : Enc == "DES" ? 56 : D.KeySize * 8;
    EXPECT_EQ(KeyBits, Bits);
    if (Enc == "AESGCM" || Enc == "CHACHA20/POLY1305")
      EXPECT_EQ(D.Mode, cmGCM);
    else if (Enc == "RC4")
      EXPECT_EQ(D.Mode, cmECB);
    else
      EXPECT_EQ(D.Mode, cmCBC);
    const std::map<std::string, TScHashAlgorithm> Macs = {
        {"SHA1", haSHA1}, {"SHA256", haSHA2_256}, {"SHA384", haSHA2_384}, {"MD5", haMD5}};
    if (Mac != "AEAD") {
      EXPECT_EQ(D.Hash, Macs.at(Mac));
    }
    const std::map<std::string, TScSSLProtocol> Protos = {
        {"SSLv3", spSsl3}, {"TLSv1", spTls1}, {"TLSv1.2", spTls12}, {"TLSv1.3", spTls13}};
    EXPECT_TRUE(D.Protocols.Contains(Protos.at(Proto)));
  }
  EXPECT_GE(Compared, 30);  // Debian's openssl leaves out RC4, DES and anonymous suites
}

TBigInteger Hex(const char* Text) { return TBigInteger::CreateFromString(Text, 16); }

// The generator of each curve lies on it: y^2 = x^3 + ax + b over the prime
// field, y^2 + xy = x^3 + ax^2 + b over the binary one.
TEST(CipherSuites, BasePointsLieOnTheirCurves) {
  for (int I = 0; I < ScECNameCount; ++I) {
    const TScECParameters& C = TCipherSuites::ECParameters(TScECName(I));
    SCOPED_TRACE(C.OId);
    EXPECT_EQ(C.ECName, I);
    for (const char* V : {C.P, C.A, C.B, C.Gx, C.Gy}) EXPECT_EQ(std::strlen(V), size_t(2 * C.Size));
    const TBigInteger P = Hex(C.P), A = Hex(C.A), B = Hex(C.B), X = Hex(C.Gx), Y = Hex(C.Gy);
    if (C.CryptographyClass == ecFp) {
      const TBigInteger Left = Y.Multiply(Y).Modulo(P);
      const TBigInteger Right = X.Multiply(X).Multiply(X).Add(A.Multiply(X)).Add(B).Modulo(P);
      EXPECT_TRUE(Left.IsEqual(Right));
    } else if (C.CryptographyClass == ecF2m) {
      P.PreparePolyExponents();
      const TBigInteger Left = Y.PolySquareMod(P).XorBits(X.PolyMulMod(Y, P));
      const TBigInteger X2 = X.PolySquareMod(P);
      const TBigInteger Right = X2.PolyMulMod(X, P).XorBits(A.PolyMulMod(X2, P)).XorBits(B);
      EXPECT_TRUE(Left.IsEqual(Right));
    } else {
      // The Edwards form of Curve25519: -x^2 + y^2 = 1 + d x^2 y^2.
      const TBigInteger D = Hex("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
      const TBigInteger X2 = X.Multiply(X).Modulo(P), Y2 = Y.Multiply(Y).Modulo(P);
      const TBigInteger Left = Y2.Add(P).Subtract(X2).Modulo(P);
      const TBigInteger Right = D.Multiply(X2).Modulo(P).Multiply(Y2).Add(TBigInteger::CreateFromInt64(1)).Modulo(P);
      EXPECT_TRUE(Left.IsEqual(Right));
    }
  }
}

// The table equals openssl's explicit parameters, read through the EC domain
// parameter template.
TEST(CipherSuites, CurvesEqualOpenSSL) {
  if (!testtools::RunCommand("openssl version").Ok()) GTEST_SKIP() << "no openssl";
  for (int I = 1; I < ScECNameCount; ++I) {
    const TScECParameters& C = TCipherSuites::ECParameters(TScECName(I));
    std::string Name = C.ECName == secp192r1 ? "prime192v1" : C.ECName == secp256r1 ? "prime256v1" : "";
    if (Name.empty()) {
      const char* const kNames[] = {"", "secp160r1", "secp160r2", "secp160k1", "", "secp192k1",
                                    "secp224r1", "secp224k1", "", "secp256k1", "secp384r1",
                                    "secp521r1", "sect163r1", "sect163r2", "sect163k1",
                                    "sect193r1", "sect193r2", "sect233r1", "sect233k1",
                                    "sect239k1", "sect283r1", "sect283k1", "sect409r1",
                                    "sect409k1", "sect571r1", "sect571k1"};
      Name = kNames[I];
    }
    const auto R = testtools::RunCommand("openssl ecparam -name " + Name +
                                         " -param_enc explicit -outform DER | od -An -v -tx1");
    std::string HexText;
    for (char Ch : R.Out)
      if (std::isxdigit(static_cast<unsigned char>(Ch))) HexText += Ch;
    TScASN1Compiler Comp;
    ASSERT_TRUE(Comp.ParseBytes(asn1_EC_DOMAIN_PARAMS_DESC, testtools::BytesOfHex(HexText))) << Name;
    auto Upper = [](const TBytes& B) { return testtools::HexOf(B, true); };
    const TBytes Base = Comp.GetLexemByName("Base")->GetAsBytes();
    ASSERT_EQ(Base.size(), size_t(1 + 2 * C.Size)) << Name;
    EXPECT_EQ(Upper(TBytes(Base.begin() + 1, Base.begin() + 1 + C.Size)), C.Gx) << Name;
    EXPECT_EQ(Upper(TBytes(Base.begin() + 1 + C.Size, Base.end())), C.Gy) << Name;
    EXPECT_EQ(Upper(Comp.GetLexemByName("A")->GetAsBytes()), C.A) << Name;
    EXPECT_EQ(Upper(Comp.GetLexemByName("B")->GetAsBytes()), C.B) << Name;
    EXPECT_TRUE(Hex(C.N).IsEqual(TBigInteger::CreateFromBytes(Comp.GetLexemByName("Order")->GetAsBigInteger())))
        << Name;
    if (C.CryptographyClass == ecFp)
      EXPECT_TRUE(Hex(C.P).IsEqual(TBigInteger::CreateFromBytes(Comp.GetLexemByName("PrimeP")->GetAsBigInteger())))
          << Name;
    else
      EXPECT_EQ(Hex(C.P).BitCount() - 1, Comp.GetLexemByName("M")->GetAsInteger()) << Name;
  }
}

}  // namespace
