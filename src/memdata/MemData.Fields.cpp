// Field descriptors, their list, and the structured value types.
#include <cstdlib>

#include "memdata/MemData.h"
#include "rtl/SysUtils.h"

namespace ax {

// ---------------------------------------------------------------------------
// TFieldDesc

TFieldDesc::TFieldDesc(TDataClass ARecordSetClass) : RecordSetClass(ARecordSetClass) {}

// Drops the reference taken in SetObjectType.
TFieldDesc::~TFieldDesc() {
  if (ObjectType) ObjectType->Release();
  ObjectType = nullptr;
}

void TFieldDesc::SetDataType(uint16_t Value) {
  DataType = Value;
  // The flags come from the record-set class's type tests, falling back to TData's class when none
  // was given. The same data type can therefore give different flags in different record-set
  // classes.
  TDataClass C = RecordSetClass ? RecordSetClass : TData::StaticDataClass();
  IsBlob = C->TypeIsBlob(Value);
  IsObject = C->TypeIsObject(Value);
  IsSharedObject = C->TypeHoldsSharedObject(Value);
  IsComplex = C->TypeNeedsRefCounting(Value);
  HasValueLen = C->TypeHasLengthWord(Value);
}

void TFieldDesc::Assign(const TFieldDesc& Source) {
  Name = Source.Name;
  ActualName = Source.ActualName;
  SetDataType(Source.DataType);
  SetSubDataType(Source.SubDataType);
  Length = Source.Length;
  Scale = Source.Scale;
  Size = Source.Size;
  Offset = Source.Offset;
  DataOffset = Source.DataOffset;
  Required = Source.Required;
  FieldNo = Source.FieldNo;
  // SetDataType recomputed the flags from this descriptor's class; overwriting them with the
  // source's flags makes the copy match the source even when the classes differ.
  IsBlob = Source.IsBlob;
  IsObject = Source.IsObject;
  IsSharedObject = Source.IsSharedObject;
  IsComplex = Source.IsComplex;
  HasValueLen = Source.HasValueLen;
}

void TFieldDesc::SetObjectType(TObjectType* Value) {
  // The early return keeps Release from freeing the object before it could be added again.
  if (Value == ObjectType) return;
  if (ObjectType) ObjectType->Release();
  ObjectType = Value;
  if (ObjectType) ObjectType->AddRef();
}

// ---------------------------------------------------------------------------
// TFieldDescs

TFieldDesc* TFieldDescs::FindField(const std::string& Name) const {
  // Makes two passes, both ignoring case: top-level names first, then nested fields by Name or any
  // field by ActualName. A top-level "ID" therefore wins over a nested field, or an ActualName
  // "ID", found earlier in the list.
  const int32_t N = Count();
  for (int32_t I = 0; I < N; ++I) {
    TFieldDesc* F = GetItems(I);
    if (F && !F->HasParent && AnsiCompareText(F->Name, Name) == 0) return F;
  }
  for (int32_t I = 0; I < N; ++I) {
    TFieldDesc* F = GetItems(I);
    if (!F) continue;
    if ((F->HasParent && AnsiCompareText(F->Name, Name) == 0) ||
        AnsiCompareText(F->ActualName, Name) == 0)
      return F;
  }
  return nullptr;
}

TFieldDesc* TFieldDescs::FieldByName(const std::string& Name) const {
  TFieldDesc* F = FindField(Name);
  if (!F) throw Exception(Format("Field %s not found", {Name}));
  return F;
}

TFieldDesc* TFieldDescs::FindFieldByNumber(int32_t Number) const {
  // Matches ActualFieldNo, not FieldNo.
  for (int32_t I = 0; I < Count(); ++I) {
    TFieldDesc* F = GetItems(I);
    if (F && F->ActualFieldNo == Number) return F;
  }
  return nullptr;
}

// Orders by name, ignoring case. Equal names mark both descriptors as duplicates and fall back to
// FieldNo: two "NAME" fields numbered 3 and 5 compare as -2, keeping 3 first. The same pointer
// compares equal without being marked.
int CompareFieldDescs(void* A, void* B) {
  if (A == B) return 0;
  auto* FA = static_cast<TFieldDesc*>(A);
  auto* FB = static_cast<TFieldDesc*>(B);
  const int C = AnsiCompareText(FA->Name, FB->Name);
  if (C != 0) return C < 0 ? -1 : 1;
  FA->DuplicateName = true;
  FB->DuplicateName = true;
  return int(FA->FieldNo) - int(FB->FieldNo);
}

// ---------------------------------------------------------------------------
// TAttributeChain

TAttributeChain::TAttributeChain(TAttribute* AAttribute, TAttributeChain* APrev, int32_t AIndex)
    : Attribute(AAttribute), Index(AIndex), Prev(APrev) {
  // Links itself after Prev, replacing any Next that Prev had.
  if (Prev) Prev->Next = this;
}

TAttributeChain::~TAttributeChain() {
  // Detach both neighbours before freeing them, so that each link is freed
  // once whichever link the caller frees. Iterative: a long chain does not
  // recurse.
  TAttributeChain* P = Prev;
  TAttributeChain* N = Next;
  Prev = nullptr;
  Next = nullptr;
  while (P) {
    TAttributeChain* PP = P->Prev;
    P->Prev = nullptr;
    P->Next = nullptr;
    delete P;
    P = PP;
  }
  while (N) {
    TAttributeChain* NN = N->Next;
    N->Prev = nullptr;
    N->Next = nullptr;
    delete N;
    N = NN;
  }
}

TAttributeChain* TAttributeChain::First() noexcept {
  TAttributeChain* C = this;
  while (C->Prev) C = C->Prev;
  return C;
}

TAttributeChain* TAttributeChain::Last() noexcept {
  TAttributeChain* C = this;
  while (C->Next) C = C->Next;
  return C;
}

// Named links add their name after a dot, and index links add "[n]": links ADDR, index 2 and
// STREET give "ADDR[2].STREET". Only this link and those after it are written.
std::string TAttributeChain::AsString() const {
  std::string Text;
  for (const TAttributeChain* C = this; C; C = C->Next) {
    if (C->Index < 0) {
      if (!Text.empty()) Text += '.';
      if (C->Attribute) Text += C->Attribute->Name;
    } else {
      Text += '[' + IntToStr(C->Index) + ']';
    }
  }
  return Text;
}

// ---------------------------------------------------------------------------
// TObjectType

TObjectType::~TObjectType() { Attributes.Clear(); }

TAttribute* TObjectType::GetAttributes(int32_t Index) const {
  return static_cast<TAttribute*>(Attributes.Get(Index));
}

namespace {

// The structured types, whose attributes a dot may follow, are the codes from tcObject to
// tcNestedTable.
bool IsStructuredType(uint16_t DataType) noexcept {
  return DataType >= tcObject && DataType <= tcNestedTable;
}

// A decimal integer of 32 bits, nothing else.
bool ParseIndex(const std::string& S, int32_t& Value) {
  if (S.empty()) return false;
  size_t I = 0;
  bool Neg = false;
  if (S[0] == '-' || S[0] == '+') {
    Neg = S[0] == '-';
    I = 1;
  }
  // A lone sign is refused, as is an empty string.
  if (I >= S.size()) return false;
  int64_t V = 0;
  for (; I < S.size(); ++I) {
    if (S[I] < '0' || S[I] > '9') return false;
    V = V * 10 + (S[I] - '0');
    // The loop stops once V passes 2147483648, so V cannot overflow. The sign is applied before
    // the range check, so "-2147483648" is accepted and "2147483648" is refused.
    if (V > int64_t(INT32_MAX) + 1) return false;
  }
  if (Neg) V = -V;
  if (V < INT32_MIN || V > INT32_MAX) return false;
  Value = int32_t(V);
  return true;
}

}  // namespace

// Walks the path one step per loop and appends a link per step, matching uppercased attribute
// names of the current type. For "addr[2].street", step one reads ADDR and leaves "[2].STREET".
// Step two makes an index link for ELEMENT with index 2 in ADDR's type and consumes the dot. Step
// three reads STREET. Any failure frees the links made so far and returns null.
std::unique_ptr<TAttributeChain> TObjectType::FindAttributeChain(const std::string& APath) const {
  std::string Path = AnsiUpperCase(APath);
  // The last link made so far; it holds the links before it.
  std::unique_ptr<TAttributeChain> Chain;
  const TObjectType* Current = this;
  auto Fail = []() { return std::unique_ptr<TAttributeChain>(); };  // Chain frees itself
  for (int32_t Depth = 0;; ++Depth) {
    // Every step consumes path text, so the depth is bounded by the path;
    // the explicit limit keeps the chain short for hostile paths.
    if (Depth >= MaxAttributePathDepth || !Current) return Fail();
    size_t Start = 0;
    while (Start < Path.size() && uint8_t(Path[Start]) < 33) ++Start;
    Path.erase(0, Start);
    const size_t Dot = Path.find('.');
    const size_t Bracket = Path.find('[');
    int32_t Index = -1;
    std::string Name;
    bool DotFound = false;
    bool BracketFound = false;
    if (Bracket == 0) {
      const size_t Close = Path.find(']');
      if (Close == std::string::npos) return Fail();
      // The text between the brackets must be a plain decimal integer, so "[x]" fails.
      if (!ParseIndex(Path.substr(1, Close - 1), Index)) return Fail();
      Name = "ELEMENT";
      size_t Rest = Close + 1;
      if (Rest < Path.size() && Path[Rest] == '.') {
        ++Rest;
        DotFound = true;
      }
      Path.erase(0, Rest);
      BracketFound = true;
    } else if (Dot != std::string::npos && (Bracket == std::string::npos || Dot < Bracket)) {
      Name = Path.substr(0, Dot);
      Path.erase(0, Dot + 1);
      DotFound = true;
    } else if (Dot == std::string::npos && Bracket == std::string::npos) {
      Name = Path;
      Path.clear();
    } else {
      Name = Path.substr(0, Bracket);
      // The "[" is left in the path so the next step reads the index.
      Path.erase(0, Bracket);
      BracketFound = true;
    }
    TAttribute* Found = nullptr;
    for (int32_t I = 0; I < Current->AttributeCount(); ++I) {
      TAttribute* A = Current->GetAttributes(I);
      if (A && AnsiUpperCase(A->Name) == Name) {
        Found = A;
        break;
      }
    }
    if (!Found) return Fail();
    auto Link = std::make_unique<TAttributeChain>(Found, Chain.get(), Index);
    // Link's Prev now points at the old chain, and freeing Link frees the whole chain, so the old
    // owner must let go.
    Chain.release();  // now held through Link's Prev
    Chain = std::move(Link);
    // A dot may only follow a structured attribute. The link already exists, so a failure here
    // frees it with the rest.
    if (DotFound && !IsStructuredType(Found->DataType)) return Fail();
    Current = Found->ObjectType;
    // The walk continues only when a dot was consumed or an index follows.
    if (!(DotFound || (BracketFound && !Path.empty()))) break;
  }
  return Chain;
}

TAttribute* TObjectType::FindAttribute(const std::string& Path) const {
  std::unique_ptr<TAttributeChain> C = FindAttributeChain(Path);
  // The chain is freed on return. The attribute pointer remains usable because the chain's
  // destructor does not touch it.
  return C ? C->Attribute : nullptr;
}

TAttribute* TObjectType::AttributeByName(const std::string& Path) const {
  TAttribute* A = FindAttribute(Path);
  if (!A) throw Exception(Format("Attribute %s not found", {Path}));
  return A;
}

std::unique_ptr<TAttributeChain> TObjectType::AttributeChainByName(const std::string& Path) const {
  std::unique_ptr<TAttributeChain> C = FindAttributeChain(Path);
  if (!C) throw Exception(Format("Attribute %s not found", {Path}));
  // Any link holds the chain: hand out the first.
  return std::unique_ptr<TAttributeChain>(C.release()->First());
}

// ---------------------------------------------------------------------------
// TAttribute, TDBObject

TAttribute::~TAttribute() {
  if (ObjectType) ObjectType->Release();
  ObjectType = nullptr;
}

void TAttribute::SetObjectType(TObjectType* Value) {
  // Taking the new reference first keeps the object alive when the same value is set again.
  if (Value) Value->AddRef();
  if (ObjectType) ObjectType->Release();
  ObjectType = Value;
}

TDBObject::~TDBObject() {
  if (ObjectType) ObjectType->Release();
  ObjectType = nullptr;
}

void TDBObject::SetObjectType(TObjectType* Value) {
  // Same order as TAttribute::SetObjectType, for the same reason.
  if (Value) Value->AddRef();
  if (ObjectType) ObjectType->Release();
  ObjectType = Value;
}

void TDBObject::GetAttributeValue(const std::string&, void*& Value, uint16_t&, bool& IsBlank,
                                  bool& NativeBuffer) {
  // The base object has no attributes: every value reads as blank with no buffer, writes are
  // ignored and every attribute reports null.
  Value = nullptr;
  IsBlank = true;
  NativeBuffer = true;
}

void TDBObject::SetAttributeValue(const std::string&, const void*, uint16_t) {}

bool TDBObject::GetAttributeIsNull(const std::string&) { return true; }

// ---------------------------------------------------------------------------
// Hooks

TBeforeValidateHook BeforeValidateHook = nullptr;
TAfterValidateHook AfterValidateHook = nullptr;
TTextHook TextHook = nullptr;

void RunBeforeValidateHook(TObject* Pool, TObject* Connection) {
  // Hooks are null until set, and each runner does nothing while its hook is unset.
  if (BeforeValidateHook) BeforeValidateHook(Pool, Connection);
}

void RunAfterValidateHook() {
  if (AfterValidateHook) AfterValidateHook();
}

// With no hook installed, the text is cleared rather than left as passed in.
void RunTextHook(std::string& Text) { Text = TextHook ? TextHook() : std::string(); }

}  // namespace ax
