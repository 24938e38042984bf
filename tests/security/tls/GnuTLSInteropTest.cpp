// Our client against gnutls-serv and our server against gnutls-cli: a
// second independent peer for the versions and key exchanges both speak.
#include <gtest/gtest.h>

#include <future>

#include "security/tls/ScServerHandshakeLayer.h"
#include "security/tls/TLSPeers.h"

namespace {

using namespace ax;
using namespace tlstest;

std::unique_ptr<testtools::TTempDir> Dir;

std::string DirPath() {
  if (!Dir) {
    Dir = std::make_unique<testtools::TTempDir>("axgnutls");
    const std::string D = Dir->Path().string();
    MakeCertificate(D, "rsa");
    MakeCertificate(D, "p256");
  }
  return Dir->Path().string();
}

bool HaveGnuTLS() {
  return testtools::RunCommand("command -v gnutls-serv >/dev/null && command -v gnutls-cli "
                               ">/dev/null")
      .Ok();
}

struct TGnuCase {
  const char* Name;
  const char* Cert;
  const char* Priority;
  TScSSLProtocols Protocols;
  TScSSLCipherAlgorithmArray Suites;
  TScSSLProtocol Expected;
};

const TGnuCase kCases[] = {
    {"Tls13", "rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.3", {spTls12, spTls13},
     {caAES_256_GCM_SHA384, caAES_128_GCM_SHA256}, spTls13},
    {"Tls13RetryP256", "p256", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1",
     {spTls13}, {caCHACHA20_POLY1305_SHA256}, spTls13},
    {"Tls12EcdheRsaGcm", "rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2", {spTls12},
     {caECDHE_RSA_AES_128_GCM_SHA256}, spTls12},
    {"Tls12EcdheEcdsaCbc", "p256", "NORMAL:-VERS-ALL:+VERS-TLS1.2", {spTls12},
     {caECDHE_ECDSA_AES_256_CBC_SHA}, spTls12},
    {"Tls12DheRsa", "rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2:+DHE-RSA", {spTls12},
     {caDHE_RSA_AES_128_GCM_SHA256}, spTls12},
    {"Tls12Rsa", "rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2:+RSA", {spTls12}, {caRSA_AES_128_CBC_SHA},
     spTls12},
};

class GnuTLSServer : public ::testing::TestWithParam<TGnuCase> {};

TEST_P(GnuTLSServer, HandshakeAndEcho) {
  if (!HaveGnuTLS()) GTEST_SKIP() << "gnutls-bin is not installed (tools/setup.sh)";
  const TGnuCase& C = GetParam();
  const std::string D = DirPath();
  int Port = 0;
  auto Peer = StartGnuTLSServer("--echo -a --x509certfile " + D + "/" + C.Cert +
                                    ".crt --x509keyfile " + D + "/" + C.Cert + ".key --priority " +
                                    C.Priority,
                                Port);
  ASSERT_TRUE(Peer);
  TPeerProcess& Server = *Peer;
  const int S = ConnectLoopback(Port);
  ASSERT_GE(S, 0);
  auto Trusted = LoadCertificate(D, "ca", false);
  TScSecurityOptions O;
  TTLSHelloExtensions Hello, ServerHello;
  ClientOptions(O, Hello, ServerHello, C.Protocols, C.Suites);
  O.CACertificate = Trusted.get();
  {
    TSecureController Client(O);
    WireSocket(Client, S);
    try {
      Client.Negotiate();
      EXPECT_EQ(Client.GetSessionInfo().Protocol, C.Expected);
      const std::string Line = "echo me\n";
      Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      EXPECT_EQ(ReceiveLine(Client), Line);
      Client.Shutdown();
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what() << "\n" << Server.ReadAll();
    }
  }
  close(S);
}

INSTANTIATE_TEST_SUITE_P(Cases, GnuTLSServer, ::testing::ValuesIn(kCases),
                         [](const auto& I) { return std::string(I.param.Name); });

// gnutls-serv that asks for (--verify-client-cert) or requires
// (--require-client-cert) a client certificate and whose priority allows
// only SHA-384 or SHA-512 signature schemes: our client signs its
// CertificateVerify with one its CertificateRequest lists; when none fits
// its key it presents no certificate, which a server that only asks takes.
TEST(GnuTLSServerSession, ClientSignsWithASchemeTheRequestNames) {
  if (!HaveGnuTLS()) GTEST_SKIP() << "gnutls-bin is not installed (tools/setup.sh)";
  struct TCase {
    const char* Kind;
    const char* Priority;
    bool Fits;
    bool Required;
  };
  const TCase Cases[] = {
      {"rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA384", true, true},
      {"rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA512", true, true},
      {"p256", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA384", false, true},
      {"p256", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA384", false, false},
      {"rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA384", true, true},
      {"rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL:+SIGN-RSA-SHA512", true, true},
      {"p256", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL:+SIGN-RSA-SHA512", false, false},
  };
  const std::string D = DirPath();
  auto Trusted = LoadCertificate(D, "ca", false);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Kind) + " " + Case.Priority + (Case.Required ? " required" : " asked"));
    int Port = 0;
    auto Peer = StartGnuTLSServer(std::string("--echo ") + (Case.Required ? "--require-client-cert " : "") +
                                      "--verify-client-cert --x509cafile " +
                                      D + "/ca.crt --x509certfile " + D + "/rsa.crt --x509keyfile " + D +
                                      "/rsa.key --priority " + Case.Priority,
                                  Port);
    ASSERT_TRUE(Peer);
    const int S = ConnectLoopback(Port);
    ASSERT_GE(S, 0);
    ExchangeWithClientCertificate(*Peer, S, D, Case.Kind, Trusted.get(),
                                  {caAES_256_GCM_SHA384, caECDHE_RSA_AES_256_GCM_SHA384}, "echo me\n",
                                  "echo me\n", Case.Fits, Case.Required);
    close(S);
  }
}

class GnuTLSClient : public ::testing::TestWithParam<TGnuCase> {};

TEST_P(GnuTLSClient, ServesAReversedLine) {
  if (!HaveGnuTLS()) GTEST_SKIP() << "gnutls-bin is not installed (tools/setup.sh)";
  const TGnuCase& C = GetParam();
  const std::string D = DirPath();
  TScSecurityOptions O;
  TTLSHelloExtensions Hello, ServerHello;
  O.ConnectionEnd = ceServer;
  O.Protocols = {spTls1, spTls11, spTls12, spTls13};
  O.CipherSuites = C.Suites;
  O.ClientHelloExtensions = &Hello;
  O.ServerHelloExtensions = &ServerHello;
  O.Timeout = 10000;
  const std::string Kind = C.Cert;
  O.OnCertificateRequest = [D, Kind](const TScDistinguishedNameList*, TScCertificateList* L) {
    auto Cert = LoadCertificate(D, Kind, true);
    L->Add(Cert);
  };
  int Port = 0;
  const int Listener = ListenLoopback(Port);
  ASSERT_GE(Listener, 0);
  auto Client = std::async(std::launch::async, [&] {
    return testtools::RunCommand("(echo 'gnutls here'; sleep 1) | timeout 20 gnutls-cli --x509cafile " +
                                 D + "/ca.crt -p " + std::to_string(Port) + " --priority " +
                                 C.Priority + " localhost 2>&1");
  });
  std::string Error;
  TScSSLProtocol Protocol = spSsl3;
  const int S = accept(Listener, nullptr, nullptr);
  {
    TSecureController Server(O);
    WireSocket(Server, S);
    try {
      Server.Negotiate();
      Protocol = Server.GetSessionInfo().Protocol;
      std::string Line = ReceiveLine(Server);
      std::string Back(Line.rbegin(), Line.rend());
      if (!Back.empty()) Back = Back.substr(1) + "\n";
      Server.Send(reinterpret_cast<const uint8_t*>(Back.data()), int32_t(Back.size()));
      ReceiveLine(Server);  // until the client leaves
    } catch (const std::exception& E) {
      Error = E.what();
    }
  }
  close(S);
  close(Listener);
  const testtools::TCommandResult Out = Client.get();
  EXPECT_EQ(Error, "") << Out.Out;
  EXPECT_EQ(Protocol, C.Expected);
  EXPECT_NE(Out.Out.find("ereh sltung"), std::string::npos) << Out.Out;
}

INSTANTIATE_TEST_SUITE_P(Cases, GnuTLSClient, ::testing::ValuesIn(kCases),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace

namespace {

// A key update (TLS 1.3) and a renegotiation (TLS 1.2) in the middle of a
// session with gnutls-serv; the line after it must still come back.
TEST(GnuTLSServerSession, KeyUpdateAndRenegotiation) {
  if (!HaveGnuTLS()) GTEST_SKIP() << "gnutls-bin is not installed (tools/setup.sh)";
  struct TCase {
    const char* Name;
    const char* Priority;
    TScSSLProtocol Version;
    TScSSLCipherAlgorithm Suite;
  };
  const TCase Cases[] = {
      {"KeyUpdate", "NORMAL:-VERS-ALL:+VERS-TLS1.3", spTls13, caAES_128_GCM_SHA256},
      {"Renegotiation", "NORMAL:-VERS-ALL:+VERS-TLS1.2", spTls12, caECDHE_RSA_AES_128_GCM_SHA256},
  };
  const std::string D = DirPath();
  for (const TCase& C : Cases) {
    int Port = 0;
    auto Peer = StartGnuTLSServer("--echo -a --x509certfile " + D + "/rsa.crt --x509keyfile " + D +
                                      "/rsa.key --priority " + C.Priority,
                                  Port);
    ASSERT_TRUE(Peer);
    const int S = ConnectLoopback(Port);
    ASSERT_GE(S, 0);
    auto Trusted = LoadCertificate(D, "ca", false);
    TScSecurityOptions O;
    TTLSHelloExtensions Hello, ServerHello;
    ClientOptions(O, Hello, ServerHello, TScSSLProtocols{C.Version}, {C.Suite});
    O.CACertificate = Trusted.get();
    {
      TSecureController Client(O);
      WireSocket(Client, S);
      try {
        Client.Negotiate();
        const std::string First = "first\n";
        Client.Send(reinterpret_cast<const uint8_t*>(First.data()), int32_t(First.size()));
        EXPECT_EQ(ReceiveLine(Client), First) << C.Name;
        Client.Renegotiate();
        const std::string Second = "second\n";
        Client.Send(reinterpret_cast<const uint8_t*>(Second.data()), int32_t(Second.size()));
        EXPECT_EQ(ReceiveLine(Client), Second) << C.Name;
        Client.Shutdown();
      } catch (const std::exception& E) {
        ADD_FAILURE() << C.Name << ": " << E.what() << "\n" << Peer->ReadAll();
      }
    }
    close(S);
  }
}

}  // namespace

namespace {

struct TRoundResult {
  std::string Error;  // empty when the line came back
  TScSSLProtocol Protocol = spSsl3;
  bool Resumed = false;
};

// One connection to the server on Port offering Protocols (with their
// suites) and the session in Saved, which keeps what the handshake made.
TRoundResult Round(int Port, TScSSLProtocols Protocols, TScSSLSessionInfo& Saved, bool Renegotiate = false) {
  TRoundResult R;
  const int S = ConnectLoopback(Port);
  if (S < 0) return {"no connection"};
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TScSecurityOptions O;
  TTLSHelloExtensions Hello, ServerHello;
  ClientOptions(O, Hello, ServerHello, Protocols,
                {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
  Hello.FindOrCreate<TTLSSessionTicketExtension>();
  O.CACertificate = Trusted.get();
  O.SessionInfo = &Saved;
  {
    TSecureController Client(O);
    WireSocket(Client, S);
    try {
      Client.Negotiate();
      R.Protocol = Client.GetSessionInfo().Protocol;
      R.Resumed = Client.RecordLayer().Handshake().Abbreviated();
      const std::string Line = "kept\n";
      Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      if (ReceiveLine(Client) != Line) R.Error = "the line did not come back";
      if (Renegotiate) {
        Client.Renegotiate();
        Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
        if (ReceiveLine(Client) != Line) R.Error = "the line did not come back after the renegotiation";
      }
      Client.Shutdown();
    } catch (const std::exception& E) {
      R.Error = E.what();
    }
  }
  close(S);
  return R;
}

// A TLS 1.2 session the server keeps in a ticket, offered again in a hello
// that also offers TLS 1.3. Made while only TLS 1.2 was offered, its ticket
// stays home: a server that answers with TLS 1.3 makes a full handshake
// (gnutls-serv 3.7.9 takes a TLS 1.2 ticket there as a resumption and leaves
// out its certificate), one of TLS 1.2 alone a full TLS 1.2 one. Made while
// TLS 1.3 was offered and declined, it goes with its ticket and is taken up;
// a renegotiation, which offers the session's version alone, leaves that
// knowledge as it was. Either way the session kept afterwards is taken up on
// the next connection.
TEST(GnuTLSServerSession, KeptTls12TicketSessionBesideTls13) {
  if (!HaveGnuTLS()) GTEST_SKIP() << "gnutls-bin is not installed (tools/setup.sh)";
  const std::string D = DirPath();
  const struct {
    const char* Priority;
    TScSSLProtocols First;  // the versions the session was made with
    TScSSLProtocol Then;
    bool Resumed;
    bool Renegotiate;  // in the first connection
  } Cases[] = {
      {"NORMAL", {spTls12}, spTls13, false, false},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2", {spTls12, spTls13}, spTls12, true, false},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2", {spTls12, spTls13}, spTls12, true, true},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2", {spTls12}, spTls12, false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Priority) + (C.Renegotiate ? " renegotiated" : ""));
    int Port = 0;
    auto Peer = StartGnuTLSServer("--echo -a --x509certfile " + D + "/rsa.crt --x509keyfile " + D +
                                      "/rsa.key --priority " + C.Priority,
                                  Port);
    ASSERT_TRUE(Peer);
    TScSSLSessionInfo Saved;
    const TRoundResult First = Round(Port, C.First, Saved, C.Renegotiate);
    ASSERT_EQ(First.Error, "") << Peer->ReadAll();
    ASSERT_EQ(First.Protocol, spTls12);
    ASSERT_GT(Saved.Tickets().Count(), 0);
    const TRoundResult Then = Round(Port, {spTls12, spTls13}, Saved);
    EXPECT_EQ(Then.Error, "") << Peer->ReadAll();
    EXPECT_EQ(Then.Protocol, C.Then);
    EXPECT_EQ(Then.Resumed, C.Resumed);
    EXPECT_TRUE(Saved.Enabled());
    const TRoundResult Again = Round(Port, {spTls12, spTls13}, Saved);
    EXPECT_EQ(Again.Error, "") << Peer->ReadAll();
    EXPECT_EQ(Again.Protocol, C.Then);
    EXPECT_TRUE(Again.Resumed);
  }
}

// A kept TLS 1.2 session whose server once declined TLS 1.3 goes with its
// ticket beside TLS 1.3. When that server speaks TLS 1.3 later under the
// same ticket key (here: the session is marked so, as a server upgraded in
// place leaves it), it may take the TLS 1.2 ticket up in a TLS 1.3
// handshake that leaves out its certificate: that connection may fail, but
// the mark is gone with it, and the connections after it succeed in TLS 1.3.
TEST(GnuTLSServerSession, ServerThatNowSpeaksTls13ClearsTheDeclinedMark) {
  if (!HaveGnuTLS()) GTEST_SKIP() << "gnutls-bin is not installed (tools/setup.sh)";
  const std::string D = DirPath();
  int Port = 0;
  auto Peer = StartGnuTLSServer("--echo -a --x509certfile " + D + "/rsa.crt --x509keyfile " + D +
                                    "/rsa.key --priority NORMAL",
                                Port);
  ASSERT_TRUE(Peer);
  TScSSLSessionInfo Saved;
  const TRoundResult First = Round(Port, {spTls12}, Saved);
  ASSERT_EQ(First.Error, "") << Peer->ReadAll();
  ASSERT_EQ(First.Protocol, spTls12);
  ASSERT_GT(Saved.Tickets().Count(), 0);
  Saved.Tls13Declined = true;
  const TRoundResult Then = Round(Port, {spTls12, spTls13}, Saved);
  if (Then.Error.empty()) EXPECT_EQ(Then.Protocol, spTls13);
  EXPECT_FALSE(Saved.Tls13Declined);
  for (int I = 0; I < 2; ++I) {
    const TRoundResult Next = Round(Port, {spTls12, spTls13}, Saved);
    EXPECT_EQ(Next.Error, "") << I << "\n" << Peer->ReadAll();
    EXPECT_EQ(Next.Protocol, spTls13) << I;
  }
}

}  // namespace
