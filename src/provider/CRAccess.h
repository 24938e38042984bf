// The provider framework: the abstract connection, transaction, alerter,
// command and record set that every provider extends, the numbered property
// protocol (SetProp / GetProp), parameter descriptors and marker positions,
// the SQL dialect object with its table and column scans, and the shared
// value object.
//
// Providers are chains of subclasses. Each layer overrides the virtual
// operations and the class-returning operations (GetCommandClass,
// GetRecordSetClass, ...) of the layer below. Objects are created in two
// phases (ax::New / TClassRef::Create): what a constructor would do with
// virtual calls happens in AfterConstruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRParser.h"
#include "core/CRTypes.h"
#include "crypto/CREncryption.h"
#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"
#include "rtl/Classes.h"
#include "rtl/Threads.h"
#include "rtl/Variant.h"

namespace ax {

class TCRConnection;
class TCRTransaction;
class TCRCommand;
class TCRRecordSet;
class TCRLoader;
class TCRMetaData;
class TCRConnectionPool;
class TCRIOHandler;
class THttpOptions;
class TProxyOptions;
class TSSLOptions;
class TSSHOptions;
class TSQLInfo;
class TParamDesc;
class TParamDescs;
class TCRTableInfo;
class TCRTablesInfo;

// ---------------------------------------------------------------------------
// Property codes of the framework (1 to 101). Providers add their own ranges.

constexpr int32_t pcUsername = 1;
constexpr int32_t pcPassword = 2;
constexpr int32_t pcServer = 3;
constexpr int32_t pcInFailover = 4;
constexpr int32_t pcAutoCommit = 5;
constexpr int32_t pcParamCheck = 7;
constexpr int32_t pcRowsAffected = 9;
constexpr int32_t pcUniDirectional = 10;
constexpr int32_t pcFetchRows = 11;
constexpr int32_t pcFetchAll = 12;
constexpr int32_t pcLongStrings = 14;
constexpr int32_t pcFlatBuffers = 15;
constexpr int32_t pcConvertEOL = 16;
constexpr int32_t pcIndexFieldNames = 17;
constexpr int32_t pcConnStoredFlag = 19;  // kept by the connection, read by nothing
constexpr int32_t pcSkipSQLParsing = 20;
constexpr int32_t pcQuoteNames = 21;
constexpr int32_t pcIsolationLevel = 22;
constexpr int32_t pcTransactionStoredFlag = 23;  // kept by the transaction, read by nothing
constexpr int32_t pcDatabase = 24;
constexpr int32_t pcConnIgnoredValue = 25;  // accepted and ignored
constexpr int32_t pcMaxStringSize = 26;
constexpr int32_t pcEnableBCD = 27;
constexpr int32_t pcEnableFMTBCD = 28;
constexpr int32_t pcCommandFixedTrue = 29;  // writes ignored; reads true
constexpr int32_t pcReadOnly = 30;
constexpr int32_t pcCommandStoredFlag = 31;  // kept by the command, read by nothing
constexpr int32_t pcCommandFixedFalse = 32;  // read only; false
constexpr int32_t pcFetchAllLocked = 33;  // while set, pcFetchAll cannot be switched on
constexpr int32_t pcDefaultSortType = 34;
constexpr int32_t pcLastInsertId = 35;
constexpr int32_t pcRecordSetStoredFlag = 37;  // kept by the record set, read by nothing
constexpr int32_t pcFieldDefaultValues = 38;  // columns of the updating table take their default values
constexpr int32_t pcFieldOrigins = 39;
constexpr int32_t pcCommandSecondFixedFalse = 40;  // read only; false
constexpr int32_t pcRecordSetIgnoredValue = 41;  // accepted and ignored
constexpr int32_t pcRecordSetStoredText = 42;  // kept by the record set, read by nothing
constexpr int32_t pcConnAssignedFlag = 47;  // kept and copied by Assign, read by nothing
constexpr int32_t pcCommandFixedTwo = 49;  // writes ignored; reads 2
constexpr int32_t pcHttpEnabled = 50;
constexpr int32_t pcHttpUrl = 51;
constexpr int32_t pcHttpUsername = 52;
constexpr int32_t pcHttpPassword = 53;
constexpr int32_t pcHttpToken = 54;
constexpr int32_t pcHttpAuthenticationType = 55;
constexpr int32_t pcHttpTrustServerCertificate = 56;
constexpr int32_t pcProxyHostname = 57;
constexpr int32_t pcProxyPort = 58;
constexpr int32_t pcProxyUsername = 59;
constexpr int32_t pcProxyPassword = 60;
constexpr int32_t pcProxySocksVersion = 61;
constexpr int32_t pcProxyResolveDNS = 62;
constexpr int32_t pcProxyUseSystemSettings = 63;
constexpr int32_t pcSSLEnabled = 64;
constexpr int32_t pcSSLCA = 65;
constexpr int32_t pcSSLCert = 66;
constexpr int32_t pcSSLKey = 67;
constexpr int32_t pcSSLCipher = 68;
constexpr int32_t pcSSLIgnoreServerCertificateValidity = 69;
constexpr int32_t pcSSLIgnoreServerCertificateConstraints = 70;
constexpr int32_t pcSSLTrustServerCertificate = 71;
constexpr int32_t pcSSLIgnoreServerCertificateInsecurity = 72;
constexpr int32_t pcSSLKeyPassword = 73;
constexpr int32_t pcSSHEnabled = 74;
constexpr int32_t pcSSHHostname = 75;
constexpr int32_t pcSSHPort = 76;
constexpr int32_t pcSSHUsername = 77;
constexpr int32_t pcSSHPassword = 78;
constexpr int32_t pcSSHClientKey = 79;
constexpr int32_t pcSSHServerKey = 80;
constexpr int32_t pcSSHPath = 81;
constexpr int32_t pcSSHClientKeyPassword = 82;
constexpr int32_t pcGenerateRefreshFields = 84;  // the update SQL generator produces refresh fields
constexpr int32_t pcRecordSetSecondStoredFlag = 85;  // kept by the record set, read by nothing
constexpr int32_t pcKeyFields = 86;
constexpr int32_t pcUpdatingTable = 87;
constexpr int32_t pcRecordSetSecondStoredText = 89;  // kept by the record set, read by nothing
constexpr int32_t pcRecordSetStoredFlagOn = 90;  // on by default; kept, read by nothing
constexpr int32_t pcRowsProcessed = 91;
constexpr int32_t pcIgnoredCount = 92;  // writes ignored; reads 0
constexpr int32_t pcUseUnicode = 93;
constexpr int32_t pcTrackChangedFields = 94;  // every record carries a changed-fields bit map
constexpr int32_t pcIgnoredFlag = 95;  // writes ignored; reads false
constexpr int32_t pcBatchIters = 96;
constexpr int32_t pcBatchOffset = 97;
constexpr int32_t pcClearValuesAfterRow = 98;  // the loader sets every parameter to Null after each row
constexpr int32_t pcTimeKind = 101;

// ---------------------------------------------------------------------------
// Messages

constexpr const char* SInternalError = "Internal error in %s.\r\nInvalid %s: %s";
constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";
constexpr const char* SOperationNotSupported = "Operation is not supported by the database";
constexpr const char* SNotAllowableBulkSQL =
    "The SQL statement is not allowable for a bulk operation";
constexpr const char* SInvalidBatchParamsCount = "Invalid batch parameters count";
constexpr const char* SInactiveTransaction = "Can't perform operation on inactive transaction";
constexpr const char* SActiveTransaction = "Can't perform operation on active transaction";
constexpr const char* SArrayIndexOutOfRange = "Array index out of range";
constexpr const char* SDataTypeCantBeEncrypted = "Data type can't be encrypted: %s";
constexpr const char* SListIndexOutOfBounds = "List index (%d) out of bounds";
constexpr const char* SRangeCheckError = "Range check error";

// The run time's range error (a row index outside a parameter's rows, an
// enumeration ordinal outside its type).
AX_EXCEPTION(ERangeError, Exception)

// Raises "Internal error in <Method>.\r\nInvalid Prop: <Prop>".
[[noreturn]] void RaiseInvalidProp(const char* Method, int32_t Prop);
// Raises "The <Method> function must be overriden".
[[noreturn]] void RaiseFunctionMustBeOverriden(const char* Method);
// Raises "The <Method> procedure must be overriden".
[[noreturn]] void RaiseProcedureMustBeOverriden(const char* Method);
// Raises "Operation is not supported by the database".
[[noreturn]] void RaiseOperationNotSupported();

// Converts a property value to an 8-bit enumeration ordinal, refusing an
// ordinal outside 0 .. MaxOrdinal with ERangeError.
uint8_t PropToOrdinal(const Variant& Value, int32_t MaxOrdinal);

// Stores a property of the HTTP, proxy or SSL options in its option object
// (only that one is used and must exist); false when Prop names none of them.
bool SetTransportOptionProp(THttpOptions* Http, TProxyOptions* Proxy, TSSLOptions* SSL,
                            int32_t Prop, const Variant& Value);

// ---------------------------------------------------------------------------
// Enumerations

enum TCRIsolationLevel : uint8_t {
  ilReadCommitted, ilReadUnCommitted, ilRepeatableRead, ilIsolated, ilSnapshot, ilCustom
};
enum TTimeKind : uint8_t { tkLocal, tkUTC };
// The operation during which a connection was lost.
enum TConnLostCause : uint8_t {
  clUnknown, clExecute, clOpen, clRefresh, clApply, clServiceQuery, clTransStart,
  clConnectionApply, clConnect
};
enum TParsedSQLType : uint8_t {
  qtUnparsed, qtUnknown, qtSelect, qtCursor, qtInsert, qtUpdate, qtDelete, qtInsertReturning,
  qtUpdateReturning, qtExecuteBlock, qtCreate, qtDrop, qtCallProc, qtSelectProc, qtSelectInto,
  qtDeleteReturning, qtInsertOnConflict, qtUpdateOrInsert, qtInsertOnConflictReturning,
  qtCopyIn, qtCopyOut, qtMerge
};
enum TCursorState : uint8_t {
  csInactive, csOpen, csParsed, csPrepared, csBound, csExecuteFetchAll, csExecuting,
  csExecuted, csFetching, csFetchingAll, csFetched
};
enum TCommandType : uint8_t { ctUnknown, ctStatement, ctCursor };
enum TParamDirection : uint8_t { pdUnknown, pdInput, pdOutput, pdInputOutput, pdResult };
enum TIdentCase : uint8_t { icUpper, icLower, icMixed, icMixedCaseSensitive };
enum TFieldOrigins : uint8_t { foNone, foField, foTableAndField, foTableAliasAndField };

// ---------------------------------------------------------------------------
// Class references ("the class of the object to create")

using TCRConnectionClass = TClassRef<TCRConnection>;
using TCRTransactionClass = TClassRef<TCRTransaction>;
using TCRCommandClass = TClassRef<TCRCommand>;
using TCRRecordSetClass = TClassRef<TCRRecordSet>;
using TCRLoaderClass = TClassRef<TCRLoader>;
using TCRMetaDataClass = TClassRef<TCRMetaData>;
// The data-type map rules of a provider (its own TCRMapRules descendant,
// which names the provider's converter manager).
using TCRMapRulesClass = TClassRef<TCRMapRules>;
using TSQLInfoClass = TClassRef<TSQLInfo, const TSQLParserClass&>;
using TParamDescClass = TClassRef<TParamDesc>;
using TCRTableInfoClass = TClassRef<TCRTableInfo, TCRTablesInfo*>;

// ---------------------------------------------------------------------------
// Unit routines

// From the 1-based position Pos scans to the next ";" or the end of Text;
// Item is the text between without characters of code 32 and below at both
// ends; Pos moves past the ";" (or to one past the end).
void ExtractNextItem(std::string& Item, const std::string& Text, int32_t& Pos);

// The dialect object of the base class without a lexer, shared by the
// update SQL generator when it has no command to ask. Valid between the
// Provider layer's start and stop.
TSQLInfo* SharedSQLInfo();
void InitCRAccess();
void DoneCRAccess();

// ---------------------------------------------------------------------------
// Errors and fail-over

// Raised by HandleError when the error handler asked for a re-execution
// after a successful reconnect; its message is one character of code 0.
class EFailOver : public Exception {
  AX_CLASS(EFailOver, Exception)
 public:
  explicit EFailOver(TConnLostCause Cause)
      : Exception(std::string(1, '\0')), ConnLostCause(Cause) {}
  TConnLostCause ConnLostCause = clUnknown;
};

// The connection's error handler: E, Fail, Reconnect, Reexecute,
// ReconnectAttempt, ConnLostCause.
using TErrorProc = TMethod<void(Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute,
                                int32_t ReconnectAttempt, TConnLostCause& ConnLostCause)>;
using TNotifyProc = TMethod<void()>;
using TAfterExecuteProc = TMethod<void(bool Result)>;

// A transaction's list of connections (not owned).
class TCRConnections : public TList {
  AX_CLASS(TCRConnections, TList)
 public:
  TCRConnection* GetItem(int32_t Index) const {
    return static_cast<TCRConnection*>(TList::Get(Index));
  }
  TCRConnection* operator[](int32_t Index) const { return GetItem(Index); }
};

// A connector base that no provider of the system extends.
class TCRConnector : public TObject {
  AX_CLASS(TCRConnector, TObject)
 public:
  explicit TCRConnector(TObject* AOwner = nullptr) : Owner(AOwner) {}
  // A new general exception carrying E's message (not raised).
  virtual std::unique_ptr<Exception> CloneException(const std::exception& E);
  virtual void GetServerName(std::string& Text) { Text.clear(); }
  TObject* Owner = nullptr;
};

// ---------------------------------------------------------------------------
// TCRConnection

class TCRConnection : public TObject {
  AX_CLASS(TCRConnection, TObject)
 public:
  TCRConnection();
  ~TCRConnection() override;
  TCRConnection(const TCRConnection&) = delete;
  TCRConnection& operator=(const TCRConnection&) = delete;

  // Creates the internal transaction, the option objects and the map rules.
  void AfterConstruction() override;

  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  virtual std::unique_ptr<TCRMapRules> CreateMapRules();
  virtual TCRCommandClass GetInternalCommandClass();
  virtual bool CanReuseCommand(TCRCommand* Command);
  virtual void InitInternalCommand(TCRCommand* Command);
  virtual bool CanReuseRecordSet(TCRRecordSet* RecordSet);
  virtual void InitInternalRecordSet(TCRRecordSet* RecordSet);
  virtual TCRCommandClass GetCommandClass();
  virtual TCRRecordSetClass GetRecordSetClass();
  virtual TCRTransactionClass GetTransactionClass();
  virtual TCRLoaderClass GetLoaderClass();
  virtual TCRMetaDataClass GetMetaDataClass();
  virtual TCRMapRulesClass GetMapRulesClass();
  [[noreturn]] virtual void RaiseNotSupported(int16_t Code, int32_t Arg);
  virtual void HandleError(Exception& E, bool& Fail);
  virtual void Connect(const std::string& ConnectString);
  virtual void Disconnect();
  virtual void Ping();
  virtual void Assign(TCRConnection& Source);
  virtual void AssignConnect(TCRConnection& Source);
  virtual TCRTransaction* GetInternalTransaction();
  virtual void SetIsolationLevel(TCRIsolationLevel Value);
  virtual void SetUsername(const std::string& Value);
  virtual void SetPassword(const std::string& Value);
  virtual void SetServer(const std::string& Value);
  virtual bool IsValid();
  virtual void ReturnToPool();
  // A connection waiting idle in a pool gives up what would hold others off
  // (such as a file's write lock); taken again, it gets it back, or reports
  // false when it can no longer be used as it stands (the pool then makes a
  // new one).
  virtual void ReleaseWhileIdle() {}
  virtual bool ReclaimFromIdle() { return true; }
  virtual std::string GetServerVersion();
  virtual std::string GetServerVersionFull();
  virtual std::string GetClientVersion();
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);

  TSQLInfo* GetSQLInfo();
  bool GetConnected() const noexcept { return Connected; }
  void SetConnected(bool Value);
  const std::string& GetUsername() const noexcept { return Username; }
  const std::string& GetPassword() const noexcept { return Password; }
  const std::string& GetServer() const noexcept { return Server; }

  // The cached internal command and record set. A taken object belongs to
  // the caller until it is given back; Release leaves the pointer null.
  std::unique_ptr<TCRCommand> GetInternalCommand();
  void ReleaseInternalCommand(std::unique_ptr<TCRCommand>& Command);
  std::unique_ptr<TCRRecordSet> GetInternalRecordSet();
  void ReleaseInternalRecordSet(std::unique_ptr<TCRRecordSet>& RecordSet);
  void ExecSQL(const std::string& SQL);
  // The open record set, or null when it holds no record (it is back in the
  // cache then); the caller gives a non-null result back.
  std::unique_ptr<TCRRecordSet> OpenRecordSet(const std::string& SQL);

  TCRMapRules* GetMapRules() const noexcept { return MapRules.get(); }
  THttpOptions* GetHttpOptions() const noexcept { return HttpOptions.get(); }
  TProxyOptions* GetProxyOptions() const noexcept { return ProxyOptions.get(); }
  TSSLOptions* GetSSLOptions() const noexcept { return SSLOptions.get(); }
  TSSHOptions* GetSSHOptions() const noexcept { return SSHOptions.get(); }

  TErrorProc OnError;
  TNotifyProc OnReconnectError;
  TNotifyProc OnReconnectSuccess;
  uint32_t ConnectTime = 0;
  bool Connected = false;
  bool NativeConnection = true;
  bool AutoCommit = false;
  bool ConvertEOL = false;
  bool Reusable = true;
  TCRConnectionPool* Pool = nullptr;
  int32_t PoolVersion = 0;
  TObject* Component = nullptr;
  TCRIsolationLevel IsolationLevel = ilReadCommitted;
  bool EnableBCD = false;
  bool EnableFMTBCD = false;
  TTimeKind TimeKind = tkLocal;
  bool InProcessError = false;
  bool Reconnected = false;
  TSortType DefaultSortType = stCaseSensitive;
  TCRIOHandler* IOHandler = nullptr;

 protected:
  std::string Username;
  std::string Password;
  std::string Server;
  bool ConnStoredFlag_ = false;
  bool ConnAssignedFlag_ = true;
  std::unique_ptr<TSQLInfo> SQLInfo;
  std::unique_ptr<TCRMapRules> MapRules;
  std::unique_ptr<TCRCommand> InternalCommand;
  std::unique_ptr<TCRRecordSet> InternalRecordSet;
  TCriticalSection Lock;
  std::unique_ptr<TCRTransaction> InternalTransaction;
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  std::unique_ptr<TSSHOptions> SSHOptions;
  std::unique_ptr<TSSLOptions> SSLOptions;
};

// ---------------------------------------------------------------------------
// TCRTransaction

class TCRTransaction : public TObject {
  AX_CLASS(TCRTransaction, TObject)
 public:
  TCRTransaction() = default;
  TCRTransaction(const TCRTransaction&) = delete;
  TCRTransaction& operator=(const TCRTransaction&) = delete;

  virtual bool AddConnection(TCRConnection* Connection);
  virtual bool RemoveConnection(TCRConnection* Connection);
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);
  virtual bool GetInTransaction();
  virtual bool GetActive() { return GetInTransaction(); }
  virtual void AssignConnect(TCRTransaction& Source);
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual void Savepoint(const std::string& Name);
  virtual void ReleaseSavepoint(const std::string& Name);
  virtual void RollbackToSavepoint(const std::string& Name);
  // Forgets the transaction without touching the engine.
  virtual void Reset() { Active = false; }

  void DoLock() { Lock_.Enter(); }
  void Unlock() { Lock_.Leave(); }
  TCriticalSection& GetLock() noexcept { return Lock_; }
  void CheckActive();
  void CheckInactive();
  TCRConnections& GetConnections() noexcept { return Connections; }

  bool Active = false;
  TCRIsolationLevel IsolationLevel = ilReadCommitted;
  bool NativeTransaction = true;

 protected:
  TCriticalSection Lock_;
  TCRConnections Connections;
  bool TransactionStoredFlag_ = false;
};

// ---------------------------------------------------------------------------
// TCRAlerter: the base of database event alerters; no provider extends it.

using TCRAlerterEventCallback = TMethod<void(const std::string& EventName,
                                             const std::string& Message)>;
using TCRAlerterErrorCallback = TMethod<void(Exception& E)>;

class TCRAlerter : public TObject {
  AX_CLASS(TCRAlerter, TObject)
 public:
  virtual void SetConnection(TCRConnection* Value) { Connection = Value; }
  virtual void SetTransaction(TCRTransaction* Value) { Transaction = Value; }
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);
  virtual void SendEvent(const std::string& EventName, const std::string& Message);
  virtual void Start();
  virtual void Stop();
  virtual bool IsActive() { return Active; }

  TCRConnection* Connection = nullptr;
  TCRTransaction* Transaction = nullptr;
  TStringList EventNames;
  bool Active = false;
};

}  // namespace ax

#include "provider/CRAccess.SQLInfo.h"
#include "provider/CRAccess.Params.h"
#include "provider/CRAccess.Command.h"
#include "provider/CRAccess.RecordSet.h"
#include "provider/CRAccess.Loader.h"
#include "provider/CRAccess.MetaData.h"
