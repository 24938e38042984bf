// The message digests: MD2, MD4, MD5, SHA-1, SHA-224, SHA-256, SHA-384,
// SHA-512 and BLAKE2b.
#pragma once

#include <cstdint>

#include "crypto/CRHashAlgorithm.h"

namespace ax {

class THash_MD2 : public THashAlgorithm {
  AX_CLASS(THash_MD2, THashAlgorithm)
  AX_HASH_SIZE(16)
 public:
  THash_MD2() { THash_MD2::Initialize(); }
  void HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  void Initialize() override;

 protected:
  void Absorb(const uint8_t* Data, size_t Count);
  void ProcessBlock(const uint8_t* Block);
  uint64_t FCount = 0;
  uint8_t FBuffer[16]{};
  uint8_t FCheckSum[16]{};
  uint8_t FX[48]{};
};

// MD4 and the base of the 64-byte-block family (MD5, SHA-1, SHA-224/256).
// The byte counter is 64-bit, so messages of 4 GiB and more get the right
// length field.
class THash_MD4 : public THashAlgorithm {
  AX_CLASS(THash_MD4, THashAlgorithm)
  AX_HASH_SIZE(16)
 public:
  THash_MD4() { THash_MD4::Initialize(); }
  void HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  TBytes FinishHashSecretLength(const uint8_t* Data, int32_t Window, uint32_t Count) override;
  void Initialize() override;

 protected:
  // Compresses one 64-byte block.
  virtual void ProcessBlock(const uint8_t* Block);
  // Compresses Blocks consecutive 64-byte blocks (one ProcessBlock each
  // unless a class has a faster path).
  virtual void ProcessBlocks(const uint8_t* Data, size_t Blocks);
  // Appends the padding and the length field and compresses the last block(s).
  virtual void PadLastBlock();
  // Whether the length field and the digest words are big-endian.
  virtual bool BigEndian() const { return false; }
  void Absorb(const uint8_t* Data, size_t Count);

  uint64_t FCount = 0;
  uint8_t FBuffer[64]{};
  uint32_t FDigest[8]{};
};

class THash_MD5 : public THash_MD4 {
  AX_CLASS(THash_MD5, THash_MD4)
  AX_HASH_SIZE(16)
 protected:
  void ProcessBlock(const uint8_t* Block) override;
};

// The big-endian members of the 64-byte-block family; not used by itself.
class THash_SHA : public THash_MD4 {
  AX_CLASS(THash_SHA, THash_MD4)
 protected:
  void PadLastBlock() override;
  bool BigEndian() const override { return true; }
};

class THash_SHA1 : public THash_SHA {
  AX_CLASS(THash_SHA1, THash_SHA)
  AX_HASH_SIZE(20)
 public:
  THash_SHA1() { THash_SHA1::Initialize(); }
  void Initialize() override;

 protected:
  void ProcessBlock(const uint8_t* Block) override;
  void ProcessBlocks(const uint8_t* Data, size_t Blocks) override;
};

class THash_SHA2_256 : public THash_SHA {
  AX_CLASS(THash_SHA2_256, THash_SHA)
  AX_HASH_SIZE(32)
 public:
  THash_SHA2_256() { THash_SHA2_256::Initialize(); }
  void Initialize() override;

 protected:
  void ProcessBlock(const uint8_t* Block) override;
  void ProcessBlocks(const uint8_t* Data, size_t Blocks) override;
};

class THash_SHA2_224 : public THash_SHA2_256 {
  AX_CLASS(THash_SHA2_224, THash_SHA2_256)
  AX_HASH_SIZE(28)
 public:
  THash_SHA2_224() { THash_SHA2_224::Initialize(); }
  void Initialize() override;
};

class THash_SHA2_512 : public THashAlgorithm {
  AX_CLASS(THash_SHA2_512, THashAlgorithm)
  AX_HASH_SIZE(64)
 public:
  THash_SHA2_512() { THash_SHA2_512::Initialize(); }
  void HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  TBytes FinishHashSecretLength(const uint8_t* Data, int32_t Window, uint32_t Count) override;
  void Initialize() override;

 protected:
  void Absorb(const uint8_t* Data, size_t Count);
  uint8_t FBuffer[128]{};
  uint64_t FDigest[8]{};
  uint64_t FCount = 0;
};

class THash_SHA2_384 : public THash_SHA2_512 {
  AX_CLASS(THash_SHA2_384, THash_SHA2_512)
  AX_HASH_SIZE(48)
 public:
  THash_SHA2_384() { THash_SHA2_384::Initialize(); }
  void Initialize() override;
};

// BLAKE2b with a settable output length (1 to 64 bytes) and an optional key.
// GetHashSize answers 64 whatever length is set.
class THash_Blake2b : public THashAlgorithm {
  AX_CLASS(THash_Blake2b, THashAlgorithm)
  AX_HASH_SIZE(64)
 public:
  THash_Blake2b();
  void HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  void Initialize() override;

  // Output length in bytes (1 to 64; anything else raises "Invalid input
  // arguments"), then a fresh start.
  void SetHashSize(int32_t Size);
  // Keyed hashing: a key of at most 64 bytes ("Invalid input arguments"
  // beyond). Starts a fresh keyed message; an empty key changes nothing.
  // Initialize returns to unkeyed hashing.
  void SetKey(const TBytes& Key);

 protected:
  void Absorb(const uint8_t* Data, size_t Count);
  void Compress(const uint8_t* Block, bool Last);
  int32_t FOutLen = 64;
  uint64_t FCount = 0;     // t, low word
  uint64_t FCountHi = 0;   // t, high word
  uint8_t FBuffer[128]{};
  int32_t FBufLen = 0;     // bytes held in FBuffer (up to a full block)
  uint64_t FH[8]{};
  uint64_t FIV[8]{};
};

// Whether SHA-1 and SHA-256 use the processor's SHA instructions. On by
// default where the processor has them; turning it off selects the portable
// code (tests and benchmarks compare the two). Turning it on where the
// processor lacks them has no effect.
bool HashCpuAccelerationAvailable() noexcept;
bool GetHashCpuAcceleration() noexcept;
void SetHashCpuAcceleration(bool Enabled) noexcept;

// Whether SHA-384 and SHA-512 use their compression code built for processors
// with BMI2 (two blocks at once where the processor has AVX2 too). On by
// default where the processor has it; turning it off selects the portable
// code (tests and benchmarks compare the two). Turning it on where the
// processor lacks it has no effect.
bool HashBmi2Available() noexcept;
bool GetHashBmi2() noexcept;
void SetHashBmi2(bool Enabled) noexcept;

// The instructions SHA-256 and SHA-512 take as the switches stand, for
// reports: "SHA-NI" (SHA-256), "AVX2+BMI2" or "BMI2" (SHA-512), or
// "portable".
const char* Sha256CodePath() noexcept;
const char* Sha512CodePath() noexcept;

}  // namespace ax
