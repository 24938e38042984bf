// Mutated certificates and CRLs fed to the decoder: every outcome is a
// decoded tree, a "does not fit" answer or the library's error; nothing else
// escapes and nothing reads out of bounds. The random start is fixed; set
// ASN1_MUTATION_SEED and ASN1_MUTATION_ROUNDS to explore further.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "common/VectorFiles.h"
#include "crypto/CRBase64.h"
#include "security/asn1/ASN1Walk.h"

namespace {

using namespace ax;

TBytes PemBody(const std::filesystem::path& File) {
  std::ifstream In(File);
  std::string Line, B64;
  bool Inside = false;
  while (std::getline(In, Line)) {
    if (Line.rfind("-----BEGIN", 0) == 0) {
      Inside = true;
      continue;
    }
    if (Line.rfind("-----END", 0) == 0) break;
    if (Inside) B64 += Line;
  }
  return TBase64::Decode(TBytes(B64.begin(), B64.end()));
}

uint64_t EnvOr(const char* Name, uint64_t Default) {
  const char* V = std::getenv(Name);
  return V ? std::strtoull(V, nullptr, 0) : Default;
}

TEST(ASN1Mutation, MutatedInputsFailCleanly) {
  const auto Dir = testtools::CryptographyVectors("x509");
  if (Dir.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  struct {
    const char* File;
    TScASN1Description Description;
  } Seeds[] = {
      {"cryptography.io.pem", asn1_CERTIFICATE_DESC},
      {"custom/crl_all_reasons.pem", asn1_CERTIFICATE_LIST_DESC},
      {"custom/san_wildcard_idna.pem", asn1_CERTIFICATE_DESC},
  };
  std::mt19937_64 Rng(EnvOr("ASN1_MUTATION_SEED", 0xA5A1'2026));
  const uint64_t Rounds = EnvOr("ASN1_MUTATION_ROUNDS", 300);
  int Used = 0;
  for (const auto& S : Seeds) {
    const TBytes Original = PemBody(Dir / S.File);
    if (Original.empty()) continue;
    ++Used;
    ASSERT_TRUE(asn1walk::DecodeAndWalk(S.Description, Original));
    for (uint64_t R = 0; R < Rounds; ++R) {
      TBytes M = Original;
      const int Edits = 1 + int(Rng() % 4);
      for (int E = 0; E < Edits && !M.empty(); ++E) {
        const size_t At = size_t(Rng() % M.size());
        switch (Rng() % 6) {
          case 0: M[At] ^= uint8_t(1 << (Rng() % 8)); break;
          case 1: M[At] = 0x80; break;                       // indefinite length
          case 2: M[At] = uint8_t(0x81 + Rng() % 9); break;  // long length forms
          case 3: M[At] = 0xFF; break;
          case 4: M.resize(At); break;                       // truncation
          default: M.insert(M.begin() + At, uint8_t(Rng())); break;
        }
      }
      const auto D = Rng() % 2 ? S.Description : TScASN1Description(Rng() % ScASN1DescriptionCount);
      ASSERT_TRUE(asn1walk::DecodeAndWalk(D, M)) << S.File << " round " << R;
    }
  }
  EXPECT_GT(Used, 0);
}

}  // namespace
