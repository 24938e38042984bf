/*
 * Maps the program's algorithm enumerations to cipher, hash and HMAC objects and to their SSH
 * names, text names and object identifiers, mostly through constant tables in an anonymous
 * namespace. Most tables are indexed directly by an enum value, so their row order must follow the
 * enum order, and accessors check the value against the matching count constant before indexing.
 * Name lookups compare case-insensitively through SameText, while OID lookups compare exact text.
 * Most failed lookups throw EScError with an algorithm-specific code. The tables are read-only and
 * no state is kept between calls.
 */
#include "security/asn1/ScAlgorithmSupport.h"

#include "crypto/CRCipher.h"
#include "rtl/SysUtils.h"
#include "crypto/CRHash.h"
#include "security/asn1/ScCipherSuites.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

// One row per channel cipher: a function returning the cipher class, the mode set on new
// instances, key, block and IV sizes in bytes read by the size getters, and the SSH name.
struct TChannelCipher {
  TSymmetricAlgorithmClass (*Class)();
  TCipherMode Mode;
  int32_t KeySize, BlockSize, IVSize;
  const char* SSHName;
};

const TChannelCipher kCiphers[ScSymmetricAlgorithmCount] = {
    {&CipherClassOf<TCipher_Rijndael>, cmCTR, 32, 16, 16, "aes256-ctr"},
    {&CipherClassOf<TCipher_Rijndael>, cmCTR, 24, 16, 16, "aes192-ctr"},
    {&CipherClassOf<TCipher_Rijndael>, cmCTR, 16, 16, 16, "aes128-ctr"},
    {&CipherClassOf<TCipher_Rijndael>, cmGCM, 32, 16, 12, "aes256-gcm@openssh.com"},
    {&CipherClassOf<TCipher_Rijndael>, cmGCM, 16, 16, 12, "aes128-gcm@openssh.com"},
    {&CipherClassOf<TCipher_Rijndael>, cmCBC, 32, 16, 16, "aes256-cbc"},
    {&CipherClassOf<TCipher_Rijndael>, cmCBC, 24, 16, 16, "aes192-cbc"},
    {&CipherClassOf<TCipher_Rijndael>, cmCBC, 16, 16, 16, "aes128-cbc"},
    {&CipherClassOf<TCipher_Chacha20Poly1305>, cmCTR, 32, 64, 12, "chacha20-poly1305@openssh.com"},
    {&CipherClassOf<TCipher_Blowfish>, cmCTR, 32, 8, 8, "blowfish-ctr"},
    {&CipherClassOf<TCipher_Blowfish>, cmCBC, 16, 8, 8, "blowfish-cbc"},
    {&CipherClassOf<TCipher_Cast128>, cmCBC, 16, 8, 8, "cast128-cbc"},
    {&CipherClassOf<TCipher_3DES>, cmCTR, 24, 8, 8, "3des-ctr"},
    {&CipherClassOf<TCipher_3DES>, cmCBC, 24, 8, 8, "3des-cbc"},
};

// Shared bounds check for the channel table. Casting to unsigned makes a negative value such as -1
// wrap to a huge number, so one comparison rejects both ends.
const TChannelCipher& Channel(TScSymmetricAlgorithm A) {
  if (unsigned(A) >= unsigned(ScSymmetricAlgorithmCount)) throw EScError(seInvalidCipherAlgorithm);
  return kCiphers[A];
}

// Row of the hash table: the class factory, the text name used by HashAlgorithmToName and
// NameToHashAlgorithm, and the dotted OID text.
struct THashRow {
  THashAlgorithmClass (*Class)();
  const char* Name;
  const char* OId;
};

// Indexed by TScHashAlgorithm. Row 0 stands for haNone: its null class makes GetHashClass refuse
// it, and its empty OID is handled by OidToHashAlgorithm before the scan.
const THashRow kHashes[ScHashAlgorithmCount] = {
    {nullptr, "NONE", ""},
    {&HashClassOf<THash_SHA1>, "SHA1", "1.3.14.3.2.26"},
    {&HashClassOf<THash_SHA2_256>, "SHA256", "2.16.840.1.101.3.4.2.1"},
    {&HashClassOf<THash_SHA2_512>, "SHA512", "2.16.840.1.101.3.4.2.3"},
    {&HashClassOf<THash_SHA2_224>, "SHA224", "2.16.840.1.101.3.4.2.4"},
    {&HashClassOf<THash_SHA2_384>, "SHA384", "2.16.840.1.101.3.4.2.2"},
    {&HashClassOf<THash_MD5>, "MD5", "1.2.840.113549.2.5"},
    {&HashClassOf<THash_MD4>, "MD4", "1.2.840.113549.2.4"},
    {&HashClassOf<THash_MD2>, "MD2", "1.2.840.113549.2.2"},
};

struct THMACRow {
  TScHashAlgorithm Hash;
  const char* SSHName;
};

// Indexed by TScHMACAlgorithm. Several rows share one hash, so both hmac-sha2-256 names, for
// example, build the same SHA-256 HMAC and report the same size.
const THMACRow kHMACs[ScHMACAlgorithmCount] = {
    {haSHA2_256, "hmac-sha2-256"},
    {haSHA2_512, "hmac-sha2-512"},
    {haSHA2_224, "hmac-sha2-224"},
    {haSHA2_384, "hmac-sha2-384"},
    {haSHA2_256, "hmac-sha2-256-etm@openssh.com"},
    {haSHA2_512, "hmac-sha2-512-etm@openssh.com"},
    {haSHA2_224, "hmac-sha2-224-etm@openssh.com"},
    {haSHA2_384, "hmac-sha2-384-etm@openssh.com"},
    {haSHA1, "hmac-sha1"},
    {haSHA1, "hmac-sha1-etm@openssh.com"},
    {haMD5, "hmac-md5"},
};

// Bounds check for the HMAC table, with the same unsigned wrap as Channel.
const THMACRow& HMACRow(TScHMACAlgorithm A) {
  if (unsigned(A) >= unsigned(ScHMACAlgorithmCount)) throw EScError(seInvalidHashAlgorithm);
  return kHMACs[A];
}

// Indexed by TScCompressionAlgorithm; the two zlib names are separate enum values.
const char* const kCompressions[ScCompressionAlgorithmCount] = {"none", "zlib", "zlib@openssh.com"};

// Alternate name for keCurve25519Sha256. KeyExchangeToSSHName appends it after the standard name,
// and SSHNameToKeyExchange accepts it before scanning the table.
constexpr const char* kCurve25519LibSSH = "curve25519-sha256@libssh.org";
// Indexed by TScKeyExchangeAlgorithm.
const char* const kKeyExchanges[ScKeyExchangeAlgorithmCount] = {
    "curve25519-sha256",
    "ecdh-sha2-nistp521",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp256",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group18-sha512",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group14-sha1",
    "diffie-hellman-group1-sha1",
    "diffie-hellman-group-exchange-sha1",
};

// Row of the signature table: the OID text, the digest recorded for it (haNone where none is
// recorded), and whether SignatureAlgorithmToOid may emit the OID.
struct TSignatureRow {
  const char* OId;
  TScHashAlgorithm Hash;
  bool Writable;
};

// Indexed by TScSignatureAlgorithm. OidToSignatureAlgorithm still finds rows with Writable false,
// but SignatureAlgorithmToOid refuses them. Because row 0 has an empty OID, an empty string maps
// to value 0.
const TSignatureRow kSignatures[ScSignatureAlgorithmCount] = {
    {"", haNone, false},
    {"1.2.840.113549.1.1.1", haNone, true},
    {"1.2.840.113549.1.1.10", haNone, true},
    {"1.2.840.113549.1.1.5", haSHA1, true},
    {"1.2.840.113549.1.1.11", haSHA2_256, true},
    {"1.2.840.113549.1.1.14", haSHA2_224, true},
    {"1.2.840.113549.1.1.13", haSHA2_512, true},
    {"1.2.840.113549.1.1.12", haSHA2_384, true},
    {"1.2.840.113549.1.1.4", haMD5, true},
    {"1.2.840.113549.1.1.3", haMD4, true},
    {"1.2.840.113549.1.1.2", haMD2, true},
    {"1.2.840.10040.4.1", haNone, true},
    {"1.2.840.10040.4.3", haSHA1, true},
    {"2.16.840.1.101.3.4.3.2", haSHA2_256, true},
    {"2.16.840.1.101.3.4.3.1", haSHA2_224, true},
    {"1.2.840.10045.4.1", haNone, false},
    {"1.2.840.10045.4.3.1", haNone, false},
    {"1.2.840.10045.4.3.2", haNone, false},
    {"1.2.840.10045.4.3.3", haNone, false},
    {"1.2.840.10045.4.3.4", haNone, false},
};

struct TContentCipher {
  TScSymmetricAlgorithm Algorithm;
  const char* OId;
};

// Not indexed by enum: only these four algorithms have content-encryption OIDs. CipherToOid and
// OidToCipher scan this table linearly.
const TContentCipher kContentCiphers[] = {
    {saAES256_cbc, "2.16.840.1.101.3.4.1.42"},
    {saAES192_cbc, "2.16.840.1.101.3.4.1.22"},
    {saAES128_cbc, "2.16.840.1.101.3.4.1.2"},
    {saTripleDES_cbc, "1.2.840.113549.3.7"},
};

// Indexed by TScAsymmetricAlgorithm. These plain names differ from the SSH names produced by
// PublicKeyAlgorithmToSSHName.
const char* const kPublicKeyNames[ScAsymmetricAlgorithmCount] = {"DSA", "RSA", "EC"};

}  // namespace

// Validates the enum through Channel, instantiates the row's class, then applies the row's mode
// followed by the caller's key and IV as given. The caller sizes Key and IV by GetCipherKeySize
// and GetCipherIVSize.
Ref<TSymmetricAlgorithm> CipherFactory::CreateCipher(TScSymmetricAlgorithm Algorithm,
                                                     const TBytes& Key, const TBytes& IV) {
  const TChannelCipher& C = Channel(Algorithm);
  Ref<TSymmetricAlgorithm> R = C.Class().Create();
  R->SetMode(C.Mode);
  R->SetKey(Key);
  R->SetIV(IV);
  return R;
}

// Chooses the class by switch rather than by table. The three AES values share one class, and
// nothing here tells them apart. Only the mode is set; key and IV are left to the caller.
Ref<TSymmetricAlgorithm> CipherFactory::CreateCipherEx(TScSymmetricAlgorithmEx Algorithm,
                                                       TCipherMode Mode) {
  TSymmetricAlgorithmClass C;
  switch (Algorithm) {
    case sa_DES: C = CipherClassOf<TCipher_1DES>(); break;
    case sa_TripleDES: C = CipherClassOf<TCipher_3DES>(); break;
    case sa_Blowfish: C = CipherClassOf<TCipher_Blowfish>(); break;
    case sa_AES128:
    case sa_AES192:
    case sa_AES256: C = CipherClassOf<TCipher_Rijndael>(); break;
    case sa_Cast128: C = CipherClassOf<TCipher_Cast128>(); break;
    case sa_RC2: C = CipherClassOf<TCipher_RC2>(); break;
    case sa_RC4: C = CipherClassOf<TCipher_RC4>(); break;
    default: throw EScError(seInvalidCipherAlgorithm);
  }
  Ref<TSymmetricAlgorithm> R = C.Create();
  R->SetMode(Mode);
  return R;
}

// Rejects out-of-range values and any row with a null class, which covers haNone.
THashAlgorithmClass CipherFactory::GetHashClass(TScHashAlgorithm Algorithm) {
  if (unsigned(Algorithm) >= unsigned(ScHashAlgorithmCount) || !kHashes[Algorithm].Class)
    throw EScError(seInvalidHashAlgorithm);
  return kHashes[Algorithm].Class();
}

Ref<THashAlgorithm> CipherFactory::CreateHash(TScHashAlgorithm Algorithm) {
  return GetHashClass(Algorithm).Create();
}

// haNone returns 0 before GetHashClass is reached, because GetHashClass would throw for it.
int32_t CipherFactory::GetHashSize(TScHashAlgorithm Algorithm) {
  if (Algorithm == haNone) return 0;
  return GetHashClass(Algorithm).HashSize();
}

Ref<THMAC> CipherFactory::CreateHMAC(TScHMACAlgorithm Algorithm, const TBytes& Key) {
  // HMACRow checks the HMAC value, then GetHashClass checks the hash it maps to, before THMAC is
  // built with the key.
  return MakeRef<THMAC>(GetHashClass(HMACRow(Algorithm).Hash), Key);
}

int32_t CipherFactory::GetHMACSize(TScHMACAlgorithm Algorithm) {
  // The size of the underlying digest, so hmac-sha2-512 and its etm variant both report the
  // HashSize of the SHA-512 class.
  return GetHashSize(HMACRow(Algorithm).Hash);
}

int32_t CipherFactory::GetCipherKeySize(TScSymmetricAlgorithm A) { return Channel(A).KeySize; }
int32_t CipherFactory::GetCipherBlockSize(TScSymmetricAlgorithm A) { return Channel(A).BlockSize; }
int32_t CipherFactory::GetCipherIVSize(TScSymmetricAlgorithm A) { return Channel(A).IVSize; }
std::string CipherFactory::CipherToSSHName(TScSymmetricAlgorithm A) { return Channel(A).SSHName; }

TScSymmetricAlgorithm CipherFactory::SSHNameToCipher(const std::string& Name) {
  // Returns the first case-insensitive match in table order; all SSH names in the table differ.
  for (int I = 0; I < ScSymmetricAlgorithmCount; ++I)
    if (SameText(Name, kCiphers[I].SSHName)) return TScSymmetricAlgorithm(I);
  throw EScError(seInvalidCipherAlgorithm);
}

std::string CipherFactory::HMACToSSHName(TScHMACAlgorithm A) { return HMACRow(A).SSHName; }

TScHMACAlgorithm CipherFactory::SSHNameToHMAC(const std::string& Name) {
  // The suffixed names first, then the plain ones.
  for (bool Suffixed : {true, false})
    for (int I = 0; I < ScHMACAlgorithmCount; ++I) {
      // A row is tried only in the pass whose flag matches whether its name contains '@', so each
      // row is compared exactly once across the two passes.
      const std::string N = kHMACs[I].SSHName;
      if ((N.find('@') != std::string::npos) == Suffixed && SameText(Name, N))
        return TScHMACAlgorithm(I);
    }
  throw EScError(seInvalidHashAlgorithm);
}

std::string CipherFactory::CompressionToSSHName(TScCompressionAlgorithm A) {
  if (unsigned(A) >= unsigned(ScCompressionAlgorithmCount))
    throw EScError(seInvalidCompressionAlgorithm);
  return kCompressions[A];
}

TScCompressionAlgorithm CipherFactory::SSHNameToCompression(const std::string& Name) {
  for (int I = 0; I < ScCompressionAlgorithmCount; ++I)
    if (SameText(Name, kCompressions[I])) return TScCompressionAlgorithm(I);
  throw EScError(seInvalidCompressionAlgorithm);
}

std::string CipherFactory::KeyExchangeToSSHName(TScKeyExchangeAlgorithm A) {
  if (unsigned(A) >= unsigned(ScKeyExchangeAlgorithmCount))
    throw EScError(seInvalidKeyExchangeAlgorithm);
  if (A == keCurve25519Sha256) return std::string(kKeyExchanges[A]) + "," + kCurve25519LibSSH;
  return kKeyExchanges[A];
}

TScKeyExchangeAlgorithm CipherFactory::SSHNameToKeyExchange(const std::string& Name) {
  if (SameText(Name, kCurve25519LibSSH)) return keCurve25519Sha256;
  for (int I = 0; I < ScKeyExchangeAlgorithmCount; ++I)
    if (SameText(Name, kKeyExchanges[I])) return TScKeyExchangeAlgorithm(I);
  throw EScError(seInvalidKeyExchangeAlgorithm);
}

std::string CipherFactory::PublicKeyAlgorithmToSSHName(TScAsymmetricAlgorithm A) {
  switch (A) {
    case aaDSA: return "ssh-dss";
    case aaRSA: return "ssh-rsa";
    case aaEC: return "ecdsa";
    default: throw EScError(seInvalidPublicKeyAlgorithm);
  }
}

// Non-EC keys go to PublicKeyAlgorithmToSSHName. For EC, an empty name from ECNameToSSHName means
// the curve has no SSH name and throws. x25519 keeps its name bare; any other curve name N becomes
// ecdsa-sha2-N.
std::string CipherFactory::PublicKeyToSSHName(TScAsymmetricAlgorithm A, TScECName ECName) {
  if (A != aaEC) return PublicKeyAlgorithmToSSHName(A);
  std::string Name;
  TCipherSuites::ECNameToSSHName(Name, ECName);
  if (Name.empty()) throw EScError(seUnknownEllipticCurveId);
  return ECName == x25519 ? Name : "ecdsa-sha2-" + Name;
}

// Folds the RSA signature names to aaRSA. ssh-ed25519, and any name beginning with ecdsa in any
// case, fold to aaEC. Names shorter than five characters are excluded before the prefix test.
TScAsymmetricAlgorithm CipherFactory::SSHNameToPublicKey(const std::string& Name) {
  if (SameText(Name, "ssh-dss")) return aaDSA;
  if (SameText(Name, "ssh-rsa") || SameText(Name, "rsa-sha2-256") || SameText(Name, "rsa-sha2-512"))
    return aaRSA;
  if (SameText(Name, "ssh-ed25519") || (Name.size() >= 5 && SameText(Name.substr(0, 5), "ecdsa")))
    return aaEC;
  throw EScError(seInvalidPublicKeyAlgorithm);
}

// Returns comma-separated lists in order for each key type; the RSA list puts the SHA-2 names
// before ssh-rsa.
std::string CipherFactory::GetSSHSignatureAlgorithms(TScAsymmetricAlgorithm A) {
  switch (A) {
    case aaDSA: return "ssh-dss";
    case aaRSA: return "rsa-sha2-256,rsa-sha2-512,ssh-rsa";
    case aaEC: return "ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-ed25519";
    default: throw EScError(seInvalidPublicKeyAlgorithm);
  }
}

// Any unmatched name, including ssh-rsa, ssh-dss and unknown text, returns haSHA1 instead of
// throwing. ssh-ed25519 returns haNone.
TScHashAlgorithm CipherFactory::SSHSignatureNameToHash(const std::string& Name) {
  if (SameText(Name, "rsa-sha2-256") || SameText(Name, "ecdsa-sha2-nistp256")) return haSHA2_256;
  if (SameText(Name, "ecdsa-sha2-nistp384")) return haSHA2_384;
  if (SameText(Name, "rsa-sha2-512") || SameText(Name, "ecdsa-sha2-nistp521")) return haSHA2_512;
  if (SameText(Name, "ssh-ed25519")) return haNone;
  return haSHA1;
}

// Picks the digest from Bits = Size * 8. Size 66 gives 528, which is above 376 and not 384, so
// SHA-512. Size 48 gives 384, which passes both earlier tests, so SHA-384. Size 32 gives 256 and
// Size 28 gives 224, below 249, so both get SHA-256. Size 40 gives 320 and falls through to
// SHA-384. x25519 returns haNone before ECParameters is consulted, and DSA and RSA always get
// SHA-1.
TScHashAlgorithm CipherFactory::GetSSHSignatureHash(TScAsymmetricAlgorithm A, TScECName ECName) {
  if (A == aaDSA || A == aaRSA) return haSHA1;
  if (A != aaEC) throw EScError(seInvalidPublicKeyAlgorithm);
  if (ECName == x25519) return haNone;
  const int32_t Bits = TCipherSuites::ECParameters(ECName).Size * 8;
  if (Bits > 376 && Bits != 384) return haSHA2_512;
  if (Bits == 256 || Bits < 249) return haSHA2_256;
  return haSHA2_384;
}

std::string CipherFactory::PublicKeyAlgorithmToName(TScAsymmetricAlgorithm A) {
  if (unsigned(A) >= unsigned(ScAsymmetricAlgorithmCount)) throw EScError(seInvalidPublicKeyAlgorithm);
  return kPublicKeyNames[A];
}

TScAsymmetricAlgorithm CipherFactory::NameToPublicKeyAlgorithm(const std::string& Name) {
  for (int I = 0; I < ScAsymmetricAlgorithmCount; ++I)
    if (SameText(Name, kPublicKeyNames[I])) return TScAsymmetricAlgorithm(I);
  throw EScError(seInvalidPublicKeyAlgorithm);
}

// Returns NONE for haNone, unlike HashAlgorithmToOid, which refuses it.
std::string CipherFactory::HashAlgorithmToName(TScHashAlgorithm A) {
  if (unsigned(A) >= unsigned(ScHashAlgorithmCount)) throw EScError(seInvalidHashAlgorithm);
  return kHashes[A].Name;
}

// Accepts NONE in any case and maps it to haNone.
TScHashAlgorithm CipherFactory::NameToHashAlgorithm(const std::string& Name) {
  for (int I = 0; I < ScHashAlgorithmCount; ++I)
    if (SameText(Name, kHashes[I].Name)) return TScHashAlgorithm(I);
  throw EScError(seInvalidHashAlgorithm);
}

std::string CipherFactory::HashAlgorithmToOid(TScHashAlgorithm A) {
  if (A == haNone || unsigned(A) >= unsigned(ScHashAlgorithmCount))
    throw EScError(seUnknownHashAlgorithm);
  return kHashes[A].OId;
}

// The scan starts at 1 to skip the haNone row. An empty OID has already returned haNone, and any
// other unknown text throws.
TScHashAlgorithm CipherFactory::OidToHashAlgorithm(const std::string& OId) {
  if (OId.empty()) return haNone;
  for (int I = 1; I < ScHashAlgorithmCount; ++I)
    if (OId == kHashes[I].OId) return TScHashAlgorithm(I);
  throw EScError(seUnknownHashAlgorithm);
}

// Throws both for out-of-range values and for rows marked not writable, such as value 0 and the
// last five rows.
std::string CipherFactory::SignatureAlgorithmToOid(TScSignatureAlgorithm A) {
  if (unsigned(A) >= unsigned(ScSignatureAlgorithmCount) || !kSignatures[A].Writable)
    throw EScError(seUnknownSignatureAlgorithm);
  return kSignatures[A].OId;
}

// Compares exact text over every row, writable or not.
TScSignatureAlgorithm CipherFactory::OidToSignatureAlgorithm(const std::string& OId) {
  for (int I = 0; I < ScSignatureAlgorithmCount; ++I)
    if (OId == kSignatures[I].OId) return TScSignatureAlgorithm(I);
  throw EScError(seUnknownSignatureAlgorithm);
}

// Can return haNone for rows that record no digest.
TScHashAlgorithm CipherFactory::GetSignatureHashAlgorithm(TScSignatureAlgorithm A) {
  if (unsigned(A) >= unsigned(ScSignatureAlgorithmCount)) throw EScError(seUnknownSignatureAlgorithm);
  return kSignatures[A].Hash;
}

// Only the four CBC algorithms in kContentCiphers have OIDs; any other channel cipher, CTR and GCM
// included, throws seCipherNotSupported.
std::string CipherFactory::CipherToOid(TScSymmetricAlgorithm A) {
  for (const auto& C : kContentCiphers)
    if (C.Algorithm == A) return C.OId;
  throw EScError(seCipherNotSupported);
}

TScSymmetricAlgorithm CipherFactory::OidToCipher(const std::string& OId) {
  for (const auto& C : kContentCiphers)
    if (OId == C.OId) return C.Algorithm;
  throw EScError(seCipherNotSupported);
}

}  // namespace ax
