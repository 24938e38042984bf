/*
 * Exposes the access layer's start and stop calls as two plain free functions.
 */
#include "access/AccessLayer.h"

void AccessTestStartup() { ax::StartAccess(); }
void AccessTestShutdown() { ax::StopAccess(); }
