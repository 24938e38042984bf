// The type table of Access column types.
#include "jet/JetDataType.h"

#include "jet/JetFormat.h"
#include "memdata/MemData.h"

namespace ax {

namespace {

constexpr int32_t MaxLobSize = 1073741823;

constexpr TJetTypeDesc kTypes[] = {
    {0, "Null", tcNone, 0, 0, 0, false, 0, 0, 0},
    {1, "Yes/No", tcBool, 0, 0, 0, false, 0, 0, 0},
    {2, "Byte", tcUInt8, 1, 0, 0, false, 0, 0, 0},
    {3, "Integer", tcSInt16, 2, 0, 0, false, 0, 0, 0},
    {4, "Long Integer", tcSInt32, 4, 0, 0, false, 0, 0, 0},
    {5, "Currency", tcMoney, 8, 0, 0, false, 4, 19, 1},
    {6, "Single", tcReal32, 4, 0, 0, false, 0, 0, 0},
    {7, "Double", tcReal64, 8, 0, 0, false, 0, 0, 0},
    {8, "Date/Time", tcDateTimeVal, 8, 0, 0, false, 0, 0, 0},
    {9, "Binary", tcBinVar, -1, 255, 255, false, 0, 0, 1},
    {10, "Short Text", tcAnsiStr, -1, 0, 255, false, 0, 0, -1},
    {11, "OLE Object", tcLobBinary, -1, 0, MaxLobSize, false, 0, 0, 1},
    {12, "Long Text", tcLobAnsi, -1, 0, MaxLobSize, false, 0, 0, -1},
    {13, "Unknown", tcBinVar, -1, 255, 255, false, 0, 0, 1},
    {15, "Replication ID", tcGuidStr, 16, 0, 0, false, 0, 0, 0},
    {16, "Decimal", tcBcdFmt, 17, 17, 17, true, 0, 18, 1},
    {17, "Unknown", tcBinFixed, 3992, 0, 0, false, 0, 0, 0},
    {18, "Complex", tcUInt32, 4, 0, 0, false, 0, 0, 0},
    {19, "Large Number", tcSInt64, 8, 0, 0, false, 0, 0, 0},
    {20, "Date/Time Extended", tcSqlStamp, 42, 0, 0, false, 0, 0, 1},
    {254, "Unsupported Fixed", tcNone, -1, 0, 0, false, 0, 0, 0},
    {255, "Unsupported", tcLobBinary, -1, 0, MaxLobSize, false, 0, 0, 1},
};

}  // namespace

const TJetTypeDesc* JetDataTypeTable(int32_t& Count) noexcept {
  Count = static_cast<int32_t>(sizeof(kTypes) / sizeof(kTypes[0]));
  return kTypes;
}

const TJetTypeDesc* TJetDataType::FindTypeDesc(uint8_t Code) noexcept {
  for (const TJetTypeDesc& D : kTypes)
    if (D.Code == Code) return &D;
  return nullptr;
}

TJetDataType::TJetDataType(uint8_t ACode, const TJetFormat* Format) {
  const TJetTypeDesc* D = FindTypeDesc(ACode);
  if (!D) throw EJetError("Unrecognized data type %d", {int32_t(ACode)});
  Code = D->Code;
  Name = D->Name;
  DataType = D->DataType;
  FixedSize = D->FixedSize;
  DefaultSize = D->DefaultSize;
  MaxSize = D->MaxSize;
  HasPrecision = D->HasPrecision;
  DefaultScale = D->DefaultScale;
  DefaultPrecision = D->DefaultPrecision;
  UnitSize = D->UnitSize;
  if (Format) {
    if (Code == jdtText) {
      DefaultSize = Format->MaxTextSize;
      MaxSize = Format->MaxTextSize;
      UnitSize = Format->TextSizeUnit;
    } else if (Code == jdtMemo) {
      UnitSize = Format->TextSizeUnit;
    }
  }
}

uint8_t TJetDataType::FromVirtualType(TVirtualType VT) noexcept {
  switch (VT) {
    case vrInteger: return jdtLong;
    case vrFloat: return jdtDouble;
    case vrString:
    case vrAnsiString:
    case vrWideString: return jdtText;
    case vrBlob: return jdtOle;
    default: return jdtNull;
  }
}

uint8_t TJetDataType::FromProviderType(int32_t T) noexcept {
  if (T >= 5001 && T <= 5006) return jdtText;
  if (T == 5007 || T == 5008) return jdtByte;
  if (T == 5009 || T == 5011) return jdtInteger;
  if (T == 5010 || T == 5012) return jdtLong;
  if (T == 5013 || T == 5014) return jdtBigInt;
  if (T == 5015) return jdtSingle;
  if (T == 5016 || T == 5017) return jdtDouble;
  if (T == 5018) return jdtCurrency;
  if (T >= 5019 && T <= 5021) return jdtNumeric;
  if (T >= 5022 && T <= 5026) return jdtDateTime;
  if (T == 5027) return jdtBoolean;
  if (T >= 5028 && T <= 5031) return jdtOle;
  if (T == 5032 || T == 5033) return jdtMemo;
  return jdtNull;
}

bool TJetDataType::IsFractional(uint8_t C) noexcept {
  return C == jdtCurrency || C == jdtSingle || C == jdtDouble || C == jdtNumeric;
}

bool TJetDataType::IsNumeric(uint8_t C) noexcept {
  return C == jdtByte || C == jdtInteger || C == jdtLong || C == jdtBigInt || IsFractional(C);
}

bool TJetDataType::IsText(uint8_t C) noexcept { return C == jdtText || C == jdtMemo; }

bool TJetDataType::IsBinary(uint8_t C) noexcept {
  return C == jdtBinary || C == jdtOle || C == jdtUnknown0D || C == jdtGuid ||
         C == jdtUnknown11 || C == jdtDateTimeExt || C == jdtUnsupportedFixed ||
         C == jdtUnsupported;
}

bool TJetDataType::IsCompatible(uint8_t Other) const noexcept {
  if (Code == jdtNull || Code == jdtBoolean) return false;
  if ((Code >= jdtByte && Code <= jdtDateTime) || Code == jdtNumeric || Code == jdtComplex ||
      Code == jdtBigInt)
    return IsNumeric(Other);
  if (IsText(Code)) return IsText(Other);
  return IsBinary(Other);
}

int32_t TJetDataType::VariableLength(int32_t ALength) const {
  if (ALength == -1) throw EJetError("Unexpected fixed length %d", {int32_t(-1)});
  return ALength;
}

int32_t TJetDataType::LengthInUnits(int32_t ByteLength, const TJetFormat* Format) const noexcept {
  if (IsText(Code)) {
    int32_t U = Format && Format->TextUnitSize > 0 ? Format->TextUnitSize : 1;
    return ByteLength / U;
  }
  if (UnitSize >= 1) return ByteLength / UnitSize;
  return ByteLength;
}

}  // namespace ax
