// Converters from floats, decimals and booleans, against tables computed
// with Python's fractions, decimal and struct (gen/gen_float.py) and
// hand-checked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"

using namespace ax;


namespace {

// A cell whose conversion raises EConvertError instead of giving a status.
constexpr TConvertStatus kRaises = TConvertStatus(0xFF);

// Checks the converters in TDataConverters whose source is Real32, Real64, Real80, the
// scaled-integer Bcd, the packed BcdFmt or Bool. They are checked against the case tables of
// FloatCases.inc and against inline cases. Table rows give source bytes as hex, which TBytesBuf
// turns into a raw image. Info wraps a source and a destination in a TConvertInfo, and Conv finds
// a routine by its source and destination names in a map built from AX_FLOAT_ALL_CONVERTERS. Most
// cases run twice, with and without IgnoreConvertErrors, over a destination prefilled with a
// sentinel. Without the flag, a non-success status must leave the sentinel in place; with the
// flag, the expected value is written anyway.
struct FloatIntCell {
  // Expected status of one conversion, or kRaises when the routine must throw EConvertError
  // instead.
  TConvertStatus St;
  // Expected result: CheckIntegers compares the first kWidth bytes of this field's in-memory image
  // with what the routine wrote.
  uint64_t Bits;
};
struct FloatIntCase {
  // Index into kSources: 0 is Real32, 1 is Real64, 2 is Real80.
  int Kind;
  // Hex image of the source value, parsed by TBytesBuf.
  const char* Source;
  const char* Text;
  // One cell per destination, in the order of kInts.
  FloatIntCell To[8];
};
// Expected float, decimal and packed-decimal results for one source. FloatsCurrencyAndDecimals
// skips the destination of the source's own kind, so Real32St/Real32 go unchecked for Kind 0,
// Real64 for Kind 1 and Real80 for Kind 2. Real80 is the hex of ten bytes. BcdScaled is the result
// with DestLen 10 and DestScale 2. Money is only checked for Kind 1 through MoneyToBcd.
struct FloatValueCase {
  int Kind;
  const char* Source;
  TConvertStatus Real32St;
  uint32_t Real32;
  uint64_t Real64;
  const char* Real80;
  TConvertStatus BcdSt;
  int64_t Bcd;
  TConvertStatus BcdScaledSt;
  int64_t BcdScaled;
  TConvertStatus MoneySt;
  int64_t Money;
  TConvertStatus FmtSt;
  const char* Fmt;
};
// Precision and Scale go into DestLen and DestScale. St is expected without the ignore flag and
// IgnoreSt with it, and Text is the BcdToStr of what is written.
struct FloatFitCase {
  double X;
  int32_t Precision, Scale;
  TConvertStatus St, IgnoreSt;
  const char* Text;
};
// V is a Bcd amount held as an int64 with four implied decimals, so 125000 reads as 12.5 further
// down. Real80 is the hex of ten bytes, and BoolSt/Bool give BcdToBool's status and truth value.
struct CurrencyCase {
  int64_t V;
  const char* Text;
  FloatIntCell To[8];
  uint32_t Real32;
  uint64_t Real64;
  const char* Real80;
  const char* Fmt;
  TConvertStatus BoolSt;
  bool Bool;
};
// Text is parsed with StrToBcd into the packed source. BcdSt and BcdIgnoreSt are BcdFmtToBcd's
// statuses without and with the ignore flag, and Bcd is the int64 it writes.
struct FmtBcdCase {
  const char* Text;
  FloatIntCell To[8];
  uint32_t Real32;
  uint64_t Real64;
  const char* Real80;
  TConvertStatus BcdSt;
  TConvertStatus BcdIgnoreSt;
  int64_t Bcd;
};

#include "FloatCases.inc"

using TConv = TConvertStatus (*)(TConvertInfo&);

// Statuses compare as numbers, so that a failure shows which.
int N(TConvertStatus S) { return int(S); }

// Built once on first call; each key is the source name, "To" and the destination name, e.g.
// "Real64ToSInt8", pasted by the macro from the same names as the routine.
const std::map<std::string, TConv>& Routines() {
  static const std::map<std::string, TConv> M = {
#define AX_ROUTINE(S, D) {#S "To" #D, &TDataConverters::S##To##D},
      AX_FLOAT_ALL_CONVERTERS(AX_ROUTINE)
#undef AX_ROUTINE
  };
  return M;
}

// A name with no routine throws runtime_error, so a table row that names an absent converter fails
// its test instead of calling through a null pointer.
TConv Conv(const std::string& S, const std::string& D) {
  auto It = Routines().find(S + "To" + D);
  if (It == Routines().end()) throw std::runtime_error("no routine " + S + "To" + D);
  return It->second;
}

// Indexed by the Kind field of the case tables.
const char* const kSources[3] = {"Real32", "Real64", "Real80"};
// Same order as the To arrays of the case structs and as kWidth.
const char* const kInts[8] = {"SInt8", "UInt8", "SInt16", "UInt16",
                              "SInt32", "UInt32", "SInt64", "UInt64"};
// Byte width of each kInts destination, used to size the expected write.
constexpr int kWidth[8] = {1, 1, 2, 2, 4, 4, 8, 8};

// Lowercase hex of the bytes in memory order, two characters per byte; bytes {0x0a, 0x00} give
// "0a00".
std::string Hex(const void* P, size_t N) {
  static const char* D = "0123456789abcdef";
  std::string S;
  for (size_t I = 0; I < N; ++I) {
    uint8_t B = static_cast<const uint8_t*>(P)[I];
    S += D[B >> 4];
    S += D[B & 15];
  }
  return S;
}

// Zero-filled 40-byte image of a hex string. Bytes past the string stay zero, so a short source
// still has readable bytes after it.
struct TBytesBuf {
  uint8_t B[40] = {};
  explicit TBytesBuf(const std::string& H) {
    // Stops at the last full pair and at the end of the buffer: a trailing odd character is
    // dropped, and any hex past 80 characters is ignored.
    for (size_t I = 0; I + 1 < H.size() && I / 2 < sizeof B; I += 2)
      B[I / 2] = uint8_t(std::stoi(H.substr(I, 2), nullptr, 16));
  }
};

// Sets only these five fields and leaves the rest of TConvertInfo as default-constructed; cases
// that need an offset or a string heap set them afterwards. const_cast is needed because Source is
// a non-const pointer.
TConvertInfo Info(const void* Source, void* Dest, bool Ignore, int32_t DestLen = 0,
                  int32_t DestScale = 0) {
  TConvertInfo I;
  I.Source = const_cast<void*>(Source);
  I.Dest = Dest;
  I.IgnoreConvertErrors = Ignore;
  I.DestLen = DestLen;
  I.DestScale = DestScale;
  return I;
}

// Runs an integer destination with and without the ignore flag and checks
// the status and what was written (nothing on a failure without the flag).
void CheckIntegers(const std::string& Source, const void* Value, const FloatIntCell* To,
                   const std::string& Where) {
  for (int D = 0; D < 8; ++D) {
    for (bool Ignore : {false, true}) {
      // Sixteen bytes of sentinel, wider than any destination, so a write past kWidth shows up in
      // the comparison below.
      uint8_t Dest[16];
      std::memset(Dest, 0xA5, sizeof Dest);
      TConvertInfo I = Info(Value, Dest, Ignore);
      const std::string W = Where + " to " + kInts[D] + (Ignore ? " ignore" : "");
      // A raising routine must throw before touching the destination, with or without the ignore
      // flag.
      if (To[D].St == kRaises) {
        EXPECT_THROW(Conv(Source, kInts[D])(I), EConvertError) << W;
        EXPECT_EQ(Dest[0], 0xA5) << W;
        continue;
      }
      EXPECT_EQ(N(Conv(Source, kInts[D])(I)), N(To[D].St)) << W;
      uint8_t Want[16];
      std::memset(Want, 0xA5, sizeof Want);
      // The expected value is present only on success or with the ignore flag; otherwise the whole
      // buffer must still be sentinel.
      if (To[D].St == csSuccess || Ignore) std::memcpy(Want, &To[D].Bits, size_t(kWidth[D]));
      // Comparing all sixteen bytes checks both the value and that nothing past its width changed.
      EXPECT_EQ(Hex(Dest, 16), Hex(Want, 16)) << W;
    }
  }
}

// The 'x' fill has no zero byte, so the strlen calls below pass only if the converter wrote a
// terminator. They also check that SourceLen and DestLen come back as the text length, not as the
// capacity of 100.
std::string AnsiText(const std::string& Source, const void* Value) {
  char A[128];
  std::memset(A, 'x', sizeof A);
  TConvertInfo I = Info(Value, A, false, 100);
  EXPECT_EQ(Conv(Source, "AnsiStr")(I), csSuccess);
  EXPECT_EQ(I.SourceLen, int32_t(std::strlen(A)));
  EXPECT_EQ(I.DestLen, int32_t(std::strlen(A)));
  return A;
}

// memcpy reads the bits without alignment or aliasing concerns.
uint32_t Bits32(const void* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}
uint64_t Bits64(const void* P) {
  uint64_t V;
  std::memcpy(&V, P, 8);
  return V;
}

}  // namespace

TEST(FloatConvert, ToIntegersAndText) {
  for (auto& C : kFloatIntCases) {
    TBytesBuf S(C.Source);
    const std::string Where = std::string(kSources[C.Kind]) + " " + C.Source + " (" + C.Text + ")";
    CheckIntegers(kSources[C.Kind], S.B, C.To, Where);
    // The same case is also checked as ANSI text and, below, as UTF-16 text.
    EXPECT_EQ(AnsiText(kSources[C.Kind], S.B), C.Text) << Where;
    char16_t W[64];
    TConvertInfo I = Info(S.B, W, false, 60);
    EXPECT_EQ(Conv(kSources[C.Kind], "WideStr")(I), csSuccess);
    const std::string T = C.Text;
    // The expected wide text is the ANSI text widened char by char, so table texts must be plain
    // ASCII for this to match.
    EXPECT_EQ(std::u16string(W), std::u16string(T.begin(), T.end())) << Where;
  }
}

TEST(FloatConvert, FloatsCurrencyAndDecimals) {
  for (auto& C : kFloatValueCases) {
    TBytesBuf S(C.Source);
    const std::string Src = kSources[C.Kind];
    const std::string Where = Src + " " + C.Source;
    uint8_t Dest[40];
    // A Real32 source has no Real32 destination case. The narrowing from Real64 or Real80 can
    // fail, so both flag settings are checked against the sentinel.
    if (C.Kind != 0) {
      for (bool Ignore : {false, true}) {
        std::memset(Dest, 0xA5, sizeof Dest);
        TConvertInfo I = Info(S.B, Dest, Ignore);
        EXPECT_EQ(N(Conv(Src, "Real32")(I)), N(C.Real32St)) << Where;
        if (C.Real32St == csSuccess || Ignore)
          EXPECT_EQ(Bits32(Dest), C.Real32) << Where;
        else
          EXPECT_EQ(Bits32(Dest), 0xA5A5A5A5u) << Where;
      }
    }
    // Widening to Real64 from Real32 or Real80 is expected to succeed, so only one pass without
    // the flag is made.
    if (C.Kind != 1) {
      TConvertInfo I = Info(S.B, Dest, false);
      EXPECT_EQ(Conv(Src, "Real64")(I), csSuccess);
      EXPECT_EQ(Bits64(Dest), C.Real64) << Where;
    }
    if (C.Kind != 2) {
      std::memset(Dest, 0xA5, sizeof Dest);
      TConvertInfo I = Info(S.B, Dest, false);
      EXPECT_EQ(Conv(Src, "Real80")(I), csSuccess);
      // Eleven bytes are compared: ten written plus one sentinel byte that must stay a5, proving
      // the write stops at ten.
      EXPECT_EQ(Hex(Dest, 11), std::string(C.Real80) + "a5") << Where;
    }
    // The three decimal destinations: a plain Bcd, a Bcd under DestLen 10 and DestScale 2, and
    // MoneyToBcd.
    struct {
      const char* Routine;
      int32_t Len, Scale;
      TConvertStatus St;
      int64_t V;
    } Bcds[] = {{"Bcd", 0, 0, C.BcdSt, C.Bcd},
                {"Bcd", 10, 2, C.BcdScaledSt, C.BcdScaled},
                {"Money", 0, 0, C.MoneySt, C.Money}};
    for (auto& B : Bcds) {
      // MoneyToBcd reads a double, so it is only driven by Real64 sources.
      if (std::string(B.Routine) == "Money" && C.Kind != 1) continue;
      for (bool Ignore : {false, true}) {
        // A recognisable prior value; it must survive a failure without the ignore flag.
        const int64_t Old = 0x0102030405060708;
        int64_t Cur = Old;
        TConvertInfo I = Info(S.B, &Cur, Ignore, B.Len, B.Scale);
        TConv F = std::string(B.Routine) == "Money" ? &TDataConverters::MoneyToBcd
                                                    : Conv(Src, "Bcd");
        EXPECT_EQ(N(F(I)), N(B.St)) << Where << " " << B.Routine << " " << B.Scale;
        EXPECT_EQ(Cur, B.St == csSuccess || Ignore ? B.V : Old)
            << Where << " " << B.Routine << " " << B.Scale;
      }
    }
    for (bool Ignore : {false, true}) {
      // "777" marks the packed destination, so an unwanted write changes BcdToStr's text.
      const TBcd Old = StrToBcd("777");
      TBcd Fmt = Old;
      TConvertInfo I = Info(S.B, &Fmt, Ignore);
      EXPECT_EQ(N(Conv(Src, "BcdFmt")(I)), N(C.FmtSt)) << Where;
      EXPECT_EQ(BcdToStr(Fmt), C.FmtSt == csSuccess || Ignore ? C.Fmt : "777") << Where;
    }
  }
}

TEST(FloatConvert, DecimalPrecisionAndScale) {
  for (auto& C : kFloatFitCases) {
    const std::string Where = std::to_string(C.X) + " p" + std::to_string(C.Precision) + " s" +
                              std::to_string(C.Scale);
    for (bool Ignore : {false, true}) {
      TBcd Fmt = StrToBcd("777");
      TConvertInfo I = Info(&C.X, &Fmt, Ignore, C.Precision, C.Scale);
      // With the ignore flag the status itself can differ, which is why the table carries
      // IgnoreSt.
      EXPECT_EQ(N(TDataConverters::Real64ToBcdFmt(I)), N(Ignore ? C.IgnoreSt : C.St)) << Where;
      // The text is written when the flagless status is success or the flag is set, even if
      // IgnoreSt is not csSuccess.
      EXPECT_EQ(BcdToStr(Fmt), C.St == csSuccess || Ignore ? C.Text : "777") << Where;
    }
  }
}

TEST(DecimalConvert, FromScaledInteger) {
  for (auto& C : kCurrencyCases) {
    const std::string Where = "tcBcd " + std::to_string(C.V);
    CheckIntegers("Bcd", &C.V, C.To, Where);
    uint8_t Dest[40];
    std::memset(Dest, 0xA5, sizeof Dest);
    TConvertInfo I = Info(&C.V, Dest, false);
    EXPECT_EQ(TDataConverters::BcdToReal32(I), csSuccess);
    EXPECT_EQ(Bits32(Dest), C.Real32) << Where;
    EXPECT_EQ(TDataConverters::BcdToReal64(I), csSuccess);
    EXPECT_EQ(Bits64(Dest), C.Real64) << Where;
    EXPECT_EQ(TDataConverters::BcdToReal80(I), csSuccess);
    // Only ten bytes are compared here; the destination was filled with a5 once before the Real32
    // and Real64 writes.
    EXPECT_EQ(Hex(Dest, 10), C.Real80) << Where;
    EXPECT_EQ(AnsiText("Bcd", &C.V), C.Text) << Where;

    TBcd Fmt;
    I = Info(&C.V, &Fmt, false);
    EXPECT_EQ(TDataConverters::BcdToBcdFmt(I), csSuccess);
    EXPECT_EQ(BcdToStr(Fmt), C.Fmt) << Where;

    for (bool Ignore : {false, true}) {
      // A Bool destination is an int16; the table's true reads as -1 and false as 0. 0x1234 shows
      // whether anything was written.
      int16_t B = 0x1234;
      I = Info(&C.V, &B, Ignore);
      EXPECT_EQ(N(TDataConverters::BcdToBool(I)), N(C.BoolSt)) << Where;
      EXPECT_EQ(B, C.BoolSt == csSuccess || Ignore ? (C.Bool ? -1 : 0) : 0x1234) << Where;
    }
  }
}

TEST(DecimalConvert, FromPackedDecimal) {
  for (auto& C : kFmtBcdCases) {
    const TBcd B = StrToBcd(C.Text);
    const std::string Where = std::string("tcBcdFmt ") + C.Text;
    CheckIntegers("BcdFmt", &B, C.To, Where);
    uint8_t Dest[40];
    std::memset(Dest, 0xA5, sizeof Dest);
    TConvertInfo I = Info(&B, Dest, false);
    EXPECT_EQ(TDataConverters::BcdFmtToReal32(I), csSuccess);
    EXPECT_EQ(Bits32(Dest), C.Real32) << Where;
    EXPECT_EQ(TDataConverters::BcdFmtToReal64(I), csSuccess);
    EXPECT_EQ(Bits64(Dest), C.Real64) << Where;
    EXPECT_EQ(TDataConverters::BcdFmtToReal80(I), csSuccess);
    EXPECT_EQ(Hex(Dest, 10), C.Real80) << Where;
    EXPECT_EQ(AnsiText("BcdFmt", &B), C.Text) << Where;
    for (bool Ignore : {false, true}) {
      const int64_t Old = 77;
      int64_t Cur = Old;
      I = Info(&B, &Cur, Ignore);
      // BcdFmtToBcd's status can change with the flag, hence BcdSt and BcdIgnoreSt.
      EXPECT_EQ(N(TDataConverters::BcdFmtToBcd(I)), N(Ignore ? C.BcdIgnoreSt : C.BcdSt)) << Where;
      // The written value is checked against the flagless status: on success or with the flag, Cur
      // must hold the table's Bcd.
      EXPECT_EQ(Cur, C.BcdSt == csSuccess || Ignore ? C.Bcd : Old) << Where;
    }
  }
}

TEST(FloatConvert, TextRoomDecidesTheStatus) {
  // The pre-status looks at the decimal separator: losing only decimals is
  // csFractionTruncated, losing integer digits csValueOverflow.
  struct {
    double X;
    int32_t DestOffset, DestLen;
    bool Ignore;
    TConvertStatus St;
    const char* After;  // the destination starts as "abcdefgh"
    int32_t DestLenAfter;
  } Cases[] = {
      {1234.5, 0, 6, false, csSuccess, "1234.5", 6},
      {1234.5, 0, 5, false, csFractionTruncated, "abcdefgh", 5},
      {1234.5, 0, 5, true, csFractionTruncated, "1234.", 5},
      {1234.5, 0, 3, false, csValueOverflow, "abcdefgh", 3},
      {1234.5, 0, 3, true, csValueOverflow, "123", 3},
      {1e20, 0, 3, true, csValueOverflow, "1E2", 3},
      {-0.0, 0, 1, false, csSuccess, "0", 1},
      // The room after the offset is too small, the capacity is not: the
      // copy's own status comes back.
      {12.5, 2, 5, false, csStringTruncated, "abcdefgh", 3},
      {12.5, 2, 5, true, csStringTruncated, "ab12.", 5},
      {12.5, 2, 6, false, csSuccess, "ab12.5", 6},
  };
  for (auto& C : Cases) {
    const std::string Where = std::to_string(C.X) + " at " + std::to_string(C.DestOffset) +
                              " in " + std::to_string(C.DestLen);
    // DestLen goes in as the capacity and comes back as DestLenAfter. "1234.5" in 5 keeps "1234."
    // with the flag, losing only a decimal, so the status is csFractionTruncated. In 3 it keeps
    // "123", losing integer digits, so csValueOverflow.
    char A[16] = "abcdefgh";
    TConvertInfo I = Info(&C.X, A, C.Ignore, C.DestLen);
    I.DestOffset = C.DestOffset;
    EXPECT_EQ(N(TDataConverters::Real64ToAnsiStr(I)), N(C.St)) << Where;
    // Without the flag the "abcdefgh" fill must be intact; with it the text and its terminator
    // replace the start of the buffer from the offset on.
    EXPECT_STREQ(A, C.After) << Where;
    EXPECT_EQ(I.DestLen, C.DestLenAfter) << Where;

    char16_t W[16] = u"abcdefgh";
    I = Info(&C.X, W, C.Ignore, C.DestLen);
    I.DestOffset = C.DestOffset;
    // The wide routine must give the same status and the same text, char for char.
    EXPECT_EQ(N(TDataConverters::Real64ToWideStr(I)), N(C.St)) << Where;
    const std::string T = C.After;
    EXPECT_EQ(std::u16string(W), std::u16string(T.begin(), T.end())) << Where;
  }
  // Decimal texts follow the same rule.
  const int64_t V = 125000;  // 12.5
  char A[8] = "xyz";
  TConvertInfo I = Info(&V, A, false, 3);
  // "12.5" in three characters keeps "12.", losing only the decimal digit.
  EXPECT_EQ(N(TDataConverters::BcdToAnsiStr(I)), N(csFractionTruncated));
  EXPECT_STREQ(A, "xyz");
  I = Info(&V, A, true, 3);
  EXPECT_EQ(N(TDataConverters::BcdToAnsiStr(I)), N(csFractionTruncated));
  EXPECT_STREQ(A, "12.");
  const TBcd B = StrToBcd("1234.5");
  I = Info(&B, A, false, 3);
  // "1234.5" in three characters loses integer digits, so the status is csValueOverflow.
  EXPECT_EQ(N(TDataConverters::BcdFmtToAnsiStr(I)), N(csValueOverflow));
  const TBcd B2 = StrToBcd("1.50");
  I = Info(&B2, A, false, 7);
  // The packed value keeps its trailing zero as text: "1.50", not "1.5".
  EXPECT_EQ(N(TDataConverters::BcdFmtToAnsiStr(I)), N(csSuccess));
  EXPECT_STREQ(A, "1.50");
  // A negative offset is refused before anything is written.
  const double X = 1.5;
  I = Info(&X, A, true, 5);
  I.DestOffset = -1;
  EXPECT_EQ(N(TDataConverters::Real64ToAnsiStr(I)), N(csInvalidDataMapping));
  // A still holds "1.50" from the previous step, although the flag is set.
  EXPECT_STREQ(A, "1.50");
}

TEST(FloatConvert, HeapTextAndLargeObjects) {
  TStringHeap Heap;
  const float F = 0.1f;
  void* Slot = nullptr;
  // Slot receives a pointer to text allocated from Heap; DestLen 20 is the capacity.
  TConvertInfo I = Info(&F, &Slot, false, 20);
  I.StringHeap = &Heap;
  EXPECT_EQ(N(TDataConverters::Real32ToAnsiStrRef(I)), N(csSuccess));
  EXPECT_STREQ(static_cast<char*>(Slot), "0.1000000015");
  // DestLen comes back as the length of the twelve-character text.
  EXPECT_EQ(I.DestLen, 12);
  void* Before = Slot;
  // A capacity of four only holds "0.10", so decimals are lost and the pre-status is
  // csFractionTruncated.
  I.DestLen = 4;
  EXPECT_EQ(N(TDataConverters::Real32ToAnsiStrRef(I)), N(csFractionTruncated));
  EXPECT_EQ(Slot, Before);  // nothing written without the ignore flag
  // The heap buffer is handed back to the heap that made it.
  Heap.DisposeBuf(Slot);
  void* WSlot = nullptr;
  const long double E = 2.5L;
  uint8_t E10[10];
  // The first ten bytes of the long double are taken as the Real80 image.
  std::memcpy(E10, &E, 10);
  I = Info(E10, &WSlot, false, 20);
  I.StringHeap = &Heap;
  EXPECT_EQ(N(TDataConverters::Real80ToWideStrRef(I)), N(csSuccess));
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(WSlot)), u"2.5");
  Heap.DisposeBuf(WSlot);

  // NewShared gives the blob that Release ends below; the converter reaches it through a pointer
  // to the pointer.
  TBlob* Blob = NewShared<TBlob>();
  Blob->SetAsString("old content");
  const double X = -1234.5;
  I = Info(&X, &Blob, false, 0);
  EXPECT_EQ(N(TDataConverters::Real64ToLobAnsi(I)), N(csSuccess));  // no limit
  EXPECT_EQ(Blob->GetAsAnsiString(), "-1234.5");
  EXPECT_EQ(I.DestLen, 7);
  // A limit below the text: the pre-status, and nothing written without
  // the ignore flag.
  I = Info(&X, &Blob, false, 6);
  EXPECT_EQ(N(TDataConverters::Real64ToLobAnsi(I)), N(csFractionTruncated));
  EXPECT_EQ(Blob->GetAsAnsiString(), "-1234.5");
  // A limit of three keeps "-12", losing integer digits, so the status is csValueOverflow. With
  // the flag the clipped text replaces the blob's content.
  I = Info(&X, &Blob, true, 3);
  EXPECT_EQ(N(TDataConverters::Real64ToLobAnsi(I)), N(csValueOverflow));
  EXPECT_EQ(Blob->GetAsAnsiString(), "-12");
  EXPECT_EQ(I.DestLen, 3);
  // An offset appends to what is there.
  I = Info(&X, &Blob, false, 0);
  // DestOffset 3 keeps the blob's first three characters "-12". SourceOffset 1 skips the text's
  // leading '-', so "1234.5" is appended and the result is nine characters long.
  I.DestOffset = 3;
  I.SourceOffset = 1;
  EXPECT_EQ(N(TDataConverters::Real64ToLobAnsi(I)), N(csSuccess));
  EXPECT_EQ(Blob->GetAsAnsiString(), "-121234.5");
  EXPECT_EQ(I.DestLen, 9);
  // 8-bit content does not take UTF-16 text; an empty blob switches.
  I = Info(&X, &Blob, false, 0);
  // The blob holds 8-bit text at this point, so writing UTF-16 into it raises EAssertionFailed.
  EXPECT_THROW(TDataConverters::Real64ToLobWide(I), EAssertionFailed);
  Blob->Clear();
  EXPECT_EQ(N(TDataConverters::Real64ToLobWide(I)), N(csSuccess));
  EXPECT_TRUE(Blob->GetIsUnicode());
  EXPECT_EQ(Blob->GetAsWideString(), u"-1234.5");
  Blob->Release();

  TBlob* Missing = nullptr;
  I = Info(&X, &Missing, false, 0);
  // A null blob pointer raises EAssertionFailed instead of returning a status, for a text and for
  // a binary large object.
  EXPECT_THROW(TDataConverters::Real64ToLobAnsi(I), EAssertionFailed);
  I = Info(&X, &Missing, false, 0);
  EXPECT_THROW(TDataConverters::BcdToLobBinary(I), EAssertionFailed);
  TVariantObject* NoObject = nullptr;
  I = Info(&X, &NoObject, false, 0);
  EXPECT_THROW(TDataConverters::Real64ToVariantBox(I), EAssertionFailed);
}

TEST(FloatConvert, ByteImagesAndVariants) {
  TStringHeap Heap;
  const long double E = -3.75L;
  uint8_t E10[10];
  std::memcpy(E10, &E, 10);
  const std::string Image = Hex(E10, 10);
  uint8_t D[16];
  std::memset(D, 0xEE, sizeof D);
  TConvertInfo I = Info(E10, D, false, 8);
  // A ten-byte image in eight bytes is csBinaryTruncated, and without the flag D keeps its ee
  // fill.
  EXPECT_EQ(N(TDataConverters::Real80ToBinFixed(I)), N(csBinaryTruncated));
  EXPECT_EQ(Hex(D, 10), std::string(20, 'e'));
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(N(TDataConverters::Real80ToBinFixed(I)), N(csBinaryTruncated));
  // With the flag the first eight bytes are written, and the last two stay ee.
  EXPECT_EQ(Hex(D, 10), Image.substr(0, 16) + "eeee");
  EXPECT_EQ(I.SourceLen, 10);
  EXPECT_EQ(I.DestLen, 8);
  I = Info(E10, D, false, 10);
  EXPECT_EQ(N(TDataConverters::Real80ToBinVar(I)), N(csSuccess));
  // The variable-length form puts a two-byte length before the image: "0a00" for ten bytes, twelve
  // bytes in all.
  EXPECT_EQ(Hex(D, 12), "0a00" + Image);

  void* Ref = nullptr;
  I = Info(E10, &Ref, false, 20);
  I.StringHeap = &Heap;
  // With a heap the bytes land in a buffer whose pointer is stored in Ref, and DestLen comes back
  // as the ten bytes written.
  EXPECT_EQ(N(TDataConverters::Real80ToBinFixedRef(I)), N(csSuccess));
  EXPECT_EQ(I.DestLen, 10);
  EXPECT_EQ(Hex(Ref, 10), Image);
  I.DestLen = 30;
  EXPECT_EQ(N(TDataConverters::Real80ToBinVarRef(I)), N(csSuccess));
  EXPECT_EQ(I.DestLen, 30);  // a working copy
  EXPECT_EQ(Hex(Ref, 12), "0a00" + Image);
  Heap.DisposeBuf(Ref);

  const TBcd B = StrToBcd("-12.345");
  TBlob* Blob = NewShared<TBlob>();
  I = Info(&B, &Blob, false, 0);
  EXPECT_EQ(N(TDataConverters::BcdFmtToLobBinary(I)), N(csSuccess));
  // The blob receives the raw TBcd record, 34 bytes, compared byte for byte with B.
  EXPECT_EQ(Blob->GetAsBytes().size(), 34u);
  EXPECT_EQ(std::memcmp(Blob->GetAsBytes().data(), &B, 34), 0);
  I.DestLen = 8;
  // A limit of eight bytes is csBinaryTruncated and leaves the 34-byte content untouched.
  EXPECT_EQ(N(TDataConverters::BcdFmtToLobBinary(I)), N(csBinaryTruncated));
  EXPECT_EQ(Blob->GetAsBytes().size(), 34u);
  Blob->Release();

  // Variants hold a double whatever the source.
  TVariantObject* Obj = NewShared<TVariantObject>();
  I = Info(E10, &Obj, false);
  EXPECT_EQ(N(TDataConverters::Real80ToVariantBox(I)), N(csSuccess));
  EXPECT_EQ(Obj->Value.VarType(), varDouble);
  EXPECT_EQ(Obj->Value.AsDouble(), -3.75);
  const int64_t V = -5;  // -0.0005
  I = Info(&V, &Obj, false);
  EXPECT_EQ(N(TDataConverters::BcdToVariantBox(I)), N(csSuccess));
  // Four implied decimals: -5 becomes -0.0005.
  EXPECT_EQ(Obj->Value.AsDouble(), -5 / 10000.0);
  I = Info(&B, &Obj, false);
  EXPECT_EQ(N(TDataConverters::BcdFmtToVariantBox(I)), N(csSuccess));
  EXPECT_EQ(Obj->Value.AsDouble(), -12.345);
  const float F = 0.1f;
  I = Info(&F, &Obj, false);
  EXPECT_EQ(N(TDataConverters::Real32ToVariantBox(I)), N(csSuccess));
  // A float source is widened, so the double carries the float's error, not 0.1.
  EXPECT_EQ(Obj->Value.AsDouble(), double(0.1f));
  Obj->Release();

  // Booleans: zero is false, anything else (NaN too) true.
  const double Cases[] = {0.0, -0.0, std::nan(""), 1e-300, -7};
  // A true result is stored as -1 in the int16 destination.
  const int16_t Want[] = {0, 0, -1, -1, -1};
  for (size_t K = 0; K < 5; ++K) {
    int16_t Out = 0x1234;
    I = Info(&Cases[K], &Out, false);
    EXPECT_EQ(N(TDataConverters::Real64ToBool(I)), N(csSuccess));
    EXPECT_EQ(Out, Want[K]) << K;
  }
}

TEST(FloatConvert, CurrencyEdges) {
  // A currency amount tolerates noise up to 900 units of the eighth decimal.
  struct {
    double X;
    int32_t Len, Scale;
    // Real64 is Real64ToBcd's expected status and Money is MoneyToBcd's. Real64ToBcd reports any
    // digit past the fourth decimal, while MoneyToBcd lets up to 900 units of the eighth decimal
    // through. For 1.234509 the excess is 0.000009, or 900 units, which is a success; 1.2345091
    // exceeds that.
    TConvertStatus Real64, Money;
    int64_t Value;  // written with the ignore flag
  } Cases[] = {
      {1.2345, 0, 0, csSuccess, csSuccess, 12345},
      {1.23450005, 0, 0, csFractionTruncated, csSuccess, 12345},
      {1.23451, 0, 0, csFractionTruncated, csFractionTruncated, 12345},
      {1.23450009, 0, 0, csFractionTruncated, csSuccess, 12345},
      {1.234509, 0, 0, csFractionTruncated, csSuccess, 12345},  // exactly 900 units
      {1.2345091, 0, 0, csFractionTruncated, csFractionTruncated, 12345},
      {-1.234509, 0, 0, csFractionTruncated, csSuccess, -12345},
      {-1.23450005, 0, 0, csFractionTruncated, csSuccess, -12345},
      {1.25, 0, 1, csInvalidValueScale, csInvalidValueScale, 12000},
      {-1.25, 0, 1, csInvalidValueScale, csInvalidValueScale, -12000},
      {1.25, 0, 0, csSuccess, csSuccess, 12500},
      {1.25, 0, 4, csSuccess, csSuccess, 12500},
      {1.25, 0, -1, csSuccess, csSuccess, 12500},
      {1e300, 0, 0, csValueOutOfRange, csValueOutOfRange, 9223372036854770000},
      {-1e300, 0, 0, csValueOutOfRange, csValueOutOfRange, -9223372036854770000},
      {0.999999996, 0, 0, csSuccess, csSuccess, 10000},
  };
  for (auto& C : Cases) {
    for (bool Ignore : {false, true}) {
      // Separate sentinels, so each routine's write is checked on its own destination.
      int64_t A = 7, B = 7;
      TConvertInfo I = Info(&C.X, &A, Ignore, C.Len, C.Scale);
      EXPECT_EQ(N(TDataConverters::Real64ToBcd(I)), N(C.Real64)) << C.X;
      EXPECT_EQ(A, C.Real64 == csSuccess || Ignore ? C.Value : 7) << C.X;
      I = Info(&C.X, &B, Ignore, C.Len, C.Scale);
      EXPECT_EQ(N(TDataConverters::MoneyToBcd(I)), N(C.Money)) << C.X;
      EXPECT_EQ(B, C.Money == csSuccess || Ignore ? C.Value : 7) << C.X;
    }
  }
}

TEST(DecimalConvert, ScaleAndPrecisionOfDestinations) {
  // tcBcd to tcBcd: only the scale test.
  const int64_t V = 12500;  // 1.25
  int64_t Out = 9;
  // 1.25 needs two decimals and DestScale is 1, so the status is csInvalidValueScale and, without
  // the flag, Out keeps 9.
  TConvertInfo I = Info(&V, &Out, false, 0, 1);
  EXPECT_EQ(N(TDataConverters::BcdToBcd(I)), N(csInvalidValueScale));
  EXPECT_EQ(Out, 9);
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(N(TDataConverters::BcdToBcd(I)), N(csInvalidValueScale));
  // With the flag the value is cut to one decimal: 1.2, stored as 12000.
  EXPECT_EQ(Out, 12000);
  I = Info(&V, &Out, false, 0, 2);
  EXPECT_EQ(N(TDataConverters::BcdToBcd(I)), N(csSuccess));
  EXPECT_EQ(Out, 12500);

  // tcBcd to tcBcdFmt keeps four decimals; the fit counts only up to the
  // last non-zero one.
  struct {
    int64_t V;
    int32_t Precision, Scale;
    TConvertStatus St, IgnoreSt;
    const char* Text;
  } Fmts[] = {
      {15000, 0, 0, csSuccess, csSuccess, "1.5000"},
      {15000, 3, 1, csSuccess, csSuccess, "1.5000"},
      {15000, 3, 0, csInvalidValueScale, csInvalidValueScale, "1"},
      {5, 0, 0, csSuccess, csSuccess, "0.0005"},
      {5, 4, 2, csInvalidValueScale, csInvalidValueScale, "0.00"},
      {-5, 4, 4, csSuccess, csSuccess, "-0.0005"},
      {0, 1, 0, csSuccess, csSuccess, "0.0000"},
      {1234560000, 3, 0, csValueOutOfRange, csValueOutOfRange, "999"},
      {-9223372036854775807 - 1, 0, 0, csSuccess, csSuccess, "-922337203685477.5808"},
  };
  for (auto& C : Fmts) {
    for (bool Ignore : {false, true}) {
      TBcd D = StrToBcd("777");
      I = Info(&C.V, &D, Ignore, C.Precision, C.Scale);
      const TConvertStatus Want = Ignore ? C.IgnoreSt : C.St;
      EXPECT_EQ(N(TDataConverters::BcdToBcdFmt(I)), N(Want)) << C.V;
      EXPECT_EQ(BcdToStr(D), Want == csSuccess || Ignore ? C.Text : "777") << C.V;
    }
  }

  // tcBcdFmt to tcBcdFmt: a copy under the same fit.
  const TBcd B = StrToBcd("123.456");
  TBcd D = StrToBcd("777");
  I = Info(&B, &D, false, 6, 3);
  EXPECT_EQ(N(TDataConverters::BcdFmtToBcdFmt(I)), N(csSuccess));
  EXPECT_EQ(BcdToStr(D), "123.456");
  I = Info(&B, &D, true, 4, 1);
  // "123.456" under precision 4 and scale 1 loses decimals; with the flag it becomes "123.4".
  EXPECT_EQ(N(TDataConverters::BcdFmtToBcdFmt(I)), N(csInvalidValueScale));
  EXPECT_EQ(BcdToStr(D), "123.4");

  // Out of the 64-bit range: without the ignore flag nothing is written.
  const TBcd Big = StrToBcd("100000000000000000000");
  int64_t Cur = 3;
  I = Info(&Big, &Cur, false);
  EXPECT_EQ(N(TDataConverters::BcdFmtToBcd(I)), N(csValueOutOfRange));
  EXPECT_EQ(Cur, 3);
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(N(TDataConverters::BcdFmtToBcd(I)), N(csValueOutOfRange));
  // With the flag an out-of-range value is clamped to the int64 maximum.
  EXPECT_EQ(Cur, INT64_MAX);
  I = Info(&Big, &Cur, true, 0, 3);
  EXPECT_EQ(N(TDataConverters::BcdFmtToBcd(I)), N(csValueOutOfRange));
  EXPECT_EQ(Cur, 9223372036854775800);  // the scale test trims the bound
}

TEST(DecimalConvert, PackedDecimalErrorsAndBooleans) {
  // An integer part beyond 64 bits raises the run time's conversion error.
  const TBcd Huge = StrToBcd("1234567890123456789012345");
  int32_t I32 = 5;
  TConvertInfo I = Info(&Huge, &I32, true);
  try {
    TDataConverters::BcdFmtToSInt32(I);
    // Reached only if the converter did not throw.
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "\"1234567890123456789012345\" is an invalid integer");
  }
  // The thrown error leaves the destination untouched even with the ignore flag.
  EXPECT_EQ(I32, 5);
  int16_t Bool = 5;
  I = Info(&Huge, &Bool, true);
  EXPECT_THROW(TDataConverters::BcdFmtToBool(I), EConvertError);
  const TBcd Minus5 = StrToBcd("-5");
  uint64_t U64 = 1;
  I = Info(&Minus5, &U64, true);
  // A negative value raises for UInt64 but gives a status for UInt32, where the flag writes 0.
  EXPECT_THROW(TDataConverters::BcdFmtToUInt64(I), EConvertError);
  uint32_t U32 = 1;
  I = Info(&Minus5, &U32, true);
  EXPECT_EQ(N(TDataConverters::BcdFmtToUInt32(I)), N(csValueOutOfRange));
  EXPECT_EQ(U32, 0u);

  struct {
    const char* Text;
    TConvertStatus St;
    int16_t Ignored;  // written with the ignore flag
  } Bools[] = {{"0.9", csFractionTruncated, 0},  {"1.5", csFractionTruncated, -1},
               {"-2", csSuccess, -1},            {"0", csSuccess, 0},
               {"0.000", csSuccess, 0}};
  for (auto& C : Bools) {
    const TBcd B = StrToBcd(C.Text);
    for (bool Ignore : {false, true}) {
      Bool = 0x77;
      I = Info(&B, &Bool, Ignore);
      EXPECT_EQ(N(TDataConverters::BcdFmtToBool(I)), N(C.St)) << C.Text;
      EXPECT_EQ(Bool, C.St == csSuccess || Ignore ? C.Ignored : 0x77) << C.Text;
    }
  }

  // A record that is no packed decimal never reads past itself: it raises
  // or reports, and the destination keeps its value.
  TBcd Bad = StrToBcd("12");
  // A byte that breaks the packed record, so each converter below must raise or report it.
  Bad.Fraction[0] = 0xAB;
  double Dbl = 1;
  I = Info(&Bad, &Dbl, true);
  EXPECT_THROW(TDataConverters::BcdFmtToReal64(I), EBcdException);
  EXPECT_EQ(Dbl, 1);
  char A[40] = "x";
  I = Info(&Bad, A, true, 30);
  EXPECT_ANY_THROW(TDataConverters::BcdFmtToAnsiStr(I));
  TBcd D = StrToBcd("7");
  I = Info(&Bad, &D, false);
  // BcdFmtToBcdFmt reports csInvalidNumericValue without throwing, and D keeps "7".
  EXPECT_EQ(N(TDataConverters::BcdFmtToBcdFmt(I)), N(csInvalidNumericValue));
  EXPECT_EQ(BcdToStr(D), "7");
  // An out-of-range precision on the same record also raises, for a float and an integer
  // destination.
  Bad.Precision = 200;
  I = Info(&Bad, &Dbl, true);
  EXPECT_THROW(TDataConverters::BcdFmtToReal32(I), EBcdException);
  I = Info(&Bad, &I32, true);
  EXPECT_ANY_THROW(TDataConverters::BcdFmtToSInt32(I));
}

TEST(BooleanConvert, EveryDestination) {
  // Every non-zero stored value, 1, -1 or 2, counts as true.
  for (int16_t Stored : {int16_t(1), int16_t(-1), int16_t(2), int16_t(0)}) {
    const bool B = Stored != 0;
    const std::string Where = "stored " + std::to_string(Stored);
    for (int D = 0; D < 8; ++D) {
      uint8_t Dest[16];
      std::memset(Dest, 0xA5, sizeof Dest);
      TConvertInfo I = Info(&Stored, Dest, false);
      EXPECT_EQ(N(Conv("Bool", kInts[D])(I)), N(csSuccess));
      uint8_t Want[16];
      std::memset(Want, 0xA5, sizeof Want);
      std::memset(Want, 0, size_t(kWidth[D]));
      // Integer destinations get 1 for true, not the stored value, with the remaining bytes of the
      // width zeroed and the bytes past it left as sentinel.
      Want[0] = B ? 1 : 0;
      EXPECT_EQ(Hex(Dest, 16), Hex(Want, 16)) << Where << " " << kInts[D];
    }
    uint8_t Dest[40];
    TConvertInfo I = Info(&Stored, Dest, false);
    EXPECT_EQ(N(TDataConverters::BoolToReal32(I)), N(csSuccess));
    float F;
    std::memcpy(&F, Dest, 4);
    EXPECT_EQ(F, B ? 1.0f : 0.0f);
    EXPECT_EQ(N(TDataConverters::BoolToReal64(I)), N(csSuccess));
    EXPECT_EQ(Bits64(Dest), Bits64(B ? "\0\0\0\0\0\0\xf0\x3f" : "\0\0\0\0\0\0\0\0"));
    std::memset(Dest, 0xA5, sizeof Dest);
    EXPECT_EQ(N(TDataConverters::BoolToReal80(I)), N(csSuccess));
    // Ten written bytes and one sentinel byte that must stay a5.
    EXPECT_EQ(Hex(Dest, 11), B ? "0000000000000080ff3fa5" : "00000000000000000000a5");
    int64_t Cur = 7;
    I = Info(&Stored, &Cur, false, 0, 2);
    EXPECT_EQ(N(TDataConverters::BoolToBcd(I)), N(csSuccess));
    // True under four implied decimals is 10000; DestScale 2 does not change it.
    EXPECT_EQ(Cur, B ? 10000 : 0);
    EXPECT_EQ(AnsiText("Bool", &Stored), B ? "True" : "False") << Where;
    std::memset(Dest, 0xEE, sizeof Dest);
    I = Info(&Stored, Dest, false, 2);
    EXPECT_EQ(N(TDataConverters::BoolToBinVar(I)), N(csSuccess));
    // A two-byte length prefix, then the normalised value; the fifth byte stays ee.
    EXPECT_EQ(Hex(Dest, 5), B ? "02000100ee" : "02000000ee") << Where;
    TVariantObject* Obj = NewShared<TVariantObject>();
    I = Info(&Stored, &Obj, false);
    EXPECT_EQ(N(TDataConverters::BoolToVariantBox(I)), N(csSuccess));
    EXPECT_EQ(Obj->Value.VarType(), varBoolean);
    EXPECT_EQ(Obj->Value.AsBoolean(), B);
    Obj->Release();
  }

  const int16_t True = -1, False = 0;
  // Packed decimal: 1 or 0 under the fit; precision 0 with a scale refuses 1.
  TBcd D = StrToBcd("7");
  TConvertInfo I = Info(&True, &D, false, 0, 0);
  EXPECT_EQ(N(TDataConverters::BoolToBcdFmt(I)), N(csSuccess));
  EXPECT_EQ(BcdToStr(D), "1");
  I = Info(&True, &D, false, 0, 2);
  // Precision 0 with scale 2 refuses 1; without the flag D keeps the "1" of the previous step.
  EXPECT_EQ(N(TDataConverters::BoolToBcdFmt(I)), N(csValueOutOfRange));
  EXPECT_EQ(BcdToStr(D), "1");
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(N(TDataConverters::BoolToBcdFmt(I)), N(csValueOutOfRange));
  EXPECT_EQ(BcdToStr(D), "0.00");
  I = Info(&False, &D, false, 0, 2);
  EXPECT_EQ(N(TDataConverters::BoolToBcdFmt(I)), N(csSuccess));
  // False fits under the same fit and is written as "0".
  EXPECT_EQ(BcdToStr(D), "0");

  // Text: a clipped text is csValueOverflow inline, csStringTruncated in a
  // large object.
  char A[8] = "abcdefg";
  I = Info(&True, A, false, 4);
  EXPECT_EQ(N(TDataConverters::BoolToAnsiStr(I)), N(csSuccess));
  EXPECT_STREQ(A, "True");
  I = Info(&False, A, false, 4);
  // "False" needs five characters and the capacity is four, so the status is csValueOverflow and A
  // keeps "True".
  EXPECT_EQ(N(TDataConverters::BoolToAnsiStr(I)), N(csValueOverflow));
  EXPECT_STREQ(A, "True");
  I = Info(&False, A, true, 3);
  EXPECT_EQ(N(TDataConverters::BoolToAnsiStr(I)), N(csValueOverflow));
  EXPECT_STREQ(A, "Fal");
  TBlob* Blob = NewShared<TBlob>();
  I = Info(&False, &Blob, false, 3);
  // The same clipping in a large object is csStringTruncated, and without the flag the blob stays
  // empty.
  EXPECT_EQ(N(TDataConverters::BoolToLobAnsi(I)), N(csStringTruncated));
  EXPECT_EQ(Blob->GetAsAnsiString(), "");
  I = Info(&False, &Blob, false, 0);
  EXPECT_EQ(N(TDataConverters::BoolToLobAnsi(I)), N(csSuccess));
  EXPECT_EQ(Blob->GetAsAnsiString(), "False");
  Blob->Clear();
  I = Info(&True, &Blob, true, 2);
  EXPECT_EQ(N(TDataConverters::BoolToLobWide(I)), N(csStringTruncated));
  // With the flag the wide text is clipped to "Tr".
  EXPECT_EQ(Blob->GetAsWideString(), u"Tr");
  Blob->Release();

  // Bytes: the normalised 01 00, not the stored ff ff.
  uint8_t Bytes[4];
  std::memset(Bytes, 0xEE, sizeof Bytes);
  I = Info(&True, Bytes, false, 1);
  EXPECT_EQ(N(TDataConverters::BoolToBinFixed(I)), N(csBinaryTruncated));
  // Two bytes in a one-byte destination: csBinaryTruncated, and nothing written without the flag.
  EXPECT_EQ(Hex(Bytes, 2), "eeee");
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(N(TDataConverters::BoolToBinFixed(I)), N(csBinaryTruncated));
  // With the flag only the first normalised byte, 01, is written.
  EXPECT_EQ(Hex(Bytes, 2), "01ee");
}

TEST(FloatConvert, Infinities) {
  for (double X : {HUGE_VAL, -HUGE_VAL}) {
    const bool Pos = X > 0;
    // Infinities format as "+Inf" and "-Inf".
    EXPECT_EQ(AnsiText("Real64", &X), Pos ? "+Inf" : "-Inf");
    float F = 1;
    TConvertInfo I = Info(&X, &F, false);
    EXPECT_EQ(N(TDataConverters::Real64ToReal32(I)), N(csValueOutOfRange));
    // Real32 cannot take an infinity: the status is csValueOutOfRange, and F keeps 1 without the
    // flag.
    EXPECT_EQ(F, 1);
    I.IgnoreConvertErrors = true;
    EXPECT_EQ(N(TDataConverters::Real64ToReal32(I)), N(csValueOutOfRange));
    // With the flag a finite value of the same sign is written.
    EXPECT_EQ(double(F), Pos ? 3.3999999521443642E38 : -3.3999999521443642E38);
    int32_t I32 = 5;
    I = Info(&X, &I32, true);
    EXPECT_EQ(N(TDataConverters::Real64ToSInt32(I)), N(csValueOutOfRange));
    EXPECT_EQ(I32, 0);  // the intermediate of a value beyond 64 bits
    TBcd D = StrToBcd("7");
    I = Info(&X, &D, false);
    EXPECT_EQ(N(TDataConverters::Real64ToBcdFmt(I)), N(csValueOutOfRange));
    // An infinity does not fit a packed decimal, so D keeps "7".
    EXPECT_EQ(BcdToStr(D), "7");
    int16_t B = 0;
    I = Info(&X, &B, false);
    EXPECT_EQ(N(TDataConverters::Real64ToBool(I)), N(csSuccess));
    // An infinity is non-zero, so it converts to true, stored as -1.
    EXPECT_EQ(B, -1);
    long double E = 0;
    I = Info(&X, &E, false);
    EXPECT_EQ(N(TDataConverters::Real64ToReal80(I)), N(csSuccess));
    // Real80 takes the infinity unchanged.
    EXPECT_EQ(E, (long double)X);
  }
}
