// Row writing on copies of the sample files: adds, in-place and moved
// updates, deletes, long values, the update bracket (commit, rollback,
// close) and the failures that must leave the file as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "JetTestFiles.h"
#include "JetWriteTools.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetPageLayout.h"
#include "jet/JetTable.h"
#include "rtl/Currency.h"

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

namespace {

// Every live row in storage order as "col=value|..." (display order).
std::vector<std::string> Dump(TJetTable* T) {
  std::vector<std::string> R;
  TJetCursor C(T);
  while (C.Next()) {
    auto Row = C.GetCurrentRow(nullptr);
    std::string Line;
    for (int32_t I = 0; I < Row->GetCount(); ++I) {
      TJetValue* V = Row->PeekValue(I);
      Line += Row->GetName(I) + "=" + (V && !V->IsNull() ? V->GetAsString() : "<null>") + "|";
    }
    R.push_back(Line);
  }
  return R;
}

std::string RandomText(std::mt19937& Rng, int32_t MaxLen) {
  std::uniform_int_distribution<int32_t> Len(0, MaxLen), Ch('a', 'z');
  std::string S(static_cast<size_t>(Len(Rng)), ' ');
  for (char& C : S) C = static_cast<char>(Ch(Rng));
  return S;
}

namespace jetexport_like {

// Day number (days since 1899-12-30, not negative) and second of the day as
// "YYYY-MM-DD HH:MM:SS".
std::string DateText(int32_t Day, int32_t Sec) {
  // civil date of a day count since 1970-01-01
  int64_t Z = Day - 25569 + 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t Doe = Z - Era * 146097;
  const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  int64_t Y = Yoe + Era * 400;
  const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const int64_t Mp = (5 * Doy + 2) / 153;
  const int64_t D = Doy - (153 * Mp + 2) / 5 + 1;
  const int64_t M = Mp < 10 ? Mp + 3 : Mp - 9;
  if (M <= 2) ++Y;
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%04lld-%02lld-%02lld %02d:%02d:%02d", static_cast<long long>(Y),
                static_cast<long long>(M), static_cast<long long>(D), Sec / 3600, Sec / 60 % 60, Sec % 60);
  return Buf;
}

}  // namespace jetexport_like

const char* const kOverflowFiles[] = {"V1997/overflowTestV1997.mdb", "V2000/overflowTestV2000.mdb",
                                      "V2003/overflowTestV2003.mdb", "V2007/overflowTestV2007.accdb",
                                      "V2010/overflowTestV2010.accdb"};
const char* const kDataColumns[] = {"data1", "data3", "data4", "data5", "data6",
                                    "data7", "data8", "data9", "data10"};

std::map<std::string, std::string> RandomRow(std::mt19937& Rng) {
  std::map<std::string, std::string> R;
  for (const char* C : kDataColumns)
    if (Rng() % 5 != 0) R[C] = RandomText(Rng, 50);
  return R;
}

// The expected dump line of a row of the overflow test table.
std::string Line(TJetTable* T, const std::map<std::string, std::string>& Values) {
  std::string L;
  for (TJetColumn* C : T->GetDisplayColumns()->Items) {
    auto It = Values.find(C->Name);
    L += C->Name + "=" + (It == Values.end() ? "<null>" : It->second) + "|";
  }
  return L;
}

}  // namespace

// Hundreds of added rows (Jet3 rows cross byte 256 of their variable data)
// read back after the file is opened again, the header's row count follows,
// and the rows fill new pages that the table's maps list.
TEST(JetRowWrite, AddedRowsReadBackAfterReopen) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : kOverflowFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    std::vector<std::string> Want = Dump(T);
    const int32_t Count0 = T->RowCount;
    const int64_t Length0 = fs::file_size(W.Path);
    std::mt19937 Rng(1234);
    std::vector<TJetRowId> Ids;
    for (int32_t I = 0; I < 400; ++I) {
      auto Values = RandomRow(Rng);
      auto S = RowSet(T, Values);
      Ids.push_back(T->AddRow(*S));
      Want.push_back(Line(T, Values));
    }
    W.Reopen();
    T = W.Db->GetTable("Table1");
    // New rows fill the room the table's pages have left before new pages
    // are taken: the storage order is not the order of the adds.
    std::vector<std::string> Got = Dump(T);
    std::sort(Got.begin(), Got.end());
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(Got, Want);
    EXPECT_EQ(T->RowCount, Count0 + 400);
    EXPECT_GT(static_cast<int64_t>(fs::file_size(W.Path)), Length0);
    // every added row is where AddRow said, and its page is owned
    auto State = T->CreateRowState();
    for (size_t I = 0; I < Ids.size(); I += 37) {
      EXPECT_TRUE(T->GetOwnedPages()->ContainsPage(Ids[I].Page));
      auto Row = T->GetRow(*State, Ids[I], nullptr);
      EXPECT_EQ(Row->GetCount(), 9);
    }
  }
}

// An update that shortens a row rewrites it in place at its old size; one
// that lengthens it moves the data and leaves a pointer; scans see the row
// once; an update that changes nothing writes nothing.
TEST(JetRowWrite, UpdatesInPlaceAndMoved) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : kOverflowFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    auto S = RowSet(T, {{"data1", "short"}, {"data3", "0123456789"}});
    TJetRowId Id = T->AddRow(*S);
    auto State = T->CreateRowState();
    auto SizeOf = [&](const TJetRowId& R) {
      auto Data = T->PositionAtRowData(*State, R);
      return Data->Limit - Data->MarkPos;
    };
    const int64_t Size0 = SizeOf(Id);

    // shorter: in place, same size, same header status
    auto Shorter = RowSet(T, {{"data3", "01"}}, /*Keep=*/true);
    T->UpdateRow(Id, *Shorter);
    T->PositionAtHeader(*State, Id);
    EXPECT_EQ(State->RowStatus, jrNORMAL);
    EXPECT_EQ(SizeOf(Id), Size0);
    auto Row = T->GetRow(*State, Id, nullptr);
    EXPECT_EQ(Row->GetString("data1"), "short");
    EXPECT_EQ(Row->GetString("data3"), "01");

    // longer: moved behind a pointer
    std::string Long(50, 'x');
    auto Longer = RowSet(T, {{"data4", Long}, {"data5", Long}, {"data6", Long}}, true);
    T->UpdateRow(Id, *Longer);
    T->PositionAtHeader(*State, Id);
    EXPECT_EQ(State->RowStatus, jrOVERFLOW);
    Row = T->GetRow(*State, Id, nullptr);
    EXPECT_EQ(Row->GetString("data1"), "short");
    EXPECT_EQ(Row->GetString("data6"), Long);
    const TJetRowId Target = State->GetFinalRowId();
    EXPECT_FALSE(SameRowId(Target, Id));

    // longer again: moved once more, the header still points (one hop)
    auto Longest = RowSet(T, {{"data7", Long}, {"data8", Long}}, true);
    T->UpdateRow(Id, *Longest);
    Row = T->GetRow(*State, Id, nullptr);
    EXPECT_EQ(Row->GetString("data8"), Long);
    EXPECT_FALSE(SameRowId(State->GetFinalRowId(), Target));

    // nothing changed: no page written
    const int32_t Mod = T->ModCount;
    auto Same = RowSet(T, {{"data1", "short"}}, true);
    T->UpdateRow(Id, *Same);
    EXPECT_EQ(T->ModCount, Mod);

    W.Reopen();
    T = W.Db->GetTable("Table1");
    int32_t Seen = 0;
    for (const std::string& L : Dump(T))
      if (L.find("data1=short|") != std::string::npos) {
        ++Seen;
        EXPECT_NE(L.find("data8=" + Long), std::string::npos);
        EXPECT_NE(L.find("data3=01|"), std::string::npos);
      }
    EXPECT_EQ(Seen, 1);
  }
}

// Updating a column to null and giving a set with fewer entries than
// columns: the missing columns are null.
TEST(JetRowWrite, NullsAndShortSets) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2003/overflowTestV2003.mdb")));
  TJetTable* T = W.Db->GetTable("Table1");
  TJetColumnSet Short;
  Short.AddText("data1", "first only");
  TJetRowId Id = T->AddRow(Short);
  auto State = T->CreateRowState();
  auto Row = T->GetRow(*State, Id, nullptr);
  EXPECT_EQ(Row->GetString("data1"), "first only");
  EXPECT_TRUE(Row->FindValue("data3")->IsNull());

  auto ToNull = RowSet(T, {{"data3", "x"}}, true);
  ToNull->SetValue(0, std::make_unique<TJetValue>());  // data1 := null
  T->UpdateRow(Id, *ToNull);
  Row = T->GetRow(*State, Id, nullptr);
  EXPECT_TRUE(Row->FindValue("data1")->IsNull());
  EXPECT_EQ(Row->GetString("data3"), "x");
}

// A delete marks the row; a second delete of the same row does nothing;
// the header's row count follows; bad row ids are refused.
TEST(JetRowWrite, DeletesAndBadRowIds) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/delTestV1997.mdb", "V2003/delTestV2003.mdb",
                        "V2010/delTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table");
    std::vector<std::string> Before = Dump(T);
    const int32_t Count0 = T->RowCount;
    TJetCursor C(T);
    ASSERT_TRUE(C.Next());
    const TJetRowId First = C.CurrentRowId;
    T->DeleteRow(First);
    const int32_t Mod = T->ModCount;
    T->DeleteRow(First);
    EXPECT_EQ(T->ModCount, Mod);
    EXPECT_EQ(T->RowCount, Count0 - 1);
    auto Upd = RowSet(T, {{"a", "z"}}, true);
    EXPECT_EQ(ErrorOf([&] { T->UpdateRow(First, *Upd); }),
              Format("EJetError: Row is deleted: {%d:%d}", {First.Page, First.Row}));
    EXPECT_EQ(ErrorOf([&] { T->DeleteRow(MakeRowId(First.Page, 200)); }),
              Format("EJetError: Given RowId is invalid: {%d:%d}", {First.Page, 200}));
    EXPECT_EQ(ErrorOf([&] { T->DeleteRow(MakeRowId(-1, 0)); }),
              "EJetError: Given RowId is invalid: {-1:0}");
    W.Reopen();
    T = W.Db->GetTable("Table");
    std::vector<std::string> After = Dump(T);
    Before.erase(Before.begin());
    EXPECT_EQ(After, Before);
    EXPECT_EQ(T->RowCount, Count0 - 1);
  }
}

// A rollback of any mix of writes leaves the file byte for byte as it was,
// and the open tables agree with the file again; the pages the update
// appended are given back, so the next committed add takes them.
TEST(JetRowWrite, RollbackLeavesTheFileByteIdentical) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : kOverflowFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    const auto Original = ReadFileBytes(W.Path);
    TJetTable* T = W.Db->GetTable("Table1");
    const std::vector<std::string> Before = Dump(T);
    const int64_t Length0 = W.Db->PageChannel->FileLength;
    std::mt19937 Rng(99);
    W.Db->BeginUpdate(true);
    std::vector<TJetRowId> Ids;
    for (int32_t I = 0; I < 150; ++I) {
      auto S = RowSet(T, RandomRow(Rng));
      Ids.push_back(T->AddRow(*S));
    }
    auto Upd = RowSet(T, {{"data10", std::string(50, 'q')}}, true);
    T->UpdateRow(Ids[3], *Upd);
    T->DeleteRow(Ids[5]);
    TJetCursor C(T);
    ASSERT_TRUE(C.Next());
    T->DeleteRow(C.CurrentRowId);
    EXPECT_GT(W.Db->PageChannel->FileLength, Length0);
    W.Db->RollbackUpdate();
    EXPECT_EQ(W.Db->PageChannel->FileLength, Length0);
    T = W.Db->GetTable("Table1");
    EXPECT_EQ(Dump(T), Before);
    W.Db->Close();
    EXPECT_TRUE(ReadFileBytes(W.Path) == Original);

    // the same file takes a committed add afterwards, on the pages given back
    W.Open();
    T = W.Db->GetTable("Table1");
    auto S = RowSet(T, {{"data1", "after rollback"}});
    TJetRowId Id = T->AddRow(*S);
    EXPECT_LT(static_cast<int64_t>(Id.Page) * W.Db->Format->PageSize, Length0 + W.Db->Format->PageSize);
    W.Reopen();
    EXPECT_EQ(Dump(W.Db->GetTable("Table1")).size(), Before.size() + 1);
  }
}

// Rows read one page after another and back (as a walk through an index
// reads them) give the values a walk in storage order gives, also while the
// pages are changed pages of an update; a changed, a deleted and a moved row
// read from a page the reader does not hold read as they now stand, and a
// row id naming a cached page of another table or a slot past a page's rows
// is refused as invalid.
TEST(JetRowWrite, RowsReadAcrossPagesOfTheCache) {
  ACCESS_REQUIRE_SAMPLES();
  // "col=value|..." in display order, as Dump gives a row.
  const auto Text = [](TJetRow& Row) {
    std::string L;
    for (int32_t I = 0; I < Row.GetCount(); ++I) {
      TJetValue* V = Row.PeekValue(I);
      L += Row.GetName(I) + "=" + (V && !V->IsNull() ? V->GetAsString() : "<null>") + "|";
    }
    return L;
  };
  for (const char* F : kOverflowFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    std::mt19937 Rng(7);
    W.Db->BeginUpdate(true);
    for (int32_t I = 0; I < 300; ++I) T->AddRow(*RowSet(T, RandomRow(Rng)));
    std::vector<TJetRowId> Ids;
    std::map<std::pair<int32_t, int32_t>, std::string> Expected;
    {
      TJetCursor C(T);
      while (C.Next()) {
        Ids.push_back(C.CurrentRowId);
        Expected[{C.CurrentRowId.Page, C.CurrentRowId.Row}] = Text(*C.GetCurrentRow(nullptr));
      }
    }
    // Row by row across the pages: row 0 of every page, then row 1, ...
    std::vector<TJetRowId> Across = Ids;
    std::stable_sort(Across.begin(), Across.end(),
                     [](const TJetRowId& A, const TJetRowId& B) { return A.Row < B.Row; });
    ASSERT_GT(Across.size(), 2u);
    ASSERT_NE(Across[0].Page, Across[1].Page);
    auto State = T->CreateRowState();
    int32_t ReadElsewhere = 0;
    for (const TJetRowId& Id : Across) {
      auto Row = T->GetRow(*State, Id, nullptr);
      EXPECT_EQ(Text(*Row), (Expected[{Id.Page, Id.Row}])) << Id.Page << ":" << Id.Row;
      if (State->HeaderPage->PageNumber != Id.Page) ++ReadElsewhere;
    }
    // (The state's own page was not read again for most of them.)
    EXPECT_GT(ReadElsewhere, 0);

    // Changed, deleted and moved rows on pages the state does not hold.
    const TJetRowId Changed = Across[0], Deleted = Across[1];
    const auto Away = [&](const TJetRowId& Id) {
      for (const TJetRowId& Other : Ids)
        if (Other.Page != Id.Page && !SameRowId(Other, Deleted))
          return (void)T->GetRow(*State, Other, nullptr);
    };
    auto Upd = RowSet(T, {{"data1", "changed"}}, true);
    T->UpdateRow(Changed, *Upd);
    T->DeleteRow(Deleted);
    Away(Changed);
    EXPECT_EQ(T->GetRow(*State, Changed, nullptr)->GetString("data1"), "changed");
    Away(Deleted);
    EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, Deleted, nullptr); }),
              Format("EJetError: Row is deleted: {%d:%d}", {Deleted.Page, Deleted.Row}));
    Away(Changed);
    EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, MakeRowId(Changed.Page, 255), nullptr); }),
              Format("EJetError: Given RowId is invalid: {%d:%d}", {Changed.Page, 255}));
    // A row grown past its page's room moves; read from elsewhere it is
    // the grown row.
    const std::string Long(50, 'g');
    auto Grown = RowSet(T, {{"data4", Long}, {"data5", Long}, {"data6", Long}, {"data7", Long},
                            {"data8", Long}}, true);
    const TJetRowId Moved = Across[2];
    T->UpdateRow(Moved, *Grown);
    Away(Moved);
    EXPECT_EQ(T->GetRow(*State, Moved, nullptr)->GetString("data8"), Long);
    EXPECT_FALSE(SameRowId(State->GetFinalRowId(), Moved));
    // A page of the catalog, in the cache since the table was opened.
    TJetCursor Catalog(W.Db->GetTable("MSysObjects"));
    ASSERT_TRUE(Catalog.Next());
    const int32_t Foreign = Catalog.CurrentRowId.Page;
    Away(Changed);
    EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, MakeRowId(Foreign, 0), nullptr); }),
              Format("EJetError: Given RowId is invalid: {%d:%d}", {Foreign, 0}));
    W.Db->RollbackUpdate();
  }
}

// A deleted row whose offset entry is damaged too (its start past the row
// before it) is refused as deleted, whether the row is read where the
// state stands or from a cached page the state does not hold: its flags
// are read before its bounds.
TEST(JetRowWrite, DeletedRowWithBrokenBoundsReadsAsDeleted) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : kOverflowFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    std::mt19937 Rng(11);
    W.Db->BeginUpdate(true);
    for (int32_t I = 0; I < 300; ++I) T->AddRow(*RowSet(T, RandomRow(Rng)));
    W.Db->CommitUpdate();
    // A row past the first of its page, and a live row on another page.
    std::vector<TJetRowId> Ids;
    for (TJetCursor C(T); C.Next();) Ids.push_back(C.CurrentRowId);
    TJetRowId Deleted = MakeRowId(-1, -1), Neighbour = Deleted, Elsewhere = Deleted;
    for (size_t I = 1; I < Ids.size() && Deleted.Page < 0; ++I)
      if (Ids[I].Page == Ids[I - 1].Page && Ids[I].Row > 0) {
        Deleted = Ids[I];
        Neighbour = Ids[I - 1];
      }
    for (const TJetRowId& Id : Ids)
      if (Id.Page != Deleted.Page) Elsewhere = Id;
    ASSERT_GE(Deleted.Page, 0);
    ASSERT_GE(Elsewhere.Page, 0);
    W.Db->BeginUpdate(true);
    T->DeleteRow(Deleted);
    W.Db->CommitUpdate();
    const TJetFormat& Fm = *W.Db->Format;
    const int64_t EntryAt = int64_t(Deleted.Page) * Fm.PageSize + Fm.OffsetRowsStart +
                            int64_t(Deleted.Row) * Fm.RowLocationSize;
    const int32_t PageSize = Fm.PageSize;
    W.Db->Close();
    // The start becomes the page's last byte, past the row before it.
    const uint16_t Entry = uint16_t(kRowDeleted | kRowOverflow | ((PageSize - 1) & kRowOffsetMask));
    PatchFile(W.Path, EntryAt, {uint8_t(Entry & 0xFF), uint8_t(Entry >> 8)});
    // Opened alone, the file's cached pages are read without a look at the
    // file.
    W.Exclusive = true;
    W.Open();
    T = W.Db->GetTable("Table1");
    const std::string Expected =
        Format("EJetError: Row is deleted: {%d:%d}", {Deleted.Page, Deleted.Row});
    // Read with a fresh state.
    auto Fresh = T->CreateRowState();
    EXPECT_EQ(ErrorOf([&] { T->GetRow(*Fresh, Deleted, nullptr); }), Expected);
    // Read from the cached page, the state standing on another page.
    auto State = T->CreateRowState();
    T->GetRow(*State, Neighbour, nullptr);
    T->GetRow(*State, Elsewhere, nullptr);
    EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, Deleted, nullptr); }), Expected);
  }
}

// The row count, the auto-number counter and the index counts of the
// definition reach its TDEF page by the end of the update, and a rollback
// to a savepoint gives back the counts of the savepoint (they are read from
// the pages it returns), however many rows were written in between.
TEST(JetRowWrite, DefinitionCountsFollowSavepointsAndCommits) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table3");
    ASSERT_EQ(T->IndexDatas.size(), 2u);
    const int32_t Rows0 = static_cast<int32_t>(Dump(T).size());
    const int32_t Auto0 = T->AutoNumber;
    const auto Add = [&](int32_t N) {
      std::vector<TJetRowId> Ids;
      for (int32_t I = 0; I < N; ++I) {
        auto S = RowSet(T, {{"b", "row " + std::to_string(I)}});
        Ids.push_back(T->AddRow(*S));
      }
      return Ids;
    };
    const auto Counts = [](TJetTable* Table) {
      std::vector<int32_t> C{Table->RowCount, Table->AutoNumber};
      for (const auto& D : Table->IndexDatas) C.push_back(D->UniqueEntryCount);
      return C;
    };
    W.Db->BeginUpdate(true);
    const std::vector<TJetRowId> First = Add(5);
    const int64_t Sp = W.Db->Savepoint();
    const std::vector<int32_t> AtSavepoint = Counts(T);
    EXPECT_EQ(AtSavepoint[0], Rows0 + 5);
    Add(7);
    T->DeleteRow(First[1]);
    ASSERT_TRUE(W.Db->RollbackToSavepoint(Sp));
    T = W.Db->GetTable("Table3");
    EXPECT_EQ(Counts(T), AtSavepoint);
    EXPECT_EQ(static_cast<int32_t>(Dump(T).size()), Rows0 + 5);
    W.Db->ReleaseSavepoint(Sp);
    Add(2);
    T->DeleteRow(First[0]);
    const std::vector<int32_t> Committed = Counts(T);
    EXPECT_EQ(Committed[0], Rows0 + 6);
    EXPECT_EQ(Committed[1], Auto0 + 7);
    W.Db->CommitUpdate();
    W.Reopen();
    T = W.Db->GetTable("Table3");
    EXPECT_EQ(Counts(T), Committed);
    EXPECT_EQ(static_cast<int32_t>(Dump(T).size()), Rows0 + 6);
  }
}

// Closing a database with an explicit update that was never committed
// drops its changes; a committed one is in the file.
TEST(JetRowWrite, CloseDiscardsAnUncommittedUpdate) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/overflowTestV2000.mdb")));
  const auto Original = ReadFileBytes(W.Path);
  TJetTable* T = W.Db->GetTable("Table1");
  W.Db->BeginUpdate(true);
  auto S = RowSet(T, {{"data1", "never committed"}});
  T->AddRow(*S);
  W.Db->Close();
  EXPECT_TRUE(ReadFileBytes(W.Path) == Original);

  W.Open();
  T = W.Db->GetTable("Table1");
  W.Db->BeginUpdate(true);
  auto S2 = RowSet(T, {{"data1", "committed"}});
  T->AddRow(*S2);
  W.Db->CommitUpdate();
  W.Db->Close();
  W.Open();
  int32_t Found = 0;
  for (const std::string& L : Dump(W.Db->GetTable("Table1")))
    Found += L.find("data1=committed|") != std::string::npos;
  EXPECT_EQ(Found, 1);
}

// Long Text values inline, in one LVAL row and in chains over several
// pages, in compressed and in two-byte form, read back after reopening.
TEST(JetRowWrite, LongValuesInEveryPlacement) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V2000/fixedNumericTestV2000.mdb", "V2007/fixedNumericTestV2007.accdb",
                        "V2010/fixedNumericTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("test");
    std::vector<std::string> Texts;
    for (int32_t N : {0, 1, 30, 62, 63, 200, 2037, 2038, 4074, 4075, 9000, 40000}) {
      Texts.push_back(std::string(static_cast<size_t>(N), 'm'));
      // two bytes a character (no compression): Greek letters
      std::string G;
      for (int32_t I = 0; I < N / 2; ++I) G += "\xCE\xB1";
      Texts.push_back(G);
    }
    std::vector<TJetRowId> Ids;
    for (const std::string& Tx : Texts) {
      auto S = RowSet(T, {{"col1", Tx}, {"col2", "12"}});
      Ids.push_back(T->AddRow(*S));
    }
    // a chain rewritten by an update
    auto Upd = RowSet(T, {{"col1", std::string(12000, 'u')}}, true);
    T->UpdateRow(Ids[1], *Upd);
    Texts[1] = std::string(12000, 'u');
    W.Reopen();
    T = W.Db->GetTable("test");
    auto State = T->CreateRowState();
    for (size_t I = 0; I < Ids.size(); ++I) {
      auto Row = T->GetRow(*State, Ids[I], nullptr);
      EXPECT_EQ(Row->GetString("col1"), Texts[I]) << I;
      EXPECT_EQ(Row->GetString("col2"), "12");
    }
  }
}

// A failed write inside an explicit update that had changed pages poisons
// the update: commit refuses it and a rollback restores the file. A write
// refused before any page changed leaves the update usable.
TEST(JetRowWrite, FailedWriteInAnExplicitUpdate) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2003/fixedNumericTestV2003.mdb")));
  TJetTable* T = W.Db->GetTable("test");
  W.Db->BeginUpdate(true);
  auto Good = RowSet(T, {{"col1", "kept"}, {"col2", "5"}});
  T->AddRow(*Good);
  // refused before any page is touched: a decimal wider than its column
  auto Wide = RowSet(T, {{"col1", "x"}, {"col2", "1234567890123456789"}});
  EXPECT_EQ(ErrorOf([&] { T->AddRow(*Wide); }),
            "EJetError: Column \"col2\": 1234567890123456789 is not a valid decimal value");
  EXPECT_FALSE(W.Db->UpdateFailed);
  W.Db->CommitUpdate();
  W.Reopen();
  EXPECT_EQ(Dump(W.Db->GetTable("test")).size(), 2u);

  // a unique index refuses an updated row's new key, and an added row's,
  // before anything of the row changes (its long value too long for the
  // row included): the update goes on, and commits what it holds as if the
  // refused rows had never been tried
  testtools::TTempDir Dir2;
  TWritableDb W2(CopyInto(Dir2, Sample("V2003/test2V2003.mdb")));
  TWritableDb Untried(CopyInto(Dir2, Sample("V2003/test2V2003.mdb"), "untried.mdb"));
  TJetTable* P = W2.Db->GetTable("MSP_PROJECTS");
  ASSERT_FALSE(P->IndexDatas.empty());
  TJetCursor C(P);
  ASSERT_TRUE(C.Next());
  W2.Db->BeginUpdate(true);
  auto Second = RowSet(P, {{"PROJ_NAME", "Project2"}});
  P->AddRow(*Second);
  auto Memo = RowSet(P, {{"PROJ_NAME", "Project2"}, {"PROJ_PROP_AUTHOR", std::string(3000, 'a')}}, true);
  EXPECT_EQ(ErrorOf([&] { P->UpdateRow(C.CurrentRowId, *Memo); }),
            "EJetUniquenessError: New row violates uniqueness constraint for index");
  EXPECT_FALSE(W2.Db->UpdateFailed);
  auto Third = RowSet(P, {{"PROJ_NAME", "Project1"}, {"PROJ_PROP_AUTHOR", std::string(3000, 'b')}});
  EXPECT_EQ(ErrorOf([&] { P->AddRow(*Third); }),
            "EJetUniquenessError: New row violates uniqueness constraint for index");
  EXPECT_FALSE(W2.Db->UpdateFailed);
  W2.Db->CommitUpdate();
  W2.Db->Close();
  TJetTable* Q = Untried.Db->GetTable("MSP_PROJECTS");
  Untried.Db->BeginUpdate(true);
  Q->AddRow(*RowSet(Q, {{"PROJ_NAME", "Project2"}}));
  Untried.Db->CommitUpdate();
  Untried.Db->Close();
  EXPECT_TRUE(ReadFileBytes(W2.Path) == ReadFileBytes(Untried.Path));
}

// The implicit update of a single write is rolled back when the write
// fails: the file is unchanged and the table's counters are those of the
// file.
TEST(JetRowWrite, FailedSingleWriteChangesNothing) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2003/test2V2003.mdb")));
  const auto Original = ReadFileBytes(W.Path);
  TJetTable* P = W.Db->GetTable("MSP_PROJECTS");
  const int32_t Auto0 = P->AutoNumber;
  // the name is the existing project's: its unique index refuses the row
  // after the long value was stored
  auto S = RowSet(P, {{"PROJ_NAME", "Project1"}, {"PROJ_PROP_AUTHOR", std::string(3000, 'a')}});
  EXPECT_EQ(ErrorOf([&] { P->AddRow(*S); }),
            "EJetUniquenessError: New row violates uniqueness constraint for index");
  EXPECT_FALSE(W.Db->InUpdate);
  P = W.Db->GetTable("MSP_PROJECTS");
  EXPECT_EQ(P->AutoNumber, Auto0);
  W.Db->Close();
  EXPECT_TRUE(ReadFileBytes(W.Path) == Original);
}

// A process killed at a random point of an update, before its commit,
// leaves a file that reads exactly as before: nothing of an update reaches
// the file until it commits. (Fixed random start; ACCESS_KILL_SEED overrides it.)
TEST(JetRowWrite, KilledWriterLeavesTheFileAsCommitted) {
  ACCESS_REQUIRE_SAMPLES();
  const char* Env = std::getenv("ACCESS_KILL_SEED");
  std::mt19937 Rng(Env ? static_cast<uint32_t>(std::strtoul(Env, nullptr, 10)) : 4242u);
  for (const char* F : {"V1997/overflowTestV1997.mdb", "V2003/overflowTestV2003.mdb",
                        "V2010/overflowTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    const std::string Path = CopyInto(Dir, Sample(F));
    // one committed update first, so the file differs from the sample
    std::vector<uint8_t> Committed;
    {
      TWritableDb W(Path);
      TJetTable* T = W.Db->GetTable("Table1");
      auto S = RowSet(T, {{"data1", "committed before the kill"}});
      T->AddRow(*S);
      W.Db->Close();
      Committed = ReadFileBytes(Path);
    }
    for (int32_t Round = 0; Round < 3; ++Round) {
      const int32_t DelayMs = std::uniform_int_distribution<int32_t>(1, 40)(Rng);
      pid_t Child = fork();
      ASSERT_GE(Child, 0);
      if (Child == 0) {
        // The child writes without end inside one explicit update.
        try {
          TWritableDb W(Path);
          TJetTable* T = W.Db->GetTable("Table1");
          W.Db->BeginUpdate(true);
          std::mt19937 ChildRng(7);
          for (;;) {
            auto S = RowSet(T, RandomRow(ChildRng));
            TJetRowId Id = T->AddRow(*S);
            if (Id.Row % 3 == 0) T->DeleteRow(Id);
          }
        } catch (...) {
        }
        _exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
      kill(Child, SIGKILL);
      int Status = 0;
      waitpid(Child, &Status, 0);
      EXPECT_TRUE(WIFSIGNALED(Status)) << "the writer stopped on its own";
      EXPECT_TRUE(ReadFileBytes(Path) == Committed) << "delay " << DelayMs << " ms";
    }
    TWritableDb W(Path);
    int32_t Found = 0;
    for (const std::string& L : Dump(W.Db->GetTable("Table1")))
      Found += L.find("data1=committed before the kill|") != std::string::npos;
    EXPECT_EQ(Found, 1);
  }
}

// The relationships of the sample files: Table1.otherfk1 refers to
// Table2.id (cascade deletes) and Table1.otherfk2 to Table3.id (cascade
// updates). Violations raise the constraint messages and leave the file as
// it was; writes that keep every relationship get past the checks.
TEST(JetRowWrite, RelationshipViolationsChangeNothing) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/indexTestV1997.mdb", "V2000/indexTestV2000.mdb",
                        "V2007/indexTestV2007.accdb", "V2010/indexTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    TJetTable* T1 = nullptr;
    TJetTable* T2 = nullptr;
    TJetTable* T3 = nullptr;
    auto IdOf = [&](TJetTable* T, int32_t Id) {
      TJetCursor C(T);
      TJetColumnSet S;
      S.AddInteger("id", Id);
      EXPECT_TRUE(C.FindFirstRow(&S)) << Id;
      return C.CurrentRowId;
    };
    auto IsConstraint = [](const std::string& E) {
      return E.rfind("EJetConstraintError", 0) == 0 || E.rfind("EJetRelationshipError", 0) == 0;
    };
    struct Case {
      const char* What;
      std::function<void()> Write;
      const char* Error;  // nullptr: no relationship is violated
    } Cases[] = {
        {"child refers to a missing parent",
         [&] { T1->AddRow(*RowSet(T1, {{"id", "20"}, {"otherfk1", "5"}, {"otherfk2", "10"}, {"otherfk3", "0"}})); },
         "EJetRelationshipError: Adding a row violates constraint"},
        {"second key refers to a missing parent",
         [&] { T1->AddRow(*RowSet(T1, {{"id", "20"}, {"otherfk1", "0"}, {"otherfk2", "99"}, {"otherfk3", "0"}})); },
         "EJetRelationshipError: Adding a row violates constraint"},
        // (an added row's null keys take their default, 0: a child made
        // keyless by an update refers to nothing)
        {"child with null keys",
         [&] {
           auto S = RowSet(T1, {}, true);
           S->SetValue(T1->GetColumn("otherfk1")->Index, std::make_unique<TJetValue>());
           S->SetValue(T1->GetColumn("otherfk2")->Index, std::make_unique<TJetValue>());
           T1->UpdateRow(IdOf(T1, 3), *S);
         },
         nullptr},
        {"child whose keys default to a missing parent",
         [&] { T1->AddRow(*RowSet(T1, {{"id", "21"}})); },
         "EJetRelationshipError: Adding a row violates constraint"},
        {"child with existing parents",
         [&] { T1->AddRow(*RowSet(T1, {{"id", "22"}, {"otherfk1", "2"}, {"otherfk2", "12"}, {"otherfk3", "0"}})); },
         nullptr},
        {"child moved to a missing parent",
         [&] { T1->UpdateRow(IdOf(T1, 0), *RowSet(T1, {{"otherfk1", "9"}}, true)); },
         "EJetRelationshipError: Updating the row violates constraint"},
        {"referenced key changed without cascade updates",
         [&] { T2->UpdateRow(IdOf(T2, 0), *RowSet(T2, {{"id", "7"}}, true)); },
         "EJetRelationshipError: Updating the row violates constraint"},
        {"parent column outside the relationship",
         [&] { T2->UpdateRow(IdOf(T2, 0), *RowSet(T2, {{"data", "other"}}, true)); }, nullptr},
        {"referenced parent deleted without cascade deletes",
         [&] { T3->DeleteRow(IdOf(T3, 13)); },
         "EJetRelationshipError: Deleting the row violates constraint"},
        {"parent nobody refers to deleted", [&] { T3->DeleteRow(IdOf(T3, 12)); }, nullptr},
    };
    // Each case on its own copy: a write that succeeds changes what the
    // next case would find.
    for (const Case& C : Cases) {
      SCOPED_TRACE(C.What);
      testtools::TTempDir Dir;
      TWritableDb W(CopyInto(Dir, Sample(F)));
      const auto Original = ReadFileBytes(W.Path);
      T1 = W.Db->GetTable("Table1");
      T2 = W.Db->GetTable("Table2");
      T3 = W.Db->GetTable("Table3");
      const std::string E = ErrorOf(C.Write);
      if (C.Error) {
        EXPECT_EQ(E, C.Error);
      } else {
        EXPECT_FALSE(IsConstraint(E)) << E;
      }
      W.Db->Close();
      if (C.Error) EXPECT_TRUE(ReadFileBytes(W.Path) == Original);
    }
  }
}

// Makes Column of Table an auto-number column (flag 0x04 of its descriptor)
// whose counter stands at Counter, in the file at Path: the relationships
// of the indexTest samples then refer to auto-number keys.
static void MakeAutoNumberKey(const std::string& Path, const std::string& Table, const std::string& Column,
                              int32_t Counter) {
  const TColumnDescriptorAt D = ColumnDescriptorAt(Path, Table, Column);
  ASSERT_GE(D.Descriptor, 0);
  PatchFile(Path, D.Descriptor + D.FlagsOffset,
            {uint8_t(ReadFileBytes(Path)[size_t(D.Descriptor + D.FlagsOffset)] | 0x04)});
  PatchFile(Path, D.Definition + D.NextAutoNumberOffset,
            {uint8_t(Counter), uint8_t(Counter >> 8), uint8_t(Counter >> 16), uint8_t(Counter >> 24)});
}

// The "id" keys of indexTest's tables made auto numbers, the counters at
// their highest numbers.
static void MakeAutoNumberKeys(const std::string& Path) {
  MakeAutoNumberKey(Path, "Table1", "id", 3);
  MakeAutoNumberKey(Path, "Table2", "id", 2);
  MakeAutoNumberKey(Path, "Table3", "id", 13);
}

// The row of T whose column "id" holds Id (found through its index).
static TJetRowId RowWithId(TJetTable* T, int32_t Id) {
  TJetCursor C(T);
  TJetColumnSet Key;
  Key.AddInteger("id", Id);
  EXPECT_TRUE(C.FindFirstRow(&Key)) << "no row with id " << Id;
  return C.CurrentRowId;
}

// The keys that the relationships of the sample files use made auto
// numbers: a change of such a key goes through the relationships like any
// other key change (refused without cascade updates, cascaded with them),
// and an update that changes only the auto number is written.
TEST(JetRowWrite, AutoNumberKeyChangesGoThroughRelationships) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/indexTestV1997.mdb", "V2003/indexTestV2003.mdb",
                        "V2007/indexTestV2007.accdb", "V2010/indexTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    struct Case {
      const char* What;
      const char* Table;
      int32_t From, To;
      const char* Error;       // nullptr: written
      const char* Children;    // Table1's otherfk2 column in storage order afterwards
    } Cases[] = {
        {"referenced without cascade updates", "Table2", 1, 999,
         "EJetRelationshipError: Updating the row violates constraint", "10,11,11,13"},
        {"referenced with cascade updates", "Table3", 11, 21, nullptr, "10,21,21,13"},
        {"referenced by nobody", "Table3", 12, 22, nullptr, "10,11,11,13"},
        {"to a key another row holds", "Table3", 12, 13,
         "EJetUniquenessError: New row violates uniqueness constraint for index", "10,11,11,13"},
    };
    for (const Case& K : Cases) {
      SCOPED_TRACE(K.What);
      testtools::TTempDir Dir;
      const std::string Path = CopyInto(Dir, Sample(F));
      MakeAutoNumberKeys(Path);
      const auto Before = ReadFileBytes(Path);
      {
        TWritableDb W(Path);
        TJetTable* T = W.Db->GetTable(K.Table);
        ASSERT_TRUE(T->GetColumn("id")->IsAutoNumber);
        const TJetRowId Id = RowWithId(T, K.From);
        const std::string E =
            ErrorOf([&] { T->UpdateRow(Id, *RowSet(T, {{"id", std::to_string(K.To)}}, true)); });
        EXPECT_EQ(E, K.Error ? K.Error : "(no error)");
        std::string Keys;
        for (const std::string& L : Dump(W.Db->GetTable("Table1"))) {
          const size_t At = L.find("otherfk2=") + 9;
          Keys += (Keys.empty() ? "" : ",") + L.substr(At, L.find('|', At) - At);
        }
        EXPECT_EQ(Keys, K.Children);
        std::string Ids;
        for (const std::string& L : Dump(T)) Ids += L.substr(0, L.find('|')) + ";";
        if (!K.Error) {
          EXPECT_NE(Ids.find("id=" + std::to_string(K.To) + ";"), std::string::npos) << Ids;
          EXPECT_EQ(Ids.find("id=" + std::to_string(K.From) + ";"), std::string::npos) << Ids;
        }
        W.Db->Close();
      }
      if (K.Error) {
        EXPECT_TRUE(ReadFileBytes(Path) == Before);
      } else {
        ExpectIndexesCheckOut(Path);
      }
    }
  }
}

// A row keeps the auto number it holds, whatever it is: numbers that random
// or wrapped counters made (zero and below, which no add may give) leave the
// row writable when an update keeps them (Table1's fixed column is written
// in place, the others' text rewrites the row), and given again they are the
// same number. A new number given by an update is checked as an add's is.
TEST(JetRowWrite, HeldAutoNumbersAreKeptWithoutCheck) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/indexTestV1997.mdb", "V2003/indexTestV2003.mdb",
                        "V2007/indexTestV2007.accdb", "V2010/indexTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    struct Case {
      const char* Table;
      int32_t Held;                               // the row's number
      std::map<std::string, std::string> Given;   // every other column kept
      const char* Error;                          // nullptr: written
      int32_t Counter;                            // the table's counter afterwards
    } Cases[] = {
        {"Table1", 0, {{"otherfk3", "7"}}, nullptr, 3},
        {"Table2", 0, {{"data", "new"}}, nullptr, 2},
        {"Table3", -5, {{"data", "new"}}, nullptr, 13},
        {"Table3", -5, {{"id", "-5"}, {"data", "new"}}, nullptr, 13},
        {"Table3", -5, {{"id", "20"}}, nullptr, 20},
        {"Table3", -5, {{"id", "-7"}}, "EJetError: Column \"id\": Invalid auto number value -7", 13},
        {"Table3", -5, {{"id", "0"}, {"data", "new"}},
         "EJetError: Column \"id\": Invalid auto number value 0", 13},
    };
    for (const Case& K : Cases) {
      std::string Given;
      for (const auto& [Name, Value] : K.Given) Given += Name + "=" + Value + " ";
      SCOPED_TRACE(std::string(K.Table) + " " + std::to_string(K.Held) + ": " + Given);
      testtools::TTempDir Dir;
      const std::string Path = CopyInto(Dir, Sample(F));
      {
        // Row 12 of Table3, referenced by no row, gets -5 while the column
        // is a plain Long; the first rows of Table1 and Table2 hold 0.
        TWritableDb W(Path);
        TJetTable* T = W.Db->GetTable("Table3");
        T->UpdateRow(RowWithId(T, 12), *RowSet(T, {{"id", "-5"}}, true));
        W.Db->Close();
      }
      MakeAutoNumberKeys(Path);
      const auto Before = ReadFileBytes(Path);
      {
        TWritableDb W(Path);
        TJetTable* T = W.Db->GetTable(K.Table);
        ASSERT_TRUE(T->GetColumn("id")->IsAutoNumber);
        const TJetRowId Id = RowWithId(T, K.Held);
        EXPECT_EQ(ErrorOf([&] { T->UpdateRow(Id, *RowSet(T, K.Given, true)); }),
                  K.Error ? K.Error : "(no error)");
        EXPECT_EQ(T->AutoNumber, K.Counter);
        if (!K.Error) {
          auto State = T->CreateRowState();
          auto Row = T->GetRow(*State, Id, nullptr);
          if (!K.Given.count("id")) EXPECT_EQ(Row->GetString("id"), std::to_string(K.Held));
          for (const auto& [Name, Value] : K.Given) EXPECT_EQ(Row->GetString(Name), Value) << Name;
        }
        W.Db->Close();
      }
      if (K.Error) {
        EXPECT_TRUE(ReadFileBytes(Path) == Before);
      } else {
        ExpectIndexesCheckOut(Path);
      }
    }
  }
}

// A generated auto number is taken back when the add fails afterwards (here
// on a column that refuses empty text); numbers given must be positive.
// Jet3 keeps its counter at offset 16 of the table definition.
TEST(JetRowWrite, AutoNumbersAndValueRules) {
  ACCESS_REQUIRE_SAMPLES();
  struct Case { const char* File; const char* Table; const char* AutoCol; const char* TextCol; int32_t Counter; } Cases[] = {
      {"V1997/testIndexCodesV1997.mdb", "Table11", "id", "data", 52},
      {"V2000/testV2000.mdb", "Table3", "a", "b", -1},
      {"V2003/testV2003.mdb", "Table3", "a", "b", -1},
      {"V2010/testV2010.accdb", "Table3", "a", "b", -1},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.File);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(K.File)));
    const auto Original = ReadFileBytes(W.Path);
    TJetTable* T = W.Db->GetTable(K.Table);
    const int32_t Counter = T->AutoNumber;
    if (K.Counter >= 0) EXPECT_EQ(Counter, K.Counter);
    W.Db->BeginUpdate(true);
    EXPECT_EQ(ErrorOf([&] { T->AddRow(*RowSet(T, {{K.TextCol, ""}})); }),
              Format("EJetConstraintError: Zero length string is not allowed for column \"%s\"",
                     {std::string(K.TextCol)}));
    EXPECT_EQ(T->AutoNumber, Counter);
    EXPECT_EQ(W.Db->LastAutoNumber, 0);
    for (const char* Bad : {"0", "-5"})
      EXPECT_EQ(ErrorOf([&] { T->AddRow(*RowSet(T, {{K.AutoCol, Bad}, {K.TextCol, "x"}})); }),
                Format("EJetError: Column \"%s\": Invalid auto number value %s",
                       {std::string(K.AutoCol), std::string(Bad)}));
    EXPECT_EQ(T->AutoNumber, Counter);
    EXPECT_FALSE(W.Db->UpdateFailed);
    W.Db->CommitUpdate();
    W.Db->Close();
    EXPECT_TRUE(ReadFileBytes(W.Path) == Original);
  }
  // and on a table without indexes the rules hold for the stored row
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2003/queryTestV2003.mdb")));
  TJetTable* T = W.Db->GetTable("Table1");
  EXPECT_EQ(ErrorOf([&] { T->AddRow(*RowSet(T, {{"col1", "a"}, {"col2", ""}})); }),
            "EJetConstraintError: Zero length string is not allowed for column \"col2\"");
  TJetRowId Id = T->AddRow(*RowSet(T, {{"col1", "a"}, {"col3", "c"}}));
  auto State = T->CreateRowState();
  EXPECT_EQ(T->GetRow(*State, Id, nullptr)->GetString("col3"), "c");
}

namespace {

// The standard output of a shell command ("" when it cannot run).
std::string CommandOutput(const std::string& Command) { return testtools::RunCommand(Command).Out; }

}  // namespace

// Long Text and OLE values of every placement, Jet3 included (whose tables
// keep no usage maps for their long values: the LVAL pages are appended and
// listed in no map, and rows reach them through their definitions), read
// back by this engine and by mdb-export. The table's indexes are set aside
// in memory for the test: mdb-export reads rows without them.
TEST(JetRowWrite, LongValuesReadByMdbtools) {
  ACCESS_REQUIRE_SAMPLES();
  if (CommandOutput("command -v mdb-export").empty()) GTEST_SKIP() << "mdb-export not installed";
  for (const char* F : {"V1997/test2V1997.mdb", "V2003/test2V2003.mdb", "V2010/test2V2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("MSP_PROJECTS");
    T->Indexes.clear();
    T->IndexDatas.clear();
    std::vector<std::string> Texts;
    std::vector<TBytes> Blobs;
    std::vector<TJetRowId> Ids;
    W.Db->BeginUpdate(true);
    int32_t K = 0;
    for (int32_t N : {10, 500, 1900, 2040, 4100, 20000}) {
      std::string Tx = "memo" + std::to_string(K) + ":" + std::string(static_cast<size_t>(N), char('a' + K));
      TBytes B(static_cast<size_t>(N / 2 + 7));
      for (size_t I = 0; I < B.size(); ++I) B[I] = static_cast<uint8_t>(I * 7 + K);
      auto S = RowSet(T, {{"PROJ_NAME", "p" + std::to_string(K)}, {"PROJ_PROP_AUTHOR", Tx}});
      S->SetValue(T->GetColumn("RESERVED_BINARY_DATA")->Index,
                  std::make_unique<TJetValue>(jdtOle, VarArrayFromBytes(B)));
      Ids.push_back(T->AddRow(*S));
      Texts.push_back(Tx);
      Blobs.push_back(B);
      ++K;
    }
    W.Db->CommitUpdate();
    auto State = T->CreateRowState();
    for (size_t I = 0; I < Ids.size(); ++I) {
      auto Row = T->GetRow(*State, Ids[I], nullptr);
      EXPECT_EQ(Row->GetString("PROJ_PROP_AUTHOR"), Texts[I]);
      EXPECT_TRUE(Row->FindValue("RESERVED_BINARY_DATA")->GetAsBytes() == Blobs[I]) << I;
    }
    W.Db->Close();
    const std::string Out = CommandOutput("mdb-export -b hex '" + W.Path + "' MSP_PROJECTS");
    for (size_t I = 0; I < Texts.size(); ++I) {
      EXPECT_NE(Out.find("\"" + Texts[I] + "\""), std::string::npos) << "memo " << I;
      std::string Hex;
      static const char* D = "0123456789ABCDEF";
      for (uint8_t X : Blobs[I]) {
        Hex += D[X >> 4];
        Hex += D[X & 15];
      }
      EXPECT_NE(Out.find(Hex), std::string::npos) << "OLE " << I;
    }
  }
}

// The change test of an update compares dates as numbers: a value that
// differs by one millisecond is a change and is written.
TEST(JetRowWrite, DateChangedByAMillisecondIsWritten) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2003/test2V2003.mdb")));
  TJetTable* T = W.Db->GetTable("MSP_PROJECTS");
  T->Indexes.clear();
  T->IndexDatas.clear();
  const double Day = 45000.5;
  const double Ms = 1.0 / 86400000.0;
  TJetValue A(jdtDateTime, Variant::FromDate(Day)), B(jdtDateTime, Variant::FromDate(Day + Ms));
  EXPECT_FALSE(T->TestCondition(jmSIMPLE, "PROJ_LAST_SAVED", A, B));
  EXPECT_TRUE(T->TestCondition(jmSIMPLE, "PROJ_LAST_SAVED", A, A));

  auto S = RowSet(T, {{"PROJ_NAME", "dated"}});
  S->SetValue(T->GetColumn("PROJ_LAST_SAVED")->Index, std::make_unique<TJetValue>(A));
  TJetRowId Id = T->AddRow(*S);
  auto U = RowSet(T, {}, true);
  U->SetValue(T->GetColumn("PROJ_LAST_SAVED")->Index, std::make_unique<TJetValue>(B));
  const int32_t Mod = T->ModCount;
  T->UpdateRow(Id, *U);
  EXPECT_NE(T->ModCount, Mod);
  auto State = T->CreateRowState();
  EXPECT_DOUBLE_EQ(T->GetRow(*State, Id, nullptr)->FindValue("PROJ_LAST_SAVED")->GetAsDouble(),
                   Day + Ms);
}

// Long values written in a rolled-back update leave nothing behind: the
// next update takes the same page numbers again and its values read back.
TEST(JetRowWrite, LongValuesAfterARollback) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2003/fixedNumericTestV2003.mdb")));
  TJetTable* T = W.Db->GetTable("test");
  const int64_t Length0 = W.Db->PageChannel->FileLength;
  W.Db->BeginUpdate(true);
  for (int32_t I = 0; I < 5; ++I) T->AddRow(*RowSet(T, {{"col1", std::string(9000, 'r')}}));
  W.Db->RollbackUpdate();
  EXPECT_EQ(W.Db->PageChannel->FileLength, Length0);
  T = W.Db->GetTable("test");
  W.Db->BeginUpdate(true);
  std::vector<TJetRowId> Ids;
  for (int32_t I = 0; I < 5; ++I)
    Ids.push_back(T->AddRow(*RowSet(T, {{"col1", std::string(9000 + I, char('k' + I))}})));
  W.Db->CommitUpdate();
  W.Reopen();
  T = W.Db->GetTable("test");
  auto State = T->CreateRowState();
  for (int32_t I = 0; I < 5; ++I)
    EXPECT_EQ(T->GetRow(*State, Ids[static_cast<size_t>(I)], nullptr)->GetString("col1"),
              std::string(9000 + I, char('k' + I)));
  EXPECT_EQ(Dump(T).size(), 6u);
}

// A database opened read-only takes no writes, though its file could.
TEST(JetRowWrite, ReadOnlyDatabaseRefusesWrites) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  const std::string Path = CopyInto(Dir, Sample("V2003/overflowTestV2003.mdb"));
  const auto Original = ReadFileBytes(Path);
  {
    TOpenDb D(Path);
    TJetTable* T = D.Db->GetTable("Table1");
    const std::string Want = Format("EJetError: Database \"%s\" is opened read-only", {Path});
    EXPECT_EQ(ErrorOf([&] { T->AddRow(*RowSet(T, {{"data1", "x"}})); }), Want);
    TJetCursor C(T);
    ASSERT_TRUE(C.Next());
    EXPECT_EQ(ErrorOf([&] { T->DeleteRow(C.CurrentRowId); }), Want);
    EXPECT_EQ(ErrorOf([&] { T->UpdateRow(C.CurrentRowId, *RowSet(T, {{"data1", "x"}}, true)); }), Want);
  }
  EXPECT_TRUE(ReadFileBytes(Path) == Original);
}

// Thousands of random adds, updates (shorter, longer, to null) and deletes
// (fixed random start; ACCESS_WRITE_SEED overrides it), committed in several
// updates: mdb-export shows exactly the rows the model expects, and so does
// this engine after reopening.
TEST(JetRowWrite, RandomWritesMatchMdbExport) {
  ACCESS_REQUIRE_SAMPLES();
  if (CommandOutput("command -v mdb-export").empty()) GTEST_SKIP() << "mdb-export not installed";
  const char* Env = std::getenv("ACCESS_WRITE_SEED");
  const uint32_t Seed = Env ? static_cast<uint32_t>(std::strtoul(Env, nullptr, 10)) : 777u;
  for (const char* F : kOverflowFiles) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    // Start from an empty table: the sample's own rows are deleted first.
    {
      std::vector<TJetRowId> Ids;
      TJetCursor C(T);
      while (C.Next()) Ids.push_back(C.CurrentRowId);
      for (const TJetRowId& Id : Ids) T->DeleteRow(Id);
    }
    std::mt19937 Rng(Seed);
    std::vector<std::pair<TJetRowId, std::map<std::string, std::string>>> Model;
    for (int32_t Round = 0; Round < 4; ++Round) {
      W.Db->BeginUpdate(true);
      for (int32_t Op = 0; Op < 1500; ++Op) {
        const uint32_t Kind = Rng() % 10;
        if (Kind < 5 || Model.empty()) {
          auto Values = RandomRow(Rng);
          Model.push_back({T->AddRow(*RowSet(T, Values)), Values});
        } else if (Kind < 8) {
          auto& [Id, Values] = Model[Rng() % Model.size()];
          std::map<std::string, std::string> Change;
          auto Set = RowSet(T, {}, true);
          for (int32_t K = 0; K < 3; ++K) {
            const char* Col = kDataColumns[Rng() % 9];
            const int32_t Index = T->GetColumn(Col)->Index;
            if (Rng() % 4 == 0) {
              Set->SetValue(Index, std::make_unique<TJetValue>());
              Values.erase(Col);
            } else {
              std::string Tx = RandomText(Rng, 50);
              Set->SetValue(Index, std::make_unique<TJetValue>(jdtText, Variant(Tx)));
              Values[Col] = Tx;
            }
          }
          T->UpdateRow(Id, *Set);
        } else {
          const size_t At = Rng() % Model.size();
          T->DeleteRow(Model[At].first);
          Model.erase(Model.begin() + static_cast<ptrdiff_t>(At));
        }
      }
      W.Db->CommitUpdate();
    }
    std::vector<std::string> Want;
    for (const auto& [Id, Values] : Model) Want.push_back(Line(T, Values));
    W.Reopen();
    T = W.Db->GetTable("Table1");
    std::vector<std::string> Got = Dump(T);
    std::sort(Got.begin(), Got.end());
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(Got, Want);
    EXPECT_EQ(T->RowCount, static_cast<int32_t>(Model.size()));
    W.Db->Close();

    // mdb-export: texts quoted, nulls and empty texts empty, columns in
    // display order
    std::vector<std::string> Csv;
    for (const auto& [Id, Values] : Model) {
      std::string L;
      bool First = true;
      for (const char* C : kDataColumns) {
        if (!First) L += ',';
        First = false;
        auto It = Values.find(C);
        if (It != Values.end() && !It->second.empty()) L += "\"" + It->second + "\"";
      }
      Csv.push_back(L);
    }
    std::string Out = CommandOutput("mdb-export -H '" + W.Path + "' Table1");
    std::vector<std::string> Lines;
    size_t P = 0;
    while (P < Out.size()) {
      size_t E = Out.find('\n', P);
      if (E == std::string::npos) E = Out.size();
      Lines.push_back(Out.substr(P, E - P));
      P = E + 1;
    }
    std::sort(Lines.begin(), Lines.end());
    std::sort(Csv.begin(), Csv.end());
    std::vector<std::string> Missing, Extra;
    std::set_difference(Csv.begin(), Csv.end(), Lines.begin(), Lines.end(), std::back_inserter(Missing));
    std::set_difference(Lines.begin(), Lines.end(), Csv.begin(), Csv.end(), std::back_inserter(Extra));
    EXPECT_TRUE(Missing.empty()) << Missing.size() << " rows missing from mdb-export, first: " << Missing[0];
    EXPECT_TRUE(Extra.empty()) << Extra.size() << " rows mdb-export shows that should not be, first: " << Extra[0];
    EXPECT_EQ(std::stoi(CommandOutput("mdb-count '" + W.Path + "' Table1")),
              static_cast<int32_t>(Model.size()));
  }
}

// A page image held without a table (as usage maps and long values hold
// theirs) is read again after a rollback, which dropped the change it saw.
TEST(JetRowWrite, HeldPagesAreStaleAfterARollback) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2003/overflowTestV2003.mdb")));
  TJetPageChannel& Channel = *W.Db->PageChannel;
  const int32_t Page = W.Db->GetTable("Table1")->DefinitionPage;
  TJetPageHolder Holder;  // no table
  const TBytes Before = Holder.ReadPage(Channel, Page).GetBytesAt(0, 64);
  W.Db->BeginUpdate(true);
  auto Changed = Channel.NewPageBuffer();
  Channel.ReadPage(*Changed, Page);
  Changed->PutIntAt(40, 0x5A5A5A5A);
  Channel.WritePage(*Changed, Page);
  Holder.Invalidate();
  EXPECT_EQ(Holder.ReadPage(Channel, Page).GetIntAt(40), 0x5A5A5A5A);
  W.Db->RollbackUpdate();
  EXPECT_EQ(Holder.ReadPage(Channel, Page).GetBytesAt(0, 64), Before);
}

// A row state keeps the row count of the page it stands on while the page is
// unchanged: a row added to that page since, or taken away by a rollback, is
// seen by the next read through the same state.
TEST(JetRowWrite, RowStateSeesRowsAddedToItsPage) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2003/queryTestV2003.mdb")));
  TJetTable* T = W.Db->GetTable("Table1");
  const TJetRowId First = T->AddRow(*RowSet(T, {}));
  auto State = T->CreateRowState();
  EXPECT_EQ(T->GetRow(*State, First, nullptr)->RowId.Row, First.Row);
  W.Db->BeginUpdate(true);
  const TJetRowId Next = T->AddRow(*RowSet(T, {}));
  ASSERT_EQ(Next.Page, First.Page);
  ASSERT_EQ(Next.Row, First.Row + 1);
  EXPECT_EQ(T->GetRow(*State, Next, nullptr)->RowId.Row, Next.Row);
  W.Db->RollbackUpdate();
  T->PositionAtHeader(*State, First);
  EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, Next, nullptr); }),
            "EJetError: Given RowId is invalid: {" + std::to_string(Next.Page) + ":" +
                std::to_string(Next.Row) + "}");
}

// Tiny rows (every column null: 15 bytes with their offset entry) fill a
// page up to 255 rows, whatever free space it has left.
TEST(JetRowWrite, APageTakesAtMost255Rows) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V2003/queryTestV2003.mdb", "V2010/queryTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    W.Db->BeginUpdate(true);
    std::map<int32_t, int32_t> PerPage;
    for (int32_t I = 0; I < 700; ++I) ++PerPage[T->AddRow(*RowSet(T, {})).Page];
    W.Db->CommitUpdate();
    int32_t Full = 0;
    auto Page = W.Db->PageChannel->NewPageBuffer();
    for (const auto& [P, Added] : PerPage) {
      W.Db->PageChannel->ReadPage(*Page, P);
      const int32_t Rows = T->GetPageRowCount(*Page);
      EXPECT_LE(Rows, 255);
      Full += Rows == 255;
      EXPECT_GT(Page->GetShortAt(W.Db->Format->OffsetFreeSpace), 2 * 14) << "the row limit, not the space, filled it";
    }
    EXPECT_GE(Full, 2);
    W.Reopen();
    EXPECT_EQ(Dump(W.Db->GetTable("Table1")).size(), 700u);
    if (!CommandOutput("command -v mdb-count").empty())
      EXPECT_EQ(std::stoi(CommandOutput("mdb-count '" + W.Path + "' Table1")), 700);
  }
}

// Generated numbers by column type: Long Integer counts up from the table's
// counter, Replication ID gets a new random GUID each time.
TEST(JetRowWrite, GeneratedAutoNumbers) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2000/testV2000.mdb")));
  TJetTable* Guids = W.Db->GetTable("Table4");
  TJetColumn* G = Guids->GetColumn("data");
  ASSERT_TRUE(G->IsAutoNumber);
  auto A = Guids->NextAutoNumber(*G), B = Guids->NextAutoNumber(*G);
  for (const auto* V : {A.get(), B.get()}) {
    const std::string S = V->GetAsString();
    ASSERT_EQ(S.size(), 38u) << S;
    EXPECT_EQ(S.front(), '{');
    EXPECT_EQ(S.back(), '}');
    EXPECT_EQ(S[15], '4') << "version 4: " << S;
    EXPECT_NE(std::string("89AB").find(S[20]), std::string::npos) << "variant 10: " << S;
    EXPECT_EQ(G->WriteValue(*V, 100).size(), 16u);
  }
  EXPECT_NE(A->GetAsString(), B->GetAsString());

  TJetTable* Longs = W.Db->GetTable("Table3");
  TJetColumn* L = Longs->GetColumn("a");
  const int32_t Counter = Longs->AutoNumber;
  EXPECT_EQ(Longs->NextAutoNumber(*L)->GetAsInteger(), Counter + 1);
  EXPECT_EQ(Longs->NextAutoNumber(*L)->GetAsInteger(), Counter + 2);
  Longs->CheckAutoNumber(*L, TJetValue(jdtLong, Variant(int32_t(100))));
  EXPECT_EQ(Longs->AutoNumber, std::max(100, Counter + 2));
  EXPECT_EQ(Longs->NextAutoNumber(*L)->GetAsInteger(), std::max(100, Counter + 2) + 1);
}

// Writes into damaged copies (bytes of the table's pages flipped, fixed
// seed; ACCESS_MUTATION_SEED overrides it) either succeed or fail with
// EJetError: never another error or a crash.
TEST(JetRowWrite, WritesIntoDamagedFilesFailCleanly) {
  ACCESS_REQUIRE_SAMPLES();
  const char* Env = std::getenv("ACCESS_MUTATION_SEED");
  std::mt19937 Rng(Env ? static_cast<uint32_t>(std::strtoul(Env, nullptr, 10)) : 90210u);
  for (const char* F : {"V1997/overflowTestV1997.mdb", "V2003/overflowTestV2003.mdb",
                        "V2003/fixedNumericTestV2003.mdb"}) {
    const std::vector<uint8_t> Clean = ReadFileBytes(Sample(F));
    const std::string Table = std::string(F).find("fixedNumeric") != std::string::npos ? "test" : "Table1";
    // The pages the writes touch: the free-page map, the table's
    // definition and the pages it owns.
    std::vector<int32_t> Pages{1};
    int32_t PageSize = 0;
    {
      TOpenDb O(Sample(F));
      TJetTable* T = O.Db->GetTable(Table);
      PageSize = O.Db->Format->PageSize;
      Pages.push_back(T->DefinitionPage);
      for (int32_t P = T->GetOwnedPages()->GetNextPage(-1, true); P >= 0;
           P = T->GetOwnedPages()->GetNextPage(P, true))
        Pages.push_back(P);
    }
    testtools::TTempDir Dir;
    for (int32_t Round = 0; Round < 80; ++Round) {
      std::vector<uint8_t> Bytes = Clean;
      const int32_t Flips = std::uniform_int_distribution<int32_t>(1, 6)(Rng);
      std::string Where;
      for (int32_t K = 0; K < Flips; ++K) {
        const int32_t Page = Pages[Rng() % Pages.size()];
        // Half of the flips land in the page header and row table.
        const size_t Span = Rng() % 2 ? 64 : static_cast<size_t>(PageSize);
        const size_t At = static_cast<size_t>(Page) * static_cast<size_t>(PageSize) +
                          std::uniform_int_distribution<size_t>(0, Span - 1)(Rng);
        Bytes[At] = static_cast<uint8_t>(Rng());
        Where += std::to_string(At) + " ";
      }
      const fs::path P = Dir / ("m" + std::to_string(Round) + ".db");
      {
        std::ofstream Out(P, std::ios::binary | std::ios::trunc);
        Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
      }
      std::mt19937 Values(static_cast<uint32_t>(Round));
      const std::string R = EngineOutcome([&] {
        TWritableDb W(P.string());
        TJetTable* T = W.Db->GetTable(Table);
        std::vector<TJetRowId> Ids;
        {
          TJetCursor C(T);
          for (int32_t I = 0; I < 50 && C.Next(); ++I) Ids.push_back(C.CurrentRowId);
        }
        for (int32_t I = 0; I < 40; ++I) {
          std::map<std::string, std::string> V;
          if (Table == "test")
            V = {{"col1", std::string(Values() % 6000, 'm')}, {"col2", "3"}};
          else
            V = RandomRow(Values);
          Ids.push_back(T->AddRow(*RowSet(T, V)));
        }
        for (size_t I = 0; I < Ids.size(); I += 3) {
          auto Upd = RowSet(T, {{Table == "test" ? "col1" : "data10", std::string(Values() % 50, 'u')}}, true);
          T->UpdateRow(Ids[I], *Upd);
        }
        for (size_t I = 1; I < Ids.size(); I += 4) T->DeleteRow(Ids[I]);
        // Rows added now take the room the deletes left on damaged pages.
        for (int32_t I = 0; I < 20; ++I)
          T->AddRow(*RowSet(T, Table == "test" ? std::map<std::string, std::string>{{"col2", "4"}} : RandomRow(Values)));
        W.Db->Close();
      });
      EXPECT_TRUE(R.empty() || R.rfind("EJetError: ", 0) == 0) << F << " bytes " << Where << ": " << R;
    }
  }
}

// Rows of every fixed type (Byte, Integer, Long Integer, Double, Date/Time,
// Currency, Yes/No in the null mask) and text read back by mdb-export as
// written. The table's indexes are set aside in memory for the test.
TEST(JetRowWrite, FixedTypesReadByMdbtools) {
  ACCESS_REQUIRE_SAMPLES();
  if (CommandOutput("command -v mdb-export").empty()) GTEST_SKIP() << "mdb-export not installed";
  for (const char* F : {"V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2007/testV2007.accdb",
                        "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    T->Indexes.clear();
    T->IndexDatas.clear();
    const std::string Before = CommandOutput("mdb-export -H -T '%Y-%m-%d %H:%M:%S' '" + W.Path + "' Table1");
    std::mt19937 Rng(515);
    std::vector<std::string> Want;
    W.Db->BeginUpdate(true);
    for (int32_t I = 0; I < 300; ++I) {
      const std::string A = "k" + std::to_string(I) + RandomText(Rng, 20);
      const bool NullB = Rng() % 4 == 0;
      const std::string B = "b" + RandomText(Rng, 60);  // the column takes no empty text
      const int32_t C = static_cast<int32_t>(Rng() % 256);
      const int32_t D = static_cast<int32_t>(Rng() % 65536) - 32768;
      const int32_t E = static_cast<int32_t>(Rng());
      const double Fl = (static_cast<int32_t>(Rng() % 20001) - 10000) / 4.0;
      const int32_t Day = 20000 + static_cast<int32_t>(Rng() % 30000);
      const int32_t Sec = static_cast<int32_t>(Rng() % 86400);
      const int64_t Cur = static_cast<int64_t>(Rng() % 2000000001) - 1000000000;  // in 1/10000
      const bool Yes = Rng() % 2;
      auto S = RowSet(T, {{"A", A}});
      auto Put = [&](const char* Col, std::unique_ptr<TJetValue> V) {
        S->SetValue(T->GetColumn(Col)->Index, std::move(V));
      };
      if (!NullB) Put("B", std::make_unique<TJetValue>(jdtText, Variant(B)));
      Put("C", std::make_unique<TJetValue>(jdtByte, Variant(int32_t(C))));
      Put("D", std::make_unique<TJetValue>(jdtInteger, Variant(int32_t(D))));
      Put("E", std::make_unique<TJetValue>(jdtLong, Variant(E)));
      Put("F", std::make_unique<TJetValue>(jdtDouble, Variant(Fl)));
      Put("G", std::make_unique<TJetValue>(jdtDateTime, Variant::FromDate(Day + Sec / 86400.0)));
      Put("H", std::make_unique<TJetValue>(jdtCurrency, Variant(Currency::FromRaw(Cur))));
      Put("I", std::make_unique<TJetValue>(jdtBoolean, Variant(Yes)));
      T->AddRow(*S);
      // mdb-export's forms: shortest double, dates by the pattern, currency
      // with four places, Yes/No as 1/0, empty text as nothing
      char Dbl[64], Money[64];
      std::snprintf(Dbl, sizeof Dbl, "%g", Fl);
      const int64_t AbsCur = Cur < 0 ? -Cur : Cur;
      std::snprintf(Money, sizeof Money, "%s%lld.%04lld", Cur < 0 ? "-" : "",
                    static_cast<long long>(AbsCur / 10000), static_cast<long long>(AbsCur % 10000));
      const std::string Date = jetexport_like::DateText(Day, Sec);
      Want.push_back("\"" + A + "\"," + (NullB ? "" : "\"" + B + "\"") + "," +
                     std::to_string(C) + "," + std::to_string(D) + "," + std::to_string(E) + "," +
                     Dbl + ",\"" + Date + "\"," + Money + "," + (Yes ? "1" : "0"));
    }
    W.Db->CommitUpdate();
    W.Db->Close();
    const std::string Out = CommandOutput("mdb-export -H -T '%Y-%m-%d %H:%M:%S' '" + W.Path + "' Table1");
    ASSERT_EQ(Out.compare(0, Before.size(), Before), 0) << "the sample's own rows come first";
    std::vector<std::string> Got;
    size_t P = Before.size();
    while (P < Out.size()) {
      size_t E = Out.find('\n', P);
      if (E == std::string::npos) E = Out.size();
      Got.push_back(Out.substr(P, E - P));
      P = E + 1;
    }
    EXPECT_EQ(Got, Want);
  }
}

// A required column without a value refuses the add and the update with
// the constraint message and changes nothing.
TEST(JetRowWrite, RequiredValues) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V2000/fixedTextTestV2000.mdb", "V2010/fixedTextTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    const auto Original = ReadFileBytes(W.Path);
    TJetTable* T = W.Db->GetTable("users");
    std::map<std::string, std::string> Full{
        {"i_user_id", "9"}, {"c_user_login", "l"}, {"c_user_pwd", "p"}, {"c_user_session", "s"},
        {"c_user_name", "n"}, {"i_user_flags", "0"}, {"i_user_type", "1"}, {"i_user_merch", "2"},
        {"c_flag_", "x"}, {"d_stamp_", "2020-01-02 03:04:05"}};
    for (const auto& [Col, Value] : Full) {
      auto Missing = Full;
      Missing.erase(Col);
      EXPECT_EQ(ErrorOf([&] { T->AddRow(*RowSet(T, Missing)); }),
                Format("EJetConstraintError: Missing value for required column \"%s\"", {Col}));
      T = W.Db->GetTable("users");
    }
    TJetCursor C(T);
    ASSERT_TRUE(C.Next());
    auto ToNull = RowSet(T, {}, true);
    ToNull->SetValue(T->GetColumn("c_user_name")->Index, std::make_unique<TJetValue>());
    EXPECT_EQ(ErrorOf([&] { T->UpdateRow(C.CurrentRowId, *ToNull); }),
              "EJetConstraintError: Missing value for required column \"c_user_name\"");
    W.Db->Close();
    EXPECT_TRUE(ReadFileBytes(W.Path) == Original);
  }
}

// Default values fill the columns an add leaves out, as the table's
// properties give them (here "0" for the numbers), and calculated columns
// get the values Access computed and stored for the same inputs.
TEST(JetRowWrite, DefaultsAndCalculatedColumns) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V2003/testV2003.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    TJetRowId Id = T->AddRow(*RowSet(T, {{"A", "defaulted"}, {"B", "b"}, {"I", "1"}}));
    auto State = T->CreateRowState();
    auto Row = T->GetRow(*State, Id, nullptr);
    for (const char* Col : {"C", "D", "E", "F", "H"}) {
      TJetValue* V = Row->FindValue(Col);
      ASSERT_FALSE(V->IsNull()) << Col;
      EXPECT_EQ(V->GetAsDouble(), 0.0) << Col;
    }
    EXPECT_TRUE(Row->FindValue("G")->IsNull()) << "no default, stays null";
    // An explicit Null is stored as null, whatever the column's default;
    // a required column refuses it instead of taking its default.
    auto S = RowSet(T, {{"A", "explicit"}, {"B", "b"}, {"I", "1"}, {"D", "7"}});
    S->SetValue(T->GetColumn("E")->Index, std::make_unique<TJetValue>());
    S->SetValue(T->GetColumn("F")->Index, std::make_unique<TJetValue>(jdtDouble, Variant::Null()));
    Row = T->GetRow(*State, T->AddRow(*S), nullptr);
    EXPECT_TRUE(Row->FindValue("E")->IsNull());
    EXPECT_TRUE(Row->FindValue("F")->IsNull());
    EXPECT_EQ(Row->FindValue("D")->GetAsDouble(), 7.0);
    EXPECT_EQ(Row->FindValue("C")->GetAsDouble(), 0.0) << "left out: its default";
    T->GetColumn("F")->Required = true;
    S = RowSet(T, {{"A", "required"}, {"B", "b"}, {"I", "1"}});
    S->SetValue(T->GetColumn("F")->Index, std::make_unique<TJetValue>());
    EXPECT_EQ(ErrorOf([&] { T->AddRow(*S); }),
              "EJetConstraintError: Missing value for required column \"F\"");
    EXPECT_EQ(ErrorOf([&] { T->AddRow(*RowSet(T, {{"A", "required"}, {"B", "b"}, {"I", "1"}})); }),
              "(no error)");
  }

  // NaN is a value of Single and Double columns, stored as given; every
  // other column refuses it, a Yes/No too (NaN is neither Yes nor No).
  for (const char* F : {"V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    const double NaN = std::nan("");
    auto S = RowSet(T, {{"A", "nan"}, {"B", "b"}, {"I", "1"}});
    S->SetValue(T->GetColumn("F")->Index, std::make_unique<TJetValue>(jdtDouble, Variant(NaN)));
    auto State = T->CreateRowState();
    auto Row = T->GetRow(*State, T->AddRow(*S), nullptr);
    EXPECT_TRUE(std::isnan(Row->FindValue("F")->GetAsDouble()));
    for (const char* Col : {"B", "C", "D", "E", "G", "H", "I"}) {
      auto Bad = RowSet(T, {{"A", std::string("nan ") + Col}, {"B", "b"}, {"I", "1"}});
      Bad->SetValue(T->GetColumn(Col)->Index, std::make_unique<TJetValue>(jdtDouble, Variant(NaN)));
      EXPECT_EQ(ErrorOf([&] { T->AddRow(*Bad); }),
                Format("EJetValueError: Column \"%s\": NaN is not a value of this column",
                       {std::string(Col)}));
    }
  }

  testtools::TTempDir Dir;
  TWritableDb W(CopyInto(Dir, Sample("V2010/calcFieldTestV2010.accdb")));
  TJetTable* T = W.Db->GetTable("Table1");
  std::vector<std::unique_ptr<TJetRow>> Stored;
  {
    TJetCursor C(T);
    while (C.Next()) Stored.push_back(C.GetCurrentRow(nullptr));
  }
  ASSERT_FALSE(Stored.empty());
  auto State = T->CreateRowState();
  for (const auto& Old : Stored) {
    // the same inputs again, in a new row
    auto S = RowSet(T, {});
    for (TJetColumn* C : T->GetColumns()->Items) {
      if (C->IsCalculated || C->IsAutoNumber) continue;
      TJetValue* V = Old->FindValue(C->Name);
      if (V && !V->IsNull())
        S->SetValue(C->Index, std::make_unique<TJetValue>(V->DataType, V->Value));
    }
    auto New = T->GetRow(*State, T->AddRow(*S), nullptr);
    for (TJetColumn* C : T->GetColumns()->Items) {
      if (!C->IsCalculated) continue;
      SCOPED_TRACE(Old->GetString("FirstName") + " " + C->Name);
      TJetValue* Want = Old->FindValue(C->Name);
      TJetValue* Got = New->FindValue(C->Name);
      ASSERT_EQ(Want->IsNull(), Got->IsNull());
      if (Want->IsNull()) continue;
      if (TJetDataType::IsText(Want->DataType) || Want->DataType == jdtBoolean) {
        EXPECT_EQ(Got->GetAsString(), Want->GetAsString());
      } else {
        const double A = Got->GetAsDouble(), B = Want->GetAsDouble();
        EXPECT_NEAR(A, B, 1e-9 * std::max(1.0, std::fabs(B))) << Got->GetAsString() << " vs " << Want->GetAsString();
      }
    }
  }
}

// Cascades of the sample relationships: deleting a Table2 row deletes the
// Table1 rows that refer to it; changing a Table3 key changes the Table1
// rows that refer to it (their own reference test skipped meanwhile). Every
// index stays whole and mdb-export agrees.
TEST(JetRowWrite, RelationshipCascades) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/indexTestV1997.mdb", "V2000/indexTestV2000.mdb",
                        "V2007/indexTestV2007.accdb", "V2010/indexTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    auto Rows = [&](const char* Table) {
      std::map<int32_t, std::string> R;
      TJetCursor C(W.Db->GetTable(Table));
      while (C.Next()) {
        auto Row = C.GetCurrentRow(nullptr);
        std::string L;
        for (const char* Col : {"otherfk1", "otherfk2"})
          if (Row->Contains(Col)) L += Row->FindValue(Col)->IsNull() ? "-," : Row->GetString(Col) + ",";
        R[Row->GetInteger("id")] = L;
      }
      return R;
    };
    auto IdOf = [&](const char* Table, int32_t Id) {
      TJetCursor C(W.Db->GetTable(Table));
      TJetColumnSet S;
      S.AddInteger("id", Id);
      EXPECT_TRUE(C.FindFirstRow(&S)) << Id;
      return C.CurrentRowId;
    };
    // Table1: id 0 (0, 10), 1 (1, 11), 2 (1, 11), 3 (2, 13)
    ASSERT_EQ(Rows("Table1"), (std::map<int32_t, std::string>{
                                  {0, "0,10,"}, {1, "1,11,"}, {2, "1,11,"}, {3, "2,13,"}}));
    TJetTable* T2 = W.Db->GetTable("Table2");
    T2->DeleteRow(IdOf("Table2", 1));
    EXPECT_EQ(Rows("Table1"), (std::map<int32_t, std::string>{{0, "0,10,"}, {3, "2,13,"}}));
    TJetTable* T3 = W.Db->GetTable("Table3");
    auto S = RowSet(T3, {{"id", "77"}}, true);
    T3->UpdateRow(IdOf("Table3", 13), *S);
    EXPECT_EQ(Rows("Table1"), (std::map<int32_t, std::string>{{0, "0,10,"}, {3, "2,77,"}}));
    EXPECT_EQ(W.Db->CascadeDepth, 0);
    W.Db->Close();
    if (!CommandOutput("command -v mdb-export").empty()) {
      const std::string Out = CommandOutput("mdb-export -H '" + W.Path + "' Table1");
      EXPECT_EQ(std::count(Out.begin(), Out.end(), '\n'), 2) << Out;
      EXPECT_NE(Out.find("3,2,77,"), std::string::npos) << Out;
      EXPECT_NE(CommandOutput("mdb-export -H '" + W.Path + "' Table3").find("77,"), std::string::npos);
    }
  }
}

// An update of a fixed column written in place checks the texts it keeps
// as every update does: a kept text that takes no empty string holding one
// (stored while the column took it) refuses the update and changes
// nothing; kept texts with characters pass, each row's read in turn.
TEST(JetRowWrite, InPlaceUpdateChecksKeptTexts) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    ASSERT_FALSE(T->GetColumn("B")->AllowZeroLength);
    // The first add reads the columns' rules again: B takes an empty
    // string after it, for one add.
    const TJetRowId Long = T->AddRow(*RowSet(T, {{"A", "long"}, {"B", std::string(100, 'b')}, {"D", "1"}}));
    T->GetColumn("B")->AllowZeroLength = true;
    const TJetRowId Empty = T->AddRow(*RowSet(T, {{"A", "empty"}, {"B", ""}, {"D", "1"}}));
    const TJetRowId Short = T->AddRow(*RowSet(T, {{"A", "short"}, {"B", "b"}, {"D", "1"}}));
    T->GetColumn("B")->AllowZeroLength = false;
    struct TCase {
      TJetRowId Row;
      const char* Want;
    };
    for (const TCase& C : {TCase{Long, "(no error)"},
                           TCase{Empty, "EJetConstraintError: Zero length string is not allowed for column \"B\""},
                           TCase{Short, "(no error)"}}) {
      EXPECT_EQ(ErrorOf([&] { T->UpdateRow(C.Row, *RowSet(T, {{"D", "9"}}, true)); }), C.Want);
      // The rows that pass are written in place: the check above is that way's.
      EXPECT_EQ(T->UpdatedInPlace(), std::string(C.Want) == "(no error)");
    }
    auto State = T->CreateRowState();
    EXPECT_EQ(T->GetRow(*State, Long, nullptr)->GetString("D"), "9");
    EXPECT_EQ(T->GetRow(*State, Empty, nullptr)->GetString("D"), "1");
    EXPECT_EQ(T->GetRow(*State, Short, nullptr)->GetString("D"), "9");
  }
}

// A kept UTF-16 text is told empty or not from its bytes only where they
// hold its characters plainly: one in the compressed form with switches, or
// holding a surrogate, is decoded as a read decodes it. The four bytes of a
// stored "qz" are overwritten with each form: a compressed form whose
// switches hold no character is empty and refuses the update, one holding a
// character passes, a half surrogate pair refuses it as a read would, a
// whole pair passes.
TEST(JetRowWrite, InPlaceUpdateTellsKeptTextsInEveryStoredForm) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V2003/testV2003.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(F);
    struct TCase {
      std::array<uint8_t, 4> Stored;
      const char* Want;
    };
    for (const TCase& C :
         {TCase{{0xFF, 0xFE, 0x00, 0x00}, "EJetConstraintError: Zero length string is not allowed for column \"B\""},
          TCase{{0xFF, 0xFE, 0x62, 0x00}, "(no error)"},
          TCase{{0x3D, 0xD8, 0x62, 0x00},
                "EJetValueError: Column \"B\": the stored text holds half a surrogate pair, which no text read "
                "can carry"},
          TCase{{0x3D, 0xD8, 0x00, 0xDE}, "(no error)"},
          TCase{{0x71, 0x00, 0x7A, 0x00}, "(no error)"}}) {
      SCOPED_TRACE(int(C.Stored[0]) * 0x1000000 + int(C.Stored[1]) * 0x10000 + int(C.Stored[2]) * 0x100 +
                   int(C.Stored[3]));
      testtools::TTempDir Dir;
      TWritableDb W(CopyInto(Dir, Sample(F)));
      TJetTable* T = W.Db->GetTable("Table1");
      ASSERT_FALSE(T->GetColumn("B")->AllowZeroLength);
      ASSERT_TRUE(T->GetColumn("B")->TextIsUtf16());
      const TJetRowId Row = T->AddRow(*RowSet(T, {{"A", "patched"}, {"B", "qz"}, {"D", "1"}}));
      TJetPageChannel& Channel = *W.Db->PageChannel;
      auto Image = Channel.NewPageBuffer();
      Channel.ReadPage(*Image, Row.Page);
      const uint8_t Text[] = {0x71, 0x00, 0x7A, 0x00};
      uint8_t* Page = Image->Data();
      const int32_t Size = Image->GetBufferSize();
      uint8_t* At = std::search(Page, Page + Size, Text, Text + 4);
      ASSERT_NE(At, Page + Size);
      ASSERT_EQ(std::search(At + 1, Page + Size, Text, Text + 4), Page + Size) << "one stored qz";
      std::copy(C.Stored.begin(), C.Stored.end(), At);
      Channel.WritePage(*Image, Row.Page);
      EXPECT_EQ(ErrorOf([&] { T->UpdateRow(Row, *RowSet(T, {{"D", "9"}}, true)); }), C.Want);
      auto State = T->CreateRowState();
      const bool Passed = std::string(C.Want) == "(no error)";
      EXPECT_EQ(T->UpdatedInPlace(), Passed);
      if (Passed) EXPECT_EQ(T->GetRow(*State, Row, nullptr)->GetString("D"), "9");
    }
  }
}

// An in-place update writes the row into the page image the table holds only
// while no page was written since that image was known to be the cache's:
// a page written meanwhile by a writer that leaves the table's change count
// alone (as the row of another table's usage map on a shared page would) is
// read afresh, and that writer's change stays.
TEST(JetRowWrite, InPlaceUpdateKeepsWhatAnotherWriterPutOnThePage) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2010/testV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir;
    TWritableDb W(CopyInto(Dir, Sample(F)));
    TJetTable* T = W.Db->GetTable("Table1");
    W.Db->BeginUpdate(true);
    const TJetRowId First = T->AddRow(*RowSet(T, {{"A", "first"}, {"D", "1"}}));
    const TJetRowId Other = T->AddRow(*RowSet(T, {{"A", "other"}, {"D", "2"}}));
    ASSERT_EQ(First.Page, Other.Page);
    TJetPageChannel& Channel = *W.Db->PageChannel;
    // The other writer's image: the other row's D is 77.
    T->UpdateRow(Other, *RowSet(T, {{"D", "77"}}, true));
    auto Image = Channel.NewPageBuffer();
    Channel.ReadPage(*Image, Other.Page);
    // The table's own image, which its write state keeps: D is 3.
    T->UpdateRow(Other, *RowSet(T, {{"D", "3"}}, true));
    Channel.WritePage(*Image, Other.Page);
    T->UpdateRow(First, *RowSet(T, {{"D", "5"}}, true));
    W.Db->CommitUpdate();
    W.Reopen();
    T = W.Db->GetTable("Table1");
    auto State = T->CreateRowState();
    EXPECT_EQ(T->GetRow(*State, First, nullptr)->GetString("D"), "5");
    EXPECT_EQ(T->GetRow(*State, Other, nullptr)->GetString("D"), "77");
  }
}
