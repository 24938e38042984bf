// Element stores, binary16 conversions and vectors. Expected values of the
// golden tables come from numpy.float16 and Python (gen/vectors_gen.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "common/TestTools.h"
#include "core/CRVectors.h"
#include "rtl/Exceptions.h"

using namespace ax;

namespace {
#include "gen/VectorGolden.inc"

// Copies the float's four bytes into an integer so tests compare exact bit patterns; == would
// treat -0 and +0 as equal and every NaN as unequal.
uint32_t Bits(float F) {
  uint32_t U;
  std::memcpy(&U, &F, 4);
  return U;
}
// Builds a float from a bit pattern, so a test can feed exact inputs such as a NaN with a chosen
// payload.
float FromBits(uint32_t U) {
  float F;
  std::memcpy(&F, &U, 4);
  return F;
}

using testtools::MessageOf;

// A vector with the decimals of the SQLite binding's vector.
class TTestVector : public TCRVector {
  AX_CLASS(TTestVector, TCRVector)
 public:
  TTestVector(uint16_t T, int32_t D, int32_t APrec = 0) : TCRVector(T, D), Prec(APrec) {}
  int32_t Prec = 0;
  // Float16 text gets 2 decimals and Float32 text 5; any other type uses the Prec given to the
  // constructor, which the Float64 text tests vary per case.
  int32_t GetPrecision(uint16_t T) const override {
    return T == tcFloat16Vector ? 2 : (T == tcFloat32Vector ? 5 : Prec);
  }
};

// Builds a plain TCRVector behind a Ref; the base class keeps its own precision, unlike
// TTestVector.
Ref<TCRVector> Make(uint16_t Type, int32_t Dims) { return MakeRef<TCRVector>(Type, Dims); }

}  // namespace

// ---------------------------------------------------------------------------
// binary16

TEST(VectorHalf, HalfToSingleMatchesNumpyForAllPatterns) {
  // Each of the 65536 half patterns is converted, and the four bytes of each result, low byte
  // first, are folded into one 64-bit value by xor then multiply, so a single stored digest checks
  // the whole table.
  uint64_t H = 0xCBF29CE484222325ULL;
  for (uint32_t X = 0; X < 65536; ++X) {
    uint32_t F = Bits(HalfToSingle(static_cast<uint16_t>(X)));
    for (int I = 0; I < 4; ++I) H = (H ^ ((F >> (8 * I)) & 0xFF)) * 0x100000001B3ULL;
  }
  EXPECT_EQ(H, kHalfToSingleAllFnv);
  // Single golden cases follow, so a failure names its input pattern in hex.
  for (const auto& C : kHalfToSingleCases)
    EXPECT_EQ(Bits(HalfToSingle(C.H)), C.F) << std::hex << C.H;
}

TEST(VectorHalf, SingleToHalfGolden) {
  for (const auto& C : kSingleToHalfCases)
    EXPECT_EQ(SingleToHalf(FromBits(C.F)), C.H) << std::hex << C.F;
}

TEST(VectorHalf, SingleToHalfEdges) {
  // 65504 is the largest finite half and 65520 lies halfway to the next step, giving infinity
  // 0x7C00; 1.9999999f rounds up to 2.0; -0.0f gives 0x0000 without its sign; 2^-24 is the
  // smallest subnormal 0x0001, and 2^-26, a quarter of it, gives zero.
  struct { float F; uint16_t H; } Cases[] = {
      {1.0f, 0x3C00}, {65504.0f, 0x7BFF}, {65520.0f, 0x7C00}, {1.9999999f, 0x4000},
      {-0.0f, 0x0000}, {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -26), 0x0000},
      {-INFINITY, 0xFC00}};
  for (const auto& C : Cases) EXPECT_EQ(SingleToHalf(C.F), C.H) << C.F;
  // A NaN whose payload sits only in the dropped low bits stays a NaN.
  uint16_t N = SingleToHalf(FromBits(0x7F800001));
  // With the sign masked off, a value above 0x7C00 has all exponent bits set and a nonzero
  // mantissa, so it is a NaN and not infinity.
  EXPECT_GT(N & 0x7FFF, 0x7C00);
  EXPECT_TRUE(std::isnan(HalfToSingle(N)));
}

TEST(VectorHalf, HalfToSingleEdges) {
  EXPECT_EQ(HalfToSingle(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(HalfToSingle(0xFC00), -INFINITY);
  EXPECT_EQ(Bits(HalfToSingle(0x8000)), 0x80000000u);
  // Every non-NaN pattern survives the round trip.
  for (uint32_t X = 0; X < 65536; ++X) {
    // NaN patterns are skipped because their payload need not survive the trip.
    if ((X & 0x7FFF) > 0x7C00) continue;
    if (X == 0x8000) continue;  // -0 becomes +0
    // ASSERT stops at the first failing pattern instead of reporting up to 65536.
    ASSERT_EQ(SingleToHalf(HalfToSingle(static_cast<uint16_t>(X))), X) << std::hex << X;
  }
}

TEST(VectorHalf, HalfGreaterMatchesNumpyOrder) {
  for (const auto& C : kHalfGreaterCases)
    EXPECT_EQ(HalfGreater(C.A, C.B), C.Greater) << std::hex << C.A << " " << C.B;
}

// ---------------------------------------------------------------------------
// Element stores

TEST(VectorValue, CompareItemRules) {
  // Element indexes start at 1; +0 and -0 as halves compare equal.
  auto H = MakeRef<TCRVector>(tcFloat16Vector, 1), H2 = Make(tcFloat16Vector, 1);
  H->SetAsHalf(1, 0x0000);
  H2->SetAsHalf(1, 0x8000);
  EXPECT_EQ(H->Compare(H2.Get()), 0);
  H2->SetAsHalf(1, 0x7E00);  // NaN sorts after every number
  EXPECT_EQ(H->Compare(H2.Get()), -1);

  // For singles, 1e-8 and 1e-9 compare equal although they are distinct floats, while 1.0 and its
  // next float differ; NaN sorts after a number and equals another NaN.
  struct { float X, Y; int R; } S[] = {
      {1e-8f, 1e-9f, 0}, {1.0f, std::nextafter(1.0f, 2.0f), -1}, {2.0f, 1.0f, 1}, {NAN, 1.0f, 1}, {1.0f, NAN, -1}, {NAN, NAN, 0}};
  for (const auto& C : S) {
    auto A = Make(tcFloat32Vector, 1), B = Make(tcFloat32Vector, 1);
    A->SetAsSingle(1, C.X);
    B->SetAsSingle(1, C.Y);
    EXPECT_EQ(A->Compare(B.Get()), C.R) << C.X << " " << C.Y;
  }
  auto D1 = Make(tcFloat64Vector, 1), D2 = Make(tcFloat64Vector, 1);
  D1->SetAsDouble(1, 1.0);
  // 1.0 + 1e-16 rounds to exactly 1.0 as a double, so the pair is equal; 1.0 + 4.5e-16 lands two
  // units in the last place above and compares less.
  D2->SetAsDouble(1, 1.0 + 1e-16);
  EXPECT_EQ(D1->Compare(D2.Get()), 0);
  D2->SetAsDouble(1, 1.0 + 4.5e-16);
  EXPECT_EQ(D1->Compare(D2.Get()), -1);

  auto B1 = Make(tcUInt8Vector, 1), B2 = Make(tcUInt8Vector, 1);
  B1->SetAsByte(1, 200);
  B2->SetAsByte(1, 100);
  // UInt8 compares unsigned, so 200 is greater than 100; Int8 compares signed, so -56 is less than
  // 100.
  EXPECT_EQ(B1->Compare(B2.Get()), 1);
  auto I1 = Make(tcInt8Vector, 1), I2 = Make(tcInt8Vector, 1);
  I1->SetAsShortInt(1, -56);
  I2->SetAsShortInt(1, 100);
  EXPECT_EQ(I1->Compare(I2.Get()), -1);
}

TEST(VectorValue, IntegerTextKeepsLowByte) {
  auto V = Make(tcUInt8Vector, 2);
  // Numbers in the text keep only their low byte: 300 is 0x12C, giving 44, and -1 gives 255.
  V->SetAsString("[300,-1]");
  EXPECT_EQ(V->GetAsByte(1), 44);
  EXPECT_EQ(V->GetAsByte(2), 255);
  auto S = Make(tcInt8Vector, 0);
  // 200 is 0xC8, which as a signed byte is -56; a vector without dimensions takes its size from
  // the text.
  S->SetAsString("[200, -128]");
  EXPECT_EQ(S->AsString(), "[-56,-128]");
}

TEST(VectorValue, BitStore) {
  auto V = Make(tcBitVector, 16);
  // The store's item indexes start at 0: item 9 is bit 1 of byte 1, hence 0x02.
  auto* S = static_cast<TCRBitVectorValue*>(V->GetValues());
  S->SetItem(9, 1);
  EXPECT_EQ(S->GetData()[1], 0x02);
  // Writing 2 clears the bit again, so not every nonzero value sets it.
  S->SetItem(9, 2);
  EXPECT_EQ(S->GetData()[1], 0x00);
  // A count that is not a multiple of 8 is refused, and the count stays 16.
  EXPECT_EQ(MessageOf([&] { S->SetCount(12); }),
            "Dimension mismatch. The value must be a multiple of 8.");
  EXPECT_EQ(S->GetCount(), 16);
  // Setting a bit array resizes the vector to the array's 8 elements, packed into the single byte
  // 0x81.
  V->SetAsBitArray({1, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(V->GetDimensions(), 8);
  EXPECT_EQ(V->AsString(), "[1,0,0,0,0,0,0,1]");
  const void* P;
  int32_t Size;
  V->GetBytes(P, Size);
  ASSERT_EQ(Size, 1);
  EXPECT_EQ(*static_cast<const uint8_t*>(P), 0x81);
}

TEST(VectorValue, SetBytesSizes) {
  auto V = Make(tcFloat32Vector, 0);
  uint8_t Raw[8] = {0, 0, 0xC0, 0x3F, 0, 0, 0, 0xC0};  // 1.5, -2
  // Six bytes are not a whole number of 4-byte singles and are refused, as is a negative count.
  EXPECT_EQ(MessageOf([&] { V->SetBytes(Raw, 6); }), "Invalid bytes number");
  V->SetBytes(Raw, 8);
  EXPECT_EQ(V->GetCount(), 2);
  EXPECT_EQ(V->GetValues()->GetCount(), 2);
  EXPECT_EQ(static_cast<TCRSingleVectorValue*>(V->GetValues())->GetItem(1), -2.0f);
  EXPECT_EQ(MessageOf([&] { V->SetBytes(Raw, -4); }), "Invalid bytes number");
  // A bit store refuses byte counts whose bit count does not fit 32 bits.
  auto B = Make(tcBitVector, 0);
  // 0x10000000 bytes would be 0x80000000 bits, one more than INT32_MAX.
  EXPECT_EQ(MessageOf([&] { B->SetBytes(Raw, 0x10000000); }), "Invalid bytes number");
}

// ---------------------------------------------------------------------------
// Vectors: creation, dimensions, checks

TEST(Vector, CreateCases) {
  // A dense vector with dimensions starts non-null and zero-filled; a sparse one starts null but
  // keeps its dimensions.
  auto V = Make(tcFloat32Vector, 3);
  EXPECT_FALSE(V->GetIsNull());
  EXPECT_EQ(V->AsString(), "[0,0,0]");
  auto S = Make(tcSparseFloat16Vector, 3);
  EXPECT_TRUE(S->GetIsNull());
  EXPECT_EQ(S->GetDimensions(), 3);
  EXPECT_TRUE(S->GetIsSparse());

  // 55 is outside the known type codes, and 65536 and -1 lie outside 0 - 65535.
  struct { uint16_t T; int32_t D; const char* Msg; } Bad[] = {
      {tcBitVector, 12, "Dimension mismatch. The value must be a multiple of 8."},
      {tcVariantVector, 1, "Unsupported vector type"},
      {tcSparseVariantVector, 1, "Unsupported vector type"},
      {55, 1, "Unsupported vector type"},
      {tcFloat32Vector, 65536, "Invalid vector dimensions. The value must be in range 0 - 65535."},
      {tcFloat32Vector, -1, "Invalid vector dimensions. The value must be in range 0 - 65535."}};
  for (const auto& C : Bad) EXPECT_EQ(MessageOf([&] { Make(C.T, C.D); }), C.Msg) << C.T;
}

TEST(Vector, TypeNames) {
  const char* Names[] = {"Variant", "Float16", "Float32", "Float64", "Int8", "UInt8", "Bit",
                         "Variant", "Float16", "Float32", "Float64", "Int8", "UInt8"};
  auto V = Make(tcUInt8Vector, 0);
  // Codes 42 to 48 name the dense types Variant to Bit, and 49 to 54 the sparse ones, which have
  // no Bit type.
  for (uint16_t T = 42; T <= 54; ++T) {
    std::string N;
    V->GetTypeName(N, T);
    EXPECT_EQ(N, Names[T - 42]);
    EXPECT_EQ(V->IsSparseType(T), T >= 49);
  }
  std::string N = "x";
  // An unknown code such as 41 overwrites N with an empty string instead of leaving it.
  V->GetTypeName(N, 41);
  EXPECT_EQ(N, "");
}

TEST(Vector, IndexAndTypeChecks) {
  auto V = Make(tcFloat32Vector, 3);
  // Indexes run from 1 to the dimensions, so 0 and 4 are out of range for three.
  EXPECT_EQ(MessageOf([&] { V->GetAsSingle(0); }),
            "Index out of range. The value must be in range 1 - 3.");
  EXPECT_EQ(MessageOf([&] { V->GetAsSingle(4); }),
            "Index out of range. The value must be in range 1 - 3.");
  // Typed access must match the element type: reading bytes from, or writing a half into, a
  // Float32 vector throws.
  EXPECT_EQ(MessageOf([&] { V->GetAsByte(1); }), "Cannot access a Float32 vector as desired type");
  EXPECT_EQ(MessageOf([&] { V->GetAsVariant(9); }),
            "Index out of range. The value must be in range 1 - 3.");
  EXPECT_EQ(MessageOf([&] { V->SetAsHalf(1, 0); }), "Cannot access a Float32 vector as desired type");
  // Without dimensions a dense vector grows to reach an index, up to the
  // largest size the class allows.
  auto G = Make(tcUInt8Vector, 0);
  // Index 5 in a dense vector without dimensions grows it to five elements, the new ones zero.
  G->SetAsByte(5, 7);
  EXPECT_EQ(G->GetCount(), 5);
  EXPECT_EQ(G->AsString(), "[0,0,0,0,7]");
  // 70000 exceeds the class limit of 65535.
  EXPECT_EQ(MessageOf([&] { G->SetAsByte(70000, 1); }),
            "Index out of range. The value must be in range 1 - 65535.");
}

TEST(Vector, TypedAccessConversions) {
  auto H = Make(tcFloat16Vector, 2);
  // A double written to a half store goes through single precision: the stored pattern equals
  // SingleToHalf(0.1f), and reading back widens that half.
  H->SetAsDouble(1, 0.1);
  EXPECT_EQ(H->GetAsHalf(1), SingleToHalf(0.1f));
  EXPECT_EQ(H->GetAsDouble(1), static_cast<double>(HalfToSingle(SingleToHalf(0.1f))));
  // 65520 overflows the half range and is stored as infinity, 0x7C00.
  H->SetAsSingle(2, 65520.0f);
  EXPECT_EQ(H->GetAsHalf(2), 0x7C00);
  // Half elements come back as varWord Variants, not as a floating type.
  EXPECT_EQ(H->GetAsVariant(1).VarType(), varWord);

  auto S = Make(tcFloat32Vector, 1);
  S->SetAsDouble(1, 0.1);
  // The double 0.1 is rounded to the nearest single when written.
  EXPECT_EQ(S->GetAsSingle(1), 0.1f);
  EXPECT_EQ(S->GetAsVariant(1).AsDouble(), static_cast<double>(0.1f));
  S->SetAsVariant(1, Variant(2.5));
  EXPECT_EQ(S->GetAsSingle(1), 2.5f);

  auto B = Make(tcBitVector, 8);
  B->SetAsVariant(3, Variant(int32_t(257)));  // low byte 1
  EXPECT_TRUE(B->GetAsBit(3));
  B->SetAsBit(3, false);
  EXPECT_FALSE(B->GetAsBit(3));
  // Bit elements come back as varByte Variants.
  EXPECT_EQ(B->GetAsVariant(3).VarType(), varByte);

  auto I = Make(tcInt8Vector, 1);
  // 200 keeps its low byte 0xC8, read as the signed -56; Int8 elements come back as varShortInt.
  I->SetAsVariant(1, Variant(int32_t(200)));
  EXPECT_EQ(I->GetAsShortInt(1), -56);
  EXPECT_EQ(I->GetAsVariant(1).VarType(), varShortInt);
}

// ---------------------------------------------------------------------------
// Text form

TEST(VectorText, FloatTextMatchesPython) {
  for (const auto& C : kSingleTextCases) {
    // Float64 vectors of the test class write Prec decimals.
    auto V = MakeRef<TTestVector>(tcFloat64Vector, 1, C.Precision);
    V->SetAsDouble(1, FromBits(C.F));
    // On failure the message gives the precision and the input bits in hex.
    EXPECT_EQ(V->AsString(), std::string("[") + C.Text + "]") << C.Precision << " " << std::hex << C.F;
  }
}

TEST(VectorText, PrecisionOfTheClass) {
  auto V = MakeRef<TTestVector>(tcFloat32Vector, 2);
  V->SetAsSingle(1, 1.5f);
  V->SetAsSingle(2, -2.0f);
  // TTestVector writes Float32 with 5 decimals; the base class prints no decimals here, so 1.5
  // shows as 2.
  EXPECT_EQ(V->AsString(), "[1.50000,-2.00000]");
  auto P = Make(tcFloat32Vector, 2);
  P->SetAsSingle(1, 1.5f);
  P->SetAsSingle(2, -2.0f);
  EXPECT_EQ(P->AsString(), "[2,-2]");
  auto H = MakeRef<TTestVector>(tcFloat16Vector, 1);
  H->SetAsSingle(1, 0.1f);
  // 0.1 stored as a half is 0.0999755859375, shown with 2 decimals as 0.10.
  EXPECT_EQ(H->AsString(), "[0.10]");
}

TEST(VectorText, ParseMatchesPython) {
  for (const auto& C : kParseCases) {
    auto S = Make(tcFloat32Vector, 0);
    // Each decimal text is parsed into both a single and a double vector, and each result must
    // match its golden bits exactly.
    S->SetAsString(std::string("[") + C.Text + "]");
    EXPECT_EQ(Bits(S->GetAsSingle(1)), C.F) << C.Text;
    auto D = Make(tcFloat64Vector, 0);
    D->SetAsString(std::string("[") + C.Text + "]");
    double X = D->GetAsDouble(1);
    uint64_t U;
    std::memcpy(&U, &X, 8);
    EXPECT_EQ(U, C.D) << C.Text;
  }
}

TEST(VectorText, ScanAndRead) {
  auto V = Make(tcFloat32Vector, 0);
  // Text outside the brackets is ignored, and spaces around numbers are allowed.
  V->SetAsString("xx[ 1.5 , 2 ]yy");
  EXPECT_EQ(V->GetDimensions(), 2);
  EXPECT_EQ(V->GetAsSingle(1), 1.5f);
  EXPECT_EQ(V->GetAsSingle(2), 2.0f);
  // Empty brackets give zero dimensions and a null vector.
  V->SetAsString("[]");
  EXPECT_EQ(V->GetDimensions(), 0);
  EXPECT_TRUE(V->GetIsNull());
  // Each bad text lacks an opening or closing bracket, or is empty.
  for (const char* Bad : {"1,2", "[1,2", "", "1]"})
    EXPECT_EQ(MessageOf([&] { V->SetAsString(Bad); }), "Invalid vector string") << Bad;

  int32_t First, Last, E, I;
  // First and Last are 1-based positions of the first and last characters inside the brackets: '['
  // is at 3 and ']' at 8, giving 4 and 7.
  V->ScanText("ab[ , x]", First, Last, E, I);
  EXPECT_EQ(First, 4);
  EXPECT_EQ(Last, 7);
  EXPECT_EQ(E, 2);
  EXPECT_EQ(I, 2);
  V->ScanText("[ , ]", First, Last, E, I);
  EXPECT_EQ(E, 1);

  // Text that is not a number: conversion error; the vector stays as it was.
  EXPECT_THROW(V->SetAsString("[1,abc,3]"), EConvertError);
  // The vector was null with zero dimensions from "[]" before the failed parse, and stays that
  // way.
  EXPECT_EQ(V->GetDimensions(), 0);
  EXPECT_TRUE(V->GetIsNull());
  // Too many elements for the class.
  EXPECT_EQ(MessageOf([&] { V->SetAsString("[" + std::string(70000, ',') + "]"); }),
            "Invalid vector dimensions. The value must be in range 0 - 65535.");
}

TEST(VectorText, BitVectorOfTwelveKeepsItsDimensions) {
  auto B = Make(tcBitVector, 8);
  // Twelve bits are not a multiple of 8, so the text is refused and the eight bits stay.
  EXPECT_EQ(MessageOf([&] { B->SetAsString("[1,1,1,1,1,1,1,1,1,1,1,1]"); }),
            "Dimension mismatch. The value must be a multiple of 8.");
  EXPECT_EQ(B->GetDimensions(), 8);
  EXPECT_EQ(B->GetCount(), 8);
}

// ---------------------------------------------------------------------------
// Sparse vectors

TEST(VectorSparse, InsertKeepsOrder) {
  auto V = Make(tcSparseFloat32Vector, 10);
  // Writing index 7 before 2 still leaves the indexes sorted as [2, 7].
  V->SetAsSingle(7, 7.5f);
  V->SetAsSingle(2, 2.5f);
  ASSERT_EQ(V->GetIndexes().size(), 2u);
  EXPECT_EQ(V->GetIndexes()[0], 2u);
  EXPECT_EQ(V->GetIndexes()[1], 7u);
  EXPECT_EQ(V->GetAsSingle(2), 2.5f);
  EXPECT_EQ(V->GetAsSingle(7), 7.5f);
  // An index with no stored item reads as zero.
  EXPECT_EQ(V->GetAsSingle(5), 0.0f);
  // Sparse text lists only the stored items without decimals: 2.5 becomes 3 and 7.5 becomes 8.
  EXPECT_EQ(V->AsString(), "[3,8]");
  V->SetAsSingle(7, 1.0f);  // overwrite, no new item
  EXPECT_EQ(V->GetCount(), 2);
  // The double array getter refuses a sparse vector, while the single array getter below expands
  // it to all ten dimensions with zeros in the gaps.
  EXPECT_EQ(MessageOf([&] { V->GetAsDoubleArray(); }),
            "Cannot access a sparse vector as a consistent array. Use AsSparseArray instead.");
  auto A = V->GetAsSingleArray();
  ASSERT_EQ(A.size(), 10u);
  // The array starts at 0, so index 2 is A[1] and index 7 is A[6].
  EXPECT_EQ(A[1], 2.5f);
  EXPECT_EQ(A[6], 1.0f);
  EXPECT_EQ(A[0] + A[2] + A[9], 0.0f);
  EXPECT_EQ(MessageOf([&] { V->SetAsSingleArray({1.0f}); }),
            "Cannot access a sparse vector as a consistent array. Use AsSparseArray instead.");
}

TEST(VectorSparse, SparseArrayRoundTrip) {
  auto V = Make(tcSparseInt8Vector, 4);
  TSparseVectorArray In;
  uint32_t Idx[] = {9, 3, 40, 1, 17, 5, 2};
  // The indexes arrive unsorted, and the largest, 40, is beyond the 4 declared dimensions; each
  // value is three times its index, at most 120, which fits Int8.
  for (uint32_t I : Idx) In.push_back({I, Variant(int32_t(I * 3))});
  V->SetAsSparseArray(In);
  // The dimensions grow to the largest index written.
  EXPECT_EQ(V->GetDimensions(), 40);
  auto Out = V->GetAsSparseArray();
  ASSERT_EQ(Out.size(), 7u);
  for (size_t I = 1; I < Out.size(); ++I) EXPECT_LT(Out[I - 1].Index, Out[I].Index);
  for (const auto& It : Out) EXPECT_EQ(It.Value.AsInteger(), static_cast<int32_t>(It.Index * 3));
  for (uint32_t I : Idx) EXPECT_EQ(V->GetAsShortInt(static_cast<int32_t>(I)), static_cast<int8_t>(I * 3));

  auto D = Make(tcInt8Vector, 2);
  // A dense vector refuses a sparse array on write but gives one on read, pairing each element
  // with its 1-based index.
  EXPECT_EQ(MessageOf([&] { D->SetAsSparseArray(In); }),
            "Cannot access a consistent vector as a sparse array. Use appropriate AsArray instead.");
  D->SetAsShortInt(2, -4);
  auto DA = D->GetAsSparseArray();
  ASSERT_EQ(DA.size(), 2u);
  EXPECT_EQ(DA[1].Index, 2u);
  EXPECT_EQ(DA[1].Value.AsInteger(), -4);

  // A failed write leaves no half-made item behind.
  auto F = Make(tcSparseFloat64Vector, 5);
  // The conversion fails without leaving an item, so the count stays 0 and index 3 later reads 0.
  EXPECT_ANY_THROW(F->SetAsVariant(3, Variant("not a number")));
  EXPECT_EQ(F->GetCount(), 0);
  F->SetAsDouble(2, 1.0);
  EXPECT_EQ(F->GetAsDouble(3), 0.0);
}

TEST(VectorSparse, ClearAndDimensions) {
  auto V = Make(tcSparseUInt8Vector, 5);
  V->SetAsByte(3, 9);
  EXPECT_FALSE(V->GetIsNull());
  V->SetDimensions(6);  // a sparse vector loses its items
  EXPECT_TRUE(V->GetIsNull());
  V->SetAsByte(3, 9);
  V->SetIsNull(false);
  EXPECT_TRUE(V->GetIsNull());
  EXPECT_EQ(V->GetDimensions(), 6);
}

// ---------------------------------------------------------------------------
// Byte form, compare, assign

TEST(VectorBytes, Sizes) {
  const void* P;
  int32_t Size;
  auto H = Make(tcFloat16Vector, 4);
  // Four halves take 8 bytes, and 16 bits take 2.
  H->GetBytes(P, Size);
  EXPECT_EQ(Size, 8);
  auto B = Make(tcBitVector, 16);
  B->GetBytes(P, Size);
  EXPECT_EQ(Size, 2);
  // An empty vector gives no bytes and stays empty (a bit vector could not
  // even grow to one element).
  for (uint16_t T : {tcFloat32Vector, tcBitVector, tcSparseFloat32Vector}) {
    auto E = Make(T, 0);
    E->GetBytes(P, Size);
    EXPECT_EQ(Size, 0);
    EXPECT_TRUE(E->GetIsNull());
  }
}

TEST(VectorBytes, SparseLoadKeepsIndexesPaired) {
  auto V = Make(tcSparseFloat32Vector, 10);
  float Raw[3] = {1, 2, 3};
  // Raw bytes loaded into a sparse vector become items at indexes 1 to 3, so writing index 9 adds
  // a fourth item.
  V->SetBytes(Raw, sizeof(Raw));
  ASSERT_EQ(V->GetIndexes().size(), 3u);
  EXPECT_EQ(V->GetAsSingle(2), 2.0f);
  V->SetAsSingle(9, 9.0f);
  EXPECT_EQ(V->GetCount(), 4);
  EXPECT_EQ(V->AsString(), "[1,2,3,9]");
}

TEST(VectorCompare, CompareAndAssign) {
  auto A = Make(tcFloat32Vector, 2), B = Make(tcFloat32Vector, 2), C = Make(tcFloat32Vector, 3);
  A->SetAsString("[1,2]");
  B->SetAsString("[1,2]");
  EXPECT_EQ(A->Compare(B.Get()), 0);
  // With equal leading elements, the vector with fewer dimensions compares less.
  EXPECT_EQ(A->Compare(C.Get()), -1);
  EXPECT_EQ(C->Compare(A.Get()), 1);
  B->SetAsSingle(2, 3.0f);
  // Element 2 now holds 3 in B against 2 in A, so A is less.
  EXPECT_EQ(A->Compare(B.Get()), -1);

  // Vectors of another element type cannot be compared item by item.
  auto D = Make(tcFloat64Vector, 2);
  EXPECT_EQ(MessageOf([&] { A->Compare(D.Get()); }), "Invalid compare type");
  // A base vector is not an instance of a derived class.
  auto T = MakeRef<TTestVector>(tcFloat32Vector, 2);
  EXPECT_EQ(MessageOf([&] { T->Compare(A.Get()); }), "Invalid compare type");
  // A derived vector accepts a base vector's values, but a base vector refuses a derived one, and
  // a null source throws EInvalidCast.
  EXPECT_NO_THROW(T->Assign(A.Get()));
  EXPECT_EQ(MessageOf([&] { A->Assign(T.Get()); }), "Invalid assign type");
  EXPECT_THROW(A->Assign(nullptr), EInvalidCast);

  auto S = Make(tcSparseFloat32Vector, 10), S2 = Make(tcSparseFloat32Vector, 10);
  S->SetAsSingle(8, 8.0f);
  S->SetAsSingle(4, 4.0f);
  S2->Assign(S.Get());
  EXPECT_EQ(S2->GetAsSingle(8), 8.0f);
  EXPECT_EQ(S2->GetAsSingle(4), 4.0f);
  // Sparse assignment copies each item with its index, so the copy compares equal.
  EXPECT_EQ(S2->Compare(S.Get()), 0);
  // Dense into sparse: the items are numbered from the low index.
  auto S3 = Make(tcSparseFloat32Vector, 10);
  // Dense [1, 2] lands at indexes 1 and 2; writing index 5 then adds a third item.
  S3->Assign(A.Get());
  EXPECT_EQ(S3->GetAsSingle(2), 2.0f);
  S3->SetAsSingle(5, 5.0f);
  EXPECT_EQ(S3->GetCount(), 3);
  // Assigning a vector to itself keeps its values.
  A->Assign(A.Get());
  EXPECT_EQ(A->AsString(), "[1,2]");
}

TEST(VectorLife, RefCount) {
  TCRVector* P = new TCRVector(tcUInt8Vector, 1);
  // The object is made without MakeRef; after AfterConstruction the count is 1, and an AddRef and
  // Release pair leaves it there.
  P->AfterConstruction();
  EXPECT_EQ(P->RefCount(), 1);
  P->AddRef();
  P->Release();
  EXPECT_EQ(P->RefCount(), 1);
  P->Release();  // frees
}

// ---------------------------------------------------------------------------
// Faults found in review

TEST(VectorAssign, FloatVectorsOfAnotherWidthConvertTheValues) {
  struct Case { uint16_t From, To; };
  const Case Cases[] = {{tcFloat64Vector, tcFloat32Vector}, {tcFloat32Vector, tcFloat64Vector},
                        {tcFloat64Vector, tcFloat16Vector}, {tcFloat16Vector, tcFloat64Vector},
                        {tcFloat32Vector, tcFloat16Vector}, {tcSparseFloat64Vector, tcSparseFloat32Vector}};
  for (const auto& C : Cases) {
    auto Src = Make(C.From, 3), Dst = Make(C.To, 3);
    // 1.5 and -2.25 are exact in half, single and double precision, so every conversion must
    // reproduce them exactly; element 2 stays zero.
    Src->SetAsDouble(1, 1.5);
    Src->SetAsDouble(3, -2.25);
    Dst->Assign(Src.Get());
    EXPECT_EQ(Dst->GetCount(), Src->GetCount()) << C.From << "->" << C.To;
    EXPECT_EQ(Dst->GetAsDouble(1), 1.5) << C.From << "->" << C.To;
    EXPECT_EQ(Dst->GetAsDouble(3), -2.25) << C.From << "->" << C.To;
    EXPECT_EQ(Dst->GetAsDouble(2), 0.0) << C.From << "->" << C.To;
  }
  // A value the narrower type cannot hold exactly is rounded, not reinterpreted.
  auto D = Make(tcFloat64Vector, 1), S = Make(tcFloat32Vector, 1);
  D->SetAsDouble(1, 0.1);
  S->Assign(D.Get());
  // The double nearest 0.1 becomes the single nearest 0.1, equal to 0.1f.
  EXPECT_EQ(S->GetAsSingle(1), 0.1f);
  // Element types that are not both floats are refused, the target unchanged.
  auto I = Make(tcInt8Vector, 2), F = Make(tcFloat32Vector, 2);
  F->SetAsString("[1,2]");
  // Int8 into Float32 is refused, and F keeps [1,2].
  EXPECT_EQ(MessageOf([&] { F->Assign(I.Get()); }), "Invalid assign type");
  EXPECT_EQ(F->AsString(), "[1,2]");
}

TEST(VectorCompare, SparseIndexesTakePart) {
  auto A = Make(tcSparseFloat32Vector, 10), B = Make(tcSparseFloat32Vector, 10);
  A->SetAsSingle(1, 5.0f);
  B->SetAsSingle(9, 5.0f);
  // The same value at index 1 and at index 9 makes the vectors differ, and swapping the operands
  // flips the sign.
  EXPECT_NE(A->Compare(B.Get()), 0);
  EXPECT_EQ(A->Compare(B.Get()), -B->Compare(A.Get()));
  B->Clear();
  B->SetAsSingle(1, 5.0f);
  EXPECT_EQ(A->Compare(B.Get()), 0);
  // A dense vector holds its elements at the indexes from the low index up.
  auto D = Make(tcFloat32Vector, 1);
  D->SetAsSingle(1, 5.0f);
  // Dense [5] equals a sparse vector holding 5 at index 1, compared either way.
  EXPECT_EQ(A->Compare(D.Get()), 0);
  EXPECT_EQ(D->Compare(A.Get()), 0);
}

TEST(VectorCompare, NaNIsOrderedAfterEveryNumber) {
  const double Nan = std::nan("");
  for (uint16_t T : {tcFloat16Vector, tcFloat32Vector, tcFloat64Vector}) {
    auto N = Make(T, 1), X = Make(T, 1), N2 = Make(T, 1);
    N->SetAsDouble(1, Nan);
    N2->SetAsDouble(1, Nan);
    // 1e30 exceeds the half range and becomes infinity there; NaN still sorts after it.
    for (double V : {0.0, 1.0, -1.0, 1e30}) {
      X->SetAsDouble(1, V);
      EXPECT_EQ(N->Compare(X.Get()), 1) << T << " " << V;
      EXPECT_EQ(X->Compare(N.Get()), -1) << T << " " << V;
    }
    EXPECT_EQ(N->Compare(N2.Get()), 0) << T;
  }
}

TEST(VectorIndex, VariantWritesAreCheckedLikeTypedWrites) {
  auto V = Make(tcFloat32Vector, 3);
  // A vector with three dimensions does not grow the way a dimensionless one does: indexes 10 and
  // 0 are refused, and the count stays 3.
  EXPECT_EQ(MessageOf([&] { V->SetAsVariant(10, Variant(1.0)); }),
            "Index out of range. The value must be in range 1 - 3.");
  EXPECT_EQ(MessageOf([&] { V->SetAsVariant(0, Variant(1.0)); }),
            "Index out of range. The value must be in range 1 - 3.");
  EXPECT_EQ(V->GetCount(), 3);
  V->SetAsVariant(3, Variant(2.5));
  EXPECT_EQ(V->GetAsSingle(3), 2.5f);
}

TEST(VectorSparse, WritesStayWithinTheLargestVector) {
  // Without declared dimensions a sparse vector still holds at most the
  // class's largest number of elements.
  auto V = Make(tcSparseFloat32Vector, 0);
  EXPECT_EQ(MessageOf([&] { V->SetAsSingle(70000, 1.0f); }),
            "Index out of range. The value must be in range 1 - 65535.");
  // 65535 itself is the last allowed index.
  V->SetAsSingle(65535, 1.0f);
  EXPECT_EQ(V->GetCount(), 1);
  // A sparse array naming an index beyond it is refused as a whole.
  auto W = Make(tcSparseInt8Vector, 4);
  W->SetAsShortInt(2, 7);
  TSparseVectorArray In{{3, Variant(int32_t(1))}, {100000, Variant(int32_t(2))}};
  // One bad index rejects the whole array: the dimensions, the count and the item at 2 stay as
  // they were.
  EXPECT_EQ(MessageOf([&] { W->SetAsSparseArray(In); }),
            "Index out of range. The value must be in range 1 - 65535.");
  EXPECT_EQ(W->GetDimensions(), 4);
  EXPECT_EQ(W->GetCount(), 1);
  EXPECT_EQ(W->GetAsShortInt(2), 7);
  TSparseVectorArray Low{{0, Variant(int32_t(1))}};
  // Index 0 is below the 1-based range and is refused the same way.
  EXPECT_EQ(MessageOf([&] { W->SetAsSparseArray(Low); }),
            "Index out of range. The value must be in range 1 - 65535.");
}

TEST(VectorSparse, OneIndexWrittenTwiceKeepsOneItem) {
  auto V = Make(tcSparseInt8Vector, 10);
  TSparseVectorArray In{{9, Variant(int32_t(1))}, {5, Variant(int32_t(2))},
                        {2, Variant(int32_t(3))}, {9, Variant(int32_t(4))},
                        {5, Variant(int32_t(5))}, {2, Variant(int32_t(6))}};
  V->SetAsSparseArray(In);
  // Six writes to three indexes keep one item for each, three in all, sorted by index.
  EXPECT_EQ(V->GetCount(), 3);
  auto Out = V->GetAsSparseArray();
  ASSERT_EQ(Out.size(), 3u);
  // The last write of an index wins.
  const uint32_t Index[] = {2, 5, 9};
  const int32_t Value[] = {6, 5, 4};
  for (size_t I = 0; I < Out.size(); ++I) {
    EXPECT_EQ(Out[I].Index, Index[I]);
    EXPECT_EQ(Out[I].Value.AsInteger(), Value[I]);
  }
  // Written one by one, an index is also stored once.
  V->SetAsShortInt(9, 8);
  EXPECT_EQ(V->GetCount(), 3);
  EXPECT_EQ(V->GetAsShortInt(9), 8);
}

TEST(VectorText, SparseTextNumbersFromTheLowIndex) {
  auto V = Make(tcSparseFloat32Vector, 5);
  // Sparse text numbers its values from index 1, and the dimensions change from 5 to the three
  // values given.
  V->SetAsString("[4,2,3]");
  EXPECT_EQ(V->GetDimensions(), 3);
  ASSERT_EQ(V->GetIndexes().size(), 3u);
  EXPECT_EQ(V->GetIndexes()[0], 1u);
  EXPECT_EQ(V->GetAsSingle(1), 4.0f);
  EXPECT_EQ(V->GetAsSingle(3), 3.0f);
  auto W = Make(tcSparseFloat32Vector, 0);
  // Parsing the sparse text back gives an equal vector.
  W->SetAsString(V->AsString());
  EXPECT_EQ(W->Compare(V.Get()), 0);
}

TEST(VectorText, FailedReadLeavesTheVectorAsItWas) {
  struct Case { uint16_t Type; int32_t Dims; const char* Before; const char* Bad; };
  const Case Cases[] = {
      {tcFloat32Vector, 2, "[1,2]", "[1,abc,3]"},
      {tcInt8Vector, 3, "[4,5,6]", "[7,x]"},
      {tcSparseFloat64Vector, 4, "[9]", "[1,2,oops]"},
      {tcBitVector, 8, "[1,0,1,0,1,0,1,0]", "[1,1,1,1,1,1,1,1,1,1,1,1]"},
      {tcFloat32Vector, 2, "[1,2]", "[1"},  // no close bracket
  };
  for (const auto& C : Cases) {
    // Each case loads a valid text and records its text form and dimensions; then the bad text
    // must throw and change neither.
    auto V = Make(C.Type, C.Dims);
    V->SetAsString(C.Before);
    const std::string Text = V->AsString();
    const int32_t Dims = V->GetDimensions();
    EXPECT_ANY_THROW(V->SetAsString(C.Bad)) << C.Bad;
    EXPECT_EQ(V->AsString(), Text) << C.Bad;
    EXPECT_EQ(V->GetDimensions(), Dims) << C.Bad;
  }
}
