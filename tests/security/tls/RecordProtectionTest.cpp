// Record protection checked both ways against Python's cryptography package:
// records we protect are opened by the oracle, records the oracle protects
// are opened by us, for AES-GCM and ChaCha20-Poly1305 in TLS 1.2 and 1.3 and
// AES-CBC with HMAC in TLS 1.2. Tampered records give bad_record_mac.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string.h>  // explicit_bzero

#include "common/FreedMemoryWatch.h"
#include "common/TestTools.h"
#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "security/tls/ScRecordProtection.h"
#include "security/tls/ScServerHandshakeLayer.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;
using testtools::HexOrDash;

const char* kOracle = R"PY(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
h = lambda s: b"" if s == "-" else bytes.fromhex(s)
x = lambda b: b.hex() if b else "-"
def xor_seq(iv, seq):
    return iv[:4] + bytes(a ^ b for a, b in zip(iv[4:], seq.to_bytes(8, "big")))
def aead(kind, key):
    return ChaCha20Poly1305(key) if kind.startswith("chacha") else AESGCM(key)
def open_record(kind, key, iv, mackey, seq, rec):
    t, body = rec[0], rec[5:]
    if kind in ("gcm12",):
        nonce, ct = iv + body[:8], body[8:]
        aad = seq.to_bytes(8, "big") + bytes([t, 3, 3]) + (len(ct) - 16).to_bytes(2, "big")
        return t, aead(kind, key).decrypt(nonce, ct, aad)
    if kind == "chacha12":
        aad = seq.to_bytes(8, "big") + bytes([t, 3, 3]) + (len(body) - 16).to_bytes(2, "big")
        return t, aead(kind, key).decrypt(xor_seq(iv, seq), body, aad)
    if kind in ("gcm13", "chacha13"):
        inner = aead(kind, key).decrypt(xor_seq(iv, seq), body, rec[:5]).rstrip(b"\0")
        return inner[-1], inner[:-1]
    d = Cipher(algorithms.AES(key), modes.CBC(body[:16])).decryptor()
    p = d.update(body[16:]) + d.finalize()
    pad = p[-1]
    mac_len = len(mackey)
    pt, mac = p[:-pad - 1 - mac_len], p[-pad - 1 - mac_len:-pad - 1]
    hm = hashlib.sha1 if mac_len == 20 else hashlib.sha256
    want = hmac.new(mackey, seq.to_bytes(8, "big") + bytes([t, 3, 3]) + len(pt).to_bytes(2, "big") + pt, hm).digest()
    assert mac == want and p[-pad - 1:] == bytes([pad]) * (pad + 1)
    return t, pt
def seal_record(kind, key, iv, mackey, seq, t, pt):
    if kind == "gcm12":
        explicit = (0x0102030405060700 + seq).to_bytes(8, "big")
        aad = seq.to_bytes(8, "big") + bytes([t, 3, 3]) + len(pt).to_bytes(2, "big")
        body = explicit + aead(kind, key).encrypt(iv + explicit, pt, aad)
    elif kind == "chacha12":
        aad = seq.to_bytes(8, "big") + bytes([t, 3, 3]) + len(pt).to_bytes(2, "big")
        body = aead(kind, key).encrypt(xor_seq(iv, seq), pt, aad)
    elif kind in ("gcm13", "chacha13"):
        # Some zero padding after the type, as far as 2^14 + 1 bytes allow.
        inner = pt + bytes([t]) + bytes(min(seq, 2**14 - len(pt)))
        head = bytes([23, 3, 3]) + (len(inner) + 16).to_bytes(2, "big")
        return head + aead(kind, key).encrypt(xor_seq(iv, seq), inner, head)
    else:
        hm = hashlib.sha1 if len(mackey) == 20 else hashlib.sha256
        mac = hmac.new(mackey, seq.to_bytes(8, "big") + bytes([t, 3, 3]) + len(pt).to_bytes(2, "big") + pt, hm).digest()
        pad = 15 - (len(pt) + len(mac)) % 16 + 16  # not the smallest: any valid padding is taken
        cbc_iv = bytes(range(16))
        e = Cipher(algorithms.AES(key), modes.CBC(cbc_iv)).encryptor()
        body = cbc_iv + e.update(pt + mac + bytes([pad]) * (pad + 1)) + e.finalize()
    return bytes([t, 3, 3]) + len(body).to_bytes(2, "big") + body
for line in open(sys.argv[1]):
    kind, key, iv, mackey, seq, t, pt, rec = line.split()
    key, iv, mackey, seq, t, pt, rec = h(key), h(iv), h(mackey), int(seq), int(t), h(pt), h(rec)
    ot, opt = open_record(kind, key, iv, mackey, seq, rec)
    print(ot, x(opt), x(seal_record(kind, key, iv, mackey, seq, t, pt)))
)PY";

struct TSuite {
  const char* Kind;
  bool ChaCha;
  TScSSLProtocol Protocol;
  int KeySize;
  int IVSize;
  int MacSize;  // 0 for AEAD
};

const TSuite Suites[] = {
    {"gcm12", false, spTls12, 16, 4, 0},   {"gcm12", false, spTls12, 32, 4, 0},
    {"chacha12", true, spTls12, 32, 12, 0}, {"gcm13", false, spTls13, 16, 12, 0},
    {"gcm13", false, spTls13, 32, 12, 0},  {"chacha13", true, spTls13, 32, 12, 0},
    {"cbc12", false, spTls12, 16, 16, 20}, {"cbc12", false, spTls12, 32, 16, 32},
};

TRecordProtection MakeState(const TSuite& S, const TBytes& Key, const TBytes& IV,
                            const TBytes& MacKey) {
  TRecordProtection P(S.Protocol);
  Ref<TSymmetricAlgorithm> Cipher = S.ChaCha ? CipherClassOf<TCipher_Chacha20Poly1305>().Create()
                                             : CipherClassOf<TCipher_Rijndael>().Create();
  if (!S.ChaCha) Cipher->SetMode(S.MacSize ? cmCBC : cmGCM);
  Cipher->SetKey(Key);
  Ref<THMAC> Mac;
  if (S.MacSize == 20) Mac = MakeRef<THMAC>(HashClassOf<THash_SHA1>(), MacKey);
  if (S.MacSize == 32) Mac = MakeRef<THMAC>(HashClassOf<THash_SHA2_256>(), MacKey);
  P.SetCipher(Cipher, IV, Mac);
  return P;
}

TBytes Pattern(size_t N, int Salt) {
  TBytes B(N);
  for (size_t I = 0; I < N; ++I) B[I] = uint8_t(I * 7 + Salt);
  return B;
}

TEST(RecordProtection, BothWaysAgainstPython) {
  const int Lengths[] = {0, 1, 100, 16384};
  const TScContentType Types[] = {ctApplicationData, ctHandshake, ctAlert, ctApplicationData};
  std::ostringstream In;
  std::vector<std::vector<TBytes>> Sent(std::size(Suites));
  for (size_t SI = 0; SI < std::size(Suites); ++SI) {
    const TSuite& S = Suites[SI];
    const TBytes Key = Pattern(size_t(S.KeySize), int(SI));
    const TBytes IV = Pattern(size_t(S.IVSize), 50 + int(SI));
    const TBytes MacKey = Pattern(size_t(S.MacSize), 90 + int(SI));
    TRecordProtection Writer = MakeState(S, Key, IV, MacKey);
    // The oracle needs the whole 12-byte nonce base for sequence forms and
    // the 4-byte salt for TLS 1.2 AES-GCM.
    for (int R = 0; R < 4; ++R) {
      const TBytes Plain = Pattern(size_t(Lengths[R]), R);
      TBytes Record;
      Writer.Encode(Types[R], Plain.data(), int32_t(Plain.size()), Record);
      Sent[SI].push_back(Record);
      In << S.Kind << ' ' << HexOf(Key) << ' ' << HexOf(IV) << ' ' << HexOrDash(MacKey) << ' '
         << R << ' ' << int(TScLayersHelper::ContentTypeCode(Types[R])) << ' '
         << HexOrDash(Plain) << ' ' << HexOf(Record) << '\n';
    }
  }
  const testtools::TCommandResult Oracle = testtools::RunPython(kOracle, In.str());
  if (Oracle.Status != 0) GTEST_SKIP() << "python3-cryptography is not available";
  std::istringstream Lines(Oracle.Out);
  for (size_t SI = 0; SI < std::size(Suites); ++SI) {
    const TSuite& S = Suites[SI];
    TRecordProtection Reader = MakeState(S, Pattern(size_t(S.KeySize), int(SI)),
                                         Pattern(size_t(S.IVSize), 50 + int(SI)),
                                         Pattern(size_t(S.MacSize), 90 + int(SI)));
    for (int R = 0; R < 4; ++R) {
      int OracleType;
      std::string OraclePlain, OracleRecord;
      ASSERT_TRUE(Lines >> OracleType >> OraclePlain >> OracleRecord);
      const std::string Where = std::string(S.Kind) + " key " + std::to_string(S.KeySize) +
                                " record " + std::to_string(R);
      const TBytes Plain = Pattern(size_t(Lengths[R]), R);
      EXPECT_EQ(OracleType, TScLayersHelper::ContentTypeCode(Types[R])) << Where;
      EXPECT_EQ(OraclePlain, HexOrDash(Plain)) << Where << ": the oracle read our record";
      const TBytes Record = BytesOfHex(OracleRecord);
      TBytes Opened;
      EXPECT_EQ(Reader.Decode(Record.data(), int32_t(Record.size()), Opened), Types[R]) << Where;
      EXPECT_EQ(Opened, Plain) << Where << ": we read the oracle's record";
    }
  }
}

TEST(RecordProtection, RecordSizesAndNonces) {
  // TLS 1.3: 100 bytes -> 100 + inner type + tag, outer type 23.
  TRecordProtection T13 = MakeState(Suites[3], TBytes(16, 1), TBytes(12, 2), {});
  TBytes Out;
  const TBytes Hundred(100, 9);
  T13.Encode(ctHandshake, Hundred.data(), 100, Out);
  EXPECT_EQ(HexOf(TBytes(Out.begin(), Out.begin() + 5)), "1703030075");
  // TLS 1.2 AES-GCM: explicit nonces of consecutive records differ by one.
  TRecordProtection G12 = MakeState(Suites[0], TBytes(16, 1), TBytes(4, 2), {});
  TBytes A, B;
  G12.Encode(ctApplicationData, Hundred.data(), 100, A);
  G12.Encode(ctApplicationData, Hundred.data(), 100, B);
  uint64_t NA = 0, NB = 0;
  for (int I = 0; I < 8; ++I) {
    NA = (NA << 8) | A[size_t(5 + I)];
    NB = (NB << 8) | B[size_t(5 + I)];
  }
  EXPECT_EQ(NB, NA + 1);
  // TLS 1.2 AES-128-CBC, SHA-1 MAC, 5 bytes: pad 6, 32 bytes + 16 IV.
  TRecordProtection C12 = MakeState(Suites[6], TBytes(16, 1), TBytes(16, 2), TBytes(20, 3));
  TBytes C;
  C12.Encode(ctApplicationData, Hundred.data(), 5, C);
  EXPECT_EQ(C.size(), 5u + 48u);
}

// Every kind of damage to a protected record is refused with bad_record_mac,
// never with the cipher's own error.
TEST(RecordProtection, TamperedRecordsGiveBadRecordMac) {
  for (size_t SI = 0; SI < std::size(Suites); ++SI) {
    const TSuite& S = Suites[SI];
    const TBytes Key(size_t(S.KeySize), 4), IV(size_t(S.IVSize), 5), MacKey(size_t(S.MacSize), 6);
    TRecordProtection Writer = MakeState(S, Key, IV, MacKey);
    TBytes Record;
    const TBytes Plain(64, 0x41);
    Writer.Encode(ctApplicationData, Plain.data(), 64, Record);
    struct {
      const char* What;
      size_t Offset;  // from the end when Truncate is false
      bool Truncate;
    } Damages[] = {{"last byte", 1, false},  {"first payload byte", 0, false},
                   {"tag or MAC middle", 20, false}, {"cut to 5+15", 15, true},
                   {"cut to the header", 0, true}};
    for (const auto& D : Damages) {
      TBytes Bad = Record;
      if (D.Truncate) {
        Bad.resize(5 + D.Offset);
      } else {
        const size_t At = D.Offset == 0 ? 5 + (S.Protocol == spTls12 && !S.ChaCha && !S.MacSize ? 8 : 0)
                                        : Bad.size() - D.Offset;
        Bad[At] ^= 0x01;
      }
      Bad[3] = uint8_t((Bad.size() - 5) >> 8);
      Bad[4] = uint8_t(Bad.size() - 5);
      TRecordProtection Reader = MakeState(S, Key, IV, MacKey);
      try {
        TBytes Out;
        Reader.Decode(Bad.data(), int32_t(Bad.size()), Out);
        ADD_FAILURE() << S.Kind << " accepted damage: " << D.What;
      } catch (const EScAlertError& E) {
        EXPECT_EQ(E.Description(), adBadRecordMac) << S.Kind << " " << D.What;
      } catch (const std::exception& E) {
        ADD_FAILURE() << S.Kind << " " << D.What << ": " << E.what();
      }
    }
  }
}

// A writer and a reader kept over many records, the reader handing every
// record to the same output buffer: records that grow and shrink open to
// exactly their own bytes, a damaged record leaves the buffer as the last
// good record left it, and the genuine record under that sequence number
// still opens afterwards, for every AEAD suite.
TEST(RecordProtection, ReusedStatesOpenRecordsOfEveryLengthInTurn) {
  const int Lengths[] = {100, 1, 0, 300, 16, 17, 16384, 5};
  for (const TSuite& S : Suites) {
    if (S.MacSize) continue;
    const TBytes Key(size_t(S.KeySize), 0x21), IV(size_t(S.IVSize), 0x22);
    TRecordProtection Writer = MakeState(S, Key, IV, {});
    TRecordProtection Reader = MakeState(S, Key, IV, {});
    TBytes Opened, Last;
    for (size_t R = 0; R < std::size(Lengths); ++R) {
      const std::string Where = std::string(S.Kind) + " key " + std::to_string(S.KeySize) +
                                " record " + std::to_string(R);
      const TBytes Plain = Pattern(size_t(Lengths[R]), int(R));
      TBytes Record;
      Writer.Encode(ctApplicationData, Plain.data(), int32_t(Plain.size()), Record);
      if (R % 3 == 2) {
        TBytes Bad = Record;
        Bad[Bad.size() - 1 - R] ^= 0x80;
        EXPECT_THROW(Reader.Decode(Bad.data(), int32_t(Bad.size()), Opened), EScAlertError) << Where;
        EXPECT_EQ(Opened, Last) << Where << ": a failed record changed the output";
      }
      EXPECT_EQ(Reader.Decode(Record.data(), int32_t(Record.size()), Opened), ctApplicationData) << Where;
      EXPECT_EQ(Opened, Plain) << Where;
      Last = Opened;
    }
  }
}

TEST(RecordProtection, Tls13InnerTypeRules) {
  const TSuite& S = Suites[3];
  const TBytes Key(16, 7), IV(12, 8);
  auto Seal = [&](const TBytes& Inner) {
    // Build a record whose inner plaintext is exactly Inner.
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Rijndael>().Create();
    C->SetMode(cmGCM);
    C->SetKey(Key);
    C->SetIV(IV);  // sequence 0
    const int32_t Length = int32_t(Inner.size()) + 16;
    TBytes Head{23, 3, 3, uint8_t(Length >> 8), uint8_t(Length)};
    C->SetAuthData(Head);
    TBytes Body = Inner, Tag;
    // An empty inner plaintext still goes through the cipher, for its tag.
    uint8_t Empty = 0;
    uint8_t* P = Body.empty() ? &Empty : Body.data();
    C->EncryptBuffer(P, P, int32_t(Body.size()));
    C->GetTag(Tag);
    Head.insert(Head.end(), Body.begin(), Body.end());
    Head.insert(Head.end(), Tag.begin(), Tag.begin() + 16);
    return Head;
  };
  // A record that authenticates but holds no type byte, or the type
  // change_cipher_spec, is no damage but a message out of place:
  // unexpected_message.
  struct {
    const char* Inner;
    bool Accepted;
    TScContentType Type;
  } Cases[] = {{"4142431600000000", true, ctHandshake},
               {"17", true, ctApplicationData},
               {"00000000", false, ctUnknown},
               {"", false, ctUnknown},
               {"410014", false, ctUnknown},  // change_cipher_spec inside protection
               {"0114", false, ctUnknown}};
  for (const auto& C : Cases) {
    TRecordProtection Reader = MakeState(S, Key, IV, {});
    const TBytes Record = Seal(BytesOfHex(C.Inner));
    TBytes Out;
    try {
      EXPECT_EQ(Reader.Decode(Record.data(), int32_t(Record.size()), Out), C.Type) << C.Inner;
      EXPECT_TRUE(C.Accepted) << C.Inner;
    } catch (const EScAlertError& E) {
      EXPECT_FALSE(C.Accepted) << C.Inner;
      EXPECT_EQ(E.Description(), adUnexpectedMessage) << C.Inner;
      EXPECT_EQ(E.ErrorCode, seUnexpectedPacketType) << C.Inner;
    }
  }
  // The inner plaintext holds at most 2^14 + 1 bytes, padding included: a
  // full fragment may not carry zeros after its type byte.
  struct {
    size_t Content, Padding;
    bool Accepted;
  } Sizes[] = {{16384, 0, true}, {16000, 384, true}, {16384, 1, false}, {100, 16285, false}};
  for (const auto& C : Sizes) {
    TBytes Inner(C.Content, 0x41);
    Inner.push_back(23);
    Inner.insert(Inner.end(), C.Padding, 0);
    TRecordProtection Reader = MakeState(S, Key, IV, {});
    const TBytes Record = Seal(Inner);
    TBytes Out;
    try {
      Reader.Decode(Record.data(), int32_t(Record.size()), Out);
      EXPECT_TRUE(C.Accepted) << C.Content << "+" << C.Padding;
      EXPECT_EQ(Out.size(), C.Content);
    } catch (const EScAlertError& E) {
      EXPECT_FALSE(C.Accepted) << C.Content << "+" << C.Padding;
      EXPECT_EQ(E.Description(), adRecordOverflow);
    }
  }
}

TEST(RecordProtection, AeadIVLengthIsChecked) {
  for (size_t N : {3u, 13u}) {
    TRecordProtection P(spTls12);
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Rijndael>().Create();
    C->SetMode(cmGCM);
    C->SetKey(TBytes(16, 1));
    try {
      P.SetCipher(C, TBytes(N, 0), nullptr);
      ADD_FAILURE() << N;
    } catch (const EScAlertError& E) {
      EXPECT_EQ(E.Description(), adDecodeError);
    }
  }
}

}  // namespace

namespace {

using namespace ax;

TEST(RecordProtectionLimits, DataIsCutIntoFragments) {
  TRecordProtection Clear(spTls12);
  TBytes Out;
  const TBytes Data(40000, 1);
  Clear.EncodeData(ctApplicationData, Data.data(), 40000, Out);
  std::vector<int> Lengths;
  for (size_t At = 0; At < Out.size();) {
    const int L = (Out[At + 3] << 8) | Out[At + 4];
    Lengths.push_back(L);
    At += 5 + size_t(L);
  }
  EXPECT_EQ(Lengths, (std::vector<int>{16384, 16384, 7232}));
  TBytes Empty;
  Clear.EncodeData(ctApplicationData, nullptr, 0, Empty);
  EXPECT_EQ(Empty, (TBytes{23, 3, 3, 0, 0})) << "one empty record";
}

TEST(RecordProtectionLimits, HeaderChecks) {
  auto Header = [](int Length) {
    return TBytes{22, 3, 3, uint8_t(Length >> 8), uint8_t(Length)};
  };
  TRecordProtection Clear(spTls12);
  EXPECT_EQ(Clear.CheckRecordHeader(nullptr, 0), 0);
  EXPECT_EQ(Clear.CheckRecordHeader(Header(10).data(), 3), 2);
  EXPECT_EQ(Clear.CheckRecordHeader(Header(10).data(), 5), 10);
  EXPECT_EQ(Clear.CheckRecordHeader(Header(10).data(), 20), 0);
  EXPECT_EQ(Clear.CheckRecordHeader(Header(16384).data(), 5), 16384);
  // Plaintext records hold at most 2^14 bytes; protected ones may grow by
  // 2,048 before TLS 1.3 and by 256 in it.
  struct {
    TScSSLProtocol Protocol;
    bool Keys;
    int Limit;
  } Cases[] = {{spTls12, false, 0}, {spTls13, false, 0}, {spTls12, true, 2048}, {spTls13, true, 256}};
  for (const auto& C : Cases) {
    TRecordProtection P(C.Protocol);
    if (C.Keys) {
      Ref<TSymmetricAlgorithm> Aes = CipherClassOf<TCipher_Rijndael>().Create();
      Aes->SetMode(cmGCM);
      Aes->SetKey(TBytes(16, 1));
      P.SetCipher(Aes, TBytes(12, 0), nullptr);
    }
    EXPECT_NO_THROW(P.CheckRecordHeader(Header(16384 + C.Limit).data(), 5));
    try {
      P.CheckRecordHeader(Header(16384 + C.Limit + 1).data(), 5);
      ADD_FAILURE() << C.Limit;
    } catch (const EScAlertError& E) {
      EXPECT_EQ(E.Description(), adRecordOverflow);
    }
  }
}

}  // namespace

namespace {

using namespace ax;

// TLS 1.0 CBC chains its records from the key block's IV: the first record
// decrypts under that IV with a fresh cipher, and a reader keeps up over
// several records.
TEST(RecordProtectionLimits, Tls10CbcChainsFromTheKeyBlockIV) {
  const TBytes Key(16, 0x21), IV(16, 0x22), MacKey(20, 0x23);
  auto Make = [&] {
    TRecordProtection P(spTls1);
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Rijndael>().Create();
    C->SetMode(cmCBC);
    C->SetKey(Key);
    P.SetCipher(C, IV, MakeRef<THMAC>(HashClassOf<THash_SHA1>(), MacKey));
    return P;
  };
  TRecordProtection Writer = Make(), Reader = Make();
  TBytes First;
  const TBytes Plain(50, 0x61);
  Writer.Encode(ctApplicationData, Plain.data(), 50, First);
  EXPECT_EQ(First.size(), 5u + 80u) << "50 + 20 MAC + 10 padding, no explicit IV";
  Ref<TSymmetricAlgorithm> Check = CipherClassOf<TCipher_Rijndael>().Create();
  Check->SetMode(cmCBC);
  Check->SetKey(Key);
  Check->SetIV(IV);
  TBytes Body(First.begin() + 5, First.end());
  Check->DecryptBuffer(Body.data(), Body.data(), int32_t(Body.size()));
  EXPECT_EQ(TBytes(Body.begin(), Body.begin() + 50), Plain);
  for (int R = 0; R < 3; ++R) {
    TBytes Record;
    if (R == 0)
      Record = First;
    else
      Writer.Encode(ctApplicationData, Plain.data(), 50, Record);
    TBytes Opened;
    Reader.Decode(Record.data(), int32_t(Record.size()), Opened);
    EXPECT_EQ(Opened, Plain) << R;
  }
}

}  // namespace

namespace {

using namespace ax;

// In TLS 1.3 the compatibility ChangeCipherSpec travels in the clear though
// keys are installed, and takes no sequence number.
TEST(RecordProtectionLimits, Tls13ClearChangeCipherSpec) {
  TRecordProtection P(spTls13);
  Ref<TSymmetricAlgorithm> Aes = CipherClassOf<TCipher_Rijndael>().Create();
  Aes->SetMode(cmGCM);
  Aes->SetKey(TBytes(16, 1));
  P.SetCipher(Aes, TBytes(12, 0), nullptr);
  const TBytes Ccs{20, 3, 3, 0, 1, 1};
  TBytes Plain;
  EXPECT_EQ(P.Decode(Ccs.data(), int32_t(Ccs.size()), Plain), ctChangeCipherSpec);
  EXPECT_EQ(Plain, TBytes{1});
  EXPECT_EQ(P.SequenceNumber(), 0u);
}

}  // namespace

namespace {

using namespace ax;

void PutBE64(uint8_t* P, uint64_t V) {
  for (int I = 7; I >= 0; --I, V >>= 8) P[I] = uint8_t(V);
}

// An authentic record at sequence 0 of any plaintext length, sealed apart
// from the state under test so that it may exceed what a writer would send.
TBytes SealAnyLength(const TSuite& S, const TBytes& Key, const TBytes& IV, const TBytes& MacKey,
                     uint8_t Type, const TBytes& Plain) {
  const uint16_t N = uint16_t(Plain.size());
  TBytes Record{Type, 3, 3, 0, 0};
  if (std::string(S.Kind) == "clear") {
    Record.insert(Record.end(), Plain.begin(), Plain.end());
  } else if (S.MacSize) {
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Rijndael>().Create();
    C->SetMode(cmCBC);
    C->SetKey(Key);
    const TBytes ExplicitIV(16, 0x3c);
    C->SetIV(ExplicitIV);
    TBytes Head(13);
    PutBE64(Head.data(), 0);
    Head[8] = Type;
    Head[9] = 3;
    Head[10] = 3;
    Head[11] = uint8_t(N >> 8);
    Head[12] = uint8_t(N);
    THMAC Mac(HashClassOf<THash_SHA1>(), MacKey);
    Mac.Initialize();
    Mac.HashData(Head, 0, 13);
    Mac.HashData(Plain, 0, int32_t(Plain.size()));
    TBytes Body = Plain;
    const TBytes Tag = Mac.FinishHash();
    Body.insert(Body.end(), Tag.begin(), Tag.end());
    const size_t Pad = (16 - (Body.size() + 1) % 16) % 16;
    Body.insert(Body.end(), Pad + 1, uint8_t(Pad));
    C->EncryptBuffer(Body.data(), Body.data(), int32_t(Body.size()));
    Record.insert(Record.end(), ExplicitIV.begin(), ExplicitIV.end());
    Record.insert(Record.end(), Body.begin(), Body.end());
  } else {
    Ref<TSymmetricAlgorithm> C = S.ChaCha ? CipherClassOf<TCipher_Chacha20Poly1305>().Create()
                                          : CipherClassOf<TCipher_Rijndael>().Create();
    C->SetMode(S.ChaCha ? cmCTR : cmGCM);
    C->SetKey(Key);
    TBytes Nonce = IV;
    Nonce.resize(12, 0x77);  // AES-GCM: the explicit part, sent in the record
    uint8_t Aad[13];
    PutBE64(Aad, 0);
    Aad[8] = Type;
    Aad[9] = 3;
    Aad[10] = 3;
    Aad[11] = uint8_t(N >> 8);
    Aad[12] = uint8_t(N);
    C->SetIVRange(Nonce.data(), 0, 12);
    C->SetAuthDataRange(Aad, 0, 13);
    TBytes Body = Plain, Tag;
    if (S.ChaCha) {
      C->IncrementCounter();
      C->EncryptBuffer(Body.data(), Body.data(), int32_t(Body.size()));
      C->ComputeTag(Tag, Body.data(), 0, int32_t(Body.size()));
    } else {
      Record.insert(Record.end(), Nonce.begin() + 4, Nonce.end());
      C->EncryptBuffer(Body.data(), Body.data(), int32_t(Body.size()));
      C->GetTag(Tag);
    }
    Record.insert(Record.end(), Body.begin(), Body.end());
    Record.insert(Record.end(), Tag.begin(), Tag.begin() + 16);
  }
  const size_t Length = Record.size() - 5;
  Record[3] = uint8_t(Length >> 8);
  Record[4] = uint8_t(Length);
  return Record;
}

const TSuite ClearTls12{"clear", false, spTls12, 0, 0, 0};

// A record that authenticates but carries more than 2^14 plaintext bytes is
// refused with record_overflow, and the caller's output keeps what it held;
// a full 2^14 still opens. Every kind and the clear state.
TEST(RecordProtectionFailures, OversizedPlaintextLeavesTheOutputAsItWas) {
  const TSuite* Kinds[] = {&Suites[0], &Suites[2], &Suites[6], &ClearTls12};
  for (const TSuite* S : Kinds) {
    const TBytes Key(size_t(S->KeySize), 0x31), IV(size_t(S->IVSize), 0x32),
        MacKey(size_t(S->MacSize), 0x33);
    for (size_t N : {16384u, 16385u, 17000u}) {
      const std::string Where = std::string(S->Kind) + " " + std::to_string(N);
      const TBytes Plain = Pattern(N, 3);
      const TBytes Record = SealAnyLength(*S, Key, IV, MacKey, 23, Plain);
      TRecordProtection Reader(S->Protocol);
      if (S->KeySize) Reader = MakeState(*S, Key, IV, MacKey);
      const TBytes Before{'k', 'e', 'p', 't'};
      TBytes Out = Before;
      const uint8_t* Storage = Out.data();
      try {
        EXPECT_EQ(Reader.Decode(Record.data(), int32_t(Record.size()), Out), ctApplicationData) << Where;
        EXPECT_EQ(N, 16384u) << Where << " was accepted";
        EXPECT_EQ(Out, Plain) << Where;
        EXPECT_EQ(Reader.SequenceNumber(), S->KeySize ? 1u : 0u) << Where;
      } catch (const EScAlertError& E) {
        EXPECT_GT(N, 16384u) << Where;
        EXPECT_EQ(E.Description(), adRecordOverflow) << Where;
        EXPECT_EQ(Out, Before) << Where << ": a refused record changed the output";
        EXPECT_EQ(Out.data(), Storage) << Where << ": a refused record exchanged the output's buffer";
        EXPECT_EQ(Reader.SequenceNumber(), 0u) << Where;
      }
    }
  }
}

// A failed installation leaves the state as it was: unprotected stays
// unprotected, and installed keys keep protecting records a reader under
// those keys opens, sequence number included.
TEST(RecordProtectionFailures, FailedSetCipherKeepsTheOldState) {
  auto Aes = [](TCipherMode Mode) {
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Rijndael>().Create();
    C->SetMode(Mode);
    C->SetKey(TBytes(16, 0x41));
    return C;
  };
  auto ChaCha = [] {
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Chacha20Poly1305>().Create();
    C->SetKey(TBytes(32, 0x42));
    return C;
  };
  struct {
    const char* What;
    std::function<Ref<TSymmetricAlgorithm>()> Cipher;
    size_t IVSize;
    bool WithMac;
  } Bad[] = {{"GCM IV of 13", [&] { return Aes(cmGCM); }, 13, false},
             {"GCM IV of 3", [&] { return Aes(cmGCM); }, 3, false},
             {"ChaCha20 IV of 2", ChaCha, 2, false},
             {"CBC without a MAC", [&] { return Aes(cmCBC); }, 16, false},
             {"a stream mode", [&] { return Aes(cmECB); }, 16, true},
             {"no cipher", [] { return Ref<TSymmetricAlgorithm>(); }, 12, false}};
  // Before each bad installation: no keys, or keys of each kind with one
  // record already sent.
  const int Olds[] = {-1, 0, 2, 3, 5, 6};
  for (int Old : Olds) {
    for (const auto& B : Bad) {
      const TSuite& S = Old < 0 ? ClearTls12 : Suites[size_t(Old)];
      const std::string Where = std::string(S.Kind) + ", then " + B.What;
      const TBytes Key(size_t(S.KeySize), 0x51), IV(size_t(S.IVSize), 0x52), MacKey(size_t(S.MacSize), 0x53);
      TRecordProtection Writer(S.Protocol), Reader(S.Protocol);
      if (Old >= 0) {
        Writer = MakeState(S, Key, IV, MacKey);
        Reader = MakeState(S, Key, IV, MacKey);
      }
      const TBytes Plain = Pattern(40, Old + 2);
      TBytes First, Opened;
      Writer.Encode(ctApplicationData, Plain.data(), 40, First);
      Reader.Decode(First.data(), int32_t(First.size()), Opened);
      const TBytes Mac(20, 0x54);
      EXPECT_ANY_THROW(Writer.SetCipher(B.Cipher(), TBytes(B.IVSize, 0x55),
                                        B.WithMac ? MakeRef<THMAC>(HashClassOf<THash_SHA1>(), Mac)
                                                  : Ref<THMAC>()))
          << Where;
      EXPECT_EQ(Writer.Protected(), Old >= 0) << Where;
      EXPECT_EQ(Writer.SequenceNumber(), Old >= 0 ? 1u : 0u) << Where;
      TBytes Second;
      ASSERT_NO_THROW(Writer.Encode(ctApplicationData, Plain.data(), 40, Second)) << Where;
      ASSERT_NO_THROW(Reader.Decode(Second.data(), int32_t(Second.size()), Opened)) << Where;
      EXPECT_EQ(Opened, Plain) << Where;
    }
  }
}

// Data that lies in the output itself, which grows while the record is
// built: the record holds the bytes Data held when Encode was called.
TEST(RecordProtectionFailures, DataInsideTheOutputIsReadAsItWas) {
  const TSuite* Kinds[] = {&Suites[0], &Suites[2], &Suites[3], &Suites[5], &Suites[6], &ClearTls12};
  for (const TSuite* S : Kinds) {
    const TBytes Key(size_t(S->KeySize), 0x61), IV(size_t(S->IVSize), 0x62), MacKey(size_t(S->MacSize), 0x63);
    for (size_t N : {100u, 40000u}) {
      const std::string Where = std::string(S->Kind) + " " + std::to_string(N);
      TRecordProtection Writer(S->Protocol), Reader(S->Protocol);
      if (S->KeySize) {
        Writer = MakeState(*S, Key, IV, MacKey);
        Reader = MakeState(*S, Key, IV, MacKey);
      }
      const TBytes Plain = Pattern(N, 9);
      TBytes Buffer = Plain;
      Buffer.shrink_to_fit();  // the first byte appended moves the storage
      if (N <= 16384)
        Writer.Encode(ctApplicationData, Buffer.data(), int32_t(N), Buffer);
      else
        Writer.EncodeData(ctApplicationData, Buffer.data(), int32_t(N), Buffer);
      ASSERT_GT(Buffer.size(), N) << Where;
      EXPECT_EQ(TBytes(Buffer.begin(), Buffer.begin() + long(N)), Plain) << Where;
      TBytes Opened, All;
      for (size_t At = N; At < Buffer.size();) {
        ASSERT_GE(Buffer.size() - At, 5u) << Where;
        const size_t Length = size_t(Buffer[At + 3] << 8 | Buffer[At + 4]);
        ASSERT_LE(At + 5 + Length, Buffer.size()) << Where;
        Reader.Decode(Buffer.data() + At, int32_t(5 + Length), Opened);
        All.insert(All.end(), Opened.begin(), Opened.end());
        At += 5 + Length;
      }
      EXPECT_EQ(All, Plain) << Where;
    }
  }
}

}  // namespace

namespace {

using namespace ax;
using testtools::TFreedMemoryWatch;

// A plaintext with a secret inside: 32 bytes no other buffer of the test's
// records holds, between bytes of a pattern.
TBytes WithSecret(const TBytes& Secret, size_t N) {
  if (N / 2 + Secret.size() > N) throw std::invalid_argument("no room for the secret");
  TBytes Plain = Pattern(N, 0x5a);
  std::copy(Secret.begin(), Secret.end(), Plain.begin() + long(N / 2));
  return Plain;
}

// Whatever held plaintext (the fragment being protected, a record being
// opened, the caller's output an earlier record was opened into, a record
// refused after decryption) is zero before its memory goes back to the heap,
// including when the state itself ends.
TEST(RecordProtectionWipe, PlaintextIsZeroBeforeItsMemoryIsFreed) {
  const TBytes Secret = BytesOfHex("8f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
  const size_t Kinds[] = {0, 2, 3, 5, 6, 7};
  for (size_t K : Kinds) {
    const TSuite& S = Suites[K];
    const std::string Where = std::string(S.Kind) + " key " + std::to_string(S.KeySize);
    const TBytes Key(size_t(S.KeySize), 0x71), IV(size_t(S.IVSize), 0x72), MacKey(size_t(S.MacSize), 0x73);
    auto Writer = std::make_unique<TRecordProtection>(MakeState(S, Key, IV, MacKey));
    // Longer than 255 bytes past a CBC record's MAC and padding, so that
    // the MAC check hashes part of the fragment the usual way.
    const TBytes Secret300 = WithSecret(Secret, 300);
    const TBytes Plains[] = {Secret300, Pattern(2000, 1), Pattern(5000, 2), Secret300, Pattern(10, 3)};
    std::vector<TBytes> Records;
    {
      TFreedMemoryWatch Watch(Secret);
      for (const TBytes& Plain : Plains) {
        TBytes Record;  // grows while the record is built
        Writer->Encode(ctApplicationData, Plain.data(), int32_t(Plain.size()), Record);
        Records.push_back(std::move(Record));
      }
      EXPECT_EQ(Watch.SecretsFreed(), 0) << Where << ": a fragment being protected";
    }
    {
      // Data sent from inside the output array, which grows for the record:
      // the array given up held the data.
      TRecordProtection Aliased = MakeState(S, Key, IV, MacKey);
      TBytes Both = Secret300;
      TFreedMemoryWatch Watch(Secret);
      Aliased.Encode(ctApplicationData, Both.data(), int32_t(Both.size()), Both);
      EXPECT_EQ(Watch.SecretsFreed(), 0) << Where << ": data sent from inside the output";
      TRecordProtection Check = MakeState(S, Key, IV, MacKey);
      TBytes Opened;
      ASSERT_GT(Both.size(), Secret300.size()) << Where;
      Check.Decode(Both.data() + Secret300.size(), int32_t(Both.size() - Secret300.size()), Opened);
      EXPECT_EQ(Opened, Secret300) << Where;
    }
    auto Reader = std::make_unique<TRecordProtection>(MakeState(S, Key, IV, MacKey));
    TBytes Out;
    Reader->Decode(Records[0].data(), int32_t(Records[0].size()), Out);
    ASSERT_EQ(Out, Plains[0]) << Where;
    {
      // Longer records next: the output, and whatever the state kept of it,
      // must grow.
      TFreedMemoryWatch Watch(Secret);
      for (size_t R = 1; R <= 2; ++R) {
        Reader->Decode(Records[R].data(), int32_t(Records[R].size()), Out);
        EXPECT_EQ(Out, Plains[R]) << Where;
      }
      EXPECT_EQ(Watch.SecretsFreed(), 0) << Where << ": an earlier record's plaintext";
    }
    for (size_t R = 3; R <= 4; ++R) {
      Reader->Decode(Records[R].data(), int32_t(Records[R].size()), Out);
      ASSERT_EQ(Out, Plains[R]) << Where;
    }
    {
      TFreedMemoryWatch Watch(Secret);
      Reader.reset();
      Writer.reset();
      EXPECT_EQ(Watch.SecretsFreed(), 0) << Where << ": the states at their end";
    }
    // A record refused after it was decrypted: the last byte of a CBC record
    // spoils its padding, of an AEAD record its tag; the secret's blocks
    // decrypt as sent.
    TBytes Tampered = Records[0];
    Tampered.back() ^= 0x01;
    auto Refuser = std::make_unique<TRecordProtection>(MakeState(S, Key, IV, MacKey));
    TBytes Kept{1, 2, 3};
    {
      TFreedMemoryWatch Watch(Secret);
      EXPECT_THROW(Refuser->Decode(Tampered.data(), int32_t(Tampered.size()), Kept), std::exception) << Where;
      Refuser.reset();
      EXPECT_EQ(Watch.SecretsFreed(), 0) << Where << ": a refused record";
    }
    EXPECT_EQ(Kept, TBytes({1, 2, 3})) << Where;
  }
}

// The caller's output that an earlier record was opened into, exchanged for
// the new record's buffer, keeps no plaintext once the call returns: the
// caller let it go and may not know where it went.
TEST(RecordProtectionWipe, TheCallersEarlierOutputKeepsNoPlaintext) {
  const TBytes Secret = BytesOfHex("0f1e2d3c4b5a69788796a5b4c3d2e1f08112233445566778899aabbccddeeff1");
  const size_t Kinds[] = {0, 2, 3, 5, 6};
  for (size_t K : Kinds) {
    const TSuite& S = Suites[K];
    const TBytes Key(size_t(S.KeySize), 0x74), IV(size_t(S.IVSize), 0x75), MacKey(size_t(S.MacSize), 0x76);
    TRecordProtection Writer = MakeState(S, Key, IV, MacKey), Reader = MakeState(S, Key, IV, MacKey);
    const TBytes Plains[] = {WithSecret(Secret, 300), Pattern(10, 4)};
    TBytes Records[2];
    for (int R = 0; R < 2; ++R)
      Writer.Encode(ctApplicationData, Plains[R].data(), int32_t(Plains[R].size()), Records[R]);
    TBytes Out;
    Reader.Decode(Records[0].data(), int32_t(Records[0].size()), Out);
    ASSERT_EQ(Out, Plains[0]) << S.Kind;
    const uint8_t* Earlier = Out.data();
    const size_t Room = Out.capacity();
    TFreedMemoryWatch Watch(Secret);
    Reader.Decode(Records[1].data(), int32_t(Records[1].size()), Out);
    EXPECT_EQ(Out, Plains[1]) << S.Kind;
    EXPECT_EQ(Watch.SecretsFreed(), 0) << S.Kind;
    // Neither freed nor the output any more: the state holds it.
    if (!Watch.Freed(Earlier) && Out.data() != Earlier) {
      const TBytes Held(Earlier, Earlier + Room);
      EXPECT_EQ(std::search(Held.begin(), Held.end(), Secret.begin(), Secret.end()), Held.end())
          << S.Kind << ": the earlier record's plaintext stays in the state";
    }
  }
}

// Protection that fails on request once the record's fragment is in the
// output: the AEAD tag, or the MAC of a CBC record.
bool ProtectionFails = false;

template <class TBase>
class TFailingCipher : public TBase {
 public:
  using TBase::ComputeTag;
  using TBase::GetTag;
  void GetTag(TBytes& Tag) override {
    if (ProtectionFails) throw EScError(seInternalError);
    TBase::GetTag(Tag);
  }
  void ComputeTag(TBytes& Tag, const uint8_t* Data, int32_t Offset, int32_t Count) override {
    if (ProtectionFails) throw EScError(seInternalError);
    TBase::ComputeTag(Tag, Data, Offset, Count);
  }
};

class TFailingHMAC : public THMAC {
 public:
  using THMAC::THMAC;
  TBytes FinishHash() override {
    if (ProtectionFails) throw EScError(seInternalError);
    return THMAC::FinishHash();
  }
};

// A record whose protection fails part-way leaves the output as it was (no
// partial record, no plaintext) and the state where it was: the next record
// is built and opened as if the failed one had never been asked for.
TEST(RecordProtectionFailures, FailedProtectionLeavesTheOutputAsItWas) {
  const size_t Kinds[] = {0, 2, 3, 5, 6};
  for (size_t K : Kinds) {
    const TSuite& S = Suites[K];
    const TBytes Key(size_t(S.KeySize), 0x81), IV(size_t(S.IVSize), 0x82), MacKey(size_t(S.MacSize), 0x83);
    Ref<TSymmetricAlgorithm> Cipher = S.ChaCha ? Ref<TSymmetricAlgorithm>(MakeRef<TFailingCipher<TCipher_Chacha20Poly1305>>())
                                               : Ref<TSymmetricAlgorithm>(MakeRef<TFailingCipher<TCipher_Rijndael>>());
    if (!S.ChaCha) Cipher->SetMode(S.MacSize ? cmCBC : cmGCM);
    Cipher->SetKey(Key);
    Ref<THMAC> Mac;
    if (S.MacSize) Mac = MakeRef<TFailingHMAC>(HashClassOf<THash_SHA1>(), MacKey);
    TRecordProtection Writer(S.Protocol);
    Writer.SetCipher(Cipher, IV, Mac);
    TRecordProtection Reader = MakeState(S, Key, IV, MacKey);
    const TBytes First = Pattern(50, 1), Lost = Pattern(100, 2), Next = Pattern(70, 3);
    TBytes Out;
    Writer.Encode(ctApplicationData, First.data(), int32_t(First.size()), Out);
    const TBytes Before = Out;
    ProtectionFails = true;
    EXPECT_THROW(Writer.Encode(ctApplicationData, Lost.data(), int32_t(Lost.size()), Out), EScError) << S.Kind;
    ProtectionFails = false;
    EXPECT_EQ(Out, Before) << S.Kind;
    EXPECT_EQ(Writer.SequenceNumber(), 1u) << S.Kind;
    Writer.Encode(ctApplicationData, Next.data(), int32_t(Next.size()), Out);
    TBytes Opened;
    size_t At = 0;
    for (const TBytes* Want : {&First, &Next}) {
      ASSERT_GE(Out.size(), At + 5) << S.Kind;
      const size_t Length = size_t(Out[At + 3] << 8 | Out[At + 4]);
      ASSERT_LE(At + 5 + Length, Out.size()) << S.Kind;
      ASSERT_NO_THROW(Reader.Decode(Out.data() + At, int32_t(5 + Length), Opened)) << S.Kind;
      EXPECT_EQ(Opened, *Want) << S.Kind;
      At += 5 + Length;
    }
    EXPECT_EQ(At, Out.size()) << S.Kind;
  }
}

// The record layer hands each record's plaintext on to the receive buffer
// (or the handshake layer) and keeps none of it: the array it was opened
// into is zero before it goes back to the heap.
TEST(RecordProtectionWipe, RecordLayerLetsNoPlaintextGoUnwiped) {
  const TBytes Secret = BytesOfHex("1f2e3d4c5b6a79889766a5b4c3d2e1f00112233445566778899aabbccddeeff2");
  TScSecurityOptions Options;
  Options.ConnectionEnd = ceServer;
  TRecordLayer Layer(Options, [](TRecordLayer& R, TScSecurityOptions& O) {
    return std::unique_ptr<THandshakeLayer>(std::make_unique<TServerHandshakeLayer>(R, O));
  });
  const TScSSLProtocol Protocol = Layer.Handshake().GetProtocol();
  const TBytes Key(16, 0x91), IV(12, 0x92);
  auto Aes = [&Key] {
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Rijndael>().Create();
    C->SetMode(cmGCM);
    C->SetKey(Key);
    return C;
  };
  Layer.SetReadCipher(Aes(), IV, nullptr);
  Layer.SetNegotiating(false);
  TRecordProtection Writer(Protocol);
  Writer.SetCipher(Aes(), IV, nullptr);
  TRecordMessage Records;
  TBytes Wire;
  for (size_t N : {300u, 100u}) {
    const TBytes Plain = WithSecret(Secret, N);
    Writer.Encode(ctApplicationData, Plain.data(), int32_t(N), Wire);
  }
  std::copy(Wire.begin(), Wire.end(), Records.Buffer.begin());
  Records.DataEnd = int32_t(Wire.size());
  TReceiveBuffer Received;
  int32_t NeedCount = -1;
  {
    TFreedMemoryWatch Watch(Secret);
    EXPECT_EQ(Layer.ProcessRecords(Records, Received, NeedCount), ssOK);
    EXPECT_EQ(Watch.SecretsFreed(), 0);
  }
  EXPECT_EQ(NeedCount, 0);
  EXPECT_EQ(Received.GetAvailable(), 400u);
}

// The keys a record state was given (the cipher's key, which an AES key
// schedule begins with, and the MAC key of a CBC suite) are zero before
// their memory goes back to the heap, whether the state ends with the
// connection or is replaced by new keys.
TEST(RecordProtectionWipe, KeysAreZeroBeforeTheirMemoryIsFreed) {
  const TBytes Key = BytesOfHex("9a1b2c3d4e5f607182930000a4b5c6d70a1b2c3d4e5f60718293a4b5c6d7e8f8");
  const TBytes MacKey = BytesOfHex("119a1b2c3d4e5f60718293a4b5c6d7e8f9556677");
  const size_t Kinds[] = {0, 1, 2, 3, 5, 6, 7};
  for (size_t K : Kinds) {
    const TSuite& S = Suites[K];
    const std::string Where = std::string(S.Kind) + " key " + std::to_string(S.KeySize);
    const TBytes CipherKey(Key.begin(), Key.begin() + S.KeySize);
    const TBytes Mac(MacKey.begin(), MacKey.begin() + std::min<ptrdiff_t>(S.MacSize, 20));
    const TBytes IV(size_t(S.IVSize), 0x42);
    // HMAC's inner and outer pads are the MAC key in another form.
    TBytes InnerPad = Mac, OuterPad = Mac;
    for (uint8_t& B : InnerPad) B ^= 0x36;
    for (uint8_t& B : OuterPad) B ^= 0x5c;
    const std::pair<const TBytes*, const char*> Secrets[] = {
        {&CipherKey, ": the cipher key"}, {&Mac, ": the MAC key"},
        {&InnerPad, ": the MAC's inner pad"}, {&OuterPad, ": the MAC's outer pad"}};
    for (const auto& [Secret, What] : Secrets) {
      if (Secret->empty()) continue;
      {
        auto State = std::make_unique<TRecordProtection>(MakeState(S, CipherKey, IV, Mac));
        TBytes Out;
        State->Encode(ctApplicationData, IV.data(), int32_t(IV.size()), Out);
        TFreedMemoryWatch Watch(*Secret);
        State.reset();
        EXPECT_EQ(Watch.SecretsFreed(), 0) << Where << What << " when the state ends";
      }
      {
        // The record layer's read and write states replaced by others.
        TScSecurityOptions Options;
        Options.ConnectionEnd = ceServer;
        TRecordLayer Layer(Options, [](TRecordLayer& R, TScSecurityOptions& O) {
          return std::unique_ptr<THandshakeLayer>(std::make_unique<TServerHandshakeLayer>(R, O));
        });
        auto Install = [&](const TBytes& WithKey, const TBytes& WithMac) {
          for (int Side = 0; Side < 2; ++Side) {
            Ref<TSymmetricAlgorithm> Cipher = S.ChaCha ? CipherClassOf<TCipher_Chacha20Poly1305>().Create()
                                                       : CipherClassOf<TCipher_Rijndael>().Create();
            if (!S.ChaCha) Cipher->SetMode(S.MacSize ? cmCBC : cmGCM);
            Cipher->SetKey(WithKey);
            Ref<THMAC> M;
            if (S.MacSize == 20) M = MakeRef<THMAC>(HashClassOf<THash_SHA1>(), WithMac);
            if (S.MacSize == 32) M = MakeRef<THMAC>(HashClassOf<THash_SHA2_256>(), WithMac);
            if (Side == 0) Layer.SetWriteCipher(Cipher, IV, M);
            else Layer.SetReadCipher(Cipher, IV, M);
          }
        };
        Install(CipherKey, Mac);
        TBytes OtherKey = CipherKey, OtherMac = Mac;
        for (uint8_t& B : OtherKey) B ^= 0xa5;
        for (uint8_t& B : OtherMac) B ^= 0xa5;
        TFreedMemoryWatch Watch(*Secret);
        Install(OtherKey, OtherMac);
        EXPECT_EQ(Watch.SecretsFreed(), 0) << Where << What << " when the keys are replaced";
      }
    }
  }
}

}  // namespace

namespace {

using namespace ax;
using testtools::TFreedMemoryWatch;

// An HMAC's key, the key's digest that stands for a key longer than a block,
// and the last value it computed (for HKDF and the TLS PRF that value is the
// derived secret itself) are zero before their memory goes back to the heap:
// from the HMAC's making to its end.
TEST(HMACWipe, KeyAndLastValueAreZeroBeforeTheirMemoryIsFreed) {
  const THashAlgorithmClass Hashes[] = {HashClassOf<THash_SHA1>(), HashClassOf<THash_SHA2_256>(),
                                        HashClassOf<THash_SHA2_384>()};
  const TBytes Message = BytesOfHex("00112233445566778899aabbccddeeff");
  for (const THashAlgorithmClass& Hash : Hashes) {
    const int32_t Block = Hash.Create()->GetHashSize() > 32 ? 128 : 64;
    for (const int32_t KeySize : {20, 32, 48, Block, Block + 1, 200}) {
      TBytes MacKey(static_cast<size_t>(KeySize));
      for (int32_t I = 0; I < KeySize; ++I) MacKey[size_t(I)] = uint8_t(0x80 + I * 7);
      const std::string Where = "hash size " + std::to_string(Hash.Create()->GetHashSize()) + ", key " +
                                std::to_string(KeySize);
      TBytes LastValue, KeyDigest;
      {
        Ref<THMAC> Mac = MakeRef<THMAC>(Hash, MacKey);
        Mac->HashData(Message, 0, int32_t(Message.size()));
        LastValue = Mac->FinishHash();
      }
      if (KeySize > Block) KeyDigest = Hash.Create()->ComputeHash(MacKey);
      const std::pair<const TBytes*, const char*> Secrets[] = {
          {&MacKey, ": the key"}, {&KeyDigest, ": the key's digest"}, {&LastValue, ": the last value"}};
      for (const auto& [Secret, What] : Secrets) {
        if (Secret->empty()) continue;
        TFreedMemoryWatch Watch(*Secret);
        {
          TBytes Given = MacKey;  // the caller's array is the caller's to wipe
          Ref<THMAC> Mac = MakeRef<THMAC>(Hash, Given);
          Mac->HashData(Message, 0, int32_t(Message.size()));
          TBytes Value = Mac->FinishHash();
          EXPECT_EQ(Value, LastValue) << Where;
          explicit_bzero(Value.data(), Value.size());
          // The value computed whole (as HKDF's extract does) twice: the
          // HMAC keeps the last as its hash, the one before replaced.
          Ref<THMAC> Whole = MakeRef<THMAC>(Hash, Given);
          for (int Round = 0; Round < 2; ++Round) {
            Value = Whole->ComputeHash(Message);
            EXPECT_EQ(Value, LastValue) << Where;
            explicit_bzero(Value.data(), Value.size());
          }
          explicit_bzero(Given.data(), Given.size());
        }
        EXPECT_EQ(Watch.SecretsFreed(), 0) << Where << What;
      }
    }
  }
}

// An HMAC refused for want of a hash leaves no copy of its key behind.
TEST(HMACWipe, RefusedHMACLeavesNoCopyOfItsKey) {
  TBytes Given(40);
  for (size_t I = 0; I < Given.size(); ++I) Given[I] = uint8_t(0x91 + 3 * I);
  const TBytes Key = Given;
  TFreedMemoryWatch Watch(Key);
  EXPECT_THROW(MakeRef<THMAC>(THashAlgorithmClass{}, Given), Exception);
  EXPECT_EQ(Watch.SecretsFreed(), 0);
}

}  // namespace
