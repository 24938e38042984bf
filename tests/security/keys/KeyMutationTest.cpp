// Mutated key files fed to ImportFrom: every outcome is a ready key or the
// library's error (a std::exception); nothing else escapes and nothing reads
// out of bounds. Bytes of the files and bytes of their decoded bodies are
// edited. The random start is fixed; set KEY_MUTATION_SEED and KEY_MUTATION_ROUNDS
// to explore further.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/ByteMutation.h"
#include "common/TestTools.h"
#include "common/VectorFiles.h"
#include "crypto/CRBase64.h"
#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"

namespace {

using namespace ax;
using keytest::EnvOr;
using keytest::ReadFileText;
using testtools::MutateBytes;

// Splits armour into the lines before the body, the body's bytes and the rest.
bool SplitArmour(const std::string& Text, std::string& Head, TBytes& Body, std::string& Tail) {
  size_t Begin = Text.find("-----BEGIN");
  if (Begin == std::string::npos) return false;
  size_t BodyStart = Text.find('\n', Begin);
  size_t End = Text.find("-----END", BodyStart);
  if (BodyStart == std::string::npos || End == std::string::npos) return false;
  Head = Text.substr(0, BodyStart + 1);
  std::string B64;
  for (size_t i = BodyStart + 1; i < End; ++i)
    if (!std::isspace(uint8_t(Text[i]))) B64 += Text[i];
  Body = TBase64::Decode(TBytes(B64.begin(), B64.end()));
  Tail = Text.substr(End);
  return true;
}

// True when the import ended in a ready key or a std::exception.
bool ImportsCleanly(const std::string& Text) {
  TScKey K;
  TMemoryStream S;
  if (!Text.empty()) S.WriteBuffer(Text.data(), int64_t(Text.size()));
  S.SetPosition(0);
  try {
    // No password: encrypted files stop before their key derivation.
    K.ImportFrom(&S, "");
    return K.Ready();
  } catch (const std::exception&) {
    return !K.Ready();
  }
}

TEST(KeyMutation, MutatedKeyFilesFailCleanly) {
  const auto Dir = testtools::CryptographyVectors("asymmetric");
  if (Dir.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  const char* const Seeds[] = {
      "PEM_Serialization/ec_private_key.pem", "PEM_Serialization/rsa_public_key.pem",
      "PEM_Serialization/dsa_public_key.pem", "Traditional_OpenSSL_Serialization/testrsa.pem",
      "PKCS8/unenc-dsa-pkcs8.pem",            "OpenSSH/ed25519-nopsw.key",
      "OpenSSH/ecdsa-nopsw.key",              "OpenSSH/rsa-nopsw.key",
      "OpenSSH/rsa-nopsw.key.pub",            "PKCS8/ec_private_key_encrypted.pem",
  };
  std::mt19937_64 Rng(EnvOr("KEY_MUTATION_SEED", 0x5EED'2026));
  const uint64_t Rounds = EnvOr("KEY_MUTATION_ROUNDS", 150);
  int Used = 0;
  for (const char* Seed : Seeds) {
    const std::string Original = ReadFileText(Dir / Seed);
    if (Original.empty()) continue;
    ++Used;
    ASSERT_TRUE(ImportsCleanly(Original)) << Seed;
    std::string Head, Tail;
    TBytes Body;
    const bool Armoured = SplitArmour(Original, Head, Body, Tail);
    for (uint64_t R = 0; R < Rounds; ++R) {
      std::string Text;
      if (Armoured && Rng() % 2) {
        TBytes M = Body;
        MutateBytes(M, Rng);
        const TBytes B64 = TBase64::Encode(M);
        Text = Head + std::string(B64.begin(), B64.end()) + "\n" + Tail;
      } else {
        TBytes M(Original.begin(), Original.end());
        MutateBytes(M, Rng);
        Text.assign(M.begin(), M.end());
      }
      ASSERT_TRUE(ImportsCleanly(Text)) << Seed << " round " << R;
    }
    // The body alone as DER.
    if (Armoured)
      for (uint64_t R = 0; R < Rounds / 2; ++R) {
        TBytes M = Body;
        MutateBytes(M, Rng);
        ASSERT_TRUE(ImportsCleanly(std::string(M.begin(), M.end()))) << Seed << " der round " << R;
      }
  }
  EXPECT_GT(Used, 0);
}

// Encrypted OpenSSH key files read with their password, the encrypted
// section and the tag of the authenticated ciphers mutated: a wrong tag, a
// cut section or a garbled one ends in the library's error. (The KDF options
// stay whole: a mutated round count could ask for hours of bcrypt.)
TEST(KeyMutation, MutatedEncryptedOpenSSHSections) {
  testtools::TTempDir Dir;
  const std::string D = Dir.Path().string();
  const char* const Ciphers[] = {"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"};
  std::mt19937_64 Rng(EnvOr("KEY_MUTATION_SEED", 0x5EED'2026));
  const uint64_t Rounds = EnvOr("KEY_MUTATION_ROUNDS", 150) / 5;
  for (const char* Cipher : Ciphers) {
    SCOPED_TRACE(Cipher);
    ASSERT_TRUE(testtools::RunCommand("ssh-keygen -q -t ecdsa -N pw -Z " + std::string(Cipher) + " -f " + D +
                                      "/k >/dev/null 2>&1 && mv " + D + "/k " + D + "/" + Cipher + " && rm " + D +
                                      "/k.pub")
                    .Ok());
    const std::string Original = ReadFileText(D + "/" + Cipher);
    std::string Head, Tail;
    TBytes Body;
    ASSERT_TRUE(SplitArmour(Original, Head, Body, Tail));
    // The private section is the last string of the body (and the tag after
    // it): mutate only the last 120 bytes.
    ASSERT_GT(Body.size(), 200u);
    const size_t Keep = Body.size() - 120;
    for (uint64_t R = 0; R < Rounds; ++R) {
      TBytes Section(Body.begin() + std::ptrdiff_t(Keep), Body.end());
      MutateBytes(Section, Rng);
      TBytes M(Body.begin(), Body.begin() + std::ptrdiff_t(Keep));
      M.insert(M.end(), Section.begin(), Section.end());
      const TBytes B64 = TBase64::Encode(M);
      const std::string Text = Head + std::string(B64.begin(), B64.end()) + "\n" + Tail;
      TScKey K;
      TMemoryStream S;
      S.WriteBuffer(Text.data(), int64_t(Text.size()));
      S.SetPosition(0);
      try {
        K.ImportFrom(&S, "pw");
      } catch (const EScError&) {
        EXPECT_FALSE(K.Ready());
        continue;
      } catch (const std::exception& E) {
        ADD_FAILURE() << "round " << R << ": not the library's error: " << E.what();
        continue;
      }
      // A change that left the key readable (padding only) still gives a key.
      EXPECT_TRUE(K.Ready()) << "round " << R;
    }
  }
}

}  // namespace
