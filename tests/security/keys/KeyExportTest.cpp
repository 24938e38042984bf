#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCurve25519.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"

using namespace ax;
using keytest::Describe;
using keytest::TSeededRandom;
using testtools::HexOf;
using testtools::MessageOf;
using testtools::RunCommand;
using testtools::RunPython;
using testtools::SplitLines;
using testtools::TTempDir;


namespace {

std::string Export(TScKey& K, bool PublicOnly, const std::string& Password, TScSymmetricAlgorithm Cipher,
                   TScKeyFormat Format, const std::string& Comment = "") {
  TMemoryStream M;
  K.ExportTo(&M, PublicOnly, Password, Cipher, Format, Comment);
  return std::string(static_cast<const char*>(M.Memory()), size_t(M.Size()));
}

void Import(TScKey& K, const std::string& Text, const std::string& Password = "") {
  TMemoryStream M;
  M.WriteBuffer(Text.data(), int64_t(Text.size()));
  M.SetPosition(0);
  K.ImportFrom(&M, Password);
}

bool WriteText(const std::filesystem::path& P, const std::string& S) { return testtools::WriteFile(P, S); }

std::string ReadTextFile(const std::filesystem::path& P) {
  std::ifstream F(P, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
}

// The keys of the tests, one of each kind.
struct TKeys {
  TScKey Rsa, Dsa, P256, Sect, Ed, X;
  TKeys() {
    TSeededRandom R(77);
    Rsa.Generate(aaRSA, 1024, &R);
    Dsa.Generate(aaDSA, 1024, &R);
    P256.GenerateEC(secp256r1, &R);
    Sect.GenerateEC(sect233k1, &R);
    X.GenerateEC(x25519, &R);
    Import(Ed, "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n-----END PRIVATE KEY-----\n");
  }
  std::vector<std::pair<const char*, TScKey*>> All() {
    return {{"rsa", &Rsa}, {"dsa", &Dsa}, {"p256", &P256}, {"sect233k1", &Sect}, {"ed25519", &Ed}, {"x25519", &X}};
  }
};

TKeys& Keys() {
  static TKeys K;
  return K;
}

// Every form each key accepts reads back to an equal key of the same kind.
TEST(KeyExport, RoundTripsThroughImport) {
  struct TForm {
    const char* Name;
    bool PublicOnly;
    const char* Password;
    TScSymmetricAlgorithm Cipher;
    TScKeyFormat Format;
  };
  const TForm Forms[] = {
      {"default private", false, "", saAES256_cbc, kfDefault},
      {"default private aes-128-cbc", false, "pw", saAES128_cbc, kfDefault},
      {"default private des3", false, "pw", saTripleDES_cbc, kfDefault},
      {"default private aes-256-ctr", false, "pw", saAES256_ctr, kfDefault},
      {"default public", true, "", saAES256_cbc, kfDefault},
      {"pkcs1 public", true, "", saAES256_cbc, kfPKCS1},
      {"pkcs8", false, "", saAES256_cbc, kfPKCS8},
      {"pkcs8 aes-256", false, "pw", saAES256_cbc, kfPKCS8enc},
      {"pkcs8 des3", false, "pw", saTripleDES_cbc, kfPKCS8enc},
      {"ietf private", false, "", saAES256_cbc, kfIETF},
      {"ietf private des3", false, "pw", saTripleDES_cbc, kfIETF},
      {"ietf public", true, "", saAES256_cbc, kfIETF},
      {"der", false, "", saAES256_cbc, kfDER},
  };
  for (auto& [KeyName, Key] : Keys().All()) {
    for (const TForm& F : Forms) {
      SCOPED_TRACE(std::string(KeyName) + ", " + F.Name);
      std::string Text;
      try {
        Text = Export(*Key, F.PublicOnly, F.Password, F.Cipher, F.Format);
      } catch (const EScError& E) {
        // Forms a key has not: SSH forms of EC keys and X25519 keys.
        const std::string Msg = E.what();
        EXPECT_EQ(Msg, "Key format is not compatible with the Elliptic Curve key");
        EXPECT_TRUE(Key->Algorithm() == aaEC);
        continue;
      }
      TScKey Back;
      Import(Back, Text, F.Password);
      EXPECT_EQ(Back.IsPrivate(), !F.PublicOnly);
      EXPECT_TRUE(Back.IsEqual(Key));
      EXPECT_EQ(Describe(Back), Describe(*Key).substr(0, Describe(Back).size()));
    }
  }
}

// openssl and Python's cryptography read the PEM and PKCS #8 forms;
// ssh-keygen reads the OpenSSH, one-line and RFC 4716 forms.
TEST(KeyExport, PeersReadTheExportedForms) {
  TTempDir Dir;
  std::string OracleInput;
  std::vector<std::string> Ours;
  struct TPem {
    const char* Name;
    bool PublicOnly;
    const char* Password;
    TScSymmetricAlgorithm Cipher;
    TScKeyFormat Format;
  };
  const TPem Forms[] = {
      {"pkcs1", false, "", saAES256_cbc, kfPKCS1},
      {"legacy", false, "pw", saAES256_cbc, kfPKCS1},
      {"legacy des3", false, "pw", saTripleDES_cbc, kfDefault},
      {"pkcs8", false, "", saAES256_cbc, kfPKCS8},
      {"pkcs8enc aes-256", false, "pw", saAES256_cbc, kfPKCS8enc},
      {"pkcs8enc aes-128", false, "pw", saAES128_cbc, kfPKCS8enc},
      {"pkcs8enc des3", false, "pw", saTripleDES_cbc, kfPKCS8enc},
      {"public", true, "", saAES256_cbc, kfPKCS1},
  };
  int N = 0;
  for (auto& [KeyName, Key] : Keys().All()) {
    for (const TPem& F : Forms) {
      // Curve25519 private keys go to PKCS #8 or OpenSSH forms only; the
      // binary curve is read by openssl but not by the Python oracle.
      if (Key->Algorithm() == aaEC && !F.PublicOnly && F.Format == kfPKCS1 &&
          (Key == &Keys().Ed || Key == &Keys().X))
        continue;
      if (Key == &Keys().Sect) continue;
      if (Key->Algorithm() == aaRSA && F.PublicOnly) continue;  // RSAPublicKey: checked by openssl below
      if ((Key == &Keys().Ed || Key == &Keys().X) && F.Format == kfDefault) continue;
      SCOPED_TRACE(std::string(KeyName) + ", " + F.Name);
      const std::string File = (Dir / ("k" + std::to_string(N++) + ".pem")).string();
      ASSERT_TRUE(WriteText(File, Export(*Key, F.PublicOnly, F.Password, F.Cipher, F.Format)));
      // openssl checks the private keys' numbers too (pkey -check).
      EXPECT_TRUE(RunCommand(std::string("openssl pkey -noout ") + (F.PublicOnly ? "-pubin " : "-check ") + "-in " + File +
                             " -passin pass:" + F.Password + " 2>/dev/null")
                      .Ok());
      const std::string Pw = F.Password;
      // Python does not read OpenSSL's bare DSA public key: openssl does.
      const bool OpenSSLOnly = Key->Algorithm() == aaDSA && F.PublicOnly;
      OracleInput += std::string(OpenSSLOnly ? "ossl-pub " : F.PublicOnly ? "pem-pub " : "pem-priv ") + File + " " +
                     (Pw.empty() ? "-" : HexOf(TBytes(Pw.begin(), Pw.end()))) + "\n";
      Ours.push_back(F.PublicOnly ? Describe(*Key).substr(0, Describe(*Key).rfind(' ')) : Describe(*Key));
    }
  }
  ASSERT_NO_FATAL_FAILURE(
      keytest::ExpectOracleAgrees(OracleInput, Ours, [&](size_t i) { return std::to_string(i); }));

  // RSAPublicKey and the binary curve through openssl.
  const std::string RsaPub = (Dir / "rsa.pub").string(), Sect = (Dir / "sect.pem").string();
  ASSERT_TRUE(WriteText(RsaPub, Export(Keys().Rsa, true, "", saAES256_cbc, kfPKCS1)));
  EXPECT_TRUE(RunCommand("openssl rsa -RSAPublicKey_in -in " + RsaPub + " -noout 2>/dev/null").Ok());
  ASSERT_TRUE(WriteText(Sect, Export(Keys().Sect, false, "", saAES256_cbc, kfDefault)));
  EXPECT_TRUE(RunCommand("openssl ec -check -noout -in " + Sect + " 2>/dev/null").Ok());

  // ssh-keygen: the public key it derives from our private files is our
  // one-line public key; it converts our RFC 4716 file to the same line.
  for (auto& [KeyName, Key] : Keys().All()) {
    if (Key == &Keys().X || Key == &Keys().Sect) continue;
    SCOPED_TRACE(KeyName);
    const std::string Line = Export(*Key, true, "", saAES256_cbc, kfDefault);
    const std::string Blob = Line.substr(0, Line.rfind(' '));
    if (Key == &Keys().Ed) {
      for (const char* Pw : {"", "pw"}) {
        const std::string Priv = (Dir / "ed").string();
        ASSERT_TRUE(WriteText(Priv, Export(*Key, false, Pw, saAES128_ctr, kfDefault)));
        RunCommand("chmod 600 " + Priv);
        auto Y = RunCommand("ssh-keygen -y -P '" + std::string(Pw) + "' -f " + Priv + " 2>/dev/null");
        ASSERT_TRUE(Y.Ok());
        EXPECT_EQ(testtools::Trim(Y.Out).substr(0, Blob.size()), Blob);
      }
    }
    const std::string Rfc = (Dir / "rfc.pub").string();
    ASSERT_TRUE(WriteText(Rfc, Export(*Key, true, "", saAES256_cbc, kfIETF, "exported key")));
    auto I = RunCommand("ssh-keygen -i -f " + Rfc + " 2>/dev/null");
    ASSERT_TRUE(I.Ok());
    EXPECT_EQ(testtools::Trim(I.Out), Blob);
    // MD5 fingerprints as ssh-keygen prints them.
    const std::string Pub = (Dir / "one.pub").string();
    ASSERT_TRUE(WriteText(Pub, Line));
    auto L = RunCommand("ssh-keygen -l -E md5 -f " + Pub + " 2>/dev/null");
    ASSERT_TRUE(L.Ok());
    std::string Text;
    Key->GetFingerprintText(haMD5, Text);
    EXPECT_NE(L.Out.find("MD5:" + Text + " "), std::string::npos) << L.Out;
  }
}

// The IETF SSH2 form both ways with puttygen (its "ssh.com" format), with
// and without a passphrase, for RSA and DSA keys.
TEST(KeyExport, IETFFormWithPuttygen) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(testtools::WriteFile(Dir / "pass", "pw\n"));
  for (TScKey* Key : {&Keys().Rsa, &Keys().Dsa}) {
    for (const char* Pw : {"", "pw"}) {
      SCOPED_TRACE(std::string(Key == &Keys().Rsa ? "rsa" : "dsa") + " '" + Pw + "'");
      // Ours read by puttygen: the public key it prints is ours.
      ASSERT_TRUE(testtools::WriteFile(Dir / "ours", Export(*Key, false, Pw, saTripleDES_cbc, kfIETF)));
      const std::string Old = *Pw ? " --old-passphrase " + D + "/pass" : "";
      auto R = RunCommand("puttygen " + D + "/ours" + Old + " -O public-openssh -o " + D + "/ours.pub 2>&1");
      ASSERT_TRUE(R.Ok()) << R.Out;
      const std::string Line = Export(*Key, true, "", saAES256_cbc, kfDefault);
      std::ifstream PubFile(D + "/ours.pub", std::ios::binary);
      const std::string Theirs = testtools::Trim(std::string(std::istreambuf_iterator<char>(PubFile), {}));
      EXPECT_EQ(Theirs.substr(0, Line.rfind(' ')), Line.substr(0, Line.rfind(' ')));
      // Theirs read by us: puttygen converts our PKCS #1 file to its ssh.com form.
      ASSERT_TRUE(testtools::WriteFile(Dir / "k8", Export(*Key, false, "", saAES256_cbc, kfPKCS1)));
      const std::string New = *Pw ? " --new-passphrase " + D + "/pass" : "";
      R = RunCommand("puttygen " + D + "/k8 -O private-sshcom -o " + D + "/sshcom" + New + " 2>&1");
      ASSERT_TRUE(R.Ok()) << R.Out;
      TScKey Back;
      std::ifstream F(D + "/sshcom", std::ios::binary);
      Import(Back, std::string(std::istreambuf_iterator<char>(F), {}), Pw);
      EXPECT_TRUE(Back.IsPrivate());
      EXPECT_TRUE(Back.IsEqual(Key));
    }
  }
}

TEST(KeyExport, Refusals) {
  TScKey& Rsa = Keys().Rsa;
  struct TCase {
    TScKey* Key;
    bool PublicOnly;
    const char* Password;
    TScSymmetricAlgorithm Cipher;
    TScKeyFormat Format;
    const char* Comment;
    const char* Message;
  };
  TScKey Pub, NotReady;
  Import(Pub, Export(Rsa, true, "", saAES256_cbc, kfPKCS1));
  const TCase Cases[] = {
      {&Rsa, true, "", saAES256_cbc, kfDER, "", "KeyFormat is not compatible with the PublicKeyOnly mode"},
      {&Rsa, true, "", saAES256_cbc, kfPKCS8, "", "KeyFormat is not compatible with the PublicKeyOnly mode"},
      {&Rsa, true, "", saAES256_cbc, kfPKCS8enc, "", "KeyFormat is not compatible with the PublicKeyOnly mode"},
      {&Rsa, true, "pw", saAES256_cbc, kfPKCS1, "", "KeyFormat does not support Passphrase"},
      {&Rsa, false, "pw", saAES256_cbc, kfDER, "", "KeyFormat does not support Passphrase"},
      {&Rsa, false, "pw", saAES256_cbc, kfPKCS8, "", "KeyFormat does not support Passphrase"},
      {&Rsa, false, "", saAES256_cbc, kfPKCS1, "c", "KeyFormat does not support Comments"},
      {&Keys().P256, false, "", saAES256_cbc, kfIETF, "", "Key format is not compatible with the Elliptic Curve key"},
      {&Rsa, false, "pw", saAES256_cbc, kfIETF, "", "This cipher algorithm is not supported"},
      {&Rsa, false, "pw", saAES256_ctr, kfPKCS8enc, "", "This cipher algorithm is not supported"},
      {&Rsa, false, "pw", saBlowfish_cbc, kfPKCS1, "", "This cipher algorithm is not supported"},
      {&Pub, false, "", saAES256_cbc, kfPKCS1, "", "Key not private"},
      {&NotReady, true, "", saAES256_cbc, kfPKCS1, "", "Key is not ready"},
      {&Keys().X, true, "", saAES256_cbc, kfDefault, "", "Key format is not compatible with the Elliptic Curve key"},
      {&Keys().X, true, "", saAES256_cbc, kfIETF, "", "Key format is not compatible with the Elliptic Curve key"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Message);
    TMemoryStream M;
    EXPECT_EQ(MessageOf<EScError>([&] { C.Key->ExportTo(&M, C.PublicOnly, C.Password, C.Cipher, C.Format, C.Comment); }),
              C.Message);
    // Refused before anything is written (an unknown cipher included).
    EXPECT_EQ(M.Size(), 0);
  }
}

TEST(KeyExport, LayoutOfTheArmour) {
  TScKey& Rsa = Keys().Rsa;
  // One line, a blank before the (empty) comment.
  const std::string Line = Export(Rsa, true, "", saAES256_cbc, kfDefault);
  EXPECT_EQ(Line.substr(0, 8), "ssh-rsa ");
  EXPECT_EQ(Line.substr(Line.size() - 2), " \n");
  // IETF private: lines of 70 characters, the comment continued with "\".
  const std::string Comment(100, 'c');
  const std::string Ietf = Export(Rsa, false, "", saAES256_cbc, kfIETF, Comment);
  auto Lines = SplitLines(Ietf);
  ASSERT_GE(Lines.size(), 5u);
  EXPECT_EQ(Lines[0], "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----");
  EXPECT_EQ(Lines[1], "Comment: " + std::string(60, 'c') + "\\");
  EXPECT_EQ(Lines[2], std::string(40, 'c'));
  EXPECT_EQ(Lines[3].size(), 70u);
  EXPECT_EQ(Lines.back(), "---- END SSH2 ENCRYPTED PRIVATE KEY ----");
  // A public PKCS #1 export carries its comment inside the armour.
  const std::string WithComment = Export(Keys().P256, true, "", saAES256_cbc, kfPKCS1, "note");
  EXPECT_EQ(SplitLines(WithComment)[1], "Comment: note");
  TScKey Back;
  std::string ReadComment;
  TMemoryStream M;
  M.WriteBuffer(WithComment.data(), int64_t(WithComment.size()));
  M.SetPosition(0);
  Back.ImportFrom(&M, "", ReadComment);
  EXPECT_EQ(ReadComment, "note");
  // PEM body lines hold 64 characters.
  auto Pem = SplitLines(Export(Rsa, false, "", saAES256_cbc, kfPKCS8));
  EXPECT_EQ(Pem[1].size(), 64u);
}

// The PBES2 parameters name their PRF; salts and IVs are a block long.
TEST(KeyExport, EncryptedPKCS8Parameters) {
  struct TCase {
    TScSymmetricAlgorithm Cipher;
    size_t SaltBytes;
  };
  for (const TCase& C : {TCase{saAES256_cbc, 16}, TCase{saTripleDES_cbc, 8}}) {
    TBytes Der;
    Keys().Rsa.ExportEncryptedPKCS8(Der, "pw", C.Cipher);
    TScASN1Compiler P;
    ASSERT_TRUE(P.ParseBytes(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC, Der));
    EXPECT_EQ(P.GetLexemByName("Salt")->GetAsBytes().size(), C.SaltBytes);
    EXPECT_EQ(P.GetLexemByName("IV")->GetAsBytes().size(), C.SaltBytes);
    EXPECT_EQ(P.GetLexemByName("Iters")->GetAsInteger(), 10000);
    EXPECT_EQ(P.GetLexemByName("PrfAlgorithm")->GetAsOID(), "1.2.840.113549.2.9");
    EXPECT_EQ(P.GetLexemByName("EncryptedData")->GetAsBytes().size() % C.SaltBytes, 0u);
  }
}

TEST(KeyExport, FingerprintText) {
  std::string Text;
  Keys().Rsa.GetFingerprintText(haSHA2_256, Text);
  EXPECT_EQ(Text.size(), 3u * 32 - 1);
  TBytes D;
  Keys().Rsa.GetFingerprint(haSHA2_256, D);
  EXPECT_EQ(Text.substr(0, 3), HexOf(TBytes{D[0]}) + ":");
}

}  // namespace

namespace {

std::vector<std::string> SshCipherNames() {
  std::vector<std::string> Names;
  for (const std::string& L : SplitLines(RunCommand("ssh -Q cipher 2>/dev/null").Out))
    if (!L.empty()) Names.push_back(L);
  return Names;
}

}  // namespace

// ssh-keygen and puttygen read our private key files: the public key each
// derives from them is our one-line public key. Ed25519 keys go to OpenSSH's own form,
// encrypted with every cipher ssh lists; the other kinds to PEM, plain and
// encrypted.
TEST(KeyExport, SshKeygenAndPuttygenReadOurPrivateKeys) {
  TTempDir Dir;
  TSeededRandom R(91);
  TScKey P384, P521;
  P384.GenerateEC(secp384r1, &R);
  P521.GenerateEC(secp521r1, &R);
  struct TCase {
    std::string Name;
    TScKey* Key;
    std::string Password;
    TScSymmetricAlgorithm Cipher;
  };
  std::vector<TCase> Cases;
  for (TScKey* K : {&Keys().Rsa, &Keys().Dsa, &Keys().P256, &P384, &P521}) {
    Cases.push_back({"pem plain", K, "", saAES128_cbc});
    Cases.push_back({"pem aes-128-cbc", K, "secret", saAES128_cbc});
    Cases.push_back({"pem des-ede3-cbc", K, "secret", saTripleDES_cbc});
  }
  const std::vector<std::string> Ciphers = SshCipherNames();
  ASSERT_GE(Ciphers.size(), 6u);
  Cases.push_back({"openssh plain", &Keys().Ed, "", saAES256_ctr});
  for (const std::string& C : Ciphers)
    Cases.push_back({"openssh " + C, &Keys().Ed, "secret", CipherFactory::SSHNameToCipher(C)});
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(Describe(*C.Key).substr(0, 12) + " " + C.Name);
    const std::string Line = Export(*C.Key, true, "", saAES256_cbc, kfDefault);
    const std::string Blob = Line.substr(0, Line.rfind(' '));
    const std::string Priv = (Dir / ("p" + std::to_string(N++))).string();
    ASSERT_TRUE(WriteText(Priv, Export(*C.Key, false, C.Password, C.Cipher, kfDefault)));
    RunCommand("chmod 600 " + Priv);
    auto Y = RunCommand("ssh-keygen -y -P '" + C.Password + "' -f " + Priv + " 2>/dev/null");
    ASSERT_TRUE(Y.Ok());
    EXPECT_EQ(testtools::Trim(Y.Out).substr(0, Blob.size()), Blob);
    // puttygen reads it too; of OpenSSH's own form it knows only two
    // ciphers (aes256-cbc, aes256-ctr).
    const bool PuttyKnows = C.Key != &Keys().Ed || C.Password.empty() || C.Cipher == saAES256_cbc ||
                            C.Cipher == saAES256_ctr;
    if (PuttyKnows) {
      ASSERT_TRUE(WriteText(Dir / "pass", C.Password + "\n"));
      auto P = RunCommand("puttygen " + Priv + " -O public-openssh -o " + Priv + ".pub" +
                          (C.Password.empty() ? "" : " --old-passphrase " + (Dir / "pass").string()) + " 2>&1");
      ASSERT_TRUE(P.Ok()) << P.Out;
      EXPECT_EQ(ReadTextFile(Priv + ".pub").substr(0, Blob.size()), Blob);
    }
    // And our own reader takes the file back.
    TScKey Back;
    Import(Back, ReadTextFile(Priv), C.Password);
    EXPECT_TRUE(Back.IsEqual(C.Key));
  }
}
