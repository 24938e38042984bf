// The checks a write makes before it uses a data page or builds a row: the
// page must be a data page of the table (or, for long values, a sane data
// page) with a header that agrees with itself, and the table's column
// layout must place every value where the row reader finds it. Damage is
// refused, so that a write never adds to it or stores what no reader finds.
#include <algorithm>
#include <utility>
#include <vector>

#include "jet/JetPageLayout.h"
#include "jet/JetTable.h"

namespace ax {

namespace {

// The most room between the offset table and the lowest row that a sound
// page leaves out of its free space: less than the smallest row and its
// offset entry.
constexpr int32_t kUncountedRoom = 4;

}  // namespace

void TJetTable::CheckPageForWrite(TJetByteBuffer& Page, int32_t PageNumber, bool Owned) {
  const TJetFormat& F = *Database->Format;
  auto Refuse = [&](const char* What) {
    throw EJetError("Database corrupted, data page %d of table \"%s\" %s", {PageNumber, NulEscaped(Name, '"'), std::string(What)});
  };
  if (Page.GetBufferSize() < F.PageSize || Page.GetByteAt(0) != kDataPageType) Refuse("is not a data page");
  if (Owned && Page.GetIntAt(kPageOwnerOffset) != DefinitionPage) Refuse("belongs to another table");
  const int32_t Count = Page.GetShortAt(F.OffsetRowCountOnPage);
  const int64_t TableEnd = F.OffsetRowsStart + static_cast<int64_t>(Count) * F.RowLocationSize;
  if (Count < 0 || Count > F.MaxRowsPerPage || TableEnd > F.PageSize) Refuse("has a damaged row count");
  // Rows lie between the offset table and the page end; the free space is
  // what lies between the table and the lowest row. A page that counts more
  // free space than there is would have a new row put over another; one
  // that counts less hides rows that a lowered row count left out of the
  // table, which a new row would overwrite. (A new Jet3 page is written with
  // 4 bytes less than its room.)
  int32_t Lowest = F.PageSize;
  // The table is read straight from the image, once it is known to lie
  // within it (a page's first write checks each of its rows' offsets).
  if (Count > 0 && (F.OffsetRowsStart < 0 || F.RowLocationSize < 2 || TableEnd > Page.GetBufferSize()))
    Refuse("has a damaged row count");
  const uint8_t* Table = Page.Data() + F.OffsetRowsStart;
  for (int32_t I = 0; I < Count; ++I) {
    const int32_t Start =
        static_cast<int32_t>(UnpackUnsigned(Table + static_cast<int64_t>(I) * F.RowLocationSize, 2, Page.ByteOrder)) &
        kRowOffsetMask;
    if (Start < TableEnd || Start > F.PageSize) Refuse("has a damaged row offset");
    Lowest = std::min(Lowest, Start);
  }
  const int32_t Free = Page.GetShortAt(F.OffsetFreeSpace);
  if (Free < 0 || Free > Lowest - TableEnd || Free < Lowest - TableEnd - kUncountedRoom)
    Refuse("has a damaged free space count");
}

bool TJetTable::ColumnsFitTheRow() const {
  const TJetFormat& F = *Database->Format;
  std::vector<std::pair<int32_t, int32_t>> Fixed;  // (start, end) of each fixed column
  for (TJetColumn* C : Columns->Items) {
    // A column's number is its bit of the row's null mask.
    if (C->ColumnNumber < 0 || C->ColumnNumber >= MaxColumnCount) return false;
    // A Yes/No column keeps its value in the null mask, not in the row.
    if (C->IsVariableLength || C->IsMaskBoolean()) continue;
    const int32_t Len = C->DataType->EffectiveLength(C->Length);
    if (C->FixedOffset < 0 || Len < 0 || C->FixedOffset + Len > F.MaxRowSize) return false;
    Fixed.emplace_back(C->FixedOffset, C->FixedOffset + Len);
  }
  // A value read from (or written into) one column must not be another's.
  std::sort(Fixed.begin(), Fixed.end());
  for (size_t I = 1; I < Fixed.size(); ++I)
    if (Fixed[I].first < Fixed[I - 1].second) return false;
  return true;
}

void TJetTable::CheckDefinitionForWrite() {
  if (DefinitionCheckedForWrite_) return;
  auto Refuse = [&](const TJetColumn& C) {
    throw EJetError("Database corrupted, column \"%s\" of table \"%s\" has a damaged layout", {NulEscaped(C.Name, '"'), NulEscaped(Name, '"')});
  };
  // Column numbers and fixed columns were checked when the definition was
  // read.
  std::vector<bool> VarUsed(static_cast<size_t>(std::max(VarColumnCount, 0)), false);
  for (TJetColumn* C : Columns->Items) {
    if (C->IsVariableLength) {
      // Each variable column has its own entry of the row's offset table.
      if (C->VarLenIndex < 0 || C->VarLenIndex >= VarColumnCount || VarUsed[static_cast<size_t>(C->VarLenIndex)])
        Refuse(*C);
      VarUsed[static_cast<size_t>(C->VarLenIndex)] = true;
    }
  }
  DefinitionCheckedForWrite_ = true;
}

}  // namespace ax
