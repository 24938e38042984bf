// The record source behind one virtual table: its column list and table
// declaration, the constraint plans the engine's planner asks for, the test
// of those constraints against records, typed comparisons and local indexes
// (sorted lists of records searched by halving).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jet/JetDataType.h"
#include "memdata/MemData.h"
#include "provider/CRAccess.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/Types.h"
#include "rtl/Variant.h"

namespace ax {

AX_EXCEPTION(EVirtualQueryError, Exception)

// TVirtualType (the kinds of values the engine hands over) is shared with the
// file engine, which converts them to its own types.
enum TVirtualCollationType : uint8_t { vcBinary, vcNocase, vcRTrim, vcCustom };
enum TVirtualState : uint8_t { vsNone, vsNew, vsChanged, vsDeleted, vsInvalid };

// Field index of a constraint item that stands for the row id, and of one
// the plan does not use.
inline constexpr int32_t VirtualRowIdField = -1;
inline constexpr int32_t VirtualUnusedField = -100;

struct TVirtualValue {
  TVirtualType ValueType = vrNull;
  Variant Value;
  int64_t IntValue = 0;
  double FloatValue = 0;
  AnsiString AnsiStrValue;
  WideString WideStrValue;
  TVirtualState State = vsNone;
  Variant Extra;
  // An UPDATE leaves the column as it is (the source was not asked for it).
  bool Unchanged = false;
  // A value of a write that is a statement parameter as it was bound, not
  // the result of an expression over one.
  bool FromBind = false;
  // Where the engine's text lies (and its byte length), while the engine
  // holds the value: a parameter bound where it lies is known by it.
  const void* EngineText = nullptr;
  size_t EngineTextLength = 0;
  // A text of a write that is a GUID parameter's value, where the
  // statement's bound texts know the columns GUID parameters reach.
  bool GuidParameter = false;
  // A text of a write that the statement's program carries there from a
  // number or a date parameter (bound as its text), where that is known.
  bool NumberOrDateParameter = false;
  // A text of a GUID parameter's characters (or a NULL, for a NaN
  // parameter) that the statement's program cannot tell from the
  // parameter: the column refuses it rather than store another value.
  bool GuidUndecided = false;
  bool NaNUndecided = false;
  // A NULL that may be a NaN the statement read from a Single or Double
  // column and copied on its way (through the engine's own records, where
  // a NaN is a NULL): the column refuses it rather than store NULL.
  bool CopiedNaNUndecided = false;
};
using TVirtualValues = std::vector<TVirtualValue>;

struct TVirtualConstraintItem {
  int32_t FieldIndex = VirtualUnusedField;
  int32_t ArgIndex = 0;
  TExpressionType Operation = ntUnknown;
  TVirtualValue Value;
  bool InIndex = false;
  bool NativeCompare = false;
  bool Typed = false;
  TVirtualCollationType Collation = vcBinary;
  AnsiString CollationName;
  // The source guarantees the condition on every row it yields, so the
  // engine does not check it again (see TVirtualData::SettleConditions).
  bool Settled = false;
  // The source checks the condition on every row it yields, exactly, so
  // the engine does not check it again (see TVirtualData::ChecksRows).
  bool Checked = false;
  // Of a LIKE the source checks: whether the engine's LIKE, as the
  // statement was compiled, takes an ASCII letter as either case (PRAGMA
  // case_sensitive_like off). The engine compiles every statement again
  // when that changes.
  bool LikeFoldsCase = false;
  // Every row that passes the conditions the source checks satisfies this
  // one (a range the engine adds beside a LIKE the source checks), so the
  // engine does not check it.
  bool Implied = false;
  // The condition is one value of an IN list the engine hands over a value
  // at a time (past the engine's first 32 conditions, which it flags as
  // lists, an equality that may be one).
  bool Listed = false;
  // The number of values of the IN list the condition stands for (Listed,
  // or an IN the source takes whole), as far as it is known; 1 for any
  // other condition. A plan's cost grows with it.
  double ListLength = 1;

  // Every field of From but its value (a field added above is added here
  // too): a cursor gives its items the plan's fields at each filter, in
  // their own memory, and reads each value from its argument.
  void AssignPlan(const TVirtualConstraintItem& From) {
    FieldIndex = From.FieldIndex;
    ArgIndex = From.ArgIndex;
    Operation = From.Operation;
    InIndex = From.InIndex;
    NativeCompare = From.NativeCompare;
    Typed = From.Typed;
    Collation = From.Collation;
    CollationName = From.CollationName;
    Settled = From.Settled;
    Checked = From.Checked;
    LikeFoldsCase = From.LikeFoldsCase;
    Implied = From.Implied;
    Listed = From.Listed;
    ListLength = From.ListLength;
  }
};

struct TVirtualConstraint {
  int32_t LocalIndex = -1;
  int32_t CurrentIndex = -1;
  int32_t KeyItem = -1;
  int32_t IndexItemCount = 0;
  // The column whose order the rows come in (the engine then sorts
  // nothing), descending with OrderDesc; -1 when the order is free.
  int32_t OrderColumn = -1;
  bool OrderDesc = false;
  // The plan gives one row: the first of OrderColumn's ascending order
  // whose value the engine reads as a value (not NULL, not a NaN). It is
  // the plan of a min() of that column that is the statement's one use of
  // the rows, under no condition: the engine asks for no order there (it
  // wants NULL last) and would read every row.
  bool FirstValueOnly = false;
  // The source may leave out a row whose values in every column the engine
  // reads (ColumnsUsed) are those of the row it gave before: the plan of a
  // count(DISTINCT) of a column that is the statement's one use of the
  // rows, under no condition but comparisons of its columns (each then
  // holds alike on such rows). The rowid is no column: a statement that
  // reads it gets no such plan.
  bool RepeatsOmitted = false;
  // The ORDER BY terms the source's cursor sorts the plan's rows by itself,
  // exactly (the engine then sorts nothing), whatever road the scan takes;
  // empty when it sorts none. With an OrderColumn (the first ORDER BY term,
  // which a walk gives), the later terms, which order each run of rows
  // equal in OrderColumn.
  struct TSortTerm {
    int32_t Column = -1;
    bool Desc = false;
    bool operator==(const TSortTerm&) const = default;
  };
  std::vector<TSortTerm> SortTerms;
  // The columns the engine reads from the rows of the plan, a bit per
  // column position (bit 63: any column from 63 on); all by default.
  uint64_t ColumnsUsed = ~uint64_t(0);
  // The engine's argument number of the OFFSET the source skips itself
  // (0: none); SkipRows, that OFFSET at the filter (0 or more).
  int32_t OffsetArg = 0;
  int64_t SkipRows = 0;
  // The source's own number of the index whose walk settles the items
  // marked Settled (-1: none is settled).
  int32_t SettlingIndex = -1;
  // The plan yields one row at most, whatever its values (equalities on
  // every column of a unique index): the engine then runs an UPDATE or
  // DELETE in one pass, writing the row the scan found and taking no
  // further row from the scan.
  bool OneRow = false;
  std::vector<TVirtualConstraintItem> Items;
};
using TVirtualConstraints = std::vector<TVirtualConstraint>;

// A provider-specific column type, kept in the connection's type list.
class TSpecificTypeDesc : public TObject {
  AX_CLASS(TSpecificTypeDesc, TObject)
 public:
  TSpecificTypeDesc(std::string ATypeName, int32_t ADataType, int32_t ALength, int32_t AScale)
      : TypeName(std::move(ATypeName)), DataType(ADataType), Length(ALength), Scale(AScale) {}
  std::string TypeName;
  int32_t DataType = 0;
  int32_t Length = -1;
  int32_t Scale = -1;
};

struct TVirtualFieldDesc {
  AnsiString Name;
  AnsiString Unused;
  uint16_t DataType = 0;
  uint16_t Length = 0;
  uint16_t Scale = 0;
  uint16_t DBType = 0;
  int32_t DBLength = 0;
  bool IsKey = false;
  bool IsPrimaryKey = false;
  bool IsAutoIncrement = false;
  bool Required = false;
  bool ReadOnly = false;
  bool Hidden = false;
  Variant DefaultValue;
  TSpecificTypeDesc* TypeDesc = nullptr;  // not owned
  int32_t FieldNo = 0;
};
using TVirtualFieldDescs = std::vector<TVirtualFieldDesc>;

// Reads typed values of a source's field from one of its record buffers.
class TFieldAccessor : public TObject {
  AX_CLASS(TFieldAccessor, TObject)
 public:
  virtual int64_t GetAsInteger(TObject* Field, void* RecBuf) { (void)Field; (void)RecBuf; return 0; }
  virtual double GetAsFloat(TObject* Field, void* RecBuf) { (void)Field; (void)RecBuf; return 0; }
  virtual void GetAsAnsiString(AnsiString& Text, TObject* Field, void* RecBuf) {
    (void)Field; (void)RecBuf; Text.clear();
  }
  virtual void GetAsWideString(WideString& Text, TObject* Field, void* RecBuf) {
    (void)Field; (void)RecBuf; Text.clear();
  }
};
using TFieldAccessorClass = TClassRef<TFieldAccessor>;

// Identifier dialect of virtual-table declarations: "[" and "]", and the
// other usual quote pairs recognised on input.
class TVirtualSQLInfo : public TSQLInfo {
  AX_CLASS(TVirtualSQLInfo, TSQLInfo)
 public:
  TVirtualSQLInfo(const TSQLParserClass& AParserClass, TLexemList* AKeywords)
      : TSQLInfo(AParserClass), KeywordLexems(AKeywords) {}
  char LeftQuote() const override { return '['; }
  char RightQuote() const override { return ']'; }
  bool IsQuoted(const std::string& Name) const override;
  // The first pair of [ ], " ", ` `, ' ' none of whose characters occurs
  // in the name; the double quote when every pair does.
  void FreeQuotePair(const std::string& Name, char& Left, char& Right) const;
  TLexemList* KeywordLexems = nullptr;  // shared, not owned
};

class TVirtualData;

// A local index: the source's record items sorted by one field.
class TVirtualLocalIndex : public TObject {
  AX_CLASS(TVirtualLocalIndex, TObject)
 public:
  TVirtualLocalIndex(TVirtualData* AData, int32_t Capacity);
  ~TVirtualLocalIndex() override;
  TVirtualLocalIndex(const TVirtualLocalIndex&) = delete;
  TVirtualLocalIndex& operator=(const TVirtualLocalIndex&) = delete;

  virtual TObject* GetFieldDesc(int32_t FieldNo) = 0;
  virtual void* GetRecordBuffer(void* Item) = 0;
  // -1, 0 or 1; sets LeftNull and RightNull.
  virtual int32_t CompareItems(TObject* Field, void* Item1, void* Item2,
                               TVirtualCollationType Collation,
                               const AnsiString& CollationName) = 0;
  virtual bool IsIntegerField(TObject* Field) = 0;
  virtual bool IsDateTimeField(TObject* Field) = 0;
  virtual bool IsFloatField(TObject* Field) = 0;
  virtual bool IsAnsiStringField(TObject* Field) = 0;
  virtual bool IsWideStringField(TObject* Field) = 0;
  virtual void Sort(TVirtualConstraint& Constraint);
  virtual int32_t Find(TVirtualConstraint& Constraint);
  virtual void Clear() { Items->Clear(); FirstNonNull = 0; }

  void* GetItem(int32_t Position) const { return Items->Get(Position); }
  int32_t AddItem(void* Item) { return Items->Add(Item); }
  void RemoveItem(void* Item);
  void DeleteItem(int32_t Position);
  int32_t CheckPosition(int32_t Position, TVirtualConstraint& Constraint);
  int32_t Count() const { return Items->Count(); }

  TVirtualState State = vsNone;
  TVirtualData* Data = nullptr;
  std::unique_ptr<TList> Items;
  int32_t FirstNonNull = 0;
  bool LeftNull = false;
  bool RightNull = false;

 protected:
  // The comparison of the record at Position with the key item's value;
  // false when the value does not convert to the field's type.
  bool CompareKey(int32_t Position, TVirtualConstraint& Constraint, bool Convert, int32_t& C);
  int32_t SearchKey(int32_t First, int32_t Last, TVirtualConstraint& Constraint);
};
using TVirtualLocalIndexClass = TClassRef<TVirtualLocalIndex, TVirtualData*, int32_t>;

class TVirtualData : public TObject {
  AX_CLASS(TVirtualData, TObject)
 public:
  TVirtualData();
  ~TVirtualData() override;
  TVirtualData(const TVirtualData&) = delete;
  TVirtualData& operator=(const TVirtualData&) = delete;
  void AfterConstruction() override;

  virtual TVirtualLocalIndexClass GetLocalIndexClass() { return {}; }
  virtual TFieldAccessorClass GetFieldAccessorClass() = 0;
  virtual TVirtualSQLInfo* CreateSQLInfo();
  virtual bool ValueToVariant(int32_t FieldIndex, const TVirtualValue& Value, Variant& V);
  virtual bool OmitRecord(const TVirtualConstraint& Constraint, int32_t Skipped);
  virtual bool NextMatching(TVirtualConstraint& Constraint);
  virtual void Reopen() {}
  virtual void DescribeFields(TStringList* TypeList) { (void)TypeList; }
  // Whether every value of column Column read by the engine is bytes or
  // NULL, never a text.
  virtual bool HoldsNoText(int32_t Column) {
    (void)Column;
    return false;
  }
  virtual void FetchCurrent() {}
  virtual void MoveNext() = 0;
  virtual bool IsEof(const TVirtualConstraint* Constraint) = 0;
  virtual bool IsSupportedDataType(uint16_t DataType) { return DataType >= 1 && DataType <= 33; }
  virtual bool MatchVariant(int32_t FieldIndex, TExpressionType Operation, const Variant& V,
                            TVirtualCollationType Collation) = 0;
  virtual bool MatchInteger(int32_t FieldIndex, TExpressionType Operation, int64_t V) = 0;
  virtual bool MatchFloat(int32_t FieldIndex, TExpressionType Operation, double V) = 0;
  virtual void GetKeyFieldNames(TStrings& List);
  // Whether a field that refuses NULL is declared NOT NULL to the engine,
  // which then takes IS NULL of it for false without reading a row.
  virtual bool DeclaresNotNull() const { return true; }
  virtual void GetTypeName(std::string& Text, const TVirtualFieldDesc& Field);
  virtual void GetTypeDefinition(std::string& Text, const TVirtualFieldDesc& Field);
  virtual bool IsOpened() { return Opened; }
  virtual bool IsActive() = 0;
  virtual void Open() { Opened = true; }
  virtual void PrepareConstraint(TVirtualConstraint& Constraint);
  virtual int64_t FirstRecord(TVirtualConstraint* Constraint);
  virtual void Close() {}
  virtual void RestorePosition() {}
  virtual int64_t NextRecord(int64_t CurrentId, TVirtualConstraint& Constraint);
  virtual void EnsureActive();
  virtual int64_t GetRecordId() = 0;
  virtual void SetRecordId(int64_t Id) = 0;
  virtual int32_t GetRecordCount() = 0;
  virtual int32_t FindField(const std::string& Name);
  virtual uint16_t GetFieldDataType(int32_t FieldIndex);
  virtual uint16_t GetFieldScale(int32_t FieldIndex);
  virtual bool IsNull(int32_t FieldIndex) = 0;
  virtual void GetFieldValue(Variant& V, int32_t FieldIndex) = 0;
  virtual void GetFieldVariant(Variant& V, int32_t FieldIndex, bool& Null);
  virtual void ReleaseValue(Variant& V) { (void)V; }
  virtual void BeforeFetch(bool Reopening) { (void)Reopening; }
  virtual void AfterFetch() {}
  virtual void UpdateRecord(const TVirtualValues& Values) = 0;
  virtual void InsertRecord(const TVirtualValues& Values) = 0;
  virtual void DeleteRecord() = 0;
  virtual bool InTransaction() = 0;
  virtual void StartTransaction() = 0;
  // The engine's commit: Sync comes first, for every source of the
  // transaction, before the engine commits any file of its own; a source
  // whose Sync fails fails the whole commit (every source and file then
  // rolls back). A source with files of its own writes them there, so that
  // Commit, after the engine's files are committed, cannot fail.
  virtual void Sync() {}
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // The engine's savepoint levels inside its transaction (0 the outermost):
  // open the level, end it and the levels above keeping their changes, or
  // return to its state (it stays open). A source that keeps no savepoints
  // ignores them.
  virtual void Savepoint(int32_t Level) { (void)Level; }
  virtual void ReleaseSavepoint(int32_t Level) { (void)Level; }
  virtual void RollbackToSavepoint(int32_t Level) { (void)Level; }
  // The running statement fails at a row whose conflict it resolves by
  // FAIL: the rows it wrote before that row stay, in the transaction too.
  virtual void KeepStatementWrites() {}
  virtual bool CanCompareNatively(int32_t FieldIndex) = 0;
  virtual int32_t CompareInteger(TObject* Field, void* RecBuf, int64_t V);
  virtual int32_t CompareFloat(TObject* Field, void* RecBuf, double V);
  virtual int32_t CompareAnsiString(TObject* Field, void* RecBuf, const AnsiString& V,
                                    TVirtualCollationType Collation,
                                    const AnsiString& CollationName);
  virtual int32_t CompareWideString(TObject* Field, void* RecBuf, const WideString& V,
                                    TVirtualCollationType Collation,
                                    const AnsiString& CollationName);
  virtual int32_t CompareVariant(TObject* Field, void* RecBuf, const Variant& V) {
    (void)Field; (void)RecBuf; (void)V; return -2;
  }
  virtual int32_t GetLocalIndex(TVirtualConstraint& Constraint) { (void)Constraint; return -1; }
  // Whether the plan's rows can come from the entries of an index alone,
  // without their conditions (the engine reads no column of them that the
  // index does not hold); such a plan is kept even without conditions.
  virtual bool ServesFromIndexes(const TVirtualConstraint& Constraint) {
    (void)Constraint;
    return false;
  }
  // Whether the plan's scan yields at most one row for any values of its
  // conditions, that row being the only one the conditions may accept
  // (TVirtualConstraint::OneRow).
  virtual bool YieldsOneRow(const TVirtualConstraint& Constraint) {
    (void)Constraint;
    return false;
  }
  // Whether the statement running now may be planned again and run from
  // its start with nothing of it seen: a statement that writes and has
  // written nothing yet (it returns no row before its end).
  virtual bool MayPlanStatementAgain() { return false; }
  // Whether the engine gives the column, by its declared type, text
  // affinity or none: it then compares the column with a number as a
  // number only where the other side has a numeric affinity.
  bool ComparesAsText(int32_t Column);
  // Whether a condition's value on Column reaches a one-row plan as the
  // engine compares it with the column: a text read as a number where the
  // engine reads it so.
  virtual bool ReadsValueAsNumber(int32_t Column) {
    (void)Column;
    return false;
  }
  // Whether the source can skip the first rows of the plan's scan itself
  // (an OFFSET, when the engine filters none of its rows).
  virtual bool SkipsRows(const TVirtualConstraint& Constraint) {
    (void)Constraint;
    return false;
  }
  // Whether GetLocalIndex can narrow a LIKE on Column down to candidates
  // (the engine checks the LIKE on each, unless the source does: see
  // ChecksRows); the plan then carries the LIKE
  // (ntLike, its pattern as the value) and the source's scan may not drop
  // a row the LIKE accepts.
  virtual bool NarrowsLike(int32_t Column) {
    (void)Column;
    return false;
  }
  // Whether GetLocalIndex can serve IS NULL and IS NOT NULL conditions
  // (a plan without a comparison asks it only then).
  virtual bool IndexesNullTests() { return false; }
  // At plan time, after GetLocalIndex: marks Settled the items whose
  // condition every row of the plan's scan will satisfy exactly, whatever
  // the rows, and sets SettlingIndex. Items carry the value the condition
  // compares with where the engine knows it while planning (a number
  // constant), else vrNull. The engine then leaves those conditions out.
  // OnlyReads: the statement being compiled writes no table, so its scans
  // may weigh their roads as a reading statement's do at the filter.
  virtual void SettleConditions(TVirtualConstraint&, bool /*OnlyReads*/) {}
  // At plan time: whether the source's cursor checks a condition of
  // operation Op on Column on every row itself, exactly, where the engine
  // would compare less exactly than the column's values are, or (ntLike)
  // where it decides a LIKE of literal characters then '%' as the engine
  // would (the item is then marked Checked and the engine leaves the
  // condition out).
  virtual bool ChecksRows(int32_t /*Column*/, TExpressionType /*Op*/) { return false; }
  // Whether the rows of the plan can come in the engine's order of Column
  // (NULLs first, then ascending values; reversed for descending), so
  // that the engine need not sort them.
  virtual bool CanWalkInOrder(const TVirtualConstraint& Constraint, int32_t Column) {
    (void)Constraint;
    (void)Column;
    return false;
  }
  // Whether the source's cursor sorts the rows by Column itself (the
  // engine's order, by the values exactly) where no walk gives that order
  // (SortTerms of the plan): Leading, as the first ORDER BY term, a column
  // whose values the engine's own sort would not order as values; else, a
  // later term the cursor orders exactly as the engine would.
  virtual bool SortsRows(int32_t /*Column*/, bool /*Leading*/) { return false; }
  // Whether the rows of min() or max() of Column, under the plan's
  // conditions, are best walked in the column's order, which stops at the
  // first row that passes them.
  virtual bool WalksForMinMax(const TVirtualConstraint& /*Constraint*/, int32_t /*Column*/) {
    return false;
  }
  virtual void DropLocalIndex(const std::string& Name);
  virtual void RemoveFromLocalIndexes(void* Item);
  virtual void Reset();
  virtual void AfterUpdate(const TVirtualValues& Values) { (void)Values; Reset(); }
  virtual void EstimateCost(const TVirtualConstraint& Constraint, int32_t& Cost);
  // The number of rows a plan yields, -1 when the source cannot tell (the
  // engine keeps its own guess).
  virtual int64_t EstimateRows(const TVirtualConstraint& Constraint) {
    (void)Constraint;
    return -1;
  }

  // Opens when needed, describes the fields (again) and marks the source prepared.
  void Prepare(TStringList* TypeList);
  void CheckPrepared();
  void CheckActive();
  int32_t GetConstraintCount() const { return int32_t(Constraints.size()); }
  // "List index (%d) out of bounds" for a plan that is not registered.
  // The plan of the index number Index (0-based); EListError out of range.
  const TVirtualConstraint& ConstraintAt(int32_t Index) const;
  // Counts the times the plans were dropped (Reset): a plan number read
  // under the same count names the same plan (plans are only added between).
  uint64_t PlansDropped() const { return PlansDropped_; }
  int32_t FindConstraint(const TVirtualConstraint& Constraint) const;
  int32_t AddConstraint(const TVirtualConstraint& Constraint);
  void GetCreateTableSQL(std::string& SQL);
  // Whether the field refuses NULL as callers are told (KeyCount: the
  // number of key fields); the one Long key of a table is the row id.
  static bool RefusesNull(const TVirtualFieldDesc& Field, int32_t KeyCount) {
    return Field.Required && !(Field.IsKey && KeyCount <= 1 && Field.DataType == 9);
  }
  static bool IsEndId(int64_t Id) { return Id == -1; }
  bool TestConstraintItem(const TVirtualConstraintItem& Item);
  static void QuoteFieldName(const TVirtualSQLInfo& Info, std::string& Text,
                             const std::string& Name);

  int32_t ConstraintCount = 0;
  TVirtualConstraints Constraints;
  std::unique_ptr<TStringList> LocalIndexes;  // owns its objects
  std::unique_ptr<TVirtualSQLInfo> SQLInfo;
  bool SupportsConstraints = false;
  // An UPDATE passes the columns it leaves as they are without their values
  // (TVirtualValue.Unchanged); the source keeps them itself.
  bool KeepsUnchangedValues = false;
  bool Opened = false;
  bool Prepared = false;
  bool ReopenWhenInactive = false;
  bool CloseAfterWrite = false;
  TVirtualFieldDescs Fields;

 protected:
  TFieldAccessor& Accessor();
  void CheckFieldIndex(int32_t FieldIndex) const;

 private:
  std::unique_ptr<TFieldAccessor> Accessor_;
  uint64_t PlansDropped_ = 0;
};

// A date, time or date-time text (data type 21, 22, 23) as a date-time:
// first in the engine's text form (its date and time joined by a blank or,
// as ISO 8601 writes them, by 'T'), then in the process's format; 0 when
// neither parses.
TDateTime StrToDateTimeVirtual(uint16_t DataType, const std::string& Text);
// The same; false (and 0) for a text that is no date.
bool TryStrToDateTimeVirtual(uint16_t DataType, const std::string& Text, TDateTime& Value);

// The text comparison of local indexes and constraints, as the engine's
// collation of that kind compares: negative, 0 or positive.
int32_t CompareVirtualText(const AnsiString& A, const AnsiString& B,
                           TVirtualCollationType Collation);

// The order of two values that are not null as the engine orders values
// without an affinity: numbers (by value) before texts (under the
// collation) before blobs (a blob object or a byte array: byte by byte,
// then the shorter first). Negative, 0 or positive.
int32_t CompareEngineValues(const Variant& A, const Variant& B, TVirtualCollationType Collation);
// The value as the engine makes it for a column of text affinity: a number
// becomes its text (a REAL as the engine writes one, 1.0 as "1.0"); a text
// or a blob stays as it is.
Variant EngineTextAffinity(const Variant& V);
// The value as the engine makes it for a column of numeric affinity: a text
// that reads as a number (blanks around it allowed) becomes that number, an
// integer where it is one that fits 64 bits; anything else stays as it is.
Variant EngineNumericAffinity(const Variant& V);

}  // namespace ax
