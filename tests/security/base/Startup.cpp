/*
 * Wraps ax::StartScBase and ax::StopScBase in two parameterless free functions for test startup
 * and shutdown.
 */
#include "security/base/ScBaseLayer.h"

void AccessTestStartup() { ax::StartScBase(); }
void AccessTestShutdown() { ax::StopScBase(); }
