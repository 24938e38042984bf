/*
 * Declares the decoded forms of certificate, CRL and CRL-entry extensions, and the list that holds
 * them. Every typed extension derives from TScCertificateExtension, which keeps the identifier,
 * the critical flag and the raw value. A subclass overrides DecodeValue to fill its own fields and
 * GetText to render them. The AX_CERT_EXTENSION macro gives each subclass a typed Create, built
 * through Make, and a NewOfOwnClass override, so factory construction yields the concrete class.
 * Supporting item types (policies, mappings, distribution points, access descriptions, timestamps)
 * each come with a typed list whose getters cast items back to that type.
 */
#pragma once

// X.509 v3 extensions (RFC 5280): each known identifier decodes its value
// into typed fields and renders a text form; unknown identifiers keep the
// raw value only.

#include <memory>
#include <string>
#include <vector>

#include "security/asn1/ScASN1.h"
#include "security/asn1/ScASN1Objects.h"
#include "security/asn1/ScDistinguishedNames.h"
#include "security/base/ScCollections.h"

namespace ax {

// Enumerators count from 0 in declaration order, and the second argument of TScKeyUsageFlags, 9,
// equals the number of enumerators here.
enum TScKeyUsageFlag : uint8_t {
  kfDigitalSignature,
  kfNonRepudiation,
  kfKeyEncipherment,
  kfDataEncipherment,
  kfKeyAgreement,
  kfKeyCertSign,
  kfCRLSign,
  kfEncipherOnly,
  kfDecipherOnly,
};
using TScKeyUsageFlags = TScSet<TScKeyUsageFlag, 9>;

// Ten enumerators, 0 through 9, while TScCRLReasons is declared with 16 as its second argument;
// crUnspecified (9) is also the value TScCRLReasonCodeExtension holds before any decode.
enum TScCRLReason : uint8_t {
  crKeyCompromise,
  crCACompromise,
  crAffiliationChanged,
  crSuperseded,
  crCessationOfOperation,
  crCertificateHold,
  crPrivilegeWithdrawn,
  crAACompromise,
  crRemoveFromCRL,
  crUnspecified,
};
using TScCRLReasons = TScSet<TScCRLReason, 16>;

// Display names: the ten reasons, then the nine key usages.
extern const char* const ScCRLReasonAndKeyUsageNames[19];
// The 19-entry name table splits as 10 reason names followed by 9 key-usage names, matching the
// member counts of TScCRLReason and TScKeyUsageFlag.
std::string ScKeyUsageFlagsText(TScKeyUsageFlags Flags);
std::string ScCRLReasonsText(TScCRLReasons Reasons);
// A reason-flags BIT STRING content (without its unused-bits octet).
TScCRLReasons ScCRLReasonsOf(const TBytes& Bits);

// Serves both as the base of every typed extension and as the object kept for identifiers without
// a typed class, which then holds only OId, Critical and Value.
class TScCertificateExtension : public TScPersistent {
  AX_CLASS(TScCertificateExtension, TScPersistent)
 public:
  TScCertificateExtension() = default;
  // Stores the three and decodes Value; a decode failure frees the object
  // and passes the exception on.
  static std::unique_ptr<TScCertificateExtension> Create(const std::string& OId, bool Critical,
                                                         const TBytes& Value);
  // The same class, built again from the dotted OID, the flag and the value.
  std::unique_ptr<TScPersistent> Clone() const override;
  // Source must be an extension; its value is decoded again.
  void Assign(const TScPersistent* Source) override;

  // Each typed class overrides this to fill its fields from the DER value; an object of this base
  // class keeps the raw value only, as the file's opening note says.
  virtual void DecodeValue(const TBytes& Value);
  virtual void GetText(std::string& Text) const;
  // Wraps the virtual overload, so the text comes from the dynamic class's GetText even when
  // called through a base pointer.
  std::string GetText() const {
    std::string T;
    GetText(T);
    return T;
  }

  const TScOId& GetOId() const { return OId_; }
  bool GetCritical() const { return Critical_; }
  const TBytes& GetValue() const { return Value_; }

 protected:
  // Works as a virtual constructor: the base returns a plain extension, and AX_CERT_EXTENSION
  // makes each derived class return its own type, so code holding only a base pointer can get an
  // empty object of the same dynamic class.
  virtual std::unique_ptr<TScCertificateExtension> NewOfOwnClass() const {
    return std::make_unique<TScCertificateExtension>();
  }
  void Init(const std::string& OId, bool Critical, const TBytes& Value);
  // Parses Value against Description; data that do not match raise
  // seWrongExtensionData. The compiler keeps the decoded tree.
  static void ParseValue(TScASN1Compiler& Compiler, TScASN1Description Description,
                         const TBytes& Value);

  // Builds T with its default constructor and then initialises it. If Init throws, E is destroyed
  // during unwinding, so the half-built object is freed and the exception reaches the caller.
  template <class T>
  static std::unique_ptr<T> Make(const std::string& OId, bool Critical, const TBytes& Value) {
    auto E = std::make_unique<T>();
    E->Init(OId, Critical, Value);
    return E;
  }

 private:
  // Kept as a TScOId object, so GetOId gives the identifier in that type rather than the dotted
  // string passed to Create.
  TScOId OId_;
  bool Critical_ = false;
  TBytes Value_;
};

// Each typed extension gets its own virtual constructor and clone class.
#define AX_CERT_EXTENSION(ClassName_, Parent_)                                            \
  AX_CLASS(ClassName_, Parent_)                                                           \
 public:                                                                                  \
  static std::unique_ptr<ClassName_> Create(const std::string& OId, bool Critical,        \
                                            const TBytes& Value) {                        \
    return Make<ClassName_>(OId, Critical, Value);                                        \
  }                                                                                       \
                                                                                          \
 protected:                                                                               \
  std::unique_ptr<TScCertificateExtension> NewOfOwnClass() const override {              \
    return std::make_unique<ClassName_>();                                                \
  }                                                                                       \
                                                                                          \
 public:

// The macro leaves the access at public, so the overrides and getters that follow it in this and
// every other typed class are public.
class TScCertBasicConstraintsExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertBasicConstraintsExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  // Overriding this overload hides the inherited no-argument GetText(); the using-declaration
  // below brings it back, and each typed class repeats that pair.
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  bool GetCA() const { return CA_; }
  // Needed because PathLengthConstraint_ defaults to 0, which alone cannot tell an absent
  // constraint from a limit of zero.
  bool GetHasPathLengthConstraint() const { return HasPathLengthConstraint_; }
  int32_t GetPathLengthConstraint() const { return PathLengthConstraint_; }

 private:
  bool CA_ = false;
  bool HasPathLengthConstraint_ = false;
  int32_t PathLengthConstraint_ = 0;
};

class TScCertKeyUsageExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertKeyUsageExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  TScKeyUsageFlags GetKeyUsageFlags() const { return KeyUsageFlags_; }

 private:
  TScKeyUsageFlags KeyUsageFlags_;
};

class TScCertExtendedKeyUsageExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertExtendedKeyUsageExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  // Returns a borrowed pointer owned by this extension; it is null whenever ExtendedKeyUsages_
  // holds no list. The same holds for the other pointer-returning getters in this file, so callers
  // test them before use.
  const TScOIds* GetExtendedKeyUsages() const { return ExtendedKeyUsages_.get(); }

 private:
  std::unique_ptr<TScOIds> ExtendedKeyUsages_;
};

class TScCertSubjectKeyIdExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertSubjectKeyIdExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const std::string& GetKeyIdentifier() const { return KeyIdentifier_; }

 private:
  std::string KeyIdentifier_;
};

class TScCertAuthorityKeyIdExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertAuthorityKeyIdExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const std::string& GetKeyIdentifier() const { return KeyIdentifier_; }
  const std::string& GetCertSerialNumber() const { return CertSerialNumber_; }
  const TScGeneralNames* GetCertIssuer() const { return CertIssuer_.get(); }

 private:
  std::string KeyIdentifier_;
  std::string CertSerialNumber_;
  std::unique_ptr<TScGeneralNames> CertIssuer_;
};

// A plain value type: every field is a string, and an unused one is left empty.
struct TScQualifier {
  std::string QualifierId;
  std::string CPSUri;
  std::string Organization;
  std::string ExplicitText;
};

// PolicyIdentifier and Qualifiers are public fields with no checks, so callers fill them directly.
class TScPolicy : public TScPersistent {
  AX_CLASS(TScPolicy, TScPersistent)
 public:
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  std::string PolicyIdentifier;
  std::vector<TScQualifier> Qualifiers;
};

class TScPolicyList : public TScPersistentObjectList {
  AX_CLASS(TScPolicyList, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScPolicy::StaticClass(); }
  // static_cast does no runtime check; it relies on the list holding only items of the class
  // GetItemClass names, and the other typed lists below work the same way.
  TScPolicy* GetPolicy(int32_t Index) const { return static_cast<TScPolicy*>(GetItem(Index)); }
  // The list takes ownership of Value through the unique_ptr.
  void SetPolicy(int32_t Index, std::unique_ptr<TScPolicy> Value);
};

class TScCertPoliciesExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertPoliciesExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScPolicyList* GetPolicies() const { return Policies_.get(); }

 private:
  std::unique_ptr<TScPolicyList> Policies_;
};

class TScPolicyMapping : public TScPersistent {
  AX_CLASS(TScPolicyMapping, TScPersistent)
 public:
  TScPolicyMapping() = default;
  // Takes the two policies as strings but stores them as TScOId objects.
  TScPolicyMapping(const std::string& IssuerDomainPolicy, const std::string& SubjectDomainPolicy);
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  const TScOId& GetIssuerDomainPolicy() const { return IssuerDomainPolicy_; }
  const TScOId& GetSubjectDomainPolicy() const { return SubjectDomainPolicy_; }

 private:
  TScOId IssuerDomainPolicy_;
  TScOId SubjectDomainPolicy_;
};

class TScPolicyMappingList : public TScPersistentObjectList {
  AX_CLASS(TScPolicyMappingList, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScPolicyMapping::StaticClass(); }
  TScPolicyMapping* GetPolicyMapping(int32_t Index) const {
    return static_cast<TScPolicyMapping*>(GetItem(Index));
  }
  void SetPolicyMapping(int32_t Index, std::unique_ptr<TScPolicyMapping> Value);
};

class TScCertPolicyMappingsExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertPolicyMappingsExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScPolicyMappingList* GetPolicyMappings() const { return PolicyMappings_.get(); }

 private:
  std::unique_ptr<TScPolicyMappingList> PolicyMappings_;
};

class TScCertAlternativeNameExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertAlternativeNameExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScGeneralNames* GetGeneralNames() const { return GeneralNames_.get(); }

 private:
  std::unique_ptr<TScGeneralNames> GeneralNames_;
};

// Adds no members: it differs from its parent only in its class, which lets FindExtensionByClass,
// matching the exact class, tell subject names from issuer names.
class TScCertSubjectAlternativeNameExtension : public TScCertAlternativeNameExtension {
  AX_CERT_EXTENSION(TScCertSubjectAlternativeNameExtension, TScCertAlternativeNameExtension)
};

class TScCertIssuerAlternativeNameExtension : public TScCertAlternativeNameExtension {
  AX_CERT_EXTENSION(TScCertIssuerAlternativeNameExtension, TScCertAlternativeNameExtension)
};

class TScCertSubjectDirectoryAttributesExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertSubjectDirectoryAttributesExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScPKCS7Attributes* GetAttributes() const { return Attributes_.get(); }

 private:
  std::unique_ptr<TScPKCS7Attributes> Attributes_;
};

// Holds its name lists and reasons by value, so these getters return references that are never
// null, unlike the pointer-returning getters of the extensions.
class TScCRLDistributionPoint : public TScPersistent {
  AX_CLASS(TScCRLDistributionPoint, TScPersistent)
 public:
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  TScGeneralNames& GetDistributionPointName() { return DistributionPointName_; }
  const TScGeneralNames& GetDistributionPointName() const { return DistributionPointName_; }
  TScCRLReasons GetReasons() const { return Reasons_; }
  void SetReasons(TScCRLReasons Value) { Reasons_ = Value; }
  TScGeneralNames& GetCRLIssuer() { return CRLIssuer_; }
  const TScGeneralNames& GetCRLIssuer() const { return CRLIssuer_; }

 private:
  TScGeneralNames DistributionPointName_;
  TScCRLReasons Reasons_;
  TScGeneralNames CRLIssuer_;
};

class TScCRLDistributionPointList : public TScPersistentObjectList {
  AX_CLASS(TScCRLDistributionPointList, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScCRLDistributionPoint::StaticClass(); }
  TScCRLDistributionPoint* GetDistributionPoint(int32_t Index) const {
    return static_cast<TScCRLDistributionPoint*>(GetItem(Index));
  }
  void SetDistributionPoint(int32_t Index, std::unique_ptr<TScCRLDistributionPoint> Value);
};

// Reads a DistributionPointName CHOICE into Names: the full names, or one
// "Relative Name" entry for a name relative to the CRL issuer (its
// directory name holds that one RDN).
void ScDecodeDistributionPointName(TScLexemInfo* Lexem, TScGeneralNames& Names);

class TScCertCRLDistributionPointsExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertCRLDistributionPointsExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScCRLDistributionPointList* GetDistributionPoints() const {
    return DistributionPoints_.get();
  }

 private:
  std::unique_ptr<TScCRLDistributionPointList> DistributionPoints_;
};

// Reuses its parent's decoding and text unchanged; the separate class exists so that an
// exact-class search can tell it from a plain distribution-points extension.
class TScCertFreshestCRLExtension : public TScCertCRLDistributionPointsExtension {
  AX_CERT_EXTENSION(TScCertFreshestCRLExtension, TScCertCRLDistributionPointsExtension)
};

// One access description: a method OID plus a single general name, both held by value with mutable
// and const getters.
class TScInfoAccess : public TScPersistent {
  AX_CLASS(TScInfoAccess, TScPersistent)
 public:
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  TScOId& GetAccessMethod() { return AccessMethod_; }
  const TScOId& GetAccessMethod() const { return AccessMethod_; }
  TScGeneralName& GetAccessLocation() { return AccessLocation_; }
  const TScGeneralName& GetAccessLocation() const { return AccessLocation_; }

 private:
  TScOId AccessMethod_;
  TScGeneralName AccessLocation_;
};

class TScInfoAccessList : public TScPersistentObjectList {
  AX_CLASS(TScInfoAccessList, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScInfoAccess::StaticClass(); }
  TScInfoAccess* GetInfoAccess(int32_t Index) const {
    return static_cast<TScInfoAccess*>(GetItem(Index));
  }
  void SetInfoAccess(int32_t Index, std::unique_ptr<TScInfoAccess> Value);
};

// Shares its member layout with TScCertSubjectInfoAccessExtension, but neither derives from the
// other, so an exact-class search for one never returns the other.
class TScCertAuthorityInfoAccessExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertAuthorityInfoAccessExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScInfoAccessList* GetAccessDescriptions() const { return AccessDescriptions_.get(); }

 private:
  std::unique_ptr<TScInfoAccessList> AccessDescriptions_;
};

class TScCertSubjectInfoAccessExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertSubjectInfoAccessExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScInfoAccessList* GetAccessDescriptions() const { return AccessDescriptions_.get(); }

 private:
  std::unique_ptr<TScInfoAccessList> AccessDescriptions_;
};

// ---- CRL and CRL-entry extensions (RFC 5280 sections 5.2, 5.3) ------------

class TScCRLNumberExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCRLNumberExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  // Upper-case hex, two digits per content octet.
  const std::string& GetCRLNumber() const { return CRLNumber_; }

 private:
  std::string CRLNumber_;
};

class TScCRLDeltaIndicatorExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCRLDeltaIndicatorExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const std::string& GetBaseCRLNumber() const { return BaseCRLNumber_; }

 private:
  std::string BaseCRLNumber_;
};

// The four boolean flags default to false, so an encoding that leaves a flag out reads as false.
class TScCRLIssuingDistributionPointExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCRLIssuingDistributionPointExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScGeneralNames* GetDistributionPointName() const { return DistributionPointName_.get(); }
  TScCRLReasons GetOnlySomeReasons() const { return OnlySomeReasons_; }
  bool GetIndirectCRL() const { return IndirectCRL_; }
  bool GetOnlyContainsUserCerts() const { return OnlyContainsUserCerts_; }
  bool GetOnlyContainsCACerts() const { return OnlyContainsCACerts_; }
  bool GetOnlyContainsAttributeCerts() const { return OnlyContainsAttributeCerts_; }

 private:
  std::unique_ptr<TScGeneralNames> DistributionPointName_;
  TScCRLReasons OnlySomeReasons_;
  bool IndirectCRL_ = false;
  bool OnlyContainsUserCerts_ = false;
  bool OnlyContainsCACerts_ = false;
  bool OnlyContainsAttributeCerts_ = false;
};

class TScCRLReasonCodeExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCRLReasonCodeExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  TScCRLReason GetReason() const { return Reason_; }

 private:
  // Starts at crUnspecified, so GetReason returns that value on an object that was never decoded.
  TScCRLReason Reason_ = crUnspecified;
};

class TScCRLInvalidityDateExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCRLInvalidityDateExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  // As stored (no zone conversion).
  TDateTime GetInvalidityDate() const { return InvalidityDate_; }

 private:
  // Starts at 0 until DecodeValue sets it.
  TDateTime InvalidityDate_ = 0;
};

class TScCRLCertificateIssuerExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCRLCertificateIssuerExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScGeneralNames* GetCertificateIssuer() const { return CertificateIssuer_.get(); }

 private:
  std::unique_ptr<TScGeneralNames> CertificateIssuer_;
};

// ---- Signed certificate timestamps (RFC 6962 section 3.3) ------------------

class TScSignedCertificateTimestamp : public TScPersistent {
  AX_CLASS(TScSignedCertificateTimestamp, TScPersistent)
 public:
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  // Reads one entry of a TLS-encoded list starting at Offset; every field
  // must lie within Data (seWrongExtensionData otherwise). An entry of a
  // version other than 0 keeps only its version.
  void Parse(const TBytes& Data, size_t Offset);
  void GetText(std::string& Text) const;

  // Public fields; Version, Timestamp, HashAlgorithm and SignatureAlgorithm keep these defaults
  // when Parse meets a version other than 0, since only the version is read then.
  int32_t Version = 0;
  TBytes LogID;
  TDateTime Timestamp = 0;  // local time
  TScHashAlgorithm HashAlgorithm = haNone;
  TScAsymmetricAlgorithm SignatureAlgorithm = aaRSA;
  TBytes Signature;
};

class TScSignedCertificateTimestampList : public TScPersistentObjectList {
  AX_CLASS(TScSignedCertificateTimestampList, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override {
    return TScSignedCertificateTimestamp::StaticClass();
  }
  TScSignedCertificateTimestamp* GetTimestamp(int32_t Index) const {
    return static_cast<TScSignedCertificateTimestamp*>(GetItem(Index));
  }
  void SetTimestamp(int32_t Index, std::unique_ptr<TScSignedCertificateTimestamp> Value);
  // Renders the whole list, in contrast to the per-entry GetText of TScSignedCertificateTimestamp.
  void GetText(std::string& Text) const;
};

class TScCertSignedCertificateTimestampListExtension : public TScCertificateExtension {
  AX_CERT_EXTENSION(TScCertSignedCertificateTimestampListExtension, TScCertificateExtension)
  void DecodeValue(const TBytes& Value) override;
  void GetText(std::string& Text) const override;
  using TScCertificateExtension::GetText;
  const TScSignedCertificateTimestampList* GetTimestamps() const { return Timestamps_.get(); }

 private:
  std::unique_ptr<TScSignedCertificateTimestampList> Timestamps_;
};

// The extensions of one certificate, CRL or CRL entry, in encoded order;
// duplicates are kept.
class TScExtensions : public TScPersistentObjectList {
  AX_CLASS(TScExtensions, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScCertificateExtension::StaticClass(); }
  TScCertificateExtension* GetExtension(int32_t Index) const {
    return static_cast<TScCertificateExtension*>(GetItem(Index));
  }
  // The list takes ownership, so Value is empty once this returns.
  void SetExtension(int32_t Index, std::unique_ptr<TScCertificateExtension> Value) {
    SetItem(Index, std::move(Value));
  }
  // Reads a SEQUENCE OF Extension element. A failure stops the decode and
  // propagates; the extensions appended before it stay.
  void Decode(TScLexemInfo* Lexem);
  // The first extension whose class is exactly ExtensionClass.
  TScCertificateExtension* FindExtensionByClass(const TClass* ExtensionClass) const;
};

// The operations through which the certificate, CRL and CMS code turns
// decoded elements into objects.
class TScASNUtils {
 public:
  // The deleted constructor means the class only groups static helpers and is never instantiated.
  TScASNUtils() = delete;
  // An element with "Algorithm" and "Parameters".
  static void DecodeAlgorithmIdentifier(TScASN1AlgorithmIdentifier& Identifier,
                                        TScLexemInfo* Lexem) {
    Identifier.Decode(Lexem);
  }
  static void DecodeDistinguishedName(TScDistinguishedName& Name, TScLexemInfo* Lexem) {
    Name.Decode(Lexem);
  }
  static void DecodePKCS7Attributes(TScPKCS7Attributes& Attributes, TScLexemInfo* Lexem) {
    Attributes.Decode(Lexem);
  }
  static void DecodeExtensions(TScExtensions& Extensions, TScLexemInfo* Lexem) {
    Extensions.Decode(Lexem);
  }
  // Assigns the handler, so any handler set before is replaced rather than added to; Event is
  // moved from.
  static void SetOIdOnChanging(TScOId& OId, TMethod<void(TObject*)> Event) {
    OId.OnChanging = std::move(Event);
  }
  static void SetOIdOnChanged(TScOId& OId, TMethod<void(TObject*)> Event) {
    OId.OnChanged = std::move(Event);
  }
  static void SetOIdReadOnly(TScOId& OId, bool Value) { OId.SetReadOnly(Value); }
  // The identifier and its OID.
  static void SetAlgorithmIdentifierReadOnly(TScASN1AlgorithmIdentifier& Identifier, bool Value) {
    Identifier.SetReadOnly(Value);
  }
};

// The class to build for an extension identifier (exact dotted text).
std::unique_ptr<TScCertificateExtension> ScCreateCertificateExtension(const std::string& OId,
                                                                      bool Critical,
                                                                      const TBytes& Value);

}  // namespace ax
