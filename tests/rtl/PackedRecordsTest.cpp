// Packed records read back byte for byte, whatever their runs of zeros.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/PackedRecords.h"

namespace ax {
namespace {

using TBytes8 = std::vector<uint8_t>;

// A record of Size bytes, zero but for the (offset, byte) pairs given.
TBytes8 Record(size_t Size, std::initializer_list<std::pair<size_t, uint8_t>> Set) {
  TBytes8 R(Size, 0);
  for (const auto& [At, B] : Set) R[At] = B;
  return R;
}

TEST(PackedRecords, EachRecordReadsBackAsGivenInAnyOrder) {
  constexpr size_t kSize = 20000;  // runs past one and two varint bytes
  std::vector<TBytes8> Given = {
      TBytes8(kSize, 0),                                       // all zeros
      TBytes8(kSize, 0xA5),                                    // no zeros
      Record(kSize, {{0, 1}}),                                 // one byte, then zeros
      Record(kSize, {{kSize - 1, 9}}),                         // zeros, then one byte
      Record(kSize, {{5, 1}, {7, 2}, {10, 3}, {14, 4}}),       // short zero runs kept among bytes
      Record(kSize, {{100, 1}, {300, 2}, {16500, 3}}),         // runs of 127+, 16383+ zeros
  };
  // Bytes of a noisy record: zero runs of every short length.
  std::mt19937 Rng(80);
  TBytes8 Noisy(kSize);
  for (auto& B : Noisy) B = Rng() % 3 == 0 ? uint8_t(Rng()) : 0;
  Given.push_back(Noisy);

  TPackedRecords P(kSize);
  for (const TBytes8& R : Given) P.Add(R.data());
  ASSERT_EQ(P.Count(), Given.size());
  TBytes8 Got(kSize, 0x77);
  for (size_t I = Given.size(); I-- > 0;) {
    SCOPED_TRACE(I);
    P.Read(I, Got.data());
    EXPECT_EQ(Got, Given[I]);
  }
  // The zeros are left out: the mostly-zero records cost a few bytes each.
  EXPECT_LT(P.HeldBytes(), 4 * kSize);
}

TEST(PackedRecords, RecordsOfNoBytesAndOneByte) {
  TPackedRecords Empty(0);
  Empty.Add(nullptr);
  uint8_t Dummy = 0x55;
  Empty.Read(0, &Dummy);
  EXPECT_EQ(Dummy, 0x55);

  TPackedRecords One(1);
  const uint8_t Zero = 0, Seven = 7;
  One.Add(&Zero);
  One.Add(&Seven);
  uint8_t B = 0xFF;
  One.Read(0, &B);
  EXPECT_EQ(B, 0);
  One.Read(1, &B);
  EXPECT_EQ(B, 7);
}

TEST(PackedRecords, ReadingNoRecordRaisesAndClearForgetsAll) {
  TPackedRecords P(4);
  const uint8_t R[4] = {1, 0, 0, 2};
  P.Add(R);
  uint8_t Got[4];
  EXPECT_THROW(P.Read(1, Got), EAssertionFailed);
  P.Clear();
  EXPECT_EQ(P.Count(), 0u);
  EXPECT_THROW(P.Read(0, Got), EAssertionFailed);
}

}  // namespace
}  // namespace ax
