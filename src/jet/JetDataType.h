// Column data types of Access tables: the table of type codes stored in
// column descriptors, the per-column type object and the classification of
// codes (numeric, fractional, text, binary).
#pragma once

#include <cstdint>
#include <string>

#include "jet/JetConsts.h"
#include "rtl/Object.h"

namespace ax {

class TJetFormat;

// Kinds of values the SQL layer hands to the engine.
enum TVirtualType : uint8_t {
  vrNull, vrInteger, vrFloat, vrString, vrAnsiString, vrWideString, vrBlob
};

// Access type codes.
enum : uint8_t {
  jdtNull = 0,
  jdtBoolean = 1,
  jdtByte = 2,
  jdtInteger = 3,
  jdtLong = 4,
  jdtCurrency = 5,
  jdtSingle = 6,
  jdtDouble = 7,
  jdtDateTime = 8,
  jdtBinary = 9,
  jdtText = 10,
  jdtOle = 11,
  jdtMemo = 12,
  jdtUnknown0D = 13,
  jdtGuid = 15,
  jdtNumeric = 16,
  jdtUnknown11 = 17,
  jdtComplex = 18,
  jdtBigInt = 19,
  jdtDateTimeExt = 20,
  jdtUnsupportedFixed = 254,
  jdtUnsupported = 255,
};

// One row of the type table.
struct TJetTypeDesc {
  uint8_t Code;
  const char* Name;
  uint16_t DataType;
  int32_t FixedSize;
  int32_t DefaultSize;
  int32_t MaxSize;
  bool HasPrecision;
  int32_t DefaultScale;
  int32_t DefaultPrecision;
  int32_t UnitSize;
};

// The 22 rows of the type table, in table order.
const TJetTypeDesc* JetDataTypeTable(int32_t& Count) noexcept;

// The type of one column: a copy of its table row adjusted for the format.
class TJetDataType : public TObject {
  AX_CLASS(TJetDataType, TObject)
 public:
  // Raises "Unrecognized data type %d" for a code without a row.
  TJetDataType(uint8_t ACode, const TJetFormat* Format);

  static const TJetTypeDesc* FindTypeDesc(uint8_t Code) noexcept;
  static uint8_t FromVirtualType(TVirtualType VT) noexcept;
  static uint8_t FromProviderType(int32_t ProviderType) noexcept;
  static bool IsFractional(uint8_t Code) noexcept;
  static bool IsNumeric(uint8_t Code) noexcept;
  static bool IsText(uint8_t Code) noexcept;
  static bool IsBinary(uint8_t Code) noexcept;

  bool IsTextType() const noexcept { return IsText(Code); }
  bool IsVariableLength() const noexcept { return FixedSize < 0; }
  // Whether a value of the other type can be compared with this type.
  bool IsCompatible(uint8_t Other) const noexcept;
  // The length a column of this type takes; raises "Unexpected fixed length
  // %d" for a variable-length type asked with -1.
  int32_t EffectiveLength(int32_t ALength) const {
    if (FixedSize >= 0) return ALength == -1 || ALength < FixedSize ? FixedSize : ALength;
    return VariableLength(ALength);
  }
  // A byte length in the type's length units (characters for text).
  int32_t LengthInUnits(int32_t ByteLength, const TJetFormat* Format) const noexcept;

  uint8_t Code = 0;
  std::string Name;
  uint16_t DataType = 0;
  int32_t FixedSize = 0;
  int32_t DefaultSize = 0;
  int32_t MaxSize = 0;
  bool HasPrecision = false;
  int32_t DefaultScale = 0;
  int32_t DefaultPrecision = 0;
  int32_t UnitSize = 0;

 private:
  // The length of a variable-length type, which must be given.
  int32_t VariableLength(int32_t ALength) const;
};

}  // namespace ax
