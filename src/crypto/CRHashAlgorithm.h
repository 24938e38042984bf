// The base of every message digest: absorb data in pieces, finish, read the
// digest, start again; usable as an object or through IHashTransform, and
// chosen by class reference (THashAlgorithmClass).
#pragma once

#include <cstdint>

#include "core/CRTypes.h"
#include "rtl/Object.h"

namespace ax {

// The reference-counted digest interface.
class IHashTransform {
 public:
  static constexpr const char* IID = "{2FA7F01B-FBAF-4357-A302-596DA966CD45}";
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;
  virtual TBytes ComputeHash(const TBytes& Bytes) = 0;
  virtual TBytes ComputeHashRange(const TBytes& Bytes, int32_t Offset,
                                  int32_t Count) = 0;
  virtual int32_t GetHashSize() = 0;

 protected:
  ~IHashTransform() = default;
};

class THashAlgorithm;

// Class reference of a hash class: creates an initialised object and answers
// the class's digest size without an instance.
struct THashAlgorithmClass {
  const TClass* Info = nullptr;
  Ref<THashAlgorithm> (*Make)() = nullptr;
  int32_t (*SizeOf)() = nullptr;

  Ref<THashAlgorithm> Create() const { return Make(); }
  int32_t HashSize() const { return SizeOf ? SizeOf() : 0; }
  const char* ClassName() const noexcept { return Info ? Info->Name : ""; }
  explicit operator bool() const noexcept { return Info != nullptr; }
  bool operator==(const THashAlgorithmClass& O) const noexcept {
    return Info == O.Info;
  }
};

class THashAlgorithm : public TInterfacedObject, public IHashTransform {
  AX_CLASS(THashAlgorithm, TInterfacedObject)
 public:
  // The digest of the most recently finished hash; empty until then.
  TBytes Hash;
  // 1 while a hash is fed through TransformBlock(Copy), 0 after a final block.
  int32_t State = 0;

  void AddRef() noexcept override { TInterfacedObject::AddRef(); }
  void Release() noexcept override { TInterfacedObject::Release(); }

  // Absorbs Count bytes of Buffer from Offset. An empty Buffer or Count <= 0
  // does nothing.
  virtual void HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  // Completes the hash and returns the digest as a new array; the running
  // state is used up until Initialize.
  virtual TBytes FinishHash() = 0;
  // The digest size in bytes; the class's HashSize unless overridden.
  int32_t GetHashSize() override { return ClassHashSize(); }
  // Starts a new message.
  virtual void Initialize() = 0;
  // Absorbs the first Count bytes of Data[0 .. Window) and finishes like
  // FinishHash, where Count may be secret: the work done, the branches taken
  // and the addresses read depend on Window only (a Count above Window counts
  // as Window). Window must lie in 0 .. 2^30. Digests without such a path
  // raise "Invalid hash algorithm".
  virtual TBytes FinishHashSecretLength(const uint8_t* Data, int32_t Window, uint32_t Count);
  // The class's digest size (0 for the base).
  static int32_t HashSize() { return 0; }

  void TransformBlock(const TBytes& Buffer, int32_t Offset, int32_t Count);
  int32_t TransformBlockCopy(const TBytes& InBuffer, int32_t InOffset,
                             int32_t Count, TBytes& OutBuffer, int32_t OutOffset);
  void TransformFinalBlock(const TBytes& Buffer, int32_t Offset, int32_t Count);
  void TransformFinalBytes(const TBytes& Buffer, int32_t Count);
  TBytes ComputeHash(const TBytes& Bytes) override;
  TBytes ComputeHashRange(const TBytes& Bytes, int32_t Offset,
                          int32_t Count) override;

 protected:
  THashAlgorithm() = default;
  ~THashAlgorithm() override;
  // Keeps Digest as Hash, the one it replaces wiped.
  void SetLastDigest(TBytes Digest);
  // The class-level HashSize seen through an instance.
  virtual int32_t ClassHashSize() const { return HashSize(); }
  // Checks a range given to HashData: false when there is nothing to absorb;
  // raises "Invalid input arguments" when the range leaves the array.
  static bool CheckHashRange(const TBytes& Buffer, int32_t Offset, int32_t Count);
};

// Declares the class-level digest size of a hash class.
#define AX_HASH_SIZE(Size_)                                           \
 public:                                                              \
  static int32_t HashSize() { return Size_; }                         \
                                                                      \
 protected:                                                           \
  int32_t ClassHashSize() const override { return HashSize(); }       \
                                                                      \
 public:

template <class T>
THashAlgorithmClass HashClassOf() {
  return {T::StaticClass(),
          []() -> Ref<THashAlgorithm> { return MakeRef<T>(); },
          &T::HashSize};
}

}  // namespace ax
