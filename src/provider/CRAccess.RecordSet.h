// The provider record set and its field descriptor: the record store
// extended with the command that produces its rows, read block by block;
// data-type mapping of its fields; its updating table, key and data fields.
//
// Part of the CRAccess unit: include "provider/CRAccess.h" rather than this file.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace ax {

// ---------------------------------------------------------------------------
// TCRFieldDesc

class TCRFieldDesc : public TFieldDesc {
  AX_CLASS(TCRFieldDesc, TFieldDesc)
 public:
  explicit TCRFieldDesc(TDataClass ARecordSetClass) : TFieldDesc(ARecordSetClass) {}

  // The converter's destination type and MapLength when a converter is set,
  // else the stored type and Length.
  int32_t GetMapLength() const override;
  uint16_t GetMapDataType() const override;
  // The store's assignment, then the database type and the mapping (not the
  // table, the base column name nor the quoted-name cache). The source must
  // be a TCRFieldDesc.
  void Assign(const TFieldDesc& Source) override;

  // Value true marks read-only every data field outside the updating table;
  // false clears the flag of every data field.
  virtual void UpdateReadOnlyFlags(bool Value, TCRTableInfo* UpdatingTable);
  // The actual name as generated SQL writes it (cached per Force).
  virtual void GetQuotedActualName(std::string& Name, const TSQLInfo& SQLInfo, bool Force);

  int16_t DBType = 0;
  int32_t DBLength = 0;
  int32_t DBScale = 0;
  TCRMapRule* MapRule = nullptr;
  int32_t MapLength = -1;
  int32_t MapScale = -1;
  bool MapHasValueLen = false;
  TOnDemandConverter* MapConverter = nullptr;
  int32_t EncryptionFlagPos = -1;
  TCRTableInfo* TableInfo = nullptr;
  std::string QuotedActualName[2];
  std::string BaseColumnName;
};

using TFieldDescList = std::vector<TCRFieldDesc*>;

// ---------------------------------------------------------------------------
// TCRRecordSet

class TCRRecordSet : public TMemData {
  AX_CLASS(TCRRecordSet, TMemData)
 public:
  TCRRecordSet();
  ~TCRRecordSet() override;

  // Creates the command (CreateCommand), the store's structures and the map
  // rules of the command's class.
  void AfterConstruction() override;

  // -- the store's operations
  void InternalPrepare() override;
  void InternalUnprepare() override;
  void InternalOpen() override { InternalOpen(false); }
  virtual void InternalOpen(bool NoDescribe);
  void InternalClose() override;
  void CreateDataStructures() override;
  void FreeDataStructures() override;
  void CalcRecordLayout() override;
  void Prepare() override;
  void Unprepare() override;
  bool IsFullReopen() const override { return false; }
  void Reopen() override;
  bool NeedConvertEOL() const override;
  void ShareDataWith(TData* Source) override;
  TFieldDescClass GetFieldDescClass() const override;
  void BuildFieldDescs() override;
  void StorageToExternal(const TFieldDesc& Field, const void* StoredValue, uint16_t& Len,
                         void* Dest, bool NeedConvert) override;
  const void* MapStoredValue(const TFieldDesc& Field, const void* Value, uint16_t& Len,
                             uint16_t& DataType, bool HasParent, bool Fixed,
                             bool& NoFree) override;
  void ExternalToStorage(const TFieldDesc& Field, void* StoredValue, void* LenWord,
                         const void* Source, uint16_t Len, bool NeedConvert,
                         bool Exact) override;
  bool IsFieldChanged(const TFieldDesc& Field, const void* RecBuf) override;
  void SetFieldChanged(const TFieldDesc& Field, void* RecBuf, bool Value) override;
  void InitRecord(void* RecBuf) override;
  void GetNextRecord(void* Buffer) override;
  void GetPriorRecord(void* Buffer) override;
  void DeleteRecord() override;
  void AddRefRecord(void* Buffer) override;
  void ReleaseRecord(void* Buffer) override;
  void FilterUpdated() override;
  void CheckIndexFieldNames() override;
  void InitSortColumn(TSortColumn& Column) override;
  bool Fetch(bool Backward) override;
  void SortItems() override;

  // -- operations the record set introduces
  virtual void CreateCommand();
  virtual void SetCommand(std::unique_ptr<TCRCommand> Value) { Command = std::move(Value); }
  virtual bool HasFieldOriginInfo() { return true; }
  virtual bool UseSecondKeyList() { return false; }
  virtual bool KeepIdentityInData() { return false; }
  virtual void DetectKeyFieldDescs(TFieldDescList& Fields, bool SecondList);
  virtual void GetDataFieldDescs(TFieldDescList& Fields, bool AllTables, bool IncludeKey);
  virtual int32_t FindTableIndex(const std::string& Name) { (void)Name; return -1; }
  virtual void DetectFieldProperties() {}
  virtual bool IsCursorCommand();
  virtual void AllocFetchBlock() {}
  virtual void FreeFetchBlock();
  // Fills the records of Block's items from the first on, one row each, at
  // most its capacity; Count is the number filled. A provider marks the
  // command csFetched when the statement has no further row.
  virtual void ReadRows(PBlockHeader Block, bool Backward, int32_t& Count);
  virtual void BlockFetched(PBlockHeader Block, bool Backward) { (void)Block; (void)Backward; }
  virtual void NoMoreRows(bool Backward) { (void)Backward; }
  virtual bool IgnoreFetchError(const std::exception& E) { (void)E; return false; }
  virtual bool CanFetchBlock(bool Backward) { (void)Backward; return true; }
  virtual bool FetchBlock(bool Backward);
  virtual void ClearComplexFields(PBlockHeader Block);
  virtual bool IsSlidingWindow() { return false; }
  virtual void CountFetchedRows(PItemHeader FirstNew, int32_t Count, bool Backward);
  virtual void DoBeforeFetch(bool& Cancel);
  virtual void DoAfterFetch() { SyncDependents(); }
  virtual bool NeedInitFieldsOnPrepare();
  virtual bool NeedUnprepareAfterFetch() { return false; }
  virtual bool ForceDescribeFields() { return false; }
  virtual void InternalUnprepareCommand();
  virtual void ExecCommand(int32_t Iters, int32_t Offset);
  virtual void DetectIdentityField();
  virtual void DetectKeyGeneratorField();
  virtual void ExecCommandAndDescribe(bool NoDescribe);
  virtual void FetchAllRows();
  virtual void BreakFetch() { FetchCancelled = true; }
  virtual bool IsFetchFinished();
  virtual bool CommandIsCursor() { return IsCursorCommand(); }
  virtual void SetConnection(TCRConnection* Value);
  virtual void SetTransaction(TCRTransaction* Value);
  virtual void SetSQL(const std::string& Text);
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);
  virtual bool FieldNamesCaseSensitive() { return true; }
  virtual TOnDemandConverter* GetFieldDescType(const TCRFieldDesc& Field, TCRMapRule*& Rule);
  virtual TOnDemandConverter* GetFieldType(const std::string& Name, uint16_t DataType,
                                           int32_t DBType, int32_t DBLength, int32_t DBScale,
                                           TCRMapRule*& Rule);
  virtual bool IsStringOrBlobType(uint16_t DataType) const;
  virtual uint16_t GetInternalType(uint16_t DataType) const { return DataType; }

  // -- other operations
  TCRCommand* GetCommand() const noexcept { return Command.get(); }
  TCRConnection* GetCommandConnection() const noexcept;
  TCRConnection* GetConnection() const noexcept { return GetCommandConnection(); }
  TCRTransaction* GetTransaction() const noexcept { return Transaction; }
  TCRMapRules* GetMapRules() const noexcept { return MapRules.get(); }
  TCRTablesInfo* GetTablesInfo() const noexcept { return TablesInfo; }
  void ResetCommandState();

  // Mapping (rule lookup and date-time external buffers).
  TCRMapRule* FindMapRule(const std::string& Name, int32_t DBType, int32_t DBLength,
                          int32_t DBScale) const;
  TFetchConverter* FindFetchConverterForColumn(const std::string& Name, int32_t DBType,
                                               int32_t DBLength, int32_t DBScale) const;
  // The value in the converters' external form: a new 4- or 8-byte buffer
  // for date and time types (filled when Convert), else Value itself. The
  // caller frees a result that differs from Value (Marshal::FreeMemory).
  void* GetFieldBuffer(const void* Value, uint16_t DataType, bool Flag, bool Convert);
  void PutFieldBuffer(const void* External, void* Stored, uint16_t DataType, bool Flag);

  // Updating table, key and data fields.
  void CheckUpdatingTable();
  TCRTableInfo* GetUpdatingTableInfo() const;
  int32_t GetUpdatingTableIndex() const noexcept { return UpdatingTableIndex; }
  bool GetUpdatingTableAdded() const noexcept { return UpdatingTableAdded; }
  TCRFieldDesc* GetIdentityField() const noexcept { return IdentityField; }
  TCRFieldDesc* GetKeyGeneratorField() const noexcept { return KeyGeneratorField; }
  void FieldDescsByNames(TFieldDescList& Fields, const std::string& Names, bool RaiseIfMissing);
  void GetKeyFieldDescs(TFieldDescList& Fields, bool SecondList);
  void GetKeyAndDataFieldDescs(TFieldDescList& KeyFieldDescs, TFieldDescList& DataFieldDescs,
                               bool AllTables, bool IncludeKey);
  // Names of the key columns of a table, separated by ";", asked when the
  // updating table is known but neither KeyFields nor an identity field
  // gives the key. Without a hook there are no key fields.
  TMethod<std::string(const std::string& TableName)> OnGetKeyColumns;

  bool UniDirectional = false;
  int32_t FetchRows = 0;
  bool FetchAll = false;
  bool FetchAllLocked = false;
  bool EndReached = false;
  bool LongStrings = true;
  bool FlatBuffers = true;
  bool ReadOnly = false;
  TFieldOrigins FieldOrigins = foNone;
  std::string KeyFields;
  std::string UpdatingTable;
  void* FetchBuffer = nullptr;
  int32_t FetchBufferSize = 0;
  bool FetchCancelled = false;
  int32_t RowsFetched = 0;
  bool TrackChangedFields = false;
  int32_t ChangedFieldsOffset = 0;
  TConvertInfo ConvertInfo;

 protected:
  TSQLInfo* GetSQLInfoForNames() const;
  void InvalidateKeyCaches() { KeyFieldsValid_[0] = KeyFieldsValid_[1] = false; }
  void InvalidateDataCaches() { DataFieldsValid_[0] = DataFieldsValid_[1] = false; }
  // Links the first Count items of Block behind (or before) the store's
  // items, frees the rest of the block's items.
  void AddFetchedRows(PBlockHeader Block, int32_t Count, bool Backward, int32_t PrevLastRecNo);
  void FreeBlockItems(PBlockHeader Block);
  [[noreturn]] void RaiseMappingError(const TCRFieldDesc& Field, TConvertStatus Status,
                                      const std::string& ValueText);
  void ConvertMapped(const TCRFieldDesc& Field, const void* Stored, uint16_t& Len, void* Dest,
                     uint16_t MapType);

  std::unique_ptr<TCRCommand> Command;
  std::unique_ptr<TCRMapRules> MapRules;
  TCRTransaction* Transaction = nullptr;
  // The statement's tables: this record set's own (OwnedTablesInfo_), or
  // those of the record set whose data it shares.
  TCRTablesInfo* TablesInfo = nullptr;
  std::unique_ptr<TCRTablesInfo> OwnedTablesInfo_;
  int32_t UpdatingTableIndex = -1;
  bool UpdatingTableAdded = false;
  TCRFieldDesc* IdentityField = nullptr;
  TCRFieldDesc* KeyGeneratorField = nullptr;
  TFieldDescList KeyFieldsCache_[2];
  bool KeyFieldsValid_[2] = {false, false};
  TFieldDescList DataFieldsCache_[2];
  bool DataFieldsValid_[2] = {false, false};
  bool StoredFlag_ = false;
  bool FieldDefaultValues_ = false;
  std::string StoredText_;
  bool GenerateRefreshFields_ = false;
  bool SecondStoredFlag_ = false;
  std::string SecondStoredText_;
  bool StoredFlagOn_ = true;
};

}  // namespace ax
