/*
 * Writes objects, lists and variant values as JSON through a TCustomJSONWriter, and converts
 * date-times to and from fixed-layout ISO 8601 text. Each object becomes one JSON object whose
 * members follow GetPropList order, with the property's kind and declared type name choosing the
 * JSON form. Class-typed properties nest as objects, become arrays for string lists and serialized
 * lists, or are unwrapped when they are nullables. The loops that write arrays and objects put one
 * separator before each value after the first.
 */
#include "security/web/CRObjectSerializer.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"
#include "security/web/CRJSONSerializer.h"
#include "security/web/CRNullable.h"

namespace ax {

// Milliseconds are decoded but never printed, so a round trip through ISO8601ToDateTime drops the
// sub-second part.
AnsiString DateTimeToISO8601(TDateTime Value) {
  uint16_t Y, Mo, D, H, Mi, S, Ms;
  DecodeDateTime(Value, Y, Mo, D, H, Mi, S, Ms);
  return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.000", {int(Y), int(Mo), int(D), int(H), int(Mi), int(S)});
}

// The text comes from a peer: a refusal quotes it as every peer's value is,
// its control characters escaped (and a long one cut).
TDateTime ISO8601ToDateTime(const AnsiString& S) {
  // Empty text gives the zero date-time instead of an error.
  if (S.empty()) return 0.0;
  auto Part = [&S](size_t From, size_t Len) -> uint16_t {
    // A text shorter than 19 characters fails in one of the parts with the whole text quoted.
    if (From + Len > S.size())
      throw EConvertError(Format("'%s' is not a valid date and time", {ValueInMessage(S)}));
    int32_t V = 0;
    const AnsiString T = S.substr(From, Len);
    // Every character of a part must be a digit, so signs and spaces are refused before StrToInt
    // sees them. The separator positions 4, 7, 10, 13 and 16 are never checked.
    for (char C : T)
      if (C < '0' || C > '9') throw EConvertError(Format("'%s' is not a valid integer value", {ValueInMessage(T)}));
    V = StrToInt(T);
    return uint16_t(V);
  };
  return EncodeDateTime(Part(0, 4), Part(5, 2), Part(8, 2), Part(11, 2), Part(14, 2), Part(17, 2), 0);
}

void TObjectSerializer::WriteValue(TCustomJSONWriter& W, const Variant& V) {
  switch (V.VarType()) {
    case varEmpty:
    case varNull: W.WriteNull(); return;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
      // Every small integer kind is read as 64 bits and written through the 32-bit writer.
      W.WriteInt32(int32_t(V.AsInt64()));
      return;
    case varSingle: case varDouble: case varCurrency: W.WriteDouble(V.AsDouble()); return;
    case varDate: W.WriteString(DateTimeToISO8601(V.AsDateTime()), false, false); return;
    case varBoolean: W.WriteBoolean(V.AsBoolean()); return;
    case varInt64: W.WriteInt64(V.AsInt64(), true); return;
    case varUInt64: W.WriteInt64(int64_t(V.AsUInt64()), true); return;
    default: break;
  }
  // A 0x4000 variant is written as the object its pointer refers to.
  if (V.VarType() == 0x4000) {
    WriteObjectValue(W, static_cast<TObject*>(V.VPointer()));
    return;
  }
  // Every other variant type is written as its string form.
  W.WriteString(V.AsString(), false, true);
}

AnsiString TObjectSerializer::ObjectToText(TObject* Obj) {
  TJSONTextWriter W;
  WriteObjectValue(W, Obj);
  return W.GetText();
}

AnsiString TObjectSerializer::ListToText(const TSerializedList* List) {
  TJSONTextWriter W;
  W.WriteArrayBegin(0);
  // A null List writes an empty array.
  for (int32_t I = 0; List && I < List->Count(); ++I) {
    if (I) W.WriteValueSeparator();
    WriteObjectValue(W, List->Item(I));
  }
  W.WriteArrayEnd();
  return W.GetText();
}

void TObjectSerializer::WriteObject(TCustomJSONWriter& W, TObject* Obj) { WriteObjectValue(W, Obj); }

void TObjectSerializer::WriteObjectValue(TCustomJSONWriter& W, TObject* Obj) {
  // A null Obj still gives an empty object {}, not JSON null.
  W.WriteObjectBegin(0);
  if (Obj) {
    bool First = true;
    for (const auto& P : GetPropList(Obj)) {
      if (!First) W.WriteValueSeparator();
      First = false;
      WriteProperty(W, Obj, P);
    }
  }
  W.WriteObjectEnd();
}

namespace {
[[noreturn]] void CannotSerialize(const TObject* Obj, const std::string& Name) {
  throw JSONException(Format("Can not serialize %s.%s", {Obj->ClassName(), Name}));
}

AnsiString LowerTrim(const AnsiString& S) {
  AnsiString R = Trim(S);
  for (auto& C : R) C = char(std::tolower(static_cast<unsigned char>(C)));
  return R;
}
}  // namespace

void TObjectSerializer::WriteProperty(TCustomJSONWriter& W, TObject* Obj, const TPropInfo& P) {
  // Names are escaped like any string, so that any name gives valid JSON.
  W.WriteString(P.Name, false, true);
  W.WriteNameSeparator();
  switch (P.Kind) {
    case tkInteger: W.WriteInt32(int32_t(P.GetOrd(Obj))); return;
    case tkEnumeration:
    case tkBool:
      // The Boolean test ignores case and surrounding spaces in the type name; other enumerations
      // are written as their ordinal.
      if (LowerTrim(P.TypeName) == "boolean")
        W.WriteBoolean(P.GetOrd(Obj) != 0);
      else
        W.WriteInt32(int32_t(P.GetOrd(Obj)));
      return;
    case tkFloat:
      if (P.TypeName == "TDateTime")
        W.WriteString(DateTimeToISO8601(P.GetFloat(Obj)), false, false);
      else
        W.WriteDouble(P.GetFloat(Obj));
      return;
    case tkString: case tkLString: W.WriteString(P.GetStr(Obj), false, true); return;
    case tkWString: W.WriteString(P.GetStr(Obj), false, true); return;
    case tkInt64: W.WriteInt64(P.GetOrd(Obj), false); return;
    case tkDynArray: WriteArrayProperty(W, Obj, P, nullptr); return;
    case tkClass: break;
    default: CannotSerialize(Obj, P.Name);
  }
  // String lists and serialized lists become arrays, and a nil one gives [] because neither cast
  // in WriteArrayProperty matches.
  if (P.PropClass && (P.PropClass->InheritsFrom(TStrings::StaticClass()) ||
                      P.PropClass->InheritsFrom(TSerializedList::StaticClass()))) {
    WriteArrayProperty(W, Obj, P, P.GetObj(Obj));
    return;
  }
  TObject* V = P.GetObj(Obj);
  if (!V) {
    W.WriteNull();
    return;
  }
  // Serialized objects nest as JSON objects. Any other class must be one of the six nullable
  // types, checked both by dynamic_cast and by declared name.
  if (V->Is<TSerializedObject>()) {
    WriteObjectValue(W, V);
    return;
  }
  auto* N = dynamic_cast<TNullable*>(V);
  const std::string& T = P.TypeName;
  if (!N || (T != "IntegerNullable" && T != "DoubleNullable" && T != "StringNullable" && T != "DateTimeNullable" &&
             T != "BooleanNullable" && T != "TIntArrNullable"))
    CannotSerialize(Obj, P.Name);
  // A nullable marked null writes null, whatever value it still keeps.
  if (N->GetIsNull()) {
    W.WriteNull();
    return;
  }
  if (T == "IntegerNullable") W.WriteInt64(static_cast<IntegerNullable*>(N)->Value(), false);
  else if (T == "DoubleNullable") W.WriteDouble(static_cast<DoubleNullable*>(N)->Value());
  else if (T == "StringNullable") W.WriteString(static_cast<StringNullable*>(N)->Value(), false, true);
  else if (T == "DateTimeNullable") W.WriteString(DateTimeToISO8601(static_cast<DateTimeNullable*>(N)->Value()), false, false);
  else if (T == "BooleanNullable") W.WriteBoolean(static_cast<BooleanNullable*>(N)->Value());
  else WriteArrayProperty(W, N, N->PublishedProperties()[1], nullptr);
}

void TObjectSerializer::WriteArrayProperty(TCustomJSONWriter& W, TObject* Obj, const TPropInfo& P, TObject* Value) {
  W.WriteArrayBegin(0);
  if (P.Kind == tkDynArray) {
    // A tkDynArray property without ArrayField, or with an element kind not handled below, raises
    // the serialize error naming the type.
    void* A = P.ArrayField ? P.ArrayField(Obj) : nullptr;
    if (!A) CannotSerialize(Obj, P.TypeName);
    switch (P.ElemKind) {
      case tkInteger: {
        const auto& V = *static_cast<std::vector<int32_t>*>(A);
        for (size_t I = 0; I < V.size(); ++I) {
          if (I) W.WriteValueSeparator();
          W.WriteInt32(V[I]);
        }
        break;
      }
      // Enumeration and Boolean arrays are both written as true/false, any nonzero byte being
      // true.
      case tkEnumeration: case tkBool: {
        const auto& V = *static_cast<std::vector<uint8_t>*>(A);
        for (size_t I = 0; I < V.size(); ++I) {
          if (I) W.WriteValueSeparator();
          W.WriteBoolean(V[I] != 0);
        }
        break;
      }
      case tkFloat: {
        const auto& V = *static_cast<std::vector<double>*>(A);
        for (size_t I = 0; I < V.size(); ++I) {
          if (I) W.WriteValueSeparator();
          W.WriteDouble(V[I]);
        }
        break;
      }
      case tkInt64: {
        const auto& V = *static_cast<std::vector<int64_t>*>(A);
        for (size_t I = 0; I < V.size(); ++I) {
          if (I) W.WriteValueSeparator();
          W.WriteInt64(V[I], false);
        }
        break;
      }
      default: CannotSerialize(Obj, P.TypeName);
    }
  } else if (auto* S = dynamic_cast<TStrings*>(Value)) {
    for (int32_t I = 0; I < S->Count(); ++I) {
      if (I) W.WriteValueSeparator();
      W.WriteString(S->Get(I), false, true);
    }
  } else if (auto* L = dynamic_cast<TSerializedList*>(Value)) {
    for (int32_t I = 0; I < L->Count(); ++I) {
      if (I) W.WriteValueSeparator();
      WriteObjectValue(W, L->Item(I));
    }
  }
  W.WriteArrayEnd();
}

}  // namespace ax
