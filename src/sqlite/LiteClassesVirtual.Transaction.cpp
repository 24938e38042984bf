// TSQLiteTransaction: transactions and savepoints as SQL statements.
#include "sqlite/LiteClassesVirtual.h"

namespace ax {

std::string SavepointNameToSQL(const std::string& Name) {
  // The name ends up inside SQL text that the command runs statement by
  // statement: anything but a plain identifier is quoted so that it cannot
  // end the statement or add another one.
  bool Plain = !Name.empty() && !(Name[0] >= '0' && Name[0] <= '9');
  for (char C : Name) {
    bool Ok = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
              C == '_';
    if (!Ok) {
      Plain = false;
      break;
    }
  }
  if (Plain) return Name;
  std::string Result = "\"";
  for (char C : Name) {
    if (C == '"') Result += '"';
    Result += C;
  }
  Result += '"';
  return Result;
}

TCRConnection* TSQLiteTransaction::FirstConnection() {
  return Connections.Count() > 0 ? Connections.GetItem(0) : nullptr;
}

bool TSQLiteTransaction::GetInTransaction() {
  if (TCRConnection* Entry = FirstConnection()) {
    // Asked at every statement: the class's own record answers without
    // the run time's search of the hierarchy.
    TCRConnection* Resolved = ResolveConnection(Entry);
    if (!Resolved || !Resolved->Is<TSQLiteConnection>()) throw EInvalidCast("Invalid class typecast");
    auto* Conn = static_cast<TSQLiteConnection*>(Resolved);
    if (Conn->GetConnected() && Conn->GetDatabaseHandle())
      Active = Conn->GetAPI()->sqlite3_get_autocommit(Conn->GetDatabaseHandle()) == 0;
  }
  return TCRTransaction::GetInTransaction();
}

void TSQLiteTransaction::StartTransaction() {
  TCRConnection* Conn = FirstConnection();
  if (!Conn) throw Exception(SNoConnectionsInTransaction);
  if (!Conn->GetConnected()) throw Exception(SConnectionInTransactionNotActive);
  std::string SQL = "BEGIN ";
  switch (IsolationLevel) {
    case ilReadCommitted:
    case ilReadUnCommitted:
    case ilRepeatableRead: SQL += "DEFERRED"; break;
    case ilIsolated:
    case ilSnapshot: SQL += "IMMEDIATE"; break;
    default: throw Exception(SUnsupportedIsolationLevel);
  }
  Conn->ExecSQL(SQL);
  Active = true;
  NativeTransaction = true;
}

void TSQLiteTransaction::Commit() {
  CheckActive();
  if (NativeTransaction) FirstConnection()->ExecSQL("COMMIT");
  Active = false;
}

void TSQLiteTransaction::Rollback() {
  CheckActive();
  if (NativeTransaction) FirstConnection()->ExecSQL("ROLLBACK");
  Active = false;
}

void TSQLiteTransaction::Savepoint(const std::string& Name) {
  CheckActive();
  FirstConnection()->ExecSQL("SAVEPOINT " + SavepointNameToSQL(Name));
}

void TSQLiteTransaction::ReleaseSavepoint(const std::string& Name) {
  CheckActive();
  FirstConnection()->ExecSQL("RELEASE SAVEPOINT " + SavepointNameToSQL(Name));
}

void TSQLiteTransaction::RollbackToSavepoint(const std::string& Name) {
  CheckActive();
  FirstConnection()->ExecSQL("ROLLBACK TO SAVEPOINT " + SavepointNameToSQL(Name));
}

void TSQLiteTransaction::AssignConnect(TCRTransaction& Source) {
  TCRTransaction::AssignConnect(Source);
  NativeTransaction = false;
}

}  // namespace ax
