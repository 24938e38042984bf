// Conversions between UTF-8 and UTF-16 without the system converter.
#include <bit>
#include <cstring>

#include "core/CREncoding.h"

namespace ax {

namespace {

inline bool IsHigh(char16_t C) { return C >= 0xD800 && C <= 0xDBFF; }
inline bool IsLow(char16_t C) { return C >= 0xDC00 && C <= 0xDFFF; }
inline bool IsCont(uint8_t B) { return (B & 0xC0) == 0x80; }

// The UTF-8 bytes of the character at unit I of N units (At(I) reads a
// unit); advances I past it. An unpaired surrogate gives no bytes.
template <class TUnitAt>
inline int EncodeCharAt(const TUnitAt& At, size_t N, size_t& I, uint8_t Out[4]) {
  uint32_t C = At(I++);
  if (C < 0x80) {
    Out[0] = uint8_t(C);
    return 1;
  }
  if (C < 0x800) {
    Out[0] = uint8_t(0xC0 | (C >> 6));
    Out[1] = uint8_t(0x80 | (C & 0x3F));
    return 2;
  }
  if (IsHigh(char16_t(C))) {
    if (I < N && IsLow(At(I))) {
      uint32_t Cp = 0x10000 + ((C - 0xD800) << 10) + (At(I++) - 0xDC00);
      Out[0] = uint8_t(0xF0 | (Cp >> 18));
      Out[1] = uint8_t(0x80 | ((Cp >> 12) & 0x3F));
      Out[2] = uint8_t(0x80 | ((Cp >> 6) & 0x3F));
      Out[3] = uint8_t(0x80 | (Cp & 0x3F));
      return 4;
    }
    return 0;
  }
  if (IsLow(char16_t(C))) return 0;
  Out[0] = uint8_t(0xE0 | (C >> 12));
  Out[1] = uint8_t(0x80 | ((C >> 6) & 0x3F));
  Out[2] = uint8_t(0x80 | (C & 0x3F));
  return 3;
}

int EncodeChar(const char16_t* W, size_t N, size_t& I, uint8_t Out[4]) {
  return EncodeCharAt([W](size_t K) { return W[K]; }, N, I, Out);
}

// The UTF-16 units of the sequence at P[I]; advances I past it. Every
// ill-formed sequence gives one "?": a stray continuation byte, a lead byte
// whose continuation bytes are missing (with those that are there), an
// overlong form, a surrogate, a code point above U+10FFFF, a lead byte of
// five to seven leading ones, and 0xFF. The non-characters U+FFFE and U+FFFF
// are characters of the text like any other: they convert as themselves.
int DecodeChar(const uint8_t* P, size_t N, size_t& I, char16_t Out[2]) {
  uint8_t B = P[I];
  if (B < 0x80) {
    Out[0] = B;
    ++I;
    return 1;
  }
  Out[0] = u'?';
  if (B < 0xC0 || B == 0xFF) {
    ++I;
    return 1;
  }
  int Len = 2;
  while (Len < 7 && (B & (0x80 >> Len))) ++Len;
  int K = 0;
  while (K < Len - 1 && I + 1 + K < N && IsCont(P[I + 1 + K])) ++K;
  if (K < Len - 1 || Len > 4) {
    I += 1 + K;
    return 1;
  }
  uint32_t Cp = B & (0x7F >> Len);
  for (int J = 1; J < Len; ++J) Cp = (Cp << 6) | (P[I + J] & 0x3F);
  I += Len;
  switch (Len) {
    case 2:
      if (Cp < 0x80) return 1;
      break;
    case 3:
      if (Cp < 0x800 || (Cp >= 0xD800 && Cp <= 0xDFFF)) return 1;
      break;
    default:
      if (Cp < 0x10000 || Cp > 0x10FFFF) return 1;
      Cp -= 0x10000;
      Out[0] = char16_t(0xD800 + (Cp >> 10));
      Out[1] = char16_t(0xDC00 + (Cp & 0x3FF));
      return 2;
  }
  Out[0] = char16_t(Cp);
  return 1;
}

size_t Utf8Size(const char16_t* W, size_t N) {
  size_t Total = 0, I = 0;
  uint8_t Tmp[4];
  while (I < N) Total += EncodeChar(W, N, I, Tmp);
  return Total;
}

size_t Utf16Size(const uint8_t* P, size_t N) {
  size_t Total = 0, I = 0;
  char16_t Tmp[2];
  while (I < N) Total += DecodeChar(P, N, I, Tmp);
  return Total;
}

}  // namespace

AnsiString Utf16ToUtf8(const char16_t* W, size_t Count) {
  AnsiString R;
  if (!W || Count == 0) return R;
  R.reserve(Count * 3);
  size_t I = 0;
  uint8_t Tmp[4];
  while (I < Count) {
    int K = EncodeChar(W, Count, I, Tmp);
    R.append(reinterpret_cast<const char*>(Tmp), K);
  }
  return R;
}

AnsiString Utf16ToUtf8(const WideString& W) { return Utf16ToUtf8(W.data(), W.size()); }

bool AppendUtf16LEToUtf8(AnsiString& R, const uint8_t* P, size_t Units) {
  // Room for the worst case (3 bytes a unit) is made once and the bytes are
  // written in place; the text is cut to what was written at the end.
  const size_t Start = R.size();
  R.resize(Start + Units * 3);
  char* Out = R.data() + Start;
  const auto At = [P](size_t K) { return char16_t(P[2 * K] | (P[2 * K + 1] << 8)); };
  size_t I = 0;
  bool Whole = true;
  while (I < Units) {
    // Four ASCII units at once: each one's high byte is 0 and its low byte
    // below 0x80 (the mask reads the units in a little-endian machine's order).
    if (std::endian::native == std::endian::little && I + 4 <= Units) {
      uint64_t Four;
      std::memcpy(&Four, P + 2 * I, 8);
      if ((Four & 0xFF80FF80FF80FF80ull) == 0) {
        Out[0] = char(P[2 * I]);
        Out[1] = char(P[2 * I + 2]);
        Out[2] = char(P[2 * I + 4]);
        Out[3] = char(P[2 * I + 6]);
        Out += 4;
        I += 4;
        continue;
      }
    }
    const char16_t C = At(I);
    if (C < 0x80) {
      *Out++ = char(C);
      ++I;
      continue;
    }
    uint8_t Tmp[4];
    const int K = EncodeCharAt(At, Units, I, Tmp);
    Whole = Whole && K > 0;
    for (int J = 0; J < K; ++J) *Out++ = char(Tmp[J]);
  }
  R.resize(size_t(Out - R.data()));
  return Whole;
}

void AppendLatin1ToUtf8(AnsiString& R, const uint8_t* P, size_t Count) {
  const size_t Start = R.size();
  R.resize(Start + Count * 2);
  char* Out = R.data() + Start;
  for (size_t I = 0; I < Count; ++I) {
    const uint8_t C = P[I];
    if (C < 0x80) {
      *Out++ = char(C);
    } else {
      *Out++ = char(0xC0 | (C >> 6));
      *Out++ = char(0x80 | (C & 0x3F));
    }
  }
  R.resize(size_t(Out - R.data()));
}

void Utf8ToUtf16(WideString& R, const uint8_t* P, size_t Count) {
  R.clear();
  if (!P || Count == 0) return;
  // Every character takes at least as many bytes in UTF-8 as units in
  // UTF-16 (an ill-formed sequence is at least one byte and gives one "?"),
  // so Count units always suffice; ASCII is copied without decoding.
  R.resize(Count);
  char16_t* D = R.data();
  size_t I = 0, W = 0;
  char16_t Tmp[2];
  while (I < Count) {
    if (P[I] < 0x80) {
      D[W++] = P[I++];
      continue;
    }
    const int K = DecodeChar(P, Count, I, Tmp);
    for (int J = 0; J < K; ++J) D[W++] = Tmp[J];
  }
  R.resize(W);
}

WideString Utf8ToUtf16(const uint8_t* P, size_t Count) {
  WideString R;
  Utf8ToUtf16(R, P, Count);
  return R;
}

bool IsWellFormedUtf8(const AnsiString& S) noexcept {
  const auto* P = reinterpret_cast<const uint8_t*>(S.data());
  const size_t N = S.size();
  size_t I = 0;
  char16_t Tmp[2];
  while (I < N) {
    if (P[I] < 0x80) {
      ++I;
      continue;
    }
    // No well-formed sequence of two or more bytes decodes to "?".
    if (DecodeChar(P, N, I, Tmp) == 1 && Tmp[0] == u'?') return false;
  }
  return true;
}

WideString Utf8ToUtf16(const AnsiString& S) {
  return Utf8ToUtf16(reinterpret_cast<const uint8_t*>(S.data()), S.size());
}

uint32_t Utf16ToUtf8Terminated(uint8_t* Dest, uint32_t MaxDestBytes, const char16_t* Source,
                               uint32_t SourceChars) {
  if (!Source) return 0;
  if (!Dest) return uint32_t(Utf8Size(Source, SourceChars) + 1);
  if (MaxDestBytes == 0) return 0;
  size_t Room = MaxDestBytes - 1, Written = 0, I = 0;
  uint8_t Tmp[4];
  while (I < SourceChars) {
    int K = EncodeChar(Source, SourceChars, I, Tmp);
    if (Written + K > Room) break;
    std::memcpy(Dest + Written, Tmp, K);
    Written += K;
  }
  Dest[Written] = 0;
  return uint32_t(Written + 1);
}

uint32_t Utf8ToUtf16Terminated(char16_t* Dest, uint32_t MaxDestUnits, const uint8_t* Source,
                               uint32_t SourceBytes) {
  if (!Source) return 0;
  if (!Dest) return uint32_t(Utf16Size(Source, SourceBytes) + 1);
  if (MaxDestUnits == 0) return 0;
  size_t Room = MaxDestUnits - 1, Written = 0, I = 0;
  char16_t Tmp[2];
  while (I < SourceBytes) {
    int K = DecodeChar(Source, SourceBytes, I, Tmp);
    if (Written + K > Room) break;
    for (int J = 0; J < K; ++J) Dest[Written + J] = Tmp[J];
    Written += K;
  }
  Dest[Written] = 0;
  return uint32_t(Written + 1);
}

int32_t Utf8LastSequenceStart(const uint8_t* P, uint32_t Len) {
  if (Len == 0 || !P) return -1;
  uint32_t Window = Len < 6 ? Len : 6;
  for (uint32_t K = 1; K <= Window; ++K) {
    uint32_t Pos = Len - K;
    if (!IsCont(P[Pos])) return int32_t(Pos);
  }
  return int32_t(Len - 1);
}

uint32_t Utf16ToUtf8Buffer(uint8_t* Dest, uint32_t DestBytes, const char16_t* Src,
                           uint32_t SrcUnits) {
  if (!Src) return 0;
  if (!Dest) return uint32_t(Utf8Size(Src, SrcUnits));
  if (SrcUnits == 0) return 0;
  // The last character on its own: one unit, or a surrogate pair. Trailing
  // units that give no bytes (unpaired surrogates) are passed over, so that
  // the head keeps the room it needs.
  uint8_t Tail[6];
  uint32_t TailUnits = 1;
  int K = 0;
  while (SrcUnits > 0) {
    size_t I = 0;
    TailUnits = 1;
    K = EncodeChar(Src + SrcUnits - 1, 1, I, Tail);
    if (K == 0 && SrcUnits >= 2) {
      I = 0;
      int K2 = 0;
      uint8_t Tmp[4];
      while (I < 2) {
        int N = EncodeChar(Src + SrcUnits - 2, 2, I, Tmp);
        std::memcpy(Tail + K2, Tmp, N);
        K2 += N;
      }
      if (K2 > 0) {
        K = K2;
        TailUnits = 2;
      }
    }
    if (K > 0) break;
    SrcUnits -= TailUnits;
  }
  if (SrcUnits == 0) return 0;
  uint32_t Head = SrcUnits - TailUnits;
  uint32_t Written = 0;
  if (Head > 0) {
    uint32_t R = Utf16ToUtf8Terminated(Dest, DestBytes, Src, Head);
    Written = R > 0 ? R - 1 : 0;
    // A head cut short is not followed by its tail: that would join text
    // across the gap.
    if (Written < Utf8Size(Src, Head)) return Written;
  }
  if (K > 0 && Written < DestBytes) {
    if (DestBytes - Written < uint32_t(K)) {
      Dest[Written++] = '?';
    } else {
      std::memcpy(Dest + Written, Tail, K);
      Written += K;
    }
  }
  return Written;
}

uint32_t Utf8ToUtf16Buffer(char16_t* Dest, uint32_t DestUnits, const uint8_t* Src,
                           uint32_t SrcBytes) {
  if (!Src) return 0;
  if (!Dest) return uint32_t(Utf16Size(Src, SrcBytes));
  if (SrcBytes == 0) return 0;
  int32_t Split = Utf8LastSequenceStart(Src, SrcBytes);
  uint32_t Count = 0;
  if (Split > 0) {
    uint32_t R = Utf8ToUtf16Terminated(Dest, DestUnits, Src, uint32_t(Split));
    Count = R > 0 ? R - 1 : 0;
    if (Count < Utf16Size(Src, uint32_t(Split))) return Count;
  }
  WideString Tail = Utf8ToUtf16(Src + Split, SrcBytes - uint32_t(Split));
  for (size_t J = 0; J < Tail.size() && Count < DestUnits; ++J) {
    // never leave half of a surrogate pair behind
    if (IsHigh(Tail[J]) && J + 1 < Tail.size() && IsLow(Tail[J + 1])) {
      if (DestUnits - Count < 2) break;
      Dest[Count++] = Tail[J++];
    }
    Dest[Count++] = Tail[J];
  }
  return Count;
}

}  // namespace ax
