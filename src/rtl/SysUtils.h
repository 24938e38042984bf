// Text and number routines of the run time: Format with an argument list,
// integer and float text in both directions, boolean text, trimming, ASCII and
// locale-aware case conversion and comparison, and quoting.
//
// Number text follows the format settings given, or the process default
// (FormatSettings()) when none is given. Text is 8-bit (UTF-8).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "rtl/Exceptions.h"
#include "rtl/FormatSettings.h"

namespace ax {

// The 80-bit extended float of x86-64.
using Extended = long double;

// Messages of the conversion errors (EConvertError).
inline constexpr const char* SInvalidInteger = "\"%s\" is an invalid integer";
inline constexpr const char* SInvalidFloat = "\"%s\" is an invalid float";
inline constexpr const char* SInvalidBoolean = "\"%s\" is not a valid boolean.";
inline constexpr const char* SInvalidFormat = "Format \"%s\" invalid or incompatible with argument";
inline constexpr const char* SArgumentMissing = "No argument for format \"%s\"";

// ---------------------------------------------------------------------------
// Format arguments

// Kinds of a Format argument (the numbering of the classic open-array record).
enum TVarRecKind : uint8_t {
  vtInteger = 0,      // 32-bit signed
  vtBoolean = 1,
  vtChar = 2,         // one 8-bit character
  vtExtended = 3,     // any float, held as Extended
  vtPointer = 5,
  vtWideChar = 9,     // one UTF-16 unit
  vtAnsiString = 11,  // 8-bit text
  vtCurrency = 12,    // 64-bit count of 1/10,000
  vtWideString = 15,  // UTF-16 text
  vtInt64 = 16,
  vtQWord = 18,       // 64-bit unsigned
};

// One Format argument. It refers to text it was made from and so lives only
// as long as that text (an argument list built in the call to Format does).
struct TVarRec {
  TVarRecKind VType = vtInteger;
  union {
    int32_t VInteger;
    bool VBoolean;
    char VChar;
    char16_t VWideChar;
    const void* VPointer;
    int64_t VInt64;  // also vtCurrency
    uint64_t VQWord;
  };
  Extended VExtended = 0;                // vtExtended
  std::string_view VString;              // vtAnsiString
  const std::u16string* VWideString = nullptr;  // vtWideString

  TVarRec() : VInt64(0) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char16_t>)
  TVarRec(T V) : VInt64(0) {
    if constexpr (std::is_signed_v<T> && sizeof(T) <= 4) {
      VType = vtInteger;
      VInteger = static_cast<int32_t>(V);
    } else if constexpr (std::is_signed_v<T> || sizeof(T) <= 4) {
      VType = vtInt64;
      VInt64 = static_cast<int64_t>(V);
    } else {
      VType = vtQWord;
      VQWord = static_cast<uint64_t>(V);
    }
  }
  TVarRec(bool V) : VType(vtBoolean), VInt64(0) { VBoolean = V; }
  TVarRec(char V) : VType(vtChar), VInt64(0) { VChar = V; }
  TVarRec(char16_t V) : VType(vtWideChar), VInt64(0) { VWideChar = V; }
  TVarRec(float V) : VType(vtExtended), VInt64(0), VExtended(V) {}
  TVarRec(double V) : VType(vtExtended), VInt64(0), VExtended(V) {}
  TVarRec(long double V) : VType(vtExtended), VInt64(0), VExtended(V) {}
  TVarRec(const char* V) : VType(vtAnsiString), VInt64(0), VString(V ? V : "") {}
  TVarRec(const std::string& V) : VType(vtAnsiString), VInt64(0), VString(V) {}
  TVarRec(std::string_view V) : VType(vtAnsiString), VInt64(0), VString(V) {}
  TVarRec(const std::u16string& V) : VType(vtWideString), VInt64(0), VWideString(&V) {}
  TVarRec(const void* V) : VType(vtPointer), VPointer(V) {}
  TVarRec(std::nullptr_t) : VType(vtPointer), VPointer(nullptr) {}

  // A currency argument from its scaled 64-bit value (1.5 is 15000).
  static TVarRec FromCurrency(int64_t Scaled) {
    TVarRec R;
    R.VType = vtCurrency;
    R.VInt64 = Scaled;
    return R;
  }
};

// Formats Args by the directives of Fmt:
//   "%" [Index ":"] ["-"] [Width] ["." Precision] Type
// Index, Width and Precision are decimal numbers or "*" (taken from the next
// argument). Types: d (decimal; Precision = least digits), u (unsigned),
// x (upper-case hexadecimal; Precision = least digits), e (scientific,
// Precision significant digits, default 15), f (fixed, Precision decimals,
// default 2), g (general, default 15 significant digits), n (f with
// thousands separators), m (money with the currency settings), s (text;
// Precision = most characters), p (pointer, 16 hexadecimal digits).
// "%%" writes "%". A missing argument or a type that does not suit its
// argument raises EConvertError.
std::string Format(const std::string& Fmt, std::initializer_list<TVarRec> Args);
std::string Format(const TFormatSettings& Settings, const std::string& Fmt,
                   std::initializer_list<TVarRec> Args);
// The same over an argument array built at run time.
std::string FormatV(const TFormatSettings& Settings, const std::string& Fmt,
                    std::span<const TVarRec> Args);

// ---------------------------------------------------------------------------
// Integers

namespace detail {
std::string SignedToStr(int64_t V);
std::string UnsignedToStr(uint64_t V);
std::string UnsignedToHex(uint64_t V, int Digits);

// UTF-8 and UTF-16 helpers of the run-time units.
// One decoded piece of a UTF-8 text at byte I (I < S.size()): a code point,
// or (Raw) a byte that starts no valid sequence (a bad lead or continuation,
// a cut sequence, an overlong form, a surrogate or a value above U+10FFFF).
struct TUtf8Piece {
  char32_t Code;
  bool Raw;
  size_t Len;
};
TUtf8Piece DecodeUtf8(const std::string& S, size_t I);
// Appends the UTF-8 form of the code point C.
void EncodeUtf8(char32_t C, std::string& Out);
// UTF-16 to UTF-8; a lone surrogate half becomes LoneSurrogate.
std::string WideToUtf8(const std::u16string& W, char32_t LoneSurrogate);
}  // namespace detail

template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string IntToStr(T Value) {
  if constexpr (std::is_signed_v<T>)
    return detail::SignedToStr(Value);
  else
    return detail::UnsignedToStr(Value);
}

// Upper-case hexadecimal with at least Digits digits. A negative value is
// written as the two's complement of its own width (IntToHex(int32_t(-1), 2)
// is "FFFFFFFF").
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string IntToHex(T Value, int Digits) {
  using U = std::make_unsigned_t<T>;
  return detail::UnsignedToHex(static_cast<U>(Value), Digits);
}

// Integer text: leading blanks or tabs, an optional "+" or "-", an optional
// base prefix ("%" binary, "&" octal, "$", "x", "X", "0x" or "0X"
// hexadecimal), then digits of that base and nothing else. The value must fit
// the type. Texts of 256 characters or more never convert. The raising forms
// raise EConvertError with SInvalidInteger.
bool TryStrToInt(const std::string& S, int32_t& Value);
bool TryStrToInt64(const std::string& S, int64_t& Value);
bool TryStrToUInt64(const std::string& S, uint64_t& Value);
int32_t StrToInt(const std::string& S);
int64_t StrToInt64(const std::string& S);
uint64_t StrToUInt64(const std::string& S);

// ---------------------------------------------------------------------------
// Floats

enum TFloatFormat : uint8_t { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// Float text: blanks (characters up to 32) around it are ignored; an optional
// sign, digits with at most one decimal separator of the settings (at least
// one digit), then an optional exponent "E" or "e" with an optional sign and
// digits. A value beyond the type's range does not convert. The raising forms
// raise EConvertError with SInvalidFloat.
bool TryStrToFloat(const std::string& S, double& Value);
bool TryStrToFloat(const std::string& S, double& Value, const TFormatSettings& Settings);
bool TryStrToFloat(const std::string& S, Extended& Value);
bool TryStrToFloat(const std::string& S, Extended& Value, const TFormatSettings& Settings);
double StrToFloat(const std::string& S);
double StrToFloat(const std::string& S, const TFormatSettings& Settings);
Extended StrToExtended(const std::string& S);
Extended StrToExtended(const std::string& S, const TFormatSettings& Settings);

// General float text with 15 significant digits: positional when the decimal
// exponent E of the rounded value satisfies -5 <= E < 15 ("0.00001",
// "123456789012345"), otherwise "1.5E-7", "1E15"; trailing zeros dropped;
// "-0" gives "0"; NaN "Nan", infinities "+Inf" and "-Inf".
std::string FloatToStr(double Value);
std::string FloatToStr(double Value, const TFormatSettings& Settings);
std::string FloatToStr(Extended Value);
std::string FloatToStr(Extended Value, const TFormatSettings& Settings);

// ffGeneral: as FloatToStr with Precision significant digits (Digits unused).
// ffExponent: Precision significant digits, "E", the exponent's sign and at
// least Digits (0 to 4) exponent digits: "1.2340E+003".
// ffFixed: Digits decimals (falls back to ffGeneral when the value has
// Precision or more integer digits). ffNumber: ffFixed with thousands
// separators. ffCurrency: ffNumber with the currency string placed by the
// settings' CurrencyFormat and NegCurrFormat. Precision is taken as 1 to 18.
std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits);
std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits,
                        const TFormatSettings& Settings);
std::string FloatToStrF(Extended Value, TFloatFormat Format, int Precision, int Digits,
                        const TFormatSettings& Settings);

// Formats by a picture: up to three sections separated by ";" (positive,
// negative, zero); "0" a digit always shown, "#" a digit shown when
// significant, "." the decimal separator, "," thousands separators,
// "E+", "E-", "e+", "e-" scientific notation, text in '...' or "..." and any
// other character written as it is. An empty picture gives FloatToStr.
std::string FormatFloat(const std::string& Fmt, double Value);
std::string FormatFloat(const std::string& Fmt, double Value, const TFormatSettings& Settings);

// ---------------------------------------------------------------------------
// Booleans

// A number (integer text, or float text with "." or with the settings'
// decimal separator; not zero is true) or "True" / "False" in any case;
// blanks around it are ignored, but a text holding a NUL is no boolean.
// StrToBool raises EConvertError with
// SInvalidBoolean.
bool TryStrToBool(const std::string& S, bool& Value);
bool TryStrToBool(const std::string& S, bool& Value, const TFormatSettings& Settings);
bool StrToBool(const std::string& S);
// "True" / "False" when UseBoolStrs, otherwise "-1" / "0".
std::string BoolToStr(bool B, bool UseBoolStrs = false);

// ---------------------------------------------------------------------------
// Text

// Remove characters with codes 0 to 32 at both ends, the start or the end.
std::string Trim(const std::string& S);
std::string TrimLeft(const std::string& S);
std::string TrimRight(const std::string& S);
// Whether a buffer of Capacity units that now needs to hold Size of them is
// given back: a buffer kept for reuse would otherwise hold the memory of the
// longest value it ever held. It goes once it is more than twice what it
// holds (a value of one length used again and again reuses its buffer).
constexpr bool HoldsSpareRoom(size_t Capacity, size_t Size) noexcept {
  return Capacity > 2 * Size + 256;
}

// Sets To to Text; a buffer that HoldsSpareRoom for Text is given back.
void AssignText(std::string& To, std::string_view Text);

// ASCII: only the letters a to z and A to Z change or fold; other bytes
// compare by their unsigned value. Comparisons return <0, 0 or >0.
std::string UpperCase(const std::string& S);
std::string LowerCase(const std::string& S);
int CompareStr(const std::string& S1, const std::string& S2);
int CompareText(const std::string& S1, const std::string& S2);
bool SameText(const std::string& S1, const std::string& S2);

// Locale-aware over UTF-8: case mapping of the calling thread's locale when
// its character set is UTF-8, otherwise of C.UTF-8 (all of Unicode); bytes
// that are no valid UTF-8 are kept as they are. The comparisons collate by
// the locale and order texts that collate alike by code point, so they
// return 0 only for equal texts (AnsiCompareText: equal once upper-cased).
std::string AnsiUpperCase(const std::string& S);
std::string AnsiLowerCase(const std::string& S);
int AnsiCompareStr(const std::string& S1, const std::string& S2);
int AnsiCompareText(const std::string& S1, const std::string& S2);
bool AnsiSameText(const std::string& S1, const std::string& S2);

// 'text' with every "'" doubled.
std::string QuotedStr(const std::string& S);
// Quote + S with every Quote doubled + Quote.
std::string AnsiQuotedStr(const std::string& S, char Quote);
// The text inside a leading Quote, doubled quotes made single. S is given back
// unchanged when it does not start with Quote, or when the quoted part ends
// before the end of S and S does not end with Quote; a text whose closing
// Quote is missing loses its opening one.
std::string AnsiDequotedStr(const std::string& S, char Quote);
// S as it reads between two Quote characters of a Python string literal: a
// control character (0 to 31, 127, the C1 controls 128 to 159) as \xNN, the
// line and paragraph separators as \u2028 and \u2029, a backslash and Quote
// with a backslash before them, a byte that is not UTF-8 as a file name's
// escape (\udcNN, which names that very byte again); any other character as
// it is. A Quote of '\0' escapes no quote.
std::string EscapedText(const std::string& S, char Quote = '\0');

// A text as a message names it: as given, or escaped (EscapedText) when it
// holds a control character (below 32, 127, C1, U+2028/9): a message through
// the engine ends at its first NUL, and any other would act on the terminal
// that shows the message or break its line. A name the message puts between
// Quote characters is escaped as well when it holds that Quote (with Quote
// escaped too), so that the quoted name ends where the message says; a
// Quote of '\0' names no quote.
std::string NulEscaped(const std::string& S, char Quote = '\0');

// How much of a long value a message shows: the whole characters of its
// first MessageExcerptBytes bytes. A message names the value that failed;
// a megabyte of it would bury the rest, and be copied at every rethrow.
inline constexpr size_t MessageExcerptBytes = 60;
// The bytes of T (N bytes) that a message shows: all of a value no longer
// than MessageExcerptBytes, else its first MessageExcerptBytes less the
// bytes of a UTF-8 character cut there.
size_t MessageExcerptLength(const char* T, size_t N);
// A value as a message shows it: the bytes MessageExcerptLength keeps,
// escaped as NulEscaped does (with the Quote a message puts it between),
// followed by "..." when some were left out.
std::string ValueInMessage(const std::string& S, char Quote = '\0');

}  // namespace ax
