// Readers of the JSON value tree: the abstract token source the tree reader
// drives, the stream reader, and the JSON text reader.
#pragma once

#include <memory>

#include "security/web/CRJSON.h"

namespace ax {

class TCustomJSONReader : public TObject {
  AX_CLASS(TCustomJSONReader, TObject)
 public:
  TCRJSONTag LastTag = jtNone;
  int64_t TagPosition = 0;
  TJSONTagSet ArrayEndTags = 0;
  TJSONTagSet InvalidArrayTags = 0;

  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
  virtual TCRJSONTag ReadTag() = 0;
  virtual TCRJSONTag ReadValueTag(TCRJSONTag ParentTag) = 0;
  virtual int32_t ReadObjectSize() = 0;
  virtual int32_t ReadArraySize() = 0;
  virtual void ReadIndex(AnsiString& Name) = 0;
  virtual void ReadString(AnsiString& Value, bool ZeroTerminated, bool Unescape, int32_t& Length) = 0;
  virtual void ReadWideString(WideString& Value, bool ZeroTerminated, bool Unescape, int32_t& Length);
  virtual bool ReadNameSeparator() = 0;
  virtual bool ReadValueSeparator() = 0;
  virtual void ReadNumber(AnsiString& Text, TCRJSONTag& NumberKind) = 0;
  virtual bool ReadBoolean() = 0;
  virtual void ReadObjectId(TJSONOid& Oid) = 0;
  virtual void ReadUndefined() = 0;
  virtual int32_t ReadInt32() = 0;
  virtual int64_t ReadInt64() = 0;
  virtual double ReadDateTime() = 0;
  virtual int32_t ReadTimestampTime() = 0;
  virtual int32_t ReadTimestampIncrement() = 0;
  virtual void ReadKeyValue() = 0;
  virtual void ReadDBPointerId(TJSONOid& Oid) = 0;
  virtual void ReadRegexOptionsName() = 0;
  virtual void ReadRegexEnd() = 0;
  virtual int32_t ReadJavaCodeBegin() = 0;
  virtual void ReadJavaCode(AnsiString& Code, bool& HasScope, int32_t& Length) = 0;
  virtual void ReadJavaCodeEnd() = 0;
  virtual int32_t ReadBinary(TBytes& Data, int32_t& Subtype) = 0;
  virtual double ReadDouble() = 0;
  virtual void ReadDecimal128(AnsiString& Text) = 0;
  int64_t GetTagPosition() const { return TagPosition; }
  virtual int64_t GetPosition() = 0;

  // Value only, not zero-terminated, no unescaping.
  AnsiString ReadString();
  static void Fail(bool Condition, const char* Msg) {
    if (!Condition) throw JSONException(Msg);
  }
};

// The input: a caller's stream (from its position, Count bytes or to its end),
// loaded into memory when reading begins, or text or bytes given directly.
class TJSONStreamReader : public TCustomJSONReader {
  AX_CLASS(TJSONStreamReader, TCustomJSONReader)
 public:
  TStream* Stream() const { return Stream_; }
  int64_t StartPosition() const { return StartPosition_; }
  void SetStream(TStream* AStream, int64_t Count = -1);
  void SetText(const AnsiString& S);
  void SetBytes(const TBytes& Bytes);

 protected:
  // Loads the input into Data_; Pos_ is the read offset in it.
  void LoadInput();
  TStream* Stream_ = nullptr;
  std::unique_ptr<TStream> Owned_;
  int64_t StartPosition_ = 0;
  int64_t Count_ = -1;
  std::string Data_;
  size_t Pos_ = 0;
  bool Direct_ = false;  // Data_ was given as text or bytes
};

// JSON text, read leniently: unquoted words are strings, numbers are kept as
// their text (a sign or a point may stand alone before or after the digits,
// but no zero may lead other digits), commas between members and elements
// are optional, keys and the literals true, false and null are matched in
// any letter case.
class TJSONTextReader : public TJSONStreamReader {
  AX_CLASS(TJSONTextReader, TJSONStreamReader)
 public:
  enum TLexemKind : int { lxEnd = 0, lxSymbol = 1, lxIdent = -103, lxNumber = -105, lxString = -106, lxOther = -999 };
  int LexemCode = lxEnd;
  AnsiString Lexem;

  void BeginRead() override;
  void EndRead() override {}
  TCRJSONTag ReadTag() override;
  TCRJSONTag ReadValueTag(TCRJSONTag) override { return ReadTag(); }
  using TCustomJSONReader::ReadString;
  int32_t ReadObjectSize() override { return 0; }
  int32_t ReadArraySize() override { return 0; }
  void ReadIndex(AnsiString& Name) override { Name.clear(); }
  void ReadString(AnsiString& Value, bool ZeroTerminated, bool Unescape, int32_t& Length) override;
  bool ReadNameSeparator() override;
  bool ReadValueSeparator() override;
  void ReadNumber(AnsiString& Text, TCRJSONTag& NumberKind) override;
  bool ReadBoolean() override;
  void ReadObjectId(TJSONOid& Oid) override;
  void ReadUndefined() override;
  int32_t ReadInt32() override;
  int64_t ReadInt64() override;
  double ReadDateTime() override;
  int32_t ReadTimestampTime() override;
  int32_t ReadTimestampIncrement() override;
  void ReadKeyValue() override;
  void ReadDBPointerId(TJSONOid& Oid) override;
  void ReadRegexOptionsName() override;
  void ReadRegexEnd() override;
  int32_t ReadJavaCodeBegin() override { return 0; }
  void ReadJavaCode(AnsiString& Code, bool& HasScope, int32_t& Length) override;
  void ReadJavaCodeEnd() override;
  int32_t ReadBinary(TBytes& Data, int32_t& Subtype) override;
  double ReadDouble() override;
  void ReadDecimal128(AnsiString& Text) override;
  int64_t GetPosition() override { return StartPosition_ + int64_t(Pos_); }

  // The next lexem, unquoted, unescaped when asked; empty at the end.
  void ReadStringValue(AnsiString& S, bool Unescape);
  int ReadLexem();
  void BackToLastLexem() {
    PushedEnd_ = Pos_;
    Pos_ = LexemStart_;
    Pushed_ = true;
  }
  // Skips one whole value from the current position (after a member's name
  // and colon, or where an element begins); the separator or closing bracket
  // after it stays unread.
  void SkipValue();

 private:
  void Expect(char Symbol, const char* Msg);
  void ExpectKey(const char* Key, const char* Msg);
  int32_t ReadUInt32Lexem(const char* Msg);
  size_t LexemStart_ = 0;
  // A lexem put back is returned again without scanning it twice.
  bool Pushed_ = false;
  size_t PushedEnd_ = 0;
};

// Resolves the escapes of JSON string text: \" \/ \\ \b \f \n \r \t and \uXXXX
// (surrogate pairs joined; a lone surrogate becomes U+FFFD). Any other
// backslash is kept as written.
AnsiString JSONUnescape(const AnsiString& S);

}  // namespace ax
