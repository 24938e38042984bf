// The HTTP client against nginx started by the test (tools/setup.sh installs
// nginx-light with its echo module): keep-alive reuse, chunked answers,
// redirects nginx writes itself, Basic authorisation, 503 with Retry-After.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/base/NetPeer.h"
#include "security/web/CRHttp.h"

namespace {

using namespace ax;
using namespace nettest;

class Nginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string Bin = FindProgram("nginx");
    if (Bin.empty()) return;
    Dir = std::make_unique<testtools::TTempDir>("axnginx");
    std::string Big(300000, 'x');
    for (size_t I = 0; I < Big.size(); ++I) Big[I] = char('a' + I % 26);
    testtools::WriteFile(*Dir / "a.txt", "static file\n");
    testtools::WriteFile(*Dir / "big.txt", Big);
    testtools::WriteFile(*Dir / "htpasswd", "bob:{PLAIN}s3cret\n");
    std::filesystem::create_directory(*Dir / "auth");
    testtools::WriteFile(*Dir / "auth" / "in.txt", "in");
    const std::string D = Dir->Path().string();
    // The lambda receives a candidate port, records it in Port and writes a config that listens on
    // it. release() hands the process to the raw static pointer, which TearDownTestSuite deletes.
    Process = StartOnFreePort(
                  [&](int At) {
                    Port = At;
                    // "daemon off" and "master_process off" keep nginx as one foreground process
                    // under the test's control. Putting the pid, logs and temp paths in the temp
                    // dir means nginx writes nowhere else. /conn answers with nginx's connection
                    // serial number, so equal bodies mean one reused connection.
                    std::string Conf =
                        "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
                        "daemon off; master_process off; pid " + D + "/nginx.pid; error_log " + D + "/error.log;\n"
                        "events { worker_connections 64; }\n"
                        "http {\n"
                        "  access_log off; client_body_temp_path " + D + "; proxy_temp_path " + D + ";\n"
                        "  fastcgi_temp_path " + D + "; uwsgi_temp_path " + D + "; scgi_temp_path " + D + ";\n"
                        "  keepalive_requests 1000;\n"
                        "  server {\n"
                        "    listen 127.0.0.1:" + std::to_string(Port) + ";\n"
                        "    root " + D + ";\n"
                        "    location = /conn { return 200 \"$connection\"; }\n"
                        "    location = /chunk { echo \"part one\"; echo_flush; echo \"part two\"; }\n"
                        "    location = /moved { return 301 /a.txt; }\n"
                        "    location = /other { return 302 http://127.0.0.1:" + std::to_string(Port) + "/conn; }\n"
                        "    location = /busy { add_header Retry-After 100 always; return 503; }\n"
                        "    location /auth/ { auth_basic \"r\"; auth_basic_user_file " + D + "/htpasswd; }\n"
                        "    location = /post { echo_read_request_body; echo $request_body; }\n"
                        "  }\n"
                        "}\n";
                    testtools::WriteFile(*Dir / "nginx.conf", Conf);
                    // "-p" sets nginx's prefix to the temp dir.
                    return std::vector<std::string>{Bin, "-c", D + "/nginx.conf", "-p", D};
                  },
                  Port)
                  .release();
  }
  // The pointers are reset so SetUp sees no process if the suite's statics are reused.
  static void TearDownTestSuite() {
    delete Process;
    Dir.reset();
    Process = nullptr;
    Dir = nullptr;
  }
  // SetUpTestSuite returns early without nginx, leaving Process null, so every test skips instead
  // of failing.
  void SetUp() override {
    if (!Process || !Process->Ready()) GTEST_SKIP() << "nginx did not start (tools/setup.sh installs it)";
  }
  static std::string Url(const std::string& Path) { return "http://127.0.0.1:" + std::to_string(Port) + Path; }
  static std::unique_ptr<testtools::TTempDir> Dir;
  static ProxyProcess* Process;
  static int Port;
};
std::unique_ptr<testtools::TTempDir> Nginx::Dir;
ProxyProcess* Nginx::Process = nullptr;
int Nginx::Port = 0;

// A group name pools the connection under that name. With no name, each request connects anew. The
// five-second time-out bounds a hung server.
std::string Fetch(const std::string& Url, const std::string& Group = "") {
  TScHttpWebRequest R(Url);
  R.SetReadWriteTimeout(5);
  if (!Group.empty()) R.SetConnectionGroupName(Group);
  return R.GetResponse()->ReadAsString();
}

// Equal /conn bodies prove the same connection served every request.
TEST_F(Nginx, KeepAliveReusesOneConnection) {
  const std::string First = Fetch(Url("/conn"), "nginx");
  for (int I = 0; I < 5; ++I) EXPECT_EQ(Fetch(Url("/conn"), "nginx"), First);
  // Whole bodies read in between leave the connection reusable.
  EXPECT_EQ(Fetch(Url("/big.txt"), "nginx").size(), 300000u);
  EXPECT_EQ(Fetch(Url("/conn"), "nginx"), First);
  // Without a group every request opens its own connection.
  EXPECT_NE(Fetch(Url("/conn")), Fetch(Url("/conn")));
}

TEST_F(Nginx, ChunkedAnswerAndStaticFile) {
  // echo_flush sends "part one" before "part two" is produced, so the answer arrives in parts.
  EXPECT_EQ(Fetch(Url("/chunk")), "part one\npart two\n");
  EXPECT_EQ(Fetch(Url("/a.txt")), "static file\n");
  const std::string Big = Fetch(Url("/big.txt"));
  ASSERT_EQ(Big.size(), 300000u);
  EXPECT_EQ(Big.substr(26, 3), "abc");
}

// /moved answers 301 with the relative "/a.txt". The client resolves it against the request URL,
// and ResponseUri reports the final address. /other uses an absolute URL instead.
TEST_F(Nginx, RedirectsRelativeAndAbsolute) {
  TScHttpWebRequest R(Url("/moved"));
  auto Resp = R.GetResponse();
  EXPECT_EQ(Resp->ReadAsString(), "static file\n");
  EXPECT_EQ(Resp->ResponseUri(), Url("/a.txt"));
  EXPECT_FALSE(Fetch(Url("/other")).empty());
}

TEST_F(Nginx, BasicAuthorisationAndRefusal) {
  TScHttpWebRequest R(Url("/auth/in.txt"));
  R.Credentials()->UserName = "bob";
  R.Credentials()->Password = "s3cret";
  EXPECT_EQ(R.GetResponse()->ReadAsString(), "in");
  TScHttpWebRequest W(Url("/auth/in.txt"));
  W.Credentials()->UserName = "bob";
  W.Credentials()->Password = "wrong";
  // A wrong password must surface as an HttpException carrying 401. Reaching FAIL means the
  // refusal was not raised.
  try {
    W.GetResponse();
    FAIL() << "no exception";
  } catch (const HttpException& E) {
    EXPECT_EQ(E.StatusCode, 401);
    EXPECT_NE(E.ServerMessage.find("401"), std::string::npos);
  }
}

// Retry-After of 100 s exceeds the 5 s time-out, so the 503 is raised with nginx's reason phrase
// rather than waited out.
TEST_F(Nginx, RetryAfterBeyondTheTimeOutRaisesAtOnce) {
  TScHttpWebRequest R(Url("/busy"));
  R.SetReadWriteTimeout(5);
  EXPECT_EQ(testtools::MessageOf<HttpException>([&] { R.GetResponse(); }), "Service Temporarily Unavailable");
  EXPECT_EQ(R.GetStatusCode(), scServiceUnavailable);
}

// With SendBlockSize 3, the 14-byte body goes out as blocks of 3, 3, 3, 3 and 2. echo then returns
// it with a trailing newline.
TEST_F(Nginx, PostBodyInBlocks) {
  TScHttpWebRequest R(Url("/post"));
  R.SetMethod(rmPOST);
  const std::string Body = "name=value&x=1";
  R.SetContentLength(int64_t(Body.size()));
  R.SendBlockSize = 3;
  R.WriteBuffer(TBytes(Body.begin(), Body.end()));
  EXPECT_EQ(R.GetResponse()->ReadAsString(), Body + "\n");
}

}  // namespace
