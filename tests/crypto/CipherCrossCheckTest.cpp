// Randomised cross-checks (fixed seed) of every cipher and mode against
// Python's `cryptography` package, run once per test through popen. Skipped
// with a message when python3 or the package is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRCipher.h"

namespace {

using namespace ax;

using testtools::BytesOfHex;
using testtools::HexOrDash;

// The script reads one case per line from the file named by its first argument, with - for an
// empty field, and prints ciphertext and tag in hex, again - when empty, one line per case in
// input order. ChaCha20Poly1305's encrypt returns ciphertext and tag together, so the script
// splits off the last 16 bytes. RC4 takes no mode, and GCM's associated data is passed only when
// it is non-empty.
const char* kOracle = R"PY(
import sys, warnings
warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, modes, algorithms as A
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.decrepit.ciphers import algorithms as D
ALG = {"aes": A.AES, "3des": D.TripleDES, "bf": D.Blowfish, "cast": D.CAST5,
       "rc2": D.RC2, "rc4": D.ARC4}
h = lambda s: b"" if s == "-" else bytes.fromhex(s)
for line in open(sys.argv[1]):
    alg, mode, key, iv, aad, data = line.split()
    key, iv, aad, data = h(key), h(iv), h(aad), h(data)
    tag = b""
    if alg == "chacha":
        out = ChaCha20Poly1305(key).encrypt(iv, data, aad or None)
        out, tag = out[:-16], out[-16:]
    elif alg == "rc4":
        out = Cipher(D.ARC4(key), None).encryptor().update(data)
    else:
        m = {"ecb": lambda: modes.ECB(), "cbc": lambda: modes.CBC(iv),
             "ctr": lambda: modes.CTR(iv), "gcm": lambda: modes.GCM(iv)}[mode]()
        e = Cipher(ALG[alg](key), m).encryptor()
        if mode == "gcm" and aad: e.authenticate_additional_data(aad)
        out = e.update(data) + e.finalize()
        if mode == "gcm": tag = e.tag
    print(out.hex() or "-", tag.hex() or "-")
)PY";

// One generated case: Alg and Mode as the oracle script spells them, Class and CMode for building
// the local object.
struct TCase {
  std::string Alg, Mode;
  TSymmetricAlgorithmClass Class;
  TCipherMode CMode;
  TBytes Key, IV, AAD, Data;
};

TEST(CipherCrossCheck, AgainstPythonCryptography) {
  // The decrepit module is needed for 3DES, Blowfish, CAST5, RC2 and RC4, so its import decides
  // whether the test runs.
  if (!testtools::PythonCanRun("import cryptography.hazmat.decrepit"))
    GTEST_SKIP() << "python3 with the cryptography package is not available";
  // A fixed seed makes the cases, and so the oracle input, the same on every run.
  std::mt19937 Rng(20240611);
  auto Bytes = [&](size_t N) {
    TBytes B(N);
    for (auto& X : B) X = static_cast<uint8_t>(Rng());
    return B;
  };
  struct TSpec {
    const char* Alg;
    const char* Mode;
    TSymmetricAlgorithmClass Class;
    TCipherMode CMode;
    // KeyLens lists the key sizes to try in bytes; Block is the block size in bytes, 1 for the
    // stream ciphers RC4 and ChaCha20.
    std::vector<int> KeyLens;
    int Block;
  };
  const std::vector<TSpec> Specs = {
      {"aes", "ecb", CipherClassOf<TCipher_Rijndael>(), cmECB, {16, 24, 32}, 16},
      {"aes", "cbc", CipherClassOf<TCipher_Rijndael>(), cmCBC, {16, 24, 32}, 16},
      {"aes", "ctr", CipherClassOf<TCipher_Rijndael>(), cmCTR, {16, 24, 32}, 16},
      {"aes", "gcm", CipherClassOf<TCipher_Rijndael>(), cmGCM, {16, 24, 32}, 16},
      {"3des", "ecb", CipherClassOf<TCipher_3DES>(), cmECB, {16, 24}, 8},
      {"3des", "cbc", CipherClassOf<TCipher_3DES>(), cmCBC, {16, 24}, 8},
      {"bf", "ecb", CipherClassOf<TCipher_Blowfish>(), cmECB, {4, 16, 56}, 8},
      {"bf", "cbc", CipherClassOf<TCipher_Blowfish>(), cmCBC, {4, 16, 56}, 8},
      {"cast", "ecb", CipherClassOf<TCipher_Cast128>(), cmECB, {5, 10, 11, 16}, 8},
      {"cast", "cbc", CipherClassOf<TCipher_Cast128>(), cmCBC, {5, 10, 11, 16}, 8},
      {"rc2", "cbc", CipherClassOf<TCipher_RC2>(), cmCBC, {16}, 8},
      {"rc4", "ecb", CipherClassOf<TCipher_RC4>(), cmECB, {5, 16, 32}, 1},
      {"chacha", "aead", CipherClassOf<TCipher_Chacha20Poly1305>(), cmCTR, {32}, 1},
  };
  std::vector<TCase> Cases;
  for (const TSpec& S : Specs)
    for (int K : S.KeyLens)
      for (int Rep = 0; Rep < 6; ++Rep) {
        TCase C{S.Alg, S.Mode, S.Class, S.CMode, Bytes(K), {}, {}, {}};
        // Zero to eight whole blocks. Stream ciphers and modes from cmCTR on in the enum also get
        // a tail of 0 to 39 bytes, because the oracle's ECB and CBC take whole blocks only. An
        // AES-CTR case that draws 3 blocks and a tail of 5 is 16 × 3 + 5 = 53 bytes.
        size_t Len = S.Block * (Rng() % 9) + ((S.Block == 1 || S.CMode >= cmCTR) ? Rng() % 40 : 0);
        if (S.CMode == cmCBC || S.CMode == cmCTR) C.IV = Bytes(S.Block);
        // With byte 1 zero, a carry out of bytes 2 to 15 stops at byte 1.
        if (S.CMode == cmCTR && S.Block == 16) C.IV[1] = 0;  // no carry into byte 0
        // Odd reps use a 12-byte IV; even reps draw 8 to 67 bytes, which GCM must first hash into
        // its initial counter block.
        if (S.CMode == cmGCM) C.IV = Bytes(Rep % 2 ? 12 : 8 + Rng() % 60);
        // Replaces the one-byte IV that the CTR line above gave ChaCha20 with the 12-byte nonce
        // both sides use.
        if (std::string(S.Alg) == "chacha") C.IV = Bytes(12);
        // Only GCM and ChaCha20 take associated data; reps 0 and 3 leave it empty, and the other
        // reps draw 0 to 39 bytes.
        if (S.CMode == cmGCM || std::string(S.Alg) == "chacha") C.AAD = Bytes(Rep % 3 ? Rng() % 40 : 0);
        C.Data = Bytes(Len);
        Cases.push_back(std::move(C));
      }
  // One line per case, in the column order the oracle script splits on.
  std::ostringstream In;
  for (const TCase& C : Cases)
    In << C.Alg << ' ' << C.Mode << ' ' << HexOrDash(C.Key) << ' ' << HexOrDash(C.IV) << ' '
       << HexOrDash(C.AAD) << ' ' << HexOrDash(C.Data) << '\n';
  const testtools::TCommandResult Oracle = testtools::RunPython(kOracle, In.str());
  // A non-zero exit status stops the test before any comparison.
  ASSERT_EQ(Oracle.Status, 0) << "the oracle failed";
  const std::string& Out = Oracle.Out;
  // The returned value is handed back at the end, after every case has run once with acceleration
  // off and once on against the same oracle output.
  const bool Accel = SetCipherAcceleration(true);
  for (bool UseAccel : {false, true}) {
    SetCipherAcceleration(UseAccel);
    std::istringstream Lines(Out);
    for (const TCase& C : Cases) {
      std::string WantCT, WantTag;
      // Oracle lines come in case order; running out of them aborts the test.
      ASSERT_TRUE(Lines >> WantCT >> WantTag);
      auto X = C.Class.Create();
      X->SetMode(C.CMode);
      X->SetKey(C.Key);
      if (!C.IV.empty()) X->SetIV(C.IV);
      X->SetAuthData(C.AAD);
      TBytes Data = C.Data, Tag;
      if (C.Alg == "chacha") {
        // The counter is stepped before encrypting so that the data uses the keystream from block
        // 1 on; block 0 is the one ChaCha20-Poly1305 spends on the Poly1305 key. The tag is then
        // computed over the ciphertext.
        X->IncrementCounter();
        X->EncryptBytes(Data);
        X->ComputeTag(Tag, Data, 0, static_cast<int32_t>(Data.size()));
      } else {
        X->EncryptBytes(Data);
        // GCM's tag is read only after the whole message has gone through EncryptBytes.
        if (C.CMode == cmGCM) X->GetTag(Tag);
      }
      std::string Where = C.Alg + "-" + C.Mode + " key " + HexOrDash(C.Key);
      EXPECT_EQ(HexOrDash(Data), WantCT) << Where;
      EXPECT_EQ(HexOrDash(Tag), WantTag) << Where;
      // And back, on a fresh object.
      auto Y = C.Class.Create();
      Y->SetMode(C.CMode);
      Y->SetKey(C.Key);
      if (!C.IV.empty()) Y->SetIV(C.IV);
      Y->SetAuthData(C.AAD);
      // ChaCha20 opening computes the tag over the ciphertext before decrypting, without stepping
      // the counter, and must reproduce the sealing tag.
      if (C.Alg == "chacha") {
        TBytes T2;
        Y->ComputeTag(T2, Data, 0, static_cast<int32_t>(Data.size()));
        EXPECT_EQ(T2, Tag) << Where;
      } else if (C.CMode == cmGCM) {
        // GCM decryption is given the expected tag beforehand so that DecryptBytes can check it.
        Y->SetTag(Tag, 0, 16);
      }
      Y->DecryptBytes(Data);
      EXPECT_EQ(Data, C.Data) << Where;
    }
  }
  // Restores the acceleration setting that the first call returned.
  SetCipherAcceleration(Accel);
}

// Lengths around the widths the bulk code works in (8 AES blocks, 4 and 8
// ChaCha20 blocks, GCM's 4 KiB pieces, 8 GHASH blocks per reduction), and GCM
// counter blocks whose low 32 bits wrap inside a message. For those the
// oracle picks a 16-byte IV whose J0 (GHASH of the IV) is the one asked for.
const char* kLongOracle = R"PY(
import sys, warnings
warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, modes, algorithms as A
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
h = lambda s: b"" if s == "-" else bytes.fromhex(s)
def gmul(x, y):  # GF(2^128) in GCM's bit order, blocks read big-endian
    z, v = 0, x
    for i in range(127, -1, -1):
        if (y >> i) & 1: z ^= v
        v = (v >> 1) ^ (0xE1 << 120) if v & 1 else v >> 1
    return z
def ginv(x):
    r, e = 1 << 127, (1 << 128) - 2
    while e:
        if e & 1: r = gmul(r, x)
        x, e = gmul(x, x), e >> 1
    return r
for line in open(sys.argv[1]):
    kind, key, iv, aad, data = line.split()
    key, iv, aad, data = h(key), h(iv), h(aad), h(data)
    if kind == "chacha":
        out = ChaCha20Poly1305(key).encrypt(iv, data, aad or None)
        out, tag = out[:-16], out[-16:]
    else:
        if kind == "gcmj0":
            e = Cipher(A.AES(key), modes.ECB()).encryptor()
            hk = int.from_bytes(e.update(bytes(16)), "big")
            hinv, j0, lenblk = ginv(hk), int.from_bytes(iv, "big"), 128
            iv = (gmul(gmul(j0, hinv) ^ lenblk, hinv)).to_bytes(16, "big")
            assert gmul(gmul(int.from_bytes(iv, "big"), hk) ^ lenblk, hk) == j0
            e = Cipher(A.AES(key), modes.GCM(iv)).encryptor(); e.finalize()
            assert e.tag == Cipher(A.AES(key), modes.ECB()).encryptor().update(h(line.split()[2]))
        e = Cipher(A.AES(key), modes.GCM(iv)).encryptor()
        if aad: e.authenticate_additional_data(aad)
        out = e.update(data) + e.finalize()
        tag = e.tag
    print(iv.hex(), out.hex() or "-", tag.hex())
)PY";

TEST(CipherCrossCheck, BulkPathsAtBlockEdges) {
  if (!testtools::PythonCanRun("import cryptography"))
    GTEST_SKIP() << "python3 with the cryptography package is not available";
  // Each case runs on fresh objects, portable and accelerated, against kLongOracle's ciphertext
  // and tag.
  std::mt19937 Rng(20240612);
  auto Bytes = [&](size_t N) {
    TBytes B(N);
    for (auto& X : B) X = static_cast<uint8_t>(Rng());
    return B;
  };
  struct TBulkCase {
    std::string Kind;  // gcm, gcmj0 (IV field is the wanted J0), chacha
    TBytes Key, IV, AAD, Data;
  };
  std::vector<TBulkCase> Cases;
  const int GcmLens[] = {0, 1, 15, 16, 17, 112, 127, 128, 129, 143, 255, 256, 257,
                         4095, 4096, 4097, 4096 + 128 + 5, 8192 + 16 * 9 + 3};
  const int AadLens[] = {0, 1, 15, 16, 17, 127, 128, 129, 143, 300};
  int I = 0;
  for (int Len : GcmLens) {
    // Key lengths cycle through 16, 24 and 32 bytes; every fourth case takes a 1- to 40-byte IV
    // instead of 12 bytes, and AAD lengths cycle through AadLens.
    const int KeyLen = 16 + 8 * (I % 3);
    const size_t IVLen = I % 4 == 3 ? 1 + Rng() % 40 : 12;
    Cases.push_back({"gcm", Bytes(KeyLen), Bytes(IVLen), Bytes(AadLens[I % 10]), Bytes(Len)});
    ++I;
  }
  // J0 low words just below the wrap: the wrap falls at different places in
  // and between groups of eight blocks.
  for (uint32_t Low : {0xFFFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFF6u, 0xFFFFFFF0u}) {
    TBytes J0 = Bytes(12);
    // J0's last four bytes are its 32-bit counter, written big-endian. Low 0xFFFFFFF0 with 21 data
    // counters (20 full blocks and a 7-byte tail, counted from J0 + 1) wraps to zero at the
    // sixteenth data block.
    for (int K = 3; K >= 0; --K) J0.push_back(static_cast<uint8_t>(Low >> (8 * K)));
    // Low 0xFFFFFFFD, for example, gives a 24-byte key because its remainder mod 3 is 1, and 13
    // bytes of AAD because its remainder mod 40 is 13.
    Cases.push_back({"gcmj0", Bytes(16 + 8 * (Low % 3)), J0, Bytes(Low % 40), Bytes(16 * 20 + 7)});
  }
  const int ChachaLens[] = {0, 1, 63, 64, 65, 255, 256, 257, 319, 511, 512, 513,
                            575, 767, 768, 1000, 4096 + 64 * 3 + 7};
  I = 0;
  for (int Len : ChachaLens) Cases.push_back({"chacha", Bytes(32), Bytes(12), Bytes(AadLens[I++ % 10]), Bytes(Len)});

  std::ostringstream In;
  for (const TBulkCase& C : Cases)
    In << C.Kind << ' ' << HexOrDash(C.Key) << ' ' << HexOrDash(C.IV) << ' ' << HexOrDash(C.AAD) << ' '
       << HexOrDash(C.Data) << '\n';
  const testtools::TCommandResult Oracle = testtools::RunPython(kLongOracle, In.str());
  ASSERT_EQ(Oracle.Status, 0) << "the oracle failed";
  const std::string& Out = Oracle.Out;

  struct TWant {
    // The IV the oracle actually used: for gcmj0 the 16-byte IV it derived, for the other kinds
    // the input echoed back.
    TBytes IV;
    std::string CT, Tag;
  };
  std::vector<TWant> Wants;
  {
    std::istringstream Lines(Out);
    for (size_t K = 0; K < Cases.size(); ++K) {
      std::string IV, CT, Tag;
      ASSERT_TRUE(Lines >> IV >> CT >> Tag);
      Wants.push_back({BytesOfHex(IV), CT, Tag});
    }
  }

  const bool Accel = SetCipherAcceleration(true);
  for (bool UseAccel : {false, true}) {
    SetCipherAcceleration(UseAccel);
    for (size_t K = 0; K < Cases.size(); ++K) {
      const TBulkCase& C = Cases[K];
      const TWant& W = Wants[K];
      const bool Chacha = C.Kind == "chacha";
      std::string Where = C.Kind + " length " + std::to_string(C.Data.size()) + " aad " +
                          std::to_string(C.AAD.size()) + (UseAccel ? " accelerated" : " portable");
      // Builds a fresh object with the oracle's IV, so a gcmj0 case starts from the wanted J0.
      auto Make = [&]() -> Ref<TSymmetricAlgorithm> {
        Ref<TSymmetricAlgorithm> X;
        if (Chacha)
          X = MakeRef<TCipher_Chacha20Poly1305>();
        else
          X = MakeRef<TCipher_Rijndael>();
        X->SetMode(Chacha ? cmCTR : cmGCM);
        X->SetKey(C.Key);
        X->SetIV(W.IV);
        X->SetAuthData(C.AAD);
        return X;
      };
      auto X = Make();
      TBytes Data = C.Data, Tag;
      if (Chacha) {
        X->IncrementCounter();
        X->EncryptBytes(Data);
        X->ComputeTag(Tag, Data, 0, static_cast<int32_t>(Data.size()));
      } else {
        X->EncryptBytes(Data);
        X->GetTag(Tag);
      }
      EXPECT_EQ(HexOrDash(Data), W.CT) << Where;
      EXPECT_EQ(HexOrDash(Tag), W.Tag) << Where;
      const TBytes Sealed = Data;

      // Opening: the tag over the ciphertext comes out the same through
      // ComputeTag (GCM's tag is E(J0) xor GHASH whatever the counter does).
      auto Y = Make();
      TBytes T2;
      Y->ComputeTag(T2, Data, 0, static_cast<int32_t>(Data.size()));
      EXPECT_EQ(HexOrDash(T2), W.Tag) << Where;
      if (!Chacha) {
        // GCM is opened on another fresh object because Y has already computed a tag; ChaCha20
        // keeps Y and decrypts after the tag, as an open does.
        Y = Make();
        Y->SetTag(Tag, 0, 16);
      }
      Y->DecryptBytes(Data);
      EXPECT_EQ(Data, C.Data) << Where;

      // An empty message has no last byte to flip.
      if (!Chacha && !Sealed.empty()) {
        // A flipped bit in the last ciphertext byte: refused, nothing left.
        auto Z = Make();
        Z->SetTag(Tag, 0, 16);
        TBytes Bad = Sealed;
        Bad.back() ^= 1;
        // The mismatch must throw and leave the output buffer all zeros, so no plaintext comes out
        // of a refused message.
        EXPECT_THROW(Z->DecryptBytes(Bad), Exception) << Where;
        EXPECT_EQ(Bad, TBytes(Bad.size(), 0)) << Where;
      }
    }
  }
  SetCipherAcceleration(Accel);
}

// ChaCha20-Poly1305 at every message length from 0 to 600 bytes (one, two
// and several blocks, every tail) and at random lengths to 2 KiB, random keys, nonces and associated data,
// through one sealing and one opening object reused from message to message
// as a record layer reuses them: a new nonce every message, a new key every
// few. Sealing transforms before the tag, opening computes the tag first.
TEST(CipherCrossCheck, ChaChaPolyEveryShortLength) {
  if (!testtools::PythonCanRun("import cryptography"))
    GTEST_SKIP() << "python3 with the cryptography package is not available";
  std::mt19937 Rng(20261215);
  auto Bytes = [&](size_t N) {
    TBytes B(N);
    for (auto& X : B) X = static_cast<uint8_t>(Rng());
    return B;
  };
  struct TMessage {
    TBytes Key, Nonce, AAD, Data;
  };
  std::vector<TMessage> Messages;
  TBytes Key = Bytes(32);
  const auto Add = [&](size_t Len) {
    // The key changes at every length divisible by 7, 0 included, so the first message already
    // gets a new key and the objects see a key change every seven lengths in the sequential run.
    if (Len % 7 == 0) Key = Bytes(32);
    // Mostly a TLS-sized header; sometimes none, sometimes several blocks.
    const uint32_t AadClass = Rng() % 4;
    // One message in four gets no AAD, one in four gets 17 to 316 bytes, and the rest get 0 to 19.
    const size_t AadLen = AadClass == 0 ? 0 : AadClass == 3 ? 17 + Rng() % 300 : Rng() % 20;
    Messages.push_back({Key, Bytes(12), Bytes(AadLen), Bytes(Len)});
  };
  for (size_t Len = 0; Len <= 600; ++Len) Add(Len);
  // Then random lengths up to 2 KiB, where the sixteen- and eight-block
  // kernels, the row code for the last blocks and the wide Poly1305 lanes
  // meet in every order.
  for (int K = 0; K < 200; ++K) Add(601 + Rng() % 1448);
  std::ostringstream In;
  for (const TMessage& M : Messages)
    In << "chacha " << HexOrDash(M.Key) << ' ' << HexOrDash(M.Nonce) << ' ' << HexOrDash(M.AAD) << ' '
       << HexOrDash(M.Data) << '\n';
  const testtools::TCommandResult Oracle = testtools::RunPython(kLongOracle, In.str());
  ASSERT_EQ(Oracle.Status, 0) << "the oracle failed";

  const bool Accel = SetCipherAcceleration(true);
  for (bool UseAccel : {false, true}) {
    SetCipherAcceleration(UseAccel);
    // Both objects live across all the messages of one pass and are built anew for the other pass.
    auto Sealer = MakeRef<TCipher_Chacha20Poly1305>(), Opener = MakeRef<TCipher_Chacha20Poly1305>();
    Sealer->SetMode(cmCTR);
    Opener->SetMode(cmCTR);
    // Points at the last key set; SetKey runs only when a message's key differs by value. The
    // pointer into Messages stays valid because the vector no longer grows.
    const TBytes* KeyInUse = nullptr;
    std::istringstream Lines(Oracle.Out);
    for (const TMessage& M : Messages) {
      std::string Nonce, WantCT, WantTag;
      ASSERT_TRUE(Lines >> Nonce >> WantCT >> WantTag);
      const std::string Where = "length " + std::to_string(M.Data.size()) + " aad " +
                                std::to_string(M.AAD.size()) + (UseAccel ? " accelerated" : " portable");
      if (!KeyInUse || *KeyInUse != M.Key) {
        Sealer->SetKey(M.Key);
        Opener->SetKey(M.Key);
        KeyInUse = &M.Key;
      }
      TBytes Data = M.Data, Tag;
      // Sealing order: nonce, AAD, counter step, encryption, then the tag over the ciphertext.
      Sealer->SetIV(M.Nonce);
      Sealer->SetAuthData(M.AAD);
      Sealer->IncrementCounter();
      Sealer->EncryptBytes(Data);
      Sealer->ComputeTag(Tag, Data, 0, static_cast<int32_t>(Data.size()));
      EXPECT_EQ(HexOrDash(Data), WantCT) << Where;
      EXPECT_EQ(HexOrDash(Tag), WantTag) << Where;

      TBytes Computed;
      // The opener gets no counter step: it computes the tag first and then decrypts, the order an
      // open uses.
      Opener->SetIV(M.Nonce);
      Opener->SetAuthData(M.AAD);
      Opener->ComputeTag(Computed, Data, 0, static_cast<int32_t>(Data.size()));
      EXPECT_EQ(HexOrDash(Computed), WantTag) << Where;
      Opener->DecryptBytes(Data);
      EXPECT_EQ(Data, M.Data) << Where;
    }
  }
  // Puts back the acceleration setting that the first call returned.
  SetCipherAcceleration(Accel);
}

}  // namespace
