// The socket procedures and the TCP transport on 127.0.0.1 and ::1:
// resolution, connect, bind/listen/accept, reads and writes, time-outs,
// vanishing peers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/QuotedValues.h"
#include "common/TestTools.h"
#include "security/base/NetPeer.h"
#include "security/base/ScVioTcp.h"

namespace {

using namespace ax;
using namespace nettest;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point T) {
  return std::chrono::duration<double>(Clock::now() - T).count();
}

// The descriptors this process holds open.
int OpenDescriptorCount() {
  DIR* D = opendir("/proc/self/fd");
  if (!D) return -1;
  int N = 0;
  while (readdir(D)) ++N;
  closedir(D);
  return N;
}

// A listener with a backlog of 0 that never accepts, its queue filled:
// further handshakes get no answer, so a connect to it waits for its
// time-out.
struct FullBacklog {
  Listener L{false, 0};
  std::vector<int> Fillers;
  FullBacklog() {
    for (int I = 0; I < 4; ++I) {
      int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_port = htons(uint16_t(L.Port()));
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A));
      Fillers.push_back(Fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~FullBacklog() {
    for (int Fd : Fillers) close(Fd);
  }
  int Port() const { return L.Port(); }
};

TEST(ScSocketProcedures, ParseIPv4AddressAcceptsOnlyDottedQuads) {
  struct Case { const char* Text; int64_t Expected; };
  const Case Cases[] = {
      {"10.0.0.1", 0x0100000A},          // bytes 10, 0, 0, 1 in memory order
      {"127.0.0.1", 0x0100007F},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},   // a real address, not the failure value
      {"1.2.3.300", -1},                 // no wrap to 44
      {"10.0.0", -1},
      {"a.b.c.d", -1},
      {"1.2.3.4.5", -1},
      {" 1.2.3.4", -1},
      {"1.2.3.4 ", -1},
      {"", -1},
      {"-1.2.3.4", -1},
  };
  for (const Case& C : Cases) EXPECT_EQ(ParseIPv4Address(C.Text), C.Expected) << C.Text;
  EXPECT_EQ(ParseIPv4Address(std::string("1.2.3.4\0x", 9)), -1);
  EXPECT_EQ(IPv4AddressToText(uint32_t(ParseIPv4Address("192.168.10.254"))), "192.168.10.254");
}

TEST(ScSocketProcedures, LooksLikeIPv6Address) {
  struct Case { const char* Text; bool Expected; };
  const Case Cases[] = {{"::1", true}, {"fe80::1%eth0", true}, {"2001:db8::/32", true},
                        {"127.0.0.1", false}, {"", false}, {"host", false}, {"[::1]", false},
                        {"a b:c", false}};
  for (const Case& C : Cases) EXPECT_EQ(LooksLikeIPv6Address(C.Text), C.Expected) << C.Text;
}

TEST(ScSocketProcedures, ResolveHostByIPVersion) {
  std::unique_ptr<TAddressRecord> R;
  ASSERT_EQ(ResolveHost("127.0.0.1", ivIPBoth, R), 0);
  EXPECT_EQ(R->Family, AF_INET);
  EXPECT_EQ(R->AddressLength, 16);
  ASSERT_EQ(R->SockAddr.size(), 16u);
  EXPECT_EQ(R->SockAddr[4], 127);
  EXPECT_EQ(R->SockAddr[7], 1);

  ASSERT_EQ(ResolveHost("::1", ivIPBoth, R), 0);
  EXPECT_EQ(R->Family, AF_INET6);
  EXPECT_EQ(R->AddressLength, 28);
  EXPECT_EQ(R->SockAddr[23], 1);

  // Only the IPv6 attempt is made: an IPv4 literal is never returned.
  EXPECT_EQ(ResolveHost("127.0.0.1", ivIPv6, R), -1);
  EXPECT_EQ(R, nullptr);
  EXPECT_EQ(ResolveHost("::1", ivIPv4, R), -1);
  EXPECT_EQ(ResolveHost("no-such-host.invalid", ivIPv4, R), -1);
}

TEST(ScSocketProcedures, WaitForSocketDataTimesOutWithoutAnError) {
  Listener L;
  const int Fd = ConnectLoopback(L.Port());
  ASSERT_GE(Fd, 0);
  int Peer = L.Accept();
  ASSERT_GE(Peer, 0);
  // A stale error number from an earlier call must not turn a time-out into a failure.
  errno = EBADF;
  int32_t Code = -1;
  EXPECT_FALSE(WaitForSocketData(Fd, 50, Code));
  EXPECT_EQ(Code, 0);
  EXPECT_FALSE(WaitForSocketData(Fd, 0, Code));
  EXPECT_EQ(Code, 0);
  // A descriptor above 1024 works like any other.
  int High = fcntl(Fd, F_DUPFD_CLOEXEC, 1500);
  ASSERT_GE(High, 1500);
  SendAll(Peer, B("x"));
  EXPECT_TRUE(WaitForSocketData(High, 2000, Code));
  EXPECT_EQ(Code, 0);
  close(High);
  close(Fd);
  close(Peer);
}

TEST(ScVioSocket, FreshTransportDefaults) {
  TCRVioTcp V(nullptr, "", "127.0.0.1", 1, ivIPv4);
  EXPECT_FALSE(V.GetConnected());
  EXPECT_EQ(V.GetSocketHandle(), -1);
  EXPECT_EQ(V.GetReceiveTimeout(), 30);
  EXPECT_EQ(V.GetSendTimeout(), 0);
  EXPECT_EQ(V.GetConnectionTimeout(), 0);
  EXPECT_EQ(V.GetSendBufferSize(), 8192);
  EXPECT_EQ(V.GetReceiveBufferSize(), 8192);
  EXPECT_TRUE(V.ProxyOptions()->ResolveDNS);
  EXPECT_EQ(RaisedMessage<SocketException>([&] { V.WaitForData(0); }), "Socket not connected");
  EXPECT_EQ(RaisedMessage<SocketException>([&] { V.GetAvailable(); }), "Socket not connected");
  EXPECT_EQ(RaisedMessage<SocketException>([&] { V.GetRemoteAddress(); }), "Socket not connected");
  TBytes Buf(4);
  EXPECT_EQ(V.Write(Buf, 0, 4), 0);
  EXPECT_EQ(V.LastError.Get(), "Error on data writing to the connection: Invalid socket");
}

// A transport connected to a listener, with the accepted peer descriptor.
struct Connected {
  Listener L;
  TCRVioTcp V;
  int Peer = -1;
  explicit Connected(bool V6 = false) : L(V6), V(nullptr, "", L.Host(), L.Port(), V6 ? ivIPv6 : ivIPv4) {
    V.Connect();
    Peer = L.Accept();
  }
  ~Connected() { if (Peer >= 0) close(Peer); }
};

TEST(ScVioTcp, ConnectReadWriteOnBothLoopbacks) {
  for (bool V6 : {false, true}) {
    SCOPED_TRACE(V6 ? "::1" : "127.0.0.1");
    Connected C(V6);
    ASSERT_TRUE(C.V.GetConnected());
    ASSERT_GE(C.Peer, 0);
    EXPECT_EQ(C.V.GetRemotePort(), C.L.Port());
    EXPECT_EQ(C.V.GetRemoteAddress(), V6 ? "0000:0000:0000:0000:0000:0000:0000:0001" : "127.0.0.1");
    EXPECT_EQ(C.V.GetLocalAddress(), C.V.GetRemoteAddress());
    EXPECT_GT(C.V.GetLocalPort(), 0);
    TBytes Out = B("ping");
    EXPECT_EQ(C.V.Write(Out, 0, 4), 4);
    EXPECT_EQ(S(ReadN(C.Peer, 4)), "ping");
    SendAll(C.Peer, B("pong!"));
    EXPECT_TRUE(C.V.WaitForData(2000));
    EXPECT_EQ(C.V.GetAvailable(), 1);
    TBytes In(16, 0);
    EXPECT_EQ(C.V.ReadNoWait(In, 2, 5), 5);
    EXPECT_EQ(S(TBytes(In.begin() + 2, In.begin() + 7)), "pong!");
    C.V.Close();
    EXPECT_FALSE(C.V.GetConnected());
    EXPECT_TRUE(ReadN(C.Peer, 1, 2000).empty());  // the peer sees the close
  }
}

TEST(ScVioTcp, EndpointCannotChangeWhileConnected) {
  Connected C;
  struct Case { std::function<void()> Set; const char* Msg; };
  const Case Cases[] = {
      {[&] { C.V.SetHost("other"); }, "Cannot change host for the active connection"},
      {[&] { C.V.SetBindAddress("0.0.0.0"); }, "Cannot change host for the active connection"},
      {[&] { C.V.SetPort(1); }, "Cannot change port for the active connection"},
      {[&] { C.V.SetBindPort(1); }, "Cannot change port for the active connection"},
      {[&] { C.V.SetIPVersion(ivIPv6); }, "Cannot change TCP/IP version for the active connection"},
  };
  for (const Case& K : Cases) {
    int32_t Code = -1;
    EXPECT_EQ(RaisedMessage<SocketException>(K.Set, &Code), K.Msg);
    EXPECT_EQ(Code, 0);
  }
  EXPECT_EQ(C.V.GetHost(), "127.0.0.1");
  EXPECT_EQ(C.V.GetPort(), C.L.Port());
  EXPECT_EQ(C.V.GetIPVersion(), ivIPv4);
  C.V.Close();
  C.V.SetHost("localhost");
  C.V.SetPort(7);
  EXPECT_EQ(C.V.GetHost(), "localhost");
  EXPECT_EQ(C.V.GetPort(), 7);
}

TEST(ScVioTcp, ReceiveTimeoutOnSilentPeerIsReportedOnce) {
  Connected C;
  C.V.SetReceiveTimeout(1);
  TBytes In(8, 0);
  auto T0 = Clock::now();
  EXPECT_EQ(C.V.ReadNoWait(In, 0, 8), 0);
  double Took = SecondsSince(T0);
  EXPECT_GE(Took, 0.8);
  EXPECT_LT(Took, 3.0);  // not the time-out over again for every retry
  EXPECT_EQ(C.V.LastErrorCode, EAGAIN);
  EXPECT_EQ(C.V.LastError.Get().rfind("Error on data reading from the connection:\r\n", 0), 0u) << C.V.LastError.Get();
}

TEST(ScVioTcp, PeerClosingMidReadGivesZeroWithoutError) {
  Connected C;
  SendAll(C.Peer, B("abc"));
  close(C.Peer);
  C.Peer = -1;
  TBytes In(8, 0);
  // The base read asks for 8 and gets the 3 that came before the close.
  EXPECT_EQ(C.V.Read(In, 0, 8), 3);
  EXPECT_EQ(S(TBytes(In.begin(), In.begin() + 3)), "abc");
  EXPECT_EQ(C.V.ReadNoWait(In, 0, 8), 0);
  EXPECT_EQ(C.V.LastErrorCode, 0);
  EXPECT_TRUE(C.V.LastError.empty());
}

TEST(ScVioTcp, WriteToVanishedPeerFailsWithoutSignal) {
  Connected C;
  close(C.Peer);
  C.Peer = -1;
  TBytes Out(65536, 'x');
  int32_t Total = 0;
  // The first writes may still be buffered; the reset surfaces soon after.
  for (int I = 0; I < 50 && C.V.LastErrorCode == 0; ++I) {
    Total += C.V.WriteNoWait(Out, 0, int32_t(Out.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(C.V.LastErrorCode == EPIPE || C.V.LastErrorCode == ECONNRESET) << C.V.LastErrorCode;
  EXPECT_EQ(C.V.LastError.Get().rfind("Error on data writing to the connection:\r\n", 0), 0u);
}

// A write stall limit ends a write whose peer stops taking bytes one limit
// after the last bytes went out, however many partial sends it made before,
// where the whole-second send time-out would wait longer; a write whose peer
// keeps reading, slowly, goes on past the limit; lifted, writes wait as before.
TEST(ScVioTcp, WriteStallLimitEndsAStalledWriteOnly) {
  Connected C;
  C.V.SetSendTimeout(30);
  const TBytes Out(size_t(32) << 20, 'x');  // far more than the socket buffers hold
  C.V.SetWriteStallLimit(600);
  auto T0 = Clock::now();
  const int32_t Sent = C.V.Write(Out, 0, int32_t(Out.size()));
  const double Took = SecondsSince(T0);
  EXPECT_GT(Sent, 0);
  EXPECT_LT(Sent, int32_t(Out.size()));
  EXPECT_GE(Took, 0.5);
  EXPECT_LT(Took, 1.5);
  EXPECT_EQ(C.V.LastErrorCode, ETIMEDOUT);
  EXPECT_EQ(C.V.LastError.Get().rfind("Error on data writing to the connection:\r\n", 0), 0u) << C.V.LastError.Get();

  // About 3 MB/s: 16 MiB more take well over the limit, yet all go. The
  // limit is longer here than above: the reader's pauses are short, but on
  // a busy machine a thread may wait its turn far longer than them.
  C.V.SetWriteStallLimit(3000);
  std::atomic<int64_t> Read{0};
  std::atomic<bool> Slow{true};
  std::thread Drain([&] {
    for (;;) {
      const Bytes Got = ReadN(C.Peer, 65536, 3000);
      if (Got.empty()) return;
      Read += int64_t(Got.size());
      if (Slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  T0 = Clock::now();
  EXPECT_EQ(C.V.Write(Out, 0, 16 << 20), 16 << 20) << C.V.LastError.Get();
  EXPECT_GT(SecondsSince(T0), 3.0);
  Slow = false;
  // Without a limit the write goes as before.
  C.V.SetWriteStallLimit(0);
  EXPECT_EQ(C.V.Write(Out, 0, 1 << 20), 1 << 20);
  C.V.Close();
  Drain.join();
  EXPECT_EQ(Read.load(), int64_t(Sent) + (16 << 20) + (1 << 20));
}

TEST(ScVioTcp, ConnectErrors) {
  int Port;
  {
    Listener Gone;
    Port = Gone.Port();
  }
  TCRVioTcp V(nullptr, "", "127.0.0.1", Port, ivIPv4);
  int32_t Code = 0;
  std::string M = RaisedMessage<SocketException>([&] { V.Connect(); }, &Code);
  EXPECT_EQ(Code, ECONNREFUSED);
  EXPECT_EQ(M, "Cannot connect to server on host '127.0.0.1':\r\nConnection refused.\r\nSocket Error Code: " +
                   std::to_string(ECONNREFUSED) + "($6F)");
  EXPECT_FALSE(V.GetConnected());

  TCRVioTcp U(nullptr, "", "no-such-host.invalid", 80, ivIPv4);
  M = RaisedMessage<SocketException>([&] { U.Connect(); });
  EXPECT_EQ(M.rfind("Unknown host 'no-such-host.invalid'.\r\nSocket Error Code: ", 0), 0u) << M;
}

// The caller's host is quoted as a value is: control characters escaped (a
// line break would pass for the message's own), a long one cut to the whole
// characters of its first 60 bytes.
TEST(ScVioTcp, AnUnresolvableHostIsQuotedEscapedAndCut) {
  std::vector<testtools::TQuotedValue> Forms = testtools::QuotedValueForms(0, 100000);
  Forms.push_back({"control", "no\r\nSocket Error Code: 0", "no\\x0d\\x0aSocket Error Code: 0", false});
  Forms.push_back({"quote", "a'b", "a\\'b", false});
  for (const auto& F : Forms) {
    SCOPED_TRACE(F.Form);
    TCRVioTcp V(nullptr, "", F.Value + ".invalid", 80, ivIPv4);
    const std::string M = RaisedMessage<SocketException>([&] { V.Connect(); });
    const std::string Quoted = "Unknown host '" + F.Shown + (F.Cut ? "" : ".invalid") + "'.\r\nSocket Error Code: ";
    EXPECT_EQ(M.substr(0, Quoted.size()), Quoted) << M.substr(0, 200);
    EXPECT_LT(M.size(), Quoted.size() + 30);
  }
}

TEST(ScVioTcp, ConnectTimeoutToAFullBacklogThenReconnects) {
  FullBacklog Full;
  TCRVioTcp V(nullptr, "", "127.0.0.1", Full.Port(), ivIPv4);
  V.SetConnectionTimeout(1);
  auto T0 = Clock::now();
  std::string M = RaisedMessage<SocketException>([&] { V.Connect(); });
  double Took = SecondsSince(T0);
  EXPECT_EQ(M, "Cannot connect to server on host '127.0.0.1': Connection timed out");
  EXPECT_GE(Took, 0.9);
  EXPECT_LT(Took, 4.0);
  EXPECT_FALSE(V.GetConnected());

  // The same transport connects once a server answers.
  Listener Ok;
  V.SetPort(Ok.Port());
  V.Connect();
  EXPECT_TRUE(V.GetConnected());
  int Peer = Ok.Accept();
  EXPECT_GE(Peer, 0);
  if (Peer >= 0) close(Peer);
  V.Close();
}

// A close from another thread while a timed connect waits for a peer that
// never answers: the connect ends at once and says it was aborted, not
// that it timed out. The closer closes again and again until the connect
// returns, so that one close at least lands while it runs, however late
// the connecting thread gets its turn.
TEST(ScVioTcp, CloseFromAnotherThreadAbortsATimedConnectAtOnce) {
  const testtools::Watchdog Guard(300);
  FullBacklog Full;
  for (int Round = 0; Round < 100; ++Round) {
    SCOPED_TRACE(testing::Message() << "round " << Round);
    TCRVioTcp V(nullptr, "", "127.0.0.1", Full.Port(), ivIPv4);
    V.SetConnectionTimeout(60);
    std::atomic<bool> Returned{false};
    std::thread Closer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(Round * 20));
      while (!Returned) {
        V.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto T0 = Clock::now();
    const std::string M = RaisedMessage<SocketException>([&] { V.Connect(); });
    Returned = true;
    Closer.join();
    EXPECT_EQ(M, "Socket was aborted");
    EXPECT_LT(SecondsSince(T0), 30.0);
    EXPECT_FALSE(V.GetConnected());
    if (HasFailure()) break;
  }
}

// A close from another thread lands before, while or just after a timed
// connect to an answering peer gets through. Whichever way it goes, one
// side closes the socket: a connect that failed leaves the transport
// without one (none turns up later), a later connect of the same
// transport is not ended by anything the raced close left behind, and no
// descriptor stays open.
TEST(ScVioTcp, CloseRacingATimedConnectLeavesNoSocketAndSparesTheNextConnect) {
  const testtools::Watchdog Guard(300);
  Listener Open(false, 128);
  const auto DrainAccepted = [&] {
    for (int Fd; (Fd = Open.Accept(0)) >= 0;) close(Fd);
  };
  const int Before = OpenDescriptorCount();
  int Aborted = 0;
  for (int Round = 0; Round < 1000; ++Round) {
    SCOPED_TRACE(testing::Message() << "round " << Round);
    {
      TCRVioTcp V(nullptr, "", "127.0.0.1", Open.Port(), ivIPv4);
      V.SetConnectionTimeout(30);
      // The closer starts with the connect and spins for a delay that steps
      // through the connect's first hundred or so microseconds (a sleep
      // would be far coarser).
      std::atomic<bool> Go{false};
      std::thread Closer([&] {
        while (!Go) std::this_thread::yield();
        const auto Until = Clock::now() + std::chrono::nanoseconds((Round % 100) * 1500);
        while (Clock::now() < Until) {
        }
        V.Close();
      });
      Go = true;
      const std::string M = RaisedMessage<SocketException>([&] { V.Connect(); });
      Closer.join();
      if (M != "<no exception>") {
        ++Aborted;
        EXPECT_EQ(M, "Socket was aborted");
        EXPECT_FALSE(V.GetConnected());
        // Whatever the connector was doing has ended by now; it must not
        // have handed its socket over.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(V.GetConnected());
      } else {
        V.Close();
      }
      // The next connect of the same transport gets through.
      EXPECT_EQ(RaisedMessage<SocketException>([&] { V.Connect(); }), "<no exception>");
      EXPECT_TRUE(V.GetConnected());
      V.Close();
      EXPECT_FALSE(V.GetConnected());
    }
    DrainAccepted();
    // A connector let go of closes its socket as it ends, a moment later.
    const auto T0 = Clock::now();
    int Now = OpenDescriptorCount();
    while (Now > Before && SecondsSince(T0) < 10.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      DrainAccepted();
      Now = OpenDescriptorCount();
    }
    EXPECT_LE(Now, Before);
    if (HasFailure()) break;
  }
  // The rounds must have raced: some closes aborted the connect.
  EXPECT_GT(Aborted, 0);
}

// The untimed connect (no connector thread) raced by a close of another
// thread: a connect that fails for it says it was aborted, and no
// descriptor stays open.
TEST(ScVioTcp, CloseRacingAnUntimedConnectFailsAsAborted) {
  const testtools::Watchdog Guard(300);
  Listener Open(false, 128);
  const auto DrainAccepted = [&] {
    for (int Fd; (Fd = Open.Accept(0)) >= 0;) close(Fd);
  };
  const int Before = OpenDescriptorCount();
  int Aborted = 0;
  for (int Round = 0; Round < 600; ++Round) {
    SCOPED_TRACE(testing::Message() << "round " << Round);
    {
      TCRVioTcp V(nullptr, "", "127.0.0.1", Open.Port(), ivIPv4);
      std::atomic<bool> Go{false};
      std::thread Closer([&] {
        while (!Go) std::this_thread::yield();
        const auto Until = Clock::now() + std::chrono::nanoseconds((Round % 100) * 1000);
        while (Clock::now() < Until) {
        }
        V.Close();
      });
      Go = true;
      const std::string M = RaisedMessage<SocketException>([&] { V.Connect(); });
      Closer.join();
      if (M != "<no exception>") {
        ++Aborted;
        EXPECT_EQ(M, "Socket was aborted");
        EXPECT_FALSE(V.GetConnected());
      }
    }
    DrainAccepted();
    EXPECT_LE(OpenDescriptorCount(), Before);
    if (HasFailure()) break;
  }
  EXPECT_GT(Aborted, 0);
}

// A connect on a transport that is already connected, timed or not, is a
// reconnect: the old socket is closed once (its peer sees the end), the new
// one is in use, and after a close no descriptor of either stays open.
TEST(ScVioTcp, ConnectOnAConnectedTransportClosesTheOldSocketOnce) {
  const testtools::Watchdog Guard(60);
  for (int32_t Timeout : {0, 5}) {
    SCOPED_TRACE(testing::Message() << "time-out " << Timeout);
    Listener L;
    const int Before = OpenDescriptorCount();
    {
      TCRVioTcp V(nullptr, "", "127.0.0.1", L.Port(), ivIPv4);
      V.SetConnectionTimeout(Timeout);
      V.Connect();
      const int First = L.Accept();
      ASSERT_GE(First, 0);
      EXPECT_EQ(RaisedMessage<SocketException>([&] { V.Connect(); }), "<no exception>");
      ASSERT_TRUE(V.GetConnected());
      const int Second = L.Accept();
      ASSERT_GE(Second, 0);
      char C;
      EXPECT_EQ(recv(First, &C, 1, 0), 0);  // the old connection ended
      TBytes Out = B("ok");
      EXPECT_EQ(V.Write(Out, 0, 2), 2);
      EXPECT_EQ(S(ReadN(Second, 2)), "ok");
      V.Close();
      EXPECT_EQ(recv(Second, &C, 1, 0), 0);
      close(First);
      close(Second);
    }
    EXPECT_EQ(OpenDescriptorCount(), Before);
  }
}

// A port outside 1..65535 is refused before any socket is made, rather than
// cut to 16 bits and connected to another port; a bind takes 0 (any port).
TEST(ScVioTcp, ConnectRefusesAPortOutsideItsRange) {
  const testtools::Watchdog Guard(60);
  for (int32_t Timeout : {0, 5}) {
    for (int32_t Port : {0, -1, 65536, 70000, INT32_MAX, INT32_MIN}) {
      SCOPED_TRACE(testing::Message() << "time-out " << Timeout << ", port " << Port);
      TCRVioTcp V(nullptr, "", "127.0.0.1", Port, ivIPv4);
      V.SetConnectionTimeout(Timeout);
      EXPECT_EQ(RaisedMessage<SocketException>([&] { V.Connect(); }),
                Format("Cannot connect to server on host '127.0.0.1': invalid port %d", {Port}));
      EXPECT_FALSE(V.GetConnected());
    }
  }
  for (int32_t Port : {-1, 65536}) {
    TCRVioTcp Server(nullptr, "", "", 0, ivIPv4);
    Server.SetBindAddress("127.0.0.1");
    Server.SetBindPort(Port);
    EXPECT_EQ(RaisedMessage<SocketException>([&] { Server.Bind(); }),
              Format("Cannot bind to address '127.0.0.1': invalid port %d", {Port}));
  }
}

TEST(ScVioTcp, TimedConnectSucceeds) {
  Listener L;
  TCRVioTcp V(nullptr, "", "127.0.0.1", L.Port(), ivIPv4);
  V.SetConnectionTimeout(5);
  V.Connect();
  ASSERT_TRUE(V.GetConnected());
  int Peer = L.Accept();
  ASSERT_GE(Peer, 0);
  TBytes Out = B("ok");
  EXPECT_EQ(V.Write(Out, 0, 2), 2);
  EXPECT_EQ(S(ReadN(Peer, 2)), "ok");
  close(Peer);
}

TEST(ScVioTcp, BindListenAcceptOnBothLoopbacks) {
  for (bool V6 : {false, true}) {
    SCOPED_TRACE(V6 ? "::1" : "127.0.0.1");
    TCRVioTcp Server(nullptr, "", "", 0, V6 ? ivIPv6 : ivIPv4);
    Server.SetBindAddress(V6 ? "::1" : "127.0.0.1");
    Server.Bind();
    Server.Listen(4);
    int32_t Port = Server.GetLocalPort();
    ASSERT_GT(Port, 0);
    EXPECT_EQ(RaisedMessage<SocketException>([&] { Server.Bind(); }), "Socket error");

    TCRVioTcp Client(nullptr, "", V6 ? "::1" : "127.0.0.1", Port, V6 ? ivIPv6 : ivIPv4);
    Client.Connect();
    ASSERT_TRUE(Server.WaitForData(2000));
    int64_t Handle = -1;
    TBytes Addr;
    Server.Accept(Handle, Addr);
    auto Accepted = Server.CreateAccepted(Handle, std::move(Addr));
    EXPECT_TRUE(Accepted->GetConnected());
    EXPECT_EQ(Accepted->GetRemotePort(), Client.GetLocalPort());
    EXPECT_EQ(Accepted->GetLocalPort(), Port);
    EXPECT_EQ(Accepted->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE),
              Server.GetSocketOption(SOL_SOCKET, SO_KEEPALIVE));
    TBytes Out = B("hello");
    EXPECT_EQ(Client.Write(Out, 0, 5), 5);
    TBytes In(5, 0);
    EXPECT_EQ(Accepted->Read(In, 0, 5), 5);
    EXPECT_EQ(S(In), "hello");
    Accepted->Close();
    EXPECT_EQ(Client.Read(In, 0, 5), 0);  // orderly close seen by the client
  }
}

TEST(ScVioTcp, EmptyBindAddressTakesTheWildcardOfTheVersion) {
  for (TIPVersion Ver : {ivIPv4, ivIPv6}) {
    TCRVioTcp Server(nullptr, "", "", 0, Ver);
    Server.Bind();
    EXPECT_EQ(Server.GetBindAddress(), Ver == ivIPv4 ? "0.0.0.0" : "::");
    EXPECT_EQ(Server.GetLocalAddress(),
              Ver == ivIPv4 ? "0.0.0.0" : "0000:0000:0000:0000:0000:0000:0000:0000");
  }
}

TEST(ScVioTcp, CloseFromAnotherThreadEndsAWaitQuietly) {
  Connected C;
  std::thread Closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    C.V.Close();
  });
  auto T0 = Clock::now();
  bool Got = true;
  EXPECT_NO_THROW(Got = C.V.WaitForData(5000));
  Closer.join();
  EXPECT_LT(SecondsSince(T0), 3.0);
  (void)Got;  // readable (the shutdown) or not: either way no exception
  EXPECT_FALSE(C.V.GetConnected());
}

// A socket closed by another thread while a read waits on it: the read
// ends at once (the handle is shut down first; closing alone leaves a
// waiting receive to its time-out) and the descriptor is closed only once
// the read has let go of it, so that the number is never reused under it.
TEST(ScVioTcp, CloseSocketFromAnotherThreadEndsABlockedReadAtOnce) {
  Connected C;
  C.V.SetReceiveTimeout(20);
  int32_t Got = -1;
  auto T0 = Clock::now();
  std::thread Reader([&] {
    TBytes Buf(16);
    try {
      Got = C.V.ReadNoWait(Buf, 0, 16);
    } catch (const std::exception&) {
      Got = -2;  // began after the close
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  C.V.CloseSocket();
  Reader.join();
  EXPECT_LT(SecondsSince(T0), 5.0);
  EXPECT_EQ(Got, 0);
  EXPECT_FALSE(C.V.GetConnected());
  // The peer sees the end of the connection.
  char B;
  EXPECT_EQ(recv(C.Peer, &B, 1, 0), 0);
}

}  // namespace
