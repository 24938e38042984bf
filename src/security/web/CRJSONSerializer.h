// Walks a value tree through a writer (JSON text or BSON) and builds one from
// a reader.
#pragma once

#include <memory>

#include "security/web/CRBSON.h"

namespace ax {

// Deepest nesting of objects and arrays the tree reader accepts.
constexpr int32_t kMaxJSONDepth = 512;

class TJSONSerializer : public TObject {
  AX_CLASS(TJSONSerializer, TObject)
 public:
  AnsiString ToText(const TCRJSONValue* Value);
  void ToTextStream(const TCRJSONValue* Value, TStream* Stream);
  // Fills in every length field (CalcSize), then writes the document.
  void ToBSON(TCRJSONValue* Value, TStream* Stream);
  void WriteValue(TCustomJSONWriter& W, const TCRJSONValue* Value);

 private:
  void WriteStringValue(TCustomJSONWriter& W, const TCRJSONString* S, bool SizePrefix, bool Escape);
  void WriteObject(TCustomJSONWriter& W, const TCRJSONObject* O);
};

class TJSONDeserializer : public TObject {
  AX_CLASS(TJSONDeserializer, TObject)
 public:
  // nullptr when the input holds no value; the caller owns the result.
  TCRJSONValuePtr FromText(const AnsiString& Text, void* Context = nullptr, TJSONStringType T = jsAnsiString);
  TCRJSONValuePtr FromStream(TStream* Stream, void* Context = nullptr, TJSONStringType T = jsAnsiString);
  TCRJSONValuePtr FromBSON(TStream* Stream, void* Context = nullptr, TJSONStringType T = jsAnsiString);
  TCRJSONValuePtr FromBSONBytes(const TBytes& Bytes, void* Context = nullptr, TJSONStringType T = jsAnsiString);
  // A reader the caller prepared and started; it is neither started, ended nor freed here.
  TCRJSONValuePtr FromReader(TCustomJSONReader* Reader, void* Context = nullptr, TJSONStringType T = jsAnsiString);

 private:
  TCRJSONValuePtr Deserialize(TCustomJSONReader& R, bool Owns);
  TCRJSONValuePtr ReadValue(TCRJSONTag Tag, TCRJSONValue* Parent);
  std::unique_ptr<TCRJSONObject> ReadObject(TCRJSONValue* Parent);
  std::unique_ptr<TCRJSONPair> ReadPair(TCRJSONValue* Parent, TCRJSONTag Tag);
  std::unique_ptr<TCRJSONString> ReadStringNode(TCRJSONValue* Parent, bool ZeroTerminated, bool Unescape);
  void Separator(const char* Msg);
  TCustomJSONReader* Reader_ = nullptr;
  void* Context_ = nullptr;
  bool UseWideStrings_ = false;
  int32_t Depth_ = 0;
  AnsiString NextPath_;  // the path of the value about to be read
};

}  // namespace ax
