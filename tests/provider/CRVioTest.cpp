// The transport base: buffered reads, retried writes, close handling, the
// receive thread over a socket pair, the handler adapter and the web handler.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "provider/CRVio.h"

namespace ax {
namespace {

using testtools::MessageOf;

// A transport whose reads and writes follow a script.
class TScriptVio : public TCRVio {
  AX_CLASS(TScriptVio, TCRVio)
 public:
  // Entries are consumed from the front. An entry longer than the count asked for is split, and
  // the rest goes back to the front for the next call.
  std::deque<std::string> Reads;     // each ReadNoWait hands out one entry (clipped)
  std::vector<int32_t> ReadSizes;    // the counts asked for
  std::deque<int32_t> Accepts;       // each WriteNoWait accepts this many (then 0)
  // Gathers only the bytes each WriteNoWait accepted, so a test can compare it against the count
  // that Write reported.
  std::string Written;
  int32_t WriteCalls = 0;
  // -1 turns the error off. Otherwise every call after this many calls records error code 104 and
  // returns -1. With 1, the first call accepts normally and the second fails.
  int32_t ErrorAfterWrites = -1;
  // The close test counts these two to show that a repeated Close reaches the transport hooks only
  // once.
  int32_t Shutdowns = 0;
  int32_t InternalCloses = 0;

  void Connect() override { InitConnect(); }
  // Example: with "abcdefghij" queued and Count 4, it copies "abcd", leaves "efghij" at the front
  // and returns 4. An empty queue returns 0, which the base read takes as nothing more arriving.
  int32_t ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) override {
    ReadSizes.push_back(Count);
    if (Reads.empty()) return 0;
    std::string S = Reads.front();
    Reads.pop_front();
    if (int32_t(S.size()) > Count) {
      Reads.push_front(S.substr(size_t(Count)));
      S.resize(size_t(Count));
    }
    std::copy(S.begin(), S.end(), Buffer.begin() + Offset);
    return int32_t(S.size());
  }
  // An empty Accepts queue makes every call accept 0 bytes, which the base counts as an empty
  // attempt.
  int32_t WriteNoWait(const TBytes& Buffer, int32_t Offset, int32_t Count) override {
    ++WriteCalls;
    if (ErrorAfterWrites >= 0 && WriteCalls > ErrorAfterWrites) {
      LastErrorCode = 104;
      return -1;
    }
    int32_t N = 0;
    if (!Accepts.empty()) {
      N = std::min(Accepts.front(), Count);
      Accepts.pop_front();
    }
    Written.append(Buffer.begin() + Offset, Buffer.begin() + Offset + N);
    return N;
  }
  // Reports data while any scripted entry remains, so waits never block in these tests.
  bool WaitForData(int32_t) override { return !Reads.empty(); }
  void Shutdown() override { ++Shutdowns; }
  void InternalClose() override { ++InternalCloses; }
};

TEST(TransportBase, ReadReturnsWhatArrivedBeforeAnEmptyRead) {
  TScriptVio V;
  V.Connect();
  V.Reads = {std::string(40, 'x')};
  TBytes B(100);
  // The first fill returns all 40 bytes. The next fill finds the queue empty and returns 0, so
  // Read stops with what it has instead of waiting for 100.
  EXPECT_EQ(V.Read(B, 0, 100), 40);
  EXPECT_EQ(B[39], 'x');
  // The small read was one fill of the whole 32,768-byte buffer.
  ASSERT_FALSE(V.ReadSizes.empty());
  EXPECT_EQ(V.ReadSizes[0], TCRVio::ReadBufferSize);
}

TEST(TransportBase, SmallReadsAreServedFromTheBufferLargeOnesGoStraight) {
  TScriptVio V;
  V.Connect();
  V.Reads = {"abcdefghij"};
  TBytes B(4);
  // This read fills the base buffer with all ten bytes. Four are handed out and six stay buffered.
  EXPECT_EQ(V.Read(B, 0, 4), 4);
  EXPECT_EQ(std::string(B.begin(), B.end()), "abcd");
  EXPECT_EQ(V.Read(B, 1, 3), 3);
  EXPECT_EQ(std::string(B.begin() + 1, B.end()), "efg");
  // The second read is served from the six buffered bytes, so ReadNoWait was called just once.
  EXPECT_EQ(V.ReadSizes.size(), 1u);  // no further read: the buffer held them

  TBytes Big(5000);
  V.Reads.push_back(std::string(4997, 'y'));
  // The three buffered bytes "hij" come first. The remaining 4997 are asked for directly into Big,
  // not through the buffer, as the last recorded count shows.
  EXPECT_EQ(V.Read(Big, 0, 5000), 5000);  // "hij" from the buffer, then straight
  EXPECT_EQ(std::string(Big.begin(), Big.begin() + 3), "hij");
  EXPECT_EQ(V.ReadSizes.back(), 4997);
  EXPECT_EQ(Big[4999], 'y');
}

TEST(TransportBase, ReadAndWriteRefuseRangesOutsideTheBuffer) {
  TScriptVio V;
  V.Connect();
  TBytes B(10);
  // Offset 5 plus count 6 passes the end of the 10-byte buffer. Negative offsets and counts are
  // refused in the same way.
  EXPECT_THROW(V.Read(B, 5, 6), EArgumentOutOfRangeException);
  EXPECT_THROW(V.Read(B, -1, 2), EArgumentOutOfRangeException);
  EXPECT_THROW(V.Write(B, 0, 11), EArgumentOutOfRangeException);
  EXPECT_THROW(V.Write(B, 2, -1), EArgumentOutOfRangeException);
  // A zero-length read at the very end of the buffer is in range and returns 0.
  EXPECT_EQ(V.Read(B, 10, 0), 0);
}

TEST(TransportBase, WriteRetriesThreeEmptyAttempts) {
  struct Case {
    std::deque<int32_t> Accepts;
    int32_t ErrorAfter;
    int32_t Count;
    int32_t Written;
    int32_t Calls;
  };
  const Case Cases[] = {
      {{}, -1, 10, 0, 3},                // nothing accepted, no error: three attempts
      {{4, 0, 0, 6}, -1, 10, 10, 4},     // two empty attempts, then the rest
      {{4, 0, 3, 0, 0, 0}, -1, 10, 7, 6},  // a success resets the allowance
      {{4}, 1, 10, 4, 2},                // a recorded error stops at once
  };
  // Case three traced: 4 bytes accepted, one empty attempt, then 3 accepted, which resets the
  // count of empty attempts. Three more empty attempts end the loop after 6 calls with 7 bytes
  // written. In case four, the second call fails and Write returns the 4 bytes already written.
  for (const Case& C : Cases) {
    TScriptVio V;
    V.Connect();
    V.Accepts = C.Accepts;
    V.ErrorAfterWrites = C.ErrorAfter;
    TBytes B(size_t(C.Count), 'z');
    EXPECT_EQ(V.Write(B, 0, C.Count), C.Written);
    EXPECT_EQ(V.WriteCalls, C.Calls);
  }
}

TEST(TransportBase, CloseRunsOnceAndFiresOnCloseOnce) {
  TScriptVio V;
  V.Connect();
  EXPECT_TRUE(V.GetConnected());
  int Fired = 0;
  TObject* Sender = nullptr;
  // The handler throws on purpose. Close must swallow the exception, because the test goes on
  // without catching it.
  V.SetOnClose(TMethod<void(TObject*)>([&](TObject* S) {
    ++Fired;
    Sender = S;
    throw Exception("swallowed");
  }));
  V.Close();
  // The second Close finds the transport already closed. It fires nothing and reaches neither hook
  // again.
  V.Close();
  EXPECT_EQ(Fired, 1);
  EXPECT_EQ(Sender, &V);
  EXPECT_EQ(V.Shutdowns, 1);
  EXPECT_EQ(V.InternalCloses, 1);
  EXPECT_FALSE(V.GetConnected());
  // A closed transport can be connected again.
  V.Connect();
  EXPECT_TRUE(V.GetConnected());
}

TEST(TransportBase, TimeoutsAndAbstractMessages) {
  TScriptVio V;
  EXPECT_EQ(V.GetTimeout(), 0);
  V.SetTimeout(5);
  // The timeout set here is not reported back; GetTimeout stays 0.
  EXPECT_EQ(V.GetTimeout(), 0);
  // The base WaitForData must be supplied by a transport.
  class TBare : public TCRVio {
   public:
    void Connect() override {}
    int32_t ReadNoWait(TBytes&, int32_t, int32_t) override { return 0; }
    int32_t WriteNoWait(const TBytes&, int32_t, int32_t) override { return 0; }
  } Bare;
  // TBare overrides only the three abstract methods, so the base WaitForData body runs and throws.
  EXPECT_EQ(MessageOf([&] { Bare.WaitForData(0); }),
            "The TCRVio.WaitForData function must be overriden");
  // GetAvailable fails with the WaitForData message, so it goes through WaitForData.
  EXPECT_EQ(MessageOf([&] { Bare.GetAvailable(); }),
            "The TCRVio.WaitForData function must be overriden");
}

TEST(TransportBase, ReceiveRequestsNeedTheRightOrder) {
  TScriptVio V;
  V.Connect();
  TBytes B(16);
  // EndReceive before any BeginReceive is refused.
  EXPECT_EQ(MessageOf([&] { V.EndReceive(nullptr); }), "Input/Output error");
  std::atomic<int> Calls{0};
  AsyncCallback Routine([&](IScAsyncResult*) { ++Calls; }, &Calls);
  V.BeginReceive(B, 0, 16, Routine);
  // A second request while one is still pending is refused with the same message.
  EXPECT_EQ(MessageOf([&] { V.BeginReceive(B, 0, 16, Routine); }), "Input/Output error");
  // Ending the pending request with no data queued returns 0 and clears the request, so a new
  // BeginReceive is checked again.
  EXPECT_EQ(V.EndReceive(nullptr), 0);  // nothing to read
  // Offset 8 plus count 9 overruns the 16-byte buffer.
  EXPECT_THROW(V.BeginReceive(B, 8, 9, Routine), EArgumentOutOfRangeException);
  V.Close();
  // Close stops and frees the receive thread started by BeginReceive.
  EXPECT_EQ(V.ReceiveThread(), nullptr);
}

// A transport over one end of a socket pair.
class TSocketVio : public TCRVio {
  AX_CLASS(TSocketVio, TCRVio)
 public:
  explicit TSocketVio(int Fd) : Fd_(Fd) {}
  // Closing in the destructor releases the descriptor if a test did not close the transport
  // itself.
  ~TSocketVio() override { Close(); }
  void Connect() override { InitConnect(); }
  int32_t ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) override {
    if (Fd_ < 0) return 0;
    // MSG_DONTWAIT keeps this from blocking. Waiting is left to WaitForData. A return of 0 also
    // means the peer closed its end.
    const ssize_t N = recv(Fd_, Buffer.data() + Offset, size_t(Count), MSG_DONTWAIT);
    if (N < 0) {
      // EAGAIN and EWOULDBLOCK only mean no data yet. They return 0 without recording an error.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        LastErrorCode = errno;
        LastError = "recv failed";
      }
      return 0;
    }
    return int32_t(N);
  }
  int32_t WriteNoWait(const TBytes& Buffer, int32_t Offset, int32_t Count) override {
    if (Fd_ < 0) return 0;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE. The
    // failure is reported as 0 bytes, which the base retry loop counts as an empty attempt.
    const ssize_t N = send(Fd_, Buffer.data() + Offset, size_t(Count), MSG_NOSIGNAL);
    return N < 0 ? 0 : int32_t(N);
  }
  bool WaitForData(int32_t Timeout) override {
    if (Fd_ < 0) return false;
    pollfd P{Fd_, POLLIN, 0};
    // poll waits up to Timeout milliseconds and reports data only when POLLIN is set.
    return poll(&P, 1, Timeout) > 0 && (P.revents & POLLIN);
  }
  // The base calls Shutdown only while the handle is held and never beside
  // InternalClose, and InternalClose once, on the thread that reads while a
  // receive thread runs: the descriptor needs no lock of its own.
  void Shutdown() override {
    // Counts any Shutdown after the handle was released, which the concurrent close test requires
    // to stay 0.
    if (Fd_ < 0) ++ShutdownsAfterRelease;
    if (Fd_ >= 0) shutdown(Fd_, SHUT_RDWR);
  }
  void InternalClose() override {
    ++Releases;
    if (Fd_ >= 0) close(Fd_);
    // Marking the descriptor as released makes later reads, writes, waits and shutdowns no-ops.
    Fd_ = -1;
  }

  // Atomic because the receive thread and the test thread can both reach InternalClose.
  std::atomic<int> Releases{0};
  std::atomic<int> ShutdownsAfterRelease{0};

 private:
  int Fd_ = -1;
};

struct SocketPair {
  // Fd[0] is handed to a TSocketVio, which closes it. The pair closes only Fd[1].
  int Fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Fd), 0); }
  ~SocketPair() {
    if (Fd[1] >= 0) close(Fd[1]);
  }
  // Anything written to Fd[1] arrives at the transport on Fd[0].
  void Send(const std::string& S) { ASSERT_EQ(send(Fd[1], S.data(), S.size(), 0), ssize_t(S.size())); }
};

TEST(TransportBase, AsyncReceiveCallsTheRoutineWhenDataArrives) {
  SocketPair P;
  TSocketVio V(P.Fd[0]);
  V.Connect();
  TBytes B(32);
  TEvent Arrived(true, false);
  int32_t Got = -1;
  AsyncCallback Routine(
      [&](IScAsyncResult* R) {
        // The routine is called with a null result, and EndReceive takes null as well.
        EXPECT_EQ(R, nullptr);
        Got = V.EndReceive(nullptr);  // allowed from inside the routine
        Arrived.SetEvent();
      },
      &Got);
  // The request asks for up to 30 bytes at offset 2. The 5 bytes sent land in B[2..6].
  V.BeginReceive(B, 2, 30, Routine);
  P.Send("hello");
  ASSERT_EQ(Arrived.WaitFor(5000), wrSignaled);
  EXPECT_EQ(Got, 5);
  EXPECT_EQ(std::string(B.begin() + 2, B.begin() + 7), "hello");
  // A second request re-arms the same thread.
  Arrived.ResetEvent();
  // A second BeginReceive after the first one ended hands the request to the same thread.
  V.BeginReceive(B, 0, 32, Routine);
  P.Send("again");
  ASSERT_EQ(Arrived.WaitFor(5000), wrSignaled);
  EXPECT_EQ(Got, 5);
  int Fired = 0;
  V.SetOnClose(TMethod<void(TObject*)>([&](TObject*) { ++Fired; }));
  V.Close();
  // OnClose fires once even though Close also has to stop a running receive thread.
  EXPECT_EQ(Fired, 1);
  EXPECT_EQ(V.ReceiveThread(), nullptr);
}

TEST(TransportBase, DataNotificationFiresOnDataArrived) {
  SocketPair P;
  TSocketVio V(P.Fd[0]);
  V.Connect();
  TEvent Arrived(true, false);
  std::atomic<int> Count{0};
  V.OnDataArrived = TMethod<void(TObject*)>([&](TObject* S) {
    EXPECT_EQ(S, &V);
    ++Count;
    TBytes Sink(64);
    // Without consuming, the byte would stay readable and the notification could fire again at
    // once.
    V.ReadNoWait(Sink, 0, 64);  // consume, so the routine is not called again at once
    Arrived.SetEvent();
  });
  V.SetDataNotification(true);
  EXPECT_TRUE(V.DataNotification());
  P.Send("x");
  ASSERT_EQ(Arrived.WaitFor(5000), wrSignaled);
  // At least one, because the notification may fire more than once before it is switched off.
  EXPECT_GE(Count.load(), 1);
  V.SetDataNotification(false);
  // Switching notification off twice must not throw.
  V.SetDataNotification(false);  // a repeated switch-off only cancels again
  EXPECT_FALSE(V.DataNotification());
}

TEST(TransportBase, PeerCloseEndsTheReceiveThreadAndClosesTheTransport) {
  SocketPair P;
  TSocketVio V(P.Fd[0]);
  V.Connect();
  std::atomic<int> Fired{0};
  V.SetOnClose(TMethod<void(TObject*)>([&](TObject*) { ++Fired; }));
  TBytes B(8);
  TEvent Arrived(true, false);
  int32_t Got = -1;
  V.BeginReceive(B, 0, 8, AsyncCallback([&](IScAsyncResult*) {
                   Got = V.EndReceive(nullptr);
                   Arrived.SetEvent();
                 }));
  // Closing the peer makes the pending receive read 0 bytes, which ends the request with no data.
  close(P.Fd[1]);
  P.Fd[1] = -1;
  ASSERT_EQ(Arrived.WaitFor(5000), wrSignaled);
  EXPECT_EQ(Got, 0);  // the peer closed: the thread is told to end
  // The thread closes the transport on its way out.
  for (int I = 0; I < 500 && !V.Closed(); ++I) Sleep(10);
  EXPECT_TRUE(V.Closed());
  for (int I = 0; I < 500 && Fired.load() == 0; ++I) Sleep(10);
  EXPECT_EQ(Fired.load(), 1);
  // The thread has already closed the transport. This Close only joins and frees the thread and
  // does not fire OnClose a second time.
  V.Close();  // stops and frees the finished thread
  EXPECT_EQ(V.ReceiveThread(), nullptr);
  EXPECT_EQ(Fired.load(), 1);
}

// Close on the caller's thread while the receive thread ends on its own (the
// peer closed): the handle is released once and never shut down after.
TEST(TransportBase, CloseBesideAnEndingReceiveThreadReleasesTheHandleOnce) {
  // Many rounds, with a 1 ms pause on odd rounds, vary how Close on this thread interleaves with
  // the receive thread ending after the peer closed.
  for (int Round = 0; Round < 200; ++Round) {
    SocketPair P;
    auto V = std::make_unique<TSocketVio>(P.Fd[0]);
    V->Connect();
    TBytes B(8);
    V->BeginReceive(B, 0, 8, AsyncCallback([&](IScAsyncResult*) { V->EndReceive(nullptr); }));
    close(P.Fd[1]);
    P.Fd[1] = -1;
    if (Round % 2) Sleep(1);
    V->Close();
    EXPECT_EQ(V->ReceiveThread(), nullptr);
    // Both paths may try to close; the descriptor must still be released exactly once.
    EXPECT_EQ(V->Releases.load(), 1) << Round;
    EXPECT_EQ(V->ShutdownsAfterRelease.load(), 0) << Round;
    // Destroying the transport runs Close again, which must find nothing left to release.
    V.reset();
  }
}

// ---------------------------------------------------------------------------
// Handlers

class TContext : public TObject {
  AX_CLASS(TContext, TObject)
 public:
  int32_t Timeout = 0;
  // Serves as both the read source and the write sink, so writes loop back to later reads.
  std::string Data;
};

class TFakeHandler : public TCRIOHandler {
  AX_CLASS(TFakeHandler, TCRIOHandler)
 public:
  std::string Host;
  int32_t Port = 0;
  std::string ProxyHost;
  int32_t Disconnects = 0;
  std::unique_ptr<TObject> Connect(const std::string& Server, int32_t APort, THttpOptions*,
                                   TProxyOptions* Proxy, TSSLOptions*, TSSHOptions*,
                                   TIPVersion) override {
    Host = Server;
    Port = APort;
    // Dereferences Proxy, so the tests that use this handler must pass proxy options.
    ProxyHost = Proxy->Hostname;
    auto C = std::make_unique<TContext>();
    C->Data = "from handler";
    return C;
  }
  void Disconnect(TObject*) override { ++Disconnects; }
  int32_t ReadNoWait(TObject* C, TBytes& B, int32_t Offset, int32_t Count) override {
    auto* Ctx = static_cast<TContext*>(C);
    // Hands out at most Count bytes and erases them from the front of Data.
    const int32_t N = std::min<int32_t>(Count, int32_t(Ctx->Data.size()));
    std::copy(Ctx->Data.begin(), Ctx->Data.begin() + N, B.begin() + Offset);
    Ctx->Data.erase(0, size_t(N));
    return N;
  }
  int32_t Write(TObject* C, const TBytes& B, int32_t Offset, int32_t Count) override {
    static_cast<TContext*>(C)->Data.append(B.begin() + Offset, B.begin() + Offset + Count);
    return Count;
  }
  bool WaitForData(TObject* C, int32_t) override {
    return !static_cast<TContext*>(C)->Data.empty();
  }
  int32_t GetTimeout(TObject* C) override { return static_cast<TContext*>(C)->Timeout; }
  void SetTimeout(TObject* C, int32_t V) override { static_cast<TContext*>(C)->Timeout = V; }
};

TEST(TransportHandler, AdapterDelegatesWithItsContext) {
  TFakeHandler H;
  TProxyOptions Proxy;
  Proxy.Hostname = "proxyhost";
  TCRVioHandler V("server", 5432, &H, nullptr, &Proxy, nullptr, nullptr, ivIPv4);
  // Changing the options after construction must not reach the handler, as the check on ProxyHost
  // after Connect shows.
  Proxy.Hostname = "changed later";  // the transport keeps its own copy
  TBytes B(12);
  // Before Connect there is no context. Read returns 0 and WaitForData is false instead of calling
  // the handler.
  EXPECT_EQ(V.Read(B, 0, 12), 0);  // no context yet
  EXPECT_FALSE(V.WaitForData(0));
  V.SetTimeout(30);
  // The timeout set before Connect is held by the adapter and passed to the new context on
  // Connect.
  EXPECT_EQ(V.GetTimeout(), 30);
  V.Connect();
  EXPECT_EQ(H.Host, "server");
  EXPECT_EQ(H.Port, 5432);
  EXPECT_EQ(H.ProxyHost, "proxyhost");
  EXPECT_EQ(V.GetTimeout(), 30);  // handed to the handler on connect
  V.SetReceiveTimeout(7);
  EXPECT_EQ(static_cast<TContext*>(V.Context())->Timeout, 7);
  EXPECT_TRUE(V.WaitForData(0));
  // All 12 bytes of "from handler" are read in one call.
  EXPECT_EQ(V.Read(B, 0, 12), 12);
  EXPECT_EQ(std::string(B.begin(), B.end()), "from handler");
  EXPECT_EQ(V.Write(B, 0, 4), 4);
  // Reading emptied Data, so the 4 written bytes are all that is left in the loopback.
  EXPECT_EQ(static_cast<TContext*>(V.Context())->Data, "from");
  // The adapter has no receive thread; both halves of the asynchronous receive are refused.
  EXPECT_EQ(MessageOf([&] { V.BeginReceive(B, 0, 1, AsyncCallback()); }), "Input/Output error");
  EXPECT_EQ(MessageOf([&] { V.EndReceive(nullptr); }), "Input/Output error");
  EXPECT_FALSE(V.GetContextFlag());
  V.Close();
  EXPECT_EQ(H.Disconnects, 1);
  // The adapter's Close disconnects the handler only; Closed stays false.
  EXPECT_FALSE(V.Closed());  // the adapter's Close only disconnects
}

TEST(TransportHandler, BaseOperationsMustBeOverridden) {
  TFakeHandler Concrete;
  TCRIOHandler& H = Concrete;
  TBytes B(1);
  struct Case {
    std::function<void()> Call;
    const char* Message;
  };
  // Reach the base bodies directly.
  const Case Cases[] = {
      {[&] { H.TCRIOHandler::ReadNoWait(nullptr, B, 0, 1); },
       "The TCRIOHandler.ReadNoWait function must be overriden"},
      {[&] { H.TCRIOHandler::Read(nullptr, B, 0, 1); },
       "The TCRIOHandler.Read function must be overriden"},
      {[&] { H.TCRIOHandler::Write(nullptr, B, 0, 1); },
       "The TCRIOHandler.Write function must be overriden"},
      {[&] { H.TCRIOHandler::WaitForData(nullptr, 0); },
       "The TCRIOHandler.WaitForData function must be overriden"},
      {[&] { H.TCRIOHandler::GetTimeout(nullptr); },
       "The TCRIOHandler.GetTimeout function must be overriden"},
      {[&] { H.TCRIOHandler::Disconnect(nullptr); },
       "The TCRIOHandler.Disconnect procedure must be overriden"},
      {[&] { H.TCRIOHandler::Renegotiate(nullptr); },
       "The TCRIOHandler.Renegotiate procedure must be overriden"},
      {[&] { H.TCRIOHandler::SetTimeout(nullptr, 1); },
       "The TCRIOHandler.SetTimeout procedure must be overriden"},
  };
  // Each call names the base method explicitly, which skips virtual dispatch to the fake's
  // overrides.
  for (const Case& C : Cases) EXPECT_EQ(MessageOf(C.Call), C.Message);
  std::string Name = "x";
  H.GetHandlerName(Name);
  // The base GetHandlerName replaces any prior value with an empty string.
  EXPECT_EQ(Name, "");
  // The adapter asserts that it was given a handler.
  EXPECT_THROW(TCRVioHandler("h", 1, nullptr, nullptr, nullptr, nullptr, nullptr, ivIPv4),
               EAssertionFailed);
}

TEST(TransportHandler, RegisteredClientsAreListed) {
  TFakeHandler H;
  TObject A, B;
  TCRIOHandlerUtils::RegisterClient(&H, &A);
  TCRIOHandlerUtils::RegisterClient(&H, &B);
  EXPECT_EQ(H.Clients.Count(), 2);
  TCRIOHandlerUtils::UnRegisterClient(&H, &A);
  ASSERT_EQ(H.Clients.Count(), 1);
  // Unregistering A leaves B as the only client, now at index 0.
  EXPECT_EQ(H.Clients.Get(0), &B);
}

// ---------------------------------------------------------------------------
// Web handler

class TScriptWeb : public TCRWebHandler {
  AX_CLASS(TScriptWeb, TCRWebHandler)
 public:
  std::deque<std::string> Reads;
  std::vector<int32_t> WriteSizes;
  std::string Written;
  bool Connected = true;
  static int Destroyed;
  bool GetConnected() override { return Connected; }
  // A peer failure shows up as this exception, whose message the failure tests check.
  void RaiseLastError() override { throw SocketException("peer closed", 104); }

 protected:
  // Protected, so an instance is destroyed only through Release. Destroyed counts how often that
  // happened.
  ~TScriptWeb() override { ++Destroyed; }
  void InternalWrite(const TBytes& B, int32_t Offset, int32_t Count) override {
    WriteSizes.push_back(Count);
    Written.append(B.begin() + Offset, B.begin() + Offset + Count);
  }
  // Same scripting as TScriptVio::ReadNoWait: an entry longer than Count is split and its rest
  // stays queued.
  int32_t InternalRead(TBytes& B, int32_t Offset, int32_t Count) override {
    if (Reads.empty()) return 0;
    std::string S = Reads.front();
    Reads.pop_front();
    if (int32_t(S.size()) > Count) {
      Reads.push_front(S.substr(size_t(Count)));
      S.resize(size_t(Count));
    }
    std::copy(S.begin(), S.end(), B.begin() + Offset);
    return int32_t(S.size());
  }
};
int TScriptWeb::Destroyed = 0;

// Adopt takes over the single reference a new handler starts with; the Release test shows a
// RefCount of 2 after one AddRef.
Ref<TScriptWeb> NewWeb() { return Ref<TScriptWeb>::Adopt(new TScriptWeb()); }

TEST(WebHandler, BufferedWritesGatherSixteenKilobytes) {
  struct Case {
    std::vector<int32_t> Writes;
    std::vector<int32_t> Out;  // sizes reaching InternalWrite, flush included
    int32_t Left;              // buffered before the flush
  };
  const Case Cases[] = {
      {{20000}, {20000}, 0},
      {{16384}, {16384}, 0},
      {{10000, 10000}, {16384, 3616}, 3616},
      {{100, 20000}, {16384, 3716}, 3716},
      {{1000, 31000}, {16384, 15616}, 0},   // a remainder of 14,336 or more goes straight out
      {{16383, 1}, {16384}, 0},
      {{5, 5}, {10}, 10},
  };
  // Traced case {1000, 31000}: 1000 bytes are buffered. 15384 more fill the buffer to 16384, and
  // it is written. The remaining 15616 go straight out, so nothing is left before the flush. With
  // {10000, 10000}, the remainder of 3616 is buffered instead and comes out on the flush.
  for (const Case& C : Cases) {
    auto W = NewWeb();
    W->BeginWriteBuffering();
    std::string Expected;
    char Fill = 'a';
    for (int32_t N : C.Writes) {
      const TBytes B(size_t(N), static_cast<uint8_t>(Fill));
      Expected.append(size_t(N), Fill++);
      // Buffered or not, Write reports the full count.
      EXPECT_EQ(W->Write(B, 0, N), N);
    }
    EXPECT_EQ(W->WriteCount(), C.Left);
    W->FlushWriteBuffer();
    // Flushing also ends buffering mode.
    EXPECT_FALSE(W->WriteBuffering());
    EXPECT_EQ(W->WriteSizes, C.Out);
    EXPECT_EQ(W->Written, Expected);  // nothing lost or reordered
  }
  auto W = NewWeb();
  TBytes B(3, 'q');
  EXPECT_EQ(W->Write(B, 1, 2), 2);  // unbuffered: straight through
  EXPECT_EQ(W->WriteSizes, std::vector<int32_t>{2});
  // Offset 2 plus count 2 overruns the 3-byte buffer.
  EXPECT_THROW(W->Write(B, 2, 2), EArgumentOutOfRangeException);
}

TEST(WebHandler, WriteLineEncodesAndEndsWithCRLF) {
  auto W = NewWeb();
  W->WriteLine("GET / HTTP/1.1");
  W->WriteLine("h\xC3\xA9", Encoding::GetUTF8());
  // Each line ends in CRLF, and the UTF-8 bytes come out unchanged.
  EXPECT_EQ(W->Written, "GET / HTTP/1.1\r\nh\xC3\xA9\r\n");
  W->WriteBytes(TBytes{'x', 'y'});
  EXPECT_EQ(W->Written.substr(W->Written.size() - 2), "xy");
}

TEST(WebHandler, ReadLineNeedsCarriageReturnAndLineFeed) {
  struct Case {
    std::deque<std::string> Reads;
    std::vector<std::string> Lines;
  };
  const Case Cases[] = {
      {{"ab\ncd\r\n"}, {"ab\ncd"}},
      {{"one\r", "\ntwo\r\n"}, {"one", "two"}},
      {{"x\r\ny\r\n\r\n"}, {"x", "y", ""}},
      {{"par", "tial", "\r\n"}, {"partial"}},
      {{"a\rb\r\n"}, {"a\rb"}},
  };
  // A line ends only at CR followed by LF, even when the pair is split across two reads. A lone LF
  // or CR stays in the line. Once every byte is consumed, both read positions are back at 0.
  for (const Case& C : Cases) {
    auto W = NewWeb();
    W->Reads = C.Reads;
    for (const std::string& Expected : C.Lines) {
      std::string Line;
      W->ReadLine(Line);
      EXPECT_EQ(Line, Expected);
    }
    EXPECT_EQ(W->ReadPos(), 0);
    EXPECT_EQ(W->ReadEnd(), 0);
  }
  auto W = NewWeb();
  W->Connected = false;
  W->Reads = {"ignored\r\n"};
  std::string Line = "old";
  // While disconnected, ReadLine returns an empty line without reading the queued data.
  W->ReadLine(Line);
  EXPECT_EQ(Line, "");
}

TEST(WebHandler, ReadLineFailures) {
  {
    auto W = NewWeb();
    // The reads run out before any CRLF arrives, so ReadLine raises the last error.
    W->Reads = {"no end"};
    EXPECT_EQ(MessageOf([&] {
                std::string L;
                W->ReadLine(L);
              }),
              "peer closed");
  }
  {
    auto W = NewWeb();
    // No CRLF ever comes, so the line buffer grows until it holds MaxLineBuffer bytes and ReadLine
    // gives up.
    for (int I = 0; I < 101; ++I) W->Reads.push_back(std::string(32768, 'a'));
    EXPECT_EQ(MessageOf([&] {
                std::string L;
                W->ReadLine(L);
              }),
              "Read string is too large to process");
    EXPECT_EQ(W->ReadEnd(), TCRWebHandler::MaxLineBuffer);
  }
  {
    auto W = NewWeb();
    W->Reads = {"abc", "def\r\n"};
    int Checks = 0;
    EXPECT_EQ(MessageOf([&] {
                std::string L;
                // ReadLine calls the callback while it reads. An exception from the callback ends
                // ReadLine and is passed on to the caller.
                W->ReadLine(L, [&] {
                  if (++Checks == 1) throw Exception("Operation canceled");
                });
              }),
              "Operation canceled");
  }
}

TEST(WebHandler, ReadNoWaitUsesTheBufferForSmallReads) {
  auto W = NewWeb();
  W->Reads = {"0123456789"};
  TBytes B(4);
  // The 4-byte read fills the buffer with all ten bytes and hands out four.
  EXPECT_EQ(W->ReadNoWait(&B, 0, 4), 4);
  EXPECT_EQ(std::string(B.begin(), B.end()), "0123");
  EXPECT_TRUE(W->WaitForData(0));
  // A null destination discards the bytes instead of copying them.
  EXPECT_EQ(W->ReadNoWait(nullptr, 0, 2), 2);  // skips "45"
  EXPECT_EQ(W->ReadNoWait(&B, 0, 4), 4);
  EXPECT_EQ(std::string(B.begin(), B.end()), "6789");
  // With the buffer drained and no entries queued, nothing is waiting.
  EXPECT_FALSE(W->WaitForData(0));
  EXPECT_EQ(W->ReadNoWait(&B, 0, 4), 0);

  TBytes Big(3000);
  W->Reads = {std::string(3000, 'b')};
  // A large read bypasses the buffer, so ReadEnd stays 0.
  EXPECT_EQ(W->ReadNoWait(&Big, 0, 3000), 3000);  // straight into the destination
  EXPECT_EQ(W->ReadEnd(), 0);

  W->Reads = {"stream data"};
  TMemoryStream S;
  EXPECT_EQ(W->ReadNoWaitToStream(&S, 6), 6);
  EXPECT_EQ(S.Size(), 6);
  // FillReadBuffer returns only the bytes it could buffer: 5 of "stream data", after 6 went to the
  // stream.
  EXPECT_EQ(W->FillReadBuffer(5, -1), 5);
  // Asking for 100 moves only the 5 bytes the buffer holds.
  EXPECT_EQ(W->ReadFromBufferToStream(&S, 100), 5);
  EXPECT_EQ(S.Size(), 11);
}

TEST(WebHandler, ReleaseDestroysOnTheLastReference) {
  TScriptWeb::Destroyed = 0;
  auto* W = new TScriptWeb();
  W->AddRef();
  EXPECT_EQ(W->RefCount(), 2);
  W->Release();
  EXPECT_EQ(TScriptWeb::Destroyed, 0);
  W->Release();
  EXPECT_EQ(TScriptWeb::Destroyed, 1);
}

}  // namespace
}  // namespace ax
