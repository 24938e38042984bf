// Converters of TDataConverters whose source is text (8-bit or UTF-16, inline
// or in the string heap), a large object or a run of bytes. The routines of a
// group share one rule and differ in how they reach the source: the lists in
// CRDataTypeMap.TextBytes.h name them, the macros at the end define them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/CRDataUtils.h"
#include "core/CREncoding.h"
#include "core/CRFunctions.Runtime.h"
#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"
#include "typemap/CRDataTypeMap.Shared.h"

namespace ax {

namespace {

[[noreturn]] void AssertFailed(int Line) {
  throw EAssertionFailed(
      ax::Format("Assertion failure (CRDataTypeMap.TextBytes, line %d)", {Line}));
}

using typemap_detail::Get;
using typemap_detail::Put;

// Where a missing source buffer reads from: nothing, zero-terminated in both
// widths.
constexpr char16_t kEmpty[2] = {0, 0};

enum class TSrc {
  AnsiStr, AnsiStrRef, WideStr, WideStrRef, LobBinary, LobAnsi, LobWide,
  BinFixed, BinVar, BinVarRef, BinFixedRef
};

enum class TV {
  SInt8, UInt8, SInt16, UInt16, SInt32, UInt32, SInt64, UInt64, Real32, Real64, Real80, Bcd,
  BcdFmt, Bool, Date, TimeOfDay, DateTimeVal, SqlStamp, SqlStampTz
};

enum class TT {
  AnsiStr, AnsiStrRef, WideStr, WideStrRef, LobAnsi, LobWide, LobBinary, BinFixed, BinVar,
  BinFixedRef, BinVarRef, VariantBox, GuidStr
};

// 1899-12-30 00:00 as milliseconds since 0001-01-01 (day 1).
constexpr double kZeroDateMSecs = double(DateDelta) * MSecsPerDay;

// ---------------------------------------------------------------------------
// Text sources

bool IsWide(TSrc S) { return S == TSrc::WideStr || S == TSrc::WideStrRef; }

// The first unit of a text source; a heap slot without a buffer reads as the
// empty text (SourceLen becomes 0).
const void* TextData(TConvertInfo& I, TSrc S) {
  const void* P = I.Source;
  if (P && (S == TSrc::AnsiStrRef || S == TSrc::WideStrRef)) P = Get<const void*>(P);
  if (!P) {
    I.SourceLen = 0;
    return kEmpty;
  }
  return P;
}

// The whole text of a source: SourceLen units, or up to the first zero unit
// when SourceLen is negative.
AnsiString AnsiText(const void* P, int32_t Len) {
  if (Len < 0) return AnsiString(static_cast<const char*>(P));
  return AnsiString(static_cast<const char*>(P), size_t(Len));
}

WideString WideText(const void* P, int32_t Len) {
  if (Len < 0) Len = PWideCharLength(static_cast<const char16_t*>(P));
  WideString W(size_t(Len), u'\0');
  std::memcpy(W.data(), P, size_t(Len) * 2);
  return W;
}

// UTF-16 to 8-bit text (UTF-8); a surrogate without its pair gives one "?".
AnsiString EncodeWide(const char16_t* P, size_t N) {
  AnsiString S;
  S.reserve(N);
  for (size_t I = 0; I < N; ++I) {
    uint32_t C = P[I];
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < N && P[I + 1] >= 0xDC00 && P[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (uint32_t(P[I + 1]) - 0xDC00);
      ++I;
    } else if (C >= 0xD800 && C <= 0xDFFF) {
      S.push_back('?');
      continue;
    }
    if (C < 0x80) {
      S.push_back(char(C));
    } else if (C < 0x800) {
      S.push_back(char(0xC0 | (C >> 6)));
      S.push_back(char(0x80 | (C & 0x3F)));
    } else if (C < 0x10000) {
      S.push_back(char(0xE0 | (C >> 12)));
      S.push_back(char(0x80 | ((C >> 6) & 0x3F)));
      S.push_back(char(0x80 | (C & 0x3F)));
    } else {
      S.push_back(char(0xF0 | (C >> 18)));
      S.push_back(char(0x80 | ((C >> 12) & 0x3F)));
      S.push_back(char(0x80 | ((C >> 6) & 0x3F)));
      S.push_back(char(0x80 | (C & 0x3F)));
    }
  }
  return S;
}

AnsiString EncodeWide(const WideString& W) { return EncodeWide(W.data(), W.size()); }

// 8-bit text to UTF-16; an ill-formed or cut sequence gives one "?".
WideString DecodeAnsi(const AnsiString& S) { return Utf8ToUtf16(S); }

// The 8-bit text a parse reads: the source's own bytes, or its UTF-16 units
// encoded.
AnsiString TextToParse(TConvertInfo& I, TSrc S) {
  const void* P = TextData(I, S);
  if (IsWide(S)) return EncodeWide(WideText(P, I.SourceLen));
  return AnsiText(P, I.SourceLen);
}

TVariantObject* SlotVariant(void* Dest, int Line) {
  TVariantObject* Obj = Dest ? Get<TVariantObject*>(Dest) : nullptr;
  if (!Obj) AssertFailed(Line);
  return Obj;
}

TBlob** BlobSlot(void* Slot, int Line) {
  auto** S = static_cast<TBlob**>(Slot);
  if (!S || !*S) AssertFailed(Line);
  return S;
}

// ---------------------------------------------------------------------------
// Values parsed out of text

// Runs a parse that writes through a typed pointer on an aligned copy of the
// destination, so that a value the parse leaves alone stays as it was.
template <class T, class F>
TConvertStatus Through(void* Dest, F&& Parse) {
  T V;
  std::memcpy(&V, Dest, sizeof V);
  TConvertStatus St = Parse(&V);
  std::memcpy(Dest, &V, sizeof V);
  return St;
}

TConvertStatus ParseValue(TConvertInfo& I, const AnsiString& T, TV D, bool FormatFromSettings) {
  using C = TDataConverters;
  const bool Ig = I.IgnoreConvertErrors;
  void* P = I.Dest;
  switch (D) {
    case TV::SInt8:
      return Through<int8_t>(P, [&](int8_t* V) { return C::StrToInt8(T, V, Ig); });
    case TV::UInt8:
      return Through<uint8_t>(P, [&](uint8_t* V) { return C::StrToUInt8(T, V, Ig); });
    case TV::SInt16:
      return Through<int16_t>(P, [&](int16_t* V) { return C::StrToInt16(T, V, Ig); });
    case TV::UInt16:
      return Through<uint16_t>(P, [&](uint16_t* V) { return C::StrToUInt16(T, V, Ig); });
    case TV::SInt32:
      return Through<int32_t>(P, [&](int32_t* V) { return C::StrToInt32(T, V, Ig); });
    case TV::UInt32:
      return Through<uint32_t>(P, [&](uint32_t* V) { return C::StrToUInt32(T, V, Ig); });
    case TV::SInt64:
      return Through<int64_t>(P, [&](int64_t* V) { return C::StrToInt64(T, V, Ig); });
    case TV::UInt64:
      return Through<uint64_t>(P, [&](uint64_t* V) { return C::StrToUInt64(T, V, Ig); });
    case TV::Real32:
      return Through<float>(P, [&](float* V) { return C::StrToSingle(T, V, Ig); });
    case TV::Real64:
      return Through<double>(P, [&](double* V) { return C::StrToDouble(T, V, Ig); });
    case TV::Real80:
      return C::StrToExtended(T, P, Ig);
    case TV::Bcd:
      return Through<int64_t>(
          P, [&](int64_t* V) { return C::StrToCurrency(T, V, I.DestLen, I.DestScale, Ig); });
    case TV::BcdFmt:
      return Through<TBcd>(
          P, [&](TBcd* V) { return C::StrToBcd(T, V, I.DestLen, I.DestScale, Ig); });
    case TV::Bool:
      return Through<int16_t>(P, [&](int16_t* V) { return C::StrToBool(T, V, Ig); });
    case TV::Date:
      return Through<int32_t>(P, [&](int32_t* V) { return C::StrToDate(T, I.Format, V, Ig); });
    case TV::TimeOfDay:
      return Through<int32_t>(P, [&](int32_t* V) { return C::StrToTime(T, I.Format, V, Ig); });
    case TV::DateTimeVal:
      return Through<double>(P,
                             [&](double* V) { return C::StrToDateTime(T, I.Format, V, Ig); });
    case TV::SqlStamp: {
      std::string F = I.Format;
      if (FormatFromSettings) {
        const TFormatSettings& S = I.FormatSettings ? *I.FormatSettings : FormatSettings();
        F = S.ShortDateFormat + " " + S.LongTimeFormat;
      }
      TSQLTimeStamp TS;
      TConvertStatus St = C::StrToSQLTimeStamp(T, F, &TS, Ig);
      if (St == csSuccess || Ig) Put(P, TS);
      return St;
    }
    case TV::SqlStampTz: {
      TSQLTimeStampOffset TS;
      TConvertStatus St = C::StrToSQLTimeStampOffset(T, I.Format, &TS, Ig);
      if (St == csSuccess || Ig) Put(P, TS);
      return St;
    }
  }
  return csInvalidDataMapping;
}

// ---------------------------------------------------------------------------
// Values from an image of their bytes

int32_t ValueSize(TV D) {
  switch (D) {
    case TV::SInt8:
    case TV::UInt8:
      return 1;
    case TV::SInt16:
    case TV::UInt16:
    case TV::Bool:
      return 2;
    case TV::SInt32:
    case TV::UInt32:
    case TV::Real32:
    case TV::Date:
    case TV::TimeOfDay:
      return 4;
    case TV::Real80:
      return 10;
    case TV::BcdFmt:
      return int32_t(sizeof(TBcd));
    case TV::SqlStamp:
      return int32_t(sizeof(TSQLTimeStamp));
    case TV::SqlStampTz:
      return int32_t(sizeof(TSQLTimeStampOffset));
    default:
      return 8;
  }
}

// A count of milliseconds names a moment when it is finite and its day number
// and time of day (after truncation to whole milliseconds) are not negative.
bool IsValidMSecs(double V) {
  if (!std::isfinite(V)) return false;
  const double T = std::trunc(V);
  const double Day = std::trunc(T / MSecsPerDay);
  return Day >= 0 && T - Day * MSecsPerDay >= 0;
}

// Read(Target, Size) copies the image by the source's rule and answers the
// read status; the value's own checks follow.
template <class R>
TConvertStatus ImageValue(TConvertInfo& I, TV D, R&& Read) {
  const bool Ig = I.IgnoreConvertErrors;
  switch (D) {
    case TV::Bool: {
      uint8_t W[2] = {0, 0};
      TConvertStatus St = Read(W, 2);
      Put<uint16_t>(I.Dest, (W[0] | W[1]) != 0 ? 0xFFFF : 0);
      return St;
    }
    case TV::Date:
    case TV::TimeOfDay: {
      TConvertStatus St = Read(I.Dest, 4);
      if ((St == csSuccess || Ig) && Get<int32_t>(I.Dest) < 0) {
        St = csInvalidDateTimeValue;
        if (Ig) Put<int32_t>(I.Dest, D == TV::Date ? DateDelta : 0);
      }
      return St;
    }
    case TV::DateTimeVal: {
      TConvertStatus St = Read(I.Dest, 8);
      if (St == csSuccess && !IsValidMSecs(Get<double>(I.Dest))) St = csInvalidDateTimeValue;
      if (St != csSuccess && Ig) Put<double>(I.Dest, kZeroDateMSecs);
      return St;
    }
    case TV::SqlStamp: {
      TSQLTimeStamp W;
      TConvertStatus St = Read(&W, int32_t(sizeof W));
      if (St != csSuccess && !Ig) return St;
      TConvertStatus Check = TDataConverters::ValidateSQLTimeStamp(W);
      if (Check == csSuccess || Ig) Put(I.Dest, W);
      return St != csSuccess ? St : Check;
    }
    case TV::SqlStampTz: {
      TSQLTimeStampOffset W;
      TConvertStatus St = Read(&W, int32_t(sizeof W));
      if (St != csSuccess && !Ig) return St;
      TConvertStatus Check = TDataConverters::ValidateSQLTimeStampOffset(W);
      if (Check == csSuccess || Ig) Put(I.Dest, W);
      return St != csSuccess ? St : Check;
    }
    default:
      return Read(I.Dest, ValueSize(D));
  }
}

// ---------------------------------------------------------------------------
// Byte sources

struct TByteRun {
  const uint8_t* P;
  int32_t N;
};

// The bytes of a byte source. Length words are read unsigned: a run of 32768
// bytes or more is still that run, not an empty one.
TByteRun ByteRun(const TConvertInfo& I, TSrc S) {
  const auto* Empty = reinterpret_cast<const uint8_t*>(kEmpty);
  const void* P = I.Source;
  if (P && (S == TSrc::BinVarRef || S == TSrc::BinFixedRef)) P = Get<const void*>(P);
  if (!P) return {Empty, 0};
  const auto* B = static_cast<const uint8_t*>(P);
  if (S == TSrc::BinVar || S == TSrc::BinVarRef) return {B + 2, int32_t(Get<uint16_t>(B))};
  return {B, I.SourceLen};
}

bool IsFixed(TSrc S) { return S == TSrc::BinFixed || S == TSrc::BinFixedRef; }

// 8-bit text of a byte run; a fixed run loses its trailing zero bytes.
AnsiString BytesAsAnsi(TByteRun R, bool Fixed) {
  int32_t N = std::max(R.N, 0);
  if (Fixed)
    while (N > 0 && R.P[N - 1] == 0) --N;
  return AnsiString(reinterpret_cast<const char*>(R.P), size_t(N));
}

// UTF-16 text of a byte run, little-endian; an odd last byte is the low byte
// of one more unit. A fixed run loses its trailing zero units (an odd last
// byte of zero is ignored).
WideString BytesAsWide(TByteRun R, bool Fixed) {
  const int32_t N = std::max(R.N, 0);
  int32_t Units = (N + 1) / 2;
  if (Fixed && !((N & 1) && R.P[N - 1] != 0)) {
    Units = N / 2;
    while (Units > 0 && R.P[2 * Units - 2] == 0 && R.P[2 * Units - 1] == 0) --Units;
  }
  WideString W(size_t(Units), u'\0');
  std::memcpy(W.data(), R.P, std::min(size_t(N), size_t(Units) * 2));
  return W;
}

// A variant byte array of the Count bytes that Fill writes into its storage.
template <class F>
void PutByteArray(void* Dest, int32_t Count, F&& Fill, int Line) {
  TVariantObject* Obj = SlotVariant(Dest, Line);
  Variant V = CreateVariantArray({0, Count - 1}, varByte);
  if (Count > 0) Fill(V.VArray()->Bytes());
  Obj->Value = std::move(V);
}

// ---------------------------------------------------------------------------
// Text-shaped destinations

// Copies SourceLen units of 8-bit (Unit 1) or UTF-16 (Unit 2) text at Data
// into an inline or heap text destination.
TConvertStatus CopyTextTo(TConvertInfo& I, const void* Data, bool WideDest) {
  using C = TDataConverters;
  const bool Ig = I.IgnoreConvertErrors;
  return WideDest ? C::CopyWideString(Data, I.SourceOffset, &I.SourceLen, I.Dest, I.DestOffset,
                                      &I.DestLen, Ig)
                  : C::CopyAnsiString(Data, I.SourceOffset, &I.SourceLen, I.Dest, I.DestOffset,
                                      &I.DestLen, Ig);
}

TConvertStatus CopyTextToHeap(TConvertInfo& I, const void* Data, bool WideDest) {
  using C = TDataConverters;
  const bool Ig = I.IgnoreConvertErrors;
  auto** Slot = static_cast<void**>(I.Dest);
  return WideDest ? C::CopyWideStringToHeap(I.StringHeap, Data, I.SourceOffset, &I.SourceLen,
                                            Slot, I.DestOffset, &I.DestLen, Ig)
                  : C::CopyAnsiStringToHeap(I.StringHeap, Data, I.SourceOffset, &I.SourceLen,
                                            Slot, I.DestOffset, &I.DestLen, Ig);
}

TConvertStatus TextInto(TConvertInfo& I, TT D, const void* Data, bool Wide) {
  switch (D) {
    case TT::AnsiStr:
    case TT::WideStr:
      return CopyTextTo(I, Data, Wide);
    default:
      return CopyTextToHeap(I, Data, Wide);
  }
}

// Raw bytes into a byte destination; SourceLen is the byte count.
TConvertStatus BytesInto(TConvertInfo& I, TT D, const void* Data) {
  using C = TDataConverters;
  const bool Ig = I.IgnoreConvertErrors;
  if (I.SourceLen < 0) I.SourceLen = 0;
  auto** Slot = static_cast<void**>(I.Dest);
  switch (D) {
    case TT::BinFixed:
      return C::CopyBytes(Data, I.SourceOffset, &I.SourceLen, I.Dest, I.DestOffset, &I.DestLen,
                          Ig);
    case TT::BinVar:
      return C::CopyBytesToVar(Data, I.SourceOffset, &I.SourceLen, I.Dest, I.DestOffset,
                               &I.DestLen, Ig);
    case TT::BinFixedRef:
      return C::CopyBytesToHeap(I.StringHeap, Data, I.SourceOffset, &I.SourceLen, Slot,
                                I.DestOffset, &I.DestLen, Ig);
    default:
      return C::CopyBytesToHeapVar(I.StringHeap, Data, I.SourceOffset, &I.SourceLen, Slot,
                                   I.DestOffset, &I.DestLen, Ig);
  }
}

// UTF-16 units stored as raw bytes into whatever blob the slot holds; the
// blob's text kind is neither tested nor changed. Lengths count units.
TConvertStatus WideUnitsToBlob(TConvertInfo& I, const char16_t* Units) {
  if (I.SourceOffset < 0 || I.DestOffset < 0) return csInvalidDataMapping;
  const int32_t N = std::max(I.SourceLen - I.SourceOffset, 0);
  I.SourceLen = N;
  int32_t Count = N;
  TConvertStatus St = csSuccess;
  if (I.DestLen > 0) I.DestLen -= I.DestOffset;
  if (I.DestLen > 0 && I.DestLen < N) {
    St = csStringTruncated;
    if (!I.IgnoreConvertErrors) return St;
    Count = I.DestLen;
  }
  // Byte positions must fit the blob's 32-bit sizes.
  if (2 * (int64_t(I.DestOffset) + Count) > INT32_MAX) return csInvalidDataMapping;
  TSharedObject* Obj = TData::GetObjectFromBuf(BlobSlot(I.Dest, __LINE__));
  if (!Obj->Is<TBlob>()) AssertFailed(__LINE__);
  TBlob* B = static_cast<TBlob*>(Obj);
  B->EnableCache();
  if (I.DestOffset == 0) B->Clear();
  B->Write(2 * I.DestOffset, 2 * Count, Units + I.SourceOffset);
  I.DestLen = I.DestOffset + Count;
  return St;
}

// The text-shaped destinations of a text source (inline or heap, either
// width).
TConvertStatus TextFrom(TConvertInfo& I, TSrc S, TT D) {
  using C = TDataConverters;
  const bool Ig = I.IgnoreConvertErrors;
  const bool Wide = IsWide(S);
  const void* P = TextData(I, S);
  auto** Blob = static_cast<TBlob**>(I.Dest);
  switch (D) {
    case TT::AnsiStr:
    case TT::AnsiStrRef: {
      if (!Wide) return TextInto(I, D, P, false);
      const AnsiString A = EncodeWide(WideText(P, I.SourceLen));
      I.SourceLen = int32_t(A.size());
      return TextInto(I, D, A.data(), false);
    }
    case TT::WideStr:
    case TT::WideStrRef: {
      if (Wide) return TextInto(I, D, P, true);
      const WideString W = DecodeAnsi(AnsiText(P, I.SourceLen));
      I.SourceLen = int32_t(W.size());
      return TextInto(I, D, W.data(), true);
    }
    case TT::LobAnsi: {
      const AnsiString A = Wide ? EncodeWide(WideText(P, I.SourceLen)) : AnsiText(P, I.SourceLen);
      return C::WriteAnsiStrToBlob(A, I.SourceOffset, &I.SourceLen, Blob, I.DestOffset,
                                   &I.DestLen, Ig);
    }
    case TT::LobWide: {
      const WideString W = Wide ? WideText(P, I.SourceLen) : DecodeAnsi(AnsiText(P, I.SourceLen));
      return C::WriteWideStrToBlob(W, I.SourceOffset, &I.SourceLen, Blob, I.DestOffset,
                                   &I.DestLen, Ig, true);
    }
    case TT::LobBinary: {  // UTF-16 sources only
      const WideString W = WideText(P, I.SourceLen);
      I.SourceLen = int32_t(W.size());
      return WideUnitsToBlob(I, W.data());
    }
    case TT::BinFixed:
    case TT::BinVar:
    case TT::BinFixedRef:
    case TT::BinVarRef:
      // The text's own bytes; UTF-16 units low byte first.
      if (Wide) I.SourceLen = I.SourceLen > 0 ? int32_t(std::min<int64_t>(2 * int64_t(I.SourceLen), INT32_MAX)) : 0;
      return BytesInto(I, D, P);
    case TT::VariantBox: {
      TVariantObject* Obj = SlotVariant(I.Dest, __LINE__);
      if (Wide)
        Obj->Value = Variant(WideText(P, I.SourceLen));
      else
        Obj->Value = Variant(AnsiText(P, I.SourceLen));
      return csSuccess;
    }
    case TT::GuidStr: {
      const AnsiString A = Wide ? EncodeWide(WideText(P, I.SourceLen)) : AnsiText(P, I.SourceLen);
      return C::StrToGuid(A, &I.SourceLen, I.Dest, &I.DestLen, Ig);
    }
  }
  return csInvalidDataMapping;
}

// ---------------------------------------------------------------------------
// Every destination of a value kind, by source

TConvertStatus ValueFrom(TConvertInfo& I, TSrc S, TV D) {
  switch (S) {
    case TSrc::AnsiStr:
    case TSrc::AnsiStrRef:
    case TSrc::WideStr:
    case TSrc::WideStrRef:
      return ParseValue(I, TextToParse(I, S), D, S == TSrc::AnsiStr);
    case TSrc::LobAnsi: {
      AnsiString T;
      TDataConverters::ReadBlobAnsiStr(BlobSlot(I.Source, __LINE__), &I.SourceOffset,
                                       &I.SourceLen, 0, -1, T);
      return ParseValue(I, T, D, true);
    }
    case TSrc::LobWide: {
      WideString W;
      TDataConverters::ReadBlobWideStr(BlobSlot(I.Source, __LINE__), &I.SourceOffset,
                                       &I.SourceLen, 0, -1, W, true);
      return ParseValue(I, EncodeWide(W), D, true);
    }
    case TSrc::LobBinary: {
      auto** Slot = BlobSlot(I.Source, __LINE__);
      return ImageValue(I, D, [&](void* Target, int32_t Size) {
        return TDataConverters::ReadBlobExact(Slot, Target, Size, I.IgnoreConvertErrors);
      });
    }
    default: {
      // The date and time routines of the heap forms hand the buffer itself
      // on, as the source of the inline form.
      if ((S == TSrc::BinVarRef || S == TSrc::BinFixedRef) && D >= TV::Date) {
        I.Source = I.Source ? Get<void*>(I.Source) : nullptr;
        S = S == TSrc::BinVarRef ? TSrc::BinVar : TSrc::BinFixed;
      }
      const TByteRun R = ByteRun(I, S);
      return ImageValue(I, D, [&](void* Target, int32_t Size) {
        return TDataConverters::CopyBytesExact(R.P, R.N, Target, Size, I.IgnoreConvertErrors);
      });
    }
  }
}

// The other destinations of a byte source.
TConvertStatus BytesFrom(TConvertInfo& I, TSrc S, TT D) {
  using C = TDataConverters;
  const bool Ig = I.IgnoreConvertErrors;
  const TByteRun R = ByteRun(I, S);
  switch (D) {
    case TT::AnsiStr:
    case TT::AnsiStrRef: {
      const AnsiString A = BytesAsAnsi(R, IsFixed(S));
      I.SourceLen = int32_t(A.size());
      return TextInto(I, D, A.data(), false);
    }
    case TT::WideStr:
    case TT::WideStrRef: {
      const WideString W = BytesAsWide(R, IsFixed(S));
      I.SourceLen = int32_t(W.size());
      return TextInto(I, D, W.data(), true);
    }
    case TT::VariantBox: {
      if (I.SourceOffset < 0) return csInvalidDataMapping;
      const int32_t M = std::max(R.N - I.SourceOffset, 0);
      PutByteArray(
          I.Dest, M, [&](uint8_t* To) { std::memcpy(To, R.P + I.SourceOffset, size_t(M)); },
          __LINE__);
      I.SourceLen = M;
      return csSuccess;
    }
    case TT::LobBinary:
      I.SourceLen = std::max(R.N, 0);
      return C::WriteBlob(R.P, I.SourceOffset, &I.SourceLen, BlobSlot(I.Dest, __LINE__),
                          I.DestOffset, &I.DestLen, Ig);
    case TT::GuidStr:
      I.SourceLen = R.N;
      return C::BytesToGuidStr(R.P, &I.SourceLen, I.Dest, &I.DestLen, Ig);
    default:
      I.SourceLen = R.N;
      return BytesInto(I, D, R.P);
  }
}

// Large-object text into a text destination. The reader takes no more than
// the room; the copy then sees the whole remaining length, so a clipped
// reading is refused without IgnoreConvertErrors.
enum class TLobText { Ansi, AnsiAsWide, Wide, WideAsAnsi, BinaryAsWide };

TConvertStatus LobTextTo(TConvertInfo& I, TLobText K, bool Heap) {
  using C = TDataConverters;
  TBlob** Slot = BlobSlot(I.Source, __LINE__);
  TConvertStatus Read;
  AnsiString A;
  WideString W;
  switch (K) {
    case TLobText::Ansi:
      Read = C::ReadBlobAnsiStr(Slot, &I.SourceOffset, &I.SourceLen, I.DestOffset, I.DestLen, A);
      break;
    case TLobText::AnsiAsWide:
      Read = C::ReadBlobAnsiAsWide(Slot, &I.SourceOffset, &I.SourceLen, I.DestOffset, I.DestLen,
                                   W);
      break;
    case TLobText::Wide:
    case TLobText::BinaryAsWide:
      Read = C::ReadBlobWideStr(Slot, &I.SourceOffset, &I.SourceLen, I.DestOffset, I.DestLen, W,
                                K == TLobText::Wide);
      break;
    case TLobText::WideAsAnsi:
      Read = C::ReadBlobWideAsAnsi(Slot, &I.SourceOffset, &I.SourceLen, I.DestOffset, I.DestLen,
                                   A, true);
      break;
  }
  const bool Wide = K == TLobText::AnsiAsWide || K == TLobText::Wide || K == TLobText::BinaryAsWide;
  const void* Data = Wide ? static_cast<const void*>(W.c_str()) : A.c_str();
  TConvertStatus Copy = Heap ? CopyTextToHeap(I, Data, Wide) : CopyTextTo(I, Data, Wide);
  return Read != csSuccess ? Read : Copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// The routines

#define AX_TB_DEFINE_VALUE(S, D)                                         \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& Info) {         \
    return ValueFrom(Info, TSrc::S, TV::D);                              \
  }
#define AX_TB_DEFINE_TEXT(S, D)                                          \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& Info) {         \
    return TextFrom(Info, TSrc::S, TT::D);                               \
  }
#define AX_TB_DEFINE_BYTES(S, D)                                         \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& Info) {         \
    return BytesFrom(Info, TSrc::S, TT::D);                              \
  }
#define AX_TB_VALUES_OF(S) AX_TB_VALUE_DESTS(AX_TB_DEFINE_VALUE, S)
#define AX_TB_BYTES_OF(S) AX_TB_BYTE_OTHER_DESTS(AX_TB_DEFINE_BYTES, S)

AX_TB_TEXT_SOURCES(AX_TB_VALUES_OF)
AX_TB_BYTE_SOURCES(AX_TB_VALUES_OF)
AX_TB_VALUES_OF(LobBinary)
AX_TB_VALUES_OF(LobAnsi)
AX_TB_VALUES_OF(LobWide)
AX_TB_ANSI_TEXT_DESTS(AX_TB_DEFINE_TEXT, AnsiStr)
AX_TB_ANSI_TEXT_DESTS(AX_TB_DEFINE_TEXT, AnsiStrRef)
AX_TB_WIDE_TEXT_DESTS(AX_TB_DEFINE_TEXT, WideStr)
AX_TB_WIDE_TEXT_DESTS(AX_TB_DEFINE_TEXT, WideStrRef)
AX_TB_BYTE_SOURCES(AX_TB_BYTES_OF)

#undef AX_TB_BYTES_OF
#undef AX_TB_VALUES_OF
#undef AX_TB_DEFINE_BYTES
#undef AX_TB_DEFINE_TEXT
#undef AX_TB_DEFINE_VALUE

TConvertStatus TDataConverters::LobAnsiToAnsiStr(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::Ansi, false);
}
TConvertStatus TDataConverters::LobAnsiToAnsiStrRef(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::Ansi, true);
}
TConvertStatus TDataConverters::LobAnsiToWideStr(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::AnsiAsWide, false);
}
TConvertStatus TDataConverters::LobAnsiToWideStrRef(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::AnsiAsWide, true);
}
TConvertStatus TDataConverters::LobWideToAnsiStr(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::WideAsAnsi, false);
}
TConvertStatus TDataConverters::LobWideToAnsiStrRef(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::WideAsAnsi, true);
}
TConvertStatus TDataConverters::LobWideToWideStr(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::Wide, false);
}
TConvertStatus TDataConverters::LobWideToWideStrRef(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::Wide, true);
}
TConvertStatus TDataConverters::LobBinaryToWideStr(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::BinaryAsWide, false);
}
TConvertStatus TDataConverters::LobBinaryToWideStrRef(TConvertInfo& Info) {
  return LobTextTo(Info, TLobText::BinaryAsWide, true);
}

TConvertStatus TDataConverters::LobToBinFixed(TConvertInfo& I) {
  return ReadBlobToBytes(BlobSlot(I.Source, __LINE__), I.SourceOffset, &I.SourceLen, I.Dest,
                         I.DestOffset, &I.DestLen, I.IgnoreConvertErrors);
}
TConvertStatus TDataConverters::LobToBinVar(TConvertInfo& I) {
  return ReadBlobToVarBytes(BlobSlot(I.Source, __LINE__), I.SourceOffset, &I.SourceLen, I.Dest,
                            I.DestOffset, &I.DestLen, I.IgnoreConvertErrors);
}
TConvertStatus TDataConverters::LobToBinFixedRef(TConvertInfo& I) {
  return ReadBlobToHeapBytes(I.StringHeap, BlobSlot(I.Source, __LINE__), I.SourceOffset,
                             &I.SourceLen, static_cast<void**>(I.Dest), I.DestOffset,
                             &I.DestLen, I.IgnoreConvertErrors);
}
TConvertStatus TDataConverters::LobToBinVarRef(TConvertInfo& I) {
  return ReadBlobToHeapVarBytes(I.StringHeap, BlobSlot(I.Source, __LINE__), I.SourceOffset,
                                &I.SourceLen, static_cast<void**>(I.Dest), I.DestOffset,
                                &I.DestLen, I.IgnoreConvertErrors);
}

TConvertStatus TDataConverters::LobBinaryToVariantBox(TConvertInfo& I) {
  TBlob* B = *BlobSlot(I.Source, __LINE__);
  if (I.SourceOffset < 0) return csInvalidDataMapping;
  const int32_t M = std::max(B->GetSize() - I.SourceOffset, 0);
  PutByteArray(
      I.Dest, M, [&](uint8_t* To) { B->Read(I.SourceOffset, M, To); }, __LINE__);
  I.SourceLen = M;
  return csSuccess;
}

}  // namespace ax
