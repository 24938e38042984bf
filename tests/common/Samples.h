// Where the tests find the sample Access files and other shared test data.
//
// ACCESS_SAMPLES (a folder) overrides the default, which is
// ../shared/data/access beside the repository root. Tests that need the files
// call ACCESS_REQUIRE_SAMPLES() and are skipped with a clear message when the
// folder is absent, except under CI, where every test program fails at once.
#pragma once

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace testdata {

inline std::filesystem::path RepoRoot() {
  if (const char* S = std::getenv("ACCESS_SOURCE_DIR")) return S;
#ifdef ACCESS_SOURCE_DIR
  return ACCESS_SOURCE_DIR;
#else
  return std::filesystem::current_path();
#endif
}

// ../shared/data beside the repository, or ACCESS_SHARED_DATA.
inline std::filesystem::path SharedData() {
  if (const char* S = std::getenv("ACCESS_SHARED_DATA")) return S;
  return RepoRoot().parent_path() / "shared" / "data";
}

inline std::filesystem::path SamplesDir() {
  if (const char* S = std::getenv("ACCESS_SAMPLES")) return S;
  return SharedData() / "access";
}

inline bool HaveSamples() { return std::filesystem::is_directory(SamplesDir()); }

// Whether the tests run for continuous integration (CI set to anything but
// empty, 0, false or no): there a missing data folder is a broken setup, not
// a machine without the files, and must not pass as skipped tests.
inline bool UnderCI() {
  const char* V = std::getenv("CI");
  if (!V) return false;
  std::string S(V);
  for (char& C : S) C = char(std::tolower(static_cast<unsigned char>(C)));
  return !(S.empty() || S == "0" || S == "false" || S == "no");
}

// Under CI, the reason the run must fail when the shared data folder or the
// sample files are missing; empty otherwise.
inline std::string MissingDataUnderCI() {
  if (!UnderCI()) return {};
  for (const std::filesystem::path& D : {SharedData(), SamplesDir()})
    if (!std::filesystem::is_directory(D))
      return "CI is set and the test data folder " + D.string() +
             " is missing (set ACCESS_SHARED_DATA or ACCESS_SAMPLES to it): the tests that "
             "need it would be skipped";
  return {};
}

// Every .mdb and .accdb below the samples folder, sorted.
inline std::vector<std::filesystem::path> AllSampleFiles() {
  std::vector<std::filesystem::path> R;
  if (!HaveSamples()) return R;
  for (auto& E : std::filesystem::recursive_directory_iterator(SamplesDir())) {
    auto Ext = E.path().extension().string();
    if (E.is_regular_file() && (Ext == ".mdb" || Ext == ".accdb")) R.push_back(E.path());
  }
  std::sort(R.begin(), R.end());
  return R;
}

}  // namespace testdata

#define ACCESS_REQUIRE_SAMPLES()                                               \
  do {                                                                         \
    if (!testdata::HaveSamples())                                              \
      GTEST_SKIP() << "sample Access files not found at "                      \
                   << testdata::SamplesDir()                                   \
                   << " (set ACCESS_SAMPLES to their folder)";                 \
  } while (0)
