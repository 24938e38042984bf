// CRFunctions: text, number and identifier helpers. Digit inspection and
// re-scaling of packed BCD values, BCD conversions, GUID and hexadecimal
// text, token cutting, quoting, searching and splitting, character sets,
// UTF-8 / UTF-16 buffer conversions and byte swapping, and a 32-bit hash.
//
// Character positions are 1-based. None of these routines keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/CREncoding.h"  // Utf16ToUtf8Buffer, Utf8ToUtf16Buffer, Utf8LastSequenceStart
#include "core/CRTypes.h"
#include "rtl/Bcd.h"
#include "rtl/Currency.h"
#include "rtl/Variant.h"

namespace ax {

// "String index out of range (%d).  Must be >= %d and <= %d"
extern const char* const SStringIndexOutOfRange;
// "Invalid input arguments"
extern const char* const SInvalidInputArgs;

// A GUID: a 32-bit field, two 16-bit fields and eight bytes (16 bytes).
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  friend bool operator==(const TGUID& A, const TGUID& B) noexcept {
    return A.D1 == B.D1 && A.D2 == B.D2 && A.D3 == B.D3 && std::memcmp(A.D4, B.D4, 8) == 0;
  }
};
static_assert(sizeof(TGUID) == 16, "a GUID is a 16-byte record");

// A set of 8-bit characters: character n is a member when bit n mod 8 of
// byte n div 8 is set.
struct TCharSet {
  uint8_t Bits[32] = {};

  constexpr TCharSet() = default;
  // The set of the characters of Chars.
  constexpr TCharSet(std::string_view Chars) {
    for (char C : Chars) Include(C);
  }
  // The set of the characters First to Last, both included.
  static constexpr TCharSet Range(uint8_t First, uint8_t Last) {
    TCharSet R;
    for (unsigned C = First; C <= Last; ++C) R.Include(char(C));
    return R;
  }
  constexpr void Include(char C) {
    uint8_t N = uint8_t(C);
    Bits[N >> 3] = uint8_t(Bits[N >> 3] | (1u << (N & 7)));
  }
  constexpr void Exclude(char C) {
    uint8_t N = uint8_t(C);
    Bits[N >> 3] = uint8_t(Bits[N >> 3] & ~(1u << (N & 7)));
  }
  constexpr bool Contains(char C) const {
    uint8_t N = uint8_t(C);
    return (Bits[N >> 3] >> (N & 7)) & 1u;
  }
  constexpr TCharSet operator+(const TCharSet& O) const {
    TCharSet R;
    for (int I = 0; I < 32; ++I) R.Bits[I] = uint8_t(Bits[I] | O.Bits[I]);
    return R;
  }
};

// ---------------------------------------------------------------------------
// Numbers and BCD

// 10 to the power N (exact up to 10^18; larger powers are products of 1e18
// and one table entry, in that order).
double PowerOfTen(uint32_t N);

// Digits from the first non-zero digit to the last non-zero one among the
// Precision digits, whatever the places; 0 when every digit is zero.
int32_t BcdSignificantDigits(const tBCD& Value);
// Fraction digits up to and including the last non-zero one; 0 when the
// places are 0 or exceed the precision, or the fraction is zero.
int32_t BcdScale(const tBCD& Value);
// True when every digit after the decimal point is zero.
bool BcdFractionIsZero(const tBCD& Value);
// True when all 32 digit bytes are zero (sign, precision and places ignored).
bool BcdIsZero(const tBCD& Value);
// Re-lays the digits of Src for NewPrecision digits and NewPlaces places.
// Digits that do not fit are dropped: the result is False when any of them
// was not zero (Dst still holds the re-laid value). Arguments out of range
// (a precision above 64, places above 63 or above the precision, negative
// values) give False and leave Dst untouched. Src and Dst may be the same.
bool BcdNormalize(const tBCD& Src, tBCD& Dst, int32_t NewPrecision, int32_t NewPlaces);

// A variant as BCD: integers through the integer conversion, single and
// double through the float conversion, currency exactly, 32-bit unsigned and
// 64-bit integers and text through the text conversion, the BCD kind as it
// is. Anything else raises EConvertError "Cannot convert type".
tBCD VariantToBcd(const Variant& Value);
// Currency as BCD with precision 32 and 4 places.
tBCD CurrencyToBcd(Currency Value);
// BCD as currency, rounded to four places; a value outside the currency
// range raises EBcdOverflowException "BCD overflow".
Currency BcdToCurrency(const tBCD& Value);

// ---------------------------------------------------------------------------
// Identifiers and hexadecimal text

// Accepts only "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (digits in either
// case); otherwise False with Guid unchanged. Never raises.
bool TryParseGuid(const AnsiString& S, TGUID& Guid) noexcept;
// The 38-character form with braces, or the 36 characters without; upper-case digits.
AnsiString GuidToText(const TGUID& Guid, bool WithBraces);

// Two lower-case hexadecimal digits per byte.
AnsiString BytesToHex(const TBytes& Bytes);
AnsiString BytesToHex(const void* Data, size_t Count);
// The pairs joined by the first character of Separator; an empty Separator
// raises Exception "Invalid input arguments".
AnsiString BytesToHexSeparated(const TBytes& Bytes, const AnsiString& Separator);
// Pairs of hexadecimal digits as bytes; an odd first digit stands alone. The
// first pair holding a character outside "0".."f" ends the conversion and
// the remaining bytes stay zero. Never raises.
TBytes HexToBytes(const AnsiString& Hex);

// ---------------------------------------------------------------------------
// Text

// The text before the first Delimiter; S keeps the text after it. Without a
// Delimiter in S (or an empty one) all of S is returned and S emptied.
AnsiString CutToken(AnsiString& S, const AnsiString& Delimiter);
// The text before the first Delimiter, or all of S.
AnsiString FirstToken(const AnsiString& S, const AnsiString& Delimiter);
// Every character of Text found in Delimiters splits; empty entries kept.
std::vector<AnsiString> SplitByDelimiters(const AnsiString& Text, const AnsiString& Delimiters);
// 1-based position of the first SubStr starting at Offset or later; 0 when
// none or SubStr is empty. Offsets below 1 search from the start.
int32_t PosFrom(const AnsiString& SubStr, const AnsiString& S, int32_t Offset);
// The text inside Quote characters (doubled quotes give one), when S is
// quoted as a whole; otherwise S unchanged.
AnsiString UnquoteString(const AnsiString& S, char Quote);
AnsiString LeftText(const AnsiString& S, int32_t Count);
AnsiString RightText(const AnsiString& S, int32_t Count);
// 0-based index of the first entry equal to Text (case-sensitive), or -1.
int32_t IndexOfString(const AnsiString& Text, const std::vector<AnsiString>& Values);
int32_t IndexOfString(const AnsiString& Text, std::initializer_list<const char*> Values);
AnsiString RepeatChar(char C, int32_t Count);
WideString RepeatWideChar(char16_t C, int32_t Count);
inline bool InCharSet(char C, const TCharSet& Set) noexcept { return Set.Contains(C); }
// C is one of the characters of S; the character 0 counts as present in any
// non-empty S.
bool CharInString(char C, const AnsiString& S) noexcept;
// S is a complete 64-bit signed integer text.
bool IsIntegerText(const AnsiString& S);
// The byte at Index (1-based) with CharLength 1; an Index outside the string
// raises EArgumentOutOfRangeException.
int32_t CodePointAt(const AnsiString& S, int32_t Index, int32_t& CharLength);
// The index of the character after the one at Index (1 <= Index <= length,
// else EAssertionFailed): steps over a whole multi-byte character of the
// process code page, never past the end of S.
int32_t NextCharIndex(const AnsiString& S, int32_t Index);
inline int32_t StringLength(const AnsiString& S) noexcept { return int32_t(S.size()); }
// New bytes are zero; a negative Length empties S.
void SetStringLength(AnsiString& S, int32_t Length);

// ---------------------------------------------------------------------------
// UTF-8, UTF-16 and byte order

// Between UTF-8 and the locale's ANSI code page.
AnsiString LocaleAnsiToUtf8(const AnsiString& S);
AnsiString Utf8ToLocaleAnsi(const AnsiString& S);

// Bytes at the end of P that form an unfinished UTF-8 sequence (0 when the
// buffer ends in a complete sequence or an ASCII byte).
int32_t Utf8IncompleteTailLength(const uint8_t* P, int32_t Len);

// Swap the two bytes of every 16-bit unit in the first ByteCount bytes; an
// odd last byte is left alone.
void SwapUtf16BytesInPlace(void* P, uint32_t ByteCount) noexcept;
void SwapUtf16Bytes(const void* Src, void* Dest, uint32_t ByteCount) noexcept;

// ---------------------------------------------------------------------------
// Hash and arithmetic

// Jenkins' lookup3 byte hash in its little-endian form, so that stored hash
// values stay the same on every machine. The three state words start from
// 0xDEADBEEF plus four times the length plus InitValue; an empty input
// returns that start value without mixing.
uint32_t HashBytes(const void* Data, int32_t Length, uint32_t InitValue);
uint32_t HashString(const AnsiString& S, uint32_t InitValue);
uint32_t HashWideString(const WideString& S, uint32_t InitValue);

// A divisor of N built from the primes 7, 5, 3, 2 (largest first) that stays
// below Limit, or equals it.
int32_t SmallPrimeDivisor(int32_t N, int32_t Limit);

}  // namespace ax
