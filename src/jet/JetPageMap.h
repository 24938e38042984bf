// Objects of a page cache by page number.
//
// A walk down an index tree looks up a page at every level, for every row a
// write changes. A node-based hash map keeps each of its pages in a node of
// its own, spread over the heap among the pages' entries: once an index holds
// thousands of pages, every lookup is two or three cache misses. Here the
// numbers and the objects' addresses lie side by side in one array, probed
// from the slot the number hashes to, so that a lookup reads one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ax {

// Holds its objects as Holder does: a map of unique_ptr owns them, one of
// raw pointers finds objects another structure owns. Any page number (0 and
// negative ones too) is a key.
template <class T, class Holder = std::unique_ptr<T>>
class TJetPageMap {
 public:
  TJetPageMap() = default;
  TJetPageMap(const TJetPageMap&) = delete;
  TJetPageMap& operator=(const TJetPageMap&) = delete;

  size_t size() const noexcept { return Count_; }

  // The object of page Number, or nullptr.
  T* Find(int32_t Number) const noexcept {
    if (Count_ == 0) return nullptr;
    for (size_t I = Home(Number);; I = (I + 1) & Mask_) {
      const TSlot& S = Slots_[I];
      if (!S.Object) return nullptr;
      if (S.Number == Number) return &*S.Object;
    }
  }

  // Adds the object of page Number, which has none yet; returns it.
  // Requires: Object is not null.
  T* Add(int32_t Number, Holder Object) {
    // At most half the slots are used: a miss ends after a slot or two.
    if (2 * (Count_ + 1) > Slots_.size()) Resize(Slots_.empty() ? 16 : 2 * Slots_.size());
    T* Added = &*Object;
    Place(Number, std::move(Object));
    ++Count_;
    return Added;
  }

  // Destroys the object of page Number; false when there is none.
  bool Erase(int32_t Number) {
    if (Count_ == 0) return false;
    size_t I = Home(Number);
    while (Slots_[I].Object && Slots_[I].Number != Number) I = (I + 1) & Mask_;
    if (!Slots_[I].Object) return false;
    --Count_;
    // The slots after the hole move back into it where their home allows, so
    // that no probe stops early at the hole and no slot is left marked as
    // deleted.
    for (size_t J = (I + 1) & Mask_; Slots_[J].Object; J = (J + 1) & Mask_) {
      const size_t H = Home(Slots_[J].Number);
      // J moves back into the hole unless its home lies cyclically in
      // (I, J]: its probe passed the hole then.
      const bool Passed = I <= J ? (H <= I || H > J) : (H <= I && H > J);
      if (!Passed) continue;
      Slots_[I] = std::move(Slots_[J]);
      I = J;
    }
    // The last slot moved from (or the erased one) is the hole left: a
    // moved raw pointer stays where it was, so the hole is emptied here.
    Slots_[I].Object = Holder();
    // A map emptied of most of its pages (a cache trimmed after a large
    // update) gives its slots back; without memory for the smaller table
    // it keeps the larger one, so that an erase never fails half-way.
    if (Slots_.size() > 64 && 8 * Count_ < Slots_.size()) {
      try {
        Resize(Slots_.size() / 4);
      } catch (const std::bad_alloc&) {
      }
    }
    return true;
  }

  void Clear() noexcept {
    std::vector<TSlot>().swap(Slots_);
    Count_ = 0;
    Mask_ = 0;
    Shift_ = 64;
  }

 private:
  struct TSlot {
    int32_t Number = 0;
    Holder Object{};  // null: the slot is free
  };

  size_t Home(int32_t Number) const noexcept {
    // Fibonacci hashing: neighbouring page numbers land far apart.
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(Number)) * 0x9E3779B97F4A7C15ULL) >>
                               Shift_);
  }

  void Place(int32_t Number, Holder Object) noexcept {
    size_t I = Home(Number);
    while (Slots_[I].Object) I = (I + 1) & Mask_;
    Slots_[I].Number = Number;
    Slots_[I].Object = std::move(Object);
  }

  // Requires: Size is a power of two above twice Count_.
  void Resize(size_t Size) {
    std::vector<TSlot> Old(Size);
    Old.swap(Slots_);
    Mask_ = Size - 1;
    Shift_ = 64 - static_cast<int>(__builtin_ctzll(Size));
    for (TSlot& S : Old)
      if (S.Object) Place(S.Number, std::move(S.Object));
  }

  std::vector<TSlot> Slots_;
  size_t Count_ = 0;
  size_t Mask_ = 0;
  int Shift_ = 64;
};

}  // namespace ax
