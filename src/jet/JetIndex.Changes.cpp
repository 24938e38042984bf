// Entry maintenance of an index for row adds, updates and deletes: pending
// changes that are all prepared (nulls and uniqueness checked, places
// found) before any is committed, and their commit and rollback.
#include <algorithm>
#include <exception>

#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.h"
#include "jet/JetTable.h"

namespace ax {

TJetPendingChange::~TJetPendingChange() {
  // A long chain is taken apart one link at a time, not by recursion.
  std::unique_ptr<TJetPendingChange> Rest = std::move(Next);
  while (Rest) Rest = std::move(Rest->Next);
}

void TJetIndexData::CheckWritable() const {
  // Every write asks: the index's name is only taken for a refusal.
  const auto Name = [this] { return Indexes.empty() ? std::string() : Indexes.front()->Name; };
  for (const TJetIndexColumn& C : Columns) {
    const TJetColumn* Column = C.Column;
    if (!Column) continue;
    if (!TJetKeyBuilder::CanEncode(Column->TypeCode))
      throw EJetError("Index \"%s\" cannot be written: column \"%s\" has data type %d, which has no key "
                      "encoding here",
                      {NulEscaped(Name(), '"'), NulEscaped(Column->Name, '"'), static_cast<int32_t>(Column->TypeCode)});
    if (Column->TypeCode != jdtText) continue;
    const TJetSortOrder& S = Column->SortOrder;
    if (!TJetKeyBuilder::HasCollation(*Column)) {
      throw EJetError(
          "Index \"%s\" cannot be written: column \"%s\" sorts by sort order %d version %d, "
          "which has no collation here",
          {NulEscaped(Name(), '"'), NulEscaped(Column->Name, '"'), static_cast<int32_t>(S.Code), static_cast<int32_t>(S.Version)});
    }
  }
}

namespace {

// The value of an index column in a row's values; nullptr where they have
// none.
const TJetValue* IndexColumnValue(const TJetColumnSet* Values, const TJetColumn& Column) {
  if (!Values) return nullptr;
  const int32_t I = Values->IndexOfName(Column.Name);
  return I >= 0 ? Values->PeekValue(I) : nullptr;
}

}  // namespace

uint32_t TJetIndexData::ZeroColumns(const TJetColumnSet* Values) const {
  uint32_t Zeros = 0;
  for (size_t K = 0; K < Columns.size() && K < 32; ++K) {
    const TJetColumn* C = Columns[K].Column;
    if (!C) continue;
    if (C->TypeCode != jdtNumeric && C->TypeCode != jdtSingle && C->TypeCode != jdtDouble) continue;
    const TJetValue* V = IndexColumnValue(Values, *C);
    if (!V || V->IsNull()) continue;
    // A zero of either sign, told by the value its column stores (in the
    // big-endian image); a value the column cannot take is refused where
    // the row's own key is made.
    try {
      if (C->IsZeroImage(TJetKeyBuilder::FixedValueBytes(*C, *V), false)) Zeros |= uint32_t(1) << K;
    } catch (const Exception&) {
      if (C->TypeCode == jdtNumeric) throw;
    }
  }
  return Zeros;
}

TBytes TJetIndexData::RowKey(const TJetColumnSet* Values, int32_t& NullCount, bool& AllNull,
                             uint32_t SignedZeros) const {
  static const TJetValue NullValue;
  TBytes Key;
  NullCount = 0;
  for (size_t K = 0; K < Columns.size(); ++K) {
    const TJetIndexColumn& C = Columns[K];
    if (!C.Column) throw EJetError("Index column is missing");
    const TJetValue* V = IndexColumnValue(Values, *C.Column);
    if (!V) V = &NullValue;
    if (V->IsNull()) ++NullCount;
    if (K < 32 && (SignedZeros >> K) & 1) {
      const bool Asc = (C.Flags & 1) != 0;
      Key.push_back(Asc ? 0x7F : 0x80);
      if (C.Column->TypeCode == jdtNumeric) {
        TJetKeyBuilder::EncodeDecimalUnits(*C.Column, true, 0, 0, Asc, Key);
      } else {
        TBytes NegativeZero(C.Column->TypeCode == jdtSingle ? 4 : 8, 0);
        NegativeZero[0] = 0x80;
        TJetKeyBuilder::EncodeFloatImage(std::move(NegativeZero), Asc, Key);
      }
      continue;
    }
    // A row's keys are made before the row is written: a value its column
    // cannot take is refused here first, and named as the row writer names it.
    try {
      TJetKeyBuilder::EncodeColumn(*C.Column, C.Flags, *V, Key);
    } catch (Exception& E) {
      C.Column->RethrowNamingColumn(E);
    }
  }
  AllNull = NullCount == static_cast<int32_t>(Columns.size());
  return Key;
}

TJetIndexData::TNewEntry TJetIndexData::PlaceNewEntry(TJetColumnSet* Values, const TJetRowId& RowId) {
  CheckWritable();
  TNewEntry R;
  int32_t NullCount = 0;
  bool AllNull = false;
  TBytes Key = RowKey(Values, NullCount, AllNull);
  if (IgnoresNulls() && AllNull) return R;
  if (NullCount > 0 && (IsPrimary || IsRequired()))
    throw EJetConstraintError("Null value found in row for primary key or required index");
  if (IsUnique()) CheckKeysTellDuplicates(Values);
  EnsureRootLoaded();
  R.Entry = TJetEntry::Create(std::move(Key), RowId);
  R.Position = FindPosition(*R.Entry, true);
  if (!R.Position.Between) return R;
  // Both neighbours are read, as a walk to a damaged sibling page fails
  // whichever of them matched.
  const bool After = NeighbourHasKey(R.Position, *R.Entry, true);
  const bool Before = NeighbourHasKey(R.Position, *R.Entry, false);
  R.Duplicate = After || Before;
  if (IsUnique() && !AllNull && (R.Duplicate || OtherRowHasSignedZeroKey(Values, RowId)))
    throw EJetUniquenessError("New row violates uniqueness constraint for index");
  return R;
}

void TJetIndexData::CheckKeysTellDuplicates(const TJetColumnSet* Values) const {
  for (const TJetIndexColumn& C : Columns) {
    if (!C.Column || C.Column->TypeCode != jdtText || !C.Column->PagesDisagree()) continue;
    const TJetValue* V = IndexColumnValue(Values, *C.Column);
    if (!V || V->IsNull()) continue;
    // The file's rows of this text may be keyed in either page: a key
    // built in one cannot tell whether another row holds the same text,
    // and a text keyed alike in the other may be a different one.
    if (C.Column->KeyDependsOnPage(TJetColumn::ValueToWideString(*V)))
      throw EJetUnsettledKeyError(
          "Cannot check uniqueness for index %s: the code pages of column %s (%d) and of the "
          "file's header (%d) disagree on the key of this text",
          {Indexes.empty() ? std::string("?") : Indexes.front()->Name, C.Column->Name,
           C.Column->KeyCodePage, Format->FileCodePage});
  }
}

std::vector<TBytes> TJetIndexData::SignedZeroKeys(const TJetColumnSet* Values) const {
  std::vector<TBytes> Keys;
  const uint32_t Zeros = ZeroColumns(Values);
  int32_t NullCount = 0;
  bool AllNull = false;
  for (uint32_t Signs = Zeros; Signs != 0; Signs = (Signs - 1) & Zeros)
    Keys.push_back(RowKey(Values, NullCount, AllNull, Signs));
  return Keys;
}

bool TJetIndexData::OtherRowHasSignedZeroKey(const TJetColumnSet* Values, const TJetRowId& RowId) {
  for (TBytes& Key : SignedZeroKeys(Values)) {
    const TJetEntry Search(std::move(Key), FirstRowId);
    TJetPosition P = FindPosition(Search, true);
    // Entries of one key are ordered by row id, and the row itself is
    // listed once at most: the first two entries of the key tell.
    for (int32_t Seen = 0; Seen < 2; ++Seen) {
      P = NextPosition(P);
      if (!P.HasPage() || !SameEntryKeys(P.Entry, Search)) break;
      if (!SameRowId(P.Entry.RowId, RowId)) return true;
    }
  }
  return false;
}

void TJetIndexData::PrepareAddRow(TJetColumnSet* Values, const TJetRowId& RowId,
                                  TJetPendingChange* Change) {
  TNewEntry N = PlaceNewEntry(Values, RowId);
  // The same key and row id are listed already: nothing to add.
  if (!N.Entry || !N.Position.Between) return;
  Change->Page = PageOf(N.Position);
  Change->Position = N.Position.Index;
  Change->Duplicate = N.Duplicate;
  Change->NewEntry = std::move(N.Entry);
}

void TJetIndexData::CheckUpdateRow(TJetColumnSet* NewValues, const TJetRowId& RowId) {
  // An index that takes every key refuses none.
  if (!IsUnique() && !IsRequired()) return;
  // The row's old entry never counts as a clash: under another key it is
  // no neighbour with the new key, under the same key it is the entry
  // found itself.
  PlaceNewEntry(NewValues, RowId);
}

TJetPosition TJetIndexData::LocateRowEntry(TJetColumnSet* Values, const TJetRowId& RowId) {
  CheckWritable();
  int32_t NullCount = 0;
  bool AllNull = false;
  TBytes Key = RowKey(Values, NullCount, AllNull);
  if (IgnoresNulls() && AllNull) return TJetPosition();
  EnsureRootLoaded();
  const TJetEntry Search(std::move(Key), RowId);
  TJetPosition P = FindPosition(Search, true);
  if (!P.Between) return P;
  // A row whose Decimal zero an earlier version stored with its sign ("-0")
  // is listed under the key of that signed zero.
  for (TBytes& SignedKey : SignedZeroKeys(Values)) {
    const TJetEntry Signed(std::move(SignedKey), RowId);
    P = FindPosition(Signed, true);
    if (!P.Between) return P;
  }
  // A row has one entry in an index at most. Its key may be another than
  // the one its values give now: text written under another code page than
  // the one the header names (or keyed by another collation) decodes to
  // other characters. The entry of the row's id is the row's entry all the
  // same.
  P = LocateByRowId(RowId);
  if (P.HasPage()) return P;
  throw EJetError("Index entry was not found");
}

namespace {

uint64_t RowIdSlot(const TJetRowId& RowId) noexcept {
  return (uint64_t(uint32_t(RowId.Page)) << 32) | uint32_t(RowId.Row);
}

}  // namespace

TJetPosition TJetIndexData::LocateByRowId(const TJetRowId& RowId) {
  // A kept entry stands only when the search finds that very key and row
  // id: the index may have changed since the walk.
  auto Kept = [&]() -> TJetPosition {
    const auto It = WalkedEntries_.find(RowIdSlot(RowId));
    if (It == WalkedEntries_.end()) return TJetPosition();
    TJetPosition Found = FindPosition(It->second, true);
    return Found.Between ? TJetPosition() : Found;
  };
  TJetPosition P = Kept();
  if (P.HasPage()) return P;
  // One walk serves every later row of a statement that deletes or updates
  // many (each row's own walk would make it quadratic); it is bounded by
  // the index's checked leaf chain.
  WalkedEntries_.clear();
  for (P = NextPosition(FindPosition(*FirstIndexEntry(), true)); P.HasPage(); P = NextPosition(P))
    WalkedEntries_.insert_or_assign(RowIdSlot(P.Entry.RowId), P.Entry);
  return Kept();
}

std::unique_ptr<TJetEntry> TJetIndexData::RemoveEntryAt(const TJetPosition& P) {
  if (!P.HasPage()) return nullptr;
  return PageCache->UpdateEntry(PageOf(P), P.Index, nullptr, juREMOVE);
}

std::unique_ptr<TJetEntry> TJetIndexData::RemoveRowEntry(TJetColumnSet* Values,
                                                         const TJetRowId& RowId) {
  return RemoveEntryAt(LocateRowEntry(Values, RowId));
}

void TJetIndexData::PrepareUpdateRow(TJetColumnSet* OldValues, const TJetRowId& RowId,
                                     TJetColumnSet* NewValues, TJetPendingChange* Change) {
  Change->OldEntry = RemoveRowEntry(OldValues, RowId);
  PrepareAddRow(NewValues, RowId, Change);
}

void TJetIndexData::DeleteRow(TJetColumnSet* Values, const TJetRowId& RowId) {
  RemoveRowEntry(Values, RowId);
}

void TJetIndexData::Restore(std::unique_ptr<TJetEntry> Entry) {
  if (!Entry) return;
  EnsureRootLoaded();
  const TJetPosition P = FindPosition(*Entry, true);
  if (!P.Between) return;  // listed again already
  Entry->IsLeaf = true;
  PageCache->UpdateEntry(PageOf(P), P.Index, std::move(Entry), juADD);
}

void TJetIndexData::Commit(TJetPendingChange& Change) {
  if (Change.Page && Change.NewEntry && !Change.Committed) {
    auto Copy = std::make_unique<TJetEntry>(*Change.NewEntry);
    PageCache->UpdateEntry(Change.Page, Change.Position, std::move(Change.NewEntry), juADD);
    Change.CommittedEntry = std::move(Copy);
    Change.Committed = true;
    Change.Page = nullptr;
    if (!Change.Duplicate && !Change.OldEntry) {
      ++UniqueEntryCount;
      Change.CountedUnique = true;
    }
  }
}

void TJetIndexData::Rollback(TJetPendingChange& Change) {
  Change.Page = nullptr;
  Change.NewEntry.reset();
  if (Change.Committed) {
    // The entry the commit added leaves the index again.
    EnsureRootLoaded();
    const TJetPosition P = FindPosition(*Change.CommittedEntry, true);
    if (!P.Between) PageCache->UpdateEntry(PageOf(P), P.Index, nullptr, juREMOVE);
    if (Change.CountedUnique) --UniqueEntryCount;
    Change.Committed = false;
    Change.CountedUnique = false;
    Change.CommittedEntry.reset();
  }
  // The entry an update took out comes back.
  Restore(std::move(Change.OldEntry));
}

void TJetIndexData::CommitAll(TJetPendingChange* Change) {
  // Removed entries stay with their changes until the chain is destroyed:
  // a row write that fails after the commit rolls the chain back.
  for (TJetPendingChange* C = Change; C; C = C->Next.get()) C->IndexData->Commit(*C);
}

void TJetIndexData::RollbackAll(TJetPendingChange* Change) {
  // Every change is rolled back even when one of them fails; the first
  // failure is passed on afterwards.
  std::exception_ptr First;
  for (TJetPendingChange* C = Change; C; C = C->Next.get()) {
    try {
      C->IndexData->Rollback(*C);
    } catch (...) {
      if (!First) First = std::current_exception();
    }
  }
  if (First) std::rethrow_exception(First);
}

void TJetIndexData::Flush(bool Trim, bool Defer) {
  EnsureRootLoaded();
  PageCache->Flush(Trim, Defer);
}

}  // namespace ax
