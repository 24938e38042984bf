// The JSON parsing test suite of ../shared/data/json against Python's json:
// every y_ file reads to the value Python reads and is written back as strict
// JSON; every n_ and i_ file is refused with the layer's error or read without
// harm. The n_ files the reader accepts (it is lenient by design: unquoted
// words, optional commas, free-form numbers, case-insensitive literals, text
// after the value) are pinned in json-lenient.txt, so that any change shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "security/web/CRJSONSerializer.h"

using namespace ax;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& P) {
  std::ifstream F(P, std::ios::binary);
  std::ostringstream S;
  S << F.rdbuf();
  return S.str();
}

// Compares, for every line "ORIGINAL OURS [strict]", the value Python reads
// from OURS (strictly: NaN and Infinity refused) with the value it reads from
// ORIGINAL, types included; prints one line per mismatch.
const char* kOracle = R"PY(
import json, sys
def strict_const(name):
    raise ValueError("not strict JSON: " + name)
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
for line in open(sys.argv[1]):
    orig, ours, mode = line.split()
    try:
        got = json.loads(open(ours, 'rb').read().decode('utf-8'), parse_constant=strict_const)
    except Exception as e:
        print("NOT-STRICT", orig, e)
        continue
    if mode == "compare":
        want = json.loads(open(orig, 'rb').read())
        if not same(want, got):
            print("DIFFERENT", orig, repr(want)[:80], repr(got)[:80])
)PY";

TEST(JSONSuite, AgainstPythonJson) {
  const fs::path Dir = testdata::SharedData() / "json" / "test_parsing";
  if (!fs::is_directory(Dir)) GTEST_SKIP() << "no " << Dir;
  testtools::TTempDir Tmp("axjson");
  std::vector<fs::path> Files;
  for (const auto& E : fs::directory_iterator(Dir)) Files.push_back(E.path());
  std::sort(Files.begin(), Files.end());
  std::string Lines;
  std::set<std::string> LenientN;
  int Y = 0;
  for (const auto& F : Files) {
    const std::string Name = F.filename().string();
    const std::string Text = ReadAll(F);
    TCRJSONValuePtr V;
    std::string Error;
    try {
      TJSONDeserializer D;
      V = D.FromText(Text);
    } catch (const Exception& E) {
      Error = E.what();
    }
    if (Name[0] == 'y') {
      ++Y;
      EXPECT_TRUE(Error.empty() && V) << Name << ": " << (Error.empty() ? "no value" : Error);
    }
    if (!V) continue;
    std::string Out;
    try {
      TJSONSerializer S;
      Out = S.ToText(V.get());
    } catch (const Exception& E) {
      // Accepted leniently but with nothing JSON can hold: the writer refuses it.
      EXPECT_NE(Name[0], 'y') << Name << ": " << E.what();
      continue;
    }
    if (Name[0] == 'n') LenientN.insert(Name);
    const fs::path OutFile = Tmp / Name;
    ASSERT_TRUE(testtools::WriteFile(OutFile, Out));
    Lines += F.string() + " " + OutFile.string() + (Name[0] == 'y' ? " compare\n" : " strict\n");
  }
  EXPECT_GT(Y, 90);
  const auto R = testtools::RunPython(kOracle, Lines);
  ASSERT_TRUE(R.Ok());
  EXPECT_EQ(R.Out, "");

  // The n_ files read leniently are exactly the pinned ones.
  std::set<std::string> Pinned;
  std::istringstream In(ReadAll(testdata::RepoRoot() / "tests" / "security" / "web" / "json-lenient.txt"));
  for (std::string L; std::getline(In, L);)
    if (!L.empty() && L[0] != '#') Pinned.insert(L);
  std::string Got;
  for (const auto& N : LenientN) Got += N + "\n";
  std::string Want;
  for (const auto& N : Pinned) Want += N + "\n";
  EXPECT_EQ(Got, Want);
}

}  // namespace
