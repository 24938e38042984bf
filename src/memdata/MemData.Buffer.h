// Access to values inside record buffers, shared by the record store's
// source files. Internal to the memdata layer: MemData.h does not include
// this header.
#pragma once

#include <cstdint>
#include <cstring>

namespace ax::memdata_detail {

// Unaligned reads and writes of a value at P.
template <class T>
T Load(const void* P) noexcept {
  T V;
  std::memcpy(&V, P, sizeof(T));
  return V;
}
template <class T>
void Store(void* P, T V) noexcept {
  std::memcpy(P, &V, sizeof(T));
}

// The byte Off bytes into a buffer.
inline uint8_t* At(void* P, int32_t Off) noexcept { return static_cast<uint8_t*>(P) + Off; }
inline const uint8_t* At(const void* P, int32_t Off) noexcept {
  return static_cast<const uint8_t*>(P) + Off;
}

}  // namespace ax::memdata_detail
