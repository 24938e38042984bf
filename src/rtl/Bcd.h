// TBcd: the run time's packed decimal record (34 bytes) and its arithmetic.
//
//   byte 0     Precision           number of digits held, 1 to 64
//   byte 1     SignSpecialPlaces   bit 7 sign (1 = negative), bit 6 a flag of
//                                  the record's own, bits 0-5 decimal places
//   bytes 2-33 Fraction            64 digit positions, two per byte, the first
//                                  digit in the high nibble
//
// The value is the Precision digits read as an integer, divided by
// 10^places. Places may exceed the precision (0.0005 can be one digit with four
// places); missing leading digits are zeros. Every routine here reads a record
// defensively: a precision above 64 or a nibble above 9 makes it invalid
// (EBcdException "Invalid BCD value") rather than being trusted.
//
// Results of arithmetic are exact when they fit in 64 digits with at most 63
// places; otherwise fraction digits are rounded half to even, and an integer
// part of more than 64 digits raises EBcdOverflowException "BCD overflow".
#pragma once

#include <cstdint>
#include <string>

#include "rtl/Currency.h"
#include "rtl/FormatSettings.h"

namespace ax {

struct TBcd {
  uint8_t Precision = 0;
  union {
    uint8_t SignSpecialPlaces = 0;
    uint8_t SignAndPlaces;
  };
  union {
    uint8_t Fraction[32] = {};
    uint8_t Digits[32];
  };

  bool IsNegative() const noexcept { return (SignSpecialPlaces & 0x80) != 0; }
  int Places() const noexcept { return SignSpecialPlaces & 0x3F; }
  // Digit I (0-based, most significant first) of the 64 positions.
  int Digit(int I) const noexcept {
    uint8_t B = Fraction[I >> 1];
    return (I & 1) ? (B & 0x0F) : (B >> 4);
  }
  void SetDigit(int I, int D) noexcept {
    uint8_t& B = Fraction[I >> 1];
    B = (I & 1) ? uint8_t((B & 0xF0) | (D & 0x0F)) : uint8_t((B & 0x0F) | ((D & 0x0F) << 4));
  }
};
static_assert(sizeof(TBcd) == 34, "TBcd is the 34-byte packed decimal record");
using tBCD = TBcd;

constexpr int MaxFMTBcdFractionSize = 64;  // digits a record can hold
constexpr int MaxFMTBcdPlaces = 63;        // places the 6-bit field can hold

// The record's own validity test: precision 1..64 (0 also for a cleared
// record) and every used nibble a decimal digit.
bool IsValidBcd(const TBcd& B) noexcept;

// Text. StrToBcd reads optional blanks, a sign, digits and one decimal
// separator of the settings; the record keeps the places the text has
// ("1.50" has two) and no leading integer zeros. More than 64 digits are
// rounded as for arithmetic. Text that is no number raises EBcdException
// "'%s' is not a valid BCD value"; TryStrToBcd answers False instead.
bool TryStrToBcd(const std::string& S, TBcd& Result) noexcept;
bool TryStrToBcd(const std::string& S, TBcd& Result, const TFormatSettings& Settings) noexcept;
TBcd StrToBcd(const std::string& S);
TBcd StrToBcd(const std::string& S, const TFormatSettings& Settings);
// BcdToStr writes a "-" for a negative non-zero value, the integer digits
// without leading zeros ("0" when there are none) and, when places is not
// zero, the decimal separator and exactly places digits ("1.50", "0.0005").
std::string BcdToStr(const TBcd& B);
std::string BcdToStr(const TBcd& B, const TFormatSettings& Settings);

// -1, 0 or 1 by value (representation and the sign of zero do not matter).
int BcdCompare(const TBcd& A, const TBcd& B);
bool BcdIsZeroValue(const TBcd& B);

// Re-lays In with Precision digits and Places places (Places <= Precision <=
// 64, Places <= 63). Extra places are rounded half to even. Returns False,
// leaving Out unchanged, when the integer part needs more than
// Precision - Places digits or the arguments are out of range; True otherwise
// (also when rounding dropped digits).
bool NormalizeBcd(const TBcd& In, TBcd& Out, int Precision, int Places);
// The value rounded half to even to Places decimals (at most 63).
TBcd BcdRoundTo(const TBcd& B, int Places);
// The value with trailing fraction zeros and leading integer zeros removed.
TBcd BcdPack(const TBcd& B);

void BcdAdd(const TBcd& A, const TBcd& B, TBcd& Result);
void BcdSubtract(const TBcd& A, const TBcd& B, TBcd& Result);
void BcdMultiply(const TBcd& A, const TBcd& B, TBcd& Result);
// Exact quotients keep no more places than A's places minus B's (at least 0)
// unless they need them; inexact ones carry as many places as fit. Division
// by zero raises EZeroDivide "Floating point division by zero".
void BcdDivide(const TBcd& A, const TBcd& B, TBcd& Result);
TBcd operator+(const TBcd& A, const TBcd& B);
TBcd operator-(const TBcd& A, const TBcd& B);
TBcd operator-(const TBcd& A);
TBcd operator*(const TBcd& A, const TBcd& B);
TBcd operator/(const TBcd& A, const TBcd& B);
inline bool operator==(const TBcd& A, const TBcd& B) { return BcdCompare(A, B) == 0; }
inline bool operator<(const TBcd& A, const TBcd& B) { return BcdCompare(A, B) < 0; }

// Integers.
TBcd IntegerToBcd(int64_t Value);
TBcd UInt64ToBcd(uint64_t Value);
// Truncate cuts the fraction; otherwise it is rounded half to even. A value
// outside the 64-bit range raises EBcdOverflowException "BCD overflow".
int64_t BcdToInt64(const TBcd& B, bool Truncate = false);
int32_t BcdToInteger(const TBcd& B, bool Truncate = false);

// Floats. DoubleToBcd takes the value's 15 significant digits (the run
// time's general float precision: 0.1 gives 0.1, 1/3 gives 0.333333333333333);
// NaN and infinities raise EBcdException "Invalid BCD value"; values above
// 1e64 raise EBcdOverflowException. BcdToDouble rounds correctly.
TBcd DoubleToBcd(double Value);
double BcdToDouble(const TBcd& B);

// Currency. CurrToBCD writes the exact value with Precision digits and
// Decimals places (32 and 4 by default) and answers False when it does not
// fit; BCDToCurr rounds half to even to four places and answers False outside
// the currency range.
bool CurrToBCD(Currency Curr, TBcd& B, int Precision = 32, int Decimals = 4);
bool BCDToCurr(const TBcd& B, Currency& Curr);

}  // namespace ax
