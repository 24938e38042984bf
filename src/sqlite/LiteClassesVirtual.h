// The SQLite classes unit. Its parts:
//   LiteClassesVirtual.Text.h   declared-type, date-time and zone texts
//   LiteClassesVirtual.Quote.h  quoting of object names in generated SQL
#pragma once

#include "sqlite/LiteClassesVirtual.Quote.h"
#include "sqlite/LiteClassesVirtual.Text.h"
