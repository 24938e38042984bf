// What the SQLite binding's tests share: a connection on a fresh in-memory
// database, opened through the binding as the provider opens one, a query's
// first value or all its rows read straight from the engine, past the
// binding's own classes, and a record set of the binding on a statement.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sqlite/LiteClassesVirtual.h"

namespace testtools {

struct TMemoryConnectionOptions {
  bool Open = true;         // connect before returning
  bool UseUnicode = false;  // pcUseUnicode
  bool AnsiText = false;    // pcLiteAnsiText
};

inline std::unique_ptr<ax::TSQLiteConnection> MemoryConnection(
    const TMemoryConnectionOptions& O = {}) {
  auto C = ax::New<ax::TSQLiteConnection>();
  C->SetProp(ax::pcDatabase, std::string(":memory:"));
  if (O.UseUnicode) C->SetProp(ax::pcUseUnicode, true);
  if (O.AnsiText) C->SetProp(ax::pcLiteAnsiText, true);
  if (O.Open) C->Connect("");
  return C;
}

// The first column of the first row of SQL as text: "<null>" for NULL,
// "<none>" when there is no row; a statement that does not prepare fails the
// test.
inline std::string Scalar(ax::TSQLiteConnection& C, const std::string& SQL) {
  ax::TSQLite3API& A = *C.GetAPI();
  sqlite3_stmt* S = nullptr;
  EXPECT_EQ(A.sqlite3_prepare_v2(C.GetDatabaseHandle(), SQL.c_str(), -1, &S, nullptr), SQLITE_OK)
      << SQL;
  std::string R = "<none>";
  if (S && A.sqlite3_step(S) == SQLITE_ROW) {
    const unsigned char* T = A.sqlite3_column_text(S, 0);
    R = T ? reinterpret_cast<const char*>(T) : "<null>";
  }
  A.sqlite3_finalize(S);
  return R;
}

// Every cell of every row of SQL as text ("NULL" for NULL), cells joined with
// "|", rows with ";". A failing prepare or step goes through the connection's
// Check, as the command's does.
inline std::string QueryRows(ax::TSQLiteConnection& C, const std::string& SQL) {
  ax::TSQLite3API& A = *C.GetAPI();
  sqlite3_stmt* S = nullptr;
  C.Check(A.sqlite3_prepare_v2(C.GetDatabaseHandle(), SQL.c_str(), -1, &S, nullptr));
  std::string Out;
  int R;
  while ((R = A.sqlite3_step(S)) == SQLITE_ROW) {
    if (!Out.empty()) Out += ";";
    for (int I = 0; I < A.sqlite3_column_count(S); ++I) {
      if (I) Out += "|";
      const unsigned char* T = A.sqlite3_column_text(S, I);
      Out += T ? reinterpret_cast<const char*>(T) : "NULL";
    }
  }
  A.sqlite3_finalize(S);
  if (R != SQLITE_DONE) C.Check(R);
  return Out;
}

// A record set of the connection's record set class on SQL, not yet opened.
inline std::unique_ptr<ax::TSQLiteRecordSet> RecordSetOn(ax::TSQLiteConnection& C, const std::string& SQL) {
  std::unique_ptr<ax::TCRRecordSet> R = C.GetRecordSetClass().Create();
  auto* Rs = dynamic_cast<ax::TSQLiteRecordSet*>(R.get());
  EXPECT_NE(Rs, nullptr);
  R.release();
  std::unique_ptr<ax::TSQLiteRecordSet> Result(Rs);
  Result->SetConnection(&C);
  Result->SetSQL(SQL);
  return Result;
}

}  // namespace testtools
