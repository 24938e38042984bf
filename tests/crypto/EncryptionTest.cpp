// The value and page encryptor: both stored formats checked against an
// independent implementation in Python (hashlib and the `cryptography`
// package) in both directions, round trips of every algorithm and value
// form, the blob procedure over piece chains, and damaged input (a table of
// hand-made cases and a fixed-seed mutation run) that must fail with the
// encryptor's own errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CREncryption.h"
#include "crypto/CRRandom.h"

namespace {

using namespace ax;

// AlgName indexes its table by the enum value, so these seven must keep running 0 to 6 in this
// order. The same order makes the names line up with the keys of the Python oracle's ALG table.
const TCREncryptionAlgorithm kAllAlgorithms[] = {eaTripleDES, eaBlowfish, eaAES128, eaAES192,
                                                 eaAES256,    eaCast128,  eaRC4};
// The names serve as labels in failure messages and as the algorithm field of each line sent to
// the oracle script, whose ALG table uses the same keys.
const char* AlgName(TCREncryptionAlgorithm A) {
  static const char* N[] = {"3des", "bf", "aes128", "aes192", "aes256", "cast", "rc4"};
  return N[A];
}
// Gives the block the stored format rounds to: 32 bytes for RC4 (the oracle's rc4cbc also works in
// 32-byte steps), 16 for the three AES sizes and 8 for the rest. It relies on the AES values being
// adjacent in the enum.
int BlockOf(TCREncryptionAlgorithm A) {
  return A == eaRC4 ? 32 : (A >= eaAES128 && A <= eaAES256) ? 16 : 8;
}
// Gives the digest length for hash enum values 0 to 3 (SHA-1, MD5, SHA-256, SHA-512), the same
// order as HashNames in RunOracle. It is used to predict stored sizes and where the ciphertext
// ends.
int HashSizeOf(TCRHashAlgorithm H) {
  static const int S[] = {20, 16, 32, 64};
  return S[H];
}

// The default password "secret" is also the one WithLength uses, so values built there decrypt
// under encryptors made here.
std::unique_ptr<TCREncryptor> Make(TCREncryptionAlgorithm A, TCREncDataHeader Header,
                                   TCRHashAlgorithm Hash = haSHA1,
                                   const std::string& Password = "secret") {
  auto E = std::make_unique<TCREncryptor>();
  E->DataHeader = Header;
  E->HashAlgorithm = Hash;
  E->SetEncryptionAlgorithm(A);
  E->SetPassword(Password);
  return E;
}

// EncryptBuffer reports the stored length through Len. Checking it against the returned size ties
// the out-parameter to the bytes actually produced.
TBytes Encrypt(TCREncryptor& E, const TBytes& Data) {
  uint32_t Len = static_cast<uint32_t>(Data.size());
  TBytes R = E.EncryptBuffer(Data.data(), Len);
  EXPECT_EQ(Len, R.size());
  return R;
}

// Holds the kind DecryptValue reported and the buffer's bytes up to the length it wrote back.
struct TResult {
  TCRDecryptedDataType Kind;
  TBytes Plain;
};

// Decrypts a copy of Value held in a heap block of exactly its size, so that
// a read or write past the value is caught by the sanitizer builds.
TResult DecryptBin(TCREncryptor& E, const TBytes& Value, uint16_t Type = tcBinFixed) {
  // At least one byte is allocated, so an empty value still gets a real buffer pointer.
  std::unique_ptr<uint8_t[]> Buf(new uint8_t[Value.size() ? Value.size() : 1]);
  if (!Value.empty()) std::memcpy(Buf.get(), Value.data(), Value.size());
  // Len carries the stored length in and the plaintext length out. Decryption works in place, so
  // the result may not be longer than the input, which the check after the call enforces.
  uint32_t Len = static_cast<uint32_t>(Value.size());
  // Starts at ddtError, so a call that never sets the kind reads as a failure.
  TCRDecryptedDataType Kind = ddtError;
  E.DecryptValue(Buf.get(), Type, Len, Kind);
  EXPECT_LE(Len, Value.size());
  // The min keeps the copy inside the buffer even when Len came back too large. The EXPECT_LE
  // above has already failed the test in that case.
  return {Kind, TBytes(Buf.get(), Buf.get() + std::min<size_t>(Len, Value.size()))};
}

// Keeps the low byte of each mt19937 draw. A given seed always gives the same bytes, so a failing
// case can be rerun.
TBytes RandomBytes(std::mt19937& Rng, size_t N) {
  TBytes B(N);
  for (auto& X : B) X = static_cast<uint8_t>(Rng());
  return B;
}

// Oracle fields: hexadecimal, "-" for no bytes.
using testtools::HexOrDash;
// Turns a line of oracle output back into bytes.
TBytes Unhex(const std::string& S) { return testtools::BytesOfHex(S); }

// Runs Fn and returns "ClassName: message" for an ax Exception, or an empty string when nothing is
// thrown. Any other exception type escapes and fails the test.
std::string ExceptionText(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const Exception& E) {
    return E.ClassName() + ": " + E.Message();
  }
  return "";
}

// ---------------------------------------------------------------------------
// Layout of the header format

TEST(Encryption, DefaultsAndEmptyValueLayout) {
  // A default-constructed encryptor shows the default settings, and it has no key until
  // SetPassword below.
  TCREncryptor E;
  EXPECT_EQ(E.DataHeader, ehTagAndHash);
  EXPECT_EQ(E.GetEncryptionAlgorithm(), eaBlowfish);
  EXPECT_EQ(E.HashAlgorithm, haSHA1);
  EXPECT_EQ(E.InvalidHashAction, ihFail);
  E.SetPassword("pw");
  uint32_t Len = 0;
  // A null pointer with length 0 encrypts an empty value.
  TBytes V = E.EncryptBuffer(nullptr, Len);
  // signature, IV, 12 ciphertext bytes (marker, length 0, filler), SHA-1.
  ASSERT_EQ(V.size(), 56u);
  // Len reports the same 56 bytes the buffer holds.
  EXPECT_EQ(Len, 56u);
  // The value opens with the 16-byte EncryptionSignature, followed by the 8-byte IV.
  EXPECT_EQ(0, std::memcmp(V.data(), EncryptionSignature, 16));
  const uint8_t Sha1Empty[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                 0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
  // With Blowfish and SHA-1, D = 8 * ((0 + 20 + 8) / 8 + 1) = 32. That covers 12 ciphertext bytes
  // plus the 20-byte hash, so the hash starts at 24 + 12 = 36 and runs to the end.
  EXPECT_EQ(0, std::memcmp(V.data() + 36, Sha1Empty, 20));
  TResult R = DecryptBin(E, V);
  EXPECT_EQ(R.Kind, ddtDecrypted);
  EXPECT_TRUE(R.Plain.empty());
}

// Checks every algorithm, hash and header against the stored size 24 + B * ((N + Hs + 8) / B + 1).
// Here Hs is the hash length when a hash is stored and 0 otherwise.
TEST(Encryption, SizesFollowTheBlockFormula) {
  std::mt19937 Rng(7);
  for (auto A : kAllAlgorithms)
    for (auto H : {haSHA1, haMD5, haSHA2_256, haSHA2_512})
      for (auto Header : {ehTagAndHash, ehTag}) {
        auto E = Make(A, Header, H);
        for (int N : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100}) {
          int B = BlockOf(A), Hs = Header == ehTagAndHash ? HashSizeOf(H) : 0;
          // The 8 counts the marker and length fields. The final +1 means at least one byte of
          // filler is always added, and a whole block of it when N + Hs + 8 is already a multiple
          // of B. Example, AES-128 with SHA-1 and N = 1: (1 + 20 + 8) / 16 + 1 = 2, so D = 32 and
          // the value is 56 bytes.
          int D = B * ((N + Hs + 8) / B + 1);
          TBytes V = Encrypt(*E, RandomBytes(Rng, N));
          // The extra 24 bytes are the signature and the IV, which lie outside D.
          EXPECT_EQ(V.size(), size_t(D + 24)) << AlgName(A) << " N=" << N;
        }
      }
  // AES-128 without hash: 8 + 8 is a whole block, so a whole block of filler.
  auto E = Make(eaAES128, ehTag);
  // Worked through: N = 8 and Hs = 0 give (8 + 8) / 16 + 1 = 2 blocks, so 32 + 24 = 56 bytes.
  EXPECT_EQ(Encrypt(*E, TBytes(8, 1)).size(), 56u);
}

// ---------------------------------------------------------------------------
// Round trips

TEST(Encryption, BufferRoundTripEveryAlgorithmAndHeader) {
  // Covers every algorithm, hash and header, including no header at all, over lengths from 1 byte
  // up to 3996.
  std::mt19937 Rng(11);
  for (auto A : kAllAlgorithms)
    for (auto H : {haSHA1, haMD5, haSHA2_256, haSHA2_512})
      for (auto Header : {ehTagAndHash, ehTag, ehNone}) {
        // Separate encryptor and decryptor, both given a non-ASCII password. Decryption then
        // depends only on the password and settings, not on state left behind by encrypting.
        auto Enc = Make(A, Header, H, "p\xC3\xA4ss");
        auto Dec = Make(A, Header, H, "p\xC3\xA4ss");
        for (int N : {1, 5, 8, 13, 16, 31, 32, 33, 64, 255, 3996}) {
          TBytes Data = RandomBytes(Rng, N);
          Data.back() |= 1;  // no zero tail: tcBinFixed drops zero padding
          TBytes V = Encrypt(*Enc, Data);
          // Without a header the stored value has exactly the data's length, even for a single
          // byte.
          if (Header == ehNone) {
            EXPECT_EQ(V.size(), Data.size());
          }
          // Headerless values are also decrypted as fixed binary.
          TResult R = DecryptBin(*Dec, V);
          EXPECT_EQ(R.Kind, ddtDecrypted) << AlgName(A) << " " << int(Header) << " N=" << N;
          EXPECT_EQ(R.Plain, Data) << AlgName(A) << " " << int(Header) << " N=" << N;
        }
      }
}

// Encrypting the same 40 bytes twice with one encryptor must give two different values, and both
// must decrypt to the data.
TEST(Encryption, SameDataEncryptsDifferently) {
  for (auto A : kAllAlgorithms) {
    auto E = Make(A, ehTagAndHash);
    TBytes Data(40, 0x5A);
    TBytes V1 = Encrypt(*E, Data), V2 = Encrypt(*E, Data);
    EXPECT_NE(V1, V2) << AlgName(A);
    EXPECT_EQ(DecryptBin(*E, V1).Plain, Data);
    EXPECT_EQ(DecryptBin(*E, V2).Plain, Data);
  }
}

TEST(Encryption, ValueFormsRoundTrip) {
  // The literal is split so the "e" is not read as part of the \x9F hex escape.
  const std::string Text = "Gr\xC3\xBC\xC3\x9F" "e aus der Datenbank";
  const TBytes Data(Text.begin(), Text.end());
  for (auto A : {eaBlowfish, eaAES256, eaRC4})
    for (auto Header : {ehTagAndHash, ehTag, ehNone}) {
      auto E = Make(A, Header);
      // 8-bit hex text, zero-terminated.
      uint32_t Len = uint32_t(Data.size());
      // The 8-bit text form is returned as a Variant string, and Len reports its length in
      // characters.
      Variant V = E->EncryptValue(Data.data(), tcAnsiStr, Len);
      std::string S = V.AsString();
      EXPECT_EQ(Len, S.size());
      // Only upper-case hex digits may appear.
      EXPECT_EQ(S.find_first_not_of("0123456789ABCDEF"), std::string::npos);
      std::vector<uint8_t> Buf(S.begin(), S.end());
      // The terminator is what DecryptValue measures the text by, as the 12345 below shows.
      Buf.push_back(0);
      TCRDecryptedDataType K;
      Len = 12345;  // recomputed from the terminator
      E->DecryptValue(Buf.data(), tcAnsiStr, Len, K);
      EXPECT_EQ(K, ddtDecrypted);
      EXPECT_EQ(TBytes(Buf.begin(), Buf.begin() + Len), Data);

      // 16-bit hex text, zero-terminated.
      Len = uint32_t(Data.size());
      // The 16-bit text form, where Len counts UTF-16 code units.
      std::u16string W = E->EncryptValue(Data.data(), tcWideStr, Len).AsWideString();
      EXPECT_EQ(Len, W.size());
      std::vector<uint8_t> WBuf((W.size() + 1) * 2, 0);
      std::memcpy(WBuf.data(), W.data(), W.size() * 2);
      // Zero, to be recomputed from the two-byte terminator, as with the 8-bit form.
      Len = 0;
      E->DecryptValue(WBuf.data(), tcWideStr, Len, K);
      EXPECT_EQ(K, ddtDecrypted);
      EXPECT_EQ(TBytes(WBuf.begin(), WBuf.begin() + Len), Data);

      // Large-object text forms, given with their length.
      Len = uint32_t(Data.size());
      // The large-object forms carry no terminator, so Len must give the length. For the ANSI form
      // that is the byte count.
      TBytes LA = VarArrayToBytes(E->EncryptValue(Data.data(), tcLobAnsi, Len));
      EXPECT_EQ(Len, LA.size());
      E->DecryptValue(LA.data(), tcLobAnsi, Len, K);
      EXPECT_EQ(TBytes(LA.begin(), LA.begin() + Len), Data);

      Len = uint32_t(Data.size());
      // Len is the byte length here, since it matches LW.size().
      TBytes LW = VarArrayToBytes(E->EncryptValue(Data.data(), tcLobWide, Len));
      EXPECT_EQ(Len, LW.size());
      EXPECT_EQ(LW[1], 0);  // UTF-16LE digits
      Len /= 2;             // given in characters
      E->DecryptValue(LW.data(), tcLobWide, Len, K);
      EXPECT_EQ(TBytes(LW.begin(), LW.begin() + Len), Data);

      // Fixed binary, padded with zeros up to a field size.
      Len = uint32_t(Data.size());
      // Fixed binary comes back as raw bytes rather than text.
      TBytes Bin = VarArrayToBytes(E->EncryptValue(Data.data(), tcBinFixed, Len));
      EXPECT_EQ(Len, Bin.size());
      // The 13 zero bytes stand for a wider column. 13 is a multiple of none of 8, 16 or 32, so
      // the padded value is not whole blocks, and decryption still has to recover the original
      // data.
      if (Header != ehNone) Bin.resize(Bin.size() + 13, 0);
      TResult R = DecryptBin(*E, Bin);
      EXPECT_EQ(R.Plain, Data);
    }
}

// The three method objects are fetched from one encryptor and must act with its key and settings.
TEST(Encryption, MethodPointersAreBoundToTheEncryptor) {
  auto E = Make(eaAES128, ehTagAndHash, haSHA2_256);
  TBytesEncryptionMethod Enc = TCREncryptorUtils::GetEncryptBufferMethod(E.get());
  TEncryptionMethod EncV = TCREncryptorUtils::GetEncryptValueMethod(E.get());
  TDecryptionMethod Dec = TCREncryptorUtils::GetDecryptValueMethod(E.get());
  // Two fetches for the same encryptor compare equal.
  EXPECT_TRUE(Enc == TCREncryptorUtils::GetEncryptBufferMethod(E.get()));
  const TBytes Data = {1, 2, 3, 4, 5};
  uint32_t Len = 5;
  TBytes V = Enc(Data.data(), Len);
  TCRDecryptedDataType K;
  // Dec decrypts V in place and writes the plaintext length into Len.
  Dec(V.data(), tcBinFixed, Len, K);
  EXPECT_EQ(TBytes(V.begin(), V.begin() + Len), Data);
  Len = 5;
  // EncV returns exactly as many bytes as it reports in Len.
  EXPECT_EQ(VarArrayToBytes(EncV(Data.data(), tcBinFixed, Len)).size(), Len);
}

TEST(Encryption, ExplicitKeyAndPasswordKeyAgree) {
  // The password's key is the front of SHA-1 | MD5 | SHA-256 | SHA-512 of its
  // UTF-16LE bytes; the same bytes given as an explicit key decrypt its values.
  auto P = Make(eaAES256, ehTag, haSHA1, "k\xE2\x82\xAC");
  // 132 = 20 + 16 + 32 + 64, the four digests laid end to end.
  ASSERT_EQ(P->PasswordKey().size(), 132u);
  TCREncryptor K;
  K.DataHeader = ehTag;
  K.SetEncryptionAlgorithm(eaAES256);
  // The first 32 bytes are AES-256's key length, the same slice the oracle's key() takes.
  K.SetKey(P->PasswordKey().data(), 32);
  // Setting a key directly leaves the password empty.
  EXPECT_TRUE(K.GetPassword().empty());
  TBytes Data = {9, 8, 7};
  EXPECT_EQ(DecryptBin(K, Encrypt(*P, Data)).Plain, Data);
}

// ---------------------------------------------------------------------------
// Cross-check with Python

const char* kOracle = R"PY(
import sys, os, hashlib, warnings
warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, modes, algorithms as A
try:
    from cryptography.hazmat.decrepit.ciphers import algorithms as D
except ImportError:
    D = A
SIG = bytes.fromhex("C544E5292C9C42A5B94FE27912702901")
MARK = bytes.fromhex("0DF0ADBA")
ALG = {"3des": (D.TripleDES, 24, 8), "bf": (D.Blowfish, 32, 8), "aes128": (A.AES, 16, 16),
       "aes192": (A.AES, 24, 16), "aes256": (A.AES, 32, 16), "cast": (D.CAST5, 16, 8),
       "rc4": (D.ARC4, 32, 32)}
HASH = {"-": None, "sha1": hashlib.sha1, "md5": hashlib.md5, "sha256": hashlib.sha256,
        "sha512": hashlib.sha512}
def key(pw, alg):
    b = pw.encode("utf-16-le")
    m = b"".join(h(b).digest() for h in (hashlib.sha1, hashlib.md5, hashlib.sha256, hashlib.sha512))
    return m[:ALG[alg][1]]
def rc4cbc(k, iv, data, enc):
    ks = Cipher(D.ARC4(k), None).encryptor().update(bytes(len(data)))
    out, prev = bytearray(), iv
    for i in range(0, len(data), 32):
        blk = data[i:i+32]
        o = bytes(a ^ b ^ c for a, b, c in zip(blk, ks[i:i+32], prev))
        out += o
        prev = o if enc else blk
    return bytes(out)
def cbc(alg, k, iv, data, enc):
    cls, _, B = ALG[alg]
    if alg == "rc4": return rc4cbc(k, iv, data, enc)
    assert len(data) % B == 0, "not whole blocks"
    c = Cipher(cls(k), modes.CBC(iv))
    c = c.encryptor() if enc else c.decryptor()
    return c.update(data) + c.finalize()
for line in open(sys.argv[1]):
    try:
        op, alg, head, hname, pw, data = line.split()
        pw = bytes.fromhex(pw).decode("utf-8")
        data = b"" if data == "-" else bytes.fromhex(data)
        B = ALG[alg][2]; k = key(pw, alg); H = HASH[hname]
        hs = H().digest_size if H else 0
        if op == "dec":
            if head == "none":
                out = cbc(alg, k, bytes(B), data, False)
            else:
                assert data[:16] == SIG, "signature"
                C = len(data) - 24 - hs
                d = cbc(alg, k, data[16:24] + bytes(B - 8), data[24:24 + C], False)
                assert d[:4] == MARK, "marker"
                n = int.from_bytes(d[4:8], "little")
                out = d[8:8 + n]
                if H: assert H(out).digest() == data[24 + C:], "hash"
        else:
            if head == "none":
                out = cbc(alg, k, bytes(B), data, True)
            else:
                n = B * ((len(data) + hs + 8) // B + 1)
                iv = os.urandom(8)
                inner = MARK + len(data).to_bytes(4, "little") + data
                inner += os.urandom(n - hs - len(inner))
                out = SIG + iv + cbc(alg, k, iv + bytes(B - 8), inner, True)
                if H: out += H(data).digest()
        print(out.hex() or "-")
    except Exception as e:
        print("ERR", repr(e).replace(" ", "_"))
)PY";

// Both oracle tests skip unless python3 can import the cryptography package.
bool PythonCryptographyAvailable() {
  return testtools::PythonCanRun("import cryptography.hazmat.primitives.ciphers");
}

// One oracle request. For "dec", Python decrypts our Value and must get Data back. For "enc",
// Python encrypts Data and we decrypt its answer.
struct TOracleCase {
  std::string Op;
  TCREncryptionAlgorithm Alg;
  TCREncDataHeader Header;
  TCRHashAlgorithm Hash;
  TBytes Data;   // plain data
  TBytes Value;  // our encryption (for "dec")
};

// Sends one line per case in the form "op alg head hash password data" and expects one output line
// per case, in the same order. The password goes as hex because it contains spaces and the script
// splits each line on whitespace.
std::vector<std::string> RunOracle(const std::vector<TOracleCase>& Cases, const std::string& Pw) {
  std::ostringstream In;
  TBytes PwBytes(Pw.begin(), Pw.end());
  for (auto& C : Cases) {
    // Indexed by the hash enum, in the same order as HashSizeOf.
    static const char* const HashNames[] = {"sha1", "md5", "sha256", "sha512"};
    // "-" makes the oracle compute no hash, which is right whenever the header stores none.
    const char* HName = C.Header == ehTagAndHash ? HashNames[C.Hash] : "-";
    // Both header kinds are sent as "tag"; the hash field alone tells them apart.
    In << C.Op << ' ' << AlgName(C.Alg) << ' ' << (C.Header == ehNone ? "none" : "tag") << ' '
       << HName << ' ' << HexOrDash(PwBytes) << ' ' << HexOrDash(C.Op == "dec" ? C.Value : C.Data) << '\n';
  }
  // Each answer is hex, "-" for no bytes, or "ERR" followed by the Python exception.
  return testtools::SplitLines(testtools::RunPython(kOracle, In.str()).Out);
}

// Cases where the stored ciphertext is plain CBC over whole blocks (always
// for RC4, whose residue is the same XOR as a whole block).
bool WholeBlocks(TCREncryptionAlgorithm A, TCREncDataHeader Header, TCRHashAlgorithm H, size_t N) {
  // The oracle's cbc asserts whole blocks, so only cases where the stored ciphertext is whole
  // blocks are sent.
  int B = BlockOf(A);
  if (A == eaRC4) return true;
  // Without a header the data itself is the ciphertext, so only lengths that are multiples of B
  // qualify.
  if (Header == ehNone) return N % B == 0;
  // The ciphertext is B * ((N + 8) / B + 1) bytes, always whole blocks.
  if (Header == ehTag) return true;
  // The ciphertext is D minus the hash length, so it is whole blocks only when B divides the hash
  // length. SHA-256 with AES qualifies; SHA-1 with any 8-byte cipher does not.
  return HashSizeOf(H) % B == 0;
}

TEST(EncryptionCrossCheck, PythonDecryptsOurValuesAndWeDecryptTheirs) {
  if (!PythonCryptographyAvailable())
    GTEST_SKIP() << "python3 with the cryptography package is not available";
  // The password has non-ASCII characters and spaces, which tests both the UTF-16LE key derivation
  // and the hex encoding of the oracle's input.
  const std::string Pw = "Schl\xC3\xBCssel \xE2\x82\xAC 1";
  // A fixed seed makes the case list the same on every run.
  std::mt19937 Rng(20240917);
  std::vector<TOracleCase> Cases;
  for (auto A : kAllAlgorithms)
    for (auto Header : {ehTagAndHash, ehTag, ehNone})
      for (auto H : {haSHA1, haMD5, haSHA2_256, haSHA2_512})
        for (size_t N : {0, 8, 32, 48, 1000, 4096}) {
          // The hash choice matters only when a hash is stored, so the other headers are run once,
          // with SHA-1.
          if (Header != ehTagAndHash && H != haSHA1) continue;
          if (Header == ehNone && N == 0) continue;
          // Skips the cases the oracle's cbc would reject.
          if (!WholeBlocks(A, Header, H, N)) continue;
          TBytes Data = RandomBytes(Rng, N);
          // A set top bit keeps the last byte non-zero, since fixed binary drops a zero tail.
          if (!Data.empty()) Data.back() |= 0x80;
          auto E = Make(A, Header, H, Pw);
          // Each plaintext is checked in both directions.
          Cases.push_back({"dec", A, Header, H, Data, Encrypt(*E, Data)});
          Cases.push_back({"enc", A, Header, H, Data, {}});
        }
  std::vector<std::string> Out = RunOracle(Cases, Pw);
  // A crash or missing python3 output shows up here as a short answer list.
  ASSERT_EQ(Out.size(), Cases.size()) << "the Python oracle did not answer every case";
  for (size_t I = 0; I < Cases.size(); ++I) {
    const TOracleCase& C = Cases[I];
    SCOPED_TRACE(C.Op + " " + AlgName(C.Alg) + " header " + std::to_string(C.Header) + " hash " +
                 std::to_string(C.Hash) + " N=" + std::to_string(C.Data.size()));
    // An "ERR" answer means one of the script's checks failed (signature, marker or hash) or it
    // threw.
    ASSERT_EQ(Out[I].rfind("ERR", 0), std::string::npos) << Out[I];
    if (C.Op == "dec") {
      EXPECT_EQ(Unhex(Out[I]), C.Data);
    } else {
      auto E = Make(C.Alg, C.Header, C.Hash, Pw);
      // We decrypt Python's encryption with a fresh encryptor under the same settings.
      TResult R = DecryptBin(*E, Unhex(Out[I]));
      EXPECT_EQ(R.Kind, ddtDecrypted);
      EXPECT_EQ(R.Plain, C.Data);
    }
  }
}

TEST(EncryptionCrossCheck, OpenSslDecryptsAPage) {
  // Skipped when the openssl command line tool cannot be run.
  if (system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not available";
  // A 4096-byte page without header under AES-256: plain CBC, zero IV.
  auto E = Make(eaAES256, ehNone, haSHA1, "page password");
  std::mt19937 Rng(3);
  TBytes Page = RandomBytes(Rng, 4096);
  // 4096 is a multiple of 16, so the page is whole AES blocks, which is what -nopad needs.
  TBytes V = Encrypt(*E, Page);
  testtools::TTempDir Dir("axpage");
  ASSERT_FALSE(Dir.Path().empty());
  const std::string In = (Dir / "page.enc").string(), Out = (Dir / "page.dec").string();
  ASSERT_TRUE(testtools::WriteFile(In, std::string(V.begin(), V.end())));
  // The AES-256 key is the first 32 bytes of the password key.
  std::string Cmd = "openssl enc -d -aes-256-cbc -nopad -K " + HexOrDash(TBytes(E->PasswordKey().begin(), E->PasswordKey().begin() + 32)) +
                    " -iv 00000000000000000000000000000000 -in " + In + " -out " + Out;
  // A nonzero exit status from openssl fails the test before the output is compared.
  ASSERT_EQ(system(Cmd.c_str()), 0);
  std::ifstream F(Out, std::ios::binary);
  TBytes Got((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Got, Page);
}

// ---------------------------------------------------------------------------
// Keys and passwords

TEST(Encryption, KeyErrors) {
  // A fresh encryptor has neither key nor password.
  TCREncryptor E;
  uint32_t Len = 1;
  uint8_t B = 0;
  EXPECT_EQ(ExceptionText([&] { E.EncryptBuffer(&B, Len); }),
            "Exception: Key is invalid. Set Key or Password first");
  E.SetPassword("a");
  E.SetPassword("a");  // unchanged: nothing happens
  // An empty password is refused with the same message as a missing key.
  EXPECT_EQ(ExceptionText([&] { E.SetPassword(""); }),
            "Exception: Key is invalid. Set Key or Password first");
}

TEST(Encryption, UnsupportedDataTypes) {
  auto E = Make(eaBlowfish, ehTagAndHash);
  uint32_t Len = 1;
  uint8_t B[64] = {};
  TCRDecryptedDataType K;
  // With a header, an integer type cannot be encrypted, and the message gives the type's number.
  EXPECT_EQ(ExceptionText([&] { E->EncryptValue(B, tcSInt32, Len); }),
            "Exception: Data type can't be encrypted: 9");
  // One past the last supported type code; the message prints its number, 41.
  EXPECT_EQ(ExceptionText([&] { E->DecryptValue(B, tcLobBinary + 10, Len, K); }),
            "Exception: Data type can't be encrypted: 41");
  // Without a header every type is taken as bytes.
  auto N = Make(eaBlowfish, ehNone);
  // 16 bytes are two Blowfish blocks.
  Len = 16;
  N->DecryptValue(B, tcSInt32, Len, K);
  EXPECT_EQ(K, ddtDecrypted);
}

TEST(Encryption, StoredPasswordText) {
  TCREncryptor E;
  E.SetPassword("A");
  EXPECT_TRUE(E.HasEncryptedPassword());
  EXPECT_EQ(E.WriteEncryptedPassword(), "BEFF");  // ~0x41, ~0x00
  // Each UTF-16LE byte is complemented and written as upper-case hex. "é" is 0xE9, 0x00, which
  // becomes 16 FF; "b" is 0x62, 0x00, which becomes 9D FF.
  EXPECT_EQ(E.EncodePasswordText("\xC3\xA9" "b"), "16FF9DFF");
  TCREncryptor R;
  // Round trip through the stored text with characters of two and three UTF-8 bytes.
  R.ReadEncryptedPassword(E.EncodePasswordText("p\xC3\xA4ss \xE2\x82\xAC"));
  EXPECT_EQ(R.GetPassword(), "p\xC3\xA4ss \xE2\x82\xAC");
  EXPECT_EQ(R.DecodePasswordText("BEFFBDFFzz00"), "AB");  // stops at the first non-hex pair
  TCREncryptor Empty;
  EXPECT_FALSE(Empty.HasEncryptedPassword());
  // An encryptor without a password stores no property at all.
  EXPECT_TRUE(Empty.StoredProperties().empty());  // nothing to store
}

TEST(Encryption, StoredPropertiesByName) {
  // Storing writes only "EncryptedPassword"; loading takes it or a plain
  // "Password" back and leaves every other name to the caller.
  TCREncryptor E;
  E.SetPassword("ab");
  const auto Stored = E.StoredProperties();
  ASSERT_EQ(Stored.size(), 1u);
  EXPECT_EQ(Stored[0].first, "EncryptedPassword");
  // "ab" is 61 00 62 00 in UTF-16LE, and complemented that gives 9E FF 9D FF.
  EXPECT_EQ(Stored[0].second, "9EFF9DFF");
  struct TCase {
    const char* Name;
    std::string Value;
    bool Taken;
    const char* Password;  // afterwards
  };
  // Names are matched without regard to case, and only "EncryptedPassword" and "Password" are
  // taken. A name that merely starts with one of them is not.
  const TCase Cases[] = {
      {"EncryptedPassword", Stored[0].second, true, "ab"},
      {"encryptedpassword", E.EncodePasswordText("\xC3\xA4"), true, "\xC3\xA4"},
      {"Password", "plain", true, "plain"},
      {"PASSWORD", "x", true, "x"},
      {"DataHeader", "ehNone", false, ""},
      {"EncryptedPasswordX", "9EFF", false, ""},
  };
  // Each case uses a fresh encryptor, so a password read in one case cannot carry into the next.
  for (const TCase& C : Cases) {
    TCREncryptor R;
    EXPECT_EQ(R.ReadStoredProperty(C.Name, C.Value), C.Taken) << C.Name;
    EXPECT_EQ(R.GetPassword(), C.Password) << C.Name;
  }
  // The loaded password keys the cipher: a value stored by E decrypts.
  TCREncryptor R;
  ASSERT_TRUE(R.ReadStoredProperty(Stored[0].first, Stored[0].second));
  const TBytes Data = {7, 7, 7};
  uint32_t Len = 3;
  // E and R share the default algorithm, header and hash, so only the loaded password links them.
  TBytes V = E.EncryptBuffer(Data.data(), Len);
  TCRDecryptedDataType K;
  R.DecryptValue(V.data(), tcBinFixed, Len, K);
  EXPECT_EQ(K, ddtDecrypted);
  EXPECT_EQ(TBytes(V.begin(), V.begin() + Len), Data);
}

// ---------------------------------------------------------------------------
// Values that are not encrypted, damaged values

TEST(Encryption, UnrecognisedValuesAreLeftAlone) {
  // Each text must be reported as not encrypted and left as it was.
  auto E = Make(eaAES128, ehTagAndHash);
  struct TCase {
    const char* Name;
    std::string Text;
  } Cases[] = {
      {"short", "C544E5292C9C42A5B94FE2791270290"},
      {"wrong signature", "C544E5292C9C42A5B94FE27912702902AAAAAAAAAAAAAAAA"},
      {"not hex", "C544E5292C9C42A5B94FE279127029G1AAAAAAAAAAAAAAAA"},
      {"plain text", "hello world, this is not encrypted at all"},
  };
  for (auto& C : Cases) {
    std::vector<uint8_t> Buf(C.Text.begin(), C.Text.end());
    Buf.push_back(0);
    auto Copy = Buf;
    // Zero, so the length is taken from the terminator.
    uint32_t Len = 0;
    TCRDecryptedDataType K;
    E->DecryptValue(Buf.data(), tcAnsiStr, Len, K);
    EXPECT_EQ(K, ddtNonEncrypted) << C.Name;
    // The reported length is the text's own length.
    EXPECT_EQ(Len, C.Text.size()) << C.Name;
    EXPECT_EQ(Buf, Copy) << C.Name;
  }
  // 17 bytes that do not start with the signature.
  TBytes Bin = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  TResult R = DecryptBin(*E, Bin);
  EXPECT_EQ(R.Kind, ddtNonEncrypted);
  EXPECT_EQ(R.Plain, Bin);
}

TEST(Encryption, DamagedValuesFailWithTheirMessages) {
  auto E = Make(eaBlowfish, ehTagAndHash);  // B = 8, H = 20
  TBytes Data(30, 0x41);
  TBytes V = Encrypt(*E, Data);  // 24 + 64
  // With Blowfish and SHA-1: 8 * ((30 + 20 + 8) / 8 + 1) = 64, plus the 24-byte signature and IV.
  ASSERT_EQ(V.size(), 88u);
  TBytes Sig(EncryptionSignature, EncryptionSignature + 16);

  auto Cut = [&](size_t N) { return TBytes(V.begin(), V.begin() + N); };
  // Uses F's default algorithm, Blowfish, so the 16-byte inner block is two cipher blocks under
  // the same password as E.
  auto WithLength = [&](uint32_t N) {
    // A value whose inner length field claims N bytes, encrypted properly.
    TCREncryptor F;
    F.DataHeader = ehTag;
    F.SetPassword("secret");
    // Marker in bytes 0 to 3, the claimed length in bytes 4 to 7, and zeros after that.
    TBytes Inner(16, 0);
    WriteUInt32(EncryptionMarker, Inner.data(), 0);
    WriteUInt32(N, Inner.data(), 4);
    TBytes Out = Sig;
    Out.resize(24, 0);
    TSymmetricAlgorithm* C = F.Cipher();
    // The IV comes from the eight zero bytes after the signature, which is where a decryptor reads
    // it.
    C->ClearIV();
    C->SetIVRange(Out.data(), 16, 8);
    C->EncryptBuffer(Inner.data(), Inner.data(), 16);
    Out.insert(Out.end(), Inner.begin(), Inner.end());
    return Out;
  };
  struct TCase {
    const char* Name;
    TBytes Value;
    uint16_t Type;
    TCREncDataHeader Header;
    const char* Error;
  } Cases[] = {
      {"signature only", Sig, tcBinFixed, ehTagAndHash, "Exception: Invalid encrypted data size"},
      {"shorter than hash + 32", Cut(51), tcLobAnsi, ehTagAndHash, "Exception: Invalid encrypted data size"},
      {"not whole blocks", Cut(87), tcLobAnsi, ehTagAndHash, "Exception: Invalid encrypted data size"},
      {"length beyond the data", WithLength(9), tcBinFixed, ehTag, "EInvalidEncData: Encrypted data is corrupt"},
      {"huge length", WithLength(0xFFFFFFF0u), tcBinFixed, ehTag, "EInvalidEncData: Encrypted data is corrupt"},
      // A fixed binary value that is not whole blocks and has no zero tail
      // would be rounded up past its end.
      {"fixed, rounded past the end", Cut(87), tcBinFixed, ehTagAndHash, "Exception: Invalid encrypted data size"},
  };
  for (auto& C : Cases) {
    // The WithLength values carry no hash, so their cases switch the header to ehTag.
    E->DataHeader = C.Header;
    TBytes Value = C.Value;
    // The large-object ANSI form is tried as hex text, so the size checks are also exercised on
    // decoded text.
    if (C.Type == tcLobAnsi) {
      // The text form: upper-case hex digits.
      std::string S;
      for (uint8_t B : Value) { S += "0123456789ABCDEF"[B >> 4]; S += "0123456789ABCDEF"[B & 15]; }
      Value.assign(S.begin(), S.end());
    }
    EXPECT_EQ(ExceptionText([&] { DecryptBin(*E, Value, C.Type); }), C.Error) << C.Name;
  }
  // Puts the header back for the zero value below.
  E->DataHeader = ehTagAndHash;

  // A fixed binary value made of its header and zeros: after the zero tail is
  // dropped too little remains for marker and length.
  TBytes Zeros = Sig;
  Zeros.resize(24 + 64, 0);
  EXPECT_EQ(ExceptionText([&] { DecryptBin(*E, Zeros); }),
            "Exception: Invalid encrypted data size");
}

TEST(Encryption, AlteredHashFollowsTheInvalidHashAction) {
  auto E = Make(eaAES128, ehTagAndHash, haSHA2_256);
  TBytes Data = {'d', 'a', 't', 'a'};
  TBytes V = Encrypt(*E, Data);
  // The last byte lies inside the SHA-256 digest, so only the hash check can notice.
  V.back() ^= 1;
  EXPECT_EQ(ExceptionText([&] { DecryptBin(*E, V); }),
            "EInvalidHash: Encrypted data is corrupt - Invalid hash");
  // When skipping, the result is marked ddtError and no data comes back.
  E->InvalidHashAction = ihSkipData;
  TResult R = DecryptBin(*E, V);
  EXPECT_EQ(R.Kind, ddtError);
  EXPECT_TRUE(R.Plain.empty());
  // When ignoring, the decrypted data is returned despite the mismatch.
  E->InvalidHashAction = ihIgnoreError;
  R = DecryptBin(*E, V);
  EXPECT_EQ(R.Kind, ddtDecrypted);
  EXPECT_EQ(R.Plain, Data);
}

// Damaged copies of good values (bytes changed, cut short, zeros added, text
// digits changed) either decrypt to the original data or fail with one of the
// encryptor's exceptions; with a hash, no damaged value decrypts to anything
// else.
TEST(Encryption, RandomMutationsNeverCrash) {
  // A fixed seed keeps all 3000 iterations the same on every run.
  std::mt19937 Rng(424242);
  int Decrypted = 0, Failed = 0, NotEncrypted = 0;
  for (int Iter = 0; Iter < 3000; ++Iter) {
    auto A = kAllAlgorithms[Rng() % 7];
    // Only the first two header values are drawn.
    auto Header = (TCREncDataHeader)(Rng() % 2);
    auto H = (TCRHashAlgorithm)(Rng() % 4);
    auto E = Make(A, Header, H);
    // One of the three invalid-hash actions.
    E->InvalidHashAction = (TCRInvalidHashAction)(Rng() % 3);
    // 0 to 79 bytes of data.
    TBytes Data = RandomBytes(Rng, Rng() % 80);
    TBytes V = Encrypt(*E, Data);
    switch (Rng() % 4) {
      case 0:
        // One to three bytes are XORed with a non-zero value, so each hit changes its byte, though
        // two hits on one byte can cancel.
        for (int K = 1 + Rng() % 3; K > 0; --K) V[Rng() % V.size()] ^= uint8_t(1 + Rng() % 255);
        break;
      // Cut to a shorter length, possibly to nothing.
      case 1: V.resize(Rng() % V.size()); break;
      // 1 to 40 zero bytes appended, as a padded field would hold.
      case 2: V.resize(V.size() + 1 + Rng() % 40, 0); break;
      // A random 32-bit number overwrites bytes 16 to 19 or 20 to 23, just after the signature.
      case 3: WriteUInt32(Rng(), V.data(), 16 + 4 * (Rng() % 2)); break;
    }
    // A third of the values become lower-case hex text, and half of those get one character
    // swapped for '0', 'G', 'z' or 0x7F.
    const bool Text = Rng() % 3 == 0;
    if (Text) {
      std::string S;
      for (uint8_t B : V) { S += "0123456789abcdef"[B >> 4]; S += "0123456789abcdef"[B & 15]; }
      if (!S.empty() && Rng() % 2) S[Rng() % S.size()] = char("0Gz\x7F"[Rng() % 4]);
      V.assign(S.begin(), S.end());
    }
    try {
      TResult R = DecryptBin(*E, V, Text ? tcLobAnsi : tcBinFixed);
      if (R.Kind == ddtNonEncrypted) {
        ++NotEncrypted;
      } else if (R.Kind == ddtDecrypted && Header == ehTagAndHash &&
                 E->InvalidHashAction != ihIgnoreError) {
        ++Decrypted;
        EXPECT_EQ(R.Plain, Data) << "iteration " << Iter;
      }
    } catch (const EInvalidHash&) {
      ++Failed;
    } catch (const EInvalidEncData&) {
      ++Failed;
    } catch (const Exception& X) {
      EXPECT_EQ(X.Message(), SInvalidEncDataSize) << "iteration " << Iter;
      ++Failed;
    }
  }
  // Each outcome must occur at least once, so the run really reaches the refusal, pass-through and
  // decryption paths.
  EXPECT_GT(Failed, 0);
  EXPECT_GT(NotEncrypted, 0);
  EXPECT_GT(Decrypted, 0);
}

// ---------------------------------------------------------------------------
// Blobs in pieces

class TPieceChain {
 public:
  // Splits Data into pieces of the given sizes (the last size repeats).
  TPieceChain(const TBytes& Data, std::vector<int> Sizes) {
    // Always builds at least one piece, so empty data still yields a one-piece chain.
    size_t Pos = 0, I = 0;
    PPieceHeader Prev = nullptr;
    do {
      int Size = Sizes[std::min(I++, Sizes.size() - 1)];
      // calloc zeroes the header, so Next starts null and the spare bytes are zero.
      auto* P = static_cast<PPieceHeader>(std::calloc(1, PieceHeaderSize + Size + 8));
      P->Size = Size + 8;  // some capacity to spare
      // Each piece takes up to its size from what remains of the data.
      P->Used = int32_t(std::min<size_t>(Size, Data.size() - Pos));
      std::memcpy(PieceData(P), Data.data() + Pos, size_t(P->Used));
      Pos += size_t(P->Used);
      P->Prev = Prev;
      if (Prev) Prev->Next = P;
      else First = P;
      Prev = P;
    } while (Pos < Data.size());
  }
  // Frees the pieces by following Next, so the chain must not be circular at that point.
  ~TPieceChain() {
    for (PPieceHeader P = First; P;) {
      PPieceHeader N = P->Next;
      std::free(P);
      P = N;
    }
  }
  // Joins the used bytes of every piece. After an in-place decryption this is the plaintext.
  TBytes Content() const {
    TBytes R;
    for (PPieceHeader P = First; P; P = P->Next)
      R.insert(R.end(), PieceData(P), PieceData(P) + P->Used);
    return R;
  }
  PPieceHeader First = nullptr;
};

TEST(EncryptionBlob, PiecesOfAnySizeDecrypt) {
  std::mt19937 Rng(99);
  // Layouts range from one piece holding everything to pieces of 1 or 5 bytes that split the
  // signature and IV across pieces.
  const std::vector<std::vector<int>> Layouts = {
      {1 << 16}, {100, 37}, {40, 8}, {5}, {24, 16, 3, 64}, {33, 7, 200}, {1, 1, 1, 1, 9}};
  for (auto A : kAllAlgorithms)
    for (auto Header : {ehTagAndHash, ehTag, ehNone})
      for (auto& Layout : Layouts)
        for (int N : {0, 1, 29, 300}) {
          auto E = Make(A, Header, haSHA2_256);
          TBytes Data = RandomBytes(Rng, N);
          // The skip comes after Data is drawn, so the random stream advances the same way for
          // every case.
          if (Header == ehNone && N == 0) continue;
          TBytes V = Encrypt(*E, Data);
          TPieceChain Chain(V, Layout);
          uint32_t Len = 0;
          TCRDecryptedDataType K;
          // Decrypts across the pieces in place and returns the plaintext length in Len.
          E->DecryptBlobValue(Chain.First, Len, K);
          SCOPED_TRACE(std::string(AlgName(A)) + " header " + std::to_string(Header) +
                       " first piece " + std::to_string(Layout[0]) + " N=" + std::to_string(N));
          EXPECT_EQ(K, ddtDecrypted);
          EXPECT_EQ(Len, Data.size());
          // The pieces must hold exactly the plaintext afterwards, so their Used fields must have
          // been reduced.
          EXPECT_EQ(Chain.Content(), Data);
        }
}

TEST(EncryptionBlob, HashMismatchAndDamage) {
  auto E = Make(eaAES256, ehTagAndHash, haSHA1);
  TBytes Data(500, 0x33);
  TBytes V = Encrypt(*E, Data);
  // The third byte from the end lies inside the trailing SHA-1 digest.
  V[V.size() - 3] ^= 0x10;
  for (auto Action : {ihFail, ihSkipData, ihIgnoreError}) {
    E->InvalidHashAction = Action;
    // A fresh chain for each action, because decryption changes the pieces in place.
    TPieceChain Chain(V, {100});
    uint32_t Len = 0;
    TCRDecryptedDataType K = ddtNonEncrypted;
    std::string Err = ExceptionText([&] { E->DecryptBlobValue(Chain.First, Len, K); });
    if (Action == ihFail) {
      EXPECT_EQ(Err, "EInvalidHash: Encrypted data is corrupt - Invalid hash");
    } else if (Action == ihSkipData) {
      EXPECT_EQ(K, ddtError);
      EXPECT_EQ(Len, 0u);
    } else {
      EXPECT_EQ(K, ddtDecrypted);
      EXPECT_EQ(Chain.Content(), Data);
    }
  }
  // Not encrypted: empty, short, wrong signature.
  E->InvalidHashAction = ihFail;
  // Empty data, 10 bytes (shorter than the signature) and 100 bytes without the signature.
  for (TBytes B : {TBytes{}, TBytes(10, 1), TBytes(100, 0xC5)}) {
    // The constructor copies at least one byte, so the empty case is built from a single zero byte
    // and then marked unused.
    TPieceChain Chain(B.empty() ? TBytes{0} : B, {7});
    if (B.empty()) Chain.First->Used = 0;
    // 77 shows that Len is overwritten with the real byte count.
    uint32_t Len = 77;
    TCRDecryptedDataType K;
    E->DecryptBlobValue(Chain.First, Len, K);
    EXPECT_EQ(K, ddtNonEncrypted);
    EXPECT_EQ(Len, B.size());
  }
  // Cut short: not whole blocks.
  TPieceChain Short(TBytes(V.begin(), V.end() - 5), {64});
  uint32_t Len = 0;
  TCRDecryptedDataType K;
  EXPECT_EQ(ExceptionText([&] { E->DecryptBlobValue(Short.First, Len, K); }),
            "Exception: Invalid encrypted data size");
  // A piece that claims more bytes than it holds.
  TPieceChain Bad(V, {64});
  // The second piece claims one byte more than it can hold.
  Bad.First->Next->Used = Bad.First->Next->Size + 1;
  EXPECT_EQ(ExceptionText([&] { E->DecryptBlobValue(Bad.First, Len, K); }),
            "Exception: Invalid encrypted data size");
}

TEST(EncryptionBlob, DamagedMarkerIsRefused) {
  // Changing a byte of the plain IV changes the same byte of the first
  // plaintext block (the marker) and nothing else: the length and the data
  // (and so the hash) stay right, only the marker shows the damage.
  for (auto A : kAllAlgorithms)
    for (auto Header : {ehTagAndHash, ehTag}) {
      SCOPED_TRACE(std::string(AlgName(A)) + " header " + std::to_string(Header));
      auto E = Make(A, Header);
      const TBytes Data(40, 0x61);
      TBytes V = Encrypt(*E, Data);
      // Bytes 16 and 19 are the first and fourth IV bytes. Through CBC they change only bytes 0
      // and 3 of the first plaintext block, which hold the marker.
      for (int At : {16, 19}) {
        TBytes W = V;
        W[size_t(At)] ^= 0x01;
        EXPECT_EQ(ExceptionText([&] { DecryptBin(*E, W); }),
                  "EInvalidEncData: Encrypted data is corrupt");
        // Pieces of 30 bytes, so the value spans several pieces.
        TPieceChain Chain(W, {30});
        const TBytes Before = Chain.Content();
        uint32_t Len = 0;
        TCRDecryptedDataType K;
        EXPECT_EQ(ExceptionText([&] { E->DecryptBlobValue(Chain.First, Len, K); }),
                  "EInvalidEncData: Encrypted data is corrupt");
        EXPECT_EQ(Chain.Content(), Before);  // a refused blob is left as it was
      }
      // The undamaged value still decrypts.
      EXPECT_EQ(DecryptBin(*E, V).Plain, Data);
    }
}

TEST(EncryptionBlob, CircularChainsAreRefusedAtOnce) {
  // The last piece (or an empty one) links back into the chain. The walk
  // notices the circle instead of following it for millions of steps.
  struct TCase {
    const char* Name;
    int LinkFrom;  // piece whose Next is redirected (-1: the last one)
    int LinkTo;
    bool EmptyPieces;
  };
  const TCase Cases[] = {
      {"last to first", -1, 0, false},
      {"last to third", -1, 2, false},
      {"piece onto itself", 4, 4, false},
      {"empty pieces in a circle", 1, 0, true},
  };
  auto E = Make(eaBlowfish, ehTagAndHash);
  // 300 bytes give 8 * ((300 + 28) / 8 + 1) + 24 = 360 bytes, which is nine pieces of 40 and makes
  // index 4 a valid piece.
  TBytes V = Encrypt(*E, TBytes(300, 0x42));
  for (const TCase& C : Cases) {
    // The circle must be noticed both with a header and without one.
    for (auto Header : {ehTagAndHash, ehNone}) {
      E->DataHeader = Header;
      // A fresh chain for each run, because a failed walk may have changed pieces.
      TPieceChain Chain(V, {40});
      std::vector<PPieceHeader> Pieces;
      for (PPieceHeader P = Chain.First; P; P = P->Next) Pieces.push_back(P);
      // With every piece empty the circle holds no data at all, yet the walk must still end.
      if (C.EmptyPieces)
        for (PPieceHeader P : Pieces) P->Used = 0;
      PPieceHeader From = C.LinkFrom < 0 ? Pieces.back() : Pieces[size_t(C.LinkFrom)];
      // The real successor is kept so the chain can be restored before it is freed.
      PPieceHeader SavedNext = From->Next;
      From->Next = Pieces[size_t(C.LinkTo)];
      uint32_t Len = 0;
      TCRDecryptedDataType K;
      EXPECT_EQ(ExceptionText([&] { E->DecryptBlobValue(Chain.First, Len, K); }),
                "Exception: Invalid encrypted data size")
          << C.Name << " header " << int(Header);
      From->Next = SavedNext;  // restore, so the chain can be freed
    }
  }
}

}  // namespace
