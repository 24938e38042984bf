// Shared main of the C++ test executables: starts the layers under test
// before the tests and stops them afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/Samples.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ACCESS_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ACCESS_TEST_SANITIZED 1
#endif

void AccessTestStartup();
void AccessTestShutdown();

namespace {

// The library keeps what it downloads under $HOME (the process-wide CRL
// store is $HOME/CRL), so a run under the user's home would read lists kept
// by earlier runs and leave its own behind. Each run gets an empty home in
// the temporary folder instead, set before the layers start and removed
// when they have stopped. Returns the folder, empty when none could be made.
std::string UseFreshHome() {
  std::error_code E;
  std::string Pattern = (std::filesystem::temp_directory_path(E) / "access-test-home-XXXXXX").string();
  if (E || mkdtemp(Pattern.data()) == nullptr) return {};
  setenv("HOME", Pattern.c_str(), 1);
  return Pattern;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const std::string Missing = testdata::MissingDataUnderCI(); !Missing.empty()) {
    std::fprintf(stderr, "%s\n", Missing.c_str());
    return 1;
  }
#ifdef ACCESS_TEST_SANITIZED
  // A sanitizer instruments every memory access, so a test that a secret
  // does not show in the time taken (named "...DoesNotShow...") measures the
  // instrumentation rather than the code: such tests are left out here, in
  // addition to whatever the filter already leaves out.
  std::string Filter = GTEST_FLAG_GET(filter);
  Filter += Filter.find('-') == std::string::npos ? "-" : ":";
  GTEST_FLAG_SET(filter, Filter + "*DoesNotShow*");
#endif
  const std::string Home = UseFreshHome();
  if (Home.empty()) {
    std::fprintf(stderr, "Cannot make a temporary home folder for the tests\n");
    return 1;
  }
  AccessTestStartup();
  int Rc = RUN_ALL_TESTS();
  AccessTestShutdown();
  std::error_code E;
  std::filesystem::remove_all(Home, E);
  return Rc;
}
