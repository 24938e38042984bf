/*
 * Two hooks that start and stop the TLS layer through StartScTLS and StopScTLS.
 */
#include "security/tls/ScTLSLayer.h"

void AccessTestStartup() { ax::StartScTLS(); }
void AccessTestShutdown() { ax::StopScTLS(); }
