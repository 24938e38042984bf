// Parameter descriptors, the marker positions of a statement and the shared
// value objects.
//
// Part of the CRAccess unit: include "provider/CRAccess.h" rather than this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRBuilder.h"

namespace ax {

// The rows of a parameter of an array execution.
using TParamRowArray = std::vector<Variant>;
// Kind of the variant by which a descriptor's Value refers to its rows.
constexpr uint16_t varParamRows = varByRef | varArray | varVariant;

// A variant referring to Rows (not owning them).
Variant ParamRowsToVariant(TParamRowArray* Rows) noexcept;
// The rows a variant made by ParamRowsToVariant refers to; null for any other variant.
TParamRowArray* ParamRowsFromVariant(const Variant& V) noexcept;

class TParamDesc : public TObject {
  AX_CLASS(TParamDesc, TObject)
 public:
  TParamDesc() = default;
  ~TParamDesc() override;
  TParamDesc(const TParamDesc&) = delete;
  TParamDesc& operator=(const TParamDesc&) = delete;

  virtual void AllocBuffer();
  virtual void FreeBuffer();
  virtual bool GetItemNull(int32_t Index);
  virtual void SetItemNull(int32_t Index, bool Value);
  virtual TSharedObject* GetItemObject(int32_t Index);
  virtual void SetItemObject(int32_t Index, TSharedObject* Obj);
  virtual void GetItemValue(int32_t Index, Variant& Value);
  virtual void SetItemValue(int32_t Index, const Variant& Value);
  // SetItemValue for a value the caller gives up: a plain value (no shared
  // object, no encryptor) is moved in instead of copied, as an executemany
  // stores every value of every row.
  void TakeItemValue(int32_t Index, Variant&& Value);
  virtual void Assign(const TParamDesc& Source);
  virtual void Clear();
  virtual int32_t GetMinDefaultSize() const { return 0; }
  // The largest size of a string parameter: the connection's property 26.
  static int32_t GetMaxStringSize(TCRConnection* Connection);
  virtual void SetDataType(uint16_t Value);
  virtual void SetSubDataType(uint16_t Value) { SubDataType = Value; }
  virtual void SetParamType(TParamDirection Value) { ParamType = Value; }
  virtual void SetArraySize(int32_t Value);
  virtual void SetSize(int32_t Value);
  virtual void GetValue(Variant& Value) const { Value = this->Value; }
  virtual void SetValue(const Variant& Value);
  // Adopts a row array (null: none); ArraySize becomes its length.
  virtual void SetValueArray(std::unique_ptr<TParamRowArray> Rows);
  virtual void SetValueArrayRef(std::unique_ptr<TParamRowArray> Rows) {
    SetValueArray(std::move(Rows));
  }
  // The place of one row (the single value when ArraySize is 1).
  virtual Variant& GetItemRef(int32_t Index);
  virtual void CreateObject();
  virtual void FreeObject();
  virtual bool IsObjectDataType() const { return IsObjectDataType(DataType); }
  virtual TSharedObject* GetObject() const;
  virtual void SetObject(TSharedObject* Obj);
  virtual bool GetNull() const { return IsNull; }
  virtual void SetNull(bool Value);
  virtual void SetStoredFlagOn(bool Value) { StoredFlagOn_ = Value; }
  virtual bool GetOverridableStoredFlag() const { return OverridableStoredFlag_; }
  virtual void SetOverridableStoredFlag(bool Value) { OverridableStoredFlag_ = Value; }

  static bool IsObjectDataType(uint16_t DataType) noexcept {
    return (DataType >= tcLobBinary && DataType <= tcLobWide) || DataType == tcObject;
  }

  const std::string& GetName() const noexcept { return Name; }
  void SetName(const std::string& Value) { Name = Value; }
  uint16_t GetDataType() const noexcept { return DataType; }
  uint16_t GetSubDataType() const noexcept { return SubDataType; }
  TParamDirection GetParamType() const noexcept { return ParamType; }
  int32_t GetArraySize() const noexcept { return ArraySize; }
  int32_t GetSize() const noexcept { return Size; }
  bool GetStoredFlagOn() const noexcept { return StoredFlagOn_; }
  void SetStoredFlag(bool Value) noexcept { StoredFlag_ = Value; }
  bool GetStoredFlag() const noexcept { return StoredFlag_; }
  int32_t GetStoredInt() const noexcept { return StoredInt_; }
  void SetStoredInt(int32_t V) noexcept { StoredInt_ = V; }
  int32_t GetSecondStoredInt() const noexcept { return SecondStoredInt_; }
  void SetSecondStoredInt(int32_t V) noexcept { SecondStoredInt_ = V; }
  void SetEncryptor(const TEncryptionMethod& Value) { Encryptor = Value; }
  const TEncryptionMethod& GetEncryptor() const noexcept { return Encryptor; }
  TBlob* GetValueObject() const noexcept { return ValueObject; }
  TSharedObject* GetEncryptedObject() const noexcept { return EncryptedObject; }

  TCRCommand* Owner = nullptr;

 protected:
  void CheckRange(int32_t Index) const;
  Variant EncryptValue(const Variant& Plain);
  // Stores V into the row at Index (ArraySize 2 or more), keeping the
  // reference count of a shared object the row holds or receives.
  void StoreRow(int32_t Index, const Variant& V);
  TParamRowArray* Rows() const noexcept { return Rows_.get(); }

  std::string Name;
  uint16_t DataType = tcNone;
  uint16_t SubDataType = tcNone;
  TParamDirection ParamType = pdUnknown;
  int32_t Size = 0;
  int32_t StoredInt_ = 0;
  int32_t SecondStoredInt_ = 0;
  Variant Value;
  bool IsNull = true;
  bool StoredFlagOn_ = true;
  bool StoredFlag_ = false;
  bool OverridableStoredFlag_ = false;
  TBlob* ValueObject = nullptr;  // one reference held
  int32_t ArraySize = 1;
  TEncryptionMethod Encryptor;
  TSharedObject* EncryptedObject = nullptr;  // one reference held

 private:
  std::unique_ptr<TParamRowArray> Rows_;
};

// The command's owning list of descriptors.
class TParamDescs : public TCRObjectList {
  AX_CLASS(TParamDescs, TCRObjectList)
 public:
  TParamDesc* GetItem(int32_t Index) const {
    return static_cast<TParamDesc*>(TCRObjectList::Get(Index));
  }
  TParamDesc* operator[](int32_t Index) const { return GetItem(Index); }
  // The first descriptor whose name equals Name with only a-z / A-Z folded; -1 when none.
  int32_t IndexOfParam(const std::string& Name) const;
  TParamDesc* FindParam(const std::string& Name) const;
  // The descriptor named Name, which must exist: EListError "List index (-1) out of
  // bounds" when there is none.
  TParamDesc* ParamByName(const std::string& Name) const;
};

// One marker of a statement: its name, the descriptor, and the 1-based
// positions in the final text of the "?" written for it and of the
// character after it.
class TDAParamInfo : public TPersistent {
  AX_CLASS(TDAParamInfo, TPersistent)
 public:
  void Assign(const TPersistent* Source) override;

  std::string SQLName;
  TParamDesc* ParamRef = nullptr;
  int32_t StartPosition = 0;
  int32_t EndPosition = 0;
  // Filled by the update SQL generator: the field the marker stands for,
  // whether it stands for the field's old value, the direction, and the
  // generator's builder that holds the marker (positions are then relative
  // to that builder).
  TFieldDesc* FieldDesc = nullptr;
  bool Old = false;
  TParamDirection ParamType = pdUnknown;
  AnsiStringBuilder* SB = nullptr;
};

class TDAParamsInfo : public TObject {
  AX_CLASS(TDAParamsInfo, TObject)
 public:
  TDAParamInfo* Add();
  void Clear() { Items_.clear(); }
  int32_t Count() const noexcept { return int32_t(Items_.size()); }
  // "List index (%d) out of bounds" outside 0 .. Count - 1.
  TDAParamInfo* GetItem(int32_t Index) const;
  TDAParamInfo* operator[](int32_t Index) const { return GetItem(Index); }
  void SetItem(int32_t Index, const TDAParamInfo& Value) { GetItem(Index)->Assign(&Value); }

 private:
  std::vector<std::unique_ptr<TDAParamInfo>> Items_;
};

// ---------------------------------------------------------------------------
// Shared value objects

// A reference-counted value that knows whether it is null and reads itself
// from text.
class TCRSharedObject : public TSharedObject {
  AX_CLASS(TCRSharedObject, TSharedObject)
 public:
  virtual TCRSharedObject* GetSelf() { return this; }
  virtual bool GetIsNull() const { return IsNull; }
  virtual void SetIsNull(bool Value) { IsNull = Value; }
  virtual void GetAsString(std::string& Text);
  virtual void SetAsString(const std::string& Text);
  virtual void Assign(TCRSharedObject* Source);

 protected:
  bool IsNull = true;
};

class TCRCursor : public TSharedObject {
  AX_CLASS(TCRCursor, TSharedObject)
 public:
  virtual TCRCursor* GetSelf() { return this; }
};

}  // namespace ax
