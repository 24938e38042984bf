#include "security/web/CRJSONReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/CREncoding.h"
#include "crypto/CRBase64.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"

namespace ax {

namespace {
bool SameTextAscii(const AnsiString& A, const char* B) {
  const size_t N = std::strlen(B);
  if (A.size() != N) return false;
  for (size_t I = 0; I < N; ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'A' && X <= 'Z') X = char(X + 32);
    if (Y >= 'A' && Y <= 'Z') Y = char(Y + 32);
    if (X != Y) return false;
  }
  return true;
}

bool ParseInt64(const AnsiString& S, int64_t& V) {
  if (S.empty()) return false;
  errno = 0;
  char* End = nullptr;
  const long long R = std::strtoll(S.c_str(), &End, 10);
  if (errno || End != S.c_str() + S.size() || !(S[0] == '-' || (S[0] >= '0' && S[0] <= '9'))) return false;
  V = R;
  return true;
}

void AppendUtf8(AnsiString& Out, uint32_t Cp) {
  if (Cp < 0x80) {
    Out += char(Cp);
  } else if (Cp < 0x800) {
    Out += char(0xC0 | (Cp >> 6));
    Out += char(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    Out += char(0xE0 | (Cp >> 12));
    Out += char(0x80 | ((Cp >> 6) & 0x3F));
    Out += char(0x80 | (Cp & 0x3F));
  } else {
    Out += char(0xF0 | (Cp >> 18));
    Out += char(0x80 | ((Cp >> 12) & 0x3F));
    Out += char(0x80 | ((Cp >> 6) & 0x3F));
    Out += char(0x80 | (Cp & 0x3F));
  }
}

int Hex4(const AnsiString& S, size_t At) {
  if (At + 4 > S.size()) return -1;
  int V = 0;
  for (size_t K = At; K < At + 4; ++K) {
    const char C = S[K];
    int D;
    if (C >= '0' && C <= '9') D = C - '0';
    else if (C >= 'a' && C <= 'f') D = C - 'a' + 10;
    else if (C >= 'A' && C <= 'F') D = C - 'A' + 10;
    else return -1;
    V = V * 16 + D;
  }
  return V;
}
}  // namespace

AnsiString JSONUnescape(const AnsiString& S) {
  if (S.find('\\') == AnsiString::npos) return S;
  AnsiString Out;
  Out.reserve(S.size());
  for (size_t I = 0; I < S.size(); ++I) {
    const char C = S[I];
    if (C != '\\' || I + 1 >= S.size()) {
      Out += C;
      continue;
    }
    const char E = S[I + 1];
    switch (E) {
      case '"': Out += '"'; ++I; continue;
      case '/': Out += '/'; ++I; continue;
      case '\\': Out += '\\'; ++I; continue;
      case 'b': Out += '\b'; ++I; continue;
      case 'f': Out += '\f'; ++I; continue;
      case 'n': Out += '\n'; ++I; continue;
      case 'r': Out += '\r'; ++I; continue;
      case 't': Out += '\t'; ++I; continue;
      case 'u': {
        const int U = Hex4(S, I + 2);
        if (U < 0) break;
        uint32_t Cp = uint32_t(U);
        size_t Used = 6;
        if (Cp >= 0xD800 && Cp <= 0xDBFF) {
          const int Lo = (I + 7 < S.size() && S[I + 6] == '\\' && S[I + 7] == 'u') ? Hex4(S, I + 8) : -1;
          if (Lo >= 0xDC00 && Lo <= 0xDFFF) {
            Cp = 0x10000 + ((Cp - 0xD800) << 10) + (uint32_t(Lo) - 0xDC00);
            Used = 12;
          } else {
            Cp = 0xFFFD;
          }
        } else if (Cp >= 0xDC00 && Cp <= 0xDFFF) {
          Cp = 0xFFFD;
        }
        AppendUtf8(Out, Cp);
        I += Used - 1;
        continue;
      }
      default: break;
    }
    Out += C;  // an unknown escape keeps its backslash
  }
  return Out;
}

// ---------------------------------------------------------------------------

void TCustomJSONReader::ReadWideString(WideString& Value, bool ZeroTerminated, bool Unescape, int32_t& Length) {
  AnsiString S;
  ReadString(S, ZeroTerminated, Unescape, Length);
  Value = Utf8ToUtf16(S);
  Length = int32_t(Value.size());
}

AnsiString TCustomJSONReader::ReadString() {
  AnsiString S;
  int32_t L = 0;
  ReadString(S, false, false, L);
  return S;
}

void TJSONStreamReader::SetStream(TStream* AStream, int64_t Count) {
  if (AStream != Stream_) Owned_.reset();
  Stream_ = AStream;
  StartPosition_ = AStream ? AStream->Position() : 0;
  Count_ = Count;
  Direct_ = false;
}

// Text and bytes given directly are read where they are, without a stream.
void TJSONStreamReader::SetText(const AnsiString& S) {
  Owned_.reset();
  Stream_ = nullptr;
  Data_ = S;
  Direct_ = true;
  StartPosition_ = 0;
  Count_ = -1;
}

void TJSONStreamReader::SetBytes(const TBytes& Bytes) { SetText(AnsiString(Bytes.begin(), Bytes.end())); }

void TJSONStreamReader::LoadInput() {
  Pos_ = 0;
  if (Direct_) return;
  if (!Stream_) throw ArgumentException();
  Stream_->SetPosition(StartPosition_);
  int64_t N = Stream_->Size() - StartPosition_;
  if (Count_ >= 0 && Count_ < N) N = Count_;
  if (N < 0) N = 0;
  Data_.assign(size_t(N), '\0');
  if (N) Stream_->ReadBuffer(Data_.data(), N);
}

// ---------------------------------------------------------------------------
// Lexer

int TJSONTextReader::ReadLexem() {
  if (Pushed_) {
    Pushed_ = false;
    Pos_ = PushedEnd_;
    return LexemCode;
  }
  const std::string& D = Data_;
  while (Pos_ < D.size() && (D[Pos_] == ' ' || D[Pos_] == '\t' || D[Pos_] == '\n' || D[Pos_] == '\r')) ++Pos_;
  LexemStart_ = Pos_;
  if (Pos_ >= D.size()) {
    Lexem.clear();
    return LexemCode = lxEnd;
  }
  const char C = D[Pos_];
  size_t E = Pos_ + 1;
  if (C == '"') {
    // The closing quote is the first one not escaped by an odd run of backslashes.
    size_t Q = E;
    for (;;) {
      Q = D.find('"', Q);
      if (Q == std::string::npos) {
        Lexem = D.substr(Pos_);
        Pos_ = D.size();
        return LexemCode = lxOther;  // unterminated string
      }
      size_t Bs = 0;
      while (Q - Bs > E && D[Q - Bs - 1] == '\\') ++Bs;
      if (Bs % 2 == 0) break;
      ++Q;
    }
    E = Q + 1;
    LexemCode = lxString;
  } else if ((C >= '0' && C <= '9') || C == '-' || C == '+' || C == '.') {
    while (E < D.size() && ((D[E] >= '0' && D[E] <= '9') || D[E] == '.' || D[E] == 'e' || D[E] == 'E' ||
                            D[E] == '+' || D[E] == '-'))
      ++E;
    LexemCode = lxNumber;
  } else if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_' || C == '$') {
    while (E < D.size() && ((D[E] >= 'A' && D[E] <= 'Z') || (D[E] >= 'a' && D[E] <= 'z') ||
                            (D[E] >= '0' && D[E] <= '9') || D[E] == '_' || D[E] == '$'))
      ++E;
    LexemCode = lxIdent;
  } else if (std::strchr("{}[],:", C)) {
    LexemCode = lxSymbol;
  } else {
    LexemCode = lxOther;
  }
  Lexem.assign(D, Pos_, E - Pos_);
  Pos_ = E;
  return LexemCode;
}

void TJSONTextReader::BeginRead() {
  LoadInput();
  LastTag = jtNone;
  Pushed_ = false;
  LexemCode = lxEnd;
  Lexem.clear();
  ArrayEndTags = JSONTagBit(jtArrayEnd);
  InvalidArrayTags = JSONTagBit(jtNone) | JSONTagBit(jtObjectEnd);
}

TCRJSONTag TJSONTextReader::ReadTag() {
  struct TKey { const char* Name; TCRJSONTag Tag; };
  static const TKey kKeys[] = {
      {"$oid", jtObjectId},   {"$numberLong", jtInt64}, {"$date", jtDateTime},    {"$regex", jtRegex},
      {"$timestamp", jtTimestamp}, {"$binary", jtBinary}, {"$undefined", jtUndefined}, {"$code", jtJavaCode},
      {"$scope", jtJavaScopeCode}, {"$minkey", jtMinKey}, {"$maxkey", jtMaxKey},   {"$ref", jtDBPointer},
      {"$numberDecimal", jtDecimal128}};
  TagPosition = GetPosition();
  const int Code = ReadLexem();
  TCRJSONTag T = jtNone;
  if (Code == lxSymbol) {
    switch (Lexem[0]) {
      case '{': {
        T = jtObject;
        const int Next = ReadLexem();
        if (Next == lxString || Next == lxIdent) {
          const AnsiString K = json::UnquoteText(Lexem);
          for (const auto& Key : kKeys)
            if (SameTextAscii(K, Key.Name)) {
              T = Key.Tag;
              break;
            }
        }
        if (T == jtObject && Next != lxEnd) BackToLastLexem();
        break;
      }
      case '}': T = jtObjectEnd; break;
      case ',': T = jtComma; break;
      case ':': T = jtColon; break;
      case '[': T = jtArray; break;
      case ']': T = jtArrayEnd; break;
    }
  } else if (Code == lxString) {
    T = jtString;
    BackToLastLexem();
  } else if (Code == lxNumber) {
    T = jtNumber;
    BackToLastLexem();
  } else if (Code == lxIdent) {
    if (SameTextAscii(Lexem, "true") || SameTextAscii(Lexem, "false")) {
      T = jtBoolean;
      BackToLastLexem();
    } else if (SameTextAscii(Lexem, "null")) {
      T = jtNull;
    } else {
      T = jtString;  // an unquoted word reads as a string
      BackToLastLexem();
    }
  }
  LastTag = T;
  return T;
}

void TJSONTextReader::ReadStringValue(AnsiString& S, bool Unescape) {
  if (ReadLexem() == lxEnd) {
    S.clear();
    return;
  }
  if (json::IsQuotedText(Lexem))
    S.assign(Lexem, 1, Lexem.size() - 2);
  else
    S = Lexem;
  if (Unescape && LexemCode == lxString && S.find('\\') != AnsiString::npos) S = JSONUnescape(S);
}

void TJSONTextReader::ReadString(AnsiString& Value, bool, bool Unescape, int32_t& Length) {
  ReadStringValue(Value, Unescape);
  Length = int32_t(Value.size());
}

bool TJSONTextReader::ReadNameSeparator() {
  if (ReadLexem() == lxSymbol && Lexem == ":") return true;
  if (LexemCode != lxEnd) BackToLastLexem();
  return false;
}

bool TJSONTextReader::ReadValueSeparator() {
  if (ReadLexem() == lxSymbol && Lexem == ",") return true;
  if (LexemCode != lxEnd) BackToLastLexem();
  return false;
}

namespace {

// Whether a number lexem forms a number. Free-form texts ("+1", ".5", "1.")
// are taken when they still do; the integer part is one zero or starts with
// another digit (RFC 8259, section 6): "010" may be meant as ten or as eight.
bool IsNumberText(const AnsiString& Text) {
  if (Text.empty()) return false;
  char* End = nullptr;
  errno = 0;
  std::strtod(Text.c_str(), &End);
  if (End != Text.c_str() + Text.size() || Text.find_first_of("0123456789") == AnsiString::npos ||
      Text.find_first_of("xXpP") != AnsiString::npos)
    return false;
  const size_t Int = (Text[0] == '-' || Text[0] == '+') ? 1 : 0;
  return !(Text.size() > Int + 1 && Text[Int] == '0' && Text[Int + 1] >= '0' && Text[Int + 1] <= '9');
}

}  // namespace

void TJSONTextReader::ReadNumber(AnsiString& Text, TCRJSONTag& NumberKind) {
  NumberKind = jtInt32;
  if (ReadLexem() != lxNumber) throw JSONException("Invalid Number");
  Text = Lexem;
  if (!IsNumberText(Text)) throw JSONException("Invalid Number");
  if (Text.find_first_of(".eE") != AnsiString::npos) NumberKind = jtDouble;
}

bool TJSONTextReader::ReadBoolean() {
  ReadLexem();
  if (LexemCode == lxIdent && SameTextAscii(Lexem, "true")) return true;
  if (LexemCode == lxIdent && SameTextAscii(Lexem, "false")) return false;
  throw JSONException("Invalid Boolean");
}

void TJSONTextReader::Expect(char Symbol, const char* Msg) {
  Fail(ReadLexem() == lxSymbol && Lexem[0] == Symbol, Msg);
}

void TJSONTextReader::ExpectKey(const char* Key, const char* Msg) {
  Fail(ReadLexem() == lxString && SameTextAscii(json::UnquoteText(Lexem), Key), Msg);
}

void TJSONTextReader::ReadObjectId(TJSONOid& Oid) {
  Fail(ReadLexem() == lxString, "Invalid ObjectId");
  Oid = HexToOid(json::UnquoteText(Lexem));
  Expect('}', "Invalid ObjectId");
}

void TJSONTextReader::ReadUndefined() {
  Fail(ReadLexem() == lxIdent && SameTextAscii(Lexem, "true"), "Invalid Undefined");
  Expect('}', "Invalid Undefined");
}

int32_t TJSONTextReader::ReadInt32() {
  throw Exception("The TJSONTextReader.ReadInt32 function must be overriden");
}

double TJSONTextReader::ReadDouble() {
  throw Exception("The TJSONTextReader.ReadDouble function must be overriden");
}

int64_t TJSONTextReader::ReadInt64() {
  int64_t V = 0;
  Fail(ReadLexem() == lxString && ParseInt64(json::UnquoteText(Lexem), V), "Invalid Int64");
  Expect('}', "Invalid Int64");
  return V;
}

double TJSONTextReader::ReadDateTime() {
  Fail(ReadLexem() == lxString, "Invalid DateTime");
  const AnsiString T = json::UnquoteText(Lexem);
  // yyyy-mm-dd, then optionally a blank or "T", hh:mm[:ss[.zzz]]
  unsigned Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0, Ms = 0;
  int Used = 0;
  double V = 0;
  bool Ok = std::sscanf(T.c_str(), "%4u-%2u-%2u%n", &Y, &Mo, &D, &Used) == 3;
  if (Ok && size_t(Used) < T.size()) {
    const char* P = T.c_str() + Used;
    Ok = (*P == ' ' || *P == 'T');
    int Used2 = 0;
    if (Ok) Ok = std::sscanf(P + 1, "%2u:%2u%n", &H, &Mi, &Used2) == 2;
    P += 1 + Used2;
    if (Ok && *P == ':') {
      int Used3 = 0;
      Ok = std::sscanf(P + 1, "%2u%n", &S, &Used3) == 1;
      P += 1 + Used3;
      if (Ok && *P == '.') {
        int Used4 = 0;
        Ok = std::sscanf(P + 1, "%3u%n", &Ms, &Used4) == 1;
        P += 1 + Used4;
      }
    }
    if (Ok && *P == 'Z') ++P;
    Ok = Ok && *P == '\0';
  }
  Ok = Ok && TryEncodeDateTime(uint16_t(Y), uint16_t(Mo), uint16_t(D), uint16_t(H), uint16_t(Mi), uint16_t(S),
                               uint16_t(Ms), V);
  Fail(Ok, "Invalid DateTime");
  Expect('}', "Invalid DateTime");
  return V;
}

// A timestamp part: an unsigned 32-bit number, held in the tree's 32-bit
// integer with the same bits.
int32_t TJSONTextReader::ReadUInt32Lexem(const char* Msg) {
  int64_t V = 0;
  Fail(ReadLexem() == lxNumber && IsNumberText(Lexem) && Lexem[0] != '-' && Lexem[0] != '+' &&
           ParseInt64(Lexem, V) && V <= int64_t(UINT32_MAX),
       Msg);
  return int32_t(uint32_t(V));
}

int32_t TJSONTextReader::ReadTimestampTime() {
  Expect('{', "Invalid TimeStamp");
  ExpectKey("t", "Invalid TimeStamp");
  Expect(':', "Invalid TimeStamp");
  return ReadUInt32Lexem("Invalid TimeStamp");
}

int32_t TJSONTextReader::ReadTimestampIncrement() {
  ExpectKey("i", "Invalid TimeStamp");
  Expect(':', "Invalid TimeStamp");
  const int32_t V = ReadUInt32Lexem("Invalid TimeStamp");
  Expect('}', "Invalid TimeStamp");
  Expect('}', "Invalid TimeStamp");
  return V;
}

void TJSONTextReader::ReadKeyValue() {
  Fail(ReadLexem() == lxNumber && Lexem == "1", "Invalid Key");
  Expect('}', "Invalid Key");
}

void TJSONTextReader::ReadDBPointerId(TJSONOid& Oid) {
  ExpectKey("$id", "Invalid DBPointer");
  Expect(':', "Invalid DBPointer");
  Fail(ReadLexem() == lxString, "Invalid DBPointer");
  Oid = HexToOid(json::UnquoteText(Lexem));
  Expect('}', "Invalid DBPointer");
}

void TJSONTextReader::ReadRegexOptionsName() {
  ExpectKey("$options", "Invalid Regex");
  Expect(':', "Invalid Regex");
}

void TJSONTextReader::ReadRegexEnd() { Expect('}', "Invalid Regex"); }

void TJSONTextReader::ReadJavaCode(AnsiString& Code, bool& HasScope, int32_t& Length) {
  HasScope = false;
  Fail(ReadNameSeparator(), "Invalid JavaScript");
  ReadStringValue(Code, true);
  Length = int32_t(Code.size());
  const TCRJSONTag T = ReadTag();
  if (T == jtComma) {
    ExpectKey("$scope", "Invalid JavaScript");
    HasScope = true;
    Fail(ReadNameSeparator(), "Invalid JavaScript");
  } else {
    Fail(T == jtObjectEnd, "Invalid JavaScript");
  }
}

void TJSONTextReader::ReadJavaCodeEnd() { Expect('}', "Invalid JavaScript"); }

int32_t TJSONTextReader::ReadBinary(TBytes& Data, int32_t& Subtype) {
  Fail(ReadLexem() == lxString, "Invalid Binary");
  Data = TBase64::Decode(TBytes(Lexem.begin(), Lexem.end()));
  Fail(ReadValueSeparator(), "Invalid Binary");
  ExpectKey("$type", "Invalid Binary");
  Fail(ReadNameSeparator(), "Invalid Binary");
  int64_t V = 0;
  Fail(ReadLexem() == lxString && ParseInt64(json::UnquoteText(Lexem), V) && V >= INT32_MIN && V <= INT32_MAX,
       "Invalid Binary");
  Subtype = int32_t(V);
  Expect('}', "Invalid Binary");
  return int32_t(Data.size());
}

void TJSONTextReader::ReadDecimal128(AnsiString& Text) {
  ReadStringValue(Text, true);
  // The text is kept whole as the value; one that no decimal128 holds
  // exactly is refused here, where it is read, rather than when the value
  // is written on.
  TDecimal128 Value;
  Fail(TextToDecimal128(Text, Value), "Invalid Decimal128");
  Expect('}', "Invalid Decimal128");
}

void TJSONTextReader::SkipValue() {
  int Depth = 0;
  for (;;) {
    const int Code = ReadLexem();
    if (Code == lxEnd) return;
    if (Code == lxSymbol) {
      const char C = Lexem[0];
      if (C == '{' || C == '[') {
        ++Depth;
      } else if (C == '}' || C == ']' || C == ',') {
        if (Depth <= 0) {
          BackToLastLexem();
          return;
        }
        if (C != ',') --Depth;
      } else {
        continue;
      }
    }
    if (Depth == 0) return;
  }
}

}  // namespace ax
