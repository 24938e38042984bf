// jetdump --check-indexes FILE: verifies every index of every table of a
// file (the catalog and the other system tables included) against the rows
// of the table. For each index the key of every row is built again and
// compared byte for byte, row id included, with the entries stored in the
// leaf pages; the tree is walked from the root, and every entry of an
// intermediate page must equal the last entry of its child page; the leaf
// chain, walked forward and backward, must give the tree's entries; a unique
// index must list no key twice, but for rows whose index columns are all
// null. Prints each mismatch and, at the end, "index entries verified:
// N/M". A live journal beside the file (a commit a crash cut short) is
// reported instead, with the way back the engine gives for it: the file may
// hold half of that commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "JetExport.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetIndex.h"
#include "jet/JetJournal.h"
#include "jet/JetTable.h"

namespace {

using namespace ax;

std::string Hex(const TBytes& B) {
  std::string S;
  jetexport::AppendHex(S, B);
  return S;
}

std::string EntryText(const TJetEntry& E) {
  return Hex(E.Key) + " @" + std::to_string(E.RowId.Page) + ":" + std::to_string(E.RowId.Row);
}

struct TCheckResult {
  int64_t Verified = 0;
  int64_t Total = 0;
};

// Collects the leaf entries of the tree under Page in order, checking the
// parent entries on the way.
void WalkTree(TJetIndexData& Data, TJetDataPage* Page, int32_t Depth, std::set<int32_t>& Seen,
              std::vector<TJetEntry>& Leaves, std::vector<std::string>& Problems) {
  if (Depth > MaxIndexTreeDepth) throw EJetError("Index tree is too deep");
  if (!Seen.insert(Page->PageNumber).second)
    throw EJetError("Index page %d is reached twice", {Page->PageNumber});
  if (Page->IsLeaf) {
    for (const auto& E : Page->Entries()) Leaves.push_back(*E);
    return;
  }
  // Copy the child list first: loading children must not invalidate it.
  std::vector<TJetEntry> Children;
  for (int32_t I = 0; I < Page->EntryCount(); ++I) Children.push_back(*Page->GetEntry(I));
  const int32_t Number = Page->PageNumber;
  for (const TJetEntry& E : Children) {
    TJetDataPage* Child = Data.PageCache->GetPage(E.ChildPage);
    if (!Child) throw EJetError("Index page %d has a child page 0", {Number});
    const TJetEntry* Last = Child->LastEntry();
    if (!Last || !SameEntryKeys(*Last, E) || !SameRowId(Last->RowId, E.RowId))
      Problems.push_back("page " + std::to_string(Number) + ": parent entry " + EntryText(E) +
                         " is not the last entry of child page " + std::to_string(E.ChildPage));
    WalkTree(Data, Child, Depth + 1, Seen, Leaves, Problems);
  }
}

TCheckResult CheckIndexData(TJetTable& Table, TJetIndexData& Data, const std::string& Label) {
  TCheckResult R;
  std::vector<std::string> Problems;

  // Entries as the index stores them.
  Data.EnsureRootLoaded();
  std::set<int32_t> Seen;
  std::vector<TJetEntry> Stored;
  WalkTree(Data, Data.PageCache->Root, 0, Seen, Stored, Problems);
  for (size_t I = 1; I < Stored.size(); ++I)
    if (CompareEntries(Stored[I - 1], Stored[I]) >= 0)
      Problems.push_back("entries out of order at " + EntryText(Stored[I]));

  TJetColumnSet Names;
  for (const TJetIndexColumn& C : Data.Columns) Names.AddName(C.Column->Name);
  // A unique index lists each key once, except the key of rows whose index
  // columns are all null (the names alone key as nulls), which any number
  // of rows may share. Entries of one key lie side by side.
  if (Data.IsUnique()) {
    const TBytes NullKey = Data.CreateKey(&Names);
    for (size_t I = 1; I < Stored.size(); ++I)
      if (SameEntryKeys(Stored[I - 1], Stored[I]) && Stored[I].Key != NullKey)
        Problems.push_back("duplicate key in a unique index: " + EntryText(Stored[I]));
  }

  // JETDUMP_DEBUG=1 shows the first stored entries of each index.
  if (std::getenv("JETDUMP_DEBUG"))
    for (size_t K = 0; K < Stored.size() && K < 5; ++K)
      std::printf("%s: stored %s\n", Label.c_str(), EntryText(Stored[K]).c_str());
  // Entries as the rows say they should be.
  std::vector<TJetEntry> Expected;
  TJetCursor Cursor(&Table);
  while (Cursor.MoveNext()) {
    auto Row = Cursor.GetCurrentRow(&Names);
    if (!Row) continue;
    bool AllNull = true;
    for (const TJetIndexColumn& C : Data.Columns) {
      const TJetValue* V = Row->FindValue(C.Column->Name);
      if (V && !V->IsNull()) AllNull = false;
    }
    if (Data.IgnoresNulls() && AllNull) continue;
    Expected.emplace_back(Data.CreateKey(Row.get()), Cursor.CurrentRowId);
  }
  std::sort(Expected.begin(), Expected.end(),
            [](const TJetEntry& A, const TJetEntry& B) { return CompareEntries(A, B) < 0; });

  // The leaf chain holds the same entries as the tree, walked either way.
  for (const bool Forward : {true, false}) {
    const char* Way = Forward ? "leaf chain" : "leaf chain walked backward";
    size_t ChainCount = 0;
    TJetPosition P = Data.FindPosition(Forward ? *FirstIndexEntry() : *LastIndexEntry());
    for (P = Forward ? Data.NextPosition(P) : Data.PreviousPosition(P); P.HasPage();
         P = Forward ? Data.NextPosition(P) : Data.PreviousPosition(P)) {
      const size_t At = Forward ? ChainCount : Stored.size() - 1 - ChainCount;
      if (ChainCount < Stored.size() && !SameEntry(P.Entry, Stored[At]))
        Problems.push_back(std::string(Way) + " differs from the tree at " + EntryText(P.Entry));
      ++ChainCount;
    }
    if (ChainCount != Stored.size())
      Problems.push_back(std::string(Way) + " has " + std::to_string(ChainCount) + " entries, the tree " +
                         std::to_string(Stored.size()));
  }

  // Faults of the tree itself count as entries that do not verify.
  R.Total += static_cast<int64_t>(Problems.size());
  size_t I = 0, J = 0;
  while (I < Expected.size() || J < Stored.size()) {
    int32_t C;
    if (I == Expected.size())
      C = 1;
    else if (J == Stored.size())
      C = -1;
    else
      C = CompareEntries(Expected[I], Stored[J]);
    ++R.Total;
    if (C == 0) {
      ++R.Verified;
      ++I;
      ++J;
    } else if (C < 0) {
      Problems.push_back("missing entry " + EntryText(Expected[I++]));
    } else {
      Problems.push_back("unexpected entry " + EntryText(Stored[J++]));
    }
  }
  for (const std::string& S : Problems) std::printf("%s: %s\n", Label.c_str(), S.c_str());
  return R;
}

}  // namespace

// Checks every index of every table of the file at Path; returns 0 when all
// entries verify, 1 otherwise.
int CheckIndexes(const std::string& Path) {
  std::string Journal = TJetJournal::PathOf(Path);
  struct stat St {};
  const TJetFileNow File = ::stat(Path.c_str(), &St) == 0
                               ? TJetFileNow{{uint64_t(St.st_dev), uint64_t(St.st_ino)},
                                             int64_t(St.st_size)}
                               : TJetFileNow{};
  TJetJournalLook Look = TJetJournal::Look(Journal, File);
  // As a connection does: the file's mark, or the folder, may lead to a
  // journal elsewhere, or say that the file is a copy of one with an
  // unfinished commit.
  if (Look.Kind == TJetJournalLook::jkNone || Look.Kind == TJetJournalLook::jkOtherFiles) {
    if (const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC); Fd >= 0) {
      std::string Elsewhere;
      TJetJournalLook M;
      try {
        M = TJetJournal::LookElsewhere(Fd, Path, File, Journal, true, Elsewhere);
      } catch (...) {
        ::close(Fd);
        throw;
      }
      ::close(Fd);
      if (M.Kind != TJetJournalLook::jkNone &&
          (Look.Kind == TJetJournalLook::jkNone || M.Kind == TJetJournalLook::jkLive ||
           M.Kind == TJetJournalLook::jkUnreadable)) {
        Look = M;
        Journal = Elsewhere;
      }
    }
  }
  // A journal beside the file may be held back by the mark, which names a
  // later commit's journal that is lost or not proven to go after it: no
  // open undoes that, only the user naming the journals.
  if (Look.Kind == TJetJournalLook::jkLive && Journal == TJetJournal::PathOf(Path)) {
    if (const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC); Fd >= 0) {
      std::string Later;
      TJetJournalLook M;
      try {
        M = TJetJournal::LaterMarked(Fd, Path, File, Journal, Look, Later);
      } catch (...) {
        ::close(Fd);
        throw;
      }
      ::close(Fd);
      if (M.Kind == TJetJournalLook::jkHeldBack) Look = M;
    }
  }
  if (Look.Kind == TJetJournalLook::jkOther || Look.Kind == TJetJournalLook::jkMarkedCopy ||
      Look.Kind == TJetJournalLook::jkSeveral) {
    std::printf("unfinished commit: %s\n", TJetJournal::RefusalOf(Path, Journal, Look).c_str());
    return 1;
  }
  if (Look.Kind == TJetJournalLook::jkLive || Look.Kind == TJetJournalLook::jkUnreadable ||
      Look.Kind == TJetJournalLook::jkLink || Look.Kind == TJetJournalLook::jkOtherFiles ||
      Look.Kind == TJetJournalLook::jkHeldBack) {
    // What a reader is told: a journal that fits the file goes with the
    // next connection that may write it, one that does not is rolled back
    // only on the user's word.
    std::string Advice = TJetJournal::RefusalOf(Path, Journal, Look);
    if (const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC); Fd >= 0) {
      try {
        TJetJournal::CheckReadable(Fd, Path, Journal, Look);
      } catch (const ax::EJetError& E) {
        Advice = E.Message();
      }
      ::close(Fd);
    }
    std::printf("live journal: %s: %s\n", NulEscaped(Journal).c_str(), Advice.c_str());
    return 1;
  }
  TJetDatabases Databases;
  TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
  Db->Open(Path, /*ReadOnly=*/true);

  // Every table of the catalog: the user tables and the system tables,
  // the catalog itself first.
  std::vector<TJetTable*> Tables{Db->CatalogTable};
  {
    TJetCursor Catalog(Db->CatalogTable);
    TJetColumnSet Columns;
    Columns.AddName(CatColName);
    Columns.AddName(CatColType);
    Columns.AddName(CatColId);
    Columns.AddName(CatColFlags);
    Columns.AddName(CatColParentId);
    std::vector<std::tuple<std::string, int32_t, int64_t>> Found;
    while (Catalog.MoveNext()) {
      auto Row = Catalog.GetCurrentRow(&Columns);
      if (!Row || Row->GetInteger(CatColType) != 1) continue;
      if (Row->GetInteger(CatColParentId) != Db->TablesParentId) continue;
      Found.emplace_back(Row->GetString(CatColName), Row->GetInteger(CatColId),
                         Row->GetInt64(CatColFlags));
    }
    for (auto& [Name, Id, Flags] : Found) {
      TJetTable* T = Db->GetTableByPage(Name, Id, Flags, 1);
      if (T && T != Db->CatalogTable) Tables.push_back(T);
    }
  }

  int64_t Verified = 0, Total = 0;
  for (TJetTable* T : Tables) {
    for (const auto& Data : T->IndexDatas) {
      std::string Label = NulEscaped(T->Name) + "/";
      for (TJetIndex* I : Data->Indexes)
        Label += (Label.back() == '/' ? "" : ",") + NulEscaped(I->Name);
      // Columns of a type the engine does not know cannot be keyed again.
      bool Unknown = false;
      for (const TJetIndexColumn& C : Data->Columns)
        if (C.Column->TypeCode < 1 || C.Column->TypeCode > 20) Unknown = true;
      if (Unknown) {
        std::printf("%s: skipped: a column of an unsupported type\n", Label.c_str());
        continue;
      }
      try {
        TCheckResult R = CheckIndexData(*T, *Data, Label);
        Verified += R.Verified;
        Total += R.Total;
      } catch (const EJetError& E) {
        // An index that cannot be read or keyed counts as one entry that
        // does not verify.
        std::printf("%s: %s\n", Label.c_str(), E.Message().c_str());
        Total += 1;
      }
    }
  }
  std::printf("index entries verified: %lld/%lld\n", static_cast<long long>(Verified),
              static_cast<long long>(Total));
  return Verified == Total ? 0 : 1;
}
