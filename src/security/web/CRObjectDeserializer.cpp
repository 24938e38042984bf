/*
 * Fills objects from JSON by matching each member name to a published property of the target and
 * storing the value through that property's accessors. The shared base turns one scalar, null or
 * nested object into a property write. The text reader walks tokens from its JSON text reader and
 * the tree reader walks a parsed value tree; both call the same Set*Value and ObjectTarget
 * methods, with Index -1 for a member's own value and 0, 1, 2 ... for array elements. Both count
 * nesting in Depth_ and refuse more than kMaxJSONDepth levels. Members naming no property are read
 * and dropped, while a value of a kind the property cannot take raises JSONException.
 */
#include "security/web/CRObjectDeserializer.h"

#include <cerrno>
#include <cstdlib>

#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"
#include "security/web/CRJSONSerializer.h"
#include "security/web/CRObjectSerializer.h"

namespace ax {

namespace {
int32_t ToInt32(const std::string& T) { return StrToInt(T); }
int64_t ToInt64(const std::string& T) { return StrToInt64(T); }
// TryStrToFloat reports failure only by its result, so failure is turned here into an
// EConvertError whose message quotes the text through ValueInMessage.
double ToFloat(const std::string& T) {
  double D = 0;
  if (!TryStrToFloat(T, D))
    throw EConvertError(Format("'%s' is not a valid floating point value", {ValueInMessage(T)}));
  return D;
}

// These are the six type names for which SetNullValue may create an empty holder; WriteProperty
// accepts the same six names.
bool IsNullableType(const std::string& T) {
  return T == "IntegerNullable" || T == "DoubleNullable" || T == "BooleanNullable" || T == "StringNullable" ||
         T == "DateTimeNullable" || T == "TIntArrNullable";
}

// The nullable a class-typed property holds, made and stored when it holds none.
TNullable* HeldNullable(TObject* Obj, const TPropInfo& P) {
  TObject* V = P.GetObj(Obj);
  if (!V) {
    // A property with no factory (PropObj leaves NewObj empty for abstract or
    // non-default-constructible classes) leaves nothing to fill, and every caller turns this
    // nullptr into a Mismatch.
    if (!P.NewObj) return nullptr;
    V = P.NewObj();
    // SetObj hands V to the instance, so the new nullable stays owned by Obj even if the caller
    // throws afterwards.
    P.SetObj(Obj, V);
  }
  // A held object that is not a TNullable also gives nullptr, which callers refuse.
  return dynamic_cast<TNullable*>(V);
}
}  // namespace

// A refusal names the member as the JSON spells it, which need not be a
// property's name (a null array element is refused under any name): a long
// one is shown cut.
void TCustomObjectDeserializer::Mismatch(const TObject* Obj, const std::string& Name) {
  throw JSONException(Format("Data mismatch for property %s.%s", {Obj->ClassName(), ValueInMessage(Name)}));
}

void TCustomObjectDeserializer::SetStringValue(TObject* Obj, const std::string& Name, int32_t Index,
                                               const std::string& Text) {
  // A member with no matching property is skipped silently, so unknown fields in the JSON do not
  // fail the read.
  const TPropInfo* P = FindPropInfo(Obj, Name);
  if (!P) return;
  // For array elements, a string list gets each string appended in arrival order, ignoring Index.
  // A TDateTimeArr is grown to Index + 1 and the converted date is stored at Index; for example,
  // the third element (Index 2) resizes it to 3.
  if (Index >= 0) {
    if (P->Kind == tkClass && P->PropClass && P->PropClass->InheritsFrom(TStrings::StaticClass())) {
      TObject* L = P->GetObj(Obj);
      if (!L) {
        // A string-list property found empty gets a fresh TStringList, which SetObj leaves owned
        // by the instance.
        L = new TStringList();
        P->SetObj(Obj, L);
      }
      static_cast<TStrings*>(L)->Add(Text);
      return;
    }
    if (P->Kind == tkDynArray && P->ElemKind == tkFloat && P->TypeName == "TDateTimeArr") {
      auto& A = *static_cast<std::vector<double>*>(P->ArrayField(Obj));
      // resize keeps the earlier elements. Because ApplyValue counts indices up from 0, each
      // element grows the vector by one; bad text makes ISO8601ToDateTime raise EConvertError.
      A.resize(size_t(Index) + 1);
      A[size_t(Index)] = ISO8601ToDateTime(Text);
      return;
    }
    // Mismatch never returns, so a string element of any other array kind stops here.
    Mismatch(Obj, Name);
  }
  if (P->Kind == tkClass) {
    // Only the string and date-time nullables take a JSON string; the type-name check refuses
    // every other class property before any object is created for it.
    if (P->TypeName != "StringNullable" && P->TypeName != "DateTimeNullable") Mismatch(Obj, Name);
    TNullable* N = HeldNullable(Obj, *P);
    // The dynamic casts test the held object's real class, so an object that does not match its
    // declared name is refused rather than miscast.
    if (auto* S = dynamic_cast<StringNullable*>(N)) S->SetValue(Text);
    else if (auto* D = dynamic_cast<DateTimeNullable*>(N)) D->SetValue(ISO8601ToDateTime(Text));
    else Mismatch(Obj, Name);
    return;
  }
  // TDateTime is a float kind, so the type name is what separates a date given as ISO 8601 text
  // from a plain double, which a string never fills.
  if (P->Kind == tkFloat && P->TypeName == "TDateTime") P->SetFloat(Obj, ISO8601ToDateTime(Text));
  else if (P->Kind == tkString || P->Kind == tkLString || P->Kind == tkWString) P->SetStr(Obj, Text);
  else Mismatch(Obj, Name);
}

void TCustomObjectDeserializer::SetNumberValue(TObject* Obj, const std::string& Name, int32_t Index,
                                               const std::string& Text) {
  const TPropInfo* P = FindPropInfo(Obj, Name);
  if (!P) return;
  if (Index >= 0) {
    const TPropInfo* A = P;
    TObject* Holder = Obj;
    // A TIntArrNullable keeps its integers in its own array property at PublishedProperties()[1].
    // Elements are written into that nullable, which HeldNullable creates on the first element if
    // it is missing.
    if (P->Kind == tkClass && P->TypeName == "TIntArrNullable") {
      Holder = HeldNullable(Obj, *P);
      if (!Holder) Mismatch(Obj, Name);
      A = &static_cast<TIntArrNullable*>(Holder)->PublishedProperties()[1];
    }
    if (A->Kind != tkDynArray) Mismatch(Obj, Name);
    void* F = A->ArrayField(Holder);
    // Index is never negative in this branch, so the size_t conversion is exact. Each element
    // resizes the vector to Index + 1; for example, elements 0, 1 and 2 leave a vector of size 3.
    const size_t I = size_t(Index);
    switch (A->ElemKind) {
      case tkInteger: {
        auto& V = *static_cast<std::vector<int32_t>*>(F);
        V.resize(I + 1);
        V[I] = ToInt32(Text);
        return;
      }
      case tkFloat: {
        auto& V = *static_cast<std::vector<double>*>(F);
        V.resize(I + 1);
        V[I] = ToFloat(Text);
        return;
      }
      case tkInt64: {
        auto& V = *static_cast<std::vector<int64_t>*>(F);
        V.resize(I + 1);
        V[I] = ToInt64(Text);
        return;
      }
      // Arrays of any other element kind take no numbers, for example Boolean arrays.
      default: Mismatch(Obj, Name);
    }
  }
  if (P->Kind == tkClass) {
    // IntegerNullable is filled through ToInt64, so it takes the 64-bit range, while a plain
    // tkInteger property goes through ToInt32.
    if (P->TypeName != "IntegerNullable" && P->TypeName != "DoubleNullable") Mismatch(Obj, Name);
    TNullable* N = HeldNullable(Obj, *P);
    if (auto* I = dynamic_cast<IntegerNullable*>(N)) I->SetValue(ToInt64(Text));
    else if (auto* D = dynamic_cast<DoubleNullable*>(N)) D->SetValue(ToFloat(Text));
    else Mismatch(Obj, Name);
    return;
  }
  switch (P->Kind) {
    case tkInteger: P->SetOrd(Obj, ToInt32(Text)); return;
    // Other enumerations take their ordinal as a number, for example 2 selects the third value; no
    // range check against the enumeration is made here.
    case tkEnumeration:
      if (P->TypeName == "Boolean") Mismatch(Obj, Name);  // a number is no Boolean
      P->SetOrd(Obj, ToInt32(Text));
      return;
    case tkFloat: P->SetFloat(Obj, ToFloat(Text)); return;
    // SetOrd carries int64_t, so an Int64 value is not narrowed on its way to the property.
    case tkInt64: P->SetOrd(Obj, ToInt64(Text)); return;
    default: Mismatch(Obj, Name);
  }
}

void TCustomObjectDeserializer::SetBooleanValue(TObject* Obj, const std::string& Name, int32_t Index, bool Value) {
  const TPropInfo* P = FindPropInfo(Obj, Name);
  if (!P) return;
  if (Index >= 0) {
    // Boolean arrays are stored as std::vector<uint8_t> holding 1 or 0, matching the serializer,
    // which writes any nonzero byte as true.
    if (P->Kind != tkDynArray || (P->ElemKind != tkEnumeration && P->ElemKind != tkBool)) Mismatch(Obj, Name);
    auto& V = *static_cast<std::vector<uint8_t>*>(P->ArrayField(Obj));
    V.resize(size_t(Index) + 1);
    V[size_t(Index)] = Value ? 1 : 0;
    return;
  }
  if (P->Kind == tkClass) {
    if (P->TypeName != "BooleanNullable") Mismatch(Obj, Name);
    // HeldNullable may give nullptr or a nullable of another class; both end in Mismatch.
    auto* B = dynamic_cast<BooleanNullable*>(HeldNullable(Obj, *P));
    if (!B) Mismatch(Obj, Name);
    B->SetValue(Value);
    return;
  }
  // Only a Boolean type has the names True and False.
  if ((P->Kind != tkEnumeration && P->Kind != tkBool) || P->TypeName != "Boolean") Mismatch(Obj, Name);
  // The ordinals stored are 1 for true and 0 for false.
  P->SetOrd(Obj, Value ? 1 : 0);
}

void TCustomObjectDeserializer::SetNullValue(TObject* Obj, const std::string& Name, int32_t Index) {
  const TPropInfo* P = FindPropInfo(Obj, Name);
  if (Index >= 0) Mismatch(Obj, Name);  // null is no array element
  if (!P) return;
  // A null on an array property empties it, whatever its element kind among the four handled;
  // arrays of other element kinds are refused.
  if (P->Kind == tkDynArray) {
    switch (P->ElemKind) {
      case tkInteger: static_cast<std::vector<int32_t>*>(P->ArrayField(Obj))->clear(); return;
      case tkFloat: static_cast<std::vector<double>*>(P->ArrayField(Obj))->clear(); return;
      case tkInt64: static_cast<std::vector<int64_t>*>(P->ArrayField(Obj))->clear(); return;
      case tkEnumeration: case tkBool: static_cast<std::vector<uint8_t>*>(P->ArrayField(Obj))->clear(); return;
      default: Mismatch(Obj, Name);
    }
  }
  // Plain scalars have no null, so a null for an integer, string or Boolean property is a
  // mismatch.
  if (P->Kind != tkClass) Mismatch(Obj, Name);
  TObject* V = P->GetObj(Obj);
  if (V) {
    if (auto* N = dynamic_cast<TNullable*>(V)) {
      // An integer-array nullable has its elements cleared as well as being marked null.
      if (auto* A = dynamic_cast<TIntArrNullable*>(N)) A->Clear();
      N->SetIsNull(true);
    } else {
      P->SetObj(Obj, nullptr);  // frees the object it held
    }
  } else if (IsNullableType(P->TypeName) && P->NewObj) {
    P->SetObj(Obj, P->NewObj());  // a new nullable, null
  }
}

TObject* TCustomObjectDeserializer::ObjectTarget(TObject* Obj, const std::string& Name, int32_t Index) {
  const TPropInfo* P = FindPropInfo(Obj, Name);
  if (!P) return nullptr;
  // Only class-typed properties can receive a JSON object. An unknown name returns nullptr, so the
  // caller reads the object and discards it.
  if (P->Kind != tkClass) Mismatch(Obj, Name);
  // A member's own object replaces whatever the property held: a fresh instance is made and
  // stored, so no earlier contents survive.
  if (Index < 0) {
    if (!P->NewObj || !P->PropClass ||
        !(P->PropClass->InheritsFrom(TSerializedObject::StaticClass()) ||
          P->PropClass->InheritsFrom(TNullable::StaticClass())))
      throw JSONException("JSON deserializer internal error");
    TObject* N = P->NewObj();
    P->SetObj(Obj, N);
    return N;
  }
  // Objects inside an array are appended to a TSerializedList, which must already exist on the
  // instance because no factory for the list itself is used.
  if (!P->PropClass || !P->PropClass->InheritsFrom(TSerializedList::StaticClass()))
    throw JSONException("JSON deserializer internal error");
  auto* L = static_cast<TSerializedList*>(P->GetObj(Obj));
  if (!L) throw JSONException(Format("Property %s.%s is not initialized", {Obj->ClassName(), ValueInMessage(Name)}));
  if (!L->ItemFactory) throw JSONException("JSON deserializer internal error");
  // The list's ItemFactory decides the element class. The raw pointer is taken before AddItem
  // moves ownership into the list, and it stays valid while the list holds the item.
  auto Item = L->ItemFactory();
  TObject* R = Item.get();
  L->AddItem(std::move(Item));
  return R;
}

// ---------------------------------------------------------------------------

std::unique_ptr<TObject> TTextToObjectDeserializer::TextToObject(const std::string& Text, const TFactory& Factory) {
  // Factory is checked before any reading, so an empty factory fails without touching the reader.
  if (!Factory) throw ArgumentException("Can not deserialize the nil class");
  Reader_.SetText(Text);
  Reader_.BeginRead();
  // Depth_ is reset on each call, because a throw mid-read skips the decrements and would
  // otherwise leave a stale count.
  Depth_ = 0;
  if (Reader_.ReadTag() != jtObject) throw JSONException("JSON is not an object declaration");
  auto Obj = Factory();
  // A throw while reading members destroys the partly filled object along with Obj.
  ReadProperties(Obj.get());
  return Obj;
}

std::unique_ptr<TSerializedList> TTextToObjectDeserializer::TextToList(const std::string& Text,
                                                                       TSerializedList::TFactory ItemFactory) {
  Reader_.SetText(Text);
  Reader_.BeginRead();
  Depth_ = 0;
  if (Reader_.ReadTag() != jtArray) throw JSONException("JSON is not an object array declaration");
  auto L = std::make_unique<TSerializedList>(ItemFactory);
  // Commas between elements are skipped without checking their placement; every other element must
  // be an object.
  for (;;) {
    const TCRJSONTag T = Reader_.ReadTag();
    if (T == jtArrayEnd) break;
    if (T == jtComma) continue;
    // The ItemFactory check is reached only for an element, so an empty array succeeds even with
    // no factory.
    if (T != jtObject || !ItemFactory) throw JSONException("JSON is not an object array declaration");
    auto Item = ItemFactory();
    ReadProperties(Item.get());
    L->AddItem(std::move(Item));
  }
  return L;
}

void TTextToObjectDeserializer::ReadProperties(TObject* Obj) {
  // Obj may be nullptr when the object belongs to an unknown member; its members are still parsed,
  // but nothing is written. Each nested object raises Depth_ by one, so one level beyond
  // kMaxJSONDepth throws before any of its members is read.
  if (++Depth_ > kMaxJSONDepth) throw JSONException("Invalid Object: nesting too deep");
  for (;;) {
    const TCRJSONTag T = Reader_.ReadTag();
    if (T == jtObjectEnd) break;
    if (T == jtComma) continue;
    if (T != jtString) throw JSONException("Invalid Object");
    AnsiString Name;
    int32_t L = 0;
    // Names are unescaped like any string; a member with no property
    // (the empty name included) is read and dropped with all it holds.
    Reader_.ReadString(Name, false, true, L);
    if (!Reader_.ReadNameSeparator()) throw JSONException("Invalid Object");
    const TCRJSONTag V = Reader_.ReadTag();
    // A name must be followed by a value token.
    if (V == jtNone) throw JSONException("Invalid value");
    ApplyValue(Obj, Name, -1, V);
  }
  --Depth_;
}

void TTextToObjectDeserializer::ApplyValue(TObject* Obj, const std::string& Name, int32_t Index, TCRJSONTag Tag) {
  switch (Tag) {
    case jtObject: {
      // A null Obj is passed down through nested objects, so a dropped member's whole subtree is
      // consumed token by token without any writes.
      TObject* Target = Obj ? ObjectTarget(Obj, Name, Index) : nullptr;
      ReadProperties(Target);
      return;
    }
    case jtArray: {
      // Arrays count toward the same depth limit as objects, so deeply nested arrays are refused
      // too.
      if (++Depth_ > kMaxJSONDepth) throw JSONException("Invalid Array: nesting too deep");
      for (int32_t I = 0;;) {
        const TCRJSONTag T = Reader_.ReadTag();
        if (T == jtArrayEnd) break;
        if (T == jtNone) throw JSONException("Invalid Array");
        if (T == jtComma) continue;
        ApplyValue(Obj, Name, I++, T);
      }
      --Depth_;
      return;
    }
    case jtString: {
      AnsiString S;
      int32_t L = 0;
      // The value is read even when Obj is nullptr, so that the reader moves past it to the next
      // token.
      Reader_.ReadString(S, false, true, L);
      if (Obj) SetStringValue(Obj, Name, Index, S);
      return;
    }
    case jtNumber: {
      AnsiString S;
      TCRJSONTag K;
      // The number's text is passed on unconverted; the property's kind chooses the conversion in
      // SetNumberValue.
      Reader_.ReadNumber(S, K);
      if (Obj) SetNumberValue(Obj, Name, Index, S);
      return;
    }
    case jtBoolean: {
      const bool B = Reader_.ReadBoolean();
      if (Obj) SetBooleanValue(Obj, Name, Index, B);
      return;
    }
    case jtNull:
      if (Obj) SetNullValue(Obj, Name, Index);
      return;
    default: throw JSONException("JSON deserializer internal error");
  }
}

// ---------------------------------------------------------------------------

std::unique_ptr<TObject> TJSONToObjectDeserializer::JSONToObject(const TCRJSONValue* Value, const TFactory& Factory) {
  // The value must be an object before the factory is called, so no instance is built for a wrong
  // argument.
  const auto* O = dynamic_cast<const TCRJSONObject*>(Value);
  if (!O) throw ArgumentException("JSON is not an object declaration");
  if (!Factory) throw ArgumentException("Can not deserialize the nil class");
  Depth_ = 0;
  auto Obj = Factory();
  ApplyPairs(Obj.get(), *O);
  return Obj;
}

void TJSONToObjectDeserializer::ApplyPairs(TObject* Obj, const TCRJSONObject& O) {
  // The tree is walked recursively under the same depth limit as the text reader.
  if (++Depth_ > kMaxJSONDepth) throw JSONException("Invalid Object: nesting too deep");
  for (int32_t I = 0; I < O.Count(); ++I) {
    const TCRJSONPair* P = O.Pair(I);
    // Pairs lacking a name or a value are skipped. Pairs are applied in order, so for a repeated
    // name the later value wins on scalar properties.
    if (P->Name() && P->Value()) ApplyValue(Obj, P->Name()->GetValue(), -1, P->Value());
  }
  --Depth_;
}

void TJSONToObjectDeserializer::ApplyValue(TObject* Obj, const std::string& Name, int32_t Index,
                                           const TCRJSONValue* V) {
  // Unlike the text reader, nothing below an unknown member is visited, because the tree is
  // already parsed.
  if (!Obj) return;
  switch (V->Tag) {
    case jtObject: {
      TObject* Target = ObjectTarget(Obj, Name, Index);
      // ObjectTarget gives nullptr for an unknown name, and the nested object is then skipped.
      if (Target) ApplyPairs(Target, static_cast<const TCRJSONObject&>(*V));
      return;
    }
    case jtArray: {
      const auto& A = static_cast<const TCRJSONArray&>(*V);
      // Elements get indices 0 to Count-1. An empty array leaves an array property untouched,
      // whereas null clears it.
      for (int32_t I = 0; I < A.Count(); ++I) ApplyValue(Obj, Name, I, A.Element(I));
      return;
    }
    case jtNumber: SetNumberValue(Obj, Name, Index, static_cast<const TCRJSONString*>(V)->GetValue()); return;
    case jtString:
    // A decimal128 value is handed over as its text, so a double property refuses it and only
    // properties that take strings accept it.
    case jtDecimal128: SetStringValue(Obj, Name, Index, static_cast<const TCRJSONString*>(V)->GetValue()); return;
    case jtBoolean: SetBooleanValue(Obj, Name, Index, static_cast<const TCRJSONBoolean*>(V)->Value); return;
    case jtNull: SetNullValue(Obj, Name, Index); return;
    // Any other tag is passed to SetStringValue as its string form.
    default: SetStringValue(Obj, Name, Index, V->AsString()); return;
  }
}

namespace {
// Callers reach this only after every accepted form has returned; it never returns, so no switch
// case falls through into the next.
[[noreturn]] void Expected(const TCRJSONValue* Value, const char* What) {
  throw InvalidDataException(
      Format("Unexpected JSON token type '%s'. Expected a %s type", {Value->ClassName(), std::string(What)}));
}

// The text of a number or decimal value, or nothing for other kinds.
bool NumberText(const TCRJSONValue* Value, AnsiString& Text) {
  // Only generic numbers and decimals carry text that can be parsed into the requested numeric
  // type.
  if (Value->Tag != jtNumber && Value->Tag != jtDecimal128) return false;
  Text = static_cast<const TCRJSONString*>(Value)->GetValue();
  return true;
}
}  // namespace

void TJSONToObjectDeserializer::JSONToVariant(Variant& V, const TCRJSONValue* Value, uint16_t AVarType,
                                              const TFactory& Factory) {
  // JSON null becomes a Null variant for every requested type, before the type is looked at.
  if (Value->Tag == jtNull) {
    V = Variant::Null();
    return;
  }
  AnsiString Text;
  switch (AVarType) {
    // A Null type accepts nothing but JSON null, which was handled above.
    case varNull: Expected(Value, "TCRJSONNull");
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord: {
      if (Value->Tag == jtInt32) {
        V = Variant(static_cast<const TCRJSONInt32*>(Value)->Value);
        return;
      }
      int32_t I;
      // Number text that TryStrToInt rejects, or a node of any other kind, reaches the refusal
      // below.
      if (NumberText(Value, Text) && TryStrToInt(Text, I)) {
        V = Variant(I);
        return;
      }
      Expected(Value, "TCRJSONInt32");
    }
    case varSingle: case varDouble: case varCurrency: {
      if (Value->Tag == jtDouble) {
        V = Variant(static_cast<const TCRJSONDouble*>(Value)->Value);
        return;
      }
      if (NumberText(Value, Text)) {
        char* End = nullptr;
        const double D = std::strtod(Text.c_str(), &End);
        // strtod must consume the whole text. For example, "1.5x" stops at the x, End falls short
        // and the value is refused; empty text is refused as well.
        if (!Text.empty() && End == Text.c_str() + Text.size()) {
          V = Variant(D);
          return;
        }
      }
      Expected(Value, "TCRJSONDouble");
    }
    case varDate: {
      if (Value->Tag == jtDateTime) {
        V = Variant::FromDate(static_cast<const TCRJSONDateTime*>(Value)->Value);
        return;
      }
      if (Value->Tag == jtString) {
        const AnsiString S = static_cast<const TCRJSONString*>(Value)->GetValue();
        // A string date is tried as ISO 8601 first and, on EConvertError, with StrToDateTime,
        // whose own failure goes on to the caller.
        try {
          V = Variant::FromDate(ISO8601ToDateTime(S));
        } catch (const EConvertError&) {
          V = Variant::FromDate(StrToDateTime(S));
        }
        return;
      }
      Expected(Value, "TCRJSONDateTime");
    }
    case varBoolean:
      if (Value->Tag == jtBoolean) {
        V = Variant(static_cast<const TCRJSONBoolean*>(Value)->Value);
        return;
      }
      Expected(Value, "TCRJSONBoolean");
    // Int32 and Int64 nodes are taken directly; number text must pass TryStrToInt64.
    case varInt64: case varUInt64: {
      if (Value->Tag == jtInt32) {
        V = Variant(static_cast<const TCRJSONInt32*>(Value)->Value);
        return;
      }
      if (Value->Tag == jtInt64) {
        V = Variant(static_cast<const TCRJSONInt64*>(Value)->Value);
        return;
      }
      int64_t I;
      if (NumberText(Value, Text) && TryStrToInt64(Text, I)) {
        V = Variant(I);
        return;
      }
      Expected(Value, "TCRJSONInt64");
    }
    case varString:
      if (Value->Tag == jtString) {
        V = Variant(static_cast<const TCRJSONString*>(Value)->GetValue());
      } else {
        // Any value that is not a string is kept as its JSON text, for example a number or an
        // object becomes the text TJSONSerializer writes for it.
        V = Variant(TJSONSerializer().ToText(Value));
      }
      return;
    case 0x4000:
      if (Value->Tag != jtObject) Expected(Value, "TCRJSONObject");
      // The unique_ptr lets go of the object only after filling succeeds; if JSONToObject throws,
      // its own unique_ptr frees the object, and V keeps its earlier value.
      V = Variant::FromByRef(0, JSONToObject(Value, Factory).release());
      return;
    // Types with no case of their own accept only a JSON string.
    default:
      if (Value->Tag == jtString) {
        V = Variant(static_cast<const TCRJSONString*>(Value)->GetValue());
        return;
      }
      Expected(Value, "TCRJSONString");
  }
}

}  // namespace ax
