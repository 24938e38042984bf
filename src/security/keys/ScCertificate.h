#pragma once

// One X.509 certificate: its DER is the single source of truth, parsed once;
// names, dates, extensions, the signature algorithm and the subject key are
// built on first use.
//
// What one import parsed is one value that never changes once made (the
// parts built on first use are added to it under its own lock). The item
// holds the current value by a shared reference; an import or assignment
// makes the new value first and then puts it in place under the item's
// lock. A getter reads from the value current when it was called, and what
// it hands out (a name, the extensions, the key) keeps that value alive:
// a reader sees the value before an import or the one after it, whole, and
// a replaced value is freed when its last reader lets go of it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "security/asn1/ScASN1.h"
#include "security/asn1/ScASN1Objects.h"
#include "security/asn1/ScCertificateExts.h"
#include "security/asn1/ScDistinguishedNames.h"
#include "security/keys/ScItemValue.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"

namespace ax {

class TStream;

enum TScCertificateEncoding : uint8_t { cfCER, cfPEM };

// The problems a chain or CRL check reports; an empty set means valid.
enum TScCertificateStatus : uint8_t {
  csValid,
  csOtherError,
  csExpired,
  csInsecureSignature,
  csForbiddenSignature,
  csInvalidPolicies,
  csUnknownCriticalExtension,
  csCRLNotFound,
  csCRLIsNotValid,
  csCertificateIsRevoked,
  csInvalidBasicConstraints,
  csInvalidKeyUsage,
  csIssuerNotEqualSubject,
  csInvalidSubjectName,
  csUntrustedRoot,
  csInvalidSignature,
  // A name of a certificate lies outside the subtrees its issuers permit,
  // inside one they exclude, or the constraints are too many to check.
  csNameConstraintsViolated,
  // No CRL was found for a certificate that names no distribution point,
  // or none was looked up for a chain refused for other findings: nothing
  // says it is revoked, nothing says it is not.
  csRevocationNotChecked,
  // The profile a certificate must keep to be judged at all.
  csCriticalKeyIdentifier,
  csMissingKeyIdentifier,
  csNonCriticalBasicConstraints,
  csKeyCertSignWithoutCA,
  csSignatureAlgorithmMismatch,
  csEmptyCASubject,
  csNonCriticalAltNameForEmptySubject,
  csExplicitCurveParameters,
  csCriticalCRLNumber,
  // The certificate policies of the chain make a policy tree larger than is
  // allowed, or need more work to check than the verification has left.
  csExcessivePolicies,
};
using TScCertificateStatusSet = TScSet<TScCertificateStatus, 32>;

// The trust settings a TRUSTED CERTIFICATE block carries after its
// certificate: the uses (extended key usage ids) the certificate is trusted
// and refused for as an anchor.
struct TScTrustSettings {
  static constexpr const char* AnyExtendedKeyUsage = "2.5.29.37.0";
  std::vector<std::string> TrustedUses;
  bool HasTrustList = false;  // a list of trusted uses is there, even an empty one
  std::vector<std::string> RejectedUses;
  TBytes Der;  // the settings as read; empty without settings
  // The block's settings did not read: the certificate is refused every
  // use, and, as a trust anchor's refusal whose key is not read, the
  // refusal binds every certificate of its subject.
  bool Unread = false;
  // Whether the certificate may anchor a chain for Purpose: not when the
  // rejected uses hold it or anyExtendedKeyUsage, nor when a list of trusted
  // uses is there and holds neither. Without settings, always.
  bool TrustedFor(const std::string& Purpose) const;
};

// Called with an outside handle when the certificate lets go of it.
using TScFreeHandleEvent = TMethod<void(void*)>;

class TScCertificate : public TScStorageItem {
  AX_CLASS(TScCertificate, TScStorageItem)
 public:
  TScCertificate() = default;
  ~TScCertificate() override;

  // Empty data or data that are no certificate: seWrongCertContext, and the
  // item stays not ready.
  void ImportFromDER(const TBytes& Data);
  // The same, keeping an importer's handle to hand to OnFreeHandle later.
  void ImportFromDER(void* Handle, TScFreeHandleEvent OnFreeHandle, const TBytes& Data);
  // As the first, with the trust settings Settings (another certificate's, as
  // its TRUSTED CERTIFICATE block gave them).
  void ImportFromDER(const TBytes& Data, const TScTrustSettings& Settings);
  void* GetHandle() const;
  // The old handle goes to its event (when both are set) before both are
  // replaced.
  void SetHandle(void* Handle, TScFreeHandleEvent OnFreeHandle);
  // The first PEM block labelled "CERTIFICATE", "X509 CERTIFICATE" or
  // "TRUSTED CERTIFICATE" (the stream is left behind it); without one, all
  // the bytes from the position on are the DER. The trust settings of a
  // TRUSTED CERTIFICATE block are kept; any other import has none.
  void ImportFromStream(TStream* Stream);
  // The same, for a store of trust anchors: a TRUSTED CERTIFICATE block
  // whose certificate reads but whose trust settings do not is kept as a
  // certificate refused every use (TScTrustSettings::Unread), where
  // ImportFromStream refuses it. Refusing the block would pass over a
  // refusal, and a plain copy of the certificate would then be trusted.
  void ImportAnchorFromStream(TStream* Stream);
  void ImportFromFile(const std::string& FileName, const std::string& Password = std::string());
  void ExportToStream(TStream* Stream, TScCertificateEncoding Encoding);
  void ExportToFile(const std::string& FileName, TScCertificateEncoding Encoding);
  void GetRawData(TBytes& Data) const;
  // A storage keeps certificates as PEM.
  bool ReadOwnForm(TStream* Stream) override {
    ImportFromStream(Stream);
    return true;
  }
  // A certificate with trust settings is kept as a TRUSTED CERTIFICATE
  // block, so that it keeps them when read back.
  bool WriteOwnForm(TStream* Stream) override;
  TScTrustSettings GetTrustSettings() const;

  bool IsEqual(const TScStorageItem* Item) const override;
  // From another certificate: its current value is taken under its lock,
  // then put in place under this one's (never both locks at once), and the
  // certificate is saved. Any other source: TScStorageItem::Assign.
  void Assign(const TPersistent* Source) override;

  std::shared_ptr<const TScDistinguishedName> GetIssuerName();
  std::shared_ptr<const TScDistinguishedName> GetSubjectName();
  // The subject's comparison key (TScDistinguishedName::GetComparisonKey),
  // worked out once for the certificate's data: a certificate looked up by
  // its subject again and again is keyed once.
  TBytes GetSubjectComparisonKey();
  std::string GetIssuer() { return GetDisplayName(*GetIssuerName()); }
  std::string GetSubject() { return GetDisplayName(*GetSubjectName()); }
  // Common name, else organizational unit, organization, e-mail address,
  // else the first attribute; empty for an empty name.
  static std::string GetDisplayName(const TScDistinguishedName& Name);
  TDateTime GetNotBefore();
  TDateTime GetNotAfter();
  std::string GetSerialNumber();
  int32_t GetVersion();
  std::shared_ptr<const TScSignatureAlgorithmIdentifier> GetSignatureAlgorithm();
  TBytes GetSignature();
  // An extension that does not decode raises on every call; no partial list
  // is kept.
  std::shared_ptr<const TScExtensions> GetExtensions();
  std::string GetSubjectKeyIdentifier();
  // The subject public key, as the certificate's current value holds it. A
  // key completed with its private part is checked against the certificate
  // (CheckKeyChanged) while that value is current.
  std::shared_ptr<TScKey> GetKey();
  // The subject public key info as the certificate encodes it: with the
  // subject name, what says whose key a certificate vouches for, however
  // its signature is encoded.
  TBytes GetSubjectPublicKeyInfo();
  // Whether the subject key is an RSASSA-PSS key (RFC 4055): an RSA key
  // that only signs, and only with PSS padding.
  bool HasPssKey();
  // Whether the algorithm inside the signed part is, octet for octet, the
  // one the certificate names outside it.
  bool SignatureAlgorithmsAgree();
  // A DSA subject key given without domain parameters takes those of
  // Issuer's DSA key, which it shares; nothing happens for any other key
  // or when the key is already built.
  void InheritKeyParameters(TScCertificate* Issuer);
  // Whether the subject key is an EC key given with explicit curve
  // parameters rather than a named curve.
  bool HasExplicitCurveParameters();
  bool GetSelfSigned();
  TBytes GetFingerprint(TScHashAlgorithm HashAlgorithm);
  std::string GetFingerprintText(TScHashAlgorithm HashAlgorithm);
  // Whether Issuer's key verifies this certificate's signature.
  bool VerifySignature(TScCertificate* Issuer);
  // The key's own operations; signing needs its private part. Encryption
  // always pads with PKCS #1 v1.5.
  void Sign(TBytes& Signature, const TBytes& Data, TScHashAlgorithm HashAlgorithm,
            TScPaddingMode Padding = TScPaddingMode::pmPKCS1);
  void SignHash(TBytes& Signature, const TBytes& Hash, TScHashAlgorithm HashAlgorithm,
                TScPaddingMode Padding = TScPaddingMode::pmPKCS1);
  bool Verify(const TBytes& Data, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
              TScPaddingMode Padding = TScPaddingMode::pmPKCS1);
  bool VerifyHash(const TBytes& Hash, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                  TScPaddingMode Padding = TScPaddingMode::pmPKCS1);
  void Encrypt(TBytes& Encrypted, const TBytes& Data);
  void Decrypt(TBytes& Decrypted, const TBytes& Data);
  static void GetSignatureParameters(const TScSignatureAlgorithmIdentifier& SignatureAlgorithm,
                                     TScHashAlgorithm& HashAlgorithm, TScPaddingMode& Padding);
  // Whether Issuer's key verifies Signature over Signed (the signed part as
  // encoded) under Algorithm; certificates and CRLs check their own this way.
  static bool VerifySignedData(TScCertificate* Issuer, const TScSignatureAlgorithmIdentifier& Algorithm,
                               const TBytes& Signed, const TBytes& Signature);
  std::shared_ptr<const TScCertCRLDistributionPointsExtension> FindCRLDistributionPoints();
  // Called when Key, linked to this certificate, is changed or saved, under
  // Key's lock: while Key is the key of the certificate's current value, it
  // must hold a private part matching the public key the certificate
  // carries, else the key gets its former state back whole, PSS and OAEP
  // parameters included (before that lock is let go, so no reader finds the
  // refused data), and seCertKeyCannotBeChanged is raised. A key taken keeps the certificate's RSASSA-PSS restriction.
  void CheckKeyChanged(const TScKey* Key);
  // A key save holds each certificate linked to it from being destroyed
  // while it checks it: EnterKeyCheck, under the key's lock of its linked
  // objects, is false once the certificate is being destroyed; each true
  // answer is followed by LeaveKeyCheck.
  bool EnterKeyCheck();
  void LeaveKeyCheck();
  // The revocation reason the last CRL check found (a TScCRLReason), 255
  // for none.
  uint8_t GetCRLReason() const { return CRLReason_; }
  void SetCRLReason(uint8_t Value) { CRLReason_ = Value; }

 protected:
  void AssignData(const TScStorageItem* Source) override;
  void FreeData() override;
  std::unique_ptr<TScStorageItem> NewOfOwnClass() const override {
    return std::make_unique<TScCertificate>();
  }

 private:
  class TValue;
  void ImportBlock(TStream* Stream, bool RefuseUnreadSettings);
  void Import(void* Handle, TScFreeHandleEvent OnFreeHandle, const TBytes& Data, const TScTrustSettings& Settings);
  // The current value as it is, null when not ready, the DER and the trust
  // settings.
  void Peek(std::shared_ptr<TValue>& Value, std::shared_ptr<const TBytes>* Der = nullptr,
            std::shared_ptr<const TScTrustSettings>* Trust = nullptr) const;
  // The key of Value, built on first use.
  std::shared_ptr<TScKey> KeyOf(TValue& Value);
  // The key of Value as it stands once no other thread changes it: a key
  // whose lock another thread holds is waited for. A key that is there and
  // ready is the answer. Without one, or with a key whose data were dropped
  // (a failed import), the answer is null when Built is not given;
  // otherwise Built becomes the key, or the dropped key takes Built's data
  // in place, and Reference becomes its reference copy. Called under no
  // lock of the value or its key.
  std::shared_ptr<TScKey> SettledKey(TValue& Value, std::shared_ptr<TScKey>* Built,
                                     std::shared_ptr<TScKey>* Reference);

  TScItemValue<TValue> Value_{*this};
  // The trust settings the last DER imported came with; they outlive the
  // value, as the DER does.
  std::shared_ptr<const TScTrustSettings> Trust_;
  void* Handle_ = nullptr;  // not interpreted here
  TScFreeHandleEvent OnFreeHandle_;
  std::atomic<uint8_t> CRLReason_{255};
  // Key checks running (EnterKeyCheck); the destructor waits for them. The
  // last lock taken: nothing is called under it.
  std::mutex KeyCheckLock_;
  std::condition_variable KeyChecksDone_;
  int32_t KeyChecks_ = 0;
  bool Destroying_ = false;
};

// The first extension whose class is exactly T in Extensions, held with
// the list it belongs to, so that it stays whole while its certificate or
// CRL is imported again on another thread; null when there is none.
template <class T>
std::shared_ptr<const T> HeldExtension(std::shared_ptr<const TScExtensions> Extensions) {
  const auto* E = Extensions ? static_cast<const T*>(Extensions->FindExtensionByClass(T::StaticClass())) : nullptr;
  return E ? std::shared_ptr<const T>(std::move(Extensions), E) : nullptr;
}

// A copy of Certificate, in no list, that keeps its private key (a plain
// copy of a certificate carries only its public part) and its trust
// settings: for a holder that must not depend on the original living on,
// as a handshake's own list, the CA a TLS client found by name or a message
// operation by a storage's certificate.
std::unique_ptr<TScCertificate> CopyCertificateWithKey(TScCertificate& Certificate);

// The certificates of one storage.
class TScCertificateList : public TScTypedStorageList<TScCertificate> {
  AX_CLASS(TScCertificateList, TScStorageList)
 public:
  using TScTypedStorageList::TScTypedStorageList;
  std::string GetItemKind() const override { return "crt"; }
  TScCertificate* GetCertificate(int32_t Index) {
    return static_cast<TScCertificate*>(GetItem(Index));
  }
  void SetCertificate(int32_t Index, const TScCertificate* Value) { SetItem(Index, Value); }
  void CheckCertificateName(const std::string& Name) { CheckName(Name, true); }
  TScCertificate* FindCertificate(const std::string& Name) {
    return static_cast<TScCertificate*>(FindItem(Name));
  }
  TScCertificate* CertificateByName(const std::string& Name) {
    return static_cast<TScCertificate*>(ItemByName(Name));
  }
  void GetCertificateNames(TStrings* Strings) { GetItemNames(Strings); }
  // The first certificate, in list order, whose subject equals Name; null
  // when none does.
  TScCertificate* FindCertificateBySubject(const TScDistinguishedName& Name);
};

}  // namespace ax
