// Column data types, values, column sets, column lists and null masks.
#include <gtest/gtest.h>

#include "jet/JetDataType.h"
#include "jet/JetFormat.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.Rows.h"
#include "jet/JetTable.Values.h"
#include "memdata/MemData.h"

using namespace ax;

TEST(JetDataType, TableRowsAndRefusals) {
  TJetFormat F3(jtJet3), F4(jtJet4);
  for (int Code : {14, 21, 100, 253}) {
    try {
      TJetDataType T(uint8_t(Code), &F4);
      FAIL() << Code;
    } catch (const EJetError& E) {
      EXPECT_EQ(std::string(E.what()), "Unrecognized data type " + std::to_string(Code));
    }
  }
  EXPECT_EQ(TJetDataType(254, &F4).Name, "Unsupported Fixed");
  EXPECT_EQ(TJetDataType(255, &F4).DataType, tcLobBinary);
  int32_t N = 0;
  JetDataTypeTable(N);
  EXPECT_EQ(N, 22);

  TJetDataType Text3(jdtText, &F3), Text4(jdtText, &F4);
  EXPECT_EQ(Text3.MaxSize, 510);
  EXPECT_EQ(Text3.LengthInUnits(100, &F3), 100);
  EXPECT_EQ(Text4.LengthInUnits(100, &F4), 50);
  EXPECT_EQ(TJetDataType(jdtMemo, &F4).UnitSize, 2);

  TJetDataType Long(jdtLong, &F4), Bin(jdtBinary, &F4);
  EXPECT_EQ(Long.EffectiveLength(-1), 4);
  EXPECT_EQ(Long.EffectiveLength(2), 4);
  EXPECT_EQ(Long.EffectiveLength(6), 6);
  EXPECT_EQ(Bin.EffectiveLength(10), 10);
  try {
    Bin.EffectiveLength(-1);
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Unexpected fixed length -1");
  }
}

TEST(JetDataType, Classification) {
  struct Case { int Provider; int Code; } Cases[] = {
      {5000, 0}, {5001, 10}, {5006, 10}, {5007, 2}, {5009, 3}, {5011, 3}, {5010, 4}, {5013, 19},
      {5015, 6}, {5017, 7}, {5018, 5}, {5020, 16}, {5024, 8}, {5027, 1}, {5030, 11}, {5033, 12},
      {5034, 0}};
  for (const auto& C : Cases) EXPECT_EQ(TJetDataType::FromProviderType(C.Provider), C.Code) << C.Provider;
  EXPECT_EQ(TJetDataType::FromVirtualType(vrInteger), 4);
  EXPECT_EQ(TJetDataType::FromVirtualType(vrWideString), 10);
  EXPECT_EQ(TJetDataType::FromVirtualType(vrBlob), 11);
  EXPECT_TRUE(TJetDataType::IsBinary(15));
  EXPECT_FALSE(TJetDataType::IsNumeric(18));
  TJetFormat F(jtJet4);
  EXPECT_TRUE(TJetDataType(18, &F).IsCompatible(4));   // Complex groups with numbers
  EXPECT_TRUE(TJetDataType(8, &F).IsCompatible(7));
  EXPECT_FALSE(TJetDataType(8, &F).IsCompatible(8));   // a date is not a number
  EXPECT_FALSE(TJetDataType(1, &F).IsCompatible(1));
  EXPECT_TRUE(TJetDataType(10, &F).IsCompatible(12));
  EXPECT_TRUE(TJetDataType(9, &F).IsCompatible(11));
}

TEST(JetValue, SetValueDerivesType) {
  struct Case { Variant V; int Type; } Cases[] = {
      {Variant(true), 4}, {Variant(int16_t(3)), 4}, {Variant(int64_t(1) << 40), 4},
      {Variant(Currency::FromInt64(2)), 7}, {Variant(1.5), 7}, {Variant::FromDate(1.0), 8},
      {Variant("x"), 10}, {Variant(u"x"), 10}, {Variant::Null(), 0}, {Variant(), 0}};
  for (const auto& C : Cases) {
    TJetValue V;
    V.SetValue(C.V);
    EXPECT_EQ(V.DataType, C.Type) << VarTypeAsText(C.V.VarType());
  }
  TJetValue V(jdtLong, Variant(int32_t(1)));
  TBlob* B = NewShared<TBlob>(false);
  Variant Shared;
  B->ToVariant(Shared);
  try {
    V.SetValue(Shared);
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Unknown variant type");
  }
  B->Release();
  EXPECT_EQ(V.DataType, jdtLong);  // the old type stays
}

TEST(JetValue, Compare) {
  TJetFormat F(jtJet4);
  TJetDataType Text(jdtText, &F), Long(jdtLong, &F), Bin(jdtBinary, &F), Bool(jdtBoolean, &F),
      Date(jdtDateTime, &F);
  TJetValue Null, A(jdtText, Variant("abc")), B(jdtText, Variant("ABC"));
  EXPECT_EQ(TJetValue::Compare(Null, Null, Text, jmSIMPLE), 0);
  EXPECT_EQ(TJetValue::Compare(Null, A, Text, jmSIMPLE), -2);
  EXPECT_EQ(TJetValue::Compare(A, Null, Text, jmSIMPLE), -2);
  EXPECT_EQ(TJetValue::Compare(A, B, Text, jmCASE_INSENSITIVE), 0);
  EXPECT_EQ(TJetValue::Compare(A, B, Text, jmSIMPLE), 1);
  TJetValue Ten(jdtLong, Variant(int32_t(10))), Nine(jdtLong, Variant(int32_t(9)));
  EXPECT_EQ(TJetValue::Compare(Ten, Nine, Long, jmSIMPLE), 1);
  TJetValue T10(jdtText, Variant("10")), T9(jdtText, Variant("9"));
  EXPECT_EQ(TJetValue::Compare(T10, T9, Text, jmSIMPLE), -1);
  TJetValue X(jdtBinary, VarArrayFromBytes(TBytes{1})), Y(jdtBinary, VarArrayFromBytes(TBytes{1}));
  EXPECT_EQ(TJetValue::Compare(X, Y, Bin, jmSIMPLE), -2);
  TJetValue True(jdtBoolean, Variant(true)), False(jdtBoolean, Variant(false));
  EXPECT_EQ(TJetValue::Compare(False, True, Bool, jmSIMPLE), -1);
  EXPECT_EQ(TJetValue::Compare(True, False, Bool, jmSIMPLE), 1);
  EXPECT_EQ(TJetValue::Compare(True, True, Bool, jmSIMPLE), 0);
  // Dates compare as numbers: 2024-01-10 is after 2024-01-09 and after
  // 1999-12-31, although their texts would say otherwise in some forms.
  TJetValue D10(jdtDateTime, Variant::FromDate(45301.0)), D9(jdtDateTime, Variant::FromDate(45300.0)),
      Old(jdtDateTime, Variant::FromDate(36525.75));
  EXPECT_EQ(TJetValue::Compare(D10, D9, Date, jmSIMPLE), 1);
  EXPECT_EQ(TJetValue::Compare(D9, D10, Date, jmSIMPLE), -1);
  EXPECT_EQ(TJetValue::Compare(Old, D9, Date, jmSIMPLE), -1);
  EXPECT_EQ(TJetValue::Compare(D9, TJetValue(jdtDateTime, Variant::FromDate(45300.0)), Date, jmSIMPLE), 0);
}

TEST(JetValue, Readers) {
  TJetValue Bin(jdtBinary, VarArrayFromBytes(TBytes{1, 2}));
  EXPECT_TRUE(Bin.GetAsBytes().empty());
  TJetValue Ole(jdtOle, VarArrayFromBytes(TBytes{1, 2}));
  EXPECT_EQ(Ole.GetAsBytes(), (TBytes{1, 2}));
  TJetValue Null;
  EXPECT_EQ(Null.GetAsInteger(), 0);
  EXPECT_EQ(Null.GetAsString(), "");
  TJetFormat F(jtJet4);
  TJetValue DateText(jdtText, Variant("2024-01-10 12:00:00"));
  EXPECT_DOUBLE_EQ(DateText.GetAsDateTime(&F), 45301.5);
  TBlob* B = NewShared<TBlob>(false);
  B->SetAsString("blob text");
  Variant V;
  B->ToVariant(V);
  TJetValue FromBlob(jdtMemo, V);
  EXPECT_EQ(FromBlob.GetAsString(), "blob text");
  B->Release();
}

TEST(JetColumnSet, EntriesAndLookups) {
  TJetColumnSet S;
  int32_t I = S.AddName("Name");
  TJetValue* V = S.GetValue(I);
  ASSERT_NE(V, nullptr);
  EXPECT_TRUE(V->IsNull());
  EXPECT_EQ(S.GetValue(I), V);  // stored, not made again
  EXPECT_EQ(S.FindValue("absent"), nullptr);
  EXPECT_EQ(S.GetInteger("absent"), 0);
  EXPECT_EQ(S.GetString("absent"), "");
  S.AddInteger("ID", 42);
  S.AddText("TYPE", "t");
  S.AddInteger("id", 7);  // a later entry of the same name loses lookups
  EXPECT_EQ(S.GetInteger("id"), 42);
  EXPECT_EQ(S.GetString("type"), "t");
  EXPECT_TRUE(S.Contains("Id"));
  auto* Fresh = new TJetValue(jdtLong, Variant(int32_t(5)));
  EXPECT_TRUE(S.SetValueByName("ID", Fresh));
  EXPECT_EQ(S.GetInteger("ID"), 5);
  S.SetValue(1, Fresh);  // the same object again is kept
  EXPECT_EQ(S.GetInteger("ID"), 5);
  TJetValue Outside(jdtLong, Variant(int32_t(1)));
  EXPECT_FALSE(S.SetValueByName("none", &Outside));
  EXPECT_THROW(S.GetValue(99), EListError);
  auto Sized = TJetColumnSet::CreateSized(3);
  EXPECT_EQ(Sized->GetCount(), 3);
  EXPECT_EQ(Sized->GetName(2), "");
}

TEST(JetColumns, SortOnceAndFind) {
  TJetFormat F(jtJet4);
  F.SetCodePage(0);
  TJetColumns L(true);
  int Numbers[] = {3, 1, 2};
  int Display[] = {0, 2, 1};
  for (int I = 0; I < 3; ++I) {
    auto C = TJetColumn::CreateBare(nullptr, uint8_t(jdtLong + I), &F);
    C->Name = "C" + std::to_string(Numbers[I]);
    C->ColumnNumber = Numbers[I];
    C->DisplayIndex = Display[I];
    L.Add(C.release());
  }
  L.Sort(csColumnNumber);
  EXPECT_EQ(L[0]->ColumnNumber, 1);
  EXPECT_EQ(L[2]->ColumnNumber, 3);
  L.Sort(csDisplayIndex);  // already sorted: the first order stays
  EXPECT_EQ(L[0]->ColumnNumber, 1);
  EXPECT_EQ(L.FindByName("c2")->ColumnNumber, 2);
  EXPECT_EQ(L.FindByNumber(3)->Name, "C3");
  EXPECT_EQ(L.FindByType(jdtLong)->Name, "C3");
  EXPECT_EQ(L.FindByName("none"), nullptr);
}

TEST(JetColumns, CalculatedColumnsAfterTheirSources) {
  TJetColumns L(true);
  const char* Names[] = {"Total", "Net", "Tax"};
  std::vector<std::vector<std::string>> Deps = {{"Net", "Tax"}, {}, {"Net"}};
  for (int I = 0; I < 3; ++I) {
    auto C = TJetColumn::CreateBare(nullptr, jdtDouble);
    C->Name = Names[I];
    C->Dependencies = Deps[size_t(I)];
    L.Add(C.release());
  }
  L.Sort(csCalcFields);
  EXPECT_EQ(L[0]->Name, "Net");
  EXPECT_EQ(L[1]->Name, "Tax");
  EXPECT_EQ(L[2]->Name, "Total");
}

TEST(JetNullMask, BitsByColumnNumber) {
  TJetNullMask M(9);
  EXPECT_EQ(M.ByteCount, 2);
  EXPECT_TRUE(M.IsNullNumber(8));
  M.SetNotNullNumber(8);
  EXPECT_EQ(M.Bytes[1], 1);
  EXPECT_FALSE(M.IsNullNumber(8));
  EXPECT_TRUE(M.IsNullNumber(9));   // outside the mask
  EXPECT_TRUE(M.IsNullNumber(-1));
  EXPECT_THROW(M.SetNotNullNumber(9), EJetError);
  TJetByteBuffer B;
  B.PutBytes(TBytes{0x05});  // shorter than the mask
  B.Rewind();
  TJetNullMask R(9);
  R.Read(B);
  EXPECT_FALSE(R.IsNullNumber(0));
  EXPECT_TRUE(R.IsNullNumber(1));
  EXPECT_FALSE(R.IsNullNumber(2));
  EXPECT_TRUE(R.IsNullNumber(8));
}

TEST(JetRowState, ResetKeepsHeaderRowId) {
  TJetRowState S(nullptr);
  S.HeaderRowId = MakeRowId(4, 2);
  S.FinalRowId = MakeRowId(9, 1);
  S.RowStatus = jrOVERFLOW;
  S.Reset();
  EXPECT_EQ(S.RowStatus, jrINIT);
  EXPECT_TRUE(SameRowId(S.GetFinalRowId(), MakeRowId(4, 2)));
  EXPECT_FALSE(S.IsValid());
  try {
    S.SetOverflowRowId(MakeRowId(1, 1));
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Row is not an overflow row");
  }
}
