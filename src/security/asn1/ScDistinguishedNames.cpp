#include "security/asn1/ScDistinguishedNames.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/CRFunctions.Text.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ScASN1.h"

namespace ax {

namespace {

[[noreturn]] void NotFound(const std::string& Name) {
  throw EScError::CreateFmt(ScErrorMessages[seDistinguishedNameNotFound], {Name},
                            seDistinguishedNameNotFound);
}

// The string types whose values compare by their prepared text; values of
// any other type compare type and octets.
bool IsPreparedString(TScASN1DataType T) {
  switch (T) {
    case dtUTF8String:
    case dtPrintableString:
    case dtTeletexString:
    case dtIA5String:
    case dtVisibleString:
    case dtUniversalString:
    case dtBMPString: return true;
    default: return false;
  }
}

// The lower-case form of the letters that have one in Latin, Greek and
// Cyrillic; any other character is its own fold.
char16_t Fold(char16_t C) {
  if (C >= u'A' && C <= u'Z') return char16_t(C + 32);
  if (C < 0xC0) return C;
  if (C <= 0xDE && C != 0xD7) return char16_t(C + 32);
  if (C >= 0x100 && C <= 0x137 && C != 0x130) return char16_t(C | 1);
  if (C >= 0x139 && C <= 0x148) return char16_t(C + (C & 1));
  if (C >= 0x14A && C <= 0x177) return char16_t(C | 1);
  if (C == 0x178) return 0xFF;
  if (C >= 0x179 && C <= 0x17E) return char16_t(C + (C & 1));
  if (C >= 0x391 && C <= 0x3AB && C != 0x3A2) return char16_t(C + 32);
  if (C >= 0x400 && C <= 0x40F) return char16_t(C + 80);
  if (C >= 0x410 && C <= 0x42F) return char16_t(C + 32);
  return C;
}

bool MapsToNothing(char16_t C) {
  return C <= 0x08 || (C >= 0x0E && C <= 0x1F) || (C >= 0x7F && C <= 0x84) || (C >= 0x86 && C <= 0x9F) ||
         C == 0xAD || C == 0x34F || C == 0x1806 || (C >= 0x180B && C <= 0x180D) || C == 0x200B ||
         (C >= 0xFE00 && C <= 0xFE0F) || C == 0xFEFF || C == 0xFFFC;
}

bool IsSpace(char16_t C) {
  return C == u' ' || (C >= 0x09 && C <= 0x0D) || C == 0x85 || C == 0xA0 || C == 0x1680 ||
         (C >= 0x2000 && C <= 0x200A) || C == 0x2028 || C == 0x2029 || C == 0x202F || C == 0x205F ||
         C == 0x3000;
}

// A name value prepared for comparison: the characters that carry no
// meaning dropped, case folded, and spaces made insignificant (none at
// either end, a run of them inside counting as one).
std::u16string Prepared(const TScASN1Attribute& A) {
  const std::u16string Text = TScASN1Reader::WideStringOf(A.GetValue(), A.GetDataType());
  std::u16string R;
  bool PendingSpace = false;
  for (char16_t C : Text) {
    if (MapsToNothing(C)) continue;
    if (IsSpace(C)) {
      PendingSpace = !R.empty();
      continue;
    }
    if (PendingSpace) R += u' ';
    PendingSpace = false;
    R += Fold(C);
  }
  return R;
}

// Two values of one attribute in a name: the same octets of the same type,
// or, for string types (whichever of them each is), the same prepared text.
bool SameNameValue(const TScASN1Attribute& A, const TScASN1Attribute& B) {
  if (A.IsEqual(&B)) return true;
  if (!IsPreparedString(A.GetDataType()) || !IsPreparedString(B.GetDataType())) return false;
  try {
    return Prepared(A) == Prepared(B);
  } catch (const Exception&) {
    return false;  // a value that is no text of its type
  }
}

// Bytes appended to Key with their length before them, so that no two
// sequences of parts join to the same key.
void AppendPart(std::string& Key, const void* Data, size_t Size) {
  const uint64_t Length = Size;
  Key.append(reinterpret_cast<const char*>(&Length), sizeof Length);
  Key.append(static_cast<const char*>(Data), Size);
}

// One attribute as SameNameValue compares it: its type's OID and its
// prepared text, or, for a value of another type or that is no text of its
// type, the type and octets.
std::string AttributeKey(const TScASN1Attribute& A) {
  std::string Key;
  const std::string OId = A.GetOId().GetValue();
  AppendPart(Key, OId.data(), OId.size());
  if (IsPreparedString(A.GetDataType())) {
    try {
      const std::u16string Text = Prepared(A);
      Key += 'S';
      AppendPart(Key, Text.data(), Text.size() * sizeof(char16_t));
      return Key;
    } catch (const Exception&) {
      // compared by its octets, as SameNameValue does
    }
  }
  Key += 'R';
  const int32_t Type = int32_t(A.GetDataType());
  Key.append(reinterpret_cast<const char*>(&Type), sizeof Type);
  AppendPart(Key, A.GetValue().data(), A.GetValue().size());
  return Key;
}

}  // namespace

// ---------------------------------------------------------------------------
// TScRelativeDistinguishedName

std::unique_ptr<TScPersistent> TScRelativeDistinguishedName::Clone() const {
  auto C = std::make_unique<TScRelativeDistinguishedName>();
  C->Assign(this);
  return C;
}

void TScRelativeDistinguishedName::Assign(const TScPersistent* Source) {
  const auto* R = dynamic_cast<const TScRelativeDistinguishedName*>(Source);
  if (!R) RaiseAssignError(Source);
  if (R == this) return;
  Attributes_.Assign(&R->Attributes_);
}

void TScRelativeDistinguishedName::Add(std::unique_ptr<TScASN1Attribute> Attribute) {
  if (!Attribute) throw EScError(seInvalidInputArgs);
  Attributes_.Add(std::move(Attribute));
}

void TScRelativeDistinguishedName::AddAttribute(const std::string& OId, const std::string& Value,
                                                TScASN1DataType DataType) {
  Attributes_.Add(std::make_unique<TScASN1Attribute>(OId, Value, DataType));
}

void TScRelativeDistinguishedName::Remove(const std::string& Name) {
  const int32_t I = IndexOf(Name);
  if (I >= 0) Delete(I);
}

int32_t TScRelativeDistinguishedName::IndexOf(const std::string& Name) const {
  for (int32_t I = 0; I < GetCount(); ++I) {
    const TScOId& O = GetAttribute(I)->GetOId();
    if (SameText(O.GetValue(), Name) || SameText(O.GetName(), Name)) return I;
  }
  return -1;
}

std::string TScRelativeDistinguishedName::GetAttrName(int32_t Index) const {
  return GetAttribute(Index)->GetOId().GetName();
}

std::string TScRelativeDistinguishedName::GetAttrValue(int32_t Index) const {
  std::string Text;
  GetAttribute(Index)->GetAsString(Text);
  return Text;
}

std::string TScRelativeDistinguishedName::GetValueByName(const std::string& Name) const {
  const int32_t I = IndexOf(Name);
  if (I < 0) NotFound(Name);
  return GetAttrValue(I);
}

bool TScRelativeDistinguishedName::IsEqual(const TScRelativeDistinguishedName* Other) const {
  if (!Other || Other->GetCount() != GetCount()) return false;
  // Each attribute pairs with an attribute of Other of the same type and
  // value not paired yet, in any order: an RDN may repeat a type
  // ({CN=x+CN=y}), and pairing each with the first of its type would make
  // such a name unequal to itself, and equality one-sided.
  std::vector<bool> Paired(size_t(Other->GetCount()), false);
  for (int32_t I = 0; I < GetCount(); ++I) {
    const TScASN1Attribute* A = GetAttribute(I);
    bool Found = false;
    for (int32_t J = 0; J < Other->GetCount() && !Found; ++J) {
      const TScASN1Attribute* B = Other->GetAttribute(J);
      if (Paired[size_t(J)] || B->GetOId().GetValue() != A->GetOId().GetValue() || !SameNameValue(*A, *B))
        continue;
      Paired[size_t(J)] = true;
      Found = true;
    }
    if (!Found) return false;
  }
  return true;
}

void TScRelativeDistinguishedName::Decode(TScLexemInfo* Lexem) {
  Clear();
  if (!Lexem) return;
  for (int32_t I = 0; I < Lexem->GetItemCount(); ++I) {
    TScLexemInfo* Item = Lexem->GetItem(I);
    TScLexemInfo* Value = Item->GetLexemByName("AttrValue");
    Attributes_.Add(std::make_unique<TScASN1Attribute>(Item->GetLexemByName("AttrType")->GetAsOID(),
                                                       Value->GetAsBytes(), Value->GetDataType()));
  }
}

void TScRelativeDistinguishedName::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  C.Parse(asn1_RDN_FORMAT);
  TScLexemInfo* Top = C.GetRoot();
  Top->SetItemCount(GetCount());
  for (int32_t I = 0; I < GetCount(); ++I) {
    const TScASN1Attribute* A = GetAttribute(I);
    TScLexemInfo* Item = Top->GetItem(I);
    Item->GetLexemByName("AttrType")->SetAsOID(A->GetOId().GetValue());
    TScLexemInfo* Value = Item->GetLexemByName("AttrValue");
    Value->SetDataType(A->GetDataType());
    Value->SetAsBytes(A->GetValue());
  }
  C.Build(Data);
}

std::string TScRelativeDistinguishedName::GetAsString() const {
  std::string S;
  for (int32_t I = 0; I < GetCount(); ++I) {
    if (I > 0) S += ", ";
    S += GetAttrName(I);
    S += '=';
    S += GetAttrValue(I);
  }
  return S;
}

// ---------------------------------------------------------------------------
// TScDistinguishedName

std::unique_ptr<TScPersistent> TScDistinguishedName::Clone() const {
  auto C = std::make_unique<TScDistinguishedName>();
  C->Assign(this);
  return C;
}

void TScDistinguishedName::Assign(const TScPersistent* Source) {
  const auto* N = dynamic_cast<const TScDistinguishedName*>(Source);
  if (!N) RaiseAssignError(Source);
  if (N == this) return;
  RDNs_.clear();
  for (const auto& R : N->RDNs_) {
    auto Copy = std::make_unique<TScRelativeDistinguishedName>();
    Copy->Assign(R.get());
    RDNs_.push_back(std::move(Copy));
  }
}

void TScDistinguishedName::Add(std::unique_ptr<TScRelativeDistinguishedName> RDN) {
  if (!RDN) throw EScError(seInvalidInputArgs);
  RDNs_.push_back(std::move(RDN));
}

void TScDistinguishedName::AddAttribute(const std::string& OId, const std::string& Value,
                                        TScASN1DataType DataType) {
  auto R = std::make_unique<TScRelativeDistinguishedName>();
  R->AddAttribute(OId, Value, DataType);
  RDNs_.push_back(std::move(R));
}

void TScDistinguishedName::Delete(int32_t Index) {
  if (Index < 0 || Index >= GetRDNCount())
    throw EListError(Format("List index (%d) out of bounds", {Index}));
  RDNs_.erase(RDNs_.begin() + Index);
}

TScRelativeDistinguishedName* TScDistinguishedName::GetRDN(int32_t Index) const {
  if (Index < 0 || Index >= GetRDNCount())
    throw EListError(Format("List index (%d) out of bounds", {Index}));
  return RDNs_[size_t(Index)].get();
}

int32_t TScDistinguishedName::GetCount() const {
  int32_t N = 0;
  for (const auto& R : RDNs_) N += R->GetCount();
  return N;
}

int32_t TScDistinguishedName::IndexOf(const std::string& Name) const {
  int32_t Base = 0;
  for (const auto& R : RDNs_) {
    const int32_t I = R->IndexOf(Name);
    if (I >= 0) return Base + I;
    Base += R->GetCount();
  }
  return -1;
}

void TScDistinguishedName::Locate(int32_t Index, const TScRelativeDistinguishedName*& RDN,
                                  int32_t& Inner) const {
  Inner = Index;
  for (const auto& R : RDNs_) {
    if (Inner >= 0 && Inner < R->GetCount()) {
      RDN = R.get();
      return;
    }
    Inner -= R->GetCount();
  }
  throw Exception(Format("List index out of bounds (%d)", {Inner}));
}

std::string TScDistinguishedName::GetName(int32_t Index) const {
  const TScRelativeDistinguishedName* R;
  int32_t I;
  Locate(Index, R, I);
  return R->GetAttrName(I);
}

std::string TScDistinguishedName::GetValue(int32_t Index) const {
  const TScRelativeDistinguishedName* R;
  int32_t I;
  Locate(Index, R, I);
  return R->GetAttrValue(I);
}

std::string TScDistinguishedName::GetValueByName(const std::string& Name) const {
  for (const auto& R : RDNs_)
    if (R->IndexOf(Name) >= 0) return R->GetValueByName(Name);
  NotFound(Name);
}

bool TScDistinguishedName::IsEqual(const TScDistinguishedName* Other) const {
  if (!Other || Other->RDNs_.size() != RDNs_.size()) return false;
  for (size_t I = 0; I < RDNs_.size(); ++I)
    if (!RDNs_[I]->IsEqual(Other->RDNs_[I].get())) return false;
  return true;
}

namespace {
std::atomic<int64_t> ComparisonKeysMade{0};  // see NameComparisonKeysMade
}  // namespace

int64_t NameComparisonKeysMade() { return ComparisonKeysMade.load(std::memory_order_relaxed); }

TBytes TScDistinguishedName::GetComparisonKey() const {
  ComparisonKeysMade.fetch_add(1, std::memory_order_relaxed);
  std::string Key;
  for (const auto& R : RDNs_) {
    // The attributes of an RDN are a set: their order carries nothing.
    std::vector<std::string> Attributes;
    for (int32_t I = 0; I < R->GetCount(); ++I) Attributes.push_back(AttributeKey(*R->GetAttribute(I)));
    std::sort(Attributes.begin(), Attributes.end());
    std::string RDNKey;
    for (const std::string& A : Attributes) AppendPart(RDNKey, A.data(), A.size());
    AppendPart(Key, RDNKey.data(), RDNKey.size());
  }
  return TBytes(Key.begin(), Key.end());
}

void TScDistinguishedName::Decode(TScLexemInfo* Lexem) {
  Clear();
  if (!Lexem) return;
  for (int32_t I = 0; I < Lexem->GetItemCount(); ++I) {
    auto R = std::make_unique<TScRelativeDistinguishedName>();
    R->Decode(Lexem->GetItem(I)->GetLexemByName("Attrs"));
    RDNs_.push_back(std::move(R));
  }
}

void TScDistinguishedName::DecodeBuffer(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  TScASN1Compiler C;
  if (C.ParseBuffer(asn1_DISTINGUISHED_NAMES, Buffer, Offset, Count))
    Decode(C.GetLexemByName("Names"));
}

void TScDistinguishedName::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  C.Parse(asn1_DISTINGUISHED_NAME_FORMAT);
  TScLexemInfo* Top = C.GetRoot();
  Top->SetItemCount(GetRDNCount());
  for (int32_t I = 0; I < GetRDNCount(); ++I) {
    TBytes One;
    RDNs_[size_t(I)]->Encode(One);
    Top->GetItem(I)->GetLexemByName("Attrs")->SetEncodedData(One);
  }
  C.Build(Data);
  // An empty name is an empty SEQUENCE, as certificates with only an
  // alternative subject name carry it.
  if (Data.empty()) Data = {0x30, 0x00};
}

std::string TScDistinguishedName::GetAsString() const {
  std::string S;
  for (size_t I = 0; I < RDNs_.size(); ++I) {
    if (I > 0) S += "; ";
    S += RDNs_[I]->GetAsString();
  }
  return S;
}

void TScDistinguishedNameList::SetName(int32_t Index, std::unique_ptr<TScDistinguishedName> Value) {
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

// ---------------------------------------------------------------------------
// General names

std::unique_ptr<TScPersistent> TScGeneralName::Clone() const {
  auto C = std::make_unique<TScGeneralName>();
  C->Assign(this);
  return C;
}

void TScGeneralName::Assign(const TScPersistent* Source) {
  const auto* G = dynamic_cast<const TScGeneralName*>(Source);
  if (!G) RaiseAssignError(Source);
  if (G == this) return;
  Name = G->Name;
  Value = G->Value;
  DirectoryName_.Assign(&G->DirectoryName_);
}

void TScGeneralName::Decode(TScLexemInfo* Lexem) {
  Name = Lexem->GetName();
  if (SameText(Name, "OtherName")) {
    Value = Lexem->GetLexemByName("TypeId")->GetAsString() + "=" +
            Lexem->GetLexemByName("Value")->GetAsString();
  } else if (SameText(Name, "DirectoryName")) {
    DirectoryName_.Decode(Lexem);
    Value = DirectoryName_.GetAsString();
  } else if (SameText(Name, "EdiPartyName")) {
    Value = Lexem->GetLexemByName("NameAssigner")->GetAsString() + "=" +
            Lexem->GetLexemByName("PartyName")->GetAsString();
  } else {
    Value = Lexem->GetAsString();
  }
}

std::string TScGeneralName::GetAsString() const {
  if (Name.empty()) return Value;
  if (SameText(Name, "DirectoryName")) return "Directory Address: " + Value;
  if (SameText(Name, "OtherName") || SameText(Name, "EdiPartyName") ||
      SameText(Name, "Relative Name"))
    return Name + ": " + Value;
  return Name + "=" + Value;
}

bool TScGeneralName::IsEqual(const TScGeneralName* Other) const {
  if (!Other) return false;
  if (SameText(Name, "DirectoryName") && SameText(Other->Name, "DirectoryName"))
    return DirectoryName_.IsEqual(&Other->DirectoryName_);
  return SameText(Value, Other->Value);
}

TBytes TScGeneralName::GetIPAddressOctets() const {
  std::string Digits;
  for (char C : Value)
    if (C != ' ') Digits += C;
  return HexToBytes(Digits);
}

bool TScGeneralName::IsEqualDirectoryName(const TScDistinguishedName* N) const {
  return N && DirectoryName_.IsEqual(N);
}

void TScGeneralNames::SetGeneralName(int32_t Index, std::unique_ptr<TScGeneralName> Value) {
  if (!Value) throw EScError(seInvalidInputArgs);
  SetItem(Index, std::move(Value));
}

void TScGeneralNames::Decode(TScLexemInfo* Lexem) {
  if (!Lexem || Lexem->GetIsNull()) return;
  for (int32_t I = 0; I < Lexem->GetItemCount(); ++I) {
    auto G = std::make_unique<TScGeneralName>();
    G->Decode(Lexem->GetItem(I)->GetLexemByName("Name"));
    Add(std::move(G));
  }
}

TScGeneralName* TScGeneralNames::FindByName(const std::string& Kind) const {
  for (int32_t I = 0; I < Count(); ++I)
    if (SameText(GetGeneralName(I)->Name, Kind)) return GetGeneralName(I);
  return nullptr;
}

bool TScGeneralNames::IsEqual(const TScGeneralNames* Other) const {
  if (!Other || Other->Count() != Count()) return false;
  for (int32_t I = 0; I < Count(); ++I)
    if (!GetGeneralName(I)->IsEqual(Other->GetGeneralName(I))) return false;
  return true;
}

bool TScGeneralNames::ContainsDirectoryName(const TScDistinguishedName* Name) const {
  for (int32_t I = 0; I < Count(); ++I)
    if (GetGeneralName(I)->IsEqualDirectoryName(Name)) return true;
  return false;
}

std::string TScGeneralNames::GetAsString() const {
  std::string S;
  for (int32_t I = 0; I < Count(); ++I) {
    if (I > 0) S += "; ";
    S += GetGeneralName(I)->GetAsString();
  }
  return S;
}

}  // namespace ax
