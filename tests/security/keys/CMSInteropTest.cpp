// Signed and enveloped messages exchanged with openssl cms in both
// directions: ours verify and decrypt there, and theirs here.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "rtl/Streams.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/keys/CMSTestTools.h"
#include "security/keys/ScCMS.h"

namespace {

using namespace ax;
using asn1test::CodeOf;
using cmstest::BytesOf;
using cmstest::ReadFile;
using cmstest::WriteFile;
using testtools::RunCommand;

class CMSInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir_ = std::make_unique<testtools::TTempDir>("axcms");
    PKI_ = std::make_unique<cmstest::TPKI>(Dir_->Path().string());
    MadeOk_ = PKI_->Make();
  }
  static void TearDownTestSuite() {
    PKI_.reset();
    Dir_.reset();
  }
  void SetUp() override { ASSERT_TRUE(MadeOk_) << "openssl could not make the test PKI"; }
  static std::string Path(const std::string& Name) { return PKI_->Path(Name); }
  static TScCertificate* Cert(const std::string& Kind) { return PKI_->Cert(Kind); }

  static inline std::unique_ptr<testtools::TTempDir> Dir_;
  static inline std::unique_ptr<cmstest::TPKI> PKI_;
  static inline bool MadeOk_ = false;
};

// The oracle for Ed25519 signatures, which this openssl cannot verify in a
// message: Python walks the DER itself, checks that the message digest is
// SHA-512 of the content and verifies the signature over the signed
// attributes (as a SET OF) with the certificate's key.
const char* const kEd25519Oracle = R"(
import sys, hashlib
from cryptography import x509
def tlv(b, i):
    t = b[i]; l = b[i + 1]; i += 2
    if l & 0x80:
        n = l & 0x7f; l = int.from_bytes(b[i:i + n], 'big'); i += n
    return t, i, l
def kids(b, i, l):
    out = []; e = i + l
    while i < e:
        t, c, n = tlv(b, i); out.append((t, i, c, n)); i = c + n
    return out
msg = open(sys.argv[1], 'rb').read(); content = open(sys.argv[2], 'rb').read()
cert = x509.load_pem_x509_certificate(open(sys.argv[3], 'rb').read())
t, c, n = tlv(msg, 0); ci = kids(msg, c, n)
t, c, n = tlv(msg, ci[1][2]); sd = kids(msg, c, n)
si_set = sd[-1]; si = kids(msg, si_set[2], si_set[3])[0]; f = kids(msg, si[2], si[3])
attrs = [x for x in f if x[0] == 0xA0][0]
raw = bytearray(msg[attrs[1]:attrs[2] + attrs[3]]); raw[0] = 0x31
digest = None
for a in kids(msg, attrs[2], attrs[3]):
    parts = kids(msg, a[2], a[3])
    if msg[parts[0][2]:parts[0][2] + parts[0][3]] == bytes.fromhex('2a864886f70d010904'):
        v = kids(msg, parts[1][2], parts[1][3])[0]; digest = msg[v[2]:v[2] + v[3]]
alg = kids(msg, f[2][2], f[2][3])[0]
sig_alg = kids(msg, f[4][2], f[4][3])[0]
sig = f[5]
assert msg[alg[2]:alg[2] + alg[3]] == bytes.fromhex('608648016503040203'), 'digest is not SHA-512'
assert msg[sig_alg[2]:sig_alg[2] + sig_alg[3]] == bytes.fromhex('2b6570'), 'signature is not Ed25519'
assert digest == hashlib.sha512(content).digest(), 'message digest'
cert.public_key().verify(msg[sig[2]:sig[2] + sig[3]], bytes(raw))
print('ok')
)";

// Our signatures in every outer form, attached and detached, verify with
// openssl (RSA and EC signers) and give back the content; Ed25519 ones are
// checked by the Python oracle.
TEST_F(CMSInteropTest, OurSignaturesVerifyWithPeers) {
  const TBytes Content = BytesOf("A message of our own.\nSecond line, signed as binary.\n");
  WriteFile(Path("content.txt"), Content);
  {
    TScCMSSignedData S;
    S.SetData(Content);
    TScCMSSignerInfo Signer(Cert("ed25519"));
    S.Sign(&Signer);
    TBytes Out;
    S.Encode(Out, true);
    WriteFile(Path("signed.der"), Out);
    std::ofstream(Path("oracle.py")) << kEd25519Oracle;
    const auto R = RunCommand("python3 " + Path("oracle.py") + " " + Path("signed.der") + " " +
                              Path("content.txt") + " " + Path("ed25519.pem") + " 2>&1");
    EXPECT_EQ(R.Out, "ok\n");
  }
  for (const char* Kind : {"rsa", "ec"})
    for (TScCMSEncoding E : {ceDER, cePEM, ceSMIME})
      for (bool Attached : {true, false}) {
        SCOPED_TRACE(std::string(Kind) + " " + cmstest::FormOf(E) + (Attached ? " attached" : " detached"));
        TScCMSSignedData S;
        S.SetData(Content);
        TScCMSSignerInfo Signer(Cert(Kind));
        S.Sign(&Signer);
        S.Encoding = E;
        TBytes Out;
        S.Encode(Out, Attached);
        if (E == ceSMIME) Out = cmstest::WithSMIMEHeader(Out, "signed-data");
        WriteFile(Path("signed.msg"), Out);
        const auto R = RunCommand("openssl cms -verify -binary -inform " + std::string(cmstest::FormOf(E)) +
                                  " -in " + Path("signed.msg") + " -CAfile " + Path("ca.pem") +
                                  (Attached ? "" : " -content " + Path("content.txt")) + " -out " +
                                  Path("verified.txt") + " 2>&1");
        EXPECT_TRUE(R.Ok()) << R.Out;
        EXPECT_EQ(ReadFile(Path("verified.txt")), Content);
      }
}

// Our enveloped data for one or two RSA recipients, by every content
// cipher and outer form, decrypts with openssl for each recipient.
TEST_F(CMSInteropTest, OurEnvelopesDecryptWithOpenSSL) {
  const TBytes Content = BytesOf(std::string(1000, 'x') + "end of the secret");
  struct TCase {
    TScSymmetricAlgorithm Cipher;
    TScCMSEncoding Encoding;
    TScCMSSubjectIdentifierType Id;
  };
  const TCase Cases[] = {
      {saAES128_cbc, ceDER, sitIssuerAndSerialNumber},
      {saAES192_cbc, cePEM, sitSubjectKeyIdentifier},
      {saAES256_cbc, ceSMIME, sitIssuerAndSerialNumber},
      {saTripleDES_cbc, ceDER, sitSubjectKeyIdentifier},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(std::string(cmstest::FormOf(T.Encoding)) + " cipher " + std::to_string(int(T.Cipher)));
    TScCMSEnvelopedData Env;
    Env.Init(Content, T.Cipher);
    TScCMSRecipient First(T.Id, Cert("rsa")), Second(T.Id, Cert("rsa2"));
    Env.Encrypt(&First);
    Env.Encrypt(&Second);
    Env.Encoding = T.Encoding;
    TBytes Out;
    Env.Encode(Out);
    if (T.Encoding == ceSMIME) Out = cmstest::WithSMIMEHeader(Out, "enveloped-data");
    WriteFile(Path("env.msg"), Out);
    for (const char* Kind : {"rsa", "rsa2"}) {
      const auto R = RunCommand("openssl cms -decrypt -binary -inform " +
                                std::string(cmstest::FormOf(T.Encoding)) + " -in " + Path("env.msg") +
                                " -recip " + Path(std::string(Kind) + ".pem") + " -inkey " +
                                Path(std::string(Kind) + ".key") + " -out " + Path("plain.txt") + " 2>&1");
      EXPECT_TRUE(R.Ok()) << Kind << ": " << R.Out;
      EXPECT_EQ(ReadFile(Path("plain.txt")), Content) << Kind;
    }
  }
}

}  // namespace
