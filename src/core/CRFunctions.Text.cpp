// CRFunctions: text, number and identifier helpers.
#include "core/CRFunctions.Text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/CRDataUtils.h"
#include "rtl/SysUtils.h"

namespace ax {

// A Format template that takes the bad index, the low bound and the high bound, in that order, as
// CodePointAt passes them.
const char* const SStringIndexOutOfRange =
    "String index out of range (%d).  Must be >= %d and <= %d";
const char* const SInvalidInputArgs = "Invalid input arguments";

namespace {

// Powers 10^0 to 10^18, each of which a double holds exactly.
constexpr double kPowersOfTen[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                     1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13,
                                     1e14, 1e15, 1e16, 1e17, 1e18};

// "00" ... "ff" in order.
struct THexPairs {
  // Two characters per byte value, so the pair for byte B starts at 2*B.
  char Text[512];
  constexpr THexPairs() : Text() {
    constexpr char Digits[] = "0123456789abcdef";
    for (int I = 0; I < 256; ++I) {
      Text[2 * I] = Digits[I >> 4];
      Text[2 * I + 1] = Digits[I & 15];
    }
  }
};
constexpr THexPairs kHexPairs;

// Digit values of the characters "0" (0x30) to "f" (0x66); the characters
// between the digits and the letters count 0.
struct THexValues {
  // Indexed by character code minus 0x30, with 0x37 entries covering '0' through 'f'.
  uint8_t Value[0x37];
  constexpr THexValues() : Value() {
    for (int C = 0; C < 0x37; ++C) {
      int Ch = C + 0x30;
      if (Ch >= '0' && Ch <= '9') Value[C] = uint8_t(Ch - '0');
      else if (Ch >= 'A' && Ch <= 'F') Value[C] = uint8_t(Ch - 'A' + 10);
      else if (Ch >= 'a' && Ch <= 'f') Value[C] = uint8_t(Ch - 'a' + 10);
      else Value[C] = 0;
    }
  }
};
constexpr THexValues kHexValues;

// This must hold before HexValue, which indexes the table without a check. Characters such as ':'
// or 'G' pass this range test and read as 0.
inline bool InHexRange(char C) { return uint8_t(C) >= 0x30 && uint8_t(C) <= 0x66; }
inline uint8_t HexValue(char C) { return kHexValues.Value[uint8_t(C) - 0x30]; }

// The number of digit positions a record really has (a hostile precision
// above 64 is cut to the 64 positions of the record).
inline int UsedPrecision(const tBCD& B) { return B.Precision > 64 ? 64 : B.Precision; }

}  // namespace

// ---------------------------------------------------------------------------
// Numbers and BCD

double PowerOfTen(uint32_t N) {
  // Up to 18 the table gives the power directly, and above that factors of 1e18 build it. For
  // example, N = 40 becomes 1e18, then 1e36 with 4 left, then 1e36 * 1e4.
  if (N <= 18) return kPowersOfTen[N];
  double R = 1e18;
  N -= 18;
  while (N > 18) {
    R *= 1e18;
    N -= 18;
    if (std::isinf(R)) return R;  // stays infinite; no need to go on
  }
  return R * kPowersOfTen[N];
}

// Counts from the first to the last non-zero digit, including zeros between them: digits 0,1,0,2,0
// give 3. An all-zero value gives 0.
int32_t BcdSignificantDigits(const tBCD& Value) {
  int Prec = UsedPrecision(Value);
  int First = 0;
  while (First < Prec && Value.Digit(First) == 0) ++First;
  if (First == Prec) return 0;
  int Last = Prec - 1;
  while (Value.Digit(Last) == 0) --Last;
  return Last - First + 1;
}

// Counts the fraction digits up to the last non-zero one. For example, precision 6, places 3 and
// digits 1,2,3,4,5,0 scan from digit 5 down to 3 and give 2.
int32_t BcdScale(const tBCD& Value) {
  int Prec = UsedPrecision(Value);
  int Places = Value.SignAndPlaces & 0x7F;
  int First = Value.Precision - Places;
  if (Places == 0 || First < 0) return 0;
  for (int I = Prec - 1; I >= First; --I)
    if (Value.Digit(I) != 0) return I - First + 1;
  return 0;
}

bool BcdFractionIsZero(const tBCD& Value) {
  int Prec = UsedPrecision(Value);
  // Fraction digits fill the last Places positions of the precision. When Places exceeds
  // Precision, the scan starts at digit 0.
  int First = Value.Precision - (Value.SignAndPlaces & 0x7F);
  if (First < 0) First = 0;
  for (int I = First; I < Prec; ++I)
    if (Value.Digit(I) != 0) return false;
  return true;
}

bool BcdIsZero(const tBCD& Value) {
  // Every stored digit byte is checked, not only those within Precision.
  for (uint8_t B : Value.Digits)
    if (B != 0) return false;
  return true;
}

bool BcdNormalize(const tBCD& Src, tBCD& Dst, int32_t NewPrecision, int32_t NewPlaces) {
  // Impossible layouts are rejected before Dst is touched, so it is left unchanged.
  if (NewPrecision > 64 || NewPrecision < 0 || NewPlaces < 0 || NewPlaces > NewPrecision ||
      NewPlaces > 63)
    return false;
  const tBCD S = Src;  // Src and Dst may be one record
  const int SPrec = UsedPrecision(S);
  const int SPlaces = S.SignAndPlaces & 0x3F;
  // Positions outside the source read as zero. This supplies the leading zeros added when Shift is
  // negative and the trailing zeros of added fraction places.
  auto SrcDigit = [&](int I) { return I >= 0 && I < SPrec ? S.Digit(I) : 0; };
  bool Result = true;

  // fraction digits that no longer fit
  if (SPlaces > NewPlaces) {
    // Lost fraction digits only make the result false; they are still cut. For example, 12.35
    // (precision 4, places 2) to precision 3, places 1 gives 12.3 and false.
    for (int I = SPrec - (SPlaces - NewPlaces); I < SPrec; ++I)
      if (SrcDigit(I) != 0) Result = false;
  }
  // integer digits removed (Shift > 0) or added (Shift < 0)
  const int Shift = (int(S.Precision) - SPlaces) - (NewPrecision - NewPlaces);
  for (int I = 0; I < Shift && I < SPrec; ++I)
    if (S.Digit(I) != 0) Result = false;

  // Copies the record first, then rewrites the digits, precision and places. Digits past
  // NewPrecision are zeroed so nothing stale stays behind.
  Dst = S;
  for (int I = 0; I < NewPrecision; ++I) Dst.SetDigit(I, SrcDigit(I + Shift));
  for (int I = NewPrecision; I < 64; ++I) Dst.SetDigit(I, 0);
  Dst.Precision = uint8_t(NewPrecision);
  // The sign bit comes from the source unchanged.
  Dst.SignAndPlaces = uint8_t((NewPlaces & 0x3F) | (S.SignAndPlaces & 0x80));
  return Result;
}

tBCD VariantToBcd(const Variant& Value) {
  TFormatSettings Plain;  // "." as decimal separator, for text made here
  switch (Value.VarType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
      // These integer types go straight to IntegerToBcd through AsInt64.
      return IntegerToBcd(Value.AsInt64());
    case varSingle:
    case varDouble:
      return DoubleToBcd(double(Value.AsExtended()));
    case varCurrency:
      // exactly: a float would keep only 15 of the 19 digits a currency has
      return StrToBcd(CurrToStr(Value.AsCurrency(), Plain), Plain);
    case varLongWord:
    case varUInt64:
      // 64-bit integers go through their decimal text, so no digit is rounded away by a float.
      return StrToBcd(std::to_string(Value.AsUInt64()), Plain);
    case varInt64:
      return StrToBcd(std::to_string(Value.AsInt64()), Plain);
    default:
      break;
  }
  // Strings are parsed by the one-argument StrToBcd, without the Plain settings used above.
  if (VarIsStr(Value)) return StrToBcd(Value.AsString());
  if (VarIsFMTBcd(Value)) return Value.AsBcd();
  // Any variant type not matched above raises.
  throw EConvertError("Cannot convert type");
}

tBCD CurrencyToBcd(Currency Value) {
  tBCD R;
  // Uses precision 32 with 4 places.
  CurrToBCD(Value, R, 32, 4);
  return R;
}

Currency BcdToCurrency(const tBCD& Value) {
  // Validity is checked first, so a malformed record raises EBcdException rather than reaching the
  // conversion.
  if (!IsValidBcd(Value)) throw EBcdException("Invalid BCD value");
  Currency R;
  if (!BCDToCurr(Value, R)) throw EBcdOverflowException("BCD overflow");
  return R;
}

// ---------------------------------------------------------------------------
// Identifiers and hexadecimal text

bool TryParseGuid(const AnsiString& S, TGUID& Guid) noexcept {
  // Only the braced 38-character form is read: braces at both ends and dashes at 9, 14, 19 and 24.
  if (S.size() != 38 || S[0] != '{' || S[37] != '}' || S[9] != '-' || S[14] != '-' ||
      S[19] != '-' || S[24] != '-')
    return false;
  // Reads Count hex digits from From into V, most significant first, and any other character fails
  // the parse. Twelve digits fit easily in 64 bits.
  auto Hex = [&](size_t From, size_t Count, uint64_t& V) {
    V = 0;
    for (size_t I = From; I < From + Count; ++I) {
      const int D = HexDigitValue(uint32_t(uint8_t(S[I])));
      if (D < 0) return false;
      V = (V << 4) | uint64_t(D);
    }
    return true;
  };
  uint64_t D1, D2, D3, D4a, D4b;
  if (!Hex(1, 8, D1) || !Hex(10, 4, D2) || !Hex(15, 4, D3) || !Hex(20, 4, D4a) ||
      !Hex(25, 12, D4b))
    return false;
  TGUID G;
  G.D1 = uint32_t(D1);
  G.D2 = uint16_t(D2);
  G.D3 = uint16_t(D3);
  // The fourth group's four digits become D4[0] and D4[1]. The last twelve digits give D4[2] to
  // D4[7], top byte first.
  G.D4[0] = uint8_t(D4a >> 8);
  G.D4[1] = uint8_t(D4a);
  for (int I = 0; I < 6; ++I) G.D4[2 + I] = uint8_t(D4b >> (8 * (5 - I)));
  // Guid is written only after every group has parsed, so a failed parse leaves it unchanged.
  Guid = G;
  return true;
}

AnsiString GuidToText(const TGUID& Guid, bool WithBraces) {
  char Buf[40];
  // Upper-case hex. The 36 characters, two braces and the terminator fit the 40-byte buffer.
  std::snprintf(Buf, sizeof Buf, "%s%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X%s",
                WithBraces ? "{" : "", unsigned(Guid.D1), unsigned(Guid.D2), unsigned(Guid.D3),
                Guid.D4[0], Guid.D4[1], Guid.D4[2], Guid.D4[3], Guid.D4[4], Guid.D4[5],
                Guid.D4[6], Guid.D4[7], WithBraces ? "}" : "");
  return Buf;
}

AnsiString BytesToHex(const void* Data, size_t Count) {
  // Two lower-case characters per byte, so {0x0A, 0xFF} gives "0aff".
  AnsiString R(2 * Count, '\0');
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  for (size_t I = 0; I < Count; ++I) std::memcpy(&R[2 * I], &kHexPairs.Text[2 * P[I]], 2);
  return R;
}

AnsiString BytesToHex(const TBytes& Bytes) { return BytesToHex(Bytes.data(), Bytes.size()); }

AnsiString BytesToHexSeparated(const TBytes& Bytes, const AnsiString& Separator) {
  if (Separator.empty()) throw Exception(SInvalidInputArgs);
  if (Bytes.empty()) return AnsiString();
  // The separator's first character fills the string, and the digit pairs overwrite their slots,
  // leaving it between pairs. For example, {1, 0xAB} with "-" gives "01-ab". Only one separator
  // character is used.
  AnsiString R(3 * Bytes.size() - 1, Separator[0]);
  for (size_t I = 0; I < Bytes.size(); ++I)
    std::memcpy(&R[3 * I], &kHexPairs.Text[2 * Bytes[I]], 2);
  return R;
}

TBytes HexToBytes(const AnsiString& Hex) {
  const size_t Len = Hex.size();
  const bool Odd = (Len & 1) != 0;
  // An odd length gets one extra byte, and the lone first character becomes that byte's value:
  // "abc" gives {0x0a, 0xbc}.
  TBytes R(Len / 2 + (Odd ? 1 : 0), 0);
  size_t Out = 0, In = 0;
  if (Odd) {
    // a lone first digit outside the digit range ends the conversion too
    if (!InHexRange(Hex[0])) return R;
    R[Out++] = HexValue(Hex[0]);
    In = 1;
  }
  for (; In + 1 < Len; In += 2, ++Out) {
    char H = Hex[In], L = Hex[In + 1];
    // Stops at the first pair with a character outside '0' to 'f'. The remaining bytes stay 0 and
    // the length is kept: "12zz34" gives {0x12, 0, 0}.
    if (!InHexRange(H) || !InHexRange(L)) break;
    R[Out] = uint8_t((HexValue(H) << 4) | HexValue(L));
  }
  return R;
}

// ---------------------------------------------------------------------------
// Text

AnsiString CutToken(AnsiString& S, const AnsiString& Delimiter) {
  // An empty delimiter counts as not found, so all of S becomes the token and S is left empty.
  size_t P = Delimiter.empty() ? AnsiString::npos : S.find(Delimiter);
  AnsiString R;
  if (P == AnsiString::npos) {
    R.swap(S);
  } else {
    R = S.substr(0, P);
    // The delimiter is removed along with the token: "a;b;c" with ";" returns "a" and leaves
    // "b;c".
    S.erase(0, P + Delimiter.size());
  }
  return R;
}

AnsiString FirstToken(const AnsiString& S, const AnsiString& Delimiter) {
  size_t P = Delimiter.empty() ? AnsiString::npos : S.find(Delimiter);
  return P == AnsiString::npos ? S : S.substr(0, P);
}

std::vector<AnsiString> SplitByDelimiters(const AnsiString& Text, const AnsiString& Delimiters) {
  std::vector<AnsiString> R;
  // Empty text gives no pieces. Otherwise there is one piece more than there are delimiter
  // characters: "a,,b" with "," gives "a", "", "b".
  if (Text.empty()) return R;
  // Each character of Delimiters separates on its own.
  TCharSet Set(Delimiters);
  size_t Start = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Set.Contains(Text[I])) {
      R.push_back(Text.substr(Start, I - Start));
      Start = I + 1;
    }
  }
  R.push_back(Text.substr(Start));
  return R;
}

// Offset is 1-based, and values below 2 search from the start. The result is 1-based too, with 0
// for not found.
int32_t PosFrom(const AnsiString& SubStr, const AnsiString& S, int32_t Offset) {
  if (SubStr.empty() || SubStr.size() > S.size()) return 0;
  size_t From = Offset > 1 ? size_t(Offset) - 1 : 0;
  // A start past the last place SubStr could fit returns 0 at once. The size check above keeps
  // this subtraction from wrapping.
  if (From > S.size() - SubStr.size()) return 0;
  size_t P = S.find(SubStr, From);
  return P == AnsiString::npos ? 0 : int32_t(P + 1);
}

// Strips the quotes around a leading quoted run and turns each doubled Quote into one: 'a''b'
// gives a'b. Text that does not start with Quote comes back as is.
AnsiString UnquoteString(const AnsiString& S, char Quote) {
  AnsiString Extracted;
  size_t Consumed;
  if (S.empty()) {
    Consumed = 0;  // all of an empty S
  } else if (S[0] != Quote) {
    Extracted = S;
    Consumed = 0;
  } else {
    size_t I = 1;
    for (;;) {
      if (I >= S.size()) break;  // unterminated
      if (S[I] == Quote) {
        if (I + 1 < S.size() && S[I + 1] == Quote) {
          Extracted += Quote;
          I += 2;
          continue;
        }
        ++I;  // the closing quote
        break;
      }
      Extracted += S[I++];
    }
    Consumed = I;
  }
  // A quoted run that uses up all of S is returned, including an unterminated one: 'ab gives ab.
  if (!Extracted.empty() && Consumed == S.size()) return Extracted;
  // Text with characters after the closing quote that do not end in Quote is returned whole, so
  // 'ab'c stays 'ab'c. Text that both starts and ends with Quote yields the first run: 'ab' 'cd'
  // gives ab.
  if (!S.empty() && (S.front() != Quote || S.back() != Quote)) return S;
  return Extracted;
}

AnsiString LeftText(const AnsiString& S, int32_t Count) {
  if (Count <= 0) return AnsiString();
  return S.substr(0, size_t(Count));
}

AnsiString RightText(const AnsiString& S, int32_t Count) {
  if (Count <= 0) return AnsiString();
  // Counts at or beyond the length return all of S.
  if (size_t(Count) >= S.size()) return S;
  return S.substr(S.size() - size_t(Count));
}

int32_t IndexOfString(const AnsiString& Text, const std::vector<AnsiString>& Values) {
  for (size_t I = 0; I < Values.size(); ++I)
    if (Values[I] == Text) return int32_t(I);
  return -1;
}

// Null entries are skipped but still counted, so each index matches its position in the list.
int32_t IndexOfString(const AnsiString& Text, std::initializer_list<const char*> Values) {
  int32_t I = 0;
  for (const char* V : Values) {
    if (V && Text == V) return I;
    ++I;
  }
  return -1;
}

AnsiString RepeatChar(char C, int32_t Count) {
  return Count <= 0 ? AnsiString() : AnsiString(size_t(Count), C);
}

WideString RepeatWideChar(char16_t C, int32_t Count) {
  return Count <= 0 ? WideString() : WideString(size_t(Count), C);
}

bool CharInString(char C, const AnsiString& S) noexcept {
  if (S.empty()) return false;
  // A NUL character counts as present in every non-empty string.
  if (C == '\0') return true;
  return S.find(C) != AnsiString::npos;
}

bool IsIntegerText(const AnsiString& S) {
  int64_t V;
  return TryStrToInt64(S, V);
}

int32_t CodePointAt(const AnsiString& S, int32_t Index, int32_t& CharLength) {
  int32_t Len = int32_t(S.size());
  if (Index < 1 || Index > Len)
    throw EArgumentOutOfRangeException(Format(SStringIndexOutOfRange, {Index, 1, Len}));
  // Each byte counts as one character here, and the code point is the byte value from 0 to 255.
  CharLength = 1;
  return uint8_t(S[size_t(Index) - 1]);
}

int32_t NextCharIndex(const AnsiString& S, int32_t Index) {
  const int32_t Len = int32_t(S.size());
  if (Index < 1 || Index > Len)
    throw EAssertionFailed(Format("Assertion failed: NextCharIndex index %d outside 1..%d",
                                  {Index, Len}));
  const uint8_t B = uint8_t(S[size_t(Index) - 1]);
  // Bytes below 0x80 are one character in every code page handled below.
  if (B < 0x80) return Index + 1;
  int32_t CharLen = 1;
  switch (GetProcessCodePage()) {
    case 65001:  // UTF-8: the lead byte and the continuation bytes present
      // Only continuation bytes that are actually present are counted. For example, lead 0xE2
      // followed by 'a' advances by 1, and lead bytes outside 0xC2 to 0xF4 also advance by 1.
      if (B >= 0xC2 && B <= 0xF4) {
        int32_t Want = B >= 0xF0 ? 4 : B >= 0xE0 ? 3 : 2;
        while (CharLen < Want && Index + CharLen <= Len &&
               (uint8_t(S[size_t(Index + CharLen) - 1]) & 0xC0) == 0x80)
          ++CharLen;
      }
      break;
    case 932:  // Shift-JIS
      // For these pages the lead byte alone decides the length; the next byte is not examined.
      if ((B >= 0x81 && B <= 0x9F) || (B >= 0xE0 && B <= 0xFC)) CharLen = 2;
      break;
    case 936:
    case 949:
    case 950:
      if (B >= 0x81 && B <= 0xFE) CharLen = 2;
      break;
    case 20932:  // EUC-JP
      if (B == 0x8F) CharLen = 3;
      else if (B == 0x8E || (B >= 0xA1 && B <= 0xFE)) CharLen = 2;
      break;
    default:
      break;
  }
  // A lead byte near the end of S is clipped, so the result never passes Len + 1.
  if (Index + CharLen > Len + 1) CharLen = Len + 1 - Index;
  return Index + CharLen;
}

void SetStringLength(AnsiString& S, int32_t Length) { S.resize(Length > 0 ? size_t(Length) : 0); }

// ---------------------------------------------------------------------------
// UTF-8, UTF-16 and byte order

AnsiString LocaleAnsiToUtf8(const AnsiString& S) {
  if (S.empty()) return AnsiString();
  // Decodes with the locale encoding into UTF-16, then encodes UTF-8.
  WideString W =
      GetLocaleAnsiEncoding()->Decode(reinterpret_cast<const uint8_t*>(S.data()), S.size());
  return Utf16ToUtf8(W);
}

AnsiString Utf8ToLocaleAnsi(const AnsiString& S) {
  if (S.empty()) return AnsiString();
  WideString W = Utf8ToUtf16(S);
  TBytes B = GetLocaleAnsiEncoding()->Encode(W.data(), W.size());
  return AnsiString(B.begin(), B.end());
}

// Returns how many final bytes belong to a UTF-8 sequence still missing bytes. For example, E2 82
// gives 2 and E2 82 AC gives 0.
int32_t Utf8IncompleteTailLength(const uint8_t* P, int32_t Len) {
  if (!P || Len <= 0) return 0;
  // Looks back at most six bytes. Six continuation bytes in a row give 0.
  int32_t Window = Len < 6 ? Len : 6;
  for (int32_t K = 1; K <= Window; ++K) {
    uint8_t B = P[Len - K];
    // A byte below 0x80 means nothing is pending.
    if (B < 0x80) return 0;
    if ((B & 0xC0) == 0x80) continue;
    int32_t L = (B & 0xE0) == 0xC0   ? 2
                : (B & 0xF0) == 0xE0 ? 3
                : (B & 0xF8) == 0xF0 ? 4
                : (B & 0xFC) == 0xF8 ? 5
                                     : 6;
    return K < L ? K : 0;
  }
  return 0;
}

namespace {
inline uint64_t Swap16x4(uint64_t V) {
  // Swaps the two bytes of each of the four 16-bit units at once.
  return ((V & 0x00FF00FF00FF00FFull) << 8) | ((V >> 8) & 0x00FF00FF00FF00FFull);
}
inline uint32_t Swap16x2(uint32_t V) { return ((V & 0x00FF00FFu) << 8) | ((V >> 8) & 0x00FF00FFu); }
}  // namespace

// Works eight bytes at a time, then four, then two, and an odd final byte is not copied. Each
// chunk is read whole before it is written, so Src and Dest may be the same buffer.
void SwapUtf16Bytes(const void* Src, void* Dest, uint32_t ByteCount) noexcept {
  const uint8_t* S = static_cast<const uint8_t*>(Src);
  uint8_t* D = static_cast<uint8_t*>(Dest);
  uint32_t I = 0;
  for (; I + 8 <= ByteCount; I += 8) {
    uint64_t V;
    std::memcpy(&V, S + I, 8);
    V = Swap16x4(V);
    std::memcpy(D + I, &V, 8);
  }
  if (I + 4 <= ByteCount) {
    uint32_t V;
    std::memcpy(&V, S + I, 4);
    V = Swap16x2(V);
    std::memcpy(D + I, &V, 4);
    I += 4;
  }
  if (I + 2 <= ByteCount) {
    uint8_t A = S[I], B = S[I + 1];
    D[I] = B;
    D[I + 1] = A;
  }
}

void SwapUtf16BytesInPlace(void* P, uint32_t ByteCount) noexcept {
  SwapUtf16Bytes(P, P, ByteCount);
}

// ---------------------------------------------------------------------------
// Hash and arithmetic

namespace {
inline uint32_t Rot(uint32_t X, int K) { return (X << K) | (X >> (32 - K)); }
inline uint32_t Word(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}
}  // namespace

// Mixes twelve bytes per round as three little-endian words. Length and InitValue seed all three
// state words, so the same bytes with another InitValue hash differently.
uint32_t HashBytes(const void* Data, int32_t Length, uint32_t InitValue) {
  // Negative lengths or null data hash as empty, which returns the seed alone.
  if (Length < 0 || !Data) Length = 0;
  uint32_t A, B, C;
  A = B = C = 0xDEADBEEFu + 4u * uint32_t(Length) + InitValue;
  if (Length == 0) return C;
  const uint8_t* K = static_cast<const uint8_t*>(Data);
  uint32_t N = uint32_t(Length);
  // The test is strictly above 12, so the last 1 to 12 bytes always reach the final mix, even when
  // Length is a multiple of 12.
  while (N > 12) {
    A += Word(K);
    B += Word(K + 4);
    C += Word(K + 8);
    A -= C; A ^= Rot(C, 4);  C += B;
    B -= A; B ^= Rot(A, 6);  A += C;
    C -= B; C ^= Rot(B, 8);  B += A;
    A -= C; A ^= Rot(C, 16); C += B;
    B -= A; B ^= Rot(A, 19); A += C;
    C -= B; C ^= Rot(B, 4);  B += A;
    N -= 12;
    K += 12;
  }
  // The tail is zero-padded to twelve bytes, so trailing zero bytes differ only through Length in
  // the seed.
  uint8_t Last[12] = {};
  std::memcpy(Last, K, N);
  A += Word(Last);
  B += Word(Last + 4);
  C += Word(Last + 8);
  C ^= B; C -= Rot(B, 14);
  A ^= C; A -= Rot(C, 11);
  B ^= A; B -= Rot(A, 25);
  C ^= B; C -= Rot(B, 16);
  A ^= C; A -= Rot(C, 4);
  B ^= A; B -= Rot(A, 14);
  C ^= B; C -= Rot(B, 24);
  return C;
}

uint32_t HashString(const AnsiString& S, uint32_t InitValue) {
  return HashBytes(S.data(), int32_t(S.size()), InitValue);
}

uint32_t HashWideString(const WideString& S, uint32_t InitValue) {
  // Hashes the UTF-16 units as raw bytes, two per character, in memory order.
  return HashBytes(S.data(), int32_t(2 * S.size()), InitValue);
}

// Builds R from the factors 7, 5, 3 and 2 of N, largest first, keeping R below Limit, and returns
// Limit once R reaches it exactly. For example, N = 60 with Limit 16: 5 gives R 5, 3 gives 15,
// then 2 would make 30, so the result is 15.
int32_t SmallPrimeDivisor(int32_t N, int32_t Limit) {
  static constexpr int32_t kPrimes[] = {7, 5, 3, 2};
  // R is 64-bit so that R * P cannot overflow before it is compared with Limit.
  int64_t R = 1;
  for (int32_t P : kPrimes) {
    while (N > 1 && N % P == 0) {
      if (R * P < Limit) {
        N /= P;
        R *= P;
      } else if (R * P == Limit) {
        return Limit;
      } else {
        break;
      }
    }
    if (N <= 1) break;
  }
  return int32_t(R);
}

}  // namespace ax
