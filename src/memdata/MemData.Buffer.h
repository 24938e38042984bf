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

// A short blob value in the string heap (the layout is told at
// ShortBlobHeader): the buffer a slot's reference points to, its blob object
// (nil until one is made), its length in bytes, whether it is UTF-16 text.
inline uint8_t* ShortBlobBuf(const void* Ref) noexcept {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(Ref) & ~uintptr_t(1));
}
inline void* ShortBlobObject(const uint8_t* Buf) noexcept { return Load<void*>(Buf); }
inline int32_t ShortBlobBytes(const uint8_t* Buf) noexcept { return Load<int32_t>(Buf + 8); }
inline void SetShortBlobBytes(uint8_t* Buf, int32_t Bytes) noexcept { Store<int32_t>(Buf + 8, Bytes); }
inline bool ShortBlobIsWide(const uint8_t* Buf) noexcept { return Load<uint16_t>(Buf + 12) != 0; }
// Fills the header of a new short value: no blob object yet.
inline void InitShortBlob(uint8_t* Buf, int32_t Bytes, bool Wide) noexcept {
  Store<void*>(Buf, nullptr);
  SetShortBlobBytes(Buf, Bytes);
  Store<uint16_t>(Buf + 12, uint16_t(Wide ? 1 : 0));
}

}  // namespace ax::memdata_detail

namespace ax {
class TBlob;
namespace memdata_detail {
// Replaces the content of Blob by Bytes bytes of Data followed by Extra zero
// bytes that the piece holds but does not count (a text terminator). The
// replaced content keeps no rollback copy: the record is being filled.
void SetBlobContent(TBlob& Blob, const void* Data, int64_t Bytes, int32_t Extra);
}  // namespace memdata_detail
}  // namespace ax
