// The Welch t-test of tests/common/TimingTest.h: its statistic against a
// value worked by hand, and its power to see a difference of a few hundred
// cycles between the classes of an operation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "common/TimingTest.h"

namespace {

TEST(TimingTTest, StatisticOfTwoSmallSamples) {
  // Means 2.5 and 5, variances 5/3 and 20/3: t = -2.5 / sqrt(25/12) = -sqrt(3).
  testtools::TWelchTTest Test;
  for (double V : {1, 2, 3, 4}) Test.Add(0, V);
  for (double V : {2, 4, 6, 8}) Test.Add(1, V);
  EXPECT_NEAR(Test.T(), -1.7320508, 1e-6);
  EXPECT_EQ(Test.Count(0), 4u);
  EXPECT_DOUBLE_EQ(Test.Mean(1), 5.0);
}

TEST(TimingTTest, NoStatisticWithoutTwoValuesOfEachClass) {
  testtools::TWelchTTest Test;
  Test.Add(0, 1);
  Test.Add(0, 2);
  Test.Add(1, 3);
  EXPECT_EQ(Test.T(), 0);
}

// Work whose length the compiler cannot see through.
void Spin(int Steps) {
  static std::atomic<uint32_t> Sink{0};
  uint32_t V = Sink.load(std::memory_order_relaxed);
  for (int I = 0; I < Steps; ++I) V = V * 1664525u + 1013904223u;
  Sink.store(V, std::memory_order_relaxed);
}

TEST(TimingTTest, SeesAFewHundredCyclesInTenThousand) {
  int Steps = 0;
  const auto R = testtools::TimingTTest(
      20000, 1, [&](bool Fixed) { Steps = Fixed ? 2200 : 2000; }, [&] { Spin(Steps); });
  EXPECT_GT(R.T, 5) << "fixed " << R.FixedMean << ", random " << R.RandomMean;
  EXPECT_GT(R.Fixed, 5000u);
  EXPECT_GT(R.Random, 5000u);
  // Measuring again does not wash a difference out: it shows every time.
  const auto Again = testtools::TimingTTestWithin(
      5, 20000, 2, [&](bool Fixed) { Steps = Fixed ? 2200 : 2000; }, [&] { Spin(Steps); });
  EXPECT_GT(Again.T, 5) << "fixed " << Again.FixedMean << ", random " << Again.RandomMean;
}

// A leak of 1% of the operation's time, the share of the leaks the timing
// tests exist for (600-1,000 cycles in powers of 100,000), shows beyond the
// floor on the difference of the means: the floor does not blind the test.
// The operation is short (about 10,000 cycles), so that few runs are cut
// by the scheduler on a loaded machine.
TEST(TimingTTest, SeesAPercentBeyondTheFloor) {
  int Steps = 0;
  const auto R = testtools::TimingTTestWithin(
      5, 100000, 3, [&](bool Fixed) { Steps = Fixed ? 2525 : 2500; }, [&] { Spin(Steps); });
  std::printf("a 1%% leak: t = %.2f, means %.4f%% apart\n", R.T, 100 * R.Difference());
  EXPECT_TRUE(R.Shows(5)) << "t = " << R.T << ", means " << R.FixedMean << " and " << R.RandomMean;
}

// A difference shows only where |t| reaches the bound and the means are at
// least the floor apart; either alone is no leak.
TEST(TimingTTest, ShowsNeedsBothTheStatisticAndTheFloor) {
  struct TCase {
    double T, FixedMean, RandomMean;
    bool Shows;
  };
  const TCase Cases[] = {
      {-5.86, 118781, 118783, false},  // a steady bias of 2 ticks in 118,781
      {-9.04, 3074, 3075, false},      // the reduction under load: 0.03%
      {12.0, 119000, 118781, true},    // 219 ticks: 0.18%
      {-5.0, 99900, 100000, true},     // exactly the floor, either sign
      {5.0, 100000, 99901, false},     // just below it
      {4.99, 90000, 100000, false},    // far apart, but within the statistic's noise
      {0.0, 0, 0, false},              // nothing measured
  };
  for (const TCase& C : Cases) {
    testtools::TTimingTTestResult R;
    R.T = C.T;
    R.FixedMean = C.FixedMean;
    R.RandomMean = C.RandomMean;
    EXPECT_EQ(R.Shows(5), C.Shows) << C.T << ", " << C.FixedMean << " against " << C.RandomMean;
  }
}

}  // namespace
