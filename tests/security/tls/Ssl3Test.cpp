// SSL 3.0 building blocks: the derivation stream and the record MAC, with
// expected values from Python's hashlib (each line below says how).
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/tls/ScSsl3HandshakeProtocol.h"

namespace {

using namespace ax;
using asn1test::CodeOf;
using testtools::HexOf;

TBytes Counting(size_t N) {
  TBytes B(N);
  for (size_t I = 0; I < N; ++I) B[I] = uint8_t(I);
  return B;
}

TEST(Ssl3DeriveBytes, BlocksFollowTheLetterSalts) {
  // md5(s + sha1(b'A' + s + r)), then b'BB', for s = 48 zero bytes and
  // r = bytes(range(64)).
  TSsl3DeriveBytes Stream(TBytes(48, 0), Counting(64), true);
  EXPECT_EQ(HexOf(Stream.GetBytes(32)),
            "b16be224544ec83705233b64e35d64b43f976ba6e62c1e590d2fc660bd4b68f2");
}

TEST(Ssl3DeriveBytes, StreamContinuesAcrossCallsAndStopsAt416Bytes) {
  TSsl3DeriveBytes Whole(TBytes(48, 5), Counting(64), false);
  TSsl3DeriveBytes Pieces(TBytes(48, 5), Counting(64), false);
  TBytes Joined = Pieces.GetBytes(10);
  const TBytes Rest = Pieces.GetBytes(38);
  Joined.insert(Joined.end(), Rest.begin(), Rest.end());
  EXPECT_EQ(Whole.GetBytes(48), Joined);
  TSsl3DeriveBytes Long(TBytes(48, 1), Counting(64), true);
  EXPECT_EQ(Long.GetBytes(416).size(), 416u);
  EXPECT_EQ(CodeOf([&] { Long.GetBytes(1); }), seSsl3PseudoRandomError);
  // The halves of the random swap places without ClientFirst.
  TSsl3DeriveBytes First(TBytes(48, 1), Counting(64), true);
  TSsl3DeriveBytes Second(TBytes(48, 1), Counting(64), false);
  EXPECT_NE(First.GetBytes(16), Second.GetBytes(16));
  EXPECT_EQ(CodeOf([&] { TSsl3DeriveBytes(TBytes(48, 0), TBytes(63, 0), true); }),
            seInvalidInputArgs);
}

TEST(Ssl3RecordMAC, KeyedHashWithPadBytes) {
  // md5(k + b'\x5c'*48 + md5(k + b'\x36'*48 + b'hello')), k = 16 bytes of 7.
  TSsl3RecordMAC Mac(haMD5, TBytes(16, 7));
  const TBytes Data{'h', 'e', 'l', 'l', 'o'};
  Mac.Initialize();
  Mac.HashData(Data, 0, 2);
  Mac.HashData(Data, 2, 3);
  EXPECT_EQ(HexOf(Mac.FinishHash()), "bf6b87bff9a26ad6a02247a9220b78ce");
  EXPECT_EQ(Mac.GetHashSize(), 16);
  EXPECT_EQ(CodeOf([] { TSsl3RecordMAC(haSHA1, TBytes()); }), seInvalidInputArgs);
  EXPECT_THROW(TSsl3RecordMAC(haSHA2_256, TBytes(20, 1)), Exception);
}

}  // namespace
