// BSON: the binary form of the JSON value tree, written and read through the
// writer and reader interfaces.
#pragma once

#include <vector>

#include "security/web/CRJSONReader.h"
#include "security/web/CRJSONWriter.h"

namespace ax {

// Writes JSON values as BSON through the stream writer's hooks. Every separator, quote, scope and
// regex delimiter hook writes nothing, since BSON frames values by sizes and tags rather than
// punctuation.
class TJSONBinaryWriter : public TJSONStreamWriter {
  AX_CLASS(TJSONBinaryWriter, TJSONStreamWriter)
 public:
  using TJSONStreamWriter::TJSONStreamWriter;
  // The BSON size of Value without type byte and name; stored in the Size of
  // every object, array and code-with-scope visited.
  static int32_t CalcSize(TCRJSONValue* Value);

  void WriteTag(const TCRJSONValue* Value) override;
  void WriteIndex(int32_t Index) override;
  void WriteObjectBegin(int32_t Size) override { PutInt32(Size); }
  // Put("", 1) writes the string literal's terminating NUL, so a document ends with a single 0x00
  // byte. WriteArrayEnd does the same.
  void WriteObjectEnd() override { Put("", 1); }
  void WriteArrayBegin(int32_t Size) override { PutInt32(Size); }
  void WriteArrayEnd() override { Put("", 1); }
  // Code-with-scope gets its int32 size prefix here; the code and scope hooks that follow add
  // nothing of their own.
  void WriteJavaScopeCodeBegin(int32_t Size) override { PutInt32(Size); }
  void WriteJavaCodeBegin(const TCRJSONValue*) override {}
  void WriteJavaCodeEnd() override {}
  void WriteScopeBegin() override {}
  void WriteScopeEnd() override {}
  void WriteRegexBegin(const TCRJSONValue*) override {}
  void WriteRegexPatternEnd() override {}
  void WriteRegexOptionsBegin() override {}
  void WriteRegexEnd() override {}
  void WriteDBPointerBegin(const TCRJSONValue*) override {}
  void WriteDBPointerIdBegin() override {}
  // An ObjectId is always written as its 12 raw bytes with no length prefix; WriteObjectId does
  // the same.
  void WriteObjectIdValue(const TJSONOid& Oid) override { Put(Oid.data(), 12); }
  void WriteDBPointerEnd() override {}
  void WriteValueSeparator() override {}
  void WriteNameSeparator() override {}
  void WriteQuote() override {}
  void WriteNumber(const AnsiString& Text, TCRJSONTag NumberKind) override;
  void WriteString(const AnsiString& Value, bool SizePrefix, bool Escape) override;
  void WriteWideString(const WideString& Value, bool SizePrefix, bool Escape) override;
  // Writes one byte: "\x01" gives 0x01 for true, and the terminator of "" gives 0x00 for false.
  void WriteBoolean(bool Value) override { Put(Value ? "\x01" : "", 1); }
  // In BSON, null, undefined, MinKey and MaxKey carry no bytes after their element tag.
  void WriteNull() override {}
  void WriteObjectId(const TJSONOid& Oid) override { Put(Oid.data(), 12); }
  void WriteInt32(int32_t Value) override { PutInt32(Value); }
  // The flag is ignored: every 64-bit integer takes eight bytes in this form.
  void WriteInt64(int64_t Value, bool) override { PutInt64(Value); }
  void WriteDateTime(double Value) override;
  void WriteUndefined() override {}
  void WriteRegex(const AnsiString& Pattern, const AnsiString& Options) override;
  void WriteTimestamp(const TCRJSONTimestamp* Value) override;
  void WriteBinary(const TBytes& Data, int32_t Subtype) override;
  void WriteDouble(double Value) override;
  void WriteMinKey() override {}
  void WriteMaxKey() override {}
  void WriteDecimal128(const AnsiString& Text) override;

 private:
  void PutInt32(int32_t V);
  void PutInt64(int64_t V);
};

// Reads one BSON document. Every length, terminator and boolean is checked
// against the input: a truncated or inconsistent document raises JSONException.
class TJSONBinaryReader : public TJSONStreamReader {
  AX_CLASS(TJSONBinaryReader, TJSONStreamReader)
 public:
  bool DocumentStarted = false;

  void BeginRead() override;
  void EndRead() override {}
  TCRJSONTag ReadTag() override;
  // BSON has no separate value tag to read, so the kind the caller passes in is returned
  // unchanged.
  TCRJSONTag ReadValueTag(TCRJSONTag ParentTag) override { return ParentTag; }
  // Objects and arrays are both BSON documents with an int32 length prefix, so they share one
  // reader; ReadArraySize does the same.
  int32_t ReadObjectSize() override { return ReadDocumentSize(); }
  int32_t ReadArraySize() override { return ReadDocumentSize(); }
  void ReadIndex(AnsiString& Name) override;
  using TCustomJSONReader::ReadString;
  void ReadString(AnsiString& Value, bool ZeroTerminated, bool Unescape, int32_t& Length) override;
  // There are no separators in the binary form to consume, so both separator reads report one
  // present without reading input.
  bool ReadNameSeparator() override { return true; }
  bool ReadValueSeparator() override { return true; }
  // BSON numbers are typed binary values, never text, so a textual number read always raises
  // JSONException.
  void ReadNumber(AnsiString&, TCRJSONTag&) override { throw JSONException("Invalid Number"); }
  bool ReadBoolean() override;
  void ReadObjectId(TJSONOid& Oid) override { Take(Oid.data(), 12); }
  void ReadUndefined() override {}
  int32_t ReadInt32() override;
  int64_t ReadInt64() override;
  double ReadDateTime() override;
  int32_t ReadTimestampTime() override;
  int32_t ReadTimestampIncrement() override;
  void ReadKeyValue() override {}
  void ReadDBPointerId(TJSONOid& Oid) override { Take(Oid.data(), 12); }
  void ReadRegexOptionsName() override {}
  void ReadRegexEnd() override {}
  int32_t ReadJavaCodeBegin() override;
  void ReadJavaCode(AnsiString& Code, bool& HasScope, int32_t& Length) override;
  void ReadJavaCodeEnd() override {}
  int32_t ReadBinary(TBytes& Data, int32_t& Subtype) override;
  double ReadDouble() override;
  void ReadDecimal128(AnsiString& Text) override;
  // Reports the absolute offset, for example StartPosition_ 100 with Pos_ 7 gives 107.
  int64_t GetPosition() override { return StartPosition_ + int64_t(Pos_); }

 private:
  void Take(void* P, size_t N);
  int32_t ReadDocumentSize();
  // Returns the end offset of the innermost open document. When no document is open, it returns
  // the size of the whole input.
  size_t Limit() const { return Ends_.empty() ? Data_.size() : Ends_.back(); }
  std::vector<size_t> Ends_;  // end offsets of the open documents
};

}  // namespace ax
