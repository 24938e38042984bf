// The execute road of the cursor: preparing a statement, running it once,
// per parameter row or as one batch inside the connection's transaction,
// and counting its rows.
#include "python/PythonCursor.h"  // Python.h first

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "access/JetVirtualConnection.h"
#include "python/PythonConnection.h"
#include "python/PythonErrors.h"
#include "python/PythonModule.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.Command.h"
#include "sqlite/LiteClassesVirtual.Connection.h"

namespace ax {

namespace {

// A text of more than one statement given to execute: the caller's mistake.
AX_EXCEPTION(ESeveralStatements, Exception)

// The type code of a result column whose type the engine could not tell
// when the statement was prepared.
constexpr int16_t UntypedColumnCode = 5040;

// An INSERT in any of its forms: the statements that make a row id.
bool IsInsertKind(TParsedSQLType Kind) {
  return Kind == qtInsert || Kind == qtInsertReturning || Kind == qtInsertOnConflict ||
         Kind == qtInsertOnConflictReturning;
}

}  // namespace

void TPythonCursor::PrepareSQL(std::string_view SQL) {
  const int64_t Casts = FTypeCastVersion + (FConnection ? FConnection->TypeCastVersion() : 0);
  if (SQL == FSQL && (FRecordSet->Prepared || FDescribeOnOpen) && Casts == FPreparedCasts) {
    // The same text again runs on its prepared statement; a result of the
    // previous execution is closed first (the statement stays prepared, and
    // the record buffer and the description stay while its fields do).
    if (FRecordSet->Active) {
      // A result read to its end has a statement that ran out of rows:
      // closing it frees memory only and waits on no engine lock, so the
      // interpreter lock stays.
      TCRCommand* Cmd = FRecordSet->GetCommand();
      if (Cmd && Cmd->GetCursorState() == csFetched) {
        FRecordSet->Close();
      } else {
        TWithoutInterpreter Unlocked;
        FRecordSet->Close();
      }
    }
  } else {
    if (FRecBuf) {
      FRecordSet->FreeRecBuf(FRecBuf);
      FRecBuf = nullptr;
    }
    {
      TWithoutInterpreter Unlocked;
      FRecordSet->Close();
      FRecordSet->Unprepare();
    }
    ClearDescription();
    // The cursor holds the current statement's text, not the longest it ran.
    AssignText(FSQL, SQL);
    FStatementKnown = false;
    FParamIndexValid = false;
    FPreparedCasts = Casts;
    // Set before the prepare: a text that fails to compile is compiled
    // again when it comes again, never taken for the last statement kept
    // for its untyped columns.
    FDescribeOnOpen = false;
    FRecordSet->SetSQL(FSQL);
    {
      TWithoutInterpreter Unlocked;
      FRecordSet->Prepare();
    }
    auto* Cmd = dynamic_cast<TSQLiteCommand*>(FRecordSet->GetCommand());
    // A text of only semicolons, blanks and comments holds no statement.
    if (Cmd && !Cmd->GetPrepared()) {
      FSQL.clear();
      throw EPythonProgrammingError("no statement");
    }
    // One execution gives one statement's result: a text of several
    // statements would run them all and describe the first statement's
    // columns over the last one's rows.
    if (Cmd && Cmd->HasStatementAfterPrepared()) {
      {
        TWithoutInterpreter Unlocked;
        FRecordSet->Unprepare();
      }
      FSQL.clear();
      throw ESeveralStatements("You can only execute one statement at a time.");
    }
    if (Cmd && Cmd->GetPrepared()) {
      FStatementWrites = Cmd->PreparedWrites();
      FStatementInserts = Cmd->PreparedInserts();
      // A statement taken for a query by its first word (WITH ...) that
      // gives no columns changes data and gives no rows.
      const int32_t Columns = Cmd->PreparedColumnCount();
      FStatementRows =
          Columns > 0 || (IsRowsReturned() && Cmd->ParsedSQLType != qtSelect);
      FStatementKnown = true;
    }
    // A column without a declared type (an expression) takes the type of
    // its first value: the record set describes it again when a result
    // opens with a first value of another kind, and the description follows.
    if (IsRowsReturned() && FRecordSet->FieldDescs) {
      for (int32_t I = 0; I < FRecordSet->FieldDescs->Count(); ++I) {
        auto* F = dynamic_cast<TCRFieldDesc*>(FRecordSet->FieldDescs->GetItems(I));
        if (F && F->DBType == UntypedColumnCode) FDescribeOnOpen = true;
      }
    }
    if (FDescribeOnOpen) ClearDescription();
  }
  FState = psPrepared;
}

void TPythonCursor::ExecuteStatement(TPythonParamRows& Rows) {
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  FLastRowId = 0;
  TCRCommand* Cmd = FRecordSet->GetCommand();
  if (IsRowsReturned() && !FKeptRows.Active()) {
    BindParameters(Rows, 0, 1);
    // An INSERT ... RETURNING has written its rows when its result is read:
    // a result that cannot be read undoes the statement, so that no failure
    // is reported while its rows stay. (A PRAGMA that changes a journal
    // mode writes and returns rows too, and cannot run inside a transaction.)
    if (FStatementKnown && FStatementWrites && StatementInserts()) AllOrNothing([&] { OpenResult(); });
    else OpenResult();
    FollowOpenedFields(true);
    FFetchCache = TFetchCache{};
    FFetchCache.Store = FRecordSet.get();
    // An INSERT ... RETURNING reports the key it made, as any insert does.
    if (StatementInserts() && FRecordSet->GetRecordCount() > 0)
      FLastRowId = InsertedRowId();
    FState = psExecuted;
    return;
  }
  int64_t Affected = 0;
  auto RowsAffected = [&] {
    Variant V;
    Cmd->GetProp(pcRowsAffected, V);
    return V.IsNull() || V.IsEmpty() ? int64_t(0) : V.AsInt64();
  };
  const int32_t N = Rows.RowCount;
  if (FKeptRows.Active()) {
    // A statement that returns rows runs as a query, one row of values at a
    // time, its result read to the end (which completes the statement) and
    // kept; all the rows are one statement to the program.
    auto Each = [&] {
      for (int32_t I = 0; I < std::max(N, 1); ++I) {
        BindParameters(Rows, I, 1);
        try {
          OpenResult();
          // The rows of a statement that writes are the rows it wrote (a
          // row OR IGNORE skipped is taken out of the result).
          Affected += FRecordSet->GetRecordCount();
          KeepResultRows();
        } catch (EPythonRaised& E) {
          // A value of the result that cannot be read (a DataError) names
          // the row as an engine failure does, and keeps its type.
          if (FKeptForMany) PrefixModuleErrorText(E.Value(), Format("parameter row %d: ", {Rows.First + I}));
          throw;
        } catch (Exception& E) {
          if (FKeptForMany) E.SetMessage(Format("parameter row %d: %s", {Rows.First + I, E.Message()}));
          throw;
        }
      }
    };
    // A statement that writes and returns rows is all or nothing, one
    // execution too: whatever fails while it runs (a trigger's RAISE(FAIL)
    // keeps the rows changed before it) or while its rows are read undoes
    // what it wrote. (A PRAGMA that changes a journal mode writes and
    // returns rows too, and cannot run inside a transaction.)
    if (N > 1 || StatementInserts() || Cmd->IsValidBatchSQL()) AllOrNothing(Each);
    else Each();
  } else if (N >= 2 && Cmd->IsValidBatchSQL()) {
    // One batch per run of rows whose values bind alike, so that each value
    // keeps its own type. Every run is bound once before the first executes:
    // a value that cannot be bound then fails before any row is written.
    const auto Runs = BindRuns(Rows);
    auto RunAll = [&] {
      for (const auto& R : Runs) {
        BindParameters(Rows, R.first, R.second);
        try {
          TWithoutInterpreter Unlocked;
          FRecordSet->ExecCommand(R.second, 0);
        } catch (Exception& E) {
          // The row of the batch that failed: those before it ran. When
          // every row ran, what failed is the commit of the batch's own
          // transaction, no row's.
          if (Cmd->RowsProcessed < R.second)
            E.SetMessage(Format("parameter row %d: %s",
                                {Rows.First + R.first + Cmd->RowsProcessed, E.Message()}));
          throw;
        }
        Affected += RowsAffected();
      }
    };
    if (Runs.size() == 1) {
      RunAll();
    } else {
      for (const auto& R : Runs) BindParameters(Rows, R.first, R.second);
      // The runs are one statement to the program: all rows or none, as the
      // one batch of a single run is.
      AllOrNothing(RunAll);
    }
  } else {
    auto Each = [&] {
      for (int32_t I = 0; I < std::max(N, 1); ++I) {
        BindParameters(Rows, I, 1);
        try {
          TWithoutInterpreter Unlocked;
          FRecordSet->ExecCommand(1, 0);
        } catch (Exception& E) {
          if (N > 1 || Rows.First > 0)
            E.SetMessage(Format("parameter row %d: %s", {Rows.First + I, E.Message()}));
          throw;
        }
        Affected += RowsAffected();
      }
    };
    // A writing statement no batch takes (REPLACE ..., WITH ... INSERT) runs
    // row by row, and its rows are still one statement to the program: all
    // of them or none.
    if (N > 1 && FStatementKnown && FStatementWrites) AllOrNothing(Each);
    else Each();
  }
  FRowCount = int32_t(Affected);
  FRowCountKnown = true;
  // Only an insert has a row id to report; after an update or a delete the
  // connection may still hold the id of an earlier insert.
  if (Affected > 0 && StatementInserts()) FLastRowId = InsertedRowId();
  FState = psExecuted;
}

void TPythonCursor::FollowOpenedFields(bool Describe) {
  if (Describe && (!FDescription || FDescriptionFieldsVersion != FRecordSet->FieldsVersion() ||
                   FDescriptionFields != FRecordSet->FieldDescs)) {
    FillDescription();
    FDescriptionFieldsVersion = FRecordSet->FieldsVersion();
    FDescriptionFields = FRecordSet->FieldDescs;
  }
  // A result of the fields the column readers and the record buffer were
  // made for reads through them again; other fields choose them anew
  // when the result is first read.
  if (!FPlanReady || FRecordSet->FieldsVersion() != FPlanFieldsVersion ||
      FRecordSet->FieldDescs != FPlanFields) {
    FPlanReady = false;
    if (FRecBuf) {
      FRecordSet->FreeRecBuf(FRecBuf);
      FRecBuf = nullptr;
    }
  }
}

void TPythonCursor::KeepResultRows() {
  try {
    // The description is that of the first execution's result.
    FollowOpenedFields(!FKeptRows.HasNames());
    if (!FRecBuf) FRecBuf = FRecordSet->AllocRecBuf();
    if (!FPlanReady) BuildPlan();
    if (!FKeptRows.HasNames()) {
      std::vector<std::string> Names;
      Names.reserve(FPlan.size());
      for (const auto& C : FPlan) Names.push_back(C.Field->Name);
      FKeptRows.SetNames(std::move(Names));
    }
    FFetchCache = TFetchCache{};
    FFetchCache.Store = FRecordSet.get();
    // Reading a value may run the program's code: a fetch from this cursor
    // meanwhile would move the result under this read, and is refused as
    // while any fetch reads its rows.
    struct TFetching {
      bool& Flag;
      const bool Was;
      explicit TFetching(bool& F) : Flag(F), Was(F) { Flag = true; }
      ~TFetching() { Flag = Was; }
    } Fetching(FFetching);
    const int32_t Number = FRowNumber;
    for (;;) {
      PyObject* Row = nullptr;
      const int Rc = ReadRow(Row, rtTuple);
      if (Rc < 0) ThrowPythonError();
      if (Rc == 0) break;
      FKeptRows.Add(Row);
    }
    FRowNumber = Number;
  } catch (...) {
    DropFailedResult();
    throw;
  }
  TWithoutInterpreter Unlocked;
  FRecordSet->Close();
}

bool TPythonCursor::StatementInserts() {
  // The engine's statement tells it whatever the first word (WITH ...,
  // REPLACE); the parsed kind serves a command that is no engine statement.
  if (FStatementKnown) return FStatementInserts;
  TCRCommand* Cmd = FRecordSet->GetCommand();
  return Cmd && IsInsertKind(Cmd->ParsedSQLType);
}

TSQLiteConnection* TPythonCursor::StatementConnection() {
  // The record set keeps its command: the command's kind is looked up once.
  TCRCommand* Cmd = FRecordSet->GetCommand();
  if (Cmd != FLiteCommandOf) {
    FLiteCommandOf = Cmd;
    FLiteCommand = dynamic_cast<TSQLiteCommand*>(Cmd);
  }
  return FLiteCommand ? FLiteCommand->GetSQLiteConnection() : nullptr;
}

void TPythonCursor::DropFailedResult() {
  // The result is dropped with its failure: its statement stops running,
  // so that the statement's work can be undone.
  try {
    TWithoutInterpreter Unlocked;
    FRecordSet->Close();
  } catch (...) {
    StopIfThreadEnding();
  }
}

void TPythonCursor::OpenResult() {
  try {
    OpenResultRows();
  } catch (...) {
    DropFailedResult();
    throw;
  }
}

namespace {

// In builds made for tests, ACCESS_RETURNING_FAULT="<n>" makes the n-th
// result of an insert read after it is set fail as a returned
// row that cannot be read, after its rows were written.
void ReturnedRowsFaultPoint() {
#ifdef ACCESS_RETURNING_FAULT_HOOK
  static std::string Spec;
  static int64_t Reads = 0;
  const char* V = std::getenv("ACCESS_RETURNING_FAULT");
  if (!V || !*V) {
    Spec.clear();
    return;
  }
  if (Spec != V) {
    Spec = V;
    Reads = 0;
  }
  if (++Reads != std::atoll(V)) return;
  // The same value set again counts from its own first result.
  Spec.clear();
  throw EConvertError("a returned row cannot be read");
#endif
}

}  // namespace

void TPythonCursor::OpenResultRows() {
  {
    // The record set puts the stored values of the rows an insert wrote
    // into its result.
    TWithoutInterpreter Unlocked;
    FRecordSet->Open();
  }
  if (StatementInserts() && dynamic_cast<TJetVirtualConnection*>(FConnection->CoreConnection()))
    ReturnedRowsFaultPoint();
}

namespace {

// While it lives with Whole set, the savepoints that statements open in the
// connection's Access files are returned to only on the way to rolling the
// whole transaction back: the caller rolls it back whole when any statement
// fails (TJetVirtualConnection::SetWholeTransaction). With Whole clear (a
// step inside such a transaction that undoes itself to its own savepoint
// and goes on, the runs of one chunk) they are ordinary savepoints again:
// a return to one gives back its state.
class TWholeTransaction {
 public:
  TWholeTransaction(TPythonConnection* Connection, bool Whole)
      : Jet(Connection ? dynamic_cast<TJetVirtualConnection*>(Connection->CoreConnection()) : nullptr) {
    if (!Jet) return;
    Was = Jet->WholeTransaction();
    Jet->SetWholeTransaction(Whole);
  }
  ~TWholeTransaction() {
    if (Jet) Jet->SetWholeTransaction(Was);
  }
  TWholeTransaction(const TWholeTransaction&) = delete;
  TWholeTransaction& operator=(const TWholeTransaction&) = delete;

 private:
  TJetVirtualConnection* Jet;
  bool Was = false;
};

}  // namespace

void TPythonCursor::AllOrNothing(const std::function<void()>& Fn) {
  TCRTransaction* Trans = FConnection->CoreConnection()->GetInternalTransaction();
  const bool InTrans = Trans->GetInTransaction();
  // A name per nesting level: ROLLBACK TO goes back to the latest savepoint
  // of its name, so an outer level sharing the inner one's name would undo
  // only the inner level's work.
  struct TLevel {
    int32_t& Depth;
    explicit TLevel(int32_t& D) : Depth(++D) {}
    ~TLevel() { --Depth; }
  } Level(FAllOrNothingDepth);
  const std::string Savepoint = "SAVEPOINT_RUNS_" + std::to_string(Level.Depth);
  // Undoes the statement's work after Failure, which is then rethrown.
  auto Undo = [&](std::exception_ptr Failure) {
    try {
      TWithoutInterpreter Unlocked;
      if (InTrans) {
        Trans->RollbackToSavepoint(Savepoint);
        Trans->ReleaseSavepoint(Savepoint);
      } else if (Trans->GetInTransaction()) {
        Trans->Rollback();
      }
    } catch (const std::exception& R) {
      // The work of the statement may still be in the transaction: the
      // program must know, whatever failed first.
      std::string First = "unknown error";
      try {
        std::rethrow_exception(Failure);
      } catch (const std::exception& E) {
        First = E.what();
      } catch (...) {
        StopIfThreadEnding();
      }
      throw Exception(Format("%s; undoing the statement's rows failed too: %s",
                             {First, std::string(R.what())}));
    }
    std::rethrow_exception(Failure);
  };
  {
    TWithoutInterpreter Unlocked;
    if (InTrans) Trans->Savepoint(Savepoint);
    else Trans->StartTransaction();
  }
  try {
    // A transaction of its own is rolled back whole when Fn fails; a
    // savepoint inside a transaction is returned to, and the work goes on.
    TWholeTransaction Whole(FConnection, !InTrans);
    Fn();
  } catch (...) {
    StopIfThreadEnding();
    Undo(std::current_exception());
  }
  if (InTrans) {
    TWithoutInterpreter Unlocked;
    Trans->ReleaseSavepoint(Savepoint);
    return;
  }
  try {
    TWithoutInterpreter Unlocked;
    Trans->Commit();
  } catch (...) {
    StopIfThreadEnding();
    // The transaction is this statement's own: a commit that fails takes it
    // away whole, and the connection goes on as after any failed statement.
    Undo(std::current_exception());
  }
}

namespace {

// The rows of one chunk of an executemany: few enough that their values
// take little memory (some MB), many enough that the batches are few: each
// batch is a statement of the transaction, and the undo records of every
// statement stay until the transaction ends.
constexpr int64_t kManyChunkRows = 65536;

}  // namespace

void TPythonCursor::ExecuteMany(PyObject* It, bool Fresh) {
  int64_t Read = 0;
  int64_t Total = 0;
  auto Chunk = [&](PyObject* List) {
    TPythonParamRows Rows;
    Rows.Keep(List);
    Rows.First = Read;
    PrepareParamRows(Rows, List, true, Read);
    // Reading the rows ran the program's code, which may have closed the
    // cursor or its connection, or run another statement on the cursor.
    CheckExecutionGoesOn();
    Read += Rows.RowCount;
    ExecuteStatement(Rows);
    Total += FRowCount;
  };
  PyObject* First = ReadParamRows(It, kManyChunkRows, 0);
  if (PyList_GET_SIZE(First) < kManyChunkRows) {
    if (PyList_GET_SIZE(First) == 0) {
      Py_DECREF(First);
      // Nothing to execute. A statement that returns rows still names its
      // columns, as after rows that returned none.
      if (FKeptRows.Active() && FRecordSet->FieldDescs && FRecordSet->FieldDescs->Count() > 0) {
        FollowOpenedFields(true);
        FState = psExecuted;
        FRowCount = 0;
        FRowCountKnown = true;
        FRowNumber = 0;
        return;
      }
      FColumnCount = 0;
      FRowCount = 0;
      FRowCountKnown = true;
      FRowNumber = 0;
      FState = psExecuted;
      return;
    }
    Chunk(First);
    return;
  }
  // More rows may follow: the chunks are one statement to the program. A
  // transaction begun for this statement is rolled back whole when it
  // fails; one that holds earlier work keeps it through a savepoint.
  auto All = [&] {
    Chunk(First);
    for (;;) {
      // The program's code that gives the next rows finds the cursor still
      // running, as while it gave the first: no part's rows are fetched
      // before the whole statement has run.
      FState = psPrepared;
      PyObject* Next = ReadParamRows(It, kManyChunkRows, Read);
      if (PyList_GET_SIZE(Next) == 0) {
        Py_DECREF(Next);
        break;
      }
      Chunk(Next);
    }
    FState = psExecuted;
  };
  if (Fresh) {
    // The transaction begun for the statement is rolled back whole when
    // it fails.
    TWholeTransaction Whole(FConnection, true);
    All();
  } else {
    AllOrNothing(All);
  }
  FRowCount = int32_t(std::min<int64_t>(Total, INT32_MAX));
}

namespace {

// The number of the engine's virtual machine steps between two looks for a
// pending signal: often enough that Ctrl-C ends a statement at once, rarely
// enough to cost nothing measurable.
constexpr int kSignalCheckSteps = 10000;

// A pending signal (Ctrl-C) ends the statement: Python's handler raises its
// exception (KeyboardInterrupt), the engine stops with "interrupted". The
// engine calls it while the statement runs without the interpreter lock: it
// takes the lock for the check (the exception stays pending in the thread).
int CheckSignals(void*) {
  const PyGILState_STATE G = EnsureInterpreter();
  const int Stop = PyErr_CheckSignals() < 0 ? 1 : 0;
  PyGILState_Release(G);
  return Stop;
}

// While it lives, the statements of a connection look for signals.
class TSignalWatch {
 public:
  explicit TSignalWatch(TSQLiteConnection* Connection) : FConnection(Connection) {
    if (Linked()) Call(kSignalCheckSteps, CheckSignals);
  }
  ~TSignalWatch() {
    if (Linked()) Call(0, nullptr);
  }
  TSignalWatch(const TSignalWatch&) = delete;
  TSignalWatch& operator=(const TSignalWatch&) = delete;

 private:
  bool Linked() const {
    return FConnection && FConnection->GetAPI() && FConnection->GetDatabaseHandle() &&
           IsEntryLinked(FConnection->GetAPI()->sqlite3_progress_handler);
  }
  void Call(int Steps, int (*Fn)(void*)) {
    FConnection->GetAPI()->sqlite3_progress_handler(FConnection->GetDatabaseHandle(), Steps, Fn,
                                                    nullptr);
  }
  TSQLiteConnection* FConnection;
};

}  // namespace

PyObject* TPythonCursor::ExecuteOperation(std::string_view SQL, bool IsProc, PyObject* Params,
                                          bool Many) {
  TCursorUse Use(*this);
  // Run from Python code that an operation of the connection runs: the
  // connection's use was this thread's before this one took it.
  const bool Within = FConnection && Use.Nested();
  TCursorBusy Busy(*this, true);
  // Once this execution ends, the parameter buffer is given back to the
  // size it used. An execution that an operation of this cursor runs (a
  // value's conversion) leaves the buffer to that operation, which may be
  // reading from it.
  struct TShrinkAtEnd {
    TPythonCursor& Cursor;
    const bool Outermost;
    ~TShrinkAtEnd() {
      if (Outermost) Cursor.ShrinkBuffer();
    }
  } ShrinkAtEnd{*this, FBusy == 1};
  TPythonConnection* Conn = FConnection;
  // Run from the program's code that another execution runs (its rows'
  // iterator, a value's conversion), whose transaction or savepoint would
  // take this statement's changes with it when it fails.
  const bool InsideExecution = Within && Conn && Conn->Executing();
  struct TExecution {
    TPythonConnection* C;
    explicit TExecution(TPythonConnection* AC) : C(AC) {
      if (C) C->BeginExecution();
    }
    ~TExecution() {
      if (C) C->EndExecution();
    }
  } Execution(Conn);
  bool Implicit = false;
  bool Done = false;
  PyObject* Result = nullptr;
  try {
    std::string ProcText;
    if (IsProc) {
      // The engine has no stored procedures: a feature it lacks, not a
      // failure of the operation.
      try {
        ProcText = FRecordSet->GetCommand()->CreateProcCall(std::string(SQL), false, false);
      } catch (const EPythonDbError&) {
        throw;
      } catch (const std::exception& E) {
        throw EPythonNotSupportedError(E.what());
      }
    }
    // A statement that begins or ends a transaction or a savepoint would
    // end or split the transaction under the operation that runs this one.
    if (Within && !IsProc) {
      const std::string Verb = FindStatementVerb(SQL.data(), SQL.data() + SQL.size()).Word;
      if (Verb == "BEGIN" || Verb == "COMMIT" || Verb == "END" || Verb == "ROLLBACK" ||
          Verb == "SAVEPOINT" || Verb == "RELEASE")
        Conn->CheckTransactionMayEnd("run " + Verb);
    }
    // The rows an earlier executemany kept go with any new statement.
    if (FKeptRows.Active()) FKeptRows.Clear();
    PrepareSQL(IsProc ? ProcText : SQL);
    if (InsideExecution && (FStatementKnown ? FStatementWrites : !IsRowsReturned()))
      Conn->CheckTransactionMayEnd("run a statement that changes data");
    if (Many && IsRowsReturned()) {
      // Every row runs, as each would alone, or none: a statement that
      // writes runs for each row and the rows each returns are kept, in
      // order; a query is refused before anything runs.
      if (!FStatementKnown || !FStatementWrites)
        throw EPythonProgrammingError("executemany runs statements that change data; "
                                      "a statement that only returns rows runs with execute");
      FKeptRows.Start();
      FKeptForMany = true;
    } else if (!Many && IsRowsReturned() && FStatementKnown && FStatementWrites &&
               (StatementInserts() || FRecordSet->GetCommand()->IsValidBatchSQL())) {
      // One execution of a statement that writes and returns rows reads
      // them all as it runs, so that a row that cannot be read undoes the
      // write instead of failing a later fetch while the write stays.
      FKeptRows.Start();
      FKeptForMany = false;
    }
    // Every execution of a statement that may write (INSERT ... RETURNING
    // and a WITH that changes data too) or that returns no rows runs inside
    // the implicit transaction when Autocommit is off, the repeated ones
    // too; one that only reads does while an SQLite file is attached.
    Implicit = Conn->BeginImplicitTransaction(!IsRowsReturned() ||
                                              (FStatementKnown && FStatementWrites));
    TPythonParamRows OwnRows;
    struct TSingle {
      TPythonCursor& C;
      const bool Shared;
      explicit TSingle(TPythonCursor& AC) : C(AC), Shared(!AC.FSingleRowsBusy) {
        if (Shared) C.FSingleRowsBusy = true;
      }
      ~TSingle() {
        if (!Shared) return;
        C.FSingleRows.Release();
        C.FSingleRowsBusy = false;
      }
    } Single(*this);
    TPythonParamRows& Rows = Single.Shared ? FSingleRows : OwnRows;
    Rows.RowCount = 1;
    // Without values there are no entries (kept ones are an earlier call's).
    if (!Params) Rows.Params.clear();
    // A parameter without a value is an error, not a NULL that changes the
    // answer.
    if (!Params && FRecordSet->GetCommand()->GetParams().Count() > 0)
      throw Exception("incorrect number of parameter values");
    const bool Chunked = Params && Many && (!IsRowsReturned() || FKeptRows.Active());
    if (Chunked) {
      // Read, bound and run below, a chunk at a time.
    } else if (Params && Many) {
      PyObject* List = ReadParamRows(Params, INT64_MAX, 0);
      Rows.Keep(List);
      PrepareParamRows(Rows, List, true);
    } else if (Params) {
      // An iterator is read to its end and an array.array taken as its
      // values; any other sequence or mapping is a row, anything else the
      // one value of the row.
      const TPythonType K = GetPythonType(Params);
      PyObject* Row = nullptr;
      if (K == ptIterator || K == ptArray) {
        TPythonSequence Seq(Params);
        Row = Seq.Obj();
        Py_XINCREF(Row);
      } else if (PyDict_Check(Params) || PyTuple_Check(Params) || PyList_Check(Params)) {
        // The caller's own row, alive for the whole call: used as it is.
        PrepareParamRows(Rows, Params, false);
        Row = nullptr;
      } else {
        Row = ParamRowObject(Params);
        // An error of the row's own code (its __len__, its keys) is the
        // program's, and reaches it as itself.
        if (!Row && PyErr_Occurred()) ThrowPythonError();
        if (!Row) {
          Row = Params;
          Py_INCREF(Row);
        }
      }
      if (Row) {
        Rows.Keep(Row);
        PrepareParamRows(Rows, Row, false);
      }
    }
    // Reading the values ran the program's code, which may have closed the
    // cursor or its connection, or run another statement on the cursor.
    CheckExecutionGoesOn();
    TSignalWatch Watch(StatementConnection());
    if (Chunked) {
      ExecuteMany(Params, Implicit);
    } else if (Many && Rows.RowCount == 0) {
      // Nothing to execute.
      FColumnCount = 0;
      FRowCount = 0;
      FRowCountKnown = true;
      FRowNumber = 0;
      FState = psExecuted;
    } else {
      ExecuteStatement(Rows);
    }
    if (IsRowsReturned() && FDescription) {
      if (PyObject* Self = GetPyObject()) SetDescriptionMember(Self, FDescription->Obj());
    }
    Result = GetPyObject();
    Py_XINCREF(Result);
    Done = true;
  } catch (const ESeveralStatements& E) {
    RaiseException(ErrorHandler(), "ProgrammingError", E);
  } catch (...) {
    StopIfThreadEnding();
    // A statement that a signal ended reports the signal's exception (a
    // KeyboardInterrupt), not the engine's "interrupted".
    if (!PyErr_Occurred()) RaiseCurrentException(ErrorHandler(), "OperationalError");
  }
  if (Implicit) {
    try {
      if (Done) Conn->AfterExecute();
      else Conn->AfterExecuteError(Many);
    } catch (...) {
      StopIfThreadEnding();
      if (Done) {
        Done = false;
        Py_CLEAR(Result);
        RaiseCurrentException(ErrorHandler(), "OperationalError");
      }
    }
  }
  // A statement that failed, wherever it failed, counted nothing and made
  // no row: its count is unknown (-1) and it has no row id, whatever the
  // statement before it reported.
  if (!Done) {
    FRowCount = -1;
    FRowCountKnown = true;
    FLastRowId = 0;
    // Nor are the rows of the executions before the failing one left to
    // fetch: their work is undone.
    FKeptRows.Clear();
    // A part that ran before the failing one left the cursor executed: it
    // is not, as after a failure in the first part.
    if (FState == psExecuted) FState = psPrepared;
  }
  if (Result && !Conn->WarnOfFiles()) Py_CLEAR(Result);
  return Result;
}

int32_t TPythonCursor::CalcRowCount() {
  TCursorUse Use(*this);
  if (IsRowsReturned() && !FRowCountKnown) {
    Variant V;
    FRecordSet->GetProp(pcFetchAll, V);
    if (V.AsBoolean()) FRowCount = FRecordSet->GetRecordCount();
    else FRowCount = -1;
  }
  return FRowCount;
}

}  // namespace ax
