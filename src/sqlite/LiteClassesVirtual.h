// The SQLite classes unit. Its parts:
//   LiteClassesVirtual.Text.h         declared-type, date-time and zone texts
//   LiteClassesVirtual.Quote.h        quoting of object names in generated SQL
//   LiteClassesVirtual.Connection.h   the connection and its property codes
//   LiteClassesVirtual.Transaction.h  transactions and savepoints
//   LiteClassesVirtual.Command.h      the command, its parameters and the type service
//   LiteClassesVirtual.RecordSet.h    the record set, its row readers and table descriptor
//   LiteClassesVirtual.Functions.h    user SQL functions and their manager
//   LiteClassesVirtual.Collation.h    named collations and "UniNoCase"
//   LiteClassesVirtual.Info.h         the dialect object, the loader and the backup
//   LiteClassesVirtual.MetaData.h     tables, columns, indexes and constraints as metadata
#pragma once

#include "sqlite/LiteClassesVirtual.Collation.h"
#include "sqlite/LiteClassesVirtual.Command.h"
#include "sqlite/LiteClassesVirtual.Connection.h"
#include "sqlite/LiteClassesVirtual.Functions.h"
#include "sqlite/LiteClassesVirtual.Info.h"
#include "sqlite/LiteClassesVirtual.MetaData.h"
#include "sqlite/LiteClassesVirtual.Quote.h"
#include "sqlite/LiteClassesVirtual.RecordSet.h"
#include "sqlite/LiteClassesVirtual.Text.h"
#include "sqlite/LiteClassesVirtual.Transaction.h"
