#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/FreedMemoryWatch.h"
#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "security/keys/ScTOTP.h"

using namespace ax;
using testtools::MessageOf;
using testtools::RunCommand;
using testtools::TFreedMemoryWatch;
using testtools::SplitLines;

namespace {

// The RFC 6238 keys in Base32: 20, 32 and 64 bytes of "1234567890..." .
const char* const kSha1Key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const char* const kSha256Key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";
const char* const kSha512Key =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBV"
    "GY3TQOJQGEZDGNA=";

struct TVector {
  int64_t Time;
  int32_t Sha1, Sha256, Sha512;
};

// RFC 6238 appendix B: period 30, 8 digits.
const TVector kVectors[] = {
    {59, 94287082, 46119246, 90693936},
    {1111111109, 7081804, 68084774, 25091201},
    {1111111111, 14050471, 67062674, 99943326},
    {1234567890, 89005924, 91819424, 93441116},
    {2000000000, 69279037, 90698825, 38618901},
    {20000000000, 65353130, 77737706, 47863826},
};

TEST(TOTP, Rfc6238Vectors) {
  for (const TVector& V : kVectors) {
    SCOPED_TRACE(V.Time);
    EXPECT_EQ(TTOTPToken::GenerateCodeAt(kSha1Key, 30, 8, haSHA1, V.Time), V.Sha1);
    EXPECT_EQ(TTOTPToken::GenerateCodeAt(kSha256Key, 30, 8, haSHA2_256, V.Time), V.Sha256);
    EXPECT_EQ(TTOTPToken::GenerateCodeAt(kSha512Key, 30, 8, haSHA2_512, V.Time), V.Sha512);
  }
}

TEST(TOTP, FewerDigitsKeepTheLastOnes) {
  for (const TVector& V : kVectors) {
    EXPECT_EQ(TTOTPToken::GenerateCodeAt(kSha1Key, 30, 6, haSHA1, V.Time), V.Sha1 % 1000000);
    EXPECT_EQ(TTOTPToken::GenerateCodeAt(kSha1Key, 30, 0, haSHA1, V.Time), 0);
  }
  // The whole 31-bit value mod 10^9.
  EXPECT_EQ(TTOTPToken::GenerateCodeAt(kSha1Key, 30, 9, haSHA1, 59) % 100000000, 94287082);
}

// Secrets are shown in lower case and in groups by many apps; both decode to
// the same key.
TEST(TOTP, LowerCaseAndGroupedSecrets) {
  EXPECT_EQ(TTOTPToken::GenerateCodeAt("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 30, 8, haSHA1, 59),
            94287082);
  EXPECT_EQ(TTOTPToken::GenerateCodeAt("gezd gnbv gy3t qojq GEZD GNBV GY3T QOJQ", 30, 8, haSHA1,
                                       1234567890),
            89005924);
}

TEST(TOTP, SamePeriodSameCode) {
  EXPECT_EQ(TTOTPToken::GenerateCodeAt(kSha1Key, 30, 8, haSHA1, 60),
            TTOTPToken::GenerateCodeAt(kSha1Key, 30, 8, haSHA1, 89));
  EXPECT_NE(TTOTPToken::GenerateCodeAt(kSha1Key, 30, 8, haSHA1, 89),
            TTOTPToken::GenerateCodeAt(kSha1Key, 30, 8, haSHA1, 90));
  // The clock-driven form reads the UTC clock: with a period of 2^30
  // seconds it gives the code of the current time.
  EXPECT_EQ(TTOTPToken::GenerateCode(kSha1Key, 1 << 30, 8, haSHA1),
            TTOTPToken::GenerateCodeAt(kSha1Key, 1 << 30, 8, haSHA1, GetUTCUnixTime()));
}

// The secret's folded text and the key decoded from it are wiped before
// their memory is let go, also when the hash is refused after the key is
// made.
TEST(TOTP, LeavesNoSecretInFreedMemory) {
  // 16 key bytes; the text in lower case, so that the folded copy is not the
  // caller's text.
  const std::vector<uint8_t> Key = {0x9c, 0x41, 0xe7, 0x03, 0x5d, 0xb2, 0x68, 0xfa,
                                    0x17, 0xc8, 0x2e, 0x90, 0x4b, 0xd6, 0x75, 0x0f};
  const std::string Secret = "tra6oa25wjupuf6if2iexvtvb4";
  const std::string Folded = "TRA6OA25WJUPUF6IF2IEXVTVB4";
  const std::vector<uint8_t> FoldedBytes(Folded.begin(), Folded.end());
  for (TScHashAlgorithm Hash : {haSHA1, haSHA2_512, haMD5}) {
    for (const std::vector<uint8_t>& Watched : {Key, FoldedBytes}) {
      TFreedMemoryWatch Watch(Watched);
      try {
        TTOTPToken::GenerateCodeAt(Secret, 30, 6, Hash, 1234567890);
      } catch (const EScError&) {
        // MD5's digest is too short for a code: refused after the key was decoded.
        EXPECT_EQ(Hash, haMD5);
      }
      EXPECT_EQ(Watch.SecretsFreed(), 0) << int(Hash) << (Watched == Key ? " key" : " folded text");
    }
  }
}

TEST(TOTP, RefusesBadArguments) {
  struct TCase {
    int32_t Period, Digits;
    TScHashAlgorithm Hash;
    const char* Message;
  };
  const TCase Cases[] = {
      {30, 10, haSHA1, "Invalid input arguments"},
      {30, -1, haSHA1, "Invalid input arguments"},
      {0, 6, haSHA1, "Invalid input arguments"},
      {-30, 6, haSHA1, "Invalid input arguments"},
      {30, 6, haMD5, "Invalid hash algorithm"},
      {30, 6, haNone, "Invalid hash algorithm"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Period * 100 + C.Digits);
    EXPECT_EQ(MessageOf<EScError>([&] {
                TTOTPToken::GenerateCodeAt(kSha1Key, C.Period, C.Digits, C.Hash, 59);
              }),
              C.Message);
  }
}

// A secret in which no Base32 character stands (empty, or only characters
// the decoder passes over) gives no key: its codes would be those of the
// empty key, which anyone can compute. It is refused; blanks and dashes
// between the characters of a real secret are still passed over.
TEST(TOTP, RefusesASecretThatGivesNoKey) {
  for (const char* Secret : {"", "!", " - ", "\x01\xff"}) {
    SCOPED_TRACE(Secret);
    EXPECT_EQ(MessageOf<EScError>([&] { TTOTPToken::GenerateCodeAt(Secret, 30, 6, haSHA1, 59); }),
              "Invalid input arguments");
  }
  EXPECT_EQ(TTOTPToken::GenerateCodeAt("GEZD-GNBV GY3T-QOJQ GEZD GNBV GY3T QOJQ", 30, 8, haSHA1, 59),
            94287082);
}

// Base32 (RFC 4648) without padding, upper or lower case.
std::string Base32(const std::vector<uint8_t>& Data, bool Lower) {
  const char* A = Lower ? "abcdefghijklmnopqrstuvwxyz234567" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string R;
  uint32_t Buffer = 0;
  int Bits = 0;
  for (uint8_t B : Data) {
    Buffer = (Buffer << 8) | B;
    Bits += 8;
    while (Bits >= 5) R += A[(Buffer >> (Bits -= 5)) & 31];
  }
  if (Bits > 0) R += A[(Buffer << (5 - Bits)) & 31];
  return R;
}

// Codes equal oathtool's for random secrets of several lengths, periods,
// digit counts, hashes and times (a fixed random start; set AX_TOTP_SEED to
// try others).
TEST(TOTP, EqualsOathtool) {
  if (!RunCommand("oathtool --version >/dev/null 2>&1").Ok()) GTEST_SKIP() << "oathtool is not installed";
  const char* Env = std::getenv("AX_TOTP_SEED");
  std::mt19937_64 Rng(Env ? std::strtoull(Env, nullptr, 10) : 6238);
  struct TCase {
    std::string Secret;
    int32_t Period, Digits;
    TScHashAlgorithm Hash;
    int64_t Time;
  };
  const std::pair<TScHashAlgorithm, const char*> Hashes[] = {
      {haSHA1, "sha1"}, {haSHA2_256, "sha256"}, {haSHA2_512, "sha512"}};
  const int32_t Periods[] = {15, 30, 60, 3600};
  const size_t Lengths[] = {10, 16, 20, 32, 64};
  std::vector<TCase> Cases;
  std::string Script;
  for (int i = 0; i < 48; ++i) {
    std::vector<uint8_t> Key(Lengths[Rng() % std::size(Lengths)]);
    for (uint8_t& B : Key) B = uint8_t(Rng());
    const auto& H = Hashes[i % 3];
    TCase C{Base32(Key, i % 2 == 1), Periods[Rng() % std::size(Periods)], int32_t(6 + Rng() % 3), H.first,
            int64_t(Rng() % (int64_t(1) << 33))};
    Script += "oathtool --totp=" + std::string(H.second) + " -b -d " + std::to_string(C.Digits) + " -s " +
              std::to_string(C.Period) + " -N @" + std::to_string(C.Time) + " " + C.Secret + "\n";
    Cases.push_back(C);
  }
  auto R = RunCommand("sh -c '" + Script + "' 2>&1");
  ASSERT_TRUE(R.Ok()) << R.Out;
  auto Want = SplitLines(R.Out);
  ASSERT_EQ(Want.size(), Cases.size());
  for (size_t i = 0; i < Cases.size(); ++i) {
    const TCase& C = Cases[i];
    SCOPED_TRACE(C.Secret + " at " + std::to_string(C.Time));
    EXPECT_EQ(TTOTPToken::GenerateCodeAt(C.Secret, C.Period, C.Digits, C.Hash, C.Time), std::stoi(Want[i]));
  }
}

}  // namespace
