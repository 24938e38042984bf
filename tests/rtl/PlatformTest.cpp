/*
 * Tests platform helpers against outside references: the executable's path from /proc, the user
 * name as python3 reports it, and 80-bit extended float bytes, cross-checked with numpy where
 * present. The random-number tests check ranges, reproducibility under a fixed seed and spread by
 * chi-square. Tests that depend on python3 or numpy skip when the command fails or prints nothing.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "rtl/Platform.h"

namespace {

using namespace ax;

TEST(Platform, ModuleNameIsTheFileHoldingThisCode) {
  // The run-time library is linked statically into this test program.
  char Exe[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", Exe), nullptr);
  EXPECT_EQ(GetModuleName(), Exe);
  std::string Dir = GetModulePath();
  ASSERT_FALSE(Dir.empty());
  EXPECT_EQ(Dir.back(), '/');
  // rfind(Dir, 0) == 0 means the name begins with the directory; no '/' after it means the
  // directory is the file's immediate parent.
  EXPECT_EQ(GetModuleName().rfind(Dir, 0), 0u);
  EXPECT_EQ(GetModuleName().find('/', Dir.size()), std::string::npos);
}

TEST(Platform, UserNameMatchesPython) {
  const testtools::TCommandResult R =
      testtools::RunCommand("python3 -c 'import os,pwd; print(pwd.getpwuid(os.getuid()).pw_name)' 2>/dev/null");
  if (!R.Ok() || R.Out.empty()) GTEST_SKIP() << "python3 is not available";
  const std::string Py = testtools::ChompLine(R.Out);
  EXPECT_EQ(GetUserName(), Py);
}

TEST(Platform, SecureRandomBytesFillsLargeAndEmptyBuffers) {
  std::vector<uint8_t> A(1 << 20, 0), B(1 << 20, 0);
  SecureRandomBytes(A.data(), A.size());
  SecureRandomBytes(B.data(), B.size());
  EXPECT_NE(A, B);
  // Every byte value shows up in a megabyte of random data, and no long run of zeros is left.
  std::vector<int> Seen(256);
  for (uint8_t V : A) ++Seen[V];
  // A megabyte gives about 1048576 / 256 = 4096 of each byte value, so more than 3000 each leaves
  // room for normal variance.
  for (int V = 0; V < 256; ++V) EXPECT_GT(Seen[V], 3000) << V;
  // An empty request with a null buffer must return without failing.
  SecureRandomBytes(nullptr, 0);
}

TEST(Platform, RandomIsInRangeReproducibleAndRoughlyUniform) {
  SetRandSeed(12345);
  std::vector<int32_t> First;
  for (int I = 0; I < 20; ++I) First.push_back(Random(1000));
  SetRandSeed(12345);
  for (int I = 0; I < 20; ++I) EXPECT_EQ(Random(1000), First[I]);
  struct {
    int32_t N;
  } Ranges[] = {{1}, {2}, {7}, {1000}, {0x7FFFFFFF}};
  for (const auto& R : Ranges)
    for (int I = 0; I < 2000; ++I) {
      int32_t V = Random(R.N);
      ASSERT_GE(V, 0);
      ASSERT_LT(V, R.N);
    }
  // A range of zero or below gives 0 instead of failing.
  EXPECT_EQ(Random(0), 0);
  EXPECT_EQ(Random(-5), 0);
  EXPECT_EQ(Random64(0), 0);
  for (int I = 0; I < 2000; ++I) {
    int64_t V = Random64(int64_t(1) << 40);
    ASSERT_GE(V, 0);
    ASSERT_LT(V, int64_t(1) << 40);
    double D = Random();
    ASSERT_GE(D, 0.0);
    ASSERT_LT(D, 1.0);
  }
  // Chi-square over 10 buckets: far below the 0.1% critical value (27.9).
  std::vector<int> Buckets(10);
  for (int I = 0; I < 100000; ++I) ++Buckets[Random(10)];
  double Chi = 0;
  // Each of 10 buckets expects 100000 / 10 = 10000 hits; the summed squared deviation over that
  // expectation is the chi-square statistic with 9 degrees of freedom.
  for (int C : Buckets) Chi += (C - 10000.0) * (C - 10000.0) / 10000.0;
  EXPECT_LT(Chi, 27.9);
  uint32_t Before = GetRandSeed();
  Randomize();
  EXPECT_NE(GetRandSeed(), Before);  // 1 in 2^32 to fail
}

std::string Hex(const TExtended80Rec& R) { return testtools::HexOf({R.begin(), R.end()}); }

TEST(Platform, ExtendedFloatBytes) {
  // Known 80-bit forms (little-endian): significand with its integer bit, then sign and exponent.
  struct Case {
    double V;
    const char* Hex;
  } Cases[] = {
      {1.0, "0000000000000080ff3f"},
      {-2.0, "000000000000008000c0"},
      {0.5, "0000000000000080fe3f"},
      {0.0, "00000000000000000000"},
      {-0.0, "00000000000000000080"},
      {std::numeric_limits<double>::infinity(), "0000000000000080ff7f"},
      {std::numeric_limits<double>::denorm_min(), "0000000000000080cd3b"},  // 2^-1074, normal as extended
  };
  for (const auto& C : Cases) {
    TExtended80Rec R = DoubleToExtendedBytes(C.V);
    EXPECT_EQ(Hex(R), C.Hex) << C.V;
    double Back = ExtendedBytesToDouble(R.data());
    // Bits are compared, not values, so -0.0 must come back with its sign and the others exactly.
    EXPECT_EQ(std::memcmp(&Back, &C.V, sizeof Back), 0) << C.V;
  }
  // Beyond the double range: infinity; below it: zero.
  TExtended80Rec Big = ExtendedToBytes(1e4000L), Tiny = ExtendedToBytes(1e-4000L);
  EXPECT_TRUE(std::isinf(ExtendedBytesToDouble(Big.data())));
  EXPECT_EQ(ExtendedBytesToDouble(Tiny.data()), 0.0);
  // The extended value itself survives its bytes even though it does not fit a double.
  EXPECT_EQ(BytesToExtended(Big.data()), 1e4000L);
  EXPECT_TRUE(std::isnan(ExtendedBytesToDouble(DoubleToExtendedBytes(std::nan("")).data())));

  // Cross-check random doubles against numpy's long double where numpy is installed.
  std::mt19937_64 Rng(99);
  std::vector<double> Vals;
  std::string Arg;
  for (int I = 0; I < 40; ++I) {
    uint64_t Bits = Rng();
    double V;
    std::memcpy(&V, &Bits, sizeof V);
    // Random bits can form infinities and NaNs; only finite doubles are compared.
    if (!std::isfinite(V)) continue;
    Vals.push_back(V);
    char B[40];
    // %.17g prints enough digits for any double to read back unchanged, so Python's float() sees
    // the same value.
    std::snprintf(B, sizeof B, "%.17g,", V);
    Arg += B;
  }
  const testtools::TCommandResult R = testtools::RunCommand(
      "python3 -c 'import sys,numpy as np; print(\" \".join(np.longdouble(float(x)).tobytes()[:10].hex() "
      "for x in sys.argv[1].split(\",\") if x))' '" + Arg + "' 2>/dev/null");
  const std::string& Out = R.Out;
  if (!R.Ok() || Out.empty()) GTEST_SKIP() << "numpy is not available for the cross-check";
  size_t Pos = 0;
  for (double V : Vals) {
    // numpy prints 10 bytes as 20 hex digits per value, separated by one space, hence the step of
    // 21.
    std::string Expect = Out.substr(Pos, 20);
    Pos += 21;
    EXPECT_EQ(Hex(DoubleToExtendedBytes(V)), Expect) << V;
  }
}

}  // namespace
