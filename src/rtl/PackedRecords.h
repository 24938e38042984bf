// Records of one fixed size kept in one byte buffer without their runs of
// zero bytes.
//
// A record laid out for its widest values (a text field holds room for its
// longest text) is mostly zeros when its values are short: kept this way a
// record costs its written bytes and a few bytes a run.
//
// Layout of one record, from its offset: pairs of
//   varint  L, the number of bytes that follow as they are
//   L bytes
//   varint  Z, the number of zero bytes after them
// until the pairs cover the record size. A varint is 7 bits a byte, low
// bits first, the high bit set on every byte but the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ax {

class TPackedRecords {
 public:
  explicit TPackedRecords(size_t RecordSize) : RecordSize_(RecordSize) {}
  size_t RecordSize() const noexcept { return RecordSize_; }
  // Appends the RecordSize bytes at Record.
  void Add(const void* Record);
  size_t Count() const noexcept { return Offsets_.size(); }
  // Writes record Index (0-based) to Record, RecordSize bytes. Raises
  // EAssertionFailed for an index out of range or a record whose runs do
  // not cover its size.
  void Read(size_t Index, void* Record) const;
  void Clear() noexcept;
  // Bytes held: the buffer and the records' offsets.
  size_t HeldBytes() const noexcept;

 private:
  void PutVarint(size_t N);
  size_t TakeVarint(size_t& Pos, size_t End) const;

  size_t RecordSize_;
  std::vector<uint8_t> Bytes_;
  std::vector<uint64_t> Offsets_;  // where each record starts in Bytes_
};

}  // namespace ax
