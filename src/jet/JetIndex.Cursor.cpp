// The index cursor: seeks and walks of the leaf level of one index.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "jet/JetDatabase.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.h"

namespace ax {

namespace {

// Loaded pages an index keeps while a cursor walks it; clean pages beyond
// this are dropped (positions hold page numbers and find their place again).
// The leaves of a key index over a million rows (some 13 MB decoded, about
// 4 KB a page) fit, so that lookups at random keys find their pages
// decoded; the bound keeps an index's cache near 32 MB of such pages, and
// the database's MaxLoadedIndexBytes bounds it whatever the pages hold.
constexpr size_t kCursorPageLimit = 8192;
constexpr size_t kCursorPageKeep = 4096;

// Past the bound of pages a walk keeps loaded, or past the database's
// bound of their memory (a page decoded takes many times its size when its
// entries share a long prefix), the oldest half go.
void BoundWalkPages(TJetIndexData& D) {
  TJetIndexPageCache& Cache = *D.PageCache;
  const size_t MaxBytes = D.Table->Database->MaxLoadedIndexBytes;
  if (Cache.LoadedCount() > kCursorPageLimit || Cache.CleanBytes() > MaxBytes)
    Cache.TrimClean(kCursorPageKeep, MaxBytes / 2);
}

// Whether the key of an integer column can hold Value as it is: a fraction
// (or a number past the type's range) would be rounded into another value's
// key, so such a search tests the rows themselves.
bool IntegerKeyHolds(const TJetColumn& Column, const TJetValue& Value) {
  double Lo = 0, Hi = 0;
  switch (Column.TypeCode) {
    case jdtByte: Lo = 0; Hi = 255; break;
    case jdtInteger: Lo = -32768; Hi = 32767; break;
    case jdtLong: Lo = -2147483648.0; Hi = 2147483647.0; break;
    case jdtBigInt: Lo = -9223372036854775808.0; Hi = 9223372036854775807.0; break;
    default: return true;
  }
  switch (Value.Value.VarType() & varTypeMask) {
    case varSingle: case varDouble: case varCurrency: case varDecimal: break;
    default: return true;
  }
  const double D = Value.GetAsDouble();
  return std::isfinite(D) && D == std::trunc(D) && D >= Lo && D <= Hi;
}

int32_t CompareBound(const TBytes& Key, const TBytes& Bound, int32_t BoundLength) {
  size_t KeyLength = Key.size();
  if (BoundLength >= 0 && KeyLength > static_cast<size_t>(BoundLength))
    KeyLength = static_cast<size_t>(BoundLength);
  return CompareKeyBytes(Key.data(), KeyLength, Bound.data(), Bound.size());
}

}  // namespace

TJetIndexCursor::TJetIndexCursor(TJetTable* ATable, TJetIndex* AIndex) : TJetCursor(ATable) {
  SetIndex(AIndex);
}

TJetIndexCursor::~TJetIndexCursor() = default;

void TJetIndexCursor::SetIndex(TJetIndex* AIndex) {
  if (!AIndex) throw EJetError("Index cursor without an index");
  InRun_ = false;
  Index = AIndex;
  // The kept page is one of the index walked before.
  StepPage_ = nullptr;
  FarEndPage_ = FarEndIndex_ = FarEndMod_ = -1;
  BoundEntry.reset();
  Index->IndexData->EnsureRootLoaded();
  FindMarkers();
  Position = FirstPosition;
  TJetCursor::Reset();
}

TJetColumnMatcher TJetIndexCursor::GetDefaultColumnMatcher() {
  return Index->IndexData->IsUnique() ? jmCASE_INSENSITIVE : jmSIMPLE;
}

std::unique_ptr<TJetRow> TJetIndexCursor::GetRowAt(const TJetRowId& RowId,
                                                   const TJetColumnSet* Columns) {
  return Table->GetRow(*RowState, RowId, Columns);
}

std::unique_ptr<TJetRow> TJetIndexCursor::GetCurrentRow(const TJetColumnSet* ColumnNames) {
  EndRun();
  return GetRowAt(Position.Entry.RowId, ColumnNames);
}

bool TJetIndexCursor::CurrentRowMatches(const TJetColumnSet* Set, TJetColumnMatcher Matcher) {
  if (!Set || Set->GetCount() == 0) return true;
  auto Row = GetCurrentRow(Set);
  if (!Row) return false;
  for (int32_t I = 0; I < Set->GetCount(); ++I) {
    const std::string& Name = Set->GetName(I);
    TJetValue* RowValue = Row->FindValue(Name);
    if (!RowValue) continue;
    const TJetValue* Search = Set->PeekValue(I);
    static const TJetValue NullValue;
    if (!Table->TestCondition(Matcher, Name, Search ? *Search : NullValue, *RowValue)) return false;
  }
  return true;
}

void TJetIndexCursor::Reset() {
  InRun_ = false;
  ResetToForwardWalk();
  RangeLower_.clear();
  RangeUpper_.clear();
  NearPassed_ = false;
  MetPage_ = -1;
  Position = FirstPosition;
}

void TJetIndexCursor::ResetToForwardWalk() {
  FarEndPage_ = FarEndIndex_ = FarEndMod_ = -1;
  BoundEntry.reset();
  Operation = 0;
  Backward = false;
  BoundLength_ = -1;
  NeedRowTest_ = false;
  SkipNullKeys_ = false;
  EdgePage_ = -1;
  PageHops_ = 0;
  TJetCursor::Reset();
}

bool TJetIndexCursor::CanSearch(const TJetIndex& AIndex, const TJetColumnSet* Set) {
  if (!AIndex.IndexData->IgnoresNulls()) return true;
  if (!Set) return false;
  for (int32_t I = 0; I < Set->GetCount(); ++I) {
    if (AIndex.IndexOfColumn(Set->GetName(I)) < 0) continue;
    const TJetValue* V = Set->PeekValue(I);
    if (!V) continue;
    // Comparisons hold for no null row; "<>" holds for null rows unless
    // it compares with null itself (then it holds for no row at all).
    if (V->Operator == ntIsNotNull) return true;
    if (V->Operator >= ntEqual && V->Operator <= ntLessEqual) return true;
    if (V->Operator == ntNoEqual && V->IsNull()) return true;
  }
  return false;
}

void TJetIndexCursor::FindMarkers() {
  TJetIndexData& D = *Index->IndexData;
  FirstPosition = D.FindPosition(*FirstIndexEntry());
  LastPosition = D.FindPosition(*LastIndexEntry());
}

void TJetIndexCursor::SeekTo(const TJetEntry* Entry) {
  TJetIndexData& D = *Index->IndexData;
  PageHops_ = 0;
  // Told for this seek alone.
  const TJetDataPage* const Passed = std::exchange(PassedLeaf_, nullptr);
  BoundWalkPages(D);
  // The marker positions hold while the index's pages are unchanged.
  const int32_t Mod = D.PageCache->ModCount;
  if (!FirstPosition.HasPage() || !LastPosition.HasPage() || FirstPosition.ModCount != Mod ||
      LastPosition.ModCount != Mod)
    FindMarkers();
  if (!Entry) Entry = FirstIndexEntry();
  if (Entry->HasKey()) {
    // The leaf the caller found for this seek, else the leaf the last step
    // stood on, while the cache has kept its pages where they were (reading
    // the markers may have moved them).
    const bool Kept = StepPage_ && StepPage_ != Passed && StepPageMod_ == Mod &&
                      D.PageCache->ModCount == Mod;
    const bool Told = SeekLeaf_ && SeekLeafMod_ == Mod && D.PageCache->ModCount == Mod;
    D.FindPositionInto(*Entry, Position, Told ? SeekLeaf_ : Kept ? StepPage_ : nullptr);
    if (ComparePositions(Position, LastPosition) >= 0)
      Position = LastPosition;
    else if (ComparePositions(Position, FirstPosition) <= 0)
      Position = FirstPosition;
  } else if (Entry->EntryType == jeALWAYS_FIRST) {
    Position = FirstPosition;
  } else if (Entry->EntryType == jeALWAYS_LAST) {
    Position = LastPosition;
  } else {
    throw EJetError("Invalid entry given");
  }
}

bool TJetIndexCursor::Step() {
  EndRun();
  TJetIndexData& D = *Index->IndexData;
  TJetIndexPageCache& Cache = *D.PageCache;
  BoundWalkPages(D);
  // The index changed (or pages were dropped) since the position was
  // taken: find the place again by its entry.
  if (Position.HasPage() && Position.ModCount != Cache.ModCount) {
    const bool WasBetween = Position.Between;
    TJetPosition P = D.FindPosition(Position.Entry);
    if (WasBetween) P.Between = true;
    Position = P;
  }
  // The next entry on the same page: copied into the position's own entry,
  // the page kept from the step before while the cache is unchanged (its
  // pages stay where they are until the cache changes). Once the cache has
  // changed the kept page may have been freed: its ModCount is compared
  // before the page is looked at.
  if (Position.HasPage()) {
    if (!StepPage_ || StepPageMod_ != Cache.ModCount || StepPage_->PageNumber != Position.PageNumber) {
      StepPage_ = D.PageOf(Position);
      StepPageMod_ = Cache.ModCount;
    }
    const int32_t I = Backward ? PreviousEntryIndex(Position) : NextEntryIndex(Position);
    if (StepPage_ && I >= 0 && I < StepPage_->StoredCount()) {
      Position.Index = I;
      Position.Between = false;
      StepPage_->CopyEntryInto(I, Position.Entry);
      return true;
    }
  }
  TJetPosition P = Backward ? D.PreviousPosition(Position) : D.NextPosition(Position);
  if (!P.HasPage()) {
    Position = Backward ? FirstPosition : LastPosition;
    return false;
  }
  if (++PageHops_ > D.MaxChainLength())
    throw EJetError("Index page chain loops at page %d", {P.PageNumber});
  Position = std::move(P);
  return true;
}

bool TJetIndexCursor::TestEntry() const {
  const int32_t C = CompareBound(Position.Entry.Key, BoundEntry->Key, BoundLength_);
  switch (Operation) {
    case ntEqual: return C == 0;
    case ntMore: return Ascending ? C > 0 : C < 0;
    case ntLess: return Ascending ? C < 0 : C > 0;
    case ntMoreEqual: return Ascending ? C >= 0 : C <= 0;
    case ntLessEqual: return Ascending ? C <= 0 : C >= 0;
    case ntNoEqual: return C != 0;
    default: throw EJetError("Unsupported search operation");
  }
}

void TJetIndexCursor::SetCurrentRow() {
  PreviousRowId = CurrentRowId;
  CurrentRowId = Position.Entry.RowId;
}

bool TJetIndexCursor::Accept(const TJetColumnSet* Set, bool& KeyFailed) {
  KeyFailed = false;
  SetCurrentRow();
  if (!BoundEntry) return CurrentRowMatches(Set, GetColumnMatcher());
  if (!TestEntry()) {
    KeyFailed = true;
    return false;
  }
  // A null orders before (ascending) or after (descending) every value in
  // the keys, but satisfies no range condition.
  if (SkipNullKeys_ && !Position.Entry.Key.empty() &&
      Position.Entry.Key[0] == (Ascending ? 0x00 : 0xFF))
    return false;
  return !(NeedRowTest_ || AlwaysTestRows_) || CurrentRowMatches(Set, GetColumnMatcher());
}

template <class F>
bool TJetIndexCursor::KeepPositionUnlessFound(F&& Search) {
  const TJetPosition SavedPosition = Position;
  const TJetRowId SavedCurrent = CurrentRowId, SavedPrevious = PreviousRowId;
  bool Found = false;
  try {
    Found = Search();
  } catch (...) {
    Position = SavedPosition;
    CurrentRowId = SavedCurrent;
    PreviousRowId = SavedPrevious;
    throw;
  }
  if (!Found) {
    Position = SavedPosition;
    CurrentRowId = SavedCurrent;
    PreviousRowId = SavedPrevious;
  }
  return Found;
}

bool TJetIndexCursor::FindFirstRow(const TJetColumnSet* Set) {
  EndRun();
  return KeepPositionUnlessFound([&] { return FindFirst(Set); });
}

bool TJetIndexCursor::FindFirst(const TJetColumnSet* Set) {
  // Every condition names a column of the table, as a scan requires.
  if (Set)
    for (int32_t I = 0; I < Set->GetCount(); ++I) Table->GetColumn(Set->GetName(I));
  if (!CanSearch(*Index, Set))
    throw EJetError("Index \"%s\" ignores nulls and cannot serve this search", {Index->Name});
  Reset();
  TJetIndexData& D = *Index->IndexData;
  const int32_t Covered = D.CoveredColumnCount(Set);
  Operation = 0;
  Ascending = Index->GetColumnCount() > 0 ? Index->IsAscending(0) : true;
  Backward = false;
  BoundLength_ = -1;
  NeedRowTest_ = false;
  SkipNullKeys_ = false;
  if (Covered > 0) {
    auto ValueOf = [&](int32_t Column) -> const TJetValue* {
      return Set->PeekValue(Set->IndexOfName(Index->GetColumn(Column)->Name));
    };
    auto OperatorOf = [&](int32_t Column) -> uint8_t {
      const TJetValue* V = ValueOf(Column);
      return V ? V->Operator : static_cast<uint8_t>(ntEqual);
    };
    // A comparison with null holds for no row.
    for (int32_t I = 0; I < Covered; ++I) {
      const TJetValue* V = ValueOf(I);
      const uint8_t Op = OperatorOf(I);
      if (Op >= ntEqual && Op <= ntNoEqual && (!V || V->IsNull())) return false;
    }
    Operation = OperatorOf(0);
    for (int32_t I = 1; I < Covered; ++I)
      if (OperatorOf(I) != Operation || Index->IsAscending(I) != Ascending) Operation = 0;
    if (Operation < ntEqual || Operation > ntNoEqual) Operation = 0;
    for (int32_t I = 0; I < Covered; ++I)
      if (!IntegerKeyHolds(*Index->GetColumn(I), *ValueOf(I))) Operation = 0;
    // A descending Binary key of an empty value is the start byte alone,
    // which sorts before every other key: there the keys do not follow the
    // order of the values, so ranges are tested row by row.
    if (Operation >= ntMore && Operation <= ntLessEqual)
      for (int32_t I = 0; I < Covered; ++I)
        if (Index->GetColumn(I)->TypeCode == jdtBinary && !Index->IsAscending(I)) Operation = 0;
    NeedRowTest_ = Set->GetCount() > Covered;
    if (Operation >= ntMore && Operation <= ntLessEqual) {
      SkipNullKeys_ = true;
      // The key test sees whether the first column is null; the row test
      // sees the others.
      if (Covered > 1) NeedRowTest_ = true;
    }
  }

  TBytes Key;
  if (Operation != 0) {
    try {
      Key = D.CreateKey(Set);
    } catch (const EConvertError&) {
      // A value the column's key cannot hold (a text that is no date, a
      // number out of the type's range): the rows are tested one by one,
      // as a scan tests them.
      Operation = 0;
    } catch (const EVariantError&) {
      Operation = 0;
    } catch (const EOverflow&) {
      Operation = 0;
    }
    if (Operation == 0) SkipNullKeys_ = false;
  }

  if (Operation == 0) {
    SeekTo(nullptr);
  } else {
    if (Covered < Index->GetColumnCount()) BoundLength_ = static_cast<int32_t>(Key.size());
    BoundEntry = TJetEntry::Create(Key, FirstRowId);
    switch (Operation) {
      case ntMore: case ntMoreEqual: Backward = !Ascending; break;
      case ntLess: case ntLessEqual: Backward = Ascending; break;
      default: break;
    }
    if (Operation == ntNoEqual) {
      SeekTo(nullptr);
    } else if (Backward && (Operation == ntMoreEqual || Operation == ntLessEqual)) {
      // A backward walk that includes the key itself starts after the last
      // entry with the key (or with the key as its prefix), so that every
      // equal entry lies on its path.
      const TBytes After = KeySuccessor(Key);
      if (After.empty()) {
        SeekTo(LastIndexEntry());
      } else {
        TJetEntry E(After, FirstRowId);
        SeekTo(&E);
      }
    } else {
      SeekTo(BoundEntry.get());
    }
  }

  bool KeyFailed = false;
  while (Step()) {
    if (!IsValidRowId(Position.Entry.RowId)) continue;
    if (Accept(Set, KeyFailed)) return true;
    if (Operation == ntEqual && KeyFailed) break;
  }
  return false;
}

bool TJetIndexCursor::FindNextRow(const TJetColumnSet* Set) {
  EndRun();
  return KeepPositionUnlessFound([&] {
    bool KeyFailed = false;
    while (Step()) {
      if (!IsValidRowId(Position.Entry.RowId)) continue;
      if (Accept(Set, KeyFailed)) return true;
      if (Operation == ntEqual && KeyFailed) return false;
    }
    return false;
  });
}

bool TJetIndexCursor::FindFirstInRange(const TBytes& Lower, const TBytes& Upper, bool AtBackward,
                                       const TJetDataPage* LowerLeaf, int32_t LowerLeafMod) {
  Reset();
  RangeLower_ = Lower;
  RangeUpper_ = Upper;
  NearPassed_ = false;
  EdgePage_ = -1;
  MetPage_ = -1;
  Backward = AtBackward;
  if (!Lower.empty() && !Upper.empty() && CompareKeyBytes(Lower, Upper) >= 0) {
    // No seek is made: a leaf passed for it must not pass over the next one.
    PassedLeaf_ = nullptr;
    return false;
  }
  // A bound entry with the first row id stands before every entry with its
  // key: a forward walk from Lower meets the first key >= Lower, a backward
  // walk from Upper the last key < Upper.
  const TBytes& Start = Backward ? Upper : Lower;
  if (Start.empty()) {
    SeekTo(Backward ? LastIndexEntry() : nullptr);
  } else {
    RangeStart_.IsLeaf = true;
    RangeStart_.Key.assign(Start.begin(), Start.end());
    RangeStart_.RowId = FirstRowId;
    RangeStart_.EntryType = EntryTypeFor(RangeStart_.Key, FirstRowId);
    RangeStart_.ChildPage = 0;
    if (!Backward) {
      SeekLeaf_ = LowerLeaf;
      SeekLeafMod_ = LowerLeafMod;
    }
    SeekTo(&RangeStart_);
    SeekLeaf_ = nullptr;
  }
  return FindNextInRange();
}

TJetIndexCursor::TLeafSeek TJetIndexCursor::SeekOnStepLeaf(const TBytes& Lower, const TBytes& Upper) {
  if (Lower.empty() || Upper.empty() ||
      CompareKeys(Lower.data(), Lower.size(), Upper.data(), Upper.size()) >= 0)
    return lsElsewhere;
  TJetIndexPageCache& Cache = *Index->IndexData->PageCache;
  const int32_t Mod = Cache.ModCount;
  // The kept leaf is looked at only while the cache has changed nothing
  // since the walk stood on it (a write, a rollback or a dropped page
  // changes the ModCount first).
  if (!StepPage_ || StepPageMod_ != Mod) return lsElsewhere;
  const TJetDataPage* Kept = StepPage_;
  // A walk that ended at its far bound on the first entry of the next leaf
  // stands on that leaf, not on the one its steps kept.
  if (Position.HasPage() && Position.PageNumber != Kept->PageNumber &&
      Position.PageNumber == FarEndPage_ && Position.ModCount == Mod && FarEndMod_ == Mod) {
    Kept = Index->IndexData->PageOf(Position);
    // Reading the page may have changed the cache.
    if (!Kept || Cache.ModCount != Mod) return lsElsewhere;
  }
  const TJetDataPage& Leaf = *Kept;
  const int32_t Count = Leaf.StoredCount();
  if (!Leaf.IsLeaf || Count < 2) return lsElsewhere;
  // Whether entry I's key lies before Lower; an entry without key bytes
  // (which no sound leaf holds) leaves the seek to the search by entries.
  bool NoKey = false;
  auto Before = [&](int32_t I) {
    const auto [Key, Length] = Leaf.KeyBytesAt(I);
    if (Length == 0) NoKey = true;
    return CompareKeys(Key, Length, Lower.data(), Lower.size()) < 0;
  };
  // Entries up to Lo lie before Lower, entry Hi does not. Entries with
  // Lower's key may lie on the leaf before when the first entry holds it:
  // only a leaf with an entry before Lower holds the range's first entry
  // for sure, and only one with an entry not before it holds its place.
  // The entry the walk stands on (the probe before) is looked at first,
  // then entries in steps of doubling length from it, then a binary search
  // between the two found.
  // A leaf found not to hold the place is passed over by the seek that
  // follows (its way down from the root leads elsewhere).
  auto Elsewhere = [&] {
    if (!NoKey) PassedLeaf_ = &Leaf;
    return lsElsewhere;
  };
  EndRun();
  const int32_t Last = Count - 1;
  int32_t Lo = 0, Hi = Last;
  const int32_t At = Position.Index;
  if (Position.HasPage() && Position.PageNumber == Leaf.PageNumber && Position.ModCount == Mod &&
      !Position.Between && At >= 0 && At < Count) {
    if (Before(At)) {
      Lo = At;
      // The entry after it first: a join whose outer rows come in key
      // order probes the next key each time.
      if (At < Last && !Before(At + 1)) {
        Hi = At + 1;
      } else {
        // A place past the leaf (a probe far from the one before) is told
        // by its last entry at once.
        if (Before(Last)) return Elsewhere();
        Lo = At + 1;
      }
      for (int32_t Step = 1; Hi > Lo + 1 && Lo + Step < Last; Step *= 2) {
        if (!Before(Lo + Step)) {
          Hi = Lo + Step;
          break;
        }
        Lo += Step;
      }
    } else if (FarEndPage_ == Leaf.PageNumber && FarEndIndex_ == At && FarEndMod_ == Mod &&
               !RangeUpper_.empty() &&
               CompareKeys(RangeUpper_.data(), RangeUpper_.size(), Lower.data(), Lower.size()) <= 0) {
      // The walk of the key before ended here, at a bound not past Lower:
      // every entry before this one lies short of Lower, even on the leaf
      // before, so this is the first entry not before it.
      Lo = At - 1;
      Hi = At;
    } else {
      if (At == 0) return lsElsewhere;
      if (!Before(0)) return Elsewhere();
      Hi = At;
    }
  } else if (!Before(0) || Before(Last)) {
    return Elsewhere();
  }
  while (Hi - Lo > 1) {
    const int32_t Mid = Lo + (Hi - Lo) / 2;
    if (Before(Mid)) Lo = Mid;
    else Hi = Mid;
  }
  if (NoKey) return lsElsewhere;
  auto ShortOfUpper = [&](int32_t I) {
    const auto [Key, Length] = Leaf.KeyBytesAt(I);
    return CompareKeys(Key, Length, Upper.data(), Upper.size()) < 0;
  };
  if (!ShortOfUpper(Hi)) return lsNone;
  // The entry after it on the leaf lies past the range (as on a sound
  // unique index): the range holds that entry alone.
  const bool Alone = Hi < Last && !ShortOfUpper(Hi + 1);
  // The walk stands on entry Hi as FindFirstInRange's seek and first step
  // leave it: Reset's state of a plain forward walk, the range's bounds
  // kept, its near bound passed, the leaf's first entry met compared with
  // the far bound on its own.
  ResetToForwardWalk();
  Position.PageNumber = Leaf.PageNumber;
  Position.Index = Hi;
  Position.ModCount = Mod;
  Position.Between = false;
  Leaf.CopyEntryInto(Hi, Position.Entry);
  // An entry no row stands behind is passed over by the walk's steps.
  if (!IsValidRowId(Position.Entry.RowId)) return lsElsewhere;
  RangeLower_.assign(Lower.begin(), Lower.end());
  RangeUpper_.assign(Upper.begin(), Upper.end());
  NearPassed_ = true;
  MetPage_ = Leaf.PageNumber;
  MetPageMod_ = Mod;
  SetCurrentRow();
  return Alone ? lsAlone : lsFound;
}

bool TJetIndexCursor::CheckPageEdge() {
  const TBytes& Far = Backward ? RangeLower_ : RangeUpper_;
  if (Far.empty()) return true;
  if (!Position.HasPage() || Position.Between) return false;
  // Once per page: its last entry in the walk's direction.
  TJetIndexData& D = *Index->IndexData;
  EdgePage_ = Position.PageNumber;
  EdgePageMod_ = D.PageCache->ModCount;
  EdgeClear_ = false;
  TJetDataPage* Page = D.PageOf(Position);
  const int32_t Count = Page ? Page->StoredCount() : 0;
  if (Count > 0 && Page->IsLeaf) {
    // The entry's key where the page holds it (no copy of it is made).
    const auto [Key, Length] = Page->KeyBytesAt(Backward ? 0 : Count - 1);
    const int32_t C = CompareKeyBytes(Key, Length, Far.data(), Far.size());
    EdgeClear_ = Backward ? C >= 0 : C < 0;
  }
  // The page may have been read just now, which changes the ModCount.
  EdgePageMod_ = D.PageCache->ModCount;
  return EdgeClear_;
}

void TJetIndexCursor::EndRun() {
  if (!InRun_) return;
  InRun_ = false;
  Position.Index = RunFirst_ + int32_t(RunAt_);
  Position.Between = false;
  Run_.CopyInto(RunAt_, Position.Entry);
}

bool TJetIndexCursor::EndOrTakeRun() {
  TJetIndexPageCache& Cache = *Index->IndexData->PageCache;
  if (InRun_) {
    // Spent, or the index changed: the steps go on from its entry, which
    // they find again by its key after a change.
    EndRun();
    return false;
  }
  // A forward walk past its near bound, standing on an entry of the page
  // its last step kept, which the index has not changed since.
  if (Backward || !NearPassed_ || !Position.HasPage() || Position.Between ||
      Position.ModCount != Cache.ModCount || !StepPage_ || StepPageMod_ != Cache.ModCount ||
      StepPage_->PageNumber != Position.PageNumber)
    return false;
  const TJetDataPage& Page = *StepPage_;
  const int32_t From = Position.Index + 1;
  int32_t To = Page.StoredCount() - 1;
  if (From < 1 || From > To) return false;
  // The last entry short of the far bound (keys ascend along the walk).
  auto ShortOfFar = [&](int32_t I) {
    const auto [Key, Length] = Page.KeyBytesAt(I);
    return CompareKeyBytes(Key, Length, RangeUpper_.data(), RangeUpper_.size()) < 0;
  };
  // The page's last entry was compared with the far bound already when the
  // walk looked at this page's edge (CheckPageEdge) since it last changed.
  const bool EdgeKnown = EdgePage_ == Page.PageNumber && EdgePageMod_ == Cache.ModCount;
  if (!RangeUpper_.empty() && !(EdgeKnown ? EdgeClear_ : ShortOfFar(To))) {
    int32_t Lo = From - 1;  // short of the bound (the entry the walk stands on)
    int32_t Hi = To;        // not short of it
    // Steps of doubling length from the walk's entry first: the range of
    // one key (an IN list's value, a probe) mostly ends a few entries on,
    // where a search of the whole page would take all its steps.
    for (int32_t Step = 1; Lo + Step < Hi; Step *= 2) {
      if (!ShortOfFar(Lo + Step)) {
        Hi = Lo + Step;
        break;
      }
      Lo += Step;
    }
    while (Hi - Lo > 1) {
      const int32_t Mid = Lo + (Hi - Lo) / 2;
      if (ShortOfFar(Mid)) Lo = Mid;
      else Hi = Mid;
    }
    To = Lo;
  }
  // A single entry is left to the step.
  if (To - From < 1 || !Run_.Take(Page, From, To)) return false;
  const TJetRowId Id = Run_.RowIdAt(0);
  if (!IsValidRowId(Id)) return false;
  RunFirst_ = From;
  RunAt_ = 0;
  RunMod_ = Cache.ModCount;
  InRun_ = true;
  PreviousRowId = CurrentRowId;
  CurrentRowId = Id;
  return true;
}

bool TJetIndexCursor::FindNextInRange() {
  while (Step()) {
    if (!IsValidRowId(Position.Entry.RowId)) continue;
    const TBytes& K = Position.Entry.Key;
    // The far bound ends the walk (an entry of a page that lies wholly
    // short of it needs no comparison); an entry short of the near bound
    // (which the seek normally skips) is passed over, until the walk has
    // passed that bound once.
    if (!PageShortOfFarBound()) {
      const bool AtFar = Backward ? CompareKeyBytes(K, RangeLower_) < 0
                                  : CompareKeyBytes(K, RangeUpper_) >= 0;
      if (AtFar) {
        if (!Backward && !Position.Between) {
          FarEndPage_ = Position.PageNumber;
          FarEndIndex_ = Position.Index;
          FarEndMod_ = Position.ModCount;
        }
        return false;
      }
    }
    if (!NearPassed_) {
      const bool ShortOfNear = Backward
                                   ? !RangeUpper_.empty() && CompareKeyBytes(K, RangeUpper_) >= 0
                                   : !RangeLower_.empty() && CompareKeyBytes(K, RangeLower_) < 0;
      if (ShortOfNear) continue;
      NearPassed_ = true;
    }
    SetCurrentRow();
    return true;
  }
  return false;
}

bool TJetIndexCursor::RangeHoldsMore() {
  EndRun();
  TJetIndexData& D = *Index->IndexData;
  const int32_t Mod = D.PageCache->ModCount;
  if (!Backward && Position.HasPage() && !Position.Between && NearPassed_ && Position.ModCount == Mod) {
    // The page the last step stood on, while the cache is unchanged.
    const bool Kept = StepPage_ && StepPageMod_ == Mod && StepPage_->PageNumber == Position.PageNumber;
    const TJetDataPage* Page = Kept ? StepPage_ : D.PageOf(Position);
    if (Page && Page->IsLeaf && Position.Index >= 0 && Position.Index + 1 < Page->StoredCount()) {
      if (RangeUpper_.empty()) return true;
      const auto [Key, Length] = Page->KeyBytesAt(Position.Index + 1);
      return CompareKeyBytes(Key, Length, RangeUpper_.data(), RangeUpper_.size()) < 0;
    }
  }
  PeekFrom_ = Position;
  const TJetRowId Current = CurrentRowId, Previous = PreviousRowId;
  const int32_t Hops = PageHops_;
  const bool More = FindNextInRange();
  std::swap(Position, PeekFrom_);
  CurrentRowId = Current;
  PreviousRowId = Previous;
  PageHops_ = Hops;
  return More;
}

bool TJetIndexCursor::SkipInRange(int64_t Count) {
  EndRun();
  TJetIndexData& D = *Index->IndexData;
  while (Count > 0) {
    // Within the page the walk stands on, when no bound can end the walk
    // there and the page is as the position found it.
    if (RangeLower_.empty() && RangeUpper_.empty() && Position.HasPage() && !Position.Between &&
        Position.ModCount == D.PageCache->ModCount) {
      TJetDataPage* Page = D.PageOf(Position);
      const int32_t Stored = Page ? Page->StoredCount() : 0;
      if (Position.Index >= 0 && Position.Index < Stored) {
        const int64_t Left = Backward ? Position.Index : Stored - 1 - Position.Index;
        const int64_t Step = std::min(Count, Left);
        if (Step > 0) {
          Position.Index += int32_t(Backward ? -Step : Step);
          Page->CopyEntryInto(Position.Index, Position.Entry);
          SetCurrentRow();
          Count -= Step;
          continue;
        }
      }
    }
    if (!FindNextInRange()) return false;
    --Count;
  }
  return true;
}

bool TJetIndexCursor::MoveNextEntry() {
  while (Step()) {
    if (!IsValidRowId(Position.Entry.RowId)) continue;
    SetCurrentRow();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

bool TJetCatalogIndexCursor::FindFirstRow(const TJetColumnSet* Set) {
  if (Set && Set->GetCount() > 0 && Indexes_) {
    std::vector<std::string> Names;
    for (int32_t I = 0; I < Set->GetCount(); ++I) Names.push_back(Set->GetName(I));
    TJetIndex* Best = FindIndexByColumns(*Indexes_, Names, jfANY_MATCH);
    // Only an index whose leading columns the search names can seek, and
    // only one that holds every row the search may find.
    if (Best && Best != Index && Best->IndexData->CoveredColumnCount(Set) > 0 &&
        CanSearch(*Best, Set))
      SetIndex(Best);
  }
  return TJetIndexCursor::FindFirstRow(Set);
}

}  // namespace ax
