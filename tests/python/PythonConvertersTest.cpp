/*
 * Tests the Python data converter functions by calling them directly. ToText and FromText fill a
 * TConvertInfo with the source, destination, length and one shared TFormatSettings that matches
 * the module's settings, then return the converter's status. The text-to-time tests also check
 * that a failed conversion leaves the destination unchanged unless errors are ignored. The last
 * test checks, on a fresh manager, which type pairs registration provides and that registering
 * twice is refused.
 */
#include "python/PythonConverters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/CRTimeStamp.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"

namespace ax {
namespace {

// The settings the module installs for the whole process.
TFormatSettings ModuleSettings() {
  TFormatSettings F;
  F.ThousandSeparator = ' ';
  F.DecimalSeparator = '.';
  F.DateSeparator = '-';
  F.ShortDateFormat = "yyyy-mm-dd";
  F.TimeSeparator = ':';
  F.LongTimeFormat = "hh:mm:ss";
  return F;
}

struct TTextOut {
  // The zeroed 64-byte buffer lets Text read a terminated string; the default DestLen of 40 stays
  // inside it.
  char Buf[64] = {};
  TConvertStatus St = csSuccess;
  std::string Text() const { return Buf; }
};

template <class Rec>
TTextOut ToText(TConvertStatus (*Fn)(TConvertInfo&), const Rec& R, int32_t Scale,
                int32_t DestLen = 40) {
  // The settings are built once for each template instantiation and reused by every call.
  static const TFormatSettings F = ModuleSettings();
  TTextOut Out;
  TConvertInfo I;
  I.Source = const_cast<Rec*>(&R);
  I.SourceScale = Scale;
  I.Dest = Out.Buf;
  I.DestLen = DestLen;
  I.FormatSettings = &F;
  Out.St = Fn(I);
  return Out;
}

template <class Rec>
TConvertStatus FromText(TConvertStatus (*Fn)(TConvertInfo&), const std::string& Text, Rec& R,
                        bool Ignore = false) {
  static const TFormatSettings F = ModuleSettings();
  TConvertInfo I;
  I.Source = const_cast<char*>(Text.data());
  I.SourceLen = int32_t(Text.size());
  I.Dest = &R;
  // For parsing, DestLen is the byte size of the destination record, not a text length.
  I.DestLen = int32_t(sizeof(R));
  I.IgnoreConvertErrors = Ignore;
  I.FormatSettings = &F;
  return Fn(I);
}

TSQLTimeStamp Today() {
  uint16_t Y, M, D;
  // A time-only parse fills the date from today, so tests compare against the current date taken
  // here.
  DecodeDate(Date(), Y, M, D);
  TSQLTimeStamp T;
  T.Year = Y;
  T.Month = M;
  T.Day = D;
  return T;
}

using C = TPythonDataConverters;

TEST(PythonConverters, TimeRecordToText) {
  struct TCase {
    TSQLTimeRecord R;
    int32_t Scale;
    const char* Text;
    TConvertStatus St;
  } const Cases[] = {
      {{12, 34, 56, 0, 123456}, 3, "12:34:56.123", csSuccess},
      {{12, 34, 56, 0, 123456}, 0, "12:34:56", csSuccess},
      {{12, 34, 56, 0, 123456}, 6, "12:34:56.123456", csSuccess},
      {{0, 0, 0, 0, 42}, 6, "00:00:00.000042", csSuccess},
      {{24, 0, 0, 0, 0}, 0, "", csInvalidDateTimeValue},
      {{10, 60, 0, 0, 0}, 0, "", csInvalidDateTimeValue},
  };
  for (const TCase& K : Cases) {
    const TTextOut Out = ToText(C::TimeRecordToStr, K.R, K.Scale);
    EXPECT_EQ(Out.St, K.St) << K.Text;
    if (K.St == csSuccess) {
      EXPECT_EQ(Out.Text(), K.Text);
    }
  }
  // Text longer than the destination is an overflow.
  EXPECT_EQ(ToText(C::TimeRecordToStr, TSQLTimeRecord{12, 34, 56, 0, 0}, 0, 5).St, csValueOverflow);
}

TEST(PythonConverters, TextToTimeRecord) {
  TSQLTimeRecord R;
  // Surrounding blanks are trimmed, and ".25" becomes the fraction 250000. A date before the time
  // is accepted, with only the time kept.
  ASSERT_EQ(FromText(C::StrToTimeRecord, " 10:20:30.25 ", R), csSuccess);
  EXPECT_EQ(R.Hour, 10);
  EXPECT_EQ(R.Minute, 20);
  EXPECT_EQ(R.Second, 30);
  EXPECT_EQ(R.Fraction, 250000u);
  ASSERT_EQ(FromText(C::StrToTimeRecord, "2020-05-06 01:02:03", R), csSuccess);
  EXPECT_EQ(R.Hour, 1);
  EXPECT_EQ(R.Second, 3);
  TSQLTimeRecord Untouched{7, 7, 7, 0, 7};
  // Rejected text writes nothing, so the preset sevens stay in place.
  EXPECT_EQ(FromText(C::StrToTimeRecord, "25:00:00", Untouched), csInvalidDateTimeValue);
  EXPECT_EQ(Untouched.Hour, 7);
  EXPECT_EQ(FromText(C::StrToTimeRecord, "noon", Untouched), csInvalidDateTimeValue);
  EXPECT_EQ(Untouched.Fraction, 7u);
}

TEST(PythonConverters, TextToTimeStampTime) {
  TSQLTimeStamp T;
  ASSERT_EQ(FromText(C::StrToTimeStampTime, "10:20:30", T), csSuccess);
  const TSQLTimeStamp D = Today();
  EXPECT_EQ(T.Year, D.Year);
  EXPECT_EQ(T.Month, D.Month);
  EXPECT_EQ(T.Day, D.Day);
  EXPECT_EQ(T.Hour, 10);
  EXPECT_EQ(T.Minute, 20);
  EXPECT_EQ(T.Second, 30);
  ASSERT_EQ(FromText(C::StrToTimeStampTime, "2024-03-01 10:20:30", T), csSuccess);
  EXPECT_EQ(T.Year, 2024);
  EXPECT_EQ(T.Day, 1);

  // Every field is preset to 1, so an unwritten destination can be recognised afterwards.
  TSQLTimeStamp Bad{1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(FromText(C::StrToTimeStampTime, "2024-02-30 10:00:00", Bad), csInvalidDateTimeValue);
  EXPECT_EQ(Bad.Year, 1);  // nothing written
  // With errors ignored the destination gets 1899-12-30 00:00:00.
  EXPECT_EQ(FromText(C::StrToTimeStampTime, "2024-02-30 10:00:00", Bad, true),
            csInvalidDateTimeValue);
  EXPECT_EQ(Bad.Year, 1899);
  EXPECT_EQ(Bad.Month, 12);
  EXPECT_EQ(Bad.Day, 30);
  EXPECT_EQ(Bad.Hour, 0);
}

TEST(PythonConverters, TimeStampTimeToText) {
  struct TCase {
    TSQLTimeStamp T;
    int32_t Scale;
    const char* Text;
  } const Cases[] = {
      {{2024, 3, 1, 10, 20, 30, 0}, 0, "10:20:30"},
      {{2024, 3, 1, 10, 20, 30, 500000}, 2, "10:20:30.50"},
      {{2024, 3, 1, 0, 0, 0, 0}, 0, "00:00:00"},
      {{1899, 12, 30, 23, 59, 59, 0}, 0, "23:59:59"},
  };
  for (const TCase& K : Cases) {
    const TTextOut Out = ToText(C::TimeStampTimeToStr, K.T, K.Scale);
    EXPECT_EQ(Out.St, csSuccess) << K.Text;
    EXPECT_EQ(Out.Text(), K.Text);
  }
}

TEST(PythonConverters, WideTextRoundTrip) {
  const std::u16string W = u"08:09:10";
  TSQLTimeStamp T;
  static const TFormatSettings F = ModuleSettings();
  TConvertInfo I;
  // The wide variants take char16_t text, with SourceLen counted in code units.
  I.Source = const_cast<char16_t*>(W.data());
  I.SourceLen = int32_t(W.size());
  I.Dest = &T;
  I.FormatSettings = &F;
  ASSERT_EQ(C::WideStrToTimeStampTime(I), csSuccess);
  EXPECT_EQ(T.Hour, 8);
  EXPECT_EQ(T.Second, 10);

  char16_t Out[32] = {};
  TConvertInfo O;
  O.Source = &T;
  O.Dest = Out;
  // 31 of the 32 elements leave room for the terminator, so the result can be built into a
  // u16string.
  O.DestLen = 31;
  O.FormatSettings = &F;
  ASSERT_EQ(C::TimeStampTimeToWideStr(O), csSuccess);
  EXPECT_EQ(std::u16string(Out), W);
}

TEST(PythonConverters, RegisteredPairs) {
  TConverterManager M;
  TPythonConverterManager::RegisterConverters(M);
  // Each pair appears in both directions, and every one must have an on-demand converter after a
  // single registration.
  const uint16_t Pairs[][2] = {{251, 1}, {1, 251}, {252, 1}, {1, 252}, {252, 3}, {3, 252}};
  for (const auto& P : Pairs) EXPECT_NE(M.FindOnDemandConverter(P[0], P[1]), nullptr) << P[0];
  // Registering twice is refused: the pairs are kept once.
  EXPECT_ANY_THROW(TPythonConverterManager::RegisterConverters(M));
}

}  // namespace
}  // namespace ax
