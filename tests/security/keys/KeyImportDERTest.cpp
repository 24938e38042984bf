/*
 * Tests that TScKey reads DER keys in PKCS#1, SEC 1, SubjectPublicKeyInfo, PKCS#8 and encrypted
 * PKCS#8 form, CryptoAPI key blobs, and EC keys with explicit curve parameters. Most tests run
 * openssl through RunCommand inside a TTempDir, read the output with ReadFileBytes, import it, and
 * compare the result with a reference key imported from another form (IsEqual or Describe) or with
 * an external oracle. Other tests build DER by hand with the Tlv, Sequence and DerInteger helpers
 * to check that broken blobs, malformed explicit curves and oversized cofactors are refused. A
 * refusal is checked by its exact EScError message through MessageOf; some bad inputs throw
 * nothing and only leave the key not Ready.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ScCurve25519.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"

using namespace ax;
using keytest::ReadFileBytes;
using keytest::Describe;
using keytest::Hex;
using testtools::BytesOfHex;
using testtools::HexOf;
using testtools::MessageOf;
using testtools::RunCommand;
using testtools::RunPython;
using testtools::SplitLines;
using testtools::TTempDir;

namespace {

// Chooses which TScKey import method a case goes through in the switch of the first test.
enum TReader { rdPKCS1, rdOpenSSL, rdPKCS8, rdEncPKCS8 };

// One case of the first test: KeyGen writes a PEM key, Make converts it to DER, and Reader imports
// it. Algorithm and PublicOnly are both arguments to the importer and the results expected from
// it.
struct TCase {
  const char* Name;
  const char* Make;  // shell commands; $K is the PEM key made first, $O the DER to write
  // Writes the PEM key to $K; kDSA also leaves its parameters in $K.p.
  const char* KeyGen;
  TReader Reader;
  TScAsymmetricAlgorithm Algorithm;
  bool PublicOnly;
};

// None of these generators uses $O, so later tests pass an empty Out to Substitute for them.
const char* const kRSA = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $K";
const char* const kDSA =
    "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out $K.p && "
    "openssl genpkey -paramfile $K.p -out $K";
const char* const kP256 = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $K";
const char* const kP384Explicit =
    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -pkeyopt ec_param_enc:explicit -out $K";
const char* const kEd = "openssl genpkey -algorithm ED25519 -out $K";
const char* const kX = "openssl genpkey -algorithm X25519 -out $K";

// Case order matters: the index names each case's temporary files, and the oracle's results are
// matched to Ours and to the case names by that same index.
const TCase kCases[] = {
    {"rsa pkcs8", "openssl pkcs8 -topk8 -nocrypt -in $K -outform DER -out $O", kRSA, rdPKCS8, aaRSA, false},
    {"rsa pkcs1", "openssl rsa -in $K -traditional -outform DER -out $O", kRSA, rdPKCS1, aaRSA, false},
    {"rsa pkcs1 public", "openssl rsa -in $K -RSAPublicKey_out -outform DER -out $O", kRSA, rdPKCS1, aaRSA, true},
    {"rsa spki", "openssl pkey -in $K -pubout -outform DER -out $O", kRSA, rdOpenSSL, aaRSA, true},
    {"dsa pkcs8", "openssl pkcs8 -topk8 -nocrypt -in $K -outform DER -out $O", kDSA, rdPKCS8, aaDSA, false},
    {"dsa traditional", "openssl dsa -in $K -outform DER -out $O", kDSA, rdPKCS1, aaDSA, false},
    {"dsa spki", "openssl pkey -in $K -pubout -outform DER -out $O", kDSA, rdOpenSSL, aaDSA, true},
    {"p256 pkcs8", "openssl pkcs8 -topk8 -nocrypt -in $K -outform DER -out $O", kP256, rdPKCS8, aaEC, false},
    {"p256 sec1", "openssl ec -in $K -outform DER -out $O", kP256, rdPKCS1, aaEC, false},
    {"p256 spki", "openssl pkey -in $K -pubout -outform DER -out $O", kP256, rdPKCS1, aaEC, true},
    {"p384 explicit sec1", "openssl ec -in $K -outform DER -out $O", kP384Explicit, rdPKCS1, aaEC, false},
    {"p384 explicit spki", "openssl pkey -in $K -pubout -outform DER -out $O", kP384Explicit, rdPKCS1, aaEC, true},
    {"p384 explicit pkcs8", "openssl pkcs8 -topk8 -nocrypt -in $K -outform DER -out $O", kP384Explicit, rdPKCS8, aaEC, false},
    {"ed25519 pkcs8", "openssl pkcs8 -topk8 -nocrypt -in $K -outform DER -out $O", kEd, rdPKCS8, aaEC, false},
    {"ed25519 spki", "openssl pkey -in $K -pubout -outform DER -out $O", kEd, rdPKCS1, aaEC, true},
    {"x25519 pkcs8", "openssl pkcs8 -topk8 -nocrypt -in $K -outform DER -out $O", kX, rdPKCS8, aaEC, false},
    {"x25519 spki", "openssl pkey -in $K -pubout -outform DER -out $O", kX, rdPKCS1, aaEC, true},
    {"rsa encrypted pkcs8",
     "openssl pkcs8 -topk8 -v2 aes-256-cbc -in $K -passout pass:pw -outform DER -out $O", kRSA,
     rdEncPKCS8, aaRSA, false},
    {"p256 encrypted pkcs8 sha1 prf",
     "openssl pkcs8 -topk8 -v2 aes-128-cbc -v2prf hmacWithSHA1 -in $K -passout pass:pw -outform DER -out $O",
     kP256, rdEncPKCS8, aaEC, false},
};

// Replaces every $K, then every $O, each search starting again from the front. Example: "-in $K
// -out $O" with Key "k.pem" and Out "k.der" gives "-in k.pem -out k.der". Key must not contain
// "$K" and Out must not contain "$O", or the loop never ends; a "$O" inside Key is replaced as
// well.
std::string Substitute(std::string S, const std::string& Key, const std::string& Out) {
  for (size_t P; (P = S.find("$K")) != std::string::npos;) S.replace(P, 2, Key);
  for (size_t P; (P = S.find("$O")) != std::string::npos;) S.replace(P, 2, Out);
  return S;
}

// Keys made by openssl in every DER form read as the peer reads them.
TEST(KeyImportDER, OpenSSLKeysReadAsThePeerReadsThem) {
  // Every file goes under this directory; an empty path stops the test before any command runs.
  TTempDir Dir;
  ASSERT_FALSE(Dir.Path().empty());
  std::string OracleInput;
  std::vector<std::string> Ours;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const TCase& C = kCases[i];
    SCOPED_TRACE(C.Name);
    // Each case gets its own file names because all files must stay in place until the oracle
    // reads them after the loop.
    const std::string Key = (Dir / ("k" + std::to_string(i) + ".pem")).string();
    const std::string Out = (Dir / ("k" + std::to_string(i) + ".der")).string();
    // The parentheses make 2>/dev/null cover every command of a chain joined by &&, such as kDSA.
    ASSERT_TRUE(RunCommand("(" + Substitute(C.KeyGen, Key, Out) + ") 2>/dev/null").Ok());
    ASSERT_TRUE(RunCommand("(" + Substitute(C.Make, Key, Out) + ") 2>/dev/null").Ok());
    const TBytes Der = ReadFileBytes(Out);
    TScKey K;
    // rdOpenSSL takes no algorithm argument, and rdPKCS8 and rdEncPKCS8 take no PublicOnly flag;
    // for those readers the algorithm and key kind come from the data.
    switch (C.Reader) {
      case rdPKCS1: K.ImportPKCS1(Der, C.Algorithm, C.PublicOnly); break;
      case rdOpenSSL: K.ImportOpenSSLPublic(Der, C.PublicOnly); break;
      case rdPKCS8: K.ImportPKCS8(Der); break;
      case rdEncPKCS8: K.ImportEncryptedPKCS8(Der, "pw"); break;
    }
    // An import that fails shows up here as a key that is not Ready.
    ASSERT_TRUE(K.Ready());
    EXPECT_EQ(K.Algorithm(), C.Algorithm);
    EXPECT_EQ(K.IsPrivate(), !C.PublicOnly);
    // Ours[i] holds case i's description, so it lines up with the oracle's i-th result.
    Ours.push_back(Describe(K));
    // The oracle reads the key from openssl's own DER of it.
    const std::string Plain = Out + ".plain";
    // The oracle always gets unencrypted PKCS#8 for a private key and SubjectPublicKeyInfo for a
    // public one, whatever form our reader took. Only the key's content is compared, not the form
    // it came in.
    ASSERT_TRUE(RunCommand((C.PublicOnly ? "openssl pkey -pubout -in " : "openssl pkcs8 -topk8 -nocrypt -in ") +
                           Key + " -outform DER -out " + Plain + " 2>/dev/null")
                    .Ok());
    // One input line per case, in case order, selecting the public or private reading by
    // PublicOnly.
    OracleInput += std::string(C.PublicOnly ? "der-pub " : "der-priv ") + Plain + " -\n";
  }
  // The lambda turns a result index back into a case name for failure messages.
  ASSERT_NO_FATAL_FAILURE(
      keytest::ExpectOracleAgrees(OracleInput, Ours, [&](size_t i) { return std::string(kCases[i].Name); }));
}

// Binary curves with explicit parameters: a pentanomial (sect163k1) and a
// trinomial (sect233k1) basis give the public point openssl computes.
TEST(KeyImportDER, ExplicitBinaryCurves) {
  TTempDir Dir;
  for (const char* Curve : {"sect163k1", "sect233k1", "sect283r1"}) {
    SCOPED_TRACE(Curve);
    // Each curve reuses the same three files, and openssl overwrites them.
    const std::string Key = (Dir / "b.pem").string(), Der = (Dir / "b.der").string(),
                      Pub = (Dir / "b.pub").string();
    // ecparam writes the curve parameters in explicit form rather than by name. openssl ec then
    // writes the private key and the public key separately as DER.
    ASSERT_TRUE(RunCommand(std::string("openssl ecparam -name ") + Curve + " -genkey -param_enc explicit -out " +
                           Key + " 2>/dev/null && openssl ec -in " + Key + " -outform DER -out " + Der +
                           " 2>/dev/null && openssl ec -in " + Key + " -pubout -outform DER -out " + Pub +
                           " 2>/dev/null")
                    .Ok());
    TScKey K, P;
    K.ImportPKCS1(ReadFileBytes(Der), aaEC, false);
    ASSERT_TRUE(K.Ready());
    P.ImportPKCS1(ReadFileBytes(Pub), aaEC, true);
    ASSERT_TRUE(P.Ready());
    // The private import must derive the same public point that openssl wrote into the public
    // file.
    EXPECT_TRUE(K.IsEqual(&P));
    // Explicit binary-field parameters must select the F2m arithmetic.
    EXPECT_TRUE(dynamic_cast<TScECCryptographyF2m*>(K.ECData().Crypto.get()) != nullptr);
    // The SubjectPublicKeyInfo ends with the uncompressed point.
    TBytes Point;
    // EncodePoint writes the derived point in the same encoding that ends the
    // SubjectPublicKeyInfo, so its bytes must match that file's tail.
    K.ECData().Crypto->EncodePoint(Point, K.ECData().PublicPoint.get());
    const TBytes Spki = ReadFileBytes(Pub);
    ASSERT_GE(Spki.size(), Point.size());
    EXPECT_EQ(HexOf(TBytes(Spki.end() - std::ptrdiff_t(Point.size()), Spki.end())), HexOf(Point));
  }
}

// DetectDERKey guesses the algorithm and the key kind from DER bytes alone, without being told
// either.
TEST(KeyImportDER, DetectDERKeyOrder) {
  TTempDir Dir;
  struct TDetect {
    const char* KeyGen;
    const char* Make;
    TScAsymmetricAlgorithm Algorithm;
    bool PublicOnly;
  };
  const TDetect Cases[] = {
      {kRSA, "openssl rsa -in $K -traditional -outform DER -out $O", aaRSA, false},
      {kRSA, "openssl rsa -in $K -RSAPublicKey_out -outform DER -out $O", aaRSA, true},
      {kDSA, "openssl dsa -in $K -outform DER -out $O", aaDSA, false},
      {kP256, "openssl ec -in $K -outform DER -out $O", aaEC, false},
      {kP256, "openssl pkey -in $K -pubout -outform DER -out $O", aaEC, true},
      // Every SubjectPublicKeyInfo reads as an EC public key here.
      {kRSA, "openssl pkey -in $K -pubout -outform DER -out $O", aaEC, true},
  };
  for (const TDetect& C : Cases) {
    const std::string Key = (Dir / "d.pem").string(), Out = (Dir / "d.der").string();
    // Both commands run in one shell, so one redirection silences both.
    ASSERT_TRUE(RunCommand("(" + Substitute(C.KeyGen, Key, Out) + " && " + Substitute(C.Make, Key, Out) +
                           ") 2>/dev/null")
                    .Ok());
    TScAsymmetricAlgorithm A;
    bool PublicOnly;
    // Streaming C.Make into the message names the failing case, because this loop has no
    // SCOPED_TRACE.
    ASSERT_TRUE(TScKey::DetectDERKey(ReadFileBytes(Out), A, PublicOnly)) << C.Make;
    EXPECT_EQ(A, C.Algorithm) << C.Make;
    EXPECT_EQ(PublicOnly, C.PublicOnly) << C.Make;
  }
  TScAsymmetricAlgorithm A;
  bool PublicOnly;
  // Bytes that match no key form, and empty input, give false rather than an exception.
  EXPECT_FALSE(TScKey::DetectDERKey(BytesOfHex("3003020101"), A, PublicOnly));
  EXPECT_FALSE(TScKey::DetectDERKey(TBytes(), A, PublicOnly));
}

// A SEC 1 private key with no parameters of its own can be read only when the parameters are
// passed in separately.
TEST(KeyImportDER, ECKeyParametersFromTheOuterStructure) {
  TTempDir Dir;
  const std::string Key = (Dir / "e.pem").string(), Out = (Dir / "e.der").string();
  // -no_public leaves the public point out, so importing Out makes the reader derive the point
  // from the private scalar.
  ASSERT_TRUE(RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Key +
                         " 2>/dev/null && openssl ec -in " + Key + " -no_public -outform DER -out " +
                         Out + " 2>/dev/null")
                  .Ok());
  // SEC 1 key without [0] parameters: standing alone it cannot be read.
  auto R = RunPython(R"(
import sys
from cryptography.hazmat.primitives import serialization as s
path = open(sys.argv[1]).read().strip()
k = s.load_pem_private_key(open(path, "rb").read(), None)
d = k.private_numbers().private_value.to_bytes(32, "big")
# ECPrivateKey { version 1, privateKey } only
body = bytes([0x02, 0x01, 0x01, 0x04, 0x20]) + d
print((bytes([0x30, len(body)]) + body).hex())
)",
                     Key);
  // The script prints the hex of a SEQUENCE holding only the version and the 32-byte private
  // value, with no parameters and no public key.
  ASSERT_TRUE(R.Ok());
  // Trim removes the newline that print adds before the hex is decoded.
  const TBytes Bare = BytesOfHex(testtools::Trim(R.Out));
  TScKey K;
  // With empty outer parameters the import throws and names the parameters as the problem.
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportECPrivateKey(Bare, TBytes()); }),
            "Unknown EC parameters format");
  K.ImportECPrivateKey(Bare, BytesOfHex("06d0954b80b99994a53b"));  // prime256v1
  ASSERT_TRUE(K.Ready());
  // The OID passed as outer parameters resolves to the named curve.
  EXPECT_EQ(K.ECData().ECName, secp256r1);
  TScKey Full;
  Full.ImportPKCS1(ReadFileBytes(Out), aaEC, false);
  ASSERT_TRUE(Full.Ready());
  // openssl's own key, read from its embedded parameters, equals the one read with outer
  // parameters, so both derive the same public point.
  EXPECT_TRUE(Full.IsEqual(&K));
}

TEST(KeyImportDER, CryptoAPIBlobs) {
  TTempDir Dir;
  const std::string Key = (Dir / "r.pem").string(), Priv = (Dir / "r.blob").string(),
                    Pub = (Dir / "rp.blob").string(), Der = (Dir / "r.der").string();
  // kRSA uses no $O, so an empty Out is enough for Substitute.
  ASSERT_TRUE(RunCommand("(" + Substitute(kRSA, Key, "") + " && openssl rsa -in " + Key +
                         " -outform MSBLOB -out " + Priv + " && openssl rsa -in " + Key +
                         " -outform MSBLOB -pubout -out " + Pub + " && openssl rsa -in " + Key +
                         " -traditional -outform DER -out " + Der + ") 2>/dev/null")
                  .Ok());
  TScKey Want, K, P;
  // The PKCS#1 import is the reference that both blob imports must equal.
  Want.ImportPKCS1(ReadFileBytes(Der), aaRSA, false);
  ASSERT_TRUE(Want.Ready());
  TBytes Blob = ReadFileBytes(Priv);
  K.ImportCryptoAPIBlob(Blob);
  ASSERT_TRUE(K.Ready());
  EXPECT_TRUE(K.IsPrivate());
  EXPECT_TRUE(K.IsEqual(&Want));
  P.ImportCryptoAPIBlob(ReadFileBytes(Pub));
  EXPECT_FALSE(P.IsPrivate());
  EXPECT_TRUE(P.IsEqual(&Want));
  TBytes WrongType = Blob;
  // A changed byte 0 is refused as a broken key.
  WrongType[0] = 6;
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportCryptoAPIBlob(WrongType); }), "Key is broken");
  TBytes WrongAlg = Blob;
  // A change to bytes 4 and 5 gives a different message, so this check is told apart from the one
  // above.
  WrongAlg[4] = 0x10;
  WrongAlg[5] = 0x66;
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportCryptoAPIBlob(WrongAlg); }), "Wrong data format");
  // A blob cut short or claiming a larger key is broken, not read past its end.
  TBytes Short(Blob.begin(), Blob.begin() + 100);
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportCryptoAPIBlob(Short); }), "Key is broken");
  TBytes Huge = Blob;
  // The header now claims more key than the blob holds, and the length check must refuse it
  // instead of reading past the end.
  Huge[13] = 0x40;
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportCryptoAPIBlob(Huge); }), "Key is broken");
  // Ten bytes are fewer than any valid blob, so they are refused as broken.
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportCryptoAPIBlob(TBytes(10, 7)); }), "Key is broken");
}

// ImportFromBytes picks its parser from the TScKeyExFormat given; it does not guess the format
// from the data.
TEST(KeyImportDER, ImportFromBytesByFormat) {
  TTempDir Dir;
  const std::string Key = (Dir / "r.pem").string(), Pkcs1 = (Dir / "r1.der").string(),
                    Pkcs8 = (Dir / "r8.der").string(), Spki = (Dir / "rp.der").string(),
                    Blob = (Dir / "r.blob").string();
  ASSERT_TRUE(RunCommand("(" + Substitute(kRSA, Key, "") + " && openssl rsa -in " + Key +
                         " -traditional -outform DER -out " + Pkcs1 + " && openssl pkcs8 -topk8 -nocrypt -in " + Key +
                         " -outform DER -out " + Pkcs8 + " && openssl pkey -in " + Key + " -pubout -outform DER -out " +
                         Spki + " && openssl rsa -in " + Key + " -outform MSBLOB -out " + Blob + ") 2>/dev/null")
                  .Ok());
  TScKey Want;
  Want.ImportPKCS1(ReadFileBytes(Pkcs1), aaRSA, false);
  struct TCase {
    const std::string* File;
    TScKeyExFormat Format;
    bool PublicOnly;
  };
  // kefDefault is paired with the PKCS#1 file and kefPVK with the MSBLOB file; each must still
  // give the reference key.
  const TCase Cases[] = {{&Pkcs1, kefDefault, false}, {&Pkcs8, kefPKCS8, false}, {&Spki, kefOpenSSL, true},
                         {&Blob, kefPVK, false}};
  for (const TCase& C : Cases) {
    TScKey K;
    K.ImportFromBytes(ReadFileBytes(*C.File), C.Format, aaRSA, C.PublicOnly);
    EXPECT_TRUE(K.IsEqual(&Want)) << int(C.Format);
    EXPECT_EQ(K.IsPrivate(), !C.PublicOnly);
  }
  TScKey K;
  // A SubjectPublicKeyInfo passed as PKCS#8 is refused, which shows the format is not detected
  // from the bytes.
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportFromBytes(ReadFileBytes(Spki), kefPKCS8, aaRSA, false); }),
            "Key is broken");
  // Format 9 is none of the values listed above and gives a format error; K is still not Ready
  // after both failures.
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportFromBytes(ReadFileBytes(Spki), TScKeyExFormat(9), aaRSA, true); }),
            "Wrong data format");
  EXPECT_FALSE(K.Ready());
}

TEST(KeyImportDER, UnknownPublicKeyAlgorithmAndCurves) {
  TScKey K;
  // SubjectPublicKeyInfo with an unknown algorithm OID 1.2.3.4.
  const TBytes Spki = BytesOfHex("300f300506032a0304030600040102030405");
  // With aaEC, an unknown algorithm OID is reported as unknown EC parameters.
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportPKCS1(Spki, aaEC, true); }), "Unknown EC parameters format");
  EXPECT_FALSE(K.Ready());
  // An unnamed curve OID.
  EXPECT_EQ(MessageOf<EScError>([&] { K.ImportECDomainParams(BytesOfHex("06032a0304")); }),
            "Unknown Elliptic Curve identifier");
  // Garbage is simply not a key.
  K.ImportPKCS8(BytesOfHex("0102030405"));
  // Bytes that are not DER throw nothing from ImportPKCS8 or ImportPKCS1; the key just stays not
  // Ready.
  EXPECT_FALSE(K.Ready());
  K.ImportPKCS1(BytesOfHex("0102030405"), aaRSA, false);
  EXPECT_FALSE(K.Ready());
}

}  // namespace

namespace {

using keytest::Joined;
using keytest::Tlv;

// DER pieces: an unsigned INTEGER and a SEQUENCE of elements.
TBytes DerInteger(const TBigInteger& V) {
  // Prepends a zero byte when the magnitude is empty or its top bit is set, so the INTEGER reads
  // as non-negative. Example: 128 gives 0x80, which becomes 00 80, written as 02 02 00 80.
  TBytes B = V.ToBytes();
  if (B.empty() || (B[0] & 0x80)) B.insert(B.begin(), 0);
  return Tlv(0x02, B);
}

// Joined concatenates the encoded items into the SEQUENCE body.
TBytes Sequence(const std::vector<TBytes>& Items) { return Tlv(0x30, Joined(Items)); }

// DER of a SEQUENCE of non-negative INTEGERs.
TBytes SequenceOfIntegers(const std::vector<TBigInteger>& Values) {
  std::vector<TBytes> Items;
  for (const TBigInteger& V : Values) Items.push_back(DerInteger(V));
  return Sequence(Items);
}

}  // namespace

// A bare DSA public key is written in OpenSSL's order (y, p, q, g); keys in
// the older order p, q, g, y still read to the same key.
TEST(KeyImportDER, BareDSAPublicKeyInEitherOrder) {
  // A fixed seed makes the generated DSA key the same on every run.
  keytest::TSeededRandom R(31);
  TScKey K;
  K.Generate(aaDSA, 1024, &R);
  const TScDSAData& D = K.DSAData();
  TBytes Written;
  TScKey Pub;
  Pub.ImportPKCS1(SequenceOfIntegers({D.Y, D.P, D.Q, D.G}), aaDSA, true);
  ASSERT_TRUE(Pub.Ready());
  // The writer must reproduce the y, p, q, g order exactly, byte for byte.
  Pub.ExportPKCS1(Written, true);
  EXPECT_EQ(HexOf(Written), HexOf(SequenceOfIntegers({D.Y, D.P, D.Q, D.G})));
  for (const auto& Order : {std::vector<TBigInteger>{D.Y, D.P, D.Q, D.G}, std::vector<TBigInteger>{D.P, D.Q, D.G, D.Y}}) {
    TScKey B;
    B.ImportPKCS1(SequenceOfIntegers(Order), aaDSA, true);
    ASSERT_TRUE(B.Ready());
    // A public key's description equals the private key's description with its last
    // space-separated field removed.
    EXPECT_EQ(Describe(B), Describe(K).substr(0, Describe(K).rfind(' ')));
  }
}

// Private and public key blobs written by openssl (MSBLOB) for RSA keys of
// several sizes and for DSA, each read to the key openssl started from.
TEST(KeyImportDER, OpenSSLKeyBlobsOfEverySize) {
  TTempDir Dir;
  struct TCase {
    const char* KeyGen;  // writes $K
    const char* Tool;    // openssl rsa or openssl dsa
    TScAsymmetricAlgorithm Algorithm;
  };
  // 1032 and 1048 bits give key lengths of 129 and 131 bytes, which are not multiples of 16 or 64
  // bits, next to the usual 1024 and 2048.
  const TCase Cases[] = {
      {"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $K", "rsa", aaRSA},
      {"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $K", "rsa", aaRSA},
      {"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1032 -out $K", "rsa", aaRSA},
      {"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1048 -out $K", "rsa", aaRSA},
      // Key blobs hold DSA keys with a 160-bit subgroup only.
      {"openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 "
       "-out $K.p && openssl genpkey -paramfile $K.p -out $K",
       "dsa", aaDSA},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.KeyGen);
    const std::string Key = (Dir / "k.pem").string(), Priv = (Dir / "k.blob").string(),
                      Pub = (Dir / "kp.blob").string(), Der = (Dir / "k.der").string();
    const std::string Tool = std::string("openssl ") + C.Tool + " -in " + Key;
    ASSERT_TRUE(RunCommand("(" + Substitute(C.KeyGen, Key, "") + " && " + Tool + " -outform MSBLOB -out " + Priv +
                           " && " + Tool + " -outform MSBLOB -pubout -out " + Pub +
                           " && openssl pkcs8 -topk8 -nocrypt -in " + Key + " -outform DER -out " + Der +
                           ") 2>/dev/null")
                    .Ok());
    TScKey Want, K, P;
    // The PKCS#8 file openssl wrote from the same PEM key is the reference.
    Want.ImportPKCS8(ReadFileBytes(Der));
    ASSERT_TRUE(Want.Ready());
    K.ImportCryptoAPIBlob(ReadFileBytes(Priv));
    ASSERT_TRUE(K.Ready());
    EXPECT_EQ(K.Algorithm(), C.Algorithm);
    EXPECT_TRUE(K.IsPrivate());
    // Describe also covers the private parts, which IsEqual is not relied on for here.
    EXPECT_EQ(Describe(K), Describe(Want));
    P.ImportCryptoAPIBlob(ReadFileBytes(Pub));
    ASSERT_TRUE(P.Ready());
    EXPECT_FALSE(P.IsPrivate());
    EXPECT_TRUE(P.IsEqual(&Want));
  }
}

namespace {

// PowerOfTwo(E) is 2^E, built by shifting 1 left E places.
TBigInteger Big(int64_t V) { return TBigInteger::CreateFromInt64(V); }
TBigInteger PowerOfTwo(int32_t E) { return Big(1).ShiftLeft(E); }

// A SubjectPublicKeyInfo whose key is G of the explicit curve: FieldID
// (its type's OID in hexadecimal and its parameters), A, B, G and N as they
// are given, and the cofactor's DER (none when empty).
TBytes ExplicitCurveKey(const char* FieldType, const TBytes& FieldParams, const TBigInteger& A,
                        const TBigInteger& B, const TBytes& G, const TBigInteger& N,
                        const TBytes& Cofactor = DerInteger(Big(1))) {
  // ECParameters: version 1, FieldID, the curve's A and B as unpadded OCTET STRINGs, the point G,
  // the order N, then Cofactor. An empty Cofactor adds no bytes, so the cofactor field is then
  // absent.
  const TBytes Curve = Sequence({DerInteger(Big(1)), Sequence({BytesOfHex(FieldType), FieldParams}),
                                 Sequence({Tlv(0x04, A.ToBytes()), Tlv(0x04, B.ToBytes())}), Tlv(0x04, G),
                                 DerInteger(N), Cofactor});
  // The leading zero is the BIT STRING's count of unused bits.
  TBytes Bits{0};
  Bits.insert(Bits.end(), G.begin(), G.end());
  // Algorithm identifier holding the curve, followed by G itself as the public key.
  return Sequence({Sequence({BytesOfHex("06072a8648ce3d0201"), Curve}), Tlv(0x03, Bits)});
}

// y^2 = x^3 - 3x + b modulo P through (5, 7).
TBytes PrimeCurveKey(const TBigInteger& P, const TBigInteger& N, const TBytes& Cofactor = DerInteger(Big(1))) {
  // A = P - 3, and B is chosen so that (5, 7) lies on the curve: B is congruent to 49 - 125 - 5A,
  // that is to -61, modulo P.
  const TBigInteger A = P.SubtractInt(3), X = Big(5), Y = Big(7);
  const TBigInteger B = Y.Multiply(Y).Subtract(X.Multiply(X).Multiply(X)).Subtract(A.Multiply(X)).Modulo(P);
  // Coordinate width in bytes; for P-256, 32 bytes, so G is 65 bytes: 04, then X, then Y.
  const int32_t Size = (P.BitCount() + 7) / 8;
  TBytes G{4};
  for (const TBigInteger* V : {&X, &Y}) {
    const TBytes E = V->ToBytesLength(Size);
    G.insert(G.end(), E.begin(), E.end());
  }
  return ExplicitCurveKey("06072a8648ce3d0101", DerInteger(P), A, B, G, N, Cofactor);
}

// A characteristic-two field of degree M with the basis given (trinomial:
// one exponent, pentanomial: three); A = 1, B and G arbitrary (the basis is
// refused first).
TBytes BinaryCurveKey(int32_t M, const std::vector<int32_t>& Terms) {
  std::vector<TBytes> Params{DerInteger(Big(M))};
  if (Terms.size() == 1) {
    Params.push_back(BytesOfHex("06092a8648ce3d01020302"));  // tpBasis
    Params.push_back(DerInteger(Big(Terms[0])));
  } else {
    Params.push_back(BytesOfHex("06092a8648ce3d01020303"));  // ppBasis
    Params.push_back(SequenceOfIntegers({Big(Terms[0]), Big(Terms[1]), Big(Terms[2])}));
  }
  // For M = 163, Size is 21, so G has 43 bytes, all 1 except the leading 4.
  const int32_t Size = (M + 7) / 8;
  TBytes G(size_t(2 * Size + 1), 1);
  G[0] = 4;
  // N is 2^(M-1) - 1; these keys are built only for a basis that is refused.
  return ExplicitCurveKey("06072a8648ce3d0102", Sequence(Params), Big(1), Big(1), G,
                          PowerOfTwo(M - 1).SubtractInt(1));
}

}  // namespace

// Explicit parameters are read only when a curve can have them and the
// arithmetic here can hold them: a field of at most 571 bits (wider ones
// overran the fixed-width arithmetic: a crash, or memory written past its
// end), a prime order within Hasse's bound of the field, and a reduction
// polynomial of three or five distinct terms below x^m.
TEST(KeyImportDER, ExplicitCurvesOutsideWhatTheArithmeticHoldsAreRefused) {
  // 2^639 + 2^64 + 1 is 640 bits wide, beyond the 571-bit limit.
  const TBigInteger P640 = PowerOfTwo(639).Add(PowerOfTwo(64)).AddInt(1);
  const TBigInteger P256 =
      TBigInteger::CreateFromString("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", 16);
  const std::string Refused = "Wrong Elliptic Curves parameters";
  struct TCase {
    const char* What;
    TBytes Key;
  };
  // Each case breaks one of the bounds in the comment above; all must give the same refusal
  // message.
  const TCase Cases[] = {
      {"prime of 640 bits", PrimeCurveKey(P640, P640.Subtract(PowerOfTwo(100)))},
      {"order of 900 bits over P-256's field", PrimeCurveKey(P256, PowerOfTwo(899).AddInt(1))},
      {"order 65537 over P-256's field", PrimeCurveKey(P256, Big(65537))},
      // ECDSA inverts modulo the order: a composite one fails there.
      {"composite order within Hasse's bound", PrimeCurveKey(P256, P256.Subtract(PowerOfTwo(100)))},
      {"binary field of degree 900", BinaryCurveKey(900, {97})},
      {"trinomial term at the degree", BinaryCurveKey(163, {163})},
      {"trinomial term above the degree", BinaryCurveKey(163, {170})},
      {"pentanomial with a term twice", BinaryCurveKey(163, {3, 6, 6})},
  };
  for (const TCase& C : Cases) {
    TScKey K;
    EXPECT_EQ(MessageOf<EScError>([&] { K.ImportPKCS1(C.Key, aaEC, true); }), Refused) << C.What;
    // A refused key must not be left half set up.
    EXPECT_FALSE(K.Ready()) << C.What;
  }
  // The same form within the bounds, with a prime order (P-256's own), is a
  // key.
  TScKey K;
  // The same builder over P-256's field with P-256's real order is accepted, so the refusals above
  // come from the bounds and not from the builder.
  K.ImportPKCS1(PrimeCurveKey(P256, TBigInteger::CreateFromString(
                                        "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", 16)),
                aaEC, true);
  EXPECT_TRUE(K.Ready());
}

// A cofactor is read whole, or the parameters are refused: one cut to 32
// bits would read as another (2^32 as 0, 2^32 + 1 as 1). A given cofactor
// is written back, and none is written where none was given.
TEST(KeyImportDER, ExplicitCurveCofactorIsReadWholeOrRefused) {
  const auto Hex = [](const char* Text) { return TBigInteger::CreateFromString(Text, 16); };
  // P-256 as explicit parameters.
  const TBigInteger P = Hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  const TBigInteger B = Hex("5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B");
  const TBigInteger N = Hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  const TBytes G = BytesOfHex(
      "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B3"
      "15ECECBB6406837BF51F5");
  struct TCase {
    const char* What;
    TBytes Cofactor;  // its DER, none when empty
    TBytes Written;   // the cofactor the domain parameters are written with; none when empty
    bool Read;
  };
  // Values from 0 to 2^31 - 1 are read and written back in minimal DER. 2^31 and above, and
  // negative values, are refused. A non-minimal encoding of 1 is written back as 020101.
  const TCase Cases[] = {
      {"none", {}, {}, true},
      {"1", DerInteger(Big(1)), DerInteger(Big(1)), true},
      {"0", DerInteger(Big(0)), DerInteger(Big(0)), true},
      {"2^31 - 1", DerInteger(PowerOfTwo(31).SubtractInt(1)), DerInteger(PowerOfTwo(31).SubtractInt(1)), true},
      {"1 with leading zeros", BytesOfHex("0203000001"), DerInteger(Big(1)), true},
      {"2^31", DerInteger(PowerOfTwo(31)), {}, false},
      {"2^32", DerInteger(PowerOfTwo(32)), {}, false},
      {"2^32 + 1", DerInteger(PowerOfTwo(32).AddInt(1)), {}, false},
      {"2^64 + 1", DerInteger(PowerOfTwo(64).AddInt(1)), {}, false},
      {"-1", BytesOfHex("0201ff"), {}, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TScKey K;
    // The field type and A = P - 3 are fixed, so each case changes only the cofactor.
    const TBytes Key = ExplicitCurveKey("06072a8648ce3d0101", DerInteger(P), P.SubtractInt(3), B, G, N, C.Cofactor);
    if (!C.Read) {
      EXPECT_EQ(MessageOf<EScError>([&] { K.ImportPKCS1(Key, aaEC, true); }), "Wrong Elliptic Curves parameters");
      EXPECT_FALSE(K.Ready());
      continue;
    }
    K.ImportPKCS1(Key, aaEC, true);
    ASSERT_TRUE(K.Ready());
    TBytes Params;
    K.ExportECDomainParams(Params);
    // The domain parameters end with the order, then the cofactor when given.
    const TBytes Tail = Joined({DerInteger(N), C.Written});
    ASSERT_GE(Params.size(), Tail.size());
    EXPECT_EQ(TBytes(Params.end() - Tail.size(), Params.end()), Tail);
  }
}
