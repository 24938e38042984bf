// The HTTP client against Python's http.server (tests/security/web/http_peer.py),
// tinyproxy for CONNECT, python3-h11 reading the bytes we send, and scripted
// raw servers for answers no real server gives.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "common/QuotedValues.h"
#include "common/Samples.h"
#include "common/TestTools.h"
#include "crypto/CRBase64.h"
#include "rtl/Streams.h"
#include "security/base/NetPeer.h"
#include "security/web/CRHttp.h"
#include "BodyReadTestTools.h"

namespace {

using namespace ax;
using namespace nettest;

std::string PythonBin() { return FindProgram("python3"); }

// One http_peer.py process on a free port for the whole suite.
class PeerServer {
 public:
  PeerServer() {
    const std::string Script = (testdata::RepoRoot() / "tests" / "security" / "web" / "http_peer.py").string();
    Process_ = StartOnFreePort([&](int P) { return std::vector<std::string>{PythonBin(), Script, std::to_string(P)}; },
                               Port_);
  }
  bool Ready() const { return Process_->Ready(); }
  std::string Url(const std::string& Path) const { return "http://127.0.0.1:" + std::to_string(Port_) + Path; }
  int Port() const { return Port_; }

 private:
  int Port_ = 0;
  std::unique_ptr<ProxyProcess> Process_;
};

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    A = new PeerServer();
    B = new PeerServer();
  }
  static void TearDownTestSuite() {
    delete A;
    delete B;
    A = B = nullptr;
  }
  void SetUp() override {
    if (!A->Ready() || !B->Ready()) GTEST_SKIP() << "python3 http.server did not start";
  }
  static PeerServer* A;
  static PeerServer* B;
};
PeerServer* HttpClient::A = nullptr;
PeerServer* HttpClient::B = nullptr;

std::string Get(const std::string& Url, std::function<void(TScHttpWebRequest&)> Setup = {}) {
  TScHttpWebRequest R(Url);
  R.SetReadWriteTimeout(5);
  if (Setup) Setup(R);
  auto Resp = R.GetResponse();
  return Resp->ReadAsString();
}

// The value of header Name in the JSON an /echo answer carries, "-" when absent.
std::string EchoHeader(const std::string& Json, const std::string& Name) {
  const std::string Key = "[\"" + Name + "\", \"";
  const size_t P = Json.find(Key);
  if (P == std::string::npos) return "-";
  const size_t S = P + Key.size();
  return Json.substr(S, Json.find('"', S) - S);
}

TEST_F(HttpClient, PlainChunkedAndCloseDelimitedBodies) {
  EXPECT_EQ(Get(A->Url("/hello")), "hello world");
  TScHttpWebRequest R(A->Url("/chunked"));
  auto Resp = R.GetResponse();
  EXPECT_EQ(Resp->ReadAsString(), "Wikipedia in\r\n\r\nchunks.");
  EXPECT_EQ(Resp->GetResponseHeader("X-Check"), "yes");  // the trailer
  EXPECT_EQ(Get(A->Url("/close")), "until the end");
  // A chunked body whose connection ends before the last chunk was cut
  // short: said so, not as a reset of the connection.
  // Also after the last chunk's size line, and between a chunk's data and
  // its CRLF.
  for (const char* Path : {"/chunkedcut", "/chunkedcut?at=last", "/chunkedcut?at=crlf"})
    EXPECT_EQ(testtools::MessageOf<HttpException>([Path] { Get(A->Url(Path)); }),
              "Protocol error: the connection was closed before the end of the body")
        << Path;
}

// Over plain HTTP as over TLS, a read time-out in the middle of a body is
// raised as the time-out and loses no byte: it is no end of the body (one
// delimited by the end of the connection included) and no failure of it,
// and reading on continues where the body stood. The server sends 1000 of
// 2500 bytes, then pauses past the client's one-second time-out; the
// client reads 500 at a time, so a read finds the pause with nothing in
// hand and must raise the time-out.
TEST_F(HttpClient, TimeOutInsideABodyLosesNoByte) {
  std::string Expected;
  for (int I = 0; I < 2500; ++I) Expected += char('A' + I % 26);
  for (const char* Framing : {"0", "1", "close"}) {
    SCOPED_TRACE(Framing);
    TScHttpWebRequest R(A->Url("/stall?len=2500&first=1000&pause=1.6&chunked=" + std::string(Framing)));
    R.SetReadWriteTimeout(1);
    auto Resp = R.GetResponse();
    const webtest::TBodyRead Got = webtest::ReadBodyThroughTimeOuts(Resp, 500);
    EXPECT_EQ(Got.Failure, "");
    EXPECT_GE(Got.TimeOuts, 1) << "the pause passed unnoticed";
    EXPECT_EQ(Got.TimeOutText, "The reading timed out after 1000 milliseconds");
    EXPECT_EQ(Got.Body.size(), Expected.size());
    EXPECT_TRUE(Got.Body == Expected) << "bytes lost or out of place";
  }
}

TEST_F(HttpClient, HeadAnswerHasNoBody) {
  TScHttpWebRequest R(A->Url("/hello"));
  R.SetMethod(rmHEAD);
  auto Resp = R.GetResponse();
  EXPECT_EQ(Resp->ContentLength(), 0);
  EXPECT_EQ(Resp->ReadAsString(), "");
}

TEST_F(HttpClient, PostBodiesWholeInBlocksAndChunked) {
  TBytes Body(40000);
  for (size_t I = 0; I < Body.size(); ++I) Body[I] = uint8_t(I * 7);
  std::string Want = testtools::HexOf(Body);
  {
    TScHttpWebRequest R(A->Url("/echo"));
    R.SetMethod(rmPOST);
    R.SetContentLength(int64_t(Body.size()));
    R.SendBlockSize = 1000;
    R.WriteBuffer(Body);
    const std::string Json = R.GetResponse()->ReadAsString();
    EXPECT_NE(Json.find("\"body\": \"" + Want + "\""), std::string::npos);
    EXPECT_EQ(EchoHeader(Json, "Content-Length"), "40000");
  }
  {
    TMemoryStream S;
    S.WriteBuffer(Body);
    S.SetPosition(0);
    TScHttpWebRequest R(A->Url("/echo"));
    R.SetMethod(rmPUT);
    R.SetSendChunked(true);
    R.RequestStream = &S;
    const std::string Json = R.GetResponse()->ReadAsString();
    EXPECT_NE(Json.find("\"body\": \"" + Want + "\""), std::string::npos);
    EXPECT_EQ(EchoHeader(Json, "Transfer-Encoding"), "chunked");
  }
}

TEST_F(HttpClient, RequestChecksBeforeSending) {
  struct Case {
    TScRequestMethod Method;
    int64_t Length;
    bool Chunked;
    const char* Message;
  } Cases[] = {
      {rmGET, 0, false, "Cannot send a content-body with the GET verb-type"},
      {rmHEAD, -1, true, "Cannot send a content-body with the HEAD verb-type"},
      {rmPOST, -1, false, "ContentLength must be set for POST or PUT requests"},
      {rmPUT, 5, false, "You must write ContentLength bytes to the request buffer before calling GetResponse"},
      {rmPOST, -1, true, "RequestStream must be assigned when SendChunked is set"},
  };
  for (const Case& C : Cases) {
    TScHttpWebRequest R(A->Url("/echo"));
    R.SetMethod(C.Method);
    R.SetContentLength(C.Length);
    if (C.Chunked) R.SetSendChunked(true);
    EXPECT_EQ(testtools::MessageOf<HttpException>([&] { R.GetResponse(); }), C.Message);
  }
}

TEST_F(HttpClient, RedirectsFollowRelativeLocationsAndKeepOrDropTheMethod) {
  struct Case {
    int Code;
    const char* To;
    TScRequestMethod Method;
    const char* WantMethod;
    const char* WantPath;
  } Cases[] = {
      {302, "/echo?x=1", rmGET, "GET", "/echo?x=1"},
      {301, "echo", rmGET, "GET", "/echo"},  // relative to /redirect
      {307, "./sub/../echo?k=v", rmPOST, "POST", "/echo?k=v"},
      {308, "/echo", rmPOST, "POST", "/echo"},
      {303, "/echo", rmPOST, "GET", "/echo"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Code);
    TScHttpWebRequest R(A->Url("/redirect?code=" + std::to_string(C.Code) + "&to=" +
                               TScHttpParser::URLEncode(C.To)));
    R.SetMethod(C.Method);
    if (C.Method == rmPOST) {
      R.SetContentLength(3);
      R.WriteBuffer(TBytes{'a', 'b', 'c'});
    }
    auto Resp = R.GetResponse();
    const std::string Json = Resp->ReadAsString();
    EXPECT_NE(Json.find(std::string("\"method\": \"") + C.WantMethod + "\""), std::string::npos) << Json;
    EXPECT_NE(Json.find(std::string("\"path\": \"") + C.WantPath + "\""), std::string::npos) << Json;
    // A 303 leaves the body behind.
    EXPECT_EQ(Json.find("616263") != std::string::npos, C.Method == rmPOST && C.Code != 303) << Json;
    EXPECT_EQ(R.Method(), C.Method);
  }
}

TEST_F(HttpClient, NotModifiedAndUseProxyAreFinal) {
  for (int Code : {304, 305}) {
    TScHttpWebRequest R(A->Url("/redirect?code=" + std::to_string(Code) + "&to=http://127.0.0.1:1/"));
    auto Resp = R.GetResponse();
    EXPECT_EQ(Resp->StatusCodeNumber(), Code);
    EXPECT_TRUE(R.Proxy()->Address.empty());
  }
}

TEST_F(HttpClient, RedirectLoopAndLimitRaise) {
  TScHttpWebRequest R(A->Url("/redirect?code=302&to=/redirect%3Fcode%3D302%26to%3D/echo"));
  R.MaximumAutomaticRedirections = 1;
  auto E = testtools::MessageOf<HttpException>([&] { R.GetResponse(); });
  EXPECT_EQ(R.GetStatusCode(), scFound) << E;
}

TEST_F(HttpClient, CredentialsAndCookiesStayWithTheirOrigin) {
  const std::string ToB = B->Url("/echo");
  const std::string ToA = A->Url("/echo");
  for (const std::string& To : {ToA, ToB}) {
    TScHttpWebRequest R(A->Url("/redirect?code=302&to=" + TScHttpParser::URLEncode(To)));
    R.Credentials()->UserName = "bob";
    R.Credentials()->Password = "s3cret";
    R.Cookies()->Add("session=1");
    R.Headers()->Add("Authorization", "Bearer abc");
    const std::string Json = R.GetResponse()->ReadAsString();
    const bool Same = To == ToA;
    EXPECT_EQ(EchoHeader(Json, "Authorization") != "-", Same) << Json;
    EXPECT_EQ(EchoHeader(Json, "Cookie") != "-", Same) << Json;
  }
}

TEST_F(HttpClient, CookiesFromARedirectAreSentOn) {
  const std::string Json = Get(A->Url("/cookie"));
  // The attributes (Path, HttpOnly, Max-Age) stay behind; the cookies go on.
  EXPECT_EQ(EchoHeader(Json, "Cookie"), "sid=42");
}

TEST_F(HttpClient, ServiceUnavailableWaitsRetryAfter) {
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(A->Url("/retry?n=2&key=a")), "done after 3");
  EXPECT_GE(std::chrono::steady_clock::now() - T0, std::chrono::milliseconds(1900));
  // A Retry-After beyond the time-out raises at once.
  TScHttpWebRequest R(A->Url("/retry?n=1&key=b&after=20"));
  R.SetReadWriteTimeout(5);
  EXPECT_EQ(testtools::MessageOf<HttpException>([&] { R.GetResponse(); }), "Service Unavailable");
  EXPECT_EQ(R.GetStatusCode(), scServiceUnavailable);
  // Too many refusals in a row raise.
  TScHttpWebRequest Q(A->Url("/retry?n=5&key=c"));
  Q.MaximumAutomaticReconnections = 1;
  EXPECT_EQ(testtools::MessageOf<HttpException>([&] { Q.GetResponse(); }), "Service Unavailable");
}

TEST_F(HttpClient, GatewayFailuresAreRetriedOnlyForRepeatableMethods) {
  EXPECT_EQ(Get(A->Url("/gateway?n=1&key=g")), "done after 2");
  TScHttpWebRequest R(A->Url("/gateway?n=1&key=p"));
  R.SetMethod(rmPOST);
  R.SetContentLength(0);
  EXPECT_EQ(testtools::MessageOf<HttpException>([&] { R.GetResponse(); }), "Bad Gateway");
}

TEST_F(HttpClient, ErrorStatusCarriesTheServerMessage) {
  TScHttpWebRequest R(A->Url("/status?code=404"));
  try {
    R.GetResponse();
    FAIL() << "no exception";
  } catch (const HttpException& E) {
    EXPECT_EQ(E.StatusCode, 404);
    EXPECT_EQ(E.ServerMessage, "status 404 body");
  }
  TScHttpWebRequest Q(A->Url("/status?code=404"));
  Q.AllowedStatusCodes.Include(scNotFound);
  auto Resp = Q.GetResponse();
  EXPECT_EQ(Resp->GetStatusCode(), scNotFound);
  EXPECT_EQ(Resp->ReadAsString(), "status 404 body");
}

TEST_F(HttpClient, BasicAndDigestAuthorization) {
  auto Creds = [](TScHttpWebRequest& R) {
    R.Credentials()->UserName = "bob";
    R.Credentials()->Password = "s3cret";
  };
  EXPECT_EQ(Get(A->Url("/basic"), Creds), "basic ok");
  EXPECT_EQ(Get("http://bob:s3cret@127.0.0.1:" + std::to_string(A->Port()) + "/basic"), "basic ok");
  for (const char* Alg : {"MD5", "SHA-256"}) {
    SCOPED_TRACE(Alg);
    EXPECT_EQ(Get(A->Url(std::string("/digest?alg=") + Alg), [&](TScHttpWebRequest& R) {
                Creds(R);
                R.Credentials()->AuthenticationType = watOther;
              }),
              "digest ok");
  }
  TScHttpWebRequest Wrong(A->Url("/digest?alg=MD5"));
  Wrong.Credentials()->UserName = "bob";
  Wrong.Credentials()->Password = "nope";
  try {
    Wrong.GetResponse();
    FAIL() << "no exception";
  } catch (const HttpException& E) {
    EXPECT_EQ(E.StatusCode, 401);
    EXPECT_EQ(E.ServerMessage, "digest needed");
  }
}

TEST_F(HttpClient, PooledConnectionsAreReused) {
  auto Count = [&] { return std::stoi(Get(B->Url("/connections"))); };
  const int Before = Count();
  for (int I = 0; I < 5; ++I) {
    TScHttpWebRequest R(A->Url("/hello"));
    R.SetConnectionGroupName("reuse");
    EXPECT_EQ(R.GetResponse()->ReadAsString(), "hello world");
  }
  // Five answers over one connection of A; B's counter moves only for our own probes.
  TScHttpWebRequest R(A->Url("/connections"));
  R.SetConnectionGroupName("reuse");
  const int OnA = std::stoi(R.GetResponse()->ReadAsString());
  TScHttpWebRequest Q(A->Url("/connections"));
  Q.SetConnectionGroupName("reuse");
  EXPECT_EQ(std::stoi(Q.GetResponse()->ReadAsString()), OnA);
  EXPECT_EQ(Count(), Before + 1);
}

// Ending the request after its response went back to the pool leaves the
// pooled connection alone.
TEST_F(HttpClient, ReleasingARequestKeepsItsReturnedConnection) {
  auto Conn = [&] {
    TScHttpWebRequest R(A->Url("/connections"));
    R.SetConnectionGroupName("release");
    auto Resp = R.GetResponse();
    const int N = std::stoi(Resp->ReadAsString());
    Resp.reset();
    R.ReleaseConnection();
    return N;
  };
  const int First = Conn();
  EXPECT_EQ(Conn(), First);
  EXPECT_EQ(Conn(), First);
}

TEST_F(HttpClient, CloseDelimitedAndUnreadBodiesAreNotPooled) {
  auto Connections = [&] {
    TScHttpWebRequest R(A->Url("/connections"));
    return std::stoi(R.GetResponse()->ReadAsString());
  };
  for (const char* Path : {"/close", "/chunked", "/chunked10"}) {
    SCOPED_TRACE(Path);
    {
      TScHttpWebRequest R(A->Url(Path));
      R.SetConnectionGroupName(std::string("np") + Path);
      auto Resp = R.GetResponse();
      if (std::string(Path) == "/chunked") {
        TBytes Part(3);
        Resp->Read(&Part, 0, 3);  // the rest is drained when the response goes
      }
    }
    const int N0 = Connections();
    TScHttpWebRequest R(A->Url("/hello"));
    R.SetConnectionGroupName(std::string("np") + Path);
    EXPECT_EQ(R.GetResponse()->ReadAsString(), "hello world");
    const int N1 = Connections();
    // "/close" ended its connection: the next request needed a new one
    // (plus one for each probe); a drained chunked body left it reusable.
    // A transfer coding in an HTTP/1.0 answer is framing that reader does
    // not know (RFC 9112 6.1): the body is read, the connection not reused.
    EXPECT_EQ(N1 - N0, std::string(Path) == "/chunked" ? 1 : 2);
  }
}

// A tinyproxy on a free port of 127.0.0.1, with Extra added to its settings.
std::unique_ptr<ProxyProcess> StartTinyproxy(const std::string& Bin, const testtools::TTempDir& Dir,
                                             const std::string& Extra, int& Port) {
  return StartOnFreePort(
      [&](int At) {
        testtools::WriteFile(Dir / "t.conf", "Port " + std::to_string(At) +
                                                 "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\nAllow 127.0.0.1\n"
                                                 "LogLevel Error\n" + Extra);
        return std::vector<std::string>{Bin, "-d", "-c", (Dir / "t.conf").string()};
      },
      Port);
}

TEST_F(HttpClient, ConnectThroughTinyproxy) {
  REQUIRE_PROGRAM(Bin, "tinyproxy");
  testtools::TTempDir Dir;
  int Port = 0;
  auto P = StartTinyproxy(Bin, Dir, "BasicAuth pa pw\n", Port);
  ASSERT_TRUE(P->Ready());
  TScHttpWebRequest R(A->Url("/echo"));
  R.Proxy()->Address = "127.0.0.1";
  R.Proxy()->Port = Port;
  R.Proxy()->Credentials()->UserName = "pa";
  R.Proxy()->Credentials()->Password = "pw";
  const std::string Json = R.GetResponse()->ReadAsString();
  EXPECT_NE(Json.find("\"method\": \"GET\""), std::string::npos) << Json;
  EXPECT_EQ(EchoHeader(Json, "Proxy-Authorization"), "-");  // spent on the proxy
  TScHttpWebRequest Bad(A->Url("/echo"));
  Bad.Proxy()->Address = "127.0.0.1";
  Bad.Proxy()->Port = Port;
  try {
    Bad.GetResponse();
    FAIL() << "no exception";
  } catch (const HttpException& E) {
    EXPECT_EQ(E.StatusCode, 407);
  }
}

// A pooled tunnel leads to the one server it was opened to: a request to
// another port of the same host, or by another scheme, gets its own.
TEST_F(HttpClient, PooledTunnelsServeOnlyTheirOwnServer) {
  REQUIRE_PROGRAM(Bin, "tinyproxy");
  testtools::TTempDir Dir;
  int Port = 0;
  auto P = StartTinyproxy(Bin, Dir, "", Port);
  ASSERT_TRUE(P->Ready());
  auto PortVia = [&](const PeerServer* Server, const char* Scheme) {
    TScHttpWebRequest R(std::string(Scheme) + "://localhost:" + std::to_string(Server->Port()) + "/port");
    R.SetReadWriteTimeout(5);
    R.SetConnectionGroupName("tunnels");
    R.Proxy()->Address = "127.0.0.1";
    R.Proxy()->Port = Port;
    return std::stoi(R.GetResponse()->ReadAsString());
  };
  for (int Round = 0; Round < 2; ++Round) {
    EXPECT_EQ(PortVia(A, "http"), A->Port());
    EXPECT_EQ(PortVia(B, "http"), B->Port());
  }
  const int Before = std::stoi(Get(A->Url("/connections")));
  EXPECT_EQ(PortVia(A, "http"), A->Port());
  EXPECT_EQ(PortVia(A, "ws"), A->Port());
  // The first went down A's pooled tunnel; the other scheme opened one more.
  EXPECT_EQ(std::stoi(Get(A->Url("/connections"))), Before + 2);
}

// ---- Bytes on the wire -------------------------------------------------------

const char* const kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Serves one scripted answer and keeps what the client sent.
struct RawServer {
  Listener L;
  std::string Sent;
  std::unique_ptr<ScriptedPeer> Peer;
  explicit RawServer(std::string Answer, bool ReadBody = false) {
    Peer = std::make_unique<ScriptedPeer>(L, [this, Answer, ReadBody](int Fd) {
      Sent = ReadHead(Fd);
      if (ReadBody) {
        const size_t P = Sent.find("Content-Length: ");
        if (P != std::string::npos) Sent += S(ReadN(Fd, std::stoul(Sent.substr(P + 16))));
      }
      SendAll(Fd, B(Answer));
      // The answer is all the server says: its end reaches the client at once, so that a
      // truncated answer fails on its end and never races the client's read timeout.
      ::shutdown(Fd, SHUT_WR);
      AwaitClose(Fd, 3000);
    });
  }
  std::string Url(const std::string& Path = "/") { return "http://127.0.0.1:" + std::to_string(L.Port()) + Path; }
};

TEST(HttpWire, RequestBytesParseWithH11) {
  // Debian's interpreter holds python3-h11.
  const std::string Py = PythonBin();
  if (std::system((Py + " -c 'import h11' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3-h11 missing (tools/setup.sh)";
  std::string Sent;
  int Port;
  {
    RawServer S("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true);
    Port = S.L.Port();
    auto R = std::make_unique<TScHttpWebRequest>(S.Url("/a b/file.txt;p=1?q=1 2#frag"));
    R->SetMethod(rmPOST);
    R->SetContentLength(5);
    R->WriteBuffer(TBytes{'h', 'e', 'l', 'l', 'o'});
    R->ContentType = "text/plain";
    R->UserAgent = "axtest/1";
    R->Accept = "*/*";
    R->Cookies()->Add("a=1");
    R->Cookies()->Add("b c");
    R->Headers()->Add("X-Extra", "v");
    R->GetResponse();
    R.reset();
    S.Peer.reset();
    Sent = S.Sent;
  }
  const std::string Script = R"(
import h11, sys
data = open(sys.argv[1], 'rb').read()
c = h11.Connection(h11.SERVER)
c.receive_data(data)
req = c.next_event()
body = c.next_event()
print(req.method.decode(), req.target.decode(), req.http_version.decode())
for k, v in req.headers: print(k.decode() + '=' + v.decode())
print('body=' + body.data.decode())
)";
  testtools::TTempDir Dir;
  testtools::WriteFile(Dir / "h.py", Script);
  testtools::WriteFile(Dir / "in.bin", Sent);
  auto Out = testtools::RunCommand(Py + " " + (Dir / "h.py").string() + " " + (Dir / "in.bin").string());
  ASSERT_TRUE(Out.Ok()) << Sent;
  EXPECT_EQ(Out.Out,
            "POST /a%20b/file.txt;p=1?q=1+2 1.1\n"
            "host=127.0.0.1:" + std::to_string(Port) +
            "\nconnection=keep-alive\naccept=*/*\ncookie=a=1;\"b c\"\ncontent-type=text/plain\n"
            "content-length=5\nx-extra=v\nuser-agent=axtest/1\nbody=hello\n");
}

TEST(HttpWire, MalformedAnswersRaise) {
  struct Case {
    std::string Answer;
    const char* Message;
  } Cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "Protocol error: message length is invalid"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Protocol error: message length is invalid"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "Protocol error: message length is invalid"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "Protocol error: message length is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nab\r\n0\r\n\r\n", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nab\r\n", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXX0\r\n\r\n", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc", "Protocol error: message length is invalid"},
      {"SPDY/1 200 OK\r\n\r\n", "Unknown protocol"},
      // An empty chunk-size line is no last chunk: the data after it would be lost.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nhello\r\n0\r\n\r\n", "Protocol error: message is invalid"},
      // A bare CR, LF or NUL inside a line of the head: taken as it stands it would join or split fields.
      {"HTTP/1.1 200 OK\r\nX-A: a\rContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nX-A: a\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      {std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 5\r\n\r\nhello", 53), "Protocol error: message is invalid"},
      {"HTTP/1.1 200 O\rK\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\rX\r\nhello\r\n0\r\n\r\n", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: a\rb\r\n\r\n", "Protocol error: message is invalid"},
      // A field line is a token and a colon at once: a blank before the colon
      // or no colon at all is no field (another reader would frame the body
      // otherwise).
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nX A: a\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\n: empty name\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      // A folded line before any field has nothing to continue.
      {"HTTP/1.1 200 OK\r\n X-A: a\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      // Codings the client does not decode would hand over a still-coded body.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Protocol error: transfer coding \"gzip\" is not supported"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       "Protocol error: transfer coding \"gzip\" is not supported"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: br\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Protocol error: transfer coding \"br\" is not supported"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Protocol error: transfer coding \"chunked\" is not supported"},
      // "identity" is no transfer coding (RFC 9112 7): an older reader frames
      // such a body by its Content-Length, a newer one by its final coding.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Protocol error: transfer coding \"identity\" is not supported"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
       "Protocol error: transfer coding \"identity\" is not supported"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Protocol error: transfer coding \"identity\" is not supported"},
      // Control characters other than HTAB belong in no line of the head
      // (RFC 9110 5.5): trimmed away, a vertical tab would make a field that
      // another reader takes otherwise.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\x0b\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nContent-Length: \x0c" "5\r\n\r\nhello", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nX-A: a\x01" "b\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nX-A: a\x7f\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 O\x1bK\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\x0b\r\nhello\r\n0\r\n\r\n",
       "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\x0b\r\n\r\n",
       "Protocol error: message is invalid"},
      // Status codes run from 100 to 599.
      {"HTTP/1.1 600 OK\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: status code 600 is invalid"},
      {"HTTP/1.1 999 OK\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: status code 999 is invalid"},
      {"HTTP/1.1 099 OK\r\nContent-Length: 5\r\n\r\nhello", "Protocol error: status code 099 is invalid"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Answer);
    RawServer S(C.Answer);
    TScHttpWebRequest R(S.Url());
    R.SetReadWriteTimeout(3);
    R.SetKeepAlive(false);
    EXPECT_EQ(testtools::MessageOf([&] {
                auto Resp = R.GetResponse();
                Resp->ReadAsString();
              }),
              C.Message);
  }
}

// A refusal that quotes what a server sent (a transfer coding, the address
// a redirect names) shows a long one cut to the whole characters of its
// first 60 bytes; a short one whole, as before.
TEST(HttpWire, RefusalsQuoteAServersLongValueCut) {
  struct Case {
    std::string Head, Before, After;  // the answer's head around the value; the quoted text around it
    std::string Message, Rest;        // the message around the quoted text
  };
  const Case Cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: ", "", "",
       "Protocol error: transfer coding \"", "\" is not supported"},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: ", "ftp://", "/",
       "The redirect to \"", "\" is not followed: only http, https, ws and wss are spoken"},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: ", "http://{", "/",
       "The address \"", "\" names no valid host"},
  };
  for (const Case& C : Cases) {
    for (const auto& F : testtools::QuotedValueForms(C.Before.size(), 200000)) {
      SCOPED_TRACE(C.Message + F.Form);
      RawServer S(C.Head + C.Before + F.Value + C.After + "\r\n\r\nhello");
      TScHttpWebRequest R(S.Url());
      R.SetReadWriteTimeout(3);
      R.SetKeepAlive(false);
      EXPECT_EQ(testtools::MessageOf([&] { R.GetResponse()->ReadAsString(); }),
                C.Message + C.Before + F.Shown + (F.Cut ? "" : C.After) + C.Rest);
    }
  }
}

// A status the client raises on becomes the exception's message by its
// reason phrase, shown as a quoted value is: a long one cut to the whole
// characters of its first 60 bytes, control characters escaped. The phrase a
// caller reads from the request stays whole.
TEST(HttpWire, AStatusRaisedOnQuotesItsReasonPhraseCut) {
  std::vector<testtools::TQuotedValue> Forms = testtools::QuotedValueForms(0, 200000);
  // A C1 control is text the status line may carry; the message escapes it.
  Forms.push_back({"control", "Gone\xC2\x85now", "Gone\\x85now", false});
  // 404 ends the request, 503 without a wait and 302 without a Location do too.
  for (const char* Code : {"404", "503", "302"}) {
    for (const auto& F : Forms) {
      SCOPED_TRACE(std::string(Code) + " " + F.Form);
      RawServer S(std::string("HTTP/1.1 ") + Code + " " + F.Value + "\r\nContent-Length: 0\r\n\r\n");
      TScHttpWebRequest R(S.Url());
      R.SetReadWriteTimeout(3);
      R.SetKeepAlive(false);
      try {
        R.GetResponse();
        ADD_FAILURE() << "no exception";
      } catch (const HttpException& E) {
        EXPECT_EQ(E.StatusCode, std::atoi(Code));
        EXPECT_EQ(std::string(E.what()), F.Shown);
      }
      EXPECT_EQ(R.StatusDescription(), F.Value);
    }
  }
}

// A reason phrase is optional: a status raised on without one is named in
// the message by its code, never by an empty text. The request's
// description of the failure then reads the same.
TEST(HttpWire, AStatusRaisedOnWithoutAPhraseNamesItsCode) {
  for (const char* Line : {"HTTP/1.1 404", "HTTP/1.1 404 ", "HTTP/1.1 500", "HTTP/1.1 503", "HTTP/1.1 302"}) {
    SCOPED_TRACE(Line);
    const std::string Code = std::string(Line).substr(9, 3);
    RawServer S(std::string(Line) + "\r\nContent-Length: 0\r\n\r\n");
    TScHttpWebRequest R(S.Url());
    R.SetReadWriteTimeout(3);
    R.SetKeepAlive(false);
    try {
      R.GetResponse();
      ADD_FAILURE() << "no exception";
    } catch (const HttpException& E) {
      EXPECT_EQ(E.StatusCode, std::stoi(Code));
      EXPECT_EQ(std::string(E.what()), "status code " + Code);
    }
    EXPECT_EQ(R.StatusDescription(), "status code " + Code);
  }
}

TEST(HttpWire, ChunkExtensionsAndTrailersAreRead) {
  RawServer S("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4;ext=1\r\nWiki\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\n\r\n");
  TScHttpWebRequest R(S.Url());
  auto Resp = R.GetResponse();
  EXPECT_EQ(Resp->ReadAsString(), "Wikiabcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(Resp->GetResponseHeader("X-T"), "1");
}

// A tab is the one control character a field value may hold: it stays
// inside the value and is trimmed at its ends like a blank.
TEST(HttpWire, TabsInFieldValuesAreKept) {
  RawServer S("HTTP/1.1 200 OK\r\nX-A:\ta\tb\t\r\nContent-Length: 5\r\n\r\nhello");
  TScHttpWebRequest R(S.Url());
  auto Resp = R.GetResponse();
  EXPECT_EQ(Resp->GetResponseHeader("X-A"), "a\tb");
  EXPECT_EQ(Resp->ReadAsString(), "hello");
}

// A field folded over several lines (obs-fold) is one field whose lines are
// joined by a blank, in the head and in the trailers.
TEST(HttpWire, FoldedFieldsAreJoined) {
  RawServer S("HTTP/1.1 200 OK\r\nX-A: a  \r\n  b\r\n\tc\r\nX-B: d\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\nX-T: 1\r\n 2\r\n\r\n");
  TScHttpWebRequest R(S.Url());
  auto Resp = R.GetResponse();
  EXPECT_EQ(Resp->GetResponseHeader("X-A"), "a b c");
  EXPECT_EQ(Resp->GetResponseHeader("X-B"), "d");
  EXPECT_EQ(Resp->ReadAsString(), "hello");
  EXPECT_EQ(Resp->GetResponseHeader("X-T"), "1 2");
  EXPECT_EQ(Resp->Headers()->Count(), 4);
}

TEST(HttpWire, ProtectedHeadersAreRefused) {
  TScHttpWebRequest R("http://127.0.0.1/");
  EXPECT_EQ(testtools::MessageOf([&] { R.Headers()->Add("content-type", "x"); }),
            "The 'content-type' header must be modified using the appropriate property or method");
  R.Headers()->Add("Authorization", "x");
  R.Headers()->OnCheckNewStrValue = [](const std::string&, const std::string&) {};
  R.Headers()->Add("Upgrade", "websocket");
  EXPECT_EQ(R.Headers()->Count(), 2);
  TScWebHeaderCollection H;
  H.SetStorageText("A=1\r\nB\nA=2");
  ASSERT_EQ(H.Count(), 3);
  EXPECT_EQ(H.GetValue(2), "1");
  EXPECT_EQ(H.GetText(), "A: 1\r\nB: \r\nA: 1\r\n");
}

// A line break inside a request line or header would let the caller's text
// stand as headers of its own, and a header name that is not a token (a colon
// or a blank in it) would put a header or value of the caller's choosing on
// the wire: such requests are refused before any byte of them goes out.
TEST(HttpWire, InjectedRequestTextIsRefused) {
  const char* LineBreak = "CR, LF and NUL are not allowed";
  const char* NotToken = "a field name is a token";
  auto Header = [](std::string Name, std::string Value) {
    return [Name, Value](TScHttpWebRequest& R) { R.Headers()->Add(Name, Value); };
  };
  struct Case {
    const char* Name;
    std::string Path;
    std::function<void(TScHttpWebRequest&)> Set;
    const char* Refusal;
  } Cases[] = {
      {"url", "/a\r\nInjected: 1", [](TScHttpWebRequest&) {}, LineBreak},
      {"header value", "/", Header("X-Note", "a\nInjected: 1"), LineBreak},
      {"header name", "/", Header("X-Note\r\nInjected", "1"), LineBreak},
      {"referer", "/", [](TScHttpWebRequest& R) { R.Referer = "http://x/\r\nInjected: 1"; }, LineBreak},
      {"user agent", "/", [](TScHttpWebRequest& R) { R.UserAgent = std::string("agent\0Injected: 1", 18); }, LineBreak},
      {"colon in name", "/", Header("X-A:Injected", "1"), NotToken},
      {"blank in name", "/", Header("X Injected", "1"), NotToken},
      {"tab in name", "/", Header("X\tInjected", "1"), NotToken},
      {"empty name", "/", Header("", "Injected"), NotToken},
      {"separator in name", "/", Header("X(Injected)", "1"), NotToken},
      {"non-ASCII name", "/", Header("X-\xC3\xA9Injected", "1"), NotToken},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Listener L;
    std::string Seen;
    ScriptedPeer P(L, [&](int Fd) {
      for (Bytes One = ReadN(Fd, 1, 1000); !One.empty(); One = ReadN(Fd, 1, 1000)) Seen += char(One[0]);
    });
    TScHttpWebRequest R("http://127.0.0.1:" + std::to_string(L.Port()) + C.Path);
    R.SetKeepAlive(false);
    C.Set(R);
    const std::string Message = testtools::MessageOf([&] { R.GetResponse(); });
    EXPECT_NE(Message.find(C.Refusal), std::string::npos) << Message;
    R.Abort();
    EXPECT_EQ(Seen.find("Injected"), std::string::npos) << Seen;
  }
}

// A refused request names the caller's header name or request target as
// every refusal quotes a value: a long one cut to the whole characters of its
// first 60 bytes, control characters escaped (a NUL or a line break in the
// message would end it or break its line early) and the reason kept.
TEST(HttpWire, RefusedRequestTextIsQuotedCutAndEscaped) {
  const std::string LineBreak = "\": CR, LF and NUL are not allowed";
  const std::string NotToken = "\": a field name is a token";
  struct Case {
    std::string Path, HeaderName;  // the request; a header is added when its name is given
    std::string Message;
  };
  std::vector<Case> Cases = {
      // the target as it would go out: a blank in the path is "%20" there
      {"/a\r\nInjected: 1", "", "Invalid request target \"/a\\x0d\\x0aInjected:%201" + LineBreak},
      {"/a\r\n" + std::string("\0b", 2) + std::string(1 << 20, 'p'), "",
       "Invalid request target \"/a\\x0d\\x0a\\x00b" + std::string(54, 'p') + "..." + LineBreak},
      {"/", "X\n" + std::string(1 << 20, 'p'),
       "Invalid header name \"X\\x0a" + std::string(58, 'p') + "..." + LineBreak},
  };
  // A name that is no token, in every form of value; a line break after the
  // value is shown escaped while the value is short, and cut with a long one.
  for (const auto& F : testtools::QuotedValueForms(2)) {
    Cases.push_back({"/", "X(" + F.Value, "Invalid header name \"X(" + F.Shown + NotToken});
    Cases.push_back({"/", "X-" + F.Value + "\r\n", "Invalid header name \"X-" + F.Shown +
                                                       (F.Cut ? "" : "\\x0d\\x0a") + LineBreak});
  }
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Message.substr(0, 100));
    Listener L;
    ScriptedPeer P(L, [&](int Fd) { ReadHead(Fd); });
    TScHttpWebRequest R("http://127.0.0.1:" + std::to_string(L.Port()) + C.Path);
    R.SetKeepAlive(false);
    if (!C.HeaderName.empty()) R.Headers()->Add(C.HeaderName, "1");
    EXPECT_EQ(testtools::MessageOf<HttpException>([&] { R.GetResponse(); }), C.Message);
    R.Abort();
  }
}

// The client speaks HTTP alone. An address of another scheme, or a redirect
// to one, would send an HTTP request to that scheme's service (ftp: to port
// 21, file: to a host's port 80); a port past 65535 would wrap to another
// port. Each is refused before any byte leaves, and a server's redirect to
// such an address is not followed.
TEST(HttpWire, AddressesOutsideHttpAreRefused) {
  Listener Other;  // stands for the service a stray request would reach
  std::string OtherSaw;
  ScriptedPeer Watch(Other, [&](int Fd) { OtherSaw = ReadHead(Fd); });
  const std::string OtherPort = std::to_string(Other.Port());
  const std::string WrappedPort = std::to_string(Other.Port() + 65536);
  struct Case {
    std::string Url;
    const char* Refusal;
  } Direct[] = {
      {"ftp://127.0.0.1:" + OtherPort + "/x", "unsupported scheme"},
      {"FILE://127.0.0.1:" + OtherPort + "/etc/passwd", "unsupported scheme"},
      {"gopher://127.0.0.1:" + OtherPort + "/", "unsupported scheme"},
      {"http://127.0.0.1:" + WrappedPort + "/", "Wrong port number"},
      {"http://127.0.0.1:0/", "Wrong port number"},
      {"http://127.0.0.1:8o/", "Wrong port number"},
      {"http://127.0.0.1:-80/", "Wrong port number"},
      {"http://127.0.0.1:000000/", "Wrong port number"},
      {"http://127.0.0.1:00" + WrappedPort + "/", "Wrong port number"},
      // A scheme is whatever precedes the first colon, "//" or not.
      {"mailto:u@127.0.0.1:" + OtherPort, "unsupported scheme"},
      {"javascript:alert(1)", "unsupported scheme"},
      {"ftp:127.0.0.1:" + OtherPort, "unsupported scheme"},
      // No host: the request would go to this machine.
      {"http:127.0.0.1:" + OtherPort + "/x", "names no valid host"},
      {"http://:" + OtherPort + "/x", "names no valid host"},
      {"http:///x", "names no valid host"},
      {"https://@:" + OtherPort + "/x", "names no valid host"},
      // A backslash in the authority: some read the host before it, some after the "@".
      {"http://127.0.0.1:1\\@127.0.0.1:" + OtherPort + "/bs", "names no valid host"},
      {"http://127.0.0.1\\x:" + OtherPort + "/bs", "names no valid host"},
      {"http://[127.0.0.1]:" + OtherPort + "/", "names no valid host"},
      // A host is a name of letters, digits, "-._~", "!$&'()*+,;=" and
      // "%" with two hex digits, or an address literal: nothing else can
      // stand in a URI's host (RFC 3986 3.2.2).
      {"http://127.0.0.1 x:" + OtherPort + "/", "names no valid host"},
      {"http://127.0.0.1\tx:" + OtherPort + "/", "names no valid host"},
      {"http://127.0.0.1\vx:" + OtherPort + "/", "names no valid host"},
      {"http://\"127.0.0.1\":" + OtherPort + "/", "names no valid host"},
      {"http://<127.0.0.1>:" + OtherPort + "/", "names no valid host"},
      {"http://a@b@127.0.0.1:" + OtherPort + "/", "names no valid host"},
      {"http://h\xC3\xA9st:" + OtherPort + "/", "names no valid host"},
      {"http://h{x}:" + OtherPort + "/", "names no valid host"},
      {"http://h%4:" + OtherPort + "/", "names no valid host"},
      // Percent-escapes in a name are decoded before it is used; what they
      // stand for must be a host name's characters too.
      {"http://127.0.0.1%2Fx:" + OtherPort + "/", "names no valid host"},
      {"http://u%40127.0.0.1:" + OtherPort + "/", "names no valid host"},
      {"http://127.0.0.1%3A" + OtherPort + "/", "names no valid host"},
      {"http://h%2541:" + OtherPort + "/", "names no valid host"},
      {"http://127.0.0.1%00x:" + OtherPort + "/", "names no valid host"},
      {"http://127.0.0.1%0D%0AX:" + OtherPort + "/", "names no valid host"},
      {"http://127.0.0.1%20x:" + OtherPort + "/", "names no valid host"},
      {"http://%5B::1%5D:" + OtherPort + "/", "names no valid host"},
      {"http://h%C3%A9st:" + OtherPort + "/", "names no valid host"},
      // A zone id names an interface by its name or number: control
      // characters have no place in it.
      {"http://[fe80::1%25%00]:" + OtherPort + "/", "IPv6 zone id"},
      {"http://[fe80::1%25lo%00x]:" + OtherPort + "/", "IPv6 zone id"},
      {"http://[fe80::1%25lo%0A]:" + OtherPort + "/", "IPv6 zone id"},
      {"http://[fe80::1%25%7F]:" + OtherPort + "/", "IPv6 zone id"},
  };
  for (const Case& C : Direct) {
    SCOPED_TRACE(C.Url);
    TScHttpWebRequest R(C.Url);
    R.SetReadWriteTimeout(2);
    const std::string Message = testtools::MessageOf([&] { R.GetResponse(); });
    EXPECT_NE(Message.find(C.Refusal), std::string::npos) << Message;
  }
  const std::string Locations[] = {"ftp://127.0.0.1:" + OtherPort + "/x",
                                   "file:///etc/passwd",
                                   "mailto:a@127.0.0.1:" + OtherPort,
                                   "http://127.0.0.1:" + WrappedPort + "/",
                                   "http:/127.0.0.1:" + OtherPort + "/",
                                   "http://:" + OtherPort + "/z",
                                   "http://127.0.0.1:1\\@127.0.0.1:" + OtherPort + "/bs"};
  for (const std::string& To : Locations) {
    SCOPED_TRACE(To);
    RawServer S("HTTP/1.1 302 Found\r\nLocation: " + To + "\r\nContent-Length: 0\r\n\r\n");
    TScHttpWebRequest R(S.Url());
    R.SetReadWriteTimeout(2);
    R.SetKeepAlive(false);
    const std::string Message = testtools::MessageOf([&] { R.GetResponse(); });
    EXPECT_FALSE(Message.empty());
    EXPECT_EQ(R.GetStatusCode(), scFound) << Message;
  }
  // Still reachable when named plainly, so a silent listener above proves nothing was sent.
  EXPECT_EQ(OtherSaw, "");
}

// A port is any run of decimal digits worth 1 to 65535: leading zeros do
// not change it. The Host header carries the port's decimal value, however
// many zeros the address holds.
TEST(HttpWire, PortsWithLeadingZerosAreTaken) {
  for (const std::string& Zeros : {std::string("0"), std::string("000000"), std::string(100000, '0')}) {
    SCOPED_TRACE(Zeros.size());
    RawServer S("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string Port = Zeros + std::to_string(S.L.Port());
    TScHttpWebRequest R("http://127.0.0.1:" + Port + "/p");
    R.SetReadWriteTimeout(2);
    EXPECT_EQ(R.GetResponse()->ReadAsString(), "ok");
    EXPECT_EQ(S.Sent.substr(0, S.Sent.find("\r\n")), "GET /p HTTP/1.1");
    EXPECT_NE(S.Sent.find("\r\nHost: 127.0.0.1:" + std::to_string(S.L.Port()) + "\r\n"), std::string::npos)
        << S.Sent.substr(0, 200);
  }
}

// A colon with no port after it leaves the scheme's default port (RFC 3986
// 3.2.3): through an HTTP proxy the tunnel asked for names port 80.
TEST(HttpWire, EmptyPortIsTheDefaultPort) {
  RawServer Proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  TScHttpWebRequest R("http://example.test:/x");
  R.SetReadWriteTimeout(2);
  R.Proxy()->Address = "127.0.0.1";
  R.Proxy()->Port = Proxy.L.Port();
  const std::string Message = testtools::MessageOf([&] { R.GetResponse(); });
  EXPECT_EQ(R.GetStatusCode(), scForbidden) << Message;
  Proxy.Peer.reset();
  EXPECT_EQ(Proxy.Sent.substr(0, Proxy.Sent.find("\r\n")), "CONNECT example.test:80 HTTP/1.1");
  EXPECT_NE(Proxy.Sent.find("\r\nHost: example.test\r\n"), std::string::npos) << Proxy.Sent;
}

// An IPv6 zone id (after "%25", RFC 6874) reaches the resolver decoded and
// chooses the interface (the scope id); it means nothing to the server and
// stays out of the Host header (RFC 6874 4).
TEST(HttpWire, ZoneIdsChooseTheInterfaceAndStayOutOfHost) {
  std::unique_ptr<TAddressRecord> Rec;
  const unsigned Loopback = if_nametoindex("lo");
  const struct {
    const char* Host;
    int Result;
    unsigned Scope;
  } Resolved[] = {
      {"fe80::1%lo", 0, Loopback}, {"fe80::1%1", 0, 1},       {"::1%1", 0, 1},
      {"fe80::1", 0, 0},           {"fe80::1%nosuch0", -1, 0}, {"fe80::1%", -1, 0},
      {"fe80::1%99999999999", -1, 0},
  };
  for (const auto& C : Resolved) {
    SCOPED_TRACE(C.Host);
    ASSERT_EQ(ResolveHost(C.Host, ivIPv6, Rec), C.Result);
    if (C.Result != 0) continue;
    ASSERT_GE(Rec->SockAddr.size(), sizeof(sockaddr_in6));
    sockaddr_in6 A{};
    std::memcpy(&A, Rec->SockAddr.data(), sizeof(A));
    EXPECT_EQ(A.sin6_scope_id, C.Scope);
  }

  // Over the loopback, and over a link-local address where the machine has one.
  std::vector<std::pair<std::string, std::string>> Servers = {{"::1", "1"}, {"::1", "lo"}};
  ifaddrs* List = nullptr;
  if (getifaddrs(&List) == 0) {
    for (ifaddrs* I = List; I; I = I->ifa_next)
      if (I->ifa_addr && I->ifa_addr->sa_family == AF_INET6 && (I->ifa_flags & IFF_UP) &&
          IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(I->ifa_addr)->sin6_addr)) {
        char Text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(I->ifa_addr)->sin6_addr, Text, sizeof(Text));
        Servers.emplace_back(Text, I->ifa_name);
        break;
      }
    freeifaddrs(List);
  }
  for (const auto& [Address, Zone] : Servers) {
    SCOPED_TRACE(Address + "%" + Zone);
    const int Fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 A{};
    A.sin6_family = AF_INET6;
    inet_pton(AF_INET6, Address.c_str(), &A.sin6_addr);
    A.sin6_scope_id = if_nametoindex(Zone.c_str()) ? if_nametoindex(Zone.c_str()) : unsigned(std::atoi(Zone.c_str()));
    socklen_t Len = sizeof(A);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&A), Len) != 0 || listen(Fd, 4) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
      close(Fd);
      continue;  // no such address here
    }
    const std::string Port = std::to_string(ntohs(A.sin6_port));
    std::string Head;
    std::thread Server([&] {
      pollfd P{Fd, POLLIN, 0};
      if (poll(&P, 1, 3000) != 1) return;
      const int C = accept(Fd, nullptr, nullptr);
      Head = ReadHead(C);
      SendAll(C, B(std::string(kOkAnswer)));
      close(C);
    });
    TScHttpWebRequest R("http://[" + Address + "%25" + Zone + "]:" + Port + "/z");
    R.SetReadWriteTimeout(3);
    const std::string Body = [&] {
      try {
        return R.GetResponse()->ReadAsString();
      } catch (const std::exception& E) {
        return std::string(E.what());
      }
    }();
    Server.join();
    close(Fd);
    EXPECT_EQ(Body, "ok");
    EXPECT_NE(Head.find("\r\nHost: [" + Address + "]:" + Port + "\r\n"), std::string::npos) << Head;
  }
}

// A host name may carry percent-escapes (RFC 3986 3.2.2): the name they
// stand for is the one connected to, written in Host and in the CONNECT
// asked of a proxy, and given as the TLS server name. A zone id stays out
// of what a proxy is told, as it stays out of Host.
TEST(HttpWire, EscapedHostNamesAreDecodedAndZonesStayLocal) {
  for (const std::string Host : {"%31%32%37.0.0.%31", "loc%61lhost", "LOC%41LHOST"}) {
    SCOPED_TRACE(Host);
    RawServer S("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string Port = std::to_string(S.L.Port());
    TScHttpWebRequest R("http://" + Host + ":" + Port + "/p");
    R.SetReadWriteTimeout(2);
    EXPECT_EQ(R.GetResponse()->ReadAsString(), "ok");
    const std::string Decoded = Host[0] == '%' ? "127.0.0.1" : Host[0] == 'l' ? "localhost" : "LOCALHOST";
    EXPECT_NE(S.Sent.find("\r\nHost: " + Decoded + ":" + Port + "\r\n"), std::string::npos) << S.Sent;
  }
  const struct {
    const char* Url;
    const char* Connect;
    const char* Host;
    const char* ServerName;  // empty: an address is never sent as a server name
  } Tunnelled[] = {
      {"https://ex%61mple.test/x", "CONNECT example.test:443 HTTP/1.1", "Host: example.test", "example.test"},
      {"https://[fe80::1%25lo]:8443/x", "CONNECT [fe80::1]:8443 HTTP/1.1", "Host: [fe80::1]:8443", ""},
      {"https://[fe80::1%25eth%30]/x", "CONNECT [fe80::1]:443 HTTP/1.1", "Host: [fe80::1]", ""},
  };
  for (const auto& C : Tunnelled) {
    SCOPED_TRACE(C.Url);
    Listener Proxy;
    std::string Head, Hello;
    {
      ScriptedPeer Peer(Proxy, [&](int Fd) {
        Head = ReadHead(Fd);
        SendAll(Fd, B("HTTP/1.1 200 Connection established\r\n\r\n"));
        const Bytes Record = ReadN(Fd, 5, 3000);
        if (Record.size() == 5) Hello = S(ReadN(Fd, size_t(Record[3]) << 8 | Record[4], 3000));
      });
      TScHttpWebRequest R(C.Url);
      R.SetReadWriteTimeout(2);
      R.Proxy()->Address = "127.0.0.1";
      R.Proxy()->Port = Proxy.Port();
      testtools::MessageOf([&] { R.GetResponse(); });
    }
    EXPECT_EQ(Head.substr(0, Head.find("\r\n")), C.Connect);
    EXPECT_NE(Head.find(std::string("\r\n") + C.Host + "\r\n"), std::string::npos) << Head;
    EXPECT_EQ(Head.find('%'), std::string::npos) << Head;
    ASSERT_FALSE(Hello.empty());
    if (*C.ServerName) EXPECT_NE(Hello.find(C.ServerName), std::string::npos);
    EXPECT_EQ(Hello.find("fe80"), std::string::npos);
  }
}

// An address without a scheme is an http one: a host and its port are told
// from a scheme by the digits alone after the colon.
TEST(HttpWire, HostAndPortWithoutASchemeAreTaken) {
  for (const std::string Host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(Host);
    RawServer S("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    TScHttpWebRequest R(Host + ":" + std::to_string(S.L.Port()) + "/p?q");
    R.SetReadWriteTimeout(2);
    EXPECT_EQ(R.GetResponse()->ReadAsString(), "ok");
    EXPECT_EQ(S.Sent.substr(0, S.Sent.find("\r\n")), "GET /p?q HTTP/1.1");
  }
}

// The user name and password of an address are percent-decoded before they
// are sent (a domain user "CORP\alice" is written "CORP%5Calice", since a
// raw backslash in the authority stays refused); a "%" without two hex
// digits after it stays as it is.
TEST(HttpWire, UserInfoIsPercentDecoded) {
  const struct {
    const char* UserInfo;
    const char* Credentials;  // as Basic carries them
  } Cases[] = {
      {"CORP%5Calice:pw", "CORP\\alice:pw"},
      {"us%40er:p%3Ass", "us@er:p:ss"},
      {"caf%C3%a9:%2525", "caf\xC3\xA9:%25"},
      {"a%zz:b%4", "a%zz:b%4"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.UserInfo);
    RawServer S("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    TScHttpWebRequest R("http://" + std::string(C.UserInfo) + "@127.0.0.1:" + std::to_string(S.L.Port()) + "/u");
    R.SetReadWriteTimeout(2);
    R.GetResponse();
    const std::string Pair = C.Credentials;
    const TBytes Encoded = TBase64::Encode(TBytes(Pair.begin(), Pair.end()));
    EXPECT_NE(S.Sent.find("\r\nAuthorization: Basic " + std::string(Encoded.begin(), Encoded.end()) + "\r\n"),
              std::string::npos)
        << S.Sent;
  }
}

// Control bytes (a tab, DEL ...) and bytes from 0x80 up (UTF-8 text) are no
// URI characters: in the path and the query they are written
// percent-encoded, as a blank is, so that the request line stays one the
// server can read; a "%" already there is left alone. (CR, LF and NUL are
// refused apart.)
TEST(HttpWire, ControlAndNonAsciiBytesOfTheTargetArePercentEncoded) {
  const struct {
    const char* Address;  // after the authority
    const char* Target;
  } Cases[] = {
      {"/a\tb c?d\te f", "/a%09b%20c?d%09e+f"},
      {"/a\x0b" "b\x0c" "c\x7f" "d", "/a%0Bb%0Cc%7Fd"},
      {"/x?\x01\x1f=\x1b" "1", "/x?%01%1F=%1B1"},
      {"/d.txt;p\x02?q#f\tg", "/d.txt;p%02?q"},
      {"/utf\xC3\xA9?\xC3\xA9=\xE2\x82\xAC", "/utf%C3%A9?%C3%A9=%E2%82%AC"},
      {"/a%C3%A9\xC3\xA9%zz\xFF\x80", "/a%C3%A9%C3%A9%zz%FF%80"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Target);
    RawServer S("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    TScHttpWebRequest R(S.Url(C.Address));
    R.SetReadWriteTimeout(2);
    R.GetResponse();
    EXPECT_EQ(S.Sent.substr(0, S.Sent.find("\r\n")), std::string("GET ") + C.Target + " HTTP/1.1");
  }
}

TEST(HttpWire, RelativeReferencesResolve) {
  // The examples of RFC 3986 section 5.4 on the base http://a/b/c/d;p?q.
  const char* Base = "http://a/b/c/d;p?q";
  const char* Cases[][2] = {
      {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},       {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},           {"//g", "http://g"},             {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},    {"#s", "http://a/b/c/d;p?q#s"},  {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},      {"", "http://a/b/c/d;p?q"},      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},          {"../g", "http://a/b/g"},        {"../..", "http://a/"},
      {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},          {"g/../h", "http://a/b/c/h"},
      {"https://x/y", "https://x/y"}, {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& C : Cases) EXPECT_EQ(ResolveHttpReference(Base, C[0]), C[1]) << C[0];
}

TEST(HttpWire, StatusCodeTable) {
  EXPECT_EQ(StatusCodeFromNumber(302), scFound);
  EXPECT_EQ(StatusCodeFromNumber(303), scRedirectMethod);
  EXPECT_EQ(StatusCodeFromNumber(307), scRedirectKeepVerb);
  EXPECT_EQ(StatusCodeFromNumber(0), scUnknown);
  EXPECT_EQ(StatusCodeFromNumber(299), scUnknown);
  for (int I = 0; I < HttpStatusCodeCount; ++I)
    EXPECT_EQ(StatusCodeNumber(StatusCodeFromNumber(StatusCodeNumber(TScHttpStatusCode(I)))),
              StatusCodeNumber(TScHttpStatusCode(I)));
}

}  // namespace

namespace {

using namespace ax;

// The Authorization value a challenge leads to, "-" when none is prepared.
std::string DigestFor(const std::string& Challenge, const std::string& Url = "http://h/dir/x.php?a=1&b=2",
                      TScRequestMethod Method = rmGET) {
  TScHttpWebRequest R(Url);
  R.SetMethod(Method);
  if (Method == rmPOST) R.SetContentLength(0);
  R.Credentials()->UserName = "Mufasa";
  R.Credentials()->Password = "Circle of Life";
  if (!R.BuildDigestAuthorization(Challenge)) return "-";
  EXPECT_EQ(R.Credentials()->AuthenticationType, watDigest);
  return R.Headers()->GetValueByName("Authorization");
}

TEST(HttpDigest, WhichChallengesAreAnswered) {
  struct Case {
    const char* Challenge;
    bool Answered;
  } Cases[] = {
      {"Digest realm=\"r\", qop=\"auth,auth-int\", nonce=\"n\"", true},
      {"digest realm=\"r\", qop=\"auth\", algorithm=md5, nonce=\"n\"", true},
      {"Digest realm=\"r\", qop=\"auth-int,auth\", nonce=\"n\"", false},
      {"Digest realm=\"r\", nonce=\"n\"", false},
      {"Digest realm=\"r\", qop=\"auth\", algorithm=MD5-sess, nonce=\"n\"", false},
      {"Digest realm=\"r\", qop=\"auth\", algorithm=SHA-256-sess, nonce=\"n\"", false},
      {"Basic realm=\"r\"", false},
      {"Digest", false},
  };
  for (const Case& C : Cases) EXPECT_EQ(DigestFor(C.Challenge) != "-", C.Answered) << C.Challenge;
}

// The user name is a quoted string: a backslash (a domain user) and a double
// quote in it are escaped (RFC 7616 3.4, RFC 9110 5.6.4).
TEST(HttpDigest, UserNamesAreQuotedStrings) {
  const struct {
    const char* User;
    const char* Quoted;
  } Cases[] = {{"CORP\\alice", "username=\"CORP\\\\alice\""}, {"a\"b", "username=\"a\\\"b\""}, {"plain", "username=\"plain\""}};
  for (const auto& C : Cases) {
    TScHttpWebRequest R("http://h/x");
    R.Credentials()->UserName = C.User;
    R.Credentials()->Password = "pw";
    ASSERT_TRUE(R.BuildDigestAuthorization("Digest realm=\"r\", qop=\"auth\", nonce=\"n\""));
    const std::string V = R.Headers()->GetValueByName("Authorization");
    EXPECT_EQ(V.rfind(std::string("Digest ") + C.Quoted + ", realm=", 0), 0u) << V;
  }
}

// Every field of our answers, checked by Python's hashlib for each algorithm.
TEST(HttpDigest, ResponsesMatchPython) {
  std::string Input;
  for (const char* Alg : {"MD5", "SHA-256", "SHA-512-256"}) {
    for (bool UserHash : {false, true}) {
      const std::string Challenge = std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                                                "algorithm=") + Alg +
                                    ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"" +
                                    (UserHash ? ", userhash=true" : "");
      const std::string V = DigestFor(Challenge, "http://h/dir/index.html?q=1", rmPOST);
      ASSERT_NE(V, "-");
      EXPECT_EQ(V.rfind("Digest username=\"", 0), 0u) << V;
      EXPECT_EQ(V.find("algorithm"), std::string::npos);  // not sent back
      EXPECT_EQ(UserHash, V.size() > 15 && V.substr(V.size() - 15) == ", userhash=true") << V;
      Input += std::string(Alg) + "\t" + V + "\n";
    }
  }
  const std::string Script = R"(
import hashlib, sys, urllib.request
names = {'MD5': 'md5', 'SHA-256': 'sha256', 'SHA-512-256': 'sha512_256'}
for line in open(sys.argv[1]):
    alg, value = line.rstrip('\n').split('\t')
    H = lambda s: hashlib.new(names[alg], s.encode()).hexdigest()
    f = {}
    for part in urllib.request.parse_http_list(value[7:]):
        k, _, v = part.partition('=')
        f[k.strip()] = v.strip().strip('"')
    user, realm = 'Mufasa', 'http-auth@example.org'
    want_user = H(user + ':' + realm) if f.get('userhash') == 'true' else user
    a1 = H(user + ':' + realm + ':' + 'Circle of Life')
    a2 = H('POST:' + f['uri'])
    want = H(':'.join([a1, f['nonce'], f['nc'], f['cnonce'], f['qop'], a2]))
    ok = (f['response'] == want and f['username'] == want_user and f['uri'] == '/dir/index.html?q=1'
          and f['qop'] == 'auth' and f['nc'] == '00000001' and len(f['cnonce']) == len(want)
          and f['opaque'] == 'FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS')
    print(alg, 'ok' if ok else 'bad ' + value)
)";
  testtools::TTempDir Dir;
  testtools::WriteFile(Dir / "d.py", Script);
  testtools::WriteFile(Dir / "in.txt", Input);
  auto Out = testtools::RunCommand("python3 " + (Dir / "d.py").string() + " " + (Dir / "in.txt").string());
  EXPECT_EQ(Out.Out, "MD5 ok\nMD5 ok\nSHA-256 ok\nSHA-256 ok\nSHA-512-256 ok\nSHA-512-256 ok\n");
}

}  // namespace

namespace {

using namespace ax;
using namespace nettest;

// Serves connections one after another; Script gets each with its index.
struct SerialServer {
  Listener L;
  std::vector<std::string> Heads;
  std::thread T;
  SerialServer(int Count, std::function<void(int Fd, int Index, SerialServer& S)> Script)
      : T([this, Count, Script] {
          for (int I = 0; I < Count; ++I) {
            const int Fd = L.Accept(5000);
            if (Fd < 0) return;
            Script(Fd, I, *this);
            close(Fd);
          }
        }) {}
  ~SerialServer() { T.join(); }
  std::string Url(const std::string& Path = "/") { return "http://127.0.0.1:" + std::to_string(L.Port()) + Path; }
};

const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// An address without a scheme is an http one, and so is the base its
// answers' relative Locations are resolved against.
TEST(HttpWire, SchemelessAddressesFollowRelativeRedirects) {
  const struct {
    const char* Host;
    const char* Path;
    const char* Location;
    const char* Followed;  // the target of the second request
  } Cases[] = {
      {"localhost", "/x", "/b", "/b"},
      {"127.0.0.1", "/x", "/b?q=1", "/b?q=1"},
      {"127.0.0.1", "/a/x", "c", "/a/c"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Location);
    SerialServer S(2, [&C](int Fd, int Index, SerialServer& Self) {
      Self.Heads.push_back(ReadHead(Fd));
      const std::string Answer =
          Index == 0 ? "HTTP/1.1 302 Found\r\nLocation: " + std::string(C.Location) +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                     : std::string(kOk);
      SendAll(Fd, B(Answer));
    });
    TScHttpWebRequest R(std::string(C.Host) + ":" + std::to_string(S.L.Port()) + C.Path);
    R.SetReadWriteTimeout(3);
    std::string Message;
    const std::string Body = [&] {
      try {
        return R.GetResponse()->ReadAsString();
      } catch (const std::exception& E) {
        Message = E.what();
        return std::string();
      }
    }();
    EXPECT_EQ(Body, "ok") << Message;
    ASSERT_EQ(S.Heads.size(), 2u);
    EXPECT_EQ(S.Heads[1].substr(0, S.Heads[1].find("\r\n")), "GET " + std::string(C.Followed) + " HTTP/1.1");
  }
  // A Location naming the http form of the address itself is a loop, refused
  // at once.
  SerialServer S(1, [](int Fd, int, SerialServer& Self) {
    Self.Heads.push_back(ReadHead(Fd));
    SendAll(Fd, B("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(Self.L.Port()) +
                  "/x\r\nContent-Length: 0\r\n\r\n"));
  });
  TScHttpWebRequest R("127.0.0.1:" + std::to_string(S.L.Port()) + "/x");
  R.SetReadWriteTimeout(2);
  const std::string Message = testtools::MessageOf([&] { R.GetResponse(); });
  EXPECT_EQ(R.GetStatusCode(), scFound) << Message;
}

// A kept-alive connection the server closed after its first answer: a GET
// is sent again on a new connection, a POST is not repeated.
TEST(HttpRetry, StalePooledConnection) {
  for (TScRequestMethod M : {rmGET, rmPOST}) {
    SCOPED_TRACE(RequestMethodName(M));
    SerialServer S(2, [](int Fd, int, SerialServer& Srv) {
      Srv.Heads.push_back(ReadHead(Fd));
      const std::string& H = Srv.Heads.back();
      if (H.empty()) return;
      if (H.find("Content-Length: 1") != std::string::npos) ReadN(Fd, 1);
      SendAll(Fd, B(kOk));
    });
    const std::string Group = std::string("stale-") + RequestMethodName(M);
    auto Send = [&] {
      TScHttpWebRequest R(S.Url());
      R.SetConnectionGroupName(Group);
      R.SetReadWriteTimeout(3);
      R.SetMethod(M);
      if (M == rmPOST) {
        R.SetContentLength(1);
        R.WriteBuffer(TBytes{'x'});
      }
      return R.GetResponse()->ReadAsString();
    };
    EXPECT_EQ(Send(), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server has closed by now
    if (M == rmGET) {
      EXPECT_EQ(Send(), "ok");
    } else {
      const std::string E = testtools::MessageOf<SocketException>([&] { Send(); });
      EXPECT_NE(E, "no exception");
      EXPECT_NE(E.rfind("wrong class", 0), 0u) << E;
      // The POST was not sent again: the server's second accept is still
      // waiting, and this connection ends it.
      const int Fd = ConnectLoopback(S.L.Port());
      if (Fd >= 0) close(Fd);
    }
  }
  TScConnectionPoolManager::Clear();
}

TEST(HttpRetry, SilentServerRunsIntoTheTimeOut) {
  SerialServer S(1, [](int Fd, int, SerialServer&) {
    ReadHead(Fd);
    AwaitClose(Fd, 5000);  // never answers
  });
  TScHttpWebRequest R(S.Url());
  R.SetReadWriteTimeout(1);
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_NE(testtools::MessageOf<SocketException>([&] { R.GetResponse(); }), "no exception");
  const auto Spent = std::chrono::steady_clock::now() - T0;
  EXPECT_GE(Spent, std::chrono::milliseconds(900));
  EXPECT_LT(Spent, std::chrono::milliseconds(4000));
}

TEST(HttpRetry, AbortFromAnotherThreadAndCancellation) {
  SerialServer S(2, [](int Fd, int, SerialServer&) {
    ReadHead(Fd);
    AwaitClose(Fd, 5000);
  });
  TScHttpWebRequest R(S.Url());
  R.SetReadWriteTimeout(10);
  std::thread T([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    R.Abort();
  });
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_NE(testtools::MessageOf([&] { R.GetResponse(); }), "no exception");
  T.join();
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(5));
  EXPECT_EQ(testtools::MessageOf<OperationCanceledException>([&] { R.GetResponse(); }), "Operation canceled");

  TScCancellationToken Token;
  TScHttpWebRequest Q(S.Url());
  Q.SetReadWriteTimeout(10);
  std::thread U([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Token.Cancel();
  });
  const auto T1 = std::chrono::steady_clock::now();
  EXPECT_EQ(testtools::MessageOf<OperationCanceledException>([&] { Q.GetResponse(&Token); }), "Operation canceled");
  U.join();
  EXPECT_LT(std::chrono::steady_clock::now() - T1, std::chrono::seconds(2));
}

}  // namespace

namespace {

using namespace ax;
using namespace nettest;

TEST(HttpStatusLine, CodesAndReasons) {
  struct Case {
    const char* Line;
    int Code;
    const char* Reason;
  } Cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.0 203 Non Authoritative Info", 203, "Non Authoritative Info"},
      {"http/1.1 204", 204, ""},  // no reason phrase at all
      {"HTTP/1.1 206 ", 206, ""},
      // A code that is not three digits is no answer at all.
      {"HTTP/1.1 2x0 Odd", -1, ""},
      {"HTTP/1.1 20000 Long", -1, ""},
      {"HTTP/1.1 20 Short", -1, ""},
      {"HTTP/1.1", -1, ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Line);
    Listener L;
    ScriptedPeer P(L, [&](int Fd) {
      ReadHead(Fd);
      SendAll(Fd, B(std::string(C.Line) + "\r\nContent-Length: 0\r\n\r\n"));
      AwaitClose(Fd, 3000);
    });
    TScHttpWebRequest R("http://127.0.0.1:" + std::to_string(L.Port()) + "/");
    R.SetKeepAlive(false);
    if (C.Code < 0) {
      EXPECT_EQ(testtools::MessageOf([&] { R.GetResponse(); }), "Protocol error: message is invalid");
      continue;
    }
    auto Resp = R.GetResponse();
    EXPECT_EQ(Resp->StatusCodeNumber(), C.Code);
    EXPECT_EQ(Resp->StatusDescription(), C.Reason);
    EXPECT_EQ(Resp->ProtocolVersion().Major, 1);
    Resp.reset();
  }
}

}  // namespace

namespace {

using namespace ax;
using namespace nettest;

// Answers no server should give, sized to exhaust a reader without bounds.
TEST(HttpHostile, OversizedHeadsChunkSumsAndErrorBodiesAreBounded) {
  struct Case {
    std::string Answer;
    const char* Message;
  } Cases[] = {
      {"HTTP/1.1 200 OK\r\n" + [] {
         std::string H;
         for (int I = 0; I < 40; ++I) H += "X-Pad" + std::to_string(I) + ": " + std::string(30000, 'p') + "\r\n";
         return H;
       }() + "Content-Length: 0\r\n\r\n",
       "Protocol error: message is invalid"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n"
       "7FFFFFFFFFFFFFFF\r\n",
       "Protocol error: message is invalid"},
  };
  for (const Case& C : Cases) {
    Listener L;
    ScriptedPeer P(L, [&](int Fd) {
      ReadHead(Fd);
      SendAll(Fd, B(C.Answer));
      AwaitClose(Fd, 3000);
    });
    TScHttpWebRequest R("http://127.0.0.1:" + std::to_string(L.Port()) + "/");
    R.SetKeepAlive(false);
    R.SetReadWriteTimeout(3);
    EXPECT_EQ(testtools::MessageOf([&] {
                auto Resp = R.GetResponse();
                TBytes Buf(16);
                while (Resp->Read(&Buf, 0, 16) > 0) {
                }
              }),
              C.Message);
  }
  // An error body of 3 MB: the message keeps its first megabyte.
  Listener L;
  ScriptedPeer P(L, [&](int Fd) {
    ReadHead(Fd);
    SendAll(Fd, B("HTTP/1.1 500 Broken\r\nContent-Length: 3145728\r\n\r\n" + std::string(3145728, 'e')));
    AwaitClose(Fd, 3000);
  });
  TScHttpWebRequest R("http://127.0.0.1:" + std::to_string(L.Port()) + "/");
  R.SetKeepAlive(false);
  try {
    R.GetResponse();
    ADD_FAILURE() << "no exception";
  } catch (const HttpException& E) {
    EXPECT_EQ(E.StatusCode, 500);
    EXPECT_EQ(E.ServerMessage.size(), size_t(1) << 20);
  }
}

}  // namespace

namespace {

using namespace ax;
using namespace nettest;

// The chunk lines a chunked upload puts on the wire.
std::string ChunkedUpload(const std::function<void(TScHttpWebRequest&)>& Setup) {
  std::string Wire;
  Listener L;
  {
    ScriptedPeer P(L, [&](int Fd) {
      ReadHead(Fd);
      while (Wire.size() < 5 || Wire.compare(Wire.size() - 5, 5, "0\r\n\r\n") != 0) {
        Bytes One = ReadN(Fd, 1, 3000);
        if (One.empty()) break;
        Wire += char(One[0]);
      }
      SendAll(Fd, B("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
      AwaitClose(Fd, 3000);
    });
    TScHttpWebRequest R("http://127.0.0.1:" + std::to_string(L.Port()) + "/");
    R.SetKeepAlive(false);
    R.SetMethod(rmPOST);
    R.SetSendChunked(true);
    Setup(R);
    R.GetResponse();
  }
  // Only the size lines: every line that is not data.
  std::string Sizes;
  size_t Pos = 0;
  while (Pos < Wire.size()) {
    const size_t End = Wire.find("\r\n", Pos);
    const std::string Line = Wire.substr(Pos, End - Pos);
    Sizes += Line + ";";
    const size_t N = std::stoul(Line, nullptr, 16);
    Pos = End + 2 + N + (N ? 2 : 0);
    if (N == 0) break;
  }
  return Sizes;
}

TEST(HttpChunkedUpload, SizesOnTheWire) {
  TMemoryStream S;
  S.WriteBuffer(TBytes(40000, 'a'));
  S.SetPosition(0);
  EXPECT_EQ(ChunkedUpload([&](TScHttpWebRequest& R) { R.RequestStream = &S; }), "4000;4000;1C40;0;");
  // Pieces from the event until it has none left.
  std::vector<std::string> Pieces{"first", std::string(300, 'x'), "last"};
  size_t Next = 0;
  std::vector<int64_t> Offsets;
  EXPECT_EQ(ChunkedUpload([&](TScHttpWebRequest& R) {
              R.OnGetNextChunkData = [&](TObject*, const uint8_t*& Buf, int32_t& Count) {
                if (Next == Pieces.size()) {
                  Count = 0;
                  return;
                }
                Buf = reinterpret_cast<const uint8_t*>(Pieces[Next].data());
                Count = int32_t(Pieces[Next].size());
                ++Next;
              };
              R.BeforeSendData = [&](TObject*, int64_t Offset, int64_t, bool&) { Offsets.push_back(Offset); };
            }),
            "5;12C;4;0;");
  EXPECT_EQ(Offsets, (std::vector<int64_t>{0, 5, 305}));
}

}  // namespace
