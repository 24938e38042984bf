// Formatting of SQL time stamps (see CRTimeStampFormat.h).
#include "core/CRTimeStampFormat.h"

#include <cstdio>
#include <cstring>

#include "core/CRTypes.h"
#include "rtl/AsciiCase.h"
#include "rtl/DateUtils.h"

namespace ax {

namespace {

// Depth limit on nesting. The top format runs at level 1 and a settings format it names runs at
// level 2, where a further c, ddddd, dddddd, t or tt prints nothing.
constexpr int kMaxLevels = 2;

// One call's state: the record, the settings and the output, a fixed buffer
// that spills into a growing string.
struct TFormatContext {
  const TSQLTimeStamp& TS;
  const TFormatSettings& Settings;
  // Output first fills this fixed buffer and spills into Spilled only once a piece no longer fits.
  char Buffer[256] = {};
  size_t BufferLen = 0;
  std::string Spilled;
  int Level = 0;

  TFormatContext(const TSQLTimeStamp& ATS, const TFormatSettings& ASettings)
      : TS(ATS), Settings(ASettings) {}

  void Append(const char* P, size_t N) {
    // When a piece does not fit, the buffered bytes go to Spilled first and the piece after them,
    // so order is kept. With BufferLen 250 and N 10, 260 exceeds 256, so both go to Spilled and
    // BufferLen returns to 0.
    if (BufferLen + N <= sizeof Buffer) {
      std::memcpy(Buffer + BufferLen, P, N);
      BufferLen += N;
      return;
    }
    Spilled.append(Buffer, BufferLen);
    Spilled.append(P, N);
    BufferLen = 0;
  }
  void Append(const std::string& S) { Append(S.data(), S.size()); }
  void Append(char C) { Append(&C, 1); }
  // Decimal with at least MinDigits digits, never cut.
  void AppendNumber(uint64_t V, int MinDigits) {
    char Digits[24];
    int N = 0;
    do {
      // Digits are produced lowest first, padded with zeros and then reversed. For V 7 and
      // MinDigits 2, the digits "70" are reversed to "07".
      Digits[N++] = char('0' + V % 10);
      V /= 10;
    } while (V != 0);
    while (N < MinDigits && N < int(sizeof Digits)) Digits[N++] = '0';
    char Out[24];
    for (int I = 0; I < N; ++I) Out[I] = Digits[N - 1 - I];
    Append(Out, size_t(N));
  }
  std::string Result() const { return Spilled + std::string(Buffer, BufferLen); }
};

bool IsLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

bool StartsWithText(const std::string& S, size_t P, const char* Text) {
  size_t N = std::strlen(Text);
  // A text that would run past the end of S never matches, so a marker cut off at the end of the
  // format is not taken.
  if (P + N > S.size()) return false;
  for (size_t I = 0; I < N; ++I)
    if (UpCaseAscii(S[P + I]) != UpCaseAscii(Text[I])) return false;
  return true;
}

bool IsMarkerAt(const std::string& S, size_t P) {
  return StartsWithText(S, P, "AM/PM") || StartsWithText(S, P, "A/P") ||
         StartsWithText(S, P, "AMPM");
}

void FormatLevel(TFormatContext& C, const std::string& Format);

// Formats one of the settings' formats a level deeper; nothing past the
// deepest level.
void FormatNested(TFormatContext& C, const std::string& Format) {
  if (C.Level >= kMaxLevels) return;
  FormatLevel(C, Format);
}

void FormatLevel(TFormatContext& C, const std::string& Format) {
  ++C.Level;
  const TSQLTimeStamp& TS = C.TS;
  const TFormatSettings& St = C.Settings;
  bool Use12 = false;
  // EncodeDate raises for an impossible date, so the day of week is worked out only when a day
  // name is actually printed. Subtracting 1 puts Sunday at index 0 of the name arrays.
  int DOW = 0;  // 1 = Sunday, computed on first use
  char LastToken = ' ';

  auto DayOfWeekIndex = [&]() {
    if (DOW == 0) DOW = DayOfWeek(EncodeDate(TS.Year, TS.Month, TS.Day));
    return DOW - 1;
  };
  auto CheckMonth = [&]() {
    if (TS.Month < 1 || TS.Month > 12) throw EConvertError(SDateEncodeError);
    return TS.Month - 1;
  };

  size_t P = 0;
  const size_t Len = Format.size();
  while (P < Len) {
    const char Ch = Format[P];
    const char Token = UpCaseAscii(Ch);
    // A run counts only exact repeats of the character, so "Mm" is two runs of one letter each.
    size_t Run = 1;
    while (P + Run < Len && Format[P + Run] == Ch) ++Run;
    if (IsLetter(Ch)) {
      // An "M" directly after an "H" letter is minutes.
      if (Token == 'M' && LastToken == 'H') {
        C.AppendNumber(TS.Minute, Run < 2 ? int(Run) : 2);
        LastToken = Token;
        P += Run;
        continue;
      }
    }
    switch (Token) {
      case '/':
        if (St.DateSeparator != '\0') C.Append(St.DateSeparator);
        ++P;
        break;
      case ':':
        if (St.TimeSeparator != '\0') C.Append(St.TimeSeparator);
        ++P;
        break;
      case '"':
      case '\'': {
        size_t E = Format.find(Ch, P + 1);
        if (E == std::string::npos) E = Len;
        C.Append(Format.data() + P + 1, E - P - 1);
        P = E < Len ? E + 1 : Len;
        break;
      }
      case 'A':
        LastToken = Token;
        if (StartsWithText(Format, P, "AM/PM")) {
          // The marker is copied from the format itself, so its case is kept: "am/pm" at hour 13
          // prints "pm" from offset 3, and "A/P" prints "P" from offset 2.
          C.Append(Format.data() + P + (TS.Hour < 12 ? 0 : 3), 2);
          Use12 = true;
          P += 5;
        } else if (StartsWithText(Format, P, "A/P")) {
          C.Append(Format[P + (TS.Hour < 12 ? 0 : 2)]);
          Use12 = true;
          P += 3;
        } else if (StartsWithText(Format, P, "AMPM")) {
          C.Append(TS.Hour < 12 ? St.TimeAMString : St.TimePMString);
          Use12 = true;
          P += 4;
        } else if (StartsWithText(Format, P, "AAAA")) {
          C.Append(St.LongDayNames[size_t(DayOfWeekIndex())]);
          P += 4;
        } else if (StartsWithText(Format, P, "AAA")) {
          C.Append(St.ShortDayNames[size_t(DayOfWeekIndex())]);
          P += 3;
        } else {
          C.Append(Ch);
          ++P;
        }
        break;
      case 'C':
        LastToken = Token;
        FormatNested(C, St.ShortDateFormat);
        // The time part is added only when some time field or the fraction is non-zero, so a bare
        // date prints without a trailing blank.
        if (TS.Hour != 0 || TS.Minute != 0 || TS.Second != 0 || TS.Fraction != 0) {
          C.Append(' ');
          FormatNested(C, St.LongTimeFormat);
        }
        P += Run;
        break;
      case 'D':
        LastToken = Token;
        if (Run <= 2)
          C.AppendNumber(TS.Day, int(Run));
        else if (Run == 3)
          C.Append(St.ShortDayNames[size_t(DayOfWeekIndex())]);
        else if (Run == 4)
          C.Append(St.LongDayNames[size_t(DayOfWeekIndex())]);
        else if (Run == 5)
          FormatNested(C, St.ShortDateFormat);
        else
          FormatNested(C, St.LongDateFormat);
        P += Run;
        break;
      case 'H': {
        LastToken = Token;
        P += Run;
        // With no marker seen yet at this level, the scan looks ahead and stops at the next h
        // (even inside quotes) or at the first a. Only a marker at that a switches to 12 hours, so
        // "h:nn am/pm" at 13:05 prints "1:05 pm", while "hh aaa" stays in 24 hours.
        if (!Use12) {
          // Look ahead for a marker before the next hour.
          char Quote = 0;
          for (size_t Q = P; Q < Len; ++Q) {
            char X = Format[Q];
            if (Quote) {
              if (X == Quote) Quote = 0;
              else if (X == 'H' || X == 'h') break;
              continue;
            }
            if (X == '"' || X == '\'') {
              Quote = X;
            } else if (X == 'H' || X == 'h') {
              break;
            } else if (X == 'A' || X == 'a') {
              if (IsMarkerAt(Format, Q)) Use12 = true;
              break;
            }
          }
        }
        uint32_t H = TS.Hour;
        if (Use12) {
          // Hour 0 prints as 12 and hours 13 to 23 print as 1 to 11, while hour 12 stays 12.
          if (H == 0) H = 12;
          else if (H > 12) H -= 12;
        }
        C.AppendNumber(H, Run < 2 ? int(Run) : 2);
        break;
      }
      case 'M':
        LastToken = Token;
        // Numeric months are printed without a range check; only month names call CheckMonth.
        if (Run <= 2)
          C.AppendNumber(TS.Month, int(Run));
        else if (Run == 3)
          C.Append(St.ShortMonthNames[size_t(CheckMonth())]);
        else
          C.Append(St.LongMonthNames[size_t(CheckMonth())]);
        P += Run;
        break;
      case 'N':
        LastToken = Token;
        C.AppendNumber(TS.Minute, Run < 2 ? int(Run) : 2);
        P += Run;
        break;
      case 'S':
        LastToken = Token;
        C.AppendNumber(TS.Second, Run < 2 ? int(Run) : 2);
        P += Run;
        break;
      case 'T':
        LastToken = Token;
        FormatNested(C, Run == 1 ? St.ShortTimeFormat : St.LongTimeFormat);
        P += Run;
        break;
      case 'Y':
        LastToken = Token;
        // A Year of 2024 gives "24" for yy, and 987 gives "0987" for yyy or longer.
        if (Run <= 2)
          C.AppendNumber(TS.Year % 100, 2);
        else
          C.AppendNumber(TS.Year, 4);
        P += Run;
        break;
      case 'Z': {
        LastToken = Token;
        // Fraction holds milliseconds: its three digits are the first
        // decimals of the second, and further z letters add zeros.
        size_t K = Run < 7 ? Run : 7;
        char Digits[16];
        // For Fraction 45 the text is "045", so z prints "0", zzz prints "045" and zzzz prints
        // "0450". Runs longer than 7 are capped at 7 digits.
        int N = std::snprintf(Digits, sizeof Digits, "%03u", unsigned(TS.Fraction));
        std::string D(Digits, size_t(N));
        if (D.size() > K) D.resize(K);
        while (D.size() < K) D += '0';
        C.Append(D);
        P += Run;
        break;
      }
      default:
        if (IsLetter(Ch)) LastToken = Token;
        C.Append(Ch);
        ++P;
        break;
    }
  }
  // The level is restored so that a later sibling such as the c case's time part is formatted at
  // the same depth.
  --C.Level;
}

}  // namespace

void FormatSQLTimeStamp(std::string& Result, const std::string& Format, const TSQLTimeStamp& TS,
                        const TFormatSettings& Settings) {
  TFormatContext C(TS, Settings);
  // Result is assigned only after formatting finishes, so when formatting raises, the caller's
  // string is left as it was.
  FormatLevel(C, Format.empty() ? std::string("C") : Format);
  Result = C.Result();
}

}  // namespace ax
