// Metadata: the catalog questions of a connection answered as in-memory
// record stores with a fixed column layout per kind. The base answers the
// kinds "MetaDataKinds" and "Restrictions" itself; providers supply the
// catalog kinds.
//
// Part of the CRAccess unit: include "provider/CRAccess.h" rather than this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ax {

class TCRMetaData : public TObject {
  AX_CLASS(TCRMetaData, TObject)
 public:
  TCRMetaData() = default;
  ~TCRMetaData() override;
  TCRMetaData(const TCRMetaData&) = delete;
  TCRMetaData& operator=(const TCRMetaData&) = delete;

  // Creates the result store, the internal record set and the two helpers.
  void AfterConstruction() override;

  virtual std::unique_ptr<TCRRecordSet> CreateRecordSet();
  virtual TData* InternalGetMetaData(const std::string& MetaDataKind, const TStrings& Restrictions);
  virtual void CreateMetaDataKindsFields();
  virtual void GetMetaDataKindsList(TStringList& List);
  virtual TData* GetMetaDataKinds();
  virtual void CreateRestrictionsFields();
  virtual void GetRestrictionsList(TStringList& List, const std::string& MetaDataKind);
  virtual TData* GetRestrictions(const TStrings& Restrictions);
  virtual void CreateTablesFields();
  virtual TData* GetTables(const TStrings& Restrictions);
  virtual void CreateColumnsFields();
  virtual TData* GetColumns(const TStrings& Restrictions);
  virtual void CreateProceduresFields();
  virtual TData* GetProcedures(const TStrings& Restrictions);
  virtual void CreateProcedureParametersFields();
  virtual TData* GetProcedureParameters(const TStrings& Restrictions);
  virtual void CreateIndexesFields();
  virtual TData* GetIndexes(const TStrings& Restrictions);
  virtual void CreateIndexColumnsFields();
  virtual TData* GetIndexColumns(const TStrings& Restrictions);
  virtual void CreateConstraintsFields();
  virtual TData* GetConstraints(const TStrings& Restrictions);
  virtual void CreateConstraintColumnsFields();
  virtual TData* GetConstraintColumns(const TStrings& Restrictions);
  virtual TData* GetDatabases(const TStrings& Restrictions);
  virtual void CreateDatabasesFields();
  virtual TData* GetDataTypes(const TStrings& Restrictions);
  virtual TData* GetUsers(const TStrings& Restrictions);
  virtual TData* GetRoles(const TStrings& Restrictions);
  virtual TData* GetUserDefinedTypes(const TStrings& Restrictions);
  virtual TData* GetPackages(const TStrings& Restrictions);
  // The entry: closes the previous result and answers the kind (trimmed,
  // lower-cased).
  virtual TData* GetMetaData(TCRConnection* Connection, TCRTransaction* Transaction,
                             const std::string& MetaDataKind, const TStrings& Restrictions);

  // -- helpers for providers
  void AddField(const std::string& Name, uint16_t DataType, int32_t Length);
  void CopyMetaDataKindsList(TStrings& List);
  void CopyRestrictionsList(TStrings& List, const std::string& MetaDataKind);
  // Field numbers count from 1.
  void CopyRowValues(const std::vector<int32_t>& SourceFieldNos,
                     const std::vector<int32_t>& TargetFieldNos);
  void ParseTypeFilter(std::vector<bool>& Flags, const std::string& Text,
                       const std::vector<std::string>& Names);
  void BuildWhereFromRestrictions(std::string& Where, const std::string& Column,
                                  const std::string& Value, bool Force = false);

  TMemData* GetData() const noexcept { return Data.get(); }
  TCRRecordSet* GetRecordSet() const noexcept { return RecordSet.get(); }
  TDataHelper* GetDataHelper() const noexcept { return DataHelper.get(); }
  TDataHelper* GetRecordSetHelper() const noexcept { return RecordSetHelper.get(); }

  std::string Operator = "=";

 protected:
  [[noreturn]] void RaiseUnsupported();
  // Opens Data over the current layout and allocates the row buffer.
  void OpenData();

  std::unique_ptr<TMemData> Data;
  std::unique_ptr<TDataHelper> DataHelper;
  std::unique_ptr<TCRRecordSet> RecordSet;
  std::unique_ptr<TDataHelper> RecordSetHelper;
};

}  // namespace ax
