// Transport option objects: defaults, equality, assignment and the system
// proxy read from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "provider/CRVio.h"

namespace ax {
namespace {

TEST(TransportOptions, DefaultsAreEmptyExceptResolveDNS) {
  THttpOptions H;
  EXPECT_FALSE(H.Enabled);
  EXPECT_EQ(H.AuthenticationType, atBasic);
  EXPECT_EQ(H.GetProxyOptions(), nullptr);
  TProxyOptions P;
  EXPECT_TRUE(P.ResolveDNS);
  EXPECT_EQ(P.Port, 0);
  EXPECT_EQ(P.SocksVersion, svNoSocks);
  EXPECT_FALSE(P.UseSystemSettings);
  EXPECT_FALSE(P.DropHttpProxy);
  TSSLOptions S;
  EXPECT_FALSE(S.Enabled);
  EXPECT_TRUE(S.Cipher.empty());
  TSSHOptions SH;
  EXPECT_EQ(SH.Port, 0);
  EXPECT_TRUE(SH.Path.empty());
  const char* Names[] = {"all", "http", "https", "ftp", "socks"};
  for (int I = 0; I < ProxyTypeCount; ++I)
    EXPECT_STREQ(ProxyTypeName(TCRProxyType(I)), Names[I]);
}

TEST(TransportOptions, ProxyEqualityIgnoresResolveDNSOnly) {
  struct Case {
    const char* What;
    std::function<void(TProxyOptions&)> Change;
    bool Equal;
  };
  const Case Cases[] = {
      {"ResolveDNS", [](TProxyOptions& P) { P.ResolveDNS = false; }, true},
      {"Hostname", [](TProxyOptions& P) { P.Hostname = "h"; }, false},
      {"Port", [](TProxyOptions& P) { P.Port = 1; }, false},
      {"Username", [](TProxyOptions& P) { P.Username = "u"; }, false},
      {"Password", [](TProxyOptions& P) { P.Password = "p"; }, false},
      {"SocksVersion", [](TProxyOptions& P) { P.SocksVersion = svSocks5; }, false},
      {"DropHttpProxy", [](TProxyOptions& P) { P.DropHttpProxy = true; }, false},
      {"UseSystemSettings", [](TProxyOptions& P) { P.UseSystemSettings = true; }, false},
  };
  for (const Case& C : Cases) {
    TProxyOptions A, B;
    C.Change(B);
    EXPECT_EQ(A.Equals(&B), C.Equal) << C.What;
    EXPECT_EQ(B.Equals(&A), C.Equal) << C.What;
  }
  TProxyOptions A;
  EXPECT_FALSE(A.Equals(nullptr));
}

TEST(TransportOptions, HttpEqualityIgnoresEnabledAndProxy) {
  struct Case {
    const char* What;
    std::function<void(THttpOptions&)> Change;
    bool Equal;
  };
  TProxyOptions Linked;
  Linked.Hostname = "elsewhere";
  const Case Cases[] = {
      {"Enabled", [](THttpOptions& H) { H.Enabled = true; }, true},
      {"ProxyOptions", [&](THttpOptions& H) { H.SetProxyOptions(&Linked); }, true},
      {"Url", [](THttpOptions& H) { H.Url = "http://x"; }, false},
      {"Username", [](THttpOptions& H) { H.Username = "u"; }, false},
      {"Password", [](THttpOptions& H) { H.Password = "p"; }, false},
      {"Token", [](THttpOptions& H) { H.Token = "t"; }, false},
      {"AuthenticationType", [](THttpOptions& H) { H.AuthenticationType = atBearerToken; }, false},
      {"TrustServerCertificate", [](THttpOptions& H) { H.TrustServerCertificate = true; }, false},
  };
  for (const Case& C : Cases) {
    THttpOptions A, B;
    C.Change(B);
    EXPECT_EQ(A.Equals(&B), C.Equal) << C.What;
  }
  THttpOptions A;
  EXPECT_FALSE(A.Equals(nullptr));
}

TEST(TransportOptions, SSLEqualityComparesEveryFieldByteForByte) {
  struct Case {
    const char* What;
    std::function<void(TSSLOptions&)> Change;
  };
  const Case Cases[] = {
      {"Cipher case", [](TSSLOptions& S) { S.Cipher = "aes"; }},
      {"Enabled", [](TSSLOptions& S) { S.Enabled = true; }},
      {"CA", [](TSSLOptions& S) { S.CA = "ca"; }},
      {"Cert", [](TSSLOptions& S) { S.Cert = "c"; }},
      {"Key", [](TSSLOptions& S) { S.Key = "k"; }},
      {"KeyPassword", [](TSSLOptions& S) { S.KeyPassword = "kp"; }},
      {"Validity", [](TSSLOptions& S) { S.IgnoreServerCertificateValidity = true; }},
      {"Constraints", [](TSSLOptions& S) { S.IgnoreServerCertificateConstraints = true; }},
      {"Insecurity", [](TSSLOptions& S) { S.IgnoreServerCertificateInsecurity = true; }},
      {"Trust", [](TSSLOptions& S) { S.TrustServerCertificate = true; }},
  };
  for (const Case& C : Cases) {
    TSSLOptions A, B;
    A.Cipher = B.Cipher = "AES";
    C.Change(B);
    EXPECT_FALSE(A.Equals(&B)) << C.What;
  }
  TSSLOptions A, B;
  A.Cipher = B.Cipher = "AES";
  EXPECT_TRUE(A.Equals(&B));
}

TEST(TransportOptions, AssignCopiesFieldsButNotTheFoundFlag) {
  TProxyOptions P;
  P.Hostname = "proxy";
  P.Port = 3128;
  P.Username = "u";
  P.Password = "p";
  P.SocksVersion = svSocks4;
  P.ResolveDNS = false;
  P.DropHttpProxy = true;
  P.UseSystemSettings = true;
  P.SystemProxyFound = true;
  int Calls = 0;
  P.OnSelectProxyType = TCRSelectProxyTypeEvent([&](TCRProxyType&) { ++Calls; }, &Calls);
  TProxyOptions Q;
  Q.Assign(&P);
  EXPECT_TRUE(Q.Equals(&P));
  EXPECT_FALSE(Q.ResolveDNS);
  EXPECT_FALSE(Q.SystemProxyFound);
  EXPECT_TRUE(Q.OnSelectProxyType == P.OnSelectProxyType);

  TSSHOptions S;
  S.Enabled = true;
  S.Hostname = "ssh";
  S.Port = 22;
  S.ClientKeyPassword = "ckp";
  S.Path = "/p";
  TSSHOptions T;
  T.Assign(&S);
  EXPECT_TRUE(T.Enabled);
  EXPECT_EQ(T.Hostname, "ssh");
  EXPECT_EQ(T.Port, 22);
  EXPECT_EQ(T.ClientKeyPassword, "ckp");
  EXPECT_EQ(T.Path, "/p");

  TSSLOptions L;
  L.Cipher = "x";
  L.TrustServerCertificate = true;
  TSSLOptions M;
  M.Assign(&L);
  EXPECT_TRUE(M.Equals(&L));
}

TEST(TransportOptions, HttpAssignCopiesLinkedProxyOnlyWhenBothHaveOne) {
  THttpOptions Source;
  Source.Enabled = true;
  Source.Url = "http://tunnel";
  Source.AuthenticationType = atBearerToken;
  TProxyOptions TargetProxy;
  TargetProxy.Hostname = "kept";
  THttpOptions Target;
  Target.SetProxyOptions(&TargetProxy);
  Target.Assign(&Source);  // the source has no proxy options
  EXPECT_TRUE(Target.Enabled);
  EXPECT_EQ(Target.Url, "http://tunnel");
  EXPECT_EQ(Target.AuthenticationType, atBearerToken);
  EXPECT_EQ(Target.GetProxyOptions(), &TargetProxy);
  EXPECT_EQ(TargetProxy.Hostname, "kept");

  TProxyOptions SourceProxy;
  SourceProxy.Hostname = "copied";
  SourceProxy.Port = 8080;
  Source.SetProxyOptions(&SourceProxy);
  Target.Assign(&Source);
  EXPECT_EQ(Target.GetProxyOptions(), &TargetProxy);
  EXPECT_EQ(TargetProxy.Hostname, "copied");
  EXPECT_EQ(TargetProxy.Port, 8080);
}

// A descendant keeps the name of its own class, so only THttpOptions accepts
// one (it matches ancestors by name as well).
class TMyHttpOptions : public THttpOptions {
  AX_CLASS(TMyHttpOptions, THttpOptions)
};
class TMyProxyOptions : public TProxyOptions {
  AX_CLASS(TMyProxyOptions, TProxyOptions)
};

TEST(TransportOptions, AssignToAnotherKindRaisesTheAssignmentError) {
  TProxyOptions P;
  TSSLOptions S;
  try {
    S.Assign(&P);
    FAIL() << "no error";
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "Cannot assign a TProxyOptions to a TSSLOptions.");
  }
  THttpOptions H;
  H.Url = "u";
  TMyHttpOptions MyH;
  MyH.Assign(&H);
  EXPECT_EQ(MyH.Url, "u");
  TMyProxyOptions MyP;
  EXPECT_THROW(MyP.Assign(&P), EConvertError);
  EXPECT_THROW(H.Assign(&P), EConvertError);
}

TEST(TransportOptions, CheckProxyOptionsNeedsALink) {
  THttpOptions H;
  try {
    H.CheckProxyOptions();
    FAIL() << "no error";
  } catch (const EArgumentException& E) {
    EXPECT_STREQ(E.what(), "ProxyOptions");
  }
  TProxyOptions P;
  H.SetProxyOptions(&P);
  EXPECT_EQ(H.CheckProxyOptions(), &P);
}

// Sets the proxy variables of one case and restores the environment after it.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* Type : {"all", "http", "https", "ftp", "socks"}) {
      std::string Lower = std::string(Type) + "_proxy";
      std::string Upper = Lower;
      for (char& C : Upper) C = char(std::toupper(static_cast<unsigned char>(C)));
      for (const std::string& N : {Lower, Upper}) {
        const char* V = std::getenv(N.c_str());
        if (V) Saved_[N] = V;
        Names_.push_back(N);
        unsetenv(N.c_str());
      }
    }
  }
  ~ProxyEnvironment() {
    for (const std::string& N : Names_) unsetenv(N.c_str());
    for (const auto& [N, V] : Saved_) setenv(N.c_str(), V.c_str(), 1);
  }
  void Set(const std::string& Name, const std::string& Value) {
    setenv(Name.c_str(), Value.c_str(), 1);
  }

 private:
  std::vector<std::string> Names_;
  std::map<std::string, std::string> Saved_;
};

TEST(TransportOptions, ReadSystemProxiesTakesLowerCaseFirstInTypeOrder) {
  ProxyEnvironment Env;
  Env.Set("SOCKS_PROXY", "upper:1");
  Env.Set("http_proxy", "lower:2");
  Env.Set("HTTP_PROXY", "ignored:3");
  Env.Set("all_proxy", "a:4");
  Env.Set("https_proxy", "");
  Env.Set("HTTPS_PROXY", "s:5");
  TStringList L;
  L.Add("stale");
  TProxyOptions::ReadSystemProxies(L);
  ASSERT_EQ(L.Count(), 4);
  EXPECT_EQ(L.Get(0), "all=a:4");
  EXPECT_EQ(L.Get(1), "http=lower:2");
  EXPECT_EQ(L.Get(2), "https=s:5");
  EXPECT_EQ(L.Get(3), "socks=upper:1");
}

TEST(TransportOptions, GetSystemProxyParsesHostAndPort) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> Vars;
    int Select;  // -1: no selection callback
    bool Found;
    std::string Host;
    int32_t Port;
  };
  const Case Cases[] = {
      {{}, -1, false, "", 0},
      {{{"all_proxy", "proxyhost:3128"}}, -1, true, "proxyhost", 3128},
      {{{"SOCKS_PROXY", "sockshost:1080"}}, -1, true, "sockshost", 1080},
      {{{"socks_proxy", "lower:1"}, {"SOCKS_PROXY", "upper:2"}}, -1, true, "lower", 1},
      {{{"all_proxy", "a:1"}, {"socks_proxy", "s:2"}}, -1, true, "s", 2},
      {{{"all_proxy", "a:1"}, {"http_proxy", "h:2"}}, -1, true, "a", 1},
      {{{"all_proxy", "a:1"}, {"http_proxy", "h:2"}}, ptHttp, true, "h", 2},
      {{{"https_proxy", "s:2"}}, ptHttp, false, "", 0},
      {{{"all_proxy", "plainhost"}}, -1, true, "plainhost", 0},
      {{{"all_proxy", "host:abc"}}, -1, true, "host", 0},
      {{{"all_proxy", "host:99999999999"}}, -1, true, "host", 0},
      {{{"all_proxy", "host:-1"}}, -1, true, "host", 0},
      {{{"all_proxy", "host:"}}, -1, true, "host", 0},
      {{{"all_proxy", ":3128"}}, -1, false, "", 3128},
      // URLs: the scheme, user information and path are not part of the host.
      {{{"all_proxy", "socks5://sockshost:1080"}}, -1, true, "sockshost", 1080},
      {{{"http_proxy", "http://proxy.local:3128/"}}, ptHttp, true, "proxy.local", 3128},
      {{{"all_proxy", "http://user:secret@proxy:8080"}}, -1, true, "proxy", 8080},
      {{{"all_proxy", "http://[::1]:3128"}}, -1, true, "::1", 3128},
      {{{"all_proxy", "[::1]"}}, -1, true, "::1", 0},
      {{{"all_proxy", "[::1"}}, -1, true, "[::1", 0},
      {{{"all_proxy", "http://"}}, -1, false, "", 0},
  };
  for (const Case& C : Cases) {
    ProxyEnvironment Env;
    std::string What;
    for (const auto& [N, V] : C.Vars) {
      Env.Set(N, V);
      What += N + "=" + V + " ";
    }
    TProxyOptions P;
    P.SystemProxyFound = !C.Found;
    if (C.Select >= 0) {
      const TCRProxyType T = TCRProxyType(C.Select);
      P.OnSelectProxyType = TCRSelectProxyTypeEvent([T](TCRProxyType& A) { A = T; });
    }
    std::string Host = "junk";
    int32_t Port = -7;
    EXPECT_EQ(P.GetSystemProxy(Host, Port), C.Found) << What;
    EXPECT_EQ(P.SystemProxyFound, C.Found) << What;
    EXPECT_EQ(Host, C.Host) << What;
    EXPECT_EQ(Port, C.Port) << What;
  }
}

}  // namespace
}  // namespace ax
