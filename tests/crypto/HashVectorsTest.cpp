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

#include "crypto/CRHash.h"

namespace {

using namespace ax;
namespace fs = std::filesystem;

fs::path VectorsDir() {
  for (const char* P : {"/usr/lib/python3/dist-packages/cryptography_vectors",
                        "/usr/share/python3-cryptography-vectors"})
    if (fs::is_directory(fs::path(P) / "hashes")) return fs::path(P) / "hashes";
  return {};
}

#define REQUIRE_VECTORS(Dir)                                                   \
  const fs::path Dir = VectorsDir();                                           \
  if (Dir.empty())                                                             \
  GTEST_SKIP() << "python3-cryptography-vectors is not installed "             \
                  "(no hashes folder under /usr/lib/python3/dist-packages/"    \
                  "cryptography_vectors)"

TBytes FromHex(const std::string& S) {
  TBytes R;
  for (size_t I = 0; I + 1 < S.size(); I += 2)
    R.push_back(static_cast<uint8_t>(std::stoi(S.substr(I, 2), nullptr, 16)));
  return R;
}

std::string Hex(const TBytes& B) {
  static const char* D = "0123456789abcdef";
  std::string S;
  for (uint8_t C : B) {
    S += D[C >> 4];
    S += D[C & 15];
  }
  return S;
}

std::string Trim(const std::string& S) {
  size_t A = S.find_first_not_of(" \t\r\n"), B = S.find_last_not_of(" \t\r\n");
  return A == std::string::npos ? std::string() : S.substr(A, B - A + 1);
}

// The "Key = Value" records of a response file, in order; a blank line ends a
// record.
std::vector<std::map<std::string, std::string>> ReadRecords(const fs::path& P) {
  std::vector<std::map<std::string, std::string>> R;
  std::ifstream F(P);
  std::map<std::string, std::string> Cur;
  std::string Line;
  auto Flush = [&] {
    if (!Cur.empty()) R.push_back(std::move(Cur));
    Cur.clear();
  };
  while (std::getline(F, Line)) {
    Line = Trim(Line);
    if (Line.empty()) {
      Flush();
      continue;
    }
    if (Line[0] == '#' || Line[0] == '[') continue;
    auto Eq = Line.find('=');
    if (Eq == std::string::npos) continue;
    Cur[Trim(Line.substr(0, Eq))] = Trim(Line.substr(Eq + 1));
  }
  Flush();
  return R;
}

// The settings of the processor switches (SHA instructions for SHA-1 and
// SHA-224/256, BMI2 for SHA-384/512) to run under: the portable code always,
// the processor's instructions where present.
std::vector<bool> AccelModes() {
  std::vector<bool> M{false};
  if (HashCpuAccelerationAvailable() || HashBmi2Available()) M.push_back(true);
  return M;
}

struct AccelScope {
  bool Saved = GetHashCpuAcceleration();
  bool SavedBmi2 = GetHashBmi2();
  explicit AccelScope(bool On) {
    SetHashCpuAcceleration(On);
    SetHashBmi2(On);
  }
  ~AccelScope() {
    SetHashCpuAcceleration(Saved);
    SetHashBmi2(SavedBmi2);
  }
};

// Checks every Len/Msg/MD record of a file, whole and in two pieces.
void CheckMessageFile(const THashAlgorithmClass& Cls, const fs::path& P) {
  ASSERT_TRUE(fs::exists(P)) << P;
  auto Recs = ReadRecords(P);
  int Checked = 0;
  Ref<THashAlgorithm> H = Cls.Create();
  for (auto& R : Recs) {
    if (!R.count("Len") || !R.count("Msg") || !R.count("MD")) continue;
    const int64_t Bits = std::stoll(R["Len"]);
    ASSERT_EQ(Bits % 8, 0);
    TBytes Msg = FromHex(R["Msg"]);
    Msg.resize(static_cast<size_t>(Bits / 8));  // "Msg = 00" stands for the empty message
    SCOPED_TRACE(P.filename().string() + " Len = " + R["Len"]);
    EXPECT_EQ(Hex(H->ComputeHash(Msg)), R["MD"]);
    const int32_t Half = static_cast<int32_t>(Msg.size() / 3);
    H->TransformBlock(Msg, 0, Half);
    H->TransformFinalBlock(Msg, Half, static_cast<int32_t>(Msg.size()) - Half);
    EXPECT_EQ(Hex(H->Hash), R["MD"]);
    H->Initialize();
    ++Checked;
  }
  EXPECT_GT(Checked, 0) << "no records read from " << P;
}

// The CAVP Monte Carlo test for SHA-1 and SHA-2: each checkpoint is reached
// by 1000 chained hashes of three concatenated previous digests.
void CheckMonteFile(const THashAlgorithmClass& Cls, const fs::path& P) {
  ASSERT_TRUE(fs::exists(P)) << P;
  auto Recs = ReadRecords(P);
  TBytes Seed;
  Ref<THashAlgorithm> H = Cls.Create();
  int Checked = 0;
  for (auto& R : Recs) {
    if (R.count("Seed")) {
      Seed = FromHex(R["Seed"]);
      continue;
    }
    if (!R.count("COUNT") || !R.count("MD")) continue;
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
    ASSERT_EQ(Hex(Seed), R["MD"]) << P.filename() << " COUNT = " << R["COUNT"];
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
    EXPECT_EQ(Hex(H2->ComputeHash(M)), Md2[I]);
    EXPECT_EQ(Hex(H4->ComputeHash(M)), Md4[I]);
    EXPECT_EQ(Hex(H5->ComputeHash(M)), Md5[I]);
    // Byte by byte: MD2's 16-byte blocks fill one byte at a time.
    for (int32_t K = 0; K < static_cast<int32_t>(M.size()); ++K) H2->TransformBlock(M, K, 1);
    H2->TransformFinalBlock(TBytes(), 0, 0);
    EXPECT_EQ(Hex(H2->Hash), Md2[I]);
    H2->Initialize();
  }
}

}  // namespace
