// Text routines of the SQLite classes: declared types split into name,
// length and scale; date, time and date-time texts as SQLite keeps them
// parsed into date-time values with a separate fraction of a second; time
// stamps with zone; and the fraction and zone offset of a time stamp as text.
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/CRTimeStamp.h"
#include "rtl/Types.h"
#include "rtl/Variant.h"

namespace ax {

// Digits of the fraction of a second that date-time texts carry (microseconds).
inline constexpr int32_t LiteFractionDigits = 6;

// Splits "NUMERIC(10, 2)" into "NUMERIC", 10 and 2. Length and scale are -1
// when absent or not integers; a name without both parentheses is left as
// it is. The name keeps a blank that stands before the parenthesis.
void ParseTypeLengthScale(std::string& TypeName, int32_t& Length, int32_t& Scale);

// A date (data type 21), time (22) or date-time (23 to 25) text as a
// date-time; a fraction of a second after the seconds goes to Fraction (in
// microseconds) and is not added to the result. A text with fewer than two
// separators is a number: with NumericDates an integer is Unix seconds and a
// decimal a Julian day, otherwise it is a day count. Failed is set for a
// text that does not parse as a date or time; a number that does not
// convert raises EConvertError.
TDateTime ParseDateTimeText(uint16_t DataType, const std::string& Text, char DateSeparator,
                            char TimeSeparator, const std::string& DateFormat,
                            const std::string& TimeFormat, bool NumericDates,
                            uint32_t& Fraction, bool& Failed);

// Texts of the engine's own date forms ("yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss"
// and with ".fff") that a connection's virtual tables handed to the engine
// lately, each with what reading it gives: the date-time (before a field
// keeps its part) and the fraction in microseconds. Reading such a text
// back finds it here instead of parsing it again. An entry is found only
// for the very bytes it was noted with, and its value is the reading of
// those bytes, so a text of any origin reads the same through it.
class TPlainDateTexts {
 public:
  // Keeps Text (which reads as Value and Fraction) in place of the entry
  // its slot held; a text of another length than the forms' is left out.
  void Note(const std::string& Text, TDateTime Value, uint32_t Fraction) noexcept;
  // Whether the Length characters at Text were noted, and their reading.
  bool Find(const char* Text, size_t Length, TDateTime& Value, uint32_t& Fraction) const noexcept;

 private:
  static constexpr size_t kMaxText = 31;
  static constexpr size_t kSlots = 16;
  static size_t Slot(const char* Text, size_t Length) noexcept;
  struct TEntry {
    uint8_t Length = 0;  // 0: empty
    char Text[kMaxText] = {};
    TDateTime Value = 0;
    uint32_t Fraction = 0;
  };
  std::array<TEntry, kSlots> Entries_{};
};

// Whether date texts under these separators and date format are read in
// the engine's own form first ("yyyy-mm-dd hh:nn:ss.fff", the default).
inline bool PlainDateSettings(char DateSeparator, char TimeSeparator,
                              const std::string& DateFormat) {
  return DateSeparator == '-' && TimeSeparator == ':' && DateFormat == "yyyy-mm-dd";
}

// Reads the engine's own form of a date or date-time ("yyyy-mm-dd",
// "yyyy-mm-dd hh:nn:ss" or with a fraction of a second, exactly so, within
// the calendar) as ParseDateTimeText reads it under the default settings;
// false for any other text, which is left to ParseDateTimeText. Such a text
// is never a number.
bool ReadPlainDateTimeText(uint16_t DataType, const char* Text, size_t Length, TDateTime& Result,
                           uint32_t& Fraction);

// The same for the Length characters at Text: the engine's own form of a
// date ("yyyy-mm-dd hh:nn:ss.fff" under the default settings) is read from
// the engine's buffer without a copy, or found among Noted.
TDateTime ParseDateTimeText(uint16_t DataType, const char* Text, size_t Length,
                            char DateSeparator, char TimeSeparator, const std::string& DateFormat,
                            const std::string& TimeFormat, bool NumericDates,
                            uint32_t& Fraction, bool& Failed,
                            const TPlainDateTexts* Noted = nullptr);

// A time stamp with zone ("2024-03-01 13:45:10.123 +02:00") under the given
// separators and formats; EConvertError "Could not parse SQL TimeStamp
// Offset string" when it does not parse.
void ParseTimeStampOffsetText(TSQLTimeStampOffset& TS, const std::string& Text,
                              char DateSeparator, char TimeSeparator,
                              const std::string& DateFormat, const std::string& TimeFormat);

// A time stamp's date and time ("yyyy-mm-dd hh:nn:ss"), or its time alone,
// as FormatDateTime writes the date-time of its fields under the engine's
// own formats: DateFormat "yyyy-mm-dd" (unless TimeOnly), TimeFormat
// "hh:nn:ss" with ':' as TimeSeparator. A year of 0 stands for 1899-12-30.
// Written from the fields into Out; false, leaving Out alone, for other
// formats or for fields outside the calendar, which FormatDateTime takes
// (or refuses).
bool PlainStampText(const TSQLTimeStamp& TS, bool TimeOnly, const std::string& DateFormat,
                    const std::string& TimeFormat, char TimeSeparator, std::string& Out);

// The fraction as decimal text after the process decimal separator, padded
// on the left to Digits digits, trailing zeros dropped; empty for 0.
void FractionToText(std::string& Text, uint32_t Fraction, uint16_t Digits);

// "+02:00", "-05:30"; empty when both parts are 0.
void ZoneOffsetToText(std::string& Text, int16_t Hours, int16_t Minutes, char Separator);

// How an exact decimal number reaches the engine: as the engine's 64-bit
// integer when it is whole and fits, as a double when it has at most 15
// significant digits (a double gives those digits back) and is not too small
// for one, else as its text, the only form that keeps every digit. The
// engine compares the first two as numbers.
enum TEngineDecimalForm : uint8_t { edInteger, edFloat, edText };
// Text: an optional sign, digits and an optional "." with digits (what
// BcdToStr writes with a "." separator); anything else is edText.
TEngineDecimalForm EngineDecimalForm(const std::string& Text, int64_t& Int,
                                     double& Float) noexcept;
// The same choice made from a decimal's parts, without its text: the value
// is (High * 2^64 + Low) / 10^Scale, negated when Negative. Whole numbers in
// 64 bits and numbers of at most 15 significant digits with at most 22
// places (where a double division rounds as reading the text does) are
// decided here; edText means the text must decide.
TEngineDecimalForm EngineDecimalForm(bool Negative, uint64_t High, uint64_t Low, int32_t Scale,
                                     int64_t& Int, double& Float) noexcept;
// A decimal number read from text as the engine reads a number: ASCII
// blanks around it, an optional sign, digits with an optional "." (at least
// one digit), an optional exponent ("e" or "E", a sign, digits). It views
// the text it was read from, which must outlive it.
struct TDecimalNumber {
  bool Negative = false;
  std::string_view Whole;
  std::string_view Fraction;
  // Saturated far beyond any digit count, so that sums with lengths stay
  // exact.
  int64_t Exponent = 0;
};
// False (Out unspecified) when the text is no such number: a hexadecimal
// number, "inf", a number followed by other characters.
bool ReadDecimalNumber(std::string_view Text, TDecimalNumber& Out) noexcept;
// The order of two decimal numbers by value, exactly, whatever their digit
// counts and exponents: -1, 0 or 1. Zero has no sign (-0 equals 0).
int CompareDecimalNumbers(const TDecimalNumber& A, const TDecimalNumber& B) noexcept;
// The shortest decimal text that reads back as X (finite), the decimal the
// module takes a double for.
std::string ShortestDoubleText(double X);
// The text the engine makes of a REAL value (CAST(X AS TEXT), or a REAL
// compared with a column of text affinity): 15 significant digits, at
// least one digit after the point ("1.0", "1.0e+20"), the exponent form
// below 1e-4 and from 1e15 on with two exponent digits at least ("1.0e-05"),
// zero without a sign ("0.0"), "Inf" and "-Inf".
std::string EngineRealText(double X);

// The exact text of a decimal variant (a packed decimal, a currency, an
// integer) with "." as separator; other variants give their own text.
std::string DecimalVariantText(const Variant& Value);

}  // namespace ax
