// The connection to an Access file and its command, record set,
// transaction and loader.
#include "access/JetVirtualConnection.h"

#include <algorithm>
#include <cctype>

#include "access/AccessFunctions.h"
#include "access/JetVirtualData.h"
#include "access/JetVirtualDataTypeMap.h"
#include "access/JetVirtualMetaData.h"
#include "access/CRVirtualDataTypeMap.h"
#include "jet/JetTable.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteParserVirtual.h"

namespace ax {

namespace {

// The file name without folder and extension.
std::string SchemaOfFile(const std::string& Path) {
  std::string Name = Path;
  const size_t Slash = Name.find_last_of("/\\");
  if (Slash != std::string::npos) Name = Name.substr(Slash + 1);
  const size_t Dot = Name.find_last_of('.');
  if (Dot != std::string::npos && Dot > 0) Name = Name.substr(0, Dot);
  return Name;
}

struct TFlagGuard {
  bool& Flag;
  bool Saved;
  explicit TFlagGuard(bool& F) : Flag(F), Saved(F) { Flag = true; }
  ~TFlagGuard() { Flag = Saved; }
};

}  // namespace

// ---------------------------------------------------------------------------
// TJetVirtualConnection

TJetVirtualConnection::TJetVirtualConnection() = default;

void TJetVirtualConnection::AfterConstruction() {
  TCRVirtualConnection::AfterConstruction();
  SetProp(pcLiteLockingMode, int32_t(lmExclusive));
  SetProp(pcLiteSynchronous, int32_t(smOff));
  SetProp(pcLiteJournalMode, int32_t(jmOff));
  // The engine database is private to the connection: the Access tables
  // live in a schema attached under the file's name.
  FileName.clear();
  Databases = std::make_unique<TJetDatabases>();
}

TJetVirtualConnection::~TJetVirtualConnection() {
  CatchAll([&] { Disconnect(); });
  Databases.reset();
}

TCRCommandClass TJetVirtualConnection::GetCommandClass() {
  return ClassRefOf<TJetVirtualCommand, TCRCommand>();
}
TCRRecordSetClass TJetVirtualConnection::GetRecordSetClass() {
  return ClassRefOf<TJetVirtualRecordSet, TCRRecordSet>();
}
TCRTransactionClass TJetVirtualConnection::GetTransactionClass() {
  return ClassRefOf<TJetVirtualTransaction, TCRTransaction>();
}
TCRMetaDataClass TJetVirtualConnection::GetMetaDataClass() {
  return ClassRefOf<TJetVirtualMetaData, TCRMetaData>();
}
TCRLoaderClass TJetVirtualConnection::GetLoaderClass() {
  return ClassRefOf<TJetVirtualLoader, TCRLoader>();
}
TClassRef<TSQLiteFunctionManager, TSQLiteConnection*>
TJetVirtualConnection::GetFunctionManagerClass() {
  return ClassRefOf<TJetFunctionManager, TSQLiteFunctionManager, TSQLiteConnection*>();
}
TSQLiteVirtualTableClass TJetVirtualConnection::GetVirtualTableClass() {
  return ClassRefOf<TJetVirtualTable, TSQLiteVirtualTable, TSQLiteModule*, const std::string&,
                    const std::string&>();
}

TJetDatabase* TJetVirtualConnection::GetMainDatabase() {
  if (!Databases) Databases = std::make_unique<TJetDatabases>();
  if (Databases->Items.empty()) Databases->Add(std::make_unique<TJetDatabase>(Databases.get()));
  return Databases->Items.front().get();
}

void TJetVirtualConnection::Connect(const std::string& ConnectString) {
  const bool WasConnected = Connected;
  TCRVirtualConnection::Connect(ConnectString);
  if (WasConnected || !OwnsHandle) return;
  try {
    TFlagGuard Work(InternalWork);
    TJetDatabase* Main = GetMainDatabase();
    Main->Open(FileName, ReadOnly, ExclusiveLock, CacheSize, CacheLifetime, PartialIndex);
    if (!Main->CatalogTable)
      throw EJetError(Format(SErrorLoadingTable, {std::string("MSysObjects")}));
    RegisterVirtualData(MainSchema, "MSysObjects",
                        New<TJetVirtualData>(this, Main, Main->CatalogTable));
    CreateVirtualTable(MainSchema, "MSysObjects");
    RegisterTables();
    CreateQueryViews();
    RegisterJetFunctions(GetFunctionManager());
  } catch (...) {
    // A connection whose file did not open is not connected: the engine's
    // side closes again and the file's error is the one reported.
    try {
      Disconnect();
    } catch (...) {
    }
    throw;
  }
}

void TJetVirtualConnection::Disconnect() {
  TFlagGuard Work(InternalWork);
  SavepointLevels_.clear();
  StatementSavepoints_.clear();
  InStatement_ = false;
  TransactionLost_ = false;
  // The engine's tables go first: they refer to the files' tables.
  TCRVirtualConnection::Disconnect();
  if (OwnsHandle && Databases) Databases->Clear();
}

void TJetVirtualConnection::ReleaseWhileIdle() {
  if (!OwnsHandle || !Databases) return;
  for (auto& D : Databases->Items) D->ReleaseFile();
}

bool TJetVirtualConnection::ReclaimFromIdle() {
  if (!OwnsHandle || !Databases) return true;
  bool Usable = true;
  // Every file is taken back, even after one that fails, so that none stays
  // half released.
  for (auto& D : Databases->Items)
    if (!D->ReclaimFile()) Usable = false;
  return Usable;
}

// ---------------------------------------------------------------------------
// TJetVirtualConnection: statements and savepoint levels

bool TJetVirtualConnection::InExplicitTransaction() {
  sqlite3* H = GetDatabaseHandle();
  return H && GetAPI()->sqlite3_get_autocommit(H) == 0;
}

bool TJetVirtualConnection::BeginStatement() {
  if (InStatement_) return false;
  InStatement_ = true;
  StatementSavepoints_.clear();
  return true;
}

void TJetVirtualConnection::BeforeWrite(TJetDatabase& Db) {
  if (!InStatement_) return;
  for (const TStatementSavepoint& S : StatementSavepoints_)
    if (S.Db == &Db) return;
  // Outside an explicit transaction the engine rolls a failed statement
  // back whole.
  if (!InExplicitTransaction()) return;
  // The index pages stay unwritten: a statement that writes one row takes
  // its index entries back itself when it fails, and the engine opens a
  // savepoint level of its own (which writes them) around a statement that
  // may write several.
  StatementSavepoints_.push_back({&Db, Db.Savepoint(false)});
}

void TJetVirtualConnection::NextStatement() {
  if (!InStatement_) return;
  for (auto It = StatementSavepoints_.rbegin(); It != StatementSavepoints_.rend(); ++It)
    It->Db->ReleaseSavepoint(It->Id);
  StatementSavepoints_.clear();
}

void TJetVirtualConnection::EndStatement() {
  NextStatement();
  InStatement_ = false;
}

void TJetVirtualConnection::FailStatement(bool WasInTransaction) noexcept {
  std::vector<TStatementSavepoint> Taken = std::move(StatementSavepoints_);
  StatementSavepoints_.clear();
  InStatement_ = false;
  bool Lost = false;
  for (auto It = Taken.rbegin(); It != Taken.rend(); ++It) {
    try {
      It->Db->RollbackToSavepoint(It->Id);
      It->Db->ReleaseSavepoint(It->Id);
    } catch (...) {
      Lost = true;
    }
  }
  bool StillOpen = false;
  CatchAll([&] { StillOpen = InExplicitTransaction(); });
  if (!StillOpen) {
    // The engine's transaction is over (the statement's own, or the
    // program's that the failure ended), yet a file whose commit failed
    // keeps its update: what it holds must not come with the next commit.
    if (Databases)
      for (const auto& D : Databases->Items)
        if (D->InUpdate) CatchAll([&] { D->RollbackUpdate(); });
    if (!WasInTransaction) return;
    Lost = true;
  }
  if (!WasInTransaction) return;
  if (Databases)
    for (const auto& D : Databases->Items)
      if (D->InUpdate && D->UpdateFailed) Lost = true;
  if (!Lost) return;
  // What is left of the transaction goes now (before the connection refuses
  // statements); the program learns of it at its next call.
  if (StillOpen) CatchAll([&] { ExecSQL("ROLLBACK"); });
  TransactionLost_ = true;
}

std::vector<int64_t>& TJetVirtualConnection::SavepointLevels(TJetDatabase& Db) {
  std::vector<int64_t>& L = SavepointLevels_[&Db];
  // Savepoints end newest first: the ended levels are the last ones.
  while (!L.empty() && !(Db.PageChannel && Db.PageChannel->Cache->HasSavepoint(L.back())))
    L.pop_back();
  return L;
}

void TJetVirtualConnection::OpenSavepointLevel(TJetDatabase& Db, int32_t Level) {
  std::vector<int64_t>& L = SavepointLevels(Db);
  // A table joining the transaction hears only of the innermost level: the
  // levels below it start at the same state (no table of the file wrote
  // since they were opened, or one of them would have heard of them).
  while (static_cast<int32_t>(L.size()) <= Level) L.push_back(Db.Savepoint());
}

void TJetVirtualConnection::ReleaseSavepointLevel(TJetDatabase& Db, int32_t Level) {
  std::vector<int64_t>& L = SavepointLevels(Db);
  while (static_cast<int32_t>(L.size()) > std::max(Level, 0)) {
    Db.ReleaseSavepoint(L.back());
    L.pop_back();
  }
}

void TJetVirtualConnection::RollbackToSavepointLevel(TJetDatabase& Db, int32_t Level) {
  std::vector<int64_t>& L = SavepointLevels(Db);
  // A level the file never opened: none of its tables wrote since.
  if (Level < 0 || static_cast<int32_t>(L.size()) <= Level) return;
  Db.RollbackToSavepoint(L[static_cast<size_t>(Level)]);
  L.resize(static_cast<size_t>(Level) + 1);
}

void TJetVirtualConnection::RegisterTables() {
  TJetDatabase* Main = GetMainDatabase();
  std::vector<std::string> Names = Main->GetTableNames(true);
  std::stable_sort(Names.begin(), Names.end(), [](const std::string& A, const std::string& B) {
    return CompareText(A, B) < 0;
  });
  for (const std::string& Name : Names) {
    TJetTable* Table = Main->GetTable(Name);
    if (!Table) throw EJetError(Format(SErrorLoadingTable, {Name}));
    RegisterVirtualData(MainSchema, Name, New<TJetVirtualData>(this, Main, Table));
  }
}

void TJetVirtualConnection::CreateQueryViews() {
  TJetDatabase* Main = GetMainDatabase();
  for (const auto& Q : Main->Queries) {
    if (Q->QueryType != 0 && Q->QueryType != 128) continue;
    // The name is quoted like every object name (keywords included), so a
    // crafted name cannot extend the statement.
    const std::string Name = Quoted(Q->Name);
    bool Made = CatchAll([&] {
      const std::string Text = Q->GetSQL();
      // The stored text must be one SELECT statement: a tail after it (a
      // second statement, an ATTACH) is refused.
      TSQLite3API& A = *GetAPI();
      const std::string SQL = "CREATE VIEW " + Name + " AS " + Text;
      sqlite3_stmt* S = nullptr;
      const char* Tail = nullptr;
      CreateUsedTablesForViews();
      const int R = A.sqlite3_prepare_v2(A.Handle, SQL.c_str(), int(SQL.size()), &S, &Tail);
      if (S) A.sqlite3_finalize(S);
      if (R != SQLITE_OK) throw Exception("Query cannot be made a view");
      for (const char* P = Tail; P && *P; ++P)
        if (static_cast<unsigned char>(*P) > 32 && *P != ';')
          throw Exception("Query text holds more than one statement");
      ExecSQL(SQL);
      // A view whose text the engine accepts but cannot run (a column or
      // table that does not exist) is not a view of the query either.
      sqlite3_stmt* Probe = nullptr;
      const std::string Check = "SELECT * FROM " + Name;
      const int P = A.sqlite3_prepare_v2(A.Handle, Check.c_str(), int(Check.size()), &Probe, nullptr);
      if (Probe) A.sqlite3_finalize(Probe);
      if (P != SQLITE_OK) {
        ExecSQL("DROP VIEW " + Name);
        throw Exception("Query cannot be made a view");
      }
    });
    if (!Made) ExecSQL("CREATE VIEW " + Name + " AS SELECT Null");
  }
}

void TJetVirtualConnection::CreateUsedTablesForViews() {
  // Every registered table must exist before a view names it.
  std::unique_ptr<TCRCommand> C = GetInternalCommand();
  struct TGiveBack {
    TJetVirtualConnection* Conn;
    std::unique_ptr<TCRCommand>& C;
    ~TGiveBack() { Conn->ReleaseInternalCommand(C); }
  } GiveBack{this, C};
  if (auto* V = dynamic_cast<TCRVirtualCommand*>(C.get())) {
    V->SetConnection(this);
    V->CreateUsedTables();
  }
}

bool TJetVirtualConnection::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcDatabase:
      FileName = Value.AsString();
      MainSchema = SchemaOfFile(FileName);
      return true;
    case pcReadOnly: ReadOnly = Value.AsBoolean(); return true;
    case pcAccessExclusiveLock: ExclusiveLock = Value.AsBoolean(); return true;
    case pcAccessCharset:
      Charset = TAccessCharSet(uint8_t(Value.AsInteger()));
      GetMainDatabase()->SetCharSet(Charset);
      return true;
    case pcAccessCacheSize:
      CacheSize = Value.AsInteger();
      GetMainDatabase()->CacheSize = CacheSize;
      return true;
    case pcAccessCacheLifetime:
      CacheLifetime = Value.AsInteger();
      GetMainDatabase()->CacheLifetime = CacheLifetime;
      return true;
    case pcAccessPartialIndex: {
      const int32_t V = Value.AsInteger();
      if (V < apFirstFound || V > apNotUsed) throw Exception("Invalid PartialIndex value");
      PartialIndex = TAccessPartialIndex(V);
      GetMainDatabase()->PartialIndex = PartialIndex;
      return true;
    }
    default: return TCRVirtualConnection::SetProp(Prop, Value);
  }
}

bool TJetVirtualConnection::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case pcDatabase: Value = FileName; return true;
    case pcReadOnly: Value = ReadOnly; return true;
    case pcLastInsertId:
      Value = int64_t(Databases && !Databases->Items.empty() ? GetMainDatabase()->LastAutoNumber : 0);
      return true;
    case pcAccessExclusiveLock: Value = ExclusiveLock; return true;
    case pcAccessDirect: Value = true; return true;
    case pcAccessCharset: Value = int32_t(Charset); return true;
    case pcAccessCacheSize: Value = CacheSize; return true;
    case pcAccessCacheLifetime: Value = CacheLifetime; return true;
    case pcAccessPartialIndex: Value = int32_t(PartialIndex); return true;
    default: return TCRVirtualConnection::GetProp(Prop, Value);
  }
}

// ---------------------------------------------------------------------------
// TJetVirtualCommand

TJetVirtualConnection* TJetVirtualCommand::JetConnection() const {
  return dynamic_cast<TJetVirtualConnection*>(GetConnection());
}

TCRMapRulesClass TJetVirtualCommand::GetMapRulesClass() const {
  return ClassRefOf<TJetVirtualMapRules, TCRMapRules>();
}

void TJetVirtualCommand::CheckDDL(const char* Statement, int32_t Length) {
  TJetVirtualConnection* C = JetConnection();
  if (C && C->InternalWork) return;
  // The first word of the statement, after blanks and comments.
  const char* P = Statement;
  const char* End = Statement + std::max(0, Length);
  for (;;) {
    while (P < End && static_cast<unsigned char>(*P) <= 32) ++P;
    if (End - P >= 2 && P[0] == '-' && P[1] == '-') {
      while (P < End && *P != '\n') ++P;
      continue;
    }
    if (End - P >= 2 && P[0] == '/' && P[1] == '*') {
      P += 2;
      while (End - P >= 2 && !(P[0] == '*' && P[1] == '/')) ++P;
      P = End - P >= 2 ? P + 2 : End;
      continue;
    }
    break;
  }
  std::string Word;
  while (P < End && (std::isalpha(static_cast<unsigned char>(*P)) || *P == '_')) Word += *P++;
  const std::string W = UpperCase(Word);
  if (W == "CREATE" || W == "ALTER" || W == "DROP") throw Exception(SDDLNotSupported);
}

void TJetVirtualCommand::PrepareNextStatement() {
  // Every statement of a text is checked, not only the first.
  CheckDDL(NextStatement, RemainingLength);
  // Each statement of a text is a statement of its own: the one before
  // this succeeded and keeps its changes.
  TJetVirtualConnection* C = JetConnection();
  if (C && !C->InternalWork) C->NextStatement();
  TCRVirtualCommand::PrepareNextStatement();
}

void TJetVirtualCommand::CreateUsedTables() {
  TJetVirtualConnection* C = JetConnection();
  if (!C) return TCRVirtualCommand::CreateUsedTables();
  TFlagGuard Work(C->InternalWork);
  TCRVirtualCommand::CreateUsedTables();
}

void TJetVirtualCommand::DropUsedTables() {
  TJetVirtualConnection* C = JetConnection();
  if (!C) return TCRVirtualCommand::DropUsedTables();
  TFlagGuard Work(C->InternalWork);
  TCRVirtualCommand::DropUsedTables();
}

void TJetVirtualCommand::Execute() {
  TJetVirtualConnection* C = JetConnection();
  // The connection's own work (making the engine's tables) is no statement
  // of the program.
  if (!C || C->InternalWork) return TCRVirtualCommand::Execute();
  if (C->TransactionLost()) throw Exception(STransactionLost);
  const bool WasInTransaction = C->InExplicitTransaction();
  const bool Began = C->BeginStatement();
  try {
    TCRVirtualCommand::Execute();
  } catch (...) {
    if (Began) C->FailStatement(WasInTransaction);
    throw;
  }
  if (Began) C->EndStatement();
}

// ---------------------------------------------------------------------------
// TJetVirtualRecordSet

void TJetVirtualRecordSet::CreateCommand() { SetCommand(New<TJetVirtualCommand>()); }

void TJetVirtualRecordSet::DetectIdentityField() { IdentityField = nullptr; }

void TJetVirtualRecordSet::InternalDescribeFields() {
  TCRVirtualRecordSet::InternalDescribeFields();
  auto* C = dynamic_cast<TJetVirtualConnection*>(GetConnection());
  TSQLiteVirtualTables* Tables = C ? C->GetRegisteredTables() : nullptr;
  if (!Tables) return;
  const std::string Schema = C->MainSchema.empty() ? "" : C->Quoted(C->MainSchema);
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    auto* F = dynamic_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
    if (!F || F->FieldDescKind != fdkData || !F->TableInfo) continue;
    TSQLiteVirtualTable* T = Tables->Find(Schema, F->TableInfo->GetTableName());
    TVirtualData* D = T ? T->GetVirtualData() : nullptr;
    if (!D) continue;
    const int32_t Col = D->FindField(F->ActualName.empty() ? F->Name : F->ActualName);
    if (Col >= 0) F->IsAutoIncrement = D->Fields[size_t(Col)].IsAutoIncrement;
  }
}

bool TJetVirtualRecordSet::SetProp(int32_t Prop, const Variant& Value) {
  if (Prop == pcOption92) return true;
  return TCRVirtualRecordSet::SetProp(Prop, Value);
}

bool TJetVirtualRecordSet::GetProp(int32_t Prop, Variant& Value) {
  if (Prop == pcOption92) {
    Value = int32_t(0);
    return true;
  }
  return TCRVirtualRecordSet::GetProp(Prop, Value);
}

uint16_t TJetVirtualRecordSet::GetDBTypeByName(const std::string& TypeName, int32_t& Length,
                                               int32_t& Scale) {
  const uint16_t Code = TCRVirtualRecordSet::GetDBTypeByName(TypeName, Length, Scale);
  const bool Text = Code >= vdtString && Code <= vdtWideChar;
  TSQLiteConnection* C = dynamic_cast<TSQLiteConnection*>(GetConnection());
  // A character of UTF-8 text takes up to 4 bytes.
  if (Text && Length > 0 && !(C && C->UseUnicode)) Length = std::min(Length * 4, 65535 * 4);
  return Code;
}

// ---------------------------------------------------------------------------
// TJetVirtualTransaction

TJetVirtualConnection* TJetVirtualTransaction::JetConnection() {
  TCRConnection* Entry = FirstConnection();
  return Entry ? dynamic_cast<TJetVirtualConnection*>(ResolveConnection(Entry)) : nullptr;
}

bool TJetVirtualTransaction::GetInTransaction() {
  const bool Open = TCRVirtualTransaction::GetInTransaction();
  TJetVirtualConnection* C = JetConnection();
  return Open || (C && C->TransactionLost());
}

void TJetVirtualTransaction::Commit() {
  TJetVirtualConnection* C = JetConnection();
  if (C && C->TransactionLost()) throw Exception(STransactionLost);
  TCRVirtualTransaction::Commit();
}

void TJetVirtualTransaction::Rollback() {
  TJetVirtualConnection* C = JetConnection();
  if (C) C->ForgetLostTransaction();
  if (TCRVirtualTransaction::GetInTransaction())
    TCRVirtualTransaction::Rollback();
  else
    Active = false;
  // A file whose commit failed keeps its update (its pages must not reach
  // the file with a later flush) after the engine's transaction ended: the
  // rollback drops it too.
  if (C && C->Databases)
    for (auto& D : C->Databases->Items)
      if (D->InUpdate) D->RollbackUpdate();
}

// ---------------------------------------------------------------------------
// TJetVirtualLoader

void TJetVirtualLoader::CreateCommand() {
  Command = New<TJetVirtualCommand>();
  Command->SetProp(pcSkipSQLParsing, true);
}

}  // namespace ax
