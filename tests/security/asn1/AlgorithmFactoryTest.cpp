// The algorithm factory: objects, SSH names, text names and OIDs.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

using asn1test::CodeOf;

// NIST SP 800-38A F.2.1 and F.5.1 (first block).
TEST(AlgorithmFactory, CiphersAreMadeWithModeKeyAndIV) {
  // Only one 16-byte block is encrypted, so each expected ciphertext is the first block of the
  // matching published vector; both cases share this key and plaintext and differ only in mode and
  // IV.
  const TBytes Key = BytesOfHex("2b7e151628aed2a6abf7158809cf4f3c");
  const TBytes Plain = BytesOfHex("6bc1bee22e409f96e93d7e117393172a");
  // Each case carries its own IV because CBC uses 000102…0f while CTR starts its counter block at
  // f0f1…ff.
  struct {
    TScSymmetricAlgorithm Algorithm;
    const char* IV;
    const char* Cipher;
  } Cases[] = {
      {saAES128_cbc, "000102030405060708090a0b0c0d0e0f", "7649abac8119b246cee98e9b12e9197d"},
      {saAES128_ctr, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "874d6191b620e3261bef6864990db6ce"},
  };
  for (const auto& C : Cases) {
    Ref<TSymmetricAlgorithm> A = CipherFactory::CreateCipher(C.Algorithm, Key, BytesOfHex(C.IV));
    // EncryptBytes works in place on its argument, so a fresh copy keeps Plain intact for the next
    // case.
    TBytes Data = Plain;
    A->EncryptBytes(Data);
    // Streaming int(C.Algorithm) labels a failure with the enum value of the case that broke.
    EXPECT_EQ(HexOf(Data), C.Cipher) << int(C.Algorithm);
  }
  // CreateCipherEx takes an algorithm and a mode separately; AES-192 yields TCipher_Rijndael, so
  // the class name does not reflect the key size.
  EXPECT_EQ(CipherFactory::CreateCipherEx(sa_RC4, cmECB)->ClassName(), "TCipher_RC4");
  EXPECT_EQ(CipherFactory::CreateCipherEx(sa_AES192, cmCBC)->ClassName(), "TCipher_Rijndael");
  // The value 9, cast into TScSymmetricAlgorithmEx, is expected to be rejected with
  // seInvalidCipherAlgorithm rather than return an object.
  EXPECT_EQ(CodeOf([] { CipherFactory::CreateCipherEx(TScSymmetricAlgorithmEx(9), cmCBC); }),
            seInvalidCipherAlgorithm);
}

TEST(AlgorithmFactory, Digests) {
  struct {
    TScHashAlgorithm Algorithm;
    int Size;
    const char* Class;
  } Cases[] = {{haSHA1, 20, "THash_SHA1"},     {haSHA2_256, 32, "THash_SHA2_256"},
               {haSHA2_512, 64, "THash_SHA2_512"}, {haSHA2_224, 28, "THash_SHA2_224"},
               {haSHA2_384, 48, "THash_SHA2_384"}, {haMD5, 16, "THash_MD5"},
               {haMD4, 16, "THash_MD4"},       {haMD2, 16, "THash_MD2"}};
  // Each digest must round-trip through both its OID and its text name, besides reporting its size
  // and class.
  for (const auto& C : Cases) {
    EXPECT_EQ(CipherFactory::GetHashSize(C.Algorithm), C.Size);
    EXPECT_EQ(CipherFactory::CreateHash(C.Algorithm)->ClassName(), C.Class);
    EXPECT_EQ(CipherFactory::OidToHashAlgorithm(CipherFactory::HashAlgorithmToOid(C.Algorithm)),
              C.Algorithm);
    EXPECT_EQ(CipherFactory::NameToHashAlgorithm(CipherFactory::HashAlgorithmToName(C.Algorithm)),
              C.Algorithm);
  }
  // haNone reports size 0, yet creating a hash for it throws.
  EXPECT_EQ(CipherFactory::GetHashSize(haNone), 0);
  EXPECT_EQ(CodeOf([] { CipherFactory::CreateHash(haNone); }), seInvalidHashAlgorithm);
  // An empty OID maps quietly to haNone, while an unrecognised one such as "1.2.3" throws.
  EXPECT_EQ(CipherFactory::OidToHashAlgorithm(""), haNone);
  EXPECT_EQ(CodeOf([] { CipherFactory::HashAlgorithmToOid(haNone); }), seUnknownHashAlgorithm);
  EXPECT_EQ(CodeOf([] { CipherFactory::OidToHashAlgorithm("1.2.3"); }), seUnknownHashAlgorithm);
  EXPECT_EQ(CipherFactory::NameToHashAlgorithm("sha384"), haSHA2_384);
  // RFC 4231 test case 2 through the factory.
  Ref<THMAC> Mac = CipherFactory::CreateHMAC(hmacSHA2_256_etm, TBytes{'J', 'e', 'f', 'e'});
  const std::string Msg = "what do ya want for nothing?";
  // The _etm variant must still produce the RFC's plain HMAC-SHA-256 value for this key and
  // message.
  EXPECT_EQ(HexOf(Mac->ComputeHash(TBytes(Msg.begin(), Msg.end()))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // These sizes equal the SHA-384 and MD5 digest lengths.
  EXPECT_EQ(CipherFactory::GetHMACSize(hmacSHA2_384), 48);
  EXPECT_EQ(CipherFactory::GetHMACSize(hmacMD5), 16);
}

TEST(AlgorithmFactory, SSHNames) {
  // Upper-case input is accepted, but a name without a mode, such as "aes256", is not.
  EXPECT_EQ(CipherFactory::SSHNameToCipher("AES256-CTR"), saAES256_ctr);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSHNameToCipher("aes256"); }), seInvalidCipherAlgorithm);
  // Every value below ScSymmetricAlgorithmCount must map to an SSH name that maps back to the same
  // value.
  for (int I = 0; I < ScSymmetricAlgorithmCount; ++I)
    EXPECT_EQ(CipherFactory::SSHNameToCipher(CipherFactory::CipherToSSHName(TScSymmetricAlgorithm(I))), I);
  EXPECT_EQ(CipherFactory::CipherToSSHName(saChacha20Poly1305), "chacha20-poly1305@openssh.com");
  EXPECT_EQ(CipherFactory::GetCipherBlockSize(saChacha20Poly1305), 64);
  EXPECT_EQ(CipherFactory::GetCipherIVSize(saAES128_gcm), 12);
  EXPECT_EQ(CipherFactory::GetCipherKeySize(saBlowfish_ctr), 32);
  for (int I = 0; I < ScHMACAlgorithmCount; ++I)
    EXPECT_EQ(CipherFactory::SSHNameToHMAC(CipherFactory::HMACToSSHName(TScHMACAlgorithm(I))), I);
  // HMAC names are matched regardless of case as well.
  EXPECT_EQ(CipherFactory::SSHNameToHMAC("HMAC-SHA1-ETM@OPENSSH.COM"), hmacSHA1_etm);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSHNameToHMAC("hmac-sha3"); }), seInvalidHashAlgorithm);
  EXPECT_EQ(CipherFactory::SSHNameToCompression("zlib@openssh.com"), csaZLibOpenSSH);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSHNameToCompression("lz4"); }), seInvalidCompressionAlgorithm);
  // Several SSH names can stand for one method: the outgoing name is a comma-separated list, and
  // each entry maps back on its own.
  EXPECT_EQ(CipherFactory::KeyExchangeToSSHName(keCurve25519Sha256),
            "curve25519-sha256,curve25519-sha256@libssh.org");
  EXPECT_EQ(CipherFactory::SSHNameToKeyExchange("curve25519-sha256"), keCurve25519Sha256);
  EXPECT_EQ(CipherFactory::SSHNameToKeyExchange("curve25519-sha256@libssh.org"), keCurve25519Sha256);
  EXPECT_EQ(CipherFactory::SSHNameToKeyExchange("diffie-hellman-group14-sha256"), keDHGroup14Sha256);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSHNameToKeyExchange("x"); }), seInvalidKeyExchangeAlgorithm);
  EXPECT_EQ(CipherFactory::PublicKeyToSSHName(aaEC, secp256r1), "ecdsa-sha2-nistp256");
  EXPECT_EQ(CipherFactory::PublicKeyToSSHName(aaEC, x25519), "ssh-ed25519");
  // A curve without a nistp alias falls back to its OID in the name.
  EXPECT_EQ(CipherFactory::PublicKeyToSSHName(aaEC, secp256k1), "ecdsa-sha2-1.3.132.0.10");
  // For RSA the curve argument does not change the name.
  EXPECT_EQ(CipherFactory::PublicKeyToSSHName(aaRSA, secp256r1), "ssh-rsa");
  struct {
    const char* Name;
    TScAsymmetricAlgorithm Algorithm;
  } Keys[] = {{"ssh-dss", aaDSA}, {"RSA-SHA2-512", aaRSA}, {"ssh-ed25519", aaEC},
              {"ecdsa-sha2-nistp384", aaEC}};
  for (const auto& K : Keys) EXPECT_EQ(CipherFactory::SSHNameToPublicKey(K.Name), K.Algorithm);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSHNameToPublicKey("ssh-foo"); }), seInvalidPublicKeyAlgorithm);
  struct {
    TScECName Curve;
    TScHashAlgorithm Hash;
  } Hashes[] = {{secp521r1, haSHA2_512}, {secp384r1, haSHA2_384}, {secp224r1, haSHA2_256},
                {secp256r1, haSHA2_256}, {x25519, haNone}, {sect571k1, haSHA2_512},
                {sect283k1, haSHA2_384}, {sect409k1, haSHA2_512}};
  for (const auto& H : Hashes) EXPECT_EQ(CipherFactory::GetSSHSignatureHash(aaEC, H.Curve), H.Hash);
  // RSA gives SHA-1 here whatever curve is passed.
  EXPECT_EQ(CipherFactory::GetSSHSignatureHash(aaRSA, x25519), haSHA1);
  EXPECT_EQ(CipherFactory::SSHSignatureNameToHash("ecdsa-sha2-nistp521"), haSHA2_512);
  EXPECT_EQ(CipherFactory::SSHSignatureNameToHash("ssh-rsa"), haSHA1);
  // The expected list order is exact: SHA-2 variants first, ssh-rsa last.
  EXPECT_EQ(CipherFactory::GetSSHSignatureAlgorithms(aaRSA), "rsa-sha2-256,rsa-sha2-512,ssh-rsa");
  EXPECT_EQ(CipherFactory::NameToPublicKeyAlgorithm("ec"), aaEC);
}

TEST(AlgorithmFactory, SignatureAndCipherOids) {
  // The loop relies on the signature enum values from 1 up to saDSA_SHA224 being contiguous and
  // each having an OID.
  for (int I = 1; I <= int(saDSA_SHA224); ++I) {
    const auto A = TScSignatureAlgorithm(I);
    EXPECT_EQ(CipherFactory::OidToSignatureAlgorithm(CipherFactory::SignatureAlgorithmToOid(A)), A);
  }
  // The ECDSA-with-SHA-256 OID decodes to saEC_SHA256, yet the line below expects encoding
  // saEC_SHA256 to throw, so this mapping works in one direction only.
  EXPECT_EQ(CipherFactory::OidToSignatureAlgorithm("1.2.840.10045.4.3.2"), saEC_SHA256);
  // As with hashes, an empty OID gives saUnknown while an unknown non-empty OID throws.
  EXPECT_EQ(CipherFactory::OidToSignatureAlgorithm(""), saUnknown);
  EXPECT_EQ(CodeOf([] { CipherFactory::SignatureAlgorithmToOid(saEC_SHA256); }),
            seUnknownSignatureAlgorithm);
  EXPECT_EQ(CodeOf([] { CipherFactory::SignatureAlgorithmToOid(saUnknown); }),
            seUnknownSignatureAlgorithm);
  EXPECT_EQ(CodeOf([] { CipherFactory::OidToSignatureAlgorithm("1.2.3"); }),
            seUnknownSignatureAlgorithm);
  EXPECT_EQ(CipherFactory::GetSignatureHashAlgorithm(saSHA384_RSA_Encryption), haSHA2_384);
  // For saEC_SHA384 no hash algorithm is reported, unlike the RSA signature above.
  EXPECT_EQ(CipherFactory::GetSignatureHashAlgorithm(saEC_SHA384), haNone);
  EXPECT_EQ(CipherFactory::CipherToOid(saAES192_cbc), "2.16.840.1.101.3.4.1.22");
  EXPECT_EQ(CipherFactory::OidToCipher("1.2.840.113549.3.7"), saTripleDES_cbc);
  // CTR mode has no OID in the factory, so asking for one throws seCipherNotSupported.
  EXPECT_EQ(CodeOf([] { CipherFactory::CipherToOid(saAES128_ctr); }), seCipherNotSupported);
}

}  // namespace
