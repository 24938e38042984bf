// The object model shared by every layer: run-time class information, the
// root class, two-phase creation, class references and intrusive reference
// counting.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace ax {

// Run-time class information: a name and the parent class. One constant
// instance per class, made on first use (no static-initialisation order).
struct TClass {
  const char* Name;
  const TClass* Parent;

  bool InheritsFrom(const TClass* Other) const noexcept {
    for (const TClass* C = this; C; C = C->Parent)
      if (C == Other) return true;
    return false;
  }
  // True when this class or one of its ancestors is called Name (exact bytes).
  bool IsClassByName(const char* Name) const noexcept;
};

class TObject;

// Declares the run-time class information of a class derived from a TObject
// descendant. Put it first in the class body; it leaves the access at public.
#define AX_CLASS(ClassName_, Parent_)                                        \
 public:                                                                     \
  static const ::ax::TClass* StaticClass() noexcept {                        \
    static const ::ax::TClass Info{#ClassName_, Parent_::StaticClass()};     \
    return &Info;                                                            \
  }                                                                          \
  const ::ax::TClass* ClassType() const noexcept override {                  \
    return StaticClass();                                                    \
  }

class TObject {
 public:
  static const TClass* StaticClass() noexcept {
    static const TClass Info{"TObject", nullptr};
    return &Info;
  }
  virtual const TClass* ClassType() const noexcept { return StaticClass(); }
  std::string ClassName() const { return ClassType()->Name; }
  bool InheritsFrom(const TClass* C) const noexcept {
    return ClassType()->InheritsFrom(C);
  }
  template <class T>
  bool Is() const noexcept {
    return InheritsFrom(T::StaticClass());
  }

  // Second phase of creation: runs after the constructor of the most derived
  // class, so virtual calls reach the final overrides. ax::New calls it.
  virtual void AfterConstruction() {}

  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;
};

// Two-phase creation: construct, then AfterConstruction.
template <class T, class... A>
std::unique_ptr<T> New(A&&... Args) {
  auto P = std::make_unique<T>(std::forward<A>(Args)...);
  P->AfterConstruction();
  return P;
}

// A class reference: the class information plus a virtual constructor.
// "The class of the command to create" is a TClassRef<TCRCommand, ...>.
template <class Base, class... A>
struct TClassRef {
  const TClass* Info = nullptr;
  std::unique_ptr<Base> (*Make)(A...) = nullptr;

  std::unique_ptr<Base> Create(A... Args) const { return Make(Args...); }
  const char* ClassName() const noexcept { return Info ? Info->Name : ""; }
  explicit operator bool() const noexcept { return Info != nullptr; }
  bool operator==(const TClassRef& O) const noexcept { return Info == O.Info; }
};

template <class T, class Base, class... A>
TClassRef<Base, A...> ClassRefOf() {
  return {T::StaticClass(),
          [](A... Args) -> std::unique_ptr<Base> { return New<T>(Args...); }};
}

// Intrusive reference-counted pointer to any type with AddRef() and Release()
// (Release frees the object when the last reference goes).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  // Adopts a fresh object whose count is already 1 (as made by its constructor).
  static Ref Adopt(T* P) noexcept {
    Ref R;
    R.P_ = P;
    return R;
  }
  // Takes an additional reference.
  explicit Ref(T* P) noexcept : P_(P) {
    if (P_) P_->AddRef();
  }
  Ref(const Ref& O) noexcept : P_(O.P_) {
    if (P_) P_->AddRef();
  }
  template <class U>
  Ref(const Ref<U>& O) noexcept : P_(O.Get()) {
    if (P_) P_->AddRef();
  }
  Ref(Ref&& O) noexcept : P_(std::exchange(O.P_, nullptr)) {}
  ~Ref() { Reset(); }
  Ref& operator=(Ref O) noexcept {
    std::swap(P_, O.P_);
    return *this;
  }
  void Reset() noexcept {
    if (T* P = std::exchange(P_, nullptr)) P->Release();
  }
  T* Get() const noexcept { return P_; }
  T* operator->() const noexcept { return P_; }
  T& operator*() const noexcept { return *P_; }
  explicit operator bool() const noexcept { return P_ != nullptr; }
  bool operator==(const Ref& O) const noexcept { return P_ == O.P_; }
  // Gives up ownership without releasing.
  T* Detach() noexcept { return std::exchange(P_, nullptr); }

 private:
  T* P_ = nullptr;
};

// Base of reference-counted interface objects (hash, cipher and random objects
// and the like): the count starts at 1 and is changed atomically.
class TInterfacedObject : public TObject {
  AX_CLASS(TInterfacedObject, TObject)
 public:
  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;
  void AddRef() noexcept { RefCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (RefCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t RefCount() const noexcept { return RefCount_.load(); }

 private:
  std::atomic<int32_t> RefCount_{1};
};

// Creates an interfaced object in two phases and hands out its first reference.
template <class T, class... A>
Ref<T> MakeRef(A&&... Args) {
  T* P = new T(std::forward<A>(Args)...);
  Ref<T> R = Ref<T>::Adopt(P);
  P->AfterConstruction();
  return R;
}

// A number no earlier call returned: the identity of a free callable that
// has no address of its own (a lambda or other function object).
uint64_t NewCallableIdentity() noexcept;

// A method pointer: a callable plus an identity (the bound object or tag and
// the code: the bytes of the member pointer, the address of a free function,
// or a number of its own for any other callable), so two references to the
// same method of the same object compare equal although std::function cannot
// be compared. Equality is code and data together.
template <class Sig>
struct TMethod;
template <class R, class... A>
struct TMethod<R(A...)> {
  std::function<R(A...)> Fn;
  const void* Data = nullptr;                 // the bound object
  std::array<unsigned char, 2 * sizeof(void*)> Code{};  // identifies the method

  TMethod() = default;
  template <class Obj>
  TMethod(Obj* Self, R (Obj::*M)(A...))
      : Fn([Self, M](A... Args) { return (Self->*M)(Args...); }), Data(Self) {
    static_assert(sizeof(M) <= sizeof(Code));
    std::memcpy(Code.data(), &M, sizeof(M));
  }
  // A free callable; Tag (any address) is the data. A free function (or a
  // lambda without captures) has its address as the code; any other callable
  // gets a code of its own for every one made (its copies share it).
  template <class F, std::enable_if_t<std::is_constructible_v<std::function<R(A...)>, F> &&
                                          !std::is_same_v<std::decay_t<F>, TMethod>,
                                      int> = 0>
  explicit TMethod(F&& Callable, const void* Tag = nullptr) : Data(Tag) {
    if constexpr (std::is_convertible_v<F, R (*)(A...)>) {
      R (*P)(A...) = Callable;
      static_assert(sizeof(P) <= sizeof(Code) / 2);
      Fn = P;
      if (P) std::memcpy(Code.data(), &P, sizeof(P));
    } else {
      Fn = std::function<R(A...)>(std::forward<F>(Callable));
      if (Fn) {
        // In the second half of the code, where a function address never is.
        const uint64_t Id = NewCallableIdentity();
        std::memcpy(Code.data() + Code.size() / 2, &Id, sizeof(Id));
      }
    }
  }

  explicit operator bool() const noexcept { return static_cast<bool>(Fn); }
  R operator()(A... Args) const { return Fn(Args...); }
  bool operator==(const TMethod& O) const noexcept {
    return Data == O.Data && Code == O.Code && !Fn == !O.Fn;
  }
};

}  // namespace ax
