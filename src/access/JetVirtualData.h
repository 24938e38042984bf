// The tables of an Access file as virtual tables: the record source of one
// table (its columns, the table index that serves a plan, row writes and
// the database's write state), the module table that reports rule
// violations as the engine's constraint result, and the cursor that scans
// with the file engine's own table and index cursors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/CRVirtualData.h"
#include "access/JetVirtualPlan.h"
#include "access/LiteVirtualTable.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetConsts.h"
#include "jet/JetTable.Rows.h"
#include "sqlite/LiteClassesVirtual.Text.h"
#include "jet/JetTable.Values.h"

namespace ax {

class TJetVirtualConnection;
class TJetDatabase;
class TJetTable;
class TJetCursor;
class TJetColumnSet;
class TJetRow;
class TJetIndex;
class TJetColumn;

constexpr const char* SDatabaseIsReadOnly = "Database is read-only";
constexpr const char* SCannotModifySystemTable = "Cannot modify system table";

// An Access row's engine row id: page x 2^32 + row, both unsigned 32-bit.
int64_t JetRowIdToVirtual(const TJetRowId& Id) noexcept;
TJetRowId VirtualToJetRowId(int64_t Id) noexcept;

// How each column (by display position) of the scanned table is read from
// a row, planned on its first read by a cursor: a fixed-width number, date
// or Yes/No value straight from its place in the row; any other (text, a
// calculated column, a stored width short of its type's, a big-endian row)
// through the table's codec.
enum TJetFixedKind : uint8_t {
  fxUnplanned, fxCodec, fxMaskBoolean, fxByte, fxInteger, fxLong, fxBigInt, fxSingle,
  fxDouble, fxCurrency, fxDateTime
};
// How a stored text's characters lie in its bytes where every one is
// ASCII: one byte each (a Jet3 text in an encoding that keeps ASCII),
// UTF-16 whole or compressed, or only decoding tells them.
enum TJetPlainText : uint8_t { ptDecoded, ptAsciiBytes, ptUtf16 };
struct TJetFixedRead {
  TJetFixedKind Kind = fxUnplanned;
  TJetPlainText Text = ptDecoded;
  // The column's bit in the row's null mask.
  int32_t Number = 0;
  // Its bytes: from the row's start, and as many as the row keeps.
  int32_t Offset = 0;
  int32_t Length = 0;
};

class TJetVirtualData : public TVirtualData {
  AX_CLASS(TJetVirtualData, TVirtualData)
 public:
  // EngineName is the name the engine knows the table by, when it is not
  // the table's own (a linked table's, or one the engine would refuse).
  TJetVirtualData(TJetVirtualConnection* AConnection, TJetDatabase* ADatabase, TJetTable* ATable,
                  std::string EngineName = {});
  ~TJetVirtualData() override;

  TFieldAccessorClass GetFieldAccessorClass() override { return {}; }
  void DescribeFields(TStringList* TypeList) override;
  bool HoldsNoText(int32_t Column) override;
  void MoveNext() override {}
  bool IsEof(const TVirtualConstraint*) override { return false; }
  bool MatchVariant(int32_t, TExpressionType, const Variant&, TVirtualCollationType) override {
    return false;
  }
  bool MatchInteger(int32_t, TExpressionType, int64_t) override { return false; }
  bool MatchFloat(int32_t, TExpressionType, double) override { return false; }
  void GetKeyFieldNames(TStrings& List) override;
  // A file may hold NULL in a column that refuses it now (Required was
  // switched on without a check of the rows): IS NULL must read the rows.
  // The table refuses a NULL written itself.
  bool DeclaresNotNull() const override { return false; }
  // Text columns are declared COLLATE NOCASE: Access compares, sorts and
  // groups text without regard to letter case, whether or not an index
  // serves the comparison.
  void GetTypeDefinition(std::string& Text, const TVirtualFieldDesc& Field) override;
  bool IsActive() override { return true; }
  int64_t GetRecordId() override { return CurrentRowId; }
  void SetRecordId(int64_t Id) override { CurrentRowId = Id; }
  int32_t GetRecordCount() override { return 0; }
  bool IsNull(int32_t) override { return true; }
  void GetFieldValue(Variant& V, int32_t) override { V = Variant::Null(); }
  void UpdateRecord(const TVirtualValues& Values) override;
  void InsertRecord(const TVirtualValues& Values) override;
  void DeleteRecord() override;
  bool InTransaction() override;
  void StartTransaction() override;
  void Sync() override;
  void Commit() override;
  void Rollback() override;
  void Savepoint(int32_t Level) override;
  void KeepStatementWrites() override;
  // Whether no statement of the connection that is running now writes
  // (false where the engine cannot tell).
  bool RunningStatementsOnlyRead();
  void ReleaseSavepoint(int32_t Level) override;
  void RollbackToSavepoint(int32_t Level) override;
  bool CanCompareNatively(int32_t) override { return true; }
  int32_t GetLocalIndex(TVirtualConstraint& Constraint) override;
  // From the table's row count and its indexes' key counts: the cheaper of
  // the scan and the walk of the index that narrows the conditions most.
  void EstimateCost(const TVirtualConstraint& Constraint, int32_t& Cost) override;
  int64_t EstimateRows(const TVirtualConstraint& Constraint) override;
  bool CanWalkInOrder(const TVirtualConstraint& Constraint, int32_t Column) override;
  bool IndexesNullTests() override { return true; }
  bool NarrowsLike(int32_t Column) override { return Planner().NarrowsLike(Column); }
  void SettleConditions(TVirtualConstraint& Constraint, bool OnlyReads) override {
    Planner().SettleConditions(Constraint, OnlyReads);
  }
  // Every road of a scan can pass over its first rows without reading them.
  bool SkipsRows(const TVirtualConstraint&) override { return true; }
  bool ServesFromIndexes(const TVirtualConstraint& Constraint) override {
    return Planner().EntriesForAllRows(Constraint) != nullptr;
  }
  bool MayPlanStatementAgain() override;
  bool YieldsOneRow(const TVirtualConstraint& Constraint) override {
    return Planner().YieldsOneRow(Constraint);
  }
  bool ReadsValueAsNumber(int32_t Column) override { return Planner().WholeNumberColumn(Column); }
  // Whether Column (a display position) is of the Decimal type.
  bool IsDecimalColumn(int32_t Column);
  // A comparison with a Decimal or Currency column: the engine would
  // compare the column's value as a double, which cannot tell apart
  // decimals of more than 15 digits (amounts 1/10,000 apart from 2^39,
  // about 5.5 x 10^11, on); the cursor compares the values themselves.
  bool ChecksRows(int32_t Column, TExpressionType Op) override;
  // An order led by a Decimal column: the engine would sort the values of
  // more than 15 digits, which reach it as text, after every number; the
  // cursor sorts by the decimals themselves, and by later Decimal and
  // whole-number columns (which the engine compares as numbers, exactly).
  bool SortsRows(int32_t Column, bool Leading) override {
    return IsDecimalColumn(Column) || (!Leading && Planner().WholeNumberColumn(Column));
  }

  bool WalksForMinMax(const TVirtualConstraint& Constraint, int32_t Column) override {
    return Planner().WalksForMinMax(Constraint, Column);
  }

  // The planner of this table's scans.
  TJetIndexPlanner& Planner() { return Planner_; }
  void AfterUpdate(const TVirtualValues&) override {}

  // The engine passes a NULL for every column an INSERT leaves out, the same
  // as for an explicit NULL; the INSERT statement running now tells them
  // apart. Known: the running INSERT into this table was read; then
  // AllLeftOut (DEFAULT VALUES) or, with Listed, the columns it names (else
  // it gives every column); FromValues: its rows are a VALUES list.
  struct TInsertColumns {
    bool Known = false;
    bool AllLeftOut = false;
    bool Listed = false;
    bool FromValues = false;
    std::vector<std::string> Names;
  };
  // A file cursor a closed engine cursor left behind, with the index it
  // walks (nullptr: the table): the next engine cursor on the same index
  // takes it instead of building one (a prepared statement opens a new
  // engine cursor on every run). Dropped when a transaction starts or
  // ends, and never taken after a rollback of the file (which reads the
  // table definitions, and so their indexes, again): SpareGeneration is
  // the page channel's generation it was left in.
  std::unique_ptr<TJetCursor> SpareCursor;
  // The road a cursor's filter chooses (the file cursor takes a copy of its
  // key range), kept so that each filter reuses the memory of the one before.
  TJetIndexPlanner::TScan FilterScan;
  // The row buffers of the engine cursor closed last (values, decode flags,
  // the batch of row ids and text), taken by the next cursor
  // so that a statement run again allocates none of them; and its columns'
  // read plans with the reading of the definition they were made from, which
  // the next cursor reads by while the definition stands.
  struct TCursorBuffers {
    std::vector<TJetValue> Values;
    std::vector<uint8_t> Decoded;
    std::vector<TJetRowId> Batch;
    std::string Text;
    std::vector<TJetFixedRead> FixedReads;
    uint64_t FixedReadsOf = 0;
  };
  TCursorBuffers SpareBuffers;
  TJetIndex* SpareIndex = nullptr;
  int32_t SpareGeneration = 0;
  void KeepSpareCursor(std::unique_ptr<TJetCursor> Cursor, TJetIndex* Index);
  std::unique_ptr<TJetCursor> TakeSpareCursor(TJetIndex* Index);
  void DropSpareCursor() noexcept;

  std::string TableName;
  // The name the engine knows the table by, unquoted.
  std::string EngineName_;
  TJetVirtualConnection* Connection = nullptr;
  TJetDatabase* Database = nullptr;
  TJetTable* Table = nullptr;
  int64_t CurrentRowId = -1;

  // Into Out, the value display column Column stores when an insert gives
  // it the engine's value V, as a read of the row gives it back (a Byte
  // rounded, a Currency cut to four places, a text or memo as its column
  // keeps it, a Yes/No left NULL No, a column left out its default). False
  // where that is not known from V alone before the row is written (an OLE
  // Object, a complex column, an auto-number left NULL; a calculated one, which
  // ReadCalculatedAsStored works out) or where the column refuses V: the
  // write says why.
  bool ReadAsStored(int32_t Column, const TVirtualValue& V, TJetValue& Out);
  // The same for a calculated display column, worked out from Row: the
  // display columns its expression reads (through other calculated columns
  // too) with the engine's values the insert gives them.
  bool ReadCalculatedAsStored(int32_t Column, const std::vector<std::pair<int32_t, TVirtualValue>>& Row,
                              TJetValue& Out);

 private:
  void CheckWritable();
  // Checks that the table takes writes and opens the running statement's
  // savepoint of the file (TJetVirtualConnection::BeforeWrite); Cascading:
  // the write may change rows of other tables (an update or a delete of a
  // row that relationships cascade from).
  void BeforeWrite(bool Cascading);
  // What an update with Values sets, read in one walk of its values:
  // Cascades, whether it may change rows of other tables (it gives a value
  // to a key column that a relationship cascades updates from); Dates,
  // whether it gives a value to a Date/Time column (only such a value can
  // be refused by CheckDateArithmetic).
  struct TUpdateReach {
    bool Cascades = false;
    bool Dates = false;
  };
  TUpdateReach ReachOfUpdate(const std::vector<int32_t>& Sets) const;
  // The file the table's rows live in, whose update the table's writes
  // join: the other file of a linked table.
  TJetDatabase& FileDatabase() const;
  // Insert: a NULL of a column the INSERT leaves out is a left-out value
  // (the column takes its default); an explicit NULL stays null.
  std::unique_ptr<TJetColumnSet> ValuesToSet(const TVirtualValues& Values, bool Insert);
  // Sets the entries of Set (sized to the table's columns) from Values, as
  // ValuesToSet makes them; with Names, their column names too.
  void FillWriteSet(TJetColumnSet& Set, const TVirtualValues& Values, bool Insert, bool Names);
  // The entry T of column C from the engine's value V (set, not kept) of
  // an insert or an update. Raises for a value the column refuses by where
  // it came from.
  void FillCell(TJetValue& T, const TJetColumn& C, const TVirtualValue& V, bool Insert);
  // Whether a text written into column C is the value of a GUID parameter
  // (a Binary column then takes the GUID's 16 bytes).
  bool IsGuidParameter(const TJetColumn& C, const TVirtualValue& V, bool Insert);
  // The set an insert or an update hands to the table, as ValuesToSet
  // makes it: kept from one write of its kind to the next (its names and
  // value objects are made once) where the engine's values name every
  // column of the table, else made anew. Every entry is set again on each
  // call. ReleaseWriteSet lets go of the row's blobs and texts after the
  // write.
  TJetColumnSet& WriteSet(const TVirtualValues& Values, bool Insert);
  static void ReleaseWriteSet(TJetColumnSet& Set) noexcept;
  // The same for the entries of the display columns Sets alone.
  static void ReleaseWriteSetColumns(TJetColumnSet& Set, const std::vector<int32_t>& Sets,
                                     const TJetColumns& Display) noexcept;
  struct TKeptSet {
    std::unique_ptr<TJetColumnSet> Set;
    // The display columns the set was made for (nullptr: made anew).
    TJetColumns* Columns = nullptr;
  };
  TKeptSet InsertSet_;
  TKeptSet UpdateSet_;
  // The display columns an update's row sets (Row: the row being written;
  // Last: the row before), and whether that row left the entries of
  // UpdateSet_'s other columns holding their kept marks.
  struct TUpdateSets {
    std::vector<int32_t> Row;
    std::vector<int32_t> Last;
    // The entries of UpdateSet_ a row set again (indexes in the columns).
    std::vector<int32_t> Refilled;
    bool MarksKept = false;
    // The reach of Last's columns, as the row before found it.
    TUpdateReach LastReach;
  };
  TUpdateSets UpdateSets_;

  TJetIndexPlanner Planner_;

  const TInsertColumns& RunningInsertColumns();
  // Whether the value the running statement writes into Column may be a
  // parameter itself though the engine does not mark it as one: it marks
  // the values of an INSERT ... VALUES, but loses the mark on values it
  // keeps in a temporary table or a sorter on their way (an UPDATE of
  // several rows, an INSERT ... SELECT reading its own table or sorting,
  // several rows of VALUES with RETURNING, VALUES going on as a compound
  // SELECT).
  // For an UPDATE the SET clause tells (Column = ?, or a place of a row
  // value (...) = (?, ...)); a statement not read here may.
  bool MayWriteParameter(const std::string& Column, bool Insert);
  std::string LastUpdateSQL;
  std::vector<std::string> LastUpdateParameterColumns;
  bool IsLeftOut(const TInsertColumns& Insert, const std::string& Column) const;
  std::string LastInsertSQL;
  TInsertColumns LastInsert;

  // In SQL a Date/Time value is its text, so arithmetic on it (DT + 1)
  // works on the year that text starts with. Raises EJetValueError for a
  // number written into a Date/Time column that the running statement
  // computed by arithmetic from a date column's value (of any table, along
  // any road: a subquery, a CTE, a join, a temporary table of the engine).
  void CheckDateArithmetic(const TVirtualValues& Values);
  // The Date/Time columns (display positions) into which the running
  // statement that writes this table puts a number computed by arithmetic
  // from a date; Known when the statement's program was read. OnParameters:
  // the columns that receive arithmetic on a parameter, judged again with
  // the values bound (BoundDateArithmetic, for the statement's text with
  // its values written in).
  struct TDateArithmetic {
    bool Known = false;
    // The program was too large to follow: Columns holds every date column
    // it writes.
    bool Undecided = false;
    std::vector<int32_t> Columns;
    // Columns that receive a text made from a date's text: refused when it
    // is digits alone.
    std::vector<int32_t> DigitColumns;
    std::vector<int32_t> OnParameters;
  };
  const TDateArithmetic& RunningDateArithmetic();
  std::string LastDateArithmeticSQL;
  TDateArithmetic LastDateArithmetic;
  std::string BoundDateArithmeticSQL;
  TDateArithmetic BoundDateArithmetic;
};

class TJetVirtualTable : public TSQLiteVirtualTable {
  AX_CLASS(TJetVirtualTable, TSQLiteVirtualTable)
 public:
  using TSQLiteVirtualTable::TSQLiteVirtualTable;
  TSQLiteVirtualTableCursorClass GetCursorClass() override;
  // 19 for a rule violation of the file engine.
  int32_t GetErrorCode(const std::exception& E) override;
  // A key a unique index lists already.
  bool IsConflict(const std::exception& E) override;
  bool IsResolvable(const std::exception& E) override;
};

class TReorderedWalk;
class TSortedRowsWalk;
class TJetEngineSink;

// The stored value of a column a cursor checks itself: a Currency amount in
// ten-thousandths (Money), or the decimal text of a Decimal value.
struct TJetStoredNumber {
  bool Money = false;
  int64_t Units = 0;
  std::string Text;
};

class TJetVirtualCursor : public TSQLiteVirtualTableCursor {
  AX_CLASS(TJetVirtualCursor, TSQLiteVirtualTableCursor)
 public:
  explicit TJetVirtualCursor(TSQLiteVirtualTable* ATable);
  ~TJetVirtualCursor() override;

  void GetColumnValue(Variant& Value, int32_t Column, bool& IsNull) override;
  const Variant* PeekColumnValue(int32_t Column) override;
  bool ResultColumn(TSQLite3API& A, sqlite3_context* Context, int32_t Column) override;
  // ResultColumn of a value that is not the leading integer key column.
  bool ResultColumnOfRow(TSQLite3API& A, sqlite3_context* Context, int32_t Column);
  void First() override;
  void Close() override;
  void Next() override;
  bool Eof() override { return AtEnd; }
  int64_t GetRowId() override;
  bool HoldsMoreRows() override;

  bool AtEnd = false;
  std::unique_ptr<TJetCursor> JetCursor;
  TJetIndex* LastIndex = nullptr;
  // The page channel's generation JetCursor was made or taken in: after a
  // rollback the table's indexes are read again, and LastIndex is stale.
  int32_t CursorGeneration = 0;
  // The scan walks a key range of LastIndex (else the table in storage order).
  bool InRange = false;
  // The connection whose statement bracket this cursor keeps open.
  TJetVirtualConnection* Connection = nullptr;

  // How many times a scan was positioned through a table index (for tests
  // and benchmarks that show an index serves a condition).
  static std::atomic<int64_t> IndexSeeks;
  // How many rows the cursors took (for tests and benchmarks that show how
  // much of a table a plan reads); a cursor adds its count when it closes.
  static std::atomic<int64_t> RowsRead;
  // How many column values the engine asked the cursors for (for tests
  // that show which conditions the engine checks on each row).
  static std::atomic<int64_t> ValuesAsked;

 private:
  friend class TJetEngineSink;
  TJetVirtualData& JetData() const;
  // Moves the file cursor to the next row of the walk.
  bool Advance();
  // Takes row Id (by default the row the file cursor stands on): its bytes
  // are read, and its columns decoded, when the engine asks for them.
  void TakeCurrentRow();
  void TakeRow(const TJetRowId& Id);
  // Reads the current row's bytes (once).
  void EnsureRowBytes() {
    if (!RowData) ReadRowData();
  }
  void ReadRowData();
  // The current row as a value is read from it: where the row is asked for
  // one of its first two values (and the row before it was asked for two at
  // most: a condition the cursor checks and one column, say), where it lies
  // on its cached page, nothing copied; else its bytes read once into the
  // row state. Valid until the page cache next reads a page.
  [[gnu::always_inline]] void PlaceRow(TJetRowImage& Row, TJetStoredNullMask& Mask) {
    ++ReadsOfRow_;
    if (!RowData) {
      if (ViewRows_ && ReadsOfRow_ <= 2 && !CopyFirst_ && PeekRow(Row, Mask)) return;
      ReadRowData();
    }
    Row = TJetRowImage::Of(*RowData);
    Mask = RowMask_;
  }
  // The current row where it lies on its cached page (false: it is not
  // there, or not alone there).
  bool PeekRow(TJetRowImage& Row, TJetStoredNullMask& Mask);
  // Counts the current row among the rows read (once).
  void CountRow() {
    if (!RowCounted_) {
      ++RowsTaken_;
      RowCounted_ = true;
    }
  }
  // Gives Column (a display position) of the current row to Sink from the
  // key of the walk's entry; false when the key does not hold it.
  bool ReadKeyColumn(int32_t Column, TJetValueSink& Sink);
  // The leading key column of an integer type, from the key at P (false
  // when the key does not hold it).
  bool IntegerKeyValue(const uint8_t* P, const uint8_t* End, int32_t& Value, bool& Null) const;
  bool ReadIntegerKey(const uint8_t* P, const uint8_t* End, TJetValueSink& Sink);
  // Takes the row the walk stands on (batch, NaN-aware walk or file cursor).
  void TakeWalkRow();
  // Reads the next row ids of the key range into Batch, sorted by page.
  void FillBatch();
  // Of a walk over the key ranges of an IN list's values: places the index
  // cursor on the first entry of the next range that has one (false: no
  // range is left).
  bool EnterNextRange();
  void ForgetCurrentRow();
  // Whether the current row satisfies every condition of the plan the
  // cursor checks itself (Checked); PassRefused moves on to the first row
  // from the current one that does.
  bool RowPassesChecks();
  void PassRefused();
  // The conditions the cursor checks, their values read once per scan
  // (PrepareChecks, at First): Rank -1 for a value below every number, 1
  // for one above every number (a text that is no number, a blob), else 0
  // and the number, which views Text; Null for a NULL value (of IS, IS NOT).
  // Of a Currency column, Money when the value is an amount the column
  // can hold: Units, the amount in ten-thousandths it would store for it;
  // Double, for a value given as a double (FromDouble).
  // A LIKE (ntLike) keeps its pattern's literal lead in Text and whether
  // ASCII letters match in either case (FoldsCase).
  struct TCheck {
    int32_t Column = 0;
    TExpressionType Operation = ntUnknown;
    bool FoldsCase = false;
    // Of a LIKE on a stored text column (not calculated): the column, one
    // of the display columns of the table the cursor reads.
    const TJetColumn* StoredText = nullptr;
    // Of a LIKE: the column's stored text bytes below 0x80 are its
    // characters (TJetColumn::TextKeepsAsciiBytes).
    bool AsciiBytes = false;
    // Of a LIKE: the column's texts are stored in UTF-16, whose characters
    // are read in place where they lie plainly (TJetColumn::PlainUtf16Chars).
    bool Utf16 = false;
    bool Null = false;
    int8_t Rank = 0;
    // A double given for a Currency column: compared as one.
    bool FromDouble = false;
    double Double = 0;
    std::string Text;
    // Of an IN list: the keys of its texts (FoldsCase: compared under
    // NOCASE; see EngineTextKey), shorter keys first. NULLs and blobs equal
    // no row's text.
    std::vector<std::string> Texts;
    TDecimalNumber Number;
  };
  std::vector<TCheck> Checks_;
  void PrepareChecks();
  // The value of the column Column (display position) of the current row
  // into Stored; false when it is NULL.
  bool ReadStoredNumber(int32_t Column, TJetStoredNumber& Stored);
  // The value of the column Column (display position) of the current row as
  // the text of its number; false when it is NULL.
  bool ReadDecimalText(int32_t Column, std::string& Text);
  // Whether the text of the current row in the column of C (a LIKE), as the
  // engine is handed it in UTF-8, begins with C's literal lead; false for
  // a NULL.
  bool RowTextBegins(const TCheck& C);
  // Whether the text of the current row in the column of C (an IN list),
  // as the engine is handed it in UTF-8, equals one of C's texts; false for
  // a NULL.
  bool RowTextIsListed(const TCheck& C);
  // The key of the row's text RowTextIsListed looks up, its room kept
  // between rows.
  std::string TextKey_;
  // The value RowPassesChecks compares, its text's room kept between rows.
  TJetStoredNumber Stored_;
  // Swaps the row buffers with the table's spare ones: the cursor takes
  // them when it opens and leaves them, emptied, when it closes.
  void SwapBuffers();

  // The current row: its id, its bytes (in the cursor's row state, once
  // read; RowsTaken_ counts the rows read) and the columns decoded so far,
  // in display order.
  bool HasRow = false;
  int64_t RowsTaken_ = 0;
  int64_t ValuesAsked_ = 0;
  TJetRowId RowId;
  TJetTable* RowTable = nullptr;
  // The table whose rows the scan reads (another file's for a linked table).
  TJetTable* Reader_ = nullptr;
  // The page the last row read in place lay on, for the rows after it on
  // the same page (a batch in storage order holds runs of them).
  TJetCheckedPage CheckedPage_;
  TJetByteBuffer* RowData = nullptr;
  // Values read of the current row through PlaceRow; whether the row was
  // counted among the rows read; whether rows are copied at their first
  // value (the row before was asked for more than two).
  int32_t ReadsOfRow_ = 0;
  bool RowCounted_ = false;
  bool CopyFirst_ = false;
  // The walk reads rows of an index's entries, which lie on any page (a
  // walk in storage order reads its rows on the page it holds).
  bool ViewRows_ = false;
  // The null mask of RowData where the row holds it, taken with its bytes.
  TJetStoredNullMask RowMask_;
  std::vector<TJetValue> Values;
  std::vector<uint8_t> Decoded;
  // Some entry of Decoded is set.
  bool DecodedAny_ = false;
  // The column of the current row whose date text ResultDateTime wrote
  // last (-1: none): the engine often asks for one value twice (a GROUP BY
  // key and the column shown), and gets that text again.
  int32_t DateColumn_ = -1;

  using TFixedKind = TJetFixedKind;
  using TPlainText = TJetPlainText;
  using TFixedRead = TJetFixedRead;
  std::vector<TFixedRead> FixedReads_;
  // The reading of the table definition (TJetTable::DefinitionId) whose
  // columns FixedReads_ plans.
  uint64_t FixedReadsOf_ = 0;
  void PlanFixedRead(int32_t Column, TFixedRead& R) const;
  // Hands the engine a stored text of Kind (not ptDecoded) whose characters
  // are all ASCII, as the decoded text would be; false where decoding must
  // tell it.
  bool ResultPlainText(TSQLite3API& A, sqlite3_context* Context, TPlainText Kind, TByteView Bytes);
  // Hands the fixed-width column R of the current row (its bytes read) to
  // Sink; false when the row does not hold the column's bytes, which the
  // codec's road then reports.
  bool ReadFixedColumn(const TFixedRead& R, const TJetRowImage& Row, const TJetStoredNullMask& Mask,
                       TJetEngineSink& Sink);

  // A key range whose order the engine does not need is read in batches of
  // row ids sorted by page, so that rows sharing a data page are read from
  // it at once rather than a page read per row in key order. Batches grow
  // from small (a LIMIT stops early) to kMaxBatch.
  bool Batched = false;
  // The walk's range is one key of a unique index: it reads the entry as
  // it finds it, and asks the index once whether the range holds another
  // (MoreEntries_). On a sound file it holds none and the walk ends there;
  // a damaged file's index may list the key for several rows, which the
  // walk then gives all, as a scan of the table does.
  bool OneEntry_ = false;
  bool MoreEntries_ = false;
  // A walk of one key ran on this cursor before: only then is the leaf that
  // walk stood on worth a look first. A statement's first probe (a lookup
  // by key, each its own statement) finds there the leaf of an earlier
  // statement, whose keys seldom lie near its own.
  bool ProbedBefore_ = false;
  // First's walk of a key range that is neither listed nor reordered:
  // places the index cursor on the range's first entry (AtEnd: none).
  void SeekRangeStart(const TJetIndexPlanner::TScan& Scan, bool Backward);
  // First again by the plan of the last First (Refiltered_), whose walk was
  // of one key and checked nothing: where the planner gives the new values
  // that walk's road, the walk of the new key as First would set it up
  // (false, nothing changed but the planner's scan: First's to do).
  bool ProbeOneKeyAgain();
  // The walk's entries hold every column the engine reads (see ReadKeyColumn).
  bool KeysOnly = false;
  // Of a keys-only walk: the index cursor stands on the current row's entry
  // (not so for a row a reordered walk held back). Asked for every value,
  // so the common answer (no keys-only walk) takes no call.
  bool KeysHere() const { return KeysOnly && OnWalkEntry(); }
  bool OnWalkEntry() const;
  // Of a keys-only walk: the display position of the column that leads the
  // index's keys (-1: none), the column, its key flags and the width of
  // its value read back from the key.
  struct TLeadingKey {
    int32_t Column = -1;
    TJetColumn* Col = nullptr;
    uint8_t Flags = 0;
    int32_t Width = 0;
    // A Byte, Integer or Long column read straight from its key bytes.
    bool Integer = false;
  };
  TLeadingKey LeadingKey_;
  // Of a keys-only walk whose plan lets it leave out repeats
  // (RepeatsOmitted): the leading columns of the index that hold every
  // column the engine reads (none: the walk gives every entry), each with
  // its DecodableWidth, direction and whether it is a Decimal; and their
  // key bytes in the entry given last (GivenLength_ 0 where that key could
  // not be read: the next entry is given).
  struct TRepeatColumn {
    uint8_t Width = 0;
    bool Ascending = true;
    bool Numeric = false;
  };
  std::vector<TRepeatColumn> RepeatColumns_;
  std::vector<uint8_t> GivenKey_;
  size_t GivenLength_ = 0;
  // Fills RepeatColumns_ for a walk of Index whose plan lets it leave out
  // repeats: the leading index columns up to the last that holds a column
  // the plan reads, where they hold every one of them; else none.
  void PlanRepeats(const TJetIndex& Index);
  // Whether the entry the walk stands on holds, in the RepeatColumns_ of
  // its key, the bytes of the entry given last; if not (or they cannot be
  // read as the engine's values are), they become the given ones.
  bool RepeatsGiven();
  bool RangeDone = false;
  // Of a batched walk: the test of each entry's key against the conditions
  // on its index's last column (Width 0: none); an entry it refuses is
  // stepped over, its row never read.
  TJetIndexPlanner::TKeyTailTest KeyTail_;
  // The key ranges of an IN list's values still to walk after the current
  // one, from NextRange_ on (empty for any other walk).
  std::vector<TJetIndexPlanner::TKeyBounds> ListRanges_;
  size_t NextRange_ = 0;
  std::vector<TJetRowId> Batch;
  // Whether only reads run while the walk's batches grow (-1: not asked
  // yet in this walk; a walk that ends within its first batch never asks).
  int8_t OnlyReads_ = -1;
  // Working room of the sort of each batch.
  std::vector<uint32_t> BatchSpare_;
  size_t BatchPos = 0;
  size_t BatchSize = 0;

  // An ordered walk whose rows come in another order than their keys': over
  // a Single or Double column, giving the rows whose key is NaN (NULL to
  // the engine) where NULL sorts; over a Date/Time column, giving the dates
  // before 1899-12-31 in the order of their times.
  std::unique_ptr<TReorderedWalk> NanWalk;
  // Of a plan whose rows the cursor sorts (SortTerms) in no order of a
  // walk: takes every row of the walk that passes the checks and walks them
  // in the plan's order (NanWalk); false when none passes.
  bool SortRows();
  // Adds row Id with its values of the sort terms to Walk (the cursor then
  // stands on no row).
  void AddSortedRow(const TJetRowId& Id, TSortedRowsWalk& Walk);
};

}  // namespace ax
