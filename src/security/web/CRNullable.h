// Nullable values for properties that may be absent (written as JSON null
// when they hold no value), serializable objects and lists of them.
#pragma once

#include <memory>

#include "rtl/Classes.h"
#include "security/web/CRPublished.h"

namespace ax {

class TNullable : public TObject, public IPublished {
  AX_CLASS(TNullable, TObject)
 public:
  virtual bool GetIsNull() const { return IsNull_; }
  // False clears the value to its type's zero; True keeps it.
  void SetIsNull(bool Value);
  virtual void Clear() = 0;
  // A fresh instance of the same class.
  virtual std::unique_ptr<TNullable> NewInstance() const = 0;

 protected:
  bool IsNull_ = true;
};

template <class T, class Self>
class TNullableOf : public TNullable {
 public:
  const T& Value() const { return Value_; }
  void SetValue(const T& V) {
    if (!IsNull_ && Equal(V, Value_)) return;
    SetIsNull(false);
    Value_ = V;
  }
  void Clear() override { Value_ = T{}; }
  void Assign(const Self* Source) {
    if (!Source) {
      SetIsNull(true);
      return;
    }
    IsNull_ = Source->IsNull_;
    Value_ = Source->Value_;
  }
  std::unique_ptr<TNullable> NewInstance() const override { return std::make_unique<Self>(); }

 private:
  static bool Equal(const T& A, const T& B) { return A == B; }  // a NaN never equals
  T Value_{};
};

#define AX_NULLABLE(Name_, T_, Kind_, TypeName_)                                          \
  class Name_ : public TNullableOf<T_, Name_> {                                           \
    AX_CLASS(Name_, TNullable)                                                            \
   public:                                                                                \
    const std::vector<TPropInfo>& PublishedProperties() const override;                  \
  };
AX_NULLABLE(IntegerNullable, int64_t, tkInt64, "Int64")
AX_NULLABLE(DoubleNullable, double, tkFloat, "Double")
AX_NULLABLE(BooleanNullable, bool, tkEnumeration, "Boolean")
AX_NULLABLE(StringNullable, std::string, tkLString, "string")
AX_NULLABLE(DateTimeNullable, double, tkFloat, "TDateTime")
#undef AX_NULLABLE

// An array of 32-bit integers; null exactly when it is empty.
class TIntArrNullable : public TNullable {
  AX_CLASS(TIntArrNullable, TNullable)
 public:
  bool GetIsNull() const override { return Value.empty(); }
  void Clear() override { Value.clear(); }
  std::unique_ptr<TNullable> NewInstance() const override { return std::make_unique<TIntArrNullable>(); }
  const std::vector<TPropInfo>& PublishedProperties() const override;
  TIntArr Value;
};

// Base of the classes whose instances the deserializers create.
class TSerializedObject : public TObject, public IPublished {
  AX_CLASS(TSerializedObject, TObject)
 public:
  const std::vector<TPropInfo>& PublishedProperties() const override;
};

// A list of serialized objects of one class; it frees its items.
class TSerializedList : public TList {
  AX_CLASS(TSerializedList, TList)
 public:
  using TFactory = std::function<std::unique_ptr<TSerializedObject>()>;
  explicit TSerializedList(TFactory AItemFactory = {}) : ItemFactory(std::move(AItemFactory)) {}
  ~TSerializedList() override { Clear(); }
  TSerializedObject* Item(int32_t I) const { return static_cast<TSerializedObject*>(Get(I)); }
  int32_t AddItem(std::unique_ptr<TSerializedObject> O) { return Add(O.release()); }
  TFactory ItemFactory;
  bool OwnsObjects = true;

 protected:
  void Notify(void* Ptr, TListNotification Action) override;
};

}  // namespace ax
