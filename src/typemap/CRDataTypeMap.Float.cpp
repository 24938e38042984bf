// Converters of TDataConverters whose source is a floating-point value
// (tcReal32, tcReal64, tcMoney, tcReal80), a decimal (tcBcd, tcBcdFmt) or a
// boolean (tcBool). The destination decides the rule; the source gives the
// value, its text and its byte image.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/CRFunctions.Text.h"
#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"
#include "typemap/CRDataTypeMap.Shared.h"

namespace ax {

namespace {

using typemap_detail::DeliverBytes;
using typemap_detail::Get;
using typemap_detail::Put;

// The 80-bit value occupies ten bytes; the padding of long double is not
// part of it.
long double GetReal80(const void* P) {
  long double X = 0;
  std::memcpy(&X, P, 10);
  return X;
}

void PutReal80(void* P, long double X) { std::memcpy(P, &X, 10); }

char DecSep() { return FormatSettings().DecimalSeparator; }

enum class TDest {
  SInt8, UInt8, SInt16, UInt16, SInt32, UInt32, SInt64, UInt64, Real32, Real64, Real80, Bcd,
  BcdFmt, Bool, AnsiStr, WideStr, AnsiStrRef, WideStrRef, LobAnsi, LobWide, BinFixed, BinVar,
  BinFixedRef, BinVarRef, LobBinary, VariantBox
};

// ---------------------------------------------------------------------------
// Destination rules shared by every source of this file

// A whole number already reduced to a signed 64-bit intermediate (with the
// status the source's own tests gave) goes to a narrower integer: written
// when it fits, else clamped under the ignore flag with csValueOutOfRange.
template <class D>
TConvertStatus PutWhole(TConvertInfo& I, int64_t V, TConvertStatus Status) {
  if (Status != csSuccess && !I.IgnoreConvertErrors) return Status;
  if constexpr (std::is_same_v<D, int64_t>) {
    Put<int64_t>(I.Dest, V);
    return Status;
  } else {
    D Out = Get<D>(I.Dest);
    TConvertStatus R = TDataConverters::CheckRangeInt64(V, &Out, I.IgnoreConvertErrors);
    Put<D>(I.Dest, Out);
    return Status != csSuccess ? Status : R;
  }
}

// The tcBcd destination: the scale test on a value already times 10,000.
TConvertStatus PutCurrency(TConvertInfo& I, int64_t V) {
  int64_t Out = Get<int64_t>(I.Dest);
  TConvertStatus St = TDataConverters::CheckCurrencyScale(V, &Out, I.DestLen, I.DestScale,
                                                          I.IgnoreConvertErrors);
  Put<int64_t>(I.Dest, Out);
  return St;
}

// The tcBcdFmt destination: DestLen is the precision and DestScale the scale.
// Pre is a status raised before the fit; it wins over the fit's.
TConvertStatus PutFmtBcd(TConvertInfo& I, const TBcd& B, TConvertStatus Pre = csSuccess) {
  TBcd Out = Get<TBcd>(I.Dest);
  TConvertStatus St = TDataConverters::CheckBcdPrecision(&Out, I.DestLen, I.DestScale,
                                                         I.IgnoreConvertErrors, B);
  Put<TBcd>(I.Dest, Out);
  return Pre != csSuccess ? Pre : St;
}

void PutBool(TConvertInfo& I, bool B) { Put<int16_t>(I.Dest, int16_t(B ? -1 : 0)); }

TConvertStatus PutVariant(TConvertInfo& I, Variant V) {
  auto* Obj = Get<TVariantObject*>(I.Dest);
  if (!Obj) throw EAssertionFailed("Assertion failure (CRDataTypeMap): no variant object");
  Obj->Value = std::move(V);
  return csSuccess;
}

// Text destinations. A number's text gets the pre-status of a text that
// does not fit (csValueOverflow when integer digits would be lost,
// csFractionTruncated when only decimals would); a boolean's text has none,
// and its inline copies report a clipped text as csValueOverflow.
TConvertStatus PutText(TConvertInfo& I, const AnsiString& T, TDest Kind, bool Number) {
  const bool Ignore = I.IgnoreConvertErrors;
  const bool Lob = Kind == TDest::LobAnsi || Kind == TDest::LobWide;
  TConvertStatus Pre = csSuccess;
  if (Number && (!Lob || I.DestLen > 0)) Pre = TDataConverters::CheckNumberLength(T, I.DestLen);
  // The texts are ASCII: digits, signs, the separator, letters.
  const WideString W(T.begin(), T.end());
  TConvertStatus St;
  switch (Kind) {
    case TDest::LobAnsi:
    case TDest::LobWide: {
      auto** Slot = static_cast<TBlob**>(I.Dest);
      if (Kind == TDest::LobAnsi)
        St = TDataConverters::WriteAnsiStrToBlob(T, I.SourceOffset, &I.SourceLen, Slot,
                                                 I.DestOffset, &I.DestLen, Ignore);
      else
        St = TDataConverters::WriteWideStrToBlob(W, I.SourceOffset, &I.SourceLen, Slot,
                                                 I.DestOffset, &I.DestLen, Ignore, true);
      return Pre != csSuccess ? Pre : St;
    }
    case TDest::AnsiStr:
      I.SourceLen = int32_t(T.size());
      St = TDataConverters::CopyAnsiString(T.data(), 0, &I.SourceLen, I.Dest, I.DestOffset,
                                           &I.DestLen, Ignore);
      break;
    case TDest::WideStr:
      I.SourceLen = int32_t(W.size());
      St = TDataConverters::CopyWideString(W.data(), 0, &I.SourceLen, I.Dest, I.DestOffset,
                                           &I.DestLen, Ignore);
      break;
    case TDest::AnsiStrRef:
      I.SourceLen = int32_t(T.size());
      St = TDataConverters::CopyAnsiStringToHeap(I.StringHeap, T.data(), 0, &I.SourceLen,
                                                 static_cast<void**>(I.Dest), I.DestOffset,
                                                 &I.DestLen, Ignore);
      break;
    default:
      I.SourceLen = int32_t(W.size());
      St = TDataConverters::CopyWideStringToHeap(I.StringHeap, W.data(), 0, &I.SourceLen,
                                                 static_cast<void**>(I.Dest), I.DestOffset,
                                                 &I.DestLen, Ignore);
      break;
  }
  if (Pre != csSuccess) return Pre;
  if (!Number && St == csStringTruncated) return csValueOverflow;
  return St;
}

bool IsText(TDest D) { return D >= TDest::AnsiStr && D <= TDest::LobWide; }

// ---------------------------------------------------------------------------
// Floats

enum class TFloat { Real32, Real64, Money, Real80 };

// The general float text: 10 significant digits for a 32-bit float, 15 for
// the others.
AnsiString FloatText(TFloat Kind, long double X) {
  if (Kind == TFloat::Real32) return FloatToStrF(X, ffGeneral, 10, 0, FormatSettings());
  return FloatToStr(X, FormatSettings());
}

// A float text as a packed decimal. The exponent form is laid out in full
// first; a value that needs more than 64 digits or 63 decimals does not fit
// a record and fails rather than being rounded to something else.
bool FloatTextToBcd(const AnsiString& T, TBcd& B) {
  if (T.find_first_of("eE") == AnsiString::npos) return TDataConverters::TryStrToBcd(T, B);
  AnsiString Plain;
  int32_t Whole = 0, Places = 0;
  if (!TDataConverters::LayOutExponent(T, Plain, &Whole, &Places)) return false;
  if (Whole > MaxFMTBcdFractionSize || Places > MaxFMTBcdPlaces ||
      Whole + Places > MaxFMTBcdFractionSize)
    return false;
  return TDataConverters::TryStrToBcd(Plain, B);
}

long double ReadFloat(const TConvertInfo& I, TFloat Kind) {
  switch (Kind) {
    case TFloat::Real32: return Get<float>(I.Source);
    case TFloat::Real80: return GetReal80(I.Source);
    default: return Get<double>(I.Source);
  }
}

template <class D>
TConvertStatus FloatToInteger(TConvertInfo& I, long double X) {
  if constexpr (std::is_same_v<D, uint64_t>) {
    uint64_t V;
    TConvertStatus St = TDataConverters::ExtendedToUInt64(X, &V);
    if (St == csSuccess || I.IgnoreConvertErrors) Put<uint64_t>(I.Dest, V);
    return St;
  } else {
    // NaN and values beyond the signed 64-bit range are out of range with
    // the intermediate 0.
    int64_t V;
    TConvertStatus St = TDataConverters::ExtendedToInt64(X, &V);
    return PutWhole<D>(I, V, St);
  }
}

TConvertStatus FromFloat(TConvertInfo& I, TFloat Kind, TDest Dest) {
  const long double X = ReadFloat(I, Kind);
  switch (Dest) {
    case TDest::SInt8: return FloatToInteger<int8_t>(I, X);
    case TDest::UInt8: return FloatToInteger<uint8_t>(I, X);
    case TDest::SInt16: return FloatToInteger<int16_t>(I, X);
    case TDest::UInt16: return FloatToInteger<uint16_t>(I, X);
    case TDest::SInt32: return FloatToInteger<int32_t>(I, X);
    case TDest::UInt32: return FloatToInteger<uint32_t>(I, X);
    case TDest::SInt64: return FloatToInteger<int64_t>(I, X);
    case TDest::UInt64: return FloatToInteger<uint64_t>(I, X);
    case TDest::Real32: {
      // The bounds are 3.4E38 as an 80-bit value, not the largest single.
      constexpr long double Bound = 3.4E38L;
      if (X > Bound || X < -Bound) {
        if (I.IgnoreConvertErrors) Put<float>(I.Dest, float(X > 0 ? Bound : -Bound));
        return csValueOutOfRange;
      }
      Put<float>(I.Dest, float(X));
      return csSuccess;
    }
    case TDest::Real64:
      Put<double>(I.Dest, double(X));
      return csSuccess;
    case TDest::Real80:
      PutReal80(I.Dest, X);
      return csSuccess;
    case TDest::Bcd: {
      int64_t Cur;
      TConvertStatus St = TDataConverters::FloatToCurrencyUnits(X, Kind == TFloat::Money, Cur);
      if (St != csSuccess && !I.IgnoreConvertErrors) return St;
      TConvertStatus Scale = PutCurrency(I, Cur);
      return St != csSuccess ? St : Scale;
    }
    case TDest::BcdFmt: {
      TBcd B;
      TConvertStatus Pre = csSuccess;
      if (!FloatTextToBcd(FloatText(Kind, X), B)) {
        if (!I.IgnoreConvertErrors) return csValueOutOfRange;
        Pre = csValueOutOfRange;
        B = TBcd{};
        B.Precision = 8;
        B.SignSpecialPlaces = 2;
      }
      return PutFmtBcd(I, B, Pre);
    }
    case TDest::Bool:
      PutBool(I, X != 0);  // NaN is true
      return csSuccess;
    case TDest::VariantBox:
      return PutVariant(I, Variant(double(X)));
    default:
      break;
  }
  if (IsText(Dest)) return PutText(I, FloatText(Kind, X), Dest, true);
  const int32_t Size = Kind == TFloat::Real32 ? 4 : Kind == TFloat::Real80 ? 10 : 8;
  uint8_t Image[10];
  std::memcpy(Image, I.Source, size_t(Size));
  return DeliverBytes(I, Dest, Image, Size);
}

// ---------------------------------------------------------------------------
// tcBcd: a signed 64-bit count of 1/10,000

// V / 10^4 as a packed decimal of exactly four decimals (15000 is 1.5000,
// 5 is 0.0005). The record holds at least as many digits as decimals.
TBcd CurrencyToFmtBcd(int64_t V) {
  const bool Neg = V < 0;
  const std::string Ds = IntToStr(Neg ? uint64_t(0) - uint64_t(V) : uint64_t(V));
  const int32_t N = std::max(int32_t(Ds.size()), int32_t(4));
  TBcd B;
  B.Precision = uint8_t(N);
  B.SignSpecialPlaces = uint8_t(4 | (Neg ? 0x80 : 0));
  const int32_t Lead = N - int32_t(Ds.size());
  for (int32_t K = 0; K < int32_t(Ds.size()); ++K) B.SetDigit(Lead + K, Ds[size_t(K)] - '0');
  return B;
}

template <class D>
TConvertStatus CurrencyToInteger(TConvertInfo& I, int64_t V) {
  TConvertStatus St = V % 10000 != 0 ? csFractionTruncated : csSuccess;
  // Truncation toward zero, signed for every destination: a negative amount
  // is out of range for the unsigned ones.
  return PutWhole<D>(I, V / 10000, St);
}

template <>
TConvertStatus CurrencyToInteger<uint64_t>(TConvertInfo& I, int64_t V) {
  TConvertStatus St = V % 10000 != 0 ? csFractionTruncated : csSuccess;
  if (St != csSuccess && !I.IgnoreConvertErrors) return St;
  uint64_t Out = Get<uint64_t>(I.Dest);
  TConvertStatus R = TDataConverters::CheckRangeInt64(V / 10000, &Out, I.IgnoreConvertErrors);
  Put<uint64_t>(I.Dest, Out);
  return St != csSuccess ? St : R;
}

TConvertStatus FromCurrency(TConvertInfo& I, TDest Dest) {
  const int64_t V = Get<int64_t>(I.Source);
  switch (Dest) {
    case TDest::SInt8: return CurrencyToInteger<int8_t>(I, V);
    case TDest::UInt8: return CurrencyToInteger<uint8_t>(I, V);
    case TDest::SInt16: return CurrencyToInteger<int16_t>(I, V);
    case TDest::UInt16: return CurrencyToInteger<uint16_t>(I, V);
    case TDest::SInt32: return CurrencyToInteger<int32_t>(I, V);
    case TDest::UInt32: return CurrencyToInteger<uint32_t>(I, V);
    case TDest::SInt64: return CurrencyToInteger<int64_t>(I, V);
    case TDest::UInt64: return CurrencyToInteger<uint64_t>(I, V);
    case TDest::Real32:
      Put<float>(I.Dest, float(double(V) / 10000.0));
      return csSuccess;
    case TDest::Real64:
      Put<double>(I.Dest, double(V) / 10000.0);
      return csSuccess;
    case TDest::Real80:
      PutReal80(I.Dest, (long double)(double(V) / 10000.0));
      return csSuccess;
    case TDest::Bcd:
      return PutCurrency(I, V);
    case TDest::BcdFmt:
      return PutFmtBcd(I, CurrencyToFmtBcd(V));
    case TDest::Bool: {
      TConvertStatus St = V % 10000 != 0 ? csFractionTruncated : csSuccess;
      if (St == csSuccess || I.IgnoreConvertErrors) PutBool(I, V / 10000 != 0);
      return St;
    }
    case TDest::VariantBox:
      return PutVariant(I, Variant(double(V) / 10000.0));
    default:
      break;
  }
  if (IsText(Dest)) return PutText(I, TDataConverters::CurrencyToStr(V), Dest, true);
  uint8_t Image[8];
  std::memcpy(Image, I.Source, 8);
  return DeliverBytes(I, Dest, Image, 8);
}

// ---------------------------------------------------------------------------
// tcBcdFmt: the 34-byte TBcd

// The exact value of a record as "digits" "e-places" (no decimal separator,
// so the C library reads it whatever the locale); "0" for zero. A record
// that is no packed decimal raises the run time's BCD error.
std::string FmtBcdExactText(const TBcd& B) {
  if (!IsValidBcd(B)) throw EBcdException("Invalid BCD value");
  std::string Ds;
  for (int K = 0; K < B.Precision; ++K) {
    int D = B.Digit(K);
    if (!Ds.empty() || D != 0) Ds += char('0' + D);
  }
  if (Ds.empty()) return "0";
  std::string S = B.IsNegative() ? "-" : "";
  S += Ds;
  S += "e-";
  S += std::to_string(B.Places());
  return S;
}

// Whether the value times 10,000, cut to a whole number, lies outside the
// signed 64-bit range (the tcBcd range).
bool FmtBcdBeyondCurrency(const TBcd& B) {
  const std::string Sep(1, DecSep());
  return BcdCompare(B, StrToBcd("922337203685477" + Sep + "5808")) >= 0 ||
         BcdCompare(B, StrToBcd("-922337203685477" + Sep + "5809")) <= 0;
}

template <class D>
TConvertStatus FmtBcdToInteger(TConvertInfo& I, const TBcd& B) {
  // An integer part beyond 64 bits (or a negative one for tcUInt64) raises
  // EConvertError before any status.
  if constexpr (std::is_same_v<D, uint64_t>) {
    uint64_t V;
    TConvertStatus St = TDataConverters::BcdToUInt64(B, &V);
    if (St == csSuccess || I.IgnoreConvertErrors) Put<uint64_t>(I.Dest, V);
    return St;
  } else {
    int64_t V;
    TConvertStatus St = TDataConverters::BcdToInt64(B, &V);
    return PutWhole<D>(I, V, St);
  }
}

TConvertStatus FromFmtBcd(TConvertInfo& I, TDest Dest) {
  const TBcd B = Get<TBcd>(I.Source);
  switch (Dest) {
    case TDest::SInt8: return FmtBcdToInteger<int8_t>(I, B);
    case TDest::UInt8: return FmtBcdToInteger<uint8_t>(I, B);
    case TDest::SInt16: return FmtBcdToInteger<int16_t>(I, B);
    case TDest::UInt16: return FmtBcdToInteger<uint16_t>(I, B);
    case TDest::SInt32: return FmtBcdToInteger<int32_t>(I, B);
    case TDest::UInt32: return FmtBcdToInteger<uint32_t>(I, B);
    case TDest::SInt64: return FmtBcdToInteger<int64_t>(I, B);
    case TDest::UInt64: return FmtBcdToInteger<uint64_t>(I, B);
    // Each width is rounded once, from the exact decimal; beyond a type's
    // range the value becomes an infinity.
    case TDest::Real32:
      Put<float>(I.Dest, std::strtof(FmtBcdExactText(B).c_str(), nullptr));
      return csSuccess;
    case TDest::Real64:
      Put<double>(I.Dest, std::strtod(FmtBcdExactText(B).c_str(), nullptr));
      return csSuccess;
    case TDest::Real80:
      PutReal80(I.Dest, std::strtold(FmtBcdExactText(B).c_str(), nullptr));
      return csSuccess;
    case TDest::Bcd: {
      int64_t Out = Get<int64_t>(I.Dest);
      TConvertStatus St = TDataConverters::BcdToCurrency(B, &Out, I.DestLen, I.DestScale,
                                                         I.IgnoreConvertErrors);
      // Cut decimals and a value beyond the 64-bit range: the range is the
      // status reported.
      if (St == csFractionTruncated && I.IgnoreConvertErrors && FmtBcdBeyondCurrency(B))
        St = csValueOutOfRange;
      Put<int64_t>(I.Dest, Out);
      return St;
    }
    case TDest::BcdFmt:
      return PutFmtBcd(I, B);
    case TDest::Bool: {
      int64_t V;
      TConvertStatus St = TDataConverters::BcdToInt64(B, &V);
      if (St == csSuccess || I.IgnoreConvertErrors) PutBool(I, V != 0);
      return St;
    }
    case TDest::VariantBox:
      return PutVariant(I, Variant(std::strtod(FmtBcdExactText(B).c_str(), nullptr)));
    default:
      break;
  }
  if (IsText(Dest)) return PutText(I, BcdToStr(B, FormatSettings()), Dest, true);
  return DeliverBytes(I, Dest, &B, int32_t(sizeof(TBcd)));
}

// ---------------------------------------------------------------------------
// tcBool: any value but 0 is true

TConvertStatus FromBool(TConvertInfo& I, TDest Dest) {
  const bool B = Get<int16_t>(I.Source) != 0;
  const int N = B ? 1 : 0;
  switch (Dest) {
    case TDest::SInt8: Put<int8_t>(I.Dest, int8_t(N)); return csSuccess;
    case TDest::UInt8: Put<uint8_t>(I.Dest, uint8_t(N)); return csSuccess;
    case TDest::SInt16: Put<int16_t>(I.Dest, int16_t(N)); return csSuccess;
    case TDest::UInt16: Put<uint16_t>(I.Dest, uint16_t(N)); return csSuccess;
    case TDest::SInt32: Put<int32_t>(I.Dest, int32_t(N)); return csSuccess;
    case TDest::UInt32: Put<uint32_t>(I.Dest, uint32_t(N)); return csSuccess;
    case TDest::SInt64: Put<int64_t>(I.Dest, int64_t(N)); return csSuccess;
    case TDest::UInt64: Put<uint64_t>(I.Dest, uint64_t(N)); return csSuccess;
    case TDest::Real32: Put<float>(I.Dest, float(N)); return csSuccess;
    case TDest::Real64: Put<double>(I.Dest, double(N)); return csSuccess;
    case TDest::Real80: PutReal80(I.Dest, (long double)N); return csSuccess;
    case TDest::Bcd: return PutCurrency(I, int64_t(N) * 10000);
    case TDest::BcdFmt: {
      TBcd D;
      if (!TDataConverters::TryStrToBcd(B ? "1" : "0", D)) return csInvalidNumericValue;
      return PutFmtBcd(I, D);
    }
    case TDest::Bool: break;
    case TDest::VariantBox: return PutVariant(I, Variant(B));
    default: break;
  }
  if (IsText(Dest)) return PutText(I, B ? "True" : "False", Dest, false);
  // The image is the normalised value, 01 00 or 00 00, not the stored -1.
  const uint8_t Image[2] = {uint8_t(N), 0};
  return DeliverBytes(I, Dest, Image, 2);
}

}  // namespace

#define AX_DEFINE_CONVERTER(S, D, Body)                                        \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& Info) { return Body; }
#define AX_DEFINE_FLOAT(S, D) AX_DEFINE_CONVERTER(S, D, FromFloat(Info, TFloat::S, TDest::D))
#define AX_DEFINE_DECIMAL(S, D) AX_DEFINE_CONVERTER(S, D, From##S(Info, TDest::D))

namespace {
// The decimal routines are named after the type names tcBcd and tcBcdFmt.
inline TConvertStatus FromBcd(TConvertInfo& I, TDest D) { return FromCurrency(I, D); }
inline TConvertStatus FromBcdFmt(TConvertInfo& I, TDest D) { return FromFmtBcd(I, D); }
}  // namespace

AX_FLOAT_CONVERTERS(AX_DEFINE_FLOAT)
AX_DECIMAL_CONVERTERS(AX_DEFINE_DECIMAL)
AX_BOOLEAN_CONVERTERS(AX_DEFINE_DECIMAL)

#undef AX_DEFINE_DECIMAL
#undef AX_DEFINE_FLOAT
#undef AX_DEFINE_CONVERTER

// ---------------------------------------------------------------------------
// Shared with the numeric routines

// A float as a count of 1/10,000 (the tcBcd form). Whole parts beyond
// 922337203685477 are out of range and clamped; the fraction is rounded at
// the eighth decimal (ties to even) and cut after the fourth. Cut digits
// give csFractionTruncated; a currency amount held as a double carries
// rounding noise there, so for it only more than 900 units of the eighth
// decimal count. Cur always receives the value or its substitute.
TConvertStatus TDataConverters::FloatToCurrencyUnits(Extended X, bool Money, int64_t& Cur) {
  constexpr long double Max = 922337203685477.0L;
  TConvertStatus St = csSuccess;
  if (std::isnan(X)) {
    St = csValueOutOfRange;
    X = 0;
  } else if (X > Max || X < -Max) {
    St = csValueOutOfRange;
    X = X > 0 ? Max : -Max;
  }
  const long double Whole = std::trunc(X);
  // |T| <= 10^8: exact in a 64-bit integer.
  const int64_t T = int64_t(std::nearbyint((X - Whole) * 10000.0L * 10000.0L));
  const int64_t Rest = T % 10000;
  const bool Lost = Money ? (Rest > 900 || Rest < -900) : Rest != 0;
  if (Lost && St == csSuccess) St = csFractionTruncated;
  // A whole part at the limit with four decimals may not fit 64 bits.
  __int128 C = (__int128)(int64_t)Whole * 10000 + T / 10000;
  if (C > INT64_MAX || C < INT64_MIN) {
    if (St == csSuccess) St = csValueOutOfRange;
    C = C > 0 ? INT64_MAX : INT64_MIN;
  }
  Cur = int64_t(C);
  return St;
}

}  // namespace ax
