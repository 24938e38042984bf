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
    // The tables are read as one statement: no commit of another
    // connection lands half-way through.
    struct TStatement {
      TJetVirtualConnection* C;
      explicit TStatement(TJetVirtualConnection* AC) : C(AC) { C->CursorOpened(); }
      ~TStatement() { C->CursorClosed(); }
    } Statement(this);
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

void TJetVirtualConnection::CursorOpened() {
  if (OpenCursors_++ > 0 || !Databases) return;
  try {
    for (auto& D : Databases->Items)
      if (D->Opened) D->BeginStatement();
  } catch (...) {
    CursorClosed();
    throw;
  }
}

void TJetVirtualConnection::CursorClosed() noexcept {
  if (OpenCursors_ > 0 && --OpenCursors_ > 0) return;
  if (Databases)
    for (auto& D : Databases->Items) D->EndStatement();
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
  try {
    TCRVirtualCommand::Execute();
  } catch (...) {
    TSQLiteConnection* C = GetSQLiteConnection();
    if (C && C->GetDatabaseHandle() && C->GetAPI()->sqlite3_get_autocommit(C->GetDatabaseHandle()) == 0) {
      CatchAll([&] {
        TSQLite3API& A = *C->GetAPI();
        sqlite3_stmt* S = nullptr;
        if (A.sqlite3_prepare_v2(A.Handle, "ROLLBACK", -1, &S, nullptr) == SQLITE_OK && S) {
          A.sqlite3_step(S);
        }
        if (S) A.sqlite3_finalize(S);
      });
    }
    throw;
  }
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

void TJetVirtualTransaction::RollbackToSavepoint(const std::string&) {
  // The file's changes cannot be undone in part: the whole transaction goes.
  if (GetInTransaction()) Rollback();
}

// ---------------------------------------------------------------------------
// TJetVirtualLoader

void TJetVirtualLoader::CreateCommand() {
  Command = New<TJetVirtualCommand>();
  Command->SetProp(pcSkipSQLParsing, true);
}

}  // namespace ax
