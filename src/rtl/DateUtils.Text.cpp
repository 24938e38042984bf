// Date and time text: FormatDateTime and the StrToDateTime family.
#include <cstring>
#include <string>

#include "rtl/AsciiCase.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

bool IsLetter(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }

// Case-insensitive (ASCII) test that S at Pos begins with Word.
bool StartsWithText(const std::string& S, size_t Pos, const char* Word) {
  size_t N = std::strlen(Word);
  // An empty Word never matches, so an empty marker string is never found.
  if (N == 0 || Pos + N > S.size()) return false;
  for (size_t I = 0; I < N; ++I)
    if (UpCaseAscii(S[Pos + I]) != UpCaseAscii(Word[I])) return false;
  return true;
}

// ---- Formatting -----------------------------------------------------------

class TDateFormatter {
 public:
  // The formatter keeps references to Settings and Out and appends into Out, so both must outlive
  // it.
  TDateFormatter(TDateTime Value, const TFormatSettings& Settings, std::string& Out)
      : Value_(Value), S_(Settings), Out_(Out) {}

  // Level 1 is the caller's format; the formats of the settings that an
  // element names are formatted one level deeper, down to level 2.
  void Append(const std::string& Format, int Level) {
    // A settings format that an element names is formatted at level 2. Any element inside it that
    // names yet another settings format reaches level 3 and writes nothing, which stops the
    // recursion.
    if (Level > 2) return;
    // Use12Hour stays set for the rest of this Append call once a marker has been written or found
    // ahead of an hour.
    bool Use12Hour = false;
    char LastToken = ' ';
    size_t I = 0;
    const size_t Len = Format.size();
    while (I < Len) {
      const char Starter = Format[I];
      char Token = UpCaseAscii(Starter);
      if (IsLetter(Token)) {
        // An M run right after an hour element means minutes. ":" is not a letter and leaves
        // LastToken alone, so "hh:mm" writes the minutes.
        if (Token == 'M' && LastToken == 'H') Token = 'N';
        LastToken = Token;
      }
      size_t Count = 1;
      // The run counts only the exact same character, so "yyyy" has a count of 4 but "Yy" is two
      // runs of 1.
      auto TakeRun = [&] {
        Count = 1;
        while (I + Count < Len && Format[I + Count] == Starter) ++Count;
        I += Count;
      };
      switch (Token) {
        case 'Y':
          TakeRun();
          GetDate();
          // "y" and "yy" write the year modulo 100 in two digits; longer runs write at least four
          // digits.
          if (Count <= 2)
            Number(Year_ % 100, 2);
          else
            Number(Year_, 4);
          break;
        case 'M':
          TakeRun();
          GetDate();
          // Month_ and DOW_ are 1-based while the name arrays are indexed from 0. An M count of 1
          // writes no padding, 2 pads to two digits, 3 writes the short name and 4 or more the
          // long name.
          if (Count <= 2)
            Number(Month_, Count);
          else if (Count == 3)
            Out_ += S_.ShortMonthNames[Month_ - 1];
          else
            Out_ += S_.LongMonthNames[Month_ - 1];
          break;
        case 'D':
          TakeRun();
          // D counts 1 and 2 write the day, 3 and 4 the day names, 5 the ShortDateFormat and 6 or
          // more the LongDateFormat.
          if (Count <= 2) {
            GetDate();
            Number(Day_, Count);
          } else if (Count == 3) {
            GetDate();
            Out_ += S_.ShortDayNames[DOW_ - 1];
          } else if (Count == 4) {
            GetDate();
            Out_ += S_.LongDayNames[DOW_ - 1];
          } else if (Count == 5) {
            Append(S_.ShortDateFormat, Level + 1);
          } else {
            Append(S_.LongDateFormat, Level + 1);
          }
          break;
        case 'H': {
          TakeRun();
          GetTime();
          // A 12-hour marker later in the format (before the next hour)
          // makes this a 12-hour clock.
          bool Quoted = false;
          // The scan runs from the end of the hour run to the next h, with quoted text skipped. It
          // stops at the first unquoted a, which makes the clock 12-hour only when it starts a
          // marker, as in "h:nn am/pm".
          for (size_t P = I; P < Len; ++P) {
            char C = Format[P];
            if (C == 'H' || C == 'h') break;
            if (C == '\'' || C == '"') {
              Quoted = !Quoted;
            } else if ((C == 'A' || C == 'a') && !Quoted) {
              if (StartsWithText(Format, P, "AM/PM") || StartsWithText(Format, P, "A/P") ||
                  StartsWithText(Format, P, "AMPM"))
                Use12Hour = true;
              break;
            }
          }
          uint16_t H = Hour_;
          // In 12-hour form 0 becomes 12, 13 to 23 become 1 to 11, and 12 stays 12.
          if (Use12Hour) {
            if (H == 0)
              H = 12;
            else if (H > 12)
              H = static_cast<uint16_t>(H - 12);
          }
          // Hour, minute and second runs write at most two padded digits, so "hhh" acts like "hh".
          Number(H, Count > 2 ? 2 : Count);
          break;
        }
        case 'N':
          TakeRun();
          GetTime();
          Number(Min_, Count > 2 ? 2 : Count);
          break;
        case 'S':
          TakeRun();
          GetTime();
          Number(Sec_, Count > 2 ? 2 : Count);
          break;
        case 'T':
          TakeRun();
          Append(Count == 1 ? S_.ShortTimeFormat : S_.LongTimeFormat, Level + 1);
          break;
        case 'Z':
          TakeRun();
          GetTime();
          // "z" and "zz" write the milliseconds unpadded; three or more pad to three digits.
          Number(MSec_, Count <= 2 ? 1 : 3);
          break;
        case 'A':
          GetTime();
          // AM/PM and A/P copy the format's own letters, so "am/pm" writes "am" or "pm" in that
          // case. From hour 12 on, the second half is chosen: offset 3, or offset 2 for A/P.
          if (StartsWithText(Format, I, "AM/PM")) {
            Out_.append(Format, Hour_ >= 12 ? I + 3 : I, 2);
            I += 5;
            Use12Hour = true;
          } else if (StartsWithText(Format, I, "A/P")) {
            Out_ += Format[Hour_ >= 12 ? I + 2 : I];
            I += 3;
            Use12Hour = true;
          } else if (StartsWithText(Format, I, "AMPM")) {
            Out_ += Hour_ >= 12 ? S_.TimePMString : S_.TimeAMString;
            I += 4;
            Use12Hour = true;
          } else if (StartsWithText(Format, I, "AAAA")) {
            GetDate();
            Out_ += S_.LongDayNames[DOW_ - 1];
            I += 4;
          } else if (StartsWithText(Format, I, "AAA")) {
            GetDate();
            Out_ += S_.ShortDayNames[DOW_ - 1];
            I += 3;
          } else {
            Out_ += Starter;
            ++I;
          }
          break;
        case 'C':
          TakeRun();
          Append(S_.ShortDateFormat, Level + 1);
          GetTime();
          // Midnight, with a zero time, writes the short date alone.
          if (Hour_ != 0 || Min_ != 0 || Sec_ != 0 || MSec_ != 0) {
            Out_ += ' ';
            Append(S_.LongTimeFormat, Level + 1);
          }
          break;
        case '/':
          ++I;
          // A NUL separator in the settings drops the character from the output.
          if (S_.DateSeparator != '\0') Out_ += S_.DateSeparator;
          break;
        case ':':
          ++I;
          if (S_.TimeSeparator != '\0') Out_ += S_.TimeSeparator;
          break;
        case '\'':
        case '"': {
          // The quoted text is copied verbatim up to the matching quote; an unterminated quote
          // runs to the end. "''" writes nothing.
          size_t End = Format.find(Starter, I + 1);
          if (End == std::string::npos) End = Len;
          Out_.append(Format, I + 1, End - I - 1);
          I = End < Len ? End + 1 : Len;
          break;
        }
        // Any other character, including letters that name no element, is copied as is.
        default:
          Out_ += Starter;
          ++I;
          break;
      }
    }
  }

 private:
  void GetDate() {
    // The value is decoded at most once per formatter. An undecodable value throws only when the
    // format has a date element.
    if (DateDone_) return;
    if (!DecodeDateFully(Value_, Year_, Month_, Day_, DOW_))
      throw EConvertError(SInvalidDateTimeValue);
    DateDone_ = true;
  }
  void GetTime() {
    if (TimeDone_) return;
    DecodeTime(Value_, Hour_, Min_, Sec_, MSec_);
    TimeDone_ = true;
  }
  // Digits are collected backwards and then padded to at least Digits places, never cut. Number(7,
  // 2) writes "07" and Number(2024, 2) writes "2024".
  void Number(unsigned Value, size_t Digits) {
    char Buf[16];
    int N = 0;
    do {
      Buf[N++] = static_cast<char>('0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    for (size_t K = static_cast<size_t>(N); K < Digits; ++K) Out_ += '0';
    while (N > 0) Out_ += Buf[--N];
  }

  TDateTime Value_;
  const TFormatSettings& S_;
  std::string& Out_;
  bool DateDone_ = false;
  bool TimeDone_ = false;
  uint16_t Year_ = 0, Month_ = 0, Day_ = 0, DOW_ = 0;
  uint16_t Hour_ = 0, Min_ = 0, Sec_ = 0, MSec_ = 0;
};

// ---- Reading --------------------------------------------------------------

enum TDateOrder { doMDY, doDMY, doYMD };

// The first D, M or Y in the format decides the order: "dd/mm/yyyy" is doDMY and "yyyy-mm-dd" is
// doYMD. A format with none of them gives doMDY.
TDateOrder GetDateOrder(const std::string& Format) {
  for (char C : Format) {
    switch (UpCaseAscii(C)) {
      case 'D': return doDMY;
      case 'M': return doMDY;
      case 'Y': return doYMD;
      default: break;
    }
  }
  return doMDY;
}

bool IsBlank(char C) { return C > 0 && C <= ' '; }

class TDateScanner {
 public:
  TDateScanner(const std::string& S, const TFormatSettings& Settings) : S_(S), F_(Settings) {}

  // Trailing blanks are skipped, so a parse passes only when nothing else follows.
  bool AtEnd() {
    Blanks();
    return Pos_ >= S_.size();
  }

  bool Date(TDateTime& Value) {
    int32_t N1, N2, N3;
    size_t L1, L2, L3;
    // A date needs at least two numbers joined by the date separator; the third number is
    // optional.
    if (!Number(N1, L1) || !Char(F_.DateSeparator) || !Number(N2, L2)) return false;
    int32_t Y, M, D;
    // YLen starts at 4, so a two-number date never goes through the century window.
    size_t YLen = 4;
    TDateOrder Order = GetDateOrder(F_.ShortDateFormat);
    if (Char(F_.DateSeparator)) {
      if (!Number(N3, L3)) return false;
      switch (Order) {
        case doMDY: Y = N3; YLen = L3; M = N1; D = N2; break;
        case doDMY: Y = N3; YLen = L3; M = N2; D = N1; break;
        default:    Y = N1; YLen = L1; M = N2; D = N3; break;
      }
    } else {
      // Without a year, the current year from the clock is used and the order only decides day
      // versus month.
      Y = YearOf(Now());
      if (Order == doDMY) {
        D = N1;
        M = N2;
      } else {
        M = N1;
        D = N2;
      }
    }
    // Only a year written with at most two digits is windowed. "0024" keeps year 24, and "24" is
    // moved into the window.
    if (YLen <= 2 && Y <= 99) Y = YearInCenturyWindow(Y, F_);
    // These coarse bounds make the casts to uint16_t lossless.
    if (Y < 1 || Y > 9999 || M < 1 || M > 12 || D < 1 || D > 31) return false;
    return TryEncodeDate(static_cast<uint16_t>(Y), static_cast<uint16_t>(M),
                         static_cast<uint16_t>(D), Value);
  }

  bool Time(TDateTime& Value) {
    int32_t H, N = 0, S = 0, MS = 0;
    size_t L;
    // The hour is required. A time with no separator is valid only with an AM/PM marker, as in "5
    // PM".
    if (!Number(H, L)) return false;
    bool HasSeparator = false;
    if (Char(F_.TimeSeparator)) {
      HasSeparator = true;
      if (!Number(N, L)) return false;
      if (Char(F_.TimeSeparator)) {
        if (!Number(S, L)) return false;
        // A fraction is read only after seconds, directly after them with no blank between.
        if (Pos_ < S_.size() && S_[Pos_] == F_.DecimalSeparator) {
          ++Pos_;
          // Fraction of the second: the first three digits are milliseconds.
          size_t Digits = 0;
          while (Pos_ < S_.size() && S_[Pos_] >= '0' && S_[Pos_] <= '9') {
            if (Digits < 3) MS = MS * 10 + (S_[Pos_] - '0');
            ++Digits;
            ++Pos_;
          }
          if (Digits == 0) return false;
          // Scaling to three places turns ".5" into 500 ms; ".1234" keeps 123.
          for (; Digits < 3; ++Digits) MS *= 10;
        }
      }
    }
    int32_t BaseHour = -1;
    Blanks();
    const std::string* Markers[] = {&F_.TimeAMString, &F_.TimePMString};
    // The markers from the settings are tried first, then the fixed ones. "AM" comes before "A" so
    // that both letters are consumed, and blanks before the marker are skipped, so "5:30PM" and
    // "5:30 PM" both parse.
    for (int K = 0; K < 2 && BaseHour < 0; ++K) {
      const std::string& M = *Markers[K];
      if (!M.empty() && StartsWithText(S_, Pos_, M.c_str())) {
        BaseHour = K * 12;
        Pos_ += M.size();
      }
    }
    static const char* const kFixed[] = {"AM", "PM", "A", "P"};
    for (int K = 0; K < 4 && BaseHour < 0; ++K) {
      if (StartsWithText(S_, Pos_, kFixed[K])) {
        BaseHour = (K % 2) * 12;
        Pos_ += std::strlen(kFixed[K]);
      }
    }
    if (!HasSeparator && BaseHour < 0) return false;
    if (BaseHour >= 0) {
      // A 12-hour hour must be 1 to 12: 12 AM becomes 0, 12 PM becomes 12 and 1 PM becomes 13.
      if (H == 0 || H > 12) return false;
      if (H == 12) H = 0;
      H += BaseHour;
    }
    if (H > 23 || N > 59 || S > 59) return false;
    return TryEncodeTime(static_cast<uint16_t>(H), static_cast<uint16_t>(N),
                         static_cast<uint16_t>(S), static_cast<uint16_t>(MS), Value);
  }

 private:
  void Blanks() {
    while (Pos_ < S_.size() && IsBlank(S_[Pos_])) ++Pos_;
  }
  bool Char(char C) {
    Blanks();
    // Blanks before a separator are skipped, so "12 / 31" parses.
    if (Pos_ < S_.size() && S_[Pos_] == C) {
      ++Pos_;
      return true;
    }
    return false;
  }
  // Up to nine decimal digits.
  bool Number(int32_t& Value, size_t& Digits) {
    Blanks();
    Value = 0;
    Digits = 0;
    while (Pos_ < S_.size() && S_[Pos_] >= '0' && S_[Pos_] <= '9') {
      // Nine digits stay below 2^31. A tenth digit fails the whole parse rather than wrapping.
      if (Digits == 9) return false;
      Value = Value * 10 + (S_[Pos_] - '0');
      ++Digits;
      ++Pos_;
    }
    return Digits > 0;
  }

  const std::string& S_;
  const TFormatSettings& F_;
  size_t Pos_ = 0;
};

// Puts S in place of the %s of Pattern as a message shows a value (its
// control characters escaped, acting on no terminal; a long one cut short).
std::string Quoted(const char* Pattern, const std::string& S) {
  // Pattern must contain "%s".
  const char* P = std::strstr(Pattern, "%s");
  return std::string(Pattern, static_cast<size_t>(P - Pattern)) + ValueInMessage(S) + (P + 2);
}

}  // namespace

void DateTimeToString(std::string& Result, const std::string& Format, TDateTime Value,
                      const TFormatSettings& Settings) {
  // The result is built in place. If a date element throws, Result keeps the text written before
  // it. An empty format acts as "C".
  Result.clear();
  TDateFormatter F(Value, Settings, Result);
  F.Append(Format.empty() ? std::string("C") : Format, 1);
}

std::string FormatDateTime(const std::string& Format, TDateTime Value,
                           const TFormatSettings& Settings) {
  std::string R;
  DateTimeToString(R, Format, Value, Settings);
  return R;
}

std::string FormatDateTime(const std::string& Format, TDateTime Value) {
  return FormatDateTime(Format, Value, FormatSettings());
}

std::string DateTimeToStr(TDateTime Value, const TFormatSettings& Settings) {
  return FormatDateTime("c", Value, Settings);
}
std::string DateTimeToStr(TDateTime Value) { return DateTimeToStr(Value, FormatSettings()); }

std::string DateToStr(TDateTime Value, const TFormatSettings& Settings) {
  return FormatDateTime("ddddd", Value, Settings);
}
std::string DateToStr(TDateTime Value) { return DateToStr(Value, FormatSettings()); }

std::string TimeToStr(TDateTime Value, const TFormatSettings& Settings) {
  // "tt" is a T run of 2, which selects LongTimeFormat.
  return FormatDateTime("tt", Value, Settings);
}
std::string TimeToStr(TDateTime Value) { return TimeToStr(Value, FormatSettings()); }

bool TryStrToDate(const std::string& S, TDateTime& Value, const TFormatSettings& Settings) {
  TDateScanner Sc(S, Settings);
  TDateTime D;
  // Value is written only when the whole text parses.
  if (!Sc.Date(D) || !Sc.AtEnd()) return false;
  Value = D;
  return true;
}

bool TryStrToTime(const std::string& S, TDateTime& Value, const TFormatSettings& Settings) {
  TDateScanner Sc(S, Settings);
  TDateTime T;
  if (!Sc.Time(T) || !Sc.AtEnd()) return false;
  Value = T;
  return true;
}

bool TryStrToDateTime(const std::string& S, TDateTime& Value, const TFormatSettings& Settings) {
  // Without a time separator the text is a date (or an hour with an AM/PM
  // marker); with one it is a date and a time split at the last blank before
  // the separator, or a time alone.
  size_t Sep = S.find(Settings.TimeSeparator);
  // std::string::find of a NUL separator can match an embedded NUL, so the second test also routes
  // that case to the date or time parse.
  if (Sep == std::string::npos || Settings.TimeSeparator == '\0')
    return TryStrToDate(S, Value, Settings) || TryStrToTime(S, Value, Settings);
  size_t Start = 0;
  while (Start < Sep && IsBlank(S[Start])) ++Start;
  size_t Blank = std::string::npos;
  // Leading blanks are skipped first, then the last blank before the separator splits the text.
  // "12/31/2030 10:30" becomes "12/31/2030" and "10:30". With no such blank, the text is a time
  // alone.
  for (size_t I = Start; I < Sep; ++I)
    if (IsBlank(S[I])) Blank = I;
  if (Blank == std::string::npos) return TryStrToTime(S, Value, Settings);
  TDateTime D, T;
  if (!TryStrToDate(S.substr(0, Blank), D, Settings) ||
      !TryStrToTime(S.substr(Blank + 1), T, Settings))
    return false;
  Value = ComposeDateTime(D, T);
  return true;
}

int32_t YearInCenturyWindow(int32_t Year, const TFormatSettings& Settings) {
  // With YearOf(Now()) at 2040 and a window of 50, the base is 1990. Year 24 becomes 1924, which
  // is below the base, so it moves to 2024; year 95 becomes 1995. A window of 0 always adds the
  // current century.
  int32_t CenturyBase = YearOf(Now()) - Settings.TwoDigitYearCenturyWindow;
  if (CenturyBase < 0) CenturyBase = 0;
  Year += CenturyBase / 100 * 100;
  if (Settings.TwoDigitYearCenturyWindow > 0 && Year < CenturyBase) Year += 100;
  return Year;
}

bool TryStrToDate(const std::string& S, TDateTime& Value) {
  return TryStrToDate(S, Value, FormatSettings());
}
bool TryStrToTime(const std::string& S, TDateTime& Value) {
  return TryStrToTime(S, Value, FormatSettings());
}
bool TryStrToDateTime(const std::string& S, TDateTime& Value) {
  return TryStrToDateTime(S, Value, FormatSettings());
}

TDateTime StrToDate(const std::string& S, const TFormatSettings& Settings) {
  TDateTime R;
  // The message quotes S through ValueInMessage.
  if (!TryStrToDate(S, R, Settings)) throw EConvertError(Quoted(SInvalidDate, S));
  return R;
}
TDateTime StrToTime(const std::string& S, const TFormatSettings& Settings) {
  TDateTime R;
  if (!TryStrToTime(S, R, Settings)) throw EConvertError(Quoted(SInvalidTime, S));
  return R;
}
TDateTime StrToDateTime(const std::string& S, const TFormatSettings& Settings) {
  TDateTime R;
  if (!TryStrToDateTime(S, R, Settings)) throw EConvertError(Quoted(SInvalidDateTime, S));
  return R;
}
TDateTime StrToDate(const std::string& S) { return StrToDate(S, FormatSettings()); }
TDateTime StrToTime(const std::string& S) { return StrToTime(S, FormatSettings()); }
TDateTime StrToDateTime(const std::string& S) { return StrToDateTime(S, FormatSettings()); }

}  // namespace ax
