// Converters of TDataConverters whose source is a date (a day number), a time
// of day (milliseconds since midnight), a date with a time (milliseconds
// since 0001-01-01 less one day), an SQL time stamp with or without a zone,
// a variant field or a GUID held as text.
//
// Units of TSQLTimeStamp::Fraction: wherever a time stamp becomes or comes
// from a date-time value the fraction counts milliseconds; where a time stamp
// becomes text with SourceScale fraction digits it is printed as millionths
// (six digits). A zoned time stamp moved to another zone keeps its fraction
// as it stands.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/CRDataUtils.h"
#include "core/CREncoding.h"
#include "core/CRFunctions.Date.h"
#include "memdata/MemData.h"
#include "rtl/DecimalText.h"
#include "typemap/CRDataTypeMap.h"
#include "typemap/CRDataTypeMap.Shared.h"

namespace ax {

namespace {

using typemap_detail::DeliverBytes;
using typemap_detail::Get;
using typemap_detail::Put;

// Every type a routine of this unit converts to.
enum class K {
  SInt8, UInt8, SInt16, UInt16, SInt32, UInt32, SInt64, UInt64, Real32, Real64, Real80, Bcd,
  BcdFmt, Bool, Date, TimeOfDay, DateTimeVal, SqlStamp, SqlStampTz, AnsiStr, WideStr,
  AnsiStrRef, WideStrRef, LobAnsi, LobWide, BinFixed, BinVar, BinFixedRef, BinVarRef,
  LobBinary, VariantBox
};

[[noreturn]] void AssertFailed(const char* What) {
  throw EAssertionFailed(std::string("Assertion failure (CRDataTypeMap): ") + What);
}

// 9999-12-31, the last day a calendar date exists for.
constexpr int32_t kMaxDay = 3652059;
// 1899-12-30 00:00:00 as milliseconds.
constexpr double kZeroDateMSecs = double(DateDelta) * MSecsPerDay;

// A day number and the milliseconds of the day.
struct TPair {
  int32_t Day = DateDelta;
  int32_t MSecs = 0;
};

// The date-time of a pair; a day number of 0 or less or negative
// milliseconds raise EConvertError "'%d.%d' is not a valid timestamp".
TDateTime PairToDateTime(const TPair& P) {
  return TimeStampToDateTime(TTimeStamp{P.MSecs, P.Day});
}

TPair DateTimeToPair(TDateTime DT) {
  TTimeStamp T = DateTimeToTimeStamp(DT);
  return TPair{T.Date, T.Time};
}

// Splits a milliseconds value, cut toward zero to whole milliseconds. A
// negative day number becomes 693594 and negative milliseconds become 0; a
// value that is not finite or lies beyond 9999-12-31 becomes the pair of
// 1899-12-30. False when anything was replaced.
bool SplitMSecs(double V, TPair& P) {
  if (!std::isfinite(V) || V >= (double(kMaxDay) + 1) * MSecsPerDay ||
      V <= -(double(kMaxDay) + 1) * MSecsPerDay) {
    P = TPair{};
    return false;
  }
  const int64_t Whole = int64_t(std::trunc(V));
  int64_t Day = Whole / MSecsPerDay;
  int64_t MSecs = Whole - Day * MSecsPerDay;
  bool Valid = true;
  if (Day < 0) {
    Day = DateDelta;
    Valid = false;
  }
  if (MSecs < 0) {
    MSecs = 0;
    Valid = false;
  }
  P = TPair{int32_t(Day), int32_t(MSecs)};
  return Valid;
}

double PairToMSecs(const TPair& P) { return double(P.Day) * MSecsPerDay + P.MSecs; }

// The date-time of a time stamp whose fraction counts milliseconds; 0 for
// the empty value and the time of day alone for a record without a date.
// An impossible date or time raises the run time's conversion error.
TDateTime StampAsDateTime(const TSQLTimeStamp& TS) {
  if (TS.Year == 0 && TS.Month == 0 && TS.Day == 0 && TS.Hour == 0 && TS.Minute == 0 &&
      TS.Second == 0 && TS.Fraction == 0)
    return 0;
  TDateTime Time;
  if (TS.Fraction > 999 ||
      !TryEncodeTime(TS.Hour, TS.Minute, TS.Second, uint16_t(TS.Fraction), Time))
    throw EConvertError(Format(SInvalidTimeEncode,
                               {int32_t(TS.Hour), int32_t(TS.Minute), int32_t(TS.Second),
                                int64_t(TS.Fraction)}));
  if (TS.Year == 0 && TS.Month == 0 && TS.Day == 0) return Time;
  TDateTime Date;
  if (!TryEncodeDate(TS.Year, TS.Month, TS.Day, Date))
    throw EConvertError(
        Format(SInvalidDateEncode, {int32_t(TS.Year), int32_t(TS.Month), int32_t(TS.Day)}));
  return ComposeDateTime(Date, Time);
}

TSQLTimeStamp PlainFields(const TSQLTimeStampOffset& TS) {
  return TSQLTimeStamp{TS.Year, TS.Month, TS.Day, TS.Hour, TS.Minute, TS.Second, TS.Fraction};
}

// The zone offset of a zoned value in minutes east of UTC; with an hour of 0
// the minute carries the sign.
int32_t ZoneOffset(const TSQLTimeStampOffset& TS) {
  return TS.ZoneHour * 60 + (TS.ZoneHour >= 0 ? TS.ZoneMinute : -TS.ZoneMinute);
}

// The fields of TS with the zone of this machine now. A zone west of UTC by
// less than an hour keeps its sign in the minute.
TSQLTimeStampOffset WithLocalZone(const TSQLTimeStamp& TS) {
  const int32_t L = GetUtcOffsetMinutes();
  TSQLTimeStampOffset R{TS.Year, TS.Month, TS.Day, TS.Hour, TS.Minute, TS.Second, TS.Fraction,
                        int16_t(L / 60), int16_t(std::abs(L) % 60)};
  if (L < 0 && L > -60) R.ZoneMinute = int16_t(-R.ZoneMinute);
  return R;
}

// The local date and time of a zoned value (the fraction is not looked at;
// the caller puts it back).
TSQLTimeStamp MovedToLocal(const TSQLTimeStampOffset& TS) {
  TSQLTimeStamp F = PlainFields(TS);
  F.Fraction = 0;
  TDateTime DT = StampAsDateTime(F);
  DT = AddDateTime(DT, double(GetUtcOffsetMinutes() - ZoneOffset(TS)) / MinsPerDay);
  TSQLTimeStamp R = SQLTimeStampFromDateTime(DT);
  R.Fraction = TS.Fraction;
  return R;
}

void WriteStamp(TConvertInfo& I, K D, const TSQLTimeStamp& TS) {
  if (D == K::SqlStampTz)
    Put<TSQLTimeStampOffset>(I.Dest, WithLocalZone(TS));
  else
    Put<TSQLTimeStamp>(I.Dest, TS);
}

bool IsText(K D) {
  return D == K::AnsiStr || D == K::WideStr || D == K::AnsiStrRef || D == K::WideStrRef ||
         D == K::LobAnsi || D == K::LobWide;
}

bool IsBytes(K D) {
  return D == K::BinFixed || D == K::BinVar || D == K::BinFixedRef || D == K::BinVarRef ||
         D == K::LobBinary;
}

// Text delivery: the text always from its first character; a copy that does
// not fit is reported as csValueOverflow. Blob text delivery: from
// SourceOffset, a DestLen of 0 or less meaning no limit, and csStringTruncated
// when it does not fit. Conv, the status of making the text, wins over the
// delivery's.
TConvertStatus DeliverText(TConvertInfo& I, K D, const std::string& Text, TConvertStatus Conv) {
  const bool Ignore = I.IgnoreConvertErrors;
  TConvertStatus St = csSuccess;
  switch (D) {
    case K::AnsiStr:
      I.SourceLen = int32_t(Text.size());
      St = TDataConverters::CopyAnsiString(Text.data(), 0, &I.SourceLen, I.Dest, I.DestOffset,
                                           &I.DestLen, Ignore);
      break;
    case K::AnsiStrRef:
      I.SourceLen = int32_t(Text.size());
      St = TDataConverters::CopyAnsiStringToHeap(I.StringHeap, Text.data(), 0, &I.SourceLen,
                                                 static_cast<void**>(I.Dest), I.DestOffset,
                                                 &I.DestLen, Ignore);
      break;
    case K::WideStr:
    case K::WideStrRef: {
      const WideString W = Utf8ToUtf16(Text);
      I.SourceLen = int32_t(W.size());
      if (D == K::WideStr)
        St = TDataConverters::CopyWideString(W.data(), 0, &I.SourceLen, I.Dest, I.DestOffset,
                                             &I.DestLen, Ignore);
      else
        St = TDataConverters::CopyWideStringToHeap(I.StringHeap, W.data(), 0, &I.SourceLen,
                                                   static_cast<void**>(I.Dest), I.DestOffset,
                                                   &I.DestLen, Ignore);
      break;
    }
    case K::LobAnsi: {
      TConvertStatus B = TDataConverters::WriteAnsiStrToBlob(
          Text, I.SourceOffset, &I.SourceLen, static_cast<TBlob**>(I.Dest), I.DestOffset,
          &I.DestLen, Ignore);
      return Conv != csSuccess ? Conv : B;
    }
    default: {  // LobWide
      TConvertStatus B = TDataConverters::WriteWideStrToBlob(
          Utf8ToUtf16(Text), I.SourceOffset, &I.SourceLen, static_cast<TBlob**>(I.Dest),
          I.DestOffset, &I.DestLen, Ignore, true);
      return Conv != csSuccess ? Conv : B;
    }
  }
  if (Conv != csSuccess) return Conv;
  return St == csStringTruncated ? csValueOverflow : St;
}

TVariantObject* SlotVariant(void* Slot) {
  if (!Slot) AssertFailed("no variant object");
  auto* Obj = Get<TVariantObject*>(Slot);
  if (!Obj) AssertFailed("no variant object");
  return Obj;
}

TConvertStatus DeliverVariant(TConvertInfo& I, TDateTime DT) {
  SlotVariant(I.Dest)->Value = Variant::FromDate(DT);
  return csSuccess;
}

std::string TrimmedFormat(const TConvertInfo& I) {
  return TDataConverters::TrimTimeFormat(I.Format, I.DestLen);
}

// ---------------------------------------------------------------------------
// Dates, times of day, dates with times

TConvertStatus FromDate(TConvertInfo& I, K D) {
  const int32_t Day = Get<int32_t>(I.Source);
  const bool Valid = Day > 0;
  if (IsText(D)) {
    std::string S;
    TConvertStatus St = TDataConverters::DateToStr(Day, S, TrimmedFormat(I));
    return DeliverText(I, D, S, St);
  }
  if (IsBytes(D)) return DeliverBytes(I, D, &Day, 4);
  switch (D) {
    case K::DateTimeVal:
      if (!Valid) {
        if (I.IgnoreConvertErrors) Put<double>(I.Dest, kZeroDateMSecs);
        return csInvalidDateTimeValue;
      }
      Put<double>(I.Dest, double(Day) * MSecsPerDay);
      return csSuccess;
    case K::SqlStamp:
    case K::SqlStampTz:
      // No calendar date lies beyond 9999-12-31.
      if (!Valid || Day > kMaxDay) {
        if (I.IgnoreConvertErrors) WriteStamp(I, D, SQLTimeStampFromDateTime(0));
        return csInvalidDateTimeValue;
      }
      WriteStamp(I, D, SQLTimeStampFromDateTime(PairToDateTime(TPair{Day, 0})));
      return csSuccess;
    default:  // VariantBox
      return DeliverVariant(I, PairToDateTime(TPair{Day, 0}));
  }
}

TConvertStatus FromTimeOfDay(TConvertInfo& I, K D) {
  const int32_t MSecs = Get<int32_t>(I.Source);
  const bool Valid = MSecs >= 0;
  if (IsText(D)) {
    std::string S;
    TConvertStatus St = TDataConverters::TimeToStr(MSecs, S, TrimmedFormat(I));
    return DeliverText(I, D, S, St);
  }
  if (IsBytes(D)) return DeliverBytes(I, D, &MSecs, 4);
  switch (D) {
    case K::DateTimeVal:
      if (!Valid) {
        if (I.IgnoreConvertErrors) Put<double>(I.Dest, kZeroDateMSecs);
        return csInvalidDateTimeValue;
      }
      Put<double>(I.Dest, kZeroDateMSecs + MSecs);
      return csSuccess;
    case K::SqlStamp:
    case K::SqlStampTz:
      if (!Valid) {
        if (I.IgnoreConvertErrors) WriteStamp(I, D, SQLTimeStampFromDateTime(0));
        return csInvalidDateTimeValue;
      }
      // A count of a day or more rolls into the following days.
      WriteStamp(I, D, SQLTimeStampFromDateTime(PairToDateTime(TPair{DateDelta, MSecs})));
      return csSuccess;
    default:  // VariantBox
      return DeliverVariant(I, PairToDateTime(TPair{DateDelta, MSecs}));
  }
}

TConvertStatus FromDateTimeVal(TConvertInfo& I, K D) {
  const double V = Get<double>(I.Source);
  if (IsBytes(D)) return DeliverBytes(I, D, &V, 8);
  TPair P;
  const bool Valid = SplitMSecs(V, P);
  const bool Ignore = I.IgnoreConvertErrors;
  if (IsText(D)) {
    std::string S;
    if (!Valid) return DeliverText(I, D, S, csInvalidDateTimeValue);
    std::string Fmt = TrimmedFormat(I);
    // Milliseconds alone do not make the default text show a time.
    if (Fmt.empty()) Fmt = P.MSecs < MSecsPerSec ? "ddddd" : "ddddd tt";
    S = FormatDateTime(Fmt, PairToDateTime(P), FormatSettings());
    return DeliverText(I, D, S, csSuccess);
  }
  TConvertStatus St = Valid ? csSuccess : csInvalidDateTimeValue;
  switch (D) {
    case K::Date:
      if (St == csSuccess && P.MSecs != 0) St = csDataTruncated;
      if (St != csSuccess && !Ignore) return St;
      Put<int32_t>(I.Dest, P.Day);
      return St;
    case K::TimeOfDay:
      if (St == csSuccess && P.Day != 0 && P.Day != DateDelta) St = csDataTruncated;
      if (St != csSuccess && !Ignore) return St;
      Put<int32_t>(I.Dest, P.MSecs);
      return St;
    case K::SqlStamp:
    case K::SqlStampTz:
      if (St != csSuccess && !Ignore) return St;
      WriteStamp(I, D, SQLTimeStampFromDateTime(PairToDateTime(P)));
      return St;
    default:  // VariantBox
      if (St != csSuccess && !Ignore) return St;
      DeliverVariant(I, PairToDateTime(P));
      return St;
  }
}

// ---------------------------------------------------------------------------
// SQL time stamps

// Validated (and on failure replaced by 1899-12-30 00:00:00.000) copy to a
// day number, a time of day or milliseconds.
TConvertStatus StampToPairKind(TConvertInfo& I, K D, TSQLTimeStamp C) {
  TConvertStatus St = TDataConverters::ValidateSQLTimeStamp(C);
  TPair P;
  if (St == csSuccess) {
    P = DateTimeToPair(StampAsDateTime(C));
    if (D == K::Date && P.MSecs != 0) St = csDataTruncated;
    if (D == K::TimeOfDay && P.Day != 0 && P.Day != DateDelta) St = csDataTruncated;
  }
  if (St != csSuccess && !I.IgnoreConvertErrors) return St;
  if (D == K::Date)
    Put<int32_t>(I.Dest, P.Day);
  else if (D == K::TimeOfDay)
    Put<int32_t>(I.Dest, P.MSecs);
  else
    Put<double>(I.Dest, PairToMSecs(P));
  return St;
}

TConvertStatus FromSqlStamp(TConvertInfo& I, K D) {
  const TSQLTimeStamp TS = Get<TSQLTimeStamp>(I.Source);
  if (IsBytes(D)) return DeliverBytes(I, D, &TS, int32_t(sizeof TS));
  if (IsText(D)) {
    std::string S;
    TDataConverters::SQLTimeStampToStr(TS, I.SourceScale, S, TrimmedFormat(I),
                                       I.FormatSettings ? *I.FormatSettings : FormatSettings());
    return DeliverText(I, D, S, csSuccess);
  }
  if (D == K::SqlStampTz) {
    TSQLTimeStamp C = TS;
    TConvertStatus St = TDataConverters::ValidateSQLTimeStamp(C);
    if (St != csSuccess && !I.IgnoreConvertErrors) return St;
    WriteStamp(I, D, C);
    return St;
  }
  return StampToPairKind(I, D, TS);
}

TConvertStatus FromSqlStampTz(TConvertInfo& I, K D) {
  const TSQLTimeStampOffset TS = Get<TSQLTimeStampOffset>(I.Source);
  if (IsBytes(D)) return DeliverBytes(I, D, &TS, int32_t(sizeof TS));
  if (IsText(D)) {
    std::string S;
    TDataConverters::SQLTimeStampOffsetToStr(TS, I.SourceScale, S, TrimmedFormat(I));
    return DeliverText(I, D, S, csSuccess);
  }
  // Moved into this machine's zone before anything is checked.
  if (D != K::SqlStamp) return StampToPairKind(I, D, MovedToLocal(TS));
  TSQLTimeStamp F = PlainFields(TS);
  TConvertStatus St = TDataConverters::ValidateSQLTimeStamp(F);
  // The minute of a zone: 0 to 59, or down to -59 when it carries the sign
  // of a zone under one hour.
  int16_t ZoneMinute = TS.ZoneMinute;
  if (ZoneMinute < (TS.ZoneHour == 0 ? -59 : 0) || ZoneMinute > 59) {
    ZoneMinute = 0;
    St = csInvalidSQLTimeStampValue;
  }
  if (St != csSuccess && !I.IgnoreConvertErrors) return St;
  Put<TSQLTimeStamp>(I.Dest,
                     MovedToLocal(TSQLTimeStampOffset{F.Year, F.Month, F.Day, F.Hour, F.Minute,
                                                      F.Second, F.Fraction, TS.ZoneHour,
                                                      ZoneMinute}));
  return St;
}

// ---------------------------------------------------------------------------
// Variants

const Variant& SourceVariant(const TConvertInfo& I) { return SlotVariant(I.Source)->Value; }

template <class T, class Conv>
bool TryConvert(Conv&& Fn, T& Out) {
  try {
    Out = Fn();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

template <class D>
TConvertStatus VarToNarrow(TConvertInfo& I, const Variant& V) {
  int32_t X;
  if (!TryConvert([&] { return V.AsInteger(); }, X)) {
    if (I.IgnoreConvertErrors) Put<D>(I.Dest, D(0));
    return csInvalidIntegerValue;
  }
  D Out = Get<D>(I.Dest);
  TConvertStatus St = TDataConverters::CheckRangeInt32(X, &Out, I.IgnoreConvertErrors);
  Put<D>(I.Dest, Out);
  return St;
}

template <class D, class Conv>
TConvertStatus VarToWhole(TConvertInfo& I, Conv&& Fn) {
  D X;
  if (!TryConvert(Fn, X)) {
    if (I.IgnoreConvertErrors) Put<D>(I.Dest, D(0));
    return csInvalidIntegerValue;
  }
  Put<D>(I.Dest, X);
  return csSuccess;
}

TConvertStatus VarToFloat(TConvertInfo& I, const Variant& V, K D) {
  long double X;
  TConvertStatus St = csSuccess;
  if (!TryConvert([&] { return V.AsExtended(); }, X)) {
    if (!I.IgnoreConvertErrors) return csInvalidNumericValue;
    X = 0;
    St = csInvalidNumericValue;
  }
  // Rounded to the width of the destination, to nearest, ties to even: a
  // value that rounds past its largest number is an infinity of its sign.
  if (D == K::Real32)
    Put<float>(I.Dest, NearestSingle(X));
  else if (D == K::Real64)
    Put<double>(I.Dest, NearestDouble(X));
  else
    std::memcpy(I.Dest, &X, 10);  // the 80-bit value without its padding
  return St;
}

TConvertStatus VarToBcd(TConvertInfo& I, const Variant& V) {
  long double X;
  TConvertStatus Failed = csSuccess;
  if (!TryConvert([&] { return V.AsExtended(); }, X)) {
    if (!I.IgnoreConvertErrors) return csInvalidNumericValue;
    X = 0;
    Failed = csInvalidNumericValue;
  }
  int64_t Out = Get<int64_t>(I.Dest);
  TConvertStatus St = TDataConverters::ExtendedToCurrency(X, &Out, I.DestLen, I.DestScale,
                                                          I.IgnoreConvertErrors);
  Put<int64_t>(I.Dest, Out);
  return Failed != csSuccess ? Failed : St;
}

TBcd ZeroConstant() {
  TBcd B;
  B.Precision = 8;
  B.SignSpecialPlaces = 2;
  return B;
}

TConvertStatus VarToBcdFmt(TConvertInfo& I, const Variant& V) {
  long double X;
  TConvertStatus First = csSuccess;
  TBcd B = ZeroConstant();
  if (!TryConvert([&] { return V.AsExtended(); }, X)) {
    if (!I.IgnoreConvertErrors) return csInvalidNumericValue;
    First = csInvalidNumericValue;
  } else {
    std::string S;
    TDataConverters::ExtendedToStr(X, S, 0);
    if (!TDataConverters::TryStrToBcd(S, B)) {
      if (!I.IgnoreConvertErrors) return csValueOutOfRange;
      B = ZeroConstant();
      First = csValueOutOfRange;
    }
  }
  TBcd Out = Get<TBcd>(I.Dest);
  TConvertStatus St =
      TDataConverters::CheckBcdPrecision(&Out, I.DestLen, I.DestScale, I.IgnoreConvertErrors, B);
  Put<TBcd>(I.Dest, Out);
  return First != csSuccess ? First : St;
}

TConvertStatus VarToDateKind(TConvertInfo& I, const Variant& V, K D) {
  TPair P;
  if (!TryConvert([&] { return DateTimeToPair(V.AsDateTime()); }, P)) {
    if (I.IgnoreConvertErrors) {
      if (D == K::DateTimeVal)
        Put<double>(I.Dest, 0.0);
      else
        Put<int32_t>(I.Dest, 0);
    }
    return csInvalidDateTimeValue;
  }
  TConvertStatus St = csSuccess;
  if (D == K::Date && P.MSecs != 0) St = csDataTruncated;
  if (D == K::TimeOfDay && P.Day != 0 && P.Day != DateDelta) St = csDataTruncated;
  if (St != csSuccess && !I.IgnoreConvertErrors) return St;
  if (D == K::Date)
    Put<int32_t>(I.Dest, P.Day);
  else if (D == K::TimeOfDay)
    Put<int32_t>(I.Dest, P.MSecs);
  else
    Put<double>(I.Dest, PairToMSecs(P));
  return St;
}

TConvertStatus VarToText(TConvertInfo& I, const Variant& V, K D) {
  const bool Wide = D == K::WideStr || D == K::WideStrRef;
  AnsiString A;
  WideString W;
  TConvertStatus Failed = csSuccess;
  if (!V.IsNull() && !V.IsEmpty()) {
    bool Ok = Wide ? TryConvert([&] { return V.AsWideString(); }, W)
                   : TryConvert([&] { return V.AsString(); }, A);
    if (!Ok) {
      if (!I.IgnoreConvertErrors) return csInvalidDataMapping;
      Failed = csInvalidDataMapping;
      A.clear();
      W.clear();
    }
  }
  const bool Ignore = I.IgnoreConvertErrors;
  TConvertStatus St;
  I.SourceLen = int32_t(Wide ? W.size() : A.size());
  switch (D) {
    case K::AnsiStr:
      St = TDataConverters::CopyAnsiString(A.data(), I.SourceOffset, &I.SourceLen, I.Dest,
                                           I.DestOffset, &I.DestLen, Ignore);
      break;
    case K::AnsiStrRef:
      St = TDataConverters::CopyAnsiStringToHeap(I.StringHeap, A.data(), I.SourceOffset,
                                                 &I.SourceLen, static_cast<void**>(I.Dest),
                                                 I.DestOffset, &I.DestLen, Ignore);
      break;
    case K::WideStr:
      St = TDataConverters::CopyWideString(W.data(), I.SourceOffset, &I.SourceLen, I.Dest,
                                           I.DestOffset, &I.DestLen, Ignore);
      break;
    default:
      St = TDataConverters::CopyWideStringToHeap(I.StringHeap, W.data(), I.SourceOffset,
                                                 &I.SourceLen, static_cast<void**>(I.Dest),
                                                 I.DestOffset, &I.DestLen, Ignore);
      break;
  }
  return Failed != csSuccess ? Failed : St;
}

TConvertStatus VarToBytes(TConvertInfo& I, const Variant& V, K D) {
  const void* P = nullptr;
  int32_t N = 0;
  TConvertStatus S = TDataConverters::GetVariantData(V, P, N);
  if (N == 0 || !P) {
    I.DestLen = I.DestOffset;
    return S;
  }
  I.SourceLen = N;
  const bool Ignore = I.IgnoreConvertErrors;
  switch (D) {
    case K::BinFixed:
      return TDataConverters::CopyBytes(P, I.SourceOffset, &I.SourceLen, I.Dest, I.DestOffset,
                                        &I.DestLen, Ignore);
    case K::BinVar:
      return TDataConverters::CopyBytesToVar(P, I.SourceOffset, &I.SourceLen, I.Dest,
                                             I.DestOffset, &I.DestLen, Ignore);
    case K::BinFixedRef:
      return TDataConverters::CopyBytesToHeap(I.StringHeap, P, I.SourceOffset, &I.SourceLen,
                                              static_cast<void**>(I.Dest), I.DestOffset,
                                              &I.DestLen, Ignore);
    case K::BinVarRef:
      return TDataConverters::CopyBytesToHeapVar(I.StringHeap, P, I.SourceOffset, &I.SourceLen,
                                                 static_cast<void**>(I.Dest), I.DestOffset,
                                                 &I.DestLen, Ignore);
    default:  // LobBinary
      return TDataConverters::WriteBlob(P, I.SourceOffset, &I.SourceLen,
                                        static_cast<TBlob**>(I.Dest), I.DestOffset, &I.DestLen,
                                        Ignore);
  }
}

TConvertStatus FromVariantBox(TConvertInfo& I, K D) {
  const Variant& V = SourceVariant(I);
  switch (D) {
    case K::SInt8:
      return VarToNarrow<int8_t>(I, V);
    case K::UInt8:
      return VarToNarrow<uint8_t>(I, V);
    case K::SInt16:
      return VarToNarrow<int16_t>(I, V);
    case K::UInt16:
      return VarToNarrow<uint16_t>(I, V);
    case K::SInt32:
      return VarToWhole<int32_t>(I, [&] { return V.AsInteger(); });
    case K::UInt32: {
      int64_t X;
      if (!TryConvert([&] { return V.AsInt64(); }, X)) {
        if (I.IgnoreConvertErrors) Put<uint32_t>(I.Dest, 0);
        return csInvalidIntegerValue;
      }
      uint32_t Out = Get<uint32_t>(I.Dest);
      TConvertStatus St = TDataConverters::CheckRangeInt64(X, &Out, I.IgnoreConvertErrors);
      Put<uint32_t>(I.Dest, Out);
      return St;
    }
    case K::SInt64:
      return VarToWhole<int64_t>(I, [&] { return V.AsInt64(); });
    case K::UInt64:
      return VarToWhole<uint64_t>(I, [&] { return V.AsUInt64(); });
    case K::Real32:
    case K::Real64:
    case K::Real80:
      return VarToFloat(I, V, D);
    case K::Bcd:
      return VarToBcd(I, V);
    case K::BcdFmt:
      return VarToBcdFmt(I, V);
    case K::Bool: {
      bool B;
      if (!TryConvert([&] { return V.AsBoolean(); }, B)) {
        if (I.IgnoreConvertErrors) Put<int16_t>(I.Dest, 0);
        return csInvalidBooleanValue;
      }
      Put<int16_t>(I.Dest, int16_t(B ? -1 : 0));
      return csSuccess;
    }
    case K::Date:
    case K::TimeOfDay:
    case K::DateTimeVal:
      return VarToDateKind(I, V, D);
    case K::AnsiStr:
    case K::AnsiStrRef:
    case K::WideStr:
    case K::WideStrRef:
      return VarToText(I, V, D);
    default:
      return VarToBytes(I, V, D);
  }
}

// ---------------------------------------------------------------------------
// GUID text

TConvertStatus FromGuidStr(TConvertInfo& I, K D) {
  const char* Text = static_cast<const char*>(I.Source);
  const bool Ignore = I.IgnoreConvertErrors;
  switch (D) {
    case K::AnsiStr:
      return TDataConverters::CopyAnsiString(Text, I.SourceOffset, &I.SourceLen, I.Dest,
                                             I.DestOffset, &I.DestLen, Ignore);
    case K::AnsiStrRef:
      return TDataConverters::CopyAnsiStringToHeap(I.StringHeap, Text, I.SourceOffset,
                                                   &I.SourceLen, static_cast<void**>(I.Dest),
                                                   I.DestOffset, &I.DestLen, Ignore);
    default:
      break;
  }
  // A negative length: the text runs to its terminating zero.
  const int32_t Len = I.SourceLen < 0 ? int32_t(std::strlen(Text)) : I.SourceLen;
  if (D == K::WideStr || D == K::WideStrRef) {
    const WideString W = Utf8ToUtf16(std::string(Text, size_t(Len)));
    I.SourceLen = int32_t(W.size());
    if (D == K::WideStr)
      return TDataConverters::CopyWideString(W.data(), I.SourceOffset, &I.SourceLen, I.Dest,
                                             I.DestOffset, &I.DestLen, Ignore);
    return TDataConverters::CopyWideStringToHeap(I.StringHeap, W.data(), I.SourceOffset,
                                                 &I.SourceLen, static_cast<void**>(I.Dest),
                                                 I.DestOffset, &I.DestLen, Ignore);
  }
  uint8_t G[16];
  TDataConverters::GuidTextToBytes(Text, Len, G);
  switch (D) {
    case K::BinFixed:
    case K::BinVar: {
      auto* P = static_cast<uint8_t*>(I.Dest);
      const int32_t Head = D == K::BinVar ? 2 : 0;
      if (I.DestLen < 16) {
        if (!Ignore) {
          if (D == K::BinVar) I.SourceLen = 0;
          return csBinaryTruncated;
        }
        // Zeros as far as the destination reaches.
        const int32_t N = std::clamp(I.DestLen, 0, 65535);
        if (D == K::BinVar) Put<uint16_t>(P, uint16_t(N));
        std::memset(P + Head, 0, size_t(N));
        I.DestLen = N;
        return csSuccess;
      }
      if (D == K::BinVar) Put<uint16_t>(P, 16);
      std::memcpy(P + Head, G, 16);
      I.SourceLen = 16;
      I.DestLen = 16;
      return csSuccess;
    }
    case K::BinFixedRef:
      I.SourceLen = 16;
      return TDataConverters::CopyBytesToHeap(I.StringHeap, G, 0, &I.SourceLen,
                                              static_cast<void**>(I.Dest), I.DestOffset,
                                              &I.DestLen, Ignore);
    default:  // BinVarRef
      I.SourceLen = 16;
      return TDataConverters::CopyBytesToHeapVar(I.StringHeap, G, 0, &I.SourceLen,
                                                 static_cast<void**>(I.Dest), I.DestOffset,
                                                 &I.DestLen, Ignore);
  }
}

}  // namespace

#define AX_DEFINE_DV_CONVERTER(S, D)                                         \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& Info) {             \
    return From##S(Info, K::D);                                              \
  }
AX_DV_ALL_CONVERTERS(AX_DEFINE_DV_CONVERTER)
#undef AX_DEFINE_DV_CONVERTER

}  // namespace ax
