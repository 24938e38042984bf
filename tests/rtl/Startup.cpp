#include "rtl/Startup.h"

void AccessTestStartup() { ax::StartRtl(); }
void AccessTestShutdown() { ax::StopRtl(); }
