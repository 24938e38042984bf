/*
 * Wraps the access tests between one call to ax::StartScKeys and one to ax::StopScKeys.
 */
#include "security/keys/ScKeysLayer.h"

void AccessTestStartup() { ax::StartScKeys(); }
void AccessTestShutdown() { ax::StopScKeys(); }
