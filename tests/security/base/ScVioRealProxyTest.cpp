// The TCP transport through real proxies, each started by the test on a free
// loopback port and stopped after it: an HTTP CONNECT proxy (tinyproxy, with
// and without Basic authentication), SOCKS4 and SOCKS5 (dante-server) and
// SOCKS5 with user/password (microsocks). tools/setup.sh installs them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "security/base/NetPeer.h"
#include "security/base/ScVioTcp.h"

namespace {

using namespace ax;
using namespace nettest;
namespace fs = std::filesystem;

// The destination: answers the first 4 bytes it gets with "echo" and them.
struct EchoTarget {
  Listener L;
  std::thread T;
  EchoTarget() : T([this] {
    for (;;) {
      int Fd = L.Accept(10000);
      if (Fd < 0) return;
      Bytes In = ReadN(Fd, 4);
      if (In.size() == 4 && S(In) == "quit") {
        close(Fd);
        return;
      }
      SendAll(Fd, B("echo" + S(In)));
      AwaitClose(Fd, 5000);
      close(Fd);
    }
  }) {}
  ~EchoTarget() {
    // Stop the accept loop with a connection that says so.
    const int Fd = ConnectLoopback(L.Port());
    if (Fd >= 0) {
      SendAll(Fd, B("quit"));
      close(Fd);
    }
    T.join();
  }
};

// Connects through the proxy and checks that the tunnel carries bytes both ways.
void RoundTrip(TCRVioTcp& V, const std::string& Word) {
  V.SetReceiveTimeout(5);
  V.Connect();
  TBytes Out = B(Word);
  ASSERT_EQ(V.Write(Out, 0, 4), 4);
  TBytes In(8, 0);
  ASSERT_EQ(V.Read(In, 0, 8), 8);
  EXPECT_EQ(S(In), "echo" + Word);
  V.Close();
}

TEST(ScRealProxy, HttpConnectThroughTinyproxy) {
  REQUIRE_PROGRAM(Bin, "tinyproxy");
  EchoTarget Target;
  for (bool Auth : {false, true}) {
    SCOPED_TRACE(Auth ? "Basic authentication" : "no authentication");
    TempDir Dir;
    int Port = FreePort();
    std::string Conf = "Port " + std::to_string(Port) +
                       "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\nAllow 127.0.0.1\nLogLevel Error\n";
    if (Auth) Conf += "BasicAuth bob s3cret\n";
    ProxyProcess P({Bin, "-d", "-c", Dir.Write("tinyproxy.conf", Conf)}, Port);
    ASSERT_TRUE(P.Ready());
    TProxyOptions Opt;
    Opt.Hostname = "127.0.0.1";
    Opt.Port = Port;
    if (Auth) {
      Opt.Username = "bob";
      Opt.Password = "s3cret";
    }
    TCRVioTcp V(&Opt, "transport-test", "127.0.0.1", Target.L.Port(), ivIPv4);
    RoundTrip(V, Auth ? "auth" : "open");
    if (Auth) {
      Opt.Password = "wrong";
      TCRVioTcp W(&Opt, "", "127.0.0.1", Target.L.Port(), ivIPv4);
      W.SetReceiveTimeout(5);
      // The proxy refuses with 401 or 407 and its reason; the head follows.
      std::string M = RaisedMessage<SocketException>([&] { W.Connect(); });
      EXPECT_EQ(M.rfind("HTTP error: 40", 0), 0u) << M;
      Opt.Username.clear();
      TCRVioTcp N(&Opt, "", "127.0.0.1", Target.L.Port(), ivIPv4);
      N.SetReceiveTimeout(5);
      EXPECT_EQ(RaisedMessage<SocketException>([&] { N.Connect(); }).rfind("HTTP error: 40", 0), 0u);
    }
  }
}

TEST(ScRealProxy, Socks4AndSocks5ThroughDante) {
  REQUIRE_PROGRAM(Bin, "danted");
  EchoTarget Target;
  TempDir Dir;
  int Port = FreePort();
  std::string Conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(Port) +
                     "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                     "user.privileged: root\nuser.unprivileged: nobody\n"
                     "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                     "socks pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n";
  ProxyProcess P({Bin, "-f", Dir.Write("danted.conf", Conf), "-N", "1"}, Port);
  ASSERT_TRUE(P.Ready());
  struct Case { TCRSocksVersion Version; bool ResolveDNS; const char* Host; const char* Word; };
  const Case Cases[] = {
      {svSocks4, true, "127.0.0.1", "four"},
      {svSocks4, true, "localhost", "4nam"},   // resolved here, sent as an address
      {svSocks5, true, "127.0.0.1", "five"},
      {svSocks5, false, "localhost", "5nam"},  // the name resolved by the proxy
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Word);
    TProxyOptions Opt;
    Opt.Hostname = "127.0.0.1";
    Opt.Port = Port;
    Opt.SocksVersion = C.Version;
    Opt.ResolveDNS = C.ResolveDNS;
    TCRVioTcp V(&Opt, "", C.Host, Target.L.Port(), ivIPv4);
    RoundTrip(V, C.Word);
  }
}

TEST(ScRealProxy, Socks5WithPasswordThroughMicrosocks) {
  REQUIRE_PROGRAM(Bin, "microsocks");
  EchoTarget Target;
  int Port = FreePort();
  ProxyProcess P({Bin, "-i", "127.0.0.1", "-p", std::to_string(Port), "-u", "al", "-P", "pw1"}, Port);
  ASSERT_TRUE(P.Ready());
  TProxyOptions Opt;
  Opt.Hostname = "127.0.0.1";
  Opt.Port = Port;
  Opt.SocksVersion = svSocks5;
  Opt.Username = "al";
  Opt.Password = "pw1";
  {
    TCRVioTcp V(&Opt, "", "127.0.0.1", Target.L.Port(), ivIPv4);
    RoundTrip(V, "user");
  }
  Opt.Password = "bad";
  TCRVioTcp W(&Opt, "", "127.0.0.1", Target.L.Port(), ivIPv4);
  W.SetReceiveTimeout(5);
  std::string M = RaisedMessage<SocketException>([&] { W.Connect(); });
  EXPECT_EQ(M.rfind("Socks access denided", 0), 0u) << M;
  Opt.Username.clear();
  TCRVioTcp N(&Opt, "", "127.0.0.1", Target.L.Port(), ivIPv4);
  N.SetReceiveTimeout(5);
  M = RaisedMessage<SocketException>([&] { N.Connect(); });
  EXPECT_EQ(M.rfind("Socks access denided", 0), 0u) << M;
}

}  // namespace
