// HMAC against RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2) as shipped by
// Debian's python3-cryptography-vectors, and its life cycle as a digest.
#include <gtest/gtest.h>

#include "common/VectorFiles.h"
#include "crypto/CRHash.h"
#include "rtl/Exceptions.h"
#include "security/asn1/ScHMAC.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;

TEST(HMAC, RfcVectors) {
  const auto Dir = testtools::CryptographyVectors("HMAC");
  if (Dir.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  struct {
    const char* File;
    THashAlgorithmClass Class;
    int Expected;
  } Files[] = {
      {"rfc-2202-md5.txt", HashClassOf<THash_MD5>(), 7},
      {"rfc-2202-sha1.txt", HashClassOf<THash_SHA1>(), 7},
      {"rfc-4231-sha224.txt", HashClassOf<THash_SHA2_224>(), 6},
      {"rfc-4231-sha256.txt", HashClassOf<THash_SHA2_256>(), 6},
      {"rfc-4231-sha384.txt", HashClassOf<THash_SHA2_384>(), 6},
      {"rfc-4231-sha512.txt", HashClassOf<THash_SHA2_512>(), 6},
  };
  for (const auto& F : Files) {
    int Checked = 0;
    for (const auto& R : testtools::ReadVectorRecords(Dir / F.File)) {
      if (!R.Has("KEY") || !R.Has("MD")) continue;
      THMAC Mac(F.Class, R.Bytes("KEY"));
      EXPECT_EQ(Mac.ComputeHash(R.Bytes("MSG")), R.Bytes("MD")) << F.File << " key " << R.Get("KEY");
      ++Checked;
    }
    EXPECT_EQ(Checked, F.Expected) << F.File;
  }
}

// RFC 4231 test case 6 (a 131-octet key) through the streaming operations.
TEST(HMAC, StreamingAndReuse) {
  const TBytes Key(131, 0xAA);
  const std::string Text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const TBytes Msg(Text.begin(), Text.end());
  const TBytes Expected =
      BytesOfHex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  Ref<THMAC> Mac = MakeRef<THMAC>(HashClassOf<THash_SHA2_256>(), Key);
  EXPECT_EQ(Mac->GetHashSize(), 32);
  Mac->TransformBlock(Msg, 0, 10);
  Mac->TransformBlock(Msg, 10, int32_t(Msg.size()) - 10);
  Mac->TransformFinalBlock(TBytes(), 0, 0);
  EXPECT_EQ(Mac->Hash, Expected);
  Mac->Initialize();
  // Two MACs in a row equal two fresh objects.
  EXPECT_EQ(Mac->ComputeHash(Msg), Expected);
  EXPECT_EQ(Mac->ComputeHash(Msg), Expected);
  // An empty message after a finish with no absorb at all.
  THMAC Fresh(HashClassOf<THash_SHA2_256>(), Key);
  const TBytes Empty = Fresh.ComputeHash(TBytes());
  EXPECT_EQ(Mac->ComputeHash(TBytes()), Empty);
  // Python: hmac.new(b"\xaa"*131, b"", "sha256").hexdigest()
  EXPECT_EQ(Empty, BytesOfHex("44b545def5b97eb719d856a15e327833e520e4770619c0e3eefbde24b71285a7"));
}

TEST(HMAC, BlockSizeKeysAndErrors) {
  // A key of exactly the block size is used as it is; one octet more is
  // hashed. Values from Python's hmac module.
  THMAC A(HashClassOf<THash_SHA2_256>(), TBytes(64, 0x11));
  THMAC B(HashClassOf<THash_SHA2_256>(), TBytes(65, 0x11));
  EXPECT_EQ(A.BlockSize(), 64);
  EXPECT_EQ(THMAC(HashClassOf<THash_SHA2_384>(), TBytes()).BlockSize(), 128);
  const TBytes Msg = {'a', 'b', 'c'};
  EXPECT_EQ(A.ComputeHash(Msg),
            BytesOfHex("289d4efc232e7008dc425c88c558da91af0ea4db129de2a6da75ca9ac4a8fe83"));
  EXPECT_EQ(B.ComputeHash(Msg),
            BytesOfHex("972ba4276c862f1c1f24b08fa1559ac331a3d937ca1b7f63086f59ba4578492d"));
  try {
    THMAC Bad(THashAlgorithmClass{}, TBytes{1});
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Invalid input arguments");
  }
}

}  // namespace
