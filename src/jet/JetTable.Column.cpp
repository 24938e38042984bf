// Column descriptors: reading a column's descriptor block and its properties.
#include "jet/JetTable.Column.h"

#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"
#include "jet/JetTable.Properties.h"
#include "jet/JetTable.Rows.h"

namespace ax {

namespace {

// Maps a stored sort-order version to a sort type: 1 gives joGeneral, 0 joGeneralLegacy, -1
// joGeneral97. Any other version yields the caller's Default, so an unknown version never throws
// here.
TJetSortOrderType SortTypeOfVersion(int32_t Version, TJetSortOrderType Default) {
  switch (Version) {
    case 1: return joGeneral;
    case 0: return joGeneralLegacy;
    case -1: return joGeneral97;
    default: return Default;
  }
}

// A property value as a boolean or an integer. A value of a kind that does
// not convert (a damaged property map) counts as absent.
bool PropertyBool(const Variant& V, bool Absent) {
  // A null or empty value means the property is missing, so the caller's default applies. For
  // example, a missing Required becomes false.
  if (V.IsNull() || V.IsEmpty()) return Absent;
  try {
    return V.AsBoolean();
  } catch (const EVariantError&) {
    return Absent;
  } catch (const EConvertError&) {
    return Absent;
  }
}

// Out is written only on success. On false it is left untouched, so the caller's variable keeps
// its prior value.
bool PropertyInt(const Variant& V, int32_t& Out) {
  if (V.IsNull() || V.IsEmpty()) return false;
  try {
    Out = V.AsInteger();
    return true;
  } catch (const EVariantError&) {
    return false;
  } catch (const EConvertError&) {
    return false;
  }
}

}  // namespace

TJetSortOrder TJetColumn::ReadSortOrder(TJetByteBuffer& Buffer, int64_t Offset,
                                        const TJetFormat& Format) {
  return ReadJetSortOrder(Buffer, Offset, Format);
}

// Reads the descriptor block at DescriptorOffset within DefinitionBuffer. AFormat must be
// non-null, since it is dereferenced at once.
TJetColumn::TJetColumn(TJetTable* ATable, TJetByteBuffer* ADefinitionBuffer,
                       int32_t ADescriptorOffset, const std::string& AName, int32_t ADisplayIndex,
                       TJetFormat* AFormat)
    : Table(ATable),
      Database(ATable ? ATable->Database : nullptr),
      Format(AFormat),
      DefinitionBuffer(ADefinitionBuffer),
      Name(AName),
      DescriptorOffset(ADescriptorOffset),
      DisplayIndex(ADisplayIndex) {
  TJetByteBuffer& B = *DefinitionBuffer;
  const TJetFormat& F = *Format;
  const int64_t D = DescriptorOffset;
  // Checks that the whole block lies in the buffer before any field is read, so a truncated
  // definition fails here rather than partway through.
  B.CheckRange(D, F.ColumnBlockSize);

  TJetPropertyMap* Props = nullptr;
  // Looks up the property map by column name. Without a table or property maps, the
  // calculated-column settings, Required, AllowZeroLength and DefaultValue keep their member
  // defaults.
  if (Table && Table->PropertyMaps) Props = Table->PropertyMaps->GetMap(Name, 1);

  TypeCode = B.GetByteAt(D + F.ColumnOffsetType);
  // StoredTypeCode keeps the descriptor's code. TypeCode may be replaced below, by a calculated
  // column's ResultType or by an unsupported type.
  StoredTypeCode = TypeCode;
  Flags = B.GetByteAt(D + F.ColumnOffsetFlags);
  ExtFlags = F.ColumnOffsetExtFlags >= 0 ? B.GetByteAt(D + F.ColumnOffsetExtFlags) : 0;

  // Either of the two top ext-flag bits marks a calculated column. Its ResultType property then
  // becomes TypeCode, so values are typed by their result rather than the stored code.
  IsCalculated = (ExtFlags & 0xC0) != 0;
  if (IsCalculated && Props) {
    int32_t RT = 0;
    if (PropertyInt(Props->GetValue("ResultType", Variant::Null()), RT))
      TypeCode = static_cast<uint8_t>(RT);
    Expression = Props->GetValue("Expression", Variant::Null());
  }

  // A type code this engine does not know (a newer product's type) makes
  // the column an unsupported one rather than the whole table unreadable;
  // its values are the stored bytes.
  if (!TJetDataType::FindTypeDesc(TypeCode))
    TypeCode = (Flags & 0x01) ? jdtUnsupportedFixed : jdtUnsupported;
  DataType = std::make_unique<TJetDataType>(TypeCode, Format);

  if (TypeCode == jdtText || TypeCode == jdtMemo) {
    // The provisional type comes from the format's default sort-order version, or joGeneral97 when
    // that version is unknown.
    TJetSortOrderType Provisional = SortTypeOfVersion(F.DefaultSortOrder.Version, joGeneral97);
    SortOrderType = Provisional;
    SortOrder = ReadSortOrder(B, D + F.ColumnOffsetSortOrder, F);
    // For code 1033, an unknown version keeps the provisional type. Other codes must carry version
    // -1, 0 or 1, or the constructor throws. Version 0 on a format that is neither Jet3 nor at
    // least Jet14 also keeps the provisional type.
    if (SortOrder.Code == 1033) {
      SortOrderType = SortTypeOfVersion(SortOrder.Version, Provisional);
    } else if (SortOrder.Version == -1) {
      SortOrderType = joGeneral97;
    } else if (SortOrder.Version == 1) {
      SortOrderType = joGeneral;
    } else if (SortOrder.Version == 0) {
      if (F.EngineType == jtJet3)
        SortOrderType = joGeneral97;
      else if (F.EngineType >= jtJet14)
        SortOrderType = joGeneral;
    } else {
      throw EJetError("Unsupported sort order");
    }
    CodePage = F.ColumnOffsetCodePage >= 0 ? B.GetShortAt(D + F.ColumnOffsetCodePage) : 0;
    KeyCodePage = F.FileCodePage;
    KeyEncoding = F.FileTextEncoding;
    // The stored number is unsigned, as the header's is.
    const int32_t Own = uint16_t(CodePage);
    // A Jet3 column with its own nonzero code page, different from the file's, keys its text with
    // that code page. This happens only when the format knows an encoding for it; otherwise the
    // file's code page and encoding stay.
    if (F.EngineType == jtJet3 && Own != 0 && Own != F.FileCodePage) {
      if (Encoding* E = F.Jet3EncodingOf(Own)) {
        KeyCodePage = Own;
        KeyEncoding = E;
      }
    }
    IsCompressedUnicode = (ExtFlags & 0x01) != 0;
    if (TypeCode == jdtMemo) IsHyperlink = (Flags & 0x80) != 0;
  }

  if (TypeCode == jdtComplex && F.ColumnOffsetComplexId >= 0)
    ComplexId = B.GetIntAt(D + F.ColumnOffsetComplexId);

  if (DataType->HasPrecision) {
    Precision = B.GetByteAt(D + F.ColumnOffsetPrecision);
    Scale = B.GetByteAt(D + F.ColumnOffsetScale);
  }

  ColumnNumber = B.GetShortAt(D + F.ColumnOffsetNumber);
  Length = B.GetShortAt(D + F.ColumnOffsetLength);

  // When flag bit 0x01 is set, the column is fixed length: FixedOffset locates its value and
  // VarLenIndex is 0. When it is clear, the reverse holds.
  IsVariableLength = (Flags & 0x01) == 0;
  // Bit 0x04 marks an auto number; bit 0x40 only on a Replication ID column
  // (Jet3 files set it, as 0x42, on text, date, currency and integer columns
  // that are no auto numbers).
  IsAutoNumber = (Flags & 0x04) != 0 || ((Flags & 0x40) != 0 && TypeCode == jdtGuid);
  Flags02 = (Flags & 0x02) != 0;

  if (IsVariableLength) {
    VarLenIndex = B.GetShortAt(D + F.ColumnOffsetVarIndex);
    FixedOffset = 0;
  } else {
    FixedOffset = B.GetShortAt(D + F.ColumnOffsetFixedOffset);
    VarLenIndex = 0;
  }

  // The default given to GetValue matches the one given to PropertyBool. An absent property and an
  // unconvertible one therefore give the same result: Required false, AllowZeroLength true.
  if (Props) {
    Required = PropertyBool(Props->GetValue("Required", Variant(false)), false);
    AllowZeroLength = PropertyBool(Props->GetValue("AllowZeroLength", Variant(true)), true);
    DefaultValue = Props->GetValue("DefaultValue", Variant::Null());
  }

  // Page holders for long-value writes: LvPage holds the page being filled, and LvNextPage the
  // page chosen for a chain's next row.
  LvPage = std::make_unique<TJetPageHolder>();
  LvNextPage = std::make_unique<TJetPageHolder>();
}

// Builds a column without reading any descriptor. Format falls back to the database's format when
// none is given, and the sort type is set to joGeneral97.
std::unique_ptr<TJetColumn> TJetColumn::CreateBare(TJetTable* ATable, uint8_t ATypeCode,
                                                   TJetFormat* AFormat) {
  std::unique_ptr<TJetColumn> C(new TJetColumn());
  C->Table = ATable;
  C->Database = ATable ? ATable->Database : nullptr;
  C->Format = AFormat ? AFormat : (C->Database ? C->Database->Format.get() : nullptr);
  C->TypeCode = ATypeCode;
  C->StoredTypeCode = ATypeCode;
  C->SortOrderType = joGeneral97;
  return C;
}

TJetColumn::~TJetColumn() = default;

// Throws, naming the column, instead of dereferencing a null Format.
const TJetFormat& TJetColumn::Fmt() const {
  if (!Format) throw EJetError("Column \"%s\" has no format", {NulEscaped(Name, '"')});
  return *Format;
}

// Converts Length to units through the data type. Without a DataType, as for a column from
// CreateBare, the raw Length is returned.
int32_t TJetColumn::LengthInUnits() const {
  if (DataType) return DataType->LengthInUnits(Length, Format);
  return Length;
}

}  // namespace ax
