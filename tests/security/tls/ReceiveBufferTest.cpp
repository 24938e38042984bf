// The receive buffer in which decrypted application data wait for the
// reader: draining it into a stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/FreedMemoryWatch.h"
#include "rtl/Streams.h"
#include "security/tls/ScLayers.h"

namespace {

using namespace ax;
using testtools::TFreedMemoryWatch;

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
    EXPECT_EQ(Buffer.ReadToStream(Out), size_t(Count));
    EXPECT_EQ(Contents(Out), Data);
    EXPECT_EQ(Buffer.GetAvailable(), 0u);
    // What arrives later is moved by the next call, after what came before.
    const uint8_t Later[] = {1, 2, 3};
    Buffer.Write(Later, 3);
    EXPECT_EQ(Buffer.ReadToStream(Out), 3u);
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
  ASSERT_EQ(Buffer.GetAvailable(), size_t(40000 - 16384));
  TMemoryStream Rest;
  EXPECT_EQ(Buffer.ReadToStream(Rest), size_t(40000 - 16384));
  EXPECT_EQ(Contents(Rest), TBytes(Data.begin() + 16384, Data.end()));
}

// Decrypted data leave no copy in freed memory: what a reader took, what a
// stream took, and what nobody read before the buffer ended are zeroed
// before their memory goes back to the heap.
TEST(ReceiveBuffer, PlaintextIsZeroBeforeItsMemoryIsFreed) {
  const TBytes Secret = {0x5e, 0xc7, 0x3e, 0x70, 0x01, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08,
                         0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80, 0x91, 0xa2, 0xb3, 0xc4};
  // The secret every 1,000 bytes, in every block of the buffer's storage.
  TBytes Data = Pattern(40000);
  for (size_t At = 100; At + Secret.size() < Data.size(); At += 1000)
    std::copy(Secret.begin(), Secret.end(), Data.begin() + long(At));
  // What the readers take stays alive until the watch has ended: only the
  // buffer's own memory is looked at.
  TBytes Taken(1000);
  // Room for everything beforehand, so that the stream never moves it.
  TMemoryStream Stream;
  Stream.SetSize(int64_t(Data.size()));
  const struct {
    const char* What;
    std::function<void(TReceiveBuffer&)> Drain;
  } Ways[] = {
      {"read", [&Taken](TReceiveBuffer& B) {
         while (B.Read(Taken.data(), int32_t(Taken.size())) > 0) {
         }
       }},
      {"read to a stream", [&Stream](TReceiveBuffer& B) { B.ReadToStream(Stream); }},
      {"discarded", [](TReceiveBuffer& B) { B.Read(nullptr, 50000); }},
      {"left unread", [](TReceiveBuffer&) {}},
  };
  for (const auto& W : Ways) {
    Stream.SetPosition(0);
    auto Buffer = std::make_unique<TReceiveBuffer>();
    Buffer->Write(Data.data(), int32_t(Data.size()));
    TFreedMemoryWatch Watch(Secret);
    W.Drain(*Buffer);
    Buffer.reset();
    EXPECT_EQ(Watch.SecretsFreed(), 0) << W.What;
  }
}

// The memory the system can still give, from /proc/meminfo (0 when unknown).
uint64_t AvailableMemory() {
  std::ifstream In("/proc/meminfo");
  std::string Key;
  uint64_t KiB = 0;
  std::string Unit;
  while (In >> Key >> KiB >> Unit)
    if (Key == "MemAvailable:") return KiB * 1024;
  return 0;
}

// More than 2 GiB waiting (a reader that fell behind a fast peer): the
// count, the waits and the reads see every byte. (The fault was a 32-bit
// count that turned negative past 2 GiB: the buffer said it held nothing,
// reads returned 0 and waits never ended.)
TEST(ReceiveBuffer, CountsAndReadsPastTwoGiB) {
  const uint64_t Large = (uint64_t(1) << 31) + 16;
  if (AvailableMemory() < 3 * Large) GTEST_SKIP() << "not enough free memory for a buffer of " << Large << " bytes";
  TReceiveBuffer Buffer;
  {
    const TBytes Zeros(size_t(64) << 20, 0);
    for (uint64_t Written = 0; Written < (uint64_t(1) << 31); Written += Zeros.size())
      Buffer.Write(Zeros.data(), int32_t(Zeros.size()));
  }
  const TBytes Tail = Pattern(16);
  Buffer.Write(Tail.data(), 16);
  EXPECT_EQ(uint64_t(Buffer.GetAvailable()), Large);
  EXPECT_TRUE(Buffer.WaitForData(1, 0));
  EXPECT_TRUE(Buffer.WaitForData(INT32_MAX, 0));
  // Offsets past 2 GiB reach the tail.
  EXPECT_EQ(Buffer.PeekByte(size_t(Large - 1)), Tail[15]);
  EXPECT_THROW(Buffer.PeekByte(size_t(Large)), EScError);
  EXPECT_EQ(Buffer.IndexOf(Tail[1], size_t(1) << 31), ptrdiff_t(1) << 31 | 1);
  EXPECT_EQ(Buffer.IndexOf(Tail[1], size_t(Large)), -1);
  TBytes Got(16, 0xff);
  ASSERT_EQ(Buffer.Read(Got.data(), 16), 16);
  EXPECT_EQ(Got, TBytes(16, 0));
  // Everything up to the tail discarded in one read of the largest count.
  ASSERT_EQ(Buffer.Read(nullptr, INT32_MAX - 15), INT32_MAX - 15);
  EXPECT_EQ(uint64_t(Buffer.GetAvailable()), 16u);
  ASSERT_EQ(Buffer.Read(Got.data(), 16), 16);
  EXPECT_EQ(Got, Tail);
  EXPECT_EQ(uint64_t(Buffer.GetAvailable()), 0u);
}

}  // namespace
