// The algorithm factory: algorithm enumerations to cipher, digest and HMAC
// objects, and to their SSH names, text names and object identifiers.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/CRHashAlgorithm.h"
#include "crypto/CRSymmetricAlgorithm.h"
#include "security/asn1/ScHMAC.h"
#include "security/base/ScUtils.h"

namespace ax {

// A stateless set of static conversions over constant tables and switches. Each method throws
// EScError for a value or name it cannot map, except that SSHSignatureNameToHash falls back to
// haSHA1 and GetHashSize returns 0 for haNone.
class CipherFactory {
 public:
  // Objects; the caller owns what is returned.
  static Ref<TSymmetricAlgorithm> CreateCipher(TScSymmetricAlgorithm Algorithm, const TBytes& Key,
                                               const TBytes& IV);
  // The returned cipher has only its mode set; the caller sets key and IV.
  static Ref<TSymmetricAlgorithm> CreateCipherEx(TScSymmetricAlgorithmEx Algorithm, TCipherMode Mode);
  static Ref<THashAlgorithm> CreateHash(TScHashAlgorithm Algorithm);
  // Throws for haNone, whose row has no class.
  static THashAlgorithmClass GetHashClass(TScHashAlgorithm Algorithm);
  // 0 for haNone.
  static int32_t GetHashSize(TScHashAlgorithm Algorithm);
  // Key is passed on to THMAC unchanged.
  static Ref<THMAC> CreateHMAC(TScHMACAlgorithm Algorithm, const TBytes& Key);
  static int32_t GetHMACSize(TScHMACAlgorithm Algorithm);

  // The channel cipher table.
  static int32_t GetCipherKeySize(TScSymmetricAlgorithm Algorithm);
  // Sizes are in bytes, as listed in the channel table.
  static int32_t GetCipherBlockSize(TScSymmetricAlgorithm Algorithm);
  static int32_t GetCipherIVSize(TScSymmetricAlgorithm Algorithm);
  static std::string CipherToSSHName(TScSymmetricAlgorithm Algorithm);
  // Matches case-insensitively and throws seInvalidCipherAlgorithm for unknown names.
  static TScSymmetricAlgorithm SSHNameToCipher(const std::string& Name);

  static std::string HMACToSSHName(TScHMACAlgorithm Algorithm);
  static TScHMACAlgorithm SSHNameToHMAC(const std::string& Name);
  static std::string CompressionToSSHName(TScCompressionAlgorithm Algorithm);
  static TScCompressionAlgorithm SSHNameToCompression(const std::string& Name);
  // For curve25519 the result holds two comma-separated names.
  static std::string KeyExchangeToSSHName(TScKeyExchangeAlgorithm Algorithm);
  static TScKeyExchangeAlgorithm SSHNameToKeyExchange(const std::string& Name);
  static std::string PublicKeyAlgorithmToSSHName(TScAsymmetricAlgorithm Algorithm);
  // ECName is read only when Algorithm is aaEC.
  static std::string PublicKeyToSSHName(TScAsymmetricAlgorithm Algorithm, TScECName ECName);
  // Also maps signature names: rsa-sha2-256 and rsa-sha2-512 give aaRSA.
  static TScAsymmetricAlgorithm SSHNameToPublicKey(const std::string& Name);
  static std::string GetSSHSignatureAlgorithms(TScAsymmetricAlgorithm Algorithm);
  static TScHashAlgorithm SSHSignatureNameToHash(const std::string& Name);
  // ECName is read only for aaEC; DSA and RSA give haSHA1.
  static TScHashAlgorithm GetSSHSignatureHash(TScAsymmetricAlgorithm Algorithm, TScECName ECName);

  static std::string PublicKeyAlgorithmToName(TScAsymmetricAlgorithm Algorithm);
  static TScAsymmetricAlgorithm NameToPublicKeyAlgorithm(const std::string& Name);
  static std::string HashAlgorithmToName(TScHashAlgorithm Algorithm);
  static TScHashAlgorithm NameToHashAlgorithm(const std::string& Name);

  // Object identifiers, compared as exact text.
  static std::string HashAlgorithmToOid(TScHashAlgorithm Algorithm);
  // An empty OID reads as haNone.
  static TScHashAlgorithm OidToHashAlgorithm(const std::string& OId);
  // Throws for signature values marked not writable, even though OidToSignatureAlgorithm can
  // return them.
  static std::string SignatureAlgorithmToOid(TScSignatureAlgorithm Algorithm);
  static TScSignatureAlgorithm OidToSignatureAlgorithm(const std::string& OId);
  static TScHashAlgorithm GetSignatureHashAlgorithm(TScSignatureAlgorithm Algorithm);
  // Covers only the four CBC content ciphers.
  static std::string CipherToOid(TScSymmetricAlgorithm Algorithm);
  static TScSymmetricAlgorithm OidToCipher(const std::string& OId);
};

}  // namespace ax
