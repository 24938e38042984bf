#include <cstdlib>

#include "jet/JetLayer.h"

// Commits of the tests skip their syncs (ACCESS_JET_SYNC=off): the tests kill
// processes, which the system's page cache outlives; only a power failure
// needs the syncs, and they would make the thousands of commits slow.
void AccessTestStartup() {
  setenv("ACCESS_JET_SYNC", "off", 0);
  ax::StartJet();
}
void AccessTestShutdown() { ax::StopJet(); }
