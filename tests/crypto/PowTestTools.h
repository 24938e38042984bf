// Shared pieces of the Montgomery and RSA tests: random values, a fixed
// random start with an override, and Python's pow() as the oracle.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "common/TimingTest.h"
#include "crypto/CRBigInteger.h"
#include "crypto/CRMontgomery.h"

namespace powtest {

using ax::TBigInteger;
using ax::TBytes;

inline TBigInteger RandomBits(std::mt19937_64& Rng, int32_t Bits) {
  TBytes B(size_t((Bits + 7) / 8));
  for (uint8_t& X : B) X = uint8_t(Rng());
  if (!B.empty()) B[0] &= uint8_t(0xFF >> (8 * int32_t(B.size()) - Bits));
  return TBigInteger::CreateFromBytes(B);
}

// A fixed random start repeats every run; ACCESS_MONTGOMERY_SEED picks
// another by hand.
inline uint64_t MontgomerySeed() {
  const char* S = std::getenv("ACCESS_MONTGOMERY_SEED");
  return S ? std::strtoull(S, nullptr, 10) : 20261212u;
}

inline std::string SeedNote() { return "ACCESS_MONTGOMERY_SEED=" + std::to_string(MontgomerySeed()); }

inline TBigInteger PowerOfTwo(int32_t Bits) { return TBigInteger::CreateFromInt64(1).ShiftLeft(Bits); }
inline TBigInteger AllOnes(int32_t Bits) { return PowerOfTwo(Bits).SubtractInt(1); }

// One "base exponent modulus" line a case; the answers come back one a line.
inline const char* const kPowOracle =
    "import sys\n"
    "for line in open(sys.argv[1]):\n"
    "    b, e, n = (int(x, 16) for x in line.split())\n"
    "    print(format(pow(b, e, n), 'X'))\n";

struct TPowCase {
  TBigInteger Base, Exponent, Modulus, Ours;
  std::string What;
};

// Runs the oracle over the cases and compares; returns false when Python is
// not there (the caller skips).
inline bool CheckWithPython(const std::vector<TPowCase>& Cases) {
  std::string Input;
  for (const TPowCase& C : Cases)
    Input += C.Base.ToStringRadix(16) + " " + C.Exponent.ToStringRadix(16) + " " + C.Modulus.ToStringRadix(16) + "\n";
  const testtools::TCommandResult R = testtools::RunPython(kPowOracle, Input);
  if (!R.Ok()) return false;
  const std::vector<std::string> Lines = testtools::SplitLines(R.Out);
  EXPECT_EQ(Lines.size(), Cases.size());
  for (size_t i = 0; i < Cases.size() && i < Lines.size(); ++i)
    EXPECT_EQ(Cases[i].Ours.ToStringRadix(16), Lines[i])
        << Cases[i].What << ": " << Cases[i].Base.ToStringRadix(16) << " ^ " << Cases[i].Exponent.ToStringRadix(16)
        << " mod " << Cases[i].Modulus.ToStringRadix(16) << " (" << SeedNote() << ")";
  return true;
}

// Runs of the Welch timing tests: 100,000, or more when ACCESS_TIMING_RUNS
// asks for them (a soak).
inline int TimingRuns() {
  const char* S = std::getenv("ACCESS_TIMING_RUNS");
  return S ? std::max(100000, std::atoi(S)) : 100000;
}

// Welch's t-test over Run with Prepare(Fixed) before each run (which runs the
// same instructions over the same buffers for both classes, the random draw
// included, and picks the fixed value by mask: testtools::ChooseByClass; so
// that only the value differs when Run starts), taken again while |t| reaches 5
// (testtools::TimingTTestWithin). Prints What with the statistic and the
// share of the time the means are apart.
inline testtools::TTimingTTestResult WelchTimes(const std::string& What, uint64_t Seed,
                                                const std::function<void(bool Fixed)>& Prepare,
                                                const std::function<void()>& Run) {
  const testtools::TTimingTTestResult R = testtools::TimingTTestWithin(5, TimingRuns(), Seed, Prepare, Run);
  std::printf("%s: t = %.2f over %llu + %llu runs (means %.0f and %.0f ticks, %.4f%% apart)\n", What.c_str(),
              R.T, static_cast<unsigned long long>(R.Fixed), static_cast<unsigned long long>(R.Random),
              R.FixedMean, R.RandomMean, 100 * R.Difference());
  return R;
}

// The secret power's time with exponent 1 (one window with a bit) against
// random exponents of M's full width.
inline testtools::TTimingTTestResult SecretPowerWelch(const ax::TMontgomeryModulus& M, std::mt19937_64& Rng,
                                                      uint64_t Seed) {
  using TLimbs = ax::TMontgomeryModulus::TLimbs;
  const TLimbs Base = M.ToLimbs(RandomBits(Rng, M.BitCount()).Modulo(M.Modulus()));
  const TLimbs One = M.ToLimbs(TBigInteger::CreateFromInt64(1));
  TLimbs Exponent(M.LimbCount()), Out(M.LimbCount());
  return WelchTimes(
             std::string("secret power (") + M.CodePath() + "), exponent 1 against random ones", Seed,
             [&](bool Fixed) {
               for (uint64_t& V : Exponent) V = Rng();
               testtools::ChooseByClass(Fixed, Exponent, One);
             },
             [&] { M.PowSecret(Out.data(), Base.data(), Exponent.data()); });
}

}  // namespace powtest
