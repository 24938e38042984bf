// SSH-2 binary packets: encode and decode for every protection (none, CBC
// and CTR with HMAC, encrypt-then-MAC, AES-GCM, ChaCha20-Poly1305, zlib
// compression), padding and length rules, partial buffers, corrupt packets,
// both directions against paramiko's packetizer, and the AEAD forms both ways
// against Python's cryptography package.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.h"
#include "crypto/CRRandom.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ScHMAC.h"
#include "security/base/ScSSHPacket.h"

namespace {

using namespace ax;

TBytes Bytes(size_t N, uint8_t Seed) {
  TBytes B(N);
  for (size_t I = 0; I < N; ++I) B[I] = uint8_t(Seed + I * 7);
  return B;
}

// Lower-case hex, the same form Python's bytes.hex() prints, so outputs compare as strings.
std::string Hex(const TBytes& B) {
  static const char* D = "0123456789abcdef";
  std::string S;
  for (uint8_t C : B) {
    S += D[C >> 4];
    S += D[C & 15];
  }
  return S;
}

TBytes Unhex(const std::string& S) {
  TBytes B;
  // Reads two digits at a time; an odd digit left at the end is ignored.
  for (size_t I = 0; I + 1 < S.size(); I += 2) B.push_back(uint8_t(std::stoi(S.substr(I, 2), nullptr, 16)));
  return B;
}

// One direction's protection, made twice: for the sender and the receiver.
struct Protection {
  std::string Name;
  // The empty string means no cipher and no MAC respectively; MakeCipher and MakeMac pick the
  // algorithm from this text.
  std::string Cipher;  // "", aes128-ctr, aes256-ctr, aes128-cbc, aes256-cbc, 3des-cbc, aes128-gcm, chacha
  std::string Mac;     // "", sha1, sha256, sha512
  bool Etm = false;
  bool Zlib = false;
};

// An AES name picks its mode from its text: "ctr" gives CTR, "gcm" gives GCM, anything else CBC.
// The ChaCha cipher is set to cmCTR and gets no IV, because an empty IV is never set.
Ref<TSymmetricAlgorithm> MakeCipher(const std::string& Name, const TBytes& Key, const TBytes& IV) {
  Ref<TSymmetricAlgorithm> C;
  if (Name.rfind("aes", 0) == 0) {
    C = MakeRef<TCipher_Rijndael>();
    C->SetMode(Name.find("ctr") != std::string::npos ? cmCTR : Name.find("gcm") != std::string::npos ? cmGCM : cmCBC);
  } else if (Name == "3des-cbc") {
    C = MakeRef<TCipher_3DES>();
    C->SetMode(cmCBC);
  } else if (Name == "chacha") {
    C = MakeRef<TCipher_Chacha20Poly1305>();
    C->SetMode(cmCTR);
  }
  C->SetKey(Key);
  if (!IV.empty()) C->SetIV(IV);
  return C;
}

// A name with "128" gets 16 bytes and 3des-cbc gets 24; aes256 names get 32.
int KeyLen(const std::string& C) {
  if (C.find("128") != std::string::npos) return 16;
  if (C == "3des-cbc") return 24;
  return 32;
}
// 3DES has an 8-byte block, ChaCha takes no IV, GCM takes 12 bytes (the reference script keeps 4
// fixed and counts in the last 8), and the AES ciphers take their 16-byte block.
int IVLen(const std::string& C) { return C == "3des-cbc" ? 8 : C == "chacha" ? 0 : C == "aes128-gcm" ? 12 : 16; }

// The MAC key passed in is used for every hash; an empty or unknown name gives an empty Ref, which
// means no MAC.
Ref<IHashTransform> MakeMac(const std::string& Name, const TBytes& Key) {
  if (Name == "sha1") return Ref<IHashTransform>(MakeRef<THMAC>(HashClassOf<THash_SHA1>(), Key).Get());
  if (Name == "sha256") return Ref<IHashTransform>(MakeRef<THMAC>(HashClassOf<THash_SHA2_256>(), Key).Get());
  if (Name == "sha512") return Ref<IHashTransform>(MakeRef<THMAC>(HashClassOf<THash_SHA2_512>(), Key).Get());
  return Ref<IHashTransform>();
}

// Both ends call this with the same Protection and the same seeds, so the sender's encryptor and
// the receiver's decryptor share keys, IV and MAC key.
void Arm(TSsh2Packet& P, const Protection& Pr, bool Encrypt) {
  TBytes Key = Bytes(size_t(KeyLen(Pr.Cipher)), 1), IV = Bytes(size_t(IVLen(Pr.Cipher)), 2);
  Ref<ICryptoTransform> C1, C2;
  if (Pr.Cipher == "chacha") {
    // The pair: the packet key first, the length key second (64 bytes of key material).
    TBytes Main = Bytes(32, 3), Header = Bytes(32, 4);
    auto H = MakeCipher("chacha", Header, {});
    auto M = MakeCipher("chacha", Main, {});
    // The length-key transform is passed as the first cipher and the packet-key transform as the
    // second.
    C1 = Encrypt ? H->CreateEncryptor() : H->CreateDecryptor();
    C2 = Encrypt ? M->CreateEncryptor() : M->CreateDecryptor();
  } else if (!Pr.Cipher.empty()) {
    auto C = MakeCipher(Pr.Cipher, Key, IV);
    C1 = Encrypt ? C->CreateEncryptor() : C->CreateDecryptor();
  }
  // GCM and ChaCha are always armed with the Etm flag set, whatever Pr.Etm holds.
  bool Etm = Pr.Etm || Pr.Cipher == "aes128-gcm" || Pr.Cipher == "chacha";
  // The MAC key is always Bytes(20, 5); for the AEAD protections Mac is empty, so no separate MAC
  // is set.
  P.SetCiphers(C1, C2, MakeMac(Pr.Mac, Bytes(20, 5)), Etm);
  if (Pr.Zlib) P.SetCompressor(MakeRef<TScZCompression>());
}

// Records the payloads and errors handed to it.
struct Collector : TSsh2DataHandler {
  std::vector<TBytes> Payloads;
  std::vector<int> Errors;
  // Only the first P.Length octets of P.Data are taken as the payload handed over.
  void HandlePacket(TSsh2Packet& P) override {
    Payloads.emplace_back(P.Data.begin(), P.Data.begin() + P.Length);
  }
  void HandleError(const std::exception& E) override {
    const auto* S = dynamic_cast<const EScError*>(&E);
    // An exception that is not an EScError is recorded as -1, so it still counts as an error.
    Errors.push_back(S ? int(S->ErrorCode) : -1);
  }
  void HandleClose() override {}
};

// Makes room, copies at WritePosition and advances it, the way bytes read from a socket would be
// added.
void Append(TDataPacket& D, const TBytes& Wire) {
  D.EnsureSpace(int32_t(Wire.size()));
  std::memcpy(D.Data.data() + D.WritePosition, Wire.data(), Wire.size());
  D.WritePosition += int32_t(Wire.size());
}

TBytes EncodeOne(TSsh2Packet& P, const TBytes& Payload) {
  // DefaultRandom supplies the random padding octets.
  P.Encode(Payload, 0, int32_t(Payload.size()), DefaultRandom.Get());
  // The wire image starts 4 bytes into P.Data and ends at TotalLength; a copy is returned because
  // the next Encode reuses P.Data.
  return TBytes(P.Data.begin() + 4, P.Data.begin() + P.TotalLength);
}

// One row per cipher family, CBC and CTR both with and without encrypt-then-MAC, both AEAD forms,
// and one compressed row.
const Protection kAll[] = {
    {"none", "", "", false, false},
    {"aes128-ctr hmac-sha1", "aes128-ctr", "sha1", false, false},
    {"aes256-ctr hmac-sha2-256", "aes256-ctr", "sha256", false, false},
    {"aes128-cbc hmac-sha2-512", "aes128-cbc", "sha512", false, false},
    {"3des-cbc hmac-sha1", "3des-cbc", "sha1", false, false},
    {"aes256-ctr hmac-sha2-256-etm", "aes256-ctr", "sha256", true, false},
    {"aes128-cbc hmac-sha1-etm", "aes128-cbc", "sha1", true, false},
    {"aes128-gcm", "aes128-gcm", "", true, false},
    {"chacha20-poly1305", "chacha", "", true, false},
    {"aes128-ctr hmac-sha2-256 zlib", "aes128-ctr", "sha256", false, true},
};

TEST(SSHPacket, RoundTripAndPaddingForEveryProtection) {
  for (const Protection& Pr : kAll) {
    SCOPED_TRACE(Pr.Name);
    TSsh2Packet Out;
    Collector In;
    Arm(Out, Pr, true);
    Arm(In.Packet(), Pr, false);
    TDataPacket Buf;
    std::vector<TBytes> Sent;
    // Six packets, from 1 octet up to 32768, go into one buffer before anything is read.
    for (size_t Len : {1u, 5u, 16u, 31u, 1000u, 32768u}) {
      TBytes Pay = Bytes(Len, uint8_t(Len));
      TBytes Wire = EncodeOne(Out, Pay);
      // Alignment is 8 with no cipher or with 3DES and 16 for AES.
      int32_t Block = Pr.Cipher.empty() ? 8 : Pr.Cipher == "3des-cbc" ? 8 : 16;
      bool Etm = Pr.Etm || Pr.Cipher == "aes128-gcm" || Pr.Cipher == "chacha";
      int32_t Mac = Out.GetMacSize();
      // The wire is the 4-byte length field, then packet_length octets, then the MAC or tag.
      int32_t PacketLength = int32_t(Wire.size()) - 4 - Mac;
      // Compression changes the payload length and ChaCha is left out, so the padding rules are
      // checked only for the other rows.
      if (!Pr.Zlib && Pr.Cipher != "chacha") {
        // Padding = packet_length minus the padding-length octet minus the payload. With no cipher
        // and 5 octets: 12 - 1 - 5 = 6, which satisfies 4 <= 6 < 12 and (12 + 4) % 8 == 0.
        int32_t Pad = PacketLength - 1 - int32_t(Len);
        EXPECT_GE(Pad, 4);
        EXPECT_LT(Pad, 4 + Block);
        // Under encrypt-then-MAC the length field is not part of the aligned data, so only
        // packet_length must be a block multiple; otherwise the 4 length octets count as well.
        EXPECT_EQ((Etm ? PacketLength : PacketLength + 4) % Block, 0);
      }
      Append(Buf, Wire);
      Sent.push_back(Pay);
    }
    int32_t Needed = -1;
    In.ProcessData(Buf, Needed);  // every packet of the buffer in one call
    EXPECT_TRUE(In.Errors.empty());
    EXPECT_EQ(Needed, 0);
    EXPECT_EQ(In.Payloads, Sent);
    // Both sides number the six packets, so each sequence number ends at 6.
    EXPECT_EQ(In.Packet().SequenceNumber, 6u);
    EXPECT_EQ(Out.SequenceNumber, 6u);
    EXPECT_FALSE(Buf.HasData());
  }
}

TEST(SSHPacket, UnprotectedLayoutAndPartialBuffers) {
  TSsh2Packet Out;
  // 1 padding-length octet, 5 payload octets and 6 padding octets make 12, and the 4-byte length
  // brings it to 16: the smallest multiple of 8 that leaves at least 4 octets of padding.
  TBytes Wire = EncodeOne(Out, TBytes{1, 2, 3, 4, 5});
  ASSERT_EQ(Wire.size(), 16u);
  EXPECT_EQ(ReadUInt32BE(Wire.data(), 0), 12u);
  EXPECT_EQ(Wire[4], 6);

  Collector In;
  TDataPacket Buf;
  // Seven octets include the length field (12), so the reader knows the packet is 16 octets long
  // and asks for the 9 still missing.
  Append(Buf, TBytes(Wire.begin(), Wire.begin() + 7));
  int32_t Needed = 0;
  In.ProcessData(Buf, Needed);
  EXPECT_EQ(Needed, 9);
  EXPECT_TRUE(In.Payloads.empty());
  Append(Buf, TBytes(Wire.begin() + 7, Wire.end()));
  // With the rest appended, the same Needed value is passed back and the packet completes.
  In.ProcessData(Buf, Needed);
  ASSERT_EQ(In.Payloads.size(), 1u);
  EXPECT_EQ(In.Payloads[0], (TBytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(Buf.ReadPosition, TDataPacket::HeaderSpace);  // compacted
}

// A packet that has arrived without its whole MAC or tag is never judged on
// the part that is there: the reader waits for exactly the bytes missing,
// for a MAC cut by one byte and for one cut off whole, and takes the packet
// once they come.
TEST(SSHPacket, PacketWithoutItsWholeMacWaitsForTheRest) {
  // Probe is armed only to learn the MAC or tag size; only the unprotected row has size 0 and is
  // skipped.
  for (const Protection& Pr : kAll) {
    TSsh2Packet Probe;
    Arm(Probe, Pr, true);
    const int32_t Mac = Probe.GetMacSize();
    if (Mac == 0) continue;
    for (int32_t Cut : {1, Mac}) {
      SCOPED_TRACE(Pr.Name + ", " + std::to_string(Cut) + " bytes missing");
      TSsh2Packet Out;
      Collector In;
      Arm(Out, Pr, true);
      Arm(In.Packet(), Pr, false);
      const TBytes Pay = Bytes(40, 9);
      const TBytes Wire = EncodeOne(Out, Pay);
      TDataPacket Buf;
      Append(Buf, TBytes(Wire.begin(), Wire.end() - Cut));
      int32_t Needed = 0;
      In.ProcessData(Buf, Needed);
      EXPECT_TRUE(In.Payloads.empty());
      EXPECT_TRUE(In.Errors.empty());
      // The request is for exactly the octets cut off: 1, or the whole MAC.
      EXPECT_EQ(Needed, Cut);
      Append(Buf, TBytes(Wire.end() - Cut, Wire.end()));
      In.ProcessData(Buf, Needed);
      EXPECT_TRUE(In.Errors.empty());
      ASSERT_EQ(In.Payloads.size(), 1u);
      EXPECT_EQ(In.Payloads[0], Pay);
    }
  }
}

// Builds an unprotected packet by hand.
TBytes RawPacket(uint32_t PacketLength, uint8_t Padding, size_t Body) {
  // The body is all zeros apart from the padding-length octet, and its size does not depend on
  // PacketLength, so the length field and the bytes present can be made to disagree.
  TBytes W(4 + Body, 0);
  WriteUInt32BE(PacketLength, W.data(), 0);
  if (Body) W[4] = Padding;
  return W;
}

TEST(SSHPacket, CorruptPacketsAreProtocolErrors) {
  struct Case { std::string Name; std::function<TBytes()> Make; Protection Pr; int Error; };
  const Protection Plain{"none", "", "", false, false};
  const Protection Hmac{"ctr", "aes128-ctr", "sha256", false, false};
  const Protection MacOnly{"hmac", "", "sha256", false, false};
  const Protection Etm{"etm", "aes128-ctr", "sha256", true, false};
  const Protection Gcm{"gcm", "aes128-gcm", "", true, false};
  const Protection Zlib{"zlib", "", "", false, true};
  const Protection ChaCha{"chacha", "chacha", "", true, false};
  // Builds a valid 40-octet packet and flips the low bit of the octet FromEnd places from the end;
  // 1 is the last MAC or tag octet.
  auto Flip = [](Protection Pr, size_t FromEnd) {
    return [Pr, FromEnd] {
      TSsh2Packet Out;
      Arm(Out, Pr, true);
      TBytes W = EncodeOne(Out, Bytes(40, 9));
      W[W.size() - FromEnd] ^= 0x01;
      return W;
    };
  };
  // With SHA-256 the MAC is 32 octets, so Flip(Hmac, 40) hits an encrypted octet 8 before it. The
  // ChaCha tag is 16 octets: 16 flips its first octet and 20 an encrypted one. Only GCM reports a
  // bad tag as seInvalidEncData.
  const Case Cases[] = {
      {"packet length 0", [] { return RawPacket(0, 4, 12); }, Plain, seInvalidPacketSize},
      {"packet length 133121", [] { return RawPacket(133121, 4, 12); }, Plain, seInvalidPacketSize},
      // Without a cipher the packet still fills whole 8-byte blocks and is
      // at least 16 bytes long.
      {"13 bytes", [] { return RawPacket(9, 4, 9); }, Plain, seInvalidPacketSize},
      {"20 bytes", [] { return RawPacket(16, 4, 16); }, Plain, seInvalidPacketSize},
      {"8 bytes", [] { return RawPacket(4, 4, 4); }, Plain, seInvalidPacketSize},
      {"13 bytes under a MAC without a cipher",
       [] {
         TBytes W = RawPacket(9, 4, 9);
         // Appends 32 zero octets as a SHA-256 MAC, so only the 13-octet size can be refused.
         W.resize(W.size() + 32);
         return W;
       },
       MacOnly, seInvalidPacketSize},
      {"padding length 3", [] { return RawPacket(12, 3, 12); }, Plain, seInvalidPaddingSize},
      {"padding covers the payload", [] { return RawPacket(12, 11, 12); }, Plain, seInvalidPaddingSize},
      {"MAC byte", Flip(Hmac, 1), Hmac, seHashVerificationNotCorrespond},
      {"encrypted byte under a MAC", Flip(Hmac, 40), Hmac, seHashVerificationNotCorrespond},
      {"encrypt-then-MAC tag byte", Flip(Etm, 1), Etm, seHashVerificationNotCorrespond},
      {"GCM tag byte", Flip(Gcm, 1), Gcm, seInvalidEncData},
      {"ChaCha20-Poly1305 tag byte", Flip(ChaCha, 16), ChaCha, seHashVerificationNotCorrespond},
      {"ChaCha20-Poly1305 encrypted packet byte", Flip(ChaCha, 20), ChaCha, seHashVerificationNotCorrespond},
      {"compressed payload that does not inflate",
       [] {
         TBytes W = RawPacket(12, 4, 12);
         // Sets payload octets to 0xFF behind a padding length of 4; the receiver has a compressor
         // armed.
         for (size_t I = 5; I < 11; ++I) W[I] = 0xFF;  // not a zlib stream
         return W;
       },
       Zlib, seWrongDataFormat},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Collector In;
    Arm(In.Packet(), C.Pr, false);
    TDataPacket Buf;
    Append(Buf, C.Make());
    int32_t Needed = 0;
    In.ProcessData(Buf, Needed);
    EXPECT_TRUE(In.Payloads.empty()) << "a corrupt packet was passed on";
    // Each corrupt packet must give exactly one error and no payload.
    ASSERT_EQ(In.Errors.size(), 1u);
    EXPECT_EQ(In.Errors[0], C.Error);
  }
}

// Under a MAC over the plain packet, a packet whose MAC fails is refused for
// that alone, whatever its padding length byte decrypts to: an error (or a
// shortcut) that depended on the byte would tell a peer splicing cipher
// blocks what it decrypts to.
TEST(SSHPacket, EveryPaddingLengthUnderABadMacGivesTheMacError) {
  // Both rows have a stream cipher or none, so a bit flipped on the wire is the same bit flipped
  // in the plain packet.
  const Protection Cases[] = {
      {"aes128-ctr hmac-sha2-256", "aes128-ctr", "sha256", false, false},
      {"hmac-sha1 without a cipher", "", "sha1", false, false},
  };
  for (const Protection& Pr : Cases) {
    SCOPED_TRACE(Pr.Name);
    TSsh2Packet Out;
    Arm(Out, Pr, true);
    const TBytes Payload = Bytes(40, 9);
    const TBytes Wire = EncodeOne(Out, Payload);
    const int32_t PacketLength = int32_t(Wire.size()) - 4 - Out.GetMacSize();
    // The padding length actually sent, worked out the same way as in the round-trip test.
    const uint8_t Sent = uint8_t(PacketLength - 1 - int32_t(Payload.size()));
    // Every other value of the octet is tried, 255 in all.
    for (int Value = 0; Value < 256; ++Value) {
      if (Value == Sent) continue;
      SCOPED_TRACE(Value);
      // Octet 4 is the padding-length octet that follows the 4-byte length field; XOR with Sent ^
      // Value makes it decrypt to Value.
      TBytes Changed = Wire;
      // A stream cipher (or none) turns a flipped bit of the wire into the
      // same flipped bit of the plain packet.
      Changed[4] ^= uint8_t(Sent ^ Value);
      Collector In;
      Arm(In.Packet(), Pr, false);
      TDataPacket Buf;
      Append(Buf, Changed);
      int32_t Needed = 0;
      In.ProcessData(Buf, Needed);
      EXPECT_TRUE(In.Payloads.empty());
      ASSERT_EQ(In.Errors.size(), 1u);
      // The error is the MAC error for every value, never a padding or size error.
      EXPECT_EQ(In.Errors[0], seHashVerificationNotCorrespond);
    }
  }
}

// paramiko's packetizer over a socket pair: "encode" sends the payloads
// and prints the wire bytes; "decode" feeds wire bytes and prints payloads.
const char* kParamiko = R"PY(
import socket, sys, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.backends import default_backend
from paramiko.packet import Packetizer
from paramiko.message import Message

def engine(name, key, iv, encrypt):
    if name.startswith('aes'):
        mode = modes.CTR(iv) if 'ctr' in name else modes.CBC(iv)
        c = Cipher(algorithms.AES(key), mode, backend=default_backend())
    else:
        c = Cipher(algorithms.TripleDES(key), modes.CBC(iv), backend=default_backend())
    return c.encryptor() if encrypt else c.decryptor()

macs = {'sha1': (hashlib.sha1, 20), 'sha256': (hashlib.sha256, 32), 'sha512': (hashlib.sha512, 64)}
for line in open(sys.argv[1]):
    op, cipher, mac, etm, key, iv, mackey, data = line.split()
    key, iv, mackey, etm = bytes.fromhex(key), bytes.fromhex(iv), bytes.fromhex(mackey), etm == '1'
    bs = 8 if cipher == '3des-cbc' else 16
    a, b = socket.socketpair()
    a.settimeout(5); b.settimeout(5)
    p = Packetizer(a)
    me, ms = macs[mac]
    if op == 'encode':
        p.set_outbound_cipher(engine(cipher, key, iv, True), bs, me, ms, mackey, 'ctr' in cipher, etm)
        total = 0
        for h in data.split(','):
            m = Message(bytes.fromhex(h))
            p.send_message(m)
        a.close()
        out = b''
        while True:
            chunk = b.recv(65536)
            if not chunk: break
            out += chunk
        print(out.hex())
    else:
        p.set_inbound_cipher(engine(cipher, key, iv, False), bs, me, ms, mackey, etm)
        b.sendall(bytes.fromhex(data))
        got = []
        for _ in range(int(op[6:])):
            cmd, m = p.read_message()
            got.append((bytes([cmd]) + m.asbytes()).hex())
        print(','.join(got))
)PY";

// Returns the first interpreter that can import both paramiko and cryptography, or an empty string
// when none can.
std::string PythonWithParamiko() {
  for (const char* Py : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(Py) + " -c 'import paramiko, cryptography' >/dev/null 2>&1").c_str()) == 0)
      return Py;
  return std::string();
}

TEST(SSHPacket, InteroperatesWithParamikoBothWays) {
  std::string Py = PythonWithParamiko();
  if (Py.empty()) GTEST_SKIP() << "python3-paramiko is not installed (tools/setup.sh installs it)";
  std::vector<Protection> Cases;
  // paramiko is driven only with a separate MAC and no compression, so the unprotected, AEAD and
  // zlib rows are left out.
  for (const Protection& Pr : kAll)
    if (!Pr.Mac.empty() && !Pr.Zlib) Cases.push_back(Pr);
  // The payloads start with a message number paramiko knows (94: channel data).
  std::vector<TBytes> Payloads;
  for (size_t Len : {1u, 17u, 300u, 5000u}) {
    TBytes P = Bytes(Len, uint8_t(Len));
    // The first octet is set to 94 so paramiko accepts each payload as a message.
    P[0] = 94;
    Payloads.push_back(P);
  }
  std::ostringstream Jobs;
  std::vector<std::string> OurWire;
  for (const Protection& Pr : Cases) {
    // Cipher, MAC, etm flag, key, IV and MAC key in hex: the same material Arm derives, so both
    // sides share it.
    std::string Common = Pr.Cipher + " " + Pr.Mac + " " + (Pr.Etm ? "1" : "0") + " " +
                         Hex(Bytes(size_t(KeyLen(Pr.Cipher)), 1)) + " " + Hex(Bytes(size_t(IVLen(Pr.Cipher)), 2)) +
                         " " + Hex(Bytes(20, 5));
    std::string List;
    for (const TBytes& P : Payloads) List += (List.empty() ? "" : ",") + Hex(P);
    Jobs << "encode " << Common << " " << List << "\n";
    TSsh2Packet Out;
    Arm(Out, Pr, true);
    TBytes Wire;
    for (const TBytes& P : Payloads) {
      TBytes W = EncodeOne(Out, P);
      Wire.insert(Wire.end(), W.begin(), W.end());
    }
    OurWire.push_back(Hex(Wire));
    // The count follows "decode" with no space; the script reads it back as op[6:] to know how
    // many messages to read.
    Jobs << "decode" << Payloads.size() << " " << Common << " " << OurWire.back() << "\n";
  }
  testtools::TTempDir Dir("axssh");
  ASSERT_FALSE(Dir.Path().empty());
  std::string Script = (Dir / "peer.py").string(), Input = (Dir / "jobs.txt").string();
  ASSERT_TRUE(testtools::WriteFile(Script, kParamiko));
  ASSERT_TRUE(testtools::WriteFile(Input, Jobs.str()));
  // For each case the script prints two lines: its own wire bytes, then the payloads it decoded
  // from ours.
  testtools::TCommandResult R = testtools::RunCommand(Py + " '" + Script + "' '" + Input + "'");
  ASSERT_EQ(R.Status, 0) << R.Out;
  std::istringstream Lines(R.Out);
  for (size_t I = 0; I < Cases.size(); ++I) {
    SCOPED_TRACE(Cases[I].Name);
    std::string TheirWire, TheirPayloads;
    // Lines come in job order: paramiko's wire first, then its decoding of our wire.
    ASSERT_TRUE(std::getline(Lines, TheirWire));
    ASSERT_TRUE(std::getline(Lines, TheirPayloads));
    // paramiko decoded ours.
    std::string Want;
    for (const TBytes& P : Payloads) Want += (Want.empty() ? "" : ",") + Hex(P);
    EXPECT_EQ(TheirPayloads, Want);
    // We decode theirs.
    Collector In;
    Arm(In.Packet(), Cases[I], false);
    TDataPacket Buf;
    Append(Buf, Unhex(TheirWire));
    int32_t Needed = 0;
    In.ProcessData(Buf, Needed);
    EXPECT_TRUE(In.Errors.empty());
    EXPECT_EQ(In.Payloads, Payloads);
  }
}

// Packets built and opened independently with Python's cryptography
// package: AES-GCM as SSH uses it (the length field as associated data, the
// invocation counter in the last 8 IV bytes) and the ChaCha20-Poly1305 form
// (the length under the second key at block 0, the packet under the first
// key from block 1, a plain Poly1305 keyed by the first key's block 0 over
// the encrypted length and packet; the 64-bit nonce is the sequence number).
// "seal" prints the wire bytes of the payloads; "open" prints the payloads
// of the wire bytes, refusing a wrong tag.
const char* kAeadReference = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.poly1305 import Poly1305

def chacha(key, counter, seq, data):
    nonce = counter.to_bytes(8, 'little') + seq.to_bytes(8, 'big')
    return Cipher(algorithms.ChaCha20(key, nonce), None).encryptor().update(data)

def next_iv(iv):
    return iv[:4] + ((int.from_bytes(iv[4:], 'big') + 1) % (1 << 64)).to_bytes(8, 'big')

def seal(kind, key, iv, payloads):
    out = b''
    for seq, h in enumerate(payloads.split(',')):
        pay = bytes.fromhex(h)
        block = 16 if kind == 'gcm' else 8
        pad = block - (1 + len(pay)) % block
        if pad < 4: pad += block
        plain = bytes([pad]) + pay + bytes(range(pad))
        length = len(plain).to_bytes(4, 'big')
        if kind == 'gcm':
            out += length + AESGCM(key).encrypt(iv, plain, length)
            iv = next_iv(iv)
        else:
            main, header = key[:32], key[32:]
            enc_len = chacha(header, 0, seq, length)
            body = chacha(main, 1, seq, plain)
            tag = Poly1305.generate_tag(chacha(main, 0, seq, bytes(32)), enc_len + body)
            out += enc_len + body + tag
    return out.hex()

def open_(kind, key, iv, wire):
    got, pos, seq = [], 0, 0
    while pos < len(wire):
        if kind == 'gcm':
            n = int.from_bytes(wire[pos:pos + 4], 'big')
            plain = AESGCM(key).decrypt(iv, wire[pos + 4:pos + 4 + n + 16], wire[pos:pos + 4])
            iv = next_iv(iv)
        else:
            main, header = key[:32], key[32:]
            enc_len = wire[pos:pos + 4]
            n = int.from_bytes(chacha(header, 0, seq, enc_len), 'big')
            body, tag = wire[pos + 4:pos + 4 + n], wire[pos + 4 + n:pos + 20 + n]
            Poly1305.verify_tag(chacha(main, 0, seq, bytes(32)), enc_len + body, tag)
            plain = chacha(main, 1, seq, body)
        assert len(plain) == n and plain[0] >= 4 and n % 8 == 0
        got.append(plain[1:n - plain[0]].hex())
        pos += 4 + n + 16
        seq += 1
    return ','.join(got)

for line in open(sys.argv[1]):
    op, kind, key, iv, data = line.split()
    key, iv = bytes.fromhex(key), bytes.fromhex(iv)
    print(seal(kind, key, iv, data) if op == 'seal' else open_(kind, key, iv, bytes.fromhex(data)))
)PY";

// The key material Arm gives each AEAD protection, as the reference takes it.
struct AeadKind {
  Protection Pr;
  // The ChaCha key is the packet half followed by the length half, as the script's key[:32] and
  // key[32:] take it. Its chacha branch never uses the IV field.
  std::string Kind, Key, IV;
};

std::vector<AeadKind> AeadKinds() {
  // These equal the keys and IVs Arm builds: Bytes(16, 1) and Bytes(12, 2) for GCM, and Bytes(32,
  // 3) then Bytes(32, 4) for ChaCha.
  return {{{"aes128-gcm", "aes128-gcm", "", true, false}, "gcm", Hex(Bytes(16, 1)), Hex(Bytes(12, 2))},
          {{"chacha20-poly1305", "chacha", "", true, false},
           "chacha",
           Hex(Bytes(32, 3)) + Hex(Bytes(32, 4)),
           "00"}};
}

std::vector<TBytes> AeadPayloads() {
  std::vector<TBytes> Payloads;
  // The lengths sit around the 16-octet block edge and run up to a multi-block packet.
  for (size_t Len : {1u, 15u, 16u, 100u, 3000u}) Payloads.push_back(Bytes(Len, uint8_t(Len + 1)));
  return Payloads;
}

TEST(SSHPacket, AeadPacketsFromAnIndependentReferenceDecode) {
  const std::vector<TBytes> Payloads = AeadPayloads();
  std::string List;
  for (const TBytes& P : Payloads) List += (List.empty() ? "" : ",") + Hex(P);
  const std::vector<AeadKind> Kinds = AeadKinds();
  std::string Jobs;
  for (const AeadKind& K : Kinds) Jobs += "seal " + K.Kind + " " + K.Key + " " + K.IV + " " + List + "\n";
  // The script seals the same payload list once per kind and prints one line of wire hex for each.
  testtools::TCommandResult R = testtools::RunPython(kAeadReference, Jobs);
  ASSERT_EQ(R.Status, 0) << "the reference failed";
  std::vector<std::string> Lines = testtools::SplitLines(R.Out);
  ASSERT_EQ(Lines.size(), Kinds.size());
  for (size_t K = 0; K < Lines.size(); ++K) {
    const Protection& Pr = Kinds[K].Pr;
    SCOPED_TRACE(Pr.Name);
    Collector In;
    Arm(In.Packet(), Pr, false);
    TDataPacket Buf;
    Append(Buf, Unhex(Lines[K]));
    int32_t Needed = 0;
    In.ProcessData(Buf, Needed);
    EXPECT_TRUE(In.Errors.empty());
    EXPECT_EQ(In.Payloads, Payloads);
    // Nothing is left waiting once every sealed packet has been opened.
    EXPECT_EQ(Needed, 0);
  }
}

TEST(SSHPacket, AeadPacketsWeEncodeOpenInAnIndependentReference) {
  const std::vector<TBytes> Payloads = AeadPayloads();
  const std::vector<AeadKind> Kinds = AeadKinds();
  std::string Want, Jobs;
  for (const TBytes& P : Payloads) Want += (Want.empty() ? "" : ",") + Hex(P);
  for (const AeadKind& K : Kinds) {
    TSsh2Packet Out;
    Arm(Out, K.Pr, true);
    TBytes Wire;
    for (const TBytes& P : Payloads) {
      TBytes W = EncodeOne(Out, P);
      Wire.insert(Wire.end(), W.begin(), W.end());
    }
    // Our packets for all five payloads go to the reference as one run of wire bytes.
    Jobs += "open " + K.Kind + " " + K.Key + " " + K.IV + " " + Hex(Wire) + "\n";
  }
  testtools::TCommandResult R = testtools::RunPython(kAeadReference, Jobs);
  // The reference checks each tag, the minimum padding and the 8-octet alignment, and exits with a
  // nonzero status if any packet fails.
  ASSERT_EQ(R.Status, 0) << "the reference refused our packets";
  std::vector<std::string> Lines = testtools::SplitLines(R.Out);
  ASSERT_EQ(Lines.size(), Kinds.size());
  // Each kind must give back the payload list in order, as the same comma-separated hex.
  for (size_t K = 0; K < Lines.size(); ++K) EXPECT_EQ(Lines[K], Want) << Kinds[K].Pr.Name;
}

}  // namespace
