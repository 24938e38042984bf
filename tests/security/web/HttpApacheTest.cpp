// The HTTP client's Digest answers against apache2 started by the test
// (tools/setup.sh installs apache2 and apache2-utils): a small CGI script
// behind AuthType Digest echoes the method, the user apache accepted, the
// client's port (which tells one connection from another) and the body.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/TestTools.h"
#include "security/base/NetPeer.h"
#include "security/web/CRHttp.h"

namespace {

using namespace ax;
using namespace nettest;

const char* const kRealm = "apache test";
const char* const kModules = "/usr/lib/apache2/modules/";

class Apache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string Bin = FindProgram("apache2");
    if (Bin.empty()) return;
    Dir = std::make_unique<testtools::TTempDir>("axapache");
    const std::string D = Dir->Path().string();
    // Children run as nobody when the test runs as root; they must reach
    // the script and the password file.
    chmod(D.c_str(), 0755);
    testtools::WriteFile(*Dir / "echo.sh",
                         "#!/bin/sh\n"
                         "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                         "printf '%s %s %s\\n' \"$REQUEST_METHOD\" \"$REMOTE_USER\" \"$REMOTE_PORT\"\n"
                         "cat\n");
    chmod((D + "/echo.sh").c_str(), 0755);
    if (!WritePasswords(D + "/digest.pw")) return;
    Process = StartOnFreePort(
                  [&](int At) {
                    Port = At;
                    std::string Conf = "ServerRoot " + D + "\nServerName 127.0.0.1\n"
                                       "Listen 127.0.0.1:" + std::to_string(Port) + "\n";
                    for (const char* M : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user",
                                          "auth_digest", "alias", "cgi"})
                      Conf += std::string("LoadModule ") + M + "_module " + kModules + "mod_" + M + ".so\n";
                    if (geteuid() == 0) Conf += "User nobody\nGroup nogroup\n";
                    Conf += "PidFile " + D + "/apache.pid\nErrorLog " + D + "/error.log\n"
                            "DefaultRuntimeDir " + D + "\nLogLevel warn\n"
                            "StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\n"
                            "KeepAlive On\nKeepAliveTimeout 15\nMaxKeepAliveRequests 100\n"
                            "DocumentRoot " + D + "\n"
                            "ScriptAlias /private/echo " + D + "/echo.sh\n"
                            "ScriptAlias /brief/echo " + D + "/echo.sh\n";
                    // /brief/ hands out nonces that expire after a second, so
                    // that a kept Authorization line goes stale.
                    for (const char* Where : {"/private/", "/brief/"}) {
                      Conf += std::string("<Location ") + Where + ">\n"
                              "  AuthType Digest\n  AuthName \"" + kRealm + "\"\n"
                              "  AuthDigestProvider file\n  AuthUserFile " + D + "/digest.pw\n"
                              "  Require valid-user\n";
                      if (std::string(Where) == "/brief/") Conf += "  AuthDigestNonceLifetime 1\n";
                      Conf += "</Location>\n";
                    }
                    testtools::WriteFile(*Dir / "apache.conf", Conf);
                    return std::vector<std::string>{Bin, "-d", D, "-f", D + "/apache.conf", "-DFOREGROUND"};
                  },
                  Port)
                  .release();
  }
  // htdigest takes the password twice on its input when that is not a
  // terminal; without it the line is written from md5sum's answer.
  static bool WritePasswords(const std::string& File) {
    const std::string Add = "bob";
    if (!FindProgram("htdigest").empty()) {
      const auto R = testtools::RunCommand("printf 's3cret\\ns3cret\\n' | htdigest -c '" + File + "' '" +
                                           kRealm + "' " + Add + " >/dev/null 2>&1");
      if (R.Ok()) return true;
    }
    const auto R = testtools::RunCommand(std::string("printf %s 'bob:") + kRealm + ":s3cret' | md5sum");
    if (!R.Ok() || R.Out.size() < 32) return false;
    return testtools::WriteFile(File, std::string("bob:") + kRealm + ":" + R.Out.substr(0, 32) + "\n");
  }
  static void TearDownTestSuite() {
    delete Process;

    Dir.reset();
    Process = nullptr;
    Dir = nullptr;
  }
  void SetUp() override {
    if (FindProgram("apache2").empty()) GTEST_SKIP() << "apache2 is not installed (tools/setup.sh installs it)";
    ASSERT_TRUE(Process && Process->Ready())
        << "apache2 did not start: "
        << (Dir ? testtools::RunCommand("cat '" + (Dir->Path() / "error.log").string() + "' 2>&1").Out : "");
  }
  static std::string Url(const std::string& Path) { return "http://127.0.0.1:" + std::to_string(Port) + Path; }
  static std::unique_ptr<testtools::TTempDir> Dir;
  static ProxyProcess* Process;
  static int Port;
};
std::unique_ptr<testtools::TTempDir> Apache::Dir;
ProxyProcess* Apache::Process = nullptr;
int Apache::Port = 0;

void SetUser(TScHttpWebRequest& R, const std::string& Password) {
  R.SetReadWriteTimeout(10);
  R.Credentials()->UserName = "bob";
  R.Credentials()->Password = Password;
}

// "METHOD user port" from the script's first line.
struct Echo {
  std::string Method, User, Port, Body;
};
Echo Parse(const std::string& Text) {
  Echo E;
  const size_t Nl = Text.find('\n');
  std::istringstream Head(Text.substr(0, Nl));
  Head >> E.Method >> E.User >> E.Port;
  if (Nl != std::string::npos) E.Body = Text.substr(Nl + 1);
  return E;
}

TEST_F(Apache, DigestGetAndPostWithTheRightPassword) {
  // The default authentication type writes a Basic line as well; apache
  // refuses it and the Digest answer to its challenge goes through.
  for (TScWebAuthenticationType Type : {watBasic, watOther}) {
    SCOPED_TRACE(int(Type));
    TScHttpWebRequest G(Url("/private/echo?a=1&b=x%20y"));
    SetUser(G, "s3cret");
    G.Credentials()->AuthenticationType = Type;
    auto Resp = G.GetResponse();
    EXPECT_EQ(Resp->GetStatusCode(), scOK);
    const Echo E = Parse(Resp->ReadAsString());
    EXPECT_EQ(E.Method, "GET");
    EXPECT_EQ(E.User, "bob");
    EXPECT_EQ(G.Credentials()->AuthenticationType, watDigest);
  }
  TScHttpWebRequest P(Url("/private/echo"));
  SetUser(P, "s3cret");
  P.SetMethod(rmPOST);
  const std::string Body = "name=value&x=1";
  P.SetContentLength(int64_t(Body.size()));
  P.WriteBuffer(TBytes(Body.begin(), Body.end()));
  const Echo E = Parse(P.GetResponse()->ReadAsString());
  EXPECT_EQ(E.Method, "POST");
  EXPECT_EQ(E.User, "bob");
  EXPECT_EQ(E.Body, Body);
}

TEST_F(Apache, WrongPasswordOrUserRaises401) {
  struct Case {
    const char* User;
    const char* Password;
  };
  for (const Case& C : {Case{"bob", "wrong"}, Case{"eve", "s3cret"}, Case{"bob", ""}}) {
    SCOPED_TRACE(std::string(C.User) + ":" + C.Password);
    TScHttpWebRequest R(Url("/private/echo"));
    SetUser(R, C.Password);
    R.Credentials()->UserName = C.User;
    try {
      R.GetResponse();
      FAIL() << "no exception";
    } catch (const HttpException& E) {
      EXPECT_EQ(E.StatusCode, 401);
      EXPECT_NE(E.ServerMessage.find("401"), std::string::npos) << E.ServerMessage;
    }
    EXPECT_EQ(R.GetStatusCode(), scUnauthorized);
  }
  // Without credentials the challenge is answered with nothing.
  TScHttpWebRequest N(Url("/private/echo"));
  N.SetReadWriteTimeout(10);
  EXPECT_EQ(testtools::MessageOf<HttpException>([&] { N.GetResponse(); }), "Unauthorized");
}

TEST_F(Apache, RequestsOnOneKeptConnection) {
  // Each request meets its own challenge and answers it over the same
  // pooled connection: apache sees one client port throughout.
  std::string FirstPort;
  for (int I = 0; I < 4; ++I) {
    SCOPED_TRACE(I);
    TScHttpWebRequest R(Url("/private/echo?n=" + std::to_string(I)));
    SetUser(R, "s3cret");
    R.SetConnectionGroupName("apache-digest");
    if (I % 2) {
      R.SetMethod(rmPOST);
      R.SetContentLength(1);
      R.WriteBuffer(TBytes{uint8_t('0' + I)});
    }
    const Echo E = Parse(R.GetResponse()->ReadAsString());
    EXPECT_EQ(E.User, "bob");
    EXPECT_EQ(E.Body, I % 2 ? std::string(1, char('0' + I)) : "");
    if (I == 0) FirstPort = E.Port;
    EXPECT_EQ(E.Port, FirstPort);
  }
}

TEST_F(Apache, SameRequestAgainReusesItsAnswerAndRenewsAStaleNonce) {
  TScHttpWebRequest R(Url("/brief/echo"));
  SetUser(R, "s3cret");
  R.SetConnectionGroupName("apache-stale");
  auto Again = [&R] {
    R.ReleaseConnection();
    return Parse(R.GetResponse()->ReadAsString());
  };
  const Echo First = Again();
  EXPECT_EQ(First.User, "bob");
  const std::string Kept = R.Headers()->GetValueByName("Authorization");
  ASSERT_EQ(Kept.rfind("Digest ", 0), 0u) << Kept;
  // Sent again at once, the kept answer still holds: no new challenge, so
  // the line (and its client nonce) stays as it was.
  const Echo Second = Again();
  EXPECT_EQ(Second.User, "bob");
  EXPECT_EQ(Second.Port, First.Port);
  EXPECT_EQ(R.Headers()->GetValueByName("Authorization"), Kept);
  // Once the nonce has expired apache answers 401 with stale=true; the
  // request answers that fresh challenge with the new nonce.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Again().User, "bob");
  const std::string Renewed = R.Headers()->GetValueByName("Authorization");
  auto NonceOf = [](const std::string& V) {
    const size_t At = V.find(" nonce=\"");
    return At == std::string::npos ? std::string() : V.substr(At, V.find('"', At + 8) - At);
  };
  EXPECT_FALSE(NonceOf(Kept).empty());
  EXPECT_NE(NonceOf(Renewed), NonceOf(Kept));
}

// The challenge apache writes has no opaque; an answer that brings an empty
// one back is refused by it, so opaque is echoed only when it was offered.
TEST(HttpDigestOpaque, EchoedOnlyWhenTheChallengeHadOne) {
  struct Case {
    const char* Extra;
    const char* Expected;  // the answer's opaque field, "" for none
  } Cases[] = {
      {"", ""},
      {", opaque=\"5ccc069c\"", ", opaque=\"5ccc069c\""},
      {", Opaque=\"\"", ", opaque=\"\""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Extra);
    TScHttpWebRequest R("http://h/private/echo");
    R.Credentials()->UserName = "bob";
    R.Credentials()->Password = "s3cret";
    ASSERT_TRUE(R.BuildDigestAuthorization(std::string("Digest realm=\"apache test\", nonce=\"sVc+gm9i\", "
                                                       "algorithm=MD5, qop=\"auth\"") + C.Extra));
    const std::string V = R.Headers()->GetValueByName("Authorization");
    const size_t At = V.find(", opaque=");
    EXPECT_EQ(At == std::string::npos ? std::string() : V.substr(At), C.Expected) << V;
  }
}

}  // namespace
