// The handshake transcript: growth, the hash each protocol uses and its
// caching, and the message_hash replacement after a HelloRetryRequest.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "crypto/CRHash.h"
#include "crypto/ScConsts.h"
#include "security/tls/ScHandshakeTranscript.h"

namespace {

using namespace ax;
using testtools::HexOf;

// The expected capacities trace the growth rule under test: a first allocation of 16384 bytes,
// then half as much again when that is enough (16384 to 24576 to 36864), and exactly the needed
// length when it is not (36864 × 1.5 = 55296 is below 80000, so 80000).
TEST(HandshakeTranscript, GrowthAndCachedHash) {
  THandshakeTranscript T(spTls12, haSHA2_256);
  struct {
    int32_t Add;
    int32_t Capacity;
  } Steps[] = {{10000, 16384}, {10000, 24576}, {10000, 36864}, {50000, 80000}};
  int32_t Total = 0;
  for (const auto& S : Steps) {
    T.AppendTranscript(TBytes(size_t(S.Add), 0x61), 0, S.Add);
    Total += S.Add;
    EXPECT_EQ(T.Capacity(), S.Capacity) << Total;
  }
  EXPECT_EQ(T.Length(), 80000);
  const TBytes First = T.GetTranscriptHash();
  // A second request with nothing appended must reuse the cached hash, so the computation count
  // stays at 1.
  T.GetTranscriptHash();
  EXPECT_EQ(T.HashComputations(), 1) << "no change, no new hash";
  EXPECT_EQ(First, THash_SHA2_256().ComputeHash(TBytes(80000, 0x61)));
  // A count of 0 from a one-byte array adds no bytes and so must not invalidate the cached hash.
  T.AppendTranscript(TBytes{1}, 0, 0);
  T.GetTranscriptHash();
  EXPECT_EQ(T.HashComputations(), 1) << "appending nothing changes nothing";
  // Offset 2 plus count 2 runs past the end of a three-byte array and must throw rather than read
  // beyond it.
  EXPECT_THROW(T.AppendTranscript(TBytes(3), 2, 2), Exception);
}

TEST(HandshakeTranscript, HashByProtocol) {
  THandshakeMessage M;
  M.Reset(htFinished);
  M.WriteBytes(TBytes(12, 0x5A));
  M.WriteHeader();
  const TBytes Whole(M.Buffer().begin(), M.Buffer().begin() + M.End());
  struct {
    TScSSLProtocol Protocol;
    TScHashAlgorithm Hash;
    TBytes Expected;
  } Cases[] = {
      {spTls1, haSHA1, [&] {
         TBytes B = THash_MD5().ComputeHash(Whole);
         const TBytes S = THash_SHA1().ComputeHash(Whole);
         B.insert(B.end(), S.begin(), S.end());
         return B;
       }()},
      {spTls12, haSHA1, THash_SHA2_256().ComputeHash(Whole)},
      {spTls12, haSHA2_384, THash_SHA2_384().ComputeHash(Whole)},
      {spTls13, haSHA2_256, THash_SHA2_256().ComputeHash(Whole)},
  };
  for (const auto& C : Cases) {
    THandshakeTranscript T(C.Protocol, C.Hash);
    T.AddToTranscript(M);
    EXPECT_EQ(T.Length(), 16);
    EXPECT_EQ(T.GetTranscriptHash(), C.Expected) << int(C.Protocol);
  }
  // A message read from a larger array enters from its header only.
  TBytes Data(3, 0xEE);
  Data.insert(Data.end(), Whole.begin(), Whole.end());
  // Offset 3 skips the three 0xEE filler bytes, so only the header and body reach the transcript.
  THandshakeMessage Read = THandshakeMessage::CreateFromData(Data, 3);
  THandshakeTranscript T(spTls12, haSHA2_256);
  T.AddToTranscript(Read);
  EXPECT_EQ(TBytes(T.Data().begin(), T.Data().begin() + T.Length()), Whole);
}

TEST(HandshakeTranscript, MessageHashReplacement) {
  THandshakeTranscript T(spTls13, haSHA2_256);
  const TBytes Hello(100, 0x42);
  T.AppendTranscript(Hello, 0, 100);
  const TBytes HelloHash = THash_SHA2_256().ComputeHash(Hello);
  // The result must be a four-byte header (type fe, length 0x20 = 32) followed by the 32-byte
  // SHA-256 of the 100 bytes it replaces.
  T.ReplaceWithMessageHash();
  EXPECT_EQ(HexOf(TBytes(T.Data().begin(), T.Data().begin() + T.Length())),
            "fe000020" + HexOf(HelloHash));
  T.Clear();
  EXPECT_EQ(T.Length(), 0);
  EXPECT_EQ(T.Data()[0], 0) << "cleared bytes are zero-filled";
}

}  // namespace
