// Known-answer tests: the NIST CAVP byte-oriented SHA files (short, long and
// Monte Carlo), the BLAKE2b and MD5 files as shipped by Debian's
// python3-cryptography-vectors (read at run time; skipped when absent), and
// the examples printed in RFC 1319 (MD2) and RFC 1320 (MD4).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "common/VectorFiles.h"
#include "crypto/CRHash.h"
#include "crypto/HashAccel.h"

namespace {

using namespace ax;
namespace fs = std::filesystem;

using hashtest::AccelModes;
using hashtest::AccelScope;
using testtools::HexOf;

#define REQUIRE_VECTORS(Dir)                                                   \
  const fs::path Dir = testtools::CryptographyVectors("hashes");               \
  if (Dir.empty())                                                             \
  GTEST_SKIP() << "python3-cryptography-vectors is not installed "             \
                  "(no hashes folder under /usr/lib/python3/dist-packages/"    \
                  "cryptography_vectors)"

// Checks every Len/Msg/MD record of a file, whole and in two pieces.
void CheckMessageFile(const THashAlgorithmClass& Cls, const fs::path& P) {
  ASSERT_TRUE(fs::exists(P)) << P;
  const auto Recs = testtools::ReadVectorRecords(P);
  int Checked = 0;
  Ref<THashAlgorithm> H = Cls.Create();
  for (const auto& R : Recs) {
    if (!R.Has("LEN") || !R.Has("MSG") || !R.Has("MD")) continue;
    const int64_t Bits = std::stoll(R.Get("LEN"));
    ASSERT_EQ(Bits % 8, 0);
    TBytes Msg = R.Bytes("MSG");
    Msg.resize(static_cast<size_t>(Bits / 8));  // "Msg = 00" stands for the empty message
    SCOPED_TRACE(P.filename().string() + " Len = " + R.Get("LEN"));
    EXPECT_EQ(HexOf(H->ComputeHash(Msg)), R.Get("MD"));
    const int32_t Half = static_cast<int32_t>(Msg.size() / 3);
    H->TransformBlock(Msg, 0, Half);
    H->TransformFinalBlock(Msg, Half, static_cast<int32_t>(Msg.size()) - Half);
    EXPECT_EQ(HexOf(H->Hash), R.Get("MD"));
    H->Initialize();
    ++Checked;
  }
  EXPECT_GT(Checked, 0) << "no records read from " << P;
}

// The CAVP Monte Carlo test for SHA-1 and SHA-2: each checkpoint is reached
// by 1000 chained hashes of three concatenated previous digests.
void CheckMonteFile(const THashAlgorithmClass& Cls, const fs::path& P) {
  ASSERT_TRUE(fs::exists(P)) << P;
  const auto Recs = testtools::ReadVectorRecords(P);
  TBytes Seed;
  Ref<THashAlgorithm> H = Cls.Create();
  int Checked = 0;
  for (const auto& R : Recs) {
    if (R.Has("SEED")) {
      Seed = R.Bytes("SEED");
      continue;
    }
    if (!R.Has("COUNT") || !R.Has("MD")) continue;
    ASSERT_FALSE(Seed.empty());
    TBytes Md[3] = {Seed, Seed, Seed};
    for (int I = 3; I < 1003; ++I) {
      TBytes M = Md[0];
      M.insert(M.end(), Md[1].begin(), Md[1].end());
      M.insert(M.end(), Md[2].begin(), Md[2].end());
      Md[0] = std::move(Md[1]);
      Md[1] = std::move(Md[2]);
      Md[2] = H->ComputeHash(M);
    }
    Seed = Md[2];
    ASSERT_EQ(HexOf(Seed), R.Get("MD")) << P.filename() << " COUNT = " << R.Get("COUNT");
    ++Checked;
  }
  EXPECT_EQ(Checked, 100);
}

struct ShaFamily {
  const char* Prefix;
  const char* Folder;
  THashAlgorithmClass (*Cls)();
};

const ShaFamily kShaFiles[] = {
    {"SHA1", "SHA1", [] { return HashClassOf<THash_SHA1>(); }},
    {"SHA224", "SHA2", [] { return HashClassOf<THash_SHA2_224>(); }},
    {"SHA256", "SHA2", [] { return HashClassOf<THash_SHA2_256>(); }},
    {"SHA384", "SHA2", [] { return HashClassOf<THash_SHA2_384>(); }},
    {"SHA512", "SHA2", [] { return HashClassOf<THash_SHA2_512>(); }},
};

TEST(HashVectors, CavpShortAndLongMessages) {
  REQUIRE_VECTORS(Dir);
  for (bool Accel : AccelModes()) {
    AccelScope S(Accel);
    // Both code paths are really taken.
    ASSERT_EQ(GetHashBmi2(), Accel && HashBmi2Available());
    ASSERT_EQ(GetHashCpuAcceleration(), Accel && HashCpuAccelerationAvailable());
    for (const auto& F : kShaFiles) {
      SCOPED_TRACE(Accel ? "processor instructions" : "portable");
      for (const char* Kind : {"ShortMsg", "LongMsg"})
        CheckMessageFile(F.Cls(), Dir / F.Folder / (std::string(F.Prefix) + Kind + ".rsp"));
    }
  }
}

TEST(HashVectors, CavpMonteCarlo) {
  REQUIRE_VECTORS(Dir);
  for (bool Accel : AccelModes()) {
    AccelScope S(Accel);
    SCOPED_TRACE(Accel ? "processor instructions" : "portable");
    for (const auto& F : kShaFiles)
      CheckMonteFile(F.Cls(), Dir / F.Folder / (std::string(F.Prefix) + "Monte.rsp"));
  }
}

TEST(HashVectors, Blake2bAndMd5Files) {
  REQUIRE_VECTORS(Dir);
  CheckMessageFile(HashClassOf<THash_Blake2b>(), Dir / "blake2" / "blake2b.txt");
  CheckMessageFile(HashClassOf<THash_MD5>(), Dir / "MD5" / "rfc-1321.txt");
}

// The test suites printed in the RFCs (MD5's is checked from the file above).
TEST(HashVectors, RfcMd2Md4Md5Examples) {
  const char* Msgs[] = {
      "", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  const char* Md2[] = {"8350e5a3e24c153df2275c9f80692773", "32ec01ec4a6dac72c0ab96fb34c0b5d1",
                       "da853b0d3f88d99b30283a69e6ded6bb", "ab4f496bfb2a530b219ff33031fe06b0",
                       "4e8ddff3650292ab5a4108c3aa47940b", "da33def2a42df13975352846c30338cd",
                       "d5976f79d83d3a0dc9806c3c66f3efd8"};
  const char* Md4[] = {"31d6cfe0d16ae931b73c59d7e0c089c0", "bde52cb31de33e46245e05fbdbd6fb24",
                       "a448017aaf21d8525fc10ae87aa6729d", "d9130a8164549fe818874806e1c7014b",
                       "d79e1c308aa5bbcdeea8ed63df412da9", "043f8582f241db351ce627e153e7f0e4",
                       "e33b4ddc9c38f2199c3e7b164fcc0536"};
  const char* Md5[] = {"d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
                       "900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
                       "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
                       "57edf4a22be3c955ac49da2e2107b67a"};
  auto H2 = MakeRef<THash_MD2>();
  auto H4 = MakeRef<THash_MD4>();
  auto H5 = MakeRef<THash_MD5>();
  for (size_t I = 0; I < std::size(Msgs); ++I) {
    const std::string S = Msgs[I];
    const TBytes M(S.begin(), S.end());
    SCOPED_TRACE("\"" + S + "\"");
    EXPECT_EQ(HexOf(H2->ComputeHash(M)), Md2[I]);
    EXPECT_EQ(HexOf(H4->ComputeHash(M)), Md4[I]);
    EXPECT_EQ(HexOf(H5->ComputeHash(M)), Md5[I]);
    // Byte by byte: MD2's 16-byte blocks fill one byte at a time.
    for (int32_t K = 0; K < static_cast<int32_t>(M.size()); ++K) H2->TransformBlock(M, K, 1);
    H2->TransformFinalBlock(TBytes(), 0, 0);
    EXPECT_EQ(HexOf(H2->Hash), Md2[I]);
    H2->Initialize();
  }
}

}  // namespace
