// The update SQL generator: the INSERT, UPDATE and DELETE of one row of a
// record set's updating table, the statements that refresh a row or find
// deleted rows, the record count of a statement and the table statements.
//
// Text is written into six builders (header, fields, middle, values,
// condition, footer) and joined. Every parameter written is recorded in a
// TDAParamsInfo with its field, name, direction, builder and the 1-based
// positions of its "?" inside that builder; GetParamOffset turns those into
// positions in the joined text. Lines are separated by a single LF and
// continuation lines are indented by two blanks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/CRBuilder.h"
#include "provider/CRAccess.h"

namespace ax {

enum _TStatementType : uint8_t {
  _stQuery, _stInsert, _stUpdate, _stDelete, _stLock, _stRefresh, _stCustom, _stRefreshQuick,
  _stRefreshCheckDeleted, _stBatchUpdate, _stRecCount
};

// What the generator needs of its owner: the record buffers of the row being
// written and the statement's SQL text. Descendants add a reference to the
// owner.
class TSQLGeneratorService : public TObject {
  AX_CLASS(TSQLGeneratorService, TObject)
 public:
  TSQLGeneratorService() = default;

  // Raises the general exception with Message.
  [[noreturn]] virtual void RaiseError(const std::string& Message);
  virtual void* GetNewRecBuf();
  virtual void* GetOldRecBuf();
  virtual bool IsBlobModified(TFieldDesc* Field) { (void)Field; return false; }
  virtual int32_t GetUnusedValue() { return 0; }
  virtual int32_t GetSecondUnusedValue() { return 0; }
  virtual void GetUnusedText(std::string& Text) { Text.clear(); }
  virtual bool ParamNameExists(const std::string& Name) { (void)Name; return false; }
  virtual void GetSQL(std::string& Text);
  virtual void GetFinalSQL(std::string& Text);
  virtual void GetUpdatingTable(std::string& Text);
};

using TSQLGeneratorServiceClass = TClassRef<TSQLGeneratorService>;

// The smart-fetch description handed to the smart-fetch statements. The
// record sets of this system never switch smart fetching on.
struct TSmartFetchInfo {
  std::string SQL;
};

// The abstract interface of a generator.
class TSQLGenerator : public TObject {
  AX_CLASS(TSQLGenerator, TObject)
 public:
  virtual std::unique_ptr<TSQLGenerator> Clone() = 0;
  virtual void GenerateTableSQL(std::string& SQL, const std::string& TableName,
                                const std::string& OrderFields) = 0;
  virtual void GenerateRecCountSQL(std::string& SQL, bool UseSQL) = 0;
  virtual void GenerateSelectSQL(std::string& SQL, const std::string& SelectList) = 0;
  virtual void GenerateEmptyTableSQL(std::string& SQL, const std::string& TableName) = 0;
  virtual void GenerateNoRowsSQL(std::string& SQL) = 0;
  virtual void GenerateSmartFetchKeyOnlySQL(std::string& SQL, const TFieldDescList& ExtraFields) = 0;
  virtual void GenerateSmartFetchDataByKeySQL(std::string& SQL, TSmartFetchInfo& SmartFetchInfo,
                                              TDAParamsInfo& ParamsInfo, PItemHeader FirstItem,
                                              int32_t RowCount) = 0;
  virtual void GenerateSmartFetchMetaInfoSQL(std::string& SQL, TSmartFetchInfo& SmartFetchInfo) = 0;
};

class TDASQLGenerator : public TSQLGenerator {
  AX_CLASS(TDASQLGenerator, TSQLGenerator)
 public:
  explicit TDASQLGenerator(const TSQLGeneratorServiceClass& ServiceClass);
  ~TDASQLGenerator() override;
  TDASQLGenerator(const TDASQLGenerator&) = delete;
  TDASQLGenerator& operator=(const TDASQLGenerator&) = delete;

  // -- the interface
  // A generator of this class with a new service of the same class, working
  // for the same record set. Descendants with constructors of their own
  // override it.
  std::unique_ptr<TSQLGenerator> Clone() override;
  void GenerateTableSQL(std::string& SQL, const std::string& TableName,
                        const std::string& OrderFields) override;
  void GenerateRecCountSQL(std::string& SQL, bool UseSQL) override;
  void GenerateSelectSQL(std::string& SQL, const std::string& SelectList) override;
  void GenerateEmptyTableSQL(std::string& SQL, const std::string& TableName) override;
  void GenerateNoRowsSQL(std::string& SQL) override;
  void GenerateSmartFetchKeyOnlySQL(std::string& SQL, const TFieldDescList& ExtraFields) override;
  void GenerateSmartFetchDataByKeySQL(std::string& SQL, TSmartFetchInfo& SmartFetchInfo,
                                      TDAParamsInfo& ParamsInfo, PItemHeader FirstItem,
                                      int32_t RowCount) override;
  void GenerateSmartFetchMetaInfoSQL(std::string& SQL, TSmartFetchInfo& SmartFetchInfo) override;

  // -- building blocks
  virtual void Clear();
  virtual bool IsNullInBuffer(TCRFieldDesc* Field, bool Old, TData* Data, void* NewBuf,
                              void* OldBuf);
  virtual bool IsFieldValueNull(TCRFieldDesc* Field, bool Old);
  virtual bool IsValueChangedInBuffers(TCRFieldDesc* Field, TData* Data, void* NewBuf,
                                       void* OldBuf);
  virtual bool IsFieldValueChanged(TCRFieldDesc* Field);
  virtual void GetFieldTableName(std::string& Name, TCRFieldDesc* Field);
  virtual void IndexToAlias(std::string& Text, int32_t Value);
  virtual int32_t GetMaxParamNameLength() { return 2147483647; }
  virtual char GetParamChar() { return ':'; }
  virtual bool UseParamMarkers() { return ParamMarkers_; }
  virtual void GetParamMarker(std::string& Text) { Text = "?"; }
  virtual void AddParam(TDAParamsInfo& ParamsInfo, AnsiStringBuilder* Builder,
                        TCRFieldDesc* Field, _TStatementType StatementType,
                        TParamDirection Direction, int32_t Index, bool Old,
                        bool AllowDuplicate);
  virtual void AddFieldToInsertSQL(TDAParamsInfo& ParamsInfo, TCRFieldDesc* Field, int32_t Index);
  virtual void AddFieldToUpdateSQL(TDAParamsInfo& ParamsInfo, TCRFieldDesc* Field,
                                   bool ModifiedOnly, int32_t Index);
  virtual void AddFieldToRefreshSQL(TCRFieldDesc* Field);
  virtual void AddFieldToCondition(TDAParamsInfo& ParamsInfo, AnsiStringBuilder* Builder,
                                   TCRFieldDesc* Field, _TStatementType StatementType,
                                   int32_t Index);
  virtual void GenerateInsertSQL(TDAParamsInfo& ParamsInfo, const TFieldDescList& KeyFields,
                                 const TFieldDescList& DataFields, bool ModifiedOnly,
                                 int32_t Index);
  virtual void GenerateUpdateSQL(TDAParamsInfo& ParamsInfo, const TFieldDescList& KeyFields,
                                 const TFieldDescList& DataFields, bool ModifiedOnly,
                                 int32_t Index);
  virtual void GenerateDeleteSQL(TDAParamsInfo& ParamsInfo, const TFieldDescList& KeyFields,
                                 const TFieldDescList& DataFields, int32_t Index);
  virtual void GenerateLockSQL(TDAParamsInfo& ParamsInfo, const TFieldDescList& KeyFields,
                               const TFieldDescList& DataFields, int32_t Index);
  virtual void GenerateRefreshSQLSelectPart(const TFieldDescList& KeyFields,
                                            const TFieldDescList& DataFields);
  virtual void GenerateRefreshSQLFromPart();
  virtual void GenerateRefreshSQL(TDAParamsInfo& ParamsInfo, const TFieldDescList& KeyFields,
                                  const TFieldDescList& DataFields);
  virtual void GenerateRefreshQuickSQL(TDAParamsInfo& ParamsInfo,
                                       const TFieldDescList& KeyFields,
                                       const TFieldDescList& DataFields);
  virtual void GenerateRefreshCheckDeletedSQL(const TFieldDescList& KeyFields,
                                              const TFieldDescList& DataFields);
  virtual void GenerateConditions(TDAParamsInfo& ParamsInfo, AnsiStringBuilder* Builder,
                                  _TStatementType StatementType,
                                  const TFieldDescList& KeyFields,
                                  const TFieldDescList& DataFields, int32_t Index);
  // The alias number of a name made by IndexToAlias; -1 for any other name.
  virtual int32_t GetParamIndexFromName(const std::string& Name);
  virtual void GenerateSQL(std::string& SQL, TDAParamsInfo& ParamsInfo,
                           _TStatementType StatementType, bool ModifiedOnly, int32_t Index);

  // -- other operations
  void SetRecordSet(TCRRecordSet* Value);
  TCRRecordSet* GetRecordSet() const noexcept { return RecordSet; }
  TSQLGeneratorService* GetService() const noexcept { return Service.get(); }
  TSQLInfo* GetSQLInfo() const;
  TSQLParserClass GetParserClass() const;
  bool QuoteNames() const;
  bool NeedRefreshFields() const;
  void QuoteName(std::string& Text, const std::string& Name) const;
  void AppendTablePrefix(std::string& Text, TCRFieldDesc* Field, bool WithTable);
  void JoinSQL(std::string& SQL) const;
  // The position in the joined text of the builder the item's marker is in.
  int32_t GetParamOffset(const TDAParamInfo& ParamInfo) const;
  void GetFromClauseText(std::string& Text, const std::string& SQL) const;
  void GetWhereClauseText(std::string& Text, const std::string& SQL) const;
  void InsertWhereCondition(std::string& Result, const std::string& SQL,
                            const std::string& Condition) const;
  void SetWhereCondition(std::string& Result, const std::string& SQL,
                         const std::string& Condition) const;
  void SetOrderByClause(std::string& Result, const std::string& SQL,
                        const std::string& Fields) const;

  AnsiStringBuilder* GetHeaderSB() const noexcept { return HeaderSB.get(); }
  AnsiStringBuilder* GetFieldsSB() const noexcept { return FieldsSB.get(); }
  AnsiStringBuilder* GetMiddleSB() const noexcept { return MiddleSB.get(); }
  AnsiStringBuilder* GetValuesSB() const noexcept { return ValuesSB.get(); }
  AnsiStringBuilder* GetConditionSB() const noexcept { return ConditionSB.get(); }
  AnsiStringBuilder* GetFooterSB() const noexcept { return FooterSB.get(); }

 protected:
  // The normalised full name of the updating table (with its alias when
  // WithAlias and it has one).
  void GetTableName(std::string& Name, bool WithAlias = false) const;
  void Column(std::string& Text, TCRFieldDesc* Field) const;
  void* NewRecBuf();
  void* OldRecBuf();
  void GenerateSQLFor(std::string& SQL, TDAParamsInfo& ParamsInfo,
                      _TStatementType StatementType, bool ModifiedOnly, int32_t Index,
                      const TFieldDescList& KeyFields, const TFieldDescList& DataFields,
                      TCRTableInfo* Table);

  TSQLGeneratorServiceClass ServiceClass;
  std::unique_ptr<TSQLGeneratorService> Service;
  TCRRecordSet* RecordSet = nullptr;
  TCRCommand* Command = nullptr;
  TCRTableInfo* TableInfo = nullptr;
  std::unique_ptr<AnsiStringBuilder> HeaderSB;
  std::unique_ptr<AnsiStringBuilder> FieldsSB;
  std::unique_ptr<AnsiStringBuilder> MiddleSB;
  std::unique_ptr<AnsiStringBuilder> ValuesSB;
  std::unique_ptr<AnsiStringBuilder> ConditionSB;
  std::unique_ptr<AnsiStringBuilder> FooterSB;
  void* NewRecBuf_ = nullptr;
  void* OldRecBuf_ = nullptr;
  bool NewRecBufValid_ = false;
  bool OldRecBufValid_ = false;
  bool ParamMarkers_ = true;
};

}  // namespace ax
