// Metadata of an SQLite connection: tables, columns, indexes and constraints
// read from sqlite_master and the engine's PRAGMAs. Constraints other than
// foreign keys come from parsing the table's CREATE TABLE text.
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <functional>
#include <vector>

#include "provider/CRAccess.h"

namespace ax {

enum TConstraintType : uint8_t { ctPrimaryKey, ctUnique, ctCheck, ctForeignKey };

struct TIndexColumnInfo {
  int32_t ColumnIndex = -1;  // into TTableMembers::Columns
  bool IsDesc = false;
};

struct TColumnInfo {
  std::string Name;  // unquoted
};

struct TConstraintInfo {
  TConstraintType ConstraintType = ctPrimaryKey;
  std::string Name;
  std::vector<TIndexColumnInfo> ColumnInfo;
};

struct TTableMembers {
  std::vector<TColumnInfo> Columns;
  std::vector<TConstraintInfo> Constraints;
};

// Reads the column names and the constraints of a CREATE TABLE text of the
// table TableName (any case). A text without "(" gives nothing.
void ParseTableDefinition(const std::string& SQL, const std::string& TableName,
                          TTableMembers& Members);

// Runs one metadata query on Rs (any text after its first statement is
// never run) and calls Row for each result row, read through Helper.
void ForEachRow(TCRRecordSet& Rs, TDataHelper& Helper, const std::string& SQL,
                const std::function<void()>& Row);

class TSQLiteMetaData : public TCRMetaData {
  AX_CLASS(TSQLiteMetaData, TCRMetaData)
 public:
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
  void GetMetaDataKindsList(TStringList& List) override;
  TData* GetTables(const TStrings& Restrictions) override;
  void CreateColumnsFields() override;
  TData* GetColumns(const TStrings& Restrictions) override;
  TData* GetProcedures(const TStrings& Restrictions) override;
  TData* GetProcedureParameters(const TStrings& Restrictions) override;
  TData* GetIndexes(const TStrings& Restrictions) override;
  TData* GetIndexColumns(const TStrings& Restrictions) override;
  TData* GetConstraints(const TStrings& Restrictions) override;
  TData* GetConstraintColumns(const TStrings& Restrictions) override;

 protected:
  // Opens the result over the current layout.
  void OpenResult();
  // Reads the table's definition from sqlite_master and parses it.
  void GetTableMembers(const std::string& TableName, TTableMembers& Members);
};

}  // namespace ax
