// IsProbablePrime against the Wycheproof primality file in the shared data
// folder: primes, small integers, Carmichael numbers, strong pseudoprimes to
// fixed bases and composites built to pass a Miller-Rabin round with
// probability near 1/4. The file is read at run time through Python's json
// module, which also turns each big-endian two's-complement value into
// decimal text; the test is skipped when the file or python3 is absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "crypto/CRBigInteger.h"

namespace {

using namespace ax;
namespace fs = std::filesystem;

struct TPrimalityCase {
  int Id = 0;
  std::string Result;  // "valid", "invalid" or "acceptable"
  std::string Value;   // decimal, with "-" when negative
  std::string Flags;
  std::string Comment;
};

// The cases of the file; DeclaredCount gets the file's numberOfTests.
std::vector<TPrimalityCase> ReadPrimalityFile(const fs::path& File, int& DeclaredCount) {
  std::vector<TPrimalityCase> R;
  DeclaredCount = -1;
  const std::string Cmd =
      "python3 -c \"import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "print(d['numberOfTests'])\n"
      "for g in d['testGroups']:\n"
      "  for t in g['tests']:\n"
      "    v=int.from_bytes(bytes.fromhex(t['value']),'big',signed=True)\n"
      "    print(t['tcId'],t['result'],v,','.join(t['flags']) or '-',t['comment'])\" '" +
      File.string() + "' 2>/dev/null";
  bool First = true;
  for (const std::string& Line : testtools::SplitLines(testtools::RunCommand(Cmd).Out)) {
    std::istringstream S(Line);
    if (First) {
      S >> DeclaredCount;
      First = false;
      continue;
    }
    TPrimalityCase C;
    S >> C.Id >> C.Result >> C.Value >> C.Flags;
    std::getline(S, C.Comment);
    R.push_back(std::move(C));
  }
  return R;
}

// A reproducible unit random generator for the witnesses (the system one is
// put back afterwards).
struct TSeededUnitRandom {
  explicit TSeededUnitRandom(uint64_t Seed) {
    auto State = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
    State->second.seed(Seed);
    SetBigIntegerRandom([State](uint8_t* Buf, size_t N) {
      std::lock_guard<std::mutex> G(State->first);
      for (size_t I = 0; I < N; ++I) Buf[I] = static_cast<uint8_t>(State->second() >> 56);
    });
  }
  ~TSeededUnitRandom() { SetBigIntegerRandom(BigIntegerSystemRandom); }
};

// Composites are tested with the 64 Miller-Rabin rounds the key generators
// ask for RSA primes: the worst-case composites of the file pass a single
// round with a chance near 1/4. A prime passes every round whatever their
// number, and each round on the file's 2000-bit-and-larger primes costs tens
// of milliseconds, so primes get a few rounds each.
constexpr int32_t kCompositeRounds = 64;
int32_t PrimeRounds(const TBigInteger& N) { return N.Abs().BitCount() <= 1024 ? 8 : 3; }

TEST(PrimalityWycheproof, EveryCase) {
  const fs::path File = testdata::SharedData() / "wycheproof" / "primality_test.json";
  if (!fs::exists(File)) GTEST_SKIP() << File << " not found";
  int Declared = -1;
  const auto Cases = ReadPrimalityFile(File, Declared);
  if (Cases.empty()) GTEST_SKIP() << "python3 could not read " << File;
  ASSERT_EQ(static_cast<int>(Cases.size()), Declared) << "cases read from " << File;

  TSeededUnitRandom Seeded(0x5eed'0109'2024ull);
  int Valid = 0, Invalid = 0, Acceptable = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE("tcId " + std::to_string(C.Id) + " [" + C.Flags + "]" + C.Comment);
    const TBigInteger N = TBigInteger::CreateFromString(C.Value, 10);
    ASSERT_EQ(N.ToString(), C.Value);
    const bool Prime =
        N.IsProbablePrime(C.Result == "invalid" ? kCompositeRounds : PrimeRounds(N));
    if (C.Result == "valid") {
      ++Valid;
      EXPECT_TRUE(Prime) << C.Value;
    } else if (C.Result == "invalid") {
      ++Invalid;
      EXPECT_FALSE(Prime) << C.Value;
    } else if (C.Result == "acceptable") {
      // The negatives of primes: either answer is allowed; this test looks
      // at the magnitude, so they are reported prime.
      ++Acceptable;
      EXPECT_TRUE(N.IsNegative()) << C.Value;
      EXPECT_TRUE(Prime) << C.Value;
    } else {
      ADD_FAILURE() << "unknown result \"" << C.Result << "\"";
    }
  }
  // Each kind of case is present, so none was silently misread.
  EXPECT_GT(Valid, 0);
  EXPECT_GT(Invalid, 0);
  EXPECT_GT(Acceptable, 0);
}

}  // namespace
