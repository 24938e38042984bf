// Our client against openssl s_server: every version and suite family the
// library speaks, with the certificate kinds they need; each case completes
// the handshake and gets a line back from the server reversed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "security/tls/ScClientHandshakeLayer.h"
#include "security/tls/TLSPeers.h"

namespace {

using namespace ax;
using namespace tlstest;

struct TServerCase {
  const char* Name;
  const char* Cert;  // rsa, p256
  const char* ServerArgs;
  TScSSLProtocols Protocols;
  TScSSLCipherAlgorithmArray Suites;
  TScSSLProtocol Expected;
  TScSSLCipherAlgorithm ExpectedSuite;
};

const TScSSLProtocols Tls13{spTls13};
const TScSSLProtocols Tls12{spTls12};
const TScSSLProtocols Tls12And13{spTls12, spTls13};

const TServerCase kCases[] = {
    {"Tls13Aes128", "rsa", "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", Tls13,
     {caAES_128_GCM_SHA256}, spTls13, caAES_128_GCM_SHA256},
    {"Tls13Aes256", "rsa", "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", Tls13,
     {caAES_256_GCM_SHA384, caAES_128_GCM_SHA256}, spTls13, caAES_256_GCM_SHA384},
    {"Tls13ChaCha", "p256", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", Tls13,
     {caCHACHA20_POLY1305_SHA256, caAES_128_GCM_SHA256}, spTls13, caCHACHA20_POLY1305_SHA256},
    {"Tls13P256Retry", "p256", "-tls1_3 -groups P-256", Tls13, {caAES_128_GCM_SHA256}, spTls13,
     caAES_128_GCM_SHA256},
    {"Tls13Ffdhe2048Retry", "rsa", "-tls1_3 -groups ffdhe2048", Tls13, {caAES_128_GCM_SHA256},
     spTls13, caAES_128_GCM_SHA256},
    {"Tls13ChosenOverTls12", "rsa", "", Tls12And13,
     {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256}, spTls13, caAES_128_GCM_SHA256},
    {"Tls12EcdheRsaGcm", "rsa", "-tls1_2", Tls12, {caECDHE_RSA_AES_128_GCM_SHA256}, spTls12,
     caECDHE_RSA_AES_128_GCM_SHA256},
    {"Tls12EcdheRsaGcm384", "rsa", "-tls1_2", Tls12And13, {caECDHE_RSA_AES_256_GCM_SHA384},
     spTls12, caECDHE_RSA_AES_256_GCM_SHA384},
    {"Tls12EcdheEcdsaGcm", "p256", "-tls1_2", Tls12, {caECDHE_ECDSA_AES_256_GCM_SHA384}, spTls12,
     caECDHE_ECDSA_AES_256_GCM_SHA384},
    {"Tls12EcdheEcdsaCbc", "p256", "-tls1_2", Tls12, {caECDHE_ECDSA_AES_128_CBC_SHA256}, spTls12,
     caECDHE_ECDSA_AES_128_CBC_SHA256},
    {"Tls12EcdheRsaCbcSha1", "rsa", "-tls1_2", Tls12, {caECDHE_RSA_AES_256_CBC_SHA}, spTls12,
     caECDHE_RSA_AES_256_CBC_SHA},
    {"Tls12EcdheRsaChaCha", "rsa", "-tls1_2", Tls12, {caECDHE_RSA_CHACHA20_POLY1305_SHA256},
     spTls12, caECDHE_RSA_CHACHA20_POLY1305_SHA256},
    {"Tls12DheRsaGcm", "rsa", "-tls1_2 -dhparam DH", Tls12, {caDHE_RSA_AES_128_GCM_SHA256},
     spTls12, caDHE_RSA_AES_128_GCM_SHA256},
    {"Tls12DheRsaCbc", "rsa", "-tls1_2 -dhparam DH", Tls12, {caDHE_RSA_AES_256_CBC_SHA256},
     spTls12, caDHE_RSA_AES_256_CBC_SHA256},
    {"Tls12RsaGcm", "rsa", "-tls1_2", Tls12, {caRSA_AES_128_GCM_SHA256}, spTls12,
     caRSA_AES_128_GCM_SHA256},
    {"Tls12RsaCbc", "rsa", "-tls1_2", Tls12, {caRSA_AES_256_CBC_SHA}, spTls12,
     caRSA_AES_256_CBC_SHA},
    {"Tls11EcdheRsa", "rsa", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", TScSSLProtocols{spTls11},
     {caECDHE_RSA_AES_128_CBC_SHA}, spTls11, caECDHE_RSA_AES_128_CBC_SHA},
    {"Tls10DheRsa", "rsa", "-tls1 -cipher DEFAULT:@SECLEVEL=0 -dhparam DH",
     TScSSLProtocols{spTls1}, {caDHE_RSA_AES_128_CBC_SHA}, spTls1, caDHE_RSA_AES_128_CBC_SHA},
    {"Tls10EcdheEcdsa", "p256", "-tls1 -cipher DEFAULT:@SECLEVEL=0", TScSSLProtocols{spTls1},
     {caECDHE_ECDSA_AES_256_CBC_SHA}, spTls1, caECDHE_ECDSA_AES_256_CBC_SHA},
    {"Tls10RsaCbc", "rsa", "-tls1 -cipher DEFAULT:@SECLEVEL=0", TScSSLProtocols{spTls1},
     {caRSA_AES_128_CBC_SHA}, spTls1, caRSA_AES_128_CBC_SHA},
};

class OpenSSLServer : public ::testing::TestWithParam<TServerCase> {
 protected:
  static void SetUpTestSuite() {
    Dir_ = std::make_unique<testtools::TTempDir>("axtls");
    const std::string D = Dir_->Path().string();
    ASSERT_TRUE(MakeCertificate(D, "rsa"));
    ASSERT_TRUE(MakeCertificate(D, "p256"));
    // RFC 7919's 2048-bit group, so no prime has to be searched for.
    ASSERT_TRUE(testtools::RunCommand("cd " + D + " && openssl genpkey -genparam -algorithm DH "
                                                  "-pkeyopt group:ffdhe2048 -out dh.pem 2>&1")
                    .Ok());
  }
  static void TearDownTestSuite() { Dir_.reset(); }
  static std::unique_ptr<testtools::TTempDir> Dir_;
};
std::unique_ptr<testtools::TTempDir> OpenSSLServer::Dir_;

std::string Replace(std::string S, const std::string& From, const std::string& To) {
  for (size_t P; (P = S.find(From)) != std::string::npos;) S.replace(P, From.size(), To);
  return S;
}

TEST_P(OpenSSLServer, HandshakeAndEcho) {
  const TServerCase& C = GetParam();
  const std::string D = Dir_->Path().string();
  int Port = 0;
  auto Peer = StartOpenSSLServer("-naccept 1 -rev -cert " + D + "/" + C.Cert + ".crt -key " + D +
                                     "/" + C.Cert + ".key " +
                                     Replace(C.ServerArgs, "-dhparam DH", "-dhparam " + D + "/dh.pem"),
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
    } catch (const std::exception& E) {
      close(S);
      FAIL() << E.what() << "\n" << Server.ReadAll();
    }
    EXPECT_EQ(Client.GetSessionInfo().Protocol, C.Expected);
    EXPECT_EQ(Client.GetSessionInfo().CipherAlgorithm, C.ExpectedSuite);
    ASSERT_NE(Client.GetRemoteCertificate(), nullptr);
    const std::string Line = "hello from the library\n";
    Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
    EXPECT_EQ(ReceiveLine(Client), "yrarbil eht morf olleh\n");
    Client.Shutdown();
  }
  close(S);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenSSLServer, ::testing::ValuesIn(kCases),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace

namespace {

// Renegotiation (TLS 1.2) and a key update (TLS 1.3) in the middle of a
// session with openssl s_server; the line after it must still come back.
TEST(OpenSSLServerSession, RenegotiationAndKeyUpdateKeepTheSession) {
  struct TCase {
    const char* Name;
    const char* Args;
    TScSSLProtocols Protocols;
    TScSSLCipherAlgorithm Suite;
  };
  const TCase Cases[] = {
      {"Renegotiation", "-tls1_2", {spTls12}, caECDHE_RSA_AES_128_GCM_SHA256},
      {"KeyUpdate", "-tls1_3", {spTls13}, caAES_256_GCM_SHA384},
  };
  testtools::TTempDir Dir("axtlssess");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(MakeCertificate(D, "rsa"));
  for (const TCase& C : Cases) {
    int Port = 0;
    auto Peer = StartOpenSSLServer(
        "-naccept 1 -rev -cert " + D + "/rsa.crt -key " + D + "/rsa.key " + C.Args, Port);
    ASSERT_TRUE(Peer);
    TPeerProcess& Server = *Peer;
    const int S = ConnectLoopback(Port);
    ASSERT_GE(S, 0);
    auto Trusted = LoadCertificate(D, "ca", false);
    TScSecurityOptions O;
    TTLSHelloExtensions Hello, ServerHello;
    ClientOptions(O, Hello, ServerHello, C.Protocols, {C.Suite});
    O.CACertificate = Trusted.get();
    O.AllowRenegotiation = true;
    {
      TSecureController Client(O);
      WireSocket(Client, S);
      try {
        Client.Negotiate();
        const std::string First = "one\n";
        Client.Send(reinterpret_cast<const uint8_t*>(First.data()), int32_t(First.size()));
        EXPECT_EQ(ReceiveLine(Client), "eno\n") << C.Name;
        Client.Renegotiate();
        const std::string Second = "two\n";
        Client.Send(reinterpret_cast<const uint8_t*>(Second.data()), int32_t(Second.size()));
        EXPECT_EQ(ReceiveLine(Client), "owt\n") << C.Name;
        Client.Shutdown();
      } catch (const std::exception& E) {
        ADD_FAILURE() << C.Name << ": " << E.what() << "\n" << Server.ReadAll();
      }
    }
    close(S);
  }
}

}  // namespace

namespace {

// Our client keeps the session of a first connection and offers it on a
// second one to the same openssl s_server: TLS 1.2 by its session id, TLS
// 1.3 through the server's ticket as a pre-shared key.
TEST(OpenSSLServerSession, ClientResumesItsSession) {
  testtools::TTempDir Dir("axtlsres");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(MakeCertificate(D, "rsa"));
  for (TScSSLProtocol Version : {spTls12, spTls13}) {
    int Port = 0;
    auto Peer = StartOpenSSLServer("-naccept 2 -rev -cert " + D + "/rsa.crt -key " + D +
                                       "/rsa.key " + (Version == spTls12 ? "-tls1_2" : "-tls1_3"),
                                   Port);
    ASSERT_TRUE(Peer);
    TPeerProcess& Server = *Peer;
    auto Trusted = LoadCertificate(D, "ca", false);
    TScSSLSessionInfo Saved;
    bool Resumed[2] = {true, false};
    for (int Round = 0; Round < 2; ++Round) {
      const int S = ConnectLoopback(Port);
      ASSERT_GE(S, 0);
      TScSecurityOptions O;
      TTLSHelloExtensions Hello, ServerHello;
      ClientOptions(O, Hello, ServerHello, TScSSLProtocols{Version},
                    {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
      O.CACertificate = Trusted.get();
      O.SessionInfo = &Saved;
      {
        TSecureController Client(O);
        WireSocket(Client, S);
        try {
          Client.Negotiate();
          Resumed[Round] = Client.RecordLayer().Handshake().Abbreviated();
          const std::string Line = "again\n";
          Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
          EXPECT_EQ(ReceiveLine(Client), "niaga\n");
          Client.Shutdown();
        } catch (const std::exception& E) {
          ADD_FAILURE() << int(Version) << " round " << Round << ": " << E.what() << "\n"
                        << Server.ReadAll();
        }
      }
      close(S);
      EXPECT_TRUE(Saved.Enabled()) << int(Version);
    }
    EXPECT_FALSE(Resumed[0]) << int(Version);
    EXPECT_TRUE(Resumed[1]) << int(Version);
  }
}

// A kept session stands for its server's certificates: the client judges
// them before it offers the session, and that verdict is the handshake's.
// When the certificate has been revoked since, the session is not taken up
// and the connection is refused as revoked; a server that cannot take a
// session up (it keeps none) and sends the same certificates again in a
// full handshake is not judged a second time. Either way the application's
// handler sees each handshake's certificates once.
TEST(OpenSSLServerSession, KeptSessionIsJudgedOncePerHandshake) {
  testtools::TTempDir Dir("axtlsrevres");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(MakeCertificate(D, "rsa"));
  // The CA's lists: one revoking nothing, one revoking the server's
  // certificate.
  std::ofstream(D + "/lists.py") <<
      "import datetime\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "ca = x509.load_pem_x509_certificate(open('ca.crt', 'rb').read())\n"
      "key = serialization.load_pem_private_key(open('ca.key', 'rb').read(), None)\n"
      "leaf = x509.load_pem_x509_certificate(open('rsa.crt', 'rb').read())\n"
      "def crl(out, revoke, number):\n"
      "    b = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject)\n"
      "         .last_update(now - datetime.timedelta(days=1)).next_update(now + datetime.timedelta(days=5))\n"
      "         .add_extension(x509.CRLNumber(number), critical=False))\n"
      "    for s in revoke:\n"
      "        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(s)\n"
      "             .revocation_date(now - datetime.timedelta(hours=1)).build())\n"
      "    open(out, 'wb').write(b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM))\n"
      "crl('clean.crl', [], 1)\n"
      "crl('revoking.crl', [leaf.serial_number], 2)\n";
  ASSERT_TRUE(testtools::RunCommand("cd " + D + " && python3 lists.py").Ok());
  TScCRL Clean, Revoking;
  Clean.ImportFromFile(D + "/clean.crl", "");
  Revoking.ImportFromFile(D + "/revoking.crl", "");
  auto Trusted = LoadCertificate(D, "ca", false);

  const struct {
    const char* Name;
    TScSSLProtocol Version;
    const char* ServerArgs;
    bool RevokedSince;         // the second round's list revokes the server
    bool Resumed;              // the second round takes the session up
    TScErrorCode SecondRound;  // what the second round ends with
  } Cases[] = {
      {"TLS 1.2, revoked since", spTls12, "-tls1_2", true, false, seCertificateIsRevoked},
      {"TLS 1.3, revoked since", spTls13, "-tls1_3", true, false, seCertificateIsRevoked},
      {"TLS 1.2, still good", spTls12, "-tls1_2", false, true, seSuccess},
      {"TLS 1.3, still good", spTls13, "-tls1_3", false, true, seSuccess},
      {"TLS 1.2, server keeps no session", spTls12, "-tls1_2 -no_cache -no_ticket", false, false,
       seSuccess},
      {"TLS 1.2, revoked, server keeps no session", spTls12, "-tls1_2 -no_cache -no_ticket", true,
       false, seCertificateIsRevoked},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    int Port = 0;
    auto Peer = StartOpenSSLServer(std::string("-naccept 2 -rev -cert ") + D + "/rsa.crt -key " + D +
                                       "/rsa.key " + Case.ServerArgs,
                                   Port);
    ASSERT_TRUE(Peer);
    TScSSLSessionInfo Saved;
    int LookUps[2] = {0, 0};  // revocation lists asked for, by round
    for (int Round = 0; Round < 2; ++Round) {
      SCOPED_TRACE(Round);
      TScCRL* List = Round == 1 && Case.RevokedSince ? &Revoking : &Clean;
      const int S = ConnectLoopback(Port);
      ASSERT_GE(S, 0);
      TScSecurityOptions O;
      TTLSHelloExtensions Hello, ServerHello;
      ClientOptions(O, Hello, ServerHello, TScSSLProtocols{Case.Version},
                    {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
      O.CACertificate = Trusted.get();
      O.SessionInfo = &Saved;
      O.OnObtainCRL = TScObtainCRLEvent(
          [List, &LookUps, Round](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
            ++LookUps[Round];
            CRL = List;
          });
      int Asked = 0, Judged = 0, SawRevoked = 0;
      O.OnNeedVerifyCertificate = [&Asked](bool&) { ++Asked; };
      O.OnRemoteCertificateValidation = [&](TScCertificate*, const std::vector<TScCertificate*>&,
                                            TScCertificateStatusSet& Status) {
        ++Judged;
        if (Status.Contains(csCertificateIsRevoked)) ++SawRevoked;
      };
      TScErrorCode Code = seSuccess;
      bool Resumed = false;
      {
        TSecureController Client(O);
        WireSocket(Client, S);
        try {
          Client.Negotiate();
          Resumed = Client.RecordLayer().Handshake().Abbreviated();
          const std::string Line = "again\n";
          Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
          EXPECT_EQ(ReceiveLine(Client), "niaga\n");
          Client.Shutdown();
        } catch (const EScError& E) {
          Code = E.ErrorCode;
        }
      }
      close(S);
      EXPECT_EQ(Code, Round == 0 ? seSuccess : Case.SecondRound);
      EXPECT_EQ(Resumed, Round == 1 && Case.Resumed);
      EXPECT_EQ(Asked, 1);
      EXPECT_EQ(Judged, 1);
      EXPECT_EQ(SawRevoked, Round == 1 && Case.RevokedSince ? 1 : 0);
    }
    // The chain is looked up in the lists as often in either round: once.
    EXPECT_GT(LookUps[0], 0);
    EXPECT_EQ(LookUps[1], LookUps[0]);
  }
}

// A TLS 1.2 session kept in a server's ticket, offered again in a hello
// that offers TLS 1.3 too. A server that made the session while TLS 1.3
// was offered speaks no newer version: it is given the ticket and takes the
// session up without keeping sessions itself (-no_cache). A session made
// while only TLS 1.2 was offered goes to a server that answers with TLS
// 1.3: the connection runs a full TLS 1.3 handshake.
TEST(OpenSSLServerSession, KeptTls12TicketSessionBesideTls13) {
  testtools::TTempDir Dir("axtlsres12");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(MakeCertificate(D, "rsa"));
  const struct {
    const char* Versions;
    TScSSLProtocols First;
    TScSSLProtocol Then;
    bool Resumed;
  } Cases[] = {
      {"-tls1_2", {spTls12, spTls13}, spTls12, true},
      {"", {spTls12}, spTls13, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Versions);
    int Port = 0;
    auto Peer = StartOpenSSLServer(std::string("-naccept 2 -no_cache -rev -cert ") + D + "/rsa.crt -key " + D +
                                       "/rsa.key " + C.Versions,
                                   Port);
    ASSERT_TRUE(Peer);
    auto Trusted = LoadCertificate(D, "ca", false);
    TScSSLSessionInfo Saved;
    for (int Round = 0; Round < 2; ++Round) {
      const int S = ConnectLoopback(Port);
      ASSERT_GE(S, 0);
      TScSecurityOptions O;
      TTLSHelloExtensions Hello, ServerHello;
      ClientOptions(O, Hello, ServerHello, Round == 0 ? C.First : TScSSLProtocols{spTls12, spTls13},
                    {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
      Hello.FindOrCreate<TTLSSessionTicketExtension>();
      O.CACertificate = Trusted.get();
      O.SessionInfo = &Saved;
      {
        TSecureController Client(O);
        WireSocket(Client, S);
        try {
          Client.Negotiate();
          if (Round == 0) {
            EXPECT_EQ(Client.GetSessionInfo().Protocol, spTls12);
            EXPECT_GT(Client.GetSessionInfo().Tickets().Count(), 0);
          } else {
            EXPECT_EQ(Client.GetSessionInfo().Protocol, C.Then);
            EXPECT_EQ(Client.RecordLayer().Handshake().Abbreviated(), C.Resumed);
          }
          const std::string Line = "kept\n";
          Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
          EXPECT_EQ(ReceiveLine(Client), "tpek\n");
          Client.Shutdown();
        } catch (const std::exception& E) {
          ADD_FAILURE() << "round " << Round << ": " << E.what() << "\n" << Peer->ReadAll();
        }
      }
      close(S);
    }
  }
}

}  // namespace

namespace {

// openssl s_server that insists on a client certificate (-Verify 1) from
// the test root: our client presents an RSA or a P-256 one.
TEST(OpenSSLServerSession, ClientCertificateIsAccepted) {
  testtools::TTempDir Dir("axtlscc");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(MakeCertificate(D, "rsa"));
  ASSERT_TRUE(MakeCertificate(D, "p256"));
  for (const char* Version : {"-tls1_2", "-tls1_3"}) {
    for (const std::string Kind : {"rsa", "p256"}) {
      int Port = 0;
      auto Peer = StartOpenSSLServer("-naccept 1 -rev -Verify 1 -verify_return_error -CAfile " + D +
                                         "/ca.crt -cert " + D + "/rsa.crt -key " + D + "/rsa.key " +
                                         Version,
                                     Port);
      ASSERT_TRUE(Peer);
      const int S = ConnectLoopback(Port);
      ASSERT_GE(S, 0);
      auto Trusted = LoadCertificate(D, "ca", false);
      TScSecurityOptions O;
      TTLSHelloExtensions Hello, ServerHello;
      ClientOptions(O, Hello, ServerHello, TScSSLProtocols{spTls12, spTls13},
                    {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
      O.CACertificate = Trusted.get();
      O.OnCertificateRequest = [D, Kind](const TScDistinguishedNameList*, TScCertificateList* L) {
        auto C = LoadCertificate(D, Kind, true);
        L->Add(C);
      };
      {
        TSecureController Client(O);
        WireSocket(Client, S);
        try {
          Client.Negotiate();
          const std::string Line = "with a certificate\n";
          Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
          EXPECT_EQ(ReceiveLine(Client), "etacifitrec a htiw\n") << Version << " " << Kind;
          Client.Shutdown();
        } catch (const std::exception& E) {
          ADD_FAILURE() << Version << " " << Kind << ": " << E.what() << "\n" << Peer->ReadAll();
        }
      }
      close(S);
    }
  }
}

// openssl s_server that asks for (-verify) or requires (-Verify) a client
// certificate and names in its CertificateRequest only some signature
// schemes (-client_sigalgs): our client signs its CertificateVerify with one
// of those its key can make. When the list holds none for its key it sends
// no signature the server would reject but an empty Certificate: a server
// that only asks goes on without one, one that requires it refuses.
TEST(OpenSSLServerSession, ClientSignsWithASchemeTheRequestNames) {
  struct TCase {
    const char* Version;
    const char* Verify;
    const char* Kind;
    const char* Schemes;
    bool Fits;
  };
  const TCase Cases[] = {
      {"-tls1_3", "-Verify", "rsa", "rsa_pss_rsae_sha384", true},
      {"-tls1_3", "-Verify", "rsa", "rsa_pss_rsae_sha512:ecdsa_secp256r1_sha256", true},
      {"-tls1_3", "-Verify", "p384", "rsa_pss_rsae_sha256:ecdsa_secp384r1_sha384", true},
      {"-tls1_3", "-Verify", "p256", "ed25519:ecdsa_secp256r1_sha256", true},
      {"-tls1_3", "-Verify", "rsa", "ecdsa_secp256r1_sha256:ed25519", false},
      {"-tls1_3", "-Verify", "p256", "ecdsa_secp384r1_sha384:rsa_pss_rsae_sha256", false},
      {"-tls1_3", "-verify", "p256", "ecdsa_secp384r1_sha384:rsa_pss_rsae_sha256", false},
      {"-tls1_3", "-verify", "rsa", "rsa_pss_rsae_sha384", true},
      // A key bound to SHA-256 signs under no scheme of another hash.
      {"-tls1_3", "-Verify", "rsapss", "rsa_pss_pss_sha384:rsa_pss_pss_sha256", true},
      {"-tls1_3", "-Verify", "rsapss", "rsa_pss_pss_sha512:rsa_pss_rsae_sha256", false},
      {"-tls1_3", "-verify", "rsapss", "rsa_pss_pss_sha512:rsa_pss_rsae_sha256", false},
      {"-tls1_2", "-Verify", "rsapss", "rsa_pss_pss_sha384:rsa_pss_pss_sha256", true},
      {"-tls1_2", "-Verify", "rsa", "rsa_pss_rsae_sha384", true},
      {"-tls1_2", "-Verify", "rsa", "RSA+SHA512", true},
      {"-tls1_2", "-Verify", "rsa", "ECDSA+SHA256", false},
      {"-tls1_2", "-verify", "rsa", "ECDSA+SHA256", false},
      {"-tls1_2", "-verify", "p256", "rsa_pss_rsae_sha256", false},
      {"-tls1_2", "-verify", "p256", "ECDSA+SHA256", true},
  };
  testtools::TTempDir Dir("axtlssig");
  const std::string D = Dir.Path().string();
  for (const char* Kind : {"rsa", "rsapss", "p256", "p384"}) ASSERT_TRUE(MakeCertificate(D, Kind));
  auto Trusted = LoadCertificate(D, "ca", false);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Version) + " " + Case.Verify + " " + Case.Kind + " " + Case.Schemes);
    int Port = 0;
    auto Peer = StartOpenSSLServer("-naccept 1 -rev " + std::string(Case.Verify) + " 1 -verify_return_error -CAfile " +
                                       D + "/ca.crt -cert " + D + "/rsa.crt -key " + D + "/rsa.key " +
                                       Case.Version + " -client_sigalgs " + Case.Schemes,
                                   Port);
    ASSERT_TRUE(Peer);
    const int S = ConnectLoopback(Port);
    ASSERT_GE(S, 0);
    const bool Required = std::string(Case.Verify) == "-Verify";
    ExchangeWithClientCertificate(*Peer, S, D, Case.Kind, Trusted.get(),
                                  {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256},
                                  "signed as asked\n", "deksa sa dengis\n", Case.Fits, Required);
    close(S);
  }
}

}  // namespace

namespace {

// Waits until the socket holds at least Count unread bytes; false after 5 s.
bool WaitForPending(int Socket, int Count) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int Pending = 0;
    if (ioctl(Socket, FIONREAD, &Pending) == 0 && Pending >= Count) return true;
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A client that allows TLS 1.3 and older versions lists every version it
// allows in supported_versions (RFC 8446 4.2.1): a server that knows the
// extension decides by it alone, so openssl s_server limited to TLS 1.0
// answers a hello listing TLS 1.3 (and 1.2) only with protocol_version. With
// TLS 1.0 listed, the session is TLS 1.0 and a line comes back.
TEST(OpenSSLServerSession, ClientAllowingTls13AndTls10ReachesATls10Server) {
  testtools::TTempDir Dir("axtlsvers");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(MakeCertificate(D, "rsa"));
  const TScSSLProtocols Settings[] = {{spTls1, spTls13}, {spTls1, spTls12, spTls13}};
  for (const TScSSLProtocols& Protocols : Settings) {
    SCOPED_TRACE(Protocols.Contains(spTls12) ? "TLS 1.0, 1.2 and 1.3" : "TLS 1.0 and 1.3");
    int Port = 0;
    auto Server = StartOpenSSLServer("-naccept 1 -rev -tls1 -cipher DEFAULT:@SECLEVEL=0 -cert " + D +
                                         "/rsa.crt -key " + D + "/rsa.key",
                                     Port);
    ASSERT_TRUE(Server);
    const int S = ConnectLoopback(Port);
    ASSERT_GE(S, 0);
    const timeval Limit{5, 0};
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    auto Trusted = LoadCertificate(D, "ca", false);
    TScSecurityOptions O;
    TTLSHelloExtensions Hello, ServerHello;
    ClientOptions(O, Hello, ServerHello, Protocols, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_CBC_SHA});
    O.CACertificate = Trusted.get();
    {
      TSecureController Client(O);
      WireSocket(Client, S);
      try {
        Client.Negotiate();
        EXPECT_EQ(Client.GetSessionInfo().Protocol, spTls1);
        const std::string Line = "abc\n";
        Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
        EXPECT_EQ(ReceiveLine(Client), "cba\n");
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what() << "\n" << Server->ReadAll();
      }
    }
    close(S);
  }
}

// openssl s_server (its "R" command) asks a TLS 1.2 client that allows
// renegotiation for a new handshake; Front sends what comes before the
// client's next send. The send carries the handshake on to its end (nobody
// else reads), then lines go both ways under the new keys.
void RenegotiateWithOpenSSLServer(const char* DirName,
                                  const std::function<void(TCommandedServer&, TSecureController&, int)>& Front) {
  testtools::TTempDir Dir(DirName);
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(MakeCertificate(D, "rsa"));
  TCommandedServer Commanded(D, "-naccept 1 -tls1_2 -cert " + D + "/rsa.crt -key " + D + "/rsa.key");
  ASSERT_TRUE(Commanded.Started());
  TPeerProcess& Server = *Commanded.Peer;
  const int S = Commanded.Connect(5);
  ASSERT_GE(S, 0);
  auto Trusted = LoadCertificate(D, "ca", false);
  TScSecurityOptions O;
  TTLSHelloExtensions Hello, ServerHello;
  ClientOptions(O, Hello, ServerHello, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
  O.CACertificate = Trusted.get();
  O.AllowRenegotiation = true;
  O.Timeout = 4000;
  {
    TSecureController Client(O);
    WireSocket(Client, S);
    try {
      Client.Negotiate();
      Front(Commanded, Client, S);
      if (!::testing::Test::HasFatalFailure()) {
        const std::string Ping = "ping\n";
        Client.Send(reinterpret_cast<const uint8_t*>(Ping.data()), int32_t(Ping.size()));
        EXPECT_FALSE(Client.RecordLayer().GetNegotiating());
        EXPECT_TRUE(Server.WaitFor("ping"));
        if (Commanded.Command("pong\n")) EXPECT_EQ(ReceiveLine(Client), "pong\n");
        else ADD_FAILURE() << "the server took no command";
        Client.Shutdown();
      }
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what() << "\n" << Server.ReadAll();
    }
  }
  close(S);
}

// The request right after a line: our synchronous client takes both in one
// read, so a second handshake is running when it next sends.
TEST(OpenSSLServerSession, SynchronousClientFinishesAServerRenegotiationWhenSending) {
  RenegotiateWithOpenSSLServer("axtlsrreq", [](TCommandedServer& Commanded, TSecureController& Client, int S) {
    // A protected record of a 6-byte line is 35 bytes under AES-GCM, the
    // HelloRequest 33: both must be waiting before the client reads.
    ASSERT_TRUE(Commanded.Command("hello\n"));
    EXPECT_TRUE(WaitForPending(S, 35));
    ASSERT_TRUE(Commanded.Command("R\n"));
    EXPECT_TRUE(WaitForPending(S, 68));
    EXPECT_EQ(ReceiveLine(Client), "hello\n");
    EXPECT_TRUE(Client.RecordLayer().GetNegotiating());
  });
}

// Application data may come between the records of a renegotiation: the
// server sends a line after its request, before the client's ClientHello
// reaches it. The line is protected under the keys in use, and the client
// takes it while its new handshake runs.
TEST(OpenSSLServerSession, ClientTakesDataSentDuringAServerRenegotiation) {
  RenegotiateWithOpenSSLServer("axtlsrdat", [](TCommandedServer& Commanded, TSecureController& Client, int S) {
    // The HelloRequest is 33 bytes under AES-GCM, a 6-byte line 35: both
    // wait before the client reads, the request first.
    ASSERT_TRUE(Commanded.Command("R\n"));
    EXPECT_TRUE(WaitForPending(S, 33));
    ASSERT_TRUE(Commanded.Command("hello\n"));
    EXPECT_TRUE(WaitForPending(S, 68));
    EXPECT_EQ(ReceiveLine(Client), "hello\n");
  });
}

// TLS 1.3 post-handshake authentication with openssl s_server: -verify 1
// asks for a certificate in the handshake, its "c" command asks again
// later. Our synchronous client answers two later requests in one
// connection, after the server's session tickets or with none sent, each
// over the handshake and that request alone; lines flow both ways after
// each answer.
TEST(OpenSSLServerSession, ClientAnswersPostHandshakeCertificateRequests) {
  testtools::TTempDir Dir("axtlspha");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(MakeCertificate(D, "rsa"));
  ASSERT_TRUE(MakeCertificate(D, "p256"));
  auto Trusted = LoadCertificate(D, "ca", false);
  for (const std::string Tickets : {"2", "0"}) {
    SCOPED_TRACE("tickets " + Tickets);
    TCommandedServer Commanded(D, "-naccept 1 -tls1_3 -verify 1 -CAfile " + D + "/ca.crt -cert " +
                                      D + "/rsa.crt -key " + D + "/rsa.key -num_tickets " + Tickets);
    ASSERT_TRUE(Commanded.Started());
    TPeerProcess& Server = *Commanded.Peer;
    const int S = Commanded.Connect(10);
    ASSERT_GE(S, 0);
    TScSecurityOptions O;
    TTLSHelloExtensions Hello, ServerHello;
    ClientOptions(O, Hello, ServerHello, {spTls13}, {caAES_128_GCM_SHA256});
    O.CACertificate = Trusted.get();
    Hello.FindOrCreate<TTLSPostHandshakeAuthExtension>();
    int Requests = 0;
    O.OnCertificateRequest = [&](const TScDistinguishedNameList*, TScCertificateList* L) {
      ++Requests;
      auto C = LoadCertificate(D, "p256", true);
      L->Add(C);
    };
    {
      TSecureController Client(O);
      WireSocket(Client, S);
      auto Send = [&](const std::string& Line) {
        Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      };
      try {
        Client.Negotiate();
        Send("one\n");
        ASSERT_TRUE(Server.WaitFor("one"));
        for (const std::string Round : {"1", "2"}) {
          // The request is read and answered while the client waits for a
          // line; the line is asked for once the server has the answer.
          std::string Got, Failure;
          std::thread Reader([&] {
            try {
              Got = ReceiveLine(Client);
            } catch (const std::exception& E) {
              Failure = E.what();
            }
          });
          EXPECT_TRUE(Commanded.Command("c\n"));
          const bool Answered = Server.WaitFor("depth=0");
          EXPECT_TRUE(Commanded.Command("ping " + Round + "\n"));
          Reader.join();
          ASSERT_TRUE(Answered) << Round << ": " << Failure;
          EXPECT_EQ(Got, "ping " + Round + "\n") << Failure;
          Send("pong " + Round + "\n");
          EXPECT_TRUE(Server.WaitFor("pong " + Round)) << Server.Output;
        }
        Client.Shutdown();
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what() << "\n" << Server.ReadAll();
      }
    }
    close(S);
    EXPECT_EQ(Requests, 3);
  }
}

}  // namespace
