/*
 * Turns the DER value of each certificate or CRL extension into typed fields and renders those
 * fields as text. TScExtensions::Decode walks the extension sequence and reads each extension's
 * OID, critical flag and value; ScCreateCertificateExtension then picks a subclass by OID from a
 * table, falling back to the base class. Init stores the OID, the flag and the raw bytes, then
 * runs the virtual DecodeValue. DecodeValue parses against an ASN.1 template through ParseValue
 * and refills the subclass's members, using Fresh to clear lists left by an earlier decode.
 * GetText formats those members afterwards, and Clone and Assign re-run Init on the raw bytes, so
 * decoded extension state is rebuilt rather than copied.
 */
#include "security/asn1/ScCertificateExts.h"

#include "core/CRFunctions.Text.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "security/asn1/ScCertificateExts.Decode.h"

namespace ax {

// Text table shared by reasons and key usage. Entries 0 to 9 are CRL reason names indexed by
// TScCRLReason value, and entries 10 to 18 are key-usage names at KeyUsageNameBase plus the
// TScKeyUsageFlag value. Reordering it changes every reason and key-usage text in both files.
const char* const ScCRLReasonAndKeyUsageNames[19] = {
    "Key Compromise",      "CA Compromise",          "Affiliation Changed",
    "Superseded",          "Cessation Of Operation", "Certificate Hold",
    "Privilege Withdrawn", "AA Compromise",          "Remove From CRL",
    "Unspecified",         "Digital Signature",      "Non-Repudiation",
    "Key Encipherment",    "Data Encipherment",      "Key Agreement",
    "Certificate Signing", "CRL Signing",            "Encipher Only",
    "Decipher Only",
};

namespace {

using certdecode::Fresh;
using certdecode::Present;
using certdecode::WrongExtensionData;

// Index of the first key-usage name in the shared table.
constexpr int KeyUsageNameBase = 10;
const char* const CRLF = "\r\n";

// A missing list renders as empty text instead of failing.
std::string NamesText(const TScGeneralNames* Names) { return Names ? Names->GetAsString() : std::string(); }

}  // namespace

// Walks the nine key-usage flags in order and joins the set ones with ", ". For example, flags 0,
// 5 and 6 give "Digital Signature, Certificate Signing, CRL Signing". No set flag gives an empty
// string.
std::string ScKeyUsageFlagsText(TScKeyUsageFlags Flags) {
  std::string S;
  for (int I = 0; I < 9; ++I) {
    if (!Flags.Contains(TScKeyUsageFlag(I))) continue;
    if (!S.empty()) S += ", ";
    S += ScCRLReasonAndKeyUsageNames[KeyUsageNameBase + I];
  }
  return S;
}

// Same walk over the ten reason values. Callers test the result for emptiness to drop their
// reasons line.
std::string ScCRLReasonsText(TScCRLReasons Reasons) {
  std::string S;
  for (int I = 0; I < 10; ++I) {
    if (!Reasons.Contains(TScCRLReason(I))) continue;
    if (!S.empty()) S += ", ";
    S += ScCRLReasonAndKeyUsageNames[I];
  }
  return S;
}

// Maps the content octets of a reasons BIT STRING. For example, a first octet of 0x60 has bits
// 0x40 and 0x20 set, giving key compromise and CA compromise, and a second octet with 0x80 set
// adds AA compromise. Input that is empty or one octet long yields fewer reasons or none rather
// than an error.
TScCRLReasons ScCRLReasonsOf(const TBytes& Bits) {
  // Bit 0 of the first octet (RFC 5280's unused bit) carries no reason.
  static const TScCRLReason FirstOctet[7] = {crKeyCompromise,        crCACompromise,
                                             crAffiliationChanged,   crSuperseded,
                                             crCessationOfOperation, crCertificateHold,
                                             crPrivilegeWithdrawn};
  TScCRLReasons R;
  if (!Bits.empty())
    for (int I = 0; I < 7; ++I)
      if (Bits[0] & (0x40 >> I)) R.Include(FirstOctet[I]);
  if (Bits.size() >= 2 && (Bits[1] & 0x80)) R.Include(crAACompromise);
  return R;
}

// ---- Base extension ---------------------------------------------------------

std::unique_ptr<TScCertificateExtension> TScCertificateExtension::Create(const std::string& OId,
                                                                         bool Critical,
                                                                         const TBytes& Value) {
  // The base form keeps only the raw value: its DecodeValue does nothing and its GetText shows
  // hex.
  return Make<TScCertificateExtension>(OId, Critical, Value);
}

// Order matters here. OId_ and Value_ are stored before DecodeValue runs, because subclasses read
// GetOId() there to choose a template. An exception from DecodeValue propagates out of Init.
void TScCertificateExtension::Init(const std::string& OId, bool Critical, const TBytes& Value) {
  OId_.SetValue(OId);
  Critical_ = Critical;
  Value_ = Value;
  DecodeValue(Value_);
}

// NewOfOwnClass yields an object of the same dynamic class, and Init re-decodes the raw bytes to
// rebuild that object's members.
std::unique_ptr<TScPersistent> TScCertificateExtension::Clone() const {
  auto E = NewOfOwnClass();
  E->Init(OId_.GetValue(), Critical_, Value_);
  return E;
}

void TScCertificateExtension::Assign(const TScPersistent* Source) {
  const auto* S = dynamic_cast<const TScCertificateExtension*>(Source);
  if (!S) RaiseAssignError(Source);
  // Self-assignment returns early, so Init is never handed references to the very members it
  // overwrites.
  if (S == this) return;
  Init(S->OId_.GetValue(), S->Critical_, S->Value_);
}

void TScCertificateExtension::DecodeValue(const TBytes&) {}

void TScCertificateExtension::GetText(std::string& Text) const { Text = BytesToHex(Value_); }

// Any template mismatch becomes seWrongExtensionData. The subclass decoders in this file go
// through here, or through the same check in DecodeInfoAccess.
void TScCertificateExtension::ParseValue(TScASN1Compiler& Compiler,
                                         TScASN1Description Description, const TBytes& Value) {
  if (!Compiler.ParseBytes(Description, Value)) WrongExtensionData();
}

// ---- Basic constraints ------------------------------------------------------

void TScCertBasicConstraintsExtension::DecodeValue(const TBytes& Value) {
  const bool OldForm = GetOId().GetValue() == "2.5.29.10";
  TScASN1Compiler C;
  ParseValue(C, OldForm ? asn1_BASIC_CONSTRAINTS_EXTENSION_DESC
                        : asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC,
             Value);
  // CA_ stays false when the field that would set it is absent.
  CA_ = false;
  if (OldForm) {
    // The first bit of the subject type names a CA.
    if (TScLexemInfo* T = Present(C.GetLexemByName("SubjectType"))) {
      const TBytes Bits = T->GetAsBytes();
      CA_ = !Bits.empty() && (Bits[0] & 0x80) != 0;
    }
  } else if (TScLexemInfo* Ca = Present(C.GetLexemByName("CA"))) {
    CA_ = Ca->GetAsBoolean();
  }
  TScLexemInfo* Len = Present(C.GetLexemByName("Len"));
  // HasPathLengthConstraint_ tells an absent constraint apart from a constraint of 0.
  HasPathLengthConstraint_ = Len != nullptr;
  PathLengthConstraint_ = 0;
  if (Len) {
    const int64_t V = Len->GetAsInteger();
    // Negative values and values above INT32_MAX throw seCannotConvert instead of being truncated
    // into the int32_t.
    if (V < 0 || V > INT32_MAX) throw EScError(seCannotConvert);
    PathLengthConstraint_ = int32_t(V);
  }
}

void TScCertBasicConstraintsExtension::GetText(std::string& Text) const {
  Text = std::string("Subject Type=") + (CA_ ? "CA" : "End Entity") +
         "; Path Length Constraint=" +
         (HasPathLengthConstraint_ ? std::to_string(PathLengthConstraint_) : "None");
}

// ---- Key usage --------------------------------------------------------------

void TScCertKeyUsageExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_KEY_USAGE_EXTENSION_DESC, Value);
  // Data holds the content octets of the key-usage BIT STRING.
  const TBytes Bits = C.GetLexemByName("Data")->GetAsBytes();
  KeyUsageFlags_ = TScKeyUsageFlags();
  // RFC 5280 numbers the bits from the most significant bit of octet 1.
  if (!Bits.empty())
    for (int I = 0; I < 8; ++I)
      if (Bits[0] & (0x80 >> I)) KeyUsageFlags_.Include(TScKeyUsageFlag(I));
  // Flag 8 sits in the top bit of the second octet; the other bits of that octet are ignored. For
  // example, Bits {0x86} sets flags 0, 5 and 6.
  if (Bits.size() >= 2 && (Bits[1] & 0x80)) KeyUsageFlags_.Include(kfDecipherOnly);
}

void TScCertKeyUsageExtension::GetText(std::string& Text) const {
  Text = ScKeyUsageFlagsText(KeyUsageFlags_);
}

// ---- Extended key usage -----------------------------------------------------

void TScCertExtendedKeyUsageExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC, Value);
  // Fresh clears the usages of a previous decode, so decoding again replaces them rather than
  // appending.
  TScOIds* List = Fresh(ExtendedKeyUsages_);
  TScLexemInfo* Usage = C.GetLexemByName("Usage");
  // Adds one TScOId per Usage item, taken from that item's ID element.
  for (int32_t I = 0; I < Usage->GetItemCount(); ++I)
    List->Add(std::make_unique<TScOId>(Usage->GetItem(I)->GetLexemByName("ID")->GetAsOID()));
}

void TScCertExtendedKeyUsageExtension::GetText(std::string& Text) const {
  Text.clear();
  if (!ExtendedKeyUsages_) return;
  for (int32_t I = 0; I < ExtendedKeyUsages_->Count(); ++I) {
    const TScOId* O = ExtendedKeyUsages_->GetOId(I);
    if (I > 0) Text += ", ";
    // Each usage prints as its name with its dotted value in parentheses, and usages are joined
    // with ", ".
    Text += O->GetName() + " (" + O->GetValue() + ")";
  }
}

// ---- Key identifiers --------------------------------------------------------

void TScCertSubjectKeyIdExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_SUBJECT_KEY_ID_EXTENSION_DESC, Value);
  // The identifier is stored as hex text, which GetText returns unchanged.
  KeyIdentifier_ = BytesToHex(C.GetLexemByName("Data")->GetAsBytes());
}

void TScCertSubjectKeyIdExtension::GetText(std::string& Text) const { Text = KeyIdentifier_; }

void TScCertAuthorityKeyIdExtension::DecodeValue(const TBytes& Value) {
  const bool OldForm = GetOId().GetValue() == "2.5.29.1";
  TScASN1Compiler C;
  ParseValue(C, OldForm ? asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2 : asn1_AUTHORITY_KEY_ID_EXTENSION_DESC,
             Value);
  TScLexemInfo* Id = Present(C.GetLexemByName("KeyID"));
  // An absent KeyID or SerialNumber leaves the string empty, and GetText then omits the serial
  // line.
  KeyIdentifier_ = Id ? BytesToHex(Id->GetAsBytes()) : std::string();
  TScLexemInfo* Serial = Present(C.GetLexemByName("SerialNumber"));
  CertSerialNumber_ = Serial ? Serial->GetAsString() : std::string();
  // The issuer list is cleared before Issuer is tested, so an absent Issuer leaves an empty list
  // rather than the names from the last decode.
  TScGeneralNames* Issuer = Fresh(CertIssuer_);
  TScLexemInfo* Names = Present(C.GetLexemByName("Issuer"));
  if (!Names) return;
  if (!OldForm) {
    Issuer->Decode(Names);
    return;
  }
  for (int32_t I = 0; I < Names->GetItemCount(); ++I) {
    TScDistinguishedName N;
    N.Decode(Names->GetItem(I)->GetLexemByName("DirectoryName"));
    auto G = std::make_unique<TScGeneralName>();
    G->SetDirectoryName(N);
    // Value is set to the distinguished name's text alongside the directory name.
    G->Value = N.GetAsString();
    Issuer->Add(std::move(G));
  }
}

void TScCertAuthorityKeyIdExtension::GetText(std::string& Text) const {
  Text = "KeyID=" + KeyIdentifier_;
  // The issuer and serial parts are appended only when they have content.
  if (CertIssuer_ && CertIssuer_->Count() > 0)
    Text += std::string("; ") + CRLF + "Certificate Issuer: " + CRLF + CertIssuer_->GetAsString();
  if (!CertSerialNumber_.empty())
    Text += std::string("; ") + CRLF + "Certificate SerialNumber=" + CertSerialNumber_;
}

// ---- Policies ---------------------------------------------------------------

std::unique_ptr<TScPersistent> TScPolicy::Clone() const {
  auto P = std::make_unique<TScPolicy>();
  P->Assign(this);
  return P;
}

void TScPolicy::Assign(const TScPersistent* Source) {
  const auto* S = dynamic_cast<const TScPolicy*>(Source);
  if (!S) RaiseAssignError(Source);
  PolicyIdentifier = S->PolicyIdentifier;
  // Qualifiers is copied as a whole vector.
  Qualifiers = S->Qualifiers;
}

void TScPolicyList::SetPolicy(int32_t Index, std::unique_ptr<TScPolicy> Value) {
  // A null entry is refused with seInvalidInputArgs.
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

void TScCertPoliciesExtension::DecodeValue(const TBytes& Value) {
  // Only these two qualifier OIDs are accepted. Any other qualifier OID makes the whole extension
  // fail to decode.
  static const std::string CPSPointer = "1.3.6.1.5.5.7.2.1";
  static const std::string UserNotice = "1.3.6.1.5.5.7.2.2";
  TScASN1Compiler C;
  ParseValue(C, asn1_CERTIFICATE_POLICIES_EXTENSION_DESC, Value);
  TScPolicyList* List = Fresh(Policies_);
  TScLexemInfo* Policies = C.GetLexemByName("Policies");
  for (int32_t I = 0; I < Policies->GetItemCount(); ++I) {
    TScLexemInfo* Item = Policies->GetItem(I);
    auto P = std::make_unique<TScPolicy>();
    P->PolicyIdentifier = Item->GetLexemByName("Identifier")->GetAsOID();
    if (TScLexemInfo* Qs = Present(Item->GetLexemByName("Qualifiers"))) {
      // Qualifiers is sized first and then filled in place by index.
      P->Qualifiers.resize(size_t(Qs->GetItemCount()));
      for (int32_t J = 0; J < Qs->GetItemCount(); ++J) {
        TScQualifier& Q = P->Qualifiers[size_t(J)];
        TScLexemInfo* QItem = Qs->GetItem(J);
        Q.QualifierId = QItem->GetLexemByName("QualifierId")->GetAsOID();
        TScLexemInfo* Chosen = QItem->GetLexemByName("Qualifier")->GetChosen();
        if (Q.QualifierId == CPSPointer) {
          // The chosen alternative must match the qualifier OID; otherwise decoding throws
          // seWrongExtensionData.
          if (!Chosen || Chosen->GetName() != "CPSuri") WrongExtensionData();
          Q.CPSUri = Chosen->GetAsString();
        } else if (Q.QualifierId == UserNotice) {
          if (!Chosen || Chosen->GetName() != "UserNotice") WrongExtensionData();
          // NoticeRef and ExplicitText are both optional, and an absent one leaves Organization or
          // ExplicitText empty.
          if (TScLexemInfo* Ref = Present(Chosen->GetLexemByName("NoticeRef")))
            Q.Organization = Ref->GetLexemByName("Organization")->GetChosen()->GetAsString();
          if (TScLexemInfo* T = Present(Chosen->GetLexemByName("ExplicitText")))
            Q.ExplicitText = T->GetChosen()->GetAsString();
        } else {
          WrongExtensionData();
        }
      }
    }
    List->Add(std::move(P));
  }
}

void TScCertPoliciesExtension::GetText(std::string& Text) const {
  static const std::string CPSPointer = "1.3.6.1.5.5.7.2.1";
  static const std::string UserNotice = "1.3.6.1.5.5.7.2.2";
  Text.clear();
  if (!Policies_) return;
  for (int32_t I = 0; I < Policies_->Count(); ++I) {
    const TScPolicy* P = Policies_->GetPolicy(I);
    // Policies are numbered from 1, and qualifiers are numbered from 1 within their policy. For
    // example, "[2,1]" is the first qualifier of the second policy.
    const std::string Number = std::to_string(I + 1);
    if (I > 0) Text += std::string("; ") + CRLF;
    Text += "[" + Number + "]Certificate Policy: " + CRLF + "Policy Identifier=" +
            TScOId(P->PolicyIdentifier).GetName();
    for (size_t J = 0; J < P->Qualifiers.size(); ++J) {
      const TScQualifier& Q = P->Qualifiers[J];
      Text += std::string("; ") + CRLF + "[" + Number + "," + std::to_string(J + 1) +
              "]Policy Qualifier Info: " + CRLF + "Policy Qualifier Id=" +
              TScOId(Q.QualifierId).GetName() + "; Qualifier: ";
      // A qualifier with any other OID gets no text after "Qualifier: ".
      if (Q.QualifierId == CPSPointer) {
        Text += Q.CPSUri;
      } else if (Q.QualifierId == UserNotice) {
        if (!Q.Organization.empty()) Text += "Organization=" + Q.Organization + "; ";
        Text += "Explicit Text=" + Q.ExplicitText;
      }
    }
  }
}

// ---- Policy mappings --------------------------------------------------------

TScPolicyMapping::TScPolicyMapping(const std::string& IssuerDomainPolicy,
                                   const std::string& SubjectDomainPolicy) {
  IssuerDomainPolicy_.SetValue(IssuerDomainPolicy);
  SubjectDomainPolicy_.SetValue(SubjectDomainPolicy);
}

std::unique_ptr<TScPersistent> TScPolicyMapping::Clone() const {
  auto M = std::make_unique<TScPolicyMapping>();
  M->Assign(this);
  return M;
}

void TScPolicyMapping::Assign(const TScPersistent* Source) {
  const auto* S = dynamic_cast<const TScPolicyMapping*>(Source);
  if (!S) RaiseAssignError(Source);
  // Both OIDs are copied through their own Assign.
  IssuerDomainPolicy_.Assign(&S->IssuerDomainPolicy_);
  SubjectDomainPolicy_.Assign(&S->SubjectDomainPolicy_);
}

void TScPolicyMappingList::SetPolicyMapping(int32_t Index, std::unique_ptr<TScPolicyMapping> Value) {
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

void TScCertPolicyMappingsExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_POLICY_MAPPINGS_EXTENSION_DESC, Value);
  TScPolicyMappingList* List = Fresh(PolicyMappings_);
  TScLexemInfo* Maps = C.GetLexemByName("PolicyMappings");
  for (int32_t I = 0; I < Maps->GetItemCount(); ++I) {
    TScLexemInfo* Item = Maps->GetItem(I);
    // Each item becomes one mapping built from its issuer and subject domain OIDs.
    List->Add(std::make_unique<TScPolicyMapping>(
        Item->GetLexemByName("IssuerDomainPolicy")->GetAsOID(),
        Item->GetLexemByName("SubjectDomainPolicy")->GetAsOID()));
  }
}

void TScCertPolicyMappingsExtension::GetText(std::string& Text) const {
  Text.clear();
  if (!PolicyMappings_) return;
  for (int32_t I = 0; I < PolicyMappings_->Count(); ++I) {
    const TScPolicyMapping* M = PolicyMappings_->GetPolicyMapping(I);
    if (I > 0) Text += std::string("; ") + CRLF;
    // Only the OID names are shown, and mappings are separated by "; " and CRLF.
    Text += "Issuer Domain Policy=" + M->GetIssuerDomainPolicy().GetName() +
            ", Subject Domain Policy=" + M->GetSubjectDomainPolicy().GetName();
  }
}

// ---- Alternative names ------------------------------------------------------

void TScCertAlternativeNameExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_ALTERNATIVE_NAME_EXTENSION_DESC, Value);
  // Present turns an absent or null GeneralNames element into nullptr before it is handed to
  // Decode.
  Fresh(GeneralNames_)->Decode(Present(C.GetLexemByName("GeneralNames")));
}

void TScCertAlternativeNameExtension::GetText(std::string& Text) const {
  Text = NamesText(GeneralNames_.get());
}

// ---- Subject directory attributes -------------------------------------------

void TScCertSubjectDirectoryAttributesExtension::DecodeValue(const TBytes& Value) {
  // RFC 5280 writes a SEQUENCE OF attributes; older writers used a SET. Both
  // read through the SET template.
  TBytes Data = Value;
  // Only the outer tag octet changes, and only in a copy, so Value_ keeps the original encoding
  // for Clone and for the hex text.
  if (!Data.empty() && Data[0] == 0x30) Data[0] = 0x31;
  TScASN1Compiler C;
  ParseValue(C, asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC, Data);
  Fresh(Attributes_)->Decode(C.GetLexemByName("Attributes"));
}

void TScCertSubjectDirectoryAttributesExtension::GetText(std::string& Text) const {
  Text.clear();
  if (!Attributes_) return;
  for (int32_t I = 0; I < Attributes_->Count(); ++I) {
    const TScPKCS7Attribute* A = Attributes_->GetAttribute(I);
    if (I > 0) Text += std::string("; ") + CRLF;
    // Each attribute prints its type name and then its values joined by ", ".
    Text += A->GetType().GetName() + ": ";
    for (int32_t J = 0; J < A->GetValueCount(); ++J) {
      std::string V;
      A->GetValue(J)->GetAsString(V);
      if (J > 0) Text += ", ";
      Text += V;
    }
  }
}

// ---- CRL distribution points ------------------------------------------------

std::unique_ptr<TScPersistent> TScCRLDistributionPoint::Clone() const {
  auto P = std::make_unique<TScCRLDistributionPoint>();
  P->Assign(this);
  return P;
}

void TScCRLDistributionPoint::Assign(const TScPersistent* Source) {
  const auto* S = dynamic_cast<const TScCRLDistributionPoint*>(Source);
  if (!S) RaiseAssignError(Source);
  if (S == this) return;
  DistributionPointName_.Assign(&S->DistributionPointName_);
  Reasons_ = S->Reasons_;
  CRLIssuer_.Assign(&S->CRLIssuer_);
}

void TScCRLDistributionPointList::SetDistributionPoint(
    int32_t Index, std::unique_ptr<TScCRLDistributionPoint> Value) {
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

// Appends to Names. FullName is decoded as general names, and NameRelativeToCRLIssuer becomes one
// "Relative Name" entry. An absent element, a missing chosen alternative or any other alternative
// leaves Names unchanged.
void ScDecodeDistributionPointName(TScLexemInfo* Lexem, TScGeneralNames& Names) {
  if (!Present(Lexem)) return;
  TScLexemInfo* Chosen = Lexem->GetChosen();
  if (!Chosen) return;
  if (Chosen->GetName() == "FullName") {
    Names.Decode(Chosen);
  } else if (Chosen->GetName() == "NameRelativeToCRLIssuer") {
    auto RDN = std::make_unique<TScRelativeDistinguishedName>();
    for (int32_t I = 0; I < Chosen->GetItemCount(); ++I) {
      TScLexemInfo* Attr = Chosen->GetItem(I);
      TScLexemInfo* V = Attr->GetLexemByName("AttrValue");
      // Each attribute keeps its type OID, its raw value bytes and its data type.
      RDN->Add(std::make_unique<TScASN1Attribute>(Attr->GetLexemByName("AttrType")->GetAsOID(),
                                                  V->GetAsBytes(), V->GetDataType()));
    }
    auto G = std::make_unique<TScGeneralName>();
    G->Name = "Relative Name";
    G->Value = RDN->GetAsString();
    // The RDN itself is kept, so that the full name can be formed once the
    // CRL issuer is known.
    TScDistinguishedName Fragment;
    Fragment.Add(std::move(RDN));
    G->SetDirectoryName(Fragment);
    Names.Add(std::move(G));
  }
}

void TScCertCRLDistributionPointsExtension::DecodeValue(const TBytes& Value) {
  TScASN1Compiler C;
  ParseValue(C, asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC, Value);
  // Fresh empties a previous decode's points before new ones are added.
  TScCRLDistributionPointList* List = Fresh(DistributionPoints_);
  TScLexemInfo* Points = C.GetLexemByName("CRLDistributionPoints");
  for (int32_t I = 0; I < Points->GetItemCount(); ++I) {
    TScLexemInfo* Item = Points->GetItem(I);
    auto P = std::make_unique<TScCRLDistributionPoint>();
    // Decodes straight into the point's own name list.
    ScDecodeDistributionPointName(Item->GetLexemByName("DistributionPoint"),
                                  P->GetDistributionPointName());
    // When Reasons is absent, SetReasons is not called.
    if (TScLexemInfo* R = Present(Item->GetLexemByName("Reasons")))
      P->SetReasons(ScCRLReasonsOf(R->GetAsBytes()));
    // CRLIssuer is optional; when it is absent, Present hands nullptr to Decode.
    P->GetCRLIssuer().Decode(Present(Item->GetLexemByName("CRLIssuer")));
    List->Add(std::move(P));
  }
}

void TScCertCRLDistributionPointsExtension::GetText(std::string& Text) const {
  Text.clear();
  if (!DistributionPoints_) return;
  for (int32_t I = 0; I < DistributionPoints_->Count(); ++I) {
    const TScCRLDistributionPoint* P = DistributionPoints_->GetDistributionPoint(I);
    if (I > 0) Text += std::string("; ") + CRLF;
    Text += "[" + std::to_string(I + 1) + "]CRL Distribution Point " + CRLF;
    const std::string Names = P->GetDistributionPointName().GetAsString();
    // Each part of a point is emitted only when its text is non-empty.
    if (!Names.empty()) Text += std::string("Distribution Point Name: ") + CRLF + Names;
    const std::string Reasons = ScCRLReasonsText(P->GetReasons());
    if (!Reasons.empty()) Text += std::string("; ") + CRLF + "CRL Reasons=" + Reasons;
    const std::string Issuer = P->GetCRLIssuer().GetAsString();
    if (!Issuer.empty()) Text += std::string("; ") + CRLF + "CRL Issuer: " + CRLF + Issuer;
  }
}

// ---- Information access -----------------------------------------------------

std::unique_ptr<TScPersistent> TScInfoAccess::Clone() const {
  auto A = std::make_unique<TScInfoAccess>();
  A->Assign(this);
  return A;
}

void TScInfoAccess::Assign(const TScPersistent* Source) {
  const auto* S = dynamic_cast<const TScInfoAccess*>(Source);
  if (!S) RaiseAssignError(Source);
  AccessMethod_.Assign(&S->AccessMethod_);
  AccessLocation_.Assign(&S->AccessLocation_);
}

void TScInfoAccessList::SetInfoAccess(int32_t Index, std::unique_ptr<TScInfoAccess> Value) {
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

namespace {

// Shared by authority and subject info access; the two differ only in the template and the name of
// the array element. A template mismatch throws seWrongExtensionData.
void DecodeInfoAccess(const TBytes& Value, TScASN1Description Description, const char* ArrayName,
                      TScInfoAccessList& List) {
  TScASN1Compiler C;
  if (!C.ParseBytes(Description, Value)) WrongExtensionData();
  TScLexemInfo* Items = C.GetLexemByName(ArrayName);
  for (int32_t I = 0; I < Items->GetItemCount(); ++I) {
    TScLexemInfo* D = Items->GetItem(I)->GetLexemByName("AccessDescription");
    auto A = std::make_unique<TScInfoAccess>();
    A->GetAccessMethod().SetValue(D->GetLexemByName("AccessMethod")->GetAsOID());
    // AccessLocation is a choice, and the chosen general name is what gets decoded.
    A->GetAccessLocation().Decode(D->GetLexemByName("AccessLocation")->GetChosen());
    List.Add(std::move(A));
  }
}

std::string InfoAccessText(const TScInfoAccessList* List, const char* Title) {
  std::string Text;
  if (!List) return Text;
  for (int32_t I = 0; I < List->Count(); ++I) {
    const TScInfoAccess* A = List->GetInfoAccess(I);
    if (I > 0) Text += std::string("; ") + CRLF;
    // For example, the first item reads "[1]Authority Info Access ", then "Access Method=" with
    // the method's name and dotted OID, then "Alternative Name: " with the location text.
    Text += "[" + std::to_string(I + 1) + "]" + Title + " " + CRLF + "Access Method=" +
            A->GetAccessMethod().GetName() + " (" + A->GetAccessMethod().GetValue() + "); " +
            CRLF + "Alternative Name: " + A->GetAccessLocation().GetAsString();
  }
  return Text;
}

}  // namespace

void TScCertAuthorityInfoAccessExtension::DecodeValue(const TBytes& Value) {
  DecodeInfoAccess(Value, asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC, "AuthorityInfoAccess",
                   *Fresh(AccessDescriptions_));
}

void TScCertAuthorityInfoAccessExtension::GetText(std::string& Text) const {
  Text = InfoAccessText(AccessDescriptions_.get(), "Authority Info Access");
}

void TScCertSubjectInfoAccessExtension::DecodeValue(const TBytes& Value) {
  DecodeInfoAccess(Value, asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC, "SubjectInfoAccess",
                   *Fresh(AccessDescriptions_));
}

void TScCertSubjectInfoAccessExtension::GetText(std::string& Text) const {
  Text = InfoAccessText(AccessDescriptions_.get(), "Subject Info Access");
}

// ---- Extension lists --------------------------------------------------------

namespace {

// Adapts each class's static Create to the common function-pointer type the table holds.
template <class T>
std::unique_ptr<TScCertificateExtension> Build(const std::string& OId, bool Critical,
                                               const TBytes& Value) {
  return T::Create(OId, Critical, Value);
}

}  // namespace

std::unique_ptr<TScCertificateExtension> ScCreateCertificateExtension(const std::string& OId,
                                                                      bool Critical,
                                                                      const TBytes& Value) {
  using TFactory = std::unique_ptr<TScCertificateExtension> (*)(const std::string&, bool,
                                                                const TBytes&);
  struct TRow {
    const char* OId;
    TFactory Create;
  };
  // Two OIDs map to the basic-constraints class and two to the authority-key-id class. Each of
  // those classes reads its own OID to choose a template.
  static const TRow Rows[] = {
      {"2.5.29.10", &Build<TScCertBasicConstraintsExtension>},
      {"2.5.29.19", &Build<TScCertBasicConstraintsExtension>},
      {"2.5.29.15", &Build<TScCertKeyUsageExtension>},
      {"2.5.29.37", &Build<TScCertExtendedKeyUsageExtension>},
      {"2.5.29.14", &Build<TScCertSubjectKeyIdExtension>},
      {"2.5.29.35", &Build<TScCertAuthorityKeyIdExtension>},
      {"2.5.29.1", &Build<TScCertAuthorityKeyIdExtension>},
      {"2.5.29.17", &Build<TScCertSubjectAlternativeNameExtension>},
      {"2.5.29.18", &Build<TScCertIssuerAlternativeNameExtension>},
      {"2.5.29.9", &Build<TScCertSubjectDirectoryAttributesExtension>},
      {"2.5.29.32", &Build<TScCertPoliciesExtension>},
      {"2.5.29.33", &Build<TScCertPolicyMappingsExtension>},
      {"2.5.29.31", &Build<TScCertCRLDistributionPointsExtension>},
      {"2.5.29.46", &Build<TScCertFreshestCRLExtension>},
      {"1.3.6.1.5.5.7.1.1", &Build<TScCertAuthorityInfoAccessExtension>},
      {"1.3.6.1.5.5.7.1.11", &Build<TScCertSubjectInfoAccessExtension>},
      {"2.5.29.20", &Build<TScCRLNumberExtension>},
      {"2.5.29.27", &Build<TScCRLDeltaIndicatorExtension>},
      {"2.5.29.28", &Build<TScCRLIssuingDistributionPointExtension>},
      {"2.5.29.21", &Build<TScCRLReasonCodeExtension>},
      {"2.5.29.24", &Build<TScCRLInvalidityDateExtension>},
      {"2.5.29.29", &Build<TScCRLCertificateIssuerExtension>},
      {"1.3.6.1.4.1.11129.2.4.2", &Build<TScCertSignedCertificateTimestampListExtension>},
  };
  // A linear search by string comparison, where the first matching row wins.
  for (const TRow& R : Rows)
    if (OId == R.OId) return R.Create(OId, Critical, Value);
  // An unknown OID gets the base extension, which keeps the raw value and prints it as hex.
  return TScCertificateExtension::Create(OId, Critical, Value);
}

void TScExtensions::Decode(TScLexemInfo* Lexem) {
  // Clear runs first, so a decode replaces the earlier extensions; an absent or null Lexem leaves
  // the list empty.
  Clear();
  if (!Present(Lexem)) return;
  for (int32_t I = 0; I < Lexem->GetItemCount(); ++I) {
    TScLexemInfo* Item = Lexem->GetItem(I);
    const std::string OId = Item->GetLexemByName("ExtnID")->GetAsOID();
    TScLexemInfo* Crit = Present(Item->GetLexemByName("Critical"));
    // A missing Critical element counts as false.
    const bool Critical = Crit && Crit->GetAsBoolean();
    const TBytes Value = Item->GetLexemByName("ExtnValue")->GetAsBytes();
    std::unique_ptr<TScCertificateExtension> E;
    try {
      E = ScCreateCertificateExtension(OId, Critical, Value);
    } catch (const EScError&) {
      // Only a critical extension must be understood; a non-critical one
      // that does not decode stays in the list with its raw value.
      if (Critical) throw;
      // The fallback base object decodes nothing and keeps only the raw bytes.
      E = TScCertificateExtension::Create(OId, Critical, Value);
    }
    Add(std::move(E));
  }
}

// Compares the exact dynamic class, so subclasses of ExtensionClass do not match. Returns the
// first match, or nullptr when there is none.
TScCertificateExtension* TScExtensions::FindExtensionByClass(const TClass* ExtensionClass) const {
  for (int32_t I = 0; I < Count(); ++I)
    if (GetExtension(I)->ClassType() == ExtensionClass) return GetExtension(I);
  return nullptr;
}

}  // namespace ax
