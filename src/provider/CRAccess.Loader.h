// The bulk loader: many rows into one table, handed in column by column and
// sent as one prepared INSERT per row; and the data helper, a cursor with one
// record buffer over a record store.
//
// Part of the CRAccess unit: include "provider/CRAccess.h" rather than this file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ax {

class TCRLoaderColumn : public TObject {
  AX_CLASS(TCRLoaderColumn, TObject)
 public:
  TCRLoaderColumn() = default;
  virtual void SetDataType(uint16_t Value) { DataType = Value; }

  // The 0-based position of the column in the result of the describing query.
  int32_t ActualFieldNo = -1;
  std::string Name;
  uint16_t DataType = tcNone;
  uint16_t SubDataType = tcNone;
  // Length and buffer size of a column that is not numeric.
  int32_t Size = 0;
  int32_t DataSize = 0;
  // Length and scale of a numeric column.
  int32_t Precision = 0;
  int32_t Scale = 0;
};

using TCRLoaderColumnClass = TClassRef<TCRLoaderColumn>;

// The owning list of a loader's columns.
class TCRLoaderColumns : public TCRObjectList {
  AX_CLASS(TCRLoaderColumns, TCRObjectList)
 public:
  // Names compare after upper-casing both; -1 when absent.
  int32_t IndexOf(const std::string& Name) const;
  TCRLoaderColumn* FindColumn(const std::string& Name) const;
  // "Invalid column name" when absent.
  TCRLoaderColumn* ColumnByName(const std::string& Name) const;
  TCRLoaderColumn* GetItem(int32_t Index) const {
    return static_cast<TCRLoaderColumn*>(TCRObjectList::Get(Index));
  }
  TCRLoaderColumn* operator[](int32_t Index) const { return GetItem(Index); }
  // Replaces (and frees) the column at Index.
  void SetItem(int32_t Index, TCRLoaderColumn* Column) { Put(Index, Column); }
};

class TCRLoader : public TObject {
  AX_CLASS(TCRLoader, TObject)
 public:
  TCRLoader() = default;
  TCRLoader(const TCRLoader&) = delete;
  TCRLoader& operator=(const TCRLoader&) = delete;

  virtual void SetConnection(TCRConnection* Value) { Connection = Value; }
  virtual void SetTransaction(TCRTransaction* Value) { Transaction = Value; }
  virtual void FillColumn(TCRLoaderColumn* Column, const TFieldDesc& FieldDesc);
  virtual void InternalPrepare() {}
  virtual void InternalPutColumnData(int32_t Column, int32_t Row, const Variant& Value) {
    (void)Column; (void)Row; (void)Value;
  }
  virtual bool IsPutColumnDataAllowed(int32_t Column, int32_t Row, int32_t NextRow) {
    (void)Column; (void)Row; (void)NextRow;
    return true;
  }
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);
  virtual TCRLoaderColumnClass GetColumnClass() const;
  virtual void Prepare();
  virtual void DoPrepare() { Prepare(); }
  virtual void Reset();
  virtual void DoLoad() {}
  virtual void Finish() {}
  // Row counts from 1, Column from 0.
  virtual void PutColumnData(int32_t Column, int32_t Row, const Variant& Value);

  void CheckTableName();
  // Replaces the columns by those of the table (read-only fields left out
  // when SkipReadOnlyFields).
  void CreateColumnsFromTable();
  // Gives columns without a result position the position of the field of
  // the same name.
  void UpdateColumnsFromTable();
  void HoldObject(const Variant& Value);
  void ReleaseObject(const Variant& Value);

  TCRConnection* GetConnection() const noexcept { return Connection; }
  TCRTransaction* GetTransaction() const noexcept { return Transaction; }
  TCRLoaderColumns& GetColumns() noexcept { return Columns; }
  int32_t GetLastRow() const noexcept { return LastRow; }
  int32_t GetLoadedRows() const noexcept { return LoadedRows; }

  std::string TableName;
  bool SkipReadOnlyFields = true;

 protected:
  // Opens "SELECT * FROM <table> WHERE 1=0" and hands each field to Visit.
  void DescribeTable(const std::function<void(TCRRecordSet&)>& Visit);

  TCRConnection* Connection = nullptr;
  TCRTransaction* Transaction = nullptr;
  TCRLoaderColumns Columns;
  int32_t LastRow = -1;
  int32_t LoadedRows = 0;
  bool ObjectsHeld = false;
  bool QuoteNames = false;
  bool ClearValuesAfterRow = true;
};

// Loading through one prepared, parameterised INSERT of the provider,
// executed once per row.
class TCRSimpleLoader : public TCRLoader {
  AX_CLASS(TCRSimpleLoader, TCRLoader)
 public:
  ~TCRSimpleLoader() override;
  // Creates the command (CreateCommand).
  void AfterConstruction() override;

  void InternalPrepare() override;
  void InternalPutColumnData(int32_t Column, int32_t Row, const Variant& Value) override;
  bool IsPutColumnDataAllowed(int32_t Column, int32_t Row, int32_t NextRow) override;
  void Reset() override;
  void DoLoad() override;
  void Finish() override;
  void PutColumnData(int32_t Column, int32_t Row, const Variant& Value) override;
  // The provider creates its command class here, with property 20 set, and
  // stores it in Command.
  virtual void CreateCommand();
  virtual void FlushRows();

  TCRCommand* GetCommand() const noexcept { return Command.get(); }

 protected:
  // Drops the references held for the parameter values.
  void ReleaseHeldObjects();

  std::unique_ptr<TCRCommand> Command;

 private:
  // The shared object whose reference is held for each parameter's value.
  std::vector<TSharedObject*> Held_;
};

// A cursor with one record buffer over a record store.
class TDataHelper : public TObject {
  AX_CLASS(TDataHelper, TObject)
 public:
  explicit TDataHelper(TData* AData) : Data(AData) {}
  ~TDataHelper() override { FreeBuffer(); }
  TDataHelper(const TDataHelper&) = delete;
  TDataHelper& operator=(const TDataHelper&) = delete;

  void AllocBuffer();
  void FreeBuffer();
  void InitRecord();
  void AppendRecord();
  // Moves to the next record; false at the end.
  bool NextRecord();
  // Field numbers count from 1 (the field list's index error outside them).
  void GetFieldValue(Variant& Value, int32_t FieldNo);
  void SetFieldValue(int32_t FieldNo, const Variant& Value);

  TData* GetData() const noexcept { return Data; }
  void* GetRecBuf() const noexcept { return RecBuf; }

 private:
  TFieldDesc& FieldOf(int32_t FieldNo) const;
  void CheckBuffer() const;

  TData* Data = nullptr;
  void* RecBuf = nullptr;
};

}  // namespace ax
