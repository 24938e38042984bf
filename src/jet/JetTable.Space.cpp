// Space on data pages: where a new row goes on a page (a new slot, or the
// slot of a deleted row, the page's rows packed when that makes the room),
// and what becomes of a page once rows on it are deleted (it is listed as
// having room again, or, holding no row any more, it leaves the table and
// returns to the file's free pages).
#include <algorithm>
#include <cstring>
#include <vector>

#include "jet/JetDatabase.h"
#include "jet/JetPageLayout.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.h"

namespace ax {

namespace {

// Both flags: a deleted row. The deleted flag alone marks the data of a
// moved row, which its pointer row still refers to.
constexpr uint16_t kRowDead = kRowDeleted | kRowOverflow;

bool IsDeadEntry(uint16_t Entry) { return (Entry & kRowDead) == kRowDead; }

// The row-offset table of a data page as it stands.
struct TRowArea {
  int32_t Count = 0;
  // End of the offset table, and the start of the lowest row.
  int32_t TableEnd = 0;
  int32_t Low = 0;
  std::vector<uint16_t> Entries;
  std::vector<int32_t> Starts, Ends;
  // The rows lie in slot order from the page end down, each within the
  // page and above the offset table: only such a page is rearranged.
  bool Sound = true;
  int32_t DeadBytes = 0;
  int32_t FirstDead = -1;
  int32_t Live = 0;
};

// Without Rows, Entries, Starts and Ends stay empty (the counts are all
// that is asked).
TRowArea ReadRowArea(TJetByteBuffer& Page, const TJetFormat& F, bool Rows = true) {
  TRowArea A;
  int32_t Count = Page.GetShortAt(F.OffsetRowCountOnPage);
  if (Count < 0 || Count > F.MaxRowsPerPage) {
    A.Sound = false;
    Count = std::clamp(Count, 0, F.MaxRowsPerPage);
  }
  A.Count = Count;
  A.TableEnd = F.OffsetRowsStart + Count * F.RowLocationSize;
  // The offset table lies within the page: read it without a check per
  // entry.
  Page.CheckRange(F.OffsetRowsStart, static_cast<int64_t>(Count) * F.RowLocationSize);
  const uint8_t* const Table = Page.Data() + F.OffsetRowsStart;
  if (Rows) {
    A.Entries.reserve(static_cast<size_t>(Count));
    A.Starts.reserve(static_cast<size_t>(Count));
    A.Ends.reserve(static_cast<size_t>(Count));
  }
  int32_t End = F.PageSize;
  for (int32_t I = 0; I < Count; ++I) {
    const uint8_t* const At = Table + static_cast<size_t>(I) * static_cast<size_t>(F.RowLocationSize);
    const uint16_t Entry = static_cast<uint16_t>(At[0] | (At[1] << 8));
    const int32_t Start = Entry & kRowOffsetMask;
    if (Start < A.TableEnd || Start > End) A.Sound = false;
    if (Rows) {
      A.Entries.push_back(Entry);
      A.Starts.push_back(Start);
      A.Ends.push_back(End);
    }
    if (IsDeadEntry(Entry)) {
      if (A.FirstDead < 0) A.FirstDead = I;
      if (Start <= End) A.DeadBytes += End - Start;
    } else {
      ++A.Live;
    }
    End = std::min(End, Start);
  }
  A.Low = End;
  return A;
}

// The slot a row of RowSize bytes takes, -1 when the page cannot hold it;
// Pack tells whether the rows must be packed first. While the free space
// takes the row and its offset entry, it goes into a new slot as on any
// page; otherwise the bytes of deleted rows count too, and the row takes
// the first deleted row's slot (no new entry) or, without one, a new slot.
struct TRowPlace {
  int32_t Slot = -1;
  bool Pack = false;
};

TRowPlace ChooseRowPlace(TJetByteBuffer& Page, const TJetFormat& F, int32_t RowSize) {
  TRowPlace R;
  if (Page.GetBufferSize() < F.PageSize || Page.GetByteAt(0) != kDataPageType || RowSize < 0) return R;
  // A page whose row count is damaged is refused rather than passed over:
  // its rows are hidden from every reader, and a new row must not go on as
  // if they were not there.
  const int32_t Count = GetDataPageRowCount(Page, F);
  const int32_t Free = Page.GetShortAt(F.OffsetFreeSpace);
  if (Free >= RowSize + F.RowLocationSize && Count < F.MaxRowsPerPage) {
    R.Slot = Count;
    return R;
  }
  const TRowArea A = ReadRowArea(Page, F);
  if (!A.Sound) return R;
  const int32_t Room = A.Low - A.TableEnd + A.DeadBytes;
  if (A.FirstDead >= 0) {
    if (Room >= RowSize) R = {A.FirstDead, true};
  } else if (A.Count < F.MaxRowsPerPage && Room >= RowSize + F.RowLocationSize) {
    R = {A.Count, true};
  }
  return R;
}

}  // namespace

int32_t TJetTable::NextRowNumber(TJetByteBuffer& Page, int32_t RowSize) {
  return ChooseRowPlace(Page, *Database->Format, RowSize).Slot;
}

bool TJetTable::PageHasRoom(int32_t RowSize, TJetByteBuffer& Page) {
  return NextRowNumber(Page, RowSize) >= 0;
}

int32_t TJetTable::AddRowToPage(TJetByteBuffer& Page, int32_t RowSize, uint16_t Flags) {
  const TJetFormat& F = *Database->Format;
  const TRowPlace Place = ChooseRowPlace(Page, F, RowSize);
  if (Place.Slot < 0) throw EJetError("Row of %d bytes does not fit on its page", {RowSize});
  if (!Place.Pack) {
    const int32_t Free = Page.GetShortAt(F.OffsetFreeSpace);
    Page.PutShortAt(F.OffsetFreeSpace, Free - RowSize - F.RowLocationSize);
    const int32_t N = Place.Slot;
    Page.PutShortAt(F.OffsetRowCountOnPage, N + 1);
    const int32_t End =
        N == 0 ? F.PageSize
               : (static_cast<uint16_t>(Page.GetShortAt(F.OffsetRowsStart +
                                                        static_cast<int64_t>(N - 1) * F.RowLocationSize)) &
                  kRowOffsetMask);
    const int32_t Start = End - RowSize;
    if (Start < F.OffsetRowsStart + (N + 1) * F.RowLocationSize)
      throw EJetError("Row of %d bytes does not fit on its page", {RowSize});
    Page.PutShortAt(F.OffsetRowsStart + static_cast<int64_t>(N) * F.RowLocationSize,
                    static_cast<uint16_t>(Flags | Start));
    Page.SetPos(Start);
    return N;
  }
  PackRows(Page, Place.Slot, RowSize, Flags);
  return Place.Slot;
}

void TJetTable::PackRows(TJetByteBuffer& Page, int32_t Slot, int32_t RowSize, uint16_t Flags) {
  const TJetFormat& F = *Database->Format;
  const TRowArea A = ReadRowArea(Page, F);
  if (!A.Sound || Slot < 0 || Slot > A.Count || Slot >= F.MaxRowsPerPage ||
      (Slot < A.Count && !IsDeadEntry(A.Entries[static_cast<size_t>(Slot)])))
    throw EJetError("Row of %d bytes does not fit on its page", {RowSize});
  // Rows keep their numbers, which index entries and pointer rows refer
  // to: only their bytes move, each row still ending where the row before
  // it starts. Deleted rows keep their slots, with no bytes.
  const int32_t Count = std::max(A.Count, Slot + 1);
  const int32_t TableEnd = F.OffsetRowsStart + Count * F.RowLocationSize;
  const std::vector<uint8_t> Before(Page.Data(), Page.Data() + F.PageSize);
  int32_t Pos = F.PageSize;
  int32_t SlotStart = 0;
  for (int32_t I = 0; I < Count; ++I) {
    uint16_t Entry;
    int32_t Len = 0;
    if (I == Slot) {
      Entry = Flags;
      Len = RowSize;
    } else {
      Entry = A.Entries[static_cast<size_t>(I)];
      if (!IsDeadEntry(Entry)) Len = A.Ends[static_cast<size_t>(I)] - A.Starts[static_cast<size_t>(I)];
    }
    Pos -= Len;
    if (Pos < TableEnd) throw EJetError("Row of %d bytes does not fit on its page", {RowSize});
    if (I == Slot)
      std::memset(Page.Data() + Pos, 0, static_cast<size_t>(Len));
    else if (Len > 0)
      std::memcpy(Page.Data() + Pos, Before.data() + A.Starts[static_cast<size_t>(I)], static_cast<size_t>(Len));
    if (I == Slot) SlotStart = Pos;
    Page.PutShortAt(F.OffsetRowsStart + static_cast<int64_t>(I) * F.RowLocationSize,
                    static_cast<uint16_t>((Entry & ~kRowOffsetMask) | Pos));
  }
  // What deleted rows held is gone from the page.
  Page.ZeroFill(TableEnd, Pos);
  Page.PutShortAt(F.OffsetRowCountOnPage, Count);
  Page.PutShortAt(F.OffsetFreeSpace, Pos - TableEnd);
  Page.SetPos(SlotStart);
}

void TJetTable::ReleaseRowSpace(int32_t PageNumber, TJetByteBuffer* Written) {
  TJetPageChannel& Channel = *Database->PageChannel;
  std::unique_ptr<TJetByteBuffer> Read;
  struct TGiveBack {
    TJetDatabase& Db;
    std::unique_ptr<TJetByteBuffer>& Buffer;
    ~TGiveBack() {
      if (Buffer) Db.ReleaseBuffer(std::move(Buffer));
    }
  } GiveBack{*Database, Read};
  if (!Written) {
    Read = Database->AcquireBuffer();
    Channel.ReadPage(*Read, PageNumber);
  }
  TJetByteBuffer* const Page = Written ? Written : Read.get();
  const TJetFormat& F = *Database->Format;
  if (Page->GetBufferSize() < F.PageSize || Page->GetByteAt(0) != kDataPageType) return;
  const TRowArea A = ReadRowArea(*Page, F, false);
  if (!A.Sound) return;  // a damaged page is left as it is
  const bool LongValues = TJetColumn::IsLongValuePage(*Page);

  // The maps that list the page: the table's own for its data pages, the
  // columns' for long-value pages. A page that no map of this table lists
  // where it should is not this table's to give away.
  std::vector<std::pair<TJetUsageMap*, TJetUsageMap*>> Maps;
  bool AnyColumnMaps = false;
  if (LongValues) {
    for (TJetColumn* C : Columns->Items) {
      if (!C->LvOwnedPages || !C->LvOwnedPages->Database) continue;
      AnyColumnMaps = true;
      if (C->LvOwnedPages->ContainsPage(PageNumber)) Maps.emplace_back(C->LvOwnedPages.get(), C->LvFreeSpacePages.get());
    }
    // Columns with maps of their own list their pages there; without any
    // (older versions), long-value pages are in no map at all and are
    // found through the rows' definitions alone.
    if (AnyColumnMaps && Maps.empty()) return;
  } else {
    if (Page->GetIntAt(kPageOwnerOffset) != DefinitionPage || !OwnedPages || !OwnedPages->ContainsPage(PageNumber)) return;
    Maps.emplace_back(OwnedPages.get(), FreeSpacePages.get());
  }

  if (A.Live > 0) {
    // Rows remain: the page has room again for the rows to come.
    for (const auto& [Owned, Free] : Maps)
      if (Free && Free->Database && !Free->ContainsPage(PageNumber)) Free->UpdatePage(PageNumber, true, true);
    return;
  }
  // No row is left: the page leaves the table and becomes a free page of
  // the file, which the next allocation of any table or index may take.
  for (const auto& [Owned, Free] : Maps) {
    Owned->RemovePage(PageNumber, true);
    if (Free && Free->Database) Free->RemovePage(PageNumber, true);
  }
  for (TJetColumn* C : Columns->Items) {
    if (C->LvPage && C->LvPage->PageNumber == PageNumber) C->LvPage->Invalidate();
    if (C->LvNextPage && C->LvNextPage->PageNumber == PageNumber) C->LvNextPage->Invalidate();
  }
  if (DataPageHolder && DataPageHolder->PageNumber == PageNumber) DataPageHolder->Invalidate();
  Channel.FreePage(PageNumber);
  ModCount = ModCount >= 2147483647 ? 0 : ModCount + 1;
}

}  // namespace ax
