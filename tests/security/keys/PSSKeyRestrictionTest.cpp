// An RSASSA-PSS key (id-RSASSA-PSS in its SubjectPublicKeyInfo or PKCS #8)
// only signs, only with PSS and, when its parameters name a hash, only with
// that hash; it is written back under its own identifier. Keys are made by
// openssl, which also checks what is signed and written here.
#include <gtest/gtest.h>

#include <functional>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScKey.h"

using namespace ax;
using testtools::RunCommand;
using testtools::TTempDir;

namespace {

class PSSKeyRestriction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir_ = std::make_unique<TTempDir>("axpss");
    // One key with parameters (SHA-256, salt 32), one without.
    ASSERT_TRUE(RunCommand("(cd '" + Dir_->Path().string() +
                           "' && openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024"
                           " -pkeyopt rsa_pss_keygen_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out sha256.pem"
                           " && openssl pkey -in sha256.pem -pubout -out sha256.pub"
                           " && openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -out any.pem"
                           " && openssl pkey -in any.pem -pubout -out any.pub"
                           " && openssl req -x509 -new -key sha256.pem -subj /CN=pss -days 2 -out sha256.crt"
                           " && openssl rsa -in sha256.pem -traditional -outform DER -out sha256.rsa.der"
                           " && { echo '-----BEGIN RSA PRIVATE KEY-----'; base64 sha256.rsa.der;"
                           " echo '-----END RSA PRIVATE KEY-----'; } > sha256.rsa.pem"
                           " && printf 'data to sign' > data"
                           " && openssl dgst -sha256 -sign sha256.pem -sigopt rsa_padding_mode:pss"
                           " -sigopt rsa_pss_saltlen:32 -out theirs.sig data"
                           // Another RSASSA-PSS key, of another hash and salt.
                           " && openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024"
                           " -pkeyopt rsa_pss_keygen_md:sha512 -pkeyopt rsa_pss_keygen_saltlen:64 -out other.pem"
                           " && openssl pkey -in other.pem -outform DER -out other.der) 2>/dev/null")
                    .Ok());
  }
  static void TearDownTestSuite() { Dir_.reset(); }
  static std::string Path(const std::string& File) { return (Dir_->Path() / File).string(); }
  static TBytes Data() { return {'d', 'a', 't', 'a', ' ', 't', 'o', ' ', 's', 'i', 'g', 'n'}; }
  static void WriteFile(const std::string& File, const TBytes& Bytes) {
    TFileStream F(Path(File), fmCreate);
    F.WriteBuffer(Bytes);
  }
  static std::unique_ptr<TTempDir> Dir_;
};
std::unique_ptr<TTempDir> PSSKeyRestriction::Dir_;

TEST_F(PSSKeyRestriction, SignsOnlyWithPSSAndItsHash) {
  TScKey Key;
  Key.ImportFromFile(Path("sha256.pem"));
  ASSERT_TRUE(Key.IsPSSOnly());
  TBytes Signature;
  EXPECT_EQ(asn1test::CodeOf([&] { Key.Sign(Signature, Data(), haSHA2_256, TScPaddingMode::pmPKCS1); }),
            seImproperPaddingMode);
  EXPECT_EQ(asn1test::CodeOf([&] { Key.Sign(Signature, Data(), haSHA1, TScPaddingMode::pmPSS); }),
            seInvalidHashAlgorithm);
  TBytes Encrypted;
  EXPECT_EQ(asn1test::CodeOf([&] { Key.Encrypt(Encrypted, Data(), TScPaddingMode::pmPKCS2); }),
            seImproperPaddingMode);
  // A PSS signature under the key's parameters, which openssl verifies.
  Key.Sign(Signature, Data(), haSHA2_256, TScPaddingMode::pmPSS);
  WriteFile("sig", Signature);
  EXPECT_TRUE(RunCommand("cd '" + Dir_->Path().string() +
                         "' && openssl dgst -sha256 -verify sha256.pub -sigopt rsa_padding_mode:pss"
                         " -sigopt rsa_pss_saltlen:32 -signature sig data")
                  .Ok());

  // The public key, read from its SubjectPublicKeyInfo or its certificate,
  // accepts that signature and no PKCS #1 v1.5 signature of the same key.
  TScKey Plain;
  TScRSAData Numbers = Key.RSAData();
  Numbers.PSSOnly = false;
  Plain.SetRSAData(Numbers);
  TBytes V15;
  Plain.Sign(V15, Data(), haSHA2_256, TScPaddingMode::pmPKCS1);
  TScKey Public;
  Public.ImportFromFile(Path("sha256.pub"));
  TScCertificate Cert;
  Cert.ImportFromFile(Path("sha256.crt"));
  const std::shared_ptr<TScKey> CertKey = Cert.GetKey();
  for (TScKey* K : {&Public, CertKey.get()}) {
    EXPECT_TRUE(K->IsPSSOnly());
    EXPECT_TRUE(K->Verify(Data(), Signature, haSHA2_256, TScPaddingMode::pmPSS));
    EXPECT_FALSE(K->Verify(Data(), V15, haSHA2_256, TScPaddingMode::pmPKCS1));
    EXPECT_TRUE(Plain.Verify(Data(), V15, haSHA2_256, TScPaddingMode::pmPKCS1));
  }
  // Without parameters any hash may be used, with PSS still.
  TScKey Any;
  Any.ImportFromFile(Path("any.pem"));
  ASSERT_TRUE(Any.IsPSSOnly());
  Any.Sign(Signature, Data(), haSHA2_384, TScPaddingMode::pmPSS);
  EXPECT_EQ(asn1test::CodeOf([&] { Any.Sign(Signature, Data(), haSHA2_384, TScPaddingMode::pmPKCS1); }),
            seImproperPaddingMode);
}

// PSS parameters given to one call (a signer info's, a TLS scheme's) do not
// lift the restriction: the key still signs only with PSS and its hash,
// accepts no signature it could not make, and keeps its own parameters.
TEST_F(PSSKeyRestriction, ParametersOfOneCallKeepTheRestriction) {
  TScKey Key;
  Key.ImportFromFile(Path("sha256.pem"));
  ASSERT_TRUE(Key.IsPSSOnly());
  auto ParamsOf = [](TScHashAlgorithm Hash, TScHashAlgorithm MaskHash, int32_t Salt) {
    auto P = std::make_unique<TScPSSParams>();
    P->HashAlgorithm = Hash;
    P->MaskGenHashAlgorithm = MaskHash;
    P->SaltLength = Salt;
    return P;
  };
  // The key's parameters name MGF1 with SHA-1, which openssl holds its
  // signatures to.
  const auto Sha256 = ParamsOf(haSHA2_256, haSHA1, 32), Sha1 = ParamsOf(haSHA1, haSHA1, 20);
  TBytes Signature;
  Key.Sign(Signature, Data(), haSHA2_256, TScPaddingMode::pmPSS, *Sha256);
  WriteFile("sig.own", Signature);
  EXPECT_TRUE(RunCommand("cd '" + Dir_->Path().string() +
                         "' && openssl dgst -sha256 -verify sha256.pub -sigopt rsa_padding_mode:pss"
                         " -sigopt rsa_pss_saltlen:32 -signature sig.own data")
                  .Ok());
  EXPECT_TRUE(Key.Verify(Data(), Signature, haSHA2_256, TScPaddingMode::pmPSS, *Sha256));

  TScKey Plain;
  TScRSAData Numbers = Key.RSAData();
  Numbers.PSSOnly = false;
  Plain.SetRSAData(Numbers);
  TBytes Sha1Signature;
  Plain.Sign(Sha1Signature, Data(), haSHA1, TScPaddingMode::pmPSS, *Sha1);
  ASSERT_TRUE(Plain.Verify(Data(), Sha1Signature, haSHA1, TScPaddingMode::pmPSS, *Sha1));
  EXPECT_FALSE(Key.Verify(Data(), Sha1Signature, haSHA1, TScPaddingMode::pmPSS, *Sha1));

  const TBytes Sha1Digest(20, 0x5A);
  const struct {
    const char* What;
    std::function<void()> Call;
    TScErrorCode Want;
  } Refusals[] = {
      {"PKCS #1 v1.5", [&] { Key.Sign(Signature, Data(), haSHA2_256, TScPaddingMode::pmPKCS1, *Sha256); },
       seImproperPaddingMode},
      {"another hash", [&] { Key.Sign(Signature, Data(), haSHA1, TScPaddingMode::pmPSS, *Sha1); },
       seInvalidHashAlgorithm},
      {"another hash, digest given",
       [&] { Key.SignHash(Signature, Sha1Digest, haSHA1, TScPaddingMode::pmPSS, *Sha1); }, seInvalidHashAlgorithm},
  };
  for (const auto& R : Refusals) EXPECT_EQ(asn1test::CodeOf(R.Call), R.Want) << R.What;
  EXPECT_EQ(Key.PSSParams().HashAlgorithm, haSHA2_256);
  EXPECT_EQ(Key.PSSParams().SaltLength, 32);
}

// A key's parameters bound its mask function and salt as they bound its
// hash: it signs with MGF1 of its own mask hash and a salt at least as long
// as its own, and accepts no signature under another mask hash or a shorter
// salt. The key here names SHA-256, MGF1 with SHA-1 and a salt of 32 bytes;
// openssl, which holds the key to the same, checks the longer salt.
TEST_F(PSSKeyRestriction, MaskHashAndMinimumSaltBindEveryUse) {
  TScKey Key;
  Key.ImportFromFile(Path("sha256.pem"));
  ASSERT_TRUE(Key.IsPSSOnly());
  TScKey Plain;
  TScRSAData Numbers = Key.RSAData();
  Numbers.PSSOnly = false;
  Plain.SetRSAData(Numbers);
  constexpr TScErrorCode Allowed = seSuccess;
  const struct {
    const char* What;
    TScHashAlgorithm MaskHash;
    int32_t Salt;
    TScErrorCode Sign;
  } Cases[] = {
      {"the key's own", haSHA1, 32, Allowed},
      {"a longer salt", haSHA1, 48, Allowed},
      {"another mask hash", haSHA2_256, 32, seInvalidHashAlgorithm},
      {"a shorter salt", haSHA1, 20, seImproperPaddingMode},
      {"no salt", haSHA1, 0, seImproperPaddingMode},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TScPSSParams Params;
    Params.HashAlgorithm = haSHA2_256;
    Params.MaskGenHashAlgorithm = Case.MaskHash;
    Params.SaltLength = Case.Salt;
    TBytes Signature;
    EXPECT_EQ(asn1test::CodeOf([&] { Key.Sign(Signature, Data(), haSHA2_256, TScPaddingMode::pmPSS, Params); }),
              Case.Sign);
    // The same signature made by the numbers without the restriction.
    TBytes Made;
    Plain.Sign(Made, Data(), haSHA2_256, TScPaddingMode::pmPSS, Params);
    ASSERT_TRUE(Plain.Verify(Data(), Made, haSHA2_256, TScPaddingMode::pmPSS, Params));
    EXPECT_EQ(Key.Verify(Data(), Made, haSHA2_256, TScPaddingMode::pmPSS, Params), Case.Sign == Allowed);
    EXPECT_EQ(Key.PSSRestrictionAllows(haSHA2_256, Params), Case.Sign == Allowed);
    if (Case.Sign != Allowed) continue;
    WriteFile("bound.sig", Signature);
    EXPECT_TRUE(RunCommand("cd '" + Dir_->Path().string() +
                           "' && openssl dgst -sha256 -verify sha256.pub -sigopt rsa_padding_mode:pss"
                           " -sigopt rsa_pss_saltlen:" + std::to_string(Case.Salt) +
                           " -signature bound.sig data")
                    .Ok());
  }
  // The key's own parameters, set to a shorter salt, are held to the same.
  TScPSSParams Short;
  Short.HashAlgorithm = haSHA2_256;
  Short.SaltLength = 20;
  Key.SetPSSParams(Short);
  TBytes Signature;
  EXPECT_EQ(asn1test::CodeOf([&] { Key.Sign(Signature, Data(), haSHA2_256, TScPaddingMode::pmPSS); }),
            seImproperPaddingMode);
}

// An RSASSA-PSS certificate's key completed with its private part keeps
// the certificate's restriction, whatever form the private part came in:
// the same numbers as a plain RSA key (PKCS #1 text, or another key
// assigned) still sign only with PSS and the certificate's hash. (The
// fault: the completion took the plain key's data whole and the
// certificate's key signed PKCS #1 v1.5.)
TEST_F(PSSKeyRestriction, CertificateKeyCompletedKeepsTheRestriction) {
  TScKey Plain;
  Plain.ImportFromFile(Path("sha256.rsa.pem"));
  ASSERT_FALSE(Plain.IsPSSOnly());
  const struct {
    const char* Name;
    std::function<void(TScKey&)> Complete;
  } Cases[] = {
      {"plain text", [](TScKey& K) { K.ImportFromFile(Path("sha256.rsa.pem")); }},
      {"plain key assigned", [&](TScKey& K) { K.Assign(&Plain); }},
      {"own PKCS #8", [](TScKey& K) { K.ImportFromFile(Path("sha256.pem")); }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScCertificate Cert;
    Cert.ImportFromFile(Path("sha256.crt"));
    const std::shared_ptr<TScKey> Key = Cert.GetKey();
    Case.Complete(*Key);
    ASSERT_TRUE(Cert.GetKey()->IsPrivate());
    EXPECT_TRUE(Cert.GetKey()->IsPSSOnly());
    TBytes Signature;
    EXPECT_EQ(asn1test::CodeOf([&] { Cert.Sign(Signature, Data(), haSHA2_256, TScPaddingMode::pmPKCS1); }),
              seImproperPaddingMode);
    EXPECT_EQ(asn1test::CodeOf([&] { Cert.Sign(Signature, Data(), haSHA1, TScPaddingMode::pmPSS); }),
              seInvalidHashAlgorithm);
    Cert.Sign(Signature, Data(), haSHA2_256, TScPaddingMode::pmPSS);
    WriteFile("cert.sig", Signature);
    EXPECT_TRUE(RunCommand("cd '" + Dir_->Path().string() +
                           "' && openssl dgst -sha256 -verify sha256.pub -sigopt rsa_padding_mode:pss"
                           " -sigopt rsa_pss_saltlen:32 -signature cert.sig data")
                    .Ok());
  }
}

// A refused change of an RSASSA-PSS certificate's key (another PSS key of
// other parameters) gives back everything the key held: besides its numbers
// and restriction, the PSS parameters it signs and verifies with. (The
// fault: the refused key's salt length and mask hash stayed, so the key no
// longer verified what openssl signed with it nor signed what openssl
// verifies.)
TEST_F(PSSKeyRestriction, RefusedChangeLeavesTheCertificateKeyWhole) {
  TBytes Other, Theirs;
  {
    TFileStream F(Path("other.der"), fmOpenRead);
    Other.resize(size_t(F.Size()));
    F.ReadBuffer(Other.data(), int64_t(Other.size()));
    TFileStream S(Path("theirs.sig"), fmOpenRead);
    Theirs.resize(size_t(S.Size()));
    S.ReadBuffer(Theirs.data(), int64_t(Theirs.size()));
  }
  const struct {
    const char* Name;
    std::function<void(TScKey&)> Change;
  } Cases[] = {
      {"ImportPKCS8", [&](TScKey& K) { K.ImportPKCS8(Other); }},
      {"ImportFromBytes", [&](TScKey& K) { K.ImportFromBytes(Other, kefPKCS8, aaRSA, false); }},
      {"ImportFromFile", [](TScKey& K) { K.ImportFromFile(Path("other.pem")); }},
  };
  for (const auto& Case : Cases)
    for (const bool Completed : {false, true}) {
      SCOPED_TRACE(std::string(Case.Name) + (Completed ? ", completed" : ", public"));
      TScCertificate Cert;
      Cert.ImportFromFile(Path("sha256.crt"));
      if (Completed) Cert.GetKey()->ImportFromFile(Path("sha256.rsa.pem"));
      EXPECT_EQ(asn1test::CodeOf([&] { Case.Change(*Cert.GetKey()); }), seCertKeyCannotBeChanged);
      EXPECT_TRUE(Cert.GetKey()->Verify(Data(), Theirs, haSHA2_256, TScPaddingMode::pmPSS));
      if (!Completed) continue;
      TBytes Signature;
      Cert.Sign(Signature, Data(), haSHA2_256, TScPaddingMode::pmPSS);
      WriteFile("refused.sig", Signature);
      EXPECT_TRUE(RunCommand("cd '" + Dir_->Path().string() +
                             "' && openssl dgst -sha256 -verify sha256.pub -sigopt rsa_padding_mode:pss"
                             " -sigopt rsa_pss_saltlen:32 -signature refused.sig data")
                      .Ok());
    }
}

// Written back, the keys carry id-RSASSA-PSS and the same parameters:
// byte for byte what openssl wrote.
TEST_F(PSSKeyRestriction, ExportsUnderItsOwnIdentifier) {
  for (const char* Name : {"sha256", "any"}) {
    SCOPED_TRACE(Name);
    const std::string N = Name;
    TScKey Key;
    Key.ImportFromFile(Path(N + ".pem"));
    Key.ExportToFile(Path(N + ".out.pem"), false, "", saAES256_cbc, kfPKCS8);
    EXPECT_TRUE(RunCommand("cd '" + Dir_->Path().string() + "' && openssl pkey -in " + N +
                           ".out.pem -outform DER -out a.der && openssl pkey -in " + N +
                           ".pem -outform DER -out b.der && cmp a.der b.der")
                    .Ok());
    TScKey Public;
    Public.ImportFromFile(Path(N + ".pub"));
    Public.ExportToFile(Path(N + ".out.pub"), true);
    EXPECT_TRUE(RunCommand("cd '" + Dir_->Path().string() + "' && cmp " + N + ".out.pub " + N + ".pub").Ok());
    EXPECT_NE(RunCommand("openssl asn1parse -in '" + Path(N + ".out.pub") + "'").Out.find("rsassaPss"),
              std::string::npos);
    // Read back here, the restriction stays.
    TScKey Again;
    Again.ImportFromFile(Path(N + ".out.pem"));
    EXPECT_TRUE(Again.IsPSSOnly());
  }
}

}  // namespace
