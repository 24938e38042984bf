/*
 * Tests the low-level memory helpers: Marshal's typed reads and writes at byte offsets, block
 * allocation, C-string conversion, copies between TBytes and raw memory, and reference counting;
 * BitConverter's conversions between values and byte lists; and Buffer's block copies, including
 * overlapping ones. Each test fills small local buffers, calls a helper and compares the resulting
 * bytes or values. The expected byte lists assume a little-endian host, which the BitConverter
 * test asserts at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/CRMemory.h"

namespace {

using namespace ax;

TEST(Marshal, TypedAccessAtOffsets) {
  uint8_t Buf[16] = {};
  // 258 is 0x0102, so writing it at offset 1 puts bytes 2, 1, 0, 0 in Buf[1..4] and leaves Buf[0]
  // zero.
  Marshal::WriteInt32(Buf, 1, 258);
  EXPECT_EQ(TBytes(Buf, Buf + 6), (TBytes{0, 2, 1, 0, 0, 0}));
  const uint8_t FF[2] = {0xFF, 0xFF};
  EXPECT_EQ(Marshal::ReadInt16(FF), -1);
  EXPECT_EQ(Marshal::ReadUInt16(FF), 65535);
  const uint8_t H80 = 0x80;
  EXPECT_EQ(Marshal::ReadInt8(&H80), -128);
  EXPECT_EQ(Marshal::ReadByte(&H80), 128);
  // negative offsets address bytes before P; any alignment
  Marshal::WriteInt64(Buf + 8, -5, int64_t(-2));
  // The write at Buf+8 with offset -5 lands at Buf+3, and -2 stored as eight bytes reads back
  // unsigned as the maximum minus one.
  EXPECT_EQ(Marshal::ReadUInt64(Buf, 3), std::numeric_limits<uint64_t>::max() - 1);
  // The double occupies Buf[7..14], which overlaps the earlier int64, and it is read back through
  // an unaligned pointer.
  Marshal::WriteDouble(Buf, 7, 1.5);
  EXPECT_EQ(Marshal::ReadDouble(Buf + 7), 1.5);
  // Without an offset the write starts at Buf[0], with the low byte first.
  Marshal::WriteUInt16(Buf, 0x1234);
  EXPECT_EQ(Buf[0], 0x34);
  EXPECT_EQ(Buf[1], 0x12);
  int X = 0;
  Marshal::WritePointerValue(Buf, 3, &X);
  EXPECT_EQ(Marshal::ReadPointerValue(Buf, 3), &X);
}

TEST(Marshal, BlocksAndStrings) {
  // Reallocating from nullptr allocates, growing keeps the old bytes (byte 15 is still 7), and
  // reallocating to size 0 yields nullptr. AllocMemory(0) still returns a usable non-null block.
  void* P = Marshal::ReallocMemory(nullptr, 16);
  ASSERT_NE(P, nullptr);
  std::memset(P, 7, 16);
  P = Marshal::ReallocMemory(P, 4096);
  EXPECT_EQ(static_cast<uint8_t*>(P)[15], 7);
  EXPECT_EQ(Marshal::ReallocMemory(P, 0), nullptr);
  Marshal::FreeMemory(nullptr);
  void* Z = Marshal::AllocMemory(0);
  EXPECT_NE(Z, nullptr);
  Marshal::FreeMemory(Z);

  AnsiString Empty;
  // An empty string gives a pointer to a terminating NUL, not nullptr.
  const char* E = Marshal::StringToPtrAnsi(Empty);
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(*E, 0);
  EXPECT_EQ(Marshal::PtrToStringAnsi(nullptr), "");
  // Without a length, reading stops at the first NUL. With a length, embedded NULs are kept, and a
  // zero or negative length gives an empty string.
  EXPECT_EQ(Marshal::PtrToStringAnsi("ab\0cd"), "ab");
  EXPECT_EQ(Marshal::PtrToStringAnsi("ab\0cd", 5), std::string("ab\0cd", 5));
  EXPECT_EQ(Marshal::PtrToStringAnsi("ab", 0), "");
  EXPECT_EQ(Marshal::PtrToStringAnsi("ab", -3), "");
  WideString W = u"x\u00e9";
  EXPECT_EQ(Marshal::PtrToStringUni(Marshal::StringToPtrUni(W)), W);
  EXPECT_EQ(Marshal::PtrToStringUni(nullptr), u"");
  EXPECT_EQ(Marshal::PtrToStringUni(u"abc", 2), u"ab");
  EXPECT_EQ(Marshal::PtrToStringUni(u"abc", -1), u"");
}

TEST(Marshal, CopiesBetweenBytesAndMemory) {
  TBytes Src{1, 2, 3, 4, 5};
  uint8_t Mem[4] = {9, 9, 9, 9};
  // Three bytes from Src index 2 (3, 4, 5) go to Mem[0..2], so Mem[3] keeps its 9.
  Marshal::CopyToMemory(Src, 2, Mem, 3);
  EXPECT_EQ(TBytes(Mem, Mem + 4), (TBytes{3, 4, 5, 9}));
  // A zero or negative count copies nothing.
  Marshal::CopyToMemory(Src, 0, Mem, 0);
  Marshal::CopyToMemory(Src, 0, Mem, -1);
  EXPECT_EQ(TBytes(Mem, Mem + 4), (TBytes{3, 4, 5, 9}));
  TBytes Dst(5, 0);
  // Two bytes from Mem (3, 4) land at Dst[1..2].
  Marshal::CopyFromMemory(Mem, Dst, 1, 2);
  EXPECT_EQ(Dst, (TBytes{0, 3, 4, 0, 0}));
  Marshal::CopyFromMemory(Mem, Dst, 0, -7);
  EXPECT_EQ(Dst, (TBytes{0, 3, 4, 0, 0}));
}

class TCountedThing : public TInterfacedObject {
  AX_CLASS(TCountedThing, TInterfacedObject)
};

TEST(Marshal, ReferenceCounts) {
  // MakeRef holds one reference, and GetIUnknownForObject adds a second. AddRef and Release each
  // return the new count.
  auto R = MakeRef<TCountedThing>();
  TCountedThing* I = Marshal::GetIUnknownForObject(R.Get());
  EXPECT_EQ(I, R.Get());
  EXPECT_EQ(R->RefCount(), 2);
  EXPECT_EQ(Marshal::AddRef(I), 3);
  EXPECT_EQ(Marshal::Release(I), 2);
  EXPECT_EQ(Marshal::Release(I), 1);
}

TEST(BitConverter, HostOrder) {
  EXPECT_EQ(BitConverter::GetBytes(int32_t(1)), (TBytes{1, 0, 0, 0}));
  EXPECT_EQ(BitConverter::ToInt32(TBytes{1, 0, 0, 0}, 0), 1);
  EXPECT_EQ(BitConverter::GetBytes(int16_t(-2)), (TBytes{0xFE, 0xFF}));
  EXPECT_EQ(BitConverter::GetBytes(int64_t(0x0102030405060708)),
            (TBytes{8, 7, 6, 5, 4, 3, 2, 1}));
  // 1.0f has the bit pattern 0x3F800000, which gives these bytes in little-endian order.
  EXPECT_EQ(BitConverter::GetBytes(1.0f), (TBytes{0, 0, 0x80, 0x3F}));
  EXPECT_EQ(BitConverter::GetBytes(-2.0), (TBytes{0, 0, 0, 0, 0, 0, 0, 0xC0}));
  TBytes V{0xAA, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F, 0x11, 0x22};
  // V[1..2] are FF FF. V[3..6] are 00 00 80 3F, the bytes of 1.0f. Reading eight bytes from index
  // 1 gives 0x22113F800000FFFF.
  EXPECT_EQ(BitConverter::ToInt16(V, 1), -1);
  EXPECT_EQ(BitConverter::ToUInt16(V, 1), 65535);
  EXPECT_EQ(BitConverter::ToUInt16(V.data(), 1), 65535);
  EXPECT_EQ(BitConverter::ToSingle(V, 3), 1.0f);
  EXPECT_EQ(BitConverter::ToUInt32(V, 1), 0x0000FFFFu);
  EXPECT_EQ(BitConverter::ToInt64(V, 1), int64_t(0x22113F800000FFFF));
  // 1.0 has a biased exponent of 1023 and a zero mantissa.
  EXPECT_EQ(BitConverter::DoubleToInt64Bits(1.0), int64_t(1023) << 52);
  EXPECT_EQ(BitConverter::Int64BitsToDouble(int64_t(1023) << 52), 1.0);
  EXPECT_TRUE(std::isnan(BitConverter::Int64BitsToDouble(0x7FF8000000000000)));
  EXPECT_EQ(BitConverter::ToDouble(BitConverter::GetBytes(3.25), 0), 3.25);
  EXPECT_TRUE(BitConverter::HostIsLittleEndian());
}

TEST(Buffer, OverlapSafeCopies) {
  TBytes A{1, 2, 3, 4, 5, 6};
  // This overlapping forward copy must behave like memmove. It gives 1,2,1,2,3,4, whereas a naive
  // byte-by-byte loop would give 1,2,1,2,1,2.
  Buffer::BlockCopy(A, 0, A, 2, 4);
  EXPECT_EQ(A, (TBytes{1, 2, 1, 2, 3, 4}));
  Buffer::BlockCopy(A, 2, A, 0, 4);
  EXPECT_EQ(A, (TBytes{1, 2, 3, 4, 3, 4}));
  // Zero and negative counts must leave the destination untouched in both forms.
  for (int32_t Count : {0, -1, -100}) {
    TBytes X{1, 2, 3}, Y{7, 8, 9};
    Buffer::BlockCopy(X, 0, Y, 0, Count);
    Buffer::BlockCopyPointers(X.data(), 0, Y.data(), 0, Count);
    EXPECT_EQ(Y, (TBytes{7, 8, 9}));
  }
  uint8_t Raw[4] = {0, 0, 0, 0};
  // Byte 6 goes to Raw[2], then Raw[2] is copied to Raw[0], giving 6,0,6,0.
  Buffer::BlockCopyBytesToPointer(TBytes{5, 6}, 1, Raw, 2, 1);
  Buffer::BlockCopyArrayToPointer(Raw, 2, Raw, 0, 1);
  EXPECT_EQ(TBytes(Raw, Raw + 4), (TBytes{6, 0, 6, 0}));
  TBytes D(3, 0);
  // D[1..2] takes Raw[0..1] (6, 0), then D[0] takes Raw[2] (6), giving 6,6,0.
  Buffer::BlockCopyPointerToBytes(Raw, 0, D, 1, 2);
  Buffer::BlockCopyArrayToBytes(Raw, 2, D, 0, 1);
  EXPECT_EQ(D, (TBytes{6, 6, 0}));
  uint8_t Arr[3] = {1, 2, 3};
  // Copying Arr[0..1] to Arr[1..2] gives 1,1,2, then Arr[2] is copied to Arr[0], giving 2,1,2.
  Buffer::BlockCopyArrays(Arr, 0, Arr, 1, 2);
  Buffer::BlockCopyPointerToArray(Arr, 2, Arr, 0, 1);
  EXPECT_EQ(TBytes(Arr, Arr + 3), (TBytes{2, 1, 2}));
  Buffer::SetByte(D, 2, 9);
  EXPECT_EQ(Buffer::GetByte(D, 2), 9);
}

}  // namespace
