// Shared main of the C++ test executables: starts the layers under test
// before the tests and stops them afterwards.
#include <gtest/gtest.h>

void AccessTestStartup();
void AccessTestShutdown();

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  AccessTestStartup();
  int Rc = RUN_ALL_TESTS();
  AccessTestShutdown();
  return Rc;
}
