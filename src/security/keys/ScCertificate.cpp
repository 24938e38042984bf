#include "security/keys/ScCertificate.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "core/CRFunctions.Text.h"
#include "crypto/CRHashAlgorithm.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCertificateExts.Decode.h"
#include "security/keys/ScDERShape.h"

namespace ax {

namespace {

// id-RSASSA-PSS (RFC 4055): an RSA key that signs with PSS padding only.

}  // namespace


namespace {

using certdecode::Present;

using TGuard = std::lock_guard<TCriticalSection>;

// The certificate's structures checked against DER on the octets as they
// stand. Bytes after the certificate are refused too: the raw data, and so
// the fingerprint, would carry them.
class TCertificateShape {
 public:
  explicit TCertificateShape(const TBytes& Der) : Shape_(Der, seWrongCertContext) {}

  void Check() {
    using TElement = TScDERShape::TElement;
    const std::vector<TElement> Tbs = Shape_.SignedObject();
    size_t I = 0;
    auto Next = [&](uint8_t Tag) { return I < Tbs.size() && Tbs[I].Tag == Tag ? &Tbs[I++] : nullptr; };
    uint8_t Version = 0;  // v1 when absent
    if (const TElement* Wrapper = Next(0xA0)) {
      // v1, v2 or v3 (0, 1 or 2): any other version names no format this
      // decoder knows, and a longer integer would be cut when read.
      const TElement Number = Shape_.Single(*Wrapper, 3);
      Shape_.MinimalInteger(Number);
      if (Number.End - Number.Content != 1 || Shape_.Octet(Number.Content) > 2)
        Shape_.Refuse("the version is not v1, v2 or v3");
      Version = Shape_.Octet(Number.Content);
    }
    const TElement* Serial = Next(0x02);
    if (!Serial) Shape_.Malformed();
    Shape_.MinimalInteger(*Serial);
    const TElement* Algorithm = Next(0x30);
    if (!Algorithm || !Next(0x30)) Shape_.Malformed();  // signature algorithm, issuer
    Shape_.SameAlgorithm(*Algorithm);
    const TElement* Validity = Next(0x30);
    if (!Validity) Shape_.Malformed();
    const std::vector<TElement> Dates = Shape_.Elements(*Validity, 3);
    if (Dates.size() != 2) Shape_.Malformed();
    for (const TElement& Date : Dates) Shape_.ExistingTime(Date);
    if (!Next(0x30)) Shape_.Malformed();  // subject
    const TElement* KeyInfo = Next(0x30);
    if (!KeyInfo || Shape_.Elements(*KeyInfo, 3).size() != 2) Shape_.Malformed();
    // Unique ids exist in v2 and v3 only (RFC 5280 4.1.2.8), extensions in
    // v3 only (4.1.2.9): a reader of an earlier version would pass over
    // them, so their meaning would depend on the reader.
    const bool IssuerId = Next(0x81) != nullptr;
    const bool SubjectId = Next(0x82) != nullptr;
    if ((IssuerId || SubjectId) && Version == 0) Shape_.Refuse("unique ids in a v1 certificate");
    if (const TElement* Extensions = Next(0xA3)) {
      if (Version != 2) Shape_.Refuse("extensions in a certificate that is not v3");
      // A list that is there holds one extension at least.
      if (Shape_.CheckExtensions(Shape_.Single(*Extensions, 3), 4) == 0) Shape_.Refuse("an empty extension list");
    }
    if (I != Tbs.size()) Shape_.Malformed();
  }

 private:
  TScDERShape Shape_;
};

// A TRUSTED CERTIFICATE block: the certificate, then the trust settings
// openssl keeps beside it when they are there, one DER SEQUENCE that ends
// the block:
//   SEQUENCE { trust SEQUENCE OF OBJECT IDENTIFIER OPTIONAL,
//              reject [0] IMPLICIT SEQUENCE OF OBJECT IDENTIFIER OPTIONAL,
//              alias UTF8String OPTIONAL, keyid OCTET STRING OPTIONAL,
//              other [1] IMPLICIT SEQUENCE OF AlgorithmIdentifier OPTIONAL }
// The uses trusted and rejected are kept; the alias and the rest are not
// read.
struct TTrustedBlock {
  TBytes Certificate;
  TScTrustSettings Settings;
};

TTrustedBlock SplitTrustedBlock(const TBytes& Block) {
  TScDERShape Shape(Block, seWrongCertContext);
  const TScDERShape::TElement Certificate = Shape.Read(0, Block.size(), 0);
  TTrustedBlock R;
  R.Certificate = Shape.Whole(Certificate);
  if (Certificate.Next == Block.size()) return R;
  const TScDERShape::TElement Settings = Shape.Read(Certificate.Next, Block.size(), 0);
  if (Settings.Tag != 0x30 || Settings.Next != Block.size()) Shape.Malformed();
  Shape.AllDer(Settings, 0);
  Shape.MinimalOIDs(Settings, 0);
  bool Trust = false, Reject = false;
  // The fields in their order, each once: an element of another tag or out
  // of order (a reject list written with a primitive tag, a NULL) would be
  // passed over, and a rejected use taken for none.
  static constexpr uint8_t Order[] = {0x30, 0xA0, 0x0C, 0x04, 0xA1};
  size_t Next = 0;
  for (const TScDERShape::TElement& Part : Shape.Elements(Settings, 1)) {
    while (Next < std::size(Order) && Order[Next] != Part.Tag) ++Next;
    if (Next == std::size(Order)) Shape.Malformed();
    ++Next;
    if (Part.Tag == 0xA1)
      for (const TScDERShape::TElement& Algorithm : Shape.Elements(Part, 2))
        if (Algorithm.Tag != 0x30) Shape.Malformed();
    const bool IsTrust = Part.Tag == 0x30, IsReject = Part.Tag == 0xA0;
    if (!IsTrust && !IsReject) continue;
    (IsTrust ? Trust : Reject) = true;
    std::vector<std::string>& Uses = IsTrust ? R.Settings.TrustedUses : R.Settings.RejectedUses;
    for (const TScDERShape::TElement& Use : Shape.Elements(Part, 2)) {
      if (Use.Tag != 0x06) Shape.Malformed();
      Uses.push_back(TScASN1Reader::OIDOf(
          TBytes(Block.begin() + ptrdiff_t(Use.Content), Block.begin() + ptrdiff_t(Use.End))));
    }
  }
  R.Settings.HasTrustList = Trust;
  R.Settings.Der = Shape.Whole(Settings);
  return R;
}

// The certificate of a TRUSTED CERTIFICATE block whose trust settings do
// not read, with settings that refuse it every use (written back as a
// reject list of anyExtendedKeyUsage). A block whose first element does
// not read raises seWrongCertContext.
TTrustedBlock RefusingEveryUse(const TBytes& Block) {
  static const TBytes RejectAnyUse = {0x30, 0x08, 0xA0, 0x06, 0x06, 0x04, 0x55, 0x1D, 0x25, 0x00};
  TTrustedBlock R;
  try {
    TScDERShape Shape(Block, seWrongCertContext);
    R.Certificate = Shape.Whole(Shape.Read(0, Block.size(), 0));
  } catch (const EScError&) {
    throw EScError(seWrongCertContext);
  }
  R.Settings.RejectedUses = {TScTrustSettings::AnyExtendedKeyUsage};
  R.Settings.Der = RejectAnyUse;
  R.Settings.Unread = true;
  return R;
}

}  // namespace

TScCertificate::~TScCertificate() { FreeData(); }

TScLexemInfo* TScCertificate::Element(const char* Name) const {
  return Tree_->GetLexemByName(Name);
}

void TScCertificate::ImportFromDER(const TBytes& Data) {
  ImportFromDER(nullptr, TScFreeHandleEvent(), Data);
}

void TScCertificate::ImportFromDER(const TBytes& Data, const TScTrustSettings& Settings) {
  Import(nullptr, TScFreeHandleEvent(), Data, Settings);
}

void TScCertificate::ImportFromDER(void* Handle, TScFreeHandleEvent OnFreeHandle,
                                   const TBytes& Data) {
  Import(Handle, std::move(OnFreeHandle), Data, TScTrustSettings());
}

void TScCertificate::Import(void* Handle, TScFreeHandleEvent OnFreeHandle, const TBytes& Data,
                            const TScTrustSettings& Settings) {
  TGuard G(Lock());
  SetReady(false);
  Handle_ = Handle;
  OnFreeHandle_ = std::move(OnFreeHandle);
  Der_ = Data;
  TrustSettings_ = TScTrustSettings();
  auto Tree = std::make_unique<TScASN1Compiler>();
  if (Data.empty() || !Tree->ParseBytes(asn1_CERTIFICATE_DESC, Data))
    throw EScError(seWrongCertContext);
  try {
    TCertificateShape(Data).Check();
  } catch (const EScError& E) {
    if (E.ErrorCode == seWrongCertContext) throw;
    throw EScError(seWrongCertContext);
  }
  Tree_ = std::move(Tree);
  TrustSettings_ = Settings;
  MarkReady();
}

void TScCertificate::ImportFromStream(TStream* Stream) { ImportBlock(Stream, false); }

void TScCertificate::ImportAnchorFromStream(TStream* Stream) { ImportBlock(Stream, true); }

void TScCertificate::ImportBlock(TStream* Stream, bool RefuseUnreadSettings) {
  std::string Label;
  const TBytes Der = ReadPEMOrDER(Stream, {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}, &Label);
  if (Label == "TRUSTED CERTIFICATE") {
    TTrustedBlock Block;
    try {
      Block = SplitTrustedBlock(Der);
    } catch (const EScError&) {
      if (!RefuseUnreadSettings) throw EScError(seWrongCertContext);
      Block = RefusingEveryUse(Der);
    }
    Import(nullptr, TScFreeHandleEvent(), Block.Certificate, Block.Settings);
  } else {
    ImportFromDER(Der);
  }
  SaveToStorage();
}

void TScCertificate::ImportFromFile(const std::string& FileName, const std::string& Password) {
  (void)Password;  // certificates are not encrypted
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  ImportFromStream(&F);
}

void TScCertificate::ExportToStream(TStream* Stream, TScCertificateEncoding Encoding) {
  if (!Ready()) throw EScError(seCertificateNotReady);
  if (Encoding == cfCER) {
    Stream->WriteBuffer(Der_);
    return;
  }
  WritePEM(Stream, "CERTIFICATE", Der_);
}

void TScCertificate::ExportToFile(const std::string& FileName, TScCertificateEncoding Encoding) {
  TFileStream F(FileName, fmCreate);
  ExportToStream(&F, Encoding);
}

bool TScCertificate::IsEqual(const TScStorageItem* Item) const {
  const auto* Other = dynamic_cast<const TScCertificate*>(Item);
  if (!Other) return false;
  auto* Self = const_cast<TScCertificate*>(this);
  auto* That = const_cast<TScCertificate*>(Other);
  Self->CheckReady();
  That->CheckReady();
  return Der_ == Other->Der_ && Self->GetKey()->IsPrivate() == That->GetKey()->IsPrivate();
}

void TScCertificate::AssignData(const TScStorageItem* Source) {
  CheckAssignSource(Source);
  const auto* From = static_cast<const TScCertificate*>(Source);
  Import(nullptr, TScFreeHandleEvent(), From->Der_, From->TrustSettings_);
}

bool TScCertificate::WriteOwnForm(TStream* Stream) {
  if (TrustSettings_.Der.empty()) {
    ExportToStream(Stream, cfPEM);
    return true;
  }
  if (!Ready()) throw EScError(seCertificateNotReady);
  TBytes Block = Der_;
  Block.insert(Block.end(), TrustSettings_.Der.begin(), TrustSettings_.Der.end());
  WritePEM(Stream, "TRUSTED CERTIFICATE", Block);
  return true;
}

bool TScTrustSettings::TrustedFor(const std::string& Purpose) const {
  const auto Lists = [&](const std::vector<std::string>& Uses) {
    return std::any_of(Uses.begin(), Uses.end(),
                       [&](const std::string& U) { return U == Purpose || U == AnyExtendedKeyUsage; });
  };
  if (Lists(RejectedUses)) return false;
  return !HasTrustList || Lists(TrustedUses);
}

void TScCertificate::SetHandle(void* Handle, TScFreeHandleEvent OnFreeHandle) {
  if (Handle_ && OnFreeHandle_) OnFreeHandle_(Handle_);
  Handle_ = Handle;
  OnFreeHandle_ = std::move(OnFreeHandle);
}

void TScCertificate::FreeData() {
  TGuard G(Lock());
  SetHandle(nullptr, TScFreeHandleEvent());
  DistributionPoints_ = nullptr;
  Tree_.reset();
  IssuerName_.reset();
  SubjectName_.reset();
  SubjectComparisonKey_.reset();
  Extensions_.reset();
  if (Key_) Key_->RemoveLinkedObject(this);
  Key_.reset();
  ReferenceKey_.reset();
  SignatureAlgorithm_.reset();
  SelfSigned_ = -1;
}

const TScDistinguishedName& TScCertificate::GetIssuerName() {
  CheckReady();
  TGuard G(Lock());
  if (!IssuerName_) {
    auto N = std::make_unique<TScDistinguishedName>();
    N->Decode(Element("Issuer"));
    IssuerName_ = std::move(N);
  }
  return *IssuerName_;
}

const TScDistinguishedName& TScCertificate::GetSubjectName() {
  CheckReady();
  TGuard G(Lock());
  if (!SubjectName_) {
    auto N = std::make_unique<TScDistinguishedName>();
    N->Decode(Element("Subject"));
    SubjectName_ = std::move(N);
  }
  return *SubjectName_;
}

const TBytes& TScCertificate::GetSubjectComparisonKey() {
  TGuard G(Lock());
  if (!SubjectComparisonKey_) SubjectComparisonKey_ = std::make_unique<TBytes>(GetSubjectName().GetComparisonKey());
  return *SubjectComparisonKey_;
}

std::string TScCertificate::GetDisplayName(const TScDistinguishedName& Name) {
  if (Name.GetCount() == 0) return std::string();
  static const char* const Preferred[] = {"2.5.4.3", "2.5.4.11", "2.5.4.10",
                                          "1.2.840.113549.1.9.1"};
  for (const char* OId : Preferred) {
    const int32_t I = Name.IndexOf(OId);
    if (I >= 0) return Name.GetValue(I);
  }
  return Name.GetValue(0);
}

TDateTime TScCertificate::GetNotBefore() {
  CheckReady();
  return Element("NotBefore")->GetAsDateTime();
}

TDateTime TScCertificate::GetNotAfter() {
  CheckReady();
  return Element("NotAfter")->GetAsDateTime();
}

std::string TScCertificate::GetSerialNumber() {
  CheckReady();
  return Element("SerialNumber")->GetAsString();
}

int32_t TScCertificate::GetVersion() {
  CheckReady();
  TScLexemInfo* V = Present(Element("Version"));
  return V ? int32_t(V->GetAsInteger()) + 1 : 1;
}

const TScSignatureAlgorithmIdentifier& TScCertificate::GetSignatureAlgorithm() {
  CheckReady();
  TGuard G(Lock());
  if (!SignatureAlgorithm_) {
    // The identifier inside the signed part, not the outer copy.
    auto A = std::make_unique<TScSignatureAlgorithmIdentifier>();
    A->Decode(Element("TBSCertificate")->GetLexemByName("Signature"));
    SignatureAlgorithm_ = std::move(A);
  }
  return *SignatureAlgorithm_;
}

TBytes TScCertificate::GetSignature() {
  CheckReady();
  return Element("SignatureValue")->GetAsBytes();
}

const TScExtensions& TScCertificate::GetExtensions() {
  CheckReady();
  TGuard G(Lock());
  if (!Extensions_) {
    // Attached only once complete, so that a failure is raised again on the
    // next call instead of handing out a partial list.
    auto L = std::make_unique<TScExtensions>();
    L->Decode(Present(Element("Extensions")));
    Extensions_ = std::move(L);
  }
  return *Extensions_;
}

std::string TScCertificate::GetSubjectKeyIdentifier() {
  const TScExtensions& L = GetExtensions();
  for (int32_t I = 0; I < L.Count(); ++I)
    if (auto* E = dynamic_cast<const TScCertSubjectKeyIdExtension*>(L.GetExtension(I)))
      return E->GetKeyIdentifier();
  return std::string();
}

TScKey* TScCertificate::GetKey() {
  CheckReady();
  TGuard G(Lock());
  if (Key_ && !Key_->Ready()) {
    Key_->RemoveLinkedObject(this);
    Key_.reset();
    ReferenceKey_.reset();
  }
  if (!Key_) {
    TScLexemInfo* Info = Element("SubjectPublicKeyInfo");
    TScLexemInfo* AlgId = Info->GetLexemByName("Algorithm");
    const std::string OId = AlgId->GetLexemByName("Algorithm")->GetAsOID();
    const TBytes Bits = Info->GetLexemByName("SubjectPublicKey")->GetAsBytes();
    auto K = std::make_unique<TScKey>();
    auto Parameters = [&] {
      TScLexemInfo* P = Present(AlgId->GetLexemByName("Parameters"));
      return P ? P->GetEncodedData() : TBytes();
    };
    if (OId == "1.2.840.113549.1.1.1" || OId == "1.2.840.113549.1.1")
      K->ImportFromBytes(Bits, kefDefault, aaRSA, true);
    else if (OId == kRSAPSSOId) {
      K->ImportFromBytes(Bits, kefDefault, aaRSA, true);
      K->RestrictToPSS(Parameters());
    }
    else if (OId == "1.2.840.10040.4.1")
      K->ImportDSACertificateKey(Bits, Parameters());
    else if (OId == "1.3.101.110" || OId == "1.3.101.112")
      K->ImportCurve25519CertificateKey(Bits, OId == "1.3.101.112");
    else if (OId == "1.2.840.10045.2.1")
      K->ImportECCertificateKey(Bits, Parameters());
    else
      throw EScError(seInvalidPublicKeyAlgorithm);
    auto Reference = std::make_unique<TScKey>();
    Reference->Assign(K.get());
    K->AddLinkedObject(this);
    Key_ = std::move(K);
    ReferenceKey_ = std::move(Reference);
  }
  return Key_.get();
}

TBytes TScCertificate::GetSubjectPublicKeyInfo() {
  CheckReady();
  TGuard G(Lock());
  return Element("SubjectPublicKeyInfo")->GetEncodedData();
}

bool TScCertificate::HasPssKey() {
  CheckReady();
  TGuard G(Lock());
  return Element("SubjectPublicKeyInfo")
             ->GetLexemByName("Algorithm")
             ->GetLexemByName("Algorithm")
             ->GetAsOID() == kRSAPSSOId;
}

bool TScCertificate::SignatureAlgorithmsAgree() {
  CheckReady();
  TGuard G(Lock());
  return Element("TBSCertificate")->GetLexemByName("Signature")->GetEncodedData() ==
         Element("SignatureAlgorithm")->GetEncodedData();
}

void TScCertificate::InheritKeyParameters(TScCertificate* Issuer) {
  CheckReady();
  if (!Issuer) throw EScError(seInvalidInputArgs);
  TGuard G(Lock());
  if (Key_ && Key_->Ready()) return;
  TScLexemInfo* Info = Element("SubjectPublicKeyInfo");
  TScLexemInfo* AlgId = Info->GetLexemByName("Algorithm");
  if (AlgId->GetLexemByName("Algorithm")->GetAsOID() != "1.2.840.10040.4.1") return;
  if (TScLexemInfo* P = Present(AlgId->GetLexemByName("Parameters")); P && P->GetDataType() != dtNull) return;
  TScKey* Parent = Issuer->GetKey();
  if (Parent->Algorithm() != aaDSA) return;
  const TScDSAData& D = Parent->DSAData();
  TScASN1Compiler C;
  C.Parse(asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC);
  C.GetLexemByName("P")->SetAsBigInteger(D.P.ToBytes());
  C.GetLexemByName("Q")->SetAsBigInteger(D.Q.ToBytes());
  C.GetLexemByName("G")->SetAsBigInteger(D.G.ToBytes());
  TBytes Parameters;
  C.Build(Parameters);
  auto K = std::make_unique<TScKey>();
  K->ImportDSACertificateKey(Info->GetLexemByName("SubjectPublicKey")->GetAsBytes(), Parameters);
  auto Reference = std::make_unique<TScKey>();
  Reference->Assign(K.get());
  K->AddLinkedObject(this);
  Key_ = std::move(K);
  ReferenceKey_ = std::move(Reference);
}

bool TScCertificate::HasExplicitCurveParameters() {
  CheckReady();
  TGuard G(Lock());
  TScLexemInfo* AlgId = Element("SubjectPublicKeyInfo")->GetLexemByName("Algorithm");
  if (AlgId->GetLexemByName("Algorithm")->GetAsOID() != "1.2.840.10045.2.1") return false;
  TScLexemInfo* P = Present(AlgId->GetLexemByName("Parameters"));
  if (!P) return false;
  const TBytes Encoded = P->GetEncodedData();
  return !Encoded.empty() && Encoded[0] == 0x30;  // a SEQUENCE, not a curve's OID
}

bool TScCertificate::GetSelfSigned() {
  CheckReady();
  TGuard G(Lock());
  if (SelfSigned_ < 0) {
    try {
      SelfSigned_ = GetIssuerName().IsEqual(&GetSubjectName()) && VerifySignature(this) ? 1 : 0;
    } catch (const Exception&) {
      SelfSigned_ = 0;
    }
  }
  return SelfSigned_ == 1;
}

TBytes TScCertificate::GetFingerprint(TScHashAlgorithm HashAlgorithm) {
  CheckReady();
  if (HashAlgorithm == haNone) throw EScError(seInvalidHashAlgorithm);
  return CipherFactory::CreateHash(HashAlgorithm)->ComputeHash(Der_);
}

std::string TScCertificate::GetFingerprintText(TScHashAlgorithm HashAlgorithm) {
  return BytesToHexSeparated(GetFingerprint(HashAlgorithm), ":");
}

void TScCertificate::Sign(TBytes& Signature, const TBytes& Data, TScHashAlgorithm HashAlgorithm,
                          TScPaddingMode Padding) {
  GetKey()->Sign(Signature, Data, HashAlgorithm, Padding);
}

void TScCertificate::SignHash(TBytes& Signature, const TBytes& Hash,
                              TScHashAlgorithm HashAlgorithm, TScPaddingMode Padding) {
  GetKey()->SignHash(Signature, Hash, HashAlgorithm, Padding);
}

bool TScCertificate::Verify(const TBytes& Data, const TBytes& Signature,
                            TScHashAlgorithm HashAlgorithm, TScPaddingMode Padding) {
  return GetKey()->Verify(Data, Signature, HashAlgorithm, Padding);
}

bool TScCertificate::VerifyHash(const TBytes& Hash, const TBytes& Signature,
                                TScHashAlgorithm HashAlgorithm, TScPaddingMode Padding) {
  return GetKey()->VerifyHash(Hash, Signature, HashAlgorithm, Padding);
}

void TScCertificate::Encrypt(TBytes& Encrypted, const TBytes& Data) {
  GetKey()->Encrypt(Encrypted, Data, TScPaddingMode::pmPKCS2);
}

void TScCertificate::Decrypt(TBytes& Decrypted, const TBytes& Data) {
  GetKey()->Decrypt(Decrypted, Data, TScPaddingMode::pmPKCS2);
}

void TScCertificate::GetSignatureParameters(
    const TScSignatureAlgorithmIdentifier& SignatureAlgorithm, TScHashAlgorithm& HashAlgorithm,
    TScPaddingMode& Padding) {
  Padding = SignatureAlgorithm.GetPadding();
  HashAlgorithm = Padding == TScPaddingMode::pmPSS ? SignatureAlgorithm.GetPSSParams().HashAlgorithm
                                                   : SignatureAlgorithm.GetHashAlgorithm();
}

bool TScCertificate::VerifySignedData(TScCertificate* Issuer, const TScSignatureAlgorithmIdentifier& Algorithm,
                                      const TBytes& Signed, const TBytes& Signature) {
  if (!Issuer) throw EScError(seInvalidInputArgs);
  TScHashAlgorithm HashAlgorithm;
  TScPaddingMode Padding;
  GetSignatureParameters(Algorithm, HashAlgorithm, Padding);
  TScKey* Key = Issuer->GetKey();
  // The issuer may be shared by checks running at once (a trusted root):
  // its key takes this signature's PSS parameters and verifies with them
  // before another check sets its own.
  std::lock_guard<TCriticalSection> G(Key->Lock());
  Key->SetPSSParams(Algorithm.GetPSSParams());
  return Key->Verify(Signed, Signature, HashAlgorithm, Padding);
}

bool TScCertificate::VerifySignature(TScCertificate* Issuer) {
  if (!Issuer) throw EScError(seInvalidInputArgs);
  const TScSignatureAlgorithmIdentifier& Algorithm = GetSignatureAlgorithm();  // checks readiness first
  // The signed part exactly as it stands in the imported encoding.
  return VerifySignedData(Issuer, Algorithm, Element("TBSCertificate")->GetEncodedData(), GetSignature());
}

void TScCertificate::CheckKeyChanged() {
  if (!Key_ || !ReferenceKey_ || CheckingKey_) return;
  CheckingKey_ = true;
  try {
    if (!Key_->IsPrivate() || !Key_->IsEqual(ReferenceKey_.get()))
      throw EScError(seCertKeyCannotBeChanged);
    if (!ReferenceKey_->IsPrivate()) ReferenceKey_->Assign(Key_.get());
  } catch (...) {
    try {
      Key_->Assign(ReferenceKey_.get());
    } catch (...) {
    }
    CheckingKey_ = false;
    throw;
  }
  CheckingKey_ = false;
}

TScCertCRLDistributionPointsExtension* TScCertificate::FindCRLDistributionPoints() {
  TGuard G(Lock());  // found once, by whichever of the readers comes first
  if (!DistributionPoints_)
    DistributionPoints_ = static_cast<TScCertCRLDistributionPointsExtension*>(
        GetExtensions().FindExtensionByClass(TScCertCRLDistributionPointsExtension::StaticClass()));
  return DistributionPoints_;
}

TScCertificate* TScCertificateList::FindCertificateBySubject(const TScDistinguishedName& Name) {
  TGuard G(Lock());
  for (int32_t I = 0; I < GetCount(); ++I) {
    TScCertificate* C = GetCertificate(I);
    if (C && C->GetSubjectName().IsEqual(&Name)) return C;
  }
  return nullptr;
}

}  // namespace ax
