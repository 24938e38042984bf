// Vectors of numbers: element stores (half, single and double floats, signed
// and unsigned bytes, packed bits), the binary16 conversions, and TCRVector,
// the reference-counted dense or sparse vector with its bracketed text form
// and raw byte form.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "rtl/FormatSettings.h"
#include "rtl/Object.h"
#include "rtl/Types.h"
#include "rtl/Variant.h"

namespace ax {

// ---------------------------------------------------------------------------
// binary16 <-> binary32

float HalfToSingle(uint16_t H) noexcept;
uint16_t SingleToHalf(float F) noexcept;
// Order of two binary16 patterns; False when either is a NaN or both are zeros.
bool HalfGreater(uint16_t A, uint16_t B) noexcept;

// ---------------------------------------------------------------------------
// Element stores

using THalfVectorArray = std::vector<uint16_t>;
using TSingleVectorArray = std::vector<float>;
using TDoubleVectorArray = std::vector<double>;
using TShortIntVectorArray = std::vector<int8_t>;
using TByteVectorArray = std::vector<uint8_t>;
using TCRVectorIndexArray = std::vector<uint32_t>;

class TCRVector;
class TCRVectorValue;

using TCRVectorValueClass = TClassRef<TCRVectorValue, TCRVector*>;

// A growable byte array of fixed-size items (host byte order) with typed
// access, per-item text and variant conversion and comparison.
class TCRVectorValue : public TObject {
  AX_CLASS(TCRVectorValue, TObject)
 public:
  explicit TCRVectorValue(TCRVector* AOwner) : Owner(AOwner) {}
  ~TCRVectorValue() override = default;

  virtual void SetCount(int32_t N);
  virtual void GetItemText(std::string& S, int32_t Index);
  virtual void SetItemText(int32_t Index, const std::string& S);
  virtual void GetItemVariant(Variant& V, int32_t Index);
  virtual void SetItemVariant(int32_t Index, const Variant& V);
  virtual void SetBytes(const void* P, int32_t Size);
  virtual void Exchange(int32_t I, int32_t J) = 0;
  virtual int32_t CompareItem(TCRVectorValue* Other, int32_t Index) = 0;

  int32_t GetCount() const noexcept { return Count; }
  int32_t GetItemSize() const noexcept { return ItemSize; }
  TCRVector* GetOwner() const noexcept { return Owner; }
  const TBytes& GetData() const noexcept { return Data; }
  void EnsureCount(int32_t Index);
  // Address of item Index; grows the store to reach it. nullptr when the
  // store is still empty (or Index is negative).
  uint8_t* ItemAddress(int32_t Index);
  int32_t Compare(TCRVectorValue* Other);
  virtual int32_t ByteSize() const noexcept { return Count * ItemSize; }
  void CopyTo(TCRVectorValue* Dest);

 protected:
  // Text under the owner's precision and format settings.
  std::string FloatText(double Value) const;
  double TextToFloat(const std::string& S) const;

  TCRVector* Owner = nullptr;
  TBytes Data;
  int32_t Count = 0;
  int32_t ItemSize = 1;
};

template <class T>
class TCRTypedVectorValue : public TCRVectorValue {
 public:
  explicit TCRTypedVectorValue(TCRVector* AOwner) : TCRVectorValue(AOwner) {
    ItemSize = sizeof(T);
  }
  T GetItem(int32_t Index) {
    T R{};
    if (uint8_t* P = ItemAddress(Index)) std::memcpy(&R, P, sizeof(T));
    return R;
  }
  void SetItem(int32_t Index, T Value) {
    if (uint8_t* P = ItemAddress(Index)) std::memcpy(P, &Value, sizeof(T));
  }
  void GetArray(std::vector<T>& A) const {
    A.resize(static_cast<size_t>(Count));
    if (Count > 0) std::memcpy(A.data(), Data.data(), static_cast<size_t>(Count) * sizeof(T));
  }
  void SetArray(const std::vector<T>& A);
  void Exchange(int32_t I, int32_t J) override {
    T X = GetItem(I);
    SetItem(I, GetItem(J));
    SetItem(J, X);
  }
};

class TCRHalfVectorValue : public TCRTypedVectorValue<uint16_t> {
  AX_CLASS(TCRHalfVectorValue, TCRVectorValue)
 public:
  using TCRTypedVectorValue::TCRTypedVectorValue;
  uint16_t GetRawItem(int32_t Index) { return TCRTypedVectorValue::GetItem(Index); }
  void SetRawItem(int32_t Index, uint16_t H) { TCRTypedVectorValue::SetItem(Index, H); }
  float GetItem(int32_t Index) { return HalfToSingle(GetRawItem(Index)); }
  void SetItem(int32_t Index, float F) { SetRawItem(Index, SingleToHalf(F)); }
  void GetItemText(std::string& S, int32_t Index) override;
  void SetItemText(int32_t Index, const std::string& S) override;
  void GetItemVariant(Variant& V, int32_t Index) override;
  void SetItemVariant(int32_t Index, const Variant& V) override;
  int32_t CompareItem(TCRVectorValue* Other, int32_t Index) override;
};

class TCRSingleVectorValue : public TCRTypedVectorValue<float> {
  AX_CLASS(TCRSingleVectorValue, TCRVectorValue)
 public:
  using TCRTypedVectorValue::TCRTypedVectorValue;
  void GetItemText(std::string& S, int32_t Index) override;
  void SetItemText(int32_t Index, const std::string& S) override;
  void GetItemVariant(Variant& V, int32_t Index) override;
  void SetItemVariant(int32_t Index, const Variant& V) override;
  int32_t CompareItem(TCRVectorValue* Other, int32_t Index) override;
};

class TCRDoubleVectorValue : public TCRTypedVectorValue<double> {
  AX_CLASS(TCRDoubleVectorValue, TCRVectorValue)
 public:
  using TCRTypedVectorValue::TCRTypedVectorValue;
  void GetItemText(std::string& S, int32_t Index) override;
  void SetItemText(int32_t Index, const std::string& S) override;
  void GetItemVariant(Variant& V, int32_t Index) override;
  void SetItemVariant(int32_t Index, const Variant& V) override;
  int32_t CompareItem(TCRVectorValue* Other, int32_t Index) override;
};

class TCRShortIntVectorValue : public TCRTypedVectorValue<int8_t> {
  AX_CLASS(TCRShortIntVectorValue, TCRVectorValue)
 public:
  using TCRTypedVectorValue::TCRTypedVectorValue;
  void GetItemText(std::string& S, int32_t Index) override;
  void SetItemText(int32_t Index, const std::string& S) override;
  void GetItemVariant(Variant& V, int32_t Index) override;
  void SetItemVariant(int32_t Index, const Variant& V) override;
  int32_t CompareItem(TCRVectorValue* Other, int32_t Index) override;
};

class TCRByteVectorValue : public TCRTypedVectorValue<uint8_t> {
  AX_CLASS(TCRByteVectorValue, TCRVectorValue)
 public:
  using TCRTypedVectorValue::TCRTypedVectorValue;
  void GetItemText(std::string& S, int32_t Index) override;
  void SetItemText(int32_t Index, const std::string& S) override;
  void GetItemVariant(Variant& V, int32_t Index) override;
  void SetItemVariant(int32_t Index, const Variant& V) override;
  int32_t CompareItem(TCRVectorValue* Other, int32_t Index) override;
};

// One bit per element, least significant bit first; sizes are multiples of 8.
class TCRBitVectorValue : public TCRVectorValue {
  AX_CLASS(TCRBitVectorValue, TCRVectorValue)
 public:
  using TCRVectorValue::TCRVectorValue;
  void SetCount(int32_t N) override;
  void SetBytes(const void* P, int32_t Size) override;
  int32_t ByteSize() const noexcept override { return ByteCount; }
  bool GetItem(int32_t Index);
  // Value exactly 1 sets the bit; anything else clears it.
  void SetItem(int32_t Index, int32_t Value);
  void GetArray(TByteVectorArray& A) const;
  void SetArray(const TByteVectorArray& A);
  void GetItemText(std::string& S, int32_t Index) override;
  void SetItemText(int32_t Index, const std::string& S) override;
  void GetItemVariant(Variant& V, int32_t Index) override;
  void SetItemVariant(int32_t Index, const Variant& V) override;
  void Exchange(int32_t I, int32_t J) override;
  int32_t CompareItem(TCRVectorValue* Other, int32_t Index) override;

 private:
  int32_t ByteCount = 0;
};

// ---------------------------------------------------------------------------
// Vectors

enum : uint16_t {
  tcVariantVector = 42,
  tcFloat16Vector = 43,
  tcFloat32Vector = 44,
  tcFloat64Vector = 45,
  tcInt8Vector = 46,
  tcUInt8Vector = 47,
  tcBitVector = 48,
  tcSparseVariantVector = 49,
  tcSparseFloat16Vector = 50,
  tcSparseFloat32Vector = 51,
  tcSparseFloat64Vector = 52,
  tcSparseInt8Vector = 53,
  tcSparseUInt8Vector = 54,
};

struct TSparseItem {
  uint32_t Index = 0;
  Variant Value;
};
using TSparseVectorArray = std::vector<TSparseItem>;

// A reference-counted vector of numbers of one element type, dense or
// sparse. The count starts at 1 and is not atomic; the last Release frees
// the vector. Create with MakeRef<TCRVector>(VectorType, Dimensions) (the
// settings come from virtual methods and are taken in AfterConstruction).
class TCRVector : public TObject {
  AX_CLASS(TCRVector, TObject)
  friend class TCRVectorValue;

 public:
  TCRVector(uint16_t AVectorType, int32_t ADimensions)
      : VectorType(AVectorType), Dimensions(ADimensions) {}
  TCRVector(const TCRVector&) = delete;
  TCRVector& operator=(const TCRVector&) = delete;
  ~TCRVector() override;
  void AfterConstruction() override;

  // Reference counting.
  int32_t RefCount() const noexcept { return RefCount_; }
  void AddRef() noexcept { ++RefCount_; }
  void Release();

  // The shared value object's operations.
  virtual bool GetIsNull() const;
  virtual void SetIsNull(bool Flag);
  virtual void GetAsString(std::string& S);
  virtual void SetAsString(const std::string& S);
  virtual void Assign(TCRVector* Source);

  // Settings that depend only on the class and the type code.
  virtual int32_t GetPrecision(uint16_t AVectorType) const;
  virtual int32_t GetMaxDimensions(uint16_t AVectorType) const;
  virtual int32_t GetLowIndex() const;
  virtual char GetOpenBracket() const;
  virtual char GetCloseBracket() const;
  virtual char GetSeparator() const;
  virtual char GetDecimalSeparator() const;
  virtual bool IsSparseType(uint16_t AVectorType) const;
  virtual void GetTypeName(std::string& Name, uint16_t AVectorType) const;
  virtual TCRVectorValueClass GetValueClass(uint16_t AVectorType) const;

  virtual void SetItemText(int32_t Position, const std::string& S);
  virtual void ScanText(const std::string& S, int32_t& First, int32_t& Last,
                        int32_t& ElementCount, int32_t& ItemCount);
  virtual void SetBytes(const void* P, int32_t Size);
  virtual void GetBytes(const void*& P, int32_t& Size);
  virtual int32_t Compare(TCRVector* Other);

  std::string AsString() {
    std::string S;
    GetAsString(S);
    return S;
  }

  uint16_t GetVectorType() const noexcept { return VectorType; }
  bool GetIsSparse() const noexcept { return IsSparse; }
  int32_t GetDimensions() const noexcept { return Dimensions; }
  int32_t GetPrecisionValue() const noexcept { return Precision; }
  int32_t GetLowIndexValue() const noexcept { return LowIndex; }
  const TFormatSettings& GetFormatSettings() const noexcept { return FormatSettings; }
  TCRVectorValue* GetValues() const noexcept { return Values.get(); }
  const TCRVectorIndexArray& GetIndexes() const noexcept { return Indexes; }

  void SetCapacity(int32_t N);
  void SetDimensions(int32_t N);
  void Clear() { SetCapacity(0); }
  int32_t GetCount() const noexcept { return Values ? Values->GetCount() : 0; }
  void BeginUpdate() noexcept { Updating = true; }
  void EndUpdate();

  uint16_t GetAsHalf(int32_t Index);
  void SetAsHalf(int32_t Index, uint16_t Value);
  float GetAsSingle(int32_t Index);
  void SetAsSingle(int32_t Index, float Value);
  double GetAsDouble(int32_t Index);
  void SetAsDouble(int32_t Index, double Value);
  int8_t GetAsShortInt(int32_t Index);
  void SetAsShortInt(int32_t Index, int8_t Value);
  uint8_t GetAsByte(int32_t Index);
  void SetAsByte(int32_t Index, uint8_t Value);
  bool GetAsBit(int32_t Index);
  void SetAsBit(int32_t Index, bool Value);

  void GetAsVariant(Variant& V, int32_t Index);
  Variant GetAsVariant(int32_t Index) {
    Variant V;
    GetAsVariant(V, Index);
    return V;
  }
  void SetAsVariant(int32_t Index, const Variant& V);

  THalfVectorArray GetAsHalfArray();
  void SetAsHalfArray(const THalfVectorArray& A);
  TSingleVectorArray GetAsSingleArray();
  void SetAsSingleArray(const TSingleVectorArray& A);
  TDoubleVectorArray GetAsDoubleArray();
  void SetAsDoubleArray(const TDoubleVectorArray& A);
  TShortIntVectorArray GetAsShortIntArray();
  void SetAsShortIntArray(const TShortIntVectorArray& A);
  TByteVectorArray GetAsByteArray();
  void SetAsByteArray(const TByteVectorArray& A);
  TByteVectorArray GetAsBitArray();
  void SetAsBitArray(const TByteVectorArray& A);
  TSparseVectorArray GetAsSparseArray();
  void SetAsSparseArray(const TSparseVectorArray& A);

  // Position of the stored item for element Index, or -(insertion + 1).
  int32_t FindIndex(uint32_t Index) const;

 protected:
  void CheckType(std::initializer_list<uint16_t> Codes) const;
  void CheckIndex(int32_t Index) const;
  // Store position for element Index of a sparse vector, adding an item
  // when the index is new.
  int32_t SparseWritePos(int32_t Index);
  void AddIndex(uint32_t Index);
  // Removes the item a failed sparse write had just added at Pos.
  void DropNewItem(int32_t Pos);
  void SortIndexes();
  void CheckNotSparseArray() const;
  // SetAsVariant without the index check (the sparse-array writer checks
  // its indexes against the largest vector itself).
  void WriteVariant(int32_t Index, const Variant& V);

  uint16_t VectorType = 0;
  bool IsSparse = false;
  bool Updating = false;
  int32_t Dimensions = 0;
  int32_t Precision = 0;
  int32_t LowIndex = 1;
  char OpenBracket = '[';
  char CloseBracket = ']';
  char Separator = ',';
  TFormatSettings FormatSettings;
  std::unique_ptr<TCRVectorValue> Values;
  TCRVectorIndexArray Indexes;

 private:
  int32_t RefCount_ = 1;
};

}  // namespace ax
