// Metadata of an Access connection: tables from the file's catalog
// (MSysObjects, read through SQL) and the engine's views; columns, indexes
// and constraints (primary keys, unique indexes, relationships) from the
// file's table definitions; the columns of views from the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlite/LiteClassesVirtual.h"

namespace ax {

class TJetVirtualConnection;
class TJetTable;

// Kinds of catalog objects, as TABLE_TYPE gives them.
enum : int32_t {
  jtkOther = 0,
  jtkTable = 1,
  jtkSystemTable = 2,
  jtkView = 3,
  jtkLinkedTable = 4,
};

constexpr const char* SUnsupportedMetaDataKind = "Unsupported metadata kind \"%s\"";

class TJetVirtualMetaData : public TSQLiteMetaData {
  AX_CLASS(TJetVirtualMetaData, TSQLiteMetaData)
 public:
  struct TTableEntry {
    std::string Name;
    int32_t Kind = jtkOther;
  };

  std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
  TData* InternalGetMetaData(const std::string& MetaDataKind, const TStrings& Restrictions) override;
  void GetMetaDataKindsList(TStringList& List) override;
  void GetRestrictionsList(TStringList& List, const std::string& MetaDataKind) override;
  TData* GetTables(const TStrings& Restrictions) override;
  TData* GetColumns(const TStrings& Restrictions) override;
  TData* GetIndexes(const TStrings& Restrictions) override;
  TData* GetIndexColumns(const TStrings& Restrictions) override;
  void CreateConstraintsFields() override;
  TData* GetConstraints(const TStrings& Restrictions) override;
  TData* GetConstraintColumns(const TStrings& Restrictions) override;

  // The catalog objects and views that the TABLE_NAME and TABLE_TYPE
  // restrictions let through, in the order the tables kind gives them.
  std::vector<TTableEntry> GetTableList(const TStrings& Restrictions);

  // Whether Name matches a name restriction: "%" (any run) and "_" (any one
  // character, unless after "\") make it a pattern compared without case;
  // otherwise the text without its "%" and escaping "\" is compared without
  // ASCII case. An empty restriction matches every name.
  static bool NameMatches(const std::string& Name, const std::string& Restriction);

 private:
  TJetVirtualConnection* Jet();
  // The tables of the list that are tables of the file (views left out).
  std::vector<TJetTable*> FileTables(const TStrings& Restrictions);
  void IndexRows(const TStrings& Restrictions, bool WithColumns);
};

}  // namespace ax
