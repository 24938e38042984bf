// The HTTP text helpers, the version text and the pooling key of secure
// connections.
#include <gtest/gtest.h>

#include "security/base/ScVioSocket.h"
#include "security/tls/CRSecureConnection.h"
#include "common/TestTools.h"

namespace {

using namespace ax;

// The expected parts show the rules kept. Protocol keeps its colon and Port its leading colon.
// Path ends at the last slash and Document takes what follows. A bare host gets the path "/". A
// URL without a scheme may still carry host and port ("host:81/a"). IPv6 brackets stay in Host.
TEST(HttpText, ParseUrlCutsEveryPart) {
  struct Case {
    const char* Url;
    const char* Protocol, *User, *Password, *Host, *Port, *Path, *Document, *Params, *Query, *Fragment;
  } Cases[] = {
      {"http://bob:pw@example.com:8080/dir/sub/file.html;type=a?x=1&y=2#top", "http:", "bob", "pw",
       "example.com", ":8080", "/dir/sub/", "file.html", ";type=a", "?x=1&y=2", "#top"},
      {"example.com", "", "", "", "example.com", "", "/", "", "", "", ""},
      {"http://www.example.com/api/v1", "http:", "", "", "www.example.com", "", "/api/v1", "", "", "", ""},
      {"/relative/x.txt?q", "", "", "", "", "", "/relative/", "x.txt", "", "?q", ""},
      {"ws://[::1]:9001/chat", "ws:", "", "", "[::1]", ":9001", "/chat", "", "", "", ""},
      {"https://h", "https:", "", "", "h", "", "/", "", "", "", ""},
      {"host:81/a", "", "", "", "host", ":81", "/a", "", "", "", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Url);
    const auto P = TScHttpParser::ParseURL(C.Url);
    EXPECT_EQ(P.Protocol, C.Protocol);
    EXPECT_EQ(P.User, C.User);
    EXPECT_EQ(P.Password, C.Password);
    EXPECT_EQ(P.Host, C.Host);
    EXPECT_EQ(P.Port, C.Port);
    EXPECT_EQ(P.Path, C.Path);
    EXPECT_EQ(P.Document, C.Document);
    EXPECT_EQ(P.Parameters, C.Params);
    EXPECT_EQ(P.Query, C.Query);
    EXPECT_EQ(P.Fragment, C.Fragment);
  }
}

TEST(HttpText, HeaderAndValueLists) {
  std::string N, V;
  // The name keeps the space before the colon, while the value loses its surrounding spaces and
  // tab. Without a colon the whole text is the name and the value is empty.
  TScHttpParser::SplitHeader("X-Name :  some value \t", N, V);
  EXPECT_EQ(N, "X-Name ");
  EXPECT_EQ(V, "some value");
  TScHttpParser::SplitHeader("NoColon", N, V);
  EXPECT_EQ(N, "NoColon");
  EXPECT_EQ(V, "");

  EXPECT_TRUE(TScHttpParser::SplitValues("", ';').empty());
  // Items are trimmed, and an empty middle item is kept, but the empty item after a trailing
  // separator is dropped.
  EXPECT_EQ(TScHttpParser::SplitValues(" a ;; b;", ';'), (TStringDynArray{"a", "", "b"}));

  // Matching ignores case and surrounding spaces but needs the whole item, so "upgraded" does not
  // match "upgrade".
  EXPECT_TRUE(TScHttpParser::ListContains("upgrade", "keep-alive,  Upgrade "));
  EXPECT_FALSE(TScHttpParser::ListContains("upgrade", "keep-alive, upgraded"));

  // Old matches without case and is replaced in place. An empty New removes the item together with
  // its separator. If Old is absent, a non-empty New is appended, with no separator on an empty
  // list, and an empty New leaves the list unchanged.
  struct Case {
    const char *List, *Old, *New, *Want;
  } Cases[] = {
      {"", "close", "", ""},
      {"", "keep-alive", "keep-alive", "keep-alive"},
      {"close", "close", "", ""},
      {"close", "close", "keep-alive", "keep-alive"},
      {"close, Upgrade", "close", "", "Upgrade"},
      {"close, Upgrade", "close", "keep-alive", "keep-alive, Upgrade"},
      {"Upgrade, close", "close", "", "Upgrade"},
      {"Upgrade, close", "CLOSE", "keep-alive", "Upgrade, keep-alive"},
      {"a, close, b", "close", "x", "a, x, b"},
      {"Upgrade", "keep-alive", "keep-alive", "Upgrade, keep-alive"},
      {"Upgrade", "close", "", "Upgrade"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.List) + " / " + C.Old + " / " + C.New);
    EXPECT_EQ(TScHttpParser::ReplaceListValue(C.List, C.Old, C.New), C.Want);
  }
}

TEST(HttpText, ChallengeParameters) {
  // A quoted value keeps its comma, an item with an empty key ("=skipped") is dropped, and ":"
  // separates key from value as "=" does, which leaves 4 items.
  auto L = TScHttpParser::ParseParams(
      " realm=\"test, realm\", qop=\"auth,auth-int\", nonce=abc,  =skipped, stale:false ");
  ASSERT_EQ(L->Count(), 4);
  EXPECT_EQ(L->GetKey(0), "realm");
  EXPECT_EQ(L->GetValue(0), "test, realm");
  EXPECT_EQ(L->GetValue(1), "auth,auth-int");
  EXPECT_EQ(L->GetValue(2), "abc");
  EXPECT_EQ(L->GetKey(3), "stale");
  EXPECT_EQ(L->GetValue(3), "false");
  // Braces and quotes are stripped, but an unquoted value keeps its trailing space ("1 ").
  auto J = TScHttpParser::ParseParams("{ \"a\": 1 ,\"b\":\"x\" }");
  ASSERT_EQ(J->Count(), 2);
  EXPECT_EQ(J->GetKey(0), "a");
  EXPECT_EQ(J->GetValue(0), "1 ");
  EXPECT_EQ(J->GetValue(1), "x");
  EXPECT_EQ(TScHttpParser::ParseParams("")->Count(), 0);
}

// Spaces become "+", each UTF-8 byte is escaped with uppercase hex, "~" is escaped and "*" is
// kept.
TEST(HttpText, FormEncodingMatchesPython) {
  const std::string Text = "a b~?&=é€/*-._Z9";
  EXPECT_EQ(TScHttpParser::URLEncode(Text), "a+b%7E%3F%26%3D%C3%A9%E2%82%AC%2F*-._Z9");
  // Python's quote_plus keeps "~" and escapes "*": only the shared part is compared.
  auto R = testtools::RunCommand(
      "python3 -c 'import urllib.parse;print(urllib.parse.quote_plus(\"a b?&=\\u00e9\\u20ac/-._Z9\", safe=\"\"))'");
  // This needs python3 on the path. The test fails at this line when the command does not run.
  ASSERT_TRUE(R.Ok());
  // The newline comes from Python's print.
  EXPECT_EQ(TScHttpParser::URLEncode("a b?&=é€/-._Z9") + "\n", R.Out);
  EXPECT_EQ(TScHttpParser::URLEncode(""), "");
}

TEST(HttpText, Fields) {
  // Fields are counted from 1. An index past the last field yields "", and an empty string has no
  // fields.
  EXPECT_EQ(TScHttpParser::GetFieldCount("", ','), 0);
  EXPECT_EQ(TScHttpParser::GetFieldCount("a,,b", ','), 3);
  EXPECT_EQ(TScHttpParser::GetField("a,,b", ',', 3), "b");
  EXPECT_EQ(TScHttpParser::GetField("a,,b", ',', 4), "");
  EXPECT_EQ(TScHttpParser::GetField("whole", ',', 1), "whole");
}

TEST(HttpText, VersionText) {
  struct Case {
    const char* Text;
    int32_t Major, Minor, Build, Revision;
  } Good[] = {{"1.1", 1, 1, -1, -1}, {"1.", 1, 0, -1, -1}, {"2.0.3", 2, 0, 3, -1}, {"1.2.3.4", 1, 2, 3, 4}};
  // Parts not given stay -1, and "1." reads as minor 0.
  for (const Case& C : Good) {
    TScVersion V;
    V.Parse(C.Text);
    EXPECT_TRUE(V.IsEqual(TScVersion(C.Major, C.Minor, C.Build, C.Revision))) << C.Text;
  }
  // An empty text, a single number, five parts, a non-digit and the part 134217728 are each
  // refused with the same message.
  for (const char* Bad : {"", "1", "1.2.3.4.5", "1.x", "1.134217728"}) {
    TScVersion V;
    EXPECT_EQ(testtools::MessageOf<EConvertError>([&] { V.Parse(Bad); }), "Invalid version format")
        << Bad;
  }
  // Parts of -1 are skipped in the text, so (1, 1, -1, 5) prints as "1.1.5".
  EXPECT_EQ(TScVersion(1, 1, -1, 5).ToVersionString(), "1.1.5");
  EXPECT_EQ(TScVersion(1, 1).ToVersionString(), "1.1");
}

TEST(HttpText, PoolKeyIgnoresCaseOfNamesButNotOfSecrets) {
  TScSecureConnectionParameters A, B;
  A.HostName = "Example.COM";
  B.HostName = "example.com";
  A.ConnectionGroupName = "G";
  B.ConnectionGroupName = "g";
  // Timeout differs here, yet the two still compare equal, so it is not part of the pool key. Host
  // and group names are compared without case.
  A.Timeout = 5;
  EXPECT_TRUE(A.IsEqual(B));
  // A proxy password that differs in case is another identity.
  A.ProxyOptions()->Password = "Secret";
  B.ProxyOptions()->Password = "secret";
  EXPECT_FALSE(A.IsEqual(B));
  B.ProxyOptions()->Password = "Secret";
  EXPECT_TRUE(A.IsEqual(B));
  // Every TLS setting is part of the key: a connection that trusted any
  // server certificate must not serve a caller that checks it.
  A.SSLOptions()->TrustServerCertificate = true;
  EXPECT_FALSE(A.IsEqual(B));
  B.SSLOptions()->TrustServerCertificate = true;
  A.SSLOptions()->CACertificateName = "ca-a";
  EXPECT_FALSE(A.IsEqual(B));
  B.SSLOptions()->CACertificateName = "ca-a";
  EXPECT_TRUE(A.IsEqual(B));
  B.SSLOptions()->Protocols = TScSSLProtocols{spTls13};
  EXPECT_FALSE(A.IsEqual(B));
  // A caller's own certificate check is never shared.
  B.SSLOptions()->Assign(*A.SSLOptions());
  EXPECT_TRUE(A.IsEqual(B));
  // Setting a validation callback on one side only makes the keys differ.
  B.SSLOptions()->OnServerCertificateValidation = [](TObject*, TScCertificate*, const std::vector<TScCertificate*>&,
                                                     TScCertificateStatusSet&) {};
  EXPECT_FALSE(A.IsEqual(B));
  B.SSLOptions()->Assign(*A.SSLOptions());
  // Through one proxy, tunnels to another port or by another scheme are
  // other connections.
  A.TargetOrigin = "http://Example.com:8080";
  B.TargetOrigin = "http://example.com:8080";
  EXPECT_TRUE(A.IsEqual(B));
  // A different port, a different scheme or an empty origin each makes a different key, while a
  // case change in the host does not.
  for (const char* Other : {"http://example.com:8081", "ws://example.com:8080", ""}) {
    B.TargetOrigin = Other;
    EXPECT_FALSE(A.IsEqual(B)) << Other;
  }
  TScSecureConnectionParameters C;
  // A copy made by Assign must compare equal to its source.
  C.Assign(&A);
  EXPECT_TRUE(C.IsEqual(A));
}

TEST(HttpText, PoolKeyTakesZonesExactlyAndServerNamesWithoutCase) {
  // An IPv6 zone names an interface, and interface names are case-sensitive
  // ("lo" is one, "LO" none): only the address part ignores case.
  struct Case { const char* A; const char* B; bool Equal; };
  // Each pair is checked as the target host, as the proxy host and as the bind address. The
  // address part ignores case, the zone does not, and a zone against no zone differs.
  const Case Cases[] = {
      {"::1%lo", "::1%lo", true},       {"::1%lo", "::1%LO", false},
      {"FE80::1%eth0", "fe80::1%eth0", true}, {"fe80::1%eth0", "fe80::1%Eth0", false},
      {"::1%lo", "::1", false},         {"LocalHost", "localhost", true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.A) + " | " + C.B);
    TScSecureConnectionParameters A, B;
    A.HostName = C.A;
    B.HostName = C.B;
    EXPECT_EQ(A.IsEqual(B), C.Equal);
    A.HostName = B.HostName = "proxy.example";
    A.ProxyOptions()->Hostname = C.A;
    B.ProxyOptions()->Hostname = C.B;
    EXPECT_EQ(A.IsEqual(B), C.Equal);
    A.ProxyOptions()->Hostname = B.ProxyOptions()->Hostname = "";
    A.BindAddress = C.A;
    B.BindAddress = C.B;
    EXPECT_EQ(A.IsEqual(B), C.Equal);
  }
  // The TLS server name is a host name: "LocalHost" and "localhost" are one server.
  TScSecureConnectionParameters A, B;
  // The server name is compared without case, but a different name still differs.
  A.SSLOptions()->ServerName = "LocalHost";
  B.SSLOptions()->ServerName = "localhost";
  EXPECT_TRUE(A.IsEqual(B));
  B.SSLOptions()->ServerName = "otherhost";
  EXPECT_FALSE(A.IsEqual(B));
}

// An origin (or a host) compares with its scheme and host name in any case,
// but the zone id of an IPv6 literal, after "%25", names an interface, and
// interface names are case-sensitive: a redirect or a pooled tunnel to
// another zone is another origin.
TEST(HttpText, OriginsFoldCaseButForTheZone) {
  // Only the zone after "%25" inside brackets keeps its case. Escapes outside brackets are lowered
  // ("%C3%A9" to "%c3%a9"), and an unclosed bracket leaves the zone running to the end.
  struct Case { const char* Text; const char* Folded; };
  const Case Cases[] = {
      {"HTTP://Example.COM:80", "http://example.com:80"},
      {"http://[FE80::1%25Eth0]:80", "http://[fe80::1%25Eth0]:80"},
      {"[FE80::A%25LO]", "[fe80::a%25LO]"},
      {"[FE80::A]", "[fe80::a]"},
      {"caf%C3%A9.Example", "caf%c3%a9.example"},
      {"[FE80::1%25Eth0", "[fe80::1%25Eth0"},  // never closed: the zone runs to the end
      {"", ""},
  };
  for (const Case& C : Cases) EXPECT_EQ(LowerCaseKeepingZone(C.Text), C.Folded) << C.Text;

  struct Pair { const char* A; const char* B; bool Equal; };
  // IsEqual must follow the same folding for origins: a scheme or address case change is equal,
  // while a zone case change is not.
  const Pair Pairs[] = {
      {"http://[fe80::1%25eth0]:80", "http://[fe80::1%25Eth0]:80", false},
      {"http://[FE80::1%25eth0]:80", "HTTP://[fe80::1%25eth0]:80", true},
      {"http://[::1%25lo]:80", "http://[::1%25LO]:80", false},
  };
  for (const Pair& P : Pairs) {
    TScSecureConnectionParameters A, B;
    A.TargetOrigin = P.A;
    B.TargetOrigin = P.B;
    EXPECT_EQ(A.IsEqual(B), P.Equal) << P.A << " | " << P.B;
  }
}

}  // namespace
