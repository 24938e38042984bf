// Raw-memory and byte-order helpers: heap blocks, typed reads and writes at
// an address plus a byte offset, string pointers, byte copies and numbers in
// host byte order (little-endian on the target).
//
// Nothing here checks bounds: every caller keeps its offsets and counts
// inside its data. Offsets are 32-bit signed and sign-extended, so a negative
// offset addresses bytes before the pointer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/CRTypes.h"

namespace ax {

// Static helpers for raw memory: heap blocks, string pointers, byte copies, reference counts and
// typed reads and writes at an address. Values are read and written in host byte order.
class Marshal {
 public:
  // Only static members are used; no instance is ever made.
  Marshal() = delete;

  // Heap blocks; out of memory raises EOutOfMemory (a failed reallocation
  // leaves the old block valid).
  static void* AllocMemory(size_t Size);
  // A Size of 0 frees P and returns null instead of keeping a block. Otherwise the block may move,
  // so callers must use the returned pointer.
  static void* ReallocMemory(void* P, size_t Size);
  static void FreeMemory(void* P) noexcept;

  // The characters of S, zero-terminated; valid while S lives unchanged.
  static const char* StringToPtrAnsi(const AnsiString& S) noexcept { return S.c_str(); }
  static const char16_t* StringToPtrUni(const WideString& S) noexcept { return S.c_str(); }
  // Does nothing, because StringToPtrAnsi and StringToPtrUni hand out the string's own buffer and
  // allocate nothing that would need releasing.
  static void ReleaseStringPointer(const void*) noexcept {}
  static AnsiString PtrToStringAnsi(const void* P);
  static AnsiString PtrToStringAnsi(const void* P, int32_t Len);
  static WideString PtrToStringUni(const void* P);
  static WideString PtrToStringUni(const void* P, int32_t Len);

  // StartIndex is a byte index into Source. memmove lets Source and Dest overlap. Count of zero or
  // less copies nothing.
  static void CopyToMemory(const TBytes& Source, int32_t StartIndex, void* Dest, int32_t Count) {
    if (Count > 0) std::memmove(Dest, Source.data() + StartIndex, size_t(Count));
  }
  // StartIndex is a byte index into Dest, whose size must already cover StartIndex plus Count;
  // nothing is resized.
  static void CopyFromMemory(const void* Source, TBytes& Dest, int32_t StartIndex, int32_t Count) {
    if (Count > 0) std::memmove(Dest.data() + StartIndex, Source, size_t(Count));
  }

  // A reference-counted object's interface with one reference added.
  template <class T>
  static T* GetIUnknownForObject(T* O) noexcept {
    // The caller owns the reference added here and must release it.
    O->AddRef();
    return O;
  }
  // Returns the count after the increment, read back from the object.
  static int32_t AddRef(TInterfacedObject* P) noexcept {
    P->AddRef();
    return P->RefCount();
  }
  static int32_t Release(TInterfacedObject* P) noexcept {
    // The new count is worked out before Release, so the result never reads P after the call. For
    // example, a count of 1 gives 0.
    int32_t N = P->RefCount() - 1;
    P->Release();
    return N;
  }

// Each access copies through memcpy, so any address works whatever its alignment. The two-argument
// write stores at P itself, and the three-argument form stores at P plus Offset.
#define AX_MARSHAL_ACCESS(ReadName, WriteName, Type)                                 \
  static Type ReadName(const void* P, int32_t Offset = 0) noexcept {               \
    Type V;                                                                          \
    std::memcpy(&V, static_cast<const uint8_t*>(P) + Offset, sizeof V);              \
    return V;                                                                        \
  }                                                                                  \
  static void WriteName(void* P, Type Value) noexcept {                              \
    std::memcpy(P, &Value, sizeof Value);                                            \
  }                                                                                  \
  static void WriteName(void* P, int32_t Offset, Type Value) noexcept {              \
    std::memcpy(static_cast<uint8_t*>(P) + Offset, &Value, sizeof Value);            \
  }
  AX_MARSHAL_ACCESS(ReadInt8, WriteInt8, int8_t)
  AX_MARSHAL_ACCESS(ReadByte, WriteByte, uint8_t)
  AX_MARSHAL_ACCESS(ReadInt16, WriteInt16, int16_t)
  AX_MARSHAL_ACCESS(ReadUInt16, WriteUInt16, uint16_t)
  AX_MARSHAL_ACCESS(ReadInt32, WriteInt32, int32_t)
  AX_MARSHAL_ACCESS(ReadUInt32, WriteUInt32, uint32_t)
  AX_MARSHAL_ACCESS(ReadInt64, WriteInt64, int64_t)
  AX_MARSHAL_ACCESS(ReadUInt64, WriteUInt64, uint64_t)
  AX_MARSHAL_ACCESS(ReadDouble, WriteDouble, double)
  AX_MARSHAL_ACCESS(ReadPointerValue, WritePointerValue, void*)
#undef AX_MARSHAL_ACCESS
};

// Conversions between numbers and their bytes in host byte order. The byte arrays hold exactly the
// object representation.
class BitConverter {
 public:
  BitConverter() = delete;

  // Copies the value's bytes as they lie in memory. For example, the uint16_t 0x0102 gives the
  // bytes 02 01 on a little-endian host.
  template <class T>
  static TBytes Bytes(T Value) {
    TBytes R(sizeof Value);
    std::memcpy(R.data(), &Value, sizeof Value);
    return R;
  }
  static TBytes GetBytes(int16_t V) { return Bytes(V); }
  static TBytes GetBytes(uint16_t V) { return Bytes(V); }
  static TBytes GetBytes(int32_t V) { return Bytes(V); }
  static TBytes GetBytes(uint32_t V) { return Bytes(V); }
  static TBytes GetBytes(int64_t V) { return Bytes(V); }
  static TBytes GetBytes(uint64_t V) { return Bytes(V); }
  static TBytes GetBytes(double V) { return Bytes(V); }
  static TBytes GetBytes(float V) { return Bytes(V); }

  // memcpy reads the value from any address, aligned or not, without breaking type aliasing.
  template <class T>
  static T Read(const uint8_t* P) noexcept {
    T V;
    std::memcpy(&V, P, sizeof V);
    return V;
  }
  static int16_t ToInt16(const TBytes& V, int32_t I) noexcept { return Read<int16_t>(V.data() + I); }
  static uint16_t ToUInt16(const TBytes& V, int32_t I) noexcept { return Read<uint16_t>(V.data() + I); }
  static uint16_t ToUInt16(const uint8_t* V, int32_t I) noexcept { return Read<uint16_t>(V + I); }
  static int32_t ToInt32(const TBytes& V, int32_t I) noexcept { return Read<int32_t>(V.data() + I); }
  static int32_t ToInt32(const uint8_t* V, int32_t I) noexcept { return Read<int32_t>(V + I); }
  static uint32_t ToUInt32(const TBytes& V, int32_t I) noexcept { return Read<uint32_t>(V.data() + I); }
  static int64_t ToInt64(const TBytes& V, int32_t I) noexcept { return Read<int64_t>(V.data() + I); }
  static int64_t ToInt64(const uint8_t* V, int32_t I) noexcept { return Read<int64_t>(V + I); }
  static float ToSingle(const TBytes& V, int32_t I) noexcept { return Read<float>(V.data() + I); }
  static double ToDouble(const TBytes& V, int32_t I) noexcept { return Read<double>(V.data() + I); }
  static double ToDouble(const uint8_t* V, int32_t I) noexcept { return Read<double>(V + I); }

  // Reinterprets the 64 bits unchanged, with no numeric conversion. 0 gives +0.0.
  static double Int64BitsToDouble(int64_t V) noexcept {
    double D;
    std::memcpy(&D, &V, sizeof D);
    return D;
  }
  static int64_t DoubleToInt64Bits(double V) noexcept {
    int64_t I;
    std::memcpy(&I, &V, sizeof I);
    return I;
  }
  // Returns a constant rather than testing the machine; the header's statement that the host is
  // little-endian rests on this value.
  static constexpr bool HostIsLittleEndian() noexcept { return true; }
};

// Byte copies with overlap-safe move semantics; nothing for Count <= 0.
class Buffer {
 public:
  Buffer() = delete;

  // Each offset is added in bytes to its own pointer. The copy is a memmove, so the two ranges may
  // overlap.
  static void BlockCopyPointers(const void* Source, int32_t SourceOffset, void* Dest,
                                int32_t DestOffset, int32_t Count) noexcept {
    if (Count > 0)
      std::memmove(static_cast<uint8_t*>(Dest) + DestOffset,
                   static_cast<const uint8_t*>(Source) + SourceOffset, size_t(Count));
  }
  // Copies within the existing storage of Dest. Dest must already hold DestOffset plus Count
  // bytes, because nothing grows it.
  static void BlockCopy(const TBytes& Source, int32_t SourceOffset, TBytes& Dest,
                        int32_t DestOffset, int32_t Count) noexcept {
    BlockCopyPointers(Source.data(), SourceOffset, Dest.data(), DestOffset, Count);
  }
  static void BlockCopyArrays(const uint8_t* Source, int32_t SourceOffset, uint8_t* Dest,
                              int32_t DestOffset, int32_t Count) noexcept {
    BlockCopyPointers(Source, SourceOffset, Dest, DestOffset, Count);
  }
  static void BlockCopyArrayToBytes(const uint8_t* Source, int32_t SourceOffset, TBytes& Dest,
                                    int32_t DestOffset, int32_t Count) noexcept {
    BlockCopyPointers(Source, SourceOffset, Dest.data(), DestOffset, Count);
  }
  static void BlockCopyArrayToPointer(const uint8_t* Source, int32_t SourceOffset, void* Dest,
                                      int32_t DestOffset, int32_t Count) noexcept {
    BlockCopyPointers(Source, SourceOffset, Dest, DestOffset, Count);
  }
  static void BlockCopyBytesToPointer(const TBytes& Source, int32_t SourceOffset, void* Dest,
                                      int32_t DestOffset, int32_t Count) noexcept {
    BlockCopyPointers(Source.data(), SourceOffset, Dest, DestOffset, Count);
  }
  static void BlockCopyPointerToArray(const void* Source, int32_t SourceOffset, uint8_t* Dest,
                                      int32_t DestOffset, int32_t Count) noexcept {
    BlockCopyPointers(Source, SourceOffset, Dest, DestOffset, Count);
  }
  static void BlockCopyPointerToBytes(const void* Source, int32_t SourceOffset, TBytes& Dest,
                                      int32_t DestOffset, int32_t Count) noexcept {
    BlockCopyPointers(Source, SourceOffset, Dest.data(), DestOffset, Count);
  }
  static uint8_t GetByte(const TBytes& Bytes, int32_t Index) noexcept { return Bytes[size_t(Index)]; }
  static void SetByte(TBytes& Bytes, int32_t Index, uint8_t Value) noexcept {
    Bytes[size_t(Index)] = Value;
  }
};

}  // namespace ax
