// Row writes on tables with indexes: every add, update and delete keeps
// every index listing exactly the table's rows, as jetdump --check-indexes
// and mdbtools read the written file; constraint violations change nothing;
// a rolled-back update leaves the file byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "JetTestFiles.h"
#include "JetWriteTools.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetIndex.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.h"

namespace {

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

std::string Letters(std::mt19937& Rng, int32_t MinLen, int32_t MaxLen) {
  std::uniform_int_distribution<int32_t> Len(MinLen, MaxLen), Ch('a', 'z');
  std::string S(static_cast<size_t>(Len(Rng)), ' ');
  for (char& C : S) C = static_cast<char>(Ch(Rng));
  return S;
}

// The primary-key values (column A) of every live row and their row ids.
std::map<std::string, TJetRowId> Keys(TJetTable* T) {
  std::map<std::string, TJetRowId> R;
  TJetCursor C(T);
  TJetColumnSet Names;
  Names.AddName("A");
  while (C.Next()) R[C.GetCurrentRow(&Names)->GetString("A")] = C.CurrentRowId;
  return R;
}

std::set<std::string> KeyNames(const std::map<std::string, TJetRowId>& M) {
  std::set<std::string> R;
  for (const auto& [K, Id] : M) R.insert(K);
  return R;
}

// The first field of every data line of mdb-export's output.
std::set<std::string> ExportedKeys(const std::string& Path, const std::string& Table) {
  const auto Out = testtools::RunCommand("mdb-export '" + Path + "' '" + Table + "' 2>/dev/null");
  std::set<std::string> R;
  const auto Lines = testtools::SplitLines(Out.Out);
  for (size_t I = 1; I < Lines.size(); ++I) {
    std::string F = Lines[I].substr(0, Lines[I].find(','));
    if (F.size() >= 2 && F.front() == '"') F = F.substr(1, F.size() - 2);
    R.insert(F);
  }
  return R;
}

// A row with every column that has a default given (defaults are not
// what these tests are about).
std::map<std::string, std::string> Filled(const std::string& Key) {
  return {{"A", Key}, {"C", "5"}, {"D", "7"}, {"E", "11"}, {"F", "1.5"}, {"H", "2.25"}, {"I", "True"}};
}

std::map<std::string, std::string> RandomRow(std::mt19937& Rng, const std::string& Key) {
  std::map<std::string, std::string> R = Filled(Key);
  R["I"] = Rng() % 2 ? "True" : "False";
  // B repeats often (a non-unique index with runs of equal keys) and is
  // sometimes null.
  if (Rng() % 8 != 0) R["B"] = Rng() % 3 == 0 ? "same" + std::to_string(Rng() % 5) : Letters(Rng, 1, 90);
  if (Rng() % 2) R["E"] = std::to_string(static_cast<int32_t>(Rng() % 100000));
  return R;
}

const char* const kFiles[] = {"V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2003/testV2003.mdb",
                              "V2007/testV2007.accdb", "V2010/testV2010.accdb"};

// Generated adds, updates (of the key and of the indexed text) and deletes
// in one explicit update, committed; the file then verifies index by index
// against its rows, and mdb-export and mdb-count read the expected rows.
// Also with changed index pages written after every few of them, loaded
// index leaves dropped past a few pages' memory, and changed pages spilled
// past a budget of a few pages (which the commit reads back one at a time).
struct TMemoryBounds {
  size_t IndexPages;
  int64_t SpillBudget;
  size_t LoadedBytes;
};

TEST(IndexedRowWrite, GeneratedWritesKeepEveryIndex) {
  ACCESS_REQUIRE_SAMPLES();
  const TMemoryBounds Defaults{TJetDatabase().MaxChangedIndexPages, TJetPageCache::kDefaultSpillBudget,
                               TJetDatabase().MaxLoadedIndexBytes};
  for (const TMemoryBounds Bounds : {Defaults, TMemoryBounds{2, 8 * 4096, 6 * 4096}})
  for (const char* File : kFiles) {
    SCOPED_TRACE(std::string(File) + ", index page bound " + std::to_string(Bounds.IndexPages));
    testtools::TTempDir Dir;
    const std::string Path = CopyInto(Dir, Sample(File));
    std::mt19937 Rng(IndexSeed());
    std::set<std::string> Expected;
    int32_t PkCount = 0;
    {
      TWritableDb W(Path);
      W.Db->MaxChangedIndexPages = Bounds.IndexPages;
      W.Db->MaxLoadedIndexBytes = Bounds.LoadedBytes;
      W.Db->PageChannel->Cache->SetSpillBudget(Bounds.SpillBudget);
      TJetTable* T = W.Db->GetTable("Table1");
      for (const auto& [K, Id] : Keys(T)) Expected.insert(K);
      PkCount = T->GetPrimaryKey()->IndexData->UniqueEntryCount;
      W.Db->BeginUpdate(true);
      for (int32_t N = 0; N < 1500; ++N) {
        const std::string Key = "k" + std::to_string(N) + Letters(Rng, 0, 30);
        auto Row = RowSet(T, RandomRow(Rng, Key));
        T->AddRow(*Row);
        Expected.insert(Key);
      }
      std::map<std::string, TJetRowId> Live = Keys(T);
      std::vector<std::string> Names(Live.size());
      std::transform(Live.begin(), Live.end(), Names.begin(), [](const auto& P) { return P.first; });
      std::shuffle(Names.begin(), Names.end(), Rng);
      for (size_t N = 0; N < 300; ++N) {
        // Some updates move the row (a longer text), some change its key.
        std::map<std::string, std::string> Change{{"B", Letters(Rng, 1, 99)}};
        if (N % 3 == 0) {
          Change["A"] = "u" + std::to_string(N);
          Expected.erase(Names[N]);
          Expected.insert(Change["A"]);
        }
        auto Row = RowSet(T, Change, /*Keep=*/true);
        T->UpdateRow(Live[Names[N]], *Row);
      }
      for (size_t N = 300; N < 600; ++N) {
        T->DeleteRow(Live[Names[N]]);
        Expected.erase(Names[N]);
      }
      const TJetPageCache& Cache = *W.Db->PageChannel->Cache;
      EXPECT_LE(int64_t(Cache.GetModifiedInMemory()) * W.Db->Format->PageSize, Bounds.SpillBudget);
      // Each index holds its bound of clean leaves and what the last row
      // write loaded (a walk down the tree and its neighbours, each leaf
      // within a few pages' memory once its prefix is restored).
      const size_t PageSize = static_cast<size_t>(W.Db->Format->PageSize);
      for (const auto& D : T->IndexDatas) {
        EXPECT_LE(D->PageCache->CleanLeafBytes(), Bounds.LoadedBytes + 12 * 4 * PageSize)
            << D->Indexes.front()->Name;
        size_t Owned = 0;
        for (int32_t P = D->OwnedPages->GetNextPage(-1, true); P >= 0; P = D->OwnedPages->GetNextPage(P, true))
          ++Owned;
        // The bound is lower than the pages of the primary key.
        if (Bounds.LoadedBytes < Defaults.LoadedBytes && D.get() == T->GetPrimaryKey()->IndexData)
          EXPECT_GT(Owned, Bounds.LoadedBytes / PageSize + 12);
      }
      if (Bounds.SpillBudget < Defaults.SpillBudget) EXPECT_GT(Cache.GetSpilledCount(), 0);
      W.Db->CommitUpdate();
    }
    {
      TOpenDb O(Path);
      std::set<std::string> Read;
      TJetTable* T = O.Db->GetTable("Table1");
      for (const auto& [K, Id] : Keys(T)) Read.insert(K);
      EXPECT_EQ(Read, Expected);
      // The definition keeps the primary key's count of distinct keys: one
      // more for each add, none back for updates and deletes.
      EXPECT_EQ(T->GetPrimaryKey()->IndexData->UniqueEntryCount, PkCount + 1500);
    }
    ExpectIndexesCheckOut(Path);
    if (testtools::RunCommand("command -v mdb-export >/dev/null").Ok()) {
      EXPECT_EQ(ExportedKeys(Path, "Table1"), Expected);
      const auto Count = testtools::RunCommand("mdb-count '" + Path + "' Table1 2>/dev/null");
      EXPECT_EQ(std::atoi(Count.Out.c_str()), static_cast<int>(Expected.size()));
    }
  }
}

// Changed index pages past their bound are made ready for writing at once
// (the splits and the freed pages decide where the index's pages lie) and
// written then, or left unwritten until the commit: both give the same file
// byte for byte. The writes: adds with keys sharing long prefixes, key
// changes, and a delete of a whole key range (pages emptied and freed while
// left unwritten), with every clean leaf dropped before each row write (a
// page left unwritten must stay loaded: read again, it would be stale).
TEST(IndexedRowWrite, UnwrittenIndexPagesLeaveTheSameFile) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : kFiles) {
    SCOPED_TRACE(File);
    testtools::TTempDir Dir;
    std::vector<std::vector<uint8_t>> Written;
    // Written at once, past a few pages' memory, at the commit only.
    for (const size_t Unwritten : {size_t(0), size_t(8 * 4096), SIZE_MAX}) {
      const std::string Path = (fs::path(Dir.Path()) / (std::to_string(Written.size()) + "_" +
                                                         fs::path(File).filename().string())).string();
      fs::copy_file(Sample(File), Path);
      std::mt19937 Rng(IndexSeed());
      {
        TWritableDb W(Path);
        W.Db->MaxChangedIndexPages = 2;
        W.Db->MaxUnwrittenIndexBytes = Unwritten;
        W.Db->MaxLoadedIndexBytes = 0;
        TJetTable* T = W.Db->GetTable("Table1");
        W.Db->BeginUpdate(true);
        for (int32_t N = 0; N < 1200; ++N) {
          const std::string Key =
              (N % 2 ? "shared prefix of many keys " : "k") + std::to_string(N) + Letters(Rng, 0, 12);
          T->AddRow(*RowSet(T, RandomRow(Rng, Key)));
        }
        std::map<std::string, TJetRowId> Live = Keys(T);
        int32_t Changed = 0;
        for (const auto& [Key, Id] : Live) {
          if (Key.rfind("k", 0) == 0 && Rng() % 3 == 0)
            T->UpdateRow(Id, *RowSet(T, {{"A", "moved " + Key}, {"B", Letters(Rng, 1, 60)}}, /*Keep=*/true));
          else if (Key.rfind("shared prefix of many keys 1", 0) == 0)
            T->DeleteRow(Id);
          else
            continue;
          ++Changed;
        }
        EXPECT_GT(Changed, 300);
        W.Db->CommitUpdate();
      }
      ExpectIndexesCheckOut(Path);
      Written.push_back(ReadFileBytes(Path));
    }
    EXPECT_TRUE(Written[0] == Written[1]);
    EXPECT_TRUE(Written[0] == Written[2]);
  }
}

// A walk of an index whose keys share a long prefix (each leaf decoded
// takes many times its page) keeps its loaded pages within the memory bound,
// and still visits every entry in order.
TEST(IndexedRowWrite, AWalkKeepsLongPrefixPagesWithinTheirMemory) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2010/testV2010.accdb"));
  const std::string Shared(90, 'x');
  constexpr int32_t kRows = 6000;
  {
    TWritableDb W(Path);
    TJetTable* T = W.Db->GetTable("Table1");
    W.Db->BeginUpdate(true);
    for (int32_t N = 0; N < kRows; ++N) {
      auto Row = Filled("p" + std::to_string(N));
      Row["B"] = Shared + std::to_string(100000 + N);
      T->AddRow(*RowSet(T, Row));
    }
    W.Db->CommitUpdate();
  }
  TOpenDb O(Path);
  constexpr size_t kBound = 256 * 1024;
  O.Db->MaxLoadedIndexBytes = kBound;
  TJetTable* T = O.Db->GetTable("Table1");
  TJetIndex* ByB = T->FindIndexByColumns({"B"}, jfEXACT_MATCH);
  ASSERT_NE(ByB, nullptr);
  TJetIndexPageCache& Cache = *ByB->IndexData->PageCache;
  TJetIndexCursor C(T, ByB);
  size_t MostBytes = 0, Decoded = 0;
  int32_t Walked = 0;
  while (C.MoveNextEntry()) {
    ++Walked;
    MostBytes = std::max(MostBytes, Cache.CleanBytes());
    Decoded = std::max(Decoded, Cache.CleanBytes() / std::max<size_t>(Cache.LoadedCount(), 1));
  }
  EXPECT_GE(Walked, kRows);
  // The leaves decoded take several pages each, and all of them far more
  // than the bound: only a page read past it stands beyond it.
  EXPECT_GT(Decoded, 3u * 4096);
  EXPECT_LE(MostBytes, kBound + 2 * Decoded);
}

// Adds whose keys land in leaves all over an index read those leaves from
// the file once each; they stay loaded, decoded, in the index's cache until
// the update is written, and the page cache keeps no second copy of their
// bytes (which would push out the pages other tables read and hold the
// memory twice). A walk that only reads still leaves its pages in the page
// cache. The written file lists every row in every index.
TEST(IndexedRowWrite, WalksKeepNoCopyOfTheLeavesTheyReadOnce) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("bench/bench200k_jet4.mdb"));
  constexpr int32_t kRows = 400;
  {
    TWritableDb W(Path, /*AExclusive=*/true);
    TJetTable* T = W.Db->GetTable("Big");
    TJetIndex* ByQty = T->FindIndexByColumns({"Qty"}, jfEXACT_MATCH);
    ASSERT_NE(ByQty, nullptr);
    const TJetPageCache& Cache = *W.Db->PageChannel->Cache;
    W.Db->BeginUpdate(true);
    const int32_t CleanBefore = Cache.GetCleanCount();
    // Qty runs from 1 to 99,999 over some 500 leaves: a key every 250
    // reaches most of them.
    for (int32_t N = 0; N < kRows; ++N)
      T->AddRow(*RowSet(T, {{"Name", "spread " + std::to_string(N)}, {"Qty", std::to_string(1 + 250 * N)},
                            {"Flag", "True"}}));
    const size_t Leaves = ByQty->IndexData->PageCache->LoadedCount();
    EXPECT_GT(Leaves, 200u);
    // The rows' data pages, the definition and the maps, not the leaves.
    EXPECT_LT(Cache.GetCleanCount() - CleanBefore, 40) << Leaves << " leaves loaded";
    W.Db->CommitUpdate();
  }
  {
    // Opened alone, so that the pages read are kept.
    TWritableDb O(Path, /*AExclusive=*/true);
    TJetTable* T = O.Db->GetTable("Big");
    TJetIndex* ByQty = T->FindIndexByColumns({"Qty"}, jfEXACT_MATCH);
    ASSERT_NE(ByQty, nullptr);
    // A walk that reads leaves loads them decoded and keeps no copy of
    // their bytes; once the index dropped them, a walk reading them again
    // keeps them in the page cache.
    const TJetPageCache& Cache = *O.Db->PageChannel->Cache;
    TJetIndexPageCache& Loaded = *ByQty->IndexData->PageCache;
    for (int32_t Round = 0; Round < 2; ++Round) {
      SCOPED_TRACE(Round);
      const int32_t CleanBefore = Cache.GetCleanCount();
      TJetIndexCursor C(T, ByQty);
      int32_t Walked = 0;
      while (C.MoveNextEntry() && Walked < 20000) ++Walked;
      EXPECT_EQ(Walked, 20000);
      EXPECT_GT(Loaded.LoadedCount(), 20u);
      if (Round == 0)
        EXPECT_LT(Cache.GetCleanCount() - CleanBefore, 3);
      else
        EXPECT_GT(Cache.GetCleanCount() - CleanBefore, 20);
      Loaded.TrimClean(0);
    }
  }
  ExpectIndexesCheckOut(Path);
}

// Unique and null violations of the primary key raise the constraint
// messages and leave the file as it was; the implicit update of a single
// write is rolled back, an explicit update is still usable and its
// rollback leaves the file byte for byte as it was.
TEST(IndexedRowWrite, ViolationsAndRollbacksChangeNothing) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : kFiles) {
    SCOPED_TRACE(File);
    testtools::TTempDir Dir;
    const std::string Path = CopyInto(Dir, Sample(File));
    const auto Original = ReadFileBytes(Path);
    {
      TWritableDb W(Path);
      TJetTable* T = W.Db->GetTable("Table1");
      const auto Before = Keys(T);
      ASSERT_GE(Before.size(), 2u);
      const std::string First = Before.begin()->first, Second = std::next(Before.begin())->first;
      struct TCase {
        std::function<void()> Write;
        const char* Error;
      };
      const TCase Cases[] = {
          {[&] { T->AddRow(*RowSet(T, Filled(First))); },
           "EJetUniquenessError: New row violates uniqueness constraint for index"},
          {[&] {
             auto V = Filled("");
             V.erase("A");
             T->AddRow(*RowSet(T, V));
           },
           "EJetConstraintError: Null value found in row for primary key or required index"},
          {[&] { T->UpdateRow(Before.at(Second), *RowSet(T, {{"A", First}}, true)); },
           "EJetUniquenessError: New row violates uniqueness constraint for index"},
      };
      for (const TCase& C : Cases) EXPECT_EQ(ErrorOf(C.Write), C.Error);
      EXPECT_EQ(KeyNames(Keys(T)), KeyNames(Before));
      W.Db->Close();
      EXPECT_TRUE(ReadFileBytes(Path) == Original);
    }
    {
      // An explicit update with writes, a refused write and more writes,
      // rolled back.
      TWritableDb W(Path);
      TJetTable* T = W.Db->GetTable("Table1");
      const auto Before = Keys(T);
      std::mt19937 Rng(IndexSeed());
      W.Db->BeginUpdate(true);
      for (int32_t N = 0; N < 400; ++N) T->AddRow(*RowSet(T, RandomRow(Rng, "r" + std::to_string(N))));
      EXPECT_EQ(ErrorOf([&] { T->AddRow(*RowSet(T, Filled("r7"))); }),
                "EJetUniquenessError: New row violates uniqueness constraint for index");
      EXPECT_FALSE(W.Db->UpdateFailed);
      T->UpdateRow(Before.begin()->second, *RowSet(T, {{"A", "renamed"}, {"B", "x"}}, true));
      T->DeleteRow(std::next(Before.begin())->second);
      W.Db->RollbackUpdate();
      EXPECT_EQ(KeyNames(Keys(W.Db->GetTable("Table1"))), KeyNames(Before));
      W.Db->Close();
      EXPECT_TRUE(ReadFileBytes(Path) == Original);
    }
  }
}

// A range walk that takes runs of a page's entries gives way to a write of
// the index: a row deleted ahead of the walk, on the page of a run taken
// before the delete, is not visited.
TEST(IndexedRowWrite, ARunGivesWayToWritesOfTheIndex) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V1997/testV1997.mdb"));
  TWritableDb W(Path);
  TJetTable* T = W.Db->GetTable("Table1");
  std::mt19937 Rng(IndexSeed());
  W.Db->BeginUpdate(true);
  for (int32_t N = 0; N < 600; ++N) T->AddRow(*RowSet(T, RandomRow(Rng, "r" + std::to_string(N))));
  auto Id = [](const TJetRowId& R) { return (int64_t(R.Page) << 16) | R.Row; };
  std::vector<int64_t> Order;
  std::vector<TJetRowId> Rows;
  TJetIndexCursor S(T, T->GetPrimaryKey());
  while (S.MoveNextEntry()) {
    Order.push_back(Id(S.GetCurrentRowId()));
    Rows.push_back(S.GetCurrentRowId());
  }
  ASSERT_GT(Order.size(), 600u);
  // Every 40th entry visited deletes the row three entries ahead.
  std::set<int64_t> Deleted;
  std::vector<int64_t> Visited;
  int64_t InRuns = 0;
  TJetIndexCursor C(T, T->GetPrimaryKey());
  for (bool Ok = C.FindFirstInRange({}, {}, false); Ok;) {
    Visited.push_back(Id(C.GetCurrentRowId()));
    if (Visited.size() % 40 == 0) {
      const size_t At = size_t(std::find(Order.begin(), Order.end(), Visited.back()) - Order.begin());
      if (At + 3 < Order.size() && !Deleted.count(Order[At + 3])) {
        T->DeleteRow(Rows[At + 3]);
        Deleted.insert(Order[At + 3]);
      }
    }
    const bool Run = C.NextInRun();
    InRuns += Run;
    Ok = Run || C.FindNextInRange();
  }
  std::vector<int64_t> Want;
  for (int64_t R : Order)
    if (!Deleted.count(R)) Want.push_back(R);
  EXPECT_GT(InRuns, 300);
  EXPECT_GT(Deleted.size(), 10u);
  EXPECT_EQ(Visited, Want);
  W.Db->CommitUpdate();
  W.Db->Close();
}

// A walk of the primary key that updates or deletes each row it stands on
// visits every row once: the writes change the index (and split its pages)
// under the cursor, which finds its place again by its entry.
TEST(IndexedRowWrite, AWalkOfTheKeyMayWriteTheRowsItVisits) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : {"V1997/testV1997.mdb", "V2010/testV2010.accdb"}) {
    for (bool Delete : {false, true}) {
      SCOPED_TRACE(std::string(File) + (Delete ? " delete" : " update"));
      testtools::TTempDir Dir;
      const std::string Path = CopyInto(Dir, Sample(File));
      TWritableDb W(Path);
      TJetTable* T = W.Db->GetTable("Table1");
      std::mt19937 Rng(IndexSeed());
      W.Db->BeginUpdate(true);
      for (int32_t N = 0; N < 600; ++N) T->AddRow(*RowSet(T, RandomRow(Rng, "w" + std::to_string(N))));
      const std::set<std::string> All = KeyNames(Keys(T));
      std::vector<std::string> Visited;
      TJetIndexCursor C(T, T->GetPrimaryKey());
      TJetColumnSet Names;
      Names.AddName("A");
      while (C.MoveNextEntry()) {
        Visited.push_back(C.GetCurrentRow(&Names)->GetString("A"));
        if (Delete)
          T->DeleteRow(C.CurrentRowId);
        else
          T->UpdateRow(C.CurrentRowId, *RowSet(T, {{"B", Letters(Rng, 60, 99)}}, true));
      }
      EXPECT_EQ(Visited.size(), All.size());
      EXPECT_EQ(std::set<std::string>(Visited.begin(), Visited.end()), All);
      W.Db->CommitUpdate();
      W.Db->Close();
      ExpectIndexesCheckOut(Path);
    }
  }
}

// The changed index pages are written when the update commits; when that
// fails (here: pages made too small to hold the entries), a single write's
// own update is rolled back and an explicit update is failed, so that it can
// only be rolled back. Either way the file stays as it was.
TEST(IndexedRowWrite, AFailedIndexFlushAtCommitChangesNothing) {
  ACCESS_REQUIRE_SAMPLES();
  for (bool Explicit : {false, true}) {
    SCOPED_TRACE(Explicit ? "explicit update" : "single write");
    testtools::TTempDir Dir;
    const std::string Path = CopyInto(Dir, Sample("V2000/testV2000.mdb"));
    const auto Original = ReadFileBytes(Path);
    {
      TWritableDb W(Path);
      TJetTable* T = W.Db->GetTable("Table1");
      const auto Rows = Keys(T);
      ASSERT_FALSE(Rows.empty());
      // A delete grows no page, so nothing splits before the commit.
      for (const auto& D : T->IndexDatas) D->MaxPageDataSize = 10;
      if (Explicit) {
        W.Db->BeginUpdate(true);
        T->DeleteRow(Rows.begin()->second);
        EXPECT_EQ(ErrorOf([&] { W.Db->CommitUpdate(); }),
                  "EJetError: Cannot split page with less than 2 entries");
        EXPECT_TRUE(W.Db->UpdateFailed);
        W.Db->RollbackUpdate();
      } else {
        EXPECT_EQ(ErrorOf([&] { T->DeleteRow(Rows.begin()->second); }),
                  "EJetError: Cannot split page with less than 2 entries");
        EXPECT_FALSE(W.Db->InUpdate);
      }
      EXPECT_EQ(KeyNames(Keys(W.Db->GetTable("Table1"))), KeyNames(Rows));
      W.Db->Close();
    }
    EXPECT_TRUE(ReadFileBytes(Path) == Original);
  }
}

// An index that does not list a row (a damaged file) makes the update of
// that row fail with the engine error. The entry is looked for before any
// index changes, so the explicit update it happened in stays usable (an
// update is failed only when an index changed before the error); its
// rollback leaves the file as it was.
TEST(IndexedRowWrite, AnIndexMissingTheRowRefusesTheUpdateOfTheRow) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2010/testV2010.accdb"));
  const auto Original = ReadFileBytes(Path);
  {
    TWritableDb W(Path);
    TJetTable* T = W.Db->GetTable("Table1");
    const auto Rows = Keys(T);
    ASSERT_FALSE(Rows.empty());
    const auto& [Key, RowId] = *Rows.begin();
    W.Db->BeginUpdate(true);
    // The primary key loses the row's entry (in memory only).
    TJetColumnSet Values;
    Values.AddValue("A", std::make_unique<TJetValue>(jdtText, Variant(Key)));
    T->GetPrimaryKey()->IndexData->DeleteRow(&Values, RowId);
    EXPECT_EQ(ErrorOf([&] { T->UpdateRow(RowId, *RowSet(T, {{"A", "other"}}, true)); }),
              "EJetError: Index entry was not found");
    EXPECT_FALSE(W.Db->UpdateFailed);
    EXPECT_TRUE(W.Db->InUpdate);
    W.Db->RollbackUpdate();
    W.Db->Close();
  }
  EXPECT_TRUE(ReadFileBytes(Path) == Original);
}

}  // namespace
