// What the web clients stand on: the small HTTP text helpers (URL split,
// header lines, comma lists, challenge parameters, form encoding), the value
// objects they publish (protocol version, credentials, proxy), the secure
// connection -- a buffered, reference-counted byte stream over plain TCP or
// TLS -- and the process-wide pool that keeps idle connections for reuse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/CRTypes.h"
#include "provider/CRVio.h"
#include "rtl/Classes.h"
#include "rtl/Threads.h"
#include "security/base/ScVioTcp.h"
#include "security/tls/ScSSLClient.h"
#include "security/tls/ScSSLClientOptions.h"

namespace ax {

class Encoding;
class TScCancellationToken;

using TStringDynArray = std::vector<std::string>;

// ---------------------------------------------------------------------------
// HTTP text helpers. Names compare without regard to ASCII letter case;
// "trimmed" drops characters 0..32 at both ends.

class TScHttpParser {
 public:
  TScHttpParser() = delete;

  struct TUrlParts {
    std::string Protocol;    // the scheme with its colon ("http:")
    std::string User;
    std::string Password;
    std::string Host;        // without brackets' port; an IPv6 literal keeps its brackets
    std::string Port;        // with its leading ":" when present
    std::string Path;        // never empty, ends in "/" when a document was cut off
    std::string Document;
    std::string Parameters;  // with its leading ";"
    std::string Query;       // with its leading "?"
    std::string Fragment;    // with its leading "#"
  };
  static TUrlParts ParseURL(const std::string& URL);
  static void SplitHeader(const std::string& Header, std::string& Name, std::string& Value);
  static TStringDynArray SplitValues(const std::string& Text, char Delimiter);
  static bool ListContains(const std::string& Value, const std::string& List);
  static std::string ReplaceListValue(const std::string& List, const std::string& OldValue,
                                      const std::string& NewValue);
  static std::unique_ptr<TStrValueStringList> ParseParams(const std::string& Text);
  static std::string URLEncode(const std::string& Text, Encoding* Enc = nullptr);
  static std::string GetField(const std::string& Text, char Delimiter, int32_t Index);
  static int32_t GetFieldCount(const std::string& Text, char Delimiter);
};

// ---------------------------------------------------------------------------
// Value objects

class TScVersion : public TPersistent {
  AX_CLASS(TScVersion, TPersistent)
 public:
  TScVersion() = default;
  TScVersion(int32_t AMajor, int32_t AMinor, int32_t ABuild = -1, int32_t ARevision = -1)
      : Major(AMajor), Minor(AMinor), Build(ABuild), Revision(ARevision) {}

  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Build = -1;
  int32_t Revision = -1;

  bool IsEqual(const TScVersion& Other) const noexcept;
  std::string ToVersionString() const;
  // EConvertError "Invalid version format" for a text that is not two to
  // four dot-separated decimal numbers.
  void Parse(const std::string& Text);

 protected:
  void AssignTo(TPersistent* Dest) const override;
};

enum TScWebAuthenticationType : uint8_t { watBasic, watDigest, watBearerToken, watOther };

class TScNetworkCredential : public TPersistent {
  AX_CLASS(TScNetworkCredential, TPersistent)
 public:
  TScWebAuthenticationType AuthenticationType = watBasic;
  std::string Domain;
  std::string Password;
  std::string UserName;
  std::string Token;

 protected:
  // Copies everything but the token.
  void AssignTo(TPersistent* Dest) const override;
};

class TScWebProxy : public TPersistent {
  AX_CLASS(TScWebProxy, TPersistent)
 public:
  TScWebProxy();
  std::string Address;
  int32_t Port = 8080;
  TCRSocksVersion SocksVersion = svNoSocks;
  bool UseSystemSettings = false;
  // Set by the HTTP client: whether the transport took its proxy from the environment.
  bool SystemProxyUsed = false;
  TScNetworkCredential* Credentials() const noexcept { return Credentials_.get(); }
  void SetCredentials(const TScNetworkCredential* Value) { Credentials_->Assign(Value); }

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  std::unique_ptr<TScNetworkCredential> Credentials_;
};

// ---------------------------------------------------------------------------
// Secure connection

// How a connection is made, and the key under which idle connections are pooled.
class TScSecureConnectionParameters : public TPersistent {
  AX_CLASS(TScSecureConnectionParameters, TPersistent)
 public:
  TScSecureConnectionParameters();

  TProxyOptions* ProxyOptions() const noexcept { return ProxyOptions_.get(); }
  // The TLS settings of secure connections.
  TScSSLClientOptions* SSLOptions() const noexcept { return SSLOptions_.get(); }

  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  int32_t ConnectionLifeTime = 0;  // ms, 0 = unlimited
  std::string ConnectionGroupName;
  std::string UserAgent;
  std::string BindAddress;
  std::string HostName;
  int32_t Port = 0;
  // The server the connection talks to, as scheme "//" host ":" port. Through
  // an HTTP proxy HostName and Port name the proxy, and a tunnel leads to the
  // one server it was opened to: this keeps pooled tunnels apart.
  std::string TargetOrigin;
  TIPVersion IPVersion = ivIPv4;
  int32_t Timeout = 0;  // seconds
  bool IsSecure = false;
  bool AsyncReceive = true;

  // Whether two parameter sets may share pooled connections. Names of
  // groups and hosts compare without regard to case; credentials, proxy
  // user names and every TLS setting compare exactly, so a connection made
  // for one identity or one trust configuration never serves another.
  bool IsEqual(const TScSecureConnectionParameters& Other) const;

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  std::unique_ptr<TProxyOptions> ProxyOptions_;
  std::unique_ptr<TScSSLClientOptions> SSLOptions_;
};

class TScConnectionPool;

class TScSecureConnection : public TCRWebHandler {
  AX_CLASS(TScSecureConnection, TCRWebHandler)
 public:
  // Reference count 1; free with Release (TCRWebHandler).
  static TScSecureConnection* Create() { return new TScSecureConnection(); }

  void InitConnection(const TScSecureConnectionParameters& Parameters);
  // Takes ownership of an open transport.
  void InitConnectionOverVio(const TScSecureConnectionParameters& Parameters,
                             std::unique_ptr<TCRVio> AVio);
  void Connect(TScCancellationToken* Cancel = nullptr);
  // Switches TLS on over the open transport of a secure connection.
  void SetIsSecure(bool Value);
  bool GetIsSecure() const noexcept;
  // Ends the connection's use: back to its pool (which drops it as dead) or closed.
  void Release();
  // Stops traffic both ways at the socket, from any thread, without closing
  // it: a wait on the peer returns, the receiving thread meets the end of
  // the data, and the peer sees the connection end. Release closes it.
  void Interrupt();
  void Disconnect();
  void ReturnToPool();
  bool IsValid();
  void SetTimeout(int32_t Seconds);
  // No read of the connection starts at or after Deadline, and none waits
  // past it (to within the transport's whole-second time-out): a peer that
  // sends slowly, a byte at a time, cannot stretch a bounded exchange.
  // time_point::max() lifts the bound. A read waiting now, on another
  // thread, is held to the new deadline too.
  void SetReadDeadline(std::chrono::steady_clock::time_point Deadline);
  // No write of the connection waits for room longer than Ms since its
  // bytes last went out: one that stalls that long fails with a time-out
  // (and may have sent part of its bytes); one whose peer keeps taking bytes
  // goes on. 0 or less lifts the bound.
  void SetWriteStallLimit(int32_t Ms);
  void SetOnAsyncReceive(TMethod<void(TObject*)> Event);
  TMethod<void(TObject*)> GetAfterDisconnect();
  void SetAfterDisconnect(TMethod<void(TObject*)> Event);
  bool GetSystemProxyUsed() const;
  std::string GetLocalAddress();
  int32_t GetLocalPort();
  std::string GetRemoteAddress();
  int32_t GetRemotePort();

  // TCRWebHandler
  bool GetConnected() override;
  void RaiseLastError() override;
  bool WaitForData(int32_t Milliseconds) override;
  // Whether the TLS client or the transport holds a failure for
  // RaiseLastError to raise; without one a read that got nothing met the
  // end of the peer's data.
  bool HasReadFailure();
  // Whether the transport is gone (released here, or ended by the peer or
  // by a failure that its own reader met) and so will deliver nothing more:
  // what it received before may still wait to be read. A plain socket whose
  // peer ended its data stays connected until a read meets that end.
  bool TransportEnded();

  TCRVio* Vio() const noexcept { return Vio_.get(); }
  TScSSLClient* SSLClient() const noexcept { return SSLClient_.get(); }
  void SetDisableCloseSocketOnShutdownAlert(bool Value);
  TScSSLSessionInfo* GetSessionInfo();
  void SetSessionInfo(const TScSSLSessionInfo* Info);
  bool IsAlive() const noexcept { return IsAlive_; }
  bool IsReleased() const noexcept { return IsReleased_; }
  uint32_t LastUseTick() const noexcept { return LastUseTick_; }
  // Pool bookkeeping (set by the pool).
  TScConnectionPool* Pool = nullptr;
  int32_t PoolVersion = 0;
  // Set when the pool that handed this connection out went away while it
  // was out: the reference the pool held is then dropped by whoever gives
  // the connection back (ReturnToPool or Release), as the pool would have.
  std::atomic<bool> Orphaned{false};

 protected:
  TScSecureConnection() = default;
  ~TScSecureConnection() override;
  // Drops the reference an orphaned connection's pool held (see Orphaned).
  void DropOrphanedReference();
  void InternalWrite(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t InternalRead(TBytes& Buffer, int32_t Offset, int32_t Count) override;

 private:
  void CloseTransport();
  // Bounds the next wait on the peer by the read deadline: raises the
  // time-out once it has passed, else narrows the transport's time-out and
  // hands the deadline to the TLS session.
  void ApplyReadDeadline();
  // Withdraws the TLS client's socket from SetReadDeadline before the
  // client may drop it, and hands the one it has afterwards back with the
  // deadline set last.
  void WithdrawDeadlineSocket();
  void PublishDeadlineSocket();
  TCriticalSection Lock_;
  std::unique_ptr<TCRVio> Vio_;
  std::unique_ptr<TScSSLClient> SSLClient_;
  bool DisableCloseSocketOnShutdownAlert_ = false;
  // Set from any thread, read by the reading one.
  std::atomic<std::chrono::steady_clock::time_point> ReadDeadline_{std::chrono::steady_clock::time_point::max()};
  std::atomic<int32_t> WriteStallLimit_{0};
  // The TLS client's socket as other threads may reach it. A reconnect
  // frees the client's socket for a new one on the connection's own thread
  // while SetReadDeadline may come from another: that one reaches the
  // socket only through this copy, which the own thread clears before the
  // client may free it and sets again afterwards, both under DeadlineLock_.
  std::mutex DeadlineLock_;
  TCustomSecureConnection* DeadlineSocket_ = nullptr;
  bool IsSecure_ = false;
  uint32_t LastUseTick_ = 0;
  // Release and Disconnect may come from any thread (a pool's validation,
  // a handler ending the connection) while the owning thread connects, reads
  // or asks IsValid: both flags are read without Lock_, which only makes
  // their test-and-set in Release/Disconnect one step.
  std::atomic<bool> IsAlive_{false};
  std::atomic<bool> IsReleased_{false};
  TMethod<void(TObject*)> OnAsyncReceive_;
  TMethod<void(TObject*)> AfterDisconnect_;
};

// A counted reference to a secure connection: AddRef on copy, Release on drop.
class TScConnectionRef {
 public:
  TScConnectionRef() = default;
  // Adopts a reference the caller already holds.
  explicit TScConnectionRef(TScSecureConnection* C) noexcept : C_(C) {}
  TScConnectionRef(const TScConnectionRef& O) noexcept : C_(O.C_) { if (C_) C_->AddRef(); }
  // Moving hands the reference over: the source holds none afterwards.
  TScConnectionRef(TScConnectionRef&& O) noexcept : C_(std::exchange(O.C_, nullptr)) {}
  TScConnectionRef& operator=(TScConnectionRef&& O) {
    if (this != &O) {
      Reset();
      C_ = std::exchange(O.C_, nullptr);
    }
    return *this;
  }
  TScConnectionRef& operator=(const TScConnectionRef& O) {
    if (this != &O) {
      if (O.C_) O.C_->AddRef();
      Reset();
      C_ = O.C_;
    }
    return *this;
  }
  ~TScConnectionRef() { Reset(); }
  void Reset() {
    TScSecureConnection* C = C_;
    C_ = nullptr;
    if (C) C->TCRWebHandler::Release();
  }
  TScSecureConnection* Get() const noexcept { return C_; }
  TScSecureConnection* operator->() const noexcept { return C_; }
  explicit operator bool() const noexcept { return C_ != nullptr; }

 private:
  TScSecureConnection* C_ = nullptr;
};

// ---------------------------------------------------------------------------
// Pool

class TScConnectionPoolManager;

class TScConnectionPool : public TObject {
  AX_CLASS(TScConnectionPool, TObject)
 public:
  TScConnectionPool(TScConnectionPoolManager* Manager,
                    const TScSecureConnectionParameters& Parameters);
  ~TScConnectionPool() override;

  const TScSecureConnectionParameters& Parameters() const noexcept { return *Parameters_; }
  TScSecureConnection* InternalGetConnection();
  void PutConnection(TScSecureConnection* Connection);
  int32_t GetTotalConnections();
  int32_t IdleCount();
  void MarkForValidation() { ++ValidateVersion_; }
  // One sweep: closes stale, aged and part of the surplus idle connections.
  void Validate();

  TCriticalSection PoolLock;
  int32_t PendingTakers = 0;

 private:
  bool CheckLifeTime(TScSecureConnection* C) const;
  bool ValidateConnection(TScSecureConnection* C);
  void FreeConnection(TScSecureConnection* C, bool KeepCount);
  bool TakeFromRing(TScSecureConnection*& C, int32_t& Stamp, bool InUseCondition);
  void PutToRing(TScSecureConnection* C, int32_t Stamp);

  TScConnectionPoolManager* Manager_;
  std::unique_ptr<TScSecureConnectionParameters> Parameters_;
  std::vector<TScSecureConnection*> Ring_;
  std::vector<int32_t> Versions_;
  int32_t IdleCount_ = 0;
  int32_t ReadPos_ = 0;
  int32_t WritePos_ = 0;
  int32_t ReturnCounter_ = 0;
  int32_t History_[8] = {};
  int32_t Surplus_ = 0;
  std::atomic<int32_t> ValidateVersion_{0};
  TEvent Event_{true, true};
  TCriticalSection RingLock_, InUseLock_, VersionLock_;
  int32_t InUse_ = 0;
  std::vector<TScSecureConnection*> HandedOut_;  // guarded by InUseLock_
};

class TScValidateThread;

class TScConnectionPoolManager : public TObject {
  AX_CLASS(TScConnectionPoolManager, TObject)
 public:
  TScConnectionPoolManager();
  ~TScConnectionPoolManager() override;

  // A connection for Parameters: an idle pooled one, or a new one
  // initialised but not connected (check IsAlive, then Connect).
  static TScSecureConnection* GetConnection(const TScSecureConnectionParameters& Parameters);
  // Drops every pool that no taker is using.
  static void Clear();
  // Runs one sweep of every pool now (what the validation thread does every 30 s).
  static void SweepNow();
  // The number of pools and the idle connections of the pool for Parameters (-1: none).
  static int32_t PoolCount();
  static int32_t IdleCountFor(const TScSecureConnectionParameters& Parameters);
  // Milliseconds a taker waits when every connection is in use (-1: no limit).
  static void SetPoolWaitTimeout(int32_t Ms);
  static int32_t PoolWaitTimeout();

  TCriticalSection Lock;
  std::vector<std::unique_ptr<TScConnectionPool>> Pools;
  void Sweep();

 private:
  TScConnectionPool* FindOrCreatePool(const TScSecureConnectionParameters& Parameters);
  void WaitForPools();
  std::unique_ptr<TScValidateThread> ValidateThread_;
};

// Whether two TLS option sets configure a connection the same way. Options
// with a certificate check of the caller's own never compare equal: such a
// connection serves only the caller that made it.
bool SameSSLClientOptions(const TScSSLClientOptions& A, const TScSSLClientOptions& B);

// Whether the process-wide pool manager list exists (between start and stop).
bool PoolManagerExists() noexcept;

// Unit start and stop: the pool manager's lock; the stop frees the manager.
void InitSecureConnectionPool();
void DoneSecureConnectionPool();

}  // namespace ax
