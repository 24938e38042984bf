// The TCP connection interface over a transport, and the listening server
// thread: close handlers, connection limits, and prompt destruction of a
// thread that waits (for its start or for a connection).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScConsts.h"
#include "security/base/NetPeer.h"
#include "security/base/ScTCPConnection.h"

namespace {

using namespace ax;
using namespace nettest;
using Clock = std::chrono::steady_clock;

// Elapsed time since T on the steady clock, in seconds as a double, so a test can bound how long a
// destructor blocks.
double SecondsSince(Clock::time_point T) { return std::chrono::duration<double>(Clock::now() - T).count(); }

TEST(ScTCPConnection, RequiresATransport) {
  try {
    // Without a transport the constructor throws EScError with seInvalidInputArgs; ADD_FAILURE
    // records the case where it returns instead.
    TScTCPConnection C(nullptr, false);
    ADD_FAILURE();
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seInvalidInputArgs);
  }
}

// Records the order in which the close handlers fire and the sender each one got: Previous stands
// for the transport's own handler, Conn and Other for the connection's.
struct CloseLog {
  std::vector<std::string> Calls;
  TObject* VioSender = nullptr;
  TObject* ConnSender = nullptr;
  void Previous(TObject* S) { Calls.push_back("previous"); VioSender = S; }
  void Conn(TObject* S) { Calls.push_back("connection"); ConnSender = S; }
  void Other(TObject* S) { Calls.push_back("other"); ConnSender = S; }
};

TEST(ScTCPConnection, CloseHandlersRunInOrderAndAreRestored) {
  Listener L;
  TCRVioTcp Vio(nullptr, "", "127.0.0.1", L.Port(), ivIPv4);
  CloseLog Log;
  TMethod<void(TObject*)> Prev(&Log, &CloseLog::Previous);
  Vio.SetOnClose(Prev);
  {
    // While this connection lives, the transport's close handler is the connection's (checked at
    // 76), and that handler chains to Prev.
    Ref<TScTCPConnection> C = MakeRef<TScTCPConnection>(&Vio, false);
    C->SetOnClose(TMethod<void(TObject*)>(&Log, &CloseLog::Conn));
    // Changing the connection's handler leaves the transport calling the connection.
    C->SetOnClose(TMethod<void(TObject*)>(&Log, &CloseLog::Other));
    // A connection over a transport that has not connected reports closed and not connected.
    EXPECT_TRUE(C->GetClosed());
    EXPECT_FALSE(C->GetConnected());
    C->Connect();
    // The listener side is accepted so that the write at 62 has a reader and the close at 65 has a
    // peer.
    int Peer = L.Accept();
    EXPECT_FALSE(C->GetClosed());
    EXPECT_TRUE(C->GetConnected());
    TBytes Out = B("hi");
    EXPECT_EQ(C->Write(Out, 2), 2);
    EXPECT_EQ(S(ReadN(Peer, 2)), "hi");
    EXPECT_EQ(C->GetRemotePort(), L.Port());
    C->Close();
    EXPECT_TRUE(C->GetClosed());
    // Only "other" runs for the connection, because 54 replaced Conn. It runs first with the
    // connection as sender, then the transport's earlier handler runs with the transport as
    // sender.
    EXPECT_EQ(Log.Calls, (std::vector<std::string>{"other", "previous"}));
    EXPECT_EQ(Log.ConnSender, C.Get());
    EXPECT_EQ(Log.VioSender, &Vio);
    close(Peer);
  }
  // A connection that goes first gives the transport its own handler back.
  Vio.SetOnClose(Prev);
  {
    Ref<TScTCPConnection> C = MakeRef<TScTCPConnection>(&Vio, false);
    EXPECT_FALSE(Vio.GetOnClose() == Prev);
  }
  EXPECT_TRUE(Vio.GetOnClose() == Prev);
  Log.Calls.clear();
  Vio.Connect();
  int Peer = L.Accept();
  Vio.Close();
  // Once that connection is gone, closing the transport calls only Prev, so nothing still calls
  // into the destroyed connection.
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"previous"}));
  close(Peer);
}

// Connects to 127.0.0.1:Port and reports whether the server closed the connection.
bool ConnectAndSeeClose(int Port) {
  // The 5-second receive timeout keeps the read at 93 from blocking for ever if the server never
  // closes.
  TCRVioTcp C(nullptr, "", "127.0.0.1", Port, ivIPv4);
  C.SetReceiveTimeout(5);
  C.Connect();
  TBytes In(1);
  // Zero bytes with LastErrorCode 0 is the peer's orderly close; a read that failed is not counted
  // as a close.
  return C.ReadNoWait(In, 0, 1) == 0 && C.LastErrorCode == 0;
}

// The server thread calls these handlers, so the accepted list is guarded by M and the counters
// are atomic.
struct ServerLog {
  std::mutex M;
  std::vector<std::unique_ptr<TCRVioTcp>> Accepted;
  std::atomic<int> Starts{0}, Stops{0};
  void OnStart(TObject*) { ++Starts; }
  void OnStop(TObject*) { ++Stops; }
  void AfterAccept(TObject*, TCRVioTcp* Vio) {
    std::lock_guard<std::mutex> G(M);
    // The log takes ownership of each accepted transport, which lives until Log is destroyed.
    Accepted.emplace_back(Vio);
  }
};

TEST(ScTCPServerThread, StopsAfterMaxConnections) {
  ServerLog Log;
  TScTCPServerThreadEvents Ev;
  Ev.OnStart = TMethod<void(TObject*)>(&Log, &ServerLog::OnStart);
  Ev.OnStop = TMethod<void(TObject*)>(&Log, &ServerLog::OnStop);
  Ev.AfterAccept = TScAfterAcceptEvent(&Log, &ServerLog::AfterAccept);
  // Port 0 lets the listener take a free port, read back at 115. The last argument, 2, is the
  // count after which the thread finishes. With true, the accepted sockets have SO_KEEPALIVE set,
  // as 132 checks.
  TScTCPServerThread T(Ev, "127.0.0.1", 0, ivIPv4, 5, true, 4, 2);
  // The listener is already bound by the constructor, so its port is known before Start.
  int32_t Port = T.Listener()->GetLocalPort();
  T.Start();
  for (int I = 0; I < 2; ++I) {
    TCRVioTcp C(nullptr, "", "127.0.0.1", Port, ivIPv4);
    C.Connect();
    C.Close();  // closed again before the server stops
  }
  auto End = Clock::now() + std::chrono::seconds(5);
  while (!T.IsFinished() && Clock::now() < End) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(T.IsFinished());
  EXPECT_EQ(T.Accepted(), 2);
  // A finished thread has closed its listener.
  EXPECT_FALSE(T.Listener()->GetConnected());
  EXPECT_EQ(Log.Starts, 1);
  EXPECT_EQ(Log.Stops, 1);
  std::lock_guard<std::mutex> G(Log.M);
  ASSERT_EQ(Log.Accepted.size(), 2u);
  EXPECT_EQ(Log.Accepted[0]->GetLocalPort(), Port);
  EXPECT_EQ(Log.Accepted[0]->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
}

TEST(ScTCPServerThread, WithoutAHandlerConnectionsCloseAtOnceAndCount) {
  TScTCPServerThreadEvents Ev;
  // There is no AfterAccept handler and the last argument is 0, so no connection count ends the
  // loop (see 145).
  TScTCPServerThread T(Ev, "127.0.0.1", 0, ivIPv4, 5, false, 4, 0);
  int32_t Port = T.Listener()->GetLocalPort();
  T.Start();
  EXPECT_TRUE(ConnectAndSeeClose(Port));
  EXPECT_TRUE(ConnectAndSeeClose(Port));
  auto End = Clock::now() + std::chrono::seconds(5);
  while (T.Accepted() < 2 && Clock::now() < End) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(T.Accepted(), 2);
  // Two connections with a limit of 0 leave the thread running.
  EXPECT_FALSE(T.IsFinished());
}

TEST(ScTCPServerThread, CheckIfStopListenEndsTheLoop) {
  std::atomic<int> Asked{0};
  TScTCPServerThreadEvents Ev;
  // Asked before every turn: go on the first time, stop the second.
  Ev.CheckIfStopListen = TScCheckIfStopListenEvent([&](TObject*, bool& NeedStop) { NeedStop = Asked++ >= 1; });
  TScTCPServerThread T(Ev, "127.0.0.1", 0, ivIPv4, 5, false, 4, 0);
  int32_t Port = T.Listener()->GetLocalPort();
  T.Start();
  // One accepted connection lets the loop come round to the second check, where NeedStop becomes
  // true.
  EXPECT_TRUE(ConnectAndSeeClose(Port));
  auto End = Clock::now() + std::chrono::seconds(5);
  while (!T.IsFinished() && Clock::now() < End) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(T.IsFinished());
}

TEST(ScTCPServerThread, DestroyingAWaitingThreadReturnsPromptly) {
  // Runs once destroying a thread that never started, and once destroying a thread blocked waiting
  // for a connection.
  for (bool Started : {false, true}) {
    SCOPED_TRACE(Started ? "waiting for a connection" : "never started");
    ServerLog Log;
    TScTCPServerThreadEvents Ev;
    Ev.OnStop = TMethod<void(TObject*)>(&Log, &ServerLog::OnStop);
    auto T = std::make_unique<TScTCPServerThread>(Ev, "127.0.0.1", 0, ivIPv4, 5, false, 4, 0);
    if (Started) {
      T->Start();
      // 50 ms gives the started thread time to begin waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto T0 = Clock::now();
    T.reset();
    EXPECT_LT(SecondsSince(T0), 2.0);
    // A thread stopped before its body began runs no body at all.
    if (Started) {
      EXPECT_EQ(Log.Stops, 1);
    }
  }
}

TEST(ScTCPServerThread, BindFailurePropagates) {
  Listener Taken;
  TScTCPServerThreadEvents Ev;
  std::unique_ptr<TScTCPServerThread> T;
  try {
    // Taken already holds this port, so the bind in the constructor throws and T stays empty.
    T = std::make_unique<TScTCPServerThread>(Ev, "127.0.0.1", Taken.Port(), ivIPv4, 5, false, 4, 0);
    ADD_FAILURE() << "bound a port in use";
  } catch (const SocketException& E) {
    // rfind at position 0 tests for a prefix; the system's error text follows it.
    EXPECT_EQ(E.Message().rfind("Cannot bind to address '127.0.0.1':\r\n", 0), 0u) << E.Message();
  }
}

}  // namespace
