// The record store: the abstract TData under every record set.
//
// Part of the MemData unit: include "memdata/MemData.h" rather than this file.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Threads.h"
#include "rtl/Variant.h"

#include "rtl/Object.h"

namespace ax {

// The record store's class-level answers about data type codes. The record
// store proper (descriptors, record buffers) builds on these.
// Forms of a date-time value outside the record: milliseconds of a time
// stamp as a double, the TDateTime, milliseconds of the day, day number.
enum TDateFormat : uint8_t { dfMSecs, dfDateTime, dfTime, dfDate };

// Options of value comparison (bits 1, 2, 4, 8, 16).
enum TCompareOption : uint8_t {
  coCaseInsensitive, coPartialKey, coPartialCompare, coOrdinalCompare, coInvertNullOrder
};
using TCompareOptions = uint8_t;
constexpr TCompareOptions CompareOpt(TCompareOption O) noexcept { return TCompareOptions(1u << O); }
constexpr bool HasOpt(TCompareOptions S, TCompareOption O) noexcept { return (S >> O) & 1; }

enum TSortType : uint8_t { stCaseSensitive, stCaseInsensitive, stBinary };

class TSortColumn : public TObject {
  AX_CLASS(TSortColumn, TObject)
 public:
  class TFieldDesc* FieldDesc = nullptr;
  bool Descending = false;
  TSortType SortType = stCaseSensitive;
};

enum TUpdateRecKind : uint8_t { ukUpdate, ukInsert, ukDelete };
using TUpdateRecKinds = uint8_t;  // bit per TUpdateRecKind; all three = 7
using TItemTypes = uint8_t;       // bit per TItemStatus

struct TRecBookmark {
  int32_t DataVersion = 0;
  struct TItemHeader* Item = nullptr;
  int32_t RecNo = -1;
};

using TOnModifyRecord = TMethod<void()>;
using TOnApplyRecord = TMethod<void(TUpdateRecKind, TUpdateRecAction&, bool)>;
using TNotifyProc = TMethod<void()>;
using TOnFieldsChanged = TMethod<void()>;
using TFilterFunc = TMethod<bool(void*)>;
using TOnGetCachedBuffer = TMethod<void(void*, void*)>;

// The abstract record store under every record set: field descriptors, the
// string heap and the record layout; reading, writing, converting and
// comparing fields of record buffers; complex values and blobs in records;
// the prepare, open and close life cycle and sharing of data. Storing and
// walking rows is left to derived classes.
class TData : public TObject {
  AX_CLASS(TData, TObject)
 public:
  TData();
  ~TData() override;
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;

  // Bytes a field of the code takes in a record buffer; Size is the declared
  // length (characters for text, bytes for binary values).
  static int32_t GetFieldDataSize(uint16_t DataType, int32_t Size) noexcept;

  static bool TypeIsBlob(uint16_t DataType) noexcept {
    return DataType == tcLobBinary || DataType == tcLobAnsi || DataType == tcLobWide;
  }
  static bool TypeIsObject(uint16_t) noexcept { return false; }
  static bool TypeHoldsSharedObject(uint16_t DataType) noexcept {
    return TypeIsBlob(DataType) || TypeIsObject(DataType);
  }
  static bool TypeNeedsRefCounting(uint16_t DataType) noexcept {
    return DataType == tcAnsiStrRef || DataType == tcWideStrRef || DataType == tcBinVarRef ||
           DataType == tcVariantBox || TypeHoldsSharedObject(DataType);
  }
  static bool TypeHasLengthWord(uint16_t DataType) noexcept {
    return (DataType >= tcAnsiStr && DataType <= tcWideFixedStr) || DataType == tcBinFixed ||
           DataType == tcBinVar || DataType == tcBinVarRef || DataType == tcGuidStr;
  }
  static bool TypeIsReserved(uint16_t) noexcept { return false; }

  // The type questions of this class, as a table descriptors cache from.
  static TDataClass StaticDataClass() noexcept;
  virtual TDataClass DataClass() const noexcept { return StaticDataClass(); }

  // -- options and life cycle
  virtual void SetTrimFixedStrings(bool Value) { TrimFixedStrings = Value; }
  virtual void SetTrimVarStrings(bool Value) { TrimVarStrings = Value; }
  virtual void InternalPrepare() {}
  virtual void InternalUnprepare() {}
  virtual void InternalOpen() {}
  virtual void InternalClose() {}
  virtual void ResetData();
  virtual void ReleaseData() { ResetData(); }
  virtual void CreateDataStructures();
  virtual void FreeDataStructures();
  virtual void FetchRecordValues(void* /*Buffer*/, void* /*Extra*/ = nullptr) {}
  virtual void SyncFromSource();
  virtual void NotifySourceChanged() { SyncFromSource(); }
  void BeforeInternalOpen() {}
  virtual void Prepare();
  virtual void Unprepare();
  virtual bool IsFullReopen() const { return true; }
  virtual void Reopen();
  void Open();
  void Close();

  // -- field descriptors
  virtual void InternalDescribeFields() {}
  virtual std::string GetArrayElementName(int32_t Index) const;
  virtual TFieldDescClass GetFieldDescClass() const;
  virtual void InternalInitFields();
  virtual void InitFields() { InternalInitFields(); }
  virtual void ClearFields();
  virtual void BuildFieldDescs();
  TFieldDesc* CreateFieldDesc() const;
  void CreateObjectFields(TObjectType* ObjectType, TFieldDesc* Parent);
  TFieldDesc* FindField(const std::string& Name) const { return FieldDescs->FindField(Name); }
  TFieldDesc* FieldByName(const std::string& Name) const { return FieldDescs->FieldByName(Name); }
  bool HasFieldOfTypes(const TFieldTypeSet& Types) const;
  void UpdateHasBlobFields();
  void UpdateHasComplexFields();
  static bool IsSameFieldType(const TFieldDesc& Field1, const TFieldDesc& Field2) noexcept;

  // -- record layout
  virtual void CalcRecordLayout();
  void CalcCalcFieldsLayout();
  virtual int32_t GetNullFlagSize() const { return 1; }
  virtual int32_t GetNullFlagsSize() const { return FieldDescs->Count() * GetNullFlagSize(); }
  void AllocRecBuf(void*& RecBuf) const;
  void* AllocRecBuf() const {
    void* B = nullptr;
    AllocRecBuf(B);
    return B;
  }
  void FreeRecBuf(void* RecBuf) const;
  virtual void InitRecord(void* RecBuf);

  // -- field access
  virtual void ReadField(const TFieldDesc& Field, const void* RecBuf, void* Dest, uint16_t& DestLen,
                         bool NeedConvert, bool& IsBlank);
  virtual void StorageToExternal(const TFieldDesc& Field, const void* StoredValue, uint16_t& Len,
                                 void* Dest, bool NeedConvert);
  virtual bool IsFieldNull(const TFieldDesc& Field, const void* RecBuf);
  virtual const void* MapStoredValue(const TFieldDesc& Field, const void* Value, uint16_t& Len,
                                     uint16_t& DataType, bool HasParent, bool Fixed, bool& NoFree);
  virtual void WriteField(const TFieldDesc& Field, void* RecBuf, const void* Source, uint16_t Len,
                          bool NeedConvert, bool Exact);
  virtual void ExternalToStorage(const TFieldDesc& Field, void* StoredValue, void* LenWord,
                                 const void* Source, uint16_t Len, bool NeedConvert, bool Exact);
  virtual void SetFieldNull(const TFieldDesc& Field, void* RecBuf, bool Value);
  virtual bool IsFieldChanged(const TFieldDesc& /*Field*/, const void* /*RecBuf*/) { return false; }
  virtual void SetFieldChanged(const TFieldDesc& /*Field*/, void* /*RecBuf*/, bool /*Value*/) {}
  virtual bool NeedConvertEOL() const { return false; }
  virtual void StoredDateTimeToExternal(const void* Source, void* Dest, bool Flag,
                                        TDateFormat Format) const;
  virtual void ExternalDateTimeToStored(void* Dest, const void* Source, bool Flag,
                                        TDateFormat Format) const;
  // The value rounded to Scale decimal places, half away from zero.
  static double RoundToScale(double X, int32_t Scale) noexcept;

  uint8_t* GetFieldValueAddr(void* RecBuf, const TFieldDesc& Field, uint16_t*& LenWord) const;
  const void* GetFieldValue(const void* RecBuf, const TFieldDesc& Field, uint16_t& Len,
                            bool& IsBlank, bool& NoFree);
  // Address of a field's null flag within a record buffer.
  int32_t NullFlagOffset(const TFieldDesc& Field) const;

  // -- typed writers: the one place that knows how each kind of value sits
  // in its slot (length word, terminating zero, string-heap reference, blob
  // pieces). The field forms fill a stored field of a record buffer that is
  // being built (a string-heap reference found in the slot is not released)
  // and clear its null flag; text and bytes longer than the field are cut to
  // its length. The value forms write a slot given by its value address and
  // length word (nil when the slot has none), for Length characters or bytes,
  // and with ReleaseOld give the slot's former string-heap buffer back.
  // Text of 8-bit fields (tcAnsiStr, tcAnsiStrRef, tcGuidStr).
  void PutFieldText(const TFieldDesc& Field, void* RecBuf, const char* Text, int32_t Len);
  void StoreText(void* Dest, void* LenWord, uint16_t DataType, int32_t Length, const char* Text,
                 int32_t Len, bool ReleaseOld);
  // UTF-16 text of wide fields (tcWideStr, tcWideStrRef).
  void PutFieldWideText(const TFieldDesc& Field, void* RecBuf, const char16_t* Text, int32_t Len);
  void StoreWideText(void* Dest, void* LenWord, uint16_t DataType, int32_t Length,
                     const char16_t* Text, int32_t Len, bool ReleaseOld);
  // Bytes of binary fields (tcBinFixed, tcBinVar, tcBinVarRef); bytes kept in
  // the string heap (tcBinVarRef) are cut to the 65,535 a length word holds.
  void PutFieldBytes(const TFieldDesc& Field, void* RecBuf, const void* Bytes, int32_t Len);
  void StoreBytes(void* Dest, void* LenWord, uint16_t DataType, int32_t Length, const void* Bytes,
                  int32_t Len, bool ReleaseOld);
  // The whole content of a blob field: bytes, 8-bit text, or UTF-16 text for
  // tcLobWide (Len in bytes, or in UTF-16 units for PutFieldWideBlob). In a
  // slot that holds no object yet (a row being fetched) a value of at most
  // ShortBlobMaxBytes goes to the string heap, its blob made when asked for.
  void PutFieldBlob(const TFieldDesc& Field, void* RecBuf, const void* Data, int32_t Len);
  void PutFieldWideBlob(const TFieldDesc& Field, void* RecBuf, const char16_t* Text, int32_t Len);
  // Where a stored field sits in every record buffer of this store: the
  // offsets of its value, its length word (-1 when it has none) and its null
  // flag, for a writer that fills many records of one layout. Refused as the
  // field forms refuse: a child or calculated field, a fixed-size value of
  // Size bytes wider than the slot (Size 0 for values of any width).
  struct TStoredFieldPlace {
    int32_t Value = 0;
    int32_t LenWord = -1;
    int32_t NullFlag = 0;
  };
  TStoredFieldPlace StoredFieldPlace(const TFieldDesc& Field, int32_t Size) const;
  // A fixed-size value (number, date, time stamp, decimal record) of the
  // field's own stored form; a value wider than the slot is refused.
  template <class T>
  void PutFieldNumber(const TFieldDesc& Field, void* RecBuf, const T& Value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(FixedFieldSlot(Field, RecBuf, int32_t(sizeof(T))), &Value, sizeof(T));
  }

  // -- child fields of structured values
  void BuildAttributePath(const TFieldDesc& Field, std::string& Path, const TFieldDesc*& Top) const;
  virtual void ReadChildValue(const TFieldDesc& Field, const void* RecBuf, void*& Value,
                              uint16_t& Len, bool& IsBlank, bool& NoFree);
  void WriteChildValue(const TFieldDesc& Field, void* RecBuf, const void* Value, uint16_t Len);
  virtual bool IsChildNull(const TFieldDesc& Field, const void* RecBuf);

  // -- variants and comparison
  virtual void ReadFieldAsVariant(const TFieldDesc& Field, const void* RecBuf, Variant& Value,
                                  bool UseRollback = false);
  virtual void ValueToVariant(const void* Value, uint16_t Len, uint16_t DataType,
                              uint16_t SubDataType, bool HasParent, bool Fixed, Variant& Result,
                              bool UseRollback);
  virtual void ReadMappedFieldAsVariant(const TFieldDesc& Field, const void* RecBuf,
                                        Variant& Value, bool UseRollback, bool InlineForm);
  virtual void MappedValueToVariant(const TFieldDesc& Field, const void* Value, uint16_t Len,
                                    Variant& Result, bool UseRollback, bool InlineForm);
  const void* GetMappedFieldValue(const void* RecBuf, const TFieldDesc& Field, uint16_t& Len,
                                  uint16_t& DataType, bool& HasParent, bool& Fixed,
                                  bool& IsBlank, bool& NoFree);
  static void BlobToVariant(TBlob& Blob, Variant& Value);
  virtual void WriteFieldAsVariant(const TFieldDesc& Field, void* RecBuf, const Variant& Value,
                                   bool Exact = false);
  virtual void VariantToValue(const Variant& Value, void* Dest, void* LenWord, uint16_t DataType,
                              uint16_t Length, int16_t Scale, bool HasParent, bool Exact);
  virtual int InternalCompareFieldValue(const void* Value1, int32_t Len1, uint16_t Type1,
                                        const void* Value2, int32_t Len2, uint16_t Type2,
                                        bool HasParent, bool Fixed, TCompareOptions Options);
  int CompareStoredValues(const void* Value1, int32_t Len1, uint16_t Type1,
                          const TFieldDesc& Field, const void* RecBuf, TCompareOptions Options,
                          bool UseMapping);
  int CompareFieldWithValue(const void* Value, int32_t Len, bool ValueIsNull, uint16_t DataType,
                            const void* RecBuf, const TFieldDesc& Field, TCompareOptions Options,
                            bool UseMapping);
  int CompareFieldValues(const void* RecBuf1, const void* RecBuf2, const TFieldDesc& Field,
                         TCompareOptions Options, bool UseMapping);
  static int CompareInt(int32_t A, int32_t B) noexcept { return A < B ? -1 : (A > B ? 1 : 0); }
  virtual TCompareOptions GetSortCompareOptions(const TSortColumn& Column) const;

  // -- navigation and records (derived classes keep the rows)
  virtual bool IsEof() const { return Eof; }
  virtual bool IsBof() const { return Bof; }
  virtual int32_t GetRecordCount() const { return RecordCount; }
  virtual int32_t GetRecNo() const { return -1; }
  virtual void SetRecNo(int32_t /*Value*/) {}
  virtual void GetRecord(void* Buffer);
  virtual void GetNextRecord(void* Buffer);
  virtual void GetPriorRecord(void* Buffer);
  virtual void PutRecord(void* Buffer);
  virtual void AppendRecord(void* Buffer);
  virtual void InsertRecord(void* Buffer);
  virtual void UpdateRecord(void* Buffer);
  virtual void DeleteRecord();
  virtual void AddRefRecord(void* /*Buffer*/) {}
  virtual void ReleaseRecord(void* /*Buffer*/) {}
  virtual void SetToBegin() {
    Bof = true;
    Eof = false;
  }
  virtual void SetToEnd() {
    Eof = true;
    Bof = false;
  }
  virtual void GetBookmark(TRecBookmark* Bookmark);
  virtual void SetToBookmark(const TRecBookmark* Bookmark);
  virtual bool BookmarkValid(const TRecBookmark* Bookmark);
  virtual int CompareBookmarks(const TRecBookmark* B1, const TRecBookmark* B2);
  virtual bool IsReservedState() const { return false; }
  void AppendBlankRecord();

  // -- events
  virtual void DoInsertRecord(void* Buffer);
  virtual void DoDeleteRecord();
  virtual void DoUpdateRecord(void* Buffer);
  virtual void DoApplyRecord(TUpdateRecKind UpdateKind, TUpdateRecAction& Action, bool LastItem);
  virtual void DoRevertRecord();
  virtual void DoAfterApplyUpdates();
  virtual void DoBeforeCancelUpdates();
  void DoUpdatesApplied();

  // -- filtering and cached updates
  virtual void SetFilterText(const std::string& Text);
  std::string GetFilterText() const { return Filter ? Filter->Text : std::string(); }
  TExpressionNode* GetFilterExpression() const { return Filter ? Filter->Root : nullptr; }
  // Evaluates an expression tree over the record at FilterRecBuf. With a
  // substitute field, that field's value is Substitute instead of the
  // record's. UsesCalc tells whether calculated fields were read.
  Variant Evaluate(TExpressionNode* Root, bool& UsesCalc);
  Variant EvaluateExpression(TExpressionNode* Node, const TFieldDesc* SubstituteField,
                             const Variant* Substitute, bool& UsesCalc);
  // Pattern matching of filters: "*" and "%" any run, "_" one character,
  // a backslash escapes "%", "*", "\" and "_".
  static bool MatchLike(const std::string& Value, const std::string& Pattern);
  void CheckFieldConstraint(const TFieldDesc& Field, void* RecBuf, const void* Value,
                            uint16_t Len, TFieldConstraint& Constraint);
  void CheckConstraints(void* RecBuf, const std::vector<TConstraint*>& Constraints);
  void SetFilterResultsNotCached() { FilterResultsNotCached = true; }
  void ClearFilterResultsNotCached() { FilterResultsNotCached = false; }
  void* GetFilterRecBuf() const { return FilterRecBuf; }
  virtual void SetFilterRecBuf(void* /*Buffer*/) {}
  virtual bool HasUnappliedUpdates() { return false; }
  virtual void SetFilterItemTypes(TItemTypes Value) { FilterItemTypes = Value; }
  void SetCachedUpdates(bool Value);
  virtual TItemStatus GetUpdateStatus() { return isUnmodified; }
  virtual TUpdateRecAction GetUpdateResult() { return urNone; }
  virtual bool HasPendingChanges() { return false; }
  virtual void SetCacheRecBuf(void* /*NewBuf*/, void* /*OldBuf*/) {}
  virtual void ApplyCachedUpdates(TUpdateRecKinds /*Kinds*/) {}
  virtual void CommitUpdates() {}
  virtual void CancelUpdates() {}
  virtual void RestoreUpdates() {}
  virtual void RevertRecord() {}
  virtual void GetOldRecord(void* /*Buffer*/) {}
  virtual void FilterUpdated() {}

  // -- complex values and blobs in records
  void CreateComplexFields(void* RecBuf, bool WithBlobs);
  virtual void CreateComplexField(void* RecBuf, const TFieldDesc& Field);
  virtual void AddRefComplexFields(void* RecBuf, bool CreateMissing = false);
  void FreeComplexFields(void* RecBuf, bool WithBlobs);
  // Releases the objects a record refers to and leaves its string-heap
  // buffers to a clearing of the heap, which is to follow at once.
  void ReleaseRecordObjects(void* RecBuf);
  // True when a stored field other than a blob field may refer to an object
  // (not only to the string heap).
  bool HasObjectFields() const;
  // How many objects were ever put into record slots in the process (by
  // SetObjectToBuf, or made for short blob values): unchanged since a store
  // was emptied, its blob fields refer to none.
  static uint64_t ObjectsPlacedCount() noexcept;
  virtual void FreeComplexField(void* RecBuf, const TFieldDesc& Field);
  void CopyComplexFields(const void* Source, void* Dest, bool WithBlobs);
  virtual void CopyComplexField(const void* Source, void* Dest, const TFieldDesc& Field);
  virtual void UpdateComplexFields(void* Buffer);
  virtual void PostRecord(void* Buffer);
  virtual void CancelRecord(void* Buffer);
  // The object a slot refers to. A short value of a blob field kept in the
  // string heap (see PutFieldBlob) gets its blob object here, made once and
  // shared by every buffer that holds the same heap reference.
  static TSharedObject* GetObjectFromBuf(const void* Buf);
  static void SetObjectToBuf(void* Buf, TSharedObject* Obj) noexcept;
  // True when the slot of a blob field holds a short value in the string
  // heap and no blob object was made for it: Data and Bytes are the value
  // (bytes, 8-bit text, or UTF-16 text as the field has it). Readers use it
  // to skip the blob object.
  static bool ShortBlobData(const void* Slot, const void*& Data, int32_t& Bytes) noexcept;
  // A reference in a slot to a short value in the string heap, not to an object.
  static bool IsShortBlobRef(const void* Ref) noexcept {
    return (reinterpret_cast<uintptr_t>(Ref) & 1) != 0;
  }
  TSharedObject* GetFieldObject(const TFieldDesc& Field, const void* RecBuf);
  TBlob* GetBlob(const TFieldDesc& Field, const void* RecBuf);
  void SetBlob(const TFieldDesc& Field, void* RecBuf, TBlob* Blob);
  int32_t ReadBlob(TBlob& Blob, int32_t Position, int32_t Count, void* Dest, bool UseRollback,
                   bool IsUnicode);
  int32_t ReadBlobField(const TFieldDesc& Field, const void* RecBuf, int32_t Position,
                        int32_t Count, void* Dest, bool UseRollback, bool IsUnicode);
  void WriteBlob(TBlob& Blob, int32_t Position, int32_t Count, const void* Source, bool IsUnicode);
  void WriteBlobField(const TFieldDesc& Field, void* RecBuf, int32_t Position, int32_t Count,
                      const void* Source, bool IsUnicode);
  int32_t TruncateBlob(TBlob& Blob, int32_t Size, bool IsUnicode);
  void TruncateBlobField(const TFieldDesc& Field, void* RecBuf, int32_t Size, bool IsUnicode);
  int32_t GetBlobSize(TBlob& Blob, bool UseRollback, bool IsUnicode);
  int32_t GetBlobFieldSize(const TFieldDesc& Field, const void* RecBuf, bool UseRollback,
                           bool IsUnicode);
  void SetBlobSize(TBlob& Blob, int32_t Size, bool UseRollback, bool IsUnicode);
  void SetBlobFieldSize(const TFieldDesc& Field, void* RecBuf, int32_t Size, bool UseRollback,
                        bool IsUnicode);

  // -- sharing data
  virtual void ShareDataWith(TData* Source);
  virtual void UnshareData();
  bool IsDataShared() const noexcept { return SourceData != nullptr; }
  void AddDependent(TData* Data);
  void RemoveDependent(TData* Data);
  void SyncDependents();
  void NotifyDependents();
  void CloseDependents();
  TCriticalSection* EnterDependentsLock();
  // Other takes over this store's data (its structures pass to Other, which
  // owns them from then on); this store starts again with empty ones.
  void HandOverData(TData* Other);

  // -- state
  bool Active = false;
  bool Prepared = false;
  bool CachedUpdates = false;
  bool DirectChanges = false;
  bool Applying = false;
  void* NewCacheRecBuf = nullptr;
  void* OldCacheRecBuf = nullptr;
  TNotifyProc OnSourceClose;
  TOnModifyRecord OnInsertRecord;
  TOnModifyRecord OnDeleteRecord;
  TOnModifyRecord OnUpdateRecord;
  TOnApplyRecord OnApplyRecord;
  TNotifyProc OnRevertRecord;
  TNotifyProc OnAfterApplyUpdates;
  TNotifyProc OnBeforeCancelUpdates;
  TNotifyProc OnUpdatesApplied;
  bool AutoFieldDescs = true;
  bool TrimFixedStrings = false;
  bool TrimVarStrings = false;
  TOnFieldsChanged OnFieldsChanged;
  TFilterFunc FilterFunc;
  TFilterFunc FilterFunc2;
  TFilterFunc FilterFunc3;
  TItemTypes FilterItemTypes = 0;
  bool Posting = false;
  bool FilterResultsNotCached = false;
  TFilter* Filter = nullptr;
  TCRObjectList* ObjectList1 = nullptr;
  TCRObjectList* ObjectList2 = nullptr;
  bool HasBlobFields = false;
  bool HasComplexFields = false;
  bool LimitArrayFields = false;
  TNotifyProc OnFieldsDescribed;
  TOnGetCachedBuffer OnGetCachedBuffer;
  int32_t DataSize = 0;
  int32_t RecordSize = 0;
  int32_t CalcDataSize = 0;
  int32_t CalcRecordSize = 0;
  void* FilterRecBuf = nullptr;
  TStringHeap* StringHeap = nullptr;
  bool EmptyStrToNull = false;
  bool EmptyWideStrToNull = false;
  int32_t RecNoOffset = 0;
  int32_t RecordCount = 0;
  bool Bof = true;
  bool Eof = true;
  TFieldDescs* FieldDescs = nullptr;
  TData* SourceData = nullptr;
  // Changes whenever the field descriptors or the record layout may have
  // changed: a reader that keeps field pointers, offsets or a record buffer
  // between openings of a prepared statement checks it first.
  int64_t FieldsVersion() const noexcept { return FieldsVersion_; }

 private:
  int64_t FieldsVersion_ = 0;
  // The value address of a stored field for a fixed-size value of Size
  // bytes, its null flag cleared.
  void* FixedFieldSlot(const TFieldDesc& Field, void* RecBuf, int32_t Size);
  // The value address of a stored field, its null flag cleared.
  uint8_t* FieldSlot(const TFieldDesc& Field, void* RecBuf, uint16_t*& LenWord);
  // Gives the string-heap buffer referenced at Slot back and clears it.
  void ReleaseHeapBuffer(void* Slot);
  // Puts a whole blob value (Extra zero bytes after it, uncounted).
  void PutBlobValue(const TFieldDesc& Field, void* RecBuf, const void* Data, int64_t Bytes,
                    int32_t Extra);

 protected:
  // The structures this store made. FieldDescs, StringHeap, ObjectList1,
  // ObjectList2 and Filter point to them, or, while this store shares the
  // data of a source, to the source's (and these stay empty).
  std::unique_ptr<TFieldDescs> OwnFieldDescs_;
  std::unique_ptr<TStringHeap> OwnStringHeap_;
  std::unique_ptr<TCRObjectList> OwnObjectList1_;
  std::unique_ptr<TCRObjectList> OwnObjectList2_;
  std::unique_ptr<TFilter> OwnFilter_;
  // Moves the structures this store owns to Other (HandOverData).
  virtual void MoveOwnedStructures(TData& Other);
  // The stores that share this one's data, made on first use.
  std::unique_ptr<TList> Dependents;
  std::unique_ptr<TCriticalSection> DependentsLock;
  TCriticalSection& DependentsGuard();

  // True for fields with their own slot in the record buffer.
  static bool IsStoredField(const TFieldDesc& F) noexcept {
    return F.FieldDescKind != fdkCalculated && !F.HasParent;
  }
  // Text of a stored value for text comparison (8-bit or UTF-16 form).
  std::string ValueToAnsiText(const void* Value, int32_t Len, uint16_t Type, bool Trim,
                              TCompareOptions& Options);
  WideString ValueToWideText(const void* Value, int32_t Len, uint16_t Type, bool Trim,
                             TCompareOptions& Options);

 private:
  void MakeUniqueFieldNames();
};

}  // namespace ax
