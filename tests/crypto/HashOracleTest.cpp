// Cross-checks of every digest against independent implementations: a golden
// table computed by Python's hashlib (tests/crypto/gen/hash_golden.py) over
// lengths around every block boundary, fed whole, byte by byte and in uneven
// pieces; and, at run time, `openssl dgst` over larger random messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRHash.h"
#include "crypto/HashAccel.h"

namespace {

using namespace ax;
using hashtest::AccelModes;
using hashtest::AccelScope;
using testtools::HexOf;

struct HashGoldenCase {
  const char* Algo;
  uint64_t Seed;
  int32_t Length;
  const char* Digest;
};
struct Blake2bGoldenCase {
  int32_t OutLen;
  uint64_t KeySeed;
  int32_t KeyLen;
  uint64_t MsgSeed;
  int32_t MsgLen;
  const char* Digest;
};
#include "crypto/HashGolden.inc"

// The generator's message: see hash_golden.py.
TBytes GoldenMessage(uint64_t Seed, int32_t Length) {
  TBytes R(static_cast<size_t>(Length));
  uint64_t X = Seed;
  for (auto& B : R) {
    X = X * 6364136223846793005ull + 1442695040888963407ull;
    B = static_cast<uint8_t>(X >> 56);
  }
  return R;
}

THashAlgorithmClass ClassByName(const std::string& N) {
  if (N == "MD2") return HashClassOf<THash_MD2>();
  if (N == "MD4") return HashClassOf<THash_MD4>();
  if (N == "MD5") return HashClassOf<THash_MD5>();
  if (N == "SHA1") return HashClassOf<THash_SHA1>();
  if (N == "SHA224") return HashClassOf<THash_SHA2_224>();
  if (N == "SHA256") return HashClassOf<THash_SHA2_256>();
  if (N == "SHA384") return HashClassOf<THash_SHA2_384>();
  if (N == "SHA512") return HashClassOf<THash_SHA2_512>();
  if (N == "BLAKE2B") return HashClassOf<THash_Blake2b>();
  return {};
}

// Feeds Msg in pieces of random sizes (0 to MaxPiece) through TransformBlock,
// finishing with a random last piece; returns Hash.
TBytes HashInPieces(THashAlgorithm& H, const TBytes& Msg, std::mt19937& Rng,
                    int32_t MaxPiece) {
  H.Initialize();
  int32_t Pos = 0;
  const int32_t N = static_cast<int32_t>(Msg.size());
  std::uniform_int_distribution<int32_t> Piece(0, MaxPiece);
  while (true) {
    int32_t Len = std::min(Piece(Rng), N - Pos);
    if (Pos + Len == N) {
      H.TransformFinalBlock(Msg, Pos, Len);
      return H.Hash;
    }
    H.TransformBlock(Msg, Pos, Len);
    Pos += Len;
  }
}

TEST(HashOracle, GoldenTableWholeBytewiseAndInPieces) {
  std::mt19937 Rng(20240611);
  for (bool Accel : AccelModes()) {
    AccelScope S(Accel);
    for (const auto& C : kHashGolden) {
      SCOPED_TRACE(std::string(C.Algo) + " length " + std::to_string(C.Length) +
                   (Accel ? " (processor instructions)" : " (portable)"));
      auto Cls = ClassByName(C.Algo);
      ASSERT_TRUE(Cls);
      Ref<THashAlgorithm> H = Cls.Create();
      const TBytes Msg = GoldenMessage(C.Seed, C.Length);
      EXPECT_EQ(HexOf(H->ComputeHash(Msg)), C.Digest);
      EXPECT_EQ(HexOf(HashInPieces(*H, Msg, Rng, 7)), C.Digest);
      EXPECT_EQ(HexOf(HashInPieces(*H, Msg, Rng, 300)), C.Digest);
      if (C.Length <= 600) {
        H->Initialize();
        for (int32_t I = 0; I < C.Length; ++I) H->TransformBlock(Msg, I, 1);
        H->TransformFinalBlock(TBytes(), 0, 0);
        EXPECT_EQ(HexOf(H->Hash), C.Digest);
      }
      // A range inside a larger array hashes only that range. (A final block
      // leaves the state used up: start afresh.)
      H->Initialize();
      TBytes Padded(3, 0xEE);
      Padded.insert(Padded.end(), Msg.begin(), Msg.end());
      Padded.insert(Padded.end(), 5, 0xEE);
      EXPECT_EQ(HexOf(H->ComputeHashRange(Padded, 3, C.Length)), C.Digest);
    }
  }
}

TEST(HashOracle, Blake2bKeyedAndShortened) {
  std::mt19937 Rng(77);
  for (const auto& C : kBlake2bGolden) {
    SCOPED_TRACE("out " + std::to_string(C.OutLen) + " key " +
                 std::to_string(C.KeyLen) + " msg " + std::to_string(C.MsgLen));
    auto H = MakeRef<THash_Blake2b>();
    const TBytes Key = GoldenMessage(C.KeySeed, C.KeyLen);
    const TBytes Msg = GoldenMessage(C.MsgSeed, C.MsgLen);
    H->SetHashSize(C.OutLen);
    H->SetKey(Key);
    H->TransformFinalBlock(Msg, 0, C.MsgLen);
    EXPECT_EQ(HexOf(H->Hash), C.Digest);
    // Pieces: the key block and the held-back last block must not shift.
    H->SetHashSize(C.OutLen);
    H->SetKey(Key);
    int32_t Pos = 0;
    std::uniform_int_distribution<int32_t> Piece(0, 130);
    while (Pos < C.MsgLen) {
      int32_t Len = std::min(Piece(Rng), C.MsgLen - Pos);
      H->TransformBlock(Msg, Pos, Len);
      Pos += Len;
    }
    H->TransformFinalBlock(TBytes(), 0, 0);
    EXPECT_EQ(HexOf(H->Hash), C.Digest);
    EXPECT_EQ(H->GetHashSize(), 64);
  }
}

TEST(HashOracle, OpensslDgstOnLargeRandomMessages) {
  if (!testtools::RunCommand("openssl version 2>/dev/null").Ok())
    GTEST_SKIP() << "the openssl command is not available";
  const struct {
    const char* Algo;
    const char* Option;
  } Algos[] = {{"MD4", "-md4 -provider legacy -provider default"},
               {"MD5", "-md5"},
               {"SHA1", "-sha1"},
               {"SHA224", "-sha224"},
               {"SHA256", "-sha256"},
               {"SHA384", "-sha384"},
               {"SHA512", "-sha512"},
               {"BLAKE2B", "-blake2b512"}};
  const auto Path = std::filesystem::temp_directory_path() /
                    ("ax_hash_oracle_" + std::to_string(::getpid()) + ".bin");
  std::mt19937_64 Rng(4242);
  std::mt19937 PieceRng(99);
  for (int32_t Len : {65'537, 300'007}) {
    TBytes Msg(static_cast<size_t>(Len));
    for (auto& B : Msg) B = static_cast<uint8_t>(Rng());
    {
      std::ofstream F(Path, std::ios::binary);
      F.write(reinterpret_cast<const char*>(Msg.data()), Len);
    }
    for (const auto& A : Algos) {
      const testtools::TCommandResult Dgst = testtools::RunCommand(
          std::string("openssl dgst ") + A.Option + " -r '" + Path.string() + "' 2>/dev/null");
      if (!Dgst.Ok()) {
        ADD_FAILURE() << "openssl dgst " << A.Option << " failed";
        continue;
      }
      const std::string Expected = Dgst.Out.substr(0, Dgst.Out.find(' '));
      for (bool Accel : AccelModes()) {
        AccelScope S(Accel);
        SCOPED_TRACE(std::string(A.Algo) + " " + std::to_string(Len));
        Ref<THashAlgorithm> H = ClassByName(A.Algo).Create();
        EXPECT_EQ(HexOf(H->ComputeHash(Msg)), Expected);
        EXPECT_EQ(HexOf(HashInPieces(*H, Msg, PieceRng, 5000)), Expected);
      }
    }
  }
  std::filesystem::remove(Path);
}

}  // namespace
