// Index pages in memory: binary search over the stored entries and the
// child tail, entry positions and their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "jet/JetIndex.h"

namespace {

using namespace ax;

std::unique_ptr<TJetEntry> Leaf(std::initializer_list<uint8_t> Key, int32_t Page, int32_t Row) {
  return TJetEntry::Create(TBytes(Key), MakeRowId(Page, Row));
}

// An intermediate page with stored entries 01, 03, 03 (two rows), 05 and the
// tail entry 07.
std::unique_ptr<TJetDataPage> SamplePage() {
  auto P = std::make_unique<TJetDataPage>(10, nullptr);
  P->IsLeaf = false;
  P->Entries().push_back(TJetEntry::CopyForParent(*Leaf({1}, 5, 0), 11));
  P->Entries().push_back(TJetEntry::CopyForParent(*Leaf({3}, 5, 1), 12));
  P->Entries().push_back(TJetEntry::CopyForParent(*Leaf({3}, 6, 0), 13));
  P->Entries().push_back(TJetEntry::CopyForParent(*Leaf({5}, 5, 2), 14));
  P->TailPage = 15;
  P->TailEntry = TJetEntry::CopyForParent(*Leaf({7}, 5, 3), 15);
  return P;
}

// The plain binary search over the stored entries and the tail, for
// reference.
int32_t BinarySearchWithTail(const TJetDataPage& Page, const TJetEntry& E) {
  int32_t Low = 0, High = Page.EntryCount() - 1;
  while (Low <= High) {
    const int32_t Mid = (Low + High) / 2;
    const int32_t C = Page.CompareAt(Mid, E);
    if (C == 0) return Mid;
    if (C < 0)
      Low = Mid + 1;
    else
      High = Mid - 1;
  }
  return -1 - Low;
}

TEST(IndexPages, BinarySearchOverEntriesAndTail) {
  auto P = SamplePage();
  struct TCase {
    std::unique_ptr<TJetEntry> Search;
    int32_t Found;          // FindEntry
    int32_t FoundWithTail;  // FindEntryWithTail
  };
  std::vector<TCase> Cases;
  Cases.push_back({Leaf({0}, 1, 0), -1, -1});
  Cases.push_back({Leaf({1}, 5, 0), 0, 0});
  Cases.push_back({Leaf({3}, 6, 0), 2, 2});
  // The always-first row id sorts before every entry with the same key.
  Cases.push_back({TJetEntry::Create(TBytes{3}, FirstRowId), -1 - 1, -1 - 1});
  Cases.push_back({TJetEntry::Create(TBytes{3}, LastRowId), -1 - 3, -1 - 3});
  Cases.push_back({Leaf({4}, 1, 0), -1 - 3, -1 - 3});
  Cases.push_back({Leaf({7}, 5, 3), -1 - 4, 4});
  Cases.push_back({Leaf({9}, 1, 0), -1 - 4, -1 - 5});
  // A key that extends a stored one sorts after it.
  Cases.push_back({Leaf({5, 0}, 0, 0), -1 - 4, -1 - 4});
  for (const TCase& C : Cases) {
    EXPECT_EQ(P->FindEntry(*C.Search), C.Found);
    EXPECT_EQ(P->FindEntryWithTail(*C.Search), C.FoundWithTail);
  }
}

// A leaf search finds what a walk from the first entry finds: the entry
// equal to the one searched, else -1 - the place of the first entry after
// it. Pages of keys spread evenly, in clusters, of other lengths and of
// repeated keys (several rows), packed and not, searched for every stored
// entry and for entries between, before and after them; the same pages as
// intermediate pages whose last entry is the child tail, searched with the
// tail. Seeded (ACCESS_INDEX_SEARCH_SEED).
TEST(IndexPages, LeafSearchFindsWhatAWalkFinds) {
  const char* SeedText = std::getenv("ACCESS_INDEX_SEARCH_SEED");
  std::mt19937 Rng(SeedText ? uint32_t(std::strtoul(SeedText, nullptr, 10)) : 24u);
  auto KeyOf = [](uint64_t V, size_t Length) {
    TBytes K(Length);
    // Keys longer than the value are zero in front (a shift by 64 or more
    // bits is undefined).
    for (size_t I = 0; I < Length; ++I) K[Length - 1 - I] = I < 8 ? uint8_t(V >> (8 * I)) : 0;
    return K;
  };
  for (int Round = 0; Round < 120; ++Round) {
    const int Shape = Round % 4;
    const int32_t Count = int32_t(Rng() % 600);
    std::vector<std::unique_ptr<TJetEntry>> Stored;
    for (int32_t I = 0; I < Count; ++I) {
      uint64_t V = 0;
      size_t Length = 5;
      if (Shape == 0) V = 0x7F000000u + uint64_t(I) * 3;                   // even steps
      if (Shape == 1) V = (Rng() % 4 == 0 ? 1ull << 30 : 0) + Rng() % 64;  // two clusters
      if (Shape == 2) V = Rng(), Length = 1 + Rng() % 12;                // texts of any length
      if (Shape == 3) V = Rng() % 8;                                       // few keys, many rows
      Stored.push_back(TJetEntry::Create(KeyOf(V, Length), MakeRowId(int32_t(Rng() % 9 + 1),
                                                                     int32_t(Rng() % 200))));
    }
    std::sort(Stored.begin(), Stored.end(), [](const auto& A, const auto& B) {
      return CompareEntries(*A, *B) < 0;
    });
    Stored.erase(std::unique(Stored.begin(), Stored.end(),
                             [](const auto& A, const auto& B) { return CompareEntries(*A, *B) == 0; }),
                 Stored.end());
    auto P = std::make_unique<TJetDataPage>(10, nullptr);
    P->IsLeaf = true;
    for (const auto& E : Stored) P->Entries().push_back(TJetEntry::Create(E->Key, E->RowId));
    if (Round % 2 == 0) P->Pack();
    std::vector<std::unique_ptr<TJetEntry>> Searches;
    for (const auto& E : Stored) {
      Searches.push_back(TJetEntry::Create(E->Key, E->RowId));
      Searches.push_back(TJetEntry::Create(E->Key, FirstRowId));
      Searches.push_back(TJetEntry::Create(E->Key, LastRowId));
    }
    for (int I = 0; I < 40; ++I)
      Searches.push_back(TJetEntry::Create(KeyOf(Rng() % 2 ? Rng() : 0x7F000000u + Rng() % 1800,
                                                 1 + Rng() % 8),
                                           MakeRowId(int32_t(Rng() % 9 + 1), 0)));
    for (const auto& S : Searches) {
      int32_t Want = int32_t(Stored.size());
      for (int32_t I = 0; I < int32_t(Stored.size()); ++I)
        if (CompareEntries(*Stored[size_t(I)], *S) >= 0) {
          Want = I;
          break;
        }
      if (Want == int32_t(Stored.size()) || CompareEntries(*Stored[size_t(Want)], *S) != 0)
        Want = -1 - Want;
      ASSERT_EQ(P->FindEntry(*S), Want) << "round " << Round << ", " << Stored.size() << " entries";
    }
    if (Stored.empty()) continue;
    // The intermediate page: entries of children 100, 101, ..., the last
    // one the tail.
    auto Q = std::make_unique<TJetDataPage>(11, nullptr);
    Q->IsLeaf = false;
    for (size_t I = 0; I + 1 < Stored.size(); ++I)
      Q->Entries().push_back(TJetEntry::CopyForParent(*Stored[I], 100 + int32_t(I)));
    Q->TailPage = 100 + int32_t(Stored.size()) - 1;
    Q->TailEntry = TJetEntry::CopyForParent(*Stored.back(), Q->TailPage);
    if (Round % 2 == 0) Q->Pack();
    for (const auto& S : Searches) {
      const int32_t Want = P->FindEntry(*S);
      ASSERT_EQ(Q->FindEntryWithTail(*S), Want) << "round " << Round << ", " << Stored.size() << " entries";
      ASSERT_EQ(Q->FindEntryWithTail(*S), BinarySearchWithTail(*Q, *S));
    }
  }
}

TEST(IndexPages, EntriesTailAndSizes) {
  auto P = SamplePage();
  EXPECT_EQ(P->EntryCount(), 5);
  EXPECT_EQ(P->GetEntry(4), P->TailEntry.get());
  EXPECT_EQ(P->LastEntry(), P->TailEntry.get());
  EXPECT_EQ(P->GetEntry(4)->ChildPage, 15);
  EXPECT_THROW(P->GetEntry(5), EJetError);
  EXPECT_THROW(P->GetEntry(-1), EJetError);
  EXPECT_TRUE(P->HasChildTail());
  // Stored sizes without compression: four intermediate entries of 9 bytes.
  P->DataSize = 36;
  P->Prefix = {1, 2};
  EXPECT_EQ(P->CompressedSize(), 36 - 2 * 3);
  P->TailEntry.reset();
  EXPECT_EQ(P->LastEntry(), P->Entries().back().get());
  EXPECT_THROW(P->GetEntry(4), EJetError);
}

TEST(IndexPages, ParentsResolveOnce) {
  TJetDataPage P(20, nullptr);
  EXPECT_THROW(P.GetParentPage(), EJetError);
  EXPECT_THROW(P.IsTail(), EJetError);
  P.ResolveParent(7, true);
  P.ResolveParent(8, false);  // already resolved: kept
  EXPECT_EQ(P.ParentPage, 7);
  EXPECT_TRUE(P.IsTail());
  P.SetParent(8, false);
  EXPECT_EQ(P.ParentPage, 8);
  EXPECT_FALSE(P.IsTail());
  TJetDataPage Root(2, nullptr);
  Root.SetParent(0, false);
  EXPECT_THROW(Root.GetParentPage(), EJetError);
}

TEST(IndexPages, PositionsOrderByPlaceThenEntry) {
  auto A = Leaf({3}, 5, 1);
  auto B = Leaf({3}, 6, 0);
  TJetPosition OnA;
  OnA.PageNumber = 30;
  OnA.Index = 1;
  OnA.Entry = *A;
  TJetPosition BeforeA = OnA;
  BeforeA.Between = true;
  TJetPosition OnB = OnA;
  OnB.Index = 2;
  OnB.Entry = *B;
  EXPECT_EQ(ComparePositions(OnA, OnB), -1);
  EXPECT_EQ(ComparePositions(OnB, OnA), 1);
  EXPECT_EQ(ComparePositions(BeforeA, OnA), -1);
  EXPECT_EQ(ComparePositions(OnA, BeforeA), 1);
  EXPECT_TRUE(SamePosition(OnA, OnA));
  // On other pages the entries decide.
  TJetPosition Elsewhere = OnB;
  Elsewhere.PageNumber = 31;
  Elsewhere.Index = 0;
  EXPECT_EQ(ComparePositions(OnA, Elsewhere), -1);
  EXPECT_EQ(ComparePositions(PositionOfEntry(*FirstIndexEntry()), OnA), -1);
  EXPECT_EQ(ComparePositions(PositionOfEntry(*LastIndexEntry()), OnA), 1);
  // Stepping from a place between entries takes the entry at that place
  // forward and the one before it backward.
  EXPECT_EQ(NextEntryIndex(BeforeA), 1);
  EXPECT_EQ(NextEntryIndex(OnA), 2);
  EXPECT_EQ(PreviousEntryIndex(BeforeA), 0);
  EXPECT_EQ(PreviousEntryIndex(OnA), 0);
}

}  // namespace
