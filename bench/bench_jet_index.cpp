// Point lookups by primary key on the 200,000-row Big tables: each lookup
// seeks the key in the index and reads the row it names. Prints lookups per
// second for each file (random keys, fixed random start), beside the anchor of the
// same run: reading the same rows straight by their row ids, without the
// index. The ratio is the share of a lookup's time the row read takes.
//
// Then index maintenance on a copy of each file: 100,000 new rows' entries
// added to every index of the table through pending changes, with the
// splits row writing does after every row and the flush of the commit,
// beside the lookups of the same run as the anchor.
//
//   bench_jet_index [SAMPLES_DIR]    (default: ../shared/data/access)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "jet/JetDatabase.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetLayer.h"
#include "jet/JetTable.h"

using namespace ax;
namespace fs = std::filesystem;

// Entry adds per second; every index column of Big is a long integer.
static double RunAdds(const fs::path& Src) {
  const fs::path Copy = fs::temp_directory_path() / ("bench_jet_index_" + Src.filename().string());
  fs::copy_file(Src, Copy, fs::copy_options::overwrite_existing);
  fs::permissions(Copy, fs::perms::owner_read | fs::perms::owner_write);
  double Rate = 0;
  {
    TJetDatabases Databases;
    TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
    Db->Open(Copy.string(), /*ReadOnly=*/false, /*ExclusiveLock=*/true);
    TJetTable* T = Db->GetTable("Big");
    Db->BeginUpdate(true);
    std::mt19937 Rng(777);
    std::uniform_int_distribution<int32_t> Qty(0, 1000000);
    constexpr int32_t Adds = 100000;
    const auto T0 = std::chrono::steady_clock::now();
    for (int32_t K = 0; K < Adds; ++K) {
      TJetColumnSet Values;
      for (const auto& D : T->IndexDatas)
        for (const TJetIndexColumn& C : D->Columns)
          if (!Values.Contains(C.Column->Name))
            Values.AddInteger(C.Column->Name, C.Column->Name == "ID" ? 1000000 + K : Qty(Rng));
      const TJetRowId RowId = MakeRowId(0x200000 + K / 100, K % 100);
      std::unique_ptr<TJetPendingChange> Chain;
      for (const auto& D : T->IndexDatas) {
        Chain = TJetPendingChange::Create(D.get(), std::move(Chain));
        D->PrepareAddRow(&Values, RowId, Chain.get());
      }
      TJetIndexData::CommitAll(Chain.get());
      // As after each row write: pages grown too full are split.
      for (const auto& D : T->IndexDatas)
        if (D->PageCache->NeedsSplit()) D->PageCache->SplitOverfullPages();
    }
    // As at the commit: every changed page is written.
    for (const auto& D : T->IndexDatas) D->Flush();
    Rate = Adds / std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    Db->RollbackUpdate();
  }
  fs::remove(Copy);
  return Rate;
}

static void Run(const fs::path& Path) {
  TJetDatabases Databases;
  TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
  Db->Open(Path.string(), /*ReadOnly=*/true);
  TJetTable* T = Db->GetTable("Big");
  TJetIndex* Pk = T->GetPrimaryKey();
  if (!Pk) {
    std::printf("%s: no primary key\n", Path.filename().c_str());
    return;
  }
  std::vector<int32_t> Ids;
  std::vector<TJetRowId> RowIds;
  {
    TJetIndexCursor Walk(T, Pk);
    TJetColumnSet Names;
    Names.AddName("ID");
    while (Walk.MoveNextEntry()) {
      Ids.push_back(Walk.GetCurrentRow(&Names)->GetInteger("ID"));
      RowIds.push_back(Walk.CurrentRowId);
    }
  }
  TJetIndexCursor C(T, Pk);
  std::mt19937 Rng(12345);
  std::uniform_int_distribution<size_t> Pick(0, Ids.size() - 1);
  int64_t Lookups = 0, Found = 0;
  const auto T0 = std::chrono::steady_clock::now();
  double Sec = 0;
  do {
    for (int K = 0; K < 1000; ++K) {
      TJetColumnSet Set;
      Set.AddInteger("ID", Ids[Pick(Rng)]);
      if (C.FindFirstRow(&Set) && C.GetCurrentRow(nullptr)) ++Found;
      ++Lookups;
    }
    Sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  } while (Sec < 2.0);
  // Anchor: the same kind of random rows read by row id.
  std::mt19937 AnchorRng(12345);
  int64_t Reads = 0;
  const auto A0 = std::chrono::steady_clock::now();
  double AnchorSec = 0;
  do {
    for (int K = 0; K < 1000; ++K)
      if (C.GetRowAt(RowIds[Pick(AnchorRng)], nullptr)) ++Reads;
    AnchorSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - A0).count();
  } while (AnchorSec < 2.0);
  const double LookupRate = Lookups / Sec, ReadRate = Reads / AnchorSec;
  std::printf("%-28s %8zu rows  %10.0f primary-key lookups/s (row read; %lld of %lld found)\n",
              Path.filename().c_str(), Ids.size(), LookupRate, static_cast<long long>(Found),
              static_cast<long long>(Lookups));
  std::printf("%-28s %8s       %10.0f row reads by row id/s (anchor); lookup/anchor %.2f\n", "",
              "", ReadRate, LookupRate / ReadRate);
  const double AddRate = RunAdds(Path);
  std::printf("%-28s %8s       %10.0f rows' index entries added/s (every index, one commit); "
              "adds/lookups %.2f\n",
              "", "", AddRate, AddRate / LookupRate);
}

int main(int argc, char** argv) {
  StartJet();
  fs::path Dir = argc > 1 ? fs::path(argv[1])
                          : fs::path(ACCESS_SOURCE_DIR).parent_path() / "shared" / "data" / "access";
  int Rc = 0;
  for (const char* Name : {"bench/bench200k_jet4.mdb", "bench/bench200k_ace14.accdb"}) {
    const fs::path P = Dir / Name;
    if (!fs::exists(P)) {
      std::printf("%s: not found\n", P.c_str());
      continue;
    }
    try {
      Run(P);
    } catch (const Exception& E) {
      std::printf("%s: %s\n", P.c_str(), E.Message().c_str());
      Rc = 1;
    }
  }
  StopJet();
  return Rc;
}
