// Converters from dates, times of day, milliseconds values, SQL time stamps,
// variants and GUID text, against tables computed with Python's datetime,
// decimal, struct and uuid modules (gen/gen_datevariant.py) and hand-checked
// cases.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <ctime>
#include <string>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"
#include "TypeMapTestTools.h"

using namespace ax;

namespace ax {
// Lets googletest's argument-dependent lookup print TConvertStatus values by name in the EXPECT_EQ
// failure messages below.
void PrintTo(TConvertStatus S, std::ostream* Os);
}  // namespace ax

namespace {

// One row of kDvDays: a day number, its value in milliseconds, the SQL stamp and the text it must
// convert to.
struct DvDayCase {
  int32_t Day;
  double MSecs;
  TSQLTimeStamp Stamp;
  const char* Text;
};
// One row of kDvTimes: milliseconds since midnight, the milliseconds value expected, and the SQL
// stamp expected.
struct DvTimeCase {
  int32_t MSecs;
  double Value;
  TSQLTimeStamp Stamp;
};
// One row of kDvMSecs: a milliseconds value, whether it is valid, its split into day and
// milliseconds, and the text and stamp expected; day 0 rows skip the text and stamp checks.
struct DvMSecsCase {
  double Value;
  bool Valid;
  int32_t Day, MSecs;
  const char* Text;
  TSQLTimeStamp Stamp;
};
// One row of kDvStamps: a stamp, whether it is valid, and the day and milliseconds of day it must
// yield.
struct DvStampCase {
  TSQLTimeStamp Stamp;
  bool Valid;
  int32_t Day, MSecs;
};
// One row of kDvZones: a zoned stamp, the local offset in minutes east that ZoneFor turns into the
// process zone, and the stamp moved into local time.
struct DvZoneCase {
  TSQLTimeStamp Stamp;
  int16_t ZoneHour, ZoneMinute;
  int32_t Local;
  TSQLTimeStamp Moved;
};
// One row of kDvBcds: a double, the destination length and scale, then the status and stored
// 64-bit value, without and with the ignore flag.
struct DvBcdCase {
  double Value;
  int32_t DestLen, DestScale;
  TConvertStatus Status;
  int64_t Stored;
  TConvertStatus IgnoreStatus;
  int64_t IgnoreStored;
};
// One row of kDvVarDates: a value given to Variant::FromDate and the day and milliseconds of day
// it must give back.
struct DvVarDateCase {
  double Value;
  int32_t Day, MSecs;
};
// One row of kDvGuids: a GUID text and its sixteen bytes as lowercase hex.
struct DvGuidCase {
  const char* Text;
  const char* Bytes;
};
// One row of kDvImages: a milliseconds value and the eight bytes, in hex, that a fixed binary
// destination must receive.
struct DvImageCase {
  double Value;
  const char* Bytes;
};

#include "DateVariantCases.inc"

// 693594 days times 86400000 ms; the value a milliseconds destination receives when a failing
// conversion runs under the ignore flag.
constexpr double kZeroDate = 59926521600000.0;

// Lowercase hex of N bytes in memory order, two characters a byte, so an int32 holding 0x000B4686
// on a little-endian machine reads "86460b00".
std::string Hex(const void* P, size_t N) {
  static const char* D = "0123456789abcdef";
  auto* B = static_cast<const uint8_t*>(P);
  std::string S;
  for (size_t I = 0; I < N; ++I) {
    S += D[B[I] >> 4];
    S += D[B[I] & 15];
  }
  return S;
}

// Prints all seven fields without padding, so two stamps compare as strings and a failure shows
// the fields that differ.
std::string Show(const TSQLTimeStamp& T) {
  return std::to_string(T.Year) + "-" + std::to_string(T.Month) + "-" + std::to_string(T.Day) +
         " " + std::to_string(T.Hour) + ":" + std::to_string(T.Minute) + ":" +
         std::to_string(T.Second) + "." + std::to_string(T.Fraction);
}

// Only source, destination, ignore flag and destination length are set; tests that need a format,
// scale, offset, heap or source length set them on the result.
TConvertInfo Info(const void* Source, void* Dest, bool Ignore = false, int32_t DestLen = 0) {
  TConvertInfo I;
  I.Source = const_cast<void*>(Source);
  I.Dest = Dest;
  I.IgnoreConvertErrors = Ignore;
  I.DestLen = DestLen;
  return I;
}

// Same aggregate order as TSQLTimeStamp: year, month, day, hour, minute, second, fraction; the
// defaults give midnight.
TSQLTimeStamp Stamp(uint16_t Y, uint16_t M, uint16_t D, uint16_t H = 0, uint16_t N = 0,
                    uint16_t S = 0, uint32_t F = 0) {
  return TSQLTimeStamp{Y, M, D, H, N, S, F};
}

// Copies every local field and appends the zone hour and minute.
TSQLTimeStampOffset Zoned(const TSQLTimeStamp& T, int16_t ZH, int16_t ZM) {
  return TSQLTimeStampOffset{T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second, T.Fraction,
                             ZH, ZM};
}

// Tests here rely on the fixture's settings giving yyyy-mm-dd dates, as the expected texts show.
class DateVariantConv : public typemap_test::ModuleFormatsTest {};

using typemap_test::LocalZone;

// The POSIX zone of an offset of Minutes east of UTC.
std::string ZoneFor(int32_t Minutes) {
  // POSIX zone strings count west of UTC, so the sign flips: 330 gives "ZZZ-5:30", -210 gives
  // "ZZZ+3:30", 0 gives "ZZZ+0:00"; minutes are padded to two digits.
  const int32_t West = -Minutes;
  char B[32];
  std::snprintf(B, sizeof B, "ZZZ%s%d:%02d", West < 0 ? "-" : "+", std::abs(West) / 60,
                std::abs(West) % 60);
  return B;
}

// A variant field: the slot holding a TVariantObject.
struct VarSlot {
  // Converters get the address of this pointer as Source or Dest and work on the object it names;
  // the slot holds one reference and releases it once in the destructor, so copying is deleted.
  TVariantObject* Obj = NewShared<TVariantObject>();
  explicit VarSlot(Variant V = Variant()) { Obj->Value = std::move(V); }
  ~VarSlot() { Obj->Release(); }
  VarSlot(const VarSlot&) = delete;
  VarSlot& operator=(const VarSlot&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------
// Dates and times of day

TEST_F(DateVariantConv, DayNumbers) {
  for (auto& C : kDvDays) {
    const std::string W = std::to_string(C.Day);
    double MS = -1;
    // Each day goes to five destinations: milliseconds, SQL stamp, narrow text, variant box and
    // back through DateTimeToTimeStamp.
    TConvertInfo I = Info(&C.Day, &MS);
    EXPECT_EQ(TDataConverters::DateToDateTimeVal(I), csSuccess) << W;
    EXPECT_EQ(MS, C.MSecs) << W;

    TSQLTimeStamp T{};
    I = Info(&C.Day, &T);
    EXPECT_EQ(TDataConverters::DateToSqlStamp(I), csSuccess) << W;
    EXPECT_EQ(Show(T), Show(C.Stamp)) << W;

    char A[16] = {};
    I = Info(&C.Day, A, false, 15);
    EXPECT_EQ(TDataConverters::DateToAnsiStr(I), csSuccess) << W;
    EXPECT_STREQ(A, C.Text) << W;
    // DestLen gives the room, 15, and the converter sets it to 10, the length of the yyyy-mm-dd
    // text written.
    EXPECT_EQ(I.DestLen, 10);

    VarSlot V;
    I = Info(&C.Day, &V.Obj);
    EXPECT_EQ(TDataConverters::DateToVariantBox(I), csSuccess) << W;
    EXPECT_EQ(V.Obj->Value.VarType(), varDate);
    // The variant holds a date value; converting it back must land on the same day at time 0.
    TTimeStamp TS = DateTimeToTimeStamp(V.Obj->Value.AsDateTime());
    EXPECT_EQ(TS.Date, C.Day) << W;
    EXPECT_EQ(TS.Time, 0) << W;
  }
}

TEST_F(DateVariantConv, InvalidDayNumbers) {
  // Day 0, -1 and INT32_MIN fail on each road, and the checks show what each destination holds
  // with and without the ignore flag.
  for (int32_t Day : {0, -1, INT32_MIN}) {
    const std::string W = std::to_string(Day);
    double MS = -1;
    TConvertInfo I = Info(&Day, &MS);
    EXPECT_EQ(TDataConverters::DateToDateTimeVal(I), csInvalidDateTimeValue) << W;
    EXPECT_EQ(MS, -1) << W;
    I.IgnoreConvertErrors = true;
    EXPECT_EQ(TDataConverters::DateToDateTimeVal(I), csInvalidDateTimeValue) << W;
    // Under the ignore flag the failed value becomes kZeroDate, 1899-12-30 in milliseconds, rather
    // than staying at -1.
    EXPECT_EQ(MS, kZeroDate) << W;

    TSQLTimeStampOffset T{};
    T.Year = 77;
    I = Info(&Day, &T);
    EXPECT_EQ(TDataConverters::DateToSqlStampTz(I), csInvalidDateTimeValue) << W;
    // Without the ignore flag the zoned stamp is left untouched; with it the local fields become
    // 1899-12-30 at midnight.
    EXPECT_EQ(T.Year, 77);
    I.IgnoreConvertErrors = true;
    EXPECT_EQ(TDataConverters::DateToSqlStampTz(I), csInvalidDateTimeValue) << W;
    EXPECT_EQ(Show(Stamp(T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second, T.Fraction)),
              Show(Stamp(1899, 12, 30)));

    // A text destination gets the empty text whatever the ignore flag says.
    for (bool Ignore : {false, true}) {
      char A[16];
      // A starts filled with 'x', so an empty string after the call shows the terminator was
      // written.
      std::memset(A, 'x', sizeof A);
      I = Info(&Day, A, Ignore, 15);
      EXPECT_EQ(TDataConverters::DateToAnsiStr(I), csInvalidDateTimeValue) << W;
      EXPECT_STREQ(A, "");
      EXPECT_EQ(I.DestLen, 0);
    }

    VarSlot V;
    I = Info(&Day, &V.Obj);
    // The variant box road throws EConvertError instead of returning csInvalidDateTimeValue.
    EXPECT_THROW(TDataConverters::DateToVariantBox(I), EConvertError) << W;
  }
  // Beyond 9999-12-31 there is no calendar date to make a time stamp of.
  const int32_t Far = 3652060;
  TSQLTimeStamp T{};
  TConvertInfo I = Info(&Far, &T);
  EXPECT_EQ(TDataConverters::DateToSqlStamp(I), csInvalidDateTimeValue);
}

TEST_F(DateVariantConv, TimesOfDay) {
  for (auto& C : kDvTimes) {
    const std::string W = std::to_string(C.MSecs);
    double MS = -1;
    TConvertInfo I = Info(&C.MSecs, &MS);
    EXPECT_EQ(TDataConverters::TimeOfDayToDateTimeVal(I), csSuccess) << W;
    EXPECT_EQ(MS, C.Value) << W;
    TSQLTimeStamp T{};
    I = Info(&C.MSecs, &T);
    EXPECT_EQ(TDataConverters::TimeOfDayToSqlStamp(I), csSuccess) << W;
    EXPECT_EQ(Show(T), Show(C.Stamp)) << W;
  }
  // 47109250 ms is 13:05:09.250 (13*3600000 + 5*60000 + 9250); the narrow text drops the
  // milliseconds.
  const int32_t T1 = 47109250;
  char A[16] = {};
  TConvertInfo I = Info(&T1, A, false, 15);
  EXPECT_EQ(TDataConverters::TimeOfDayToAnsiStr(I), csSuccess);
  EXPECT_STREQ(A, "13:05:09");
  VarSlot V;
  I = Info(&T1, &V.Obj);
  EXPECT_EQ(TDataConverters::TimeOfDayToVariantBox(I), csSuccess);
  // The variant holds a fraction of a day: 47109.25 seconds over 86400.
  EXPECT_NEAR(V.Obj->Value.AsDateTime(), 47109.25 / 86400, 1e-12);

  const int32_t Neg = -1;
  double MS = -1;
  I = Info(&Neg, &MS);
  EXPECT_EQ(TDataConverters::TimeOfDayToDateTimeVal(I), csInvalidDateTimeValue);
  EXPECT_EQ(MS, -1);
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(TDataConverters::TimeOfDayToDateTimeVal(I), csInvalidDateTimeValue);
  EXPECT_EQ(MS, kZeroDate);
  I = Info(&Neg, &V.Obj);
  try {
    TDataConverters::TimeOfDayToVariantBox(I);
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& E) {
    // The message joins day 693594 and the time -1 with a point, which shows the variant road goes
    // through a time stamp on day 693594.
    EXPECT_STREQ(E.what(), "'693594.-1' is not a valid timestamp");
  }
}

TEST_F(DateVariantConv, MillisecondsValues) {
  for (auto& C : kDvMSecs) {
    const std::string W = std::to_string(C.Value);
    for (bool Ignore : {false, true}) {
      int32_t Day = -7, Time = -7;
      TConvertInfo I = Info(&C.Value, &Day, Ignore);
      // The date is cut short when the milliseconds of day are not zero; the time is cut short
      // only when the day is neither 0 nor 693594, as both count as no date. A destination is
      // written on success or under the ignore flag, and otherwise keeps -7.
      TConvertStatus Want = !C.Valid ? csInvalidDateTimeValue
                            : C.MSecs != 0 ? csDataTruncated
                                           : csSuccess;
      EXPECT_EQ(TDataConverters::DateTimeValToDate(I), Want) << W;
      EXPECT_EQ(Day, Want == csSuccess || Ignore ? C.Day : -7) << W;

      I = Info(&C.Value, &Time, Ignore);
      Want = !C.Valid                                  ? csInvalidDateTimeValue
             : C.Day != 0 && C.Day != 693594 ? csDataTruncated
                                                       : csSuccess;
      EXPECT_EQ(TDataConverters::DateTimeValToTimeOfDay(I), Want) << W;
      EXPECT_EQ(Time, Want == csSuccess || Ignore ? C.MSecs : -7) << W;

      char A[32];
      std::memset(A, 'x', sizeof A);
      I = Info(&C.Value, A, Ignore, 31);
      // The buffer is set up before the day-0 check, so rows on day 0 still run the date and time
      // checks above.
      if (C.Day == 0) continue;  // day 0 has no date-time value
      EXPECT_EQ(TDataConverters::DateTimeValToAnsiStr(I),
                C.Valid ? csSuccess : csInvalidDateTimeValue) << W;
      EXPECT_STREQ(A, C.Text) << W;

      TSQLTimeStamp T = Stamp(7, 7, 7);
      I = Info(&C.Value, &T, Ignore);
      EXPECT_EQ(TDataConverters::DateTimeValToSqlStamp(I),
                C.Valid ? csSuccess : csInvalidDateTimeValue) << W;
      // A failure without the ignore flag leaves the stamp at 7-7-7.
      EXPECT_EQ(Show(T), Show(C.Valid || Ignore ? C.Stamp : Stamp(7, 7, 7))) << W;
    }
  }
  // A value below one day stands on day 0: a time of day, but no time stamp.
  const double Small = 47109250;
  int32_t Time = 0;
  TConvertInfo I = Info(&Small, &Time);
  EXPECT_EQ(TDataConverters::DateTimeValToTimeOfDay(I), csSuccess);
  EXPECT_EQ(Time, 47109250);
  TSQLTimeStamp T{};
  I = Info(&Small, &T);
  try {
    TDataConverters::DateTimeValToSqlStamp(I);
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "'0.47109250' is not a valid timestamp");
  }
  // Values that are no number of milliseconds at all.
  for (double Bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), 1e300}) {
    int32_t Day = -7;
    I = Info(&Bad, &Day);
    EXPECT_EQ(TDataConverters::DateTimeValToDate(I), csInvalidDateTimeValue);
    EXPECT_EQ(Day, -7);
    VarSlot V;
    I = Info(&Bad, &V.Obj, true);
    EXPECT_EQ(TDataConverters::DateTimeValToVariantBox(I), csInvalidDateTimeValue);
    EXPECT_EQ(V.Obj->Value.AsDateTime(), 0.0);
  }
}

TEST_F(DateVariantConv, TextFormatsAndFit) {
  // The format is shortened to the room: "hh:nn AM/PM" in 5 is "hh:nn".
  const double V = 738950.0 * 86400000 + 47109250;
  char A[32] = {};
  // With five characters of room, "hh:nn AM/PM" is trimmed to "hh:nn" before formatting, so the
  // 24-hour "13:05" fits and succeeds.
  TConvertInfo I = Info(&V, A, false, 5);
  I.Format = "hh:nn AM/PM";
  EXPECT_EQ(TDataConverters::DateTimeValToAnsiStr(I), csSuccess);
  EXPECT_STREQ(A, "13:05");
  // Eight characters trim "hh:nn:ss.zzz" to "hh:nn:ss", still a success.
  I = Info(&V, A, false, 8);
  I.Format = "hh:nn:ss.zzz";
  EXPECT_EQ(TDataConverters::DateTimeValToAnsiStr(I), csSuccess);
  EXPECT_STREQ(A, "13:05:09");
  I = Info(&V, A, false, 31);
  I.Format = "dd.mm.yyyy hh:nn:ss.zzz";
  EXPECT_EQ(TDataConverters::DateTimeValToAnsiStr(I), csSuccess);
  EXPECT_STREQ(A, "05.03.2024 13:05:09.250");

  // A ten-character date in eight: overflow for strings, truncation for blobs.
  const int32_t Day = 738950;
  // The buffer is filled with 'x' and ended at A[31], so what the converter writes stands out from
  // what it leaves.
  std::memset(A, 'x', sizeof A);
  A[31] = 0;
  I = Info(&Day, A, false, 8);
  // Without the ignore flag nothing is written, not even a terminator; with it the first eight
  // characters are written and terminated, with the same overflow status.
  EXPECT_EQ(TDataConverters::DateToAnsiStr(I), csValueOverflow);
  EXPECT_EQ(A[0], 'x');
  I = Info(&Day, A, true, 8);
  EXPECT_EQ(TDataConverters::DateToAnsiStr(I), csValueOverflow);
  EXPECT_STREQ(A, "2024-03-");
  char16_t W[16] = {};
  I = Info(&Day, W, false, 15);
  EXPECT_EQ(TDataConverters::DateToWideStr(I), csSuccess);
  EXPECT_EQ(std::u16string(W), u"2024-03-05");

  TBlob* Blob = NewShared<TBlob>();
  I = Info(&Day, &Blob, false, 8);
  // A blob reports csStringTruncated instead of csValueOverflow; it stays empty without the ignore
  // flag and gets the first eight characters with it.
  EXPECT_EQ(TDataConverters::DateToLobAnsi(I), csStringTruncated);
  EXPECT_EQ(Blob->GetSize(), 0);
  I = Info(&Day, &Blob, true, 8);
  EXPECT_EQ(TDataConverters::DateToLobAnsi(I), csStringTruncated);
  EXPECT_EQ(Blob->GetAsAnsiString(), "2024-03-");
  // DestLen 0 sets no limit: the whole text is written and DestLen becomes its length, 10.
  I = Info(&Day, &Blob, false, 0);
  EXPECT_EQ(TDataConverters::DateToLobAnsi(I), csSuccess);
  EXPECT_EQ(Blob->GetAsAnsiString(), "2024-03-05");
  EXPECT_EQ(I.DestLen, 10);
  // A blob of the other text kind that holds something is a broken precondition.
  I = Info(&Day, &Blob, false, 0);
  EXPECT_THROW(TDataConverters::DateToLobWide(I), EAssertionFailed);
  // After Clear the blob holds nothing, so the wide conversion no longer asserts and writes the
  // wide text.
  Blob->Clear();
  EXPECT_EQ(TDataConverters::DateToLobWide(I), csSuccess);
  EXPECT_EQ(Blob->GetAsWideString(), u"2024-03-05");
  Blob->Release();
  TBlob* Missing = nullptr;
  // A null blob pointer breaks the precondition and asserts instead of returning a status.
  I = Info(&Day, &Missing);
  EXPECT_THROW(TDataConverters::DateToLobAnsi(I), EAssertionFailed);

  TStringHeap Heap;
  // The converter allocates the buffer from Heap and stores it in Slot, so it must be given back
  // through Heap.DisposeBuf.
  void* Slot = nullptr;
  I = Info(&Day, &Slot, false, 20);
  I.StringHeap = &Heap;
  EXPECT_EQ(TDataConverters::DateToWideStrRef(I), csSuccess);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(Slot)), u"2024-03-05");
  Heap.DisposeBuf(Slot);
}

TEST_F(DateVariantConv, RawBytes) {
  const int32_t Day = 0x000B4686;  // 738950
  uint8_t D[24];
  std::memset(D, 0xEE, sizeof D);
  TConvertInfo I = Info(&Day, D, false, 2);
  // Two bytes of room for a four-byte day: without the ignore flag nothing is written; with it the
  // first two bytes in memory order, 86 46, are copied.
  EXPECT_EQ(TDataConverters::DateToBinFixed(I), csBinaryTruncated);
  EXPECT_EQ(Hex(D, 4), "eeeeeeee");
  I = Info(&Day, D, true, 2);
  EXPECT_EQ(TDataConverters::DateToBinFixed(I), csBinaryTruncated);
  EXPECT_EQ(Hex(D, 4), "8646eeee");
  I = Info(&Day, D, false, 10);
  // The variable form puts a two-byte little-endian length of 4 before the four day bytes.
  EXPECT_EQ(TDataConverters::DateToBinVar(I), csSuccess);
  EXPECT_EQ(Hex(D, 6), "040086460b00");

  for (auto& C : kDvImages) {
    std::memset(D, 0xEE, sizeof D);
    I = Info(&C.Value, D, false, 8);
    // A milliseconds value goes out as eight bytes, and SourceLen is set to 8.
    EXPECT_EQ(TDataConverters::DateTimeValToBinFixed(I), csSuccess);
    EXPECT_EQ(Hex(D, 8), C.Bytes);
    EXPECT_EQ(I.SourceLen, 8);
  }

  const TSQLTimeStampOffset Z = Zoned(Stamp(2024, 3, 5, 13, 5, 9, 250), -3, 30);
  TStringHeap Heap;
  void* Slot = nullptr;
  I = Info(&Z, &Slot, false, 20);
  I.StringHeap = &Heap;
  EXPECT_EQ(TDataConverters::SqlStampTzToBinVarRef(I), csSuccess);
  ASSERT_NE(Slot, nullptr);
  // The prefix 0x0014 is 20 in little-endian order, followed by the zoned stamp's raw bytes, so
  // the stored struct is 20 bytes long.
  EXPECT_EQ(Hex(Slot, 22), "1400" + Hex(&Z, 20));
  I.DestLen = 19;
  // Nineteen bytes of room cannot hold the twenty-byte stamp.
  EXPECT_EQ(TDataConverters::SqlStampTzToBinFixedRef(I), csBinaryTruncated);
  Heap.DisposeBuf(Slot);

  TBlob* Blob = NewShared<TBlob>();
  const TSQLTimeStamp S = Stamp(2024, 3, 5);
  I = Info(&S, &Blob, false, 0);
  EXPECT_EQ(TDataConverters::SqlStampToLobBinary(I), csSuccess);
  // A plain stamp goes into the blob as 16 bytes; ten bytes of room give csBinaryTruncated.
  EXPECT_EQ(Blob->GetSize(), 16);
  I = Info(&S, &Blob, false, 10);
  EXPECT_EQ(TDataConverters::SqlStampToLobBinary(I), csBinaryTruncated);
  Blob->Release();
}

// ---------------------------------------------------------------------------
// SQL time stamps

TEST_F(DateVariantConv, StampsToDayTimeAndMilliseconds) {
  for (auto& C : kDvStamps) {
    const std::string W = Show(C.Stamp);
    for (bool Ignore : {false, true}) {
      int32_t Day = -7, Time = -7;
      double MS = -7;
      TConvertInfo I = Info(&C.Stamp, &Day, Ignore);
      // As on the milliseconds road, but the time is cut short whenever the day is not 693594; day
      // 0 gets no exception here. Destinations keep -7 unless the call succeeds or the ignore flag
      // is set.
      TConvertStatus Want = !C.Valid ? csInvalidSQLTimeStampValue
                            : C.MSecs != 0 ? csDataTruncated
                                           : csSuccess;
      EXPECT_EQ(TDataConverters::SqlStampToDate(I), Want) << W;
      EXPECT_EQ(Day, Want == csSuccess || Ignore ? C.Day : -7) << W;

      I = Info(&C.Stamp, &Time, Ignore);
      Want = !C.Valid                              ? csInvalidSQLTimeStampValue
             : C.Day != 693594 ? csDataTruncated
                                                   : csSuccess;
      EXPECT_EQ(TDataConverters::SqlStampToTimeOfDay(I), Want) << W;
      EXPECT_EQ(Time, Want == csSuccess || Ignore ? C.MSecs : -7) << W;

      I = Info(&C.Stamp, &MS, Ignore);
      EXPECT_EQ(TDataConverters::SqlStampToDateTimeVal(I),
                C.Valid ? csSuccess : csInvalidSQLTimeStampValue) << W;
      // The milliseconds value is the day times 86400000 plus the milliseconds of day.
      EXPECT_EQ(MS, C.Valid || Ignore ? double(C.Day) * 86400000 + C.MSecs : -7) << W;
    }
  }
  // The fraction counts milliseconds on these roads: 1500 is no time.
  const TSQLTimeStamp F = Stamp(2024, 3, 5, 0, 0, 0, 1500);
  double MS = 0;
  TConvertInfo I = Info(&F, &MS);
  try {
    TDataConverters::SqlStampToDateTimeVal(I);
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& E) {
    // The message prints the fields unpadded and rejects 1500 as a millisecond count, since it
    // exceeds 999.
    EXPECT_STREQ(E.what(), "0:0:0.1500 is not a valid time specification");
  }
}

TEST_F(DateVariantConv, StampTexts) {
  // SourceScale picks the fraction digits, and the fraction counts millionths here: 250 at scale 3
  // prints .000, 250000 prints .250, and scale 9 stops at six digits.
  struct {
    TSQLTimeStamp TS;
    int32_t Scale;
    const char* Format;
    const char* Text;
  } Cases[] = {
      {Stamp(2024, 3, 5), 0, "", "2024-03-05 00:00:00"},
      {Stamp(2024, 3, 5, 13, 5, 9), 0, "", "2024-03-05 13:05:09"},
      {Stamp(2024, 3, 5, 13, 5, 9, 250), 3, "", "2024-03-05 13:05:09.000"},
      {Stamp(2024, 3, 5, 13, 5, 9, 250000), 3, "", "2024-03-05 13:05:09.250"},
      {Stamp(2024, 3, 5, 13, 5, 9, 250000), 9, "", "2024-03-05 13:05:09.250000"},
      {Stamp(2024, 3, 5, 13, 5, 9), 0, "dd.mm.yyyy", "05.03.2024"},
      // The fields are printed as they stand: no check on this road.
      {Stamp(2024, 2, 30, 10), 0, "", "2024-02-30 10:00:00"},
  };
  for (auto& C : Cases) {
    char A[40] = {};
    TConvertInfo I = Info(&C.TS, A, false, 39);
    I.SourceScale = C.Scale;
    I.Format = C.Format;
    I.FormatSettings = &FormatSettings();
    EXPECT_EQ(TDataConverters::SqlStampToAnsiStr(I), csSuccess) << C.Text;
    EXPECT_STREQ(A, C.Text);
  }
  const TSQLTimeStamp TS = Stamp(2024, 3, 5, 13, 5, 9);
  char A[40] = {};
  // The nineteen-character text does not fit in ten characters, so the result is an overflow
  // status.
  TConvertInfo I = Info(&TS, A, false, 10);
  I.FormatSettings = &FormatSettings();
  EXPECT_EQ(TDataConverters::SqlStampToAnsiStr(I), csValueOverflow);

  struct {
    int16_t ZH, ZM;
    const char* Tail;
  } Zones[] = {{-3, 30, " -03:30"}, {0, 0, " +00:00"}, {5, 30, " +05:30"},
               {14, 0, " +14:00"},  {0, -30, " -00:30"}};
  for (auto& Z : Zones) {
    const TSQLTimeStampOffset T = Zoned(TS, Z.ZH, Z.ZM);
    char16_t W[40] = {};
    I = Info(&T, W, false, 39);
    EXPECT_EQ(TDataConverters::SqlStampTzToWideStr(I), csSuccess);
    EXPECT_EQ(std::u16string(W), u"2024-03-05 13:05:09" +
                                     std::u16string(Z.Tail, Z.Tail + std::strlen(Z.Tail)));
  }
}

TEST_F(DateVariantConv, ZonesMoved) {
  for (auto& C : kDvZones) {
    // The process zone is switched for each row and restored when Z goes out of scope.
    LocalZone Z(ZoneFor(C.Local));
    const TSQLTimeStampOffset T = Zoned(C.Stamp, C.ZoneHour, C.ZoneMinute);
    const std::string W = Show(C.Stamp) + " " + std::to_string(C.ZoneHour) + ":" +
                          std::to_string(C.ZoneMinute) + " at " + std::to_string(C.Local);
    TSQLTimeStamp Out{};
    TConvertInfo I = Info(&T, &Out);
    EXPECT_EQ(TDataConverters::SqlStampTzToSqlStamp(I), csSuccess) << W;
    EXPECT_EQ(Show(Out), Show(C.Moved)) << W;
    double MS = 0;
    I = Info(&T, &MS);
    EXPECT_EQ(TDataConverters::SqlStampTzToDateTimeVal(I), csSuccess) << W;
    int32_t Day = 0;
    // The ignore flag lets the day be written even when the stamp has a time and the status says
    // truncated.
    I = Info(&C.Moved, &Day, true);
    TDataConverters::SqlStampToDate(I);
    // The milliseconds road must land on the same local day as the stamp road.
    EXPECT_EQ(std::floor(MS / 86400000), Day) << W;
  }
  // The local zone here is UTC+01:00.
  LocalZone Z(ZoneFor(60));
  // A zone minute outside 0 to 59 fails and is taken as 0.
  const TSQLTimeStampOffset Bad = Zoned(Stamp(2024, 3, 5, 12), 2, 75);
  TSQLTimeStamp Out = Stamp(7, 7, 7);
  TConvertInfo I = Info(&Bad, &Out);
  EXPECT_EQ(TDataConverters::SqlStampTzToSqlStamp(I), csInvalidSQLTimeStampValue);
  EXPECT_EQ(Show(Out), Show(Stamp(7, 7, 7)));
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(TDataConverters::SqlStampTzToSqlStamp(I), csInvalidSQLTimeStampValue);
  // With the ignore flag minute 75 is taken as 0: 12:00 at +02:00 is 10:00 UTC, which is 11:00 at
  // +01:00.
  EXPECT_EQ(Show(Out), Show(Stamp(2024, 3, 5, 11)));
  // Month 13: a status on the way to a time stamp, an error on the way to a date.
  const TSQLTimeStampOffset M13 = Zoned(Stamp(2024, 13, 5), 1, 0);
  I = Info(&M13, &Out);
  EXPECT_EQ(TDataConverters::SqlStampTzToSqlStamp(I), csInvalidSQLTimeStampValue);
  int32_t Day = 0;
  I = Info(&M13, &Day);
  try {
    TDataConverters::SqlStampTzToDate(I);
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& E) {
    // The message prints the fields unpadded, so day 5 shows as "5".
    EXPECT_STREQ(E.what(), "2024-13-5 is not a valid date specification");
  }
  // A fraction is carried over as it stands, in whatever unit it counts.
  const TSQLTimeStampOffset Fine = Zoned(Stamp(2024, 3, 5, 12, 0, 0, 250000), 2, 0);
  I = Info(&Fine, &Out);
  EXPECT_EQ(TDataConverters::SqlStampTzToSqlStamp(I), csSuccess);
  // 12:00 at +02:00 becomes 11:00 at +01:00, and 250000 is carried over unchanged.
  EXPECT_EQ(Show(Out), Show(Stamp(2024, 3, 5, 11, 0, 0, 250000)));
}

TEST_F(DateVariantConv, LocalZoneOfNewValues) {
  struct {
    int32_t Local;
    int16_t ZH, ZM;
  } Cases[] = {{330, 5, 30}, {-210, -3, 30}, {-30, 0, -30}, {30, 0, 30}, {0, 0, 0}, {60, 1, 0}};
  const int32_t Day = 738950;
  const TSQLTimeStamp S = Stamp(2024, 3, 5, 13, 5, 9);
  for (auto& C : Cases) {
    LocalZone Z(ZoneFor(C.Local));
    TSQLTimeStampOffset T{};
    TConvertInfo I = Info(&Day, &T);
    EXPECT_EQ(TDataConverters::DateToSqlStampTz(I), csSuccess);
    EXPECT_EQ(T.ZoneHour, C.ZH) << C.Local;
    EXPECT_EQ(T.ZoneMinute, C.ZM) << C.Local;
    // The date and time are not moved; only the zone is added.
    I = Info(&S, &T);
    EXPECT_EQ(TDataConverters::SqlStampToSqlStampTz(I), csSuccess);
    EXPECT_EQ(T.Hour, 13);
    EXPECT_EQ(T.ZoneMinute, C.ZM) << C.Local;
    // A value made here and read back here is the same instant.
    TSQLTimeStamp Back{};
    I = Info(&T, &Back);
    EXPECT_EQ(TDataConverters::SqlStampTzToSqlStamp(I), csSuccess);
    EXPECT_EQ(Show(Back), Show(S)) << C.Local;
  }
}

// ---------------------------------------------------------------------------
// Variants

TEST(VariantBoxConvert, Integers) {
  struct {
    Variant V;
    TConvertStatus (*Fn)(TConvertInfo&);
    int Width;
    TConvertStatus Status;
    // Written for Width bytes, from the start of the value's storage, whenever the status is
    // csSuccess or the ignore flag is set.
    int64_t Ignored;  // written under IgnoreConvertErrors
  } Cases[] = {
      {Variant(int32_t(300)), &TDataConverters::VariantBoxToSInt8, 1, csValueOutOfRange, 127},
      {Variant(int32_t(-300)), &TDataConverters::VariantBoxToSInt8, 1, csValueOutOfRange, -128},
      {Variant(int32_t(-1)), &TDataConverters::VariantBoxToUInt8, 1, csValueOutOfRange, 0},
      {Variant(int32_t(300)), &TDataConverters::VariantBoxToUInt8, 1, csValueOutOfRange, 255},
      {Variant(int32_t(-40000)), &TDataConverters::VariantBoxToSInt16, 2, csValueOutOfRange,
       -32768},
      {Variant(int32_t(70000)), &TDataConverters::VariantBoxToUInt16, 2, csValueOutOfRange, 65535},
      {Variant(int64_t(5000000000)), &TDataConverters::VariantBoxToUInt32, 4, csValueOutOfRange,
       4294967295},
      {Variant(int32_t(-1)), &TDataConverters::VariantBoxToUInt32, 4, csValueOutOfRange, 0},
      {Variant(std::string("123")), &TDataConverters::VariantBoxToSInt16, 2, csSuccess, 123},
      {Variant(std::string("abc")), &TDataConverters::VariantBoxToSInt32, 4,
       csInvalidIntegerValue, 0},
      {Variant(int64_t(5000000000)), &TDataConverters::VariantBoxToSInt32, 4,
       csInvalidIntegerValue, 0},
      {Variant(int64_t(-5)), &TDataConverters::VariantBoxToUInt64, 8, csInvalidIntegerValue, 0},
      {Variant(int64_t(-5000000000)), &TDataConverters::VariantBoxToSInt64, 8, csSuccess,
       -5000000000},
  };
  for (auto& C : Cases) {
    VarSlot S(C.V);
    for (bool Ignore : {false, true}) {
      uint8_t D[8];
      // D is filled with 0xA5 so the comparison catches any byte written past Width or any write
      // where none was due.
      std::memset(D, 0xA5, sizeof D);
      TConvertInfo I = Info(&S.Obj, D, Ignore);
      EXPECT_EQ(C.Fn(I), C.Status) << C.V.AsString();
      uint8_t Want[8];
      std::memset(Want, 0xA5, sizeof Want);
      // Want copies the first Width bytes of Ignored's storage over the 0xA5 fill, matching what a
      // Width-byte store must leave.
      if (C.Status == csSuccess || Ignore) std::memcpy(Want, &C.Ignored, size_t(C.Width));
      EXPECT_EQ(Hex(D, 8), Hex(Want, 8)) << C.V.AsString() << (Ignore ? " ignore" : "");
    }
  }
}

TEST(VariantBoxConvert, Decimals) {
  for (auto& C : kDvBcds) {
    VarSlot S(Variant(C.Value));
    for (bool Ignore : {false, true}) {
      int64_t D = -7;
      TConvertInfo I = Info(&S.Obj, &D, Ignore, C.DestLen);
      I.DestScale = C.DestScale;
      EXPECT_EQ(TDataConverters::VariantBoxToBcd(I), Ignore ? C.IgnoreStatus : C.Status)
          << C.Value;
      // Under the ignore flag the row's own stored value is expected; otherwise the destination
      // changes only on success and keeps -7 on failure.
      const int64_t Want = Ignore ? C.IgnoreStored : C.Status == csSuccess ? C.Stored : -7;
      EXPECT_EQ(D, Want) << C.Value << (Ignore ? " ignore" : "");
    }
  }
  VarSlot S(Variant(123.456));
  TBcd B{};
  // 123.456 does not fit five digits with scale 2: the status is csInvalidValueScale either way,
  // and under the ignore flag the value is cut to 123.45, not rounded.
  TConvertInfo I = Info(&S.Obj, &B, false, 5);
  I.DestScale = 2;
  EXPECT_EQ(TDataConverters::VariantBoxToBcdFmt(I), csInvalidValueScale);
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(TDataConverters::VariantBoxToBcdFmt(I), csInvalidValueScale);
  EXPECT_EQ(BcdToStr(B, FormatSettings()), "123.45");
  VarSlot Text(Variant(std::string("not a number")));
  I = Info(&Text.Obj, &B, true, 5);
  EXPECT_EQ(TDataConverters::VariantBoxToBcdFmt(I), csInvalidNumericValue);
  EXPECT_EQ(BcdToStr(B, FormatSettings()), "0.00");  // the zero constant, two decimals
  int64_t C = -7;
  // Without the ignore flag a failed text leaves the destination at -7.
  I = Info(&Text.Obj, &C, false);
  EXPECT_EQ(TDataConverters::VariantBoxToBcd(I), csInvalidNumericValue);
  EXPECT_EQ(C, -7);
}

TEST(VariantBoxConvert, FloatsAndBooleans) {
  VarSlot S(Variant(std::string("2.5")));
  float F = 0;
  double D = 0;
  TConvertInfo I = Info(&S.Obj, &F);
  EXPECT_EQ(TDataConverters::VariantBoxToReal32(I), csSuccess);
  EXPECT_EQ(F, 2.5f);
  I = Info(&S.Obj, &D);
  EXPECT_EQ(TDataConverters::VariantBoxToReal64(I), csSuccess);
  EXPECT_EQ(D, 2.5);
  VarSlot Big(Variant(1e300));
  I = Info(&Big.Obj, &F);
  // 1e300 into a float gives infinity with csSuccess; no range status is raised.
  EXPECT_EQ(TDataConverters::VariantBoxToReal32(I), csSuccess);
  EXPECT_TRUE(std::isinf(F));
  // A number past the largest Double that rounds to it, ties to even, is it;
  // one at or past the midpoint between it and 2^1024 is an infinity.
  for (auto [Text, Want] :
       {std::pair{"1.7976931348623157e308", DBL_MAX}, {"1.7976931348623158e308", DBL_MAX},
        {"-1.7976931348623158e308", -DBL_MAX}, {"1.7976931348623159e308", HUGE_VAL},
        {"-1e400", -HUGE_VAL}}) {
    VarSlot T{Variant(std::string(Text))};
    D = 0;
    I = Info(&T.Obj, &D);
    EXPECT_EQ(TDataConverters::VariantBoxToReal64(I), csSuccess) << Text;
    EXPECT_EQ(D, Want) << Text;
  }

  // True and a nonzero integer both store -1, false stores 0.
  for (auto [V, Want] : {std::pair{Variant(true), int16_t(-1)}, {Variant(false), int16_t(0)},
                        {Variant(int32_t(7)), int16_t(-1)}}) {
    VarSlot B(V);
    int16_t X = 5;
    I = Info(&B.Obj, &X);
    EXPECT_EQ(TDataConverters::VariantBoxToBool(I), csSuccess);
    EXPECT_EQ(X, Want);
  }
  VarSlot NotBool(Variant(std::string("maybe")));
  int16_t X = 5;
  I = Info(&NotBool.Obj, &X);
  // A text that is no boolean leaves X at 5 without the ignore flag, and sets it to 0 with it.
  EXPECT_EQ(TDataConverters::VariantBoxToBool(I), csInvalidBooleanValue);
  EXPECT_EQ(X, 5);
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(TDataConverters::VariantBoxToBool(I), csInvalidBooleanValue);
  EXPECT_EQ(X, 0);

  TVariantObject* Missing = nullptr;
  I = Info(&Missing, &X);
  // A null variant object breaks the precondition and asserts.
  EXPECT_THROW(TDataConverters::VariantBoxToBool(I), EAssertionFailed);
}

TEST(VariantBoxConvert, Dates) {
  for (auto& C : kDvVarDates) {
    VarSlot S(Variant::FromDate(C.Value));
    const std::string W = std::to_string(C.Value);
    int32_t Day = -7, Time = -7;
    double MS = -7;
    TConvertInfo I = Info(&S.Obj, &MS);
    EXPECT_EQ(TDataConverters::VariantBoxToDateTimeVal(I), csSuccess) << W;
    EXPECT_EQ(MS, double(C.Day) * 86400000 + C.MSecs) << W;
    I = Info(&S.Obj, &Day);
    // The date is cut short when there are milliseconds of day; Day then keeps -7 until the ignore
    // flag lets it be written.
    EXPECT_EQ(TDataConverters::VariantBoxToDate(I), C.MSecs ? csDataTruncated : csSuccess) << W;
    EXPECT_EQ(Day, C.MSecs ? -7 : C.Day) << W;
    I.IgnoreConvertErrors = true;
    TDataConverters::VariantBoxToDate(I);
    EXPECT_EQ(Day, C.Day) << W;
    I = Info(&S.Obj, &Time, true);
    // The time of day is whole when the day is 693594 or 0, and cut short otherwise.
    EXPECT_EQ(TDataConverters::VariantBoxToTimeOfDay(I),
              C.Day == 693594 || C.Day == 0 ? csSuccess : csDataTruncated) << W;
    EXPECT_EQ(Time, C.MSecs) << W;
  }
  // What cannot be a date writes day 0, not 1899-12-30.
  VarSlot S(Variant(std::string("no date")));
  int32_t Day = -7;
  TConvertInfo I = Info(&S.Obj, &Day, true);
  EXPECT_EQ(TDataConverters::VariantBoxToDate(I), csInvalidDateTimeValue);
  EXPECT_EQ(Day, 0);
}

TEST(VariantBoxConvert, TextAndBytes) {
  VarSlot Null(Variant::Null());
  char A[16];
  std::memset(A, 'x', sizeof A);
  TConvertInfo I = Info(&Null.Obj, A, false, 10);
  // A null variant gives an empty narrow string with success.
  EXPECT_EQ(TDataConverters::VariantBoxToAnsiStr(I), csSuccess);
  EXPECT_STREQ(A, "");
  uint8_t D[16];
  std::memset(D, 0xEE, sizeof D);
  I = Info(&Null.Obj, D, false, 10);
  I.DestOffset = 3;
  EXPECT_EQ(TDataConverters::VariantBoxToBinVar(I), csSuccess);
  // A null variant with DestOffset 3 leaves the bytes alone and sets DestLen to 3.
  EXPECT_EQ(I.DestLen, 3);
  EXPECT_EQ(Hex(D, 4), "eeeeeeee");

  VarSlot Two(Variant(std::string("ab")));
  I = Info(&Two.Obj, D, false, 8);
  // "ab" is stored with its terminator, 61 62 00, and DestLen 3; two bytes of room give
  // csBinaryTruncated.
  EXPECT_EQ(TDataConverters::VariantBoxToBinFixed(I), csSuccess);
  EXPECT_EQ(I.DestLen, 3);
  EXPECT_EQ(Hex(D, 4), "616200ee");
  I = Info(&Two.Obj, D, false, 2);
  EXPECT_EQ(TDataConverters::VariantBoxToBinFixed(I), csBinaryTruncated);
  // The source offset skips bytes of the value; one beyond its end gives nothing.
  I = Info(&Two.Obj, A, false, 10);
  I.SourceOffset = 1;
  EXPECT_EQ(TDataConverters::VariantBoxToAnsiStr(I), csSuccess);
  EXPECT_STREQ(A, "b");
  I = Info(&Two.Obj, A, false, 10);
  I.SourceOffset = 50;
  EXPECT_EQ(TDataConverters::VariantBoxToAnsiStr(I), csSuccess);
  EXPECT_STREQ(A, "");
  I = Info(&Two.Obj, D, false, 10);
  I.SourceOffset = -1;
  // A negative source offset is a mapping error, not an empty result.
  EXPECT_EQ(TDataConverters::VariantBoxToBinFixed(I), csInvalidDataMapping);

  const int32_t N = 0x01020304;
  VarSlot Int{Variant(N)};
  std::memset(D, 0xEE, sizeof D);
  I = Info(&Int.Obj, D, false, 10);
  EXPECT_EQ(TDataConverters::VariantBoxToBinVar(I), csSuccess);
  // Prefix 04 00 gives the length 4, then the integer's bytes in little-endian order; the wide
  // text is its decimal form.
  EXPECT_EQ(Hex(D, 6), "040004030201");
  char16_t W[16] = {};
  I = Info(&Int.Obj, W, false, 15);
  EXPECT_EQ(TDataConverters::VariantBoxToWideStr(I), csSuccess);
  EXPECT_EQ(std::u16string(W), u"16909060");
  I = Info(&Int.Obj, A, false, 3);
  // Three characters cannot hold "16909060", so the narrow copy is cut short.
  EXPECT_EQ(TDataConverters::VariantBoxToAnsiStr(I), csStringTruncated);

  // A kind without bytes: a custom object.
  Variant Shared;
  VarSlot Inner;  // outlives the variant that points to it
  Inner.Obj->ToVariant(Shared);
  VarSlot Obj(Shared);
  std::memset(D, 0xEE, sizeof D);
  I = Info(&Obj.Obj, D, true, 10);
  // A custom object has no bytes to copy: csInvalidDataMapping even under the ignore flag, with D
  // untouched.
  EXPECT_EQ(TDataConverters::VariantBoxToBinFixed(I), csInvalidDataMapping);
  EXPECT_EQ(Hex(D, 4), "eeeeeeee");

  TStringHeap Heap;
  void* Slot = nullptr;
  I = Info(&Int.Obj, &Slot, false, 10);
  I.StringHeap = &Heap;
  I.DestOffset = 0;
  // The buffer comes from Heap and is disposed of through it; the bytes match the fixed-buffer
  // variable form above.
  EXPECT_EQ(TDataConverters::VariantBoxToBinVarRef(I), csSuccess);
  EXPECT_EQ(Hex(Slot, 6), "040004030201");
  Heap.DisposeBuf(Slot);

  TBlob* Blob = NewShared<TBlob>();
  I = Info(&Int.Obj, &Blob, false, 0);
  // A binary blob gets the four integer bytes with no length prefix.
  EXPECT_EQ(TDataConverters::VariantBoxToLobBinary(I), csSuccess);
  EXPECT_EQ(Blob->GetAsBytes(), (TBytes{4, 3, 2, 1}));
  Blob->Release();
}

// ---------------------------------------------------------------------------
// GUID text

TEST(GuidStrConvert, Bytes) {
  for (auto& C : kDvGuids) {
    uint8_t D[20];
    std::memset(D, 0xEE, sizeof D);
    // SourceLen is the text length; after the call it is set to 16, the byte count written.
    TConvertInfo I = Info(C.Text, D, false, 16);
    I.SourceLen = int32_t(std::strlen(C.Text));
    EXPECT_EQ(TDataConverters::GuidStrToBinFixed(I), csSuccess) << C.Text;
    EXPECT_EQ(Hex(D, 16), C.Bytes) << C.Text;
    EXPECT_EQ(I.SourceLen, 16);

    std::memset(D, 0xEE, sizeof D);
    I = Info(C.Text, D, false, 18);
    // SourceLen -1 reads up to the terminator; the variable form prefixes the length 0x0010 in
    // little-endian order.
    I.SourceLen = -1;  // up to the terminating zero
    EXPECT_EQ(TDataConverters::GuidStrToBinVar(I), csSuccess) << C.Text;
    EXPECT_EQ(Hex(D, 18), std::string("1000") + C.Bytes) << C.Text;
  }
  // A letter G as the ninth digit: four bytes, then zeros.
  const char* G = "{01234567-G9AB-CDEF-0123-456789ABCDEF}";
  uint8_t D[20];
  TConvertInfo I = Info(G, D, false, 16);
  I.SourceLen = 38;
  EXPECT_EQ(TDataConverters::GuidStrToBinFixed(I), csSuccess);
  // Parsing stops at the first digit that is not hex: the first group's four bytes are kept, and
  // the rest are zero.
  EXPECT_EQ(Hex(D, 16), "01234567000000000000000000000000");
  // An empty text is the zero GUID.
  std::memset(D, 0xEE, sizeof D);
  I = Info("", D, false, 16);
  EXPECT_EQ(TDataConverters::GuidStrToBinFixed(I), csSuccess);
  EXPECT_EQ(Hex(D, 16), std::string(32, '0'));

  const char* T = kDvGuids[0].Text;
  std::memset(D, 0xEE, sizeof D);
  // Ten bytes of room for sixteen: without the ignore flag nothing is written; with it ten zero
  // bytes and success, and D[10] keeps its fill.
  I = Info(T, D, false, 10);
  I.SourceLen = 38;
  EXPECT_EQ(TDataConverters::GuidStrToBinFixed(I), csBinaryTruncated);
  EXPECT_EQ(Hex(D, 10), std::string(20, 'e'));
  I.IgnoreConvertErrors = true;
  EXPECT_EQ(TDataConverters::GuidStrToBinFixed(I), csSuccess);
  EXPECT_EQ(Hex(D, 11), std::string(20, '0') + "ee");
  std::memset(D, 0xEE, sizeof D);
  I = Info(T, D, true, 10);
  I.SourceLen = 38;
  EXPECT_EQ(TDataConverters::GuidStrToBinVar(I), csSuccess);
  // Under the ignore flag the variable form prefixes 10, then ten zero bytes.
  EXPECT_EQ(Hex(D, 13), "0a00" + std::string(20, '0') + "ee");

  TStringHeap Heap;
  // The slot already holds five bytes; with DestOffset 4 the first four are kept and the GUID
  // follows, so DestLen becomes 20.
  void* Slot = Heap.AllocBuf(8);
  std::memcpy(Slot, "\x01\x02\x03\x04\x05", 5);
  I = Info(T, &Slot, false, 20);
  I.SourceLen = 38;
  I.DestOffset = 4;
  I.StringHeap = &Heap;
  EXPECT_EQ(TDataConverters::GuidStrToBinFixedRef(I), csSuccess);
  EXPECT_EQ(I.DestLen, 20);
  EXPECT_EQ(Hex(Slot, 20), std::string("01020304") + kDvGuids[0].Bytes);
  void* Before = Slot;
  I.DestLen = 10;
  // With ten bytes of room the call is cut short, and Slot still points to the same buffer.
  EXPECT_EQ(TDataConverters::GuidStrToBinFixedRef(I), csBinaryTruncated);
  EXPECT_EQ(Slot, Before);
  I = Info(T, &Slot, false, 16);
  I.SourceLen = 38;
  I.StringHeap = &Heap;
  EXPECT_EQ(TDataConverters::GuidStrToBinVarRef(I), csSuccess);
  EXPECT_EQ(Hex(Slot, 18), std::string("1000") + kDvGuids[0].Bytes);
  Heap.DisposeBuf(Slot);
}

TEST(GuidStrConvert, Text) {
  const char* T = kDvGuids[0].Text;
  char A[40];
  std::memset(A, 'x', sizeof A);
  TConvertInfo I = Info(T, A, false, 36);
  I.SourceLen = 38;
  // Thirty-six characters of room for a 38-character text: nothing is written without the ignore
  // flag, and the first 36 characters are written with it.
  EXPECT_EQ(TDataConverters::GuidStrToAnsiStr(I), csStringTruncated);
  EXPECT_EQ(A[0], 'x');
  I = Info(T, A, true, 36);
  I.SourceLen = 38;
  EXPECT_EQ(TDataConverters::GuidStrToAnsiStr(I), csStringTruncated);
  EXPECT_EQ(std::string(A), std::string(T, 36));
  I = Info(T, A, false, 38);
  I.SourceLen = -1;
  EXPECT_EQ(TDataConverters::GuidStrToAnsiStr(I), csSuccess);
  EXPECT_STREQ(A, T);

  // The wide text comes out the same whether the length is given or read up to the terminator.
  for (int32_t Len : {38, -1}) {
    char16_t W[40] = {};
    I = Info(T, W, false, 39);
    I.SourceLen = Len;
    EXPECT_EQ(TDataConverters::GuidStrToWideStr(I), csSuccess);
    EXPECT_EQ(std::u16string(W), std::u16string(T, T + 38));
  }
  TStringHeap Heap;
  void* Slot = nullptr;
  I = Info(T, &Slot, false, 38);
  I.SourceLen = 38;
  I.StringHeap = &Heap;
  // The wide buffer comes from Heap; the narrow reference road with 37 characters of room is cut
  // short and still leaves Slot for DisposeBuf.
  EXPECT_EQ(TDataConverters::GuidStrToWideStrRef(I), csSuccess);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(Slot)), std::u16string(T, T + 38));
  I.DestLen = 37;
  EXPECT_EQ(TDataConverters::GuidStrToAnsiStrRef(I), csStringTruncated);
  Heap.DisposeBuf(Slot);
}
