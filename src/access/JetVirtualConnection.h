// The connection to one Access file: a virtual connection whose tables are
// the file's tables and linked tables, whose views are its stored select and
// union queries, and whose SQL functions are the Access function library;
// with the command (which refuses data-definition statements), record set,
// transaction and loader of the Access side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/CRVirtualConnection.h"
#include "jet/JetDatabase.h"

namespace ax {

constexpr int32_t pcAccessExclusiveLock = 2003;
constexpr int32_t pcAccessDirect = 2006;
constexpr int32_t pcAccessCharset = 2007;
constexpr int32_t pcAccessCacheSize = 2008;
constexpr int32_t pcAccessCacheLifetime = 2009;
constexpr int32_t pcAccessPartialIndex = 2010;
constexpr int32_t pcOption92 = 92;

constexpr const char* SErrorLoadingTable = "Error loading table \"%s\"";
constexpr const char* SDDLNotSupported = "CREATE, ALTER and DROP statements are not supported";

// The SQL of a stored query (Access SQL) in the engine's dialect, where
// every construct it uses has an exact equal there; otherwise false, with
// the reason.
bool TranslateAccessQuery(const std::string& Text, std::string& Result, std::string& Reason);

class TJetVirtualConnection : public TCRVirtualConnection {
  AX_CLASS(TJetVirtualConnection, TCRVirtualConnection)
 public:
  TJetVirtualConnection();
  ~TJetVirtualConnection() override;
  void AfterConstruction() override;

  TCRCommandClass GetCommandClass() override;
  TCRRecordSetClass GetRecordSetClass() override;
  TCRTransactionClass GetTransactionClass() override;
  TCRLoaderClass GetLoaderClass() override;
  TCRMetaDataClass GetMetaDataClass() override;
  void Connect(const std::string& ConnectString) override;
  void Disconnect() override;
  // Idle in a pool, the files are held for shared reading only.
  void ReleaseWhileIdle() override;
  bool ReclaimFromIdle() override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  TClassRef<TSQLiteFunctionManager, TSQLiteConnection*> GetFunctionManagerClass() override;
  int32_t GetTextEncoding() override { return 1; }
  TSQLiteVirtualTableClass GetVirtualTableClass() override;

  void RegisterTables();
  void CreateQueryViews();
  // The main database; made (not opened) when there is none yet.
  TJetDatabase* GetMainDatabase();
  // A statement reads the files while any cursor of the connection is
  // open: the first cursor begins the files' statement bracket (waiting
  // for a commit of another connection, reading again what it changed),
  // the last one ends it.
  void CursorOpened();
  void CursorClosed() noexcept;

  std::string FileName;
  std::unique_ptr<TJetDatabases> Databases;
  TAccessCharSet Charset = acDefault;
  bool ReadOnly = false;
  bool ExclusiveLock = false;
  bool InternalWork = false;
  int32_t CacheSize = 50;
  int32_t CacheLifetime = 500;
  TAccessPartialIndex PartialIndex = apFirstFound;

  // Set by the engine's authorizer when it refused a data-definition
  // statement; the command that prepared the statement reads and clears it.
  bool DDLRefused = false;

 private:
  // Creates every registered table in the engine, so that views can name them.
  void CreateUsedTablesForViews();
  // Makes the view of one stored query; false with the reason when the
  // query cannot be one.
  bool CreateQueryView(TJetQuery& Query, std::string& Reason);
  // The engine's authorizer: every statement the engine compiles outside
  // the connection's own work may read and change rows but may not create,
  // alter or drop anything (tables, views, indexes, triggers, virtual
  // tables), wherever the statement stands in a text.
  static int Authorize(void* Self, int Action, const char*, const char*, const char*,
                       const char*) noexcept;
  int32_t OpenCursors_ = 0;
};

class TJetVirtualCommand : public TCRVirtualCommand {
  AX_CLASS(TJetVirtualCommand, TCRVirtualCommand)
 public:
  TCRMapRulesClass GetMapRulesClass() const override;
  void PrepareNextStatement() override;
  void CreateUsedTables() override;
  void DropUsedTables() override;
  // A statement that fails inside an explicit transaction rolls the whole
  // transaction back: the file engine cannot undo one statement's rows, and
  // nothing of a failed statement may be committed later.
  void Execute() override;

  TJetVirtualConnection* JetConnection() const;
  // Raises SDDLNotSupported when the statement about to be prepared starts
  // with CREATE, ALTER or DROP (outside the connection's own work), before
  // the engine parses it; the authorizer refuses the ones elsewhere.
  void CheckDDL(const char* Statement, int32_t Length);
};

class TJetVirtualRecordSet : public TCRVirtualRecordSet {
  AX_CLASS(TJetVirtualRecordSet, TCRVirtualRecordSet)
 public:
  void CreateCommand() override;
  void DetectIdentityField() override;
  // The auto-increment flag of a field that reads a column of an Access
  // table comes from that column (an auto-number); the engine names each
  // field's table and column.
  void InternalDescribeFields() override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  // 8-bit text is UTF-8 here: a field holds 4 bytes per declared character.
  uint16_t GetDBTypeByName(const std::string& TypeName, int32_t& Length, int32_t& Scale) override;
};

// No savepoints on Access tables. Setting and releasing one does nothing; a
// rollback to one cannot undo part of the file's changes, so it rolls the
// whole transaction back (never pretending a partial rollback happened).
class TJetVirtualTransaction : public TCRVirtualTransaction {
  AX_CLASS(TJetVirtualTransaction, TCRVirtualTransaction)
 public:
  void Savepoint(const std::string&) override {}
  void ReleaseSavepoint(const std::string&) override {}
  void RollbackToSavepoint(const std::string& Name) override;
};

class TJetVirtualLoader : public TCRSimpleLoader {
  AX_CLASS(TJetVirtualLoader, TCRSimpleLoader)
 public:
  void CreateCommand() override;
};

}  // namespace ax
