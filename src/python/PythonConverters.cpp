/*
 * Converts between text and two time layouts, in both directions: the 12-byte time record of type
 * 251, and the time of day held in a time stamp of type 252. Both layouts convert with 8-bit text
 * (type 1), and the stamp also converts with UTF-16 text (type 3). Parsing goes through ParseTime,
 * which always yields a full time stamp. Formatting builds the text and hands it to Deliver or to
 * the wide copy. Every converter reads at Source plus SourceOffset and writes at Dest plus
 * DestOffset, and RegisterConverters enters each pair once for each direction.
 */
#include "python/PythonConverters.h"

#include <cstring>
#include <string>

#include "core/CREncoding.h"
#include "core/CRTimeStamp.h"
#include "core/CRTimeStampFormat.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

const TFormatSettings& SettingsOf(const TConvertInfo& I) {
  // When the info carries no settings, the process-wide FormatSettings are used.
  return I.FormatSettings ? *I.FormatSettings : FormatSettings();
}

std::string SourceText(const TConvertInfo& I) {
  const char* S = static_cast<const char*>(I.Source) + I.SourceOffset;
  // A negative SourceLen marks a NUL-terminated text, whose length is counted here.
  const int32_t N = I.SourceLen < 0 ? int32_t(std::strlen(S)) : I.SourceLen;
  return std::string(S, size_t(N));
}

std::string WideSourceText(const TConvertInfo& I) {
  const char16_t* S = static_cast<const char16_t*>(I.Source) + I.SourceOffset;
  size_t N = 0;
  if (I.SourceLen < 0) {
    while (S[N]) ++N;
  } else {
    N = size_t(I.SourceLen);
  }
  return Utf16ToUtf8(S, N);
}

// Reads a time with an optional date: a text without a blank is a time of today.
bool ParseTime(const std::string& Source, const TFormatSettings& F, TSQLTimeStamp& TS) {
  std::string Text = Trim(Source);
  // Example: "10:30" becomes today's date in ShortDateFormat, a blank, then "10:30", so the
  // date-and-time pattern below can parse it.
  if (Text.find(' ') == std::string::npos)
    Text = FormatDateTime(F.ShortDateFormat, Date(), F) + " " + Text;
  return TDataConverters::ParseSQLTimeStamp(Text, F.ShortDateFormat + " " + F.LongTimeFormat, TS);
}

// "." and the first Scale digits of a fraction of six digits.
std::string FractionText(uint32_t Fraction, int32_t Scale) {
  if (Scale <= 0) return {};
  std::string D = std::to_string(Fraction);
  // Fraction 1500 with Scale 3 is padded to "001500", which gives ".001"; a Scale above 6 still
  // yields only the six digits.
  if (D.size() < 6) D.insert(0, 6 - D.size(), '0');
  return "." + D.substr(0, size_t(Scale));
}

TConvertStatus Deliver(TConvertInfo& I, const std::string& Text) {
  int32_t Len = int32_t(Text.size());
  const TConvertStatus St = TDataConverters::CopyAnsiString(
      Text.data(), 0, &Len, I.Dest, I.DestOffset, &I.DestLen, I.IgnoreConvertErrors);
  // A text cut to fit the destination is reported as a value overflow rather than as truncation.
  return St == csStringTruncated ? csValueOverflow : St;
}

// The time part of a 252 value as text in the format of the info.
std::string TimeStampTimeText(const TConvertInfo& I) {
  const TFormatSettings& F = SettingsOf(I);
  TSQLTimeStamp TS;
  std::memcpy(&TS, static_cast<const char*>(I.Source) + I.SourceOffset, sizeof(TS));
  const std::string Format = TDataConverters::TrimTimeFormat(I.Format, I.DestLen);
  std::string Text;
  FormatSQLTimeStamp(Text, Format, TS, F);
  // At midnight the formatted time of zero is appended, so that a time part follows a blank;
  // everything after the first blank is kept below.
  if (TS.Hour == 0 && TS.Minute == 0 && TS.Second == 0 && TS.Fraction == 0)
    Text += " " + FormatDateTime(F.LongTimeFormat, 0, F);
  Text += FractionText(TS.Fraction, I.SourceScale);
  const size_t Blank = Text.find(' ');
  if (Blank != std::string::npos) Text = Trim(Text.substr(Blank + 1));
  return Text;
}

TConvertStatus TextToTimeStampTime(TConvertInfo& I, const std::string& Source) {
  TSQLTimeStamp TS;
  if (!ParseTime(Source, SettingsOf(I), TS)) {
    // With errors ignored, the stamp of TDateTime 0 is still written to the destination, but the
    // failure status is returned all the same.
    if (I.IgnoreConvertErrors) {
      TS = SQLTimeStampFromDateTime(0);
      std::memcpy(static_cast<char*>(I.Dest) + I.DestOffset, &TS, sizeof(TS));
    }
    return csInvalidDateTimeValue;
  }
  std::memcpy(static_cast<char*>(I.Dest) + I.DestOffset, &TS, sizeof(TS));
  return csSuccess;
}

}  // namespace

TConvertStatus TPythonDataConverters::StrToTimeRecord(TConvertInfo& I) {
  TSQLTimeStamp TS;
  // Only the time fields of the parsed stamp are kept; its date part is dropped.
  if (!ParseTime(SourceText(I), SettingsOf(I), TS)) return csInvalidDateTimeValue;
  TSQLTimeRecord R;
  R.Hour = TS.Hour;
  R.Minute = TS.Minute;
  R.Second = TS.Second;
  R.Fraction = TS.Fraction;
  std::memcpy(static_cast<char*>(I.Dest) + I.DestOffset, &R, sizeof(R));
  return csSuccess;
}

TConvertStatus TPythonDataConverters::TimeRecordToStr(TConvertInfo& I) {
  TSQLTimeRecord R;
  std::memcpy(&R, static_cast<const char*>(I.Source) + I.SourceOffset, sizeof(R));
  TDateTime T = 0;
  // Milliseconds are passed as 0, so the fraction is appended as text after the formatted time
  // instead of being encoded.
  if (!TryEncodeTime(R.Hour, R.Minute, R.Second, 0, T)) return csInvalidDateTimeValue;
  const TFormatSettings& F = SettingsOf(I);
  return Deliver(I, FormatDateTime(F.LongTimeFormat, T, F) + FractionText(R.Fraction, I.SourceScale));
}

TConvertStatus TPythonDataConverters::TimeStampTimeToStr(TConvertInfo& I) {
  return Deliver(I, TimeStampTimeText(I));
}

TConvertStatus TPythonDataConverters::StrToTimeStampTime(TConvertInfo& I) {
  return TextToTimeStampTime(I, SourceText(I));
}

TConvertStatus TPythonDataConverters::TimeStampTimeToWideStr(TConvertInfo& I) {
  const WideString W = Utf8ToUtf16(TimeStampTimeText(I));
  int32_t Len = int32_t(W.size());
  const TConvertStatus St = TDataConverters::CopyWideString(
      W.data(), 0, &Len, I.Dest, I.DestOffset, &I.DestLen, I.IgnoreConvertErrors);
  // As with 8-bit text, a truncated copy becomes a value overflow.
  return St == csStringTruncated ? csValueOverflow : St;
}

TConvertStatus TPythonDataConverters::WideStrToTimeStampTime(TConvertInfo& I) {
  return TextToTimeStampTime(I, WideSourceText(I));
}

void TPythonConverterManager::RegisterConverters(TConverterManager& M) {
  using C = TPythonDataConverters;
  auto P = MakeConvertProcedure;
  // Each call names the converter for its own direction first and the reverse one second; the next
  // line registers the mirror pair.
  M.AddOnDemandConverter(251, 1, P(C::TimeRecordToStr), P(C::StrToTimeRecord));
  M.AddOnDemandConverter(1, 251, P(C::StrToTimeRecord), P(C::TimeRecordToStr));
  M.AddOnDemandConverter(252, 1, P(C::TimeStampTimeToStr), P(C::StrToTimeStampTime));
  M.AddOnDemandConverter(1, 252, P(C::StrToTimeStampTime), P(C::TimeStampTimeToStr));
  M.AddOnDemandConverter(252, 3, P(C::TimeStampTimeToWideStr), P(C::WideStrToTimeStampTime));
  M.AddOnDemandConverter(3, 252, P(C::WideStrToTimeStampTime), P(C::TimeStampTimeToWideStr));
}

}  // namespace ax
