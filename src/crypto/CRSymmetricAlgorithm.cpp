#include "crypto/CRSymmetricAlgorithm.h"

#include "crypto/CRCipher.Bulk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "rtl/Platform.h"

namespace ax {


namespace {

std::string FormatMsg(const char* Fmt, const std::string& S) {
  char Buf[256];
  std::snprintf(Buf, sizeof Buf, Fmt, S.c_str());
  return Buf;
}

inline void XorInto(uint8_t* Dst, const uint8_t* Src, int32_t Count) noexcept {
  XorBuffer(Dst, 0, Src, Count);
}

// GCM runs its counter mode and GHASH over pieces of this size, so that the
// second pass over a piece finds it in the cache.
constexpr int32_t kGcmPiece = 4096;

// GCM's counter mode over Count bytes of Data: before each block the low 32
// bits of the counter block IV step, then E(IV) is XORed in (the last block
// may be partial). RoundKeys is the cipher's key schedule; Work is a block of
// scratch space.
void GcmCounterMode(TSymmetricAlgorithm& Cipher, uint8_t* IV, uint8_t* Work,
                    const uint8_t* RoundKeys, uint8_t* Data, int32_t Count) {
  const int32_t B = 16;
  int32_t Pos = 0;
  auto* Aes = dynamic_cast<TCipher_Rijndael*>(&Cipher);
  if (Aes && Aes->Accelerated() && Count >= B) {
    const int32_t Full = Count - Count % B;
    AesCtr32XorNI(RoundKeys, Aes->Rounds(), IV, Data, size_t(Full / B));
    Pos = Full;
  }
  for (; Pos < Count; Pos += B) {
    int32_t M = std::min(B, Count - Pos);
    Cipher.IncrementCounter();
    std::memcpy(Work, IV, B);
    Cipher.EncryptBlock(Work, 0, 0);
    XorInto(Data + Pos, Work, M);
  }
}

// The part of a GCM message that the cipher takes in one pass, counter mode
// and GHASH together (see TCipher_Rijndael::GcmBulk); the rest goes piece by
// piece.
int32_t GcmBulk(TSymmetricAlgorithm& Cipher, uint8_t* Data, int32_t Count, bool Decrypt) {
  auto* Aes = dynamic_cast<TCipher_Rijndael*>(&Cipher);
  if (!Aes || Count <= 0) return 0;
  return static_cast<int32_t>(Aes->GcmBulk(Data, size_t(Count), Decrypt));
}

// Whole CBC blocks through the cipher's own loop where it has one (see
// TCipher_Rijndael::CbcBulk); false when the generic loop is to do them.
bool CbcBulk(TSymmetricAlgorithm& Cipher, uint8_t* Data, int32_t Full, bool Decrypt) {
  auto* Aes = dynamic_cast<TCipher_Rijndael*>(&Cipher);
  return Aes && Full > 0 && Aes->CbcBulk(Data, size_t(Full), Decrypt) == size_t(Full);
}

}  // namespace

void CipherRandomBytes(uint8_t* Buffer, size_t Count) {
  SecureRandomBytes(Buffer, Count);
}

// ---------------------------------------------------------------------------
// Creation and state

void TSymmetricAlgorithm::Params(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                 TKeySizes& KeySizes) {
  BlockSize = 0;
  KeyScheduleSize = 0;
  KeySizes = TKeySizes{};
}

void TSymmetricAlgorithm::AfterConstruction() {
  GetParams(FBlockSize, FKeyScheduleSize, FKeySizes);
  FKeySize = FKeySizes.MaxSize / 8;
  FBlockWords = FBlockSize / 4;
  FIV.assign(FBlockSize, 0);
  FChain.assign(FBlockSize, 0);
  FWork.assign(FBlockSize, 0);
  FKey.assign(FKeyScheduleSize, 0);
  FTag.assign(16, 0);
  FPadding = pmNone;
  FMode = cmCBC;
  FInitialized = false;
}

TSymmetricAlgorithm::~TSymmetricAlgorithm() { ClearState(); }

void TSymmetricAlgorithm::ClearState() noexcept {
  FInitialized = false;
  std::fill(FIV.begin(), FIV.end(), 0);
  std::fill(FChain.begin(), FChain.end(), 0);
  std::fill(FWork.begin(), FWork.end(), 0);
  std::fill(FKey.begin(), FKey.end(), 0);
  std::fill(FTag.begin(), FTag.end(), 0);
}

void TSymmetricAlgorithm::ClearIV() noexcept {
  std::fill(FIV.begin(), FIV.end(), 0);
  std::fill(FChain.begin(), FChain.end(), 0);
  std::fill(FTag.begin(), FTag.end(), 0);
}

int32_t TSymmetricAlgorithm::CountOf(const TBytes& B) {
  if (B.size() > static_cast<size_t>(INT32_MAX)) RaiseInvalidInputArgs();
  return static_cast<int32_t>(B.size());
}

void TSymmetricAlgorithm::RaiseNotInitialized() const {
  throw Exception(FormatMsg(SNotInitialized, ClassName()));
}

// ---------------------------------------------------------------------------
// Key and IV

void TSymmetricAlgorithm::CheckKeySize(int32_t ByteCount) {
  FInitialized = false;
  ClearState();
  int64_t Bits = int64_t(ByteCount) * 8;
  bool Ok = false;
  if (ByteCount >= 0 && Bits >= FKeySizes.MinSize && Bits <= FKeySizes.MaxSize) {
    if (FKeySizes.SkipSize == 0)
      Ok = Bits == FKeySizes.MinSize;
    else
      Ok = (Bits - FKeySizes.MinSize) % FKeySizes.SkipSize == 0;
  }
  if (!Ok) {
    char Buf[256];
    std::snprintf(Buf, sizeof Buf, SInvalidKeySize, ClassName().c_str(),
                  FKeySizes.MinSize / 8, FKeySizes.MaxSize / 8);
    throw Exception(Buf);
  }
}

void TSymmetricAlgorithm::SetKey(const TBytes& Key) {
  FKeySize = CountOf(Key);
  InitKey(Key, FIV.data());
}

void TSymmetricAlgorithm::InitIV(const uint8_t* IV) {
  if (!IV) {
    EncryptBlock(FIV.data(), 0, 0);
  } else if (IV != FIV.data()) {
    std::memmove(FIV.data(), IV, FBlockSize);
  }
  FChain = FIV;
  FInitialized = true;
  if (FMode == cmGCM) InitAuthKey();
}

void TSymmetricAlgorithm::SetIV(const TBytes& IV) {
  if (IV.empty()) return;
  SetIVRange(IV.data(), 0, CountOf(IV));
}

void TSymmetricAlgorithm::SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (GetBlockSize() == 1 && Count == 0) return;
  if (Count <= 0 || Count > FBlockSize) throw Exception(SInvalidIV);
  std::memmove(FIV.data(), Buffer + Offset, Count);
  FChain = FIV;
}

void TSymmetricAlgorithm::SetIVRange(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckRange(Buffer.size(), Offset, Count);
  SetIVRange(Buffer.data(), Offset, Count);
}

void TSymmetricAlgorithm::GenerateIV() {
  TBytes IV(FBlockSize);
  CipherRandomBytes(IV.data(), IV.size());
  SetIV(IV);
  std::fill(IV.begin(), IV.end(), 0);
}

void TSymmetricAlgorithm::GenerateKey() {
  TBytes Key(FKeySize);
  CipherRandomBytes(Key.data(), Key.size());
  SetKey(Key);
  std::fill(Key.begin(), Key.end(), 0);
}

// ---------------------------------------------------------------------------
// Mode and authentication data

void TSymmetricAlgorithm::SetMode(TCipherMode Mode) {
  if (Mode == FMode) return;
  if (Mode > cmGCM) throw Exception("Invalid cipher mode");
  if (Mode == cmGCM) {
    if (FBlockSize != 16) throw Exception(SGCMCannotBeUsed);
    FMode = Mode;
    if (FInitialized) InitAuthKey();
    return;
  }
  FMode = Mode;
}

void TSymmetricAlgorithm::SetAuthData(const TBytes& Data) { FAuthData = Data; }

void TSymmetricAlgorithm::SetAuthDataRange(const uint8_t* Buffer, int32_t Offset,
                                           int32_t Count) {
  if (Count <= 0)
    FAuthData.clear();
  else
    FAuthData.assign(Buffer + Offset, Buffer + Offset + Count);
}

void TSymmetricAlgorithm::SetAuthDataRange(const TBytes& Buffer, int32_t Offset,
                                           int32_t Count) {
  if (Count > 0) CheckRange(Buffer.size(), Offset, Count);
  SetAuthDataRange(Buffer.data(), Offset, Count);
}

void TSymmetricAlgorithm::SetTag(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0)
    FExpectedTag.clear();
  else
    FExpectedTag.assign(Buffer + Offset, Buffer + Offset + Count);
}

void TSymmetricAlgorithm::SetTag(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (Count > 0) CheckRange(Buffer.size(), Offset, Count);
  SetTag(Buffer.data(), Offset, Count);
}

void TSymmetricAlgorithm::GetTag(TBytes& Tag) {
  if (FMode != cmGCM) throw Exception(SGCMModeMustBeUsed);
  Tag.assign(FTag.begin(), FTag.begin() + 16);
}

void TSymmetricAlgorithm::ComputeTag(TBytes& Tag, const uint8_t* Data, int32_t Offset,
                                     int32_t Count) {
  if (!FInitialized) RaiseNotInitialized();
  if (Count < 0) RaiseInvalidInputArgs();
  AuthStart();
  IncrementCounter();
  if (Count > 0) AuthUpdate(Data + Offset, Count);
  AuthFinish(Count);
  Tag.assign(FTag.begin(), FTag.begin() + 16);
}

void TSymmetricAlgorithm::ComputeTag(TBytes& Tag, const TBytes& Data, int32_t Offset,
                                     int32_t Count) {
  CheckRange(Data.size(), Offset, Count);
  ComputeTag(Tag, Data.data(), Offset, Count);
}

size_t TSymmetricAlgorithm::CtrBulk(uint8_t*, size_t) noexcept { return 0; }

void TSymmetricAlgorithm::InitAuthKey() { AbstractError(); }
void TSymmetricAlgorithm::AuthStart() { AbstractError(); }
void TSymmetricAlgorithm::AuthUpdate(const uint8_t*, int32_t) { AbstractError(); }
void TSymmetricAlgorithm::AuthFinish(int32_t) { AbstractError(); }

void TSymmetricAlgorithm::IncrementNonce() {
  if (FBlockSize < 12) return;
  for (int I = 11; I >= 4; --I)
    if (++FIV[I] != 0) break;
}

void TSymmetricAlgorithm::IncrementCounter() {
  // GCM steps only the last 32 bits of the counter block (inc32); the other
  // modes carry across bytes 1 .. B-1, leaving byte 0 alone.
  int32_t Low = FMode == cmGCM ? FBlockSize - 4 : 1;
  for (int32_t I = FBlockSize - 1; I >= Low; --I)
    if (++FIV[I] != 0) break;
}

void TSymmetricAlgorithm::Reset() {
  FWork = FChain;
  FChain = FIV;
}

// ---------------------------------------------------------------------------
// Transforms

void TSymmetricAlgorithm::EncryptBuffer(const uint8_t* Src, uint8_t* Dst, int32_t Count) {
  if (Count < 0) RaiseInvalidInputArgs();
  if (Src != Dst && Count > 0) std::memmove(Dst, Src, Count);
  EncryptInPlace(Dst, Count);
}

void TSymmetricAlgorithm::DecryptBuffer(const uint8_t* Src, uint8_t* Dst, int32_t Count) {
  if (Count < 0) RaiseInvalidInputArgs();
  if (Src != Dst && Count > 0) std::memmove(Dst, Src, Count);
  DecryptInPlace(Dst, Count);
}

void TSymmetricAlgorithm::EncryptTransform(const uint8_t* Source, int32_t SrcOffset,
                                           int32_t DataSize, uint8_t* Dest,
                                           int32_t DstOffset) {
  EncryptBuffer(Source + SrcOffset, Dest + DstOffset, DataSize);
}

void TSymmetricAlgorithm::DecryptTransform(const uint8_t* Source, int32_t SrcOffset,
                                           int32_t DataSize, uint8_t* Dest,
                                           int32_t DstOffset) {
  DecryptBuffer(Source + SrcOffset, Dest + DstOffset, DataSize);
}

void TSymmetricAlgorithm::EncryptOnce(uint8_t* Buffer, int32_t Count) {
  EncryptBuffer(Buffer, Buffer, Count);
  Reset();
}

Ref<ICryptoTransform> TSymmetricAlgorithm::CreateEncryptor() {
  FTransform = &TSymmetricAlgorithm::EncryptTransform;
  return Ref<ICryptoTransform>(static_cast<ICryptoTransform*>(this));
}

Ref<ICryptoTransform> TSymmetricAlgorithm::CreateDecryptor() {
  FTransform = &TSymmetricAlgorithm::DecryptTransform;
  return Ref<ICryptoTransform>(static_cast<ICryptoTransform*>(this));
}

void TSymmetricAlgorithm::TransformBlock(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!FTransform) RaiseNotInitialized();
  (this->*FTransform)(Buffer, Offset, Count, Buffer, Offset);
}

int32_t TSymmetricAlgorithm::TransformBlockCopy(const uint8_t* Input, int32_t InOffset,
                                                int32_t Count, uint8_t* Output,
                                                int32_t OutOffset) {
  if (!FTransform) RaiseNotInitialized();
  (this->*FTransform)(Input, InOffset, Count, Output, OutOffset);
  return Count;
}

void TSymmetricAlgorithm::TransformFinalBlock(uint8_t* Buffer, int32_t Offset,
                                              int32_t Count) {
  TransformBlock(Buffer, Offset, Count);
}

// C := C xor E(C) over the chaining register, with the first N bytes of the
// keystream block E(C) XORed into Data. Encryption and decryption alike.
void TSymmetricAlgorithm::CbcResidue(uint8_t* Data, int32_t N) {
  FWork = FChain;
  EncryptBlock(FWork.data(), 0, N);
  XorInto(Data, FWork.data(), N);
  XorInto(FChain.data(), FWork.data(), FBlockSize);
}

void TSymmetricAlgorithm::CtrRun(uint8_t* Buffer, int32_t Count) {
  const int32_t B = FBlockSize;
  int32_t Pos = Count > 0 ? static_cast<int32_t>(CtrBulk(Buffer, size_t(Count))) : 0;
  for (; Pos < Count; Pos += B) {
    int32_t N = std::min(B, Count - Pos);
    std::memcpy(FWork.data(), FIV.data(), B);
    EncryptBlock(FWork.data(), 0, 0);
    XorInto(Buffer + Pos, FWork.data(), N);
    IncrementCounter();
  }
}

void TSymmetricAlgorithm::EncryptInPlace(uint8_t* Buffer, int32_t Count) {
  if (!FInitialized) RaiseNotInitialized();
  const int32_t B = FBlockSize;
  const int32_t Full = Count - Count % B;
  const int32_t N = Count - Full;
  switch (FMode) {
    case cmECB: {
      if (N > 0 && GetBlockSize() > 1) throw Exception(SInvalidDataLength);
      for (int32_t Pos = 0; Pos < Full; Pos += B) EncryptBlock(Buffer + Pos, 0, 0);
      if (N > 0) {
        std::memcpy(FWork.data(), Buffer + Full, N);
        EncryptBlock(FWork.data(), 0, N);
        std::memcpy(Buffer + Full, FWork.data(), N);
      }
      break;
    }
    case cmCBC: {
      if (CbcBulk(*this, Buffer, Full, false)) {
        if (N > 0) CbcResidue(Buffer + Full, N);
        break;
      }
      const uint8_t* P = FChain.data();
      for (int32_t Pos = 0; Pos < Full; Pos += B) {
        XorInto(Buffer + Pos, P, B);
        EncryptBlock(Buffer + Pos, 0, 0);
        P = Buffer + Pos;
      }
      if (Full > 0) std::memcpy(FChain.data(), Buffer + Full - B, B);
      if (N > 0) CbcResidue(Buffer + Full, N);
      break;
    }
    case cmCTR:
      CtrRun(Buffer, Count);
      break;
    case cmGCM: {
      AuthStart();
      for (int32_t Pos = GcmBulk(*this, Buffer, Count, false); Pos < Count; Pos += kGcmPiece) {
        int32_t M = std::min(kGcmPiece, Count - Pos);
        GcmCounterMode(*this, FIV.data(), FWork.data(), FKey.data(), Buffer + Pos, M);
        AuthUpdate(Buffer + Pos, M);
      }
      AuthFinish(Count);
      break;
    }
  }
}

void TSymmetricAlgorithm::DecryptInPlace(uint8_t* Buffer, int32_t Count) {
  if (!FInitialized) RaiseNotInitialized();
  const int32_t B = FBlockSize;
  const int32_t Full = Count - Count % B;
  const int32_t N = Count - Full;
  switch (FMode) {
    case cmECB: {
      if (N > 0 && GetBlockSize() > 1) throw Exception(SInvalidDataLength);
      for (int32_t Pos = 0; Pos < Full; Pos += B) DecryptBlock(Buffer + Pos, 0, 0);
      if (N > 0) {
        std::memcpy(FWork.data(), Buffer + Full, N);
        EncryptBlock(FWork.data(), 0, N);
        std::memcpy(Buffer + Full, FWork.data(), N);
      }
      break;
    }
    case cmCBC: {
      // The saved ciphertext alternates between the work block and a local
      // copy so that the data can be decrypted in place.
      if (CbcBulk(*this, Buffer, Full, true)) {
        if (N > 0) CbcResidue(Buffer + Full, N);
        break;
      }
      uint8_t Saved[2][256];
      if (B > 256) AbstractError();
      std::memcpy(Saved[1], FChain.data(), B);
      int Cur = 0;
      for (int32_t Pos = 0; Pos < Full; Pos += B) {
        std::memcpy(Saved[Cur], Buffer + Pos, B);
        DecryptBlock(Buffer + Pos, 0, 0);
        XorInto(Buffer + Pos, Saved[Cur ^ 1], B);
        Cur ^= 1;
      }
      if (Full > 0) std::memcpy(FChain.data(), Saved[Cur ^ 1], B);
      if (N > 0) CbcResidue(Buffer + Full, N);
      break;
    }
    case cmCTR:
      CtrRun(Buffer, Count);
      break;
    case cmGCM: {
      // The ciphertext is hashed before it is overwritten.
      AuthStart();
      for (int32_t Pos = GcmBulk(*this, Buffer, Count, true); Pos < Count; Pos += kGcmPiece) {
        int32_t M = std::min(kGcmPiece, Count - Pos);
        AuthUpdate(Buffer + Pos, M);
        GcmCounterMode(*this, FIV.data(), FWork.data(), FKey.data(), Buffer + Pos, M);
      }
      AuthFinish(Count);
      bool Ok = FExpectedTag.size() == 16 &&
                ConstantTimeCompare(FExpectedTag.data(), FTag.data(), 16) == 0;
      if (!Ok) {
        // No unauthenticated plaintext is handed back.
        if (Count > 0) std::memset(Buffer, 0, Count);
        throw Exception(SInvalidEncData);
      }
      break;
    }
  }
}

}  // namespace ax
