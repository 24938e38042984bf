// The pre-shared key and renegotiation indication extensions: exact bodies,
// the ticket age, binder placeholders, hostile identity and binder lists,
// and the renegotiation checks.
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

// Stands in for the clock when ticket ages are computed: with a ticket created at 990, the age is
// 1000 - 990 = 10 seconds.
uint32_t FixedClock() { return 1000; }

// Returns only the extension's body in hex, without its type and length, as the expected strings
// in the tests show.
std::string BodyOf(TTLSHelloExtension& E, TScSSLConnectionEnd End) {
  THandshakeMessage M;
  M.Reset(htClientHello);
  E.ConnectionEnd = End;
  E.Encode(M);
  return HexOf(TBytes(M.Buffer().begin() + M.BodyStart(), M.Buffer().begin() + M.End()));
}

// Reads Body (hex) as an extension body of the given end.
template <class T>
void DecodeBody(T& E, TScSSLConnectionEnd End, const std::string& Hex) {
  const TBytes Body = BytesOfHex(Hex);
  // Puts a handshake header in front of the body: type 1, then a three-byte length whose top byte
  // is always zero, so this helper only handles bodies shorter than 64 KiB.
  TBytes Data{1, 0, uint8_t(Body.size() >> 8), uint8_t(Body.size())};
  Data.insert(Data.end(), Body.begin(), Body.end());
  THandshakeMessage M = THandshakeMessage::CreateFromData(Data, 0);
  E.ConnectionEnd = End;
  E.Decode(M);
}

TEST(PreSharedKey, ClientIdentitiesAgesAndPlaceholders) {
  TTLSPreSharedKeyExtension Psk;
  Psk.Clock = FixedClock;
  TScNewSessionTicket T;
  T.Ticket = {0xAA, 0xBB};
  T.CreateTime = 990;
  T.Lifetime = 10;
  T.AgeAdd = 0x01000000;
  Psk.AddIdentity(T);
  // Age 10 s -> 10,000 ms + age add.
  EXPECT_EQ(BodyOf(Psk, ceClient),
            "0008" "0002aabb" "01002710" "0021" "20" + std::string(64, '0'));
  Psk.BinderHash = haSHA2_384;
  // Starts at hex offset 20, right after the 10-byte identity list: a SHA-384 placeholder makes
  // the binders list 0x31 = 1 + 48 bytes, with a binder length of 0x30.
  EXPECT_EQ(BodyOf(Psk, ceClient).substr(20, 6), "003130");
  Psk.Identities.Item(0).CreateTime = 989;  // one second past its lifetime
  // An age of 11 seconds is more than the lifetime of 10, so encoding throws instead of writing
  // the identity.
  EXPECT_EQ(CodeOf([&] { BodyOf(Psk, ceClient); }), seSesionTicketTimeExpired);
  Psk.SelectedIdentity = 3;
  // The server's body is nothing but the two-byte index of the identity it chose.
  EXPECT_EQ(BodyOf(Psk, ceServer), "0003");
}

TEST(PreSharedKey, ServerReadsIdentitiesAndBinders) {
  TTLSPreSharedKeyExtension Psk;
  // Decoded as follows: identities length 15 = 8 (aabb, age 7) + 7 (cc, age 9); binders length 5 =
  // 3 (cdef) + 2 (00). Each binder belongs to the identity at the same position.
  DecodeBody(Psk, ceServer, "000f" "0002aabb00000007" "0001cc" "00000009" "0005" "02cdef" "0100");
  ASSERT_EQ(Psk.IdentityCount(), 2);
  EXPECT_EQ(HexOf(Psk.Identities.Item(0).Ticket), "aabb");
  EXPECT_EQ(Psk.Identities.Item(0).Lifetime, 7u) << "the obfuscated age";
  EXPECT_EQ(HexOf(Psk.Identities.Item(0).Binder), "cdef");
  EXPECT_EQ(HexOf(Psk.Identities.Item(1).Ticket), "cc");
  EXPECT_EQ(HexOf(Psk.Identities.Item(1).Binder), "00");
  // On the server side each identity that is read is stored as the derived ticket type, and this
  // cast checks that.
  EXPECT_NE(dynamic_cast<TScNewSessionTicketExt*>(&Psk.Identities.Item(1)), nullptr);

  struct {
    const char* Body;
    TScErrorCode Expected;
  } Hostile[] = {
      {"0010" "0002aabb00000007", seInvalidMessage},        // identities beyond the body
      {"0008" "0002aabb00000007" "0000", seInvalidMessage},   // no binder for the identity
      {"0008" "0002aabb00000007" "0004" "01aa" "01bb", seWrongExtensionData},  // extra binders
      {"0008" "0002aabb00000007" "0003" "05aabb", seInvalidMessage},  // binder beyond its list
      {"0000" "0000", seWrongExtensionData},                // no identity at all
      {"0006" "0000" "00000007" "0003" "02cdef", seInvalidMessage},  // an empty identity
  };
  for (const auto& H : Hostile) {
    std::string Body = H.Body;
    // A fresh extension for each case, so that identities read in an earlier case cannot change
    // the result of a later one.
    TTLSPreSharedKeyExtension E;
    EXPECT_EQ(CodeOf([&] { DecodeBody(E, ceServer, Body); }), H.Expected) << H.Body;
  }
}

TEST(PreSharedKey, WrittenLastInTheList) {
  TTLSHelloExtensions List;
  auto Psk = std::make_unique<TTLSPreSharedKeyExtension>();
  Psk->Clock = FixedClock;
  TScNewSessionTicket T;
  T.Ticket = {1};
  T.CreateTime = 1000;
  T.Lifetime = 60;
  Psk->AddIdentity(T);
  List.Add(std::move(Psk));
  List.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
  THandshakeMessage M;
  M.Reset(htClientHello);
  List.Encode(M, ceClient, spTls13);
  const std::string Hex =
      HexOf(TBytes(M.Buffer().begin() + M.BodyStart(), M.Buffer().begin() + M.End()));
  // The list's two-byte length comes first, so hex offset 4 holds the first extension: extended
  // master secret (0x0017) with an empty body, even though it was added after the pre-shared key.
  EXPECT_EQ(Hex.substr(4, 8), "00170000") << "the other extension comes first";
  // Byte 6 of the list is where the second extension starts: pre_shared_key, type 0x0029.
  EXPECT_EQ(Hex.substr(12, 4), "0029");
  EXPECT_EQ(List.Find<TTLSClientHelloPaddingExtension>(), nullptr) << "no padding after a PSK";
}

TEST(RenegotiationIndication, Bodies) {
  TTLSRenegotiationIndicationExtension R;
  // Before any renegotiation the body is just a zero length byte.
  EXPECT_EQ(BodyOf(R, ceClient), "00");
  R.StartRenegotiation();
  R.SetClientVerifyData(TBytes(12, 0x11));
  R.SetServerVerifyData(TBytes(12, 0x22));
  EXPECT_EQ(BodyOf(R, ceClient), "0c" + std::string(24, '1'));
  // The server sends both verify data, 0x18 = 24 bytes, with the client's first; the client sends
  // only its own 12 bytes.
  EXPECT_EQ(BodyOf(R, ceServer), "18" + std::string(24, '1') + std::string(24, '2'));

  TTLSRenegotiationIndicationExtension Read;
  DecodeBody(Read, ceClient, "18" + std::string(24, '1') + std::string(24, '2'));
  EXPECT_EQ(Read.RemoteClientVerifyData, TBytes(12, 0x11));
  EXPECT_EQ(Read.RemoteServerVerifyData, TBytes(12, 0x22));
  TTLSRenegotiationIndicationExtension Odd;
  // A length of 3 fits neither the 12-byte form nor the 24-byte form.
  EXPECT_EQ(CodeOf([&] { DecodeBody(Odd, ceClient, "03aabbcc"); }), seInvalidRenegotiationInfo);
}

TEST(RenegotiationIndication, Checks) {
  auto Peer = [](const TBytes& Client, const TBytes& Server) {
    TTLSRenegotiationIndicationExtension P;
    P.RemoteClientVerifyData = Client;
    P.RemoteServerVerifyData = Server;
    return P;
  };
  const TBytes C(12, 1), S(12, 2);
  TBytes CFlipped = C;
  // Flipping the lowest bit of the last byte shows that one bit of difference is enough to fail
  // the comparison.
  CFlipped[11] ^= 1;
  struct {
    const char* What;
    TScSSLConnectionEnd End;
    bool Renegotiating;
    bool Secure;
    TBytes RemoteClient, RemoteServer;
    TScErrorCode Expected;
  } Cases[] = {
      {"initial, empty", ceServer, false, false, {}, {}, seSuccess},
      {"initial, data", ceServer, false, false, C, {}, seInvalidMessage},
      {"renegotiation without secure start", ceServer, true, false, C, {}, seRenegotiationDenied},
      {"renegotiation, empty", ceServer, true, true, {}, {}, seInvalidMessage},
      {"renegotiation, right", ceServer, true, true, C, {}, seSuccess},
      {"renegotiation, one bit off", ceServer, true, true, CFlipped, {}, seInvalidRenegotiationInfo},
      {"client, server data right", ceClient, true, true, C, S, seSuccess},
      {"client, server data missing", ceClient, true, true, C, {}, seInvalidRenegotiationInfo},
  };
  for (const auto& K : Cases) {
    TTLSRenegotiationIndicationExtension Local;
    Local.ConnectionEnd = K.End;
    Local.SecureRenegotiation = K.Secure;
    // While renegotiating, the local side keeps C and S, so a server expects the peer to send C
    // alone and a client expects C followed by S.
    if (K.Renegotiating) {
      Local.StartRenegotiation();
      Local.SetClientVerifyData(C);
      Local.SetServerVerifyData(S);
    }
    EXPECT_EQ(CodeOf([&] { Local.Check(Peer(K.RemoteClient, K.RemoteServer)); }), K.Expected)
        << K.What;
    // An initial handshake with an empty body turns secure renegotiation on for later use.
    if (!K.Renegotiating && K.Expected == seSuccess) EXPECT_TRUE(Local.SecureRenegotiation);
  }
}

}  // namespace

namespace {

using namespace ax;

// [A, B, GREASE, PSK, C] goes out as GREASE, B, A, C, PSK: GREASE swaps with
// the first, the pre-shared key with the last; no padding follows it.
TEST(PreSharedKey, ListOrderWithGrease) {
  TTLSHelloExtensions List;
  List.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());  // A, 0x0017
  List.Add(std::make_unique<TTLSPostHandshakeAuthExtension>());     // B, 0x0031
  auto Grease = std::make_unique<TTLSGreaseExtension>();
  Grease->WireType = 0x5A5A;
  List.Add(std::move(Grease));
  auto Psk = std::make_unique<TTLSPreSharedKeyExtension>();
  Psk->Clock = FixedClock;
  TScNewSessionTicket T;
  T.Ticket = {1};
  T.CreateTime = 1000;
  T.Lifetime = 60;
  Psk->AddIdentity(T);
  List.Add(std::move(Psk));
  List.Add(std::make_unique<TTLSCookieExtension>());  // C, 0x002c
  THandshakeMessage M;
  M.Reset(htClientHello);
  List.Encode(M, ceClient, spTls13);
  std::vector<int> Codes;
  const TBytes Body(M.Buffer().begin() + M.BodyStart(), M.Buffer().begin() + M.End());
  // Skips the two-byte list length, then reads each extension's two-byte type and two-byte length
  // and jumps over its body; an empty body such as 0x0017 moves four bytes on.
  for (size_t At = 2; At + 4 <= Body.size();) {
    Codes.push_back((Body[At] << 8) | Body[At + 1]);
    At += 4 + size_t((Body[At + 2] << 8) | Body[At + 3]);
  }
  EXPECT_EQ(Codes, (std::vector<int>{0x5A5A, 0x0031, 0x0017, 0x002C, 0x0029}));
}

}  // namespace
