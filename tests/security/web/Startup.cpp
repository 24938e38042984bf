/*
 * Provides start and stop hooks that bring the web layer up before the tests and take it down
 * after them.
 */
#include "security/web/ScWebLayer.h"

void AccessTestStartup() { ax::StartScWeb(); }
void AccessTestShutdown() { ax::StopScWeb(); }
