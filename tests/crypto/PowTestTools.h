// Shared pieces of the Montgomery and RSA tests: random values, a fixed
// random start with an override, and Python's pow() as the oracle.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "crypto/CRBigInteger.h"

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

}  // namespace powtest
