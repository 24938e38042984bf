// Secure sockets and the TLS client component: our client and server over
// a socket pair through caller events, and the client component against
// openssl s_server over TCP.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <optional>
#include <cstring>
#include <thread>

#include "common/FreedMemoryWatch.h"
#include "common/TestTools.h"
#include "TLSPeers.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/base/ScVioTcp.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScStorage.h"
#include "security/tls/CRSecureConnection.h"
#include "security/tls/ScSSLClient.h"
#include "security/tls/ScSSLClientOptions.h"
#include "security/tls/ScSecureSocket.h"

using namespace ax;
using namespace tlstest;
using testtools::RunCommand;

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

  // Our server and our client over a socket pair (the client on Fds[0]),
  // each wired to its end and set up for protocol P; the client trusts CA.
  struct TPair {
    int Fds[2] = {-1, -1};
    TSecureConnection Server, Client;
    TTLSHelloExtensions ClientHello, ClientServerHello;
    TScSecurityOptions ServerSide, ClientSide;
    TPair() = default;
    TPair(const TPair&) = delete;
    TPair& operator=(const TPair&) = delete;
    ~TPair() {
      for (int Fd : Fds)
        if (Fd >= 0) close(Fd);
    }
  };
  bool SetUpPair(TPair& W, TScSSLProtocol P, TScSSLCipherAlgorithmArray Suites) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, W.Fds) != 0) return false;
    TScSSLSecurityOptions Defaults(&W.ClientHello);
    Wire(W.Server, W.Fds[1]);
    Wire(W.Client, W.Fds[0]);
    ServerOptions(W.ServerSide, TScSSLProtocols{P});
    W.Server.SetOptions(W.ServerSide);
    ClientOptions(W.ClientSide, W.ClientHello, W.ClientServerHello, TScSSLProtocols{P}, std::move(Suites));
    W.ClientSide.CACertificate = CA_.get();
    W.Client.SetOptions(W.ClientSide);
    return true;
  }

  std::unique_ptr<TScCertificate> ServerCert_ = LoadCertificate(Dir(), "rsa", true);
  std::unique_ptr<TScCertificate> CA_ = LoadCertificate(Dir(), "ca", false);
  TTLSHelloExtensions ServerIn_, ServerOut_;
  static std::unique_ptr<testtools::TTempDir> Dir_;
};

std::unique_ptr<testtools::TTempDir> SecureSocketTest::Dir_;

TEST_F(SecureSocketTest, EventsCarryASessionBothWays) {
  for (TScSSLProtocol P : {spTls12, spTls13}) {
    TPair W;
    ASSERT_TRUE(SetUpPair(W, P, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256}));
    TSecureConnection &Server = W.Server, &Client = W.Client;
    const int* Fds = W.Fds;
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
  }
}

// A TLS 1.3 client may send its close_notify right behind its Finished, so
// that the server reads both in one piece while its handshake ends: the
// server's first read then tells the end of the data (0), as it does for a
// close_notify that comes later, rather than failing once the client hangs up.
TEST_F(SecureSocketTest, CloseNotifyBehindTheLastFlightEndsTheFirstRead) {
  TPair W;
  ASSERT_TRUE(SetUpPair(W, spTls13, {caAES_128_GCM_SHA256}));
  TSecureConnection &Server = W.Server, &Client = W.Client;
  // The server reads nothing after sending its flight until the client has
  // sent its Finished and its close_notify, so that one read takes both.
  std::atomic<bool> FlightSent{false}, ClientDone{false};
  const auto Send = Server.OnSendDataToTarget;
  Server.OnSendDataToTarget = [&](const uint8_t* B, int32_t N) {
    Send(B, N);
    FlightSent = true;
  };
  const auto Receive = Server.OnReceiveDataFromSource;
  Server.OnReceiveDataFromSource = [&](uint8_t* B, int32_t N) {
    for (int Wait = 0; FlightSent && !ClientDone && Wait < 1000; ++Wait) usleep(10000);
    return Receive(B, N);
  };
  std::string Outcome;
  std::thread ServerThread([&] {
    try {
      Server.Connect();
      Server.SetIsSecure(true);
      uint8_t Buf[64];
      Outcome = "read " + std::to_string(Server.ReadNoWait(Buf, sizeof Buf));
      Server.Close();
    } catch (const std::exception& E) {
      Outcome = std::string("server: ") + E.what();
    }
    shutdown(W.Fds[1], SHUT_RDWR);
  });
  try {
    Client.Connect();
    Client.SetIsSecure(true);
    Client.Shutdown();
  } catch (const std::exception& E) {
    ADD_FAILURE() << E.what();
  }
  ClientDone = true;
  shutdown(W.Fds[0], SHUT_WR);  // the client hangs up after its close_notify
  ServerThread.join();
  EXPECT_EQ(Outcome, "read 0");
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

// Read gathers pieces until the count is reached; a socket that was given
// no time-out does not give up after the first slow piece.
TEST_F(SecureSocketTest, ReadGathersSlowPiecesWithoutATimeout) {
  TSecureConnection Plain;
  Plain.OnSendDataToTarget = [](const uint8_t*, int32_t) {};
  int Calls = 0;
  Plain.OnReceiveDataFromSource = [&](uint8_t* B, int32_t N) {
    usleep(3000);
    ++Calls;
    std::memset(B, 'p', size_t(std::min(N, 2)));
    return std::min(N, 2);
  };
  Plain.Connect();
  TBytes In(10, 0);
  EXPECT_EQ(Plain.Read(In, 0, 10), 10);
  EXPECT_EQ(Calls, 5);
  EXPECT_EQ(In, TBytes(10, 'p'));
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
                         {2147484, 2147484, INT_MAX},
                         {-5, INT_MAX, INT_MAX}};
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
  // A TLS 1.3 session in the background receive mode whose reads wait 1 s.
  void ConnectTls13WithOneSecondTimeOut(TScSSLClient& C) {
    StartServer("-tls1_3");
    Prepare(C);
    C.SetTimeout(1);
    C.SetProtocols({spTls13});
    C.SecurityOptions().ServerName = "localhost";
    C.Connect();
    C.SetIsSecure(true);
  }
  // Action fails as a read that waited out a one-second time-out does.
  static void ExpectOneSecondReadTimeOut(const std::function<void()>& Action) {
    int32_t Code = 0;
    std::string Message;
    try {
      Action();
    } catch (const SocketException& E) {
      Code = E.ErrorCode;
      Message = E.Message();
    }
    EXPECT_EQ(Code, 503);
    EXPECT_EQ(Message, "The reading timed out after 1000 milliseconds");
  }
  // A server on a loopback port of its own (Port_) that hangs up on every
  // connection before the hello, until EndHangingUp.
  std::thread ServeHangingUp() {
    Listener_ = ListenLoopback(Port_);
    if (Listener_ < 0) return std::thread();  // the caller's check fails
    return std::thread([this] {
      for (;;) {
        const int Fd = accept(Listener_, nullptr, nullptr);
        if (Fd < 0) return;
        close(Fd);
      }
    });
  }
  void EndHangingUp(std::thread& Server) {
    shutdown(Listener_, SHUT_RDWR);
    Server.join();
    close(Listener_);
  }
  // A thread that sets Target's read deadline over and over, now far, now
  // none, until Ended.
  template <class T>
  static std::thread SetReadDeadlinesUntil(T& Target, const std::atomic<bool>& Ended) {
    return std::thread([&Target, &Ended] {
      for (int I = 0; !Ended; ++I)
        Target.SetReadDeadline(I % 2 ? std::chrono::steady_clock::time_point::max()
                                     : std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
  }
  // Our own TLS 1.3 server for one connection on a loopback port of its
  // own (Port_): after the handshake, Body does what the test needs.
  // Rewire, when given, may replace the server's callbacks before it.
  std::thread ServeOnce(std::function<void(TSecureController& S, int Fd)> Body,
                        TScSSLProtocols Versions = {spTls13},
                        std::function<void(TSecureController& S)> Rewire = nullptr) {
    Listener_ = ListenLoopback(Port_);
    EXPECT_GE(Listener_, 0);
    return std::thread([this, Body, Versions, Rewire] {
      const int Fd = accept(Listener_, nullptr, nullptr);
      if (Fd < 0) return;
      timeval Limit{10, 0};
      setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
      TScSecurityOptions O;
      ServerOptions(O, Versions);
      TSecureController S(O);
      WireSocket(S, Fd);
      if (Rewire) Rewire(S);
      try {
        S.Negotiate();
        Body(S, Fd);
      } catch (const std::exception&) {
      }
      close(Fd);
    });
  }
  void EndServer(std::thread& Server) {
    shutdown(Listener_, SHUT_RDWR);
    if (Server.joinable()) Server.join();
    close(Listener_);
  }
  // The client's end, whatever state the test left it in, then the server's.
  void EndSession(TScSSLClient& C, std::thread& Server) {
    try {
      C.Disconnect();
    } catch (const std::exception&) {
    }
    EndServer(Server);
  }
  int Port_ = 0;
  int Listener_ = -1;
  std::unique_ptr<TPeerProcess> Server_;
};

// In the background a read time-out is only a quiet peer: the connection
// stays, and what the peer sends after a long silence arrives.
TEST_F(SSLClientTest, BackgroundReaderOutlivesItsReadTimeOut) {
  TScSSLClient C;
  ConnectTls13WithOneSecondTimeOut(C);
  ASSERT_TRUE(C.GetIsSecure());
  usleep(2500 * 1000);  // two and a half read time-outs without a byte
  ASSERT_TRUE(C.GetConnected());
  const std::string Line = "still here\n";
  const TBytes Out(Line.begin(), Line.end());
  EXPECT_EQ(C.WriteBuffer(Out, 0, int32_t(Out.size())), int32_t(Out.size()));
  std::string Got;
  TBytes In(256, 0);
  for (int Tries = 0; Tries < 50 && Got.find('\n') == std::string::npos; ++Tries) {
    const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
    if (N > 0) Got.append(In.begin(), In.begin() + N);
    else if (!C.WaitForData(100)) continue;
  }
  EXPECT_EQ(Got, "ereh llits\n");
  C.Disconnect();
}

// A read in the background mode that waits out its time-out fails as a
// socket does, with the code 503.
TEST_F(SSLClientTest, BackgroundReadTimeOutIsASocketError) {
  TScSSLClient C;
  ConnectTls13WithOneSecondTimeOut(C);
  TBytes In(16, 0);
  ExpectOneSecondReadTimeOut([&] { C.ReadNoWait(In, 0, 16); });
  C.Disconnect();
}

// A server that takes the connection and never answers the hello: the
// handshake ends when the read time-out runs out, and says so as a read of
// the session does, not with the transport's "would block".
TEST_F(SSLClientTest, HandshakeWithASilentServerTimesOut) {
  for (const TScSSLProtocol Version : {spTls12, spTls13}) {
    SCOPED_TRACE(Version == spTls12 ? "TLS 1.2" : "TLS 1.3");
    Listener_ = ListenLoopback(Port_);
    ASSERT_GE(Listener_, 0);
    TScSSLClient C;
    Prepare(C);
    C.SetTimeout(1);
    C.SetProtocols({Version});
    C.Connect();
    ExpectOneSecondReadTimeOut([&] { C.SetIsSecure(true); });
    C.Disconnect();
    close(Listener_);
  }
}

// A protocol error found by the background reader (here a KeyUpdate with
// the undefined request 2, refused with illegal_parameter) reaches the
// application's next read as that error, also when the connection has
// already been closed by then: never as a clean end of the data.
TEST_F(SSLClientTest, ErrorOfTheBackgroundReaderReachesALateRead) {
  std::thread Server = ServeOnce([](TSecureController& S, int) {
    const uint8_t BadKeyUpdate[] = {24, 0, 0, 1, 2};
    S.RecordLayer().SendData(BadKeyUpdate, int32_t(sizeof BadKeyUpdate), ctHandshake);
    S.FlushOutgoing();
    ReceiveLine(S);  // until the client's alert
  });
  TScSSLClient C;
  Prepare(C);
  C.SetProtocols({spTls13});
  C.SecurityOptions().ServerName = "localhost";
  try {
    C.Connect();
    C.SetIsSecure(true);
  } catch (const std::exception& E) {
    ADD_FAILURE() << E.what();
  }
  // The background reader meets the KeyUpdate and closes the connection;
  // only then does the application read.
  for (int Tries = 0; Tries < 500 && C.GetConnected(); ++Tries) usleep(10000);
  EXPECT_FALSE(C.GetConnected());
  TScErrorCode Code = seSuccess;
  int32_t N = -1;
  TBytes In(64, 0);
  try {
    N = C.ReadNoWait(In, 0, int32_t(In.size()));
  } catch (const EScError& E) {
    Code = E.ErrorCode;
  }
  EXPECT_EQ(Code, seInvalidMessage) << "read gave " << N;
  EndSession(C, Server);
}

// A client that keeps its socket after the peer's close_notify still
// refuses what follows the alert: the next read raises "data was sent after
// the shutdown alert". Our own server sends a line, then its close_notify
// and more bytes in one piece.
TEST_F(SSLClientTest, DataAfterTheShutdownAlertIsRaised) {
  for (const bool Trailing : {true, false}) {
    SCOPED_TRACE(Trailing ? "bytes after the alert" : "the alert alone");
    std::thread Server = ServeOnce([Trailing](TSecureController& S, int Fd) {
      ReceiveLine(S);
      // The line, the alert and the bytes behind it leave in one write.
      TBytes Held;
      auto Direct = S.OnSend;
      S.OnSend = [&](const uint8_t* B, int32_t N) { Held.insert(Held.end(), B, B + N); };
      const std::string Line = "bye\n";
      S.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      S.Shutdown();
      if (Trailing) Held.insert(Held.end(), {23, 3, 3, 0, 3, 1, 2, 3});
      Direct(Held.data(), int32_t(Held.size()));
      uint8_t Byte;
      recv(Fd, &Byte, 1, 0);  // until the client hangs up
    });
    TScSSLClient C;
    Prepare(C);
    C.SetProtocols({spTls13});
    C.SecurityOptions().ServerName = "localhost";
    C.SetDisableCloseSocketOnShutdownAlert(true);
    // A failure before the reads ends the server too: a server thread left
    // running would end the whole test program.
    try {
      C.Connect();
      C.SetIsSecure(true);
      const std::string Ping = "ping\n";
      C.WriteBuffer(TBytes(Ping.begin(), Ping.end()), 0, int32_t(Ping.size()));
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
      EndServer(Server);
      return;
    }
    TScErrorCode Code = seSuccess;
    std::string Got;
    TBytes In(64, 0);
    for (int Tries = 0; Tries < 50 && Code == seSuccess; ++Tries) {
      try {
        const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
        if (N > 0) Got.append(In.begin(), In.begin() + N);
        if (N <= 0 && Got == "bye\n") break;
      } catch (const EScError& E) {
        Code = E.ErrorCode;
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        break;
      }
    }
    EXPECT_EQ(Code, Trailing ? seDataSentAfterShutdown : seSuccess) << Got;
    try {
      C.Disconnect();
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
    EndServer(Server);
  }
}

// How the server's side ends after its data decides what the reader sees:
// a reset and a record cut short are failures the reader must be able to
// tell from the end of the data; a plain end of the transport between
// records, without close_notify, is the end of the data in both read modes.
TEST_F(SSLClientTest, ResetAndTornRecordAreToldFromAnEnd) {
  enum TEnd { Reset, TornRecord, EndWithoutCloseNotify };
  struct TCase {
    const char* Name;
    TEnd End;
    const char* Background;
    const char* Synchronous;
  } Cases[] = {
      {"reset", Reset, "socket error", "socket error"},
      {"half a record", TornRecord, "code 95", "code 95"},
      {"end without close_notify", EndWithoutCloseNotify, "end", "end"},
  };
  for (const TCase& Case : Cases) {
    for (const bool Background : {true, false}) {
      SCOPED_TRACE(std::string(Case.Name) + (Background ? ", background" : ", synchronous"));
      const TEnd End = Case.End;
      std::thread Server = ServeOnce([End](TSecureController& S, int Fd) {
        const std::string Data = "data\n";
        S.Send(reinterpret_cast<const uint8_t*>(Data.data()), int32_t(Data.size()));
        ReceiveLine(S);  // the client has read the data
        if (End == Reset) {
          const linger Abort{1, 0};
          setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
          return;  // closing now resets the connection
        }
        if (End == TornRecord) {
          const uint8_t Half[] = {23, 3, 3, 0, 40, 1, 2, 3, 4};
          send(Fd, Half, sizeof Half, MSG_NOSIGNAL);
        }
        shutdown(Fd, SHUT_WR);
        uint8_t Byte;
        recv(Fd, &Byte, 1, 0);  // until the client hangs up
      });
      TScSSLClient C;
      Prepare(C);
      C.SetProtocols({spTls13});
      C.SetAsyncReceive(Background);
      C.SecurityOptions().ServerName = "localhost";
      std::string Got, Outcome;
      try {
        C.Connect();
        C.SetIsSecure(true);
        TBytes In(64, 0);
        while (Got.find('\n') == std::string::npos) {
          const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
          if (N > 0) Got.append(In.begin(), In.begin() + N);
          else if (N == 0 && !C.WaitForData(100) && !C.GetConnected()) break;
        }
        const std::string Ack = "ack\n";
        C.WriteBuffer(TBytes(Ack.begin(), Ack.end()), 0, int32_t(Ack.size()));
        Outcome = "end";
        for (int Tries = 0; Tries < 100; ++Tries) {
          const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
          if (N > 0) Got.append(In.begin(), In.begin() + N);
          if (N <= 0 && !C.GetConnected()) break;
          if (N <= 0) C.WaitForData(100);
        }
      } catch (const EScError& E) {
        Outcome = "code " + std::to_string(int(E.ErrorCode));
      } catch (const SocketException&) {
        Outcome = "socket error";
      } catch (const std::exception& E) {
        Outcome = E.what();
      }
      EXPECT_EQ(Got, "data\n");
      EXPECT_EQ(Outcome, Background ? Case.Background : Case.Synchronous);
      EndSession(C, Server);
    }
  }
}

// The read time-out is an idle time-out in both read modes: it runs from
// the last bytes that arrived, not from the start of the read. The server
// sends one record of 1500 bytes a byte at a time, over about twice the
// client's one-second time-out.
TEST_F(SSLClientTest, ReadTimeOutRestartsWhenBytesArrive) {
  for (const bool Background : {true, false}) {
    SCOPED_TRACE(Background ? "background" : "synchronous");
    const std::string Record(1500, 'x');
    std::thread Server = ServeOnce([&Record](TSecureController& S, int Fd) {
      TBytes Held;
      S.OnSend = [&](const uint8_t* B, int32_t N) { Held.insert(Held.end(), B, B + N); };
      S.Send(reinterpret_cast<const uint8_t*>(Record.data()), int32_t(Record.size()));
      const int NoDelay = 1;
      setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &NoDelay, sizeof NoDelay);
      for (const uint8_t Byte : Held) {
        if (send(Fd, &Byte, 1, MSG_NOSIGNAL) != 1) return;
        usleep(1300);
      }
      uint8_t Byte;
      recv(Fd, &Byte, 1, 0);  // until the client hangs up
    });
    TScSSLClient C;
    Prepare(C);
    C.SetTimeout(1);
    C.SetProtocols({spTls13});
    C.SetAsyncReceive(Background);
    C.SecurityOptions().ServerName = "localhost";
    std::string Got, Outcome = "read";
    try {
      C.Connect();
      C.SetIsSecure(true);
      TBytes In(2048, 0);
      while (Got.size() < Record.size()) {
        const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
        if (N <= 0) break;
        Got.append(In.begin(), In.begin() + N);
      }
    } catch (const std::exception& E) {
      Outcome = E.what();
    }
    EXPECT_EQ(Outcome, "read");
    EXPECT_EQ(Got.size(), Record.size());
    EXPECT_TRUE(Got == Record.substr(0, Got.size())) << "bytes other than the record's";
    EndSession(C, Server);
  }
}

// A time-out of 0 or below is no limit in both read modes: a read waits
// for data that come later than any short time-out would allow.
TEST_F(SSLClientTest, NoTimeOutWaitsForLateData) {
  for (const int32_t Seconds : {0, -1}) {
    for (const bool Background : {true, false}) {
      SCOPED_TRACE(std::to_string(Seconds) + (Background ? " s, background" : " s, synchronous"));
      std::thread Server = ServeOnce([](TSecureController& S, int Fd) {
        usleep(1200 * 1000);
        const std::string Late = "late\n";
        S.Send(reinterpret_cast<const uint8_t*>(Late.data()), int32_t(Late.size()));
        uint8_t Byte;
        recv(Fd, &Byte, 1, 0);  // until the client hangs up
      });
      TScSSLClient C;
      Prepare(C);
      C.SetTimeout(Seconds);
      C.SetProtocols({spTls13});
      C.SetAsyncReceive(Background);
      C.SecurityOptions().ServerName = "localhost";
      std::string Got, Outcome = "read";
      try {
        C.Connect();
        C.SetIsSecure(true);
        TBytes In(64, 0);
        const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
        if (N > 0) Got.assign(In.begin(), In.begin() + N);
      } catch (const std::exception& E) {
        Outcome = E.what();
      }
      EXPECT_EQ(Outcome, "read");
      EXPECT_EQ(Got, "late\n");
      EndSession(C, Server);
    }
  }
}

// A read deadline bounds the whole read over TLS in both read modes, also
// when the peer sends one record a byte at a time and so never lets the
// idle time-out run out: the server dribbles 1500 bytes over about 4.5 s,
// the client waits 1 s at most for a byte and 1.5 s for the read. The
// session outlives the deadline: with the deadline lifted, reading on gets
// the whole record, the part that came before the time-out included.
TEST_F(SSLClientTest, ReadDeadlineHoldsAgainstAByteByByteRecord) {
  for (const bool Background : {true, false}) {
    SCOPED_TRACE(Background ? "background" : "synchronous");
    std::atomic<bool> Stop{false};
    std::thread Server = ServeOnce([&Stop](TSecureController& S, int Fd) {
      TBytes Held;
      S.OnSend = [&](const uint8_t* B, int32_t N) { Held.insert(Held.end(), B, B + N); };
      const std::string Record(1500, 'x');
      S.Send(reinterpret_cast<const uint8_t*>(Record.data()), int32_t(Record.size()));
      const int NoDelay = 1;
      setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &NoDelay, sizeof NoDelay);
      for (const uint8_t Byte : Held) {
        if (Stop || send(Fd, &Byte, 1, MSG_NOSIGNAL) != 1) return;
        usleep(3000);
      }
    });
    TScSecureConnectionParameters P;
    P.HostName = "127.0.0.1";
    P.Port = Port_;
    P.IsSecure = true;
    P.Timeout = 1;
    P.AsyncReceive = Background;
    P.SSLOptions()->Protocols = {spTls13};
    P.SSLOptions()->TrustServerCertificate = true;
    TScConnectionRef C(TScSecureConnection::Create());
    std::string Outcome = "read", After = "read", Got;
    double Seconds = 0;
    try {
      C->InitConnection(P);
      C->Connect();
      C->SetIsSecure(true);
      const auto Start = std::chrono::steady_clock::now();
      C->SetReadDeadline(Start + std::chrono::milliseconds(1500));
      TBytes In(2048, 0);
      try {
        for (int32_t N; (N = C->ReadNoWait(&In, 0, int32_t(In.size()))) > 0;)
          Got.append(In.begin(), In.begin() + N);
      } catch (const std::exception& E) {
        Outcome = E.what();
      }
      Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      C->SetReadDeadline(std::chrono::steady_clock::time_point::max());
      try {
        while (Got.size() < 1500) {
          const int32_t N = C->ReadNoWait(&In, 0, int32_t(In.size()));
          if (N <= 0) break;
          Got.append(In.begin(), In.begin() + N);
        }
      } catch (const std::exception& E) {
        After = E.what();
      }
    } catch (const std::exception& E) {
      Outcome = std::string("set-up: ") + E.what();
    }
    EXPECT_EQ(Outcome, "Connection timeout expired");
    EXPECT_LT(Seconds, 2.5);
    EXPECT_EQ(After, "read");
    EXPECT_EQ(Got, std::string(1500, 'x'));
    Stop = true;
    C->Disconnect();
    EndServer(Server);
  }
}

// A read deadline set before the handshake bounds the handshake too: the
// server sends its handshake a byte every 3 ms (several seconds in all,
// never idle for the 1 s time-out), and switching TLS on fails with the
// time-out once the 1.5 s deadline passes, in both read modes.
TEST_F(SSLClientTest, ReadDeadlineBoundsAByteByByteHandshake) {
  for (const bool Background : {true, false}) {
    SCOPED_TRACE(Background ? "background" : "synchronous");
    std::atomic<bool> Stop{false};
    std::thread Server = ServeOnce([](TSecureController&, int) {}, {spTls13},
                                   [&Stop](TSecureController& S) {
                                     auto Plain = S.OnSend;
                                     S.OnSend = [&Stop, Plain](const uint8_t* B, int32_t N) {
                                       for (int32_t I = 0; I < N; ++I) {
                                         if (Stop) throw EScError(seConnectionClosed);
                                         Plain(B + I, 1);
                                         usleep(3000);
                                       }
                                     };
                                   });
    TScSecureConnectionParameters P;
    P.HostName = "127.0.0.1";
    P.Port = Port_;
    P.IsSecure = true;
    P.Timeout = 1;
    P.AsyncReceive = Background;
    P.SSLOptions()->Protocols = {spTls13};
    P.SSLOptions()->TrustServerCertificate = true;
    TScConnectionRef C(TScSecureConnection::Create());
    std::string Outcome = "secure";
    double Seconds = 0;
    try {
      C->InitConnection(P);
      C->Connect();
      const auto Start = std::chrono::steady_clock::now();
      C->SetReadDeadline(Start + std::chrono::milliseconds(1500));
      try {
        C->SetIsSecure(true);
      } catch (const std::exception& E) {
        Outcome = E.what();
      }
      Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    } catch (const std::exception& E) {
      Outcome = std::string("set-up: ") + E.what();
    }
    EXPECT_EQ(Outcome, "Connection timeout expired");
    EXPECT_LT(Seconds, 2.5);
    Stop = true;
    C->Disconnect();
    EndServer(Server);
  }
}

// A read deadline set by another thread while a read waits ends that read,
// also when nothing else bounds it (no time-out, no earlier deadline): the
// waiting reader wakes and fails with the deadline's error. Over TLS in both
// read modes and over plain TCP; the server sends nothing and waits. A
// deadline already passed (a caller giving up at once) ends the read too.
TEST_F(SSLClientTest, ReadDeadlineSetMeanwhileWakesAWaitingRead) {
  struct TCase { bool Secure; bool Background; int Milliseconds; const char* Name; };
  const TCase Cases[] = {{true, true, 200, "TLS, background"},
                         {true, false, 200, "TLS, synchronous"},
                         {false, false, 200, "plain"},
                         {true, true, -1, "TLS, background, passed"},
                         {true, false, -1, "TLS, synchronous, passed"},
                         {false, false, -1, "plain, passed"}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::thread Server;
    if (Case.Secure) {
      Server = ServeOnce([](TSecureController&, int Fd) {
        uint8_t Byte;
        recv(Fd, &Byte, 1, 0);  // until the client hangs up
      });
    } else {
      Listener_ = ListenLoopback(Port_);
      ASSERT_GE(Listener_, 0);
      Server = std::thread([this] {
        const int Fd = accept(Listener_, nullptr, nullptr);
        if (Fd < 0) return;
        timeval Limit{10, 0};
        setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
        uint8_t Byte;
        recv(Fd, &Byte, 1, 0);
        close(Fd);
      });
    }
    TScSecureConnectionParameters P;
    P.HostName = "127.0.0.1";
    P.Port = Port_;
    P.IsSecure = Case.Secure;
    P.Timeout = 0;  // no time-out: only the deadline can end the read
    P.AsyncReceive = Case.Background;
    P.SSLOptions()->Protocols = {spTls13};
    P.SSLOptions()->TrustServerCertificate = true;
    TScConnectionRef C(TScSecureConnection::Create());
    std::atomic<bool> Done{false};
    std::string Outcome = "read";
    std::thread Reader;
    try {
      C->InitConnection(P);
      C->Connect();
      if (Case.Secure) C->SetIsSecure(true);
      Reader = std::thread([&] {
        TBytes In(64, 0);
        try {
          C->ReadNoWait(&In, 0, int32_t(In.size()));
        } catch (const std::exception& E) {
          Outcome = E.what();
        }
        Done = true;
      });
      usleep(300 * 1000);  // the read is waiting by now
      C->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(Case.Milliseconds));
    } catch (const std::exception& E) {
      Outcome = std::string("set-up: ") + E.what();
    }
    // The bound of the test itself: a read still waiting after 3 s is
    // ended by closing the connection.
    for (int I = 0; I < 300 && !Done && Reader.joinable(); ++I) usleep(10 * 1000);
    const bool WokeInTime = Done;
    C->Disconnect();
    if (Reader.joinable()) Reader.join();
    EXPECT_TRUE(WokeInTime);
    EXPECT_EQ(Outcome, "Connection timeout expired");
    EndServer(Server);
  }
}

// A deadline set from another thread while handshakes fail: each failure
// frees its session, which the thread setting the deadline may be reaching
// at that moment. The setter must find the session whole or none at all
// (a race the thread sanitizer build reports); every handshake still fails,
// leaving no session behind.
TEST_F(SSLClientTest, ReadDeadlineSetWhileAHandshakeFails) {
  std::thread Server = ServeHangingUp();
  ASSERT_GE(Listener_, 0);
  int Failed = 0;
  constexpr int Rounds = 100;
  for (int Round = 0; Round < Rounds; ++Round) {
    TSecureSocket S(nullptr, std::string(), "127.0.0.1", Port_, ivIPv4, false);
    TTLSHelloExtensions Hello, ServerHello;
    TScSecurityOptions O;
    ClientOptions(O, Hello, ServerHello, {spTls12, spTls13},
                  {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
    S.SetOptions(O);
    S.SetIsSecure(true);  // not connected yet: the handshake runs in Connect
    std::atomic<bool> Ended{false};
    std::thread Setter = SetReadDeadlinesUntil(S, Ended);
    try {
      S.Connect();
    } catch (const std::exception&) {
      ++Failed;  // the peer's hang-up, met by the hello or by the read
    }
    Ended = true;
    Setter.join();
    EXPECT_EQ(S.Controller(), nullptr);
  }
  EXPECT_EQ(Failed, Rounds);
  EndHangingUp(Server);
}

// A web connection reconnecting while another thread sets its read
// deadline: every reconnect drops the TLS client's socket for a new one,
// which the setter may be reaching at that moment (a use after free the
// thread sanitizer build reports). The server hangs up before the hello, so
// every handshake fails and every round reconnects.
TEST_F(SSLClientTest, ReadDeadlineSetWhileAWebConnectionReconnects) {
  std::thread Server = ServeHangingUp();
  ASSERT_GE(Listener_, 0);
  TScSecureConnectionParameters P;
  P.HostName = "127.0.0.1";
  P.Port = Port_;
  P.IsSecure = true;
  P.Timeout = 5;
  P.AsyncReceive = false;
  P.SSLOptions()->Protocols = {spTls12, spTls13};
  P.SSLOptions()->TrustServerCertificate = true;
  TScConnectionRef C(TScSecureConnection::Create());
  C->InitConnection(P);
  std::atomic<bool> Ended{false};
  std::thread Setter = SetReadDeadlinesUntil(*C.Get(), Ended);
  int Failed = 0;
  constexpr int Rounds = 100;
  for (int Round = 0; Round < Rounds; ++Round) {
    try {
      C->Connect();
      C->SetIsSecure(true);
    } catch (const std::exception&) {
      ++Failed;  // the peer's hang-up, met by the hello or by the read
    }
  }
  Ended = true;
  Setter.join();
  EXPECT_EQ(Failed, Rounds);
  EndHangingUp(Server);
}

// Two threads reading one connection in the background mode: a read that
// returns 0 says the data ended, so neither may get 0 while the server is
// still sending. The server sends 200 records of 100 bytes with short
// pauses; together the readers get every byte.
TEST_F(SSLClientTest, TwoBackgroundReadersSeeNoEndBeforeTheEnd) {
  constexpr int Records = 200, Size = 100;
  std::thread Server = ServeOnce([](TSecureController& S, int Fd) {
    const std::string Piece(Size, 'r');
    for (int I = 0; I < Records; ++I) {
      S.Send(reinterpret_cast<const uint8_t*>(Piece.data()), Size);
      usleep(2000);
    }
    uint8_t Byte;
    recv(Fd, &Byte, 1, 0);  // until the client hangs up
  });
  TScSSLClient C;
  Prepare(C);
  C.SetTimeout(2);
  C.SetProtocols({spTls13});
  C.SetAsyncReceive(true);
  C.SecurityOptions().ServerName = "localhost";
  C.Connect();
  C.SetIsSecure(true);
  std::atomic<int> Total{0}, Ends{0}, Failures{0};
  auto Reader = [&] {
    TBytes In(64, 0);
    while (Total < Records * Size) {
      try {
        const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
        if (N <= 0) {
          if (Total < Records * Size) ++Ends;
          return;
        }
        Total += N;
      } catch (const std::exception&) {
        // Once the other reader took the last bytes, this one's wait runs out.
        if (Total < Records * Size) ++Failures;
        return;
      }
    }
  };
  std::thread First(Reader), Second(Reader);
  First.join();
  Second.join();
  EXPECT_EQ(Ends, 0) << "a reader was told the data ended while the server still sent";
  EXPECT_EQ(Failures, 0);
  EXPECT_EQ(Total, Records * Size);
  C.Disconnect();
  EndServer(Server);
}

// A record that arrived whole is the reader's, whatever ends the
// connection right behind it: the server sends "data\n" and the first
// bytes of a second record in one piece, then resets the connection or
// falls silent past the read time-out. Each read mode gives the line first
// and the failure on a later read, also to a read that asks for more than
// came (ReadBuffer gathers pieces: the failure meets it after the first).
TEST_F(SSLClientTest, DataBeforeAResetOrTimeOutIsReadFirst) {
  enum TEnd { Reset, Silence };
  const struct TCase {
    const char* Name;
    TEnd End;
    size_t Torn;  // bytes of the second record sent
    const char* Outcome;
  } Cases[] = {
      {"reset behind 3 bytes", Reset, 3, "socket error"},
      {"reset behind 10 bytes", Reset, 10, "socket error"},
      {"silence behind 10 bytes", Silence, 10, "time-out"},
  };
  for (const TScSSLProtocol Version : {spTls12, spTls13}) {
    for (const TCase& Case : Cases) {
      for (const bool Background : {true, false}) {
        for (const bool Gathering : {false, true}) {
          SCOPED_TRACE(std::string(Case.Name) + (Version == spTls12 ? ", TLS 1.2" : ", TLS 1.3") +
                       (Background ? ", background" : ", synchronous") +
                       (Gathering ? ", ReadBuffer" : ", ReadNoWait"));
          const TEnd End = Case.End;
          const size_t Torn = Case.Torn;
          std::thread Server = ServeOnce(
              [End, Torn](TSecureController& S, int Fd) {
                TBytes Held;
                auto Direct = S.OnSend;
                S.OnSend = [&](const uint8_t* B, int32_t N) { Held.insert(Held.end(), B, B + N); };
                const std::string First = "data\n", Second = "more\n";
                S.Send(reinterpret_cast<const uint8_t*>(First.data()), int32_t(First.size()));
                const size_t Whole = Held.size();
                S.Send(reinterpret_cast<const uint8_t*>(Second.data()), int32_t(Second.size()));
                Held.resize(Whole + Torn);
                // Sent at once, not held back behind an unanswered segment,
                // where the reset would discard it.
                const int NoDelay = 1;
                setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &NoDelay, sizeof NoDelay);
                Direct(Held.data(), int32_t(Held.size()));
                if (End == Reset) {
                  const linger Abort{1, 0};
                  setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
                  return;  // closing now resets the connection
                }
                uint8_t Byte;
                recv(Fd, &Byte, 1, 0);  // until the client hangs up
              },
              {Version});
          TScSSLClient C;
          Prepare(C);
          C.SetTimeout(1);
          C.SetProtocols({Version});
          C.SetAsyncReceive(Background);
          C.SecurityOptions().ServerName = "localhost";
          std::string Got, Outcome = "end";
          try {
            C.Connect();
            C.SetIsSecure(true);
            TBytes In(64, 0);
            for (int Tries = 0; Tries < 100; ++Tries) {
              const int32_t N = Gathering ? C.ReadBuffer(In, 0, int32_t(In.size()))
                                          : C.ReadNoWait(In, 0, int32_t(In.size()));
              if (N > 0) Got.append(In.begin(), In.begin() + N);
              if (N <= 0 && !C.GetConnected()) break;
            }
          } catch (const SocketException& E) {
            Outcome = E.ErrorCode == 503 ? "time-out" : "socket error";
          } catch (const std::exception& E) {
            Outcome = E.what();
          }
          EXPECT_EQ(Got, "data\n");
          EXPECT_EQ(Outcome, Case.Outcome);
          EndSession(C, Server);
        }
      }
    }
  }
}

// The peer's close_notify ends its data cleanly, also when the peer resets
// the connection right behind it (a server closing with a request unread):
// this side's answering close_notify then cannot be sent, which is no
// failure of the reader. The client reads only once the server has reset.
TEST_F(SSLClientTest, CloseNotifyThenResetIsACleanEnd) {
  for (const TScSSLProtocol Version : {spTls12, spTls13}) {
    for (const bool Background : {true, false}) {
      SCOPED_TRACE(std::string(Version == spTls12 ? "TLS 1.2" : "TLS 1.3") +
                   (Background ? ", background" : ", synchronous"));
      std::thread Server = ServeOnce(
          [](TSecureController& S, int Fd) {
            TBytes Held;
            auto Direct = S.OnSend;
            S.OnSend = [&](const uint8_t* B, int32_t N) { Held.insert(Held.end(), B, B + N); };
            const std::string Data = "data\n";
            S.Send(reinterpret_cast<const uint8_t*>(Data.data()), int32_t(Data.size()));
            S.Shutdown();
            const int NoDelay = 1;
            setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &NoDelay, sizeof NoDelay);
            Direct(Held.data(), int32_t(Held.size()));
            const linger Abort{1, 0};
            setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
            // closing now resets the connection
          },
          {Version});
      TScSSLClient C;
      Prepare(C);
      C.SetProtocols({Version});
      C.SetAsyncReceive(Background);
      C.SecurityOptions().ServerName = "localhost";
      std::string Got, Outcome = "end";
      try {
        C.Connect();
        C.SetIsSecure(true);
        Server.join();
        TBytes In(64, 0);
        for (int Tries = 0; Tries < 100; ++Tries) {
          const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
          if (N > 0) Got.append(In.begin(), In.begin() + N);
          if (N <= 0 && !C.GetConnected()) break;
          if (N <= 0) C.WaitForData(100);
        }
        // Reads after the end keep answering it.
        if (C.ReadBuffer(In, 0, int32_t(In.size())) != 0) Outcome = "more data";
      } catch (const SocketException&) {
        Outcome = "socket error";
      } catch (const std::exception& E) {
        Outcome = E.what();
      }
      EXPECT_EQ(Got, "data\n");
      EXPECT_EQ(Outcome, "end");
      EndSession(C, Server);
    }
  }
}

// The handshake ends at the server's Finished. The TLS 1.2 server sends its
// Finished, any whole records and the first bytes of one more in a single
// piece, and the rest of that record only once the client has written a
// line: the bytes behind the Finished wait for the first read, the
// handshake does not wait for the rest of them (which would come only
// after the client's time-out, too late).
TEST_F(SSLClientTest, HandshakeEndsAtTheFinishedWhateverFollowsIt) {
  // The server's sends are held until it reads next, so that its last
  // flight goes out together with what the test adds behind it.
  struct THeldSends {
    TBytes Bytes;
    std::function<void(const uint8_t*, int32_t)> Direct;
    void Flush() {
      if (!Bytes.empty()) Direct(Bytes.data(), int32_t(Bytes.size()));
      Bytes.clear();
    }
  };
  const struct TCase {
    const char* Name;
    const char* Whole;  // whole records right behind the Finished
    size_t Torn;        // bytes of the record behind them sent with it
  } Cases[] = {
      {"3 bytes of a record", "", 3},
      {"a whole record and 10 bytes of another", "data\n", 10},
  };
  for (const TCase& Case : Cases) {
    for (const bool Background : {true, false}) {
      SCOPED_TRACE(std::string(Case.Name) + (Background ? ", background" : ", synchronous"));
      auto Held = std::make_shared<THeldSends>();
      const std::string Whole = Case.Whole;
      const size_t Torn = Case.Torn;
      std::thread Server = ServeOnce(
          [Held, Whole, Torn](TSecureController& S, int Fd) {
            // Held: the ChangeCipherSpec and the Finished.
            if (!Whole.empty()) S.Send(reinterpret_cast<const uint8_t*>(Whole.data()), int32_t(Whole.size()));
            const size_t Before = Held->Bytes.size();
            const std::string Last = "more\n";
            S.Send(reinterpret_cast<const uint8_t*>(Last.data()), int32_t(Last.size()));
            const TBytes Rest(Held->Bytes.begin() + ptrdiff_t(Before + Torn), Held->Bytes.end());
            Held->Bytes.resize(Before + Torn);
            const int NoDelay = 1;
            setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &NoDelay, sizeof NoDelay);
            Held->Flush();
            if (ReceiveLine(S) != "go\n") return;
            Held->Direct(Rest.data(), int32_t(Rest.size()));
            uint8_t Byte;
            recv(Fd, &Byte, 1, 0);  // until the client hangs up
          },
          {spTls12},
          [Held](TSecureController& S) {
            Held->Direct = S.OnSend;
            S.OnSend = [Held](const uint8_t* B, int32_t N) {
              Held->Bytes.insert(Held->Bytes.end(), B, B + N);
            };
            auto Receive = S.OnReceive;
            S.OnReceive = [Held, Receive](uint8_t* B, int32_t N) {
              Held->Flush();
              return Receive(B, N);
            };
          });
      TScSSLClient C;
      Prepare(C);
      C.SetTimeout(1);
      C.SetProtocols({spTls12});
      C.SetAsyncReceive(Background);
      C.SecurityOptions().ServerName = "localhost";
      std::string Got, Outcome = "read";
      try {
        C.Connect();
        C.SetIsSecure(true);
        const std::string Go = "go\n";
        C.WriteBuffer(TBytes(Go.begin(), Go.end()), 0, int32_t(Go.size()));
        TBytes In(64, 0);
        // Each read waits 1 s at most: a few cover the server's answer.
        for (int Tries = 0; Tries < 5 && Got.find("more\n") == std::string::npos; ++Tries) {
          const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
          if (N > 0) Got.append(In.begin(), In.begin() + N);
          if (N <= 0 && !C.GetConnected()) break;
        }
      } catch (const std::exception& E) {
        Outcome = E.what();
      }
      EXPECT_EQ(Outcome, "read");
      EXPECT_EQ(Got, Whole + "more\n");
      EndSession(C, Server);
    }
  }
}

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

// A data event that ends the session runs on the receiving thread, which
// then returns into the record processing it came from: a client freed by
// another thread meanwhile waits for that thread to leave the event, and
// the session stays until the thread is done with it (the thread was let
// go before, and went on in a freed session).
TEST_F(SSLClientTest, FreeingWaitsForTheDataEventThatEndedTheSession) {
  StartServer("-tls1_3");
  auto C = std::make_unique<TScSSLClient>();
  Prepare(*C);
  C->SetProtocols({spTls13});
  C->SecurityOptions().ServerName = "localhost";
  C->SetEventsCallMode(ecDirectly);
  std::atomic<bool> Entered{false}, Ended{false}, Left{false};
  TScSSLClient* Client = C.get();
  C->SetOnAsyncReceive([&](TScSSLClient*) {
    if (Entered.exchange(true)) return;
    Client->Disconnect();
    Ended = true;
    usleep(300 * 1000);  // the test frees the client meanwhile
    Left = true;
  });
  C->Connect();
  C->SetIsSecure(true);
  // Lines in one piece come back as several records, so that the processing
  // has more to do once the event returns.
  std::string Lines;
  for (int I = 0; I < 20; ++I) Lines += "line " + std::to_string(I) + "\n";
  C->WriteBuffer(TBytes(Lines.begin(), Lines.end()), 0, int32_t(Lines.size()));
  for (int Wait = 0; Wait < 1000 && !Ended; ++Wait) usleep(10000);
  ASSERT_TRUE(Ended.load());
  C.reset();
  EXPECT_TRUE(Left.load()) << "the client was freed while its data event still ran";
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

// A server certificate whose CA revoked it, with a distribution point that
// names the CA's revocation list as a file, which the client does not read
// on a certificate's word: it finds the list in its storage and refuses
// the handshake with certificate_revoked, unless revocation checks are
// switched off.
TEST_F(SSLClientTest, RevokedServerCertificateIsRefused) {
  testtools::TTempDir Ca("axtlscrl");
  const std::string D = Ca.Path().string();
  std::ofstream(D + "/ca.cnf") << "[ca]\ndefault_ca = CA_default\n[CA_default]\ndir = .\n"
                                  "database = index.txt\nnew_certs_dir = .\nserial = serial\n"
                                  "default_md = sha256\ndefault_crl_days = 2\npolicy = any\n"
                                  "[any]\ncommonName = supplied\n";
  std::ofstream(D + "/leaf.ext") << "subjectAltName=DNS:localhost\ncrlDistributionPoints=URI:file://"
                                 << D << "/ca.crl\n";
  const std::string CA = " -config ca.cnf -cert ca.crt -keyfile ca.key";
  ASSERT_TRUE(RunCommand("(cd " + D + " && touch index.txt && echo 01 > serial"
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt"
                         " -subj /CN=Revoking-CA -days 2 -addext basicConstraints=critical,CA:TRUE"
                         " -addext keyUsage=keyCertSign,cRLSign"
                         " && openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr"
                         " -subj /CN=localhost && openssl ca -batch" + CA +
                         " -in leaf.csr -out leaf.crt -extfile leaf.ext -days 2"
                         " && openssl ca" + CA + " -revoke leaf.crt && openssl ca" + CA +
                         " -gencrl -out ca.crl) >/dev/null 2>&1")
                  .Ok());
  auto Root = LoadCertificate(D, "ca", false);
  TScMemoryStorage Storage;
  auto Kept = std::make_unique<TScCRL>();
  Kept->ImportFromFile(D + "/ca.crl");
  Kept->SetName("ca");
  Storage.CRLs()->Add(Kept);
  for (bool CheckRevocation : {true, false}) {
    Server_ = StartOpenSSLServer("-cert " + D + "/leaf.crt -key " + D + "/leaf.key -rev -naccept 1 -msg",
                                 Port_);
    ASSERT_TRUE(Server_);
    TScSSLClient C;
    Prepare(C);
    C.SetCACertificate(Root.get());
    C.SetStorage(&Storage);
    C.SetAsyncReceive(false);
    C.SecurityOptions().ServerName = "localhost";
    C.SecurityOptions().DisableCRLValidation = !CheckRevocation;
    C.Connect();
    EXPECT_EQ(asn1test::CodeOf([&] { C.SetIsSecure(true); }),
              CheckRevocation ? seCertificateIsRevoked : seSuccess);
    C.Disconnect();
    // The server is told why (s_server -msg names each alert it receives).
    // It ends by itself after its one connection: its output is read up to
    // the alert (or its end) before it is asked to end, which could come
    // before it had read the alert.
    if (CheckRevocation) Server_->WaitFor("certificate_revoked");
    const std::string Seen = Server_->ReadAll();
    EXPECT_EQ(Seen.find("certificate_revoked") != std::string::npos, CheckRevocation) << Seen;
    EXPECT_EQ(Seen.find("bad_certificate"), std::string::npos) << Seen;
  }
}

// Certificates from a storage: the CA by name, the client's own chosen by
// the authorities the server names.
TEST_F(SSLClientTest, StorageCertificatesTrustAndIdentify) {
  TScSSLClient Bare;
  Bare.SetHostName("127.0.0.1");
  Bare.SetPort(1);
  Bare.SetCertName("me");
  EXPECT_EQ(asn1test::CodeOf([&] { Bare.Connect(); }), seStorageNoSet);
  EXPECT_EQ(Bare.Socket(), nullptr);

  ASSERT_TRUE(MakeCertificate(Dir(), "p256"));
  TScMemoryStorage Storage;
  auto Add = [&](const char* Kind, const char* Name, bool WithKey) {
    std::unique_ptr<TScCertificate> C = LoadCertificate(Dir(), Kind, false);
    C->SetName(Name);
    Storage.Certificates()->Add(C);
    if (WithKey)
      Storage.Certificates()->FindCertificate(Name)->GetKey()->ImportFromFile(Dir() + "/" + Kind +
                                                                           ".key");
  };
  Add("ca", "root", false);
  Add("p256", "me", true);
  for (TScSSLProtocol P : {spTls12, spTls13}) {
    StartServer(std::string(P == spTls13 ? "-tls1_3" : "-tls1_2") + " -Verify 1 -CAfile " + Dir() +
                "/ca.crt");
    TScSSLClient C;
    C.SetHostName("127.0.0.1");
    C.SetPort(Port_);
    C.SetTimeout(10);
    C.SetAsyncReceive(false);
    C.SetProtocols({P});
    C.SetStorage(&Storage);
    C.SetCACertName("root");
    C.SecurityOptions().ServerName = "localhost";
    C.Connect();
    C.SetIsSecure(true);
    const std::string Line = "mine\n";
    C.WriteBuffer(TBytes(Line.begin(), Line.end()), 0, int32_t(Line.size()));
    TBytes In(5, 0);
    EXPECT_EQ(C.ReadBuffer(In, 0, 5), 5);
    EXPECT_EQ(std::string(In.begin(), In.end()), "enim\n");
    C.Disconnect();
    EXPECT_TRUE(Server_->ReadAll().find("CN = localhost") != std::string::npos ||
                Server_->Output.find("CN=localhost") != std::string::npos)
        << Server_->Output;
  }
}

// One line written and read back reversed over a secure client.
static bool EchoesReversed(TScSSLClient& C) {
  const std::string Line = "mine\n";
  C.WriteBuffer(TBytes(Line.begin(), Line.end()), 0, int32_t(Line.size()));
  TBytes In(5, 0);
  return C.ReadBuffer(In, 0, 5) == 5 && std::string(In.begin(), In.end()) == "enim\n";
}

// A client of Storage for the reversing server on Port, trusting the CA
// named "root", over TLS 1.2 or 1.3 by Round.
static void PrepareByNames(TScSSLClient& C, int Port, TScStorage& Storage, int Round) {
  C.SetHostName("127.0.0.1");
  C.SetPort(Port);
  C.SetTimeout(10);
  C.SetAsyncReceive(false);
  C.SetProtocols({Round % 2 ? spTls13 : spTls12});
  C.SetStorage(&Storage);
  C.SetCACertName("root");
  C.SecurityOptions().ServerName = "localhost";
}

// The certificates of the test root as the storage's "root" (public only)
// and, when Mine, the p256 certificate with its private key as "me".
static void AddNamedCertificates(TScStorage& Storage, const std::string& Certs, bool Mine) {
  std::unique_ptr<TScCertificate> Root = LoadCertificate(Certs, "ca", false);
  Root->SetName("root");
  Storage.Certificates()->Add(Root);
  if (!Mine) return;
  std::unique_ptr<TScCertificate> Own = LoadCertificate(Certs, "p256", true);
  Own->SetName("me");
  Storage.Certificates()->Add(Own);
}

// The key_exchange bytes of the first key share other than GREASE in the
// ClientHello that opens Bytes (the first records a client sent); empty
// when there is none or the bytes end early.
static TBytes FirstKeyShareOfClientHello(const TBytes& Bytes) {
  size_t At = 5 + 4 + 2 + 32;  // record header, handshake header, version, random
  auto U8 = [&](size_t I) { return I < Bytes.size() ? size_t(Bytes[I]) : size_t(0); };
  auto U16 = [&](size_t I) { return U8(I) << 8 | U8(I + 1); };
  At += 1 + U8(At);   // session id
  At += 2 + U16(At);  // cipher suites
  At += 1 + U8(At);   // compression methods
  const size_t End = std::min(Bytes.size(), At + 2 + U16(At));
  for (At += 2; At + 4 <= End; At += 4 + U16(At + 2)) {
    if (U16(At) != 51) continue;
    const size_t SharesEnd = std::min(End, At + 6 + U16(At + 4));
    for (size_t E = At + 6; E + 4 <= SharesEnd; E += 4 + U16(E + 2)) {
      const size_t Group = U16(E);
      if ((Group & 0x0F0F) == 0x0A0A && Group >> 8 == (Group & 0xFF)) continue;  // GREASE
      if (E + 4 + U16(E + 2) > SharesEnd) return {};
      return TBytes(Bytes.begin() + long(E + 4), Bytes.begin() + long(E + 4 + U16(E + 2)));
    }
  }
  return {};
}

// One client makes TLS 1.3 connection after connection, each from a fresh
// handshake: the servers are openssl's, a plain one, one that asks for
// another group (a retry request) and one that answers every first hello
// with a retry request and a cookie. What a connection learnt (its key
// share, its GREASE draw, the retry's group, the cookie) is not offered on
// the next, and what the caller set stays. (The fault was a second hello
// with the first's key share, whose GREASE entry no longer matched the
// groups offered: openssl refused it as "bad key share".)
TEST_F(SSLClientTest, OneClientMakesTls13ConnectionAfterConnection) {
  for (const char* Extra : {"", "-groups P-256", "-stateless"}) {
    SCOPED_TRACE(Extra);
    Server_ = StartOpenSSLServer("-cert " + Dir() + "/rsa.crt -key " + Dir() + "/rsa.key -rev -naccept 4 -tls1_3 " +
                                     Extra,
                                 Port_);
    ASSERT_TRUE(Server_);
    TScSSLClient C;
    Prepare(C);
    C.SetProtocols({spTls13});
    C.SetAsyncReceive(false);
    C.SecurityOptions().ServerName = "localhost";
    for (int Round = 0; Round < 4; ++Round) {
      try {
        C.Connect();
        C.SetIsSecure(true);
        EXPECT_TRUE(EchoesReversed(C)) << "round " << Round;
      } catch (const std::exception& E) {
        ADD_FAILURE() << "round " << Round << ": " << E.what() << "\n" << Server_->ReadAll();
      }
      C.Disconnect();
    }
    Server_.reset();
  }
}

// Each connection of one client offers a key share of its own: an
// ephemeral key is never used for two connections.
TEST_F(SSLClientTest, EveryConnectionOffersANewKeyShare) {
  TScSSLClient C;
  Prepare(C);
  C.SetProtocols({spTls13});
  C.SecurityOptions().ServerName = "localhost";
  std::vector<TBytes> Shares;
  for (int Round = 0; Round < 2; ++Round) {
    auto Heard = std::make_shared<TBytes>();
    std::thread Server = ServeOnce([](TSecureController& S, int) { ReceiveLine(S); }, {spTls13},
                                   [Heard](TSecureController& S) {
                                     auto Direct = S.OnReceive;
                                     S.OnReceive = [Direct, Heard](uint8_t* B, int32_t N) {
                                       const int32_t Got = Direct(B, N);
                                       if (Got > 0 && Heard->size() < 4096) Heard->insert(Heard->end(), B, B + Got);
                                       return Got;
                                     };
                                   });
    C.SetPort(Port_);
    try {
      C.Connect();
      C.SetIsSecure(true);
      const std::string Line = "bye\n";
      C.WriteBuffer(TBytes(Line.begin(), Line.end()), 0, int32_t(Line.size()));
    } catch (const std::exception& E) {
      ADD_FAILURE() << "round " << Round << ": " << E.what();
    }
    EndSession(C, Server);
    Shares.push_back(FirstKeyShareOfClientHello(*Heard));
    EXPECT_EQ(Shares.back().size(), 32u) << "round " << Round;  // an X25519 key
  }
  EXPECT_NE(Shares[0], Shares[1]);
}

// Connections over one extension list, as a caller of the controller may
// keep it: each first hello offers key pairs of its own, and its GREASE key
// share names the GREASE group of its groups list, which openssl checks.
// (The fault was a hello that offered the key pairs of the connection
// before, beside a GREASE share left from it that the groups no longer
// named: openssl refused it as "bad key share".)
TEST_F(SSLClientTest, ControllerOverOneExtensionListOffersFreshKeyShares) {
  Server_ = StartOpenSSLServer("-cert " + Dir() + "/rsa.crt -key " + Dir() + "/rsa.key -rev -naccept 4 -tls1_3",
                               Port_);
  ASSERT_TRUE(Server_);
  TTLSHelloExtensions Hello, ServerHello;
  std::vector<TBytes> Shares;
  for (int Round = 0; Round < 4; ++Round) {
    const int Fd = ConnectLoopback(Port_);
    ASSERT_GE(Fd, 0);
    TScSecurityOptions O;
    ClientOptions(O, Hello, ServerHello, TScSSLProtocols{spTls13}, {caAES_128_GCM_SHA256});
    O.CACertificate = CA_.get();
    TBytes Sent;
    {
      TSecureController Client(O);
      WireSocket(Client, Fd);
      auto Direct = Client.OnSend;
      Client.OnSend = [Direct, &Sent](const uint8_t* B, int32_t N) {
        if (Sent.size() < 4096) Sent.insert(Sent.end(), B, B + N);
        Direct(B, N);
      };
      try {
        Client.Negotiate();
        const std::string Line = "again\n";
        Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
        EXPECT_EQ(ReceiveLine(Client), "niaga\n") << "round " << Round;
        Client.Shutdown();
      } catch (const std::exception& E) {
        ADD_FAILURE() << "round " << Round << ": " << E.what() << "\n" << Server_->ReadAll();
      }
    }
    close(Fd);
    Shares.push_back(FirstKeyShareOfClientHello(Sent));
    EXPECT_EQ(Shares.back().size(), 32u) << "round " << Round;
  }
  for (size_t I = 1; I < Shares.size(); ++I) EXPECT_NE(Shares[I], Shares[I - 1]) << "round " << I;
}

// openssl s_server requiring a client certificate and given none refuses
// a TLS 1.3 client after the client's handshake is done: it sends its
// certificate_required alert and closes. The client writing then meets the
// closed connection; what it raises is the server's alert (116,
// certificate_required), in the background read mode and in the
// synchronous one. (A client whose session has ended writes nothing and
// raises the session's failure at its next read.)
TEST_F(SSLClientTest, WriteAfterTheServerRefusedRaisesItsAlert) {
  for (const bool Background : {true, false}) {
    SCOPED_TRACE(Background ? "background reader" : "synchronous");
    StartServer("-tls1_3 -Verify 1 -CAfile " + Dir() + "/ca.crt");
    TScSSLClient C;
    Prepare(C);
    C.SetProtocols({spTls13});
    C.SetAsyncReceive(Background);
    C.SecurityOptions().ServerName = "localhost";
    TScErrorCode Code = seSuccess;
    std::string Message;
    try {
      C.Connect();
      C.SetIsSecure(true);
      const std::string Line = "refused?\n";
      // Until the write meets the connection the server closed.
      for (int I = 0; I < 200; ++I) {
        if (C.WriteBuffer(TBytes(Line.begin(), Line.end()), 0, int32_t(Line.size())) == 0) break;
        usleep(20000);
      }
      TBytes In(16, 0);
      C.ReadBuffer(In, 0, 16);
    } catch (const EScError& E) {
      Code = E.ErrorCode;
      Message = E.what();
    } catch (const std::exception& E) {
      Message = E.what();
    }
    EXPECT_EQ(Code, seFailureAlert) << Message;
    EXPECT_NE(Message.find("[116]"), std::string::npos) << Message;
    C.Disconnect();
    Server_.reset();
  }
}

// The validation handler sees the CA the client trusts as the chain's last
// certificate under the name the storage lists it by, whether the client
// was given the CA's name or the certificate itself. (The fault was a CA
// found by name that reached the handler as the client's unnamed copy.)
TEST_F(SSLClientTest, ValidationHandlerSeesTheCAUnderItsName) {
  TScMemoryStorage Storage;
  AddNamedCertificates(Storage, Dir(), false);
  for (const bool ByName : {true, false}) {
    SCOPED_TRACE(ByName ? "by name" : "as the certificate");
    StartServer("-tls1_2");
    TScSSLClient C;
    C.SetHostName("127.0.0.1");
    C.SetPort(Port_);
    C.SetTimeout(10);
    C.SetAsyncReceive(false);
    C.SetProtocols({spTls12});
    C.SecurityOptions().ServerName = "localhost";
    if (ByName) {
      C.SetStorage(&Storage);
      C.SetCACertName("root");
    } else {
      C.SetCACertificate(Storage.Certificates()->FindCertificate("root"));
    }
    std::vector<std::string> Names;
    std::string LastSubject;
    C.OnServerCertificateValidation = [&](TObject*, TScCertificate*, const std::vector<TScCertificate*>& Chain,
                                          TScCertificateStatusSet&) {
      for (TScCertificate* Each : Chain) Names.push_back(Each->Name());
      if (!Chain.empty()) LastSubject = Chain.back()->GetSubjectName()->GetValueByName("CN");
    };
    try {
      C.Connect();
      C.SetIsSecure(true);
      EXPECT_TRUE(EchoesReversed(C));
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
    C.Disconnect();
    ASSERT_EQ(Names.size(), 2u);
    EXPECT_EQ(Names.back(), "root");
    EXPECT_EQ(LastSubject, "Test Root");
  }
}

// The CA by name from a file storage that another thread makes read-only
// and writable again while clients connect, each change of which lets go of
// the storage's lists and the certificates in them: every handshake trusts
// the CA as the client found it, and the client's own certificate is found
// after the server's authorities are looked up in the storage. (The fault
// was a client that kept pointers into the storage's list, the CA's over
// the whole handshake, and used them after the list was freed.)
TEST_F(SSLClientTest, StorageTurnedReadOnlyDuringHandshakes) {
  const testtools::Watchdog Guard(300);
  ASSERT_TRUE(MakeCertificate(Dir(), "p256"));
  testtools::TTempDir Folder("axtlsstore");
  TScFileStorage Storage;
  Storage.SetPath(Folder.Path().string());
  AddNamedCertificates(Storage, Dir(), false);
  const std::unique_ptr<TScCertificate> Own = LoadCertificate(Dir(), "p256", true);
  // Serves one connection after another; each must present a certificate
  // the test root issued.
  Server_ = StartOpenSSLServer("-cert " + Dir() + "/rsa.crt -key " + Dir() + "/rsa.key -rev -Verify 1 -CAfile " +
                                   Dir() + "/ca.crt",
                               Port_);
  ASSERT_TRUE(Server_);
  std::optional<testtools::TRunMeanwhile> Flipper(std::in_place, [&](int) {
    Storage.SetReadOnly(true);
    Storage.SetReadOnly(false);
  });
  int Failed = 0;
  std::string Errors;
  for (int Round = 0; Round < 40; ++Round) {
    TScSSLClient C;
    PrepareByNames(C, Port_, Storage, Round);
    C.SetClientCertificate(Own.get());
    try {
      C.Connect();
      C.SetIsSecure(true);
      if (!EchoesReversed(C)) ++Failed;
    } catch (const std::exception& E) {
      ++Failed;
      Errors += std::string(E.what()) + "\n";
    }
    C.Disconnect();
  }
  Flipper.reset();
  EXPECT_EQ(Failed, 0) << Errors;
}

// The CA and the client's certificate by name from a storage in memory of
// which another thread removes both and adds them again while clients
// connect: a certificate the client found and copies is never freed under
// it. A round may miss a name removed at that moment; it then fails as a
// missing certificate does (an untrusted server, a refusing server), never
// otherwise. (The fault was a client that copied its certificate from a
// pointer into the list without holding the list, which another thread
// could free meanwhile.)
TEST_F(SSLClientTest, StorageCertificatesReplacedDuringHandshakes) {
  const testtools::Watchdog Guard(300);
  ASSERT_TRUE(MakeCertificate(Dir(), "p256"));
  TScMemoryStorage Storage;
  AddNamedCertificates(Storage, Dir(), true);
  Server_ = StartOpenSSLServer("-cert " + Dir() + "/rsa.crt -key " + Dir() + "/rsa.key -rev -Verify 1 -CAfile " +
                                   Dir() + "/ca.crt",
                               Port_);
  ASSERT_TRUE(Server_);
  std::optional<testtools::TRunMeanwhile> Replacer(std::in_place, [&](int) {
    for (const char* Name : {"root", "me"})
      if (TScCertificate* C = Storage.Certificates()->FindCertificate(Name))
        Storage.Certificates()->Remove(C).reset();
    AddNamedCertificates(Storage, Dir(), true);
  });
  std::string Unexpected;
  for (int Round = 0; Round < 40; ++Round) {
    TScSSLClient C;
    PrepareByNames(C, Port_, Storage, Round);
    C.SetCertName("me");
    try {
      C.Connect();
      C.SetIsSecure(true);
      EchoesReversed(C);
    } catch (const EScError&) {
    } catch (const SocketException&) {
    } catch (const std::exception& E) {
      Unexpected += std::string(E.what()) + "\n";
    }
    C.Disconnect();
  }
  Replacer.reset();
  EXPECT_EQ(Unexpected, "");
  // With the storage left alone the same client connects.
  TScSSLClient C;
  PrepareByNames(C, Port_, Storage, 0);
  C.SetCertName("me");
  C.Connect();
  C.SetIsSecure(true);
  EXPECT_TRUE(EchoesReversed(C));
  C.Disconnect();
}

// A secure connection whose TLS settings name the CA in a storage holds no
// pointer into the storage's list: the storage turning read-only between
// the connection's making and its handshake frees nothing its client holds,
// and the handshake still trusts the named CA. (The fault was a client
// given the certificates the storage held when the connection was made,
// which it read after the list was freed.)
TEST_F(SSLClientTest, SecureConnectionByNamesOutlivesTheStorageList) {
  testtools::TTempDir Folder("axtlsstore");
  TScFileStorage Storage;
  Storage.SetPath(Folder.Path().string());
  AddNamedCertificates(Storage, Dir(), false);
  StartServer("-tls1_2");
  TScSecureConnectionParameters P;
  P.HostName = "127.0.0.1";
  P.Port = Port_;
  P.IsSecure = true;
  P.Timeout = 10;
  P.AsyncReceive = false;
  TScSSLClientOptions& O = *P.SSLOptions();
  O.Protocols = {spTls12};
  O.Storage = &Storage;
  O.CACertificateName = "root";
  O.ServerName = "localhost";
  TScConnectionRef C(TScSecureConnection::Create());
  C->InitConnection(P);
  TScSSLClient* Client = C->SSLClient();
  {
    testtools::TFreedMemoryWatch Watch(TBytes(16, 0xA5));
    Storage.SetReadOnly(true);
    if (TScCertificate* Held = Client->GetCACertificate())
      EXPECT_FALSE(Watch.Freed(Held)) << "the client holds a certificate the storage freed";
  }
  C->Connect();
  C->SetIsSecure(true);
  EXPECT_TRUE(EchoesReversed(*Client));
  C->Disconnect();
}

// The client over the caller's events (a socket pair to our own server)
// and over a transport opened elsewhere (TCP to openssl s_server).
TEST_F(SSLClientTest, AttachesToEventsAndToAnOpenTransport) {
  int Fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Fds), 0);
  timeval Limit{10, 0};
  for (int Fd : Fds) setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  TSecureConnection Server;
  Wire(Server, Fds[1]);
  TScSecurityOptions S;
  ServerOptions(S, TScSSLProtocols{spTls13});
  Server.SetOptions(S);
  std::thread ServerThread([&] {
    try {
      Server.Connect();
      Server.SetIsSecure(true);
      uint8_t Buf[64];
      const int32_t N = Server.ReadNoWait(Buf, sizeof Buf);
      if (N > 0) Server.Write(Buf, N);
      Server.Shutdown();
    } catch (const std::exception&) {
      shutdown(Fds[1], SHUT_RDWR);
    }
  });
  TScSSLClient C;
  C.SetProtocols({spTls13});
  C.SetCACertificate(CA_.get());
  const int Fd = Fds[0];
  TScSSLClientUtils::AttachEvents(
      &C, [Fd](uint8_t* B, int32_t N) { return int32_t(recv(Fd, B, size_t(N), 0)); },
      [Fd](const uint8_t* B, int32_t N) {
        for (int32_t Done = 0; Done < N;) {
          const ssize_t W = send(Fd, B + Done, size_t(N - Done), MSG_NOSIGNAL);
          if (W <= 0) throw EScError(seConnectionClosed);
          Done += int32_t(W);
        }
      });
  EXPECT_TRUE(C.GetConnected());
  EXPECT_FALSE(C.GetIsSecure());
  try {
    C.SetIsSecure(true);
  } catch (const std::exception& E) {
    shutdown(Fds[0], SHUT_RDWR);
    ServerThread.join();
    FAIL() << E.what();
  }
  const TBytes Out{'e', 'v', 'e', 'n', 't', 's'};
  C.WriteBuffer(Out, 0, 6);
  TBytes In(6, 0);
  EXPECT_EQ(C.ReadBuffer(In, 0, 6), 6);
  EXPECT_EQ(In, Out);
  ServerThread.join();
  C.Disconnect();
  close(Fds[0]);
  close(Fds[1]);

  StartServer("-tls1_2");
  auto Vio = std::make_unique<TCRVioTcp>(nullptr, std::string(), "127.0.0.1", Port_, ivIPv4);
  Vio->Connect();
  TScSSLClient T;
  T.SetProtocols({spTls12});
  T.SetCACertificate(CA_.get());
  TScSSLClientUtils::AttachVio(&T, Vio.release());
  T.SetIsSecure(true);
  const std::string Line = "vio\n";
  T.WriteBuffer(TBytes(Line.begin(), Line.end()), 0, int32_t(Line.size()));
  TBytes Back(4, 0);
  EXPECT_EQ(T.ReadBuffer(Back, 0, 4), 4);
  EXPECT_EQ(std::string(Back.begin(), Back.end()), "oiv\n");
  EXPECT_EQ(T.GetRemotePort(), Port_);
  T.Disconnect();
}

}  // namespace

namespace {

// A TLS 1.2 renegotiation in the middle of a session with openssl s_server,
// with the records read in the background and with no background reader at
// all (the caller's own thread has to carry the second handshake); the lines
// before and after it both come back. The socket's time-out bounds each read.
TEST_F(SSLClientTest, RenegotiationKeepsTheSessionInBothReceiveModes) {
  for (bool Async : {false, true}) {
    StartServer("-tls1_2");
    TScSSLClient C;
    Prepare(C);
    C.SetTimeout(5);
    C.SetAsyncReceive(Async);
    C.SetProtocols({spTls12});
    auto Exchange = [&](const std::string& Line) {
      const TBytes Out(Line.begin(), Line.end());
      C.WriteBuffer(Out, 0, int32_t(Out.size()));
      std::string Got;
      TBytes In(256, 0);
      while (Got.find('\n') == std::string::npos) {
        const int32_t N = C.ReadNoWait(In, 0, int32_t(In.size()));
        if (N <= 0) break;
        Got.append(In.begin(), In.begin() + N);
      }
      return Got;
    };
    try {
      C.Connect();
      C.SetIsSecure(true);
      ASSERT_TRUE(C.GetIsSecure());
      EXPECT_EQ(Exchange("before\n"), "erofeb\n") << "async " << Async;
      C.Renegotiate();
      EXPECT_EQ(Exchange("after\n"), "retfa\n") << "async " << Async;
    } catch (const std::exception& E) {
      ADD_FAILURE() << "async " << Async << ": " << E.what() << "\n" << Server_->ReadAll();
    }
    C.Disconnect();
  }
}

}  // namespace
