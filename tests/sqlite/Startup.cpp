/*
 * Hooks that start the SQLite layer and stop it again.
 */
#include "sqlite/SQLiteLayer.h"

void AccessTestStartup() { ax::StartSQLite(); }
void AccessTestShutdown() { ax::StopSQLite(); }
