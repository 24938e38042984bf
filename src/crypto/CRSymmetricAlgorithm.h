// The base of every cipher: key sizes, key schedule, IV block, chaining
// register and authentication state, and the modes of operation ECB, CBC, CTR
// and GCM, written once on top of two per-cipher primitives (encrypt one block,
// decrypt one block) and four authentication hooks.
//
// Calling order: create the cipher (CRCipher.h), optionally SetMode, SetKey,
// then SetIV, then for AEAD SetAuthData, then one transform call per message;
// for GCM decryption SetTag before the transform, for GCM encryption GetTag
// after it.
//
// The pointer forms trust the caller to keep offsets and counts inside its
// buffers; the byte-array forms check the range and raise
// "Invalid input arguments".
#pragma once

#include <cstdint>

#include "core/CRTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"

namespace ax {

enum TCipherMode : uint8_t { cmECB = 0, cmCBC = 1, cmCTR = 2, cmGCM = 3 };
enum TPaddingMode : uint8_t { pmNone, pmPKCS7, pmZeros };

// Accepted key lengths in bits: MinSize + k * SkipSize up to MaxSize; a
// SkipSize of 0 accepts MinSize only.
struct TKeySizes {
  int32_t MaxSize = 0;
  int32_t MinSize = 0;
  int32_t SkipSize = 0;
};

// The message texts of the unit.
inline constexpr const char* SInvalidKeySize =
    "Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes";
inline constexpr const char* SInvalidIV = "Invalid Initialization Vector";
inline constexpr const char* SGCMCannotBeUsed =
    "GCM supports only symmetric block ciphers whose block size is 128 bits";
inline constexpr const char* SGCMModeMustBeUsed = "GCM mode must be used";
inline constexpr const char* SNotInitialized = "%s is not initialized. Set Key first";
inline constexpr const char* SInvalidEncData = "Encrypted data is corrupt";
inline constexpr const char* SInvalidDataLength =
    "Data length must be a multiple of the cipher block size in ECB mode";

// The reference-counted interface through which holders of a transform drive
// a cipher. TransformBlock, TransformBlockCopy and TransformFinalBlock run the
// transform chosen by the last CreateEncryptor / CreateDecryptor call.
class ICryptoTransform {
 public:
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;

  virtual void TransformBlock(uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t TransformBlockCopy(const uint8_t* Input, int32_t InOffset,
                                     int32_t Count, uint8_t* Output,
                                     int32_t OutOffset) = 0;
  virtual void TransformFinalBlock(uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual void SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual void IncrementCounter() = 0;
  virtual void IncrementNonce() = 0;
  virtual void ComputeTag(TBytes& Tag, const uint8_t* Data, int32_t Offset,
                          int32_t Count) = 0;
  virtual void SetAuthData(const TBytes& Data) = 0;
  virtual void SetAuthDataRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual void SetTag(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual TCipherMode GetMode() const = 0;
  virtual void SetMode(TCipherMode Mode) = 0;
  virtual void GetTag(TBytes& Tag) = 0;
  virtual int32_t GetBlockSize() const = 0;

 protected:
  ~ICryptoTransform() = default;
};

class TSymmetricAlgorithm;

// A cipher class reference: its class information, its parameters (callable
// without an object) and its virtual constructor.
struct TSymmetricAlgorithmClass {
  const TClass* Info = nullptr;
  Ref<TSymmetricAlgorithm> (*Make)() = nullptr;
  void (*Params)(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes) = nullptr;

  Ref<TSymmetricAlgorithm> Create() const { return Make(); }
  void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes) const {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }
  const char* ClassName() const noexcept { return Info ? Info->Name : ""; }
  explicit operator bool() const noexcept { return Info != nullptr; }
  bool operator==(const TSymmetricAlgorithmClass& O) const noexcept { return Info == O.Info; }
};

class TSymmetricAlgorithm : public TInterfacedObject, public ICryptoTransform {
  AX_CLASS(TSymmetricAlgorithm, TInterfacedObject)
 public:
  using TTransformBlockMethod = void (TSymmetricAlgorithm::*)(const uint8_t* Source,
                                                              int32_t SrcOffset,
                                                              int32_t DataSize,
                                                              uint8_t* Dest,
                                                              int32_t DstOffset);

  TSymmetricAlgorithm() = default;
  ~TSymmetricAlgorithm() override;
  // Creation: parameters from GetParams, arrays allocated and zero, mode cmCBC.
  void AfterConstruction() override;

  void AddRef() noexcept override { TInterfacedObject::AddRef(); }
  void Release() noexcept override { TInterfacedObject::Release(); }

  // Class-level parameters of the base: all zero.
  static void Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  virtual void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize,
                         TKeySizes& KeySizes) const {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }

  // Key and IV.
  void SetKey(const TBytes& Key);
  void SetIV(const TBytes& IV);
  void SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  void SetIVRange(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // A fresh key / IV from the operating system's random source.
  virtual void GenerateKey();
  virtual void GenerateIV();
  virtual void ClearIV() noexcept;

  // Mode and authentication data.
  TCipherMode GetMode() const override { return FMode; }
  void SetMode(TCipherMode Mode) override;
  void SetAuthData(const TBytes& Data) override;
  void SetAuthDataRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  void SetAuthDataRange(const TBytes& Buffer, int32_t Offset, int32_t Count);
  void SetTag(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  void SetTag(const TBytes& Buffer, int32_t Offset, int32_t Count);
  void GetTag(TBytes& Tag) override;
  void ComputeTag(TBytes& Tag, const uint8_t* Data, int32_t Offset, int32_t Count) override;
  void ComputeTag(TBytes& Tag, const TBytes& Data, int32_t Offset, int32_t Count);
  void IncrementNonce() override;
  void IncrementCounter() override;

  // Data transforms (in place after an optional copy).
  void EncryptBuffer(const uint8_t* Src, uint8_t* Dst, int32_t Count);
  void DecryptBuffer(const uint8_t* Src, uint8_t* Dst, int32_t Count);
  void EncryptTransform(const uint8_t* Source, int32_t SrcOffset, int32_t DataSize,
                        uint8_t* Dest, int32_t DstOffset);
  void DecryptTransform(const uint8_t* Source, int32_t SrcOffset, int32_t DataSize,
                        uint8_t* Dest, int32_t DstOffset);
  // EncryptBuffer in place, then Reset.
  void EncryptOnce(uint8_t* Buffer, int32_t Count);
  // Byte-array conveniences over the whole array.
  void EncryptBytes(TBytes& Data) { EncryptBuffer(Data.data(), Data.data(), CountOf(Data)); }
  void DecryptBytes(TBytes& Data) { DecryptBuffer(Data.data(), Data.data(), CountOf(Data)); }

  Ref<ICryptoTransform> CreateEncryptor();
  Ref<ICryptoTransform> CreateDecryptor();

  // ICryptoTransform block operations.
  void TransformBlock(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t TransformBlockCopy(const uint8_t* Input, int32_t InOffset, int32_t Count,
                             uint8_t* Output, int32_t OutOffset) override;
  void TransformFinalBlock(uint8_t* Buffer, int32_t Offset, int32_t Count) override;

  // Work block := chaining register, chaining register := IV block.
  virtual void Reset();
  int32_t GetBlockSize() const override { return FBlockSize; }

  TPaddingMode Padding() const noexcept { return FPadding; }
  bool Initialized() const noexcept { return FInitialized; }
  int32_t KeySize() const noexcept { return FKeySize; }
  const TKeySizes& KeySizes() const noexcept { return FKeySizes; }
  // Read-only views of the state (the IV block also holds the counter block).
  const TBytes& IVBlock() const noexcept { return FIV; }
  const TBytes& ChainingRegister() const noexcept { return FChain; }

  // One-block primitives on the block at Data + 4 * WordIndex. Count 0 is a
  // whole block; a non-zero Count is honoured by stream ciphers only.
  virtual void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) = 0;
  virtual void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) = 0;

 protected:
  // Authentication hooks (GCM and ChaCha20-Poly1305 supply them). AuthUpdate
  // takes any length; only the last call of a message may end inside a block.
  virtual void InitAuthKey();
  virtual void AuthStart();
  virtual void AuthUpdate(const uint8_t* Data, int32_t Count);
  virtual void AuthFinish(int32_t Count);
  // Checks the key length, builds the key schedule, then InitIV(IV).
  virtual void InitKey(const TBytes& Key, const uint8_t* IV) = 0;
  // Counter mode: the front of Count bytes at Data that the cipher runs in
  // its own loop (stepping the counter as IncrementCounter does), as a
  // length; the rest goes block by block through EncryptBlock. The length is
  // Count or a whole number of blocks. The base runs none.
  virtual size_t CtrBulk(uint8_t* Data, size_t Count) noexcept;

  void CheckKeySize(int32_t ByteCount);
  void InitIV(const uint8_t* IV);
  void ClearState() noexcept;
  [[noreturn]] void RaiseNotInitialized() const;
  void EncryptInPlace(uint8_t* Buffer, int32_t Count);
  void DecryptInPlace(uint8_t* Buffer, int32_t Count);
  static int32_t CountOf(const TBytes& B);

  TTransformBlockMethod FTransform = nullptr;
  TPaddingMode FPadding = pmNone;
  TKeySizes FKeySizes;
  TBytes FChain;
  bool FInitialized = false;
  TCipherMode FMode = cmCBC;
  TBytes FKey;  // the key schedule
  int32_t FKeyScheduleSize = 0;
  int32_t FKeySize = 0;
  int32_t FBlockSize = 0;
  int32_t FBlockWords = 0;
  TBytes FWork;
  TBytes FIV;
  TBytes FTag = TBytes(16);
  TBytes FAuthData;
  TBytes FExpectedTag;

 private:
  void CbcResidue(uint8_t* Data, int32_t N);
  void CtrRun(uint8_t* Buffer, int32_t Count);
};

template <class T>
TSymmetricAlgorithmClass CipherClassOf() {
  return {T::StaticClass(), []() -> Ref<TSymmetricAlgorithm> { return MakeRef<T>(); },
          &T::Params};
}

// The operating system's random source (getrandom), for keys and IVs.
void CipherRandomBytes(uint8_t* Buffer, size_t Count);

}  // namespace ax
