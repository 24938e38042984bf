// A packed list gives back every value it was given: kind and value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/Bcd.h"
#include "rtl/Currency.h"
#include "rtl/Exceptions.h"
#include "rtl/PackedVariants.h"

namespace ax {
namespace {

// One value of each kind the packer handles, with edge values: signed and unsigned extremes, a
// string longer than 65535 characters, a string with an embedded zero and a 0xff byte, an empty
// byte array, and an array with low bound 3.
std::vector<Variant> EveryKind() {
  Variant Offset = VarArrayCreate({3, 5}, varByte);  // low bound 3: kept aside
  Offset.PutElement(3, Variant(uint8_t(7)));
  return {Variant(),
          Variant::Null(),
          Variant(true),
          Variant(false),
          Variant(int8_t(-5)),
          Variant(int16_t(-300)),
          Variant(int32_t(-70000)),
          Variant(int64_t(-5000000000LL)),
          Variant(uint8_t(200)),
          Variant(uint16_t(60000)),
          Variant(uint32_t(4000000000u)),
          Variant(uint64_t(18000000000000000000ull)),
          Variant(1.5f),
          Variant(-0.1),
          Variant(Currency::FromRaw(-123456789)),
          Variant::FromDate(45000.25),
          Variant(std::string()),
          Variant(std::string("L1, F1")),
          Variant(std::string("a\0b\xff", 4)),
          Variant(std::string(70000, 'x')),
          Variant(std::u16string(u"\u00e9t\u00e9")),
          Variant::FromOleStr(u"ole"),
          VarArrayFromBytes(TBytes{}),
          VarArrayFromBytes(TBytes{0, 1, 0xfe, 0xff}),
          Offset,
          Variant(StrToBcd("-12345678901234567890.125"))};
}

TEST(PackedVariants, EveryKindReadsBackAsGiven) {
  TPackedVariants P;
  const std::vector<Variant> Given = EveryKind();
  std::vector<size_t> At;
  for (const Variant& V : Given) {
    // Each value's start offset is kept so the read loop can check that Read moves Pos exactly
    // onto the next value.
    At.push_back(P.End());
    P.Add(V);
  }
  size_t Pos = 0;
  for (size_t I = 0; I < Given.size(); ++I) {
    SCOPED_TRACE(I);
    ASSERT_EQ(Pos, At[I]);
    const Variant V = P.Read(Pos);
    EXPECT_EQ(V.VarType(), Given[I].VarType());
    // Empty, null and arrays are not compared with VarSameValue; arrays are checked by low bound
    // and bytes instead.
    if (!Given[I].IsEmpty() && !Given[I].IsNull() && !Given[I].IsArray())
      EXPECT_TRUE(VarSameValue(V, Given[I]));
    if (Given[I].IsArray()) {
      EXPECT_EQ(V.VArray()->Bound(1).LowBound, Given[I].VArray()->Bound(1).LowBound);
      EXPECT_EQ(VarArrayToBytes(V), VarArrayToBytes(Given[I]));
    }
    if (Given[I].VarType() == varString) EXPECT_EQ(V.VString(), Given[I].VString());
  }
  EXPECT_EQ(Pos, P.End());
  // Skip moves as Read does.
  Pos = 0;
  for (size_t I = 0; I < Given.size(); ++I) {
    EXPECT_EQ(Pos, At[I]);
    // Skip must advance Pos past one value to the same place Read would.
    P.Skip(Pos);
  }
  EXPECT_EQ(Pos, P.End());
}

TEST(PackedVariants, SmallValuesCostTheirPayload) {
  TPackedVariants P;
  for (int32_t I = 0; I < 1000; ++I) {
    P.Add(Variant(int64_t(I)));
    P.Add(Variant(std::string("F") + std::to_string(I)));
    P.Add(Variant::Null());
  }
  // 10 bytes a number, 6 and the text for a text, 2 for a null.
  EXPECT_LT(P.HeldBytes(), size_t(1000 * 24) * 2);  // the buffer's growth included
}

TEST(PackedVariants, APositionOutsideTheValuesIsRefused) {
  TPackedVariants P;
  P.Add(Variant(std::string("abc")));
  size_t Pos = P.End();
  EXPECT_THROW(P.Read(Pos), EAssertionFailed);
  Pos = 1;  // inside the kind: the length read runs past the end
  EXPECT_THROW(P.Read(Pos), EAssertionFailed);
  TPackedVariants Empty;
  Pos = 0;
  // An empty list has no value at position 0, so Skip refuses it.
  EXPECT_THROW(Empty.Skip(Pos), EAssertionFailed);
}

}  // namespace
}  // namespace ax
