// The index cursor: visits the rows of a table in the order of one of its
// indexes, seeking to a search key and walking the leaf entries forward or
// backward while they satisfy the search.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "jet/JetCursor.h"
#include "jet/JetIndex.h"

namespace ax {

class TJetIndexCursor : public TJetCursor {
  AX_CLASS(TJetIndexCursor, TJetCursor)
 public:
  TJetIndexCursor(TJetTable* ATable, TJetIndex* AIndex);
  ~TJetIndexCursor() override;

  // Case-insensitive on a unique index, simple otherwise.
  TJetColumnMatcher GetDefaultColumnMatcher() override;
  std::unique_ptr<TJetRow> GetCurrentRow(const TJetColumnSet* ColumnNames) override;
  TJetRowId GetCurrentRowId() override { return InRun_ ? CurrentRowId : Position.Entry.RowId; }
  bool CurrentRowMatches(const TJetColumnSet* Set, TJetColumnMatcher Matcher) override;
  // Searches by the set's conditions: the entries for the index's leading
  // columns make the search key; conditions on other columns are tested on
  // each row found. The cursor stands on the row found.
  bool FindFirstRow(const TJetColumnSet* Set) override;
  bool FindNextRow(const TJetColumnSet* Set) override;
  void Reset() override;

  // Whether a search with Set through Index finds every row it should: an
  // index that ignores nulls holds no entry for rows whose key columns are
  // null, so it serves only searches with a condition on one of its columns
  // that no null satisfies (a comparison, or "is not null").
  // Searching through it otherwise raises EJetError.
  static bool CanSearch(const TJetIndex& AIndex, const TJetColumnSet* Set);

  // Walks the entries whose keys K lie in Lower <= K < Upper, compared as
  // unsigned bytes (an empty Lower: from the first entry; an empty Upper:
  // to the last), in index order or, with Backward, against it; the walk
  // ends at the far bound instead of running to the end of the index.
  // False when the range holds no entry. The cursor stands on the entry's row.
  // LowerLeaf: a leaf page of the index that may hold Lower's place, found
  // when the page cache's ModCount was LowerLeafMod (a forward walk looks
  // there first while the cache is unchanged).
  bool FindFirstInRange(const TBytes& Lower, const TBytes& Upper, bool Backward,
                        const TJetDataPage* LowerLeaf = nullptr, int32_t LowerLeafMod = -1);
  bool FindNextInRange();
  // What SeekOnStepLeaf settled.
  enum TLeafSeek { lsFound, lsAlone, lsNone, lsElsewhere };
  // The start of a forward walk of Lower <= K < Upper (both given), sought
  // on the leaf the walk last stood on while the index is as it was then,
  // where that leaf holds the range's place (its first key lies before
  // Lower, its last at or after it): no way down from the root, no bound
  // entry built. A probe of keys in order (a join) mostly lands there, a
  // few entries on from the one before. lsFound: the cursor stands on the
  // range's first entry as FindFirstInRange leaves it; lsAlone: the same,
  // and the range holds no other entry (the leaf's next entry lies past
  // it, so that RangeHoldsMore would answer false); lsNone: the range
  // holds no entry; lsElsewhere: the leaf does not settle the seek, which
  // FindFirstInRange then makes afresh.
  // Where the walk ended at a far bound at or before Lower (the key before
  // of an IN list, walked in key order), the entry it ended on is the
  // range's first when it is not before Lower, wherever it lies on its
  // leaf: every entry before it lies short of that bound.
  TLeafSeek SeekOnStepLeaf(const TBytes& Lower, const TBytes& Upper);
  // Whether the walk stands on Leaf, a page found while the page cache's
  // ModCount was LeafMod, which the cache has kept since.
  bool StandsOn(const TJetDataPage* Leaf, int32_t LeafMod) const {
    return Leaf && LeafMod == Index->IndexData->PageCache->ModCount && Position.HasPage() &&
           Position.PageNumber == Leaf->PageNumber;
  }
  // The next seek goes down from the root without a look at the leaf the
  // walk last stood on: for a probe whose key is unlikely to lie there.
  void PassStepLeaf() { PassedLeaf_ = StepPage_; }
  // Whether FindNextInRange would find an entry, the cursor left where it
  // stands: a forward walk compares the next entry of its page with the far
  // bound in place; at the page's last entry, or walking backward, it takes
  // the step and undoes it.
  bool RangeHoldsMore();
  // Moves Count entries on, as that many calls of FindNextInRange would,
  // reading no entry in between: a walk without bounds passes the rest of
  // a page at once. False when the walk ends first.
  bool SkipInRange(int64_t Count);
  // Moves on as FindNextInRange would, through a copy of the entries that
  // follow on the walk's page up to the far bound, taken at once (a run):
  // a forward walk that stays on a page reads no entry of it in between.
  // False when the run is spent, or none can be taken (a backward walk, a
  // changed index, the page's last entry): FindNextInRange goes on from
  // the entry the cursor stands on. Within a run GetCurrentRowId and
  // CurrentKey follow it; Position and every other operation see the
  // entry again (the run ends first).
  bool NextInRun() {
    // Within a run taken while the index is as it is now (a change, or a
    // page dropped from the cache, sends the walk back to its steps).
    if (InRun_ && RunAt_ + 1 < Run_.Count() && RunMod_ == Index->IndexData->PageCache->ModCount) {
      const TJetRowId Id = Run_.RowIdAt(RunAt_ + 1);
      if (IsValidRowId(Id)) {
        ++RunAt_;
        PreviousRowId = CurrentRowId;
        CurrentRowId = Id;
        return true;
      }
    }
    return EndOrTakeRun();
  }
  // NextInRun as many times as it would succeed, up to Max times, with the
  // row id of each entry reached appended to Out: the rest of a run taken
  // at once, for a reader that collects row ids. Returns the number
  // appended; the walk stands on the last of them, as after that many
  // calls of NextInRun.
  size_t TakeRunRowIds(std::vector<TJetRowId>& Out, size_t Max) {
    return TakeRunRowIds(Out, Max, TKeepEveryEntry{});
  }
  // The keeper of TakeRunRowIds that keeps every entry without reading its
  // key.
  struct TKeepEveryEntry {};
  // TakeRunRowIds for a reader that keeps only some entries: up to Max
  // entries are stepped over, and the row id of each whose key Keep(Key,
  // Length) accepts is appended to Out. Returns the number stepped over,
  // kept or not; the walk stands on the last of them.
  template <class TKeep>
  size_t TakeRunRowIds(std::vector<TJetRowId>& Out, size_t Max, const TKeep& Keep) {
    if (!InRun_ || RunMod_ != Index->IndexData->PageCache->ModCount) return 0;
    const size_t From = RunAt_;
    size_t At = RunAt_;
    while (At - From < Max && At + 1 < Run_.Count()) {
      const TJetRowId Id = Run_.RowIdAt(At + 1);
      if (!IsValidRowId(Id)) break;
      if constexpr (std::is_same_v<TKeep, TKeepEveryEntry>) {
        Out.push_back(Id);
      } else {
        const auto [Key, Length] = Run_.KeyAt(At + 1);
        if (Keep(Key, Length)) Out.push_back(Id);
      }
      ++At;
    }
    if (At == From) return 0;
    PreviousRowId = At - From > 1 ? Run_.RowIdAt(At - 1) : CurrentRowId;
    CurrentRowId = Run_.RowIdAt(At);
    RunAt_ = At;
    return At - From;
  }
  // The key bytes of the entry the walk stands on.
  std::pair<const uint8_t*, size_t> CurrentKey() const {
    return InRun_ ? Run_.KeyAt(RunAt_) : std::pair<const uint8_t*, size_t>{Position.Entry.Key.data(),
                                                                          Position.Entry.Key.size()};
  }

  std::unique_ptr<TJetRow> GetRowAt(const TJetRowId& RowId, const TJetColumnSet* Columns);
  // Moves to the next entry of the index (in the direction of the walk);
  // false at its end. After Reset this walks the whole index in order.
  bool MoveNextEntry();
  // Works on another index of the same table from now on.
  void SetIndex(TJetIndex* AIndex);

  TJetIndex* Index = nullptr;
  std::unique_ptr<TJetEntry> BoundEntry;
  uint8_t Operation = 0;
  bool Backward = false;
  bool Ascending = true;
  TJetPosition Position;
  TJetPosition FirstPosition;
  TJetPosition LastPosition;

 private:
  // The entry a range walk seeks, kept so that each seek reuses its bytes.
  TJetEntry RangeStart_;
  // The page the last step stood on, valid while the page cache's ModCount
  // is StepPageMod_.
  TJetDataPage* StepPage_ = nullptr;
  int32_t StepPageMod_ = -1;
  // The leaf FindFirstInRange was told may hold its seek's place, for that
  // seek alone, with the ModCount it holds for.
  const TJetDataPage* SeekLeaf_ = nullptr;
  int32_t SeekLeafMod_ = -1;
  // The kept leaf SeekOnStepLeaf found not to hold its seek's place, which
  // the next seek does not look at again (for that seek alone).
  const TJetDataPage* PassedLeaf_ = nullptr;
  // The pages the walk moved to since it was last placed: a walk that
  // moves to more pages than the file has goes round a loop of sibling
  // pages that each hold entries.
  int32_t PageHops_ = 0;
  void FindMarkers();
  void SeekTo(const TJetEntry* Entry);
  // One step in the direction of the walk; false when the walk has reached
  // the end (the cursor then stands on the marker position of that end).
  bool Step();
  // The key test of the current entry against BoundEntry.
  bool TestEntry() const;
  // The current entry passes the key test (or, without a bound, the row
  // test) and the conditions the key does not cover.
  bool Accept(const TJetColumnSet* Set, bool& KeyFailed);
  void SetCurrentRow();
  // Back to a plain forward walk of the whole index (no bound entry, no
  // row test, no page edge met), the range's bounds and the cursor's
  // position left to the caller.
  void ResetToForwardWalk();
  // The search proper of FindFirstRow, after the position was saved.
  bool FindFirst(const TJetColumnSet* Set);
  // Runs Search; when it finds nothing or raises, the cursor is back on the
  // entry and row it was on before.
  template <class F>
  bool KeepPositionUnlessFound(F&& Search);

  // Length of the bound key when it covers only the leading index columns
  // (entries then match by that prefix), -1 for a whole key.
  int32_t BoundLength_ = -1;
  // The set names columns the search key does not cover.
  bool NeedRowTest_ = false;
  // Entries whose first key column is null fail the search (a range).
  bool SkipNullKeys_ = false;
  // The position RangeHoldsMore steps back to (its key storage reused).
  TJetPosition PeekFrom_;
  // The key range of FindFirstInRange.
  TBytes RangeLower_;
  TBytes RangeUpper_;
  // The entry (page, place, the cache's ModCount) at which a forward walk
  // ended at RangeUpper_: every entry with a row before it lies short of
  // RangeUpper_ (the walk stepped over each, or its seek passed them as
  // short of its near bound). Forgotten whenever the range changes.
  int32_t FarEndPage_ = -1;
  int32_t FarEndIndex_ = -1;
  int32_t FarEndMod_ = -1;
  // A walk of the range passed its near bound: every later entry lies past
  // it too, keys coming in order.
  bool NearPassed_ = false;
  // The page (with the cache's ModCount) whose entries were checked against
  // the far bound, and whether its last entry in the walk's direction lies
  // short of it: every entry of that page then does.
  int32_t EdgePage_ = -1;
  int32_t EdgePageMod_ = -1;
  bool EdgeClear_ = false;
  // The page (with the cache's ModCount) whose first entry met by the
  // walk was compared with the far bound on its own.
  int32_t MetPage_ = -1;
  int32_t MetPageMod_ = -1;
  // Whether the entry the walk stands on lies short of the far bound
  // because every entry of its page does (false: it has to be compared).
  // The first entry the walk meets on a page is compared on its own: a
  // lookup of one key takes one entry of its page, and the page's edge is
  // looked at only when the walk goes on there.
  bool PageShortOfFarBound() {
    if ((Backward ? RangeLower_ : RangeUpper_).empty()) return true;  // no far bound
    const int32_t Mod = Index->IndexData->PageCache->ModCount;
    if (EdgePage_ == Position.PageNumber && EdgePageMod_ == Mod) return EdgeClear_;
    if (MetPage_ != Position.PageNumber || MetPageMod_ != Mod) {
      MetPage_ = Position.PageNumber;
      MetPageMod_ = Mod;
      return false;
    }
    return CheckPageEdge();
  }
  bool CheckPageEdge();
  // The run of NextInRun: its entries, the one the walk stands on, the
  // page position of its first and the cache's ModCount when it was taken.
  TJetEntryRun Run_;
  size_t RunAt_ = 0;
  int32_t RunFirst_ = 0;
  int32_t RunMod_ = -1;
  bool InRun_ = false;
  // NextInRun off its run: ends the run it was in (false), or takes one.
  bool EndOrTakeRun();
  // Puts the cursor's Position on the run's current entry, as the steps
  // through the page would have, and leaves the run.
  void EndRun();

 protected:
  // Every row the key test accepts is also tested against the whole set
  // with the column matcher.
  bool AlwaysTestRows_ = false;
};

// A cursor over the catalog that changes to the catalog index fitting each
// search (by name and parent, or by id) before it searches.
class TJetCatalogIndexCursor : public TJetIndexCursor {
  AX_CLASS(TJetCatalogIndexCursor, TJetIndexCursor)
 public:
  // Indexes is the catalog table's list of indexes (not owned).
  TJetCatalogIndexCursor(TJetTable* ATable, TJetIndex* AIndex, const TJetIndexes* AIndexes)
      : TJetIndexCursor(ATable, AIndex), Indexes_(AIndexes) {
    // Names are looked up as the catalog scan does: the key finds the
    // candidates, the row's own values decide.
    AlwaysTestRows_ = true;
  }
  bool FindFirstRow(const TJetColumnSet* Set) override;

 private:
  const TJetIndexes* Indexes_ = nullptr;
};

}  // namespace ax
