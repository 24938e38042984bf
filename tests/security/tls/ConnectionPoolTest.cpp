// The pool of secure connections over plain TCP to a local listener that
// accepts every connection and keeps it open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "security/base/NetPeer.h"
#include "security/tls/CRSecureConnection.h"

namespace {

using namespace ax;
using namespace nettest;

// Accepts connections until destroyed; counts them.
struct AcceptAll {
  Listener L;
  std::atomic<bool> Stop{false};
  std::atomic<int> Count{0};
  std::vector<int> Fds;
  std::thread T;
  AcceptAll() : T([this] {
    while (!Stop) {
      const int Fd = L.Accept(50);
      if (Fd >= 0) {
        Fds.push_back(Fd);
        ++Count;
      }
    }
    for (int Fd : Fds) close(Fd);
  }) {}
  ~AcceptAll() {
    Stop = true;
    T.join();
  }
};

TScSecureConnectionParameters Params(int Port, const std::string& Group, int32_t Max = 100) {
  TScSecureConnectionParameters P;
  P.HostName = "127.0.0.1";
  P.Port = Port;
  P.ConnectionGroupName = Group;
  P.MaxPoolSize = Max;
  P.Timeout = 5;
  return P;
}

// A pooled connection, connected when new.
TScSecureConnection* Take(const TScSecureConnectionParameters& P) {
  TScSecureConnection* C = TScConnectionPoolManager::GetConnection(P);
  if (!C->IsAlive()) C->Connect();
  return C;
}

TEST(ConnectionPool, ReturnedConnectionIsHandedOutAgain) {
  AcceptAll Server;
  const auto P = Params(Server.L.Port(), "again");
  TScSecureConnection* A = Take(P);
  A->ReturnToPool();
  TScSecureConnection* B = Take(P);
  EXPECT_EQ(A, B);
  B->ReturnToPool();
  EXPECT_EQ(TScConnectionPoolManager::IdleCountFor(P), 1);
  // Another group is another pool.
  TScSecureConnection* C = Take(Params(Server.L.Port(), "other"));
  EXPECT_NE(C, A);
  C->ReturnToPool();
  TScConnectionPoolManager::Clear();
}

TEST(ConnectionPool, FullPoolMakesTheNextTakerWait) {
  AcceptAll Server;
  const auto P = Params(Server.L.Port(), "one", 1);
  TScSecureConnection* A = Take(P);
  std::atomic<TScSecureConnection*> Second{nullptr};
  std::thread T([&] { Second = Take(P); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Second.load(), nullptr);  // still waiting
  A->ReturnToPool();
  T.join();
  EXPECT_EQ(Second.load(), A);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Server.Count.load(), 1);
  Second.load()->ReturnToPool();
  // With a wait limit, a taker that finds the pool full gives up.
  TScSecureConnection* B = Take(P);
  TScConnectionPoolManager::SetPoolWaitTimeout(100);
  try {
    TScConnectionPoolManager::GetConnection(P);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Maximum connections reached in pool");
  }
  TScConnectionPoolManager::SetPoolWaitTimeout(-1);
  B->ReturnToPool();
  TScConnectionPoolManager::Clear();
}

TEST(ConnectionPool, AgedOrReleasedConnectionsAreNotKept) {
  AcceptAll Server;
  auto P = Params(Server.L.Port(), "aged");
  P.ConnectionLifeTime = 100;
  TScSecureConnection* A = Take(P);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  A->ReturnToPool();  // too old: closed instead of kept
  EXPECT_EQ(TScConnectionPoolManager::IdleCountFor(P), 0);

  const auto Q = Params(Server.L.Port(), "released");
  TScSecureConnection* B = Take(Q);
  TScSecureConnection* C = Take(Q);
  B->ReturnToPool();
  // The idle connection dies; releasing C marks the pool for validation, so
  // the dead one is checked and dropped instead of being handed out.
  B->Vio()->Close();
  C->Release();
  TScSecureConnection* D = Take(Q);
  EXPECT_TRUE(D->IsAlive());
  EXPECT_TRUE(D->Vio()->GetConnected());
  D->ReturnToPool();
  TScConnectionPoolManager::Clear();
}

TEST(ConnectionPool, SweepsCloseStaleConnectionsAndDropEmptyPools) {
  AcceptAll Server;
  const auto P = Params(Server.L.Port(), "swept");
  TScSecureConnection* A = Take(P);
  A->ReturnToPool();
  EXPECT_EQ(TScConnectionPoolManager::IdleCountFor(P), 1);
  // Kept through eight sweeps without use, closed at the ninth; the pool,
  // left without connections or takers, goes in the same sweep.
  for (int I = 0; I < 8; ++I) TScConnectionPoolManager::SweepNow();
  EXPECT_EQ(TScConnectionPoolManager::IdleCountFor(P), 1);
  TScConnectionPoolManager::SweepNow();
  EXPECT_EQ(TScConnectionPoolManager::IdleCountFor(P), -1);
  // A later taker gets a new pool and a new connection.
  TScSecureConnection* B = Take(P);
  for (int I = 0; I < 100 && Server.Count < 2; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Server.Count.load(), 2);
  B->ReturnToPool();
  TScConnectionPoolManager::Clear();
}

TEST(ConnectionPool, ConnectionOutlivingItsPoolClosesOnReturn) {
  AcceptAll Server;
  const auto P = Params(Server.L.Port(), "gone");
  TScSecureConnection* A = Take(P);
  A->AddRef();  // the caller's own reference
  TScConnectionPoolManager::Clear();  // the pool goes while A is out
  EXPECT_EQ(A->Pool, nullptr);
  A->ReturnToPool();  // nothing to return to
  A->Release();
  EXPECT_FALSE(A->IsAlive());
  A->TCRWebHandler::Release();
}

// A connection ended from another thread (a handler, the pool's validation)
// while its own thread asks whether it lives: the flags both touch are read
// and written at once, and once Disconnect has returned no check calls the
// connection alive. (The thread sanitizer's run, tools/tsan.sh, reports a
// race here if either flag is a plain field.)
TEST(ConnectionPool, DisconnectFromAnotherThreadWhileTheOwnerChecks) {
  AcceptAll Server;
  const auto P = Params(Server.L.Port(), "racing");
  for (int Round = 0; Round < 20; ++Round) {
    TScSecureConnection* C = Take(P);
    ASSERT_TRUE(C->IsValid());
    std::atomic<bool> Ended{false};
    std::thread Ender([&] {
      C->Disconnect();
      Ended = true;
    });
    bool AliveAfterEnd = false;
    while (!Ended) {
      (void)C->IsValid();
      (void)C->IsAlive();
      (void)C->GetConnected();
    }
    Ender.join();
    AliveAfterEnd = C->IsValid() || C->IsAlive() || C->GetConnected();
    EXPECT_FALSE(AliveAfterEnd) << "round " << Round;
    C->Connect();  // a reconnect lives again
    EXPECT_TRUE(C->IsValid());
    C->ReturnToPool();
  }
  TScConnectionPoolManager::Clear();
}

}  // namespace
