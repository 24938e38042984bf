// A list of values kept in one byte buffer, each as its kind and payload.
//
// A Variant costs about a hundred bytes whatever it holds (its empty text,
// wide text, array and object members included); a long list of small
// values (numbers, short texts) kept this way costs the values themselves.
//
// Layout of one value, from its position:
//   2 bytes   its kind (VarType), little-endian; kOther for a kept Variant
//   then, by kind:
//     empty, null                  nothing
//     numbers, currency, date,     8 bytes: the scalar word (ScalarData)
//     Boolean
//     8-bit text, byte array       4 bytes length N, then N bytes
//     UTF-16 text                  4 bytes length N (code units), then 2N bytes
//     kOther                       4 bytes: index of the Variant kept aside
// Kinds without a plain payload (decimals and other objects, arrays of other
// elements or bounds, by-reference values) are kept aside as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtl/Variant.h"

namespace ax {

class TPackedVariants {
 public:
  // Appends V; every value reads back with its kind and value unchanged.
  void Add(const Variant& V);
  // The position the next value added takes (a byte offset).
  size_t End() const noexcept { return Bytes_.size(); }
  // The value at Pos, moving Pos past it. Raises EAssertionFailed unless Pos
  // is the position of a value added.
  Variant Read(size_t& Pos) const;
  // Skips the value at Pos, as Read does without making it.
  void Skip(size_t& Pos) const;
  void Clear() noexcept;
  // Bytes held: the buffer and the values kept aside.
  size_t HeldBytes() const noexcept;

 private:
  static constexpr uint16_t kOther = 0xFFFF;
  // Reads N bytes at Pos, moving Pos; raises unless they are all there.
  const uint8_t* Take(size_t& Pos, size_t N) const;
  uint32_t TakeLength(size_t& Pos) const;
  void PutBytes(const void* P, size_t N);
  void PutLength(size_t N);

  std::vector<uint8_t> Bytes_;
  std::vector<Variant> Aside_;  // the kOther values, in the order added
};

}  // namespace ax
