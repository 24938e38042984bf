// The typed field writers: every kind of value lands in its slot as the
// record layout says (length word, terminating zero, string-heap reference,
// blob content), the null flag is cleared, and the readers give it back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MemDataTestTools.h"
#include "memdata/MemData.h"
#include "rtl/Bcd.h"

using namespace ax;
using ax_test::TFieldSpec;
using ax_test::TTestData;

namespace {

// Adds raw-buffer readers to the test record. Read goes through ReadFieldAsVariant and renders
// null as "<null>" and byte arrays as raw characters; LenWord, NullFlag and Value read the bytes
// at Offset, at NullFlagOffset and at DataOffset.
struct Rec : ax_test::TTestRecord {
  using TTestRecord::TTestRecord;
  std::string Read(int I) {
    Variant V;
    D.ReadFieldAsVariant(F(I), Buf, V, false);
    if (V.IsNull()) return "<null>";
    if (V.IsArray()) {
      TBytes B = VarArrayToBytes(V);
      return std::string(B.begin(), B.end());
    }
    return V.AsString();
  }
  uint16_t LenWord(int I) {
    uint16_t L;
    // memcpy avoids a misaligned 16-bit read, since Offset need not be even.
    std::memcpy(&L, static_cast<uint8_t*>(Buf) + F(I).Offset, 2);
    return L;
  }
  uint8_t NullFlag(int I) { return static_cast<uint8_t*>(Buf)[D.NullFlagOffset(F(I))]; }
  const uint8_t* Value(int I) { return static_cast<uint8_t*>(Buf) + F(I).DataOffset; }
};

}  // namespace

// PutFieldText cuts the input to the field's length, so with length 4, "abcdef" becomes "abcd". It
// writes the length word, clears the null flag and, for inline kinds, puts a zero after the text.
TEST(FieldWriters, TextLandsWithLengthWordAndTerminatorAndIsCut) {
  Rec R({{"S", tcAnsiStr, 4}, {"R", tcAnsiStrRef, 4}, {"G", tcGuidStr, 38},
         {"W", tcWideStr, 3}, {"WR", tcWideStrRef, 3}});
  struct {
    int Field;
    std::string In;
    std::string Out;
  } Cases[] = {
      {0, "abc", "abc"}, {0, "abcdef", "abcd"}, {0, "", ""},
      {1, "xy", "xy"},   {1, "vwxyz", "vwxy"},  {1, "", ""},
      {2, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
  };
  for (const auto& C : Cases) {
    // The field is made null first, so the zero flag afterwards proves that the writer cleared it.
    R.D.SetFieldNull(R.F(C.Field), R.Buf, true);
    R.D.PutFieldText(R.F(C.Field), R.Buf, C.In.data(), int32_t(C.In.size()));
    EXPECT_EQ(R.NullFlag(C.Field), 0) << C.In;
    EXPECT_EQ(R.LenWord(C.Field), C.Out.size()) << C.In;
    EXPECT_EQ(R.Read(C.Field), C.Out) << C.In;
    // A tcAnsiStrRef field keeps its characters in the string heap, so Value does not point at the
    // text and the terminator check is skipped.
    if (R.F(C.Field).DataType != tcAnsiStrRef)
      EXPECT_EQ(R.Value(C.Field)[C.Out.size()], 0) << "terminator after " << C.In;
  }
  // Both fields hold three UTF-16 units, so the final s of the four-unit input is cut. The length
  // word counts units, and Read returns UTF-8, where each é takes two bytes.
  for (int I : {3, 4}) {
    R.D.PutFieldWideText(R.F(I), R.Buf, u"\u00e9t\u00e9s", 4);
    EXPECT_EQ(R.NullFlag(I), 0);
    EXPECT_EQ(R.LenWord(I), 3);
    EXPECT_EQ(R.Read(I), "\xC3\xA9t\xC3\xA9");
  }
  // The terminator follows the three units, six bytes past DataOffset.
  char16_t Term;
  std::memcpy(&Term, R.Value(3) + 6, 2);
  EXPECT_EQ(Term, 0);
  // A writer for another kind of value is refused.
  EXPECT_THROW(R.D.PutFieldText(R.F(3), R.Buf, "x", 1), EMemDataError);
  EXPECT_THROW(R.D.PutFieldWideText(R.F(0), R.Buf, u"x", 1), EMemDataError);
}

// The inline kinds cut six bytes down to their length of 4, while tcBinVarRef keeps all six. Field
// 0 is checked only through its length word.
TEST(FieldWriters, BytesLandWithTheirLength) {
  Rec R({{"F", tcBinFixed, 4}, {"V", tcBinVar, 4}, {"R", tcBinVarRef, 4}});
  const std::string Six = "\x01\x02\x03\x04\x05\x06";
  struct {
    int Field;
    std::string In;
    std::string Out;
  } Cases[] = {
      {0, Six.substr(0, 2), Six.substr(0, 2)}, {0, Six, Six.substr(0, 4)},
      {1, Six.substr(0, 3), Six.substr(0, 3)}, {1, Six, Six.substr(0, 4)},
      {1, "", ""},
      // Bytes kept in the string heap take what the length word holds.
      {2, Six, Six},                           {2, "", ""},
  };
  for (const auto& C : Cases) {
    R.D.SetFieldNull(R.F(C.Field), R.Buf, true);
    R.D.PutFieldBytes(R.F(C.Field), R.Buf, C.In.data(), int32_t(C.In.size()));
    EXPECT_EQ(R.NullFlag(C.Field), 0) << C.Field << " " << C.In.size();
    EXPECT_EQ(R.LenWord(C.Field), C.Out.size()) << C.Field << " " << C.In.size();
    if (C.Field != 0) EXPECT_EQ(R.Read(C.Field), C.Out) << C.Field << " " << C.In.size();
  }
  // A negative count writes nothing.
  R.D.PutFieldBytes(R.F(1), R.Buf, Six.data(), -5);
  EXPECT_EQ(R.LenWord(1), 0);
}

// Writing "old content" first shows that each write replaces the whole blob. The null flag is
// cleared even for empty input, which leaves a size of 0 but a non-null field.
TEST(FieldWriters, BlobContentReplacesTheOldAndIsNotNull) {
  Rec R({{"B", tcLobBinary}, {"A", tcLobAnsi}, {"W", tcLobWide}, {"I", tcSInt32}});
  struct {
    int Field;
    std::string In;
  } Cases[] = {{0, std::string("\x00\x01\xFF", 3)}, {0, ""}, {1, "text"}, {1, ""}};
  for (const auto& C : Cases) {
    R.D.SetFieldNull(R.F(C.Field), R.Buf, true);
    R.D.PutFieldBlob(R.F(C.Field), R.Buf, "old content", 11);
    R.D.PutFieldBlob(R.F(C.Field), R.Buf, C.In.data(), int32_t(C.In.size()));
    EXPECT_EQ(R.NullFlag(C.Field), 0) << C.In;
    EXPECT_FALSE(R.D.IsFieldNull(R.F(C.Field), R.Buf)) << C.In;
    EXPECT_EQ(R.D.GetBlob(R.F(C.Field), R.Buf)->GetSize(), int32_t(C.In.size())) << C.In;
    if (!C.In.empty()) EXPECT_EQ(R.Read(C.Field), C.In);
  }
  // PutFieldWideBlob counts UTF-16 units, so three units occupy 6 bytes. W is fetched once and
  // still reports the new size after the next write, so the writer refills the existing blob.
  R.D.PutFieldWideBlob(R.F(2), R.Buf, u"\u00e9t\u00e9", 3);
  TBlob* W = R.D.GetBlob(R.F(2), R.Buf);
  EXPECT_EQ(W->GetSize(), 6);
  EXPECT_EQ(W->GetAsWideString(), u"\u00e9t\u00e9");
  R.D.PutFieldWideBlob(R.F(2), R.Buf, u"", 0);
  EXPECT_EQ(W->GetSize(), 0);
  EXPECT_FALSE(R.D.IsFieldNull(R.F(2), R.Buf));
  // Each blob writer takes its own kind of blob only.
  EXPECT_THROW(R.D.PutFieldWideBlob(R.F(1), R.Buf, u"x", 1), EMemDataError);
  EXPECT_THROW(R.D.PutFieldBlob(R.F(2), R.Buf, "x", 1), EMemDataError);
  // An integer field has no blob to write into.
  EXPECT_THROW(R.D.PutFieldBlob(R.F(3), R.Buf, "x", 1), EMemDataError);
}

// Each PutFieldNumber overload writes its value into the slot and clears the null flag. Read
// renders the values as plain text; for example, the BCD field with length 10 and scale 2 reads
// back as 123.45.
TEST(FieldWriters, FixedValuesFitTheirSlot) {
  Rec R({{"I", tcSInt32}, {"L", tcSInt64}, {"D", tcReal64}, {"B", tcBcdFmt, 10, 2},
         {"S", tcSInt16}, {"C", tcSInt32, 0, 0, false, fdkCalculated}});
  R.D.PutFieldNumber(R.F(0), R.Buf, int32_t(-7));
  R.D.PutFieldNumber(R.F(1), R.Buf, int64_t(5000000000));
  R.D.PutFieldNumber(R.F(2), R.Buf, 2.5);
  R.D.PutFieldNumber(R.F(3), R.Buf, StrToBcd("123.45", FormatSettings()));
  R.D.PutFieldNumber(R.F(4), R.Buf, int16_t(-3));
  const char* Want[] = {"-7", "5000000000", "2.5", "123.45", "-3"};
  for (int I = 0; I < 5; ++I) {
    EXPECT_EQ(R.NullFlag(I), 0) << I;
    EXPECT_EQ(R.Read(I), Want[I]) << I;
  }
  // A value wider than the slot would run into the next field: refused.
  EXPECT_THROW(R.D.PutFieldNumber(R.F(4), R.Buf, int64_t(1)), EMemDataError);
  // An 8-byte double does not fit the tcSInt32 slot, and the check comes before any write, since
  // field 0 still reads -7 afterwards.
  EXPECT_THROW(R.D.PutFieldNumber(R.F(0), R.Buf, 1.0), EMemDataError);
  EXPECT_EQ(R.Read(0), "-7");
  // A calculated field has no slot in the stored part of the record.
  EXPECT_THROW(R.D.PutFieldNumber(R.F(5), R.Buf, int32_t(1)), EMemDataError);
}
