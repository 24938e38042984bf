// Space given back is used again, on copies of the sample files of every
// version: freed pages are taken before the file grows (and only pages that
// hold nothing), deleted rows leave room on their pages that later rows take
// while the rows that stay keep their numbers, pages emptied by deletes
// leave their table, and the pages of replaced and deleted long values
// return.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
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
#include "jet/JetTable.Column.h"
#include "jet/JetTable.h"

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

namespace {

const char* const kEveryVersion[] = {"V1997/overflowTestV1997.mdb", "V2003/overflowTestV2003.mdb",
                                     "V2010/overflowTestV2010.accdb"};
const char* const kTextColumns[] = {"data1", "data3", "data4", "data5", "data6", "data7", "data8", "data9", "data10"};

std::string Text(std::mt19937& Rng, int32_t MaxLen) {
  std::uniform_int_distribution<int32_t> Len(0, MaxLen), Ch('a', 'z');
  std::string S(static_cast<size_t>(Len(Rng)), ' ');
  for (char& C : S) C = static_cast<char>(Ch(Rng));
  return S;
}

std::map<std::string, std::string> RandomRow(std::mt19937& Rng) {
  std::map<std::string, std::string> R;
  for (const char* C : kTextColumns)
    if (Rng() % 5 != 0) R[C] = Text(Rng, 50);
  return R;
}

// The values of a row by column name ("" for null).
std::map<std::string, std::string> RowValues(TJetTable* T, TJetRowState& State, const TJetRowId& Id) {
  std::map<std::string, std::string> R;
  auto Row = T->GetRow(State, Id, nullptr);
  for (int32_t I = 0; I < Row->GetCount(); ++I) {
    TJetValue* V = Row->PeekValue(I);
    if (V && !V->IsNull()) R[Row->GetName(I)] = V->GetAsString();
  }
  return R;
}

int32_t LiveRowCount(TJetTable* T) {
  int32_t N = 0;
  TJetCursor C(T);
  while (C.Next()) ++N;
  return N;
}

std::string CommandOutput(const std::string& Command) { return testtools::RunCommand(Command).Out; }

// mdb-count of the table in the file, -1 when mdbtools is not installed.
int32_t MdbCount(const std::string& Path, const std::string& Table) {
  if (CommandOutput("command -v mdb-count").empty()) return -1;
  return std::stoi(CommandOutput("mdb-count '" + Path + "' '" + Table + "'"));
}

// The table holds Expected rows for this reader and for mdb-count, and the
// index check passes on the file.
void ExpectFileHolds(TWritableDb& W, const std::string& Table, int32_t Expected) {
  EXPECT_EQ(LiveRowCount(W.Db->GetTable(Table)), Expected);
  const int32_t Count = MdbCount(W.Path, Table);
  if (Count >= 0) EXPECT_EQ(Count, Expected);
  ExpectIndexesCheckOut(W.Path);
}

bool IsZeroPage(TJetDatabase* Db, int32_t Page) {
  auto B = Db->PageChannel->NewPageBuffer();
  Db->PageChannel->ReadPage(*B, Page);
  return std::all_of(B->Data(), B->Data() + Db->Format->PageSize, [](uint8_t X) { return X == 0; });
}

// The pages of a usage map below Limit.
std::vector<int32_t> MapPages(const TJetUsageMap& M, int32_t Limit) {
  std::vector<int32_t> R;
  for (int32_t P = M.GetNextPage(-1, true); P >= 0 && P < Limit; P = M.GetNextPage(P, true)) R.push_back(P);
  return R;
}

// No page is listed by two owners (the catalog's and the user tables' page
// maps, their indexes' and long-value columns' maps) or is both owned and
// free; every page a table owns is a data page of that table.
void ExpectNoPageOwnedTwice(TJetDatabase* Db) {
  const int32_t Count = Db->PageChannel->GetPageCount(Db->PageChannel->FileLength);
  std::map<int32_t, std::string> Owner;
  auto Claim = [&](const TJetUsageMap* M, const std::string& Who) {
    if (!M || !M->Database) return;
    for (int32_t P : MapPages(*M, Count)) {
      auto [It, New] = Owner.emplace(P, Who);
      EXPECT_TRUE(New) << "page " << P << " is listed by " << It->second << " and " << Who;
    }
  };
  std::vector<TJetTable*> Tables{Db->CatalogTable};
  for (const std::string& N : Db->GetTableNames()) Tables.push_back(Db->GetTable(N));
  auto B = Db->PageChannel->NewPageBuffer();
  for (TJetTable* T : Tables) {
    Claim(T->OwnedPages.get(), T->Name);
    for (int32_t P : MapPages(*T->OwnedPages, Count)) {
      Db->PageChannel->ReadPage(*B, P);
      EXPECT_EQ(B->GetByteAt(0), 1) << T->Name << " owns page " << P;
      EXPECT_EQ(B->GetIntAt(4), T->DefinitionPage) << T->Name << " owns page " << P;
    }
    for (const auto& D : T->IndexDatas) Claim(D->OwnedPages.get(), T->Name + " index");
    for (TJetColumn* C : T->GetColumns()->Items) Claim(C->LvOwnedPages.get(), T->Name + "." + C->Name);
  }
  for (int32_t P : MapPages(*Db->GlobalUsageMap, Count))
    EXPECT_FALSE(Owner.count(P)) << "free page " << P << " is listed by " << Owner[P];
}

}  // namespace

// A freed page is taken by the next allocation instead of a new one at the
// end of the file, wiped, and out of the free-page map; a rollback gives it
// back. Pages the map lists that still hold bytes (another writer's freed
// pages, which the Jet4 sample has) are never taken.
TEST(JetSpaceReuse, FreedPagesAreTakenBeforeTheFileGrows) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetPageChannel& Ch = *W.Db->PageChannel;
    const int32_t Count = Ch.GetPageCount(Ch.FileLength);
    W.Db->BeginUpdate(true);
    const int32_t A = Ch.AllocatePage();
    EXPECT_EQ(A, Count) << "only free pages that hold nothing are taken";
    auto B = Ch.NewPageBuffer();
    B->FillFF(0, W.Db->Format->PageSize);
    Ch.WritePage(*B, A);
    EXPECT_EQ(Ch.AllocatePage(), Count + 1);
    W.Db->CommitUpdate();

    W.Db->BeginUpdate(true);
    Ch.FreePage(A);
    W.Db->CommitUpdate();
    W.Reopen();
    TJetPageChannel& Ch2 = *W.Db->PageChannel;
    const int64_t Length = Ch2.FileLength;
    EXPECT_TRUE(W.Db->GlobalUsageMap->ContainsPage(A));
    EXPECT_TRUE(IsZeroPage(W.Db, A));
    W.Db->BeginUpdate(true);
    EXPECT_EQ(Ch2.AllocatePage(), A);
    EXPECT_EQ(Ch2.FileLength, Length);
    EXPECT_FALSE(W.Db->GlobalUsageMap->ContainsPage(A));
    EXPECT_EQ(Ch2.AllocatePage(), Count + 2) << "the next one is appended";
    W.Db->RollbackUpdate();
    EXPECT_TRUE(W.Db->GlobalUsageMap->ContainsPage(A));
    EXPECT_EQ(Ch2.FileLength, Length);
  }
}

// A free page outside the free-page map's window is kept: the map turns
// into a reference map that reads back after the file is opened again,
// and the pages are taken again lowest first.
TEST(JetSpaceReuse, FreePagesOutsideTheMapWindowAreKept) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/testV1997.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetPageChannel& Ch = *W.Db->PageChannel;
    const int32_t Window = W.Db->GlobalUsageMap->EndPage - W.Db->GlobalUsageMap->StartPage;
    ASSERT_EQ(W.Db->GlobalUsageMap->MapType, 0);
    W.Db->BeginUpdate(true);
    std::vector<int32_t> Pages;
    for (int32_t I = 0; I < 2 * Window; ++I) Pages.push_back(Ch.AllocatePage());
    W.Db->CommitUpdate();
    const int32_t Low = Pages[5], High = Pages.back() - 3;
    // (A map that lists free pages of the file already turned into a
    // reference map as the file grew, instead of moving its window.)
    if (W.Db->GlobalUsageMap->MapType == 0)
      ASSERT_LT(Low, W.Db->GlobalUsageMap->StartPage) << "the window moved up with the file";
    W.Db->BeginUpdate(true);
    Ch.FreePage(High);
    Ch.FreePage(Low);
    W.Db->CommitUpdate();
    EXPECT_EQ(W.Db->GlobalUsageMap->MapType, 1);
    W.Reopen();
    EXPECT_EQ(W.Db->GlobalUsageMap->MapType, 1);
    EXPECT_TRUE(W.Db->GlobalUsageMap->ContainsPage(Low));
    EXPECT_TRUE(W.Db->GlobalUsageMap->ContainsPage(High));
    const int64_t Length = W.Db->PageChannel->FileLength;
    W.Db->BeginUpdate(true);
    EXPECT_EQ(W.Db->PageChannel->AllocatePage(), Low);
    EXPECT_EQ(W.Db->PageChannel->AllocatePage(), High);
    EXPECT_EQ(W.Db->PageChannel->FileLength, Length);
    W.Db->CommitUpdate();
    ExpectIndexesCheckOut(W.Path);
  }
}

// A writable copy of one version's overflow test file, its Table1 and the
// table's live rows before the test.
class SpaceOnEveryVersion : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!testdata::HaveSamples()) GTEST_SKIP() << "sample files not found";
    W = std::make_unique<TWritableDb>(CopyInto(Dir, Sample(GetParam())));
    T = W->Db->GetTable("Table1");
    Before = LiveRowCount(T);
  }
  testtools::TTempDir Dir;
  std::unique_ptr<TWritableDb> W;
  TJetTable* T = nullptr;
  int32_t Before = 0;
};

INSTANTIATE_TEST_SUITE_P(Versions, SpaceOnEveryVersion, ::testing::ValuesIn(kEveryVersion));

// Deleted rows leave room that later rows take on the same pages, in the
// deleted rows' slots where the page needs them; the rows that stay keep
// their numbers and values, and mdbtools and the index check agree.
TEST_P(SpaceOnEveryVersion, DeletedRowsLeaveRoomThatNewRowsTake) {
  std::mt19937 Rng(IndexSeed());
  std::map<std::pair<int32_t, int32_t>, std::map<std::string, std::string>> Rows;
  W->Db->BeginUpdate(true);
  for (int32_t I = 0; I < 400; ++I) {
    auto V = RandomRow(Rng);
    const TJetRowId Id = T->AddRow(*RowSet(T, V));
    Rows[{Id.Page, Id.Row}] = V;
  }
  W->Db->CommitUpdate();
  // Two rows of three go.
  std::set<std::pair<int32_t, int32_t>> Deleted;
  std::set<int32_t> Pages;
  W->Db->BeginUpdate(true);
  int32_t K = 0;
  for (auto It = Rows.begin(); It != Rows.end();) {
    Pages.insert(It->first.first);
    if (K++ % 3 == 0) {
      ++It;
      continue;
    }
    T->DeleteRow(MakeRowId(It->first.first, It->first.second));
    Deleted.insert(It->first);
    It = Rows.erase(It);
  }
  W->Db->CommitUpdate();
  const int64_t Length = W->Db->PageChannel->FileLength;
  // Fewer rows come back than went: they all fit where the others were.
  int32_t IntoDeletedSlots = 0;
  W->Db->BeginUpdate(true);
  for (int32_t I = 0; I < 200; ++I) {
    auto V = RandomRow(Rng);
    const TJetRowId Id = T->AddRow(*RowSet(T, V));
    EXPECT_TRUE(Pages.count(Id.Page)) << Id.Page;
    IntoDeletedSlots += Deleted.count({Id.Page, Id.Row}) > 0;
    ASSERT_FALSE(Rows.count({Id.Page, Id.Row})) << "a live row's number was given again";
    Rows[{Id.Page, Id.Row}] = V;
  }
  W->Db->CommitUpdate();
  EXPECT_EQ(W->Db->PageChannel->FileLength, Length);
  EXPECT_GT(IntoDeletedSlots, 0);
  W->Reopen();
  T = W->Db->GetTable("Table1");
  auto State = T->CreateRowState();
  for (const auto& [Id, V] : Rows) ASSERT_EQ(RowValues(T, *State, MakeRowId(Id.first, Id.second)), V);
  ExpectFileHolds(*W, "Table1", Before + static_cast<int32_t>(Rows.size()));
}

// A page whose rows are all deleted leaves the table's maps and is a free,
// wiped page of the file; the rows added next take those pages again.
TEST_P(SpaceOnEveryVersion, PagesEmptiedByDeletesReturnToTheFile) {
  std::set<int32_t> WasOwned;
  for (int32_t P = T->OwnedPages->GetNextPage(-1, true); P >= 0; P = T->OwnedPages->GetNextPage(P, true))
    WasOwned.insert(P);
  std::mt19937 Rng(IndexSeed() + 1);
  std::vector<std::map<std::string, std::string>> Added;
  for (int32_t I = 0; I < 300; ++I) Added.push_back(RandomRow(Rng));
  std::vector<TJetRowId> Ids;
  W->Db->BeginUpdate(true);
  for (const auto& V : Added) Ids.push_back(T->AddRow(*RowSet(T, V)));
  W->Db->CommitUpdate();
  std::set<int32_t> Pages;
  for (const TJetRowId& Id : Ids) Pages.insert(Id.Page);
  const int64_t Length = W->Db->PageChannel->FileLength;
  W->Db->BeginUpdate(true);
  for (const TJetRowId& Id : Ids) T->DeleteRow(Id);
  W->Db->CommitUpdate();
  int32_t Freed = 0;
  for (int32_t P : Pages) {
    if (WasOwned.count(P)) {
      EXPECT_TRUE(T->OwnedPages->ContainsPage(P)) << "a page that holds older rows too stays: " << P;
      continue;
    }
    ++Freed;
    EXPECT_FALSE(T->FreeSpacePages->ContainsPage(P)) << P;
    EXPECT_TRUE(W->Db->GlobalUsageMap->ContainsPage(P)) << P;
    EXPECT_TRUE(IsZeroPage(W->Db, P)) << P;
  }
  EXPECT_GT(Freed, 0);
  EXPECT_EQ(LiveRowCount(T), Before);
  // The same rows again take the same room.
  W->Db->BeginUpdate(true);
  for (const auto& V : Added) T->AddRow(*RowSet(T, V));
  W->Db->CommitUpdate();
  EXPECT_EQ(W->Db->PageChannel->FileLength, Length);
  W->Reopen();
  ExpectFileHolds(*W, "Table1", Before + 300);
}

// Long values replaced by updates and deleted with their rows give their
// pages back: rounds of adding rows with large Long Text values and
// deleting them, and values replaced again and again, leave the file at
// the size of the first round.
TEST(JetSpaceReuse, LongValuePagesAreUsedAgain) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/test2V1997.mdb", "V2003/test2V2003.mdb", "V2010/test2V2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("MSP_PROJECTS");
    std::mt19937 Rng(IndexSeed() + 2);
    std::vector<std::map<std::string, std::string>> Added;
    for (int32_t I = 0; I < 8; ++I)
      Added.push_back({{"PROJ_ID", std::to_string(1000 + I)},
                       {"PROJ_PROP_AUTHOR", Text(Rng, 30000) + std::string(6000, 'x')},
                       {"PROJ_PROP_KEYWORDS", Text(Rng, 9000)}});
    std::vector<int64_t> Lengths;
    for (int32_t Round = 0; Round < 3; ++Round) {
      std::vector<TJetRowId> Ids;
      W.Db->BeginUpdate(true);
      for (const auto& V : Added) Ids.push_back(T->AddRow(*RowSet(T, V)));
      W.Db->CommitUpdate();
      W.Db->BeginUpdate(true);
      for (const TJetRowId& Id : Ids) T->DeleteRow(Id);
      W.Db->CommitUpdate();
      Lengths.push_back(W.Db->PageChannel->FileLength);
    }
    EXPECT_EQ(Lengths[2], Lengths[0]);
    EXPECT_EQ(Lengths[1], Lengths[0]);

    const TJetRowId Id = T->AddRow(*RowSet(T, {{"PROJ_ID", "2000"}, {"PROJ_PROP_AUTHOR", std::string(20000, 'a')}}));
    const int64_t Length = W.Db->PageChannel->FileLength;
    std::string Last;
    for (int32_t I = 0; I < 12; ++I) {
      Last = std::string(static_cast<size_t>(15000 + 500 * I), static_cast<char>('b' + I));
      T->UpdateRow(Id, *RowSet(T, {{"PROJ_PROP_AUTHOR", Last}}, true));
    }
    EXPECT_LE(W.Db->PageChannel->FileLength, Length + 2 * W.Db->Format->PageSize);
    W.Reopen();
    T = W.Db->GetTable("MSP_PROJECTS");
    auto State = T->CreateRowState();
    EXPECT_EQ(T->GetRow(*State, Id, nullptr)->GetString("PROJ_PROP_AUTHOR"), Last);
    if (!CommandOutput("command -v mdb-export").empty()) {
      const std::string Out = CommandOutput("mdb-export '" + W.Path + "' MSP_PROJECTS");
      EXPECT_NE(Out.find(Last), std::string::npos);
    }
    ExpectIndexesCheckOut(W.Path);
  }
}

// Random adds, updates and deletes of rows with long values of every size
// (fixed random start; ACCESS_INDEX_SEED overrides it), in updates of 20:
// no page is owned twice or both owned and free, the rows read back, and
// mdbtools and the index check agree.
TEST(JetSpaceReuse, RandomWritesNeverOwnAPageTwice) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/test2V1997.mdb", "V2003/test2V2003.mdb", "V2007/test2V2007.accdb",
                        "V2010/test2V2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("MSP_PROJECTS");
    const int32_t Before = LiveRowCount(T);
    std::mt19937 Rng(IndexSeed() + 3);
    // Inline, one row, a chain of rows: at least one letter each.
    auto Value = [&] {
      static const int32_t Sizes[] = {50, 3000, 20000};
      return Text(Rng, Sizes[Rng() % 3]) + "v";
    };
    std::map<int32_t, std::pair<TJetRowId, std::map<std::string, std::string>>> Rows;
    int32_t NextKey = 5000;
    for (int32_t Step = 0; Step < 400; ++Step) {
      if (Step % 20 == 0) W.Db->BeginUpdate(true);
      const uint32_t Op = Rng() % 10;
      if (Rows.size() < 5 || (Op < 4 && Rows.size() < 40)) {
        std::map<std::string, std::string> V{{"PROJ_ID", std::to_string(NextKey)},
                                             {"PROJ_NAME", "n" + std::to_string(NextKey)},
                                             {"PROJ_PROP_AUTHOR", Value()},
                                             {"PROJ_PROP_KEYWORDS", Value()}};
        Rows[NextKey] = {T->AddRow(*RowSet(T, V)), V};
        ++NextKey;
      } else {
        auto It = Rows.begin();
        std::advance(It, static_cast<long>(Rng() % Rows.size()));
        if (Op < 7) {
          auto& [Id, V] = It->second;
          const char* Col = Rng() % 2 ? "PROJ_PROP_AUTHOR" : "PROJ_PROP_KEYWORDS";
          V[Col] = Value();
          T->UpdateRow(Id, *RowSet(T, {{Col, V[Col]}}, true));
        } else {
          T->DeleteRow(It->second.first);
          Rows.erase(It);
        }
      }
      if (Step % 20 == 19) W.Db->CommitUpdate();
    }
    ExpectNoPageOwnedTwice(W.Db);
    W.Reopen();
    T = W.Db->GetTable("MSP_PROJECTS");
    ExpectNoPageOwnedTwice(W.Db);
    auto State = T->CreateRowState();
    for (const auto& [Key, Row] : Rows) {
      auto Got = RowValues(T, *State, Row.first);
      for (const auto& [Col, Value] : Row.second) EXPECT_EQ(Got[Col], Value) << Key << " " << Col;
    }
    ExpectFileHolds(W, "MSP_PROJECTS", Before + static_cast<int32_t>(Rows.size()));
  }
}

// What a new row may take is only a slot flagged deleted with both flags:
// in every sample file, no live row's data (after its overflow pointer) and
// no long-value row of a live value is such a slot.
TEST(JetSpaceReuse, NoLiveDataSitsInADeletedSlot) {
  ACCESS_REQUIRE_SAMPLES();
  int32_t Checked = 0;
  for (const fs::path& File : SampleFilesButBench()) {
    SCOPED_TRACE(File.string());
    TOpenDb O(File);
    TJetDatabase* Db = O.Db;
    const TJetFormat& F = *Db->Format;
    auto Page = Db->PageChannel->NewPageBuffer();
    auto IsDead = [&](const TJetRowId& Id) {
      Db->PageChannel->ReadPage(*Page, Id.Page);
      const uint16_t Entry = static_cast<uint16_t>(
          Page->GetShortAt(F.OffsetRowsStart + static_cast<int64_t>(Id.Row) * F.RowLocationSize));
      return (Entry & 0xC000) == 0xC000;
    };
    std::vector<TJetTable*> Tables{Db->CatalogTable};
    for (const std::string& N : Db->GetTableNames()) Tables.push_back(Db->GetTable(N));
    for (TJetTable* T : Tables) {
      TJetCursor C(T);
      auto State = T->CreateRowState();
      while (C.Next()) {
        const TJetRowId Id = C.GetCurrentRowId();
        State->Reset();
        std::unique_ptr<TJetByteBuffer> Data = T->PositionAtRowData(*State, Id);
        ASSERT_TRUE(Data);
        EXPECT_FALSE(IsDead(State->GetFinalRowId())) << T->Name << " row " << Id.Page << ":" << Id.Row;
        for (TJetColumn* Col : T->GetColumns()->Items) {
          if (Col->TypeCode != jdtMemo && Col->TypeCode != jdtOle) continue;
          TBytes Def;
          std::vector<TJetRowId> Rows;
          if (!T->ReadColumnBytes(*Data, *Col, *State, Def) || !Col->LongValueRowsToFree(Def, true, Rows)) continue;
          for (const TJetRowId& R : Rows) {
            EXPECT_FALSE(IsDead(R)) << T->Name << "." << Col->Name << " row " << R.Page << ":" << R.Row;
            ++Checked;
          }
        }
      }
    }
  }
  EXPECT_GT(Checked, 100);
}
