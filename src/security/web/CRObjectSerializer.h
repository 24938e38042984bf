// Values between variants and JSON: the variant writer the hub protocol uses
// for arguments, items and results, the conversion of a JSON value to a
// variant of a wanted type, and the ISO 8601 date-time text they share.
#pragma once

#include "rtl/Variant.h"
#include "security/web/CRJSONWriter.h"

namespace ax {

// "yyyy-mm-ddThh:nn:ss.000": milliseconds are always written as 000.
AnsiString DateTimeToISO8601(TDateTime Value);
// Reads fixed positions (year 1-4, month 6-7, day 9-10, hour 12-13, minute
// 15-16, second 18-19) and ignores what follows; "" gives 0. A text too short
// or with bad digits raises EConvertError.
TDateTime ISO8601ToDateTime(const AnsiString& S);

class TSerializedList;

// Writes objects as JSON objects of their published properties (inherited
// first, each class's in declaration order), lists of them as arrays, and
// single variant values.
class TObjectSerializer : public TObject {
  AX_CLASS(TObjectSerializer, TObject)
 public:
  AnsiString ObjectToText(TObject* Obj);
  AnsiString ListToText(const TSerializedList* List);
  // Writes V (or Obj) through the caller's writer, positioned where the value goes.
  void WriteValue(TCustomJSONWriter& Writer, const Variant& V);
  void WriteObject(TCustomJSONWriter& Writer, TObject* Obj);

 private:
  void WriteObjectValue(TCustomJSONWriter& W, TObject* Obj);
  void WriteProperty(TCustomJSONWriter& W, TObject* Obj, const struct TPropInfo& P);
  void WriteArrayProperty(TCustomJSONWriter& W, TObject* Obj, const struct TPropInfo& P, TObject* Value);
};

class TJSONToObjectDeserializer : public TObject {
  AX_CLASS(TJSONToObjectDeserializer, TObject)
 public:
  // V := Value converted to the variant type AVarType. A JSON value of a
  // kind the type does not take raises InvalidDataException "Unexpected JSON
  // token type '%s'. Expected a %s type".
  void JSONToVariant(Variant& V, const TCRJSONValue* Value, uint16_t AVarType, const TClass* AClass = nullptr);
};

}  // namespace ax
