// Tables of an Access file: the table definition (TDEF) with its columns and
// usage maps, row reading from data pages (overflow rows included), tables
// without data access, linked tables in other files and stored queries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jet/JetByteBuffer.h"
#include "jet/JetConsts.h"
#include "jet/JetDataType.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.h"
#include "jet/JetPageLayout.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.Properties.h"
#include "jet/JetTable.Rows.h"
#include "jet/JetTable.Values.h"
#include "rtl/Variant.h"

namespace ax {

class TJetCursor;
class TJetIndexCursor;
class TJetTable;

// ---------------------------------------------------------------------------
// Relationships

// One relationship seen from one table: this table's index, the other
// table's index and a cursor over the other table in that index's order.
// Column i of one index pairs with column i of the other.
class TJetJoiner : public TObject {
  AX_CLASS(TJetJoiner, TObject)
 public:
  // Raises the errors of TJetIndex::GetReferencedIndex.
  explicit TJetJoiner(TJetIndex* AFromIndex);
  ~TJetJoiner() override;

  int32_t GetColumnCount() const;
  TJetColumn* GetColumn(int32_t I) const;
  // Whether the other table has a row whose ToIndex columns equal this
  // row's FromIndex columns (taken from Values by name).
  bool HasMatch(TJetColumnSet& Values);
  // The row ids of every such row, gathered before anything changes.
  std::vector<TJetRowId> FindAllMatches(TJetColumnSet& Values);
  // Whether some FromIndex column differs between the two row images.
  bool KeyChanged(TJetColumnSet& OldValues, TJetColumnSet& NewValues) const;

  TJetIndex* FromIndex = nullptr;
  TJetIndex* ToIndex = nullptr;
  std::unique_ptr<TJetIndexCursor> Cursor;

 private:
  std::unique_ptr<TJetColumnSet> SearchSet(TJetColumnSet& Values) const;
  // Calls Found with each matching row until it returns false.
  void ForEachMatch(TJetColumnSet& Values, const std::function<bool(const TJetRowId&)>& Found);
};

// The relationship checks and cascades of one table, run by its row writes
// before any index or row changes.
class TJetForeignKeyEnforcer : public TObject {
  AX_CLASS(TJetForeignKeyEnforcer, TObject)
 public:
  explicit TJetForeignKeyEnforcer(TJetTable* ATable);
  ~TJetForeignKeyEnforcer() override;

  // Values: the row's values under the column names.
  void AddRow(TJetColumnSet& Values);
  void UpdateRow(TJetColumnSet& OldValues, TJetColumnSet& NewValues);
  void DeleteRow(TJetColumnSet& Values);

  TJetTable* Table = nullptr;
  // Every column of every relationship index of the table, repeats included.
  std::vector<TJetColumn*> KeyColumns;
  std::vector<std::unique_ptr<TJetJoiner>> UpdateCascades;
  std::vector<std::unique_ptr<TJetJoiner>> UpdateChecks;
  std::vector<TJetJoiner*> DeleteChecks;
  std::vector<TJetJoiner*> DeleteCascades;
  std::vector<TJetJoiner*> NullCascades;
  std::vector<std::unique_ptr<TJetJoiner>> References;

 private:
  void InitJoiners();
  void CheckReferenceExists(TJetJoiner& Joiner, TJetColumnSet& Values, bool IsUpdate);
  void CheckNotReferenced(TJetJoiner& Joiner, TJetColumnSet& Values, bool IsUpdate);
  // Rewrites the matching rows of the other table: their ToIndex columns
  // get the new key (SetNull false) or null (SetNull true).
  void CascadeChange(TJetJoiner& Joiner, TJetColumnSet& OldValues, TJetColumnSet* NewValues);
  bool Initialized_ = false;
};

// A stored number an in-place update compares as a number: a whole one,
// a floating one, or none (the column's value is compared as a value).
enum TNumberKind : uint8_t { nkNone, nkInteger, nkFloat };
struct TStoredNumber {
  TNumberKind Kind = nkNone;
  int64_t Integer = 0;
  double Float = 0;
};

// One table of a database, built from its TDEF pages. Created by the
// database's catalog through Create; the database's table cache owns it.
class TJetTable : public TObject {
  AX_CLASS(TJetTable, TObject)
 public:
  TJetTable() = default;
  ~TJetTable() override;

  // Builds the table from Buffer, which holds its first TDEF page. Reading
  // continuation pages may replace Buffer by a larger one (the caller keeps
  // owning whatever Buffer holds afterwards).
  static std::unique_ptr<TJetTable> Create(TJetDatabase* ADatabase,
                                           std::unique_ptr<TJetByteBuffer>& Buffer,
                                           int32_t ADefinitionPage, const std::string& AName,
                                           int64_t ACatalogFlags);

  // Constructor body: stores the four values, ModCount 0.
  virtual void Init(TJetDatabase* ADatabase, const std::string& AName, int32_t ADefinitionPage,
                    int64_t ACatalogFlags);
  // Does nothing for a table of this file; a linked table opens its target.
  virtual void Connect() {}
  // Drops the definition and reads it again from Buffer (after a rollback).
  virtual void Reload(std::unique_ptr<TJetByteBuffer>& Buffer);

  virtual TJetColumns* GetColumns() { return Columns.get(); }
  virtual TJetColumns* GetDisplayColumns() { return DisplayColumns.get(); }
  virtual TJetUsageMap* GetOwnedPages() { return OwnedPages.get(); }
  virtual int32_t GetDefinitionPage() { return DefinitionPage; }
  virtual uint8_t GetTableType() { return TableType; }
  virtual int32_t GetModCount() { return ModCount; }
  virtual std::unique_ptr<TJetRowState> CreateRowState();
  // The row at RowId with the columns named in Columns (nullptr or empty:
  // all), in display order; the caller owns the row.
  virtual std::unique_ptr<TJetRow> GetRow(TJetRowState& RowState, const TJetRowId& RowId,
                                          const TJetColumnSet* ColumnNames);
  // The table whose pages hold the rows (the other file's table for a
  // linked table): row bytes and column values are read through it.
  virtual TJetTable& RowReader() { return *this; }
  // A number no other reading of a table definition in the process has
  // (0 before the first): what is planned from the columns of one reading
  // is known stale by it, though a reading again keeps the table's address.
  uint64_t DefinitionId() const { return DefinitionId_; }
  // The bytes of the row at RowId in the state's row buffer (valid until the
  // state moves); raises as GetRow does for an invalid or deleted row.
  TJetByteBuffer& ReadRowBytes(TJetRowState& RowState, const TJetRowId& RowId);
  virtual int32_t GetColumnCount();
  // Raises "Column with name \"%s\" does not exist in this table".
  virtual TJetColumn* GetColumn(const std::string& AName);
  virtual bool TestCondition(TJetColumnMatcher Matcher, const std::string& ColumnName,
                             const TJetValue& SearchValue, const TJetValue& RowValue);

  // The value last generated for a tracked auto-number column, or Null.
  Variant GetLastAutoNumber(const std::string& ColumnName) const;

  // Indexes: the physical indexes in TDEF order and the logical indexes
  // sorted by index number.
  virtual std::vector<std::unique_ptr<TJetIndex>>& GetIndexes() { return Indexes; }
  virtual TJetIndex* GetPrimaryKey();
  virtual TJetIndex* FindIndexByColumns(const std::vector<std::string>& Names,
                                        TJetIndexFeature Feature);
  virtual bool IsKeyColumn(TJetColumn* Column, bool PrimaryKeyOnly);
  std::vector<std::unique_ptr<TJetIndexData>> IndexDatas;
  std::vector<std::unique_ptr<TJetIndex>> Indexes;

  // Row reading building blocks.
  // Positions RowState on the header entry of RowId and sets its status.
  void PositionAtHeader(TJetRowState& RowState, const TJetRowId& RowId);
  // A copy of the page of the row's data (overflow pointers followed),
  // positioned and marked at the row start with Limit at the row end;
  // nullptr when the row is invalid or deleted.
  std::unique_ptr<TJetByteBuffer> PositionAtRowData(TJetRowState& RowState,
                                                    const TJetRowId& RowId);
  // The same bytes in the row state's own buffer, reused from row to row
  // (valid until the state moves on); nullptr when the row is invalid or
  // deleted.
  TJetByteBuffer* PositionAtRowBytes(TJetRowState& RowState, const TJetRowId& RowId);
  // PositionAtRowBytes for a reader, without the page copied into the
  // state's page holder: a plain row (neither deleted nor moved) on a page
  // the page cache holds, while the holder holds another page, has its own
  // bytes copied from the cached image. nullptr when the row takes the usual
  // road (the holder's page, a page read from the file, a row that is not
  // plain, a page the table does not own).
  TJetByteBuffer* ReadCachedRowBytes(TJetRowState& RowState, const TJetRowId& RowId);
  // The same row where it lies on the cached page, nothing copied and the
  // state left as it stands: false where ReadCachedRowBytes gives nullptr.
  // The image is valid until the page cache next reads or drops a page.
  // Kept: the page the reader's row before was found on, used in place of
  // a look-up while the cache is unchanged, and set to the page found.
  [[gnu::always_inline]] bool PeekCachedRow(const TJetRowState& RowState, const TJetRowId& RowId,
                                            TJetRowImage& Row, TJetCheckedPage* Kept = nullptr) {
    // The kept page while the cache is unchanged, without a look-up (a row
    // of the holder's page goes the checked road, which leaves it there).
    if (Kept && Kept->Image_ && Kept->Page_ == RowId.Page && Kept->Table_ == this &&
        RowId.Page != RowState.CountedPage &&
        Kept->Changes_ == Database->PageChannel->Cache->GetChanges() &&
        (!Kept->Steady_ || Database->FileIsSteady()))
      return RowOnCheckedPage(Kept->Image_, Kept->Rows_, RowId, Row);
    return LookUpCachedRow(RowState, RowId, Row, Kept);
  }
  // The row on the page the state's holder holds, where it lies: that page
  // was checked and its rows counted when the holder read it, and stays so
  // while the holder keeps that image. False where the holder holds another
  // page or an older image, or where RowOnCheckedPage refuses the row. The
  // image is valid until the holder reads another page.
  [[gnu::always_inline]] bool PeekHeldRow(const TJetRowState& RowState, const TJetRowId& RowId,
                                          TJetRowImage& Row) const {
    if (RowId.Page < 0 || RowId.Page != RowState.CountedPage ||
        !RowState.HeaderPage->Holds(*Database->PageChannel, RowId.Page))
      return false;
    return RowOnCheckedPage(RowState.HeaderPage->Buffer->Data(), RowState.CountedRows, RowId, Row);
  }
  // PeekCachedRow with the page looked up in the cache and checked.
  bool LookUpCachedRow(const TJetRowState& RowState, const TJetRowId& RowId, TJetRowImage& Row,
                       TJetCheckedPage* Kept);
  // Row RowId of a checked data page's Image holding Count rows, where it
  // lies: false for a deleted or moved row, or bounds the usual road
  // refuses (it reports them).
  [[gnu::always_inline]] bool RowOnCheckedPage(const uint8_t* Image, int32_t Count, const TJetRowId& RowId,
                                               TJetRowImage& Row) const {
    const TJetFormat& F = *Database->Format;
    if (RowId.Row < 0 || RowId.Row >= Count) return false;
    // The row's flags are read before its bounds: a deleted or moved row goes
    // the usual road, which reports it as such even where its bounds are
    // damaged too.
    const int64_t EntryPos = F.OffsetRowsStart + int64_t(RowId.Row) * F.RowLocationSize;
    if (EntryPos < 0 || EntryPos + 2 > F.PageSize) return false;
    const auto Own = static_cast<uint16_t>(UnpackUnsigned(Image + EntryPos, 2, DefaultByteOrder));
    if (Own & (kRowDeleted | kRowOverflow)) return false;
    // The bounds are read here as GetDataPageRowBounds reads them (the row
    // ends where the row before it starts, the first at the page's end);
    // bounds it refuses go the usual road, which reports them.
    const int32_t Start = Own & kRowOffsetMask;
    int32_t End = F.PageSize;
    if (RowId.Row > 0) {
      const int64_t Before = EntryPos - F.RowLocationSize;
      if (Before < 0) return false;
      End = static_cast<uint16_t>(UnpackUnsigned(Image + Before, 2, DefaultByteOrder)) & kRowOffsetMask;
    }
    const int64_t TableEnd = F.OffsetRowsStart + int64_t(Count) * F.RowLocationSize;
    if (Start < TableEnd || Start > End || End > F.PageSize) return false;
    Row = {Image, F.PageSize, Start, End, DefaultByteOrder};
    return true;
  }
  // Asks the processor to fetch the row-offset entry of a row on a page the
  // page cache holds, for a reader that knows which rows it reads next.
  void PrefetchRow(const TJetRowId& RowId) const;
  // The steps before and after it, for rows further and nearer ahead: the
  // page cache's entry of the row's page, and the first bytes of the row
  // where its offset entry (fetched by PrefetchRow) places them.
  void PrefetchRowPage(const TJetRowId& RowId) const;
  // Fetches where the cache looks for the row's page, before PrefetchRowPage.
  void PrefetchRowPlace(const TJetRowId& RowId) const;
  void PrefetchRowBytes(const TJetRowId& RowId) const;
  // The page holding the row's data (overflow pointers followed) and the
  // row's bounds on it; nullptr when the row is invalid or deleted.
  TJetByteBuffer* LocateRowData(TJetRowState& RowState, const TJetRowId& RowId, int32_t& Start,
                                int32_t& End);
  // Start and end offsets of row Row of a data page; raise EJetError when
  // the row or its offsets lie outside the page.
  int32_t RowStart(TJetByteBuffer& Page, int32_t Row);
  int32_t RowEnd(TJetByteBuffer& Page, int32_t Row);
  // Row count of a data page (0 when the page is not a data page).
  int32_t GetPageRowCount(TJetByteBuffer& Page);
  // The null mask of the row in Buffer (mark at the row start, limit at its end).
  std::unique_ptr<TJetNullMask> ReadNullMask(TJetByteBuffer& Buffer);
  // The same into Mask, whose storage is reused.
  void ReadNullMaskInto(TJetByteBuffer& Buffer, TJetNullMask& Mask);
  // The null mask of the row in Buffer where the row holds it (the column
  // count at the row's start, the mask's bytes at its end), as
  // ReadNullMaskInto finds it, read in place: no mask is built.
  TJetStoredNullMask StoredNullMask(const TJetByteBuffer& Buffer) const noexcept {
    return StoredNullMask(TJetRowImage::Of(Buffer));
  }
  // The same of a row where it lies (a copy in a buffer or a cached page).
  [[gnu::always_inline]] TJetStoredNullMask StoredNullMask(const TJetRowImage& Row) const noexcept {
    TJetStoredNullMask Mask;
    const int64_t Start = Row.Start;
    const int64_t End = Row.End;
    const int32_t CountSize = Database->Format->RowColumnCountSize;
    if ((CountSize != 1 && CountSize != 2) || Start < 0 || End > Row.Size || End - Start < CountSize)
      return Mask;
    const uint8_t* P = Row.Image + Start;
    const int32_t Count = CountSize == 1                  ? P[0]
                          : Row.Order == joLITTLE_ENDIAN ? P[0] | P[1] << 8
                                                         : P[1] | P[0] << 8;
    const int64_t MaskLen = (Count + 7) / 8;
    if (End - Start - CountSize < MaskLen) return Mask;
    Mask.Held = true;
    Mask.Bytes = Row.Image + End - MaskLen;
    Mask.ColumnCount = Count;
    return Mask;
  }
  // Decodes one column of the row in Buffer.
  std::unique_ptr<TJetValue> ReadColumnValue(TJetByteBuffer& Buffer, TJetColumn& Column,
                                             TJetRowState& RowState);
  // The same into Out; false (Out untouched) when the column has no value
  // in the row.
  bool ReadColumnValueInto(TJetByteBuffer& Buffer, TJetColumn& Column, TJetRowState& RowState,
                           TJetValue& Out);
  // The same handed to Out in the value's own type, decoded from the row's
  // bytes where they lie; false (Out not called) when the column has no
  // value in the row.
  bool ReadColumnValueTo(TJetByteBuffer& Buffer, TJetColumn& Column, TJetRowState& RowState,
                         TJetValueSink& Out);
  // The stored bytes of one column of the row in Buffer (for a long value,
  // its definition); false when the column is null, absent from the row or
  // a Yes/No column (whose value is its null bit).
  bool ReadColumnBytes(TJetByteBuffer& Buffer, TJetColumn& Column, TJetRowState& RowState,
                       TBytes& Bytes);
  // The same bytes as a view into Buffer, valid until Buffer changes.
  bool ReadColumnView(TJetByteBuffer& Buffer, TJetColumn& Column, TJetRowState& RowState,
                      TByteView& Bytes);
  // The bytes of the variable-length column Column of the row in Buffer,
  // whose mask Mask holds: true with Null set where the column has no value
  // in the row, else with Bytes its bytes (as ReadColumnView gives them);
  // false where the row's offsets are not sound, which ReadColumnView then
  // names. It reads the one column's offsets only, and keeps no state.
  bool VariableColumnView(const TJetByteBuffer& Buffer, const TJetColumn& Column,
                          const TJetStoredNullMask& Mask, bool& Null, TByteView& Bytes) const {
    return VariableColumnView(TJetRowImage::Of(Buffer), Column, Mask, Null, Bytes);
  }
  bool VariableColumnView(const TJetRowImage& Row, const TJetColumn& Column,
                          const TJetStoredNullMask& Mask, bool& Null, TByteView& Bytes) const;
  // The value of one column of a row (used by the table cursor's searches).
  virtual std::unique_ptr<TJetValue> GetColumnValue(TJetRowState& RowState,
                                                    const TJetRowId& RowId, TJetColumn& Column);
  void CheckRowId(const TJetRowId& RowId) const;
  void CheckRowStatus(const TJetRowState& RowState) const;

  // ---- Row writing ----
  // A row add, update or delete runs in the database's update: one begun
  // here (and committed or rolled back here) when none is open. Values are
  // positional: entry i belongs to column i of GetColumns.
  virtual TJetRowId AddRow(TJetColumnSet& Values);
  virtual void UpdateRow(const TJetRowId& RowId, TJetColumnSet& Values);
  // Whether the last UpdateRow of this table wrote the row in place and
  // left every entry of its Values as it was given (the kept marks too),
  // with the definition read since: a caller handing the same set again
  // need set only the entries it sets. False after any other update, one
  // that failed, once the definition is read again, and on a table that
  // hands its rows to another (a linked table).
  bool UpdatedInPlace() const noexcept { return UpdatedInPlace_; }
  // Set is handed to the next UpdateRow again, after an UpdatedInPlace one,
  // with every entry untouched but those of the columns Refilled (indexes
  // in GetColumns): only these are told again, kept or set. The next
  // UpdateRow takes the note back, whatever it does.
  struct TKeptNote {
    const TJetColumnSet* Set = nullptr;
    const std::vector<int32_t>* Refilled = nullptr;
  };
  void NoteKeptAsBefore(const TKeptNote& Note) noexcept { KeptAsBefore_ = Note; }
  // Deleting a deleted row does nothing.
  virtual void DeleteRow(const TJetRowId& RowId);

  // A copy of Values with one entry per column (the missing ones null and
  // unnamed).
  std::unique_ptr<TJetColumnSet> ExpandColumnSet(TJetColumnSet& Values);
  // The row image of Values, at least MinSize bytes long (positioned at 0,
  // Limit = its length). Long values are stored on their pages on the way.
  // Kept, when given, holds by column index the stored bytes of values that
  // stay as they are: the definitions of long values, a fixed-size value's
  // own bytes (empty entries are encoded from Values).
  std::unique_ptr<TJetByteBuffer> BuildRowImage(TJetColumnSet& Values, int32_t MinSize,
                                                const std::vector<TBytes>* Kept = nullptr);
  // Refuses a row whose values do not fit in one: Size is the row's length
  // up to the variable column Last, to which the later values are added.
  [[noreturn]] void RefuseRowSize(TJetColumnSet& Values, const TJetColumn* Last, int32_t Size);
  // Called by a column before it stores a long value in LVAL rows: the
  // indexes of a row being added are asked first whether they take its
  // keys, so that a row they refuse (a key another row holds, a null key)
  // has written nothing, and skipping it leaves the file as it was.
  void BeforeLongValueRows();
  // Flags the slot of a row on its data page as deleted.
  void MarkRowSlotDeleted(const TJetRowId& Id);

  // Page choice: the last owned page that the free-space map also lists
  // and that is a data page, loaded into Holder; nullptr when none.
  TJetByteBuffer* FindPageWithSpace(TJetUsageMap* Owned, TJetUsageMap* Free,
                                    TJetPageHolder& Holder);
  // A page with room for RowSize bytes: PageBuffer (page PageNumber) when
  // given, else the table's candidate page; a page without room leaves the
  // free-space map and a new data page is taken (held in DataPageHolder).
  TJetByteBuffer& GetPageForRow(int32_t RowSize, TJetByteBuffer* PageBuffer, int32_t PageNumber);
  TJetByteBuffer& NewDataPage();
  // Whether a row of RowSize bytes fits on the data page: in its free
  // space, or in the room the page's deleted rows leave once packed.
  bool PageHasRoom(int32_t RowSize, TJetByteBuffer& Page);
  // The row number AddRowToPage gives a row of RowSize bytes on the page as
  // it is now; -1 when it does not fit.
  int32_t NextRowNumber(TJetByteBuffer& Page, int32_t RowSize);
  // Reserves a row of RowSize bytes: a new slot below the page's rows, or
  // the slot of a deleted row (the rows packed towards the page end, each
  // keeping its number); returns its row number and leaves the buffer at
  // its start, the row's bytes zero when the rows were packed.
  int32_t AddRowToPage(TJetByteBuffer& Page, int32_t RowSize, uint16_t Flags);
  // After rows of a page were flagged deleted: a page with rows left is
  // listed in its free-space map again; a page with none leaves the maps of
  // the table (or of its long-value columns) and is freed in the file.
  // Written, when given, is the page as just written (not read again).
  void ReleaseRowSpace(int32_t PageNumber, TJetByteBuffer* Written = nullptr);
  // Refuses, before a write uses it, a page whose header is out of bounds
  // (its type, row count, free space or a row offset) or, with Owned, that
  // names another table's definition as its owner: a write on a damaged
  // page would make the damage worse. "Database corrupted, ..." (EJetError).
  void CheckPageForWrite(TJetByteBuffer& Page, int32_t PageNumber, bool Owned);
  // Refuses ("Database corrupted, ...") a row image of a table whose column
  // layout is damaged: a variable column without its own offset entry.
  void CheckDefinitionForWrite();
  // Every column number names a bit of the row's null mask, and every fixed
  // column lies inside the largest row and over no other one's bytes (a
  // Yes/No column has none: its value is its null-mask bit).
  bool ColumnsFitTheRow() const;
  // The check of the page of a row's header and of the page of its data.
  void CheckRowPagesForWrite(const TJetRowId& Header, const TJetRowId& Data);
  void WriteDataPage(TJetByteBuffer& Page, int32_t PageNumber);
  // WriteDataPage of a page image that differs from the cached one only in
  // bytes [Start, End) (TJetPageChannel::WritePageRange); End < 0 writes
  // the whole page.
  void WriteDataPageRange(TJetByteBuffer& Page, int32_t PageNumber, int32_t Start, int32_t End);
  // After a row write: the row count changes by Delta, and the counts of
  // the definition (row count, auto-number counters, index counts) are due
  // in the first TDEF page. They are written there once, when the update
  // commits or opens a savepoint (TJetDatabase::WriteDefinitionCounts),
  // not after every row: between those points nothing reads that page.
  void WriteDefinitionCounts(int32_t Delta);
  // Writes the counts a row write left due into the first TDEF page.
  void StoreDefinitionCounts();
  bool DefinitionCountsDue() const noexcept { return DefinitionCountsDue_; }
  // The due counts are dropped: the table was read again from its pages.
  void ForgetDefinitionCounts() noexcept { DefinitionCountsDue_ = false; }

  // Auto numbers.
  std::unique_ptr<TJetValue> NextAutoNumber(TJetColumn& Column);
  // The Long counter the next number counts on from: AutoNumber, unless it
  // is below zero, which no write leaves (every number handed out is above
  // 0) and a damaged or hand-made definition may hold: then the highest
  // number the rows' Long auto-number columns hold, or 0 when none is
  // higher, so that the next number is above 0 and above every stored key.
  int32_t AutoNumberBase();
  // The Long counter a generated number counts on from: AutoNumberBase, or
  // the highest key a unique index led by a Long auto-number column holds
  // when that is higher. A repair or another program may leave the counter
  // at 0 or above yet below the stored keys; counting on from it would hand
  // out keys those indexes refuse, one failed add after another. The
  // indexes are read once after the definition is read (their last leaf
  // entry, no scan): every number handed out or given afterwards moves the
  // counter on, so that it stays above what they held.
  int32_t GeneratedNumberBase();
  void CheckAutoNumber(TJetColumn& Column, const TJetValue& Value);
  void RecordLastAutoNumber(TJetColumn& Column, const TJetValue& Value);
  // RecordLastAutoNumber of a Long column's number, without a cell for it.
  void RecordLastLongAutoNumber(TJetColumn& Column, int32_t Number);
  // The position of Column among TrackedAutoNumberColumns; -1 when not there.
  int32_t TrackedAutoNumberIndex(const TJetColumn& Column) const;
  // Calculated columns and defaults go through the expression evaluator.
  // A column whose entry of Kept is set keeps the value its entry holds.
  void ComputeCalculatedColumns(TJetColumnSet& Values, const std::vector<uint8_t>* Kept = nullptr);
  // Parses each calculated column's expression once (with the names of the
  // columns it reads) and sorts the columns after those they read.
  void PrepareCalculatedColumns();
  // Per column of an update: set for a calculated column that keeps its
  // stored value, because every column its expression reads (directly or
  // through other calculated columns) keeps its own. Old holds the stored
  // values, New the values given, Left the columns the update leaves alone.
  std::vector<uint8_t> UnchangedCalculatedColumns(const TJetColumnSet& Old, const TJetColumnSet& New,
                                                  const std::vector<bool>& Left);
  void ApplyDefaultValue(TJetColumn& Column, TJetColumnSet& Values);
  // The tree of a stored expression (one leading "=" dropped), normalised;
  // the column names it refers to are added to Names when given.
  static std::unique_ptr<TJetExpression> ParseCalcExpression(const std::string& Text,
                                                             TStringList* Names);
  std::unique_ptr<TJetExpressionCalculator> Calculator;
  void CheckRequiredValues(TJetColumnSet& Values);
  // A Yes/No column's value lives in the row's null mask, which holds no
  // null: a null given (or left out) is stored as No, and is set to No here
  // so that the change test and the index keys see what the row stores.
  void StoreNullYesNoAsNo(TJetColumnSet& Values);

  // The relationship checks and cascades (made on first need).
  TJetForeignKeyEnforcer& GetForeignKeyEnforcer();
  // Whether a row update that changes Column, or a row delete, may change
  // rows of other tables: a relationship from a key of this table cascades
  // the new key (an update), or the delete or nulls (a delete), to the rows
  // that refer to it.
  bool CascadesUpdateOf(const TJetColumn& Column);
  bool CascadesDelete();
  std::unique_ptr<TJetForeignKeyEnforcer> ForeignKeyEnforcer;

  // The page holder of the data page rows are added to, and the TDEF page's.
  std::unique_ptr<TJetPageHolder> DataPageHolder;
  std::unique_ptr<TJetPageHolder> DefinitionHolder;

  // Reads a column or index name at the buffer's position (length, then
  // text). Whole, when given, tells whether the text read is the whole
  // stored name (false for a UTF-16 name holding half a surrogate pair
  // or an odd number of bytes).
  std::string ReadName(TJetByteBuffer& Buffer, bool* Whole = nullptr);

  TJetDatabase* Database = nullptr;
  std::string Name;
  int64_t CatalogFlags = 0;
  int32_t DefinitionPage = 0;
  int32_t RowCount = 0;
  int32_t AutoNumber = 0;
  int32_t ComplexAutoNumber = 0;
  int32_t LogicalIndexCount = 0;
  int32_t RealIndexCount = 0;
  int32_t ModCount = 0;
  uint8_t TableType = 0;
  int32_t MaxColumnCount = 0;
  int32_t VarColumnCount = 0;
  std::unique_ptr<TJetUsageMap> OwnedPages;
  std::unique_ptr<TJetUsageMap> FreeSpacePages;
  std::unique_ptr<TJetColumns> Columns;           // column-number order; owns the columns
  std::unique_ptr<TJetColumns> VarColumns;        // variable-length columns
  std::unique_ptr<TJetColumns> AutoNumberColumns;
  std::unique_ptr<TJetColumns> DisplayColumns;    // descriptor order
  std::unique_ptr<TJetColumns> CalculatedColumns;
  std::unique_ptr<TJetPropertyMaps> PropertyMaps;
  std::unique_ptr<TJetColumns> TrackedAutoNumberColumns;
  std::vector<Variant> LastAutoNumbers;

 protected:
  // Frees every definition object.
  void FreeDefinition();
  void ReadDefinition(std::unique_ptr<TJetByteBuffer>& Buffer);

 private:
  uint64_t DefinitionId_ = 0;
  // Row writing steps.
  // PageChosen is called once the row's data page is chosen (and written
  // when it is new), before anything of the row itself is written, with the
  // channel's write count from before the choice.
  TJetRowId AddRowInUpdate(TJetColumnSet& Values, const std::function<void(int64_t)>& PageChosen);
  void UpdateRowInUpdate(const TJetRowId& RowId, TJetColumnSet& Values);
  // An update that sets only fixed-length columns that no index,
  // relationship or calculated column reads, each from a value to a value
  // (a null on neither side), writes their new bytes over the row's own:
  // the row keeps its length, its null mask and every other byte. Data is
  // the row's bytes as positioned by State (OldStart, OldSize: their place
  // on the page). False, with nothing done, for any other update.
  bool UpdateFixedColumnsInPlace(const TJetRowId& RowId, TJetColumnSet& Given,
                                 TJetByteBuffer& Data, TJetRowState& State, int32_t OldStart,
                                 int32_t OldSize, const TJetRowId& DataRowId,
                                 const TJetByteBuffer* LocatedIn, int64_t LocatedAt,
                                 const TKeptNote& KeptAsBefore);
  // Whether the row in Data holds in column C (a Decimal, Single or Double)
  // a zero that an earlier version stored with its sign ("-0"); Stored
  // receives its bytes.
  bool HoldsSignedZero(TJetByteBuffer& Data, TJetColumn& C, TJetRowState& State, TByteView& Stored);
  void DeleteRowInUpdate(const TJetRowId& RowId);
  // A row's complex values (attachments, multiple values, version history)
  // are rows of a hidden flat table, one per value, keyed by the complex id
  // the row holds in the column. DeleteComplexValues deletes them (their
  // long values and index entries with them) for every complex column of
  // the row Data holds, and answers whether it deleted any.
  struct TComplexValueRows {
    TJetTable* Flat = nullptr;
    std::vector<TJetRowId> Rows;
  };
  TComplexValueRows FindComplexValueRows(TJetColumn& Column, int32_t OwnerId);
  bool DeleteComplexValues(TJetByteBuffer& Data, TJetRowState& State);
  // Refuses row writes that would leave an index without the row.
  void CheckIndexesWritable();
  // Writes an updated row image: in place when it fits the old size, else
  // moved to a page with room, the header row pointing to it. The holder of
  // the write state whose image took the row in place and was written (it
  // holds the page as written), or nullptr. LocatedIn and LocatedAt: the
  // page image OldStart and OldSize were read from and the channel's write
  // count then (nullptr: the place is looked up again on the page).
  TJetPageHolder* WriteUpdatedRow(const TJetRowId& RowId, TJetByteBuffer& RowImage, int32_t Len,
                                  int32_t OldStart, int32_t OldSize, const TJetRowId& DataRowId,
                                  const TJetByteBuffer* LocatedIn = nullptr, int64_t LocatedAt = -1);
  // The holder of the write state that holds PageNumber as the cache has it.
  TJetPageHolder* HeldWritePage(int32_t PageNumber) const;
  // Lays the rows of the page out again from its end, dropping the bytes
  // of deleted rows, with Slot (a deleted row's slot or the next new one)
  // holding RowSize zero bytes under Flags.
  void PackRows(TJetByteBuffer& Page, int32_t Slot, int32_t RowSize, uint16_t Flags);
  void WriteJet3VarOffsets(TJetByteBuffer& Image, const std::vector<int32_t>& Offsets,
                           int32_t DataEnd, int32_t MinSize, const TJetNullMask& Mask);
  TJetRowState& WriteState();

  std::unique_ptr<TJetRowState> WriteState_;
  // The keys (a named view of the values) of the row an add is building
  // the image of, until BeforeLongValueRows has checked them; nullptr
  // otherwise.
  TJetColumnSet* KeysToCheck_ = nullptr;
  // The image in DataPageHolder that an add last wrote (page, change count,
  // channel generation): an add that finds it unchanged needs no new check
  // of the page, whose layout the add itself kept sound.
  struct TWrittenImage {
    int32_t Page = -1;
    int32_t ModCount = 0;
    int32_t Generation = 0;
  };
  TWrittenImage AddedImage_;
  bool IsAddedImage(const TJetByteBuffer& Page, int32_t PageNumber) const;
  // The image of a data page in a holder of the write state that an
  // in-place update of a row wrote after the page passed its check: the
  // write changed only the row's bytes, so an update that finds the holder
  // unchanged since, with no page written in between, needs no new check.
  TWrittenImage UpdatedImage_;
  // See UpdatedInPlace.
  bool UpdatedInPlace_ = false;
  // The working lists of an in-place update, kept from one update to the
  // next while the definition stays: which columns can take a value in
  // place; the columns the last row kept, those it set, the kept ones that
  // are auto numbers and those a rule checks; the stored values of the
  // columns set (as numbers where they compare as such), and a value read
  // for a check.
  struct TInPlaceUpdate {
    std::vector<uint8_t> Writable;
    // Per column: where its bytes lie from the row's start and how many,
    // for a column of the fixed area that holds bytes of its own; Length
    // -1 for every other column (read through ReadColumnView).
    struct TFixedPlace {
      int32_t At = 0;
      int32_t Length = -1;
    };
    std::vector<TFixedPlace> Places;
    // The Decimal, Single and Double columns: a row holding a zero stored
    // with its sign in one of them is rewritten whole.
    std::vector<int32_t> SignedZeroColumns;
    std::vector<uint8_t> Kept;
    // The set Kept was last told from.
    const TJetColumnSet* KeptOf = nullptr;
    std::vector<int32_t> Sets;
    std::vector<int32_t> KeptAutoNumbers;
    std::vector<int32_t> KeptChecks;
    // Whether the shape of Kept and Sets can be written in place.
    bool Fits = false;
    // Whether the indexes passed CheckIndexesWritable.
    bool IndexesWritable = false;
    std::vector<TJetValue> Stored;
    std::vector<TStoredNumber> Numbers;
    // Per entry of Sets: whether the value given differs from the stored one.
    std::vector<uint8_t> Changed;
    TJetValue Current;
    // A kept column's value read for its checks.
    TJetCheckedValueSink Checked;
    // The buffer the row image is built in.
    std::unique_ptr<TJetByteBuffer> Image;
  };
  TInPlaceUpdate InPlace_;
  // The named view of the last row added, kept for the next one: a row
  // added while another is being added (none holds it then) makes its own.
  std::unique_ptr<TJetColumnSet> SpareNamedView_;
  // A view of Values under the table's column names, not owning them: the
  // spare one refilled, or a new one.
  std::unique_ptr<TJetColumnSet> TakeNamedView(TJetColumnSet& Values);
  TKeptNote KeptAsBefore_;
  bool IsUpdatedImage(const TJetPageHolder& Holder, int32_t PageNumber) const;
  // The layout passed that check since the definition was last read: the
  // columns do not change until it is read again.
  bool DefinitionCheckedForWrite_ = false;
  // The counts in memory differ from those of the TDEF page in the cache.
  bool DefinitionCountsDue_ = false;
  // The highest key the unique indexes led by a Long auto-number column
  // held when GeneratedNumberBase first looked (INT32_MIN for none); empty
  // until it looks, and again when the definition is read.
  std::optional<int32_t> HighestUniqueAutoNumber_;
  void JoinContinuationPages(std::unique_ptr<TJetByteBuffer>& Buffer);
  void ReadColumnUsageMaps(TJetByteBuffer& Buffer);
  // Jet3 variable-column offsets of the row in Buffer (count + 1 entries).
  const std::vector<int32_t>& Jet3VarOffsets(TJetByteBuffer& Buffer, TJetRowState& RowState);
};

// A table whose rows cannot be read (catalog objects of type 4).
class TJetTableDefinition : public TJetTable {
  AX_CLASS(TJetTableDefinition, TJetTable)
 public:
  static std::unique_ptr<TJetTable> Create(TJetDatabase* ADatabase,
                                           std::unique_ptr<TJetByteBuffer>& Buffer,
                                           int32_t ADefinitionPage, const std::string& AName,
                                           int64_t ACatalogFlags);
  // Each raises "TableDefinition has no data access".
  std::unique_ptr<TJetRowState> CreateRowState() override;
  TJetRowId AddRow(TJetColumnSet& Values) override;
  void UpdateRow(const TJetRowId& RowId, TJetColumnSet& Values) override;
  void DeleteRow(const TJetRowId& RowId) override;
};

// A table of another Access file, reached through a catalog object of type
// 6. Every operation is answered by the table in the other file; opening
// that file or finding the table there may fail, and the error is then
// reported by Connect.
class TJetLinkedTable : public TJetTable {
  AX_CLASS(TJetLinkedTable, TJetTable)
 public:
  // Other is the database of the other file; Id the local catalog object id.
  static std::unique_ptr<TJetTable> Create(TJetDatabase* Other, const std::string& ForeignName,
                                           int32_t Id, int64_t Flags);

  void Init(TJetDatabase* ADatabase, const std::string& AName, int32_t ADefinitionPage,
            int64_t ACatalogFlags) override;
  void Connect() override;
  void Reload(std::unique_ptr<TJetByteBuffer>& Buffer) override;
  TJetColumns* GetColumns() override;
  TJetColumns* GetDisplayColumns() override;
  TJetUsageMap* GetOwnedPages() override;
  uint8_t GetTableType() override;
  int32_t GetModCount() override;
  std::unique_ptr<TJetRow> GetRow(TJetRowState& RowState, const TJetRowId& RowId,
                                  const TJetColumnSet* ColumnNames) override;
  TJetTable& RowReader() override { return Foreign().RowReader(); }
  std::unique_ptr<TJetValue> GetColumnValue(TJetRowState& RowState, const TJetRowId& RowId,
                                            TJetColumn& Column) override;
  int32_t GetColumnCount() override;
  TJetColumn* GetColumn(const std::string& AName) override;
  std::vector<std::unique_ptr<TJetIndex>>& GetIndexes() override;
  TJetIndex* GetPrimaryKey() override;
  TJetIndex* FindIndexByColumns(const std::vector<std::string>& Names,
                                TJetIndexFeature Feature) override;
  bool IsKeyColumn(TJetColumn* Column, bool PrimaryKeyOnly) override;
  bool TestCondition(TJetColumnMatcher Matcher, const std::string& ColumnName,
                     const TJetValue& SearchValue, const TJetValue& RowValue) override;
  TJetRowId AddRow(TJetColumnSet& Values) override;
  void UpdateRow(const TJetRowId& RowId, TJetColumnSet& Values) override;
  void DeleteRow(const TJetRowId& RowId) override;

  TJetTable* ForeignTable = nullptr;
  std::string OpenError;

 private:
  TJetTable& Foreign();
};

// ---------------------------------------------------------------------------
// Stored queries

// One "MSysQueries" row as kept for composing.
struct TJetQueryItem {
  std::string Expression;
  std::string Name1;
  std::string Name2;
  int32_t Flag = 0;
};
using TJetQueryItems = std::vector<TJetQueryItem>;

// A source of the FROM list: one table or a join of two sources.
class TJetTableSource : public TObject {
  AX_CLASS(TJetTableSource, TObject)
 public:
  virtual bool ContainsTable(const std::string& AName) const = 0;
  virtual bool AddJoinCondition(int32_t JoinType, const std::string& Condition);
  virtual void GetSQL(std::string& Text, bool TopLevel) const = 0;
};

class TJetSimpleTable : public TJetTableSource {
  AX_CLASS(TJetSimpleTable, TJetTableSource)
 public:
  TJetSimpleTable(std::string AKey, std::string AText)
      : Key(std::move(AKey)), Text(std::move(AText)) {}
  bool ContainsTable(const std::string& AName) const override;
  void GetSQL(std::string& AText, bool TopLevel) const override;

  std::string Key;
  std::string Text;
};

class TJetJoin : public TJetTableSource {
  AX_CLASS(TJetJoin, TJetTableSource)
 public:
  TJetJoin(std::unique_ptr<TJetTableSource> ALeft, std::unique_ptr<TJetTableSource> ARight,
           int32_t AJoinType, const std::string& Condition);
  bool ContainsTable(const std::string& AName) const override;
  // Takes the condition (at the front) when JoinType is the join's own.
  bool AddJoinCondition(int32_t AJoinType, const std::string& Condition) override;
  void GetSQL(std::string& Text, bool TopLevel) const override;

  std::unique_ptr<TJetTableSource> Left;
  std::unique_ptr<TJetTableSource> Right;
  int32_t JoinType = 0;
  std::vector<std::string> Conditions;
};

// A saved query: the rows of "MSysQueries" of one catalog object, composed
// into SQL text (selections and unions).
class TJetQuery : public TObject {
  AX_CLASS(TJetQuery, TObject)
 public:
  TJetQuery(const std::string& AName, int32_t AObjectId, int64_t ACatalogFlags);

  // Reads the query's rows from "MSysQueries".
  void Load(TJetTable* QueriesTable);
  // Appends one row's values to the list of its attribute.
  void AddItem(int32_t Attribute, const std::string& Expression, const std::string& Name1,
               const std::string& Name2, int32_t Flag);
  // Raises "Query type is not supported" for anything but a selection or a
  // union, and the error of loading for a query whose rows could not be read.
  std::string GetSQL() const;

  std::string Name;
  int32_t ObjectId = 0;
  int32_t QueryType = 0;
  TJetQueryItems Options;
  TJetQueryItems OutputColumns;
  TJetQueryItems SourceTables;
  TJetQueryItems Joins;
  TJetQueryItems GroupBy;
  TJetQueryItems OrderBy;
  // Declared parameters: the name in Name1, the type code in Flag.
  TJetQueryItems Parameters;
  std::string WhereText;
  std::string HavingText;
  // Why the query's rows could not be read (empty when they were).
  std::string LoadError;

 private:
  std::string ComposeSelect() const;
  std::string ComposeUnion() const;
  std::string ComposeFrom() const;
  std::string ComposeOrderBy() const;
  // "PARAMETERS name type, ...;" and a line end, or nothing.
  std::string ComposeParameters() const;
};

// The cheap tests first: most holders asked hold another page.
inline bool TJetPageHolder::Holds(const TJetPageChannel& Channel, int32_t Page) const {
  return Page == PageNumber && Generation == Channel.Generation && Buffer &&
         Buffer->GetBufferSize() >= Channel.Format->PageSize && (!Table || Table->GetModCount() == ModCount);
}

// Every row a walk checks passes here: inline, so that the reader's
// check of a column keeps its row's place in registers.
[[gnu::always_inline]] inline bool TJetTable::VariableColumnView(const TJetRowImage& Image, const TJetColumn& Column,
                                          const TJetStoredNullMask& Mask, bool& Null,
                                          TByteView& Bytes) const {
  const TJetFormat& F = *Database->Format;
  if (!Mask.Held || !Column.IsVariableLength || Column.IsMaskBoolean()) return false;
  Null = Mask.IsNullNumber(Column.ColumnNumber);
  if (Null) return true;
  const int64_t Base = Image.Start;
  const int64_t RowEnd = Image.End;
  const int64_t RowLen = RowEnd - Base;
  const int64_t MaskLen = (int64_t(Mask.ColumnCount) + 7) / 8;
  const int32_t Var = Column.VarLenIndex;
  if (Base < 0 || RowEnd > Image.Size || Var < 0) return false;
  const uint8_t* Row = Image.Image + Base;
  int64_t Start = 0, End = 0;
  if (F.RowVarOffsetSize == 1) {
    // From the row's end: the mask, the count of variable columns, the jump
    // table (one byte for each 256 bytes of the row, naming the column whose
    // offset passes it), then one offset byte for each column and the end.
    const int64_t CountAt = RowLen - 1 - MaskLen;
    if (CountAt <= 0) return false;
    const int32_t VarCount = Row[CountAt];
    const int64_t Jumps = (RowLen - 1) / 256;
    const int64_t Offset0 = CountAt - 1 - Jumps;
    if (Offset0 - VarCount <= 0) return false;
    // A column added after the row was written has no offset in it.
    if (Var >= VarCount) {
      Null = true;
      return true;
    }
    int64_t UsedJumps = Jumps;
    if ((Offset0 - VarCount) / 256 < UsedJumps) --UsedJumps;
    if (UsedJumps == 0) {
      // No jump counts: each offset is its byte.
      Start = Row[Offset0 - Var];
      End = Row[Offset0 - Var - 1];
    } else {
      int64_t Used = 0;
      for (int32_t K = 0; K <= Var + 1; ++K) {
        while (Used < UsedJumps && Row[CountAt - 1 - Used] == K) ++Used;
        const int64_t Offset = Used * 256 + Row[Offset0 - K];
        if (K == Var) Start = Offset;
        else if (K == Var + 1) End = Offset;
      }
    }
  } else {
    const int64_t CountAt = RowLen - MaskLen - 2;
    if (CountAt < F.RowColumnCountSize) return false;
    const bool LE = Image.Order == joLITTLE_ENDIAN;
    auto Short = [Row, LE](int64_t At) {
      return LE ? int64_t(Row[At] | Row[At + 1] << 8) : int64_t(Row[At + 1] | Row[At] << 8);
    };
    if (Var >= Short(CountAt)) {
      Null = true;
      return true;
    }
    const int64_t At = RowLen - MaskLen - 2 * int64_t(Var) - 4;
    if (At - 2 < F.RowColumnCountSize) return false;
    Start = Short(At);
    End = Short(At - 2);
  }
  if (Start < F.RowColumnCountSize || End < Start || End > RowLen) return false;
  Bytes = TByteView(Row + Start, size_t(End - Start));
  return true;
}

}  // namespace ax
