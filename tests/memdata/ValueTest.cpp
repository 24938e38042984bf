// Field values as variants and the comparison of values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/CRTimeStamp.h"
#include "core/CRVectors.h"
#include "memdata/MemData.h"
#include "MemDataTestTools.h"
#include "rtl/Bcd.h"

using namespace ax;
using ax_test::TFieldSpec;
using ax_test::TTestData;

#include "RecordGolden.inc"

namespace {

// Adds to the test record a reader that returns a field's current value in Buf as a fresh Variant,
// so each case below writes through D and then checks what comes back.
struct Rec : ax_test::TTestRecord {
  using TTestRecord::TTestRecord;
  Variant Get(int I) {
    Variant V;
    // Reads the current value. The rollback read further down passes an explicit true as a fourth
    // argument.
    D.ReadFieldAsVariant(F(I), Buf, V);
    return V;
  }
};

}  // namespace

// Each field type is written from a Variant of some other type and read back. The read gives the
// field's own variant type and a text that shows the conversion: truncation, rounding or widening.
TEST(VariantAccess, RoundTripsAndVariantTypes) {
  Rec R({{"s8", tcSInt8},   {"s16", tcSInt16},   {"s32", tcSInt32}, {"s64", tcSInt64},
         {"u8", tcUInt8},   {"u16", tcUInt16},   {"u32", tcUInt32}, {"u64", tcUInt64},
         {"f", tcReal32},   {"d", tcReal64, 0, 2}, {"b", tcBool},   {"c", tcBcd},
         {"s", tcAnsiStr, 4}, {"w", tcWideStrRef, 4}, {"g", tcGuidStr}, {"dt", tcDateTimeVal}});
  // Field indexes the column list above, In is the written value, and VType and Text are what the
  // read must give. The two-decimal field reads 1.005 back as 1 and "2.345" as 2.35. The bool
  // takes 65536 as True. The 4-char fields keep "abcd" and the first four UTF-16 units, whose
  // UTF-8 text is checked.
  struct {
    int Field;
    Variant In;
    uint16_t VType;
    const char* Text;
  } Cases[] = {
      {0, Variant(int32_t(-5)), varShortInt, "-5"},
      {1, Variant("12"), varSmallint, "12"},
      {2, Variant(int32_t(-70000)), varInteger, "-70000"},
      {3, Variant(int64_t(1) << 40), varInt64, "1099511627776"},
      {4, Variant(int32_t(200)), varByte, "200"},
      {5, Variant(int32_t(65535)), varWord, "65535"},
      {6, Variant(4294967295.0), varLongWord, "4294967295"},
      {7, Variant(uint64_t(1) << 63), varUInt64, "9223372036854775808"},
      {8, Variant(0.5), varSingle, "0.5"},
      {9, Variant(1.005), varDouble, "1"},
      {9, Variant("2.345"), varDouble, "2.35"},
      {9, Variant(int32_t(3)), varDouble, "3"},
      {10, Variant(int32_t(65536)), varBoolean, "True"},
      {10, Variant("false"), varBoolean, "False"},
      {11, Variant(12.3456), varCurrency, "12.3456"},
      {12, Variant("abcdef"), varString, "abcd"},
      {13, Variant(u"\u00e9t\u00e9s!"), varUString, "\xC3\xA9t\xC3\xA9s"},
  };
  for (auto& C : Cases) {
    // Names the column in any failure message, since field 9 appears in three cases.
    SCOPED_TRACE(R.F(C.Field).Name);
    R.D.WriteFieldAsVariant(R.F(C.Field), R.Buf, C.In);
    const Variant V = R.Get(C.Field);
    EXPECT_EQ(V.VarType(), C.VType);
    EXPECT_EQ(V.AsString(), C.Text);
  }
  // An empty GUID text reads as the zero GUID.
  R.D.WriteFieldAsVariant(R.F(14), R.Buf, Variant(""));
  EXPECT_EQ(R.Get(14).AsString(), "{00000000-0000-0000-0000-000000000000}");
  // A date Variant round-trips its day number exactly and keeps varDate rather than becoming a
  // plain double.
  R.D.WriteFieldAsVariant(R.F(15), R.Buf, Variant::FromDate(36526.5));
  EXPECT_EQ(R.Get(15).VarType(), varDate);
  EXPECT_EQ(R.Get(15).AsDouble(), 36526.5);
  // Writing Null overwrites the -70000 written earlier, and the field then reads as null.
  R.D.WriteFieldAsVariant(R.F(2), R.Buf, Variant::Null());
  EXPECT_TRUE(R.Get(2).IsNull());
}

// Covers which writes and reads are refused, and with which exception class: conversion errors for
// bad values, assertion failures for wrong variant kinds or sizes.
TEST(VariantAccess, Rejections) {
  Rec R({{"i", tcSInt32}, {"b", tcBinVar, 2}, {"r", tcBinVarRef, 2}, {"x", tcCursorRef}});
  // The integer field refuses non-numeric text, a byte array and a boolean alike with
  // EConvertError.
  EXPECT_THROW(R.D.WriteFieldAsVariant(R.F(0), R.Buf, Variant("x")), EConvertError);
  EXPECT_THROW(R.D.WriteFieldAsVariant(R.F(0), R.Buf, VarArrayFromBytes(TBytes{1})), EConvertError);
  EXPECT_THROW(R.D.WriteFieldAsVariant(R.F(0), R.Buf, Variant(true)), EConvertError);
  try {
    R.D.WriteFieldAsVariant(R.F(1), R.Buf, Variant("ab"));
    FAIL();
  } catch (const EAssertionFailed& E) {
    // rfind with position 0 is a prefix test, so only the start of the message is pinned.
    EXPECT_EQ(E.Message().rfind("Invalid VType (MemData, line ", 0), 0u) << E.Message();
  }
  try {
    // Three bytes do not fit a two-byte binary field, so the write fails its size assertion.
    R.D.WriteFieldAsVariant(R.F(1), R.Buf, VarArrayFromBytes(TBytes{1, 2, 3}));
    FAIL();
  } catch (const EAssertionFailed& E) {
    EXPECT_EQ(E.Message().rfind("Invalid data size", 0), 0u);
  }
  // A one-based array of 3 bytes does not fit 2 bytes either.
  Variant OneBased = VarArrayCreate({1, 3}, varByte);
  EXPECT_THROW(R.D.WriteFieldAsVariant(R.F(1), R.Buf, OneBased), EAssertionFailed);
  // The reference form of the binary field stores all three bytes despite its declared size of 2,
  // and reads them back as a byte array.
  R.D.WriteFieldAsVariant(R.F(2), R.Buf, VarArrayFromBytes(TBytes{9, 8, 7}));  // no size check
  const Variant V = R.Get(2);
  EXPECT_EQ(V.VarType(), varArray | varByte);
  EXPECT_EQ(VarArrayToBytes(V), (TBytes{9, 8, 7}));
  try {
    Variant Out;
    const uint64_t Z = 0;
    // Calling the converter directly with the cursor-reference type fails, and the message carries
    // the type's numeric code.
    R.D.ValueToVariant(&Z, 0, tcCursorRef, 0, false, false, Out, false);
    FAIL();
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "Cannot convert type 40");
  }
}

// A blob field that was never written reads as null. Text written to the binary blob reads back as
// its bytes.
TEST(VariantAccess, BlobsAndTimeStamps) {
  Rec R({{"bin", tcLobBinary}, {"wide", tcLobWide}, {"ts", tcSqlStamp}});
  EXPECT_TRUE(R.Get(0).IsNull());
  R.D.WriteFieldAsVariant(R.F(0), R.Buf, Variant("xyz"));
  const Variant B = R.Get(0);
  EXPECT_EQ(B.VarType(), varArray | varByte);
  EXPECT_EQ(VarArrayToBytes(B), (TBytes{'x', 'y', 'z'}));
  R.D.WriteFieldAsVariant(R.F(1), R.Buf, Variant(u"\u4e2d"));
  EXPECT_EQ(R.Get(1).AsWideString(), u"\u4e2d");
  // The rollback copy answers while an edit is open.
  TBlob* Blob = R.D.GetBlob(R.F(1), R.Buf);
  // With rollback enabled, the old content is kept after SetAsWideString. A read with the rollback
  // flag returns the old text, a plain read returns the new one, and neither leaves the blob in
  // rollback-reading state.
  Blob->EnableRollback();
  Blob->SetAsWideString(u"new");
  Variant Old;
  R.D.ReadFieldAsVariant(R.F(1), R.Buf, Old, true);
  EXPECT_EQ(Old.AsWideString(), u"\u4e2d");
  EXPECT_EQ(R.Get(1).AsWideString(), u"new");
  EXPECT_FALSE(Blob->IsReadingRollback());
  TSQLTimeStamp TS;
  TS.Year = 2024;
  TS.Month = 2;
  TS.Day = 29;
  TS.Hour = 13;
  TS.Fraction = 5;
  Variant In;
  // The members left unset keep their constructed values on both sides, so CompareSQLTimeStamps
  // returning 0 means the whole stamp survived the variant round trip.
  SQLTimeStampToVariant(In, TS);
  R.D.WriteFieldAsVariant(R.F(2), R.Buf, In);
  const TSQLTimeStamp Back = VariantToSQLTimeStamp(R.Get(2));
  EXPECT_EQ(CompareSQLTimeStamps(Back, TS), 0);
}

namespace {

// Compares two values of one data type the way a record set orders them.
int CmpValues(TData& D, uint16_t Type, const void* A, int32_t LA, const void* B, int32_t LB,
              TCompareOptions O, bool Fixed = false) {
  return D.InternalCompareFieldValue(A, LA, Type, B, LB, Type, false, Fixed, O);
}

}  // namespace

// Every case runs twice, once as 8-bit text and once widened to UTF-16, to show both text types
// follow the same rules.
TEST(FieldCompare, TextRules) {
  TTestData D;
  const TCompareOptions CI = CompareOpt(coCaseInsensitive), ORD = CompareOpt(coOrdinalCompare),
                        PK = CompareOpt(coPartialKey), PC = CompareOpt(coPartialCompare);
  // Under coPartialKey the first text matches when it is a prefix of the second: "ab" vs "abc"
  // gives 0, "abd" vs "abc" gives 1. Under coPartialCompare it matches when it occurs inside the
  // second, as "bc" in "abc". Case is folded only when coCaseInsensitive is added.
  struct {
    const char *A, *B;
    TCompareOptions O;
    int Expected;
  } Cases[] = {
      {"abc", "abd", 0, -1}, {"abc", "ABD", CI, -1}, {"abc", "ABC", CI, 0}, {"abc", "ABC", 0, 1},
      {"ABC", "abc", ORD, -1}, {"abc", "ABC", ORD, 1}, {"ab", "abc", PK, 0},
      {"abc", "ab", PK, 1},  {"", "", PK, 0},        {"bc", "abc", PC, 0},
      {"BC", "abc", PC | CI, 0}, {"BC", "abc", PC, 1}, {"abd", "abc", PK, 1},
  };
  for (auto C : Cases) {
    SCOPED_TRACE(testing::Message() << C.A << " vs " << C.B << " opts " << int(C.O));
    EXPECT_EQ(CmpValues(D, tcAnsiStr, C.A, int32_t(strlen(C.A)), C.B, int32_t(strlen(C.B)), C.O),
              C.Expected);
    // Widening char by char is enough because every case text is ASCII.
    const std::u16string WA(C.A, C.A + strlen(C.A)), WB(C.B, C.B + strlen(C.B));
    EXPECT_EQ(CmpValues(D, tcWideStr, WA.c_str(), int32_t(WA.size()), WB.c_str(),
                        int32_t(WB.size()), C.O),
              C.Expected);
  }
  // An empty partial key: the UTF-16 rule matches any text, the 8-bit rule
  // takes the whole second text as the key.
  EXPECT_EQ(CmpValues(D, tcWideStr, u"", 0, u"xyz", 3, PK), 0);
  EXPECT_EQ(CmpValues(D, tcAnsiStr, "", 0, "xyz", 3, PK), -1);
  // Trailing blanks do not count once trimming is on.
  D.SetTrimVarStrings(true);
  // With trimming on, "ab  " of length 4 equals "ab" of length 2.
  EXPECT_EQ(CmpValues(D, tcAnsiStr, "ab  ", 4, "ab", 2, 0), 0);
  // Text against a number: the number's text.
  const int32_t N = 42;
  // The integer 42 is compared through its text, so it equals "42".
  EXPECT_EQ(D.InternalCompareFieldValue("42", 2, tcAnsiStr, &N, 0, tcSInt32, false, false, 0), 0);
  try {
    const uint64_t Z = 0;
    // The cursor-reference type has no comparison, and the error names its type code.
    D.InternalCompareFieldValue(&Z, 0, tcCursorRef, &Z, 0, tcCursorRef, false, false, 0);
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Internal error in TData.InternalCompareFieldValuer.\r\nInvalid ValueType: 40");
  }
}

TEST(FieldCompare, BytesNumbersAndDates) {
  TTestData D;
  const uint8_t A[] = {1, 2}, B[] = {1, 2, 3}, Z[] = {0x41, 0, 0}, Z1[] = {0x41};
  // A shorter byte string that is a prefix sorts first: {1,2} before {1,2,3}.
  EXPECT_EQ(CmpValues(D, tcBinVar, A, 2, B, 3, 0), -1);
  EXPECT_EQ(CmpValues(D, tcBinVar, A, 2, A, 2, CompareOpt(coPartialCompare)), 0);
  // Under coPartialCompare, {2} is found inside {1,2,3}, giving 0. The longer {1,2,3} against
  // {1,2} gives 1.
  EXPECT_EQ(CmpValues(D, tcBinVar, A + 1, 1, B, 3, CompareOpt(coPartialCompare)), 0);
  EXPECT_EQ(CmpValues(D, tcBinVar, B, 3, A, 2, CompareOpt(coPartialCompare)), 1);
  EXPECT_EQ(CmpValues(D, tcBinFixed, Z, 3, Z1, 1, 0), 0);  // trailing zeros do not count
  // For variable binary the trailing zeros count, so three bytes sort after one.
  EXPECT_EQ(CmpValues(D, tcBinVar, Z, 3, Z1, 1, 0), 1);
  const uint64_t U1 = 1, U2 = uint64_t(1) << 63;
  // Unsigned order keeps 2^63 above 1 instead of reading it as negative.
  EXPECT_EQ(CmpValues(D, tcUInt64, &U1, 0, &U2, 0, 0), -1);
  const int64_t S1 = -1, S2 = 1;
  EXPECT_EQ(CmpValues(D, tcSInt64, &S1, 0, &S2, 0, 0), -1);
  const int16_t B1 = 0, B2 = 0x0100;  // only the low byte counts
  EXPECT_EQ(CmpValues(D, tcBool, &B1, 0, &B2, 0, 0), 0);
  const int16_t I8a = 0x00FF, I8b = 0x0001;  // -1 against 1 in the low byte
  // The low byte 0xFF is -1 as a signed 8-bit value but 255 unsigned, so the two types order the
  // pair opposite ways.
  EXPECT_EQ(CmpValues(D, tcSInt8, &I8a, 0, &I8b, 0, 0), -1);
  EXPECT_EQ(CmpValues(D, tcUInt8, &I8a, 0, &I8b, 0, 0), 1);
  const double T1 = 40000.0, T2 = 40000.0 + 0.5 / 86400000.0;  // half a millisecond
  // Date-times half a millisecond apart compare equal, and so do a real and a date-time of those
  // values. Two reals one unit in the last place apart still differ.
  EXPECT_EQ(CmpValues(D, tcDateTimeVal, &T1, 0, &T2, 0, 0), 0);
  const double R1 = 1.0, R2 = 1.0 + std::ldexp(1.0, -52);
  EXPECT_EQ(CmpValues(D, tcReal64, &R1, 0, &R2, 0, 0), -1);
  EXPECT_EQ(D.InternalCompareFieldValue(&T1, 0, tcReal64, &T2, 0, tcDateTimeVal, false, false, 0), 0);
  // Golden decimal pairs from RecordGolden.inc, each with its expected sign.
  for (const auto& C : kBcdCases) {
    const TBcd X = StrToBcd(C.A), Y = StrToBcd(C.B);
    EXPECT_EQ(CmpValues(D, tcBcdFmt, &X, 0, &Y, 0, 0), C.Expected) << C.A << " vs " << C.B;
  }
}

TEST(FieldCompare, Vectors) {
  // A vector field holds the address of its vector.
  TTestData D;
  auto A = MakeRef<TCRVector>(tcFloat32Vector, 2), B = MakeRef<TCRVector>(tcFloat32Vector, 2);
  A->SetAsString("[1,2]");
  B->SetAsString("[1,3]");
  const TCRVector* PA = A.Get();
  const TCRVector* PB = B.Get();
  // The field bytes are the vector's address, so the address of each pointer is passed.
  // Element-wise, [1,2] sorts before [1,3].
  EXPECT_EQ(CmpValues(D, tcFloat32Vector, &PA, 0, &PB, 0, 0), -1);
  EXPECT_EQ(CmpValues(D, tcFloat32Vector, &PB, 0, &PA, 0, 0), 1);
  EXPECT_EQ(CmpValues(D, tcFloat32Vector, &PA, 0, &PA, 0, 0), 0);
  auto S1 = MakeRef<TCRVector>(tcSparseInt8Vector, 10), S2 = MakeRef<TCRVector>(tcSparseInt8Vector, 10);
  S1->SetAsShortInt(1, 5);
  S2->SetAsShortInt(9, 5);
  const TCRVector* P1 = S1.Get();
  const TCRVector* P2 = S2.Get();
  // A value at index 1 versus at index 9 makes the sparse vectors differ; only inequality is
  // asserted, not which comes first.
  EXPECT_NE(CmpValues(D, tcSparseInt8Vector, &P1, 0, &P2, 0, 0), 0);

  // Text against a vector, either way round: the vector's text form,
  // whatever the case.
  struct { const char* Text; int Expected; } Cases[] = {{"[1,2]", 0}, {"[1,3]", -1}, {"[0,9]", 1}};
  // Expected is the result with the vector on the left, so each text-first comparison must give
  // its negation.
  for (const auto& C : Cases) {
    const int32_t L = int32_t(strlen(C.Text));
    EXPECT_EQ(D.InternalCompareFieldValue(C.Text, L, tcAnsiStr, &PA, 0, tcFloat32Vector, false,
                                          false, 0),
              -C.Expected)
        << C.Text;
    const std::u16string W(C.Text, C.Text + L);
    EXPECT_EQ(D.InternalCompareFieldValue(W.c_str(), L, tcWideStr, &PA, 0, tcFloat32Vector, false,
                                          false, 0),
              -C.Expected)
        << C.Text;
    EXPECT_EQ(D.InternalCompareFieldValue(&PA, 0, tcFloat32Vector, C.Text, L, tcAnsiStr, false,
                                          false, 0),
              C.Expected)
        << C.Text;
  }
}

TEST(FieldCompare, NullOrderAndRecords) {
  Rec R({{"I", tcSInt32}, {"V", tcVariantBox}});
  void* Other = R.D.NewRecord();
  const int32_t Five = 5;
  R.D.WriteField(R.F(0), Other, &Five, 0, false, false);
  EXPECT_EQ(R.D.CompareFieldValues(R.Buf, Other, R.F(0), 0, false), -1);
  EXPECT_EQ(R.D.CompareFieldValues(R.Buf, Other, R.F(0), CompareOpt(coInvertNullOrder), false), 1);
  EXPECT_EQ(R.D.CompareFieldValues(R.Buf, R.Buf, R.F(0), 0, false), 0);
  const int32_t Four = 4;
  EXPECT_EQ(R.D.CompareFieldWithValue(&Four, 0, false, tcSInt32, Other, R.F(0), 0, false), -1);
  // A null given as a value, by passing true and no data, also sorts before the stored 5.
  EXPECT_EQ(R.D.CompareFieldWithValue(nullptr, 0, true, tcSInt32, Other, R.F(0), 0, false), -1);
  // Variant values: byte arrays order by length first.
  R.D.WriteFieldAsVariant(R.F(1), R.Buf, VarArrayFromBytes(TBytes{0, 0, 0}));
  R.D.WriteFieldAsVariant(R.F(1), Other, VarArrayFromBytes(TBytes{9, 9}));
  // {0,0,0} sorts after {9,9} because it is longer, whatever the bytes.
  EXPECT_EQ(R.D.CompareFieldValues(R.Buf, Other, R.F(1), 0, false), 1);
  R.D.WriteFieldAsVariant(R.F(1), Other, Variant(int32_t(3)));
  R.D.WriteFieldAsVariant(R.F(1), R.Buf, Variant(2.5));
  // A double and an integer in the variant field compare by number: 2.5 before 3.
  EXPECT_EQ(R.D.CompareFieldValues(R.Buf, Other, R.F(1), 0, false), -1);
  // Returns the second record, taken from NewRecord, to D.
  R.D.DropRecord(Other);
}
