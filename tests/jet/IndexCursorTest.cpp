// Index pages and index cursors over the sample files: every search through
// an index finds exactly the rows a storage-order scan with the same
// condition finds, and corrupt index pages fail with the engine's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "JetSearchTools.h"
#include "JetTestFiles.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.h"

namespace {

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

// The Big table of the 200k-row Jet4 bench file, opened read-only, and its
// index on Qty (many rows share each Qty); none when the file is missing.
struct TBigJet4 {
  TOpenDb O;
  TJetTable* T;
  TJetIndex* Qty;
  explicit TBigJet4(const fs::path& Path)
      : O(Path), T(O.Db->GetTable("Big")), Qty(T->FindIndexByColumns({"Qty"}, jfEXACT_MATCH)) {}
};
std::unique_ptr<TBigJet4> OpenBigJet4() {
  const fs::path Path = Sample("bench/bench200k_jet4.mdb");
  return fs::exists(Path) ? std::make_unique<TBigJet4>(Path) : nullptr;
}

// A row by its page and row number, for comparing walks.
int64_t RowNumber(const TJetRowId& R) { return (int64_t(R.Page) << 16) | R.Row; }

// Column types searched through their indexes: those whose value
// comparison orders values as their index keys do.
bool Searchable(const TJetColumn& C) {
  switch (C.TypeCode) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 15:
    case 16: case 19: case 20:
      return true;
    default:
      return false;
  }
}

// The rows an index search finds, checked on each row as the SQL layer does.
std::set<TRowKey> IndexRows(TJetIndexCursor& C, const TJetColumnSet& Set) {
  std::set<TRowKey> R;
  C.ColumnMatcher = jmCASE_INSENSITIVE;
  for (bool F = C.FindFirstRow(&Set); F; F = C.FindNextRow(&Set))
    if (C.CurrentRowMatches(&Set, jmCASE_INSENSITIVE)) R.insert(KeyOf(C.CurrentRowId));
  return R;
}

// The rows an index search finds by its keys alone.
std::set<TRowKey> KeyedRows(TJetIndexCursor& C, const TJetColumnSet& Set) {
  std::set<TRowKey> R;
  for (bool F = C.FindFirstRow(&Set); F; F = C.FindNextRow(&Set)) R.insert(KeyOf(C.CurrentRowId));
  return R;
}

std::string Describe(const TJetTable& T, const TJetIndex& I, const TJetColumnSet& Set) {
  std::string S = T.Name + "/" + I.Name + ":";
  for (int32_t K = 0; K < Set.GetCount(); ++K) {
    const TJetValue* V = Set.PeekValue(K);
    S += " " + Set.GetName(K) + " op" + std::to_string(V->Operator) + " " +
         (V->IsNull() ? std::string("NULL") : V->GetAsString());
  }
  return S;
}

// Runs =, <, <=, >, >= for values taken from the table's own rows (every
// Step-th row), on the index's first column alone and on all its columns,
// plus one mixed search; returns the number of searches compared.
//
// Two orders differ between keys and value comparisons by design, and those
// range searches are left out when TextRanges is false or the index is a
// descending Binary one: text keys follow the collation of the column's sort
// order (punctuation and symbols rank differently from the value comparison's
// byte order), and a descending Binary key of an empty (not null) value is the
// start byte alone, which Access sorts before every other key.
int CompareSearches(TJetTable* T, TJetIndex* I, int32_t MaxSamples, bool TextRanges = true) {
  const int32_t N = I->GetColumnCount();
  for (int32_t K = 0; K < N; ++K)
    if (!Searchable(*I->GetColumn(K))) return 0;

  TJetColumnSet Names;
  for (int32_t K = 0; K < N; ++K) Names.AddName(I->GetColumn(K)->Name);
  std::vector<std::unique_ptr<TJetRow>> Rows;
  {
    TJetCursor C(T);
    while (C.MoveNext()) Rows.push_back(C.GetCurrentRow(&Names));
  }
  if (Rows.empty()) {
    // An empty index finds nothing, whatever the search.
    TJetIndexCursor Cursor(T, I);
    for (uint8_t Op = ntEqual; Op <= ntNoEqual; ++Op) {
      TJetColumnSet Set;
      Set.AddValue(I->GetColumn(0)->Name,
                   std::make_unique<TJetValue>(I->GetColumn(0)->TypeCode, Variant::Null(), Op));
      EXPECT_FALSE(Cursor.FindFirstRow(&Set)) << T->Name << "/" << I->Name << " op" << int(Op);
    }
    EXPECT_FALSE(Cursor.MoveNextEntry());
    return 0;
  }
  const size_t Step = std::max<size_t>(1, Rows.size() / static_cast<size_t>(MaxSamples));

  TJetIndexCursor Cursor(T, I);
  int Count = 0;
  auto Check = [&](const TJetColumnSet& Set) {
    EXPECT_EQ(IndexRows(Cursor, Set), ScanRows(T, Set, jmCASE_INSENSITIVE)) << Describe(*T, *I, Set);
    ++Count;
  };
  for (size_t R = 0; R < Rows.size(); R += Step) {
    TJetRow& Row = *Rows[R];
    for (uint8_t Op : {ntEqual, ntLess, ntLessEqual, ntMore, ntMoreEqual}) {
      for (int32_t Width : {1, N}) {
        if (Width > 1 && N == 1) continue;
        TJetColumnSet Set;
        bool Usable = true;
        for (int32_t K = 0; K < Width; ++K) {
          TJetColumn* Col = I->GetColumn(K);
          const TJetValue* V = Row.FindValue(Col->Name);
          if (!V || (Op != ntEqual && V->IsNull())) Usable = false;
          if (Op != ntEqual && !TextRanges && Col->TypeCode == 10) Usable = false;
          if (Op != ntEqual && Col->TypeCode == 9 && !I->IsAscending(K)) Usable = false;
          // An index that ignores nulls holds no entry for a row whose key
          // columns are all null: such rows cannot be found through it.
          if (V && V->IsNull() && I->IndexData->IgnoresNulls()) Usable = false;
          if (!Usable) break;
          Set.AddValue(Col->Name, std::make_unique<TJetValue>(V->DataType, V->Value, Op));
        }
        if (Usable) Check(Set);
      }
    }
    if (N > 1) {
      // Equal on the first column, greater or equal on the second: a mixed
      // search tested row by row.
      TJetColumnSet Set;
      const TJetValue* A = Row.FindValue(I->GetColumn(0)->Name);
      const TJetValue* B = Row.FindValue(I->GetColumn(1)->Name);
      const TJetColumn* C1 = I->GetColumn(1);
      if (A && B && !B->IsNull() && (TextRanges || C1->TypeCode != 10) &&
          (C1->TypeCode != 9 || I->IsAscending(1))) {
        Set.AddValue(I->GetColumn(0)->Name, std::make_unique<TJetValue>(A->DataType, A->Value, ntEqual));
        Set.AddValue(I->GetColumn(1)->Name, std::make_unique<TJetValue>(B->DataType, B->Value, ntMoreEqual));
        Check(Set);
      }
    }
  }
  return Count;
}

TEST(IndexCursor, SearchesFindTheRowsOfAScanOnTheSampleFiles) {
  ACCESS_REQUIRE_SAMPLES();
  int Searches = 0, Indexes = 0;
  std::set<bool> Directions;
  const std::pair<const char*, bool> Files[] = {
      {"V1997/indexTestV1997.mdb", true},         {"V1997/compIndexTestV1997.mdb", true},
      {"V2000/indexCursorTestV2000.mdb", true},   {"V2003/compIndexTestV2003.mdb", true},
      {"V2007/indexTestV2007.accdb", true},       {"V2010/indexCursorTestV2010.accdb", true},
      {"V2010/testIndexPropertiesV2010.accdb", true}, {"V2010/binIdxTestV2010.accdb", true},
      {"V2019/extDateTestV2019.accdb", true},
      // Every character code: equal searches only (see CompareSearches).
      {"V1997/testIndexCodesV1997.mdb", false}};
  for (const auto& [Rel, TextRanges] : Files) {
    SCOPED_TRACE(Rel);
    TOpenDb O(Sample(Rel));
    for (const std::string& Name : O.Db->GetTableNames()) {
      TJetTable* T = O.Db->GetTable(Name);
      for (auto& I : T->GetIndexes()) {
        const int C = CompareSearches(T, I.get(), 12, TextRanges);
        if (C > 0) {
          ++Indexes;
          Directions.insert(I->IsAscending(0));
        }
        Searches += C;
      }
    }
  }
  EXPECT_GT(Indexes, 10);
  EXPECT_GT(Searches, 500);
  EXPECT_EQ(Directions.size(), 2u) << "both ascending and descending indexes are searched";
}

// Index definitions as `mdb-schema --indexes` lists them for this file.
TEST(IndexDefinitions, ColumnsFlagsAndLookups) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb O(Sample("V2010/testIndexPropertiesV2010.accdb"));
  TJetTable* T = O.Db->GetTable("TableIgnoreNulls2");
  TJetIndex* Pk = T->GetPrimaryKey();
  ASSERT_NE(Pk, nullptr);
  EXPECT_EQ(Pk->GetColumnCount(), 1);
  EXPECT_EQ(Pk->GetColumn(0)->Name, "row");
  EXPECT_TRUE(Pk->IndexData->IsUnique());
  TJetIndex* Data = T->FindIndexByColumns({"DATA2", "data1"}, jfEXACT_MATCH);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Data->Name, "DataIndex");
  EXPECT_EQ(Data->IndexOfColumn("Data1"), 0);
  EXPECT_EQ(Data->IndexOfColumn("data2"), 1);
  EXPECT_EQ(Data->IndexOfColumn("row"), -1);
  EXPECT_TRUE(Data->IndexData->IgnoresNulls());
  EXPECT_FALSE(Data->IndexData->IsUnique());
  EXPECT_FALSE(Data->IsPrimaryKey());
  // One of its columns: only a wider index contains it.
  EXPECT_EQ(T->FindIndexByColumns({"data1"}, jfEXACT_MATCH), nullptr);
  EXPECT_EQ(T->FindIndexByColumns({"data1"}, jfANY_MATCH), Data);
  EXPECT_EQ(T->FindIndexByColumns({"row"}, jfEXACT_UNIQUE_ONLY), Pk);
  EXPECT_TRUE(T->IsKeyColumn(T->GetColumn("row"), true));
  EXPECT_FALSE(T->IsKeyColumn(T->GetColumn("data1"), false));

  TJetTable* U = O.Db->GetTable("TableUnique2_temp");
  TJetIndex* UData = U->FindIndexByColumns({"data1", "data2"}, jfEXACT_UNIQUE_ONLY);
  ASSERT_NE(UData, nullptr);
  EXPECT_TRUE(UData->IndexData->IsUnique());
  EXPECT_TRUE(U->IsKeyColumn(U->GetColumn("data2"), false));
  EXPECT_FALSE(U->IsKeyColumn(U->GetColumn("data2"), true));
  // Indexes come sorted by index number.
  for (TJetTable* X : {T, U})
    for (size_t K = 1; K < X->GetIndexes().size(); ++K)
      EXPECT_LT(X->GetIndexes()[K - 1]->IndexNumber, X->GetIndexes()[K]->IndexNumber);
}

TEST(IndexDefinitions, RelationshipsPointBothWays) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb O(Sample("V2000/indexTestV2000.mdb"));
  int Pairs = 0;
  for (const std::string& Name : O.Db->GetTableNames()) {
    TJetTable* T = O.Db->GetTable(Name);
    for (auto& I : T->GetIndexes()) {
      TJetIndex* R = I->GetReferencedIndex();
      if (!I->IsForeignKey) {
        EXPECT_EQ(R, nullptr);
        continue;
      }
      ASSERT_NE(R, nullptr) << Name << "/" << I->Name;
      EXPECT_EQ(R->GetReferencedIndex(), I.get());
      EXPECT_NE(R->RelationshipSide, I->RelationshipSide);
      ++Pairs;
    }
  }
  EXPECT_GT(Pairs, 0);
}

TEST(IndexCursor, LinkedTablesSearchTheirTargetsIndexes) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb O(Sample("V2007/linkerTestV2007.accdb"));
  int Searches = 0;
  for (const std::string& Name : O.Db->GetTableNames(/*IncludeLinked=*/true)) {
    TJetTable* T = O.Db->GetTable(Name);
    if (!T->Is<TJetLinkedTable>() || !static_cast<TJetLinkedTable*>(T)->OpenError.empty()) continue;
    for (auto& I : T->GetIndexes()) Searches += CompareSearches(T, I.get(), 5);
  }
  EXPECT_GT(Searches, 0);
}

TEST(IndexCursor, EmptyIndexesFindNothing) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb O(Sample("empty/empty2010.accdb"));
  int Tested = 0;
  for (const char* Name : {"MSysRelationships", "MSysQueries"}) {
    TJetTable* T = O.Db->GetTableByPage(Name, O.Db->Finder->FindObjectId(O.Db->TablesParentId, Name), 0, 1);
    ASSERT_NE(T, nullptr) << Name;
    ASSERT_EQ(T->RowCount, 0) << Name;
    for (auto& I : T->GetIndexes()) {
      EXPECT_EQ(CompareSearches(T, I.get(), 1), 0);
      ++Tested;
    }
  }
  EXPECT_GT(Tested, 0);
}

TEST(IndexCursor, SearchesOnTheBigTables) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* Rel : {"bench/bench200k_jet4.mdb", "bench/bench200k_ace14.accdb"}) {
    SCOPED_TRACE(Rel);
    const fs::path Path = Sample(Rel);
    if (!fs::exists(Path)) GTEST_SKIP() << Path << " not found";
    TOpenDb O(Path.string());
    TJetTable* T = O.Db->GetTable("Big");
    // One pass reads the values; each search is then checked against the
    // engine's own condition test over those values.
    std::vector<std::pair<TRowKey, std::unique_ptr<TJetRow>>> Rows;
    TJetColumnSet Names;
    Names.AddName("ID");
    Names.AddName("Qty");
    TJetCursor Scan(T);
    while (Scan.MoveNext()) Rows.emplace_back(KeyOf(Scan.CurrentRowId), Scan.GetCurrentRow(&Names));
    ASSERT_EQ(Rows.size(), 200000u);
    TJetIndex* Pk = T->GetPrimaryKey();
    TJetIndex* QtyIdx = T->FindIndexByColumns({"Qty"}, jfEXACT_MATCH);
    ASSERT_NE(Pk, nullptr);
    ASSERT_NE(QtyIdx, nullptr);
    TJetIndexCursor PkCursor(T, Pk), QtyCursor(T, QtyIdx);
    // A few hundred primary-key lookups spread over the table.
    for (size_t R = 0; R < Rows.size(); R += 997) {
      TJetColumnSet Set;
      const TJetValue* V = Rows[R].second->FindValue("ID");
      Set.AddValue("ID", std::make_unique<TJetValue>(V->DataType, V->Value, ntEqual));
      ASSERT_TRUE(PkCursor.FindFirstRow(&Set)) << R;
      EXPECT_EQ(KeyOf(PkCursor.CurrentRowId), Rows[R].first);
      EXPECT_FALSE(PkCursor.FindNextRow(&Set));
    }
    // Range and equality searches on the non-unique Qty index.
    // The keys alone decide a single-column search: no row is read.
    for (size_t R = 5; R < Rows.size(); R += 70001) {
      const TJetValue* V = Rows[R].second->FindValue("Qty");
      for (uint8_t Op : {ntEqual, ntLess, ntLessEqual, ntMore, ntMoreEqual}) {
        TJetColumnSet Set;
        TJetValue* S = new TJetValue(V->DataType, V->Value, Op);
        Set.AddValue("Qty", S);
        std::set<TRowKey> Expected;
        for (auto& [Key, Row] : Rows)
          if (T->TestCondition(jmSIMPLE, "Qty", *S, *Row->FindValue("Qty"))) Expected.insert(Key);
        EXPECT_EQ(KeyedRows(QtyCursor, Set), Expected) << "Qty op" << int(Op) << " " << V->GetAsString();
      }
    }
  }
}

TEST(IndexCursor, WalksInKeyOrderAndFindsItsPlaceAfterPagesAreDropped) {
  ACCESS_REQUIRE_SAMPLES();
  const auto Big = OpenBigJet4();
  if (!Big) GTEST_SKIP() << "bench/bench200k_jet4.mdb not found";
  TJetTable* T = Big->T;
  for (auto& I : T->GetIndexes()) {
    SCOPED_TRACE(I->Name);
    TJetIndexCursor C(T, I.get());
    TJetEntry Prev = *FirstIndexEntry();
    int32_t Steps = 0;
    while (C.MoveNextEntry()) {
      ASSERT_LT(CompareEntries(Prev, C.Position.Entry), 0) << Steps;
      Prev = C.Position.Entry;
      // Dropping every loaded page but the root must not lose the place.
      if (++Steps % 5000 == 0) I->IndexData->PageCache->TrimClean(0);
    }
    EXPECT_EQ(Steps, T->RowCount);
    // And backward from the end.
    C.Reset();
    C.Backward = true;
    C.Position = C.LastPosition;
    int32_t Back = 0;
    while (C.MoveNextEntry()) ++Back;
    EXPECT_EQ(Back, T->RowCount);
  }
}

// A key range [Lower, Upper) yields exactly its entries, in either
// direction, and the walk ends on the first entry past its far bound rather
// than running on to the end of the index.
TEST(IndexCursor, RangeWalksYieldTheirKeysAndStopAtTheFarBound) {
  ACCESS_REQUIRE_SAMPLES();
  const auto Big = OpenBigJet4();
  if (!Big) GTEST_SKIP() << "bench/bench200k_jet4.mdb not found";
  TJetTable* T = Big->T;
  TJetIndexCursor C(T, Big->Qty);
  std::vector<TBytes> Keys;
  while (C.MoveNextEntry()) Keys.push_back(C.Position.Entry.Key);
  ASSERT_GT(Keys.size(), 5000u);
  auto Less = [](const TBytes& A, const TBytes& B) {
    return CompareKeyBytes(A.data(), A.size(), B.data(), B.size()) < 0;
  };
  const TBytes Lower = Keys[1000], Upper = Keys[3000];
  const auto First = std::lower_bound(Keys.begin(), Keys.end(), Lower, Less);
  const auto End = std::lower_bound(Keys.begin(), Keys.end(), Upper, Less);
  const size_t Want = size_t(End - First);
  for (bool Backward : {false, true}) {
    SCOPED_TRACE(Backward);
    size_t Got = 0;
    for (bool Ok = C.FindFirstInRange(Lower, Upper, Backward); Ok; Ok = C.FindNextInRange()) {
      const TBytes& K = C.Position.Entry.Key;
      ASSERT_FALSE(Less(K, Lower));
      ASSERT_TRUE(Less(K, Upper));
      ++Got;
    }
    EXPECT_EQ(Got, Want);
    // The cursor stands on the entry that ended the walk.
    EXPECT_EQ(C.Position.Entry.Key, Backward ? *(First - 1) : *End);
  }
  // Open ends, and a range that holds nothing.
  size_t All = 0;
  for (bool Ok = C.FindFirstInRange({}, {}, false); Ok; Ok = C.FindNextInRange()) ++All;
  EXPECT_EQ(All, Keys.size());
  size_t Tail = 0;
  for (bool Ok = C.FindFirstInRange(Upper, {}, true); Ok; Ok = C.FindNextInRange()) ++Tail;
  EXPECT_EQ(Tail, size_t(Keys.end() - End));
  EXPECT_FALSE(C.FindFirstInRange(Upper, Lower, false));
  EXPECT_FALSE(C.FindFirstInRange(Lower, Lower, true));
}

// A walk that takes each page's rest as a run yields the entries (row and
// key) that a walk by steps yields, in a range ending inside a page and in
// whole ranges; the run gives way where the page cache drops pages (the
// index's ModCount changes) and where another operation reads the cursor's
// position, which then stands on the run's entry.
TEST(IndexCursor, RunsYieldWhatStepsYield) {
  ACCESS_REQUIRE_SAMPLES();
  const auto Big = OpenBigJet4();
  if (!Big) GTEST_SKIP() << "bench/bench200k_jet4.mdb not found";
  TJetTable* T = Big->T;
  TJetIndex* Index = Big->Qty;
  TJetIndexCursor Steps(T, Index);
  std::vector<TBytes> Keys;
  while (Steps.MoveNextEntry()) Keys.push_back(Steps.Position.Entry.Key);
  ASSERT_GT(Keys.size(), 5000u);
  struct Case {
    TBytes Lower, Upper;
    int32_t DropEvery;  // steps between drops of the loaded pages (0: none)
    int32_t ReadEvery;  // steps between reads of the current row (0: none)
    size_t AtOnce;      // row ids a step takes of a run at once (0: one by one)
  };
  const Case Cases[] = {
      {{}, {}, 0, 0, 0},
      {Keys[1000], Keys[3001], 0, 0, 0},
      {Keys[1000], Keys[3001], 97, 0, 0},
      {Keys[20], {}, 0, 131, 0},
      {{}, Keys[4999], 1001, 37, 0},
      {{}, {}, 0, 0, 100000},
      {Keys[1000], Keys[3001], 97, 0, 7},
      {Keys[20], {}, 0, 131, 1},
      {{}, Keys[4999], 1001, 37, 3},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(std::to_string(K.Lower.size()) + "/" + std::to_string(K.Upper.size()) + " drop " +
                 std::to_string(K.DropEvery) + " read " + std::to_string(K.ReadEvery) + " at once " +
                 std::to_string(K.AtOnce));
    std::vector<std::pair<int64_t, TBytes>> Want;
    for (bool Ok = Steps.FindFirstInRange(K.Lower, K.Upper, false); Ok; Ok = Steps.FindNextInRange())
      Want.emplace_back(RowNumber(Steps.GetCurrentRowId()), Steps.Position.Entry.Key);
    TJetIndexCursor C(T, Index);
    std::vector<std::pair<int64_t, TBytes>> Got;
    int64_t InRuns = 0;
    for (bool Ok = C.FindFirstInRange(K.Lower, K.Upper, false); Ok;) {
      const auto [Key, Length] = C.CurrentKey();
      Got.emplace_back(RowNumber(C.GetCurrentRowId()), TBytes(Key, Key + Length));
      const int64_t N = int64_t(Got.size());
      if (K.DropEvery && N % K.DropEvery == 0) Index->IndexData->PageCache->TrimClean(0);
      if (K.ReadEvery && N % K.ReadEvery == 0) {
        // The row read is the run's, and the position holds its entry.
        ASSERT_TRUE(C.GetCurrentRow(nullptr));
        ASSERT_EQ(C.Position.Entry.Key, Got.back().second);
        ASSERT_EQ(RowNumber(C.Position.Entry.RowId), Got.back().first);
      }
      if (K.AtOnce) {
        // The run's row ids at once; the walk stands on the last, with its
        // key (the others' keys are not read).
        std::vector<TJetRowId> More;
        const size_t Taken = C.TakeRunRowIds(More, K.AtOnce);
        ASSERT_EQ(Taken, More.size());
        ASSERT_LE(Taken, K.AtOnce);
        InRuns += int64_t(Taken);
        for (const TJetRowId& Id : More) Got.emplace_back(RowNumber(Id), TBytes());
        if (Taken) {
          ASSERT_EQ(RowNumber(C.GetCurrentRowId()), Got.back().first);
          const auto [LastKey, LastLength] = C.CurrentKey();
          Got.back().second.assign(LastKey, LastKey + LastLength);
        }
      }
      const bool Run = C.NextInRun();
      InRuns += Run;
      Ok = Run || C.FindNextInRange();
    }
    EXPECT_GT(InRuns, int64_t(Got.size()) / 2);
    ASSERT_EQ(Got.size(), Want.size());
    for (size_t I = 0; I < Got.size(); ++I) {
      ASSERT_EQ(Got[I].first, Want[I].first) << I;
      if (!Got[I].second.empty() || !K.AtOnce) ASSERT_EQ(Got[I].second, Want[I].second) << I;
    }
    // The walk ended on the entry past its far bound, as the steps did.
    EXPECT_EQ(C.Position.Entry.Key, Steps.Position.Entry.Key);
  }
  // Backward walks take no run.
  ASSERT_TRUE(Steps.FindFirstInRange({}, {}, true));
  EXPECT_FALSE(Steps.NextInRun());
}

// Asking whether a walk's range holds another entry answers what the next
// step finds, and leaves the walk where it was: in whole ranges and in
// ranges of one key (many rows share each Qty), forward and backward,
// within a page and at a page's last entry, also after the page cache
// dropped the pages the walk stands on.
TEST(IndexCursor, AskingForMoreEntriesAnswersTheNextStepAndKeepsTheWalk) {
  ACCESS_REQUIRE_SAMPLES();
  const auto Big = OpenBigJet4();
  if (!Big) GTEST_SKIP() << "bench/bench200k_jet4.mdb not found";
  TJetTable* T = Big->T;
  TJetIndex* Index = Big->Qty;
  const TBytes Key = {0x7F, 0x80, 0x00, 0x03, 0xE8};      // Qty 1000
  const TBytes NextKey = {0x7F, 0x80, 0x00, 0x03, 0xE9};  // Qty 1001
  struct Case {
    TBytes Lower, Upper;
    bool Backward;
    int32_t DropEvery;  // entries between drops of the loaded pages (0: none)
  };
  const Case Cases[] = {{Key, NextKey, false, 0}, {Key, NextKey, true, 0}, {Key, NextKey, false, 3},
                        {{}, {}, false, 0},       {{}, NextKey, true, 5},    {Key, {}, false, 7}};
  for (const Case& K : Cases) {
    SCOPED_TRACE(std::to_string(K.Lower.size()) + "/" + std::to_string(K.Upper.size()) +
                 (K.Backward ? " backward" : " forward") + " drop " + std::to_string(K.DropEvery));
    TJetIndexCursor Steps(T, Index), C(T, Index);
    std::vector<int64_t> Want;
    for (bool Ok = Steps.FindFirstInRange(K.Lower, K.Upper, K.Backward); Ok; Ok = Steps.FindNextInRange())
      Want.push_back(RowNumber(Steps.GetCurrentRowId()));
    ASSERT_GT(Want.size(), 2u);
    std::vector<int64_t> Got;
    int32_t PageEnds = 0;
    for (bool Ok = C.FindFirstInRange(K.Lower, K.Upper, K.Backward); Ok;) {
      Got.push_back(RowNumber(C.GetCurrentRowId()));
      if (K.DropEvery && Got.size() % size_t(K.DropEvery) == 0)
        Index->IndexData->PageCache->TrimClean(0);
      TJetDataPage* Page = Index->IndexData->PageOf(C.Position);
      PageEnds += Page && C.Position.Index + 1 == Page->StoredCount();
      const bool More = C.RangeHoldsMore();
      ASSERT_EQ(RowNumber(C.GetCurrentRowId()), Got.back());
      Ok = C.FindNextInRange();
      ASSERT_EQ(More, Ok) << Got.size();
    }
    EXPECT_EQ(Got, Want);
    if (K.Lower.empty() && K.Upper.empty()) EXPECT_GT(PageEnds, 1);
  }
}

// Skipping N entries stands on the entry that N steps reach, forward and
// backward, within a page, across pages, in a range with bounds (stepped)
// and past the end (false).
TEST(IndexCursor, SkipsStandWhereStepsWould) {
  ACCESS_REQUIRE_SAMPLES();
  const auto Big = OpenBigJet4();
  if (!Big) GTEST_SKIP() << "bench/bench200k_jet4.mdb not found";
  TJetTable* T = Big->T;
  TJetIndexCursor C(T, Big->Qty);
  std::vector<int64_t> Ids;
  while (C.MoveNextEntry()) Ids.push_back(RowNumber(C.GetCurrentRowId()));
  ASSERT_EQ(Ids.size(), size_t(T->RowCount));
  const TBytes Lower = {0x7F, 0x80, 0x00, 0x03, 0xE8};  // Qty 1000
  for (bool Backward : {false, true}) {
    for (int64_t Skip : {int64_t(1), int64_t(7), int64_t(500), int64_t(123457), int64_t(199999)}) {
      SCOPED_TRACE(std::to_string(Skip) + (Backward ? " backward" : " forward"));
      ASSERT_TRUE(C.FindFirstInRange({}, {}, Backward));
      ASSERT_TRUE(C.SkipInRange(Skip));
      EXPECT_EQ(RowNumber(C.GetCurrentRowId()), Ids[size_t(Backward ? int64_t(Ids.size()) - 1 - Skip : Skip)]);
      // The walk goes on from there.
      if (Skip + 1 < int64_t(Ids.size())) {
        ASSERT_TRUE(C.FindNextInRange());
        EXPECT_EQ(RowNumber(C.GetCurrentRowId()), Ids[size_t(Backward ? int64_t(Ids.size()) - 2 - Skip : Skip + 1)]);
      }
      // With a bound, as many steps.
      ASSERT_TRUE(C.FindFirstInRange(Lower, {}, Backward));
      int64_t Stepped = 0;
      TJetIndexCursor D(T, C.Index);
      ASSERT_TRUE(D.FindFirstInRange(Lower, {}, Backward));
      bool More = true;
      for (; Stepped < Skip && More; ++Stepped) More = D.FindNextInRange();
      EXPECT_EQ(C.SkipInRange(Skip), More);
      if (More) EXPECT_EQ(RowNumber(C.GetCurrentRowId()), RowNumber(D.GetCurrentRowId()));
    }
    ASSERT_TRUE(C.FindFirstInRange({}, {}, Backward));
    EXPECT_FALSE(C.SkipInRange(int64_t(Ids.size())));
  }
}

TEST(IndexCursor, EqualitySearchesStopAtTheFirstOtherKey) {
  ACCESS_REQUIRE_SAMPLES();
  const auto Big = OpenBigJet4();
  if (!Big) GTEST_SKIP() << "bench/bench200k_jet4.mdb not found";
  TJetTable* T = Big->T;
  TJetIndexCursor C(T, Big->Qty);
  TJetColumnSet Set;
  Set.AddValue("Qty", std::make_unique<TJetValue>(4, Variant(-123456789), ntEqual));
  EXPECT_FALSE(C.FindFirstRow(&Set));  // a key that is not there
  // An unsupported comparison code with a bound is refused.
  TJetColumnSet Bad;
  Bad.AddValue("Qty", std::make_unique<TJetValue>(4, Variant(1), ntEqual));
  C.FindFirstRow(&Bad);
  C.Operation = 9;
  EXPECT_THROW(C.FindNextRow(&Bad), EJetError);
}

TEST(IndexCursor, CatalogIsSearchedThroughItsIndex) {
  ACCESS_REQUIRE_SAMPLES();
  {
    TOpenDb O(Sample("V2010/testV2010.accdb"));
    EXPECT_TRUE(O.Db->Finder->Is<TJetDefaultTableFinder>());
    EXPECT_TRUE(O.Db->Finder->Cursor->Is<TJetIndexCursor>());
    for (const std::string& Name : O.Db->GetTableNames()) {
      std::string Lower = Name;
      for (char& Ch : Lower) Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
      EXPECT_EQ(O.Db->GetTable(Lower), O.Db->GetTable(Name)) << Name;
      EXPECT_EQ(O.Db->GetTableByPage("", O.Db->GetTable(Name)->DefinitionPage, 0, 1)->Name, Name);
    }
    EXPECT_THROW(O.Db->GetTable("NoSuchTable"), EJetError);
  }
  {
    TOpenDb O(Sample("V1997/testV1997.mdb"));
    EXPECT_TRUE(O.Db->Finder->Is<TJetFallbackTableFinder>());
  }
}

// ---------------------------------------------------------------------------
// Corrupt index pages

// Pages read from the file are searched in their packed form; the searches
// must give the same positions as over the entry objects built from it, for
// the page's own entries, for the same keys with the marker row ids, and for
// the markers themselves.
TEST(IndexPages, PackedPagesSearchLikeTheirEntries) {
  ACCESS_REQUIRE_SAMPLES();
  int32_t PagesChecked = 0;
  for (const fs::path& Path : testdata::AllSampleFiles()) {
    TOpenDb O(Path);
    for (const std::string& Name : O.Db->GetTableNames()) {
      TJetTable* T = O.Db->GetTable(Name);
      for (auto& I : T->GetIndexes()) {
        TJetIndexData& D = *I->IndexData;
        D.EnsureRootLoaded();
        TJetDataPage* Leaf = D.PageCache->FindLeafPage(*FirstIndexEntry());
        for (TJetDataPage* Page : {D.PageCache->Root, Leaf}) {
          std::vector<TJetEntry> Probes{*FirstIndexEntry(), *LastIndexEntry()};
          for (int32_t K = 0; K < Page->EntryCount(); ++K) {
            const TJetEntry E = Page->CopyEntry(K);
            Probes.push_back(E);
            if (E.HasKey()) {
              Probes.emplace_back(E.Key, FirstRowId);
              Probes.emplace_back(E.Key, LastRowId);
            }
          }
          std::vector<int32_t> Packed;
          for (const TJetEntry& E : Probes) {
            Packed.push_back(Page->FindEntry(E));
            Packed.push_back(Page->FindEntryWithTail(E));
          }
          Page->Entries();  // builds the entry objects
          size_t J = 0;
          for (const TJetEntry& E : Probes) {
            SCOPED_TRACE(Path.filename().string() + " " + Name + " page " +
                         std::to_string(Page->PageNumber));
            EXPECT_EQ(Page->FindEntry(E), Packed[J++]);
            EXPECT_EQ(Page->FindEntryWithTail(E), Packed[J++]);
          }
          ++PagesChecked;
        }
      }
    }
  }
  EXPECT_GT(PagesChecked, 100);
}

TEST(IndexPages, CorruptPagesRaiseTheEngineError) {
  ACCESS_REQUIRE_SAMPLES();
  const fs::path Src = Sample("bench/bench200k_jet4.mdb");
  if (!fs::exists(Src)) GTEST_SKIP() << Src << " not found";
  // Find a table with a two-level index and its page numbers.
  int32_t Root = 0, Leaf = 0, PageSize = 0;
  std::string TableName;
  TJetFormat* Fmt = nullptr;
  int32_t MaskOffset = 0, NextOffset = 0;
  {
    TOpenDb O(Src.string());
    PageSize = O.Db->Format->PageSize;
    MaskOffset = O.Db->Format->IndexOffsetEntryMask;
    NextOffset = O.Db->Format->IndexOffsetNextPage;
    for (const std::string& Name : O.Db->GetTableNames()) {
      TJetTable* T = O.Db->GetTable(Name);
      for (auto& I : T->GetIndexes()) {
        TJetIndexData& D = *I->IndexData;
        D.EnsureRootLoaded();
        if (!D.PageCache->Root->IsLeaf && Root == 0) {
          Root = D.RootPage;
          Leaf = D.FindPosition(*FirstIndexEntry()).PageNumber;
          TableName = Name;
        }
      }
    }
    (void)Fmt;
  }
  ASSERT_GT(Root, 0) << "no two-level index in the sample";
  ASSERT_GT(Leaf, 0);

  auto Walk = [&](const std::string& Path) {
    TOpenDb O(Path);
    TJetTable* T = O.Db->GetTable(TableName);
    for (auto& I : T->GetIndexes()) {
      if (I->IndexData->RootPage != Root) continue;
      TJetIndexCursor C(T, I.get());
      while (C.MoveNextEntry()) {
      }
    }
  };
  struct TCase {
    const char* What;
    int32_t Page;
    int32_t Offset;
    std::vector<uint8_t> Bytes;
    std::string Message;  // empty: any EJetError
  };
  const std::vector<TCase> Cases = {
      {"page type", Root, 0, {0x02},
       "Database corrupted, index page " + std::to_string(Root) + " of table \"" + TableName +
           "\" is not an index page: Unexpected page type 2"},
      {"entry order", Leaf, MaskOffset, {0xFF, 0xFF}, ""},
      {"entry past the page", Leaf, MaskOffset + 452, {0x80}, ""},
      {"leaf chain loop", Leaf, NextOffset, {static_cast<uint8_t>(Leaf), static_cast<uint8_t>(Leaf >> 8), 0, 0}, ""},
      {"next page outside the file", Leaf, NextOffset, {0xFF, 0xFF, 0xFF, 0x00}, ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    testtools::TTempDir Dir("ax-jetidx");
    const std::string Copy = CopyInto(Dir, Src);
    PatchFile(Copy, static_cast<int64_t>(C.Page) * PageSize + C.Offset, C.Bytes);
    try {
      Walk(Copy);
      ADD_FAILURE() << "no error";
    } catch (const EJetError& E) {
      if (!C.Message.empty()) {
        EXPECT_EQ(E.Message(), C.Message);
      }
    }
  }
}

// Two leaves linked to each other around a leaf left out between them
// (each link agreeing with the other's back link) make a walk of the leaf
// level lose that leaf's entries: the walk checks each leaf it steps to
// against the pages above it, in a tree of three levels, for a leaf left
// out under the same parent and one that begins the next parent.
TEST(IndexPages, ALeafLinkPastTheNextLeafFailsTheWalk) {
  ACCESS_REQUIRE_SAMPLES();
  const fs::path Src = Sample("bench/bench200k_jet4.mdb");
  if (!fs::exists(Src)) GTEST_SKIP() << Src << " not found";
  // The leaves of the first index three levels deep, in key order, each
  // with the number of its parent.
  std::string TableName;
  int32_t Root = 0, PageSize = 0, PrevOffset = 0, NextOffset = 0;
  std::vector<std::pair<int32_t, int32_t>> Leaves;
  {
    TOpenDb O(Src);
    const TJetFormat& F = *O.Db->Format;
    PageSize = F.PageSize;
    PrevOffset = F.IndexOffsetPrevPage;
    NextOffset = F.IndexOffsetNextPage;
    for (const std::string& Name : O.Db->GetTableNames()) {
      for (auto& I : O.Db->GetTable(Name)->GetIndexes()) {
        TJetIndexData& D = *I->IndexData;
        D.EnsureRootLoaded();
        TJetIndexPageCache& Cache = *D.PageCache;
        if (Root != 0 || Cache.Root->IsLeaf || Cache.GetPage(Cache.Root->ChildPageAt(0))->IsLeaf) continue;
        Root = D.RootPage;
        TableName = Name;
        std::vector<int32_t> Parents;
        for (int32_t K = 0; K < Cache.Root->EntryCount(); ++K) Parents.push_back(Cache.Root->ChildPageAt(K));
        for (const int32_t Parent : Parents) {
          TJetDataPage* P = Cache.GetPage(Parent);
          for (int32_t K = 0; K < P->EntryCount(); ++K) Leaves.emplace_back(P->ChildPageAt(K), Parent);
        }
      }
    }
  }
  ASSERT_GT(Root, 0) << "no three-level index in the sample";
  // A leaf and the one two after it, under one parent and across two.
  size_t Within = 0, Across = 0;
  for (size_t K = 0; K + 2 < Leaves.size(); ++K) {
    if (!Within && Leaves[K].second == Leaves[K + 2].second) Within = K;
    if (!Across && Leaves[K].second != Leaves[K + 1].second) Across = K;
  }
  ASSERT_GT(Within, 0u);
  ASSERT_GT(Across, 0u);

  // Every entry of the index walked from one end to the other; the count.
  auto Walk = [&](const std::string& Path, bool Forward) {
    TOpenDb O(Path);
    for (auto& I : O.Db->GetTable(TableName)->GetIndexes()) {
      TJetIndexData& D = *I->IndexData;
      if (D.RootPage != Root) continue;
      size_t Count = 0;
      TJetPosition P = D.FindPosition(Forward ? *FirstIndexEntry() : *LastIndexEntry());
      for (P = Forward ? D.NextPosition(P) : D.PreviousPosition(P); P.HasPage();
           P = Forward ? D.NextPosition(P) : D.PreviousPosition(P))
        ++Count;
      return Count;
    }
    return size_t{0};
  };
  testtools::TTempDir Dir("ax-jetidx");
  const size_t Entries = Walk(CopyInto(Dir, Src, "sound.mdb"), true);
  ASSERT_GT(Entries, 0u);
  EXPECT_EQ(Walk(CopyInto(Dir, Src, "sound.mdb"), false), Entries);
  auto Le32 = [](int32_t V) {
    return std::vector<uint8_t>{uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
  };
  for (const size_t K : {Within, Across}) {
    const int32_t A = Leaves[K].first, Left = Leaves[K + 1].first, C = Leaves[K + 2].first;
    SCOPED_TRACE("leaf " + std::to_string(A) + " linked to leaf " + std::to_string(C) + " past leaf " +
                 std::to_string(Left));
    const std::string Copy = CopyInto(Dir, Src, "skip.mdb");
    PatchFile(Copy, int64_t(A) * PageSize + NextOffset, Le32(C));
    PatchFile(Copy, int64_t(C) * PageSize + PrevOffset, Le32(A));
    const std::string Damaged = "EJetError: Database corrupted, index page ";
    EXPECT_EQ(EngineOutcome([&] { Walk(Copy, true); }),
              Damaged + std::to_string(A) + " of table \"" + TableName + "\" links to index page " +
                  std::to_string(C) + ", but index page " + std::to_string(Left) + " is the next leaf of its index");
    EXPECT_EQ(EngineOutcome([&] { Walk(Copy, false); }),
              Damaged + std::to_string(C) + " of table \"" + TableName + "\" links back to index page " +
                  std::to_string(A) + ", but index page " + std::to_string(Left) +
                  " is the leaf before it in its index");
  }
}

}  // namespace
