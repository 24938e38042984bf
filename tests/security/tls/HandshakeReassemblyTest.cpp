// Handshake messages across records: several per record, one over several
// records, and never across a change of keys.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/tls/ScHandshakeReassembly.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;

TEST(HandshakeReassembly, SplitsAndJoins) {
  THandshakeReassembly R;
  // Two messages in one record, then a third over three records.
  const TBytes First = BytesOfHex("0e000000" "14000002aabb" "0b000005");
  R.AddRecord(First.data(), int32_t(First.size()));
  TBytes M;
  ASSERT_TRUE(R.NextMessage(M));
  EXPECT_EQ(HexOf(M), "0e000000");
  ASSERT_TRUE(R.NextMessage(M));
  EXPECT_EQ(HexOf(M), "14000002aabb");
  EXPECT_FALSE(R.NextMessage(M));
  EXPECT_EQ(R.Pending(), 4);
  const TBytes A = BytesOfHex("0102"), B = BytesOfHex("030405");
  R.AddRecord(A.data(), 2);
  EXPECT_FALSE(R.NextMessage(M));
  R.AddRecord(B.data(), 3);
  ASSERT_TRUE(R.NextMessage(M));
  EXPECT_EQ(HexOf(M), "0b0000050102030405");
  EXPECT_EQ(R.Pending(), 0);
  R.CheckKeyChange();  // nothing pending: keys may change
}

TEST(HandshakeReassembly, NoMessageAcrossAKeyChange) {
  for (const char* Partial : {"14", "140000", "1400000caabb"}) {
    THandshakeReassembly R;
    const TBytes D = BytesOfHex(Partial);
    R.AddRecord(D.data(), int32_t(D.size()));
    TBytes M;
    EXPECT_FALSE(R.NextMessage(M));
    try {
      R.CheckKeyChange();
      ADD_FAILURE() << Partial;
    } catch (const EScAlertError& E) {
      EXPECT_EQ(E.Description(), adUnexpectedMessage);
      EXPECT_EQ(E.ErrorCode, seErrorHandshakeProcedure);
    }
  }
  THandshakeReassembly R;
  try {
    R.AddRecord(nullptr, 0);
    ADD_FAILURE() << "an empty handshake record";
  } catch (const EScAlertError& E) {
    EXPECT_EQ(E.Description(), adDecodeError);
  }
}

}  // namespace
