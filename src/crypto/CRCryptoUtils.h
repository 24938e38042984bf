// Byte-order and buffer helpers of the cryptographic code: rotation, byte
// swapping, XOR of buffers, the byte scrambler of the random generator, byte
// comparisons (one in constant time), branch-free masks and selects, in-place
// reversal and host-order and big-endian word access.
//
// The raw-pointer forms check nothing: the caller keeps every index inside its
// buffer. The forms that take a byte array check the range against the array
// and raise "Invalid input arguments" when it does not fit.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/CRTypes.h"

namespace ax {

// Raises the unit's one error ("Invalid input arguments", general exception).
[[noreturn]] void RaiseInvalidInputArgs();

// True when Offset..Offset+Count-1 lies inside a buffer of Size bytes
// (Count 0 is inside whenever 0 <= Offset <= Size).
inline bool RangeInside(size_t Size, int64_t Offset, int64_t Count) noexcept {
  return Offset >= 0 && Count >= 0 && static_cast<uint64_t>(Offset) <= Size &&
         static_cast<uint64_t>(Count) <= Size - static_cast<uint64_t>(Offset);
}
inline void CheckRange(size_t Size, int64_t Offset, int64_t Count) {
  if (!RangeInside(Size, Offset, Count)) RaiseInvalidInputArgs();
}

constexpr uint32_t RotateLeft32(uint32_t Value, int32_t Shift) noexcept {
  return std::rotl(Value, static_cast<int>(static_cast<uint32_t>(Shift) & 31));
}

// The low 4 bits of Value in reverse order; higher bits are dropped.
constexpr uint32_t ReverseNibbleBits(uint32_t Value) noexcept {
  return ((Value & 1) << 3) | ((Value & 2) << 1) | ((Value & 4) >> 1) |
         ((Value & 8) >> 3);
}

constexpr uint32_t ByteSwap32(uint32_t Value) noexcept {
  return __builtin_bswap32(Value);
}
constexpr uint64_t ByteSwap64(uint64_t Value) noexcept {
  return __builtin_bswap64(Value);
}

// Dst[i] := ByteSwap(Src[i]) for i < Count; Src and Dst may be the same.
void ByteSwapArray32(const uint32_t* Src, uint32_t* Dst, int32_t Count) noexcept;
void ByteSwapArray64(const uint64_t* Src, uint64_t* Dst, int32_t Count) noexcept;

// XORs Count bytes of Data into Buffer from byte 4 x WordIndex of Buffer.
// A null Buffer or a Count of 0 or less does nothing.
void XorBuffer(void* Buffer, int32_t WordIndex, const void* Data,
               int32_t Count) noexcept;

// Rewrites Count bytes of Buffer with the top bytes of a linear congruential
// sequence mixed with the old contents; returns the final state. A null
// Buffer (or Count <= 0) returns Seed unchanged.
uint32_t ScrambleBuffer(uint32_t Seed, void* Buffer, int32_t Count) noexcept;

// 0 when equal, else B[i] - A[i] (unsigned bytes) at the first difference.
int32_t MemCompare(const void* A, const void* B, int32_t Count) noexcept;
// The same over byte arrays; the Count bytes must lie inside both.
int32_t MemCompareBytes(const TBytes& A, const TBytes& B, int32_t Count);

// OR of A[i] XOR B[i] over all Count bytes: 0 when equal. Reads every pair,
// so the time taken does not depend on where the buffers differ.
int32_t ConstantTimeCompare(const void* A, const void* B, int32_t Count) noexcept;
int32_t ConstantTimeCompare(const TBytes& A, const TBytes& B, int32_t Count);

// Branch-free tests for code that handles secrets: all ones when true, zero
// when false, so that neither the time taken nor the path followed tells a
// value. The barrier keeps the compiler from seeing a mask as a Boolean
// and turning a select on it back into a branch.
inline uint32_t MaskBarrier(uint32_t Mask) noexcept {
#if defined(__GNUC__)
  __asm__("" : "+r"(Mask));
#endif
  return Mask;
}
inline uint32_t MaskIsZero(uint32_t X) noexcept { return MaskBarrier(0u - ((X - 1) >> 31 & ~X >> 31 & 1)); }
inline uint32_t MaskEqual(uint32_t A, uint32_t B) noexcept { return MaskIsZero(A ^ B); }
// A >= B over the whole unsigned range: the difference is taken in 64 bits,
// where its top bit is the borrow, so operands 2^31 or more apart are still
// ordered right.
inline uint32_t MaskGreaterOrEqual(uint32_t A, uint32_t B) noexcept {
  return MaskBarrier(0u - (uint32_t((uint64_t(A) - uint64_t(B)) >> 63) ^ 1));
}
// A where Mask is all ones, B where it is zero.
inline uint32_t MaskSelect(uint32_t Mask, uint32_t A, uint32_t B) noexcept { return (Mask & A) | (~Mask & B); }
// Target[i] := Source[i] for i < Count where Mask is all ones; every byte is
// read and written either way.
inline void MaskCopy(uint32_t Mask, uint8_t* Target, const uint8_t* Source, size_t Count) noexcept {
  const uint8_t M = uint8_t(MaskBarrier(Mask));
  for (size_t I = 0; I < Count; ++I) Target[I] = uint8_t((M & Source[I]) | (~M & Target[I]));
}

// Reverses Count bytes from Offset in place.
void ReverseBytes(void* Buffer, int32_t Offset, int32_t Count) noexcept;
void ReverseBytes(TBytes& Buffer, int32_t Offset, int32_t Count);

// Host-order (little-endian) words at a byte position.
inline uint32_t ReadUInt32(const uint8_t* Data, int32_t Index) noexcept {
  uint32_t V;
  std::memcpy(&V, Data + Index, 4);
  return V;
}
inline void WriteUInt32(uint32_t Value, uint8_t* Buffer, int32_t Index) noexcept {
  std::memcpy(Buffer + Index, &Value, 4);
}
inline uint64_t ReadUInt64(const uint8_t* Data, int32_t Index) noexcept {
  uint64_t V;
  std::memcpy(&V, Data + Index, 8);
  return V;
}
inline void WriteUInt64(uint64_t Value, uint8_t* Buffer, int32_t Index) noexcept {
  std::memcpy(Buffer + Index, &Value, 8);
}

// Big-endian words (most significant byte first) at a byte position.
inline uint32_t ReadUInt32BE(const uint8_t* Data, int32_t Pos) noexcept {
  return ByteSwap32(ReadUInt32(Data, Pos));
}
inline void WriteUInt32BE(uint32_t Value, uint8_t* Buffer, int32_t Pos) noexcept {
  WriteUInt32(ByteSwap32(Value), Buffer, Pos);
}
inline uint64_t ReadUInt64BE(const uint8_t* Data, int32_t Pos) noexcept {
  return ByteSwap64(ReadUInt64(Data, Pos));
}
inline void WriteUInt64BE(uint64_t Value, uint8_t* Buffer, int32_t Pos) noexcept {
  uint64_t V = ByteSwap64(Value);
  std::memcpy(Buffer + Pos, &V, 8);
}

// Byte-array forms: the word must lie inside the array.
uint32_t ReadUInt32(const TBytes& Data, int32_t Index);
void WriteUInt32(uint32_t Value, TBytes& Buffer, int32_t Index);
uint32_t ReadUInt32BE(const TBytes& Data, int32_t Pos);
void WriteUInt32BE(uint32_t Value, TBytes& Buffer, int32_t Pos);
uint64_t ReadUInt64BE(const TBytes& Data, int32_t Pos);
void WriteUInt64BE(uint64_t Value, TBytes& Buffer, int32_t Pos);

}  // namespace ax
