// Asymmetric keys: RSA, DSA and elliptic-curve keys (named or explicit prime
// and binary curves, Curve25519 for X25519 and Ed25519), with their
// generation. A key is a storage item: it lives in a key list of a storage,
// is loaded on demand and saved after every change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/CRBigInteger.h"
#include "crypto/CRRandom.h"
#include "security/asn1/ScASN1Objects.h"
#include "security/asn1/ScECCryptography.h"
#include "security/base/ScUtils.h"
#include "security/keys/ScStorage.h"

namespace ax {

class TRSAComputation;
class TScUser;

// A zero value stands for an absent one: no valid key has a zero private
// value, exponent or prime.
struct TScDSAData {
  TBigInteger X;  // private value
  TBigInteger G;
  TBigInteger P;
  TBigInteger Q;
  TBigInteger Y;  // G^X mod P
};

// id-RSASSA-PSS (RFC 4055), the algorithm of an RSA key that signs only
// with PSS.
inline constexpr const char* kRSAPSSOId = "1.2.840.113549.1.1.10";

struct TScRSAData {
  TBigInteger D;  // private exponent; with it P, Q, U, DP and DQ are present
  TBigInteger P;
  TBigInteger Q;
  TBigInteger U;   // Q^-1 mod P
  TBigInteger DP;  // D mod (P - 1)
  TBigInteger DQ;  // D mod (Q - 1)
  TBigInteger PubExp;
  TBigInteger PubMod;
  // An RSASSA-PSS key (RFC 4055): it only signs, and only with PSS, under
  // PSSParameters (the DER of RSASSA-PSS-params) when they are given.
  bool PSSOnly = false;
  TBytes PSSParameters;
};

// The random source of an operation: Random when given, else the library's
// generator; without either, Exception "Internal Error".
IScRandom* ResolveRandom(IScRandom* Random);
// A value uniform in 1 .. Bound - 1 (rejection sampling over the bit length
// of Bound, so no bit is forced). Bound must be at least 2.
TBigInteger RandomBelow(const TBigInteger& Bound, IScRandom* Random);
// The curve object of the named curve Name, without a key: Curve25519's own
// for X25519 and Ed25519, else the prime or binary curve of the table.
std::unique_ptr<TScCustomECCryptography> CreateNamedCurve(TScECName Name);

// The binary forms ImportFromBytes reads: PKCS #1 / SEC 1 / SubjectPublicKeyInfo,
// PKCS #8, the OpenSSL wrappers, CryptoAPI key blobs.
enum TScKeyExFormat : uint8_t { kefDefault, kefPKCS8, kefOpenSSL, kefPVK };

// The forms ExportTo writes.
enum TScKeyFormat : uint8_t { kfDefault, kfDER, kfPKCS8, kfPKCS8enc, kfIETF, kfPKCS1 };

class TScKey : public TScStorageItem {
  AX_CLASS(TScKey, TScStorageItem)
 public:
  TScKey();
  ~TScKey() override;

  // The readers below, the exports and the comparison read the key under
  // its lock, as every change of the key data is made under it: a reader
  // beside an import, a generation or an assignment sees the key before it
  // or after it, never half replaced nor freed.

  // The algorithm of the key data; a new key says aaRSA.
  TScAsymmetricAlgorithm Algorithm() const;
  // 0 / false for a key that is not ready, without loading it.
  int32_t KeySize() const;
  int32_t BitCount() const;
  bool IsPrivate() const;

  // The largest RSA public key the public operations take: a modulus of
  // 16,384 bits and a public exponent of 64 bits, as other verifiers bound
  // them. A key a peer sends may be far larger, and one operation with it
  // would take minutes; keys in use stay well within.
  static constexpr int32_t MaxRSAModulusBits = 16384;
  static constexpr int32_t MaxRSAPublicExponentBits = 64;
  // False for an RSA key beyond those bounds, true for any other key.
  bool PublicKeyBounded() const;

  TScPSSParams& PSSParams() { return FPSSParams; }
  // Whether the key is an RSASSA-PSS key, which signs only with PSS and,
  // when it has parameters, only with their hash and mask hash and a salt
  // at least as long as theirs.
  bool IsPSSOnly() const;
  // Whether a PSS signature under HashAlgorithm and PSSParams is one the
  // key may make and accept: always for a key that is no RSASSA-PSS key.
  bool PSSRestrictionAllows(TScHashAlgorithm HashAlgorithm, const TScPSSParams& PSSParams);
  // Makes an RSA key an RSASSA-PSS key with the DER of its parameters
  // (empty: none given); they become the key's PSS parameters.
  // Parameters that do not decode raise seWrongDataFormat.
  void RestrictToPSS(const TBytes& Parameters);
  void SetPSSParams(const TScPSSParams& Value) { FPSSParams.Assign(&Value); }
  TScOAEPParams& OAEPParams() { return FOAEPParams; }
  void SetOAEPParams(const TScOAEPParams& Value) { FOAEPParams.Assign(&Value); }

  // A new RSA or DSA key pair of BitCount bits (a positive multiple of 128,
  // else seBitCountMultiple; aaEC: seUseGenerateECMethod), then saved.
  void Generate(TScAsymmetricAlgorithm Algorithm, int32_t BitCount, IScRandom* Random = nullptr);
  // A new key pair on the named curve (x25519: an X25519 key), then saved.
  void GenerateEC(TScECName ECName, IScRandom* Random = nullptr);

  // The key data (CheckReady first). The reference is into the key: a caller
  // that another thread may change the key beside reads through ReadData
  // instead, or holds the key's lock while it reads through it. Readers fill a key through the Set forms,
  // which replace all data, make the key ready and do not save.
  const TScRSAData& RSAData();
  const TScDSAData& DSAData();
  const TScECData& ECData();
  // The key data and their algorithm as one whole, for ReadData.
  struct TDataView {
    TScAsymmetricAlgorithm Algorithm;
    const TScRSAData& RSA;
    const TScDSAData& DSA;
    const TScECData& EC;
  };
  // Calls Read with the key data under the key's lock (CheckReady first)
  // and returns what it returns: a reader beside a thread that may change
  // the key sees the key before the change or after it, never freed. Read
  // keeps no reference into the data past its return and takes no other
  // item's lock, as the key's lock is the last one taken.
  template <class TRead>
  decltype(auto) ReadData(TRead&& Read) {
    // Loaded first outside the lock, so that the load from a list takes
    // the list's lock before the key's; again under it when the key was
    // dropped in between.
    CheckReady();
    std::lock_guard<TCriticalSection> G(Lock());
    if (!Ready()) CheckReady();
    return Read(TDataView{FAlgorithm, FRSA, FDSA, FEC});
  }
  void SetRSAData(TScRSAData Data);
  void SetDSAData(TScDSAData Data);
  void SetECData(TScECData&& Data);

  // After a reader filled D, P, Q and U: U must be Q^-1 mod P (or P^-1 mod
  // Q, and then P and Q are swapped), else seBrokenKey; DP and DQ are
  // computed afresh.
  static void NormalizeRSAData(TScRSAData& Data);
  // Y := G^X mod P.
  static void ComputeDSAPublicKey(TScDSAData& Data);
  [[noreturn]] static void RaiseBrokenKey();
  // seBrokenKey when the key is not ready.
  void CheckBroken() const;

  // Users and certificates that use this key (not owned); anything else is
  // ignored.
  void AddLinkedObject(TObject* Obj);
  void RemoveLinkedObject(TObject* Obj);
  // A user being destroyed unlinks itself here: no work on the key reaches
  // it afterwards, and work on another thread that read it among the key's
  // users ends its use of it first.
  void RemoveGoingUser(TObject* User);
  // What outlives the key for the work on it under way (see ScKey.cpp):
  // whether the key goes, the threads at work in it, and those using the
  // users linked to it.
  using TLife = TScKeyLife;
  // A user letting go of this key unlinks itself here. Work on another
  // thread that read it among the key's users may still use it, and may
  // outlive the key: then the share returned (else null) is the user's to
  // keep, and the user, as it is destroyed, waits for that work to end its
  // use of it (RemoveGoingUser with the share).
  std::shared_ptr<TLife> UnlinkUser(TObject* User);
  static void RemoveGoingUser(const std::shared_ptr<TLife>& Life, const TObject* User);
  // Whether work on another thread still uses the users of the key.
  static bool UsersInUse(const std::shared_ptr<TLife>& Life);
  // A key a certificate uses stays in its list: seCertStorageCannotBeChanged.
  std::unique_ptr<TScStorageItem> SetStorageList(TScStorageList* List) override;
  // A certificate using this key first checks that its public key was only
  // completed, never replaced.
  void SaveToStorage() override;
  // From another key: its data, with the PSS and OAEP parameters it signs
  // and encrypts with, are copied under its lock, then put in place
  // under this key's lock (never both locks at once); the certificates using
  // this key check it before that lock is let go, and the key is saved.
  void Assign(const TPersistent* Source) override;

  // Signatures. RSA pads with pmPKCS1 (DigestInfo of HashAlgorithm, or the
  // bare bytes with haNone) or pmPSS (PSSParams); DSA and EC keys sign the
  // Hash bytes as given (an Ed25519 key: the message itself). DSA and ECDSA
  // signatures are DER Dss-Sig-Value / ECDSA-Sig-Value.
  void Sign(TBytes& Signature, const TBytes& Data, TScHashAlgorithm HashAlgorithm,
            TScPaddingMode Padding = TScPaddingMode::pmPKCS1);
  void SignHash(TBytes& Signature, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
                TScPaddingMode Padding = TScPaddingMode::pmPKCS1);
  // False for a signature that does not match or is malformed.
  bool Verify(const TBytes& Data, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
              TScPaddingMode Padding = TScPaddingMode::pmPKCS1);
  bool VerifyHash(const TBytes& Hash, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                  TScPaddingMode Padding = TScPaddingMode::pmPKCS1);
  // The same operations for one signature that names its own PSS
  // parameters (a certificate's, a CRL's, a CMS signer info's, a TLS
  // signature scheme's): PSS uses PSSParams for this call only, and the
  // key's own parameters stay as they are for whoever else uses the key.
  // An RSASSA-PSS key refuses here what it refuses under its own.
  void Sign(TBytes& Signature, const TBytes& Data, TScHashAlgorithm HashAlgorithm,
            TScPaddingMode Padding, const TScPSSParams& PSSParams);
  void SignHash(TBytes& Signature, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
                TScPaddingMode Padding, const TScPSSParams& PSSParams);
  bool Verify(const TBytes& Data, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
              TScPaddingMode Padding, const TScPSSParams& PSSParams);
  bool VerifyHash(const TBytes& Hash, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                  TScPaddingMode Padding, const TScPSSParams& PSSParams);
  // RSA encryption with pmPKCS2 (PKCS #1 v1.5), pmOAEP (OAEPParams) or
  // pmNone (a block of the modulus' length whose value is below it).
  void Encrypt(TBytes& Encrypted, const TBytes& Data, TScPaddingMode Padding);
  // A block whose padding is not right raises seIPCorruptData.
  void Decrypt(TBytes& Decrypted, const TBytes& Data, TScPaddingMode Padding);
  // PKCS #1 v1.5 decryption for a key exchange, which must not tell the
  // sender whether its block was well formed (RFC 5246 7.4.7.1): Secret
  // comes in holding what to keep when the block is not taken (random
  // bytes the caller drew before) and leaves holding the block's message
  // when the block is well formed and its message exactly Secret.size()
  // bytes long. The answer is all ones when the message was taken, zero
  // when not. Neither the time, the memory touched nor an exception follows
  // the block's padding; what follows from the ciphertext alone (its
  // length, its value not below the modulus) and from the key raises as
  // Decrypt does.
  uint32_t DecryptPKCS1Masked(TBytes& Secret, const TBytes& Data);
  static void MGF1(TBytes& Mask, const TBytes& Seed, int32_t MaskLength, TScHashAlgorithm Hash);

  // ---- Key files ----
  // Reads one key from the stream's position in any of the text forms (PEM
  // of PKCS #1, SEC 1, PKCS #8 plain and encrypted, SubjectPublicKeyInfo,
  // legacy encrypted PEM; OpenSSH private keys; one-line SSH and RFC 4716
  // public keys; IETF SSH2 private keys; PuTTY key files) or as bare DER.
  // A key that cannot be read raises seBrokenKey; the key is then not ready.
  void ImportFrom(TStream* Stream, const std::string& Password, std::string& Comment);
  void ImportFrom(TStream* Stream, const std::string& Password = std::string());
  void ImportFromFile(const std::string& FileName, const std::string& Password, std::string& Comment);
  void ImportFromFile(const std::string& FileName, const std::string& Password = std::string());
  // The SSH public key blob of RFC 4253 / RFC 5656 / RFC 8709.
  void ImportSSHPublicBlob(const TBytes& Blob);
  // The private key section of OpenSSH's "openssh-key-v1" format.
  void ImportOpenSSHPrivate(const TBytes& Data, const std::string& Password);
  // Encrypts or decrypts the private section of an OpenSSH key file with
  // Cipher under a key made from the password by bcrypt-pbkdf. The key and
  // IV lengths are the cipher's own (ChaCha20-Poly1305 takes 64 key bytes and
  // no IV); the authenticated ciphers (AES-GCM, ChaCha20-Poly1305) write or
  // check the 16-byte Tag that follows the section in the file. A section
  // that does not decrypt to its tag raises seWrongDataFormat, as a wrong
  // password does with the other ciphers.
  static void CryptOpenSSHSection(TBytes& Section, TBytes& Tag, bool Encrypt, TScSymmetricAlgorithm Cipher,
                                  const std::string& Password, const TBytes& Salt, uint32_t Rounds);
  // 16 for the authenticated ciphers, 0 for the others.
  static int32_t OpenSSHTagLength(TScSymmetricAlgorithm Cipher);
  // The IETF SSH2 private key blob.
  void ImportIETF(const TBytes& Data, const std::string& Password);

  // Writes the key in Format (see TScKeyFormat); every form written is read
  // back by ImportFrom. X25519 keys, which have no SSH form, are written as
  // PKCS #8 and SubjectPublicKeyInfo.
  void ExportTo(TStream* Stream, bool PublicOnly, const std::string& Password = std::string(),
                TScSymmetricAlgorithm Cipher = saAES256_cbc, TScKeyFormat Format = kfDefault,
                const std::string& Comment = std::string());
  void ExportToFile(const std::string& FileName, bool PublicOnly, const std::string& Password = std::string(),
                    TScSymmetricAlgorithm Cipher = saAES256_cbc, TScKeyFormat Format = kfDefault,
                    const std::string& Comment = std::string());
  // The DER of PKCS #1 (SEC 1 / SubjectPublicKeyInfo for EC keys), public
  // when the key has no private part; seKeyNotReady when not ready.
  void ExportPKCS1Bytes(TBytes& Data);
  void ExportSSHPublicBlob(TBytes& Blob);
  void ExportPKCS1(TBytes& Data, bool PublicOnly, const std::string& Password = std::string(),
                   TScSymmetricAlgorithm Cipher = saAES256_cbc);
  void ExportPKCS8(TBytes& Data);
  // The SubjectPublicKeyInfo of an RSASSA-PSS key, under id-RSASSA-PSS.
  void ExportPSSPublicKeyInfo(TBytes& Data);
  // PBES2 with PBKDF2 (HMAC-SHA-256, named in the parameters) and AES-CBC or
  // 3DES-CBC.
  void ExportEncryptedPKCS8(TBytes& Data, const std::string& Password, TScSymmetricAlgorithm Cipher);
  void ExportIETF(TBytes& Data, const std::string& Password);
  void ExportOpenSSHPrivate(TBytes& Data, const std::string& Password, TScSymmetricAlgorithm Cipher);
  void ExportECDomainParams(TBytes& Data);
  void ExportCurve25519Params(TBytes& Data);

  // The SSH public key blob and the digest of it.
  void GetPublicKeyBlob(TBytes& Data);
  void SetPublicKeyBlob(const TBytes& Data);
  void GetFingerprint(TScHashAlgorithm HashAlgorithm, TBytes& Data);
  // The digest as lower-case hexadecimal bytes joined by ":".
  void GetFingerprintText(TScHashAlgorithm HashAlgorithm, std::string& Text);

  // ---- Key structures in DER and key blobs ----
  // The algorithm and form of a DER key, by trying the templates in a fixed
  // order; false when none matches.
  static bool DetectDERKey(const TBytes& Data, TScAsymmetricAlgorithm& Algorithm, bool& PublicOnly);
  // Puts the numbers of a bare DSA public key read in the older order
  // (p, q, g, y) in their places.
  static void ReorderDSAPublic(TScDSAData& D);
  // The readers below fill this key and make it ready, or leave it not
  // ready when the data do not match their structure. Called on their own
  // (as the SSH blob and key file readers above and the Set forms are), each
  // is a change of the key: one that raises leaves the key not ready, and
  // the certificates using the key check the rest, as for an import.
  void ImportPKCS1(const TBytes& Data, TScAsymmetricAlgorithm Algorithm, bool PublicOnly);
  void ImportOpenSSLPublic(const TBytes& Data, bool PublicOnly);
  void ImportPKCS8(const TBytes& Data);
  // EmptyWithoutTerminator: an empty password of the PKCS #12 ciphers has no
  // terminator (see TScKeyDerivationProcessor::PKCS12DeriveKey).
  // IterationBudget: as for TScKeyDerivationProcessor::CreatePBECipher.
  void ImportEncryptedPKCS8(const TBytes& Data, const std::string& Password,
                            bool EmptyWithoutTerminator = false, int64_t* IterationBudget = nullptr);
  // OuterParameters: the DER of EC parameters to use when the key has none.
  void ImportECPrivateKey(const TBytes& Data, const TBytes& OuterParameters);
  void ImportCurve25519PrivateKey(const TBytes& Data, bool IsEd25519);
  void ImportECDomainParams(const TBytes& Data);
  void ImportCurve25519Params(const TBytes& Parameters, bool IsEd25519);
  void ImportDSACertificateKey(const TBytes& PublicKeyBits, const TBytes& Parameters);
  void ImportECCertificateKey(const TBytes& PublicKeyBits, const TBytes& Parameters);
  void ImportCurve25519CertificateKey(const TBytes& PublicKeyBits, bool IsEd25519);
  // A CryptoAPI public (type 6) or private (type 7) RSA or DSA key blob.
  void ImportCryptoAPIBlob(const TBytes& Data);
  // One of the binary forms by Format (another value: seWrongDataFormat);
  // seBrokenKey when no key comes of it.
  void ImportFromBytes(const TBytes& Data, TScKeyExFormat Format, TScAsymmetricAlgorithm Algorithm,
                       bool PublicOnly);

  // Same algorithm and public part; the private parts too when both keys
  // hold one (DP and DQ are not compared).
  bool IsEqual(const TScStorageItem* Item) const override;
  // Also refused when a user whose record carries this key (the key a user
  // holds) may not change: a change of the key is a change of that user.
  void CheckChangeable() override;

 protected:
  void AssignData(const TScStorageItem* Source) override;
  void FreeData() override;
  std::unique_ptr<TScStorageItem> NewOfOwnClass() const override { return New<TScKey>(); }

 private:
  friend class TScCertificate;  // restores a refused completion (AssignData under the key's lock)
  // An RSA key takes Source's RSASSA-PSS restriction, when Source has one
  // (its parameters too); the restriction is never lifted here. Source's
  // lock is let go before this key's is taken.
  void KeepPSSRestrictionOf(const TScKey& Source);
  // RestrictToPSS under the key's lock, as a step of a change under way.
  void RestrictToPSSHere(const TBytes& Parameters);
  // A copy of everything the key holds: its data, whether it is ready, and
  // the PSS and OAEP parameters it signs, verifies and encrypts with. A
  // copy of a key, and a key given back its former state (a refused change),
  // take all of it at once, so that the key works as the one copied.
  struct TKeyData {
    bool Ready = false;
    TScAsymmetricAlgorithm Algorithm = aaRSA;
    TScDSAData DSA;
    TScRSAData RSA;
    TScECData EC;
    std::shared_ptr<TRSAComputation> RSAComputation;  // a private RSA key's, shared with the copy
    TScPSSParams PSSParams;
    TScOAEPParams OAEPParams;
  };
  // The key's state under the key's lock: with Load, made ready first
  // (CheckReady), else as they are; with WithComputation a private RSA
  // key's prepared arithmetic too (built first when needed).
  TKeyData CopyData(bool Load, bool WithComputation) const;
  // Replaces the key's state by Data under the key's lock; ready as Data
  // says.
  void TakeData(TKeyData&& Data);
  static bool DataEqual(const TKeyData& A, const TKeyData& B);
  // Runs Fill, which replaces the key data, under the key's lock, as one
  // change of the key (every change of its data runs here: imports, keys
  // made, assignments, data set). The outermost fill of a thread (an import
  // entry point, or a reader called on its own) is refused up front when
  // the key may not change (CheckChangeable, before the key's lock), and
  // ends as every change of the key does: when Fill raises, the key is left
  // not ready (a refusal by a storage turned read-only meanwhile keeps the
  // data); otherwise the certificates using the key check it, so that a
  // reader called on a certificate's key cannot put another key in its
  // place. Fills nested in it are checked with it.
  void FillInPlace(const std::function<void()>& Fill);
  // Each certificate using this key checks it (TScCertificate::CheckKeyChanged);
  // the caller holds the key's lock, so that no reader finds a change a
  // certificate refuses before it is undone.
  void CheckLinkedCertificates();
  // The key to its storage, then the users whose records carry it.
  void SaveKeyAndUsers();
  bool IsCurve25519() const;
  bool IsEd25519() const;
  void FillECParams(class TScLexemInfo* Choice);
  using TLines = std::vector<std::string>;
  void ImportText(const TBytes& Data, const std::string& Text, const std::string& Password,
                  std::string& Comment);
  void ImportPuTTY(const TLines& Lines, const std::string& Password, std::string& Comment);
  void ImportECParamsAndKey(TLines Lines, const std::string& Password, std::string& Comment);
  static void ReadArmouredBody(TBytes& Data, const TLines& Lines, const std::string& EndMarker,
                               std::string& Comment);
  static void ReadPEMBody(TBytes& Data, const TLines& Lines, const std::string& Password,
                          const std::string& EndMarker, std::string& Comment);
  static void ParseOneLinePublicKey(TBytes& Blob, const std::string& Line, std::string& Comment);
  void ReadECParams(class TScLexemInfo* Element);
  void SetCurve25519(bool IsEd25519);
  void ClearForImport(TScAsymmetricAlgorithm Algorithm);
  // PSS signs and checks under PSSParams: the key's own or those of the one
  // signature.
  void SignRSA(TBytes& Signature, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
               TScPaddingMode Padding, const TScPSSParams& PSSParams);
  bool VerifyRSA(const TBytes& Hash, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                 TScPaddingMode Padding, const TScPSSParams& PSSParams);
  // SignHash and VerifyHash under the key's own PSS parameters when
  // PSSParams is null.
  void SignHashUnder(TBytes& Signature, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
                     TScPaddingMode Padding, const TScPSSParams* PSSParams);
  bool VerifyHashUnder(const TBytes& Hash, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                       TScPaddingMode Padding, const TScPSSParams* PSSParams);
  // seImproperPaddingMode / seInvalidHashAlgorithm for what an RSASSA-PSS
  // key may not sign with: another padding; with parameters, another hash or
  // mask hash, or a shorter salt than theirs (PSSParams: the signature's).
  void CheckPSSRestriction(TScHashAlgorithm HashAlgorithm, TScPaddingMode Padding,
                           const TScPSSParams& PSSParams) const;
  void SignDSA(TBytes& Signature, const TBytes& Hash);
  bool VerifyDSA(const TBytes& Hash, const TBytes& Signature);
  void CheckRSAForEncryption(TScPaddingMode Padding);
  // The checks of a decryption on the key and Padding, before the lock.
  void CheckRSAForDecryption(TScPaddingMode Padding);
  // Data (of the modulus' length, below it) through the private operation,
  // checked by the public one before it is used; under the lock.
  TBytes RSAPrivateDecryption(const TBytes& Data) const;
  TBytes RSAPublic(const TBytes& Block) const;
  // The prepared arithmetic of FRSA, built on first use and again whenever
  // the values changed; a copy of a private key shares its source's.
  const TRSAComputation& RSAComputation() const;
  static TScRSAData MakeRSAData(int32_t BitCount, IScRandom* Random);
  static TScDSAData MakeDSAData(int32_t BitCount, IScRandom* Random);
  class TAtWork;
  class TUsersInUse;
  class TListLockWait;
  // Saves the users carrying the key, each unless it is being destroyed
  // (seStorageNoSet then: the key goes with it).
  static void SaveUsers(const std::shared_ptr<TLife>& Life, const std::vector<TScUser*>& Users);
  // The start of a long change of the key (a pair made), checked as every
  // change is and before anything is made: shares of the lists that hold
  // the key and the users carrying it, so that none of them is freed while
  // the change runs. A key being freed on another thread: seStorageNoSet.
  std::vector<std::shared_ptr<TScStorageList>> HoldOwnersAndCheck(const std::shared_ptr<TLife>& Life);
  // Puts a pair made aside in place by Fill (under the key's lock), when the
  // key still exists, and saves it with the users carrying it; a save
  // refused because the storage turned read-only meanwhile gives the key
  // back what it held before, unless the key was changed again since (that
  // change was made and saved on its own). A key freed on another thread
  // while the pair was made is not touched: seStorageNoSet, as nothing
  // holds the pair.
  static void PutPairInPlace(const std::shared_ptr<TLife>& Life, TScKey* Key, const std::function<void()>& Fill);
  [[noreturn]] void RaiseInvalidAlgorithm(const char* Where) const;

  // Guards FLinkedObjects. Under it a linked certificate is only held from
  // being destroyed (TScCertificate::EnterKeyCheck, a lock of its own that
  // is taken last); nothing else is called under it, so it may be taken
  // under any item's lock.
  mutable std::mutex FLinkedLock;
  std::vector<TObject*> FLinkedObjects;
  // Shared with the work on the key under way; the destructor marks it.
  const std::shared_ptr<TLife> FKeyLife;
  // A fill (FillInPlace) is running; under the key's lock.
  bool FFilling = false;
  // Counts the changes of the key's data (each outermost fill, each PSS
  // restriction), under the key's lock: a change undone later (a refused
  // save) is undone only when no other change came after it.
  uint64_t FDataChanges = 0;
  TScAsymmetricAlgorithm FAlgorithm = aaRSA;
  TScPSSParams FPSSParams;
  TScOAEPParams FOAEPParams;
  TScDSAData FDSA;
  TScRSAData FRSA;
  TScECData FEC;
  mutable std::shared_ptr<TRSAComputation> FRSAComputation;  // shared_ptr: the type is only declared here
};

class TScKeyList : public TScTypedStorageList<TScKey> {
  AX_CLASS(TScKeyList, TScStorageList)
 public:
  using TScTypedStorageList::TScTypedStorageList;
  std::string GetItemKind() const override { return "key"; }
  TScKey* GetKey(int32_t Index) { return static_cast<TScKey*>(GetItem(Index)); }
  void SetKey(int32_t Index, const TScKey* Value) { SetItem(Index, Value); }
  void CheckKeyName(const std::string& Name) { CheckName(Name, true); }
  TScKey* FindKey(const std::string& Name) { return static_cast<TScKey*>(FindItem(Name)); }
  TScKey* KeyByName(const std::string& Name) { return static_cast<TScKey*>(ItemByName(Name)); }
  void GetKeyNames(TStrings* Strings) { GetItemNames(Strings); }
};

// A sieve of Eratosthenes over the odd numbers: bit i stands for 2i + 3.
class TPrimeSieve : public TObject {
  AX_CLASS(TPrimeSieve, TObject)
 public:
  explicit TPrimeSieve(int32_t Limit);
  // The clear bits plus 2: one more than the primes NextPrime yields, 2 included.
  int32_t GetPrimeCount() const;
  // The smallest prime above N that the sieve covers; 0 past its end.
  int32_t NextPrime(int32_t N) const;

 private:
  bool IsComposite(int64_t Bit) const { return (FWords[size_t(Bit >> 5)] >> (Bit & 31)) & 1; }
  std::vector<uint32_t> FWords;
};

}  // namespace ax
