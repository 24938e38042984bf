// The table cursor: storage-order walk and searches.
#include "jet/JetCursor.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace ax {

void SortRowIdsByPlace(std::vector<TJetRowId>& Ids, std::vector<uint32_t>& Room) {
  const auto ByPlace = [](const TJetRowId& A, const TJetRowId& B) {
    return A.Page != B.Page ? A.Page < B.Page : A.Row < B.Row;
  };
  // Ids that come as a few ascending runs (the rows of a few keys, each
  // key's rows listed in storage order) are merged run by run.
  constexpr size_t kMostRuns = 8;
  std::array<size_t, kMostRuns + 1> RunStarts{};
  size_t Runs = Ids.empty() ? 0 : 1;
  for (size_t I = 1; I < Ids.size() && Runs <= kMostRuns; ++I)
    if (ByPlace(Ids[I], Ids[I - 1])) {
      if (Runs < kMostRuns) RunStarts[Runs] = I;
      ++Runs;
    }
  if (Runs <= 1) return;
  if (Runs <= kMostRuns) {
    RunStarts[Runs] = Ids.size();
    // Neighbouring runs merged in rounds: each round halves their number.
    for (size_t Width = 1; Width < Runs; Width *= 2)
      for (size_t R = 0; R + Width < Runs; R += 2 * Width)
        std::inplace_merge(Ids.begin() + std::ptrdiff_t(RunStarts[R]),
                           Ids.begin() + std::ptrdiff_t(RunStarts[R + Width]),
                           Ids.begin() + std::ptrdiff_t(RunStarts[std::min(R + 2 * Width, Runs)]), ByPlace);
    return;
  }
  // A few hundred ids sort faster by comparison.
  constexpr size_t kRadixFrom = 256;
  if (Ids.size() < kRadixFrom) {
    std::sort(Ids.begin(), Ids.end(), ByPlace);
    return;
  }
  // The spans of the pages and rows, whether the ids are in order already
  // (a key that grew with the table lists its rows in storage order), and
  // whether each id's type is the one its page gives (any other rides along
  // with a sort by comparison).
  int32_t MinPage = Ids[0].Page, MaxPage = MinPage, MinRow = Ids[0].Row, MaxRow = MinRow;
  bool Sorted = true, Plain = true;
  const TJetRowId* Previous = &Ids[0];
  for (const TJetRowId& Id : Ids) {
    MinPage = std::min(MinPage, Id.Page);
    MaxPage = std::max(MaxPage, Id.Page);
    MinRow = std::min(MinRow, Id.Row);
    MaxRow = std::max(MaxRow, Id.Row);
    Sorted = Sorted && !ByPlace(Id, *Previous);
    Plain = Plain && Id.IdType == MakeRowId(Id.Page, Id.Row).IdType;
    Previous = &Id;
  }
  if (Sorted) return;
  // Each id as one number below 2^32: its page's place in the span above
  // the bits of its row's place.
  const uint64_t RowSpan = uint64_t(int64_t(MaxRow) - MinRow) + 1;
  const uint64_t PageSpan = uint64_t(int64_t(MaxPage) - MinPage) + 1;
  int32_t RowBits = 0;
  while ((uint64_t(1) << RowBits) < RowSpan) ++RowBits;
  if (!Plain || RowBits > 32 || (PageSpan - 1) >> (32 - RowBits) != 0) {
    std::sort(Ids.begin(), Ids.end(), ByPlace);
    return;
  }
  const size_t N = Ids.size();
  Room.resize(2 * N);
  uint32_t* Keys = Room.data();
  uint32_t* Spare = Keys + N;
  for (size_t I = 0; I < N; ++I)
    Keys[I] = uint32_t(uint64_t(int64_t(Ids[I].Page) - MinPage) << RowBits |
                       uint64_t(int64_t(Ids[I].Row) - MinRow));
  const uint32_t Highest = uint32_t(((PageSpan - 1) << RowBits) | (RowSpan - 1));
  // Stable passes, least significant digit first, over the bits in use:
  // as few passes of at most 11 bits as cover them, the bits shared out
  // evenly among the passes, so that a batch of a few hundred ids does not
  // count and sum more places than it has ids.
  constexpr int32_t kMostDigitBits = 11;
  int32_t UsedBits = 0;
  while (UsedBits < 32 && (Highest >> UsedBits) != 0) ++UsedBits;
  const int32_t Passes = (UsedBits + kMostDigitBits - 1) / kMostDigitBits;
  const int32_t DigitBits = Passes == 0 ? 0 : (UsedBits + Passes - 1) / Passes;
  const uint32_t DigitMask = (1u << DigitBits) - 1;
  std::array<uint32_t, size_t(1) << kMostDigitBits> Places;
  for (int32_t Shift = 0; Shift < UsedBits; Shift += DigitBits) {
    const auto Place = std::span<uint32_t>(Places).first(size_t(1) << DigitBits);
    std::fill(Place.begin(), Place.end(), 0u);
    for (size_t I = 0; I < N; ++I) ++Place[(Keys[I] >> Shift) & DigitMask];
    uint32_t Sum = 0;
    for (uint32_t& P : Place) Sum += std::exchange(P, Sum);
    for (size_t I = 0; I < N; ++I) Spare[Place[(Keys[I] >> Shift) & DigitMask]++] = Keys[I];
    std::swap(Keys, Spare);
  }
  const uint32_t RowMask = RowBits == 32 ? ~0u : (1u << RowBits) - 1;
  for (size_t I = 0; I < N; ++I) {
    const uint32_t K = Keys[I];
    Ids[I] = MakeRowId(int32_t(int64_t(MinPage) + int64_t(RowBits == 32 ? 0 : K >> RowBits)),
                       int32_t(int64_t(MinRow) + int64_t(K & RowMask)));
  }
}

TJetCursor::TJetCursor(TJetTable* ATable)
    : TJetCursor(ATable, MakeRowId(-1, -1), MakeRowId(-2, -1)) {}

TJetCursor::TJetCursor(TJetTable* ATable, const TJetRowId& First, const TJetRowId& Last)
    : Table(ATable),
      RowState(ATable->CreateRowState()),
      FirstRowId(First),
      LastRowId(Last),
      CurrentRowId(First),
      PreviousRowId(First),
      CurrentPage(First.Page),
      PreviousPage(First.Page) {}

std::unique_ptr<TJetCursor> TJetCursor::CreateRange(TJetTable* ATable, const TJetRowId& First,
                                                    const TJetRowId& Last) {
  return std::make_unique<TJetCursor>(ATable, First, Last);
}

TJetCursor::~TJetCursor() = default;

void* TJetCursor::PrepareValueSearch(TJetColumn*, const TJetValue&) { return nullptr; }
void* TJetCursor::PrepareSetSearch(const TJetColumnSet*) { return nullptr; }
bool TJetCursor::ContinueSearch(TJetColumnMatcher, void*) { return true; }
bool TJetCursor::CheckKey(const TBytes&) { return false; }

TJetColumnMatcher TJetCursor::GetColumnMatcher() {
  return ColumnMatcher != jmDEFAULT ? ColumnMatcher : GetDefaultColumnMatcher();
}

void TJetCursor::Reset() {
  CurrentRowId = FirstRowId;
  PreviousRowId = FirstRowId;
  CurrentPage = FirstRowId.Page;
  PreviousPage = FirstRowId.Page;
  RowState->Reset();
}

TJetRowId TJetCursor::FindNextRowId(TJetRowState& State, const TJetRowId& From) {
  TJetUsageMap* Owned = Table->GetOwnedPages();
  TJetRowId Pos = From;
  // Each turn either moves to a higher row of the same page (at most the
  // page's row count) or to a higher page of the owned-pages map, so the
  // walk ends.
  for (;;) {
    TJetRowId Candidate = MakeRowId(Pos.Page, Pos.Row + 1);
    Table->PositionAtHeader(State, Candidate);
    TJetRowStatus S = State.RowStatus;
    if (S == jrINIT || S == jrINVALID_PAGE || S == jrINVALID_ROW) {
      PreviousPage = CurrentPage;
      if (CurrentPage != -2) {
        int32_t NextPage = Owned ? Owned->GetNextPage(CurrentPage, true) : -2;
        // A page at or below the current one would walk backwards.
        if (NextPage >= 0 && CurrentPage >= 0 && NextPage <= CurrentPage) NextPage = -2;
        CurrentPage = NextPage;
      }
      Pos = MakeRowId(CurrentPage, -1);
      Table->PositionAtHeader(State, Pos);
      if (State.RowStatus == jrINIT || State.RowStatus == jrINVALID_PAGE) return LastRowId;
      continue;
    }
    if (IsValidRowId(LastRowId) && LastRowId.IdType == jiNORMAL &&
        CompareRowIds(Candidate, LastRowId) > 0)
      return LastRowId;
    if (S == jrDELETED) {
      Pos = Candidate;
      continue;
    }
    return Candidate;
  }
}

bool TJetCursor::MoveNext() {
  RowState->Reset();
  PreviousRowId = CurrentRowId;
  CurrentRowId = FindNextRowId(*RowState, CurrentRowId);
  Table->PositionAtHeader(*RowState, CurrentRowId);
  return !SameRowId(CurrentRowId, LastRowId);
}

bool TJetCursor::Next() {
  if (SameRowId(CurrentRowId, LastRowId)) return false;
  return MoveNext();
}

std::unique_ptr<TJetRow> TJetCursor::GetCurrentRow(const TJetColumnSet* ColumnNames) {
  return Table->GetRow(*RowState, CurrentRowId, ColumnNames);
}

bool TJetCursor::FindNextRowByValue(TJetColumn* Column, const TJetValue& Value,
                                    TJetColumnMatcher Matcher, void* SearchAid) {
  while (Next()) {
    std::unique_ptr<TJetValue> RowValue = Table->GetColumnValue(*RowState, CurrentRowId, *Column);
    if (Table->TestCondition(Matcher, Column->Name, Value, *RowValue)) return true;
    if (!ContinueSearch(Matcher, SearchAid)) return false;
  }
  return false;
}

bool TJetCursor::FindNextRowBySet(const TJetColumnSet* Set, TJetColumnMatcher Matcher, void*) {
  while (Next())
    if (CurrentRowMatches(Set, Matcher)) return true;
  return false;
}

bool TJetCursor::CurrentRowMatches(const TJetColumnSet* Set, TJetColumnMatcher Matcher) {
  if (!Set || Set->GetCount() == 0) return true;
  std::unique_ptr<TJetRow> Row = GetCurrentRow(Set);
  const TJetValue NullValue;
  for (int32_t I = 0; I < Set->GetCount(); ++I) {
    const std::string& ColName = Set->GetName(I);
    const TJetValue* SearchValue = Set->PeekValue(I);
    if (!SearchValue) SearchValue = &NullValue;
    const TJetValue* RowValue = nullptr;
    int32_t At = Row->IndexOfName(ColName);
    if (At >= 0) RowValue = Row->PeekValue(At);
    if (!RowValue) RowValue = &NullValue;
    if (!Table->TestCondition(Matcher, ColName, *SearchValue, *RowValue)) return false;
  }
  return true;
}

void TJetCursor::RestorePosition(const TJetRowId& SavedCurrent, const TJetRowId& SavedPrevious) {
  if (SameRowId(CurrentRowId, SavedCurrent) && SameRowId(PreviousRowId, SavedPrevious)) return;
  PreviousRowId = CurrentRowId;
  CurrentRowId = SavedCurrent;
  // The page walk goes back with the row, so that a later move continues
  // after it rather than where the failed search stopped.
  PreviousPage = CurrentPage;
  CurrentPage = SavedCurrent.Page;
  RowState->Reset();
}

bool TJetCursor::SearchKeepingPosition(bool FromStart, const std::function<bool()>& Search) {
  const TJetRowId SavedCurrent = CurrentRowId;
  const TJetRowId SavedPrevious = PreviousRowId;
  bool Found = false;
  try {
    if (FromStart) Reset();
    Found = Search();
  } catch (...) {
    RestorePosition(SavedCurrent, SavedPrevious);
    throw;
  }
  if (!Found) RestorePosition(SavedCurrent, SavedPrevious);
  return Found;
}

bool TJetCursor::FindFirstRowByValue(TJetColumn* Column, const TJetValue& Value) {
  void* Aid = PrepareValueSearch(Column, Value);
  return SearchKeepingPosition(
      true, [&] { return FindNextRowByValue(Column, Value, GetColumnMatcher(), Aid); });
}

bool TJetCursor::FindFirstRow(const TJetColumnSet* Set) {
  // Every condition names a column of the table, whether or not a row is
  // ever tested against it.
  if (Set)
    for (int32_t I = 0; I < Set->GetCount(); ++I) Table->GetColumn(Set->GetName(I));
  void* Aid = PrepareSetSearch(Set);
  return SearchKeepingPosition(true,
                               [&] { return FindNextRowBySet(Set, GetColumnMatcher(), Aid); });
}

bool TJetCursor::FindNextRow(const TJetColumnSet* Set) {
  void* Aid = PrepareSetSearch(Set);
  return SearchKeepingPosition(false,
                               [&] { return FindNextRowBySet(Set, GetColumnMatcher(), Aid); });
}

}  // namespace ax
