// JSON read back into objects by matching member names to published
// properties: from JSON text token by token, or from a value tree.
#pragma once

#include <functional>
#include <memory>

#include "security/web/CRJSONReader.h"
#include "rtl/Variant.h"
#include "security/web/CRNullable.h"

namespace ax {

class TCustomObjectDeserializer : public TObject {
  AX_CLASS(TCustomObjectDeserializer, TObject)
 public:
  using TFactory = std::function<std::unique_ptr<TObject>()>;

 protected:
  // Index -1: the member's own value; 0, 1, 2 ...: the elements of an array member.
  void SetStringValue(TObject* Obj, const std::string& Name, int32_t Index, const std::string& Text);
  void SetNumberValue(TObject* Obj, const std::string& Name, int32_t Index, const std::string& Text);
  void SetBooleanValue(TObject* Obj, const std::string& Name, int32_t Index, bool Value);
  void SetNullValue(TObject* Obj, const std::string& Name, int32_t Index);
  // The object a member's object value fills (nullptr: read and drop it).
  TObject* ObjectTarget(TObject* Obj, const std::string& Name, int32_t Index);
  [[noreturn]] static void Mismatch(const TObject* Obj, const std::string& Name);
  int32_t Depth_ = 0;
};

class TTextToObjectDeserializer : public TCustomObjectDeserializer {
  AX_CLASS(TTextToObjectDeserializer, TCustomObjectDeserializer)
 public:
  // A new object made by Factory and filled from the JSON object in Text.
  std::unique_ptr<TObject> TextToObject(const std::string& Text, const TFactory& Factory);
  // A new list of ItemFactory objects filled from a JSON array of objects.
  std::unique_ptr<TSerializedList> TextToList(const std::string& Text, TSerializedList::TFactory ItemFactory);

 private:
  void ReadProperties(TObject* Obj);
  void ApplyValue(TObject* Obj, const std::string& Name, int32_t Index, TCRJSONTag Tag);
  TJSONTextReader Reader_;
};

class TJSONToObjectDeserializer : public TCustomObjectDeserializer {
  AX_CLASS(TJSONToObjectDeserializer, TCustomObjectDeserializer)
 public:
  // V := Value converted to the variant type AVarType. A JSON value of a
  // kind the type does not take raises InvalidDataException "Unexpected JSON
  // token type '%s'. Expected a %s type". For 0x4000 the object Factory
  // makes is filled from Value and held by V (the caller owns it).
  void JSONToVariant(Variant& V, const TCRJSONValue* Value, uint16_t AVarType, const TFactory& Factory = {});
  // A new object made by Factory and filled from the object Value.
  std::unique_ptr<TObject> JSONToObject(const TCRJSONValue* Value, const TFactory& Factory);

 private:
  void ApplyPairs(TObject* Obj, const TCRJSONObject& O);
  void ApplyValue(TObject* Obj, const std::string& Name, int32_t Index, const TCRJSONValue* V);
};

}  // namespace ax
