// Published properties: the run-time description of the properties a class
// exposes to the object serializer and deserializers (name, kind, declared
// type name, and typed access to the value on an instance). A class lists
// its own properties; inherited ones come first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "rtl/Object.h"

namespace ax {

enum TTypeKind : uint8_t {
  tkUnknown, tkInteger, tkChar, tkEnumeration, tkFloat, tkString, tkSet, tkClass, tkMethod, tkWChar,
  tkLString, tkWString, tkVariant, tkArray, tkRecord, tkInterface, tkInt64, tkDynArray, tkUString,
  tkClassRef, tkPointer, tkProcedure, tkBool
};

using TIntArr = std::vector<int32_t>;

struct TPropInfo {
  TPropInfo() = default;
  TPropInfo(std::string AName, TTypeKind AKind, std::string ATypeName, const TClass* APropClass = nullptr)
      : Name(std::move(AName)), Kind(AKind), TypeName(std::move(ATypeName)), PropClass(APropClass) {}
  std::string Name;
  TTypeKind Kind = tkUnknown;
  std::string TypeName;                   // the declared type ("Boolean", "TDateTime", "IntegerNullable" ...)
  const TClass* PropClass = nullptr;      // tkClass: the declared class
  TTypeKind ElemKind = tkUnknown;         // tkDynArray: the element kind
  // Access on an instance; the ones a kind does not use stay empty.
  std::function<int64_t(TObject*)> GetOrd;            // tkInteger, tkEnumeration, tkBool, tkInt64
  std::function<void(TObject*, int64_t)> SetOrd;
  std::function<double(TObject*)> GetFloat;           // tkFloat
  std::function<void(TObject*, double)> SetFloat;
  std::function<std::string(TObject*)> GetStr;        // tkLString, tkWString (UTF-8)
  std::function<void(TObject*, const std::string&)> SetStr;
  std::function<TObject*(TObject*)> GetObj;           // tkClass
  std::function<void(TObject*, TObject*)> SetObj;     // the instance takes the object over
  std::function<void*(TObject*)> ArrayField;          // tkDynArray: the std::vector of ElemKind
  std::function<TObject*()> NewObj;                   // tkClass: a new instance of the declared class
};

// A class with published properties.
class IPublished {
 public:
  virtual ~IPublished() = default;
  virtual const std::vector<TPropInfo>& PublishedProperties() const = 0;
};

// The published properties of an instance (none when it publishes nothing).
const std::vector<TPropInfo>& GetPropList(const TObject* Obj);
const TPropInfo* FindPropInfo(const TObject* Obj, const std::string& Name);

// Builders for the usual property shapes over a field of class C.
template <class C>
TPropInfo PropInt(const char* Name, int32_t C::*F) {
  TPropInfo P{Name, tkInteger, "Integer"};
  P.GetOrd = [F](TObject* O) { return int64_t(static_cast<C*>(O)->*F); };
  P.SetOrd = [F](TObject* O, int64_t V) { static_cast<C*>(O)->*F = int32_t(V); };
  return P;
}
template <class C>
TPropInfo PropInt64(const char* Name, int64_t C::*F) {
  TPropInfo P{Name, tkInt64, "Int64"};
  P.GetOrd = [F](TObject* O) { return static_cast<C*>(O)->*F; };
  P.SetOrd = [F](TObject* O, int64_t V) { static_cast<C*>(O)->*F = V; };
  return P;
}
template <class C>
TPropInfo PropBool(const char* Name, bool C::*F) {
  TPropInfo P{Name, tkEnumeration, "Boolean"};
  P.GetOrd = [F](TObject* O) { return int64_t(static_cast<C*>(O)->*F); };
  P.SetOrd = [F](TObject* O, int64_t V) { static_cast<C*>(O)->*F = V != 0; };
  return P;
}
template <class C, class E>
TPropInfo PropEnum(const char* Name, const char* TypeName, E C::*F) {
  TPropInfo P{Name, tkEnumeration, TypeName};
  P.GetOrd = [F](TObject* O) { return int64_t(static_cast<C*>(O)->*F); };
  P.SetOrd = [F](TObject* O, int64_t V) { static_cast<C*>(O)->*F = E(V); };
  return P;
}
template <class C>
TPropInfo PropFloat(const char* Name, double C::*F, const char* TypeName = "Double") {
  TPropInfo P{Name, tkFloat, TypeName};
  P.GetFloat = [F](TObject* O) { return static_cast<C*>(O)->*F; };
  P.SetFloat = [F](TObject* O, double V) { static_cast<C*>(O)->*F = V; };
  return P;
}
template <class C>
TPropInfo PropStr(const char* Name, std::string C::*F) {
  TPropInfo P{Name, tkLString, "string"};
  P.GetStr = [F](TObject* O) { return static_cast<C*>(O)->*F; };
  P.SetStr = [F](TObject* O, const std::string& V) { static_cast<C*>(O)->*F = V; };
  return P;
}
// A class-typed property over a std::unique_ptr<T> field.
template <class C, class T>
TPropInfo PropObj(const char* Name, const char* TypeName, std::unique_ptr<T> C::*F) {
  TPropInfo P{Name, tkClass, TypeName, T::StaticClass()};
  P.GetObj = [F](TObject* O) -> TObject* { return (static_cast<C*>(O)->*F).get(); };
  P.SetObj = [F](TObject* O, TObject* V) { (static_cast<C*>(O)->*F).reset(static_cast<T*>(V)); };
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) P.NewObj = [] { return new T(); };
  return P;
}
template <class C, class T>
TPropInfo PropArray(const char* Name, const char* TypeName, TTypeKind ElemKind, std::vector<T> C::*F) {
  TPropInfo P{Name, tkDynArray, TypeName};
  P.ElemKind = ElemKind;
  P.ArrayField = [F](TObject* O) -> void* { return &(static_cast<C*>(O)->*F); };
  return P;
}

}  // namespace ax
