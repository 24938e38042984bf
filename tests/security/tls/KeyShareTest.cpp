// The key share extension: client and server forms, the HelloRetryRequest
// form, and refusal of shares that would weaken the exchange (finite-field
// values outside 1 < Y < p - 1, points at infinity, shares without a key).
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

// Writes the low 16 bits of V as four lowercase hex digits, most significant first, for the length
// prefixes of hand-built bodies: 41 gives "0029".
std::string Hex4(size_t V) {
  static const char D[] = "0123456789abcdef";
  std::string S(4, '0');
  for (int I = 3; I >= 0; --I, V >>= 4) S[size_t(I)] = D[V & 15];
  return S;
}

// Encodes E as the given end would write it into a fresh ClientHello message, then returns only
// the bytes from the body start to the end as hex, so the handshake header is left out.
std::string BodyOf(TTLSHelloExtension& E, TScSSLConnectionEnd End) {
  THandshakeMessage M;
  M.Reset(htClientHello);
  E.ConnectionEnd = End;
  E.Encode(M);
  return HexOf(TBytes(M.Buffer().begin() + M.BodyStart(), M.Buffer().begin() + M.End()));
}

// Prefixes Hex with a handshake header so CreateFromData can parse it: type 1 and a 24-bit
// big-endian length. "0017" becomes 01 000002 0017.
void DecodeBody(TTLSKeyShareExtension& E, TScSSLConnectionEnd End, const std::string& Hex) {
  const TBytes Body = BytesOfHex(Hex);
  TBytes Data{1, uint8_t(Body.size() >> 16), uint8_t(Body.size() >> 8), uint8_t(Body.size())};
  Data.insert(Data.end(), Body.begin(), Body.end());
  THandshakeMessage M = THandshakeMessage::CreateFromData(Data, 0);
  E.ConnectionEnd = End;
  E.Decode(M);
}

// The GREASE entry comes first with a one-byte share: 2a2a, length 0001 and 00, five bytes. Then
// x25519 follows: 001d, length 0020 and a 32-byte key.
TEST(KeyShare, ClientFormWithGrease) {
  TTLSKeyShareExtension K;
  K.Grease = gt2A2A;
  K.AddGroup(kex_x25519);
  const std::string Body = BodyOf(K, ceClient);
  EXPECT_EQ(Body.substr(0, 4), "0029") << "5 + 4 + 32 = 41";
  EXPECT_EQ(Body.substr(4, 10), "2a2a000100");
  EXPECT_EQ(Body.substr(14, 8), "001d0020");
  EXPECT_EQ(CodeOf([&] { K.AddGroup(kex_x25519); }), seDuplicateKExNamedGroup);

  TTLSKeyShareExtension P256;
  P256.AddECGroup(secp256r1);
  // A P-256 share is a 65-byte uncompressed point starting with 04. The list length is 2 + 2 + 65
  // = 69, which is 0045.
  EXPECT_EQ(BodyOf(P256, ceClient).substr(0, 14), "0045" "0017" "0041" "04");
}

TEST(KeyShare, ServerAndHelloRetryForms) {
  TTLSKeyShareExtension K;
  K.AddGroup(kex_secp256r1);
  K.HelloRetryRequest = true;
  // The HelloRetryRequest form is the bare selected group. Read back at the client, it gives one
  // entry with no remote point.
  EXPECT_EQ(BodyOf(K, ceServer), "0017");
  TTLSKeyShareExtension Read;
  DecodeBody(Read, ceClient, "0017");
  ASSERT_EQ(Read.Count(), 1);
  EXPECT_EQ(Read.Groups(0), kex_secp256r1);
  EXPECT_EQ(Read.Entry(0).RemotePoint, nullptr);
}

// A client's shares are read by a server; what the client sends back is
// read by the client: our own shares round-trip.
TEST(KeyShare, OwnSharesRoundTrip) {
  TTLSKeyShareExtension Client;
  Client.AddGroup(kex_x25519);
  Client.AddGroup(kex_secp384r1);
  Client.AddFiniteFieldGroup(ffDHE2048);
  // The server reads what the client wrote, so each share's group and value must survive the trip.
  const std::string Body = BodyOf(Client, ceClient);
  TTLSKeyShareExtension Server;
  DecodeBody(Server, ceServer, Body);
  ASSERT_EQ(Server.Count(), 3);
  EXPECT_NE(Server.Entry(0).RemotePoint, nullptr);
  EXPECT_NE(Server.Entry(1).RemotePoint, nullptr);
  ASSERT_NE(Server.Entry(2).PublicValue, nullptr);
  EXPECT_TRUE(*Server.Entry(2).PublicValue == *Client.Entry(2).PublicValue);
  // The ffDHE2048 share is written at the prime's full 256-byte length.
  EXPECT_EQ(Client.KeyExchange(2).size(), 256u);
  // Reading a share makes no key pair of its own (a handshake would throw
  // it away); writing the entry makes one.
  EXPECT_EQ(Server.Entry(0).Key, nullptr);
  EXPECT_EQ(Server.Entry(1).Key, nullptr);
  // A secp384r1 share is 1 + 2 × 48 = 97 bytes. Asking for it is what makes the server entry's key
  // pair.
  EXPECT_EQ(Server.KeyExchange(1).size(), 97u);
  EXPECT_NE(Server.Entry(1).Key, nullptr);
}

TEST(KeyShare, ServerSkipsGreaseAndUnknownGroups) {
  TTLSKeyShareExtension Client;
  Client.AddGroup(kex_x25519);
  const std::string X = HexOf(Client.KeyExchange(0));
  // The entries are GREASE 0a0a with one byte, unknown group 1234 with two bytes, then the real
  // x25519 share.
  const std::string Entries = "0a0a000100" "1234000201ff" "001d0020" + X;
  TTLSKeyShareExtension Server;
  // Entries.size() / 2 turns the hex length into the byte count that the list length needs.
  DecodeBody(Server, ceServer, Hex4(Entries.size() / 2) + Entries);
  ASSERT_EQ(Server.Count(), 1);
  EXPECT_EQ(Server.Groups(0), kex_x25519);
  TTLSKeyShareExtension AtClient;
  EXPECT_EQ(CodeOf([&] { DecodeBody(AtClient, ceClient, "12340002abcd"); }),
            seInvalidEllipticCurveName);
}

TEST(KeyShare, WeakOrMalformedSharesAreRefused) {
  const TBigInteger& P = FFDHE_PRIME(ffDHE2048);
  // Builds a ffDHE2048 (0100) share list from raw value bytes: group, 16-bit value length, value,
  // all behind the list's 16-bit length.
  auto Ff = [](const TBytes& Value) {
    const std::string V = HexOf(Value);
    const std::string Entry = "0100" + Hex4(V.size() / 2) + V;
    return Hex4(Entry.size() / 2) + Entry;
  };
  // One and Two are the values 1 and 2, big-endian in 256 bytes, the prime's length.
  TBytes One(256, 0), Two(256, 0);
  One[255] = 1;
  Two[255] = 2;
  struct {
    const char* What;
    std::string Body;
    TScErrorCode Expected;
  } Cases[] = {
      {"255 bytes", Ff(TBytes(255, 0x77)), seWrongExtensionData},
      {"value 0", Ff(TBytes(256, 0)), seWrongExtensionData},
      {"value 1", Ff(One), seWrongExtensionData},
      {"value p", Ff(P.ToBytesLength(256)), seWrongExtensionData},
      {"value p-1", Ff(P.SubtractInt(1).ToBytesLength(256)), seWrongExtensionData},
      {"value 2", Ff(Two), seSuccess},
      {"value p-2", Ff(P.SubtractInt(2).ToBytesLength(256)), seSuccess},
      {"no key_exchange", "0002001d", seWrongExtensionData},
      {"empty key_exchange", "0004001d0000", seWrongExtensionData},
      {"share beyond its list", "0006001d0020aabb", seWrongExtensionData},
      {"P-256 point at infinity", "000500170001" "00", seWrongECPointFormat},
      {"P-256 compressed point", "0025001700210" "2" + std::string(64, '1'), seWrongECPointFormat},
      {"list beyond the body", "0010001d", seInvalidMessage},
      {"group twice", "0048" "001d0020" + std::string(64, '9') + "001d0020" + std::string(64, '9'),
       seDuplicateKExNamedGroup},
  };
  // Each case gets a fresh extension, so entries left by an earlier case cannot turn into a
  // duplicate-group error.
  for (const auto& C : Cases) {
    TTLSKeyShareExtension Server;
    EXPECT_EQ(CodeOf([&] { DecodeBody(Server, ceServer, C.Body); }), C.Expected) << C.What;
  }
}

}  // namespace
