#include "rtl/PackedRecords.h"

#include <cstring>

#include "rtl/Exceptions.h"

namespace ax {

namespace {

// A run of fewer zeros than this stays among the bytes kept: ending a run
// and starting another costs two varints.
constexpr size_t kMinZeroRun = 3;

}  // namespace

void TPackedRecords::PutVarint(size_t N) {
  while (N >= 0x80) {
    Bytes_.push_back(uint8_t(N | 0x80));
    N >>= 7;
  }
  Bytes_.push_back(uint8_t(N));
}

size_t TPackedRecords::TakeVarint(size_t& Pos, size_t End) const {
  size_t N = 0;
  for (unsigned Shift = 0; Shift < 64; Shift += 7) {
    if (Pos >= End) throw EAssertionFailed("A packed record ends inside a length");
    const uint8_t B = Bytes_[Pos++];
    N |= size_t(B & 0x7F) << Shift;
    if (!(B & 0x80)) return N;
  }
  throw EAssertionFailed("A packed record holds an overlong length");
}

void TPackedRecords::Add(const void* Record) {
  const auto* R = static_cast<const uint8_t*>(Record);
  Offsets_.push_back(Bytes_.size());
  const auto ZerosFrom = [&](size_t At) {
    while (At < RecordSize_ && R[At] == 0) ++At;
    return At;
  };
  size_t I = 0;
  while (I < RecordSize_) {
    // The bytes kept run to the next run of at least kMinZeroRun zeros, or
    // of the zeros that end the record.
    size_t J = I;
    while (J < RecordSize_) {
      if (R[J] != 0) {
        ++J;
        continue;
      }
      const size_t K = ZerosFrom(J);
      if (K - J >= kMinZeroRun || K == RecordSize_) break;
      J = K;
    }
    const size_t K = ZerosFrom(J);
    PutVarint(J - I);
    Bytes_.insert(Bytes_.end(), R + I, R + J);
    PutVarint(K - J);
    I = K;
  }
}

void TPackedRecords::Read(size_t Index, void* Record) const {
  if (Index >= Offsets_.size()) throw EAssertionFailed("No packed record at that index");
  size_t Pos = size_t(Offsets_[Index]);
  const size_t End = Index + 1 < Offsets_.size() ? size_t(Offsets_[Index + 1]) : Bytes_.size();
  auto* Out = static_cast<uint8_t*>(Record);
  size_t Done = 0;
  while (Done < RecordSize_) {
    const size_t L = TakeVarint(Pos, End);
    if (L > RecordSize_ - Done || L > End - Pos)
      throw EAssertionFailed("A packed record's bytes run past its size");
    std::memcpy(Out + Done, Bytes_.data() + Pos, L);
    Pos += L;
    Done += L;
    const size_t Z = TakeVarint(Pos, End);
    if (Z > RecordSize_ - Done) throw EAssertionFailed("A packed record's zeros run past its size");
    std::memset(Out + Done, 0, Z);
    Done += Z;
    if (L == 0 && Z == 0) throw EAssertionFailed("A packed record holds an empty run");
  }
  if (Pos != End) throw EAssertionFailed("A packed record runs past its size");
}

void TPackedRecords::Clear() noexcept {
  Bytes_.clear();
  Bytes_.shrink_to_fit();
  Offsets_.clear();
  Offsets_.shrink_to_fit();
}

size_t TPackedRecords::HeldBytes() const noexcept {
  return Bytes_.capacity() + Offsets_.capacity() * sizeof(uint64_t);
}

}  // namespace ax
