// Hello extensions: the block layout (GREASE first, pre-shared key last,
// padding to 512 bytes), the TLS 1.3 split, exact bodies, and hostile input:
// lengths beyond the block or the message, duplicates, GREASE bodies.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "crypto/ScConsts.h"
#include "security/tls/ScSSLExtensions.h"

namespace {

using namespace ax;
using asn1test::CodeOf;
using testtools::BytesOfHex;
using testtools::HexOf;

// The body of a message (after the 4 header bytes).
std::string BodyHex(const THandshakeMessage& M) {
  return HexOf(TBytes(M.Buffer().begin() + M.BodyStart(), M.Buffer().begin() + M.End()));
}

// A received message of type Type with Body.
TBytes Received(TScHandshakeType Type, std::string BodyHex) {
  std::erase(BodyHex, ' ');
  TBytes Body = BytesOfHex(BodyHex);
  TBytes Data{TScLayersHelper::HandshakeTypeCode(Type), 0, uint8_t(Body.size() >> 8),
              uint8_t(Body.size())};
  Data.insert(Data.end(), Body.begin(), Body.end());
  return Data;
}

std::string Hex4(size_t Value) {
  static const char Digits[] = "0123456789abcdef";
  std::string S(4, '0');
  for (int I = 3; I >= 0; --I, Value >>= 4) S[size_t(I)] = Digits[Value & 15];
  return S;
}

// The extensions block of a list holding E alone; the message is long
// enough already that a client list gets no padding.
std::string EncodeOne(std::unique_ptr<TTLSHelloExtension> E, TScSSLConnectionEnd End) {
  TTLSHelloExtensions List;
  List.Add(std::move(E));
  THandshakeMessage M;
  M.Reset(htClientHello);
  M.WriteBytes(TBytes(600, 0));
  List.Encode(M, End, spTls12);
  return BodyHex(M).substr(1200);
}

TEST(HelloExtensions, EmptyListWritesNothing) {
  TTLSHelloExtensions List;
  THandshakeMessage M;
  M.Reset(htClientHello);
  List.Encode(M, ceClient, spTls13);
  EXPECT_EQ(M.BodyLength(), 0);
}

TEST(HelloExtensions, GreaseFirstPskLastNoPadding) {
  TTLSHelloExtensions List;
  List.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());   // A
  List.Add(std::make_unique<TTLSPostHandshakeAuthExtension>());      // B
  auto Grease = std::make_unique<TTLSGreaseExtension>();
  Grease->WireType = 0x3A3A;
  List.Add(std::move(Grease));
  auto Psk = std::make_unique<TTLSUnknownExtension>();  // stands in for the pre-shared key
  Psk->WireType = 41;
  Psk->Data = {0xEE};
  List.Add(std::move(Psk));
  List.Add(std::make_unique<TTLSCookieExtension>());  // C
  THandshakeMessage M;
  M.Reset(htClientHello);
  List.Encode(M, ceClient, spTls13);
  // The stand-in has type etUnknown, so only GREASE moves; padding follows.
  EXPECT_EQ(BodyHex(M).substr(0, 4 + 8 * 3), "01fa" "3a3a0000" "00310000" "00170000");
  EXPECT_EQ(M.BodyLength() + 4, 512);
}

TEST(HelloExtensions, PaddingMakesClientHello512Bytes) {
  for (int Names : {0, 1, 20, 40}) {
    TTLSHelloExtensions List;
    auto Sni = std::make_unique<TTLSServerNameExtension>();
    for (int I = 0; I < Names; ++I) Sni->ServerNames.push_back("host-name-" + std::to_string(I));
    List.Add(std::move(Sni));
    THandshakeMessage M;
    M.Reset(htClientHello);
    M.WriteBytes(TBytes(38, 0));  // version and random
    List.Encode(M, ceClient, spTls12);
    const int32_t Length = M.BodyLength() + 4;
    if (Names < 40)
      EXPECT_EQ(Length, 512) << Names;
    else
      EXPECT_GT(Length, 512);
    EXPECT_EQ(List.Find<TTLSClientHelloPaddingExtension>() != nullptr, Length == 512 && Names < 40);
    // Encoding again replaces the old padding rather than adding a second one.
    THandshakeMessage Again;
    Again.Reset(htClientHello);
    Again.WriteBytes(TBytes(38, 0));
    List.Encode(Again, ceClient, spTls12);
    EXPECT_EQ(BodyHex(Again), BodyHex(M));
  }
}

// An address literal is never sent as a server name (RFC 6066 3): beside
// host names it is left out; alone it leaves the whole extension out. The
// list keeps it as the name the certificate is held to.
TEST(HelloExtensions, AddressesAreNeverSentAsServerNames) {
  struct TCase {
    std::vector<std::string> Names;
    std::vector<std::string> Sent;  // empty: no server name extension at all
  };
  const TCase Cases[] = {
      {{"10.0.0.1"}, {}},
      {{"::1"}, {}},
      {{"[2001:db8::1]"}, {}},
      {{"10.0.0.1", "www.example.com"}, {"www.example.com"}},
      {{"www.example.com"}, {"www.example.com"}},
      {{"10.0.0"}, {"10.0.0"}},  // no address: a (strange) host name
  };
  for (const TCase& C : Cases) {
    TTLSHelloExtensions List;
    auto Sni = std::make_unique<TTLSServerNameExtension>();
    Sni->ServerNames = C.Names;
    List.Add(std::move(Sni));
    THandshakeMessage M;
    M.Reset(htClientHello);
    M.WriteBytes(TBytes(600, 0));  // long enough for no padding
    List.Encode(M, ceClient, spTls12);
    EXPECT_EQ(List.Find<TTLSServerNameExtension>()->ServerNames, C.Names);
    const TBytes Data = Received(htClientHello, BodyHex(M).substr(1200));
    THandshakeMessage In = THandshakeMessage::CreateFromData(Data, 0);
    TTLSHelloExtensions Got;
    Got.Decode(In, ceServer);
    const auto* Sent = Got.Find<TTLSServerNameExtension>();
    EXPECT_EQ(Sent ? Sent->ServerNames : std::vector<std::string>(), C.Sent) << C.Names[0];
  }
}

// A host name goes on the wire without its trailing dot (RFC 6066 3): the
// fully qualified "www.example.com." names the host "www.example.com". The
// list keeps the name as given; the certificate check reads both alike.
TEST(HelloExtensions, ServerNameIsSentWithoutTrailingDot) {
  struct TCase {
    const char* Name;
    const char* Sent;
  };
  const TCase Cases[] = {
      {"www.example.com.", "www.example.com"},
      {"www.example.com", "www.example.com"},
      {"localhost.", "localhost"},
  };
  for (const TCase& C : Cases) {
    TTLSHelloExtensions List;
    auto Sni = std::make_unique<TTLSServerNameExtension>();
    Sni->ServerNames = {C.Name};
    List.Add(std::move(Sni));
    THandshakeMessage M;
    M.Reset(htClientHello);
    M.WriteBytes(TBytes(600, 0));  // long enough for no padding
    List.Encode(M, ceClient, spTls12);
    EXPECT_EQ(List.Find<TTLSServerNameExtension>()->ServerNames, std::vector<std::string>{C.Name});
    const TBytes Data = Received(htClientHello, BodyHex(M).substr(1200));
    THandshakeMessage In = THandshakeMessage::CreateFromData(Data, 0);
    TTLSHelloExtensions Got;
    Got.Decode(In, ceServer);
    const auto* Sent = Got.Find<TTLSServerNameExtension>();
    ASSERT_TRUE(Sent) << C.Name;
    EXPECT_EQ(Sent->ServerNames, std::vector<std::string>{C.Sent}) << C.Name;
  }
}

// One trailing dot is cut before a name is judged: what is left must be a
// host name, or nothing is sent for it. "." and "a.." leave an empty name or
// an empty last label; an address literal with a trailing dot is still an
// address. Without a name to send (an empty list included) the extension
// is left out, as for an address alone.
TEST(HelloExtensions, NamesThatAreNoHostNamesAreNotSent) {
  struct TCase {
    std::vector<std::string> Names;
    std::vector<std::string> Sent;  // empty: no server name extension at all
  };
  const TCase Cases[] = {
      {{"."}, {}},
      {{""}, {}},
      {{}, {}},
      {{"a.."}, {}},
      {{"example.com.."}, {}},
      {{".example.com"}, {}},
      {{"www..example.com"}, {}},
      {{"127.0.0.1."}, {}},
      {{"::1."}, {}},
      {{"[::1]."}, {}},
      {{"[2001:db8::1]."}, {}},
      {{std::string(64, 'a') + ".com"}, {}},
      {{std::string(63, 'a') + ".com."}, {std::string(63, 'a') + ".com"}},
      {{".", "www.example.com."}, {"www.example.com"}},
      {{"127.0.0.1.", "www.example.com"}, {"www.example.com"}},
  };
  for (const TCase& C : Cases) {
    TTLSHelloExtensions List;
    auto Sni = std::make_unique<TTLSServerNameExtension>();
    Sni->ServerNames = C.Names;
    List.Add(std::move(Sni));
    THandshakeMessage M;
    M.Reset(htClientHello);
    M.WriteBytes(TBytes(600, 0));  // long enough for no padding
    List.Encode(M, ceClient, spTls12);
    const TBytes Data = Received(htClientHello, BodyHex(M).substr(1200));
    THandshakeMessage In = THandshakeMessage::CreateFromData(Data, 0);
    TTLSHelloExtensions Got;
    std::vector<std::string> Sent;
    try {
      Got.Decode(In, ceServer);
      if (const auto* Sni = Got.Find<TTLSServerNameExtension>()) Sent = Sni->ServerNames;
    } catch (const EScError& E) {
      Sent = {std::string("refused by the server: ") + E.what()};
    }
    EXPECT_EQ(Sent, C.Sent) << (C.Names.empty() ? "(no name)" : C.Names[0]);
  }
}

TEST(HelloExtensions, Tls13ServerHelloAndEncryptedExtensionsSplit) {
  TTLSHelloExtensions List;
  List.Add(std::make_unique<TTLSSupportedVersionsExtension>());
  auto Alpn = std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>();
  Alpn->Protocols = {"h2"};
  List.Add(std::move(Alpn));
  THandshakeMessage Hello;
  Hello.Reset(htServerHello);
  List.Encode(Hello, ceServer, spTls13);
  EXPECT_EQ(BodyHex(Hello), "0006" "002b00020304");
  THandshakeMessage Encrypted;
  Encrypted.Reset(htEncryptedExtensions);
  List.Encode(Encrypted, ceServer, spTls13);
  EXPECT_EQ(BodyHex(Encrypted), "0009" "0010000500030268" "32");
}

TEST(HelloExtensions, Bodies) {
  struct {
    const char* Name;
    std::unique_ptr<TTLSHelloExtension> Ext;
    TScSSLConnectionEnd End;
    const char* Body;
  } Cases[] = {
      {"versions 1.3+1.2", [] {
         auto E = std::make_unique<TTLSSupportedVersionsExtension>();
         E->Versions = {spTls13, spTls12};
         return std::unique_ptr<TTLSHelloExtension>(std::move(E));
       }(), ceClient, "06 0304 7f1c 0303"},
      {"versions 1.1+1.2", [] {
         auto E = std::make_unique<TTLSSupportedVersionsExtension>();
         E->Versions = {spTls11, spTls12};
         return std::unique_ptr<TTLSHelloExtension>(std::move(E));
       }(), ceClient, "04 0303 0302"},
      {"versions 1.3+1.0 (SSL 3.0 never)", [] {
         auto E = std::make_unique<TTLSSupportedVersionsExtension>();
         E->Versions = {spSsl3, spTls1, spTls13};
         return std::unique_ptr<TTLSHelloExtension>(std::move(E));
       }(), ceClient, "06 0304 7f1c 0301"},
      {"psk modes both", std::make_unique<TTLSPskKeyExchangeModesExtension>(), ceClient, "020001"},
      {"psk modes none", [] {
         auto E = std::make_unique<TTLSPskKeyExchangeModesExtension>();
         E->Modes = {};
         return std::unique_ptr<TTLSHelloExtension>(std::move(E));
       }(), ceClient, "0100"},
      {"point formats", [] {
         auto E = std::make_unique<TTLSEllipticCurvePointFormatsExtension>();
         E->Formats = {ecpfAnsiX962CompressedPrime};
         return std::unique_ptr<TTLSHelloExtension>(std::move(E));
       }(), ceClient, "0100"},
      {"server name", [] {
         auto E = std::make_unique<TTLSServerNameExtension>();
         E->ServerNames = {"a.b"};
         return std::unique_ptr<TTLSHelloExtension>(std::move(E));
       }(), ceClient, "0006 00 0003 612e62"},
      {"groups with grease", [] {
         auto E = std::make_unique<TTLSSupportedGroupsExtension>();
         E->Grease = gt1A1A;
         E->Add(kex_x25519);
         E->Add(ffDHE2048);
         return std::unique_ptr<TTLSHelloExtension>(std::move(E));
       }(), ceClient, "0006 1a1a 001d 0100"},
      {"status request", std::make_unique<TTLSCertificateStatusRequestExtension>(), ceClient,
       "0100000000"},
  };
  for (auto& C : Cases) {
    const uint16_t Code = C.Ext->GetWireType();
    std::string Expected = C.Body;
    std::erase(Expected, ' ');
    const std::string Block = Hex4(Code) + Hex4(Expected.size() / 2) + Expected;
    EXPECT_EQ(EncodeOne(std::move(C.Ext), C.End), Hex4(Block.size() / 2) + Block) << C.Name;
  }
}

TEST(HelloExtensions, DecodeReadsEveryKind) {
  const TBytes Data = Received(
      htClientHello,
      "0030"
      "4a4a0000"                  // GREASE through the GREASE list
      "7a7a0001" "00"             // GREASE through the type table
      "12340002" "abcd"           // unknown
      "002b0005" "04 0304 7f1c"   // server reads versions: 7f1c ignored
      "001c0002" "4001"           // record size limit 16385
      "000a0006" "0004 001d 0017" // groups
      "000d0004" "0002 0804");
  THandshakeMessage M = THandshakeMessage::CreateFromData(Data, 0);
  TTLSHelloExtensions List;
  List.Decode(M, ceServer);
  EXPECT_EQ(M.GetRestCount(), 0);
  ASSERT_EQ(List.Count(), 6) << "the second GREASE is dropped";
  EXPECT_EQ(List.Item(0).GetWireType(), 0x4A4A);
  EXPECT_EQ(List.Item(0).GetExtensionType(), etGrease);
  auto* Unknown = dynamic_cast<TTLSUnknownExtension*>(&List.Item(1));
  ASSERT_NE(Unknown, nullptr);
  EXPECT_EQ(HexOf(Unknown->Data), "abcd");
  EXPECT_TRUE(List.Find<TTLSSupportedVersionsExtension>()->Versions ==
              TScSSLProtocols{spTls13});
  EXPECT_EQ(List.Find<TTLSRecordSizeLimitExtension>()->RecordSizeLimit(), 16385);
  auto* Groups = List.Find<TTLSSupportedGroupsExtension>();
  ASSERT_EQ(Groups->Count(), 2);
  EXPECT_EQ(Groups->Items(1), kex_secp256r1);
  EXPECT_EQ(List.Find<TTLSSignatureAlgorithmsExtension>()->Items(0), ssRSA_PSS_RSAE_SHA256);
  EXPECT_EQ(List.Find<TTLSSignatureAlgorithmsCertExtension>(), nullptr);

  // Re-encoding keeps the unknown extension's code and data.
  THandshakeMessage Out;
  Out.Reset(htServerHello);
  TTLSHelloExtensions Only;
  Only.Add(Unknown->Clone());
  Only.Encode(Out, ceServer, spTls12);
  EXPECT_EQ(BodyHex(Out), "0006" "12340002abcd");
}

// GREASE bodies of any length are skipped (RFC 8701 asks receivers to ignore them).
TEST(HelloExtensions, GreaseOfAnyBodyIsSkipped) {
  for (const char* Body : {"", "00", "0000", "00000000000000"}) {
    const std::string B = Body;
    const TBytes Data =
        Received(htClientHello, Hex4(B.size() / 2 + 4) + "8a8a" + Hex4(B.size() / 2) + B);
    THandshakeMessage M = THandshakeMessage::CreateFromData(Data, 0);
    TTLSHelloExtensions List;
    EXPECT_EQ(CodeOf([&] { List.Decode(M, ceServer); }), seSuccess) << Body;
    EXPECT_EQ(List.Count(), 1);
  }
}

TEST(HelloExtensions, HostileLengthsAndBodies) {
  struct {
    const char* Body;
    TScSSLConnectionEnd End;
    TScErrorCode Expected;
  } Cases[] = {
      {"0010 00170000", ceServer, seInvalidMessage},            // block beyond the message
      {"0004 00170001", ceServer, seInvalidMessage},            // header only; body missing
      {"0005 0017ffff 00", ceServer, seInvalidMessage},         // body beyond the block
      {"0006 00000002 ffff", ceServer, seInvalidMessage},       // name list beyond its body
      {"0005 00170001 00", ceServer, seInvalidMessage},         // EMS with a body
      {"0005 00310001 00", ceServer, seInvalidMessage},         // post_handshake_auth with a body
      {"0005 00010001 05", ceServer, seWrongExtensionData},     // fragment length 5
      {"0006 001c0002 003f", ceServer, seWrongExtensionData},   // record size 63
      {"0006 001c0002 4002", ceServer, seSuccess},              // record size 16386: more than a
                                                                // record holds is allowed (RFC 8449 4)
      {"0006 002a0002 0000", ceServer, seWrongExtensionData},   // early data of 2 bytes
      {"0006 002b0002 0303", ceClient, seWrongExtensionData},   // server picked 1.2 in the extension
      {"0009 00000005 0003 01 0000", ceServer, seWrongExtensionData},  // name type 1
      {"0008 00170000 00170000", ceServer, seExtensionClassDuplicated},
      {"000c 00000000 00170000 00000000", ceClient, seExtensionClassDuplicated},
      {"0003 0017", ceServer, seInvalidMessage},                // truncated header
      // A client names at least one host, and no name is empty; a server
      // answers with an empty body.
      {"0004 00000000", ceServer, seInvalidMessage},
      {"0004 00000000", ceClient, seSuccess},
      {"0006 00000002 0000", ceServer, seInvalidMessage},       // empty name list
      {"0009 00000005 0003 00 0000", ceServer, seInvalidMessage},  // empty host name
      // A signature scheme list holds one scheme at least.
      {"0004 000d0000", ceServer, seInvalidMessage},
      {"0006 000d0002 0000", ceServer, seInvalidMessage},
      {"0006 00320002 0000", ceClient, seInvalidMessage},       // signature_algorithms_cert
      {"0008 000d0004 0002 fefe", ceServer, seSuccess},         // unknown schemes only: an empty choice
      // A body is exactly what its fields say, at either end: bytes left
      // over, half a version pair or an empty list that needs an entry are
      // malformed.
      {"0008 002b0004 03 0304 03", ceServer, seInvalidMessage},  // versions of an odd length
      {"0005 002b0001 00", ceServer, seInvalidMessage},          // no version
      {"0008 002b0004 02 0304 00", ceServer, seInvalidMessage},  // a byte past the versions
      {"0007 002b0003 0304 00", ceClient, seInvalidMessage},     // a byte past the chosen version
      {"0005 002d0001 00", ceServer, seInvalidMessage},          // no psk key exchange mode
      {"0004 002d0000", ceServer, seInvalidMessage},             // no body at all
      {"0007 002d0003 01 01 00", ceServer, seInvalidMessage},    // a byte past the modes
      {"0006 ff010002 0000", ceClient, seInvalidMessage},        // renegotiation_info and a byte
      {"0006 00010002 0100", ceServer, seInvalidMessage},        // fragment length and a byte
      {"0004 00050000", ceClient, seSuccess},                    // a server's status_request
      {"000d 00050009 01 0004 0002 6964 0000", ceServer, seSuccess},  // a responder named
      // A protocol list names one protocol at least, and no name is empty
      // (RFC 7301 3.1), whichever end sent it.
      {"0004 00100000", ceServer, seInvalidMessage},             // no list at all
      {"0006 00100002 0000", ceServer, seInvalidMessage},        // an empty list
      {"0006 00100002 0000", ceClient, seInvalidMessage},
      {"0007 00100003 0001 00", ceServer, seInvalidMessage},     // an empty name
      {"0007 00100003 0001 00", ceClient, seInvalidMessage},
      {"0009 00100005 0003 026832", ceClient, seSuccess},        // "h2"
  };
  for (const auto& C : Cases) {
    std::string Body = C.Body;
    std::erase(Body, ' ');
    const TBytes Data = Received(htClientHello, Body);
    THandshakeMessage M = THandshakeMessage::CreateFromData(Data, 0);
    TTLSHelloExtensions List;
    EXPECT_EQ(CodeOf([&] { List.Decode(M, C.End); }), C.Expected) << C.Body;
  }
}

// A decoder that stops before the end of its body never makes the rest of
// it look like the next extension: bytes its fields do not account for make
// the body malformed. Without them both extensions are read.
TEST(HelloExtensions, ShortDecoderDoesNotShiftTheNextExtension) {
  const TBytes Stray = Received(htClientHello, "000f" "00050007 01 0000 0000 00ff" "00170000");
  THandshakeMessage M = THandshakeMessage::CreateFromData(Stray, 0);
  TTLSHelloExtensions List;
  EXPECT_EQ(CodeOf([&] { List.Decode(M, ceServer); }), seInvalidMessage);
  EXPECT_EQ(List.Find<TTLSExtendedMasterSecretExtension>(), nullptr);
  const TBytes Exact = Received(htClientHello, "000d" "00050005 01 0000 0000" "00170000");
  THandshakeMessage N = THandshakeMessage::CreateFromData(Exact, 0);
  TTLSHelloExtensions Both;
  Both.Decode(N, ceServer);
  EXPECT_EQ(Both.Count(), 2);
  EXPECT_NE(Both.Find<TTLSExtendedMasterSecretExtension>(), nullptr);
}

TEST(HelloExtensions, ListsRefuseDuplicatesAndBadIndexes) {
  auto Schemes = TTLSSignatureAlgorithmsExtension::CreateDefault();
  EXPECT_EQ(Schemes->Count(), 15);
  EXPECT_EQ(Schemes->Items(12), ssRSA_PKCS1_SHA1);
  EXPECT_EQ(Schemes->Items(14), ssEd25519);
  EXPECT_EQ(CodeOf([&] { Schemes->Add(ssEd25519); }), seDuplicateKExNamedGroup);
  EXPECT_THROW(Schemes->Items(15), Exception);
  TTLSSupportedGroupsExtension Groups;
  Groups.Add(secp256r1);
  EXPECT_EQ(Groups.Items(0), TScKExNamedGroupType(secp256r1));
  EXPECT_EQ(CodeOf([&] { Groups.Add(TScKExNamedGroupType(secp256r1)); }),
            seDuplicateKExNamedGroup);
  try {
    TTLSHelloExtensions List;
    List.Add(std::make_unique<TTLSCookieExtension>());
    List.Add(std::make_unique<TTLSCookieExtension>());
    FAIL();
  } catch (const EScError& E) {
    EXPECT_EQ(E.Message(), "Extension class is duplicated: TTLSCookieExtension");
  }
}

TEST(HelloExtensions, GreaseCodes) {
  EXPECT_EQ(GreaseCode(gt0A0A), 0x0A0A);
  EXPECT_EQ(GreaseCode(gtFAFA), 0xFAFA);
  int Seen = 0;
  for (int Code = 0; Code < 0x10000; ++Code) Seen += IsGreaseCode(uint16_t(Code));
  EXPECT_EQ(Seen, 16);
  for (int I = 0; I < 200; ++I) EXPECT_TRUE(IsGreaseCode(TTLSGreaseExtension().WireType));
}

}  // namespace
