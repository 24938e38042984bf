// Index changes on copies of the sample files: entries added, removed and
// replaced through pending changes, page splits and root splits at flush,
// freed pages, and what a reader of the written file finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "JetTestFiles.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.h"
#include "jet/JetTable.h"

namespace {

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

// The seed of the generated changes; ACCESS_INDEX_SEED overrides it.
uint32_t Seed() {
  const char* Text = std::getenv("ACCESS_INDEX_SEED");
  return Text ? static_cast<uint32_t>(std::strtoul(Text, nullptr, 10)) : 20261212u;
}

// A database opened for writing (exclusive), in a list of its own.
struct TWriteDb {
  TJetDatabases List;
  TJetDatabase* Db = nullptr;
  explicit TWriteDb(const std::string& Path) {
    Db = List.Add(std::make_unique<TJetDatabase>(&List));
    Db->Open(Path, /*AReadOnly=*/false, /*AExclusiveLock=*/true);
  }
};

TJetIndex* IndexNamed(TJetTable* T, const std::string& Name) {
  for (auto& I : T->GetIndexes())
    if (I->Name == Name) return I.get();
  return nullptr;
}

std::string EntryText(const TJetEntry& E) {
  std::string S;
  for (uint8_t B : E.Key) {
    static const char* Hex = "0123456789abcdef";
    S += Hex[B >> 4];
    S += Hex[B & 15];
  }
  return S + "@" + std::to_string(E.RowId.Page) + ":" + std::to_string(E.RowId.Row);
}

// The shape of an index tree as a reader finds it.
struct TTreeFacts {
  std::vector<TJetEntry> Leaves;  // in tree order
  int32_t Depth = 0;
  std::set<int32_t> Pages;
  std::vector<std::string> Problems;
};

// Walks the tree under Page: every parent entry is its child's last entry,
// an intermediate page with one child has no tail and one with more keeps
// its last child as the tail, leaves and levels agree, every page is listed
// once and in the index's owned pages.
void Walk(TJetIndexData& D, TJetDataPage* Page, int32_t Level, TTreeFacts& F) {
  ASSERT_LT(Level, MaxIndexTreeDepth);
  if (!F.Pages.insert(Page->PageNumber).second) {
    F.Problems.push_back("page reached twice: " + std::to_string(Page->PageNumber));
    return;
  }
  if (!D.OwnedPages->ContainsPage(Page->PageNumber))
    F.Problems.push_back("page not owned: " + std::to_string(Page->PageNumber));
  F.Depth = std::max(F.Depth, Level + 1);
  if (Page->IsLeaf) {
    for (int32_t I = 0; I < Page->StoredCount(); ++I) F.Leaves.push_back(Page->CopyEntry(I));
    return;
  }
  const int32_t Count = Page->EntryCount();
  if ((Count == 1) != !Page->HasChildTail())
    F.Problems.push_back("tail rule broken on page " + std::to_string(Page->PageNumber));
  std::vector<TJetEntry> Children;
  for (int32_t I = 0; I < Count; ++I) Children.push_back(Page->CopyEntry(I));
  const int32_t Number = Page->PageNumber;
  for (const TJetEntry& E : Children) {
    TJetDataPage* Child = D.PageCache->GetPage(E.ChildPage);
    const TJetEntry Last = Child->CopyEntry(Child->EntryCount() - 1);
    if (!SameEntryKeys(Last, E) || !SameRowId(Last.RowId, E.RowId))
      F.Problems.push_back("parent entry " + EntryText(E) + " on page " + std::to_string(Number) +
                           " is not the last entry of page " + std::to_string(E.ChildPage));
    Walk(D, Child, Level + 1, F);
  }
}

TTreeFacts ReadTree(TJetIndexData& D) {
  TTreeFacts F;
  D.EnsureRootLoaded();
  Walk(D, D.PageCache->Root, 0, F);
  for (size_t I = 1; I < F.Leaves.size(); ++I)
    if (CompareEntries(F.Leaves[I - 1], F.Leaves[I]) >= 0)
      F.Problems.push_back("out of order at " + EntryText(F.Leaves[I]));
  // The leaf chain, forward, holds the same entries.
  size_t N = 0;
  TJetPosition P = D.FindPosition(*FirstIndexEntry());
  for (P = D.NextPosition(P); P.HasPage(); P = D.NextPosition(P), ++N)
    if (N >= F.Leaves.size() || !SameEntry(P.Entry, F.Leaves[N])) {
      F.Problems.push_back("leaf chain differs at " + EntryText(P.Entry));
      break;
    }
  if (N != F.Leaves.size() && F.Problems.empty())
    F.Problems.push_back("leaf chain has " + std::to_string(N) + " entries, the tree " +
                         std::to_string(F.Leaves.size()));
  return F;
}

std::vector<TJetEntry> Sorted(const std::map<std::string, TJetEntry>& M) {
  std::vector<TJetEntry> V;
  for (const auto& [K, E] : M) V.push_back(E);
  std::sort(V.begin(), V.end(), [](const TJetEntry& A, const TJetEntry& B) {
    return CompareEntries(A, B) < 0;
  });
  return V;
}

void ExpectSameEntries(const std::vector<TJetEntry>& Got, const std::vector<TJetEntry>& Want) {
  ASSERT_EQ(Got.size(), Want.size());
  for (size_t I = 0; I < Got.size(); ++I)
    ASSERT_TRUE(SameEntry(Got[I], Want[I])) << "entry " << I << ": " << EntryText(Got[I])
                                             << " expected " << EntryText(Want[I]);
}

// One generated row of an index on one column: its value and a row id no
// real row has (pages past the end of the sample files).
struct TGenRow {
  std::string Text;
  int32_t Number = 0;
  TJetRowId RowId;
};

std::unique_ptr<TJetColumnSet> ValuesOf(const TJetColumn& Column, const TGenRow& R) {
  auto Set = std::make_unique<TJetColumnSet>();
  if (Column.TypeCode == jdtText)
    Set->AddText(Column.Name, R.Text);
  else
    Set->AddInteger(Column.Name, R.Number);
  return Set;
}

std::string RandomText(std::mt19937& Rng) {
  static const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -";
  std::uniform_int_distribution<int> Len(20, 60), Pick(0, sizeof Letters - 2);
  std::string S;
  for (int I = Len(Rng); I > 0; --I) S += Letters[Pick(Rng)];
  return S;
}

void AddRow(TJetIndexData& D, const TJetColumn& Column, const TGenRow& R) {
  auto Values = ValuesOf(Column, R);
  auto Change = TJetPendingChange::Create(&D, nullptr);
  D.PrepareAddRow(Values.get(), R.RowId, Change.get());
  TJetIndexData::CommitAll(Change.get());
}

struct TWriteCase {
  const char* File;
  const char* Table;
  const char* Index;
  int32_t Rows;       // generated rows
  int32_t MinDepth;   // tree depth the adds must reach (root splits)
};

class IndexWrite : public ::testing::TestWithParam<TWriteCase> {};

// Thousands of generated adds, removes and key changes, flushed in batches,
// on copies of the sample files of every version. After each phase the tree
// read back from the file lists exactly the expected entries; in the end the
// generated entries are gone again, the freed pages have left the index's
// owned pages, and the index verifies against the table's rows.
TEST_P(IndexWrite, GeneratedChangesKeepTheTreeWhole) {
  ACCESS_REQUIRE_SAMPLES();
  const TWriteCase& C = GetParam();
  const fs::path Src = Sample(C.File);
  if (!fs::exists(Src)) GTEST_SKIP() << Src << " not found";
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Src);
  std::mt19937 Rng(Seed());

  std::map<std::string, TJetEntry> Expected;  // by entry text
  std::vector<TGenRow> Added;
  std::set<int32_t> OwnedBefore;
  int32_t RootPage = 0;
  {
    TWriteDb W(Path);
    TJetTable* T = W.Db->GetTable(C.Table);
    TJetIndex* I = IndexNamed(T, C.Index);
    ASSERT_NE(I, nullptr);
    TJetIndexData& D = *I->IndexData;
    const TJetColumn& Column = *D.Columns.at(0).Column;
    RootPage = D.RootPage;
    const TTreeFacts Before = ReadTree(D);
    ASSERT_TRUE(Before.Problems.empty()) << Before.Problems.front();
    for (const TJetEntry& E : Before.Leaves) Expected.emplace(EntryText(E), E);
    for (int32_t P = D.OwnedPages->GetNextPage(-1, true); P >= 0; P = D.OwnedPages->GetNextPage(P, true))
      OwnedBefore.insert(P);

    W.Db->BeginUpdate(true);
    std::set<int32_t> Numbers;
    std::uniform_int_distribution<int32_t> Number(1000000, 50000000);
    for (int32_t K = 0; K < C.Rows; ++K) {
      TGenRow R;
      do R.Number = Number(Rng);
      while (!Numbers.insert(R.Number).second);
      R.Text = RandomText(Rng);
      R.RowId = MakeRowId(0x100000 + K / 200, K % 200);
      AddRow(D, Column, R);
      auto Values = ValuesOf(Column, R);
      const TJetEntry E(D.CreateKey(Values.get()), R.RowId);
      Expected.emplace(EntryText(E), E);
      Added.push_back(R);
      if (K % 300 == 299) D.Flush();
    }
    D.Flush();
    TTreeFacts Grown = ReadTree(D);
    ASSERT_TRUE(Grown.Problems.empty()) << Grown.Problems.front();
    ExpectSameEntries(Grown.Leaves, Sorted(Expected));
    EXPECT_GE(Grown.Depth, C.MinDepth);
    EXPECT_EQ(D.RootPage, RootPage);

    // Remove two thirds in random order, change the key of some others.
    std::shuffle(Added.begin(), Added.end(), Rng);
    const size_t Removed = Added.size() * 2 / 3;
    for (size_t K = 0; K < Removed; ++K) {
      auto Values = ValuesOf(Column, Added[K]);
      D.DeleteRow(Values.get(), Added[K].RowId);
      Expected.erase(EntryText(TJetEntry(D.CreateKey(Values.get()), Added[K].RowId)));
      if (K % 300 == 299) D.Flush();
    }
    Added.erase(Added.begin(), Added.begin() + static_cast<std::ptrdiff_t>(Removed));
    for (size_t K = 0; K < Added.size() / 4; ++K) {
      TGenRow& R = Added[K];
      auto Old = ValuesOf(Column, R);
      Expected.erase(EntryText(TJetEntry(D.CreateKey(Old.get()), R.RowId)));
      do R.Number = Number(Rng);
      while (!Numbers.insert(R.Number).second);
      R.Text = RandomText(Rng);
      auto New = ValuesOf(Column, R);
      auto Change = TJetPendingChange::Create(&D, nullptr);
      D.PrepareUpdateRow(Old.get(), R.RowId, New.get(), Change.get());
      TJetIndexData::CommitAll(Change.get());
      const TJetEntry E(D.CreateKey(New.get()), R.RowId);
      Expected.emplace(EntryText(E), E);
    }
    D.Flush();
    W.Db->CommitUpdate();
  }
  {
    // What the file holds, read by a fresh open.
    TOpenDb O(Path);
    TJetIndexData& D = *IndexNamed(O.Db->GetTable(C.Table), C.Index)->IndexData;
    const TTreeFacts Read = ReadTree(D);
    ASSERT_TRUE(Read.Problems.empty()) << Read.Problems.front();
    ExpectSameEntries(Read.Leaves, Sorted(Expected));
  }
  {
    // Every generated entry goes again.
    TWriteDb W(Path);
    TJetTable* T = W.Db->GetTable(C.Table);
    TJetIndexData& D = *IndexNamed(T, C.Index)->IndexData;
    const TJetColumn& Column = *D.Columns.at(0).Column;
    W.Db->BeginUpdate(true);
    for (const TGenRow& R : Added) {
      auto Values = ValuesOf(Column, R);
      D.DeleteRow(Values.get(), R.RowId);
      Expected.erase(EntryText(TJetEntry(D.CreateKey(Values.get()), R.RowId)));
    }
    D.Flush();
    W.Db->CommitUpdate();
  }
  {
    TOpenDb O(Path);
    TJetIndexData& D = *IndexNamed(O.Db->GetTable(C.Table), C.Index)->IndexData;
    const TTreeFacts Read = ReadTree(D);
    ASSERT_TRUE(Read.Problems.empty()) << Read.Problems.front();
    ExpectSameEntries(Read.Leaves, Sorted(Expected));
    // Pages the emptied leaves held were freed and are no longer the
    // index's: only the pages of the tree and those owned before remain.
    for (int32_t P = D.OwnedPages->GetNextPage(-1, true); P >= 0; P = D.OwnedPages->GetNextPage(P, true))
      EXPECT_TRUE(Read.Pages.count(P) || OwnedBefore.count(P)) << "page " << P << " still owned";
    EXPECT_TRUE(D.OwnedPages->ContainsPage(RootPage));
  }
#ifdef JETDUMP_PATH
  const auto Check =
      testtools::RunCommand(std::string(JETDUMP_PATH) + " --check-indexes '" + Path + "'");
  EXPECT_TRUE(Check.Ok()) << Check.Out;
#endif
  if (testtools::RunCommand("command -v mdb-export >/dev/null").Ok()) {
    auto Export = [&](const std::string& File) {
      return testtools::RunCommand("mdb-export '" + File + "' '" + C.Table + "' 2>/dev/null");
    };
    const auto Before = Export(Src.string());
    const auto After = Export(Path);
    EXPECT_TRUE(After.Ok());
    EXPECT_EQ(After.Out, Before.Out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SampleFiles, IndexWrite,
    ::testing::Values(TWriteCase{"V1997/indexTestV1997.mdb", "Table1", "PrimaryKey", 3000, 2},
                      TWriteCase{"V1997/testV1997.mdb", "Table1", "B", 4000, 3},
                      TWriteCase{"V2000/indexTestV2000.mdb", "Table1", "PrimaryKey", 3000, 2},
                      TWriteCase{"V2000/testV2000.mdb", "Table1", "B", 6000, 3},
                      TWriteCase{"V2007/indexTestV2007.accdb", "Table1", "PrimaryKey", 3000, 2},
                      TWriteCase{"V2007/testV2007.accdb", "Table1", "B", 6000, 3},
                      TWriteCase{"V2010/indexTestV2010.accdb", "Table1", "PrimaryKey", 3000, 2},
                      TWriteCase{"V2010/testV2010.accdb", "Table1", "B", 6000, 3},
                      TWriteCase{"V2019/extDateTestV2019.accdb", "Table1", "PrimaryKey", 3000, 2}),
    [](const ::testing::TestParamInfo<TWriteCase>& I) {
      std::string N = fs::path(I.param.File).stem().string() + "_" + I.param.Index;
      for (char& Ch : N)
        if (!isalnum(static_cast<unsigned char>(Ch))) Ch = '_';
      return N;
    });

}  // namespace
