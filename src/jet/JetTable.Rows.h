// State of row and page access: page holders (one page image reread only
// when another page is wanted or the table changed), the null mask of a row,
// a row's values with its row id, and where a table's row reader stands.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/CRTypes.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetConsts.h"
#include "jet/JetTable.Values.h"

namespace ax {

class TJetTable;
class TJetPageChannel;
class TJetColumn;

// One page image held for a user.
class TJetPageHolder : public TObject {
  AX_CLASS(TJetPageHolder, TObject)
 public:
  explicit TJetPageHolder(TJetTable* ATable = nullptr);

  // The holder's buffer, replaced by a page buffer when it is smaller than a page.
  TJetByteBuffer& GetBuffer(TJetPageChannel& Channel);
  // Loads Page unless the holder already holds it and the table has not
  // changed since; with Rewind a held page is rewound. A failed read leaves
  // the holder without a page.
  TJetByteBuffer& ReadPage(TJetPageChannel& Channel, int32_t Page, bool Rewind = false);
  TJetByteBuffer& Reload(TJetPageChannel& Channel) { return ReadPage(Channel, PageNumber, false); }
  // True when the buffer holds Page as ReadPage would give it, without reading.
  // Asked several times for every row written: defined inline in JetTable.h.
  inline bool Holds(const TJetPageChannel& Channel, int32_t Page) const;
  TJetByteBuffer& NewPage(TJetPageChannel& Channel);
  void Invalidate() noexcept { PageNumber = -1; }

  TJetTable* Table = nullptr;
  int32_t ModCount = 0;
  int32_t PageNumber = -1;
  // The channel's generation when the page was read: a rollback since
  // makes the held image stale.
  int32_t Generation = 0;
  // The channel's count of page writes when the buffer was last known to
  // be, byte for byte, the page the cache holds: no page written since, the
  // buffer may be written back as a whole.
  int64_t ChannelWrites = -1;
  std::unique_ptr<TJetByteBuffer> Buffer;
};

// The null bitmap of one row: bit n of the mask belongs to the column with
// column number n; a set bit means the column has a value (for a Yes/No
// column kept in the mask, the bit is the value).
class TJetNullMask : public TObject {
  AX_CLASS(TJetNullMask, TObject)
 public:
  explicit TJetNullMask(int32_t AColumnCount);
  // All null again for AColumnCount columns; the storage is kept.
  void Clear(int32_t AColumnCount);

  // Fills the mask from the buffer's position (fewer bytes when it has fewer).
  void Read(TJetByteBuffer& Buffer);
  // The mask of AColumnCount columns from its first Count bytes at P (the
  // bytes past them null): Clear and Read in one, without a byte-by-byte
  // read (every row read passes here).
  void Assign(int32_t AColumnCount, const uint8_t* P, int64_t Count);
  void Write(TJetByteBuffer& Buffer) const;
  bool IsNull(const TJetColumn& Column) const noexcept { return IsNullNumber(ColumnNumberOf(Column)); }
  bool IsNullNumber(int32_t ColumnNumber) const noexcept {
    // A column outside the mask (added after the row was written) is null.
    if (ColumnNumber < 0 || ColumnNumber >= ColumnCount) return true;
    return ((Bytes[static_cast<size_t>(ColumnNumber / 8)] >> (ColumnNumber % 8)) & 1) == 0;
  }
  void SetNotNull(const TJetColumn& Column) { SetNotNullNumber(ColumnNumberOf(Column)); }
  void SetNotNullNumber(int32_t ColumnNumber);

  int32_t ColumnCount = 0;
  int32_t ByteCount = 0;
  TBytes Bytes;

 private:
  static int32_t ColumnNumberOf(const TJetColumn& Column) noexcept;
};

// A row's bytes where they lie: Image[Start, End) of an image of Size bytes
// (a page, or a buffer holding a copy of the row at the page's offsets), in
// Order. Not owned: valid while the image is.
struct TJetRowImage {
  const uint8_t* Image = nullptr;
  int64_t Size = 0;
  int64_t Start = 0;
  int64_t End = 0;
  TJetByteOrder Order = DefaultByteOrder;
  // The row a buffer holds between its mark and its limit.
  static TJetRowImage Of(const TJetByteBuffer& B) noexcept {
    return {B.Data(), B.GetBufferSize(), B.MarkPos, B.Limit, B.ByteOrder};
  }
};

// A data page of a table that TJetTable::PeekCachedRow found in the page
// cache and checked (the table owns it, it is a data page, its row count),
// kept by a reader that asks for several rows of the page in turn: the
// next row of it is read from the image without the page looked up and
// checked again while the cache's change count stays as it was. Kept only
// within one walk of one table (Forget at its start).
class TJetCheckedPage {
 public:
  void Forget() noexcept { Image_ = nullptr; }

 private:
  friend class TJetTable;
  const void* Table_ = nullptr;
  const uint8_t* Image_ = nullptr;
  uint64_t Changes_ = 0;
  int32_t Page_ = -1;
  int32_t Rows_ = 0;
  // The page was given while the file was steady, as a page kept clean
  // (else as a page this connection changed, which stays in memory until
  // the cache changes): it serves while the file still is.
  bool Steady_ = false;
};

// A row's null mask read where the row holds it (TJetTable::StoredNullMask):
// Held is false for a row that cannot hold its column count and mask.
struct TJetStoredNullMask {
  bool Held = false;
  const uint8_t* Bytes = nullptr;
  int32_t ColumnCount = 0;
  bool IsNullNumber(int32_t ColumnNumber) const noexcept {
    // A column outside the mask (added after the row was written) is null.
    if (ColumnNumber < 0 || ColumnNumber >= ColumnCount) return true;
    return ((Bytes[ColumnNumber / 8] >> (ColumnNumber % 8)) & 1) == 0;
  }
};

// A row's values (owned) with its row id.
class TJetRow : public TJetColumnSet {
  AX_CLASS(TJetRow, TJetColumnSet)
 public:
  explicit TJetRow(const TJetRowId& ARowId = TJetRowId()) : TJetColumnSet(false), RowId(ARowId) {}
  TJetRowId RowId;
};

using TJetVarColumnOffsets = std::vector<int32_t>;

// Where a table's row reader stands.
class TJetRowState : public TObject {
  AX_CLASS(TJetRowState, TObject)
 public:
  explicit TJetRowState(TJetTable* ATable);
  ~TJetRowState() override;

  void Reset();
  // Positions on RowId; the header page's buffer, or nullptr when the page
  // or the row is not valid.
  TJetByteBuffer* SetHeaderRowId(const TJetRowId& RowId);
  // Moves to the overflow target of the current row; raises "Row is not an
  // overflow row" unless the row is one.
  TJetByteBuffer* SetOverflowRowId(const TJetRowId& RowId);
  TJetByteBuffer* ReloadHeaderPage();
  TJetByteBuffer* GetFinalBuffer();
  TJetRowId GetFinalRowId() const noexcept {
    return FinalRowId.Row != -1 ? FinalRowId : HeaderRowId;
  }
  // The cached null mask, read from Buffer on first use.
  TJetNullMask* GetNullMask(TJetByteBuffer& Buffer) {
    return HasNullMask ? NullMask.get() : ReadNullMask(Buffer);
  }

  bool IsValid() const noexcept { return RowStatus >= jrVALID; }
  bool IsPageValid() const noexcept { return RowStatus >= jrINVALID_ROW; }
  bool IsDeleted() const noexcept { return RowStatus == jrDELETED; }
  bool IsAtHeader() const noexcept { return HeaderStatus != jsINIT; }
  bool IsAtFinal() const noexcept { return HeaderStatus == jsAT_FINAL; }

  TJetTable* Table = nullptr;
  TJetRowStateStatus HeaderStatus = jsINIT;
  TJetRowStatus RowStatus = jrINIT;
  TJetRowId HeaderRowId;
  TJetRowId FinalRowId;
  std::unique_ptr<TJetPageHolder> HeaderPage;
  std::unique_ptr<TJetPageHolder> OverflowPage;
  int32_t RowsOnPage = 0;
  // The page whose ownership was checked and rows counted last, with its
  // row count: the next row of the same page, while the header page holder
  // keeps that image, is found without looking the page up again.
  int32_t CountedPage = -1;
  int32_t CountedRows = 0;
  TJetByteBuffer* FinalBuffer = nullptr;
  // The mask of the current row once read; the object stays from row to row
  // so that moving to the next row allocates nothing.
  std::unique_ptr<TJetNullMask> NullMask;
  bool HasNullMask = false;
  TJetVarColumnOffsets VarOffsets;
  // The bytes of the row last read, kept for the next row.
  std::unique_ptr<TJetByteBuffer> RowBytes;

 private:
  TJetNullMask* ReadNullMask(TJetByteBuffer& Buffer);
};

}  // namespace ax
