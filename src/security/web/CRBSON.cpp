/*
 * Writes JSON node trees as BSON and reads BSON back. The writer works in two passes. CalcSize
 * first walks the tree, returning each node's encoded length and storing document lengths on
 * object, array and scoped-code nodes through SetSize; the Write methods then emit the bytes.
 * TypeByte and NumberType give both passes the same type choice. The reader keeps Ends_, a stack
 * of the end offsets of open documents: ReadDocumentSize pushes onto it, and ReadTag pops it when
 * a terminator lands exactly on that end. Every read is bounded by Limit(), and all integers are
 * little-endian.
 */
#include "security/web/CRBSON.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/CREncoding.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {
// Raised for a tag that no case handles, naming the method and the bad number.
[[noreturn]] void InternalError(const char* Where, const char* What, int N) {
  throw Exception(Format("Internal error in %s.\r\nInvalid %s: %d", {Where, What, N}));
}

// The BSON type of a number node: 0x01 double, 0x10 int32, 0x12 int64. The
// size pass, the type byte and the value bytes all follow this one choice.
uint8_t NumberType(const AnsiString& Text, TCRJSONTag Kind) {
  if (Kind == jtDouble) return 0x01;
  errno = 0;
  char* End = nullptr;
  // The whole text must parse as base 10. Empty text, trailing characters or an out-of-range value
  // (errno) raise EConvertError.
  const long long V = std::strtoll(Text.c_str(), &End, 10);
  if (Text.empty() || errno || End != Text.c_str() + Text.size())
    throw EConvertError(Format("'%s' is not a valid integer value", {ValueInMessage(Text)}));
  // "3000000000" is above INT32_MAX and gets 0x12 even when its kind is not jtInt64; "42" gets
  // 0x10.
  if (Kind == jtInt64 || V > INT32_MAX || V < INT32_MIN) return 0x12;
  return 0x10;
}

// In the size pass this is called only to raise early for a tag with no BSON type. A jtNumber's
// type depends on its text as well as its kind.
uint8_t TypeByte(const TCRJSONValue* V, const char* Where) {
  switch (V->Tag) {
    case jtDouble: return 0x01;
    case jtString: return 0x02;
    case jtObject: return 0x03;
    case jtArray: return 0x04;
    case jtBinary: return 0x05;
    case jtUndefined: return 0x06;
    case jtObjectId: return 0x07;
    case jtBoolean: return 0x08;
    case jtDateTime: return 0x09;
    case jtNull: return 0x0A;
    case jtRegex: return 0x0B;
    case jtDBPointer: return 0x0C;
    case jtJavaCode: return 0x0D;
    case jtJavaScopeCode: return 0x0F;
    case jtInt32: return 0x10;
    case jtTimestamp: return 0x11;
    case jtInt64: return 0x12;
    case jtDecimal128: return 0x13;
    case jtMaxKey: return 0x7F;
    case jtMinKey: return 0xFF;
    case jtNumber: {
      const auto* N = static_cast<const TCRJSONNumber*>(V);
      return NumberType(N->GetValue(), N->NumberKind);
    }
    default: InternalError(Where, "Value.Tag", int(V->Tag));
  }
}

// Counts the bytes as they are written: a wide string is measured after UTF-16 to UTF-8
// conversion. A null string counts 0.
int32_t Utf8Len(const TCRJSONString* S) {
  return S ? int32_t(S->IsWide() ? Utf16ToUtf8(S->GetAsWideString()).size() : S->GetValue().size()) : 0;
}

// A zero byte would end a name or pattern early in the output, so it is refused.
void CheckCString(const AnsiString& S) {
  if (S.find('\0') != AnsiString::npos) throw JSONException("Invalid value");
}
}  // namespace

// Example: {"a": 1} with 1 a number gives the pair 1 type + 1 name + 1 zero + 4 value = 7, and the
// object 5 + 7 = 12.
int32_t TJSONBinaryWriter::CalcSize(TCRJSONValue* V) {
  int64_t R = 0;
  switch (V->Tag) {
    case jtObject: {
      auto* O = static_cast<TCRJSONObject*>(V);
      // 5 is the 4-byte length plus the terminating zero.
      R = 5;
      for (int32_t I = 0; I < O->Count(); ++I) R += CalcSize(O->Pair(I));
      V->SetSize(int32_t(R));
      return int32_t(R);
    }
    case jtPair: {
      auto* P = static_cast<TCRJSONPair*>(V);
      if (!P->Value()) InternalError("TJSONBinaryWriter.CalcSize", "Value.Tag", int(jtNone));
      TypeByte(P->Value(), "TJSONBinaryWriter.CalcSize");
      return 1 + Utf8Len(P->Name()) + 1 + CalcSize(P->Value());
    }
    case jtArray: {
      auto* A = static_cast<TCRJSONArray*>(V);
      R = 5;
      for (int32_t I = 0; I < A->Count(); ++I) {
        TypeByte(A->Element(I), "TJSONBinaryWriter.CalcSize");
        // Each element is named by its decimal index plus a zero, so index 10 adds 2 name bytes.
        R += 1 + int64_t(std::to_string(I).size()) + 1 + CalcSize(A->Element(I));
      }
      V->SetSize(int32_t(R));
      return int32_t(R);
    }
    // A 4-byte length, the UTF-8 bytes and a terminating zero.
    case jtString: return 4 + Utf8Len(static_cast<TCRJSONString*>(V)) + 1;
    case jtJavaCode: return 4 + Utf8Len(static_cast<TCRJSONJavaCode*>(V)->Code()) + 1;
    case jtJavaScopeCode: {
      auto* C = static_cast<TCRJSONJavaScopeCode*>(V);
      // The total length, the code's length, the code and its zero, then the scope document,
      // counted as an empty 5-byte document when there is none.
      R = 8 + Utf8Len(C->Code()) + 1 + (C->Scope() ? CalcSize(C->Scope()) : 5);
      V->SetSize(int32_t(R));
      return int32_t(R);
    }
    case jtRegex: {
      auto* X = static_cast<TCRJSONRegex*>(V);
      // Pattern and options are two zero-terminated strings.
      return Utf8Len(X->Pattern()) + Utf8Len(X->Options()) + 2;
    }
    // A string's length prefix plus the 12 bytes of an ObjectId, followed by the name bytes and
    // their zero.
    case jtDBPointer: return 16 + Utf8Len(static_cast<TCRJSONDBPointer*>(V)->Ref()) + 1;
    case jtBinary: {
      auto* B = static_cast<TCRJSONBinary*>(V);
      // A 4-byte length and a subtype byte come before the data.
      return 5 + (B->Data() ? int32_t(B->Data()->GetValue().size()) : 0);
    }
    case jtNumber: return TypeByte(V, "TJSONBinaryWriter.CalcSize") == 0x10 ? 4 : 8;
    case jtBoolean: return 1;
    case jtObjectId: return 12;
    case jtInt32: return 4;
    case jtInt64: case jtDateTime: case jtTimestamp: case jtDouble: return 8;
    case jtDecimal128: {
      TDecimal128 D;
      // The text is parsed here too, so invalid Decimal128 text fails in the size pass, before any
      // bytes are written.
      if (!TextToDecimal128(static_cast<TCRJSONString*>(V)->GetValue(), D)) throw JSONException("Invalid Decimal128");
      return 16;
    }
    // These types carry no value bytes after their name.
    case jtNull: case jtUndefined: case jtMinKey: case jtMaxKey: return 0;
    default: InternalError("TJSONBinaryWriter.CalcSize", "Value.Tag", int(V->Tag));
  }
}

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void TJSONBinaryWriter::PutInt32(int32_t V) {
  uint8_t B[4];
  for (int I = 0; I < 4; ++I) B[I] = uint8_t(uint32_t(V) >> (8 * I));
  Put(B, 4);
}

void TJSONBinaryWriter::PutInt64(int64_t V) {
  uint8_t B[8];
  for (int I = 0; I < 8; ++I) B[I] = uint8_t(uint64_t(V) >> (8 * I));
  Put(B, 8);
}

void TJSONBinaryWriter::WriteTag(const TCRJSONValue* Value) {
  const uint8_t T = TypeByte(Value, "TJSONBinaryWriter.WriteTag");
  Put(&T, 1);
}

// Array element names are the decimal index followed by its zero.
void TJSONBinaryWriter::WriteIndex(int32_t Index) {
  const AnsiString S = std::to_string(Index);
  Put(S.c_str(), S.size() + 1);
}

// The type is chosen by the same NumberType as in the size pass, so the bytes match the size
// computed earlier.
void TJSONBinaryWriter::WriteNumber(const AnsiString& Text, TCRJSONTag NumberKind) {
  const uint8_t T = NumberType(Text, NumberKind);
  if (T == 0x01) {
    double D = 0;
    // Doubles are parsed with '.' as the decimal separator, whatever the format settings say.
    if (!TryStrToFloat(Text, D, [] {
          TFormatSettings F = FormatSettings();
          F.DecimalSeparator = '.';
          return F;
        }()))
      throw EConvertError(Format("'%s' is not a valid floating point value", {ValueInMessage(Text)}));
    WriteDouble(D);
  } else if (T == 0x10) {
    // NumberType has already confirmed that the value fits in int32, so the cast keeps it.
    PutInt32(int32_t(std::strtoll(Text.c_str(), nullptr, 10)));
  } else {
    PutInt64(std::strtoll(Text.c_str(), nullptr, 10));
  }
}

// The prefix counts the terminator ("ab" gives 3). Strings with a length prefix may hold zero
// bytes, so only unprefixed ones are checked.
void TJSONBinaryWriter::WriteString(const AnsiString& Value, bool SizePrefix, bool) {
  if (SizePrefix)
    PutInt32(int32_t(Value.size()) + 1);
  else
    CheckCString(Value);  // a name or pattern ends at its first zero byte
  Put(Value.c_str(), Value.size() + 1);
}

void TJSONBinaryWriter::WriteWideString(const WideString& Value, bool SizePrefix, bool Escape) {
  WriteString(Utf16ToUtf8(Value), SizePrefix, Escape);
}

void TJSONBinaryWriter::WriteDateTime(double Value) { PutInt64(JSONDateTimeToMSecs(Value)); }

void TJSONBinaryWriter::WriteRegex(const AnsiString& Pattern, const AnsiString& Options) {
  WriteString(Pattern, false, false);
  WriteString(Options, false, false);
}

// Increment first, then time; a missing part is written as 0.
void TJSONBinaryWriter::WriteTimestamp(const TCRJSONTimestamp* Value) {
  PutInt32(Value && Value->Increment() ? Value->Increment()->Value : 0);
  PutInt32(Value && Value->Time() ? Value->Time()->Value : 0);
}

// The length counts the data only, not the subtype byte.
void TJSONBinaryWriter::WriteBinary(const TBytes& Data, int32_t Subtype) {
  PutInt32(int32_t(Data.size()));
  const uint8_t S = uint8_t(Subtype);
  Put(&S, 1);
  if (!Data.empty()) Put(Data.data(), Data.size());
}

// The double's bit pattern is written as a little-endian int64.
void TJSONBinaryWriter::WriteDouble(double Value) {
  uint64_t U;
  std::memcpy(&U, &Value, 8);
  PutInt64(int64_t(U));
}

void TJSONBinaryWriter::WriteDecimal128(const AnsiString& Text) {
  TDecimal128 D;
  if (!TextToDecimal128(Text, D)) throw JSONException("Invalid Decimal128");
  // Low half first; ReadDecimal128 reads it back in the same order.
  PutInt64(int64_t(D.Lo));
  PutInt64(int64_t(D.Hi));
}

// ---------------------------------------------------------------------------

void TJSONBinaryReader::BeginRead() {
  // Resetting DocumentStarted makes the first ReadTag report the outer document.
  LoadInput();
  LastTag = jtNone;
  DocumentStarted = false;
  Ends_.clear();
  ArrayEndTags = JSONTagBit(jtObjectEnd) | JSONTagBit(jtArrayEnd);
  InvalidArrayTags = JSONTagBit(jtNone);
}

void TJSONBinaryReader::Take(void* P, size_t N) {
  // Any read that would pass Limit() raises, including when Pos_ already lies past it.
  if (N > Limit() - Pos_ || Pos_ > Limit()) throw JSONException("Invalid BSON: unexpected end of data");
  std::memcpy(P, Data_.data() + Pos_, N);
  Pos_ += N;
}

int32_t TJSONBinaryReader::ReadInt32() {
  uint8_t B[4];
  Take(B, 4);
  return int32_t(uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24);
}

int64_t TJSONBinaryReader::ReadInt64() {
  uint8_t B[8];
  Take(B, 8);
  uint64_t U = 0;
  // The loop starts from the last byte so that B[0] ends up lowest.
  for (int I = 7; I >= 0; --I) U = U << 8 | B[I];
  return int64_t(U);
}

double TJSONBinaryReader::ReadDouble() {
  const int64_t U = ReadInt64();
  double D;
  std::memcpy(&D, &U, 8);
  return D;
}

// The end is counted from before the length word. With Start 10 and N 12 the end is 22, so the
// terminator must be byte 21.
int32_t TJSONBinaryReader::ReadDocumentSize() {
  const size_t Start = Pos_;
  const int32_t N = ReadInt32();
  // A document holds at least its length and its terminator and lies inside its container.
  if (N < 5 || size_t(N) > Limit() - Start) throw JSONException("Invalid BSON: document length");
  Ends_.push_back(Start + size_t(N));
  return N;
}

TCRJSONTag TJSONBinaryReader::ReadTag() {
  // The first call reads no byte and reports the outer document; its size is read next.
  if (!DocumentStarted) {
    DocumentStarted = true;
    LastTag = jtObject;
    return jtObject;
  }
  // TagPosition records where the type byte starts.
  TagPosition = GetPosition();
  LastTag = jtNone;
  uint8_t B;
  Take(&B, 1);
  TCRJSONTag T;
  switch (B) {
    case 0x00:
      // The terminator must be the last byte of its document.
      if (Ends_.empty() || Pos_ != Ends_.back()) throw JSONException("Invalid BSON: document length");
      Ends_.pop_back();
      T = jtObjectEnd;
      break;
    case 0x01: T = jtDouble; break;
    case 0x02: T = jtString; break;
    case 0x03: T = jtObject; break;
    case 0x04: T = jtArray; break;
    case 0x05: T = jtBinary; break;
    case 0x06: T = jtUndefined; break;
    case 0x07: T = jtObjectId; break;
    case 0x08: T = jtBoolean; break;
    case 0x09: T = jtDateTime; break;
    case 0x0A: T = jtNull; break;
    case 0x0B: T = jtRegex; break;
    case 0x0C: T = jtDBPointer; break;
    case 0x0D: T = jtJavaCode; break;
    case 0x0E: T = jtNone; break;
    case 0x0F: T = jtJavaScopeCode; break;
    case 0x10: T = jtInt32; break;
    case 0x11: T = jtTimestamp; break;
    case 0x12: T = jtInt64; break;
    case 0x13: T = jtDecimal128; break;
    case 0x7F: T = jtMaxKey; break;
    case 0xFF: T = jtMinKey; break;
    // A type byte with no case raises, so no unknown value goes on to be read.
    default: InternalError("TJSONBinaryReader.ReadTag", "Tag", int(B));
  }
  LastTag = T;
  return T;
}

// An element's name is read and then dropped, because array elements are positional.
void TJSONBinaryReader::ReadIndex(AnsiString& Name) {
  int32_t L;
  ReadString(Name, true, false, L);
  Name.clear();
}

void TJSONBinaryReader::ReadString(AnsiString& Value, bool ZeroTerminated, bool, int32_t& Length) {
  if (ZeroTerminated) {
    const size_t End = Data_.find('\0', Pos_);
    // A name ends at its first zero, and that zero must lie before Limit().
    if (End == std::string::npos || End >= Limit()) throw JSONException("Invalid BSON: unterminated name");
    Value.assign(Data_, Pos_, End - Pos_);
    Pos_ = End + 1;
  } else {
    const int32_t N = ReadInt32();
    // The length counts the terminator, which must be there; the bytes lie inside the document.
    if (N < 1 || size_t(N) > Limit() - Pos_ || Data_[Pos_ + size_t(N) - 1] != '\0')
      throw JSONException("Invalid BSON: string length");
    Value.assign(Data_, Pos_, size_t(N) - 1);
    Pos_ += size_t(N);
  }
  Length = int32_t(Value.size());
}

bool TJSONBinaryReader::ReadBoolean() {
  uint8_t B;
  Take(&B, 1);
  if (B > 1) throw JSONException("Invalid Boolean");
  return B == 1;
}

double TJSONBinaryReader::ReadDateTime() { return JSONMSecsToDateTime(ReadInt64()); }

// Time is the second word. This reads both words and then rewinds, so ReadTimestampIncrement must
// follow to consume them.
int32_t TJSONBinaryReader::ReadTimestampTime() {
  const size_t At = Pos_;
  ReadInt32();
  const int32_t T = ReadInt32();
  Pos_ = At;
  return T;
}

int32_t TJSONBinaryReader::ReadTimestampIncrement() {
  const int32_t I = ReadInt32();
  ReadInt32();
  return I;
}

// Checks the layout of code with scope without moving Pos_ past the total length; Int32At peeks at
// a word without reading it. The smallest valid case is 14 = 4 + (4 + 1) + 5: total length, an
// empty code string and an empty scope.
int32_t TJSONBinaryReader::ReadJavaCodeBegin() {
  const size_t Start = Pos_;
  const int32_t N = ReadInt32();
  // int32 length, a string of at least 5 bytes, a document of at least 5,
  // and the length is exactly that of the string and the document.
  if (N < 14 || size_t(N) > Limit() - Start) throw JSONException("Invalid JavaScript");
  const auto Int32At = [this](size_t At) {
    const auto* B = reinterpret_cast<const uint8_t*>(Data_.data()) + At;
    return int64_t(int32_t(uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24));
  };
  const size_t End = Start + size_t(N);
  const int64_t StringLength = Int32At(Pos_);
  // The string must leave room for the scope's length word before End. int64 keeps the sums from
  // overflowing.
  if (StringLength < 1 || int64_t(Pos_) + 4 + StringLength + 4 > int64_t(End)) throw JSONException("Invalid JavaScript");
  const size_t ScopeAt = Pos_ + 4 + size_t(StringLength);
  // The scope must end exactly where the total length says.
  if (int64_t(ScopeAt) + Int32At(ScopeAt) != int64_t(End)) throw JSONException("Invalid JavaScript");
  return N;
}

void TJSONBinaryReader::ReadJavaCode(AnsiString& Code, bool& HasScope, int32_t& Length) {
  // HasScope is always reported false here; only the length-prefixed code string is read.
  HasScope = false;
  ReadString(Code, false, false, Length);
}

int32_t TJSONBinaryReader::ReadBinary(TBytes& Data, int32_t& Subtype) {
  const int32_t N = ReadInt32();
  uint8_t S;
  // The subtype is read before the length is checked, so a bad length still consumes the subtype
  // byte first.
  Take(&S, 1);
  Subtype = S;
  // The length is checked against the bytes present before anything is allocated.
  if (N < 0 || size_t(N) > Limit() - Pos_) throw JSONException("Invalid Binary");
  Data.assign(Data_.begin() + std::ptrdiff_t(Pos_), Data_.begin() + std::ptrdiff_t(Pos_) + N);
  Pos_ += size_t(N);
  return N;
}

void TJSONBinaryReader::ReadDecimal128(AnsiString& Text) {
  TDecimal128 D;
  // Low half first, the order WriteDecimal128 uses.
  D.Lo = uint64_t(ReadInt64());
  D.Hi = uint64_t(ReadInt64());
  Text = Decimal128ToText(D);
}

}  // namespace ax
