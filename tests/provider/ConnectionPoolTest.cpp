// Connection pools: keys, the ring, limits, lifetime, validation, overflow
// pools and the sweep (driven directly, and once through the thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "provider/CRConnectionPool.h"
#include "rtl/Threads.h"

namespace {

using namespace ax;

std::atomic<int32_t> gValidCalls{0};
std::atomic<int32_t> gLiveConnections{0};
std::atomic<int32_t> gFailConnects{0};

class TPoolConn : public TCRConnection {
  AX_CLASS(TPoolConn, TCRConnection)
 public:
  TPoolConn() { ++gLiveConnections; }
  ~TPoolConn() override { --gLiveConnections; }
  TCRTransactionClass GetTransactionClass() override {
    return ClassRefOf<TCRTransaction, TCRTransaction>();
  }
  void Connect(const std::string& S) override {
    if (gFailConnects > 0) {
      --gFailConnects;
      throw Exception("connect failed");
    }
    TCRConnection::Connect(S);
    Connected = true;
  }
  void Disconnect() override { Connected = false; }
  bool IsValid() override {
    ++gValidCalls;
    return Valid;
  }
  bool Valid = true;
};

class TTestPool : public TCRLocalConnectionPool {
  AX_CLASS(TTestPool, TCRLocalConnectionPool)
 public:
  using TCRLocalConnectionPool::TCRLocalConnectionPool;
  TCRConnectionClass GetConnectorClass() override {
    return ClassRefOf<TPoolConn, TCRConnection>();
  }
  // What a waiting taker sees when a return set the event and a sweep's
  // counting take claimed the place before the taker woke.
  void SignalWithoutRoom() { Event_.SetEvent(); }
};

class TTestManager : public TCRConnectionPoolManager {
  AX_CLASS(TTestManager, TCRConnectionPoolManager)
 public:
  static int32_t GetPoolManagerIndex() { return Index; }
  static void SetPoolManagerIndex(int32_t V) { Index = V; }
  std::unique_ptr<TCRConnectionPool> CreateConnectionPool(const TCRConnectionParameters& P) override {
    return New<TTestPool>(this, P);
  }
  static inline int32_t Index = -1;
};

class TTestOverflowManager : public TCROverflowConnectionPoolManager {
  AX_CLASS(TTestOverflowManager, TCROverflowConnectionPoolManager)
 public:
  static int32_t GetPoolManagerIndex() { return Index; }
  static void SetPoolManagerIndex(int32_t V) { Index = V; }
  static inline int32_t Index = -1;
};

// A local pool without a connector class.
class TBareManager : public TCRConnectionPoolManager {
  AX_CLASS(TBareManager, TCRConnectionPoolManager)
 public:
  static int32_t GetPoolManagerIndex() { return Index; }
  static void SetPoolManagerIndex(int32_t V) { Index = V; }
  std::unique_ptr<TCRConnectionPool> CreateConnectionPool(const TCRConnectionParameters& P) override {
    return New<TCRLocalConnectionPool>(this, P);
  }
  static inline int32_t Index = -1;
};

const TCRConnectionPoolManagerClass kLocal = PoolManagerClassOf<TTestManager>();
const TCRConnectionPoolManagerClass kOverflow = PoolManagerClassOf<TTestOverflowManager>();

class ConnectionPool : public ::testing::Test {
 protected:
  void SetUp() override {
    GetPoolManagerList();
    gValidCalls = 0;
    gFailConnects = 0;
  }
  void TearDown() override {
    FreePoolManagerList();
    EXPECT_EQ(TTestManager::Index, -1);
    EXPECT_EQ(gLiveConnections.load(), 0);
  }
  static std::unique_ptr<TCRConnection> Take(TCRConnectionParameters& P) {
    return TCRConnectionPoolManager::GetConnection(kLocal, P);
  }
  // Hands the connection back as its owner would.
  static bool Put(std::unique_ptr<TCRConnection>& C) {
    TCRConnectionPool* Pool = C->Pool;
    return Pool->PutConnection(C.release());
  }
  static TCRLocalConnectionPool* LocalPool(const TCRConnectionPoolManagerClass& Class, int I = 0) {
    return static_cast<TCRLocalConnectionPool*>(TCRConnectionPoolManager::Find(Class)->GetPool(I));
  }
};

TEST_F(ConnectionPool, ParametersEqualityDecidesThePool) {
  struct Case {
    const char* What;
    void (*Change)(TCRConnectionParameters&);
    bool Same;
  };
  const Case Cases[] = {
      {"nothing", [](TCRConnectionParameters&) {}, true},
      {"username case", [](TCRConnectionParameters& P) { P.Username = "ADMIN"; }, true},
      {"server case", [](TCRConnectionParameters& P) { P.Server = "Host"; }, true},
      {"password case", [](TCRConnectionParameters& P) { P.Password = "Secret"; }, false},
      {"connection string case", [](TCRConnectionParameters& P) { P.ConnectionString = "DATABASE=a"; }, false},
      {"pool id", [](TCRConnectionParameters& P) { P.PoolId = 1; }, false},
      {"max size", [](TCRConnectionParameters& P) { P.MaxPoolSize = 5; }, false},
      {"validate", [](TCRConnectionParameters& P) { P.Validate = true; }, false},
      {"options on one side", [](TCRConnectionParameters& P) { P.CreateOptions(); }, false},
  };
  for (const Case& C : Cases) {
    TCRConnectionParameters A, B;
    for (TCRConnectionParameters* P : {&A, &B}) {
      P->Username = "admin";
      P->Server = "host";
      P->Password = "secret";
      P->ConnectionString = "Database=a";
    }
    C.Change(B);
    EXPECT_EQ(A.Equals(&B), C.Same) << C.What;
  }
  TCRConnectionParameters A, B;
  EXPECT_FALSE(A.Equals(nullptr));
  A.Username = "\xC3\xA9va";  // only a-z fold
  B.Username = "\xC3\x89va";
  EXPECT_FALSE(A.Equals(&B));

  // Through the manager: a case difference in Username shares the pool.
  TCRConnectionParameters P1, P2, P3;
  P1.Username = "u";
  P2.Username = "U";
  P3.Username = "u";
  P3.PoolId = 7;
  auto C1 = Take(P1), C2 = Take(P2), C3 = Take(P3);
  EXPECT_EQ(C1->Pool, C2->Pool);
  EXPECT_NE(C1->Pool, C3->Pool);
  EXPECT_EQ(TCRConnectionPoolManager::Find(kLocal)->PoolCount(), 2);
  EXPECT_EQ(C1->GetUsername(), "u");  // the pool's own copy set it up
  Put(C1);
  Put(C2);
  Put(C3);
}

TEST_F(ConnectionPool, ParametersPropsAndText) {
  TCRConnectionParameters P;
  try {
    P.SetProp(64, Variant(true));
    FAIL() << "code 64 accepted";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Internal error in TCRConnectionParameters.SetProp.\r\nInvalid Prop: 64");
  }
  EXPECT_FALSE(P.HttpOptions);
  EXPECT_TRUE(P.SetProp(pcHttpUrl, Variant("http://h/")));
  ASSERT_TRUE(P.HttpOptions && P.SSLOptions && P.ProxyOptions);
  EXPECT_EQ(P.HttpOptions->Url, "http://h/");
  P.SetProp(pcProxyPort, Variant(int32_t(1080)));
  P.SetProp(pcProxySocksVersion, Variant(int32_t(svSocks5)));
  P.SetProp(pcSSLCipher, Variant("AES"));
  EXPECT_EQ(P.ProxyOptions->Port, 1080);
  EXPECT_EQ(P.ProxyOptions->SocksVersion, svSocks5);
  EXPECT_EQ(P.SSLOptions->Cipher, "AES");

  // Parameters with options find their pool again, and the pool's
  // connections receive the options.
  auto C1 = Take(P);
  auto C2 = Take(P);
  EXPECT_EQ(C1->Pool, C2->Pool);
  EXPECT_EQ(C1->GetHttpOptions()->Url, "http://h/");
  EXPECT_EQ(C1->GetProxyOptions()->Port, 1080);
  EXPECT_EQ(C1->GetSSLOptions()->Cipher, "AES");
  Put(C1);
  Put(C2);

  TCRConnectionParameters T;
  T.Username = "sa";
  T.Server = "srv";
  T.PoolId = 3;
  T.MinPoolSize = 1;
  T.MaxPoolSize = 9;
  T.ConnectionLifeTime = 60000;
  T.Validate = true;
  std::string S;
  T.AsString(S);
  EXPECT_EQ(S, "Username=sa\rServer=srv\rPoolId=3\rMinPoolSize=1\rMaxPoolSize=9\r"
               "ConnectionLifeTime=60000\rValidate=True\r");
}

TEST_F(ConnectionPool, IdleConnectionsComeBackInReturnOrder) {
  TCRConnectionParameters P;
  auto A = Take(P), B = Take(P);
  TCRConnection* PA = A.get();
  TCRConnection* PB = B.get();
  EXPECT_TRUE(Put(A));
  EXPECT_TRUE(Put(B));
  EXPECT_EQ(LocalPool(kLocal)->GetIdle(), 2);
  auto X = Take(P), Y = Take(P);
  EXPECT_EQ(X.get(), PA);
  EXPECT_EQ(Y.get(), PB);
  EXPECT_EQ(LocalPool(kLocal)->InUse, 2);
  Put(X);
  Put(Y);
  EXPECT_EQ(LocalPool(kLocal)->InUse, 0);
}

TEST_F(ConnectionPool, ReturnJudgesLifetimeReuseAndValidation) {
  struct Case {
    const char* What;
    uint32_t LifeTime;
    uint32_t Age;
    bool Reusable;
    bool MarkInvalid;  // MarkForValidation before the return
    bool Valid;
    bool Kept;
  };
  const Case Cases[] = {
      {"unlimited lifetime", 0, 100000, true, false, true, true},
      {"within lifetime", 5000, 0, true, false, true, true},
      {"lifetime passed", 5000, 10000, true, false, true, false},
      {"not reusable", 0, 0, false, false, true, false},
      {"marked and valid", 0, 0, true, true, true, true},
      {"marked and invalid", 0, 0, true, true, false, false},
  };
  for (const Case& C : Cases) {
    TCRConnectionParameters P;
    P.ConnectionLifeTime = C.LifeTime;
    auto Conn = Take(P);
    Conn->ConnectTime = GetTickCount() - C.Age;
    Conn->Reusable = C.Reusable;
    static_cast<TPoolConn*>(Conn.get())->Valid = C.Valid;
    if (C.MarkInvalid) LocalPool(kLocal)->MarkForValidation();
    EXPECT_EQ(Put(Conn), C.Kept) << C.What;
    EXPECT_EQ(gLiveConnections.load(), C.Kept ? 1 : 0) << C.What;
    EXPECT_EQ(LocalPool(kLocal)->InUse, 0) << C.What;
    TCRConnectionPoolManager::Clear(kLocal);
  }
}

TEST_F(ConnectionPool, TakeValidatesAndDiscardsByVersion) {
  TCRConnectionParameters P;
  P.Validate = true;
  auto C = Take(P);
  TCRConnection* First = C.get();
  static_cast<TPoolConn*>(C.get())->Valid = false;
  Put(C);
  auto D = Take(P);  // the idle one fails validation: a new one is made
  EXPECT_NE(D.get(), nullptr);
  EXPECT_EQ(gValidCalls.load(), 1);
  EXPECT_EQ(gLiveConnections.load(), 1);
  (void)First;
  Put(D);

  // Invalidate twice: the idle connection's stamp falls below
  // InvalidateVersion and it is dropped without a check.
  TCRConnectionParameters Q;
  auto E = Take(Q);
  Put(E);
  TCRConnectionPoolManager::Invalidate(kLocal);
  TCRConnectionPoolManager::Invalidate(kLocal);
  gValidCalls = 0;
  auto F = Take(Q);
  EXPECT_EQ(gValidCalls.load(), 0);
  EXPECT_EQ(F->PoolVersion, 2);
  Put(F);
}

TEST_F(ConnectionPool, FailuresGiveBackTheTakersPlace) {
  TCRConnectionParameters P;
  P.MaxPoolSize = 1;
  gFailConnects = 1;
  EXPECT_THROW(Take(P), Exception);
  EXPECT_EQ(LocalPool(kLocal)->InUse, 0);
  auto C = Take(P);  // the place is free again
  ASSERT_NE(C, nullptr);
  EXPECT_EQ(LocalPool(kLocal)->InUse, 1);
  Put(C);
}

TEST_F(ConnectionPool, MissingOverridesAreReported) {
  TCRConnectionParameters P;
  const auto Bare = PoolManagerClassOf<TBareManager>();
  try {
    TCRConnectionPoolManager::GetConnection(Bare, P);
    FAIL();
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "The TCRLocalConnectionPool.GetConnectorClass function must be overriden");
  }
  EXPECT_EQ(LocalPool(Bare)->InUse, 0);
  try {
    TCRConnectionPoolManager::GetPoolManagerIndex();
    FAIL();
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "The TCRConnectionPoolManager.GetPoolManagerIndex function must be overriden");
  }
  try {
    TCRConnectionPoolManager::SetPoolManagerIndex(0);
    FAIL();
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "The TCRConnectionPoolManager.SetPoolManagerIndex procedure must be overriden");
  }
}

TEST_F(ConnectionPool, ReturnToAnotherPoolIsRefused) {
  TCRConnectionParameters P, Q;
  Q.PoolId = 1;
  auto A = Take(P), B = Take(Q);
  EXPECT_THROW(A->Pool->PutConnection(B.get()), EAssertionFailed);
  EXPECT_EQ(B->Pool, LocalPool(kLocal, 1));
  Put(A);
  Put(B);
}

TEST_F(ConnectionPool, ThirdTakerWaitsForAReturn) {
  TCRConnectionParameters P;
  P.MaxPoolSize = 2;
  auto A = Take(P), B = Take(P);
  TCRConnection* PA = A.get();
  std::atomic<bool> Done{false};
  std::unique_ptr<TCRConnection> Got;
  std::thread T([&] {
    TCRConnectionParameters Q;
    Q.MaxPoolSize = 2;
    Got = Take(Q);
    Done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(Done.load());
  Put(A);
  T.join();
  EXPECT_EQ(Got.get(), PA);
  Put(Got);
  Put(B);
}

// A taker woken without a free place waits again: with the infinite
// time-out until a return, with a time-out until it has passed since the
// start of the take.
TEST_F(ConnectionPool, WokenTakerWithoutAPlaceWaitsAgain) {
  for (uint32_t Timeout : {INFINITE, 600u}) {
    TCRConnectionParameters P;
    P.MaxPoolSize = 1;
    auto A = Take(P);
    TCRConnection* PA = A.get();
    auto* Pool = static_cast<TTestPool*>(LocalPool(kLocal));
    PoolWaitTimeout = Timeout;
    std::atomic<bool> Done{false};
    std::unique_ptr<TCRConnection> Got;
    std::string Error;
    const auto Start = std::chrono::steady_clock::now();
    std::thread T([&] {
      TCRConnectionParameters Q;
      Q.MaxPoolSize = 1;
      try {
        Got = Take(Q);
      } catch (const Exception& E) {
        Error = E.Message();
      }
      Done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(Done.load());
    Pool->SignalWithoutRoom();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(Done.load()) << Timeout << ": " << Error;
    if (Timeout == INFINITE) {
      Put(A);
      T.join();
      EXPECT_EQ(Got.get(), PA);
      Put(Got);
    } else {
      T.join();
      const auto Waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - Start)
                              .count();
      EXPECT_EQ(Error, "Maximum connections reached in pool");
      // Waited out the time-out (the pool's millisecond tick may round one
      // millisecond below this clock), far past the wake-up at 30 ms.
      EXPECT_GE(Waited, 590);
      EXPECT_EQ(Pool->InUse, 1);  // the refused taker counted nothing
      Put(A);
    }
    PoolWaitTimeout = INFINITE;
  }
}

TEST_F(ConnectionPool, OverflowPoolNeverMakesOrRefuses) {
  TCRConnectionParameters P;
  P.MaxPoolSize = 1;
  auto None = TCRConnectionPoolManager::GetConnection(kOverflow, P);
  EXPECT_EQ(None, nullptr);
  ASSERT_NE(P.OverflowPool, nullptr);
  EXPECT_EQ(P.OverflowPoolVersion, 0);
  auto* Pool = static_cast<TCRLocalConnectionPool*>(P.OverflowPool);
  // The taker makes its own connections and stamps them with the pool.
  std::unique_ptr<TCRConnection> Own[3];
  for (auto& C : Own) {
    if (!C) {
      EXPECT_EQ(TCRConnectionPoolManager::GetConnection(kOverflow, P), nullptr);
    }
    C = New<TPoolConn>();
    C->Connect("");
    P.OverflowPool->AdoptConnection(C.get(), P.OverflowPoolVersion);
    EXPECT_EQ(C->Pool, P.OverflowPool);
  }
  EXPECT_EQ(Pool->InUse, 4);  // four takes, none refused
  Pool->MarkForValidation();
  auto None2 = TCRConnectionPoolManager::GetConnection(kOverflow, P);
  EXPECT_EQ(None2, nullptr);
  EXPECT_EQ(P.OverflowPoolVersion, 1);
  EXPECT_TRUE(Put(Own[0]));   // validated against the new version, kept
  EXPECT_FALSE(Put(Own[1]));  // MaxPoolSize idle already: freed
  EXPECT_FALSE(Put(Own[2]));
  EXPECT_EQ(Pool->GetIdle(), 1);
  EXPECT_EQ(gLiveConnections.load(), 1);
}

TEST_F(ConnectionPool, SweepsAgeOutAndTrimIdleConnections) {
  TCRConnectionParameters P;
  std::vector<std::unique_ptr<TCRConnection>> Conns;
  for (int I = 0; I < 17; ++I) Conns.push_back(Take(P));
  for (auto& C : Conns) Put(C);
  TCRConnectionPoolManager* M = TCRConnectionPoolManager::Find(kLocal);
  TCRLocalConnectionPool* Pool = LocalPool(kLocal);
  const int32_t Expected[] = {17, 15, 13, 11, 9, 8, 7, 6};
  for (int32_t N : Expected) {
    M->ValidatePools();
    EXPECT_EQ(Pool->GetIdle(), N);
    EXPECT_EQ(gLiveConnections.load(), N);
  }
  // The first sweep checks none (all returned since the previous one).
  EXPECT_GT(gValidCalls.load(), 0);
  M->ValidatePools();  // the ninth: every connection is too old; the pool goes
  EXPECT_EQ(gLiveConnections.load(), 0);
  EXPECT_EQ(M->PoolCount(), 0);
  auto C = Take(P);  // a fresh pool
  EXPECT_EQ(M->PoolCount(), 1);
  Put(C);
}

TEST_F(ConnectionPool, SweepKeepsMinimumWithoutChecks) {
  TCRConnectionParameters P;
  P.MinPoolSize = 1;
  auto C = Take(P);
  Put(C);
  TCRConnectionPoolManager* M = TCRConnectionPoolManager::Find(kLocal);
  for (int I = 0; I < 12; ++I) M->ValidatePools();
  EXPECT_EQ(gValidCalls.load(), 0);
  EXPECT_EQ(LocalPool(kLocal)->GetIdle(), 1);
  // MarkForValidation brings the check back at the next sweep.
  LocalPool(kLocal)->MarkForValidation();
  M->ValidatePools();
  EXPECT_EQ(gValidCalls.load(), 1);
  EXPECT_EQ(LocalPool(kLocal)->GetIdle(), 1);
}

TEST_F(ConnectionPool, InvalidIdleConnectionIsDroppedBySweep) {
  TCRConnectionParameters P;
  auto A = Take(P), B = Take(P);
  static_cast<TPoolConn*>(B.get())->Valid = false;
  Put(A);
  Put(B);
  TCRConnectionPoolManager* M = TCRConnectionPoolManager::Find(kLocal);
  M->ValidatePools();  // recent: kept unchecked
  EXPECT_EQ(LocalPool(kLocal)->GetIdle(), 2);
  M->ValidatePools();  // checked now
  EXPECT_EQ(gValidCalls.load(), 2);
  EXPECT_EQ(LocalPool(kLocal)->GetIdle(), 1);
}

TEST_F(ConnectionPool, ValidationThreadSweepsAndStops) {
  TCRConnectionParameters P;
  auto C = Take(P);
  TCRConnectionPoolManager* M = TCRConnectionPoolManager::Find(kLocal);
  C->Reusable = false;
  Put(C);  // freed: the pool is now empty
  M->SleepStep = 2;
  M->ValidateInterval = 10;
  for (int I = 0; I < 1000 && M->PoolCount() != 0; ++I) Sleep(2);
  EXPECT_EQ(M->PoolCount(), 0);
}

TEST_F(ConnectionPool, ConcurrentTakersAndSweeps) {
  TCRConnectionPoolManager* M = nullptr;
  {
    TCRConnectionParameters P;
    P.MaxPoolSize = 3;
    auto C = Take(P);
    M = TCRConnectionPoolManager::Find(kLocal);
    M->SleepStep = 1;
    M->ValidateInterval = 1;
    Put(C);
  }
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([] {
      TCRConnectionParameters P;
      P.MaxPoolSize = 3;
      for (int I = 0; I < 200; ++I) {
        auto C = Take(P);
        if (I % 7 == 0) static_cast<TPoolConn*>(C.get())->Valid = false;
        Put(C);
      }
    });
  for (auto& T : Threads) T.join();
  M->ValidateInterval = 30000;
  for (int I = 0; I < M->PoolCount(); ++I) EXPECT_EQ(M->GetPool(I)->InUse, 0);
}

// A connection the taker made itself and joined to an overflow pool loses
// the pool when the pool is freed first, as a handed-out one does; joining it
// to a second pool is refused.
TEST_F(ConnectionPool, AdoptedConnectionLosesItsFreedPool) {
  TCRConnectionParameters P;
  EXPECT_EQ(TCRConnectionPoolManager::GetConnection(kOverflow, P), nullptr);
  ASSERT_NE(P.OverflowPool, nullptr);
  auto Own = New<TPoolConn>();
  P.OverflowPool->AdoptConnection(Own.get(), P.OverflowPoolVersion);
  P.OverflowPool->AdoptConnection(Own.get(), P.OverflowPoolVersion);  // once is enough
  TCRConnectionParameters Q;
  Q.PoolId = 7;
  EXPECT_EQ(TCRConnectionPoolManager::GetConnection(kOverflow, Q), nullptr);
  EXPECT_THROW(Q.OverflowPool->AdoptConnection(Own.get(), 0), EAssertionFailed);
  EXPECT_EQ(Own->Pool, P.OverflowPool);
  FreePoolManagerList();
  EXPECT_EQ(Own->Pool, nullptr);
  Own.reset();
}

// Connections freed instead of returned, taken or adopted: freeing their
// pool afterwards reaches none of them (an address sanitizer run sees any
// write to the freed objects).
TEST_F(ConnectionPool, FreedConnectionsAreForgottenByTheirPool) {
  TCRConnectionParameters P;
  auto Taken = Take(P);
  TCRConnectionParameters Q;
  EXPECT_EQ(TCRConnectionPoolManager::GetConnection(kOverflow, Q), nullptr);
  auto Adopted = New<TPoolConn>();
  Q.OverflowPool->AdoptConnection(Adopted.get(), Q.OverflowPoolVersion);
  auto Kept = Take(P);
  Taken.reset();
  Adopted.reset();
  FreePoolManagerList();
  EXPECT_EQ(Kept->Pool, nullptr);
  Kept.reset();
}

// A connection that leaves its pool without going back to it (forgotten by
// its owner, or freed) gives back its place in use, once: a full pool then
// serves new takers at once, and an overflow pool with nothing in use or idle
// goes at the next sweep.
TEST_F(ConnectionPool, ConnectionLeavingItsPoolGivesBackItsPlaceOnce) {
  // A leaked place refuses a taker instead of keeping it waiting.
  PoolWaitTimeout = 200;
  struct TRestore {
    ~TRestore() { PoolWaitTimeout = INFINITE; }
  } Restore;
  {
    TCRConnectionParameters P;
    P.MaxPoolSize = 2;
    auto A = Take(P), B = Take(P);
    auto* Pool = LocalPool(kLocal);
    EXPECT_EQ(Pool->InUse, 2);
    A->Pool->ForgetConnection(A.get());
    A->Pool = nullptr;
    EXPECT_EQ(Pool->InUse, 1);
    Pool->ForgetConnection(A.get());  // no longer its pool's: nothing more
    A.reset();
    EXPECT_EQ(Pool->InUse, 1);
    B.reset();  // freed while it belongs to the pool
    EXPECT_EQ(Pool->InUse, 0);
    auto C = Take(P), D = Take(P);
    EXPECT_NE(C, nullptr);
    EXPECT_NE(D, nullptr);
    Put(C);
    Put(D);
    EXPECT_EQ(Pool->InUse, 0);
  }
  {
    TCRConnectionParameters P;
    P.MaxPoolSize = 1;
    EXPECT_EQ(TCRConnectionPoolManager::GetConnection(kOverflow, P), nullptr);
    auto Own = New<TPoolConn>();
    P.OverflowPool->AdoptConnection(Own.get(), P.OverflowPoolVersion);
    auto* Pool = static_cast<TCRLocalConnectionPool*>(P.OverflowPool);
    EXPECT_EQ(Pool->InUse, 1);
    Pool->ForgetConnection(Own.get());
    Own->Pool = nullptr;
    EXPECT_EQ(Pool->InUse, 0);
    EXPECT_EQ(Pool->GetTotalConnections(), 0);
    auto* M = TCRConnectionPoolManager::Find(kOverflow);
    M->ValidatePools();
    EXPECT_EQ(M->PoolCount(), 0);
  }
}

TEST_F(ConnectionPool, ConnectionInUseLosesItsFreedPool) {
  TCRConnectionParameters P;
  auto C = Take(P);
  FreePoolManagerList();
  EXPECT_EQ(C->Pool, nullptr);
  C.reset();
}

}  // namespace
