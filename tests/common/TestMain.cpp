// Shared main of the C++ test executables: starts the layers under test
// before the tests and stops them afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
  AccessTestStartup();
  int Rc = RUN_ALL_TESTS();
  AccessTestShutdown();
  return Rc;
}
