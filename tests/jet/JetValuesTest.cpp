// Column data types, values, column sets, column lists and null masks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "jet/JetDataType.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.Keys.h"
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
  // Yes ranks before No, as in an ascending index
  TJetValue True(jdtBoolean, Variant(true)), False(jdtBoolean, Variant(false));
  EXPECT_EQ(TJetValue::Compare(False, True, Bool, jmSIMPLE), 1);
  EXPECT_EQ(TJetValue::Compare(True, False, Bool, jmSIMPLE), -1);
  EXPECT_EQ(TJetValue::Compare(True, True, Bool, jmSIMPLE), 0);
  EXPECT_EQ(TJetValue::Compare(False, TJetValue(jdtLong, Variant(int32_t(0))), Bool, jmSIMPLE), 0);
  // Dates compare as numbers: 2024-01-10 is after 2024-01-09 and after
  // 1999-12-31, although their texts would say otherwise in some forms.
  TJetValue D10(jdtDateTime, Variant::FromDate(45301.0)), D9(jdtDateTime, Variant::FromDate(45300.0)),
      Old(jdtDateTime, Variant::FromDate(36525.75));
  EXPECT_EQ(TJetValue::Compare(D10, D9, Date, jmSIMPLE), 1);
  EXPECT_EQ(TJetValue::Compare(D9, D10, Date, jmSIMPLE), -1);
  EXPECT_EQ(TJetValue::Compare(Old, D9, Date, jmSIMPLE), -1);
  EXPECT_EQ(TJetValue::Compare(D9, TJetValue(jdtDateTime, Variant::FromDate(45300.0)), Date, jmSIMPLE), 0);
}

TEST(JetValue, CompareDateWithTextThatIsNoDate) {
  // A date column tested against a text that names no date compares the
  // texts, as a text column would, instead of failing the whole search.
  TJetFormat F(jtJet4);
  TJetDataType Date(jdtDateTime, &F);
  TJetValue D(jdtDateTime, Variant::FromDate(45301.0));
  for (const char* T : {"not a date", "", "2024-13-45"}) {
    SCOPED_TRACE(T);
    TJetValue S(jdtText, Variant(T));
    int32_t Want = D.GetAsString() == T ? 0 : D.GetAsString() > std::string(T) ? 1 : -1;
    EXPECT_EQ(TJetValue::Compare(D, S, Date, jmSIMPLE), Want);
  }
}

TEST(JetValue, CompareBinaryAndGuidBytewise) {
  TJetFormat F(jtJet4);
  TJetDataType Bin(jdtBinary, &F), Guid(jdtGuid, &F), Ole(jdtOle, &F);
  auto B = [](TBytes X) { return TJetValue(jdtBinary, VarArrayFromBytes(X)); };
  struct Case { TBytes A, B; int32_t Want; } Cases[] = {
      {{1}, {1}, 0},
      {{0x80}, {0x7F}, 1},          // unsigned bytes
      {{1, 2}, {1, 2, 0}, -1},      // a prefix first, even before a zero byte
      {{}, {0}, -1},
      {{2}, {1, 0xFF, 0xFF}, 1},
      {{0xFF, 0}, {0xFF, 0}, 0},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(TJetValue::Compare(B(C.A), B(C.B), Bin, jmSIMPLE), C.Want);
    EXPECT_EQ(TJetValue::Compare(B(C.B), B(C.A), Bin, jmSIMPLE), -C.Want);
  }
  // a blob holds the same bytes as an array
  TBlob* Blob = NewShared<TBlob>(false);
  Blob->SetAsBytes(TBytes{1, 2, 3});
  Variant Shared;
  Blob->ToVariant(Shared);
  EXPECT_EQ(TJetValue::Compare(TJetValue(jdtBinary, Shared), B({1, 2, 3}), Bin, jmSIMPLE), 0);
  Blob->Release();
  // GUIDs by their 16 bytes with the leading fields big-endian, so upper
  // and lower case texts of one GUID are equal
  TJetValue G1(jdtGuid, Variant("{00000001-0000-0000-0000-000000000000}")),
      G2(jdtGuid, Variant("{00000000-FFFF-0000-0000-000000000000}")),
      G3(jdtGuid, Variant("{0000000a-0000-0000-0000-000000000000}")),
      G4(jdtGuid, Variant("{0000000A-0000-0000-0000-000000000000}"));
  EXPECT_EQ(TJetValue::Compare(G1, G2, Guid, jmSIMPLE), 1);
  EXPECT_EQ(TJetValue::Compare(G3, G4, Guid, jmSIMPLE), 0);
  EXPECT_EQ(TJetValue::Compare(G1, G3, Guid, jmSIMPLE), -1);
  // what has no bytes cannot be ordered; OLE objects are not ordered
  EXPECT_EQ(TJetValue::Compare(G1, TJetValue(jdtGuid, Variant("not a guid")), Guid, jmSIMPLE), -2);
  EXPECT_EQ(TJetValue::Compare(B({1}), TJetValue(jdtLong, Variant(int32_t(1))), Bin, jmSIMPLE), -2);
  TJetValue O(jdtOle, VarArrayFromBytes(TBytes{1}));
  EXPECT_EQ(TJetValue::Compare(O, O, Ole, jmSIMPLE), -2);
}

TEST(JetValue, CompareExtendedDates) {
  TJetFormat F(jtJet14);
  TJetDataType Ext(jdtDateTimeExt, &F);
  auto T = [](const char* S) { return TJetValue(jdtDateTimeExt, Variant(S)); };
  EXPECT_EQ(TJetValue::Compare(T("2021-06-14 22:45:12.3456789"), T("2021-06-14 22:45:12.3456788"),
                               Ext, jmSIMPLE), 1);
  EXPECT_EQ(TJetValue::Compare(T("0100-06-14 12:45:00.0000000"), T("1765-06-14 12:45:00.0000000"),
                               Ext, jmSIMPLE), -1);
  // search values in other forms: fewer digits, a date
  EXPECT_EQ(TJetValue::Compare(T("2001-02-03 04:05:06.0000000"),
                               TJetValue(jdtText, Variant("2001-02-03 04:05:06")), Ext, jmSIMPLE), 0);
  EXPECT_EQ(TJetValue::Compare(T("2001-02-03 12:00:00.0000000"),
                               TJetValue(jdtDateTime, Variant::FromDate(36925.5)), Ext, jmSIMPLE), 0);
  EXPECT_EQ(TJetValue::Compare(T("2001-02-03"), T("nonsense"), Ext, jmSIMPLE), -2);
}

TEST(JetValue, Readers) {
  TJetValue Bin(jdtBinary, VarArrayFromBytes(TBytes{1, 2}));
  EXPECT_TRUE(Bin.GetAsBytes().empty());
  TJetValue Ole(jdtOle, VarArrayFromBytes(TBytes{1, 2}));
  EXPECT_EQ(Ole.GetAsBytes(), (TBytes{1, 2}));
  // past the range of a Single a number becomes the infinity of its sign
  EXPECT_EQ(TJetValue(jdtDouble, Variant(1.5)).GetAsSingle(), 1.5f);
  EXPECT_EQ(TJetValue(jdtDouble, Variant(HUGE_VAL)).GetAsSingle(), HUGE_VALF);
  EXPECT_EQ(TJetValue(jdtDouble, Variant(1e300)).GetAsSingle(), HUGE_VALF);
  EXPECT_EQ(TJetValue(jdtDouble, Variant(-1e39)).GetAsSingle(), -HUGE_VALF);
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

TEST(JetColumns, OwnershipOfColumnsAndValues) {
  // A column taken out of an owning list is the caller's; the list frees
  // the others (a double free or a leak would show under the sanitizers).
  auto L = std::make_unique<TJetColumns>(true);
  TJetColumn* A = L->AddOwned(TJetColumn::CreateBare(nullptr, jdtLong));
  TJetColumn* B = L->AddOwned(TJetColumn::CreateBare(nullptr, jdtText));
  L->Remove(A);
  std::unique_ptr<TJetColumn> Taken(A);
  EXPECT_EQ(L->GetCount(), 1);
  EXPECT_EQ(L->GetItem(0), B);
  L.reset();
  EXPECT_EQ(Taken->TypeCode, jdtLong);
  // A list of references frees nothing.
  auto Own = TJetColumn::CreateBare(nullptr, jdtByte);
  {
    TJetColumns Refs(false);
    Refs.Add(Own.get());
  }
  EXPECT_EQ(Own->TypeCode, jdtByte);

  // A set that does not own its values leaves them to their owner.
  auto Kept = std::make_unique<TJetValue>(jdtLong, Variant(int32_t(7)));
  {
    TJetColumnSet Borrowing(true);
    Borrowing.AddValue("k", Kept.get());
    EXPECT_EQ(Borrowing.GetInteger("K"), 7);
  }
  EXPECT_EQ(Kept->GetAsInteger(), 7);
  // An owning set frees a value it replaces, and keeps one set twice.
  TJetColumnSet Owning;
  Owning.AddValue("r", std::make_unique<TJetValue>(jdtLong, Variant(int32_t(1))));
  Owning.SetValue(0, std::make_unique<TJetValue>(jdtLong, Variant(int32_t(2))));
  Owning.SetValue(0, Owning.GetValue(0));
  EXPECT_EQ(Owning.GetInteger("r"), 2);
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

// ---- Value order against index key order ----

namespace {

// Checks, for every pair of Values, that the comparison of the column's
// values has the sign of the byte order of their ascending index keys.
void ExpectOrderOfKeys(const TJetColumn& C, const std::vector<TJetValue>& Values,
                       TJetColumnMatcher Matcher) {
  TJetDataType Type(C.TypeCode, C.Format);
  std::vector<TBytes> Keys;
  for (const TJetValue& V : Values) {
    TBytes K;
    TJetKeyBuilder::EncodeColumn(C, 1, V, K);
    Keys.push_back(K);
  }
  int Failures = 0;
  for (size_t I = 0; I < Values.size(); ++I)
    for (size_t J = 0; J < Values.size(); ++J) {
      const int32_t Want = CompareKeyBytes(Keys[I].data(), Keys[I].size(), Keys[J].data(), Keys[J].size());
      const int32_t Got = TJetValue::Compare(Values[I], Values[J], Type, Matcher);
      if (Got != Want && ++Failures <= 3)
        ADD_FAILURE() << "type " << int(C.TypeCode) << ": [" << Values[I].GetAsString() << "] vs ["
                      << Values[J].GetAsString() << "]: Compare " << Got << ", keys " << Want;
    }
}

TBytes RandomBytes(std::mt19937_64& R, size_t N) {
  TBytes B(N);
  for (uint8_t& X : B) X = static_cast<uint8_t>(R());
  return B;
}

}  // namespace

TEST(JetValue, CompareAgreesWithIndexKeys) {
  TJetFormat F(jtJet14);
  F.SetCodePage(0);
  std::mt19937_64 R(20240611);
  const int N = 70;
  // Values as the codec reads them from stored bytes; a few repeated so that
  // equal values meet.
  auto FromStored = [&](TJetColumn& C, auto Stored) {
    std::vector<TJetValue> Values;
    for (int I = 0; I < N; ++I) {
      TBytes B = I % 7 == 6 && I > 0 ? TBytes() : Stored();
      if (B.empty()) {
        Values.push_back(Values[size_t(R() % Values.size())]);
        continue;
      }
      Values.push_back(*C.ReadValue(B));
    }
    return Values;
  };
  // Fixed-size numbers: any bit pattern, except NaN and the negative zero,
  // which have no place in an order.
  auto Finite = [&](size_t Size) {
    return [&R, Size] {
      for (;;) {
        TBytes B = RandomBytes(R, Size);
        if (R() % 4 == 0) std::fill(B.begin(), B.end() - 2, Size == 8 && R() % 2 ? 0xC0 : 0x40);
        if (Size == 4) {
          float X;
          std::memcpy(&X, B.data(), 4);
          if (!std::isnan(X) && !(X == 0 && std::signbit(X))) return B;
        } else {
          double X;
          std::memcpy(&X, B.data(), 8);
          if (!std::isnan(X) && !(X == 0 && std::signbit(X))) return B;
        }
      }
    };
  };
  // Small numbers next to each other as well as far apart.
  auto Integer = [&](size_t Size) {
    return [&R, Size] {
      TBytes B = RandomBytes(R, Size);
      if (R() % 2) {
        for (size_t I = 1; I < Size; ++I) B[I] = R() % 2 ? 0xFF : 0x00;
        B[0] %= 4;
      }
      return B;
    };
  };
  struct Fixed { uint8_t Type; std::function<TBytes()> Stored; } Cases[] = {
      {jdtByte, Integer(1)},   {jdtInteger, Integer(2)},  {jdtLong, Integer(4)},
      {jdtCurrency, Integer(8)}, {jdtBigInt, Integer(8)}, {jdtComplex, Integer(4)},
      {jdtSingle, Finite(4)},  {jdtDouble, Finite(8)},   {jdtDateTime, Finite(8)},
  };
  for (auto& K : Cases) {
    auto C = TJetColumn::CreateBare(nullptr, K.Type, &F);
    ExpectOrderOfKeys(*C, FromStored(*C, K.Stored), jmSIMPLE);
  }

  {  // Yes/No
    auto C = TJetColumn::CreateBare(nullptr, jdtBoolean, &F);
    ExpectOrderOfKeys(*C, {TJetValue(jdtBoolean, Variant(true)), TJetValue(jdtBoolean, Variant(false)),
                           TJetValue(jdtBoolean, Variant(true))}, jmSIMPLE);
  }
  {  // Binary: short values from few byte values, so that prefixes and zeros meet
    auto C = TJetColumn::CreateBare(nullptr, jdtBinary, &F);
    const uint8_t Alphabet[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    ExpectOrderOfKeys(*C, FromStored(*C, [&] {
      TBytes B(1 + R() % 19);
      for (uint8_t& X : B) X = Alphabet[R() % 5];
      return B;
    }), jmSIMPLE);
  }
  {  // Replication ID
    auto C = TJetColumn::CreateBare(nullptr, jdtGuid, &F);
    ExpectOrderOfKeys(*C, FromStored(*C, [&] {
      TBytes B = RandomBytes(R, 16);
      if (R() % 2) std::fill(B.begin() + 1, B.end(), 0);
      return B;
    }), jmSIMPLE);
  }
  {  // Decimal
    auto C = TJetColumn::CreateBare(nullptr, jdtNumeric, &F);
    C->Precision = 18;
    C->Scale = 4;
    ExpectOrderOfKeys(*C, FromStored(*C, [&] {
      TBytes B(17, 0);
      uint64_t M = R() % (R() % 2 ? 1000000000000000000ull : 100000ull);
      B[0] = R() % 2 ? 0x80 : 0x00;
      if (M == 0) B[0] = 0;  // no negative zero
      // four little-endian words, most significant first: M in the last two
      for (int I = 0; I < 4; ++I) {
        B[9 + I] = static_cast<uint8_t>(M >> (32 + 8 * I));
        B[13 + I] = static_cast<uint8_t>(M >> (8 * I));
      }
      return B;
    }), jmSIMPLE);
  }
  {  // Date/Time Extended
    auto C = TJetColumn::CreateBare(nullptr, jdtDateTimeExt, &F);
    ExpectOrderOfKeys(*C, FromStored(*C, [&] {
      char Buf[48];
      const long long Days = R() % 2 ? 730000 + R() % 3 : R() % 3652059;
      std::snprintf(Buf, sizeof(Buf), "%019lld:%012lld%07lld:7", Days,
                    static_cast<long long>(R() % 2 ? R() % 3 : R() % 86400),
                    static_cast<long long>(R() % 10000000));
      TBytes B(Buf, Buf + 41);
      B.push_back(0);
      return B;
    }), jmSIMPLE);
  }
  // Text: the collation keys differ from byte order for most characters;
  // letters and digits, compared ignoring case, agree with it in every sort
  // order.
  for (TJetSortOrderType Sort : {joGeneralLegacy, joGeneral, joGeneral97}) {
    auto C = TJetColumn::CreateBare(nullptr, jdtText, &F);
    C->SortOrderType = Sort;
    const char Alphabet[] = "0123456789aAbBmMyYzZ";
    std::vector<TJetValue> Values;
    for (int I = 0; I < N; ++I) {
      std::string S(1 + R() % 4, ' ');
      for (char& X : S) X = Alphabet[R() % (sizeof(Alphabet) - 1)];
      Values.emplace_back(jdtText, Variant(S));
    }
    ExpectOrderOfKeys(*C, Values, jmCASE_INSENSITIVE);
  }
}
