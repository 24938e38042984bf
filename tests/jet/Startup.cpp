#include "jet/JetLayer.h"

void AccessTestStartup() { ax::StartJet(); }
void AccessTestShutdown() { ax::StopJet(); }
