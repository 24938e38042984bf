/*
 * Hooks that start and stop the run-time layer around the tests.
 */
#include "rtl/RtlLayer.h"

void AccessTestStartup() { ax::StartRtl(); }
void AccessTestShutdown() { ax::StopRtl(); }
