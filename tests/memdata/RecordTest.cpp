// Record layout, null flags and the stored and external value forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "memdata/MemData.h"
#include "MemDataTestTools.h"
#include "rtl/DateUtils.h"

using namespace ax;
using ax_test::TFieldSpec;
using ax_test::TTestData;

#include "RecordGolden.inc"

namespace {

using Rec = ax_test::TTestRecord;

// A value at a byte offset of a record buffer (unaligned).
template <class T>
T ValueAt(const void* Buf, int32_t Off) {
  T V;
  // Fields sit at arbitrary byte offsets (51 and 53 occur below), so the value is copied out
  // rather than read through a cast pointer.
  std::memcpy(&V, static_cast<const uint8_t*>(Buf) + Off, sizeof V);
  return V;
}

// Reads a field through ReadField into a zeroed 600-byte buffer and returns the Len bytes it
// reports; the fields read this way must fit in that buffer. Len and Blank receive the length and
// the null flag when given.
std::string ReadText(TData& D, TFieldDesc& F, void* Buf, uint16_t* Len = nullptr,
                     bool* Blank = nullptr) {
  char Out[600] = {};
  uint16_t L = 0;
  bool B = false;
  D.ReadField(F, Buf, Out, L, false, B);
  if (Len) *Len = L;
  if (Blank) *Blank = B;
  return std::string(Out, L);
}

}  // namespace

// In these cases the data of a text field starts 2 bytes after its Offset, while numbers start at
// it. RecordSize is DataSize plus one flag byte per field, rounded up to even: 28 + 4 = 32, 4 + 1
// = 5 rounds to 6, and 51 + 2 = 53 rounds to 54.
TEST(RecordLayout, WorkedExampleAndAlignment) {
  struct {
    std::vector<TFieldSpec> Specs;
    std::vector<int32_t> Offsets, DataOffsets;
    int32_t DataSize, RecordSize;
  } Cases[] = {
      {{{"A", tcSInt32}, {"B", tcAnsiStr, 5}, {"C", tcWideStr, 2}, {"D", tcReal64}},
       {0, 4, 12, 20}, {0, 6, 14, 20}, 28, 32},
      {{{"S", tcAnsiStr, 1}}, {0}, {2}, 4, 6},
      {{{"I", tcSInt8}, {"W", tcWideStr, 1}}, {0, 2}, {0, 4}, 8, 10},
      {{{"T", tcAnsiStr, 2}, {"W", tcWideStr, 1}}, {0, 6}, {2, 8}, 12, 14},
      {{{"R", tcAnsiStrRef, 50}, {"G", tcGuidStr}}, {0, 10}, {2, 12}, 51, 54},
  };
  for (auto& C : Cases) {
    TTestData D(C.Specs);
    D.InitFields();
    for (size_t I = 0; I < C.Offsets.size(); ++I) {
      EXPECT_EQ(D.FieldDescs->GetItems(int32_t(I))->Offset, C.Offsets[I]) << I;
      EXPECT_EQ(D.FieldDescs->GetItems(int32_t(I))->DataOffset, C.DataOffsets[I]) << I;
    }
    EXPECT_EQ(D.DataSize, C.DataSize);
    EXPECT_EQ(D.RecordSize, C.RecordSize);
    // Without calculated fields there is no calculated area.
    EXPECT_EQ(D.CalcRecordSize, 0);
  }
}

TEST(RecordLayout, CalculatedFields) {
  // K takes no space in the record: DataSize is A's 4 bytes plus B's 2.
  TTestData D({{"A", tcSInt32}, {"K", tcSInt32, 0, 0, false, fdkCalculated}, {"B", tcSInt16}});
  D.InitFields();
  EXPECT_EQ(D.DataSize, 6);
  EXPECT_EQ(D.RecordSize, 10);  // 6 + 3 flags, rounded up
  TFieldDesc& K = *D.FieldDescs->GetItems(1);
  // K's offset equals RecordSize, so its value lies in the area after the record.
  EXPECT_EQ(K.Offset, 10);
  EXPECT_EQ(K.ActualFieldNo, 1);
  EXPECT_EQ(D.CalcDataSize, 4);
  // The calculated area holds K's 4 bytes plus one flag, 5 rounded up to 6.
  EXPECT_EQ(D.CalcRecordSize, 6);
  // The calculated field's value and flag lie in the area after the record.
  std::vector<uint8_t> Buf(size_t(D.RecordSize + D.CalcRecordSize), 0xFF);
  const int32_t V = 42;
  D.WriteField(K, Buf.data(), &V, 0, false, false);
  // K's flag sits at RecordSize + CalcDataSize = 14; a written value sets it to 0, and null sets
  // it to 1.
  EXPECT_EQ(Buf[size_t(D.RecordSize + D.CalcDataSize)], 0);
  D.SetFieldNull(K, Buf.data(), true);
  EXPECT_EQ(Buf[size_t(D.RecordSize + D.CalcDataSize)], 1);
}

TEST(RecordFields, InitRecordSetsNullFlags) {
  Rec R({{"A", tcSInt32}, {"S", tcAnsiStrRef, 10}});
  for (int I = 0; I < 2; ++I) {
    bool Blank = false;
    uint16_t L = 0;
    // A null output buffer still reports the null flag.
    R.D.ReadField(R.F(I), R.Buf, nullptr, L, false, Blank);
    EXPECT_TRUE(Blank);
  }
  const int32_t V = 5;
  R.D.WriteField(R.F(0), R.Buf, &V, 0, false, false);
  int32_t Out = 0;
  bool Blank = true;
  uint16_t L = 0;
  R.D.ReadField(R.F(0), R.Buf, &Out, L, false, Blank);
  EXPECT_FALSE(Blank);
  EXPECT_EQ(Out, 5);
  // Writing a null pointer makes the field null.
  R.D.WriteField(R.F(0), R.Buf, nullptr, 0, false, false);
  EXPECT_TRUE(R.D.IsFieldNull(R.F(0), R.Buf));
}

TEST(RecordFields, TextIsCutAndEmptyIsNotNull) {
  Rec R({{"S", tcAnsiStr, 3}, {"R", tcAnsiStrRef, 3}, {"W", tcWideStr, 3}, {"WR", tcWideStrRef, 3}});
  // Fields 0 and 1 are the in-record and heap forms of 8-bit text; both cut "hello" to the field
  // length of 3.
  for (int I : {0, 1}) {
    R.D.WriteField(R.F(I), R.Buf, "hello", 5, false, false);
    uint16_t L = 0;
    EXPECT_EQ(ReadText(R.D, R.F(I), R.Buf, &L), "hel") << I;
    EXPECT_EQ(L, 3);
    bool Blank = true;
    // An empty text is stored as a value, not as null, unless EmptyStrToNull is set.
    R.D.WriteField(R.F(I), R.Buf, "", 0, false, false);
    EXPECT_EQ(ReadText(R.D, R.F(I), R.Buf, &L, &Blank), "");
    EXPECT_FALSE(Blank);
  }
  for (int I : {2, 3}) {
    R.D.WriteField(R.F(I), R.Buf, u"wxyz", 4, false, false);
    char16_t Out[8] = {};
    uint16_t L = 0;
    bool Blank = true;
    R.D.ReadField(R.F(I), R.Buf, Out, L, false, Blank);
    EXPECT_EQ(std::u16string(Out, L), u"wxy");
    // After the cut text the wide read writes a terminating zero.
    EXPECT_EQ(Out[3], 0);
  }
  R.D.EmptyStrToNull = true;
  R.D.WriteField(R.F(0), R.Buf, "", 0, false, false);
  EXPECT_TRUE(R.D.IsFieldNull(R.F(0), R.Buf));
}

TEST(RecordFields, Trimming) {
  // F and W are marked Fixed; trimming is applied on read, so the values are written with their
  // spaces once.
  Rec R({{"F", tcAnsiStr, 5, 0, true}, {"V", tcAnsiStr, 5}, {"W", tcWideStr, 5, 0, true}});
  R.D.WriteField(R.F(0), R.Buf, "ab   ", 5, false, false);
  R.D.WriteField(R.F(1), R.Buf, "ab   ", 5, false, false);
  R.D.WriteField(R.F(2), R.Buf, u"ab   ", 5, false, false);
  // Trimming fixed strings affects only the Fixed fields, so V keeps its spaces.
  R.D.SetTrimFixedStrings(true);
  uint16_t L = 0;
  EXPECT_EQ(ReadText(R.D, R.F(0), R.Buf, &L), "ab");
  EXPECT_EQ(L, 2);
  EXPECT_EQ(ReadText(R.D, R.F(1), R.Buf), "ab   ");
  char16_t W[8] = {};
  bool Blank;
  R.D.ReadField(R.F(2), R.Buf, W, L, false, Blank);
  // The fixed wide field is trimmed as well, to the 2 characters "ab".
  EXPECT_EQ(L, 2);
  R.D.SetTrimFixedStrings(false);
  // The var switch trims only V, and F keeps its spaces again.
  R.D.SetTrimVarStrings(true);
  EXPECT_EQ(ReadText(R.D, R.F(0), R.Buf), "ab   ");
  EXPECT_EQ(ReadText(R.D, R.F(1), R.Buf), "ab");
}

namespace {
// Reports that end-of-line conversion is needed, so reads turn lone line feeds into CR LF.
class TEolData : public TTestData {
 public:
  using TTestData::TTestData;
  bool NeedConvertEOL() const override { return true; }
};
}  // namespace

// A lone line feed becomes CR LF, an existing CR LF is kept, and the result is cut to the field
// length. For "ab\n" with length 3 the converted "ab\r\n" is cut to "ab\r"; for "a\nb" with length
// 2 the write keeps "a\n", which reads as "a\r".
TEST(RecordFields, LineFeedConversionOnRead) {
  struct {
    const char* Stored;
    uint16_t Length;
    const char* Read;
  } Cases[] = {
      {"a\nb", 10, "a\r\nb"},   {"a\r\nb", 10, "a\r\nb"}, {"\n\n", 10, "\r\n\r\n"},
      {"ab\n", 3, "ab\r"},      {"a\nb", 2, "a\r"},       {"abc", 3, "abc"},
  };
  // Each case needs its own store because the field length differs.
  for (auto C : Cases) {
    TEolData D({{"S", tcAnsiStr, C.Length}, {"W", tcWideStr, C.Length}});
    D.InitFields();
    void* Buf = D.NewRecord();
    TFieldDesc& S = *D.FieldDescs->GetItems(0);
    TFieldDesc& W = *D.FieldDescs->GetItems(1);
    const uint16_t N = uint16_t(std::strlen(C.Stored));
    D.WriteField(S, Buf, C.Stored, N, false, false);
    // Each byte is widened to one UTF-16 unit, which holds for these plain ASCII texts.
    std::u16string WS(C.Stored, C.Stored + N);
    D.WriteField(W, Buf, WS.data(), N, false, false);
    EXPECT_EQ(ReadText(D, S, Buf), C.Read) << C.Stored;
    char16_t Out[32] = {};
    uint16_t L = 0;
    bool Blank;
    D.ReadField(W, Buf, Out, L, false, Blank);
    const std::string Expected = C.Read;
    EXPECT_EQ(std::u16string(Out, L), std::u16string(Expected.begin(), Expected.end()));
    // A terminating zero follows the converted wide text.
    EXPECT_EQ(Out[L], 0);
    D.DropRecord(Buf);
  }
}

TEST(RecordFields, BinaryForms) {
  Rec R({{"F", tcBinFixed, 4}, {"V", tcBinVar, 4}, {"R", tcBinVarRef, 4}});
  const uint8_t Two[2] = {0xAA, 0xBB};
  R.D.WriteField(R.F(0), R.Buf, Two, 2, false, false);
  uint8_t Out[8];
  std::memset(Out, 0xEE, sizeof Out);
  uint16_t L = 0;
  bool Blank;
  // The reported length is the 2 written bytes, but the fixed slot yields all 4 bytes, padded with
  // zeros.
  R.D.ReadField(R.F(0), R.Buf, Out, L, false, Blank);
  EXPECT_EQ(L, 2);
  const uint8_t Fixed[4] = {0xAA, 0xBB, 0, 0};
  EXPECT_EQ(std::memcmp(Out, Fixed, 4), 0);
  // Variable bytes carry their own 16-bit length; it is cut to the field's.
  const uint8_t Src[8] = {6, 0, 1, 2, 3, 4, 5, 6};
  for (int I : {1, 2}) {
    // For variable bytes the length argument 0 is ignored: the 6 in Src's first word is cut to the
    // field's 4, and the read returns the length word 4 followed by those 4 bytes.
    R.D.WriteField(R.F(I), R.Buf, Src, 0, false, false);
    std::memset(Out, 0xEE, sizeof Out);
    R.D.ReadField(R.F(I), R.Buf, Out, L, false, Blank);
    EXPECT_EQ(L, 4);
    const uint8_t Expected[6] = {4, 0, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(Out, Expected, 6), 0) << I;
  }
  // The heap form holds its 4 bytes in an 8-byte heap buffer.
  EXPECT_EQ(TStringHeap::BufSize(ValueAt<void*>(R.Buf, R.F(2).DataOffset)),
            8);
}

TEST(RecordFields, FixedTextCodesStayInTheirSlot) {
  // Codes 5 and 6 carry a length word in an 8-byte slot: their raw value is
  // the 6 bytes after it and must not spill into the next field.
  Rec R({{"X", tcAnsiFixedStr}, {"N", tcSInt16}});
  const int16_t N = 0x1234;
  // N is written first, so any overflow from the later write to X would show up in it.
  R.D.WriteField(R.F(1), R.Buf, &N, 0, false, false);
  const uint8_t Raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  R.D.WriteField(R.F(0), R.Buf, Raw, 8, false, false);
  int16_t Back = 0;
  uint16_t L;
  bool Blank;
  R.D.ReadField(R.F(1), R.Buf, &Back, L, false, Blank);
  EXPECT_EQ(Back, 0x1234);
  EXPECT_FALSE(Blank);
}

TEST(RecordFields, RoundToScaleAgainstDecimal) {
  // The expected values come from generated cases computed with decimal arithmetic.
  for (const auto& C : kRoundCases)
    EXPECT_EQ(TData::RoundToScale(C.X, C.Scale), C.Expected) << C.X << " scale " << C.Scale;
  // The rounding works on the double product: 1.005 x 100 is 100.49999999999999.
  EXPECT_EQ(TData::RoundToScale(1.005, 2), 1.0);
  // NaN and infinity come back as they went in.
  EXPECT_TRUE(std::isnan(TData::RoundToScale(std::nan(""), 2)));
  EXPECT_EQ(TData::RoundToScale(HUGE_VAL, 2), HUGE_VAL);
  // D has scale 2 and Z scale 0; the last argument of WriteField asks for an exact write that
  // skips rounding.
  Rec R({{"D", tcReal64, 0, 2}, {"Z", tcReal64, 0, 0}});
  struct {
    double In;
    bool Exact;
    double Out;
  } Writes[] = {{0.125, false, 0.13}, {-0.125, false, -0.13}, {0.125, true, 0.125},
                {std::ldexp(1.0, 51) + 0.5, false, std::ldexp(1.0, 51) + 0.5}};
  for (auto W : Writes) {
    R.D.WriteField(R.F(0), R.Buf, &W.In, 0, false, W.Exact);
    double Out = 0;
    uint16_t L;
    bool Blank;
    R.D.ReadField(R.F(0), R.Buf, &Out, L, false, Blank);
    EXPECT_EQ(Out, W.Out) << W.In;
  }
  const double V = 0.125;
  R.D.WriteField(R.F(1), R.Buf, &V, 0, false, false);  // scale 0 never rounds
  double Out = 0;
  uint16_t L;
  bool Blank;
  R.D.ReadField(R.F(1), R.Buf, &Out, L, false, Blank);
  EXPECT_EQ(Out, 0.125);
}

TEST(RecordFields, SingleAndUnsignedForms) {
  Rec R({{"F", tcReal32}, {"U", tcUInt32}});
  // The float cases are generated, and the exact flag is set so the stored single is all that
  // changes the value.
  for (const auto& C : kFloatCases) {
    R.D.WriteField(R.F(0), R.Buf, &C.In, 0, false, true);
    double Out = 0;
    uint16_t L;
    bool Blank;
    R.D.ReadField(R.F(0), R.Buf, &Out, L, false, Blank);
    EXPECT_EQ(Out, C.Out) << C.In;
  }
  const uint64_t Big = 0x1FFFFFFFEull;  // the low 32 bits are stored
  R.D.WriteField(R.F(1), R.Buf, &Big, 0, false, false);
  uint64_t Out = 0;
  uint16_t L;
  bool Blank;
  R.D.ReadField(R.F(1), R.Buf, &Out, L, false, Blank);
  EXPECT_EQ(Out, 0xFFFFFFFEull);  // zero-extended
}

TEST(RecordFields, DateFormsAgainstPythonDatetime) {
  Rec R({{"D", tcDate}, {"T", tcTimeOfDay}, {"DT", tcDateTimeVal}});
  for (const auto& C : kDateCases) {
    SCOPED_TRACE(testing::Message() << C.Y << "-" << C.Mo << "-" << C.D << " " << C.Time);
    // Day number times 86400000 milliseconds per day, plus the milliseconds of the time.
    const double MSecs = double(C.Day) * 86400000.0 + C.Time;
    R.D.WriteField(R.F(2), R.Buf, &MSecs, 0, false, false);
    // The field stores a TDateTime, which is decoded to check the calendar date and the clock
    // time.
    const TDateTime Stored = ValueAt<TDateTime>(R.Buf, R.F(2).DataOffset);
    uint16_t Y, Mo, D, H, Mi, S, Ms;
    DecodeDateTime(Stored, Y, Mo, D, H, Mi, S, Ms);
    EXPECT_EQ(Y, C.Y);
    EXPECT_EQ(Mo, C.Mo);
    EXPECT_EQ(D, C.D);
    EXPECT_EQ(H, C.H);
    EXPECT_EQ(Mi, C.Mi);
    EXPECT_EQ(S, C.S);
    EXPECT_EQ(Ms, C.Ms);
    double Back = 0;
    uint16_t L;
    bool Blank;
    R.D.ReadField(R.F(2), R.Buf, &Back, L, false, Blank);
    // The millisecond value read back equals what was written.
    EXPECT_EQ(Back, MSecs);
    // The date field takes a day number and the time field takes milliseconds, and both come back
    // unchanged.
    R.D.WriteField(R.F(0), R.Buf, &C.Day, 0, false, false);
    int32_t Day = 0;
    R.D.ReadField(R.F(0), R.Buf, &Day, L, false, Blank);
    EXPECT_EQ(Day, C.Day);
    R.D.WriteField(R.F(1), R.Buf, &C.Time, 0, false, false);
    int32_t Time = -1;
    R.D.ReadField(R.F(1), R.Buf, &Time, L, false, Blank);
    EXPECT_EQ(Time, C.Time);
  }
  // TDateTime 0 is day 693594; day 0 and nonsense milliseconds are refused
  // and leave the value as it was.
  const int32_t Day = 693594;
  R.D.WriteField(R.F(0), R.Buf, &Day, 0, false, false);
  // Day 693594 is stored as TDateTime 0.
  EXPECT_EQ(ValueAt<TDateTime>(R.Buf, R.F(0).DataOffset), 0.0);
  const int32_t Zero = 0;
  try {
    R.D.WriteField(R.F(0), R.Buf, &Zero, 0, false, false);
    FAIL();
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "'0.0' is not a valid timestamp");
  }
  // 1000.0 milliseconds falls on day 0, which is refused as in the date write above.
  for (double Bad : {std::nan(""), -1.0, 1e300, 1000.0})
    EXPECT_THROW(R.D.WriteField(R.F(2), R.Buf, &Bad, 0, false, false), EConvertError) << Bad;
}

TEST(RecordFields, BlobBecomesNonNullThroughItsContent) {
  Rec R({{"B", tcLobBinary}});
  EXPECT_TRUE(R.D.IsFieldNull(R.F(0), R.Buf));
  TBlob* B = R.D.GetBlob(R.F(0), R.Buf);  // the reference is there even when null
  ASSERT_NE(B, nullptr);
  B->SetAsString("xyz");
  EXPECT_FALSE(R.D.IsFieldNull(R.F(0), R.Buf));
  // The only field's flag byte sits right after the data area.
  EXPECT_EQ(static_cast<uint8_t*>(R.Buf)[R.D.DataSize], 0);  // the flag was cleared
  R.D.SetFieldNull(R.F(0), R.Buf, true);  // clears the blob, keeps the reference
  EXPECT_EQ(R.D.GetBlob(R.F(0), R.Buf), B);
  EXPECT_EQ(B->GetSize(), 0);
}

TEST(RecordFields, GuidAndVariantBox) {
  Rec R({{"G", tcGuidStr}, {"V", tcVariantBox}});
  const char* G = "{12345678-1234-1234-1234-123456789ABC}xyz";
  // Writing 41 characters keeps only the first 38, the braced GUID.
  R.D.WriteField(R.F(0), R.Buf, G, 41, false, false);
  EXPECT_EQ(ReadText(R.D, R.F(0), R.Buf), std::string(G, 38));
  Variant In(int32_t(7)), Out;
  // A variant box field is written from, and read into, a Variant.
  R.D.WriteField(R.F(1), R.Buf, &In, 0, false, false);
  uint16_t L;
  bool Blank;
  R.D.ReadField(R.F(1), R.Buf, &Out, L, false, Blank);
  EXPECT_FALSE(Blank);
  EXPECT_EQ(Out.AsInteger(), 7);
}
