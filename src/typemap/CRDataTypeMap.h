// Data type conversion: the request record every conversion routine takes
// (TConvertInfo) and the status it gives back, the converter records and the
// hashed dictionaries a converter manager keeps them in, the registry of the
// providers' database types, TDataConverters, the class-level routines the
// converters share (numbers, text, bytes, large objects, dates and times),
// the converter manager with its built-in conversion table, and the mapping
// rules that decide which fields are converted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRTimeStamp.h"
#include "core/CRTypes.h"
#include "rtl/Bcd.h"
#include "rtl/Classes.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/FormatSettings.h"
#include "rtl/Object.h"
#include "rtl/SysUtils.h"
#include "rtl/Variant.h"
#include "typemap/CRDataTypeMap.TextBytes.h"  // the TextBytes converter lists
#include "typemap/CRDataTypeMap.DateVariant.h"  // the DateVariant converter lists
#include "typemap/CRDataTypeMap.Float.h"  // the Float converter lists

namespace ax {

class TStringHeap;  // memdata: out-of-line buffers of records
class TBlob;        // memdata: large values

// ---------------------------------------------------------------------------
// Errors

// Misuse of a converter dictionary or a mapping rule; the root of the
// conversion errors.
class EDataTypeMappingError : public Exception {
  AX_CLASS(EDataTypeMappingError, Exception)
 public:
  EDataTypeMappingError() : Exception("Unexpected data type mapping error") {}
  using Exception::Exception;
};
AX_EXCEPTION(EInvalidMapRuleExpression, EDataTypeMappingError)
AX_EXCEPTION(EUnsupportedDataTypeMapping, EDataTypeMappingError)
// A mapping rule whose database side does not fit the type registry.
AX_EXCEPTION(EInvalidDBTypeMapping, EDataTypeMappingError)
AX_EXCEPTION(EInvalidFieldTypeMapping, EDataTypeMappingError)
// A mapped field value that failed to convert.
AX_EXCEPTION(EDataMappingError, EDataTypeMappingError)

// ---------------------------------------------------------------------------
// Statuses

enum TConvertStatus : uint8_t {
  csSuccess,
  csBinaryTruncated,
  csStringTruncated,
  csDataTruncated,
  csFractionTruncated,
  csInvalidBinaryValue,
  csInvalidBlobValue,
  csInvalidDataMapping,
  csInvalidValueScale,
  csValueOverflow,
  csValueOutOfRange,
  csInvalidBooleanValue,
  csInvalidGUIDValue,
  csInvalidIntervalValue,
  csInvalidDateTimeValue,
  csInvalidSQLTimeStampValue,
  csInvalidIntegerValue,
  csInvalidNumericValue,
};

// One text per status; every text but the first has one "%s" for the value.
extern const std::array<const char*, 18> ConvertStatusMessages;

// ---------------------------------------------------------------------------
// The conversion request

struct TConvertInfo {
  TStringHeap* StringHeap = nullptr;
  void* Source = nullptr;
  int32_t SourceOffset = 0;
  int32_t SourceLen = 0;
  int32_t SourceScale = 0;
  void* Dest = nullptr;
  int32_t DestOffset = 0;
  int32_t DestLen = 0;
  int32_t DestScale = 0;
  bool IgnoreConvertErrors = false;
  std::string Format;
  const TFormatSettings* FormatSettings = nullptr;
};

using TConvertProcedure = TMethod<TConvertStatus(TConvertInfo&)>;
using TCalcSizeFunc = TMethod<int32_t(int32_t)>;

// A class-level routine as a bound routine; two made from the same function
// compare equal.
TConvertProcedure MakeConvertProcedure(TConvertStatus (*Fn)(TConvertInfo&));
TCalcSizeFunc MakeCalcSizeFunc(int32_t (*Fn)(int32_t));

// ---------------------------------------------------------------------------
// Converters

// Which data type a result field of a database type is fetched as when a
// mapping rule asks for DataType. Bounds of -1 are open.
class TFetchConverter : public TObject {
  AX_CLASS(TFetchConverter, TObject)
 public:
  TFetchConverter(uint16_t ADBType, int32_t ADBLengthMin, int32_t ADBLengthMax,
                  int32_t ADBScaleMin, int32_t ADBScaleMax, uint16_t ADataType,
                  uint16_t AFieldType, TConvertProcedure AGetConverter = {},
                  TConvertProcedure APutConverter = {});

  uint16_t DBType = 0;
  int32_t DBLengthMin = -1;
  int32_t DBLengthMax = -1;
  int32_t DBScaleMin = -1;
  int32_t DBScaleMax = -1;
  uint16_t DataType = 0;
  uint16_t FieldType = 0;
  TConvertProcedure GetConverter;
  TConvertProcedure PutConverter;
};

// How a value of SourceType becomes a DestType value and back.
class TOnDemandConverter : public TObject {
  AX_CLASS(TOnDemandConverter, TObject)
 public:
  TOnDemandConverter(uint16_t ASourceType, uint16_t ADestType, TConvertProcedure AGetConverter,
                     TConvertProcedure APutConverter, TCalcSizeFunc ALengthConverter = {},
                     TCalcSizeFunc AScaleConverter = {});
  std::unique_ptr<TOnDemandConverter> Clone() const;

  uint16_t SourceType = 0;
  uint16_t DestType = 0;
  TCalcSizeFunc LengthConverter;
  TCalcSizeFunc ScaleConverter;
  TConvertProcedure GetConverter;
  TConvertProcedure PutConverter;
};

// Hash of a pair of type codes; never 0.
uint32_t HashTypePair(uint16_t A, uint16_t B) noexcept;

struct TConverterDictionaryItem {
  uint32_t Hash = 0;  // 0: empty slot
  std::unique_ptr<TObject> Converter;
};
using TConverterDictionaryItemArray = std::vector<TConverterDictionaryItem>;

// Open addressing with linear probing; the capacity is 0 or a power of two of
// at least 4 and the table is never more than half full. It owns its
// converters; nothing is ever removed but by Clear.
class TConverterDictionary : public TObject {
  AX_CLASS(TConverterDictionary, TObject)
 public:
  // Index operations answer a slot (0 or more), the complement of the empty
  // slot where the probe stopped, or NoSlots when there are no slots.
  static constexpr int32_t NoSlots = INT32_MIN;

  TConverterDictionary() = default;
  // "List capacity out of bounds" for a negative capacity.
  explicit TConverterDictionary(int32_t Capacity);
  ~TConverterDictionary() override;

  int32_t Capacity() const noexcept { return int32_t(FItems.size()); }
  int32_t Count() const noexcept { return FCount; }
  int32_t GrowThreshold() const noexcept { return FGrowThreshold; }
  TObject* SlotConverter(int32_t Slot) const noexcept {
    return Slot >= 0 && Slot < Capacity() ? FItems[size_t(Slot)].Converter.get() : nullptr;
  }

  void SetCapacity(int32_t ACapacity);
  void Grow();
  virtual void Rehash(int32_t NewCapacity);
  int32_t FindFreeSlot(uint32_t Hash) const noexcept;
  void Clear() noexcept;

 protected:
  // Stores at the complement slot Index (a failed probe's answer).
  void StoreAt(int32_t Index, uint32_t Hash, std::unique_ptr<TObject> Converter);
  template <class Match>
  int32_t Probe(uint32_t Hash, Match&& IsKey) const {
    if (FItems.empty()) return NoSlots;
    uint32_t Mask = uint32_t(FItems.size()) - 1;
    uint32_t I = Hash & Mask;
    for (size_t Steps = 0; Steps < FItems.size(); ++Steps) {
      const TConverterDictionaryItem& It = FItems[I];
      if (It.Hash == 0) return ~int32_t(I);
      if (It.Hash == Hash && IsKey(It.Converter.get())) return int32_t(I);
      I = (I + 1) & Mask;
    }
    return NoSlots;  // a full table cannot happen (load is at most one half)
  }

  TConverterDictionaryItemArray FItems;
  int32_t FCount = 0;
  int32_t FGrowThreshold = 0;
};

class TFetchConverterDictionary : public TConverterDictionary {
  AX_CLASS(TFetchConverterDictionary, TConverterDictionary)
 public:
  using TConverterDictionary::TConverterDictionary;
  int32_t IndexOfExact(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax,
                       int32_t DBScaleMin, int32_t DBScaleMax, uint16_t DataType) const;
  int32_t IndexOf(uint16_t DBType, int32_t Length, int32_t Scale, uint16_t DataType) const;
  // Takes the converter only when it is stored; on "List does not allow
  // duplicates" it stays with the caller.
  TFetchConverter* Add(std::unique_ptr<TFetchConverter>&& Converter);
  TFetchConverter* Find(uint16_t DBType, int32_t Length, int32_t Scale, uint16_t DataType) const;
};

class TOnDemandConverterDictionary : public TConverterDictionary {
  AX_CLASS(TOnDemandConverterDictionary, TConverterDictionary)
 public:
  using TConverterDictionary::TConverterDictionary;
  int32_t IndexOf(uint16_t SourceType, uint16_t DestType) const;
  TOnDemandConverter* Add(std::unique_ptr<TOnDemandConverter>&& Converter);
  TOnDemandConverter* Find(uint16_t SourceType, uint16_t DestType) const;
  void CloneWithSource(uint16_t SourceType, uint16_t DestType, uint16_t NewSourceType);
  void CloneWithDest(uint16_t SourceType, uint16_t DestType, uint16_t NewDestType);
  void CloneForType(uint16_t OldType, uint16_t NewType);
};

// ---------------------------------------------------------------------------
// Database type registry

class TDBTypeInfo : public TObject {
  AX_CLASS(TDBTypeInfo, TObject)
 public:
  TDBTypeInfo(uint16_t ADBType, std::string AName, bool ALengthAllowed, bool AScaleAllowed)
      : DBType(ADBType), Name(std::move(AName)), LengthAllowed(ALengthAllowed),
        ScaleAllowed(AScaleAllowed) {}
  // The provider's hundred: 2153 gives 2100.
  uint16_t GetProvider() const noexcept { return uint16_t(DBType / 100 * 100); }

  uint16_t DBType = 0;
  std::string Name;
  bool LengthAllowed = false;
  bool ScaleAllowed = false;
};

class TDBTypeInfos : public TObject {
  AX_CLASS(TDBTypeInfos, TObject)
 public:
  TDBTypeInfos() = default;
  ~TDBTypeInfos() override { Clear(); }

  int32_t GetCount() const { return FTypeInfos.Count(); }
  // EListError outside 0 .. count - 1.
  TDBTypeInfo* GetItem(int32_t Index) const;
  // A code registered before keeps its first entry.
  void Add(uint16_t DBType, const std::string& Name, bool LengthAllowed, bool ScaleAllowed);
  void Delete(int32_t Index);
  void Clear();
  TDBTypeInfo* FindTypeInfo(uint16_t DBType) const;
  // Name compared trimmed and upper-cased; Provider 0 admits every provider.
  TDBTypeInfo* FindTypeInfoByName(const std::string& Name, uint16_t Provider) const;
  // nullptr when the database side of a rule is valid; otherwise the error
  // for the caller to raise or drop.
  std::unique_ptr<EInvalidDBTypeMapping> ValidateDBTypeMapping(uint16_t DBType,
                                                               int32_t DBLengthMin,
                                                               int32_t DBLengthMax,
                                                               int32_t DBScaleMin,
                                                               int32_t DBScaleMax,
                                                               bool NoFieldName) const;

 private:
  TCRObjectList FTypeInfos;
};

// The process-wide registry; created by the unit's initialisation.
TDBTypeInfos* DBTypeInfos() noexcept;

// Unit initialisation and finalisation (TypeMapLayer.cpp).
void InitCRDataTypeMap();
void DoneCRDataTypeMap();

// ---------------------------------------------------------------------------
// Conversion routines

// The integer data types by name and C type, and the pairs of integer types
// the converters join (every ordered pair of two different types).
#define AX_INT_CTYPE_SInt8 int8_t
#define AX_INT_CTYPE_UInt8 uint8_t
#define AX_INT_CTYPE_SInt16 int16_t
#define AX_INT_CTYPE_UInt16 uint16_t
#define AX_INT_CTYPE_SInt32 int32_t
#define AX_INT_CTYPE_UInt32 uint32_t
#define AX_INT_CTYPE_SInt64 int64_t
#define AX_INT_CTYPE_UInt64 uint64_t
#define AX_INTEGER_TYPES(X) \
  X(SInt8) X(UInt8) X(SInt16) X(UInt16) X(SInt32) X(UInt32) X(SInt64) X(UInt64)
#define AX_INTEGER_PAIRS(X)                                                                   \
  X(SInt8, UInt8) X(SInt8, SInt16) X(SInt8, UInt16) X(SInt8, SInt32) X(SInt8, UInt32)         \
  X(SInt8, SInt64) X(SInt8, UInt64)                                                           \
  X(UInt8, SInt8) X(UInt8, SInt16) X(UInt8, UInt16) X(UInt8, SInt32) X(UInt8, UInt32)         \
  X(UInt8, SInt64) X(UInt8, UInt64)                                                           \
  X(SInt16, SInt8) X(SInt16, UInt8) X(SInt16, UInt16) X(SInt16, SInt32) X(SInt16, UInt32)     \
  X(SInt16, SInt64) X(SInt16, UInt64)                                                         \
  X(UInt16, SInt8) X(UInt16, UInt8) X(UInt16, SInt16) X(UInt16, SInt32) X(UInt16, UInt32)     \
  X(UInt16, SInt64) X(UInt16, UInt64)                                                         \
  X(SInt32, SInt8) X(SInt32, UInt8) X(SInt32, SInt16) X(SInt32, UInt16) X(SInt32, UInt32)     \
  X(SInt32, SInt64) X(SInt32, UInt64)                                                         \
  X(UInt32, SInt8) X(UInt32, UInt8) X(UInt32, SInt16) X(UInt32, UInt16) X(UInt32, SInt32)     \
  X(UInt32, SInt64) X(UInt32, UInt64)                                                         \
  X(SInt64, SInt8) X(SInt64, UInt8) X(SInt64, SInt16) X(SInt64, UInt16) X(SInt64, SInt32)     \
  X(SInt64, UInt32) X(SInt64, UInt64)                                                         \
  X(UInt64, SInt8) X(UInt64, UInt8) X(UInt64, SInt16) X(UInt64, UInt16) X(UInt64, SInt32)     \
  X(UInt64, UInt32) X(UInt64, SInt64)
// The other destinations of an integer source (tcMoney takes the Real64 one).
#define AX_INTEGER_OTHER_DESTS(X, S)                                                          \
  X(S, Real32) X(S, Real64) X(S, Real80) X(S, Bcd) X(S, BcdFmt) X(S, Bool) X(S, AnsiStr)     \
  X(S, WideStr) X(S, AnsiStrRef) X(S, WideStrRef) X(S, LobAnsi) X(S, LobWide) X(S, BinFixed) \
  X(S, BinVar) X(S, BinFixedRef) X(S, BinVarRef) X(S, VariantBox) X(S, LobBinary)

class TDataConverters : public TObject {
  AX_CLASS(TDataConverters, TObject)
 public:
  // ---- Numbers (status and text checks) ----
  static TConvertStatus MaxStatus(TConvertStatus A, TConvertStatus B) noexcept {
    return A > B ? A : B;
  }
  static TConvertStatus CheckNumberLength(const std::string& Text, int32_t MaxLen);
  static TConvertStatus CheckNumberPrecision(const std::string& Text, int32_t Precision,
                                             int32_t Scale);
  static TConvertStatus PadNumberScale(std::string& Text, int32_t Scale, int32_t MaxLen);

  // ---- Numbers to text ----
  static std::string IntegerToStr(int8_t V) { return ax::IntToStr(V); }
  static std::string IntegerToStr(uint8_t V) { return ax::IntToStr(V); }
  static std::string IntegerToStr(int16_t V) { return ax::IntToStr(V); }
  static std::string IntegerToStr(uint16_t V) { return ax::IntToStr(V); }
  static std::string IntegerToStr(int32_t V) { return ax::IntToStr(V); }
  static std::string IntegerToStr(uint32_t V) { return ax::IntToStr(V); }
  static std::string IntegerToStr(int64_t V) { return ax::IntToStr(V); }
  static std::string IntegerToStr(uint64_t V) { return ax::IntToStr(V); }
  // Currency is the value times 10,000.
  static std::string CurrencyToStr(int64_t V);
  static TConvertStatus SingleToStr(float V, std::string& Str, int32_t MaxLen);
  static TConvertStatus DoubleToStr(double V, std::string& Str, int32_t MaxLen);
  static TConvertStatus ExtendedToStr(Extended V, std::string& Str, int32_t MaxLen);
  static TConvertStatus SingleToStrPrec(float V, std::string& Str, int32_t Precision,
                                        int32_t Scale);
  static TConvertStatus DoubleToStrPrec(double V, std::string& Str, int32_t Precision,
                                        int32_t Scale);
  static TConvertStatus ExtendedToStrPrec(Extended V, std::string& Str, int32_t Precision,
                                          int32_t Scale);
  static TConvertStatus CurrencyToStrLen(int64_t V, std::string& Str, int32_t MaxLen);
  static TConvertStatus CurrencyToStrPrec(int64_t V, std::string& Str, int32_t Precision,
                                          int32_t Scale);
  static TConvertStatus BcdToStrLen(const TBcd& V, std::string& Str, int32_t MaxLen);
  static TConvertStatus BcdToStrPrec(const TBcd& V, std::string& Str, int32_t Precision,
                                     int32_t Scale);
  static std::string BoolToStr(int16_t V) { return V != 0 ? "True" : "False"; }

  // ---- Text to numbers ----
  static TConvertStatus StrToInt64Status(const std::string& Text, int64_t& V);
  static TConvertStatus StrToUInt64Status(const std::string& Text, uint64_t& V);
  static TConvertStatus StrToInt8(const std::string& Text, int8_t* Dest, bool Ignore);
  static TConvertStatus StrToUInt8(const std::string& Text, uint8_t* Dest, bool Ignore);
  static TConvertStatus StrToInt16(const std::string& Text, int16_t* Dest, bool Ignore);
  static TConvertStatus StrToUInt16(const std::string& Text, uint16_t* Dest, bool Ignore);
  static TConvertStatus StrToInt32(const std::string& Text, int32_t* Dest, bool Ignore);
  static TConvertStatus StrToUInt32(const std::string& Text, uint32_t* Dest, bool Ignore);
  static TConvertStatus StrToInt64(const std::string& Text, int64_t* Dest, bool Ignore);
  static TConvertStatus StrToUInt64(const std::string& Text, uint64_t* Dest, bool Ignore);
  static TConvertStatus StrToSingle(const std::string& Text, float* Dest, bool Ignore);
  static TConvertStatus StrToDouble(const std::string& Text, double* Dest, bool Ignore);
  // Writes the ten bytes of the 80-bit value.
  static TConvertStatus StrToExtended(const std::string& Text, void* Dest, bool Ignore);
  static TConvertStatus StrToCurrency(const std::string& Text, int64_t* Dest, int32_t Precision,
                                      int32_t Scale, bool Ignore);
  static TConvertStatus StrToBcd(const std::string& Text, TBcd* Dest, int32_t Precision,
                                 int32_t Scale, bool Ignore);
  static TConvertStatus StrToBool(const std::string& Text, int16_t* Dest, bool Ignore);
  // The first comma or point becomes C (0: the process decimal separator).
  static void SetDecimalSeparator(std::string& Text, char C = 0);
  // Reads at most the first 255 characters; an exponent form ("1.5E-3") is
  // laid out as a plain decimal first.
  static bool TryStrToBcd(const std::string& Text, TBcd& Bcd) noexcept;
  // Lays a number with an exponent ("-1.25E3", blanks around it allowed) out
  // as a plain decimal with the process decimal separator ("-1250"), and
  // gives its count of whole digits and of decimals. False when Text is not
  // a number in exponent form, or when it has more than 64 whole digits or
  // digits more than 255 places behind the separator.
  static bool LayOutExponent(const std::string& Text, std::string& Plain,
                             int32_t* WholeDigits = nullptr, int32_t* Places = nullptr);

  // ---- Integer narrowing ----
  static TConvertStatus CheckRangeInt32(int32_t V, int8_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt32(int32_t V, uint8_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt32(int32_t V, int16_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt32(int32_t V, uint16_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt32(int32_t V, uint32_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt32(int32_t V, uint64_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt64(int64_t V, int8_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt64(int64_t V, uint8_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt64(int64_t V, int16_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt64(int64_t V, uint16_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt64(int64_t V, int32_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt64(int64_t V, uint32_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeInt64(int64_t V, uint64_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeUInt64(uint64_t V, int8_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeUInt64(uint64_t V, uint8_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeUInt64(uint64_t V, int16_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeUInt64(uint64_t V, uint16_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeUInt64(uint64_t V, int32_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeUInt64(uint64_t V, uint32_t* Dest, bool Ignore);
  static TConvertStatus CheckRangeUInt64(uint64_t V, int64_t* Dest, bool Ignore);

  // ---- Floats, currency and packed decimals to integers and back ----
  static TConvertStatus SingleToInt64(float V, int64_t* Dest);
  static TConvertStatus SingleToUInt64(float V, uint64_t* Dest);
  static TConvertStatus DoubleToInt64(double V, int64_t* Dest);
  static TConvertStatus DoubleToUInt64(double V, uint64_t* Dest);
  static TConvertStatus ExtendedToInt64(Extended V, int64_t* Dest);
  static TConvertStatus ExtendedToUInt64(Extended V, uint64_t* Dest);
  static TConvertStatus CurrencyToInt64(int64_t V, int64_t* Dest);
  static TConvertStatus CurrencyToUInt64(int64_t V, uint64_t* Dest);
  static TConvertStatus ExtendedToCurrency(Extended X, int64_t* Dest, int32_t Precision,
                                           int32_t Scale, bool Ignore);
  static TConvertStatus DoubleToCurrency(double X, int64_t* Dest, int32_t Precision,
                                         int32_t Scale, bool Ignore);
  // A float as a count of 1/10,000: whole parts beyond 922337203685477 are
  // out of range (clamped), the fraction is rounded at the eighth decimal and
  // cut after the fourth; cut digits give csFractionTruncated, for a money
  // amount (Money) only beyond 900 units of the eighth decimal. Cur always
  // receives the value or its substitute.
  static TConvertStatus FloatToCurrencyUnits(Extended X, bool Money, int64_t& Cur);
  static TConvertStatus CheckCurrencyScale(int64_t V, int64_t* Dest, int32_t Precision,
                                           int32_t Scale, bool Ignore);
  static TConvertStatus CheckCurrencyScaleUnsigned(uint64_t V, uint64_t* Dest, int32_t Precision,
                                                   int32_t Scale, bool Ignore);
  // A whole part beyond 64 bits raises EConvertError.
  static TConvertStatus BcdToInt64(const TBcd& B, int64_t* Dest);
  static TConvertStatus BcdToUInt64(const TBcd& B, uint64_t* Dest);
  static TConvertStatus BcdToCurrency(const TBcd& B, int64_t* Dest, int32_t Precision,
                                      int32_t Scale, bool Ignore);
  static TConvertStatus CheckBcdPrecision(TBcd* Dest, int32_t Precision, int32_t Scale,
                                          bool Ignore, const TBcd& B);

  // ---- Text, bytes and large objects ----
  // Lengths and offsets count bytes for 8-bit text and bytes, UTF-16 units for
  // wide text. A negative SourceLen of a text copy means "up to the first zero
  // unit". Heap forms replace the buffer in *DestSlot.
  static TConvertStatus CopyAnsiString(const void* Source, int32_t SourceOffset,
                                       int32_t* SourceLen, void* Dest, int32_t DestOffset,
                                       int32_t* DestLen, bool Ignore);
  static TConvertStatus CopyWideString(const void* Source, int32_t SourceOffset,
                                       int32_t* SourceLen, void* Dest, int32_t DestOffset,
                                       int32_t* DestLen, bool Ignore);
  static TConvertStatus CopyAnsiStringToHeap(TStringHeap* Heap, const void* Source,
                                             int32_t SourceOffset, int32_t* SourceLen,
                                             void** DestSlot, int32_t DestOffset,
                                             int32_t* DestLen, bool Ignore);
  static TConvertStatus CopyWideStringToHeap(TStringHeap* Heap, const void* Source,
                                             int32_t SourceOffset, int32_t* SourceLen,
                                             void** DestSlot, int32_t DestOffset,
                                             int32_t* DestLen, bool Ignore);
  static TConvertStatus CopyBytes(const void* Source, int32_t SourceOffset, int32_t* SourceLen,
                                  void* Dest, int32_t DestOffset, int32_t* DestLen, bool Ignore);
  static TConvertStatus CopyBytesToVar(const void* Source, int32_t SourceOffset,
                                       int32_t* SourceLen, void* Dest, int32_t DestOffset,
                                       int32_t* DestLen, bool Ignore);
  static TConvertStatus CopyBytesToHeap(TStringHeap* Heap, const void* Source,
                                        int32_t SourceOffset, int32_t* SourceLen,
                                        void** DestSlot, int32_t DestOffset, int32_t* DestLen,
                                        bool Ignore);
  static TConvertStatus CopyBytesToHeapVar(TStringHeap* Heap, const void* Source,
                                           int32_t SourceOffset, int32_t* SourceLen,
                                           void** DestSlot, int32_t DestOffset,
                                           int32_t* DestLen, bool Ignore);
  static TConvertStatus CopyBytesExact(const void* Source, int32_t SourceSize, void* Dest,
                                       int32_t DestSize, bool Ignore);
  static TConvertStatus CopyVarBytesExact(const void* Source, void* Dest, int32_t DestSize,
                                          bool Ignore);
  static void BytesToAnsiStr(const void* Source, int32_t& Len, AnsiString& S);
  static void CharsToWideStr(const void* Source, int32_t& Len, WideString& S);
  static void FixedBytesToAnsiStr(const void* Source, int32_t& Len, AnsiString& S);
  static void FixedBytesToWideStr(const void* Source, int32_t& Len, WideString& S);
  static void VarBytesToAnsiStr(const void* Source, int32_t& Len, AnsiString& S);
  static void VarBytesToWideStr(const void* Source, int32_t& Len, WideString& S);

  // Large objects: Slot holds the TBlob. A missing object or one of the other
  // text kind that is not empty raises EAssertionFailed.
  static TConvertStatus WriteBlob(const void* Source, int32_t SourceOffset, int32_t* SourceLen,
                                  TBlob** Slot, int32_t DestOffset, int32_t* DestLen, bool Ignore);
  static TConvertStatus WriteAnsiStrToBlob(const AnsiString& Source, int32_t SourceOffset,
                                           int32_t* SourceLen, TBlob** Slot, int32_t DestOffset,
                                           int32_t* DestLen, bool Ignore);
  static TConvertStatus WriteWideStrToBlob(const WideString& Source, int32_t SourceOffset,
                                           int32_t* SourceLen, TBlob** Slot, int32_t DestOffset,
                                           int32_t* DestLen, bool Ignore, bool SetUnicode);
  static TConvertStatus ReadBlobExact(TBlob** Slot, void* Dest, int32_t DestSize, bool Ignore);
  static TConvertStatus ReadBlobToBytes(TBlob** Slot, int32_t SourceOffset, int32_t* SourceLen,
                                        void* Dest, int32_t DestOffset, int32_t* DestLen,
                                        bool Ignore);
  static TConvertStatus ReadBlobToVarBytes(TBlob** Slot, int32_t SourceOffset,
                                           int32_t* SourceLen, void* Dest, int32_t DestOffset,
                                           int32_t* DestLen, bool Ignore);
  static TConvertStatus ReadBlobToHeapBytes(TStringHeap* Heap, TBlob** Slot, int32_t SourceOffset,
                                            int32_t* SourceLen, void** DestSlot,
                                            int32_t DestOffset, int32_t* DestLen, bool Ignore);
  static TConvertStatus ReadBlobToHeapVarBytes(TStringHeap* Heap, TBlob** Slot,
                                               int32_t SourceOffset, int32_t* SourceLen,
                                               void** DestSlot, int32_t DestOffset,
                                               int32_t* DestLen, bool Ignore);
  // DestLen below 0 (or a room of -1) reads everything.
  static TConvertStatus ReadBlobAnsiStr(TBlob** Slot, int32_t* SourceOffset, int32_t* SourceLen,
                                        int32_t DestOffset, int32_t DestLen, AnsiString& S);
  static TConvertStatus ReadBlobWideStr(TBlob** Slot, int32_t* SourceOffset, int32_t* SourceLen,
                                        int32_t DestOffset, int32_t DestLen, WideString& S,
                                        bool NeedUnicode);
  static TConvertStatus ReadBlobAnsiAsWide(TBlob** Slot, int32_t* SourceOffset,
                                           int32_t* SourceLen, int32_t DestOffset,
                                           int32_t DestLen, WideString& S);
  static TConvertStatus ReadBlobWideAsAnsi(TBlob** Slot, int32_t* SourceOffset,
                                           int32_t* SourceLen, int32_t DestOffset,
                                           int32_t DestLen, AnsiString& S, bool NeedUnicode);

  // ---- GUIDs, variants and plain copies ----
  // Dest takes the 38-character braced text and a zero byte.
  static TConvertStatus StrToGuid(const AnsiString& Text, int32_t* SourceLen, void* Dest,
                                  int32_t* DestLen, bool Ignore);
  static TConvertStatus BytesToGuidStr(const void* Source, int32_t* SourceLen, void* Dest,
                                       int32_t* DestLen, bool Ignore);
  static TConvertStatus GuidStrToBytes(const char* Text, int32_t Len, void* Dest,
                                       int32_t DestLen, bool Ignore);
  // The 16 bytes of a GUID text: a leading brace and the dashes skipped, the
  // hexadecimal digit pairs read from the left up to the first pair that is
  // not two hexadecimal digits; the bytes after it are zero.
  static void GuidTextToBytes(const char* Text, int32_t Len, uint8_t (&Out)[16]);
  static TConvertStatus GetVariantData(const Variant& V, const void*& Data, int32_t& Size);
  static TConvertStatus CopyValue1(TConvertInfo& Info);
  static TConvertStatus CopyValue2(TConvertInfo& Info);
  static TConvertStatus CopyValue4(TConvertInfo& Info);
  static TConvertStatus CopyValue8(TConvertInfo& Info);
  static TConvertStatus CopyBlobRef(TConvertInfo& Info);

  // ---- Converters from integer types ----
  // One per pair: SInt8ToUInt8 ... UInt64ToLobBinary. The source is read and
  // numbers are written with the width of their type (1, 2, 4 or 8 bytes).
  // Out-of-line and large-object destinations, and tcVariantBox, take the
  // slot holding the buffer, TBlob or TVariantObject at Dest; a missing
  // object raises EAssertionFailed.
#define AX_DECLARE_INT_CONVERTER(S, D) static TConvertStatus S##To##D(TConvertInfo& Info);
#define AX_DECLARE_INT_SOURCE(S) AX_INTEGER_OTHER_DESTS(AX_DECLARE_INT_CONVERTER, S)
  AX_INTEGER_PAIRS(AX_DECLARE_INT_CONVERTER)
  AX_INTEGER_TYPES(AX_DECLARE_INT_SOURCE)
#undef AX_DECLARE_INT_SOURCE
#undef AX_DECLARE_INT_CONVERTER

  // ---- Dates and times ----
  // Day numbers count from 0001-01-01 (day 1; 693594 is 1899-12-30), times of
  // day are milliseconds since midnight, "milliseconds" are day number times
  // 86,400,000 plus the time of day, and a packed time stamp holds the day
  // number in its high 32 bits and the time of day in its low 32 bits. The
  // text routines count TSQLTimeStamp::Fraction in millionths of a second.

  // Drops one trailing AM/PM marker, or trailing fraction letters and a point,
  // from a time format longer than Limit.
  static std::string TrimTimeFormat(const std::string& Format, int32_t Limit);
  static TConvertStatus DateToStr(int32_t Day, std::string& Str, const std::string& Format);
  static TConvertStatus TimeToStr(int32_t MSecs, std::string& Str, const std::string& Format);
  // A value below one day raises EConvertError.
  static TConvertStatus DateTimeToStr(double MSecs, std::string& Str, const std::string& Format);
  static TConvertStatus SQLTimeStampToStr(const TSQLTimeStamp& TS, int32_t Digits,
                                          std::string& Str, const std::string& Format,
                                          const TFormatSettings& Settings);
  static TConvertStatus SQLTimeStampOffsetToStr(const TSQLTimeStampOffset& TS, int32_t Digits,
                                                std::string& Str, const std::string& Format);

  static bool TryStrToDateFmt(const std::string& Text, const std::string& Format,
                              TDateTime& Value);
  static bool TryStrToTimeFmt(const std::string& Text, const std::string& Format,
                              TDateTime& Value);
  static bool TryStrToDateTimeFmt(const std::string& Text, const std::string& Format,
                                  TDateTime& Value);
  static TConvertStatus StrToDate(const std::string& Text, const std::string& Format,
                                  int32_t* Dest, bool Ignore);
  static TConvertStatus StrToTime(const std::string& Text, const std::string& Format,
                                  int32_t* Dest, bool Ignore);
  static TConvertStatus StrToDateTime(const std::string& Text, const std::string& Format,
                                      double* Dest, bool Ignore);
  // Cuts the fraction of a second off a date and time text; Fraction is in
  // millionths (0 when nothing was cut). Raises EConvertError when the
  // fraction is not made of decimal digits.
  static std::string SplitTimeFraction(const std::string& Text, const TFormatSettings& Settings,
                                       uint32_t& Fraction);
  static bool ParseSQLTimeStamp(const std::string& Text, const std::string& Format,
                                TSQLTimeStamp& TS);
  static TConvertStatus StrToSQLTimeStamp(const std::string& Text, const std::string& Format,
                                          TSQLTimeStamp* Dest, bool Ignore);
  static TConvertStatus StrToSQLTimeStampOffset(const std::string& Text,
                                                const std::string& Format,
                                                TSQLTimeStampOffset* Dest, bool Ignore);

  static TConvertStatus MSecsToTimeStamp(double MSecs, int64_t& TimeStamp);
  // A day number of 0 or less or a negative time raises EConvertError. The
  // fraction comes in milliseconds, as from every date-time conversion.
  static void TimeStampToSQLTimeStamp(int64_t TimeStamp, TSQLTimeStamp& TS);
  static void TimeStampToSQLTimeStampOffset(int64_t TimeStamp, TSQLTimeStampOffset& TS);
  static void SQLTimeStampToLocalOffset(const TSQLTimeStamp& Source, TSQLTimeStampOffset& Dest);
  static void SQLTimeStampOffsetToLocal(const TSQLTimeStampOffset& Source, TSQLTimeStamp& Dest);
  static TConvertStatus SQLTimeStampToTimeStamp(const TSQLTimeStamp& TS, int64_t& TimeStamp);
  static TConvertStatus SQLTimeStampOffsetToTimeStamp(const TSQLTimeStampOffset& TS,
                                                      int64_t& TimeStamp);
  static TConvertStatus SQLTimeStampToDate(const TSQLTimeStamp& TS, int32_t& Day);
  static TConvertStatus SQLTimeStampToTime(const TSQLTimeStamp& TS, int32_t& MSecs);
  static TConvertStatus ValidateSQLTimeStamp(TSQLTimeStamp& TS);
  static TConvertStatus ValidateSQLTimeStampOffset(TSQLTimeStampOffset& TS);
  static TConvertStatus CheckSQLTimeStamp(const TSQLTimeStamp& TS, TSQLTimeStamp& Checked);
  static TConvertStatus CheckSQLTimeStampOffset(const TSQLTimeStampOffset& TS,
                                                TSQLTimeStampOffset& Checked);

  // ---- Converters from text, large objects and bytes (TextBytes) ----
  // AnsiStrToSInt8 ... BinFixedRefToGuidStr; the lists are in
  // CRDataTypeMap.TextBytes.h.
#define AX_DECLARE_TB_CONVERTER(S, D) static TConvertStatus S##To##D(TConvertInfo& Info);
  AX_TB_ALL_CONVERTERS(AX_DECLARE_TB_CONVERTER)
#undef AX_DECLARE_TB_CONVERTER
  // ---- end of the TextBytes block ----

  // ---- Converters from dates, time stamps, variants and GUID text (DateVariant) ----
  // DateToDateTimeVal ... GuidStrToBinVarRef; the lists are in
  // CRDataTypeMap.DateVariant.h.
#define AX_DECLARE_DV_CONVERTER(S, D) static TConvertStatus S##To##D(TConvertInfo& Info);
  AX_DV_ALL_CONVERTERS(AX_DECLARE_DV_CONVERTER)
#undef AX_DECLARE_DV_CONVERTER
  // ---- end of the DateVariant block ----

  // ---- Converters from floating-point, decimal and boolean values (Float) ----
  // Real32ToSInt8 ... BoolToVariantBox and MoneyToBcd; the lists are in
  // CRDataTypeMap.Float.h.
#define AX_DECLARE_FLOAT_CONVERTER(S, D) static TConvertStatus S##To##D(TConvertInfo& Info);
  AX_FLOAT_ALL_CONVERTERS(AX_DECLARE_FLOAT_CONVERTER)
#undef AX_DECLARE_FLOAT_CONVERTER
  // ---- end of the Float block ----
};

// ---------------------------------------------------------------------------
// Size routines of the built-in conversions

class TSizeConverters : public TObject {
  AX_CLASS(TSizeConverters, TObject)
 public:
  static int32_t SameSize(int32_t Value) { return Value; }
  static int32_t DoubleSize(int32_t Value) { return int32_t(uint32_t(Value) << 1); }
  static int32_t HalfSize(int32_t Value) { return int32_t(uint32_t(Value) >> 1); }
  static int32_t ZeroSize(int32_t) { return 0; }
  static int32_t Size20(int32_t) { return 20; }
  static int32_t Size32(int32_t) { return 32; }
  // The length of a GUID text with braces.
  static int32_t Size38(int32_t) { return 38; }
};

// ---------------------------------------------------------------------------
// Converter manager

// The converters of one provider: the fetch converters (which data type a
// result field of a database type is fetched as) and the on-demand
// converters between data types. The constructor registers the built-in
// table of 756 on-demand pairs; a provider's manager adds its own after it.
class TConverterManager : public TObject {
  AX_CLASS(TConverterManager, TObject)
 public:
  // Number of on-demand pairs the constructor registers.
  static constexpr int32_t BuiltInCount = 756;

  TConverterManager();
  ~TConverterManager() override;
  TConverterManager(const TConverterManager&) = delete;
  TConverterManager& operator=(const TConverterManager&) = delete;

  // Fetch converters; "List does not allow duplicates" for a key and bounds
  // already present (the offered converter then stays with the caller).
  TFetchConverter* RegisterFetchConverter(std::unique_ptr<TFetchConverter>&& Converter);
  TFetchConverter* AddFetchConverter(uint16_t DBType, uint16_t DataType);
  TFetchConverter* AddFetchConverterMethods(uint16_t DBType, uint16_t DataType,
                                            uint16_t FieldType, TConvertProcedure GetConverter,
                                            TConvertProcedure PutConverter);
  TFetchConverter* AddFetchConverterRange(uint16_t DBType, int32_t DBLengthMin,
                                          int32_t DBLengthMax, int32_t DBScaleMin,
                                          int32_t DBScaleMax, uint16_t DataType);
  TFetchConverter* AddFetchConverterRangeMethods(uint16_t DBType, int32_t DBLengthMin,
                                                 int32_t DBLengthMax, int32_t DBScaleMin,
                                                 int32_t DBScaleMax, uint16_t DataType,
                                                 uint16_t FieldType,
                                                 TConvertProcedure GetConverter,
                                                 TConvertProcedure PutConverter);
  TFetchConverter* FindFetchConverter(uint16_t DBType, int32_t Length, int32_t Scale,
                                      uint16_t DataType) const;
  void ClearFetchConverters() noexcept;

  // On-demand converters; "List does not allow duplicates" for a pair
  // already present.
  TOnDemandConverter* RegisterOnDemandConverter(std::unique_ptr<TOnDemandConverter>&& Converter);
  TOnDemandConverter* AddOnDemandConverter(uint16_t SourceType, uint16_t DestType,
                                           TConvertProcedure GetConverter,
                                           TConvertProcedure PutConverter,
                                           TCalcSizeFunc LengthConverter = {},
                                           TCalcSizeFunc ScaleConverter = {});
  TOnDemandConverter* FindOnDemandConverter(uint16_t SourceType, uint16_t DestType) const;
  void ClearOnDemandConverters() noexcept;
  void CloneOnDemandWithSource(uint16_t SourceType, uint16_t DestType, uint16_t NewSourceType);
  void CloneOnDemandWithDest(uint16_t SourceType, uint16_t DestType, uint16_t NewDestType);
  void CloneOnDemandForType(uint16_t OldType, uint16_t NewType);

  const TFetchConverterDictionary& FetchConverters() const noexcept { return *FFetchConverters; }
  const TOnDemandConverterDictionary& OnDemandConverters() const noexcept {
    return *FOnDemandConverters;
  }

  // Default formats of mapping rules to date, time and date-time types.
  virtual std::string GetDateFormat() const { return {}; }
  virtual std::string GetTimeFormat() const { return {}; }
  virtual std::string GetDateTimeFormat() const { return {}; }
  // The provider base of the manager's database type codes.
  virtual uint16_t GetDBProvider() const { return 0; }

 private:
  void RegisterBuiltIn();

  std::unique_ptr<TFetchConverterDictionary> FFetchConverters;
  std::unique_ptr<TOnDemandConverterDictionary> FOnDemandConverters;
};

// ---------------------------------------------------------------------------
// Mapping rules

// Result fields of a name, or of a database type within length and scale
// bounds (-1: open), are presented with another length, scale and format.
class TMapRule : public TCollectionItem {
  AX_CLASS(TMapRule, TCollectionItem)
 public:
  explicit TMapRule(TCollection* Collection) : TCollectionItem(Collection) {}
  // The provider base of DBType.
  uint16_t GetProvider() const noexcept { return uint16_t(DBType / 100 * 100); }

  std::string FieldName;
  uint16_t DBType = 0;
  int32_t DBLengthMin = -1;
  int32_t DBLengthMax = -1;
  int32_t DBScaleMin = -1;
  int32_t DBScaleMax = -1;
  int32_t FieldLength = -1;
  int32_t FieldScale = -1;
  std::string Format;
  bool IgnoreErrors = false;

 protected:
  // Copies the rule's fields into another TMapRule; any other destination
  // is left as it is.
  void AssignTo(TPersistent* Dest) const override;
};

// A rule that also names the data type the mapped field gets.
class TCRMapRule : public TMapRule {
  AX_CLASS(TCRMapRule, TMapRule)
 public:
  explicit TCRMapRule(TCollection* Collection) : TMapRule(Collection) {}

  uint16_t FieldType = 0;

 protected:
  void AssignTo(TPersistent* Dest) const override;
};

class TMapRules : public TCollection {
  AX_CLASS(TMapRules, TCollection)
 public:
  explicit TMapRules(TCollectionItemClass ItemClass) : TCollection(ItemClass) {}
  TMapRule* GetItem(int32_t Index) const {
    return static_cast<TMapRule*>(TCollection::GetItem(Index));
  }
  void SetItem(int32_t Index, const TMapRule* Rule) { TCollection::SetItem(Index, Rule); }
};

// The rules of a connection or a record set. Each provider derives its own
// class, which names its converter manager.
class TCRMapRules : public TMapRules {
  AX_CLASS(TCRMapRules, TMapRules)
 public:
  // The class of the rules the collection makes (TCRMapRule or a descendant).
  static TCollectionItemClass GetMapRuleClass();
  TCRMapRules() : TCRMapRules(GetMapRuleClass()) {}
  ~TCRMapRules() override = default;

  // The provider's converter manager; the base raises "The %s function must
  // be overriden".
  virtual TConverterManager* GetConverterManager() const;

  TCRMapRule* GetItem(int32_t Index) const {
    return static_cast<TCRMapRule*>(TCollection::GetItem(Index));
  }
  void SetItem(int32_t Index, const TCRMapRule* Rule) { TCollection::SetItem(Index, Rule); }

  // Validates the database side against DBTypeInfos() and appends a rule;
  // an invalid rule raises EInvalidDBTypeMapping, or with IgnoreInvalidRules
  // gives nullptr and adds nothing.
  TCRMapRule* AddDBTypeRule(const std::string& FieldName, uint16_t DBType, int32_t DBLengthMin,
                            int32_t DBLengthMax, int32_t DBScaleMin, int32_t DBScaleMax,
                            uint16_t FieldType, int32_t FieldLength, int32_t FieldScale,
                            bool IgnoreErrors, const std::string& Format);
  static bool RuleMatches(const TMapRule& Rule, uint16_t DBType, int32_t Length, int32_t Scale);
  // The first rule for the field name (case-insensitive) whose database
  // side matches; a rule of database type 0 matches any.
  TCRMapRule* FindFieldRule(const std::string& FieldName, uint16_t DBType, int32_t Length,
                            int32_t Scale) const;
  // The first rule of that database type whose bounds match.
  TCRMapRule* FindDBTypeRule(uint16_t DBType, int32_t Length, int32_t Scale) const;
  // Format when given, else the manager's default for a date, time or
  // date-time FieldType.
  std::string GetDefaultFormat(const TCRMapRule& Rule, const std::string& Format) const;

  bool Enabled = true;
  bool IgnoreInvalidRules = false;

 protected:
  explicit TCRMapRules(TCollectionItemClass ItemClass) : TMapRules(ItemClass) {}
};

}  // namespace ax
