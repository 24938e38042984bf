/*
 * Free functions that start and stop the core layer.
 */
#include "core/CoreLayer.h"

void AccessTestStartup() { ax::StartCore(); }
void AccessTestShutdown() { ax::StopCore(); }
