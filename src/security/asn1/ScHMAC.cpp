#include "security/asn1/ScHMAC.h"

#include <string.h>  // explicit_bzero

#include "rtl/Exceptions.h"

namespace ax {

namespace {

void ZeroBytes(TBytes& Bytes) noexcept {
  if (!Bytes.empty()) explicit_bzero(Bytes.data(), Bytes.size());
}

}  // namespace

THMAC::THMAC(const THashAlgorithmClass& HashClass, const TBytes& Key) : Key_(Key) {
  if (!HashClass) throw Exception("Invalid input arguments");
  InnerHash_ = HashClass.Create();
  BlockSize_ = InnerHash_->GetHashSize() > 32 ? 128 : 64;
  TBytes Prepared;
  if (int64_t(Key_.size()) > BlockSize_) {
    InnerHash_->Initialize();
    Prepared = InnerHash_->ComputeHash(Key_);
  } else {
    Prepared = Key_;
  }
  Prepared.resize(size_t(BlockSize_), 0);
  InnerPad_.resize(size_t(BlockSize_));
  OuterPad_.resize(size_t(BlockSize_));
  for (size_t I = 0; I < size_t(BlockSize_); ++I) {
    InnerPad_[I] = uint8_t(Prepared[I] ^ 0x36);
    OuterPad_[I] = uint8_t(Prepared[I] ^ 0x5C);
  }
  ZeroBytes(Prepared);
  Initialize();
}

THMAC::~THMAC() {
  ZeroBytes(Key_);
  ZeroBytes(InnerPad_);
  ZeroBytes(OuterPad_);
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
