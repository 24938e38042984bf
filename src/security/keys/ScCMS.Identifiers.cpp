// Signer, recipient and originator identifiers, the recipient descriptor and
// the S/MIME capability list.
#include <memory>
#include <string>

#include "core/CRFunctions.Text.h"
#include "crypto/ScConsts.h"
#include "rtl/AsciiCase.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScCertificateExts.h"
#include "security/keys/ScCMS.h"

namespace ax {

namespace {

// Every malformed identifier or attribute list ends in this one error.
[[noreturn]] void WrongFormat() { throw EScError(seWrongDataFormat); }

// Builds an empty tree from a description; a failed parse or a missing root is treated as a format
// error.
void Instantiate(TScASN1Compiler& C, TScASN1Description D) {
  if (!C.Parse(D) || !C.GetRoot()) WrongFormat();
}

bool SameAscii(const std::string& A, const char* B) { return SameText(A, B); }

// Both identifier kinds name a certificate the same two ways: by its issuer
// and serial number, or by its subject key identifier (kept as hex text).
void ReadIssuerAndSerial(TScLexemInfo* Chosen, TScDistinguishedName& Issuer,
                         std::string& SerialNumber) {
  TScASNUtils::DecodeDistinguishedName(Issuer, Chosen->GetLexemByName("Issuer"));
  SerialNumber = Chosen->GetLexemByName("SerialNumber")->GetAsString();
}

void BuildIssuerAndSerial(TScASN1Compiler& C, const TScDistinguishedName& Issuer,
                          const std::string& SerialNumber) {
  Instantiate(C, asn1_ISSUER_AND_SERIAL_NUMBER_DESC);
  TBytes Name;
  Issuer.Encode(Name);
  C.GetLexemByName("Issuer")->SetEncodedData(Name);
  C.GetLexemByName("SerialNumber")->SetAsString(SerialNumber);
}

void BuildSubjectKeyIdentifier(TScASN1Compiler& C, const std::string& KeyIdentifierHex) {
  Instantiate(C, asn1_SUBJECT_KEY_IDENTIFIER_DESC);
  C.GetRoot()->SetAsBytes(HexToBytes(KeyIdentifierHex));
}

}  // namespace

// ---------------------------------------------------------------------------
// TScCMSSubjectIdentifier

void TScCMSSubjectIdentifier::CheckReadOnly() const {
  // Guards every mutator; decoding does not call it.
  if (ReadOnly_) throw EScError(seChangingReadOnlyObject);
}

void TScCMSSubjectIdentifier::Init(TScCMSSubjectIdentifierType IdentifierType,
                                   TScCertificate* Certificate) {
  CheckReadOnly();
  if (!Certificate) throw EScError(seInvalidInputArgs);
  SubjectIdentifierType = IdentifierType;
  Issuer.Assign(Certificate->GetIssuerName().get());
  SerialNumber = Certificate->GetSerialNumber();
  SubjectKeyIdentifier = Certificate->GetSubjectKeyIdentifier();
  // All three certificate fields are filled whatever the type. Only the key-identifier forms
  // require the certificate to have a subject key identifier.
  if (IdentifierType != sitIssuerAndSerialNumber && SubjectKeyIdentifier.empty())
    throw EScError(seNullSubjectKeyIdentifier);
}

// Defaults to issuer and serial and skips the subject key identifier check, so it works for
// certificates without one.
void TScCMSSubjectIdentifier::Init(TScCertificate* Certificate) {
  CheckReadOnly();
  if (!Certificate) throw EScError(seInvalidInputArgs);
  SubjectIdentifierType = sitIssuerAndSerialNumber;
  Issuer.Assign(Certificate->GetIssuerName().get());
  SerialNumber = Certificate->GetSerialNumber();
  SubjectKeyIdentifier = Certificate->GetSubjectKeyIdentifier();
}

void TScCMSSubjectIdentifier::Assign(const TScCMSSubjectIdentifier* Source) {
  CheckReadOnly();
  if (!Source) throw EScError(seInvalidInputArgs);
  // Self-assignment returns early, before Issuer.Assign would copy onto itself.
  if (Source == this) return;
  SubjectIdentifierType = Source->SubjectIdentifierType;
  Issuer.Assign(&Source->Issuer);
  SerialNumber = Source->SerialNumber;
  SubjectKeyIdentifier = Source->SubjectKeyIdentifier;
  Date = Source->Date;
}

bool TScCMSSubjectIdentifier::CheckCertificateMatching(TScCertificate* Certificate) const {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  switch (SubjectIdentifierType) {
    case sitIssuerAndSerialNumber:
      // Issuer names must be equal and the serial strings identical. The hex key-identifier forms
      // compare without regard to letter case.
      return Issuer.IsEqual(Certificate->GetIssuerName().get()) &&
             SerialNumber == Certificate->GetSerialNumber();
    case sitSubjectKeyIdentifier:
    case sitKeyIdentifier:
      return SameText(SubjectKeyIdentifier, Certificate->GetSubjectKeyIdentifier());
  }
  // Reached only for a type value outside the enumeration.
  throw Exception(Format("Internal error in %s.\r\nInvalid %s: %s",
                         {"TScCMSSubjectIdentifier.CheckCertificateMatching",
                          "FSubjectIdentifierType", IntToStr(int32_t(SubjectIdentifierType))}));
}

void TScCMSSubjectIdentifier::Decode(TScLexemInfo* Lexem) {
  // Fields are cleared before the null check, so a failed decode leaves them empty.
  SerialNumber.clear();
  SubjectKeyIdentifier.clear();
  Date = 0;
  Issuer.Clear();
  if (!Lexem) WrongFormat();
  TScLexemInfo* Chosen = Lexem->GetChosen();
  const std::string& Name = Chosen->GetName();
  if (SameAscii(Name, "IssuerAndSerialNumber")) {
    SubjectIdentifierType = sitIssuerAndSerialNumber;
    ReadIssuerAndSerial(Chosen, Issuer, SerialNumber);
  } else if (SameAscii(Name, "SubjectKeyIdentifier")) {
    SubjectIdentifierType = sitSubjectKeyIdentifier;
    // Stored as hex text, the form CheckCertificateMatching compares and Encode turns back into
    // bytes.
    SubjectKeyIdentifier = BytesToHex(Chosen->GetAsBytes());
  } else if (SameAscii(Name, "KeyId")) {
    SubjectIdentifierType = sitKeyIdentifier;
    SubjectKeyIdentifier = BytesToHex(Chosen->GetLexemByName("SubjectKeyIdentifier")->GetAsBytes());
    TScLexemInfo* D = Chosen->GetLexemByName("Date");
    // A missing date is stored as 0, which Encode reads as "omit the date".
    Date = D->GetIsNull() ? 0 : D->GetAsDateTime();
  } else {
    WrongFormat();
  }
}

void TScCMSSubjectIdentifier::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  switch (SubjectIdentifierType) {
    case sitIssuerAndSerialNumber:
      BuildIssuerAndSerial(C, Issuer, SerialNumber);
      break;
    case sitSubjectKeyIdentifier:
      BuildSubjectKeyIdentifier(C, SubjectKeyIdentifier);
      break;
    case sitKeyIdentifier:
      Instantiate(C, asn1_RECIPIENT_KEY_IDENTIFIER_DESC);
      C.GetLexemByName("SubjectKeyIdentifier")->SetAsBytes(HexToBytes(SubjectKeyIdentifier));
      if (Date != 0) C.GetLexemByName("Date")->SetAsDateTime(Date);
      break;
  }
  C.Build(Data);
}

// ---------------------------------------------------------------------------
// TScCMSOriginatorIdentifierOrKey

void TScCMSOriginatorIdentifierOrKey::Init(TScCMSOriginatorIdentifierOrKeyType IdentifierType,
                                           TScCertificate* Certificate) {
  // Only the two certificate-based forms can be set up here; the public-key form comes only from
  // Decode.
  if (!Certificate || IdentifierType == oitPublicKeyInfo) throw EScError(seInvalidInputArgs);
  OriginatorIdentifierOrKeyType = IdentifierType;
  Issuer.Assign(Certificate->GetIssuerName().get());
  SerialNumber = Certificate->GetSerialNumber();
  SubjectKeyIdentifier = Certificate->GetSubjectKeyIdentifier();
}

void TScCMSOriginatorIdentifierOrKey::Assign(const TScCMSOriginatorIdentifierOrKey* Source) {
  if (!Source) throw EScError(seInvalidInputArgs);
  if (Source == this) return;
  OriginatorIdentifierOrKeyType = Source->OriginatorIdentifierOrKeyType;
  Issuer.Assign(&Source->Issuer);
  SerialNumber = Source->SerialNumber;
  SubjectKeyIdentifier = Source->SubjectKeyIdentifier;
  Algorithm.Assign(&Source->Algorithm);
  PublicKey = Source->PublicKey;
}

void TScCMSOriginatorIdentifierOrKey::Decode(TScLexemInfo* Lexem) {
  SerialNumber.clear();
  SubjectKeyIdentifier.clear();
  Algorithm.Clear();
  PublicKey.clear();
  Issuer.Clear();
  if (!Lexem) WrongFormat();
  TScLexemInfo* Chosen = Lexem->GetChosen();
  const std::string& Name = Chosen->GetName();
  if (SameAscii(Name, "IssuerAndSerialNumber")) {
    OriginatorIdentifierOrKeyType = oitIssuerAndSerialNumber;
    ReadIssuerAndSerial(Chosen, Issuer, SerialNumber);
  } else if (SameAscii(Name, "SubjectKeyIdentifier")) {
    OriginatorIdentifierOrKeyType = oitSubjectKeyIdentifier;
    SubjectKeyIdentifier = BytesToHex(Chosen->GetAsBytes());
  } else if (SameAscii(Name, "PublicKey")) {
    OriginatorIdentifierOrKeyType = oitPublicKeyInfo;
    TScASNUtils::DecodeAlgorithmIdentifier(Algorithm, Chosen->GetLexemByName("Algorithm"));
    // The public key is kept as the raw bytes of the field, next to its algorithm identifier.
    TBytes Bits = Chosen->GetLexemByName("PublicKey")->GetAsBytes();
    PublicKey = Bits;
  } else {
    WrongFormat();
  }
}

void TScCMSOriginatorIdentifierOrKey::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  switch (OriginatorIdentifierOrKeyType) {
    case oitIssuerAndSerialNumber:
      BuildIssuerAndSerial(C, Issuer, SerialNumber);
      break;
    case oitSubjectKeyIdentifier:
      BuildSubjectKeyIdentifier(C, SubjectKeyIdentifier);
      break;
    case oitPublicKeyInfo: {
      Instantiate(C, asn1_PUBLIC_KEY_DESC);
      TScLexemInfo* A = C.GetLexemByName("Algorithm");
      A->GetLexemByName("Algorithm")->SetAsOID(Algorithm.GetAlgorithm().GetValue());
      // Parameters are written only when present, so an identifier without them encodes without
      // the field.
      if (!Algorithm.GetParameters().empty())
        A->GetLexemByName("Parameters")->SetEncodedData(Algorithm.GetParameters());
      C.GetLexemByName("PublicKey")->SetAsBytes(PublicKey);
      break;
    }
  }
  C.Build(Data);
}

// ---------------------------------------------------------------------------
// TScCMSRecipient

void TScCMSRecipient::Init(TScCMSSubjectIdentifierType AType, TScCertificate* ACertificate) {
  // Keeps the certificate pointer and identifier type that AddRecipientKey reads.
  if (!ACertificate) throw EScError(seInvalidInputArgs);
  Certificate = ACertificate;
  IdentifierType = AType;
}

// ---------------------------------------------------------------------------
// TScCMSSMIMEAttributes

void TScCMSSMIMEAttributes::Decode(const TBytes& Data) {
  // Empty input is rejected before the list is cleared, so existing attributes survive that error.
  if (Data.empty()) throw EScError(seInvalidInputArgs);
  Clear();
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_SMIME_ATTRIBUTE_DESC, Data)) WrongFormat();
  TScLexemInfo* Items = C.GetLexemByName("Attrs");
  for (int32_t I = 0; I < Items->GetItemCount(); ++I) {
    TScLexemInfo* Item = Items->GetItem(I);
    const std::string OId = Item->GetLexemByName("AttrType")->GetAsOID();
    TScLexemInfo* V = Item->GetLexemByName("AttrValue");
    // An attribute without a value is stored as an empty dtAny entry.
    if (V->GetIsNull())
      Add(std::make_unique<TScASN1Attribute>(OId, TBytes(), dtAny));
    else
      Add(std::make_unique<TScASN1Attribute>(OId, V->GetAsBytes(), V->GetDataType()));
  }
}

void TScCMSSMIMEAttributes::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  Instantiate(C, asn1_SMIME_ATTRIBUTE_DESC);
  TScLexemInfo* Items = C.GetLexemByName("Attrs");
  Items->SetItemCount(Count());
  for (int32_t I = 0; I < Count(); ++I) {
    const TScASN1Attribute* A = GetAttribute(I);
    TScLexemInfo* Item = Items->GetItem(I);
    Item->GetLexemByName("AttrType")->SetAsOID(A->GetOId().GetValue());
    // Such an entry writes only its type, mirroring how Decode reads an attribute with no value.
    if (A->GetDataType() == dtAny && A->GetValue().empty()) continue;
    TScLexemInfo* V = Item->GetLexemByName("AttrValue");
    V->SetDataType(A->GetDataType());
    V->SetAsBytes(A->GetValue());
  }
  C.Build(Data);
}

}  // namespace ax
