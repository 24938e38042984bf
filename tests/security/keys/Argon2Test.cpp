#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "common/TestTools.h"
#include "core/CRClasses.h"
#include "crypto/CRCipher.h"
#include "security/keys/ScArgon2.h"

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;
using testtools::MessageOf;

namespace {

std::unique_ptr<TArgon2> MakeArgon2(const std::string& Variant, int32_t HashLength) {
  if (Variant == "d") return std::make_unique<TArgon2d>(HashLength);
  if (Variant == "i") return std::make_unique<TArgon2i>(HashLength);
  return std::make_unique<TArgon2id>(HashLength);
}

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }

struct TRfcCase {
  const char* Variant;
  const char* Tag;
};

// RFC 9106 section 5: 32 KiB, 3 passes, 4 lanes, 32-byte tag, password 32 x
// 0x01, salt 16 x 0x02, secret 8 x 0x03, associated data 12 x 0x04.
TEST(Argon2, Rfc9106Vectors) {
  const TRfcCase Cases[] = {
      {"d", "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
      {"i", "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
      {"id", "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
  };
  // Through the portable compression function and, where the processor has
  // them, the vector one.
  const bool Saved = SetCipherAcceleration(false);
  for (bool Vector : {false, true}) {
    for (const TRfcCase& C : Cases) {
      SetCipherAcceleration(Vector);
      SCOPED_TRACE(std::string(C.Variant) + (Vector ? ", vector" : ", portable"));
      auto A = MakeArgon2(C.Variant, 32);
      A->DegreeOfParallelism = 4;
      A->MemorySize = 32;
      A->Iterations = 3;
      A->Salt = TBytes(16, 0x02);
      A->Secret = TBytes(8, 0x03);
      A->AssociatedData = TBytes(12, 0x04);
      TBytes Tag;
      A->ComputeHash(Tag, TBytes(32, 0x01));
      EXPECT_EQ(HexOf(Tag), C.Tag);
    }
  }
  SetCipherAcceleration(Saved);
}

struct TGoldenCase {
  const char* Variant;
  int32_t Passes, KiB, Lanes, TagBytes;
  const char* Password;
  const char* Salt;
  const char* Tag;
};

// Tags made by the argon2 command (see gen/argon2_golden.py).
TEST(Argon2, MatchesReferenceCommand) {
  const TGoldenCase Cases[] = {
#include "security/keys/Argon2Golden.inc"
  };
  for (const TGoldenCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Variant) + " t=" + std::to_string(C.Passes) + " m=" +
                 std::to_string(C.KiB) + " p=" + std::to_string(C.Lanes) + " T=" +
                 std::to_string(C.TagBytes));
    auto A = MakeArgon2(C.Variant, C.TagBytes);
    A->DegreeOfParallelism = C.Lanes;
    A->MemorySize = C.KiB;
    A->Iterations = C.Passes;
    A->Salt = Text(C.Salt);
    TBytes Tag;
    A->ComputeHash(Tag, Text(C.Password));
    EXPECT_EQ(HexOf(Tag), C.Tag);
  }
}

TEST(Argon2, RefusesParametersOutsideTheirRange) {
  struct TCase {
    int32_t HashLength, Iterations, MemorySize, Lanes;
    const char* Message;
  };
  const TCase Cases[] = {
      {1025, 1, 8, 1, "Current implementation of Argon2 only supports generating up to 1024 bytes"},
      {32, 0, 8, 1, "Cannot perform an Argon2 Hash with out at least 1 iteration"},
      {32, 1, 3, 1, "Argon2 requires a minimum of 4kB of memory (MemorySize >= 4)"},
      {32, 1, -8, 1, "Argon2 requires a minimum of 4kB of memory (MemorySize >= 4)"},
      {32, 1, 8, 0, "Argon2 requires at least 1 thread (DegreeOfParallelism)"},
      {32, 1, 4, 2, "Memory should be enough to provide at least 4 blocks per DegreeOfParallelism"},
      {32, 1, 7, 2, "Memory should be enough to provide at least 4 blocks per DegreeOfParallelism"},
  };
  for (const TCase& C : Cases) {
    TArgon2i A(C.HashLength);
    A.Iterations = C.Iterations;
    A.MemorySize = C.MemorySize;
    A.DegreeOfParallelism = C.Lanes;
    A.Salt = Text("saltsalt");
    EXPECT_EQ(MessageOf<InvalidOperationException>([&] {
                TBytes Tag;
                A.ComputeHash(Tag, Text("pw"));
              }),
              C.Message);
  }
}

// Memory is rounded down to a multiple of 4 lanes and stays so; the lanes
// start from zero on every hash, so a reused object repeats its tags.
TEST(Argon2, RoundsMemoryAndRepeatsTagsWhenReused) {
  TArgon2d A(32);
  A.Iterations = 2;
  A.MemorySize = 10;
  A.DegreeOfParallelism = 2;
  A.Salt = Text("saltsalt");
  TBytes First, Other, Again;
  A.ComputeHash(First, Text("one"));
  EXPECT_EQ(A.MemorySize, 8);
  ASSERT_EQ(A.Lanes().size(), 2u);
  EXPECT_EQ(A.Lanes()[0].size(), 4u);
  // No block derived from the password is left in memory after the hash.
  for (const TArgon2Lane& L : A.Lanes())
    for (const TArgon2Block& B : L)
      for (uint64_t W : B) ASSERT_EQ(W, 0u);
  A.ComputeHash(Other, Text("two"));
  EXPECT_NE(Other, First);
  // The first hash pre-hashed m = 10, the later ones m = 8.
  TArgon2d Fresh(32);
  Fresh.Iterations = 2;
  Fresh.MemorySize = 8;
  Fresh.DegreeOfParallelism = 2;
  Fresh.Salt = Text("saltsalt");
  TBytes FreshTag;
  Fresh.ComputeHash(FreshTag, Text("one"));
  EXPECT_NE(FreshTag, First);
  A.ComputeHash(Again, Text("one"));
  EXPECT_EQ(Again, FreshTag);
}

// The compression function in vector registers against the portable one, on
// seeded random blocks (ACCESS_CPU_PATHS_SEED overrides the seed).
class TArgon2Access : public TArgon2id {
 public:
  using TArgon2id::TArgon2id;
  using TArgon2::FillBlock;
};

TEST(Argon2, VectorCompressionMatchesThePortableOne) {
  if (!CipherAccelerationAvailable()) GTEST_SKIP() << "no processor-specific code here";
  const char* S = std::getenv("ACCESS_CPU_PATHS_SEED");
  const uint32_t Seed = S && *S ? uint32_t(std::strtoul(S, nullptr, 0)) : 20261213u;
  std::mt19937_64 Rng(Seed);
  const bool Saved = SetCipherAcceleration(true);
  for (int Round = 0; Round < 50; ++Round) {
    TArgon2Block Prev, Ref, Out;
    for (auto* B : {&Prev, &Ref, &Out})
      for (auto& W : *B) W = Rng();
    // Round 0 starts from a zero block, as the first pass does.
    if (Round == 0) Out.fill(0);
    TArgon2Block Got[2] = {Out, Out};
    for (bool On : {false, true}) {
      SetCipherAcceleration(On);
      TArgon2Access::FillBlock(Got[On], Prev, Ref);
    }
    EXPECT_EQ(Got[1], Got[0]) << "round " << Round << ", seed " << Seed;
  }
  SetCipherAcceleration(Saved);
}

}  // namespace
