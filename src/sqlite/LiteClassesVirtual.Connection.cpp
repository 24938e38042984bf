// TSQLiteConnection: open and close, settings, properties, errors and text.
#include "sqlite/LiteClassesVirtual.h"

#include <cstring>

#include "core/CREncoding.h"
#include "sqlite/LiteDataTypeMapVirtual.h"
#include "sqlite/LiteStaticVirtual.h"

namespace ax {

namespace {

const char* const kLockingModes[] = {"NORMAL", "EXCLUSIVE"};
const char* const kSynchronous[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
const char* const kJournalModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};

}  // namespace

const char* EncryptionAlgorithmName(TLiteEncryptionAlgorithm Value) {
  static const char* const kNames[] = {"TripleDES", "Blowfish", "AES128", "AES192",
                                       "AES256",    "Cast128",  "RC4",    "Default"};
  return Value <= leDefault ? kNames[Value] : kNames[leDefault];
}

TSQLiteConnection::TSQLiteConnection() = default;

TSQLiteConnection::~TSQLiteConnection() {
  // The cached internal objects hold statements of this connection: they go
  // before the engine connection closes.
  InternalRecordSet.reset();
  InternalCommand.reset();
  try {
    Disconnect();
  } catch (...) {
  }
  FunctionManager_.reset();
  Types_.reset();
  API_.reset();
}

TCRCommandClass TSQLiteConnection::GetCommandClass() {
  return ClassRefOf<TSQLiteCommand, TCRCommand>();
}

TCRTransactionClass TSQLiteConnection::GetTransactionClass() {
  return ClassRefOf<TSQLiteTransaction, TCRTransaction>();
}

TCRRecordSetClass TSQLiteConnection::GetRecordSetClass() {
  return ClassRefOf<TSQLiteRecordSet, TCRRecordSet>();
}

TCRMapRulesClass TSQLiteConnection::GetMapRulesClass() {
  return ClassRefOf<TLiteMapRules, TCRMapRules>();
}

TClassRef<TSQLiteTypes, TSQLiteConnection*> TSQLiteConnection::GetTypesClass() {
  return ClassRefOf<TSQLiteTypes, TSQLiteTypes, TSQLiteConnection*>();
}

TSQLiteTypes* TSQLiteConnection::GetTypes() {
  if (!Types_) Types_ = GetTypesClass().Create(this);
  return Types_.get();
}

TCRLoaderClass TSQLiteConnection::GetLoaderClass() {
  return ClassRefOf<TSQLiteLoader, TCRLoader>();
}

TCRMetaDataClass TSQLiteConnection::GetMetaDataClass() {
  return ClassRefOf<TSQLiteMetaData, TCRMetaData>();
}

std::unique_ptr<TSQLInfo> TSQLiteConnection::CreateSQLInfo() {
  return std::make_unique<TSQLiteInfo>(New<TSQLiteCommand>()->GetParserClass());
}

TSQLiteCollationManager* TSQLiteConnection::GetCollationManager() {
  if (!CollationManager_) CollationManager_ = std::make_unique<TSQLiteCollationManager>(this);
  return CollationManager_.get();
}

TSQLiteFunctionManager* TSQLiteConnection::GetFunctionManager() {
  if (!FunctionManager_) FunctionManager_ = GetFunctionManagerClass().Create(this);
  return FunctionManager_.get();
}

TClassRef<TSQLiteFunctionManager, TSQLiteConnection*> TSQLiteConnection::GetFunctionManagerClass() {
  return ClassRefOf<TSQLiteFunctionManager, TSQLiteFunctionManager, TSQLiteConnection*>();
}

bool TSQLiteConnection::StepWritesNumberOrDate(const std::string& Text, uintptr_t Table,
                                               int32_t Column) {
  if (!StepStatement_ || !StepBoundTexts_) return false;
  const std::vector<int64_t> Params = StepBoundTexts_->NumberOrDateParams(Text);
  if (Params.empty()) return false;
  std::vector<TWrittenColumn> Columns;
  if (!ColumnsOfParameters(StepStatement_, Params, Columns)) return false;
  auto Reaches = [&](const std::vector<TWrittenColumn>& Of) -> const TWrittenColumn* {
    for (const TWrittenColumn& C : Of)
      if (C.Table == Table && C.Column == Column) return &C;
    return nullptr;
  };
  const TWrittenColumn* Number = Reaches(Columns);
  if (!Number) return false;
  if (Number->OnlyThese) return true;
  // Other values fill the column too: the text is the number or the date
  // unless a parameter given as a text of the same characters (known by
  // its text's hash, which only lets more through) may reach it as well.
  const size_t Hash = std::hash<std::string_view>()(Text);
  std::vector<int64_t> Texts;
  for (const auto& [Param, Of] : StepBoundTexts_->TextParams())
    if (Of == Hash) Texts.push_back(Param);
  if (Texts.empty()) return true;
  std::vector<TWrittenColumn> TextColumns;
  if (!ColumnsOfParameters(StepStatement_, Texts, TextColumns)) return false;
  return !Reaches(TextColumns);
}

void TSQLiteConnection::RaiseCallbackError() {
  if (!CallbackError_) return;
  std::exception_ptr E = CallbackError_;
  CallbackError_ = nullptr;
  std::rethrow_exception(E);
}

// ---------------------------------------------------------------------------
// Errors

int32_t TSQLiteConnection::GetErrorInfo(int32_t Code, std::string& Msg) {
  int32_t Ext = API_->GetExtendedErrorCode();
  if (Ext != 0) {
    // The engine's message quotes names and texts of the statement as given:
    // shown, their control characters are escaped. A message of our own that
    // passed through the engine quotes every text escaped where it was
    // formatted: holding no control, it passes unchanged (escaping it again
    // would double the backslashes of the names it quotes).
    Msg = NulEscaped(API_->GetErrorMessage());
    // A file whose key another connection changed reads as no database:
    // the message says why.
    if (Direct && (Ext & 0xFF) == SQLITE_NOTADB) {
      std::string Lost = KeyLossMessage(API_->Handle);
      if (!Lost.empty()) Msg = std::move(Lost);
    }
    // A file refused to a process made by fork while a connection that came
    // with the fork maps its ended log's index: the message says so. The
    // engine's code stays.
    if (Direct && Ext == SQLITE_IOERR_SHMOPEN) {
      std::string Refused = InheritedIndexMessage();
      if (!Refused.empty()) Msg = NulEscaped(Refused);
    }
    return Ext;
  }
  TSQLite3API::ErrorCodeToText(Code, Msg);
  return Code;
}

void TSQLiteConnection::Check(int32_t ResultCode) {
  if (ResultCode == SQLITE_OK) return;
  RaiseCallbackError();
  std::string Msg;
  int32_t Code = GetErrorInfo(ResultCode, Msg);
  ProcessError(Code, Msg, Component);
}

void TSQLiteConnection::ProcessError(int32_t Code, const std::string& Msg, TObject*) {
  ESQLiteError E(Code, Msg);
  bool Fail = true;
  HandleError(E, Fail);
  if (Fail) throw E;
  throw EAbort("Operation aborted");
}

// ---------------------------------------------------------------------------
// Open and close

void TSQLiteConnection::LoadAPI() {
  if (API_->Loaded) return;
  API_->Direct = Direct;
  API_->ClientLibrary = ClientLibrary;
  API_->Load();
}

void TSQLiteConnection::ApplyLockingMode() {
  const std::string Schema = LockingModeSchema();
  ExecSQL("PRAGMA " + (Schema.empty() ? std::string() : Schema + ".") + "locking_mode = " +
          kLockingModes[LockingMode]);
}

void TSQLiteConnection::ApplySynchronous() {
  ExecSQL(std::string("PRAGMA synchronous = ") + kSynchronous[Synchronous]);
}

void TSQLiteConnection::ApplyJournalMode() {
  if (JournalMode < jmDefault) ExecSQL(std::string("PRAGMA journal_mode = ") + kJournalModes[JournalMode]);
}

void TSQLiteConnection::ApplyReadUncommitted() {
  ExecSQL(ReadUncommitted ? "PRAGMA read_uncommitted = true" : "PRAGMA read_uncommitted = false");
}

void TSQLiteConnection::ApplyForeignKeys() {
  ExecSQL(ForeignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

void TSQLiteConnection::ApplyBusyTimeout() {
  Check(API_->sqlite3_busy_timeout(API_->Handle, BusyTimeout));
}

void TSQLiteConnection::ApplyEnableLoadExtension() {
  Check(API_->sqlite3_enable_load_extension(API_->Handle, EnableLoadExtension ? 1 : 0));
}

void TSQLiteConnection::Connect(const std::string& ConnectString) {
  if (Connected) return;
  if (Direct && EncryptionAlgorithm == leDefault && !EncryptionKey.empty())
    throw Exception(SEncryptionKeyMustBeEmpty);
  LoadAPI();
  API_->Handle = nullptr;
  try {
    int Flags = ConnectMode == cmReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // The engine refuses read-only together with create as a misuse.
    if (ForceCreateDatabase && ConnectMode != cmReadOnly) Flags |= SQLITE_OPEN_CREATE;
    Flags |= SharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
    Flags |= SQLITE_OPEN_URI;
    // One thread at a time uses a connection and everything under it, so
    // the engine's own per-connection lock is only a cost.
    Flags |= SQLITE_OPEN_NOMUTEX;
    sqlite3* DB = nullptr;
    // Direct mode opens files through the page codec's VFS (files without a
    // codec pass through it unchanged).
    int32_t R = API_->sqlite3_open_v2(Database.c_str(), &DB, Flags, Direct ? kCodecVfsName : nullptr);
    API_->Handle = DB;
    Check(R);
    if (Direct) {
      SetLimit(SQLITE_LIMIT_EXPR_DEPTH, 1000);
      // ATTACH hands its file name and key to the page codec through them.
      Check(RegisterAttachFunctions(DB));
      // A key pragma changes a key when its statement runs, not when the
      // engine prepares it.
      DeferKeyPragmas(DB);
    }
    if (!EncryptionKey.empty()) {
      ExecSQL(std::string("PRAGMA encryption=") + EncryptionAlgorithmName(EncryptionAlgorithm));
      const int32_t R =
          API_->sqlite3_key(API_->Handle, EncryptionKey.data(), int(EncryptionKey.size()));
      // The codec refuses such a key for a new file only.
      if (R != SQLITE_OK && Direct && !TCREncryptor::PasswordKeepsItsBytes(EncryptionKey))
        throw Exception(SKeyNotUtf8);
      Check(R);
    }
    Check(API_->sqlite3_extended_result_codes(API_->Handle, 1));
    // The two-argument fts3_tokenizer() registers a pointer taken from the
    // SQL text, which the engine later calls: no statement may do that.
    // Extension loading stays off unless the connection asks for it.
    if (IsEntryLinked(API_->sqlite3_db_config)) {
      Check(API_->sqlite3_db_config(API_->Handle, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0,
                                    static_cast<int*>(nullptr)));
      Check(API_->sqlite3_db_config(API_->Handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION,
                                    EnableLoadExtension ? 1 : 0, static_cast<int*>(nullptr)));
    }
    try {
      ExecSQL("select * from sqlite_master limit 0");
    } catch (const ESQLiteError& E) {
      // A database that another connection holds locked still connects.
      if (E.ErrorCode != SQLITE_BUSY && E.ErrorCode != SQLITE_LOCKED &&
          E.ErrorCode != SQLITE_LOCKED_SHAREDCACHE)
        throw;
    }
    Connected = true;
    TextEncoding = GetTextEncoding();
    ApplyLockingMode();
    ApplySynchronous();
    ApplyJournalMode();
    ApplyBusyTimeout();
    ApplyReadUncommitted();
    ApplyForeignKeys();
    if (UniNoCase) GetCollationManager()->RegisterUniNoCase();
    if (EnableLoadExtension) ApplyEnableLoadExtension();
    OwnsHandle = true;
    RegisterMathFunctions();
    GetFunctionManager()->RegisterAll();
    TCRConnection::Connect(ConnectString);
  } catch (const EFailOver&) {
    return;
  } catch (...) {
    // Statements of the cached command die with the engine connection.
    InternalCommand.reset();
    if (API_->Handle) {
      CloseHandle();
      API_->Handle = nullptr;
      API_->Unload();
    }
    Connected = false;
    throw;
  }
}

void TSQLiteConnection::Disconnect() {
  if (!Connected) return;
  Connected = false;
  struct TForget {
    TSQLiteConnection* C;
    ~TForget() {
      C->API_->Handle = nullptr;
      C->OwnsHandle = true;
    }
  } Forget{this};
  // The kept statement is this connection's, also on a handle it shares.
  FinalizeSchemaVersionStmt();
  if (OwnsHandle) {
    // The cached internal command keeps no statement between executions,
    // but a command left prepared would keep the engine connection open.
    InternalCommand.reset();
    Check(CloseHandle());
  }
}

void TSQLiteConnection::FinalizeSchemaVersionStmt() noexcept {
  if (SchemaVersionStmt_ && API_) API_->sqlite3_finalize(SchemaVersionStmt_);
  SchemaVersionStmt_ = nullptr;
  MainViews_.clear();
  MainViewsVersion_ = -1;
}

const std::map<std::string, std::string>& TSQLiteConnection::MainViews() {
  TSQLite3API& A = *API_;
  // The schema version is a word of the database header: reading it costs
  // far less than reading the schema.
  if (!SchemaVersionStmt_ &&
      A.sqlite3_prepare_v2(A.Handle, "PRAGMA main.schema_version", -1, &SchemaVersionStmt_,
                           nullptr) != SQLITE_OK) {
    if (SchemaVersionStmt_) A.sqlite3_finalize(SchemaVersionStmt_);
    SchemaVersionStmt_ = nullptr;
  }
  int64_t Version = -1;
  if (SchemaVersionStmt_) {
    if (A.sqlite3_step(SchemaVersionStmt_) == SQLITE_ROW)
      Version = A.sqlite3_column_int64(SchemaVersionStmt_, 0);
    A.sqlite3_reset(SchemaVersionStmt_);
  }
  if (Version >= 0 && Version == MainViewsVersion_) return MainViews_;
  MainViews_.clear();
  sqlite3_stmt* S = nullptr;
  if (A.sqlite3_prepare_v2(A.Handle, "SELECT name, sql FROM main.sqlite_master WHERE type = 'view'",
                           -1, &S, nullptr) == SQLITE_OK &&
      S) {
    while (A.sqlite3_step(S) == SQLITE_ROW) {
      const auto* N = reinterpret_cast<const char*>(A.sqlite3_column_text(S, 0));
      const auto* T = reinterpret_cast<const char*>(A.sqlite3_column_text(S, 1));
      if (N && T) MainViews_[LowerCase(N)] = T;
    }
  }
  if (S) A.sqlite3_finalize(S);
  MainViewsVersion_ = Version;
  return MainViews_;
}

int TSQLiteConnection::CloseHandle() {
  ForgetKeyPragmas(API_->Handle);
  // With statements of commands still prepared a plain close fails and the
  // engine connection would be lost with its memory and file handles: the
  // deferring close hands it to the engine, which frees it when the last of
  // those statements is finalized. A client library without it gets the
  // plain close.
  if (IsEntryLinked(API_->sqlite3_close_v2)) return API_->sqlite3_close_v2(API_->Handle);
  return API_->sqlite3_close(API_->Handle);
}

void TSQLiteConnection::Ping() { ExecSQL("SELECT 1"); }

void TSQLiteConnection::Assign(TCRConnection& Source) {
  TCRConnection::Assign(Source);
  auto* Src = dynamic_cast<TSQLiteConnection*>(&Source);
  if (!Src) return;
  Database = Src->Database;
  ClientLibrary = Src->ClientLibrary;
  AnsiText = Src->AnsiText;
  BusyTimeout = Src->BusyTimeout;
  UniNoCase = Src->UniNoCase;
  EncryptionKey = Src->EncryptionKey;
  SharedCache = Src->SharedCache;
  EnableLoadExtension = Src->EnableLoadExtension;
  ReadUncommitted = Src->ReadUncommitted;
  UseUnicode = Src->UseUnicode;
  ForeignKeys = Src->ForeignKeys;
  API_->Unload();
  API_->Assign(*Src->API_);
  API_->Handle = nullptr;
  LockingMode = Src->LockingMode;
  Synchronous = Src->Synchronous;
  JournalMode = Src->JournalMode;
}

void TSQLiteConnection::AssignConnect(TCRConnection& Source) {
  if (&Source == this) return;
  Disconnect();
  auto* Src = dynamic_cast<TSQLiteConnection*>(&Source);
  if (!Src) throw EInvalidCast("Invalid class typecast");
  Assign(*Src);
  API_->Assign(*Src->API_);
  GetInternalTransaction()->AssignConnect(*Src->GetInternalTransaction());
  Connected = API_->Handle != nullptr;
  OwnsHandle = false;
}

// ---------------------------------------------------------------------------
// Versions

std::string TSQLiteConnection::GetClientVersion() {
  LoadAPI();
  const char* V = API_->sqlite3_libversion();
  return V ? V : "";
}

std::string TSQLiteConnection::GetServerVersion() { return GetClientVersion(); }

std::string TSQLiteConnection::GetServerVersionFull() {
  std::string V = GetClientVersion();
  if (Direct) V += " (direct access)";
  return V;
}

// ---------------------------------------------------------------------------
// Engine calls

void TSQLiteConnection::Interrupt() {
  if (Connected && API_->Handle) API_->sqlite3_interrupt(API_->Handle);
}

void TSQLiteConnection::SetLimit(int32_t Id, int32_t Value) {
  API_->sqlite3_limit(API_->Handle, Id, Value);
}

int32_t TSQLiteConnection::IsDatabaseReadOnly(const std::string& Name) {
  return API_->sqlite3_db_readonly(API_->Handle, Name.empty() ? "main" : Name.c_str());
}

std::vector<std::pair<std::string, std::string>> TSQLiteConnection::FileDatabases(int State) {
  std::vector<std::pair<std::string, std::string>> Files;
  sqlite3* H = API_ ? API_->Handle : nullptr;
  if (!H || !IsEntryLinked(API_->sqlite3_db_name) || !IsEntryLinked(API_->sqlite3_db_filename) ||
      !IsEntryLinked(API_->sqlite3_txn_state))
    return Files;
  for (int I = 0; const char* Name = API_->sqlite3_db_name(H, I); ++I) {
    const char* File = API_->sqlite3_db_filename(H, Name);
    if (File && *File && API_->sqlite3_txn_state(H, Name) >= State) Files.emplace_back(Name, File);
  }
  return Files;
}

void TSQLiteConnection::ReleaseMemory() { Check(API_->sqlite3_db_release_memory(API_->Handle)); }

void TSQLiteConnection::ChangeEncryptionKey(const std::string& NewKey) {
  if (Direct && EncryptionAlgorithm == leDefault) throw Exception(SEncryptionAlgorithmNotSpecified);
  if (Direct && !TCREncryptor::PasswordKeepsItsBytes(NewKey)) throw Exception(SKeyNotUtf8);
  ExecSQL(std::string("PRAGMA encryption=") + EncryptionAlgorithmName(EncryptionAlgorithm));
  Check(API_->sqlite3_key(API_->Handle, EncryptionKey.data(), int(EncryptionKey.size())));
  Check(API_->sqlite3_rekey(API_->Handle, NewKey.data(), int(NewKey.size())));
}

// ---------------------------------------------------------------------------
// Properties

bool TSQLiteConnection::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcDatabase: Database = Value.AsString(); break;
    case pcUseUnicode: UseUnicode = Value.AsBoolean(); break;
    case pcLiteClientLibrary: ClientLibrary = Value.AsString(); break;
    case pcLiteEncryptionKey: EncryptionKey = Value.AsString(); break;
    case pcLiteAnsiText: {
      bool V = Value.AsBoolean();
      if (V != AnsiText) {
        Disconnect();
        AnsiText = V;
      }
      break;
    }
    case pcLiteSharedCache: SharedCache = Value.AsBoolean(); break;
    case pcLiteBusyTimeout:
      BusyTimeout = Value.AsInteger();
      if (Connected) ApplyBusyTimeout();
      break;
    case pcLiteReadUncommitted:
      ReadUncommitted = Value.AsBoolean();
      if (Connected) ApplyReadUncommitted();
      break;
    case pcLiteUniNoCase:
      UniNoCase = Value.AsBoolean();
      if (Connected) {
        if (UniNoCase) GetCollationManager()->RegisterUniNoCase();
        else GetCollationManager()->UnRegisterUniNoCase();
      }
      break;
    case pcLiteDateFormat: DateFormat = Value.AsString(); break;
    case pcLiteTimeFormat: TimeFormat = Value.AsString(); break;
    case pcLiteForeignKeys:
      ForeignKeys = Value.AsBoolean();
      if (Connected) ApplyForeignKeys();
      break;
    case pcLiteDirect: {
      bool V = Value.AsBoolean();
      if (V == Direct) break;
      Disconnect();
      if (API_->Loaded && API_->Direct != V) API_->Unload();
      Direct = V;
      if (!V && EncryptionAlgorithm != leDefault)
        SetProp(pcLiteEncryptionAlgorithm, int32_t(leDefault));
      break;
    }
    case pcLiteForceCreateDatabase: ForceCreateDatabase = Value.AsBoolean(); break;
    case pcLiteEncryptionAlgorithm:
      EncryptionAlgorithm = TLiteEncryptionAlgorithm(PropToOrdinal(Value, leDefault));
      break;
    case pcLiteNumericDateForms: NumericDateForms = Value.AsBoolean(); break;
    case pcLiteEnableLoadExtension:
      EnableLoadExtension = Value.AsBoolean();
      if (Connected) ApplyEnableLoadExtension();
      break;
    case pcLiteConnectMode: {
      auto V = TConnectMode(PropToOrdinal(Value, cmReadOnly));
      if (V != ConnectMode) {
        Disconnect();
        ConnectMode = V;
      }
      break;
    }
    case pcLiteLockingMode:
      LockingMode = TLockingMode(PropToOrdinal(Value, lmExclusive));
      if (Connected) ApplyLockingMode();
      break;
    case pcLiteSynchronous:
      Synchronous = TSynchronous(PropToOrdinal(Value, smExtra));
      if (Connected) ApplySynchronous();
      break;
    case pcLiteJournalMode:
      JournalMode = TJournalMode(PropToOrdinal(Value, jmDefault));
      if (Connected) ApplyJournalMode();
      break;
    case pcLiteInteger64: Integer64 = Value.AsBoolean(); break;
    case pcLiteDoubleFloats: DoubleFloats = Value.AsBoolean(); break;
    default:
      return TCRConnection::SetProp(Prop, Value);
  }
  return true;
}

bool TSQLiteConnection::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case pcDatabase: Value = Database; break;
    case pcLastInsertId: Value = LastInsertId; break;
    case pcUseUnicode: Value = UseUnicode; break;
    case pcLiteClientLibrary: Value = ClientLibrary; break;
    case pcLiteEncryptionKey: Value = EncryptionKey; break;
    case pcLiteAnsiText: Value = AnsiText; break;
    case pcLiteSharedCache: Value = SharedCache; break;
    case pcLiteBusyTimeout: Value = BusyTimeout; break;
    case pcLiteReadUncommitted: Value = ReadUncommitted; break;
    case pcLiteUniNoCase: Value = UniNoCase; break;
    case pcLiteDateFormat: Value = DateFormat; break;
    case pcLiteTimeFormat: Value = TimeFormat; break;
    case pcLiteForeignKeys: Value = ForeignKeys; break;
    case pcLiteDirect: Value = Direct; break;
    case pcLiteForceCreateDatabase: Value = ForceCreateDatabase; break;
    case pcLiteEncryptionAlgorithm: Value = int32_t(EncryptionAlgorithm); break;
    case pcLiteNumericDateForms: Value = NumericDateForms; break;
    case pcLiteEnableLoadExtension: Value = EnableLoadExtension; break;
    case pcLiteConnectMode: Value = int32_t(ConnectMode); break;
    case pcLiteLockingMode: Value = int32_t(LockingMode); break;
    case pcLiteSynchronous: Value = int32_t(Synchronous); break;
    case pcLiteJournalMode: Value = int32_t(JournalMode); break;
    case pcLiteInteger64: Value = Integer64; break;
    case pcLiteDoubleFloats: Value = DoubleFloats; break;
    default:
      return TCRConnection::GetProp(Prop, Value);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Text

int32_t TSQLiteConnection::GetTextEncoding() { return UseUnicode ? 1 : 4; }

// The program's 8-bit strings hold UTF-8, so in UTF-8 mode they pass as
// they are once checked to be well formed through the UTF-16 round trip.
void TSQLiteConnection::EncodeString(std::string& Result, const std::string& S) const {
  if (UsesUtf8Text())
    Result = Utf16ToUtf8(Utf8ToUtf16(S));
  else
    Result = S;
}

void TSQLiteConnection::EncodeWideString(std::string& Result, const std::u16string& S) const {
  if (UsesUtf8Text())
    Result = Utf16ToUtf8(S);
  else
  {
    TBytes B = Encoding::GetANSI()->GetWideBytes(S);
    Result.assign(B.begin(), B.end());
  }
}

void TSQLiteConnection::GetRawText(std::string& Result, const char* P) { Result = P ? P : ""; }

void TSQLiteConnection::DecodeToWide(std::u16string& Result, const char* P, bool Utf8) {
  if (!P || !*P) {
    Result.clear();
    return;
  }
  if (Utf8)
    Result = Utf8ToUtf16(std::string(P));
  else
    Result = Encoding::GetANSI()->GetWideString(TBytes(P, P + std::strlen(P)));
}

}  // namespace ax
