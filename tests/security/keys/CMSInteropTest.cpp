// Signed and enveloped messages exchanged with openssl cms in both
// directions: ours verify and decrypt there, and theirs here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <string>

#include "crypto/CRBase64.h"
#include "rtl/Streams.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/keys/CMSTestTools.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScCMS.h"

namespace {

using namespace ax;
using asn1test::CodeOf;
using cmstest::BytesOf;
using cmstest::ReadFile;
using cmstest::WriteFile;
using testtools::RunCommand;

class CMSInteropTest : public cmstest::TPKIFixture {};

// The DER of a message in any outer form, read as a byte array.
TBytes DerOf(const TBytes& Encoded) {
  TBytes Der;
  TScCMSEncoding E;
  TScCMSData::DecodeData(Der, Encoded, E);
  return Der;
}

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
// openssl (RSA, EC and DSA signers) and give back the content; Ed25519 ones are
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
  for (const char* Kind : {"rsa", "ec", "dsa"})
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

// RSA-PSS signatures take their parameters from the signer's key and
// verify with openssl.
TEST_F(CMSInteropTest, OurPSSSignaturesVerifyWithOpenSSL) {
  const TBytes Content = BytesOf("signed with PSS");
  WriteFile(Path("pss.txt"), Content);
  for (TScHashAlgorithm Hash : {haSHA2_256, haSHA1}) {
    SCOPED_TRACE(int(Hash));
    TScPSSParams Params;
    Params.HashAlgorithm = Hash;
    Params.MaskGenHashAlgorithm = Hash;
    Params.SaltLength = CipherFactory::GetHashSize(Hash);
    Cert("rsa")->GetKey()->SetPSSParams(Params);
    TScCMSSignedData S;
    S.SetData(Content);
    TScCMSSignerInfo Signer(Cert("rsa"));
    Signer.SetSignatureAlgorithmType(saRSA_PSS_Encryption);
    Signer.SetDigestHashAlgorithm(Hash);
    S.Sign(&Signer);
    TBytes Out;
    S.Encode(Out, true);
    WriteFile(Path("pss.der"), Out);
    const auto R = RunCommand("openssl cms -verify -binary -inform DER -in " + Path("pss.der") + " -CAfile " +
                              Path("ca.pem") + " -out /dev/null 2>&1");
    EXPECT_TRUE(R.Ok()) << R.Out;
    TScCMSSignedData Back;
    Back.Decode(Out);
    EXPECT_EQ(CodeOf([&] { Back.Verify(Cert("rsa")); }), seSuccess);
  }
  Cert("rsa")->GetKey()->PSSParams().SetDefaults();
}

// A signer info that names no PSS parameters signs under the key's as they
// stand at signing, and the message carries those: parameters set on the key
// afterwards (by another thread, say) change neither what is encoded nor
// what the signature is checked under.
TEST_F(CMSInteropTest, PSSParametersWrittenAreThoseSignedUnder) {
  const TBytes Content = BytesOf("signed under the key's parameters of the moment");
  std::shared_ptr<TScKey> Key = Cert("rsa")->GetKey();
  auto ParamsOf = [](TScHashAlgorithm Hash, int32_t Salt) {
    TScPSSParams P;
    P.HashAlgorithm = Hash;
    P.MaskGenHashAlgorithm = Hash;
    P.SaltLength = Salt;
    return P;
  };
  Key->SetPSSParams(ParamsOf(haSHA2_256, 32));
  TScCMSSignedData S;
  S.SetData(Content);
  TScCMSSignerInfo Signer(Cert("rsa"));
  Signer.SetSignatureAlgorithmType(saRSA_PSS_Encryption);
  Signer.SetDigestHashAlgorithm(haSHA2_256);
  S.Sign(&Signer);
  Key->SetPSSParams(ParamsOf(haSHA2_512, 64));
  EXPECT_EQ(CodeOf([&] { S.Verify(Cert("rsa")); }), seSuccess);
  TBytes Out;
  S.Encode(Out, true);
  Key->PSSParams().SetDefaults();
  WriteFile(Path("moment.der"), Out);
  const auto R = RunCommand("openssl cms -verify -binary -inform DER -in " + Path("moment.der") + " -CAfile " +
                            Path("ca.pem") + " -out /dev/null 2>&1");
  EXPECT_TRUE(R.Ok()) << R.Out;
  TScCMSSignedData Back;
  Back.Decode(Out);
  ASSERT_EQ(Back.Signatures().Count(), 1);
  TScPSSParams Carried;
  Carried.Decode(Back.Signatures().GetSignature(0)->SignatureAlgorithm().GetParameters());
  EXPECT_EQ(Carried.HashAlgorithm, haSHA2_256);
  EXPECT_EQ(Carried.MaskGenHashAlgorithm, haSHA2_256);
  EXPECT_EQ(Carried.SaltLength, 32);
  EXPECT_EQ(CodeOf([&] { Back.Verify(Cert("rsa")); }), seSuccess);
}

// A signer info's own PSS parameters serve its one signature or check: the
// signer's key keeps its own, so what it signs or verifies next, on this
// thread or another, is under the parameters set on it and no other.
TEST_F(CMSInteropTest, PSSSignerInfosLeaveTheSignersKeyAsItWas) {
  const TBytes Content = BytesOf("signed under parameters of its own");
  WriteFile(Path("own.txt"), Content);
  // Two messages of openssl's whose signer infos name other parameters than
  // the key's, and a bare signature under the key's own (SHA-1, MGF1 with
  // SHA-1, 20 bytes of salt).
  for (const char* Md : {"sha256", "sha512"}) {
    const std::string Salt = std::string(Md) == "sha256" ? "32" : "64";
    const auto R = RunCommand("openssl cms -sign -nodetach -binary -in " + Path("own.txt") + " -signer " +
                              Path("rsa.pem") + " -inkey " + Path("rsa.key") + " -md " + Md +
                              " -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:" + Salt +
                              " -outform DER -out " + Path(std::string(Md) + ".der") + " 2>&1");
    ASSERT_TRUE(R.Ok()) << R.Out;
  }
  const auto D = RunCommand("openssl dgst -sha1 -sign " + Path("rsa.key") +
                            " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -out " + Path("own.sig") +
                            " " + Path("own.txt") + " 2>&1");
  ASSERT_TRUE(D.Ok()) << D.Out;
  const TBytes OwnSig = ReadFile(Path("own.sig"));

  TScCertificate* Signer = Cert("rsa");
  std::shared_ptr<TScKey> Key = Signer->GetKey();
  Key->PSSParams().SetDefaults();
  auto OwnParamsKept = [&] {
    const TScPSSParams& P = Key->PSSParams();
    return P.HashAlgorithm == haSHA1 && P.MaskGenHashAlgorithm == haSHA1 && P.SaltLength == 20;
  };
  TScCMSSignedData Sha256, Sha512;
  Sha256.Decode(ReadFile(Path("sha256.der")));
  Sha512.Decode(ReadFile(Path("sha512.der")));

  EXPECT_EQ(CodeOf([&] { Sha256.Verify(Signer); }), seSuccess);
  EXPECT_TRUE(OwnParamsKept());
  EXPECT_TRUE(Key->Verify(Content, OwnSig, haSHA1, TScPaddingMode::pmPSS));
  EXPECT_EQ(CodeOf([&] { Sha512.Verify(Signer); }), seSuccess);
  EXPECT_TRUE(OwnParamsKept());

  // Signing with a signer info that names SHA-384 and 48 bytes of salt: the
  // message carries them, openssl checks it under them, and the key keeps
  // its own.
  TScPSSParams Named;
  Named.HashAlgorithm = haSHA2_384;
  Named.MaskGenHashAlgorithm = haSHA2_384;
  Named.SaltLength = 48;
  TBytes NamedDer;
  Named.Encode(NamedDer);
  TScASN1AlgorithmIdentifier Pss;
  Pss.SetAlgorithm(TScOId(CipherFactory::SignatureAlgorithmToOid(saRSA_PSS_Encryption)));
  Pss.SetParameters(NamedDer);
  TScCMSSignedData Ours;
  Ours.SetData(Content);
  TScCMSSignerInfo Info(Signer);
  Info.SetDigestHashAlgorithm(haSHA2_384);
  Info.SetSignatureAlgorithm(Pss);
  Ours.Sign(&Info);
  EXPECT_TRUE(OwnParamsKept());
  TBytes Out;
  Ours.Encode(Out, true);
  WriteFile(Path("named.der"), Out);
  const auto V = RunCommand("openssl cms -verify -binary -inform DER -in " + Path("named.der") + " -CAfile " +
                            Path("ca.pem") + " -out /dev/null 2>&1");
  EXPECT_TRUE(V.Ok()) << V.Out;
  TScCMSSignedData Back;
  Back.Decode(Out);
  ASSERT_EQ(Back.Signatures().Count(), 1);
  TScPSSParams Carried;
  Carried.Decode(Back.Signatures().GetSignature(0)->SignatureAlgorithm().GetParameters());
  EXPECT_EQ(Carried.HashAlgorithm, haSHA2_384);
  EXPECT_EQ(Carried.SaltLength, 48);
  EXPECT_EQ(CodeOf([&] { Back.Verify(Signer); }), seSuccess);
  EXPECT_TRUE(OwnParamsKept());

  // Messages of two parameter sets checked on two threads while a third
  // verifies under the key's own: each answer is its own.
  std::atomic<int> Wrong{0};
  std::vector<std::thread> Threads;
  for (TScCMSSignedData* Message : {&Sha256, &Sha512})
    Threads.emplace_back([&, Message] {
      for (int I = 0; I < 40; ++I)
        if (CodeOf([&] { Message->Verify(Signer); }) != seSuccess) ++Wrong;
    });
  Threads.emplace_back([&] {
    for (int I = 0; I < 80; ++I)
      if (!Key->Verify(Content, OwnSig, haSHA1, TScPaddingMode::pmPSS)) ++Wrong;
  });
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Wrong, 0);
  EXPECT_TRUE(OwnParamsKept());
}

// Our enveloped data for two RSA recipients (key transport) and an EC one
// (key agreement), by every content cipher and outer form, decrypts with
// openssl for each recipient, and here too.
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
    TScCMSRecipient First(T.Id, Cert("rsa")), Second(T.Id, Cert("rsa2")), Third(T.Id, Cert("ec"));
    Env.Encrypt(&First);
    Env.Encrypt(&Second);
    Env.Encrypt(&Third);
    Env.Encoding = T.Encoding;
    TBytes Out;
    Env.Encode(Out);
    if (T.Encoding == ceSMIME) Out = cmstest::WithSMIMEHeader(Out, "enveloped-data");
    WriteFile(Path("env.msg"), Out);
    for (const char* Kind : {"rsa", "rsa2", "ec"}) {
      const auto R = RunCommand("openssl cms -decrypt -binary -inform " +
                                std::string(cmstest::FormOf(T.Encoding)) + " -in " + Path("env.msg") +
                                " -recip " + Path(std::string(Kind) + ".pem") + " -inkey " +
                                Path(std::string(Kind) + ".key") + " -out " + Path("plain.txt") + " 2>&1");
      EXPECT_TRUE(R.Ok()) << Kind << ": " << R.Out;
      EXPECT_EQ(ReadFile(Path("plain.txt")), Content) << Kind;
      TScCMSEnvelopedData Back;
      Back.Decode(DerOf(Out));
      TBytes Plain;
      Back.Decrypt(Plain, Cert(Kind));
      EXPECT_EQ(Plain, Content) << Kind;
    }
  }
}

}  // namespace

namespace {

std::vector<std::string> Words(const std::string& S) {
  std::vector<std::string> R;
  std::istringstream In(S);
  for (std::string W; In >> W;) R.push_back(W);
  return R;
}

// openssl's signatures: attached and detached, binary and text mode, by
// issuer and serial or by key identifier, in every outer form; each one
// verifies here with the signer's certificate, and a changed octet of the
// content does not.
TEST_F(CMSInteropTest, TheirSignaturesVerifyHere) {
  const std::string Text = "Signed by openssl.\nWith two lines.\n";
  WriteFile(Path("their.txt"), BytesOf(Text));
  struct TCase {
    const char* Kind;
    const char* Form;
    bool Attached;
    const char* Options;
  };
  const TCase Cases[] = {
      {"rsa", "DER", true, "-binary"},
      {"rsa", "PEM", true, "-binary -keyid -md sha384"},
      {"rsa", "SMIME", true, ""},
      {"rsa", "DER", false, "-binary"},
      {"rsa2", "PEM", false, "-binary -keyid -md sha1"},
      {"ec", "DER", true, "-binary -md sha512"},
      {"ec", "SMIME", true, "-binary -keyid"},
      {"ec", "PEM", false, "-binary"},
      {"rsa", "DER", true, "-binary -keyopt rsa_padding_mode:pss"},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(std::string(T.Kind) + " " + T.Form + " " + T.Options + (T.Attached ? " attached" : " detached"));
    const auto R = RunCommand(std::string("openssl cms -sign ") + (T.Attached ? "-nodetach " : "") +
                              " -in " + Path("their.txt") + " -signer " + Path(std::string(T.Kind) + ".pem") +
                              " -inkey " + Path(std::string(T.Kind) + ".key") + " " + T.Options + " -outform " + T.Form +
                              " -out " + Path("their.msg") + " 2>&1");
    ASSERT_TRUE(R.Ok()) << R.Out;
    TScCertificate Signer;
    Signer.ImportFromFile(Path(std::string(T.Kind) + ".pem"));
    TScCMSSignedData S;
    S.Decode(DerOf(ReadFile(Path("their.msg"))));
    ASSERT_EQ(S.Signatures().Count(), 1);
    // Without -binary openssl signs the canonical text form (CR LF).
    const bool Binary = std::string(T.Options).find("-binary") != std::string::npos;
    std::string Signed = Text;
    if (!Binary)
      for (size_t P = 0; (P = Signed.find('\n', P)) != std::string::npos; P += 2) Signed.insert(P, "\r");
    TBytes Content = BytesOf(Signed);
    if (T.Attached) {
      EXPECT_EQ(CodeOf([&] { S.Verify(&Signer); }), seSuccess);
      TBytes Got;
      S.ContentInfo().GetData(Got);
      EXPECT_EQ(Got, Content);
      // The signer's certificate came with the message and was found for it.
      EXPECT_EQ(S.Signatures().GetSignature(0)->GetCertificate() != nullptr, true);
      // Written out again, the message still verifies with openssl.
      TBytes Again;
      S.Encode(Again, true);
      WriteFile(Path("again.der"), Again);
      const auto V = RunCommand("openssl cms -verify -binary -inform DER -in " + Path("again.der") + " -CAfile " +
                                Path("ca.pem") + " -out /dev/null 2>&1");
      EXPECT_TRUE(V.Ok()) << V.Out;
    } else {
      EXPECT_EQ(CodeOf([&] { S.Verify(&Signer, Content); }), seSuccess);
    }
    Content[3] ^= 1;
    EXPECT_EQ(CodeOf([&] { S.Verify(&Signer, Content); }), seInvalidMessageDigest);
  }
}

// A signature that does not verify is reported as one, whatever was done
// to its octets (changed, cut, lengthened, replaced by a value of another
// shape) and whatever its key: never as a key or format error.
TEST_F(CMSInteropTest, BadSignatureValuesAreInvalidSignatures) {
  const TBytes Text = BytesOf("Signed by openssl, then damaged.\n");
  WriteFile(Path("damaged.txt"), Text);
  struct TDamage {
    const char* What;
    std::function<void(TBytes&)> Apply;
  };
  const TDamage Damages[] = {
      {"last octet changed", [](TBytes& V) { V.back() ^= 1; }},
      {"first octet changed", [](TBytes& V) { V.front() ^= 0x40; }},
      {"one octet short", [](TBytes& V) { V.pop_back(); }},
      {"one octet long", [](TBytes& V) { V.push_back(0); }},
      {"all ones", [](TBytes& V) { std::fill(V.begin(), V.end(), 0xFF); }},
      {"all zeros", [](TBytes& V) { std::fill(V.begin(), V.end(), 0); }},
      {"a DER integer pair of zeros", [](TBytes& V) { V = {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}; }},
      {"one octet", [](TBytes& V) { V = {0x01}; }},
  };
  for (const char* Kind : {"rsa", "ec", "dsa", "ed25519"}) {
    const auto R = RunCommand(std::string("openssl cms -sign -nodetach -binary -in ") + Path("damaged.txt") +
                              " -signer " + Path(std::string(Kind) + ".pem") + " -inkey " +
                              Path(std::string(Kind) + ".key") + " -outform DER -out " + Path("damaged.msg") +
                              " 2>&1");
    if (!R.Ok() && std::string(Kind) == "ed25519") continue;  // this openssl may not sign with it
    ASSERT_TRUE(R.Ok()) << Kind << ": " << R.Out;
    for (const TDamage& D : Damages) {
      SCOPED_TRACE(std::string(Kind) + ": " + D.What);
      TScCertificate Signer;
      Signer.ImportFromFile(Path(std::string(Kind) + ".pem"));
      TScCMSSignedData S;
      S.Decode(ReadFile(Path("damaged.msg")));
      ASSERT_EQ(S.Signatures().Count(), 1);
      ASSERT_EQ(CodeOf([&] { S.Verify(&Signer); }), seSuccess);
      D.Apply(S.Signatures().GetSignature(0)->SignatureValue);
      EXPECT_EQ(CodeOf([&] { S.Verify(&Signer); }), seInvalidSignature);
    }
  }
}

// The signed part (with CR LF line ends) and the DER signature of an
// S/MIME multipart/signed message.
struct TSignedMail {
  TBytes Content;
  TBytes Signature;
};

TSignedMail SplitSignedMail(const TBytes& Mail) {
  std::string Text;
  for (uint8_t B : Mail)
    if (B != '\r') Text.push_back(char(B));
  const size_t At = Text.find("boundary=\"");
  if (At == std::string::npos) return {};
  const std::string Boundary = "--" + Text.substr(At + 10, Text.find('"', At + 10) - At - 10);
  const size_t First = Text.find(Boundary, Text.find("\n\n"));
  const size_t Second = Text.find(Boundary, First + Boundary.size());
  const size_t Third = Text.find(Boundary, Second + Boundary.size());
  if (First == std::string::npos || Second == std::string::npos || Third == std::string::npos) return {};
  // The signed part runs from the line after the first boundary to the line
  // end before the second.
  std::string Part = Text.substr(First + Boundary.size() + 1, Second - First - Boundary.size() - 2);
  std::string Content;
  for (char C : Part) {
    if (C == '\n') Content.push_back('\r');
    Content.push_back(C);
  }
  const size_t Body = Text.find("\n\n", Second) + 2;
  std::string Base64;
  for (char C : Text.substr(Body, Third - Body))
    if (!std::isspace(uint8_t(C))) Base64.push_back(C);
  return {BytesOf(Content), TBase64::Decode(BytesOf(Base64))};
}

// Every signed message of PKITS reads, whatever the certificates it carries
// (some are damaged on purpose, as a signature BIT STRING with unused
// bits); a carried certificate that cannot be read is no signer and no
// chain link, so it is left out. The signer's signature then verifies here
// exactly when it verifies with openssl.
TEST_F(CMSInteropTest, PKITSMessagesReadAndVerifyAsWithOpenSSL) {
  const std::filesystem::path Dir = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data/smime";
  if (!std::filesystem::exists(Dir)) GTEST_SKIP() << "no PKITS messages";
  int Read = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
    if (Entry.path().extension() != ".eml") continue;
    const std::string Name = Entry.path().filename().string();
    SCOPED_TRACE(Name);
    const TSignedMail Mail = SplitSignedMail(ReadFile(Entry.path().string()));
    ASSERT_FALSE(Mail.Signature.empty());
    WriteFile(Path("pkits.der"), Mail.Signature);
    WriteFile(Path("pkits.txt"), Mail.Content);
    const bool TheirVerdict = RunCommand("openssl cms -verify -noverify -binary -inform DER -in " +
                                         Path("pkits.der") + " -content " + Path("pkits.txt") +
                                         " -out /dev/null 2>&1")
                                  .Ok();
    TScCMSSignedData S;
    ASSERT_EQ(CodeOf([&] { S.Decode(Mail.Signature); }), seSuccess);
    ASSERT_EQ(S.Signatures().Count(), 1);
    TScCertificate* Signer = S.Signatures().GetSignature(0)->GetCertificate();
    // The signer's own certificate of this one has a signature BIT STRING
    // with an unused bit: it is not read, so nothing here vouches for the
    // signer (openssl, told not to check certificates, still uses its key).
    if (Name == "SignedInvalidDSASignatureTest6.eml") {
      EXPECT_EQ(Signer, nullptr);
      continue;
    }
    ASSERT_NE(Signer, nullptr);
    EXPECT_EQ(CodeOf([&] { S.Verify(Signer, Mail.Content); }) == seSuccess, TheirVerdict);
    ++Read;
  }
  EXPECT_GT(Read, 0);
}

// openssl's envelopes for one or several recipients, by every content
// cipher, by issuer and serial or key identifier, in every outer form,
// decrypt here with each recipient's key, EC recipients by key agreement.
TEST_F(CMSInteropTest, TheirEnvelopesDecryptHere) {
  TBytes Content(3000);
  for (size_t I = 0; I < Content.size(); ++I) Content[I] = uint8_t(I * 7 + 3);
  WriteFile(Path("secret.bin"), Content);
  struct TCase {
    const char* Cipher;
    const char* Form;
    const char* Options;
    const char* Recipients;
  };
  const TCase Cases[] = {
      {"-aes128", "DER", "", "rsa"},
      {"-aes192", "PEM", "-keyid", "rsa rsa2"},
      {"-aes256", "SMIME", "", "rsa2 rsa"},
      {"-des3", "DER", "-keyid", "rsa rsa2"},
      {"-aes256", "DER", "", "rsa ec"},
      {"-aes128", "PEM", "-keyid", "ec"},
      {"-des3", "SMIME", "", "ec rsa2"},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(std::string(T.Cipher) + " " + T.Form + " " + T.Options + " to " + T.Recipients);
    std::string Recips;
    for (const std::string& K : Words(T.Recipients)) Recips += " " + Path(K + ".pem");
    const auto R = RunCommand(std::string("openssl cms -encrypt -binary ") + T.Cipher + " " + T.Options +
                              " -in " + Path("secret.bin") + " -outform " + T.Form + " -out " +
                              Path("their.env") + Recips + " 2>&1");
    ASSERT_TRUE(R.Ok()) << R.Out;
    TScCMSEnvelopedData Env;
    ASSERT_EQ(CodeOf([&] { Env.Decode(DerOf(ReadFile(Path("their.env")))); }), seSuccess);
    EXPECT_EQ(Env.RecipientInfos().Count(), int32_t(Words(T.Recipients).size()));
    for (const std::string& K : Words(T.Recipients)) {
      TBytes Plain;
      Env.Decrypt(Plain, Cert(K));
      EXPECT_EQ(Plain, Content) << K;
    }
  }
}

// The recipient kinds that are carried as data (key agreement, a
// previously shared key, a password) read from openssl's messages and are
// written back to the very octets they came from.
TEST_F(CMSInteropTest, CarriedRecipientKindsWriteBackTheirOctets) {
  WriteFile(Path("short.txt"), BytesOf("short"));
  struct TCase {
    std::string Options;
    TScCMSRecipientInfoType Type;
    int32_t Version;
  };
  const TCase Cases[] = {
      {" " + Path("ec.pem"), ritKeyAgreement, 3},
      {" -secretkey 000102030405060708090A0B0C0D0E0F -secretkeyid 0A0B", ritKEK, 4},
      {" -pwri_password secret", ritPassword, 0},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Options);
    const auto R = RunCommand("openssl cms -encrypt -binary -aes128 -in " + Path("short.txt") +
                              " -outform DER -out " + Path("kind.der") + T.Options + " 2>&1");
    ASSERT_TRUE(R.Ok()) << R.Out;
    const TBytes Message = ReadFile(Path("kind.der"));
    TScCMSEnvelopedData Env;
    ASSERT_EQ(CodeOf([&] { Env.Decode(Message); }), seSuccess);
    ASSERT_EQ(Env.RecipientInfos().Count(), 1);
    TScCMSRecipientInfo* Info = Env.RecipientInfos().GetRecipientInfo(0);
    EXPECT_EQ(Info->GetRecipientInfoType(), T.Type);
    EXPECT_EQ(Info->GetVersion(), T.Version);
    EXPECT_FALSE(Info->EncryptedKey.empty());
    TBytes Again;
    Info->Encode(Again);
    EXPECT_NE(std::search(Message.begin(), Message.end(), Again.begin(), Again.end()), Message.end())
        << testtools::HexOf(Again);
    // A clone writes the same octets.
    auto Copy = Info->Clone();
    TBytes Cloned;
    static_cast<TScCMSRecipientInfo*>(Copy.get())->Encode(Cloned);
    EXPECT_EQ(Cloned, Again);
  }
}

}  // namespace

namespace {

// A key-agreement recipient info that writes two recipient keys, which a
// reader must refuse: only one can be held.
class TTwoKeysRecipientInfo : public TScCMSKeyAgreeRecipientInfo {
 public:
  void Encode(TBytes& Data) const override {
    TScASN1Compiler C;
    ASSERT_TRUE(C.Parse(asn1_KEY_AGREE_RECIPIENT_INFO_DESC));
    C.GetLexemByName("Version")->SetAsInteger(3);
    TBytes O;
    Originator.Encode(O);
    C.GetLexemByName("Originator")->SetEncodedData(O);
    C.GetLexemByName("KeyEncryptionAlgorithm")->GetLexemByName("Algorithm")->SetAsOID("2.16.840.1.101.3.4.1.5");
    TScLexemInfo* Keys = C.GetLexemByName("RecipientEncryptedKeys");
    Keys->SetItemCount(2);
    for (int32_t I = 0; I < 2; ++I) {
      TBytes Rid;
      RecipientIdentifier.Encode(Rid);
      Keys->GetItem(I)->GetLexemByName("Rid")->SetEncodedData(Rid);
      Keys->GetItem(I)->GetLexemByName("EncryptedKey")->SetAsBytes(TBytes(24, uint8_t(I)));
    }
    C.Build(Data);
  }
};

// Each recipient kind reads only its own alternative; a key-agreement
// structure with two recipient keys is refused; Assign between kinds
// copies what they share.
TEST_F(CMSInteropTest, RecipientKindsReadOnlyTheirOwn) {
  WriteFile(Path("short.txt"), BytesOf("short"));
  const auto R = RunCommand("openssl cms -encrypt -binary -aes128 -in " + Path("short.txt") +
                            " -outform DER -out " + Path("kek.der") +
                            " -secretkey 000102030405060708090A0B0C0D0E0F -secretkeyid 0A0B 2>&1");
  ASSERT_TRUE(R.Ok()) << R.Out;
  TScASN1Compiler C;
  ASSERT_TRUE(C.ParseBytes(asn1_ENVELOPED_DATA_DESC, ReadFile(Path("kek.der"))));
  TScLexemInfo* Item = C.GetLexemByName("RecipientInfos")->GetItem(0);
  TScCMSKEKRecipientInfo Kek;
  Kek.Decode(Item);
  EXPECT_EQ(Kek.KeyIdentifier, TBytes({0x0A, 0x0B}));
  EXPECT_EQ(Kek.Date, 0);
  TScCMSKeyTransRecipientInfo Ktri;
  TScCMSKeyAgreeRecipientInfo Kari;
  TScCMSPasswordRecipientInfo Pwri;
  for (TScCMSRecipientInfo* Wrong : std::initializer_list<TScCMSRecipientInfo*>{&Ktri, &Kari, &Pwri})
    EXPECT_EQ(CodeOf([&] { Wrong->Decode(Item); }), seInvalidRecipientInfo) << Wrong->ClassName();
  EXPECT_EQ(CodeOf([&] { Kari.GetVersion(); }), seSuccess);

  // Assign from key transport into KEK: the common fields only.
  TScCMSRecipient Recipient(Cert("rsa"));
  Ktri.Init(&Recipient, TBytes{1, 2, 3});
  TScCMSKEKRecipientInfo Copy;
  Copy.KeyIdentifier = {9};
  Copy.Assign(&Ktri);
  EXPECT_EQ(Copy.EncryptedKey, TBytes({1, 2, 3}));
  EXPECT_EQ(Copy.KeyEncryptionAlgorithm.GetAlgorithm().GetValue(), "1.2.840.113549.1.1.1");
  EXPECT_EQ(Copy.KeyIdentifier, TBytes({9}));

  // Two recipient keys in one key-agreement structure.
  TScCMSEnvelopedData Env;
  Env.Init(BytesOf("two keys"), saAES128_cbc);
  Env.Encrypt(&Recipient);
  auto Two = std::make_unique<TTwoKeysRecipientInfo>();
  Two->Originator.Init(Cert("ec"));
  Two->RecipientIdentifier.Init(Cert("ec"));
  Env.RecipientInfos().Add(std::move(Two));
  TBytes Message;
  Env.Encode(Message);
  TScCMSEnvelopedData Back;
  EXPECT_EQ(CodeOf([&] { Back.Decode(Message); }), seWrongDataFormat);
}

}  // namespace

namespace {

// Recipients holding a previously shared key: ours open with openssl's
// -secretkey, openssl's open here; a wrong key or name is told apart.
TEST_F(CMSInteropTest, SharedKeyRecipientsBothWays) {
  const TBytes Content = BytesOf(std::string(777, 'k'));
  WriteFile(Path("kek.txt"), Content);
  struct TCase {
    const char* KeyHex;
    const char* IdHex;
    const char* Cipher;
    TScSymmetricAlgorithm Ours;
  };
  const TCase Cases[] = {
      {"000102030405060708090A0B0C0D0E0F", "0A0B", "-aes128", saAES128_cbc},
      {"00112233445566778899AABBCCDDEEFF0011223344556677", "C0FFEE", "-des3", saTripleDES_cbc},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "01", "-aes256", saAES256_cbc},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.KeyHex);
    const TBytes Key = testtools::BytesOfHex(T.KeyHex), Id = testtools::BytesOfHex(T.IdHex);
    const std::string Secret = std::string(" -secretkey ") + T.KeyHex + " -secretkeyid " + T.IdHex;
    // Ours there.
    TScCMSEnvelopedData Env;
    Env.Init(Content, T.Ours);
    Env.EncryptWithKey(Id, Key);
    TBytes Out;
    Env.Encode(Out);
    WriteFile(Path("kek.der"), Out);
    auto R = RunCommand("openssl cms -decrypt -binary -inform DER -in " + Path("kek.der") + Secret + " -out " +
                        Path("kek.out") + " 2>&1");
    EXPECT_TRUE(R.Ok()) << R.Out;
    EXPECT_EQ(ReadFile(Path("kek.out")), Content);
    // Theirs here.
    R = RunCommand("openssl cms -encrypt -binary " + std::string(T.Cipher) + " -in " + Path("kek.txt") +
                   " -outform DER -out " + Path("kek2.der") + Secret + " 2>&1");
    ASSERT_TRUE(R.Ok()) << R.Out;
    TScCMSEnvelopedData Back;
    Back.Decode(ReadFile(Path("kek2.der")));
    TBytes Plain;
    Back.DecryptWithKey(Plain, Id, Key);
    EXPECT_EQ(Plain, Content);
    TBytes WrongKey = Key;
    WrongKey[0] ^= 1;
    EXPECT_EQ(CodeOf([&] { Back.DecryptWithKey(Plain, Id, WrongKey); }), seIPCorruptData);
    EXPECT_EQ(CodeOf([&] { Back.DecryptWithKey(Plain, TBytes{0x99}, Key); }), seRecipientInfoNotFound);
  }
}

}  // namespace

namespace {

// Password recipients: ours open with openssl's -pwri_password, openssl's
// open here; a wrong password is refused.
TEST_F(CMSInteropTest, PasswordRecipientsBothWays) {
  const TBytes Content = BytesOf(std::string(333, 'w'));
  WriteFile(Path("pw.txt"), Content);
  struct TCase {
    const char* Cipher;
    TScSymmetricAlgorithm Ours;
  };
  const TCase Cases[] = {{"-aes128", saAES128_cbc}, {"-aes256", saAES256_cbc}, {"-des3", saTripleDES_cbc}};
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Cipher);
    TScCMSEnvelopedData Env;
    Env.Init(Content, T.Ours);
    Env.EncryptWithPassword("correct horse");
    TBytes Out;
    Env.Encode(Out);
    WriteFile(Path("pw.der"), Out);
    auto R = RunCommand("openssl cms -decrypt -binary -inform DER -in " + Path("pw.der") +
                        " -pwri_password 'correct horse' -out " + Path("pw.out") + " 2>&1");
    EXPECT_TRUE(R.Ok()) << R.Out;
    EXPECT_EQ(ReadFile(Path("pw.out")), Content);
    TScCMSEnvelopedData Mine;
    Mine.Decode(Out);
    TBytes Plain;
    Mine.DecryptWithPassword(Plain, "correct horse");
    EXPECT_EQ(Plain, Content);

    R = RunCommand("openssl cms -encrypt -binary " + std::string(T.Cipher) + " -in " + Path("pw.txt") +
                   " -outform DER -out " + Path("pw2.der") + " -pwri_password 'correct horse' 2>&1");
    ASSERT_TRUE(R.Ok()) << R.Out;
    TScCMSEnvelopedData Back;
    Back.Decode(ReadFile(Path("pw2.der")));
    Back.DecryptWithPassword(Plain, "correct horse");
    EXPECT_EQ(Plain, Content);
    EXPECT_EQ(CodeOf([&] { Back.DecryptWithPassword(Plain, "wrong horse"); }), seIPCorruptData);
  }
}

// A password recipient's PBKDF2 iteration count is read in DER's one form
// only: openssl's envelope with the count 2048 (INTEGER 08 00) opens; the
// same count padded (00 08 00) is a recipient info of another form, as
// openssl finds it too.
TEST_F(CMSInteropTest, PasswordRecipientCountOnlyInItsDERForm) {
  WriteFile(Path("pw.txt"), BytesOf("counted"));
  auto R = RunCommand("openssl cms -encrypt -binary -aes128 -in " + Path("pw.txt") + " -outform DER -out " +
                      Path("pw3.der") + " -pwri_password 'correct horse' 2>&1");
  ASSERT_TRUE(R.Ok()) << R.Out;
  for (const char* Count : {"0800", "000800"}) {
    SCOPED_TRACE(Count);
    int Occurrence = 0;
    const TBytes Der = keytest::WithIntegerReplaced(ReadFile(Path("pw3.der")), testtools::BytesOfHex("0800"),
                                                    testtools::BytesOfHex(Count), Occurrence);
    ASSERT_EQ(Occurrence, -1);
    WriteFile(Path("pw4.der"), Der);
    const bool Opens = std::string(Count) == "0800";
    EXPECT_EQ(RunCommand("openssl cms -decrypt -binary -inform DER -in " + Path("pw4.der") +
                         " -pwri_password 'correct horse' -out /dev/null 2>/dev/null")
                  .Ok(),
              Opens);
    TScCMSEnvelopedData Env;
    Env.Decode(Der);
    TBytes Plain;
    EXPECT_EQ(CodeOf([&] { Env.DecryptWithPassword(Plain, "correct horse"); }),
              Opens ? seSuccess : seInvalidRecipientInfo);
    if (Opens) EXPECT_EQ(Plain, BytesOf("counted"));
  }
}

}  // namespace

namespace {

// Python's cryptography as a second peer: it decrypts our envelopes and
// makes envelopes we decrypt; and an Ed25519 signed message that Python
// builds by hand (openssl 3.0 cannot make one) verifies here.
const char* const kPythonPeer = R"(
import sys, hashlib
from cryptography import x509
from cryptography.hazmat.primitives import serialization, hashes
from cryptography.hazmat.primitives.serialization import pkcs7
mode, d = sys.argv[1], sys.argv[2]
cert = lambda k: x509.load_pem_x509_certificate(open(d + '/' + k + '.pem', 'rb').read())
key = lambda k: serialization.load_pem_private_key(open(d + '/' + k + '.key', 'rb').read(), None)
def tlv(tag, body):
    n = len(body)
    if n < 128: l = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, 'big'); l = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + l + body
oid = lambda v: tlv(6, bytes.fromhex(v))
if mode == 'decrypt':
    msg = open(d + '/py.env', 'rb').read()
    sys.stdout.write(pkcs7.pkcs7_decrypt_der(msg, cert('rsa'), key('rsa'), []).decode())
elif mode == 'encrypt':
    out = pkcs7.PKCS7EnvelopeBuilder().set_data(b'made by python').add_recipient(cert('rsa')) \
        .encrypt(serialization.Encoding.DER, [])
    open(d + '/py2.env', 'wb').write(out)
else:
    content = b'signed by python with Ed25519'
    c = cert('ed25519'); k = key('ed25519')
    der = c.public_bytes(serialization.Encoding.DER)
    # issuer and serial from the certificate's own DER
    issuer = c.issuer.public_bytes()
    serial = c.serial_number.to_bytes((c.serial_number.bit_length() + 8) // 8, 'big')
    sid = tlv(0x30, issuer + tlv(2, serial))
    sha512 = tlv(0x30, oid('608648016503040203'))
    attrs = [tlv(0x30, oid('2a864886f70d010903') + tlv(0x31, oid('2a864886f70d010701'))),
             tlv(0x30, oid('2a864886f70d010904') + tlv(0x31, tlv(4, hashlib.sha512(content).digest())))]
    attrs.sort()
    signed = tlv(0x31, b''.join(attrs))
    sig = k.sign(signed)
    si = tlv(0x30, tlv(2, b'\x01') + sid + sha512 + tlv(0xA0, b''.join(attrs)) +
             tlv(0x30, oid('2b6570')) + tlv(4, sig))
    sd = tlv(0x30, tlv(2, b'\x01') + tlv(0x31, sha512) +
             tlv(0x30, oid('2a864886f70d010701') + tlv(0xA0, tlv(4, content))) +
             tlv(0xA0, der) + tlv(0x31, si))
    open(d + '/py.sig', 'wb').write(tlv(0x30, oid('2a864886f70d010702') + tlv(0xA0, sd)))
)";

TEST_F(CMSInteropTest, PythonCryptographyAsSecondPeer) {
  std::ofstream(Path("peer.py")) << kPythonPeer;
  const std::string Run = "python3 " + Path("peer.py") + " ";
  const std::string Dir = Dir_->Path().string();
  // Ours decrypted by Python.
  TScCMSEnvelopedData Env;
  Env.Init(BytesOf("for the python peer"), saAES256_cbc);
  TScCMSRecipient R(Cert("rsa"));
  Env.Encrypt(&R);
  TBytes Out;
  Env.Encode(Out);
  WriteFile(Path("py.env"), Out);
  auto P = RunCommand(Run + "decrypt " + Dir + " 2>&1");
  EXPECT_EQ(P.Out, "for the python peer");
  // Python's decrypted here.
  P = RunCommand(Run + "encrypt " + Dir + " 2>&1");
  ASSERT_TRUE(P.Ok()) << P.Out;
  TScCMSEnvelopedData Back;
  Back.Decode(ReadFile(Path("py2.env")));
  TBytes Plain;
  Back.Decrypt(Plain, Cert("rsa"));
  EXPECT_EQ(Plain, BytesOf("made by python"));
  // An Ed25519 signature made elsewhere verifies here, and not over other
  // content.
  P = RunCommand(Run + "sign " + Dir + " 2>&1");
  ASSERT_TRUE(P.Ok()) << P.Out;
  TScCMSSignedData S;
  S.Decode(ReadFile(Path("py.sig")));
  TScCertificate Signer;
  Signer.ImportFromFile(Path("ed25519.pem"));
  EXPECT_EQ(CodeOf([&] { S.Verify(&Signer); }), seSuccess);
  EXPECT_EQ(CodeOf([&] { S.Verify(&Signer, BytesOf("signed by python with Ed25519!")); }), seInvalidMessageDigest);
}

}  // namespace
