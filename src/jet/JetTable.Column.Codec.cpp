// The column value codec: stored bytes to values and back, for every type a
// column can hold.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "core/CREncoding.h"
#include "core/CRFunctions.Text.h"
#include "core/CRTimeStamp.h"
#include "crypto/CRBigInteger.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetTable.Column.h"
#include "memdata/MemData.h"
#include "rtl/DateUtils.h"
#include "rtl/DecimalText.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// The extended form counts days from 0001-01-01 as day 0: the day number
// less one. Its last day is 9999-12-31, the last TDateTime can name.
constexpr int64_t MaxExtendedDay = MaxDayNumber - 1;

void CheckLength(TByteView B, size_t Need, const char* TypeName) {
  if (B.size() < Need)
    throw EJetError("Expected %d bytes for a %s value, but found %d",
                    {int32_t(Need), std::string(TypeName), int32_t(B.size())});
}

TBytes WriteUnsigned(uint64_t V, size_t Count, bool LittleEndian) {
  TBytes R(Count);
  PackUnsigned(R.data(), V, int32_t(Count), LittleEndian ? joLITTLE_ENDIAN : joBIG_ENDIAN);
  return R;
}

// A run of decimal digits, or -1 when a byte is not a digit or the number
// exceeds Max.
int64_t ParseDigits(TByteView B, size_t Offset, size_t Count, int64_t Max) {
  int64_t V = 0;
  for (size_t I = 0; I < Count; ++I) {
    uint8_t C = B[Offset + I];
    if (C < '0' || C > '9') return -1;
    V = V * 10 + (C - '0');
    if (V > Max) return -1;
  }
  return V;
}

// A packed decimal from a digit string (no sign, no separator) and a scale.
TBcd BcdFromDigits(std::string Digits, int32_t Scale, bool Negative) {
  size_t First = Digits.find_first_not_of('0');
  if (First == std::string::npos) return StrToBcd("0");
  // Leading zeros of the integer part carry no information.
  int32_t IntDigits = static_cast<int32_t>(Digits.size()) - Scale;
  if (IntDigits > 0) {
    size_t Drop = std::min<size_t>(First, size_t(IntDigits));
    Digits.erase(0, Drop);
  }
  if (static_cast<int32_t>(Digits.size()) < Scale)
    Digits.insert(0, size_t(Scale) - Digits.size(), '0');
  // An odd digit count is made even by a leading zero, never by a trailing
  // one: the value keeps the column's scale (1.2345 of a scale of 4 is not
  // 1.23450).
  if (Digits.size() % 2 == 1) Digits.insert(0, 1, '0');
  if (Digits.size() > size_t(MaxFMTBcdFractionSize) || Scale > MaxFMTBcdPlaces)
    throw EJetError("Decimal value out of range");
  TBcd R;
  R.Precision = static_cast<uint8_t>(Digits.size());
  R.SignSpecialPlaces = static_cast<uint8_t>((Negative ? 0x80 : 0) | (Scale & 0x3F));
  for (size_t I = 0; I < Digits.size(); ++I) R.SetDigit(int(I), Digits[I] - '0');
  return R;
}

// Windows-1252 assigns no character to the bytes 81, 8D, 8F, 90 and 9D. The
// code page's converter gives '?' for them; Access keeps them as the C1
// control characters of the same value (U+0081 ...), in values and in index
// keys, so Jet3 text under that code page maps them one to one.
bool IsUnassigned1252(uint32_t C) noexcept {
  return C == 0x81 || C == 0x8D || C == 0x8F || C == 0x90 || C == 0x9D;
}

bool KeepsC1Bytes(TJetEngineType EngineType, int32_t CodePage, const Encoding* E) {
  return EngineType == jtJet3 && CodePage == 1252 && E && !E->Is<UTF8Encoding>() &&
         !E->Is<UnicodeEncoding>();
}

bool KeepsC1Bytes(const TJetFormat& F, const Encoding* E) {
  return KeepsC1Bytes(F.EngineType, F.CodePage, E);
}

// Bytes [Start, Start + Count) decoded with E, the unassigned bytes as C1
// characters (two UTF-8 bytes C2 xx each).
AnsiString Decode1252KeepingC1(const Encoding* E, const TBytes& B, int32_t Start, int32_t Count) {
  AnsiString R;
  int32_t Run = Start;
  const int32_t End = Start + Count;
  for (int32_t I = Start; I < End; ++I) {
    if (!IsUnassigned1252(B[size_t(I)])) continue;
    if (I > Run) R += E->GetStringRange(B, Run, I - Run);
    R += static_cast<char>(0xC2);
    R += static_cast<char>(B[size_t(I)]);
    Run = I + 1;
  }
  if (End > Run) R += E->GetStringRange(B, Run, End - Run);
  return R;
}

TBytes Encode1252KeepingC1(const Encoding* E, const WideString& W) {
  TBytes R;
  size_t Run = 0;
  auto Flush = [&](size_t End) {
    if (End <= Run) return;
    TBytes Part = E->GetWideBytes(W.substr(Run, End - Run));
    R.insert(R.end(), Part.begin(), Part.end());
  };
  for (size_t I = 0; I < W.size(); ++I) {
    if (!IsUnassigned1252(W[I])) continue;
    Flush(I);
    R.push_back(static_cast<uint8_t>(W[I]));
    Run = I + 1;
  }
  Flush(W.size());
  return R;
}

// How a day count given for a date column fits it.
enum class TDayCount { Taken, NoNumber, PastCalendar };

// A fraction rounded up to a whole second moves the time to the next second
// (and day); false past the last day.
bool CarryWholeSecond(TJetColumn::TExtendedDateTime& R) {
  constexpr int32_t TicksPerSecond = 10000000;
  if (R.Ticks < TicksPerSecond) return true;
  R.Ticks -= TicksPerSecond;
  if (++R.Seconds < 86400) return true;
  R.Seconds = 0;
  return ++R.Days <= MaxExtendedDay;
}

// "yyyy-mm-dd[ hh:nn[:ss[.fffffff]]]" read exactly (the form the codec
// gives, or with 'T' for the blank); the fraction may follow a comma, as
// ISO 8601 also writes it, or the decimal separator of Settings. A year of
// one or two digits is read in the century window of Settings, as every
// date text a date column takes is. A fraction that rounds past the last
// instant of the calendar is past it, as a day count past the last day is;
// any other text no date.
TDayCount ParseExtendedText(const std::string& S, const TFormatSettings& Settings,
                            TJetColumn::TExtendedDateTime& R) {
  const char Sep = Settings.DecimalSeparator;
  size_t P = 0;
  auto Number = [&](size_t MaxDigits, int64_t& V) {
    size_t Start = P;
    V = 0;
    while (P < S.size() && P - Start < MaxDigits && S[P] >= '0' && S[P] <= '9')
      V = V * 10 + (S[P++] - '0');
    return P > Start;
  };
  auto Expect = [&](char C) {
    if (P < S.size() && S[P] == C) { ++P; return true; }
    return false;
  };
  int64_t Y, M, D, H = 0, N = 0, Sec = 0;
  if (!Number(4, Y)) return TDayCount::NoNumber;
  if (P <= 2) Y = YearInCenturyWindow(int32_t(Y), Settings);
  if (!Expect('-') || !Number(2, M) || !Expect('-') || !Number(2, D)) return TDayCount::NoNumber;
  int32_t Day;
  if (!TryDayNumber(int32_t(Y), int32_t(M), int32_t(D), Day)) return TDayCount::NoNumber;
  int32_t Ticks = 0;
  if (P < S.size()) {
    // A time may end in 'Z' (UTC, as ISO 8601 writes it): the time is
    // taken as written, as a Date/Time column takes it.
    const size_t End = S.back() == 'Z' ? S.size() - 1 : S.size();
    // ISO 8601 may join the date and the time with 'T' (isoformat() does).
    if (!(Expect(' ') || Expect('T')) || !Number(2, H) || !Expect(':') || !Number(2, N))
      return TDayCount::NoNumber;
    if (Expect(':')) {
      if (!Number(2, Sec)) return TDayCount::NoNumber;
      if (P < End && (S[P] == '.' || S[P] == ',' || S[P] == Sep)) {
        ++P;
        if (!TJetColumn::FractionTicks(S.substr(P, End - P), Ticks)) return TDayCount::NoNumber;
        P = End;
      }
    }
    if (P != End || H > 23 || N > 59 || Sec > 59) return TDayCount::NoNumber;
  }
  R.Days = Day - 1;
  R.Seconds = static_cast<int32_t>(H * 3600 + N * 60 + Sec);
  R.Ticks = Ticks;
  return CarryWholeSecond(R) ? TDayCount::Taken : TDayCount::PastCalendar;
}

// A day count written in decimal (days since 1899-12-30, the fraction the
// time of day, also for days before it) at the column's own precision: the
// time to the nearest 100 ns, ties to even. The digits are worked on as they
// are written, so that no binary rounding moves the last one (0.5000001 is
// 12:00:00.0086400, not a tick either side).
TDayCount ExtendedFromDayCount(const std::string& Text, char Sep,
                               TJetColumn::TExtendedDateTime& R) {
  std::string S;
  int32_t FracDigits = 0;
  bool Negative = false;
  if (!ParseDayCountDigits(Text, Sep, S, FracDigits, Negative)) return TDayCount::NoNumber;
  const size_t WholeEnd = S.size() - size_t(FracDigits);
  size_t Lead = 0;
  while (Lead < WholeEnd && S[Lead] == '0') ++Lead;
  if (WholeEnd - Lead > 9) return TDayCount::PastCalendar;  // far beyond the last day
  int64_t Whole = 0;
  for (size_t I = Lead; I < WholeEnd; ++I) Whole = Whole * 10 + (S[I] - '0');
  // Ticks = fraction x 864,000,000,000 = the fraction's digits times 864,
  // with the separator 9 places further right.
  std::string Frac = S.substr(WholeEnd);
  if (Frac.size() < 9) Frac.append(9 - Frac.size(), '0');
  std::string Product(Frac.size() + 3, '0');
  int32_t Carry = 0;
  for (size_t I = Frac.size(); I-- > 0;) {
    const int32_t D = (Frac[I] - '0') * 864 + Carry;
    Product[I + 3] = char('0' + D % 10);
    Carry = D / 10;
  }
  for (size_t I = 3; I-- > 0;) {
    Product[I] = char('0' + Carry % 10);
    Carry /= 10;
  }
  const size_t TickEnd = Product.size() - (Frac.size() - 9);
  int64_t Ticks = 0;
  for (size_t I = 0; I < TickEnd; ++I) Ticks = Ticks * 10 + (Product[I] - '0');
  if (TickEnd < Product.size()) {
    const char First = Product[TickEnd];
    const bool MoreAfter = Product.find_first_not_of('0', TickEnd + 1) != std::string::npos;
    if (First > '5' || (First == '5' && (MoreAfter || Ticks % 2 == 1))) ++Ticks;
  }
  constexpr int64_t TicksPerDay = 864000000000;
  int64_t Days = (DateDelta - 1) + (Negative ? -Whole : Whole);
  if (Ticks >= TicksPerDay) {
    Ticks -= TicksPerDay;
    ++Days;
  }
  if (Days < 0 || Days > MaxExtendedDay) return TDayCount::PastCalendar;
  R.Days = Days;
  R.Seconds = static_cast<int32_t>(Ticks / 10000000);
  R.Ticks = static_cast<int32_t>(Ticks % 10000000);
  return TDayCount::Taken;
}

// A value given for a date column as a day count: a number, or the text of
// one (as a Date/Time column reads "43831.5"); an infinity is past the
// calendar. A NUL is no blank around a number's text (ParseDayCountDigits):
// a text that holds one is no day count.
TDayCount DayCountOf(const TJetValue& V, char Sep, TJetColumn::TExtendedDateTime& R) {
  const Variant& X = V.Value;
  const uint16_t T = X.VarType();
  if (T == varDouble || T == varSingle) {
    const double D = X.AsDouble();
    if (std::isnan(D)) return TDayCount::NoNumber;
    if (std::isinf(D)) return TDayCount::PastCalendar;
  }
  if (VarIsStr(X)) return ExtendedFromDayCount(X.AsString(), Sep, R);
  if (T == varDouble || T == varSingle || T == varCurrency || VarIsFMTBcd(X) ||
      (VarIsOrdinal(X) && T != varBoolean))
    return ExtendedFromDayCount(V.GetAsDecimalText(), Sep, R);
  return TDayCount::NoNumber;
}

// A date or day count that no date column holds: decoding it would give no
// day, so every read of the row would fail.
EJetValueError PastCalendar(const TJetValue& V) {
  // A date past the calendar has no text of its own: it shows as its day
  // count.
  std::string Shown;
  if (V.Value.VarType() == varDate) {
    char Text[32];
    const auto R = std::to_chars(Text, Text + sizeof Text, V.Value.AsDouble());
    Shown.assign(Text, R.ptr);
  } else {
    Shown = V.Value.AsString();
  }
  return EJetValueError("%s is not a date and time of 0001-01-01 .. 9999-12-31", {ValueInMessage(Shown)});
}

// A Date/Time value (days since 1899-12-30, the time of day as the
// fraction, also for days before it) to the nearest millisecond it holds.
bool ExtendedFromDateTime(double DT, TJetColumn::TExtendedDateTime& R) {
  if (!std::isfinite(DT)) return false;
  double Whole = std::trunc(DT);
  int64_t Ms = std::llround(std::fabs(DT - Whole) * 86400000.0);
  int64_t Days = (DateDelta - 1) + static_cast<int64_t>(Whole);
  if (Ms >= 86400000) {
    Ms -= 86400000;
    ++Days;
  }
  if (Days < 0 || Days > MaxExtendedDay) return false;
  R.Days = Days;
  R.Seconds = static_cast<int32_t>(Ms / 1000);
  R.Ticks = static_cast<int32_t>(Ms % 1000) * 10000;
  return true;
}

// A number rounded to the nearest integer (ties to even); a value no 64-bit
// integer holds (or not a number) overflows instead of converting at random.
int64_t RoundToInt64(double D) {
  const double R = std::nearbyint(D);
  if (!std::isfinite(R) || R < -9223372036854775808.0 || R >= 9223372036854775808.0)
    throw EOverflow("Floating point overflow");
  return static_cast<int64_t>(R);
}

AnsiString DecodeUtf16(const TJetFormat& F, const TBytes& B, size_t Start, size_t Count) {
  if (Count == 0) return AnsiString();
  return F.TextEncoding ? F.TextEncoding->GetStringRange(B, int32_t(Start), int32_t(Count))
                        : Encoding::GetUnicode()->GetStringRange(B, int32_t(Start), int32_t(Count));
}

TBytes EncodeMarkedText(const WideString& W) {
  // The UTF-16 form of a text that begins with U+FEFF begins with the bytes
  // FF FE, which mark the compressed form: read so, it would lose its first
  // character. Such a text is written in the compressed form instead: its
  // units of 1 to 255 in compressed runs (one byte each), the others in
  // uncompressed runs (two bytes each), a zero byte between runs. A reader
  // finds the runs' ends at zero bytes, so a unit whose low byte is zero
  // (U+0000, U+0100, U+2000 ...) fits in neither run and the text is refused.
  TBytes R;
  R.reserve(2 * W.size() + 4);
  R.push_back(0xFF);
  R.push_back(0xFE);
  bool Compressed = true;
  for (size_t I = 0; I < W.size(); ++I) {
    const char16_t C = W[I];
    if ((C & 0xFF) == 0) {
      // The message names the character, not a half of it (U+1F600, whose
      // second unit is DE00; U+10000, whose first is D800).
      auto High = [](char16_t U) { return U >= 0xD800 && U <= 0xDBFF; };
      auto Low = [](char16_t U) { return U >= 0xDC00 && U <= 0xDFFF; };
      const size_t First = Low(C) && I > 0 && High(W[I - 1])                ? I - 1
                           : High(C) && I + 1 < W.size() && Low(W[I + 1]) ? I
                                                                            : W.size();
      const int64_t Point = First == W.size() ? int64_t(C)
                                              : 0x10000 + ((int64_t(W[First]) - 0xD800) << 10) +
                                                    (int64_t(W[First + 1]) - 0xDC00);
      throw EJetValueError("a text that begins with U+FEFF cannot hold U+%s",
                           {IntToHex(Point, 4)});
    }
    const bool Narrow = C <= 255;
    if (Narrow != Compressed) {
      R.push_back(0);
      Compressed = Narrow;
    }
    R.push_back(static_cast<uint8_t>(C & 0xFF));
    if (!Narrow) R.push_back(static_cast<uint8_t>(C >> 8));
  }
  return R;
}

}  // namespace

// Up to 7 digits are padded; an eighth and any further ones round to the
// nearest step, ties to even (as a day count is), and 10,000,000 then
// stands for a whole second.
bool TJetColumn::FractionTicks(const std::string& Digits, int32_t& Ticks) {
  if (Digits.empty()) return false;
  for (char C : Digits)
    if (C < '0' || C > '9') return false;
  int32_t T = 0;
  for (size_t I = 0; I < 7; ++I) T = T * 10 + (I < Digits.size() ? Digits[I] - '0' : 0);
  if (Digits.size() > 7) {
    const int32_t Next = Digits[7] - '0';
    const bool Beyond = Digits.find_first_not_of('0', 8) != std::string::npos;
    if (Next > 5 || (Next == 5 && (Beyond || T % 2 != 0))) ++T;
  }
  Ticks = T;
  return true;
}

// ---------------------------------------------------------------------------
// Text

AnsiString TJetColumn::DecodeWithEncoding(const TBytes& Bytes, int32_t Start, int32_t Count,
                                          const TJetFormat& Format) {
  if (Start < 0 || Count < 0 || size_t(Start) + size_t(Count) > Bytes.size())
    throw EJetError("Text of %d bytes at %d lies outside the data", {Count, Start});
  if (Count == 0) return AnsiString();
  return DecodeInCodePage(Bytes, Start, Count, Format.EngineType, Format.CodePage,
                          Format.TextEncoding);
}

AnsiString TJetColumn::DecodeInCodePage(const TBytes& Bytes, int32_t Start, int32_t Count,
                                        TJetEngineType EngineType, int32_t CodePage,
                                        Encoding* TextEncoding) {
  Encoding* E = TextEncoding ? TextEncoding : Encoding::GetUTF8();
  if (E->Is<UnicodeEncoding>()) Count &= ~1;  // a dangling odd byte is no character
  if (KeepsC1Bytes(EngineType, CodePage, E)) return Decode1252KeepingC1(E, Bytes, Start, Count);
  AnsiString R = E->GetStringRange(Bytes, Start, Count);
  // Under the UTF-8 code page the bytes pass as they are. Bytes that are
  // no UTF-8 text (a header naming UTF-8 over text of another code page)
  // read one byte per character, as under a code page the system lacks.
  if (E->Is<UTF8Encoding>() && !IsWellFormedUtf8(R)) {
    R.clear();
    AppendLatin1ToUtf8(R, Bytes.data() + Start, size_t(Count));
  }
  return R;
}

// No UTF-8 text carries half a surrogate pair: a stored text that holds one
// cannot be read as it is stored, and read without it, it would be written
// back changed.
void TJetColumn::RefuseHalfPair() const {
  throw EJetValueError(
      "Column \"%s\": the stored text holds half a surrogate pair, which no text read can carry",
      {NulEscaped(Name, '"')});
}

AnsiString TJetColumn::DecodeText(const TBytes& Bytes) const {
  AnsiString R;
  DecodeTextInto(Bytes, R);
  return R;
}

namespace {

// Texts of the later formats are UTF-16 (Direct: converted to UTF-8 as
// they are read, without a wide string between); Whole: a text not in the
// compressed form.
bool DirectText(const TJetFormat& F) {
  return F.EngineType != jtJet3 && F.TextEncoding &&
         typeid(*F.TextEncoding) == typeid(UnicodeEncoding);
}

// A UTF-16 text's bytes in the compressed form begin with FF FE.
bool CompressedForm(TByteView Bytes) { return Bytes.size() >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE; }

bool WholeText(const TJetFormat& F, TByteView Bytes) {
  return F.EngineType == jtJet3 || !CompressedForm(Bytes);
}

// A text of bytes below 0x80, stored whole in an encoding that keeps them,
// is its own UTF-8 form.
bool OwnUtf8(const TJetFormat& F, bool Direct, bool Whole, TByteView Bytes) {
  if (Direct || !Whole) return false;
  const Encoding* E = F.TextEncoding ? F.TextEncoding : Encoding::GetUTF8();
  return E->KeepsAscii() &&
         std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t B) { return B < 0x80; });
}

}  // namespace

bool TJetColumn::TextIsItsOwnUtf8(TByteView Bytes) const {
  const TJetFormat& F = Fmt();
  return OwnUtf8(F, DirectText(F), WholeText(F, Bytes), Bytes);
}

bool TJetColumn::TextKeepsAsciiBytes() const {
  const TJetFormat& F = Fmt();
  // A Jet3 text is stored whole: no compressed form with its own markers.
  if (F.EngineType != jtJet3 || DirectText(F)) return false;
  const Encoding* E = F.TextEncoding ? F.TextEncoding : Encoding::GetUTF8();
  return E->KeepsAscii();
}

bool TJetColumn::TextIsUtf16() const { return DirectText(Fmt()); }

TJetColumn::TPlainChars TJetColumn::PlainUtf16Chars(TByteView Bytes) {
  if (CompressedForm(Bytes)) {
    // The compressed form reads one byte a character until a zero byte
    // switches to two.
    const TByteView Narrow = Bytes.subspan(2);
    if (!Narrow.empty() && std::memchr(Narrow.data(), 0, Narrow.size())) return {};
    return {Narrow, 1};
  }
  // Whole UTF-16 without a unit of D800-DFFF; eight bytes at a time where
  // none has its top bit set.
  const size_t Units = Bytes.size() / 2;
  size_t I = 0;
  for (; I + 4 <= Units; I += 4) {
    uint64_t Four;
    std::memcpy(&Four, Bytes.data() + 2 * I, 8);
    if ((Four & 0x8080808080808080ull) == 0) continue;
    for (size_t K = I; K < I + 4; ++K)
      if ((Bytes[2 * K + 1] & 0xF8) == 0xD8) return {};
  }
  for (; I < Units; ++I)
    if ((Bytes[2 * I + 1] & 0xF8) == 0xD8) return {};
  return {Bytes.first(2 * Units), 2};
}

void TJetColumn::DecodeTextInto(TByteView Bytes, AnsiString& R) const {
  const TJetFormat& F = Fmt();
  R.clear();
  const bool Direct = DirectText(F);
  const bool Whole = WholeText(F, Bytes);
  // A dangling odd byte is no character.
  if (Whole && Direct) {
    if (!AppendUtf16LEToUtf8(R, Bytes.data(), Bytes.size() / 2)) RefuseHalfPair();
    return;
  }
  if (OwnUtf8(F, Direct, Whole, Bytes)) {
    R.assign(Bytes.begin(), Bytes.end());
    return;
  }
  // The other encodings' decoders read a byte vector: they get a copy.
  TBytes Own;
  if (!Direct) Own.assign(Bytes.begin(), Bytes.end());
  if (Whole) {
    R = DecodeWithEncoding(Own, 0, int32_t(Own.size()), F);
    return;
  }
  // Compressed form: segments separated by single zero bytes, starting in
  // compressed mode (one byte per character below U+0100).
  bool Compressed = true;
  size_t SegStart = 2;
  auto Flush = [&](size_t End) {
    if (End <= SegStart) return;
    if (Compressed && Direct) {
      AppendLatin1ToUtf8(R, Bytes.data() + SegStart, End - SegStart);
    } else if (Compressed) {
      TBytes Wide;
      Wide.reserve(2 * (End - SegStart));
      for (size_t I = SegStart; I < End; ++I) {
        Wide.push_back(Bytes[I]);
        Wide.push_back(0);
      }
      R += DecodeUtf16(F, Wide, 0, Wide.size());
    } else if (Direct) {
      if (!AppendUtf16LEToUtf8(R, Bytes.data() + SegStart, (End - SegStart) / 2)) RefuseHalfPair();
    } else {
      R += DecodeUtf16(F, Own, SegStart, (End - SegStart) & ~size_t(1));
    }
  };
  for (size_t I = 2; I < Bytes.size(); ++I) {
    if (Bytes[I] == 0) {
      Flush(I);
      Compressed = !Compressed;
      SegStart = I + 1;
    }
  }
  Flush(Bytes.size());
}

TBytes TJetColumn::EncodeText(const TJetValue& Value, int32_t MinLength, int32_t MaxLength,
                              bool NoCompression) const {
  const TJetFormat& F = Fmt();
  // A text is stored as the characters it holds: bytes that are no UTF-8
  // (given for a text column) would each become a "?".
  WideString W;
  if (!Value.Value.IsNull()) {
    const std::string S = Value.GetAsString();
    if (!IsWellFormedUtf8(S)) throw EJetValueError("the value is not UTF-8 text");
    W = Utf8ToUtf16(S);
  }
  int32_t Len = static_cast<int32_t>(W.size());
  if (Len > MaxLength || Len < MinLength)
    throw EJetError("Text is wrong length. Max %d, min %d, got %d.", {MaxLength, MinLength, Len});
  if (F.EngineType != jtJet3 && !NoCompression && IsCompressedUnicode &&
      Len <= F.MaxCompressedTextSize && Len > 2) {
    bool Ok = true;
    for (char16_t C : W)
      if (C < 1 || C > 255) { Ok = false; break; }
    if (Ok) {
      TBytes R;
      R.reserve(W.size() + 2);
      R.push_back(0xFF);
      R.push_back(0xFE);
      for (char16_t C : W) R.push_back(static_cast<uint8_t>(C));
      return R;
    }
  }
  Encoding* E = F.TextEncoding ? F.TextEncoding : Encoding::GetUnicode();
  if (F.EngineType != jtJet3 && E->Is<UnicodeEncoding>() && !W.empty() && W[0] == 0xFEFF)
    return EncodeMarkedText(W);
  TBytes R = KeepsC1Bytes(F, E) ? Encode1252KeepingC1(E, W) : E->GetWideBytes(W);
  if (!E->Is<UnicodeEncoding>() && !E->Is<UTF8Encoding>() &&
      Utf8ToUtf16(DecodeWithEncoding(R, 0, static_cast<int32_t>(R.size()), F)) != W)
    // A character the code page lacks would be stored as another one.
    throw EJetError("Text has characters that code page %d cannot hold", {F.CodePage});
  // A Jet3 column's size counts bytes of its code page: where a character
  // takes more than one (UTF-8, the double-byte pages) the characters may
  // fit while the bytes do not.
  if (F.EngineType == jtJet3 && R.size() > size_t(std::max(MaxLength, 0)))
    throw EJetError("Text is wrong length. Max %d, min %d, got %d.",
                    {MaxLength, MinLength, static_cast<int32_t>(std::min<size_t>(R.size(), INT32_MAX))});
  return R;
}

// ---------------------------------------------------------------------------
// Calculated values

TBytes TJetColumn::UnwrapCalculated(TByteView Bytes) {
  if (Bytes.size() < 20)
    throw EJetError("Calculated value of %d bytes is too short", {int32_t(Bytes.size())});
  uint32_t L = static_cast<uint32_t>(ReadUnsignedAt(Bytes, 16, 4, true));
  size_t Avail = Bytes.size() - 20;
  if (L > Avail) L = static_cast<uint32_t>(Avail);
  return TBytes(Bytes.begin() + 20, Bytes.begin() + 20 + L);
}

TBytes TJetColumn::WrapCalculated(const TBytes& Bytes) {
  TBytes R(20 + Bytes.size() + 3, 0);
  PackUnsigned(R.data() + 16, Bytes.size(), 4, joLITTLE_ENDIAN);
  if (!Bytes.empty()) std::memcpy(R.data() + 20, Bytes.data(), Bytes.size());
  return R;
}

// ---------------------------------------------------------------------------
// Conversions

bool TJetColumn::ValueToBoolean(const TJetValue& V) {
  if (V.Value.IsNull()) return false;
  switch (V.DataType) {
    case jdtBoolean: return V.Value.AsBoolean();
    case jdtByte:
    case jdtInteger:
    case jdtLong:
    case jdtBigInt: return V.Value.AsInt64() != 0;
    case jdtCurrency:
    case jdtSingle:
    case jdtDouble: return V.Value.AsDouble() != 0.0;
    default: {
      // Bytes are no Yes/No value, whatever word or number they spell:
      // refused as every number column refuses them.
      if (V.HoldsBytes()) throw EVariantTypeCastError("Invalid variant type cast");
      std::string S = V.Value.IsEmpty() ? std::string("False") : V.GetAsString();
      return TJetValue::TextAsBoolean(S);
    }
  }
}

double TJetColumn::ValueToDouble(const TJetValue& V) {
  if (V.Value.IsNull()) return 0.0;
  switch (V.DataType) {
    case jdtBoolean: return V.Value.AsBoolean() ? -1.0 : 0.0;
    case jdtByte:
    case jdtInteger:
    case jdtLong:
    case jdtBigInt:
    case jdtCurrency:
    case jdtSingle:
    case jdtDouble: return V.Value.AsDouble();
    default: {
      std::string S = V.Value.IsEmpty() ? std::string("0") : V.GetAsString();
      return StrToFloat(S);
    }
  }
}

int16_t TJetColumn::ValueToSmallInt(const TJetValue& V) {
  if (V.Value.IsNull()) return 0;
  if (V.DataType == jdtBoolean) return V.Value.AsBoolean() ? -1 : 0;
  if (V.DataType == jdtByte || V.DataType == jdtInteger || V.DataType == jdtLong ||
      V.DataType == jdtBigInt)
    return static_cast<int16_t>(V.Value.AsInt64());
  return static_cast<int16_t>(RoundToInt64(ValueToDouble(V)));
}

int32_t TJetColumn::ValueToInteger(const TJetValue& V) {
  if (V.Value.IsNull()) return 0;
  if (V.DataType == jdtBoolean) return V.Value.AsBoolean() ? -1 : 0;
  if (V.DataType == jdtByte || V.DataType == jdtInteger || V.DataType == jdtLong ||
      V.DataType == jdtBigInt)
    return static_cast<int32_t>(V.Value.AsInt64());
  return static_cast<int32_t>(RoundToInt64(ValueToDouble(V)));
}

WideString TJetColumn::ValueToWideString(const TJetValue& V) {
  if (V.Value.IsNull()) return WideString();
  return Utf8ToUtf16(V.GetAsString());
}

namespace {

// Whether text of F reads in another code page than Page (of encoding E).
bool ReadsInOtherPage(const TJetFormat* F, const Encoding* E, int32_t Page) noexcept {
  return F && F->EngineType == jtJet3 && E && F->TextEncoding &&
         (F->TextEncoding != E || F->CodePage != Page);
}

// Stored (bytes of a text) read in Page, of encoding E, as
// DecodeInCodePage reads it, but straight into units where E is a code
// page's own converter: its UTF-8 form between would only be read back.
// A text holding a surrogate takes the way through UTF-8, which drops half
// a pair.
WideString ReadKeyText(const TBytes& Stored, TJetEngineType EngineType, int32_t Page, Encoding* E) {
  const int32_t Count = static_cast<int32_t>(Stored.size());
  if (E && typeid(*E) == typeid(CodePageEncoding)) {
    WideString R;
    if (KeepsC1Bytes(EngineType, Page, E)) {
      int32_t Run = 0;
      for (int32_t I = 0; I < Count; ++I) {
        if (!IsUnassigned1252(Stored[size_t(I)])) continue;
        if (I > Run) R += E->GetWideStringRange(Stored, Run, I - Run);
        R += static_cast<char16_t>(Stored[size_t(I)]);
        Run = I + 1;
      }
      if (Count > Run) R += E->GetWideStringRange(Stored, Run, Count - Run);
    } else {
      R = E->GetWideStringRange(Stored, 0, Count);
    }
    if (std::none_of(R.begin(), R.end(), [](char16_t C) { return C >= 0xD800 && C <= 0xDFFF; }))
      return R;
  }
  return Utf8ToUtf16(TJetColumn::DecodeInCodePage(Stored, 0, Count, EngineType, Page, E));
}

}  // namespace

bool TJetColumn::KeyTextIsText() const noexcept { return !ReadsInOtherPage(Format, KeyEncoding, KeyCodePage); }

WideString TJetColumn::KeyText(const WideString& Text) const {
  return KeyTextIn(Text, KeyCodePage, KeyEncoding);
}

WideString TJetColumn::KeyTextIn(const WideString& Text, int32_t Page, Encoding* E) const {
  if (Text.empty() || !ReadsInOtherPage(Format, E, Page)) return Text;
  const TJetFormat& F = *Format;
  TKeyTextMemo& M = KeyTextMemo_;
  if (M.Valid && M.Page == Page && M.KeyEncoding == E && M.TextPage == F.CodePage &&
      M.TextEncoding == F.TextEncoding && M.Text == Text)
    return M.Keyed;
  WideString Keyed;
  TBytes Stored;
  try {
    Stored = KeepsC1Bytes(F, F.TextEncoding) ? Encode1252KeepingC1(F.TextEncoding, Text)
                                             : F.TextEncoding->GetWideBytes(Text);
  } catch (const Exception&) {
    // A text the connection's code page cannot hold is never stored: its
    // key only has to be some key.
    Stored.clear();
    Keyed = Text;
  }
  if (!Stored.empty()) Keyed = ReadKeyText(Stored, F.EngineType, Page, E);
  M.Valid = false;  // a failed copy below leaves no memo half made
  M.Text = Text;
  M.Keyed = Keyed;
  M.Page = Page;
  M.KeyEncoding = E;
  M.TextPage = F.CodePage;
  M.TextEncoding = F.TextEncoding;
  M.Valid = true;
  return Keyed;
}

bool TJetColumn::KeysTellText(const WideString& Text) const {
  if (!Format || Format->EngineType != jtJet3) return true;
  // Read in another page than Page, a text stands for one stored byte
  // string only where each byte reads as a character no other byte reads
  // as.
  // A text of ASCII characters but "?" stands for its own bytes alone
  // under a multi-byte page that reads them as themselves.
  const bool Ascii =
      Format->TextReadsAsciiAsItself &&
      std::all_of(Text.begin(), Text.end(), [](char16_t Ch) { return Ch < 0x80 && Ch != u'?'; });
  auto Tells = [&](int32_t Page, const Encoding* E) {
    return !ReadsInOtherPage(Format, E, Page) || Ascii ||
           (Format->TextReadsByteWise &&
            Text.find_first_of(Format->ReadAlikeChars) == WideString::npos);
  };
  if (!Tells(KeyCodePage, KeyEncoding)) return false;
  if (!PagesDisagree()) return true;
  // The column and the file's header name different pages: the file's keys
  // may have been built in either, so only a text keyed alike in both may
  // narrow a walk.
  return Tells(Format->FileCodePage, Format->FileTextEncoding) && !KeyDependsOnPage(Text);
}

bool TJetColumn::PagesDisagree() const {
  return Format && Format->EngineType == jtJet3 &&
         (KeyCodePage != Format->FileCodePage || KeyEncoding != Format->FileTextEncoding);
}

bool TJetColumn::KeyDependsOnPage(const WideString& Text) const {
  return PagesDisagree() &&
         KeyText(Text) != KeyTextIn(Text, Format->FileCodePage, Format->FileTextEncoding);
}

// ---------------------------------------------------------------------------
// Typed decoders

uint8_t TJetColumn::BytesToByte(TByteView B) {
  CheckLength(B, 1, "Byte");
  return B[0];
}

int16_t TJetColumn::BytesToSmallInt(TByteView B, bool LE) {
  CheckLength(B, 2, "Integer");
  return static_cast<int16_t>(ReadUnsignedAt(B, 0, 2, LE));
}

int32_t TJetColumn::BytesToInteger(TByteView B, bool LE) {
  CheckLength(B, 4, "Long Integer");
  return static_cast<int32_t>(ReadUnsignedAt(B, 0, 4, LE));
}

int64_t TJetColumn::BytesToInt64(TByteView B, bool LE) {
  CheckLength(B, 8, "Large Number");
  return static_cast<int64_t>(ReadUnsignedAt(B, 0, 8, LE));
}

float TJetColumn::BytesToSingle(TByteView B, bool LE) {
  CheckLength(B, 4, "Single");
  return std::bit_cast<float>(static_cast<uint32_t>(ReadUnsignedAt(B, 0, 4, LE)));
}

double TJetColumn::BytesToDouble(TByteView B, bool LE) {
  CheckLength(B, 8, "Double");
  return std::bit_cast<double>(ReadUnsignedAt(B, 0, 8, LE));
}

double TJetColumn::BytesToDateTime(TByteView B, bool LE) {
  CheckLength(B, 8, "Date/Time");
  return std::bit_cast<double>(ReadUnsignedAt(B, 0, 8, LE));
}

bool TJetColumn::IsZeroImage(TByteView B, bool LE, bool* Negative) const {
  bool Zero = false;
  bool Signed = false;
  switch (TypeCode) {
    case jdtNumeric:
      // The sign byte, then the magnitude, whose byte order does not
      // matter to tell a zero.
      Zero = B.size() == 17 && std::all_of(B.begin() + 1, B.end(), [](uint8_t X) { return X == 0; });
      Signed = Zero && (B[0] & 0x80) != 0;
      break;
    case jdtSingle:
    case jdtDouble: {
      // A float is zero when every bit but the sign is 0 (a denormal or a
      // NaN has some bit of its fraction or exponent set). Told from the
      // bytes: every in-place row update asks this of each float column.
      const size_t Width = TypeCode == jdtSingle ? 4 : 8;
      if (B.size() != Width) return false;
      // The bits as a number whose top bit is the sign.
      uint64_t Bits = 0;
      if (LE && std::endian::native == std::endian::little) {
        std::memcpy(&Bits, B.data(), Width);
      } else {
        for (size_t I = 0; I < Width; ++I) Bits |= uint64_t(B[LE ? I : Width - 1 - I]) << (8 * I);
      }
      Bits <<= 64 - 8 * Width;
      Zero = (Bits << 1) == 0;
      Signed = Zero && (Bits >> 63) != 0;
      break;
    }
    default: return false;
  }
  if (Negative) *Negative = Signed;
  return Zero;
}

Currency TJetColumn::BytesToCurrency(TByteView B, bool LE) {
  CheckLength(B, 8, "Currency");
  return Currency::FromRaw(static_cast<int64_t>(ReadUnsignedAt(B, 0, 8, LE)));
}

std::string TJetColumn::BytesToGuid(TByteView B, bool LE) {
  CheckLength(B, 16, "Replication ID");
  TGUID G;
  G.D1 = static_cast<uint32_t>(ReadUnsignedAt(B, 0, 4, LE));
  G.D2 = static_cast<uint16_t>(ReadUnsignedAt(B, 4, 2, LE));
  G.D3 = static_cast<uint16_t>(ReadUnsignedAt(B, 6, 2, LE));
  std::memcpy(G.D4, B.data() + 8, 8);
  return GuidToText(G, /*WithBraces=*/true);
}

Variant TJetColumn::BytesToBinary(TByteView B) { return VarArrayFromBytes(TBytes(B.begin(), B.end())); }

Variant TJetColumn::BytesToDateTimeExt(TByteView B) {
  CheckLength(B, 42, "Date/Time Extended");
  int64_t D = ParseDigits(B, 0, 19, MaxExtendedDay);
  int64_t S = ParseDigits(B, 20, 12, 86399);
  int64_t F = ParseDigits(B, 32, 7, 9999999);
  if (D < 0 || S < 0 || F < 0) throw EJetError("Invalid extended date/time value");
  TExtendedDateTime X;
  X.Days = D;
  X.Seconds = static_cast<int32_t>(S);
  X.Ticks = static_cast<int32_t>(F);
  return Variant(DateTimeExtToString(X));
}

std::string TJetColumn::DateTimeExtToString(const TExtendedDateTime& X) {
  uint16_t Y = 0, M = 0, D = 0;
  if (X.Days >= 0 && X.Days <= MaxExtendedDay) DecodeDayNumber(int32_t(X.Days + 1), Y, M, D);
  char Buf[48];
  std::snprintf(Buf, sizeof(Buf), "%04d-%02d-%02d %02d:%02d:%02d.%07d", Y, M, D, X.Seconds / 3600,
                X.Seconds / 60 % 60, X.Seconds % 60, X.Ticks);
  return Buf;
}

namespace {

// The parts of a value as TJetColumn::TryValueToDateTimeExt reads them;
// PastCalendar for a date or date text that reads as an instant past
// 9999-12-31 23:59:59.9999999 (a fraction rounding past the last one), as
// for a day count past the last day.
TDayCount ExtendedFromValue(const TJetValue& V, const TJetFormat* Format,
                            TJetColumn::TExtendedDateTime& R) {
  const Variant& X = V.Value;
  if (X.IsNull() || X.IsEmpty()) return TDayCount::NoNumber;
  if (IsSQLTimeStampVariant(X)) {
    // The fraction of a time stamp counts microseconds here, as the index
    // key builder reads it.
    TSQLTimeStamp TS = VariantToSQLTimeStamp(X);
    int32_t Day;
    if (!TryDayNumber(TS.Year, TS.Month, TS.Day, Day) || TS.Hour > 23 || TS.Minute > 59 ||
        TS.Second > 59 || TS.Fraction > 999999)
      return TDayCount::NoNumber;
    R.Days = Day - 1;
    R.Seconds = TS.Hour * 3600 + TS.Minute * 60 + TS.Second;
    R.Ticks = static_cast<int32_t>(TS.Fraction) * 10;
    return TDayCount::Taken;
  }
  const uint16_t T = X.VarType();
  const char Sep = Format ? Format->DateTimeSettings.DecimalSeparator : '.';
  // A Date/Time value holds milliseconds.
  if (T == varDate) {
    if (ExtendedFromDateTime(X.AsDouble(), R)) return TDayCount::Taken;
    return std::isnan(X.AsDouble()) ? TDayCount::NoNumber : TDayCount::PastCalendar;
  }
  // Any other number is a day count (days since 1899-12-30, a fraction for
  // the time), a whole one as well as any other, as a Date/Time column takes
  // it; a floating one stands for the decimal of its shortest text.
  if (T == varDouble || T == varSingle || T == varCurrency || VarIsFMTBcd(X) ||
      (VarIsOrdinal(X) && T != varBoolean))
    return ExtendedFromDayCount(V.GetAsDecimalText(), Sep, R);
  if (!VarIsStr(X)) return TDayCount::NoNumber;
  const std::string Text = X.AsString();
  // A NUL is no blank and no part of a date: such a text writes no date.
  if (Text.find('\0') != std::string::npos) return TDayCount::NoNumber;
  const TDayCount Exact =
      ParseExtendedText(Text, Format ? Format->DateTimeSettings : FormatSettings(), R);
  if (Exact != TDayCount::NoNumber) return Exact;
  // Any other date text the format reads, with the fraction of the second
  // after the decimal separator.
  std::string Main = Text;
  int32_t Ticks = 0;
  size_t P = Text.find(Sep);
  // The fraction of a time may follow a comma too, as ISO 8601 writes it.
  if (P == std::string::npos) {
    P = Text.rfind(',');
    if (P != std::string::npos && Text.rfind(':', P) == std::string::npos) P = std::string::npos;
  }
  if (P != std::string::npos) {
    if (!TJetColumn::FractionTicks(Text.substr(P + 1), Ticks)) return TDayCount::NoNumber;
    Main = Text.substr(0, P);
  }
  double DT;
  const bool Ok = Format ? TryStrToDateTime(Main, DT, Format->DateTimeSettings)
                         : TryStrToDateTime(Main, DT);
  if (!Ok) return TDayCount::NoNumber;
  if (!ExtendedFromDateTime(DT, R)) return TDayCount::PastCalendar;
  // The text holds whole seconds: drop the rounding noise of the number.
  if (R.Ticks >= 5000000 && ++R.Seconds == 86400) {
    R.Seconds = 0;
    if (++R.Days > MaxExtendedDay) return TDayCount::PastCalendar;
  }
  R.Ticks = Ticks;
  return CarryWholeSecond(R) ? TDayCount::Taken : TDayCount::PastCalendar;
}

}  // namespace

bool TJetColumn::TryValueToDateTimeExt(const TJetValue& V, const TJetFormat* Format,
                                       TExtendedDateTime& R) {
  return ExtendedFromValue(V, Format, R) == TDayCount::Taken;
}

bool TJetColumn::TryValueToDateTimeExt(const TJetValue& V, const TJetFormat* Format,
                                       TExtendedDateTime& R, bool& PastCalendar) {
  const TDayCount Read = ExtendedFromValue(V, Format, R);
  PastCalendar = Read == TDayCount::PastCalendar;
  return Read == TDayCount::Taken;
}

TBcd TJetColumn::DecodeDecimal(TByteView B, int32_t Scale, bool LE) {
  CheckLength(B, 17, "Decimal");
  bool Negative = (B[0] & 0x80) != 0;
  TBytes Mag(B.begin() + 1, B.begin() + 17);
  if (LE)
    for (size_t G = 0; G < 16; G += 4) std::reverse(Mag.begin() + G, Mag.begin() + G + 4);
  TBigInteger I = TBigInteger::CreateFromBytesRange(Mag, 0, 16);
  if (I.BitCount() == 0) return StrToBcd("0");
  // A 128-bit magnitude has at most 39 digits; a larger scale is corrupt.
  if (Scale < 0 || Scale > 38) throw EJetError("Invalid decimal scale %d", {Scale});
  return BcdFromDigits(I.ToString(), Scale, Negative);
}

TBcd TJetColumn::DecodeCalculatedDecimal(TByteView B) {
  CheckLength(B, 16, "Decimal");
  int32_t Scale = B[2];
  bool Negative = (B[3] & 0x80) != 0;
  if (Scale > 28) throw EJetError("Invalid scale %d of a calculated decimal", {Scale});
  // 96-bit magnitude: 32-bit high part at 4, 64-bit low part at 8.
  TBytes Mag(12);
  for (size_t I = 0; I < 4; ++I) Mag[3 - I] = B[4 + I];
  for (size_t I = 0; I < 8; ++I) Mag[11 - I] = B[8 + I];
  TBigInteger N = TBigInteger::CreateFromBytesRange(Mag, 0, 12);
  if (N.BitCount() == 0) return StrToBcd("0");
  return BcdFromDigits(N.ToString(), Scale, Negative);
}

// ---------------------------------------------------------------------------
// Typed encoders

namespace {

// An integer value that the column's width holds; anything outside it is
// refused rather than stored cut to its low bytes.
int64_t IntegerInRange(const TJetValue& V, int64_t Low, int64_t High) {
  if (V.Value.IsNull()) return 0;
  const int64_t X = V.Value.AsInt64();
  if (X < Low || X > High) throw EJetError("Value is out of range: %s", {ValueInMessage(V.Value.AsString())});
  return X;
}

// A number written out (a text of digits, a decimal) whose value a double
// reads as an infinity: past the range of any float, not an infinity given.
bool IsWrittenPastRange(const TJetValue& V, double D) {
  const uint16_t Kind = V.Value.VarType();
  if (!std::isinf(D) || Kind == varDouble || Kind == varSingle) return false;
  return V.Value.AsString().find_first_of("123456789") != std::string::npos;
}

}  // namespace

TBytes TJetColumn::EncodeByte(const TJetValue& V) {
  return TBytes{static_cast<uint8_t>(IntegerInRange(V, 0, UINT8_MAX))};
}

TBytes TJetColumn::EncodeSmallInt(const TJetValue& V, bool LE) {
  return WriteUnsigned(static_cast<uint16_t>(IntegerInRange(V, INT16_MIN, INT16_MAX)), 2, LE);
}

TBytes TJetColumn::EncodeInteger(const TJetValue& V, bool LE) {
  return WriteUnsigned(static_cast<uint32_t>(IntegerInRange(V, INT32_MIN, INT32_MAX)), 4, LE);
}

TBytes TJetColumn::EncodeInt64(const TJetValue& V, bool LE) {
  return WriteUnsigned(static_cast<uint64_t>(V.GetAsInt64()), 8, LE);
}

TBytes TJetColumn::EncodeSingle(const TJetValue& V, bool LE) {
  // A number that rounds to no finite Single is refused whatever its size:
  // stored, it would read back as an infinity. One that rounds to the
  // largest Single is that Single. An infinity given as one stays itself.
  // The refusal shows the number given: a double as its shortest text, not
  // a rounding that may lie on the other side of the midpoint.
  const double D = V.Value.IsNull() ? 0.0 : V.Value.AsDouble();
  const float F = V.GetAsSingle();
  if (std::isinf(F) && (std::isfinite(D) || IsWrittenPastRange(V, D)))
    throw EJetError("Value is out of range for a Single: %s", {ValueInMessage(V.GetAsDecimalText())});
  // -0 is stored as 0, the number it is: one value for the row and its keys,
  // so a unique index takes only one of them.
  return WriteUnsigned(std::bit_cast<uint32_t>(F == 0.0f ? 0.0f : F), 4, LE);
}

TBytes TJetColumn::EncodeDouble(const TJetValue& V, bool LE) {
  // A number written out (a text of digits, a decimal) past the range of a
  // Double is refused: stored, it would read back as an infinity. An
  // infinity given as one stays itself.
  // -0 is stored as 0, as a Single's is.
  const double D = V.GetAsDouble();
  if (IsWrittenPastRange(V, D))
    throw EJetError("Value is out of range for a Double: %s", {ValueInMessage(V.Value.AsString())});
  return WriteUnsigned(std::bit_cast<uint64_t>(D == 0.0 ? 0.0 : D), 8, LE);
}

TBytes TJetColumn::EncodeDateTime(const TJetValue& V, bool LE) const {
  return WriteUnsigned(std::bit_cast<uint64_t>(V.GetAsDateTime(Format)), 8, LE);
}

TBytes TJetColumn::EncodeStoredDateTime(const TJetValue& V, bool LE) const {
  double D;
  try {
    D = V.GetAsDateTime(Format);
  } catch (const EConvertError&) {
    // The text of a day count past the calendar is refused as that number.
    TExtendedDateTime X;
    const char Sep = Format ? Format->DateTimeSettings.DecimalSeparator : '.';
    if (VarIsStr(V.Value) && DayCountOf(V, Sep, X) == TDayCount::PastCalendar)
      throw PastCalendar(V);
    throw;
  }
  // Decoding gives no day for a number past the calendar: stored, it would
  // make every read of the row fail.
  if (!V.Value.IsNull() && !IsDateTimeInRange(D)) throw PastCalendar(V);
  return WriteUnsigned(std::bit_cast<uint64_t>(D), 8, LE);
}

TBytes TJetColumn::EncodeCurrency(const TJetValue& V, bool LE) {
  return WriteUnsigned(static_cast<uint64_t>(V.GetAsCurrency().Value), 8, LE);
}

TBytes TJetColumn::EncodeGuid(const TJetValue& V, bool LE) {
  TBytes Raw;
  if (V.Value.VarType() == varSharedObject) {
    TSharedObject* O = TSharedObject::FromVariant(V.Value);
    if (O && O->Is<TBlob>()) Raw = static_cast<TBlob*>(O)->GetAsBytes();
    // Any other length is no GUID: cutting or padding would store another.
    if (Raw.size() != 16)
      throw EJetValueError("A GUID needs 16 bytes, found %d", {int32_t(Raw.size())});
    if (!LE) {
      std::reverse(Raw.begin(), Raw.begin() + 4);
      std::reverse(Raw.begin() + 4, Raw.begin() + 6);
      std::reverse(Raw.begin() + 6, Raw.begin() + 8);
    }
    return Raw;
  }
  std::string S = V.GetAsString();
  // The text without braces (what most programs print) is the same GUID.
  if (S.size() == 36 && S[8] == '-') S = "{" + S + "}";
  TGUID G;
  if (!TryParseGuid(S, G)) throw EConvertError(ax::Format("'%s' is not a valid GUID value", {ValueInMessage(S)}));
  TBytes R = WriteUnsigned(G.D1, 4, LE);
  TBytes R2 = WriteUnsigned(G.D2, 2, LE), R3 = WriteUnsigned(G.D3, 2, LE);
  R.insert(R.end(), R2.begin(), R2.end());
  R.insert(R.end(), R3.begin(), R3.end());
  R.insert(R.end(), G.D4, G.D4 + 8);
  return R;
}

TBytes TJetColumn::EncodeDecimal(const TJetValue& V, bool LE) const {
  // Bytes are no number, whatever they spell: refused as every number
  // column refuses them.
  if (V.HoldsBytes()) throw EVariantTypeCastError("Invalid variant type cast");
  std::string Text = V.GetAsDecimalText();
  char Sep = Format ? Format->DateTimeSettings.DecimalSeparator : '.';
  std::string S;
  int32_t FracDigits = 0;
  bool Negative = false;
  auto Invalid = [&]() { return EJetError("%s is not a valid decimal value", {ValueInMessage(Text)}); };
  // The digits are read as every number column reads a text: blanks (codes
  // 1 to 32) around them say nothing, a NUL makes the text no number.
  if (!ParseDayCountDigits(Text, Sep, S, FracDigits, Negative)) throw Invalid();
  // Zeros after the column's scale say nothing: 123.4500 is 123.45.
  while (FracDigits > std::max(Scale, 0) && S.back() == '0') {
    S.pop_back();
    --FracDigits;
  }
  // Leading zeros of the integer part are no digits of the value (0.5 fits
  // a precision of 1).
  size_t Lead = 0;
  while (Lead + size_t(FracDigits) < S.size() && S[Lead] == '0') ++Lead;
  S.erase(0, Lead);
  // Whole digits beyond precision - scale do not fit the column once the
  // fraction is padded to the scale.
  if (static_cast<int32_t>(S.size()) - FracDigits > Precision - Scale || FracDigits > Scale)
    throw Invalid();
  S.append(size_t(Scale - FracDigits), '0');
  if (S.empty()) S.push_back('0');
  TBytes Mag = TBigInteger::CreateFromString(S, 10).ToBytesLength(16);
  if (Mag.size() != 16) throw EJetError("%s is not a valid decimal value", {ValueInMessage(Text)});
  if (LE)
    for (size_t G = 0; G < 16; G += 4) std::reverse(Mag.begin() + G, Mag.begin() + G + 4);
  TBytes R;
  R.reserve(17);
  // Zero has no sign: "-0", "-0.00" and -0.0 are stored as the 0 they read
  // as, so that the row and its index keys (made from this image) agree and
  // a unique key sees one zero.
  const bool IsZero = std::all_of(S.begin(), S.end(), [](char Ch) { return Ch == '0'; });
  R.push_back(Negative && !IsZero ? 0x80 : 0);
  R.insert(R.end(), Mag.begin(), Mag.end());
  return R;
}

TBytes TJetColumn::EncodeCalculatedDecimal(const TJetValue& V) const {
  std::string Text = V.GetAsDecimalText();
  char Sep = Format ? Format->DateTimeSettings.DecimalSeparator : '.';
  // A result computed in double precision carries 15 significant digits;
  // the further digits of the double are its binary form's noise
  // (1234.5678 / 52 is 23.7416884615385, not 23.741688461538462).
  if (V.Value.VarType() == varDouble && std::isfinite(V.Value.AsDouble())) {
    char Digits[32];
    const auto R = std::to_chars(Digits, Digits + sizeof Digits, V.Value.AsDouble(),
                                 std::chars_format::scientific, 14);
    Text.assign(Digits, R.ptr);
    Sep = '.';
  }
  std::string S;
  int32_t FracDigits = 0;
  bool Negative = false;
  if (!ParseDecimalDigits(Text, Sep, S, FracDigits, Negative))
    throw EJetError("%s is not a valid decimal value", {ValueInMessage(Text)});
  // The value's own scale, at most 28 places (further digits are cut).
  while (FracDigits > 0 && S.back() == '0') {
    S.pop_back();
    --FracDigits;
  }
  if (FracDigits > 28) {
    S.erase(S.size() - size_t(FracDigits - 28));
    FracDigits = 28;
  }
  TBigInteger N = TBigInteger::CreateFromString(S, 10);
  if (N.BitCount() > 96) throw EJetError("%s is not a valid decimal value", {ValueInMessage(Text)});
  TBytes Mag = N.ToBytesLength(12);  // big-endian
  if (Mag.size() != 12) throw EJetError("%s is not a valid decimal value", {ValueInMessage(Text)});
  TBytes R(16, 0);
  R[2] = static_cast<uint8_t>(FracDigits);
  R[3] = Negative && N.BitCount() > 0 ? 0x80 : 0;
  // 96-bit magnitude: the high 32 bits at 4, the low 64 bits at 8, each
  // little-endian.
  for (size_t I = 0; I < 4; ++I) R[4 + I] = Mag[3 - I];
  for (size_t I = 0; I < 8; ++I) R[8 + I] = Mag[11 - I];
  return R;
}

namespace {

// What a Date/Time Extended column reads a value given on write as: what no
// date text reads may still be a day count, which the column takes as a
// Date/Time column does.
TDayCount ReadWrittenDateTimeExt(const TJetValue& V, const TJetFormat* Format,
                                 TJetColumn::TExtendedDateTime& X) {
  const char Sep = Format ? Format->DateTimeSettings.DecimalSeparator : '.';
  const TDayCount Read = ExtendedFromValue(V, Format, X);
  return Read == TDayCount::NoNumber ? DayCountOf(V, Sep, X) : Read;
}

}  // namespace

bool TJetColumn::TryWrittenDateTimeExt(const TJetValue& V, const TJetFormat* Format,
                                       TExtendedDateTime& R) {
  return ReadWrittenDateTimeExt(V, Format, R) == TDayCount::Taken;
}

TBytes TJetColumn::EncodeDateTimeExt(const TJetValue& V) const {
  TExtendedDateTime X;
  const TDayCount Count = ReadWrittenDateTimeExt(V, Format, X);
  if (Count == TDayCount::PastCalendar) throw PastCalendar(V);
  if (Count == TDayCount::NoNumber) {
    // Bytes are no date text and no day count: refused as a Date/Time
    // column refuses them.
    if (V.HoldsBytes()) throw EVariantTypeCastError("Invalid variant type cast");
    std::string Shown;
    try {
      Shown = V.GetAsString();
    } catch (const Exception&) {
      Shown = VarTypeAsText(V.Value.VarType());
    }
    throw NoDateAndTime(Shown);
  }
  char Buf[64];
  std::snprintf(Buf, sizeof(Buf), "%019lld:%012d%07d:7", static_cast<long long>(X.Days),
                X.Seconds, X.Ticks);
  TBytes R(Buf, Buf + 41);
  R.push_back(0);
  return R;
}

// ---------------------------------------------------------------------------
// Read and write

std::unique_ptr<TJetValue> TJetColumn::ReadValue(const TBytes& Input, bool LE) {
  auto V = std::make_unique<TJetValue>();
  ReadValueInto(Input, LE, *V);
  return V;
}

void TJetColumn::ReadValueInto(const TBytes& Input, bool LE, TJetValue& Out) {
  TJetCellSink Sink(Out);
  ReadValueTo(Input, LE, Sink);
}

void TJetColumn::ReadValueTo(TByteView Input, bool LE, TJetValueSink& Out) {
  TBytes Unwrapped;
  TByteView Bytes = Input;
  if (IsCalculated && TypeCode != jdtMemo) {
    Unwrapped = UnwrapCalculated(Input);
    Bytes = Unwrapped;
    // A calculated value that was never computed is stored with an empty
    // payload: it has no value.
    if (Unwrapped.empty() && TypeCode != jdtText) return Out.PutNull();
  }
  switch (TypeCode) {
    case jdtBoolean:
      if (!IsCalculated) throw EJetError("Tried to read a boolean from data instead of null mask");
      // A calculated Yes/No keeps a one-byte payload: 0xFF for true.
      CheckLength(Bytes, 1, "Yes/No");
      return Out.PutBoolean(Bytes[0] != 0);
    case jdtByte: return Out.PutByte(BytesToByte(Bytes));
    case jdtInteger: return Out.PutSmallInt(BytesToSmallInt(Bytes, LE));
    case jdtLong: return Out.PutLong(jdtLong, BytesToInteger(Bytes, LE));
    case jdtCurrency: return Out.PutCurrency(BytesToCurrency(Bytes, LE));
    case jdtSingle: return Out.PutSingle(BytesToSingle(Bytes, LE));
    case jdtDouble: return Out.PutDouble(BytesToDouble(Bytes, LE));
    case jdtDateTime: return Out.PutDateTime(BytesToDateTime(Bytes, LE));
    case jdtBinary: return Out.PutOther(jdtBinary, BytesToBinary(Bytes));
    case jdtText: {
      std::string& Text = Out.TextBuffer();
      DecodeTextInto(Bytes, Text);
      return Out.PutText(jdtText, Text);
    }
    case jdtOle: {
      std::unique_ptr<TJetValue> V = ReadOleValue(TBytes(Bytes.begin(), Bytes.end()), LE);
      return Out.PutOther(V->DataType, std::move(V->Value));
    }
    case jdtMemo: {
      std::string& Text = Out.TextBuffer();
      ReadMemoText(Bytes, LE, Text);
      return Out.PutText(jdtMemo, Text);
    }
    case jdtGuid: return Out.PutOther(jdtGuid, Variant(BytesToGuid(Bytes, LE)));
    case jdtNumeric:
      if (IsCalculated && Bytes.size() == 16)
        return Out.PutOther(jdtNumeric, Variant(DecodeCalculatedDecimal(Bytes)));
      if (Bytes.size() >= 17) {
        // Byte 0 holds the sign; four 32-bit words follow, the most
        // significant first, each in the file's byte order.
        uint64_t Words[4];
        for (size_t G = 0; G < 4; ++G)
          Words[G] = UnpackUnsigned(Bytes.data() + 1 + 4 * G, 4,
                                    LE ? joLITTLE_ENDIAN : joBIG_ENDIAN);
        if (Out.PutDecimal((Bytes[0] & 0x80) != 0, Words[0] << 32 | Words[1],
                           Words[2] << 32 | Words[3], Scale))
          return;
      }
      return Out.PutOther(jdtNumeric, Variant(DecodeDecimal(Bytes, Scale, LE)));
    case jdtBigInt: return Out.PutBigInt(BytesToInt64(Bytes, LE));
    case jdtDateTimeExt: return Out.PutOther(jdtDateTimeExt, BytesToDateTimeExt(Bytes));
    case jdtComplex:
      // The cell of a multi-value, attachment or version-history column
      // holds the key of its rows in the column's flat table.
      return Out.PutLong(jdtComplex, BytesToInteger(Bytes, LE));
    case jdtUnsupportedFixed:
    case jdtUnsupported:
      // A type this engine does not know: the stored bytes as they are.
      return Out.PutOther(TypeCode, BytesToBinary(Bytes));
    default: throw EJetError("Unrecognized data type %d", {int32_t(TypeCode)});
  }
}

// NaN is a value of the floating-point columns only; no other column has a
// form for it (a date, a count, a text or a Yes/No would be made up).
void TJetColumn::RefuseNaN(const TJetValue& V) const {
  const uint16_t Kind = V.Value.VarType();
  if ((Kind == varDouble || Kind == varSingle) && std::isnan(V.Value.AsDouble()) &&
      TypeCode != jdtSingle && TypeCode != jdtDouble) {
    EJetValueError E("NaN is not a value of this column");
    try {
      throw E;
    } catch (Exception& Thrown) {
      RethrowNamingColumn(Thrown);
    }
  }
}

TBytes TJetColumn::WriteValue(const TJetValue& Value, int32_t RoomLeft, bool LE) {
  RefuseNaN(Value);
  try {
    return WriteTypedValue(Value, RoomLeft, LE);
  } catch (EJetConstraintError&) {
    // The row's keys, checked before a long value is stored out of the row
    // (TJetTable::BeforeLongValueRows): a refusal of the row, not of this
    // column's value.
    throw;
  } catch (Exception& E) {
    RethrowNamingColumn(E);
  }
}

bool TJetColumn::WriteBoolean(const TJetValue& Value) const {
  RefuseNaN(Value);
  try {
    return ValueToBoolean(Value);
  } catch (Exception& E) {
    RethrowNamingColumn(E);
  }
}

void TJetColumn::RethrowNamingColumn(Exception& E) const {
  E.SetMessage(ax::Format("Column \"%s\": %s", {NulEscaped(Name, '"'), E.Message()}));
  throw;
}

TBytes TJetColumn::WriteTypedValue(const TJetValue& Value, int32_t RoomLeft, bool LE) {
  TBytes R;
  switch (TypeCode) {
    case jdtBoolean:
      if (!IsCalculated) throw EJetError("Tried to write a boolean to data instead of null mask");
      R = TBytes{static_cast<uint8_t>(ValueToBoolean(Value) ? 0xFF : 0x00)};
      break;
    case jdtByte: R = EncodeByte(Value); break;
    case jdtInteger: R = EncodeSmallInt(Value, LE); break;
    case jdtLong: R = EncodeInteger(Value, LE); break;
    case jdtCurrency: R = EncodeCurrency(Value, LE); break;
    case jdtSingle: R = EncodeSingle(Value, LE); break;
    case jdtDouble: R = EncodeDouble(Value, LE); break;
    case jdtDateTime: R = EncodeStoredDateTime(Value, LE); break;
    case jdtText: R = EncodeText(Value, 0, LengthInUnits(), false); break;
    case jdtGuid: R = EncodeGuid(Value, LE); break;
    case jdtNumeric: R = IsCalculated ? EncodeCalculatedDecimal(Value) : EncodeDecimal(Value, LE); break;
    case jdtBigInt: R = EncodeInt64(Value, LE); break;
    case jdtDateTimeExt: R = EncodeDateTimeExt(Value); break;
    case jdtBinary:
      // The bytes as they are, never more than the column holds.
      R = ValueToBytes(Value);
      if (static_cast<int32_t>(R.size()) > Length)
        throw EJetError("Value too big for column, max %d, got %d", {Length, int32_t(R.size())});
      break;
    case jdtMemo: return WriteMemoValue(Value, RoomLeft, LE);
    case jdtOle: return WriteOleValue(Value, RoomLeft, LE);
    // The cell of a complex column is the Long Integer key of its rows.
    case jdtComplex: R = EncodeInteger(Value, LE); break;
    case jdtUnsupportedFixed:
    case jdtUnsupported:
      // A type this engine does not know keeps the bytes it was read as.
      R = ValueToBytes(Value);
      break;
    default: throw EJetError("Unrecognized data type %d", {int32_t(TypeCode)});
  }
  if (IsCalculated && TypeCode != jdtMemo) R = WrapCalculated(R);
  return R;
}

}  // namespace ax
