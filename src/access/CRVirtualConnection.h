// The virtual connection layer: an SQLite connection whose tables are
// virtual tables of the module "LiteModule", each backed by a record source
// registered under a schema and a table name; the command that creates the
// tables a statement needs before it is prepared and binds decimals as text;
// the record set that reports the generic type codes of result columns; the
// transaction; and the LIKE-pattern helpers of the metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "access/CRVirtualData.h"
#include "access/LiteVirtualTable.h"
#include "sqlite/LiteClassesVirtual.h"

namespace ax {

constexpr int32_t pcVirtualTableCreationMode = 1021;

enum TTableCreationMode : uint8_t { cmAll, cmOnDemand };

constexpr const char* STableNameCannotBeEmpty = "Table name cannot be empty";
constexpr const char* STableAlreadyRegistered = "Table %s already registered";
constexpr const char* STableIsNotFound = "Table %s is not found";

class TCRVirtualConnection : public TSQLiteConnection {
  AX_CLASS(TCRVirtualConnection, TSQLiteConnection)
 public:
  TCRVirtualConnection();
  ~TCRVirtualConnection() override;
  void AfterConstruction() override;

  TCRCommandClass GetCommandClass() override;
  TCRRecordSetClass GetRecordSetClass() override;
  TCRTransactionClass GetTransactionClass() override;
  TCRMapRulesClass GetMapRulesClass() override;
  void Connect(const std::string& ConnectString) override;
  void Disconnect() override;
  void Assign(TCRConnection& Source) override;
  void AssignConnect(TCRConnection& Source) override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  virtual TSQLiteVirtualTableClass GetVirtualTableClass();

  // The connection owns the data from here on (through the table object).
  void RegisterVirtualData(const std::string& Schema, const std::string& TableName,
                           std::unique_ptr<TVirtualData> Data);
  TVirtualData* FindVirtualData(const std::string& Schema, const std::string& TableName);
  void CreateVirtualTable(const std::string& Schema, const std::string& TableName);
  void DropVirtualTable(const std::string& Schema, const std::string& TableName);
  void AttachSchema(const std::string& Schema);
  bool FindSpecificType(const std::string& TypeName, int32_t& DataType, int32_t& Length,
                        int32_t& Scale);
  TSQLiteVirtualTables* GetRegisteredTables() const {
    return Module ? Module->Tables.get() : nullptr;
  }
  // The collation "BCD": two texts compared as decimal numbers.
  int32_t CompareBCD(const std::string& S1, const std::string& S2);
  // QuoteObjectName with this connection's dialect.
  std::string Quoted(const std::string& Name);

  TObject* Connector = nullptr;
  TSQLiteModule* Module = nullptr;  // owned while OwnsHandle (OwnedModule_)
  std::set<std::string> AttachedSchemas;
  std::unique_ptr<TStringList> SpecificTypes;
  TTableCreationMode TableCreationMode = cmAll;
  int32_t CreatedCount = 0;
  bool Dropping = false;
  std::string MainSchema;
  bool Busy = false;

 private:
  std::unique_ptr<TSQLiteModule> OwnedModule_;
};

class TCRVirtualCommand : public TSQLiteCommand {
  AX_CLASS(TCRVirtualCommand, TSQLiteCommand)
 public:
  TCRMapRulesClass GetMapRulesClass() const override;
  void BindParamValue(int32_t Index, uint16_t DataType, uint16_t SubDataType, bool IsNull,
                      const Variant* Value, TFormatSettings FS) override;
  void PrepareNextStatement() override;
  virtual void CreateUsedTables();
  virtual void DropUsedTables();

  TCRVirtualConnection* VirtualConnection() const;
};

class TCRVirtualRecordSet : public TSQLiteRecordSet {
  AX_CLASS(TCRVirtualRecordSet, TSQLiteRecordSet)
 public:
  void CreateCommand() override;
  void InternalPrepare() override;
  void InternalOpen(bool NoDescribe) override;
  void InternalClose() override;
  void DoBeforeFetch(bool& Cancel) override;
  void DoAfterFetch() override;
  uint16_t GetDBTypeByName(const std::string& TypeName, int32_t& Length, int32_t& Scale) override;
  uint16_t GetDBTypeByStorageClass(int32_t StorageClass) override;
  uint16_t GetNullDBType() override;
  bool IsFixedCharType(int32_t DBType) override;
  uint16_t GetDataTypeByDBType(int32_t DBType, uint16_t& SubDataType) override;

  bool Reopening = false;

 protected:
  TCRVirtualCommand* VirtualCommand() const;
  TCRVirtualConnection* VirtualConnection() const;
};

class TCRVirtualTransaction : public TSQLiteTransaction {
  AX_CLASS(TCRVirtualTransaction, TSQLiteTransaction)
};

// LIKE-style restriction patterns of the metadata: "%" any run, "_" one
// character, "\" escapes the next character; bytewise and case-sensitive.
bool HasLikeWildcards(const std::string& Pattern);
bool MatchesLikePattern(const std::string& Text, const std::string& Pattern);
std::string StripLikePattern(const std::string& Pattern);

}  // namespace ax
