// Text, byte, large-object, GUID and variant routines of TDataConverters.
#include <gtest/gtest.h>

#include <cstring>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"

using namespace ax;

// Each row copies the five characters of "hello" into a zeroed buffer. Without the ignore flag, a
// destination that is too short gets nothing and reports csStringTruncated. With the flag, the
// part that fits is written. On success *DL is cut to the length copied, as in the row whose
// DestLen of 10 ends as 5.
TEST(TextCopy, TruncationRule) {
  struct {
    int32_t DestOffset, DestLen;
    bool Ignore;
    TConvertStatus St;
    const char* Written;  // content of the destination afterwards
    // The value *DL holds after the call.
    int32_t DestLenAfter;
  } Cases[] = {
      {0, 3, false, csStringTruncated, "", 3},
      {0, 3, true, csStringTruncated, "hel", 3},
      {0, 5, false, csSuccess, "hello", 5},
      {0, 10, false, csSuccess, "hello", 5},
      {2, 4, true, csStringTruncated, "xxhe", 4},
  };
  for (auto& C : Cases) {
    char Dest[16];
    std::memset(Dest, 0, sizeof Dest);
    // Rows with an offset pre-fill "xx" to show that the copy starts at DestOffset and leaves
    // earlier bytes alone. DestLen counts those bytes too: offset 2 with length 4 leaves room for
    // only "he", giving "xxhe".
    if (C.DestOffset) std::memcpy(Dest, "xx", 2);
    int32_t SL = 5, DL = C.DestLen;
    EXPECT_EQ(TDataConverters::CopyAnsiString("hello", 0, &SL, Dest, C.DestOffset, &DL, C.Ignore),
              C.St);
    EXPECT_STREQ(Dest, C.Written);
    EXPECT_EQ(DL, C.DestLenAfter);
    // A source length that is given is never rewritten by these calls.
    EXPECT_EQ(SL, 5);
  }
  char Dest[8] = "zzzzzzz";
  // A source length of -1 makes the routine measure the text itself. From offset 1 of "abc" it
  // reports 2 and copies "bc", writing a terminator over the 'z' fill.
  int32_t SL = -1, DL = 7;
  EXPECT_EQ(TDataConverters::CopyAnsiString("abc", 1, &SL, Dest, 0, &DL, false), csSuccess);
  EXPECT_EQ(SL, 2);
  EXPECT_STREQ(Dest, "bc");
  // An offset beyond the text copies nothing rather than reading past it.
  SL = 3;
  DL = 7;
  EXPECT_EQ(TDataConverters::CopyAnsiString("abc", 9, &SL, Dest, 0, &DL, false), csSuccess);
  EXPECT_EQ(DL, 0);
  EXPECT_STREQ(Dest, "");
  SL = 3;
  DL = 7;
  // A negative source offset is rejected as a mapping error rather than treated as zero.
  EXPECT_EQ(TDataConverters::CopyAnsiString("abc", -1, &SL, Dest, 0, &DL, false),
            csInvalidDataMapping);
  char16_t W[8] = {};
  SL = -1;
  DL = 2;
  // The wide copy keeps the same rule: with the ignore flag a destination of 2 keeps "wi".
  EXPECT_EQ(TDataConverters::CopyWideString(u"wide", 0, &SL, W, 0, &DL, true), csStringTruncated);
  EXPECT_EQ(std::u16string(W), u"wi");
}

// The heap routines write through a slot pointer to a buffer they allocate. A later call with a
// destination offset keeps the existing prefix: offset 2 keeps "he" from "hello" and appends
// "XYZ", so *DL becomes 2 + 3 = 5.
TEST(TextCopy, HeapBuffersKeepTheirPrefix) {
  TStringHeap Heap;
  void* Slot = nullptr;
  int32_t SL = 5, DL = 100;
  EXPECT_EQ(TDataConverters::CopyAnsiStringToHeap(&Heap, "hello", 0, &SL, &Slot, 0, &DL, false),
            csSuccess);
  EXPECT_STREQ(static_cast<char*>(Slot), "hello");
  SL = 3;
  DL = 100;
  EXPECT_EQ(TDataConverters::CopyAnsiStringToHeap(&Heap, "XYZ", 0, &SL, &Slot, 2, &DL, false),
            csSuccess);
  EXPECT_STREQ(static_cast<char*>(Slot), "heXYZ");
  EXPECT_EQ(DL, 5);
  // Without the ignore flag a truncation leaves the old buffer in place.
  void* Before = Slot;
  SL = 3;
  DL = 3;
  EXPECT_EQ(TDataConverters::CopyAnsiStringToHeap(&Heap, "XYZ", 0, &SL, &Slot, 2, &DL, false),
            csStringTruncated);
  // The slot pointer itself is left unchanged, not only the text it points to.
  EXPECT_EQ(Slot, Before);
  SL = 2;
  DL = 10;
  EXPECT_EQ(TDataConverters::CopyBytesToHeapVar(&Heap, "\x01\x02", 0, &SL, &Slot, 0, &DL, false),
            csSuccess);
  auto* B = static_cast<uint8_t*>(Slot);
  // The byte heap variant lays out a two-byte little-endian length followed by the data bytes.
  EXPECT_EQ(B[0] | (B[1] << 8), 2);
  EXPECT_EQ(B[2], 1);
  EXPECT_EQ(B[3], 2);
  Heap.DisposeBuf(Slot);
  void* WSlot = nullptr;
  SL = -1;
  DL = 10;
  EXPECT_EQ(TDataConverters::CopyWideStringToHeap(&Heap, u"ab", 0, &SL, &WSlot, 0, &DL, false),
            csSuccess);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(WSlot)), u"ab");
  Heap.DisposeBuf(WSlot);
}

// Copying from source offset 1 takes the last three of the four bytes behind a length prefix.
// Dest[0] is 3, Dest[2] is the first copied byte 0x0B, and *DL counts only the data bytes.
TEST(BytesCopy, FixedVarAndExact) {
  uint8_t Dest[8] = {};
  int32_t SL = 4, DL = 6;
  EXPECT_EQ(TDataConverters::CopyBytesToVar("\x0A\x0B\x0C\x0D", 1, &SL, Dest, 0, &DL, false),
            csSuccess);
  EXPECT_EQ(Dest[0], 3);
  EXPECT_EQ(Dest[2], 0x0B);
  EXPECT_EQ(DL, 3);
  uint8_t E[4] = {9, 9, 9, 9};
  // A two-byte source for a four-byte exact target is a size mismatch. Without the flag the target
  // is untouched; with it the two bytes are copied and the rest stays as it was, so E[2] is still
  // 9.
  EXPECT_EQ(TDataConverters::CopyBytesExact("\x01\x02", 2, E, 4, false), csInvalidBinaryValue);
  EXPECT_EQ(E[0], 9);
  EXPECT_EQ(TDataConverters::CopyBytesExact("\x01\x02", 2, E, 4, true), csInvalidBinaryValue);
  EXPECT_EQ(E[0], 1);
  EXPECT_EQ(E[2], 9);
  // The two-byte length prefix in the source says how many data bytes follow, here 7 and 8.
  EXPECT_EQ(TDataConverters::CopyVarBytesExact("\x02\x00\x07\x08", E, 2, false), csSuccess);
  EXPECT_EQ(E[0], 7);
  int32_t Len = 3;
  std::u16string W;
  // Three bytes come back as two characters, and Len is rewritten to the character count.
  TDataConverters::FixedBytesToWideStr("\x41\x00\x42", Len, W);
  EXPECT_EQ(Len, 2);
  EXPECT_EQ(W, u"AB");
  Len = 6;
  // Trailing zero characters are trimmed, so six bytes give only "A".
  TDataConverters::FixedBytesToWideStr("\x41\x00\x00\x00\x00\x00", Len, W);
  EXPECT_EQ(W, u"A");
  std::string A;
  Len = 5;
  // Trailing zero bytes are trimmed the same way for ANSI text, leaving Len at 2.
  TDataConverters::FixedBytesToAnsiStr("ab\0\0\0", Len, A);
  EXPECT_EQ(A, "ab");
  EXPECT_EQ(Len, 2);
  // The prefix of 3 selects the three data bytes, which read as "AB" just as the fixed form above
  // does.
  TDataConverters::VarBytesToWideStr("\x03\x00\x41\x00\x42", Len, W);
  EXPECT_EQ(Len, 2);
  EXPECT_EQ(W, u"AB");
  TDataConverters::VarBytesToAnsiStr("\x02\x00xy", Len, A);
  EXPECT_EQ(A, "xy");
}

// Slot refers to B, so each write through Slot replaces B's content, and each read comes from it.
TEST(BlobConvert, WriteAndRead) {
  TBlob* B = NewShared<TBlob>();
  TBlob* Slot = B;
  B->SetAsBytes({1, 2, 3});
  int32_t SL = 4, DL = 0;
  EXPECT_EQ(TDataConverters::WriteBlob("\x0A\x0B\x0C\x0D", 0, &SL, &Slot, 0, &DL, false),
            csSuccess);
  EXPECT_EQ(B->GetAsBytes(), (TBytes{10, 11, 12, 13}));
  EXPECT_EQ(DL, 4);
  SL = 4;
  DL = 2;
  // With *DL of 2 below the four source bytes and no ignore flag, the write is refused and the
  // blob keeps its old bytes.
  EXPECT_EQ(TDataConverters::WriteBlob("\x01\x01\x01\x01", 0, &SL, &Slot, 0, &DL, false),
            csBinaryTruncated);
  EXPECT_EQ(B->GetAsBytes(), (TBytes{10, 11, 12, 13}));
  uint8_t Out[8] = {};
  // A size different from the blob's four bytes is refused and leaves the output untouched.
  EXPECT_EQ(TDataConverters::ReadBlobExact(&Slot, Out, 2, false), csInvalidBlobValue);
  EXPECT_EQ(Out[0], 0);
  EXPECT_EQ(TDataConverters::ReadBlobExact(&Slot, Out, 4, false), csSuccess);
  EXPECT_EQ(Out[3], 13);
  SL = 0;
  DL = 8;
  // Reading from blob offset 1 writes a length prefix of 3 and then bytes 11, 12, 13; *SL is set
  // to that count.
  EXPECT_EQ(TDataConverters::ReadBlobToVarBytes(&Slot, 1, &SL, Out, 0, &DL, false), csSuccess);
  EXPECT_EQ(Out[0], 3);
  EXPECT_EQ(Out[2], 11);
  EXPECT_EQ(SL, 3);
  B->Clear();
  std::memset(Out, 0xFF, sizeof Out);
  // Out was filled with 0xFF first, so Out[7] being 0 shows that an empty blob zero-fills the
  // whole exact read.
  EXPECT_EQ(TDataConverters::ReadBlobExact(&Slot, Out, 8, false), csSuccess);
  EXPECT_EQ(Out[7], 0);
  // Text kinds.
  SL = 0;
  DL = 0;
  // A source length of 0 here still stores the whole text, and the blob stays marked as
  // non-Unicode.
  EXPECT_EQ(TDataConverters::WriteAnsiStrToBlob("h\xC3\xA9llo", 0, &SL, &Slot, 0, &DL, false),
            csSuccess);
  EXPECT_FALSE(B->GetIsUnicode());
  int32_t SO = 0;
  std::string A;
  EXPECT_EQ(TDataConverters::ReadBlobAnsiStr(&Slot, &SO, &SL, 0, -1, A), csSuccess);
  EXPECT_EQ(A, "h\xC3\xA9llo");
  std::u16string W;
  SO = 0;
  // The stored UTF-8 bytes are decoded, and the limit of 3 counts characters: h, é, l. *SL reports
  // 3.
  EXPECT_EQ(TDataConverters::ReadBlobAnsiAsWide(&Slot, &SO, &SL, 0, 3, W), csStringTruncated);
  EXPECT_EQ(W, u"h\u00e9l");
  EXPECT_EQ(SL, 3);
  SO = 0;
  EXPECT_EQ(TDataConverters::ReadBlobAnsiAsWide(&Slot, &SO, &SL, 0, 1, W), csStringTruncated);
  EXPECT_EQ(W, u"h");
  SL = 0;
  DL = 0;
  // Writing wide text into a blob that already holds ANSI text throws, which is why the blob is
  // cleared before the next write.
  EXPECT_THROW(TDataConverters::WriteWideStrToBlob(u"x", 0, &SL, &Slot, 0, &DL, false, true),
               EAssertionFailed);
  B->Clear();
  SL = 0;
  DL = 0;
  EXPECT_EQ(TDataConverters::WriteWideStrToBlob(u"wide", 0, &SL, &Slot, 0, &DL, false, true),
            csSuccess);
  EXPECT_TRUE(B->GetIsUnicode());
  SO = 0;
  // The limit of 2 cuts "wide" to "wi" and reports truncation.
  EXPECT_EQ(TDataConverters::ReadBlobWideAsAnsi(&Slot, &SO, &SL, 0, 2, A, true), csStringTruncated);
  EXPECT_EQ(A, "wi");
  TBlob* Missing = nullptr;
  // A null blob in the slot throws instead of returning a status.
  EXPECT_THROW(TDataConverters::ReadBlobExact(&Missing, Out, 2, false), EAssertionFailed);
  B->Release();
}

// Surrounding spaces are dropped, braces are added, and *DL becomes the 38 characters of the
// braced form.
TEST(GuidConvert, TextAndBytes) {
  char Dest[40] = {};
  int32_t SL = 0, DL = 0;
  EXPECT_EQ(TDataConverters::StrToGuid(" 00010203-0405-0607-0809-0a0b0c0d0e0f ", &SL, Dest, &DL,
                                       false),
            csSuccess);
  EXPECT_STREQ(Dest, "{00010203-0405-0607-0809-0a0b0c0d0e0f}");
  EXPECT_EQ(DL, 38);
  std::memset(Dest, 0, sizeof Dest);
  // Invalid text writes nothing without the ignore flag; with it, a zero GUID is written instead.
  EXPECT_EQ(TDataConverters::StrToGuid("xyz", &SL, Dest, &DL, false), csInvalidGUIDValue);
  EXPECT_STREQ(Dest, "");
  EXPECT_EQ(TDataConverters::StrToGuid("xyz", &SL, Dest, &DL, true), csInvalidGUIDValue);
  EXPECT_STREQ(Dest, "{00000000-0000-0000-0000-000000000000}");
  uint8_t Bytes[16];
  for (int I = 0; I < 16; ++I) Bytes[I] = uint8_t(I);
  SL = 16;
  // Sixteen bytes are written in their given order as uppercase hex.
  EXPECT_EQ(TDataConverters::BytesToGuidStr(Bytes, &SL, Dest, &DL, false), csSuccess);
  EXPECT_STREQ(Dest, "{00010203-0405-0607-0809-0A0B0C0D0E0F}");
  uint8_t Back[16] = {};
  EXPECT_EQ(TDataConverters::GuidStrToBytes(Dest, 38, Back, 16, false), csSuccess);
  EXPECT_EQ(std::memcmp(Back, Bytes, 16), 0);
  // A short text leaves the missing bytes zero and reads nothing past it.
  EXPECT_EQ(TDataConverters::GuidStrToBytes("{0102", 5, Back, 16, false), csSuccess);
  EXPECT_EQ(Back[0], 1);
  EXPECT_EQ(Back[1], 2);
  EXPECT_EQ(Back[2], 0);
  EXPECT_EQ(TDataConverters::GuidStrToBytes(Dest, 38, Back, 8, false), csBinaryTruncated);
  SL = 15;
  // Fifteen source bytes are not a GUID.
  EXPECT_EQ(TDataConverters::BytesToGuidStr(Bytes, &SL, Dest, &DL, false), csInvalidGUIDValue);
}

// GUID text is read pairwise up to the first character that is not a
// hexadecimal digit; the neighbours of the digit ranges are not digits.
TEST(GuidText, StopsAtFirstNonHexDigit) {
  struct {
    const char* Text;
    int Read;  // bytes read before the stop
  } Cases[] = {
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", 16},
      {"00112233-4455-6677-8899-aabbccddeeff", 16},
      {"{0011:233-4455-6677-8899-AABBCCDDEEFF}", 2},
      {"{00112233-4455-6677-8899-AABBCCDDEE`F}", 15},
      {"{00112233-4455-6677-8899-AABBCCDDEEFG}", 15},
      {"{00112233-4455-6677-8899-AZBBCCDDEEFF}", 10},
      {"{0011223@-4455-6677-8899-AABBCCDDEEFF}", 3},
      {"{/0112233-4455-6677-8899-AABBCCDDEEFF}", 0},
      {"{00112233-4455-6677-8899-AABBCCDDEEF}", 15},
      {"", 0},
  };
  uint8_t Want[16];
  // K * 17 gives 0x00, 0x11, ... 0xFF, matching each doubled digit pair of the texts.
  for (int K = 0; K < 16; ++K) Want[K] = uint8_t(K * 17);
  // Got is pre-filled with 0x5A, so comparing against Expected shows that bytes after the stop are
  // zeroed. For example, "AZ" fails in the fifth group after groups 1–4 gave 10 bytes.
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    uint8_t Expected[16] = {};
    std::memcpy(Expected, Want, size_t(C.Read));
    uint8_t Got[16];
    std::memset(Got, 0x5A, sizeof Got);
    const int32_t Len = int32_t(std::strlen(C.Text));
    EXPECT_EQ(TDataConverters::GuidStrToBytes(C.Text, Len, Got, 16, false), csSuccess);
    EXPECT_EQ(std::memcmp(Got, Expected, 16), 0);
    // The converter from GUID text to bytes reads the same way.
    uint8_t Fixed[16];
    std::memset(Fixed, 0x5A, sizeof Fixed);
    TConvertInfo I;
    // The cast is needed only because Source is a non-const pointer; the converter is expected to
    // read from it.
    I.Source = const_cast<char*>(C.Text);
    I.SourceLen = Len;
    I.Dest = Fixed;
    I.DestLen = 16;
    EXPECT_EQ(TDataConverters::GuidStrToBinFixed(I), csSuccess);
    EXPECT_EQ(std::memcmp(Fixed, Expected, 16), 0);
  }
}

// The sizes include a terminator for text: "abc" is 3 + 1, and u"abc" is (3 + 1) × 2. Empty and
// Null variants report no data.
TEST(VariantData, SizesAndAddresses) {
  const void* P;
  int32_t Size;
  struct {
    Variant V;
    int32_t Size;
  } Cases[] = {{Variant(), 0},          {Variant::Null(), 0},      {Variant(int16_t(5)), 2},
               {Variant(int32_t(5)), 4}, {Variant(2.5), 8},        {Variant(true), 1},
               {Variant(uint8_t(1)), 1}, {Variant(int64_t(9)), 8}, {Variant("abc"), 4},
               {Variant(u"abc"), 8},     {Variant::FromOleStr(u"ab"), 6}};
  for (auto& C : Cases) {
    EXPECT_EQ(TDataConverters::GetVariantData(C.V, P, Size), csSuccess) << C.V.VarType();
    EXPECT_EQ(Size, C.Size) << C.V.VarType();
  }
  // P points at the stored value in native byte order, so copying four bytes gives back the
  // integer.
  Variant I(int32_t(0x01020304));
  TDataConverters::GetVariantData(I, P, Size);
  int32_t Read;
  std::memcpy(&Read, P, 4);
  EXPECT_EQ(Read, 0x01020304);
  // Bounds 0 to 4 make five byte elements, and that is the size reported.
  Variant A = VarArrayCreate({0, 4}, varByte);
  EXPECT_EQ(TDataConverters::GetVariantData(A, P, Size), csSuccess);
  EXPECT_EQ(Size, 5);
  // A BCD variant has no data mapping here, and P is cleared to null.
  EXPECT_EQ(TDataConverters::GetVariantData(Variant(ax::StrToBcd("1.5")), P, Size),
            csInvalidDataMapping);
  EXPECT_EQ(P, nullptr);
}
