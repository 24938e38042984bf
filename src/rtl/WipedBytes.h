// Arrays that held a secret (a key, a digest standing for one, a record's
// plaintext) are overwritten before their memory goes back to the heap, so
// that nothing of the secret outlives its use in freed memory. One set of
// helpers serves every layer.
#pragma once

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstddef>

#include "rtl/Types.h"

namespace ax {

// Overwrites the bytes in use with zeros, then empties the array; the
// allocation stays, so the array can be reused without a new one. Bytes cut
// off the end earlier are the cutter's to wipe; the room past the size is
// not walked, since an output array kept large by its caller would make
// every use cost its capacity.
inline void WipeBytes(TBytes& Bytes) noexcept {
  if (!Bytes.empty()) explicit_bzero(Bytes.data(), Bytes.size());
  Bytes.clear();
}

// Makes room in Bytes for Need bytes in all. When the array must move, the
// room at least doubles, so that arrays grown a little at a time cost time
// in proportion to their size, and the array given up is wiped first.
inline void ReserveWiped(TBytes& Bytes, size_t Need) {
  if (Bytes.capacity() >= Need) return;
  TBytes Grown;
  Grown.reserve(std::max(Need, 2 * Bytes.capacity()));
  Grown.assign(Bytes.begin(), Bytes.end());
  Bytes.swap(Grown);
  WipeBytes(Grown);
}

// Wipes an array (WipeBytes) however the scope that holds it ends.
class TWipeOnExit {
 public:
  explicit TWipeOnExit(TBytes& Bytes) : Bytes_(Bytes) {}
  ~TWipeOnExit() { WipeBytes(Bytes_); }
  TWipeOnExit(const TWipeOnExit&) = delete;
  TWipeOnExit& operator=(const TWipeOnExit&) = delete;

 private:
  TBytes& Bytes_;
};

}  // namespace ax
