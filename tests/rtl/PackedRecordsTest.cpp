// Packed records read back byte for byte, whatever their runs of zeros.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <algorithm>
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

// Records past a budget go to the temporary file and read back the same,
// in any order, whatever the budget.
TEST(PackedRecords, SpilledRecordsReadBackAsGiven) {
  constexpr size_t kSize = 3000;
  std::mt19937 Rng(81);
  std::vector<TBytes8> Given;
  for (int I = 0; I < 400; ++I) {
    TBytes8 R(kSize, 0);
    // A short text and a few numbers, as a row of a wide table holds.
    const size_t Text = Rng() % 40;
    for (size_t K = 0; K < Text; ++K) R[8 + K] = uint8_t('a' + Rng() % 26);
    for (size_t K = 0; K < 12; ++K) R[kSize - 40 + K] = uint8_t(Rng());
    if (I % 50 == 0) R.assign(kSize, uint8_t(I));  // a record with no zeros at all
    Given.push_back(std::move(R));
  }
  // Each record spilled at once; records in many spills; all in memory.
  for (size_t Budget : {size_t(1), size_t(700), size_t(1) << 30}) {
    SCOPED_TRACE(Budget);
    TPackedRecords P(kSize, Budget);
    for (const TBytes8& R : Given) P.Add(R.data());
    EXPECT_EQ(P.SpilledBytes() > 0, Budget < 1000);
    TBytes8 Got(kSize);
    std::vector<size_t> Order(Given.size());
    for (size_t I = 0; I < Order.size(); ++I) Order[I] = I;
    std::shuffle(Order.begin(), Order.end(), Rng);
    for (size_t I : Order) {
      P.Read(I, Got.data());
      ASSERT_EQ(Got, Given[I]) << I;
    }
    for (size_t I = 0; I < Given.size(); ++I) {  // in turn, as a caller reads them
      P.Read(I, Got.data());
      ASSERT_EQ(Got, Given[I]) << I;
    }
  }
}

// A temporary file that cannot be written is an error of the adding; every
// record added before, and the one being added, still reads back.
TEST(PackedRecords, RecordsThatCannotBeWrittenToTheFileStayInMemory) {
  rlimit Was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Was), 0);
  const auto OldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit Small = Was;
  Small.rlim_cur = 4096;  // files of the process grow no further
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  struct TRestore {
    rlimit Limit;
    void (*Handler)(int);
    ~TRestore() {
      setrlimit(RLIMIT_FSIZE, &Limit);
      std::signal(SIGXFSZ, Handler);
    }
  } Restore{Was, OldHandler};

  constexpr size_t kSize = 512;
  TPackedRecords P(kSize, 1);
  std::vector<TBytes8> Given;
  // Past the file's limit the writes fail: every record is kept all the
  // same, the later ones in memory.
  for (int I = 0; I < 64; ++I) {
    Given.push_back(TBytes8(kSize, uint8_t(I + 1)));
    P.Add(Given.back().data());
  }
  EXPECT_LE(P.SpilledBytes(), 4096u);
  ASSERT_EQ(P.Count(), Given.size());
  TBytes8 Got(kSize);
  for (size_t I = 0; I < Given.size(); ++I) {
    P.Read(I, Got.data());
    EXPECT_EQ(Got, Given[I]) << I;
  }
}

}  // namespace
}  // namespace ax
