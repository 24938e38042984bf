#include "security/asn1/ScHMAC.h"

#include <algorithm>

#include "rtl/Exceptions.h"
#include "rtl/WipedBytes.h"

namespace ax {

THMAC::THMAC(const THashAlgorithmClass& HashClass, const TBytes& Key) {
  // Refused before the key is copied: a constructor that throws runs no
  // destructor to wipe the copy.
  if (!HashClass) throw Exception("Invalid input arguments");
  Key_ = Key;
  InnerHash_ = HashClass.Create();
  BlockSize_ = InnerHash_->GetHashSize() > 32 ? 128 : 64;
  // The key as a block, made at its full size: an array grown to it would
  // leave the key in the memory it moved from.
  TBytes Prepared(size_t(BlockSize_), 0);
  if (int64_t(Key_.size()) > BlockSize_) {
    InnerHash_->Initialize();
    TBytes Digest = InnerHash_->ComputeHash(Key_);
    std::copy(Digest.begin(), Digest.end(), Prepared.begin());
    WipeBytes(Digest);
    WipeBytes(InnerHash_->Hash);
  } else {
    std::copy(Key_.begin(), Key_.end(), Prepared.begin());
  }
  InnerPad_.resize(size_t(BlockSize_));
  OuterPad_.resize(size_t(BlockSize_));
  for (size_t I = 0; I < size_t(BlockSize_); ++I) {
    InnerPad_[I] = uint8_t(Prepared[I] ^ 0x36);
    OuterPad_[I] = uint8_t(Prepared[I] ^ 0x5C);
  }
  WipeBytes(Prepared);
  Initialize();
}

THMAC::~THMAC() {
  WipeBytes(Key_);
  WipeBytes(InnerPad_);
  WipeBytes(OuterPad_);
  // The hash's running state and its last digest hold the last value this
  // HMAC computed, which for a key derivation is the derived secret.
  if (InnerHash_) {
    InnerHash_->Initialize();
    WipeBytes(InnerHash_->Hash);
  }
}

void THMAC::HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (!Started_) {
    InnerHash_->HashData(InnerPad_, 0, BlockSize_);
    Started_ = true;
  }
  InnerHash_->HashData(Buffer, Offset, Count);
}

TBytes THMAC::FinishHash() {
  // A finish without any absorb still covers the inner pad.
  if (!Started_) HashData(TBytes(), 0, 0);
  return FinishOuter(InnerHash_->FinishHash());
}

TBytes THMAC::FinishHashSecretLength(const uint8_t* Data, int32_t Window, uint32_t Count) {
  if (!Started_) HashData(TBytes(), 0, 0);
  return FinishOuter(InnerHash_->FinishHashSecretLength(Data, Window, Count));
}

TBytes THMAC::FinishOuter(const TBytes& Inner) {
  InnerHash_->Initialize();
  InnerHash_->HashData(OuterPad_, 0, BlockSize_);
  InnerHash_->HashData(Inner, 0, int32_t(Inner.size()));
  TBytes Result = InnerHash_->FinishHash();
  Started_ = false;
  return Result;
}

int32_t THMAC::GetHashSize() { return InnerHash_->GetHashSize(); }

void THMAC::Initialize() {
  InnerHash_->Initialize();
  Started_ = false;
  State = 0;
}

}  // namespace ax
