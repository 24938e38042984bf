/*
 * Test startup and shutdown hooks that start and stop the ASN.1 layer.
 */
#include "security/asn1/ScASN1Layer.h"

void AccessTestStartup() { ax::StartScASN1(); }
void AccessTestShutdown() { ax::StopScASN1(); }
