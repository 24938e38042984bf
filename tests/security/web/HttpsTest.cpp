// https: and wss: through the TLS client: Python's http.server and
// python3-websockets behind ssl with a certificate of a test CA made by openssl.
#include <gtest/gtest.h>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "security/base/NetPeer.h"
#include "security/keys/ScStorage.h"
#include "security/web/CRHttp.h"
#include "security/web/ScWebSocketClient.h"

namespace {

using namespace ax;
using namespace nettest;

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new testtools::TTempDir("axhttps");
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
    delete Dir;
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
  static inline testtools::TTempDir* Dir = nullptr;
  static inline bool Made = false;
  static inline int HttpPort = 0, WsPort = 0;
  static inline ProxyProcess* Http = nullptr;
  static inline ProxyProcess* Ws = nullptr;
  static inline TScMemoryStorage* Storage = nullptr;
};

TEST_F(Https, GetAndPostOverTLS) {
  TScHttpWebRequest R("https://127.0.0.1:" + std::to_string(HttpPort) + "/hello");
  TrustTestRoot(*R.SSLOptions());
  R.SetReadWriteTimeout(10);
  auto Resp = R.GetResponse();
  EXPECT_TRUE(Resp->GetIsSecure());
  EXPECT_EQ(Resp->ReadAsString(), "hello world");

  TScHttpWebRequest P("https://127.0.0.1:" + std::to_string(HttpPort) + "/echo");
  TrustTestRoot(*P.SSLOptions());
  P.SetMethod(rmPOST);
  const std::string Body(70000, 'z');
  P.SetContentLength(int64_t(Body.size()));
  P.WriteBuffer(TBytes(Body.begin(), Body.end()));
  const std::string Json = P.GetResponse()->ReadAsString();
  EXPECT_NE(Json.find("\"body\": \"" + testtools::HexOf(TBytes(Body.begin(), Body.end()))), std::string::npos);
}

TEST_F(Https, UntrustedServerIsRefused) {
  TScHttpWebRequest R("https://127.0.0.1:" + std::to_string(HttpPort) + "/hello");
  R.SetReadWriteTimeout(10);
  EXPECT_NE(testtools::MessageOf([&] { R.GetResponse(); }), "no exception");
}

TEST_F(Https, PooledSecureConnectionsAreReused) {
  auto Count = [&] {
    TScHttpWebRequest R("https://127.0.0.1:" + std::to_string(HttpPort) + "/connections");
    TrustTestRoot(*R.SSLOptions());
    R.SetConnectionGroupName("tls");
    return std::stoi(R.GetResponse()->ReadAsString());
  };
  const int First = Count();
  EXPECT_EQ(Count(), First);
  EXPECT_EQ(Count(), First);
}

TEST_F(Https, WebSocketOverTLS) {
  TScWebSocketClient C("wss://127.0.0.1:" + std::to_string(WsPort) + "/echo");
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

}  // namespace
