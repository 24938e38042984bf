/*
 * Start and stop hooks for the tests, forwarding to the type-map layer.
 */
#include "typemap/TypeMapLayer.h"

void AccessTestStartup() { ax::StartTypeMap(); }
void AccessTestShutdown() { ax::StopTypeMap(); }
