// Every file under python3-cryptography-vectors' asymmetric/ folder: each key
// file imports and holds the numbers that Python's cryptography (or, where
// that library refuses the form, openssl) reads from it; each file that is
// not a key of ours is listed with the reason and must be refused cleanly.
// A file the tables do not name fails the walk, so a new package version
// cannot slip files past the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "common/VectorFiles.h"
#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"

using namespace ax;
using keytest::ReadFileBytes;
using keytest::Describe;
using testtools::HexOf;
using testtools::MessageOf;
using testtools::RunPython;
using testtools::SplitLines;

namespace {

namespace fs = std::filesystem;

// How a file reaches the key: the text/binary detector, or one of the DER
// entry points for forms the detector leaves to its caller (a DER
// SubjectPublicKeyInfo and an encrypted PKCS#8 DER).
enum TRoute { rtImportFrom, rtDERPublic, rtDEREncrypted };

struct TKeyFile {
  const char* File;
  const char* Password;
  TRoute Route;
  // The oracle's form (KeyTestTools.h): Python's cryptography, or openssl
  // for the forms that library refuses (explicit curve parameters, a DSA
  // public key in PKCS#1 form, an RSA key with a tiny prime).
  const char* Oracle;
};

const TKeyFile kKeyFiles[] = {
    {"DER_Serialization/dsa.1024.der", "", rtImportFrom, "der-priv"},
    {"DER_Serialization/dsa.2048.der", "", rtImportFrom, "der-priv"},
    {"DER_Serialization/dsa.3072.der", "", rtImportFrom, "der-priv"},
    {"DER_Serialization/dsa_public_key.der", "", rtDERPublic, "der-pub"},
    {"DER_Serialization/ec_private_key.der", "", rtImportFrom, "der-priv"},
    {"DER_Serialization/ec_private_key_encrypted.der", "123456", rtDEREncrypted, "der-priv"},
    {"DER_Serialization/ec_public_key.der", "", rtDERPublic, "der-pub"},
    {"DER_Serialization/enc-rsa-pkcs8.der", "foobar", rtDEREncrypted, "der-priv"},
    {"DER_Serialization/enc2-rsa-pkcs8.der", "baz", rtDEREncrypted, "der-priv"},
    {"DER_Serialization/rsa_public_key.der", "", rtDERPublic, "der-pub"},
    {"DER_Serialization/testrsa.der", "", rtImportFrom, "der-priv"},
    {"DER_Serialization/unenc-dsa-pkcs8.der", "", rtImportFrom, "der-priv"},
    {"DER_Serialization/unenc-dsa-pkcs8.pub.der", "", rtDERPublic, "der-pub"},
    {"DER_Serialization/unenc-rsa-pkcs8.der", "", rtImportFrom, "der-priv"},
    {"DER_Serialization/unenc-rsa-pkcs8.pub.der", "", rtDERPublic, "der-pub"},
    {"Ed25519/ed25519-pkcs8-enc.der", "password", rtDEREncrypted, "der-priv"},
    {"Ed25519/ed25519-pkcs8-enc.pem", "password", rtImportFrom, "pem-priv"},
    {"Ed25519/ed25519-pkcs8.der", "", rtImportFrom, "der-priv"},
    {"Ed25519/ed25519-pkcs8.pem", "", rtImportFrom, "pem-priv"},
    {"Ed25519/ed25519-pub.der", "", rtDERPublic, "der-pub"},
    {"Ed25519/ed25519-pub.pem", "", rtImportFrom, "pem-pub"},
    {"OpenSSH/dsa-nopsw.key.pub", "", rtImportFrom, "ssh-pub"},
    {"OpenSSH/dsa-psw.key.pub", "", rtImportFrom, "ssh-pub"},
    {"OpenSSH/ecdsa-nopsw.key", "", rtImportFrom, "ssh-priv"},
    {"OpenSSH/ecdsa-nopsw.key.pub", "", rtImportFrom, "ssh-pub"},
    {"OpenSSH/ecdsa-psw.key", "password", rtImportFrom, "ssh-priv"},
    {"OpenSSH/ecdsa-psw.key.pub", "", rtImportFrom, "ssh-pub"},
    {"OpenSSH/ed25519-nopsw.key", "", rtImportFrom, "ssh-priv"},
    {"OpenSSH/ed25519-nopsw.key.pub", "", rtImportFrom, "ssh-pub"},
    {"OpenSSH/ed25519-psw.key", "password", rtImportFrom, "ssh-priv"},
    {"OpenSSH/ed25519-psw.key.pub", "", rtImportFrom, "ssh-pub"},
    {"OpenSSH/rsa-nopsw.key", "", rtImportFrom, "ssh-priv"},
    {"OpenSSH/rsa-nopsw.key.pub", "", rtImportFrom, "ssh-pub"},
    {"OpenSSH/rsa-psw.key", "password", rtImportFrom, "ssh-priv"},
    {"OpenSSH/rsa-psw.key.pub", "", rtImportFrom, "ssh-pub"},
    {"PEM_Serialization/dsa_4096.pem", "", rtImportFrom, "pem-priv"},
    {"PEM_Serialization/dsa_private_key.pem", "123456", rtImportFrom, "pem-priv"},
    {"PEM_Serialization/dsa_public_key.pem", "", rtImportFrom, "pem-pub"},
    {"PEM_Serialization/ec_private_key.pem", "", rtImportFrom, "pem-priv"},
    {"PEM_Serialization/ec_private_key_encrypted.pem", "123456", rtImportFrom, "pem-priv"},
    {"PEM_Serialization/ec_public_key.pem", "", rtImportFrom, "pem-pub"},
    {"PEM_Serialization/rsa-bad-1025-q-is-2.pem", "", rtImportFrom, "ossl-priv"},
    {"PEM_Serialization/rsa_private_key.pem", "123456", rtImportFrom, "pem-priv"},
    {"PEM_Serialization/rsa_public_key.pem", "", rtImportFrom, "pem-pub"},
    {"PKCS8/ec_oid_not_in_reg_private_2.pkcs8.pem", "", rtImportFrom, "ossl-priv"},
    {"PKCS8/ec_private_key.pem", "", rtImportFrom, "pem-priv"},
    {"PKCS8/ec_private_key_encrypted.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/ecc_private_with_rfc5915_ext.pem", "", rtImportFrom, "pem-priv"},
    {"PKCS8/enc-rsa-pkcs8.pem", "foobar", rtImportFrom, "pem-priv"},
    {"PKCS8/enc2-rsa-pkcs8.pem", "baz", rtImportFrom, "pem-priv"},
    {"PKCS8/nodompar_private.pkcs8.pem", "", rtImportFrom, "ossl-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9607.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9671.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9925.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9926.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9927.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9928.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9929.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9930.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9931.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/pkcs12_s2k_pem-X_9932.pem", "123456", rtImportFrom, "pem-priv"},
    {"PKCS8/private.pem", "", rtImportFrom, "ossl-priv"},
    {"PKCS8/unenc-dsa-pkcs8.pem", "", rtImportFrom, "pem-priv"},
    {"PKCS8/unenc-dsa-pkcs8.pub.pem", "", rtImportFrom, "pem-pub"},
    {"PKCS8/unenc-rsa-pkcs8.pem", "", rtImportFrom, "pem-priv"},
    {"PKCS8/unenc-rsa-pkcs8.pub.pem", "", rtImportFrom, "pem-pub"},
    {"Traditional_OpenSSL_Serialization/dsa.1024.pem", "", rtImportFrom, "pem-priv"},
    {"Traditional_OpenSSL_Serialization/dsa.2048.pem", "", rtImportFrom, "pem-priv"},
    {"Traditional_OpenSSL_Serialization/dsa.3072.pem", "", rtImportFrom, "pem-priv"},
    {"Traditional_OpenSSL_Serialization/key1.pem", "123456", rtImportFrom, "pem-priv"},
    {"Traditional_OpenSSL_Serialization/testrsa-encrypted.pem", "password", rtImportFrom, "pem-priv"},
    {"Traditional_OpenSSL_Serialization/testrsa.pem", "", rtImportFrom, "pem-priv"},
    {"X25519/x25519-pkcs8-enc.der", "password", rtDEREncrypted, "der-priv"},
    {"X25519/x25519-pkcs8-enc.pem", "password", rtImportFrom, "pem-priv"},
    {"X25519/x25519-pkcs8.der", "", rtImportFrom, "der-priv"},
    {"X25519/x25519-pkcs8.pem", "", rtImportFrom, "pem-priv"},
    {"X25519/x25519-pub.der", "", rtDERPublic, "der-pub"},
    {"X25519/x25519-pub.pem", "", rtImportFrom, "pem-pub"},
    {"public/PKCS1/dsa.pub.pem", "", rtImportFrom, "ossl-pub"},
    {"public/PKCS1/rsa.pub.der", "", rtImportFrom, "der-pub"},
    {"public/PKCS1/rsa.pub.pem", "", rtImportFrom, "pem-pub"},
};

// Files that look like keys but are not keys this library reads, each with
// the reason and the message its import ends in ("" when the import must
// fail with any error of the library but is not pinned to one message; null
// when the file is not tried at all). They are imported with the password
// the encrypted OpenSSH files use.
struct TOtherFile {
  const char* File;
  const char* Reason;
  const char* Message;
};

const TOtherFile kOtherFiles[] = {
    {"DER_Serialization/dsa_public_key_no_params.der", "DSA key without domain parameters", "Key is broken"},
    {"DH/dh_key_256.pem", "Diffie-Hellman key: not a key kind of this library", "Key is broken"},
    {"DH/dhkey.der", "Diffie-Hellman key", "Key is broken"},
    {"DH/dhkey.pem", "Diffie-Hellman key", "Key is broken"},
    {"DH/dhkey_rfc5114_2.der", "Diffie-Hellman key", "Key is broken"},
    {"DH/dhkey_rfc5114_2.pem", "Diffie-Hellman key", "Key is broken"},
    {"DH/dhp.der", "Diffie-Hellman parameters, no key", nullptr},
    {"DH/dhp.pem", "Diffie-Hellman parameters, no key", "Key is broken"},
    {"DH/dhp_rfc5114_2.der", "Diffie-Hellman parameters, no key", nullptr},
    {"DH/dhp_rfc5114_2.pem", "Diffie-Hellman parameters, no key", "Key is broken"},
    {"DH/dhpub.der", "Diffie-Hellman key", "Key is broken"},
    {"DH/dhpub.pem", "Diffie-Hellman key", "Unknown EC parameters format"},
    {"DH/dhpub_rfc5114_2.der", "Diffie-Hellman key", "Key is broken"},
    {"DH/dhpub_rfc5114_2.pem", "Diffie-Hellman key", "Unknown EC parameters format"},
    {"Ed448/ed448-pkcs8-enc.der", "Ed448: only Curve25519 keys are read", "Key is broken"},
    {"Ed448/ed448-pkcs8-enc.pem", "Ed448", "Key is broken"},
    {"Ed448/ed448-pkcs8.der", "Ed448", "Key is broken"},
    {"Ed448/ed448-pkcs8.pem", "Ed448", "Key is broken"},
    {"Ed448/ed448-pub.der", "Ed448", "Key is broken"},
    {"Ed448/ed448-pub.pem", "Ed448", "Unknown EC parameters format"},
    {"X448/x448-pkcs8-enc.der", "X448: only Curve25519 keys are read", "Key is broken"},
    {"X448/x448-pkcs8-enc.pem", "X448", "Key is broken"},
    {"X448/x448-pkcs8.der", "X448", "Key is broken"},
    {"X448/x448-pkcs8.pem", "X448", "Key is broken"},
    {"X448/x448-pub.der", "X448", "Key is broken"},
    {"X448/x448-pub.pem", "X448", "Unknown EC parameters format"},
    {"OpenSSH/dsa-nopsw.key", "DSA keys are not read from OpenSSH's private format", "Wrong data format"},
    {"OpenSSH/dsa-psw.key", "DSA keys are not read from OpenSSH's private format", "Wrong data format"},
    {"OpenSSH/dsa-nopsw.key-cert.pub", "OpenSSH certificate, not a key", ""},
    {"OpenSSH/ecdsa-nopsw.key-cert.pub", "OpenSSH certificate, not a key", ""},
    {"OpenSSH/ed25519-nopsw.key-cert.pub", "OpenSSH certificate, not a key", ""},
    {"OpenSSH/rsa-nopsw.key-cert.pub", "OpenSSH certificate, not a key", ""},
    {"PEM_Serialization/dsaparam.pem", "DSA parameters, no key", "Key is broken"},
    {"PKCS8/bad-encryption-oid.pem", "unknown encryption scheme", "Key is broken"},
    {"PKCS8/bad-oid-dsa-key.pem", "unknown key algorithm", "Key is broken"},
    {"PKCS8/withdompar_private.pkcs8.pem", "EC key on a curve named by an unknown identifier", ""},
    {"PKCS8/rsa_pss_2048.pem", "RSASSA-PSS private key: read as an RSA key (RsaPssPrivateKeysAreReadAsRsaKeys)", nullptr},
    {"PKCS8/rsa_pss_2048_hash.pem", "RSASSA-PSS private key: read as an RSA key (RsaPssPrivateKeysAreReadAsRsaKeys)", nullptr},
    {"PKCS8/rsa_pss_2048_hash_mask.pem", "RSASSA-PSS private key: read as an RSA key (RsaPssPrivateKeysAreReadAsRsaKeys)", nullptr},
    {"PKCS8/rsa_pss_2048_hash_mask_diff.pem", "RSASSA-PSS private key: read as an RSA key (RsaPssPrivateKeysAreReadAsRsaKeys)", nullptr},
    {"PKCS8/rsa_pss_2048_hash_mask_salt.pem", "RSASSA-PSS private key: read as an RSA key (RsaPssPrivateKeysAreReadAsRsaKeys)", nullptr},
    {"PKCS8/rsa_pss_2048_pub.der", "RSASSA-PSS public key: read from certificates only", "Key is broken"},
    // The key sits in a BIT STRING whose last two bits are marked unused:
    // not a whole number of octets, so no key can be read from it.
    {"DER_Serialization/dsa_public_key_invalid_bit_string.der", "malformed BIT STRING", "Key is broken"},
    {"Traditional_OpenSSL_Serialization/key2.pem", "encrypted with a password no peer's tests give", ""},
    {"Ed25519/sign.input", "signature test vectors, not a key", nullptr},
    {"OpenSSH/gen.sh", "the script that made the OpenSSH files", nullptr},
    {"PEM_Serialization/README.txt", "description of the folder", nullptr},
};

// Test-vector texts (signatures, key agreement, primes), not key files.
const std::set<std::string> kTextExtensions = {".txt", ".fax", ".rsp"};

fs::path VectorsFolder() { return testtools::CryptographyVectors("asymmetric"); }

void ImportByRoute(TScKey& K, const TBytes& Data, const std::string& Password, TRoute Route) {
  switch (Route) {
    case rtImportFrom: {
      TMemoryStream M;
      M.WriteBuffer(Data.data(), int64_t(Data.size()));
      M.SetPosition(0);
      K.ImportFrom(&M, Password);
      return;
    }
    case rtDERPublic:
      // The same order as a PEM public key block: SubjectPublicKeyInfo of RSA
      // and DSA first, then the EC and Curve25519 forms.
      K.ImportOpenSSLPublic(Data, true);
      if (!K.Ready()) K.ImportPKCS1(Data, aaEC, true);
      break;
    case rtDEREncrypted:
      K.ImportEncryptedPKCS8(Data, Password);
      break;
  }
  if (!K.Ready()) K.RaiseBrokenKey();
}

TEST(KeyVectorFiles, EveryFileOfTheAsymmetricFolder) {
  const fs::path V = VectorsFolder();
  if (V.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  std::map<std::string, const TKeyFile*> Keys;
  std::map<std::string, const TOtherFile*> Others;
  for (const TKeyFile& K : kKeyFiles) Keys[K.File] = &K;
  for (const TOtherFile& O : kOtherFiles) Others[O.File] = &O;

  // Every file of the folder is named by one table or is a vector text.
  std::set<std::string> Seen;
  for (const auto& E : fs::recursive_directory_iterator(V)) {
    if (!E.is_regular_file()) continue;
    const std::string Rel = fs::relative(E.path(), V).generic_string();
    if (Rel.rfind("__", 0) == 0 || Rel.find("/__") != std::string::npos) continue;  // Python's caches
    Seen.insert(Rel);
    if (kTextExtensions.count(E.path().extension().string())) continue;
    EXPECT_TRUE(Keys.count(Rel) + Others.count(Rel) == 1) << Rel << " is named by no table (or by both)";
  }
  for (const auto& [File, K] : Keys) EXPECT_TRUE(Seen.count(File)) << File << " is missing from the folder";
  for (const auto& [File, O] : Others) EXPECT_TRUE(Seen.count(File)) << File << " is missing from the folder";

  // The key files hold what the oracle reads.
  std::string OracleInput;
  std::vector<std::string> Ours;
  std::vector<std::string> Names;
  for (const TKeyFile& C : kKeyFiles) {
    SCOPED_TRACE(C.File);
    TScKey K;
    const std::string Msg = MessageOf([&] { ImportByRoute(K, ReadFileBytes(V / C.File), C.Password, C.Route); });
    EXPECT_EQ(Msg, "no exception");
    if (!K.Ready()) continue;
    Ours.push_back(Describe(K));
    Names.push_back(C.File);
    const std::string Pw = C.Password;
    OracleInput += std::string(C.Oracle) + " " + (V / C.File).string() + " " +
                   (Pw.empty() ? "-" : HexOf(TBytes(Pw.begin(), Pw.end()))) + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(
      keytest::ExpectOracleAgrees(OracleInput, Ours, [&](size_t i) { return Names[i]; }));

  // The other files are refused with the library's own error, never a crash
  // or a half-filled key.
  for (const TOtherFile& O : kOtherFiles) {
    if (!O.Message) continue;
    SCOPED_TRACE(std::string(O.File) + ": " + O.Reason);
    TScKey K;
    const std::string Msg = MessageOf<EScError>([&] { ImportByRoute(K, ReadFileBytes(V / O.File), "password", rtImportFrom); });
    if (*O.Message) {
      EXPECT_EQ(Msg, O.Message);
    } else {
      EXPECT_NE(Msg, "no exception");
      EXPECT_EQ(Msg.rfind("wrong class", 0), std::string::npos) << Msg;
    }
    EXPECT_FALSE(K.Ready());
  }
}

}  // namespace

namespace {

// Two SubjectPublicKeyInfo files that differ in one byte: the second marks
// two bits of its BIT STRING unused, so the key inside is not whole octets.
TEST(KeyVectorFiles, PublicKeyInAMalformedBitString) {
  const fs::path V = VectorsFolder();
  if (V.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  TScKey Good, Bad;
  Good.ImportOpenSSLPublic(ReadFileBytes(V / "DER_Serialization/dsa_public_key.der"), true);
  EXPECT_TRUE(Good.Ready());
  Bad.ImportOpenSSLPublic(ReadFileBytes(V / "DER_Serialization/dsa_public_key_invalid_bit_string.der"), true);
  EXPECT_FALSE(Bad.Ready());
}

}  // namespace

namespace {

// An RSASSA-PSS private key (RFC 4055) holds an ordinary RSAPrivateKey: it
// is read as an RSA key, with or without PSS parameters. Its narrower use
// is the certificate's to tell (TScCertificate::HasPssKey).
TEST(KeyVectorFiles, RsaPssPrivateKeysAreReadAsRsaKeys) {
  const fs::path V = VectorsFolder();
  if (V.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  for (const char* File : {"PKCS8/rsa_pss_2048.pem", "PKCS8/rsa_pss_2048_hash.pem",
                           "PKCS8/rsa_pss_2048_hash_mask.pem", "PKCS8/rsa_pss_2048_hash_mask_diff.pem",
                           "PKCS8/rsa_pss_2048_hash_mask_salt.pem"}) {
    SCOPED_TRACE(File);
    TScKey K;
    ImportByRoute(K, ReadFileBytes(V / File), "", rtImportFrom);
    ASSERT_TRUE(K.Ready());
    EXPECT_EQ(K.Algorithm(), aaRSA);
    EXPECT_EQ(K.BitCount(), 2048);
    EXPECT_TRUE(K.IsPrivate());
  }
}

}  // namespace
