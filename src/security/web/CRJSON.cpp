#include "security/web/CRJSON.h"

#include <algorithm>
#include <cstring>

#include "core/CREncoding.h"
#include "security/web/CRJSONSerializer.h"

namespace ax {

namespace {
bool SameTextAscii(const AnsiString& A, const AnsiString& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    unsigned char X = static_cast<unsigned char>(A[I]), Y = static_cast<unsigned char>(B[I]);
    if (X >= 'A' && X <= 'Z') X = static_cast<unsigned char>(X + 32);
    if (Y >= 'A' && Y <= 'Z') Y = static_cast<unsigned char>(Y + 32);
    if (X != Y) return false;
  }
  return true;
}
}  // namespace

AnsiString JSONChildPath(const AnsiString& HolderPath, const AnsiString& Key) {
  return HolderPath.empty() ? Key : HolderPath + "." + Key;
}

// ---------------------------------------------------------------------------
// TCRJSONValue

AnsiString TCRJSONValue::AsString() const {
  TJSONSerializer S;
  return S.ToText(this);
}

TCRJSONValuePtr TCRJSONValue::Clone(TCRJSONValue*, void*) const {
  throw EAbstractError("Abstract Error");
}

void TCRJSONValue::Assign(const TCRJSONValue& Source) {
  SetPath(Source.Path_);
  Size_ = Source.Size_;
}

void TCRJSONValue::CopyBase(TCRJSONValue& Dest, void* AContext) const {
  Dest.SetPath(Path_);
  Dest.Size_ = Size_;
  Dest.Context = AContext;
}

TCRJSONNull::TCRJSONNull(TCRJSONValue* AParent, TCRJSONTag ATag) : TCRJSONValue(AParent, ATag) {}

TCRJSONValuePtr TCRJSONNull::Clone(TCRJSONValue* NewParent, void* AContext) const {
  TCRJSONValuePtr R;
  switch (Tag) {
    case jtUndefined: R = std::make_unique<TCRJSONUndefined>(NewParent); break;
    case jtMinKey: R = std::make_unique<TCRJSONMinKey>(NewParent); break;
    case jtMaxKey: R = std::make_unique<TCRJSONMaxKey>(NewParent); break;
    default: R = std::make_unique<TCRJSONNull>(NewParent); break;
  }
  CopyBase(*R, AContext);
  return R;
}

// ---------------------------------------------------------------------------
// Strings

TCRJSONString::TCRJSONString(TCRJSONValue* AParent, bool AWide, TCRJSONTag ATag)
    : TCRJSONValue(AParent, ATag), Wide_(AWide) {
  SetValue({});
}

AnsiString TCRJSONString::Utf16(const WideString& W) { return Utf16ToUtf8(W); }

void TCRJSONString::SetValue(const AnsiString& S) {
  if (Wide_) {
    SetAsWideString(Utf8ToUtf16(S));
  } else {
    Ansi_ = S;
    SetSize(int32_t(S.size()) + 1);
  }
}

void TCRJSONString::SetValue(AnsiString&& S) {
  if (Wide_) {
    SetValue(static_cast<const AnsiString&>(S));
  } else {
    SetSize(int32_t(S.size()) + 1);
    Ansi_ = std::move(S);
  }
}

WideString TCRJSONString::GetAsWideString() const { return Wide_ ? Wide_W : Utf8ToUtf16(Ansi_); }

void TCRJSONString::SetAsWideString(const WideString& W) {
  if (Wide_) {
    Wide_W = W;
    SetSize(int32_t(W.size()) * 2 + 2);
  } else {
    SetValue(Utf16ToUtf8(W));
  }
}

TCRJSONValuePtr TCRJSONString::Clone(TCRJSONValue* NewParent, void* AContext) const {
  TCRJSONValuePtr R;
  if (Wide_)
    R = std::make_unique<TCRJSONWideString>(NewParent, GetValue());
  else
    R = std::make_unique<TCRJSONAnsiString>(NewParent, GetValue());
  CopyBase(*R, AContext);
  return R;
}

void TCRJSONString::Assign(const TCRJSONValue& Source) {
  const auto& S = CastSource<TCRJSONString>(Source);
  TCRJSONValue::Assign(Source);
  SetValue(S.GetValue());
  SetSize(Source.Size());
}

void TCRJSONNumber::Assign(const TCRJSONValue& Source) {
  TCRJSONString::Assign(Source);
  if (const auto* N = dynamic_cast<const TCRJSONNumber*>(&Source)) NumberKind = N->NumberKind;
}

void TCRJSONObjectId::Assign(const TCRJSONValue& Source) {
  const auto& S = CastSource<TCRJSONObjectId>(Source);
  TCRJSONValue::Assign(Source);
  Oid_ = S.Oid_;
}

void TCRJSONBytes::Assign(const TCRJSONValue& Source) {
  const auto& S = CastSource<TCRJSONBytes>(Source);
  TCRJSONValue::Assign(Source);
  SetValue(S.Bytes_);
  TCRJSONValue::Assign(Source);
}

void TCRJSONPair::Assign(const TCRJSONValue& Source) {
  const auto& S = CastSource<TCRJSONPair>(Source);
  TCRJSONValue::Assign(Source);
  if (Name_ && S.Name_) Name_->Assign(*S.Name_);
  if (Value_ && S.Value_) Value_->Assign(*S.Value_);
  TCRJSONValue::Assign(Source);
}

void TCRJSONObject::Assign(const TCRJSONValue& Source) {
  const auto& S = CastSource<TCRJSONObject>(Source);
  TCRJSONValue::Assign(Source);
  for (const auto& P : Pairs_)
    if (P->Name())
      if (const TCRJSONPair* From = S.FindPair(P->Name()->GetValue())) P->Assign(*From);
  TCRJSONValue::Assign(Source);
}

void TCRJSONArray::Assign(const TCRJSONValue& Source) {
  const auto& S = CastSource<TCRJSONArray>(Source);
  TCRJSONValue::Assign(Source);
  for (size_t I = 0; I < Elements_.size() && I < S.Elements_.size(); ++I) Elements_[I]->Assign(*S.Elements_[I]);
  TCRJSONValue::Assign(Source);
}

void TCRJSONCompound::Assign(const TCRJSONValue& Source) {
  if (Source.ClassType() != ClassType()) throw EInvalidCast("Invalid class typecast");
  const auto& S = static_cast<const TCRJSONCompound&>(Source);
  TCRJSONValue::Assign(Source);
  for (int I = 0; I < ChildCount(); ++I)
    if (Children_[size_t(I)] && S.Children_[size_t(I)]) Children_[size_t(I)]->Assign(*S.Children_[size_t(I)]);
  TCRJSONValue::Assign(Source);
}

TCRJSONValuePtr TCRJSONNumber::Clone(TCRJSONValue* NewParent, void* AContext) const {
  auto R = std::make_unique<TCRJSONNumber>(NewParent, GetValue(), NumberKind);
  CopyBase(*R, AContext);
  return R;
}

TCRJSONValuePtr TCRJSONDecimal128::Clone(TCRJSONValue* NewParent, void* AContext) const {
  auto R = std::make_unique<TCRJSONDecimal128>(NewParent, GetValue());
  CopyBase(*R, AContext);
  return R;
}

TCRJSONValuePtr TCRJSONObjectId::Clone(TCRJSONValue* NewParent, void* AContext) const {
  auto R = std::make_unique<TCRJSONObjectId>(NewParent);
  R->Oid_ = Oid_;
  CopyBase(*R, AContext);
  return R;
}

void TCRJSONBytes::SetSize(int32_t Value) {
  TCRJSONValue::SetSize(Value);
  Bytes_.resize(Value > 0 ? size_t(Value) : 0);
}

TCRJSONValuePtr TCRJSONBytes::Clone(TCRJSONValue* NewParent, void* AContext) const {
  auto R = std::make_unique<TCRJSONBytes>(NewParent);
  R->Bytes_ = Bytes_;
  CopyBase(*R, AContext);
  return R;
}

// ---------------------------------------------------------------------------
// Pairs, objects, arrays

TCRJSONPair::TCRJSONPair(TCRJSONValue* AParent, const AnsiString& AName, bool Wide)
    : TCRJSONValue(AParent, jtPair) {
  if (Wide)
    SetName(std::make_unique<TCRJSONWideString>(this, AName));
  else
    SetName(std::make_unique<TCRJSONAnsiString>(this, AName));
}

void TCRJSONPair::SetName(std::unique_ptr<TCRJSONString> N) {
  Name_ = std::move(N);
  if (Name_) Name_->Parent = this;
}

void TCRJSONPair::SetValue(TCRJSONValuePtr V) {
  Value_ = std::move(V);
  if (Value_) Value_->Parent = this;
}

TCRJSONValuePtr TCRJSONPair::Clone(TCRJSONValue* NewParent, void* AContext) const {
  auto R = std::make_unique<TCRJSONPair>(NewParent);
  if (Name_) {
    auto N = Name_->Clone(R.get(), AContext);
    R->SetName(std::unique_ptr<TCRJSONString>(static_cast<TCRJSONString*>(N.release())));
  }
  if (Value_) R->SetValue(Value_->Clone(R.get(), AContext));
  CopyBase(*R, AContext);
  return R;
}

bool TCRJSONPair::IsSameStructure(const TCRJSONValue& Other) const {
  if (!TCRJSONValue::IsSameStructure(Other)) return false;
  const auto& O = static_cast<const TCRJSONPair&>(Other);
  if ((Name_ == nullptr) != (O.Name_ == nullptr) || (Value_ == nullptr) != (O.Value_ == nullptr)) return false;
  if (Name_ && Name_->GetValue() != O.Name_->GetValue()) return false;
  return !Value_ || Value_->IsSameStructure(*O.Value_);
}

TCRJSONPair* TCRJSONObject::AddPair(std::unique_ptr<TCRJSONPair> P) {
  P->Parent = this;
  if (P->Value() && P->Name()) P->Value()->SetPath(JSONChildPath(Path(), P->Name()->GetValue()));
  Pairs_.push_back(std::move(P));
  return Pairs_.back().get();
}

TCRJSONPair* TCRJSONObject::Add(const AnsiString& Name, TCRJSONValuePtr V) {
  auto P = std::make_unique<TCRJSONPair>(this, Name, false);
  P->SetValue(std::move(V));
  return AddPair(std::move(P));
}

TCRJSONPair* TCRJSONObject::FindPair(const AnsiString& Name) const {
  for (const auto& P : Pairs_)
    if (P->Name() && SameTextAscii(P->Name()->GetValue(), Name)) return P.get();
  return nullptr;
}

void TCRJSONObject::RemovePair(TCRJSONPair* P) {
  for (auto It = Pairs_.begin(); It != Pairs_.end(); ++It)
    if (It->get() == P) {
      Pairs_.erase(It);
      return;
    }
}

namespace {
TCRJSONValue* FindIn(const TCRJSONValue* V, const AnsiString& APath);

TCRJSONValue* FindChild(TCRJSONValue* C, const AnsiString& APath) {
  if (!C) return nullptr;
  if (SameTextAscii(C->Path(), APath)) return C;
  return FindIn(C, APath);
}

TCRJSONValue* FindIn(const TCRJSONValue* V, const AnsiString& APath) {
  if (auto* O = dynamic_cast<const TCRJSONObject*>(V)) {
    for (int32_t I = 0; I < O->Count(); ++I) {
      TCRJSONPair* P = O->Pair(I);
      TCRJSONValue* PV = P->Value();
      if (!PV) continue;
      if (SameTextAscii(PV->Path(), APath) || (P->Name() && SameTextAscii(P->Name()->GetValue(), APath)))
        return PV;
      if (TCRJSONValue* R = FindIn(PV, APath)) return R;
    }
  } else if (auto* A = dynamic_cast<const TCRJSONArray*>(V)) {
    for (int32_t I = 0; I < A->Count(); ++I)
      if (TCRJSONValue* R = FindChild(A->Element(I), APath)) return R;
  } else if (auto* C = dynamic_cast<const TCRJSONCompound*>(V)) {
    for (int I = 0; I < C->ChildCount(); ++I)
      if (C->Child(I) && SameTextAscii(C->Child(I)->Path(), APath)) return C->Child(I);
    if (C->Tag == jtJavaScopeCode) return FindIn(C->Child(1), APath);
  }
  return nullptr;
}
}  // namespace

TCRJSONValue* TCRJSONObject::FindByPath(const AnsiString& APath) const { return FindIn(this, APath); }

void TCRJSONObject::SetPath(const AnsiString& APath) {
  if (APath == Path()) return;
  TCRJSONValue::SetPath(APath);
  for (const auto& P : Pairs_)
    if (P->Value() && P->Name()) P->Value()->SetPath(JSONChildPath(APath, P->Name()->GetValue()));
}

TCRJSONValuePtr TCRJSONObject::Clone(TCRJSONValue* NewParent, void* AContext) const {
  auto R = std::make_unique<TCRJSONObject>(NewParent);
  for (const auto& P : Pairs_) {
    auto C = P->Clone(R.get(), AContext);
    R->AddPair(std::unique_ptr<TCRJSONPair>(static_cast<TCRJSONPair*>(C.release())));
  }
  CopyBase(*R, AContext);
  return R;
}

bool TCRJSONObject::IsSameStructure(const TCRJSONValue& Other) const {
  if (!TCRJSONValue::IsSameStructure(Other)) return false;
  const auto& O = static_cast<const TCRJSONObject&>(Other);
  if (O.Count() != Count()) return false;
  for (int32_t I = 0; I < Count(); ++I)
    if (!Pair(I)->IsSameStructure(*O.Pair(I))) return false;
  return true;
}

int32_t TCRJSONArray::AddElement(TCRJSONValuePtr V) {
  if (!V) throw JSONException("Invalid value");
  V->Parent = this;
  V->SetPath(JSONChildPath(Path(), std::to_string(Elements_.size())));
  Elements_.push_back(std::move(V));
  return int32_t(Elements_.size() - 1);
}

void TCRJSONArray::RemoveElement(TCRJSONValue* V) {
  for (size_t I = 0; I < Elements_.size(); ++I)
    if (Elements_[I].get() == V) {
      Elements_.erase(Elements_.begin() + std::ptrdiff_t(I));
      for (size_t J = I; J < Elements_.size(); ++J)
        Elements_[J]->SetPath(JSONChildPath(Path(), std::to_string(J)));
      return;
    }
}

void TCRJSONArray::SetPath(const AnsiString& APath) {
  if (APath == Path()) return;
  TCRJSONValue::SetPath(APath);
  for (size_t I = 0; I < Elements_.size(); ++I) Elements_[I]->SetPath(JSONChildPath(APath, std::to_string(I)));
}

TCRJSONValuePtr TCRJSONArray::Clone(TCRJSONValue* NewParent, void* AContext) const {
  auto R = std::make_unique<TCRJSONArray>(NewParent);
  for (const auto& E : Elements_) R->AddElement(E->Clone(R.get(), AContext));
  CopyBase(*R, AContext);
  return R;
}

bool TCRJSONArray::IsSameStructure(const TCRJSONValue& Other) const {
  if (!TCRJSONValue::IsSameStructure(Other)) return false;
  const auto& O = static_cast<const TCRJSONArray&>(Other);
  if (O.Count() != Count()) return false;
  for (int32_t I = 0; I < Count(); ++I)
    if (!Element(I)->IsSameStructure(*O.Element(I))) return false;
  return true;
}

void TCRJSONCompound::SetChild(int I, TCRJSONValuePtr V) {
  Children_[size_t(I)] = std::move(V);
  TCRJSONValue* C = Children_[size_t(I)].get();
  if (C && !(Tag == jtJavaScopeCode && I == 1 && C->Parent)) C->Parent = this;
  if (C) C->SetPath(JSONChildPath(Path(), ChildKey(I)));
}

void TCRJSONCompound::SetPath(const AnsiString& APath) {
  TCRJSONValue::SetPath(APath);
  for (int I = 0; I < ChildCount(); ++I)
    if (Children_[size_t(I)]) Children_[size_t(I)]->SetPath(JSONChildPath(APath, ChildKey(I)));
}

TCRJSONValuePtr TCRJSONCompound::Clone(TCRJSONValue* NewParent, void* AContext) const {
  auto R = NewEmpty(NewParent);
  auto* C = static_cast<TCRJSONCompound*>(R.get());
  for (int I = 0; I < ChildCount(); ++I)
    if (Children_[size_t(I)]) C->SetChild(I, Children_[size_t(I)]->Clone(C, AContext));
  CopyBase(*R, AContext);
  return R;
}

// ---------------------------------------------------------------------------
// Text helpers

namespace json {
bool IsQuotedText(const AnsiString& S) { return S.size() > 1 && S.front() == '"' && S.back() == '"'; }
AnsiString QuoteText(const AnsiString& S) { return IsQuotedText(S) ? S : "\"" + S + "\""; }
AnsiString UnquoteText(const AnsiString& S) { return IsQuotedText(S) ? S.substr(1, S.size() - 2) : S; }
}  // namespace json

AnsiString OidToHex(const uint8_t* Bytes, int32_t Count) {
  static const char kDigits[] = "0123456789ABCDEF";
  AnsiString R;
  R.reserve(size_t(Count) * 2);
  for (int32_t I = 0; I < Count; ++I) {
    R += kDigits[Bytes[I] >> 4];
    R += kDigits[Bytes[I] & 15];
  }
  return R;
}

TJSONOid HexToOid(const AnsiString& Text) {
  AnsiString S = Text;
  auto RemoveAll = [&S](const AnsiString& What) {
    for (size_t P; (P = S.find(What)) != AnsiString::npos;) S.erase(P, What.size());
  };
  for (const char* W : {" ", "\"", ":", "{", "}", "$oid"}) RemoveAll(W);
  if (S.size() != 24) throw JSONException("Invalid ObjectId");
  auto Nibble = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    throw JSONException("Invalid ObjectId");
  };
  TJSONOid R{};
  for (size_t I = 0; I < 12; ++I) R[I] = uint8_t(Nibble(S[2 * I]) << 4 | Nibble(S[2 * I + 1]));
  return R;
}

// ---------------------------------------------------------------------------
// decimal128

using u128 = unsigned __int128;

AnsiString Decimal128ToText(const TDecimal128& Value) {
  const uint64_t H = Value.Hi, L = Value.Lo;
  AnsiString R;
  if (H >> 63) R = "-";
  const unsigned C = unsigned(H >> 58) & 31;
  int64_t Biased;
  uint64_t Top;
  if ((C >> 3) == 3) {
    if (C == 30) return R + "Infinity";
    if (C == 31) return "NaN";
    Biased = int64_t((H >> 47) & 0x3FFF);
    Top = 8 + ((H >> 46) & 1);
  } else {
    Biased = int64_t((H >> 49) & 0x3FFF);
    Top = (H >> 46) & 7;
  }
  const int64_t Exponent = Biased - 6176;
  u128 Coef = (u128(Top) << 110) | (u128(H & 0x3FFFFFFFFFFFull) << 64) | u128(L);
  // A coefficient above 10^34 - 1 (34 nines) lies outside the format: IEEE
  // 754-2008 reads such an encoding as zero, with its sign and exponent.
  // That covers every coefficient of the form whose top bits are 8 or 9.
  constexpr u128 MaxCoefficient = u128(99999999999999999ull) * 100000000000000000ull + 99999999999999999ull;
  if (Coef > MaxCoefficient) Coef = 0;
  std::string Digits;
  if (Coef == 0) {
    Digits = "0";
  } else {
    while (Coef) {
      Digits.insert(Digits.begin(), char('0' + int(Coef % 10)));
      Coef /= 10;
    }
  }
  const int64_t N = int64_t(Digits.size());
  const int64_t Adjusted = N - 1 + Exponent;
  if (Adjusted < -6 || Exponent > 0) {
    R += Digits[0];
    if (N > 1) R += "." + Digits.substr(1);
    R += "E" + std::to_string(Adjusted);
  } else if (Exponent == 0) {
    R += Digits;
  } else {
    const int64_t P = N + Exponent;
    if (P > 0) {
      R += Digits.substr(0, size_t(P)) + "." + Digits.substr(size_t(P));
    } else {
      R += "0." + std::string(size_t(-P), '0') + Digits;
    }
  }
  return R;
}

bool TextToDecimal128(const AnsiString& Text, TDecimal128& Value) {
  const TDecimal128 kNaN{0, 0x7C00000000000000ull};
  Value = {};
  // Every character counts: a text cut short would be another number.
  const AnsiString& S = Text;
  size_t I = 0;
  bool Neg = false;
  if (I < S.size() && (S[I] == '+' || S[I] == '-')) Neg = S[I++] == '-';
  auto Lower = [](const AnsiString& T) {
    AnsiString R = T;
    for (auto& Ch : R)
      if (Ch >= 'A' && Ch <= 'Z') Ch = char(Ch + 32);
    return R;
  };
  if (I >= S.size() || !((S[I] >= '0' && S[I] <= '9') || S[I] == '.')) {
    const AnsiString Rest = Lower(S.substr(I));
    if (Rest.compare(0, 3, "inf") == 0 && Rest.size() >= 3) {
      Value = {0, 0x7800000000000000ull | (Neg ? 0x8000000000000000ull : 0)};
      return true;
    }
    Value = kNaN;
    return Rest.size() >= 3 && Rest.compare(0, 3, "nan") == 0;
  }
  std::string Stored;  // significant digits, at most 34
  int64_t Read = 0, Significant = 0, AfterDot = 0;
  bool Dot = false, SawDigit = false;
  size_t FirstDigitPos = AnsiString::npos;
  std::vector<size_t> DigitPos;
  for (; I < S.size(); ++I) {
    const char Ch = S[I];
    if (Ch == '.') {
      if (Dot) { Value = kNaN; return false; }
      Dot = true;
      continue;
    }
    if (Ch < '0' || Ch > '9') break;
    SawDigit = true;
    ++Read;
    DigitPos.push_back(I);
    if (Dot) ++AfterDot;
    if (Ch != '0' || Significant > 0) {
      if (Significant == 0) FirstDigitPos = DigitPos.size() - 1;
      ++Significant;
      if (Stored.size() < 34) Stored += Ch;
    }
  }
  if (!SawDigit) { Value = kNaN; return false; }
  int64_t Exponent = 0;
  if (I < S.size() && (S[I] == 'e' || S[I] == 'E')) {
    const AnsiString E = S.substr(I + 1);
    size_t J = 0;
    bool ENeg = false;
    if (J < E.size() && (E[J] == '+' || E[J] == '-')) ENeg = E[J++] == '-';
    if (J >= E.size()) { Value = kNaN; return false; }
    for (; J < E.size(); ++J) {
      if (E[J] < '0' || E[J] > '9') { Value = kNaN; return false; }
      Exponent = Exponent * 10 + (E[J] - '0');
      if (Exponent > 100000000) Exponent = 100000000;
    }
    if (ENeg) Exponent = -Exponent;
  }
  // Digits of the value from the first significant digit, and their count.
  int64_t NDigits;
  if (Stored.empty()) {
    Stored = "0";
    NDigits = 1;
    Significant = 0;
  } else {
    NDigits = Significant;  // digits from the first significant one
    // trailing zeros that were read are not significant
    while (Significant > 1 && S[DigitPos[size_t(FirstDigitPos) + size_t(Significant) - 1]] == '0') --Significant;
  }
  (void)Read;
  // No overflow: the exponent read is at most 10^8 either way, and AfterDot
  // at most the text's length. A value far below the range is refused by
  // the loop below, a zero clamped.
  Exponent -= AfterDot;
  // Work on the full digit string (NDigits digits, of which Stored holds up to 34).
  std::string All;
  if (Significant == 0 && Stored == "0") {
    All = "0";
  } else {
    for (int64_t K = 0; K < NDigits; ++K) All += S[DigitPos[size_t(FirstDigitPos) + size_t(K)]];
  }
  const bool IsZero = All == "0";
  if (IsZero) Exponent = std::max<int64_t>(-6176, std::min<int64_t>(6111, Exponent));
  while (Exponent > 6111) {
    if (All.size() + 1 > 34) {
      if (IsZero) { Exponent = 6111; break; }
      Value = kNaN;
      return false;
    }
    if (!IsZero) All += '0';
    --Exponent;
  }
  while (Exponent < -6176 || All.size() > 34) {
    if (All.size() == 1) {
      if (IsZero) { Exponent = -6176; break; }
      Value = kNaN;
      return false;
    }
    if (All.back() != '0' && !IsZero) { Value = kNaN; return false; }
    if (Exponent >= 6111) { Value = kNaN; return false; }
    All.pop_back();
    ++Exponent;
  }
  u128 Coef = 0;
  for (char Ch : All) Coef = Coef * 10 + u128(Ch - '0');
  const uint64_t Upper = uint64_t(Coef >> 64);
  const uint64_t Biased = uint64_t(Exponent + 6176) & 0x3FFF;
  uint64_t H;
  if ((Upper >> 49) & 1)
    H = 0x6000000000000000ull | (Biased << 47) | (Upper & 0x7FFFFFFFFFFFull);
  else
    H = (Biased << 49) | (Upper & 0x1FFFFFFFFFFFFull);
  if (Neg) H |= 0x8000000000000000ull;
  Value = {uint64_t(Coef), H};
  return true;
}

}  // namespace ax
