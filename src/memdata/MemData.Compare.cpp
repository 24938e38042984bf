// TData: field values as variants, and the comparison of values.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/CRDataUtils.h"
#include "core/CREncoding.h"
#include "core/CRMemory.h"
#include "core/CRTimeStamp.h"
#include "core/CRTimeStampFormat.h"
#include "core/CRVectors.h"
#include "memdata/MemData.h"
#include "memdata/MemData.Buffer.h"
#include "rtl/Bcd.h"
#include "rtl/Currency.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// A text or byte count as the writers take it.
int32_t ClippedSize(size_t N) noexcept { return int32_t(std::min<size_t>(N, INT32_MAX)); }

using memdata_detail::At;
using memdata_detail::Load;
using memdata_detail::Store;

// Only this exact type counts as bytes in VariantRule and VariantToValue; arrays of other elements
// do not.
constexpr uint16_t varByteArray = varArray | varByte;  // 8209
// ValueToVariant returns this text for a GUID field whose stored length is zero.
const char* const ZeroGuid = "{00000000-0000-0000-0000-000000000000}";

[[noreturn]] void CannotConvert() { throw EConvertError("Cannot convert type"); }

// Callers pass __LINE__, so the message names the line that failed.
[[noreturn]] void AssertFailed(const char* Msg, int Line) {
  throw EAssertionFailed(Format("%s (MemData, line %d)", {std::string(Msg), int32_t(Line)}));
}

// Numeric means the two runs of codes varSmallint..varCurrency and varShortInt..varUInt64.
bool IsNumericVT(uint16_t VT) noexcept {
  return (VT >= varSmallint && VT <= varCurrency) || (VT >= varShortInt && VT <= varUInt64);
}
// The numeric types without a fraction; FloatValue uses this to skip rounding to the field's
// scale.
bool IsIntegerVT(uint16_t VT) noexcept {
  return VT == varSmallint || VT == varInteger || (VT >= varShortInt && VT <= varUInt64);
}
bool IsTextVT(const Variant& V) noexcept { return VarIsStr(V); }

// The characters of a stored 8-bit text: inline (code 1, 39) or in a heap
// buffer (code 2, the slot holds the reference).
const char* AnsiChars(const void* Value, uint16_t Type) noexcept {
  // The Ref codes keep a pointer in the slot, so one more load reaches the data; other codes hold
  // the data in place. The same holds for WideChars and ByteData.
  return Type == tcAnsiStrRef ? Load<const char*>(Value) : static_cast<const char*>(Value);
}
const char16_t* WideChars(const void* Value, uint16_t Type) noexcept {
  return Type == tcWideStrRef ? Load<const char16_t*>(Value)
                              : static_cast<const char16_t*>(Value);
}
const uint8_t* ByteData(const void* Value, uint16_t Type) noexcept {
  return Type == tcBinVarRef ? Load<const uint8_t*>(Value) : static_cast<const uint8_t*>(Value);
}

// Relies on the vector codes forming one run from tcVariantVector to tcSparseUInt8Vector.
bool IsVectorCode(uint16_t Type) noexcept {
  return Type >= tcVariantVector && Type <= tcSparseUInt8Vector;
}

// A vector field's slot holds the address of its vector (nil for none).
TCRVector* VectorOf(const void* Value) noexcept {
  // An object that is not a vector counts the same as none.
  TObject* O = Load<TObject*>(Value);
  return O && O->Is<TCRVector>() ? static_cast<TCRVector*>(O) : nullptr;
}

AnsiString VectorText(const void* Value) {
  TCRVector* V = VectorOf(Value);
  return V ? V->AsString() : AnsiString();
}

// Strips trailing spaces and zero characters, so 'ab' followed by a space and a zero becomes 'ab'.
AnsiString TrimRightBlanks(AnsiString S) {
  while (!S.empty() && (S.back() == ' ' || S.back() == 0)) S.pop_back();
  return S;
}
WideString TrimRightBlanks(WideString S) {
  while (!S.empty() && (S.back() == u' ' || S.back() == 0)) S.pop_back();
  return S;
}

int Sign(int64_t V) noexcept { return V < 0 ? -1 : (V > 0 ? 1 : 0); }
// Uses only operator<, so it serves bool and floating types; values neither less than the other,
// NaN included, compare equal.
template <class T>
int Cmp(T A, T B) noexcept {
  return A < B ? -1 : (B < A ? 1 : 0);
}

// Reduced to -1, 0 or 1, since compare may return any negative or positive value.
int OrdinalCompare(const AnsiString& A, const AnsiString& B) noexcept {
  const int C = A.compare(B);  // char_traits<char> compares as unsigned char
  return C < 0 ? -1 : (C > 0 ? 1 : 0);
}
int OrdinalCompare(const WideString& A, const WideString& B) noexcept {
  const int C = A.compare(B);
  return C < 0 ? -1 : (C > 0 ? 1 : 0);
}

// coOrdinalCompare takes precedence: when set, coCaseInsensitive is not consulted; otherwise
// locale rules apply.
int WholeTextCompare(const AnsiString& A, const AnsiString& B, TCompareOptions O) {
  if (HasOpt(O, coOrdinalCompare)) return OrdinalCompare(A, B);
  const int C = HasOpt(O, coCaseInsensitive) ? AnsiCompareText(A, B) : AnsiCompareStr(A, B);
  return C < 0 ? -1 : (C > 0 ? 1 : 0);
}
int WholeTextCompare(const WideString& A, const WideString& B, TCompareOptions O) {
  if (HasOpt(O, coOrdinalCompare)) return OrdinalCompare(A, B);
  const int C = HasOpt(O, coCaseInsensitive) ? CompareWideText(A, B) : CompareWideStr(A, B);
  return C < 0 ? -1 : (C > 0 ? 1 : 0);
}

// Partial compare asks whether A occurs anywhere in B and gives only 0 or 1. Partial key compares
// A with B's first A.size() characters: A 'ab' with B 'abc' gives 0, with B 'a' gives 1. An empty
// A takes B's whole length, so it matches only an empty B.
int TextRule(const AnsiString& A, const AnsiString& B, TCompareOptions O) {
  if (HasOpt(O, coPartialCompare)) {
    if (HasOpt(O, coCaseInsensitive))
      return AnsiUpperCase(B).find(AnsiUpperCase(A)) != std::string::npos ? 0 : 1;
    return B.find(A) != std::string::npos ? 0 : 1;
  }
  if (HasOpt(O, coPartialKey)) {
    const size_t N = A.empty() ? B.size() : A.size();
    if (B.size() < N) return 1;
    return WholeTextCompare(A, B.substr(0, N), O);
  }
  return WholeTextCompare(A, B, O);
}

// The case-insensitive search upper-cases both through UTF-8 and back. Here an empty partial key
// compares with an empty prefix, so it matches any B.
int TextRule(const WideString& A, const WideString& B, TCompareOptions O) {
  if (HasOpt(O, coPartialCompare)) {
    if (HasOpt(O, coCaseInsensitive))
      return Utf8ToUtf16(AnsiUpperCase(Utf16ToUtf8(B))).find(Utf8ToUtf16(AnsiUpperCase(Utf16ToUtf8(A)))) !=
                     WideString::npos
                 ? 0
                 : 1;
    return B.find(A) != WideString::npos ? 0 : 1;
  }
  if (HasOpt(O, coPartialKey)) {
    if (B.size() < A.size()) return 1;
    return WholeTextCompare(A, B.substr(0, A.size()), O);
  }
  return WholeTextCompare(A, B, O);
}

// Negative lengths count as zero. Partial compare searches for the first bytes anywhere in the
// second, an empty first always matching; partial key cuts the second to the first's length,
// giving 1 if shorter. Otherwise the common prefix decides, then the shorter sorts first: {1,2}
// against {1,2,3} gives -1.
int ByteRule(const uint8_t* P1, int32_t L1, const uint8_t* P2, int32_t L2, TCompareOptions O) {
  if (L1 < 0) L1 = 0;
  if (L2 < 0) L2 = 0;
  if (HasOpt(O, coPartialCompare)) {
    if (L1 > L2) return 1;
    if (L1 == 0) return 0;
    for (int32_t I = 0; I <= L2 - L1; ++I)
      if (std::memcmp(P1, P2 + I, size_t(L1)) == 0) return 0;
    return 1;
  }
  if (HasOpt(O, coPartialKey)) {
    if (L2 < L1) return 1;
    L2 = L1;
  }
  const int32_t N = std::min(L1, L2);
  if (N > 0) {
    const int C = std::memcmp(P1, P2, size_t(N));
    if (C != 0) return C < 0 ? -1 : 1;
  }
  return Cmp(L1, L2);
}

TDateTime StoredDate(const void* P) noexcept { return Load<TDateTime>(P); }

// A millisecond is 1/86,400,000 of a day, about 1.157e-8, so values less than a millisecond apart
// compare equal.
int DateCompare(TDateTime A, TDateTime B) noexcept {
  if (std::fabs(A - B) <= 1.15e-8) return 0;
  return A < B ? -1 : 1;
}

TBcd LoadBcd(const void* P) noexcept {
  TBcd B;
  std::memcpy(&B, P, sizeof(TBcd));
  return B;
}

// Copies the 10 stored bytes into a zeroed long double.
long double LoadExtended(const void* P) noexcept {
  long double X = 0;
  std::memcpy(&X, P, 10);
  return X;
}

// The text of a stored SQL timestamp in the locale's short date and long
// time, with milliseconds when there is a fraction.
AnsiString SQLTimeStampText(const void* P) {
  // The format is the short date, a space and the long time; a non-zero fraction adds the decimal
  // separator and milliseconds.
  const TSQLTimeStamp TS = Load<TSQLTimeStamp>(P);
  const TFormatSettings& FS = FormatSettings();
  std::string Fmt = FS.ShortDateFormat + " " + FS.LongTimeFormat;
  if (TS.Fraction != 0) Fmt += std::string(1, FS.DecimalSeparator) + "zzz";
  std::string R;
  FormatSQLTimeStamp(R, Fmt, TS, FS);
  return R;
}

// Variant comparison of two variant-box values.
int VariantRule(const Variant& V1, const Variant& V2, TCompareOptions O) {
  // Byte arrays: Null sorts first, differing types go by type code, an empty array sorts first,
  // then length decides before content, so any 2-byte array sorts before any 3-byte one.
  const uint16_t T1 = V1.VarType(), T2 = V2.VarType();
  if (T1 == varByteArray || T2 == varByteArray) {
    if (V1.IsNull() && V2.IsNull()) return 0;
    if (V2.IsNull()) return 1;
    if (V1.IsNull()) return -1;
    if (T1 != T2) return Cmp(T1, T2);
    const TVarArray* A1 = V1.VArray();
    const TVarArray* A2 = V2.VArray();
    const int64_t N1 = A1 ? A1->ElementCount() : 0;
    const int64_t N2 = A2 ? A2->ElementCount() : 0;
    if (N1 == 0 && N2 == 0) return 0;
    if (N2 == 0) return 1;
    if (N1 == 0) return -1;
    if (N1 != N2) return Cmp(N1, N2);
    return ByteRule(A1->Bytes(), int32_t(N1), A2->Bytes(), int32_t(N2), O);
  }
  // This numeric set runs from varDecimal to varInt64, not IsNumericVT's runs. Equal types or two
  // numbers go to VarCompareValue, where anything but less or greater counts as equal.
  auto Numeric = [](uint16_t T) { return (T >= varSmallint && T <= varCurrency) || (T >= varDecimal && T <= varInt64); };
  if (T1 == T2 || (Numeric(T1) && Numeric(T2))) {
    switch (VarCompareValue(V1, V2)) {
      case vrLessThan: return -1;
      case vrGreaterThan: return 1;
      default: return 0;
    }
  }
  // Mixed types with text on either side compare as text; anything else orders by type code.
  if (VarIsStr(V1) || VarIsStr(V2)) return TextRule(VarToStr(V1), VarToStr(V2), O);
  return Cmp(T1, T2);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading as variants

void TData::BlobToVariant(TBlob& Blob, Variant& Value) {
  // A null blob gives Null, any other its bytes as a byte array.
  if (Blob.IsNull()) {
    Value = Variant::Null();
    return;
  }
  Value = VarArrayFromBytes(Blob.GetAsBytes());
}

void TData::ValueToVariant(const void* Value, uint16_t Len, uint16_t DataType, uint16_t,
                           bool, bool Fixed, Variant& Result, bool UseRollback) {
  // Fixed-length fields trim by TrimFixedStrings, others by TrimVarStrings; the unnamed parameters
  // are not used.
  const bool Trim = Fixed ? TrimFixedStrings : TrimVarStrings;
  switch (DataType) {
    case tcAnsiStr:
    case tcAnsiStrRef: {
      // Len is the character count; a nil reference gives an empty string, not Null.
      const char* P = AnsiChars(Value, DataType);
      AnsiString S = P ? AnsiString(P, Len) : AnsiString();
      Result = Variant(Trim ? TrimRightBlanks(std::move(S)) : std::move(S));
      break;
    }
    case tcWideStr:
    case tcWideStrRef: {
      const char16_t* P = WideChars(Value, DataType);
      WideString W = P ? WideString(P, Len) : WideString();
      Result = Variant(Trim ? TrimRightBlanks(std::move(W)) : std::move(W));
      break;
    }
    // The byte is read unsigned and reinterpreted as signed, so 0xFF gives -1.
    case tcSInt8: Result = Variant(int8_t(Load<uint8_t>(Value))); break;
    case tcSInt16: Result = Variant(Load<int16_t>(Value)); break;
    case tcSInt32: Result = Variant(Load<int32_t>(Value)); break;
    case tcSInt64: Result = Variant(Load<int64_t>(Value)); break;
    case tcUInt8: Result = Variant(Load<uint8_t>(Value)); break;
    case tcUInt16: Result = Variant(Load<uint16_t>(Value)); break;
    case tcUInt32: Result = Variant(Load<uint32_t>(Value)); break;
    case tcUInt64: Result = Variant(Load<uint64_t>(Value)); break;
    case tcReal32: Result = Variant(Load<float>(Value)); break;
    case tcReal64:
    case tcMoney: Result = Variant(Load<double>(Value)); break;
    // The 80-bit value is narrowed to double for the variant.
    case tcReal80: Result = Variant(double(LoadExtended(Value))); break;
    // tcBcd holds a raw currency integer.
    case tcBcd: Result = Variant(Currency::FromRaw(Load<int64_t>(Value))); break;
    case tcBcdFmt: Result = VarFMTBcdCreate(LoadBcd(Value)); break;
    case tcDate: {
      // Only the day part is kept: the timestamp's day count less DateDelta.
      const TTimeStamp TS = DateTimeToTimeStamp(StoredDate(Value));
      Result = Variant::FromDate(double(TS.Date - DateDelta));
      break;
    }
    case tcTimeOfDay: {
      // Only the time part: milliseconds since midnight over MSecsPerDay, so noon gives 0.5.
      const TTimeStamp TS = DateTimeToTimeStamp(StoredDate(Value));
      Result = Variant::FromDate(double(TS.Time) / MSecsPerDay);
      break;
    }
    case tcDateTimeVal: Result = Variant::FromDate(StoredDate(Value)); break;
    case tcSqlStamp:
    case tcSqlStampTz: SQLTimeStampToVariant(Result, Load<TSQLTimeStamp>(Value)); break;
    // Stored as a 16-bit integer; any non-zero value reads as true.
    case tcBool: Result = Variant(Load<int16_t>(Value) != 0); break;
    case tcBinFixed:
    case tcBinVar:
    case tcBinVarRef: {
      const uint8_t* P = ByteData(Value, DataType);
      // A nil reference gives an empty array.
      Result = VarArrayFromBytes(P, P ? Len : 0);
      break;
    }
    case tcLobBinary:
    case tcLobAnsi:
    case tcLobWide: {
      TSharedObject* Obj = GetObjectFromBuf(Value);
      if (!Obj || !Obj->Is<TBlob>()) {
        Result = Variant::Null();
        break;
      }
      TBlob& B = *static_cast<TBlob*>(Obj);
      // With UseRollback, a blob that has a rollback and is not already reading it is switched to
      // it for this read, and switched back on both the normal and the throwing path.
      const bool Switch = UseRollback && !B.IsReadingRollback() && B.HasRollback();
      if (Switch) B.SetUseRollback(true);
      try {
        if (B.IsNull())
          Result = Variant::Null();
        else if (DataType == tcLobBinary)
          Result = VarArrayFromBytes(B.GetAsBytes());
        else if (DataType == tcLobAnsi)
          Result = Variant(B.GetAsString());
        else
          Result = Variant(B.GetAsWideString());
      } catch (...) {
        if (Switch) B.SetUseRollback(false);
        throw;
      }
      if (Switch) B.SetUseRollback(false);
      break;
    }
    case tcVariantBox: {
      TSharedObject* Obj = GetObjectFromBuf(Value);
      Result = Obj && Obj->Is<TVariantObject>() ? static_cast<TVariantObject*>(Obj)->Value
                                                : Variant::Null();
      break;
    }
    case tcGuidStr: {
      const char* P = static_cast<const char*>(Value);
      // An empty value reads as ZeroGuid; otherwise at most 38 characters, the length of ZeroGuid.
      Result = Variant(Len == 0 ? AnsiString(ZeroGuid) : AnsiString(P, std::min<uint16_t>(Len, 38)));
      break;
    }
    default:
      throw EConvertError("Cannot convert type " + IntToStr(int32_t(DataType)));
  }
}

void TData::ReadFieldAsVariant(const TFieldDesc& Field, const void* RecBuf, Variant& Value,
                               bool UseRollback) {
  // Checked first, so GetFieldValue is never asked for a null field.
  if (IsFieldNull(Field, RecBuf)) {
    Value = Variant::Null();
    return;
  }
  uint16_t Len = 0;
  bool IsBlank = false, NoFree = true;
  // NoFree false means P is a temporary copy, freed on both paths below.
  const void* P = GetFieldValue(RecBuf, Field, Len, IsBlank, NoFree);
  if (!P) {
    Value = Variant::Null();
    return;
  }
  try {
    ValueToVariant(P, Len, Field.DataType, Field.SubDataType, Field.HasParent, Field.Fixed, Value,
                   UseRollback);
  } catch (...) {
    if (!NoFree) Marshal::FreeMemory(const_cast<void*>(P));
    throw;
  }
  if (!NoFree) Marshal::FreeMemory(const_cast<void*>(P));
}

const void* TData::GetMappedFieldValue(const void* RecBuf, const TFieldDesc& Field, uint16_t& Len,
                                       uint16_t& DataType, bool& HasParent, bool& Fixed,
                                       bool& IsBlank, bool& NoFree) {
  DataType = Field.DataType;
  HasParent = Field.HasParent;
  Fixed = Field.Fixed;
  Len = 0;
  NoFree = true;
  // Child fields come from ReadChildValue, which sets IsBlank and NoFree itself.
  if (Field.HasParent) {
    void* V = nullptr;
    ReadChildValue(Field, RecBuf, V, Len, IsBlank, NoFree);
    return V;
  }
  IsBlank = IsFieldNull(Field, RecBuf);
  const uint16_t DT = Field.DataType;
  // A null field gives nil, except a complex field outside the three Ref codes, whose slot holds
  // an object and is still mapped.
  if (IsBlank && !(Field.IsComplex && DT != tcAnsiStrRef && DT != tcWideStrRef && DT != tcBinVarRef))
    return nullptr;
  // Only fields with a length word have a stored length; others pass 0.
  Len = Field.HasValueLen ? Load<uint16_t>(At(RecBuf, Field.Offset)) : 0;
  return MapStoredValue(Field, At(RecBuf, Field.DataOffset), Len, DataType, HasParent, Fixed,
                        NoFree);
}

void TData::MappedValueToVariant(const TFieldDesc& Field, const void* Value, uint16_t Len,
                                 Variant& Result, bool UseRollback, bool InlineForm) {
  uint16_t DT = Field.DataType;
  bool HasParent = Field.HasParent, Fixed = Field.Fixed, NoFree = true;
  const void* P = MapStoredValue(Field, Value, Len, DT, HasParent, Fixed, NoFree);
  // Frees only a temporary copy made by MapStoredValue, never the caller's buffer.
  auto Release = [&]() {
    if (!NoFree && P && P != Value) Marshal::FreeMemory(const_cast<void*>(P));
  };
  try {
    const void* V = P;
    // InlineForm follows a Ref slot's pointer and reads it as the matching in-place type; a nil
    // pointer then gives Null.
    if (InlineForm && V) {
      if (DT == tcAnsiStrRef) { V = Load<const void*>(V); DT = tcAnsiStr; }
      else if (DT == tcWideStrRef) { V = Load<const void*>(V); DT = tcWideStr; }
      else if (DT == tcBinVarRef) { V = Load<const void*>(V); DT = tcBinVar; }
    }
    if (!V)
      Result = Variant::Null();
    else
      ValueToVariant(V, Len, DT, Field.SubDataType, HasParent, Fixed, Result, UseRollback);
  } catch (...) {
    Release();
    throw;
  }
  Release();
}

void TData::ReadMappedFieldAsVariant(const TFieldDesc& Field, const void* RecBuf, Variant& Value,
                                     bool UseRollback, bool InlineForm) {
  uint16_t Len = 0, DT = 0;
  bool HasParent = false, Fixed = false, IsBlank = false, NoFree = true;
  const void* P = GetMappedFieldValue(RecBuf, Field, Len, DT, HasParent, Fixed, IsBlank, NoFree);
  if (IsBlank || !P) {
    if (P && !NoFree) Marshal::FreeMemory(const_cast<void*>(P));
    Value = Variant::Null();
    return;
  }
  try {
    const void* V = P;
    if (InlineForm) {
      if (DT == tcAnsiStrRef) { V = Load<const void*>(P); DT = tcAnsiStr; }
      else if (DT == tcWideStrRef) { V = Load<const void*>(P); DT = tcWideStr; }
      else if (DT == tcBinVarRef) { V = Load<const void*>(P); DT = tcBinVar; }
    }
    // Here a nil Ref pointer gives an empty string or byte array, not Null as in
    // MappedValueToVariant.
    if (!V)
      Value = DT == tcBinVar ? VarArrayFromBytes(nullptr, 0) : Variant(DT == tcWideStr ? Variant(WideString()) : Variant(AnsiString()));
    else
      ValueToVariant(V, Len, DT, Field.SubDataType, HasParent, Fixed, Value, UseRollback);
  } catch (...) {
    if (!NoFree) Marshal::FreeMemory(const_cast<void*>(P));
    throw;
  }
  if (!NoFree) Marshal::FreeMemory(const_cast<void*>(P));
}

// ---------------------------------------------------------------------------
// Writing variants

void TData::WriteFieldAsVariant(const TFieldDesc& Field, void* RecBuf, const Variant& Value,
                                bool Exact) {
  // An empty or Null variant only sets the null and changed flags; the stored bytes stay.
  if (Value.IsEmpty() || Value.IsNull()) {
    SetFieldNull(Field, RecBuf, true);
    SetFieldChanged(Field, RecBuf, true);
    return;
  }
  if (Field.HasParent) {
    void* Storage = nullptr;
    uint16_t Len = 0;
    bool IsBlank = true, NoFree = true;
    ReadChildValue(Field, RecBuf, Storage, Len, IsBlank, NoFree);
    // Without storage of its own the value would be lost: refuse it.
    if (!Storage || !NoFree) {
      if (Storage && !NoFree) Marshal::FreeMemory(Storage);
      throw EMemDataError("Field " + Field.Name + " has no storage for a value");
    }
    // A child value's limit is the field's Length when it has a length word, else its Size.
    VariantToValue(Value, Storage, nullptr, Field.DataType, Field.HasValueLen ? Field.Length : uint16_t(Field.Size),
                   Field.Scale, true, Exact);
  } else if (Field.HasValueLen) {
    // The null flag is cleared only after VariantToValue returns, so a refused value leaves the
    // field's null state unchanged.
    VariantToValue(Value, At(RecBuf, Field.DataOffset), At(RecBuf, Field.Offset), Field.DataType,
                   Field.Length, Field.Scale, false, Exact);
    *At(RecBuf, NullFlagOffset(Field)) = 0;
  } else {
    // Without a length word the field's Size, clamped to 0..65535, is the limit.
    VariantToValue(Value, At(RecBuf, Field.DataOffset), nullptr, Field.DataType,
                   uint16_t(std::clamp<int32_t>(Field.Size, 0, 0xFFFF)), Field.Scale, false,
                   Exact);
    *At(RecBuf, NullFlagOffset(Field)) = 0;
  }
  SetFieldChanged(Field, RecBuf, true);
}

void TData::VariantToValue(const Variant& Value, void* Dest, void* LenWord, uint16_t DataType,
                           uint16_t Length, int16_t Scale, bool, bool Exact) {
  const uint16_t VT = Value.VarType();
  // Integers of 16 bits and more: numbers, or text read as a 32-bit integer.
  auto IntValue = [&]() -> int64_t {
    // Anything neither numeric nor text throws through CannotConvert.
    if (IsNumericVT(VT)) return Value.AsInt64();
    if (IsTextVT(Value)) return StrToInt(Value.AsString());
    CannotConvert();
  };
  auto FloatValue = [&](bool& FromInteger) -> double {
    FromInteger = IsIntegerVT(VT);
    if (IsNumericVT(VT)) return Value.AsDouble();
    if (IsTextVT(Value)) return StrToFloat(Value.AsString());
    CannotConvert();
  };
  switch (DataType) {
    case tcAnsiStr:
    case tcAnsiStrRef: {
      const AnsiString S = Value.AsString();
      // The size passed is capped at INT32_MAX.
      StoreText(Dest, LenWord, DataType, Length, S.data(), ClippedSize(S.size()), true);
      break;
    }
    case tcWideStr:
    case tcWideStrRef: {
      const WideString W = Value.AsWideString();
      StoreWideText(Dest, LenWord, DataType, Length, W.data(), ClippedSize(W.size()), true);
      break;
    }
    case tcGuidStr: {
      const AnsiString S = Value.AsString();
      // The limit is the field's Length, but never over 38.
      StoreText(Dest, LenWord, DataType, std::min<int32_t>(Length, 38), S.data(),
                ClippedSize(S.size()), true);
      break;
    }
    case tcSInt8:
    case tcUInt8: {
      const int32_t V = Value.AsInteger();
      // A 1-byte slot takes the low byte; a 2-byte slot a 16-bit value, sign-extended for tcSInt8
      // and zero-extended for tcUInt8, so 200 stores -56 or 200. Other sizes are refused.
      if (Length == 1)
        Store<uint8_t>(Dest, uint8_t(V));
      else if (Length == 2)
        Store<int16_t>(Dest, DataType == tcSInt8 ? int16_t(int8_t(V)) : int16_t(uint8_t(V)));
      else
        AssertFailed("Invalid data size", __LINE__);
      break;
    }
    case tcSInt16:
    case tcUInt16:
      // Only the low 16 bits are kept, with no range check: 70000 stores 4464.
      Store<uint16_t>(Dest, uint16_t(IntValue()));
      break;
    case tcSInt32:
      Store<int32_t>(Dest, int32_t(IntValue()));
      break;
    case tcUInt32: {
      int64_t V;
      // Floating, currency, longword and 64-bit sources are read as 64-bit, others through
      // IntValue; the low 32 bits are stored, so 4294967296 stores 0.
      if (VT == varSingle || VT == varDouble || VT == varCurrency || VT == varLongWord ||
          VT == varInt64 || VT == varUInt64)
        V = VT == varUInt64 ? int64_t(Value.AsUInt64()) : Value.AsInt64();
      else
        V = IntValue();
      Store<uint32_t>(Dest, uint32_t(uint64_t(V)));
      break;
    }
    case tcSInt64:
      Store<int64_t>(Dest, IntValue());
      break;
    case tcUInt64:
      // Currency is refused; unsigned 64-bit is taken whole, any other through IntValue, so -1
      // stores 18446744073709551615.
      if (VT == varCurrency) CannotConvert();
      if (VT == varUInt64)
        Store<uint64_t>(Dest, Value.AsUInt64());
      else
        Store<uint64_t>(Dest, uint64_t(IntValue()));
      break;
    case tcBool: {
      // Any non-zero number is true; the field holds 0 or 1.
      bool B;
      // Single and double compare as floating values, so 0.5 is true; other numbers go through
      // AsInt64.
      if (IsNumericVT(VT))
        B = (VT == varSingle || VT == varDouble) ? Value.AsDouble() != 0 : Value.AsInt64() != 0;
      else if (VT == varBoolean)
        B = Value.AsBoolean();
      else if (IsTextVT(Value))
        B = StrToBool(Value.AsString());
      else
        CannotConvert();
      Store<int16_t>(Dest, B ? 1 : 0);
      break;
    }
    case tcReal64:
    case tcMoney:
    case tcReal32:
    case tcReal80: {
      bool FromInteger = false;
      double X = FloatValue(FromInteger);
      // Integer sources and Exact writes are stored unrounded; others are rounded to the field's
      // Scale.
      if (!FromInteger && !Exact) X = RoundToScale(X, Scale);
      if (DataType == tcReal32) {
        Store<float>(Dest, float(X));
      } else if (DataType == tcReal80) {
        const long double E = X;
        std::memcpy(Dest, &E, 10);
      } else {
        Store<double>(Dest, X);
      }
      break;
    }
    case tcDate:
    case tcTimeOfDay:
    case tcDateTimeVal: {
      // All three date types read the variant as a date-time number and convert it to the stored
      // form.
      const double D = Value.AsDouble();
      ExternalDateTimeToStored(Dest, &D, false, dfDateTime);
      break;
    }
    case tcBcd:
      Store<int64_t>(Dest, Value.AsCurrency().Value);
      break;
    case tcBcdFmt: {
      const TBcd B = VarToBcd(Value);
      std::memcpy(Dest, &B, 34);
      break;
    }
    case tcSqlStamp:
    case tcSqlStampTz: {
      const TSQLTimeStamp TS = VariantToSQLTimeStamp(Value);
      std::memcpy(Dest, &TS, 16);
      break;
    }
    case tcBinFixed:
    case tcBinVar:
    case tcBinVarRef: {
      // Only a byte array is accepted.
      if (VT != varByteArray) AssertFailed("Invalid VType", __LINE__);
      const TVarArray* A = Value.VArray();
      const int64_t Count = A ? A->ElementCount() : 0;
      // Bytes that do not fit are refused here, not cut: the slot's length
      // word, or the field's length.
      if (Count > (DataType == tcBinVarRef ? 0xFFFF : int64_t(Length)))
        AssertFailed("Invalid data size", __LINE__);
      StoreBytes(Dest, LenWord, DataType, Length, A ? A->Bytes() : nullptr, int32_t(Count), true);
      break;
    }
    case tcLobBinary:
    case tcLobAnsi:
    case tcLobWide: {
      // The slot must already hold a blob object. A wide field takes UTF-16 text, a byte array
      // sets bytes, anything else 8-bit text.
      TSharedObject* Obj = GetObjectFromBuf(Dest);
      if (!Obj || !Obj->Is<TBlob>()) throw Exception("Invalid BLOB");
      TBlob& B = *static_cast<TBlob*>(Obj);
      if (DataType == tcLobWide)
        B.SetAsWideString(Value.AsWideString());
      else if (VT == varByteArray)
        B.SetAsBytes(VarArrayToBytes(Value));
      else
        B.SetAsAnsiString(Value.AsString());
      break;
    }
    case tcVariantBox: {
      TSharedObject* Obj = GetObjectFromBuf(Dest);
      // A missing variant object is created in the slot; an object of another kind is refused.
      if (!Obj) {
        Obj = NewShared<TVariantObject>();
        SetObjectToBuf(Dest, Obj);
      }
      if (!Obj->Is<TVariantObject>()) throw EMemDataError("Invalid variant object");
      static_cast<TVariantObject*>(Obj)->Value = Value;
      break;
    }
    default:
      CannotConvert();
  }
}

// ---------------------------------------------------------------------------
// Comparison

AnsiString TData::ValueToAnsiText(const void* Value, int32_t Len, uint16_t Type, bool Trim,
                                  TCompareOptions& Options) {
  // Text for comparison. Options is also an output: BCD, FMTBcd, GUID and vector values add
  // coCaseInsensitive. Types with no case here, such as tcBool and tcReal80, throw.
  switch (Type) {
    case tcAnsiStr:
    case tcAnsiStrRef: {
      const char* P = AnsiChars(Value, Type);
      // The text stops at the first zero within Len characters.
      AnsiString S = P ? AnsiString(P, strnlen(P, size_t(std::max(Len, 0)))) : AnsiString();
      return Trim ? TrimRightBlanks(std::move(S)) : S;
    }
    case tcWideStr:
    case tcWideStrRef: {
      const char16_t* P = WideChars(Value, Type);
      WideString W = P ? WideString(P, size_t(std::max(Len, 0))) : WideString();
      // Cut at the first zero character, trimmed if asked, then converted to UTF-8.
      const size_t Z = W.find(u'\0');
      if (Z != WideString::npos) W.resize(Z);
      if (Trim) W = TrimRightBlanks(std::move(W));
      return Utf16ToUtf8(W);
    }
    case tcSInt8: return IntToStr(int32_t(int8_t(Load<uint8_t>(Value))));
    case tcSInt16: return IntToStr(int32_t(Load<int16_t>(Value)));
    case tcSInt32: return IntToStr(Load<int32_t>(Value));
    case tcSInt64: return IntToStr(Load<int64_t>(Value));
    case tcUInt8: return IntToStr(int32_t(Load<uint8_t>(Value)));
    case tcUInt16: return IntToStr(int32_t(Load<uint16_t>(Value)));
    case tcUInt32: return IntToStr(int64_t(Load<uint32_t>(Value)));
    case tcUInt64: return IntToStr(Load<uint64_t>(Value));
    case tcReal32: return FloatToStr(double(Load<float>(Value)));
    case tcReal64:
    case tcMoney: return FloatToStr(Load<double>(Value));
    case tcBcd:
      Options |= CompareOpt(coCaseInsensitive);
      return CurrToStr(Currency::FromRaw(Load<int64_t>(Value)));
    case tcBcdFmt:
      Options |= CompareOpt(coCaseInsensitive);
      return BcdToStr(LoadBcd(Value));
    case tcDate: return DateToStr(StoredDate(Value));
    case tcTimeOfDay: return TimeToStr(StoredDate(Value));
    case tcDateTimeVal: return DateTimeToStr(StoredDate(Value));
    case tcSqlStamp: return SQLTimeStampText(Value);
    case tcVariantBox: {
      TSharedObject* Obj = GetObjectFromBuf(Value);
      return Obj && Obj->Is<TVariantObject>() ? VarToStr(static_cast<TVariantObject*>(Obj)->Value)
                                              : AnsiString();
    }
    case tcGuidStr: {
      Options |= CompareOpt(coCaseInsensitive);
      const char* P = static_cast<const char*>(Value);
      // At most 38 characters, fewer if a zero comes first.
      return AnsiString(P, strnlen(P, size_t(std::clamp(Len, 0, 38))));
    }
    case tcVariantVector: case tcFloat16Vector: case tcFloat32Vector: case tcFloat64Vector:
    case tcInt8Vector: case tcUInt8Vector: case tcBitVector: case tcSparseVariantVector:
    case tcSparseFloat16Vector: case tcSparseFloat32Vector: case tcSparseFloat64Vector:
    case tcSparseInt8Vector: case tcSparseUInt8Vector:
      Options |= CompareOpt(coCaseInsensitive);
      return VectorText(Value);
    case tcLobBinary:
    case tcLobAnsi:
    case tcLobWide: {
      TSharedObject* Obj = GetObjectFromBuf(Value);
      if (!Obj || !Obj->Is<TBlob>()) return AnsiString();
      // Any LOB, wide or not, gives its 8-bit text here.
      return static_cast<TBlob*>(Obj)->GetAsAnsiString();
    }
    default:
      CannotConvert();
  }
}

WideString TData::ValueToWideText(const void* Value, int32_t Len, uint16_t Type, bool Trim,
                                  TCompareOptions& Options) {
  // Wide text and wide LOBs are taken directly and GUIDs are refused; everything else is the 8-bit
  // text converted to UTF-16, with the same options added.
  switch (Type) {
    case tcWideStr:
    case tcWideStrRef: {
      const char16_t* P = WideChars(Value, Type);
      WideString W = P ? WideString(P, size_t(std::max(Len, 0))) : WideString();
      const size_t Z = W.find(u'\0');
      if (Z != WideString::npos) W.resize(Z);
      return Trim ? TrimRightBlanks(std::move(W)) : W;
    }
    case tcLobWide: {
      TSharedObject* Obj = GetObjectFromBuf(Value);
      if (!Obj || !Obj->Is<TBlob>()) return WideString();
      return static_cast<TBlob*>(Obj)->GetAsWideString();
    }
    case tcGuidStr:
      CannotConvert();
    default:
      return Utf8ToUtf16(ValueToAnsiText(Value, Len, Type, Trim, Options));
  }
}

int TData::InternalCompareFieldValue(const void* Value1, int32_t Len1, uint16_t Type1,
                                     const void* Value2, int32_t Len2, uint16_t Type2,
                                     bool, bool Fixed, TCompareOptions Options) {
  // Value1's type picks the rule; Value2 is read by its own type only where it is converted to
  // text, a date or a vector, otherwise with Value1's layout. The flag after Type2 is unused.
  const bool Trim = Fixed ? TrimFixedStrings : TrimVarStrings;
  switch (Type1) {
    case tcAnsiStr:
    case tcAnsiStrRef:
    case tcGuidStr: {
      const bool Text2 = Type2 == tcAnsiStr || Type2 == tcAnsiStrRef;
      const char* P1 = AnsiChars(Value1, Type1);
      // Both sides 8-bit text, no partial option, no trimming: each is cut at its first zero and
      // compared whole.
      if (Text2 && !HasOpt(Options, coPartialKey) && !HasOpt(Options, coPartialCompare) && !Trim) {
        const char* P2 = AnsiChars(Value2, Type2);
        const AnsiString S1 = P1 ? AnsiString(P1, strnlen(P1, size_t(std::max(Len1, 0)))) : AnsiString();
        const AnsiString S2 = P2 ? AnsiString(P2, strnlen(P2, size_t(std::max(Len2, 0)))) : AnsiString();
        return WholeTextCompare(S1, S2, Options);
      }
      TCompareOptions O = Options;
      // Converting Value2 may add options to O; Value1 is trimmed only if Value2 is also 8-bit
      // text. Value1 is TextRule's key, so partial options look for it within Value2.
      const AnsiString S2 = ValueToAnsiText(Value2, Len2, Type2, Trim, O);
      TCompareOptions Dummy = 0;
      AnsiString S1 = ValueToAnsiText(Value1, Len1, Type1, Trim && Text2, Dummy);
      // A GUID key always compares without case.
      if (Type1 == tcGuidStr) O |= CompareOpt(coCaseInsensitive);
      return TextRule(S1, S2, O);
    }
    case tcWideStr:
    case tcWideStrRef: {
      TCompareOptions O = Options;
      // Codes from tcAnsiStr to tcWideStrRef count as text, allowing Value1 to be trimmed.
      const bool Text2 = Type2 >= tcAnsiStr && Type2 <= tcWideStrRef;
      const WideString W2 = ValueToWideText(Value2, Len2, Type2, Trim, O);
      TCompareOptions Dummy = 0;
      const WideString W1 = ValueToWideText(Value1, Len1, Type1, Trim && Text2, Dummy);
      return TextRule(W1, W2, O);
    }
    case tcSInt8: return Cmp(int8_t(Load<uint8_t>(Value1)), int8_t(Load<uint8_t>(Value2)));
    case tcSInt16: return Cmp(Load<int16_t>(Value1), Load<int16_t>(Value2));
    case tcSInt32: return Cmp(Load<int32_t>(Value1), Load<int32_t>(Value2));
    case tcSInt64: return Cmp(Load<int64_t>(Value1), Load<int64_t>(Value2));
    case tcUInt8: return Cmp(Load<uint8_t>(Value1), Load<uint8_t>(Value2));
    case tcUInt16: return Cmp(Load<uint16_t>(Value1), Load<uint16_t>(Value2));
    case tcUInt32: return Cmp(Load<uint32_t>(Value1), Load<uint32_t>(Value2));
    case tcUInt64: return Cmp(Load<uint64_t>(Value1), Load<uint64_t>(Value2));
    // The first byte of each is read, false ordering before true.
    case tcBool: return Cmp(Load<uint8_t>(Value1) != 0, Load<uint8_t>(Value2) != 0);
    case tcReal64:
    case tcMoney: {
      const double A = Load<double>(Value1);
      // A date on the other side is converted and compared with DateCompare's tolerance.
      if (Type2 >= tcDate && Type2 <= tcDateTimeVal) {
        TDateTime B;
        StoredDateTimeToExternal(Value2, &B, false, dfDateTime);
        return DateCompare(A, B);
      }
      return Cmp(A, Load<double>(Value2));
    }
    case tcReal32: return Cmp(Load<float>(Value1), Load<float>(Value2));
    case tcDate:
    case tcTimeOfDay:
    case tcDateTimeVal: {
      // Both sides are converted with StoredDateTimeToExternal and compared with the
      // under-a-millisecond tolerance.
      TDateTime A, B;
      StoredDateTimeToExternal(Value1, &A, false, dfDateTime);
      StoredDateTimeToExternal(Value2, &B, false, dfDateTime);
      return DateCompare(A, B);
    }
    case tcBinFixed:
    case tcBinVar:
    case tcBinVarRef: {
      const uint8_t* P1 = ByteData(Value1, Type1);
      const uint8_t* P2 = ByteData(Value2, Type2);
      // A nil reference counts as an empty value.
      if (!P1) Len1 = 0;
      if (!P2) Len2 = 0;
      // For a fixed-length Value1, {1,2,0,0} against {1,2} trims to two bytes and compares equal;
      // {1,2,0,5} keeps its length and gives 1.
      if (Type1 == tcBinFixed) {
        // Trailing zeros of the longer value do not count.
        const int32_t Short = std::min(Len1, Len2);
        while (Len1 > Short && P1[Len1 - 1] == 0) --Len1;
        while (Len2 > Short && P2[Len2 - 1] == 0) --Len2;
      }
      return ByteRule(P1, Len1, P2, Len2, Options);
    }
    case tcBcd: {
      // Each raw value is passed through a double and rounded back to an integer before comparing.
      auto Norm = [](int64_t V) {
        return int64_t(std::llround(double(V) / 10000.0 * 10000.0));
      };
      return Cmp(Norm(Load<int64_t>(Value1)), Norm(Load<int64_t>(Value2)));
    }
    case tcBcdFmt: {
      const int C = BcdCompare(LoadBcd(Value1), LoadBcd(Value2));
      return C < 0 ? -1 : (C > 0 ? 1 : 0);
    }
    case tcVariantBox: {
      TSharedObject* O1 = GetObjectFromBuf(Value1);
      TSharedObject* O2 = GetObjectFromBuf(Value2);
      // A missing variant object compares as Null.
      const Variant V1 = O1 && O1->Is<TVariantObject>() ? static_cast<TVariantObject*>(O1)->Value : Variant::Null();
      const Variant V2 = O2 && O2->Is<TVariantObject>() ? static_cast<TVariantObject*>(O2)->Value : Variant::Null();
      return VariantRule(V1, V2, Options);
    }
    case tcSqlStamp:
      return Sign(CompareSQLTimeStamps(Load<TSQLTimeStamp>(Value1), Load<TSQLTimeStamp>(Value2)));
    case tcSqlStampTz:
      return Sign(CompareSQLTimeStampOffsets(Load<TSQLTimeStampOffset>(Value1),
                                             Load<TSQLTimeStampOffset>(Value2)));
    case tcLobBinary:
    case tcLobAnsi:
    case tcLobWide: {
      TSharedObject* Obj = GetObjectFromBuf(Value1);
      TBlob* B = Obj && Obj->Is<TBlob>() ? static_cast<TBlob*>(Obj) : nullptr;
      TCompareOptions O = Options;
      // Value1's blob decides the text width; Value2 is converted untrimmed, and a missing blob
      // compares as empty text.
      if (B && B->GetIsUnicode())
        return TextRule(B->GetAsWideString(), ValueToWideText(Value2, Len2, Type2, false, O), O);
      return TextRule(B ? B->GetAsAnsiString() : AnsiString(),
                      ValueToAnsiText(Value2, Len2, Type2, false, O), O);
    }
    case tcVariantVector: case tcFloat16Vector: case tcFloat32Vector: case tcFloat64Vector:
    case tcInt8Vector: case tcUInt8Vector: case tcBitVector: case tcSparseVariantVector:
    case tcSparseFloat16Vector: case tcSparseFloat32Vector: case tcSparseFloat64Vector:
    case tcSparseInt8Vector: case tcSparseUInt8Vector: {
      // Two vector types: TCRVector::Compare decides, reduced to its sign.
      if (IsVectorCode(Type2)) {
        TCRVector* A = VectorOf(Value1);
        TCRVector* B = VectorOf(Value2);
        if (!A || !B) return Cmp(A != nullptr, B != nullptr);  // no vector sorts first
        return Sign(A->Compare(B));
      }
      // Against any other value: the vector's text form, as text is compared
      // with a vector.
      TCompareOptions O = Options | CompareOpt(coCaseInsensitive);
      return TextRule(Utf8ToUtf16(VectorText(Value1)),
                      ValueToWideText(Value2, Len2, Type2, false, O), O);
    }
    default:
      // Any other Value1 type throws, naming its code.
      throw Exception("Internal error in TData.InternalCompareFieldValuer.\r\nInvalid ValueType: " +
                      IntToStr(int32_t(Type1)));
  }
}

// Compares a given value with the field in RecBuf, read through MapStoredValue, as a child value,
// or straight from its slot, with the length word's length when the field has one. Nulls are not
// checked here.
int TData::CompareStoredValues(const void* Value1, int32_t Len1, uint16_t Type1,
                               const TFieldDesc& Field, const void* RecBuf,
                               TCompareOptions Options, bool UseMapping) {
  const void* V2 = nullptr;
  uint16_t Len2 = 0, Type2 = Field.DataType;
  bool HasParent = Field.HasParent, Fixed = Field.Fixed, IsBlank = false, NoFree = true;
  if (UseMapping) {
    V2 = GetMappedFieldValue(RecBuf, Field, Len2, Type2, HasParent, Fixed, IsBlank, NoFree);
  } else if (Field.HasParent) {
    void* V = nullptr;
    ReadChildValue(Field, RecBuf, V, Len2, IsBlank, NoFree);
    V2 = V;
  } else {
    Len2 = Field.HasValueLen ? Load<uint16_t>(At(RecBuf, Field.Offset)) : 0;
    V2 = At(RecBuf, Field.DataOffset);
  }
  // Returns 1 so the given value sorts after.
  if (!V2) return 1;  // no value to compare with
  int R;
  try {
    R = InternalCompareFieldValue(Value1, Len1, Type1, V2, Len2, Type2, HasParent, Fixed, Options);
  } catch (...) {
    // A temporary copy from the read is freed on both paths.
    if (!NoFree) Marshal::FreeMemory(const_cast<void*>(V2));
    throw;
  }
  if (!NoFree) Marshal::FreeMemory(const_cast<void*>(V2));
  return R;
}

// Two nulls are equal; a null sorts first, or last with coInvertNullOrder. Only non-null pairs
// reach CompareStoredValues.
int TData::CompareFieldWithValue(const void* Value, int32_t Len, bool ValueIsNull,
                                 uint16_t DataType, const void* RecBuf, const TFieldDesc& Field,
                                 TCompareOptions Options, bool UseMapping) {
  const bool FieldNull = IsFieldNull(Field, RecBuf);
  const bool Invert = HasOpt(Options, coInvertNullOrder);
  if (ValueIsNull && FieldNull) return 0;
  if (ValueIsNull) return Invert ? 1 : -1;
  if (FieldNull) return Invert ? -1 : 1;
  return CompareStoredValues(Value, Len, DataType, Field, RecBuf, Options, UseMapping);
}

// Same null order as CompareFieldWithValue. RecBuf1's value is read the same three ways and passed
// as the given value against RecBuf2, so the sign is from RecBuf1's side.
int TData::CompareFieldValues(const void* RecBuf1, const void* RecBuf2, const TFieldDesc& Field,
                              TCompareOptions Options, bool UseMapping) {
  const bool Null1 = IsFieldNull(Field, RecBuf1);
  const bool Null2 = IsFieldNull(Field, RecBuf2);
  const bool Invert = HasOpt(Options, coInvertNullOrder);
  if (Null1 && Null2) return 0;
  if (Null1) return Invert ? 1 : -1;
  if (Null2) return Invert ? -1 : 1;
  uint16_t Len1 = 0, Type1 = Field.DataType;
  bool HasParent = false, Fixed = false, IsBlank = false, NoFree = true;
  const void* V1;
  if (UseMapping) {
    V1 = GetMappedFieldValue(RecBuf1, Field, Len1, Type1, HasParent, Fixed, IsBlank, NoFree);
  } else if (Field.HasParent) {
    void* V = nullptr;
    ReadChildValue(Field, RecBuf1, V, Len1, IsBlank, NoFree);
    V1 = V;
  } else {
    Len1 = Field.HasValueLen ? Load<uint16_t>(At(RecBuf1, Field.Offset)) : 0;
    V1 = At(RecBuf1, Field.DataOffset);
  }
  // Nothing to read in the first record sorts it first.
  if (!V1) return -1;
  int R;
  try {
    R = CompareStoredValues(V1, Len1, Type1, Field, RecBuf2, Options, UseMapping);
  } catch (...) {
    if (!NoFree) Marshal::FreeMemory(const_cast<void*>(V1));
    throw;
  }
  if (!NoFree) Marshal::FreeMemory(const_cast<void*>(V1));
  return R;
}

}  // namespace ax
