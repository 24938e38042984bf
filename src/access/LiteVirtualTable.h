// The virtual-table module "LiteModule": the engine's callback record and the
// objects behind it. Each registered record source (TVirtualData) is one
// table of the engine; the callbacks turn the engine's index questions into
// constraint plans of the source, move cursors by 64-bit record ids, hand
// column values over and write inserted, updated and deleted rows.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "access/AggregateShape.h"
#include "access/CRVirtualData.h"
#include "rtl/Object.h"

namespace ax {

class TCRVirtualConnection;
class TSQLiteConnection;
class TSQLite3API;
class TSQLiteModule;
class TSQLiteVirtualTable;
class TSQLiteVirtualTableCursor;

constexpr const char* STableWasNotFound = "Table %s.%s was not found";

// The owning list of tables of a module.
class TSQLiteVirtualTables : public TObject {
  AX_CLASS(TSQLiteVirtualTables, TObject)
 public:
  // The first table whose schema and name both equal the texts ignoring ASCII case.
  TSQLiteVirtualTable* Find(const std::string& Schema, const std::string& Name) const;
  TSQLiteVirtualTable* Add(std::unique_ptr<TSQLiteVirtualTable> Table);
  // Frees the table.
  void Remove(TSQLiteVirtualTable* Table);
  void Clear();
  int32_t Count() const noexcept { return int32_t(Items_.size()); }
  TSQLiteVirtualTable* Get(int32_t Index) const { return Items_.at(size_t(Index)).get(); }

 private:
  std::vector<std::unique_ptr<TSQLiteVirtualTable>> Items_;
};

class TSQLiteModule : public TObject {
  AX_CLASS(TSQLiteModule, TObject)
 public:
  TSQLiteModule(TCRVirtualConnection* AConnection, std::string AName);
  ~TSQLiteModule() override;
  TSQLiteModule(const TSQLiteModule&) = delete;
  TSQLiteModule& operator=(const TSQLiteModule&) = delete;

  // Hands the callback record to the engine under Name.
  void Register();
  // The table the engine connects for the argument texts (module, database,
  // table name); raises "Table %s.%s was not found".
  TSQLiteVirtualTable* CreateTable(const std::vector<std::string>& Args);
  TSQLiteVirtualTable* ConnectTable(const std::vector<std::string>& Args) { return CreateTable(Args); }

  TCRVirtualConnection* Connection = nullptr;
  std::unique_ptr<TSQLiteVirtualTables> Tables;
  std::unique_ptr<TSQLiteVirtualTables> MainTables;
  sqlite3_module Module{};
  std::string Name;
};

// The engine's table record followed by the object it belongs to.
struct TLiteEngineTable {
  sqlite3_vtab VTab;
  TSQLiteVirtualTable* Self;
};
struct TLiteEngineCursor {
  sqlite3_vtab_cursor Cursor;
  TSQLiteVirtualTableCursor* Self;
};

using TSQLiteVirtualTableClass =
    TClassRef<TSQLiteVirtualTable, TSQLiteModule*, const std::string&, const std::string&>;
using TSQLiteVirtualTableCursorClass = TClassRef<TSQLiteVirtualTableCursor, TSQLiteVirtualTable*>;

// The plan of a cursor's last filter whose items a filter again by the same
// plan may take its values into in place (Data null: none): the source's
// data, the plan's number, the plans' drop count it was read under, its
// argument count and the KeyItem the filter settled.
struct TVirtualRefilter {
  const TVirtualData* Data = nullptr;
  int IdxNum = 0;
  uint64_t PlansDropped = 0;
  int Argc = 0;
  int32_t KeyItem = -1;
};

class TSQLiteVirtualTable : public TObject {
  AX_CLASS(TSQLiteVirtualTable, TObject)
 public:
  TSQLiteVirtualTable(TSQLiteModule* AModule, const std::string& ASchema, const std::string& AName);
  ~TSQLiteVirtualTable() override;
  TSQLiteVirtualTable(const TSQLiteVirtualTable&) = delete;
  TSQLiteVirtualTable& operator=(const TSQLiteVirtualTable&) = delete;

  // The table owns the data; an alias (Source set) owns nothing.
  void SetData(std::unique_ptr<TVirtualData> AData) { Data_ = std::move(AData); }
  void SetSource(TSQLiteVirtualTable* ASource) { Source = ASource; }

  virtual void Declare();
  virtual TSQLiteVirtualTableCursorClass GetCursorClass();
  virtual int32_t GetErrorCode(const std::exception& E);
  // Whether a write's failure E (of error code SQLITE_CONSTRAINT) is a
  // conflict with a row the table holds, which a conflict resolution of
  // the statement would be about.
  virtual bool IsConflict(const std::exception& E);
  // Whether a conflict clause of the statement (OR IGNORE, OR REPLACE) may
  // resolve a write's failure E of error code SQLITE_CONSTRAINT; one it may
  // not fails the statement whatever the clause.
  virtual bool IsResolvable(const std::exception& E);

  TVirtualData* GetVirtualData();
  // Reads the engine value into V (see the unit's notes on text and blobs).
  void ReadValue(TVirtualValue& V, sqlite3_value* Value);
  // Makes V a NULL value that is not Unchanged, keeping its memory.
  static void ResetValue(TVirtualValue& V);
  void SetErrorMessage(const std::string& Text);

  int BestIndex(sqlite3_index_info* Info);
  // How many times a table read the IN lists of a text being compiled
  // (for tests that show it is read once a compile, not once a subquery).
  static std::atomic<int64_t> ListTextsRead;
  // Of a statement being compiled whose one use of this table's rows is
  // min() or max() of one column (ReadColumnAggregate), and whose order the
  // engine asks for fits it: that column's position (Min for min()); else
  // -1. Exact: the statement's condition is exactly the used items of
  // Plan, each a comparison of a whole-number column with a number the
  // engine plans with, which the source checks as the engine compares.
  int32_t MinMaxColumnOf(sqlite3_index_info* Info, const TVirtualConstraint& Plan, bool& Min,
                         bool& Exact);
  // Whether the statement being compiled is count(DISTINCT col) of a column
  // of this table, its one use of the table's rows (ReadColumnAggregate),
  // under no condition or one of comparisons of its columns with numbers:
  // rows alike in every column the engine reads count alike.
  bool CompilingCountsDistinct();
  // Whether the statement being compiled is an UPDATE or DELETE of this
  // table (ReadWrittenTable).
  bool CompilingWritesThis();
  // Whether the statement being compiled is a SELECT, which writes no
  // table (ReadsOnlyText).
  bool CompilingOnlyReads();
  // Whether [Schema.]Table, as a statement names it unquoted, is this table.
  bool IsNamed(const std::string& Schema, const std::string& Table);
  int Open(sqlite3_vtab_cursor** Cursor);
  int Close(TSQLiteVirtualTableCursor* Cursor);
  int Update(int Argc, sqlite3_value** Argv, sqlite3_int64* RowId);
  int Release();
  void BeginTransaction();
  void Sync();
  void Commit();
  void Rollback();
  void Savepoint(int32_t Level);
  void ReleaseSavepoint(int32_t Level);
  void RollbackToSavepoint(int32_t Level);

  TSQLiteConnection& LiteConnection() const;
  TSQLite3API& API() const;

  TSQLiteModule* Module = nullptr;
  TLiteEngineTable Engine{};
  TSQLiteVirtualTable* Source = nullptr;
  std::string SchemaName;
  std::string TableName;
  std::vector<std::unique_ptr<TSQLiteVirtualTableCursor>> Cursors;

  // The condition items a closed cursor left, taken by the next cursor's
  // first filter (a statement run again opens a new cursor), with the plan
  // they hold the fields of where its filter again may take its values
  // into them in place (SpareRefilter: Data null where none).
  void TakeSpareItems(std::vector<TVirtualConstraintItem>& Items, TVirtualRefilter& Refilter) {
    Items = std::move(SpareItems_);
    SpareItems_.clear();
    Refilter = SpareRefilter_;
    SpareRefilter_ = TVirtualRefilter();
  }
  // The table's plans no longer tell the engine that they yield one row at
  // most.
  void RefuseOneRowPlans() noexcept { OneRowRefused_ = true; }

 private:
  std::unique_ptr<TVirtualData> Data_;
  std::vector<TVirtualConstraintItem> SpareItems_;
  TVirtualRefilter SpareRefilter_;
  // The values of the row Update writes, kept for the next write; in use
  // while WritingValues_.
  TVirtualValues WriteValues_;
  bool WritingValues_ = false;
  // A scan of a one-row plan held more rows (see the cursor's Filter): the
  // table makes no one-row plan again.
  bool OneRowRefused_ = false;

  // The planning of a statement whose order this table sorts itself: the
  // columns it reads, the order's terms (column, descending) and the
  // conditions (column, operator, whether an IN list) its first call
  // offered. The engine asks for each branch of an OR it may split into one
  // scan per branch after the statement's own conditions, and such a branch
  // offers conditions that those did not hold: an equality of its own also
  // where the statement's conditions held the IN list the engine made of an
  // OR of equalities on one column. Forgotten when a cursor opens (the
  // statement runs) and when the engine begins to compile another statement
  // (one planned but never run, an EXPLAIN, leaves nothing to the next).
  struct TOrderedPlanning {
    bool Active = false;
    uint64_t Statement = 0;  // the connection's count of compiled statements
    uint64_t ColumnsUsed = 0;
    std::vector<std::pair<int, int>> Order;
    std::vector<std::tuple<int, int, bool>> Conditions;
  };
  TOrderedPlanning OrderedPlanning_;
  // Of a call of BestIndex with an order the table sorts itself: whether it
  // plans a branch of an OR (its conditions are not among those the
  // statement's first call offered), and otherwise notes the call.
  bool PlansOrBranch(sqlite3_index_info* Info);
  // The IN lists of the text being compiled (TInListLengths), read once a
  // compile.
  struct TListLengths {
    bool Read = false;
    uint64_t Compile = 0;
    const char* Text = nullptr;
    size_t Size = 0;
    TInListLengths Lengths;
    // Whether no condition of the compile can be an IN list's value
    // (TInListLengths::MakesNoList over the registered tables): -1 until
    // asked.
    int32_t NoList = -1;
    // Whether the compile reads no view (TInListLengths::ReadsOnlyTables
    // over the registered tables): -1 until asked.
    int32_t TablesOnly = -1;
  };
  TListLengths ListLengths_;
  // The IN lists of the text being compiled, read once a compile; nullptr
  // without a connection.
  const TInListLengths* CompilingLists();
  // Whether no condition of the statement being compiled can be one value
  // of an IN list (see TInListLengths::MakesNoList): its text is known and
  // writes none, and reads no view. AnyLists: only that its text is known
  // and reads no view (TInListLengths::ReadsOnlyTables).
  bool CompilingMakesNoList(bool AnyLists = false);
  // How the engine's two-argument LIKE takes ASCII letters now: in either
  // case (kLikeFolds), as they are (kLikeExact), or neither as its own
  // LIKE does (kLikeUnknown: a LIKE of another's).
  static constexpr int kLikeNotAsked = -2, kLikeUnknown = -1, kLikeExact = 0, kLikeFolds = 1;
  int EngineLikeFoldsCase();
  // Whether the statement being compiled, its text known, reads no view
  // and writes no outer join (see CompilingMakesNoList): the engine may
  // leave out a condition of it that the source checks on every row.
  // AnyLists: whatever IN lists and ORs the statement writes (the engine
  // leaves out a condition of a list it hands over whole).
  bool CompilingJoinsNoOuter(bool AnyLists = false);
  // Whether the statement being compiled writes one IN, a list of texts and
  // parameters on Column written plainly (TInListLengths::OneListOfTexts).
  bool IsCompilingListOfTexts(int32_t Column);
  // How many values the IN list on Column of the scan Info plans holds: its
  // count in the text; a guess of 25 for a list from a SELECT; 1 (as for
  // one value) where the text does not tie the list to one IN.
  double ListLengthOf(sqlite3_index_info* Info, int32_t Column);
};

class TSQLiteVirtualTableCursor : public TObject {
  AX_CLASS(TSQLiteVirtualTableCursor, TObject)
 public:
  explicit TSQLiteVirtualTableCursor(TSQLiteVirtualTable* ATable);
  ~TSQLiteVirtualTableCursor() override;
  TSQLiteVirtualTableCursor(const TSQLiteVirtualTableCursor&) = delete;
  TSQLiteVirtualTableCursor& operator=(const TSQLiteVirtualTableCursor&) = delete;

  virtual void Prepare();
  virtual void Unprepare();
  virtual void GetColumnValue(Variant& Value, int32_t Column, bool& IsNull);
  // The value of a column held by the cursor itself, read without a copy;
  // nullptr when the cursor holds none (GetColumnValue then reads it).
  virtual const Variant* PeekColumnValue(int32_t Column) { (void)Column; return nullptr; }
  virtual void SetOtherResult(sqlite3_context* Context, uint16_t DataType, const Variant& Value);
  // Hands the column's value to the engine itself, in the value's own type
  // and without a Variant between; false when it leaves the column to the
  // Variant road of GetColumn (PeekColumnValue, GetColumnValue).
  virtual bool ResultColumn(TSQLite3API& A, sqlite3_context* Context, int32_t Column) {
    (void)A;
    (void)Context;
    (void)Column;
    return false;
  }
  virtual void First();
  virtual void Close();
  virtual void Next();
  virtual bool Eof();
  virtual int64_t GetRowId();
  // Whether the scan holds a row after the current one, the cursor left
  // where it stands (true when it cannot tell without moving).
  virtual bool HoldsMoreRows() { return !Eof(); }
  // xColumn of a column the engine wants a value of (xColumn answers one an
  // UPDATE leaves as it is itself): ResultColumn, else the Variant road.
  void GetColumn(sqlite3_context* Context, int32_t Column);

  int Filter(int IdxNum, int Argc, sqlite3_value** Argv);
  // Releases the condition items' values and leaves the items in Spare: as
  // they are, with the plan they hold (SpareRefilter), where a filter again
  // by that plan may take its values into them in place; else emptied, their
  // memory only, when Spare holds less.
  void GiveItemsTo(std::vector<TVirtualConstraintItem>& Spare,
                   TVirtualRefilter& SpareRefilter) noexcept;
  void ForgetRow(int64_t Id) {
    if (FirstId == Id) FirstId = -1;
  }

  TLiteEngineCursor Engine{};
  TSQLiteVirtualTable* Table = nullptr;
  // The engine's entry points, those of the table's connection: a cursor
  // lives within one statement of that connection.
  TSQLite3API* Api = nullptr;
  TVirtualData* Data = nullptr;
  TVirtualConstraint Constraint;
  int64_t CurrentId = -1;
  int64_t FirstId = -1;
  // Of a plan that takes an IN list whole (an item of operation ntIn): that
  // item's position in Constraint (-1: none) and the values of the list,
  // read at each filter.
  int32_t ListItem = -1;
  std::vector<TVirtualValue> ListValues;

 protected:
  // Drops the shared objects (blobs) that argument values of the constraint
  // and of its IN list hold, and forgets the list.
  void ReleaseConstraintValues();
  // Reads every value of the IN list the engine hands over whole as List.
  void ReadListValues(sqlite3_value* List);
  // The text a date-time value D of a column of type T (a date, a time of
  // day or a date-time) takes in the engine.
  void ResultDateTime(TSQLite3API& A, sqlite3_context* Context, int32_t Column, uint16_t T,
                      double D);
  // Hands the engine again the text ResultDateTime wrote last, when it
  // wrote it for Column; false when it holds none of that column.
  bool ResultLastDateTime(TSQLite3API& A, sqlite3_context* Context, int32_t Column);
  // The Variant road of GetColumn (PeekColumnValue, GetColumnValue): kept
  // out of the calls that answer before it (an UPDATE's unchanged columns,
  // ResultColumn), which then set up no frame for it.
  void GetColumnVariant(TSQLite3API& A, sqlite3_context* Context, int32_t Column);
  // Gives the items of the last filter the values of Argv in place, where
  // the engine filters again by the same plan and every item of it is one
  // argument in order (a join's inner table, probed per outer row): the
  // items hold the plan's fields already. False where a full filter is
  // needed.
  // The plan of the last filter whose items RefilterInPlace may reuse.
  using TRefilter = TVirtualRefilter;
  bool RefilterInPlace(const TRefilter& Last, TVirtualData* D, int IdxNum, int Argc,
                       sqlite3_value** Argv);
  // Positions the cursor on the filter's first row (Outdated: the
  // statement must be planned again, see Filter).
  void FilterFirst(bool& Outdated);
  // True while First runs for a filter that took the last filter's plan
  // with new values only (RefilterInPlace): what the cursor decided from
  // the plan alone then holds now.
  bool Refiltered_ = false;
  // Receives texts decoded for ResultColumn; kept from value to value so
  // that its storage is reused (the engine copies each text).
  std::string TextBuffer_;

 private:
  // Holds a date's text while the engine copies it: one buffer per cursor
  // instead of an allocation per value.
  std::string DateText_;
  // The text ResultDateTime wrote last, what it wrote it of (the bits of
  // the value, its type and fraction digits) and for which column: the
  // engine often asks for one value twice (a GROUP BY key and the column
  // shown).
  struct TLastDate {
    bool Held = false;
    uint64_t Bits = 0;
    uint16_t Type = 0;
    int32_t Digits = 0;
    int32_t Column = -1;
    std::string Text;
  } LastDate_;
  TRefilter Refilter_;
};

// Releases the shared object (a blob made by ReadValue) a value holds.
void ReleaseVirtualValue(TVirtualValue& V) noexcept;

}  // namespace ax
