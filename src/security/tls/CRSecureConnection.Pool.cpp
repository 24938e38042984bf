// The process-wide pool of idle secure connections: one pool per distinct
// parameter set, each a ring of idle connections with a limit on those in
// use, swept every 30 seconds by one validation thread.
#include <algorithm>
#include <atomic>

#include "core/CRFunctions.Runtime.h"
#include "security/tls/CRSecureConnection.h"

namespace ax {

namespace {
// Created by InitSecureConnectionPool and deleted by DoneSecureConnectionPool; a non-null value is
// what PoolManagerExists and every static entry point test before touching gManager.
TCriticalSection* gManagersLock = nullptr;
std::unique_ptr<TScConnectionPoolManager>* gManager = nullptr;
// A negative value makes InternalGetConnection wait without limit for a free in-use place;
// otherwise it is a wait in milliseconds, after which the taker gets an exception.
std::atomic<int32_t> gPoolWaitTimeout{-1};
constexpr uint32_t kSweepInterval = 30000;
}  // namespace

bool PoolManagerExists() noexcept { return gManagersLock != nullptr; }

void InitSecureConnectionPool() {
  gManagersLock = new TCriticalSection();
  gManager = new std::unique_ptr<TScConnectionPoolManager>();
}

void DoneSecureConnectionPool() {
  // The manager is moved out under the lock but destroyed outside it, so joining the validation
  // thread and waiting for pools does not hold gManagersLock against other callers.
  std::unique_ptr<TScConnectionPoolManager> M;
  if (gManagersLock) {
    std::lock_guard<TCriticalSection> G(*gManagersLock);
    M = std::move(*gManager);
  }
  M.reset();
  delete gManager;
  gManager = nullptr;
  delete gManagersLock;
  gManagersLock = nullptr;
}

// ---------------------------------------------------------------------------
// Validation thread

class TScValidateThread : public TThread {
  AX_CLASS(TScValidateThread, TThread)
 public:
  explicit TScValidateThread(TScConnectionPoolManager* Manager) : TThread(true), Manager_(Manager) {}
  TEvent Event{true, false};

 protected:
  void TerminatedSet() override { Event.SetEvent(); }
  void Execute() override {
    try {
      uint32_t Elapsed = 0;
      while (!Terminated()) {
        // The sweep time is subtracted so sweeps start about every 30 seconds; if one sweep took
        // 30 seconds or more, the next starts without waiting.
        if (Elapsed < kSweepInterval) {
          // A signal here comes from TerminatedSet or the manager's destructor and ends the thread
          // rather than starting a sweep.
          if (Event.WaitFor(kSweepInterval - Elapsed) == wrSignaled) return;
        }
        const uint32_t Start = uint32_t(GetTickCountMs());
        Manager_->Sweep();
        Elapsed = GetTickInterval(Start, uint32_t(GetTickCountMs()));
      }
    } catch (...) {
    }
  }

 private:
  TScConnectionPoolManager* Manager_;
};

// ---------------------------------------------------------------------------
// TScConnectionPool

TScConnectionPool::TScConnectionPool(TScConnectionPoolManager* Manager,
                                     const TScSecureConnectionParameters& Parameters)
    : Manager_(Manager), Parameters_(std::make_unique<TScSecureConnectionParameters>()) {
  Parameters_->Assign(&Parameters);
  // MaxPoolSize is both the ring length and the modulus of the read and write positions, so it is
  // raised to at least 1 before either is used.
  const int32_t Size = std::max(1, Parameters_->MaxPoolSize);
  Parameters_->MaxPoolSize = Size;
  Ring_.assign(size_t(Size), nullptr);
  Versions_.assign(size_t(Size), 0);
}

TScConnectionPool::~TScConnectionPool() {
  {
    std::lock_guard<TCriticalSection> U(InUseLock_);
    // Connections still held by callers are detached and marked orphaned, because they can no
    // longer come back to this pool.
    for (TScSecureConnection* Out : HandedOut_) {
      Out->Pool = nullptr;
      Out->Orphaned = true;
    }
    HandedOut_.clear();
  }
  TScSecureConnection* C = nullptr;
  int32_t Stamp = 0;
  while (TakeFromRing(C, Stamp, false)) FreeConnection(C, true);
}

// With InUseCondition set, the take also reserves an in-use place under both locks, always
// RingLock_ then InUseLock_, the same order PutToRing and GetTotalConnections use.
bool TScConnectionPool::TakeFromRing(TScSecureConnection*& C, int32_t& Stamp, bool InUseCondition) {
  std::lock_guard<TCriticalSection> G(RingLock_);
  if (IdleCount_ <= 0) return false;
  if (InUseCondition) {
    std::lock_guard<TCriticalSection> U(InUseLock_);
    if (InUse_ >= Parameters_->MaxPoolSize) return false;
    ++InUse_;
    // Resetting the event at the limit makes InternalGetConnection's wait block until PutToRing or
    // FreeConnection sets it again.
    if (InUse_ >= Parameters_->MaxPoolSize) Event_.ResetEvent();
  }
  C = Ring_[size_t(ReadPos_)];
  Stamp = Versions_[size_t(ReadPos_)];
  Ring_[size_t(ReadPos_)] = nullptr;
  ReadPos_ = (ReadPos_ + 1) % Parameters_->MaxPoolSize;
  --IdleCount_;
  return true;
}

// The caller must hold C as counted in InUse_: the place is given back here together with the
// return to the ring.
void TScConnectionPool::PutToRing(TScSecureConnection* C, int32_t Stamp) {
  std::lock_guard<TCriticalSection> G(RingLock_);
  Ring_[size_t(WritePos_)] = C;
  Versions_[size_t(WritePos_)] = Stamp;
  WritePos_ = (WritePos_ + 1) % Parameters_->MaxPoolSize;
  ++IdleCount_;
  std::lock_guard<TCriticalSection> U(InUseLock_);
  --InUse_;
  Event_.SetEvent();
}

bool TScConnectionPool::CheckLifeTime(TScSecureConnection* C) const {
  // A lifetime of zero means no limit; otherwise the milliseconds since last use must not exceed
  // it, e.g. lifetime 60000 and 61000 idle gives false.
  if (Parameters_->ConnectionLifeTime == 0) return true;
  return GetTickInterval(C->LastUseTick(), uint32_t(GetTickCountMs())) <=
         uint32_t(Parameters_->ConnectionLifeTime);
}

bool TScConnectionPool::ValidateConnection(TScSecureConnection* C) {
  const bool Ok = C->IsValid();
  // The version is recorded whatever the result, so the check is not repeated until
  // ValidateVersion_ is above it.
  C->PoolVersion = ValidateVersion_;
  return Ok;
}

void TScConnectionPool::FreeConnection(TScSecureConnection* C, bool KeepCount) {
  // Each release is caught separately so a throw from the first neither skips the second nor the
  // in-use count update below.
  try {
    C->Pool = nullptr;
    C->Release();
  } catch (...) {
  }
  try {
    C->TCRWebHandler::Release();
  } catch (...) {
  }
  if (!KeepCount) {
    std::lock_guard<TCriticalSection> U(InUseLock_);
    --InUse_;
    Event_.SetEvent();
  }
}

TScSecureConnection* TScConnectionPool::InternalGetConnection() {
  const int32_t Wait = TScConnectionPoolManager::PoolWaitTimeout();
  if (Event_.WaitFor(Wait < 0 ? INFINITE : uint32_t(Wait)) != wrSignaled)
    throw Exception("Maximum connections reached in pool");
  {
    std::lock_guard<TCriticalSection> U(InUseLock_);
    // The signal alone does not hold the place: a sweep can have taken it through TakeFromRing
    // since the wait returned.
    if (InUse_ >= Parameters_->MaxPoolSize) throw Exception("Maximum connections reached in pool");
    ++InUse_;
    if (InUse_ >= Parameters_->MaxPoolSize) Event_.ResetEvent();
  }
  TScSecureConnection* C = nullptr;
  int32_t Stamp = 0;
  if (TakeFromRing(C, Stamp, false) && C->PoolVersion < ValidateVersion_) {
    if (!ValidateConnection(C)) {
      // KeepCount is true because the place reserved above passes to the replacement created next.
      FreeConnection(C, true);
      C = nullptr;
    }
  }
  if (!C) {
    // A failed start gives its in-use place back so later takers do not wait for it.
    try {
      C = TScSecureConnection::Create();
      C->InitConnection(*Parameters_);
    } catch (...) {
      if (C) C->TCRWebHandler::Release();
      std::lock_guard<TCriticalSection> U(InUseLock_);
      --InUse_;
      Event_.SetEvent();
      throw;
    }
  }
  C->Pool = this;
  C->PoolVersion = ValidateVersion_;
  std::lock_guard<TCriticalSection> U(InUseLock_);
  // Recording the connection lets the pool's destructor detach it if the pool goes before the
  // connection comes back.
  HandedOut_.push_back(C);
  return C;
}

void TScConnectionPool::PutConnection(TScSecureConnection* C) {
  if (C->Pool != this) throw EAssertionFailed("TScConnectionPool.PutConnection: foreign connection");
  C->Pool = nullptr;
  {
    std::lock_guard<TCriticalSection> U(InUseLock_);
    auto It = std::find(HandedOut_.begin(), HandedOut_.end(), C);
    if (It != HandedOut_.end()) HandedOut_.erase(It);
  }
  if (CheckLifeTime(C) && C->IsAlive() && (C->PoolVersion >= ValidateVersion_ || ValidateConnection(C))) {
    int32_t Stamp;
    {
      std::lock_guard<TCriticalSection> V(VersionLock_);
      // ReturnCounter_ only grows, so stamps order returns in time; Validate compares them with
      // the counters it keeps in History_.
      Stamp = ++ReturnCounter_;
    }
    PutToRing(C, Stamp);
  } else {
    FreeConnection(C, false);
  }
}

int32_t TScConnectionPool::GetTotalConnections() {
  std::lock_guard<TCriticalSection> G(RingLock_);
  std::lock_guard<TCriticalSection> U(InUseLock_);
  return InUse_ + IdleCount_;
}

int32_t TScConnectionPool::IdleCount() {
  std::lock_guard<TCriticalSection> G(RingLock_);
  return IdleCount_;
}

void TScConnectionPool::Validate() {
  // History_ holds the return counter at each of the last eight sweeps: Previous is the last
  // sweep's, Oldest the one eight sweeps back.
  const int32_t Previous = History_[0];
  const int32_t Oldest = History_[7];
  for (int K = 7; K >= 1; --K) History_[K] = History_[K - 1];
  {
    std::lock_guard<TCriticalSection> V(VersionLock_);
    History_[0] = ReturnCounter_;
  }
  // The quota uses the previous sweep's surplus of idle connections over MinPoolSize, closing
  // about an eighth of it, e.g. surplus 10 gives (10+6)/8 = 2 and surplus 1 gives 0.
  const int32_t Quota = (Surplus_ + 6) / 8;
  {
    std::lock_guard<TCriticalSection> G(RingLock_);
    Surplus_ = IdleCount_ - Parameters_->MinPoolSize - Quota;
  }
  int32_t Closed = 0;
  int32_t End;
  {
    std::lock_guard<TCriticalSection> G(RingLock_);
    // Only connections that were in the ring when the sweep began are visited; those put back
    // during the loop land after End.
    End = WritePos_;
  }
  TScSecureConnection* C = nullptr;
  int32_t Stamp = 0;
  for (;;) {
    {
      std::lock_guard<TCriticalSection> G(RingLock_);
      if (ReadPos_ == End) break;
    }
    if (!TakeFromRing(C, Stamp, true)) break;
    bool Keep;
    // A stamp at or below Oldest means no return for eight sweeps; one above Previous was returned
    // since the last sweep and is kept unchecked if its version is current.
    if (Stamp <= Oldest || !CheckLifeTime(C)) Keep = false;
    else if (Stamp > Previous && C->PoolVersion >= ValidateVersion_) Keep = true;
    else Keep = ValidateConnection(C);
    if (Keep) {
      PutToRing(C, Stamp);
    } else {
      FreeConnection(C, false);
      ++Closed;
    }
  }
  // The extra closes take from the front of the ring, the longest-idle end.
  while (Quota > Closed && TakeFromRing(C, Stamp, true)) {
    FreeConnection(C, false);
    ++Closed;
  }
}

// ---------------------------------------------------------------------------
// TScConnectionPoolManager

TScConnectionPoolManager::TScConnectionPoolManager() {
  ValidateThread_ = std::make_unique<TScValidateThread>(this);
  // The thread is started only after construction, so Execute never runs before Manager_ is set.
  ValidateThread_->AfterConstruction();
  ValidateThread_->Start();
}

TScConnectionPoolManager::~TScConnectionPoolManager() {
  if (ValidateThread_) {
    ValidateThread_->Terminate();
    // Wakes the thread out of its 30-second wait so WaitFor does not last a full interval.
    ValidateThread_->Event.SetEvent();
    ValidateThread_->WaitFor();
    ValidateThread_.reset();
  }
  WaitForPools();
}

void TScConnectionPoolManager::SetPoolWaitTimeout(int32_t Ms) { gPoolWaitTimeout = Ms; }
int32_t TScConnectionPoolManager::PoolWaitTimeout() { return gPoolWaitTimeout; }

TScConnectionPool* TScConnectionPoolManager::FindOrCreatePool(
    const TScSecureConnectionParameters& Parameters) {
  std::lock_guard<TCriticalSection> G(Lock);
  for (auto& P : Pools) {
    if (P->Parameters().IsEqual(Parameters)) {
      // PendingTakers is raised under Lock so Sweep and WaitForPools cannot erase the pool between
      // finding it and taking from it.
      ++P->PendingTakers;
      return P.get();
    }
  }
  Pools.push_back(std::make_unique<TScConnectionPool>(this, Parameters));
  ++Pools.back()->PendingTakers;
  return Pools.back().get();
}

TScSecureConnection* TScConnectionPoolManager::GetConnection(
    const TScSecureConnectionParameters& Parameters) {
  if (!gManagersLock) throw Exception("The connection pool is not started");
  TScConnectionPoolManager* M;
  {
    std::lock_guard<TCriticalSection> G(*gManagersLock);
    // The manager and its validation thread are created on the first request.
    if (!*gManager) *gManager = std::make_unique<TScConnectionPoolManager>();
    M = gManager->get();
  }
  TScConnectionPool* P = M->FindOrCreatePool(Parameters);
  struct TCountDown {
    TScConnectionPoolManager* M;
    TScConnectionPool* P;
    // Runs on every exit from GetConnection, thrown or not, so the pool becomes removable again.
    ~TCountDown() {
      std::lock_guard<TCriticalSection> G(M->Lock);
      --P->PendingTakers;
    }
  } Down{M, P};
  // PoolLock lets one taker at a time wait and take from a pool.
  std::lock_guard<TCriticalSection> G(P->PoolLock);
  return P->InternalGetConnection();
}

void TScConnectionPoolManager::Sweep() {
  std::lock_guard<TCriticalSection> G(Lock);
  // Walking backwards lets erase remove a pool without shifting the ones not yet visited.
  for (size_t I = Pools.size(); I-- > 0;) {
    if (ValidateThread_ && ValidateThread_->Terminated()) return;
    Pools[I]->Validate();
    // A pool is removed only when nobody is waiting on it and it holds neither idle nor in-use
    // connections.
    if (Pools[I]->PendingTakers == 0 && Pools[I]->GetTotalConnections() == 0)
      Pools.erase(Pools.begin() + std::ptrdiff_t(I));
  }
}

void TScConnectionPoolManager::SweepNow() {
  if (!gManagersLock) return;
  std::lock_guard<TCriticalSection> G(*gManagersLock);
  if (*gManager) (*gManager)->Sweep();
}

int32_t TScConnectionPoolManager::PoolCount() {
  if (!gManagersLock) return 0;
  std::lock_guard<TCriticalSection> G(*gManagersLock);
  if (!*gManager) return 0;
  std::lock_guard<TCriticalSection> L((*gManager)->Lock);
  return int32_t((*gManager)->Pools.size());
}

int32_t TScConnectionPoolManager::IdleCountFor(const TScSecureConnectionParameters& Parameters) {
  if (!gManagersLock) return -1;
  std::lock_guard<TCriticalSection> G(*gManagersLock);
  if (!*gManager) return -1;
  std::lock_guard<TCriticalSection> L((*gManager)->Lock);
  for (auto& P : (*gManager)->Pools)
    if (P->Parameters().IsEqual(Parameters)) return P->IdleCount();
  return -1;
}

void TScConnectionPoolManager::Clear() {
  if (!gManagersLock) return;
  std::lock_guard<TCriticalSection> G(*gManagersLock);
  if (*gManager) (*gManager)->WaitForPools();
}

// Pools whose connections are still handed out: those connections are
// detached first (their pool pointer cleared), so they close when they
// come back instead of reaching a freed pool.
void TScConnectionPoolManager::WaitForPools() {
  // Pools without pending takers are destroyed at once; the loop polls every millisecond until
  // takers still inside GetConnection have finished.
  for (;;) {
    {
      std::lock_guard<TCriticalSection> G(Lock);
      for (size_t I = Pools.size(); I-- > 0;)
        if (Pools[I]->PendingTakers == 0) Pools.erase(Pools.begin() + std::ptrdiff_t(I));
      if (Pools.empty()) return;
    }
    Sleep(1);
  }
}

}  // namespace ax
