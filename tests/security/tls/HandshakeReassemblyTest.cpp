// Handshake messages across records: several per record, one over several
// records, and never across a change of keys.
#include <gtest/gtest.h>

#include "common/FreedMemoryWatch.h"
#include "common/TestTools.h"
#include "security/tls/ScHandshakeReassembly.h"
#include "security/tls/ScServerHandshakeLayer.h"

namespace {

using namespace ax;
using testtools::BytesOfHex;
using testtools::HexOf;
using testtools::TFreedMemoryWatch;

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

std::unique_ptr<TRecordLayer> ServerRecordLayer(TScSecurityOptions& Options) {
  Options.ConnectionEnd = ceServer;
  return std::make_unique<TRecordLayer>(Options, [](TRecordLayer& R, TScSecurityOptions& O) {
    return std::unique_ptr<THandshakeLayer>(std::make_unique<TServerHandshakeLayer>(R, O));
  });
}

// A message that arrives a byte per record is gathered in one array that
// grows now and then: what the layer copies and lets go stays in proportion
// to the bytes received, not to their square. The bytes held are wiped
// whenever their memory is let go, also when the layer ends.
TEST(HandshakeLayerReassembly, OneByteRecordsCostWorkInProportionToTheMessage) {
  TScSecurityOptions Options;
  std::unique_ptr<TRecordLayer> Layer = ServerRecordLayer(Options);
  const TBytes Secret = BytesOfHex("5aa5c33c0ff0966981187ee7d22d4bb4");
  constexpr int32_t Received = 24000;
  // A ClientHello of 64 KiB whose first 24,000 bytes have come.
  TBytes Message = BytesOfHex("01010000");
  Message.insert(Message.end(), Secret.begin(), Secret.end());
  Message.resize(size_t(Received), 0x61);
  {
    TFreedMemoryWatch Watch(Secret);
    for (uint8_t Byte : Message) ASSERT_EQ(Layer->Handshake().ProcessHandshakeRecord(&Byte, 1), ssOK);
    // Copying everything held for each record would let go some 288 MB.
    EXPECT_LT(Watch.BytesFreed(), size_t(8 * Received));
    EXPECT_EQ(Watch.SecretsFreed(), 0) << "held bytes moved when the array grew";
  }
  TFreedMemoryWatch Watch(Secret);
  Layer.reset();
  EXPECT_EQ(Watch.SecretsFreed(), 0) << "held bytes at the layer's end";
}

// A handshake message may be at most 1 MiB long: a longer one is refused
// with a fatal decode_error as soon as its header is whole, before any of
// its body is held.
TEST(HandshakeLayerReassembly, DeclaredLengthIsBounded) {
  struct TCase {
    const char* Header;
    bool Refused;
  };
  for (const TCase& C : {TCase{"01100000", false}, TCase{"01100001", true},
                         TCase{"0bffffff", true}, TCase{"14100001", true}}) {
    TScSecurityOptions Options;
    std::unique_ptr<TRecordLayer> Layer = ServerRecordLayer(Options);
    const TBytes Header = BytesOfHex(C.Header);
    // The header itself comes in two records.
    ASSERT_EQ(Layer->Handshake().ProcessHandshakeRecord(Header.data(), 2), ssOK) << C.Header;
    try {
      Layer->Handshake().ProcessHandshakeRecord(Header.data() + 2, 2);
      EXPECT_FALSE(C.Refused) << C.Header;
      EXPECT_TRUE(Layer->TakeOutgoing().empty()) << C.Header;
    } catch (const EScAlertError& E) {
      EXPECT_TRUE(C.Refused) << C.Header;
      EXPECT_EQ(E.Description(), adDecodeError) << C.Header;
      EXPECT_EQ(E.ErrorCode, seInvalidMessageLength) << C.Header;
      const TBytes Sent = Layer->TakeOutgoing();
      ASSERT_EQ(Sent.size(), 7u) << C.Header;
      EXPECT_EQ(HexOf(TBytes(Sent.begin() + 3, Sent.end())), "00020232") << C.Header;
    }
  }
}

}  // namespace
