// Connection pools, their managers and the validation thread.
#include "provider/CRConnectionPool.h"

#include <algorithm>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

constexpr const char* SMaxConnectionsReached = "Maximum connections reached in pool";

std::unique_ptr<TCriticalSection> gUnitLock;
std::unique_ptr<std::vector<std::unique_ptr<TCRConnectionPoolManager>>> gPoolManagerList;

template <class T>
bool SameOptions(const std::unique_ptr<T>& A, const std::unique_ptr<T>& B) {
  if (!A || !B) return !A && !B;
  return A->Equals(B.get());
}

TCriticalSection& UnitLock() {
  if (!gUnitLock) throw Exception("Connection pooling is not initialised");
  return *gUnitLock;
}

}  // namespace

std::atomic<uint32_t> PoolWaitTimeout{INFINITE};

// ---------------------------------------------------------------------------
// TCRConnectionParameters

void TCRConnectionParameters::CreateOptions() {
  if (!SSLOptions) SSLOptions = std::make_unique<TSSLOptions>();
  if (!HttpOptions) HttpOptions = std::make_unique<THttpOptions>();
  if (!ProxyOptions) ProxyOptions = std::make_unique<TProxyOptions>();
}

std::unique_ptr<TCRConnectionParameters> TCRConnectionParameters::Create() const {
  return New<TCRConnectionParameters>();
}

void TCRConnectionParameters::AssignTo(TPersistent* Dest) const {
  auto* D = dynamic_cast<TCRConnectionParameters*>(Dest);
  if (!D) {
    TPersistent::AssignTo(Dest);
    return;
  }
  D->PoolId = PoolId;
  D->ConnectionString = ConnectionString;
  D->MinPoolSize = MinPoolSize;
  D->MaxPoolSize = MaxPoolSize;
  D->Username = Username;
  D->Password = Password;
  D->Server = Server;
  D->ConnectionLifeTime = ConnectionLifeTime;
  D->Validate = Validate;
  D->IOHandler = IOHandler;
  if (D->SSLOptions && SSLOptions) D->SSLOptions->Assign(SSLOptions.get());
  if (D->HttpOptions && HttpOptions) D->HttpOptions->Assign(HttpOptions.get());
  if (D->ProxyOptions && ProxyOptions) D->ProxyOptions->Assign(ProxyOptions.get());
}

bool TCRConnectionParameters::Equals(const TCRConnectionParameters* Other) const {
  if (!Other) return false;
  return PoolId == Other->PoolId && ConnectionString == Other->ConnectionString &&
         MinPoolSize == Other->MinPoolSize && MaxPoolSize == Other->MaxPoolSize &&
         ConnectionLifeTime == Other->ConnectionLifeTime &&
         SameText(Username, Other->Username) && SameText(Server, Other->Server) &&
         Password == Other->Password && Validate == Other->Validate &&
         IOHandler == Other->IOHandler && SameOptions(SSLOptions, Other->SSLOptions) &&
         SameOptions(HttpOptions, Other->HttpOptions) &&
         SameOptions(ProxyOptions, Other->ProxyOptions);
}

bool TCRConnectionParameters::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcHttpEnabled: case pcHttpUrl: case pcHttpUsername: case pcHttpPassword:
    case pcHttpToken: case pcHttpAuthenticationType: case pcHttpTrustServerCertificate:
    case pcProxyHostname: case pcProxyPort: case pcProxyUsername: case pcProxyPassword:
    case pcProxySocksVersion: case pcProxyResolveDNS: case pcProxyUseSystemSettings:
    case pcSSLCA: case pcSSLCert: case pcSSLKey: case pcSSLCipher: case pcSSLKeyPassword:
      break;
    default:
      RaiseInvalidProp("TCRConnectionParameters.SetProp", Prop);
  }
  // The option objects are made on first use, so a value is never lost.
  CreateOptions();
  SetTransportOptionProp(HttpOptions.get(), ProxyOptions.get(), SSLOptions.get(), Prop, Value);
  return true;
}

void TCRConnectionParameters::LoginToString(std::string& Text) const {
  Text = Format("Username=%s\rServer=%s\r", {Username, Server});
}

void TCRConnectionParameters::PoolSettingsToString(std::string& Text) const {
  Text = Format("PoolId=%d\rMinPoolSize=%d\rMaxPoolSize=%d\rConnectionLifeTime=%d\rValidate=",
                {PoolId, MinPoolSize, MaxPoolSize, int32_t(ConnectionLifeTime)});
  Text += Validate ? "True" : "False";
  Text += "\r";
}

void TCRConnectionParameters::AsString(std::string& Text) const {
  std::string Settings;
  LoginToString(Text);
  PoolSettingsToString(Settings);
  Text += Settings;
}

// ---------------------------------------------------------------------------
// TCRConnectionPool

TCRConnectionPool::TCRConnectionPool(TCRConnectionPoolManager* AManager,
                                     const TCRConnectionParameters& AParameters)
    : Manager(AManager), Parameters(AParameters.Create()) {
  // A copy of parameters with options carries options too, so that the
  // same parameters find this pool again.
  if (AParameters.SSLOptions || AParameters.HttpOptions || AParameters.ProxyOptions)
    Parameters->CreateOptions();
  Parameters->Assign(&AParameters);
}

TCRConnectionPool::~TCRConnectionPool() {
  std::lock_guard<TCriticalSection> G(HandedLock_);
  for (TCRConnection* C : HandedOut_) C->Pool = nullptr;
  HandedOut_.clear();
}

void TCRConnectionPool::TrackHandedOut(TCRConnection* Connection) {
  std::lock_guard<TCriticalSection> G(HandedLock_);
  HandedOut_.push_back(Connection);
}

bool TCRConnectionPool::UntrackHandedOut(TCRConnection* Connection) {
  std::lock_guard<TCriticalSection> G(HandedLock_);
  auto It = std::find(HandedOut_.begin(), HandedOut_.end(), Connection);
  if (It == HandedOut_.end()) return false;
  HandedOut_.erase(It);
  return true;
}

void TCRConnectionPool::ForgetConnection(TCRConnection* Connection) {
  // Only a tracked connection holds a place: forgetting it again, or one
  // that went back already, gives back nothing.
  if (UntrackHandedOut(Connection)) ReleaseInUse();
}

void TCRConnectionPool::AdoptConnection(TCRConnection* Connection, int32_t Version) {
  if (!Connection) throw EAssertionFailed("Assertion failed: no connection to adopt");
  if (Connection->Pool == this) return;
  if (Connection->Pool)
    throw EAssertionFailed("Assertion failed: the connection belongs to another pool");
  Connection->Pool = this;
  Connection->PoolVersion = Version;
  TrackHandedOut(Connection);
}

int32_t TCRConnectionPool::GetTotalConnections() { return InUse; }

bool TCRConnectionPool::PutConnection(TCRConnection* Connection) {
  if (!Connection) throw EAssertionFailed("Assertion failed: no connection to put");
  if (Connection->Pool != this)
    throw EAssertionFailed("Assertion failed: the connection belongs to another pool");
  TCRConnection* Checked = Manager ? Manager->CheckReturnedConnection(Connection) : Connection;
  return InternalPutConnection(std::unique_ptr<TCRConnection>(Checked));
}

// ---------------------------------------------------------------------------
// TCRLocalConnectionPool

TCRLocalConnectionPool::TCRLocalConnectionPool(TCRConnectionPoolManager* AManager,
                                               const TCRConnectionParameters& AParameters)
    : TCRConnectionPool(AManager, AParameters) {
  RingSize_ = std::max<int32_t>(Parameters->MaxPoolSize, 0);
  Ring_.resize(size_t(RingSize_));
  RingVersions_.assign(size_t(RingSize_), 0);
}

TCRLocalConnectionPool::~TCRLocalConnectionPool() {
  try {
    Clear();
  } catch (...) {
  }
  // Whatever Clear could not take (the counting take refuses while InUse is
  // at MaxPoolSize) is freed here.
  for (auto& C : Ring_)
    if (C) FreeConnection(C, true);
}

void TCRLocalConnectionPool::IncUsed() {
  std::lock_guard<TCriticalSection> G(CounterLock_);
  ++InUse;
  if (InUse >= Parameters->MaxPoolSize && !Overflow) Event_.ResetEvent();
}

void TCRLocalConnectionPool::DecUsed() {
  std::lock_guard<TCriticalSection> G(CounterLock_);
  --InUse;
  Event_.SetEvent();
}

int32_t TCRLocalConnectionPool::NextPutVersion() {
  std::lock_guard<TCriticalSection> G(VersionLock_);
  return ++PutCounter_;
}

int32_t TCRLocalConnectionPool::GetIdle() {
  std::lock_guard<TCriticalSection> G(RingLock_);
  return Idle_;
}

int32_t TCRLocalConnectionPool::GetPutCounter() {
  std::lock_guard<TCriticalSection> G(VersionLock_);
  return PutCounter_;
}

int32_t TCRLocalConnectionPool::GetTotalConnections() {
  std::lock_guard<TCriticalSection> G1(RingLock_);
  std::lock_guard<TCriticalSection> G2(CounterLock_);
  return InUse + Idle_;
}

void TCRLocalConnectionPool::MarkForValidation() { ++ValidateVersion; }

void TCRLocalConnectionPool::Invalidate() {
  ++ValidateVersion;
  ++InvalidateVersion;
}

TCRConnectionClass TCRLocalConnectionPool::GetConnectorClass() {
  RaiseFunctionMustBeOverriden("TCRLocalConnectionPool.GetConnectorClass");
}

bool TCRLocalConnectionPool::CheckLifeTime(const TCRConnection* Connection) const {
  if (Parameters->ConnectionLifeTime == 0) return true;
  uint32_t Age = uint32_t(GetTickCount64()) - Connection->ConnectTime;
  return Age <= Parameters->ConnectionLifeTime;
}

bool TCRLocalConnectionPool::ValidateConnection(TCRConnection* Connection) {
  bool Valid = false;
  try {
    Valid = Connection->IsValid();
  } catch (...) {
    // A check that fails is an invalid connection.
    Valid = false;
  }
  Connection->PoolVersion = ValidateVersion;
  return Valid;
}

void TCRLocalConnectionPool::FreeConnection(std::unique_ptr<TCRConnection>& Connection,
                                            bool KeepCount) {
  if (Connection) {
    try {
      Connection->Disconnect();
    } catch (...) {
    }
    Connection.reset();
  }
  if (!KeepCount) DecUsed();
}

std::unique_ptr<TCRConnection> TCRLocalConnectionPool::TakeFromRing(int32_t& Version) {
  std::lock_guard<TCriticalSection> G1(RingLock_);
  std::lock_guard<TCriticalSection> G2(CounterLock_);
  if (InUse >= Parameters->MaxPoolSize || Idle_ <= 0) return nullptr;
  std::unique_ptr<TCRConnection> C = std::move(Ring_[size_t(Head_)]);
  Version = RingVersions_[size_t(Head_)];
  RingVersions_[size_t(Head_)] = 0;
  if (++Head_ >= RingSize_) Head_ = 0;
  --Idle_;
  IncUsed();
  return C;
}

void TCRLocalConnectionPool::PutToRing(std::unique_ptr<TCRConnection> Connection,
                                       int32_t Version) {
  try {
    if (Connection) Connection->ReleaseWhileIdle();
  } catch (...) {
    // A connection that cannot let go of its hold is not kept idle.
    FreeConnection(Connection, true);
  }
  if (Connection) {
    std::lock_guard<TCriticalSection> G(RingLock_);
    if (Idle_ < RingSize_) {
      Ring_[size_t(Tail_)] = std::move(Connection);
      RingVersions_[size_t(Tail_)] = Version;
      if (++Tail_ >= RingSize_) Tail_ = 0;
      ++Idle_;
    }
  }
  // A full ring cannot take it: the connection goes (counted back below).
  if (Connection) FreeConnection(Connection, true);
  DecUsed();
}

std::unique_ptr<TCRConnection> TCRLocalConnectionPool::CreateNewConnection() {
  std::unique_ptr<TCRConnection> C = GetConnectorClass().Create();
  SetupConnection(C.get());
  return C;
}

void TCRLocalConnectionPool::InitNewConnection(std::unique_ptr<TCRConnection>& Connection) {
  try {
    Connection->Connect("");
  } catch (...) {
    FreeConnection(Connection, false);
    throw;
  }
}

void TCRLocalConnectionPool::SetupConnection(TCRConnection* Connection) {
  Connection->SetServer(Parameters->Server);
  Connection->SetUsername(Parameters->Username);
  Connection->SetPassword(Parameters->Password);
  SetConnectionProps(Connection);
}

void TCRLocalConnectionPool::SetConnectionProps(TCRConnection* Connection) {
  const TCRConnectionParameters& P = *Parameters;
  Connection->IOHandler = P.IOHandler;
  if (P.SSLOptions) {
    Connection->SetProp(pcSSLCipher, Variant(P.SSLOptions->Cipher));
    Connection->SetProp(pcSSLCA, Variant(P.SSLOptions->CA));
    Connection->SetProp(pcSSLKey, Variant(P.SSLOptions->Key));
    Connection->SetProp(pcSSLKeyPassword, Variant(P.SSLOptions->KeyPassword));
    Connection->SetProp(pcSSLCert, Variant(P.SSLOptions->Cert));
  }
  if (P.HttpOptions) {
    Connection->SetProp(pcHttpEnabled, Variant(P.HttpOptions->Enabled));
    Connection->SetProp(pcHttpUrl, Variant(P.HttpOptions->Url));
    Connection->SetProp(pcHttpUsername, Variant(P.HttpOptions->Username));
    Connection->SetProp(pcHttpPassword, Variant(P.HttpOptions->Password));
    Connection->SetProp(pcHttpToken, Variant(P.HttpOptions->Token));
    Connection->SetProp(pcHttpAuthenticationType, Variant(int32_t(P.HttpOptions->AuthenticationType)));
    Connection->SetProp(pcHttpTrustServerCertificate, Variant(P.HttpOptions->TrustServerCertificate));
  }
  if (P.ProxyOptions) {
    Connection->SetProp(pcProxyHostname, Variant(P.ProxyOptions->Hostname));
    Connection->SetProp(pcProxyPort, Variant(P.ProxyOptions->Port));
    Connection->SetProp(pcProxyUsername, Variant(P.ProxyOptions->Username));
    Connection->SetProp(pcProxyPassword, Variant(P.ProxyOptions->Password));
    Connection->SetProp(pcProxySocksVersion, Variant(int32_t(P.ProxyOptions->SocksVersion)));
    Connection->SetProp(pcProxyResolveDNS, Variant(P.ProxyOptions->ResolveDNS));
    Connection->SetProp(pcProxyUseSystemSettings, Variant(P.ProxyOptions->UseSystemSettings));
  }
}

std::unique_ptr<TCRConnection> TCRLocalConnectionPool::InternalGetConnection() {
  // The event wakes the taker when a place came free; a sweep's take may
  // have claimed that place first, so the taker then waits for the next one,
  // until the time-out counted from the start of its take.
  const uint32_t Timeout = PoolWaitTimeout.load();
  const uint64_t Start = GetTickCount64();
  for (;;) {
    uint32_t Left = Timeout;
    if (Timeout != INFINITE) {
      const uint64_t Spent = GetTickCount64() - Start;
      Left = Spent >= Timeout ? 0 : uint32_t(Timeout - Spent);
    }
    TWaitResult Got = Event_.WaitFor(0);
    if (Got != wrSignaled && Left > 0) {
      // The connections in use come back from other threads.
      TBlockingWait Waiting;
      Got = Event_.WaitFor(Left);
    }
    if (Got != wrSignaled) throw Exception(SMaxConnectionsReached);
    std::lock_guard<TCriticalSection> G(CounterLock_);
    if (InUse < Parameters->MaxPoolSize || Overflow) {
      IncUsed();
      break;
    }
    // Returns set the event under this lock, so none is missed.
    Event_.ResetEvent();
  }
  std::unique_ptr<TCRConnection> C;
  {
    std::lock_guard<TCriticalSection> G(RingLock_);
    if (Idle_ > 0) {
      C = std::move(Ring_[size_t(Head_)]);
      RingVersions_[size_t(Head_)] = 0;
      if (++Head_ >= RingSize_) Head_ = 0;
      --Idle_;
    }
  }
  if (C) {
    if (C->PoolVersion < InvalidateVersion) {
      FreeConnection(C, true);
    } else if (Parameters->Validate || C->PoolVersion < ValidateVersion) {
      if (!ValidateConnection(C.get())) FreeConnection(C, true);
    }
  }
  if (C) {
    bool Reclaimed = false;
    try {
      Reclaimed = C->ReclaimFromIdle();
    } catch (...) {
    }
    if (!Reclaimed) FreeConnection(C, true);
  }
  if (!C) {
    try {
      C = CreateNewConnection();
    } catch (...) {
      // The taker gets nothing, so its place is given back.
      DecUsed();
      throw;
    }
    if (C) InitNewConnection(C);
  }
  if (C) {
    C->Pool = this;
    C->PoolVersion = ValidateVersion;
    TrackHandedOut(C.get());
  }
  return C;
}

bool TCRLocalConnectionPool::InternalPutConnection(std::unique_ptr<TCRConnection> Connection) {
  Connection->Pool = nullptr;
  UntrackHandedOut(Connection.get());
  bool Keep = CheckLifeTime(Connection.get()) && Connection->Reusable &&
              Connection->PoolVersion >= InvalidateVersion &&
              (Connection->PoolVersion >= ValidateVersion || ValidateConnection(Connection.get()));
  if (Keep) {
    // The room is checked and taken in one hold of the ring lock, so two
    // returns cannot both take the last slot.
    std::lock_guard<TCriticalSection> G(RingLock_);
    if ((!Overflow || Idle_ < Parameters->MaxPoolSize) && Idle_ < RingSize_) {
      PutToRing(std::move(Connection), NextPutVersion());
      return true;
    }
  }
  FreeConnection(Connection, false);
  return false;
}

void TCRLocalConnectionPool::Clear() {
  int32_t Version = 0;
  while (std::unique_ptr<TCRConnection> C = TakeFromRing(Version)) FreeConnection(C, false);
}

void TCRLocalConnectionPool::Validate() {
  const int32_t Last = History_[0];
  const int32_t Oldest = History_[7];
  for (int I = 7; I >= 1; --I) History_[I] = History_[I - 1];
  History_[0] = GetPutCounter();
  const int32_t K = (Surplus_ + 6) / 8;
  const int32_t MinPoolSize = Parameters->MinPoolSize;
  Surplus_ = GetIdle() - MinPoolSize - K;

  // Every connection idle at the start is judged once; kept ones go back
  // behind the others. (Counting the idle ones also walks a full ring.)
  int32_t ToJudge = GetIdle();
  int32_t Freed = 0;
  int32_t V = 0;
  while (ToJudge-- > 0) {
    std::unique_ptr<TCRConnection> C = TakeFromRing(V);
    if (!C) break;
    bool Keep;
    if (V <= Oldest || !CheckLifeTime(C.get()) || C->PoolVersion < InvalidateVersion)
      Keep = false;
    else if (V > Last && C->PoolVersion >= ValidateVersion)
      Keep = true;
    else
      Keep = ValidateConnection(C.get());
    if (Keep) {
      PutToRing(std::move(C), MinPoolSize > 0 ? NextPutVersion() : V);
    } else {
      FreeConnection(C, false);
      ++Freed;
    }
  }
  while (Freed < K) {
    std::unique_ptr<TCRConnection> C = TakeFromRing(V);
    if (!C) break;
    FreeConnection(C, false);
    ++Freed;
  }
}

// ---------------------------------------------------------------------------
// TCROverflowConnectionPool

TCROverflowConnectionPool::TCROverflowConnectionPool(TCRConnectionPoolManager* AManager,
                                                     const TCRConnectionParameters& AParameters)
    : TCRLocalConnectionPool(AManager, AParameters) {
  Overflow = true;
}

// ---------------------------------------------------------------------------
// TCRConnectionPoolManager

TCRConnectionPoolManager::TCRConnectionPoolManager() = default;

void TCRConnectionPoolManager::AfterConstruction() {
  TObject::AfterConstruction();
  ValidateThread = New<TValidateThread>(this);
}

TCRConnectionPoolManager::~TCRConnectionPoolManager() {
  if (Class_.SetPoolManagerIndex) {
    try {
      Class_.SetPoolManagerIndex(-1);
    } catch (...) {
    }
  }
  if (ValidateThread) {
    ValidateThread->Terminate();
    ValidateThread->WaitFor();
    ValidateThread.reset();
  }
  WaitForPools();
  Pools.clear();
}

int32_t TCRConnectionPoolManager::GetPoolManagerIndex() {
  RaiseFunctionMustBeOverriden("TCRConnectionPoolManager.GetPoolManagerIndex");
}

void TCRConnectionPoolManager::SetPoolManagerIndex(int32_t) {
  RaiseProcedureMustBeOverriden("TCRConnectionPoolManager.SetPoolManagerIndex");
}

TCRConnectionPoolManager* TCRConnectionPoolManager::Find(const TCRConnectionPoolManagerClass& Class) {
  std::lock_guard<TCriticalSection> G(UnitLock());
  int32_t Index = Class.GetPoolManagerIndex();
  if (Index < 0 || !gPoolManagerList || Index >= int32_t(gPoolManagerList->size())) return nullptr;
  return (*gPoolManagerList)[size_t(Index)].get();
}

std::unique_ptr<TCRConnection> TCRConnectionPoolManager::GetConnection(
    const TCRConnectionPoolManagerClass& Class, TCRConnectionParameters& Parameters,
    TObject* AOwner) {
  TCRConnectionPoolManager* M = nullptr;
  {
    std::lock_guard<TCriticalSection> G(UnitLock());
    if (!gPoolManagerList)
      gPoolManagerList = std::make_unique<std::vector<std::unique_ptr<TCRConnectionPoolManager>>>();
    int32_t Index = Class.GetPoolManagerIndex();
    if (Index < 0 || Index >= int32_t(gPoolManagerList->size())) {
      std::unique_ptr<TCRConnectionPoolManager> New = Class.Make();
      New->Class_ = Class;
      New->Owner = AOwner;
      M = New.get();
      gPoolManagerList->push_back(std::move(New));
      Class.SetPoolManagerIndex(int32_t(gPoolManagerList->size()) - 1);
    } else {
      M = (*gPoolManagerList)[size_t(Index)].get();
    }
  }
  TCRConnectionPool* Pool = M->FindOrCreatePool(Parameters);
  std::unique_ptr<TCRConnection> Result;
  try {
    Result = M->InternalGetConnection(Pool, Parameters);
  } catch (...) {
    M->ReleasePool(Pool);
    throw;
  }
  M->ReleasePool(Pool);
  return Result;
}

void TCRConnectionPoolManager::Clear(const TCRConnectionPoolManagerClass& Class) {
  if (TCRConnectionPoolManager* M = Find(Class)) M->WaitForPools();
}

void TCRConnectionPoolManager::Invalidate(const TCRConnectionPoolManagerClass& Class) {
  if (TCRConnectionPoolManager* M = Find(Class)) M->InvalidatePools();
}

TCRConnectionPool* TCRConnectionPoolManager::FindOrCreatePool(
    const TCRConnectionParameters& Parameters) {
  std::lock_guard<TCriticalSection> G(Lock);
  TCRConnectionPool* Pool = nullptr;
  for (auto& P : Pools)
    if (P->Parameters->Equals(&Parameters)) {
      Pool = P.get();
      break;
    }
  if (!Pool) {
    Pools.push_back(CreateConnectionPool(Parameters));
    Pool = Pools.back().get();
  }
  ++Pool->PendingTakers;
  return Pool;
}

void TCRConnectionPoolManager::ReleasePool(TCRConnectionPool* Pool) {
  std::lock_guard<TCriticalSection> G(Lock);
  --Pool->PendingTakers;
}

std::unique_ptr<TCRConnection> TCRConnectionPoolManager::InternalGetConnection(
    TCRConnectionPool* Pool, TCRConnectionParameters&) {
  std::lock_guard<TCriticalSection> G(Pool->Lock);
  return Pool->InternalGetConnection();
}

int32_t TCRConnectionPoolManager::PoolCount() {
  std::lock_guard<TCriticalSection> G(Lock);
  return int32_t(Pools.size());
}

TCRConnectionPool* TCRConnectionPoolManager::GetPool(int32_t Index) {
  std::lock_guard<TCriticalSection> G(Lock);
  if (Index < 0 || Index >= int32_t(Pools.size()))
    throw EListError(Format(SListIndexOutOfBounds, {Index}));
  return Pools[size_t(Index)].get();
}

void TCRConnectionPoolManager::ValidatePools() { SweepPools(nullptr); }

void TCRConnectionPoolManager::SweepPools(const TThread* Thread) {
  std::lock_guard<TCriticalSection> G(Lock);
  for (int32_t I = int32_t(Pools.size()) - 1; I >= 0; --I) {
    if (Thread && Thread->Terminated()) break;
    TCRConnectionPool* P = Pools[size_t(I)].get();
    try {
      P->Validate();
    } catch (...) {
      // A pool that fails its sweep is swept again next time.
    }
    if (P->PendingTakers == 0 && P->GetTotalConnections() == 0) Pools.erase(Pools.begin() + I);
  }
}

void TCRConnectionPoolManager::WaitForPools() {
  for (;;) {
    std::lock_guard<TCriticalSection> G(Lock);
    for (int32_t I = int32_t(Pools.size()) - 1; I >= 0; --I)
      if (Pools[size_t(I)]->PendingTakers == 0) Pools.erase(Pools.begin() + I);
    if (Pools.empty()) return;
    Sleep(1);
  }
}

void TCRConnectionPoolManager::InvalidatePools() {
  std::lock_guard<TCriticalSection> G(Lock);
  for (auto& P : Pools) P->Invalidate();
}

// ---------------------------------------------------------------------------
// TCROverflowConnectionPoolManager

std::unique_ptr<TCRConnectionPool> TCROverflowConnectionPoolManager::CreateConnectionPool(
    const TCRConnectionParameters& Parameters) {
  return New<TCROverflowConnectionPool>(this, Parameters);
}

std::unique_ptr<TCRConnection> TCROverflowConnectionPoolManager::InternalGetConnection(
    TCRConnectionPool* Pool, TCRConnectionParameters& Parameters) {
  std::unique_ptr<TCRConnection> Result =
      TCRConnectionPoolManager::InternalGetConnection(Pool, Parameters);
  Parameters.OverflowPool = Pool;
  auto* Local = dynamic_cast<TCRLocalConnectionPool*>(Pool);
  Parameters.OverflowPoolVersion = Local ? Local->ValidateVersion : 0;
  return Result;
}

// ---------------------------------------------------------------------------
// TValidateThread

TValidateThread::~TValidateThread() {
  Terminate();
  WaitFor();
}

void TValidateThread::Execute() {
  uint32_t Elapsed = 0;
  while (!Terminated()) {
    while (Elapsed < Manager->ValidateInterval.load()) {
      uint32_t Step = std::max<uint32_t>(Manager->SleepStep.load(), 1);
      Sleep(Step);
      if (Terminated()) return;
      Elapsed += Step;
    }
    uint32_t Start = GetTickCount();
    Manager->SweepPools(this);
    Elapsed = GetTickCount() - Start;
  }
}

// ---------------------------------------------------------------------------
// Unit state

void GetPoolManagerList() {
  std::lock_guard<TCriticalSection> G(UnitLock());
  if (!gPoolManagerList)
    gPoolManagerList = std::make_unique<std::vector<std::unique_ptr<TCRConnectionPoolManager>>>();
}

void FreePoolManagerList() {
  std::lock_guard<TCriticalSection> G(UnitLock());
  std::unique_ptr<std::vector<std::unique_ptr<TCRConnectionPoolManager>>> List =
      std::move(gPoolManagerList);
  if (!List) return;
  // Each manager is taken out of the list before it is destroyed.
  while (!List->empty()) {
    std::unique_ptr<TCRConnectionPoolManager> M = std::move(List->back());
    List->pop_back();
    M.reset();
  }
}

void InitConnectionPool() { gUnitLock = std::make_unique<TCriticalSection>(); }

void DoneConnectionPool() {
  if (gUnitLock) FreePoolManagerList();
  gUnitLock.reset();
}

}  // namespace ax
