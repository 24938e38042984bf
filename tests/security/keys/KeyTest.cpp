/*
 * Tests generation, checking, comparison, copying and storage of TScKey keys, the private-value
 * helper RandomBelow and the prime sieve. Generated RSA, DSA and P-256 keys are checked against
 * their own arithmetic identities. Their numbers are also passed as hex to a Python script using
 * the cryptography package, which must sign and verify with them or derive the same public point.
 * Each generating test seeds its own TSeededRandom, so every run sees the same keys. Error paths
 * are checked through MessageOf by the exact text of the thrown message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ScCurve25519.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScKey.h"

using namespace ax;
using keytest::Hex;
using keytest::TSeededRandom;
using testtools::MessageOf;
using testtools::RunPython;


namespace {

// Built once on first use and shared by every test as the constant 1 in comparisons.
const TBigInteger& BigOne() {
  static const TBigInteger V = TBigInteger::CreateFromInt64(1);
  return V;
}

TEST(Key, GenerateRefusesBadArguments) {
  TScKey K;
  // Both 1000 and 0 get the divisibility message, and so does -128 even though it divides evenly,
  // so non-positive counts are refused with the same text.
  EXPECT_EQ(MessageOf<EScError>([&] { K.Generate(aaRSA, 1000); }), "BitCount must be divisible 128");
  EXPECT_EQ(MessageOf<EScError>([&] { K.Generate(aaRSA, 0); }), "BitCount must be divisible 128");
  EXPECT_EQ(MessageOf<EScError>([&] { K.Generate(aaDSA, -128); }), "BitCount must be divisible 128");
  EXPECT_EQ(MessageOf<EScError>([&] { K.Generate(aaEC, 256); }),
            "Use the GenerateEC method to generate ECC key");
  // Refused calls leave the key without data.
  EXPECT_FALSE(K.Ready());
}

// The numbers of a generated RSA key agree with each other, and Python's
// cryptography package (OpenSSL) accepts them as a key that signs and
// verifies.
TEST(Key, GeneratesRSAKeysAPeerAccepts) {
  TSeededRandom R(101);
  TScKey K;
  K.Generate(aaRSA, 1024, &R);
  ASSERT_TRUE(K.Ready());
  const TScRSAData& D = K.RSAData();
  EXPECT_EQ(D.PubExp, TBigInteger::CreateFromInt64(65537));
  EXPECT_EQ(D.PubMod.BitCount(), 1024);
  // Checks that n = p·q, that U·Q ≡ 1 (mod P), and that DP and DQ are D reduced modulo p−1 and
  // q−1.
  EXPECT_EQ(D.P.Multiply(D.Q), D.PubMod);
  EXPECT_EQ(D.U.Multiply(D.Q).Modulo(D.P), BigOne());
  EXPECT_EQ(D.DP, D.D.Modulo(D.P.SubtractInt(1)));
  EXPECT_EQ(D.DQ, D.D.Modulo(D.Q.SubtractInt(1)));
  // KeySize counts bytes and BitCount counts bits: 1024 / 8 = 128.
  EXPECT_EQ(K.KeySize(), 128);
  EXPECT_EQ(K.BitCount(), 1024);
  EXPECT_TRUE(K.IsPrivate());

  const char* Script = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import rsa, padding
from cryptography.hazmat.primitives import hashes
n, e, d, p, q, dp, dq, u = [int(x, 16) for x in open(sys.argv[1]).read().split()]
pub = rsa.RSAPublicNumbers(e, n)
key = rsa.RSAPrivateNumbers(p, q, d, dp, dq, u, pub).private_key()
sig = key.sign(b"m", padding.PKCS1v15(), hashes.SHA256())
key.public_key().verify(sig, b"m", padding.PKCS1v15(), hashes.SHA256())
print("ok")
)";
  // The order must match the script's unpacking (n, e, d, p, q, dp, dq, u). The Python library's
  // iqmp is q⁻¹ mod p, which is the U checked above.
  std::string In = Hex(D.PubMod) + " " + Hex(D.PubExp) + " " + Hex(D.D) + " " + Hex(D.P) + " " +
                   Hex(D.Q) + " " + Hex(D.DP) + " " + Hex(D.DQ) + " " + Hex(D.U);
  auto Res = RunPython(Script, In);
  ASSERT_TRUE(Res.Ok());
  EXPECT_EQ(testtools::Trim(Res.Out), "ok");
}

TEST(Key, GeneratesDSAKeysAPeerAccepts) {
  TSeededRandom R(202);
  TScKey K;
  K.Generate(aaDSA, 1024, &R);
  const TScDSAData& D = K.DSAData();
  // Checks that q is 160 bits and divides p−1, that g has order q (g^q mod p = 1), that x lies in
  // [1, q), and that y = g^x mod p.
  EXPECT_EQ(D.Q.BitCount(), 160);
  EXPECT_EQ(D.P.BitCount(), 1024);
  EXPECT_TRUE(D.P.SubtractInt(1).Modulo(D.Q).IsZero());
  EXPECT_EQ(D.G.ModPow(D.Q, D.P), BigOne());
  EXPECT_TRUE(D.X.GreaterOrEqual(BigOne()) && D.X.LessThan(D.Q));
  EXPECT_EQ(D.Y, D.G.ModPow(D.X, D.P));
  EXPECT_EQ(K.KeySize(), 128);
  EXPECT_TRUE(K.IsPrivate());

  const char* Script = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import dsa
from cryptography.hazmat.primitives import hashes
p, q, g, y, x = [int(v, 16) for v in open(sys.argv[1]).read().split()]
key = dsa.DSAPrivateNumbers(x, dsa.DSAPublicNumbers(y, dsa.DSAParameterNumbers(p, q, g))).private_key()
sig = key.sign(b"m", hashes.SHA1())
key.public_key().verify(sig, b"m", hashes.SHA1())
print("ok")
)";
  // Sent in the order p, q, g, y, x that the script unpacks.
  auto Res = RunPython(Script, Hex(D.P) + " " + Hex(D.Q) + " " + Hex(D.G) + " " + Hex(D.Y) + " " +
                                   Hex(D.X));
  ASSERT_TRUE(Res.Ok());
  EXPECT_EQ(testtools::Trim(Res.Out), "ok");
}

// Private values are uniform below the bound: the top bits of a 160-bit
// bound are not fixed (a generator that sets the two highest bits would
// give every value the top bit).
TEST(Key, RandomBelowIsUniform) {
  TSeededRandom R(7);
  const TBigInteger Bound = TBigInteger::CreateFromString("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC5", 16);
  int TopSet = 0, SecondSet = 0;
  const int N = 400;
  // 400 draws, each of which must stay inside [1, Bound), while bits 159 and 158 are counted.
  for (int i = 0; i < N; ++i) {
    TBigInteger V = RandomBelow(Bound, &R);
    ASSERT_TRUE(V.GreaterOrEqual(BigOne()) && V.LessThan(Bound));
    TopSet += V.TestBit(159);
    SecondSet += V.TestBit(158);
  }
  // With fair bits each count is near 200. The window 140 to 260 allows for chance, but a bit that
  // is always set would give 400 and fail.
  EXPECT_GT(TopSet, N / 2 - 60);
  EXPECT_LT(TopSet, N / 2 + 60);
  EXPECT_GT(SecondSet, N / 2 - 60);
  EXPECT_LT(SecondSet, N / 2 + 60);
  // A bound of 2 leaves only 1.
  EXPECT_EQ(RandomBelow(TBigInteger::CreateFromInt64(2), &R), BigOne());
  // A bound of 1 leaves no value in [1, 1), so it is refused.
  EXPECT_EQ(MessageOf<EScError>([&] { RandomBelow(BigOne(), &R); }), "Invalid input arguments");
}

TEST(Key, GeneratesECKeys) {
  struct TCase {
    TScECName Name;
    int32_t Size, Bits;
  };
  // A binary curve counts the bits of its reduction polynomial (m + 1).
  const TCase Cases[] = {{secp256r1, 32, 256}, {secp521r1, 66, 521}, {sect163k1, 21, 164},
                         {x25519, 32, 256}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(int(C.Name));
    // Each curve gets its own seed, derived from its enum value.
    TSeededRandom R(uint64_t(C.Name) + 1);
    TScKey K;
    K.GenerateEC(C.Name, &R);
    EXPECT_EQ(K.Algorithm(), aaEC);
    // Byte sizes round the bit count up: 521 bits give 66 bytes and 164 bits give 21.
    EXPECT_EQ(K.KeySize(), C.Size);
    EXPECT_EQ(K.BitCount(), C.Bits);
    EXPECT_TRUE(K.IsPrivate());
    const TScECData& D = K.ECData();
    EXPECT_EQ(D.ECName, C.Name);
    // An x25519 key carries its crypto object in X25519 mode and a 32-byte seed. Every other curve
    // is checked by recomputing the public point as PrivateKey·G and comparing it with the stored
    // one.
    if (C.Name == x25519) {
      auto* X = dynamic_cast<TScECCryptographyX25519*>(D.Crypto.get());
      ASSERT_NE(X, nullptr);
      EXPECT_EQ(X->Mode, TScECCryptographyX25519::mdX25519);
      EXPECT_EQ(D.PrivateSeed.size(), 32u);
    } else {
      auto* Curve = dynamic_cast<TScECCryptographyBI*>(D.Crypto.get());
      ASSERT_NE(Curve, nullptr);
      auto Pub = Curve->MulPoint(&Curve->G, D.PrivateKey);
      EXPECT_TRUE(Pub->IsEqual(D.PublicPoint.get()));
    }
  }
}

// The public point of a P-256 key is the one the peer derives from its
// private value.
TEST(Key, ECPublicPointMatchesPeer) {
  TSeededRandom R(99);
  TScKey K;
  K.GenerateEC(secp256r1, &R);
  const TScECData& D = K.ECData();
  auto* Pt = dynamic_cast<const TScECPointBI*>(D.PublicPoint.get());
  ASSERT_NE(Pt, nullptr);
  const char* Script = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
d = int(open(sys.argv[1]).read(), 16)
n = ec.derive_private_key(d, ec.SECP256R1()).public_key().public_numbers()
print("%X %X" % (n.x, n.y))
)";
  // The script prints X and Y with %X, so the comparison expects Hex to give the same uppercase,
  // unpadded digits.
  auto Res = RunPython(Script, Hex(D.PrivateKey));
  ASSERT_TRUE(Res.Ok());
  EXPECT_EQ(testtools::Trim(Res.Out), Hex(Pt->X) + " " + Hex(Pt->Y));
}

// A key that has no data reports sizes of 0, is not private, defaults to aaRSA, and throws from
// its data accessor and from CheckBroken.
TEST(Key, NotReadyKeyReportsNothing) {
  TScKey K;
  EXPECT_EQ(K.KeySize(), 0);
  EXPECT_EQ(K.BitCount(), 0);
  EXPECT_FALSE(K.IsPrivate());
  EXPECT_EQ(K.Algorithm(), aaRSA);
  EXPECT_EQ(MessageOf<EScError>([&] { K.RSAData(); }), "Storage is no set");
  EXPECT_EQ(MessageOf<EScError>([&] { K.CheckBroken(); }), "Key is broken");
}

// Copies only the modulus and exponent, so a key built from the result is not private, as checked
// below.
TScRSAData PublicPart(const TScRSAData& D) {
  TScRSAData P;
  P.PubExp = D.PubExp;
  P.PubMod = D.PubMod;
  return P;
}

// A private key equals its public-only copy in both directions, and two separately generated keys
// differ.
TEST(Key, EqualityComparesPublicPartsUnlessBothArePrivate) {
  TSeededRandom R(5);
  TScKey A, B, Pub, Other;
  A.Generate(aaRSA, 512, &R);
  Other.Generate(aaRSA, 512, &R);
  Pub.SetRSAData(PublicPart(A.RSAData()));
  EXPECT_FALSE(Pub.IsPrivate());
  EXPECT_TRUE(A.IsEqual(&Pub));
  EXPECT_TRUE(Pub.IsEqual(&A));
  EXPECT_FALSE(A.IsEqual(&Other));
  // DP is not compared; D is.
  TScRSAData Changed = A.RSAData();
  Changed.DP = Changed.DP.AddInt(2);
  B.SetRSAData(Changed);
  EXPECT_TRUE(A.IsEqual(&B));
  Changed.D = Changed.D.AddInt(2);
  B.SetRSAData(Changed);
  EXPECT_FALSE(A.IsEqual(&B));

  // An EC key never equals an RSA key, and two P-256 keys from successive draws differ.
  TScKey E1, E2;
  E1.GenerateEC(secp256r1, &R);
  EXPECT_FALSE(E1.IsEqual(&A));
  E2.GenerateEC(secp256r1, &R);
  EXPECT_FALSE(E1.IsEqual(&E2));
}

// A clone equals its source. A key in Ed25519 mode holding the same public point is unequal, so
// equality also compares the mode.
TEST(Key, X25519AndEd25519KeysOfTheSameBytesDiffer) {
  TSeededRandom R(11);
  TScKey X, Ed;
  X.GenerateEC(x25519, &R);
  auto Clone = X.Clone();
  auto* Copy = static_cast<TScKey*>(Clone.get());
  EXPECT_TRUE(X.IsEqual(Copy));
  TScECData D;
  D.ECName = x25519;
  // Builds an Ed25519-mode crypto object by hand and pairs it with a copy of X's public point.
  auto C = std::make_unique<TScECCryptographyX25519>();
  C->Mode = TScECCryptographyX25519::mdEd25519;
  D.Crypto = std::move(C);
  auto Pt = std::make_unique<TScECPointX25519>();
  Pt->Assign(X.ECData().PublicPoint.get());
  D.PublicPoint = std::move(Pt);
  Ed.SetECData(std::move(D));
  EXPECT_FALSE(X.IsEqual(&Ed));
}

TEST(Key, CloneIsADeepCopy) {
  TSeededRandom R(12);
  auto K = New<TScKey>();
  K->SetName("k");
  K->GenerateEC(secp384r1, &R);
  auto C = K->Clone();
  TScKey* Copy = static_cast<TScKey*>(C.get());
  EXPECT_EQ(Copy->Name(), "k");
  // Dropping the source before the copy is used shows the copy keeps its own name, curve, private
  // key and point.
  K.reset();
  EXPECT_EQ(Copy->BitCount(), 384);
  auto* Curve = dynamic_cast<TScECCryptographyBI*>(Copy->ECData().Crypto.get());
  ASSERT_NE(Curve, nullptr);
  auto Pub = Curve->MulPoint(&Curve->G, Copy->ECData().PrivateKey);
  EXPECT_TRUE(Pub->IsEqual(Copy->ECData().PublicPoint.get()));
}

// A storage item that is not a key, used to test that Assign rejects other classes.
class TScNotAKey : public TScStorageItem {
  AX_CLASS(TScNotAKey, TScStorageItem)
 protected:
  std::unique_ptr<TScStorageItem> NewOfOwnClass() const override { return New<TScNotAKey>(); }
};

TEST(Key, AssignFromAnotherClassFails) {
  TScKey K;
  TScNotAKey N;
  // Only the first 14 characters of the message are fixed by this test.
  EXPECT_EQ(MessageOf([&] { K.Assign(&N); }).substr(0, 14), "Cannot assign ");
}

TEST(Key, NormalizeRSAData) {
  TSeededRandom R(13);
  TScKey K;
  K.Generate(aaRSA, 512, &R);
  const TScRSAData Good = K.RSAData();
  // U given for the other order of the primes: they are swapped.
  TScRSAData Swapped = Good;
  std::swap(Swapped.P, Swapped.Q);
  // DP and DQ are cleared, so the equality checks below show that normalizing recomputes them
  // after the swap.
  Swapped.DP = Swapped.DQ = TBigInteger();
  TScKey::NormalizeRSAData(Swapped);
  EXPECT_EQ(Swapped.P, Good.P);
  EXPECT_EQ(Swapped.Q, Good.Q);
  EXPECT_EQ(Swapped.DP, Good.DP);
  EXPECT_EQ(Swapped.DQ, Good.DQ);
  TScRSAData Broken = Good;
  // U moved by one is no longer Q's inverse modulo P, so the key is reported broken.
  Broken.U = Broken.U.AddInt(1);
  EXPECT_EQ(MessageOf<EScError>([&] { TScKey::NormalizeRSAData(Broken); }), "Key is broken");
  TScRSAData NoPrimes;
  EXPECT_EQ(MessageOf<EScError>([&] { TScKey::NormalizeRSAData(NoPrimes); }), "Key is broken");
  // Primes that have no inverse of each other (equal, sharing a factor, or
  // one of them 1) make a broken key, not an arithmetic error.
  for (auto [P, Q] : {std::pair{Good.P, Good.P}, std::pair{Good.P.MultiplyInt(3), Good.Q.MultiplyInt(3)},
                      std::pair{Good.P, TBigInteger::CreateFromInt64(1)}}) {
    // Each pair replaces the primes of a good key, so only the primes are at fault.
    TScRSAData Shared = Good;
    Shared.P = P;
    Shared.Q = Q;
    EXPECT_EQ(MessageOf<EScError>([&] { TScKey::NormalizeRSAData(Shared); }), "Key is broken");
  }
}

TEST(Key, GeneratedKeyIsSavedToItsStorage) {
  // Every storage hook is a no-op except saving, which counts calls so the test can see when the
  // list writes a key.
  class TCountingStorage : public TScStorage {
   public:
    int Saves = 0;

   protected:
    void InternalLoad(TScStorageItem*) override {}
    void InternalSave(TScStorageItem*) override { ++Saves; }
    void InternalDelete(TScStorageItem*) override {}
    void InternalRename(TScStorageItem*, const std::string&, bool) override {}
    void InternalGetNames(const TClass*, TStrings*) override {}
    void InternalDeleteStorage() override {}
  } S;
  TSeededRandom R(14);
  TScKeyList L(&S);
  auto K = New<TScKey>();
  K->SetName("k");
  K->GenerateEC(secp256r1, &R);
  // Adding a key to the list saves it once, and regenerating a listed key saves it again.
  TScKey* P = L.Add(K);
  EXPECT_EQ(S.Saves, 1);
  P->Generate(aaRSA, 512, &R);
  EXPECT_EQ(S.Saves, 2);
  // Looking up "K" finds the key named "k", so name lookup ignores case. An unknown name throws.
  EXPECT_EQ(L.KeyByName("K"), P);
  EXPECT_EQ(MessageOf<EScError>([&] { L.KeyByName("x"); }), "Key \"x\" not found");
}

TEST(PrimeSieve, ListsThePrimesBelow16000) {
  // NextPrime(n) returns the next prime above n, or 0 once past the sieve's range.
  TPrimeSieve S(16000);
  EXPECT_EQ(S.NextPrime(0), 2);
  EXPECT_EQ(S.NextPrime(1), 2);
  EXPECT_EQ(S.NextPrime(2), 3);
  EXPECT_EQ(S.NextPrime(4), 5);
  // 15937 is the largest prime covered, so asking past it gives 0, which ends the loop below.
  EXPECT_EQ(S.NextPrime(15936), 15937);
  EXPECT_EQ(S.NextPrime(15937), 0);
  std::vector<int32_t> Listed;
  for (int32_t p = S.NextPrime(0); p != 0; p = S.NextPrime(p)) Listed.push_back(p);
  // The test expects GetPrimeCount to report one more than the primes this loop lists.
  EXPECT_EQ(S.GetPrimeCount(), int32_t(Listed.size()) + 1);
  // Against plain trial division.
  std::vector<int32_t> Expected;
  // Trial division up to √n builds the reference list to 15937.
  for (int32_t n = 2; n <= 15937; ++n) {
    bool Prime = true;
    for (int32_t d = 2; d * d <= n && Prime; ++d) Prime = n % d != 0;
    if (Prime) Expected.push_back(n);
  }
  EXPECT_EQ(Listed, Expected);
  // There are 1858 primes from 2 to 15937.
  EXPECT_EQ(Listed.size(), 1858u);
  // The smallest sieve covers nothing beyond the two fixed answers.
  TPrimeSieve Tiny(0);
  EXPECT_EQ(Tiny.NextPrime(2), 3);
  EXPECT_EQ(Tiny.NextPrime(3), 0);
}

}  // namespace
