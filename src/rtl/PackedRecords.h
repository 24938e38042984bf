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
//
// Past a budget of bytes held, the packed bytes go to a temporary file
// without a name (it goes away with the process), read back a window at a
// time: a large result costs its offsets and about the budget in memory.
// Where no temporary file can be had, they stay in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ax {

class TPackedRecords {
 public:
  // The budget of the record lists made from now on (64 MiB unless set).
  static size_t DefaultSpillBudget() noexcept;
  static void SetDefaultSpillBudget(size_t Bytes) noexcept;

  explicit TPackedRecords(size_t RecordSize, size_t SpillBudget = DefaultSpillBudget())
      : RecordSize_(RecordSize), SpillBudget_(SpillBudget) {}
  ~TPackedRecords();
  TPackedRecords(const TPackedRecords&) = delete;
  TPackedRecords& operator=(const TPackedRecords&) = delete;
  size_t RecordSize() const noexcept { return RecordSize_; }
  // Appends the RecordSize bytes at Record. When the temporary file cannot
  // be made or written the records stay in memory (no budget from then on).
  void Add(const void* Record);
  // Bytes gone to the temporary file.
  uint64_t SpilledBytes() const noexcept { return FileBytes_; }
  size_t Count() const noexcept { return Offsets_.size(); }
  // Writes record Index (0-based) to Record, RecordSize bytes. Raises
  // EAssertionFailed for an index out of range or a record whose runs do
  // not cover its size, EInOutError when the file cannot be read back.
  void Read(size_t Index, void* Record) const;
  void Clear() noexcept;
  // Bytes held in memory: the buffers and the records' offsets.
  size_t HeldBytes() const noexcept;

 private:
  void PutVarint(size_t N);
  // Appends the runs of the record at R.
  void PackRuns(const uint8_t* R);
  // Writes Bytes_ to the end of the file and empties it.
  void Spill();
  // Record bytes P..P+N into Record.
  void Unpack(const uint8_t* P, size_t N, void* Record) const;

  size_t RecordSize_;
  size_t SpillBudget_;
  std::vector<uint8_t> Bytes_;     // the packed bytes after FileBytes_
  std::vector<uint64_t> Offsets_;  // where each record starts, file bytes first
  int Fd_ = -1;
  uint64_t FileBytes_ = 0;
  // The file bytes last read back, from WindowAt_.
  mutable std::vector<uint8_t> Window_;
  mutable uint64_t WindowAt_ = 0;
};

}  // namespace ax
