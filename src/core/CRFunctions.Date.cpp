// Date, time and time-zone routines of CRFunctions (see CRFunctions.Date.h).
#include "core/CRFunctions.Date.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/CRFunctions.Text.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"

namespace ax {

// Each name maps to a sign and four digits (hours, then minutes). Some names occur more than once
// with different offsets (AMST, AST, BST, CST, IST and others). ZoneNameToOffset returns the first
// match in table order, so a later entry for a repeated name is never returned.
const TTimeZoneOffsetName TimeZoneOffsetNames[TimeZoneOffsetNameCount] = {
    {"A", "+0100"}, {"ACDT", "+1030"}, {"ACST", "+0930"}, {"ACT", "+0800"}, {"ADT", "-0300"},
    {"AEDT", "+1100"}, {"AEST", "+1000"}, {"AFT", "+0430"}, {"AKDT", "-0800"}, {"AKST", "-0900"},
    {"AMST", "-0300"}, {"AMST", "+0500"}, {"AMT", "-0400"}, {"AMT", "+0400"}, {"ART", "-0300"},
    {"AST", "-0400"}, {"AST", "+0300"}, {"AWDT", "+0900"}, {"AWST", "+0800"}, {"AZOST", "-0100"},
    {"AZT", "+0400"}, {"B", "+0200"}, {"BDT", "+0800"}, {"BIOT", "+0600"}, {"BIT", "-1200"},
    {"BOT", "-0400"}, {"BRT", "-0300"}, {"BST", "+0100"}, {"BST", "+0600"}, {"BTT", "+0600"},
    {"C", "+0300"}, {"CAT", "+0200"}, {"CCT", "+0630"}, {"CDT", "+1030"}, {"CDT", "-0500"},
    {"CEDT", "+0200"}, {"CEST", "+0200"}, {"CET", "+0100"}, {"CHADT", "+1345"}, {"CHAST", "+1245"},
    {"CHOT", "+0800"}, {"ChST", "+1000"}, {"CHUT", "+1000"}, {"CIST", "-0800"}, {"CIT", "+0800"},
    {"CKT", "-1000"}, {"CLST", "-0300"}, {"CLT", "-0400"}, {"COST", "-0400"}, {"COT", "-0500"},
    {"CST", "+1030"}, {"CST", "+0930"}, {"CST", "-0600"}, {"CST", "+0800"}, {"CST", "-0500"},
    {"CT", "+0800"}, {"CVT", "-0100"}, {"CWST", "+0845"}, {"CXT", "+0700"}, {"D", "+0400"},
    {"DAVT", "+0700"}, {"DDUT", "+1000"}, {"DFT", "+0100"}, {"E", "+0500"}, {"EASST", "-0500"},
    {"EAST", "-0600"}, {"EAT", "+0300"}, {"ECT", "-0400"}, {"ECT", "-0500"}, {"EDT", "+1100"},
    {"EDT", "-0400"}, {"EEDT", "+0300"}, {"EEST", "+0300"}, {"EET", "+0200"}, {"EGST", "+0000"},
    {"EGT", "-0100"}, {"EIT", "+0900"}, {"EST", "+1100"}, {"EST", "+1000"}, {"EST", "-0500"},
    {"F", "+0600"}, {"FET", "+0300"}, {"FJT", "+1200"}, {"FKST", "-0300"}, {"FKST", "-0300"},
    {"FKT", "-0400"}, {"FNT", "-0200"}, {"G", "+0700"}, {"GALT", "-0600"}, {"GAMT", "-0900"},
    {"GET", "+0400"}, {"GFT", "-0300"}, {"GILT", "+1200"}, {"GIT", "-0900"}, {"GMT", "+0000"},
    {"GST", "-0200"}, {"GST", "+0400"}, {"GYT", "-0400"}, {"H", "+0800"}, {"HAA", "-0300"},
    {"HAC", "-0500"}, {"HADT", "-0900"}, {"HAE", "-0400"}, {"HAEC", "+0200"}, {"HAP", "-0700"},
    {"HAR", "-0600"}, {"HAST", "-1000"}, {"HAT", "-0230"}, {"HAY", "-0800"}, {"HKT", "+0800"},
    {"HMT", "+0500"}, {"HNA", "-0400"}, {"HNC", "-0600"}, {"HNE", "-0500"}, {"HNP", "-0800"},
    {"HNR", "-0700"}, {"HNT", "-0330"}, {"HNY", "-0900"}, {"HOVT", "+0700"}, {"HST", "-1000"},
    {"I", "+0900"}, {"ICT", "+0700"}, {"IDT", "+0300"}, {"IOT", "+0300"}, {"IRDT", "+0430"},
    {"IRKT", "+0900"}, {"IRST", "+0330"}, {"IST", "+0100"}, {"IST", "+0530"}, {"IST", "+0200"},
    {"JST", "+0900"}, {"K", "+1000"}, {"KGT", "+0600"}, {"KOST", "+1100"}, {"KRAT", "+0700"},
    {"KST", "+0900"}, {"L", "+1100"}, {"LHST", "+1030"}, {"LHST", "+1100"}, {"LINT", "+1400"},
    {"M", "+1200"}, {"MAGT", "+1200"}, {"MART", "-0930"}, {"MAWT", "+0500"}, {"MDT", "-0600"},
    {"MEHSZ", "+0300"}, {"MEST", "+0200"}, {"MESZ", "+0200"}, {"MET", "+0100"}, {"MEZ", "+0100"},
    {"MHT", "+1200"}, {"MIST", "+1100"}, {"MIT", "-0930"}, {"MMT", "+0630"}, {"MSD", "+0400"},
    {"MSK", "+0300"}, {"MST", "-0700"}, {"MST", "+0800"}, {"MST", "+0630"}, {"MUT", "+0400"},
    {"MVT", "+0500"}, {"MYT", "+0800"}, {"N", "-0100"}, {"NCT", "+1100"}, {"NDT", "-0230"},
    {"NFT", "+1130"}, {"NPT", "+0545"}, {"NST", "-0330"}, {"NT", "-0330"}, {"NUT", "-1100"},
    {"NZDT", "+1300"}, {"NZST", "+1200"}, {"O", "-0200"}, {"OMST", "+0700"}, {"ORAT", "+0500"},
    {"P", "-0300"}, {"PDT", "-0700"}, {"PET", "-0500"}, {"PETT", "+1200"}, {"PGT", "+1000"},
    {"PHOT", "+1300"}, {"PKT", "+0500"}, {"PMDT", "-0200"}, {"PMST", "-0300"}, {"PONT", "+1100"},
    {"PST", "-0800"}, {"PST", "+0800"}, {"PYST", "-0300"}, {"PYT", "-0400"}, {"Q", "-0400"},
    {"R", "-0500"}, {"RET", "+0400"}, {"ROTT", "-0300"}, {"S", "-0600"}, {"SAKT", "+1100"},
    {"SAMT", "+0400"}, {"SAST", "+0200"}, {"SBT", "+1100"}, {"SCT", "+0400"}, {"SGT", "+0800"},
    {"SLST", "+0530"}, {"SRT", "-0300"}, {"SST", "-1100"}, {"SST", "+0800"}, {"SYOT", "+0300"},
    {"T", "-0700"}, {"TAHT", "-1000"}, {"THA", "+0700"}, {"TFT", "+0500"}, {"TJT", "+0500"},
    {"TKT", "+1300"}, {"TLT", "+0900"}, {"TMT", "+0500"}, {"TOT", "+1300"}, {"TVT", "+1200"},
    {"U", "-0800"}, {"UCT", "+0000"}, {"ULAT", "+0800"}, {"UT", "+0000"}, {"UTC", "+0000"},
    {"UYST", "-0200"}, {"UYT", "-0300"}, {"UZT", "+0500"}, {"V", "-0900"}, {"VET", "-0430"},
    {"VLAT", "+1000"}, {"VOLT", "+0400"}, {"VOST", "+0600"}, {"VUT", "+1100"}, {"W", "-1000"},
    {"WAKT", "+1200"}, {"WAST", "+0200"}, {"WAT", "+0100"}, {"WDT", "+0900"}, {"WEDT", "+0100"},
    {"WEST", "+0100"}, {"WET", "+0000"}, {"WIT", "+0700"}, {"WST", "+0900"}, {"WST", "+0800"},
    {"X", "-1100"}, {"Y", "-1200"}, {"YAKT", "+1000"}, {"YEKT", "+0600"}, {"Z", "+0000"}
};

namespace {

// Sunday is index 0. DayNameIndex returns index + 1, and the formatters read DOW - 1, so both
// sides use 1 for Sunday.
constexpr const char* kShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// English month abbreviations used only for writing. Reading goes through kMonthNames, which also
// holds these same names in its first row.
constexpr const char* kShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month name variants for reading: column = month number, an empty cell never
// matches. The accented cells are UTF-8, like every other text here.
constexpr const char* kMonthNames[8][12] = {
    {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"},
    {"", "", "", "", "", "JUNE", "JULY", "", "SEPT", "", "", ""},
    {"ENO", "FBRO", "MZO", "AB", "", "", "", "AGTO", "SBRE", "OBRE", "NBRE", "DBRE"},
    {"", "", "MRZ", "", "MAI", "", "", "", "", "OKT", "", "DEZ"},
    {"", "", "MRT", "", "MEI", "", "", "", "", "OKT", "", ""},
    {"", "", "", "", "MAJ", "", "", "AVG", "", "", "", ""},
    {"JANV", "F\xC3\x89V", "MARS", "AVR", "MAI", "JUIN", "JUIL", "AO\xC3\x9B", "SEPT", "", "",
     "D\xC3\x89" "C"},
    {"", "F\xC3\x89VR", "", "", "", "", "JUI", "AO\xC3\x9BT", "", "", "", ""},
};

// Lower bound for AddDateTimeClamped: any sum below it is raised to this value.
constexpr double kMinClampedDateTime = -693593.99999999;

// The offset in force at a UTC instant; outside the date range (where no
// instant can be had) the offset now.
int32_t OffsetSecondsAtUtc(TDateTime Utc) {
  // Checking for non-finite and out-of-range values first keeps them away from the conversion.
  // Those values, and any conversion that throws, fall back to the offset in force now.
  if (!std::isfinite(Utc) || Utc < MinDateTime || Utc > MaxDateTime) return GetUtcOffsetSeconds();
  try {
    return UtcOffsetSecondsAtUTC(Utc);
  } catch (const Exception&) {
    return GetUtcOffsetSeconds();
  }
}

// The same guard for a local wall-clock value. FormatDateTimeWithZone uses it to get the offset in
// force on the value's own date.
int32_t OffsetSecondsAtLocal(TDateTime Local) {
  if (!std::isfinite(Local) || Local < MinDateTime || Local > MaxDateTime)
    return GetUtcOffsetSeconds();
  try {
    return UtcOffsetSecondsAtLocal(Local);
  } catch (const Exception&) {
    return GetUtcOffsetSeconds();
  }
}

// Searches an "AM" or "PM" marker: an occurrence that is not part of a word
// (zone names such as AMST or PMDT contain the same letters).
size_t FindMarker(const std::string& S, const char* Marker) {
  // Only ASCII letters count as part of a word, so digits or punctuation next to the marker still
  // allow a match.
  auto IsLetter = [](char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); };
  // Searching again from P + 1 goes past a rejected match. "AMST 10AM" skips position 0 (an S
  // follows) and returns the "AM" after "10".
  for (size_t P = S.find(Marker); P != std::string::npos; P = S.find(Marker, P + 1)) {
    bool Before = P > 0 && IsLetter(S[P - 1]);
    bool After = P + 2 < S.size() && IsLetter(S[P + 2]);
    if (!Before && !After) return P;
  }
  return std::string::npos;
}

// An integer token, or Default when it is none.
int32_t IntOr(const std::string& S, int32_t Default) {
  int32_t V;
  // Empty or non-numeric tokens give Default.
  return TryStrToInt(S, V) ? V : Default;
}

// Consumes S token by token and leaves the unread rest in it, normally the zone name. Handles
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37
// 1994". The day-name test looks only at the first three letters, so "Sunday," is also removed as
// one token.
bool TryParseHttpDateTimeCore(std::string& S, TDateTime& DateTime) {
  // Day name, with or without its comma and the blank after it.
  if (S.size() >= 3 && DayNameIndex(S.substr(0, 3)) != 0) {
    // "Sun,06 Nov" gains a blank after the comma, so cutting at the blank removes only the day
    // name and not the day number.
    if (S.size() >= 5 && S[3] == ',' && S[4] != ' ') S.insert(S.begin() + 4, ' ');
    CutToken(S, " ");
    S = TrimLeft(S);
  }

  size_t Dash = S.find('-'), Blank = S.find(' ');
  // '-' separates the date only when a dash comes before the first blank and is not the first
  // character, as in "06-Nov-94 08:49:37"; otherwise the blank does.
  const std::string Sep = (Dash != std::string::npos && Dash > 0 && Blank != std::string::npos &&
                           Dash < Blank)
                              ? "-"
                              : " ";

  int32_t Day, Month;
  // Month first (asctime) or day first. A missing day number becomes 1. An unknown month name
  // gives 0, which the range check below rejects.
  if (MonthNameIndex(FirstToken(S, Sep)) != 0) {
    Month = MonthNameIndex(CutToken(S, Sep));
    S = TrimLeft(S);
    Day = IntOr(CutToken(S, Sep), 1);
    S = TrimLeft(S);
  } else {
    Day = IntOr(CutToken(S, Sep), 1);
    S = TrimLeft(S);
    Month = MonthNameIndex(CutToken(S, Sep));
    S = TrimLeft(S);
  }

  std::string YearText = CutToken(S, " ");
  int32_t Year;
  // In asctime text the token here is "08:49:37". It is put back at the front of S and the next
  // token, "1994", is read as the year.
  if (!TryStrToInt(YearText, Year)) {
    // asctime form: the time comes before the year.
    std::string TimeText = YearText;
    YearText = CutToken(S, " ");
    S = TrimRight(TimeText + " " + S);
    if (!TryStrToInt(YearText, Year)) return false;
  }
  // Two-digit years below 50 fall in the 2000s and the rest in the 1900s: "07" gives 2007, "94"
  // gives 1994. Three digits add 1900, so "124" gives 2024.
  if (YearText.size() == 2)
    Year += Year < 50 ? 2000 : 1900;
  else if (YearText.size() == 3)
    Year += 1900;
  // Checking ranges first keeps the uint16_t casts from wrapping. TryEncodeDate then rejects
  // impossible days such as 30 February.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > 31) return false;
  TDateTime Date;
  if (!TryEncodeDate(uint16_t(Year), uint16_t(Month), uint16_t(Day), Date)) return false;

  bool AM = false, PM = false;
  // AM is tried before PM. S is cut at the marker, so nothing after it stays in S.
  size_t P = FindMarker(S, "AM");
  if (P != std::string::npos) {
    S.resize(P);
    AM = true;
  } else if ((P = FindMarker(S, "PM")) != std::string::npos) {
    S.resize(P);
    PM = true;
  }

  size_t Dot = S.find('.');
  Blank = S.find(' ');
  const std::string TSep = (Dot != std::string::npos && Blank != std::string::npos && Dot < Blank)
                               ? "."
                               : ":";
  if (S.find(TSep) != std::string::npos) {
    std::string T = CutToken(S, " ");
    // Missing parts give 0, so "08:49" reads as 08:49:00.
    int32_t Hour = IntOr(CutToken(T, TSep), 0);
    int32_t Minute = IntOr(CutToken(T, TSep), 0);
    int32_t Second = IntOr(T, 0);
    S = TrimLeft(S);
    // 12 AM becomes hour 0, 1 to 11 PM gain 12, and 12 PM stays 12.
    if (AM && Hour == 12) Hour = 0;
    if (PM && Hour < 12) Hour += 12;
    if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59)
      return false;
    Date = ComposeDateTime(Date, EncodeTime(uint16_t(Hour), uint16_t(Minute), uint16_t(Second), 0));
  }
  S = TrimLeft(S);
  DateTime = Date;
  return true;
}

}  // namespace

int32_t GetUtcOffsetSeconds() { return CurrentUtcOffsetSeconds(); }

// Division truncates toward zero: -19800 seconds gives -330 minutes.
int32_t GetUtcOffsetMinutes() { return GetUtcOffsetSeconds() / 60; }

TDateTime AddDateTime(TDateTime DateTime, double Span) {
  double I = std::trunc(DateTime) + std::trunc(Span);
  double F = std::fabs(DateTime - std::trunc(DateTime)) + (Span - std::trunc(Span));
  if (F < 0) {
    I -= 1;
    F += 1;
  } else if (F >= 1) {
    I += 1;
    F -= 1;
  }
  return I >= 0 ? I + F : I - F;
}

TDateTime AddDateTimeClamped(TDateTime DateTime, double Span) {
  TDateTime R = AddDateTime(DateTime, Span);
  return R < kMinClampedDateTime ? kMinClampedDateTime : R;
}

TDateTime UtcToLocalDateTime(TDateTime DateTime) {
  // Seconds become days: an offset of 3600 adds 1/24.
  return AddDateTimeClamped(DateTime, OffsetSecondsAtUtc(DateTime) / double(SecsPerDay));
}

// DayOfWeekIndex counts from 0 on the same base as DayOfWeek(X) - 1. Week 1 to 4 counts forward
// from the 1st; a higher Week takes the last such weekday. Week 2 of index 1 in a month whose 1st
// has index 3: N = -2 + 7 + 7 = 12, giving the 13th. A Week of 0 or less always leaves N at or
// below 0 and returns the 1st.
TDateTime NthWeekdayOfMonth(uint16_t Year, uint16_t Month, int32_t DayOfWeekIndex, int32_t Week,
                            uint16_t Hour, uint16_t Minute, uint16_t Second, uint16_t MSec) {
  TDateTime X;
  if (Week <= 4) {
    X = EncodeDateTime(Year, Month, 1, Hour, Minute, Second, MSec);
    int64_t N = int64_t(DayOfWeekIndex) - (DayOfWeek(X) - 1);
    if (N < 0) N += 7;
    N += (int64_t(Week) - 1) * 7;
    if (N > 0) X = IncDay(X, N);
  } else {
    X = EncodeDateTime(Year, Month, DaysInAMonth(Year, Month), Hour, Minute, Second, MSec);
    int64_t N = int64_t(DayOfWeek(X) - 1) - DayOfWeekIndex;
    if (N < 0) N += 7;
    if (N > 0) X = IncDay(X, -N);
  }
  return X;
}

// S is trimmed and left holding what the parser did not read. Any exception from the core counts
// as failure, and DateTime is 0 whenever false is returned.
bool TryParseHttpDateTime(AnsiString& S, TDateTime& DateTime) {
  DateTime = 0;
  S = Trim(S);
  if (S.empty()) return false;
  bool Ok = false;
  try {
    Ok = TryParseHttpDateTimeCore(S, DateTime);
  } catch (...) {
    Ok = false;
  }
  if (!Ok) DateTime = 0;
  return Ok;
}

// Works on a copy so the caller's text is not consumed. Failure gives 0.
TDateTime ParseHttpDateTime(const AnsiString& S) {
  AnsiString Copy = S;
  TDateTime R;
  return TryParseHttpDateTime(Copy, R) ? R : 0;
}

TDateTime ParseHttpDateTimeLocal(const AnsiString& S) {
  AnsiString Copy = S;
  TDateTime R;
  if (!TryParseHttpDateTime(Copy, R)) return 0;
  // To UTC by the zone of the text, then to local time by the offset in
  // force at that instant.
  TDateTime Utc = AddDateTime(R, -ZoneOffsetDays(Copy));
  return AddDateTime(Utc, OffsetSecondsAtUtc(Utc) / double(SecsPerDay));
}

// Accepts "+HHMM", "+HH:MM", "+HH" or a zone name; the first blank-separated token is used.
// "+05:30" becomes "+0530", which is 330/1440 of a day. Malformed text, an unknown name ("-0000"),
// hours above 23 or minutes above 59 give 0.
double ZoneOffsetDays(const AnsiString& Zone) {
  std::string Z = FirstToken(Trim(Zone), " ");
  if (Z.empty()) return 0;
  if (Z[0] != '+' && Z[0] != '-') {
    Z = ZoneNameToOffset(Z);
  } else {
    if (Z.size() == 6 && Z[3] == ':') Z.erase(3, 1);
    if (Z.size() == 3) Z += "00";
    if (Z.size() != 5 || !IsIntegerText(Z.substr(1, 2)) || !IsIntegerText(Z.substr(3, 2)))
      return 0;
  }
  int32_t Hours, Minutes;
  if (!TryStrToInt(Z.substr(1, 2), Hours) || !TryStrToInt(Z.substr(3, 2), Minutes)) return 0;
  if (Hours < 0 || Hours > 23 || Minutes < 0 || Minutes > 59) return 0;
  double Days = (Hours * 60 + Minutes) / double(MinsPerDay);
  return Z[0] == '-' ? -Days : Days;
}

// Case-insensitive, and the first entry with the name wins.
AnsiString ZoneNameToOffset(const AnsiString& Name) {
  for (const TTimeZoneOffsetName& Z : TimeZoneOffsetNames)
    if (AnsiSameText(Name, std::string(Z.Name))) return std::string(Z.Offset);
  return "-0000";
}

// 1 for Sunday through 7 for Saturday; 0 when the text is not one of the names.
uint8_t DayNameIndex(const AnsiString& Text) {
  for (int I = 0; I < 7; ++I)
    if (AnsiSameText(Text, kShortDayNames[I])) return uint8_t(I + 1);
  return 0;
}

// Rows are tried in order and the first match returns its column + 1. A name in several rows (MAI,
// OKT, SEPT) always maps to the same month. Skipping empty cells means an empty cell never
// matches.
int32_t MonthNameIndex(const AnsiString& Text) {
  if (Text.empty()) return 0;
  for (const auto& Row : kMonthNames)
    for (int M = 0; M < 12; ++M)
      if (Row[M][0] != '\0' && AnsiSameText(Text, Row[M])) return M + 1;
  return 0;
}

// Writes only the last two digits: 2024 gives "24" and 5 gives "05".
AnsiString TwoDigits(uint16_t Value) {
  char R[2] = {char('0' + (Value / 10) % 10), char('0' + Value % 10)};
  return AnsiString(R, 2);
}

// Writes the value as given followed by "GMT", without any zone conversion. The day is
// zero-padded. Decoded parts outside the name tables raise EConvertError.
AnsiString FormatHttpDateTime(TDateTime DateTime) {
  uint16_t Y, Mo, D, DOW, H, N, S, MS;
  DecodeDateFully(DateTime, Y, Mo, D, DOW);
  DecodeTime(DateTime, H, N, S, MS);
  if (DOW < 1 || DOW > 7 || Mo < 1 || Mo > 12) throw EConvertError(SInvalidDateTimeValue);
  return kShortDayNames[DOW - 1] + (", " + TwoDigits(D)) + " " + kShortMonthNames[Mo - 1] + " " +
         std::to_string(Y) + " " + TwoDigits(H) + ":" + TwoDigits(N) + ":" + TwoDigits(S) + " GMT";
}

AnsiString FormatZoneOffset(int32_t OffsetMinutes, bool GmtWhenZero) {
  if (OffsetMinutes == 0 && GmtWhenZero) return "GMT";
  // Taking the magnitude in 64 bits keeps INT32_MIN from overflowing. -330 gives "-0530", and 0
  // with GmtWhenZero false gives "+0000".
  int64_t A = std::llabs(int64_t(OffsetMinutes));
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%c%02lld%02lld", OffsetMinutes < 0 ? '-' : '+',
                static_cast<long long>(A / 60), static_cast<long long>(A % 60));
  return Buf;
}

// Unlike FormatHttpDateTime, the day is not padded ("Sun, 6 Nov 1994") and the local offset is
// written. That offset is truncated to whole minutes.
AnsiString FormatDateTimeWithZone(TDateTime DateTime, bool GmtWhenZero) {
  uint16_t Y, Mo, D, DOW, H, N, S, MS;
  DecodeDateFully(DateTime, Y, Mo, D, DOW);
  DecodeTime(DateTime, H, N, S, MS);
  if (DOW < 1 || DOW > 7 || Mo < 1 || Mo > 12) throw EConvertError(SInvalidDateTimeValue);
  // The offset in force at the value's own date (daylight saving included).
  return std::string(kShortDayNames[DOW - 1]) + ", " + std::to_string(D) + " " +
         kShortMonthNames[Mo - 1] + " " + std::to_string(Y) + " " + TwoDigits(H) + ":" +
         TwoDigits(N) + ":" + TwoDigits(S) + " " +
         FormatZoneOffset(OffsetSecondsAtLocal(DateTime) / 60, GmtWhenZero);
}

// Any value not listed, including out-of-range ones, gives "False".
AnsiString CacheMetadataToText(TCacheMetadata Value) {
  switch (Value) {
    case cmHour: return "Hour";
    case cmDay: return "Day";
    case cmMonth: return "Month";
    case cmTrue: return "True";
    default: return "False";
  }
}

}  // namespace ax
