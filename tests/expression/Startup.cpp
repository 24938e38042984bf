/*
 * Test start-up and shutdown hooks start and stop the expression layer.
 */
#include "expression/ExpressionLayer.h"

void AccessTestStartup() { ax::StartExpression(); }
void AccessTestShutdown() { ax::StopExpression(); }
