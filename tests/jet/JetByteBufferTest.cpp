/*
 * Exercises the row-id helpers, the engine's error class and TJetByteBuffer, a growable byte
 * buffer with a position, a limit and a mark. Writes advance the position and grow the data. Flip
 * returns the position to 0 and clears the mark, after which reads consume what remains up to the
 * limit. Methods ending in At work at a given offset without moving the position. Any access
 * outside the data raises EJetError instead of reading past it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetConsts.h"

namespace {

using namespace ax;

TEST(JetRowId, MarkersTypesAndOrdering) {
  // -1 and -2 mark always-first and always-last; any other page number, negative or not, gives a
  // normal id.
  EXPECT_EQ(MakeRowId(-1, 5).IdType, jiALWAYS_FIRST);
  EXPECT_EQ(MakeRowId(-2, 0).IdType, jiALWAYS_LAST);
  EXPECT_EQ(MakeRowId(-3, 0).IdType, jiNORMAL);
  EXPECT_EQ(MakeRowId(7, 2).IdType, jiNORMAL);

  TJetRowId A = MakeRowId(7, 2);
  TJetRowId B = A;
  B.IdType = jiALWAYS_LAST;
  // SameRowId ignores the type, while CompareRowIds ranks it, putting normal before always-last
  // here.
  EXPECT_TRUE(SameRowId(A, B));
  EXPECT_EQ(CompareRowIds(A, B), -1);
  EXPECT_EQ(CompareRowIds(B, A), 1);

  // Type ranks before page numbers.
  TJetRowId First = MakeRowId(-1, -1);
  // Even with page 1000, the always-first type still sorts before page 0.
  First.Page = 1000;
  EXPECT_EQ(CompareRowIds(First, MakeRowId(0, 0)), -1);
  // Within one type the page decides first, then the row: (3,10) comes before (4,0), and (4,1)
  // after (4,0).
  EXPECT_EQ(CompareRowIds(MakeRowId(3, 10), MakeRowId(4, 0)), -1);
  EXPECT_EQ(CompareRowIds(MakeRowId(4, 1), MakeRowId(4, 0)), 1);
  EXPECT_EQ(CompareRowIds(MakeRowId(4, 1), MakeRowId(4, 1)), 0);

  // A negative row number makes an id invalid, while row 0 is valid.
  EXPECT_FALSE(IsValidRowId(MakeRowId(0, -1)));
  EXPECT_TRUE(IsValidRowId(MakeRowId(0, 0)));
}

TEST(JetErrors, CodeIsZeroAndConstraintIsAJetError) {
  try {
    throw EJetConstraintError("Missing value for required column \"%s\"", {std::string("Id")});
  } catch (const EJetError& E) {
    // A constraint error carries code 0 and also counts as an ECRError.
    EXPECT_EQ(E.ErrorCode, 0);
    EXPECT_EQ(E.Message(), "Missing value for required column \"Id\"");
    EXPECT_STREQ(E.ClassName().c_str(), "EJetConstraintError");
    EXPECT_TRUE(E.Is<ECRError>());
  }
}

TEST(JetByteBuffer, FlipMarkAndRemaining) {
  TJetByteBuffer B(0);
  // Starting from size 0, each PutByte grows the buffer, here to the bytes 0 to 9.
  for (int I = 0; I < 10; ++I) B.PutByte(static_cast<uint8_t>(I));
  B.Mark();
  B.Flip();
  EXPECT_EQ(B.GetPosition(), 0);
  EXPECT_EQ(B.Remaining(), 10);
  EXPECT_THROW(B.ResetToMark(), EJetError);  // Flip clears the mark

  B.SetPos(4);
  B.Mark();
  // The default order is little-endian, so bytes 4 to 7 read as 0x07060504. The read moves the
  // position to 8, which ResetToMark undoes.
  EXPECT_EQ(B.GetInt(), 0x07060504);
  B.ResetToMark();
  EXPECT_EQ(B.GetPosition(), 4);

  TJetByteBuffer Fresh(8);
  try {
    // A fresh buffer has no mark, so resetting to it fails with this message.
    Fresh.ResetToMark();
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_EQ(E.Message(), "Invalid mark position");
  }

  B.SetPos(9);
  // Restart leaves the limit at the 10 bytes Flip set, and Truncate then drops the data and the
  // limit with it.
  B.Restart();
  EXPECT_EQ(B.Limit, 10);
  B.Truncate();
  EXPECT_EQ(B.GetBufferSize(), 0);
  EXPECT_EQ(B.Limit, 0);
  EXPECT_EQ(B.Remaining(), 0);
}

TEST(JetByteBuffer, ByteOrdersOfReadsAndWrites) {
  struct Case {
    TJetByteOrder Order;
    const char* Expected;  // bytes written by PutShort(0x1234), PutInt3(0x123456), PutInt(0x12345678)
  } Cases[] = {
      {joLITTLE_ENDIAN, "3412" "563412" "78563412"},
      {joBIG_ENDIAN, "1234" "123456" "12345678"},
  };
  for (const auto& C : Cases) {
    TJetByteBuffer B(0, C.Order);
    B.PutShort(0x1234);
    B.PutInt3(0x123456);
    B.PutInt(0x12345678);
    EXPECT_EQ(testtools::HexOf(std::vector<uint8_t>(B.Data(), B.Data() + B.GetBufferSize())),
              C.Expected)
        << int(C.Order);
    EXPECT_EQ(B.GetShortAt(0), 0x1234);
    EXPECT_EQ(B.GetInt3At(2), 0x123456);
    EXPECT_EQ(B.GetIntAt(5), 0x12345678);
    // The At reads leave the position where the writes ended: 2 + 3 + 4 = 9 bytes.
    EXPECT_EQ(B.GetPosition(), 9);
  }
  // An explicit order argument overrides the buffer's.
  TJetByteBuffer B(0);
  B.PutByte(0x12);
  B.PutByte(0x34);
  EXPECT_EQ(B.GetShortAt(0, joBIG_ENDIAN), 0x1234);
  // With no order argument, the default little-endian order reads 12 34 as 0x3412.
  EXPECT_EQ(B.GetShortAt(0), 0x3412);
}

TEST(JetByteBuffer, SignednessOfReads) {
  TJetByteBuffer B(8);
  B.FillFF(0, 8);
  EXPECT_EQ(B.GetShortAt(0), -1);
  // Three-byte reads are unsigned, so FF FF FF gives 2^24 - 1. Two- and four-byte reads are
  // signed, and byte reads are unsigned.
  EXPECT_EQ(B.GetInt3At(0), 16777215);
  EXPECT_EQ(B.GetIntAt(0), -1);
  EXPECT_EQ(B.GetByteAt(0), 255);
  EXPECT_EQ(B.GetIntNAt(1, 3), B.GetInt3At(1));
  // A one-byte GetIntNAt is unsigned too, and counts above 4 are refused.
  EXPECT_EQ(B.GetIntNAt(1, 1), 255);
  try {
    B.GetIntNAt(0, 5);
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_EQ(E.Message(), "Invalid number of bytes 5");
  }
  EXPECT_THROW(B.GetIntN(0), EJetError);
}

TEST(JetByteBuffer, ReadsOutsideTheDataRaiseTheEngineError) {
  TJetByteBuffer B(16);
  struct {
    int64_t Pos;
    int32_t Count;
  } Bad[] = {{15, 2}, {16, 1}, {-1, 1}, {0, 17}, {INT64_MAX - 1, 4}};
  for (const auto& C : Bad) {
    EXPECT_THROW(B.GetBytesAt(C.Pos, C.Count), EJetError) << C.Pos << "+" << C.Count;
  }
  EXPECT_THROW(B.GetIntAt(13), EJetError);
  EXPECT_THROW(B.GetShortAt(15), EJetError);
  // Seven bytes from offset 10 would reach 17, past the 16 bytes.
  EXPECT_THROW(B.Invert(10, 7), EJetError);
  EXPECT_THROW(B.SetPos(17), EJetError);
  // An empty read at the very end is allowed, and (12,4) ends exactly at 16.
  EXPECT_EQ(B.GetBytesAt(16, 0).size(), 0u);
  EXPECT_EQ(B.GetBytesAt(12, 4).size(), 4u);
}

// Numbers read from a byte array in either order, and reads that would
// reach outside it.
TEST(JetByteBuffer, UnsignedReadsOfByteArrays) {
  const TBytes B{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x89};
  struct {
    size_t Offset;
    int32_t Count;
    uint64_t Little, Big;
  } Cases[] = {
      {0, 1, 0x01, 0x01},
      {1, 3, 0x040302, 0x020304},
      {5, 4, 0x89080706, 0x06070889},
      {1, 8, 0x8908070605040302, 0x0203040506070889},
      {9, 0, 0, 0},
  };
  for (const auto& C : Cases) {
    // Little-endian reads bytes 06 07 08 89 at offset 5 as 0x89080706, while big-endian takes them
    // in their stored order.
    EXPECT_EQ(ReadUnsignedAt(B, C.Offset, C.Count, true), C.Little) << C.Offset << "+" << C.Count;
    EXPECT_EQ(ReadUnsignedAt(B, C.Offset, C.Count, false), C.Big) << C.Offset << "+" << C.Count;
  }
  struct {
    size_t Offset;
    int32_t Count;
  } Bad[] = {{8, 2}, {9, 1}, {10, 0}, {0, 10}, {SIZE_MAX, 1}, {0, -1}};
  for (const auto& C : Bad)
    EXPECT_THROW(ReadUnsignedAt(B, C.Offset, C.Count, true), EJetError) << C.Offset << "+" << C.Count;
}

TEST(JetByteBuffer, ReadIntoAndPutBuffer) {
  TJetByteBuffer B(0);
  B.PutBytes(TBytes{1, 2, 3, 4, 5, 6});
  B.Rewind();
  TBytes Dest{9, 9, 9, 9};
  B.ReadInto(Dest, 3, 2);  // does not fit after offset 3: nothing happens
  EXPECT_EQ(Dest, (TBytes{9, 9, 9, 9}));
  EXPECT_EQ(B.GetPosition(), 0);
  // Two bytes from position 0 land in Dest[1] and Dest[2] and move the position to 2. The next
  // call fills all of Dest from there.
  B.ReadInto(Dest, 1, 2);
  EXPECT_EQ(Dest, (TBytes{9, 1, 2, 9}));
  B.ReadInto(Dest);
  EXPECT_EQ(Dest, (TBytes{3, 4, 5, 6}));

  // A source with nothing remaining gives its whole content.
  TJetByteBuffer Src(0);
  Src.PutBytes(TBytes{7, 8, 9});
  TJetByteBuffer Dst(0);
  // After its puts, Src's position is 3, so nothing remains to copy.
  Dst.PutBuffer(Src);
  EXPECT_EQ(Dst.GetBytesAt(0, 3), (TBytes{7, 8, 9}));
  // Otherwise the bytes from the position to the limit.
  Src.Flip();
  Src.GetByte();
  TJetByteBuffer Dst2(0);
  Dst2.PutBuffer(Src);
  // After Flip and one GetByte, position 1 up to limit 3 leaves two bytes.
  EXPECT_EQ(Dst2.GetBufferSize(), 2);
  EXPECT_EQ(Dst2.GetBytesAt(0, 2), (TBytes{8, 9}));
  TJetByteBuffer Dst3(0);
  Dst3.PutBufferAt(Src, 1, 2);
  EXPECT_EQ(Dst3.GetBytesAt(0, 2), (TBytes{8, 9}));
  // Offset 2 with a count of 2 would pass the end of Src's three bytes.
  EXPECT_THROW(Dst3.PutBufferAt(Src, 2, 2), EJetError);
}

TEST(JetByteBuffer, RangeOperationsLeaveThePosition) {
  TJetByteBuffer B(6);
  B.SetPos(2);
  B.FillFF(1, 4);
  B.Invert(3, 2);
  // Neither the fill nor the inversion moves the position set before them.
  EXPECT_EQ(B.GetPosition(), 2);
  EXPECT_EQ(B.GetBytesAt(0, 6), (TBytes{0, 255, 255, 0, 255, 0}));
  B.ZeroFill(0, 6);
  EXPECT_EQ(B.GetBytesAt(0, 6), (TBytes{0, 0, 0, 0, 0, 0}));
}

}  // namespace
