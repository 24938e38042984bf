/*
 * Two hooks that start and stop the MemData layer.
 */
#include "memdata/MemDataLayer.h"

void AccessTestStartup() { ax::StartMemData(); }
void AccessTestShutdown() { ax::StopMemData(); }
