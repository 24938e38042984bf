// Replaces the global allocation functions of a test executable with
// thin ones over malloc and free, so that a live TFreedMemoryWatch sees
// each block just before it goes back to the heap.
#include "common/FreedMemoryWatch.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace testtools {

namespace {

thread_local TFreedMemoryWatch* ActiveWatch = nullptr;

}  // namespace

TFreedMemoryWatch::TFreedMemoryWatch(const std::vector<uint8_t>& Secret) : Secret_(Secret) {
  if (Secret_.size() < 8) throw std::invalid_argument("a secret of at least 8 bytes");
  if (ActiveWatch) throw std::logic_error("one watch at a time");
  ActiveWatch = this;
}

TFreedMemoryWatch::~TFreedMemoryWatch() { ActiveWatch = nullptr; }

bool TFreedMemoryWatch::Freed(const void* Start) const {
  if (Overflowed_) throw std::length_error("too many blocks freed under the watch");
  for (size_t I = 0; I < FreedCount_; ++I)
    if (Freed_[I] == Start) return true;
  return false;
}

void TFreedMemoryWatch::Look(void* Block) noexcept {
  // The usable size covers every byte the owner could have written.
  const size_t Size = malloc_usable_size(Block);
  BytesFreed_ += Size;
  if (memmem(Block, Size, Secret_.data(), Secret_.size())) ++SecretsFreed_;
  if (FreedCount_ < Room)
    Freed_[FreedCount_++] = Block;
  else
    Overflowed_ = true;
}

}  // namespace testtools

namespace {

void* Allocate(size_t Size) {
  void* P = std::malloc(Size ? Size : 1);
  if (!P) throw std::bad_alloc();
  return P;
}

void Release(void* P) noexcept {
  if (!P) return;
  if (testtools::TFreedMemoryWatch* W = testtools::ActiveWatch) {
    // The watch's own work may not be watched.
    testtools::ActiveWatch = nullptr;
    W->Look(P);
    testtools::ActiveWatch = W;
  }
  std::free(P);
}

}  // namespace

void* operator new(size_t Size) { return Allocate(Size); }
void* operator new[](size_t Size) { return Allocate(Size); }
void* operator new(size_t Size, const std::nothrow_t&) noexcept { return std::malloc(Size ? Size : 1); }
void* operator new[](size_t Size, const std::nothrow_t&) noexcept { return std::malloc(Size ? Size : 1); }
void operator delete(void* P) noexcept { Release(P); }
void operator delete[](void* P) noexcept { Release(P); }
void operator delete(void* P, size_t) noexcept { Release(P); }
void operator delete[](void* P, size_t) noexcept { Release(P); }
void operator delete(void* P, const std::nothrow_t&) noexcept { Release(P); }
void operator delete[](void* P, const std::nothrow_t&) noexcept { Release(P); }
