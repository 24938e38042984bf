// Small shared routines of the record store, the type conversions, the
// SQLite binding and the Python layer: packed time stamps and date-time
// values from fields, raw buffer copies, fixed-width character fields, 16-bit
// and 8-bit text comparisons, hexadecimal text of bytes, and a few variant,
// GUID and byte-order helpers. No state.
//
// Routines that take raw addresses trust the caller's counts; routines over
// TBytes check their ranges.
#pragma once

#include <cstdint>
#include <string>

#include "core/CRTypes.h"
#include "rtl/DateUtils.h"
#include "rtl/Variant.h"

namespace ax {

struct TGuid {
  uint8_t Bytes[16] = {};
};

// ---- Date and time ---------------------------------------------------------

// A packed time stamp: the high 32 bits (signed) count days with 0001-01-01
// as day 1, the low 32 bits (signed) milliseconds since midnight; a count of
// a day or more rolls into the following days. Raises EConvertError
// "'%d.%d' is not a valid timestamp" for negative milliseconds or a day
// number of 0 or less.
TDateTime PackedTimeStampToDateTime(int64_t TimeStamp);
// Year 1 to 9999, month 1 to 12, day within the month; Date is left alone on
// failure.
bool TryMakeDate(int32_t Year, int32_t Month, int32_t Day, TDateTime& Date);
// Hour 0 to 23, minute and second 0 to 59, milliseconds 0 to 999.
bool TryMakeTime(int32_t Hour, int32_t Minute, int32_t Second, int32_t MSec, TDateTime& Time);
// The date, then the time (subtracted before 1899-12-30). When only the time
// fails, DT holds the date and the result is false.
bool TryMakeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                     int32_t Second, int32_t MSec, TDateTime& DT);
// Raises EConvertError "Invalid argument to date encode".
TDateTime MakeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                       int32_t Second, int32_t MSec);

// ---- Buffers and byte arrays -----------------------------------------------

// Overlapping ranges are handled; nothing for Count <= 0.
void CopyBuffer(const void* Src, void* Dst, int32_t Count);
// At most the characters of S and its terminating zero are copied.
void CopyStringToBuffer(const AnsiString& S, void* Dst, int32_t Count);
void BytesFromBuffer(TBytes& B, const void* Src, int32_t Count);
void BytesFromArray(TBytes& B, const TBytes& A);
// The bytes of the characters up to the first zero (all when there is none).
void BytesFromChars(TBytes& B, const char* A, size_t Length);
// Raises EArgumentOutOfRangeException when a range lies outside its array.
void CopyBytes(const TBytes& Src, int32_t SrcIndex, TBytes& Dst, int32_t DstIndex, int32_t Count);
void FillBuffer(void* P, int32_t Count, uint8_t Value);
void* AllocPointerBlock();  // 8 bytes from Marshal::AllocMemory
void FreeBlock(void* P);

// ---- Fixed-width character fields ------------------------------------------

int32_t PWideCharLength(const char16_t* P);
// Copies Src's units up to its terminating zero, which is not copied.
void CopyWideText(char16_t* Dst, const char16_t* Src);
// Copies up to Count units or a zero unit, then writes a zero unit.
void CopyWideTextMax(char16_t* Dst, const char16_t* Src, int32_t Count);
// Cuts trailing blanks and zeros: writes a zero after the last other byte
// (at P[0] when there is none) and returns the bytes kept. Nothing is
// written at P[Len]: a field without trailing blanks is left as it is.
int32_t RightTrimBuffer(char* P, int32_t Len);
int32_t RightTrimWideBuffer(char16_t* P, int32_t Len);
// S = P[0] up to the last byte that is neither a blank nor zero; S is left
// alone when there is none. Len -1 means up to the first zero.
void RightTrimBufferToString(AnsiString& S, const char* P, int32_t Len);
void RightTrimWideBufferToString(WideString& W, const char16_t* P, int32_t Len);

// ---- Comparisons -----------------------------------------------------------
// The 16-bit and 8-bit comparisons collate by the locale (rtl AnsiCompareStr
// and AnsiCompareText over UTF-8); -1, 0 or 1.

int32_t CompareWideChars(const char16_t* P1, const char16_t* P2, int32_t Count);
int32_t CompareWideCharsText(const char16_t* P1, const char16_t* P2, int32_t Count);
int32_t CompareWideStr(const WideString& W1, const WideString& W2);
int32_t CompareWideText(const WideString& W1, const WideString& W2);
int32_t CompareCharBuffers(const char* P1, const char* P2);
int32_t CompareCharBuffersText(const char* P1, const char* P2);
int32_t CompareAnsiStr(const AnsiString& S1, const AnsiString& S2);
int32_t CompareAnsiText(const AnsiString& S1, const AnsiString& S2);
bool GuidsEqual(const TGuid& G1, const TGuid& G2);
bool VariantsEqual(const Variant& V1, const Variant& V2);

// ---- Hexadecimal text ------------------------------------------------------

// The value of a hexadecimal digit ("0" to "9", "A" to "F", "a" to "f"), -1
// for any other character (such as "G" or ":", which must not read as 0).
int HexDigitValue(uint32_t C) noexcept;

// 2 * Count characters from "0123456789ABCDEF", no terminator.
void BytesToHexChars(const void* Src, char* Dst, int32_t Count);
void BytesToHexWideChars(const void* Src, char16_t* Dst, int32_t Count);
// Reads pairs of characters in "0" .. "f" (48 to 102; the characters between
// the digits and the letters count 0) into up to Count bytes; stops at the
// first pair with a character outside. Returns the bytes written.
int32_t HexCharsToBytes(const char* Src, void* Dst, int32_t Count);
int32_t HexWideCharsToBytes(const char16_t* Src, void* Dst, int32_t Count);

// ---- Variants and byte order -----------------------------------------------

Variant UnassignedOleVariant();
Variant VariantToOleVariant(const Variant& V);
Variant OleVariantToVariant(const Variant& V);
uint16_t SwapBytes16(uint16_t X);
uint32_t SwapBytes32(uint32_t X);
uint64_t SwapBytes64(uint64_t X);

}  // namespace ax
