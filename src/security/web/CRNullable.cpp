/*
 * Builds the published-property tables of the nullable types: each table holds IsNull followed by
 * Value, whose accessor lambdas downcast the object they receive. The tables are built once and
 * are looked up through GetPropList and FindPropInfo. The file also holds the list notification
 * that frees owned items.
 */
#include "security/web/CRNullable.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace ax {

namespace {
TPropInfo IsNullProp() {
  TPropInfo P{"IsNull", tkEnumeration, "Boolean"};
  // An ordinal that is not zero means null; setting it goes through SetIsNull, so 0 clears the
  // value.
  P.GetOrd = [](TObject* O) { return int64_t(static_cast<TNullable*>(O)->GetIsNull()); };
  P.SetOrd = [](TObject* O, int64_t V) { static_cast<TNullable*>(O)->SetIsNull(V != 0); };
  return P;
}
}  // namespace

void TNullable::SetIsNull(bool Value) {
  // Only a change from null to not-null clears the value; SetValue relies on this by calling
  // SetIsNull(false) before it assigns.
  if (Value == IsNull_) return;
  IsNull_ = Value;
  if (!Value) Clear();
}

// The static local table is built on the first call and returned by reference, so pointers
// returned by FindPropInfo stay valid.
#define AX_NULLABLE_PROPS(Name_, ...)                                 \
  const std::vector<TPropInfo>& Name_::PublishedProperties() const {   \
    static const std::vector<TPropInfo> kProps = [] {                  \
      TPropInfo V;                                                      \
      __VA_ARGS__;                                                      \
      return std::vector<TPropInfo>{IsNullProp(), V};                   \
    }();                                                                \
    return kProps;                                                      \
  }

AX_NULLABLE_PROPS(IntegerNullable, {
  V = TPropInfo{"Value", tkInt64, "Int64"};
  V.GetOrd = [](TObject* O) { return static_cast<IntegerNullable*>(O)->Value(); };
  V.SetOrd = [](TObject* O, int64_t X) { static_cast<IntegerNullable*>(O)->SetValue(X); };
})
AX_NULLABLE_PROPS(DoubleNullable, {
  V = TPropInfo{"Value", tkFloat, "Double"};
  V.GetFloat = [](TObject* O) { return static_cast<DoubleNullable*>(O)->Value(); };
  V.SetFloat = [](TObject* O, double X) { static_cast<DoubleNullable*>(O)->SetValue(X); };
})
AX_NULLABLE_PROPS(DateTimeNullable, {
  V = TPropInfo{"Value", tkFloat, "TDateTime"};
  V.GetFloat = [](TObject* O) { return static_cast<DateTimeNullable*>(O)->Value(); };
  V.SetFloat = [](TObject* O, double X) { static_cast<DateTimeNullable*>(O)->SetValue(X); };
})
AX_NULLABLE_PROPS(BooleanNullable, {
  V = TPropInfo{"Value", tkEnumeration, "Boolean"};
  V.GetOrd = [](TObject* O) { return int64_t(static_cast<BooleanNullable*>(O)->Value()); };
  V.SetOrd = [](TObject* O, int64_t X) { static_cast<BooleanNullable*>(O)->SetValue(X != 0); };
})
AX_NULLABLE_PROPS(StringNullable, {
  V = TPropInfo{"Value", tkLString, "string"};
  V.GetStr = [](TObject* O) { return static_cast<StringNullable*>(O)->Value(); };
  V.SetStr = [](TObject* O, const std::string& X) { static_cast<StringNullable*>(O)->SetValue(X); };
})
AX_NULLABLE_PROPS(TIntArrNullable, {
  V = TPropInfo{"Value", tkDynArray, "TIntArr"};
  V.ElemKind = tkInteger;
  V.ArrayField = [](TObject* O) -> void* { return &static_cast<TIntArrNullable*>(O)->Value; };
})
#undef AX_NULLABLE_PROPS

const std::vector<TPropInfo>& TSerializedObject::PublishedProperties() const {
  static const std::vector<TPropInfo> kNone;
  return kNone;
}

void TSerializedList::Notify(void* Ptr, TListNotification Action) {
  // An item is freed only when it is deleted and OwnsObjects is set, before the base class is
  // notified.
  if (Action == lnDeleted && OwnsObjects) delete static_cast<TSerializedObject*>(Ptr);
  TList::Notify(Ptr, Action);
}

const std::vector<TPropInfo>& GetPropList(const TObject* Obj) {
  static const std::vector<TPropInfo> kNone;
  // An object that does not implement IPublished has no properties.
  if (const auto* P = dynamic_cast<const IPublished*>(Obj)) return P->PublishedProperties();
  return kNone;
}

// Names are compared ASCII-case-insensitively, and the first match in table order wins; nullptr
// when none matches.
const TPropInfo* FindPropInfo(const TObject* Obj, const std::string& Name) {
  for (const auto& P : GetPropList(Obj))
    if (P.Name.size() == Name.size() &&
        std::equal(P.Name.begin(), P.Name.end(), Name.begin(), [](char A, char B) {
          return std::tolower(static_cast<unsigned char>(A)) == std::tolower(static_cast<unsigned char>(B));
        }))
      return &P;
  return nullptr;
}

}  // namespace ax
