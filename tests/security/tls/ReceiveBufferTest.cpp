// The receive buffer in which decrypted application data wait for the
// reader: draining it into a stream.
#include <gtest/gtest.h>

#include "rtl/Streams.h"
#include "security/tls/ScLayers.h"

namespace {

using namespace ax;

// A stream that takes Limit bytes in all and refuses the rest.
class TLimitedStream : public TMemoryStream {
 public:
  explicit TLimitedStream(int64_t Limit) : Limit_(Limit) {}
  int32_t Write(const void* Buffer, int32_t Count) override {
    const int32_t N = int32_t(std::min<int64_t>(Count, Limit_ - Size()));
    return N <= 0 ? 0 : TMemoryStream::Write(Buffer, N);
  }

 private:
  int64_t Limit_;
};

TBytes Pattern(int32_t Count) {
  TBytes B(size_t(Count), 0);
  for (int32_t I = 0; I < Count; ++I) B[size_t(I)] = uint8_t(I * 7 + I / 251);
  return B;
}

TBytes Contents(TMemoryStream& S) {
  const uint8_t* P = static_cast<const uint8_t*>(S.Memory());
  return TBytes(P, P + S.Size());
}

TEST(ReceiveBuffer, ReadToStreamMovesEverythingInOrder) {
  for (int32_t Count : {0, 1, 16384, 40000}) {
    SCOPED_TRACE(Count);
    TReceiveBuffer Buffer;
    const TBytes Data = Pattern(Count);
    // Written in uneven pieces, as records arrive.
    for (int32_t At = 0; At < Count; At += 5000)
      Buffer.Write(Data.data() + At, std::min(5000, Count - At));
    TMemoryStream Out;
    EXPECT_EQ(Buffer.ReadToStream(Out), Count);
    EXPECT_EQ(Contents(Out), Data);
    EXPECT_EQ(Buffer.GetAvailable(), 0);
    // What arrives later is moved by the next call, after what came before.
    const uint8_t Later[] = {1, 2, 3};
    Buffer.Write(Later, 3);
    EXPECT_EQ(Buffer.ReadToStream(Out), 3);
    EXPECT_EQ(Out.Size(), Count + 3);
  }
}

TEST(ReceiveBuffer, ReadToStreamKeepsWhatAFailingStreamDidNotTake) {
  TReceiveBuffer Buffer;
  const TBytes Data = Pattern(40000);
  Buffer.Write(Data.data(), int32_t(Data.size()));
  // The stream takes the first piece and part of the second.
  TLimitedStream Short(20000);
  EXPECT_THROW(Buffer.ReadToStream(Short), std::exception);
  ASSERT_EQ(Buffer.GetAvailable(), 40000 - 16384);
  TMemoryStream Rest;
  EXPECT_EQ(Buffer.ReadToStream(Rest), 40000 - 16384);
  EXPECT_EQ(Contents(Rest), TBytes(Data.begin() + 16384, Data.end()));
}

}  // namespace
