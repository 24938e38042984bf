// Variant: the run time's tagged value with the OLE numbering of kinds, its
// conversions, comparison and arithmetic, variant arrays, by-reference
// values and a registry of custom kinds (the BCD kind is one).
//
// Conversions follow the usual variant rules: numbers convert among
// themselves (floats to integers round half to even; values out of range
// raise EVariantOverflowError "Variant overflow"); text converts to numbers,
// dates and Booleans by the process format settings (a text that is no number
// raises the parser's EConvertError); Booleans are -1 and 0 as numbers and
// "True" / "False" as text; Empty is 0, "" or False; Null and kinds that
// cannot convert raise EVariantTypeCastError "Invalid variant type cast".
#pragma once

#include "rtl/Types.h"
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Bcd.h"
#include "rtl/Currency.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"

namespace ax {


// Kind codes.
enum : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,  // 16-bit signed
  varInteger = 0x0003,   // 32-bit signed
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,    // UTF-16 text
  varDispatch = 0x0009,
  varError = 0x000A,
  varBoolean = 0x000B,
  varVariant = 0x000C,   // element kind of variant arrays
  varUnknown = 0x000D,
  varDecimal = 0x000E,
  varShortInt = 0x0010,  // 8-bit signed
  varByte = 0x0011,      // 8-bit unsigned
  varWord = 0x0012,      // 16-bit unsigned
  varLongWord = 0x0013,  // 32-bit unsigned
  varInt64 = 0x0014,
  varUInt64 = 0x0015,
  varFirstCustom = 0x010F,  // custom kinds are handed out from here
  varString = 0x0100,    // 8-bit text
  varAny = 0x0101,
  varUString = 0x0102,   // UTF-16 text
  varLastCustom = 0x0FFF,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
};

enum TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
enum TVarOp { opAdd, opSubtract, opMultiply, opDivide, opIntDivide, opModulus };

AX_EXCEPTION(EVariantBadIndexError, EVariantError)      // "Variant or safe array index out of bounds"
AX_EXCEPTION(EVariantArrayCreateError, EVariantError)   // "Error creating variant or safe array"
AX_EXCEPTION(EVariantNotAnArrayError, EVariantError)    // "Variant is not an array"
AX_EXCEPTION(EVariantBadVarTypeError, EVariantError)    // "Invalid variant type"

class Variant;
class TVarArray;
class TCustomVariantType;

class Variant {
 public:
  Variant() noexcept {}
  Variant(const Variant& O);
  Variant(Variant&& O) noexcept;
  Variant& operator=(const Variant& O);
  Variant& operator=(Variant&& O) noexcept;
  ~Variant();

  Variant(bool V) noexcept : VType_(varBoolean) { V_.I = V ? -1 : 0; }
  Variant(int8_t V) noexcept : VType_(varShortInt) { V_.I = V; }
  Variant(int16_t V) noexcept : VType_(varSmallint) { V_.I = V; }
  Variant(int32_t V) noexcept : VType_(varInteger) { V_.I = V; }
  Variant(int64_t V) noexcept : VType_(varInt64) { V_.I = V; }
  Variant(long long V) noexcept : VType_(varInt64) { V_.I = V; }
  Variant(uint8_t V) noexcept : VType_(varByte) { V_.U = V; }
  Variant(uint16_t V) noexcept : VType_(varWord) { V_.U = V; }
  Variant(uint32_t V) noexcept : VType_(varLongWord) { V_.U = V; }
  Variant(uint64_t V) noexcept : VType_(varUInt64) { V_.U = V; }
  Variant(unsigned long long V) noexcept : VType_(varUInt64) { V_.U = V; }
  Variant(float V) noexcept : VType_(varSingle) { V_.F = V; }
  Variant(double V) noexcept : VType_(varDouble) { V_.D = V; }
  Variant(Currency V) noexcept : VType_(varCurrency) { V_.I = V.Value; }
  Variant(const char* V) : VType_(varString), S_(V ? V : "") {}
  Variant(std::string V) noexcept : VType_(varString), S_(std::move(V)) {}
  Variant(std::u16string V) noexcept : VType_(varUString), W_(std::move(V)) {}
  Variant(const char16_t* V) : VType_(varUString), W_(V ? V : u"") {}
  // A value of the BCD custom kind (VarFMTBcd()).
  Variant(const TBcd& V);
  // Pointers would silently become Booleans; by-reference values are made
  // with FromByRef.
  Variant(const void*) = delete;

  static Variant Null() noexcept;
  static Variant FromDate(TDateTime V) noexcept;
  static Variant FromOleStr(std::u16string V) noexcept;
  static Variant FromDecimal(const TBcd& V);  // kind varDecimal
  // A by-reference value: kind varByRef | BaseType holding P, not owned.
  // Conversions, arithmetic and comparison refuse it; copies copy the pointer.
  static Variant FromByRef(uint16_t BaseType, void* P) noexcept;

  uint16_t VarType() const noexcept { return VType_; }
  bool IsEmpty() const noexcept { return VType_ == varEmpty; }
  bool IsNull() const noexcept { return VType_ == varNull; }
  bool IsArray() const noexcept { return (VType_ & varArray) != 0; }
  bool IsByRef() const noexcept { return (VType_ & varByRef) != 0; }
  void Clear() noexcept;
  // Makes the variant the number V, of the kind the constructor from V
  // gives it; a variant that holds no text, array or object takes it in
  // place, without a variant made for it.
  void SetNumber(int32_t V) noexcept {
    if (!HoldsPlain()) return void(*this = Variant(V));
    VType_ = varInteger;
    V_.I = V;
  }
  void SetNumber(int64_t V) noexcept {
    if (!HoldsPlain()) return void(*this = Variant(V));
    VType_ = varInt64;
    V_.I = V;
  }
  void SetNumber(double V) noexcept {
    if (!HoldsPlain()) return void(*this = Variant(V));
    VType_ = varDouble;
    V_.D = V;
  }

  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  long double AsExtended() const;
  std::string AsString() const;
  std::u16string AsWideString() const;
  bool AsBoolean() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  TBcd AsBcd() const;

  // Raw access. The scalar payload (integers, floats, currency units, dates,
  // Booleans as -1 / 0) lives in one 8-byte word, little-endian, so its
  // first bytes are the value in its own width.
  const void* ScalarData() const noexcept { return &V_; }
  void* VPointer() const noexcept { return IsByRef() ? V_.P : nullptr; }
  const std::string& VString() const noexcept { return S_; }     // varString
  const std::u16string& VOleStr() const noexcept { return W_; }  // varOleStr, varUString
  TVarArray* VArray() const noexcept { return A_.get(); }
  // The holder object of a custom or decimal kind (owned by the variant).
  TObject* VObject() const noexcept { return IsCustomKind() ? O_.get() : nullptr; }
  // Makes the variant a value of custom kind Code carrying Holder.
  void SetCustom(uint16_t Code, std::unique_ptr<TObject> Holder);
  // Takes the holder out and leaves the variant empty.
  std::unique_ptr<TObject> ReleaseHolder() noexcept;

  // Array elements by one index (the first dimension).
  Variant GetElement(int32_t Index) const;
  void PutElement(int32_t Index, const Variant& Value);

 private:
  friend class TVarArray;
  friend Variant VarArrayCreate(const std::vector<int32_t>& Bounds, uint16_t ElemType);
  bool IsCustomKind() const noexcept;
  void CopyFrom(const Variant& O);
  // Whether neither value holds a text, an array or an object: a move
  // between two such values is a copy of the number and the kind.
  bool HoldsPlain() const noexcept { return !O_ && !A_ && S_.empty() && W_.empty(); }
  bool PlainWith(const Variant& O) const noexcept {
    return !O_ && !A_ && !O.O_ && !O.A_ && S_.empty() && W_.empty() && O.S_.empty() && O.W_.empty();
  }
  Variant& MoveFrom(Variant& O) noexcept;
  Variant& AssignFrom(const Variant& O);

  uint16_t VType_ = varEmpty;
  union {
    int64_t I;
    uint64_t U;
    double D;
    float F;
    void* P;
  } V_{0};
  std::string S_;
  std::u16string W_;
  std::unique_ptr<TVarArray> A_;
  std::unique_ptr<TObject> O_;
};

// Variant arrays: per dimension a low bound and an element count; elements
// are stored with the first index varying fastest. Byte arrays keep their
// elements as contiguous bytes.
struct TVarArrayBound {
  int32_t ElementCount = 0;
  int32_t LowBound = 0;
};

class TVarArray {
 public:
  TVarArray(uint16_t ElemType, std::vector<TVarArrayBound> Bounds);
  uint16_t ElemType() const noexcept { return ElemType_; }
  int32_t DimCount() const noexcept { return int32_t(Bounds_.size()); }
  const TVarArrayBound& Bound(int32_t Dim) const;  // Dim is 1-based
  int64_t ElementCount() const noexcept { return Count_; }
  // Linear position of the indexes (one per dimension); EVariantBadIndexError.
  int64_t Position(const int32_t* Indexes, int32_t Count) const;
  Variant Get(int64_t Pos) const;
  void Put(int64_t Pos, const Variant& V);
  // The bytes of a byte array (nullptr for other element kinds).
  uint8_t* Bytes() noexcept { return ElemType_ == varByte ? Bytes_.data() : nullptr; }
  const uint8_t* Bytes() const noexcept { return ElemType_ == varByte ? Bytes_.data() : nullptr; }

 private:
  uint16_t ElemType_;
  std::vector<TVarArrayBound> Bounds_;
  int64_t Count_ = 0;
  TBytes Bytes_;
  std::vector<Variant> Items_;
};

// Most values hold a number, a date or a null: leaving or moving one such
// frees nothing, and both stay inline, out of the calls that free.
inline Variant::~Variant() {
  // The members free themselves; only an object of a custom kind has its
  // own clearing to run first.
  if (O_) Clear();
}

inline Variant& Variant::operator=(const Variant& O) {
  if (this == &O) return *this;
  // A number, a date or a null over a value that holds no text, array or
  // object: nothing is shared or freed, so it is copied in place (a text's
  // buffer is Clear's to give back).
  if (!HoldsPlain() || !O.HoldsPlain()) return AssignFrom(O);
  VType_ = O.VType_;
  V_ = O.V_;
  return *this;
}

inline Variant& Variant::operator=(Variant&& O) noexcept {
  if (this == &O) return *this;
  if (!PlainWith(O)) return MoveFrom(O);
  VType_ = O.VType_;
  V_ = O.V_;
  O.VType_ = varEmpty;
  O.V_.I = 0;
  return *this;
}


// Bounds holds a low and a high bound per dimension. The element kind is a
// simple kind (not Empty, Null, by-reference or array) or varVariant.
// Bad bounds or kinds raise EVariantArrayCreateError; arrays of more than
// 2^31 - 1 elements are refused.
Variant VarArrayCreate(std::initializer_list<int32_t> Bounds, uint16_t ElemType);
Variant VarArrayCreate(const std::vector<int32_t>& Bounds, uint16_t ElemType);
Variant VarArrayOf(std::initializer_list<Variant> Values);
int32_t VarArrayDimCount(const Variant& V);
int32_t VarArrayLowBound(const Variant& V, int32_t Dim);   // EVariantNotAnArrayError / EVariantBadIndexError
int32_t VarArrayHighBound(const Variant& V, int32_t Dim);
Variant VarArrayGet(const Variant& V, std::initializer_list<int32_t> Indexes);
void VarArrayPut(Variant& V, const Variant& Value, std::initializer_list<int32_t> Indexes);
// The data of a byte array for direct filling; nullptr for other variants.
uint8_t* VarArrayBytes(Variant& V) noexcept;
// A one-dimensional byte array 0 .. Size - 1 holding Bytes (kind 0x2011).
Variant VarArrayFromBytes(const TBytes& Bytes);
Variant VarArrayFromBytes(const void* Data, size_t Size);
// The elements of a one-dimensional array converted to bytes.
TBytes VarArrayToBytes(const Variant& V);

// Tests and conversions by kind.
inline uint16_t VarType(const Variant& V) noexcept { return V.VarType(); }
inline bool VarIsNull(const Variant& V) noexcept { return V.IsNull(); }
inline bool VarIsEmpty(const Variant& V) noexcept { return V.IsEmpty(); }
inline bool VarIsArray(const Variant& V) noexcept { return V.IsArray(); }
bool VarIsClear(const Variant& V) noexcept;   // empty, or a custom kind whose holder is gone
bool VarIsStr(const Variant& V) noexcept;     // varOleStr, varString, varUString
bool VarIsOrdinal(const Variant& V) noexcept; // integers and Boolean
bool VarIsFloat(const Variant& V) noexcept;   // single, double, currency, decimal, BCD
bool VarIsNumeric(const Variant& V) noexcept; // ordinal or float
bool VarIsCustom(const Variant& V) noexcept;
Variant VarAsType(const Variant& V, uint16_t AVarType);
// Text of any convertible variant; Null gives "".
std::string VarToStr(const Variant& V);
std::string VarTypeAsText(uint16_t AVarType);

// Comparison: Null equals Null and Empty equals Empty; either against
// anything else is vrNotEqual, as are unordered floats (NaN).
TVariantRelationship VarCompareValue(const Variant& A, const Variant& B);
bool VarSameValue(const Variant& A, const Variant& B);
inline bool operator==(const Variant& A, const Variant& B) { return VarSameValue(A, B); }

// Arithmetic. Null in either operand gives Null. "+" joins two texts.
// Integers stay integers while the result fits (32-bit, then 64-bit) and
// raise EVariantOverflowError beyond; "/" always divides as floats. Currency
// and decimal operands keep their exact arithmetic; a date plus or minus a
// number is a date. Integer division by zero raises EDivByZero "Division by
// zero", float division EZeroDivide "Floating point division by zero".
Variant VarBinaryOp(const Variant& A, const Variant& B, TVarOp Op);
Variant VarNeg(const Variant& V);
inline Variant operator+(const Variant& A, const Variant& B) { return VarBinaryOp(A, B, opAdd); }
inline Variant operator-(const Variant& A, const Variant& B) { return VarBinaryOp(A, B, opSubtract); }
inline Variant operator*(const Variant& A, const Variant& B) { return VarBinaryOp(A, B, opMultiply); }
inline Variant operator/(const Variant& A, const Variant& B) { return VarBinaryOp(A, B, opDivide); }
inline Variant operator-(const Variant& A) { return VarNeg(A); }

// Custom kinds. A type object registers itself once (at load) and receives
// its kind code; it is unregistered when freed. Variants of the kind own a
// holder object (Variant::VObject).
class TCustomVariantType : public TObject {
  AX_CLASS(TCustomVariantType, TObject)
 public:
  TCustomVariantType() = default;
  TCustomVariantType(const TCustomVariantType&) = delete;
  TCustomVariantType& operator=(const TCustomVariantType&) = delete;
  ~TCustomVariantType() override;

  uint16_t VarType() const noexcept { return VarType_; }
  // Takes the next free code; EVariantError "Too many custom variant types
  // have been registered" when none is left.
  void Register();

  // The variant becomes empty and its holder is freed.
  virtual void Clear(Variant& V) const;
  // Dest (empty) receives a copy of Source, which is of this kind.
  virtual void Copy(Variant& Dest, const Variant& Source, bool Indirect) const = 0;
  // Compares two variants of which at least one is of this kind.
  // Default: EVariantInvalidOpError "Invalid variant operation".
  virtual TVariantRelationship Compare(const Variant& Left, const Variant& Right) const;
  // Source (of this kind) as a variant of kind AVarType. Default: cast error.
  virtual Variant CastTo(const Variant& Source, uint16_t AVarType) const;
  // Any other variant as a variant of this kind. Default: cast error.
  virtual Variant CastFrom(const Variant& Source) const;
  // A binary operation with at least one operand of this kind. Default:
  // EVariantInvalidOpError.
  virtual Variant BinaryOp(const Variant& Left, const Variant& Right, TVarOp Op) const;
  // The holder for property access.
  virtual TObject* Instance(const Variant& V) const { return V.VObject(); }

 private:
  uint16_t VarType_ = 0;
};

// The registered type of a code, or nullptr.
const TCustomVariantType* FindCustomVariantType(uint16_t Code) noexcept;

// The BCD custom kind: holder TFMTBcdData, registered at run-time start-up.
class TFMTBcdData : public TObject {
  AX_CLASS(TFMTBcdData, TObject)
 public:
  TFMTBcdData() = default;
  explicit TFMTBcdData(const TBcd& B) : Bcd(B) {}
  TBcd Bcd;
};
uint16_t VarFMTBcd() noexcept;
Variant VarFMTBcdCreate(const TBcd& B);
Variant VarFMTBcdCreate(const std::string& S, int Precision, int Scale);
bool VarIsFMTBcd(const Variant& V) noexcept;
// A variant as a BCD value (numbers, text, currency, BCD and decimal kinds).
TBcd VarToBcd(const Variant& V);

// Unit start-up and shut-down (the run-time layer's unit list).
void InitVariants();
void DoneVariants();

}  // namespace ax
