// Connection pooling: pools of open provider connections keyed by equal
// connection parameters, the managers that keep the pools of one kind of
// provider (each with a validation thread that sweeps its pools), and the
// process-wide list of managers.
//
// Ownership: a connection handed out by GetConnection belongs to the taker
// until it goes back through TCRConnection::ReturnToPool, which hands it to
// PutConnection; from then on the pool owns it (kept idle, or freed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "provider/CRAccess.h"
#include "provider/CRVio.h"
#include "rtl/Classes.h"
#include "rtl/Threads.h"

namespace ax {

class TCRConnectionPool;
class TCRConnectionPoolManager;

// ---------------------------------------------------------------------------
// Parameters: the key and the limits of a pool.

class TCRConnectionParameters : public TPersistent {
  AX_CLASS(TCRConnectionParameters, TPersistent)
 public:
  TCRConnectionParameters() = default;
  TCRConnectionParameters(const TCRConnectionParameters&) = delete;
  TCRConnectionParameters& operator=(const TCRConnectionParameters&) = delete;

  // Makes the SSL, HTTP and proxy option objects (those still missing).
  void CreateOptions();

  virtual void LoginToString(std::string& Text) const;
  virtual void PoolSettingsToString(std::string& Text) const;
  // The virtual constructor: a new, default object of this object's class.
  virtual std::unique_ptr<TCRConnectionParameters> Create() const;
  virtual bool Equals(const TCRConnectionParameters* Other) const;
  // Sets an option field (codes 50-63, 65-68, 73); the option objects are
  // made when they are still missing.
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual void AsString(std::string& Text) const;

  std::unique_ptr<TSSLOptions> SSLOptions;
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  int32_t PoolId = 0;
  std::string ConnectionString;
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  std::string Username;
  std::string Server;
  std::string Password;
  // Milliseconds; 0 means unlimited.
  uint32_t ConnectionLifeTime = 0;
  bool Validate = false;
  TCRIOHandler* IOHandler = nullptr;
  // Filled by the overflow manager on every take; not part of the key. A
  // taker that makes its own connection joins it to the pool with
  // OverflowPool->AdoptConnection(Connection, OverflowPoolVersion).
  TCRConnectionPool* OverflowPool = nullptr;
  int32_t OverflowPoolVersion = 0;

 protected:
  void AssignTo(TPersistent* Dest) const override;
};

// ---------------------------------------------------------------------------
// Pools

class TCRConnectionPool : public TObject {
  AX_CLASS(TCRConnectionPool, TObject)
 public:
  // The pool keeps its own copy of Parameters, of the same class.
  TCRConnectionPool(TCRConnectionPoolManager* AManager, const TCRConnectionParameters& AParameters);
  TCRConnectionPool(const TCRConnectionPool&) = delete;
  TCRConnectionPool& operator=(const TCRConnectionPool&) = delete;
  ~TCRConnectionPool() override;

  // Takes the connection back; true when the pool keeps it idle. After a
  // false result the connection no longer exists.
  bool PutConnection(TCRConnection* Connection);
  // Stamps a connection that the taker made itself (after a take from an
  // overflow pool that handed none out: Parameters.OverflowPool and
  // OverflowPoolVersion) with this pool and Version, and tracks it like one
  // the pool handed out: freeing the pool first clears its Pool.
  void AdoptConnection(TCRConnection* Connection, int32_t Version);
  // Stops tracking a connection that leaves the pool without going back to
  // it (freed instead of returned, or let go by its taker), so that the pool
  // never reaches it; the place it held in use is given back, once.
  void ForgetConnection(TCRConnection* Connection);

  virtual void Validate() {}
  virtual void Clear() {}
  virtual void Invalidate() {}
  virtual int32_t GetTotalConnections();
  // Under the pool's own lock; null when the pool makes no connection.
  virtual std::unique_ptr<TCRConnection> InternalGetConnection() = 0;
  virtual void MarkForValidation() {}

  TCRConnectionPoolManager* Manager = nullptr;
  std::unique_ptr<TCRConnectionParameters> Parameters;
  TCriticalSection Lock;
  int32_t PendingTakers = 0;
  bool Overflow = false;
  int32_t InUse = 0;

 protected:
  // Adopts Connection: keeps it idle (true) or frees it (false).
  virtual bool InternalPutConnection(std::unique_ptr<TCRConnection> Connection) = 0;
  // Gives back the place in use of a connection that left without a return.
  virtual void ReleaseInUse() {}
  // The connections handed out and not yet returned, each holding one place
  // in use; on the pool's destruction they lose their pool, so that a late
  // return fails cleanly instead of reaching a freed pool. Guarded by
  // HandedLock_. Untracking answers whether the connection was tracked.
  void TrackHandedOut(TCRConnection* Connection);
  bool UntrackHandedOut(TCRConnection* Connection);
  TCriticalSection HandedLock_;
  std::vector<TCRConnection*> HandedOut_;
};

class TCRLocalConnectionPool : public TCRConnectionPool {
  AX_CLASS(TCRLocalConnectionPool, TCRConnectionPool)
 public:
  TCRLocalConnectionPool(TCRConnectionPoolManager* AManager,
                         const TCRConnectionParameters& AParameters);
  ~TCRLocalConnectionPool() override;

  void Validate() override;
  void Clear() override;
  void Invalidate() override;
  int32_t GetTotalConnections() override;
  std::unique_ptr<TCRConnection> InternalGetConnection() override;
  void MarkForValidation() override;

  virtual TCRConnectionClass GetConnectorClass();
  virtual std::unique_ptr<TCRConnection> CreateNewConnection();
  virtual void InitNewConnection(std::unique_ptr<TCRConnection>& Connection);
  virtual void SetupConnection(TCRConnection* Connection);
  virtual void SetConnectionProps(TCRConnection* Connection);
  virtual void PutToRing(std::unique_ptr<TCRConnection> Connection, int32_t Version);

  // State, readable for inspection.
  int32_t GetIdle();
  int32_t GetPutCounter();
  int32_t GetSurplus() const noexcept { return Surplus_; }
  int32_t ValidateVersion = 0;
  int32_t InvalidateVersion = 0;

 protected:
  bool InternalPutConnection(std::unique_ptr<TCRConnection> Connection) override;
  void ReleaseInUse() override { DecUsed(); }
  bool CheckLifeTime(const TCRConnection* Connection) const;
  // Validates a connection (IsValid; a failure counts as invalid) and
  // stamps it with ValidateVersion.
  bool ValidateConnection(TCRConnection* Connection);
  // Disconnects and frees; gives back the in-use count unless KeepCount.
  void FreeConnection(std::unique_ptr<TCRConnection>& Connection, bool KeepCount);
  // The counting take from the ring for a sweep or Clear.
  std::unique_ptr<TCRConnection> TakeFromRing(int32_t& Version);
  void IncUsed();
  void DecUsed();
  int32_t NextPutVersion();

  std::vector<std::unique_ptr<TCRConnection>> Ring_;
  std::vector<int32_t> RingVersions_;
  int32_t RingSize_ = 0;
  int32_t Idle_ = 0;
  int32_t Head_ = 0;
  int32_t Tail_ = 0;
  int32_t PutCounter_ = 0;
  int32_t History_[8] = {};
  int32_t Surplus_ = 0;
  TEvent Event_{true, true};
  TCriticalSection RingLock_;
  TCriticalSection CounterLock_;
  TCriticalSection VersionLock_;
};

// Never makes connections: an empty ring gives the taker none, and takers
// are never refused.
class TCROverflowConnectionPool : public TCRLocalConnectionPool {
  AX_CLASS(TCROverflowConnectionPool, TCRLocalConnectionPool)
 public:
  TCROverflowConnectionPool(TCRConnectionPoolManager* AManager,
                            const TCRConnectionParameters& AParameters);
  std::unique_ptr<TCRConnection> CreateNewConnection() override { return nullptr; }
  void InitNewConnection(std::unique_ptr<TCRConnection>&) override {}
  void SetupConnection(TCRConnection*) override {}
};

// ---------------------------------------------------------------------------
// Managers

// The class of a manager: its virtual constructor and its class-level index
// into the manager list (-1 while it has no manager).
struct TCRConnectionPoolManagerClass {
  const TClass* Info = nullptr;
  std::unique_ptr<TCRConnectionPoolManager> (*Make)() = nullptr;
  int32_t (*GetPoolManagerIndex)() = nullptr;
  void (*SetPoolManagerIndex)(int32_t) = nullptr;
  const char* ClassName() const noexcept { return Info ? Info->Name : ""; }
};

template <class T>
TCRConnectionPoolManagerClass PoolManagerClassOf() {
  return {T::StaticClass(),
          []() -> std::unique_ptr<TCRConnectionPoolManager> { return New<T>(); },
          &T::GetPoolManagerIndex, &T::SetPoolManagerIndex};
}

class TValidateThread;

class TCRConnectionPoolManager : public TObject {
  AX_CLASS(TCRConnectionPoolManager, TObject)
 public:
  TCRConnectionPoolManager();
  TCRConnectionPoolManager(const TCRConnectionPoolManager&) = delete;
  TCRConnectionPoolManager& operator=(const TCRConnectionPoolManager&) = delete;
  // Stops the validation thread and frees every pool.
  ~TCRConnectionPoolManager() override;

  // An idle or new connection stamped with its pool, or null.
  static std::unique_ptr<TCRConnection> GetConnection(const TCRConnectionPoolManagerClass& Class,
                                                      TCRConnectionParameters& Parameters,
                                                      TObject* Owner = nullptr);
  // On the manager of the class, if there is one: WaitForPools / InvalidatePools.
  static void Clear(const TCRConnectionPoolManagerClass& Class);
  static void Invalidate(const TCRConnectionPoolManagerClass& Class);
  // The manager of the class, or null.
  static TCRConnectionPoolManager* Find(const TCRConnectionPoolManagerClass& Class);

  // Class-level index; the base has none and refuses.
  static int32_t GetPoolManagerIndex();
  static void SetPoolManagerIndex(int32_t Value);

  virtual std::unique_ptr<TCRConnectionPool> CreateConnectionPool(
      const TCRConnectionParameters& Parameters) = 0;
  virtual std::unique_ptr<TCRConnection> InternalGetConnection(TCRConnectionPool* Pool,
                                                               TCRConnectionParameters& Parameters);
  virtual TCRConnection* CheckReturnedConnection(TCRConnection* Connection) { return Connection; }

  // One sweep of every pool (the validation thread's work every interval).
  void ValidatePools();
  void WaitForPools();
  void InvalidatePools();
  int32_t PoolCount();
  TCRConnectionPool* GetPool(int32_t Index);

  // The validation thread's timing in milliseconds: it sleeps in steps of
  // SleepStep and sweeps every ValidateInterval.
  std::atomic<uint32_t> SleepStep{200};
  std::atomic<uint32_t> ValidateInterval{30000};
  TObject* Owner = nullptr;

  // Starts the validation thread.
  void AfterConstruction() override;

 protected:
  TCRConnectionPool* FindOrCreatePool(const TCRConnectionParameters& Parameters);
  void ReleasePool(TCRConnectionPool* Pool);
  // The sweep; stops before the next pool once Thread is terminated.
  void SweepPools(const TThread* Thread);

  friend class TValidateThread;
  TCRConnectionPoolManagerClass Class_;
  std::vector<std::unique_ptr<TCRConnectionPool>> Pools;
  TCriticalSection Lock;
  std::unique_ptr<TValidateThread> ValidateThread;
};

class TCROverflowConnectionPoolManager : public TCRConnectionPoolManager {
  AX_CLASS(TCROverflowConnectionPoolManager, TCRConnectionPoolManager)
 public:
  std::unique_ptr<TCRConnectionPool> CreateConnectionPool(
      const TCRConnectionParameters& Parameters) override;
  std::unique_ptr<TCRConnection> InternalGetConnection(TCRConnectionPool* Pool,
                                                       TCRConnectionParameters& Parameters) override;
};

class TValidateThread : public TThread {
  AX_CLASS(TValidateThread, TThread)
 public:
  explicit TValidateThread(TCRConnectionPoolManager* AManager)
      : TThread(false), Manager(AManager) {}
  ~TValidateThread() override;
  TCRConnectionPoolManager* Manager = nullptr;

 protected:
  void Execute() override;
};

// ---------------------------------------------------------------------------
// Unit state

// The list of managers (made when missing); FreePoolManagerList frees it
// and every manager in it.
void GetPoolManagerList();
void FreePoolManagerList();
// How long a taker waits for a full pool (milliseconds; INFINITE).
extern std::atomic<uint32_t> PoolWaitTimeout;
void InitConnectionPool();
void DoneConnectionPool();

}  // namespace ax
