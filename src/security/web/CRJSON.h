// The JSON value tree: one JSON or BSON document held as typed nodes. Besides
// the plain JSON kinds it holds the BSON kinds plain JSON lacks (object ids,
// 32/64-bit integers, date-times, code, regular expressions, timestamps,
// binary data, doubles, min/max keys, database pointers, decimal128).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRClasses.h"
#include "core/CRTypes.h"
#include "rtl/Object.h"
#include "rtl/Types.h"

namespace ax {

class TStream;

// The order is part of the interface: readers return it, BSON maps from it.
enum TCRJSONTag : uint8_t {
  jtNone, jtObject, jtObjectEnd, jtPair, jtArray, jtArrayEnd, jtString, jtNumber, jtBoolean,
  jtNull, jtComma, jtColon, jtObjectId, jtInt32, jtInt64, jtDateTime, jtJavaCode, jtUndefined,
  jtJavaScopeCode, jtRegex, jtTimestamp, jtBinary, jtDouble, jtBytes, jtMinKey, jtMaxKey,
  jtDBPointer, jtDecimal128
};

using TJSONOid = std::array<uint8_t, 12>;
using TJSONTagSet = uint32_t;
constexpr TJSONTagSet JSONTagBit(TCRJSONTag T) { return TJSONTagSet(1) << T; }
enum TJSONStringType : uint8_t { jsAnsiString, jsWideString };

// IEEE 754-2008 decimal128 (binary integer decimal), low word first.
struct TDecimal128 {
  uint64_t Lo = 0;
  uint64_t Hi = 0;
};

class TCRJSONValue : public TObject {
  AX_CLASS(TCRJSONValue, TObject)
 public:
  explicit TCRJSONValue(TCRJSONValue* AParent = nullptr, TCRJSONTag ATag = jtNone)
      : Tag(ATag), Parent(AParent), Context(AParent ? AParent->Context : nullptr) {}
  TCRJSONValue(const TCRJSONValue&) = delete;
  TCRJSONValue& operator=(const TCRJSONValue&) = delete;

  const TCRJSONTag Tag;
  TCRJSONValue* Parent = nullptr;  // never owned
  void* Context = nullptr;         // opaque, carried for the tree's users
  int64_t StartPosition = 0;       // source offsets, set by the tree reader
  int64_t EndPosition = 0;

  int32_t Size() const { return Size_; }
  virtual void SetSize(int32_t Value) { Size_ = Value; }
  const AnsiString& Path() const { return Path_; }
  virtual void SetPath(const AnsiString& APath) { Path_ = APath; }

  // A string node gives its raw text; any other node its JSON text.
  virtual AnsiString AsString() const;
  // A deep copy under NewParent.
  virtual std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* NewParent, void* AContext) const;
  // Copies Source into this node: path and size, then the value (Source must
  // be of the class this node expects, else EInvalidCast). Objects assign
  // their own members from Source's members of the same name; arrays the
  // elements both have.
  virtual void Assign(const TCRJSONValue& Source);
  // Same shape: tags (and member names, member counts) equal, leaf values ignored.
  virtual bool IsSameStructure(const TCRJSONValue& Other) const { return Tag == Other.Tag; }

 protected:
  // Copies the node's path, size and context into a fresh clone.
  void CopyBase(TCRJSONValue& Dest, void* AContext) const;

 private:
  int32_t Size_ = 0;
  AnsiString Path_;
};

using TCRJSONValuePtr = std::unique_ptr<TCRJSONValue>;

// Source as the class an Assign expects, or EInvalidCast.
template <class T>
const T& CastSource(const TCRJSONValue& Source) {
  const T* R = dynamic_cast<const T*>(&Source);
  if (!R) throw EInvalidCast("Invalid class typecast");
  return *R;
}

// The child path: the holder's path, "." and the key, or the key alone at the root.
AnsiString JSONChildPath(const AnsiString& HolderPath, const AnsiString& Key);

class TCRJSONNull : public TCRJSONValue {
  AX_CLASS(TCRJSONNull, TCRJSONValue)
 public:
  explicit TCRJSONNull(TCRJSONValue* AParent = nullptr, TCRJSONTag ATag = jtNull);
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
};
class TCRJSONUndefined : public TCRJSONNull {
  AX_CLASS(TCRJSONUndefined, TCRJSONNull)
 public:
  explicit TCRJSONUndefined(TCRJSONValue* AParent = nullptr) : TCRJSONNull(AParent, jtUndefined) { SetSize(4); }
};
class TCRJSONMinKey : public TCRJSONNull {
  AX_CLASS(TCRJSONMinKey, TCRJSONNull)
 public:
  explicit TCRJSONMinKey(TCRJSONValue* AParent = nullptr) : TCRJSONNull(AParent, jtMinKey) { SetSize(1); }
};
class TCRJSONMaxKey : public TCRJSONNull {
  AX_CLASS(TCRJSONMaxKey, TCRJSONNull)
 public:
  explicit TCRJSONMaxKey(TCRJSONValue* AParent = nullptr) : TCRJSONNull(AParent, jtMaxKey) { SetSize(1); }
};

// A string: 8-bit (UTF-8) or 16-bit (UTF-16) text. Size follows the BSON
// string length: bytes + 1 for 8-bit text, 2 x units + 2 for 16-bit text.
class TCRJSONString : public TCRJSONValue {
  AX_CLASS(TCRJSONString, TCRJSONValue)
 public:
  TCRJSONString(TCRJSONValue* AParent, bool AWide, TCRJSONTag ATag = jtString);
  bool IsWide() const { return Wide_; }
  AnsiString GetValue() const { return Wide_ ? Utf16(Wide_W) : Ansi_; }
  void SetValue(const AnsiString& S);
  void SetValue(AnsiString&& S);
  AnsiString GetAsAnsiString() const { return GetValue(); }
  void SetAsAnsiString(const AnsiString& S) { SetValue(S); }
  WideString GetAsWideString() const;
  void SetAsWideString(const WideString& W);
  AnsiString AsString() const override { return GetValue(); }
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
  void Assign(const TCRJSONValue& Source) override;

 private:
  static AnsiString Utf16(const WideString& W);
  bool Wide_ = false;
  AnsiString Ansi_;
  WideString Wide_W;
};

class TCRJSONAnsiString : public TCRJSONString {
  AX_CLASS(TCRJSONAnsiString, TCRJSONString)
 public:
  explicit TCRJSONAnsiString(TCRJSONValue* AParent = nullptr, const AnsiString& Text = {},
                             TCRJSONTag ATag = jtString)
      : TCRJSONString(AParent, false, ATag) { SetValue(Text); }
};
class TCRJSONWideString : public TCRJSONString {
  AX_CLASS(TCRJSONWideString, TCRJSONString)
 public:
  explicit TCRJSONWideString(TCRJSONValue* AParent = nullptr, const AnsiString& Text = {})
      : TCRJSONString(AParent, true) { SetValue(Text); }
};

// A number kept as its text; NumberKind says how BSON stores it.
class TCRJSONNumber : public TCRJSONAnsiString {
  AX_CLASS(TCRJSONNumber, TCRJSONAnsiString)
 public:
  explicit TCRJSONNumber(TCRJSONValue* AParent = nullptr, const AnsiString& Text = "0",
                         TCRJSONTag ANumberKind = jtInt32)
      : TCRJSONAnsiString(AParent, Text, jtNumber), NumberKind(ANumberKind) {}
  TCRJSONTag NumberKind = jtInt32;
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
  void Assign(const TCRJSONValue& Source) override;
};
class TCRJSONDecimal128 : public TCRJSONAnsiString {
  AX_CLASS(TCRJSONDecimal128, TCRJSONAnsiString)
 public:
  explicit TCRJSONDecimal128(TCRJSONValue* AParent = nullptr, const AnsiString& Text = "0")
      : TCRJSONAnsiString(AParent, Text, jtDecimal128) {}
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
};

// A leaf holding one plain value of type T.
template <class T, TCRJSONTag ATag, int32_t InitialSize>
class TCRJSONScalar : public TCRJSONValue {
 public:
  explicit TCRJSONScalar(TCRJSONValue* AParent = nullptr, T AValue = T{})
      : TCRJSONValue(AParent, ATag), Value(AValue) { SetSize(InitialSize); }
  T Value;
};

#define AX_JSON_SCALAR(Name_, T_, Tag_, Size_)                                            \
  class Name_ : public TCRJSONScalar<T_, Tag_, Size_> {                                   \
    AX_CLASS(Name_, TCRJSONValue)                                                         \
   public:                                                                                \
    using TCRJSONScalar::TCRJSONScalar;                                                   \
    TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override {       \
      auto R = std::make_unique<Name_>(NewParent, Value);                                 \
      CopyBase(*R, AContext);                                                             \
      return R;                                                                           \
    }                                                                                     \
    void Assign(const TCRJSONValue& Source) override {                                    \
      TCRJSONValue::Assign(Source);                                                       \
      Value = CastSource<Name_>(Source).Value;                                            \
    }                                                                                     \
  };
AX_JSON_SCALAR(TCRJSONBoolean, bool, jtBoolean, 1)
AX_JSON_SCALAR(TCRJSONInt32, int32_t, jtInt32, 4)
AX_JSON_SCALAR(TCRJSONInt64, int64_t, jtInt64, 8)
AX_JSON_SCALAR(TCRJSONDateTime, double, jtDateTime, 8)  // days since 1899-12-30
AX_JSON_SCALAR(TCRJSONDouble, double, jtDouble, 0)
#undef AX_JSON_SCALAR

class TCRJSONObjectId : public TCRJSONValue {
  AX_CLASS(TCRJSONObjectId, TCRJSONValue)
 public:
  explicit TCRJSONObjectId(TCRJSONValue* AParent = nullptr) : TCRJSONValue(AParent, jtObjectId) {}
  const TJSONOid& GetValue() const { return Oid_; }
  void SetValue(const TJSONOid& Oid) { Oid_ = Oid; SetSize(12); }
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
  void Assign(const TCRJSONValue& Source) override;

 private:
  TJSONOid Oid_{};
};

class TCRJSONBytes : public TCRJSONValue {
  AX_CLASS(TCRJSONBytes, TCRJSONValue)
 public:
  explicit TCRJSONBytes(TCRJSONValue* AParent = nullptr) : TCRJSONValue(AParent, jtBytes) {}
  const TBytes& GetValue() const { return Bytes_; }
  void SetValue(TBytes B) { Bytes_ = std::move(B); TCRJSONValue::SetSize(int32_t(Bytes_.size())); }
  void SetSize(int32_t Value) override;
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
  void Assign(const TCRJSONValue& Source) override;

 private:
  TBytes Bytes_;
};

class TCRJSONPair : public TCRJSONValue {
  AX_CLASS(TCRJSONPair, TCRJSONValue)
 public:
  explicit TCRJSONPair(TCRJSONValue* AParent = nullptr) : TCRJSONValue(AParent, jtPair) {}
  TCRJSONPair(TCRJSONValue* AParent, const AnsiString& AName, bool Wide);
  TCRJSONString* Name() const { return Name_.get(); }
  TCRJSONValue* Value() const { return Value_.get(); }
  void SetName(std::unique_ptr<TCRJSONString> N);
  void SetValue(TCRJSONValuePtr V);
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
  void Assign(const TCRJSONValue& Source) override;
  bool IsSameStructure(const TCRJSONValue& Other) const override;

 private:
  std::unique_ptr<TCRJSONString> Name_;
  TCRJSONValuePtr Value_;
};

class TCRJSONObject : public TCRJSONValue {
  AX_CLASS(TCRJSONObject, TCRJSONValue)
 public:
  explicit TCRJSONObject(TCRJSONValue* AParent = nullptr) : TCRJSONValue(AParent, jtObject) {}
  int32_t Count() const { return int32_t(Pairs_.size()); }
  TCRJSONPair* Pair(int32_t I) const { return Pairs_.at(size_t(I)).get(); }
  // Takes the pair; its value gets the path of its member.
  TCRJSONPair* AddPair(std::unique_ptr<TCRJSONPair> P);
  // Convenience: a new member Name holding V.
  TCRJSONPair* Add(const AnsiString& Name, TCRJSONValuePtr V);
  // The first pair of that name, ASCII case-insensitive.
  TCRJSONPair* FindPair(const AnsiString& Name) const;
  void RemovePair(TCRJSONPair* P);
  // A node below whose path or member name is APath (ASCII case-insensitive).
  TCRJSONValue* FindByPath(const AnsiString& APath) const;
  void SetPath(const AnsiString& APath) override;
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
  void Assign(const TCRJSONValue& Source) override;
  bool IsSameStructure(const TCRJSONValue& Other) const override;

 private:
  std::vector<std::unique_ptr<TCRJSONPair>> Pairs_;
};

class TCRJSONArray : public TCRJSONValue {
  AX_CLASS(TCRJSONArray, TCRJSONValue)
 public:
  explicit TCRJSONArray(TCRJSONValue* AParent = nullptr) : TCRJSONValue(AParent, jtArray) {}
  int32_t Count() const { return int32_t(Elements_.size()); }
  TCRJSONValue* Element(int32_t I) const { return Elements_.at(size_t(I)).get(); }
  // Takes the value (nil is refused with "Invalid value"); returns its index.
  int32_t AddElement(TCRJSONValuePtr V);
  void RemoveElement(TCRJSONValue* V);
  void SetPath(const AnsiString& APath) override;
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
  void Assign(const TCRJSONValue& Source) override;
  bool IsSameStructure(const TCRJSONValue& Other) const override;

 private:
  std::vector<TCRJSONValuePtr> Elements_;
};

// The compound kinds hold named children; each class lists its keys.
class TCRJSONCompound : public TCRJSONValue {
  AX_CLASS(TCRJSONCompound, TCRJSONValue)
 public:
  using TCRJSONValue::TCRJSONValue;
  void SetPath(const AnsiString& APath) override;
  TCRJSONValuePtr Clone(TCRJSONValue* NewParent, void* AContext) const override;
  void Assign(const TCRJSONValue& Source) override;
  // The child in slot I (nil when unset) and its path key.
  TCRJSONValue* Child(int I) const { return Children_[size_t(I)].get(); }
  virtual int ChildCount() const = 0;
  virtual const char* ChildKey(int I) const = 0;
  void SetChild(int I, TCRJSONValuePtr V);

 protected:
  virtual TCRJSONValuePtr NewEmpty(TCRJSONValue* NewParent) const = 0;
  std::array<TCRJSONValuePtr, 2> Children_;
};

class TCRJSONJavaCode : public TCRJSONCompound {
  AX_CLASS(TCRJSONJavaCode, TCRJSONCompound)
 public:
  explicit TCRJSONJavaCode(TCRJSONValue* AParent = nullptr, TCRJSONTag ATag = jtJavaCode)
      : TCRJSONCompound(AParent, ATag) {}
  TCRJSONString* Code() const { return static_cast<TCRJSONString*>(Child(0)); }
  void SetCode(std::unique_ptr<TCRJSONString> C) { SetChild(0, std::move(C)); }
  int ChildCount() const override { return 1; }
  const char* ChildKey(int) const override { return "code"; }

 protected:
  TCRJSONValuePtr NewEmpty(TCRJSONValue* P) const override { return std::make_unique<TCRJSONJavaCode>(P); }
};
class TCRJSONJavaScopeCode : public TCRJSONJavaCode {
  AX_CLASS(TCRJSONJavaScopeCode, TCRJSONJavaCode)
 public:
  explicit TCRJSONJavaScopeCode(TCRJSONValue* AParent = nullptr) : TCRJSONJavaCode(AParent, jtJavaScopeCode) {}
  TCRJSONObject* Scope() const { return static_cast<TCRJSONObject*>(Child(1)); }
  void SetScope(std::unique_ptr<TCRJSONObject> S) { SetChild(1, std::move(S)); }
  int ChildCount() const override { return 2; }
  const char* ChildKey(int I) const override { return I == 0 ? "code" : "scope"; }

 protected:
  TCRJSONValuePtr NewEmpty(TCRJSONValue* P) const override { return std::make_unique<TCRJSONJavaScopeCode>(P); }
};

#define AX_JSON_COMPOUND(Name_, Tag_, K0_, K1_, G0_, T0_, G1_, T1_)                         \
  class Name_ : public TCRJSONCompound {                                                   \
    AX_CLASS(Name_, TCRJSONCompound)                                                       \
   public:                                                                                 \
    explicit Name_(TCRJSONValue* AParent = nullptr) : TCRJSONCompound(AParent, Tag_) {}    \
    T0_* G0_() const { return static_cast<T0_*>(Child(0)); }                               \
    T1_* G1_() const { return static_cast<T1_*>(Child(1)); }                               \
    void Set##G0_(std::unique_ptr<T0_> V) { SetChild(0, std::move(V)); }                  \
    void Set##G1_(std::unique_ptr<T1_> V) { SetChild(1, std::move(V)); }                  \
    int ChildCount() const override { return 2; }                                          \
    const char* ChildKey(int I) const override { return I == 0 ? K0_ : K1_; }              \
                                                                                           \
   protected:                                                                              \
    TCRJSONValuePtr NewEmpty(TCRJSONValue* P) const override { return std::make_unique<Name_>(P); } \
  };
AX_JSON_COMPOUND(TCRJSONRegex, jtRegex, "regex", "options", Pattern, TCRJSONString, Options, TCRJSONString)
AX_JSON_COMPOUND(TCRJSONTimestamp, jtTimestamp, "t", "i", Time, TCRJSONInt32, Increment, TCRJSONInt32)
AX_JSON_COMPOUND(TCRJSONBinary, jtBinary, "binary", "type", Data, TCRJSONBytes, Subtype, TCRJSONInt32)
AX_JSON_COMPOUND(TCRJSONDBPointer, jtDBPointer, "ref", "id", Ref, TCRJSONString, Id, TCRJSONObjectId)
#undef AX_JSON_COMPOUND

// Text helpers shared by the JSON readers and writers. They have a namespace
// of their own: the security base has an UnquoteText of another rule (up to
// the first closing quote), and a JSON lexem is unquoted only when quoted at
// both ends.
namespace json {
bool IsQuotedText(const AnsiString& S);
AnsiString QuoteText(const AnsiString& S);
AnsiString UnquoteText(const AnsiString& S);
}  // namespace json
AnsiString OidToHex(const uint8_t* Bytes, int32_t Count);
TJSONOid HexToOid(const AnsiString& Text);  // JSONException "Invalid ObjectId"
AnsiString Decimal128ToText(const TDecimal128& Value);
bool TextToDecimal128(const AnsiString& Text, TDecimal128& Value);

}  // namespace ax
