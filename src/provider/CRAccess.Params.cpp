// Parameter descriptors: single values and row arrays, large objects held
// by reference, encrypted values; the marker list; shared value objects.
#include "provider/CRAccess.h"
#include "rtl/SysUtils.h"

namespace ax {

// The variant only refers to the rows and does not own them. Rows_ frees them, so FreeBuffer
// clears Value whenever Value still refers to rows.
Variant ParamRowsToVariant(TParamRowArray* Rows) noexcept {
  return Variant::FromByRef(varParamRows, Rows);
}

TParamRowArray* ParamRowsFromVariant(const Variant& V) noexcept {
  // The kind check is the only guard on the cast. Callers use a null result to mean "Value holds a
  // single value, not rows".
  if (V.VarType() != varParamRows) return nullptr;
  return static_cast<TParamRowArray*>(V.VPointer());
}

namespace {

bool IsSharedRef(const Variant& V) noexcept { return V.VarType() == varSharedObject; }

// Array variants are converted with VarArrayToBytes. Any other variant is read as its string form,
// one byte per char.
TBytes VariantBytes(const Variant& V) {
  if (V.IsArray()) return VarArrayToBytes(V);
  std::string S = V.AsString();
  return TBytes(S.begin(), S.end());
}

// The encryptor always receives a non-null pointer, even for zero-length data, because data() of
// an empty vector may be null.
const uint8_t kNoData = 0;

}  // namespace

// ---------------------------------------------------------------------------
// TParamDesc

TParamDesc::~TParamDesc() {
  // Destructors must not throw, so errors from freeing are swallowed. FreeObject runs first, while
  // DataType still decides which rows hold objects. The encrypted copy is then released, and the
  // row buffer is dropped last.
  try {
    FreeObject();
  } catch (...) {
  }
  if (EncryptedObject) {
    EncryptedObject->Release();
    EncryptedObject = nullptr;
  }
  try {
    FreeBuffer();
  } catch (...) {
  }
}

void TParamDesc::CheckRange(int32_t Index) const {
  // Index 0 always passes, even when ArraySize is 0. With ArraySize 1, index 1 fails (1 >= 1).
  // With ArraySize 3, indexes 0..2 pass and 3 fails.
  if (Index < 0 || (Index >= 1 && Index >= ArraySize))
    throw ERangeError(SArrayIndexOutOfRange);
}

void TParamDesc::AllocBuffer() {
  // Below two rows the single value lives directly in Value. make_unique of the vector gives
  // ArraySize empty variants.
  if (ArraySize < 2) return;
  Rows_ = std::make_unique<TParamRowArray>(size_t(ArraySize));
  Value = ParamRowsToVariant(Rows_.get());
}

void TParamDesc::FreeBuffer() {
  // FreeObject runs first so that object-typed rows give up their objects. The loop then releases
  // shared references held under any other data type. Value is cleared only when it refers to the
  // rows, so a single value survives.
  FreeObject();
  if (Rows_) {
    // Rows hold one reference to each shared object they carry, whatever
    // the data type they were stored under.
    for (Variant& Row : *Rows_)
      if (IsSharedRef(Row)) {
        if (TSharedObject* Obj = TSharedObject::FromVariant(Row)) Obj->Release();
        Row.Clear();
      }
    Rows_.reset();
  }
  if (ParamRowsFromVariant(Value)) Value.Clear();
}

Variant& TParamDesc::GetItemRef(int32_t Index) {
  CheckRange(Index);
  // When ArraySize is 0 or 1, any index that passes CheckRange (only 0) maps to Value itself.
  if (ArraySize < 2) return Value;
  if (!Rows_) throw ERangeError(SArrayIndexOutOfRange);
  return (*Rows_)[size_t(Index)];
}

bool TParamDesc::GetItemNull(int32_t Index) {
  // For a single value the answer comes from the IsNull flag, not from Value. An object row is
  // null when it has no object or its blob reports null. Any other shared object counts as not
  // null.
  if (ArraySize == 1) return IsNull;
  const Variant& Row = GetItemRef(Index);
  if (IsObjectDataType() && IsSharedRef(Row)) {
    TSharedObject* Obj = TSharedObject::FromVariant(Row);
    if (!Obj) return true;
    if (auto* Blob = dynamic_cast<TBlob*>(Obj)) return Blob->IsNull();
    return false;
  }
  return Row.IsEmpty() || Row.IsNull();
}

void TParamDesc::SetItemNull(int32_t Index, bool AValue) {
  // Passing false does nothing: a row stops being null only when it receives a value. An object
  // row keeps its object, and only a blob's content is cleared in place.
  if (!AValue) return;
  if (ArraySize == 1) {
    SetNull(true);
    return;
  }
  if (IsObjectDataType()) {
    Variant& Row = GetItemRef(Index);
    if (IsSharedRef(Row))
      if (auto* Blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(Row))) Blob->Clear();
    return;
  }
  SetItemValue(Index, Variant());
}

TSharedObject* TParamDesc::GetItemObject(int32_t Index) {
  return TSharedObject::FromVariant(GetItemRef(Index));
}

void TParamDesc::SetItemObject(int32_t Index, TSharedObject* Obj) {
  Variant& Row = GetItemRef(Index);
  // Each row holds one reference. Returning early on the same object avoids a second AddRef, and
  // also keeps the Release below from freeing an object that is about to be stored again. A null
  // Obj stores a Null variant, not an empty one.
  TSharedObject* Old = IsSharedRef(Row) ? TSharedObject::FromVariant(Row) : nullptr;
  if (Obj == Old && IsSharedRef(Row)) return;
  if (Old) Old->Release();
  if (Obj) {
    Obj->AddRef();
    Obj->ToVariant(Row);
  } else {
    Row = Variant::Null();
  }
}

void TParamDesc::GetItemValue(int32_t Index, Variant& AValue) { AValue = GetItemRef(Index); }

void TParamDesc::StoreRow(int32_t Index, const Variant& V) {
  // A shared object is routed through SetItemObject so the row takes its own reference. A plain
  // value first releases any object the row held.
  if (IsSharedRef(V)) {
    SetItemObject(Index, TSharedObject::FromVariant(V));
    return;
  }
  Variant& Row = GetItemRef(Index);
  if (&Row == &V) return;  // the row's own value: clearing it would lose it
  if (IsSharedRef(Row))
    if (TSharedObject* Old = TSharedObject::FromVariant(Row)) Old->Release();
  Row.Clear();
  Row = V;
}

void TParamDesc::SetItemValue(int32_t Index, const Variant& AValue) {
  // IsNull is computed from the plain value, not the encrypted one. In the row path IsNull is left
  // unchanged. The self-check on Value covers a caller passing the descriptor's own Value back in.
  CheckRange(Index);
  // Without an encryptor the value is stored as given, not copied first:
  // an executemany stores every value of every row here.
  Variant Encrypted;
  if (Encryptor) Encrypted = EncryptValue(AValue);
  const Variant& Stored = Encryptor ? Encrypted : AValue;
  if (ArraySize < 2) {
    if (&Stored != &Value) {
      Value.Clear();
      Value = Stored;
    }
    IsNull = AValue.IsEmpty() || AValue.IsNull();
    return;
  }
  StoreRow(Index, Stored);
}

void TParamDesc::TakeItemValue(int32_t Index, Variant&& AValue) {
  // A shared object's reference count and an encrypted copy are
  // SetItemValue's to handle.
  if (Encryptor || IsSharedRef(AValue)) {
    SetItemValue(Index, AValue);
    return;
  }
  // For a single value IsNull is set before the self-check, so even a self-move updates it. A row
  // that held a shared object releases it before the moved value replaces it.
  CheckRange(Index);
  Variant& Target = ArraySize < 2 ? Value : GetItemRef(Index);
  if (ArraySize < 2) IsNull = AValue.IsEmpty() || AValue.IsNull();
  if (&Target == &AValue) return;
  if (ArraySize >= 2 && IsSharedRef(Target))
    if (TSharedObject* Old = TSharedObject::FromVariant(Target)) Old->Release();
  Target.Clear();
  Target = std::move(AValue);
}

void TParamDesc::Assign(const TParamDesc& Source) {
  // Only the descriptor's settings are copied. The value, the rows, ArraySize, the encryptor, the
  // held objects and the two stored ints are left as they are.
  Name = Source.Name;
  DataType = Source.DataType;
  SubDataType = Source.SubDataType;
  ParamType = Source.ParamType;
  Size = Source.Size;
  IsNull = Source.IsNull;
  StoredFlagOn_ = Source.StoredFlagOn_;
  StoredFlag_ = Source.StoredFlag_;
  OverridableStoredFlag_ = Source.OverridableStoredFlag_;
}

void TParamDesc::Clear() {
  // When ArraySize is already 1 this changes nothing, so the single value stays. A blob is kept
  // and only its content is cleared.
  SetArraySize(1);
  if (ValueObject) ValueObject->Clear();
}

int32_t TParamDesc::GetMaxStringSize(TCRConnection* Connection) {
  Variant V;
  Connection->GetProp(pcMaxStringSize, V);
  return V.AsInteger();
}

void TParamDesc::SetDataType(uint16_t AValue) {
  if (AValue == DataType) return;
  // FreeObject runs before DataType changes, so it still sees the old type's objects. Rows are
  // rebuilt empty at the same count.
  FreeObject();
  if (ArraySize >= 2) {
    FreeBuffer();
    AllocBuffer();
  }
  DataType = AValue;
}

void TParamDesc::SetArraySize(int32_t AValue) {
  if (AValue == ArraySize) return;
  // Any change of count discards every row value. For example, going from 3 to 5 gives five empty
  // rows, and going from 3 to 1 leaves Value empty. IsNull is not touched.
  FreeBuffer();
  ArraySize = AValue;
  AllocBuffer();
}

void TParamDesc::SetSize(int32_t AValue) {
  if (AValue == Size) return;
  // Changing Size empties the rows of an array, but a single value is kept.
  bool Rows = ArraySize >= 2;
  if (Rows) FreeBuffer();
  Size = AValue;
  if (Rows) AllocBuffer();
}

void TParamDesc::SetValue(const Variant& AValue) {
  if (TParamRowArray* Source = ParamRowsFromVariant(AValue)) {
    // The rows belong to whoever made the reference: keep a copy of them.
    SetValueArray(std::make_unique<TParamRowArray>(*Source));
    return;
  }
  if (ArraySize >= 2) {
    // A single value replaces the rows.
    FreeBuffer();
    ArraySize = 1;
  }
  // The encrypted form is what gets stored, while IsNull still follows the plain value.
  Value = Encryptor ? EncryptValue(AValue) : AValue;
  IsNull = AValue.IsEmpty() || AValue.IsNull();
}

void TParamDesc::SetValueArray(std::unique_ptr<TParamRowArray> ARows) {
  FreeBuffer();
  IsNull = false;
  // Null or empty input leaves ArraySize 0, an empty Value and IsNull false.
  if (!ARows || ARows->empty()) {
    ArraySize = 0;
    Value.Clear();
    return;
  }
  // Each row holds its own reference to a shared object it carries.
  for (Variant& Row : *ARows)
    if (IsSharedRef(Row))
      if (TSharedObject* Obj = TSharedObject::FromVariant(Row)) Obj->AddRef();
  // A single row is not reference-counted in Value (FreeBuffer releases only rows). The reference
  // added above is therefore given back, and ARows is destroyed on return.
  if (ARows->size() == 1) {
    // One row is a single value.
    ArraySize = 1;
    Value = (*ARows)[0];
    if (IsSharedRef(Value))
      if (TSharedObject* Obj = TSharedObject::FromVariant(Value)) Obj->Release();
    return;
  }
  // This check guards the int32 conversion of the row count.
  if (ARows->size() > size_t(INT32_MAX)) throw ERangeError(SArrayIndexOutOfRange);
  ArraySize = int32_t(ARows->size());
  Rows_ = std::move(ARows);
  Value = ParamRowsToVariant(Rows_.get());
}

void TParamDesc::CreateObject() {
  if (!IsObjectDataType()) return;
  // tcLobWide blobs are made Unicode and the other object types are not. For a single value,
  // SetObject may store an encrypted copy in Value while ValueObject keeps the plain blob.
  bool Wide = DataType == tcLobWide;
  if (ArraySize < 2) {
    if (!ValueObject) {
      TBlob* Blob = NewShared<TBlob>(Wide);
      ValueObject = Blob;
      SetObject(Blob);
    }
    return;
  }
  // Rows that already hold an object keep it. For a new blob, SetItemObject takes the row's
  // reference and Release gives back the one it was created with.
  for (int32_t I = 0; I < ArraySize; ++I) {
    Variant& Row = GetItemRef(I);
    if (IsSharedRef(Row) && TSharedObject::FromVariant(Row)) continue;
    TBlob* Blob = NewShared<TBlob>(Wide);
    SetItemObject(I, Blob);
    Blob->Release();
  }
}

void TParamDesc::FreeObject() {
  if (!IsObjectDataType()) return;
  // With rows, every shared reference is released and nulled, and ValueObject is left as is.
  // Without rows, Value is cleared only when it points at ValueObject. An encrypted copy there
  // stays, held by EncryptedObject.
  if (Rows_) {
    for (Variant& Row : *Rows_)
      if (IsSharedRef(Row)) {
        if (TSharedObject* Obj = TSharedObject::FromVariant(Row)) Obj->Release();
        Row = Variant::Null();
      }
    return;
  }
  if (ValueObject) {
    // Value must not keep pointing at the object once it may be gone.
    if (IsSharedRef(Value) && TSharedObject::FromVariant(Value) == ValueObject) Value.Clear();
    ValueObject->Release();
    ValueObject = nullptr;
  }
}

TSharedObject* TParamDesc::GetObject() const {
  return IsSharedRef(Value) ? TSharedObject::FromVariant(Value) : nullptr;
}

void TParamDesc::SetObject(TSharedObject* Obj) {
  // Without an encryptor, Value refers to Obj with no AddRef here, so the reference is the
  // caller's or ValueObject's.
  Value.Clear();
  if (!Obj) return;
  if (!Encryptor) {
    Obj->ToVariant(Value);
    return;
  }
  auto* Blob = dynamic_cast<TBlob*>(Obj);
  // Only a blob of a LOB type can be encrypted. tcObject and any other object are rejected.
  if (!Blob || !(DataType >= tcLobBinary && DataType <= tcLobWide))
    throw Exception(Format(SDataTypeCantBeEncrypted, {IntToStr(DataType)}));
  TBytes Plain = Blob->GetAsBytes();
  // The kind code passed to the encryptor is chosen by LOB type, and for text by whether the blob
  // is Unicode.
  uint16_t Kind = DataType == tcLobBinary ? 27 : (Blob->GetIsUnicode() ? 33 : 32);
  uint32_t Len = uint32_t(Plain.size());
  Variant Encrypted = Encryptor(Plain.empty() ? &kNoData : Plain.data(), Kind, Len);
  // The copy shares the caller's content only while it stays plain: the
  // encrypted bytes go to content of its own, so the caller's blob keeps
  // its plain value.
  TBlob* Copy = Blob->Clone(false, Len == 0);
  // Only one encrypted copy is held at a time, and the previous one is released before the new one
  // is stored.
  if (EncryptedObject) EncryptedObject->Release();
  EncryptedObject = Copy;
  // An empty blob is not given encrypted content, so its copy stays empty.
  if (Len != 0) {
    Copy->IsUnicode = Blob->GetIsUnicode();
    Copy->SetAsBytes(VariantBytes(Encrypted));
  }
  Copy->ToVariant(Value);
}

void TParamDesc::SetNull(bool AValue) {
  IsNull = AValue;
  // A shared object in Value, and the rows of an array, stay as they are and only the flag
  // changes. For a single value, true stores Null and false stores an empty variant.
  if (!IsSharedRef(Value) && ArraySize == 1) {
    if (AValue)
      Value = Variant::Null();
    else
      Value.Clear();
  }
}

Variant TParamDesc::EncryptValue(const Variant& Plain) {
  // Null and empty values are passed on unencrypted.
  if (Plain.IsEmpty() || Plain.IsNull()) return Plain;
  TBytes Data;
  uint16_t Kind = 0;
  switch (DataType) {
    case tcAnsiStr:
    case tcAnsiStrRef: {
      std::string S = Plain.AsString();
      Data.assign(S.begin(), S.end());
      Kind = 1;
      break;
    }
    case tcWideStr:
    case tcWideStrRef: {
      std::u16string W = Plain.AsWideString();
      // Each UTF-16 unit becomes two bytes, low byte first. For example, u"A" (0x0041) gives bytes
      // 41 00.
      Data.resize(W.size() * 2);
      for (size_t I = 0; I < W.size(); ++I) {
        Data[2 * I] = uint8_t(W[I] & 0xFF);
        Data[2 * I + 1] = uint8_t(W[I] >> 8);
      }
      Kind = 3;
      break;
    }
    case tcBinFixed:
    case tcBinVar:
    case tcBinVarRef:
      Data = VariantBytes(Plain);
      Kind = 27;
      break;
    case tcLobBinary:
    case tcLobAnsi:
    case tcLobWide: {
      std::string S = Plain.AsString();
      Data.assign(S.begin(), S.end());
      Kind = 27;
      break;
    }
    default:
      throw Exception(Format(SDataTypeCantBeEncrypted, {IntToStr(DataType)}));
  }
  uint32_t Len = uint32_t(Data.size());
  Variant Result = Encryptor(Data.empty() ? &kNoData : Data.data(), Kind, Len);
  // Zero-length data still goes through the encryptor, but the plain value is returned.
  if (Len == 0) return Plain;
  return Result;
}

// ---------------------------------------------------------------------------
// TParamDescs

int32_t TParamDescs::IndexOfParam(const std::string& Name) const {
  // This is a linear scan, so with duplicate names the first one wins.
  for (int32_t I = 0; I < Count(); ++I)
    if (SameText(GetItem(I)->GetName(), Name)) return I;
  return -1;
}

TParamDesc* TParamDescs::FindParam(const std::string& Name) const {
  int32_t I = IndexOfParam(Name);
  return I >= 0 ? GetItem(I) : nullptr;
}

TParamDesc* TParamDescs::ParamByName(const std::string& Name) const {
  int32_t I = IndexOfParam(Name);
  // An absent name reports index -1 in the list error.
  if (I < 0) throw EListError(Format(SListIndexOutOfBounds, {I}));
  return GetItem(I);
}

// ---------------------------------------------------------------------------
// TDAParamInfo / TDAParamsInfo

void TDAParamInfo::Assign(const TPersistent* Source) {
  // Pointer members (ParamRef, FieldDesc, SB) are copied as pointers, so both infos share the same
  // objects. Other source types go to the base Assign.
  if (auto* S = dynamic_cast<const TDAParamInfo*>(Source)) {
    SQLName = S->SQLName;
    ParamRef = S->ParamRef;
    StartPosition = S->StartPosition;
    EndPosition = S->EndPosition;
    FieldDesc = S->FieldDesc;
    Old = S->Old;
    ParamType = S->ParamType;
    SB = S->SB;
    return;
  }
  TPersistent::Assign(Source);
}

TDAParamInfo* TDAParamsInfo::Add() {
  // Items_ owns each info. The returned pointer stays valid across later Adds, because each info
  // has its own heap allocation, until Clear.
  Items_.push_back(std::make_unique<TDAParamInfo>());
  return Items_.back().get();
}

TDAParamInfo* TDAParamsInfo::GetItem(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Format(SListIndexOutOfBounds, {Index}));
  return Items_[size_t(Index)].get();
}

// ---------------------------------------------------------------------------
// TCRSharedObject

void TCRSharedObject::GetAsString(std::string&) { AbstractError(); }

// At this level any text, even empty text, only marks the object not null.
void TCRSharedObject::SetAsString(const std::string&) { IsNull = false; }

void TCRSharedObject::Assign(TCRSharedObject* Source) {
  // Only the null flag is copied, and a null Source leaves it as it is.
  if (Source) IsNull = Source->IsNull;
}

}  // namespace ax
