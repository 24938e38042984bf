#include "security/keys/ScCertificate.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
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

// What one import parsed. The DER, the tree and the trust settings never
// change; the views built on first use are added under Lock and then kept
// as long as the value lives, so a reference to one stays good while the
// value is held. The key alone may be replaced (a key whose data was
// dropped is built again), also under Lock.
class TScCertificate::TValue {
 public:
  explicit TValue(std::shared_ptr<const TBytes> Der) : Der(std::move(Der)) {
    if (this->Der->empty() || !Tree_.ParseBytes(asn1_CERTIFICATE_DESC, *this->Der))
      throw EScError(seWrongCertContext);
    try {
      TCertificateShape(*this->Der).Check();
    } catch (const EScError& E) {
      if (E.ErrorCode == seWrongCertContext) throw;
      throw EScError(seWrongCertContext);
    }
  }
  TValue(const TValue&) = delete;
  TValue& operator=(const TValue&) = delete;

  TScLexemInfo* Element(const char* Name) const { return Tree_.GetLexemByName(Name); }

  const TScDistinguishedName& IssuerName() { return Name(IssuerName_, "Issuer"); }
  const TScDistinguishedName& SubjectName() { return Name(SubjectName_, "Subject"); }
  const TBytes& SubjectComparisonKey() {
    const TScDistinguishedName& Subject = SubjectName();
    return Built(ComparisonKey_, [&] { return std::make_unique<TBytes>(Subject.GetComparisonKey()); });
  }
  const TScSignatureAlgorithmIdentifier& SignatureAlgorithm() {
    return Built(SignatureAlgorithm_, [&] {
      // The identifier inside the signed part, not the outer copy.
      auto A = std::make_unique<TScSignatureAlgorithmIdentifier>();
      A->Decode(Element("TBSCertificate")->GetLexemByName("Signature"));
      return A;
    });
  }
  // Attached only once complete, so that a failure is raised again on the
  // next call instead of handing out a partial list.
  const TScExtensions& Extensions() {
    return Built(Extensions_, [&] {
      auto L = std::make_unique<TScExtensions>();
      L->Decode(Present(Element("Extensions")));
      return L;
    });
  }

  const std::shared_ptr<const TBytes> Der;
  // Held briefly: the parts built on first use are made under it, and the
  // key fields below are read and set under it. Taken under the item's
  // lock; under it only keys it makes are locked, and a key's list of
  // linked objects is changed.
  TCriticalSection Lock;
  // Under Lock: the subject key and its copy as the certificate gives it;
  // whether the item let go of the value (its key is then linked to no
  // certificate).
  std::shared_ptr<TScKey> Key;
  std::shared_ptr<TScKey> ReferenceKey;
  bool Dropped = false;
  // One check of a completed key at a time (the reference key takes the
  // private part). Taken under the checked key's lock, which the change
  // being checked holds, and before Lock and the reference key's lock;
  // never under the item's lock.
  TCriticalSection CheckLock;
  std::atomic<int32_t> SelfSigned{-1};  // -1 unknown, 0 no, 1 yes

 private:
  template <class T, class TMake>
  const T& Built(std::unique_ptr<T>& Slot, TMake Make) {
    std::lock_guard<TCriticalSection> G(Lock);
    if (!Slot) Slot = Make();
    return *Slot;
  }
  const TScDistinguishedName& Name(std::unique_ptr<TScDistinguishedName>& Slot, const char* Element) {
    return Built(Slot, [&] {
      auto N = std::make_unique<TScDistinguishedName>();
      N->Decode(this->Element(Element));
      return N;
    });
  }

  TScASN1Compiler Tree_;
  std::unique_ptr<TScDistinguishedName> IssuerName_;
  std::unique_ptr<TScDistinguishedName> SubjectName_;
  std::unique_ptr<TBytes> ComparisonKey_;
  std::unique_ptr<TScExtensions> Extensions_;
  std::unique_ptr<TScSignatureAlgorithmIdentifier> SignatureAlgorithm_;
};

TScCertificate::~TScCertificate() {
  // No key save starts a check of the certificate from now on; the value's
  // key is unlinked, and the checks already started end before the
  // certificate goes.
  {
    std::lock_guard<std::mutex> G(KeyCheckLock_);
    Destroying_ = true;
  }
  FreeData();
  std::unique_lock<std::mutex> G(KeyCheckLock_);
  KeyChecksDone_.wait(G, [this] { return KeyChecks_ == 0; });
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
  auto Trust = std::make_shared<const TScTrustSettings>(Settings);
  Value_.Import(
      Data, [](std::shared_ptr<const TBytes> Der) { return std::make_shared<TValue>(std::move(Der)); },
      [&](const TValue* Value) {
        Handle_ = Handle;
        OnFreeHandle_ = std::move(OnFreeHandle);
        // A failed import keeps no settings.
        Trust_ = Value ? std::move(Trust) : nullptr;
      });
}

void TScCertificate::Peek(std::shared_ptr<TValue>& Value, std::shared_ptr<const TBytes>* Der,
                          std::shared_ptr<const TScTrustSettings>* Trust) const {
  TGuard G(const_cast<TScCertificate*>(this)->Lock());
  Value_.Peek(Value, Der);
  if (Trust) *Trust = Trust_;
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
  std::shared_ptr<TValue> V;
  Peek(V);
  if (!V) throw EScError(seCertificateNotReady);
  if (Encoding == cfCER) {
    Stream->WriteBuffer(*V->Der);
    return;
  }
  WritePEM(Stream, "CERTIFICATE", *V->Der);
}

void TScCertificate::ExportToFile(const std::string& FileName, TScCertificateEncoding Encoding) {
  TFileStream F(FileName, fmCreate);
  ExportToStream(&F, Encoding);
}

void* TScCertificate::GetHandle() const {
  TGuard G(const_cast<TScCertificate*>(this)->Lock());
  return Handle_;
}

void TScCertificate::GetRawData(TBytes& Data) const { Value_.GetRawData(Data); }

TScTrustSettings TScCertificate::GetTrustSettings() const {
  // Kept with the DER: settings read from a TRUSTED CERTIFICATE block stay
  // the certificate's while its data are dropped and read again.
  std::shared_ptr<TValue> V;
  std::shared_ptr<const TScTrustSettings> Trust;
  Peek(V, nullptr, &Trust);
  return Trust ? *Trust : TScTrustSettings();
}

bool TScCertificate::IsEqual(const TScStorageItem* Item) const {
  const auto* Other = dynamic_cast<const TScCertificate*>(Item);
  if (!Other) return false;
  // Each certificate's value is taken under its own lock alone.
  auto* Self = const_cast<TScCertificate*>(this);
  auto* That = const_cast<TScCertificate*>(Other);
  std::shared_ptr<TValue> A = Self->Value_.Current(), B = That->Value_.Current();
  return *A->Der == *B->Der && Self->KeyOf(*A)->IsPrivate() == That->KeyOf(*B)->IsPrivate();
}

void TScCertificate::Assign(const TPersistent* Source) {
  const auto* From = dynamic_cast<const TScCertificate*>(Source);
  if (!From) {
    TScStorageItem::Assign(Source);
    return;
  }
  if (From == this) return;
  AssignData(From);
  SaveToStorage();
}

void TScCertificate::AssignData(const TScStorageItem* Source) {
  CheckAssignSource(Source);
  const auto* From = static_cast<const TScCertificate*>(Source);
  std::shared_ptr<TValue> V;
  std::shared_ptr<const TBytes> Der;
  std::shared_ptr<const TScTrustSettings> Trust;
  From->Peek(V, &Der, &Trust);
  // A value of its own, parsed from the same DER (that of a source whose
  // data were dropped too): the key built from a value is linked to one
  // certificate, the one it checks completions against, and nothing a
  // reader of one certificate changes is seen through the other.
  Import(nullptr, TScFreeHandleEvent(), Der ? *Der : TBytes(), Trust ? *Trust : TScTrustSettings());
}

bool TScCertificate::WriteOwnForm(TStream* Stream) {
  std::shared_ptr<TValue> V;
  std::shared_ptr<const TScTrustSettings> Trust;
  Peek(V, nullptr, &Trust);
  if (!V) throw EScError(seCertificateNotReady);
  if (!Trust || Trust->Der.empty()) {
    WritePEM(Stream, "CERTIFICATE", *V->Der);
    return true;
  }
  TBytes Block = *V->Der;
  Block.insert(Block.end(), Trust->Der.begin(), Trust->Der.end());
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
  TGuard G(Lock());
  if (Handle_ && OnFreeHandle_) OnFreeHandle_(Handle_);
  Handle_ = Handle;
  OnFreeHandle_ = std::move(OnFreeHandle);
}

void TScCertificate::FreeData() {
  // Each under the item's lock; the value is freed after it (its key takes
  // its own lock as it goes).
  SetHandle(nullptr, TScFreeHandleEvent());
  Value_.Drop([this](TValue* V) {
    if (!V) return;
    // Readers may hold the value on: its key is no longer this certificate's.
    TGuard GV(V->Lock);
    V->Dropped = true;
    if (V->Key) V->Key->RemoveLinkedObject(this);
  });
}

std::shared_ptr<const TScDistinguishedName> TScCertificate::GetIssuerName() {
  std::shared_ptr<TValue> V = Value_.Current();
  return std::shared_ptr<const TScDistinguishedName>(V, &V->IssuerName());
}

std::shared_ptr<const TScDistinguishedName> TScCertificate::GetSubjectName() {
  std::shared_ptr<TValue> V = Value_.Current();
  return std::shared_ptr<const TScDistinguishedName>(V, &V->SubjectName());
}

TBytes TScCertificate::GetSubjectComparisonKey() { return Value_.Current()->SubjectComparisonKey(); }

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

TDateTime TScCertificate::GetNotBefore() { return Value_.Current()->Element("NotBefore")->GetAsDateTime(); }

TDateTime TScCertificate::GetNotAfter() { return Value_.Current()->Element("NotAfter")->GetAsDateTime(); }

std::string TScCertificate::GetSerialNumber() { return Value_.Current()->Element("SerialNumber")->GetAsString(); }

int32_t TScCertificate::GetVersion() {
  std::shared_ptr<TValue> V = Value_.Current();
  TScLexemInfo* Version = Present(V->Element("Version"));
  return Version ? int32_t(Version->GetAsInteger()) + 1 : 1;
}

std::shared_ptr<const TScSignatureAlgorithmIdentifier> TScCertificate::GetSignatureAlgorithm() {
  std::shared_ptr<TValue> V = Value_.Current();
  return std::shared_ptr<const TScSignatureAlgorithmIdentifier>(V, &V->SignatureAlgorithm());
}

TBytes TScCertificate::GetSignature() { return Value_.Current()->Element("SignatureValue")->GetAsBytes(); }

std::shared_ptr<const TScExtensions> TScCertificate::GetExtensions() {
  std::shared_ptr<TValue> V = Value_.Current();
  return std::shared_ptr<const TScExtensions>(V, &V->Extensions());
}

std::string TScCertificate::GetSubjectKeyIdentifier() {
  std::shared_ptr<const TScExtensions> L = GetExtensions();
  for (int32_t I = 0; I < L->Count(); ++I)
    if (auto* E = dynamic_cast<const TScCertSubjectKeyIdExtension*>(L->GetExtension(I)))
      return E->GetKeyIdentifier();
  return std::string();
}

std::shared_ptr<TScKey> TScCertificate::GetKey() { return KeyOf(*Value_.Current()); }

namespace {

// Key, and its copy kept to check later changes against.
void MakeReference(TScKey& Key, std::shared_ptr<TScKey>& Reference) {
  auto R = std::make_shared<TScKey>();
  R->Assign(&Key);
  Reference = std::move(R);
}

}  // namespace

std::shared_ptr<TScKey> TScCertificate::SettledKey(TValue& V, std::shared_ptr<TScKey>* Built,
                                                  std::shared_ptr<TScKey>* Reference) {
  // Keys let go of are freed after every lock (a key takes its own lock as
  // it goes).
  std::vector<std::shared_ptr<TScKey>> Released;
  for (;;) {
    std::shared_ptr<TScKey> Key;
    {
      TGuard G(V.Lock);
      if (!V.Key) {
        if (!Built) return nullptr;
        // A value the certificate let go of has a key of its own, checked
        // against nothing.
        if (!V.Dropped) (*Built)->AddLinkedObject(this);
        V.Key = *Built;
        Released.push_back(std::exchange(V.ReferenceKey, std::move(*Reference)));
        return V.Key;
      }
      if (V.Key->Ready()) return V.Key;
      Key = V.Key;
    }
    // Not ready: being changed (an import runs under its lock) or dropped
    // by a failed import. Whoever holds its lock is waited for, so that the
    // answer is the key as that change leaves it. The key's lock is taken
    // before the value's, the order in which a change's check takes them.
    std::lock_guard<TCriticalSection> GK(Key->Lock());
    TGuard G(V.Lock);
    if (V.Key != Key) continue;  // replaced meanwhile: asked again
    if (Key->Ready()) return Key;
    // Dropped: built again in place, so that a caller that was handed the
    // key before still holds the certificate's key, whose completion is
    // checked and takes effect.
    if (!Built) return nullptr;
    Key->AssignData(Built->get());
    Released.push_back(std::exchange(V.ReferenceKey, std::move(*Reference)));
    return Key;
  }
}

std::shared_ptr<TScKey> TScCertificate::KeyOf(TValue& V) {
  if (std::shared_ptr<TScKey> Key = SettledKey(V, nullptr, nullptr)) return Key;
  // Built under no lock of the value (the parsed tree never changes): the
  // value's lock never waits for a key's.
  TScLexemInfo* Info = V.Element("SubjectPublicKeyInfo");
  TScLexemInfo* AlgId = Info->GetLexemByName("Algorithm");
  const std::string OId = AlgId->GetLexemByName("Algorithm")->GetAsOID();
  const TBytes Bits = Info->GetLexemByName("SubjectPublicKey")->GetAsBytes();
  auto K = std::make_shared<TScKey>();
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
  std::shared_ptr<TScKey> Reference;
  MakeReference(*K, Reference);
  // Built by another thread meanwhile, or the dropped key rebuilt from K.
  return SettledKey(V, &K, &Reference);
}

TBytes TScCertificate::GetSubjectPublicKeyInfo() {
  return Value_.Current()->Element("SubjectPublicKeyInfo")->GetEncodedData();
}

bool TScCertificate::HasPssKey() {
  return Value_.Current()
             ->Element("SubjectPublicKeyInfo")
             ->GetLexemByName("Algorithm")
             ->GetLexemByName("Algorithm")
             ->GetAsOID() == kRSAPSSOId;
}

bool TScCertificate::SignatureAlgorithmsAgree() {
  std::shared_ptr<TValue> V = Value_.Current();
  return V->Element("TBSCertificate")->GetLexemByName("Signature")->GetEncodedData() ==
         V->Element("SignatureAlgorithm")->GetEncodedData();
}

void TScCertificate::InheritKeyParameters(TScCertificate* Issuer) {
  std::shared_ptr<TValue> V = Value_.Current();
  if (!Issuer) throw EScError(seInvalidInputArgs);
  {
    TGuard G(V->Lock);
    if (V->Key && V->Key->Ready()) return;
  }
  TScLexemInfo* Info = V->Element("SubjectPublicKeyInfo");
  TScLexemInfo* AlgId = Info->GetLexemByName("Algorithm");
  if (AlgId->GetLexemByName("Algorithm")->GetAsOID() != "1.2.840.10040.4.1") return;
  if (TScLexemInfo* P = Present(AlgId->GetLexemByName("Parameters")); P && P->GetDataType() != dtNull) return;
  // The issuer's key is read under no lock of this certificate.
  std::shared_ptr<TScKey> Parent = Issuer->GetKey();
  if (Parent->Algorithm() != aaDSA) return;
  TScASN1Compiler C;
  {
    std::lock_guard<TCriticalSection> GP(Parent->Lock());
    const TScDSAData& D = Parent->DSAData();
    C.Parse(asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC);
    C.GetLexemByName("P")->SetAsBigInteger(D.P.ToBytes());
    C.GetLexemByName("Q")->SetAsBigInteger(D.Q.ToBytes());
    C.GetLexemByName("G")->SetAsBigInteger(D.G.ToBytes());
  }
  TBytes Parameters;
  C.Build(Parameters);
  auto K = std::make_shared<TScKey>();
  K->ImportDSACertificateKey(Info->GetLexemByName("SubjectPublicKey")->GetAsBytes(), Parameters);
  std::shared_ptr<TScKey> Reference;
  MakeReference(*K, Reference);
  // Kept when built by another thread meanwhile; a dropped key takes K's
  // data in place.
  (void)SettledKey(*V, &K, &Reference);
}

bool TScCertificate::HasExplicitCurveParameters() {
  std::shared_ptr<TValue> V = Value_.Current();
  TScLexemInfo* AlgId = V->Element("SubjectPublicKeyInfo")->GetLexemByName("Algorithm");
  if (AlgId->GetLexemByName("Algorithm")->GetAsOID() != "1.2.840.10045.2.1") return false;
  TScLexemInfo* P = Present(AlgId->GetLexemByName("Parameters"));
  if (!P) return false;
  const TBytes Encoded = P->GetEncodedData();
  return !Encoded.empty() && Encoded[0] == 0x30;  // a SEQUENCE, not a curve's OID
}

namespace {

// Whether Key verifies Signature over Signed under Algorithm.
bool VerifyWithKey(TScKey& Key, const TScSignatureAlgorithmIdentifier& Algorithm, const TBytes& Signed,
                   const TBytes& Signature) {
  TScHashAlgorithm HashAlgorithm;
  TScPaddingMode Padding;
  TScCertificate::GetSignatureParameters(Algorithm, HashAlgorithm, Padding);
  // The PSS parameters are the signature's and serve this check alone: the
  // issuer's key, which checks running at once may share (a trusted root),
  // keeps its own for whatever it verifies or signs next.
  return Key.Verify(Signed, Signature, HashAlgorithm, Padding, Algorithm.GetPSSParams());
}

}  // namespace

bool TScCertificate::GetSelfSigned() {
  std::shared_ptr<TValue> V = Value_.Current();
  if (V->SelfSigned < 0) {
    // Worked out on one value, with that value's own key, under no lock: a
    // thread that gets there as well works out the same answer.
    bool Signed;
    try {
      Signed = V->IssuerName().IsEqual(&V->SubjectName()) &&
               VerifyWithKey(*KeyOf(*V), V->SignatureAlgorithm(), V->Element("TBSCertificate")->GetEncodedData(),
                             V->Element("SignatureValue")->GetAsBytes());
    } catch (const Exception&) {
      Signed = false;
    }
    V->SelfSigned = Signed ? 1 : 0;
  }
  return V->SelfSigned == 1;
}

TBytes TScCertificate::GetFingerprint(TScHashAlgorithm HashAlgorithm) {
  std::shared_ptr<TValue> V = Value_.Current();
  if (HashAlgorithm == haNone) throw EScError(seInvalidHashAlgorithm);
  return CipherFactory::CreateHash(HashAlgorithm)->ComputeHash(*V->Der);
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
  return VerifyWithKey(*Issuer->GetKey(), Algorithm, Signed, Signature);
}

bool TScCertificate::VerifySignature(TScCertificate* Issuer) {
  if (!Issuer) throw EScError(seInvalidInputArgs);
  std::shared_ptr<TValue> V = Value_.Current();
  // The signed part exactly as it stands in the imported encoding.
  return VerifySignedData(Issuer, V->SignatureAlgorithm(), V->Element("TBSCertificate")->GetEncodedData(),
                          V->Element("SignatureValue")->GetAsBytes());
}

void TScCertificate::CheckKeyChanged(const TScKey* Key) {
  std::shared_ptr<TValue> V;
  Peek(V);
  if (!V) return;
  TGuard GC(V->CheckLock);
  std::shared_ptr<TScKey> Own, Reference;
  {
    TGuard G(V->Lock);
    // A key of a value since replaced belongs to no certificate any more.
    if (V->Dropped || V->Key.get() != Key || !V->ReferenceKey) return;
    Own = V->Key;
    Reference = V->ReferenceKey;
  }
  // The keys are compared, and the key restored, under no lock of the
  // certificate or its value's parts. The key's own lock is held by the
  // change being checked, so the restore takes effect before any reader
  // sees the change; it is not saved, since the change was not either.
  try {
    if (!Own->IsPrivate() || !Own->IsEqual(Reference.get())) throw EScError(seCertKeyCannotBeChanged);
    // The restriction of an RSASSA-PSS certificate's key is the
    // certificate's: the key keeps it whatever form its private part came
    // in (a plain RSA key of the same numbers signs PKCS #1 v1.5 too).
    Own->KeepPSSRestrictionOf(*Reference);
    if (!Reference->IsPrivate()) Reference->Assign(Own.get());
  } catch (...) {
    try {
      std::lock_guard<TCriticalSection> GK(Own->Lock());
      Own->AssignData(Reference.get());
    } catch (...) {
    }
    throw;
  }
}

bool TScCertificate::EnterKeyCheck() {
  std::lock_guard<std::mutex> G(KeyCheckLock_);
  if (Destroying_) return false;
  ++KeyChecks_;
  return true;
}

void TScCertificate::LeaveKeyCheck() {
  std::lock_guard<std::mutex> G(KeyCheckLock_);
  if (--KeyChecks_ == 0) KeyChecksDone_.notify_all();
}

std::shared_ptr<const TScCertCRLDistributionPointsExtension> TScCertificate::FindCRLDistributionPoints() {
  std::shared_ptr<const TScExtensions> L = GetExtensions();
  const auto* Points = static_cast<const TScCertCRLDistributionPointsExtension*>(
      L->FindExtensionByClass(TScCertCRLDistributionPointsExtension::StaticClass()));
  if (!Points) return nullptr;
  return std::shared_ptr<const TScCertCRLDistributionPointsExtension>(L, Points);
}

std::unique_ptr<TScCertificate> CopyCertificateWithKey(TScCertificate& Certificate) {
  TBytes Der;
  Certificate.GetRawData(Der);
  auto Copy = std::make_unique<TScCertificate>();
  // With the trust settings it was given with: a copy that stands for a
  // trusted certificate must refuse the uses the original refuses.
  Copy->ImportFromDER(Der, Certificate.GetTrustSettings());
  // The key is asked for once: one another thread puts in meanwhile is
  // not judged private for the other's sake.
  const auto Key = Certificate.GetKey();
  if (Key->IsPrivate()) Copy->GetKey()->Assign(Key.get());
  return Copy;
}

TScCertificate* TScCertificateList::FindCertificateBySubject(const TScDistinguishedName& Name) {
  std::lock_guard<THandoverLock> G(Lock());
  for (int32_t I = 0; I < GetCount(); ++I) {
    TScCertificate* C = GetCertificate(I);
    if (C && C->GetSubjectName()->IsEqual(&Name)) return C;
  }
  return nullptr;
}

}  // namespace ax
