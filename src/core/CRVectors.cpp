// TCRVector: dense and sparse vectors, their text and byte forms.
#include "core/CRVectors.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/CRFunctions.Runtime.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Linear search of the allowed type codes.
bool InCodes(uint16_t Code, std::initializer_list<uint16_t> Codes) {
  return std::find(Codes.begin(), Codes.end(), Code) != Codes.end();
}

// Trims blanks and control characters (codes up to 32) from both ends.
std::string TrimCtl(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32) --E;
  return S.substr(B, E - B);
}

// True for the half, single and double stores; Assign converts only between these.
bool IsFloatStore(TCRVectorValue* S) {
  return S->Is<TCRHalfVectorValue>() || S->Is<TCRSingleVectorValue>() ||
         S->Is<TCRDoubleVectorValue>();
}

// Item I of a float store as a double.
double FloatItem(TCRVectorValue* S, int32_t I) {
  // Precondition: S is one of the three float stores; anything not half or single is read as
  // double.
  if (S->Is<TCRHalfVectorValue>()) return static_cast<TCRHalfVectorValue*>(S)->GetItem(I);
  if (S->Is<TCRSingleVectorValue>()) return static_cast<TCRSingleVectorValue*>(S)->GetItem(I);
  return static_cast<TCRDoubleVectorValue*>(S)->GetItem(I);
}

// Stores V as item I of a float store, rounded to its width (half floats
// through 32 bits, as the typed setters do).
void SetFloatItem(TCRVectorValue* S, int32_t I, double V) {
  if (S->Is<TCRHalfVectorValue>())
    static_cast<TCRHalfVectorValue*>(S)->SetItem(I, static_cast<float>(V));
  else if (S->Is<TCRSingleVectorValue>())
    static_cast<TCRSingleVectorValue*>(S)->SetItem(I, static_cast<float>(V));
  else
    static_cast<TCRDoubleVectorValue*>(S)->SetItem(I, V);
}

// Message CheckNotSparseArray throws when a sparse vector is used as a plain array.
const char* kSparseArray =
    "Cannot access a sparse vector as a consistent array. Use AsSparseArray instead.";

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

void TCRVector::AfterConstruction() {
  // The settings come from the virtual getters, so a subclass's overrides apply; they must be set
  // before SetDimensions, which reads IsSparse and Values.
  OpenBracket = GetOpenBracket();
  CloseBracket = GetCloseBracket();
  Separator = GetSeparator();
  FormatSettings = ax::FormatSettings();
  FormatSettings.DecimalSeparator = GetDecimalSeparator();
  IsSparse = IsSparseType(VectorType);
  Precision = GetPrecision(VectorType);
  LowIndex = GetLowIndex();
  // The store class follows VectorType; an unsupported type throws here.
  Values = GetValueClass(VectorType).Create(this);
  // A dense vector gets Dimensions zeroed items; a sparse one starts with none.
  SetDimensions(Dimensions);
}

TCRVector::~TCRVector() {
  // Empties the store before it is released.
  if (Values) Values->SetCount(0);
  RefCount_ = 0;
}

// Deletes the object when the last reference goes; a count already at zero or below raises an
// assertion instead.
void TCRVector::Release() {
  if (RefCount_ <= 0)
    throw EAssertionFailed(ClassName() + ".Free RefCount = " + std::to_string(RefCount_));
  if (RefCount_ == 1) {
    // Nothing may touch members after deleting itself, hence the immediate return.
    delete this;
    return;
  }
  --RefCount_;
}

// ---------------------------------------------------------------------------
// Settings of the class

int32_t TCRVector::GetPrecision(uint16_t) const { return 0; }
// Default upper bound on dimensions, also the index range a sparse or undimensioned vector may
// use.
int32_t TCRVector::GetMaxDimensions(uint16_t) const { return 65535; }
// Elements are numbered from 1 by default.
int32_t TCRVector::GetLowIndex() const { return 1; }
char TCRVector::GetOpenBracket() const { return '['; }
char TCRVector::GetCloseBracket() const { return ']'; }
char TCRVector::GetSeparator() const { return ','; }
char TCRVector::GetDecimalSeparator() const { return '.'; }

// Assumes the sparse type codes form one contiguous range; the bit type has no sparse form.
bool TCRVector::IsSparseType(uint16_t AVectorType) const {
  return AVectorType >= tcSparseVariantVector && AVectorType <= tcSparseUInt8Vector;
}

void TCRVector::GetTypeName(std::string& Name, uint16_t AVectorType) const {
  switch (AVectorType) {
    case tcVariantVector: case tcSparseVariantVector: Name = "Variant"; break;
    case tcFloat16Vector: case tcSparseFloat16Vector: Name = "Float16"; break;
    case tcFloat32Vector: case tcSparseFloat32Vector: Name = "Float32"; break;
    case tcFloat64Vector: case tcSparseFloat64Vector: Name = "Float64"; break;
    case tcInt8Vector: case tcSparseInt8Vector: Name = "Int8"; break;
    case tcUInt8Vector: case tcSparseUInt8Vector: Name = "UInt8"; break;
    case tcBitVector: Name = "Bit"; break;
    default: Name.clear();
  }
}

// Only the float, integer and bit types have a store class; the variant types reach the default
// and throw.
TCRVectorValueClass TCRVector::GetValueClass(uint16_t AVectorType) const {
  switch (AVectorType) {
    case tcFloat16Vector: case tcSparseFloat16Vector:
      return ClassRefOf<TCRHalfVectorValue, TCRVectorValue, TCRVector*>();
    case tcFloat32Vector: case tcSparseFloat32Vector:
      return ClassRefOf<TCRSingleVectorValue, TCRVectorValue, TCRVector*>();
    case tcFloat64Vector: case tcSparseFloat64Vector:
      return ClassRefOf<TCRDoubleVectorValue, TCRVectorValue, TCRVector*>();
    case tcInt8Vector: case tcSparseInt8Vector:
      return ClassRefOf<TCRShortIntVectorValue, TCRVectorValue, TCRVector*>();
    case tcUInt8Vector: case tcSparseUInt8Vector:
      return ClassRefOf<TCRByteVectorValue, TCRVectorValue, TCRVector*>();
    case tcBitVector:
      return ClassRefOf<TCRBitVectorValue, TCRVectorValue, TCRVector*>();
    default:
      throw Exception("Unsupported vector type");
  }
}

// ---------------------------------------------------------------------------
// Size

void TCRVector::SetCapacity(int32_t N) {
  // Keeps Indexes as long as the store; a negative N leaves both empty.
  Values->SetCount(N);
  Indexes.resize(static_cast<size_t>(std::max(N, 0)));
}

void TCRVector::SetDimensions(int32_t N) {
  // Valid dimensions run from 0 to the class maximum, 65535 by default.
  int32_t Max = GetMaxDimensions(VectorType);
  if (N < 0 || N > Max)
    throw Exception(Format("Invalid vector dimensions. The value must be in range 0 - %d.", {Max}));
  int32_t Old = Dimensions;
  Dimensions = N;
  try {
    // A dense vector is resized to N items; a sparse vector's items and indexes are emptied, so
    // callers refill it afterwards.
    SetCapacity(IsSparse ? 0 : N);
  } catch (...) {
    // The store refused the size: keep the dimensions it still has.
    Dimensions = Old;
    throw;
  }
}

void TCRVector::EndUpdate() {
  // Sparse writes during a bulk update append unsorted, so the indexes are sorted once here.
  if (Updating && IsSparse) SortIndexes();
  Updating = false;
}

// Null means the vector holds no items, which for a dense vector means zero dimensions.
bool TCRVector::GetIsNull() const { return GetCount() == 0; }
// The argument is ignored: any call clears the vector.
void TCRVector::SetIsNull(bool) { Clear(); }

// ---------------------------------------------------------------------------
// Checks and sparse bookkeeping

void TCRVector::CheckType(std::initializer_list<uint16_t> Codes) const {
  // The vector's own type name goes into the error message.
  if (!InCodes(VectorType, Codes)) {
    std::string Name;
    GetTypeName(Name, VectorType);
    throw Exception(Format("Cannot access a %s vector as desired type", {Name}));
  }
}

void TCRVector::CheckIndex(int32_t Index) const {
  int64_t Dims = Dimensions;
  // A vector without declared dimensions takes any index up to the largest
  // vector the class allows (a dense one grows to reach it).
  if (Dims == 0) Dims = GetMaxDimensions(VectorType);
  // Example: LowIndex 1 with Dimensions 3 allows 1 to 3; with Dimensions 0 it allows 1 to 65535 by
  // default.
  int64_t High = static_cast<int64_t>(LowIndex) + Dims - 1;
  if (Index < LowIndex || (Dims > 0 && Index > High))
    throw Exception(Format("Index out of range. The value must be in range %d - %d.",
                           {LowIndex, High}));
}

void TCRVector::CheckNotSparseArray() const {
  if (IsSparse) throw Exception(kSparseArray);
}

// Returns the position of Index among the stored indexes, or -(insertion point + 1) when it is
// absent; Hi is bounded by both the store count and the index array.
int32_t TCRVector::FindIndex(uint32_t Index) const {
  int32_t Lo = 0;
  int32_t Hi = std::min(GetCount(), static_cast<int32_t>(Indexes.size())) - 1;
  if (Updating && IsSparse) {
    // A bulk fill sorts at its end: until then the indexes are in the order
    // they were written. Writes in ascending order only append.
    if (Hi < 0 || Indexes[static_cast<size_t>(Hi)] < Index) return -(Hi + 2);
    for (int32_t I = 0; I <= Hi; ++I)
      if (Indexes[static_cast<size_t>(I)] == Index) return I;
    return -(Hi + 2);
  }
  while (Lo <= Hi) {
    int32_t Mid = Lo + (Hi - Lo) / 2;
    uint32_t X = Indexes[static_cast<size_t>(Mid)];
    if (X == Index) return Mid;
    if (X < Index)
      Lo = Mid + 1;
    else
      Hi = Mid - 1;
  }
  // Example: [2, 5, 9] searched for 6 stops with Lo = 2, giving -3.
  return -(Lo + 1);
}

// Runs after the store has grown by one: the new index goes into the last slot and is sorted in at
// once unless a bulk update defers it.
void TCRVector::AddIndex(uint32_t Index) {
  Indexes.resize(static_cast<size_t>(GetCount()));
  if (!Indexes.empty()) Indexes.back() = Index;
  if (!Updating) SortIndexes();
}

// Orders Indexes ascending and moves the store's items along with them.
void TCRVector::SortIndexes() {
  int32_t N = std::min(GetCount(), static_cast<int32_t>(Indexes.size()));
  if (N < 2) return;
  // Order lists original positions in ascending index order; the stable sort keeps equal indexes
  // in their written order.
  std::vector<int32_t> Order(static_cast<size_t>(N));
  std::iota(Order.begin(), Order.end(), 0);
  std::stable_sort(Order.begin(), Order.end(), [this](int32_t A, int32_t B) {
    return Indexes[static_cast<size_t>(A)] < Indexes[static_cast<size_t>(B)];
  });
  // Cur[i]: original item now at position i; Where[o]: position of original o.
  std::vector<int32_t> Cur(Order.size()), Where(Order.size());
  std::iota(Cur.begin(), Cur.end(), 0);
  std::iota(Where.begin(), Where.end(), 0);
  TCRVectorIndexArray Sorted(static_cast<size_t>(N));
  for (int32_t I = 0; I < N; ++I) {
    int32_t Orig = Order[static_cast<size_t>(I)];
    Sorted[static_cast<size_t>(I)] = Indexes[static_cast<size_t>(Orig)];
    int32_t J = Where[static_cast<size_t>(Orig)];
    if (J != I) {
      Values->Exchange(I, J);
      std::swap(Cur[static_cast<size_t>(I)], Cur[static_cast<size_t>(J)]);
      Where[static_cast<size_t>(Cur[static_cast<size_t>(I)])] = I;
      Where[static_cast<size_t>(Cur[static_cast<size_t>(J)])] = J;
    }
  }
  // Only the first N indexes are rewritten.
  std::copy(Sorted.begin(), Sorted.end(), Indexes.begin());
}

// For an existing index returns its position; otherwise appends one item and its index at the end
// and returns -(position + 1), leaving the sorting to AddIndex.
int32_t TCRVector::SparseWritePos(int32_t Index) {
  int32_t Pos = FindIndex(static_cast<uint32_t>(Index));
  if (Pos >= 0) return Pos;
  Pos = GetCount();
  Values->EnsureCount(Pos);
  Indexes.resize(static_cast<size_t>(GetCount()));
  Indexes[static_cast<size_t>(Pos)] = static_cast<uint32_t>(Index);
  return -(Pos + 1);
}

// Undoes the append from SparseWritePos by cutting store and indexes back to Pos items.
void TCRVector::DropNewItem(int32_t Pos) {
  Values->SetCount(Pos);
  Indexes.resize(static_cast<size_t>(Pos));
}

// Writes element Index through Write(position) and keeps the indexes in order.
#define AX_VECTOR_WRITE(Index_, Write_)                            \
  do {                                                             \
    if (!IsSparse) {                                               \
      int32_t Pos_ = (Index_) - LowIndex;                          \
      Write_;                                                      \
    } else {                                                       \
      int32_t Pos_ = SparseWritePos(Index_);                       \
      bool New_ = Pos_ < 0;                                        \
      if (New_) Pos_ = -Pos_ - 1;                                  \
      try {                                                        \
        Write_;                                                    \
      } catch (...) {                                              \
        if (New_) DropNewItem(Pos_);                               \
        throw;                                                     \
      }                                                            \
      if (New_) AddIndex(static_cast<uint32_t>(Index_));           \
    }                                                              \
  } while (0)

// Position of element Index for reading; -1 for an unset sparse element.
#define AX_VECTOR_READPOS(Index_) \
  (IsSparse ? FindIndex(static_cast<uint32_t>(Index_)) : (Index_) - LowIndex)

// ---------------------------------------------------------------------------
// Typed access

uint16_t TCRVector::GetAsHalf(int32_t Index) {
  CheckType({tcFloat16Vector, tcSparseFloat16Vector});
  CheckIndex(Index);
  int32_t Pos = AX_VECTOR_READPOS(Index);
  // An unset sparse element reads as 0; the value is the raw half pattern.
  return Pos < 0 ? 0 : static_cast<TCRHalfVectorValue*>(Values.get())->GetRawItem(Pos);
}

void TCRVector::SetAsHalf(int32_t Index, uint16_t Value) {
  CheckType({tcFloat16Vector, tcSparseFloat16Vector});
  CheckIndex(Index);
  auto* S = static_cast<TCRHalfVectorValue*>(Values.get());
  AX_VECTOR_WRITE(Index, S->SetRawItem(Pos_, Value));
}

float TCRVector::GetAsSingle(int32_t Index) {
  CheckType({tcFloat16Vector, tcFloat32Vector, tcSparseFloat16Vector, tcSparseFloat32Vector});
  // Half vectors read through GetAsHalf, which does its own index check, and widen the pattern to
  // float.
  if (VectorType == tcFloat16Vector || VectorType == tcSparseFloat16Vector)
    return HalfToSingle(GetAsHalf(Index));
  CheckIndex(Index);
  int32_t Pos = AX_VECTOR_READPOS(Index);
  return Pos < 0 ? 0.0f : static_cast<TCRSingleVectorValue*>(Values.get())->GetItem(Pos);
}

void TCRVector::SetAsSingle(int32_t Index, float Value) {
  CheckType({tcFloat16Vector, tcFloat32Vector, tcSparseFloat16Vector, tcSparseFloat32Vector});
  if (VectorType == tcFloat16Vector || VectorType == tcSparseFloat16Vector) {
    // The value is rounded to half precision before it is stored.
    SetAsHalf(Index, SingleToHalf(Value));
    return;
  }
  CheckIndex(Index);
  auto* S = static_cast<TCRSingleVectorValue*>(Values.get());
  AX_VECTOR_WRITE(Index, S->SetItem(Pos_, Value));
}

double TCRVector::GetAsDouble(int32_t Index) {
  CheckType({tcFloat16Vector, tcFloat32Vector, tcFloat64Vector, tcSparseFloat16Vector,
             tcSparseFloat32Vector, tcSparseFloat64Vector});
  // The narrower widths delegate to GetAsSingle, which for half delegates again.
  if (VectorType != tcFloat64Vector && VectorType != tcSparseFloat64Vector)
    return GetAsSingle(Index);
  CheckIndex(Index);
  int32_t Pos = AX_VECTOR_READPOS(Index);
  return Pos < 0 ? 0.0 : static_cast<TCRDoubleVectorValue*>(Values.get())->GetItem(Pos);
}

void TCRVector::SetAsDouble(int32_t Index, double Value) {
  CheckType({tcFloat16Vector, tcFloat32Vector, tcFloat64Vector, tcSparseFloat16Vector,
             tcSparseFloat32Vector, tcSparseFloat64Vector});
  if (VectorType != tcFloat64Vector && VectorType != tcSparseFloat64Vector) {
    // The value is narrowed to float first, and for half vectors rounded once more.
    SetAsSingle(Index, static_cast<float>(Value));
    return;
  }
  CheckIndex(Index);
  auto* S = static_cast<TCRDoubleVectorValue*>(Values.get());
  AX_VECTOR_WRITE(Index, S->SetItem(Pos_, Value));
}

int8_t TCRVector::GetAsShortInt(int32_t Index) {
  CheckType({tcInt8Vector, tcSparseInt8Vector});
  CheckIndex(Index);
  int32_t Pos = AX_VECTOR_READPOS(Index);
  return Pos < 0 ? 0 : static_cast<TCRShortIntVectorValue*>(Values.get())->GetItem(Pos);
}

void TCRVector::SetAsShortInt(int32_t Index, int8_t Value) {
  CheckType({tcInt8Vector, tcSparseInt8Vector});
  CheckIndex(Index);
  auto* S = static_cast<TCRShortIntVectorValue*>(Values.get());
  AX_VECTOR_WRITE(Index, S->SetItem(Pos_, Value));
}

uint8_t TCRVector::GetAsByte(int32_t Index) {
  CheckType({tcUInt8Vector, tcSparseUInt8Vector});
  CheckIndex(Index);
  int32_t Pos = AX_VECTOR_READPOS(Index);
  return Pos < 0 ? 0 : static_cast<TCRByteVectorValue*>(Values.get())->GetItem(Pos);
}

void TCRVector::SetAsByte(int32_t Index, uint8_t Value) {
  CheckType({tcUInt8Vector, tcSparseUInt8Vector});
  CheckIndex(Index);
  auto* S = static_cast<TCRByteVectorValue*>(Values.get());
  AX_VECTOR_WRITE(Index, S->SetItem(Pos_, Value));
}

bool TCRVector::GetAsBit(int32_t Index) {
  CheckType({tcBitVector});
  CheckIndex(Index);
  // Bit vectors are always dense, so the position is the index minus LowIndex.
  return static_cast<TCRBitVectorValue*>(Values.get())->GetItem(Index - LowIndex);
}

void TCRVector::SetAsBit(int32_t Index, bool Value) {
  CheckType({tcBitVector});
  CheckIndex(Index);
  static_cast<TCRBitVectorValue*>(Values.get())->SetItem(Index - LowIndex, Value ? 1 : 0);
}

void TCRVector::GetAsVariant(Variant& V, int32_t Index) {
  // An unset sparse element reads as an int8 zero; any store type is accepted.
  V = Variant(int8_t(0));
  CheckIndex(Index);
  int32_t Pos = AX_VECTOR_READPOS(Index);
  if (Pos >= 0) Values->GetItemVariant(V, Pos);
}

void TCRVector::SetAsVariant(int32_t Index, const Variant& V) {
  // No type check here: the store's SetItemVariant decides how the variant is read.
  CheckIndex(Index);
  WriteVariant(Index, V);
}

// Writes without an index check; SetAsSparseArray checks its range before calling this.
void TCRVector::WriteVariant(int32_t Index, const Variant& V) {
  TCRVectorValue* S = Values.get();
  AX_VECTOR_WRITE(Index, S->SetItemVariant(Pos_, V));
}

// ---------------------------------------------------------------------------
// Whole arrays

THalfVectorArray TCRVector::GetAsHalfArray() {
  CheckType({tcFloat16Vector, tcSparseFloat16Vector});
  THalfVectorArray A;
  // A dense store copies its items directly; a sparse one is expanded to Dimensions elements, with
  // 0 for every unset element.
  if (VectorType == tcFloat16Vector) {
    static_cast<TCRHalfVectorValue*>(Values.get())->GetArray(A);
  } else {
    A.resize(static_cast<size_t>(Dimensions));
    for (int32_t I = 0; I < Dimensions; ++I) A[static_cast<size_t>(I)] = GetAsHalf(LowIndex + I);
  }
  return A;
}

void TCRVector::SetAsHalfArray(const THalfVectorArray& A) {
  CheckNotSparseArray();
  CheckType({tcFloat16Vector});
  // The store is resized first, and SetArray then overwrites every item.
  SetDimensions(static_cast<int32_t>(std::min<size_t>(A.size(), std::numeric_limits<int32_t>::max())));
  static_cast<TCRHalfVectorValue*>(Values.get())->SetArray(A);
}

TSingleVectorArray TCRVector::GetAsSingleArray() {
  CheckType({tcFloat16Vector, tcFloat32Vector, tcSparseFloat16Vector, tcSparseFloat32Vector});
  TSingleVectorArray A;
  if (VectorType == tcFloat32Vector) {
    static_cast<TCRSingleVectorValue*>(Values.get())->GetArray(A);
  } else {
    A.resize(static_cast<size_t>(Dimensions));
    for (int32_t I = 0; I < Dimensions; ++I) A[static_cast<size_t>(I)] = GetAsSingle(LowIndex + I);
  }
  return A;
}

void TCRVector::SetAsSingleArray(const TSingleVectorArray& A) {
  CheckNotSparseArray();
  CheckType({tcFloat16Vector, tcFloat32Vector});
  SetDimensions(static_cast<int32_t>(std::min<size_t>(A.size(), std::numeric_limits<int32_t>::max())));
  if (VectorType == tcFloat32Vector) {
    static_cast<TCRSingleVectorValue*>(Values.get())->SetArray(A);
  } else {
    // Half stores are filled one element at a time, so each value is rounded through SetAsSingle.
    for (int32_t I = 0; I < Dimensions; ++I) SetAsSingle(LowIndex + I, A[static_cast<size_t>(I)]);
  }
}

TDoubleVectorArray TCRVector::GetAsDoubleArray() {
  // This getter, unlike the other array getters, refuses sparse vectors.
  CheckNotSparseArray();
  CheckType({tcFloat16Vector, tcFloat32Vector, tcFloat64Vector});
  TDoubleVectorArray A;
  if (VectorType == tcFloat64Vector) {
    static_cast<TCRDoubleVectorValue*>(Values.get())->GetArray(A);
  } else {
    A.resize(static_cast<size_t>(Dimensions));
    for (int32_t I = 0; I < Dimensions; ++I) A[static_cast<size_t>(I)] = GetAsDouble(LowIndex + I);
  }
  return A;
}

void TCRVector::SetAsDoubleArray(const TDoubleVectorArray& A) {
  CheckNotSparseArray();
  CheckType({tcFloat16Vector, tcFloat32Vector, tcFloat64Vector});
  SetDimensions(static_cast<int32_t>(std::min<size_t>(A.size(), std::numeric_limits<int32_t>::max())));
  if (VectorType == tcFloat64Vector) {
    static_cast<TCRDoubleVectorValue*>(Values.get())->SetArray(A);
  } else {
    for (int32_t I = 0; I < Dimensions; ++I) SetAsDouble(LowIndex + I, A[static_cast<size_t>(I)]);
  }
}

TShortIntVectorArray TCRVector::GetAsShortIntArray() {
  CheckType({tcInt8Vector, tcSparseInt8Vector});
  TShortIntVectorArray A;
  if (VectorType == tcInt8Vector) {
    static_cast<TCRShortIntVectorValue*>(Values.get())->GetArray(A);
  } else {
    A.resize(static_cast<size_t>(Dimensions));
    for (int32_t I = 0; I < Dimensions; ++I) A[static_cast<size_t>(I)] = GetAsShortInt(LowIndex + I);
  }
  return A;
}

void TCRVector::SetAsShortIntArray(const TShortIntVectorArray& A) {
  CheckNotSparseArray();
  CheckType({tcInt8Vector});
  SetDimensions(static_cast<int32_t>(std::min<size_t>(A.size(), std::numeric_limits<int32_t>::max())));
  static_cast<TCRShortIntVectorValue*>(Values.get())->SetArray(A);
}

TByteVectorArray TCRVector::GetAsByteArray() {
  CheckType({tcUInt8Vector, tcSparseUInt8Vector});
  TByteVectorArray A;
  if (VectorType == tcUInt8Vector) {
    static_cast<TCRByteVectorValue*>(Values.get())->GetArray(A);
  } else {
    A.resize(static_cast<size_t>(Dimensions));
    for (int32_t I = 0; I < Dimensions; ++I) A[static_cast<size_t>(I)] = GetAsByte(LowIndex + I);
  }
  return A;
}

void TCRVector::SetAsByteArray(const TByteVectorArray& A) {
  CheckNotSparseArray();
  CheckType({tcUInt8Vector});
  SetDimensions(static_cast<int32_t>(std::min<size_t>(A.size(), std::numeric_limits<int32_t>::max())));
  static_cast<TCRByteVectorValue*>(Values.get())->SetArray(A);
}

TByteVectorArray TCRVector::GetAsBitArray() {
  CheckType({tcBitVector});
  TByteVectorArray A;
  static_cast<TCRBitVectorValue*>(Values.get())->GetArray(A);
  return A;
}

void TCRVector::SetAsBitArray(const TByteVectorArray& A) {
  CheckType({tcBitVector});
  // SetDimensions runs first, then SetArray, which refuses any length that is not a multiple of 8.
  SetDimensions(static_cast<int32_t>(std::min<size_t>(A.size(), std::numeric_limits<int32_t>::max())));
  static_cast<TCRBitVectorValue*>(Values.get())->SetArray(A);
}

// For a sparse vector returns only the stored items with their indexes, in stored order; for a
// dense one every element with its index.
TSparseVectorArray TCRVector::GetAsSparseArray() {
  TSparseVectorArray A;
  if (IsSparse) {
    int32_t N = std::min(GetCount(), static_cast<int32_t>(Indexes.size()));
    A.resize(static_cast<size_t>(N));
    for (int32_t I = 0; I < N; ++I) {
      TSparseItem& It = A[static_cast<size_t>(I)];
      It.Index = Indexes[static_cast<size_t>(I)];
      // Set first, so the entry has a value even if the store's getter writes nothing.
      It.Value = Variant(int8_t(0));
      Values->GetItemVariant(It.Value, I);
    }
  } else {
    A.resize(static_cast<size_t>(Dimensions));
    for (int32_t I = 0; I < Dimensions; ++I) {
      TSparseItem& It = A[static_cast<size_t>(I)];
      It.Index = static_cast<uint32_t>(LowIndex + I);
      GetAsVariant(It.Value, LowIndex + I);
    }
  }
  return A;
}

void TCRVector::SetAsSparseArray(const TSparseVectorArray& A) {
  if (!IsSparse)
    throw Exception(
        "Cannot access a consistent vector as a sparse array. Use appropriate AsArray instead.");
  // The array may name indexes beyond the declared dimensions (they grow to
  // the largest), but never beyond the largest vector the class allows; a
  // refused index leaves the vector as it was.
  const int64_t High = int64_t(LowIndex) + GetMaxDimensions(VectorType) - 1;
  for (const TSparseItem& It : A)
    if (int64_t(It.Index) < LowIndex || int64_t(It.Index) > High)
      throw Exception(Format("Index out of range. The value must be in range %d - %d.",
                             {LowIndex, High}));
  // Written in ascending order of index (the last write of an index wins),
  // each new item appends to the sorted indexes.
  TSparseVectorArray Sorted(A);
  // Sorting by index lets each new item append in order, and the stable sort keeps duplicates in
  // array order, so the later value overwrites the earlier one.
  std::stable_sort(Sorted.begin(), Sorted.end(),
                   [](const TSparseItem& X, const TSparseItem& Y) { return X.Index < Y.Index; });
  Clear();
  BeginUpdate();
  try {
    for (const TSparseItem& It : Sorted) {
      WriteVariant(static_cast<int32_t>(It.Index), It.Value);
      const int64_t Top = int64_t(It.Index) - LowIndex + 1;
      // Dimensions grows to cover the highest written index; index 10 with LowIndex 1 gives 10.
      if (Top > Dimensions) Dimensions = static_cast<int32_t>(Top);
    }
  } catch (...) {
    // Items written before the failure stay, and are sorted here.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// ---------------------------------------------------------------------------
// Text form

void TCRVector::GetAsString(std::string& S) {
  // Items are listed in storage order; a sparse vector lists its values without their indexes.
  // Example: a byte vector holding 1, 2, 3 gives "[1,2,3]".
  int32_t N = GetCount();
  S.clear();
  // About ten characters per item plus the brackets is reserved up front.
  S.reserve(static_cast<size_t>(N) * 10 + 2);
  S += OpenBracket;
  std::string Item;
  for (int32_t I = 0; I < N; ++I) {
    if (I > 0) S += Separator;
    Values->GetItemText(Item, I);
    S += Item;
  }
  S += CloseBracket;
}

void TCRVector::ScanText(const std::string& S, int32_t& First, int32_t& Last,
                         int32_t& ElementCount, int32_t& ItemCount) {
  First = Last = ElementCount = ItemCount = 0;
  size_t Open = S.find(OpenBracket);
  if (Open == std::string::npos) return;
  // First is the 1-based position of the character after the open bracket: "[1,2]" gives 2.
  First = static_cast<int32_t>(Open) + 2;
  int64_t Seps = 0;
  bool Other = false;
  size_t I = Open + 1;
  for (; I < S.size() && S[I] != CloseBracket; ++I) {
    if (S[I] == Separator)
      ++Seps;
    else if (S[I] != ' ')
      Other = true;
  }
  // Without a close bracket Last stays 0, which SetAsString rejects.
  if (I >= S.size()) return;
  Last = static_cast<int32_t>(I);  // 1-based position before the close bracket
  // Separators plus one, if anything else but blanks appears: "[1,2]" counts 2, "[ ]" counts 0 and
  // "[,]" counts 1.
  int64_t Count = Seps + (Other ? 1 : 0);
  ElementCount = ItemCount =
      static_cast<int32_t>(std::min<int64_t>(Count, std::numeric_limits<int32_t>::max()));
}

void TCRVector::SetAsString(const std::string& S) {
  int32_t First, Last, ElementCount, ItemCount;
  ScanText(S, First, Last, ElementCount, ItemCount);
  if (First == 0 || Last == 0) throw Exception("Invalid vector string");
  // Text that fails to read leaves the vector as it was: its elements,
  // indexes and dimensions are put back.
  const int32_t OldDimensions = Dimensions;
  // Only the bytes in use are snapshot, so the store can be restored exactly.
  const TBytes OldData(Values->GetData().begin(),
                       Values->GetData().begin() + Values->ByteSize());
  const int32_t OldCount = GetCount();
  const TCRVectorIndexArray OldIndexes = Indexes;
  try {
    SetDimensions(ElementCount);
    // Empty brackets leave a vector with zero dimensions.
    if (ElementCount == 0) return;
    BeginUpdate();
    try {
      // A sparse vector numbers the k-th text element from the low index,
      // as its text form lists its items.
      const int32_t Base = IsSparse ? LowIndex : 0;
      int32_t K = 0;
      // As 0-based offsets, Start is the character after the open bracket and End is the close
      // bracket; for "[1,2]" these are 1 and 4, giving "1" at Base and "2" at Base + 1.
      size_t Start = static_cast<size_t>(First - 1);
      size_t End = static_cast<size_t>(Last);  // 0-based end, exclusive
      for (size_t I = Start; I < End; ++I) {
        if (S[I] == Separator) {
          SetItemText(Base + K++, TrimCtl(S.substr(Start, I - Start)));
          Start = I + 1;
        }
      }
      SetItemText(Base + K, TrimCtl(S.substr(Start, End - Start)));
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
  } catch (...) {
    Dimensions = OldDimensions;
    // A snapshot of an empty store is passed as null so SetBytes empties the store.
    Values->SetBytes(OldCount > 0 ? OldData.data() : nullptr, static_cast<int32_t>(OldData.size()));
    Indexes = OldIndexes;
    throw;
  }
}

// For a dense vector Position is the store position; for a sparse one it is the element index, and
// a new index is appended and then sorted in.
void TCRVector::SetItemText(int32_t Position, const std::string& S) {
  TCRVectorValue* V = Values.get();
  if (!IsSparse) {
    V->SetItemText(Position, S);
    return;
  }
  int32_t Pos = SparseWritePos(Position);
  bool New = Pos < 0;
  if (New) Pos = -Pos - 1;
  try {
    V->SetItemText(Pos, S);
  } catch (...) {
    // Text that does not convert adds no item.
    if (New) DropNewItem(Pos);
    throw;
  }
  if (New) AddIndex(static_cast<uint32_t>(Position));
}

// ---------------------------------------------------------------------------
// Byte form, compare and assign

void TCRVector::SetBytes(const void* P, int32_t Size) {
  // Dimensions are left unchanged here.
  Values->SetBytes(P, Size);
  // The byte form carries no indexes: a sparse vector numbers the loaded
  // items from the low index so items and indexes stay paired.
  Indexes.resize(static_cast<size_t>(GetCount()));
  // A dense vector's indexes are only sized, not numbered.
  if (IsSparse)
    for (size_t I = 0; I < Indexes.size(); ++I) Indexes[I] = static_cast<uint32_t>(LowIndex + I);
}

// The pointer points into the store's own buffer and stays valid only until the store is resized.
void TCRVector::GetBytes(const void*& P, int32_t& Size) {
  if (GetCount() <= 0) {
    P = nullptr;
    Size = 0;
    return;
  }
  P = Values->ItemAddress(0);
  Size = Values->ByteSize();
}

int32_t TCRVector::Compare(TCRVector* Other) {
  if (!Other || !IsClass(Other, ClassType())) throw Exception("Invalid compare type");
  // Two dense vectors compare by item count first, then item by item.
  if (!IsSparse && !Other->IsSparse) return Values->Compare(Other->Values.get());
  // A sparse vector's items stand at their indexes: items at different
  // indexes differ whatever their values (the lower index sorts first).
  const int32_t N = GetCount(), M = Other->GetCount();
  // Example: a vector with 2 items is smaller than one with 3.
  if (N != M) return N < M ? -1 : 1;
  if (Other->Values->ClassType() != Values->ClassType()) throw Exception("Invalid compare type");
  for (int32_t I = 0; I < N; ++I) {
    const int64_t A = IsSparse ? int64_t(Indexes[size_t(I)]) : int64_t(LowIndex) + I;
    const int64_t B = Other->IsSparse ? int64_t(Other->Indexes[size_t(I)]) : int64_t(Other->LowIndex) + I;
    // Example: a sparse {2: 5} against {3: 5} gives -1 from the indexes alone.
    if (A != B) return A < B ? -1 : 1;
    if (int32_t R = Values->CompareItem(Other->Values.get(), I)) return R;
  }
  return 0;
}

void TCRVector::Assign(TCRVector* Source) {
  if (!Source) throw EInvalidCast("Invalid class typecast");
  // The target must be of the source's class.
  if (!IsClass(this, Source->ClassType())) throw Exception("Invalid assign type");
  if (Source == this) return;
  if (Source->Values->ClassType() == Values->ClassType()) {
    Source->Values->CopyTo(Values.get());
  } else {
    // Floats of another width are converted element by element (their bytes
    // mean nothing to this store); other element types cannot be assigned.
    if (!IsFloatStore(Values.get()) || !IsFloatStore(Source->Values.get()))
      throw Exception("Invalid assign type");
    const int32_t N = Source->GetCount();
    std::vector<double> Items(static_cast<size_t>(N));
    // The source values are read out before the store is resized.
    for (int32_t I = 0; I < N; ++I) Items[size_t(I)] = FloatItem(Source->Values.get(), I);
    Values->SetCount(0);
    Values->SetCount(N);
    for (int32_t I = 0; I < N; ++I) SetFloatItem(Values.get(), I, Items[size_t(I)]);
  }
  // The source's indexes are copied and cut or padded to the new item count.
  if (Source->IsSparse) {
    Indexes = Source->Indexes;
    Indexes.resize(static_cast<size_t>(GetCount()));
  } else {
    Indexes.resize(static_cast<size_t>(GetCount()));
    // A dense source gives a sparse target consecutive indexes from LowIndex, so items and indexes
    // stay paired.
    if (IsSparse)
      for (size_t I = 0; I < Indexes.size(); ++I) Indexes[I] = static_cast<uint32_t>(LowIndex + I);
  }
}

}  // namespace ax
