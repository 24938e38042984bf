// The Access provider classes.
#include "access/AccessClasses.h"

#include "access/AccessDataTypeMap.h"
#include "access/AccessParser.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Property codes this file answers itself; the connector's GetProp accepts only kLastInsertId and
// throws on any other code.
constexpr int32_t kLastInsertId = 35;
constexpr int32_t kMaxStringSize = 26;
// The Direct mode has no server or client library, so all three version getters return this same
// text.
constexpr const char* SDirectConnection = "Direct connection";

}  // namespace

// ---------------------------------------------------------------------------
// TCustomJetConnector

TCustomJetConnector::TCustomJetConnector(TAccessConnection* AOwner) : Owner(AOwner) {}

// Only the owned connection is released here; a connection borrowed through AssignConnect is left
// alone.
TCustomJetConnector::~TCustomJetConnector() { FreeConnection(); }

// Connection is cleared only when it points at the owned object, so a borrowed pointer survives.
// Errors from Disconnect are swallowed because this runs from the destructor and is noexcept.
void TCustomJetConnector::FreeConnection() noexcept {
  if (!OwnedConnection_) return;
  if (Connection == OwnedConnection_.get()) Connection = nullptr;
  try {
    OwnedConnection_->Disconnect();
  } catch (...) {
  }
  OwnedConnection_.reset();
}

// CreateConnection builds one only when none is set, so this may return a borrowed connection
// instead of an owned one.
TJetVirtualConnection* TCustomJetConnector::GetConnection() {
  CreateConnection();
  return Connection;
}

// An owned connection is disconnected but kept for reuse. After AssignConnect the owned object was
// already reset, so the restored pointer is null, and the next GetConnection builds a fresh
// connection.
void TCustomJetConnector::Disconnect() {
  if (OwnsConnection) {
    if (Connection) Connection->Disconnect();
  } else {
    // A shared connection is only forgotten; the owned one comes back.
    Connection = OwnedConnection_.get();
  }
  OwnsConnection = true;
}

// Frees any owned connection first, then shares Source's current pointer, which is null if Source
// has not created one yet. OwnsConnection false makes Disconnect forget it rather than close it.
void TCustomJetConnector::AssignConnect(TCustomJetConnector* Source) {
  if (Source == this) return;
  FreeConnection();
  Connection = Source ? Source->Connection : nullptr;
  OwnsConnection = false;
}

// With no connection yet, the answer is a Null value and the call still reports success.
bool TCustomJetConnector::GetProp(int32_t Prop, Variant& Value) {
  if (Prop != kLastInsertId)
    throw EAssertionFailed(Format("Assertion failed: unexpected prop %d", {Prop}));
  if (!Connection) {
    Value = Variant::Null();
    return true;
  }
  return Connection->GetProp(Prop, Value);
}

// ---------------------------------------------------------------------------
// TJetConnector

void TJetConnector::CreateConnection() {
  // Returns early when any connection is set, borrowed ones included, so a shared connection is
  // never replaced here.
  if (Connection) return;
  OwnedConnection_ = New<TJetVirtualConnection>();
  Connection = OwnedConnection_.get();
  OwnsConnection = true;
}

// Forces a connection to exist, then always clears its rules, even when Rules is null. Each rule
// is copied with its database type converted by AccessTypeToVirtualType.
void TJetConnector::SetMapRules(TCRMapRules* Rules) {
  TJetVirtualConnection* C = GetConnection();
  TCRMapRules* Target = C->GetMapRules();
  if (!Target) return;
  Target->Clear();
  if (!Rules) return;
  for (int32_t I = 0; I < Rules->Count(); ++I) {
    TCRMapRule* R = Rules->GetItem(I);
    Target->AddDBTypeRule(R->FieldName, AccessTypeToVirtualType(R->DBType), R->DBLengthMin,
                          R->DBLengthMax, R->DBScaleMin, R->DBScaleMax, R->FieldType,
                          R->FieldLength, R->FieldScale, R->IgnoreErrors, R->Format);
  }
}

// Values are only stored; Connect forwards them. An unknown code throws instead of returning
// false, and the lock timeout passes through CheckedLockTimeout.
bool TJetConnector::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcUseUnicode: UseUnicode = Value.AsBoolean(); break;
    case pcDatabase: Database = Value.AsString(); break;
    case pcAccessCharset: Charset = TAccessCharSet(Value.AsInteger()); break;
    case pcReadOnly: ReadOnly = Value.AsBoolean(); break;
    case pcAccessExclusiveLock: ExclusiveLock = Value.AsBoolean(); break;
    case pcAccessCacheSize: CacheSize = Value.AsInteger(); break;
    case pcAccessCacheLifetime: CacheLifetime = Value.AsInteger(); break;
    case pcAccessPartialIndex: PartialIndex = TAccessPartialIndex(Value.AsInteger()); break;
    case pcAccessLockTimeout: LockTimeout = CheckedLockTimeout(Value); break;
    case pcAccessSoleProcess: SoleProcess = Value.AsBoolean(); break;
    default: throw Exception(Format(SUnknownProp, {Prop}));
  }
  return true;
}

// All ten stored settings reach the connection before it connects, which is why Connect gets an
// empty string.
void TJetConnector::Connect() {
  TJetVirtualConnection* C = GetConnection();
  C->SetProp(pcUseUnicode, UseUnicode);
  C->SetProp(pcDatabase, Database);
  C->SetProp(pcAccessCharset, int32_t(Charset));
  C->SetProp(pcReadOnly, ReadOnly);
  C->SetProp(pcAccessExclusiveLock, ExclusiveLock);
  C->SetProp(pcAccessCacheSize, CacheSize);
  C->SetProp(pcAccessCacheLifetime, CacheLifetime);
  C->SetProp(pcAccessPartialIndex, int32_t(PartialIndex));
  C->SetProp(pcAccessLockTimeout, LockTimeout);
  C->SetProp(pcAccessSoleProcess, SoleProcess);
  // Decimal values arrive as FMTBCD values on this road.
  C->SetProp(pcEnableFMTBCD, true);
  C->Connect("");
}

// ---------------------------------------------------------------------------
// TAccessConnection

TAccessConnection::~TAccessConnection() { Connector.reset(); }

void TAccessConnection::CheckDirect() const {
  if (!Direct) throw Exception(SNonDirectNotSupported);
}

// Only true is accepted. Direct is set before GetTransactionClass is called, so the internal
// transaction is a TJetVirtualTransaction; a second call does nothing.
void TAccessConnection::SetDirect(bool Value) {
  if (!Value) throw Exception(SNonDirectNotSupported);
  if (Direct) return;
  Direct = true;
  InternalTransaction = GetTransactionClass().Create();
  InternalTransaction->AddConnection(this);
}

// The connector is made lazily, at most once, and only in Direct mode.
void TAccessConnection::CheckConnector() {
  if (!Direct) throw EAssertionFailed("Assertion failed: the connector needs Direct mode");
  if (!Connector) Connector = std::make_unique<TJetConnector>(this);
}

TCustomJetConnector* TAccessConnection::GetConnector() {
  CheckConnector();
  return Connector.get();
}

// These getters need a connection object, so calling one creates it through GetConnector without
// connecting to the database.
TCRCommandClass TAccessConnection::GetCommandClass() {
  CheckDirect();
  return GetConnector()->GetConnection()->GetCommandClass();
}

TCRRecordSetClass TAccessConnection::GetRecordSetClass() {
  CheckDirect();
  return GetConnector()->GetConnection()->GetRecordSetClass();
}

TCRLoaderClass TAccessConnection::GetLoaderClass() {
  CheckDirect();
  return GetConnector()->GetConnection()->GetLoaderClass();
}

TCRMetaDataClass TAccessConnection::GetMetaDataClass() {
  CheckDirect();
  return GetConnector()->GetConnection()->GetMetaDataClass();
}

// The result follows Direct at call time, so a transaction made before and after SetDirect can
// differ in class.
TCRTransactionClass TAccessConnection::GetTransactionClass() {
  if (Direct) return ClassRefOf<TJetVirtualTransaction, TCRTransaction>();
  return ClassRefOf<TAccessTransaction, TCRTransaction>();
}

TCRMapRulesClass TAccessConnection::GetMapRulesClass() {
  return ClassRefOf<TAccessMapRules, TCRMapRules>();
}

std::string TAccessConnection::GetServerVersion() {
  CheckDirect();
  return SDirectConnection;
}

std::string TAccessConnection::GetServerVersionFull() {
  CheckDirect();
  return SDirectConnection;
}

std::string TAccessConnection::GetClientVersion() {
  CheckDirect();
  return SDirectConnection;
}

// Each mode refuses a different set of options; in Direct mode a DriverVersion other than dvAuto
// is refused as well.
void TAccessConnection::CheckOptions() {
  auto Refuse = [](const char* Name) { throw Exception(Format(SOptionNotSupported, {std::string(Name)})); };
  if (Direct) {
    if (ForceCreateDatabase) Refuse("ForceCreateDatabase");
    if (ExtendedAnsiSQL) Refuse("ExtendedAnsiSQL");
    if (!SystemDatabase.empty()) Refuse("SystemDatabase");
    if (DriverVersion != dvAuto) Refuse("DriverVersion");
  } else {
    if (ReadOnly) Refuse("ReadOnly");
    if (Charset != acDefault) Refuse("Charset");
  }
}

// Options are checked only while disconnected. In non-Direct mode ForceCreateDatabase is refused
// even when already connected, because CheckOptions does not test it there.
void TAccessConnection::Connect(const std::string& ConnectString) {
  if (!Connected) CheckOptions();
  if (!Direct) {
    // No database is ever created, and only the Direct mode reaches a file.
    if (ForceCreateDatabase) throw Exception(SFeatureNotSupported);
    TCRConnection::Connect(ConnectString);
    return;
  }
  // Connecting twice in Direct mode is a no-op.
  if (Connected) return;
  try {
    CheckConnector();
    Connector->SetProp(pcUseUnicode, UseUnicode);
    Connector->SetProp(pcDatabase, Database);
    Connector->SetProp(pcAccessCharset, int32_t(Charset));
    Connector->SetProp(pcReadOnly, ReadOnly);
    Connector->SetProp(pcAccessExclusiveLock, ExclusiveLock);
    Connector->SetProp(pcAccessCacheSize, CacheSize);
    Connector->SetProp(pcAccessCacheLifetime, CacheLifetime);
    Connector->SetProp(pcAccessPartialIndex, int32_t(PartialIndex));
    Connector->SetProp(pcAccessLockTimeout, LockTimeout);
    Connector->SetProp(pcAccessSoleProcess, SoleProcess);
    // Order matters: settings first, then the connection object, so that SetMapRules has a target,
    // then the rules, and only then the connect.
    Connector->CreateConnection();
    Connector->SetMapRules(GetMapRules());
    Connector->Connect();
    Connected = true;
    NativeConnection = true;
  } catch (const EFailOver&) {
    Connected = false;
  } catch (...) {
    Connected = false;
    throw;
  }
}

// Outside Direct mode this does nothing here.
void TAccessConnection::Disconnect() {
  if (Direct && Connected) {
    if (Connector) Connector->Disconnect();
    Connected = false;
  }
}

// Base fields are copied before the cast, so a source of another class throws after the base part
// is already assigned. Direct is copied as a field, bypassing SetDirect, so no internal
// transaction is made here.
void TAccessConnection::Assign(TCRConnection& Source) {
  TCRConnection::Assign(Source);
  auto* S = dynamic_cast<TAccessConnection*>(&Source);
  if (!S) throw EInvalidCast("Invalid class typecast");
  Direct = S->Direct;
  Database = S->Database;
  SystemDatabase = S->SystemDatabase;
  ExtendedAnsiSQL = S->ExtendedAnsiSQL;
  ExclusiveLock = S->ExclusiveLock;
  ForceCreateDatabase = S->ForceCreateDatabase;
  DriverVersion = S->DriverVersion;
  Charset = S->Charset;
  ReadOnly = S->ReadOnly;
  UseUnicode = S->UseUnicode;
  CacheSize = S->CacheSize;
  CacheLifetime = S->CacheLifetime;
  PartialIndex = S->PartialIndex;
  LockTimeout = S->LockTimeout;
  SoleProcess = S->SoleProcess;
}

// Only in Direct mode. A source of another class returns quietly after this connection was
// disconnected. The connector then borrows the source's connection, the internal transaction
// follows the source's, and NativeConnection false marks it as not created here.
void TAccessConnection::AssignConnect(TCRConnection& Source) {
  if (!Direct || &Source == this) return;
  Disconnect();
  auto* S = dynamic_cast<TAccessConnection*>(&Source);
  if (!S) return;
  Assign(*S);
  CheckConnector();
  Connector->Disconnect();
  Connector->AssignConnect(S->Connector.get());
  GetInternalTransaction()->AssignConnect(*S->GetInternalTransaction());
  Connected = S->Connected;
  NativeConnection = false;
}

// pcAccessDirect goes through SetDirect, so setting it to false throws; unknown codes fall back to
// the base class.
bool TAccessConnection::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcDatabase: Database = Value.AsString(); return true;
    case pcReadOnly: ReadOnly = Value.AsBoolean(); return true;
    case pcUseUnicode: UseUnicode = Value.AsBoolean(); return true;
    case pcAccessSystemDatabase: SystemDatabase = Value.AsString(); return true;
    case pcAccessExtendedAnsiSQL: ExtendedAnsiSQL = Value.AsBoolean(); return true;
    case pcAccessExclusiveLock: ExclusiveLock = Value.AsBoolean(); return true;
    case pcAccessForceCreateDatabase: ForceCreateDatabase = Value.AsBoolean(); return true;
    case pcAccessDriverVersion: DriverVersion = TDriverVersion(Value.AsInteger()); return true;
    case pcAccessDirect: SetDirect(Value.AsBoolean()); return true;
    case pcAccessCharset: Charset = TAccessCharSet(Value.AsInteger()); return true;
    case pcAccessCacheSize: CacheSize = Value.AsInteger(); return true;
    case pcAccessCacheLifetime: CacheLifetime = Value.AsInteger(); return true;
    case pcAccessPartialIndex: PartialIndex = TAccessPartialIndex(Value.AsInteger()); return true;
    case pcAccessLockTimeout: LockTimeout = CheckedLockTimeout(Value); return true;
    case pcAccessSoleProcess: SoleProcess = Value.AsBoolean(); return true;
    default: return TCRConnection::SetProp(Prop, Value);
  }
}

// kMaxStringSize always reads 255. kLastInsertId goes to the connector in Direct mode, which gives
// Null before any connection exists.
bool TAccessConnection::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case pcDatabase: Value = Database; return true;
    case kMaxStringSize: Value = int32_t(255); return true;
    case pcReadOnly: Value = ReadOnly; return true;
    case kLastInsertId:
      if (Direct) return GetConnector()->GetProp(Prop, Value);
      return TCRConnection::GetProp(Prop, Value);
    case pcUseUnicode: Value = UseUnicode; return true;
    case pcAccessSystemDatabase: Value = SystemDatabase; return true;
    case pcAccessExtendedAnsiSQL: Value = ExtendedAnsiSQL; return true;
    case pcAccessExclusiveLock: Value = ExclusiveLock; return true;
    case pcAccessForceCreateDatabase: Value = ForceCreateDatabase; return true;
    case pcAccessDriverVersion: Value = int32_t(DriverVersion); return true;
    case pcAccessDirect: Value = Direct; return true;
    case pcAccessCharset: Value = int32_t(Charset); return true;
    case pcAccessCacheSize: Value = CacheSize; return true;
    case pcAccessCacheLifetime: Value = CacheLifetime; return true;
    case pcAccessPartialIndex: Value = int32_t(PartialIndex); return true;
    case pcAccessLockTimeout: Value = LockTimeout; return true;
    case pcAccessSoleProcess: Value = SoleProcess; return true;
    default: return TCRConnection::GetProp(Prop, Value);
  }
}

// ---------------------------------------------------------------------------
// Dialect, command and record set

bool TAccessSQLInfo::FirstCharNeedQuoting(char C, TIdentCase Case) const {
  // An identifier starting with a digit, such as 1st, is quoted in addition to the base rules.
  return (C >= '0' && C <= '9') || TSQLInfo::FirstCharNeedQuoting(C, Case);
}

TSQLInfoClass TAccessCommand::GetSQLInfoClass() const {
  return ClassRefOf<TAccessSQLInfo, TSQLInfo, const TSQLParserClass&>();
}

TSQLParserClass TAccessCommand::GetParserClass() const { return AccessParserClass(); }

TParamDescClass TAccessCommand::GetParamDescClass() const {
  return ClassRefOf<TAccessParamDesc, TParamDesc>();
}

TCRMapRulesClass TAccessCommand::GetMapRulesClass() const {
  return ClassRefOf<TAccessMapRules, TCRMapRules>();
}

// Always throws; the Direct mode's record sets come from the Jet connection's classes.
void TAccessRecordSet::CreateCommand() {
  throw EAssertionFailed("Assertion failed: the Direct mode uses the Jet record set");
}

}  // namespace ax
