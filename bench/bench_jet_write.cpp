// Row writes on a copy of the 200,000-row Big tables: 100,000 inserts in one
// update (primary key and secondary index kept), then 10,000 updates and
// 10,000 deletes of the inserted rows, each in one update, commit included.
// Prints rows/s for each beside the anchor of the same run: reading every
// row of the Big table of the Jet4 file once (rows/s), as a ratio.
//
// The same writes also run with the Big table's indexes set aside in memory
// (the copy's indexes then do not list the new rows) and on a table without
// indexes (the Table1 of overflowTestV2003.mdb, nine text columns): both show
// the row path alone.
//
// Every commit goes through the rollback journal and syncs the file: the
// Big table's writes also run with ACCESS_JET_JOURNAL=off (pages written
// straight in, nothing synced: the engine as it wrote before the journal)
// and the journal's cost is printed as the ratio of the two.
//
//   bench_jet_write [SAMPLES_DIR]    (default: ../shared/data/access)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetLayer.h"
#include "jet/JetTable.h"
#include "rtl/Currency.h"

using namespace ax;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kInserts = 100000;
constexpr int32_t kUpdates = 10000;
constexpr int32_t kDeletes = 10000;

double Seconds(const std::function<void()>& Fn) {
  const auto T0 = std::chrono::steady_clock::now();
  Fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

// Rows/s of reading every row of the table once.
double ReadRate(TJetTable* T) {
  int64_t Rows = 0;
  double S = Seconds([&] {
    TJetCursor C(T);
    while (C.Next()) {
      C.GetCurrentRow(nullptr);
      ++Rows;
    }
  });
  return Rows / S;
}

// A row of values for T: Make(column, row number) gives each column's
// value (nullptr: null).
using TMaker = std::function<std::unique_ptr<TJetValue>(TJetColumn&, int32_t)>;

std::unique_ptr<TJetColumnSet> MakeRow(TJetTable* T, int32_t N, const TMaker& Make) {
  TJetColumns* Cols = T->GetColumns();
  auto S = std::make_unique<TJetColumnSet>(false, Cols->GetCount());
  for (int32_t I = 0; I < Cols->GetCount(); ++I) {
    TJetColumn* C = Cols->GetItem(I);
    S->SetName(I, C->Name);
    auto V = Make(*C, N);
    S->SetValue(I, V ? std::move(V) : std::make_unique<TJetValue>());
  }
  return S;
}

std::unique_ptr<TJetValue> BigValue(TJetColumn& C, int32_t N) {
  const std::string& Name = C.Name;
  if (Name == "ID") return nullptr;  // generated
  if (Name == "Name") return std::make_unique<TJetValue>(jdtText, Variant("name " + std::to_string(N)));
  if (Name == "Qty") return std::make_unique<TJetValue>(jdtLong, Variant(int32_t(N % 1000)));
  if (Name == "Price") return std::make_unique<TJetValue>(jdtDouble, Variant(N * 0.25));
  if (Name == "Amount")
    return std::make_unique<TJetValue>(jdtCurrency, Variant(Currency::FromRaw(int64_t(N) * 15000)));
  if (Name == "Created") return std::make_unique<TJetValue>(jdtDateTime, Variant::FromDate(45000.0 + N / 100.0));
  if (Name == "Flag") return std::make_unique<TJetValue>(jdtBoolean, Variant(N % 2 == 0));
  if (Name == "Note")
    return N % 10 == 0 ? std::make_unique<TJetValue>(jdtMemo, Variant("note " + std::to_string(N)))
                       : nullptr;
  return nullptr;
}

std::unique_ptr<TJetValue> TextValue(TJetColumn& C, int32_t N) {
  return std::make_unique<TJetValue>(jdtText, Variant(C.Name + " " + std::to_string(N)));
}

// Rows/s of the insert, update and delete runs (0 when refused).
struct TRates {
  double Insert = 0, Update = 0, Delete = 0;
};

TRates Run(const fs::path& Sample, const std::string& TableName, const TMaker& Make,
           const std::string& UpdateColumn, double Anchor, bool SetIndexesAside = false,
           bool Journal = true) {
  TRates R;
  if (Journal) unsetenv("ACCESS_JET_JOURNAL");
  else setenv("ACCESS_JET_JOURNAL", "off", 1);
  const fs::path Dir = fs::temp_directory_path() / ("bench_jet_write_" + std::to_string(getpid()));
  fs::create_directories(Dir);
  const fs::path Copy = Dir / Sample.filename();
  fs::copy_file(Sample, Copy, fs::copy_options::overwrite_existing);
  fs::permissions(Copy, fs::perms::owner_read | fs::perms::owner_write);
  try {
    TJetDatabases Databases;
    TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
    Db->Open(Copy.string(), /*ReadOnly=*/false, /*ExclusiveLock=*/true);
    TJetTable* T = Db->GetTable(TableName);
    if (SetIndexesAside) {
      T->Indexes.clear();
      T->IndexDatas.clear();
    }
    std::printf("%s %s%s%s\n", Sample.filename().c_str(), TableName.c_str(),
                SetIndexesAside ? " (indexes set aside: the row path alone)" : "",
                Journal ? "" : " (no journal, no sync)");

    std::vector<TJetRowId> Ids;
    Ids.reserve(kInserts);
    double S = Seconds([&] {
      Db->BeginUpdate(true);
      for (int32_t N = 0; N < kInserts; ++N) Ids.push_back(T->AddRow(*MakeRow(T, N, Make)));
      Db->CommitUpdate();
    });
    R.Insert = kInserts / S;
    std::printf("  insert %7d rows  %10.0f rows/s  (%.2f x read)\n", kInserts, kInserts / S,
                kInserts / S / Anchor);

    std::mt19937 Rng(2026);
    std::shuffle(Ids.begin(), Ids.end(), Rng);
    TJetColumn* UCol = T->GetColumn(UpdateColumn);
    S = Seconds([&] {
      Db->BeginUpdate(true);
      for (int32_t K = 0; K < kUpdates; ++K) {
        auto Set = MakeRow(T, 0, [&](TJetColumn& C, int32_t) -> std::unique_ptr<TJetValue> {
          if (&C == UCol) return Make(C, kInserts + K);
          return std::make_unique<TJetValue>(jdtNull, Variant("<KEEP_VALUE>"));
        });
        T->UpdateRow(Ids[static_cast<size_t>(K)], *Set);
      }
      Db->CommitUpdate();
    });
    R.Update = kUpdates / S;
    std::printf("  update %7d rows  %10.0f rows/s  (%.2f x read)\n", kUpdates, kUpdates / S,
                kUpdates / S / Anchor);

    S = Seconds([&] {
      Db->BeginUpdate(true);
      for (int32_t K = 0; K < kDeletes; ++K) T->DeleteRow(Ids[static_cast<size_t>(kUpdates + K)]);
      Db->CommitUpdate();
    });
    R.Delete = kDeletes / S;
    std::printf("  delete %7d rows  %10.0f rows/s  (%.2f x read)\n", kDeletes, kDeletes / S,
                kDeletes / S / Anchor);
    Db->Close();
  } catch (const Exception& E) {
    std::printf("  refused: %s\n", E.Message().c_str());
  }
  fs::remove_all(Dir);
  unsetenv("ACCESS_JET_JOURNAL");
  return R;
}

}  // namespace

int main(int argc, char** argv) {
  StartJet();
  fs::path Dir = argc > 1 ? fs::path(argv[1])
                          : fs::path(ACCESS_SOURCE_DIR).parent_path() / "shared" / "data" / "access";
  const fs::path AnchorFile = Dir / "bench/bench200k_jet4.mdb";
  if (!fs::exists(AnchorFile)) {
    std::printf("%s: not found\n", AnchorFile.c_str());
    StopJet();
    return 1;
  }
  double Anchor = 0;
  try {
    TJetDatabases Databases;
    TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
    Db->Open(AnchorFile.string(), /*ReadOnly=*/true);
    Anchor = ReadRate(Db->GetTable("Big"));
  } catch (const Exception& E) {
    std::printf("%s: %s\n", AnchorFile.c_str(), E.Message().c_str());
    StopJet();
    return 1;
  }
  std::printf("anchor: reading %s Big  %10.0f rows/s\n", AnchorFile.filename().c_str(), Anchor);
  for (const char* Name : {"bench/bench200k_jet4.mdb", "bench/bench200k_ace14.accdb"}) {
    const fs::path P = Dir / Name;
    if (fs::exists(P)) {
      // Alternating runs, the best of each kind: the machine's other work
      // and a cold first copy weigh on single runs.
      TRates Without, With;
      auto Best = [](TRates& B, const TRates& R) {
        B.Insert = std::max(B.Insert, R.Insert);
        B.Update = std::max(B.Update, R.Update);
        B.Delete = std::max(B.Delete, R.Delete);
      };
      for (int32_t Rep = 0; Rep < 2; ++Rep) {
        Best(Without, Run(P, "Big", BigValue, "Qty", Anchor, false, /*Journal=*/false));
        Best(With, Run(P, "Big", BigValue, "Qty", Anchor));
      }
      if (With.Insert > 0 && Without.Insert > 0)
        std::printf("  journal cost (time with / without): insert %.2f x, update %.2f x, "
                    "delete %.2f x\n",
                    Without.Insert / With.Insert, Without.Update / With.Update,
                    Without.Delete / With.Delete);
      Run(P, "Big", BigValue, "Qty", Anchor, /*SetIndexesAside=*/true);
    } else
      std::printf("%s: not found\n", P.c_str());
  }
  const fs::path P = Dir / "V2003/overflowTestV2003.mdb";
  if (fs::exists(P)) Run(P, "Table1", TextValue, "data3", Anchor);
  StopJet();
  return 0;
}
