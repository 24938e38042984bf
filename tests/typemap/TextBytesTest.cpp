// Converters from text (8-bit and UTF-16, inline and in the string heap),
// large objects and bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"
#include "TypeMapTestTools.h"

using namespace ax;

namespace ax {
// Statuses print as numbers.
static void PrintTo(TConvertStatus S, std::ostream* Os) { *Os << int(S); }
}  // namespace ax
using C = TDataConverters;
using Fn = TConvertStatus (*)(TConvertInfo&);

namespace {

// One integer parse row from TextBytesCases.inc. Type picks the destination from kIntRoutines and
// kIntWidth (signed and unsigned 8, 16, 32 and 64 bits, in that order). St and Value are the
// strict results, with Written false meaning the sentinel must survive. IgSt and IgValue are the
// results with the ignore flag.
struct IntParseCase {
  const char* Text;
  int Type;
  TConvertStatus St;
  bool Written;
  uint64_t Value;
  TConvertStatus IgSt;
  uint64_t IgValue;
};
// Bits32 and Bits64 are the raw bit patterns expected in the 4- and 8-byte destinations. No 64-bit
// status is listed because every row expects the 64-bit parse to succeed.
struct FloatParseCase {
  const char* Text;
  TConvertStatus St32;
  uint32_t Bits32;
  uint64_t Bits64;
};
// The decimal routines store an int64 unit count, so Value is compared with it directly.
struct BcdParseCase {
  const char* Text;
  int64_t Value;
};
// Text and Format each hold a date and a time split at their first blank. Day is the day count and
// MSecs the milliseconds into that day.
struct DateParseCase {
  const char* Text;
  const char* Format;
  int32_t Day;
  int32_t MSecs;
};
// These fields fill a TSQLTimeStamp whose first 16 bytes form the image. Valid says whether the
// converters accept it.
struct StampImageCase {
  uint16_t Year, Month, Day, Hour, Minute, Second;
  uint32_t Fraction;
  bool Valid;
};
// Text is the braced form the converters must produce from Bytes.
struct GuidCase {
  const char* Bytes;  // 16 bytes
  const char* Text;
};
// Units holds Count UTF-16 code units, and Text is the 8-bit form they encode to. DecodeCase below
// runs the other way.
struct EncodeCase {
  uint16_t Units[8];
  int32_t Count;
  const char* Text;
};
struct DecodeCase {
  const char* Text;
  uint16_t Units[16];
  int32_t Count;
};

#include "TextBytesCases.inc"

// A blob held by the test; the slot is what the converters receive.
struct BlobHolder {
  // The holder owns the reference it takes and releases it on destruction. Slot is the TBlob
  // pointer a converter reads through TConvertInfo, kept beside B so the test can still reach the
  // blob.
  explicit BlobHolder(bool Unicode = false) : B(NewShared<TBlob>(Unicode)), Slot(B) {}
  BlobHolder(const std::string& Bytes, bool Unicode) : BlobHolder(Unicode) {
    // An empty text skips the write, so the blob stays empty; an empty blob takes the kind of the
    // text later written into it.
    if (!Bytes.empty()) B->Write(0, int32_t(Bytes.size()), Bytes.data());
  }
  ~BlobHolder() { B->Release(); }
  // Returns the raw content, two bytes per unit for a UTF-16 blob, so it compares against Raw16
  // output.
  std::string Content() {
    TBytes Bs = B->GetAsBytes();
    return std::string(Bs.begin(), Bs.end());
  }
  TBlob* B;
  TBlob* Slot;
};

// Lays UTF-16 units out as bytes in host order, two per unit, matching the raw content of a UTF-16
// blob.
std::string Raw16(const std::u16string& W) {
  return std::string(reinterpret_cast<const char*>(W.data()), W.size() * 2);
}

// Fills only the fields these tests vary; everything else keeps the default of TConvertInfo.
TConvertInfo Info(void* Source, int32_t SourceLen, void* Dest, int32_t DestLen,
                  bool Ignore = false) {
  TConvertInfo I;
  I.Source = Source;
  I.SourceLen = SourceLen;
  I.Dest = Dest;
  I.DestLen = DestLen;
  I.IgnoreConvertErrors = Ignore;
  return I;
}

// The same text in each of the six text-carrying source forms.
enum TForm { fAnsi, fAnsiRef, fWide, fWideRef, fLobAnsi, fLobWide, fFormCount };

// Builds one of the six source forms for a text and keeps its buffers alive while a TConvertInfo
// points at them. Inline forms pass the characters themselves, Ref forms pass the address of a
// pointer to them, and large-object forms pass the address of a blob slot with a length of 0. Ptr_
// points into the object's own members, so each source is used where it was built.
class TextSource {
 public:
  TextSource(const std::string& Text, TForm Form) : A_(Text), Form_(Form) {
    for (unsigned char Ch : Text) W_.push_back(char16_t(Ch));  // ASCII texts only
    switch (Form) {
      case fAnsi:
        Ptr_ = A_.data();
        Len_ = int32_t(A_.size());
        break;
      case fAnsiRef:
        // A Ref form expects a pointer to the text pointer, so the pointer is kept in Buf_ and its
        // address is passed.
        Buf_ = A_.data();
        Ptr_ = &Buf_;
        Len_ = int32_t(A_.size());
        break;
      case fWide:
        Ptr_ = W_.data();
        Len_ = int32_t(W_.size());
        break;
      case fWideRef:
        Buf_ = W_.data();
        Ptr_ = &Buf_;
        Len_ = int32_t(W_.size());
        break;
      case fLobAnsi:
        // A large-object source carries its length in the blob, so Len_ stays 0.
        Blob_ = std::make_unique<BlobHolder>(A_, false);
        Ptr_ = &Blob_->Slot;
        break;
      default:
        Blob_ = std::make_unique<BlobHolder>(Raw16(W_), true);
        Ptr_ = &Blob_->Slot;
        break;
    }
  }
  // Can be called more than once on one source, as the tests do for a strict and a lenient run.
  TConvertInfo Make(void* Dest, int32_t DestLen, bool Ignore) {
    return Info(Ptr_, Len_, Dest, DestLen, Ignore);
  }

 private:
  std::string A_;
  std::u16string W_;
  TForm Form_;
  void* Buf_ = nullptr;
  void* Ptr_ = nullptr;
  int32_t Len_ = 0;
  std::unique_ptr<BlobHolder> Blob_;
};

// Indexed by TForm, for trace messages only.
const char* kFormNames[] = {"AnsiStr", "AnsiStrRef", "WideStr", "WideStrRef", "LobAnsi",
                            "LobWide"};

// Lists the six converters for one destination in TForm order, so Table[F] matches
// TextSource(Text, TForm(F)).
#define AX_ROW(D) \
  {C::AnsiStrTo##D, C::AnsiStrRefTo##D, C::WideStrTo##D, C::WideStrRefTo##D, C::LobAnsiTo##D, C::LobWideTo##D}
// The rows follow the order of kIntWidth and IntParseCase::Type.
const Fn kIntRoutines[8][fFormCount] = {AX_ROW(SInt8),  AX_ROW(UInt8),  AX_ROW(SInt16),
                                        AX_ROW(UInt16), AX_ROW(SInt32), AX_ROW(UInt32),
                                        AX_ROW(SInt64), AX_ROW(UInt64)};
const Fn kReal32[fFormCount] = AX_ROW(Real32);
const Fn kReal64[fFormCount] = AX_ROW(Real64);
const Fn kBcd[fFormCount] = AX_ROW(Bcd);
const Fn kBool[fFormCount] = AX_ROW(Bool);
const Fn kDate[fFormCount] = AX_ROW(Date);
const Fn kTime[fFormCount] = AX_ROW(TimeOfDay);
const Fn kDateTime[fFormCount] = AX_ROW(DateTimeVal);
#undef AX_ROW

// Filling the whole 8-byte destination with this pattern shows both an untouched value and any
// write beyond a narrower type's width.
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ull;

// The process settings the module sets when it loads, with a space as the
// thousands separator.
class TextBytesConv : public typemap_test::ModuleFormatsTest {
 protected:
  // The base fixture installs the module's process settings. A blank as the thousands separator
  // lets the float test show that "1 000" is still refused.
  void SetUp() override {
    ModuleFormatsTest::SetUp();
    FormatSettings().ThousandSeparator = ' ';
  }
};

// Byte width of each integer destination, indexed like kIntRoutines.
const int kIntWidth[8] = {1, 1, 2, 2, 4, 4, 8, 8};

}  // namespace

// ---------------------------------------------------------------------------
// Parsing (every text form and both text large objects)

TEST_F(TextBytesConv, IntegersAgainstPython) {
  for (const auto& K : kIntParseCases) {
    // Shifting by 64 would be undefined, so the 8-byte types use an all-ones mask. A 2-byte type
    // gets 0xFFFF.
    const uint64_t Mask = kIntWidth[K.Type] == 8 ? ~0ull : (1ull << (8 * kIntWidth[K.Type])) - 1;
    for (int F = 0; F < fFormCount; ++F) {
      SCOPED_TRACE(std::string(kFormNames[F]) + " '" + K.Text + "' type " +
                   std::to_string(K.Type));
      for (bool Ig : {false, true}) {
        uint64_t Dest = kSentinel;
        TextSource Src(K.Text, TForm(F));
        TConvertInfo I = Src.Make(&Dest, 0, Ig);
        EXPECT_EQ(kIntRoutines[K.Type][F](I), Ig ? K.IgSt : K.St);
        // With the ignore flag the row's IgValue is expected. In strict mode the sentinel must
        // remain unless the row says the value is written.
        uint64_t Want = Ig ? K.IgValue : (K.Written ? K.Value : kSentinel);
        EXPECT_EQ(Dest & Mask, Want & Mask);
        // The bytes above the destination's width must still hold the sentinel.
        EXPECT_EQ(Dest & ~Mask, kSentinel & ~Mask) << "wrote past the value";
      }
    }
  }
}

TEST_F(TextBytesConv, FloatsAgainstPython) {
  for (const auto& K : kFloatParseCases) {
    for (int F = 0; F < fFormCount; ++F) {
      SCOPED_TRACE(std::string(kFormNames[F]) + " '" + K.Text + "'");
      uint32_t D32 = 0xA5A5A5A5u;
      TextSource S1(K.Text, TForm(F));
      TConvertInfo I = S1.Make(&D32, 0, false);
      EXPECT_EQ(kReal32[F](I), K.St32);
      // Strict mode writes only on csSuccess. The lenient run below always writes Bits32, the
      // saturated or zero value.
      EXPECT_EQ(D32, K.St32 == csSuccess ? K.Bits32 : 0xA5A5A5A5u);
      I = S1.Make(&D32, 0, true);
      EXPECT_EQ(kReal32[F](I), K.St32);
      EXPECT_EQ(D32, K.Bits32);
      uint64_t D64 = 0;
      TextSource S2(K.Text, TForm(F));
      I = S2.Make(&D64, 0, false);
      // The 64-bit parse is run strictly only and must succeed for every row.
      EXPECT_EQ(kReal64[F](I), csSuccess);
      EXPECT_EQ(D64, K.Bits64);
    }
  }
  // Neither an inner blank nor a decimal comma is a number.
  for (const char* T : {"1 000", "1,5", "", "  ", "x"}) {
    // Each of these texts is refused: strict mode leaves the sentinel, and the ignore flag stores
    // 0.
    uint64_t D = kSentinel;
    TextSource S(T, fAnsi);
    TConvertInfo I = S.Make(&D, 0, false);
    EXPECT_EQ(C::AnsiStrToReal64(I), csInvalidNumericValue) << T;
    EXPECT_EQ(D, kSentinel);
    I = S.Make(&D, 0, true);
    EXPECT_EQ(C::AnsiStrToReal64(I), csInvalidNumericValue) << T;
    EXPECT_EQ(D, 0u);
  }
}

TEST_F(TextBytesConv, DecimalsAgainstPython) {
  for (const auto& K : kBcdParseCases) {
    for (int F = 0; F < fFormCount; ++F) {
      SCOPED_TRACE(std::string(kFormNames[F]) + " '" + K.Text + "'");
      int64_t D = -1;
      TextSource S(K.Text, TForm(F));
      TConvertInfo I = S.Make(&D, 0, false);
      // Every row is a valid text, so only the strict run is checked.
      EXPECT_EQ(kBcd[F](I), csSuccess);
      EXPECT_EQ(D, K.Value);
    }
  }
  // A bad text stores zero only with IgnoreConvertErrors.
  int64_t D = 7;
  TextSource S("12a", fWide);
  TConvertInfo I = S.Make(&D, 0, false);
  EXPECT_EQ(C::WideStrToBcd(I), csInvalidNumericValue);
  EXPECT_EQ(D, 7);
  I = S.Make(&D, 0, true);
  EXPECT_EQ(C::WideStrToBcd(I), csInvalidNumericValue);
  EXPECT_EQ(D, 0);
  // tcBcdFmt: the packed record of the text.
  TBcd B{};
  TextSource S2(" -12.25 ", fAnsiRef);
  I = S2.Make(&B, 0, false);
  // Blanks around the text are trimmed before it is packed into the TBcd record.
  EXPECT_EQ(C::AnsiStrRefToBcdFmt(I), csSuccess);
  EXPECT_EQ(BcdToStr(B, FormatSettings()), "-12.25");
}

TEST_F(TextBytesConv, Booleans) {
  struct {
    const char* Text;
    TConvertStatus St;
    uint16_t Value;
  } Cases[] = {{"TRUE", csSuccess, 0xFFFF}, {"true", csSuccess, 0xFFFF}, {" 1 ", csSuccess, 0xFFFF},
               {"0", csSuccess, 0},         {"0.0", csSuccess, 0},      {"-1", csSuccess, 0xFFFF},
               {"False", csSuccess, 0},     {"yes", csInvalidBooleanValue, 0},
               {"", csInvalidBooleanValue, 0}};
  // 0xFFFF is -1 in 16 bits. Any nonzero numeric text, such as " 1 " or "-1", is true, and "0.0"
  // is false. A refused text stores 0 only when errors are ignored.
  for (auto& K : Cases)
    for (int F = 0; F < fFormCount; ++F) {
      SCOPED_TRACE(std::string(kFormNames[F]) + " '" + K.Text + "'");
      uint16_t D = 0x5555;
      TextSource S(K.Text, TForm(F));
      TConvertInfo I = S.Make(&D, 0, false);
      EXPECT_EQ(kBool[F](I), K.St);
      EXPECT_EQ(D, K.St == csSuccess ? K.Value : 0x5555);
      I = S.Make(&D, 0, true);
      EXPECT_EQ(kBool[F](I), K.St);
      EXPECT_EQ(D, K.Value);
    }
}

TEST_F(TextBytesConv, DatesAndTimesAgainstPython) {
  for (const auto& K : kDateParseCases) {
    const std::string Text = K.Text, Format = K.Format;
    // The date part ends at the first blank of Text, and its format ends at the first blank of
    // Format. The time part and the time format follow those blanks.
    const size_t Blank = Format.find(' ');
    const std::string DatePart = Text.substr(0, Text.find(' '));
    for (int F = 0; F < fFormCount; ++F) {
      SCOPED_TRACE(std::string(kFormNames[F]) + " '" + Text + "'");
      double MS = 0;
      TextSource S1(Text, TForm(F));
      TConvertInfo I = S1.Make(&MS, 0, false);
      I.Format = Format;
      EXPECT_EQ(kDateTime[F](I), csSuccess);
      // The full value is Day times 86400000 plus MSecs, in milliseconds.
      EXPECT_EQ(MS, double(K.Day) * 86400000.0 + K.MSecs);
      int32_t Day = 0;
      TextSource S2(DatePart, TForm(F));
      I = S2.Make(&Day, 0, false);
      I.Format = Format.substr(0, Blank);
      EXPECT_EQ(kDate[F](I), csSuccess);
      EXPECT_EQ(Day, K.Day);
      int32_t Time = -1;
      TextSource S3(Text.substr(Text.find(' ') + 1), TForm(F));
      I = S3.Make(&Time, 0, false);
      I.Format = Format.substr(Blank + 1);
      EXPECT_EQ(kTime[F](I), csSuccess);
      EXPECT_EQ(Time, K.MSecs);
    }
  }
}

TEST_F(TextBytesConv, DatesWithProcessSettings) {
  for (int F = 0; F < fFormCount; ++F) {
    SCOPED_TRACE(kFormNames[F]);
    int32_t Day = 0;
    TextSource S1("2024-02-29", TForm(F));
    TConvertInfo I = S1.Make(&Day, 0, false);
    // With no Format the date follows the process settings; 2024-02-29 gives day 738945.
    EXPECT_EQ(kDate[F](I), csSuccess);
    EXPECT_EQ(Day, 738945);
    // A time of day is cut off, yet the day is written.
    Day = 0;
    TextSource S2("2024-02-29 10:00:00", TForm(F));
    I = S2.Make(&Day, 0, false);
    // The trailing time is reported as csDataTruncated, yet the day is still stored.
    EXPECT_EQ(kDate[F](I), csDataTruncated);
    EXPECT_EQ(Day, 738945);
    Day = 5;
    TextSource S3("2024-13-01", TForm(F));
    I = S3.Make(&Day, 0, false);
    // Month 13 is refused: strict mode leaves 5, and the ignore flag stores day 693594.
    EXPECT_EQ(kDate[F](I), csInvalidDateTimeValue);
    EXPECT_EQ(Day, 5);
    I = S3.Make(&Day, 0, true);
    EXPECT_EQ(kDate[F](I), csInvalidDateTimeValue);
    EXPECT_EQ(Day, 693594);
    int32_t T = 0;
    TextSource S4(" 10:30:15 ", TForm(F));
    I = S4.Make(&T, 0, false);
    EXPECT_EQ(kTime[F](I), csSuccess);
    // 10:30:15 is (10 × 3600 + 30 × 60 + 15) × 1000 = 37815000 ms; the surrounding blanks are
    // trimmed.
    EXPECT_EQ(T, 37815000);
    double MS = 1;
    TextSource S5("", TForm(F));
    I = S5.Make(&MS, 0, true);
    EXPECT_EQ(kDateTime[F](I), csInvalidDateTimeValue);
    // An empty text with the ignore flag stores day 693594 in milliseconds, that is 693594 ×
    // 86400000.
    EXPECT_EQ(MS, 693594.0 * 86400000.0);
  }
}

TEST_F(TextBytesConv, SqlStampFormats) {
  // 8-bit inline text and large objects read a time stamp with the formats of
  // FormatSettings; the other text forms use Format.
  TFormatSettings Own = FormatSettings();
  // Own's date order differs from Format, so the parsed stamp shows which of the two each form
  // followed.
  Own.ShortDateFormat = "dd.mm.yyyy";
  Own.DateSeparator = '.';
  const char* Dotted = "29.02.2024 10:11:12";
  const char* Dashed = "2024-02-29 10:11:12";
  struct {
    TForm Form;
    Fn Routine;
    const char* Text;  // the text that follows the settings
  } Cases[] = {{fAnsi, C::AnsiStrToSqlStamp, Dotted},   {fAnsiRef, C::AnsiStrRefToSqlStamp, Dashed},
               {fWide, C::WideStrToSqlStamp, Dashed},   {fWideRef, C::WideStrRefToSqlStamp, Dashed},
               {fLobAnsi, C::LobAnsiToSqlStamp, Dotted}, {fLobWide, C::LobWideToSqlStamp, Dotted}};
  for (auto& K : Cases) {
    SCOPED_TRACE(kFormNames[K.Form]);
    TSQLTimeStamp TS{};
    TextSource S(K.Text, K.Form);
    TConvertInfo I = S.Make(&TS, 0, false);
    I.Format = "yyyy-mm-dd hh:nn:ss";
    I.FormatSettings = &Own;
    // ASSERT ends the test at the first form that fails, before its fields are read.
    ASSERT_EQ(K.Routine(I), csSuccess);
    EXPECT_EQ(TS.Year, 2024);
    EXPECT_EQ(TS.Month, 2);
    EXPECT_EQ(TS.Day, 29);
    EXPECT_EQ(TS.Second, 12);
  }
  // Fractions of a second in text count millionths.
  TSQLTimeStamp TS{};
  TextSource S("2024-02-29 10:11:12.5", fWide);
  TConvertInfo I = S.Make(&TS, 0, false);
  I.Format = "yyyy-mm-dd hh:nn:ss";
  ASSERT_EQ(C::WideStrToSqlStamp(I), csSuccess);
  // The ".5" of a second is stored as 500000 millionths.
  EXPECT_EQ(TS.Fraction, 500000u);
  // A bad text: nothing written, or 1899-12-30 and zone 0:00.
  TSQLTimeStampOffset Z;
  // Year and ZoneHour start with values the lenient fallback replaces, so the two runs below tell
  // a write apart from none.
  Z.Year = 7;
  Z.ZoneHour = 3;
  TextSource Bad("29.02.x", fAnsi);
  I = Bad.Make(&Z, 0, false);
  EXPECT_EQ(C::AnsiStrToSqlStampTz(I), csInvalidDateTimeValue);
  EXPECT_EQ(Z.Year, 7);
  I = Bad.Make(&Z, 0, true);
  EXPECT_EQ(C::AnsiStrToSqlStampTz(I), csInvalidDateTimeValue);
  EXPECT_EQ(Z.Year, 1899);
  EXPECT_EQ(Z.Day, 30);
  EXPECT_EQ(Z.ZoneHour, 0);
  TSQLTimeStamp P;
  P.Year = 7;
  I = Bad.Make(&P, 0, false);
  EXPECT_EQ(C::AnsiStrToSqlStamp(I), csInvalidDateTimeValue);
  EXPECT_EQ(P.Year, 7) << "a failed parse must leave the destination alone";
}

TEST_F(TextBytesConv, WideTextWithoutAn8BitFormIsNotANumber) {
  // 0xD800 is an unpaired surrogate, so the text cannot become a number, and the ignore flag
  // stores 0.
  const char16_t W[] = {u'1', 0xD800, u'2'};
  int32_t D = 9;
  TConvertInfo I = Info(const_cast<char16_t*>(W), 3, &D, 0, true);
  EXPECT_EQ(C::WideStrToSInt32(I), csInvalidIntegerValue);
  EXPECT_EQ(D, 0);
}

// ---------------------------------------------------------------------------
// 8-bit text to text-shaped destinations

TEST(TextBytesAnsi, TextCopies) {
  char Dest[16];
  // Empty text: a lone zero.
  std::memset(Dest, 'x', sizeof Dest);
  // An empty source writes just the terminator and reports a DestLen of 0.
  TConvertInfo I = Info(const_cast<char*>(""), 0, Dest, 10);
  EXPECT_EQ(C::AnsiStrToAnsiStr(I), csSuccess);
  EXPECT_EQ(Dest[0], 0);
  EXPECT_EQ(I.DestLen, 0);
  // Exact fit, one byte more, and the same clipped.
  struct {
    int32_t SourceOffset, DestOffset, DestLen;
    bool Ignore;
    TConvertStatus St;
    const char* Result;
  } Cases[] = {{0, 0, 5, false, csSuccess, "hello"},       {1, 2, 6, false, csSuccess, "xxello"},
               {0, 0, 4, false, csStringTruncated, "xxxx"}, {0, 0, 4, true, csStringTruncated, "hell"},
               {0, 2, 5, true, csStringTruncated, "xxhel"}};
  // DestLen is the room in bytes from the start of Dest. DestOffset is where the copy starts, with
  // the bytes before it kept, and SourceOffset counts the characters skipped. On success DestLen
  // comes back as the offset plus the bytes written: offset 2 plus "ello" gives 6. A strict
  // truncation writes nothing ("xxxx"), while the ignore flag fills the room ("xxhel").
  for (auto& K : Cases) {
    std::memset(Dest, 'x', sizeof Dest);
    Dest[15] = 0;
    I = Info(const_cast<char*>("hello"), 5, Dest, K.DestLen, K.Ignore);
    I.SourceOffset = K.SourceOffset;
    I.DestOffset = K.DestOffset;
    EXPECT_EQ(C::AnsiStrToAnsiStr(I), K.St);
    EXPECT_EQ(std::string(Dest, std::strlen(K.Result)), K.Result);
    if (K.St == csSuccess || K.Ignore) {
      EXPECT_EQ(Dest[std::strlen(K.Result)], 0);
      EXPECT_EQ(I.DestLen, int32_t(std::strlen(K.Result)));
    }
  }
  // SourceLen -1: up to the terminator, inline and in the heap.
  I = Info(const_cast<char*>("abc"), -1, Dest, 10);
  EXPECT_EQ(C::AnsiStrToAnsiStr(I), csSuccess);
  EXPECT_STREQ(Dest, "abc");
  TStringHeap Heap;
  void* Slot = Heap.AllocStr("abcdef");
  const char* Text = "XYZ";
  // The Ref destination is the address of a heap slot, and the text replaces its old buffer
  // "abcdef".
  I = Info(&Text, -1, &Slot, 20);
  I.StringHeap = &Heap;
  EXPECT_EQ(C::AnsiStrRefToAnsiStrRef(I), csSuccess);
  EXPECT_STREQ(static_cast<char*>(Slot), "XYZ");
  // DestOffset 3 keeps the first three bytes of the old buffer.
  I = Info(const_cast<char*>("12"), 2, &Slot, 20);
  I.StringHeap = &Heap;
  I.DestOffset = 3;
  // With DestOffset 3 the old "XYZ" stays in front of the new "12", so DestLen is 3 + 2 = 5.
  EXPECT_EQ(C::AnsiStrToAnsiStrRef(I), csSuccess);
  EXPECT_STREQ(static_cast<char*>(Slot), "XYZ12");
  EXPECT_EQ(I.DestLen, 5);
  Heap.DisposeBuf(Slot);
  // A heap source slot without a buffer is the empty text.
  void* NoBuf = nullptr;
  I = Info(&NoBuf, 5, Dest, 10);
  EXPECT_EQ(C::AnsiStrRefToAnsiStr(I), csSuccess);
  EXPECT_EQ(I.DestLen, 0);
}

TEST(TextBytesAnsi, DecodedCopies) {
  char16_t W[8];
  // The 8-bit text is decoded as UTF-8, and SourceLen comes back as the number of UTF-16 units
  // written: the two bytes of é give 1.
  TConvertInfo I = Info(const_cast<char*>("\xC3\xA9"), 2, W, 7);
  EXPECT_EQ(C::AnsiStrToWideStr(I), csSuccess);
  EXPECT_EQ(I.SourceLen, 1);
  EXPECT_EQ(std::u16string(W), u"\u00e9");
  // A malformed byte pair decodes to "?" followed by the second byte as its own character. A lead
  // byte cut off at the end also becomes "?".
  I = Info(const_cast<char*>("\xC3\x28"), 2, W, 7);
  EXPECT_EQ(C::AnsiStrToWideStr(I), csSuccess);
  EXPECT_EQ(std::u16string(W), u"?(");
  I = Info(const_cast<char*>("ab\xC3"), 3, W, 7);
  EXPECT_EQ(C::AnsiStrToWideStr(I), csSuccess);
  EXPECT_EQ(std::u16string(W), u"ab?");
  for (const auto& K : kDecodeCases) {
    TStringHeap Heap;
    void* Slot = nullptr;
    const char* Text = K.Text;
    I = Info(&Text, int32_t(std::strlen(K.Text)), &Slot, 100);
    I.StringHeap = &Heap;
    EXPECT_EQ(C::AnsiStrRefToWideStrRef(I), csSuccess);
    EXPECT_EQ(I.DestLen, K.Count);
    std::u16string Want(K.Units, K.Units + K.Count);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(Slot)), Want) << K.Text;
    Heap.DisposeBuf(Slot);
  }
  // Room in UTF-16 units.
  I = Info(const_cast<char*>("\xC3\xA9\xC3\xA9z"), 5, W, 2);
  EXPECT_EQ(C::AnsiStrToWideStr(I), csStringTruncated);
  I = Info(const_cast<char*>("\xC3\xA9\xC3\xA9z"), 5, W, 2, true);
  EXPECT_EQ(C::AnsiStrToWideStr(I), csStringTruncated);
  EXPECT_EQ(std::u16string(W), u"\u00e9\u00e9");
}

TEST(TextBytesAnsi, LargeObjects) {
  BlobHolder B(std::string("0123456789"), false);
  TConvertInfo I = Info(const_cast<char*>("abc"), 3, &B.Slot, 0);
  // The write replaces the blob's whole content, records a rollback, and sets DestLen to the bytes
  // written.
  EXPECT_EQ(C::AnsiStrToLobAnsi(I), csSuccess);
  EXPECT_EQ(B.Content(), "abc");
  EXPECT_EQ(I.DestLen, 3);
  EXPECT_TRUE(B.B->HasRollback());
  I = Info(const_cast<char*>("XY"), 2, &B.Slot, 0);
  I.DestOffset = 5;
  // The content is reset to seven bytes. With DestOffset 5 the first five stay and "XY" follows,
  // so DestLen is 5 + 2 = 7.
  B.B->Write(0, 7, "0123456");
  EXPECT_EQ(C::AnsiStrToLobAnsi(I), csSuccess);
  EXPECT_EQ(B.Content(), "01234XY");
  EXPECT_EQ(I.DestLen, 7);
  // Too long for the given length.
  I = Info(const_cast<char*>("abcdef"), 6, &B.Slot, 4);
  // Six bytes meet a limit of 4: strict mode leaves the blob as it was, and the ignore flag stores
  // the first four in its place.
  EXPECT_EQ(C::AnsiStrToLobAnsi(I), csStringTruncated);
  EXPECT_EQ(B.Content(), "01234XY");
  I = Info(const_cast<char*>("abcdef"), 6, &B.Slot, 4, true);
  EXPECT_EQ(C::AnsiStrToLobAnsi(I), csStringTruncated);
  EXPECT_EQ(B.Content(), "abcd");
  // The kind of a blob with content is kept; an empty one takes the text's.
  BlobHolder Wide(Raw16(u"ab"), true);
  I = Info(const_cast<char*>("x"), 1, &Wide.Slot, 0);
  // Writing 8-bit text into a UTF-16 blob with content throws EAssertionFailed and keeps the
  // content. An empty blob is switched to the 8-bit kind instead.
  EXPECT_THROW(C::AnsiStrToLobAnsi(I), EAssertionFailed);
  EXPECT_EQ(Wide.Content(), Raw16(u"ab"));
  BlobHolder EmptyWide(true);
  I = Info(const_cast<char*>("x"), 1, &EmptyWide.Slot, 0);
  EXPECT_EQ(C::AnsiStrToLobAnsi(I), csSuccess);
  EXPECT_FALSE(EmptyWide.B->GetIsUnicode());
  // UTF-16 content counts units.
  BlobHolder W2(true);
  I = Info(const_cast<char*>("\xC3\xA9t\xC3\xA9"), 5, &W2.Slot, 0);
  // For UTF-16 content DestLen counts units: the five bytes of "été" become three units.
  EXPECT_EQ(C::AnsiStrToLobWide(I), csSuccess);
  EXPECT_EQ(I.DestLen, 3);
  EXPECT_EQ(W2.Content(), Raw16(u"\u00e9t\u00e9"));
  TBlob* None = nullptr;
  // A slot holding no blob throws EAssertionFailed.
  I = Info(const_cast<char*>("x"), 1, &None, 0);
  EXPECT_THROW(C::AnsiStrToLobAnsi(I), EAssertionFailed);
}

TEST(TextBytesAnsi, BytesVariantsAndGuids) {
  uint8_t D[16];
  std::memset(D, 0xEE, sizeof D);
  TConvertInfo I = Info(const_cast<char*>("abcd"), 4, D, 10);
  // The variable form starts with a two-byte little-endian length, followed by the bytes and
  // nothing after them.
  EXPECT_EQ(C::AnsiStrToBinVar(I), csSuccess);
  EXPECT_EQ(D[0] | (D[1] << 8), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(D + 2), 4), "abcd");
  EXPECT_EQ(D[6], 0xEE);
  std::memset(D, 0xEE, sizeof D);
  I = Info(const_cast<char*>("abcd"), 4, D, 10);
  // The fixed form copies the bytes alone, with no prefix or terminator.
  EXPECT_EQ(C::AnsiStrToBinFixed(I), csSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(D), 4), "abcd");
  EXPECT_EQ(D[4], 0xEE);
  I = Info(const_cast<char*>("abcd"), 4, D, 3);
  EXPECT_EQ(C::AnsiStrToBinFixed(I), csBinaryTruncated);
  // A negative length is no length for bytes.
  I = Info(const_cast<char*>("abcd"), -1, D, 3);
  EXPECT_EQ(C::AnsiStrToBinFixed(I), csSuccess);
  EXPECT_EQ(I.DestLen, 0);
  TStringHeap Heap;
  void* Slot = nullptr;
  I = Info(const_cast<char*>("xyz"), 3, &Slot, 10);
  I.StringHeap = &Heap;
  EXPECT_EQ(C::AnsiStrToBinVarRef(I), csSuccess);
  auto* P = static_cast<uint8_t*>(Slot);
  EXPECT_EQ(P[0] | (P[1] << 8), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(P + 2), 3), "xyz");
  Heap.DisposeBuf(Slot);

  // The converter writes into the variant object whose pointer the slot holds. 8-bit text is kept
  // as a byte string and UTF-16 text as a wide string.
  TVariantObject* Obj = NewShared<TVariantObject>();
  I = Info(const_cast<char*>("v\xC3\xA9"), 3, &Obj, 0);
  EXPECT_EQ(C::AnsiStrToVariantBox(I), csSuccess);
  EXPECT_EQ(Obj->Value.VarType(), varString);
  EXPECT_EQ(Obj->Value.VString(), "v\xC3\xA9");
  const char16_t W[] = u"w\u00e9";
  I = Info(const_cast<char16_t*>(W), 2, &Obj, 0);
  EXPECT_EQ(C::WideStrToVariantBox(I), csSuccess);
  EXPECT_EQ(Obj->Value.AsWideString(), u"w\u00e9");
  Obj->Release();

  struct {
    const char* Text;
    bool Ignore;
    TConvertStatus St;
    const char* Stored;  // nullptr: nothing written
  } Cases[] = {
      {" 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 ", false, csSuccess,
       "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", false, csSuccess,
       "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"},
      {"x", false, csInvalidGUIDValue, nullptr},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}0", false, csInvalidGUIDValue, nullptr},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}0", true, csInvalidGUIDValue,
       "{00000000-0000-0000-0000-000000000000}"},
  };
  // Blanks are trimmed, braces are added and the case of the digits is kept. Any character after
  // the closing brace makes the text invalid, and the ignore flag then stores the all-zero GUID
  // text. DestLen is 38: 36 characters plus the two braces.
  for (auto& K : Cases) {
    char G[40];
    std::memset(G, '#', sizeof G);
    I = Info(const_cast<char*>(K.Text), int32_t(std::strlen(K.Text)), G, 0, K.Ignore);
    EXPECT_EQ(C::AnsiStrToGuidStr(I), K.St) << K.Text;
    if (K.Stored) {
      EXPECT_STREQ(G, K.Stored);
      EXPECT_EQ(I.DestLen, 38);
    } else {
      EXPECT_EQ(G[0], '#');
    }
  }
}

// ---------------------------------------------------------------------------
// UTF-16 text to text-shaped destinations

TEST(TextBytesWide, EncodedCopiesAgainstPython) {
  for (const auto& K : kEncodeCases) {
    char D[64];
    // SourceLen comes back as the number of bytes written, which is the length of the expected
    // text.
    TConvertInfo I = Info(const_cast<uint16_t*>(K.Units), K.Count, D, 63);
    EXPECT_EQ(C::WideStrToAnsiStr(I), csSuccess);
    EXPECT_STREQ(D, K.Text);
    EXPECT_EQ(I.SourceLen, int32_t(std::strlen(K.Text)));
  }
  const char16_t W[] = u"ab\u00e9";
  char D[8];
  TConvertInfo I = Info(const_cast<char16_t*>(W), 3, D, 7);
  EXPECT_EQ(C::WideStrToAnsiStr(I), csSuccess);
  // é encodes to two bytes, so three units give four bytes.
  EXPECT_EQ(I.SourceLen, 4);
  I = Info(const_cast<char16_t*>(W), 3, D, 3, true);
  // With room for 3 bytes and the ignore flag, the cut falls by byte, inside the two bytes of é.
  EXPECT_EQ(C::WideStrToAnsiStr(I), csStringTruncated);
  EXPECT_EQ(std::string(D, 3), "ab\xC3");
  // The same into the heap, and a UTF-16 copy of a zero-terminated source.
  TStringHeap Heap;
  void* Slot = nullptr;
  const char16_t* Text = W;
  // The Ref source with SourceLen -1 is read up to its terminator, and DestLen counts the 3 units
  // copied.
  I = Info(&Text, -1, &Slot, 10);
  I.StringHeap = &Heap;
  EXPECT_EQ(C::WideStrRefToWideStrRef(I), csSuccess);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(Slot)), u"ab\u00e9");
  EXPECT_EQ(I.DestLen, 3);
  I = Info(&Text, 3, &Slot, 10);
  I.StringHeap = &Heap;
  EXPECT_EQ(C::WideStrRefToAnsiStrRef(I), csSuccess);
  EXPECT_STREQ(static_cast<char*>(Slot), "ab\xC3\xA9");
  Heap.DisposeBuf(Slot);
  char16_t WD[8];
  I = Info(const_cast<char16_t*>(W), -1, WD, 7);
  EXPECT_EQ(C::WideStrToWideStr(I), csSuccess);
  EXPECT_EQ(std::u16string(WD), u"ab\u00e9");
}

TEST(TextBytesWide, RawBytes) {
  const char16_t W[] = u"ABC";
  uint8_t D[10];
  std::memset(D, 0xEE, sizeof D);
  // DestLen is in bytes: three units need six, stored after the two-byte length.
  TConvertInfo I = Info(const_cast<char16_t*>(W), 3, D, 6);
  EXPECT_EQ(C::WideStrToBinVar(I), csSuccess);
  EXPECT_EQ(D[0], 6);
  const uint8_t Want[] = {'A', 0, 'B', 0, 'C', 0};
  EXPECT_EQ(std::memcmp(D + 2, Want, 6), 0);
  std::memset(D, 0xEE, sizeof D);
  I = Info(const_cast<char16_t*>(W), 3, D, 5);
  // With room for 5 of the 6 bytes strict mode writes nothing. The ignore flag stores a length of
  // 5 and the first five bytes, leaving D[7] untouched (2 + 5 = 7).
  EXPECT_EQ(C::WideStrToBinVar(I), csBinaryTruncated);
  EXPECT_EQ(D[0], 0xEE);
  I = Info(const_cast<char16_t*>(W), 3, D, 5, true);
  EXPECT_EQ(C::WideStrToBinVar(I), csBinaryTruncated);
  EXPECT_EQ(D[0], 5);
  EXPECT_EQ(std::memcmp(D + 2, Want, 5), 0);
  EXPECT_EQ(D[7], 0xEE);
  TStringHeap Heap;
  void* Slot = nullptr;
  I = Info(const_cast<char16_t*>(W), 3, &Slot, 10);
  I.StringHeap = &Heap;
  // SourceOffset counts bytes of the raw text, so 2 skips "A" and four bytes remain.
  I.SourceOffset = 2;  // bytes of the raw text
  EXPECT_EQ(C::WideStrToBinFixedRef(I), csSuccess);
  EXPECT_EQ(I.DestLen, 4);
  EXPECT_EQ(std::memcmp(Slot, Want + 2, 4), 0);
  Heap.DisposeBuf(Slot);
}

TEST(TextBytesWide, LargeObjects) {
  const char16_t W[] = u"xy\u00e9";
  // Raw units go into a UTF-16 or an 8-bit blob alike, the kind unchanged.
  for (bool Unicode : {true, false}) {
    BlobHolder B(std::string("old!"), Unicode);
    TConvertInfo I = Info(const_cast<char16_t*>(W), 3, &B.Slot, 0);
    // The raw units are written as bytes whatever the blob's kind, yet DestLen counts the 3 units.
    EXPECT_EQ(C::WideStrToLobBinary(I), csSuccess);
    EXPECT_EQ(B.Content(), Raw16(u"xy\u00e9"));
    EXPECT_EQ(I.DestLen, 3);
    EXPECT_EQ(B.B->GetIsUnicode(), Unicode);
    I = Info(const_cast<char16_t*>(W), 3, &B.Slot, 2);
    EXPECT_EQ(C::WideStrToLobBinary(I), csStringTruncated);
  }
  BlobHolder Ansi(std::string("abc"), false);
  TConvertInfo I = Info(const_cast<char16_t*>(W), 3, &Ansi.Slot, 0);
  // A UTF-16 write into an 8-bit blob with content throws EAssertionFailed.
  EXPECT_THROW(C::WideStrToLobWide(I), EAssertionFailed);
  BlobHolder U(Raw16(u"0123456789"), true);
  I = Info(const_cast<char16_t*>(W), 3, &U.Slot, 0);
  EXPECT_EQ(C::WideStrToLobWide(I), csSuccess);
  EXPECT_EQ(U.Content(), Raw16(u"xy\u00e9"));
  EXPECT_EQ(I.DestLen, 3);
  // Writing 20 bytes restores the ten units. With DestOffset 4 the three new units overwrite units
  // 4 to 6 and the tail "789" stays, so DestLen is 4 + 3 = 7.
  U.B->Write(0, 20, Raw16(u"0123456789").data());
  I = Info(const_cast<char16_t*>(W), 3, &U.Slot, 0);
  I.DestOffset = 4;
  EXPECT_EQ(C::WideStrToLobWide(I), csSuccess);
  EXPECT_EQ(U.Content(), Raw16(u"0123xy\u00e9789"));
  EXPECT_EQ(I.DestLen, 7);
  // 8-bit content: the encoded text, counted in bytes.
  BlobHolder A(false);
  I = Info(const_cast<char16_t*>(W), 3, &A.Slot, 0);
  // Into an 8-bit blob the text is encoded, and DestLen counts the four bytes.
  EXPECT_EQ(C::WideStrToLobAnsi(I), csSuccess);
  EXPECT_EQ(A.Content(), "xy\xC3\xA9");
  EXPECT_EQ(I.DestLen, 4);
  char G[40];
  const char16_t Guid[] = u"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  I = Info(const_cast<char16_t*>(Guid), 36, G, 0);
  // 36 units without braces come out braced.
  EXPECT_EQ(C::WideStrToGuidStr(I), csSuccess);
  EXPECT_STREQ(G, "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
}

// ---------------------------------------------------------------------------
// Large objects

TEST(TextBytesLob, Images) {
  BlobHolder Empty(false);
  uint64_t D = kSentinel;
  TConvertInfo I = Info(&Empty.Slot, 0, &D, 0);
  // An empty blob converts with csSuccess to a zero integer, a false boolean and a zero stamp.
  EXPECT_EQ(C::LobBinaryToSInt32(I), csSuccess);
  EXPECT_EQ(D & 0xFFFFFFFFu, 0u);
  uint16_t Bool = 0x1234;
  I = Info(&Empty.Slot, 0, &Bool, 0);
  EXPECT_EQ(C::LobBinaryToBool(I), csSuccess);
  EXPECT_EQ(Bool, 0);
  TSQLTimeStamp TS;
  TS.Year = 5;
  I = Info(&Empty.Slot, 0, &TS, 0);
  EXPECT_EQ(C::LobBinaryToSqlStamp(I), csSuccess);
  EXPECT_EQ(TS.Year, 0);

  BlobHolder Three(std::string("\x01\x02\x03", 3), false);
  uint32_t V = 0xAABBCCDD;
  I = Info(&Three.Slot, 0, &V, 0);
  // Three bytes are too few for an int32: strict mode leaves V alone. The ignore flag copies the
  // three bytes over the low end and keeps the top byte, so 0xAABBCCDD becomes 0xAA030201.
  EXPECT_EQ(C::LobBinaryToSInt32(I), csInvalidBlobValue);
  EXPECT_EQ(V, 0xAABBCCDDu);
  I = Info(&Three.Slot, 0, &V, 0, true);
  EXPECT_EQ(C::LobBinaryToSInt32(I), csInvalidBlobValue);
  EXPECT_EQ(V, 0xAA030201u);

  BlobHolder Nine(std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F\x77", 9), false);
  double X = 0;
  I = Info(&Nine.Slot, 0, &X, 0, true);
  // With nine bytes, the first eight are read as the double 1.0 and the length is still reported
  // as invalid.
  EXPECT_EQ(C::LobBinaryToReal64(I), csInvalidBlobValue);
  EXPECT_EQ(X, 1.0);

  BlobHolder One(std::string("\x01", 1), false);
  Bool = 0x1234;
  I = Info(&One.Slot, 0, &Bool, 0);
  EXPECT_EQ(C::LobBinaryToBool(I), csInvalidBlobValue);
  EXPECT_EQ(Bool, 0);
  // A one-byte blob is the wrong length for a boolean; with the ignore flag its nonzero byte gives
  // true, 0xFFFF.
  I = Info(&One.Slot, 0, &Bool, 0, true);
  EXPECT_EQ(C::LobBinaryToBool(I), csInvalidBlobValue);
  EXPECT_EQ(Bool, 0xFFFF);

  BlobHolder Minus(std::string("\xFF\xFF\xFF\xFF", 4), false);
  int32_t Day = 0;
  // These bytes form -1, an invalid day count. The ignore flag stores day 693594, and the same
  // bytes read as a time of day store 0.
  I = Info(&Minus.Slot, 0, &Day, 0);
  EXPECT_EQ(C::LobBinaryToDate(I), csInvalidDateTimeValue);
  I = Info(&Minus.Slot, 0, &Day, 0, true);
  EXPECT_EQ(C::LobBinaryToDate(I), csInvalidDateTimeValue);
  EXPECT_EQ(Day, 693594);
  I = Info(&Minus.Slot, 0, &Day, 0, true);
  EXPECT_EQ(C::LobBinaryToTimeOfDay(I), csInvalidDateTimeValue);
  EXPECT_EQ(Day, 0);

  const double Bad[] = {-1.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  // Negative, NaN and infinite values are refused. The ignore flag stores 59926521600000, which is
  // 693594 × 86400000, the date fallback's day in milliseconds.
  for (double B : Bad) {
    BlobHolder H(std::string(reinterpret_cast<const char*>(&B), 8), false);
    double MS = 1;
    I = Info(&H.Slot, 0, &MS, 0);
    EXPECT_EQ(C::LobBinaryToDateTimeVal(I), csInvalidDateTimeValue) << B;
    I = Info(&H.Slot, 0, &MS, 0, true);
    EXPECT_EQ(C::LobBinaryToDateTimeVal(I), csInvalidDateTimeValue);
    EXPECT_EQ(MS, 59926521600000.0);
  }
  // Seven bytes are the wrong length: they get csInvalidBlobValue and the same fallback.
  BlobHolder Seven(std::string(7, '\x01'), false);
  double MS = 1;
  I = Info(&Seven.Slot, 0, &MS, 0, true);
  EXPECT_EQ(C::LobBinaryToDateTimeVal(I), csInvalidBlobValue);
  EXPECT_EQ(MS, 59926521600000.0);

  // This image is refused with csInvalidSQLTimeStampValue, and strict mode writes nothing. With
  // the ignore flag the image is stored, but ZoneMinute is set to 0 while ZoneHour 30 stays.
  TSQLTimeStampOffset Z{2024, 1, 2, 3, 4, 5, 0, 30, 75};
  BlobHolder Zone(std::string(reinterpret_cast<const char*>(&Z), 20), false);
  TSQLTimeStampOffset Out{};
  I = Info(&Zone.Slot, 0, &Out, 0);
  EXPECT_EQ(C::LobBinaryToSqlStampTz(I), csInvalidSQLTimeStampValue);
  EXPECT_EQ(Out.Year, 0);
  I = Info(&Zone.Slot, 0, &Out, 0, true);
  EXPECT_EQ(C::LobBinaryToSqlStampTz(I), csInvalidSQLTimeStampValue);
  EXPECT_EQ(Out.Year, 2024);
  EXPECT_EQ(Out.ZoneHour, 30);
  EXPECT_EQ(Out.ZoneMinute, 0);
}

// Stamp images through a blob and through every byte form.
TEST(TextBytesLob, StampImagesAgainstPython) {
  // The lenient fallback for a refused image is the stamp for date-time 0.
  const TSQLTimeStamp Zero = SQLTimeStampFromDateTime(0);
  for (const auto& K : kStampImageCases) {
    TSQLTimeStamp In{K.Year, K.Month, K.Day, K.Hour, K.Minute, K.Second, K.Fraction};
    const std::string Img(reinterpret_cast<const char*>(&In), 16);
    const TConvertStatus Want = K.Valid ? csSuccess : csInvalidSQLTimeStampValue;
    for (bool Ig : {false, true}) {
      SCOPED_TRACE(std::to_string(K.Year) + "-" + std::to_string(K.Month) + "-" +
                   std::to_string(K.Day) + " " + std::to_string(K.Hour) + ":" +
                   std::to_string(K.Minute) + ":" + std::to_string(K.Second));
      BlobHolder B(Img, false);
      uint8_t Var[18];
      // The variable form is a two-byte length of 16 followed by the image; the Ref form passes
      // the address of a pointer to it.
      Var[0] = 16;
      Var[1] = 0;
      std::memcpy(Var + 2, Img.data(), 16);
      void* VarRef = Var;
      struct {
        void* Source;
        Fn Routine;
      } Forms[] = {{&B.Slot, C::LobBinaryToSqlStamp},
                   {const_cast<char*>(Img.data()), C::BinFixedToSqlStamp},
                   {Var, C::BinVarToSqlStamp},
                   {&VarRef, C::BinVarRefToSqlStamp}};
      for (auto& F : Forms) {
        TSQLTimeStamp Out;
        Out.Year = 7;
        TConvertInfo I = Info(F.Source, 16, &Out, 0, Ig);
        EXPECT_EQ(F.Routine(I), Want);
        // A valid image is copied unchanged. An invalid one leaves Year 7 in strict mode and
        // becomes Zero with the ignore flag.
        const TSQLTimeStamp& Expect = K.Valid ? In : (Ig ? Zero : Out);
        if (K.Valid || Ig) {
          EXPECT_EQ(std::memcmp(&Out, &Expect, 16), 0);
        } else {
          EXPECT_EQ(Out.Year, 7) << "nothing written";
        }
      }
    }
  }
}

TEST(TextBytesLob, TextParsing) {
  BlobHolder A(std::string(" 42 "), false);
  int8_t V = 0;
  TConvertInfo I = Info(&A.Slot, 0, &V, 0);
  EXPECT_EQ(C::LobAnsiToSInt8(I), csSuccess);
  EXPECT_EQ(V, 42);
  // SourceOffset counts bytes into the blob, so 2 leaves "2 ", read as 2. Afterwards SourceOffset
  // is 0 and SourceLen is 2, since the routine passes the text it read on as the source.
  I = Info(&A.Slot, 0, &V, 0);
  I.SourceOffset = 2;
  EXPECT_EQ(C::LobAnsiToSInt8(I), csSuccess);
  EXPECT_EQ(V, 2);
  EXPECT_EQ(I.SourceOffset, 0);
  EXPECT_EQ(I.SourceLen, 2);
  BlobHolder W(Raw16(u"12.5"), true);
  int32_t N = 9;
  I = Info(&W.Slot, 0, &N, 0);
  // 12.5 loses its fraction: strict mode keeps 9, and the ignore flag stores 12.
  EXPECT_EQ(C::LobWideToSInt32(I), csFractionTruncated);
  EXPECT_EQ(N, 9);
  I = Info(&W.Slot, 0, &N, 0, true);
  EXPECT_EQ(C::LobWideToSInt32(I), csFractionTruncated);
  EXPECT_EQ(N, 12);
  // A text reader wants the text kind it reads.
  I = Info(&W.Slot, 0, &N, 0);
  // Each text reader throws EAssertionFailed on a blob of the other kind, and LobBinaryToSInt32
  // throws on a slot without a blob.
  EXPECT_THROW(C::LobAnsiToSInt32(I), EAssertionFailed);
  I = Info(&A.Slot, 0, &N, 0);
  EXPECT_THROW(C::LobWideToSInt32(I), EAssertionFailed);
  TBlob* None = nullptr;
  I = Info(&None, 0, &N, 0);
  EXPECT_THROW(C::LobBinaryToSInt32(I), EAssertionFailed);
}

TEST(TextBytesLob, TextCopies) {
  BlobHolder A(std::string("0123456789A"), false);
  char D[16];
  std::memset(D, '#', sizeof D);
  TConvertInfo I = Info(&A.Slot, 0, D, 10);
  // Eleven bytes meet room for 10: strict mode writes nothing, and the ignore flag writes ten
  // bytes and a terminator.
  EXPECT_EQ(C::LobAnsiToAnsiStr(I), csStringTruncated);
  EXPECT_EQ(D[0], '#');
  I = Info(&A.Slot, 0, D, 10, true);
  EXPECT_EQ(C::LobAnsiToAnsiStr(I), csStringTruncated);
  EXPECT_STREQ(D, "0123456789");
  I = Info(&A.Slot, 0, D, 15);
  // An offset at the end of the content leaves an empty text.
  I.SourceOffset = 11;
  EXPECT_EQ(C::LobAnsiToAnsiStr(I), csSuccess);
  EXPECT_STREQ(D, "");
  BlobHolder Five(std::string("A\0B\0C", 5), false);
  char16_t W[8];
  I = Info(&Five.Slot, 0, W, 7);
  // Bytes pair into UTF-16 units, so "A\0B\0" gives "AB", and the fifth byte, lacking a partner,
  // is dropped.
  EXPECT_EQ(C::LobBinaryToWideStr(I), csSuccess);
  EXPECT_EQ(std::u16string(W), u"AB");
  BlobHolder U(Raw16(u"x\u00e9y"), true);
  I = Info(&U.Slot, 0, D, 15);
  // UTF-16 content is encoded to 8-bit text as UTF-8.
  EXPECT_EQ(C::LobWideToAnsiStr(I), csSuccess);
  EXPECT_STREQ(D, "x\xC3\xA9y");
  TStringHeap Heap;
  void* Slot = nullptr;
  I = Info(&U.Slot, 0, &Slot, 10);
  I.StringHeap = &Heap;
  // For UTF-16 content SourceOffset counts units, so 1 skips "x".
  I.SourceOffset = 1;
  EXPECT_EQ(C::LobWideToWideStrRef(I), csSuccess);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(Slot)), u"\u00e9y");
  Heap.DisposeBuf(Slot);
  BlobHolder E(std::string("\xC3\xA9z"), false);
  I = Info(&E.Slot, 0, W, 7);
  // 8-bit content is decoded as UTF-8 into the UTF-16 destination.
  EXPECT_EQ(C::LobAnsiToWideStr(I), csSuccess);
  EXPECT_EQ(std::u16string(W), u"\u00e9z");
}

TEST(TextBytesLob, BytesAndVariants) {
  BlobHolder B(std::string("\x01\x02\x03\x04\x05", 5), false);
  uint8_t D[10];
  std::memset(D, 0xEE, sizeof D);
  // Room for 3 of 5 bytes: strict mode writes nothing. The ignore flag stores the length 3 and
  // bytes 1 to 3, leaving D[5] untouched.
  TConvertInfo I = Info(&B.Slot, 0, D, 3);
  EXPECT_EQ(C::LobToBinVar(I), csBinaryTruncated);
  EXPECT_EQ(D[0], 0xEE);
  I = Info(&B.Slot, 0, D, 3, true);
  EXPECT_EQ(C::LobToBinVar(I), csBinaryTruncated);
  EXPECT_EQ(D[0], 3);
  EXPECT_EQ(D[4], 3);
  EXPECT_EQ(D[5], 0xEE);
  BlobHolder U(Raw16(u"AB"), true);
  std::memset(D, 0xEE, sizeof D);
  I = Info(&U.Slot, 0, D, 10);
  // A UTF-16 blob is copied as its raw bytes, and DestLen counts the four bytes.
  EXPECT_EQ(C::LobToBinFixed(I), csSuccess);
  const uint8_t Want[] = {'A', 0, 'B', 0};
  EXPECT_EQ(std::memcmp(D, Want, 4), 0);
  EXPECT_EQ(I.DestLen, 4);
  TVariantObject* Obj = NewShared<TVariantObject>();
  I = Info(&B.Slot, 0, &Obj, 0);
  // SourceOffset 1 skips the first byte: the array holds bytes 2 to 5 with high bound 3, and
  // SourceLen comes back as 4.
  I.SourceOffset = 1;
  EXPECT_EQ(C::LobBinaryToVariantBox(I), csSuccess);
  EXPECT_EQ(I.SourceLen, 4);
  ASSERT_TRUE(Obj->Value.VArray());
  EXPECT_EQ(VarArrayHighBound(Obj->Value, 1), 3);
  EXPECT_EQ(Obj->Value.VArray()->Bytes()[0], 2);
  I = Info(&B.Slot, 0, &Obj, 0);
  I.SourceOffset = 9;  // past the end: an empty array
  EXPECT_EQ(C::LobBinaryToVariantBox(I), csSuccess);
  EXPECT_EQ(VarArrayHighBound(Obj->Value, 1), -1);
  Obj->Release();
}

// ---------------------------------------------------------------------------
// Bytes

TEST(TextBytesBytes, Images) {
  int32_t V = 0x11223344;
  TConvertInfo I = Info(const_cast<char*>("\x01\x02\x03\x04"), 4, &V, 0);
  // The bytes are read low byte first: 01 02 03 04 gives 0x04030201.
  EXPECT_EQ(C::BinFixedToSInt32(I), csSuccess);
  EXPECT_EQ(V, 0x04030201);
  V = 0x11223344;
  // An empty fixed run is refused, and even with the ignore flag V keeps its value.
  I = Info(const_cast<char*>(""), 0, &V, 0, true);
  EXPECT_EQ(C::BinFixedToSInt32(I), csInvalidBinaryValue);
  EXPECT_EQ(V, 0x11223344);
  const uint8_t Three[] = {3, 0, 0xA1, 0xA2, 0xA3};
  // With the ignore flag, three bytes of a variable run fill the low three bytes of V and keep the
  // top one.
  I = Info(const_cast<uint8_t*>(Three), 0, &V, 0, true);
  EXPECT_EQ(C::BinVarToSInt32(I), csInvalidBinaryValue);
  EXPECT_EQ(uint32_t(V), 0x11A3A2A1u);
  uint16_t B = 0x1234;
  I = Info(const_cast<char*>("\x01"), 1, &B, 0);
  EXPECT_EQ(C::BinFixedToBool(I), csInvalidBinaryValue);
  EXPECT_EQ(B, 0);
  // With the ignore flag the single nonzero byte gives true, 0xFFFF.
  I = Info(const_cast<char*>("\x01"), 1, &B, 0, true);
  EXPECT_EQ(C::BinFixedToBool(I), csInvalidBinaryValue);
  EXPECT_EQ(B, 0xFFFF);
  // The date routines of a heap form hand the buffer itself on as Source.
  uint8_t Buf[6] = {4, 0, 0x5A, 0x95, 0x0A, 0};
  void* Slot = Buf;
  int32_t Day = 0;
  I = Info(&Slot, 0, &Day, 0);
  // After the call Source points at Buf itself, no longer at the slot.
  EXPECT_EQ(C::BinVarRefToDate(I), csSuccess);
  EXPECT_EQ(Day, 693594);
  EXPECT_EQ(I.Source, static_cast<void*>(Buf));
}

TEST(TextBytesBytes, Text) {
  const char Bytes8[] = "AB\0\0\0\0\0";
  char D[16];
  TConvertInfo I = Info(const_cast<char*>(Bytes8), 8, D, 15);
  // The fixed form stops at the first zero byte, giving "AB". The variable form keeps all eight
  // bytes, so DestLen is 8.
  EXPECT_EQ(C::BinFixedToAnsiStr(I), csSuccess);
  EXPECT_STREQ(D, "AB");
  uint8_t Var[10] = {8, 0, 'A', 'B', 0, 0, 0, 0, 0, 0};
  I = Info(Var, 0, D, 15);
  EXPECT_EQ(C::BinVarToAnsiStr(I), csSuccess);
  EXPECT_EQ(I.DestLen, 8);
  struct {
    const char* Bytes;
    int32_t N;
    std::u16string Fixed, Variable;
  } Cases[] = {{"A\0B\0C", 5, u"ABC", u"ABC"},
               {"A\0B\0\0\0", 6, u"AB", std::u16string(u"AB\0", 3)},
               {"A\0B", 3, u"AB", u"AB"},
               {"\0\0\0\0", 4, u"", std::u16string(2, u'\0')},
               {"A\0\0", 3, u"A", std::u16string(u"A\0", 2)}};
  // An odd final byte becomes a unit of its own. The fixed form then drops trailing zero units
  // while the variable form keeps them, so "A\0B\0\0\0" gives "AB" and "AB\0".
  for (auto& K : Cases) {
    char16_t W[8];
    I = Info(const_cast<char*>(K.Bytes), K.N, W, 7);
    EXPECT_EQ(C::BinFixedToWideStr(I), csSuccess);
    EXPECT_EQ(std::u16string(W, size_t(I.DestLen)), K.Fixed);
    std::vector<uint8_t> V(2 + K.N);
    V[0] = uint8_t(K.N);
    std::memcpy(V.data() + 2, K.Bytes, size_t(K.N));
    I = Info(V.data(), 0, W, 7);
    EXPECT_EQ(C::BinVarToWideStr(I), csSuccess);
    EXPECT_EQ(std::u16string(W, size_t(I.DestLen)), K.Variable);
  }
  // A run of 32768 bytes or more keeps its length.
  std::vector<uint8_t> Big(2 + 40000, 'q');
  // The length 40000 is written low byte first. strlen then shows the full run was copied, with a
  // terminator after it.
  Big[0] = uint8_t(40000 & 0xFF);
  Big[1] = uint8_t(40000 >> 8);
  TStringHeap Heap;
  void* Slot = nullptr;
  I = Info(Big.data(), 0, &Slot, 50000);
  I.StringHeap = &Heap;
  EXPECT_EQ(C::BinVarToAnsiStrRef(I), csSuccess);
  EXPECT_EQ(I.DestLen, 40000);
  EXPECT_EQ(std::strlen(static_cast<char*>(Slot)), 40000u);
  Heap.DisposeBuf(Slot);
}

TEST(TextBytesBytes, BytesBlobsVariantsGuids) {
  uint8_t D[8];
  std::memset(D, 0xEE, sizeof D);
  TConvertInfo I = Info(const_cast<char*>("\x01\x02\x03\x04\x05"), 5, D, 3);
  // Room for 3 of 5 bytes: strict mode writes nothing. With the ignore flag and DestOffset 1,
  // bytes 1 to 3 fill D[1] to D[3], and DestLen comes back as 1 + 3 = 4, leaving D[4] untouched.
  EXPECT_EQ(C::BinFixedToBinFixed(I), csBinaryTruncated);
  EXPECT_EQ(D[0], 0xEE);
  I = Info(const_cast<char*>("\x01\x02\x03\x04\x05"), 5, D, 4, true);
  I.DestOffset = 1;
  EXPECT_EQ(C::BinFixedToBinFixed(I), csBinaryTruncated);
  EXPECT_EQ(I.DestLen, 4);
  EXPECT_EQ(D[1], 1);
  EXPECT_EQ(D[3], 3);
  EXPECT_EQ(D[4], 0xEE);
  TStringHeap Heap;
  void* Slot = nullptr;
  uint8_t Var[5] = {3, 0, 7, 8, 9};
  void* VarRef = Var;
  I = Info(&VarRef, 0, &Slot, 10);
  I.StringHeap = &Heap;
  // The copy includes the two-byte length prefix, so all five bytes match.
  EXPECT_EQ(C::BinVarRefToBinVarRef(I), csSuccess);
  EXPECT_EQ(std::memcmp(Slot, Var, 5), 0);
  Heap.DisposeBuf(Slot);

  BlobHolder B(std::string("previous"), true);
  I = Info(const_cast<char*>("\x01\x02"), 2, &B.Slot, 0);
  // The bytes replace the old content, a rollback is recorded, and the blob keeps its UTF-16 kind.
  EXPECT_EQ(C::BinFixedToLobBinary(I), csSuccess);
  EXPECT_EQ(B.Content(), "\x01\x02");
  EXPECT_TRUE(B.B->HasRollback());
  EXPECT_TRUE(B.B->GetIsUnicode());
  I = Info(const_cast<char*>("\x01\x02"), 2, &B.Slot, 0);
  TBlob* None = nullptr;
  // A slot holding no blob throws EAssertionFailed.
  I.Dest = &None;
  EXPECT_THROW(C::BinFixedToLobBinary(I), EAssertionFailed);

  TVariantObject* Obj = NewShared<TVariantObject>();
  I = Info(Var, 0, &Obj, 0);
  // The variable run becomes a byte array of three elements, high bound 2.
  EXPECT_EQ(C::BinVarToVariantBox(I), csSuccess);
  EXPECT_EQ(VarArrayHighBound(Obj->Value, 1), 2);
  EXPECT_EQ(Obj->Value.VArray()->Bytes()[2], 9);
  Obj->Release();

  for (const auto& K : kGuidCases) {
    char G[40];
    uint8_t V[18] = {16, 0};
    std::memcpy(V + 2, K.Bytes, 16);
    I = Info(V, 0, G, 0);
    // The 16 bytes are read as a GUID and written as its 38-character braced text.
    EXPECT_EQ(C::BinVarToGuidStr(I), csSuccess);
    EXPECT_STREQ(G, K.Text);
    EXPECT_EQ(I.DestLen, 38);
  }
  char G[40] = "#";
  I = Info(const_cast<char*>(kGuidCases[0].Bytes), 15, G, 0);
  // Fifteen bytes are too few for a GUID, and strict mode leaves G alone.
  EXPECT_EQ(C::BinFixedToGuidStr(I), csInvalidGUIDValue);
  EXPECT_EQ(G[0], '#');
  // The all-zero text stands in, and the status still says it did.
  I = Info(const_cast<char*>(kGuidCases[0].Bytes), 15, G, 0, true);
  EXPECT_EQ(C::BinFixedToGuidStr(I), csInvalidGUIDValue);
  EXPECT_STREQ(G, "{00000000-0000-0000-0000-000000000000}");
}
