// Start-up and shut-down of the SQLite layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartSQLite();
void StopSQLite();

}  // namespace ax
