// jetdump --sql [--partial-index=MODE] FILE STATEMENT...
//
// Opens FILE through the Access virtual connection and runs the statements in
// order on that one connection: a statement that returns rows prints them as
// CSV in the export form (JetExport.h: header row, text and dates quoted,
// numbers exact, Yes/No as 1/0, binary as upper-case hexadecimal; a value of
// a column without a type of its own by its storage class); any
// other statement prints "rows affected: N". MODE is the PartialIndex
// setting: FirstFound (the default), Smallest or NotUsed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JetExport.h"
#include "access/JetVirtualConnection.h"
#include "core/CRDataTypeCodes.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;

void AppendValue(std::string& Out, const TFieldDesc& F, const Variant& V) {
  if (V.IsNull() || V.IsEmpty()) return;
  switch (F.DataType) {
    case tcBool: Out += V.AsBoolean() ? '1' : '0'; break;
    case tcSInt8: case tcSInt16: case tcSInt32: case tcSInt64:
    case tcUInt8: case tcUInt16: case tcUInt32: case tcUInt64:
    case tcLiteAutoInc: Out += std::to_string(V.AsInt64()); break;
    case tcReal32: Out += jetexport::FloatText(V.AsDouble(), true); break;
    case tcMoney: Out += jetexport::CurrencyText(V.AsCurrency()); break;
    case tcReal64:
    case tcReal80: Out += jetexport::FloatText(V.AsDouble(), false); break;
    case tcBcd:
    case tcBcdFmt: Out += BcdToStr(VarToBcd(V)); break;
    case tcSqlStamp:
    case tcSqlStampTz: {
      // Fractions of the second in the 7 digits the file stores (the stamp
      // holds microseconds).
      const TSQLTimeStamp T = VariantToSQLTimeStamp(V);
      char Buf[64];
      std::snprintf(Buf, sizeof Buf, "%04u-%02u-%02u %02u:%02u:%02u.%07u", T.Year, T.Month, T.Day,
                    T.Hour, T.Minute, T.Second, unsigned(T.Fraction) * 10u);
      jetexport::AppendQuoted(Out, Buf);
      break;
    }
    case tcDate:
    case tcTimeOfDay:
    case tcDateTimeVal: jetexport::AppendQuoted(Out, jetexport::DateTimeText(V.AsDouble())); break;
    case tcBinFixed: case tcBinVar: case tcBinVarRef: case tcBinFixedRef: case tcLobBinary: {
      TBytes B;
      if (V.IsArray()) B = VarArrayToBytes(V);
      else {
        const std::string S = V.AsString();
        B.assign(S.begin(), S.end());
      }
      jetexport::AppendHex(Out, B);
      break;
    }
    case tcVariantBox:
      // A column without a type of its own: each value in the form of the
      // engine's storage class it has.
      if (V.VarType() == varInt64) Out += std::to_string(V.AsInt64());
      else if (V.VarType() == varDouble) Out += jetexport::FloatText(V.AsDouble(), false);
      else if (V.IsArray()) jetexport::AppendHex(Out, VarArrayToBytes(V));
      else jetexport::AppendQuoted(Out, V.AsString());
      break;
    default: jetexport::AppendQuoted(Out, V.AsString()); break;
  }
}

void PrintRows(TCRRecordSet& Rs) {
  std::string Out;
  const int32_t N = Rs.FieldDescs->Count();
  // The rows are data, as in the CSV export: the header names as the engine
  // gives them (quoted only where a bare field cannot hold them), beside
  // values written as stored.
  for (int32_t I = 0; I < N; ++I) {
    if (I) Out += ',';
    jetexport::AppendHeaderName(Out, Rs.FieldDescs->GetItems(I)->Name);
  }
  Out += '\n';
  void* Buf = Rs.AllocRecBuf();
  Rs.SetToBegin();
  for (;;) {
    Rs.GetNextRecord(Buf);
    if (Rs.IsEof()) break;
    for (int32_t I = 0; I < N; ++I) {
      if (I) Out += ',';
      TFieldDesc* F = Rs.FieldDescs->GetItems(I);
      Variant V;
      Rs.ReadFieldAsVariant(*F, Buf, V);
      AppendValue(Out, *F, V);
    }
    Out += '\n';
    if (Out.size() > (1 << 16)) {
      std::fwrite(Out.data(), 1, Out.size(), stdout);
      Out.clear();
    }
  }
  Rs.FreeRecBuf(Buf);
  std::fwrite(Out.data(), 1, Out.size(), stdout);
}

// Whether the statement returns rows (its tables are created first).
bool ReturnsRows(TJetVirtualConnection& C, const std::string& SQL) {
  C.ExecSQL("SELECT 1");
  TSQLite3API& A = *C.GetAPI();
  sqlite3_stmt* S = nullptr;
  C.Check(A.sqlite3_prepare_v2(A.Handle, SQL.c_str(), int(SQL.size()), &S, nullptr));
  const bool Rows = S && A.sqlite3_column_count(S) > 0;
  if (S) A.sqlite3_finalize(S);
  return Rows;
}

}  // namespace

// -1 when the arguments are not a --sql command.
int SqlOptions(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--sql") != 0) return -1;
  int I = 2;
  int32_t Mode = apFirstFound;
  if (I < argc && std::strncmp(argv[I], "--partial-index=", 16) == 0) {
    const std::string M = LowerCase(argv[I] + 16);
    if (M == "firstfound") Mode = apFirstFound;
    else if (M == "smallest") Mode = apSmallest;
    else if (M == "notused") Mode = apNotUsed;
    else {
      std::fprintf(stderr, "jetdump: unknown PartialIndex mode %s\n", argv[I] + 16);
      return 3;
    }
    ++I;
  }
  if (argc - I < 2) {
    std::fprintf(stderr, "usage: jetdump --sql [--partial-index=MODE] FILE STATEMENT...\n");
    return 3;
  }
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, std::string(argv[I++]));
  C->SetProp(pcAccessPartialIndex, Mode);
  // Decimals travel as text, with every digit.
  C->SetProp(pcEnableFMTBCD, true);
  C->Connect("");
  for (; I < argc; ++I) {
    const std::string SQL = argv[I];
    if (ReturnsRows(*C, SQL)) {
      std::unique_ptr<TCRRecordSet> Rs = C->GetRecordSetClass().Create();
      Rs->SetConnection(C.get());
      Rs->SetSQL(SQL);
      Rs->Open();
      PrintRows(*Rs);
      Rs->Close();
    } else {
      std::unique_ptr<TCRCommand> Cmd = C->GetCommandClass().Create();
      Cmd->SetConnection(C.get());
      Cmd->SetSQL(SQL);
      Cmd->Execute();
      Variant N;
      Cmd->GetProp(pcRowsAffected, N);
      std::printf("rows affected: %lld\n", static_cast<long long>(N.AsInt64()));
    }
  }
  std::fflush(stdout);
  C->Disconnect();
  return 0;
}
