// Writers of the JSON value tree: the abstract sink driven value by value by
// the tree serializer, the stream writer, and the compact JSON text writer.
#pragma once

#include <memory>

#include "security/web/CRJSON.h"

namespace ax {

class TCRJSONTimestamp;
class TStrings;

class TCustomJSONWriter : public TObject {
  AX_CLASS(TCustomJSONWriter, TObject)
 public:
  virtual void Clear() = 0;
  virtual void WriteTag(const TCRJSONValue* /*Value*/) {}
  virtual void WriteIndex(int32_t /*Index*/) {}
  virtual void WriteObjectBegin(int32_t Size) = 0;
  virtual void WriteObjectEnd() = 0;
  virtual void WriteArrayBegin(int32_t Size) = 0;
  virtual void WriteArrayEnd() = 0;
  virtual void WriteJavaScopeCodeBegin(int32_t Size) = 0;
  virtual void WriteJavaCodeBegin(const TCRJSONValue* Value) = 0;
  virtual void WriteJavaCodeEnd() = 0;
  virtual void WriteScopeBegin() = 0;
  virtual void WriteScopeEnd() = 0;
  virtual void WriteRegexBegin(const TCRJSONValue* Value) = 0;
  virtual void WriteRegexPatternEnd() = 0;
  virtual void WriteRegexOptionsBegin() = 0;
  virtual void WriteRegexEnd() = 0;
  virtual void WriteDBPointerBegin(const TCRJSONValue* Value) = 0;
  virtual void WriteDBPointerIdBegin() = 0;
  virtual void WriteObjectIdValue(const TJSONOid& Oid) = 0;
  virtual void WriteDBPointerEnd() = 0;
  virtual void WriteValueSeparator() = 0;
  virtual void WriteNameSeparator() = 0;
  virtual void WriteQuote() = 0;
  virtual void WriteNumber(const AnsiString& Text, TCRJSONTag NumberKind) = 0;
  virtual void WriteString(const AnsiString& Value, bool SizePrefix, bool Escape) = 0;
  virtual void WriteWideString(const WideString& Value, bool SizePrefix, bool Escape) = 0;
  virtual void WriteBoolean(bool Value) = 0;
  virtual void WriteNull() = 0;
  virtual void WriteObjectId(const TJSONOid& Oid) = 0;
  virtual void WriteInt32(int32_t Value) = 0;
  virtual void WriteInt64(int64_t Value, bool Extended) = 0;
  virtual void WriteDateTime(double Value) = 0;
  virtual void WriteUndefined() = 0;
  virtual void WriteRegex(const AnsiString& Pattern, const AnsiString& Options) = 0;
  virtual void WriteTimestamp(const TCRJSONTimestamp* Value) = 0;
  virtual void WriteBinary(const TBytes& Data, int32_t Subtype) = 0;
  virtual void WriteDouble(double Value) = 0;
  virtual void WriteMinKey() = 0;
  virtual void WriteMaxKey() = 0;
  virtual void WriteDecimal128(const AnsiString& Text) = 0;
};

class TJSONStreamWriter : public TCustomJSONWriter {
  AX_CLASS(TJSONStreamWriter, TCustomJSONWriter)
 public:
  TJSONStreamWriter() = default;
  explicit TJSONStreamWriter(TStream* AStream) : Stream_(AStream) {}
  ~TJSONStreamWriter() override;
  TStream* Stream() const { return Stream_; }
  bool OwnsStream() const { return Owned_ != nullptr; }
  // Attaches a caller's stream (not owned); frees an owned one it replaces.
  void SetStream(TStream* AStream);
  void Clear() override;

 protected:
  void Put(const void* P, size_t N);
  void Put(const AnsiString& S) { Put(S.data(), S.size()); }
  void OwnStream(std::unique_ptr<TStream> S);

 private:
  TStream* Stream_ = nullptr;
  std::unique_ptr<TStream> Owned_;
};

// Compact JSON text (no blanks, no line breaks) in UTF-8; the kinds plain
// JSON lacks are written as one-member objects with "$" keys. With Escape,
// every control character is escaped, so any output is strict JSON.
class TJSONTextWriter : public TJSONStreamWriter {
  AX_CLASS(TJSONTextWriter, TJSONStreamWriter)
 public:
  TJSONTextWriter();  // writes into a memory stream of its own
  explicit TJSONTextWriter(TStream* AStream) : TJSONStreamWriter(AStream) {}
  TCRJSONTag LastTag() const { return LastTag_; }

  virtual void WriteText(const AnsiString& S, bool Escape);
  // The characters Value's text takes (escapes not counted), stored in the
  // Size of every value visited; with Index, every visited value with a path
  // is added to it under its path.
  static int32_t CalcSize(TCRJSONValue* Value, TStrings* Index = nullptr);
  TBytes GetBytes();
  AnsiString GetText();

  void Clear() override;
  void WriteObjectBegin(int32_t Size) override;
  void WriteObjectEnd() override;
  void WriteArrayBegin(int32_t Size) override;
  void WriteArrayEnd() override;
  void WriteJavaScopeCodeBegin(int32_t) override {}
  void WriteJavaCodeBegin(const TCRJSONValue* Value) override;
  void WriteJavaCodeEnd() override;
  void WriteScopeBegin() override;
  void WriteScopeEnd() override;
  void WriteRegexBegin(const TCRJSONValue* Value) override;
  void WriteRegexPatternEnd() override;
  void WriteRegexOptionsBegin() override;
  void WriteRegexEnd() override;
  void WriteDBPointerBegin(const TCRJSONValue* Value) override;
  void WriteDBPointerIdBegin() override;
  void WriteObjectIdValue(const TJSONOid& Oid) override;
  void WriteDBPointerEnd() override;
  void WriteValueSeparator() override;
  void WriteNameSeparator() override;
  void WriteQuote() override;
  void WriteNumber(const AnsiString& Text, TCRJSONTag NumberKind) override;
  void WriteString(const AnsiString& Value, bool SizePrefix, bool Escape) override;
  void WriteWideString(const WideString& Value, bool SizePrefix, bool Escape) override;
  void WriteBoolean(bool Value) override;
  void WriteNull() override;
  void WriteObjectId(const TJSONOid& Oid) override;
  void WriteInt32(int32_t Value) override;
  void WriteInt64(int64_t Value, bool Extended) override;
  void WriteDateTime(double Value) override;
  void WriteUndefined() override;
  void WriteRegex(const AnsiString& Pattern, const AnsiString& Options) override;
  void WriteTimestamp(const TCRJSONTimestamp* Value) override;
  void WriteBinary(const TBytes& Data, int32_t Subtype) override;
  void WriteDouble(double Value) override;
  void WriteMinKey() override;
  void WriteMaxKey() override;
  void WriteDecimal128(const AnsiString& Text) override;

 private:
  void Key(const char* Name);  // "name": after the opening brace
  void OneMember(const char* Name, const AnsiString& RawValue);
  TCRJSONTag LastTag_ = jtNone;
};

// The shortest text that reads back as exactly Value ("1.0" style for whole
// numbers, so it stays a double); empty for NaN and the infinities.
AnsiString JSONDoubleText(double Value);
size_t Utf8SequenceLength(const AnsiString& S, size_t I);
// True when Text is a number as strict JSON spells it.
bool IsStrictJSONNumber(const AnsiString& Text);
// date-time (days since 1899-12-30) <-> milliseconds since 1970-01-01, no zone.
int64_t JSONDateTimeToMSecs(double Value);
double JSONMSecsToDateTime(int64_t MSecs);

}  // namespace ax
