// Peers that break the rules: our own client or server with its outgoing
// bytes rewritten on the way (a dropped or altered message, a bad key
// share, odd record boundaries) or with a handshake step left out. Each
// case names what the honest side must do about it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScMODPPrimes.h"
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
    Dir = std::make_unique<testtools::TTempDir>("axtlsbad");
    const std::string D = Dir->Path().string();
    MakeCertificate(D, "rsa");
    MakeCertificate(D, "p256");
  }
  return Dir->Path().string();
}

// ---- rewriting records on the wire ----

struct TRecord {
  uint8_t Type, Major, Minor;
  TBytes Payload;
};

std::vector<TRecord> SplitRecords(const uint8_t* Data, int32_t Count) {
  std::vector<TRecord> R;
  for (int32_t P = 0; P + 5 <= Count;) {
    const int32_t L = (Data[P + 3] << 8) | Data[P + 4];
    R.push_back({Data[P], Data[P + 1], Data[P + 2], TBytes(Data + P + 5, Data + P + 5 + L)});
    P += 5 + L;
  }
  return R;
}

TBytes JoinRecords(const std::vector<TRecord>& Records) {
  TBytes Out;
  for (const TRecord& R : Records) {
    Out.insert(Out.end(), {R.Type, R.Major, R.Minor, uint8_t(R.Payload.size() >> 8),
                           uint8_t(R.Payload.size())});
    Out.insert(Out.end(), R.Payload.begin(), R.Payload.end());
  }
  return Out;
}

// Calls Edit for each handshake message of the records sent in the clear
// (up to the first ChangeCipherSpec); Edit may change the body or answer
// false to drop the message.
using TEdit = std::function<bool(uint8_t Type, TBytes& Body)>;

void EditMessages(std::vector<TRecord>& Records, const TEdit& Edit) {
  for (TRecord& R : Records) {
    if (R.Type == 20 || R.Type == 23) return;
    if (R.Type != 22) continue;
    TBytes Out;
    for (size_t P = 0; P + 4 <= R.Payload.size();) {
      const uint8_t Type = R.Payload[P];
      const size_t L = (size_t(R.Payload[P + 1]) << 16) | (size_t(R.Payload[P + 2]) << 8) |
                       R.Payload[P + 3];
      TBytes Body(R.Payload.begin() + ptrdiff_t(P + 4), R.Payload.begin() + ptrdiff_t(P + 4 + L));
      P += 4 + L;
      if (!Edit(Type, Body)) continue;
      Out.insert(Out.end(), {Type, uint8_t(Body.size() >> 16), uint8_t(Body.size() >> 8),
                             uint8_t(Body.size())});
      Out.insert(Out.end(), Body.begin(), Body.end());
    }
    R.Payload = Out;
  }
}

// The offset of the body of extension Code in a ClientHello or ServerHello
// body, -1 when absent or when the body ends before its extensions.
int32_t FindExtension(const TBytes& Hello, uint16_t Code, bool ClientHello) {
  const size_t N = Hello.size();
  size_t P = 2 + 32;
  if (P >= N) return -1;
  P += 1 + Hello[P];
  if (ClientHello) {
    if (P + 2 > N) return -1;
    P += 2 + ((size_t(Hello[P]) << 8) | Hello[P + 1]);
    if (P >= N) return -1;
    P += 1 + Hello[P];
  } else {
    P += 3;
  }
  if (P + 2 > N) return -1;
  const size_t End = std::min(N, P + 2 + ((size_t(Hello[P]) << 8) | Hello[P + 1]));
  for (P += 2; P + 4 <= End;) {
    const uint16_t Type = uint16_t((Hello[P] << 8) | Hello[P + 1]);
    const size_t L = (size_t(Hello[P + 2]) << 8) | Hello[P + 3];
    if (Type == Code) return int32_t(P + 4);
    P += 4 + L;
  }
  return -1;
}

// Wraps a controller's send callback so that every chunk passes Rewrite first.
void RewriteSends(TSecureController& C, std::function<TBytes(const TBytes&)> Rewrite) {
  auto Inner = C.OnSend;
  C.OnSend = [Inner, Rewrite](const uint8_t* B, int32_t N) {
    const TBytes Out = Rewrite(TBytes(B, B + N));
    Inner(Out.data(), int32_t(Out.size()));
  };
}

TBytes EditWire(const TBytes& Wire, const TEdit& Edit) {
  auto Records = SplitRecords(Wire.data(), int32_t(Wire.size()));
  EditMessages(Records, Edit);
  // A record left without messages goes too (an empty one is an error).
  std::erase_if(Records, [](const TRecord& R) { return R.Type == 22 && R.Payload.empty(); });
  return JoinRecords(Records);
}

// ---- the two ends ----

struct TSide {
  TScSecurityOptions Options;
  TTLSHelloExtensions Hello, ServerHello;
  std::unique_ptr<TScCertificate> Trusted;
};

void MakeServer(TSide& S, TScSSLProtocols Protocols) {
  S.Options.ConnectionEnd = ceServer;
  S.Options.Protocols = Protocols;
  S.Options.CipherSuites = {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256,
                            caDHE_RSA_AES_128_GCM_SHA256};
  S.Options.ClientHelloExtensions = &S.Hello;
  S.Options.ServerHelloExtensions = &S.ServerHello;
  S.Options.Timeout = 10000;
  const std::string D = DirPath();
  S.Options.OnCertificateRequest = [D](const TScDistinguishedNameList*, TScCertificateList* L) {
    auto C = LoadCertificate(D, "rsa", true);
    L->Add(C);
  };
}

void MakeClient(TSide& C, TScSSLProtocols Protocols, TScSSLCipherAlgorithmArray Suites) {
  ClientOptions(C.Options, C.Hello, C.ServerHello, Protocols, std::move(Suites));
  C.Trusted = LoadCertificate(DirPath(), "ca", false);
  C.Options.CACertificate = C.Trusted.get();
}

struct TOutcome {
  TScErrorCode Client = seSuccess;
  TScErrorCode Server = seSuccess;
  std::string ClientMessage, ServerMessage;
  std::string Echo;
};

using TWire = std::function<void(TSecureController&)>;

TOutcome RunPeers(TSide& Client, TSide& Server, const TWire& ClientWire, const TWire& ServerWire,
             const THandshakeLayerFactory& ClientFactory = nullptr,
             const std::function<void(TSecureController&)>& AfterHandshake = nullptr,
             const THandshakeLayerFactory& ServerFactory = nullptr) {
  int Pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, Pair);
  TOutcome R;
  std::thread ServerThread([&] {
    auto Controller = ServerFactory ? std::make_unique<TSecureController>(Server.Options, ServerFactory)
                                    : std::make_unique<TSecureController>(Server.Options);
    TSecureController& S = *Controller;
    WireSocket(S, Pair[1]);
    if (ServerWire) ServerWire(S);
    try {
      S.Negotiate();
      const std::string Line = ReceiveLine(S);
      S.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      ReceiveLine(S);
    } catch (const EScError& E) {
      R.Server = E.ErrorCode;
      R.ServerMessage = E.what();
    }
    shutdown(Pair[1], SHUT_RDWR);
  });
  {
    auto C = ClientFactory ? std::make_unique<TSecureController>(Client.Options, ClientFactory)
                           : std::make_unique<TSecureController>(Client.Options);
    WireSocket(*C, Pair[0]);
    if (ClientWire) ClientWire(*C);
    try {
      C->Negotiate();
      if (AfterHandshake) AfterHandshake(*C);
      const std::string Line = "ping\n";
      C->Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      R.Echo = ReceiveLine(*C);
      C->Shutdown();
    } catch (const EScError& E) {
      R.Client = E.ErrorCode;
      R.ClientMessage = E.what();
    }
    shutdown(Pair[0], SHUT_RDWR);
  }
  ServerThread.join();
  close(Pair[0]);
  close(Pair[1]);
  return R;
}

// ---- a server that misbehaves: the client must refuse ----

TEST(MaliciousServer, KeyExchangeSuiteWithoutServerKeyExchangeIsRefused) {
  for (TScSSLCipherAlgorithm Suite : {caECDHE_RSA_AES_128_GCM_SHA256, caDHE_RSA_AES_128_GCM_SHA256}) {
    TSide Client, Server;
    MakeServer(Server, {spTls12});
    MakeClient(Client, {spTls12}, {Suite});
    const TOutcome R = RunPeers(Client, Server, nullptr, [](TSecureController& S) {
      RewriteSends(S, [](const TBytes& W) {
        return EditWire(W, [](uint8_t Type, TBytes&) { return Type != 12; });
      });
    });
    EXPECT_EQ(R.Client, seUnexpectedPacketType) << int(Suite);
  }
}

TEST(MaliciousServer, DiffieHellmanValuesOutsideTheGroupAreRefused) {
  // The server's public value Ys (and the generator) must lie in 2 .. p - 2.
  enum TField { fG, fYs };
  struct TCase {
    const char* Name;
    TField Field;
    int Value;  // 0, 1, or -1 for p - 1
  };
  const TCase Cases[] = {{"YsZero", fYs, 0}, {"YsOne", fYs, 1}, {"YsPMinusOne", fYs, -1},
                         {"GOne", fG, 1}};
  for (const TCase& C : Cases) {
    TSide Client, Server;
    MakeServer(Server, {spTls12});
    MakeClient(Client, {spTls12}, {caDHE_RSA_AES_128_GCM_SHA256});
    const TOutcome R = RunPeers(Client, Server, nullptr, [&](TSecureController& S) {
      RewriteSends(S, [&](const TBytes& W) {
        return EditWire(W, [&](uint8_t Type, TBytes& Body) {
          if (Type != 12) return true;
          const size_t PLen = (size_t(Body[0]) << 8) | Body[1];
          const TBigInteger P = TBigInteger::CreateFromBytesRange(Body, 2, int32_t(PLen));
          const size_t GAt = 2 + PLen;
          const size_t GLen = (size_t(Body[GAt]) << 8) | Body[GAt + 1];
          const size_t YAt = GAt + 2 + GLen;
          const size_t YLen = (size_t(Body[YAt]) << 8) | Body[YAt + 1];
          const size_t At = C.Field == fG ? GAt : YAt;
          const size_t Len = C.Field == fG ? GLen : YLen;
          const TBigInteger V =
              C.Value < 0 ? P.SubtractInt(1) : TBigInteger::CreateFromInt64(C.Value);
          // p - 1 takes p's length: the server's own value may be a byte shorter
          // (one time in 256), which p - 1 does not fit.
          const size_t NewLen = C.Value < 0 ? PLen : std::max<size_t>(Len, 1);
          const TBytes New = V.ToBytesLength(int32_t(NewLen));
          TBytes Out(Body.begin(), Body.begin() + ptrdiff_t(At));
          Out.push_back(uint8_t(New.size() >> 8));
          Out.push_back(uint8_t(New.size()));
          Out.insert(Out.end(), New.begin(), New.end());
          Out.insert(Out.end(), Body.begin() + ptrdiff_t(At + 2 + Len), Body.end());
          Body = Out;
          return true;
        });
      });
    });
    EXPECT_EQ(R.Client, seIllegalKeyShareParameters) << C.Name;
  }
}

TEST(MaliciousServer, ShortPrimeIsRefusedWhateverItsEncodedLength) {
  // A 2047-bit p sent in 256 bytes (one leading zero byte) is still short
  // of a 2048-bit minimum.
  TSide Client, Server;
  MakeServer(Server, {spTls12});
  MakeClient(Client, {spTls12}, {caDHE_RSA_AES_128_GCM_SHA256});
  Client.Options.MinDHKeyLength = 2048;
  const TOutcome R = RunPeers(Client, Server, nullptr, [](TSecureController& S) {
    RewriteSends(S, [](const TBytes& W) {
      return EditWire(W, [](uint8_t Type, TBytes& Body) {
        if (Type != 12) return true;
        const size_t PLen = (size_t(Body[0]) << 8) | Body[1];
        EXPECT_EQ(PLen, 256u);
        Body[2] = 0;  // clears the top byte: 2040 bits or fewer
        return true;
      });
    });
  });
  EXPECT_EQ(R.Client, seErrorDiffieHelmanKeyLength);
}

// Cuts the handshake records of the first flight a side sends into records
// of at most Piece bytes; Cut tells that it happened.
TWire CutFirstFlight(size_t Piece, bool& Cut) {
  return [Piece, &Cut](TSecureController& C) {
    RewriteSends(C, [Piece, &Cut](const TBytes& W) {
      auto Records = SplitRecords(W.data(), int32_t(W.size()));
      if (Cut || Records.empty() || Records[0].Type != 22) return W;
      Cut = true;
      std::vector<TRecord> Small;
      for (const TRecord& Rec : Records) {
        if (Rec.Type != 22) {
          Small.push_back(Rec);
          continue;
        }
        for (size_t P = 0; P < Rec.Payload.size(); P += Piece)
          Small.push_back({Rec.Type, Rec.Major, Rec.Minor,
                           TBytes(Rec.Payload.begin() + ptrdiff_t(P),
                                  Rec.Payload.begin() +
                                      ptrdiff_t(std::min(P + Piece, Rec.Payload.size())))});
      }
      return JoinRecords(Small);
    });
  };
}

TEST(MaliciousServer, MessagesMaySpanRecordsAndShareThem) {
  // The whole first flight of either side cut into small records, hellos
  // included, down to a byte per record: a legal way to send it.
  for (size_t Piece : {40, 1}) {
    TSide Client, Server;
    MakeServer(Server, {spTls12});
    MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
    bool ClientCut = false, ServerCut = false;
    const TOutcome R = RunPeers(Client, Server, CutFirstFlight(Piece, ClientCut),
                                CutFirstFlight(Piece, ServerCut));
    EXPECT_TRUE(ClientCut && ServerCut) << Piece;
    EXPECT_EQ(R.Client, seSuccess) << Piece << " " << R.ClientMessage;
    EXPECT_EQ(R.Server, seSuccess) << Piece << " " << R.ServerMessage;
    EXPECT_EQ(R.Echo, "ping\n") << Piece;
  }
}

TEST(MaliciousServer, HandshakeBytesMayNotCrossAKeyChange) {
  // TLS 1.3: the record of the ServerHello carries the first bytes of the
  // next message, which belongs under the handshake keys.
  TSide Client, Server;
  MakeServer(Server, {spTls13});
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
  const TOutcome R = RunPeers(Client, Server, nullptr, [](TSecureController& S) {
    RewriteSends(S, [](const TBytes& W) {
      auto Records = SplitRecords(W.data(), int32_t(W.size()));
      if (!Records.empty() && Records[0].Type == 22 && Records[0].Payload[0] == 2)
        Records[0].Payload.insert(Records[0].Payload.end(), {8, 0, 0, 2});
      return JoinRecords(Records);
    });
  });
  EXPECT_EQ(R.Client, seUnexpectedPacketType);
}

// A hello cut into two records with a record of another type between the
// pieces: TLS 1.3 allows nothing between the pieces of a handshake message
// (unexpected_message), also when the versions offered leave open which one
// the hello settles; TLS 1.2 lets an alert come between them.
TEST(MaliciousPeers, HelloPiecesWithARecordBetweenThem) {
  struct TCase {
    const char* Name;
    bool FromServer;  // the ServerHello is cut, else the ClientHello
    TScSSLProtocols Protocols;
    TRecord Between;
    TScErrorCode Want;  // of the side that reads the hello
  } Cases[] = {
      {"ServerHello, TLS 1.3, warning", true, {spTls13}, {21, 3, 3, {1, 40}}, seUnexpectedPacketType},
      {"ServerHello, TLS 1.3, change_cipher_spec", true, {spTls13}, {20, 3, 3, {1}}, seUnexpectedPacketType},
      {"ServerHello, TLS 1.2 or 1.3, warning", true, {spTls12, spTls13}, {21, 3, 3, {1, 40}},
       seUnexpectedPacketType},
      {"ClientHello, TLS 1.3, warning", false, {spTls13}, {21, 3, 1, {1, 40}}, seUnexpectedPacketType},
      {"ClientHello, TLS 1.2 or 1.3, warning", false, {spTls12, spTls13}, {21, 3, 1, {1, 40}},
       seUnexpectedPacketType},
      {"ServerHello, TLS 1.2, warning", true, {spTls12}, {21, 3, 3, {1, 40}}, seSuccess},
      {"ClientHello, TLS 1.2, warning", false, {spTls12}, {21, 3, 1, {1, 40}}, seSuccess},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSide Client, Server;
    MakeServer(Server, Case.Protocols);
    MakeClient(Client, Case.Protocols, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
    const uint8_t HelloType = Case.FromServer ? 2 : 1;
    bool Cut = false;
    const TWire CutHello = [&](TSecureController& S) {
      RewriteSends(S, [&](const TBytes& W) {
        auto Records = SplitRecords(W.data(), int32_t(W.size()));
        if (Cut || Records.empty() || Records[0].Type != 22 || Records[0].Payload[0] != HelloType) return W;
        Cut = true;
        TRecord Head = Records[0];
        Head.Payload.resize(10);
        Records[0].Payload.erase(Records[0].Payload.begin(), Records[0].Payload.begin() + 10);
        Records.insert(Records.begin(), {Head, Case.Between});
        return JoinRecords(Records);
      });
    };
    const TOutcome R = Case.FromServer ? RunPeers(Client, Server, nullptr, CutHello)
                                       : RunPeers(Client, Server, CutHello, nullptr);
    EXPECT_TRUE(Cut);
    EXPECT_EQ(Case.FromServer ? R.Client : R.Server, Case.Want)
        << (Case.FromServer ? R.ClientMessage : R.ServerMessage);
    if (Case.Want == seSuccess) EXPECT_EQ(R.Echo, "ping\n");
  }
}

// ---- a client that misbehaves: the server must refuse ----

// Overwrites the key_exchange bytes of the first key share entry.
TWire RewriteClientShare(std::function<void(TBytes& Body, size_t At, size_t Len)> Change) {
  return [Change](TSecureController& C) {
    RewriteSends(C, [Change](const TBytes& W) {
      return EditWire(W, [&](uint8_t Type, TBytes& Body) {
        if (Type != 1) return true;
        const int32_t Ext = FindExtension(Body, 51, true);
        if (Ext < 0) return true;
        size_t At = size_t(Ext) + 2;  // past the list length
        // Past the GREASE entry our client puts first.
        while (IsGreaseCode(uint16_t((Body[At] << 8) | Body[At + 1])))
          At += 4 + ((size_t(Body[At + 2]) << 8) | Body[At + 3]);
        const size_t Len = (size_t(Body[At + 2]) << 8) | Body[At + 3];
        Change(Body, At + 4, Len);
        return true;
      });
    });
  };
}

TEST(MaliciousClient, FiniteFieldShareOutsideTheGroupIsRefused) {
  for (int Value : {0, 1, -1}) {
    TSide Client, Server;
    MakeServer(Server, {spTls13});
    Server.Options.NamedGroups = TScKExNamedGroupTypes{kex_ffDHE2048};
    MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
    Client.Hello.FindOrCreate<TTLSSupportedGroupsExtension>().Add(kex_ffDHE2048);
    Client.Hello.FindOrCreate<TTLSKeyShareExtension>().AddGroup(kex_ffDHE2048);
    const TOutcome R = RunPeers(Client, Server, RewriteClientShare([&](TBytes& B, size_t At, size_t Len) {
      const TBigInteger P = FFDHE_PRIME(ffDHE2048);
      const TBigInteger V = Value < 0 ? P.SubtractInt(1) : TBigInteger::CreateFromInt64(Value);
      const TBytes New = V.ToBytesLength(int32_t(Len));
      std::copy(New.begin(), New.end(), B.begin() + ptrdiff_t(At));
    }), nullptr);
    EXPECT_EQ(R.Server, seWrongExtensionData) << Value;
    EXPECT_EQ(R.Client, seFailureAlert) << Value;
  }
}

TEST(MaliciousClient, SmallOrderX25519ShareIsRefused) {
  // u = 0 and u = 1 give an all-zero shared secret.
  for (uint8_t U : {0, 1}) {
    TSide Client, Server;
    MakeServer(Server, {spTls13});
    MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
    const TOutcome R = RunPeers(Client, Server, RewriteClientShare([&](TBytes& B, size_t At, size_t Len) {
      ASSERT_EQ(Len, 32u);
      std::fill(B.begin() + ptrdiff_t(At), B.begin() + ptrdiff_t(At + Len), 0);
      B[At] = U;
    }), nullptr);
    EXPECT_EQ(R.Server, seIllegalKeyShareParameters) << int(U);
  }
}

TEST(MaliciousClient, ShareWithoutKeyExchangeIsRefused) {
  TSide Client, Server;
  MakeServer(Server, {spTls13});
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
  const TOutcome R = RunPeers(Client, Server, [](TSecureController& C) {
    RewriteSends(C, [](const TBytes& W) {
      return EditWire(W, [](uint8_t Type, TBytes& Body) {
        if (Type != 1) return true;
        const int32_t Ext = FindExtension(Body, 51, true);
        if (Ext < 0) return true;
        // One entry, x25519 with an empty key_exchange.
        const size_t ExtLen = (size_t(Body[Ext - 2]) << 8) | Body[Ext - 1];
        const TBytes Share{0, 4, 0, 29, 0, 0};
        TBytes Out(Body.begin(), Body.begin() + (Ext - 2));
        Out.push_back(0);
        Out.push_back(uint8_t(Share.size()));
        Out.insert(Out.end(), Share.begin(), Share.end());
        Out.insert(Out.end(), Body.begin() + Ext + ptrdiff_t(ExtLen), Body.end());
        // The extensions block shrank with it.
        const ptrdiff_t Delta = ptrdiff_t(ExtLen) - ptrdiff_t(Share.size());
        size_t P = 2 + 32;
        P += 1 + Out[P];
        P += 2 + ((size_t(Out[P]) << 8) | Out[P + 1]);
        P += 1 + Out[P];
        const size_t Total = ((size_t(Out[P]) << 8) | Out[P + 1]) - size_t(Delta);
        Out[P] = uint8_t(Total >> 8);
        Out[P + 1] = uint8_t(Total);
        Body = Out;
        return true;
      });
    });
  }, nullptr);
  EXPECT_EQ(R.Server, seWrongExtensionData);
}

// The extensions after each certificate of a TLS 1.3 Certificate message,
// read by a client that offered status_request and nothing else: a status
// it asked for passes; a malformed block or body is a decode_error, and an
// extension it did not ask for an unsupported_extension.
TEST(MaliciousServer, CertificateEntryExtensionsAreChecked) {
  TSide Client;
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
  Client.Hello.Clear();
  Client.Hello.FindOrCreate<TTLSCertificateStatusRequestExtension>();
  Client.Hello.FindOrCreate<TTLSServerNameExtension>().ServerNames = {"localhost"};
  TBytes Der;
  LoadCertificate(DirPath(), "rsa", false)->GetRawData(Der);
  constexpr int None = -1;
  struct TCase {
    const char* Name;
    TBytes Block;  // the entry's extension block, without its length
    int Alert;
  } const Cases[] = {
      {"no extensions", {}, None},
      {"status asked for", {0, 5, 0, 5, 1, 0, 0, 1, 0xAA}, None},
      {"status with a trailing byte", {0, 5, 0, 6, 1, 0, 0, 1, 0xAA, 0xBB}, adDecodeError},
      {"status of another type", {0, 5, 0, 5, 2, 0, 0, 1, 0xAA}, adDecodeError},
      {"empty status", {0, 5, 0, 0}, adDecodeError},
      {"length past the block", {0, 5, 0, 9, 1, 0, 0, 1, 0xAA}, adDecodeError},
      {"random bytes", {0x12, 0x34, 0x56}, adDecodeError},
      {"status twice", {0, 5, 0, 5, 1, 0, 0, 1, 0xAA, 0, 5, 0, 5, 1, 0, 0, 1, 0xAA}, adDecodeError},
      {"timestamps not asked for", {0, 18, 0, 5, 0, 3, 0, 1, 0xAA}, adUnsupportedExtension},
      {"unknown extension", {0xFA, 0xFA, 0, 0}, adUnsupportedExtension},
      // Offered in the hello, but no extension of a certificate entry.
      {"server name", {0, 0, 0, 0}, adIllegalParameter},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSecureController C(Client.Options);
    C.OnSend = [](const uint8_t*, int32_t) {};
    TTls13HandshakeProtocol Reader(C.RecordLayer().Handshake(), ceClient);
    THandshakeMessage M;
    M.Reset(htCertificate);
    M.WriteUInt8(0);  // no request context
    M.WriteUInt24(uint32_t(3 + Der.size() + 2 + Case.Block.size()));
    M.WriteVector24(Der);
    M.WriteVector16(Case.Block);
    M.WriteHeader();
    const TBytes Wire(M.Buffer().begin(), M.Buffer().begin() + M.End());
    THandshakeMessage In = THandshakeMessage::CreateFromData(Wire, 0);
    std::vector<std::unique_ptr<TScCertificate>> List;
    int Alert = None;
    try {
      Reader.ReadCertificate(In, List);
    } catch (const EScAlertError& E) {
      Alert = E.Description();
      if (Alert != Case.Alert) ADD_FAILURE() << E.what();
    }
    EXPECT_EQ(Alert, Case.Alert);
  }
}

// A certificate is taken (from a peer's Certificate message or a kept
// session) only as one DER encoding: every length in its shortest form, none
// indefinite, nothing after it. A BER form of the same certificate would
// pass under the same signature over its inner bytes.
TEST(CertificateEntry, OnlyOneDEREncodingIsTaken) {
  TBytes Der;
  LoadCertificate(DirPath(), "rsa", false)->GetRawData(Der);
  ASSERT_EQ(Der[0], 0x30);
  ASSERT_EQ(Der[1], 0x82);  // a certificate of 256 bytes to 64 KiB
  ASSERT_EQ(Der[4], 0x30);
  ASSERT_EQ(Der[5], 0x82);  // and its signed part
  const TBytes Content(Der.begin() + 4, Der.end());
  const auto Join = [](TBytes Head, const TBytes& Tail) {
    Head.insert(Head.end(), Tail.begin(), Tail.end());
    return Head;
  };
  const TBytes Inner(Der.begin() + 8, Der.end());  // after the signed part's header
  // The signed part's length in three octets: the outer length grows by one.
  const TBytes InnerLong = Join({0x30, 0x83, 0x00, Der[6], Der[7]}, Inner);
  const size_t OuterLong = InnerLong.size();
  const struct {
    const char* Name;
    TBytes Bytes;
    bool Taken;
  } Cases[] = {
      {"as issued", Der, true},
      {"outer length in three octets", Join({0x30, 0x83, 0x00, Der[2], Der[3]}, Content), false},
      {"signed part's length in three octets",
       Join({0x30, 0x82, uint8_t(OuterLong >> 8), uint8_t(OuterLong)}, InnerLong), false},
      {"indefinite outer length", Join(Join({0x30, 0x80}, Content), {0, 0}), false},
      {"a trailing byte", Join(Der, {0}), false},
      {"cut short", TBytes(Der.begin(), Der.end() - 1), false},
      {"short length in long form", {0x30, 0x81, 0x03, 0x02, 0x01, 0x05}, false},
      {"short length", {0x30, 0x03, 0x02, 0x01, 0x05}, true},
      {"inner length past its parent", {0x30, 0x03, 0x02, 0x02, 0x05}, false},
      {"long form of 128", Join({0x04, 0x81, 0x80}, TBytes(128, 0)), true},
      {"length of five octets", Join({0x04, 0x85, 0, 0, 0, 0, 0x80}, TBytes(128, 0)), false},
      {"tag alone", {0x30}, false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(IsOneDerElement(Case.Bytes), Case.Taken) << Case.Name;

  // A TLS 1.2 server's Certificate message with the BER form is a
  // decode_error; the DER form reads.
  TSide Client;
  MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
  for (const auto& Case : Cases) {
    if (Case.Bytes.size() < 200) continue;  // the certificate's forms only
    SCOPED_TRACE(Case.Name);
    TSecureController C(Client.Options);
    C.OnSend = [](const uint8_t*, int32_t) {};
    auto Reader = THandshakeProtocolService::CreateFor(spTls12, C.RecordLayer().Handshake(), ceClient);
    THandshakeMessage M;
    M.Reset(htCertificate);
    M.WriteUInt24(uint32_t(3 + Case.Bytes.size()));
    M.WriteVector24(Case.Bytes);
    M.WriteHeader();
    const TBytes Wire(M.Buffer().begin(), M.Buffer().begin() + M.End());
    THandshakeMessage In = THandshakeMessage::CreateFromData(Wire, 0);
    std::vector<std::unique_ptr<TScCertificate>> List;
    int Alert = -1;
    try {
      Reader->ReadCertificate(In, List);
    } catch (const EScAlertError& E) {
      Alert = E.Description();
    }
    EXPECT_EQ(Alert, Case.Taken ? -1 : int(adDecodeError));
  }
}

// A TLS 1.3 client that presents its certificate but sends no
// CertificateVerify to prove it holds the key.
class TNoProofClient : public TClientHandshakeLayer {
 public:
  using TClientHandshakeLayer::TClientHandshakeLayer;
  void AfterMessage(TScHandshakeType Type) override {
    if (Type != htFinished || GetProtocol() != spTls13) {
      TClientHandshakeLayer::AfterMessage(Type);
      return;
    }
    Service().DeriveApplicationSecrets();
    std::vector<TScCertificate*> Mine = LocalCertificates();
    SendCertificate(&Mine);
    SendFinished();
    SetNegotiating(false);
    Service().DeriveResumptionSecret();
    UpdateCipher(cpBoth);
  }
};

TEST(MaliciousClient, CertificateWithoutProofIsRefused) {
  TSide Client, Server;
  MakeServer(Server, {spTls13});
  Server.Options.RequestClientCertificate = true;
  auto ClientCA = LoadCertificate(DirPath(), "ca", false);
  Server.Options.CACertificate = ClientCA.get();
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
  const std::string D = DirPath();
  Client.Options.OnCertificateRequest = [D](const TScDistinguishedNameList*, TScCertificateList* L) {
    auto C = LoadCertificate(D, "p256", true);
    L->Add(C);
  };
  const TOutcome R = RunPeers(Client, Server, nullptr, nullptr,
                         [](TRecordLayer& Records, TScSecurityOptions& O) {
                           return std::unique_ptr<THandshakeLayer>(
                               std::make_unique<TNoProofClient>(Records, O));
                         });
  EXPECT_EQ(R.Server, seUnexpectedPacketType);
}

// A client that presents a certificate although the server never asked for
// one: in TLS 1.0 to 1.2 before its ClientKeyExchange, in TLS 1.3 before its
// Finished.
class TUnaskedCertificateClient : public TClientHandshakeLayer {
 public:
  using TClientHandshakeLayer::TClientHandshakeLayer;
  void AfterMessage(TScHandshakeType Type) override {
    if (Type == (GetProtocol() == spTls13 ? htFinished : htServerHelloDone)) {
      if (!Mine_) Mine_ = LoadCertificate(DirPath(), "rsa", true);
      std::vector<TScCertificate*> Mine = {Mine_.get()};
      SendCertificate(&Mine);
    }
    TClientHandshakeLayer::AfterMessage(Type);
  }

 private:
  std::unique_ptr<TScCertificate> Mine_;
};

TEST(MaliciousClient, CertificateNobodyAskedForIsRefused) {
  // A server takes a client's certificate only where it asked for one (it
  // never does under an anonymous key exchange, which it never chooses):
  // one it did not ask for is an unexpected_message, never judged.
  struct TCase {
    TScSSLProtocol Version;
    TScSSLCipherAlgorithm Suite;
  } const Cases[] = {{spTls12, caECDHE_RSA_AES_128_GCM_SHA256},
                     {spTls1, caECDHE_RSA_AES_128_CBC_SHA},
                     {spTls13, caAES_128_GCM_SHA256}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(int(C.Version));
    TSide Client, Server;
    MakeServer(Server, {C.Version});
    Server.Options.CipherSuites = {C.Suite};
    int Judged = 0;
    Server.Options.OnRemoteCertificateValidation =
        [&Judged](TScCertificate*, const std::vector<TScCertificate*>&, TScCertificateStatusSet&) { ++Judged; };
    MakeClient(Client, {C.Version}, {C.Suite});
    const TOutcome R = RunPeers(Client, Server, nullptr, nullptr,
                                [](TRecordLayer& Records, TScSecurityOptions& O) {
                                  return std::unique_ptr<THandshakeLayer>(
                                      std::make_unique<TUnaskedCertificateClient>(Records, O));
                                });
    EXPECT_EQ(R.Server, seUnexpectedPacketType) << R.ServerMessage;
    EXPECT_EQ(Judged, 0);
  }
}

// ---- renegotiation ----

TEST(Renegotiation, RefusedWithAWarningAndTheSessionGoesOn) {
  TSide Client, Server;
  MakeServer(Server, {spTls12});
  MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
  bool SawWarning = false;
  const TOutcome R = RunPeers(
      Client, Server, nullptr,
      [&](TSecureController& S) {
        RewriteSends(S, [&](const TBytes& W) {
          // The server's answer to the second hello: an alert record only.
          auto Records = SplitRecords(W.data(), int32_t(W.size()));
          if (Records.size() == 1 && Records[0].Type == 21) SawWarning = true;
          return W;
        });
      },
      nullptr, [](TSecureController& C) { C.Renegotiate(); });
  EXPECT_TRUE(SawWarning);
  EXPECT_EQ(R.Client, seSuccess);
  EXPECT_EQ(R.Server, seSuccess);
  EXPECT_EQ(R.Echo, "ping\n");
}

TEST(Renegotiation, AcceptedWhenTheServerAllowsIt) {
  TSide Client, Server;
  MakeServer(Server, {spTls12});
  Server.Options.AllowRenegotiation = true;
  MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
  TBytes FirstFinished;
  const TOutcome R = RunPeers(Client, Server, nullptr, nullptr, nullptr, [&](TSecureController& C) {
    auto* Info = Client.Hello.Find<TTLSRenegotiationIndicationExtension>();
    ASSERT_NE(Info, nullptr);
    FirstFinished = Info->ClientVerifyData;
    C.Renegotiate();
    EXPECT_FALSE(C.RecordLayer().GetNegotiating());
    // The second handshake bound itself to the first and has its own Finished.
    EXPECT_TRUE(Info->SecureRenegotiation);
    EXPECT_NE(Info->ClientVerifyData, FirstFinished);
  });
  EXPECT_EQ(R.Client, seSuccess);
  EXPECT_EQ(R.Server, seSuccess);
  EXPECT_EQ(R.Echo, "ping\n");
}

// A server that answers a renegotiation without the renegotiation_info
// extension, as one that never bound the two handshakes would.
class TUnboundRenegotiationServer : public TServerHandshakeLayer {
 public:
  using TServerHandshakeLayer::TServerHandshakeLayer;
  void AfterMessage(TScHandshakeType Type) override {
    if (Type == htClientHello && Established_)
      Options().ServerHelloExtensions->Remove<TTLSRenegotiationIndicationExtension>();
    TServerHandshakeLayer::AfterMessage(Type);
  }
};

TEST(Renegotiation, AnswerWithoutTheBindingIsAHandshakeFailure) {
  // RFC 5746 3.5: the client aborts; 4.1: with a fatal handshake_failure.
  TSide Client, Server;
  MakeServer(Server, {spTls12});
  Server.Options.AllowRenegotiation = true;
  MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
  const TOutcome R = RunPeers(
      Client, Server, nullptr, nullptr, nullptr, [](TSecureController& C) { C.Renegotiate(); },
      [](TRecordLayer& Records, TScSecurityOptions& O) {
        return std::unique_ptr<THandshakeLayer>(std::make_unique<TUnboundRenegotiationServer>(Records, O));
      });
  EXPECT_EQ(R.Client, seRenegotiationDenied) << R.ClientMessage;
  EXPECT_EQ(R.ServerMessage, "The other side has sent a failure alert: [40]");
}

// ---- the rules themselves ----

TEST(DHEGroups, NamedFiniteFieldGroupsUseTheirOwnPrimes) {
  const TScKExNamedGroupTypes All = DefaultNamedGroups();
  TTLSSupportedGroupsExtension Groups;
  EXPECT_EQ(TServerHandshakeLayer::DHEPrime(nullptr, All), &MODPPrime2048());
  EXPECT_EQ(TServerHandshakeLayer::DHEPrime(&Groups, All), &MODPPrime2048());
  Groups.Add(kex_x25519);
  EXPECT_EQ(TServerHandshakeLayer::DHEPrime(&Groups, All), &MODPPrime2048());
  Groups.Add(kex_ffDHE4096);
  Groups.Add(kex_ffDHE2048);
  EXPECT_EQ(TServerHandshakeLayer::DHEPrime(&Groups, All), &FFDHE_PRIME(ffDHE4096));
  EXPECT_NE(TBigInteger::Compare(FFDHE_PRIME(ffDHE4096), MODPPrime4096()), 0);
  // The first offered group the server allows; none allowed: no DHE at all.
  EXPECT_EQ(TServerHandshakeLayer::DHEPrime(&Groups, TScKExNamedGroupTypes{kex_ffDHE2048}), &FFDHE_PRIME(ffDHE2048));
  EXPECT_EQ(TServerHandshakeLayer::DHEPrime(&Groups, TScKExNamedGroupTypes{kex_ffDHE3072}), nullptr);
}

TEST(ECDHEGroups, OnlySharedCurvesAreChosen) {
  struct Case {
    const char* Name;
    std::vector<TScKExNamedGroupType> Offered;  // empty: no supported_groups at all
    TScKExNamedGroupTypes Allowed;
    bool Shared;
    TScKExNamedGroupType Want;
  } Cases[] = {
      {"client order wins", {kex_secp384r1, kex_x25519}, DefaultNamedGroups(), true, kex_secp384r1},
      {"server's set honoured", {kex_x25519, kex_secp384r1}, {kex_secp384r1}, true, kex_secp384r1},
      {"nothing shared", {kex_x25519}, {kex_secp384r1}, false, kex_x25519},
      {"finite fields are no curves", {kex_ffDHE2048}, DefaultNamedGroups(), false, kex_x25519},
      {"no extension: RFC 8422 curves", {}, DefaultNamedGroups(), true, kex_secp256r1},
      {"no extension, server takes x25519 only", {}, {kex_x25519}, true, kex_x25519},
      {"no extension, server takes secp256k1 only", {}, {kex_secp256k1}, false, kex_x25519},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTLSSupportedGroupsExtension Groups;
    for (TScKExNamedGroupType G : C.Offered) Groups.Add(G);
    TScKExNamedGroupType Got = kex_x25519;
    EXPECT_EQ(TServerHandshakeLayer::ChooseECGroup(C.Offered.empty() ? nullptr : &Groups, C.Allowed, Got), C.Shared);
    if (C.Shared) EXPECT_EQ(Got, C.Want);
  }
  const TScKExNamedGroupTypes T13 = TServerHandshakeLayer::Tls13Groups(DefaultNamedGroups());
  EXPECT_TRUE(T13.Contains(kex_x25519) && T13.Contains(kex_secp521r1) && T13.Contains(kex_ffDHE8192));
  EXPECT_FALSE(T13.Contains(kex_secp256k1) || T13.Contains(kex_sect283r1));
}

TEST(DHEGroups, PreMasterSecretDropsLeadingZeroBytes) {
  // 2^100 mod p is 2^100 itself: 13 bytes of a 256-byte group.
  const TBigInteger& P = MODPPrime2048();
  const TBytes Z = TServerHandshakeLayer::DHEPreMasterSecret(
      TBigInteger::CreateFromInt64(2), TBigInteger::CreateFromInt64(100), P);
  ASSERT_EQ(Z.size(), 13u);
  EXPECT_EQ(Z[0], 0x10);
  EXPECT_EQ(CodeOf([&] {
              TServerHandshakeLayer::DHEPreMasterSecret(TBigInteger::CreateFromInt64(1),
                                                        TBigInteger::CreateFromInt64(100), P);
            }),
            seWrongExtensionData);
}

TEST(SignatureSchemes, SchemeMustFitTheKeyTheCurveAndTheVersion) {
  auto Rsa = LoadCertificate(DirPath(), "rsa", false);
  auto Ec = LoadCertificate(DirPath(), "p256", false);
  struct TCase {
    TScSSLSignatureScheme Scheme;
    bool Rsa;
    TScSSLProtocol Protocol;
    bool Fits;
  };
  const TCase Cases[] = {
      {ssRSA_PKCS1_SHA256, true, spTls12, true},
      {ssRSA_PKCS1_SHA256, true, spTls13, false},  // PKCS #1 v1.5 is gone in TLS 1.3
      {ssRSA_PSS_RSAE_SHA256, true, spTls13, true},
      {ssRSA_PSS_PSS_SHA256, true, spTls13, false},  // needs an RSASSA-PSS key
      {ssRSA_PKCS1_SHA1, true, spTls12, true},
      {ssRSA_PKCS1_SHA1, true, spTls13, false},
      {ssECDSA_SECP256r1_SHA256, true, spTls12, false},
      {ssECDSA_SECP256r1_SHA256, false, spTls13, true},
      {ssECDSA_SECP384r1_SHA384, false, spTls13, false},  // another curve
      {ssECDSA_SECP384r1_SHA384, false, spTls12, true},
      {ssRSA_PSS_RSAE_SHA256, false, spTls12, false},
      {ssEd25519, false, spTls13, false},
      {ssECDSA_SECP256r1_SHA256, false, spTls11, false},  // no schemes before TLS 1.2
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(SchemeFitsCertificate(C.Scheme, C.Rsa ? *Rsa : *Ec, C.Protocol), C.Fits)
        << int(C.Scheme) << " " << C.Rsa << " " << int(C.Protocol);
}

// A signature under a scheme the signer's key cannot make (an unknown code,
// another key type or curve) was never offered for that key: the reader
// refuses the field with illegal_parameter before any verification. A
// scheme that fits, with a signature that does not verify, is a
// decrypt_error.
// A TLS 1.3 client signs its CertificateVerify with the first scheme of the
// CertificateRequest's signature_algorithms its key can make, in the
// server's order; with none for its key it refuses (unsupported_certificate),
// and a malformed list is a decode_error. A request must carry the list
// (RFC 8446 4.3.2): without it, signature_algorithms_cert alone included,
// it is refused with missing_extension.
TEST(SignatureSchemes, Tls13ClientSignsWithASchemeTheRequestNames) {
  auto Rsa = LoadCertificate(DirPath(), "rsa", true);
  TSide Client;
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
  constexpr int None = -1;
  struct TCase {
    const char* Name;
    TBytes Block;  // the request's extension block, without its length
    uint16_t Scheme;
    int Alert;
  } const Cases[] = {
      {"one SHA-384 scheme", {0, 13, 0, 4, 0, 2, 8, 5}, 0x0805, None},
      {"the first the key can make", {0, 13, 0, 8, 0, 6, 4, 3, 8, 6, 8, 4}, 0x0806, None},
      {"PKCS #1 and SHA-1 are no TLS 1.3 signatures", {0, 13, 0, 8, 0, 6, 4, 1, 2, 1, 8, 5}, 0x0805, None},
      {"after an unknown extension", {0xFA, 0xFA, 0, 1, 0xAB, 0, 13, 0, 4, 0, 2, 8, 5}, 0x0805, None},
      {"no list", {}, 0, adMissingExtension},
      {"signature_algorithms_cert alone", {0, 50, 0, 4, 0, 2, 8, 4}, 0, adMissingExtension},
      {"none for the key", {0, 13, 0, 6, 0, 4, 4, 3, 8, 7}, 0, adUnsupportedCertificate},
      {"only codes unknown here", {0, 13, 0, 4, 0, 2, 0xFE, 0xFE}, 0, adUnsupportedCertificate},
      {"empty list", {0, 13, 0, 2, 0, 0}, 0, adDecodeError},
      {"odd list length", {0, 13, 0, 5, 0, 3, 8, 5, 8}, 0, adDecodeError},
      {"list length past the extension", {0, 13, 0, 4, 0, 4, 8, 5}, 0, adDecodeError},
      {"extension past the block", {0, 13, 0, 9, 0, 2, 8, 5}, 0, adDecodeError},
      {"two lists", {0, 13, 0, 4, 0, 2, 8, 5, 0, 13, 0, 4, 0, 2, 8, 6}, 0, adDecodeError},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSecureController C(Client.Options);
    C.OnSend = [](const uint8_t*, int32_t) {};
    TTls13HandshakeProtocol Service(C.RecordLayer().Handshake(), ceClient);
    THandshakeMessage M;
    M.Reset(htCertificateRequest);
    M.WriteUInt8(0);  // no request context
    M.WriteVector16(Case.Block);
    M.WriteHeader();
    const TBytes Wire(M.Buffer().begin(), M.Buffer().begin() + M.End());
    THandshakeMessage In = THandshakeMessage::CreateFromData(Wire, 0);
    THandshakeMessage Out;
    Out.Reset(htCertificateVerify);
    int Alert = None;
    try {
      Service.ReadCertificateRequest(In);
      Service.WriteCertificateVerify(Out, Rsa.get());
    } catch (const EScAlertError& E) {
      Alert = E.Description();
      if (Alert != Case.Alert) ADD_FAILURE() << E.what();
    }
    EXPECT_EQ(Alert, Case.Alert);
    if (Case.Alert == None) {
      ASSERT_GE(Out.End() - Out.BodyStart(), 2);
      EXPECT_EQ(Out.Buffer()[size_t(Out.BodyStart())] << 8 | Out.Buffer()[size_t(Out.BodyStart()) + 1],
                Case.Scheme);
    }
  }
}

// A CertificateRequest is read to its last byte: its authorities (TLS 1.2)
// or its extensions (TLS 1.3) end the message, so anything after them, an
// authority list whose length does not cover its entries, and an extension
// type met twice in one block (RFC 8446 4.2) are a decode_error. Two GREASE
// extensions of different codes are two types.
TEST(CertificateRequestShape, MalformedRequestIsADecodeError) {
  TSide Client;
  MakeClient(Client, {spTls12, spTls13}, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
  constexpr int None = -1;
  // TLS 1.2 head: certificate types (RSA), signature_algorithms (rsa_pss_rsae_sha256).
  const TBytes Head12 = {1, 1, 0, 2, 8, 4};
  // An empty distinguished name (a SEQUENCE of no RDNs) with its 16-bit length.
  const TBytes Authority = {0, 2, 0x30, 0};
  // TLS 1.3: an empty context, then one extension block.
  const TBytes SigAlgs = {0, 13, 0, 4, 0, 2, 8, 4};
  const auto Body12 = [&](const TBytes& Tail) {
    TBytes B = Head12;
    B.insert(B.end(), Tail.begin(), Tail.end());
    return B;
  };
  const auto Body13 = [&](const TBytes& Block, const TBytes& After = {}) {
    TBytes B = {0, uint8_t(Block.size() >> 8), uint8_t(Block.size())};
    B.insert(B.end(), Block.begin(), Block.end());
    B.insert(B.end(), After.begin(), After.end());
    return B;
  };
  const auto Join = [](std::initializer_list<TBytes> Parts) {
    TBytes R;
    for (const TBytes& P : Parts) R.insert(R.end(), P.begin(), P.end());
    return R;
  };
  struct TCase {
    const char* Name;
    TScSSLProtocol Protocol;
    TBytes Body;
    int Alert;
  } const Cases[] = {
      {"1.2 no authorities", spTls12, Body12({0, 0}), None},
      {"1.2 one authority", spTls12, Body12(Join({{0, 4}, Authority})), None},
      {"1.2 byte after the authorities", spTls12, Body12(Join({{0, 4}, Authority, {9}})), adDecodeError},
      {"1.2 authorities longer than their length", spTls12, Body12(Join({{0, 2}, Authority})), adDecodeError},
      {"1.2 authorities' length past the message", spTls12, Body12(Join({{0, 6}, Authority})), adDecodeError},
      {"1.3 signature_algorithms", spTls13, Body13(SigAlgs), None},
      {"1.3 two GREASE codes", spTls13, Body13(Join({{0x0A, 0x0A, 0, 0}, SigAlgs, {0x1A, 0x1A, 0, 0}})), None},
      {"1.3 byte after the extensions", spTls13, Body13(SigAlgs, {0}), adDecodeError},
      {"1.3 status_request twice", spTls13, Body13(Join({{0, 5, 0, 0}, SigAlgs, {0, 5, 0, 0}})), adDecodeError},
      {"1.3 unknown extension twice", spTls13, Body13(Join({{0x77, 0x77, 0, 0}, {0x77, 0x77, 0, 1, 0}, SigAlgs})),
       adDecodeError},
      {"1.3 one GREASE code twice", spTls13, Body13(Join({{0x0A, 0x0A, 0, 0}, SigAlgs, {0x0A, 0x0A, 0, 0}})),
       adDecodeError},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSecureController C(Client.Options);
    C.OnSend = [](const uint8_t*, int32_t) {};
    std::unique_ptr<THandshakeProtocolService> Service =
        THandshakeProtocolService::CreateFor(Case.Protocol, C.RecordLayer().Handshake(), ceClient);
    THandshakeMessage M;
    M.Reset(htCertificateRequest);
    M.WriteBytes(Case.Body);
    M.WriteHeader();
    const TBytes Wire(M.Buffer().begin(), M.Buffer().begin() + M.End());
    THandshakeMessage In = THandshakeMessage::CreateFromData(Wire, 0);
    int Alert = None;
    try {
      EXPECT_NE(Service->ReadCertificateRequest(In), nullptr);
      EXPECT_EQ(In.GetRestCount(), 0);
    } catch (const EScAlertError& E) {
      Alert = E.Description();
      EXPECT_EQ(E.ErrorCode, seInvalidMessage) << E.what();
    }
    EXPECT_EQ(Alert, Case.Alert);
  }
}

// A client presents its certificate only when its key fits one of the
// request's certificate_types (rsa_sign 1 for RSA, ecdsa_sign 64 for ECDSA
// and Ed25519) and can sign the CertificateVerify of the version: in TLS 1.2
// by a scheme the request names; before it with MD5 and SHA-1 under PKCS #1
// v1.5 or SHA-1 under ECDSA, which neither an Ed25519 key nor an RSASSA-PSS
// key can make, and in SSL 3.0 with RSA alone.
TEST(CertificateRequestFit, KeyMustFitACertificateTypeAndTheVersionsSignature) {
  TSide Client;
  MakeClient(Client, {spSsl3, spTls1, spTls11, spTls12}, {caAES_128_GCM_SHA256});
  const std::string D = DirPath();
  for (const char* Kind : {"ed25519", "rsapss"}) ASSERT_TRUE(MakeCertificate(D, Kind)) << Kind;
  struct TCase {
    const char* Name;
    TScSSLProtocol Protocol;
    const char* Key;
    TBytes Types;
    uint16_t Scheme;  // the one scheme of a TLS 1.2 request
    bool Fits;
  } const Cases[] = {
      {"1.2 P-256 key, rsa_sign only", spTls12, "p256", {1}, 0x0403, false},
      {"1.2 RSA key, ecdsa_sign only", spTls12, "rsa", {64}, 0x0804, false},
      {"1.2 Ed25519 key, rsa_sign only", spTls12, "ed25519", {1}, 0x0807, false},
      {"1.2 RSA key, both types", spTls12, "rsa", {64, 1}, 0x0804, true},
      {"1.2 P-256 key, ecdsa_sign", spTls12, "p256", {64}, 0x0403, true},
      {"1.2 Ed25519 key, ecdsa_sign", spTls12, "ed25519", {64}, 0x0807, true},
      {"1.2 P-256 key, type fits, no scheme", spTls12, "p256", {1, 64}, 0x0804, false},
      {"1.1 RSA key, rsa_sign", spTls11, "rsa", {1}, 0, true},
      {"1.1 RSA key, ecdsa_sign only", spTls11, "rsa", {64}, 0, false},
      {"1.1 P-256 key, ecdsa_sign", spTls11, "p256", {64}, 0, true},
      {"1.1 P-256 key, rsa_sign only", spTls11, "p256", {1}, 0, false},
      {"1.1 Ed25519 key", spTls11, "ed25519", {1, 64}, 0, false},
      {"1.1 RSASSA-PSS key", spTls11, "rsapss", {1, 64}, 0, false},
      {"1.0 Ed25519 key", spTls1, "ed25519", {1, 64}, 0, false},
      {"1.0 RSASSA-PSS key", spTls1, "rsapss", {1, 64}, 0, false},
      {"1.0 RSA key, both types", spTls1, "rsa", {1, 64}, 0, true},
      {"SSL 3.0 RSA key", spSsl3, "rsa", {1, 64}, 0, true},
      {"SSL 3.0 P-256 key", spSsl3, "p256", {1, 64}, 0, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Certificate = LoadCertificate(D, Case.Key, true);
    TSecureController C(Client.Options);
    C.OnSend = [](const uint8_t*, int32_t) {};
    std::unique_ptr<THandshakeProtocolService> Service =
        THandshakeProtocolService::CreateFor(Case.Protocol, C.RecordLayer().Handshake(), ceClient);
    THandshakeMessage M;
    M.Reset(htCertificateRequest);
    M.WriteUInt8(uint8_t(Case.Types.size()));
    M.WriteBytes(Case.Types);
    if (Case.Protocol == spTls12) {
      M.WriteUInt16(2);
      M.WriteUInt16(Case.Scheme);
    }
    M.WriteUInt16(0);  // no authorities
    M.WriteHeader();
    const TBytes Wire(M.Buffer().begin(), M.Buffer().begin() + M.End());
    THandshakeMessage In = THandshakeMessage::CreateFromData(Wire, 0);
    Service->ReadCertificateRequest(In);
    EXPECT_EQ(Service->CanAnswerCertificateRequest(*Certificate), Case.Fits);
  }
}

TEST(SignatureSchemes, SchemeTheKeyCannotMakeIsAnIllegalParameter) {
  auto Rsa = LoadCertificate(DirPath(), "rsa", false);
  auto Ec = LoadCertificate(DirPath(), "p256", false);
  TSide Client;
  MakeClient(Client, {spTls12, spTls13}, {caAES_128_GCM_SHA256});
  struct TCase {
    const char* Name;
    TScSSLProtocol Protocol;
    bool KeyExchange;  // a TLS 1.2 ServerKeyExchange, else a CertificateVerify
    bool RsaKey;
    uint16_t Scheme;
    int Alert;
  } const Cases[] = {
      {"1.3 unknown code", spTls13, false, false, 0xFEFE, adIllegalParameter},
      {"1.3 ECDSA on another curve", spTls13, false, false, 0x0503, adIllegalParameter},
      {"1.3 RSA-PSS for an EC key", spTls13, false, false, 0x0804, adIllegalParameter},
      {"1.3 ECDSA for an RSA key", spTls13, false, true, 0x0403, adIllegalParameter},
      {"1.3 PKCS #1 for an RSA key", spTls13, false, true, 0x0401, adIllegalParameter},
      {"1.3 fitting scheme, bad signature", spTls13, false, false, 0x0403, adDecryptError},
      {"1.2 unknown code", spTls12, false, true, 0xFEFE, adIllegalParameter},
      {"1.2 ECDSA for an RSA key", spTls12, false, true, 0x0403, adIllegalParameter},
      {"1.2 fitting scheme, bad signature", spTls12, false, false, 0x0403, adDecryptError},
      {"1.2 key exchange, unknown code", spTls12, true, true, 0xFEFE, adIllegalParameter},
      {"1.2 key exchange, RSA-PSS for an EC key", spTls12, true, false, 0x0804, adIllegalParameter},
      {"1.2 key exchange, fitting scheme, bad signature", spTls12, true, true, 0x0401, adDecryptError},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSecureController C(Client.Options);
    C.OnSend = [](const uint8_t*, int32_t) {};
    std::unique_ptr<THandshakeProtocolService> Reader;
    if (Case.Protocol == spTls13)
      Reader = std::make_unique<TTls13HandshakeProtocol>(C.RecordLayer().Handshake(), ceClient);
    else
      Reader = std::make_unique<TTls12HandshakeProtocol>(C.RecordLayer().Handshake(), ceClient);
    THandshakeMessage M;
    M.Reset(Case.KeyExchange ? htServerKeyExchange : htCertificateVerify);
    M.WriteUInt16(Case.Scheme);
    M.WriteVector16(TBytes(64, 0x5A));
    M.WriteHeader();
    const TBytes Wire(M.Buffer().begin(), M.Buffer().begin() + M.End());
    THandshakeMessage In = THandshakeMessage::CreateFromData(Wire, 0);
    TScCertificate& Signer = Case.RsaKey ? *Rsa : *Ec;
    int Alert = -1;
    try {
      if (Case.KeyExchange)
        Reader->VerifyServerKeyExchange(In, &Signer);
      else
        Reader->ReadCertificateVerify(In, &Signer);
    } catch (const EScAlertError& E) {
      Alert = E.Description();
    }
    EXPECT_EQ(Alert, Case.Alert);
  }
}

}  // namespace

namespace {

TEST(MaliciousServer, CompressionIsNeverAccepted) {
  // The ServerHello names DEFLATE (1) or an unknown method (2).
  for (uint8_t Method : {1, 2}) {
    TSide Client, Server;
    MakeServer(Server, {spTls12});
    MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
    const TOutcome R = RunPeers(Client, Server, nullptr, [&](TSecureController& S) {
      RewriteSends(S, [&](const TBytes& W) {
        return EditWire(W, [&](uint8_t Type, TBytes& Body) {
          if (Type == 2) Body[size_t(2 + 32 + 1 + Body[34] + 2)] = Method;
          return true;
        });
      });
    });
    EXPECT_EQ(R.Client, Method == 1 ? seVerifyCompressAlgFailed : seInvalidCompressionAlgorithm)
        << int(Method);
  }
}

TEST(MaliciousClient, AlteredRecordIsAnsweredWithBadRecordMac) {
  // One bit of the client's first application record flipped: the server
  // must tell the client with bad_record_mac (20), for AEAD and CBC alike.
  // The record as sent follows the altered one in the same read: the
  // refusal ends the session, so it is never taken (where each CBC record
  // chains from the one before, the altered record left the read state
  // where the client's never was).
  for (auto [Protocols, Suite] :
       {std::pair<TScSSLProtocols, TScSSLCipherAlgorithm>{{spTls13}, caAES_128_GCM_SHA256},
        {{spTls12}, caECDHE_RSA_AES_128_GCM_SHA256},
        {{spTls12}, caECDHE_RSA_AES_128_CBC_SHA},
        {{spTls1}, caECDHE_RSA_AES_128_CBC_SHA},
        {{spSsl3}, caRSA_AES_128_CBC_SHA}}) {
    TSide Client, Server;
    MakeServer(Server, Protocols);
    Server.Options.CipherSuites.push_back(caECDHE_RSA_AES_128_CBC_SHA);
    Server.Options.CipherSuites.push_back(caRSA_AES_128_CBC_SHA);
    MakeClient(Client, Protocols, {Suite});
    std::string ClientError;
    bool Altered = false;
    std::atomic<int> ServerDataArrived{0};
    const TWire CountData = [&ServerDataArrived](TSecureController& S) {
      S.ReceiveBuffer().SetOnDataArrived([&ServerDataArrived] { ++ServerDataArrived; });
    };
    const TOutcome R = RunPeers(Client, Server, nullptr, CountData, nullptr, [&](TSecureController& C) {
      RewriteSends(C, [&Altered](const TBytes& W) {
        TBytes Out = W;
        if (Altered || W.size() <= 5 || W[0] != 23) return Out;
        Altered = true;
        Out[Out.size() - 1] ^= 1;
        Out.insert(Out.end(), W.begin(), W.end());
        return Out;
      });
      const std::string Line = "spoiled\n";
      C.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
      try {
        ReceiveLine(C);
      } catch (const std::exception& E) {
        ClientError = E.what();
      }
    });
    EXPECT_TRUE(Altered) << int(Suite);
    EXPECT_EQ(R.Server, seCorruptMessage) << int(Suite) << " " << R.ServerMessage;
    EXPECT_EQ(ServerDataArrived.load(), 0) << int(Suite);
    EXPECT_NE(ClientError.find("[20]"), std::string::npos) << int(Suite) << " " << ClientError;
  }
}

}  // namespace

namespace {

TEST(MaliciousClient, EllipticPointAtInfinityIsRefused) {
  // TLS 1.2 on P-256: the client's ClientKeyExchange carries the one-byte
  // encoding of the point at infinity instead of its public point.
  TSide Client, Server;
  MakeServer(Server, {spTls12});
  MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
  Client.Hello.FindOrCreate<TTLSSupportedGroupsExtension>().Add(kex_secp256r1);
  const TOutcome R = RunPeers(Client, Server, [](TSecureController& C) {
    RewriteSends(C, [](const TBytes& W) {
      return EditWire(W, [](uint8_t Type, TBytes& Body) {
        if (Type == 16) Body = TBytes{1, 0};
        return true;
      });
    });
  }, nullptr);
  EXPECT_EQ(R.Server, seIllegalKeyShareParameters);
}

TEST(SessionTicketContents, TicketKeepsTheKindOfMasterSecret) {
  for (bool Extended : {false, true}) {
    TScSSLSessionInfo Session;
    Session.Protocol = spTls12;
    Session.CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
    Session.SetMasterSecret(TBytes(48, 3));
    Session.ExtendedMasterSecret = Extended;
    // As a TLS 1.2 server receives it: the ticket bytes alone.
    TScNewSessionTicket Received;
    Received.Ticket = EncodeTicket(Session, 600, 1000)->Ticket;
    TScSSLSessionInfo Opened;
    Opened.ExtendedMasterSecret = !Extended;
    ASSERT_TRUE(DecodeTicketData(Received, Opened, 600, 1010));
    EXPECT_EQ(Opened.ExtendedMasterSecret, Extended);
    EXPECT_EQ(Opened.MasterSecret(), TBytes(48, 3));
  }
}

}  // namespace

namespace {

// The mutation runs below start from a fixed random start and a count of
// 400; AX_TLS_MUTATION_SEED and AX_TLS_MUTATIONS override the two.
std::mt19937 MutationRandom(uint32_t DefaultSeed) {
  const char* SeedText = std::getenv("AX_TLS_MUTATION_SEED");
  return std::mt19937(SeedText ? uint32_t(std::atoi(SeedText)) : DefaultSeed);
}

int MutationCount() {
  const char* CountText = std::getenv("AX_TLS_MUTATIONS");
  return CountText ? std::atoi(CountText) : 400;
}

// One to four random changes: a byte flipped, set to 0 or 0xFF, or the
// bytes cut short after it.
TBytes Mutated(const TBytes& Original, std::mt19937& Random) {
  TBytes Wire = Original;
  const int Changes = 1 + int(Random() % 4);
  for (int K = 0; K < Changes; ++K) {
    const size_t At = Random() % Wire.size();
    switch (Random() % 3) {
      case 0: Wire[At] ^= uint8_t(1 + Random() % 255); break;
      case 1: Wire[At] = Random() % 2 ? 0 : 0xFF; break;
      default: Wire.resize(At + 1); break;  // cut short
    }
  }
  return Wire;
}

// Wires a controller to read Wire and nothing more, dropping what it sends;
// Sent counts the bytes handed over and must outlive the controller.
void FeedOnly(TSecureController& C, const TBytes& Wire, size_t& Sent) {
  Sent = 0;
  C.OnSend = [](const uint8_t*, int32_t) {};
  C.OnReceive = [&Wire, &Sent](uint8_t* B, int32_t N) {
    const int32_t Give = int32_t(std::min<size_t>(size_t(N), Wire.size() - Sent));
    std::copy(Wire.begin() + ptrdiff_t(Sent), Wire.begin() + ptrdiff_t(Sent + size_t(Give)), B);
    Sent += size_t(Give);
    return Give;
  };
}

// The first flight of a real server (TLS 1.2 ECDHE, TLS 1.3) with bytes
// changed at random, fed to a client: every case must end in an error of
// the library or a completed read, never in a crash or a hang. Fixed random
// start; AX_TLS_MUTATION_SEED and AX_TLS_MUTATIONS override it and the count.
TEST(MutatedServerFlight, ClientFailsCleanly) {
  std::mt19937 Random = MutationRandom(20261212u);
  const int Count = MutationCount();
  for (TScSSLProtocol Version : {spTls12, spTls13}) {
    TBytes Flight;
    {
      TSide Client, Server;
      MakeServer(Server, {Version});
      MakeClient(Client, {Version}, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
      RunPeers(Client, Server, nullptr, [&](TSecureController& S) {
        RewriteSends(S, [&](const TBytes& W) {
          if (Flight.empty()) Flight = W;
          return W;
        });
      });
    }
    ASSERT_GT(Flight.size(), 100u);
    int Errors = 0;
    for (int I = 0; I < Count; ++I) {
      const TBytes Wire = Mutated(Flight, Random);
      TSide Client;
      MakeClient(Client, {Version}, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
      TSecureController C(Client.Options);
      size_t Sent = 0;
      FeedOnly(C, Wire, Sent);
      try {
        C.Negotiate();
      } catch (const EScError&) {
        ++Errors;
      }
    }
    // A flight that still completes the handshake cannot exist: the client
    // random differs, so the server's signature or Finished never fits.
    EXPECT_EQ(Errors, Count) << int(Version);
  }
}

}  // namespace

namespace {

// The same for a server reading a client's ClientHello (TLS 1.2 and 1.3
// offered together, with key shares, groups and the other extensions).
// The first flight of our client for Protocols: its ClientHello record.
TBytes ClientHelloWire(TScSSLProtocols Protocols) {
  TBytes Hello;
  TSide Client;
  MakeClient(Client, Protocols, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
  TSecureController C(Client.Options);
  C.OnSend = [&](const uint8_t* B, int32_t N) { Hello.assign(B, B + N); };
  C.OnReceive = [](uint8_t*, int32_t) { return int32_t(0); };
  EXPECT_EQ(CodeOf([&] { C.Negotiate(); }), seConnectionClosed);
  return Hello;
}

// Offsets in a ClientHello body: the cipher suites' length, the compression
// methods' count, the extensions block's length.
struct THelloOffsets {
  size_t Suites, Methods, Extensions;
  explicit THelloOffsets(const TBytes& Body) {
    size_t P = 2 + 32;
    P += 1 + Body[P];
    Suites = P;
    P += 2 + ((size_t(Body[P]) << 8) | Body[P + 1]);
    Methods = P;
    P += 1 + Body[P];
    Extensions = P;
  }
};

void AddToLength16(TBytes& Body, size_t At, size_t Added) {
  const size_t L = ((size_t(Body[At]) << 8) | Body[At + 1]) + Added;
  Body[At] = uint8_t(L >> 8);
  Body[At + 1] = uint8_t(L);
}

// The offset of the extensions block's length in a ServerHello body.
size_t ServerHelloExtensionsAt(const TBytes& Body) {
  const size_t Id = 2 + 32;
  return Id + 1 + Body[Id] + 2 + 1;
}

// Appends extension Code with body Data to a ClientHello body, or to a
// ServerHello body that has an extensions block.
void AppendExtension(TBytes& Body, uint16_t Code, const TBytes& Data, bool ClientHello = true) {
  AddToLength16(Body, ClientHello ? THelloOffsets(Body).Extensions : ServerHelloExtensionsAt(Body),
                4 + Data.size());
  Body.insert(Body.end(), {uint8_t(Code >> 8), uint8_t(Code), uint8_t(Data.size() >> 8),
                           uint8_t(Data.size())});
  Body.insert(Body.end(), Data.begin(), Data.end());
}

// Gives extension Code of a ClientHello body the body Data.
void ReplaceExtension(TBytes& Body, uint16_t Code, const TBytes& Data) {
  const int32_t At = FindExtension(Body, Code, true);
  ASSERT_GE(At, 4) << Code;
  const size_t Old = (size_t(Body[size_t(At) - 2]) << 8) | Body[size_t(At) - 1];
  Body.erase(Body.begin() + At, Body.begin() + At + ptrdiff_t(Old));
  Body.insert(Body.begin() + At, Data.begin(), Data.end());
  Body[size_t(At) - 2] = uint8_t(Data.size() >> 8);
  Body[size_t(At) - 1] = uint8_t(Data.size());
  const size_t Block = THelloOffsets(Body).Extensions;
  const size_t L = ((size_t(Body[Block]) << 8) | Body[Block + 1]) - Old + Data.size();
  Body[Block] = uint8_t(L >> 8);
  Body[Block + 1] = uint8_t(L);
}

// Takes extension Code out of a ClientHello body.
void RemoveExtension(TBytes& Body, uint16_t Code) {
  const int32_t At = FindExtension(Body, Code, true);
  ASSERT_GE(At, 4) << Code;
  const size_t Length = (size_t(Body[size_t(At) - 2]) << 8) | Body[size_t(At) - 1];
  Body.erase(Body.begin() + (At - 4), Body.begin() + At + ptrdiff_t(Length));
  const size_t Block = THelloOffsets(Body).Extensions;
  const size_t L = ((size_t(Body[Block]) << 8) | Body[Block + 1]) - Length - 4;
  Body[Block] = uint8_t(L >> 8);
  Body[Block + 1] = uint8_t(L);
}

// Gives extension Code of a ClientHello body the body Data, adding it when
// the body has none.
void SetExtension(TBytes& Body, uint16_t Code, const TBytes& Data) {
  if (FindExtension(Body, Code, true) >= 0)
    ReplaceExtension(Body, Code, Data);
  else
    AppendExtension(Body, Code, Data);
}

// A list of 16-bit codes with its 16-bit length: Count times Repeated, then Last.
TBytes CodeList(uint16_t Repeated, int Count, uint16_t Last) {
  TBytes B = {uint8_t((2 * Count + 2) >> 8), uint8_t(2 * Count + 2)};
  for (int I = 0; I < Count; ++I) B.insert(B.end(), {uint8_t(Repeated >> 8), uint8_t(Repeated)});
  B.insert(B.end(), {uint8_t(Last >> 8), uint8_t(Last)});
  return B;
}

// A ClientHello that carries one extension twice is refused with the class
// of the duplicate named in the message, not a bare format.
TEST(MutatedClientHello, DuplicateExtensionIsNamed) {
  const TBytes Hello = ClientHelloWire({spTls12, spTls13});
  const TBytes Wire = EditWire(Hello, [](uint8_t Type, TBytes& Body) {
    if (Type != 1) return true;
    const int32_t Groups = FindExtension(Body, 10, true);  // supported_groups
    EXPECT_GT(Groups, 0);
    const size_t Len = (size_t(Body[size_t(Groups) - 2]) << 8) | Body[size_t(Groups) - 1];
    const TBytes Copy(Body.begin() + (Groups - 4), Body.begin() + Groups + ptrdiff_t(Len));
    AddToLength16(Body, THelloOffsets(Body).Extensions, Copy.size());
    Body.insert(Body.end(), Copy.begin(), Copy.end());
    return true;
  });
  TSide Server;
  MakeServer(Server, {spTls12, spTls13});
  TSecureController S(Server.Options);
  size_t Sent = 0;
  FeedOnly(S, Wire, Sent);
  std::string Message;
  try {
    S.Negotiate();
  } catch (const EScError& E) {
    Message = E.Message();
    EXPECT_EQ(E.ErrorCode, seExtensionClassDuplicated);
  }
  EXPECT_EQ(Message, "Extension class is duplicated: TTLSSupportedGroupsExtension");
}

// What a server must answer to hellos that are odd but not broken, or
// broken in ways with an alert of their own.
TEST(MutatedClientHello, ServerAnswersWithTheRightAlert) {
  struct Case {
    const char* Name;
    TScSSLProtocols ClientProtocols, ServerProtocols;
    std::function<void(TBytes& Body)> Edit;  // of the ClientHello body
    TScErrorCode Want;     // seConnectionClosed: the server went on and ran out of input
    int Alert;             // the alert description the server sent, -1 none
    const char* Key = "rsa";  // of the server's certificate
  } Cases[] = {
      {"no shared version", {spTls12}, {spTls13}, nullptr, seNotAgreeOnProtocol, 70},
      {"fallback below the server's best", {spTls12}, {spTls12, spTls13},
       [](TBytes& B) {
         const size_t At = THelloOffsets(B).Suites;
         B.insert(B.begin() + ptrdiff_t(At + 2), {0x56, 0x00});
         AddToLength16(B, At, 2);
       },
       seNotAgreeOnProtocol, 86},
      {"fallback at the server's best", {spTls12}, {spTls12},
       [](TBytes& B) {
         const size_t At = THelloOffsets(B).Suites;
         B.insert(B.begin() + ptrdiff_t(At + 2), {0x56, 0x00});
         AddToLength16(B, At, 2);
       },
       seConnectionClosed, -1},
      {"five compression methods", {spTls12}, {spTls12},
       [](TBytes& B) {
         const size_t At = THelloOffsets(B).Methods;
         B[At] = 5;
         B.insert(B.begin() + ptrdiff_t(At + 1), {1, 64, 2, 3});
       },
       seConnectionClosed, -1},
      {"SSL 3.0 legacy version for TLS 1.3", {spTls12, spTls13}, {spTls12, spTls13},
       [](TBytes& B) { B[1] = 0; }, seNotAgreeOnProtocol, 70},
      {"record_size_limit above a record", {spTls13}, {spTls13},
       [](TBytes& B) { AppendExtension(B, 28, {0x4E, 0x20}); },  // 20,000
       seConnectionClosed, -1},
      // Lists are taken whole, each value once: what the server can use may
      // come after any number of values it cannot, repeated or not.
      {"usable signature scheme after 16 unusable", {spTls13}, {spTls13},
       [](TBytes& B) { ReplaceExtension(B, 13, CodeList(0x0403, 16, 0x0804)); },
       seConnectionClosed, -1},
      {"shared group after 32 others", {spTls13}, {spTls13},
       [](TBytes& B) { ReplaceExtension(B, 10, CodeList(0x0018, 32, 0x001D)); },
       seConnectionClosed, -1},
      // Cut short or inconsistent: decode_error.
      {"hello cut in its random", {spTls12}, {spTls12},
       [](TBytes& B) { B.resize(20); }, seInvalidMessage, 50},
      {"hello cut in its session id", {spTls12}, {spTls12},
       [](TBytes& B) { B.resize(2 + 32 + 1 + 10); }, seInvalidMessage, 50},
      {"server name list shorter than its body", {spTls12}, {spTls12},
       [](TBytes& B) { AppendExtension(B, 0, {0, 4, 0, 0, 1, 'a', 0xFF}); }, seInvalidMessage, 50},
      {"ALPN list shorter than its body", {spTls12}, {spTls12},
       [](TBytes& B) { AppendExtension(B, 16, {0, 3, 2, 'h', '2', 9}); }, seInvalidMessage, 50},
      {"ALPN with an empty name", {spTls12}, {spTls12},
       [](TBytes& B) { AppendExtension(B, 16, {0, 4, 2, 'h', '2', 0}); }, seInvalidMessage, 50},
      {"signature schemes of an odd length", {spTls12}, {spTls12},
       [](TBytes& B) { ReplaceExtension(B, 13, {0, 3, 4, 1, 8}); }, seInvalidMessage, 50},
      {"point formats with a byte too many", {spTls12}, {spTls12},
       [](TBytes& B) { ReplaceExtension(B, 11, {1, 0, 1}); }, seInvalidMessage, 50},
      {"certificate compression of an odd length", {spTls12}, {spTls12},
       [](TBytes& B) { AppendExtension(B, 27, {3, 0, 2, 0}); }, seInvalidMessage, 50},
      {"empty key share", {spTls13}, {spTls13},
       [](TBytes& B) { ReplaceExtension(B, 51, {}); }, seInvalidMessage, 50},
      // An extension's body is exactly what its own lengths say: a byte
      // past them, a list of half pairs or an empty list that must hold an
      // entry is a decode_error.
      {"supported versions of an odd length", {spTls13}, {spTls13},
       [](TBytes& B) { ReplaceExtension(B, 43, {3, 3, 4, 3}); }, seInvalidMessage, 50},
      {"supported versions with a byte past the list", {spTls13}, {spTls13},
       [](TBytes& B) { ReplaceExtension(B, 43, {2, 3, 4, 0}); }, seInvalidMessage, 50},
      {"empty psk key exchange modes", {spTls13}, {spTls13},
       [](TBytes& B) { SetExtension(B, 45, {0}); }, seInvalidMessage, 50},
      {"psk key exchange modes without a body", {spTls13}, {spTls13},
       [](TBytes& B) { SetExtension(B, 45, {}); }, seInvalidMessage, 50},
      {"psk key exchange modes with a byte past the list", {spTls13}, {spTls13},
       [](TBytes& B) { SetExtension(B, 45, {1, 1, 0}); }, seInvalidMessage, 50},
      {"max fragment length with a byte past it", {spTls12}, {spTls12},
       [](TBytes& B) { AppendExtension(B, 1, {2, 0}); }, seInvalidMessage, 50},
      {"renegotiation_info with a byte past it", {spTls12}, {spTls12},
       [](TBytes& B) { ReplaceExtension(B, 0xFF01, {0, 0}); }, seInvalidMessage, 50},
      {"status request with a byte past it", {spTls12}, {spTls12},
       [](TBytes& B) { AppendExtension(B, 5, {1, 0, 0, 0, 0, 0}); }, seInvalidMessage, 50},
      {"status request naming a responder", {spTls12}, {spTls12},
       [](TBytes& B) { AppendExtension(B, 5, {1, 0, 4, 0, 2, 'i', 'd', 0, 0}); }, seConnectionClosed, -1},
      // A first hello binds to no earlier handshake (RFC 5746 3.6).
      {"renegotiation_info not empty in a first hello", {spTls12}, {spTls12},
       [](TBytes& B) { ReplaceExtension(B, 0xFF01, {1, 0xAB}); }, seInvalidMessage, 40},
      // A client that names curves takes uncompressed points (RFC 8422
      // 5.1.2); TLS 1.3 has no point formats and reads none.
      {"point formats without uncompressed", {spTls12}, {spTls12},
       [](TBytes& B) { ReplaceExtension(B, 11, {1, 1}); }, seWrongECPointFormat, 47},
      {"point formats without uncompressed in TLS 1.3", {spTls13}, {spTls13},
       [](TBytes& B) { ReplaceExtension(B, 11, {1, 1}); }, seConnectionClosed, -1},
      // Lists that must hold an entry, and names that must not be empty.
      {"empty signature scheme list", {spTls13}, {spTls13},
       [](TBytes& B) { ReplaceExtension(B, 13, {0, 0}); }, seInvalidMessage, 50},
      {"empty server name list", {spTls12}, {spTls12},
       [](TBytes& B) { SetExtension(B, 0, {0, 0}); }, seInvalidMessage, 50},
      {"empty host name", {spTls12}, {spTls12},
       [](TBytes& B) { SetExtension(B, 0, {0, 3, 0, 0, 0}); }, seInvalidMessage, 50},
      // No scheme the client offered fits the certificate's key: every suite
      // the key would sign for is passed over, and none is left.
      {"only rsa_pss_pss schemes for an RSA key", {spTls12}, {spTls12},
       [](TBytes& B) { ReplaceExtension(B, 13, {0, 2, 0x08, 0x09}); }, seCannotSignData, 40},
      {"only undefined schemes for an ECDSA key", {spTls13}, {spTls13},
       [](TBytes& B) { ReplaceExtension(B, 13, {0, 4, 0xFE, 0xFE, 0x01, 0x01}); }, seCannotSignData, 40,
       "p256"},
      // A share of a group TLS 1.3 does not define is passed over, the
      // valid one beside it is taken (RFC 8446 4.2.8).
      {"key share of secp256k1 beside x25519", {spTls13}, {spTls13},
       [](TBytes& B) {
         const int32_t At = FindExtension(B, 51, true);
         ASSERT_GE(At, 0);
         TBytes Share(B.begin() + At, B.begin() + At + 2 + ((B[size_t(At)] << 8) | B[size_t(At) + 1]));
         TBytes Other = {0, 22, 0, 65, 4};
         Other.insert(Other.end(), 64, 0x5A);  // not a point of that curve
         Share.insert(Share.begin() + 2, Other.begin(), Other.end());
         AddToLength16(Share, 0, Other.size());
         ReplaceExtension(B, 51, Share);
       },
       seConnectionClosed, -1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TBytes Wire = ClientHelloWire(C.ClientProtocols);
    if (C.Edit) Wire = EditWire(Wire, [&](uint8_t Type, TBytes& Body) {
      if (Type == 1) C.Edit(Body);
      return true;
    });
    TSide Server;
    MakeServer(Server, C.ServerProtocols);
    const std::string D = DirPath(), Key = C.Key;
    Server.Options.OnCertificateRequest = [D, Key](const TScDistinguishedNameList*, TScCertificateList* L) {
      auto Certificate = LoadCertificate(D, Key, true);
      L->Add(Certificate);
    };
    if (Key != "rsa") Server.Options.CipherSuites = {caAES_128_GCM_SHA256, caECDHE_ECDSA_AES_128_GCM_SHA256};
    TSecureController S(Server.Options);
    size_t Given = 0;
    FeedOnly(S, Wire, Given);
    TBytes Sent;
    S.OnSend = [&](const uint8_t* B, int32_t N) { Sent.insert(Sent.end(), B, B + N); };
    EXPECT_EQ(CodeOf([&] { S.Negotiate(); }), C.Want);
    int Alert = -1;
    bool HandshakeSent = false;
    for (const TRecord& R : SplitRecords(Sent.data(), int32_t(Sent.size()))) {
      if (R.Type == 21 && R.Payload.size() == 2) Alert = R.Payload[1];
      if (R.Type == 22) HandshakeSent = true;
    }
    EXPECT_EQ(Alert, C.Alert);
    // A hello refused is refused before any ServerHello goes out.
    if (C.Alert >= 0) EXPECT_FALSE(HandshakeSent);
  }
  // Warning alerts alone never keep a handshake going: after a few the
  // server gives up instead of reading them without end.
  {
    TSide Server;
    MakeServer(Server, {spTls12});
    TSecureController S(Server.Options);
    TBytes Wire = ClientHelloWire({spTls12});
    for (int I = 0; I < 50; ++I) Wire.insert(Wire.end(), {21, 3, 3, 0, 2, 1, 112});  // unrecognized_name
    size_t Given = 0;
    FeedOnly(S, Wire, Given);
    TBytes Sent;
    S.OnSend = [&](const uint8_t* B, int32_t N) { Sent.insert(Sent.end(), B, B + N); };
    EXPECT_EQ(CodeOf([&] { S.Negotiate(); }), seUnexpectedPacketType);
    // The ninth is answered with unexpected_message before the end.
    const std::vector<TRecord> Records = SplitRecords(Sent.data(), int32_t(Sent.size()));
    ASSERT_FALSE(Records.empty());
    EXPECT_EQ(Records.back().Type, 21);
    EXPECT_EQ(Records.back().Payload, (TBytes{2, 10}));
  }
  // An SSL 2.0 hello is refused from its first byte, without waiting for
  // the 769 bytes its third and fourth bytes would announce as a record.
  TSide Server;
  MakeServer(Server, {spTls12});
  TSecureController S(Server.Options);
  const TBytes V2 = {0x80, 0x2E, 0x01, 0x03, 0x01, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10};
  size_t Given = 0;
  FeedOnly(S, V2, Given);
  EXPECT_EQ(CodeOf([&] { S.Negotiate(); }), seUnknownMessageType);
}

TEST(MutatedClientHello, ServerFailsCleanly) {
  std::mt19937 Random = MutationRandom(20261213u);
  const int Count = MutationCount();
  TBytes Hello;
  {
    TSide Client;
    MakeClient(Client, {spTls12, spTls13}, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
    TSecureController C(Client.Options);
    C.OnSend = [&](const uint8_t* B, int32_t N) { Hello.assign(B, B + N); };
    C.OnReceive = [](uint8_t*, int32_t) { return int32_t(0); };
    EXPECT_EQ(CodeOf([&] { C.Negotiate(); }), seConnectionClosed);
  }
  ASSERT_GT(Hello.size(), 200u);
  for (int I = 0; I < Count; ++I) {
    const TBytes Wire = Mutated(Hello, Random);
    TSide Server;
    MakeServer(Server, {spTls12, spTls13});
    TSecureController S(Server.Options);
    size_t Sent = 0;
    FeedOnly(S, Wire, Sent);
    // Only errors of the library may come out; the hello is never enough
    // for a whole handshake.
    EXPECT_NE(CodeOf([&] { S.Negotiate(); }), seSuccess) << I;
  }
}

}  // namespace

namespace {

TEST(MaliciousServer, OversizedRecordIsRefusedFromItsHeader) {
  // Before any keys a record carries at most 16,384 bytes of plaintext; one
  // more and the header alone ends the connection, whatever follows. A
  // header that is taken waits for its record, which the end of the input
  // cuts short.
  struct TCase {
    int32_t Length;
    TScErrorCode Code;
  };
  for (const TCase C : {TCase{16384, seConnectionClosedWithMessage},
                        TCase{16384 + 1, seInvalidMessageLength},
                        TCase{16384 + 2048, seInvalidMessageLength},
                        TCase{65535, seInvalidMessageLength}}) {
    TSide Client;
    MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
    TSecureController Ctl(Client.Options);
    TBytes Sent;
    const TBytes Wire{22, 3, 3, uint8_t(C.Length >> 8), uint8_t(C.Length), 2};
    bool Given = false;
    Ctl.OnSend = [&](const uint8_t* B, int32_t N) { Sent.insert(Sent.end(), B, B + N); };
    Ctl.OnReceive = [&](uint8_t* B, int32_t N) {
      if (Given || N < int32_t(Wire.size())) return int32_t(0);
      Given = true;
      std::copy(Wire.begin(), Wire.end(), B);
      return int32_t(Wire.size());
    };
    EXPECT_EQ(CodeOf([&] { Ctl.Negotiate(); }), C.Code) << C.Length;
    // The refusal told the server: a fatal record_overflow (22) alert.
    const bool Alerted = Sent.size() >= 7 && Sent[Sent.size() - 7] == 21 &&
                         Sent[Sent.size() - 2] == 2 && Sent[Sent.size() - 1] == 22;
    EXPECT_EQ(Alerted, C.Code == seInvalidMessageLength) << C.Length;
  }
}

}  // namespace

namespace {

// A byte after the last field of any handshake message is a decode_error,
// whichever message and whichever side: the reader that sees it refuses.
TEST(TrailingBytes, AfterAnyHandshakeMessageAreADecodeError) {
  struct TCase {
    const char* Name;
    TScSSLProtocol Protocol;
    TScSSLCipherAlgorithm Suite;
    bool ServerSends;  // whose message gets the extra byte
    uint8_t Type;
    bool RequestCertificate;
  } Cases[] = {
      {"ServerHello 1.2", spTls12, caECDHE_RSA_AES_128_GCM_SHA256, true, 2, false},
      {"Certificate 1.2", spTls12, caECDHE_RSA_AES_128_GCM_SHA256, true, 11, false},
      {"ServerKeyExchange ECDHE", spTls12, caECDHE_RSA_AES_128_GCM_SHA256, true, 12, false},
      {"ServerKeyExchange DHE", spTls12, caDHE_RSA_AES_128_GCM_SHA256, true, 12, false},
      {"CertificateRequest 1.2", spTls12, caECDHE_RSA_AES_128_GCM_SHA256, true, 13, true},
      {"ServerHelloDone", spTls12, caECDHE_RSA_AES_128_GCM_SHA256, true, 14, false},
      {"ClientKeyExchange ECDHE", spTls12, caECDHE_RSA_AES_128_GCM_SHA256, false, 16, false},
      {"ClientKeyExchange DHE", spTls12, caDHE_RSA_AES_128_GCM_SHA256, false, 16, false},
      {"empty client Certificate", spTls12, caECDHE_RSA_AES_128_GCM_SHA256, false, 11, true},
      {"ServerHello 1.0", spTls1, caECDHE_RSA_AES_128_CBC_SHA, true, 2, false},
      {"ServerKeyExchange 1.0", spTls1, caECDHE_RSA_AES_128_CBC_SHA, true, 12, false},
      {"ServerHello 1.3", spTls13, caAES_128_GCM_SHA256, true, 2, false},
      {"ClientHello 1.3", spTls13, caAES_128_GCM_SHA256, false, 1, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSide Client, Server;
    MakeServer(Server, {C.Protocol});
    Server.Options.CipherSuites = {C.Suite};
    Server.Options.RequestClientCertificate = C.RequestCertificate;
    MakeClient(Client, {C.Protocol}, {C.Suite});
    bool Edited = false;
    const TWire AddByte = [&](TSecureController& Side) {
      RewriteSends(Side, [&](const TBytes& W) {
        return EditWire(W, [&](uint8_t Type, TBytes& Body) {
          if (Type == C.Type && !Edited) {
            Body.push_back(0);
            Edited = true;
          }
          return true;
        });
      });
    };
    const TOutcome R = C.ServerSends ? RunPeers(Client, Server, nullptr, AddByte)
                                     : RunPeers(Client, Server, AddByte, nullptr);
    EXPECT_TRUE(Edited);
    EXPECT_EQ(C.ServerSends ? R.Client : R.Server, seInvalidMessage);
  }
}

// A length that says less than what follows it: what is left over is a
// decode_error, in an extension's body or after a certificate list.
TEST(TrailingBytes, InsideExtensionsAndCertificateListsAreADecodeError) {
  // One byte more at the end of extension Code of a ServerHello body, in
  // the extension's length and the block's.
  const auto Grow = [](uint16_t Code) {
    return [Code](TBytes& Body) {
      const int32_t At = FindExtension(Body, Code, false);
      ASSERT_GE(At, 4);
      const size_t Block = 2 + 32 + 1 + Body[2 + 32] + 3;
      const size_t Length = (size_t(Body[size_t(At) - 2]) << 8) | Body[size_t(At) - 1];
      Body.insert(Body.begin() + At + ptrdiff_t(Length), 0);
      AddToLength16(Body, size_t(At) - 2, 1);
      AddToLength16(Body, Block, 1);
    };
  };
  struct TCase {
    const char* Name;
    TScSSLProtocol Protocol;
    uint8_t Type;  // of the server's message edited
    std::function<void(TBytes& Body)> Edit;
  } Cases[] = {
      {"renegotiation_info of a ServerHello", spTls12, 2, Grow(0xFF01)},
      {"supported_versions of a ServerHello", spTls13, 2, Grow(43)},
      {"certificate list one byte short of its entries", spTls12, 11,
       [](TBytes& Body) {
         const uint32_t Total = (uint32_t(Body[0]) << 16 | uint32_t(Body[1]) << 8 | Body[2]) - 1;
         Body[0] = uint8_t(Total >> 16);
         Body[1] = uint8_t(Total >> 8);
         Body[2] = uint8_t(Total);
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSide Client, Server;
    MakeServer(Server, {C.Protocol});
    const TScSSLCipherAlgorithm Suite = C.Protocol == spTls13 ? caAES_128_GCM_SHA256 : caECDHE_RSA_AES_128_GCM_SHA256;
    MakeClient(Client, {C.Protocol}, {Suite});
    bool Edited = false;
    const TOutcome R = RunPeers(Client, Server, nullptr, [&](TSecureController& Side) {
      RewriteSends(Side, [&](const TBytes& W) {
        return EditWire(W, [&](uint8_t Type, TBytes& Body) {
          if (Type == C.Type && !Edited) {
            C.Edit(Body);
            Edited = true;
          }
          return true;
        });
      });
    });
    EXPECT_TRUE(Edited);
    EXPECT_EQ(R.Client, seInvalidMessage);
  }
}

// An application-protocol extension that writes a byte past its list.
class TALPNWithStrayByte : public TTLSApplicationLayerProtocolNegotiationExtension {
 public:
  void Encode(THandshakeMessage& W) override {
    TTLSApplicationLayerProtocolNegotiationExtension::Encode(W);
    W.WriteUInt8(0);
  }
};

// The same inside TLS 1.3 EncryptedExtensions, which no wire edit reaches:
// the client answers decode_error, as for the ServerHello.
TEST(TrailingBytes, InsideEncryptedExtensionsAreADecodeError) {
  TSide Client, Server;
  MakeServer(Server, {spTls13});
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
  Client.Hello.FindOrCreate<TTLSApplicationLayerProtocolNegotiationExtension>().Protocols = {"h2"};
  auto Stray = std::make_unique<TALPNWithStrayByte>();
  Stray->Protocols = {"h2"};
  Server.ServerHello.Add(std::move(Stray));
  const TOutcome R = RunPeers(Client, Server, nullptr, nullptr);
  EXPECT_EQ(R.Client, seInvalidMessage);
  EXPECT_NE(R.ServerMessage.find("[50]"), std::string::npos) << R.ServerMessage;
}

// A server that answers with an empty protocol list sent a malformed
// extension (RFC 7301 3.1): the client says decode_error, in the ServerHello
// of TLS 1.2 as in the EncryptedExtensions of TLS 1.3.
TEST(ApplicationProtocols, EmptyListFromServerIsADecodeError) {
  for (const TScSSLProtocol Version : {spTls12, spTls13}) {
    SCOPED_TRACE(int(Version));
    TSide Client, Server;
    MakeServer(Server, {Version});
    MakeClient(Client, {Version}, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
    Client.Hello.FindOrCreate<TTLSApplicationLayerProtocolNegotiationExtension>().Protocols = {"h2"};
    Server.ServerHello.FindOrCreate<TTLSApplicationLayerProtocolNegotiationExtension>();
    const TOutcome R = RunPeers(Client, Server, nullptr, nullptr);
    EXPECT_EQ(R.Client, seInvalidMessage);
    EXPECT_NE(R.ServerMessage.find("[50]"), std::string::npos) << R.ServerMessage;
  }
}

// Early data a server does not take (RFC 8446 4.2.10): the client's
// early_data extension goes unanswered and the records it sent under early
// keys are skipped, up to a bound; past it the connection ends.
TEST(EarlyData, RefusedEarlyDataIsSkippedWithinItsBound) {
  struct TCase {
    const char* Name;
    int Records, Size;
    bool Retry;  // the server asks for another key share first
    TScErrorCode Server;
  } Cases[] = {
      {"a little", 3, 200, false, seSuccess},
      // The bound is one full record as received: 2^14 bytes of data, the
      // inner type, the tag and the header, 16406 bytes; every record
      // skipped counts whole, header included.
      {"one full record", 1, 16384 + 17, false, seSuccess},
      {"up to the bound", 4, 4096, false, seSuccess},
      {"after a HelloRetryRequest", 2, 500, true, seSuccess},
      {"past the bound", 4, 4096 + 17, false, seCorruptMessage},
      {"past the bound after a HelloRetryRequest", 4, 4096 + 17, true, seErrorHandshakeProcedure},
      // Records of nothing but a tag and type, or empty, hold no data, but
      // their bytes arrived all the same.
      {"many records without data", 1000, 17, false, seCorruptMessage},
      {"many empty records after a HelloRetryRequest", 4000, 0, true, seErrorHandshakeProcedure},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSide Client, Server;
    MakeServer(Server, {spTls13});
    if (C.Retry) Server.Options.NamedGroups = TScKExNamedGroupTypes{kex_secp384r1};
    MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
    // The hello says early data follows; the records after it stand for it.
    Client.Hello.FindOrCreate<TTLSEarlyDataExtension>();
    bool Answered = true, Sent = false;
    const TOutcome R = RunPeers(
        Client, Server,
        [&](TSecureController& Side) {
          RewriteSends(Side, [&](const TBytes& W) {
            if (Sent) return W;
            Sent = true;
            TBytes Out = W;
            for (int I = 0; I < C.Records; ++I) {
              Out.insert(Out.end(), {23, 3, 3, uint8_t(C.Size >> 8), uint8_t(C.Size)});
              Out.insert(Out.end(), size_t(C.Size), uint8_t(0x5A + I));
            }
            return Out;
          });
        },
        [&](TSecureController& Side) {
          RewriteSends(Side, [&](const TBytes& W) {
            // The server never says yes to early data.
            std::vector<TRecord> Records = SplitRecords(W.data(), int32_t(W.size()));
            EditMessages(Records, [&](uint8_t Type, TBytes& Body) {
              if (Type == 2 && FindExtension(Body, 42, false) >= 0) Answered = false;
              return true;
            });
            return W;
          });
        });
    EXPECT_TRUE(Answered);
    EXPECT_EQ(R.Server, C.Server) << R.Client;
    if (C.Server == seSuccess) EXPECT_EQ(R.Echo, "ping\n");
  }
}

// A client that offers no signature scheme for the server's key: the server
// says so, instead of blaming a key without its private part.
TEST(SignatureSchemes, NoOfferedSchemeFitsTheKeyIsSaid) {
  for (const TScSSLProtocol Version : {spTls12, spTls13}) {
    SCOPED_TRACE(int(Version));
    TSide Client, Server;
    MakeServer(Server, {Version});
    const std::string D = DirPath();
    Server.Options.OnCertificateRequest = [D](const TScDistinguishedNameList*,
                                              TScCertificateList* L) {
      auto C = LoadCertificate(D, "p256", true);
      L->Add(C);
    };
    Server.Options.CipherSuites = {caAES_128_GCM_SHA256, caECDHE_ECDSA_AES_128_GCM_SHA256};
    MakeClient(Client, {Version}, {caAES_128_GCM_SHA256, caECDHE_ECDSA_AES_128_GCM_SHA256});
    auto& Schemes = Client.Hello.FindOrCreate<TTLSSignatureAlgorithmsExtension>();
    Schemes.Clear();
    Schemes.Add(ssRSA_PSS_RSAE_SHA256);
    Schemes.Add(ssRSA_PKCS1_SHA256);
    const TOutcome R = RunPeers(Client, Server, nullptr, nullptr);
    EXPECT_EQ(R.Server, seCannotSignData);
    EXPECT_EQ(R.ServerMessage, "No signature scheme the peer offered fits the key of the certificate");
    EXPECT_EQ(R.Client, seFailureAlert);
  }
}

// A ClientKeyExchange whose Diffie-Hellman value ends before its length
// says, or that has no value at all, is a decode_error (openssl s_server
// answers an empty one so), told to the client before the server stops.
TEST(MaliciousClient, TruncatedOrEmptyDiffieHellmanValueIsADecodeError) {
  const struct {
    const char* Name;
    std::function<void(TBytes& Body)> Edit;  // of the ClientKeyExchange body
  } Cases[] = {{"cut short", [](TBytes& Body) { Body.pop_back(); }},
               {"empty", [](TBytes& Body) { Body = {0, 0}; }}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSide Client, Server;
    MakeServer(Server, {spTls12});
    MakeClient(Client, {spTls12}, {caDHE_RSA_AES_128_GCM_SHA256});
    const TOutcome R = RunPeers(
        Client, Server,
        [&](TSecureController& C) {
          RewriteSends(C, [&](const TBytes& W) {
            return EditWire(W, [&](uint8_t Type, TBytes& Body) {
              if (Type == 16) Case.Edit(Body);
              return true;
            });
          });
        },
        nullptr);
    EXPECT_EQ(R.Server, seInvalidMessage);
    EXPECT_EQ(R.Client, seFailureAlert);
  }
}

// Application data in the middle of a handshake, when no early data was
// offered and refused, is never passed over, however short the record: in
// the clear it is an unexpected message; under handshake keys it does not
// decrypt (bad_record_mac, or a record too short for its tag). The
// client's comes right after its hello, the server's right after its flight.
TEST(EarlyData, OtherApplicationDataInAHandshakeIsRefused) {
  struct TCase {
    const char* Name;
    TScSSLProtocol Version;
    bool FromClient;
    int Size;
    TScErrorCode Want;
  } Cases[] = {
      {"TLS 1.3 client, empty record", spTls13, true, 0, seInvalidMessageLength},
      {"TLS 1.3 client, 17 bytes", spTls13, true, 17, seCorruptMessage},
      {"TLS 1.3 client, 18 bytes", spTls13, true, 18, seCorruptMessage},
      {"TLS 1.2 client, empty record", spTls12, true, 0, seErrorHandshakeProcedure},
      {"TLS 1.2 client, 5 bytes", spTls12, true, 5, seErrorHandshakeProcedure},
      {"TLS 1.3 server, 17 bytes", spTls13, false, 17, seCorruptMessage},
      {"TLS 1.2 server, 5 bytes", spTls12, false, 5, seErrorHandshakeProcedure},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSide Client, Server;
    MakeServer(Server, {C.Version});
    MakeClient(Client, {C.Version}, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
    bool Injected = false;
    const TWire Inject = [&](TSecureController& Side) {
      RewriteSends(Side, [&](const TBytes& W) {
        if (Injected) return W;
        Injected = true;
        TBytes Out = W;
        Out.insert(Out.end(), {23, 3, 3, uint8_t(C.Size >> 8), uint8_t(C.Size)});
        Out.insert(Out.end(), size_t(C.Size), uint8_t(0x41));
        return Out;
      });
    };
    const TOutcome R = C.FromClient ? RunPeers(Client, Server, Inject, nullptr)
                                    : RunPeers(Client, Server, nullptr, Inject);
    EXPECT_EQ(C.FromClient ? R.Server : R.Client, C.Want);
    EXPECT_EQ(R.Echo, "");
  }
}

// A client that renegotiates carries renegotiation_info and never the
// signalling suite (RFC 5746 3.7): a renegotiation hello with the suite, or
// without the extension, is refused with handshake_failure,
// not with missing_extension, an alert TLS 1.2 does not have.
TEST(Renegotiation, InsecureHelloIsRefusedWithHandshakeFailure) {
  const struct {
    const char* Name;
    std::function<void(TBytes& Body)> Edit;  // of the second ClientHello body
  } Cases[] = {
      {"signalling suite",
       [](TBytes& Body) {
         const size_t At = THelloOffsets(Body).Suites;
         Body.insert(Body.begin() + ptrdiff_t(At + 2), {0x00, 0xFF});
         AddToLength16(Body, At, 2);
       }},
      {"no renegotiation_info", [](TBytes& Body) { RemoveExtension(Body, 0xFF01); }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSide Client, Server;
    MakeServer(Server, {spTls12});
    Server.Options.AllowRenegotiation = true;
    MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
    int Pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Pair), 0);
    std::thread ClientThread([&] {
      TSecureController C(Client.Options);
      WireSocket(C, Pair[0]);
      try {
        C.Negotiate();
        ReceiveLine(C);
      } catch (const EScError&) {
      }
    });
    TBytes Hello;
    const TBytes Wire = ClientHelloWire({spTls12});
    for (const TRecord& Rec : SplitRecords(Wire.data(), int32_t(Wire.size())))
      if (Rec.Type == 22) Hello = Rec.Payload;
    ASSERT_FALSE(Hello.empty());
    {
      TBytes Body(Hello.begin() + 4, Hello.end());
      Case.Edit(Body);
      Hello = {1, uint8_t(Body.size() >> 16), uint8_t(Body.size() >> 8), uint8_t(Body.size())};
      Hello.insert(Hello.end(), Body.begin(), Body.end());
    }
    {
      TSecureController S(Server.Options);
      WireSocket(S, Pair[1]);
      S.Negotiate();
      try {
        S.RecordLayer().Handshake().ProcessHandshakeRecord(Hello.data(), int32_t(Hello.size()));
        ADD_FAILURE() << "accepted";
      } catch (const EScAlertError& E) {
        EXPECT_EQ(E.ErrorCode, seRenegotiationDenied);
        EXPECT_EQ(E.Description(), adHandshakeFailure);
      }
      shutdown(Pair[1], SHUT_RDWR);
    }
    ClientThread.join();
    close(Pair[0]);
    close(Pair[1]);
  }
}

}  // namespace

namespace {

// ---- RSA key exchange: what a client's block tells it ----

// Kinds of PKCS #1 v1.5 encryption blocks around a 48-byte pre-master
// secret that begins with the version 3.3, for a key of K bytes, and of
// ciphertexts that no block makes; all but the first are malformed.
struct TRSAExchangeCase {
  const char* Name;
  std::function<TBytes(TScKey& Key, const TBytes& Secret)> Encrypted;
};

TBytes RSABlock(size_t K, const TBytes& Message, size_t PaddingLength, uint8_t Lead0 = 0, uint8_t Lead1 = 2,
                bool Separator = true) {
  TBytes EM{Lead0, Lead1};
  EM.insert(EM.end(), PaddingLength, 0x5A);
  if (Separator) EM.push_back(0);
  EM.insert(EM.end(), Message.begin(), Message.end());
  EM.resize(K, 0x5A);
  return EM;
}

TBytes RawEncrypt(TScKey& Key, const TBytes& EM) {
  TBytes C;
  Key.Encrypt(C, EM, TScPaddingMode::pmNone);
  return C;
}

std::vector<TRSAExchangeCase> RSAExchangeCases() {
  const auto Block = [](size_t PaddingOver, uint8_t Lead0, uint8_t Lead1, bool Separator, int Trim) {
    // Trim < 0 cuts the secret short, > 0 adds bytes to it.
    return [=](TScKey& Key, const TBytes& Secret) {
      const size_t K = size_t(Key.KeySize());
      TBytes Message = Secret;
      Message.resize(size_t(int(Message.size()) + Trim), 0x77);
      const size_t Padding = PaddingOver ? PaddingOver : K - 3 - Message.size();
      return RawEncrypt(Key, RSABlock(K, Message, Padding, Lead0, Lead1, Separator));
    };
  };
  return {
      {"well formed", Block(0, 0, 2, true, 0)},
      {"first byte 01", Block(0, 1, 2, true, 0)},
      {"second byte 01", Block(0, 0, 1, true, 0)},
      {"no zero separator", [](TScKey& Key, const TBytes&) {
         const size_t K = size_t(Key.KeySize());
         return RawEncrypt(Key, RSABlock(K, {}, K - 2, 0, 2, false));
       }},
      {"separator within the first 10 bytes", Block(7, 0, 2, true, 0)},
      {"47-byte secret", Block(0, 0, 2, true, -1)},
      {"49-byte secret", Block(0, 0, 2, true, 1)},
      {"wrong version bytes", [](TScKey& Key, const TBytes& Secret) {
         TBytes Other = Secret;
         Other[1] = 1;
         const size_t K = size_t(Key.KeySize());
         return RawEncrypt(Key, RSABlock(K, Other, K - 51));
       }},
      {"ciphertext one byte short", [](TScKey& Key, const TBytes& Secret) {
         const size_t K = size_t(Key.KeySize());
         TBytes C = RawEncrypt(Key, RSABlock(K, Secret, K - 51));
         C.erase(C.begin());
         return C;
       }},
      {"ciphertext above the modulus", [](TScKey& Key, const TBytes&) {
         return TBytes(size_t(Key.KeySize()), 0xFF);
       }},
  };
}

TBytes TestPreMasterSecret() {
  TBytes S(48);
  for (size_t I = 0; I < S.size(); ++I) S[I] = uint8_t(0xA0 + I);
  S[0] = 3;
  S[1] = 3;
  return S;
}

// The server's pre-master secret from an RSA ClientKeyExchange: the
// client's secret from a well-formed block; from any other block 48 bytes
// of its own, new each time, so that the handshake can only fail later.
TEST(RSAKeyExchange, MalformedBlocksGiveAFreshRandomSecret) {
  auto Certificate = LoadCertificate(DirPath(), "rsa", true);
  const std::shared_ptr<TScKey> KeyHeld = Certificate->GetKey();
  TScKey& Key = *KeyHeld;
  const TBytes Secret = TestPreMasterSecret();
  for (const TRSAExchangeCase& C : RSAExchangeCases()) {
    SCOPED_TRACE(C.Name);
    const TBytes Encrypted = C.Encrypted(Key, Secret);
    const TBytes First = TServerHandshakeLayer::RSAPreMasterSecret(Key, Encrypted, {3, 3});
    const TBytes Second = TServerHandshakeLayer::RSAPreMasterSecret(Key, Encrypted, {3, 3});
    ASSERT_EQ(First.size(), 48u);
    ASSERT_EQ(Second.size(), 48u);
    if (std::string(C.Name) == "well formed") {
      EXPECT_EQ(First, Secret);
      EXPECT_EQ(Second, Secret);
      // The version is the one the hello offered, not another.
      const TBytes Other = TServerHandshakeLayer::RSAPreMasterSecret(Key, Encrypted, {3, 1});
      EXPECT_NE(Other, Secret);
      EXPECT_EQ(Other.size(), 48u);
    } else {
      EXPECT_NE(First, Secret);
      EXPECT_NE(First, Second);
    }
  }
}

// End to end: a client whose ClientKeyExchange is replaced by each kind of
// block hears the same from the server as one whose block is well formed
// but holds a secret the client does not know: nothing at the key exchange,
// and bad_record_mac when its Finished arrives under other keys.
TEST(RSAKeyExchange, EveryBlockFailsAtTheClientsFinishedAlike) {
  auto Certificate = LoadCertificate(DirPath(), "rsa", false);
  const std::shared_ptr<TScKey> KeyHeld = Certificate->GetKey();
  TScKey& Key = *KeyHeld;
  const TBytes Secret = TestPreMasterSecret();
  for (const TRSAExchangeCase& C : RSAExchangeCases()) {
    SCOPED_TRACE(C.Name);
    TSide Client, Server;
    MakeServer(Server, {spTls12});
    Server.Options.CipherSuites = {caRSA_AES_128_CBC_SHA};
    MakeClient(Client, {spTls12}, {caRSA_AES_128_CBC_SHA});
    const TBytes Encrypted = C.Encrypted(Key, Secret);
    bool Replaced = false;
    const TOutcome R = RunPeers(Client, Server, [&](TSecureController& Side) {
      RewriteSends(Side, [&](const TBytes& W) {
        return EditWire(W, [&](uint8_t Type, TBytes& Body) {
          if (Type == 16) {
            Body = {uint8_t(Encrypted.size() >> 8), uint8_t(Encrypted.size())};
            Body.insert(Body.end(), Encrypted.begin(), Encrypted.end());
            Replaced = true;
          }
          return true;
        });
      });
    }, nullptr);
    EXPECT_TRUE(Replaced);
    EXPECT_EQ(R.Server, seCorruptMessage) << R.ServerMessage;
    EXPECT_NE(R.ClientMessage.find("[20]"), std::string::npos) << R.ClientMessage;
  }
}

// ---- extensions in a message they do not belong to ----

// The alert description the peer sent, as the other side's error says it:
// "[47]" for illegal_parameter; empty when it received none.
std::string AlertReceived(const std::string& Message) {
  const size_t At = Message.find("failure alert: [");
  return At == std::string::npos ? std::string() : Message.substr(At + 15);
}

// Keeps every byte a side sends, passing it on unchanged.
TWire KeepSends(TBytes& Sent) {
  return [&Sent](TSecureController& C) {
    RewriteSends(C, [&Sent](const TBytes& W) {
      Sent.insert(Sent.end(), W.begin(), W.end());
      return W;
    });
  };
}

// The description of the first alert sent in the clear, as "[47]".
std::string ClearAlertSent(const TBytes& Sent) {
  for (const TRecord& R : SplitRecords(Sent.data(), int32_t(Sent.size())))
    if (R.Type == 21 && R.Payload.size() == 2) return "[" + std::to_string(R.Payload[1]) + "]";
  return std::string();
}

struct TPlacementCase {
  const char* Name;
  uint16_t Code;
  TBytes Data;
  TScErrorCode Want;   // the client's error
  const char* Alert;   // what the server is told
};

// The ServerHello our server sends gets extension Code appended on the wire.
TWire AppendToServerHello(uint16_t Code, const TBytes& Data) {
  return [Code, Data](TSecureController& S) {
    RewriteSends(S, [Code, Data](const TBytes& W) {
      return EditWire(W, [&](uint8_t Type, TBytes& Body) {
        if (Type == 2) AppendExtension(Body, Code, Data, false);
        return true;
      });
    });
  };
}

// A client that offers a server name besides what it offers anyway
// (extended master secret, renegotiation info, signature algorithms,
// groups and point formats; key share and versions in TLS 1.3).
void MakeNamingClient(TSide& Client, TScSSLProtocols Protocols, TScSSLCipherAlgorithmArray Suites) {
  MakeClient(Client, Protocols, std::move(Suites));
  Client.Hello.FindOrCreate<TTLSServerNameExtension>().ServerNames = {"localhost"};
}

// Our client against our server whose answer carries the extension of case
// C as it stands: an object of no known class is written where the version
// puts what it answers besides the hello's own (the TLS 1.2 ServerHello,
// TLS 1.3 EncryptedExtensions), whatever its code says.
TOutcome RunWithServerExtension(const TPlacementCase& C, TScSSLProtocol Version,
                                TScSSLCipherAlgorithm Suite) {
  TSide Client, Server;
  MakeServer(Server, {Version});
  MakeNamingClient(Client, {Version}, {Suite});
  Server.Options.AfterClientHelloMessage = [&](bool&) {
    // The point formats, when any, are the case's alone.
    Server.ServerHello.Remove<TTLSEllipticCurvePointFormatsExtension>();
    auto E = std::make_unique<TTLSUnknownExtension>();
    E->WireType = C.Code;
    E->Data = C.Data;
    Server.ServerHello.Add(std::move(E));
  };
  return RunPeers(Client, Server, nullptr, nullptr);
}

TEST(ExtensionPlacement, Tls13ServerHelloCarriesOnlyItsOwnExtensions) {
  // A ServerHello answers with key_share, pre_shared_key and
  // supported_versions only: what was offered belongs elsewhere
  // (illegal_parameter), what was not offered is refused as such
  // (unsupported_extension).
  const std::vector<TPlacementCase> Cases = {
      {"server_name", 0, {}, seUnsupportedExtension, "[47]"},
      {"supported_groups", 10, {0, 2, 0, 29}, seUnsupportedExtension, "[47]"},
      {"extended_master_secret", 23, {}, seUnsupportedExtension, "[47]"},
      {"alpn not offered", 16, {0, 3, 2, 'h', '2'}, seUnsupportedExtension, "[110]"},
      {"early_data not offered", 42, {}, seUnsupportedExtension, "[110]"},
      {"unknown", 0x1234, {}, seUnknownExtensionClass, "[110]"},
  };
  for (const TPlacementCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSide Client, Server;
    MakeServer(Server, {spTls13});
    MakeNamingClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
    // The client has no keys yet: its alert goes in the clear.
    TBytes Sent;
    const TOutcome R = RunPeers(Client, Server, KeepSends(Sent), AppendToServerHello(C.Code, C.Data));
    EXPECT_EQ(R.Client, C.Want) << R.ClientMessage;
    EXPECT_EQ(ClearAlertSent(Sent), C.Alert) << R.ClientMessage;
  }
}

// A server that resumes with a pre-shared key identity the client never
// offered (it offered one ticket, index 0) is refused with
// illegal_parameter, and the client's error names the pre-shared key.
TEST(MaliciousServer, SelectedIdentityPastThoseOfferedIsRefused) {
  TScSSLSessionInfo Saved;
  auto Prepare = [&Saved](TSide& Client, TSide& Server) {
    MakeServer(Server, {spTls13});
    Server.Options.SessionTicketCount = 1;
    MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
    Client.Options.SessionInfo = &Saved;
  };
  {
    TSide Client, Server;
    Prepare(Client, Server);
    const TOutcome R = RunPeers(Client, Server, nullptr, nullptr);
    ASSERT_EQ(R.Client, seSuccess) << R.ClientMessage;
    ASSERT_EQ(Saved.Tickets().Count(), 1);
  }
  for (const uint16_t Selected : {uint16_t(1), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(Selected);
    TSide Client, Server;
    Prepare(Client, Server);
    TBytes Sent;
    bool Edited = false;
    const TOutcome R = RunPeers(Client, Server, KeepSends(Sent), [&](TSecureController& S) {
      RewriteSends(S, [&](const TBytes& W) {
        return EditWire(W, [&](uint8_t Type, TBytes& Body) {
          const int32_t At = Type == 2 ? FindExtension(Body, 41, false) : -1;
          if (At >= 0) {
            Body[size_t(At)] = uint8_t(Selected >> 8);
            Body[size_t(At) + 1] = uint8_t(Selected);
            Edited = true;
          }
          return true;
        });
      });
    });
    ASSERT_TRUE(Edited) << "the server did not resume";
    EXPECT_EQ(R.Client, seWrongExtensionData) << R.ClientMessage;
    EXPECT_NE(R.ClientMessage.find("pre-shared key"), std::string::npos) << R.ClientMessage;
    EXPECT_EQ(ClearAlertSent(Sent), "[47]") << R.ClientMessage;
  }
}

// An anonymous key exchange has no server certificate: the server sends no
// Certificate, its ServerKeyExchange is unsigned, and it may not ask for the
// client's certificate. Our server, on a signed Diffie-Hellman suite, is made
// to look anonymous on the wire (its choice rewritten, the signature cut
// off): a Certificate it still sends is an unexpected_message and a
// CertificateRequest a handshake_failure. The client judges no certificate
// it is shown there, since nothing would prove its key.
TEST(MaliciousServer, AnonymousKeyExchangeTakesNoCertificateAndAsksForNone) {
  struct TCase {
    const char* Name;
    TScSSLProtocol Version;
    TScSSLCipherAlgorithm Signed, Anonymous;
    bool SendCertificate, RequestCertificate;
    const char* Alert;  // what the client tells the server
  } const Cases[] = {
      {"TLS 1.2 Certificate", spTls12, caDHE_RSA_AES_128_GCM_SHA256, caAnon_AES_128_CBC_SHA256, true,
       false, "[10]"},
      {"TLS 1.0 Certificate", spTls1, caDHE_RSA_AES_128_CBC_SHA, caAnon_AES_128_CBC_SHA, true, false,
       "[10]"},
      {"TLS 1.2 Certificate and CertificateRequest", spTls12, caDHE_RSA_AES_128_GCM_SHA256,
       caAnon_AES_128_CBC_SHA256, true, true, "[10]"},
      {"TLS 1.2 CertificateRequest", spTls12, caDHE_RSA_AES_128_GCM_SHA256, caAnon_AES_128_CBC_SHA256,
       false, true, "[40]"},
      {"TLS 1.0 CertificateRequest", spTls1, caDHE_RSA_AES_128_CBC_SHA, caAnon_AES_128_CBC_SHA, false,
       true, "[40]"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSide Client, Server;
    MakeServer(Server, {C.Version});
    Server.Options.CipherSuites = {C.Signed};
    Server.Options.RequestClientCertificate = C.RequestCertificate;
    MakeClient(Client, {C.Version}, {C.Signed, C.Anonymous});
    int Judged = 0;
    Client.Options.OnRemoteCertificateValidation =
        [&Judged](TScCertificate*, const std::vector<TScCertificate*>&, TScCertificateStatusSet&) { ++Judged; };
    bool Rewritten = false;
    TBytes Sent;
    const TOutcome R = RunPeers(Client, Server, KeepSends(Sent), [&](TSecureController& S) {
      RewriteSends(S, [&](const TBytes& W) {
        return EditWire(W, [&](uint8_t Type, TBytes& Body) {
          if (Type == 2) {
            const int32_t SuiteAt = 2 + 32 + 1 + Body[2 + 32];
            EXPECT_EQ(TCipherSuites::CodeToCipherAlgorithm(uint16_t((Body[SuiteAt] << 8) | Body[SuiteAt + 1])),
                      C.Signed);
            TCipherSuites::WriteCipherCode(C.Anonymous, Body, SuiteAt);
            Rewritten = true;
          }
          if (Type == 11) return C.SendCertificate;
          if (Type == 12) {
            // p, g and Ys stay; the signature after them goes.
            size_t End = 0;
            for (int Field = 0; Field < 3; ++Field) End += 2 + ((size_t(Body[End]) << 8) | Body[End + 1]);
            Body.resize(End);
          }
          return true;
        });
      });
    });
    ASSERT_TRUE(Rewritten);
    EXPECT_EQ(R.Client, seUnexpectedPacketType) << R.ClientMessage;
    EXPECT_EQ(ClearAlertSent(Sent), C.Alert) << R.ClientMessage;
    EXPECT_EQ(Judged, 0);
  }
}

TEST(ExtensionPlacement, EncryptedExtensionsCarryNoHelloOrTls12Extensions) {
  // EncryptedExtensions takes what a TLS 1.3 server answers outside the
  // ServerHello; the extensions of TLS 1.2 and those of the hellos are
  // refused with illegal_parameter even when the client offered them.
  const std::vector<TPlacementCase> Cases = {
      {"server_name (belongs here)", 0, {}, seSuccess, ""},
      {"extended_master_secret", 23, {}, seUnsupportedExtension, "[47]"},
      {"renegotiation_info", 0xFF01, {0}, seUnsupportedExtension, "[47]"},
      {"ec_point_formats", 11, {1, 0}, seUnsupportedExtension, "[47]"},
      {"signature_algorithms", 13, {0, 2, 8, 4}, seUnsupportedExtension, "[47]"},
      {"supported_versions", 43, {3, 4}, seUnsupportedExtension, "[47]"},
      {"early_data not offered", 42, {}, seUnsupportedExtension, "[110]"},
      {"unknown", 0x1234, {}, seUnknownExtensionClass, "[110]"},
  };
  for (const TPlacementCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TOutcome R = RunWithServerExtension(C, spTls13, caAES_128_GCM_SHA256);
    EXPECT_EQ(R.Client, C.Want) << R.ClientMessage;
    EXPECT_EQ(AlertReceived(R.ServerMessage), C.Alert) << R.ServerMessage;
    if (C.Want == seSuccess) EXPECT_EQ(R.Echo, "ping\n");
  }
}

TEST(ExtensionPlacement, Tls12ServerHelloExtensionsAreChecked) {
  // A TLS 1.2 ServerHello: point formats must include uncompressed, a
  // server name answer is empty, an extension never offered or one of
  // TLS 1.3 alone is refused with the alert for it.
  const std::vector<TPlacementCase> Cases = {
      {"ec_point_formats without uncompressed", 11, {1, 1}, seWrongECPointFormat, "[47]"},
      {"server_name with a body", 0, {0, 12, 0, 0, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'},
       seInvalidMessage, "[50]"},
      {"session_ticket not offered", 35, {}, seUnsupportedExtension, "[110]"},
      {"unknown", 0x1234, {}, seUnknownExtensionClass, "[110]"},
      {"signature_algorithms", 13, {0, 2, 8, 4}, seUnsupportedExtension, "[47]"},
      {"supported_groups", 10, {0, 2, 0, 29}, seUnsupportedExtension, "[47]"},
  };
  for (const TPlacementCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TOutcome R = RunWithServerExtension(C, spTls12, caECDHE_RSA_AES_128_GCM_SHA256);
    EXPECT_EQ(R.Client, C.Want) << R.ClientMessage;
    EXPECT_EQ(AlertReceived(R.ServerMessage), C.Alert) << R.ServerMessage;
  }
}

TEST(ExtensionPlacement, Tls12KeyExchangeOnACurveNotOfferedIsRefused) {
  // The client offers secp384r1 only; its hello is rewritten on the way so
  // that the server signs a key exchange on another curve.
  for (uint16_t Code : {29, 23, 22}) {
    SCOPED_TRACE(Code);
    TSide Client, Server;
    MakeServer(Server, {spTls12});
    MakeClient(Client, {spTls12}, {caECDHE_RSA_AES_128_GCM_SHA256});
    Client.Hello.FindOrCreate<TTLSSupportedGroupsExtension>().Add(kex_secp384r1);
    const TOutcome R = RunPeers(Client, Server, [Code](TSecureController& C) {
      RewriteSends(C, [Code](const TBytes& W) {
        return EditWire(W, [&](uint8_t Type, TBytes& Body) {
          const int32_t At = Type == 1 ? FindExtension(Body, 10, true) : -1;
          for (size_t P = size_t(At) + 2; At >= 0 && P + 1 < Body.size(); P += 2)
            if (Body[P] == 0 && Body[P + 1] == 24) {
              Body[P] = uint8_t(Code >> 8);
              Body[P + 1] = uint8_t(Code);
              break;
            }
          return true;
        });
      });
    }, nullptr);
    EXPECT_EQ(R.Client, seVerifyKeyExAlgFailed) << R.ClientMessage;
    EXPECT_EQ(AlertReceived(R.ServerMessage), "[47]") << R.ServerMessage;
  }
}

// ---- TLS 1.3 records after the handshake ----

// A connected pair of sockets whose reads fail after Seconds of silence, so
// that a side whose peer stopped never waits for ever.
void TimedSocketPair(int Pair[2], time_t Seconds) {
  socketpair(AF_UNIX, SOCK_STREAM, 0, Pair);
  const timeval Limit{Seconds, 0};
  for (int I = 0; I < 2; ++I) setsockopt(Pair[I], SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
}

// One side (the sender) completes a TLS 1.3 handshake and sends what Inject
// sends, then a line and its close_notify; the other reads until the end.
struct TInjectOutcome {
  TScErrorCode Receiver = seSuccess;
  std::string ReceiverMessage, SenderMessage, Delivered;
};

TInjectOutcome InjectAfterHandshake(bool FromClient, const std::function<void(TSecureController&)>& Inject) {
  TSide Client, Server;
  MakeServer(Server, {spTls13});
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
  int Pair[2];
  TimedSocketPair(Pair, 10);
  TInjectOutcome R;
  auto Run = [&](TScSecurityOptions& Options, int Socket, bool Sender) {
    TSecureController C(Options);
    WireSocket(C, Socket);
    try {
      C.Negotiate();
      if (Sender) {
        Inject(C);
        C.FlushOutgoing();
        const std::string Line = "hello\n";
        C.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
        C.Shutdown();
        ReceiveLine(C);
      } else {
        uint8_t Buf[4096];
        for (int32_t N; (N = C.Receive(Buf, sizeof Buf)) > 0;)
          R.Delivered.append(reinterpret_cast<char*>(Buf), size_t(N));
      }
    } catch (const EScError& E) {
      (Sender ? R.SenderMessage : R.ReceiverMessage) = E.what();
      if (!Sender) R.Receiver = E.ErrorCode;
    }
    // The receiver stops writing but reads on until the sender is done, so
    // that the sender's last writes succeed and its read finds the alert.
    char Rest[256];
    if (!Sender) shutdown(Socket, SHUT_WR);
    while (!Sender && recv(Socket, Rest, sizeof Rest, 0) > 0) {
    }
    shutdown(Socket, SHUT_RDWR);
  };
  std::thread ServerThread([&] { Run(Server.Options, Pair[1], !FromClient); });
  Run(Client.Options, Pair[0], FromClient);
  ServerThread.join();
  close(Pair[0]);
  close(Pair[1]);
  return R;
}

void SendRecord(TSecureController& C, TScContentType Type, const TBytes& Data) {
  C.RecordLayer().SendData(Data.data(), int32_t(Data.size()), Type);
}

// In TLS 1.3 every alert but close_notify and user_canceled ends the
// connection whatever its level says; a level other than warning or fatal is
// an illegal_parameter. A handshake message split over records has nothing
// of another type between its parts, and a protected record says
// application_data outside: both are unexpected_message. Each refusal
// reaches the sender as an alert, and nothing after the fault is delivered.
TEST(Tls13Records, RuleBreakingRecordsEndTheConnection) {
  const TBytes KeyUpdate = {24, 0, 0, 1, 0};
  const struct TCase {
    const char* Name;
    std::function<void(TSecureController&)> Inject;
    TScErrorCode Want;
    const char* Alert;  // what the sender is told, "" for nothing
  } Cases[] = {
      {"warning handshake_failure", [](TSecureController& C) { SendRecord(C, ctAlert, {1, 40}); },
       seFailureAlert, ""},
      {"warning bad_certificate", [](TSecureController& C) { SendRecord(C, ctAlert, {1, 42}); },
       seFailureAlert, ""},
      {"warning of an unknown description", [](TSecureController& C) { SendRecord(C, ctAlert, {1, 99}); },
       seFailureAlert, ""},
      {"level 3", [](TSecureController& C) { SendRecord(C, ctAlert, {3, 40}); }, seInvalidMessage, "[47]"},
      {"level 0 close_notify", [](TSecureController& C) { SendRecord(C, ctAlert, {0, 0}); }, seInvalidMessage,
       "[47]"},
      {"key update split around application data",
       [&](TSecureController& C) {
         SendRecord(C, ctHandshake, TBytes(KeyUpdate.begin(), KeyUpdate.begin() + 2));
         SendRecord(C, ctApplicationData, {'x', '\n'});
         SendRecord(C, ctHandshake, TBytes(KeyUpdate.begin() + 2, KeyUpdate.end()));
       },
       seUnexpectedPacketType, "[10]"},
      {"key update split around a warning",
       [&](TSecureController& C) {
         SendRecord(C, ctHandshake, TBytes(KeyUpdate.begin(), KeyUpdate.begin() + 2));
         SendRecord(C, ctAlert, {1, 90});
         SendRecord(C, ctHandshake, TBytes(KeyUpdate.begin() + 2, KeyUpdate.end()));
       },
       seUnexpectedPacketType, "[10]"},
      {"protected change_cipher_spec", [](TSecureController& C) { SendRecord(C, ctChangeCipherSpec, {1}); },
       seUnexpectedPacketType, "[10]"},
      {"protected record of outer type handshake",
       [](TSecureController& C) {
         RewriteSends(C, [Done = false](const TBytes& W) mutable {
           TBytes Out = W;
           if (!Done && !Out.empty()) Out[0] = 22;
           Done = true;
           return Out;
         });
         SendRecord(C, ctApplicationData, {'x', '\n'});
       },
       seUnexpectedPacketType, "[10]"},
  };
  for (bool FromClient : {true, false}) {
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + (FromClient ? ", to the server" : ", to the client"));
      const TInjectOutcome R = InjectAfterHandshake(FromClient, C.Inject);
      EXPECT_EQ(R.Receiver, C.Want) << R.ReceiverMessage;
      EXPECT_EQ(R.Delivered, "");
      if (*C.Alert) EXPECT_EQ(AlertReceived(R.SenderMessage), C.Alert) << R.SenderMessage;
    }
  }
}

// The two alerts that do not end a TLS 1.3 connection: user_canceled is
// passed over, close_notify ends the data cleanly.
TEST(Tls13Records, ClosureAlertsDoNotFail) {
  for (bool FromClient : {true, false}) {
    SCOPED_TRACE(FromClient ? "to the server" : "to the client");
    TInjectOutcome R = InjectAfterHandshake(FromClient, [](TSecureController& C) {
      SendRecord(C, ctAlert, {1, 90});
    });
    EXPECT_EQ(R.Receiver, seSuccess) << R.ReceiverMessage;
    EXPECT_EQ(R.Delivered, "hello\n");
    R = InjectAfterHandshake(FromClient, [](TSecureController& C) { SendRecord(C, ctAlert, {1, 0}); });
    EXPECT_EQ(R.Receiver, seSuccess) << R.ReceiverMessage;
    EXPECT_EQ(R.Delivered, "");
  }
}


// Records that arrive together with a failure behind them: the reader gets
// what came before the failure first and the failure on its next read, so
// that no received data is lost to a fault that follows it.
TEST(Tls13Records, DataBeforeAFailureIsDeliveredFirst) {
  const struct TCase {
    const char* Name;
    std::function<void(TSecureController&)> Inject;
    TScErrorCode Want;
  } Cases[] = {
      {"a fatal alert",
       [](TSecureController& C) {
         SendRecord(C, ctApplicationData, {'d', 'a', 't', 'a'});
         SendRecord(C, ctAlert, {2, 40});
       },
       seFailureAlert},
      {"a record with a bad tag",
       [](TSecureController& C) {
         RewriteSends(C, [Done = false](const TBytes& W) mutable {
           TBytes Out = W;
           if (!Done && !Out.empty()) Out.back() ^= 1;  // the tag of the second record
           Done = true;
           return Out;
         });
         SendRecord(C, ctApplicationData, {'d', 'a', 't', 'a'});
         SendRecord(C, ctApplicationData, {'m', 'o', 'r', 'e'});
       },
       seCorruptMessage},
  };
  for (bool FromClient : {true, false}) {
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + (FromClient ? ", to the server" : ", to the client"));
      const TInjectOutcome R = InjectAfterHandshake(FromClient, C.Inject);
      EXPECT_EQ(R.Delivered, "data");
      EXPECT_EQ(R.Receiver, C.Want) << R.ReceiverMessage;
    }
  }
}

// A TLS 1.3 close_notify ends only the direction of its sender: a server
// that reads a request and the client's close_notify in one piece still
// answers the request, and its own close_notify follows the answer.
TEST(Tls13Records, AnswerAfterThePeersCloseNotifyIsSent) {
  TSide Client, Server;
  MakeServer(Server, {spTls13});
  MakeClient(Client, {spTls13}, {caAES_128_GCM_SHA256});
  int Pair[2];
  TimedSocketPair(Pair, 10);
  std::string ServerRead, ServerError, ClientRead, ClientError;
  std::atomic<bool> ClientSent{false};
  std::thread ServerThread([&] {
    TSecureController S(Server.Options);
    WireSocket(S, Pair[1]);
    try {
      S.Negotiate();
      // The client's request and close_notify are both on the socket before
      // the server reads.
      for (int Wait = 0; !ClientSent && Wait < 500; ++Wait) usleep(10000);
      uint8_t Buf[256];
      for (int32_t N; (N = S.Receive(Buf, sizeof Buf)) > 0;) {
        ServerRead.append(reinterpret_cast<char*>(Buf), size_t(N));
        S.Send(Buf, N);
      }
      S.Shutdown();
    } catch (const EScError& E) {
      ServerError = E.what();
    }
    shutdown(Pair[1], SHUT_RDWR);
  });
  {
    TSecureController C(Client.Options);
    WireSocket(C, Pair[0]);
    try {
      C.Negotiate();
      SendRecord(C, ctApplicationData, {'p', 'i', 'n', 'g'});
      C.Shutdown();  // sent with the request, in one piece
      ClientSent = true;
      uint8_t Buf[256];
      for (int32_t N; (N = C.Receive(Buf, sizeof Buf)) > 0;) ClientRead.append(reinterpret_cast<char*>(Buf), size_t(N));
    } catch (const EScError& E) {
      ClientError = E.what();
    }
    shutdown(Pair[0], SHUT_RDWR);
  }
  ServerThread.join();
  close(Pair[0]);
  close(Pair[1]);
  EXPECT_EQ(ServerRead, "ping");
  EXPECT_EQ(ServerError, "");
  EXPECT_EQ(ClientRead, "ping");
  EXPECT_EQ(ClientError, "");
}

// A close_notify before the handshake is complete ends it with a failure:
// the side that receives it answers nothing and waits for nothing more.
TEST(HandshakeClosure, CloseNotifyEndsTheHandshake) {
  const TBytes CloseNotify = {21, 3, 3, 0, 2, 1, 0};
  const struct TCase {
    const char* Name;
    bool ToClient;
    TScSSLProtocols Protocols;
    size_t Keep;  // records of the real flight sent before the alert
  } Cases[] = {
      {"to the client instead of the ServerHello", true, {spTls12, spTls13}, 0},
      {"to the client behind a TLS 1.2 ServerHello", true, {spTls12}, 1},
      {"to the server instead of the ClientHello", false, {spTls12, spTls13}, 0},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    TSide Client, Server;
    MakeServer(Server, K.Protocols);
    MakeClient(Client, K.Protocols, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
    int Pair[2];
    // A side that waits on after the alert fails when its read times out,
    // having answered it.
    TimedSocketPair(Pair, 3);
    TScErrorCode Code[2] = {seSuccess, seSuccess};
    int SentAfterAlert[2] = {0, 0};  // chunks each side sent after receiving it
    std::atomic<bool> AlertSent{false};
    auto Run = [&](TScSecurityOptions& Options, int Socket, bool IsClient) {
      TSecureController C(Options);
      WireSocket(C, Socket);
      const bool Sender = IsClient != K.ToClient;
      RewriteSends(C, [&, Sender, IsClient](const TBytes& W) {
        if (!Sender) {
          if (AlertSent) ++SentAfterAlert[IsClient];
          return W;
        }
        if (AlertSent) return TBytes();
        auto Records = SplitRecords(W.data(), int32_t(W.size()));
        Records.resize(std::min(Records.size(), K.Keep));
        TBytes Out = JoinRecords(Records);
        Out.insert(Out.end(), CloseNotify.begin(), CloseNotify.end());
        AlertSent = true;
        return Out;
      });
      try {
        C.Negotiate();
      } catch (const EScError& E) {
        Code[IsClient] = E.ErrorCode;
      }
      shutdown(Socket, SHUT_RDWR);
    };
    std::thread ServerThread([&] { Run(Server.Options, Pair[1], false); });
    Run(Client.Options, Pair[0], true);
    ServerThread.join();
    close(Pair[0]);
    close(Pair[1]);
    const int Receiver = K.ToClient ? 1 : 0;
    EXPECT_EQ(Code[Receiver], seConnectionClosed);
    EXPECT_EQ(SentAfterAlert[Receiver], 0);
  }
}

}  // namespace
