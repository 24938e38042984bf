// TCRConnection: properties, the class factory, the cache of the internal
// command and record set, and the error and fail-over loop.
#include <mutex>

#include "provider/CRAccess.h"
#include "provider/CRVio.h"
#include "rtl/SysUtils.h"

#include "provider/CRConnectionPool.h"

namespace ax {

TCRConnection::TCRConnection() = default;

// Setup that needs the provider's class factory runs here rather than in the constructor, where
// virtual calls like GetTransactionClass would not reach the derived class. The internal
// transaction is created and bound to this connection. MapRules may end up null.
void TCRConnection::AfterConstruction() {
  TObject::AfterConstruction();
  Connected = false;
  NativeConnection = true;
  Reusable = true;
  InternalTransaction = GetTransactionClass().Create();
  InternalTransaction->AddConnection(this);
  ConnAssignedFlag_ = true;
  TimeKind = tkLocal;
  SSLOptions = std::make_unique<TSSLOptions>();
  SSHOptions = std::make_unique<TSSHOptions>();
  IOHandler = nullptr;
  HttpOptions = std::make_unique<THttpOptions>();
  ProxyOptions = std::make_unique<TProxyOptions>();
  MapRules = CreateMapRules();
}

// A provider disconnects in its own destructor: the virtual Disconnect of a
// derived class cannot be reached from here.
TCRConnection::~TCRConnection() {
  // A pooled connection freed instead of returned leaves its pool's list of
  // connections in use, which would otherwise keep pointing at it.
  if (Pool) Pool->ForgetConnection(this);
  InternalTransaction.reset();
  SQLInfo.reset();
  SSLOptions.reset();
  SSHOptions.reset();
  HttpOptions.reset();
  ProxyOptions.reset();
  MapRules.reset();
  InternalCommand.reset();
  InternalRecordSet.reset();
}

// A throwaway command of the provider's class answers which info and parser classes to use; it is
// destroyed on return.
std::unique_ptr<TSQLInfo> TCRConnection::CreateSQLInfo() {
  TCRCommandClass CommandClass = GetCommandClass();
  std::unique_ptr<TCRCommand> Probe = CommandClass.Create();
  TSQLInfoClass InfoClass = Probe->GetSQLInfoClass();
  TSQLParserClass ParserClass = Probe->GetParserClass();
  return InfoClass.Create(ParserClass);
}

std::unique_ptr<TCRMapRules> TCRConnection::CreateMapRules() {
  TCRMapRulesClass C = GetMapRulesClass();
  // A provider whose map-rules class is empty gets no rules, and MapRules stays null.
  if (!C) return nullptr;
  return C.Create();
}

// A provider may give internal commands their own class; the base uses the ordinary command class.
TCRCommandClass TCRConnection::GetInternalCommandClass() { return GetCommandClass(); }

// The base always reuses a cached command; an override returning false makes GetInternalCommand
// build a fresh one.
bool TCRConnection::CanReuseCommand(TCRCommand*) { return true; }

void TCRConnection::InitInternalCommand(TCRCommand*) {}

bool TCRConnection::CanReuseRecordSet(TCRRecordSet*) { return true; }

// Every newly built internal record set gets these settings before use.
void TCRConnection::InitInternalRecordSet(TCRRecordSet* RecordSet) {
  RecordSet->SetProp(pcFlatBuffers, false);
  RecordSet->SetProp(pcLongStrings, true);
  RecordSet->SetProp(pcFetchAll, true);
}

TCRCommandClass TCRConnection::GetCommandClass() { AbstractError(); }
TCRRecordSetClass TCRConnection::GetRecordSetClass() { AbstractError(); }
TCRTransactionClass TCRConnection::GetTransactionClass() { AbstractError(); }
TCRLoaderClass TCRConnection::GetLoaderClass() { AbstractError(); }
TCRMetaDataClass TCRConnection::GetMetaDataClass() { AbstractError(); }

// The rules collection of the type conversion layer is not there yet.
TCRMapRulesClass TCRConnection::GetMapRulesClass() {
  return ClassRefOf<TCRMapRules, TCRMapRules>();
}

void TCRConnection::RaiseNotSupported(int16_t, int32_t) { RaiseOperationNotSupported(); }

// Runs OnError, then tries to reconnect for as long as OnError asks. On the first pass Reconnect
// defaults to false and on later passes to true. Attempt counts the reconnect tries.
// InProcessError makes nested calls, from inside OnError or the reconnect, return at once. Without
// OnError the first pass ends the loop and nothing is done.
void TCRConnection::HandleError(Exception& E, bool& Fail) {
  int32_t Attempt = 0;
  while (!InProcessError) {
    bool Reconnect = Attempt > 0;
    bool Reexecute = false;
    TConnLostCause Cause = clUnknown;
    // An exception from OnError clears the guard and propagates.
    if (OnError) {
      InProcessError = true;
      try {
        OnError(E, Fail, Reconnect, Reexecute, Attempt, Cause);
      } catch (...) {
        InProcessError = false;
        throw;
      }
      InProcessError = false;
    }
    // Reconnected is cleared before each try, and the guard is held over the disconnect and
    // connect.
    if (Reconnect) {
      Reconnected = false;
      InProcessError = true;
      // Only the first try disconnects, with pcInFailover set to 1 for the duration and restored
      // after. Errors from the disconnect are swallowed.
      if (Attempt == 0) {
        try {
          Variant Saved;
          GetProp(pcInFailover, Saved);
          SetProp(pcInFailover, int32_t(1));
          try {
            Disconnect();
          } catch (...) {
            SetProp(pcInFailover, Saved);
            throw;
          }
          SetProp(pcInFailover, Saved);
        } catch (...) {
        }
      }
      // A failed connect is swallowed: Reconnected stays false, and the next pass asks OnError
      // again with Attempt one higher.
      try {
        Connect("");
        if (OnReconnectSuccess) OnReconnectSuccess();
        Reconnected = true;
      } catch (...) {
      }
      InProcessError = false;
      // If OnError asked for a rerun, EFailOver carrying the cause leaves this method after a
      // successful reconnect.
      if (Reconnected && Reexecute) throw EFailOver(Cause);
      ++Attempt;
    }
    // This path runs when reconnecting is given up after failed tries. OnReconnectError runs with
    // Connected briefly true, and its errors are swallowed. Trace: OnError asks to reconnect on
    // pass 0 and Connect fails. On pass 1 OnError declines, so this runs and the loop ends.
    if (!Reconnect && Attempt > 0 && !Reconnected && OnReconnectError) {
      InProcessError = true;
      Connected = true;
      try {
        OnReconnectError();
      } catch (...) {
      }
      Connected = false;
      InProcessError = false;
    }
    if (!Reconnect || Reconnected) break;
  }
}

// Records when the connection was made and marks it reusable; the base opens nothing.
void TCRConnection::Connect(const std::string&) {
  ConnectTime = GetTickCount();
  Reusable = true;
}

void TCRConnection::Disconnect() { AbstractError(); }
void TCRConnection::Ping() { AbstractError(); }

// Copies settings only, not the connection state; the transport options copy through their own
// Assign.
void TCRConnection::Assign(TCRConnection& Source) {
  Server = Source.Server;
  Username = Source.Username;
  Password = Source.Password;
  EnableBCD = Source.EnableBCD;
  EnableFMTBCD = Source.EnableFMTBCD;
  ConnAssignedFlag_ = Source.ConnAssignedFlag_;
  TimeKind = Source.TimeKind;
  OnError = Source.OnError;
  IOHandler = Source.IOHandler;
  HttpOptions->Assign(Source.HttpOptions.get());
  ProxyOptions->Assign(Source.ProxyOptions.get());
  SSHOptions->Assign(Source.SSHOptions.get());
  SSLOptions->Assign(Source.SSLOptions.get());
}

void TCRConnection::AssignConnect(TCRConnection&) { AbstractError(); }

TCRTransaction* TCRConnection::GetInternalTransaction() { return InternalTransaction.get(); }

void TCRConnection::SetIsolationLevel(TCRIsolationLevel Value) { IsolationLevel = Value; }
void TCRConnection::SetUsername(const std::string& Value) { Username = Value; }
void TCRConnection::SetPassword(const std::string& Value) { Password = Value; }
void TCRConnection::SetServer(const std::string& Value) { Server = Value; }

bool TCRConnection::IsValid() { AbstractError(); }

void TCRConnection::ReturnToPool() {
  // Only pooled connections are returned.
  if (!Pool) throw EAssertionFailed("Assertion failed: the connection has no pool");
  // The connection drops its last user's error handler and component before the pool holds it.
  OnError = TErrorProc();
  Component = nullptr;
  // Once the pool holds the connection its validation thread may free it:
  // read what is still needed before handing it over.
  auto* Handler = IOHandler;
  // The IO handler client is registered only when PutConnection returns true.
  if (Pool->PutConnection(this) && Handler) TCRIOHandlerUtils::RegisterClient(Handler, this);
}

std::string TCRConnection::GetServerVersion() { AbstractError(); }
std::string TCRConnection::GetServerVersionFull() { AbstractError(); }
std::string TCRConnection::GetClientVersion() { AbstractError(); }

// Returns false for a property it does not know, so the caller can raise. All three option objects
// are dereferenced and must be non-null.
bool SetTransportOptionProp(THttpOptions* Http, TProxyOptions* Proxy, TSSLOptions* SSL,
                            int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcHttpEnabled: Http->Enabled = Value.AsBoolean(); break;
    case pcHttpUrl: Http->Url = Value.AsString(); break;
    case pcHttpUsername: Http->Username = Value.AsString(); break;
    case pcHttpPassword: Http->Password = Value.AsString(); break;
    case pcHttpToken: Http->Token = Value.AsString(); break;
    case pcHttpAuthenticationType:
      Http->AuthenticationType =
          THttpAuthenticationType(PropToOrdinal(Value, atBearerToken));
      break;
    case pcHttpTrustServerCertificate:
      Http->TrustServerCertificate = Value.AsBoolean();
      break;
    case pcProxyHostname: Proxy->Hostname = Value.AsString(); break;
    case pcProxyPort: Proxy->Port = Value.AsInteger(); break;
    case pcProxyUsername: Proxy->Username = Value.AsString(); break;
    case pcProxyPassword: Proxy->Password = Value.AsString(); break;
    case pcProxySocksVersion:
      Proxy->SocksVersion = TCRSocksVersion(PropToOrdinal(Value, svSocks5));
      break;
    case pcProxyResolveDNS: Proxy->ResolveDNS = Value.AsBoolean(); break;
    case pcProxyUseSystemSettings: Proxy->UseSystemSettings = Value.AsBoolean(); break;
    case pcSSLEnabled: SSL->Enabled = Value.AsBoolean(); break;
    case pcSSLCA: SSL->CA = Value.AsString(); break;
    case pcSSLCert: SSL->Cert = Value.AsString(); break;
    case pcSSLKey: SSL->Key = Value.AsString(); break;
    case pcSSLCipher: SSL->Cipher = Value.AsString(); break;
    case pcSSLIgnoreServerCertificateValidity:
      SSL->IgnoreServerCertificateValidity = Value.AsBoolean();
      break;
    case pcSSLIgnoreServerCertificateConstraints:
      SSL->IgnoreServerCertificateConstraints = Value.AsBoolean();
      break;
    case pcSSLTrustServerCertificate:
      SSL->TrustServerCertificate = Value.AsBoolean();
      break;
    case pcSSLIgnoreServerCertificateInsecurity:
      SSL->IgnoreServerCertificateInsecurity = Value.AsBoolean();
      break;
    case pcSSLKeyPassword: SSL->KeyPassword = Value.AsString(); break;
    default:
      return false;
  }
  return true;
}

bool TCRConnection::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcUsername: SetUsername(Value.AsString()); break;
    case pcPassword: SetPassword(Value.AsString()); break;
    case pcServer: SetServer(Value.AsString()); break;
    // pcInFailover and pcDatabase are accepted and ignored here; GetProp answers 0 for
    // pcInFailover.
    case pcInFailover: break;
    case pcAutoCommit: AutoCommit = Value.AsBoolean(); break;
    case pcConvertEOL: ConvertEOL = Value.AsBoolean(); break;
    case pcConnStoredFlag: ConnStoredFlag_ = Value.AsBoolean(); break;
    case pcIsolationLevel:
      SetIsolationLevel(TCRIsolationLevel(PropToOrdinal(Value, ilCustom)));
      break;
    case pcDatabase: break;
    case pcConnIgnoredValue: break;
    case pcEnableBCD: EnableBCD = Value.AsBoolean(); break;
    case pcEnableFMTBCD: EnableFMTBCD = Value.AsBoolean(); break;
    case pcDefaultSortType: DefaultSortType = TSortType(PropToOrdinal(Value, stBinary)); break;
    case pcConnAssignedFlag: ConnAssignedFlag_ = Value.AsBoolean(); break;
    case pcSSHEnabled: SSHOptions->Enabled = Value.AsBoolean(); break;
    case pcSSHHostname: SSHOptions->Hostname = Value.AsString(); break;
    case pcSSHPort: SSHOptions->Port = Value.AsInteger(); break;
    case pcSSHUsername: SSHOptions->Username = Value.AsString(); break;
    case pcSSHPassword: SSHOptions->Password = Value.AsString(); break;
    case pcSSHClientKey: SSHOptions->ClientKey = Value.AsString(); break;
    case pcSSHServerKey: SSHOptions->ServerKey = Value.AsString(); break;
    case pcSSHPath: SSHOptions->Path = Value.AsString(); break;
    case pcSSHClientKeyPassword: SSHOptions->ClientKeyPassword = Value.AsString(); break;
    case pcTimeKind: TimeKind = TTimeKind(PropToOrdinal(Value, tkUTC)); break;
    default:
      // Transport properties are tried last; a property neither switch knows raises.
      if (!SetTransportOptionProp(HttpOptions.get(), ProxyOptions.get(), SSLOptions.get(), Prop,
                                  Value))
        RaiseInvalidProp("TCRConnection.SetProp", Prop);
  }
  return true;
}

bool TCRConnection::GetProp(int32_t Prop, Variant& Value) {
  Value.Clear();
  switch (Prop) {
    case pcUsername: Value = GetUsername(); break;
    case pcPassword: Value = GetPassword(); break;
    case pcServer: Value = GetServer(); break;
    case pcInFailover: Value = int32_t(0); break;
    case pcAutoCommit: Value = AutoCommit; break;
    case pcIsolationLevel: Value = int32_t(IsolationLevel); break;
    // pcMaxStringSize and pcLastInsertId always read 0 in the base.
    case pcMaxStringSize: Value = int32_t(0); break;
    case pcLastInsertId: Value = int32_t(0); break;
    case pcConnAssignedFlag: Value = ConnAssignedFlag_; break;
    case pcHttpEnabled: Value = HttpOptions->Enabled; break;
    case pcHttpUrl: Value = HttpOptions->Url; break;
    case pcHttpUsername: Value = HttpOptions->Username; break;
    case pcHttpPassword: Value = HttpOptions->Password; break;
    case pcHttpToken: Value = HttpOptions->Token; break;
    case pcHttpAuthenticationType: Value = int32_t(HttpOptions->AuthenticationType); break;
    case pcHttpTrustServerCertificate: Value = HttpOptions->TrustServerCertificate; break;
    case pcProxyHostname: Value = ProxyOptions->Hostname; break;
    case pcProxyPort: Value = ProxyOptions->Port; break;
    case pcProxyUsername: Value = ProxyOptions->Username; break;
    case pcProxyPassword: Value = ProxyOptions->Password; break;
    case pcProxySocksVersion: Value = int32_t(ProxyOptions->SocksVersion); break;
    case pcProxyResolveDNS: Value = ProxyOptions->ResolveDNS; break;
    case pcProxyUseSystemSettings: Value = ProxyOptions->UseSystemSettings; break;
    case pcSSLEnabled: Value = SSLOptions->Enabled; break;
    case pcSSLCA: Value = SSLOptions->CA; break;
    case pcSSLCert: Value = SSLOptions->Cert; break;
    case pcSSLKey: Value = SSLOptions->Key; break;
    case pcSSLCipher: Value = SSLOptions->Cipher; break;
    case pcSSLIgnoreServerCertificateValidity:
      Value = SSLOptions->IgnoreServerCertificateValidity;
      break;
    case pcSSLIgnoreServerCertificateConstraints:
      Value = SSLOptions->IgnoreServerCertificateConstraints;
      break;
    case pcSSLTrustServerCertificate: Value = SSLOptions->TrustServerCertificate; break;
    case pcSSLIgnoreServerCertificateInsecurity:
      Value = SSLOptions->IgnoreServerCertificateInsecurity;
      break;
    case pcSSLKeyPassword: Value = SSLOptions->KeyPassword; break;
    case pcSSHEnabled: Value = SSHOptions->Enabled; break;
    case pcSSHHostname: Value = SSHOptions->Hostname; break;
    case pcSSHPort: Value = SSHOptions->Port; break;
    case pcSSHUsername: Value = SSHOptions->Username; break;
    case pcSSHPassword: Value = SSHOptions->Password; break;
    case pcSSHClientKey: Value = SSHOptions->ClientKey; break;
    case pcSSHServerKey: Value = SSHOptions->ServerKey; break;
    case pcSSHPath: Value = SSHOptions->Path; break;
    case pcSSHClientKeyPassword: Value = SSHOptions->ClientKeyPassword; break;
    case pcTimeKind: Value = int32_t(TimeKind); break;
    default:
      RaiseInvalidProp("TCRConnection.GetProp", Prop);
  }
  return true;
}

// Built once on first use. Commands of this connection use it in place of their own.
TSQLInfo* TCRConnection::GetSQLInfo() {
  if (!SQLInfo) SQLInfo = CreateSQLInfo();
  return SQLInfo.get();
}

void TCRConnection::SetConnected(bool Value) {
  if (Value)
    Connect("");
  else
    Disconnect();
}

// ---------------------------------------------------------------------------
// The internal command and record set

std::unique_ptr<TCRCommand> TCRConnection::GetInternalCommand() {
  // One cached command is handed out by moving it, so two callers never hold the same one. The
  // lock guards only the cache slot. A cached command the provider rejects is destroyed and a new
  // one built.
  std::lock_guard<TCriticalSection> G(Lock);
  if (InternalCommand) {
    if (CanReuseCommand(InternalCommand.get())) return std::move(InternalCommand);
    InternalCommand.reset();
  }
  std::unique_ptr<TCRCommand> Result = GetInternalCommandClass().Create();
  // A new command is bound to this connection and its component, then InitInternalCommand adjusts
  // it.
  Result->SetConnection(this);
  Result->Component = Component;
  InitInternalCommand(Result.get());
  return Result;
}

// The returned command fills an empty slot, or is destroyed when another is cached already. Either
// way Command ends up null.
void TCRConnection::ReleaseInternalCommand(std::unique_ptr<TCRCommand>& Command) {
  if (!Command) return;
  std::lock_guard<TCriticalSection> G(Lock);
  if (InternalCommand)
    Command.reset();
  else
    InternalCommand = std::move(Command);
}

std::unique_ptr<TCRRecordSet> TCRConnection::GetInternalRecordSet() {
  std::lock_guard<TCriticalSection> G(Lock);
  // Same hand-over scheme as the internal command, with its own cache slot.
  if (InternalRecordSet) {
    if (CanReuseRecordSet(InternalRecordSet.get())) return std::move(InternalRecordSet);
    InternalRecordSet.reset();
  }
  std::unique_ptr<TCRRecordSet> Result = GetRecordSetClass().Create();
  Result->SetConnection(this);
  // Only a newly built record set gets the InitInternalRecordSet settings; a reused one is not set
  // up again.
  InitInternalRecordSet(Result.get());
  return Result;
}

void TCRConnection::ReleaseInternalRecordSet(std::unique_ptr<TCRRecordSet>& RecordSet) {
  if (!RecordSet) return;
  // Close runs outside the lock. A record set whose Close fails is destroyed, not cached, and the
  // error propagates.
  try {
    RecordSet->Close();
  } catch (...) {
    RecordSet.reset();
    throw;
  }
  std::lock_guard<TCriticalSection> G(Lock);
  if (InternalRecordSet)
    RecordSet.reset();
  else
    InternalRecordSet = std::move(RecordSet);
}

// The command goes back to the cache on both paths.
void TCRConnection::ExecSQL(const std::string& SQL) {
  std::unique_ptr<TCRCommand> Command = GetInternalCommand();
  try {
    Command->SetSQL(SQL);
    Command->Execute();
  } catch (...) {
    ReleaseInternalCommand(Command);
    throw;
  }
  ReleaseInternalCommand(Command);
}

std::unique_ptr<TCRRecordSet> TCRConnection::OpenRecordSet(const std::string& SQL) {
  std::unique_ptr<TCRRecordSet> RecordSet = GetInternalRecordSet();
  try {
    RecordSet->SetSQL(SQL);
    RecordSet->Open();
    // An empty result goes back to the cache and nullptr is returned; otherwise the caller owns
    // the open record set. On error it is destroyed, not cached.
    if (RecordSet->GetRecordCount() == 0) {
      ReleaseInternalRecordSet(RecordSet);
      return nullptr;
    }
  } catch (...) {
    RecordSet.reset();
    throw;
  }
  return RecordSet;
}

}  // namespace ax
