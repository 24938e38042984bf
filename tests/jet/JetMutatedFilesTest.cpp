// Damaged copies of sample files (truncated, or with bytes flipped) either
// read or fail with EJetError: never another error, a crash or a hang. The
// copies are made in a temporary folder with a fixed random start, so a failure
// names the mutation that caused it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "JetTestFiles.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"

using namespace ax;
namespace fs = std::filesystem;

namespace {

void WriteAll(const fs::path& P, const std::vector<uint8_t>& Bytes, size_t Length) {
  std::ofstream Out(P, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Length));
}

// Opens the file and reads every row of every table, the catalog included.
// Returns "" when everything read, the EJetError message when the engine
// refused the file, and a description of any other failure.
std::string OpenAndReadAll(const fs::path& P) {
  return jettest::EngineOutcome([&] {
    jettest::TOpenDb O(P);
    TJetDatabase* Db = O.Db;
    std::vector<std::string> Names = Db->GetTableNames(true);
    Names.push_back("MSysObjects");
    for (const std::string& Name : Names) {
      TJetTable* T = Db->GetTable(Name);
      TJetCursor C(T);
      while (C.Next()) C.GetCurrentRow(nullptr);
    }
    for (auto& Q : Db->Queries) {
      try {
        Q->GetSQL();
      } catch (const EJetError&) {
      }
    }
  });
}

bool IsEngineOutcome(const std::string& R) { return R.empty() || R.rfind("EJetError: ", 0) == 0; }

// One small file of each row layout and page size.
const char* const kFiles[] = {
    "V1997/testV1997.mdb",
    "V2000/overflowTestV2000.mdb",
    "V2007/linkeeTest.accdb",
    "V2010/calcFieldTestV2010.accdb",
};

}  // namespace

TEST(JetMutatedFiles, TruncatedCopies) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetmut");
  for (const char* F : kFiles) {
    std::vector<uint8_t> Bytes = jettest::ReadFileBytes(jettest::Sample(F));
    ASSERT_FALSE(Bytes.empty()) << F;
    const size_t Page = Bytes[20] == 0 ? 2048 : 4096;
    std::vector<size_t> Lengths = {0, 20, 21, 512, Page - 1, Page, Page + 7, 2 * Page, 3 * Page + 100};
    for (size_t K = 4; K < Bytes.size() / Page; K += 7) Lengths.push_back(K * Page);
    Lengths.push_back(Bytes.size() - 1);
    for (size_t L : Lengths) {
      if (L > Bytes.size()) continue;
      fs::path P = Dir / "truncated.mdb";
      WriteAll(P, Bytes, L);
      std::string R = OpenAndReadAll(P);
      EXPECT_TRUE(IsEngineOutcome(R)) << F << " cut to " << L << " bytes: " << R;
      if (L <= 20) {
        EXPECT_EQ(R, "EJetError: Empty database file") << F;
      }
    }
  }
}

TEST(JetMutatedFiles, BitFlippedCopies) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetmut");
  // A fixed random start gives the same copies every run; ACCESS_MUTATION_SEED and
  // ACCESS_MUTATION_ROUNDS allow longer runs with other copies by hand.
  const char* SeedText = std::getenv("ACCESS_MUTATION_SEED");
  const char* RoundsText = std::getenv("ACCESS_MUTATION_ROUNDS");
  std::mt19937 Rng(SeedText ? static_cast<uint32_t>(std::strtoul(SeedText, nullptr, 10)) : 20240611u);
  const int32_t Rounds = RoundsText ? std::atoi(RoundsText) : 60;
  int32_t Refused = 0, Read = 0;
  for (const char* F : kFiles) {
    const std::vector<uint8_t> Original = jettest::ReadFileBytes(jettest::Sample(F));
    const size_t Page = Original[20] == 0 ? 2048 : 4096;
    const size_t Pages = Original.size() / Page;
    for (int32_t Round = 0; Round < Rounds; ++Round) {
      std::vector<uint8_t> Bytes = Original;
      // Damage one page: the header, the catalog's definition and the first
      // pages are where structure lies, so they are picked more often.
      size_t P = Round % 3 == 0 ? Rng() % 4 : Rng() % Pages;
      int32_t Flips = 1 + static_cast<int32_t>(Rng() % 8);
      std::string What;
      for (int32_t I = 0; I < Flips; ++I) {
        size_t At = P * Page + Rng() % Page;
        uint8_t Mask = static_cast<uint8_t>(1u << (Rng() % 8));
        if (Rng() % 4 == 0) Mask = static_cast<uint8_t>(Rng() | 1);
        Bytes[At] ^= Mask;
        What += " " + std::to_string(At) + "^" + std::to_string(Mask);
      }
      fs::path Path = Dir / "flipped.mdb";
      WriteAll(Path, Bytes, Bytes.size());
      std::string R = OpenAndReadAll(Path);
      EXPECT_TRUE(IsEngineOutcome(R)) << F << " with" << What << ": " << R;
      (R.empty() ? Read : Refused) += 1;
    }
  }
  // Both outcomes occur: the damage is neither always harmless nor always fatal.
  EXPECT_GT(Refused, 0);
  EXPECT_GT(Read, 0);
}
