// The shared enumerations: their ordinals are part of the interface (sets,
// tables indexed by an enumeration), and sets are bit sets over ordinals.
#include <gtest/gtest.h>

#include "security/base/ScUtils.h"

namespace {

using namespace ax;

// Each row reports its own name on failure, so a moved enumerator is named directly; sets and
// tables are indexed by these ordinals, so inserting an enumerator anywhere but at the end shifts
// every ordinal behind it.
TEST(ScEnumerations, OrdinalsFollowTheDeclaredOrder) {
  struct {
    int Ordinal;
    int Expected;
    const char* Name;
  } Cases[] = {
      {saAES256_ctr, 0, "saAES256_ctr"},
      {saChacha20Poly1305, 8, "saChacha20Poly1305"},
      {saTripleDES_cbc, 13, "saTripleDES_cbc"},
      {sa_RC4, 8, "sa_RC4"},
      {haNone, 0, "haNone"},
      {haSHA2_512, 3, "haSHA2_512"},  // before SHA-224 and SHA-384
      {haSHA2_224, 4, "haSHA2_224"},
      {haMD2, 8, "haMD2"},
      {hmacSHA1, 8, "hmacSHA1"},
      {hmacMD5, 10, "hmacMD5"},
      {keCurve25519Sha256, 0, "keCurve25519Sha256"},
      {keDHExchSha1, 10, "keDHExchSha1"},
      {aaEC, 2, "aaEC"},
      {saRSA_PSS_Encryption, 2, "saRSA_PSS_Encryption"},
      {saDSA_Encryption, 11, "saDSA_Encryption"},
      {saEC_SHA512, 19, "saEC_SHA512"},
      {x25519, 0, "x25519"},
      {secp160r1, 1, "secp160r1"},
      {secp521r1, 11, "secp521r1"},
      {sect163r1, 12, "sect163r1"},
      {sect571k1, 25, "sect571k1"},
      {csaZLibOpenSSH, 2, "csaZLibOpenSSH"},
      {cpAllowSFTP, 3, "cpAllowSFTP"},
      {tmAllowExplicitTLS, 3, "tmAllowExplicitTLS"},
      {ecDirectly, 2, "ecDirectly"},
  };
  for (const auto& C : Cases) EXPECT_EQ(C.Ordinal, C.Expected) << C.Name;
  // Each count constant is the last enumerator plus one, e.g. sect571k1 at 25 gives ScECNameCount
  // 26, so these checks also fail if an enumerator is appended after the one named here.
  EXPECT_EQ(sect571k1 + 1, ScECNameCount);
  EXPECT_EQ(haMD2 + 1, ScHashAlgorithmCount);
  EXPECT_EQ(saTripleDES_cbc + 1, ScSymmetricAlgorithmCount);
  EXPECT_EQ(hmacMD5 + 1, ScHMACAlgorithmCount);
  EXPECT_EQ(saEC_SHA512 + 1, ScSignatureAlgorithmCount);
  // Values of TScECName must fit in one byte.
  EXPECT_EQ(sizeof(TScECName), 1u);
}

TEST(ScEnumerations, SetsAreBitSetsOverOrdinals) {
  TScSymmetricAlgorithms S{saAES256_ctr, saTripleDES_cbc};
  // Bit k of Bits() stands for ordinal k: ordinals 0 and 13 give 0x2001.
  EXPECT_EQ(S.Bits(), (1u << 0) | (1u << 13));
  EXPECT_TRUE(S.Contains(saTripleDES_cbc));
  EXPECT_FALSE(S.Contains(saAES128_gcm));
  S.Exclude(saAES256_ctr);
  EXPECT_EQ(S.Bits(), 1u << 13);
  // haNone through haMD2 are ordinals 0 to 8, so the full set is the low nine bits.
  EXPECT_EQ(TScHashAlgorithms::All().Bits(), 0x1FFu);
  // Here * intersects two sets and - takes their difference.
  EXPECT_EQ((TScHashAlgorithms{haSHA1, haMD5} * TScHashAlgorithms{haMD5}).Bits(), 1u << haMD5);
  EXPECT_TRUE((TScHashAlgorithms{haSHA1} - TScHashAlgorithms{haSHA1}).Empty());
}

}  // namespace
