// Converters from integer types, against tables computed with Python
// integers and struct (gen/gen_integers.py) and hand-checked cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"

using namespace ax;

namespace ax {
// gtest finds this overload through argument-dependent lookup in namespace ax and uses it to print
// TConvertStatus values when an expectation fails.
void PrintTo(TConvertStatus S, std::ostream* Os);
}  // namespace ax

namespace {

// One row of kIntPairCases: Source and Dest are Idx_ indexes, SourceBits holds the source value's
// bit pattern in its low bytes, InRange says whether the value fits Dest, and DestBits is the
// expected stored result, checked whenever the case is in range or errors are ignored.
struct IntPairCase {
  int Source, Dest;
  uint64_t SourceBits;
  bool InRange;
  uint64_t DestBits;
};
// One row of kIntValueCases: FloatBits and DoubleBits are the expected IEEE bit patterns, Text is
// the decimal form, Currency is the expected 64-bit result for the Od_Bcd destination with DestLen
// 10 and scale 2, and StoredHex is the source in memory order.
struct IntValueCase {
  int Source;
  uint64_t SourceBits;
  uint32_t FloatBits;
  uint64_t DoubleBits;
  const char* Text;
  bool CurrencyInRange;
  int64_t Currency;
  const char* StoredHex;
};
// Precision and Scale are passed as DestLen and DestScale; Value is the BcdToStr text expected
// whenever the converter writes.
struct IntBcdFmtCase {
  int Source;
  uint64_t SourceBits;
  int32_t Precision, Scale;
  TConvertStatus Status;
  const char* Value;
};

#include "IntegerCases.inc"

using TConv = TConvertStatus (*)(TConvertInfo&);

// The order must match kWidth, kSigned and the Kinds table in the value test, which are all
// indexed by these values.
enum { Idx_SInt8, Idx_UInt8, Idx_SInt16, Idx_UInt16, Idx_SInt32, Idx_UInt32, Idx_SInt64,
       Idx_UInt64 };
// Od_Count is last so that it sizes the Other table.
enum { Od_Real32, Od_Real64, Od_Real80, Od_Bcd, Od_BcdFmt, Od_Bool, Od_AnsiStr, Od_WideStr,
       Od_AnsiStrRef, Od_WideStrRef, Od_LobAnsi, Od_LobWide, Od_BinFixed, Od_BinVar,
       Od_BinFixedRef, Od_BinVarRef, Od_VariantBox, Od_LobBinary, Od_Count };
constexpr int kWidth[8] = {1, 1, 2, 2, 4, 4, 8, 8};
constexpr bool kSigned[8] = {true, false, true, false, true, false, true, false};

// Entries that no macro names stay null through the = {} initialisers, so calling an unlisted pair
// would call through a null pointer.
struct TConverterTables {
  TConv Pair[8][8] = {};
  TConv Other[8][Od_Count] = {};
  TConverterTables() {
// Token pasting turns PAIR(SInt8, UInt16) into Pair[Idx_SInt8][Idx_UInt16] =
// &TDataConverters::SInt8ToUInt16; SOURCE expands the list of other destinations once per source
// type.
#define PAIR(S, D) Pair[Idx_##S][Idx_##D] = &TDataConverters::S##To##D;
#define OTHER(S, D) Other[Idx_##S][Od_##D] = &TDataConverters::S##To##D;
#define SOURCE(S) AX_INTEGER_OTHER_DESTS(OTHER, S)
    AX_INTEGER_PAIRS(PAIR)
    AX_INTEGER_TYPES(SOURCE)
#undef SOURCE
#undef OTHER
#undef PAIR
  }
};
// The function-local static is built once, on the first call, and every test shares it.
const TConverterTables& Tables() {
  static const TConverterTables T;
  return T;
}

// A source of type Idx holding the value V (any integer), as stored.
struct TSource {
  uint8_t Bytes[8] = {};
  // Copies the first kWidth bytes of Bits, which are its low-order bytes on a little-endian host,
  // as the StoredHex tables expect; unused bytes stay zero.
  TSource(int Idx, uint64_t Bits) { std::memcpy(Bytes, &Bits, size_t(kWidth[Idx])); }
};

// Fields not set here keep TConvertInfo's defaults; tests set DestOffset, SourceOffset and
// StringHeap afterwards when they need them.
TConvertInfo Info(void* Source, void* Dest, bool Ignore, int32_t DestLen = 0,
                  int32_t DestScale = 0) {
  TConvertInfo I;
  I.Source = Source;
  I.Dest = Dest;
  I.IgnoreConvertErrors = Ignore;
  I.DestLen = DestLen;
  I.DestScale = DestScale;
  return I;
}

// Lowercase hex in memory order, so the bytes {0x02, 0x01} give "0201".
std::string Hex(const uint8_t* P, size_t N) {
  static const char* D = "0123456789abcdef";
  std::string S;
  for (size_t I = 0; I < N; ++I) {
    S += D[P[I] >> 4];
    S += D[P[I] & 15];
  }
  return S;
}

// Sign-extends a narrow signed value: for SInt16 bits 0xFFFE, Shift is 48, the left shift puts the
// sign bit at bit 63, and the arithmetic right shift gives -2.
long double ExactValue(int Idx, uint64_t Bits) {
  if (!kSigned[Idx]) return (long double)Bits;
  int Shift = 64 - 8 * kWidth[Idx];
  return (long double)(int64_t(Bits << Shift) >> Shift);
}

}  // namespace

// Dest is prefilled with 0xA5 so that the test can see a write past the destination width, or a
// write when one should be refused.
TEST(IntegerConvert, EveryPairOfIntegerTypes) {
  for (auto& C : kIntPairCases) {
    for (bool Ignore : {false, true}) {
      TSource S(C.Source, C.SourceBits);
      uint8_t Dest[16];
      std::memset(Dest, 0xA5, sizeof Dest);
      TConvertInfo I = Info(S.Bytes, Dest, Ignore);
      TConvertStatus St = Tables().Pair[C.Source][C.Dest](I);
      const std::string Where = std::to_string(C.Source) + "->" + std::to_string(C.Dest) + " " +
                                std::to_string(C.SourceBits) + (Ignore ? " ignore" : "");
      EXPECT_EQ(St, C.InRange ? csSuccess : csValueOutOfRange) << Where;
      uint8_t Want[16];
      std::memset(Want, 0xA5, sizeof Want);
      // An out-of-range conversion without ignore must leave all 16 bytes at 0xA5; with ignore the
      // converter still writes DestBits while returning csValueOutOfRange.
      if (C.InRange || Ignore) std::memcpy(Want, &C.DestBits, size_t(kWidth[C.Dest]));
      EXPECT_EQ(Hex(Dest, 16), Hex(Want, 16)) << Where;
    }
  }
}

TEST(IntegerConvert, FloatsBooleansCurrencyAndStoredBytes) {
  for (auto& C : kIntValueCases) {
    const TConv* O = Tables().Other[C.Source];
    TSource S(C.Source, C.SourceBits);
    const std::string Where = std::to_string(C.Source) + " " + C.Text;
    uint8_t Dest[40];

    std::memset(Dest, 0xA5, sizeof Dest);
    TConvertInfo I = Info(S.Bytes, Dest, false);
    // Real32 writes 4 bytes only, so Dest[4] must still hold the fill.
    EXPECT_EQ(O[Od_Real32](I), csSuccess);
    uint32_t F;
    std::memcpy(&F, Dest, 4);
    EXPECT_EQ(F, C.FloatBits) << Where;
    EXPECT_EQ(Dest[4], 0xA5);

    EXPECT_EQ(O[Od_Real64](I), csSuccess);
    uint64_t D;
    std::memcpy(&D, Dest, 8);
    EXPECT_EQ(D, C.DoubleBits) << Where;

    std::memset(Dest, 0xA5, sizeof Dest);
    // The 80-bit extended result has a 64-bit mantissa, so any of these integers must come back
    // exactly, and the converter must write 10 bytes, no more.
    EXPECT_EQ(O[Od_Real80](I), csSuccess);
    long double X = 0;
    std::memcpy(&X, Dest, 10);
    EXPECT_EQ(X, ExactValue(C.Source, C.SourceBits)) << Where;
    EXPECT_EQ(Dest[10], 0xA5);

    // The boolean is 16 bits wide: 0 for zero and -1 for any other value.
    EXPECT_EQ(O[Od_Bool](I), csSuccess);
    int16_t B;
    std::memcpy(&B, Dest, 2);
    EXPECT_EQ(B, std::string(C.Text) == "0" ? 0 : -1) << Where;

    // Old is a marker: when the Bcd destination refuses the value without ignore, these 8 bytes
    // must stay as they were.
    for (bool Ignore : {false, true}) {
      const int64_t Old = 0x0102030405060708;
      std::memcpy(Dest, &Old, 8);
      I = Info(S.Bytes, Dest, Ignore, 10, 2);
      EXPECT_EQ(O[Od_Bcd](I), C.CurrencyInRange ? csSuccess : csValueOutOfRange) << Where;
      int64_t Cur;
      std::memcpy(&Cur, Dest, 8);
      EXPECT_EQ(Cur, C.CurrencyInRange || Ignore ? C.Currency : Old) << Where;
    }

    // The value as stored, whatever offset the destination names.
    std::memset(Dest, 0xA5, sizeof Dest);
    // DestOffset 3 is set, yet the bytes are expected at Dest[0]; SourceLen becomes the source
    // width, and DestLen stays 8.
    I = Info(S.Bytes, Dest, false, 8);
    I.DestOffset = 3;
    EXPECT_EQ(O[Od_BinFixed](I), csSuccess);
    EXPECT_EQ(Hex(Dest, size_t(kWidth[C.Source])), C.StoredHex) << Where;
    EXPECT_EQ(I.SourceLen, kWidth[C.Source]);
    EXPECT_EQ(I.DestLen, 8);
    // BinVar writes a 2-byte little-endian length word, then the stored bytes.
    EXPECT_EQ(O[Od_BinVar](I), csSuccess);
    EXPECT_EQ(Dest[0] | Dest[1] << 8, kWidth[C.Source]);
    EXPECT_EQ(Hex(Dest + 2, size_t(kWidth[C.Source])), C.StoredHex) << Where;

    // Text: the decimal digits, 8-bit and UTF-16.
    char A[32];
    // With room for 30 characters, SourceLen and DestLen both become the digit count, so "-42"
    // gives 3.
    I = Info(S.Bytes, A, false, 30);
    EXPECT_EQ(O[Od_AnsiStr](I), csSuccess);
    EXPECT_STREQ(A, C.Text);
    EXPECT_EQ(I.SourceLen, int32_t(std::strlen(C.Text)));
    EXPECT_EQ(I.DestLen, int32_t(std::strlen(C.Text)));
    char16_t W[32];
    I = Info(S.Bytes, W, false, 30);
    EXPECT_EQ(O[Od_WideStr](I), csSuccess);
    EXPECT_EQ(std::u16string(W), std::u16string(C.Text, C.Text + std::strlen(C.Text)));

    // The box is created here and released at the end of the case; the converter fills its Value.
    TVariantObject* Obj = NewShared<TVariantObject>();
    I = Info(S.Bytes, &Obj, false);
    EXPECT_EQ(O[Od_VariantBox](I), csSuccess);
    static const uint16_t Kinds[8] = {varShortInt, varByte, varSmallint, varWord,
                                      varInteger,  varLongWord, varInt64, varUInt64};
    EXPECT_EQ(Obj->Value.VarType(), Kinds[C.Source]) << Where;
    EXPECT_EQ(kSigned[C.Source] ? std::to_string(Obj->Value.AsInt64())
                                : std::to_string(Obj->Value.AsUInt64()),
              C.Text);
    Obj->Release();
  }
}

TEST(IntegerConvert, PackedDecimalPrecision) {
  for (auto& C : kIntBcdFmtCases) {
    TSource S(C.Source, C.SourceBits);
    // "777" is a marker that must survive a refused write.
    const TBcd Old = StrToBcd("777");
    const std::string Where = std::to_string(C.Source) + " " + std::to_string(C.SourceBits) +
                              " p" + std::to_string(C.Precision) + " s" +
                              std::to_string(C.Scale);
    for (bool Ignore : {false, true}) {
      TBcd Dest = Old;
      TConvertInfo I = Info(S.Bytes, &Dest, Ignore, C.Precision, C.Scale);
      EXPECT_EQ(Tables().Other[C.Source][Od_BcdFmt](I), C.Status) << Where;
      const bool Written = C.Status == csSuccess || Ignore;
      EXPECT_EQ(BcdToStr(Dest), Written ? std::string(C.Value) : "777") << Where;
    }
  }
}

TEST(IntegerConvert, TextRoomAndOffsets) {
  // With "-42" and room 2, ignore writes "-4" and without it "xyz" stays; offset 1 keeps the 'x';
  // a room of zero or less with ignore writes an empty string and sets DestLen to 0.
  struct {
    int32_t DestOffset, DestLen;
    bool Ignore;
    TConvertStatus St;
    const char* Text;  // the destination afterwards (it starts as "xyz")
    int32_t DestLenAfter;
  } Cases[] = {
      {0, 3, false, csSuccess, "-42", 3},       {0, 10, false, csSuccess, "-42", 3},
      {0, 2, false, csValueOverflow, "xyz", 2}, {0, 2, true, csValueOverflow, "-4", 2},
      {1, 4, false, csSuccess, "x-42", 4},      {1, 3, true, csValueOverflow, "x-4", 3},
      {0, 0, true, csValueOverflow, "", 0},     {0, -5, true, csValueOverflow, "", 0},
  };
  const int32_t V = -42;
  for (auto& C : Cases) {
    char A[16] = "xyz";
    // const_cast only because TConvertInfo::Source is a non-const void pointer.
    TConvertInfo I = Info(const_cast<int32_t*>(&V), A, C.Ignore, C.DestLen);
    I.DestOffset = C.DestOffset;
    EXPECT_EQ(TDataConverters::SInt32ToAnsiStr(I), C.St) << C.DestOffset << "/" << C.DestLen;
    EXPECT_STREQ(A, C.Text) << C.DestOffset << "/" << C.DestLen;
    EXPECT_EQ(I.DestLen, C.DestLenAfter) << C.DestOffset << "/" << C.DestLen;
    EXPECT_EQ(I.SourceLen, 3);

    char16_t W[16] = u"xyz";
    I = Info(const_cast<int32_t*>(&V), W, C.Ignore, C.DestLen);
    I.DestOffset = C.DestOffset;
    EXPECT_EQ(TDataConverters::SInt32ToWideStr(I), C.St);
    const std::string T = C.Text;
    // The UTF-16 result must equal the same text widened one character at a time.
    EXPECT_EQ(std::u16string(W), std::u16string(T.begin(), T.end()));
  }
  // A negative offset is refused.
  char A[8] = "xyz";
  // The negative offset fails with csInvalidDataMapping even with ignore set, and nothing is
  // written.
  TConvertInfo I = Info(const_cast<int32_t*>(&V), A, true, 5);
  I.DestOffset = -1;
  EXPECT_EQ(TDataConverters::SInt32ToAnsiStr(I), csInvalidDataMapping);
  EXPECT_STREQ(A, "xyz");
}

// The Ref converters put a buffer from StringHeap into the slot that Dest points to; each buffer
// is returned with DisposeBuf.
TEST(IntegerConvert, HeapTextAndBytes) {
  TStringHeap Heap;
  const uint64_t V = 18446744073709551615ull;
  void* Slot = nullptr;
  TConvertInfo I = Info(const_cast<uint64_t*>(&V), &Slot, false, 30);
  I.StringHeap = &Heap;
  EXPECT_EQ(TDataConverters::UInt64ToAnsiStrRef(I), csSuccess);
  EXPECT_STREQ(static_cast<char*>(Slot), "18446744073709551615");
  EXPECT_EQ(I.DestLen, 20);
  // Without room and without the ignore flag the old buffer stays.
  void* Before = Slot;
  // The 20 digits do not fit in 5 characters; without ignore both the slot and DestLen stay, and
  // with ignore the slot holds the first 5 digits.
  I.DestLen = 5;
  EXPECT_EQ(TDataConverters::UInt64ToAnsiStrRef(I), csValueOverflow);
  EXPECT_EQ(Slot, Before);
  EXPECT_EQ(I.DestLen, 5);
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(TDataConverters::UInt64ToAnsiStrRef(I), csValueOverflow);
  EXPECT_STREQ(static_cast<char*>(Slot), "18446");
  Heap.DisposeBuf(Slot);

  void* WSlot = nullptr;
  I = Info(const_cast<uint64_t*>(&V), &WSlot, false, 30);
  I.StringHeap = &Heap;
  EXPECT_EQ(TDataConverters::UInt64ToWideStrRef(I), csSuccess);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(WSlot)), u"18446744073709551615");
  Heap.DisposeBuf(WSlot);

  // tcSInt16 258 is stored as 02 01.
  const int16_t S = 258;
  // DestLen 9 still writes only 2 bytes; a room of 1 with ignore writes just 02; a room of zero or
  // less writes nothing; BinFixed never changes DestLen.
  struct {
    int32_t DestLen;
    bool Ignore;
    TConvertStatus St;
    const char* Fixed;  // the first two bytes afterwards (they start as ffff)
  } Cases[] = {{2, false, csSuccess, "0201"},        {9, false, csSuccess, "0201"},
               {1, false, csBinaryTruncated, "ffff"}, {1, true, csBinaryTruncated, "02ff"},
               {0, true, csBinaryTruncated, "ffff"},  {-3, true, csBinaryTruncated, "ffff"}};
  for (auto& C : Cases) {
    uint8_t D[8];
    std::memset(D, 0xFF, sizeof D);
    I = Info(const_cast<int16_t*>(&S), D, C.Ignore, C.DestLen);
    EXPECT_EQ(TDataConverters::SInt16ToBinFixed(I), C.St) << C.DestLen;
    EXPECT_EQ(Hex(D, 2), C.Fixed) << C.DestLen;
    EXPECT_EQ(I.DestLen, C.DestLen);

    void* B = nullptr;
    I = Info(const_cast<int16_t*>(&S), &B, C.Ignore, C.DestLen);
    I.StringHeap = &Heap;
    TConvertStatus St = TDataConverters::SInt16ToBinVarRef(I);
    EXPECT_EQ(St, C.St) << C.DestLen;
    EXPECT_EQ(I.DestLen, C.DestLen);  // the converter works on a copy
    // The variable-length buffer holds the length word 0200, then 0201.
    if (C.St == csSuccess) {
      ASSERT_NE(B, nullptr);
      EXPECT_EQ(Hex(static_cast<uint8_t*>(B), 4), "02000201");
    } else if (!C.Ignore) {
      EXPECT_EQ(B, nullptr);
    }
    if (B) Heap.DisposeBuf(B);
  }
  uint8_t D[8];
  std::memset(D, 0xFF, sizeof D);
  I = Info(const_cast<int16_t*>(&S), D, true, 1);
  // With room 1 and ignore, the length word says 1 and one data byte follows, so the third byte is
  // 02 and the fourth keeps its ff.
  EXPECT_EQ(TDataConverters::SInt16ToBinVar(I), csBinaryTruncated);
  EXPECT_EQ(Hex(D, 4), "010002ff");  // the length word holds what was written

  void* B = nullptr;
  I = Info(const_cast<int16_t*>(&S), &B, true, 1);
  I.StringHeap = &Heap;
  // Unlike BinFixed, BinFixedRef sets DestLen to the size it wrote on success, 2 here, while a
  // truncated write leaves it at 1.
  EXPECT_EQ(TDataConverters::SInt16ToBinFixedRef(I), csBinaryTruncated);
  EXPECT_EQ(I.DestLen, 1);
  EXPECT_EQ(static_cast<uint8_t*>(B)[0], 2);
  I.DestLen = 10;
  I.IgnoreConvertErrors = false;
  EXPECT_EQ(TDataConverters::SInt16ToBinFixedRef(I), csSuccess);
  EXPECT_EQ(I.DestLen, 2);
  EXPECT_EQ(Hex(static_cast<uint8_t*>(B), 2), "0201");
  Heap.DisposeBuf(B);
}

TEST(IntegerConvert, LargeObjects) {
  TBlob* Blob = NewShared<TBlob>();
  Blob->SetAsString("old content");
  const int32_t Seven = 7;
  TConvertInfo I = Info(const_cast<int32_t*>(&Seven), &Blob, false, 0);
  // With DestLen 0 the whole text replaces the old content, and SourceLen is the text length.
  EXPECT_EQ(TDataConverters::SInt32ToLobAnsi(I), csSuccess);
  EXPECT_EQ(Blob->GetAsAnsiString(), "7");
  EXPECT_EQ(I.SourceLen, 1);

  // Room, offsets and truncation follow the large-object text rule.
  const int64_t Big = -1234567;
  I = Info(const_cast<int64_t*>(&Big), &Blob, false, 3);
  // "-1234567" needs 8 characters but room is 3; large objects report csStringTruncated, and
  // without ignore the blob keeps "7".
  EXPECT_EQ(TDataConverters::SInt64ToLobAnsi(I), csStringTruncated);
  EXPECT_EQ(Blob->GetAsAnsiString(), "7");
  EXPECT_EQ(I.DestLen, 3);
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(TDataConverters::SInt64ToLobAnsi(I), csStringTruncated);
  EXPECT_EQ(Blob->GetAsAnsiString(), "-12");
  I = Info(const_cast<int64_t*>(&Big), &Blob, false, 0);
  // SourceOffset 1 skips the '-' of the text, so "1234567" is written.
  I.SourceOffset = 1;
  EXPECT_EQ(TDataConverters::SInt64ToLobAnsi(I), csSuccess);
  EXPECT_EQ(Blob->GetAsAnsiString(), "1234567");

  // A non-empty 8-bit object cannot take UTF-16 text; an empty one switches.
  I = Info(const_cast<int32_t*>(&Seven), &Blob, false, 0);
  // The blob holds 8-bit text; once cleared, the UTF-16 conversion switches it to Unicode.
  EXPECT_THROW(TDataConverters::SInt32ToLobWide(I), EAssertionFailed);
  Blob->Clear();
  EXPECT_EQ(TDataConverters::SInt32ToLobWide(I), csSuccess);
  EXPECT_TRUE(Blob->GetIsUnicode());
  EXPECT_EQ(Blob->GetAsWideString(), u"7");

  const uint32_t U = 0x04030201;
  I = Info(const_cast<uint32_t*>(&U), &Blob, false, 0);
  I.DestOffset = 5;  // ignored: the bytes replace the content
  // The value's bytes in memory order replace the whole content.
  EXPECT_EQ(TDataConverters::UInt32ToLobBinary(I), csSuccess);
  EXPECT_EQ(Blob->GetAsBytes(), (TBytes{1, 2, 3, 4}));
  I.DestLen = 2;
  // A room of 2 is less than the 4 bytes; without ignore the blob is left as it was.
  EXPECT_EQ(TDataConverters::UInt32ToLobBinary(I), csBinaryTruncated);
  EXPECT_EQ(Blob->GetAsBytes(), (TBytes{1, 2, 3, 4}));
  EXPECT_EQ(I.DestLen, 2);
  Blob->Release();

  TBlob* Missing = nullptr;
  I = Info(const_cast<int32_t*>(&Seven), &Missing, false, 0);
  // A null object pointer in the slot throws for text, binary and variant destinations alike.
  EXPECT_THROW(TDataConverters::SInt32ToLobAnsi(I), EAssertionFailed);
  EXPECT_THROW(TDataConverters::SInt32ToLobBinary(I), EAssertionFailed);
  TVariantObject* NoObject = nullptr;
  I = Info(const_cast<int32_t*>(&Seven), &NoObject, false, 0);
  EXPECT_THROW(TDataConverters::SInt32ToVariantBox(I), EAssertionFailed);
}

TEST(IntegerConvert, CurrencyScaleTestRunsBeforeTheWrite) {
  // A whole number times 10,000 fits every scale; the bound written for an
  // overflow does too.
  const int64_t V = 922337203685478;
  int64_t Dest = 5;
  TConvertInfo I = Info(const_cast<int64_t*>(&V), &Dest, true, 4, 0);
  // 922337203685478 times 10,000 exceeds the int64 maximum, so the value is out of range at
  // DestLen 4 and scale 0; with ignore the bound written is a multiple of 10,000.
  EXPECT_EQ(TDataConverters::SInt64ToBcd(I), csValueOutOfRange);
  EXPECT_EQ(Dest, 9223372036854770000);
  const uint64_t U = 18446744073709551615ull;
  I = Info(const_cast<uint64_t*>(&U), &Dest, true, 0, 3);
  // The largest unsigned value with scale 3 is refused as well and gets the same positive bound.
  EXPECT_EQ(TDataConverters::UInt64ToBcd(I), csValueOutOfRange);
  EXPECT_EQ(Dest, 9223372036854770000);
  const int64_t N = -922337203685478;
  I = Info(const_cast<int64_t*>(&N), &Dest, true);
  // With default DestLen and scale, the negative value gets the negated bound.
  EXPECT_EQ(TDataConverters::SInt64ToBcd(I), csValueOutOfRange);
  EXPECT_EQ(Dest, -9223372036854770000);
}
