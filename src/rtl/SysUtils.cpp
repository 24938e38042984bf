// Integer text, booleans, trimming, case conversion, comparison and quoting.
#include "rtl/SysUtils.h"

#include <langinfo.h>
#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "rtl/AsciiCase.h"

namespace ax {

namespace detail {

std::string SignedToStr(int64_t V) {
  char Buf[24];
  auto R = std::to_chars(Buf, Buf + sizeof(Buf), V);
  return std::string(Buf, R.ptr);
}

std::string UnsignedToStr(uint64_t V) {
  char Buf[24];
  auto R = std::to_chars(Buf, Buf + sizeof(Buf), V);
  return std::string(Buf, R.ptr);
}

std::string UnsignedToHex(uint64_t V, int Digits) {
  static const char kHex[] = "0123456789ABCDEF";
  char Buf[16];
  int N = 0;
  do {
    Buf[N++] = kHex[V & 15];
    V >>= 4;
  } while (V != 0);
  std::string R;
  if (Digits > N) R.assign(static_cast<size_t>(Digits - N), '0');
  while (N > 0) R += Buf[--N];
  return R;
}


TUtf8Piece DecodeUtf8(const std::string& S, size_t I) {
  unsigned char B0 = static_cast<unsigned char>(S[I]);
  if (B0 < 0x80) return {B0, false, 1};
  size_t Need;
  char32_t Min, C;
  if ((B0 & 0xE0) == 0xC0) {
    Need = 1; Min = 0x80; C = B0 & 0x1F;
  } else if ((B0 & 0xF0) == 0xE0) {
    Need = 2; Min = 0x800; C = B0 & 0x0F;
  } else if ((B0 & 0xF8) == 0xF0) {
    Need = 3; Min = 0x10000; C = B0 & 0x07;
  } else {
    return {B0, true, 1};
  }
  if (I + Need >= S.size()) return {B0, true, 1};
  for (size_t K = 1; K <= Need; ++K) {
    unsigned char B = static_cast<unsigned char>(S[I + K]);
    if ((B & 0xC0) != 0x80) return {B0, true, 1};
    C = (C << 6) | (B & 0x3F);
  }
  if (C < Min || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) return {B0, true, 1};
  return {C, false, Need + 1};
}

void EncodeUtf8(char32_t C, std::string& Out) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

std::string WideToUtf8(const std::u16string& W, char32_t LoneSurrogate) {
  std::string R;
  R.reserve(W.size());
  for (size_t I = 0; I < W.size(); ++I) {
    char32_t C = W[I];
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < W.size() && W[I + 1] >= 0xDC00 && W[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (W[I + 1] - 0xDC00);
      ++I;
    } else if (C >= 0xD800 && C <= 0xDFFF) {
      C = LoneSurrogate;
    }
    EncodeUtf8(C, R);
  }
  return R;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Integer text

namespace {

constexpr size_t kMaxIntegerText = 255;

// Reads the integer syntax into a sign and a magnitude. A decimal magnitude
// may not exceed PosLimit or NegLimit (by sign); a number with a base prefix
// may use every bit of the target (up to PrefixLimit) and is taken as that
// bit pattern by the caller.
bool ParseInteger(const std::string& S, bool& Negative, uint64_t& Magnitude,
                  uint64_t PosLimit, uint64_t NegLimit, uint64_t PrefixLimit) {
  if (S.size() > kMaxIntegerText) return false;
  size_t I = 0, N = S.size();
  while (I < N && (S[I] == ' ' || S[I] == '\t')) ++I;
  Negative = false;
  if (I < N && (S[I] == '+' || S[I] == '-')) {
    Negative = S[I] == '-';
    ++I;
  }
  unsigned Base = 10;
  if (I < N) {
    char C = S[I];
    if (C == '$' || C == 'x' || C == 'X') {
      Base = 16;
      ++I;
    } else if (C == '&') {
      Base = 8;
      ++I;
    } else if (C == '%') {
      Base = 2;
      ++I;
    } else if (C == '0' && I + 1 < N && (S[I + 1] == 'x' || S[I + 1] == 'X')) {
      Base = 16;
      I += 2;
    }
  }
  if (I >= N) return false;
  uint64_t Limit = Negative ? NegLimit : PosLimit;
  if (Base != 10 && (!Negative || NegLimit != 0)) Limit = PrefixLimit;
  uint64_t V = 0;
  for (; I < N; ++I) {
    char C = S[I];
    unsigned D;
    if (C >= '0' && C <= '9')
      D = static_cast<unsigned>(C - '0');
    else if (C >= 'a' && C <= 'z')
      D = static_cast<unsigned>(C - 'a' + 10);
    else if (C >= 'A' && C <= 'Z')
      D = static_cast<unsigned>(C - 'A' + 10);
    else
      return false;
    if (D >= Base) return false;
    if (D > Limit || V > (Limit - D) / Base) return false;
    V = V * Base + D;
  }
  Magnitude = V;
  return true;
}

[[noreturn]] void RaiseInvalid(const char* Msg, const std::string& S) {
  throw EConvertError(Format(Msg, {ValueInMessage(S)}));
}

}  // namespace

bool TryStrToInt64(const std::string& S, int64_t& Value) {
  bool Neg;
  uint64_t M;
  if (!ParseInteger(S, Neg, M, uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1, UINT64_MAX))
    return false;
  // A prefixed number is a bit pattern: $FFFFFFFFFFFFFFFF is -1.
  Value = static_cast<int64_t>(Neg ? 0 - M : M);
  return true;
}

bool TryStrToInt(const std::string& S, int32_t& Value) {
  bool Neg;
  uint64_t M;
  if (!ParseInteger(S, Neg, M, uint64_t(INT32_MAX), uint64_t(INT32_MAX) + 1, UINT32_MAX))
    return false;
  // A prefixed number is a bit pattern: $FFFFFFFF is -1.
  uint32_t Bits = static_cast<uint32_t>(M);
  Value = static_cast<int32_t>(Neg ? 0u - Bits : Bits);
  return true;
}

bool TryStrToUInt64(const std::string& S, uint64_t& Value) {
  bool Neg;
  uint64_t M;
  // "-0" is zero; any other negative value is out of range.
  if (!ParseInteger(S, Neg, M, UINT64_MAX, 0, UINT64_MAX)) return false;
  Value = M;
  return true;
}

int32_t StrToInt(const std::string& S) {
  int32_t V;
  if (!TryStrToInt(S, V)) RaiseInvalid(SInvalidInteger, S);
  return V;
}

int64_t StrToInt64(const std::string& S) {
  int64_t V;
  if (!TryStrToInt64(S, V)) RaiseInvalid(SInvalidInteger, S);
  return V;
}

uint64_t StrToUInt64(const std::string& S) {
  uint64_t V;
  if (!TryStrToUInt64(S, V)) RaiseInvalid(SInvalidInteger, S);
  return V;
}

// ---------------------------------------------------------------------------
// Booleans

bool TryStrToBool(const std::string& S, bool& Value, const TFormatSettings& Settings) {
  // A NUL is no blank around the word or number: a text holding one is no
  // boolean, as it is no number.
  if (S.find('\0') != std::string::npos) return false;
  std::string T = Trim(S);
  int64_t I;
  if (TryStrToInt64(T, I)) {
    Value = I != 0;
    return true;
  }
  Extended F;
  TFormatSettings Dot = Settings;
  Dot.DecimalSeparator = '.';
  if (TryStrToFloat(T, F, Dot) || TryStrToFloat(T, F, Settings)) {
    // A number too small for a float (1E-400) reads as 0 but is not zero:
    // a non-zero digit before its exponent makes it true.
    const std::string Mantissa = T.substr(0, T.find_first_of("eE"));
    Value = F != 0 || Mantissa.find_first_of("123456789") != std::string::npos;
    return true;
  }
  if (SameText(T, "True")) {
    Value = true;
    return true;
  }
  if (SameText(T, "False")) {
    Value = false;
    return true;
  }
  return false;
}

bool TryStrToBool(const std::string& S, bool& Value) {
  return TryStrToBool(S, Value, FormatSettings());
}

bool StrToBool(const std::string& S) {
  bool B;
  if (!TryStrToBool(S, B)) RaiseInvalid(SInvalidBoolean, S);
  return B;
}

std::string BoolToStr(bool B, bool UseBoolStrs) {
  if (UseBoolStrs) return B ? "True" : "False";
  return B ? "-1" : "0";
}

// ---------------------------------------------------------------------------
// Trimming

namespace {
inline bool IsBlank(char C) { return static_cast<unsigned char>(C) <= 32; }
}  // namespace

std::string Trim(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && IsBlank(S[B])) ++B;
  while (E > B && IsBlank(S[E - 1])) --E;
  return S.substr(B, E - B);
}

void AssignText(std::string& To, std::string_view Text) {
  // The copy is made before the old buffer goes: Text may lie inside it.
  if (HoldsSpareRoom(To.capacity(), Text.size())) std::string(Text).swap(To);
  else To.assign(Text);
}

std::string TrimLeft(const std::string& S) {
  size_t B = 0;
  while (B < S.size() && IsBlank(S[B])) ++B;
  return S.substr(B);
}

std::string TrimRight(const std::string& S) {
  size_t E = S.size();
  while (E > 0 && IsBlank(S[E - 1])) --E;
  return S.substr(0, E);
}

// ---------------------------------------------------------------------------
// ASCII case

std::string UpperCase(const std::string& S) {
  std::string R = S;
  for (char& C : R) C = UpCaseAscii(C);
  return R;
}

std::string LowerCase(const std::string& S) {
  std::string R = S;
  for (char& C : R) C = LowCaseAscii(C);
  return R;
}

namespace {
inline int Sign(int V) { return (V > 0) - (V < 0); }

int CompareBytes(const std::string& S1, const std::string& S2, bool Fold) {
  size_t N = std::min(S1.size(), S2.size());
  for (size_t I = 0; I < N; ++I) {
    const unsigned char A = static_cast<unsigned char>(Fold ? UpCaseAscii(S1[I]) : S1[I]);
    const unsigned char B = static_cast<unsigned char>(Fold ? UpCaseAscii(S2[I]) : S2[I]);
    if (A != B) return A < B ? -1 : 1;
  }
  return S1.size() < S2.size() ? -1 : (S1.size() > S2.size() ? 1 : 0);
}
}  // namespace

int CompareStr(const std::string& S1, const std::string& S2) { return CompareBytes(S1, S2, false); }
int CompareText(const std::string& S1, const std::string& S2) { return CompareBytes(S1, S2, true); }
bool SameText(const std::string& S1, const std::string& S2) {
  return S1.size() == S2.size() && CompareBytes(S1, S2, true) == 0;
}

// ---------------------------------------------------------------------------
// Locale-aware case and comparison over UTF-8

namespace {

using detail::DecodeUtf8;
using detail::EncodeUtf8;
using detail::TUtf8Piece;

// The C.UTF-8 locale, made on first use (null when the system lacks it).
locale_t Utf8Locale() {
  static locale_t L = newlocale(LC_CTYPE_MASK | LC_COLLATE_MASK, "C.UTF-8", (locale_t)0);
  return L;
}

// True when the calling thread's locale reads text as UTF-8.
bool ThreadLocaleIsUtf8() {
  const char* CS = nl_langinfo(CODESET);
  return CS && (std::strcmp(CS, "UTF-8") == 0 || std::strcmp(CS, "utf8") == 0);
}

// Maps the case of every valid code point of S by Map (towupper or towlower
// of the thread locale when it is UTF-8, of C.UTF-8 otherwise).
std::string MapCase(const std::string& S, bool Upper) {
  bool Own = ThreadLocaleIsUtf8();
  locale_t L = Own ? (locale_t)0 : Utf8Locale();
  std::string R;
  R.reserve(S.size());
  for (size_t I = 0; I < S.size();) {
    TUtf8Piece P = DecodeUtf8(S, I);
    if (P.Raw) {
      R += S[I];
    } else {
      wint_t W = static_cast<wint_t>(P.Code);
      if (Own)
        W = Upper ? towupper(W) : towlower(W);
      else if (P.Code < 0x80)
        W = Upper ? (W >= 'a' && W <= 'z' ? W - 32 : W) : (W >= 'A' && W <= 'Z' ? W + 32 : W);
      else if (L)
        W = Upper ? towupper_l(W, L) : towlower_l(W, L);
      if (W == WEOF || W > 0x10FFFF || (W >= 0xD800 && W <= 0xDFFF)) W = static_cast<wint_t>(P.Code);
      EncodeUtf8(static_cast<char32_t>(W), R);
    }
    I += P.Len;
  }
  return R;
}

// Wide form for collation: code points, raw bytes mapped to themselves.
// Zero characters split the text into segments compared one by one.
std::wstring Widen(const std::string& S, size_t& I) {
  std::wstring W;
  while (I < S.size() && S[I] != '\0') {
    TUtf8Piece P = DecodeUtf8(S, I);
    W += static_cast<wchar_t>(P.Code);
    I += P.Len;
  }
  return W;
}

int CollateSegments(const std::string& S1, const std::string& S2) {
  bool Own = ThreadLocaleIsUtf8();
  locale_t L = Own ? (locale_t)0 : Utf8Locale();
  size_t I1 = 0, I2 = 0;
  for (;;) {
    bool End1 = I1 >= S1.size(), End2 = I2 >= S2.size();
    if (End1 || End2) return End1 && End2 ? 0 : (End1 ? -1 : 1);
    std::wstring W1 = Widen(S1, I1), W2 = Widen(S2, I2);
    int C = Own ? wcscoll(W1.c_str(), W2.c_str())
                : (L ? wcscoll_l(W1.c_str(), W2.c_str(), L) : wcscmp(W1.c_str(), W2.c_str()));
    if (C != 0) return Sign(C);
    C = wcscmp(W1.c_str(), W2.c_str());
    if (C != 0) return Sign(C);
    // Both segments end at a zero character or at the end of the text.
    bool Z1 = I1 < S1.size(), Z2 = I2 < S2.size();
    if (Z1 != Z2) return Z1 ? 1 : -1;
    if (!Z1) return 0;
    ++I1;
    ++I2;
  }
}

}  // namespace

std::string AnsiUpperCase(const std::string& S) { return MapCase(S, true); }
std::string AnsiLowerCase(const std::string& S) { return MapCase(S, false); }

int AnsiCompareStr(const std::string& S1, const std::string& S2) {
  int C = CollateSegments(S1, S2);
  return C != 0 ? C : CompareStr(S1, S2);
}

int AnsiCompareText(const std::string& S1, const std::string& S2) {
  return CollateSegments(AnsiUpperCase(S1), AnsiUpperCase(S2));
}

bool AnsiSameText(const std::string& S1, const std::string& S2) {
  return AnsiUpperCase(S1) == AnsiUpperCase(S2);
}

// ---------------------------------------------------------------------------
// Quoting

std::string AnsiQuotedStr(const std::string& S, char Quote) {
  std::string R;
  R.reserve(S.size() + 2);
  R += Quote;
  for (char C : S) {
    R += C;
    if (C == Quote) R += Quote;
  }
  R += Quote;
  return R;
}

std::string QuotedStr(const std::string& S) { return AnsiQuotedStr(S, '\''); }

namespace {

// A character past ASCII that acts on a terminal or breaks the line as the
// controls below 32 do: the C1 controls (U+009B is CSI, U+0085 NEL) and the
// line and paragraph separators.
bool IsWideControl(char32_t Code) {
  return (Code >= 0x80 && Code <= 0x9F) || Code == 0x2028 || Code == 0x2029;
}

}  // namespace

std::string EscapedText(const std::string& S, char Quote) {
  std::string R;
  R.reserve(S.size());
  for (size_t At = 0; At < S.size();) {
    const detail::TUtf8Piece Piece = detail::DecodeUtf8(S, At);
    if (!Piece.Raw && Piece.Len > 1) {
      if (IsWideControl(Piece.Code)) {
        char Escape[8];
        std::snprintf(Escape, sizeof Escape, Piece.Code <= 0xFF ? "\\x%02x" : "\\u%04x",
                      static_cast<unsigned>(Piece.Code));
        R += Escape;
      } else {
        R.append(S, At, Piece.Len);
      }
      At += Piece.Len;
      continue;
    }
    const char C = S[At++];
    const auto B = static_cast<unsigned char>(C);
    char Escape[8];
    if (Piece.Raw) {
      std::snprintf(Escape, sizeof Escape, "\\udc%02x", B);
      R += Escape;
    } else if (C == '\\' || (Quote != '\0' && C == Quote)) {
      R += '\\';
      R += C;
    } else if (B < 0x20 || B == 0x7F) {
      std::snprintf(Escape, sizeof Escape, "\\x%02x", B);
      R += Escape;
    } else {
      R += C;
    }
  }
  return R;
}

size_t MessageExcerptLength(const char* T, size_t N) {
  if (N <= MessageExcerptBytes) return N;
  // The text is walked a character at a time as NulEscaped reads it, and a
  // character that ends past the cut keeps none of its bytes. A byte that is
  // no UTF-8 (a stray continuation byte, a cut or overlong sequence) is a
  // character of its own: a cut beside it keeps it, where looking back
  // over continuation bytes alone would drop the character before it too.
  // A character is four bytes at most, so the bytes up to three past the
  // cut decide every character that starts before it.
  const std::string Head(T, std::min(N, MessageExcerptBytes + 3));
  size_t Shown = 0;
  while (Shown < MessageExcerptBytes) {
    const size_t Next = Shown + detail::DecodeUtf8(Head, Shown).Len;
    if (Next > MessageExcerptBytes) break;
    Shown = Next;
  }
  return Shown;
}

std::string ValueInMessage(const std::string& S, char Quote) {
  const size_t Shown = MessageExcerptLength(S.data(), S.size());
  if (Shown == S.size()) return NulEscaped(S, Quote);
  return NulEscaped(S.substr(0, Shown), Quote) + "...";
}

std::string NulEscaped(const std::string& S, char Quote) {
  bool Escape = false;
  for (size_t At = 0; At < S.size() && !Escape;) {
    const auto B = static_cast<unsigned char>(S[At]);
    if (B < 0x80) {
      Escape = B < 0x20 || B == 0x7F || (Quote != '\0' && S[At] == Quote);
      ++At;
      continue;
    }
    const detail::TUtf8Piece Piece = detail::DecodeUtf8(S, At);
    Escape = !Piece.Raw && IsWideControl(Piece.Code);
    At += Piece.Len;
  }
  return Escape ? EscapedText(S, Quote) : S;
}

std::string AnsiDequotedStr(const std::string& S, char Quote) {
  if (S.empty()) return S;
  if (S[0] != Quote) return S;
  std::string Text;
  size_t I = 1;
  for (;;) {
    if (I >= S.size()) break;  // unterminated: everything consumed
    if (S[I] == Quote) {
      if (I + 1 < S.size() && S[I + 1] == Quote) {
        Text += Quote;
        I += 2;
        continue;
      }
      ++I;  // the closing quote
      break;
    }
    Text += S[I++];
  }
  bool AllConsumed = I >= S.size();
  if (!Text.empty() && AllConsumed) return Text;
  if (S.back() != Quote) return S;
  return Text;
}

}  // namespace ax
