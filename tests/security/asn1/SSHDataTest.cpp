// The SSH wire reader and writer.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScSSHData.h"
#include "crypto/ScConsts.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

using asn1test::CodeOf;

// The expected hex follows the writes in order: the byte, the boolean as 01, big-endian integers,
// then each string as a 4-byte length followed by its octets.
TEST(SSHData, WritesEveryType) {
  TSSHDataStream S;
  S.WriteByte(0x7F);
  S.WriteBoolean(true);
  S.WriteUInt16(0x0102);
  S.WriteUInt32(0x03040506);
  S.WriteUInt64(0x0708090A0B0C0D0EULL);
  S.WriteString(BytesOfHex("aabb"));
  S.WriteAString("ssh-rsa");
  // The UTF-16 text is written as UTF-8: é becomes c3a9 with length 2. The empty string writes
  // only its zero length.
  S.WriteWString(u"\u00e9");
  S.WriteWString(u"");
  EXPECT_EQ(HexOf(S.ToBytes()),
            "7f" "01" "0102" "03040506" "0708090a0b0c0d0e" "00000002aabb"
            "000000077373682d727361" "00000002c3a9" "00000000");
  struct {
    const char* In;
    const char* Out;
  } MPInts[] = {{"8001", "00000003008001"}, {"7f", "000000017f"}, {"", "00000000"},
                {"0080", "000000020080"}};
  for (const auto& C : MPInts) {
    TSSHDataStream M;
    M.WriteMPInt(BytesOfHex(C.In));
    EXPECT_EQ(HexOf(M.ToBytes()), C.Out) << C.In;
  }
  TSSHDataStream Z;
  // Zero is written as an mpint with no octets and 0x80 gains a zero octet. The bit-count form
  // writes the number of bits (0x1FF has 9) and then the magnitude 01ff.
  Z.WriteMPInt(TBigInteger::CreateFromInt64(0));
  Z.WriteMPInt(TBigInteger::CreateFromInt64(0x80));
  Z.WriteBitCountBigInteger(TBigInteger::CreateFromInt64(0x1FF));
  EXPECT_EQ(HexOf(Z.ToBytes()), "00000000" "000000020080" "00000009" "01ff");
}

TEST(SSHData, GrowsAndKeepsItsLength) {
  // Starts at 16 bytes of capacity; 1500 single-byte writes must grow it to at least 2048 while
  // the length stays 1500.
  TSSHDataStream S(16);
  for (int I = 0; I < 1500; ++I) S.WriteByte(uint8_t(I));
  EXPECT_GE(S.GetCapacity(), 2048);
  EXPECT_EQ(S.ToBytes().size(), 1500u);
  // Clear resets the written length to zero.
  S.Clear();
  EXPECT_EQ(S.ToBytes().size(), 0u);
  TSSHDataStream Small(4);
  Small.WriteUInt32(1);
  // The fifth byte overflows the 4-byte buffer; the capacity goes to 8, not to the 5 bytes needed.
  Small.WriteByte(1);
  EXPECT_EQ(Small.GetCapacity(), 8);  // small buffers double
}

TEST(SSHData, ReadsAndRefusesOutOfBounds) {
  TSSHDataReader Empty(TBytes{});
  EXPECT_EQ(Empty.GetRemaining(), 0);
  // Reading from an empty reader throws seUnexpectedEOP rather than returning a default value.
  EXPECT_EQ(CodeOf([&] { Empty.ReadByte(); }), seUnexpectedEOP);
  EXPECT_EQ(CodeOf([&] { Empty.ReadUInt32(); }), seUnexpectedEOP);

  TSSHDataReader R(BytesOfHex("7f" "01" "0102" "03040506" "0708090a0b0c0d0e" "00000002aabb"
                              "00000002ff01" "00000009" "01ff" "cafe"));
  // PeekByte does not advance: the next ReadByte returns the same 0x7F.
  EXPECT_EQ(R.PeekByte(), 0x7F);
  EXPECT_EQ(R.ReadByte(), 0x7F);
  EXPECT_TRUE(R.ReadBoolean());
  EXPECT_EQ(R.ReadUInt16(), 0x0102);
  EXPECT_EQ(R.ReadUInt32(), 0x03040506u);
  EXPECT_EQ(R.ReadUInt64(), 0x0708090A0B0C0D0EULL);
  EXPECT_EQ(HexOf(R.ReadString()), "aabb");
  EXPECT_EQ(R.ReadMPInt().ToStringRadix(16), "FF01");  // no sign bit
  // The bit count 9 makes the reader take two magnitude octets, 01ff, leaving cafe for
  // ReadRemaining.
  EXPECT_EQ(R.ReadBitCountBigInteger().ToStringRadix(16), "1FF");
  TBytes Rest;
  R.ReadRemaining(Rest);
  EXPECT_EQ(HexOf(Rest), "cafe");
  EXPECT_EQ(R.GetRemaining(), 0);

  // The length says 10 but only 9 octets follow, so the string is refused.
  TSSHDataReader Short(BytesOfHex("0000000a" "010203040506070809"));
  EXPECT_EQ(CodeOf([&] { Short.ReadString(); }), seUnexpectedEOP);
  EXPECT_EQ(Short.GetPosition(), 4);  // the length field stays consumed
  // A length of 0xffffffff with one octet behind it is refused with the same code.
  TSSHDataReader Huge(BytesOfHex("ffffffff" "00"));
  EXPECT_EQ(CodeOf([&] { Huge.ReadString(); }), seUnexpectedEOP);
  // A bit count of 0xffffffff with no octets after it is refused.
  TSSHDataReader Bits(BytesOfHex("ffffffff"));
  EXPECT_EQ(CodeOf([&] { Bits.ReadBitCountBigInteger(); }), seUnexpectedEOP);
  // The second argument limits the reader to 2 of the 5 octets, so the third octet cannot be read.
  TSSHDataReader Limited(BytesOfHex("0102030405"), 2);
  EXPECT_EQ(Limited.ReadUInt16(), 0x0102);
  EXPECT_EQ(CodeOf([&] { Limited.ReadByte(); }), seUnexpectedEOP);
  TSSHDataReader Into(BytesOfHex("00000003" "aabbcc" "00000003" "ddeeff"));
  TBytes Buf(4);
  // The string's 3 octets go to Buf at offset 1 and the count is returned; Buf[0] keeps its zero.
  EXPECT_EQ(Into.ReadStringInto(Buf, 1, 3), 3);
  EXPECT_EQ(HexOf(Buf), "00aabbcc");
  // The second string holds 3 octets but only 2 are allowed, so the read fails.
  EXPECT_EQ(CodeOf([&] { Into.ReadStringInto(Buf, 0, 2); }), seUnexpectedEOP);
}

}  // namespace
