// The TLS cipher-suite table, the signature-scheme codes and the named-curve
// table with the domain parameters of every TScECName.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/CRSymmetricAlgorithm.h"
#include "security/asn1/ScHMAC.h"
#include "security/base/ScUtils.h"

namespace ax {

enum TScSSLProtocol : uint8_t { spSsl3, spTls1, spTls11, spTls12, spTls13 };
using TScSSLProtocols = TScSet<TScSSLProtocol, 5>;

enum TScSSLCipherAlgorithm : uint8_t {
  caNone,
  caAnon_RC4_128_MD5,
  caAnon_3DES_168_CBC_SHA,
  caAnon_AES_128_CBC_SHA,
  caAnon_AES_256_CBC_SHA,
  caAnon_AES_128_CBC_SHA256,
  caAnon_AES_256_CBC_SHA256,
  caRSA_RC4_128_MD5,
  caRSA_RC4_128_SHA,
  caRSA_DES_56_CBC_SHA,
  caRSA_3DES_168_CBC_SHA,
  caRSA_AES_128_CBC_SHA,
  caRSA_AES_256_CBC_SHA,
  caRSA_AES_128_CBC_SHA256,
  caRSA_AES_256_CBC_SHA256,
  caRSA_AES_128_GCM_SHA256,
  caRSA_AES_256_GCM_SHA384,
  caDHE_RSA_DES_56_CBC_SHA,
  caDHE_RSA_3DES_168_CBC_SHA,
  caDHE_RSA_AES_128_CBC_SHA,
  caDHE_RSA_AES_256_CBC_SHA,
  caDHE_RSA_AES_128_CBC_SHA256,
  caDHE_RSA_AES_256_CBC_SHA256,
  caDHE_RSA_AES_128_GCM_SHA256,
  caDHE_RSA_AES_256_GCM_SHA384,
  caDHE_RSA_CHACHA20_POLY1305_SHA256,
  caECDHE_RSA_RC4_128_SHA,
  caECDHE_RSA_3DES_168_CBC_SHA,
  caECDHE_RSA_AES_128_CBC_SHA,
  caECDHE_RSA_AES_256_CBC_SHA,
  caECDHE_RSA_AES_128_CBC_SHA256,
  caECDHE_RSA_AES_256_CBC_SHA384,
  caECDHE_RSA_AES_128_GCM_SHA256,
  caECDHE_RSA_AES_256_GCM_SHA384,
  caECDHE_RSA_CHACHA20_POLY1305_SHA256,
  caECDHE_ECDSA_RC4_128_SHA,
  caECDHE_ECDSA_3DES_168_CBC_SHA,
  caECDHE_ECDSA_AES_128_CBC_SHA,
  caECDHE_ECDSA_AES_256_CBC_SHA,
  caECDHE_ECDSA_AES_128_CBC_SHA256,
  caECDHE_ECDSA_AES_256_CBC_SHA384,
  caECDHE_ECDSA_AES_128_GCM_SHA256,
  caECDHE_ECDSA_AES_256_GCM_SHA384,
  caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
  caAES_128_GCM_SHA256,
  caAES_256_GCM_SHA384,
  caCHACHA20_POLY1305_SHA256,
};
constexpr int ScSSLCipherAlgorithmCount = 47;

// The signature schemes of TLS; ssNone (255) stands for none.
enum TScSSLSignatureScheme : uint8_t {
  ssRSA_PKCS1_SHA256,
  ssRSA_PKCS1_SHA384,
  ssRSA_PKCS1_SHA512,
  ssECDSA_SECP256r1_SHA256,
  ssECDSA_SECP384r1_SHA384,
  ssECDSA_SECP521r1_SHA512,
  ssRSA_PSS_RSAE_SHA256,
  ssRSA_PSS_RSAE_SHA384,
  ssRSA_PSS_RSAE_SHA512,
  ssRSA_PSS_PSS_SHA256,
  ssRSA_PSS_PSS_SHA384,
  ssRSA_PSS_PSS_SHA512,
  ssEd25519,
  ssRSA_PKCS1_SHA1,
  ssECDSA_SHA1,
  ssNone = 255,
};
constexpr int ScSSLSignatureSchemeCount = 15;

// The cipher of a suite: cmECB marks a stream cipher, cmGCM an AEAD one.
struct TCipherDefinition {
  TSymmetricAlgorithmClass CipherClass;
  TCipherMode Mode = cmCBC;
  int32_t KeySize = 0;  // octets
  int32_t IVSize = 0;   // octets
  TScHashAlgorithm Hash = haNone;
  TScSSLProtocols Protocols;
};

struct TCipherSuiteRow {
  uint8_t CodeHigh;
  uint8_t CodeLow;
  const char* Name;
  TCipherDefinition Definition;
};

// The arithmetic a curve is computed with.
enum TScECCryptographyKind : uint8_t { ecX25519, ecFp, ecF2m };

// A named curve: domain parameters as capital hexadecimal (P is the
// reduction polynomial of a binary curve), its OID, SSH name and TLS group.
struct TScECParameters {
  TScECName ECName;
  TScECCryptographyKind CryptographyClass;
  int32_t Size;  // octets of a field element
  const char* P;
  const char* A;
  const char* B;
  const char* Gx;
  const char* Gy;
  const char* N;
  const char* OId;
  const char* SSHName;
  uint16_t TLSGroup;
};

class TCipherSuites {
 public:
  static const TCipherSuiteRow& Suite(TScSSLCipherAlgorithm Algorithm);
  static const TCipherDefinition& Definition(TScSSLCipherAlgorithm Algorithm) {
    return Suite(Algorithm).Definition;
  }
  // caNone for 00 00 and for codes no row has.
  static TScSSLCipherAlgorithm CodeToCipherAlgorithm(uint16_t Code);
  // seInvalidInputArgs when fewer than two octets remain from Offset.
  static void WriteCipherCode(TScSSLCipherAlgorithm Algorithm, TBytes& Buffer, int32_t Offset);
  static void GetCipherName(std::string& Name, TScSSLCipherAlgorithm Algorithm);
  // The short name, the registry name ("TLS_..._WITH_...") or its dash form,
  // in any case; seInvalidCipherAlgorithm otherwise.
  static TScSSLCipherAlgorithm NameToCipherAlgorithm(const std::string& Name);

  static uint16_t SignatureSchemeCode(TScSSLSignatureScheme Scheme);
  // ssNone when no scheme has Code.
  static TScSSLSignatureScheme CodeToSignatureScheme(uint16_t Code);

  static const TScECParameters& ECParameters(TScECName Name);
  // seInvalidEllipticCurveName when no curve has the group code.
  static TScECName CodeToECName(uint16_t Code);
  // seUnknownEllipticCurveId when no curve has the OID.
  static TScECName OidToECName(const std::string& OId);
  static void ECNameToOid(std::string& OId, TScECName Name);
  // seUnknownEllipticCurveId when no curve has the name.
  static TScECName SSHNameToECName(const std::string& Name);
  static void ECNameToSSHName(std::string& Name, TScECName Name_);
};

// The working objects of one negotiated suite.
class TCipherSuite : public TObject {
  AX_CLASS(TCipherSuite, TObject)
 public:
  Ref<TSymmetricAlgorithm> Encryptor;
  Ref<TSymmetricAlgorithm> Decryptor;
  Ref<THMAC> LocalMac;   // null for AEAD suites
  Ref<THMAC> RemoteMac;
  TBytes LocalIV;        // implicit IV parts
  TBytes RemoteIV;
};

}  // namespace ax
