// Handshake message reader and writer, the receive buffer and the record
// header: exact bytes, bounds and growth.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "crypto/ScConsts.h"
#include "security/tls/ScSSLMessages.h"

namespace {

using namespace ax;
using asn1test::CodeOf;
using testtools::BytesOfHex;
using testtools::HexOf;

// Only the written bytes, header included: the buffer can be longer than the message, and End()
// marks where writing stopped.
TBytes Written(const THandshakeMessage& M) {
  return TBytes(M.Buffer().begin(), M.Buffer().begin() + M.End());
}

TEST(HandshakeMessage, FinishedHeaderAndBody) {
  THandshakeMessage M;
  M.Reset(htFinished);
  M.WriteBytes(TBytes(12, 0xAB));
  // WriteHeader comes after the body so that it can fill in the body length, here 12 as 00000c
  // behind the type byte 0x14.
  M.WriteHeader();
  EXPECT_EQ(HexOf(Written(M)), "1400000cabababababababababababab");
}

TEST(HandshakeMessage, WritersAreBigEndianAndPatchable) {
  THandshakeMessage M;
  M.Reset(htClientHello);
  // The returned 4 is the write offset: offsets count from the start of the 4-byte header, so
  // SetUInt16(0x0304, 4) below overwrites this value.
  EXPECT_EQ(M.WriteUInt16(0x0303), 4);
  M.WriteUInt8(0x01);
  M.WriteUInt24(0x0A0B0C);
  M.WriteUInt32(0xDEADBEEF);
  M.WriteUInt64(0x0102030405060708ull);
  M.WriteVector8({0x11});
  M.WriteVector16({0x22, 0x33});
  M.WriteVector24({});
  const int32_t ListStart = M.End();
  M.Reserve(2);
  M.WriteUInt16(0x1301);
  M.WriteUInt16(0x1302);
  // The list length is patched once its items are written: End - ListStart - 2 = 4 bytes of two
  // suites gives 0004.
  M.SetUInt16(uint16_t(M.End() - ListStart - 2), ListStart);
  M.SetUInt16(0x0304, 4);
  // The body is 2+1+3+4+8+2+4+3+2+4 = 33 bytes, hence the length 000021; the empty 24-bit vector
  // still writes its three zero length bytes.
  M.WriteHeader();
  EXPECT_EQ(HexOf(Written(M)),
            "01000021" "0304" "01" "0a0b0c" "deadbeef" "0102030405060708" "0111" "00022233"
            "000000" "0004" "13011302");
  // Patching is allowed only inside bytes already written: offset End() and offset -1 are both
  // refused.
  EXPECT_EQ(CodeOf([&] { M.SetUInt16(1, M.End()); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { M.SetUInt8(1, M.End()); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { M.SetUInt24(1, -1); }), seInvalidInputArgs);
}

TEST(HandshakeMessage, Growth) {
  struct {
    int32_t Append;
    int32_t Capacity;
  } Cases[] = {{18428, 18432}, {18429, 26624}, {20000, 26624}, {30000, 30004}};
  for (const auto& C : Cases) {
    THandshakeMessage M;
    M.WriteBytes(TBytes(size_t(C.Append), 7));
    // 18432 holds the 4-byte header and 18428 body bytes; one byte more grows it by 8192 to 26624,
    // while 30000 needs more than that step and gets exactly 30004.
    EXPECT_EQ(M.Capacity(), C.Capacity) << C.Append;
    EXPECT_EQ(M.BodyLength(), C.Append);
  }
}

TEST(HandshakeMessage, ReadersStopAtTheEnd) {
  // Two messages back to back; reading the first never sees the second.
  const TBytes Data = BytesOfHex("0b00000601020304050614000002aabb");
  THandshakeMessage M = THandshakeMessage::CreateFromData(Data, 0);
  EXPECT_EQ(M.HandshakeType(), htCertificate);
  EXPECT_EQ(M.GetRestCount(), 6);
  EXPECT_EQ(CodeOf([&] { M.ReadUInt64(); }), seInvalidMessage);
  EXPECT_EQ(M.GetRestCount(), 6) << "a failed read leaves the position";
  EXPECT_EQ(M.ReadUInt24(), 0x010203u);
  EXPECT_EQ(M.ReadUInt8(), 4);
  // With 2 body bytes left, a 3-byte read, a negative count and a 3-byte skip all fail without
  // moving the position.
  EXPECT_EQ(CodeOf([&] { M.ReadUInt24(); }), seInvalidMessage);
  EXPECT_EQ(CodeOf([&] { M.ReadBytes(-1); }), seInvalidMessage);
  EXPECT_EQ(CodeOf([&] { M.SkipBytes(3); }), seInvalidMessage);
  EXPECT_EQ(M.ReadUInt16(), 0x0506);
  EXPECT_EQ(M.GetRestCount(), 0);
  // The end of the body stops reads before the next message's header 14000002.
  EXPECT_EQ(CodeOf([&] { M.ReadUInt8(); }), seInvalidMessage);

  // The second message starts at 10: 4 header bytes plus 6 body bytes of the first.
  THandshakeMessage F = THandshakeMessage::CreateFromData(Data, 10);
  EXPECT_EQ(F.HandshakeType(), htFinished);
  EXPECT_EQ(F.ReadBytes(2), BytesOfHex("aabb"));
  EXPECT_EQ(THandshakeMessage::CreateFromData(BytesOfHex("03000000"), 0).HandshakeType(),
            htNothing);
}

TEST(HandshakeMessage, DeclaredLengthBeyondTheData) {
  // Each declares more than it holds, from no header at all up to a length of 0xffffff with one
  // body byte.
  const char* Bad[] = {"", "14", "140000", "14000002aa", "14ffffff00"};
  for (const char* Hex : Bad) {
    const TBytes Data = BytesOfHex(Hex);
    EXPECT_EQ(CodeOf([&] { THandshakeMessage::CreateFromData(Data, 0); }), seInvalidInputArgs)
        << Hex;
  }
  const TBytes Data = BytesOfHex("14000000");
  EXPECT_EQ(CodeOf([&] { THandshakeMessage::CreateFromData(Data, 1); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { THandshakeMessage::CreateFromData(Data, -1); }), seInvalidInputArgs);
}

TEST(RecordMessage, CompactMovesOnlyPastTheThreshold) {
  struct {
    int32_t Consumed;
    int32_t Unread;
    int32_t ReadOffset;
    int32_t DataEnd;
  } Cases[] = {{10000, 200, 10000, 10200}, {16384, 200, 0, 200}, {500, 0, 0, 0}};
  // 10000 consumed bytes are left in place, 16384 move the 200 unread bytes to the front, and with
  // nothing unread both offsets drop to 0.
  for (const auto& C : Cases) {
    TRecordMessage R;
    R.ReadOffset = C.Consumed;
    R.DataEnd = C.Consumed + C.Unread;
    for (int32_t I = 0; I < C.Unread; ++I) R.Buffer[size_t(C.Consumed + I)] = uint8_t(I);
    R.Compact();
    EXPECT_EQ(R.ReadOffset, C.ReadOffset) << C.Consumed;
    EXPECT_EQ(R.DataEnd, C.DataEnd) << C.Consumed;
    if (C.Unread) EXPECT_EQ(R.Buffer[size_t(R.ReadOffset + 199)], 199);
  }
  TRecordMessage R;
  EXPECT_EQ(R.Buffer.size(), 55296u);
  R.DataEnd = 55000;
  // Growth is to DataEnd plus the room asked for, 55000 + 36864, not to the requested size alone.
  R.EnsureCapacity(36864);
  EXPECT_EQ(R.Buffer.size(), 55000u + 36864u);
}

TEST(RecordMessage, Headers) {
  TRecordMessage R;
  R.ContentType = ctApplicationData;
  R.Major = 3;
  R.Minor = 1;
  R.ReadOffset = 3;
  R.WriteHeader(0x1234);
  EXPECT_EQ(HexOf(TBytes(R.Buffer.begin() + 3, R.Buffer.begin() + 8)), "1703011234");

  TRecordMessageInfo Info;
  Info.ContentType = ctAlert;
  TBytes Out(5);
  // The default version is 3.3 and 2 is the record length; all five header bytes must fit, so a
  // four-byte buffer is refused.
  Info.WriteHeader(Out, 2);
  EXPECT_EQ(HexOf(Out), "1503030002");
  TBytes Short(4);
  EXPECT_EQ(CodeOf([&] { Info.WriteHeader(Short, 2); }), seInvalidInputArgs);
}

}  // namespace
