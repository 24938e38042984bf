// The check a write makes of a data page before it uses it: the page must
// be a data page of the table (or, for long values, a sane data page) with
// a header that agrees with itself. A damaged page is refused, so that a
// write never adds to the damage or puts a row where no reader finds it.
#include <algorithm>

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
    throw EJetError("Database corrupted, data page %d of table \"%s\" %s", {PageNumber, Name, std::string(What)});
  };
  if (Page.GetBufferSize() < F.PageSize || Page.GetByteAt(0) != kDataPageType) Refuse("is not a data page");
  if (Owned && Page.GetIntAt(4) != DefinitionPage) Refuse("belongs to another table");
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
  for (int32_t I = 0; I < Count; ++I) {
    const int32_t Start =
        static_cast<uint16_t>(Page.GetShortAt(F.OffsetRowsStart + static_cast<int64_t>(I) * F.RowLocationSize)) &
        kRowOffsetMask;
    if (Start < TableEnd || Start > F.PageSize) Refuse("has a damaged row offset");
    Lowest = std::min(Lowest, Start);
  }
  const int32_t Free = Page.GetShortAt(F.OffsetFreeSpace);
  if (Free < 0 || Free > Lowest - TableEnd || Free < Lowest - TableEnd - kUncountedRoom)
    Refuse("has a damaged free space count");
}

}  // namespace ax
