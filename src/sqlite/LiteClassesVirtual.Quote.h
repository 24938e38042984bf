// Quoting of object names in the SQL that the SQLite classes generate.
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <string>

namespace ax {

class TCRConnection;
class TSQLInfo;

// Name as generated SQL should write it with the dialect object Info: a
// superfluous quote is dropped, and a name with characters that need
// quoting, a reserved word of the dialect or a dotted name come back quoted.
void QuoteObjectName(const TSQLInfo& Info, std::string& Result, const std::string& Name);
// The same with the connection's dialect object.
void QuoteObjectName(TCRConnection& Connection, std::string& Result, const std::string& Name);
// Name given whole (by the engine or a file, never written in a statement)
// as generated SQL should write it: one holding a quote or bracket
// character goes in double quotes with each inside doubled, since
// QuoteObjectName would take the quotes off a name "T" or [T] (the name of
// another object, T); any other as QuoteObjectName writes it.
void QuoteWholeName(TCRConnection& Connection, std::string& Result, const std::string& Name);

}  // namespace ax
