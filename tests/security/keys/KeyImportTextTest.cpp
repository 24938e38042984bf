#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRBase64.h"
#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyDerivation.h"

using namespace ax;
using keytest::Describe;
using keytest::ReadFileBytes;
using keytest::ReadFileText;
using testtools::HexOf;
using testtools::MessageOf;
using testtools::RunCommand;
using testtools::RunPython;
using testtools::SplitLines;
using testtools::TTempDir;

namespace {

void ImportText(TScKey& K, const std::string& Text, const std::string& Password, std::string& Comment) {
  TMemoryStream M;
  M.WriteBuffer(Text.data(), int64_t(Text.size()));
  M.SetPosition(0);
  K.ImportFrom(&M, Password, Comment);
}

std::string Sub(std::string S, const std::string& Dir) {
  for (size_t P; (P = S.find("$D")) != std::string::npos;) S.replace(P, 2, Dir);
  return S;
}

struct TFileCase {
  const char* Name;
  const char* Make;    // shell commands writing $D/key (the file to import)
  const char* Oracle;  // the form the oracle reads $D/key or $D/ref in
  const char* OracleFile;
  const char* Password;
  const char* Comment;  // expected comment, or null
};

const TFileCase kFiles[] = {
    {"pkcs8 pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $D/key", "pem-priv", "key", "", nullptr},
    {"rsa traditional", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $D/ref && openssl rsa -in $D/ref -traditional -out $D/key",
     "pem-priv", "ref", "", nullptr},
    {"rsa legacy aes-256-cbc",
     "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $D/ref && openssl rsa -in $D/ref -traditional -aes256 -passout pass:pw -out $D/key",
     "pem-priv", "ref", "pw", nullptr},
    {"ec legacy des-ede3-cbc",
     "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out $D/ref && openssl ec -in $D/ref -des3 -passout pass:secret -out $D/key",
     "pem-priv", "ref", "secret", nullptr},
    {"dsa legacy aes-128-cbc",
     "openssl dsaparam -out $D/p 1024 && openssl gendsa -out $D/ref $D/p && openssl dsa -in $D/ref -aes128 -passout pass:pw -out $D/key",
     "pem-priv", "ref", "pw", nullptr},
    {"rsa public pkcs1", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $D/ref && openssl rsa -in $D/ref -RSAPublicKey_out -out $D/key && openssl pkey -in $D/ref -pubout -out $D/pub",
     "pem-pub", "pub", "", nullptr},
    {"ed25519 spki", "openssl genpkey -algorithm ED25519 -out $D/ref && openssl pkey -in $D/ref -pubout -out $D/key", "pem-pub", "key", "", nullptr},
    {"dsa spki", "openssl dsaparam -out $D/p 1024 && openssl gendsa -out $D/ref $D/p && openssl pkey -in $D/ref -pubout -out $D/key", "pem-pub", "key", "", nullptr},
    {"ec parameters and key", "openssl ecparam -name prime256v1 -genkey -out $D/key", "pem-priv", "key", "", nullptr},
    {"encrypted pkcs8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc -pass pass:pw -out $D/key", "pem-priv", "key", "pw", nullptr},
    {"text before the key",
     "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $D/ref && (openssl pkey -in $D/ref -text -noout; cat $D/ref) > $D/key",
     "pem-priv", "ref", "", nullptr},
    {"crlf line ends", "openssl genpkey -algorithm ED25519 -out $D/ref && sed 's/$/\\r/' $D/ref > $D/key", "pem-priv", "ref", "", nullptr},
    {"bare der", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $D/ref && openssl rsa -in $D/ref -traditional -outform DER -out $D/key",
     "pem-priv", "ref", "", nullptr},
    {"openssh ed25519 aes256-ctr", "ssh-keygen -q -t ed25519 -N pw -C 'my key' -f $D/key", "ssh-priv", "key", "pw", nullptr},
    // The oracle reads these ciphers only from a copy without passphrase.
    {"openssh ed25519 aes128-ctr",
     "ssh-keygen -q -t ed25519 -N pw -Z aes128-ctr -C c -f $D/key && cp $D/key $D/ref && ssh-keygen -q -p -P pw -N '' -f $D/ref",
     "ssh-priv", "ref", "pw", nullptr},
    {"openssh rsa aes192-cbc",
     "ssh-keygen -q -t rsa -b 1024 -N pw -Z aes192-cbc -C c -f $D/key && cp $D/key $D/ref && ssh-keygen -q -p -P pw -N '' -f $D/ref",
     "ssh-priv", "ref", "pw", nullptr},
    {"openssh ecdsa 384 plain", "ssh-keygen -q -t ecdsa -b 384 -N '' -C c -f $D/key", "ssh-priv", "key", "", nullptr},
    {"openssh ecdsa 521 3des-cbc",
     "ssh-keygen -q -t ecdsa -b 521 -N pw -Z 3des-cbc -C c -f $D/key && cp $D/key $D/ref && ssh-keygen -q -p -P pw -N '' -f $D/ref",
     "ssh-priv", "ref", "pw", nullptr},
    {"one-line public", "ssh-keygen -q -t ecdsa -b 256 -N '' -C 'a comment with blanks' -f $D/k && cp $D/k.pub $D/key",
     "ssh-pub", "key", "", "a comment with blanks"},
    {"one-line public rsa", "ssh-keygen -q -t rsa -b 1024 -N '' -C me@host -f $D/k && cp $D/k.pub $D/key", "ssh-pub", "key", "", "me@host"},
    {"rfc 4716", "ssh-keygen -q -t ed25519 -N '' -C c -f $D/k && ssh-keygen -e -f $D/k.pub > $D/key && cp $D/k.pub $D/pub",
     "ssh-pub", "pub", "", nullptr},
    {"putty v3 argon2id",
     "ssh-keygen -q -t ed25519 -N '' -C pc -f $D/ref && echo pw > $D/pass && puttygen $D/ref -o $D/key -O private --new-passphrase $D/pass",
     "ssh-priv", "ref", "pw", "pc"},
    {"putty v3 argon2i rsa",
     "ssh-keygen -q -t rsa -b 1024 -N '' -C pc -f $D/ref && echo pw > $D/pass && puttygen $D/ref -o $D/key -O private --new-passphrase $D/pass --ppk-param kdf=argon2i,memory=64,passes=2,parallelism=2",
     "ssh-priv", "ref", "pw", "pc"},
    {"putty v2 ecdsa",
     "ssh-keygen -q -t ecdsa -b 256 -N '' -C pc -f $D/ref && echo pw > $D/pass && puttygen $D/ref -o $D/key -O private --new-passphrase $D/pass --ppk-param version=2",
     "ssh-priv", "ref", "pw", "pc"},
    {"putty v2 unencrypted",
     "ssh-keygen -q -t rsa -b 1024 -N '' -C pc -f $D/ref && puttygen $D/ref -o $D/key -O private --ppk-param version=2",
     "ssh-priv", "ref", "anything", "pc"},
};

// Key files made by openssl, ssh-keygen and puttygen read as Python's
// cryptography reads them (or their openssl / OpenSSH equivalent).
TEST(KeyImportText, PeerFilesReadAsThePeerReadsThem) {
  std::string OracleInput;
  std::vector<std::string> Ours;
  std::vector<std::unique_ptr<TTempDir>> Dirs;
  for (const TFileCase& C : kFiles) {
    SCOPED_TRACE(C.Name);
    Dirs.push_back(std::make_unique<TTempDir>());
    const std::string D = Dirs.back()->Path().string();
    ASSERT_TRUE(RunCommand("(" + Sub(C.Make, D) + ") >/dev/null 2>&1").Ok());
    TScKey K;
    std::string Comment;
    ImportText(K, ReadFileText(D + "/key"), C.Password, Comment);
    ASSERT_TRUE(K.Ready());
    if (C.Comment) {
      EXPECT_EQ(Comment, C.Comment);
    }
    Ours.push_back(Describe(K));
    const std::string Pw = std::string(C.Password);
    const bool OracleNeedsPassword = std::string(C.OracleFile) == "key" && !Pw.empty();
    OracleInput += std::string(C.Oracle) + " " + D + "/" + C.OracleFile + " " +
                   (OracleNeedsPassword ? HexOf(TBytes(Pw.begin(), Pw.end())) : "-") + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(
      keytest::ExpectOracleAgrees(OracleInput, Ours, [&](size_t i) { return std::string(kFiles[i].Name); }));
}

// The key files of python3-cryptography-vectors (asymmetric/), with the
// passwords their tests use.
TEST(KeyImportText, CryptographyVectors) {
  const std::string V = "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/";
  if (!std::filesystem::exists(V)) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  struct TVector {
    const char* File;
    const char* Form;
    const char* Password;
  };
  const TVector Vectors[] = {
      {"PEM_Serialization/ec_private_key.pem", "pem-priv", ""},
      {"PEM_Serialization/ec_private_key_encrypted.pem", "pem-priv", "123456"},
      {"PEM_Serialization/ec_public_key.pem", "pem-pub", ""},
      {"PEM_Serialization/rsa_private_key.pem", "pem-priv", "123456"},
      {"PEM_Serialization/rsa_public_key.pem", "pem-pub", ""},
      {"PEM_Serialization/dsa_private_key.pem", "pem-priv", "123456"},
      {"PEM_Serialization/dsa_public_key.pem", "pem-pub", ""},
      {"Traditional_OpenSSL_Serialization/key1.pem", "pem-priv", "123456"},
      {"Traditional_OpenSSL_Serialization/testrsa-encrypted.pem", "pem-priv", "password"},
      {"Traditional_OpenSSL_Serialization/testrsa.pem", "pem-priv", ""},
      {"Traditional_OpenSSL_Serialization/dsa.2048.pem", "pem-priv", ""},
      {"PKCS8/enc2-rsa-pkcs8.pem", "pem-priv", "baz"},
      {"PKCS8/pkcs12_s2k_pem-X_9607.pem", "pem-priv", "123456"},
      {"PKCS8/pkcs12_s2k_pem-X_9925.pem", "pem-priv", "123456"},
      {"PKCS8/pkcs12_s2k_pem-X_9932.pem", "pem-priv", "123456"},
      {"PKCS8/unenc-dsa-pkcs8.pem", "pem-priv", ""},
      {"PKCS8/unenc-rsa-pkcs8.pub.pem", "pem-pub", ""},
      {"PKCS8/ecc_private_with_rfc5915_ext.pem", "pem-priv", ""},
      {"OpenSSH/rsa-psw.key", "ssh-priv", "password"},
      {"OpenSSH/ecdsa-psw.key", "ssh-priv", "password"},
      {"OpenSSH/ed25519-psw.key", "ssh-priv", "password"},
      {"OpenSSH/ed25519-nopsw.key", "ssh-priv", ""},
      {"OpenSSH/rsa-nopsw.key.pub", "ssh-pub", ""},
      {"OpenSSH/dsa-nopsw.key.pub", "ssh-pub", ""},
      {"OpenSSH/ecdsa-nopsw.key.pub", "ssh-pub", ""},
  };
  std::string OracleInput;
  std::vector<std::string> Ours;
  for (const TVector& C : Vectors) {
    SCOPED_TRACE(C.File);
    TScKey K;
    std::string Comment;
    ImportText(K, ReadFileText(V + C.File), C.Password, Comment);
    ASSERT_TRUE(K.Ready());
    Ours.push_back(Describe(K));
    const std::string Pw = C.Password;
    OracleInput += std::string(C.Form) + " " + V + C.File + " " +
                   (Pw.empty() ? "-" : HexOf(TBytes(Pw.begin(), Pw.end()))) + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(
      keytest::ExpectOracleAgrees(OracleInput, Ours, [&](size_t i) { return std::string(Vectors[i].File); }));
  // DSA keys in OpenSSH's private format are not read.
  TScKey K;
  std::string Comment;
  EXPECT_EQ(MessageOf<EScError>([&] { ImportText(K, ReadFileText(V + "OpenSSH/dsa-nopsw.key"), "", Comment); }),
            "Wrong data format");
}

TEST(KeyImportText, WrongOrMissingPasswords) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand(Sub("(openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $D/r && "
                             "openssl rsa -in $D/r -traditional -aes256 -passout pass:pw -out $D/legacy && "
                             "ssh-keygen -q -t ed25519 -N pw -C c -f $D/ssh && echo pw > $D/pass && "
                             "ssh-keygen -q -t ed25519 -N pw -Z aes256-gcm@openssh.com -f $D/gcm && "
                             "ssh-keygen -q -t ecdsa -N pw -Z chacha20-poly1305@openssh.com -f $D/chacha && "
                             "puttygen $D/ssh -P --old-passphrase $D/pass -o $D/ppk -O private --new-passphrase $D/pass) "
                             ">/dev/null 2>&1",
                             D))
                  .Ok());
  struct TCase {
    const char* File;
    const char* Password;
    const char* Message;
  };
  const TCase Cases[] = {
      {"legacy", "wrong", nullptr},  // undecodable DER, never a padding error
      {"ssh", "", "Password not specified"},
      {"ssh", "wrong", "Wrong data format"},
      {"gcm", "wrong", "Wrong data format"},  // the tag does not match
      {"chacha", "wrong", "Wrong data format"},
      {"ppk", "wrong", "Key is broken"},
      {"ppk", "", "Password not specified"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.File) + " '" + C.Password + "'");
    TScKey K;
    std::string Comment;
    const std::string Msg = MessageOf<EScError>([&] { ImportText(K, ReadFileText(D + "/" + C.File), C.Password, Comment); });
    if (C.Message) {
      EXPECT_EQ(Msg, C.Message);
    } else {
      EXPECT_TRUE(Msg == "Key is broken" || Msg == "Wrong data format") << Msg;
    }
    EXPECT_FALSE(K.Ready());
  }
}

// An encrypted PKCS #8 key whose PBKDF2 iteration count no real file
// carries fails as a key that does not read, at once: the key is not
// derived. The file is openssl's, its count raised to 2^31 - 1.
TEST(KeyImportText, EncryptedPKCS8WithAnIterationCountNoFileUses) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand(Sub("(openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $D/k && "
                             "openssl pkcs8 -topk8 -in $D/k -v2 aes-128-cbc -iter 1000 -passout pass:pw -outform DER "
                             "-out $D/k.der) >/dev/null 2>&1",
                             D))
                  .Ok());
  // The DER is read into a tree, the count 1000 (INTEGER 03 e8) replaced
  // and the tree written again.
  const char* Script = R"PY(
import sys, base64
def parse(b, i):
    tag = b[i]; l = b[i + 1]; i += 2
    if l & 0x80:
        n = l & 0x7f; l = int.from_bytes(b[i:i + n], "big"); i += n
    body = b[i:i + l]
    if tag & 0x20:
        kids, j = [], 0
        while j < len(body):
            k, j = parse(body, j)
            kids.append(k)
        return (tag, kids), i + l
    return (tag, body), i + l
def enc(node):
    tag, v = node
    body = b"".join(enc(k) for k in v) if isinstance(v, list) else v
    n = len(body)
    l = bytes([n]) if n < 128 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + l + body
def raise_count(node):
    tag, v = node
    if isinstance(v, list): return (tag, [raise_count(k) for k in v])
    return (tag, bytes.fromhex("7fffffff")) if tag == 2 and v == bytes.fromhex("03e8") else node
tree, _ = parse(open(open(sys.argv[1]).read().strip(), "rb").read(), 0)
der = enc(raise_count(tree))
assert bytes.fromhex("02047fffffff") in der
print("-----BEGIN ENCRYPTED PRIVATE KEY-----")
print(base64.encodebytes(der).decode().strip())
print("-----END ENCRYPTED PRIVATE KEY-----")
)PY";
  const auto Pem = testtools::RunPython(Script, D + "/k.der");
  ASSERT_TRUE(Pem.Ok()) << Pem.Out;
  TScKey K;
  std::string Comment;
  EXPECT_EQ(MessageOf<EScError>([&] { ImportText(K, Pem.Out, "pw", Comment); }), "Key is broken");
  EXPECT_FALSE(K.Ready());
}

// A PEM block of Label around Der, in lines of 64 characters.
std::string Pem(const std::string& Label, const TBytes& Der) {
  const TBytes B = TBase64::Encode(Der);
  std::string Text = "-----BEGIN " + Label + "-----\n";
  for (size_t P = 0; P < B.size(); P += 64)
    Text += std::string(B.begin() + ptrdiff_t(P), B.begin() + ptrdiff_t(std::min(B.size(), P + 64))) + "\n";
  return Text + "-----END " + Label + "-----\n";
}

// An iteration count is read only in DER's one form: openssl's key with the
// count 255 (INTEGER 00 FF) imports; the same count padded (00 00 FF) and
// the INTEGER FF, which is -1 and once read as 255, are a broken structure,
// as openssl finds them too.
TEST(KeyImportText, EncryptedPKCS8CountsNotWrittenAsDERAreBroken) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand(Sub("(openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $D/k && "
                             "openssl pkcs8 -topk8 -in $D/k -v2 aes-128-cbc -iter 255 -passout pass:pw -outform DER "
                             "-out $D/k.der) >/dev/null 2>&1",
                             D))
                  .Ok());
  const TBytes Der = ReadFileBytes(D + "/k.der");
  struct TCase {
    const char* Content;  // of the count's INTEGER, hexadecimal
    bool Reads;
  };
  const TCase Cases[] = {{"00ff", true}, {"0000ff", false}, {"ff", false}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Content);
    int Occurrence = 0;
    const TBytes Changed = keytest::WithIntegerReplaced(Der, testtools::BytesOfHex("00ff"),
                                                        testtools::BytesOfHex(C.Content), Occurrence);
    ASSERT_EQ(Occurrence, -1);
    const std::string Text = Pem("ENCRYPTED PRIVATE KEY", Changed);
    ASSERT_TRUE(testtools::WriteFile(Dir / "changed.pem", Text));
    EXPECT_EQ(RunCommand(Sub("openssl pkey -in $D/changed.pem -passin pass:pw -noout 2>/dev/null", D)).Ok(), C.Reads);
    TScKey K;
    std::string Comment;
    EXPECT_EQ(MessageOf<EScError>([&] { ImportText(K, Text, "pw", Comment); }),
              C.Reads ? "no exception" : "Key is broken");
    EXPECT_EQ(K.Ready(), C.Reads);
  }
}

// Encrypted PKCS #8 keys that openssl writes with a scheme this library
// does not support name it: a PBES2 cipher other than AES-CBC and 3DES-CBC
// (RC2-CBC, whose parameters are no IV), a PBKDF2 PRF without an HMAC here,
// a key derivation function other than PBKDF2 (scrypt).
// The RC2 schemes of PBES1 and PKCS #12 are read, as openssl reads them.
TEST(KeyImportText, EncryptedPKCS8SchemesNotSupportedAreNamed) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand(Sub("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $D/k 2>/dev/null", D))
                  .Ok());
  TScKey Plain;
  std::string Comment;
  ImportText(Plain, ReadFileText(D + "/k"), "", Comment);
  ASSERT_TRUE(Plain.Ready());
  struct TCase {
    const char* Options;
    const char* Message;  // null: the key reads
  };
  const TCase Cases[] = {
      {"-v2 rc2-cbc", "This cipher algorithm is not supported"},
      {"-v2 rc2-40-cbc", "This cipher algorithm is not supported"},
      {"-v2 aes-256-cbc -v2prf hmacWithSHA512-256", "Unsupported key encryption"},
      {"-v2 aes-256-cbc -v2prf hmacWithSHA512-224", "Unsupported key encryption"},
      {"-v2 aes-256-cbc -v2prf hmacWithSHA512", nullptr},
      {"-scrypt", "Unsupported key encryption"},
      {"-scrypt -v2 aes-128-cbc -scrypt_N 1024 -scrypt_r 8 -scrypt_p 1", "Unsupported key encryption"},
      {"-v1 PBE-SHA1-RC2-40", nullptr},
      {"-v1 PBE-SHA1-RC2-128", nullptr},
      {"-v1 PBE-SHA1-RC2-64", nullptr},
      {"-v1 PBE-MD5-RC2-64", nullptr},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Options);
    ASSERT_TRUE(RunCommand(Sub("openssl pkcs8 -topk8 -provider legacy -provider default -in $D/k " +
                                   std::string(C.Options) + " -passout pass:pw -out $D/e.pem 2>/dev/null",
                               D))
                    .Ok());
    // openssl reads back every one of them.
    ASSERT_TRUE(RunCommand(Sub("openssl pkey -provider legacy -provider default -in $D/e.pem -passin pass:pw "
                               "-noout 2>/dev/null",
                               D))
                    .Ok());
    TScKey K;
    const std::string Msg = MessageOf<EScError>([&] { ImportText(K, ReadFileText(D + "/e.pem"), "pw", Comment); });
    EXPECT_EQ(Msg, C.Message ? C.Message : "no exception");
    EXPECT_EQ(K.Ready(), C.Message == nullptr);
    if (K.Ready()) EXPECT_EQ(Describe(K), Describe(Plain));
  }
}

// An OpenSSH private key pays its bcrypt-pbkdf rounds before the password
// can be checked: rounds far beyond what ssh-keygen writes are refused at
// once, as parameters not supported; rounds that -a asks for are read. The
// file is ssh-keygen's with its rounds rewritten (the public key and the
// encrypted section stay as they are).
TEST(KeyImportText, OpenSSHBcryptRoundsAreBounded) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand(Sub("ssh-keygen -q -t ed25519 -a 64 -N pw -C c -f $D/key >/dev/null 2>&1", D)).Ok());
  const std::string Original = ReadFileText(D + "/key");
  // The armoured blob: magic, cipher, KDF name, KDF options (salt, rounds).
  const char* Script = R"PY(
import sys, base64, struct
path, rounds = open(sys.argv[1]).read().split()
lines = open(path).read().split("\n")
body = [l for l in lines if l and not l.startswith("-----")]
blob = bytearray(base64.b64decode("".join(body)))
p = 15
for _ in range(2):
    n = struct.unpack(">I", blob[p:p + 4])[0]; p += 4 + n
p += 4  # the KDF options' length
n = struct.unpack(">I", blob[p:p + 4])[0]; p += 4 + n  # the salt
assert struct.unpack(">I", blob[p:p + 4])[0] == 64
blob[p:p + 4] = struct.pack(">I", int(rounds))
b = base64.b64encode(bytes(blob)).decode()
print(lines[0]); print("\n".join(b[i:i + 70] for i in range(0, len(b), 70))); print(lines[-2] if not lines[-1] else lines[-1])
)PY";
  struct TCase {
    uint64_t Rounds;
    const char* Message;
  };
  const TCase Cases[] = {
      {64, "no exception"},  // as written
      {uint64_t(MaxBcryptRounds) + 1, "Unsupported BCrypt parameters"},
      {uint64_t(1) << 20, "Unsupported BCrypt parameters"},
      {0xFFFFFFFFu, "Unsupported BCrypt parameters"},
      {0, "Wrong data format"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Rounds);
    const auto Made = RunPython(Script, D + "/key " + std::to_string(C.Rounds));
    ASSERT_TRUE(Made.Ok()) << Made.Out;
    if (C.Rounds == 64) {
      ASSERT_EQ(Made.Out, Original);
    }
    TScKey K;
    std::string Comment;
    EXPECT_EQ(MessageOf<EScError>([&] { ImportText(K, Made.Out, "pw", Comment); }), C.Message);
    EXPECT_EQ(K.Ready(), C.Rounds == 64);
  }
}

// A version-3 PuTTY key file lays out and hashes Argon2 memory for its
// parameters before its MAC can be checked: memory, passes and lanes
// beyond what puttygen writes by far, or that no hash runs with, are
// refused at once, as an encryption not supported. The file is puttygen's
// with its parameter lines rewritten (the MAC does not cover them, so
// parameters within the bounds are hashed and then fail the MAC).
TEST(KeyImportText, PuTTYArgon2ParametersAreBounded) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand(Sub("(ssh-keygen -q -t ed25519 -N '' -C pc -f $D/ref && echo pw > $D/pass && "
                             "puttygen $D/ref -O private -o $D/key --new-passphrase $D/pass "
                             "--ppk-param kdf=argon2id,memory=64,passes=2,parallelism=1) >/dev/null 2>&1",
                             D))
                  .Ok());
  const std::vector<std::string> Lines = SplitLines(ReadFileText(D + "/key"));
  struct TCase {
    const char* Memory;
    const char* Passes;
    const char* Lanes;
    const char* Message;
  };
  const TCase Cases[] = {
      {"64", "2", "1", "no exception"},  // as written
      {"128", "3", "2", "Key is broken"},  // hashed; another key fails the MAC
      {"1048576", "1", "1", "Unsupported key encryption"},  // 1 GiB
      {"262145", "1", "1", "Unsupported key encryption"},
      {"65536", "1000", "1", "Unsupported key encryption"},  // 64 GiB of blocks
      {"64", "16385", "1", "Unsupported key encryption"},
      {"8192", "2", "65", "Unsupported key encryption"},
      {"2147483647", "2147483647", "2147483647", "Unsupported key encryption"},
      {"0", "2", "1", "Unsupported key encryption"},
      {"64", "0", "1", "Unsupported key encryption"},
      {"64", "2", "0", "Unsupported key encryption"},
      {"7", "2", "2", "Unsupported key encryption"},  // less than 4 KiB a lane
      {"-64", "2", "1", "Unsupported key encryption"},
      {"lots", "2", "1", "Unsupported key encryption"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Memory) + " " + C.Passes + " " + C.Lanes);
    std::string Text;
    for (const std::string& L : Lines) {
      if (L.rfind("Argon2-Memory:", 0) == 0)
        Text += std::string("Argon2-Memory: ") + C.Memory + "\n";
      else if (L.rfind("Argon2-Passes:", 0) == 0)
        Text += std::string("Argon2-Passes: ") + C.Passes + "\n";
      else if (L.rfind("Argon2-Parallelism:", 0) == 0)
        Text += std::string("Argon2-Parallelism: ") + C.Lanes + "\n";
      else
        Text += L + "\n";
    }
    TScKey K;
    std::string Comment;
    EXPECT_EQ(MessageOf([&] { ImportText(K, Text, "pw", Comment); }), C.Message);
    EXPECT_EQ(K.Ready(), std::string(C.Message) == "no exception");
  }
}

TEST(KeyImportText, MalformedInput) {
  struct TCase {
    std::string Text;
    const char* Message;
  };
  const TCase Cases[] = {
      {"", "Key is broken: Stream.Position = Stream.Size"},
      {"-----BEGIN PRIVATE KEY-----\nMIIB\n", "Key is broken"},  // no end line
      {"garbage that is no key at all", "Key is broken"},
      {"ssh-rsa  AAAAB3NzaC1yc2EAAAADAQABAAAAgQC comment", nullptr},  // two blanks: empty blob
      {"-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n", "Key is broken"},
      {"PuTTY-User-Key-File-3: ssh-foo\nEncryption: none\n", "Unknown algorithm ssh-foo"},
      {"PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\nComment: c\nPublic-Lines: 9\nAAAA\n", "Key is broken"},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: BF-CBC,0011223344556677\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "This cipher algorithm is not supported"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text.substr(0, 40));
    TScKey K;
    std::string Comment;
    const std::string Msg = MessageOf([&] { ImportText(K, C.Text, "", Comment); });
    if (C.Message) {
      EXPECT_EQ(Msg, C.Message);
    } else {
      EXPECT_NE(Msg, "no exception");
    }
    EXPECT_FALSE(K.Ready());
  }
}

// A key's PEM body is read like a certificate's: Base64 of one form, in
// lines of any length with LF or CR LF ends; a blank line inside it, a
// character outside the alphabet or a wrong fill is refused naming the fault.
TEST(KeyImportText, PEMBodiesAreReadStrictly) {
  TTempDir Dir("axpembody");
  ASSERT_TRUE(RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " +
                         (Dir / "k.pem").string() + " 2>/dev/null")
                  .Ok());
  const TBytes Pem = ReadFileBytes((Dir / "k.pem").string());
  const std::string Text(Pem.begin(), Pem.end());
  const size_t BodyAt = Text.find('\n') + 1, EndAt = Text.find("-----END");
  const std::string Head = Text.substr(0, BodyAt), Tail = Text.substr(EndAt);
  std::string Joined;
  for (char C : Text.substr(BodyAt, EndAt - BodyAt))
    if (C != '\n') Joined += C;
  ASSERT_GT(Joined.size(), 80u);
  ASSERT_EQ(Joined.back(), '=');  // 185 bytes of PKCS #8: one fill character
  auto Lines = [&](size_t Width, const char* End) {
    std::string B;
    for (size_t I = 0; I < Joined.size(); I += Width) B += Joined.substr(I, Width) + End;
    return B;
  };
  std::string Comment;
  TScKey Good, Wide;
  ImportText(Good, Text, "", Comment);
  ImportText(Wide, Head + Lines(76, "\r\n") + Tail, "", Comment);
  EXPECT_TRUE(Wide.IsEqual(&Good));
  const struct {
    const char* Name;
    std::string Body;
    const char* Fault;
  } Cases[] = {
      {"blank line", Joined.substr(0, 64) + "\n\n" + Joined.substr(64) + "\n", "a blank line"},
      {"star", "*" + Lines(64, "\n"), "a character that is not Base64"},
      {"data after the fill", Joined + "QUJD\n", "data after the '=' padding"},
      {"fill missing", Joined.substr(0, Joined.size() - 1) + "\n", "missing '=' padding"},
      {"fill too many", Joined + "=\n", "too much '=' padding"},
      // Control characters are no white space of the armour (RFC 7468 3):
      // not even at the ends of a line, where trimming would drop them.
      {"form feed ending the lines", Lines(64, "\f\n"), "a control character at line 2"},
      {"vertical tab before the body", "\v" + Lines(64, "\n"), "a control character at line 2"},
      {"NUL after the body", Lines(64, "\n") + std::string(1, '\0') + "\n", "a control character at line 6"},
      {"escape inside a line", Joined.substr(0, 10) + "\x1b" + Joined.substr(10) + "\n", "a control character at line 2"},
      {"DEL ending the body", Joined + "\x7f\n", "a control character at line 2"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TScKey K;
    const std::string Message = MessageOf([&] { ImportText(K, Head + C.Body + Tail, "", Comment); });
    EXPECT_NE(Message.find(C.Fault), std::string::npos) << Message;
    EXPECT_FALSE(K.Ready());
  }
}

// Header lines of the armour (legacy PEM encryption, RFC 4716) are text
// too: a control character in one (C0, DEL, or C1 as a UTF-8 character)
// or a bidirectional override or isolate, which makes a comment show other
// than it reads, refuses the key instead of being trimmed off or kept in the
// comment.
TEST(KeyImportText, ControlCharactersInArmourHeadersAreRefused) {
  TTempDir Dir("axpemhead");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand(Sub("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $D/ref 2>/dev/null"
                             " && openssl ec -in $D/ref -aes128 -passout pass:pw -out $D/enc 2>/dev/null"
                             " && ssh-keygen -q -t ed25519 -N '' -C c -f $D/k >/dev/null 2>&1",
                             D))
                  .Ok());
  const std::string Enc = ReadFileText(D + "/enc");
  const std::string Pub = ReadFileText(D + "/k.pub");
  const std::string Blob = Pub.substr(Pub.find(' ') + 1, Pub.rfind(' ') - Pub.find(' ') - 1);
  auto Rfc4716 = [&](const std::string& Header) {
    return "---- BEGIN SSH2 PUBLIC KEY ----\n" + Header + "\n" + Blob + "\n---- END SSH2 PUBLIC KEY ----\n";
  };
  // The encrypted key with Suffix at the end of its line Index (1: Proc-Type, 2: DEK-Info).
  auto EncWith = [&](int Index, const std::string& Suffix) {
    std::vector<std::string> L = SplitLines(Enc);
    L[size_t(Index)] += Suffix;
    std::string T;
    for (const std::string& Line : L) T += Line + "\n";
    return T;
  };
  std::string Comment;
  {
    TScKey K, Ref;
    ImportText(K, EncWith(2, "\t "), "pw", Comment);  // white space is trimmed
    ImportText(Ref, ReadFileText(D + "/ref"), "", Comment);
    EXPECT_TRUE(K.IsEqual(&Ref));
    TScKey P;
    ImportText(P, Rfc4716("Comment: \"a\tb\""), "", Comment);
    EXPECT_EQ(Comment, "\"a\tb\"");
    // Letters beyond ASCII stay, 9B among their UTF-8 octets included
    // (U+011B), and so do marks that reorder nothing (U+200F).
    const std::string Letters = "\"P\xc5\x99\xc3\xadli\xc5\xa1 \xc4\x9b\xe2\x80\x8f\"";
    ImportText(P, Rfc4716("Comment: " + Letters), "", Comment);
    EXPECT_EQ(Comment, Letters);
    // Octets 80 to 9F that are no part of UTF-8 are text of a legacy code
    // page (cp1252 curly quotes, an ellipsis), not controls: they stay as
    // they are, as ssh-keygen -i reads them.
    for (const std::string& Legacy : std::vector<std::string>{"\"Bob\x92s key\"", "\"x\x9b" "31mred\"", "\"wait\x85\""}) {
      ImportText(P, Rfc4716("Comment: " + Legacy), "", Comment);
      EXPECT_EQ(Comment, Legacy);
    }
    ImportText(P, Rfc4716("Subject: me\x85"), "", Comment);
    EXPECT_TRUE(P.Ready());
  }
  const struct {
    const char* Name;
    std::string Text;
  } Cases[] = {
      {"vertical tab ending Proc-Type", EncWith(1, "\v")},
      {"form feed ending DEK-Info", EncWith(2, "\f")},
      {"escape in a comment", Rfc4716("Comment: \"a\x1b[31mb\"")},
      {"NUL ending a header", Rfc4716("Subject: me" + std::string(1, '\0'))},
      {"bell in a continued header", Rfc4716("Comment: \"a\\\n\ab\"")},
      {"C1 control (CSI) in a comment", Rfc4716("Comment: \"x\xc2\x9b" "31mred\"")},
      {"C1 control (NEL) in an overlong form", Rfc4716("Comment: \"admin\xe0\x82\x85\"")},
      {"escape in an overlong form", Rfc4716("Comment: \"a\xc0\x9b" "31mb\"")},
      {"right-to-left override in an overlong form", Rfc4716("Comment: \"admin\xf0\x82\x80\xae\"")},
      {"right-to-left override in a comment", Rfc4716("Comment: \"admin\xe2\x80\xae" "gpj.exe\"")},
      {"left-to-right embedding in a comment", Rfc4716("Comment: \"a\xe2\x80\xaa" "b\"")},
      {"first strong isolate in a continued comment", Rfc4716("Comment: \"a\\\n\xe2\x81\xa8" "b\"")},
      {"pop directional isolate in a comment", Rfc4716("Comment: \"a\xe2\x81\xa9\"")},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TScKey K;
    const std::string Message = MessageOf([&] { ImportText(K, C.Text, "pw", Comment); });
    EXPECT_NE(Message.find("a control character at line"), std::string::npos) << Message;
    EXPECT_FALSE(K.Ready());
  }
}

// RFC 4716: a quoted comment keeps its quotes; a header continued with a
// backslash is joined first.
TEST(KeyImportText, RFC4716Headers) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand(Sub("ssh-keygen -q -t ed25519 -N '' -C c -f $D/k >/dev/null 2>&1", D)).Ok());
  const std::string Pub = ReadFileText(D + "/k.pub");
  const std::string Blob = Pub.substr(Pub.find(' ') + 1, Pub.rfind(' ') - Pub.find(' ') - 1);
  const std::string Text = "---- BEGIN SSH2 PUBLIC KEY ----\nSubject: me\nComment: \"a long comm\\\nent here\"\n" +
                           Blob + "\n---- END SSH2 PUBLIC KEY ----\n";
  TScKey K, Ref;
  std::string Comment, RefComment;
  ImportText(K, Text, "", Comment);
  EXPECT_EQ(Comment, "\"a long comment here\"");
  ImportText(Ref, Pub, "", RefComment);
  EXPECT_TRUE(K.IsEqual(&Ref));
}

}  // namespace

namespace {

struct TSshType {
  const char* Name;
  const char* Options;  // ssh-keygen's -t and -b
};

const TSshType kSshTypes[] = {
    {"rsa", "-t rsa -b 1024"},         {"dsa", "-t dsa"},           {"ecdsa256", "-t ecdsa -b 256"},
    {"ecdsa384", "-t ecdsa -b 384"}, {"ecdsa521", "-t ecdsa -b 521"}, {"ed25519", "-t ed25519"},
};

// The ciphers ssh lists (ssh -Q cipher), each one a way to encrypt a key file.
std::vector<std::string> SshCiphers() {
  auto R = RunCommand("ssh -Q cipher 2>/dev/null");
  std::vector<std::string> Names;
  for (const std::string& L : SplitLines(R.Out))
    if (!L.empty()) Names.push_back(L);
  return Names;
}

}  // namespace

// Keys made by ssh-keygen of every type, plain and encrypted with every
// cipher ssh knows, read as Python's cryptography reads a plain copy made by
// ssh-keygen itself. DSA keys are not read from OpenSSH's own private form
// (refused as wrong data); ssh-keygen's PEM and PKCS #8 forms of them are.
TEST(KeyImportText, SshKeygenEveryTypeAndCipher) {
  const std::vector<std::string> Ciphers = SshCiphers();
  ASSERT_GE(Ciphers.size(), 6u);
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  struct TMade {
    std::string Name, File, Password, Ref;
    bool Refused;
  };
  std::vector<TMade> Made;
  std::string Script;
  int N = 0;
  for (const TSshType& T : kSshTypes) {
    const std::string Base = D + "/" + T.Name;
    // Plain, then one file per cipher; the reference copy is the plain key.
    Script += "ssh-keygen -q " + std::string(T.Options) + " -N '' -C c -f " + Base + "\n";
    const bool IsDSA = std::string(T.Name) == "dsa";
    Made.push_back({std::string(T.Name) + " plain", Base, "", Base, IsDSA});
    for (const std::string& C : Ciphers) {
      const std::string F = D + "/k" + std::to_string(N++);
      Script += "cp " + Base + " " + F + " && ssh-keygen -q -p -N pw -Z " + C + " -f " + F + "\n";
      Made.push_back({std::string(T.Name) + " " + C, F, "pw", Base, IsDSA});
    }
    if (IsDSA) {
      for (const char* Form : {"PEM", "PKCS8"}) {
        const std::string F = D + "/k" + std::to_string(N++);
        // PEM passphrases need five characters at least.
        Script += "cp " + Base + " " + F + " && ssh-keygen -q -p -N secret -m " + Form + " -f " + F + "\n";
        Made.push_back({std::string("dsa ") + Form, F, "secret", Base, false});
      }
    }
  }
  ASSERT_TRUE(testtools::WriteFile(Dir / "make.sh", "set -e\n" + Script));
  ASSERT_TRUE(RunCommand("sh " + D + "/make.sh >/dev/null 2>&1").Ok());

  std::string OracleInput;
  std::vector<std::string> Ours, Names;
  for (const TMade& M : Made) {
    SCOPED_TRACE(M.Name);
    TScKey K;
    std::string Comment;
    const std::string Msg = MessageOf([&] { ImportText(K, ReadFileText(M.File), M.Password, Comment); });
    if (M.Refused) {
      EXPECT_EQ(Msg, "Wrong data format");
      continue;
    }
    EXPECT_EQ(Msg, "no exception");
    if (!K.Ready()) continue;
    Ours.push_back(Describe(K));
    Names.push_back(M.Name);
    OracleInput += "ssh-priv " + M.Ref + " -\n";
  }
  ASSERT_NO_FATAL_FAILURE(
      keytest::ExpectOracleAgrees(OracleInput, Ours, [&](size_t i) { return Names[i]; }));
}

// PuTTY key files of every key type, in version 2 and in version 3 with each
// Argon2 variant, and without encryption, read as Python's cryptography reads
// the OpenSSH key puttygen started from.
TEST(KeyImportText, PuttygenEveryTypeAndVersion) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  struct TVariant {
    const char* Name;
    const char* Options;
    bool Encrypted;
  };
  const TVariant Variants[] = {
      {"v3 argon2id", "--ppk-param kdf=argon2id,memory=256,passes=2,parallelism=1", true},
      {"v3 argon2i", "--ppk-param kdf=argon2i,memory=128,passes=3,parallelism=2", true},
      {"v3 argon2d", "--ppk-param kdf=argon2d,memory=64,passes=1,parallelism=1", true},
      {"v3 plain", "", false},
      {"v2", "--ppk-param version=2", true},
      {"v2 plain", "--ppk-param version=2", false},
  };
  std::string Script = "echo secret > " + D + "/pass\n";
  struct TMade {
    std::string Name, File, Ref, Password;
  };
  std::vector<TMade> Made;
  int N = 0;
  for (const TSshType& T : kSshTypes) {
    const std::string Ref = D + "/" + T.Name;
    Script += "ssh-keygen -q " + std::string(T.Options) + " -N '' -C pc -f " + Ref + "\n";
    for (const TVariant& V : Variants) {
      const std::string F = D + "/k" + std::to_string(N++) + ".ppk";
      Script += "puttygen " + Ref + " -O private -o " + F + " " + V.Options +
                (V.Encrypted ? " --new-passphrase " + D + "/pass" : "") + "\n";
      Made.push_back({std::string(T.Name) + " " + V.Name, F, Ref, V.Encrypted ? "secret" : ""});
    }
  }
  ASSERT_TRUE(testtools::WriteFile(Dir / "make.sh", "set -e\n" + Script));
  ASSERT_TRUE(RunCommand("sh " + D + "/make.sh >/dev/null 2>&1").Ok());
  std::string OracleInput;
  std::vector<std::string> Ours, Names;
  for (const TMade& M : Made) {
    SCOPED_TRACE(M.Name);
    TScKey K;
    std::string Comment;
    const std::string Msg = MessageOf([&] { ImportText(K, ReadFileText(M.File), M.Password, Comment); });
    EXPECT_EQ(Msg, "no exception");
    if (!K.Ready()) continue;
    EXPECT_EQ(Comment, "pc");
    Ours.push_back(Describe(K));
    Names.push_back(M.Name);
    OracleInput += "ssh-priv " + M.Ref + " -\n";
  }
  ASSERT_NO_FATAL_FAILURE(
      keytest::ExpectOracleAgrees(OracleInput, Ours, [&](size_t i) { return Names[i]; }));
}
