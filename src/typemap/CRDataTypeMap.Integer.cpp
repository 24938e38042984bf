// Converters of TDataConverters whose source is an integer type. They form
// one family: the rule comes from the destination, the source only gives the
// width, the signedness and the range tests.
#include <cstring>
#include <limits>
#include <utility>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"
#include "typemap/CRDataTypeMap.Shared.h"

namespace ax {

namespace {

using typemap_detail::DeliverBytes;
using typemap_detail::Get;
using typemap_detail::Put;

// Destination kinds for an integer source that is not another integer. IntToOther switches on
// them, and the byte kinds BinFixed, BinVar, BinFixedRef, BinVarRef and LobBinary fall through to
// its default branch.
enum class TDest {
  Real32, Real64, Real80, Bcd, BcdFmt, Bool, AnsiStr, WideStr, AnsiStrRef, WideStrRef,
  LobAnsi, LobWide, BinFixed, BinVar, BinFixedRef, BinVarRef, VariantBox, LobBinary
};

// The whole part a currency value can hold.
constexpr int64_t kMaxCurrencyWhole = 922337203685477;

// std::in_range compares across signedness without wrapping. A value that does not fit is written
// only when errors are ignored, and then it is clamped to the nearer bound of D. For example,
// SInt16 -300 to UInt8 stores 0 and returns csValueOutOfRange.
template <class S, class D>
TConvertStatus IntToInt(TConvertInfo& I) {
  const S V = Get<S>(I.Source);
  if (std::in_range<D>(V)) {
    Put<D>(I.Dest, D(V));
    return csSuccess;
  }
  if (I.IgnoreConvertErrors)
    Put<D>(I.Dest, std::cmp_less(V, std::numeric_limits<D>::min()) ? std::numeric_limits<D>::min()
                                                                    : std::numeric_limits<D>::max());
  return csValueOutOfRange;
}

// Currency is a count of 1/10,000, so the whole value is multiplied by 10000 (5 becomes 50000).
// Checking against kMaxCurrencyWhole first keeps that product inside int64_t.
template <class S>
TConvertStatus IntToCurrency(TConvertInfo& I, S V) {
  TConvertStatus St = csSuccess;
  int64_t Cur;
  if (std::cmp_greater(V, kMaxCurrencyWhole) || std::cmp_less(V, -kMaxCurrencyWhole)) {
    St = csValueOutOfRange;
    if (!I.IgnoreConvertErrors) return St;
    // Clamping keeps the sign of V, so -10^15 becomes -9223372036854770000 with csValueOutOfRange.
    Cur = std::cmp_less(V, 0) ? -kMaxCurrencyWhole * 10000 : kMaxCurrencyWhole * 10000;
  } else {
    Cur = int64_t(V) * 10000;
  }
  // The destination keeps its value when the scale test refuses to write.
  int64_t Out = Get<int64_t>(I.Dest);
  TConvertStatus Scale = TDataConverters::CheckCurrencyScale(Cur, &Out, I.DestLen, I.DestScale,
                                                              I.IgnoreConvertErrors);
  Put<int64_t>(I.Dest, Out);
  // The result is the more severe of the range status and the scale status, so a clamped value
  // that also fails the scale test reports both at once.
  return TDataConverters::MaxStatus(St, Scale);
}

// The integer goes through its decimal text, so -42 becomes "-42" and then a TBcd. That value is
// fitted to DestLen as precision and DestScale as scale.
template <class S>
TConvertStatus IntToBcdFmt(TConvertInfo& I, S V) {
  TBcd B;
  if (!TDataConverters::TryStrToBcd(TDataConverters::IntegerToStr(V), B))
    return csInvalidNumericValue;  // every integer text reads as a decimal
  // Out is preloaded from the destination so that a refused precision check writes back the old
  // value unchanged.
  TBcd Out = Get<TBcd>(I.Dest);
  TConvertStatus St =
      TDataConverters::CheckBcdPrecision(&Out, I.DestLen, I.DestScale, I.IgnoreConvertErrors, B);
  Put<TBcd>(I.Dest, Out);
  return St;
}

template <class S>
TConvertStatus IntToText(TConvertInfo& I, S V, TDest Kind) {
  const AnsiString T = TDataConverters::IntegerToStr(V);
  const WideString W(T.begin(), T.end());  // digits and a sign only
  // SourceLen is set to the text length before the copy routines read it through the pointer.
  I.SourceLen = int32_t(T.size());
  const bool Ignore = I.IgnoreConvertErrors;
  TConvertStatus St = csSuccess;
  switch (Kind) {
    case TDest::AnsiStr:
      St = TDataConverters::CopyAnsiString(T.data(), 0, &I.SourceLen, I.Dest, I.DestOffset,
                                           &I.DestLen, Ignore);
      break;
    case TDest::WideStr:
      St = TDataConverters::CopyWideString(W.data(), 0, &I.SourceLen, I.Dest, I.DestOffset,
                                           &I.DestLen, Ignore);
      break;
    case TDest::AnsiStrRef:
      St = TDataConverters::CopyAnsiStringToHeap(I.StringHeap, T.data(), 0, &I.SourceLen,
                                                 static_cast<void**>(I.Dest), I.DestOffset,
                                                 &I.DestLen, Ignore);
      break;
    // This branch is reached only by WideStrRef, because IntToOther sends just the four text kinds
    // here.
    default:
      St = TDataConverters::CopyWideStringToHeap(I.StringHeap, W.data(), 0, &I.SourceLen,
                                                 static_cast<void**>(I.Dest), I.DestOffset,
                                                 &I.DestLen, Ignore);
      break;
  }
  // A cut digit string would be a different number, so truncation is reported as csValueOverflow.
  // For example, 12345 into DestLen 3 gives csValueOverflow, not csStringTruncated.
  return St == csStringTruncated ? csValueOverflow : St;
}

template <class S>
TConvertStatus IntToLobText(TConvertInfo& I, S V, bool Wide) {
  const AnsiString T = TDataConverters::IntegerToStr(V);
  // The blob writers update the length through the pointer. They get this local copy, so I.DestLen
  // is not changed.
  int32_t Room = I.DestLen;
  auto** Slot = static_cast<TBlob**>(I.Dest);
  if (!Wide)
    return TDataConverters::WriteAnsiStrToBlob(T, I.SourceOffset, &I.SourceLen, Slot,
                                               I.DestOffset, &Room, I.IgnoreConvertErrors);
  return TDataConverters::WriteWideStrToBlob(WideString(T.begin(), T.end()), I.SourceOffset,
                                             &I.SourceLen, Slot, I.DestOffset, &Room,
                                             I.IgnoreConvertErrors, true);
}

template <class S>
TConvertStatus IntToBytes(TConvertInfo& I, TDest Kind) {
  // The value as stored, little-endian.
  return DeliverBytes(I, Kind, I.Source, int32_t(sizeof(S)));
}

template <class S>
TConvertStatus IntToOther(TConvertInfo& I, TDest Kind) {
  const S V = Get<S>(I.Source);
  switch (Kind) {
    case TDest::Real32:
      Put<float>(I.Dest, float(V));
      return csSuccess;
    case TDest::Real64:
      Put<double>(I.Dest, double(V));
      return csSuccess;
    case TDest::Real80: {
      const long double X = V;
      std::memcpy(I.Dest, &X, 10);  // the 80-bit value without its padding
      return csSuccess;
    }
    case TDest::Bcd:
      return IntToCurrency(I, V);
    case TDest::BcdFmt:
      return IntToBcdFmt(I, V);
    case TDest::Bool:
      // Any nonzero value becomes -1 (all bits set) and zero becomes 0, so 7 stores -1.
      Put<int16_t>(I.Dest, int16_t(V != 0 ? -1 : 0));
      return csSuccess;
    case TDest::AnsiStr:
    case TDest::WideStr:
    case TDest::AnsiStrRef:
    case TDest::WideStrRef:
      return IntToText(I, V, Kind);
    case TDest::LobAnsi:
    case TDest::LobWide:
      return IntToLobText(I, V, Kind == TDest::LobWide);
    case TDest::VariantBox: {
      auto* Obj = Get<TVariantObject*>(I.Dest);
      // A missing variant object throws instead of writing through a null pointer.
      if (!Obj) throw EAssertionFailed("Assertion failure (CRDataTypeMap): no variant object");
      Obj->Value = Variant(V);
      return csSuccess;
    }
    default:
      return IntToBytes<S>(I, Kind);
  }
}

}  // namespace

// Each pair of names expands to a TDataConverters member. AX_INT_CTYPE_##S and AX_INT_CTYPE_##D
// supply the C types that the templates use.
#define AX_DEFINE_INT_PAIR(S, D)                                             \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& Info) {             \
    return IntToInt<AX_INT_CTYPE_##S, AX_INT_CTYPE_##D>(Info);               \
  }
#define AX_DEFINE_INT_OTHER(S, D)                                            \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& Info) {             \
    return IntToOther<AX_INT_CTYPE_##S>(Info, TDest::D);                     \
  }
#define AX_DEFINE_INT_SOURCE(S) AX_INTEGER_OTHER_DESTS(AX_DEFINE_INT_OTHER, S)

// This expansion defines every integer-to-integer pair, then every integer source paired with each
// of its other destinations.
AX_INTEGER_PAIRS(AX_DEFINE_INT_PAIR)
AX_INTEGER_TYPES(AX_DEFINE_INT_SOURCE)

#undef AX_DEFINE_INT_SOURCE
#undef AX_DEFINE_INT_OTHER
#undef AX_DEFINE_INT_PAIR

}  // namespace ax
