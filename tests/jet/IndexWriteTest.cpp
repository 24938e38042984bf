// Index changes on copies of the sample files: entries added, removed and
// replaced through pending changes, page splits and root splits at flush,
// freed pages, and what a reader of the written file finds.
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
#include "jet/JetFormat.h"
#include "jet/JetIndex.h"
#include "jet/JetTable.h"

namespace {

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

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
  std::mt19937 Rng(IndexSeed());

  std::map<std::string, TJetEntry> Expected;  // by entry text
  std::vector<TGenRow> Added;
  std::set<int32_t> OwnedBefore;
  int32_t RootPage = 0;
  {
    TWritableDb W(Path, /*AExclusive=*/true);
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
    TWritableDb W(Path, /*AExclusive=*/true);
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
  ExpectIndexesCheckOut(Path);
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

// ---------------------------------------------------------------------------
// Checks and rollback of pending changes

// The rows of a table with every column, in storage order.
std::vector<std::unique_ptr<TJetRow>> AllRows(TJetTable* T) {
  std::vector<std::unique_ptr<TJetRow>> Rows;
  TJetCursor Cursor(T);
  while (Cursor.MoveNext()) {
    auto Row = Cursor.GetCurrentRow(nullptr);
    Row->RowId = Cursor.CurrentRowId;
    Rows.push_back(std::move(Row));
  }
  return Rows;
}

// The entries of every index data of a table, and their unique counts.
struct TTableIndexes {
  std::vector<std::vector<TJetEntry>> Entries;
  std::vector<int32_t> UniqueCounts;
};

TTableIndexes Snapshot(TJetTable* T) {
  TTableIndexes S;
  for (auto& D : T->IndexDatas) {
    TTreeFacts F = ReadTree(*D);
    EXPECT_TRUE(F.Problems.empty()) << F.Problems.front();
    S.Entries.push_back(std::move(F.Leaves));
    S.UniqueCounts.push_back(D->UniqueEntryCount);
  }
  return S;
}

void ExpectSameIndexes(const TTableIndexes& A, const TTableIndexes& B) {
  ASSERT_EQ(A.Entries.size(), B.Entries.size());
  for (size_t I = 0; I < A.Entries.size(); ++I) {
    SCOPED_TRACE("index data " + std::to_string(I));
    ExpectSameEntries(A.Entries[I], B.Entries[I]);
    EXPECT_EQ(A.UniqueCounts[I], B.UniqueCounts[I]);
  }
}

// A row change over every index data of the table, prepared in order and
// chained as the table chains them; the last change made heads the chain.
std::unique_ptr<TJetPendingChange> PrepareChain(TJetTable* T, TJetColumnSet* Old,
                                                TJetColumnSet* New, const TJetRowId& RowId) {
  std::unique_ptr<TJetPendingChange> Head;
  for (auto& D : T->IndexDatas) {
    Head = TJetPendingChange::Create(D.get(), std::move(Head));
    if (Old)
      D->PrepareUpdateRow(Old, RowId, New, Head.get());
    else
      D->PrepareAddRow(New, RowId, Head.get());
  }
  return Head;
}

// The same values with one column set to another value.
std::unique_ptr<TJetColumnSet> WithValue(TJetRow& Row, const std::string& Name, const Variant& V) {
  auto Set = std::make_unique<TJetColumnSet>();
  for (int32_t I = 0; I < Row.GetCount(); ++I) {
    const TJetValue* Cell = Row.PeekValue(I);
    auto Copy = Cell ? std::make_unique<TJetValue>(Cell->DataType, Cell->Value)
                     : std::make_unique<TJetValue>();
    if (Row.GetName(I) == Name) Copy->SetValue(V);
    Set->AddValue(Row.GetName(I), std::move(Copy));
  }
  return Set;
}

const char* const kIndexTestFiles[] = {"V1997/indexTestV1997.mdb", "V2000/indexTestV2000.mdb",
                                       "V2007/indexTestV2007.accdb", "V2010/indexTestV2010.accdb"};

// A unique key already present, or a null in a primary key, is refused with
// the constraint error before any index changes, whichever index data of
// the chain finds it.
TEST(IndexChanges, UniqueAndNullViolationsChangeNothing) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : kIndexTestFiles) {
    SCOPED_TRACE(File);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(File)), /*AExclusive=*/true);
    TJetTable* T = W.Db->GetTable("Table1");
    auto Rows = AllRows(T);
    ASSERT_GE(Rows.size(), 2u);
    const TTableIndexes Before = Snapshot(T);
    struct TCase {
      std::unique_ptr<TJetColumnSet> Values;
      const char* Message;
    };
    std::vector<TCase> Cases;
    // A new row with the id of an existing one.
    Cases.push_back({WithValue(*Rows[0], "id", Variant(Rows[1]->GetInteger("id"))),
                     "New row violates uniqueness constraint for index"});
    Cases.push_back({WithValue(*Rows[0], "id", Variant::Null()),
                     "Null value found in row for primary key or required index"});
    for (TCase& C : Cases) {
      std::unique_ptr<TJetPendingChange> Chain;
      try {
        Chain = PrepareChain(T, nullptr, C.Values.get(), MakeRowId(0x200000, 1));
        ADD_FAILURE() << "no error, expected " << C.Message;
      } catch (const EJetConstraintError& E) {
        EXPECT_EQ(E.Message(), C.Message);
      }
      ExpectSameIndexes(Snapshot(T), Before);
    }
    // The same through an update of the second row: the entries its
    // prepared changes took out come back with the rollback.
    auto Old = WithValue(*Rows[1], "id", Variant(Rows[1]->GetInteger("id")));
    auto New = WithValue(*Rows[1], "id", Variant(Rows[0]->GetInteger("id")));
    std::unique_ptr<TJetPendingChange> Head;
    try {
      for (auto& D : T->IndexDatas) {
        Head = TJetPendingChange::Create(D.get(), std::move(Head));
        D->PrepareUpdateRow(Old.get(), Rows[1]->RowId, New.get(), Head.get());
      }
      ADD_FAILURE() << "no uniqueness error";
    } catch (const EJetConstraintError& E) {
      EXPECT_EQ(E.Message(), "New row violates uniqueness constraint for index");
      TJetIndexData::RollbackAll(Head.get());
    }
    ExpectSameIndexes(Snapshot(T), Before);
  }
}

// A prepared update rolled back, and a committed one rolled back (its row
// write failed), leave every index as it was, unique counts included.
TEST(IndexChanges, RollbackRestoresRemovedAndUndoesCommittedEntries) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : kIndexTestFiles) {
    for (bool CommitFirst : {false, true}) {
      SCOPED_TRACE(std::string(File) + (CommitFirst ? " committed" : " prepared"));
      testtools::TTempDir Dir;
      TWritableDb W(CopyInto(Dir, Sample(File)), /*AExclusive=*/true);
      TJetTable* T = W.Db->GetTable("Table1");
      auto Rows = AllRows(T);
      ASSERT_FALSE(Rows.empty());
      const TTableIndexes Before = Snapshot(T);
      TJetRow& Row = *Rows.back();
      auto Old = WithValue(Row, "id", Variant(Row.GetInteger("id")));
      auto New = WithValue(Row, "id", Variant(int32_t{987654}));
      New->SetValueByName("otherfk1", new TJetValue(jdtLong, Variant(int32_t{4242})));
      auto Chain = PrepareChain(T, Old.get(), New.get(), Row.RowId);
      if (CommitFirst) {
        TJetIndexData::CommitAll(Chain.get());
        // The new key is listed by the primary key now.
        TJetIndexData& Pk = *T->GetPrimaryKey()->IndexData;
        const TJetEntry Listed(Pk.CreateKey(New.get()), Row.RowId);
        EXPECT_FALSE(Pk.FindPosition(Listed).Between);
      }
      TJetIndexData::RollbackAll(Chain.get());
      ExpectSameIndexes(Snapshot(T), Before);
      // And the same after a flush, read back from the file.
      W.Db->BeginUpdate(true);
      for (auto& D : T->IndexDatas) D->Flush();
      W.Db->CommitUpdate();
      ExpectSameIndexes(Snapshot(T), Before);
    }
  }
}

// Adds of a new key raise the unique count; a key already listed (another
// row) does not.
TEST(IndexChanges, UniqueEntryCountCountsNewKeysOnly) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/indexTestV2000.mdb")), /*AExclusive=*/true);
  TJetTable* T = W.Db->GetTable("Table1");
  TJetIndex* Fk = IndexNamed(T, "Table2Table1");
  ASSERT_NE(Fk, nullptr);
  TJetIndexData& D = *Fk->IndexData;
  ASSERT_FALSE(D.IsUnique());
  auto Rows = AllRows(T);
  ASSERT_FALSE(Rows.empty());
  const int32_t Count = D.UniqueEntryCount;
  const Variant Present = Rows[0]->FindValue("otherfk1")->Value;
  struct TCase {
    Variant Value;
    int32_t Growth;
  };
  const TCase Cases[] = {{Present, 0}, {Variant(int32_t{777777}), 1}, {Variant(int32_t{777777}), 0}};
  int32_t Expected = Count, Page = 0x300000;
  for (const TCase& C : Cases) {
    auto Values = WithValue(*Rows[0], "otherfk1", C.Value);
    auto Change = TJetPendingChange::Create(&D, nullptr);
    D.PrepareAddRow(Values.get(), MakeRowId(++Page, 0), Change.get());
    EXPECT_EQ(Change->Duplicate, C.Growth == 0);
    TJetIndexData::CommitAll(Change.get());
    Expected += C.Growth;
    EXPECT_EQ(D.UniqueEntryCount, Expected);
  }
}

// Text keys are only written with the collations this engine has: an index
// on a text column that sorts by another order refuses adds, updates and
// deletes with a clear engine error, and stays readable. The text indexes
// of the sample files all sort by supplied orders and stay writable.
TEST(IndexChanges, TextIndexesOfOtherSortOrdersRefuseWrites) {
  ACCESS_REQUIRE_SAMPLES();
  int32_t TextIndexes = 0;
  for (const fs::path& Path : testdata::AllSampleFiles()) {
    TOpenDb O(Path);
    for (const std::string& Name : O.Db->GetTableNames()) {
      TJetTable* T = O.Db->GetTable(Name);
      for (auto& D : T->IndexDatas) {
        for (const TJetIndexColumn& C : D->Columns) TextIndexes += C.Column->TypeCode == jdtText;
        EXPECT_EQ(EngineOutcome([&] { D->CheckWritable(); }), "") << Path.filename() << " " << Name;
      }
    }
  }
  EXPECT_GT(TextIndexes, 20);

  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/testV2000.mdb")), /*AExclusive=*/true);
  TJetTable* T = W.Db->GetTable("Table1");
  TJetIndexData& D = *IndexNamed(T, "B")->IndexData;
  TJetColumn& Column = *D.Columns.at(0).Column;
  const std::vector<TJetEntry> Before = ReadTree(D).Leaves;
  Column.SortOrder = TJetSortOrder{1053, 0};
  TJetColumnSet Values;
  Values.AddText(Column.Name, "Vasa");
  auto Change = TJetPendingChange::Create(&D, nullptr);
  const std::string Message =
      "Index \"B\" cannot be written: column \"B\" sorts by sort order 1053 version 0, which has no "
      "collation here";
  const auto Refused = [&](auto&& Write) {
    try {
      Write();
    } catch (const EJetConstraintError&) {
      return std::string("constraint error");
    } catch (const EJetError& E) {
      return E.Message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(Refused([&] { D.PrepareAddRow(&Values, MakeRowId(0x200000, 0), Change.get()); }),
            Message);
  EXPECT_EQ(Refused([&] { D.DeleteRow(&Values, MakeRowId(0x200000, 0)); }), Message);
  EXPECT_EQ(Refused([&] {
              D.PrepareUpdateRow(&Values, MakeRowId(0x200000, 0), &Values, Change.get());
            }),
            Message);
  ExpectSameEntries(ReadTree(D).Leaves, Before);
  // A column type without a key encoding is refused the same way.
  Column.SortOrder = GeneralSortOrder;
  const uint8_t Type = Column.TypeCode;
  Column.TypeCode = jdtMemo;
  EXPECT_EQ(Refused([&] { D.PrepareAddRow(&Values, MakeRowId(0x200000, 0), Change.get()); }),
            "Index \"B\" cannot be written: column \"B\" has data type 12, which has no key "
            "encoding here");
  Column.TypeCode = Type;
}

// ---------------------------------------------------------------------------
// Page images

// A written leaf page: the entry-end bitmap, the shared prefix, the entries
// less the prefix and the free space, in the layout of each version; read
// back it gives the same entries.
TEST(IndexPageWrite, LayoutOfAWrittenLeafPage) {
  ACCESS_REQUIRE_SAMPLES();
  struct TCase {
    const char* File;
    int32_t AreaStart;
  };
  for (const TCase& C : {TCase{"V1997/indexTestV1997.mdb", 248}, TCase{"V2000/indexTestV2000.mdb", 480},
                         TCase{"V2010/indexTestV2010.accdb", 480}}) {
    SCOPED_TRACE(C.File);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(C.File)), /*AExclusive=*/true);
    TJetTable* T = W.Db->GetTable("Table1");
    TJetIndexData& D = *T->GetPrimaryKey()->IndexData;
    // Keys of any bytes: an index of no columns takes them as they are.
    D.Columns.clear();
    const TJetFormat& F = *W.Db->Format;
    ASSERT_EQ(F.IndexOffsetEntryMask + F.IndexEntryMaskSize, C.AreaStart);
    // Keys of 8, 10 and 8 bytes (stored sizes 12, 14, 12) sharing 6 bytes.
    TJetDataPage Page(D.RootPage, D.PageCache.get());
    Page.IsLeaf = true;
    const TBytes Keys[] = {{1, 2, 3, 4, 5, 6, 7, 8},
                           {1, 2, 3, 4, 5, 6, 9, 9, 9, 9},
                           {1, 2, 3, 4, 5, 6, 10, 10}};
    int32_t Row = 0;
    for (const TBytes& K : Keys) {
      Page.Entries().push_back(TJetEntry::Create(K, MakeRowId(0x010203, Row++)));
      Page.DataSize += Page.Entries().back()->StoredSize();
    }
    Page.PrevPage = 11;
    Page.NextPage = 12;
    Page.Prefix = {1, 2, 3, 4, 5, 6};
    D.WriteIndexPage(Page);
    TJetByteBuffer B(0);
    W.Db->PageChannel->ReadPage(B, D.RootPage);
    const uint8_t* P = B.Data();
    EXPECT_EQ(P[0], 0x04);
    EXPECT_EQ(P[1], 0x01);
    EXPECT_EQ(B.GetShortAt(2), F.PageSize - (C.AreaStart + 26));
    EXPECT_EQ(B.GetIntAt(4), T->GetDefinitionPage());
    EXPECT_EQ(B.GetIntAt(F.IndexOffsetPrevPage), 11);
    EXPECT_EQ(B.GetIntAt(F.IndexOffsetNextPage), 12);
    EXPECT_EQ(B.GetIntAt(F.IndexOffsetTailPage), 0);
    EXPECT_EQ(P[F.IndexOffsetPrefixLength], 6);
    std::vector<int32_t> Bits;
    for (int32_t I = 0; I < 8 * F.IndexEntryMaskSize; ++I)
      if (P[F.IndexOffsetEntryMask + I / 8] & (1 << (I % 8))) Bits.push_back(I);
    EXPECT_EQ(Bits, (std::vector<int32_t>{12, 20, 26}));
    const TBytes Area(P + C.AreaStart, P + C.AreaStart + 26);
    const TBytes Want{1, 2, 3, 4, 5, 6, 7,  8,  1,  2,  3,  0, 9, 9,
                      9, 9, 1, 2, 3, 1, 10, 10, 1, 2, 3, 2};
    EXPECT_EQ(Area, Want);
    TJetDataPage Back(D.RootPage, D.PageCache.get());
    D.ReadIndexPage(Back);
    ASSERT_EQ(Back.StoredCount(), 3);
    for (int32_t I = 0; I < 3; ++I)
      EXPECT_TRUE(SameEntry(Back.CopyEntry(I), *Page.Entries()[static_cast<size_t>(I)]));
    EXPECT_EQ(Back.Prefix, Page.Prefix);
    EXPECT_EQ(Back.DataSize, 38);
  }
}

// A page read back keeps entries in order and refuses entries out of order,
// whether they differ within the first eight key bytes, after them, only in
// length or only in their row ids (rows of misordered keys rise, so that
// only the keys' order refuses them); with keys short enough that their row
// ids follow within eight bytes, keys longer than two words, and with a
// prefix the page shares (one reaching into the row ids).
TEST(IndexPageWrite, EntryOrderIsCheckedWhenAPageIsRead) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/indexTestV2000.mdb")), /*AExclusive=*/true);
  TJetTable* T = W.Db->GetTable("Table1");
  TJetIndexData& D = *T->GetPrimaryKey()->IndexData;
  // Keys of any bytes: an index of no columns takes them as they are.
  D.Columns.clear();
  struct TKey {
    TBytes Key;
    int32_t Row;
  };
  struct TCase {
    const char* What;
    std::vector<TKey> Entries;
    size_t Prefix;
    bool InOrder;
  };
  const TBytes Nine{1, 2, 3, 4, 5, 6, 7, 8, 1}, NineB{1, 2, 3, 4, 5, 6, 7, 8, 2},
      NineC{1, 2, 3, 4, 5, 6, 7, 8, 3};
  TBytes Twenty(20, 7), TwentyB(20, 7);
  TwentyB[17] = 8;
  const TCase Cases[] = {
      {"after eight bytes", {{Nine, 0}, {NineB, 0}}, 0, true},
      {"after eight bytes, reversed", {{NineB, 0}, {Nine, 1}}, 0, false},
      {"after eight bytes, with a prefix", {{Nine, 0}, {NineB, 0}}, 8, true},
      {"after eight bytes, reversed, with a prefix", {{NineB, 0}, {Nine, 1}}, 8, false},
      // Each entry past the second is checked against the one before it,
      // not against the first.
      {"three of one length, with a prefix", {{Nine, 0}, {NineB, 0}, {NineC, 0}}, 8, true},
      {"three of one length, the last out of order, with a prefix",
       {{Nine, 0}, {NineC, 0}, {NineB, 0}}, 8, false},
      {"within eight bytes", {{{0x7F, 0, 0, 1, 2}, 0}, {{0x7F, 0, 0, 1, 3}, 0}}, 0, true},
      {"within eight bytes, reversed", {{{0x7F, 0, 0, 1, 3}, 0}, {{0x7F, 0, 0, 1, 2}, 1}}, 3, false},
      {"shorter first", {{{1, 2, 3, 4, 5}, 0}, {{1, 2, 3, 4, 5, 0}, 0}}, 0, true},
      {"longer first", {{{1, 2, 3, 4, 5, 0}, 0}, {{1, 2, 3, 4, 5}, 1}}, 0, false},
      {"eight and nine bytes", {{{1, 2, 3, 4, 5, 6, 7, 8}, 0}, {Nine, 0}}, 0, true},
      {"nine and eight bytes", {{Nine, 0}, {{1, 2, 3, 4, 5, 6, 7, 8}, 1}}, 0, false},
      {"keys alike, rows in order", {{{0x7F, 1, 2, 3, 4}, 1}, {{0x7F, 1, 2, 3, 4}, 2}}, 0, true},
      {"keys alike, rows reversed", {{{0x7F, 1, 2, 3, 4}, 2}, {{0x7F, 1, 2, 3, 4}, 1}}, 0, false},
      {"keys alike twice", {{{0x7F, 1, 2, 3, 4}, 1}, {{0x7F, 1, 2, 3, 4}, 1}}, 0, false},
      {"short keys", {{{0x7F, 1}, 0}, {{0x7F, 2}, 0}, {{0x7F, 2, 0}, 0}}, 0, true},
      {"short keys, reversed", {{{0x7F, 2}, 0}, {{0x7F, 1}, 1}}, 0, false},
      // Past a prefix that reaches into the row ids, three bytes are left.
      {"rows past a long prefix", {{{0x7F, 1, 2, 3, 4}, 1}, {{0x7F, 1, 2, 3, 4}, 2}}, 6, true},
      {"rows past a long prefix, reversed", {{{0x7F, 1, 2, 3, 4}, 2}, {{0x7F, 1, 2, 3, 4}, 1}}, 6, false},
      // Keys of twenty bytes: more than two words apart from the row ids.
      {"long keys", {{Twenty, 0}, {TwentyB, 0}}, 0, true},
      {"long keys, reversed", {{TwentyB, 0}, {Twenty, 1}}, 0, false},
      {"long keys, rows reversed", {{Twenty, 2}, {Twenty, 1}}, 4, false},
      // Entries of 13, 12 and 14 bytes: the last ends three first lengths on.
      {"lengths that end where one length would",
       {{Nine, 0}, {{1, 2, 3, 4, 5, 6, 7, 9}, 0}, {{1, 2, 3, 4, 5, 6, 7, 9, 0, 0}, 0}}, 0, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TJetDataPage Page(D.RootPage, D.PageCache.get());
    Page.IsLeaf = true;
    for (const TKey& K : C.Entries) {
      Page.Entries().push_back(TJetEntry::Create(K.Key, MakeRowId(0x010203, K.Row)));
      Page.DataSize += Page.Entries().back()->StoredSize();
    }
    // The prefix is of the entries' bytes: a key and then its row's page
    // (big-endian), which every case's rows share.
    TBytes Stored = C.Entries[0].Key;
    Stored.insert(Stored.end(), {0x01, 0x02, 0x03});
    Page.Prefix.assign(Stored.begin(), Stored.begin() + static_cast<std::ptrdiff_t>(C.Prefix));
    D.WriteIndexPage(Page);
    TJetDataPage Back(D.RootPage, D.PageCache.get());
    if (!C.InOrder) {
      EXPECT_THROW(D.ReadIndexPage(Back), EJetError);
      continue;
    }
    D.ReadIndexPage(Back);
    ASSERT_EQ(Back.StoredCount(), static_cast<int32_t>(C.Entries.size()));
    for (int32_t I = 0; I < Back.StoredCount(); ++I)
      EXPECT_TRUE(SameEntry(Back.CopyEntry(I), *Page.Entries()[static_cast<size_t>(I)]));
  }
}

// A search of a packed page finds what a walk by CompareEntries finds, for
// keys of 1 to 18 bytes over few byte values (many keys the start of
// others, many alike up to their last byte), and rows of one key in order.
TEST(IndexPageWrite, PackedSearchFindsWhatCompareEntriesOrders) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/indexTestV2000.mdb")), /*AExclusive=*/true);
  TJetIndexData& D = *W.Db->GetTable("Table1")->GetPrimaryKey()->IndexData;
  std::mt19937 Random(62);
  auto RandomKey = [&] {
    TBytes K(1 + Random() % 18);
    for (uint8_t& B : K) B = static_cast<uint8_t>(Random() % 3);
    return K;
  };
  std::vector<TJetEntry> Sorted;
  for (int I = 0; I < 300; ++I) Sorted.emplace_back(RandomKey(), MakeRowId(0x0100 + Random() % 4, Random() % 4));
  std::sort(Sorted.begin(), Sorted.end(),
            [](const TJetEntry& A, const TJetEntry& B) { return CompareEntries(A, B) < 0; });
  Sorted.erase(std::unique(Sorted.begin(), Sorted.end(),
                           [](const TJetEntry& A, const TJetEntry& B) { return CompareEntries(A, B) == 0; }),
               Sorted.end());
  TJetDataPage Page(D.RootPage, D.PageCache.get());
  Page.IsLeaf = true;
  for (const TJetEntry& E : Sorted) Page.Entries().push_back(std::make_unique<TJetEntry>(E));
  Page.Pack();
  std::vector<TJetEntry> Probes = Sorted;
  for (int I = 0; I < 500; ++I) Probes.emplace_back(RandomKey(), MakeRowId(0x0100 + Random() % 4, Random() % 4));
  for (const TJetEntry& Probe : Probes) {
    // The first entry not below the probe, by CompareEntries.
    const auto At = std::lower_bound(Sorted.begin(), Sorted.end(), Probe, [](const TJetEntry& A, const TJetEntry& B) {
      return CompareEntries(A, B) < 0;
    });
    const int32_t P = static_cast<int32_t>(At - Sorted.begin());
    const bool Found = At != Sorted.end() && CompareEntries(*At, Probe) == 0;
    EXPECT_EQ(Page.FindEntry(Probe), Found ? P : -1 - P);
  }
}

// A page read with entries of one length (kept as that length alone) takes
// entries of another length, loses entries and splits, and gives back and
// writes the entries it holds at each step; with or without a prefix.
TEST(IndexPageWrite, PackedEntriesOfOneLengthTakeEntriesOfOtherLengths) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/indexTestV2000.mdb")), /*AExclusive=*/true);
  TJetTable* T = W.Db->GetTable("Table1");
  TJetIndexData& D = *T->GetPrimaryKey()->IndexData;
  D.Columns.clear();
  auto Key = [](uint8_t Last, size_t Length) {
    TBytes K(Length, 5);
    K.back() = Last;
    return K;
  };
  // The page's entries must read back as Expected, in order.
  auto ExpectEntries = [](const TJetDataPage& Page, const std::vector<TJetEntry>& Expected) {
    ASSERT_EQ(Page.StoredCount(), static_cast<int32_t>(Expected.size()));
    for (int32_t I = 0; I < Page.StoredCount(); ++I)
      EXPECT_TRUE(SameEntry(Page.CopyEntry(I), Expected[static_cast<size_t>(I)])) << "entry " << I;
  };
  auto WriteAndRead = [&](TJetDataPage& Page, const std::vector<TJetEntry>& Expected) {
    Page.DataSize = 0;
    for (const TJetEntry& E : Expected) Page.DataSize += E.StoredSize();
    Page.Pack();
    D.WriteIndexPage(Page);
    TJetDataPage Back(D.RootPage, D.PageCache.get());
    D.ReadIndexPage(Back);
    ExpectEntries(Back, Expected);
  };
  for (const size_t PrefixLength : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(PrefixLength);
    std::vector<TJetEntry> Expected;
    TJetDataPage Page(D.RootPage, D.PageCache.get());
    Page.IsLeaf = true;
    for (uint8_t I = 0; I < 6; ++I) {
      Expected.emplace_back(Key(static_cast<uint8_t>(10 * I + 10), 8), MakeRowId(0x010203, 1));
      Page.Entries().push_back(std::make_unique<TJetEntry>(Expected.back()));
      Page.DataSize += Expected.back().StoredSize();
    }
    Page.Prefix = TBytes(PrefixLength, 5);
    D.WriteIndexPage(Page);
    TJetDataPage Packed(D.RootPage, D.PageCache.get());
    D.ReadIndexPage(Packed);
    ExpectEntries(Packed, Expected);
    Packed.Prefix.clear();
    // A longer key between the second and the third, a shorter one last.
    TBytes LongerKey = Key(20, 8);
    LongerKey.insert(LongerKey.end(), {1, 1, 1});
    const TJetEntry Longer(LongerKey, MakeRowId(0x010203, 1));
    const TJetEntry Shorter(Key(99, 2), MakeRowId(0x010203, 1));
    Packed.InsertEntry(2, std::make_unique<TJetEntry>(Longer));
    Expected.insert(Expected.begin() + 2, Longer);
    ExpectEntries(Packed, Expected);
    Packed.InsertEntry(Packed.StoredCount(), std::make_unique<TJetEntry>(Shorter));
    Expected.push_back(Shorter);
    ExpectEntries(Packed, Expected);
    // The entries after a removed one close up.
    EXPECT_TRUE(SameEntry(*Packed.RemoveEntry(1), Expected[1]));
    Expected.erase(Expected.begin() + 1);
    ExpectEntries(Packed, Expected);
    WriteAndRead(Packed, Expected);
    // A split takes the first entries to a page of their own.
    TJetDataPage Front(D.RootPage, D.PageCache.get());
    Front.IsLeaf = true;
    Packed.MoveFrontTo(3, Front);
    const std::vector<TJetEntry> FrontExpected(Expected.begin(), Expected.begin() + 3);
    Expected.erase(Expected.begin(), Expected.begin() + 3);
    ExpectEntries(Front, FrontExpected);
    ExpectEntries(Packed, Expected);
    WriteAndRead(Front, FrontExpected);
    WriteAndRead(Packed, Expected);
  }
  // Entries of one length that all leave the page leave it empty; the next
  // entry starts it again.
  TJetDataPage Page(D.RootPage, D.PageCache.get());
  Page.IsLeaf = true;
  const TJetEntry A(Key(1, 8), MakeRowId(0x010203, 1)), B(Key(2, 8), MakeRowId(0x010203, 1));
  Page.Entries().push_back(std::make_unique<TJetEntry>(A));
  Page.Entries().push_back(std::make_unique<TJetEntry>(B));
  Page.DataSize = A.StoredSize() + B.StoredSize();
  D.WriteIndexPage(Page);
  TJetDataPage Packed(D.RootPage, D.PageCache.get());
  D.ReadIndexPage(Packed);
  Packed.RemoveEntry(1);
  Packed.RemoveEntry(0);
  EXPECT_EQ(Packed.StoredCount(), 0);
  const TJetEntry C(Key(3, 3), MakeRowId(0x010203, 1));
  Packed.InsertEntry(0, std::make_unique<TJetEntry>(C));
  ExpectEntries(Packed, {C});
  WriteAndRead(Packed, {C});
}

// A packed leaf keeps room before its entries as well as after them, and
// an insert or a removal moves the entries on its shorter side: inserts
// and removals anywhere on the page, with the room used up, grown and
// taken by a split, leave the entries in order and the page written as
// the same entries held as objects are written, byte for byte; with keys
// of one length and of several.
TEST(IndexPageWrite, PackedChangesOnEitherSideKeepTheEntriesAndTheirBytes) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/indexTestV2000.mdb")), /*AExclusive=*/true);
  TJetIndexData& D = *W.Db->GetTable("Table1")->GetPrimaryKey()->IndexData;
  D.Columns.clear();
  const int32_t PageSize = W.Db->Format->PageSize;
  const auto Less = [](const TJetEntry& A, const TJetEntry& B) { return CompareEntries(A, B) < 0; };
  // The bytes WriteIndexPage gives for Page.
  auto Written = [&](TJetDataPage& Page) {
    D.WriteIndexPage(Page);
    return TBytes(D.PageBuffer->Data(), D.PageBuffer->Data() + PageSize);
  };
  auto Check = [&](TJetDataPage& Page, const std::vector<TJetEntry>& Expected) {
    ASSERT_EQ(Page.StoredCount(), static_cast<int32_t>(Expected.size()));
    for (int32_t I = 0; I < Page.StoredCount(); ++I)
      ASSERT_TRUE(SameEntry(Page.CopyEntry(I), Expected[static_cast<size_t>(I)])) << "entry " << I;
    Page.DataSize = 0;
    for (const TJetEntry& E : Expected) Page.DataSize += E.StoredSize();
    TJetDataPage Objects(D.RootPage, D.PageCache.get());
    Objects.IsLeaf = true;
    Objects.DataSize = Page.DataSize;
    for (const TJetEntry& E : Expected) Objects.Entries().push_back(std::make_unique<TJetEntry>(E));
    ASSERT_EQ(Written(Page), Written(Objects));
  };
  for (const bool OneLength : {true, false}) {
    SCOPED_TRACE(OneLength ? "keys of one length" : "keys of several lengths");
    std::mt19937 Random(OneLength ? 79 : 80);
    auto RandomEntry = [&] {
      TBytes K(OneLength ? 8 : 1 + Random() % 12);
      for (uint8_t& B : K) B = static_cast<uint8_t>(Random() % 200);
      return TJetEntry(K, MakeRowId(0x0100 + Random() % 64, Random() % 200));
    };
    // A page read back from the file, as a seek finds it.
    std::vector<TJetEntry> Expected;
    for (int I = 0; I < 40; ++I) Expected.push_back(RandomEntry());
    std::sort(Expected.begin(), Expected.end(), Less);
    TJetDataPage Start(D.RootPage, D.PageCache.get());
    Start.IsLeaf = true;
    for (const TJetEntry& E : Expected) Start.Entries().push_back(std::make_unique<TJetEntry>(E));
    Start.DataSize = 0;
    for (const TJetEntry& E : Expected) Start.DataSize += E.StoredSize();
    D.WriteIndexPage(Start);
    TJetDataPage Page(D.RootPage, D.PageCache.get());
    D.ReadIndexPage(Page);
    Page.IsLeaf = true;
    for (int Step = 0; Step < 600; ++Step) {
      // Inserts win while the page is small, removals once it is full:
      // the page grows, shrinks and grows again.
      const bool Insert = Expected.size() < 20 || (Expected.size() < 120 && Random() % 3 != 0);
      if (Insert) {
        const TJetEntry E = RandomEntry();
        const auto At = std::lower_bound(Expected.begin(), Expected.end(), E, Less);
        if (At != Expected.end() && CompareEntries(*At, E) == 0) continue;
        const int32_t P = static_cast<int32_t>(At - Expected.begin());
        Expected.insert(At, E);
        Page.InsertEntry(P, std::make_unique<TJetEntry>(E));
      } else {
        const int32_t P = static_cast<int32_t>(Random() % Expected.size());
        ASSERT_TRUE(SameEntry(*Page.RemoveEntry(P), Expected[static_cast<size_t>(P)]));
        Expected.erase(Expected.begin() + P);
      }
      if (Step % 50 == 0) Check(Page, Expected);
      if (Step == 300) {
        // A split takes the first half away; the page goes on with the rest.
        TJetDataPage Front(D.RootPage, D.PageCache.get());
        Front.IsLeaf = true;
        const int32_t Half = Page.StoredCount() / 2;
        Page.MoveFrontTo(Half, Front);
        const std::vector<TJetEntry> FrontExpected(Expected.begin(), Expected.begin() + Half);
        Expected.erase(Expected.begin(), Expected.begin() + Half);
        Check(Front, FrontExpected);
      }
    }
    Check(Page, Expected);
    // Packed again for a flush (its room given back) and read back whole.
    Page.Pack();
    Check(Page, Expected);
    TJetDataPage Back(D.RootPage, D.PageCache.get());
    D.ReadIndexPage(Back);
    Check(Back, Expected);
  }
}

// The entry-end bitmap of a page read back: marks in every word of it up
// to the area's end give the entries written; a mark at the area's start, a
// mark past the area and a prefix longer than the first entry are refused.
TEST(IndexPageWrite, EntryEndsAreReadFromTheWholeBitmap) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/indexTestV2000.mdb")), /*AExclusive=*/true);
  TJetTable* T = W.Db->GetTable("Table1");
  TJetIndexData& D = *T->GetPrimaryKey()->IndexData;
  const TJetFormat& F = *W.Db->Format;
  const int32_t AreaStart = F.IndexOffsetEntryMask + F.IndexEntryMaskSize;
  const int32_t AreaSize = std::min(F.PageSize - AreaStart, 8 * F.IndexEntryMaskSize);
  // Keys of 5 bytes (9 stored) sharing a prefix of 2, as many as fill the area.
  TJetDataPage Page(D.RootPage, D.PageCache.get());
  Page.IsLeaf = true;
  Page.Prefix = {0x7F, 0};
  int32_t Count = 0;
  while (9 + (Count + 1) * 7 <= AreaSize && Count < 0xFFFF) {
    const TBytes K{0x7F, 0, 0, static_cast<uint8_t>(Count >> 8), static_cast<uint8_t>(Count)};
    Page.Entries().push_back(TJetEntry::Create(K, MakeRowId(0x010203, 1)));
    Page.DataSize += Page.Entries().back()->StoredSize();
    ++Count;
  }
  D.WriteIndexPage(Page);
  TJetByteBuffer B(0);
  W.Db->PageChannel->ReadPage(B, D.RootPage);
  const TBytes Image(B.Data(), B.Data() + F.PageSize);
  int32_t LastMark = -1;
  for (int32_t I = 0; I < 8 * F.IndexEntryMaskSize; ++I)
    if (Image[static_cast<size_t>(F.IndexOffsetEntryMask + I / 8)] & (1 << (I % 8))) LastMark = I;
  // The bitmap's last (partial) word holds marks; the area ends before the
  // bitmap's last bit, so that a mark can lie past it.
  ASSERT_GE(LastMark, 64 * ((F.IndexEntryMaskSize + 7) / 8 - 1));
  ASSERT_LT(AreaSize + 3, 8 * F.IndexEntryMaskSize);
  TJetDataPage Back(D.RootPage, D.PageCache.get());
  D.ReadIndexPage(Back);
  ASSERT_EQ(Back.StoredCount(), Count);
  for (int32_t I = 0; I < Count; ++I)
    EXPECT_TRUE(SameEntry(Back.CopyEntry(I), *Page.Entries()[static_cast<size_t>(I)])) << I;

  struct TCase {
    const char* What;
    std::function<void(TBytes&)> Damage;
    std::string Message;
  };
  auto SetMark = [&](TBytes& P, int32_t Mark) {
    P[static_cast<size_t>(F.IndexOffsetEntryMask + Mark / 8)] |= static_cast<uint8_t>(1 << (Mark % 8));
  };
  const TCase Cases[] = {
      {"a mark at the area's start", [&](TBytes& P) { SetMark(P, 0); }, "Invalid entry end 0"},
      {"marks past the area (named by the first)",
       [&](TBytes& P) {
         SetMark(P, AreaSize + 1);
         SetMark(P, AreaSize + 3);
       },
       "Invalid entry end " + std::to_string(AreaSize + 1)},
      {"a prefix longer than the first entry",
       [&](TBytes& P) { P[static_cast<size_t>(F.IndexOffsetPrefixLength)] = 10; }, "Invalid prefix length 10"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TBytes Damaged = Image;
    C.Damage(Damaged);
    TJetByteBuffer Out(0);
    Out.PutRaw(Damaged.data(), F.PageSize);
    W.Db->PageChannel->WritePage(Out, D.RootPage);
    TJetDataPage Read(D.RootPage, D.PageCache.get());
    try {
      D.ReadIndexPage(Read);
      ADD_FAILURE() << "read";
    } catch (const EJetError& E) {
      EXPECT_EQ(std::string(E.what()), C.Message + " on index page " + std::to_string(D.RootPage));
    }
  }
}

// An entry whose key is shorter than the page's prefix (a prefix read from
// a page may reach into the row id's page bytes) is written without the
// bytes the prefix holds; a prefix past the page bytes is refused.
TEST(IndexPageWrite, EntriesShorterThanThePrefix) {
  struct TCase {
    size_t PrefixLength;
    TBytes Want;  // bytes written
    bool Refused;
  };
  const TJetEntry E(TBytes{0x7F, 0x10}, MakeRowId(0x0A0B0C, 5));
  const TBytes Full{0x7F, 0x10, 0x0A, 0x0B, 0x0C};
  const TCase Cases[] = {{0, {0x7F, 0x10, 0x0A, 0x0B, 0x0C, 5}, false},
                         {2, {0x0A, 0x0B, 0x0C, 5}, false},
                         {3, {0x0B, 0x0C, 5}, false},
                         {5, {5}, false},
                         {6, {}, true}};
  for (const TCase& C : Cases) {
    TBytes Prefix(Full.begin(), Full.begin() + static_cast<std::ptrdiff_t>(std::min(C.PrefixLength, Full.size())));
    Prefix.resize(C.PrefixLength, 5);
    TJetByteBuffer B(0, joBIG_ENDIAN);
    if (C.Refused) {
      EXPECT_THROW(E.WriteTo(B, Prefix), EJetError);
      continue;
    }
    E.WriteTo(B, Prefix);
    EXPECT_EQ(TBytes(B.Data(), B.Data() + B.GetPosition()), C.Want) << C.PrefixLength;
  }
}

// Emptying an index of several levels: every page but the root is freed and
// leaves the owned pages, the root is written as an empty leaf, and the
// index takes new entries again. A flush leaves at most 25 pages loaded,
// the root among them.
TEST(IndexChanges, EmptiedTreeShrinksToAnEmptyLeafRoot) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : {"V1997/testV1997.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(File);
    testtools::TTempDir Dir;
    const std::string Path = CopyInto(Dir, Sample(File));
    std::mt19937 Rng(IndexSeed());
    int32_t RootPage = 0;
    std::set<int32_t> Grown;
    {
      TWritableDb W(Path, /*AExclusive=*/true);
      TJetTable* T = W.Db->GetTable("Table1");
      TJetIndexData& D = *IndexNamed(T, "B")->IndexData;
      const TJetColumn& Column = *D.Columns.at(0).Column;
      RootPage = D.RootPage;
      W.Db->BeginUpdate(true);
      std::vector<std::pair<std::unique_ptr<TJetColumnSet>, TJetRowId>> All;
      {
        // The sample's own entries, by the rows' values.
        TJetCursor Cursor(T);
        TJetColumnSet Names;
        Names.AddName(Column.Name);
        while (Cursor.MoveNext()) {
          auto Row = Cursor.GetCurrentRow(&Names);
          auto Values = std::make_unique<TJetColumnSet>();
          const TJetValue* V = Row->FindValue(Column.Name);
          Values->AddValue(Column.Name, std::make_unique<TJetValue>(V->DataType, V->Value));
          All.emplace_back(std::move(Values), Cursor.CurrentRowId);
        }
      }
      for (int32_t K = 0; K < 4000; ++K) {
        TGenRow R;
        R.Text = RandomText(Rng);
        R.RowId = MakeRowId(0x100000 + K / 200, K % 200);
        AddRow(D, Column, R);
        All.emplace_back(ValuesOf(Column, R), R.RowId);
        if (K % 500 == 499) {
          D.Flush();
          EXPECT_LE(D.PageCache->LoadedCount(), FlushPageKeep);
          EXPECT_EQ(D.PageCache->FindLoaded(RootPage), D.PageCache->Root);
        }
      }
      D.Flush();
      const TTreeFacts Big = ReadTree(D);
      ASSERT_GE(Big.Depth, 3);
      Grown = Big.Pages;
      std::shuffle(All.begin(), All.end(), Rng);
      for (size_t K = 0; K < All.size(); ++K) {
        D.DeleteRow(All[K].first.get(), All[K].second);
        if (K % 700 == 699) D.Flush();
      }
      D.Flush();
      W.Db->CommitUpdate();
    }
    {
      TOpenDb O(Path);
      TJetIndexData& D = *IndexNamed(O.Db->GetTable("Table1"), "B")->IndexData;
      D.EnsureRootLoaded();
      EXPECT_TRUE(D.PageCache->Root->IsLeaf);
      EXPECT_EQ(D.PageCache->Root->EntryCount(), 0);
      // The freed pages are the file's free pages now.
      for (int32_t P : Grown) {
        EXPECT_EQ(D.OwnedPages->ContainsPage(P), P == RootPage) << "page " << P;
        EXPECT_EQ(O.Db->GlobalUsageMap->ContainsPage(P), P != RootPage) << "page " << P;
      }
      TJetByteBuffer B(0);
      O.Db->PageChannel->ReadPage(B, RootPage);
      EXPECT_EQ(B.GetByteAt(0), 0x04);
      EXPECT_EQ(B.GetShortAt(2), O.Db->Format->PageSize - O.Db->Format->IndexOffsetEntryMask -
                                     O.Db->Format->IndexEntryMaskSize);
    }
    {
      TWritableDb W(Path, /*AExclusive=*/true);
      TJetIndexData& D = *IndexNamed(W.Db->GetTable("Table1"), "B")->IndexData;
      const TJetColumn& Column = *D.Columns.at(0).Column;
      W.Db->BeginUpdate(true);
      TGenRow R;
      R.Text = "again";
      R.RowId = MakeRowId(0x100000, 7);
      AddRow(D, Column, R);
      D.Flush();
      W.Db->CommitUpdate();
      const TTreeFacts Again = ReadTree(D);
      EXPECT_TRUE(Again.Problems.empty());
      ASSERT_EQ(Again.Leaves.size(), 1u);
      EXPECT_TRUE(SameRowId(Again.Leaves[0].RowId, R.RowId));
    }
  }
}

// Nulls and uniqueness by the index flags: an index that ignores nulls adds
// no entry for an all-null row; a unique index that keeps nulls takes any
// number of all-null rows; a required index refuses a null; a key already
// present is refused by a unique index only.
TEST(IndexChanges, NullsAndUniquenessFollowTheIndexFlags) {
  ACCESS_REQUIRE_SAMPLES();
  struct TCase {
    uint8_t Flags;
    bool Null;            // the added rows' key is null, else an existing key
    const char* Error;    // nullptr: all three adds are accepted
    int32_t EntriesAdded;
  };
  const TCase Cases[] = {
      {0x03, true, nullptr, 0},  // unique, ignores nulls
      {0x02, true, nullptr, 0},  // ignores nulls
      {0x01, true, nullptr, 3},  // unique, keeps nulls
      {0x00, true, nullptr, 3},
      {0x08, true, "Null value found in row for primary key or required index", 0},
      {0x01, false, "New row violates uniqueness constraint for index", 0},
      {0x00, false, nullptr, 3},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE("flags " + std::to_string(C.Flags) + (C.Null ? " null" : " present"));
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample("V2000/testV2000.mdb")), /*AExclusive=*/true);
    TJetTable* T = W.Db->GetTable("Table1");
    TJetIndexData& D = *IndexNamed(T, "B")->IndexData;
    ASSERT_FALSE(D.IsPrimary);
    D.Flags = C.Flags;
    const TTreeFacts Before = ReadTree(D);
    ASSERT_FALSE(Before.Leaves.empty());
    const int32_t Count = D.UniqueEntryCount;
    TJetColumnSet Values;
    if (C.Null)
      Values.AddValue("B", std::make_unique<TJetValue>());
    else
      Values.AddValue("B", std::make_unique<TJetValue>(
                               jdtText, Variant(AllRows(T).front()->GetString("B"))));
    std::string Error;
    for (int32_t K = 0; K < 3 && Error.empty(); ++K) {
      auto Change = TJetPendingChange::Create(&D, nullptr);
      try {
        D.PrepareAddRow(&Values, MakeRowId(0x200000, K), Change.get());
        TJetIndexData::CommitAll(Change.get());
      } catch (const EJetConstraintError& E) {
        Error = E.Message();
      }
    }
    EXPECT_EQ(Error, C.Error ? C.Error : "");
    const TTreeFacts After = ReadTree(D);
    EXPECT_EQ(After.Leaves.size(), Before.Leaves.size() + static_cast<size_t>(C.EntriesAdded));
    // Equal keys never raise the count; the first null key of an index
    // without one would.
    EXPECT_LE(D.UniqueEntryCount - Count, C.Null && C.EntriesAdded > 0 ? 1 : 0);
  }
}

// A write checks the index pages on its way from the root to a leaf before
// it changes anything: a page listed under an entry that is not its last
// entry, a page another parent lists too (met loaded under that parent),
// and a page whose first entry lies before the entry of its left neighbour
// in the parent are damage. The write is refused as "Database corrupted" and
// its update leaves the file as it was. The damage is made with the engine's
// own page changes on an index grown to three levels.
TEST(IndexChanges, WritesRefuseDamagedPagesOnTheirWay) {
  ACCESS_REQUIRE_SAMPLES();
  auto Text = [](int32_t N) {
    const std::string S = "b" + std::to_string(100000 + (N * 7919) % 100000);
    return S + std::string(90 - S.size(), 'x');
  };
  testtools::TTempDir Dir;
  const std::string Grown = CopyInto(Dir, Sample("V1997/testV1997.mdb"), "grown.mdb");
  {
    TWritableDb W(Grown, /*AExclusive=*/true);
    TJetTable* T = W.Db->GetTable("Table1");
    W.Db->BeginUpdate(true);
    for (int32_t N = 0; N < 400; ++N)
      T->AddRow(*RowSet(T, {{"A", "a" + std::to_string(N)}, {"B", Text(N)}}));
    W.Db->CommitUpdate();
    ASSERT_GE(ReadTree(*IndexNamed(T, "B")->IndexData).Depth, 3);
  }
  // The B text of the row the middle entry of a leaf stands for, with a
  // letter added: a text that belongs in that leaf (the rows added above
  // have texts of one length).
  auto TextIn = [&](TJetTable* T, TJetDataPage* Leaf) {
    const TJetEntry E = Leaf->CopyEntry(Leaf->StoredCount() / 2);
    TJetCursor C(T);
    while (C.MoveNext())
      if (SameRowId(C.CurrentRowId, E.RowId)) return C.GetCurrentRow(nullptr)->FindValue("B")->GetAsString() + "y";
    return std::string();
  };
  enum TKind { kChildOfAnother, kChildOfAnotherLoaded, kEntryBeforeItsRange };
  for (const TKind Kind : {kChildOfAnother, kChildOfAnotherLoaded, kEntryBeforeItsRange}) {
    SCOPED_TRACE(Kind);
    const std::string Path = CopyInto(Dir, Grown, "damaged.mdb");
    std::string First, Second;  // a text for a leaf of the first child, and one where the damage is
    std::string Expected;
    {
      TWritableDb W(Path, /*AExclusive=*/true);
      TJetTable* T = W.Db->GetTable("Table1");
      TJetIndexData& D = *IndexNamed(T, "B")->IndexData;
      D.EnsureRootLoaded();
      TJetDataPage* Root = D.PageCache->Root;
      ASSERT_GE(Root->EntryCount(), 2);
      TJetDataPage* I1 = Root->GetChildPage(Root->ChildPageAt(0), false);
      TJetDataPage* I2 = Root->GetChildPage(Root->ChildPageAt(1), Root->StoredCount() == 1);
      ASSERT_FALSE(I1->IsLeaf);
      ASSERT_GE(I2->StoredCount(), 2);
      const int32_t C = I1->ChildPageAt(0);
      TJetDataPage* D0 = I2->GetChildPage(I2->ChildPageAt(0), false);
      TJetDataPage* D1 = I2->GetChildPage(I2->ChildPageAt(1), false);
      First = TextIn(T, D.PageCache->GetPage(C));
      W.Db->BeginUpdate(true);
      if (Kind == kEntryBeforeItsRange) {
        // D1 gets an entry of D0's range in front of its own.
        Second = TextIn(T, D1);
        auto E = std::make_unique<TJetEntry>(D0->CopyEntry(0));
        D.PageCache->UpdateEntry(D1, 0, std::move(E), juADD);
        Expected = "index page " + std::to_string(D1->PageNumber) + " of table \"Table1\" holds entries out of order";
      } else {
        // I2's first entry lists C, a child of I1.
        Second = TextIn(T, D0);
        auto E = std::make_unique<TJetEntry>(I2->CopyEntry(0));
        E->ChildPage = C;
        I2->SetEntry(0, std::move(E));
        D.PageCache->MarkModified(I2);
        Expected = "index page " + std::to_string(C) + " of table \"Table1\" " +
                   (Kind == kChildOfAnother ? "does not end with its entry in index page " + std::to_string(I2->PageNumber)
                                            : std::string("is reached from two index pages"));
      }
      W.Db->CommitUpdate();
    }
    const std::vector<uint8_t> Before = ReadFileBytes(Path);
    TWritableDb W(Path, /*AExclusive=*/true);
    TJetTable* T = W.Db->GetTable("Table1");
    W.Db->BeginUpdate(true);
    // Under I1: C is met there first.
    if (Kind == kChildOfAnotherLoaded) T->AddRow(*RowSet(T, {{"A", "first"}, {"B", First}}));
    EXPECT_EQ(ErrorOf([&] { T->AddRow(*RowSet(T, {{"A", "second"}, {"B", Second}})); }),
              "EJetError: Database corrupted, " + Expected);
    W.Db->RollbackUpdate();
    W.Db->Close();
    EXPECT_TRUE(ReadFileBytes(Path) == Before);
  }
}

}  // namespace
