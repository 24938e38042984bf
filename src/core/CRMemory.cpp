/*
 * Marshal's heap blocks sit on the C allocator, and its pointer-to-string reads copy characters
 * out of raw memory. A failed allocation raises EOutOfMemory rather than returning null, and the
 * string reads give an empty string for a null pointer or a length of zero or less.
 */
#include "core/CRMemory.h"

#include <cstdlib>

namespace ax {

void* Marshal::AllocMemory(size_t Size) {
  // A zero-byte request asks for one byte, so a usable non-null block comes back and a null result
  // can only mean failure.
  void* P = std::malloc(Size ? Size : 1);
  if (!P) throw EOutOfMemory("Out of memory");
  return P;
}

void* Marshal::ReallocMemory(void* P, size_t Size) {
  if (Size == 0) {
    std::free(P);
    return nullptr;
  }
  void* R = std::realloc(P, Size);
  if (!R) throw EOutOfMemory("Out of memory");
  return R;
}

void Marshal::FreeMemory(void* P) noexcept { std::free(P); }

AnsiString Marshal::PtrToStringAnsi(const void* P) {
  if (!P) return AnsiString();
  return AnsiString(static_cast<const char*>(P));
}

AnsiString Marshal::PtrToStringAnsi(const void* P, int32_t Len) {
  if (!P || Len <= 0) return AnsiString();
  return AnsiString(static_cast<const char*>(P), size_t(Len));
}

WideString Marshal::PtrToStringUni(const void* P) {
  if (!P) return WideString();
  return WideString(static_cast<const char16_t*>(P));
}

WideString Marshal::PtrToStringUni(const void* P, int32_t Len) {
  if (!P || Len <= 0) return WideString();
  WideString R(size_t(Len), u'\0');
  // Len counts 16-bit characters, so twice Len bytes are copied into the zero-filled string.
  std::memcpy(R.data(), P, size_t(Len) * 2);
  return R;
}

}  // namespace ax
