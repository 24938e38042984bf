// Password-based key derivation: the digest chain behind legacy encrypted
// PEM keys and PBES1, PBKDF2 for PBES2, the PKCS #12 derivation, OpenSSH's
// bcrypt-pbkdf, the mask generation function MGF1, and ready-keyed ciphers
// made from password-based-encryption algorithm identifiers.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/CRSymmetricAlgorithm.h"
#include "rtl/Object.h"
#include "rtl/Types.h"
#include "security/base/ScUtils.h"

namespace ax {

class TScLexemInfo;

// The diversifier of the PKCS #12 derivation.
enum TKeyPurpose : uint8_t { kpEncKey = 1, kpIV = 2, kpMacKey = 3 };

// The PBKDF2 pseudo-random functions of RFC 8018 by OID ("1.2.840.113549.2.7"
// hmacWithSHA1 ... "1.2.840.113549.2.11" hmacWithSHA512); haNone for others.
TScHashAlgorithm PBKDF2PrfOidToHash(const std::string& OId);
// The OID of the PRF HMAC over Hash; empty for a digest PBKDF2 has no PRF for.
std::string PBKDF2HashToPrfOid(TScHashAlgorithm Hash);

// The largest iteration count a password-based derivation whose parameters
// come from a file (a PKCS #12 MAC, a PBE identifier) is run with. Real
// files use a few thousand, some a few hundred thousand; a larger count
// would only let a hostile file keep its reader busy for minutes.
constexpr int32_t MaxPBEIterations = 10000000;
// Whether Iterations, read from a file, is a count to derive with: 1 to
// MaxPBEIterations.
inline bool IterationCountAllowed(int64_t Iterations) {
  return Iterations >= 1 && Iterations <= MaxPBEIterations;
}
// Takes Count iterations from what *Budget leaves; false, taking none, when
// fewer are left. Without a budget every count is taken.
inline bool TakeIterations(int64_t* Budget, int64_t Count) {
  if (!Budget) return true;
  if (Count > *Budget) return false;
  *Budget -= Count;
  return true;
}
// The iteration count of an INTEGER read from a file; false when it is not
// one to derive with (IterationCountAllowed), an INTEGER of any length
// included, or when it is not written as DER writes a count: a negative
// INTEGER, or one padded with a leading octet that only repeats the sign.
bool ReadIterationCount(TScLexemInfo* L, int32_t& Iterations);
// The value of a DER INTEGER's content octets that is a number from 0 to
// 2^31 - 1 in its one form (X.690 8.3.2); false for a negative, padded or
// empty content and for a larger number.
bool ReadDERCount(const TBytes& Content, int32_t& Value);

// The most bcrypt-pbkdf rounds an OpenSSH private key is read with.
// ssh-keygen writes 16 unless -a asks for more, and guides suggest up to a
// few hundred; each round costs some milliseconds, so that a count beyond
// this would only let a hostile file keep its reader busy for minutes or
// hours before the password is even checked.
constexpr uint32_t MaxBcryptRounds = 4096;

// The Argon2 parameters a PuTTY key file is read with. puttygen writes
// 8192 KiB, one lane and as many passes as take about a tenth of a second;
// the bounds leave room for far more, but not for a file that would have
// its reader take gigabytes or spend minutes before the password is
// checked: memory up to 256 MiB, lanes up to 64, passes up to 16384, and
// memory times passes (the blocks computed) up to 2^24 KiB.
constexpr int64_t MaxArgon2Memory = 262144;  // KiB
constexpr int64_t MaxArgon2Lanes = 64;
constexpr int64_t MaxArgon2Passes = 16384;
constexpr int64_t MaxArgon2Work = int64_t(1) << 24;  // KiB times passes
// Whether a key file's Argon2 parameters are ones to hash with: at least
// one pass and one lane, at least 4 KiB of memory per lane (the least the
// hash lays out), and within the bounds above.
inline bool Argon2ParametersAllowed(int64_t Memory, int64_t Passes, int64_t Lanes) {
  return Lanes >= 1 && Lanes <= MaxArgon2Lanes && Passes >= 1 && Passes <= MaxArgon2Passes &&
         Memory >= 4 * Lanes && Memory <= MaxArgon2Memory && Memory * Passes <= MaxArgon2Work;
}

// Every operation is a class operation; passwords are UTF-8 text. A
// negative KeyLength raises seInvalidInputArgs.
class TScKeyDerivationProcessor {
 public:
  // The digest chain: D := password || the first 8 bytes of Salt; each
  // block is Iterations digests of (previous block || D), or of (D ||
  // previous block) with DigestAfterData; the first block of D alone.
  static void BytesToKey(TBytes& Key, TScHashAlgorithm Hash, const std::string& Password,
                         const TBytes& Salt, int32_t KeyLength, int32_t Iterations,
                         bool DigestAfterData);
  // PBKDF2 of RFC 8018 with HMAC over Prf; Iterations below 1 raise
  // seInvalidInputArgs.
  static void PBKDF2(TBytes& Key, const std::string& Password, const TBytes& Salt,
                     int32_t KeyLength, int32_t Iterations, TScHashAlgorithm Prf = haSHA1);
  // RFC 7292 appendix B.2. The password is a BMPString with its two-byte
  // terminator, also when it is empty: the UTF-16 units of its text, or,
  // when it is no well-formed UTF-8, one unit for each byte; EmptyWithoutTerminator gives the
  // empty password no bytes at all, as some writers do (callers that check
  // a MAC try the terminated form first, then this one).
  static void PKCS12DeriveKey(TBytes& Key, TScHashAlgorithm Hash, const std::string& Password,
                              const TBytes& Salt, TKeyPurpose Purpose, int32_t Iterations,
                              int32_t KeyLength, bool EmptyWithoutTerminator = false);
  // OpenSSH's bcrypt_pbkdf. Rounds below 1 raise seInvalidInputArgs (they
  // would give a key of zero bytes).
  static void BcryptPbkdf(TBytes& Key, const std::string& Password, const TBytes& Salt,
                          int32_t Rounds, int32_t KeyLength);
  // A cipher keyed from Password for the PBES2, PBES1 or PKCS #12 PBE
  // identifier AlgorithmOID with the DER of its parameters; null for an
  // unknown identifier or parameters of another shape. A PBES2 scheme other
  // than AES-CBC or 3DES-CBC raises seCipherNotSupported; a PBES2 key
  // derivation function other than PBKDF2, or a PBKDF2 PRF without an HMAC
  // here, seUnsupportedKeyEncryption.
  // EmptyWithoutTerminator: as for PKCS12DeriveKey (the PKCS #12 ciphers).
  // IterationBudget, when given, pays for the iterations of every
  // derivation (TakeIterations); a derivation it cannot pay for is not run
  // and gives null, so one reader of many identifiers bounds them all.
  static Ref<TSymmetricAlgorithm> CreatePBECipher(const std::string& AlgorithmOID,
                                                  const TBytes& Parameters,
                                                  const std::string& Password,
                                                  bool EmptyWithoutTerminator = false,
                                                  int64_t* IterationBudget = nullptr);
  // Whether AlgorithmOID is a PBES2, PBES1 or PKCS #12 PBE identifier that
  // CreatePBECipher knows.
  static bool IsPBEAlgorithm(const std::string& AlgorithmOID);
  // MGF1 of RFC 8017 over Hash.
  static void MGF1(TBytes& Mask, const TBytes& Seed, int32_t MaskLength, TScHashAlgorithm Hash);

  // The steps of bcrypt-pbkdf (64-byte digests in, 32 bytes out).
  static void BcryptHash(TBytes& Output, const TBytes& PasswordDigest, const TBytes& SaltDigest);
  static void BcryptRound(TBytes& Output, const TBytes& PasswordDigest, const TBytes& Data,
                          uint32_t Counter);
};

}  // namespace ax
