/*
 * Holds the out-of-line bodies of the buffer helpers: array byte swaps, word-wise XOR, the
 * scrambler, plain and constant-time comparison, in-place reversal and byte-array word access.
 * Each byte-array form checks its range with CheckRange, which raises through
 * RaiseInvalidInputArgs, and then hands the array's data pointer to the unchecked raw-pointer
 * form. The raw forms trust their indices and counts.
 */
#include "crypto/CRCryptoUtils.h"

#include "rtl/Exceptions.h"

namespace ax {

void RaiseInvalidInputArgs() { throw Exception("Invalid input arguments"); }

void ByteSwapArray32(const uint32_t* Src, uint32_t* Dst, int32_t Count) noexcept {
  for (int32_t I = 0; I < Count; ++I) Dst[I] = ByteSwap32(Src[I]);
}

void ByteSwapArray64(const uint64_t* Src, uint64_t* Dst, int32_t Count) noexcept {
  for (int32_t I = 0; I < Count; ++I) Dst[I] = ByteSwap64(Src[I]);
}

void XorBuffer(void* Buffer, int32_t WordIndex, const void* Data,
               int32_t Count) noexcept {
  if (!Buffer || Count <= 0) return;
  // The byte offset is computed in 64 bits, so 4 x WordIndex cannot overflow int32 (for example
  // with WordIndex 2^30).
  auto* B = static_cast<uint8_t*>(Buffer) + 4 * static_cast<int64_t>(WordIndex);
  auto* D = static_cast<const uint8_t*>(Data);
  // Whole words go through memcpy, so unaligned buffers work. For example, Count 11 gives N = 2
  // words and T = 3 trailing bytes at offsets 8 to 10.
  const int32_t N = Count / 4, T = Count % 4;
  for (int32_t K = 0; K < N; ++K) {
    uint32_t X, Y;
    std::memcpy(&X, B + 4 * K, 4);
    std::memcpy(&Y, D + 4 * K, 4);
    X ^= Y;
    std::memcpy(B + 4 * K, &X, 4);
  }
  for (int32_t J = 0; J < T; ++J) B[4 * N + J] ^= D[4 * N + J];
}

uint32_t ScrambleBuffer(uint32_t Seed, void* Buffer, int32_t Count) noexcept {
  if (!Buffer) return Seed;
  auto* B = static_cast<uint8_t*>(Buffer);
  uint32_t H = Seed;
  for (int32_t I = 0; I < Count; ++I) {
    // Each output byte is the top byte of the new state. Passing the returned H as the next Seed
    // continues the same sequence.
    H = (H ^ B[I]) * 134775813u + 1u;
    B[I] = static_cast<uint8_t>(H >> 24);
  }
  return H;
}

int32_t MemCompare(const void* A, const void* B, int32_t Count) noexcept {
  auto* X = static_cast<const uint8_t*>(A);
  auto* Y = static_cast<const uint8_t*>(B);
  for (int32_t I = 0; I < Count; ++I)
    if (X[I] != Y[I]) return static_cast<int32_t>(Y[I]) - static_cast<int32_t>(X[I]);
  return 0;
}

int32_t MemCompareBytes(const TBytes& A, const TBytes& B, int32_t Count) {
  // A Count of 0 or less returns 0 before the range checks, so empty arrays pass.
  if (Count <= 0) return 0;
  CheckRange(A.size(), 0, Count);
  CheckRange(B.size(), 0, Count);
  return MemCompare(A.data(), B.data(), Count);
}

int32_t ConstantTimeCompare(const void* A, const void* B, int32_t Count) noexcept {
  auto* X = static_cast<const uint8_t*>(A);
  auto* Y = static_cast<const uint8_t*>(B);
  // Eight bytes at a time, then the rest one by one; the OR of every byte's
  // XOR is folded into the low byte at the end. The empty asm keeps the
  // compiler from knowing R, so that it cannot stop reading once R says
  // the buffers differ.
  uint64_t R = 0;
  int32_t I = 0;
  for (; Count - I >= 8; I += 8) {
    R |= ReadUInt64(X, I) ^ ReadUInt64(Y, I);
    asm("" : "+r"(R));
  }
  for (; I < Count; ++I) {
    R |= static_cast<uint64_t>(X[I] ^ Y[I]);
    asm("" : "+r"(R));
  }
  // The folds carry a set bit from any of the eight byte lanes into the low byte. A difference
  // only at bit 40 moves to bit 8 on the shift by 32, then to bit 0 on the shift by 8. A nonzero
  // result says only that the buffers differ.
  R |= R >> 32;
  R |= R >> 16;
  R |= R >> 8;
  return static_cast<int32_t>(R & 0xFF);
}

int32_t ConstantTimeCompare(const TBytes& A, const TBytes& B, int32_t Count) {
  if (Count <= 0) return 0;
  CheckRange(A.size(), 0, Count);
  CheckRange(B.size(), 0, Count);
  return ConstantTimeCompare(A.data(), B.data(), Count);
}

void ReverseBytes(void* Buffer, int32_t Offset, int32_t Count) noexcept {
  // With Count of 1 or less there is nothing to swap; an odd Count leaves the middle byte in
  // place.
  if (Count <= 1) return;
  auto* B = static_cast<uint8_t*>(Buffer) + Offset;
  for (int32_t K = 0; K < Count / 2; ++K) std::swap(B[K], B[Count - 1 - K]);
}

void ReverseBytes(TBytes& Buffer, int32_t Offset, int32_t Count) {
  // Count 0 returns before the range check, even when Offset lies outside the array.
  if (Count <= 0) return;
  CheckRange(Buffer.size(), Offset, Count);
  ReverseBytes(Buffer.data(), Offset, Count);
}

uint32_t ReadUInt32(const TBytes& Data, int32_t Index) {
  // Index is a byte position, and the word is read in host order.
  CheckRange(Data.size(), Index, 4);
  return ReadUInt32(Data.data(), Index);
}
void WriteUInt32(uint32_t Value, TBytes& Buffer, int32_t Index) {
  CheckRange(Buffer.size(), Index, 4);
  WriteUInt32(Value, Buffer.data(), Index);
}
uint32_t ReadUInt32BE(const TBytes& Data, int32_t Pos) {
  CheckRange(Data.size(), Pos, 4);
  return ReadUInt32BE(Data.data(), Pos);
}
void WriteUInt32BE(uint32_t Value, TBytes& Buffer, int32_t Pos) {
  CheckRange(Buffer.size(), Pos, 4);
  WriteUInt32BE(Value, Buffer.data(), Pos);
}
uint64_t ReadUInt64BE(const TBytes& Data, int32_t Pos) {
  CheckRange(Data.size(), Pos, 8);
  return ReadUInt64BE(Data.data(), Pos);
}
void WriteUInt64BE(uint64_t Value, TBytes& Buffer, int32_t Pos) {
  CheckRange(Buffer.size(), Pos, 8);
  WriteUInt64BE(Value, Buffer.data(), Pos);
}

}  // namespace ax
