// The keyed message authentication code of RFC 2104 over any digest class.
#pragma once

#include <cstdint>

#include "crypto/CRHashAlgorithm.h"

namespace ax {

// The base of keyed digests.
class TKeyedHashAlgorithm : public THashAlgorithm {
  AX_CLASS(TKeyedHashAlgorithm, THashAlgorithm)
};

// Driven like any digest (ComputeHash, TransformBlock, TransformFinalBlock);
// one object serves many messages under the same key.
class THMAC : public TKeyedHashAlgorithm {
  AX_CLASS(THMAC, TKeyedHashAlgorithm)
 public:
  // A missing HashClass raises Exception "Invalid input arguments". Keys of
  // any length are accepted; one longer than the block is hashed first.
  THMAC(const THashAlgorithmClass& HashClass, const TBytes& Key);
  // The key and the pads made from it are zeroed before their memory is
  // freed.
  ~THMAC() override;

  void HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  // The MAC of what was absorbed followed by the first Count bytes of
  // Data[0 .. Window), Count secret: the inner digest is finished by its
  // secret-length path, so the time and the addresses read tell nothing of
  // Count.
  TBytes FinishHashSecretLength(const uint8_t* Data, int32_t Window, uint32_t Count) override;
  int32_t GetHashSize() override;
  void Initialize() override;

  // 128 for digests longer than 32 octets, else 64.
  int32_t BlockSize() const noexcept { return BlockSize_; }

 private:
  // The outer hash over the finished inner digest.
  TBytes FinishOuter(const TBytes& Inner);

  TBytes Key_;
  Ref<THashAlgorithm> InnerHash_;
  bool Started_ = false;
  TBytes InnerPad_;
  TBytes OuterPad_;
  int32_t BlockSize_ = 64;
};

}  // namespace ax
