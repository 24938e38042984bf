// The proxy handshakes of the TCP transport against scripted stub proxies
// on 127.0.0.1: the requests sent byte for byte, replies split, oversized or
// malformed, and the tunnelled bytes after a reply left unread.
#include <gtest/gtest.h>

#include <string>

#include "common/QuotedValues.h"
#include "crypto/CRBase64.h"
#include "security/base/NetPeer.h"
#include "security/base/ScVioTcp.h"

namespace {

using namespace ax;
using namespace nettest;

std::unique_ptr<TCRVioTcp> Through(const Listener& Proxy, TCRSocksVersion Version,
                                   const std::string& Host, int32_t Port,
                                   const std::string& User = "", const std::string& Password = "") {
  TProxyOptions P;
  P.Hostname = "127.0.0.1";
  P.Port = Proxy.Port();
  P.SocksVersion = Version;
  P.Username = User;
  P.Password = Password;
  auto V = std::make_unique<TCRVioTcp>(&P, "", Host, Port, ivIPv4);
  V->SetReceiveTimeout(5);
  return V;
}

std::string ReadAvailable(TCRVioTcp& V, int32_t Count) {
  TBytes In(size_t(Count), 0);
  int32_t N = V.Read(In, 0, Count);
  return std::string(In.begin(), In.begin() + std::max(N, 0));
}

TEST(ScHttpConnect, RequestFormsAndTunnelledBytesLeftUnread) {
  struct Case {
    const char* Host;
    const char* User;
    const char* Agent;
    std::string Expected;
  };
  std::string Cred = S(TBase64::Encode(B("bob:s3cret")));
  const Case Cases[] = {
      {"db.example", "", "", "CONNECT db.example:5432 HTTP/1.0\r\n\r\n"},
      {"db.example", "", "  \t", "CONNECT db.example:5432 HTTP/1.0\r\n\r\n"},
      {"db.example", "", "agent/1 ", "CONNECT db.example:5432 HTTP/1.0\r\nUser-Agent: agent/1 \r\n\r\n"},
      {"db.example", "bob", "",
       "CONNECT db.example:5432 HTTP/1.1\r\nProxy-Authorization: Basic " + Cred + "\r\n\r\n"},
      {"2001:db8::7", "", "", "CONNECT [2001:db8::7]:5432 HTTP/1.0\r\n\r\n"},
      // A zone names an interface of this machine: the proxy is told the address alone.
      {"fe80::1%lo", "", "", "CONNECT [fe80::1]:5432 HTTP/1.0\r\n\r\n"},
      // Interface names hold ".", "-" and "_" as well.
      {"fe80::1%eth0.100", "", "", "CONNECT [fe80::1]:5432 HTTP/1.0\r\n\r\n"},
      {"fe80::1%br-lan", "", "", "CONNECT [fe80::1]:5432 HTTP/1.0\r\n\r\n"},
      {"fe80::1%veth_a", "", "", "CONNECT [fe80::1]:5432 HTTP/1.0\r\n\r\n"},
      {"::ffff:127.0.0.1", "", "", "CONNECT [::ffff:127.0.0.1]:5432 HTTP/1.0\r\n\r\n"},
      // An address already in brackets, with or without its encoded zone.
      {"[2001:db8::7]", "", "", "CONNECT [2001:db8::7]:5432 HTTP/1.0\r\n\r\n"},
      {"[fe80::1%25lo]", "", "", "CONNECT [fe80::1]:5432 HTTP/1.0\r\n\r\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Expected);
    Listener Proxy;
    std::string Seen;
    {
      ScriptedPeer Peer(Proxy, [&](int Fd) {
        Seen = ReadHead(Fd);
        // A short head in one piece with the tunnelled stream right behind it.
        SendAll(Fd, B("HTTP/1.0 200 OK\r\n\r\nTUNNEL"));
        AwaitClose(Fd);
      });
      auto V = Through(Proxy, svNoSocks, C.Host, 5432, C.User, "s3cret");
      V->UserAgent = C.Agent;
      V->Connect();
      EXPECT_EQ(ReadAvailable(*V, 6), "TUNNEL");
      V->Close();
    }
    EXPECT_EQ(Seen, C.Expected);
  }
}

TEST(ScHttpConnect, ReplyErrors) {
  struct Case { std::string Reply; std::string Expected; };
  const Case Cases[] = {
      // The rest of the head is the proxy's text: its line breaks escaped.
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "HTTP error: 407 Proxy Authentication Required\\x0d\\x0aProxy-Authenticate: Basic"},
      {"HTTP/1.1 403 \x1b[2J\a\r\n\r\n", "HTTP error: 403 \\x1b[2J\\x07"},
      {"HTTP/2 200 OK\r\n\r\n", "Unknown HTTP version: HTTP/2 20"},
      // an unknown version is the proxy's bytes too: its controls escaped
      {"HTTP\r\n\x1b" "AB 200\r\n\r\n", "Unknown HTTP version: HTTP\\x0d\\x0a\\x1b" "AB"},
      {"HTTP/1.1 200", "Unknown socket error"},              // the proxy vanished mid-head
      {"", "Unknown socket error"},
      {"HTTP/1.1 200 OK\r\n" + std::string(1100, 'x'), "HTTP response is too large"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Expected);
    Listener Proxy;
    ScriptedPeer Peer(Proxy, [&](int Fd) {
      ReadHead(Fd);
      SendAll(Fd, B(C.Reply));
    });
    auto V = Through(Proxy, svNoSocks, "db.example", 1);
    EXPECT_EQ(RaisedMessage<SocketException>([&] { V->Connect(); }), C.Expected);
    EXPECT_FALSE(V->GetConnected());
  }
}

// A refused CONNECT quotes the proxy's head from its status on as a value
// is quoted: a long head (a proxy may send a kilobyte) cut to the whole
// characters of its first 60 bytes, control characters escaped.
TEST(ScHttpConnect, ARefusalQuotesTheProxysHeadCut) {
  for (const auto& F : testtools::QuotedValueForms(4, 900)) {
    SCOPED_TRACE(F.Form);
    Listener Proxy;
    ScriptedPeer Peer(Proxy, [&](int Fd) {
      ReadHead(Fd);
      SendAll(Fd, B("HTTP/1.1 407 " + F.Value + "\r\n\r\n"));
    });
    auto V = Through(Proxy, svNoSocks, "db.example", 1);
    EXPECT_EQ(RaisedMessage<SocketException>([&] { V->Connect(); }), "HTTP error: 407 " + F.Shown);
  }
}

TEST(ScHttpConnect, LineBreaksInHostOrAgentAreRefused) {
  struct Case { std::string Host, Agent; };
  const Case Cases[] = {{"db.example\r\nInjected: 1", ""}, {"db.example", "a\nInjected: 1"},
                        {std::string("db\0Injected", 11), ""}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Host + "|" + C.Agent);
    Listener Proxy;
    std::string Seen;
    {
      ScriptedPeer Peer(Proxy, [&](int Fd) {
        for (Bytes One = ReadN(Fd, 1, 1000); !One.empty(); One = ReadN(Fd, 1, 1000)) Seen += char(One[0]);
      });
      auto V = Through(Proxy, svNoSocks, C.Host, 5432);
      V->UserAgent = C.Agent;
      EXPECT_NE(RaisedMessage<SocketException>([&] { V->Connect(); }).find("CR, LF and NUL are not allowed"),
                std::string::npos);
      V->Close();
    }
    EXPECT_EQ(Seen.find("Injected"), std::string::npos) << Seen;
  }
}

TEST(ScHttpConnect, HostsThatAreNeitherANameNorAnAddressAreRefusedBeforeSending) {
  const char* const Hosts[] = {
      "1::2::3",    // two "::" make no address; unbracketed it reads as host "1" port ":2::3"
      "a:b", ":::", "::1 ", " ::1", "::1]", "[::1", "[::1]:80", "[1::2::3]",
      "::1%eth0]",  // junk after the zone must not be dropped into a real address
      "::1%", "::1%eth 0", "::1%a/b", "db.example%x", "db example",
  };
  for (const char* Host : Hosts) {
    SCOPED_TRACE(std::string("[") + Host + "]");
    Listener Proxy;
    std::string Seen;
    {
      ScriptedPeer Peer(Proxy, [&](int Fd) {
        for (Bytes One = ReadN(Fd, 1, 1000); !One.empty(); One = ReadN(Fd, 1, 1000)) Seen += char(One[0]);
      });
      auto V = Through(Proxy, svNoSocks, Host, 5432);
      EXPECT_NE(RaisedMessage<SocketException>([&] { V->Connect(); }).find("is neither a host name nor an IPv6 address"),
                std::string::npos);
      EXPECT_FALSE(V->GetConnected());
      V->Close();
    }
    EXPECT_EQ(Seen, "");
  }
}

// The refusals of a CONNECT quote the caller's host or agent as every
// refusal quotes a value: control characters escaped (a NUL would end the
// message, a line break split it) and a long one cut to the whole characters
// of its first 60 bytes; a short one whole, as before.
TEST(ScHttpConnect, RefusalsQuoteTheCallersTextEscapedAndCut) {
  const std::string LineBreak = "\": CR, LF and NUL are not allowed";
  struct Case {
    std::string Host, Agent, Message;
  };
  std::vector<Case> Cases = {
      {"db.example\r\nInjected: 1", "", "Invalid proxy request text \"db.example\\x0d\\x0aInjected: 1" + LineBreak},
      {std::string("db\0Injected", 11), "", "Invalid proxy request text \"db\\x00Injected" + LineBreak},
      {"db.example", "a\n" + std::string(1 << 20, 'p'),
       "Invalid proxy request text \"a\\x0a" + std::string(58, 'p') + "..." + LineBreak},
  };
  for (const auto& F : testtools::QuotedValueForms(3))
    Cases.push_back(
        {"db " + F.Value, "", "The host \"db " + F.Shown + "\" is neither a host name nor an IPv6 address"});
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Message.substr(0, 80));
    Listener Proxy;
    ScriptedPeer Peer(Proxy, [&](int Fd) { ReadN(Fd, 1, 1000); });
    auto V = Through(Proxy, svNoSocks, C.Host, 5432);
    V->UserAgent = C.Agent;
    EXPECT_EQ(RaisedMessage<SocketException>([&] { V->Connect(); }), C.Message);
    V->Close();
  }
}

// A destination the proxy client cannot resolve is quoted as a value is:
// control characters escaped, a long name cut to the whole characters of
// its first 60 bytes. SOCKS4 always resolves here; SOCKS5 when ResolveDNS is on.
TEST(ScSocks, AnUnresolvableHostIsQuotedEscapedAndCut) {
  std::vector<testtools::TQuotedValue> Forms = testtools::QuotedValueForms(0, 100000);
  Forms.push_back({"control", "no\x1b[2J\x07host", "no\\x1b[2J\\x07host", false});
  Forms.push_back({"quote", "a'b", "a\\'b", false});
  for (TCRSocksVersion Version : {svSocks4, svSocks5}) {
    for (const auto& F : Forms) {
      SCOPED_TRACE(std::to_string(int(Version)) + " " + F.Form);
      const std::string Host = F.Value + ".invalid";
      Listener Proxy;
      ScriptedPeer Peer(Proxy, [&](int Fd) {
        if (Version == svSocks5) {
          ReadN(Fd, 3);
          SendAll(Fd, {5, 0});
        }
        ReadN(Fd, 1, 1000);
      });
      auto V = Through(Proxy, Version, Host, 80);
      V->ProxyOptions()->ResolveDNS = true;
      const std::string M = RaisedMessage<SocketException>([&] { V->Connect(); });
      const std::string Quoted = "Unknown host '" + F.Shown + (F.Cut ? "" : ".invalid") + "'.\r\nSocket Error Code: ";
      EXPECT_EQ(M.substr(0, Quoted.size()), Quoted) << M.substr(0, 200);
      EXPECT_LT(M.size(), Quoted.size() + 30);
      V->Close();
    }
  }
}

TEST(ScSocks4, RequestAndReplies) {
  struct Case { Bytes Reply; bool Split; std::string Expected; };
  const Case Cases[] = {
      {{0, 90, 0, 0, 0, 0, 0, 0}, false, ""},
      {{0, 90, 0, 0, 0, 0, 0, 0}, true, ""},  // a slow proxy: the reply in two pieces
      {{0, 91, 0, 0, 0, 0, 0, 0}, false, "Socks access denided"},
      {{0, 90, 0}, false, "Unknown socket error"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Expected);
    Listener Proxy;
    Bytes Seen;
    {
      ScriptedPeer Peer(Proxy, [&](int Fd) {
        Seen = ReadN(Fd, 13);
        if (C.Split) {
          SendAll(Fd, Bytes(C.Reply.begin(), C.Reply.begin() + 3));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          SendAll(Fd, Bytes(C.Reply.begin() + 3, C.Reply.end()));
        } else {
          SendAll(Fd, C.Reply);
        }
        if (C.Expected.empty()) {
          SendAll(Fd, B("data"));
          AwaitClose(Fd);
        }
      });
      auto V = Through(Proxy, svSocks4, "10.1.2.3", 0x1F90, "user");
      if (C.Expected.empty()) {
        V->Connect();
        EXPECT_EQ(ReadAvailable(*V, 4), "data");
      } else {
        EXPECT_EQ(RaisedMessage<SocketException>([&] { V->Connect(); }), C.Expected);
      }
      V->Close();
    }
    EXPECT_EQ(Seen, (Bytes{4, 1, 0x1F, 0x90, 10, 1, 2, 3, 'u', 's', 'e', 'r', 0}));
  }
}

// A SOCKS5 proxy that records the greeting, the optional authentication and
// the request, then answers with Reply and Tail.
struct Socks5Stub {
  Socks5Stub(uint8_t Method_, Bytes Reply_, Bytes Tail_ = {}, bool Hold_ = true)
      : Method(Method_), Reply(std::move(Reply_)), Tail(std::move(Tail_)), Hold(Hold_) {}
  Bytes Greeting, Auth, Request;
  uint8_t Method = 0;
  Bytes Reply;
  Bytes Tail;
  bool Hold = true;  // keep the connection until the client closes
  void Run(int Fd) {
    Greeting = ReadN(Fd, 2);
    if (Greeting.size() < 2) return;
    Bytes M = ReadN(Fd, Greeting[1]);
    Greeting.insert(Greeting.end(), M.begin(), M.end());
    SendAll(Fd, {5, Method});
    if (Method == 2) {
      Auth = ReadN(Fd, 2);
      if (Auth.size() < 2) return;
      Bytes U = ReadN(Fd, size_t(Auth[1]) + 1);
      Auth.insert(Auth.end(), U.begin(), U.end());
      Bytes P = ReadN(Fd, Auth.back());
      Auth.insert(Auth.end(), P.begin(), P.end());
      SendAll(Fd, {1, 0});
    }
    Request = ReadN(Fd, 5);
    if (Request.size() < 5) return;
    size_t Rest = Request[3] == 1 ? 5 : Request[3] == 4 ? 17 : size_t(Request[4]) + 2;
    Bytes R = ReadN(Fd, Rest);
    Request.insert(Request.end(), R.begin(), R.end());
    SendAll(Fd, Reply);
    SendAll(Fd, Tail);
    if (Hold) AwaitClose(Fd);
  }
};

TEST(ScSocks5, GreetingAuthenticationAndAddressForms) {
  const Bytes Ok{5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
  {  // no user: only method 0 offered; an IPv4 literal goes as type 1
    Listener Proxy;
    Socks5Stub Stub(0, Ok, B("after"));
    {
      ScriptedPeer Peer(Proxy, [&](int Fd) { Stub.Run(Fd); });
      auto V = Through(Proxy, svSocks5, "10.0.0.9", 443);
      V->Connect();
      EXPECT_EQ(ReadAvailable(*V, 5), "after");
    }
    EXPECT_EQ(Stub.Greeting, (Bytes{5, 1, 0}));
    EXPECT_EQ(Stub.Request, (Bytes{5, 1, 0, 1, 10, 0, 0, 9, 1, 187}));
  }
  {  // a user: methods 0 and 2; the server picks 2; the name sent unresolved
    Listener Proxy;
    Socks5Stub Stub(2, Ok);
    {
      ScriptedPeer Peer(Proxy, [&](int Fd) { Stub.Run(Fd); });
      auto V = Through(Proxy, svSocks5, "db.example", 443, "al", "pw1");
      V->ProxyOptions()->ResolveDNS = false;
      V->Connect();
    }
    EXPECT_EQ(Stub.Greeting, (Bytes{5, 2, 0, 2}));
    EXPECT_EQ(Stub.Auth, (Bytes{1, 2, 'a', 'l', 3, 'p', 'w', '1'}));
    Bytes Want{5, 1, 0, 3, 10};
    for (char C : std::string("db.example")) Want.push_back(uint8_t(C));
    Want.push_back(1);
    Want.push_back(187);
    EXPECT_EQ(Stub.Request, Want);
  }
  {  // a user but the server picks no authentication: none is sent
    Listener Proxy;
    Socks5Stub Stub(0, Ok);
    {
      ScriptedPeer Peer(Proxy, [&](int Fd) { Stub.Run(Fd); });
      auto V = Through(Proxy, svSocks5, "localhost", 443, "al", "pw1");
      V->Connect();
    }
    EXPECT_TRUE(Stub.Auth.empty());
    // ResolveDNS on: the name is resolved here and sent as an address.
    ASSERT_GE(Stub.Request.size(), 4u);
    EXPECT_TRUE(Stub.Request[3] == 1 || Stub.Request[3] == 4);
  }
}

TEST(ScSocks5, RepliesAreReadExactly) {
  Bytes Domain{5, 0, 0, 3, 10};
  for (char C : std::string("0123456789")) Domain.push_back(uint8_t(C));
  Domain.push_back(0);
  Domain.push_back(80);
  ASSERT_EQ(Domain.size(), 17u);
  Bytes V6{5, 0, 0, 4};
  V6.resize(22, 0);
  struct Case { Bytes Reply; Bytes Tail; std::string Expected; };
  const Case Cases[] = {
      {Domain, B("tunnel"), ""},                             // 17 bytes, the stream right behind
      {V6, B("tunnel"), ""},
      {{5, 0, 0, 1, 1, 2, 3, 4, 0, 80}, B(std::string(30, 'z')), ""},
      {{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, {}, "Socks access denided [5]"},
      {{5, 0, 0, 9, 0, 0, 0, 0, 0, 0}, {}, "Unknown Socks address type [9]"},
      {{5, 0, 0, 1, 1, 2}, {}, "Unknown socket error"},       // cut short
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Expected);
    Listener Proxy;
    Socks5Stub Stub(0, C.Reply, C.Tail, C.Expected.empty());
    ScriptedPeer Peer(Proxy, [&](int Fd) { Stub.Run(Fd); });
    auto V = Through(Proxy, svSocks5, "10.0.0.9", 443);
    if (C.Expected.empty()) {
      V->Connect();
      EXPECT_EQ(ReadAvailable(*V, int32_t(C.Tail.size())), S(C.Tail));
    } else {
      EXPECT_EQ(RaisedMessage<SocketException>([&] { V->Connect(); }), C.Expected);
      EXPECT_FALSE(V->GetConnected());
    }
    V->Close();
  }
}

TEST(ScSocks5, ValuesLongerThanALengthByteAreRefusedBeforeSending) {
  const std::string Long(256, 'n');
  struct Case { std::string User, Password, Host; std::string Expected; };
  const Case Cases[] = {
      {Long, "p", "10.0.0.1", "Socks user name is longer than 255 bytes"},
      {"u", Long, "10.0.0.1", "Socks password is longer than 255 bytes"},
      {"", "", Long, "Socks host name is longer than 255 bytes"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Expected);
    Listener Proxy;
    Socks5Stub Stub(2, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    ScriptedPeer Peer(Proxy, [&](int Fd) { Stub.Run(Fd); });
    auto V = Through(Proxy, svSocks5, C.Host, 443, C.User, C.Password);
    V->ProxyOptions()->ResolveDNS = false;
    EXPECT_EQ(RaisedMessage<SocketException>([&] { V->Connect(); }), C.Expected);
    EXPECT_FALSE(V->GetConnected());
  }
  // 255 bytes still fit.
  Listener Proxy;
  Socks5Stub Stub(2, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  {
    ScriptedPeer Peer(Proxy, [&](int Fd) { Stub.Run(Fd); });
    auto V = Through(Proxy, svSocks5, "10.0.0.1", 443, std::string(255, 'u'), "p");
    V->Connect();
  }
  ASSERT_GE(Stub.Auth.size(), 2u);
  EXPECT_EQ(Stub.Auth[1], 255);
}

TEST(ScSocksServer, ClientAndServerHalvesAgree) {
  for (TCRSocksVersion Version : {svSocks4, svSocks5}) {
    SCOPED_TRACE(int(Version));
    TCRVioTcp Server(nullptr, "", "", 0, ivIPv4);
    Server.SetBindAddress("127.0.0.1");
    Server.Bind();
    Server.Listen(2);
    TProxyOptions P;
    P.Hostname = "127.0.0.1";
    P.Port = Server.GetLocalPort();
    P.SocksVersion = Version;
    P.ResolveDNS = false;
    P.Username = "who";
    std::string Host;
    int32_t Port = 0;
    std::thread ServerSide([&] {
      if (!Server.WaitForData(5000)) return;
      int64_t H;
      TBytes A;
      Server.Accept(H, A);
      auto Conn = Server.CreateAccepted(H, std::move(A));
      Conn->SetReceiveTimeout(5);
      Conn->ReadSocksRequest(Host, Port);
      Conn->SendSocksReply("127.0.0.1", 9);
      TBytes Out = B("served");
      Conn->Write(Out, 0, 6);
      TBytes Rest(1);
      Conn->Read(Rest, 0, 1);
    });
    TCRVioTcp Client(&P, "", Version == svSocks4 ? "10.9.8.7" : "name.example", 2222, ivIPv4);
    Client.SetReceiveTimeout(5);
    Client.Connect();
    EXPECT_EQ(ReadAvailable(Client, 6), "served");
    Client.Close();
    ServerSide.join();
    EXPECT_EQ(Host, Version == svSocks4 ? "10.9.8.7" : "name.example");
    EXPECT_EQ(Port, 2222);
  }
}

}  // namespace
