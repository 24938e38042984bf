// Looks at the heap blocks this thread gives back while a watch is alive:
// whether any of them still held a given byte string when it was freed, and
// which blocks were freed. It lets a test see what a buffer held at the
// moment the code under test let it go, which nothing else can observe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testtools {

class TFreedMemoryWatch {
 public:
  // Watches for Secret (at least 8 bytes) in every block freed by this
  // thread until the watch ends. One watch at a time per thread.
  explicit TFreedMemoryWatch(const std::vector<uint8_t>& Secret);
  ~TFreedMemoryWatch();
  TFreedMemoryWatch(const TFreedMemoryWatch&) = delete;
  TFreedMemoryWatch& operator=(const TFreedMemoryWatch&) = delete;

  // How many freed blocks held the secret.
  int SecretsFreed() const { return SecretsFreed_; }
  // The bytes of all blocks freed, by their usable size: what the code
  // under test allocated and let go, copies included.
  size_t BytesFreed() const { return BytesFreed_; }
  // Whether the block at Start was freed while the watch was alive.
  bool Freed(const void* Start) const;

  // Called by the replaced deallocation functions.
  void Look(void* Block) noexcept;

 private:
  std::vector<uint8_t> Secret_;
  int SecretsFreed_ = 0;
  size_t BytesFreed_ = 0;
  // Fixed room: the hook may not allocate.
  static constexpr size_t Room = 4096;
  const void* Freed_[Room] = {};
  size_t FreedCount_ = 0;
  bool Overflowed_ = false;
};

}  // namespace testtools
