// Access to values inside record buffers, shared by the record store's
// source files. Internal to the memdata layer: MemData.h does not include
// this header.
#pragma once

#include <cstdint>
#include <cstring>

#include "memdata/MemData.h"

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
// An empty value (the form of every NULL) takes only the object pointer's 8
// bytes, which hold EmptyShortBlob or EmptyShortWideBlob until an object is
// made: no object lies at those addresses.
constexpr uintptr_t EmptyShortBlob = 2;
constexpr uintptr_t EmptyShortWideBlob = 3;
inline uint8_t* ShortBlobBuf(const void* Ref) noexcept {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(Ref) & ~uintptr_t(1));
}
inline bool ShortBlobIsEmptyForm(const uint8_t* Buf) noexcept {
  const uintptr_t V = Load<uintptr_t>(Buf);
  return V == EmptyShortBlob || V == EmptyShortWideBlob;
}
inline void* ShortBlobObject(const uint8_t* Buf) noexcept {
  const uintptr_t V = Load<uintptr_t>(Buf);
  return V > EmptyShortWideBlob ? reinterpret_cast<void*>(V) : nullptr;
}
inline int32_t ShortBlobBytes(const uint8_t* Buf) noexcept {
  return ShortBlobIsEmptyForm(Buf) ? 0 : Load<int32_t>(Buf + 8);
}
inline const uint8_t* ShortBlobValue(const uint8_t* Buf) noexcept {
  return ShortBlobIsEmptyForm(Buf) ? Buf : Buf + ShortBlobHeader;
}
// Empties a short value that has no object yet.
inline void ClearShortBlob(uint8_t* Buf) noexcept {
  if (!ShortBlobIsEmptyForm(Buf)) Store<int32_t>(Buf + 8, 0);
}
inline bool ShortBlobIsWide(const uint8_t* Buf) noexcept {
  const uintptr_t V = Load<uintptr_t>(Buf);
  if (V == EmptyShortBlob || V == EmptyShortWideBlob) return V == EmptyShortWideBlob;
  return Load<uint16_t>(Buf + 12) != 0;
}
// The bytes of a heap buffer for a short value of Bytes bytes.
inline int32_t ShortBlobBufSize(int32_t Bytes) noexcept {
  return Bytes == 0 ? 8 : ShortBlobHeader + Bytes;
}
// Fills a new short value's buffer (of ShortBlobBufSize bytes): no blob
// object yet.
inline void InitShortBlob(uint8_t* Buf, const void* Data, int32_t Bytes, bool Wide) noexcept {
  if (Bytes == 0) {
    Store<uintptr_t>(Buf, Wide ? EmptyShortWideBlob : EmptyShortBlob);
    return;
  }
  Store<void*>(Buf, nullptr);
  Store<int32_t>(Buf + 8, Bytes);
  Store<uint16_t>(Buf + 12, uint16_t(Wide ? 1 : 0));
  std::memcpy(Buf + ShortBlobHeader, Data, size_t(Bytes));
}

// Replaces the content of Blob by Bytes bytes of Data followed by Extra zero
// bytes that the piece holds but does not count (a text terminator). The
// replaced content keeps no rollback copy: the record is being filled.
void SetBlobContent(TBlob& Blob, const void* Data, int64_t Bytes, int32_t Extra);
}  // namespace ax::memdata_detail
