// Content octets of ASN.1 values: reading and writing by data type, and the
// tag and length octets of headers.
#include <algorithm>
#include <limits>

#include "core/CREncoding.h"
#include "core/CRFunctions.Text.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScASN1.h"
#include "crypto/ScConsts.h"

namespace ax {

// Indexed by TScASN1DataType, so its order must follow that enumeration entry for entry.
// TagToDataType returns the first index whose Tag matches a header's tag. The 0x3F entries are
// never matched, because that tag is refused before the search.
const TASN1ClassInfo ASN1ClassInfos[ScASN1DataTypeCount] = {
    {0x3F, "ANY"},         {0x3F, "ARRAY"},        {0x3F, "CHOICE"},       {0x3F, "CHOICE"},
    {0x01, "BOOL"},        {0x02, "INT"},          {0x03, "BIT"},          {0x04, "OCTSTR"},
    {0x05, "NULL"},        {0x06, "OID"},          {0x0A, "ENUM"},         {0x0C, "UTF8STR"},
    {0x12, "NUMERICSTR"},  {0x13, "PRINTABLESTR"}, {0x14, "TELETEXSTR"},   {0x15, "VIDEOTEXSTR"},
    {0x16, "IA5STR"},      {0x19, "GRAPHICSTR"},   {0x1A, "VISIBLESTR"},   {0x1B, "GENERALSTR"},
    {0x1C, "UNIVERSALSTR"}, {0x1E, "BMPSTR"},      {0x17, "UTCTIME"},      {0x18, "GENTIME"},
    {0x30, "SEQ"},         {0x31, "SET"},
};

namespace {

[[noreturn]] void CannotConvert() { throw EScError(seCannotConvert); }
[[noreturn]] void WrongFormat() { throw EScError(seWrongDataFormat); }

// A range test on the enumeration. It holds only while every type whose content is taken as plain
// octets lies between these two values in the enumeration.
bool IsByteString(TScASN1DataType T) {
  return T >= dtNumericString && T <= dtGeneralString;
}

// Two uppercase digits per octet, high half first: {0x0A, 0xFF} gives "0AFF".
std::string HexUpper(const uint8_t* P, size_t N) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string S;
  S.reserve(N * 2);
  for (size_t I = 0; I < N; ++I) {
    S += kHex[P[I] >> 4];
    S += kHex[P[I] & 15];
  }
  return S;
}

// UniversalString is UCS-4, four octets per character, big-endian.
std::u32string Ucs4Of(const TBytes& C) {
  // Content whose length is not a multiple of four cannot be split into characters and is refused.
  if (C.size() % 4 != 0) WrongFormat();
  std::u32string R;
  for (size_t I = 0; I < C.size(); I += 4) {
    const char32_t V = (char32_t(C[I]) << 24) | (char32_t(C[I + 1]) << 16) |
                       (char32_t(C[I + 2]) << 8) | char32_t(C[I + 3]);
    // Values beyond 0x10FFFF and surrogate values have no UTF-8 or UTF-16 form, so they are
    // refused here rather than passed on to the encoder.
    if (V > 0x10FFFF || (V >= 0xD800 && V <= 0xDFFF)) WrongFormat();
    R += V;
  }
  return R;
}

// No range test on the way out: each value's four octets are written most significant first.
TBytes Ucs4Bytes(const std::u32string& S) {
  TBytes B;
  B.reserve(S.size() * 4);
  for (char32_t V : S) {
    B.push_back(uint8_t(V >> 24));
    B.push_back(uint8_t(V >> 16));
    B.push_back(uint8_t(V >> 8));
    B.push_back(uint8_t(V));
  }
  return B;
}

std::u32string CodePointsOfUtf8(const std::string& S) {
  std::u32string R;
  for (size_t I = 0; I < S.size();) {
    const detail::TUtf8Piece P = detail::DecodeUtf8(S, I);
    // Any piece that DecodeUtf8 reports as Raw makes the whole conversion fail with
    // seCannotConvert, rather than the octet being passed through.
    if (P.Raw) CannotConvert();
    R += P.Code;
    I += P.Len;
  }
  return R;
}

// Goes through UTF-8, so the same Raw test applies to wide text.
std::u32string CodePointsOfUtf16(const WideString& W) { return CodePointsOfUtf8(Utf16ToUtf8(W)); }

std::string Utf8OfCodePoints(const std::u32string& S) {
  std::string R;
  for (char32_t C : S) detail::EncodeUtf8(C, R);
  return R;
}

WideString Utf16BEOf(const TBytes& C) {
  WideString W;
  W.reserve(C.size() / 2);
  // Octets are read in big-endian pairs. A lone final octet is not read, and surrogate pairs pass
  // through as two units.
  for (size_t I = 0; I + 1 < C.size(); I += 2) W += char16_t((C[I] << 8) | C[I + 1]);
  return W;
}

TBytes Utf16BEBytes(const WideString& W) {
  TBytes B;
  B.reserve(W.size() * 2);
  for (char16_t U : W) {
    B.push_back(uint8_t(U >> 8));
    B.push_back(uint8_t(U));
  }
  return B;
}

// Reads N ASCII digits from position At as a decimal number; "0612" gives 612. Any other octet
// raises seWrongDataFormat. The caller must make sure At + N is within C, which DateTimeOf does
// through its length test.
uint16_t Digits(const TBytes& C, size_t At, size_t N) {
  uint16_t V = 0;
  for (size_t I = At; I < At + N; ++I) {
    if (C[I] < '0' || C[I] > '9') WrongFormat();
    V = uint16_t(V * 10 + (C[I] - '0'));
  }
  return V;
}

// Writes the last N decimal digits of Value, zero-padded: 7 with N = 2 gives "07", and 2024 with N
// = 2 gives "24".
void PutDigits(TBytes& Out, unsigned Value, int N) {
  for (int I = N - 1; I >= 0; --I) {
    unsigned D = Value;
    for (int K = 0; K < I; ++K) D /= 10;
    Out.push_back(uint8_t('0' + D % 10));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Headers

bool TScASN1Header::TagToDataType(uint8_t Tag, TScASN1DataType& DataType) {
  if (Tag == 0x3F) return false;
  for (int I = 0; I < ScASN1DataTypeCount; ++I)
    if (ASN1ClassInfos[I].Tag == Tag) {
      DataType = TScASN1DataType(I);
      return true;
    }
  return false;
}

// Counts one tag octet and one length octet, plus the big-endian octets of a long length. 100
// gives 2; 300 (0x012C) gives 4. Negative lengths count as short.
int32_t TScASN1Header::GetHeaderSize(int64_t Length) {
  if (Length < 128) return 2;
  int32_t N = 0;
  for (uint64_t L = uint64_t(Length); L; L >>= 8) ++N;
  return 2 + N;
}

void TScASN1Header::WriteLength(TBytes& Out, int64_t Length) {
  if (Length < 128) {
    // A negative length is written as 0.
    Out.push_back(uint8_t(Length < 0 ? 0 : Length));
    return;
  }
  const int32_t N = GetHeaderSize(Length) - 2;
  // Long form: 0x80 plus the count of length octets, then the length most significant octet first.
  // For 300 this gives 82 01 2C.
  Out.push_back(uint8_t(0x80 + N));
  for (int32_t I = N - 1; I >= 0; --I) Out.push_back(uint8_t(uint64_t(Length) >> (8 * I)));
}

// Moves Pos past the length octets. The lone octet 0x80 gives -1, and a caller must treat that as
// having no definite length. More than eight length octets, octets past End, or a value above the
// int64 maximum raise seWrongDataFormat.
int64_t TScASN1Header::ReadLength(const uint8_t* Data, int64_t& Pos, int64_t End) {
  if (Pos >= End) WrongFormat();
  const uint8_t First = Data[Pos++];
  if (First < 0x80) return First;
  if (First == 0x80) return -1;
  const int N = First & 0x7F;
  if (N > 8 || Pos + N > End) WrongFormat();
  uint64_t L = 0;
  for (int I = 0; I < N; ++I) L = (L << 8) | Data[Pos++];
  if (L > uint64_t(std::numeric_limits<int64_t>::max())) WrongFormat();
  return int64_t(L);
}

// ---------------------------------------------------------------------------
// Reading

TBytes TScASN1Reader::ReadContent(TStream* Stream, const TScLexemData& D) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  const int64_t Start = D.Offset + D.HeaderSize;
  // Written as Size > Stream size - Start so that a large Size cannot overflow Start + Size.
  if (D.Size < 0 || Start < 0 || D.Size > Stream->Size() - Start) WrongFormat();
  TBytes C(size_t(D.Size));
  if (D.Size == 0) return C;
  if (const auto* M = dynamic_cast<const TCustomMemoryStream*>(Stream)) {
    // Read where the octets lie, leaving the stream's position alone: a
    // parsed tree (a stored certificate's) is read by several threads at
    // once, and one position shared by them would hand a reader the octets
    // another thread moved it to.
    const auto* From = static_cast<const uint8_t*>(M->Memory()) + Start;
    std::copy(From, From + D.Size, C.begin());
    return C;
  }
  // Other streams are read through their shared position, which is left at the end of the content.
  Stream->SetPosition(Start);
  Stream->ReadBuffer(C.data(), D.Size);
  return C;
}

TBytes TScASN1Reader::ReadAsBytes(TStream* Stream, const TScLexemData& D) {
  TBytes C = ReadContent(Stream, D);
  // A bit string's first content octet is dropped, leaving only the bit octets. With no octets
  // after it, the result is empty.
  if (D.DataType == dtBit) {
    if (C.size() <= 1) return TBytes();
    C.erase(C.begin());
  }
  return C;
}

bool TScASN1Reader::ReadAsBoolean(TStream* Stream, const TScLexemData& D) {
  if (D.DataType != dtBoolean) CannotConvert();
  const TBytes C = ReadContent(Stream, D);
  // Empty content is false; any non-zero first octet is true.
  return !C.empty() && C[0] != 0;
}

int64_t TScASN1Reader::IntegerOf(const TBytes& C, TScASN1DataType DataType) {
  // More than eight octets cannot fit in int64 and are refused. Empty content gives 0.
  if ((DataType != dtInteger && DataType != dtEnumerated) || C.size() > 8) CannotConvert();
  if (C.empty()) return 0;
  // Two's complement: the first octet's top bit is the sign.
  uint64_t V = (C[0] & 0x80) ? ~uint64_t(0) : 0;
  for (uint8_t B : C) V = (V << 8) | B;
  return int64_t(V);
}

int64_t TScASN1Reader::ReadAsInteger(TStream* Stream, const TScLexemData& D) {
  // The size is tested before reading, so oversized content is never copied.
  if ((D.DataType != dtInteger && D.DataType != dtEnumerated) || D.Size > 8) CannotConvert();
  return IntegerOf(ReadContent(Stream, D), D.DataType);
}

TBytes TScASN1Reader::ReadAsBigInteger(TStream* Stream, const TScLexemData& D) {
  if (D.DataType != dtInteger) CannotConvert();
  TBytes C = ReadContent(Stream, D);
  size_t Lead = 0;
  while (Lead + 1 < C.size() && C[Lead] == 0) ++Lead;
  C.erase(C.begin(), C.begin() + Lead);
  return C;
}

std::string TScASN1Reader::OIDOf(const TBytes& C) {
  std::string R;
  size_t I = 0;
  bool First = true;
  while (I < C.size()) {
    // A sub-identifier in base 128, most significant group first; a leading
    // 80 octet is no minimal form and is refused.
    if (C[I] == 0x80) WrongFormat();
    uint64_t V = 0;
    for (;;) {
      // A final octet with its top bit set leaves a sub-identifier unfinished, so the content is
      // refused.
      if (I >= C.size()) WrongFormat();
      const uint8_t B = C[I++];
      V = (V << 7) | (B & 0x7F);
      // Stops the value from growing without limit. The bound leaves room for the first
      // sub-identifier, whose second arc may reach 2^31 - 1 once 80 is taken off.
      if (V >= (uint64_t(1) << 31) + 80) WrongFormat();
      if (!(B & 0x80)) break;
    }
    if (First) {
      // The first sub-identifier carries the first two arcs.
      uint64_t Arc1 = V < 40 ? 0 : (V < 80 ? 1 : 2);
      const uint64_t Arc2 = V - 40 * Arc1;
      if (Arc2 >= (uint64_t(1) << 31)) WrongFormat();
      R = std::to_string(Arc1);
      R += '.';
      R += std::to_string(Arc2);
      First = false;
    } else {
      if (V >= (uint64_t(1) << 31)) WrongFormat();
      R += '.';
      R += std::to_string(V);
    }
  }
  return R;
}

std::string TScASN1Reader::ReadAsOID(TStream* Stream, const TScLexemData& D) {
  if (D.DataType != dtObjectIdentifier) CannotConvert();
  return OIDOf(ReadContent(Stream, D));
}

TDateTime TScASN1Reader::DateTimeOf(const TBytes& C, TScASN1DataType DataType) {
  if (C.empty()) return 0;
  uint16_t Year;
  size_t P;
  // Only forms with seconds and a closing Z are read. UTCTime must be 13 octets (YYMMDDhhmmssZ)
  // and GeneralizedTime 15 (YYYYMMDDhhmmssZ); fractions, offsets or other lengths raise
  // seCannotConvert.
  if (DataType == dtUTCTime && C.size() == 13) {
    const uint16_t YY = Digits(C, 0, 2);
    // Two-digit years 50 to 99 fall in the 1900s and 00 to 49 in the 2000s: "49" gives 2049 and
    // "50" gives 1950.
    Year = uint16_t(YY > 49 ? 1900 + YY : 2000 + YY);
    P = 2;
  } else if (DataType == dtGeneralizedTime && C.size() == 15) {
    Year = Digits(C, 0, 4);
    P = 4;
  } else {
    CannotConvert();
  }
  if (C.back() != 'Z') WrongFormat();
  const uint16_t Month = Digits(C, P, 2), Day = Digits(C, P + 2, 2);
  const uint16_t Hour = Digits(C, P + 4, 2), Min = Digits(C, P + 6, 2), Sec = Digits(C, P + 8, 2);
  return EncodeDateTime(Year, Month, Day, Hour, Min, Sec, 0);
}

TDateTime TScASN1Reader::ReadAsDateTime(TStream* Stream, const TScLexemData& D) {
  if (D.DataType != dtUTCTime && D.DataType != dtGeneralizedTime) CannotConvert();
  return DateTimeOf(ReadContent(Stream, D), D.DataType);
}

std::string TScASN1Reader::StringOf(const TBytes& C, TScASN1DataType T) {
  switch (T) {
    // Integers come out as the hexadecimal of their content octets, {0x01, 0x00} giving "0100".
    // Types not handled below come out as blank-separated hexadecimal.
    case dtBoolean: return (!C.empty() && C[0] != 0) ? "True" : "False";
    case dtInteger:
    case dtEnumerated: return HexUpper(C.data(), C.size());
    case dtBit: return C.size() <= 1 ? std::string() : HexUpper(C.data() + 1, C.size() - 1);
    case dtNull: return std::string();
    case dtObjectIdentifier: return OIDOf(C);
    case dtUniversalString: return Utf8OfCodePoints(Ucs4Of(C));
    case dtBMPString: return Utf16ToUtf8(Utf16BEOf(C));
    case dtUTCTime:
    case dtGeneralizedTime: return DateTimeToStr(DateTimeOf(C, T));
    default: break;
  }
  if (T == dtUTF8String || IsByteString(T)) return std::string(C.begin(), C.end());
  return BytesToHexSeparated(C, " ");
}

std::string TScASN1Reader::ReadAsString(TStream* Stream, const TScLexemData& D) {
  return StringOf(ReadContent(Stream, D), D.DataType);
}

WideString TScASN1Reader::WideStringOf(const TBytes& C, TScASN1DataType T) {
  // Content of the byte-string types is decoded as UTF-8 as well.
  if (T == dtUTF8String || IsByteString(T)) return Utf8ToUtf16(C.data(), C.size());
  if (T == dtUniversalString) {
    std::string U = Utf8OfCodePoints(Ucs4Of(C));
    return Utf8ToUtf16(U);
  }
  if (T == dtBMPString) return Utf16BEOf(C);
  return Utf8ToUtf16(StringOf(C, T));
}

WideString TScASN1Reader::ReadAsWideString(TStream* Stream, const TScLexemData& D) {
  return WideStringOf(ReadContent(Stream, D), D.DataType);
}

// ---------------------------------------------------------------------------
// Writing

void TScASN1Writer::WriteAsBytes(TScLexemData& D, const TBytes& Value) {
  // No type test: bit strings get a leading 0 octet before the value, and every other type takes
  // the octets as they are.
  if (D.DataType == dtBit) {
    D.Data.assign(1, 0);
    D.Data.insert(D.Data.end(), Value.begin(), Value.end());
  } else {
    D.Data = Value;
  }
}

void TScASN1Writer::WriteAsBoolean(TScLexemData& D, bool Value) {
  if (D.DataType != dtBoolean) CannotConvert();
  D.Data.assign(1, Value ? 0x01 : 0x00);
}

void TScASN1Writer::WriteAsInteger(TScLexemData& D, int64_t Value) {
  if (D.DataType != dtInteger && D.DataType != dtEnumerated) CannotConvert();
  // Minimal two's complement: drop leading octets that only repeat the sign.
  TBytes B(8);
  for (int I = 0; I < 8; ++I) B[size_t(I)] = uint8_t(uint64_t(Value) >> (56 - 8 * I));
  size_t Lead = 0;
  // Drops a leading 00 before an octet with its top bit clear, and a leading FF before one with it
  // set, always keeping at least one octet. 128 gives 00 80, -129 gives FF 7F, 0 gives 00, and -1
  // gives FF.
  while (Lead < 7 && ((B[Lead] == 0x00 && !(B[Lead + 1] & 0x80)) ||
                      (B[Lead] == 0xFF && (B[Lead + 1] & 0x80))))
    ++Lead;
  D.Data.assign(B.begin() + Lead, B.end());
}

void TScASN1Writer::WriteAsBigInteger(TScLexemData& D, const TBytes& Value) {
  if (D.DataType != dtInteger) CannotConvert();
  D.Data.clear();
  // A zero octet is put in front when the top bit is set, so the value still reads as positive. An
  // empty value becomes a single 00.
  if (Value.empty() || (Value[0] & 0x80)) D.Data.push_back(0);
  D.Data.insert(D.Data.end(), Value.begin(), Value.end());
}

TBytes TScASN1Writer::OIDContent(const std::string& Value) {
  std::vector<uint64_t> Arcs;
  uint64_t Cur = 0;
  bool HaveDigit = false;
  // Each arc is a decimal number below 2^31. An empty arc, as in "1..2", ".1" or "1.", and any
  // character other than a digit or a dot raise seCannotConvert.
  for (char C : Value) {
    if (C == '.') {
      if (!HaveDigit) CannotConvert();
      Arcs.push_back(Cur);
      Cur = 0;
      HaveDigit = false;
    } else if (C >= '0' && C <= '9') {
      Cur = Cur * 10 + uint64_t(C - '0');
      if (Cur >= (uint64_t(1) << 31)) CannotConvert();
      HaveDigit = true;
    } else {
      CannotConvert();
    }
  }
  if (!HaveDigit) CannotConvert();
  Arcs.push_back(Cur);
  // Two to 32 arcs are allowed, the first at most 2, and the second below 40 when the first is 0
  // or 1, so that the combined first sub-identifier decodes back to the same pair.
  if (Arcs.size() < 2 || Arcs.size() > 32 || Arcs[0] > 2 || (Arcs[0] < 2 && Arcs[1] >= 40))
    CannotConvert();
  TBytes Out;
  // Base 128, most significant group first, with the top bit set on every octet but the last: 300
  // gives 82 2C.
  auto Put = [&](uint64_t V) {
    uint8_t Groups[10];
    int N = 0;
    do {
      Groups[N++] = uint8_t(V & 0x7F);
      V >>= 7;
    } while (V);
    while (N > 1) Out.push_back(uint8_t(Groups[--N] | 0x80));
    Out.push_back(Groups[0]);
  };
  // The first two arcs share one sub-identifier, itself in base 128.
  Put(Arcs[0] * 40 + Arcs[1]);
  for (size_t I = 2; I < Arcs.size(); ++I) Put(Arcs[I]);
  // Content over 128 octets is refused.
  if (Out.size() > 128) CannotConvert();
  return Out;
}

void TScASN1Writer::WriteAsOID(TScLexemData& D, const std::string& Value) {
  D.Data = OIDContent(Value);
}

void TScASN1Writer::WriteAsDateTime(TScLexemData& D, TDateTime Value) {
  uint16_t Y, Mo, Da, H, Mi, S, Ms;
  // Milliseconds are decoded but not written, so the time is cut to whole seconds.
  DecodeDateTime(Value, Y, Mo, Da, H, Mi, S, Ms);
  TBytes Out;
  if (D.DataType == dtUTCTime) {
    // A two-digit year stands for 1950 to 2049 only.
    if (Y < 1950 || Y > 2049) CannotConvert();
    PutDigits(Out, Y % 100, 2);
  } else if (D.DataType == dtGeneralizedTime) {
    if (Y > 9999) CannotConvert();
    PutDigits(Out, Y, 4);
  } else {
    CannotConvert();
  }
  PutDigits(Out, Mo, 2);
  PutDigits(Out, Da, 2);
  PutDigits(Out, H, 2);
  PutDigits(Out, Mi, 2);
  PutDigits(Out, S, 2);
  Out.push_back('Z');
  D.Data = std::move(Out);
}

uint8_t TScASN1Writer::HexDigitValue(char C) noexcept {
  if (C >= '0' && C <= '9') return uint8_t(C - '0');
  if (C >= 'A' && C <= 'F') return uint8_t(C - 'A' + 10);
  if (C >= 'a' && C <= 'f') return uint8_t(C - 'a' + 10);
  // Any other character counts as 0.
  return 0;
}

void TScASN1Writer::WriteAsString(TScLexemData& D, const std::string& Value) {
  const TScASN1DataType T = D.DataType;
  switch (T) {
    case dtBoolean: {
      bool B;
      // True and False are matched without regard to case. Other text goes to StrToBool, whose
      // errors pass on to the caller.
      if (SameText(Value, "True"))
        B = true;
      else if (SameText(Value, "False"))
        B = false;
      else
        B = StrToBool(Value);
      WriteAsBoolean(D, B);
      return;
    }
    case dtInteger:
    // The hexadecimal goes in as given, not reduced to minimal form.
    case dtEnumerated: D.Data = HexToBytes(Value); return;
    case dtBit:
      D.Data.assign(1, 0);
      {
        const TBytes B = HexToBytes(Value);
        D.Data.insert(D.Data.end(), B.begin(), B.end());
      }
      return;
    case dtNull: D.Data.clear(); return;
    case dtObjectIdentifier: WriteAsOID(D, Value); return;
    case dtUniversalString: D.Data = Ucs4Bytes(CodePointsOfUtf8(Value)); return;
    case dtBMPString: D.Data = Utf16BEBytes(Utf8ToUtf16(Value)); return;
    case dtUTCTime:
    case dtGeneralizedTime: WriteAsDateTime(D, StrToDateTime(Value)); return;
    default: break;
  }
  if (T == dtUTF8String || IsByteString(T)) {
    D.Data.assign(Value.begin(), Value.end());
    return;
  }
  // Hexadecimal pairs; one blank or colon after a pair is skipped.
  TBytes Out;
  size_t I = 0;
  // Hexadecimal pairs are read from the start: "0A:FF 10" gives 0A FF 10. A lone final character
  // is not read.
  while (I + 1 < Value.size()) {
    Out.push_back(uint8_t(HexDigitValue(Value[I]) << 4 | HexDigitValue(Value[I + 1])));
    I += 2;
    if (I < Value.size() && (Value[I] == ' ' || Value[I] == ':')) ++I;
  }
  D.Data = std::move(Out);
}

void TScASN1Writer::WriteAsWideString(TScLexemData& D, const WideString& Value) {
  const TScASN1DataType T = D.DataType;
  if (T == dtUTF8String || IsByteString(T)) {
    const std::string U = Utf16ToUtf8(Value);
    D.Data.assign(U.begin(), U.end());
  } else if (T == dtUniversalString) {
    D.Data = Ucs4Bytes(CodePointsOfUtf16(Value));
  } else if (T == dtBMPString) {
    D.Data = Utf16BEBytes(Value);
  } else {
    // Other types are written through UTF-8 by WriteAsString, following its rules.
    WriteAsString(D, Utf16ToUtf8(Value));
  }
}

}  // namespace ax
