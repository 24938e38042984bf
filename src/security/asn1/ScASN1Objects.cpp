/*
 * Converts between element trees of the ASN.1 compiler and object forms: OIDs with friendly names,
 * algorithm identifiers, RSASSA-PSS and RSAES-OAEP parameters, and attributes. Decoding parses
 * data against a catalogue template and reads values by element name. Encoding parses the template
 * empty, fills elements through setters and Builds DER, so fields left null are omitted. PSS and
 * OAEP share the hash and mask-generation fields, where SHA-1 and MGF1 are defaults that are
 * neither written nor needed on input. Objects refuse changes while ReadOnly_ is set.
 */
#include "security/asn1/ScASN1Objects.h"

#include <algorithm>
#include <cstdint>

#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScOidNames.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

// The OID of the MGF1 mask generation function, the only one accepted.
constexpr const char* kMGF1 = "1.2.840.113549.1.1.8";

// The digest named by an algorithm identifier element; haSHA1 when absent.
TScHashAlgorithm DigestOf(TScLexemInfo* AlgId) {
  // Both an absent identifier and an empty OID count as the SHA-1 default.
  if (AlgId->GetIsNull()) return haSHA1;
  const std::string OId = AlgId->GetLexemByName("Algorithm")->GetAsOID();
  return OId.empty() ? haSHA1 : CipherFactory::OidToHashAlgorithm(OId);
}

void ReadMaskAndHash(TScASN1Compiler& C, TScHashAlgorithm& Hash, std::string& MaskGen,
                     TScHashAlgorithm& MaskHash) {
  Hash = DigestOf(C.GetLexemByName("HashAlgorithm"));
  TScLexemInfo* Mask = C.GetLexemByName("MaskGenAlgorithm");
  MaskHash = haSHA1;
  MaskGen = kMGF1;
  if (!Mask->GetIsNull()) {
    // Any mask generator other than MGF1 raises seUnknownMGFId. An absent one keeps MGF1 with
    // SHA-1.
    if (Mask->GetLexemByName("Algorithm")->GetAsOID() != kMGF1) throw EScError(seUnknownMGFId);
    MaskHash = DigestOf(Mask->GetLexemByName("Parameters"));
  }
}

// A 32-bit field read from an INTEGER a peer wrote, which may be of any
// width. A value outside the 32-bit range becomes the nearest 32-bit one:
// as a salt length it is longer (or shorter) than any message, as a trailer
// field it names none known, so whatever it describes fails its check, where
// cutting it to 32 bits could name a length that passes.
int32_t Int32Saturated(const TScLexemInfo& Lexem) {
  int64_t Value;
  // Up to 8 octets are read as a signed 64-bit value.
  if (Lexem.GetSize() <= 8) {
    Value = Lexem.GetAsInteger();
  } else {
    // Wider than 64 bits: only its sign counts. Leading zero octets, which
    // mark a positive value, are left out of the magnitude read here.
    const TBytes Magnitude = Lexem.GetAsBigInteger();
    // ReadAsBigInteger strips leading 00 octets. The magnitude keeps the full size only when the
    // first octet is nonzero, and then its top bit gives the sign. For example, the 9 octets 00 80
    // ... strip to 8, so the value is positive and gives INT64_MAX; 9 octets starting FF keep
    // their size, so the value is negative and gives INT64_MIN.
    const bool Negative = int64_t(Magnitude.size()) == Lexem.GetSize() && !Magnitude.empty() &&
                          (Magnitude[0] & 0x80) != 0;
    Value = Negative ? INT64_MIN : INT64_MAX;
  }
  // For example, 5000000000 becomes 2147483647 and -5000000000 becomes -2147483648.
  return int32_t(std::clamp<int64_t>(Value, INT32_MIN, INT32_MAX));
}

void WriteMaskAndHash(TScASN1Compiler& C, TScHashAlgorithm Hash, const std::string& MaskGen,
                      TScHashAlgorithm MaskHash) {
  // SHA-1 is the default and is left null, so Build omits it. The mask generator is written only
  // when its hash differs from SHA-1.
  if (Hash != haSHA1)
    C.GetLexemByName("HashAlgorithm")
        ->GetLexemByName("Algorithm")
        ->SetAsOID(CipherFactory::HashAlgorithmToOid(Hash));
  if (MaskHash != haSHA1) {
    TScLexemInfo* Mask = C.GetLexemByName("MaskGenAlgorithm");
    Mask->GetLexemByName("Algorithm")->SetAsOID(MaskGen);
    Mask->GetLexemByName("Parameters")
        ->GetLexemByName("Algorithm")
        ->SetAsOID(CipherFactory::HashAlgorithmToOid(MaskHash));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TScOId

std::unique_ptr<TScPersistent> TScOId::Clone() const {
  auto C = std::make_unique<TScOId>();
  C->Assign(this);
  return C;
}

void TScOId::CheckWritable() const {
  if (ReadOnly_) throw EScError(seChangingReadOnlyObject);
}

void TScOId::Assign(const TScPersistent* Source) {
  // Self-assignment is skipped before any check. A source of another class raises through
  // RaiseAssignError.
  if (Source == this) return;
  const auto* O = dynamic_cast<const TScOId*>(Source);
  if (!O) RaiseAssignError(Source);
  CheckWritable();
  if (OnChanging) OnChanging(this);
  Value_ = O->Value_;
  FriendlyName_ = O->FriendlyName_;
  if (OnChanged) OnChanged(this);
}

void TScOId::SetValue(const std::string& Value) {
  CheckWritable();
  if (Value == Value_) return;
  if (OnChanging) OnChanging(this);
  Value_ = Value;
  // The friendly name is refreshed from the new OID.
  OidToName(FriendlyName_, Value);
  if (OnChanged) OnChanged(this);
}

void TScOId::SetName(const std::string& Name) {
  CheckWritable();
  if (Name == FriendlyName_) return;
  if (OnChanging) OnChanging(this);
  FriendlyName_ = Name;
  std::string OId;
  // When the name maps to no OID, only the name changes and Value_ is kept.
  NameToOid(OId, Name);
  if (!OId.empty()) Value_ = OId;
  if (OnChanged) OnChanged(this);
}

// ---------------------------------------------------------------------------
// Algorithm identifiers

std::unique_ptr<TScPersistent> TScASN1AlgorithmIdentifier::Clone() const {
  auto C = std::make_unique<TScASN1AlgorithmIdentifier>();
  C->Assign(this);
  return C;
}

void TScASN1AlgorithmIdentifier::CheckWritable() const {
  if (ReadOnly_) throw EScError(seChangingReadOnlyObject);
}

void TScASN1AlgorithmIdentifier::Assign(const TScPersistent* Source) {
  const auto* A = dynamic_cast<const TScASN1AlgorithmIdentifier*>(Source);
  if (!A) RaiseAssignError(Source);
  // Unlike TScOId, the read-only check comes before the self test, so self-assignment of a
  // read-only identifier raises.
  CheckWritable();
  if (A == this) return;
  Algorithm_.Assign(&A->Algorithm_);
  Parameters_ = A->Parameters_;
  Changed();
}

void TScASN1AlgorithmIdentifier::Clear() {
  CheckWritable();
  Algorithm_.SetValue("");
  Parameters_.clear();
  Changed();
}

void TScASN1AlgorithmIdentifier::SetRSAEncryption() {
  CheckWritable();
  Algorithm_.SetValue("1.2.840.113549.1.1.1");
  // The parameters are a whole encoding; 05 00 is a DER NULL.
  Parameters_ = {0x05, 0x00};
  Changed();
}

void TScASN1AlgorithmIdentifier::SetParameters(const TBytes& Data) {
  CheckWritable();
  Parameters_ = Data;
  Changed();
}

void TScASN1AlgorithmIdentifier::SetAlgorithm(const TScOId& OId) {
  CheckWritable();
  Algorithm_.Assign(&OId);
  Changed();
}

void TScASN1AlgorithmIdentifier::Decode(TScLexemInfo* Lexem) {
  // Read-only is lifted so that decoding can fill a read-only object. The flag is restored on both
  // success and exception, and Changed runs only after success.
  const bool WasReadOnly = ReadOnly_;
  SetReadOnly(false);
  try {
    Algorithm_.SetValue(Lexem->GetLexemByName("Algorithm")->GetAsOID());
    TScLexemInfo* Params = Lexem->GetLexemByName("Parameters");
    // Stores the parameters' whole encoding, header included, or nothing when they are absent.
    Parameters_ = Params->GetIsNull() ? TBytes() : Params->GetEncodedData();
  } catch (...) {
    SetReadOnly(WasReadOnly);
    throw;
  }
  SetReadOnly(WasReadOnly);
  Changed();
}

void TScASN1AlgorithmIdentifier::SetReadOnly(bool Value) {
  ReadOnly_ = Value;
  // Algorithm_ carries the flag too, so changes made directly through it are also refused.
  Algorithm_.SetReadOnly(Value);
}

void TScSignatureAlgorithmIdentifier::Changed() {
  struct TRow {
    const char* OId;
    TScHashAlgorithm Hash;
    TScPaddingMode Padding;
  };
  static const TRow kRows[] = {
      {"1.3.101.112", haNone, TScPaddingMode::pmNone},
      {"1.3.101.110", haNone, TScPaddingMode::pmNone},
      {"1.2.840.113549.1.1.5", haSHA1, TScPaddingMode::pmPKCS1},
      {"1.2.840.10040.4.3", haSHA1, TScPaddingMode::pmNone},
      {"1.2.840.10045.4.1", haSHA1, TScPaddingMode::pmNone},
      {"1.2.840.113549.1.1.10", haSHA1, TScPaddingMode::pmPSS},
      {"1.2.840.113549.1.1.11", haSHA2_256, TScPaddingMode::pmPKCS1},
      {"2.16.840.1.101.3.4.3.2", haSHA2_256, TScPaddingMode::pmNone},
      {"1.2.840.10045.4.3.2", haSHA2_256, TScPaddingMode::pmNone},
      {"1.2.840.113549.1.1.14", haSHA2_224, TScPaddingMode::pmPKCS1},
      {"2.16.840.1.101.3.4.3.1", haSHA2_224, TScPaddingMode::pmNone},
      {"1.2.840.10045.4.3.1", haSHA2_224, TScPaddingMode::pmNone},
      {"1.2.840.113549.1.1.13", haSHA2_512, TScPaddingMode::pmPKCS1},
      {"1.2.840.10045.4.3.4", haSHA2_512, TScPaddingMode::pmNone},
      {"1.2.840.113549.1.1.12", haSHA2_384, TScPaddingMode::pmPKCS1},
      {"1.2.840.10045.4.3.3", haSHA2_384, TScPaddingMode::pmNone},
      {"1.2.840.113549.1.1.4", haMD5, TScPaddingMode::pmPKCS1},
      {"1.2.840.113549.1.1.3", haMD4, TScPaddingMode::pmPKCS1},
      {"1.2.840.113549.1.1.2", haMD2, TScPaddingMode::pmPKCS1},
  };
  // Scans the whole table for the current OID. An OID not in the table raises
  // seUnknownHashAlgorithm.
  const TRow* Hit = nullptr;
  for (const TRow& R : kRows)
    if (Algorithm_.GetValue() == R.OId) Hit = &R;
  if (!Hit) throw EScError(seUnknownHashAlgorithm);
  HashAlgorithm_ = Hit->Hash;
  Padding_ = Hit->Padding;
  // Parameters set after the algorithm arrive in a later Changed; until
  // then the PSS parameters are the defaults.
  if (Padding_ == TScPaddingMode::pmPSS && !Parameters_.empty())
    PSSParams_.Decode(Parameters_);
  else
    PSSParams_.SetDefaults();
}

// ---------------------------------------------------------------------------
// PSS and OAEP parameters

void TScPSSParams::SetDefaults() {
  // These are the values that Encode leaves out and Decode assumes for absent fields.
  HashAlgorithm = haSHA1;
  MaskGenAlgorithm = kMGF1;
  MaskGenHashAlgorithm = haSHA1;
  SaltLength = 20;
  TrailerField = 0;
}

void TScPSSParams::Assign(const TScPSSParams* Source) {
  if (!Source) throw EScError(seInvalidInputArgs);
  HashAlgorithm = Source->HashAlgorithm;
  MaskGenAlgorithm = Source->MaskGenAlgorithm;
  MaskGenHashAlgorithm = Source->MaskGenHashAlgorithm;
  SaltLength = Source->SaltLength;
  TrailerField = Source->TrailerField;
}

void TScPSSParams::Decode(const TBytes& Data) {
  if (Data.empty()) throw EScError(seInvalidInputArgs);
  TScASN1Compiler C;
  // Empty data is refused before parsing. Data that does not fit the template raises
  // seWrongDataFormat.
  if (!C.ParseBytes(asn1_RSASSA_PSS_PARAMS_DESC, Data)) throw EScError(seWrongDataFormat);
  ReadMaskAndHash(C, HashAlgorithm, MaskGenAlgorithm, MaskGenHashAlgorithm);
  TScLexemInfo* Salt = C.GetLexemByName("SaltLength");
  // An absent salt length means 20, and an absent trailer field means 0, matching SetDefaults.
  SaltLength = Salt->GetIsNull() ? 20 : Int32Saturated(*Salt);
  TScLexemInfo* Trailer = C.GetLexemByName("TrailerField");
  TrailerField = Trailer->GetIsNull() ? 0 : Int32Saturated(*Trailer);
}

void TScPSSParams::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  C.Parse(asn1_RSASSA_PSS_PARAMS_DESC);
  WriteMaskAndHash(C, HashAlgorithm, MaskGenAlgorithm, MaskGenHashAlgorithm);
  // Fields equal to their defaults stay null, so Build omits them. When every field is omitted,
  // Build yields nothing, and the fallback below writes the empty SEQUENCE 30 00.
  if (SaltLength != 20) C.GetLexemByName("SaltLength")->SetAsInteger(SaltLength);
  if (TrailerField != 0) C.GetLexemByName("TrailerField")->SetAsInteger(TrailerField);
  C.Build(Data);
  // Parameters that are all defaults are still a SEQUENCE, empty.
  if (Data.empty()) Data = {0x30, 0x00};
}

void TScOAEPParams::Assign(const TScOAEPParams* Source) {
  if (!Source) throw EScError(seInvalidInputArgs);
  // Goes through SetHashAlgorithm so that the cached label hash is dropped when the hash changes.
  SetHashAlgorithm(Source->HashAlgorithm_);
  MaskGenAlgorithm = Source->MaskGenAlgorithm;
  MaskGenHashAlgorithm = Source->MaskGenHashAlgorithm;
}

void TScOAEPParams::Decode(const TBytes& Data) {
  if (Data.empty()) throw EScError(seInvalidInputArgs);
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_RSAES_OAEP_PARAMS_DESC, Data)) throw EScError(seWrongDataFormat);
  TScHashAlgorithm Hash;
  ReadMaskAndHash(C, Hash, MaskGenAlgorithm, MaskGenHashAlgorithm);
  SetHashAlgorithm(Hash);
}

void TScOAEPParams::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  C.Parse(asn1_RSAES_OAEP_PARAMS_DESC);
  WriteMaskAndHash(C, HashAlgorithm_, MaskGenAlgorithm, MaskGenHashAlgorithm);
  C.Build(Data);
  if (Data.empty()) Data = {0x30, 0x00};
}

void TScOAEPParams::SetHashAlgorithm(TScHashAlgorithm Value) {
  // LabelHash_ caches the hash of the empty label and is valid only for the current hash
  // algorithm.
  if (Value != HashAlgorithm_) LabelHash_.clear();
  HashAlgorithm_ = Value;
}

const TBytes& TScOAEPParams::GetLabelHash() {
  // Computed lazily, on first request after a change, as the hash of zero octets.
  if (LabelHash_.empty()) LabelHash_ = CipherFactory::CreateHash(HashAlgorithm_)->ComputeHash(TBytes());
  return LabelHash_;
}

// ---------------------------------------------------------------------------
// Attributes

TScASN1Attribute::TScASN1Attribute(const std::string& OId, const TBytes& Value,
                                   TScASN1DataType DataType)
    : DataType_(DataType), Value_(Value) {
  OId_.SetValue(OId);
}

TScASN1Attribute::TScASN1Attribute(const std::string& OId, const std::string& Text,
                                   TScASN1DataType DataType)
    : DataType_(DataType) {
  OId_.SetValue(OId);
  // A scratch value record lets the writer turn the text into content octets for DataType.
  TScLexemData D;
  D.DataType = DataType;
  TScASN1Writer::WriteAsString(D, Text);
  Value_ = std::move(D.Data);
}

std::unique_ptr<TScPersistent> TScASN1Attribute::Clone() const {
  auto C = std::make_unique<TScASN1Attribute>();
  C->Assign(this);
  return C;
}

void TScASN1Attribute::Assign(const TScPersistent* Source) {
  const auto* A = dynamic_cast<const TScASN1Attribute*>(Source);
  if (!A) RaiseAssignError(Source);
  if (A == this) return;
  OId_.Assign(&A->OId_);
  DataType_ = A->DataType_;
  Value_ = A->Value_;
}

void TScASN1Attribute::GetAsString(std::string& Text) const {
  Text = TScASN1Reader::StringOf(Value_, DataType_);
}

bool TScASN1Attribute::IsEqual(const TScASN1Attribute* Other) const {
  // Only the type and the value octets are compared; the OID is not.
  return Other && Other->DataType_ == DataType_ && Other->Value_ == Value_;
}

void TScASN1Attribute::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  C.Parse(asn1_ATTR_AND_VALUE_DESC);
  C.GetLexemByName("AttrType")->SetAsOID(OId_.GetValue());
  TScLexemInfo* V = C.GetLexemByName("AttrValue");
  // The template's AttrValue must still be dtAny, or SetDataType raises seDataTypeIsSet.
  V->SetDataType(DataType_);
  V->SetAsBytes(Value_);
  C.Build(Data);
}

void TScASN1Attributes::SetAttribute(int32_t Index, std::unique_ptr<TScASN1Attribute> Value) {
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

std::unique_ptr<TScPersistent> TScPKCS7Attribute::Clone() const {
  auto C = std::make_unique<TScPKCS7Attribute>();
  C->Assign(this);
  return C;
}

void TScPKCS7Attribute::Assign(const TScPersistent* Source) {
  const auto* A = dynamic_cast<const TScPKCS7Attribute*>(Source);
  if (!A) RaiseAssignError(Source);
  if (A == this) return;
  Type_.Assign(&A->Type_);
  Values_.Assign(&A->Values_);
}

void TScPKCS7Attribute::AddValue(std::unique_ptr<TScASN1Attribute> Value) {
  if (!Value) throw EScError(seInvalidInputArgs);
  Values_.Add(std::move(Value));
}

void TScPKCS7Attribute::AddValue(const TBytes& Data, TScASN1DataType DataType) {
  Values_.Add(std::make_unique<TScASN1Attribute>(Type_.GetValue(), Data, DataType));
}

void TScPKCS7Attribute::AddValue(const std::string& Text, TScASN1DataType DataType) {
  Values_.Add(std::make_unique<TScASN1Attribute>(Type_.GetValue(), Text, DataType));
}

void TScPKCS7Attribute::SetValue(int32_t Index, std::unique_ptr<TScASN1Attribute> Value) {
  Values_.SetAttribute(Index, std::move(Value));
}

void TScPKCS7Attribute::Decode(TScLexemInfo* Lexem) {
  ClearValues();
  Type_.SetValue(Lexem->GetLexemByName("Type")->GetAsOID());
  TScLexemInfo* Values = Lexem->GetLexemByName("Values");
  for (int32_t I = 0; I < Values->GetItemCount(); ++I) {
    // Each item is read through its Value element, keeping the raw content octets together with
    // the decoded type.
    TScLexemInfo* V = Values->GetItem(I)->GetLexemByName("Value");
    AddValue(V->GetAsBytes(), V->GetDataType());
  }
}

void TScPKCS7Attribute::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  C.Parse(asn1_ATTRIBUTE_DESC);
  C.GetLexemByName("Type")->SetAsOID(Type_.GetValue());
  TScLexemInfo* Values = C.GetLexemByName("Values");
  // SetItemCount must come before GetItem, since it creates the items as clones of the template.
  Values->SetItemCount(Values_.Count());
  for (int32_t I = 0; I < Values_.Count(); ++I) {
    TScLexemInfo* V = Values->GetItem(I)->GetLexemByName("Value");
    V->SetDataType(Values_.GetAttribute(I)->GetDataType());
    V->SetAsBytes(Values_.GetAttribute(I)->GetValue());
  }
  C.Build(Data);
}

void TScPKCS7Attributes::SetAttribute(int32_t Index, std::unique_ptr<TScPKCS7Attribute> Value) {
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

void TScPKCS7Attributes::Decode(TScLexemInfo* Lexem) {
  Clear();
  for (int32_t I = 0; I < Lexem->GetItemCount(); ++I) {
    auto A = std::make_unique<TScPKCS7Attribute>();
    A->Decode(Lexem->GetItem(I));
    Add(std::move(A));
  }
}

void TScPKCS7Attributes::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  // The template is the one this collection's GetASN1Description names. Its first top-level
  // element is the repeated container.
  C.Parse(GetASN1Description());
  TScLexemInfo* Top = C.GetRoot();
  Top->SetItemCount(Count());
  for (int32_t I = 0; I < Count(); ++I) {
    TBytes One;
    GetAttribute(I)->Encode(One);
    // Each item's first child receives the attribute's whole DER as encoded data, so Build writes
    // it verbatim. With Count 0, SetItemCount frees the items.
    static_cast<TScComplexLexemInfo*>(Top->GetItem(I))->GetChild(0)->SetEncodedData(One);
  }
  C.Build(Data);
}

}  // namespace ax
