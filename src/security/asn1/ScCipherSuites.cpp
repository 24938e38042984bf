/*
 * Holds the fixed tables behind TCipherSuites: TLS cipher suites with their two-byte codes, names
 * and cipher settings; signature-scheme codes; and elliptic curves with their values, OIDs, SSH
 * names and group numbers. Each table is indexed by its enum value, so a forward lookup
 * range-checks the value and reads one row, while a reverse lookup scans in order and returns the
 * index of the first match. Misses end differently: cipher and scheme codes give caNone or ssNone,
 * while names, OIDs and curve groups throw EScError. The cipher and curve tables live in
 * function-local statics built on first use.
 */
#include "security/asn1/ScCipherSuites.h"

#include "crypto/CRCipher.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

// Folds only a to z to upper case, so it compares ASCII text without regard to case; it is true
// only when both strings end at the same position, e.g. "nistp256" equals "NISTP256" but "abc" is
// not equal to "abcd", because B[3] is not zero.
bool SameAscii(const std::string& A, const char* B) {
  size_t I = 0;
  for (; I < A.size() && B[I]; ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'a' && X <= 'z') X = char(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = char(Y - 32);
    if (X != Y) return false;
  }
  return I == A.size() && !B[I];
}

const TCipherSuiteRow* SuiteRows() {
  // C++ initialises this static once, on the first call, even if threads race into it.
  static const TCipherSuiteRow Rows[ScSSLCipherAlgorithmCount] = {
      {0x00, 0x00, "NONE", {TSymmetricAlgorithmClass{TSymmetricAlgorithm::StaticClass(), nullptr, nullptr}, cmCBC, 0, 0, haSHA1, TScSSLProtocols{}}},
      {0x00, 0x18, "ANON_RC4_128_MD5", {CipherClassOf<TCipher_RC4>(), cmECB, 16, 0, haMD5, TScSSLProtocols{spSsl3, spTls1}}},
      {0x00, 0x1B, "ANON_3DES_168_CBC_SHA", {CipherClassOf<TCipher_3DES>(), cmCBC, 24, 8, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x34, "ANON_AES_128_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x3A, "ANON_AES_256_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x6C, "ANON_AES_128_CBC_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA2_256, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x6D, "ANON_AES_256_CBC_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA2_256, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x04, "RSA_RC4_128_MD5", {CipherClassOf<TCipher_RC4>(), cmECB, 16, 0, haMD5, TScSSLProtocols{spSsl3, spTls1}}},
      {0x00, 0x05, "RSA_RC4_128_SHA", {CipherClassOf<TCipher_RC4>(), cmECB, 16, 0, haSHA1, TScSSLProtocols{spSsl3, spTls1}}},
      {0x00, 0x09, "RSA_DES_56_CBC_SHA", {CipherClassOf<TCipher_1DES>(), cmCBC, 8, 8, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11}}},
      {0x00, 0x0A, "RSA_3DES_168_CBC_SHA", {CipherClassOf<TCipher_3DES>(), cmCBC, 24, 8, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x2F, "RSA_AES_128_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x35, "RSA_AES_256_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x3C, "RSA_AES_128_CBC_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA2_256, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x3D, "RSA_AES_256_CBC_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA2_256, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x9C, "RSA_AES_128_GCM_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 16, 4, haSHA2_256, TScSSLProtocols{spTls12}}},
      {0x00, 0x9D, "RSA_AES_256_GCM_SHA384", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 32, 4, haSHA2_384, TScSSLProtocols{spTls12}}},
      {0x00, 0x15, "DHE_RSA_DES_56_CBC_SHA", {CipherClassOf<TCipher_1DES>(), cmCBC, 8, 8, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11}}},
      {0x00, 0x16, "DHE_RSA_3DES_168_CBC_SHA", {CipherClassOf<TCipher_3DES>(), cmCBC, 24, 8, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x33, "DHE_RSA_AES_128_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x39, "DHE_RSA_AES_256_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x67, "DHE_RSA_AES_128_CBC_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA2_256, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x6B, "DHE_RSA_AES_256_CBC_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA2_256, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0x00, 0x9E, "DHE_RSA_AES_128_GCM_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 16, 4, haSHA2_256, TScSSLProtocols{spTls12}}},
      {0x00, 0x9F, "DHE_RSA_AES_256_GCM_SHA384", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 32, 4, haSHA2_384, TScSSLProtocols{spTls12}}},
      {0xCC, 0xAA, "DHE_RSA_CHACHA20_POLY1305_SHA256", {CipherClassOf<TCipher_Chacha20Poly1305>(), cmGCM, 32, 12, haSHA2_256, TScSSLProtocols{spTls12}}},
      {0xC0, 0x11, "ECDHE_RSA_RC4_128_CBC_SHA", {CipherClassOf<TCipher_RC4>(), cmECB, 16, 0, haSHA1, TScSSLProtocols{spSsl3, spTls1}}},
      {0xC0, 0x12, "ECDHE_RSA_3DES_168_CBC_SHA", {CipherClassOf<TCipher_3DES>(), cmCBC, 24, 8, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0xC0, 0x13, "ECDHE_RSA_AES_128_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0xC0, 0x14, "ECDHE_RSA_AES_256_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0xC0, 0x27, "ECDHE_RSA_AES_128_CBC_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA2_256, TScSSLProtocols{spTls1, spTls11, spTls12}}},
      {0xC0, 0x28, "ECDHE_RSA_AES_256_CBC_SHA384", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA2_384, TScSSLProtocols{spTls1, spTls11, spTls12}}},
      {0xC0, 0x2F, "ECDHE_RSA_AES_128_GCM_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 16, 4, haSHA2_256, TScSSLProtocols{spTls12}}},
      {0xC0, 0x30, "ECDHE_RSA_AES_256_GCM_SHA384", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 32, 4, haSHA2_384, TScSSLProtocols{spTls12}}},
      {0xCC, 0xA8, "ECDHE_RSA_CHACHA20_POLY1305_SHA256", {CipherClassOf<TCipher_Chacha20Poly1305>(), cmGCM, 32, 12, haSHA2_256, TScSSLProtocols{spTls12}}},
      {0xC0, 0x07, "ECDHE_ECDSA_RC4_128_SHA", {CipherClassOf<TCipher_RC4>(), cmECB, 16, 0, haSHA1, TScSSLProtocols{spSsl3, spTls1}}},
      {0xC0, 0x08, "ECDHE_ECDSA_3DES_168_CBC_SHA", {CipherClassOf<TCipher_3DES>(), cmCBC, 24, 8, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0xC0, 0x09, "ECDHE_ECDSA_AES_128_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0xC0, 0x0A, "ECDHE_ECDSA_AES_256_CBC_SHA", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA1, TScSSLProtocols{spSsl3, spTls1, spTls11, spTls12}}},
      {0xC0, 0x23, "ECDHE_ECDSA_AES_128_CBC_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 16, 16, haSHA2_256, TScSSLProtocols{spTls1, spTls11, spTls12}}},
      {0xC0, 0x24, "ECDHE_ECDSA_AES_256_CBC_SHA384", {CipherClassOf<TCipher_Rijndael>(), cmCBC, 32, 16, haSHA2_384, TScSSLProtocols{spTls1, spTls11, spTls12}}},
      {0xC0, 0x2B, "ECDHE_ECDSA_AES_128_GCM_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 16, 4, haSHA2_256, TScSSLProtocols{spTls12}}},
      {0xC0, 0x2C, "ECDHE_ECDSA_AES_256_GCM_SHA384", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 32, 4, haSHA2_384, TScSSLProtocols{spTls12}}},
      {0xCC, 0xA9, "ECDHE_ECDSA_CHACHA20_POLY1305_SHA256", {CipherClassOf<TCipher_Chacha20Poly1305>(), cmGCM, 32, 12, haSHA2_256, TScSSLProtocols{spTls12}}},
      {0x13, 0x01, "AES_128_GCM_SHA256", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 16, 12, haSHA2_256, TScSSLProtocols{spTls13}}},
      {0x13, 0x02, "AES_256_GCM_SHA384", {CipherClassOf<TCipher_Rijndael>(), cmGCM, 32, 12, haSHA2_384, TScSSLProtocols{spTls13}}},
      {0x13, 0x03, "CHACHA20_POLY1305_SHA256", {CipherClassOf<TCipher_Chacha20Poly1305>(), cmGCM, 32, 12, haSHA2_256, TScSSLProtocols{spTls13}}},
  };
  return Rows;
}

constexpr uint16_t kSchemeCodes[ScSSLSignatureSchemeCount] = {
    0x0401,  // ssRSA_PKCS1_SHA256
    0x0501,  // ssRSA_PKCS1_SHA384
    0x0601,  // ssRSA_PKCS1_SHA512
    0x0403,  // ssECDSA_SECP256r1_SHA256
    0x0503,  // ssECDSA_SECP384r1_SHA384
    0x0603,  // ssECDSA_SECP521r1_SHA512
    0x0804,  // ssRSA_PSS_RSAE_SHA256
    0x0805,  // ssRSA_PSS_RSAE_SHA384
    0x0806,  // ssRSA_PSS_RSAE_SHA512
    0x0809,  // ssRSA_PSS_PSS_SHA256
    0x080A,  // ssRSA_PSS_PSS_SHA384
    0x080B,  // ssRSA_PSS_PSS_SHA512
    0x0807,  // ssEd25519
    0x0201,  // ssRSA_PKCS1_SHA1
    0x0203,  // ssECDSA_SHA1
};

// The numeric part of a curve row, kept apart from the naming data in TCurveNames; both tables are
// ScECNameCount long and CurveRows pairs them by index.
struct TCurveValues {
  int32_t Size;
  const char* P;
  const char* A;
  const char* B;
  const char* Gx;
  const char* Gy;
  const char* N;
};

// The included rows must follow TScECName order, matching kCurveNames row for row.
constexpr TCurveValues kCurveValues[ScECNameCount] = {
#include "security/asn1/ScECCurves.inc"
};

struct TCurveNames {
  TScECName Name;
  TScECCryptographyKind Kind;
  const char* OId;
  const char* SSHName;
  uint16_t Group;
};

constexpr TCurveNames kCurveNames[ScECNameCount] = {
    {x25519, ecX25519, "1.3.101.110", "ssh-ed25519", 29},  // size 32
    {secp160r1, ecFp, "1.3.132.0.8", "1.3.132.0.8", 16},  // size 20
    {secp160r2, ecFp, "1.3.132.0.30", "1.3.132.0.30", 17},  // size 20
    {secp160k1, ecFp, "1.3.132.0.9", "1.3.132.0.9", 15},  // size 20
    {secp192r1, ecFp, "1.2.840.10045.3.1.1", "nistp192", 19},  // size 24
    {secp192k1, ecFp, "1.3.132.0.31", "1.3.132.0.31", 18},  // size 24
    {secp224r1, ecFp, "1.3.132.0.33", "nistp224", 21},  // size 28
    {secp224k1, ecFp, "1.3.132.0.32", "1.3.132.0.32", 20},  // size 28
    {secp256r1, ecFp, "1.2.840.10045.3.1.7", "nistp256", 23},  // size 32
    {secp256k1, ecFp, "1.3.132.0.10", "1.3.132.0.10", 22},  // size 32
    {secp384r1, ecFp, "1.3.132.0.34", "nistp384", 24},  // size 48
    {secp521r1, ecFp, "1.3.132.0.35", "nistp521", 25},  // size 66
    {sect163r1, ecF2m, "1.3.132.0.2", "1.3.132.0.2", 2},  // size 21
    {sect163r2, ecF2m, "1.3.132.0.15", "1.3.132.0.15", 3},  // size 21
    {sect163k1, ecF2m, "1.3.132.0.1", "nistk163", 1},  // size 21
    {sect193r1, ecF2m, "1.3.132.0.24", "1.3.132.0.24", 4},  // size 25
    {sect193r2, ecF2m, "1.3.132.0.25", "1.3.132.0.25", 5},  // size 25
    {sect233r1, ecF2m, "1.3.132.0.27", "nistb233", 7},  // size 30
    {sect233k1, ecF2m, "1.3.132.0.26", "nistk233", 6},  // size 30
    {sect239k1, ecF2m, "1.3.132.0.3", "1.3.132.0.3", 8},  // size 30
    {sect283r1, ecF2m, "1.3.132.0.17", "1.3.132.0.17", 10},  // size 36
    {sect283k1, ecF2m, "1.3.132.0.16", "nistk283", 9},  // size 36
    {sect409r1, ecF2m, "1.3.132.0.37", "nistb409", 12},  // size 52
    {sect409k1, ecF2m, "1.3.132.0.36", "nistk409", 11},  // size 52
    {sect571r1, ecF2m, "1.3.132.0.39", "1.3.132.0.39", 14},  // size 72
    {sect571k1, ecF2m, "1.3.132.0.38", "nistt571", 13},  // size 72
};

// The lambda wraps the array in a struct because a function cannot return a plain array. The
// struct is built once, on the first call, from both tables merged index by index, and then
// returned by pointer to its first row.
const TScECParameters* CurveRows() {
  static const auto Rows = [] {
    struct TTable {
      TScECParameters R[ScECNameCount];
    } T{};
    for (int I = 0; I < ScECNameCount; ++I) {
      const TCurveValues& V = kCurveValues[I];
      const TCurveNames& M = kCurveNames[I];
      T.R[I] = {M.Name, M.Kind, V.Size, V.P, V.A, V.B, V.Gx, V.Gy, V.N, M.OId, M.SSHName, M.Group};
    }
    return T;
  }();
  return Rows.R;
}

}  // namespace

const TCipherSuiteRow& TCipherSuites::Suite(TScSSLCipherAlgorithm Algorithm) {
  // The unsigned cast also rejects negative values, which wrap to numbers at or above the count.
  if (unsigned(Algorithm) >= unsigned(ScSSLCipherAlgorithmCount)) throw EScError(seInvalidInputArgs);
  return SuiteRows()[Algorithm];
}

// Splits Code into its high and low bytes, e.g. 0xC02F gives 0xC0 and 0x2F and so the
// ECDHE_RSA_AES_128_GCM_SHA256 row. A code 0x0000 matches the first row, "NONE".
TScSSLCipherAlgorithm TCipherSuites::CodeToCipherAlgorithm(uint16_t Code) {
  const TCipherSuiteRow* Rows = SuiteRows();
  for (int I = 0; I < ScSSLCipherAlgorithmCount; ++I)
    if (Rows[I].CodeHigh == (Code >> 8) && Rows[I].CodeLow == (Code & 0xFF))
      return TScSSLCipherAlgorithm(I);
  return caNone;
}

void TCipherSuites::WriteCipherCode(TScSSLCipherAlgorithm Algorithm, TBytes& Buffer,
                                    int32_t Offset) {
  // The sum is formed in 64 bits so an Offset near the int32 maximum cannot overflow past the
  // check. On this or an unknown Algorithm the function throws before touching Buffer, and on
  // success the high byte goes first.
  if (Offset < 0 || int64_t(Offset) + 2 > int64_t(Buffer.size())) throw EScError(seInvalidInputArgs);
  const TCipherSuiteRow& R = Suite(Algorithm);
  Buffer[size_t(Offset)] = R.CodeHigh;
  Buffer[size_t(Offset) + 1] = R.CodeLow;
}

void TCipherSuites::GetCipherName(std::string& Name, TScSSLCipherAlgorithm Algorithm) {
  Name = Suite(Algorithm).Name;
}

// Normalises before matching, e.g. "tls-ecdhe-rsa-with-aes-128-gcm-sha256" becomes
// "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", then "TLS_ECDHE_RSA_AES_128_GCM_SHA256" once "WITH_" is
// removed, then "ECDHE_RSA_AES_128_GCM_SHA256" once the prefix is gone, which matches a row.
// "TLS_AES_128_GCM_SHA256" likewise becomes a TLS 1.3 row name.
TScSSLCipherAlgorithm TCipherSuites::NameToCipherAlgorithm(const std::string& Name) {
  std::string N = Name;
  for (char& C : N) {
    if (C >= 'a' && C <= 'z') C = char(C - 32);
    if (C == '-') C = '_';
  }
  // Only the first "WITH_" is removed, and this happens before the prefix check, so a "TLS_"
  // exposed by the removal would also be stripped.
  const size_t With = N.find("WITH_");
  if (With != std::string::npos) N.erase(With, 5);
  // compare clamps the length on strings shorter than four characters, so a short name is simply
  // not treated as prefixed.
  if (N.compare(0, 4, "TLS_") == 0) N.erase(0, 4);
  const TCipherSuiteRow* Rows = SuiteRows();
  for (int I = 0; I < ScSSLCipherAlgorithmCount; ++I)
    if (SameAscii(N, Rows[I].Name)) return TScSSLCipherAlgorithm(I);
  throw EScError(seInvalidCipherAlgorithm);
}

uint16_t TCipherSuites::SignatureSchemeCode(TScSSLSignatureScheme Scheme) {
  if (unsigned(Scheme) >= unsigned(ScSSLSignatureSchemeCount)) throw EScError(seInvalidInputArgs);
  return kSchemeCodes[Scheme];
}

TScSSLSignatureScheme TCipherSuites::CodeToSignatureScheme(uint16_t Code) {
  // A code not in the table gives ssNone instead of an exception, so callers can skip schemes they
  // do not know.
  for (int I = 0; I < ScSSLSignatureSchemeCount; ++I)
    if (kSchemeCodes[I] == Code) return TScSSLSignatureScheme(I);
  return ssNone;
}

const TScECParameters& TCipherSuites::ECParameters(TScECName Name) {
  // Also guards CurveRows, ECNameToOid and ECNameToSSHName, which all read through this function.
  if (unsigned(Name) >= unsigned(ScECNameCount)) throw EScError(seInvalidEllipticCurveName);
  return CurveRows()[Name];
}

// Matches the Group numbers in kCurveNames, e.g. 23 gives the index of the secp256r1 row; unlike
// the cipher and scheme lookups, a miss throws.
TScECName TCipherSuites::CodeToECName(uint16_t Code) {
  for (int I = 0; I < ScECNameCount; ++I)
    if (kCurveNames[I].Group == Code) return TScECName(I);
  throw EScError(seInvalidEllipticCurveName);
}

TScECName TCipherSuites::OidToECName(const std::string& OId) {
  // OIDs hold only digits and dots, so the case folding in SameAscii has no effect here and the
  // match is exact.
  for (int I = 0; I < ScECNameCount; ++I)
    if (SameAscii(OId, kCurveNames[I].OId)) return TScECName(I);
  throw EScError(seUnknownEllipticCurveId);
}

void TCipherSuites::ECNameToOid(std::string& OId, TScECName Name) { OId = ECParameters(Name).OId; }

// Accepts either the SSH name or, for rows that repeat it, the OID text, in any ASCII case.
TScECName TCipherSuites::SSHNameToECName(const std::string& Name) {
  for (int I = 0; I < ScECNameCount; ++I)
    if (SameAscii(Name, kCurveNames[I].SSHName)) return TScECName(I);
  throw EScError(seUnknownEllipticCurveId);
}

// Name_ is the curve to look up, and Name receives the text; an out-of-range Name_ throws from
// ECParameters before Name is assigned.
void TCipherSuites::ECNameToSSHName(std::string& Name, TScECName Name_) {
  Name = ECParameters(Name_).SSHName;
}

}  // namespace ax
