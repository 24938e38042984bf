// The rows a query returns through a virtual connection, for the tests of
// this folder.
#pragma once

#include <string>
#include <vector>

#include "access/CRVirtualConnection.h"

namespace vttest {

// Every row of a query in the order the engine returns it, fields joined by
// "|", NULL as <null>; the tables a statement needs are created first through
// a command of the connection.
inline std::vector<std::string> Rows(ax::TCRVirtualConnection& C, const std::string& SQL) {
  C.ExecSQL("SELECT 1");
  ax::TSQLite3API& A = *C.GetAPI();
  sqlite3_stmt* S = nullptr;
  C.Check(A.sqlite3_prepare_v2(C.GetDatabaseHandle(), SQL.c_str(), -1, &S, nullptr));
  std::vector<std::string> Out;
  int R;
  while ((R = A.sqlite3_step(S)) == SQLITE_ROW) {
    std::string Row;
    for (int I = 0; I < A.sqlite3_column_count(S); ++I) {
      if (I) Row += '|';
      const unsigned char* T = A.sqlite3_column_text(S, I);
      Row += T ? std::string(reinterpret_cast<const char*>(T)) : "<null>";
    }
    Out.push_back(Row);
  }
  A.sqlite3_finalize(S);
  if (R != SQLITE_DONE) C.Check(R);
  return Out;
}

}  // namespace vttest
