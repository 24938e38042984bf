// Shared data routines (see CRDataUtils.h).
#include "core/CRDataUtils.h"

#include <cstring>

#include "core/CREncoding.h"
#include "core/CRMemory.h"
#include "rtl/SysUtils.h"

namespace ax {

// Maps an ASCII hex digit of either case to 0 to 15 and anything else to -1; e.g. 'b' gives 11. It
// takes a 32-bit value so that UTF-16 units pass in without being cut down to a byte.
int HexDigitValue(uint32_t C) noexcept {
  if (C >= '0' && C <= '9') return int(C - '0');
  if (C >= 'A' && C <= 'F') return int(C - 'A' + 10);
  if (C >= 'a' && C <= 'f') return int(C - 'a' + 10);
  return -1;
}

namespace {

// Collapses a comparison result of any size to exactly -1, 0 or 1, which every Compare* routine
// below returns.
int32_t Sign(int V) { return V < 0 ? -1 : V > 0 ? 1 : 0; }

// The time of day of MSec milliseconds added to, or for a negative date
// subtracted from, a whole day number.
TDateTime Compose(double Day, double MSec) {
  double T = MSec / MSecsPerDay;
  // For a negative date the fraction moves away from zero; e.g. Day -1 with 43200000 ms (noon)
  // gives -1.5.
  return Day >= 0 ? Day + T : Day - T;
}

// Reads two characters per byte, high nibble first, and stops at the first character in either
// place that is not a hex digit. It returns the bytes written; e.g. "1Az" with Count 2 writes 0x1A
// and returns 1. A zero terminator stops reading, so the source is not read past it.
template <class TChars>
int32_t HexToBytes(const TChars& Src, void* Dst, int32_t Count) {
  uint8_t* D = static_cast<uint8_t*>(Dst);
  int32_t N = 0;
  while (N < Count) {
    int Hi = HexDigitValue(uint32_t(Src[2 * N]));
    if (Hi < 0) break;
    int Lo = HexDigitValue(uint32_t(Src[2 * N + 1]));
    if (Lo < 0) break;
    D[N++] = uint8_t(Hi * 16 + Lo);
  }
  return N;
}

// Writes exactly 2 * Count upper-case digits and no terminator; e.g. 0x3F becomes "3F".
template <class TChar>
void BytesToHex(const void* Src, TChar* Dst, int32_t Count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const uint8_t* S = static_cast<const uint8_t*>(Src);
  for (int32_t I = 0; I < Count; ++I) {
    Dst[2 * I] = TChar(kDigits[S[I] >> 4]);
    Dst[2 * I + 1] = TChar(kDigits[S[I] & 15]);
  }
}

// Trailing padding of fixed-width fields is either a space or a zero.
bool IsBlankOrZero(uint32_t C) { return C == 0 || C == 32; }

bool IsByteArray(const Variant& V) { return V.VarType() == (varArray | varByte); }

// Only the three string kinds can be empty strings; every other type, Null included, gives false.
bool IsEmptyString(const Variant& V) {
  switch (V.VarType()) {
    case varString: return V.VString().empty();
    case varOleStr:
    case varUString: return V.VOleStr().empty();
    default: return false;
  }
}

}  // namespace

// ---- Date and time ---------------------------------------------------------

TDateTime PackedTimeStampToDateTime(int64_t TimeStamp) {
  const int32_t Days = int32_t(uint64_t(TimeStamp) >> 32);
  const int32_t MSec = int32_t(uint32_t(uint64_t(TimeStamp) & 0xFFFFFFFFu));
  // The high 32 bits hold the day number and the low 32 bits the milliseconds; a count with its
  // top bit set reads as negative and is rejected.
  if (MSec < 0 || Days <= 0)
    throw EConvertError(Format(SInvalidTimeStamp, {Days, MSec}));
  // Whole days of the millisecond count move the day first, so that they
  // count forward on both sides of 1899-12-30.
  int64_t Day = int64_t(Days) - DateDelta + MSec / MSecsPerDay;
  // E.g. MSec 90000000 moves the day by 1 and leaves 3600000 ms, one hour past midnight.
  return Compose(double(Day), double(MSec % MSecsPerDay));
}

bool TryMakeDate(int32_t Year, int32_t Month, int32_t Day, TDateTime& Date) {
  // The ranges are checked before the uint16_t casts so that an out-of-range year cannot wrap into
  // a valid one; TryEncodeDate then rejects days such as February 30.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > 31) return false;
  TDateTime D;
  if (!TryEncodeDate(uint16_t(Year), uint16_t(Month), uint16_t(Day), D)) return false;
  Date = D;
  return true;
}

bool TryMakeTime(int32_t Hour, int32_t Minute, int32_t Second, int32_t MSec, TDateTime& Time) {
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute >= 60 || Second < 0 || Second >= 60 ||
      MSec < 0 || MSec >= 1000)
    return false;
  // A fraction of a day; e.g. 12:00:00.000 gives 43200000 / 86400000 = 0.5.
  Time = (Hour * 3600000.0 + Minute * 60000.0 + Second * 1000.0 + MSec) / MSecsPerDay;
  return true;
}

bool TryMakeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                     int32_t Second, int32_t MSec, TDateTime& DT) {
  if (!TryMakeDate(Year, Month, Day, DT)) return false;
  TDateTime T;
  if (!TryMakeTime(Hour, Minute, Second, MSec, T)) return false;
  // As in Compose, the time is subtracted from a negative date; e.g. -1 and 0.25 give -1.25.
  DT = DT >= 0 ? DT + T : DT - T;
  return true;
}

TDateTime MakeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                       int32_t Second, int32_t MSec) {
  TDateTime R;
  if (!TryMakeDateTime(Year, Month, Day, Hour, Minute, Second, MSec, R))
    throw EConvertError(SDateEncodeError);
  return R;
}

// ---- Buffers and byte arrays -----------------------------------------------

void CopyBuffer(const void* Src, void* Dst, int32_t Count) {
  if (Count > 0) std::memmove(Dst, Src, size_t(Count));
}

void CopyStringToBuffer(const AnsiString& S, void* Dst, int32_t Count) {
  if (Count <= 0) return;
  // Copies the text with its terminator, cut to Count; e.g. "abc" with Count 2 copies "ab" and no
  // terminator, and with Count 10 copies 4 bytes.
  size_t N = size_t(Count) > S.size() + 1 ? S.size() + 1 : size_t(Count);
  std::memmove(Dst, S.c_str(), N);
}

void BytesFromBuffer(TBytes& B, const void* Src, int32_t Count) {
  if (Count <= 0) {
    B.clear();
    return;
  }
  const uint8_t* S = static_cast<const uint8_t*>(Src);
  B.assign(S, S + Count);
}

void BytesFromArray(TBytes& B, const TBytes& A) { B = A; }

void BytesFromChars(TBytes& B, const char* A, size_t Length) {
  // Stops at Length or at the first zero byte, whichever comes first.
  size_t N = 0;
  while (N < Length && A[N] != '\0') ++N;
  // The default encoding is UTF-8: the bytes come out as they are.
  B.assign(reinterpret_cast<const uint8_t*>(A), reinterpret_cast<const uint8_t*>(A) + N);
}

void CopyBytes(const TBytes& Src, int32_t SrcIndex, TBytes& Dst, int32_t DstIndex, int32_t Count) {
  if (Count <= 0) return;
  // All four bounds are checked before anything is copied; memmove also allows Src and Dst to be
  // the same array.
  if (SrcIndex < 0 || DstIndex < 0 || int64_t(SrcIndex) + Count > int64_t(Src.size()) ||
      int64_t(DstIndex) + Count > int64_t(Dst.size()))
    throw EArgumentOutOfRangeException("Argument out of range");
  std::memmove(Dst.data() + DstIndex, Src.data() + SrcIndex, size_t(Count));
}

void FillBuffer(void* P, int32_t Count, uint8_t Value) {
  if (Count > 0) std::memset(P, Value, size_t(Count));
}

void* AllocPointerBlock() { return Marshal::AllocMemory(8); }

void FreeBlock(void* P) { Marshal::FreeMemory(P); }

// ---- Fixed-width character fields ------------------------------------------

int32_t PWideCharLength(const char16_t* P) {
  // A null pointer counts as an empty text.
  if (!P) return 0;
  int32_t N = 0;
  while (P[N] != 0) ++N;
  return N;
}

void CopyWideText(char16_t* Dst, const char16_t* Src) {
  size_t I = 0;
  Dst[0] = Src[0];
  if (Src[0] == 0) return;
  for (I = 1; Src[I] != 0; ++I) Dst[I] = Src[I];
}

void CopyWideTextMax(char16_t* Dst, const char16_t* Src, int32_t Count) {
  int32_t I = 0;
  for (; I < Count && Src[I] != 0; ++I) Dst[I] = Src[I];
  // The terminator is always written at Dst[I], so Dst needs room for Count + 1 units.
  Dst[I] = 0;
}

int32_t RightTrimBuffer(char* P, int32_t Len) {
  int32_t N = Len;
  while (N > 0 && IsBlankOrZero(uint8_t(P[N - 1]))) --N;
  // A terminator is written only when something was trimmed, so an untrimmed buffer is never
  // written at P[Len]; e.g. "ab  " with Len 4 sets P[2] to zero and returns 2.
  if (N < Len) P[N] = '\0';
  return N;
}

int32_t RightTrimWideBuffer(char16_t* P, int32_t Len) {
  int32_t N = Len;
  while (N > 0 && IsBlankOrZero(P[N - 1])) --N;
  if (N < Len) P[N] = 0;
  return N;
}

void RightTrimBufferToString(AnsiString& S, const char* P, int32_t Len) {
  // Len -1 means zero-terminated; a null P with -1 gives 0.
  if (Len == -1) Len = P ? int32_t(std::strlen(P)) : 0;
  int32_t N = Len;
  while (N > 0 && IsBlankOrZero(uint8_t(P[N - 1]))) --N;
  // S is assigned only when at least one character is left after trimming.
  if (N > 0) S.assign(P, size_t(N));
}

void RightTrimWideBufferToString(WideString& W, const char16_t* P, int32_t Len) {
  if (Len == -1) Len = PWideCharLength(P);
  int32_t N = Len;
  while (N > 0 && IsBlankOrZero(P[N - 1])) --N;
  if (N > 0) W.assign(P, size_t(N));
}

// ---- Comparisons -----------------------------------------------------------

int32_t CompareWideChars(const char16_t* P1, const char16_t* P2, int32_t Count) {
  if (Count <= 0) return 0;
  // Exactly Count units of each are compared, embedded zeros included.
  return CompareWideStr(WideString(P1, size_t(Count)), WideString(P2, size_t(Count)));
}

int32_t CompareWideCharsText(const char16_t* P1, const char16_t* P2, int32_t Count) {
  if (Count <= 0) return 0;
  return CompareWideText(WideString(P1, size_t(Count)), WideString(P2, size_t(Count)));
}

int32_t CompareWideStr(const WideString& W1, const WideString& W2) {
  // Both sides are converted to UTF-8 before the locale comparison.
  return Sign(AnsiCompareStr(Utf16ToUtf8(W1), Utf16ToUtf8(W2)));
}

int32_t CompareWideText(const WideString& W1, const WideString& W2) {
  return Sign(AnsiCompareText(Utf16ToUtf8(W1), Utf16ToUtf8(W2)));
}

int32_t CompareCharBuffers(const char* P1, const char* P2) {
  // A null pointer compares as an empty string.
  return Sign(AnsiCompareStr(P1 ? P1 : "", P2 ? P2 : ""));
}

int32_t CompareCharBuffersText(const char* P1, const char* P2) {
  return Sign(AnsiCompareText(P1 ? P1 : "", P2 ? P2 : ""));
}

int32_t CompareAnsiStr(const AnsiString& S1, const AnsiString& S2) {
  return Sign(AnsiCompareStr(S1, S2));
}

int32_t CompareAnsiText(const AnsiString& S1, const AnsiString& S2) {
  return Sign(AnsiCompareText(S1, S2));
}

bool GuidsEqual(const TGuid& G1, const TGuid& G2) {
  return std::memcmp(G1.Bytes, G2.Bytes, sizeof G1.Bytes) == 0;
}

bool VariantsEqual(const Variant& V1, const Variant& V2) {
  const uint16_t T1 = V1.VarType(), T2 = V2.VarType();
  auto IsOle = [](uint16_t T) { return T == varOleStr || T == varUString; };
  // Any mix of OLE or Unicode strings with 8-bit strings compares as wide text, before the Null
  // checks.
  if ((IsOle(T1) && (IsOle(T2) || T2 == varString)) || (IsOle(T2) && T1 == varString))
    return V1.AsWideString() == V2.AsWideString();
  // Null equals only Null.
  if (V1.IsNull() || V2.IsNull()) return V1.IsNull() && V2.IsNull();
  // An empty string equals only another empty string, without any conversion.
  if (IsEmptyString(V1)) return IsEmptyString(V2);
  if (IsEmptyString(V2)) return false;
  // Byte arrays equal only byte arrays, first by element count and then byte by byte; the same
  // array and two empty arrays are equal.
  if (IsByteArray(V1) || IsByteArray(V2)) {
    if (!IsByteArray(V1) || !IsByteArray(V2)) return false;
    const TVarArray* A1 = V1.VArray();
    const TVarArray* A2 = V2.VArray();
    if (!A1 || !A2) return !A1 && !A2;
    if (A1->ElementCount() != A2->ElementCount()) return false;
    if (A1 == A2 || A1->ElementCount() == 0) return true;
    return std::memcmp(A1->Bytes(), A2->Bytes(), size_t(A1->ElementCount())) == 0;
  }
  try {
    // Every other pair goes to VarSameValue, whose conversion failures count as not equal.
    return VarSameValue(V1, V2);
  } catch (const EVariantError&) {
    return false;  // kinds that cannot be compared are not equal
  } catch (const EConvertError&) {
    return false;
  }
}

// ---- Hexadecimal text ------------------------------------------------------

void BytesToHexChars(const void* Src, char* Dst, int32_t Count) { BytesToHex(Src, Dst, Count); }

void BytesToHexWideChars(const void* Src, char16_t* Dst, int32_t Count) {
  BytesToHex(Src, Dst, Count);
}

int32_t HexCharsToBytes(const char* Src, void* Dst, int32_t Count) {
  return HexToBytes(reinterpret_cast<const unsigned char*>(Src), Dst, Count);
}

namespace {

// A 16-bit character as the 8-bit character of the locale code page; one
// without a single-byte form becomes "?" (no hex digit: reading stops).
struct TNarrowHexChars {
  const char16_t* Src;
  unsigned char operator[](size_t I) const {
    char16_t C = Src[I];
    // ASCII units pass through without consulting the encoding.
    if (C < 0x80) return (unsigned char)C;
    try {
      TBytes B = GetLocaleAnsiEncoding()->Encode(&C, 1);
      // A character the code page encodes as more than one byte, or not at all, gives '?', which
      // stops reading.
      return B.size() == 1 ? B[0] : (unsigned char)'?';
    } catch (const Exception&) {
      return (unsigned char)'?';
    }
  }
};

}  // namespace

int32_t HexWideCharsToBytes(const char16_t* Src, void* Dst, int32_t Count) {
  // Each unit is narrowed only when HexToBytes reads it, so the units after the first non-hex
  // digit are never encoded.
  return HexToBytes(TNarrowHexChars{Src}, Dst, Count);
}

// ---- Variants and byte order -----------------------------------------------

Variant UnassignedOleVariant() { return Variant(); }
Variant VariantToOleVariant(const Variant& V) { return V; }
Variant OleVariantToVariant(const Variant& V) { return V; }

// Compiler builtins that reverse byte order; e.g. 0x1234 becomes 0x3412.
uint16_t SwapBytes16(uint16_t X) { return __builtin_bswap16(X); }
uint32_t SwapBytes32(uint32_t X) { return __builtin_bswap32(X); }
uint64_t SwapBytes64(uint64_t X) { return __builtin_bswap64(X); }

}  // namespace ax
