// https: and wss: through the TLS client: Python's http.server and
// python3-websockets behind ssl with a certificate of a test CA made by openssl.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "security/base/NetPeer.h"
#include "security/keys/ScStorage.h"
#include "security/web/CRHttp.h"
#include "security/web/ScWebSocketClient.h"
#include "BodyReadTestTools.h"

namespace {

using namespace ax;
using namespace nettest;

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = std::make_unique<testtools::TTempDir>("axhttps");
    const std::string D = Dir->Path().string();
    const std::string In = "cd " + D + " && ";
    Made = testtools::RunCommand(In + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt "
                                      "-subj '/CN=Web Test Root' -days 2 2>/dev/null && "
                                      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
                                      "extendedKeyUsage=serverAuth\\n' > srv.ext && "
                                      "openssl req -new -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                                      "-subj /CN=localhost 2>/dev/null && openssl x509 -req -in srv.csr -CA ca.crt "
                                      "-CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext -out srv.crt 2>/dev/null")
               .Ok();
    if (!Made) return;
    const std::string Web = (testdata::RepoRoot() / "tests" / "security" / "web").string();
    Http = StartOnFreePort(
               [&](int At) {
                 return std::vector<std::string>{FindProgram("python3"), Web + "/http_peer.py", std::to_string(At),
                                                 D + "/srv.crt", D + "/srv.key"};
               },
               HttpPort)
               .release();
    Ws = StartOnFreePort(
             [&](int At) {
               return std::vector<std::string>{FindProgram("python3"), Web + "/ws_peer.py", std::to_string(At),
                                               D + "/srv.crt", D + "/srv.key"};
             },
             WsPort)
             .release();
    Storage = new TScMemoryStorage();
    Storage->ImportCertificates(D + "/ca.crt", "webca");
  }
  static void TearDownTestSuite() {
    delete Http;
    delete Ws;
    delete Storage;
    Dir.reset();
    Http = Ws = nullptr;
    Storage = nullptr;
    Dir = nullptr;
  }
  void SetUp() override {
    if (!Made || !Http || !Http->Ready() || !Ws->Ready()) GTEST_SKIP() << "openssl or the Python servers are missing";
  }
  static void TrustTestRoot(TScSSLClientOptions& O) {
    O.Storage = Storage;
    O.CACertificateName = Storage->Certificates()->GetCertificate(0)->Name();
  }
  static inline std::unique_ptr<testtools::TTempDir> Dir;
  static inline bool Made = false;
  static inline int HttpPort = 0, WsPort = 0;
  static inline ProxyProcess* Http = nullptr;
  static inline ProxyProcess* Ws = nullptr;
  static inline TScMemoryStorage* Storage = nullptr;
};

TEST_F(Https, GetAndPostOverTLS) {
  TScHttpWebRequest R("https://localhost:" + std::to_string(HttpPort) + "/hello");
  TrustTestRoot(*R.SSLOptions());
  R.SetReadWriteTimeout(10);
  auto Resp = R.GetResponse();
  EXPECT_TRUE(Resp->GetIsSecure());
  EXPECT_EQ(Resp->ReadAsString(), "hello world");

  TScHttpWebRequest P("https://localhost:" + std::to_string(HttpPort) + "/echo");
  TrustTestRoot(*P.SSLOptions());
  P.SetMethod(rmPOST);
  const std::string Body(70000, 'z');
  P.SetContentLength(int64_t(Body.size()));
  P.WriteBuffer(TBytes(Body.begin(), Body.end()));
  const std::string Json = P.GetResponse()->ReadAsString();
  EXPECT_NE(Json.find("\"body\": \"" + testtools::HexOf(TBytes(Body.begin(), Body.end()))), std::string::npos);
}

// How a body ends is read alike in both read modes. A body that runs to the
// end of the connection ends at a FIN between records (no close_notify),
// and a record cut short by the end fails it; a chunked body that meets a
// clean end (close_notify, or a FIN between records) before its last chunk
// was cut short, which is no reset of the connection (a reset stays one).
TEST_F(Https, BodyEndsAlikeInBothReadModes) {
  const struct TCase {
    const char* Path;
    const char* Body;     // read before the outcome
    const char* Outcome;  // the failure, or the body once it ended
  } Cases[] = {
      {"/close", "until the end", "until the end"},
      {"/torn", "until the cut", "Connection is closed with message: the last record is incomplete"},
      {"/chunkedcut", "Wiki", "Protocol error: the connection was closed before the end of the body"},
      {"/chunkedcut?fin=1", "Wiki", "Protocol error: the connection was closed before the end of the body"},
      {"/chunkedcut?rst=1", "Wiki", "reset"},
      // A clean end after the last chunk's size line, or between a chunk's
      // data and its CRLF, cuts the body short as well.
      {"/chunkedcut?at=last", "Wiki", "Protocol error: the connection was closed before the end of the body"},
      {"/chunkedcut?at=last&fin=1", "Wiki", "Protocol error: the connection was closed before the end of the body"},
      {"/chunkedcut?at=crlf", "Wiki", "Protocol error: the connection was closed before the end of the body"},
      {"/chunkedcut?at=crlf&fin=1", "Wiki", "Protocol error: the connection was closed before the end of the body"},
  };
  for (const TCase& Case : Cases) {
    for (const bool Background : {true, false}) {
      SCOPED_TRACE(std::string(Case.Path) + (Background ? ", background" : ", synchronous"));
      TScHttpWebRequest R("https://localhost:" + std::to_string(HttpPort) + Case.Path);
      TrustTestRoot(*R.SSLOptions());
      R.SetReadWriteTimeout(10);
      R.AsyncReceive = Background;
      std::string Body;
      const std::string Outcome = testtools::MessageOf([&] {
        auto Resp = R.GetResponse();
        TBytes In(64, 0);
        for (int32_t N; (N = Resp->Read(&In, 0, int32_t(In.size()))) > 0;) Body.append(In.begin(), In.begin() + N);
        throw Exception(Body);
      });
      EXPECT_EQ(Body, Case.Body);
      if (std::string(Case.Outcome) == "reset")
        EXPECT_NE(Outcome.find("reset"), std::string::npos) << Outcome;
      else
        EXPECT_EQ(Outcome, Case.Outcome);
    }
  }
}

// A read time-out in the middle of a body loses no byte in either read
// mode: what arrived before it is the reader's, and reading on continues
// where the body stood. The server sends 1000 of 2500 bytes, then pauses
// past the client's one-second time-out; the client reads 600 at a time.
// The body is framed by its length, by chunks or by the end of the
// connection.
TEST_F(Https, TimeOutInsideABodyLosesNoByte) {
  std::string Expected;
  for (int I = 0; I < 2500; ++I) Expected += char('A' + I % 26);
  // Framing: 0 Content-Length, 1 chunked, close: the end of the connection.
  for (const char* Framing : {"0", "1", "close"}) {
    for (const bool Background : {true, false}) {
      SCOPED_TRACE(std::string(Framing) + (Background ? ", background" : ", synchronous"));
      TScHttpWebRequest R("https://localhost:" + std::to_string(HttpPort) +
                          "/stall?len=2500&first=1000&pause=1.6&chunked=" + Framing);
      TrustTestRoot(*R.SSLOptions());
      R.SetReadWriteTimeout(1);
      R.AsyncReceive = Background;
      auto Resp = R.GetResponse();
      const webtest::TBodyRead Got = webtest::ReadBodyThroughTimeOuts(Resp, 600);
      EXPECT_EQ(Got.Failure, "");
      EXPECT_EQ(Got.Body.size(), Expected.size());
      EXPECT_TRUE(Got.Body == Expected) << "bytes lost or out of place";
    }
  }
}

// A time-out inside the trailer of a chunked body never passes for the end
// of the body: the read after it finishes the trailer (or fails), and the
// connection, whose body failed once, never serves another request from
// the pool (where it would read what is left of the trailer as the next
// answer). The server sends "ABCDE", the last chunk and half a trailer
// field, then pauses past the one-second time-out.
TEST_F(Https, TimeOutInsideTheTrailerNeverEndsTheBody) {
  for (const bool Background : {true, false}) {
    SCOPED_TRACE(Background ? "background" : "synchronous");
    const std::string Group = std::string("trailer-") + (Background ? "bg" : "sync");
    const std::string Base = "https://localhost:" + std::to_string(HttpPort);
    {
      TScHttpWebRequest R(Base + "/trailerstall?pause=1.6");
      TrustTestRoot(*R.SSLOptions());
      R.SetReadWriteTimeout(1);
      R.AsyncReceive = Background;
      R.SetConnectionGroupName(Group);
      auto Resp = R.GetResponse();
      TBytes In(64, 0);
      ASSERT_EQ(Resp->Read(&In, 0, 64), 5);
      EXPECT_EQ(std::string(In.begin(), In.begin() + 5), "ABCDE");
      int32_t Code = 0;
      try {
        Resp->Read(&In, 0, 64);
      } catch (const SocketException& E) {
        Code = E.ErrorCode;
      }
      EXPECT_EQ(Code, 503) << "the trailer did not time out";
      std::string After;
      try {
        After = Resp->Read(&In, 0, 64) == 0 ? "end, X-Tr " + Resp->Headers()->GetValueByName("X-Tr") : "data";
      } catch (const std::exception& E) {
        After = "failed";
      }
      EXPECT_TRUE(After == "end, X-Tr x" || After == "failed") << After;
    }
    TScHttpWebRequest Next(Base + "/count?key=" + Group);
    TrustTestRoot(*Next.SSLOptions());
    Next.SetReadWriteTimeout(5);
    Next.AsyncReceive = Background;
    Next.SetConnectionGroupName(Group);
    EXPECT_EQ(Next.GetResponse()->ReadAsString(), "1") << "the request went out on the connection the trailer left";
  }
}

TEST_F(Https, UntrustedServerIsRefused) {
  TScHttpWebRequest R("https://localhost:" + std::to_string(HttpPort) + "/hello");
  R.SetReadWriteTimeout(10);
  EXPECT_NE(testtools::MessageOf([&] { R.GetResponse(); }), "no exception");
}

TEST_F(Https, PooledSecureConnectionsAreReused) {
  auto Count = [&] {
    TScHttpWebRequest R("https://localhost:" + std::to_string(HttpPort) + "/connections");
    TrustTestRoot(*R.SSLOptions());
    R.SetConnectionGroupName("tls");
    return std::stoi(R.GetResponse()->ReadAsString());
  };
  const int First = Count();
  EXPECT_EQ(Count(), First);
  EXPECT_EQ(Count(), First);
}

TEST_F(Https, WebSocketOverTLS) {
  TScWebSocketClient C("wss://localhost:" + std::to_string(WsPort) + "/echo");
  TrustTestRoot(*C.SSLOptions());
  C.SetEventsCallMode(ecDirectly);
  C.Connect();
  EXPECT_TRUE(C.IsSecure());
  for (const std::string& Text : {std::string("one"), std::string("two"), std::string(100000, 'q')}) {
    C.Send(Text);
    TBytes Data;
    TScWebSocketMessageType T;
    C.Receive(Data, 10000, T);
    EXPECT_EQ(std::string(Data.begin(), Data.end()), Text);
  }
  C.Ping(TBytes{'p'});
  C.Close();
  EXPECT_EQ(C.State(), sClosed);
}

// Ending TLS sessions in each way while echoes of what was sent are still
// arriving.
TEST_F(Https, WebSocketEndsWhileDataArrives) {
  for (int Round = 0; Round < 9; ++Round) {
    SCOPED_TRACE(Round);
    auto C = std::make_unique<TScWebSocketClient>("wss://localhost:" + std::to_string(WsPort) + "/echo");
    TrustTestRoot(*C->SSLOptions());
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(5);
    C->Connect();
    for (int I = 0; I < 50; ++I) C->Send("message " + std::to_string(I) + std::string(size_t(I) * 100, 'x'));
    TBytes Data;
    TScWebSocketMessageType T;
    C->Receive(Data, 5000, T);
    EXPECT_EQ(std::string(Data.begin(), Data.end()).rfind("message 0", 0), 0u);
    if (Round % 3 == 0) C->Close();
    else if (Round % 3 == 1) C->Abort();
    C.reset();
  }
}

// A send that fails because the peer reset the connection, while the
// receiving thread waits to answer the peer's ping: the disconnect handler
// runs on the sending thread and may drop the client there.
TEST_F(Https, WebSocketSendFailsWhileAPingWaitsForAnAnswer) {
  testtools::Watchdog Guard(30);
  int Port = 0;
  const std::string D = Dir->Path().string();
  auto Peer = StartOnFreePort(
      [&](int At) {
        return std::vector<std::string>{FindProgram("python3"),
                                        (testdata::RepoRoot() / "tests" / "security" / "web" / "wss_raw_peer.py").string(),
                                        std::to_string(At), D + "/srv.crt", D + "/srv.key"};
      },
      Port);
  ASSERT_TRUE(Peer->Ready());
  TScWebSocketClient C("wss://localhost:" + std::to_string(Port) + "/ping-reset");
  TrustTestRoot(*C.SSLOptions());
  C.SetEventsCallMode(ecDirectly);
  C.Options()->SetReadWriteTimeout(10);
  // The handler may run on the receiving thread (when that thread meets the
  // reset first) and still be setting the event when this test ends.
  auto Disconnected = std::make_shared<TEvent>(true, false);
  C.AfterDisconnect = [&C, Disconnected](TObject*) {
    C.Abort();
    Disconnected->SetEvent();
  };
  // More than the socket buffers of both ends hold: the peer reads none of
  // it, so the send waits until the reset ends it.
  TBytes Big(size_t(64) << 20, 'x');
  C.Connect();
  EXPECT_NE(testtools::MessageOf([&] { C.Send(Big, 0, int32_t(Big.size()), mtBinary); }), "no exception");
  EXPECT_EQ(Disconnected->WaitFor(10000), wrSignaled);
  EXPECT_EQ(C.State(), sAborted);
  EXPECT_EQ(C.CloseStatus(), csAbnormalClosure);
  // The receiving thread leaves the client's disconnect report after the
  // handler returns; the client must outlive that.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The first session ends with its answer (a close frame in the same write):
// by the time the disconnect handler runs, that connection has ended, so
// the handler connects again, whichever thread it runs on and whether or
// not the Connect that read the close has returned yet.
TEST_F(Https, WebSocketDisconnectHandlerReconnectsAfterACloseWithTheAnswer) {
  testtools::Watchdog Guard(240);
  ASSERT_TRUE(IsMainThread());
  int Port = 0;
  const std::string D = Dir->Path().string();
  auto Peer = StartOnFreePort(
      [&](int At) {
        return std::vector<std::string>{FindProgram("python3"),
                                        (testdata::RepoRoot() / "tests" / "security" / "web" / "wss_raw_peer.py").string(),
                                        std::to_string(At), D + "/srv.crt", D + "/srv.key"};
      },
      Port);
  ASSERT_TRUE(Peer->Ready());
  // The handler's thread meets the connection's end at about the moment the
  // first Connect leaves: a few dozen rounds show a refusal there.
  for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous})
    for (int Round = 0; Round < 40; ++Round) {
      SCOPED_TRACE(testing::Message() << "mode " << int(Mode) << ", round " << Round);
      auto C = std::make_unique<TScWebSocketClient>("wss://localhost:" + std::to_string(Port) + "/close-once-" +
                                                    std::to_string(int(Mode)) + "-" + std::to_string(Round));
      TrustTestRoot(*C->SSLOptions());
      C->SetEventsCallMode(Mode);
      C->Options()->SetReadWriteTimeout(20);
      std::string Failure = "not called";
      std::atomic<int> Disconnects{0};
      std::atomic<bool> Done{false};
      C->AfterDisconnect = [&](TObject*) {
        if (++Disconnects != 1) return;
        Failure = testtools::MessageOf([&] { C->Connect(); });
        Done = true;
      };
      EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
      for (int I = 0; I < 2000 && !Done; ++I) TThread::CheckSynchronize(5);
      ASSERT_TRUE(Done.load());
      EXPECT_EQ(Failure, "no exception");
      EXPECT_EQ(C->State(), sOpen);
      C->Abort();
      for (int I = 0; I < 2000 && Disconnects < 2; ++I) TThread::CheckSynchronize(5);
      EXPECT_EQ(Disconnects.load(), 2);
      C.reset();
    }
}

// A disconnect handler that frees the client while a Connect on the same
// thread still reads the frames that came with its answer (a close among
// them): Connect touches nothing of the freed client on its way out. The
// freed memory shows under valgrind or a sanitizer; here the round ends.
TEST_F(Https, WebSocketDisconnectHandlerFreesTheClientInsideConnect) {
  testtools::Watchdog Guard(240);
  ASSERT_TRUE(IsMainThread());
  int Port = 0;
  const std::string D = Dir->Path().string();
  auto Peer = StartOnFreePort(
      [&](int At) {
        return std::vector<std::string>{FindProgram("python3"),
                                        (testdata::RepoRoot() / "tests" / "security" / "web" / "wss_raw_peer.py").string(),
                                        std::to_string(At), D + "/srv.crt", D + "/srv.key"};
      },
      Port);
  ASSERT_TRUE(Peer->Ready());
  for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous})
    for (int Round = 0; Round < 6; ++Round) {
      SCOPED_TRACE(testing::Message() << "mode " << int(Mode) << ", round " << Round);
      TScWebSocketClient* C = new TScWebSocketClient("wss://localhost:" + std::to_string(Port) + "/close-once-free-" +
                                                     std::to_string(int(Mode)) + "-" + std::to_string(Round));
      TrustTestRoot(*C->SSLOptions());
      C->SetEventsCallMode(Mode);
      C->Options()->SetReadWriteTimeout(20);
      std::atomic<bool> Freed{false};
      TScWebSocketClient* Held = C;
      C->AfterDisconnect = [&Freed, &Held](TObject*) {
        TScWebSocketClient* X = std::exchange(Held, nullptr);
        Freed = true;
        delete X;  // nothing of the handler's closure is touched after this
      };
      const std::string Outcome = testtools::MessageOf([&] { C->Connect(); });
      // Freed inside Connect: it fails as on a closed client; freed later
      // (another mode's report): it connected.
      if (Outcome != "no exception")
        EXPECT_EQ(Outcome, "The operation is not allowed when the client is closed");
      for (int I = 0; I < 2000 && !Freed; ++I) TThread::CheckSynchronize(5);
      EXPECT_TRUE(Freed.load());
      if (!Freed) {
        Held->AfterDisconnect = nullptr;
        delete Held;
      }
    }
}

// A session whose transport ends with the handshake's answer, mid-frame or
// right after a close frame, by a reset or an orderly end: the client does
// not stay open with nobody reading. It ends, reports the connect and then
// the disconnect once, and connects again.
TEST_F(Https, WebSocketAnAnswerEndingTheTransportEndsTheSession) {
  testtools::Watchdog Guard(400);
  ASSERT_TRUE(IsMainThread());
  int Port = 0;
  const std::string D = Dir->Path().string();
  auto Peer = StartOnFreePort(
      [&](int At) {
        return std::vector<std::string>{FindProgram("python3"),
                                        (testdata::RepoRoot() / "tests" / "security" / "web" / "wss_raw_peer.py").string(),
                                        std::to_string(At), D + "/srv.crt", D + "/srv.key"};
      },
      Port);
  ASSERT_TRUE(Peer->Ready());
  // The transport's end races the client taking the connection over: a
  // few rounds of each show a client left open.
  for (const char* How : {"half-reset", "close-reset", "half-fin"})
    for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous})
      for (int Round = 0; Round < 8; ++Round) {
        SCOPED_TRACE(testing::Message() << How << ", mode " << int(Mode) << ", round " << Round);
        TScWebSocketClient C("wss://localhost:" + std::to_string(Port) + "/end-" + How + "-" +
                             std::to_string(int(Mode)) + "-" + std::to_string(Round));
        TrustTestRoot(*C.SSLOptions());
        C.SetEventsCallMode(Mode);
        C.Options()->SetReadWriteTimeout(10);
        std::mutex Lock;
        std::string Seq;
        std::atomic<int> Disconnects{0};
        C.AfterConnect = [&](TObject*) {
          std::lock_guard<std::mutex> G(Lock);
          Seq += 'C';
        };
        C.AfterDisconnect = [&](TObject*) {
          {
            std::lock_guard<std::mutex> G(Lock);
            Seq += 'D';
          }
          ++Disconnects;
        };
        EXPECT_EQ(testtools::MessageOf([&] { C.Connect(); }), "no exception");
        for (int I = 0; I < 1500 && Disconnects == 0; ++I) TThread::CheckSynchronize(5);
        // Anything reported twice comes by now.
        for (int I = 0; I < 20; ++I) TThread::CheckSynchronize(5);
        EXPECT_EQ(Disconnects.load(), 1);
        EXPECT_TRUE(C.State() == sClosed || C.State() == sAborted) << int(C.State());
        EXPECT_EQ(testtools::MessageOf([&] { C.Connect(); }), "no exception");
        EXPECT_EQ(C.State(), sOpen);
        C.Abort();
        for (int I = 0; I < 1500 && Disconnects < 2; ++I) TThread::CheckSynchronize(5);
        std::lock_guard<std::mutex> G(Lock);
        EXPECT_EQ(Seq, "CDCD");
        if (HasFailure()) return;
      }
}

TEST_F(Https, SessionIsResumed) {
  const std::string Url = "https://localhost:" + std::to_string(HttpPort) + "/tls";
  TScHttpWebRequest A(Url);
  TrustTestRoot(*A.SSLOptions());
  A.SSLOptions()->Protocols = TScSSLProtocols{spTls12};
  TScHttpWebRequest B(Url);
  EXPECT_EQ(testtools::MessageOf<HttpException>([&] { B.CopySessionInfo(A); }),
            "The operation is not allowed when the request is not executed");
  auto RA = A.GetResponse();
  EXPECT_EQ(RA->ReadAsString(), "new");
  B.CopySessionInfo(A);
  TrustTestRoot(*B.SSLOptions());
  B.SSLOptions()->Protocols = TScSSLProtocols{spTls12};
  EXPECT_EQ(B.GetResponse()->ReadAsString(), "reused");
}

TEST_F(Https, ThroughTinyproxy) {
  REQUIRE_PROGRAM(Bin, "tinyproxy");
  testtools::TTempDir Conf;
  int ProxyPort = 0;
  auto Proxy = StartOnFreePort(
      [&](int At) {
        testtools::WriteFile(Conf / "t.conf", "Port " + std::to_string(At) +
                                                  "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\n"
                                                  "Allow 127.0.0.1\nLogLevel Error\n");
        return std::vector<std::string>{Bin, "-d", "-c", (Conf / "t.conf").string()};
      },
      ProxyPort);
  ASSERT_TRUE(Proxy->Ready());
  TScHttpWebRequest R("https://localhost:" + std::to_string(HttpPort) + "/echo");
  TrustTestRoot(*R.SSLOptions());
  R.Proxy()->Address = "127.0.0.1";
  R.Proxy()->Port = ProxyPort;
  auto Resp = R.GetResponse();
  EXPECT_TRUE(Resp->GetIsSecure());
  const std::string Json = Resp->ReadAsString();
  EXPECT_NE(Json.find("\"method\": \"GET\""), std::string::npos) << Json;
}

TEST_F(Https, FormDataPost) {
  TScHttpWebRequest P("https://localhost:" + std::to_string(HttpPort) + "/echo");
  TrustTestRoot(*P.SSLOptions());
  P.SetMethod(rmPOST);
  TStringList Form;
  Form.Add("name=J\xC3\xBCrgen & co");
  Form.Add("empty=");
  Form.Add("flag");
  P.WriteFormData(Form);
  P.SetContentLength(int64_t(P.GetRequestData().size()));
  P.ContentType = "application/x-www-form-urlencoded";
  const std::string Json = P.GetResponse()->ReadAsString();
  const std::string Want = "name=J%C3%BCrgen+%26+co&empty=&flag";
  EXPECT_NE(Json.find("\"body\": \"" + testtools::HexOf(TBytes(Want.begin(), Want.end())) + "\""), std::string::npos)
      << Json;
}

}  // namespace
