// Our client against our server over a socket pair: every version and
// suite family, both certificate kinds, client certificates, key updates
// and the refusals a server makes when the client's offer does not fit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "security/asn1/ErrorCodeOf.h"
#include "security/tls/ScServerHandshakeLayer.h"
#include "security/tls/ScSessionTickets.h"
#include "security/tls/TLSPeers.h"

namespace {

using namespace ax;
using namespace tlstest;
using asn1test::CodeOf;

std::unique_ptr<testtools::TTempDir> Dir;

std::string DirPath() {
  if (!Dir) {
    Dir = std::make_unique<testtools::TTempDir>("axtlsloop");
    const std::string D = Dir->Path().string();
    MakeCertificate(D, "rsa");
    MakeCertificate(D, "p256");
  }
  return Dir->Path().string();
}

struct TSide {
  TScSecurityOptions Options;
  TTLSHelloExtensions Hello, ServerHello;
  // Every byte this side sent, as it went to the socket.
  TBytes Sent;
};

// Wires C to Socket, keeping a copy of what it sends in Sent.
void WireRecordingSocket(TSecureController& C, int Socket, TBytes& Sent) {
  WireSocket(C, Socket);
  C.OnSend = [Send = C.OnSend, &Sent](const uint8_t* B, int32_t N) {
    Sent.insert(Sent.end(), B, B + N);
    Send(B, N);
  };
}

void MakeServer(TSide& S, TScSSLProtocols Protocols, const std::string& Kind) {
  S.Options.ConnectionEnd = ceServer;
  S.Options.Protocols = Protocols;
  S.Options.CipherSuites = {
      caAES_128_GCM_SHA256, caAES_256_GCM_SHA384, caCHACHA20_POLY1305_SHA256,
      caECDHE_ECDSA_AES_128_GCM_SHA256, caECDHE_ECDSA_AES_256_GCM_SHA384,
      caECDHE_ECDSA_AES_128_CBC_SHA, caECDHE_ECDSA_AES_256_CBC_SHA384,
      caECDHE_RSA_AES_128_GCM_SHA256, caECDHE_RSA_AES_256_GCM_SHA384,
      caECDHE_RSA_CHACHA20_POLY1305_SHA256, caECDHE_RSA_AES_128_CBC_SHA,
      caECDHE_RSA_AES_256_CBC_SHA384, caDHE_RSA_AES_128_GCM_SHA256, caDHE_RSA_AES_128_CBC_SHA,
      caDHE_RSA_AES_256_CBC_SHA256, caRSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA,
      caRSA_AES_256_CBC_SHA256, caDHE_RSA_3DES_168_CBC_SHA, caRSA_3DES_168_CBC_SHA};
  S.Options.ClientHelloExtensions = &S.Hello;
  S.Options.ServerHelloExtensions = &S.ServerHello;
  S.Options.Timeout = 10000;
  const std::string D = DirPath();
  S.Options.OnCertificateRequest = [D, Kind](const TScDistinguishedNameList*,
                                             TScCertificateList* List) {
    auto C = LoadCertificate(D, Kind, true);
    List->Add(C);
  };
}

void MakeClient(TSide& C, TScSSLProtocols Protocols, TScSSLCipherAlgorithmArray Suites,
                TScCertificate* Trusted) {
  ClientOptions(C.Options, C.Hello, C.ServerHello, Protocols, std::move(Suites));
  C.Options.CACertificate = Trusted;
}

// Runs a handshake between the two sides; the server echoes one line back
// reversed. Answers the client's error code, seSuccess when all went well.
struct TRun {
  TScErrorCode ClientCode = seSuccess;
  TScErrorCode ServerCode = seSuccess;
  TScSSLProtocol Protocol = spSsl3;
  TScSSLCipherAlgorithm Suite = caNone;
  std::string Echo;
  bool ServerSawClientCertificate = false;
};

TRun RunPair(TSide& Client, TSide& Server,
             const std::function<void(TSecureController&)>& AfterHandshake = nullptr) {
  int Pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, Pair);
  TRun R;
  std::thread ServerThread([&] {
    TSecureController S(Server.Options);
    WireSocket(S, Pair[1]);
    try {
      S.Negotiate();
      R.ServerSawClientCertificate = S.GetRemoteCertificate() != nullptr;
      std::string Line = ReceiveLine(S);
      std::string Back(Line.rbegin(), Line.rend());
      if (!Back.empty()) Back = Back.substr(1) + "\n";
      S.Send(reinterpret_cast<const uint8_t*>(Back.data()), int32_t(Back.size()));
      ReceiveLine(S);  // until the client closes
    } catch (const EScError& E) {
      R.ServerCode = E.ErrorCode;
    } catch (const std::exception&) {
      R.ServerCode = seInternalError;
    }
    shutdown(Pair[1], SHUT_RDWR);
  });
  {
    TSecureController C(Client.Options);
    WireRecordingSocket(C, Pair[0], Client.Sent);
    try {
      C.Negotiate();
      R.Protocol = C.GetSessionInfo().Protocol;
      R.Suite = C.GetSessionInfo().CipherAlgorithm;
      if (AfterHandshake) AfterHandshake(C);
      const std::string Line = "abc def\n";
      C.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      R.Echo = ReceiveLine(C);
      C.Shutdown();
    } catch (const EScError& E) {
      R.ClientCode = E.ErrorCode;
    }
    shutdown(Pair[0], SHUT_RDWR);
  }
  ServerThread.join();
  close(Pair[0]);
  close(Pair[1]);
  return R;
}

struct TLoopCase {
  const char* Name;
  const char* Cert;
  TScSSLProtocols Protocols;
  TScSSLCipherAlgorithm Suite;
  TScSSLProtocol Expected;
};

const TLoopCase kLoopCases[] = {
    {"Tls13Aes128Rsa", "rsa", {spTls12, spTls13}, caAES_128_GCM_SHA256, spTls13},
    {"Tls13Aes256Ec", "p256", {spTls13}, caAES_256_GCM_SHA384, spTls13},
    {"Tls13ChaChaRsa", "rsa", {spTls13}, caCHACHA20_POLY1305_SHA256, spTls13},
    {"Tls12EcdheRsaGcm", "rsa", {spTls12}, caECDHE_RSA_AES_128_GCM_SHA256, spTls12},
    {"Tls12EcdheRsaGcm384", "rsa", {spTls12}, caECDHE_RSA_AES_256_GCM_SHA384, spTls12},
    {"Tls12EcdheRsaChaCha", "rsa", {spTls12}, caECDHE_RSA_CHACHA20_POLY1305_SHA256, spTls12},
    {"Tls12EcdheEcdsaGcm", "p256", {spTls12}, caECDHE_ECDSA_AES_128_GCM_SHA256, spTls12},
    {"Tls12EcdheEcdsaCbc384", "p256", {spTls12}, caECDHE_ECDSA_AES_256_CBC_SHA384, spTls12},
    {"Tls12DheRsaGcm", "rsa", {spTls12}, caDHE_RSA_AES_128_GCM_SHA256, spTls12},
    {"Tls12DheRsaCbc256", "rsa", {spTls12}, caDHE_RSA_AES_256_CBC_SHA256, spTls12},
    {"Tls12RsaGcm", "rsa", {spTls12}, caRSA_AES_128_GCM_SHA256, spTls12},
    {"Tls12RsaCbc", "rsa", {spTls12}, caRSA_AES_256_CBC_SHA256, spTls12},
    {"Tls11EcdheRsaCbc", "rsa", {spTls11}, caECDHE_RSA_AES_128_CBC_SHA, spTls11},
    {"Tls11EcdheEcdsaCbc", "p256", {spTls11}, caECDHE_ECDSA_AES_128_CBC_SHA, spTls11},
    {"Tls10DheRsaCbc", "rsa", {spTls1}, caDHE_RSA_AES_128_CBC_SHA, spTls1},
    {"Tls10RsaCbc", "rsa", {spTls1}, caRSA_AES_128_CBC_SHA, spTls1},
    {"Ssl3RsaAes", "rsa", {spSsl3}, caRSA_AES_128_CBC_SHA, spSsl3},
    {"Ssl3Rsa3Des", "rsa", {spSsl3}, caRSA_3DES_168_CBC_SHA, spSsl3},
    {"Ssl3DheRsa3Des", "rsa", {spSsl3, spTls1}, caDHE_RSA_3DES_168_CBC_SHA, spTls1},
    {"Ssl3DheRsaOnly", "rsa", {spSsl3}, caDHE_RSA_3DES_168_CBC_SHA, spSsl3},
};

class Loopback : public ::testing::TestWithParam<TLoopCase> {};

TEST_P(Loopback, HandshakeAndEcho) {
  const TLoopCase& L = GetParam();
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, L.Protocols, L.Cert);
  MakeClient(Client, L.Protocols, {L.Suite}, Trusted.get());
  const TRun R = RunPair(Client, Server);
  EXPECT_EQ(R.ClientCode, seSuccess);
  EXPECT_EQ(R.ServerCode, seSuccess);
  EXPECT_EQ(R.Protocol, L.Expected);
  EXPECT_EQ(R.Suite, L.Suite);
  EXPECT_EQ(R.Echo, "fed cba\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, Loopback, ::testing::ValuesIn(kLoopCases),
                         [](const auto& I) { return std::string(I.param.Name); });

TEST(LoopbackHandshake, ServerAsksAnotherGroupWhenNoShareFits) {
  // The client offers an x25519 share; the server takes P-256 or an ffdhe
  // group only and must ask again for the group it wants.
  for (TScKExNamedGroupType Group : {kex_secp256r1, kex_ffDHE2048}) {
    auto Trusted = LoadCertificate(DirPath(), "ca", false);
    TSide Client, Server;
    MakeServer(Server, {spTls13}, "rsa");
    Server.Options.NamedGroups = TScKExNamedGroupTypes{Group};
    MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256}, Trusted.get());
    const TRun R = RunPair(Client, Server);
    EXPECT_EQ(R.ClientCode, seSuccess) << int(Group);
    EXPECT_EQ(R.Echo, "fed cba\n");
    ASSERT_NE(Client.Hello.Find<TTLSKeyShareExtension>(), nullptr);
    EXPECT_EQ(Client.Hello.Find<TTLSKeyShareExtension>()->Groups(0), Group);
  }
}

TEST(LoopbackHandshake, ClientCertificateReachesTheServer) {
  for (TScSSLProtocols Protocols :
       {TScSSLProtocols{spSsl3}, TScSSLProtocols{spTls12}, TScSSLProtocols{spTls13}}) {
    for (const char* Kind : {"rsa", "p256"}) {
      // SSL 3.0 signs with RSA keys only.
      if (Protocols.Contains(spSsl3) && std::string(Kind) != "rsa") continue;
      auto Trusted = LoadCertificate(DirPath(), "ca", false);
      auto ClientTrusted = LoadCertificate(DirPath(), "ca", false);
      TSide Client, Server;
      MakeServer(Server, Protocols, "rsa");
      Server.Options.RequestClientCertificate = true;
      Server.Options.CACertificate = ClientTrusted.get();
      MakeClient(Client, Protocols,
                 {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA},
                 Trusted.get());
      const std::string D = DirPath();
      const std::string K = Kind;
      Client.Options.OnCertificateRequest = [D, K](const TScDistinguishedNameList*,
                                                   TScCertificateList* List) {
        auto C = LoadCertificate(D, K, true);
        List->Add(C);
      };
      const TRun R = RunPair(Client, Server);
      EXPECT_EQ(R.ClientCode, seSuccess) << Kind;
      EXPECT_EQ(R.ServerCode, seSuccess) << Kind;
      EXPECT_TRUE(R.ServerSawClientCertificate) << Kind;
      EXPECT_EQ(R.Echo, "fed cba\n");
    }
  }
}

// What a side sent before its ChangeCipherSpec, in the clear: the alerts
// (level and description) and the types of the handshake messages, in order.
struct TClearFlight {
  std::vector<std::pair<uint8_t, uint8_t>> Alerts;
  std::vector<uint8_t> Messages;
};

TClearFlight ReadClearFlight(const TBytes& Sent) {
  TClearFlight F;
  TBytes Handshake;
  for (size_t At = 0; At + 5 <= Sent.size();) {
    const uint8_t Type = Sent[At];
    const size_t Length = size_t(Sent[At + 3]) << 8 | Sent[At + 4];
    if (Type == 20 || At + 5 + Length > Sent.size()) break;
    const uint8_t* Body = Sent.data() + At + 5;
    if (Type == 21 && Length == 2) F.Alerts.emplace_back(Body[0], Body[1]);
    if (Type == 22) Handshake.insert(Handshake.end(), Body, Body + Length);
    At += 5 + Length;
  }
  for (size_t At = 0; At + 4 <= Handshake.size();) {
    F.Messages.push_back(Handshake[At]);
    At += 4 + (size_t(Handshake[At + 1]) << 16 | size_t(Handshake[At + 2]) << 8 | Handshake[At + 3]);
  }
  return F;
}

// A client without a certificate answers a certificate request: in SSL 3.0
// with a no_certificate warning alert (41) and no Certificate message, from
// TLS 1.0 on with an empty Certificate message. A server that only asks
// goes on without a certificate; one whose application insists refuses.
TEST(LoopbackHandshake, ClientWithoutCertificateAnswersTheRequest) {
  const struct {
    TScSSLProtocol Protocol;
    bool Insist;
  } Cases[] = {{spSsl3, false}, {spSsl3, true}, {spTls1, false}, {spTls12, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(int(C.Protocol)) + (C.Insist ? " insisting" : " asking"));
    auto Trusted = LoadCertificate(DirPath(), "ca", false);
    TSide Client, Server;
    MakeServer(Server, TScSSLProtocols{C.Protocol}, "rsa");
    Server.Options.RequestClientCertificate = true;
    if (C.Insist)
      Server.Options.OnRemoteCertificateValidation =
          [](TScCertificate* Leaf, const std::vector<TScCertificate*>&, TScCertificateStatusSet& S) {
            if (!Leaf) S.Include(csOtherError);
          };
    MakeClient(Client, TScSSLProtocols{C.Protocol}, {caRSA_AES_128_CBC_SHA}, Trusted.get());
    const TRun R = RunPair(Client, Server);
    if (C.Insist) {
      EXPECT_EQ(R.ServerCode, seCertificateNotValid);
      EXPECT_NE(R.ClientCode, seSuccess);
    } else {
      EXPECT_EQ(R.ClientCode, seSuccess);
      EXPECT_EQ(R.ServerCode, seSuccess);
      EXPECT_FALSE(R.ServerSawClientCertificate);
      EXPECT_EQ(R.Echo, "fed cba\n");
    }
    const TClearFlight F = ReadClearFlight(Client.Sent);
    const uint8_t CertificateType = 11, ClientKeyExchangeType = 16;
    const bool SentCertificate =
        std::find(F.Messages.begin(), F.Messages.end(), CertificateType) != F.Messages.end();
    EXPECT_NE(std::find(F.Messages.begin(), F.Messages.end(), ClientKeyExchangeType), F.Messages.end());
    if (C.Protocol == spSsl3) {
      EXPECT_FALSE(SentCertificate);
      EXPECT_EQ(F.Alerts, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 41}}));
    } else {
      EXPECT_TRUE(SentCertificate);
      EXPECT_TRUE(F.Alerts.empty());
    }
  }
}

TEST(LoopbackHandshake, UntrustedServerCertificateIsRefused) {
  auto Other = LoadCertificate(DirPath(), "p256", false);
  TSide Client, Server;
  MakeServer(Server, {spTls13}, "rsa");
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256}, Other.get());
  const TRun R = RunPair(Client, Server);
  // A CA that is not the issuer of the server's certificate anchors
  // nothing: the chain is under no trusted CA.
  EXPECT_EQ(R.ClientCode, seCertNotTrusted);
  // TLS 1.3 makes the unknown_ca alert fatal.
  EXPECT_EQ(R.ServerCode, seFailureAlert);
}

TEST(LoopbackHandshake, KeyUpdateKeepsTheConnectionGoing) {
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, {spTls13}, "rsa");
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256}, Trusted.get());
  const TRun R = RunPair(Client, Server, [](TSecureController& C) {
    const uint8_t Nothing = 0;
    C.Send(&Nothing, 0);  // one empty record under the first keys
    ASSERT_EQ(C.RecordLayer().WriteSequence(), 1u);
    C.Renegotiate();
    // New keys restart the record count; the echo below crosses the update
    // in both directions, since the update asks the server for one too.
    EXPECT_EQ(C.RecordLayer().WriteSequence(), 0u);
  });
  EXPECT_EQ(R.ClientCode, seSuccess);
  EXPECT_EQ(R.ServerCode, seSuccess);
  EXPECT_EQ(R.Echo, "fed cba\n");
}

TEST(LoopbackHandshake, ServerPicksTheSuiteItsCertificateCanServe) {
  // The client prefers an ECDSA suite, but the server holds an RSA key.
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, {spTls12}, "rsa");
  MakeClient(Client, {spTls12},
             {caECDHE_ECDSA_AES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256}, Trusted.get());
  const TRun R = RunPair(Client, Server);
  EXPECT_EQ(R.ClientCode, seSuccess);
  EXPECT_EQ(R.Suite, caECDHE_RSA_AES_128_GCM_SHA256);
}

TEST(LoopbackHandshake, ServerRefusesWhatItCannotServe) {
  struct TRefusal {
    const char* Name;
    TScSSLProtocols ClientProtocols, ServerProtocols;
    TScSSLCipherAlgorithm Suite;
    TScErrorCode ServerCode;
  };
  const TRefusal Cases[] = {
      // Only an ECDSA suite offered to an RSA server.
      {"NoSuiteForKey", {spTls12}, {spTls12}, caECDHE_ECDSA_AES_128_GCM_SHA256,
       seVerifyEncAlgFailed},
      // A TLS 1.2-only suite in a TLS 1.1 handshake.
      {"GcmBelowTls12", {spTls11, spTls12}, {spTls11}, caECDHE_RSA_AES_128_GCM_SHA256,
       seVerifyEncAlgFailed},
      {"NoCommonVersion", {spTls13}, {spTls12}, caAES_128_GCM_SHA256, seNotAgreeOnProtocol},
  };
  for (const TRefusal& C : Cases) {
    auto Trusted = LoadCertificate(DirPath(), "ca", false);
    TSide Client, Server;
    MakeServer(Server, C.ServerProtocols, "rsa");
    MakeClient(Client, C.ClientProtocols, {C.Suite, caECDHE_RSA_AES_128_CBC_SHA}, Trusted.get());
    if (C.Suite == caECDHE_RSA_AES_128_GCM_SHA256)
      Client.Options.CipherSuites = {caECDHE_RSA_AES_128_GCM_SHA256};
    else
      Client.Options.CipherSuites = {C.Suite};
    const TRun R = RunPair(Client, Server);
    EXPECT_EQ(R.ServerCode, C.ServerCode) << C.Name;
    EXPECT_NE(R.ClientCode, seSuccess) << C.Name;
  }
}

TEST(LoopbackHandshake, ClientNeverOffersTls12SuitesToOlderVersionsOnly) {
  // With TLS 1.1 the highest version, GCM and SHA-256 suites are left out
  // of the hello; none left is an error before anything is sent.
  TSide Client;
  MakeClient(Client, {spTls1, spTls11}, {caECDHE_RSA_AES_128_GCM_SHA256, caRSA_AES_256_CBC_SHA256},
             nullptr);
  TSecureController C(Client.Options);
  C.OnSend = [](const uint8_t*, int32_t) {};
  C.OnReceive = [](uint8_t*, int32_t) { return int32_t(0); };
  EXPECT_EQ(CodeOf([&] { C.Negotiate(); }), seInvalidCipherAlgorithm);
}

// The body of extension Type in the first ClientHello record of Sent, or
// "-" when the hello carries none.
std::string HelloExtension(const TBytes& Sent, uint16_t Type) {
  size_t P = 5 + 4 + 2 + 32;  // record and handshake headers, version, random
  auto Need = [&](size_t N) { return P + N <= Sent.size(); };
  auto U16 = [&](size_t At) { return size_t(Sent[At]) << 8 | Sent[At + 1]; };
  if (!Need(1)) return "!";
  P += 1 + Sent[P];  // session id
  if (!Need(2)) return "!";
  P += 2 + U16(P);  // suites
  if (!Need(1)) return "!";
  P += 1 + Sent[P];  // compression
  if (!Need(2)) return "!";
  const size_t End = std::min(Sent.size(), P + 2 + U16(P));
  for (P += 2; P + 4 <= End; P += 4 + U16(P + 2))
    if (U16(P) == Type && P + 4 + U16(P + 2) <= End)
      return std::string(Sent.begin() + std::ptrdiff_t(P + 4), Sent.begin() + std::ptrdiff_t(P + 4 + U16(P + 2)));
  return "-";
}

// A version is offered only with a suite of its own: a server would pick
// it and find no suite to share. Settings that leave no version at all
// fail before anything is sent.
TEST(LoopbackHandshake, ClientOffersOnlyVersionsItHasSuitesFor) {
  const std::string None = "-";
  const struct {
    const char* Name;
    TScSSLProtocols Protocols;
    TScSSLCipherAlgorithmArray Suites;
    std::string SupportedVersions;  // body of extension 43
    uint8_t LegacyMinor;
  } Cases[] = {
      {"Tls12SuitesOnly", {spTls12, spTls13}, {caECDHE_RSA_AES_128_GCM_SHA256}, None, 3},
      {"Tls13SuitesOnly", {spTls12, spTls13}, {caAES_128_GCM_SHA256}, std::string("\x04\x03\x04\x7f\x1c", 5), 3},
      {"Both", {spTls12, spTls13}, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256},
       std::string("\x06\x03\x04\x7f\x1c\x03\x03", 7), 3},
      // GCM runs from TLS 1.2 on: with it alone TLS 1.1 has nothing.
      {"CbcOnlyBelowTls12", {spTls11, spTls12}, {caECDHE_RSA_AES_128_CBC_SHA}, None, 3},
      // The hello's own version is the highest one offered.
      {"CbcOnlyBesideTls13", {spTls11, spTls13}, {caECDHE_RSA_AES_128_CBC_SHA}, None, 2},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSide Client;
    MakeClient(Client, C.Protocols, C.Suites, nullptr);
    TSecureController Controller(Client.Options);
    TBytes Sent;
    Controller.OnSend = [&](const uint8_t* Data, int32_t Count) { Sent.insert(Sent.end(), Data, Data + Count); };
    Controller.OnReceive = [](uint8_t*, int32_t) { return int32_t(0); };
    CodeOf([&] { Controller.Negotiate(); });
    ASSERT_GT(Sent.size(), 11u);
    EXPECT_EQ(Sent[9], 3);
    EXPECT_EQ(Sent[10], C.LegacyMinor);
    EXPECT_EQ(HelloExtension(Sent, 43), C.SupportedVersions);
  }
  const struct {
    const char* Name;
    TScSSLProtocols Protocols;
    TScSSLCipherAlgorithmArray Suites;
  } Refused[] = {
      {"Tls13WithTls12Suite", {spTls13}, {caECDHE_RSA_AES_128_GCM_SHA256}},
      {"Tls12WithTls13Suite", {spTls12}, {caAES_128_GCM_SHA256, caAES_256_GCM_SHA384}},
  };
  for (const auto& C : Refused) {
    SCOPED_TRACE(C.Name);
    TSide Client;
    MakeClient(Client, C.Protocols, C.Suites, nullptr);
    TSecureController Controller(Client.Options);
    bool Sent = false;
    Controller.OnSend = [&](const uint8_t*, int32_t) { Sent = true; };
    Controller.OnReceive = [](uint8_t*, int32_t) { return int32_t(0); };
    EXPECT_EQ(CodeOf([&] { Controller.Negotiate(); }), seInvalidCipherAlgorithm);
    EXPECT_FALSE(Sent);
  }
}

// RC4 (RFC 7465) is never offered nor chosen, whatever a list names: the
// next suite both sides hold is taken, and a list of RC4 alone is refused
// before anything is sent.
TEST(LoopbackHandshake, Rc4IsNeverOfferedNorChosen) {
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, {spTls1}, "rsa");
  Server.Options.CipherSuites = {caRSA_RC4_128_SHA, caRSA_AES_128_CBC_SHA};
  MakeClient(Client, {spTls1}, {caRSA_RC4_128_SHA, caRSA_AES_128_CBC_SHA}, Trusted.get());
  const TRun R = RunPair(Client, Server);
  EXPECT_EQ(R.ClientCode, seSuccess);
  EXPECT_EQ(R.Suite, caRSA_AES_128_CBC_SHA);

  TSide Only;
  MakeClient(Only, {spTls1}, {caRSA_RC4_128_MD5, caRSA_RC4_128_SHA, caECDHE_RSA_RC4_128_SHA}, nullptr);
  TSecureController C(Only.Options);
  C.OnSend = [](const uint8_t*, int32_t) {};
  C.OnReceive = [](uint8_t*, int32_t) { return int32_t(0); };
  EXPECT_EQ(CodeOf([&] { C.Negotiate(); }), seInvalidCipherAlgorithm);
}

}  // namespace

namespace {

TEST(LoopbackHandshake, ServerNameIsCheckedAgainstTheCertificate) {
  struct TCase {
    const char* Name;
    TScErrorCode Client;
  };
  const TCase Cases[] = {{"localhost", seSuccess}, {"other.example", seInvalidSubjectName}};
  for (const TCase& C : Cases) {
    auto Trusted = LoadCertificate(DirPath(), "ca", false);
    TSide Client, Server;
    MakeServer(Server, {spTls12, spTls13}, "p256");
    MakeClient(Client, {spTls12, spTls13}, {caAES_128_GCM_SHA256}, Trusted.get());
    Client.Hello.FindOrCreate<TTLSServerNameExtension>().ServerNames = {C.Name};
    const TRun R = RunPair(Client, Server);
    EXPECT_EQ(R.ClientCode, C.Client) << C.Name;
  }
}

}  // namespace

namespace {

// An application's own ticket codec: the ticket is a number; the server
// keeps the session it stands for, as the library handed it over.
struct TKeptTickets {
  struct TKept {
    std::unique_ptr<TScSSLSessionInfo> Session;
    int32_t CreateTime;
    uint32_t AgeAdd;
  };
  std::vector<TKept> Kept;

  void Install(TScTicketEvents& Events) {
    Events.OnCreateNewSessionTicket = [this](const TScSSLSessionInfo& S, TScNewSessionTicket& T) {
      auto Copy = std::make_unique<TScSSLSessionInfo>();
      Copy->Assign(S);
      Kept.push_back({std::move(Copy), T.CreateTime, T.AgeAdd});
      T.Ticket = {uint8_t(Kept.size() - 1)};
    };
    Events.OnDecodeTicket = [this](TScNewSessionTicket& T, TScSSLSessionInfo& S, bool& IsValid) {
      IsValid = T.Ticket.size() == 1 && T.Ticket[0] < Kept.size();
      if (!IsValid) return;
      const TKept& K = Kept[T.Ticket[0]];
      S.Assign(*K.Session);
      T.CreateTime = K.CreateTime;
      T.AgeAdd = K.AgeAdd;
    };
  }
};

// A TLS 1.3 session resumes through a ticket of the built-in format and
// through one of an application codec that keeps the session it is given.
// A ticket whose lifetime is zero is to be dropped at once (RFC 8446 4.6.1):
// the client keeps none such, so that it neither offers one nor lets it push
// out a live one. A server that takes no group the client sent a share of
// asks again in both rounds, in the second one while the ticket is offered.
TEST(LoopbackHandshake, Tls13SessionResumesWithATicket) {
  const struct {
    const char* Name;
    bool OwnCodec;
    int32_t Lifetime;
    int32_t Kept;  // tickets the client keeps from the first round
    bool AskAgain;  // the server takes P-256 only: the x25519 share is asked again
  } Cases[] = {
      {"built-in tickets", false, 600, 2, false},
      {"application codec", true, 600, 2, false},
      {"tickets of no lifetime", false, 0, 0, false},
      {"through a retry request", false, 600, 2, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Trusted = LoadCertificate(DirPath(), "ca", false);
    TScSSLSessionInfo Saved;
    TKeptTickets Codec;
    bool Resumed[2] = {true, false};
    for (int Round = 0; Round < 2; ++Round) {
      TSide Client, Server;
      MakeServer(Server, {spTls13}, "rsa");
      Server.Options.SessionTicketCount = 2;
      Server.Options.SessionTicketLifetime = Case.Lifetime;
      if (Case.OwnCodec) Codec.Install(Server.Options.TicketEvents);
      if (Case.AskAgain) Server.Options.NamedGroups = TScKExNamedGroupTypes{kex_secp256r1};
      MakeClient(Client, {spTls13}, {caAES_256_GCM_SHA384}, Trusted.get());
      Client.Options.SessionInfo = &Saved;
      const TRun R = RunPair(Client, Server, [&](TSecureController& C) {
        Resumed[Round] = C.RecordLayer().Handshake().Abbreviated();
      });
      EXPECT_EQ(R.ClientCode, seSuccess) << Round;
      EXPECT_EQ(R.ServerCode, seSuccess) << Round;
      EXPECT_EQ(R.Echo, "fed cba\n");
      if (Case.AskAgain) {
        ASSERT_NE(Client.Hello.Find<TTLSKeyShareExtension>(), nullptr);
        EXPECT_EQ(Client.Hello.Find<TTLSKeyShareExtension>()->Groups(0), kex_secp256r1);
      }
      // The tickets of the first round arrived with the echo.
      if (Round == 0) {
        EXPECT_EQ(Saved.Tickets().Count(), Case.Kept);
      }
    }
    EXPECT_FALSE(Resumed[0]);
    EXPECT_EQ(Resumed[1], Case.Kept > 0);
  }
}

}  // namespace

namespace {

TEST(LoopbackHandshake, ServerAsksForRenegotiation) {
  // The server's HelloRequest makes a client that allows it run a second
  // handshake inside its next read; the line still comes back.
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, {spTls12}, "rsa");
  Server.Options.AllowRenegotiation = true;
  MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256}, Trusted.get());
  Client.Options.AllowRenegotiation = true;
  int Pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, Pair);
  std::string ServerError;
  bool Renegotiated = false;
  std::thread ServerThread([&] {
    TSecureController S(Server.Options);
    WireSocket(S, Pair[1]);
    try {
      S.Negotiate();
      S.Renegotiate();  // sends the HelloRequest
      const std::string Line = ReceiveLine(S);  // the new handshake runs first
      Renegotiated = Server.ServerHello.Find<TTLSRenegotiationIndicationExtension>()->Renegotiating;
      S.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      ReceiveLine(S);
    } catch (const std::exception& E) {
      ServerError = E.what();
    }
    shutdown(Pair[1], SHUT_RDWR);
  });
  std::string Echo, ClientError;
  {
    TSecureController C(Client.Options);
    WireSocket(C, Pair[0]);
    try {
      C.Negotiate();
      // Reading drives the renegotiation the server asked for.
      EXPECT_FALSE(C.WaitForData(1, 0));
      const std::string Line = "after\n";
      std::thread Reader([&] { Echo = ReceiveLine(C); });
      usleep(200000);
      // Sending waits while the second handshake runs on the reader's thread.
      C.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      Reader.join();
      C.Shutdown();
    } catch (const std::exception& E) {
      ClientError = E.what();
    }
    shutdown(Pair[0], SHUT_RDWR);
  }
  ServerThread.join();
  close(Pair[0]);
  close(Pair[1]);
  EXPECT_EQ(ClientError, "");
  EXPECT_EQ(ServerError, "");
  EXPECT_TRUE(Renegotiated);
  EXPECT_EQ(Echo, "after\n");
}

}  // namespace

namespace {

TEST(LoopbackHandshake, ServerMayInsistOnAClientCertificate) {
  for (TScSSLProtocols Protocols : {TScSSLProtocols{spTls12}, TScSSLProtocols{spTls13}}) {
    auto Trusted = LoadCertificate(DirPath(), "ca", false);
    TSide Client, Server;
    MakeServer(Server, Protocols, "rsa");
    Server.Options.RequestClientCertificate = true;
    Server.Options.OnRemoteCertificateValidation =
        [](TScCertificate* Leaf, const std::vector<TScCertificate*>&, TScCertificateStatusSet& S) {
          if (!Leaf) S.Include(csOtherError);
        };
    MakeClient(Client, Protocols, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256},
               Trusted.get());
    const TRun R = RunPair(Client, Server);
    EXPECT_EQ(R.ServerCode, seCertificateNotValid);
    EXPECT_NE(R.ClientCode, seSuccess);
  }
}

}  // namespace

namespace {

// A TLS 1.3 client's handshake is done at its Finished, before the server
// has judged it: a server that refuses the client for want of a certificate
// sends its alert and goes. A client that writes only then finds the
// connection gone; the alert waiting to be read is what it raises, not the
// failed write.
TEST(LoopbackHandshake, WriteAfterTheServerLeftRaisesItsAlert) {
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, {spTls13}, "rsa");
  Server.Options.RequestClientCertificate = true;
  Server.Options.OnRemoteCertificateValidation =
      [](TScCertificate* Leaf, const std::vector<TScCertificate*>&, TScCertificateStatusSet& S) {
        if (!Leaf) S.Include(csOtherError);
      };
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256}, Trusted.get());
  int Pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Pair), 0);
  TScErrorCode ServerCode = seSuccess;
  std::thread ServerThread([&] {
    TSecureController S(Server.Options);
    WireSocket(S, Pair[1]);
    try {
      S.Negotiate();
    } catch (const EScError& E) {
      ServerCode = E.ErrorCode;
    }
    close(Pair[1]);
  });
  {
    TSecureController C(Client.Options);
    WireSocket(C, Pair[0]);
    // The socket pair's reads end once the server has closed its end.
    C.SetReceiveKeepsDeadline(true);
    C.Negotiate();
    ServerThread.join();
    const std::string Line = "too late\n";
    try {
      C.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      ADD_FAILURE() << "a write to a connection the server closed succeeded";
    } catch (const EScError& E) {
      EXPECT_EQ(E.ErrorCode, seFailureAlert) << E.what();
    }
  }
  close(Pair[0]);
  EXPECT_EQ(ServerCode, seCertificateNotValid);
}

// A failed write over the caller's own receive function, whose waits need
// not end at any deadline, reads nothing more of the peer: a peer that
// stays connected and silent would hold the write for as long as it likes.
TEST(LoopbackHandshake, WriteFailingOverTheCallersTransportEndsAtOnce) {
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, {spTls13}, "rsa");
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256}, Trusted.get());
  int Pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Pair), 0);
  std::atomic<bool> Ended{false}, CutByWatch{false};
  std::thread ServerThread([&] {
    TSecureController S(Server.Options);
    WireSocket(S, Pair[1]);
    try {
      S.Negotiate();
    } catch (const EScError&) {
    }
    // Connected and silent until the client's write has ended, or until
    // the watch gives up on it.
    for (int I = 0; I < 600 && !Ended; ++I) usleep(50000);
    if (!Ended) {
      CutByWatch = true;
      shutdown(Pair[0], SHUT_RDWR);
    }
  });
  {
    TSecureController C(Client.Options);
    WireSocket(C, Pair[0]);
    C.Negotiate();
    auto Direct = C.OnSend;
    C.OnSend = [](const uint8_t*, int32_t) { throw EScError(seCannotWriteSocketData); };
    const std::string Line = "refused\n";
    EXPECT_THROW(C.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size())), EScError);
    Ended = true;
  }
  ServerThread.join();
  EXPECT_FALSE(CutByWatch) << "the failed write waited for the silent peer";
  close(Pair[0]);
  close(Pair[1]);
}

// A peer that stops reading and sends on without end: the client's write
// fails, and what the client reads of the peer's records before it gives
// up is bounded (a few records' worth), so the failed write ends with its
// own failure at once instead of taking in the flood.
TEST(LoopbackHandshake, WriteFailingUnderAFloodEndsAtOnce) {
  const testtools::Watchdog Guard(120);
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, {spTls13}, "rsa");
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256}, Trusted.get());
  int Pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Pair), 0);
  std::atomic<bool> Flooding{false};
  std::thread ServerThread([&] {
    TSecureController S(Server.Options);
    WireSocket(S, Pair[1]);
    try {
      S.Negotiate();
      // No more reading: every write of the client fails from now on.
      shutdown(Pair[1], SHUT_RD);
      const std::vector<uint8_t> Chunk(16384, 'x');
      Flooding = true;
      for (;;) S.Send(Chunk.data(), int32_t(Chunk.size()));
    } catch (const std::exception&) {
    }
    Flooding = true;
  });
  int64_t Buffered = -1;
  {
    TSecureController C(Client.Options);
    WireSocket(C, Pair[0]);
    // The socket pair's reads keep the deadline: the bounded read is taken.
    C.SetReceiveKeepsDeadline(true);
    C.Negotiate();
    while (!Flooding) std::this_thread::yield();
    const std::vector<uint8_t> Line(1000, 'y');
    try {
      // The first writes may still fit the transport's buffer.
      for (int I = 0; I < 100000; ++I) C.Send(Line.data(), int32_t(Line.size()));
      ADD_FAILURE() << "every write to a peer that reads nothing succeeded";
    } catch (const EScError& E) {
      EXPECT_NE(E.ErrorCode, seFailureAlert) << E.what();
    } catch (const std::exception&) {
      // The transport's own failure.
    }
    EXPECT_TRUE(C.Closed());
    Buffered = C.ReceiveBuffer().GetAvailable();
  }
  shutdown(Pair[0], SHUT_RDWR);
  ServerThread.join();
  close(Pair[0]);
  close(Pair[1]);
  // (A count past 2 GiB reads as negative.)
  EXPECT_GE(Buffered, 0);
  EXPECT_LT(Buffered, 1 << 20);
}

TEST(LoopbackHandshake, Tls13ServerSignsOnlyWithASchemeTheClientNamed) {
  // The client names PKCS #1 v1.5 alone, which TLS 1.3 does not allow for
  // CertificateVerify: the server cannot sign and says so.
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, {spTls13}, "rsa");
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256}, Trusted.get());
  Client.Hello.FindOrCreate<TTLSSignatureAlgorithmsExtension>().Add(ssRSA_PKCS1_SHA256);
  const TRun R = RunPair(Client, Server);
  EXPECT_EQ(R.ServerCode, seCannotSignData);
  EXPECT_EQ(R.ClientCode, seFailureAlert);
}

}  // namespace

namespace {

// A synchronous client reads the server's line and, in the same transport
// read, its HelloRequest; it then sends without anyone else reading. The
// send must carry the second handshake on itself rather than wait for a
// reader that does not exist.
TEST(LoopbackHandshake, SynchronousSendFinishesTheRenegotiationItself) {
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  TSide Client, Server;
  MakeServer(Server, {spTls12}, "rsa");
  Server.Options.AllowRenegotiation = true;
  MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256}, Trusted.get());
  Client.Options.AllowRenegotiation = true;
  Client.Options.Timeout = 4000;
  int Pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Pair), 0);
  // Every blocking transport read in this test gives up after 5 s.
  const timeval Limit{5, 0};
  for (int Fd : Pair) setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  std::promise<void> ServerReading, ClientReady;
  std::future<void> ClientIsReady = ClientReady.get_future();
  std::string ServerError;
  std::thread ServerThread([&] {
    TSecureController S(Server.Options);
    WireSocket(S, Pair[1]);
    bool Armed = false;
    auto Plain = S.OnReceive;
    S.OnReceive = [&](uint8_t* B, int32_t N) {
      // Both the line and the HelloRequest are in the client's socket now.
      if (Armed) {
        Armed = false;
        ServerReading.set_value();
      }
      return Plain(B, N);
    };
    try {
      S.Negotiate();
      // Both records go out only after the client's handshake returned, so
      // that its first read after it takes them together.
      if (ClientIsReady.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw EScError(seConnectionTimeout);
      const std::string First = "first\n";
      S.Send(reinterpret_cast<const uint8_t*>(First.data()), int32_t(First.size()));
      Armed = true;
      S.Renegotiate();
      const std::string Line = ReceiveLine(S);
      S.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      ReceiveLine(S);
    } catch (const std::exception& E) {
      ServerError = E.what();
    }
    if (Armed) ServerReading.set_value();
    shutdown(Pair[1], SHUT_RDWR);
  });
  std::string First, Echo, ClientError;
  {
    TSecureController C(Client.Options);
    WireSocket(C, Pair[0]);
    try {
      C.Negotiate();
      ClientReady.set_value();
      EXPECT_EQ(ServerReading.get_future().wait_for(std::chrono::seconds(10)),
                std::future_status::ready);
      First = ReceiveLine(C);
      // The HelloRequest came with the line: a second handshake is running.
      EXPECT_TRUE(C.RecordLayer().GetNegotiating());
      const std::string Line = "after\n";
      C.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      EXPECT_FALSE(C.RecordLayer().GetNegotiating());
      Echo = ReceiveLine(C);
      C.Shutdown();
    } catch (const std::exception& E) {
      ClientError = E.what();
    }
    shutdown(Pair[0], SHUT_RDWR);
  }
  ServerThread.join();
  close(Pair[0]);
  close(Pair[1]);
  EXPECT_EQ(ClientError, "");
  EXPECT_EQ(ServerError, "");
  EXPECT_EQ(First, "first\n");
  EXPECT_EQ(Echo, "after\n");
}

}  // namespace

namespace {

// A handshake signs and checks a PSS signature under the parameters of the
// scheme it uses, and the certificate's key keeps its own: whatever else
// the key signs or verifies, now or on another thread, is under the
// parameters set on it and no other.
TEST(LoopbackHandshake, PssSchemesLeaveTheCertificatesKeyAsItWas) {
  struct TCase {
    const char* Name;
    TScSSLProtocols Protocols;
    TScSSLCipherAlgorithm Suite;
    TScSSLSignatureScheme Scheme;
    bool ClientCertificate;
  };
  const TCase Cases[] = {
      {"1.3 CertificateVerify", {spTls13}, caAES_128_GCM_SHA256, ssRSA_PSS_RSAE_SHA384, false},
      {"1.3 both ends", {spTls13}, caAES_256_GCM_SHA384, ssRSA_PSS_RSAE_SHA512, true},
      {"1.2 key exchange", {spTls12}, caECDHE_RSA_AES_128_GCM_SHA256, ssRSA_PSS_RSAE_SHA256, false},
  };
  auto Trusted = LoadCertificate(DirPath(), "ca", false);
  auto ClientTrusted = LoadCertificate(DirPath(), "ca", false);
  const std::string D = DirPath();
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSide Client, Server;
    MakeServer(Server, C.Protocols, "rsa");
    MakeClient(Client, C.Protocols, {C.Suite}, Trusted.get());
    Client.Hello.FindOrCreate<TTLSSignatureAlgorithmsExtension>().Add(C.Scheme);
    // The keys the two ends sign with, held beyond the handshake.
    std::shared_ptr<TScKey> ServerKey, ClientKey;
    Server.Options.OnCertificateRequest = [&](const TScDistinguishedNameList*, TScCertificateList* List) {
      auto Certificate = LoadCertificate(D, "rsa", true);
      ServerKey = Certificate->GetKey();
      List->Add(Certificate);
    };
    if (C.ClientCertificate) {
      Server.Options.RequestClientCertificate = true;
      Server.Options.CACertificate = ClientTrusted.get();
      Client.Options.OnCertificateRequest = [&](const TScDistinguishedNameList*, TScCertificateList* List) {
        auto Certificate = LoadCertificate(D, "rsa", true);
        ClientKey = Certificate->GetKey();
        List->Add(Certificate);
      };
    }
    const TRun R = RunPair(Client, Server);
    ASSERT_EQ(R.ClientCode, seSuccess);
    ASSERT_EQ(R.ServerCode, seSuccess);
    EXPECT_EQ(R.ServerSawClientCertificate, C.ClientCertificate);
    for (TScKey* Key : {ServerKey.get(), ClientKey.get()}) {
      if (!Key) continue;
      const TScPSSParams& P = Key->PSSParams();
      EXPECT_EQ(P.HashAlgorithm, haSHA1);
      EXPECT_EQ(P.MaskGenHashAlgorithm, haSHA1);
      EXPECT_EQ(P.SaltLength, 20);
    }
    ASSERT_TRUE(ServerKey);
    EXPECT_EQ(ClientKey != nullptr, C.ClientCertificate);
  }
}

}  // namespace
