// The SQLite transaction: BEGIN, COMMIT, ROLLBACK and savepoints as SQL on
// the first connection of the list, and the engine's autocommit state as
// the source of truth for whether a transaction runs.
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <string>

#include "provider/CRAccess.h"

namespace ax {

constexpr const char* SNoConnectionsInTransaction = "There are no connections in the transaction";
constexpr const char* SConnectionInTransactionNotActive =
    "One of the connections in the transaction is not active";
constexpr const char* SUnsupportedIsolationLevel = "Unsupported transaction isolation level";

class TSQLiteTransaction : public TCRTransaction {
  AX_CLASS(TSQLiteTransaction, TCRTransaction)
 public:
  bool GetInTransaction() override;
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  void Savepoint(const std::string& Name) override;
  void ReleaseSavepoint(const std::string& Name) override;
  void RollbackToSavepoint(const std::string& Name) override;
  void AssignConnect(TCRTransaction& Source) override;

  // The connection that runs the SQL for an entry of the list.
  virtual TCRConnection* ResolveConnection(TCRConnection* Entry) { return Entry; }

  // NativeTransaction is the owns-transaction flag: false after
  // AssignConnect, when Commit and Rollback leave the engine alone.

 protected:
  TCRConnection* FirstConnection();
};

// A savepoint name as SQL: a plain identifier as it stands, anything else
// between double quotes with inner quotes doubled.
std::string SavepointNameToSQL(const std::string& Name);

}  // namespace ax
