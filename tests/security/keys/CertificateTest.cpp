// Certificates made by openssl for every signer kind: fields, fingerprints,
// keys and signature checks agree with what openssl says of them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

#include "PKITestTools.h"
#include "common/TestTools.h"
#include "crypto/CRBase64.h"
#include "crypto/ScConsts.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScCertificate.h"

namespace {

using namespace ax;
using keytest::ReadFileBytes;
using asn1test::CodeOf;
using pkitest::ValueOf;
using testtools::RunCommand;

std::string Lower(std::string S) {
  for (char& C : S) C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Dir_.Path().empty()); }
  std::string Path(const std::string& Name) const { return (Dir_ / Name).string(); }
  // A CA key and self-signed certificate, and a leaf key signed by it.
  bool Make(const std::string& KeyGen, const std::string& SignOpts) {
    const std::string D = Dir_.Path().string();
    return RunCommand("cd " + D + " && openssl " + KeyGen + " -out ca.key 2>/dev/null && openssl " +
                      KeyGen + " -out leaf.key 2>/dev/null"
                      " && openssl req -x509 -new -key ca.key -subj '/CN=Test CA/O=Org' " +
                      SignOpts + " -days 10 -set_serial 0x00ff10 -out ca.pem 2>/dev/null"
                      " && openssl req -new -key leaf.key -subj '/C=DE/ST=Land' -out leaf.csr "
                      "2>/dev/null && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key " +
                      SignOpts + " -days 5 -set_serial 7 -out leaf.pem 2>/dev/null")
        .Ok();
  }
  testtools::TTempDir Dir_{"axcert"};
};

TEST_F(CertificateTest, FieldsAndSignaturesForEverySigner) {
  struct TCase {
    const char* Name;
    const char* KeyGen;
    const char* SignOpts;
  };
  const TCase Cases[] = {
      {"RSA", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024", "-sha256"},
      {"RSA-PSS", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024",
       "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"},
      {"DSA", "genpkey -paramfile dsa.param", "-sha256"},
      {"EC", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha384"},
      {"Ed25519", "genpkey -algorithm Ed25519", ""},
  };
  ASSERT_TRUE(RunCommand("cd " + Dir_.Path().string() +
                         " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024"
                         " -out dsa.param 2>/dev/null")
                  .Ok());
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Name);
    ASSERT_TRUE(Make(T.KeyGen, T.SignOpts));
    const auto Info = RunCommand("openssl x509 -in " + Path("leaf.pem") +
                                 " -noout -serial -dateopt iso_8601 -startdate -enddate"
                                 " -fingerprint -sha1");
    const auto Sha256 = RunCommand("openssl x509 -in " + Path("leaf.pem") + " -noout -fingerprint -sha256");
    ASSERT_TRUE(Info.Ok() && Sha256.Ok());

    TScCertificate CA, Leaf;
    CA.ImportFromFile(Path("ca.pem"));
    Leaf.ImportFromFile(Path("leaf.pem"));
    EXPECT_EQ(CA.GetSerialNumber(), "00FF10");
    EXPECT_EQ(Leaf.GetSerialNumber(), ValueOf(Info.Out, "serial"));
    // openssl x509 -req writes a version 1 certificate without extensions.
    EXPECT_EQ(Leaf.GetVersion(), 1);
    EXPECT_EQ(CA.GetVersion(), 3);
    EXPECT_EQ(Leaf.GetExtensions()->Count(), 0);
    EXPECT_EQ(CA.GetSubject(), "Test CA");
    EXPECT_EQ(Leaf.GetIssuer(), "Test CA");
    // Without a common name, unit, organization or e-mail: the first attribute.
    EXPECT_EQ(Leaf.GetSubject(), "DE");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", Leaf.GetNotBefore()) + "Z",
              ValueOf(Info.Out, "notBefore"));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", Leaf.GetNotAfter()) + "Z",
              ValueOf(Info.Out, "notAfter"));
    EXPECT_EQ(Leaf.GetFingerprintText(haSHA1), Lower(ValueOf(Info.Out, "sha1 Fingerprint")));
    EXPECT_EQ(Leaf.GetFingerprintText(haSHA1).size(), 59u);
    EXPECT_EQ(Leaf.GetFingerprintText(haSHA2_256),
              Lower(ValueOf(Sha256.Out, "sha256 Fingerprint")));

    EXPECT_TRUE(CA.GetSelfSigned());
    EXPECT_FALSE(Leaf.GetSelfSigned());
    EXPECT_TRUE(Leaf.VerifySignature(&CA));
    EXPECT_FALSE(CA.VerifySignature(&Leaf));
    // One bit of the signed part changed (the serial's last octet).
    TBytes Der;
    Leaf.GetRawData(Der);
    const TBytes Serial = {0x02, 0x01, 0x07};
    auto At = std::search(Der.begin(), Der.end(), Serial.begin(), Serial.end());
    ASSERT_NE(At, Der.end());
    At[2] ^= 1;
    TScCertificate Tampered;
    Tampered.ImportFromDER(Der);
    EXPECT_EQ(Tampered.GetSerialNumber(), "06");
    EXPECT_FALSE(Tampered.VerifySignature(&CA));
  }
}

TEST_F(CertificateTest, PEMStreamsAndExport) {
  ASSERT_TRUE(Make("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"));
  ASSERT_TRUE(RunCommand("cd " + Dir_.Path().string() +
                         " && cat ca.pem leaf.pem > both.pem"
                         " && openssl x509 -in ca.pem -outform DER -out ca.der"
                         " && openssl x509 -in ca.pem -trustout -out trusted.pem")
                  .Ok());
  // Two blocks: the first import leaves the stream at the second.
  TFileStream Both(Path("both.pem"), fmOpenRead);
  TScCertificate First, Second;
  First.ImportFromStream(&Both);
  Second.ImportFromStream(&Both);
  EXPECT_EQ(First.GetSubject(), "Test CA");
  EXPECT_EQ(Second.GetSerialNumber(), "07");

  TScCertificate Trusted, Der;
  Trusted.ImportFromFile(Path("trusted.pem"));
  Der.ImportFromFile(Path("ca.der"));
  TBytes A, B;
  Trusted.GetRawData(A);
  Der.GetRawData(B);
  EXPECT_EQ(A, ReadFileBytes(Path("ca.der")));
  EXPECT_EQ(B, A);

  // The PEM export is openssl's own text, byte for byte.
  Der.ExportToFile(Path("out.pem"), cfPEM);
  EXPECT_EQ(ReadFileBytes(Path("out.pem")), ReadFileBytes(Path("ca.pem")));
  Der.ExportToFile(Path("out.der"), cfCER);
  EXPECT_EQ(ReadFileBytes(Path("out.der")), B);

  TScCertificate Empty;
  TBytesStream Out;
  EXPECT_EQ(CodeOf([&] { Empty.ExportToStream(&Out, cfPEM); }), seCertificateNotReady);
  EXPECT_EQ(CodeOf([&] { Empty.ImportFromDER(TBytes()); }), seWrongCertContext);
  EXPECT_FALSE(Empty.Ready());
  const std::string Text = "not a certificate at all";
  TBytesStream Garbage(TBytes(Text.begin(), Text.end()));
  EXPECT_EQ(CodeOf([&] { Empty.ImportFromStream(&Garbage); }), seWrongCertContext);
  EXPECT_FALSE(Empty.Ready());
  EXPECT_EQ(CodeOf([&] { Der.GetFingerprint(haNone); }), seInvalidHashAlgorithm);
  EXPECT_EQ(CodeOf([&] { Der.VerifySignature(nullptr); }), seInvalidInputArgs);
}

TEST_F(CertificateTest, ExtensionsAndKeys) {
  const std::string D = Dir_.Path().string();
  ASSERT_TRUE(RunCommand("cd " + D +
                         " && openssl genpkey -algorithm Ed25519 -out k.pem 2>/dev/null"
                         " && openssl req -x509 -new -key k.pem -subj '/CN=x' -days 1"
                         " -addext 'subjectKeyIdentifier=hash'"
                         " -addext 'crlDistributionPoints=URI:http://example.com/a.crl'"
                         " -out good.pem 2>/dev/null"
                         " && openssl req -x509 -new -key k.pem -subj '/CN=x' -days 1"
                         " -addext 'basicConstraints=critical,DER:0101' -out bad.pem 2>/dev/null"
                         " && openssl x509 -in good.pem -noout -ext subjectKeyIdentifier > ski.txt"
                         " && openssl genpkey -algorithm Ed448 -out k448.pem 2>/dev/null"
                         " && openssl req -x509 -new -key k448.pem -subj '/CN=y' -days 1"
                         " -out ed448.pem 2>/dev/null")
                  .Ok());
  TScCertificate Good;
  Good.ImportFromFile(Path("good.pem"));
  const TBytes SkiText = ReadFileBytes(Path("ski.txt"));
  const auto Ski = testtools::SplitLines(std::string(SkiText.begin(), SkiText.end()));
  ASSERT_GE(Ski.size(), 2u);
  std::string Expected;
  for (char C : testtools::Trim(Ski[1]))
    if (C != ':') Expected += char(std::tolower(static_cast<unsigned char>(C)));
  EXPECT_EQ(Good.GetSubjectKeyIdentifier(), Expected);
  ASSERT_NE(Good.FindCRLDistributionPoints(), nullptr);
  EXPECT_EQ(Good.FindCRLDistributionPoints()->GetDistributionPoints()->GetDistributionPoint(0)
                ->GetDistributionPointName().GetGeneralName(0)->Value,
            "http://example.com/a.crl");
  EXPECT_FALSE(Good.GetKey()->IsPrivate());

  // A critical extension that does not decode raises on every call.
  TScCertificate Bad;
  Bad.ImportFromFile(Path("bad.pem"));
  EXPECT_EQ(CodeOf([&] { Bad.GetExtensions(); }), seWrongExtensionData);
  EXPECT_EQ(CodeOf([&] { Bad.GetExtensions(); }), seWrongExtensionData);
  EXPECT_EQ(CodeOf([&] { Bad.GetSubjectKeyIdentifier(); }), seWrongExtensionData);

  TScCertificate Ed448;
  Ed448.ImportFromFile(Path("ed448.pem"));
  EXPECT_EQ(CodeOf([&] { Ed448.GetKey(); }), seInvalidPublicKeyAlgorithm);
  EXPECT_FALSE(Ed448.GetSelfSigned());
}

TEST_F(CertificateTest, HandleIsFreedOnceWhenDropped) {
  ASSERT_TRUE(Make("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"));
  const TBytes Der = [&] {
    TScCertificate C;
    C.ImportFromFile(Path("ca.pem"));
    TBytes D;
    C.GetRawData(D);
    return D;
  }();
  std::vector<void*> Freed;
  int First = 1, Second = 2;
  const TScFreeHandleEvent Event([&](void* H) { Freed.push_back(H); });
  {
    TScCertificate C;
    C.ImportFromDER(&First, Event, Der);
    EXPECT_EQ(C.GetHandle(), &First);
    EXPECT_TRUE(Freed.empty());
    // A new import drops the old handle first.
    C.ImportFromDER(&Second, Event, Der);
    ASSERT_EQ(Freed.size(), 1u);
    EXPECT_EQ(Freed[0], &First);
    EXPECT_EQ(C.GetSubject(), "Test CA");
  }
  // Destruction drops the last one.
  ASSERT_EQ(Freed.size(), 2u);
  EXPECT_EQ(Freed[1], &Second);
}

TEST_F(CertificateTest, EqualityNeedsTheSameDERAndPrivatePart) {
  ASSERT_TRUE(Make("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"));
  TScCertificate A, B, Other;
  A.ImportFromFile(Path("ca.pem"));
  B.ImportFromFile(Path("ca.pem"));
  Other.ImportFromFile(Path("leaf.pem"));
  EXPECT_TRUE(A.IsEqual(&B));
  EXPECT_FALSE(A.IsEqual(&Other));
  // The private key completes B's key; A still holds only the public part.
  B.GetKey()->ImportFromFile(Path("ca.key"));
  ASSERT_TRUE(B.GetKey()->IsPrivate());
  EXPECT_FALSE(A.IsEqual(&B));
  // Now the certificate signs, and its own public half verifies it.
  const TBytes Data = {1, 2, 3};
  TBytes Sig;
  B.Sign(Sig, Data, haSHA2_256);
  EXPECT_TRUE(A.Verify(Data, Sig, haSHA2_256));

  // Another private key cannot replace the certificate's key.
  TBytes Before, After;
  A.GetKey()->GetFingerprint(haSHA2_256, Before);
  try {
    A.GetKey()->ImportFromFile(Path("leaf.key"));
    ADD_FAILURE() << "the key was replaced";
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seCertKeyCannotBeChanged);
  }
  EXPECT_FALSE(A.GetKey()->IsPrivate());
  A.GetKey()->GetFingerprint(haSHA2_256, After);
  EXPECT_EQ(After, Before);
  EXPECT_TRUE(A.Verify(Data, Sig, haSHA2_256));
}

// A certificate's key that a failed import left without data is rebuilt
// in place: the key handed out before stays the certificate's key, so its
// completion takes effect and a wrong key is refused. (The fault: the
// certificate built a new key; the completion of the one handed out was
// reported done while the certificate's key stayed public, and a wrong key
// went through.)
TEST_F(CertificateTest, KeyCompletedAfterAFailedImportReachesTheCertificate) {
  ASSERT_TRUE(Make("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"));
  const TBytes Garbage = {'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' ', 'X'};
  TScCertificate C;
  C.ImportFromFile(Path("ca.pem"));
  std::shared_ptr<TScKey> Key = C.GetKey();
  EXPECT_NE(CodeOf([&] {
              TBytesStream In(Garbage);
              Key->ImportFrom(&In);
            }),
            seSuccess);
  // Another reader of the certificate's key meanwhile.
  EXPECT_FALSE(C.GetKey()->IsPrivate());
  EXPECT_TRUE(C.GetKey() == Key);
  EXPECT_EQ(CodeOf([&] { Key->ImportFromFile(Path("leaf.key")); }), seCertKeyCannotBeChanged);
  Key->ImportFromFile(Path("ca.key"));
  EXPECT_TRUE(C.GetKey()->IsPrivate());
  TBytes Sig;
  C.Sign(Sig, TBytes{1, 2, 3}, haSHA2_256);
  EXPECT_TRUE(C.Verify(TBytes{1, 2, 3}, Sig, haSHA2_256));
}

// The readers that fill a key in place, called on their own on a
// certificate's key, are checked as every other change of it: another
// key is refused with "Certificate key cannot be changed" and the key stays
// the certificate's; the matching private key completes it; a blob that
// does not read leaves the certificate's own key behind. (The fault: they
// put the other key in place unchecked, and the certificate signed with it.)
TEST_F(CertificateTest, ReadersCalledOnACertificatesKeyAreChecked) {
  for (const char* KeyGen : {"genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                             "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"}) {
    SCOPED_TRACE(KeyGen);
    ASSERT_TRUE(Make(KeyGen, "-sha256"));
    ASSERT_TRUE(RunCommand("cd " + Dir_.Path().string() +
                           " && openssl pkcs8 -topk8 -nocrypt -in ca.key -outform DER -out ca.p8.der"
                           " && openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.p8.der")
                    .Ok());
    TScKey Ca;
    Ca.ImportFromFile(Path("ca.key"));
    TBytes CaBlob;
    Ca.GetPublicKeyBlob(CaBlob);
    TScCertificate Fresh;
    Fresh.ImportFromFile(Path("leaf.pem"));
    TBytes LeafBlob;
    Fresh.GetKey()->GetPublicKeyBlob(LeafBlob);
    const TBytes CutBlob(LeafBlob.begin(), LeafBlob.end() - 1);
    const struct {
      const char* Name;
      std::function<void(TScKey&)> Change;
      TScErrorCode Code;
    } Cases[] = {
        {"other PKCS #8", [&](TScKey& K) { K.ImportPKCS8(ReadFileBytes(Path("ca.p8.der"))); },
         seCertKeyCannotBeChanged},
        {"other SSH blob", [&](TScKey& K) { K.ImportSSHPublicBlob(CaBlob); }, seCertKeyCannotBeChanged},
        {"cut SSH blob", [&](TScKey& K) { K.ImportSSHPublicBlob(CutBlob); }, seUnexpectedEOP},
        {"own PKCS #8", [&](TScKey& K) { K.ImportPKCS8(ReadFileBytes(Path("leaf.p8.der"))); }, seSuccess},
    };
    for (const auto& Case : Cases) {
      SCOPED_TRACE(Case.Name);
      TScCertificate C;
      C.ImportFromFile(Path("leaf.pem"));
      const std::shared_ptr<TScKey> Key = C.GetKey();
      EXPECT_EQ(CodeOf([&] { Case.Change(*Key); }), Case.Code);
      EXPECT_TRUE(C.GetKey() == Key);
      EXPECT_TRUE(C.GetKey()->IsEqual(Fresh.GetKey().get()));
      EXPECT_FALSE(C.GetKey()->IsEqual(&Ca));
      EXPECT_EQ(C.GetKey()->IsPrivate(), Case.Code == seSuccess);
      if (Case.Code != seSuccess) continue;
      TBytes Sig;
      C.Sign(Sig, TBytes{1, 2, 3}, haSHA2_256);
      EXPECT_TRUE(Fresh.Verify(TBytes{1, 2, 3}, Sig, haSHA2_256));
    }
  }
}

TEST_F(CertificateTest, ListFindsBySubject) {
  ASSERT_TRUE(Make("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"));
  TScCertificateList List(nullptr);
  auto Leaf = std::make_unique<TScCertificate>();
  Leaf->ImportFromFile(Path("leaf.pem"));
  auto CA = std::make_unique<TScCertificate>();
  CA->ImportFromFile(Path("ca.pem"));
  TScDistinguishedName Wanted;
  Wanted.Assign(CA->GetSubjectName().get());
  Leaf->SetName("leaf");
  CA->SetName("ca");
  TScCertificate* LeafIn = List.Add(Leaf);
  TScCertificate* CAIn = List.Add(CA);
  EXPECT_EQ(List.FindCertificateBySubject(Wanted), CAIn);
  EXPECT_EQ(List.FindCertificateBySubject(*LeafIn->GetIssuerName()), CAIn);
  EXPECT_EQ(List.FindCertificateBySubject(*LeafIn->GetSubjectName()), LeafIn);
  TScDistinguishedName Nobody;
  Nobody.AddAttribute("2.5.4.3", "Nobody", dtUTF8String);
  EXPECT_EQ(List.FindCertificateBySubject(Nobody), nullptr);
  EXPECT_EQ(List.FindCertificate("CA"), CAIn);
}

// A stored root read by several verifications at once: each read of a
// field (serial number, dates, signature, the signed part a signature check
// hashes) gives the field's own octets whatever the other threads read
// meanwhile. (The fault was one read position shared by all readers of the
// certificate's parsed data: a thread read the octets another had moved it
// to.)
TEST_F(CertificateTest, FieldsReadOnSeveralThreadsAtOnceAreEachTheirOwn) {
  ASSERT_TRUE(Make("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"));
  TScCertificateList List(nullptr);
  auto Item = std::make_unique<TScCertificate>();
  Item->ImportFromFile(Path("ca.pem"));
  Item->SetName("ca");
  TScCertificate* CA = List.Add(Item);
  const std::string Serial = CA->GetSerialNumber();
  const TDateTime NotBefore = CA->GetNotBefore(), NotAfter = CA->GetNotAfter();
  const TBytes Signature = CA->GetSignature();
  const int32_t Version = CA->GetVersion();
  ASSERT_EQ(Serial, "00FF10");
  std::atomic<int> Wrong{0}, Failed{0};
  std::vector<std::thread> Readers;
  for (int T = 0; T < 4; ++T)
    Readers.emplace_back([&] {
      for (int I = 0; I < 5000; ++I) {
        try {
          if (CA->GetSerialNumber() != Serial || CA->GetNotBefore() != NotBefore ||
              CA->GetNotAfter() != NotAfter || CA->GetSignature() != Signature ||
              CA->GetVersion() != Version || (I % 50 == 0 && !CA->VerifySignature(CA)))
            ++Wrong;
        } catch (const Exception&) {
          ++Failed;
        }
      }
    });
  for (std::thread& R : Readers) R.join();
  EXPECT_EQ(Wrong, 0);
  EXPECT_EQ(Failed, 0);
}

TEST_F(CertificateTest, KeyOperationsAgreeWithOpenSSL) {
  ASSERT_TRUE(Make("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024", "-sha256"));
  const std::string D = Dir_.Path().string();
  const std::string Message = "message signed by openssl";
  ASSERT_TRUE(testtools::WriteFile(Dir_ / "msg.txt", Message));
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl dgst -sha256 -sign ca.key -out msg.sig msg.txt").Ok());
  TScCertificate CA;
  CA.ImportFromFile(Path("ca.pem"));
  const TBytes Data(Message.begin(), Message.end());
  const TBytes Sig = ReadFileBytes(Path("msg.sig"));
  EXPECT_TRUE(CA.Verify(Data, Sig, haSHA2_256));
  EXPECT_FALSE(CA.Verify(Data, Sig, haSHA1));
  TBytes Other = Data;
  Other[0] ^= 1;
  EXPECT_FALSE(CA.Verify(Other, Sig, haSHA2_256));
  // Only the public key is in a certificate.
  TBytes Mine;
  EXPECT_THROW(CA.Sign(Mine, Data, haSHA2_256), EScError);

  // Encrypted with the certificate, opened by openssl with the private key.
  TBytes Encrypted;
  CA.Encrypt(Encrypted, Data);
  ASSERT_TRUE(testtools::WriteFile(Dir_ / "enc.bin", std::string(Encrypted.begin(), Encrypted.end())));
  const auto Opened = RunCommand("openssl pkeyutl -decrypt -inkey " + Path("ca.key") + " -in " +
                                 Path("enc.bin") + " -pkeyopt rsa_padding_mode:pkcs1");
  ASSERT_TRUE(Opened.Ok());
  EXPECT_EQ(Opened.Out, Message);

  // The RSA key identifier without its last arc still names an RSA key
  // (parameters of the same length keep the encoding's lengths).
  TBytes Der;
  CA.GetRawData(Der);
  const TBytes Full = testtools::BytesOfHex("300d06092a864886f70d0101010500");
  auto At = std::search(Der.begin(), Der.end(), Full.begin(), Full.end());
  ASSERT_NE(At, Der.end());
  const TBytes Short = testtools::BytesOfHex("300d06082a864886f70d0101040100");
  std::copy(Short.begin(), Short.end(), At);
  TScCertificate Truncated;
  Truncated.ImportFromDER(Der);
  EXPECT_EQ(Truncated.GetKey()->Algorithm(), aaRSA);
  EXPECT_TRUE(Truncated.Verify(Data, Sig, haSHA2_256));
}

// A certificate's signature is checked under its own PSS parameters; the
// issuer's key keeps its own, so what it verifies or signs afterwards, on
// this thread or another, is under the parameters set on it and no other.
TEST_F(CertificateTest, VerifyingACertificateLeavesTheIssuersKeyAsItWas) {
  ASSERT_TRUE(Make("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024", "-sha256"));
  const std::string D = Dir_.Path().string();
  const std::string Message = "signed under the key's own parameters";
  ASSERT_TRUE(testtools::WriteFile(Dir_ / "msg.txt", Message));
  ASSERT_TRUE(RunCommand("cd " + D +
                         " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -sha256"
                         " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -set_serial 8"
                         " -out pss256.pem 2>/dev/null"
                         " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -sha384"
                         " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48 -set_serial 9"
                         " -out pss384.pem 2>/dev/null"
                         // SHA-1, MGF1 with SHA-1, 20 bytes of salt: a new key's own.
                         " && openssl dgst -sha1 -sign ca.key -sigopt rsa_padding_mode:pss"
                         " -sigopt rsa_pss_saltlen:20 -out own.sig msg.txt"
                         " && openssl dgst -sha256 -sign ca.key -out pkcs1.sig msg.txt")
                  .Ok());
  TScCertificate CA, Pkcs1Leaf, Pss256Leaf, Pss384Leaf;
  CA.ImportFromFile(Path("ca.pem"));
  Pkcs1Leaf.ImportFromFile(Path("leaf.pem"));
  Pss256Leaf.ImportFromFile(Path("pss256.pem"));
  Pss384Leaf.ImportFromFile(Path("pss384.pem"));
  const TBytes Data(Message.begin(), Message.end());
  const TBytes OwnSig = ReadFileBytes(Path("own.sig")), Pkcs1Sig = ReadFileBytes(Path("pkcs1.sig"));
  std::shared_ptr<TScKey> Key = CA.GetKey();
  auto OwnParamsKept = [&] {
    const TScPSSParams& P = Key->PSSParams();
    return P.HashAlgorithm == haSHA1 && P.MaskGenHashAlgorithm == haSHA1 && P.SaltLength == 20;
  };
  ASSERT_TRUE(OwnParamsKept());
  ASSERT_TRUE(Key->Verify(Data, OwnSig, haSHA1, TScPaddingMode::pmPSS));

  EXPECT_TRUE(Pss256Leaf.VerifySignature(&CA));
  EXPECT_TRUE(OwnParamsKept());
  EXPECT_TRUE(Key->Verify(Data, OwnSig, haSHA1, TScPaddingMode::pmPSS));
  EXPECT_TRUE(Pss384Leaf.VerifySignature(&CA));
  EXPECT_TRUE(OwnParamsKept());
  EXPECT_TRUE(Pkcs1Leaf.VerifySignature(&CA));
  EXPECT_TRUE(Key->Verify(Data, Pkcs1Sig, haSHA2_256, TScPaddingMode::pmPKCS1));
  EXPECT_TRUE(Key->Verify(Data, OwnSig, haSHA1, TScPaddingMode::pmPSS));
  // A certificate's self-signed test checks with the certificate's own key.
  EXPECT_TRUE(CA.GetSelfSigned());
  EXPECT_TRUE(OwnParamsKept());

  // Certificates of two PSS parameter sets checked on two threads while a
  // third verifies under the key's own: each answer is its own.
  std::atomic<int> Wrong{0};
  std::vector<std::thread> Threads;
  for (TScCertificate* Leaf : {&Pss256Leaf, &Pss384Leaf})
    Threads.emplace_back([&, Leaf] {
      for (int I = 0; I < 60; ++I)
        if (!Leaf->VerifySignature(&CA)) ++Wrong;
    });
  Threads.emplace_back([&] {
    for (int I = 0; I < 120; ++I)
      if (!Key->Verify(Data, OwnSig, haSHA1, TScPaddingMode::pmPSS)) ++Wrong;
  });
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Wrong, 0);
  EXPECT_TRUE(OwnParamsKept());
}

// The length of the DER element at Der[At], header included.
size_t ElementLength(const TBytes& Der, size_t At) {
  const uint8_t First = Der.at(At + 1);
  if (First < 0x80) return 2 + First;
  size_t N = 0;
  for (size_t I = 0; I < (First & 0x7F); ++I) N = (N << 8) | Der.at(At + 2 + I);
  return 2 + (First & 0x7F) + N;
}

// The signature algorithm outside the signed part names the PSS parameters
// a certificate is checked under; the signature itself stays the one made
// with SHA-256, MGF1 with SHA-256 and a salt of 32 bytes. A salt length or
// trailer field that does not describe that signature, however large, makes
// the check fail: never a crash, never an error of another kind.
TEST_F(CertificateTest, HostilePSSParametersFailTheCheck) {
  ASSERT_TRUE(Make("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024",
                   "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"));
  TScCertificate CA;
  CA.ImportFromFile(Path("ca.pem"));
  ASSERT_TRUE(RunCommand("openssl x509 -in " + Path("leaf.pem") + " -outform DER -out " + Path("leaf.der")).Ok());
  const TBytes Leaf = ReadFileBytes(Path("leaf.der"));
  // Certificate ::= SEQUENCE { signed part, signature algorithm, signature };
  // the signed part names the same algorithm again, so both are replaced and
  // the signed part signed anew, with a salt of 32 bytes whatever it names.
  ASSERT_EQ(ElementLength(Leaf, 0), Leaf.size());
  const size_t Start = Leaf.at(1) < 0x80 ? 2 : 2 + (Leaf.at(1) & 0x7F);
  const size_t SignedLen = ElementLength(Leaf, Start);
  const size_t SignedStart = Start + (Leaf.at(Start + 1) < 0x80 ? 2 : 2 + (Leaf.at(Start + 1) & 0x7F));
  const TBytes SignedBody(Leaf.begin() + std::ptrdiff_t(SignedStart),
                          Leaf.begin() + std::ptrdiff_t(Start + SignedLen));
  const TBytes OldAlg(Leaf.begin() + std::ptrdiff_t(Start + SignedLen),
                      Leaf.begin() + std::ptrdiff_t(Start + SignedLen + ElementLength(Leaf, Start + SignedLen)));
  const auto OldAt = std::search(SignedBody.begin(), SignedBody.end(), OldAlg.begin(), OldAlg.end());
  ASSERT_NE(OldAt, SignedBody.end());

  using keytest::Tlv;
  const TBytes Sha256 = Tlv(0x30, testtools::BytesOfHex("0609608648016503040201" "0500"));
  TBytes Mgf1 = testtools::BytesOfHex("06092a864886f70d010108");
  Mgf1.insert(Mgf1.end(), Sha256.begin(), Sha256.end());
  auto Append = [](TBytes& To, const TBytes& What) { To.insert(To.end(), What.begin(), What.end()); };
  auto WithParameters = [&](const std::string& SaltHex, const std::string& TrailerHex) -> TBytes {
    TBytes Params = Tlv(0xA0, Sha256);
    Append(Params, Tlv(0xA1, Tlv(0x30, Mgf1)));
    Append(Params, Tlv(0xA2, Tlv(0x02, testtools::BytesOfHex(SaltHex))));
    if (!TrailerHex.empty()) Append(Params, Tlv(0xA3, Tlv(0x02, testtools::BytesOfHex(TrailerHex))));
    TBytes Alg = testtools::BytesOfHex("06092a864886f70d01010a");
    Append(Alg, Tlv(0x30, Params));
    const TBytes NewAlg = Tlv(0x30, Alg);
    TBytes Body(SignedBody.begin(), OldAt);
    Append(Body, NewAlg);
    Body.insert(Body.end(), OldAt + std::ptrdiff_t(OldAlg.size()), SignedBody.end());
    const TBytes NewSigned = Tlv(0x30, Body);
    std::ofstream(Path("tbs.der"), std::ios::binary)
        .write(reinterpret_cast<const char*>(NewSigned.data()), std::streamsize(NewSigned.size()));
    if (!RunCommand("openssl dgst -sha256 -sign " + Path("ca.key") +
                    " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256"
                    " -out " + Path("tbs.sig") + " " + Path("tbs.der"))
             .Ok())
      return {};
    TBytes Bits{0x00};
    Append(Bits, ReadFileBytes(Path("tbs.sig")));
    TBytes Cert = NewSigned;
    Append(Cert, NewAlg);
    Append(Cert, Tlv(0x03, Bits));
    return Tlv(0x30, Cert);
  };
  const struct {
    const char* Salt;
    const char* Trailer;
    bool Verifies;
  } Cases[] = {
      {"20", "", true},
      {"20", "01", true},
      {"20", "02", false},
      {"1f", "", false},
      {"7fffffff", "", false},
      {"7fffffdf", "", false},  // salt + 32 + 2 is 2^31
      {"ff", "", false},        // negative
      {"0100000000000000000000000000000000000000000000000000", "", false},  // 2^200
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string("salt ") + C.Salt + " trailer " + C.Trailer);
    const TBytes Der = WithParameters(C.Salt, C.Trailer);
    ASSERT_FALSE(Der.empty());
    TScCertificate L;
    L.ImportFromDER(Der);
    bool Verified = !C.Verifies;
    EXPECT_EQ(CodeOf([&] { Verified = L.VerifySignature(&CA); }), seSuccess);
    EXPECT_EQ(Verified, C.Verifies);
  }
}

}  // namespace

namespace {

using namespace ax;

// Every certificate of the x509 vectors that openssl reads gives openssl's
// serial and fingerprint; extensions, key and self-signed test either work
// or fail with the library's own error, never otherwise.
// The body of a PEM block is Base64 of one form: alphabet characters in
// lines, "=" only to fill the last group. Line lengths and line ends (LF or
// CR LF) are free, as are blanks around a line's text.
TEST(PEMBody, OnlyWellFormedBase64Decodes) {
  struct Case {
    const char* Name;
    std::string Body;
    const char* Decoded;  // null: refused
    const char* Fault;
  } Cases[] = {
      {"full groups", "Zm9v", "foo", nullptr},
      {"one fill", "Zm8=", "fo", nullptr},
      {"two fills", "Zg==", "f", nullptr},
      {"lines of any length", "Zm9vZm\n9vZg==", "foofoof", nullptr},
      {"CR LF line ends", "Zm9v\r\nZm9v", "foofoo", nullptr},
      {"blanks around lines", " Zm9v\t\n  Zm9v ", "foofoo", nullptr},
      {"fill missing", "Zg", nullptr, "missing '=' padding"},
      {"one fill missing", "Zg=", nullptr, "missing '=' padding"},
      {"fill too many", "Zg===", nullptr, "too much '=' padding"},
      {"fill after a whole group", "Zm9v=", nullptr, "too much '=' padding"},
      {"fill of four", "Zm9vZg====", nullptr, "too much '=' padding"},
      {"data after the fill", "Zg==Zm9v", nullptr, "data after the '=' padding"},
      {"a line after the fill", "Zg==\nZm9v", nullptr, "data after the '=' padding"},
      {"a lone character", "Zm9vZ", nullptr, "a length that is not whole groups"},
      {"blank line", "Zm9v\n\nZm9v", nullptr, "a blank line"},
      {"blank line of blanks", "Zm9v\n \t\nZm9v", nullptr, "a blank line"},
      {"NUL line", std::string("Zm9v\n\0\nZm9v", 11), nullptr, "a character that is not Base64"},
      {"star", "Zm*9v", nullptr, "a character that is not Base64"},
      {"bare CR", "Zm9v\rZm9v", nullptr, "a character that is not Base64"},
      {"URL-safe alphabet", "Zm9-", nullptr, "a character that is not Base64"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    if (K.Decoded) {
      const TBytes Out = TScStorageItem::DecodePEMBody(K.Body);
      EXPECT_EQ(std::string(Out.begin(), Out.end()), K.Decoded);
      continue;
    }
    EXPECT_EQ(CodeOf([&] { TScStorageItem::DecodePEMBody(K.Body); }), seWrongDataFormat);
    const std::string Message = testtools::MessageOf([&] { TScStorageItem::DecodePEMBody(K.Body); });
    EXPECT_NE(Message.find(K.Fault), std::string::npos) << Message;
  }
}

// A certificate file whose PEM body is not Base64 of that form is refused
// naming the fault; one written with CR LF and 76-character lines is read.
TEST_F(CertificateTest, PEMBodiesAreReadStrictly) {
  ASSERT_TRUE(Make("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"));
  const TBytes Pem = ReadFileBytes(Path("ca.pem"));
  const std::string Text(Pem.begin(), Pem.end());
  const size_t BodyAt = Text.find('\n') + 1, EndAt = Text.find("-----END");
  const std::string Head = Text.substr(0, BodyAt), Body = Text.substr(BodyAt, EndAt - BodyAt),
                    Tail = Text.substr(EndAt);
  std::string Joined;
  for (char C : Body)
    if (C != '\n') Joined += C;
  std::string Wide, Crlf;
  for (size_t I = 0; I < Joined.size(); I += 76) Wide += Joined.substr(I, 76) + "\r\n";
  for (char C : Body) Crlf += C == '\n' ? std::string("\r\n") : std::string(1, C);
  auto Read = [](const std::string& File) {
    TBytesStream S(TBytes(File.begin(), File.end()));
    TScCertificate C;
    C.ImportFromStream(&S);
    TBytes Der;
    C.GetRawData(Der);
    return Der;
  };
  const TBytes Der = Read(Text);
  EXPECT_EQ(Read(Head + Wide + Tail), Der);
  EXPECT_EQ(Read(Head + Crlf + Tail), Der);
  const std::string Blank = Head + Body.substr(0, 65) + "\n" + Body.substr(65) + Tail;
  EXPECT_NE(testtools::MessageOf([&] { Read(Blank); }).find("a blank line"), std::string::npos);
  const std::string Star = Head + "*" + Body + Tail;
  EXPECT_NE(testtools::MessageOf([&] { Read(Star); }).find("a character that is not Base64"), std::string::npos);
  // Only blanks, tabs and line ends around the body are white space: a
  // control character there is refused like one inside it, not trimmed off.
  const std::pair<const char*, std::string> Odds[] = {
      {"vertical tab first", Head + "\v" + Body + Tail},
      {"form feed last", Head + Body + "\f" + Tail},
      {"NUL first", Head + std::string(1, '\0') + Body + Tail},
      {"escape line last", Head + Body + "\x1b\n" + Tail},
  };
  for (const auto& [Name, Odd] : Odds) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(CodeOf([&] { Read(Odd); }), seWrongDataFormat);
    EXPECT_NE(testtools::MessageOf([&] { Read(Odd); }).find("a character that is not Base64"), std::string::npos);
  }
}

// DER pieces for hand-made variants of a certificate.
using keytest::ContentOf;
using keytest::ElementsOf;
using keytest::Joined;
using keytest::Tlv;

// DER leaves no freedom: a certificate with an element more or less in its
// structures, or an integer with a needless leading octet, is no
// certificate, and an extension may appear only once. Bytes after the
// certificate would enter its fingerprint, and a version beyond v3 (or one
// too long for any integer the library keeps) names no known format: both
// are refused. Outside the signed part (the certificate's header, its
// signature algorithm and value) nothing vouches for the octets, so they
// are held to DER as well; an object identifier anywhere has one encoding,
// so a padded one cannot slip a second extension of one id past the
// duplicate check; extensions need a v3 certificate and are one at least
// when their list is there, unique ids a v2 or v3 one (RFC 5280 4.1.2.8,
// 4.1.2.9). Variants that peers take (a zero or negative serial) stay taken.
TEST_F(CertificateTest, DERFaultsInTheStructureAreRefused) {
  const std::string D = Dir_.Path().string();
  ASSERT_TRUE(RunCommand("cd " + D +
                         " && openssl genpkey -algorithm Ed25519 -out k.pem 2>/dev/null"
                         " && openssl req -x509 -new -key k.pem -subj '/CN=x' -days 1 -set_serial 0x4d"
                         " -addext 'subjectAltName=DNS:a.example' -outform DER -out c.der 2>/dev/null")
                  .Ok());
  const TBytes Der = ReadFileBytes(Path("c.der"));
  const std::vector<TBytes> Cert = ElementsOf(ContentOf(Der));
  ASSERT_EQ(Cert.size(), 3u);
  const std::vector<TBytes> Tbs = ElementsOf(ContentOf(Cert[0]));
  ASSERT_EQ(Tbs.size(), 8u);  // version, serial, algorithm, issuer, validity, subject, key, extensions
  const std::vector<TBytes> Exts = ElementsOf(ContentOf(ContentOf(Tbs[7])));
  const TBytes Null{0x05, 0x00};
  // The certificate with TBSCertificate element Index replaced by Value.
  auto WithTbs = [&](size_t Index, const TBytes& Value, const TBytes& Extra = {}) {
    std::vector<TBytes> T = Tbs;
    T[Index] = Value;
    T.push_back(Extra);
    const TBytes NewTbs = Tlv(0x30, Joined(T));
    return Tlv(0x30, Joined({NewTbs, Cert[1], Cert[2]}));
  };
  auto WithExtensions = [&](const TBytes& List, const TBytes& WrapperExtra = {}) {
    return WithTbs(7, Tlv(0xA3, Joined({Tlv(0x30, List), WrapperExtra})));
  };
  const std::vector<TBytes> Validity = ElementsOf(ContentOf(Tbs[4]));
  const std::vector<TBytes> Key = ElementsOf(ContentOf(Tbs[6]));
  const TBytes SanOid{0x06, 0x03, 0x55, 0x1D, 0x11};
  const auto SanAt = std::find_if(Exts.begin(), Exts.end(), [&](const TBytes& E) {
    return std::search(E.begin(), E.end(), SanOid.begin(), SanOid.end()) != E.end();
  });
  ASSERT_NE(SanAt, Exts.end());
  const TBytes San = *SanAt;
  const std::vector<TBytes> SanParts = ElementsOf(ContentOf(San));
  // The SAN extension with its id 2.5.29.17 in a padded form: a leading 80
  // octet in the last sub-identifier, the same value in one octet more.
  const TBytes PaddedSanOid{0x06, 0x04, 0x55, 0x1D, 0x80, 0x11};
  std::vector<TBytes> PaddedSanParts = SanParts;
  PaddedSanParts[0] = PaddedSanOid;
  const TBytes PaddedSan = Tlv(0x30, Joined(PaddedSanParts));
  // The certificate with its outer fields (signature algorithm, signature
  // value) replaced; the signed part stays as made.
  auto WithOuter = [&](const TBytes& Algorithm, const TBytes& Signature) {
    return Tlv(0x30, Joined({Cert[0], Algorithm, Signature}));
  };
  // The same element with its length in three octets (one more than any
  // of these needs), or of indefinite length closed by 00 00.
  auto LongLength = [](const TBytes& E) {
    const TBytes C = ContentOf(E);
    return Joined({{E[0], 0x83, 0x00, uint8_t(C.size() >> 8), uint8_t(C.size())}, C});
  };
  auto Indefinite = [](uint8_t Tag, const TBytes& E) { return Joined({{Tag, 0x80}, ContentOf(E), {0x00, 0x00}}); };
  TBytes UnusedBits = Cert[2];
  UnusedBits[2] = 0x01;  // 03 41 | 00 ...: the unused-bits octet
  const TBytes PaddedAlgorithm{0x30, 0x06, 0x06, 0x04, 0x2B, 0x65, 0x80, 0x70};
  // The TBSCertificate with element Index dropped.
  auto WithoutTbs = [&](size_t Index) {
    std::vector<TBytes> T = Tbs;
    T.erase(T.begin() + ptrdiff_t(Index));
    return Tlv(0x30, Joined({Tlv(0x30, Joined(T)), Cert[1], Cert[2]}));
  };
  // The issuer CN=x with its attribute type 2.5.4.3 padded the same way.
  const std::vector<TBytes> Attribute = ElementsOf(ContentOf(ContentOf(ContentOf(Tbs[3]))));
  ASSERT_EQ(Attribute.size(), 2u);
  const TBytes PaddedIssuer =
      Tlv(0x30, Tlv(0x31, Tlv(0x30, Joined({{0x06, 0x04, 0x55, 0x04, 0x80, 0x03}, Attribute[1]}))));
  // The TBSCertificate fields from the serial to the key, with Version
  // (nothing for v1) before them and Rest after them.
  auto Versioned = [&](const TBytes& Version, const TBytes& Rest) {
    return Tlv(0x30, Joined({Tlv(0x30, Joined({Version, Joined(std::vector<TBytes>(Tbs.begin() + 1, Tbs.begin() + 7)),
                                               Rest})),
                             Cert[1], Cert[2]}));
  };
  const TBytes V1 = Versioned({}, {});
  auto Time = [](uint8_t Tag, const std::string& Text) { return Tlv(Tag, TBytes(Text.begin(), Text.end())); };
  auto WithValidity = [&](const TBytes& NotBefore, const TBytes& NotAfter) {
    return WithTbs(4, Tlv(0x30, Joined({NotBefore, NotAfter})));
  };
  const TBytes UniqueIds{0x81, 0x02, 0x00, 0xAB, 0x82, 0x02, 0x00, 0xCD};
  struct Case {
    const char* Name;
    TBytes Der;
    bool Taken;
  } Cases[] = {
      {"as made", Tlv(0x30, Joined(Cert)), true},
      {"zero serial", WithTbs(1, {0x02, 0x01, 0x00}), true},
      {"negative serial", WithTbs(1, {0x02, 0x01, 0xFB}), true},
      {"serial that needs its 00", WithTbs(1, {0x02, 0x02, 0x00, 0x80}), true},
      {"bytes after the certificate", Joined({Der, Null}), false},
      {"one 00 after the certificate", Joined({Der, {0x00}}), false},
      {"version 4", WithTbs(0, {0xA0, 0x03, 0x02, 0x01, 0x03}), false},
      {"version 2^32 + 3 in five octets", WithTbs(0, {0xA0, 0x07, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x02}), false},
      {"negative version", WithTbs(0, {0xA0, 0x06, 0x02, 0x04, 0x80, 0x00, 0x00, 0x02}), false},
      {"certificate of 4 elements", Tlv(0x30, Joined({Joined(Cert), Null})), false},
      {"certificate of 2 elements", Tlv(0x30, Joined({Cert[0], Cert[1]})), false},
      {"NULL after the extensions", WithTbs(7, Tbs[7], Null), false},
      {"[9] after the extensions", WithTbs(7, Tbs[7], Tlv(0xA9, Null)), false},
      {"validity of 3 times", WithTbs(4, Tlv(0x30, Joined({Joined(Validity), Validity[0]}))), false},
      {"key info of 3 elements", WithTbs(6, Tlv(0x30, Joined({Joined(Key), Null}))), false},
      {"serial with a needless 00", WithTbs(1, {0x02, 0x02, 0x00, 0x4D}), false},
      {"serial with a needless FF", WithTbs(1, {0x02, 0x02, 0xFF, 0x80}), false},
      {"version with a needless 00", WithTbs(0, {0xA0, 0x04, 0x02, 0x02, 0x00, 0x02}), false},
      {"version wrapper of 2 elements", WithTbs(0, {0xA0, 0x05, 0x02, 0x01, 0x02, 0x05, 0x00}), false},
      {"extensions wrapper of 2 elements", WithExtensions(Joined(Exts), Null), false},
      {"NULL after an extension's value", WithExtensions(Joined({Tlv(0x30, Joined({Joined(SanParts), Null}))})), false},
      {"SAN twice, once under a padded id", WithExtensions(Joined({Joined(Exts), PaddedSan})), false},
      {"SAN under a padded id alone", WithExtensions(PaddedSan), false},
      {"issuer attribute type padded", WithTbs(3, PaddedIssuer), false},
      {"outer algorithm id padded", WithOuter(PaddedAlgorithm, Cert[2]), false},
      {"outer algorithm with a NULL parameter", WithOuter(Tlv(0x30, Joined({ContentOf(Cert[1]), Null})), Cert[2]), false},
      {"outer algorithm Ed448", WithOuter(Tlv(0x30, {0x06, 0x03, 0x2B, 0x65, 0x71}), Cert[2]), false},
      {"outer algorithm in a long-form length", WithOuter(LongLength(Cert[1]), Cert[2]), false},
      {"outer algorithm of indefinite length", WithOuter(Indefinite(0x30, Cert[1]), Cert[2]), false},
      {"signature in a long-form length", WithOuter(Cert[1], LongLength(Cert[2])), false},
      {"signature with an unused bit", WithOuter(Cert[1], UnusedBits), false},
      {"signature constructed, indefinite", WithOuter(Cert[1], Indefinite(0x23, Tlv(0x23, Cert[2]))), false},
      {"certificate in a long-form length", LongLength(Der), false},
      {"certificate of indefinite length", Indefinite(0x30, Der), false},
      {"explicit v1 with extensions", WithTbs(0, {0xA0, 0x03, 0x02, 0x01, 0x00}), false},
      {"explicit v2 with extensions", WithTbs(0, {0xA0, 0x03, 0x02, 0x01, 0x01}), false},
      {"no version, with extensions", WithoutTbs(0), false},
      {"v1 without extensions", V1, true},
      {"v1 with an issuer unique id", Versioned({}, {0x81, 0x02, 0x00, 0xAB}), false},
      {"v1 with a subject unique id", Versioned({}, {0x82, 0x02, 0x00, 0xCD}), false},
      {"explicit v1 with unique ids", Versioned({0xA0, 0x03, 0x02, 0x01, 0x00}, UniqueIds), false},
      {"v2 with unique ids", Versioned({0xA0, 0x03, 0x02, 0x01, 0x01}, UniqueIds), true},
      {"v3 with unique ids and extensions", Versioned(Tbs[0], Joined({UniqueIds, Tbs[7]})), true},
      {"v3 without extensions", Versioned(Tbs[0], {}), true},
      {"v3 with an empty extension list", WithExtensions({}), false},
      // Dates that do not exist are refused when read, with the library's
      // error, not when the dates are first asked for.
      {"not before in month 13", WithValidity(Time(0x17, "261301000000Z"), Validity[1]), false},
      {"not after on February 30", WithValidity(Validity[0], Time(0x17, "270230000000Z")), false},
      {"not before at hour 25", WithValidity(Time(0x17, "260101250000Z"), Validity[1]), false},
      {"not after at minute 60", WithValidity(Validity[0], Time(0x17, "270101006000Z")), false},
      {"not after in the year 0", WithValidity(Validity[0], Time(0x18, "00000101000000Z")), false},
      {"not after on day 0", WithValidity(Validity[0], Time(0x18, "20270100000000Z")), false},
      {"not after on February 29 of a leap year", WithValidity(Validity[0], Time(0x18, "20280229235959Z")), true},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    TScCertificate C;
    if (K.Taken) {
      C.ImportFromDER(K.Der);
      EXPECT_EQ(C.GetSubject(), "x");
    } else {
      EXPECT_EQ(CodeOf([&] { C.ImportFromDER(K.Der); }), seWrongCertContext);
      EXPECT_FALSE(C.Ready());
    }
  }
  // The outer algorithm is the signed one, octet for octet (RFC 5280 4.1.1.2).
  TScCertificate OtherAlgorithm;
  const std::string Differs = testtools::MessageOf(
      [&] { OtherAlgorithm.ImportFromDER(WithOuter(Tlv(0x30, {0x06, 0x03, 0x2B, 0x65, 0x71}), Cert[2])); });
  EXPECT_EQ(Differs, "Wrong certificate context: the signature algorithm differs from the signed one");
  // An extension appears at most once (RFC 5280 4.2).
  TScCertificate Twice;
  const std::string Message = testtools::MessageOf([&] { Twice.ImportFromDER(WithExtensions(Joined({Joined(Exts), San}))); });
  EXPECT_NE(Message.find("2.5.29.17"), std::string::npos) << Message;
  EXPECT_NE(Message.find("more than once"), std::string::npos) << Message;
  EXPECT_EQ(CodeOf([&] { Twice.ImportFromDER(WithExtensions(Joined({Joined(Exts), San}))); }), seWrongCertContext);
}

// A TRUSTED CERTIFICATE block holds the certificate followed by the trust
// settings openssl keeps beside it (uses trusted and rejected, an alias).
// The certificate imports as it stands and the settings are passed over
// when they are one DER SEQUENCE that ends the block; any other block keeps
// refusing bytes after the certificate.
TEST_F(CertificateTest, TrustedCertificateBlocksCarryTrustSettings) {
  ASSERT_TRUE(Make("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"));
  ASSERT_TRUE(RunCommand("cd " + Dir_.Path().string() +
                         " && openssl x509 -in ca.pem -outform DER -out ca.der"
                         " && openssl x509 -in ca.pem -addtrust serverAuth -addreject clientAuth -trustout"
                         " -out trust.pem && openssl x509 -in ca.pem -setalias 'my alias' -trustout -out alias.pem"
                         " && sed '1d;$d' trust.pem | base64 -d > trust.bin")
                  .Ok());
  const TBytes Der = ReadFileBytes(Path("ca.der"));
  for (const char* File : {"trust.pem", "alias.pem"}) {
    SCOPED_TRACE(File);
    TScCertificate C;
    C.ImportFromFile(Path(File));
    TBytes Raw;
    C.GetRawData(Raw);
    EXPECT_EQ(Raw, Der);
    EXPECT_EQ(C.GetSubject(), "Test CA");
  }
  // The uses trusted and rejected are kept, through a copy (an assigned one
  // and one that keeps a private key, as a TLS client's copy of a CA it
  // trusts by name is made) and through the form a storage writes and reads
  // back; a plain import has none.
  const std::string ServerAuth = "1.3.6.1.5.5.7.3.1", ClientAuth = "1.3.6.1.5.5.7.3.2";
  TScCertificate Settings, Alias, Plain;
  Settings.ImportFromFile(Path("trust.pem"));
  Alias.ImportFromFile(Path("alias.pem"));
  Plain.ImportFromFile(Path("ca.pem"));
  auto Copy = std::make_unique<TScCertificate>();
  Copy->Assign(&Settings);
  TBytesStream Written;
  Settings.WriteOwnForm(&Written);
  Written.SetPosition(0);
  TScCertificate ReadBack;
  ReadBack.ReadOwnForm(&Written);
  const std::unique_ptr<TScCertificate> KeyCopy = CopyCertificateWithKey(Settings);
  for (TScCertificate* C : {&Settings, Copy.get(), KeyCopy.get(), &ReadBack}) {
    const TScTrustSettings& T = C->GetTrustSettings();
    EXPECT_TRUE(T.HasTrustList);
    EXPECT_EQ(T.TrustedUses, std::vector<std::string>{ServerAuth});
    EXPECT_EQ(T.RejectedUses, std::vector<std::string>{ClientAuth});
    EXPECT_TRUE(T.TrustedFor(ServerAuth));
    EXPECT_FALSE(T.TrustedFor(ClientAuth));
    EXPECT_FALSE(T.TrustedFor("1.3.6.1.5.5.7.3.4"));
    TBytes Raw;
    C->GetRawData(Raw);
    EXPECT_EQ(Raw, Der);
  }
  for (TScCertificate* C : {&Alias, &Plain}) {
    EXPECT_FALSE(C->GetTrustSettings().HasTrustList);
    EXPECT_TRUE(C->GetTrustSettings().RejectedUses.empty());
    EXPECT_TRUE(C->GetTrustSettings().TrustedFor(ClientAuth));
  }
  TBytesStream PlainWritten;
  Plain.WriteOwnForm(&PlainWritten);
  const TBytes PlainText = PlainWritten.DataBytes();
  EXPECT_EQ(std::string(PlainText.begin(), PlainText.begin() + 27), "-----BEGIN CERTIFICATE-----");
  const TBytes Block = ReadFileBytes(Path("trust.bin"));
  ASSERT_GT(Block.size(), Der.size());
  ASSERT_TRUE(std::equal(Der.begin(), Der.end(), Block.begin()));
  const TBytes Aux(Block.begin() + ptrdiff_t(Der.size()), Block.end());
  const TBytes AuxContent = ContentOf(Aux);
  ASSERT_LT(AuxContent.size(), 0x80u);
  const TBytes Null{0x05, 0x00};
  const TBytes ServerAuthId{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
  const char* const Trusted = "TRUSTED CERTIFICATE";
  struct {
    const char* Name;
    const char* Label;
    TBytes Body;
    bool Taken;
  } Cases[] = {
      {"trust settings", Trusted, Block, true},
      {"no trust settings", Trusted, Der, true},
      {"trust settings in a CERTIFICATE block", "CERTIFICATE", Block, false},
      {"a NULL after the trust settings", Trusted, Joined({Block, Null}), false},
      {"trust settings twice", Trusted, Joined({Block, Aux}), false},
      {"trust settings that are a SET", Trusted, Joined({Der, Tlv(0x31, AuxContent)}), false},
      {"trust settings of a long-form length",
       Trusted, Joined({Der, {0x30, 0x81, uint8_t(AuxContent.size())}, AuxContent}), false},
      {"trust settings cut short", Trusted, TBytes(Block.begin(), Block.end() - 1), false},
      {"a NULL in place of the trust settings", Trusted, Joined({Der, Null}), false},
      {"a trust list holding a NULL", Trusted, Joined({Der, Tlv(0x30, Tlv(0x30, Null))}), false},
      {"a reject list holding a NULL", Trusted, Joined({Der, Tlv(0x30, Tlv(0xA0, Null))}), false},
      {"two reject lists", Trusted, Joined({Der, Tlv(0x30, Joined({Tlv(0xA0, {}), Tlv(0xA0, {})}))}), false},
      {"a padded id in a reject list", Trusted,
       Joined({Der, Tlv(0x30, Tlv(0xA0, {0x06, 0x04, 0x55, 0x1D, 0x80, 0x25}))}), false},
      // Another tag, or a field out of its place, would be passed over and
      // a rejected use taken for none.
      {"a reject list of a primitive tag", Trusted, Joined({Der, Tlv(0x30, Tlv(0x80, ServerAuthId))}), false},
      {"a NULL among the trust settings", Trusted, Joined({Der, Tlv(0x30, Null)}), false},
      {"an id in place of other algorithms", Trusted, Joined({Der, Tlv(0x30, Tlv(0xA1, ServerAuthId))}), false},
      {"a trust list after a reject list", Trusted,
       Joined({Der, Tlv(0x30, Joined({Tlv(0xA0, ServerAuthId), Tlv(0x30, ServerAuthId)}))}), false},
      {"a reject list and an alias", Trusted,
       Joined({Der, Tlv(0x30, Joined({Tlv(0xA0, ServerAuthId), Tlv(0x0C, {'a'})}))}), true},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    const TBytes Base64 = TBase64::Encode(K.Body);
    const std::string Text = std::string("-----BEGIN ") + K.Label + "-----\n" +
                             std::string(Base64.begin(), Base64.end()) + "\n-----END " + K.Label + "-----\n";
    TBytesStream Stream(TBytes(Text.begin(), Text.end()));
    TScCertificate C;
    if (K.Taken) {
      C.ImportFromStream(&Stream);
      TBytes Raw;
      C.GetRawData(Raw);
      EXPECT_EQ(Raw, Der);
    } else {
      EXPECT_EQ(CodeOf([&] { C.ImportFromStream(&Stream); }), seWrongCertContext);
      EXPECT_FALSE(C.Ready());
    }
  }
}

// A bundle read block by block gives its certificates in the file's order,
// whatever their labels: a TRUSTED CERTIFICATE block before a CERTIFICATE
// block is not passed over (its rejected uses with it).
TEST_F(CertificateTest, BundleBlocksAreReadInTheirOrderWhateverTheirLabels) {
  ASSERT_TRUE(Make("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"));
  ASSERT_TRUE(RunCommand("cd " + Dir_.Path().string() +
                         " && openssl x509 -in ca.pem -addreject serverAuth -trustout -out rejected.pem"
                         " && cat rejected.pem leaf.pem rejected.pem ca.pem > bundle.pem")
                  .Ok());
  const TBytes Bundle = ReadFileBytes(Path("bundle.pem"));
  TBytesStream Stream(Bundle);
  const std::vector<std::pair<std::string, bool>> Expected = {
      {"Test CA", true}, {"", false}, {"Test CA", true}, {"Test CA", false}};
  for (const auto& [Subject, Rejecting] : Expected) {
    TScCertificate C;
    C.ImportFromStream(&Stream);
    if (!Subject.empty()) EXPECT_EQ(C.GetSubject(), Subject);
    EXPECT_EQ(C.GetTrustSettings().RejectedUses.size(), Rejecting ? 1u : 0u);
  }
}

TEST(CertificateVectors, AgreeWithOpenSSLAndNeverFailOtherwise) {
  const std::filesystem::path Root = "/usr/lib/python3/dist-packages/cryptography_vectors/x509";
  if (!std::filesystem::exists(Root)) GTEST_SKIP() << "python3-cryptography-vectors missing";
  int Compared = 0, ExtensionLists = 0;
  for (const char* Sub : {"", "custom", "ed25519", "requests"}) {
    const auto Folder = Root / Sub;
    if (!std::filesystem::exists(Folder)) continue;
    for (const auto& E : std::filesystem::directory_iterator(Folder)) {
      const std::string P = E.path().string();
      if (!E.is_regular_file() || E.file_size() > 1 << 20) continue;
      const std::string Form = E.path().extension() == ".der" ? "DER" : "PEM";
      const auto Info = testtools::RunCommand("openssl x509 -inform " + Form + " -in '" + P +
                                              "' -noout -serial -fingerprint -sha256 2>/dev/null");
      TScCertificate C;
      try {
        C.ImportFromFile(P);
      } catch (const EScError& E) {
        // openssl loads a certificate with a duplicated extension, an
        // unknown version or an outer signature algorithm other than the
        // signed one, and refuses it only when it verifies one; this library
        // refuses it at once (the cryptography package the first two).
        const std::string What = E.what();
        if (What.find("appears more than once") == std::string::npos &&
            What.find("the version is not v1, v2 or v3") == std::string::npos &&
            What.find("the signature algorithm differs from the signed one") == std::string::npos)
          EXPECT_FALSE(Info.Ok()) << P;
        continue;
      }
      SCOPED_TRACE(P);
      if (Info.Ok()) {
        std::string Serial, Print;
        for (const std::string& L : testtools::SplitLines(Info.Out)) {
          if (L.rfind("serial=", 0) == 0) Serial = L.substr(7);
          if (L.rfind("sha256 Fingerprint=", 0) == 0) Print = L.substr(19);
        }
        std::string Ours = C.GetFingerprintText(haSHA2_256);
        for (char& Ch : Ours) Ch = char(std::toupper(static_cast<unsigned char>(Ch)));
        EXPECT_EQ(Ours, Print);
        // openssl writes a zero serial as "00" and drops a leading zero octet.
        std::string Mine = C.GetSerialNumber();
        while (Mine.size() > 2 && Mine.compare(0, 2, "00") == 0) Mine.erase(0, 2);
        // A negative serial reads as its two's-complement content octets,
        // where openssl prints a minus sign and the magnitude.
        if (Serial.empty() || Serial[0] != '-') EXPECT_EQ(Mine, Serial);
        ++Compared;
      }
      try {
        C.GetExtensions();
        ++ExtensionLists;
      } catch (const EScError&) {
      }
      try {
        C.GetKey();
      } catch (const EScError&) {
      }
      C.GetSelfSigned();
    }
  }
  EXPECT_GT(Compared, 50);
  EXPECT_GT(ExtensionLists, 50);
  std::cout << Compared << " certificates compared, " << ExtensionLists
            << " extension lists decoded\n";
}

}  // namespace
