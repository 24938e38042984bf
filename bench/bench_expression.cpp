// Access expressions and functions per second, each beside the SQLite
// engine doing the same work in the same run (a plain connection, so that
// its own INSTR is the one measured):
// - calculated-column formulas (a text join, a length, arithmetic) calculated
//   for 200,000 rows, beside SQLite computing the same three expressions over
//   an in-memory table of the same rows;
// - Access functions called from SQL (LEFT$, INSTR, DATEPART) over those rows,
//   beside SQLite's own functions that do the same (substr, instr, strftime).
// Prints rows/s and our share of the engine's speed.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/AccessFunctions.h"
#include "access/AccessLayer.h"
#include "expression/JetExpression.h"
#include "sqlite/LiteClassesVirtual.h"

using namespace ax;

namespace {

constexpr int32_t kRows = 200000;

struct TRow {
  std::string LastName, FirstName, Day;
  double Salary = 0;
  double Share = 0;
};

std::vector<TRow> MakeRows() {
  std::vector<TRow> Rows(kRows);
  for (int32_t I = 0; I < kRows; ++I) {
    Rows[I].LastName = "Name" + std::to_string(I % 977);
    Rows[I].FirstName = "First" + std::to_string(I % 311);
    Rows[I].Salary = 1000.0 + I;
    Rows[I].Share = 1.0 + (I % 7);
    Rows[I].Day = "2024-0" + std::to_string(1 + I % 9) + "-1" + std::to_string(I % 10);
  }
  return Rows;
}

// A row as the calculator reads it.
class TRowSource : public TJetExpressionRowSource {
 public:
  const TRow* Row = nullptr;
  Variant GetExpressionValue(const std::string& Name) override {
    if (Name == "LASTNAME") return Variant(Row->LastName);
    if (Name == "FIRSTNAME") return Variant(Row->FirstName);
    if (Name == "SALARY") return Variant(Row->Salary);
    if (Name == "SHARE") return Variant(Row->Share);
    return Variant::Null();
  }
};

double Seconds(const std::function<void()>& Fn) {
  const auto T0 = std::chrono::steady_clock::now();
  Fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

class TBenchConnection : public TSQLiteConnection {
  AX_CLASS(TBenchConnection, TSQLiteConnection)
 public:
  TClassRef<TSQLiteFunctionManager, TSQLiteConnection*> GetFunctionManagerClass() override {
    return ClassRefOf<TJetFunctionManager, TSQLiteFunctionManager, TSQLiteConnection*>();
  }
};

// Steps a statement to its end, reading every column as text.
void RunQuery(TSQLiteConnection& C, const std::string& SQL) {
  TSQLite3API& A = *C.GetAPI();
  sqlite3_stmt* S = nullptr;
  C.Check(A.sqlite3_prepare_v2(C.GetDatabaseHandle(), SQL.c_str(), -1, &S, nullptr));
  int R;
  while ((R = A.sqlite3_step(S)) == SQLITE_ROW)
    for (int I = 0; I < A.sqlite3_column_count(S); ++I) (void)A.sqlite3_column_text(S, I);
  A.sqlite3_finalize(S);
  if (R != SQLITE_DONE) C.Check(R);
}

void FillTable(TSQLiteConnection& C, const std::vector<TRow>& Rows) {
  C.ExecSQL("create table t(LastName text, FirstName text, Salary real, Share real, Day text)");
  C.ExecSQL("begin");
  TSQLite3API& A = *C.GetAPI();
  sqlite3_stmt* S = nullptr;
  C.Check(A.sqlite3_prepare_v2(C.GetDatabaseHandle(), "insert into t values (?, ?, ?, ?, ?)", -1,
                               &S, nullptr));
  for (const TRow& R : Rows) {
    A.sqlite3_bind_text(S, 1, R.LastName.c_str(), -1, SQLITE_TRANSIENT);
    A.sqlite3_bind_text(S, 2, R.FirstName.c_str(), -1, SQLITE_TRANSIENT);
    A.sqlite3_bind_double(S, 3, R.Salary);
    A.sqlite3_bind_double(S, 4, R.Share);
    A.sqlite3_bind_text(S, 5, R.Day.c_str(), -1, SQLITE_TRANSIENT);
    A.sqlite3_step(S);
    A.sqlite3_reset(S);
  }
  A.sqlite3_finalize(S);
  C.ExecSQL("commit");
}

void Line(const char* What, double Ours, double Engine) {
  std::printf("%-44s %10.0f rows/s   engine %10.0f rows/s   share %.2f\n", What, kRows / Ours,
              kRows / Engine, Engine / Ours);
}

}  // namespace

int main() {
  StartAccess();
  const std::vector<TRow> Rows = MakeRows();

  // Calculated-column formulas.
  const char* Formulas[] = {"[LastName] & \", \" & [FirstName]", "Len([LastName] & [FirstName])",
                            "[Salary]*0.13/[Share]"};
  std::vector<std::unique_ptr<TJetExpression>> Trees;
  for (const char* F : Formulas)
    Trees.push_back(
        TJetExpressionNormalizer::Normalize(TJetExpressionParser::ParseExpression(F, nullptr)));
  TJetExpressionCalculator Calc;
  TRowSource Source;
  size_t Sink = 0;
  double Ours = Seconds([&] {
    for (const TRow& R : Rows) {
      Source.Row = &R;
      for (auto& T : Trees) Sink += Calc.Calculate(T.get(), &Source)->Result.VarType();
    }
  });

  // The same rows in two engines: one with the Access functions, one plain.
  std::unique_ptr<TSQLiteConnection> C = New<TBenchConnection>();
  std::unique_ptr<TSQLiteConnection> Plain = New<TSQLiteConnection>();
  for (TSQLiteConnection* Conn : {C.get(), Plain.get()}) {
    Conn->SetProp(pcDatabase, std::string(":memory:"));
    Conn->Connect("");
    FillTable(*Conn, Rows);
  }
  RegisterJetFunctions(C->GetFunctionManager());

  double Engine = Seconds([&] {
    RunQuery(*Plain, "select LastName || ', ' || FirstName, length(LastName || FirstName), "
                 "Salary*0.13/Share from t");
  });
  Line("calculated columns (3 formulas a row)", Ours, Engine);

  const struct {
    const char* What;
    const char* Access;
    const char* Builtin;
  } Calls[] = {
      {"LEFT$(LastName, 3) / substr", "select LEFT$(LastName, 3) from t",
       "select substr(LastName, 1, 3) from t"},
      {"INSTR(LastName, '7') / instr", "select INSTR(LastName, '7') from t",
       "select instr(LastName, '7') from t"},
      {"DATEPART('m', Day) / strftime", "select DATEPART('m', Day) from t",
       "select cast(strftime('%m', Day) as integer) from t"},
  };
  for (const auto& K : Calls) {
    double A = Seconds([&] { RunQuery(*C, K.Access); });
    double B = Seconds([&] { RunQuery(*Plain, K.Builtin); });
    Line(K.What, A, B);
  }
  C->Disconnect();
  Plain->Disconnect();
  C.reset();
  Plain.reset();
  StopAccess();
  return Sink == 0 ? 1 : 0;
}
