// The rows a query returns through a virtual connection, for the tests of
// this folder.
#pragma once

#include <string>
#include <vector>

#include "access/CRVirtualConnection.h"
#include "memdata/MemData.h"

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

// One column (the first unless told) of every row of a query run as a
// program runs it, through a record set of the connection, as text (NULL as
// <null>).
inline std::vector<std::string> RecordSetTexts(ax::TCRVirtualConnection& C, const std::string& SQL,
                                               int Column = 0) {
  std::unique_ptr<ax::TCRRecordSet> Rs = C.GetRecordSetClass().Create();
  Rs->SetConnection(&C);
  Rs->SetSQL(SQL);
  Rs->Open();
  std::vector<std::string> Got;
  void* Buf = Rs->AllocRecBuf();
  Rs->SetToBegin();
  for (;;) {
    Rs->GetNextRecord(Buf);
    if (Rs->IsEof()) break;
    ax::Variant V;
    Rs->ReadFieldAsVariant(*Rs->FieldDescs->GetItems(Column), Buf, V);
    Got.push_back(V.IsNull() ? "<null>" : V.AsString());
  }
  Rs->FreeRecBuf(Buf);
  Rs->Close();
  return Got;
}

}  // namespace vttest
