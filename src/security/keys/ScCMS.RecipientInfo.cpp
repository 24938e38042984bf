// Recipient infos of enveloped messages: key transport, key agreement,
// key-encryption key and password kinds, each read and written in its own
// structure.
#include <memory>
#include <string>

#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScCertificateExts.h"
#include "security/keys/ScCMS.h"

namespace ax {

namespace {

// Loads an ASN.1 description before an Encode fills its lexems. A parse failure or a missing root
// throws seWrongDataFormat.
void Instantiate(TScASN1Compiler& C, TScASN1Description D) {
  if (!C.Parse(D) || !C.GetRoot()) throw EScError(seWrongDataFormat);
}

}  // namespace

// Copies only the shared fields. A source that is not a recipient info throws through
// RaiseAssignError, and self-assignment returns at once. Each subclass Assign calls this first.
void TScCMSRecipientInfo::Assign(const TScPersistent* Source) {
  const auto* S = dynamic_cast<const TScCMSRecipientInfo*>(Source);
  if (!S) RaiseAssignError(Source);
  if (S == this) return;
  RecipientInfoType_ = S->RecipientInfoType_;
  KeyEncryptionAlgorithm.Assign(&S->KeyEncryptionAlgorithm);
  EncryptedKey = S->EncryptedKey;
}

// The base has no version of its own. Since every Encode calls GetVersion, a class that keeps this
// one throws when written.
int32_t TScCMSRecipientInfo::GetVersion() const { throw EScError(seInvalidRecipientInfo); }

// Finds the RecipientInfo CHOICE and returns the chosen alternative only when its name matches
// Name, ignoring case. GetChosen returning the CHOICE itself counts as nothing chosen.
TScLexemInfo* TScCMSRecipientInfo::SelectedAlternative(TScLexemInfo* Lexem, const char* Name) {
  if (!Lexem) throw EScError(seInvalidRecipientInfo);
  TScLexemInfo* Choice = Lexem->FindLexem("RecipientInfo");
  TScLexemInfo* Chosen = Choice->GetChosen();
  if (Chosen == Choice || !SameText(Chosen->GetName(), Name)) throw EScError(seInvalidRecipientInfo);
  return Chosen;
}

void TScCMSRecipientInfo::PutAlgorithm(TScLexemInfo* Lexem,
                                       const TScASN1AlgorithmIdentifier& Identifier) {
  Lexem->GetLexemByName("Algorithm")->SetAsOID(Identifier.GetAlgorithm().GetValue());
  // Empty parameters are left out rather than written as an empty element.
  if (!Identifier.GetParameters().empty())
    Lexem->GetLexemByName("Parameters")->SetEncodedData(Identifier.GetParameters());
}

// ---------------------------------------------------------------------------
// Key transport

std::unique_ptr<TScPersistent> TScCMSKeyTransRecipientInfo::Clone() const {
  auto C = std::make_unique<TScCMSKeyTransRecipientInfo>();
  // The copy goes through Assign, so a clone holds exactly the fields Assign copies.
  C->Assign(this);
  return C;
}

void TScCMSKeyTransRecipientInfo::Assign(const TScPersistent* Source) {
  TScCMSRecipientInfo::Assign(Source);
  // The identifier is copied only when the source is also key transport; the base part has already
  // thrown for foreign types.
  if (const auto* S = dynamic_cast<const TScCMSKeyTransRecipientInfo*>(Source))
    if (S != this) RecipientIdentifier.Assign(&S->RecipientIdentifier);
}

int32_t TScCMSKeyTransRecipientInfo::GetVersion() const {
  // Version 0 for issuer and serial, 2 for a subject key identifier. Any other form throws, so
  // Encode fails for it as well.
  switch (RecipientIdentifier.SubjectIdentifierType) {
    case sitIssuerAndSerialNumber: return 0;
    case sitSubjectKeyIdentifier: return 2;
    default: throw EScError(seInvalidIdentifierType);
  }
}

void TScCMSKeyTransRecipientInfo::Init(const TScCMSRecipient* Recipient, const TBytes& Key) {
  if (!Recipient) throw EScError(seInvalidInputArgs);
  RecipientIdentifier.Init(Recipient->IdentifierType, Recipient->Certificate);
  // Key is stored unchanged as EncryptedKey; nothing is encrypted here.
  KeyEncryptionAlgorithm.SetRSAEncryption();
  EncryptedKey = Key;
}

void TScCMSKeyTransRecipientInfo::Decode(TScLexemInfo* Lexem) {
  // Throws unless the decoded CHOICE picked the key-transport alternative.
  TScLexemInfo* R = SelectedAlternative(Lexem, "ktri");
  RecipientIdentifier.Decode(R->GetLexemByName("RecipientIdentifier"));
  TScASNUtils::DecodeAlgorithmIdentifier(KeyEncryptionAlgorithm,
                                         R->GetLexemByName("KeyEncryptionAlgorithm"));
  EncryptedKey = R->GetLexemByName("EncryptedKey")->GetAsBytes();
}

void TScCMSKeyTransRecipientInfo::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  Instantiate(C, asn1_KEY_TRANS_RECIPIENT_INFO_DESC);
  C.GetLexemByName("Version")->SetAsInteger(GetVersion());
  TBytes Rid;
  // The identifier is encoded on its own and inserted as finished encoded data.
  RecipientIdentifier.Encode(Rid);
  C.GetLexemByName("RecipientIdentifier")->SetEncodedData(Rid);
  PutAlgorithm(C.GetLexemByName("KeyEncryptionAlgorithm"), KeyEncryptionAlgorithm);
  C.GetLexemByName("EncryptedKey")->SetAsBytes(EncryptedKey);
  C.Build(Data);
}

// ---------------------------------------------------------------------------
// Key agreement

std::unique_ptr<TScPersistent> TScCMSKeyAgreeRecipientInfo::Clone() const {
  auto C = std::make_unique<TScCMSKeyAgreeRecipientInfo>();
  C->Assign(this);
  return C;
}

void TScCMSKeyAgreeRecipientInfo::Assign(const TScPersistent* Source) {
  TScCMSRecipientInfo::Assign(Source);
  if (const auto* S = dynamic_cast<const TScCMSKeyAgreeRecipientInfo*>(Source)) {
    // Self-assignment stops after the shared fields.
    if (S == this) return;
    RecipientIdentifier.Assign(&S->RecipientIdentifier);
    Originator.Assign(&S->Originator);
    Ukm = S->Ukm;
  }
}

void TScCMSKeyAgreeRecipientInfo::Decode(TScLexemInfo* Lexem) {
  TScLexemInfo* R = SelectedAlternative(Lexem, "kari");
  Originator.Decode(R->GetLexemByName("Originator"));
  TScLexemInfo* U = R->GetLexemByName("Ukm");
  // An absent Ukm becomes empty, which Encode and the key derivation both treat as no keying
  // material.
  Ukm = U->GetIsNull() ? TBytes() : U->GetAsBytes();
  TScASNUtils::DecodeAlgorithmIdentifier(KeyEncryptionAlgorithm,
                                         R->GetLexemByName("KeyEncryptionAlgorithm"));
  TScLexemInfo* Keys = R->GetLexemByName("RecipientEncryptedKeys");
  // This class holds one recipient key, so more are refused. With none, RecipientIdentifier and
  // EncryptedKey keep their previous values.
  if (Keys->GetItemCount() > 1) throw EScError(seWrongDataFormat);
  if (Keys->GetItemCount() == 1) {
    TScLexemInfo* K = Keys->GetItem(0);
    RecipientIdentifier.Decode(K->GetLexemByName("Rid"));
    EncryptedKey = K->GetLexemByName("EncryptedKey")->GetAsBytes();
  }
}

void TScCMSKeyAgreeRecipientInfo::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  Instantiate(C, asn1_KEY_AGREE_RECIPIENT_INFO_DESC);
  C.GetLexemByName("Version")->SetAsInteger(GetVersion());
  TBytes O;
  Originator.Encode(O);
  C.GetLexemByName("Originator")->SetEncodedData(O);
  // An absent keying material stays absent: the key derivation of the
  // recipient tells an empty one from none, so writing one would make the
  // message undecryptable.
  if (!Ukm.empty()) C.GetLexemByName("Ukm")->SetAsBytes(Ukm);
  PutAlgorithm(C.GetLexemByName("KeyEncryptionAlgorithm"), KeyEncryptionAlgorithm);
  TScLexemInfo* Keys = C.GetLexemByName("RecipientEncryptedKeys");
  // Always written with exactly one recipient key.
  Keys->SetItemCount(1);
  TBytes Rid;
  RecipientIdentifier.Encode(Rid);
  Keys->GetItem(0)->GetLexemByName("Rid")->SetEncodedData(Rid);
  Keys->GetItem(0)->GetLexemByName("EncryptedKey")->SetAsBytes(EncryptedKey);
  C.Build(Data);
}

// ---------------------------------------------------------------------------
// Key-encryption key

std::unique_ptr<TScPersistent> TScCMSKEKRecipientInfo::Clone() const {
  auto C = std::make_unique<TScCMSKEKRecipientInfo>();
  C->Assign(this);
  return C;
}

void TScCMSKEKRecipientInfo::Assign(const TScPersistent* Source) {
  TScCMSRecipientInfo::Assign(Source);
  if (const auto* S = dynamic_cast<const TScCMSKEKRecipientInfo*>(Source)) {
    // Copied only when the source is also a KEK recipient.
    KeyIdentifier = S->KeyIdentifier;
    Date = S->Date;
  }
}

void TScCMSKEKRecipientInfo::Decode(TScLexemInfo* Lexem) {
  TScLexemInfo* R = SelectedAlternative(Lexem, "kekri");
  TScLexemInfo* Id = R->GetLexemByName("KEKIdentifier");
  KeyIdentifier = Id->GetLexemByName("KeyIdentifier")->GetAsBytes();
  TScLexemInfo* D = Id->GetLexemByName("Date");
  // An absent date becomes 0, which Encode reads as no date, so a message without one is written
  // back without one.
  Date = D->GetIsNull() ? 0 : D->GetAsDateTime();
  TScASNUtils::DecodeAlgorithmIdentifier(KeyEncryptionAlgorithm,
                                         R->GetLexemByName("KeyEncryptionAlgorithm"));
  EncryptedKey = R->GetLexemByName("EncryptedKey")->GetAsBytes();
}

void TScCMSKEKRecipientInfo::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  Instantiate(C, asn1_KEK_RECIPIENT_INFO_DESC);
  C.GetLexemByName("Version")->SetAsInteger(GetVersion());
  TScLexemInfo* Id = C.GetLexemByName("KEKIdentifier");
  Id->GetLexemByName("KeyIdentifier")->SetAsBytes(KeyIdentifier);
  // Zero stands for no date.
  if (Date != 0) Id->GetLexemByName("Date")->SetAsDateTime(Date);
  PutAlgorithm(C.GetLexemByName("KeyEncryptionAlgorithm"), KeyEncryptionAlgorithm);
  C.GetLexemByName("EncryptedKey")->SetAsBytes(EncryptedKey);
  C.Build(Data);
}

// ---------------------------------------------------------------------------
// Password

std::unique_ptr<TScPersistent> TScCMSPasswordRecipientInfo::Clone() const {
  auto C = std::make_unique<TScCMSPasswordRecipientInfo>();
  C->Assign(this);
  return C;
}

void TScCMSPasswordRecipientInfo::Assign(const TScPersistent* Source) {
  TScCMSRecipientInfo::Assign(Source);
  if (const auto* S = dynamic_cast<const TScCMSPasswordRecipientInfo*>(Source))
    if (S != this) KeyDerivationAlgorithm.Assign(&S->KeyDerivationAlgorithm);
}

void TScCMSPasswordRecipientInfo::Decode(TScLexemInfo* Lexem) {
  TScLexemInfo* R = SelectedAlternative(Lexem, "pwri");
  TScLexemInfo* K = R->GetLexemByName("KeyDerivationAlgorithm");
  // An absent derivation algorithm is cleared, leaving the empty OID that Encode tests.
  if (K->GetIsNull())
    KeyDerivationAlgorithm.Clear();
  else
    TScASNUtils::DecodeAlgorithmIdentifier(KeyDerivationAlgorithm, K);
  TScASNUtils::DecodeAlgorithmIdentifier(KeyEncryptionAlgorithm,
                                         R->GetLexemByName("KeyEncryptionAlgorithm"));
  EncryptedKey = R->GetLexemByName("EncryptedKey")->GetAsBytes();
}

void TScCMSPasswordRecipientInfo::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  Instantiate(C, asn1_PASSWORD_RECIPIENT_INFO_DESC);
  C.GetLexemByName("Version")->SetAsInteger(GetVersion());
  // A message read without the optional derivation algorithm is written
  // back without it.
  if (!KeyDerivationAlgorithm.GetAlgorithm().GetValue().empty())
    PutAlgorithm(C.GetLexemByName("KeyDerivationAlgorithm"), KeyDerivationAlgorithm);
  PutAlgorithm(C.GetLexemByName("KeyEncryptionAlgorithm"), KeyEncryptionAlgorithm);
  C.GetLexemByName("EncryptedKey")->SetAsBytes(EncryptedKey);
  C.Build(Data);
}

}  // namespace ax
