// Secure sockets and the TLS client component: our client and server over
// a socket pair through caller events, and the client component against
// openssl s_server over TCP.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "TLSPeers.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/tls/ScSSLClient.h"
#include "security/tls/ScSSLClientOptions.h"
#include "security/tls/ScSecureSocket.h"

using namespace ax;
using namespace tlstest;

namespace {

class SecureSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir_ = std::make_unique<testtools::TTempDir>("axtlssock");
    ASSERT_TRUE(MakeCertificate(Dir_->Path().string(), "rsa"));
  }
  static void TearDownTestSuite() { Dir_.reset(); }
  static std::string Dir() { return Dir_->Path().string(); }

  // One end of a socket pair wired to a TSecureConnection's events.
  // A read that waits longer than this fails (recv gives -1), so that a
  // side whose peer failed never waits for ever.
  static void Wire(TSecureConnection& C, int Fd) {
    timeval Limit{10, 0};
    setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
    C.OnSendDataToTarget = [Fd](const uint8_t* B, int32_t N) {
      for (int32_t Done = 0; Done < N;) {
        const ssize_t W = send(Fd, B + Done, size_t(N - Done), MSG_NOSIGNAL);
        if (W <= 0) throw EScError(seConnectionClosed);
        Done += int32_t(W);
      }
    };
    C.OnReceiveDataFromSource = [Fd](uint8_t* B, int32_t N) {
      return int32_t(recv(Fd, B, size_t(N), 0));
    };
  }

  void ServerOptions(TScSecurityOptions& O, TScSSLProtocols Protocols) {
    O.ConnectionEnd = ceServer;
    O.Protocols = Protocols;
    O.CipherSuites = {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256};
    O.ClientHelloExtensions = &ServerIn_;
    O.ServerHelloExtensions = &ServerOut_;
    O.Timeout = 10000;
    TScCertificate* Cert = ServerCert_.get();
    O.OnCertificateRequest = [Cert](const TScDistinguishedNameList*, TScCertificateList* List) {
      std::unique_ptr<TScCertificate> Copy = CopyCertificateWithKey(*Cert);
      List->Add(Copy, false);
    };
  }

  std::unique_ptr<TScCertificate> ServerCert_ = LoadCertificate(Dir(), "rsa", true);
  std::unique_ptr<TScCertificate> CA_ = LoadCertificate(Dir(), "ca", false);
  TTLSHelloExtensions ServerIn_, ServerOut_;
  static std::unique_ptr<testtools::TTempDir> Dir_;
};

std::unique_ptr<testtools::TTempDir> SecureSocketTest::Dir_;

TEST_F(SecureSocketTest, EventsCarryASessionBothWays) {
  for (TScSSLProtocol P : {spTls12, spTls13}) {
    int Fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Fds), 0);
    TSecureConnection Server, Client;
    TTLSHelloExtensions ClientHello, ClientServerHello;
    TScSSLSecurityOptions Defaults(&ClientHello);
    Wire(Server, Fds[1]);
    Wire(Client, Fds[0]);
    TScSecurityOptions S;
    ServerOptions(S, TScSSLProtocols{P});
    Server.SetOptions(S);
    TScSecurityOptions C;
    ClientOptions(C, ClientHello, ClientServerHello, TScSSLProtocols{P},
                  {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
    C.CACertificate = CA_.get();
    Client.SetOptions(C);
    bool ServerClosed = false;
    Server.OnClose = [&] { ServerClosed = true; };

    std::string Echoed;
    std::thread ServerThread([&] {
      try {
        Server.Connect();
        Server.SetIsSecure(true);
        uint8_t Buf[64];
        int32_t N;
        while ((N = Server.ReadNoWait(Buf, sizeof Buf)) > 0) Server.Write(Buf, N);
        Server.Close();
      } catch (const std::exception& E) {
        Echoed = std::string("server: ") + E.what();
        shutdown(Fds[1], SHUT_RDWR);
      }
    });
    Client.Connect();
    EXPECT_TRUE(Client.GetConnected());
    EXPECT_FALSE(Client.GetIsSecure());
    try {
      Client.SetIsSecure(true);
    } catch (const std::exception& E) {
      shutdown(Fds[0], SHUT_RDWR);  // so that the server's handshake ends too
      ServerThread.join();
      close(Fds[0]);
      close(Fds[1]);
      FAIL() << E.what() << " / " << Echoed;
    }
    ASSERT_TRUE(Client.GetIsSecure());
    ASSERT_NE(Client.GetSessionInfo(), nullptr);
    EXPECT_EQ(Client.GetSessionInfo()->Protocol, P);
    ASSERT_NE(Client.GetRemoteCertificate(), nullptr);
    const std::string Text = "ping over a secure connection";
    EXPECT_EQ(Client.Write(reinterpret_cast<const uint8_t*>(Text.data()), int32_t(Text.size())),
              int32_t(Text.size()));
    TBytes Back(Text.size(), 0);
    EXPECT_EQ(Client.Read(Back, 0, int32_t(Back.size())), int32_t(Text.size()));
    EXPECT_EQ(std::string(Back.begin(), Back.end()), Text);
    // The close notification ends the server's loop; it closes and the
    // client then reads 0.
    Client.Shutdown();
    ServerThread.join();
    EXPECT_EQ(Echoed, "");
    EXPECT_TRUE(ServerClosed);
    uint8_t One;
    EXPECT_EQ(Client.ReadNoWait(&One, 1), 0);
    Client.Close();
    close(Fds[0]);
    close(Fds[1]);
  }
}

TEST_F(SecureSocketTest, MissingEventsAndSessionlessCallsAreRefused) {
  TSecureConnection C;
  C.OnReceiveDataFromSource = [](uint8_t*, int32_t) { return 0; };
  C.Connect();
  try {
    C.SetIsSecure(true);
    FAIL() << "negotiated without a send event";
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seEventHandlerNotDefined);
    EXPECT_NE(std::string(E.what()).find("OnSendDataToTarget"), std::string::npos) << E.what();
  }
  EXPECT_FALSE(C.GetIsSecure());
  EXPECT_EQ(asn1test::CodeOf([&] { C.Renegotiate(); }), seConnectionNotSecure);
  EXPECT_EQ(C.GetSessionInfo(), nullptr);
  // Plain mode hands bytes straight to the events.
  TSecureConnection Plain;
  std::string Sent;
  Plain.OnSendDataToTarget = [&](const uint8_t* B, int32_t N) {
    Sent.append(reinterpret_cast<const char*>(B), size_t(N));
  };
  Plain.OnReceiveDataFromSource = [](uint8_t* B, int32_t N) {
    std::memset(B, 'x', size_t(N));
    return N;
  };
  Plain.Connect();
  EXPECT_EQ(Plain.Write(reinterpret_cast<const uint8_t*>("abc"), 3), 3);
  EXPECT_EQ(Sent, "abc");
  TBytes In(4, 0);
  EXPECT_EQ(Plain.ReadNoWait(In, 0, 4), 4);
  EXPECT_EQ(In, TBytes(4, 'x'));
  EXPECT_EQ(asn1test::CodeOf([&] { Plain.ReadNoWait(In, 2, 3); }), seInvalidInputArgs);
}

TEST_F(SecureSocketTest, TimeoutSecondsBecomeReadMilliseconds) {
  struct TCase {
    int32_t Seconds;
    int32_t Stored;
    int32_t Milliseconds;
  };
  const TCase Cases[] = {{0, INT_MAX, INT_MAX},
                         {30, 30, 30000},
                         {2147483, 2147483, 2147483000},
                         {2147484, 2147484, INT_MAX}};
  for (const TCase& C : Cases) {
    TSecureConnection S;
    S.SetTimeout(1);
    S.SetTimeout(C.Seconds);
    EXPECT_EQ(S.GetTimeout(), C.Stored) << C.Seconds;
    EXPECT_EQ(S.Options().Timeout, C.Milliseconds) << C.Seconds;
  }
}

// The client component against openssl s_server, which answers each line
// reversed.
class SSLClientTest : public SecureSocketTest {
 protected:
  void StartServer(const std::string& Extra) {
    Server_ = StartOpenSSLServer("-cert " + Dir() + "/rsa.crt -key " + Dir() +
                                     "/rsa.key -rev -naccept 1 " + Extra,
                                 Port_);
    ASSERT_TRUE(Server_);
  }
  void Prepare(TScSSLClient& C) {
    C.SetHostName("127.0.0.1");
    C.SetPort(Port_);
    C.SetTimeout(10);
    C.SetCACertificate(CA_.get());
  }
  int Port_ = 0;
  std::unique_ptr<TPeerProcess> Server_;
};

TEST_F(SSLClientTest, SettingsAreCheckedBeforeAnySocket) {
  TScSSLClient C;
  EXPECT_EQ(C.GetTimeout(), 30);
  EXPECT_EQ(C.GetProtocols(), (TScSSLProtocols{spTls11, spTls12}));
  EXPECT_TRUE(IsDefaultCipherSuites(C.CipherSuites(), false));
  EXPECT_TRUE(C.GetAsyncReceive());
  EXPECT_EQ(asn1test::CodeOf([&] { C.Connect(); }), seWrongHostname);
  C.SetHostName("  example.org  ");
  EXPECT_EQ(C.GetHostName(), "example.org");
  EXPECT_EQ(asn1test::CodeOf([&] { C.Connect(); }), seWrongPort);
  EXPECT_EQ(C.Socket(), nullptr);
  EXPECT_EQ(asn1test::CodeOf([&] { C.SetIsSecure(true); }), seClientClosed);
  TBytes Buf(4, 0);
  EXPECT_EQ(C.ReadNoWait(Buf, 0, 4), 0);
  EXPECT_FALSE(C.WaitForData(0));
}

TEST_F(SSLClientTest, ConnectsThenSwitchesToTLSAndExchangesLines) {
  for (bool Async : {false, true}) {
    StartServer("-tls1_3");
    TScSSLClient C;
    Prepare(C);
    C.SetAsyncReceive(Async);
    C.SetProtocols({spTls12, spTls13});
    C.SecurityOptions().ServerName = "localhost";
    std::atomic<int> Arrived{0};
    C.SetEventsCallMode(ecDirectly);
    C.SetOnAsyncReceive([&](TScSSLClient*) { ++Arrived; });
    C.Connect();
    ASSERT_TRUE(C.GetConnected());
    EXPECT_FALSE(C.GetIsSecure());
    // Plain but connected: TLS settings may still change.
    C.SetProtocols({spTls13});
    EXPECT_EQ(asn1test::CodeOf([&] { C.SetPort(1); }), seClientOpened);
    C.SetIsSecure(true);
    ASSERT_TRUE(C.GetIsSecure());
    EXPECT_EQ(asn1test::CodeOf([&] { C.SetProtocols({spTls12}); }), seClientOpened);
    EXPECT_EQ(asn1test::CodeOf([&] { C.CipherSuites().AddSuite(caAES_128_GCM_SHA256); }),
              seClientOpened);
    ASSERT_NE(C.GetSessionInfo(), nullptr);
    EXPECT_EQ(C.GetSessionInfo()->Protocol, spTls13);
    const std::string Line = "hello there\n";
    const TBytes Out(Line.begin(), Line.end());
    EXPECT_EQ(C.WriteBuffer(Out, 0, int32_t(Out.size())), int32_t(Out.size()));
    std::string Got;
    TBytes In(256, 0);
    while (Got.find('\n') == std::string::npos) {
      const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
      if (N <= 0) break;
      Got.append(In.begin(), In.begin() + N);
    }
    EXPECT_EQ(Got, "ereht olleh\n") << "async " << Async;
    // In the background the event follows the bytes becoming readable.
    for (int Wait = 0; Wait < 100 && Arrived == 0; ++Wait) usleep(10000);
    EXPECT_GT(Arrived.load(), 0) << "async " << Async;
    C.Disconnect();
    EXPECT_FALSE(C.GetConnected());
  }
}

TEST_F(SSLClientTest, HostNameOfTheServerIsVerified) {
  StartServer("-tls1_2");
  TScSSLClient C;
  Prepare(C);
  C.SetAsyncReceive(false);
  C.SecurityOptions().ServerName = "www.other.example";
  C.Connect();
  EXPECT_EQ(asn1test::CodeOf([&] { C.SetIsSecure(true); }), seInvalidSubjectName);
  EXPECT_FALSE(C.GetIsSecure());
  ASSERT_NE(C.GetLastError(), nullptr);
}

}  // namespace
