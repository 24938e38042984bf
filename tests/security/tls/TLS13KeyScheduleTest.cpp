// The TLS 1.3 key schedule against the traces of RFC 8448 (section 3, a
// full handshake; section 4, the resumption binder), HKDF-Expand against
// RFC 5869 as shipped by python3-cryptography-vectors, and the checks of
// Finished and binders.
#include <gtest/gtest.h>

#include <sstream>

#include "common/TestTools.h"
#include "crypto/CRHash.h"
#include "crypto/ScConsts.h"
#include "security/tls/ScRecordProtection.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/tls/ScTLS13KeySchedule.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

// RFC 8448, section 3 (TLS_AES_128_GCM_SHA256, x25519).
constexpr const char* Shared = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
// These are the transcript hashes each stage takes. HelloHash goes to the handshake secrets,
// CertificateVerifyHash to the server Finished, ServerFinishedHash to the application secrets, and
// ClientFinishedHash to the resumption secret.
constexpr const char* HelloHash = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
constexpr const char* ServerFinishedHash =
    "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";
constexpr const char* CertificateVerifyHash =
    "edb7725fa7a3473b031ec8ef65a2485493900138a2b91291407d7951a06110ed";
constexpr const char* ClientFinishedHash =
    "209145a96ee8e2a122ff810047cc952684658d6049e86429426db87c54ad143d";

// The stages run in order: early, handshake, application, resumption. Each one derives from
// CurrentSecret as the stage before left it.
TEST(TLS13KeySchedule, Rfc8448FullHandshake) {
  TTls13KeySchedule K(haSHA2_256);
  // An empty PSK gives the early secret without resumption, so no binder key is made.
  K.DeriveEarlySecrets({});
  EXPECT_EQ(HexOf(K.CurrentSecret()),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  EXPECT_TRUE(K.BinderKey().empty());
  // From here on, Client and ServerTrafficSecret return the handshake traffic secrets, and
  // CurrentSecret holds the handshake secret.
  K.DeriveHandshakeSecrets(BytesOfHex(Shared), BytesOfHex(HelloHash));
  EXPECT_EQ(HexOf(K.ClientTrafficSecret()),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(HexOf(K.ServerTrafficSecret()),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  EXPECT_EQ(HexOf(K.CurrentSecret()),
            "43de77e0c77713859a944db9db2590b53190a65b3ee2e4f12dd7a0bb7ce254b4");
  // The key length is passed in: 16 bytes for AES-128. The IV is 12 bytes.
  EXPECT_EQ(HexOf(K.TrafficKey(K.ServerTrafficSecret(), 16)), "3fdd5724dfc39e0aff66cc9fe23529ca");
  EXPECT_EQ(HexOf(K.TrafficIV(K.ServerTrafficSecret())), "5d5842c99dd585ac1462a9a9");
  EXPECT_EQ(HexOf(K.TrafficKey(K.ClientTrafficSecret(), 16)), "dbc42514e65a0e193820632cb56f54cc");
  EXPECT_EQ(HexOf(K.TrafficIV(K.ClientTrafficSecret())), "5b4233a1fca02a3370061679");

  const TBytes ServerFinished = BytesOfHex(
      "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718");
  EXPECT_EQ(K.FinishedData(ceServer, BytesOfHex(CertificateVerifyHash)), ServerFinished);
  // VerifyFinished throws on a mismatch (see FinishedRefusals), so returning normally is the pass.
  K.VerifyFinished(ceServer, BytesOfHex(CertificateVerifyHash), ServerFinished);
  // Once the server's Finished is verified, its handshake traffic secret is cleared.
  EXPECT_TRUE(K.ServerHandshakeTrafficSecret().empty());

  // The same accessors now return the application traffic secrets.
  K.DeriveApplicationSecrets(BytesOfHex(ServerFinishedHash));
  EXPECT_EQ(HexOf(K.CurrentSecret()),
            "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
  EXPECT_EQ(HexOf(K.ClientTrafficSecret()),
            "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(HexOf(K.ServerTrafficSecret()),
            "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
  EXPECT_EQ(HexOf(K.TrafficKey(K.ServerTrafficSecret(), 16)), "9fc82cf90b25301572a49a645b2fc454");
  EXPECT_EQ(HexOf(K.TrafficIV(K.ServerTrafficSecret())), "cfee100aacdf08fe741316e7");
  EXPECT_EQ(HexOf(K.TrafficKey(K.ClientTrafficSecret(), 16)), "17b8d4e290f1698e40eb45e33eec7bfc");
  EXPECT_EQ(HexOf(K.TrafficIV(K.ClientTrafficSecret())), "5bae4c9ff02b624070aa21fb");

  K.DeriveResumptionSecret(BytesOfHex(ClientFinishedHash));
  EXPECT_EQ(HexOf(K.ResumptionMasterSecret()),
            "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c");
  EXPECT_TRUE(K.CurrentSecret().empty()) << "the master secret is dropped";
}

// RFC 8448, section 4: the ticket's PSK, the binder keys and the binder.
TEST(TLS13KeySchedule, Rfc8448ResumptionBinder) {
  TTls13KeySchedule K(haSHA2_256);
  // The PSK comes from the resumption master secret of the full handshake above and a two-byte
  // ticket nonce.
  const TBytes Psk = K.ResumptionPSK(
      BytesOfHex("7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c"),
      BytesOfHex("0000"));
  EXPECT_EQ(HexOf(Psk), "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");
  // Computing the binder also sets BinderKey and BinderFinishedKey, which are read below.
  const TBytes Binder = K.ComputeBinderFromHash(
      Psk, BytesOfHex("63224b2e4573f2d3454ca84b9d009a04f6be9e05711a8396473aefa01e924a14"));
  EXPECT_EQ(HexOf(K.BinderKey()),
            "69fe131a3bbad5d63c64eebcc30e395b9d8107726a13d074e389dbc8a4e47256");
  EXPECT_EQ(HexOf(K.BinderFinishedKey()),
            "5588673e72cb59c87d220caffe94f2dea9a3b1609f7d50e90a48227db9ed7eaa");
  EXPECT_EQ(HexOf(Binder), "3add4fb2d8fdf822a0ca3cf7678ef5e88dae990141c5924d57bb6fa31b9e5f9d");
  // BinderMatches requires equal length and equal bytes. Two empty binders do not match, so an
  // empty binder never passes.
  EXPECT_TRUE(TTls13KeySchedule::BinderMatches(Binder, Binder));
  TBytes Flipped = Binder;
  Flipped.back() ^= 1;
  EXPECT_FALSE(TTls13KeySchedule::BinderMatches(Binder, Flipped));
  EXPECT_FALSE(TTls13KeySchedule::BinderMatches(Binder, TBytes(Binder.begin(), Binder.end() - 1)));
  EXPECT_FALSE(TTls13KeySchedule::BinderMatches({}, {}));
}

// A client writes its binder into its ClientHello; a server reading that
// ClientHello computes the same binder over the same bytes, and a changed
// byte before the binders makes them differ. The second hello after a retry
// request binds the messages before it too: the same hello after other
// messages (or none) has another binder.
TEST(TLS13KeySchedule, BinderOverAClientHello) {
  TScNewSessionTicket Ticket;
  Ticket.Ticket = TBytes(40, 0x77);
  // The ticket only supplies the identity that the pre-shared-key extension carries.
  Ticket.CreateTime = int32_t(GetLocalUnixTime());
  Ticket.Lifetime = 600;
  TTLSHelloExtensions List;
  List.FindOrCreate<TTLSPskKeyExchangeModesExtension>();
  List.FindOrCreate<TTLSPreSharedKeyExtension>().AddIdentity(Ticket);
  // message_hash of a first hello, and a retry request's header and a body
  TBytes AfterRetry = {254, 0, 0, 32};
  // Resizing to 36 keeps the 4-byte header and fills its declared 32-byte body: 4 + 32 = 36.
  AfterRetry.resize(36, 0x5A);
  // The appended message has a 4-byte header declaring 6 body bytes, and exactly 6 follow.
  AfterRetry.insert(AfterRetry.end(), {2, 0, 0, 6, 3, 3, 0xCF, 0x21, 0xAD, 0x74});
  // Each pass builds the same hello, first with no earlier messages and then after AfterRetry.
  for (const TBytes& Before : {TBytes(), AfterRetry}) {
    SCOPED_TRACE(Before.size());
    THandshakeMessage Hello;
    Hello.Reset(htClientHello);
    Hello.WriteBytes(TBytes(38, 0x01));
    List.Encode(Hello, ceClient, spTls13);
    Hello.WriteHeader();
    TTls13KeySchedule Client(haSHA2_256);
    const TBytes Psk(32, 0x99);
    // The binder is written only after the header is in place, over Before followed by this hello.
    Client.WriteClientBinder(Hello, Before, Psk);
    // Wire is the hello exactly as sent, up to End().
    const TBytes Wire(Hello.Buffer().begin(), Hello.Buffer().begin() + Hello.End());

    THandshakeMessage Read = THandshakeMessage::CreateFromData(Wire, 0);
    Read.SkipBytes(38);
    TTLSHelloExtensions Received;
    Received.Decode(Read, ceServer);
    auto* Psks = Received.Find<TTLSPreSharedKeyExtension>();
    ASSERT_NE(Psks, nullptr);
    const TBytes& Binder = Psks->Identities.Item(0).Binder;
    // This is a 2-byte list length, a 1-byte binder length and the binder itself: 35 bytes for a
    // 32-byte SHA-256 binder. ExpectedBinder takes it as the trailing part of Wire.
    const int32_t BindersLength = 2 + 1 + int32_t(Binder.size());
    TTls13KeySchedule Server(haSHA2_256);
    EXPECT_TRUE(TTls13KeySchedule::BinderMatches(
        Server.ExpectedBinder(Before, Wire, BindersLength, Psk), Binder));
    // The same hello after a different set of earlier messages must give a different binder.
    const TBytes Other = Before.empty() ? AfterRetry : TBytes();
    EXPECT_FALSE(TTls13KeySchedule::BinderMatches(
        Server.ExpectedBinder(Other, Wire, BindersLength, Psk), Binder));
    TBytes Changed = Wire;
    // Byte 10 lies in the 38 filler bytes after the 4-byte header, well before the binders.
    Changed[10] ^= 1;
    EXPECT_FALSE(TTls13KeySchedule::BinderMatches(
        Server.ExpectedBinder(Before, Changed, BindersLength, Psk), Binder));
    // A different PSK over the same bytes must not match either.
    EXPECT_FALSE(TTls13KeySchedule::BinderMatches(
        Server.ExpectedBinder(Before, Wire, BindersLength, TBytes(32, 0x98)), Binder));
  }
}

TEST(TLS13KeySchedule, FinishedRefusals) {
  // A valid SHA-256 Finished is 32 bytes. Any other length is refused as an invalid message, and a
  // right-length value with a changed byte fails the hash comparison.
  struct {
    size_t Length;
    bool FlipByte;
    TScErrorCode Expected;
  } Cases[] = {{32, false, seSuccess},
               {0, false, seInvalidMessage},
               {31, false, seInvalidMessage},
               {33, false, seInvalidMessage},
               {32, true, seHashVerificationNotCorrespond}};
  for (const auto& C : Cases) {
    TTls13KeySchedule K(haSHA2_256);
    K.DeriveHandshakeSecrets(BytesOfHex(Shared), BytesOfHex(HelloHash));
    TBytes Received = K.FinishedData(ceClient, BytesOfHex(HelloHash));
    // Resizing truncates the value or pads it with zero bytes. Length 32 leaves it unchanged.
    Received.resize(C.Length, 0);
    if (C.FlipByte) Received[17] ^= 0x80;
    TScErrorCode Got = seSuccess;
    try {
      K.VerifyFinished(ceClient, BytesOfHex(HelloHash), Received);
    } catch (const EScError& E) {
      Got = E.ErrorCode;
    }
    EXPECT_EQ(Got, C.Expected) << C.Length << " " << C.FlipByte;
  }
}

// The record ciphers of both ends mirror each other: what the server seals
// under its handshake keys the client opens, for each TLS 1.3 suite.
TEST(TLS13KeySchedule, DeriveKeysMirrorsTheEnds) {
  for (TScSSLCipherAlgorithm Suite :
       {caAES_128_GCM_SHA256, caAES_256_GCM_SHA384, caCHACHA20_POLY1305_SHA256}) {
    const TCipherDefinition& D = TCipherSuites::Definition(Suite);
    TTls13KeySchedule Server(D.Hash), Client(D.Hash);
    // The transcript hash is as long as the suite's hash: 32 bytes, or 48 for SHA-384.
    const TBytes Hash(size_t(Server.HashLength()), 0x11);
    Server.DeriveHandshakeSecrets(BytesOfHex(Shared), Hash);
    Client.DeriveHandshakeSecrets(BytesOfHex(Shared), Hash);
    auto S = Server.DeriveKeys(D, 2, ceServer);
    // The client's call leaves Encryptor null; only its decryptor and remote IV are used.
    auto C = Client.DeriveKeys(D, 1, ceClient);
    EXPECT_EQ(C->Encryptor, nullptr) << "remote side only";
    // The server seals with its local key and IV, and the client opens with its remote ones. The
    // pair only round-trips if the two directions mirror each other.
    TRecordProtection Seal(spTls13), Open(spTls13);
    Seal.SetCipher(S->Encryptor, S->LocalIV, nullptr);
    Open.SetCipher(C->Decryptor, C->RemoteIV, nullptr);
    TBytes Record, Plain;
    const TBytes Message(16384, 0x16);  // a full fragment
    Seal.Encode(ctHandshake, Message.data(), int32_t(Message.size()), Record);
    // A TLS 1.3 record shows type 23 (application data) outside. Decode recovers the real type
    // from inside the encrypted record.
    EXPECT_EQ(Record[0], 23) << "outer type";
    EXPECT_EQ(Open.Decode(Record.data(), int32_t(Record.size()), Plain), ctHandshake);
    EXPECT_EQ(Plain, Message);
  }
  // With the RFC 8448 secrets the server's handshake key is the trace's.
  TTls13KeySchedule K(haSHA2_256);
  K.DeriveHandshakeSecrets(BytesOfHex(Shared), BytesOfHex(HelloHash));
  auto Suite = K.DeriveKeys(TCipherSuites::Definition(caAES_128_GCM_SHA256), 0, ceServer);
  // This is the server handshake IV also checked in Rfc8448FullHandshake.
  EXPECT_EQ(HexOf(Suite->LocalIV), "5d5842c99dd585ac1462a9a9");
  // A suite without TLS 1.3 key derivation is refused with an error.
  EXPECT_THROW(K.DeriveKeys(TCipherSuites::Definition(caRSA_AES_128_CBC_SHA), 2, ceServer),
               EScError);
}

// A key update replaces the application secret by its "traffic upd"
// expansion, on one side only; SHA-384 suites run the schedule on SHA-384.
TEST(TLS13KeySchedule, KeyUpdateAndSha384) {
  TTls13KeySchedule K(haSHA2_256);
  K.DeriveHandshakeSecrets(BytesOfHex(Shared), BytesOfHex(HelloHash));
  K.DeriveApplicationSecrets(BytesOfHex(ServerFinishedHash));
  const TBytes Server = K.ServerTrafficSecret();
  // The expected value uses the label "traffic upd", an empty context and 32 bytes, the SHA-256
  // length.
  const TBytes Expected = K.HkdfExpandLabel(K.ClientTrafficSecret(), "traffic upd", {}, 32);
  K.UpdateClientTrafficSecret();
  EXPECT_EQ(K.ClientTrafficSecret(), Expected);
  EXPECT_EQ(K.ClientApplicationTrafficSecret(), Expected);
  // Updating the client's secret leaves the server's untouched.
  EXPECT_EQ(K.ServerTrafficSecret(), Server);

  TTls13KeySchedule K384(haSHA2_384);
  EXPECT_EQ(K384.HashLength(), 48);
  // EmptyHash is the schedule's hash over empty input.
  EXPECT_EQ(K384.EmptyHash(), THash_SHA2_384().ComputeHash({}));
  K384.DeriveEarlySecrets({});
  EXPECT_EQ(K384.CurrentSecret().size(), 48u);
}

// The SHA-384 schedule (no published trace) against Python's hmac module:
// handshake and application secrets, keys and IVs of TLS_AES_256_GCM_SHA384.
const char* kSha384Oracle = R"PY(
import hashlib, hmac, sys
shared, th1, th2 = (bytes.fromhex(x) for x in open(sys.argv[1]).read().split())
H = hashlib.sha384
def ext(salt, ikm): return hmac.new(salt or bytes(48), ikm, H).digest()
def label(secret, name, ctx, n):
    info = n.to_bytes(2, "big") + bytes([6 + len(name)]) + b"tls13 " + name.encode() + bytes([len(ctx)]) + ctx
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(secret, t + info + bytes([i]), H).digest(); out += t; i += 1
    return out[:n]
e = H(b"").digest()
d = label(ext(b"", bytes(48)), "derived", e, 48)
hs = ext(d, shared)
c, s = label(hs, "c hs traffic", th1, 48), label(hs, "s hs traffic", th1, 48)
m = ext(label(hs, "derived", e, 48), bytes(48))
ca, sa = label(m, "c ap traffic", th2, 48), label(m, "s ap traffic", th2, 48)
print(c.hex(), s.hex(), ca.hex(), sa.hex(), label(sa, "key", b"", 32).hex(), label(sa, "iv", b"", 12).hex())
)PY";

TEST(TLS13KeySchedule, Sha384AgainstPython) {
  // The shared secret is 56 bytes, not the hash length. Th1 and Th2 are 48 bytes, the length of a
  // SHA-384 transcript hash.
  const TBytes SharedSecret(56, 0x42), Th1(48, 0x31), Th2(48, 0x32);
  const testtools::TCommandResult Oracle = testtools::RunPython(
      kSha384Oracle, HexOf(SharedSecret) + " " + HexOf(Th1) + " " + HexOf(Th2));
  // A nonzero exit status means no oracle, so the test is skipped rather than failed.
  if (Oracle.Status != 0) GTEST_SKIP() << "python3 is not available";
  std::istringstream Want(Oracle.Out);
  std::string C, S, CA, SA, Key, IV;
  // The script prints six hex words in this order.
  ASSERT_TRUE(Want >> C >> S >> CA >> SA >> Key >> IV);
  TTls13KeySchedule K(haSHA2_384);
  K.DeriveEarlySecrets({});
  K.DeriveHandshakeSecrets(SharedSecret, Th1);
  EXPECT_EQ(HexOf(K.ClientTrafficSecret()), C);
  EXPECT_EQ(HexOf(K.ServerTrafficSecret()), S);
  K.DeriveApplicationSecrets(Th2);
  EXPECT_EQ(HexOf(K.ClientTrafficSecret()), CA);
  EXPECT_EQ(HexOf(K.ServerTrafficSecret()), SA);
  // A key length of 32 bytes matches AES-256.
  EXPECT_EQ(HexOf(K.TrafficKey(K.ServerTrafficSecret(), 32)), Key);
  EXPECT_EQ(HexOf(K.TrafficIV(K.ServerTrafficSecret())), IV);
}

TEST(TLS13KeySchedule, HkdfLimits) {
  TTls13KeySchedule K(haSHA2_256);
  const TBytes Secret(32, 1);
  auto CodeOf = [](auto&& Call) {
    try {
      Call();
    } catch (const EScError& E) {
      return E.ErrorCode;
    }
    return seSuccess;
  };
  // The context length fits one byte, so 255 is accepted and 256 refused.
  EXPECT_EQ(CodeOf([&] { K.HkdfExpandLabel(Secret, "l", TBytes(255, 0), 32); }), seSuccess);
  EXPECT_EQ(CodeOf([&] { K.HkdfExpandLabel(Secret, "l", TBytes(256, 0), 32); }),
            seInvalidInputArgs);
  // The label is prefixed with "tls13 ", so 250 characters give 256 bytes, one more than its
  // one-byte length allows.
  EXPECT_EQ(CodeOf([&] { K.HkdfExpandLabel(Secret, std::string(250, 'a'), {}, 32); }),
            seInvalidInputArgs);
  // An empty secret is refused when the stream is built.
  EXPECT_EQ(CodeOf([&] { THMACDeriveKeyBytes(HashClassOf<THash_SHA2_256>(), {}, {1}); }),
            seInvalidInputArgs);
  THMACDeriveKeyBytes Stream(HashClassOf<THash_SHA2_256>(), Secret, {});
  // The stream can give at most 255 blocks of 32 bytes, 8160 bytes in all. The next byte is
  // refused.
  EXPECT_EQ(Stream.GetBytes(255 * 32).size(), size_t(255 * 32));
  EXPECT_EQ(CodeOf([&] { Stream.GetBytes(1); }), seInvalidInputArgs) << "HKDF ends at 255 blocks";
}

// HKDF-Expand against RFC 5869 (its PRK and OKM columns).
TEST(TLS13KeySchedule, HkdfExpandRfc5869) {
  // RFC 5869, test case 1 (SHA-256).
  THMACDeriveKeyBytes Stream(
      HashClassOf<THash_SHA2_256>(),
      BytesOfHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"),
      BytesOfHex("f0f1f2f3f4f5f6f7f8f9"));
  // Reading 10 and then 32 bytes must equal one 42-byte output, so the stream continues across
  // calls.
  std::string Got = HexOf(Stream.GetBytes(10));
  Got += HexOf(Stream.GetBytes(32));
  EXPECT_EQ(Got,
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

}  // namespace
