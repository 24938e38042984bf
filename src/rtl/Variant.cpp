/*
 * Implements the tagged Variant value: its conversions to integers, floats, texts, booleans,
 * currency, dates and BCD, the TVarArray container, comparison, arithmetic and a registry of
 * custom kinds. Each AsXxx accessor first rejects null, array and by-ref values through
 * CheckConvertible. It then dispatches on VarType to helpers in the anonymous namespace, which
 * widen integers to 128 bits or floats to long double so that the range check happens once, at the
 * end. Custom kinds sit in a fixed table of atomic pointers indexed from varFirstCustom; writers
 * take CustomLock and readers load without it. InitVariants must run before any BCD variant is
 * made, because it registers the BCD kind whose code VarFMTBcd reports; DoneVariants unregisters
 * it again.
 */
#include "rtl/Variant.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "rtl/DateUtils.h"
#include "rtl/DecimalText.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

using i128 = __int128;

// Each Raise helper throws its exception class with a fixed message and never returns, so a
// value-returning function can end with one as its last statement.
[[noreturn]] void RaiseCast() { throw EVariantTypeCastError("Invalid variant type cast"); }
[[noreturn]] void RaiseOverflow() { throw EVariantOverflowError("Variant overflow"); }
[[noreturn]] void RaiseInvalidOp() { throw EVariantInvalidOpError("Invalid variant operation"); }
[[noreturn]] void RaiseBadIndex() {
  throw EVariantBadIndexError("Variant or safe array index out of bounds");
}
[[noreturn]] void RaiseArrayCreate() {
  throw EVariantArrayCreateError("Error creating variant or safe array");
}
[[noreturn]] void RaiseNotArray() { throw EVariantNotAnArrayError("Variant is not an array"); }

// ---------------------------------------------------------------------------
// UTF-8 <-> UTF-16; malformed input becomes U+FFFD.

std::u16string Utf8ToUtf16(const std::string& S) {
  // A code point of one to four UTF-8 bytes gives one or two UTF-16 units, so for well-formed
  // input the byte count bounds the result.
  std::u16string R;
  R.reserve(S.size());
  for (size_t I = 0; I < S.size();) {
    // The piece says how many bytes it consumed; Raw marks a malformed sequence, which becomes
    // U+FFFD.
    const detail::TUtf8Piece P = detail::DecodeUtf8(S, I);
    I += P.Len;
    char32_t CP = P.Raw ? U'\uFFFD' : P.Code;
    // Code points above the BMP are split into a surrogate pair, e.g. U+1F600: 0xF600 after the
    // subtraction, high 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
    if (CP >= 0x10000) {
      CP -= 0x10000;
      R += char16_t(0xD800 + (CP >> 10));
      R += char16_t(0xDC00 + (CP & 0x3FF));
    } else {
      R += char16_t(CP);
    }
  }
  return R;
}

std::string Utf16ToUtf8(const std::u16string& W) { return detail::WideToUtf8(W, U'\uFFFD'); }

// ---------------------------------------------------------------------------
// Kind classes.

bool IsStrType(uint16_t T) { return T == varOleStr || T == varString || T == varUString; }
// The range test relies on the codes ShortInt through UInt64 being contiguous, as the name table
// in VarTypeAsText lays them out (Byte, Word, LongWord and Int64 fall between).
bool IsIntType(uint16_t T) {
  return T == varSmallint || T == varInteger || (T >= varShortInt && T <= varUInt64);
}
// Boolean counts as ordinal, so booleans take the exact integer paths in conversions, comparison
// and arithmetic.
bool IsOrdType(uint16_t T) { return IsIntType(T) || T == varBoolean; }
// These are the scalar kinds a TVarArray accepts as its element kind; Dispatch, Error, Variant and
// Unknown are outside the Smallint..Date range and are not listed.
bool IsSimpleType(uint16_t T) {
  return (T >= varSmallint && T <= varDate) || T == varOleStr || T == varBoolean ||
         T == varDecimal || (T >= varShortInt && T <= varUInt64) || T == varString ||
         T == varUString;
}

// Rounds half to even; false when not finite or outside [Lo, Hi].
bool RoundToI128(long double X, i128& R) {
  // Non-finite values and magnitudes beyond the fixed bound are refused so the cast to 128 bits is
  // always defined; callers apply their narrower ranges afterwards.
  if (!std::isfinite(X) || std::fabs(X) > 1.9e19L) return false;
  // nearbyintl follows the current rounding mode, so 2.5 gives 2 and 3.5 gives 4.
  R = static_cast<i128>(std::nearbyintl(X));  // the default mode rounds half to even
  return true;
}

// Used wherever a float must become an integer; a value RoundToI128 refuses becomes
// EVariantOverflowError.
i128 RoundFloatOrOverflow(long double X) {
  i128 R;
  if (!RoundToI128(X, R)) RaiseOverflow();
  return R;
}

// Null when the code is outside the custom range or its slot is empty.
const TCustomVariantType* CustomTypeOf(const Variant& V) {
  return FindCustomVariantType(V.VarType());
}

// Both varDecimal and the registered BCD kind keep a TFMTBcdData holder, so one dynamic_cast
// serves both; the value is returned by copy, and any other holder raises a cast error.
TBcd DecimalOf(const Variant& V) {  // varDecimal or the BCD kind
  auto* H = dynamic_cast<TFMTBcdData*>(V.VObject());
  if (!H) RaiseCast();
  return H->Bcd;
}

bool IsBcdLike(const Variant& V) { return V.VarType() == varDecimal || VarIsFMTBcd(V); }

// A text as a whole number: integers (with their prefixes) as they are; a
// decimal text rounded half to even on all of its digits, never through a
// double, which would round a text of more digits first (32767.4999999999999999
// is 32767, though its double is 32767.5).
i128 TextToI128(const std::string& S) {
  // The signed parse goes first, then the unsigned one, so texts from INT64_MAX + 1 up to
  // UINT64_MAX still convert exactly.
  int64_t I;
  if (TryStrToInt64(S, I)) return I;
  uint64_t U;
  if (TryStrToUInt64(S, U)) return U;
  bool Negative = false, Overflow = false;
  uint64_t Magnitude = 0;
  // The decimal text is rounded with the current decimal separator into a sign and a 64-bit
  // magnitude; Overflow is set when the magnitude does not fit.
  if (TryRoundDecimalText(S, FormatSettings().DecimalSeparator, Negative, Magnitude, Overflow))
    return Negative ? -i128(Magnitude) : i128(Magnitude);
  // A decimal text too large for 64 bits raises here rather than being retried through a float.
  if (Overflow) RaiseOverflow();
  // Only texts the two steps above did not take reach the float parser, whose result is rounded
  // half to even.
  return RoundFloatOrOverflow(StrToFloat(S));
}

// Any convertible variant as a 128-bit integer (already range-free).
i128 ToI128(const Variant& V) {
  // Signed kinds and Boolean are read from the shared scalar slot as int64, the unsigned kinds as
  // uint64.
  uint16_t T = V.VarType();
  const auto* W = static_cast<const int64_t*>(V.ScalarData());
  switch (T) {
    case varEmpty: return 0;
    case varSmallint: case varInteger: case varShortInt: case varInt64: case varBoolean:
      return *W;
    case varByte: case varWord: case varLongWord: case varUInt64:
      return static_cast<i128>(*static_cast<const uint64_t*>(V.ScalarData()));
    case varSingle: return RoundFloatOrOverflow(*static_cast<const float*>(V.ScalarData()));
    case varDouble: case varDate:
      return RoundFloatOrOverflow(*static_cast<const double*>(V.ScalarData()));
    // Currency is rounded to a whole number by CurrToInt64Round.
    case varCurrency: return CurrToInt64Round(Currency{*W});
    case varOleStr: case varUString: return TextToI128(Utf16ToUtf8(V.VOleStr()));
    case varString: return TextToI128(V.VString());
    default: break;
  }
  // A BCD value beyond int64 is reported as a variant overflow, so callers see one exception type
  // for every kind.
  if (IsBcdLike(V)) {
    try {
      return BcdToInt64(DecimalOf(V));
    } catch (const EBcdOverflowException&) {
      RaiseOverflow();
    }
  }
  // A custom kind is asked for an Int64 and the result is converted again; anything else, such as
  // Dispatch or Error, raises a cast error.
  if (const TCustomVariantType* C = CustomTypeOf(V)) return ToI128(C->CastTo(V, varInt64));
  RaiseCast();
}

// A text as a float; integer texts (with their prefixes) are read as integers.
long double TextToExt(const std::string& S) {
  int64_t I;
  if (TryStrToInt64(S, I)) return static_cast<long double>(I);
  return StrToExtended(S);
}

// Follows the same dispatch as ToI128 but keeps fractions; no range check is applied here.
long double ToExt(const Variant& V) {
  uint16_t T = V.VarType();
  const auto* W = static_cast<const int64_t*>(V.ScalarData());
  switch (T) {
    case varEmpty: return 0;
    case varSmallint: case varInteger: case varShortInt: case varInt64: case varBoolean:
      return static_cast<long double>(*W);
    case varByte: case varWord: case varLongWord: case varUInt64:
      return static_cast<long double>(*static_cast<const uint64_t*>(V.ScalarData()));
    case varSingle: return *static_cast<const float*>(V.ScalarData());
    case varDouble: case varDate: return *static_cast<const double*>(V.ScalarData());
    case varCurrency: return CurrToExtended(Currency{*W});
    case varOleStr: case varUString: return TextToExt(Utf16ToUtf8(V.VOleStr()));
    case varString: return TextToExt(V.VString());
    default: break;
  }
  // BCD values go through BcdToDouble, so the result carries only double precision.
  if (IsBcdLike(V)) return BcdToDouble(DecimalOf(V));
  if (const TCustomVariantType* C = CustomTypeOf(V)) return ToExt(C->CastTo(V, varDouble));
  RaiseCast();
}

// Every convertible kind as UTF-8 text; UTF-16 kinds are transcoded and BCD uses BcdToStr.
std::string ToStr(const Variant& V) {
  uint16_t T = V.VarType();
  const auto* W = static_cast<const int64_t*>(V.ScalarData());
  switch (T) {
    case varEmpty: return "";
    case varSmallint: case varInteger: case varShortInt: case varInt64:
      return std::to_string(*W);
    case varByte: case varWord: case varLongWord: case varUInt64:
      return std::to_string(*static_cast<const uint64_t*>(V.ScalarData()));
    case varBoolean: return *W ? "True" : "False";
    case varSingle:
      // A single is printed with 7 significant digits, so 0.1f shows as 0.1 rather than the
      // 0.100000001490116 its widened double would give.
      return FloatToStrF(double(*static_cast<const float*>(V.ScalarData())), ffGeneral, 7, 0);
    case varDouble: return FloatToStr(*static_cast<const double*>(V.ScalarData()));
    // Dates use DateTimeToStr, so a date's text follows the current format settings instead of
    // showing the day count.
    case varDate: return DateTimeToStr(*static_cast<const double*>(V.ScalarData()));
    case varCurrency: return CurrToStr(Currency{*W});
    case varOleStr: case varUString: return Utf16ToUtf8(V.VOleStr());
    case varString: return V.VString();
    default: break;
  }
  if (IsBcdLike(V)) return BcdToStr(DecimalOf(V));
  if (const TCustomVariantType* C = CustomTypeOf(V)) return ToStr(C->CastTo(V, varString));
  RaiseCast();
}

// Texts try the boolean words first and then a number, where any non-zero value is true; ordinals
// are tested exactly in 128 bits and other kinds as floats, so 0.5 is true.
bool ToBool(const Variant& V) {
  uint16_t T = V.VarType();
  if (IsStrType(T)) {
    std::string S = ToStr(V);
    bool B;
    if (TryStrToBool(S, B)) return B;
    return ToExt(V) != 0;  // a number text; anything else raises the parser's error
  }
  if (IsOrdType(T) || T == varEmpty)
    return ToI128(V) != 0;
  return ToExt(V) != 0;
}

Currency ToCurr(const Variant& V) {
  uint16_t T = V.VarType();
  if (T == varCurrency) return Currency{*static_cast<const int64_t*>(V.ScalarData())};
  if (IsOrdType(T) || T == varEmpty) {
    // The scaling is done in 128 bits and checked against int64, so an integer too large for
    // currency raises overflow instead of wrapping.
    i128 I = ToI128(V) * Currency::Scale;
    if (I > INT64_MAX || I < INT64_MIN) RaiseOverflow();
    return Currency{static_cast<int64_t>(I)};
  }
  if (IsStrType(T)) {
    // A number past the range overflows as it does for every other number
    // kind; a text that is no number raises the parser's error.
    const std::string S = ToStr(V);
    Currency C;
    if (TryStrToCurr(S, C)) return C;
    Extended X = 0;
    if (TryStrToFloat(S, X)) RaiseOverflow();
    return StrToCurr(S);
  }
  // BCD values out of currency range raise overflow.
  if (IsBcdLike(V)) {
    Currency C;
    if (!BCDToCurr(DecimalOf(V), C)) RaiseOverflow();
    return C;
  }
  Currency C;
  // Remaining kinds go through a double; TryFloatToCurr failing for an out-of-range value becomes
  // overflow.
  if (!TryFloatToCurr(double(ToExt(V)), C)) RaiseOverflow();
  return C;
}

// Texts are read as a date-time first, then as a plain day count such as "2.25" (1900-01-01
// 06:00), and only then handed to StrToDateTime to raise its error; other kinds are their day
// count as a number.
TDateTime ToDate(const Variant& V) {
  if (IsStrType(V.VarType())) {
    std::string S = ToStr(V);
    TDateTime D;
    if (TryStrToDateTime(S, D)) return D;
    double F;
    if (TryStrToFloat(S, F)) return F;
    return StrToDateTime(S);  // raises its conversion error
  }
  return double(ToExt(V));
}

// Integers become BCD exactly, floats through a double, texts through StrToBcd and custom kinds
// through their text. A date matches no case here and reaches the cast error.
TBcd ToBcdValue(const Variant& V) {
  uint16_t T = V.VarType();
  switch (T) {
    case varEmpty: return IntegerToBcd(0);
    case varSmallint: case varInteger: case varShortInt: case varInt64: case varBoolean:
      return IntegerToBcd(*static_cast<const int64_t*>(V.ScalarData()));
    case varByte: case varWord: case varLongWord: case varUInt64:
      return UInt64ToBcd(*static_cast<const uint64_t*>(V.ScalarData()));
    case varSingle: case varDouble: return DoubleToBcd(double(ToExt(V)));
    case varCurrency: {
      TBcd B;
      CurrToBCD(Currency{*static_cast<const int64_t*>(V.ScalarData())}, B);
      return B;
    }
    case varOleStr: case varUString: case varString: return StrToBcd(ToStr(V));
    default: break;
  }
  if (IsBcdLike(V)) return DecimalOf(V);
  if (const TCustomVariantType* C = CustomTypeOf(V)) return ToBcdValue(C->CastTo(V, varString));
  RaiseCast();
}

// Null, array and by-ref values have no scalar the helpers can read, so every AsXxx accessor
// rejects them before dispatching.
void CheckConvertible(const Variant& V) {
  if (V.IsNull() || V.IsArray() || V.IsByRef()) RaiseCast();
}

// The integer result of an ordinal operation by the operand kinds.
Variant IntResult(i128 R, uint16_t TA, uint16_t TB) {
  // If either operand is Int64, UInt64 or LongWord the result is never narrowed to int32.
  // Otherwise Integer 2000000000 + Integer 2000000000 = 4000000000 does not fit int32 and becomes
  // Int64; results above INT64_MAX up to UINT64_MAX become UInt64, and anything wider raises
  // overflow.
  bool Wide = TA == varInt64 || TA == varUInt64 || TA == varLongWord || TB == varInt64 ||
              TB == varUInt64 || TB == varLongWord;
  if (!Wide && R >= INT32_MIN && R <= INT32_MAX) return Variant(int32_t(R));
  if (R >= INT64_MIN && R <= INT64_MAX) return Variant(int64_t(R));
  if (R >= 0 && R <= i128(UINT64_MAX)) return Variant(uint64_t(R));
  RaiseOverflow();
}

// The long double is narrowed to a double first; an infinite result raises EOverflow, and a date
// kind keeps the date tag.
Variant FloatResult(long double R, uint16_t Kind) {
  double D = double(R);
  if (!std::isfinite(D)) throw EOverflow("Floating point overflow");
  return Kind == varDate ? Variant::FromDate(D) : Variant(D);
}

// Decimal selects varDecimal; otherwise the result is the registered BCD kind.
Variant BcdResult(const TBcd& B, bool Decimal) {
  return Decimal ? Variant::FromDecimal(B) : VarFMTBcdCreate(B);
}

// BCD arithmetic for the four float operations. Integer division and modulus go through int64 and
// truncate toward zero (-7 div 2 = -3, -7 mod 2 = -1); INT64_MIN div -1 = 2^63 comes back as
// UInt64.
Variant BcdOp(const TBcd& A, const TBcd& B, TVarOp Op, bool Decimal) {
  switch (Op) {
    case opAdd: return BcdResult(A + B, Decimal);
    case opSubtract: return BcdResult(A - B, Decimal);
    case opMultiply: return BcdResult(A * B, Decimal);
    case opDivide: return BcdResult(A / B, Decimal);
    case opIntDivide: case opModulus: {
      i128 X = BcdToInt64(A), Y = BcdToInt64(B);
      if (Y == 0) throw EDivByZero("Division by zero");
      return IntResult(Op == opIntDivide ? X / Y : X % Y, varInt64, varInt64);
    }
  }
  // Any other operation code is an invalid operation.
  RaiseInvalidOp();
}

// ---------------------------------------------------------------------------
// The custom kind registry: codes varFirstCustom onwards, read without a lock.

constexpr int kMaxCustom = varLastCustom - varFirstCustom + 1;
// A function-local static is built on first use, so registration during static initialisation
// finds the table in place with every slot null.
std::array<std::atomic<const TCustomVariantType*>, kMaxCustom>& CustomTypes() {
  static std::array<std::atomic<const TCustomVariantType*>, kMaxCustom> Types{};
  return Types;
}
std::mutex& CustomLock() {
  static std::mutex M;
  return M;
}

// The BCD kind.
class TFMTBcdVariantType : public TCustomVariantType {
  AX_CLASS(TFMTBcdVariantType, TCustomVariantType)
 public:
  // A new holder is made from the source's value, so copies never share a holder.
  void Copy(Variant& Dest, const Variant& Source, bool) const override {
    Dest.SetCustom(VarType(), std::make_unique<TFMTBcdData>(DecimalOf(Source)));
  }
  // Both sides go through VarToBcd, so the other operand may be any convertible kind; null, arrays
  // and by-ref values raise.
  TVariantRelationship Compare(const Variant& L, const Variant& R) const override {
    int C = BcdCompare(VarToBcd(L), VarToBcd(R));
    return C < 0 ? vrLessThan : C > 0 ? vrGreaterThan : vrEqual;
  }
  // Texts come from BcdToStr and take the exact text kind asked for. Currency raises on overflow,
  // ordinals pass through int64 and VarAsType's range check, and other kinds through a double.
  Variant CastTo(const Variant& Source, uint16_t AVarType) const override {
    TBcd B = DecimalOf(Source);
    if (AVarType == varString || AVarType == varOleStr || AVarType == varUString)
      return VarAsType(Variant(BcdToStr(B)), AVarType);
    if (AVarType == varCurrency) {
      Currency C;
      if (!BCDToCurr(B, C)) RaiseOverflow();
      return Variant(C);
    }
    if (AVarType == varDecimal) return Variant::FromDecimal(B);
    if (IsOrdType(AVarType)) return VarAsType(Variant(BcdToInt64(B)), AVarType);
    return VarAsType(Variant(BcdToDouble(B)), AVarType);
  }
  Variant CastFrom(const Variant& Source) const override { return VarFMTBcdCreate(ToBcdValue(Source)); }
  // A float or date on either side makes the operation run on doubles, so the result is a double;
  // a date operand is passed as a plain double and the result carries no date tag. Otherwise the
  // arithmetic stays in BCD and returns the BCD kind.
  Variant BinaryOp(const Variant& L, const Variant& R, TVarOp Op) const override {
    if (L.VarType() == varDouble || L.VarType() == varSingle || R.VarType() == varDouble ||
        R.VarType() == varSingle || L.VarType() == varDate || R.VarType() == varDate)
      return VarBinaryOp(Variant(double(ToExt(L))), Variant(double(ToExt(R))), Op);
    return BcdOp(VarToBcd(L), VarToBcd(R), Op, false);
  }
};

// Owns the BCD kind; empty before InitVariants and after DoneVariants.
std::unique_ptr<TFMTBcdVariantType>& BcdType() {
  static std::unique_ptr<TFMTBcdVariantType> T;
  return T;
}

}  // namespace

// ---------------------------------------------------------------------------
// Variant

bool Variant::IsCustomKind() const noexcept { return O_ != nullptr; }

Variant::Variant(const Variant& O) { CopyFrom(O); }

// The source is left empty with a zero scalar, so it can be destroyed or reused.
Variant::Variant(Variant&& O) noexcept
    : VType_(O.VType_), V_(O.V_), S_(std::move(O.S_)), W_(std::move(O.W_)),
      A_(std::move(O.A_)), O_(std::move(O.O_)) {
  O.VType_ = varEmpty;
  O.V_.I = 0;
}

// Copying before moving leaves *this untouched if the copy throws, and makes self-assignment
// harmless.
Variant& Variant::AssignFrom(const Variant& O) {
  Variant T(O);
  *this = std::move(T);
  return *this;
}

Variant& Variant::MoveFrom(Variant& O) noexcept {
  // The current value is released through Clear first, so a custom kind's Clear hook runs before
  // its holder is replaced.
  Clear();
  VType_ = O.VType_;
  V_ = O.V_;
  S_ = std::move(O.S_);
  W_ = std::move(O.W_);
  A_ = std::move(O.A_);
  O_ = std::move(O.O_);
  O.VType_ = varEmpty;
  O.V_.I = 0;
  return *this;
}

// The registered type's hook runs first; any exception from it is swallowed because Clear is
// noexcept. The holder and the array are dropped afterwards either way, so no variant keeps them
// past Clear.
void Variant::Clear() noexcept {
  if (O_) {
    if (const TCustomVariantType* C = FindCustomVariantType(VType_)) {
      try {
        C->Clear(*this);
      } catch (...) {
      }
    }
  }
  O_.reset();
  A_.reset();
  // The buffer of a long text goes with it: a variant that is given a
  // short text or a number next (a parameter bound again, a field read
  // again) would otherwise hold the memory of the longest text it had.
  if (HoldsSpareRoom(S_.capacity(), 0)) std::string().swap(S_);
  else S_.clear();
  if (HoldsSpareRoom(W_.capacity(), 0)) std::u16string().swap(W_);
  else W_.clear();
  VType_ = varEmpty;
  V_.I = 0;
}

// Runs on a newly constructed variant, so it does not Clear first. A holder with a registered type
// is copied by that type's Copy, and a decimal with no registered type is rebuilt from its BCD
// value.
void Variant::CopyFrom(const Variant& O) {
  if (O.O_) {
    if (const TCustomVariantType* C = FindCustomVariantType(O.VType_)) {
      C->Copy(*this, O, false);
      return;
    }
    if (O.VType_ == varDecimal) {
      *this = FromDecimal(DecimalOf(O));
      return;
    }
    return;  // a holder whose type is gone: the copy stays empty
  }
  VType_ = O.VType_;
  V_ = O.V_;
  S_ = O.S_;
  W_ = O.W_;
  // The array is copied deeply, so the copy's elements change independently of the source's.
  if (O.A_) A_ = std::make_unique<TVarArray>(*O.A_);
}

// Builds the registered BCD kind, not varDecimal, so InitVariants must have run.
Variant::Variant(const TBcd& V) { *this = VarFMTBcdCreate(V); }

Variant Variant::Null() noexcept {
  Variant V;
  V.VType_ = varNull;
  return V;
}

// The double's payload is kept and only the tag changes; FromOleStr below does the same for text.
Variant Variant::FromDate(TDateTime D) noexcept {
  Variant V(D);
  V.VType_ = varDate;
  return V;
}

Variant Variant::FromOleStr(std::u16string S) noexcept {
  Variant V(std::move(S));
  V.VType_ = varOleStr;
  return V;
}

// The value is checked before the holder is built; an invalid BCD raises EBcdException.
Variant Variant::FromDecimal(const TBcd& B) {
  if (!IsValidBcd(B)) throw EBcdException("Invalid BCD value");
  Variant V;
  V.O_ = std::make_unique<TFMTBcdData>(B);
  V.VType_ = varDecimal;
  return V;
}

// Any by-ref bit in BaseType is stripped before the bit is set once, so varInteger gives varByRef
// | varInteger. Clear only zeroes the pointer; the target is never freed here.
Variant Variant::FromByRef(uint16_t BaseType, void* P) noexcept {
  Variant V;
  V.VType_ = uint16_t(varByRef | (BaseType & ~varByRef));
  V.V_.P = P;
  return V;
}

// A null holder leaves the variant empty.
void Variant::SetCustom(uint16_t Code, std::unique_ptr<TObject> Holder) {
  Clear();
  if (!Holder) return;
  O_ = std::move(Holder);
  VType_ = Code;
}

// Ownership of the holder passes to the caller and the variant becomes empty.
std::unique_ptr<TObject> Variant::ReleaseHolder() noexcept {
  std::unique_ptr<TObject> H = std::move(O_);
  VType_ = varEmpty;
  V_.I = 0;
  return H;
}

// The 128-bit route lets "3000000000" raise overflow instead of wrapping, and rounds 2.5 to 2.
int32_t Variant::AsInteger() const {
  CheckConvertible(*this);
  i128 R = ToI128(*this);
  if (R < INT32_MIN || R > INT32_MAX) RaiseOverflow();
  return int32_t(R);
}

int64_t Variant::AsInt64() const {
  CheckConvertible(*this);
  i128 R = ToI128(*this);
  if (R < INT64_MIN || R > INT64_MAX) RaiseOverflow();
  return int64_t(R);
}

// Negative values, e.g. -1, raise overflow.
uint64_t Variant::AsUInt64() const {
  CheckConvertible(*this);
  i128 R = ToI128(*this);
  if (R < 0 || R > i128(UINT64_MAX)) RaiseOverflow();
  return uint64_t(R);
}

double Variant::AsDouble() const {
  // A double is its own value; a NaN takes the long way, whose conversions
  // give its bits as they always have been given.
  if (VType_ == varDouble && V_.D == V_.D) return V_.D;
  CheckConvertible(*this);
  return double(ToExt(*this));
}

long double Variant::AsExtended() const {
  CheckConvertible(*this);
  return ToExt(*this);
}

std::string Variant::AsString() const {
  CheckConvertible(*this);
  return ToStr(*this);
}

std::u16string Variant::AsWideString() const {
  CheckConvertible(*this);
  // UTF-16 kinds return their stored text as it is; every other kind goes through its UTF-8 text.
  if (VType_ == varOleStr || VType_ == varUString) return W_;
  return Utf8ToUtf16(ToStr(*this));
}

bool Variant::AsBoolean() const {
  CheckConvertible(*this);
  return ToBool(*this);
}

Currency Variant::AsCurrency() const {
  CheckConvertible(*this);
  return ToCurr(*this);
}

TDateTime Variant::AsDateTime() const {
  CheckConvertible(*this);
  return ToDate(*this);
}

TBcd Variant::AsBcd() const {
  CheckConvertible(*this);
  return ToBcdValue(*this);
}

// Treats Index as the only dimension; a multi-dimensional array raises a bad index, because
// Position demands one index per dimension.
Variant Variant::GetElement(int32_t Index) const {
  if (!A_) RaiseNotArray();
  return A_->Get(A_->Position(&Index, 1));
}

void Variant::PutElement(int32_t Index, const Variant& Value) {
  if (!A_) RaiseNotArray();
  A_->Put(A_->Position(&Index, 1), Value);
}

// ---------------------------------------------------------------------------
// Arrays

TVarArray::TVarArray(uint16_t ElemType, std::vector<TVarArrayBound> Bounds)
    : ElemType_(ElemType), Bounds_(std::move(Bounds)) {
  // An array has 1 to 64 dimensions, and its element kind is simple or varVariant.
  if (Bounds_.empty() || Bounds_.size() > 64) RaiseArrayCreate();
  if (!(IsSimpleType(ElemType) || ElemType == varVariant)) RaiseArrayCreate();
  int64_t Count = 1;
  // The product is checked after each step. Each count and the product so far are at most
  // INT32_MAX, so the int64 multiplication cannot overflow; a zero count gives an empty array.
  for (const TVarArrayBound& B : Bounds_) {
    if (B.ElementCount < 0) RaiseArrayCreate();
    Count *= B.ElementCount;
    if (Count > INT32_MAX) RaiseArrayCreate();
  }
  // Elements other than bytes are full variants: keep their number within
  // what a process can sensibly hold.
  if (ElemType_ != varByte && Count > (int64_t(1) << 26)) RaiseArrayCreate();
  Count_ = Count;
  try {
    // Bytes are stored raw, variant elements start empty, and typed elements start as a converted
    // zero or empty text; a varDate array therefore starts at 0, which is 1899-12-30 00:00.
    if (ElemType_ == varByte) {
      Bytes_.assign(size_t(Count_), 0);
    } else if (ElemType_ == varVariant) {
      Items_.resize(size_t(Count_));
    } else {
      Variant Zero = VarAsType(IsStrType(ElemType_) ? Variant("") : Variant(int32_t(0)), ElemType_);
      Items_.assign(size_t(Count_), Zero);
    }
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory");
  }
}

// Dimensions are numbered from 1.
const TVarArrayBound& TVarArray::Bound(int32_t Dim) const {
  if (Dim < 1 || Dim > DimCount()) throw EVariantInvalidOpError("Invalid variant operation");
  return Bounds_[size_t(Dim - 1)];
}

// The first index varies fastest: with bounds [1..3] x [0..1], the indexes (2, 1) give offset 1 +
// 1 * 3 = 4.
int64_t TVarArray::Position(const int32_t* Indexes, int32_t Count) const {
  if (Count != DimCount()) RaiseBadIndex();
  int64_t Pos = 0, Stride = 1;
  for (int32_t D = 0; D < Count; ++D) {
    const TVarArrayBound& B = Bounds_[size_t(D)];
    int64_t Off = int64_t(Indexes[D]) - B.LowBound;
    if (Off < 0 || Off >= B.ElementCount) RaiseBadIndex();
    Pos += Off * Stride;
    Stride *= B.ElementCount;
  }
  return Pos;
}

Variant TVarArray::Get(int64_t Pos) const {
  if (Pos < 0 || Pos >= Count_) RaiseBadIndex();
  if (ElemType_ == varByte) return Variant(Bytes_[size_t(Pos)]);
  return Items_[size_t(Pos)];
}

void TVarArray::Put(int64_t Pos, const Variant& V) {
  if (Pos < 0 || Pos >= Count_) RaiseBadIndex();
  // Byte elements go through VarAsType's range check, so 300 raises overflow; typed elements are
  // converted to the element kind, and variant elements are stored as they are.
  if (ElemType_ == varByte) Bytes_[size_t(Pos)] = uint8_t(VarAsType(V, varByte).AsUInt64());
  else if (ElemType_ == varVariant) Items_[size_t(Pos)] = V;
  else Items_[size_t(Pos)] = VarAsType(V, ElemType_);
}

Variant VarArrayCreate(const std::vector<int32_t>& Bounds, uint16_t ElemType) {
  // Bounds come in (low, high) pairs, and each count is high - low + 1: {1, 10} gives 10 elements
  // from 1, and {0, -1} an empty dimension.
  if (Bounds.empty() || Bounds.size() % 2 != 0) RaiseArrayCreate();
  std::vector<TVarArrayBound> B;
  for (size_t I = 0; I < Bounds.size(); I += 2) {
    int64_t Count = int64_t(Bounds[I + 1]) - Bounds[I] + 1;
    if (Count < 0 || Count > INT32_MAX) RaiseArrayCreate();
    B.push_back({int32_t(Count), Bounds[I]});
  }
  Variant V;
  V.A_ = std::make_unique<TVarArray>(ElemType, std::move(B));
  // The tag combines the array flag with the element kind.
  V.VType_ = uint16_t(varArray | ElemType);
  return V;
}

Variant VarArrayCreate(std::initializer_list<int32_t> Bounds, uint16_t ElemType) {
  return VarArrayCreate(std::vector<int32_t>(Bounds), ElemType);
}

// A zero-based variant array; an empty list gives bounds {0, -1} and no elements.
Variant VarArrayOf(std::initializer_list<Variant> Values) {
  Variant V = VarArrayCreate({0, int32_t(Values.size()) - 1}, varVariant);
  int32_t I = 0;
  for (const Variant& X : Values) V.PutElement(I++, X);
  return V;
}

// Not an array gives 0 rather than an error.
int32_t VarArrayDimCount(const Variant& V) {
  return V.VArray() ? V.VArray()->DimCount() : 0;
}

int32_t VarArrayLowBound(const Variant& V, int32_t Dim) {
  if (!V.VArray()) RaiseNotArray();
  return V.VArray()->Bound(Dim).LowBound;
}

int32_t VarArrayHighBound(const Variant& V, int32_t Dim) {
  if (!V.VArray()) RaiseNotArray();
  const TVarArrayBound& B = V.VArray()->Bound(Dim);
  // Computed in int64; an empty dimension reports low - 1.
  return int32_t(int64_t(B.LowBound) + B.ElementCount - 1);
}

// Indexes are given in dimension order and must match the dimension count.
Variant VarArrayGet(const Variant& V, std::initializer_list<int32_t> Indexes) {
  if (!V.VArray()) RaiseNotArray();
  return V.VArray()->Get(V.VArray()->Position(Indexes.begin(), int32_t(Indexes.size())));
}

void VarArrayPut(Variant& V, const Variant& Value, std::initializer_list<int32_t> Indexes) {
  if (!V.VArray()) RaiseNotArray();
  V.VArray()->Put(V.VArray()->Position(Indexes.begin(), int32_t(Indexes.size())), Value);
}

uint8_t* VarArrayBytes(Variant& V) noexcept { return V.VArray() ? V.VArray()->Bytes() : nullptr; }

Variant VarArrayFromBytes(const void* Data, size_t Size) {
  // Sizes above INT32_MAX raise. A zero size makes an empty array, and memcpy is skipped.
  if (Size > size_t(INT32_MAX)) RaiseArrayCreate();
  Variant V = VarArrayCreate({0, int32_t(Size) - 1}, varByte);
  if (Size) std::memcpy(VarArrayBytes(V), Data, Size);
  return V;
}

Variant VarArrayFromBytes(const TBytes& Bytes) { return VarArrayFromBytes(Bytes.data(), Bytes.size()); }

// Only one-dimensional arrays convert. Byte arrays are copied directly; other arrays convert each
// element, so a negative element or one above 255 raises overflow.
TBytes VarArrayToBytes(const Variant& V) {
  const TVarArray* A = V.VArray();
  if (!A) RaiseNotArray();
  if (A->DimCount() != 1) RaiseCast();
  if (const uint8_t* P = A->Bytes()) return TBytes(P, P + A->ElementCount());
  TBytes R(size_t(A->ElementCount()));
  for (int64_t I = 0; I < A->ElementCount(); ++I) {
    uint64_t B = A->Get(I).AsUInt64();
    if (B > 255) RaiseOverflow();
    R[size_t(I)] = uint8_t(B);
  }
  return R;
}

// ---------------------------------------------------------------------------
// Tests and casts

bool VarIsClear(const Variant& V) noexcept {
  // Empty, or a custom kind that has no holder object.
  return V.IsEmpty() || (VarIsCustom(V) && V.VObject() == nullptr);
}
bool VarIsStr(const Variant& V) noexcept { return IsStrType(V.VarType()); }
bool VarIsOrdinal(const Variant& V) noexcept { return IsOrdType(V.VarType()); }
// Currency, varDecimal and the BCD kind count as floats here even though they are not binary
// floating point.
bool VarIsFloat(const Variant& V) noexcept {
  uint16_t T = V.VarType();
  return T == varSingle || T == varDouble || T == varCurrency || T == varDecimal || VarIsFMTBcd(V);
}
bool VarIsNumeric(const Variant& V) noexcept { return VarIsOrdinal(V) || VarIsFloat(V); }
bool VarIsCustom(const Variant& V) noexcept { return FindCustomVariantType(V.VarType()) != nullptr; }

// The steps run in order. The same kind returns a copy, and Empty and Null targets succeed for any
// source. Null, array and by-ref sources are then refused. The source's custom type gets the first
// say, then the target's. Integers are range-checked in 128 bits: 40000 to Smallint raises, and
// 255.5 to Byte rounds to 256 and raises.
Variant VarAsType(const Variant& V, uint16_t T) {
  if (V.VarType() == T) return V;
  if (T == varEmpty) return Variant();
  if (T == varNull) return Variant::Null();
  if (V.IsNull() || V.IsArray() || V.IsByRef()) RaiseCast();
  if (const TCustomVariantType* C = FindCustomVariantType(V.VarType())) return C->CastTo(V, T);
  if (const TCustomVariantType* C = FindCustomVariantType(T)) return C->CastFrom(V);
  auto Ranged = [&](i128 Lo, i128 Hi) {
    i128 R = ToI128(V);
    if (R < Lo || R > Hi) RaiseOverflow();
    return R;
  };
  switch (T) {
    case varSmallint: return Variant(int16_t(Ranged(INT16_MIN, INT16_MAX)));
    case varInteger: return Variant(int32_t(Ranged(INT32_MIN, INT32_MAX)));
    case varShortInt: return Variant(int8_t(Ranged(INT8_MIN, INT8_MAX)));
    case varByte: return Variant(uint8_t(Ranged(0, UINT8_MAX)));
    case varWord: return Variant(uint16_t(Ranged(0, UINT16_MAX)));
    case varLongWord: return Variant(uint32_t(Ranged(0, UINT32_MAX)));
    case varInt64: return Variant(int64_t(Ranged(INT64_MIN, INT64_MAX)));
    case varUInt64: return Variant(uint64_t(Ranged(0, UINT64_MAX)));
    case varSingle: {
      long double X = ToExt(V);
      // Finite values beyond float's range raise; infinities and NaN pass through unchanged.
      if (std::isfinite(X) && std::fabs(X) > std::numeric_limits<float>::max()) RaiseOverflow();
      return Variant(float(X));
    }
    case varDouble: return Variant(double(ToExt(V)));
    case varCurrency: return Variant(ToCurr(V));
    case varDate: return Variant::FromDate(ToDate(V));
    case varBoolean: return Variant(ToBool(V));
    case varString: return Variant(ToStr(V));
    // OleStr and UString hold the same UTF-16 text and differ only in tag.
    case varOleStr: return Variant::FromOleStr(V.AsWideString());
    case varUString: return Variant(V.AsWideString());
    case varDecimal: return Variant::FromDecimal(ToBcdValue(V));
    default: RaiseCast();
  }
}

// Null gives empty text instead of raising.
std::string VarToStr(const Variant& V) { return V.IsNull() ? std::string() : V.AsString(); }

// Base codes up to UInt64 index the table; String, Any and UnicodeString are named separately, and
// other codes show as $ with four hex digits. Prefixes come in the order "Ref to ", then "Array ",
// so varArray | varByte gives "Array Byte".
std::string VarTypeAsText(uint16_t T) {
  static const char* const Names[] = {"Empty",   "Null",     "Smallint", "Integer", "Single",
                                      "Double",  "Currency", "Date",     "OleStr",  "Dispatch",
                                      "Error",   "Boolean",  "Variant",  "Unknown", "Decimal",
                                      "$000F",   "ShortInt", "Byte",     "Word",    "LongWord",
                                      "Int64",   "UInt64"};
  uint16_t Base = T & varTypeMask;
  std::string S;
  if (Base < sizeof(Names) / sizeof(Names[0])) S = Names[Base];
  else if (Base == varString) S = "String";
  else if (Base == varAny) S = "Any";
  else if (Base == varUString) S = "UnicodeString";
  else S = std::string("$").append(IntToHex(Base, 4));
  std::string Prefix;
  if (T & varByRef) Prefix += "Ref to ";
  if (T & varArray) Prefix += "Array ";
  return Prefix.append(S);
}

// ---------------------------------------------------------------------------
// Comparison

TVariantRelationship VarCompareValue(const Variant& A, const Variant& B) {
  uint16_t TA = A.VarType(), TB = B.VarType();
  bool AClear = TA == varEmpty || TA == varNull, BClear = TB == varEmpty || TB == varNull;
  if (AClear || BClear) return TA == TB ? vrEqual : vrNotEqual;
  if (A.IsArray() || B.IsArray() || A.IsByRef() || B.IsByRef()) RaiseInvalidOp();
  auto Rel = [](auto X, auto Y) {
    // vrNotEqual arises when neither side is less, greater or equal, as with a NaN.
    return X < Y ? vrLessThan : Y < X ? vrGreaterThan : X == Y ? vrEqual : vrNotEqual;
  };
  if (const TCustomVariantType* C = FindCustomVariantType(TA)) return C->Compare(A, B);
  if (const TCustomVariantType* C = FindCustomVariantType(TB)) return C->Compare(A, B);
  if (IsStrType(TA) && IsStrType(TB)) {
    int C = CompareStr(ToStr(A), ToStr(B));
    return C < 0 ? vrLessThan : C > 0 ? vrGreaterThan : vrEqual;
  }
  if (TA == varDate || TB == varDate) return Rel(ToDate(A), ToDate(B));
  if (TA == varDecimal || TB == varDecimal) {
    if (TA == varSingle || TA == varDouble || TB == varSingle || TB == varDouble)
      return Rel(ToExt(A), ToExt(B));
    int C = BcdCompare(ToBcdValue(A), ToBcdValue(B));
    return C < 0 ? vrLessThan : C > 0 ? vrGreaterThan : vrEqual;
  }
  // Two ordinals compare exactly in 128 bits, so UInt64 18446744073709551615 is greater than Int64
  // -1.
  if (IsOrdType(TA) && IsOrdType(TB)) return Rel(ToI128(A), ToI128(B));
  // Currency compares its scaled int64 values; an ordinal too large to scale raises overflow.
  if ((TA == varCurrency || IsOrdType(TA)) && (TB == varCurrency || IsOrdType(TB)))
    return Rel(ToCurr(A).Value, ToCurr(B).Value);
  if ((IsOrdType(TA) && IsStrType(TB)) || (IsStrType(TA) && IsOrdType(TB))) {
    // An integer against a text: exact when the text is an integer.
    const Variant& S = IsStrType(TA) ? A : B;
    int64_t I;
    // When the text is an integer, both sides compare exactly in 128 bits; a text such as "1.5"
    // falls through to the float comparison.
    if (TryStrToInt64(ToStr(S), I)) return Rel(ToI128(A), ToI128(B));
  }
  return Rel(ToExt(A), ToExt(B));
}

bool VarSameValue(const Variant& A, const Variant& B) {
  return VarCompareValue(A, B) == vrEqual;
}

// ---------------------------------------------------------------------------
// Arithmetic

Variant VarBinaryOp(const Variant& A, const Variant& B, TVarOp Op) {
  uint16_t TA = A.VarType(), TB = B.VarType();
  if (TA == varNull || TB == varNull) return Variant::Null();
  if (A.IsArray() || B.IsArray() || A.IsByRef() || B.IsByRef()) RaiseInvalidOp();
  if (const TCustomVariantType* C = FindCustomVariantType(TA)) return C->BinaryOp(A, B, Op);
  if (const TCustomVariantType* C = FindCustomVariantType(TB)) return C->BinaryOp(A, B, Op);
  bool SA = IsStrType(TA), SB = IsStrType(TB);
  // Concatenation happens only for opAdd with texts or empties and at least one text. Two UTF-8
  // strings, or a string and an empty, join as UTF-8; empty plus a string returns the string, and
  // every other mix joins as UTF-16.
  if (Op == opAdd && (SA || TA == varEmpty) && (SB || TB == varEmpty) && (SA || SB)) {
    if (TA == varString && (TB == varString || TB == varEmpty)) return Variant(A.VString() + B.VString());
    if (TB == varString && TA == varEmpty) return B;
    return Variant(A.AsWideString() + B.AsWideString());
  }
  // A text meets a number: it is read as a number (integers stay integers).
  auto Numeric = [](const Variant& V) -> Variant {
    if (!IsStrType(V.VarType())) return V;
    std::string S = ToStr(V);
    int64_t I;
    if (TryStrToInt64(S, I)) return Variant(I);
    return Variant(StrToFloat(S));
  };
  // "12" + 3 gives Int64 15 rather than text, because the parsed text becomes an Int64 operand.
  if (SA || SB) return VarBinaryOp(Numeric(A), Numeric(B), Op);
  // An empty operand acts as Integer 0.
  if (TA == varEmpty) return VarBinaryOp(Variant(int32_t(0)), B, Op);
  if (TB == varEmpty) return VarBinaryOp(A, Variant(int32_t(0)), Op);

  // Both operands are rounded to integers first, so 7.5 div 2 is 8 div 2 = 4; division truncates
  // toward zero. A non-ordinal operand counts as Int64, so the result is never narrowed to int32.
  if (Op == opIntDivide || Op == opModulus) {
    i128 X = ToI128(A), Y = ToI128(B);
    if (Y == 0) throw EDivByZero("Division by zero");
    return IntResult(Op == opIntDivide ? X / Y : X % Y, IsOrdType(TA) ? TA : uint16_t(varInt64),
                     IsOrdType(TB) ? TB : uint16_t(varInt64));
  }
  bool FA = TA == varSingle || TA == varDouble, FB = TB == varSingle || TB == varDouble;
  // Integer 2147483647 + Integer 1 gives Int64 2147483648 through IntResult.
  if (Op != opDivide && IsOrdType(TA) && IsOrdType(TB)) {
    i128 X = ToI128(A), Y = ToI128(B);
    i128 R = Op == opAdd ? X + Y : Op == opSubtract ? X - Y : X * Y;
    return IntResult(R, TA, TB);
  }
  // A decimal with no float or date operand uses BCD arithmetic and stays varDecimal.
  if ((TA == varDecimal || TB == varDecimal) && !FA && !FB && TA != varDate && TB != varDate)
    return BcdOp(ToBcdValue(A), ToBcdValue(B), Op, true);
  // Currency mixed with ordinals adds, subtracts and multiplies as currency, and its EOverflow
  // becomes a variant overflow.
  if ((TA == varCurrency || IsOrdType(TA)) && (TB == varCurrency || IsOrdType(TB))) {
    Currency X = ToCurr(A), Y = ToCurr(B);
    try {
      switch (Op) {
        case opAdd: return Variant(X + Y);
        case opSubtract: return Variant(X - Y);
        case opMultiply: return Variant(X * Y);
        default: break;  // division below, as floats
      }
    } catch (const EOverflow&) {
      RaiseOverflow();
    }
  }
  // Whatever remains is computed as long double. Date plus number is a date, date plus date a
  // double, date minus number a date, and date minus date a double, e.g. 45000.0 - 44999.5 = 0.5
  // days.
  long double X = ToExt(A), Y = ToExt(B), R = 0;
  uint16_t Kind = varDouble;
  switch (Op) {
    case opAdd:
      R = X + Y;
      if ((TA == varDate) != (TB == varDate)) Kind = varDate;
      break;
    case opSubtract:
      R = X - Y;
      if (TA == varDate && TB != varDate) Kind = varDate;
      break;
    case opMultiply: R = X * Y; break;
    case opDivide:
      // A zero divisor raises even for 0 / 0.
      if (Y == 0) throw EZeroDivide("Floating point division by zero");
      R = X / Y;
      break;
    default: RaiseInvalidOp();
  }
  return FloatResult(R, Kind);
}

// Null stays Null and Empty becomes Integer 0. Ordinals are negated in 128 bits, so -Integer
// INT32_MIN becomes Int64 2147483648, and a UInt64 above 2^63 raises overflow; Boolean is treated
// as Integer.
Variant VarNeg(const Variant& V) {
  uint16_t T = V.VarType();
  if (T == varNull) return V;
  if (T == varEmpty) return Variant(int32_t(0));
  if (IsOrdType(T)) return IntResult(-ToI128(V), T == varBoolean ? uint16_t(varInteger) : T, varInteger);
  if (T == varCurrency) {
    try {
      return Variant(-ToCurr(V));
    } catch (const EOverflow&) {
      RaiseOverflow();
    }
  }
  if (T == varDecimal) return Variant::FromDecimal(-DecimalOf(V));
  if (VarIsFMTBcd(V)) return VarFMTBcdCreate(-DecimalOf(V));
  if (T == varSingle) return Variant(-*static_cast<const float*>(V.ScalarData()));
  if (T == varDate) return Variant::FromDate(-V.AsDateTime());
  // Texts are negated as doubles; kinds not handled above, such as custom kinds other than BCD,
  // raise.
  if (T == varDouble || IsStrType(T)) return Variant(-V.AsDouble());
  RaiseInvalidOp();
}

// ---------------------------------------------------------------------------
// Custom kinds

TCustomVariantType::~TCustomVariantType() {
  // A code of 0 means the type was never registered. The slot is cleared only if it still points
  // at this type.
  if (VarType_ == 0) return;
  std::lock_guard<std::mutex> G(CustomLock());
  auto& Slot = CustomTypes()[size_t(VarType_ - varFirstCustom)];
  if (Slot.load() == this) Slot.store(nullptr);
}

// Registering twice keeps the first code. The first free slot is taken, its code being
// varFirstCustom plus the slot index; when every slot is taken, registration raises.
void TCustomVariantType::Register() {
  std::lock_guard<std::mutex> G(CustomLock());
  if (VarType_ != 0) return;
  auto& Types = CustomTypes();
  for (size_t I = 0; I < Types.size(); ++I) {
    if (Types[I].load() == nullptr) {
      VarType_ = uint16_t(varFirstCustom + I);
      Types[I].store(this);
      return;
    }
  }
  throw EVariantError("Too many custom variant types have been registered");
}

// The released holder is destroyed when the returned pointer goes out of scope.
void TCustomVariantType::Clear(Variant& V) const { V.ReleaseHolder(); }

// The base type supports no comparison, cast or operation; each default raises, and a kind
// overrides those it supports.
TVariantRelationship TCustomVariantType::Compare(const Variant&, const Variant&) const {
  RaiseInvalidOp();
}

Variant TCustomVariantType::CastTo(const Variant&, uint16_t) const { RaiseCast(); }

Variant TCustomVariantType::CastFrom(const Variant&) const { RaiseCast(); }

Variant TCustomVariantType::BinaryOp(const Variant&, const Variant&, TVarOp) const {
  RaiseInvalidOp();
}

const TCustomVariantType* FindCustomVariantType(uint16_t Code) noexcept {
  if (Code < varFirstCustom || Code > varLastCustom) return nullptr;
  // The acquire load sees the fully built type that Register published under the lock.
  return CustomTypes()[size_t(Code - varFirstCustom)].load(std::memory_order_acquire);
}

// 0 when no BCD kind is registered. VarIsFMTBcd tests for that, so that varEmpty, which is code 0,
// never counts as BCD.
uint16_t VarFMTBcd() noexcept { return BcdType() ? BcdType()->VarType() : 0; }

Variant VarFMTBcdCreate(const TBcd& B) {
  if (!BcdType()) throw EVariantError("The run-time layer is not started");
  if (!IsValidBcd(B)) throw EBcdException("Invalid BCD value");
  Variant V;
  V.SetCustom(BcdType()->VarType(), std::make_unique<TFMTBcdData>(B));
  return V;
}

// The parsed value is fitted to Precision and Scale; if it does not fit, EBcdOverflowException is
// raised.
Variant VarFMTBcdCreate(const std::string& S, int Precision, int Scale) {
  TBcd B;
  if (!NormalizeBcd(StrToBcd(S), B, Precision, Scale)) throw EBcdOverflowException("BCD overflow");
  return VarFMTBcdCreate(B);
}

bool VarIsFMTBcd(const Variant& V) noexcept {
  return V.VarType() != 0 && V.VarType() == VarFMTBcd();
}

TBcd VarToBcd(const Variant& V) {
  if (V.IsNull() || V.IsArray() || V.IsByRef()) RaiseCast();
  return ToBcdValue(V);
}

// Register runs before the type is stored, so the code is already assigned whenever BcdType is
// non-empty.
void InitVariants() {
  auto T = std::make_unique<TFMTBcdVariantType>();
  T->Register();
  BcdType() = std::move(T);
}

// Afterwards, variants still holding the BCD code find no type: copying one gives an empty
// variant, and clearing one drops its holder without a hook.
void DoneVariants() { BcdType().reset(); }

}  // namespace ax
