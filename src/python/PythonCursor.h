// The Python type "cursor": executes SQL with parameters through one record
// set of the provider and turns its rows into Python rows; and the type
// "description", one result column.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "provider/CRAccess.h"
#include "python/PythonConnection.h"
#include "python/PythonTypes.h"

namespace ax {

class TPythonConnection;
class TPythonCursor;
class TSQLiteCommand;
class TSQLiteConnection;

enum TPythonCursorState : uint8_t {
  psNew,
  psPrepared,
  psParamsSet,
  psExecuted,
  psFetching,
  psFetched,
  psClosing,
  psClosed
};

enum TPythonCursorRowType : uint8_t { rtTuple, rtList, rtDict, rtObject };
enum TPythonCursorFetchMode : uint8_t { fmOne, fmMany, fmAll };
enum TPythonCursorScrollMode : uint8_t { smRelative, smAbsolute };

// The Python record of a cursor.
struct TPyCursorRecord {
  PyObject_HEAD
  PyObject* Description;  // counted; None until a row-returning statement ran
  TPythonCursor* Impl;
  PyObject* Connection;   // not counted: the connection's list holds the cursor
  int32_t ArraySize;
  int32_t Closed;
};

// The Python record of a description item.
struct TPyDescriptionRecord {
  PyObject_HEAD
  char* Name;
  int32_t TypeCode;
  PyObject* DisplaySize;
  PyObject* InternalSize;
  PyObject* Precision;
  PyObject* Scale;
  PyObject* NullOk;
};

inline TPyDescriptionRecord* DescriptionRecord(PyObject* Item) {
  return reinterpret_cast<TPyDescriptionRecord*>(Item);
}

// Sets the cursor object's description member (a new counted reference to
// Value; the old one is released).
void SetDescriptionMember(PyObject* Self, PyObject* Value);

// The declared input of one parameter (setinputsizes).
struct TPythonInputSize {
  TPythonType Kind = ptUnknown;
  uint16_t DataType = 0;
  int64_t Size = 0;
};

// One parameter value of one row: the object that is bound and its kind.
struct TPythonParamValue {
  PyObject* Obj = nullptr;  // borrowed from the row or from TPythonParamRows::Made
  TPythonType Kind = ptUnknown;
  int64_t Length = 0;
  // A decimal.Decimal with a fraction (kind ptFloat): bound as an exact BCD
  // number, not through a double.
  bool Decimal = false;
  // A uuid.UUID (kind ptUnicode, its braced text): bound as a GUID's text,
  // which a Binary column takes as the GUID's 16 bytes.
  bool Guid = false;
};

struct TPythonParamEntry {
  TPythonInputSize Input;
  std::vector<TPythonParamValue> Values;
};

struct TPythonParamRows {
  TPythonParamRows() = default;
  TPythonParamRows(const TPythonParamRows&) = delete;
  TPythonParamRows& operator=(const TPythonParamRows&) = delete;
  ~TPythonParamRows() { Release(); }
  // Takes over a new reference that a value of the rows borrows.
  PyObject* Keep(PyObject* Obj);
  // Drops the references taken over; the memory of the entries stays for
  // the next rows.
  void Release();

  int32_t RowCount = 0;
  // The index of the first of these rows among the rows of an executemany.
  int64_t First = 0;
  std::vector<TPythonParamEntry> Params;
  // Objects made for binding (the int of a numpy integer, ...), released
  // with the rows.
  std::vector<PyObject*> Made;
};

// What a parameter value binds as: its kind, with numbers of other types
// (objects with __index__, numpy floats and bools, decimal.Decimal) taken as
// the number they are. Throws Exception naming the parameter for a value
// that cannot be bound, and for text that is not valid Unicode.
TPythonParamValue ParamValueOf(PyObject* Obj, const std::string& ParamName,
                               TPythonParamRows& Rows);

// A parameter row as a tuple, list or dict (new reference): a dict, tuple or
// list as it is, any other mapping as a dict, any other sequence (a deque,
// a numpy row, an array.array ...) as a tuple. Text and bytes-like objects are
// values, not rows. nullptr (no error set) for an object that is neither a
// sequence nor a mapping; nullptr with a Python error set when reading the
// object fails.
PyObject* ParamRowObject(PyObject* Row);

// What the column readers of one result keep between values: the record
// store whose date forms they read, and the last day number turned into a
// calendar date (rows in date order share their days).
struct TFetchCache {
  TData* Store = nullptr;
  int32_t DayNumber = 0;  // 0: nothing decoded yet
  uint16_t Year = 0, Month = 0, Day = 0;
};

// Reads one stored value that is not null (Len: its length word, 0 for a
// slot without one) as a Python value; nullptr with a Python error set, or
// an exception, when it has none.
using TStoredValueReader = PyObject* (*)(const uint8_t* Value, uint16_t Len, TFetchCache& Cache);

// The reader of a plain stored field (no mapping rule, no child field, no
// blob) of DataType fetched as Kind, or nullptr when the value must take the
// record set's reading and BufferToPythonValue. The readers give exactly what
// that road gives.
TStoredValueReader StoredValueReader(TPythonType Kind, uint16_t DataType);

// Rows kept as tuples (counted references), with the names of their columns
// for the row types that name them. Used with the interpreter lock held.
class TPythonKeptRows {
 public:
  TPythonKeptRows() = default;
  ~TPythonKeptRows() { Clear(); }
  TPythonKeptRows(const TPythonKeptRows&) = delete;
  TPythonKeptRows& operator=(const TPythonKeptRows&) = delete;

  // Starts an empty set of rows (Active until Clear).
  void Start();
  // Drops every row and the names; no longer Active.
  void Clear() noexcept;
  bool Active() const noexcept { return FActive; }
  // Takes over the reference of Row, a tuple.
  void Add(PyObject* Row);
  // The column names, taken once (a later result of the same statement has
  // the same columns).
  bool HasNames() const noexcept { return !FNames.empty(); }
  void SetNames(std::vector<std::string> Names) { FNames = std::move(Names); }
  size_t Count() const noexcept { return FRows.size(); }
  // Row I as a new reference in the row type Shape; nullptr with a Python
  // error set when it cannot be made.
  PyObject* Row(size_t I, TPythonCursorRowType Shape) const;

 private:
  std::vector<PyObject*> FRows;
  std::vector<std::string> FNames;
  bool FActive = false;
};

class TPythonCursor : public TPythonDbObject {
  AX_CLASS(TPythonCursor, TPythonDbObject)
 public:
  TPythonCursor();
  ~TPythonCursor() override;

  void AddTypeCast(uint16_t DBType, uint16_t DataType, int32_t Length) override;
  void AddTypeCast(const std::string& ColumnName, uint16_t DataType, int32_t Length) override;
  void ClearTypeCast() override;
  PyObject* ErrorConnection() const override;
  PyObject* ErrorCursor() const override { return GetPyObject(); }

  // False, with nothing changed, when the cursor joined a connection
  // meanwhile (another thread's init, while this one waited for the use
  // of its connection).
  bool Init(TPythonConnection* Connection, const std::string& Name);
  // Frees what the cursor made and leaves the connection's list.
  void Close();

  TPythonCursorState State() const noexcept { return FState; }
  // The program closed the cursor, or its connection, from Python code that
  // an operation of this cursor runs (a parameter row's iterator, a value's
  // conversion): the operation fails as on a closed cursor, and the cursor
  // closes as the operation ends.
  bool ClosePending() const noexcept {
    return FCloseDeferred || (FConnection && FConnection->CloseDeferred());
  }
  // Raises InterfaceError "the cursor already closed" when ClosePending.
  void CheckNotClosed() const;
  // What an execution checks after running the program's code: that the
  // cursor is not closed (CheckNotClosed) and that no other execution of
  // this cursor ran meanwhile and put its statement in place of this one's
  // (ProgrammingError). Reading names what the operation was doing: "its
  // parameters" for an execution, "its rows" for a fetch.
  // It runs for every value a fetch converts: the test is inline, the
  // raise out of line.
  void CheckExecutionGoesOn(const char* Reading = "its parameters") const {
    if (ExecutionStopped()) [[unlikely]]
      RaiseExecutionStopped(Reading);
  }
  // Whether CheckExecutionGoesOn would fail, for a path that must not
  // raise while a Python error is pending.
  bool ExecutionStopped() const noexcept {
    return ClosePending() || (FDisturbedDepth >= FBusy && FBusy > 0);
  }
  // Why the cursor was closed when it was not the program's own close():
  // said after "the cursor already closed" (nullptr: nothing to add).
  const char* CloseReason() const noexcept { return FCloseReason; }
  void SetCloseReason(const char* Reason) noexcept { FCloseReason = Reason; }
  TPythonConnection* Connection() const noexcept { return FConnection; }
  TCRRecordSet* RecordSet() const noexcept { return FRecordSet.get(); }
  const std::string& Name() const noexcept { return FName; }
  TPythonCursorRowType RowType() const noexcept { return FRowType; }
  int32_t RowNumber() const noexcept { return FRowNumber; }

  // Part of the Python methods.
  // SQL is the caller's for the whole call (the text is copied where the
  // statement is set).
  PyObject* ExecuteOperation(std::string_view SQL, bool IsProc, PyObject* Params, bool Many);
  bool IsRowsReturned();
  int32_t CalcRowCount();
  // The row id this cursor's last statement inserted, or None: each cursor
  // answers for its own statements, whatever other cursors of the
  // connection run in between.
  PyObject* GetLastRowId();
  void SetInputSizes(PyObject* Sizes);
  // The rows read (a new reference): with fmOne the next row or None, else
  // a list of up to Limit rows (fmMany) or of all the rest (fmAll). nullptr
  // with a Python error set when a value could not be converted: the rows
  // this call read are dropped.
  PyObject* FetchRows(TPythonCursorFetchMode Mode, int32_t Limit);
  bool ScrollCursor(int32_t Value, TPythonCursorScrollMode Mode);
  // Raises ProgrammingError "cannot <What> while a fetch of the cursor reads
  // its rows" when called from the program's code that a fetch of this
  // cursor runs.
  void CheckNotFetching(const char* What) const;
  virtual bool SetRowType(const std::string& Name);
  virtual bool SupportsObjectRows() const { return false; }
  // One Python value as another kind: the value itself for equal kinds; an
  // int, float, date, time or datetime from text; the str, bytes or binary
  // of any value. A new reference; nullptr with a Python error set when the
  // value has no such form, nullptr without one for other kinds.
  virtual PyObject* CastPythonValue(PyObject* Value, TPythonType From, TPythonType To);
  PyObject* DescriptionTuple() const noexcept;

 protected:
  virtual std::unique_ptr<TCRRecordSet> NewRecordSet();
  // The row id the insert just executed generated; 0 for none.
  virtual int64_t InsertedRowId();
  virtual void SetRecordSetOptions(TCRRecordSet& RecordSet);
  virtual void FillDescriptionItem(TFieldDesc& Field, PyObject* Item);
  // The number of characters a text field shows (its length for others).
  int32_t DisplayLength(const TFieldDesc& Field) const;

 private:
  // Raises what CheckExecutionGoesOn raises once ExecutionStopped holds.
  [[noreturn]] [[gnu::noinline, gnu::cold]] void RaiseExecutionStopped(const char* Reading) const;
  void PrepareSQL(std::string_view SQL);
  // The rows of Params bound as values: the one row of an execute, or with
  // Many a list of rows whose first is row First of the executemany (for the
  // messages of the rows that cannot be bound).
  void PrepareParamRows(TPythonParamRows& Rows, PyObject* Params, bool Many, int64_t First = 0);
  // Up to Max parameter rows from the iterator It, as a new list of dicts,
  // tuples and lists; First is the index of the first (for messages).
  PyObject* ReadParamRows(PyObject* It, int64_t Max, int64_t First);
  // executemany of a statement that returns no rows: the rows are read,
  // bound and run a chunk at a time, so that memory holds one chunk, and
  // all of them land or none. Fresh: the transaction was begun for this
  // statement, whose failure rolls it back whole (no savepoint needed).
  void ExecuteMany(PyObject* It, bool Fresh);
  // Runs Fn as one statement to the program: a savepoint inside the
  // transaction, else a transaction of its own, undone when Fn fails.
  void AllOrNothing(const std::function<void()>& Fn);
  // The values of one row (a dict binds by name, a tuple or list by
  // position, any other object is the one value of the row).
  void SetRowValues(TPythonParamRows& Rows, PyObject* Row, int32_t RowIndex);
  TPythonInputSize GetInputSize(int32_t Index);
  // Binds the rows First to First + Count - 1 as the items 0 to Count - 1 of
  // every parameter (rows past the last bind Null).
  void BindParameters(TPythonParamRows& Rows, int32_t First, int32_t Count);
  // The rows in runs that bind alike: within a run the values of each
  // parameter share one kind (None goes with any), so that one batch binds
  // each value as its own type. Pairs of first row and count.
  std::vector<std::pair<int32_t, int32_t>> BindRuns(const TPythonParamRows& Rows) const;
  void SetParamValue(TParamDesc& Param, int32_t Item, const TPythonParamValue& Value);
  // A value of ValueType converted by the on-demand converter to the
  // parameter's type: "invalid param type" without one, "invalid parameter
  // value" when it fails.
  Variant ConvertParamValue(const Variant& Value, uint16_t ValueType, uint16_t ParamType);
  void ExecuteStatement(TPythonParamRows& Rows);
  // Opens the result of the statement; for an INSERT ... RETURNING, a
  // returned auto-number column that the engine gives as NULL receives the
  // key its row was stored with.
  void OpenResult();
  void OpenResultRows();
  // Closes the result a failure ended, inside that failure's handling: a
  // failure of the close itself is not raised over it.
  void DropFailedResult();
  // The connection the record set's statements run on; nullptr for a
  // command of another kind than the SQLite provider's.
  TSQLiteConnection* StatementConnection();
  // Whether the statement set inserts rows, so that it reports a row id.
  bool StatementInserts();
  void FillDescription();
  void ClearDescription();
  // How one visible column is read: its descriptor, whether it carries a
  // mapping rule, the data type it arrives in and its Python kind.
  // A plain stored field has its reader, chosen once per result, and the
  // offsets of its null flag, value and length word (-1: none) in the record
  // buffer; the others (Reader nullptr) go through the record set.
  struct TColumnPlan {
    TFieldDesc* Field = nullptr;
    bool Mapped = false;
    int32_t MapLength = 0;
    uint16_t DataType = 0;
    TPythonType Kind = ptUnknown;
    TStoredValueReader Reader = nullptr;
    int32_t NullOffset = 0;
    int32_t DataOffset = 0;
    int32_t LenOffset = -1;
  };
  void BuildPlan();
  // The Python value of one column of the record buffer; nullptr with a
  // Python error set when a conversion fails.
  PyObject* ColumnValue(const TColumnPlan& Column, const uint8_t* RecBuf);
  PyObject* FieldValue(const TColumnPlan& Column, void* RecBuf);
  // The next row as a new Python row of the row type Shape: 1 with Row set,
  // 0 at the end, -1 with a Python error set.
  int ReadRow(PyObject*& Row, TPythonCursorRowType Shape);
  // Reads the result just opened whole into FKeptRows (an execution of an
  // executemany whose statement returns rows) and closes it.
  void KeepResultRows();
  // The fetches of an executemany's kept rows.
  PyObject* FetchKeptRows(TPythonCursorFetchMode Mode, int32_t Limit);
  // The column readers and the record buffer, and with Describe the
  // description, follow the fields of the result just opened.
  void FollowOpenedFields(bool Describe);
  // The parameter buffer, shared by the value conversions of a statement,
  // holds at least Size bytes.
  void EnsureBuffer(size_t Size);
  // Gives back a parameter buffer that a long value grew once the values
  // used since the last call no longer need it, so that the cursor does not
  // hold that memory until it closes.
  void ShrinkBuffer() noexcept;

  TPythonConnection* FConnection = nullptr;
  std::unique_ptr<TPythonSequence> FDescription;
  std::unique_ptr<TPythonSequence> FInputSizes;
  std::string FName;
  TPythonCursorState FState = psNew;
  // The operations of this cursor running now (they nest when a value's
  // conversion runs another statement on it); a close that one of them
  // calls waits until the last has ended (FCloseDeferred).
  int32_t FBusy = 0;
  bool FCloseDeferred = false;
  // The operations at this nesting depth and below saw another execution
  // of this cursor start inside them (0: none).
  int32_t FDisturbedDepth = 0;
  // A fetch of this cursor is building its rows.
  bool FFetching = false;
  friend class TCursorBusy;
  const char* FCloseReason = nullptr;
  std::string FSQL;
  // The parameter buffer: it starts at FirstBufferSize bytes, which every
  // conversion of a short value fits in.
  static constexpr size_t FirstBufferSize = 1024;
  std::vector<uint8_t> FBuffer;
  // The most of FBuffer that a value used since the last ShrinkBuffer.
  size_t FBufferUsed = 0;
  int32_t FColumnCount = 0;
  int32_t FRowCount = -1;
  bool FRowCountKnown = false;
  int32_t FRowNumber = 0;
  int64_t FLastRowId = 0;  // 0: the last statement inserted no row with an id
  // The AllOrNothing calls running now (they nest: the chunks of an
  // executemany, the runs of one chunk); each level has a savepoint of its own.
  int32_t FAllOrNothingDepth = 0;
  void* FRecBuf = nullptr;
  // The rows of a single execution, their memory kept for the next one
  // (FSingleRowsBusy while an execution uses them: an execution that a
  // value's conversion starts on this cursor takes rows of its own).
  TPythonParamRows FSingleRows;
  bool FSingleRowsBusy = false;
  // FLiteCommandOf (the record set's command) as the SQLite provider's
  // command, nullptr for a command of another kind.
  TCRCommand* FLiteCommandOf = nullptr;
  TSQLiteCommand* FLiteCommand = nullptr;
  std::unique_ptr<TCRRecordSet> FRecordSet;
  TPythonCursorRowType FRowType = rtTuple;
  // Changes of the type-cast rules, which take effect when a statement is
  // prepared again; FPreparedCasts is the count the prepared statement saw.
  std::vector<TColumnPlan> FPlan;
  bool FPlanReady = false;
  // The record set's fields the plan (and FRecBuf) was made for: a prepared
  // statement run again on the same fields keeps both.
  int64_t FPlanFieldsVersion = -1;
  TFieldDescs* FPlanFields = nullptr;
  TFetchCache FFetchCache;
  // The record set's fields the description was made from: a statement run
  // again on the same fields keeps it.
  int64_t FDescriptionFieldsVersion = -1;
  TFieldDescs* FDescriptionFields = nullptr;
  // The statement set has columns typed by their first value, described
  // again when a result's first value is of another kind.
  bool FDescribeOnOpen = false;
  // What the statement prepared last does, as the engine told when it was
  // compiled (valid while FStatementKnown): whether it may write, whether
  // it inserts (a row id to report), and whether it gives rows. A WITH that
  // changes data gives none.
  bool FStatementKnown = false;
  bool FStatementWrites = false;
  bool FStatementInserts = false;
  bool FStatementRows = false;
  // An executemany of a statement that writes and returns rows (INSERT,
  // UPDATE, DELETE ... RETURNING) runs every parameter row as a statement of
  // its own; the rows each returns are kept here, in order, each execution's
  // result read whole and closed at once, so that memory holds the rows
  // returned and no result of an execution. The fetches read them.
  TPythonKeptRows FKeptRows;
  // The kept rows are an executemany's, whose failures name their parameter
  // row (not one execute's).
  bool FKeptForMany = false;
  int64_t FTypeCastVersion = 0;
  int64_t FPreparedCasts = -1;
  // The parameters by name with ASCII letters folded to lower case (the
  // first of equal names), made for the dict rows when a text is set.
  std::unordered_map<std::string, int32_t> FParamIndex;
  // For each parameter the next one of the same name (":a", "@a" and "$a"
  // are parameters of their own that a dict's "a" gives one value), -1 for
  // none.
  std::vector<int32_t> FParamNextSameName;
  bool FParamIndexValid = false;
  // The name each place among a dict row's items held in the last row
  // bound, and the parameter it found: a program mostly gives the same
  // keys in the same order, and a key equal to the one its place held
  // finds that parameter without a fold and a look-up. Emptied with
  // FParamIndex.
  struct TKeyAtPlace {
    std::string Name;
    int32_t Target = -1;
  };
  std::vector<TKeyAtPlace> FKeysAtPlaces;
};

// An operation of a cursor that may run the program's Python code: while
// one runs, closing the cursor waits for it to end.
class TCursorBusy {
 public:
  // Executes: the operation sets and runs a statement of its own.
  TCursorBusy(TPythonCursor& Cursor, bool Executes);
  ~TCursorBusy();
  TCursorBusy(const TCursorBusy&) = delete;
  TCursorBusy& operator=(const TCursorBusy&) = delete;

 private:
  TPythonCursor& FCursor;
  int32_t FDepth;
};

class TPythonAccessCursor : public TPythonCursor {
  AX_CLASS(TPythonAccessCursor, TPythonCursor)

 protected:
  int64_t InsertedRowId() override;
};

// The use of a cursor's connection (TConnectionUse) by a method of the
// cursor. Another thread may close the cursor (or its connection) while
// this one waits: once in, a closed cursor raises InterfaceError "the
// cursor already closed", with the reason when its connection closed it.
class TCursorUse {
 public:
  explicit TCursorUse(const TPythonCursor& Cursor);
  bool Nested() const noexcept { return FUse.Nested(); }

 private:
  TConnectionUse FUse;
};

class TPythonCursorType : public TPythonObjectType {
  AX_CLASS(TPythonCursorType, TPythonObjectType)
 public:
  using TPythonObjectType::TPythonObjectType;
  std::unique_ptr<TPythonObject> NewInstanceObject() override;
  bool Ready(PyObject* Arg) override;
  PyObject* CreateInstance(PyTypeObject* Type) override;

 protected:
  virtual void AddCursorMethods();
};

class TPythonAccessCursorType : public TPythonCursorType {
  AX_CLASS(TPythonAccessCursorType, TPythonCursorType)
 public:
  using TPythonCursorType::TPythonCursorType;
  std::unique_ptr<TPythonObject> NewInstanceObject() override;

 protected:
  void AddCursorMethods() override;
};

class TPythonDescriptionType : public TPythonSequenceType {
  AX_CLASS(TPythonDescriptionType, TPythonSequenceType)
 public:
  using TPythonSequenceType::TPythonSequenceType;
  bool Ready(PyObject* Arg) override;

 private:
  // Subscripts with slices, as a 7-item sequence takes them.
  PyMappingMethods FMappingMethods{};
};

// Conversions between Python values and the values of the record store.

// The Python value of Len bytes at Value of a data type (Kind chosen by the
// module's map); a decimal has no more places than Scale (the field's; -1
// for none). nullptr with a Python error set on failure.
PyObject* BufferToPythonValue(TCRRecordSet& RecordSet, const void* Value, TPythonType Kind,
                              uint16_t DataType, uint16_t SubDataType, int64_t Len,
                              int32_t Scale);

}  // namespace ax
