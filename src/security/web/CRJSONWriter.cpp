/*
 * Implements the stream-backed writer and the compact JSON text writer, with helpers for double
 * text, strict number checks, UTF-8 checks and date-time conversion. TJSONStreamWriter keeps a
 * stream pointer and, when it owns that stream, a unique_ptr to it; every byte goes out through
 * Put. TJSONTextWriter writes tokens and records the last one in LastTag_, which
 * WriteValueSeparator uses to skip a comma after an opening brace, bracket or another comma, and
 * which WriteObjectEnd uses to take back a trailing comma. CalcSize predicts the text length of a
 * tree without writing it. GetBytes and GetText read back whatever the stream holds.
 */
#include "security/web/CRJSONWriter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/CREncoding.h"
#include "crypto/CRBase64.h"
#include "rtl/Classes.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"

namespace ax {

TJSONStreamWriter::~TJSONStreamWriter() = default;

void TJSONStreamWriter::SetStream(TStream* AStream) {
  // Returning early here matters: if the same owned stream were passed, the reset below would free
  // it while Stream_ still pointed to it.
  if (AStream == Stream_) return;
  // An owned stream is freed before the new one is attached; a stream given here is never owned.
  Owned_.reset();
  Stream_ = AStream;
}

void TJSONStreamWriter::OwnStream(std::unique_ptr<TStream> S) {
  // The raw pointer is taken before the move, because S is empty once it has been moved.
  Stream_ = S.get();
  Owned_ = std::move(S);
}

void TJSONStreamWriter::Clear() {
  // Clear needs an attached stream and throws rather than dereferencing a null one.
  if (!Stream_) throw EAssertionFailed("Assertion failed");
  Stream_->SetSize(0);
  Stream_->SetPosition(0);
}

void TJSONStreamWriter::Put(const void* P, size_t N) {
  // Zero-length writes skip the stream call; any other write requires an attached stream, since
  // Stream_ is not checked.
  if (N) Stream_->WriteBuffer(P, int64_t(N));
}

// ---------------------------------------------------------------------------

AnsiString JSONDoubleText(double Value) {
  // An empty result stands for NaN and the infinities: WriteDouble turns it into null, and
  // CalcSize counts it as 4 characters.
  if (!std::isfinite(Value)) return {};
  char Buf[64];
  // to_chars with no format gives the shortest text that reads back to the same double; 64 bytes
  // is more than that text can take.
  auto R = std::to_chars(Buf, Buf + sizeof Buf, Value);
  AnsiString S(Buf, R.ptr);
  // Whole numbers get ".0", so 3.0 becomes "3.0" and not "3"; "1e+21" already holds an 'e' and is
  // left as it is.
  if (S.find_first_of(".e") == AnsiString::npos) S += ".0";
  return S;
}

// Walks the strict grammar: optional minus, integer part, optional fraction, optional exponent,
// then nothing more. For example "-0.5e+3" passes, while "1." fails at the fraction digit and "+1"
// fails at the first digit.
bool IsStrictJSONNumber(const AnsiString& T) {
  size_t I = 0, N = T.size();
  auto Digit = [&](size_t K) { return K < N && T[K] >= '0' && T[K] <= '9'; };
  if (I < N && T[I] == '-') ++I;
  if (!Digit(I)) return false;
  // A leading zero stands alone, so in "012" the scan stops at index 1 and the final I == N check
  // fails.
  if (T[I] == '0') ++I; else while (Digit(I)) ++I;
  if (I < N && T[I] == '.') {
    ++I;
    if (!Digit(I)) return false;
    while (Digit(I)) ++I;
  }
  if (I < N && (T[I] == 'e' || T[I] == 'E')) {
    ++I;
    if (I < N && (T[I] == '+' || T[I] == '-')) ++I;
    if (!Digit(I)) return false;
    while (Digit(I)) ++I;
  }
  return I == N;
}

namespace {

// A timestamp's time and increment are unsigned 32-bit numbers, held in
// 32-bit integers of the same bits; a missing one is 0.
uint32_t TimestampPart(const TCRJSONInt32* Part) { return Part ? uint32_t(Part->Value) : 0; }

// The length of a timestamp part's text; nothing for a missing part.
int64_t TimestampPartSize(const TCRJSONInt32* Part) {
  // Counts the unsigned text, so a part holding -1 is written as 4294967295, which is 10
  // characters.
  return Part ? int64_t(std::to_string(TimestampPart(Part)).size()) : 0;
}

constexpr int64_t kUnixEpochDays = 719163;  // time-stamp date of 1970-01-01
}

int64_t JSONDateTimeToMSecs(double Value) {
  const TTimeStamp TS = DateTimeToTimeStamp(Value);
  // Example: 1970-01-02 00:00:01 gives Date 719164 and Time 1000, so the result is 1 × 86400000 +
  // 1000 = 86401000.
  return (int64_t(TS.Date) - kUnixEpochDays) * MSecsPerDay + TS.Time;
}

double JSONMSecsToDateTime(int64_t MSecs) {
  // Years 1..9999 span fewer than 3.2e17 ms: anything beyond is no date-time.
  if (MSecs < -62135596800000LL || MSecs > 253402300799999LL) throw JSONException("Invalid DateTime");
  // Shifts the milliseconds back onto the time-stamp base by adding the epoch days in
  // milliseconds; an input of 0 becomes 719163 days, which is 1970-01-01.
  return TimeStampToDateTime(MSecsToTimeStamp(double(MSecs + kUnixEpochDays * int64_t(MSecsPerDay))));
}

// ---------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at S[I] (lead byte 0x80 or
// above), or 0 when it is not one: no overlong forms, surrogates or values
// above U+10FFFF.
size_t Utf8SequenceLength(const AnsiString& S, size_t I) {
  // B returns 0 past the end, so a sequence cut short fails the continuation test instead of
  // reading out of range.
  const auto B = [&](size_t K) { return K < S.size() ? static_cast<unsigned char>(S[K]) : 0u; };
  const unsigned C = B(I);
  const auto Cont = [&](size_t K) { return (B(K) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 can only start overlong forms, so two-byte leads begin at 0xC2;
  // 0x80–0xC1 and 0xF5 and above fall through to 0.
  if (C >= 0xC2 && C <= 0xDF) return Cont(I + 1) ? 2 : 0;
  if (C >= 0xE0 && C <= 0xEF) {
    const unsigned C1 = B(I + 1);
    // After 0xE0 the second byte must be at least 0xA0, or the form is overlong; after 0xED it
    // must be at most 0x9F, or it encodes a surrogate. So ED A0 80 yields 0.
    if ((C == 0xE0 && C1 < 0xA0) || (C == 0xED && C1 > 0x9F)) return 0;
    return Cont(I + 1) && Cont(I + 2) ? 3 : 0;
  }
  if (C >= 0xF0 && C <= 0xF4) {
    const unsigned C1 = B(I + 1);
    // After 0xF0 the second byte must be at least 0x90, or the form is overlong; after 0xF4 it
    // must be at most 0x8F, which keeps the value at or below U+10FFFF.
    if ((C == 0xF0 && C1 < 0x90) || (C == 0xF4 && C1 > 0x8F)) return 0;
    return Cont(I + 1) && Cont(I + 2) && Cont(I + 3) ? 4 : 0;
  }
  return 0;
}

// Owning its own memory stream lets GetText work without a caller's stream.
TJSONTextWriter::TJSONTextWriter() { OwnStream(std::make_unique<TMemoryStream>()); }

void TJSONTextWriter::WriteText(const AnsiString& S, bool Escape) {
  // Marking the last token as a value makes a following WriteValueSeparator emit its comma.
  LastTag_ = jtString;
  if (!Escape) {
    // Without Escape the bytes go out unchanged, quotes and control characters included.
    Put(S);
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  AnsiString Out;
  Out.reserve(S.size() + 8);
  for (size_t I = 0; I < S.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(S[I]);
    if (C >= 0x80) {
      // Well-formed UTF-8 goes out as it is; any other byte becomes U+FFFD,
      // so that the output is always valid JSON text.
      const size_t N = Utf8SequenceLength(S, I);
      if (N == 0) {
        Out += "\xEF\xBF\xBD";
      } else {
        Out.append(S, I, N);
        I += N - 1;
      }
      continue;
    }
    switch (C) {
      case 0x08: Out += "\\b"; break;
      case 0x09: Out += "\\t"; break;
      case 0x0A: Out += "\\n"; break;
      case 0x0C: Out += "\\f"; break;
      case 0x0D: Out += "\\r"; break;
      case '"': Out += "\\\""; break;
      // The solidus is escaped too, although JSON also accepts it raw.
      case '/': Out += "\\/"; break;
      case '\\': Out += "\\\\"; break;
      default:
        // Every other control character as a \u escape: raw ones are not JSON.
        if (C < 0x20 || C == 0x7F) {
          Out += "\\u00";
          Out += kHex[C >> 4];
          Out += kHex[C & 15];
        } else {
          Out += char(C);
        }
    }
  }
  Put(Out);
}

// Counts characters bottom-up with the overhead fixed per kind. For example, {"a":1} is the
// object's 2 braces plus the pair's colon (1), quoted name (3) and value (1), which totals 7.
int32_t TJSONTextWriter::CalcSize(TCRJSONValue* V, TStrings* Index) {
  // A missing string counts as the 2 quotes of an empty one.
  const auto Str = [](const TCRJSONValue* S) -> int64_t {
    return S ? 2 + int64_t(static_cast<const TCRJSONString*>(S)->GetValue().size()) : 2;
  };
  const auto Sub = [Index](TCRJSONValue* C) -> int64_t { return C ? CalcSize(C, Index) : 0; };
  int64_t R = 0;
  switch (V->Tag) {
    case jtObject: {
      auto* O = static_cast<TCRJSONObject*>(V);
      // A container adds its two delimiters and Count − 1 commas; an empty one is 2.
      R = 2 + (O->Count() > 0 ? O->Count() - 1 : 0);
      for (int32_t I = 0; I < O->Count(); ++I) R += CalcSize(O->Pair(I), Index);
      break;
    }
    case jtPair: {
      auto* P = static_cast<TCRJSONPair*>(V);
      R = 1 + Str(P->Name()) + Sub(P->Value());
      break;
    }
    case jtArray: {
      auto* A = static_cast<TCRJSONArray*>(V);
      R = 2 + (A->Count() > 0 ? A->Count() - 1 : 0);
      for (int32_t I = 0; I < A->Count(); ++I) R += CalcSize(A->Element(I), Index);
      break;
    }
    case jtString: R = Str(V); break;
    case jtNumber: R = int64_t(static_cast<TCRJSONString*>(V)->GetValue().size()); break;
    case jtBoolean: R = static_cast<TCRJSONBoolean*>(V)->Value ? 4 : 5; break;
    case jtNull: R = 4; break;
    // 35 is {"$oid":" (9 characters) plus 24 hex digits plus "} (2).
    case jtObjectId: R = 35; break;
    case jtInt32: R = int64_t(std::to_string(static_cast<TCRJSONInt32*>(V)->Value).size()); break;
    // Int64 is sized in its $numberLong form: {"$numberLong":" is 16 characters and "} is 2.
    case jtInt64: R = 18 + int64_t(std::to_string(static_cast<TCRJSONInt64*>(V)->Value).size()); break;
    // 35 is {"$date":" (10 characters) plus the 23-character date text plus "} (2).
    case jtDateTime: R = 35; break;
    case jtJavaCode: R = 10 + Sub(static_cast<TCRJSONJavaCode*>(V)->Code()); break;
    case jtUndefined: R = 19; break;
    case jtJavaScopeCode: {
      auto* C = static_cast<TCRJSONJavaScopeCode*>(V);
      R = 20 + Sub(C->Code()) + Sub(C->Scope());
      break;
    }
    case jtRegex: {
      auto* X = static_cast<TCRJSONRegex*>(V);
      // 23 is {"$regex": (10 characters), ,"$options": (12) and } (1).
      R = 23 + Sub(X->Pattern()) + Sub(X->Options());
      break;
    }
    case jtTimestamp: {
      auto* T = static_cast<TCRJSONTimestamp*>(V);
      // 26 is {"$timestamp":{"t": (19 characters), ,"i": (5) and }} (2).
      R = 26 + TimestampPartSize(T->Time()) + TimestampPartSize(T->Increment());
      break;
    }
    case jtBinary: {
      auto* B = static_cast<TCRJSONBinary*>(V);
      const int64_t N = B->Data() ? int64_t(B->Data()->GetValue().size()) : 0;
      // Base64 takes 4 characters for every started group of 3 bytes, so 4 bytes take 8.
      R = 26 + 4 * ((N + 2) / 3);
      break;
    }
    case jtDouble: {
      const AnsiString T = JSONDoubleText(static_cast<TCRJSONDouble*>(V)->Value);
      R = T.empty() ? 4 : int64_t(T.size());
      break;
    }
    case jtMinKey: case jtMaxKey: R = 13; break;
    case jtDBPointer: {
      auto* D = static_cast<TCRJSONDBPointer*>(V);
      // {"$ref": the reference ,"$id": the 24 digits quoted }
      R = 16 + Sub(D->Ref()) + 26;
      break;
    }
    // 21 is {"$numberDecimal": (18 characters), the two quotes and the closing brace.
    case jtDecimal128: R = 21 + int64_t(static_cast<TCRJSONString*>(V)->GetValue().size()); break;
    default:
      throw Exception(Format("Internal error in %s.\r\nInvalid %s: %d", {"TJSONTextWriter.CalcSize", "Value.Tag", int(V->Tag)}));
  }
  // A pair gets no stored size of its own; only values do.
  if (V->Tag != jtPair) V->SetSize(int32_t(R));
  if (Index && !V->Path().empty()) Index->AddObject(V->Path(), V);
  return int32_t(R);
}

TBytes TJSONTextWriter::GetBytes() {
  TStream* S = Stream();
  // After the read the position is at the end, so later writes still append.
  TBytes R(size_t(S->Size()));
  S->SetPosition(0);
  if (!R.empty()) S->ReadBuffer(R.data(), int64_t(R.size()));
  return R;
}

AnsiString TJSONTextWriter::GetText() {
  TBytes B = GetBytes();
  return AnsiString(B.begin(), B.end());
}

void TJSONTextWriter::Clear() {
  TJSONStreamWriter::Clear();
  LastTag_ = jtNone;
}

void TJSONTextWriter::WriteObjectBegin(int32_t) { Put("{", 1); LastTag_ = jtObject; }

void TJSONTextWriter::WriteObjectEnd() {
  // A trailing separator is taken back: "}" overwrites the ",".
  if (LastTag_ == jtComma) Stream()->Seek(-1, soCurrent);
  Put("}", 1);
  LastTag_ = jtObjectEnd;
}

void TJSONTextWriter::WriteArrayBegin(int32_t) { Put("[", 1); LastTag_ = jtArray; }
void TJSONTextWriter::WriteArrayEnd() { Put("]", 1); LastTag_ = jtArrayEnd; }

void TJSONTextWriter::Key(const char* Name) {
  Put("\"", 1);
  // The key is written unescaped; only the fixed "$" names reach this method.
  Put(Name, std::char_traits<char>::length(Name));
  Put("\":", 2);
}

void TJSONTextWriter::WriteJavaCodeBegin(const TCRJSONValue*) { Put("{", 1); Key("$code"); LastTag_ = jtJavaCode; }
void TJSONTextWriter::WriteJavaCodeEnd() { Put("}", 1); LastTag_ = jtJavaCode; }
void TJSONTextWriter::WriteScopeBegin() { Key("$scope"); LastTag_ = jtJavaScopeCode; }
void TJSONTextWriter::WriteScopeEnd() { LastTag_ = jtJavaScopeCode; }
void TJSONTextWriter::WriteRegexBegin(const TCRJSONValue*) { Put("{", 1); Key("$regex"); LastTag_ = jtRegex; }
void TJSONTextWriter::WriteRegexPatternEnd() { LastTag_ = jtRegex; }
void TJSONTextWriter::WriteRegexOptionsBegin() { Key("$options"); LastTag_ = jtRegex; }
void TJSONTextWriter::WriteRegexEnd() { Put("}", 1); LastTag_ = jtRegex; }
void TJSONTextWriter::WriteDBPointerBegin(const TCRJSONValue*) { Put("{", 1); Key("$ref"); LastTag_ = jtDBPointer; }
void TJSONTextWriter::WriteDBPointerIdBegin() { Key("$id"); LastTag_ = jtDBPointer; }
void TJSONTextWriter::WriteDBPointerEnd() { Put("}", 1); LastTag_ = jtDBPointer; }

void TJSONTextWriter::WriteObjectIdValue(const TJSONOid& Oid) {
  Put("\"" + OidToHex(Oid.data(), 12) + "\"");
  LastTag_ = jtObjectId;
}

void TJSONTextWriter::WriteValueSeparator() {
  // No comma is written after an opening brace or bracket, or after another comma, so a repeated
  // call adds nothing.
  if (LastTag_ == jtObject || LastTag_ == jtArray || LastTag_ == jtComma) return;
  Put(",", 1);
  LastTag_ = jtComma;
}

void TJSONTextWriter::WriteNameSeparator() { Put(":", 1); LastTag_ = jtColon; }
void TJSONTextWriter::WriteQuote() { Put("\"", 1); LastTag_ = jtString; }

void TJSONTextWriter::WriteNumber(const AnsiString& Text, TCRJSONTag) {
  if (IsStrictJSONNumber(Text)) {
    Put(Text);
  } else {
    // Number texts read leniently ("+1", "1.", ".5") are written in JSON's own form.
    char* End = nullptr;
    const double D = std::strtod(Text.c_str(), &End);
    // This rejects empty text, text strtod does not wholly consume, and overflow such as "1e999".
    // Accepted text is rewritten, so "+1" becomes "1.0" and ".5" becomes "0.5".
    if (Text.empty() || End != Text.c_str() + Text.size() || !std::isfinite(D))
      throw JSONException("Invalid Number");
    Put(JSONDoubleText(D));
  }
  LastTag_ = jtString;
}

void TJSONTextWriter::WriteString(const AnsiString& Value, bool, bool Escape) {
  Put("\"", 1);
  WriteText(Value, Escape);
  Put("\"", 1);
  LastTag_ = jtString;
}

void TJSONTextWriter::WriteWideString(const WideString& Value, bool SizePrefix, bool Escape) {
  // A wide string is converted to UTF-8 and then written like any other string.
  WriteString(Utf16ToUtf8(Value), SizePrefix, Escape);
}

void TJSONTextWriter::WriteBoolean(bool Value) { Put(Value ? "true" : "false"); LastTag_ = jtString; }
void TJSONTextWriter::WriteNull() { Put("null", 4); LastTag_ = jtString; }

// Writes {"Name":RawValue} with RawValue unescaped, so callers pass text that is already valid
// JSON.
void TJSONTextWriter::OneMember(const char* Name, const AnsiString& RawValue) {
  WriteObjectBegin(0);
  Key(Name);
  Put(RawValue);
  // Marks the member's value as written before the object closes.
  LastTag_ = jtString;
  WriteObjectEnd();
}

void TJSONTextWriter::WriteObjectId(const TJSONOid& Oid) {
  OneMember("$oid", "\"" + OidToHex(Oid.data(), 12) + "\"");
}

void TJSONTextWriter::WriteInt32(int32_t Value) { Put(std::to_string(Value)); LastTag_ = jtString; }

void TJSONTextWriter::WriteInt64(int64_t Value, bool Extended) {
  if (Extended)
    OneMember("$numberLong", "\"" + std::to_string(Value) + "\"");
  else {
    Put(std::to_string(Value));
    LastTag_ = jtString;
  }
}

void TJSONTextWriter::WriteDateTime(double Value) {
  uint16_t Y, Mo, D, H, Mi, S, Ms;
  DecodeDateTime(Value, Y, Mo, D, H, Mi, S, Ms);
  // Zero-padded components give a fixed 23-character text, the length CalcSize counts for a
  // date-time.
  OneMember("$date", "\"" + Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d",
                                   {int(Y), int(Mo), int(D), int(H), int(Mi), int(S), int(Ms)}) + "\"");
}

void TJSONTextWriter::WriteUndefined() { OneMember("$undefined", "true"); }

void TJSONTextWriter::WriteRegex(const AnsiString& Pattern, const AnsiString& Options) {
  WriteObjectBegin(0);
  Key("$regex");
  WriteString(Pattern, false, true);
  // The comma is written here because WriteString has just set the last token to a value.
  WriteValueSeparator();
  Key("$options");
  WriteString(Options, false, true);
  WriteObjectEnd();
}

void TJSONTextWriter::WriteTimestamp(const TCRJSONTimestamp* Value) {
  // A null timestamp, or a missing part, is written as 0.
  const uint32_t T = Value ? TimestampPart(Value->Time()) : 0;
  const uint32_t I = Value ? TimestampPart(Value->Increment()) : 0;
  OneMember("$timestamp", "{\"t\":" + std::to_string(T) + ",\"i\":" + std::to_string(I) + "}");
}

void TJSONTextWriter::WriteBinary(const TBytes& Data, int32_t Subtype) {
  const TBytes B64 = TBase64::Encode(Data);
  WriteObjectBegin(0);
  Key("$binary");
  Put("\"" + AnsiString(B64.begin(), B64.end()) + "\"");
  LastTag_ = jtString;
  WriteValueSeparator();
  Key("$type");
  // Only the low byte of the subtype is kept, written as decimal text in quotes.
  Put("\"" + std::to_string(Subtype & 0xFF) + "\"");
  LastTag_ = jtString;
  WriteObjectEnd();
}

void TJSONTextWriter::WriteDouble(double Value) {
  // Not-a-number and the infinities have no JSON spelling: they are written as null.
  const AnsiString T = JSONDoubleText(Value);
  Put(T.empty() ? AnsiString("null") : T);
  LastTag_ = jtString;
}

void TJSONTextWriter::WriteMinKey() { OneMember("$minkey", "1"); }
void TJSONTextWriter::WriteMaxKey() { OneMember("$maxkey", "1"); }

void TJSONTextWriter::WriteDecimal128(const AnsiString& Text) {
  WriteObjectBegin(0);
  Key("$numberDecimal");
  WriteString(Text, false, true);
  WriteObjectEnd();
}

}  // namespace ax
