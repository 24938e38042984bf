// Welch's t-test over the times of an operation run with a fixed secret and
// with random ones, to show that a secret does not steer the time taken.
//
// The classes of the runs are drawn at random one by one, so that load from
// other processes falls on both alike; each run is timed alone by the
// processor's time-stamp counter (the steady clock elsewhere). Times above
// a quantile of all runs are taken as that quantile before the statistic
// is made (winsorized: interrupts and preemption only ever add time, and
// far more than a secret would), the same bound for both classes, so a
// class that is slower more often still shows. An |t| below 5 over 100,000
// runs finds no difference; a leak of a few dozen cycles in an operation
// of tens of thousands shows as |t| above it on a machine not overloaded.
//
// On a loaded machine the statistic also sees differences no code path
// makes: a steady bias of a few ticks in a hundred thousand (the operands'
// power draw, the clock moving under load) reaches |t| = 5 over enough
// runs. A difference shows only where it is also at least
// kTimingDifferenceFloor (0.1%) of the operation's time (see
// TTimingTTestResult::Shows): the leaks these tests exist for were
// hundreds of cycles, half a percent and more.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "crypto/CRCryptoUtils.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace testtools {

// Running mean and variance of two samples (Welford's method) and the t
// statistic of their means.
class TWelchTTest {
 public:
  void Add(int Class, double Value) {
    TSample& S = Samples_[Class ? 1 : 0];
    ++S.Count;
    const double Delta = Value - S.Mean;
    S.Mean += Delta / double(S.Count);
    S.M2 += Delta * (Value - S.Mean);
  }
  // (mean of class 0 - mean of class 1) / its standard error; 0 while a
  // class has fewer than two values or neither varies.
  double T() const {
    const TSample &A = Samples_[0], &B = Samples_[1];
    if (A.Count < 2 || B.Count < 2) return 0;
    const double Error = A.M2 / double(A.Count - 1) / double(A.Count) + B.M2 / double(B.Count - 1) / double(B.Count);
    return Error > 0 ? (A.Mean - B.Mean) / std::sqrt(Error) : 0;
  }
  uint64_t Count(int Class) const { return Samples_[Class ? 1 : 0].Count; }
  double Mean(int Class) const { return Samples_[Class ? 1 : 0].Mean; }

 private:
  struct TSample {
    uint64_t Count = 0;
    double Mean = 0, M2 = 0;
  };
  TSample Samples_[2];
};

// A reading of the time-stamp counter (cycles), or of the steady clock in
// nanoseconds where there is none; the fences keep the timed work between
// two readings.
inline uint64_t TimingNow() {
#if defined(__x86_64__)
  _mm_lfence();
  const uint64_t T = __rdtsc();
  _mm_lfence();
  return T;
#else
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
#endif
}

// Takes the same 256 branches from one place, so that the branch history the
// next instructions are predicted by is the same whatever ran before.
inline void SettleBranchHistory() {
#if defined(__x86_64__) && defined(__GNUC__)
  uint32_t Left = 256;
  __asm__ volatile("1:\n\tdec %0\n\tjnz 1b" : "+r"(Left) : : "cc");
#endif
}

// All ones for the fixed class, zero for the random one, made without a
// branch: a preparation picks its values with it (ChooseByClass), so that
// both classes run the same instructions before the timed run.
inline uint32_t ClassMask(bool Fixed) { return ax::MaskBarrier(0u - uint32_t(Fixed)); }

// Target takes FixedValue's bytes for the fixed class and keeps its own (the
// random draw made for both classes) for the other; every byte of both is
// read and Target's written either way. The two are of one length.
template <class TElement>
void ChooseByClass(bool Fixed, std::vector<TElement>& Target, const std::vector<TElement>& FixedValue) {
  static_assert(std::is_trivially_copyable_v<TElement>);
  if (Target.size() != FixedValue.size()) throw std::invalid_argument("ChooseByClass: values of two lengths");
  ax::MaskCopy(ClassMask(Fixed), reinterpret_cast<uint8_t*>(Target.data()),
               reinterpret_cast<const uint8_t*>(FixedValue.data()), Target.size() * sizeof(TElement));
}

// The smallest difference of the classes' mean times, as a share of the
// slower one, that counts as the operation showing its secret. Sixty runs
// of the Montgomery tests pinned to two cores beside two busy loops ended
// with |t| >= 5 nine times, the means then 0.009% to 0.034% apart (the
// reduction, 3,000 ticks: eight times; the vector power, 118,000 ticks:
// once, t = -26 at 0.009%); a leak of 1% of the time measured 0.32% to
// 0.72% apart after the times are capped at the median, so the leaks the
// tests exist for (600 to 1,000 cycles in 100,000) stay about three times
// above the floor and the load's biases three times below it.
constexpr double kTimingDifferenceFloor = 0.001;

struct TTimingTTestResult {
  double T = 0;                          // Welch's t, fixed class less random class
  uint64_t Fixed = 0, Random = 0;        // runs of each class
  double FixedMean = 0, RandomMean = 0;  // their mean times as counted (ticks)

  // The classes' mean times apart, as a share of the slower one.
  double Difference() const {
    const double Slower = std::max(FixedMean, RandomMean);
    return Slower > 0 ? std::abs(FixedMean - RandomMean) / Slower : 0;
  }
  // The time shows the class: |t| reaches Bound and the means are at least
  // Floor apart.
  bool Shows(double Bound, double Floor = kTimingDifferenceFloor) const {
    return std::abs(T) >= Bound && Difference() >= Floor;
  }
};

// Runs Prepare(Fixed) and then Run() Runs times, Fixed drawn for each run
// by a generator seeded with Seed, and times Run() alone; Prepare sets up
// the fixed secret or a new random one outside the timed part. Prepare runs
// the same instructions for both classes (a value chosen by mask, not by a
// branch on Fixed): the branch predictor carries what Prepare did into the
// timed run, and a class trained on its own path there makes Run's branches,
// the same for both, cheaper for one class. The branch history is settled
// between the two as well, so that the recent path at least is the same for
// both classes when Run starts. Times above the Cap quantile of all runs
// count as that quantile.
inline TTimingTTestResult TimingTTest(int Runs, uint64_t Seed, const std::function<void(bool Fixed)>& Prepare,
                                      const std::function<void()>& Run, double Cap = 0.5) {
  std::mt19937_64 Classes(Seed);
  std::vector<uint64_t> Times(size_t(std::max(Runs, 0)));
  std::vector<uint8_t> Fixed(Times.size());
  // A few runs first, so that caches and lazily made tables are warm.
  for (int I = 0; I < 16; ++I) {
    Prepare(I % 2 == 0);
    Run();
  }
  for (size_t I = 0; I < Times.size(); ++I) {
    Fixed[I] = uint8_t(Classes() & 1);
    Prepare(Fixed[I] != 0);
    SettleBranchHistory();
    const uint64_t Start = TimingNow();
    Run();
    Times[I] = TimingNow() - Start;
  }
  TTimingTTestResult R;
  if (Times.empty()) return R;
  std::vector<uint64_t> Sorted = Times;
  const size_t At = std::min(Sorted.size() - 1, size_t(double(Sorted.size()) * std::clamp(Cap, 0.0, 1.0)));
  std::nth_element(Sorted.begin(), Sorted.begin() + std::ptrdiff_t(At), Sorted.end());
  const uint64_t Bound = Sorted[At];
  TWelchTTest Test;
  for (size_t I = 0; I < Times.size(); ++I) Test.Add(Fixed[I] ? 0 : 1, double(std::min(Times[I], Bound)));
  R.T = Test.T();
  R.Fixed = Test.Count(0);
  R.Random = Test.Count(1);
  R.FixedMean = Test.Mean(0);
  R.RandomMean = Test.Mean(1);
  return R;
}

// TimingTTest taken again, at most three times with the next seed, while
// the time shows the class (|t| reaches Bound and the means are Floor
// apart): a time that follows the class shows in every measurement, a
// burst of load on the machine (or a change of the processor's clock under
// it) in one at most. The last result.
inline TTimingTTestResult TimingTTestWithin(double Bound, int Runs, uint64_t Seed,
                                            const std::function<void(bool Fixed)>& Prepare,
                                            const std::function<void()>& Run,
                                            double Floor = kTimingDifferenceFloor) {
  TTimingTTestResult R;
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    R = TimingTTest(Runs, Seed + uint64_t(Attempt), Prepare, Run);
    if (!R.Shows(Bound, Floor)) break;
  }
  return R;
}

}  // namespace testtools
