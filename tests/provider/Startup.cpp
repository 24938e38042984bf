/*
 * Wraps the provider layer's global start and stop calls for the tests.
 */
#include "provider/ProviderLayer.h"

void AccessTestStartup() { ax::StartProvider(); }
void AccessTestShutdown() { ax::StopProvider(); }
