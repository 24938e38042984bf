// Column descriptors read from descriptor blocks built here byte by byte,
// and the properties a column takes from its table's property maps.
#include <gtest/gtest.h>

#include "jet/JetByteBuffer.h"
#include "jet/JetFormat.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.Properties.h"
#include "jet/JetTable.h"

using namespace ax;

namespace {

// The bytes of one descriptor that the cases vary; the column number (3),
// variable-column index (2), fixed offset (9) and length (20) are fixed.
struct Desc {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint8_t ExtFlags = 0;
  int SortCode = 0;
  uint8_t SortVersion = 0;  // Jet4 and later only
  uint8_t B11 = 0, B12 = 0;  // precision and scale (Jet4), code page (Jet3)
};

void Put16(TBytes& B, size_t At, int V) {
  B[At] = uint8_t(V);
  B[At + 1] = uint8_t(V >> 8);
}

// A definition buffer with 5 leading bytes, then the descriptor.
std::unique_ptr<TJetByteBuffer> Build(const TJetFormat& F, const Desc& D) {
  const size_t At = 5;
  TBytes B(At + size_t(F.ColumnBlockSize), 0);
  B[At + F.ColumnOffsetType] = D.Type;
  Put16(B, At + F.ColumnOffsetNumber, 3);
  Put16(B, At + F.ColumnOffsetVarIndex, 2);
  Put16(B, At + F.ColumnOffsetFixedOffset, 9);
  Put16(B, At + F.ColumnOffsetLength, 20);
  B[At + F.ColumnOffsetFlags] = D.Flags;
  if (F.ColumnOffsetExtFlags >= 0) B[At + F.ColumnOffsetExtFlags] = D.ExtFlags;
  // bytes 11 and 12 first: in Jet4 the sort code overlays them
  B[At + 11] = D.B11;
  B[At + 12] = D.B12;
  if (D.SortCode) {
    Put16(B, At + F.ColumnOffsetSortOrder, D.SortCode);
    if (F.SortOrderSize == 4) B[At + F.ColumnOffsetSortOrder + 3] = D.SortVersion;
  }
  auto Buf = std::make_unique<TJetByteBuffer>(0, joLITTLE_ENDIAN);
  Buf->PutBytes(B);
  Buf->Restart();
  return Buf;
}

// A table with empty property maps, as the definition reader makes it.
struct Table {
  TJetFormat F;
  TJetTable T;
  explicit Table(TJetEngineType E) : F(E) {
    F.SetCodePage(E == jtJet3 ? 1252 : 0);
    T.PropertyMaps = std::make_unique<TJetPropertyMaps>(&T);
    T.PropertyMaps->Format = &F;
  }
  std::unique_ptr<TJetColumn> Column(const Desc&, TJetByteBuffer& B) {
    return std::make_unique<TJetColumn>(&T, &B, 5, "Col", 0, &F);
  }
};

}  // namespace

TEST(JetColumn, DescriptorFields) {
  struct Case {
    const char* What;
    TJetEngineType Engine;
    Desc D;
    uint8_t TypeCode;
    bool Variable;
    int VarLenIndex, FixedOffset;
    TJetSortOrderType Order;
    int Precision, Scale, CodePage;
    bool Auto, Hyperlink, Compressed, Calculated;
  } Cases[] = {
      {"fixed Long Integer; bytes 11-12 are no precision", jtJet4, {4, 0x01, 0, 0, 0, 7, 3},
       jdtLong, false, 0, 9, joGeneral97, 0, 0, 0, false, false, false, false},
      {"variable Long Integer", jtJet4, {4, 0x00}, jdtLong, true, 2, 0, joGeneral97, 0, 0, 0,
       false, false, false, false},
      {"auto number by bit 0x04", jtJet4, {4, 0x05}, jdtLong, false, 0, 9, joGeneral97, 0, 0, 0,
       true, false, false, false},
      {"auto number by bit 0x40", jtJet4, {15, 0x41}, jdtGuid, false, 0, 9, joGeneral97, 0, 0, 0,
       true, false, false, false},
      // Bit 0x40 marks an auto number on Replication ID columns only; Jet3
      // files carry flags 0x42/0x43 on ordinary columns.
      {"Jet3 text with flags 0x42", jtJet3, {10, 0x42, 0, 0, 0, 0xE4, 0x04}, jdtText, true, 2, 0,
       joGeneral97, 0, 0, 1252, false, false, false, false},
      {"Jet3 date with flags 0x43", jtJet3, {8, 0x43}, jdtDateTime, false, 0, 9, joGeneral97, 0, 0,
       0, false, false, false, false},
      {"Jet3 currency with flags 0x43", jtJet3, {5, 0x43}, jdtCurrency, false, 0, 9, joGeneral97,
       0, 0, 0, false, false, false, false},
      {"Jet3 Integer with flags 0x43", jtJet3, {3, 0x43}, jdtInteger, false, 0, 9, joGeneral97, 0,
       0, 0, false, false, false, false},
      {"Long Integer with bit 0x40 only", jtJet4, {4, 0x41}, jdtLong, false, 0, 9, joGeneral97, 0,
       0, 0, false, false, false, false},
      {"Jet3 Long Integer auto number 0x47", jtJet3, {4, 0x47}, jdtLong, false, 0, 9, joGeneral97,
       0, 0, 0, true, false, false, false},
      {"Decimal precision and scale", jtJet4, {16, 0x01, 0, 0, 0, 18, 4}, jdtNumeric, false, 0, 9,
       joGeneral97, 18, 4, 0, false, false, false, false},
      {"text 1033 version 1", jtJet4, {10, 0, 0x01, 1033, 1}, jdtText, true, 2, 0, joGeneral, 0, 0,
       0, false, false, true, false},
      {"text 1033 version 0", jtJet4, {10, 0, 0, 1033, 0}, jdtText, true, 2, 0, joGeneralLegacy,
       0, 0, 0, false, false, false, false},
      {"text 1033 version 255 keeps the format's", jtJet4, {10, 0, 0, 1033, 255}, jdtText, true,
       2, 0, joGeneralLegacy, 0, 0, 0, false, false, false, false},
      {"text 1031 version 0 keeps the format's (Jet4)", jtJet4, {10, 0, 0, 1031, 0}, jdtText,
       true, 2, 0, joGeneralLegacy, 0, 0, 0, false, false, false, false},
      {"text 1031 version 1", jtJet4, {10, 0, 0, 1031, 1}, jdtText, true, 2, 0, joGeneral, 0, 0, 0,
       false, false, false, false},
      {"text 1031 version 0 (Jet14)", jtJet14, {10, 0, 0, 1031, 0}, jdtText, true, 2, 0,
       joGeneral, 0, 0, 0, false, false, false, false},
      {"text without sort code takes the format's", jtJet4, {10, 0}, jdtText, true, 2, 0,
       joGeneralLegacy, 0, 0, 0, false, false, false, false},
      {"hyperlink Long Text", jtJet4, {12, 0x80, 0, 1033, 1}, jdtMemo, true, 2, 0, joGeneral, 0, 0,
       0, false, true, false, false},
      {"Jet3 text without sort code; code page", jtJet3, {10, 0, 0, 0, 0, 0xE4, 0x04}, jdtText,
       true, 2, 0, joGeneral97, 0, 0, 1252, false, false, false, false},
      {"Jet3 text 1031", jtJet3, {10, 0, 0, 1031}, jdtText, true, 2, 0, joGeneral97, 0, 0, 0,
       false, false, false, false},
      {"calculated without a result type", jtJet12, {4, 0x01, 0x80}, jdtLong, false, 0, 9,
       joGeneral97, 0, 0, 0, false, false, false, true},
      {"an unknown fixed type keeps its bytes", jtJet4, {0x30, 0x01}, jdtUnsupportedFixed, false,
       0, 9, joGeneral97, 0, 0, 0, false, false, false, false},
      {"an unknown variable type keeps its bytes", jtJet4, {0x30, 0x00}, jdtUnsupported, true, 2,
       0, joGeneral97, 0, 0, 0, false, false, false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Table T(C.Engine);
    auto B = Build(T.F, C.D);
    auto Col = T.Column(C.D, *B);
    EXPECT_EQ(Col->TypeCode, C.TypeCode);
    EXPECT_EQ(Col->StoredTypeCode, C.D.Type);
    EXPECT_EQ(Col->ColumnNumber, 3);
    EXPECT_EQ(Col->Length, 20);
    EXPECT_EQ(Col->IsVariableLength, C.Variable);
    EXPECT_EQ(Col->VarLenIndex, C.VarLenIndex);
    EXPECT_EQ(Col->FixedOffset, C.FixedOffset);
    EXPECT_EQ(Col->SortOrderType, C.Order);
    EXPECT_EQ(Col->Precision, C.Precision);
    EXPECT_EQ(Col->Scale, C.Scale);
    EXPECT_EQ(Col->CodePage, C.CodePage);
    EXPECT_EQ(Col->IsAutoNumber, C.Auto);
    EXPECT_EQ(Col->IsHyperlink, C.Hyperlink);
    EXPECT_EQ(Col->IsCompressedUnicode, C.Compressed);
    EXPECT_EQ(Col->IsCalculated, C.Calculated);
    ASSERT_NE(Col->DataType, nullptr);
    EXPECT_EQ(Col->DataType->Code, C.TypeCode);
  }
}

TEST(JetColumn, DescriptorRefusals) {
  struct Case { const char* What; TJetEngineType Engine; Desc D; const char* Message; } Cases[] = {
      {"sort code 1031 version 5", jtJet4, {10, 0, 0, 1031, 5}, "Unsupported sort order"},
      {"sort code 1031 version 255", jtJet4, {10, 0, 0, 1031, 255}, "Unsupported sort order"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Table T(C.Engine);
    auto B = Build(T.F, C.D);
    try {
      T.Column(C.D, *B);
      FAIL() << "accepted";
    } catch (const EJetError& E) {
      EXPECT_STREQ(E.what(), C.Message);
    }
  }
  // a descriptor that runs past the definition is refused, not read
  Table T(jtJet4);
  auto B = Build(T.F, Desc{4, 0x01});
  EXPECT_THROW(TJetColumn(&T.T, B.get(), 6, "Col", 0, &T.F), EJetError);
  EXPECT_THROW(TJetColumn(&T.T, B.get(), -1, "Col", 0, &T.F), EJetError);
}

TEST(JetColumn, PropertiesOfTheColumn) {
  Table T(jtJet12);
  TJetPropertyMap* M = T.T.PropertyMaps->GetMap("COL", 1);
  M->AddProperty("ResultType", jdtByte, std::make_unique<TJetValue>(jdtByte, Variant(uint8_t(4))),
                 false);
  M->AddProperty("Expression", jdtMemo, std::make_unique<TJetValue>(jdtMemo, Variant("[A]+1")),
                 false);
  M->AddProperty("Required", jdtByte, std::make_unique<TJetValue>(jdtByte, Variant(uint8_t(255))),
                 false);
  M->AddProperty("AllowZeroLength", jdtByte,
                 std::make_unique<TJetValue>(jdtByte, Variant(uint8_t(0))), false);
  M->AddProperty("DefaultValue", jdtMemo, std::make_unique<TJetValue>(jdtMemo, Variant("=7")),
                 false);
  // a calculated column stored as text whose result type is Long Integer
  Desc D{10, 0x01, 0x80};
  auto B = Build(T.F, D);
  auto Col = T.Column(D, *B);
  EXPECT_EQ(Col->StoredTypeCode, jdtText);
  EXPECT_EQ(Col->TypeCode, jdtLong);
  EXPECT_EQ(Col->Expression.AsString(), "[A]+1");
  EXPECT_TRUE(Col->Required);
  EXPECT_FALSE(Col->AllowZeroLength);
  EXPECT_EQ(Col->DefaultValue.AsString(), "=7");
  // the result type counts only for calculated columns
  Desc Plain{10, 0x00, 0x00, 1033, 1};
  auto B2 = Build(T.F, Plain);
  EXPECT_EQ(T.Column(Plain, *B2)->TypeCode, jdtText);

  // a column without properties gets an empty map of type 1 and the defaults
  Table U(jtJet4);
  Desc L{4, 0x01};
  auto B3 = Build(U.F, L);
  auto Bare = U.Column(L, *B3);
  EXPECT_FALSE(Bare->Required);
  EXPECT_TRUE(Bare->AllowZeroLength);
  EXPECT_TRUE(Bare->DefaultValue.IsNull());
  TJetPropertyMap* Made = U.T.PropertyMaps->FindMap("col");
  ASSERT_NE(Made, nullptr);
  EXPECT_EQ(Made->MapType, 1);
  EXPECT_EQ(Made->GetCount(), 0);
}
