#include <cstdlib>

#include "access/AccessLayer.h"

// Commits of the tests skip their syncs (ACCESS_JET_SYNC=off, as in the
// engine's tests).
void AccessTestStartup() {
  setenv("ACCESS_JET_SYNC", "off", 0);
  ax::StartAccess();
}
void AccessTestShutdown() { ax::StopAccess(); }
