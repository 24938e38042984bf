// The HTTP tunnel transport against a tunnel script on Python's http.server
// (tests/security/web/tunnel_peer.py) relaying to a local echo server.
#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/QuotedValues.h"
#include "common/Samples.h"
#include "common/TestTools.h"
#include "security/base/NetPeer.h"
#include "security/tls/ScSSLClient.h"
#include "security/tls/ScSecureSocket.h"
#include "security/web/CRVioHttp.h"

namespace {

using namespace ax;
using namespace nettest;

// Echoes every byte of every connection back until it closes (or stays
// idle for ten seconds). It keeps reading while its echo waits to go out:
// the tunnel script reads the echo only when the client asks (a read
// action), so an echo that stopped reading while its answer could not go
// out would hold up the script's writes in turn, and a large write through
// the tunnel would wait for a read that comes only after it.
struct Echo {
  Listener L;
  std::atomic<bool> Stop{false};
  std::thread T;
  Echo() : T([this] {
    std::vector<std::thread> Workers;
    while (!Stop) {
      const int Fd = L.Accept(50);
      if (Fd < 0) continue;
      Workers.emplace_back([Fd] {
        Bytes Pending;
        size_t Sent = 0;
        for (;;) {
          pollfd P{Fd, short(POLLIN | (Sent < Pending.size() ? POLLOUT : 0)), 0};
          if (poll(&P, 1, 10000) <= 0) break;
          if (P.revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t Buf[65536];
            const ssize_t R = recv(Fd, Buf, sizeof Buf, MSG_DONTWAIT);
            if (R == 0 || (R < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (R > 0) Pending.insert(Pending.end(), Buf, Buf + R);
          }
          if ((P.revents & POLLOUT) && Sent < Pending.size()) {
            const ssize_t W = send(Fd, Pending.data() + Sent, Pending.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (W < 0 && errno != EAGAIN && errno != EINTR) break;
            if (W > 0) Sent += size_t(W);
            if (Sent == Pending.size()) {
              Pending.clear();
              Sent = 0;
            }
          }
        }
        close(Fd);
      });
    }
    for (auto& W : Workers) W.join();
  }) {}
  ~Echo() {
    Stop = true;
    T.join();
  }
};

class HttpTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    Log = (Dir / "log.txt").string();
    const std::string Script = (testdata::RepoRoot() / "tests" / "security" / "web" / "tunnel_peer.py").string();
    Server = StartOnFreePort(
        [&](int At) { return std::vector<std::string>{FindProgram("python3"), Script, std::to_string(At), "100", Log}; },
        Port);
    if (!Server->Ready()) GTEST_SKIP() << "python3 http.server did not start";
  }
  std::unique_ptr<TCRVioHttp> Make(int TargetPort, const std::string& Path = "/tunnel") {
    THttpOptions O;
    O.Url = "http://127.0.0.1:" + std::to_string(Port) + Path;
    auto V = std::make_unique<TCRVioHttp>(nullptr, &O, nullptr, "127.0.0.1", TargetPort, ivIPv4);
    V->SetReceiveTimeout(5);
    V->SetConnectionTimeout(10);
    return V;
  }
  // The actions the script saw, with the body length of each write.
  std::vector<std::string> Actions() {
    std::ifstream F(Log);
    std::vector<std::string> R;
    std::string A, P;
    int64_t N;
    while (F >> A >> P >> N) R.push_back(A == "w" ? "w" + std::to_string(N) : A);
    return R;
  }
  testtools::TTempDir Dir;
  int Port = 0;
  std::string Log;
  std::unique_ptr<ProxyProcess> Server;
};

TEST_F(HttpTunnel, AddressesAndIds) {
  THttpOptions O;
  O.Url = " http://h/tunnel ";
  TCRVioHttp A(nullptr, &O, nullptr, "db", 5432, ivIPv4);
  EXPECT_EQ(A.ScriptUrl(), "http://h/tunnel/");
  O.Url = "http://h/x/tunnel.php";
  TCRVioHttp B(nullptr, &O, nullptr, "db", 5432, ivIPv4);
  EXPECT_EQ(B.ScriptUrl(), "http://h/x/tunnel.php");
  EXPECT_EQ(B.ConnectUrl(), "http://h/x/tunnel.php?a=c&s=db&p=5432&id=" + B.ConnectionId());
  // Ids are two numbers below a million; two transports never share one.
  const std::string Id = B.ConnectionId();
  const size_t U = Id.find('_');
  ASSERT_NE(U, std::string::npos);
  EXPECT_LT(std::stoi(Id.substr(0, U)), 1000000);
  EXPECT_LT(std::stoi(Id.substr(U + 1)), 1000000);
  EXPECT_NE(A.ConnectionId(), B.ConnectionId());
  struct Case {
    int32_t Receive, Lifetime;
    uint32_t Want;
  } Cases[] = {{30, 60, 30000}, {30, 100, 70000}, {30, 40, 20000}, {30, 1, 1000}, {0, 100, 93000}, {30, 0, 1000}};
  for (const Case& C : Cases)
    EXPECT_EQ(TCRVioHttp::ComputeKeepAliveInterval(C.Receive, C.Lifetime), C.Want) << C.Receive << " " << C.Lifetime;
}

TEST_F(HttpTunnel, BytesTravelBothWaysAndLargeWritesAreCut) {
  Echo Target;
  auto V = Make(Target.L.Port());
  V->Connect();
  EXPECT_TRUE(V->GetConnected());
  EXPECT_EQ(V->TunnelNumber(), 1);
  EXPECT_EQ(V->KeepAliveInterval(), 95000u);  // lifetime 100 s, receive time-out 5 s
  TBytes Out = {'p', 'i', 'n', 'g'};
  ASSERT_EQ(V->Write(Out, 0, 4), 4);
  ASSERT_TRUE(V->WaitForData(5000));
  TBytes In(4, 0);
  ASSERT_EQ(V->Read(In, 0, 4), 4);
  EXPECT_EQ(In, Out);
  // 5 MB go as three exchanges of 2 MB, 2 MB and 1 MB. Each exchange waits
  // for the script's answer as long as the receive time-out says; on a busy
  // machine the script may take longer than 5 s to pass 2 MB on, so the
  // large transfer gets a generous one (the keep-alive interval above was
  // fixed at connect).
  V->SetReceiveTimeout(60);
  TBytes Big(5 * 1024 * 1024);
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = uint8_t(I * 13);
  ASSERT_EQ(V->Write(Big, 0, int32_t(Big.size())), int32_t(Big.size())) << V->LastError.Get();
  TBytes Back(Big.size(), 0);
  ASSERT_EQ(V->Read(Back, 0, int32_t(Back.size())), int32_t(Back.size())) << V->LastError.Get();
  EXPECT_EQ(Back, Big);
  V->Close();
  EXPECT_FALSE(V->GetConnected());
  std::vector<std::string> W;
  for (const std::string& A : Actions())
    if (A[0] == 'w' || A == "c" || A == "x") W.push_back(A);
  EXPECT_EQ(W, (std::vector<std::string>{"c", "w4", "w2097152", "w2097152", "w1048576", "x"}));
}

TEST_F(HttpTunnel, WaitForDataHonoursItsTimeOut) {
  Echo Target;
  auto V = Make(Target.L.Port());
  V->Connect();
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(V->WaitForData(1500));  // nothing comes
  const auto Spent = std::chrono::steady_clock::now() - T0;
  EXPECT_GE(Spent, std::chrono::milliseconds(1000));
  EXPECT_LT(Spent, std::chrono::milliseconds(5000));
  EXPECT_FALSE(V->WaitForData(0));
  V->Close();
}

TEST_F(HttpTunnel, ConnectFailsWithTheScriptsReason) {
  auto V = Make(1, "/tunnel");  // nothing listens on port 1
  V->SetConnectionTimeout(2);
  const auto T0 = std::chrono::steady_clock::now();
  const std::string M = testtools::MessageOf<HttpException>([&] { V->Connect(); });
  EXPECT_EQ(M.rfind("Cannot establish HTTP connection", 0), 0u) << M;
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(20));
  EXPECT_FALSE(V->GetConnected());
}

// A server that answers every request on every connection with Answer
// until it is destroyed.
struct AnswerEveryRequest {
  Listener L;
  std::atomic<bool> Stop{false};
  std::thread T;
  explicit AnswerEveryRequest(std::string Answer) : T([this, Answer] {
    while (!Stop) {
      const int Fd = L.Accept(50);
      if (Fd < 0) continue;
      ReadHead(Fd);
      SendAll(Fd, B(Answer));
      ::shutdown(Fd, SHUT_WR);
      close(Fd);
    }
  }) {}
  ~AnswerEveryRequest() {
    Stop = true;
    T.join();
  }
};

// A failed connect names the server's reason phrase after its own text,
// quoted as a value is: control characters escaped, a long one cut to the
// whole characters of its first 60 bytes. A status without a phrase is
// named by its code.
TEST(HttpTunnelAnswers, AFailedConnectQuotesTheServersReasonCut) {
  std::vector<testtools::TQuotedValue> Forms = testtools::QuotedValueForms(0, 20000);
  // A C1 control is text a status line may carry; the message escapes it.
  Forms.push_back({"control", "Down\xC2\x85now", "Down\\x85now", false});
  Forms.push_back({"no phrase", "", "status code 500", false});
  for (const auto& F : Forms) {
    SCOPED_TRACE(F.Form);
    AnswerEveryRequest Server("HTTP/1.1 500" + (F.Value.empty() ? std::string() : " " + F.Value) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    THttpOptions O;
    O.Url = "http://127.0.0.1:" + std::to_string(Server.L.Port()) + "/tunnel";
    TCRVioHttp V(nullptr, &O, nullptr, "127.0.0.1", 1, ivIPv4);
    V.SetReceiveTimeout(5);
    V.SetConnectionTimeout(5);
    EXPECT_EQ(testtools::MessageOf<HttpException>([&] { V.Connect(); }),
              "Cannot establish HTTP connection: " + F.Shown);
  }
}

TEST(HttpTunnelAnswers, ScriptFlagsAreChecked) {
  struct Case {
    std::string Body;
    std::string Message;
  } Cases[] = {
      {"OK:payload", "no exception"},
      {"ok:", "no exception"},
      {"ER:", "HTTP script reported error"},
      {"ER:target refused", "target refused"},
      {"XX: abc", "HTTP script unknown error: XX: abc"},
      // The server's unknown answer is quoted as a value is: control
      // characters escaped, a long one cut to its first 60 bytes.
      {"XX:\x1b[2J\a", "HTTP script unknown error: XX:\\x1b[2J\\x07"},
      {"XX:" + std::string(2000, 'q'), "HTTP script unknown error: XX:" + std::string(57, 'q') + "..."},
      {"OK", "Invalid script response. Failed to read success flag"},
  };
  std::vector<Case> All(std::begin(Cases), std::end(Cases));
  // The script's error text is the server's: quoted as a value is, its
  // control characters escaped and a long one (up to a kilobyte is read) cut.
  All.push_back({"ER:no\r\nway\x1b[2J", "no\\x0d\\x0away\\x1b[2J"});
  for (const auto& F : testtools::QuotedValueForms(0, 1024)) All.push_back({"ER:" + F.Value, F.Shown});
  for (const Case& C : All) {
    SCOPED_TRACE(C.Body.substr(0, 20));
    Listener L;
    ScriptedPeer P(L, [&](int Fd) {
      ReadHead(Fd);
      const std::string B = C.Body;
      SendAll(Fd, nettest::B("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(B.size()) + "\r\n\r\n" + B));
      AwaitClose(Fd, 3000);
    });
    TScHttpWebRequest R("http://127.0.0.1:" + std::to_string(L.Port()) + "/");
    R.SetKeepAlive(false);
    auto Resp = R.GetResponse();
    EXPECT_EQ(testtools::MessageOf([&] { TCRVioHttp::CheckAnswer(*Resp); }), C.Message);
    Resp.reset();
  }
}

}  // namespace

namespace {

// The TLS client component through the tunnel: with its HTTP options
// enabled, the connection to openssl s_server runs through the tunnel
// script (the web layer's start-up registered the tunnel with the secure
// socket), and the session works both ways.
TEST_F(HttpTunnel, TlsClientRunsThroughTheTunnel) {
  const std::string D = Dir.Path().string();
  const std::string OpenSSL = FindProgram("openssl");
  if (OpenSSL.empty()) GTEST_SKIP() << "openssl is not installed";
  ASSERT_EQ(testtools::RunCommand(OpenSSL + " req -x509 -newkey rsa:2048 -nodes -keyout " + D +
                                  "/k.pem -out " + D + "/c.pem -subj /CN=localhost -days 2 2>&1")
                .Status,
            0);
  int TlsPort = 0;
  auto Tls = StartOnFreePort(
      [&](int At) {
        return std::vector<std::string>{OpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(At),
                                        "-cert", D + "/c.pem", "-key", D + "/k.pem", "-rev", "-tls1_3"};
      },
      TlsPort);
  ASSERT_TRUE(Tls->Ready());
  TScSSLClient C;
  C.SetHostName("127.0.0.1");
  C.SetPort(TlsPort);
  C.SetTimeout(20);
  C.SetProtocols({spTls13});
  C.SecurityOptions().TrustServerCertificate = true;
  C.HttpOptions().Enabled = true;
  C.HttpOptions().Url = "http://127.0.0.1:" + std::to_string(Port) + "/tunnel";
  C.Connect();
  C.SetIsSecure(true);
  ASSERT_TRUE(C.GetIsSecure());
  EXPECT_NE(dynamic_cast<TCRVioHttp*>(dynamic_cast<TSecureSocket*>(C.Socket())->Vio()), nullptr);
  const std::string Line = "tunnelled\n";
  C.WriteBuffer(TBytes(Line.begin(), Line.end()), 0, int32_t(Line.size()));
  std::string Got;
  TBytes In(64, 0);
  for (int Tries = 0; Tries < 100 && Got.find('\n') == std::string::npos; ++Tries) {
    const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
    if (N > 0) Got.append(In.begin(), In.begin() + N);
  }
  EXPECT_EQ(Got, "dellennut\n");
  C.Disconnect();
  std::vector<std::string> Seen = Actions();
  // The client asks for its tunnel's number ("t") beside the connect, so
  // the two may be logged in either order; every write follows the connect.
  const auto Connect = std::find(Seen.begin(), Seen.end(), "c");
  ASSERT_NE(Connect, Seen.end());
  EXPECT_TRUE(std::none_of(Seen.begin(), Connect, [](const std::string& A) { return A[0] == 'w'; }));
}

}  // namespace
