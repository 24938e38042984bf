// Objects and variant values written as JSON (the hub protocol writes its
// arguments, items and results this way), and the ISO 8601 date-time text.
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


}  // namespace ax
