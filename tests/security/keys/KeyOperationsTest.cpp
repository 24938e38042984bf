#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Streams.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCurve25519.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"

using namespace ax;
using keytest::Hex;
using keytest::TSeededRandom;
using testtools::BytesOfHex;
using testtools::HexOf;
using testtools::MessageOf;
using testtools::RunPython;
using testtools::SplitLines;
using testtools::TTempDir;

namespace {

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }
TBigInteger BigHex(const std::string& S) { return TBigInteger::CreateFromString(S, 16); }

// A key of the given size made by Python's cryptography, read from its numbers.
void PeerRSAKey(TScKey& Key, int Bits) {
  auto R = RunPython(R"(
import sys
from cryptography.hazmat.primitives.asymmetric import rsa
k = rsa.generate_private_key(65537, int(open(sys.argv[1]).read()))
n = k.private_numbers()
print("%X %X %X %X %X %X" % (n.public_numbers.n, n.public_numbers.e, n.d, n.p, n.q, n.iqmp))
)",
                     std::to_string(Bits));
  ASSERT_TRUE(R.Ok());
  std::vector<std::string> F;
  std::string Cur;
  for (char C : R.Out)
    if (C == ' ' || C == '\n') {
      if (!Cur.empty()) F.push_back(Cur);
      Cur.clear();
    } else {
      Cur += C;
    }
  ASSERT_EQ(F.size(), 6u);
  TScRSAData D;
  D.PubMod = BigHex(F[0]);
  D.PubExp = BigHex(F[1]);
  D.D = BigHex(F[2]);
  D.P = BigHex(F[3]);
  D.Q = BigHex(F[4]);
  D.U = BigHex(F[5]);
  TScKey::NormalizeRSAData(D);
  Key.SetRSAData(D);
}

std::string RSAPrivateNumbers(TScKey& K) {
  const TScRSAData& D = K.RSAData();
  return Hex(D.PubMod) + " " + Hex(D.PubExp) + " " + Hex(D.D) + " " + Hex(D.P) + " " + Hex(D.Q) +
         " " + Hex(D.DP) + " " + Hex(D.DQ) + " " + Hex(D.U);
}

const char* kRSAPeerPrologue = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import rsa, padding
from cryptography.hazmat.primitives import hashes
lines = open(sys.argv[1]).read().split("\n")
n, e, d, p, q, dp, dq, u = [int(x, 16) for x in lines[0].split()]
key = rsa.RSAPrivateNumbers(p, q, d, dp, dq, u, rsa.RSAPublicNumbers(e, n)).private_key()
pub = key.public_key()
H = {"sha1": hashes.SHA1(), "sha256": hashes.SHA256(), "sha384": hashes.SHA384(), "sha512": hashes.SHA512()}
def ok(f):
    try:
        f()
        return "ok"
    except Exception as ex:
        return "bad"
)";

// PKCS #1 v1.5 signatures are deterministic: byte-equal to the peer's.
TEST(KeyOperations, RSAPKCS1SignaturesEqualThePeers) {
  TSeededRandom R(31);
  TScKey K;
  K.Generate(aaRSA, 2048, &R);
  const TBytes Msg = Text("the message");
  std::string Script = std::string(kRSAPeerPrologue) + R"(
m = bytes.fromhex(lines[1])
for h in ["sha1", "sha256", "sha384", "sha512"]:
    print(key.sign(m, padding.PKCS1v15(), H[h]).hex())
)";
  auto Res = RunPython(Script, RSAPrivateNumbers(K) + "\n" + HexOf(Msg));
  ASSERT_TRUE(Res.Ok());
  auto Want = SplitLines(Res.Out);
  ASSERT_EQ(Want.size(), 4u);
  const TScHashAlgorithm Hashes[] = {haSHA1, haSHA2_256, haSHA2_384, haSHA2_512};
  for (int i = 0; i < 4; ++i) {
    TBytes Sig;
    K.Sign(Sig, Msg, Hashes[i]);
    EXPECT_EQ(HexOf(Sig), Want[size_t(i)]);
    EXPECT_TRUE(K.Verify(Msg, Sig, Hashes[i]));
    // Checked with another digest it is simply not valid.
    EXPECT_FALSE(K.Verify(Msg, Sig, Hashes[(i + 1) % 4]));
  }
  // haNone signs the given bytes with no DigestInfo.
  TBytes Raw;
  K.SignHash(Raw, Text("raw bytes"), haNone);
  EXPECT_TRUE(K.VerifyHash(Text("raw bytes"), Raw, haNone));
  EXPECT_FALSE(K.VerifyHash(Text("raw bytez"), Raw, haNone));
}

// PSS both ways with the peer, on a 2048-bit key and on a key of 8n + 1 bits
// (whose encoded message is one byte shorter than the modulus).
TEST(KeyOperations, RSAPSSBothWaysWithThePeer) {
  for (int Bits : {2048, 1025}) {
    SCOPED_TRACE(Bits);
    TScKey K;
    PeerRSAKey(K, Bits);
    ASSERT_EQ(K.BitCount(), Bits);
    const TBytes Msg = Text("pss message");
    TBytes Ours1, Ours2;
    K.Sign(Ours1, Msg, haSHA2_256, TScPaddingMode::pmPSS);
    K.Sign(Ours2, Msg, haSHA2_256, TScPaddingMode::pmPSS);
    EXPECT_NE(Ours1, Ours2);  // a fresh salt each time
    std::string Script = std::string(kRSAPeerPrologue) + R"(
m = bytes.fromhex(lines[1])
pss = padding.PSS(mgf=padding.MGF1(hashes.SHA1()), salt_length=20)
print(ok(lambda: pub.verify(bytes.fromhex(lines[2]), m, pss, hashes.SHA256())))
print(ok(lambda: pub.verify(bytes.fromhex(lines[3]), m, pss, hashes.SHA256())))
print(key.sign(m, pss, hashes.SHA256()).hex())
)";
    auto Res = RunPython(Script, RSAPrivateNumbers(K) + "\n" + HexOf(Msg) + "\n" + HexOf(Ours1) +
                                     "\n" + HexOf(Ours2));
    ASSERT_TRUE(Res.Ok());
    auto Out = SplitLines(Res.Out);
    ASSERT_EQ(Out.size(), 3u);
    EXPECT_EQ(Out[0], "ok");
    EXPECT_EQ(Out[1], "ok");
    const TBytes Theirs = BytesOfHex(Out[2]);
    EXPECT_TRUE(K.Verify(Msg, Theirs, haSHA2_256, TScPaddingMode::pmPSS));
    EXPECT_FALSE(K.Verify(Text("other"), Theirs, haSHA2_256, TScPaddingMode::pmPSS));
    // Checked for another salt length, it does not verify.
    TScPSSParams P;
    P.SaltLength = 32;
    K.SetPSSParams(P);
    EXPECT_FALSE(K.Verify(Msg, Theirs, haSHA2_256, TScPaddingMode::pmPSS));
    P.SaltLength = 20;
    K.SetPSSParams(P);
  }
}

TEST(KeyOperations, RSAPSSSaltTooLong) {
  TSeededRandom R(32);
  TScKey K;
  K.Generate(aaRSA, 2048, &R);
  TScPSSParams P;
  P.SaltLength = 300;
  K.SetPSSParams(P);
  TBytes Sig;
  EXPECT_EQ(MessageOf<EScError>([&] { K.Sign(Sig, Text("m"), haSHA2_256, TScPaddingMode::pmPSS); }),
            "An error occurred when encrypting data: Invalid salt length");
}

// A salt length or trailer field taken from a peer's parameters is checked
// against the encoded message before any arithmetic: one that cannot fit
// (up to the largest 32-bit length, where a narrow sum wraps) fails the
// verification, and signing refuses it; only the trailer 0xBC (field 1, or
// absent) is known.
TEST(KeyOperations, RSAPSSHostileSaltLengthAndTrailerField) {
  TSeededRandom R(35);
  TScKey K;
  K.Generate(aaRSA, 1024, &R);
  const TBytes Msg = Text("m");
  // 1024 bits: a 128-byte encoded message, so SHA-256 leaves room for a salt
  // of at most 128 - 32 - 2 = 94 bytes.
  const int32_t MaxSalt = 94;
  const struct {
    int32_t SaltLength;
    int32_t TrailerField;
    bool Verifies;
  } Cases[] = {
      {32, 0, true},
      {32, 1, true},
      {32, 2, false},
      {32, -1, false},
      {MaxSalt, 0, true},
      {0, 0, true},
      {MaxSalt + 1, 0, false},
      {INT32_MAX, 0, false},
      {INT32_MAX - 33, 0, false},  // salt + 32 + 2 is 2^31 exactly
      {INT32_MAX - 20, 0, false},
      {INT32_MIN, 0, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.SaltLength) + " trailer " + std::to_string(C.TrailerField));
    TScPSSParams P;
    P.HashAlgorithm = haSHA2_256;
    P.MaskGenHashAlgorithm = haSHA2_256;
    P.SaltLength = std::clamp(C.SaltLength, 0, MaxSalt);
    TBytes Sig;
    K.Sign(Sig, Msg, haSHA2_256, TScPaddingMode::pmPSS, P);
    P.SaltLength = C.SaltLength;
    P.TrailerField = C.TrailerField;
    EXPECT_EQ(K.Verify(Msg, Sig, haSHA2_256, TScPaddingMode::pmPSS, P), C.Verifies);
    if (!C.Verifies) {
      const std::string Expected = C.TrailerField == 0 || C.TrailerField == 1
                                       ? "An error occurred when encrypting data: Invalid salt length"
                                       : "An error occurred when encrypting data: Invalid trailer field";
      EXPECT_EQ(MessageOf<EScError>([&] { K.Sign(Sig, Msg, haSHA2_256, TScPaddingMode::pmPSS, P); }),
                Expected);
    }
  }
}

// A digest of another length than its algorithm's is refused by either
// padding: a PSS signature over it would say one hash and cover another, and
// no verifier, ours included, would accept it.
TEST(KeyOperations, RSASignHashRefusesADigestOfAnotherLength) {
  TSeededRandom R(36);
  TScKey K;
  K.Generate(aaRSA, 1024, &R);
  TScPSSParams P;
  P.HashAlgorithm = haSHA1;
  P.MaskGenHashAlgorithm = haSHA1;
  P.SaltLength = 20;
  for (const TScPaddingMode Padding : {TScPaddingMode::pmPKCS1, TScPaddingMode::pmPSS}) {
    SCOPED_TRACE(Padding == TScPaddingMode::pmPSS ? "PSS" : "PKCS#1");
    TBytes Sig;
    EXPECT_THROW(K.SignHash(Sig, TBytes(32, 0x5a), haSHA1, Padding, P), EScError);
    K.SignHash(Sig, TBytes(20, 0x5a), haSHA1, Padding, P);
    EXPECT_TRUE(K.VerifyHash(TBytes(20, 0x5a), Sig, haSHA1, Padding, P));
  }
}

// Signatures of the wrong length or at or above the modulus are not valid,
// even when they reduce to a valid one.
TEST(KeyOperations, RSAVerificationChecksLengthAndRange) {
  TSeededRandom R(33);
  TScKey K;
  K.Generate(aaRSA, 1024, &R);
  const TBytes Msg = Text("m");
  TBytes Sig;
  K.Sign(Sig, Msg, haSHA2_256);
  ASSERT_TRUE(K.Verify(Msg, Sig, haSHA2_256));
  TBytes Longer = Sig;
  Longer.insert(Longer.begin(), 0);
  EXPECT_FALSE(K.Verify(Msg, Longer, haSHA2_256));
  TBytes Shorter(Sig.begin() + 1, Sig.end());
  if (Sig[0] == 0) {
    EXPECT_FALSE(K.Verify(Msg, Shorter, haSHA2_256));
  }
  // s + n, when it still fits in k bytes, is the same residue.
  TBigInteger Plus = TBigInteger::CreateFromBytes(Sig).Add(K.RSAData().PubMod);
  if (Plus.BitCount() <= 1024) {
    EXPECT_FALSE(K.Verify(Msg, Plus.ToBytesLength(128), haSHA2_256));
  }
  EXPECT_FALSE(K.Verify(Msg, K.RSAData().PubMod.ToBytesLength(128), haSHA2_256));
  EXPECT_FALSE(K.Verify(Msg, TBytes(), haSHA2_256));
  EXPECT_EQ(MessageOf<EScError>([&] { K.Verify(Msg, Sig, haSHA2_256, TScPaddingMode::pmOAEP); }),
            "Padding mode is improper");
}

TEST(KeyOperations, RSAEncryptionLimitsAndRoundTrips) {
  TSeededRandom R(34);
  TScKey K;
  K.Generate(aaRSA, 1024, &R);
  struct TCase {
    TScPaddingMode Padding;
    size_t Fits, TooLong;
  };
  const TCase Cases[] = {{TScPaddingMode::pmPKCS2, 117, 118}, {TScPaddingMode::pmOAEP, 86, 87}};
  for (const TCase& C : Cases) {
    TBytes Data(C.Fits, 0x42), Enc, Dec;
    K.Encrypt(Enc, Data, C.Padding);
    EXPECT_EQ(Enc.size(), 128u);
    K.Decrypt(Dec, Enc, C.Padding);
    EXPECT_EQ(Dec, Data);
    TBytes Empty;
    K.Encrypt(Enc, Empty, C.Padding);
    K.Decrypt(Dec, Enc, C.Padding);
    EXPECT_TRUE(Dec.empty());
    EXPECT_EQ(MessageOf<EScError>([&] { K.Encrypt(Enc, TBytes(C.TooLong, 1), C.Padding); }),
              "An error occurred when encrypting data: Message too long");
    // A corrupted first byte of the block is a padding error.
    K.Encrypt(Enc, Data, C.Padding);
    TBytes Block;
    K.Decrypt(Block, Enc, TScPaddingMode::pmNone);
    Block[0] = 1;
    TBytes Bad;
    K.Encrypt(Bad, Block, TScPaddingMode::pmNone);
    EXPECT_EQ(MessageOf<EScError>([&] { K.Decrypt(Dec, Bad, C.Padding); }),
              "Invalid PKCS1 padding, data is corrupt");
  }
  // No padding: exactly k bytes whose value is below the modulus.
  TBytes Block(128, 0x11), Enc, Dec;
  K.Encrypt(Enc, Block, TScPaddingMode::pmNone);
  K.Decrypt(Dec, Enc, TScPaddingMode::pmNone);
  EXPECT_EQ(Dec, Block);
  EXPECT_EQ(MessageOf<EScError>([&] { K.Encrypt(Enc, TBytes(127, 1), TScPaddingMode::pmNone); }),
            "An error occurred when encrypting data: Invalid message length");
  EXPECT_EQ(MessageOf<EScError>([&] { K.Encrypt(Enc, TBytes(128, 0xFF), TScPaddingMode::pmNone); }),
            "An error occurred when encrypting data: Message representative out of range");
  EXPECT_EQ(MessageOf<EScError>([&] {
              K.Encrypt(Enc, K.RSAData().PubMod.ToBytesLength(128), TScPaddingMode::pmNone);
            }),
            "An error occurred when encrypting data: Message representative out of range");
  for (size_t Len : {127u, 129u})
    EXPECT_EQ(MessageOf<EScError>([&] { K.Decrypt(Dec, TBytes(Len, 1), TScPaddingMode::pmPKCS2); }),
              "An error occurred when encrypting data: Invalid message length");
  EXPECT_EQ(MessageOf<EScError>([&] { K.Decrypt(Dec, TBytes(128, 0xFF), TScPaddingMode::pmPKCS2); }),
            "An error occurred when encrypting data: Message representative out of range");
  EXPECT_EQ(MessageOf<EScError>([&] { K.Encrypt(Enc, Block, TScPaddingMode::pmPSS); }),
            "Padding mode is improper");
}

// Decryption refuses every block whose padding is not exactly right, as
// Python's cryptography does with the same ciphertexts: a PKCS #1 v1.5
// padding string shorter than 8 octets, a missing separator, a wrong lead;
// for OAEP a wrong label hash, a stray octet before the 01, no 01 at all.
// The blocks are made here and encrypted without padding.
TEST(KeyOperations, RSADecryptionRefusesEveryMalformedBlock) {
  TSeededRandom R(37);
  TScKey K;
  K.Generate(aaRSA, 1024, &R);
  constexpr size_t KLen = 128, HLen = 20;  // OAEP with SHA-1 by default
  const auto V15 = [](size_t PSLen, uint8_t Lead0, uint8_t Lead1, bool Separator) {
    TBytes EM{Lead0, Lead1};
    EM.insert(EM.end(), PSLen, 0x5A);
    if (Separator) EM.push_back(0);
    EM.resize(KLen, 0x33);  // the message fills the rest
    return EM;
  };
  const auto Oaep = [&](uint8_t Y, bool GoodLabel, uint8_t Stray, bool One) {
    TBytes DB = BytesOfHex("da39a3ee5e6b4b0d3255bfef95601890afd80709");  // SHA-1 of the empty label
    if (!GoodLabel) DB[5] ^= 1;
    DB.insert(DB.end(), 20, 0);
    DB.push_back(Stray);  // 0: one more zero of the padding string
    if (One) DB.push_back(0x01);
    DB.resize(KLen - HLen - 1, 0x33);
    TBytes Seed(HLen, 0x77), Mask;
    TScKey::MGF1(Mask, Seed, int32_t(DB.size()), haSHA1);
    for (size_t I = 0; I < DB.size(); ++I) DB[I] ^= Mask[I];
    TScKey::MGF1(Mask, DB, int32_t(HLen), haSHA1);
    for (size_t I = 0; I < HLen; ++I) Seed[I] ^= Mask[I];
    TBytes EM{Y};
    EM.insert(EM.end(), Seed.begin(), Seed.end());
    EM.insert(EM.end(), DB.begin(), DB.end());
    return EM;
  };
  struct TCase {
    const char* What;
    TScPaddingMode Padding;
    TBytes EM;
    bool Valid;
  };
  const TCase Cases[] = {
      {"v1.5 well formed", TScPaddingMode::pmPKCS2, V15(8, 0, 2, true), true},
      {"v1.5 long padding", TScPaddingMode::pmPKCS2, V15(100, 0, 2, true), true},
      {"v1.5 empty message", TScPaddingMode::pmPKCS2, V15(KLen - 3, 0, 2, true), true},
      {"v1.5 padding of 7", TScPaddingMode::pmPKCS2, V15(7, 0, 2, true), false},
      {"v1.5 padding of 1", TScPaddingMode::pmPKCS2, V15(1, 0, 2, true), false},
      {"v1.5 no padding", TScPaddingMode::pmPKCS2, V15(0, 0, 2, true), false},
      {"v1.5 no separator", TScPaddingMode::pmPKCS2, V15(KLen - 2, 0, 2, false), false},
      {"v1.5 signature block", TScPaddingMode::pmPKCS2, V15(8, 0, 1, true), false},
      {"v1.5 first octet", TScPaddingMode::pmPKCS2, V15(8, 1, 2, true), false},
      {"oaep well formed", TScPaddingMode::pmOAEP, Oaep(0, true, 0, true), true},
      {"oaep first octet", TScPaddingMode::pmOAEP, Oaep(1, true, 0, true), false},
      {"oaep label hash", TScPaddingMode::pmOAEP, Oaep(0, false, 0, true), false},
      {"oaep stray octet", TScPaddingMode::pmOAEP, Oaep(0, true, 2, true), false},
      {"oaep no 01", TScPaddingMode::pmOAEP, Oaep(0, true, 0, false), false},
  };
  std::string Input = RSAPrivateNumbers(K);
  for (const TCase& C : Cases) {
    TBytes Enc, Dec;
    K.Encrypt(Enc, C.EM, TScPaddingMode::pmNone);
    Input += std::string("\n") + (C.Padding == TScPaddingMode::pmOAEP ? "oaep " : "v15 ") + HexOf(Enc);
    bool Accepted = true;
    try {
      K.Decrypt(Dec, Enc, C.Padding);
    } catch (const EScError& E) {
      Accepted = false;
      EXPECT_EQ(E.ErrorCode, seIPCorruptData) << C.What;
    }
    EXPECT_EQ(Accepted, C.Valid) << C.What;
    if (Accepted && C.Padding == TScPaddingMode::pmPKCS2)
      EXPECT_EQ(Dec, TBytes(C.EM.begin() + std::ptrdiff_t(KLen - Dec.size()), C.EM.end())) << C.What;
  }
  // The peer answers the message or "bad"; for PKCS #1 v1.5 it may also
  // answer a synthetic message of its own (implicit rejection), never the
  // one a lax parser would find after the first zero octet.
  auto Peer = RunPython(std::string(kRSAPeerPrologue) + R"(
oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
for line in lines[1:]:
    kind, c = line.split()
    try:
        print(key.decrypt(bytes.fromhex(c), oaep if kind == "oaep" else padding.PKCS1v15()).hex() or "-")
    except ValueError:
        print("bad")
)",
                        Input);
  ASSERT_TRUE(Peer.Ok()) << Peer.Out;
  const auto Answers = SplitLines(Peer.Out);
  ASSERT_EQ(Answers.size(), std::size(Cases));
  for (size_t I = 0; I < Answers.size(); ++I) {
    const TCase& C = Cases[I];
    const auto Zero = std::find(C.EM.begin() + 2, C.EM.end(), uint8_t(0));
    const std::string Lax = Zero == C.EM.end() ? "bad" : HexOf(TBytes(Zero + 1, C.EM.end()));
    if (C.Valid && C.Padding == TScPaddingMode::pmPKCS2)
      EXPECT_EQ(Answers[I], Lax.empty() ? "-" : Lax) << C.What;
    else if (C.Valid)
      EXPECT_NE(Answers[I], "bad") << C.What;
    else if (C.Padding == TScPaddingMode::pmOAEP)
      EXPECT_EQ(Answers[I], "bad") << C.What;
    else
      EXPECT_NE(Answers[I], Lax) << C.What;
  }
}

// The masked PKCS #1 v1.5 decryption of key exchanges takes the message
// only from a block that is well formed and whose message has exactly the
// length asked for; otherwise the buffer keeps what the caller put there.
// Its answer is the mask: all ones or zero, never anything between. The
// lengths asked for put each malformed block beside a well-formed one that
// differs from it in one point only.
TEST(KeyOperations, RSAMaskedDecryptionTakesOnlyAWellFormedMessageOfItsLength) {
  TSeededRandom R(52);
  TScKey K;
  K.Generate(aaRSA, 1024, &R);
  constexpr size_t KLen = 128;
  const auto Block = [](size_t PSLen, uint8_t Lead0, uint8_t Lead1, bool Separator) {
    TBytes EM{Lead0, Lead1};
    EM.insert(EM.end(), PSLen, 0x5A);
    if (Separator) EM.push_back(0);
    for (uint8_t B = 1; EM.size() < KLen; ++B) EM.push_back(B ? B : 1);  // the message: no zero
    return EM;
  };
  struct TCase {
    const char* What;
    TBytes EM;
    size_t Length;  // of the message asked for
    bool Taken;
  };
  const TCase Cases[] = {
      {"48-byte message", Block(KLen - 51, 0, 2, true), 48, true},
      {"first byte 01", Block(KLen - 51, 1, 2, true), 48, false},
      {"second byte 01", Block(KLen - 51, 0, 1, true), 48, false},
      {"second byte 00", Block(KLen - 51, 0, 0, true), 48, false},
      {"47 bytes asked", Block(KLen - 51, 0, 2, true), 47, false},
      {"49 bytes asked", Block(KLen - 51, 0, 2, true), 49, false},
      {"no zero separator", Block(KLen - 2, 0, 2, false), 48, false},
      {"no zero separator, nothing asked", Block(KLen - 2, 0, 2, false), 0, false},
      {"padding of 8", Block(8, 0, 2, true), KLen - 11, true},
      {"padding of 7", Block(7, 0, 2, true), KLen - 10, false},
      {"padding of 0", Block(0, 0, 2, true), KLen - 3, false},
      {"empty message", Block(KLen - 3, 0, 2, true), 0, true},
      {"all zero", TBytes(KLen, 0), 48, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TBytes Enc;
    K.Encrypt(Enc, C.EM, TScPaddingMode::pmNone);
    const TBytes Kept(C.Length, 0xEE);
    TBytes Secret = Kept;
    const uint32_t Mask = K.DecryptPKCS1Masked(Secret, Enc);
    EXPECT_EQ(Mask, C.Taken ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(Secret, C.Taken ? TBytes(C.EM.end() - std::ptrdiff_t(C.Length), C.EM.end()) : Kept);
  }
  // What follows only from the ciphertext, which the sender knows, may
  // still be refused aloud: a block of the wrong length, or not below the
  // modulus.
  TBytes Secret(48, 0);
  EXPECT_EQ(MessageOf<EScError>([&] { K.DecryptPKCS1Masked(Secret, TBytes(KLen - 1, 1)); }),
            "An error occurred when encrypting data: Invalid message length");
  EXPECT_EQ(MessageOf<EScError>([&] { K.DecryptPKCS1Masked(Secret, TBytes(KLen, 0xFF)); }),
            "An error occurred when encrypting data: Message representative out of range");
}

TEST(KeyOperations, RSAEncryptionBothWaysWithThePeer) {
  TSeededRandom R(35);
  TScKey K;
  K.Generate(aaRSA, 2048, &R);
  const TBytes Msg = Text("secret text");
  TBytes OursV15, OursOAEP;
  K.Encrypt(OursV15, Msg, TScPaddingMode::pmPKCS2);
  K.Encrypt(OursOAEP, Msg, TScPaddingMode::pmOAEP);
  std::string Script = std::string(kRSAPeerPrologue) + R"(
m = bytes.fromhex(lines[1])
oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
print(key.decrypt(bytes.fromhex(lines[2]), padding.PKCS1v15()).hex())
print(key.decrypt(bytes.fromhex(lines[3]), oaep).hex())
print(pub.encrypt(m, padding.PKCS1v15()).hex())
print(pub.encrypt(m, oaep).hex())
)";
  auto Res = RunPython(Script, RSAPrivateNumbers(K) + "\n" + HexOf(Msg) + "\n" + HexOf(OursV15) + "\n" +
                                   HexOf(OursOAEP));
  ASSERT_TRUE(Res.Ok());
  auto Out = SplitLines(Res.Out);
  ASSERT_EQ(Out.size(), 4u);
  EXPECT_EQ(Out[0], HexOf(Msg));
  EXPECT_EQ(Out[1], HexOf(Msg));
  TBytes Dec;
  K.Decrypt(Dec, BytesOfHex(Out[2]), TScPaddingMode::pmPKCS2);
  EXPECT_EQ(Dec, Msg);
  K.Decrypt(Dec, BytesOfHex(Out[3]), TScPaddingMode::pmOAEP);
  EXPECT_EQ(Dec, Msg);
}

std::string DSANumbers(TScKey& K) {
  const TScDSAData& D = K.DSAData();
  return Hex(D.P) + " " + Hex(D.Q) + " " + Hex(D.G) + " " + Hex(D.Y) + " " + Hex(D.X);
}

// DSA signatures are DER Dss-Sig-Value and a digest longer than Q is cut to
// its leftmost bits: SHA-256 and SHA-512 on a 160-bit Q, both ways.
TEST(KeyOperations, DSABothWaysWithThePeer) {
  TSeededRandom R(36);
  TScKey K;
  K.Generate(aaDSA, 1024, &R);
  const TBytes Msg = Text("dsa message");
  const TScHashAlgorithm Hashes[] = {haSHA1, haSHA2_256, haSHA2_512};
  std::string In = DSANumbers(K) + "\n" + HexOf(Msg);
  std::vector<TBytes> Ours;
  for (TScHashAlgorithm H : Hashes) {
    TBytes S1, S2;
    K.Sign(S1, Msg, H);
    K.Sign(S2, Msg, H);
    EXPECT_NE(S1, S2);
    EXPECT_TRUE(K.Verify(Msg, S1, H));
    EXPECT_TRUE(K.Verify(Msg, S2, H));
    In += "\n" + HexOf(S1);
    Ours.push_back(S1);
  }
  auto Res = RunPython(R"(
import sys
from cryptography.hazmat.primitives.asymmetric import dsa
from cryptography.hazmat.primitives import hashes
lines = open(sys.argv[1]).read().split("\n")
p, q, g, y, x = [int(v, 16) for v in lines[0].split()]
key = dsa.DSAPrivateNumbers(x, dsa.DSAPublicNumbers(y, dsa.DSAParameterNumbers(p, q, g))).private_key()
m = bytes.fromhex(lines[1])
for i, h in enumerate([hashes.SHA1(), hashes.SHA256(), hashes.SHA512()]):
    try:
        key.public_key().verify(bytes.fromhex(lines[2 + i]), m, h)
        print("ok")
    except Exception:
        print("bad")
    print(key.sign(m, h).hex())
)",
                       In);
  ASSERT_TRUE(Res.Ok());
  auto Out = SplitLines(Res.Out);
  ASSERT_EQ(Out.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Out[size_t(2 * i)], "ok") << i;
    EXPECT_TRUE(K.Verify(Msg, BytesOfHex(Out[size_t(2 * i + 1)]), Hashes[i])) << i;
  }
}

// Out-of-range halves and encodings other than strict DER are not valid.
TEST(KeyOperations, DSARejectsBadSignatures) {
  TSeededRandom R(37);
  TScKey K;
  K.Generate(aaDSA, 1024, &R);
  const TScDSAData& D = K.DSAData();
  const TBytes Hash = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(Text("m"));
  TBytes Sig;
  K.SignHash(Sig, Hash, haSHA2_256);
  ASSERT_TRUE(K.VerifyHash(Hash, Sig, haSHA2_256));
  // Sig is SEQ { INT r, INT s }.
  auto Der = [](const TBigInteger& A, const TBigInteger& B) {
    auto Int = [](const TBigInteger& V) {
      TBytes C = V.ToBytes();
      if (C.empty()) C.push_back(0);
      if (C[0] & 0x80) C.insert(C.begin(), 0);
      TBytes Out{0x02, uint8_t(C.size())};
      Out.insert(Out.end(), C.begin(), C.end());
      return Out;
    };
    TBytes Body = Int(A), S = Int(B);
    Body.insert(Body.end(), S.begin(), S.end());
    TBytes Out{0x30, uint8_t(Body.size())};
    Out.insert(Out.end(), Body.begin(), Body.end());
    return Out;
  };
  size_t RLen = Sig[3];
  const TBigInteger Rv = TBigInteger::CreateFromBytes(TBytes(Sig.begin() + 4, Sig.begin() + 4 + std::ptrdiff_t(RLen)));
  const TBigInteger Sv = TBigInteger::CreateFromBytes(TBytes(Sig.begin() + 6 + std::ptrdiff_t(RLen), Sig.end()));
  ASSERT_EQ(Der(Rv, Sv), Sig);
  EXPECT_FALSE(K.VerifyHash(Hash, Der(Rv, Sv.Add(D.Q)), haSHA2_256));
  EXPECT_FALSE(K.VerifyHash(Hash, Der(Rv.Add(D.Q), Sv), haSHA2_256));
  EXPECT_FALSE(K.VerifyHash(Hash, Der(TBigInteger(), Sv), haSHA2_256));
  EXPECT_FALSE(K.VerifyHash(Hash, Der(Rv, TBigInteger()), haSHA2_256));
  TBytes Trailing = Sig;
  Trailing.push_back(0);
  EXPECT_FALSE(K.VerifyHash(Hash, Trailing, haSHA2_256));
  EXPECT_FALSE(K.VerifyHash(Hash, TBytes(40, 1), haSHA2_256));  // the bare r || s form
  EXPECT_FALSE(K.VerifyHash(Hash, TBytes(), haSHA2_256));
}

TEST(KeyOperations, ECDSAAndEd25519WithThePeer) {
  TSeededRandom R(38);
  TScKey K;
  K.GenerateEC(secp256r1, &R);
  const TBytes Msg = Text("ec message");
  const TBytes Hash = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(Msg);
  TBytes Sig;
  K.SignHash(Sig, Hash, haSHA2_256);
  EXPECT_TRUE(K.VerifyHash(Hash, Sig, haSHA2_256));

  // An Ed25519 key from a seed signs the message itself.
  const TBytes Seed = BytesOfHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  TScECData D;
  D.ECName = x25519;
  auto C = std::make_unique<TScECCryptographyX25519>();
  C->Mode = TScECCryptographyX25519::mdEd25519;
  auto Pt = std::make_unique<TScECPointX25519>();
  Ed25519PublicKey(Pt->Bytes.data(), Seed.data());
  D.Crypto = std::move(C);
  D.PublicPoint = std::move(Pt);
  D.PrivateSeed = Seed;
  TScKey Ed;
  Ed.SetECData(std::move(D));
  TBytes EdSig;
  Ed.Sign(EdSig, TBytes(), haNone);
  // RFC 8032 test 1: the empty message.
  EXPECT_EQ(HexOf(EdSig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed.Verify(TBytes(), EdSig, haNone));

  const auto* P = dynamic_cast<const TScECPointBI*>(K.ECData().PublicPoint.get());
  ASSERT_NE(P, nullptr);
  auto Res = RunPython(R"(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed
from cryptography.hazmat.primitives import hashes
x, y, sig, h = open(sys.argv[1]).read().split()
pub = ec.EllipticCurvePublicNumbers(int(x, 16), int(y, 16), ec.SECP256R1()).public_key()
pub.verify(bytes.fromhex(sig), bytes.fromhex(h), ec.ECDSA(Prehashed(hashes.SHA256())))
print("ok")
)",
                       Hex(P->X) + " " + Hex(P->Y) + " " + HexOf(Sig) + " " + HexOf(Hash));
  ASSERT_TRUE(Res.Ok());
  EXPECT_EQ(testtools::Trim(Res.Out), "ok");
}

TEST(KeyOperations, RefusalsByKeyKind) {
  TSeededRandom R(39);
  TScKey Rsa, Pub, Dsa, Ec;
  Rsa.Generate(aaRSA, 512, &R);
  TScRSAData P;
  P.PubExp = Rsa.RSAData().PubExp;
  P.PubMod = Rsa.RSAData().PubMod;
  Pub.SetRSAData(P);
  Dsa.Generate(aaDSA, 512, &R);
  Ec.GenerateEC(secp256r1, &R);
  TBytes Out;
  const TBytes Data(10, 1);
  EXPECT_EQ(MessageOf<EScError>([&] { Pub.Sign(Out, Data, haSHA1); }),
            "The data can not be signed by a non private key");
  EXPECT_EQ(MessageOf<EScError>([&] { Pub.Decrypt(Out, TBytes(64, 1), TScPaddingMode::pmPKCS2); }),
            "The data can not be decrypted by a non private key");
  EXPECT_EQ(MessageOf<EScError>([&] { Dsa.Encrypt(Out, Data, TScPaddingMode::pmPKCS2); }),
            "The data can not be encrypted by a DSA key");
  EXPECT_EQ(MessageOf<EScError>([&] { Ec.Encrypt(Out, Data, TScPaddingMode::pmOAEP); }),
            "The data can not be encrypted by a EC key");
  EXPECT_EQ(MessageOf<EScError>([&] { Ec.Decrypt(Out, Data, TScPaddingMode::pmOAEP); }),
            "The data can not be encrypted by a EC key");
  EXPECT_EQ(MessageOf<EScError>([&] { Rsa.Sign(Out, Data, haSHA1, TScPaddingMode::pmOAEP); }),
            "Padding mode is improper");
  // A 512-bit key has no room for a SHA-512 DigestInfo.
  EXPECT_EQ(MessageOf<EScError>([&] { Rsa.Sign(Out, Data, haSHA2_512); }),
            "An error occurred when encrypting data: Message too long");
  // Public encryption works with the public part alone.
  TBytes Enc, Dec;
  Pub.Encrypt(Enc, Data, TScPaddingMode::pmPKCS2);
  Rsa.Decrypt(Dec, Enc, TScPaddingMode::pmPKCS2);
  EXPECT_EQ(Dec, Data);
}

}  // namespace

namespace {

TBytes FileBytes(const std::filesystem::path& P) {
  std::ifstream F(P, std::ios::binary);
  return TBytes((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
}

bool PutBytes(const std::filesystem::path& P, const TBytes& B) {
  return testtools::WriteFile(P, std::string(B.begin(), B.end()));
}

std::string Exported(TScKey& K, bool PublicOnly) {
  TMemoryStream M;
  K.ExportTo(&M, PublicOnly, "", saAES256_cbc, PublicOnly ? kfPKCS1 : kfPKCS8);
  return std::string(static_cast<const char*>(M.Memory()), size_t(M.Size()));
}

}  // namespace

// Every signature and encryption scheme both ways with openssl: what we make
// openssl accepts, and what openssl makes we accept (and reject once a byte
// of the message changes). $K is the private key, $P the public key, $M the
// message, $D its digest, $S the signature or ciphertext file, $O openssl's
// output.
TEST(KeyOperations, SchemesBothWaysWithOpenSSL) {
  TTempDir Dir;
  const std::string D = Dir.Path().string();
  TSeededRandom R(57);
  TScKey Rsa, RsaSha2, Dsa, Ec, P256, P521, Ed;
  Rsa.Generate(aaRSA, 2048, &R);
  Ec.GenerateEC(secp384r1, &R);
  P256.GenerateEC(secp256r1, &R);
  P521.GenerateEC(secp521r1, &R);
  // The same RSA key with SHA-2 parameters for OAEP and PSS.
  RsaSha2.Assign(&Rsa);
  TScOAEPParams Oaep;
  Oaep.SetHashAlgorithm(haSHA2_256);
  Oaep.MaskGenHashAlgorithm = haSHA2_256;
  RsaSha2.SetOAEPParams(Oaep);
  TScPSSParams PssParams;
  PssParams.MaskGenHashAlgorithm = haSHA2_512;
  PssParams.SaltLength = 64;
  RsaSha2.SetPSSParams(PssParams);
  ASSERT_TRUE(testtools::RunCommand("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 "
                                    "-pkeyopt dsa_paramgen_q_bits:224 -out " + D + "/dp 2>/dev/null && "
                                    "openssl genpkey -paramfile " + D + "/dp -out " + D + "/dsa.pem 2>/dev/null && "
                                    "openssl genpkey -algorithm ED25519 -out " + D + "/ed.pem 2>/dev/null")
                  .Ok());
  Dsa.ImportFromFile(D + "/dsa.pem");
  Ed.ImportFromFile(D + "/ed.pem");

  enum TKind { kSign, kEncrypt };
  struct TCase {
    const char* Name;
    TScKey* Key;
    TKind Kind;
    TScHashAlgorithm Hash;  // the digest signed (haNone: the message itself)
    TScPaddingMode Padding;
    const char* Theirs;  // openssl making $O from $M/$D
    const char* Check;   // openssl checking our $S
  };
  const char* const Pss = " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:20 -pkeyopt rsa_mgf1_md:sha1";
  const std::string PssSign = std::string("openssl pkeyutl -sign -inkey $K -pkeyopt digest:sha256") + Pss + " -in $D -out $O";
  const std::string PssCheck =
      std::string("openssl pkeyutl -verify -pubin -inkey $P -pkeyopt digest:sha256") + Pss + " -in $D -sigfile $S";
  const TCase Cases[] = {
      {"rsa pkcs1 sha256", &Rsa, kSign, haSHA2_256, TScPaddingMode::pmPKCS1,
       "openssl dgst -sha256 -sign $K -out $O $M", "openssl dgst -sha256 -verify $P -signature $S $M"},
      {"rsa pkcs1 sha512", &Rsa, kSign, haSHA2_512, TScPaddingMode::pmPKCS1,
       "openssl dgst -sha512 -sign $K -out $O $M", "openssl dgst -sha512 -verify $P -signature $S $M"},
      {"rsa pkcs1 sha1", &Rsa, kSign, haSHA1, TScPaddingMode::pmPKCS1,
       "openssl pkeyutl -sign -inkey $K -pkeyopt digest:sha1 -in $D -out $O",
       "openssl pkeyutl -verify -pubin -inkey $P -pkeyopt digest:sha1 -in $D -sigfile $S"},
      {"rsa pss sha256", &Rsa, kSign, haSHA2_256, TScPaddingMode::pmPSS, PssSign.c_str(), PssCheck.c_str()},
      {"rsa pkcs1 encryption", &Rsa, kEncrypt, haNone, TScPaddingMode::pmPKCS2,
       "openssl pkeyutl -encrypt -pubin -inkey $P -in $M -out $O", "openssl pkeyutl -decrypt -inkey $K -in $S"},
      {"rsa oaep", &Rsa, kEncrypt, haNone, TScPaddingMode::pmOAEP,
       "openssl pkeyutl -encrypt -pubin -inkey $P -pkeyopt rsa_padding_mode:oaep -in $M -out $O",
       "openssl pkeyutl -decrypt -inkey $K -pkeyopt rsa_padding_mode:oaep -in $S"},
      {"rsa raw", &Rsa, kEncrypt, haNone, TScPaddingMode::pmNone,
       "openssl pkeyutl -encrypt -pubin -inkey $P -pkeyopt rsa_padding_mode:none -in $M -out $O",
       "openssl pkeyutl -decrypt -inkey $K -pkeyopt rsa_padding_mode:none -in $S"},
      {"rsa pss sha512 salt 64", &RsaSha2, kSign, haSHA2_512, TScPaddingMode::pmPSS,
       "openssl dgst -sha512 -sign $K -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:64 "
       "-sigopt rsa_mgf1_md:sha512 -out $O $M",
       "openssl dgst -sha512 -verify $P -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:64 "
       "-sigopt rsa_mgf1_md:sha512 -signature $S $M"},
      {"rsa oaep sha256", &RsaSha2, kEncrypt, haNone, TScPaddingMode::pmOAEP,
       "openssl pkeyutl -encrypt -pubin -inkey $P -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
       "-pkeyopt rsa_mgf1_md:sha256 -in $M -out $O",
       "openssl pkeyutl -decrypt -inkey $K -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
       "-pkeyopt rsa_mgf1_md:sha256 -in $S"},
      {"dsa sha256", &Dsa, kSign, haSHA2_256, TScPaddingMode::pmPKCS1,
       "openssl pkeyutl -sign -inkey $K -in $D -out $O", "openssl pkeyutl -verify -pubin -inkey $P -in $D -sigfile $S"},
      {"ecdsa p384 sha384", &Ec, kSign, haSHA2_384, TScPaddingMode::pmPKCS1,
       "openssl dgst -sha384 -sign $K -out $O $M", "openssl dgst -sha384 -verify $P -signature $S $M"},
      {"ecdsa p256 sha256", &P256, kSign, haSHA2_256, TScPaddingMode::pmPKCS1,
       "openssl dgst -sha256 -sign $K -out $O $M", "openssl dgst -sha256 -verify $P -signature $S $M"},
      {"ecdsa p521 sha512", &P521, kSign, haSHA2_512, TScPaddingMode::pmPKCS1,
       "openssl dgst -sha512 -sign $K -out $O $M", "openssl dgst -sha512 -verify $P -signature $S $M"},
      {"ed25519", &Ed, kSign, haNone, TScPaddingMode::pmPKCS1,
       "openssl pkeyutl -sign -rawin -inkey $K -in $M -out $O",
       "openssl pkeyutl -verify -rawin -pubin -inkey $P -in $M -sigfile $S"},
  };
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string B = D + "/c" + std::to_string(N++);
    ASSERT_TRUE(testtools::WriteFile(B + ".key", Exported(*C.Key, false)));
    ASSERT_TRUE(testtools::WriteFile(B + ".pub", Exported(*C.Key, true)));
    // The message: for raw RSA a full block below the modulus.
    TBytes Msg = Text("message number " + std::to_string(N));
    if (C.Padding == TScPaddingMode::pmNone) {
      Msg.assign(size_t(C.Key->KeySize()), 0x5A);
      Msg[0] = 0x01;
    }
    ASSERT_TRUE(PutBytes(B + ".msg", Msg));
    const TBytes Digest = C.Hash == haNone ? Msg : CipherFactory::CreateHash(C.Hash)->ComputeHash(Msg);
    ASSERT_TRUE(PutBytes(B + ".dig", Digest));
    auto Fill = [&](std::string S) {
      for (auto [From, To] : {std::pair<std::string, std::string>{"$K", B + ".key"}, {"$P", B + ".pub"},
                              {"$M", B + ".msg"}, {"$D", B + ".dig"}, {"$S", B + ".ours"}, {"$O", B + ".theirs"}})
        for (size_t P; (P = S.find(From)) != std::string::npos;) S.replace(P, 2, To);
      return S;
    };
    // Ours to openssl.
    TBytes Ours;
    if (C.Kind == kSign) {
      C.Key->SignHash(Ours, Digest, C.Hash, C.Padding);
      ASSERT_TRUE(PutBytes(B + ".ours", Ours));
      auto V = testtools::RunCommand(Fill(C.Check) + " 2>&1");
      EXPECT_TRUE(V.Ok()) << V.Out;
    } else {
      C.Key->Encrypt(Ours, Msg, C.Padding);
      ASSERT_TRUE(PutBytes(B + ".ours", Ours));
      auto V = testtools::RunCommand(Fill(C.Check) + " 2>/dev/null");
      ASSERT_TRUE(V.Ok());
      EXPECT_EQ(HexOf(TBytes(V.Out.begin(), V.Out.end())), HexOf(Msg));
    }
    // openssl's to ours.
    auto T = testtools::RunCommand(Fill(C.Theirs) + " 2>&1");
    ASSERT_TRUE(T.Ok()) << T.Out;
    TBytes Theirs = FileBytes(B + ".theirs");
    if (C.Kind == kSign) {
      EXPECT_TRUE(C.Key->VerifyHash(Digest, Theirs, C.Hash, C.Padding));
      TBytes Changed = Digest;
      Changed[0] ^= 1;
      EXPECT_FALSE(C.Key->VerifyHash(Changed, Theirs, C.Hash, C.Padding));
      // PKCS #1 v1.5 signatures are deterministic: the same bytes.
      if (C.Key == &Rsa && C.Padding == TScPaddingMode::pmPKCS1) {
        EXPECT_EQ(HexOf(Ours), HexOf(Theirs));
      }
    } else {
      TBytes Plain;
      C.Key->Decrypt(Plain, Theirs, C.Padding);
      EXPECT_EQ(HexOf(Plain), HexOf(Msg));
    }
  }
}
