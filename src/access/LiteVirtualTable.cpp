// The virtual-table module "LiteModule" and its callbacks.
//
// No C++ exception crosses into the engine. Connecting a table, xFilter and
// xUpdate turn a failure into a result code with a copy of the message in
// engine memory (19 for a rule violation or an argument that does not
// convert, else 1). Every other callback keeps the exception on the
// connection and answers SQLITE_ERROR; the connection raises it again, with
// its own class and message, when the engine call returns.
#include "access/LiteVirtualTable.h"

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "access/AggregateShape.h"
#include "access/CRVirtualConnection.h"
#include "core/CRDataTypeCodes.h"
#include "core/CREncoding.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.h"

namespace ax {

namespace {

TSQLiteVirtualTable* TableOf(sqlite3_vtab* V) {
  return reinterpret_cast<TLiteEngineTable*>(V)->Self;
}
TSQLiteVirtualTableCursor* CursorOf(sqlite3_vtab_cursor* C) {
  return reinterpret_cast<TLiteEngineCursor*>(C)->Self;
}

// A NUL-terminated copy in engine memory, which the engine frees.
char* EngineCopy(TSQLite3API& A, const std::string& S) {
  auto* P = static_cast<char*>(A.sqlite3_malloc(int(S.size() + 1)));
  if (P) {
    std::memcpy(P, S.data(), S.size());
    P[S.size()] = 0;
  }
  return P;
}

// Runs the body of a callback that converts no failure into a result code of
// its own: the exception waits on the connection (see the unit's notes).
// The exception and its message are made only when the body fails (the
// engine calls the row callbacks once per row).
int CallbackFailed(TSQLiteVirtualTable* T, std::exception_ptr E) noexcept {
  std::string Msg;
  CatchAll([&] { std::rethrow_exception(E); }, nullptr, &Msg);
  CatchAll([&] {
    // A stored value that no value of the engine can be (a text holding
    // half a surrogate pair) is a fault of the data, as a value the column
    // refuses on write is.
    try {
      std::rethrow_exception(E);
    } catch (const std::exception& X) {
      if (T->GetErrorCode(X) == SQLITE_MISMATCH)
        E = std::make_exception_ptr(ESQLiteError(SQLITE_MISMATCH, Msg));
    } catch (...) {
    }
    T->LiteConnection().SetCallbackError(E);
    T->SetErrorMessage(Msg);
  });
  return SQLITE_ERROR;
}

template <class F>
int Guarded(TSQLiteVirtualTable* T, F&& Fn) noexcept {
  try {
    Fn();
    return SQLITE_OK;
  } catch (...) {
    return CallbackFailed(T, std::current_exception());
  }
}

int ConnectBody(void* Aux, int Argc, const char* const* Argv, sqlite3_vtab** Out,
                char** Err) noexcept {
  *Out = nullptr;
  if (Err) *Err = nullptr;
  auto* M = static_cast<TSQLiteModule*>(Aux);
  int Result = SQLITE_ERROR;
  std::exception_ptr E;
  std::string Msg;
  bool Done = CatchAll(
      [&] {
        std::vector<std::string> Args;
        for (int I = 0; I < Argc; ++I) Args.emplace_back(Argv[I] ? Argv[I] : "");
        TSQLiteVirtualTable* T = M->CreateTable(Args);
        if (T) {
          *Out = &T->Engine.VTab;
          Result = SQLITE_OK;
        }
      },
      &E, &Msg);
  if (Done) return Result;
  try {
    std::rethrow_exception(E);
  } catch (const ESQLiteError& X) {
    Result = X.ErrorCode ? X.ErrorCode : SQLITE_ERROR;
  } catch (...) {
    Result = SQLITE_ERROR;
  }
  if (Err) CatchAll([&] { *Err = EngineCopy(*M->Connection->GetAPI(), Msg); });
  return Result;
}

int xCreate(sqlite3*, void* Aux, int Argc, const char* const* Argv, sqlite3_vtab** Out,
            char** Err) {
  return ConnectBody(Aux, Argc, Argv, Out, Err);
}
int xConnect(sqlite3*, void* Aux, int Argc, const char* const* Argv, sqlite3_vtab** Out,
             char** Err) {
  return ConnectBody(Aux, Argc, Argv, Out, Err);
}
int xBestIndex(sqlite3_vtab* V, sqlite3_index_info* Info) {
  TSQLiteVirtualTable* T = TableOf(V);
  return Guarded(T, [&] { T->BestIndex(Info); });
}
int xDisconnect(sqlite3_vtab*) { return SQLITE_OK; }
int xDestroy(sqlite3_vtab* V) {
  TSQLiteVirtualTable* T = TableOf(V);
  return Guarded(T, [&] { T->Release(); });
}
int xOpen(sqlite3_vtab* V, sqlite3_vtab_cursor** Out) {
  TSQLiteVirtualTable* T = TableOf(V);
  *Out = nullptr;
  return Guarded(T, [&] { T->Open(Out); });
}
int xClose(sqlite3_vtab_cursor* C) {
  TSQLiteVirtualTableCursor* Cur = CursorOf(C);
  TSQLiteVirtualTable* T = Cur->Table;
  return Guarded(T, [&] { T->Close(Cur); });
}
int xFilter(sqlite3_vtab_cursor* C, int IdxNum, const char*, int Argc, sqlite3_value** Argv) {
  return CursorOf(C)->Filter(IdxNum, Argc, Argv);
}
int xNext(sqlite3_vtab_cursor* C) {
  TSQLiteVirtualTableCursor* Cur = CursorOf(C);
  return Guarded(Cur->Table, [&] { Cur->Next(); });
}
int xEof(sqlite3_vtab_cursor* C) {
  TSQLiteVirtualTableCursor* Cur = CursorOf(C);
  bool End = true;
  if (Guarded(Cur->Table, [&] { End = Cur->Eof(); }) != SQLITE_OK) return 1;
  return End ? 1 : 0;
}
// A column's value handed to the engine, a failure kept for it; out of
// line, so that the calls answered at once in xColumn set up nothing.
[[gnu::noinline]] int GuardedColumn(TSQLiteVirtualTableCursor* Cur, sqlite3_context* Ctx, int Column) {
  return Guarded(Cur->Table, [&] { Cur->GetColumn(Ctx, Column); });
}
int xColumn(sqlite3_vtab_cursor* C, sqlite3_context* Ctx, int Column) {
  TSQLiteVirtualTableCursor* Cur = CursorOf(C);
  // A column an UPDATE leaves as it is gets nothing (the source keeps its
  // value): most columns of most updates, answered first.
  if (Cur->Data && Cur->Data->KeepsUnchangedValues && Cur->Api->sqlite3_vtab_nochange(Ctx))
    return SQLITE_OK;
  return GuardedColumn(Cur, Ctx, Column);
}
int xRowid(sqlite3_vtab_cursor* C, sqlite3_int64* Id) {
  TSQLiteVirtualTableCursor* Cur = CursorOf(C);
  return Guarded(Cur->Table, [&] { *Id = Cur->GetRowId(); });
}
int xUpdate(sqlite3_vtab* V, int Argc, sqlite3_value** Argv, sqlite3_int64* Id) {
  return TableOf(V)->Update(Argc, Argv, Id);
}
int xBegin(sqlite3_vtab* V) {
  TSQLiteVirtualTable* T = TableOf(V);
  return Guarded(T, [&] { T->BeginTransaction(); });
}
int xSync(sqlite3_vtab* V) {
  TSQLiteVirtualTable* T = TableOf(V);
  return Guarded(T, [&] { T->Sync(); });
}
int xCommit(sqlite3_vtab* V) {
  TSQLiteVirtualTable* T = TableOf(V);
  return Guarded(T, [&] { T->Commit(); });
}
int xRollback(sqlite3_vtab* V) {
  TSQLiteVirtualTable* T = TableOf(V);
  return Guarded(T, [&] { T->Rollback(); });
}
// No function is overloaded: the engine's own glob, regexp and the rest run.
int xFindFunction(sqlite3_vtab*, int, const char*, void (**)(sqlite3_context*, int, sqlite3_value**),
                  void**) {
  return 0;
}
int xRename(sqlite3_vtab*, const char*) { return SQLITE_OK; }
// Savepoint levels: the engine opens one for each SAVEPOINT and around a
// statement that writes several rows inside a transaction, and returns to
// it when the statement fails; every table of the transaction hears of
// each level (a table joining later hears of the innermost one only).
int xSavepoint(sqlite3_vtab* V, int Level) {
  TSQLiteVirtualTable* T = TableOf(V);
  return Guarded(T, [&] { T->Savepoint(Level); });
}
int xRelease(sqlite3_vtab* V, int Level) {
  TSQLiteVirtualTable* T = TableOf(V);
  return Guarded(T, [&] { T->ReleaseSavepoint(Level); });
}
int xRollbackTo(sqlite3_vtab* V, int Level) {
  TSQLiteVirtualTable* T = TableOf(V);
  return Guarded(T, [&] { T->RollbackToSavepoint(Level); });
}

TExpressionType OperationOf(unsigned char Op) {
  switch (Op) {
    case SQLITE_INDEX_CONSTRAINT_EQ: return ntEqual;
    case SQLITE_INDEX_CONSTRAINT_GT: return ntMore;
    case SQLITE_INDEX_CONSTRAINT_LE: return ntLessEqual;
    case SQLITE_INDEX_CONSTRAINT_LT: return ntLess;
    case SQLITE_INDEX_CONSTRAINT_GE: return ntMoreEqual;
    case SQLITE_INDEX_CONSTRAINT_NE: return ntNoEqual;
    case SQLITE_INDEX_CONSTRAINT_ISNOTNULL: return ntIsNotNull;
    case SQLITE_INDEX_CONSTRAINT_ISNULL: return ntIsNull;
    case SQLITE_INDEX_CONSTRAINT_IS: return ntIs;
    case SQLITE_INDEX_CONSTRAINT_ISNOT: return ntIsNot;
    // A LIKE of two arguments (one with ESCAPE never reaches a plan).
    case SQLITE_INDEX_CONSTRAINT_LIKE: return ntLike;
    default: return ntUnknown;
  }
}

bool IsKeyOperation(TExpressionType Op) {
  return Op == ntEqual || Op == ntMore || Op == ntLess || Op == ntMoreEqual || Op == ntLessEqual;
}

// The literal lead of Pattern, a constant of the statement, into Prefix,
// where Pattern is one or more printable ASCII characters that are no
// wildcard, then '%' once or more, within the engine's limit on a
// pattern's length (past it the engine's LIKE fails). The engine's LIKE of
// such a pattern holds exactly for the texts whose first characters are
// those, each itself or (an ASCII letter, where LIKE folds case) its other
// case: a source can decide it from the text's leading bytes alone.
bool LiteralPrefixOfPattern(TSQLite3API& A, sqlite3_value* Pattern, std::string& Prefix) {
  if (!Pattern || !IsEntryLinked(A.sqlite3_value_type) || !IsEntryLinked(A.sqlite3_value_text) ||
      !IsEntryLinked(A.sqlite3_value_bytes) || !IsEntryLinked(A.sqlite3_limit) ||
      A.sqlite3_value_type(Pattern) != SQLITE_TEXT)
    return false;
  const unsigned char* Text = A.sqlite3_value_text(Pattern);
  const int Length = A.sqlite3_value_bytes(Pattern);
  if (!Text || Length <= 0 ||
      Length > A.sqlite3_limit(A.Handle, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))
    return false;
  int Lead = 0;
  while (Lead < Length && Text[Lead] >= 0x20 && Text[Lead] <= 0x7E && Text[Lead] != '%' &&
         Text[Lead] != '_')
    ++Lead;
  if (Lead == 0 || Lead == Length) return false;
  for (int I = Lead; I < Length; ++I)
    if (Text[I] != '%') return false;
  Prefix.assign(reinterpret_cast<const char*>(Text), size_t(Lead));
  return true;
}

// Whether Value, a constant of the statement, is the text Expected.
bool IsConstantText(TSQLite3API& A, sqlite3_value* Value, const std::string& Expected) {
  if (!Value || A.sqlite3_value_type(Value) != SQLITE_TEXT) return false;
  const unsigned char* Text = A.sqlite3_value_text(Value);
  const int Length = A.sqlite3_value_bytes(Value);
  return Text && size_t(Length) == Expected.size() &&
         std::memcmp(Text, Expected.data(), Expected.size()) == 0;
}

}  // namespace

void ReleaseVirtualValue(TVirtualValue& V) noexcept {
  if (V.ValueType != vrBlob) return;
  CatchAll([&] {
    if (V.Value.VarType() == varSharedObject) {
      TSharedObject* O = TSharedObject::FromVariant(V.Value);
      if (O) O->Release();
    }
    V.Value = Variant::Null();
    V.ValueType = vrNull;
  });
}

// ---------------------------------------------------------------------------
// TSQLiteVirtualTables

TSQLiteVirtualTable* TSQLiteVirtualTables::Find(const std::string& Schema,
                                                const std::string& Name) const {
  for (const auto& T : Items_)
    if (SameText(T->SchemaName, Schema) && SameText(T->TableName, Name)) return T.get();
  return nullptr;
}

TSQLiteVirtualTable* TSQLiteVirtualTables::Add(std::unique_ptr<TSQLiteVirtualTable> Table) {
  Items_.push_back(std::move(Table));
  return Items_.back().get();
}

void TSQLiteVirtualTables::Remove(TSQLiteVirtualTable* Table) {
  for (auto It = Items_.begin(); It != Items_.end(); ++It)
    if (It->get() == Table) {
      Items_.erase(It);
      return;
    }
}

void TSQLiteVirtualTables::Clear() {
  // Aliases read their source's data: free from the last to the first.
  while (!Items_.empty()) Items_.pop_back();
}

// ---------------------------------------------------------------------------
// TSQLiteModule

TSQLiteModule::TSQLiteModule(TCRVirtualConnection* AConnection, std::string AName)
    : Connection(AConnection),
      Tables(std::make_unique<TSQLiteVirtualTables>()),
      MainTables(std::make_unique<TSQLiteVirtualTables>()),
      Name(std::move(AName)) {}

TSQLiteModule::~TSQLiteModule() {
  // Aliases first: they refer to the registered tables.
  MainTables->Clear();
  Tables->Clear();
}

void TSQLiteModule::Register() {
  Module = sqlite3_module{};
  // Version 2: the engine calls the savepoint callbacks, so that a failed
  // statement and a rollback to a savepoint reach the sources.
  Module.iVersion = 2;
  Module.xCreate = xCreate;
  Module.xConnect = xConnect;
  Module.xBestIndex = xBestIndex;
  Module.xDisconnect = xDisconnect;
  Module.xDestroy = xDestroy;
  Module.xOpen = xOpen;
  Module.xClose = xClose;
  Module.xFilter = xFilter;
  Module.xNext = xNext;
  Module.xEof = xEof;
  Module.xColumn = xColumn;
  Module.xRowid = xRowid;
  Module.xUpdate = xUpdate;
  Module.xBegin = xBegin;
  Module.xSync = xSync;
  Module.xCommit = xCommit;
  Module.xRollback = xRollback;
  Module.xFindFunction = xFindFunction;
  Module.xRename = xRename;
  Module.xSavepoint = xSavepoint;
  Module.xRelease = xRelease;
  Module.xRollbackTo = xRollbackTo;
  std::string EngineName;
  Connection->EncodeString(EngineName, Name);
  TSQLite3API& A = *Connection->GetAPI();
  Connection->Check(A.sqlite3_create_module(A.Handle, EngineName.c_str(), &Module, this));
}

TSQLiteVirtualTable* TSQLiteModule::CreateTable(const std::vector<std::string>& Args) {
  if (Args.size() < 3) throw Exception("Invalid virtual table arguments");
  // The engine hands over the table's name itself, without quoting.
  const std::string Name = Connection->QuotedAsStored(Args[2]);
  TSQLiteVirtualTable* Table = nullptr;
  std::string SearchSchema;
  if (LowerCase(Args[1]) != "main") {
    SearchSchema = Connection->Quoted(Args[1]);
    Table = Tables->Find(SearchSchema, Name);
  } else {
    SearchSchema = Connection->SchemaKey(Connection->MainSchema);
    TSQLiteVirtualTable* Source = Tables->Find(SearchSchema, Name);
    if (Source) {
      if (SearchSchema.empty()) {
        // Registered for the main database itself: the table is its own entry.
        Table = Source;
      } else {
        std::unique_ptr<TSQLiteVirtualTable> Alias =
            Connection->GetVirtualTableClass().Create(this, "main", Name);
        Alias->SetSource(Source);
        Table = MainTables->Add(std::move(Alias));
      }
    }
  }
  if (!Table) throw Exception(Format(STableWasNotFound, {SearchSchema, Name}));
  Table->Engine.Self = Table;
  Table->Declare();
  return Table;
}

// ---------------------------------------------------------------------------
// TSQLiteVirtualTable

TSQLiteVirtualTable::TSQLiteVirtualTable(TSQLiteModule* AModule, const std::string& ASchema,
                                         const std::string& AName)
    : Module(AModule), SchemaName(ASchema), TableName(AName) {
  Engine.Self = this;
}

TSQLiteVirtualTable::~TSQLiteVirtualTable() { Cursors.clear(); }

TSQLiteConnection& TSQLiteVirtualTable::LiteConnection() const { return *Module->Connection; }
TSQLite3API& TSQLiteVirtualTable::API() const { return *Module->Connection->GetAPI(); }

TVirtualData* TSQLiteVirtualTable::GetVirtualData() {
  // Aliases point at registered tables, which are never aliases themselves.
  return Source ? Source->Data_.get() : Data_.get();
}

TSQLiteVirtualTableCursorClass TSQLiteVirtualTable::GetCursorClass() {
  return ClassRefOf<TSQLiteVirtualTableCursor, TSQLiteVirtualTableCursor, TSQLiteVirtualTable*>();
}

int32_t TSQLiteVirtualTable::GetErrorCode(const std::exception&) { return SQLITE_ERROR; }

bool TSQLiteVirtualTable::IsConflict(const std::exception&) { return true; }

bool TSQLiteVirtualTable::IsResolvable(const std::exception&) { return true; }

void TSQLiteVirtualTable::Declare() {
  TCRVirtualConnection& C = *Module->Connection;
  if (!Source) Data_->Prepare(C.SpecificTypes.get());
  TVirtualData* D = GetVirtualData();
  if (!D) throw Exception("Virtual table has no data");
  if (D->Fields.empty()) {
    TVirtualFieldDesc F;
    F.Name = "_id";
    F.DataType = tcWideStr;
    F.Length = 24;
    F.IsKey = true;
    D->Fields.push_back(F);
  }
  std::string SQL;
  D->GetCreateTableSQL(SQL);
  if (SQL.empty()) return;
  std::string Engine8;
  C.EncodeString(Engine8, SQL);
  TSQLite3API& A = API();
  C.Check(A.sqlite3_declare_vtab(A.Handle, Engine8.c_str()));
  C.Check(A.sqlite3_vtab_config(A.Handle, SQLITE_VTAB_CONSTRAINT_SUPPORT, 1));
}

void TSQLiteVirtualTable::ResetValue(TVirtualValue& V) {
  // Field by field: a fresh value (each column of every written row) has
  // nothing to free, and a whole new value would be built and moved in.
  V.ValueType = vrNull;
  if (!V.Value.IsEmpty()) V.Value.Clear();
  V.IntValue = 0;
  V.FloatValue = 0;
  V.AnsiStrValue.clear();
  V.WideStrValue.clear();
  V.State = vsNone;
  if (!V.Extra.IsEmpty()) V.Extra.Clear();
  V.Unchanged = false;
  V.FromBind = false;
  V.EngineText = nullptr;
  V.EngineTextLength = 0;
  V.GuidParameter = false;
  V.NumberOrDateParameter = false;
  V.GuidUndecided = false;
  V.NaNUndecided = false;
  V.CopiedNaNUndecided = false;
}

void TSQLiteVirtualTable::ReadValue(TVirtualValue& V, sqlite3_value* Value) {
  TSQLite3API& A = API();
  TSQLiteConnection& C = LiteConnection();
  const int Type = A.sqlite3_value_type(Value);
  // A number over a value without texts (most often the number of the row
  // written before) is set field by field, the value replaced in one move.
  if ((Type == SQLITE_INTEGER || Type == SQLITE_FLOAT) && V.AnsiStrValue.empty() &&
      V.WideStrValue.empty() && V.Extra.IsEmpty()) {
    V.IntValue = 0;
    V.FloatValue = 0;
    if (Type == SQLITE_INTEGER) {
      V.ValueType = vrInteger;
      V.IntValue = A.sqlite3_value_int64(Value);
      V.Value.SetNumber(V.IntValue);
    } else {
      V.ValueType = vrFloat;
      V.FloatValue = A.sqlite3_value_double(Value);
      V.Value.SetNumber(V.FloatValue);
    }
    V.State = vsNone;
    V.Unchanged = false;
    V.EngineText = nullptr;
    V.EngineTextLength = 0;
    return;
  }
  ResetValue(V);
  switch (Type) {
    case SQLITE_INTEGER:
      V.ValueType = vrInteger;
      V.IntValue = A.sqlite3_value_int64(Value);
      V.Value = V.IntValue;
      break;
    case SQLITE_FLOAT:
      V.ValueType = vrFloat;
      V.FloatValue = A.sqlite3_value_double(Value);
      V.Value = V.FloatValue;
      break;
    case SQLITE_TEXT: {
      const char* P = reinterpret_cast<const char*>(A.sqlite3_value_text(Value));
      V.EngineText = P;
      V.EngineTextLength = P ? size_t(std::max(0, A.sqlite3_value_bytes(Value))) : 0;
      if (C.UseUnicode) {
        V.ValueType = vrWideString;
        // The text is taken by its length: a U+0000 inside it is a character
        // of the value, not its end.
        const int N = P ? A.sqlite3_value_bytes(Value) : 0;
        V.WideStrValue = Utf8ToUtf16(reinterpret_cast<const uint8_t*>(P), size_t(std::max(0, N)));
        V.Value = V.WideStrValue;
      } else {
        V.ValueType = vrAnsiString;
        if (!P) {
          V.AnsiStrValue.clear();
        } else if (C.AnsiText) {
          V.AnsiStrValue.assign(P, size_t(std::max(0, A.sqlite3_value_bytes(Value))));
        } else {
          V.AnsiStrValue.assign(P, size_t(std::max(0, A.sqlite3_value_bytes(Value))));
        }
        V.Value = V.AnsiStrValue;
      }
      break;
    }
    case SQLITE_BLOB: {
      // An empty blob is a value (b''), not NULL.
      const int N = std::max(0, A.sqlite3_value_bytes(Value));
      const void* P = N > 0 ? A.sqlite3_value_blob(Value) : nullptr;
      // A blob that cannot be filled fails the call: it must never reach
      // the source as NULL.
      if (N > 0 && !P) throw Exception("Cannot read blob argument");
      auto* B = new TBlob();
      try {
        if (N > 0) B->Write(0, N, P);
      } catch (...) {
        B->Release();
        throw;
      }
      V.ValueType = vrBlob;
      B->ToVariant(V.Value);
      break;
    }
    default: break;
  }
}

void TSQLiteVirtualTable::SetErrorMessage(const std::string& Text) {
  std::string Engine8;
  LiteConnection().EncodeString(Engine8, Text);
  TSQLite3API& A = API();
  // The engine takes (and frees) the message after every call, so the field
  // is empty here.
  Engine.VTab.zErrMsg = EngineCopy(A, Engine8);
}

bool TSQLiteVirtualTable::IsNamed(const std::string& Schema, const std::string& Table) {
  if (!Module || !Module->Connection) return false;
  TCRVirtualConnection& C = *Module->Connection;
  // An unqualified name is the main database's (where the views are too,
  // so a view of that name is no table of ours); the table alone sees the
  // planning.
  const std::string Own = C.UnquotedName(SchemaName);
  const bool MainAlias = SameText(Own, "main");
  if (Schema.empty() ? !MainAlias
                     : !(SameText(Schema, Own) || (MainAlias && SameText(Schema, "main"))))
    return false;
  return SameText(Table, C.UnquotedName(TableName));
}

bool TSQLiteVirtualTable::CompilingWritesThis() {
  if (!Module || !Module->Connection) return false;
  const auto* Written = Module->Connection->CompilingWrittenTable();
  return Written && IsNamed(Written->first, Written->second);
}

bool TSQLiteVirtualTable::CompilingOnlyReads() {
  // A statement planned again is compiled without its text: it may write.
  return Module && Module->Connection && ReadsOnlyText(Module->Connection->CompilingText());
}

bool TSQLiteVirtualTable::CompilingCountsDistinct() {
  if (!Module || !Module->Connection) return false;
  const TColumnAggregate* Read = Module->Connection->CompilingAggregate();
  if (!Read || Read->Kind != TColumnAggregate::akCountDistinct || !Read->TermsOnly ||
      !IsNamed(Read->Schema, Read->Table))
    return false;
  const TColumnAggregate& M = *Read;
  // The column counted and those compared are the table's own: a name of
  // none (the rowid, which the engine reads beside the columns) refuses.
  TVirtualData* D = GetVirtualData();
  auto IsField = [&](const std::string& Name) {
    for (const TVirtualFieldDesc& F : D->Fields)
      if (SameText(F.Name, Name)) return true;
    return false;
  };
  if (!IsField(M.Column)) return false;
  for (const TColumnAggregate::TTerm& Term : M.Terms)
    if (!IsField(Term.Column)) return false;
  return true;
}

int32_t TSQLiteVirtualTable::MinMaxColumnOf(sqlite3_index_info* Info,
                                            const TVirtualConstraint& Plan, bool& Min,
                                            bool& Exact) {
  Min = false;
  Exact = false;
  if (!Module || !Module->Connection) return -1;
  const TColumnAggregate* Read = Module->Connection->CompilingAggregate();
  if (!Read || (Read->Kind != TColumnAggregate::akMin && Read->Kind != TColumnAggregate::akMax))
    return -1;
  const TColumnAggregate& M = *Read;
  if (!IsNamed(M.Schema, M.Table)) return -1;
  TVirtualData* D = GetVirtualData();
  int32_t Column = -1;
  for (size_t I = 0; I < D->Fields.size(); ++I)
    if (SameText(D->Fields[I].Name, M.Column)) {
      Column = int32_t(I);
      break;
    }
  if (Column < 0) return -1;
  // Each term of the condition is one used item, and each used item a term.
  if (M.TermsOnly) {
    auto FieldOf = [&](const std::string& Name) {
      for (size_t I = 0; I < D->Fields.size(); ++I)
        if (SameText(D->Fields[I].Name, Name)) return int32_t(I);
      return int32_t(-1);
    };
    auto OperationOfText = [](const std::string& Op) {
      return Op == "=" || Op == "==" ? ntEqual
             : Op == "<"            ? ntLess
             : Op == "<="           ? ntLessEqual
             : Op == ">"            ? ntMore
             : Op == ">="           ? ntMoreEqual
                                    : ntNoEqual;
    };
    std::vector<char> Matched(Plan.Items.size(), 0);
    size_t Used = 0;
    for (const TVirtualConstraintItem& It : Plan.Items) Used += It.FieldIndex != VirtualUnusedField;
    bool All = Used == M.Terms.size();
    for (const TColumnAggregate::TTerm& Term : M.Terms) {
      if (!All) break;
      const int32_t Field = FieldOf(Term.Column);
      const TExpressionType Op = OperationOfText(Term.Op);
      All = false;
      for (size_t I = 0; I < Plan.Items.size(); ++I) {
        const TVirtualConstraintItem& It = Plan.Items[I];
        if (Matched[I] || It.FieldIndex != Field || Field < 0 || It.Operation != Op) continue;
        const bool Number =
            It.Value.ValueType == vrInteger ||
            (It.Value.ValueType == vrFloat && !std::isnan(It.Value.FloatValue));
        if (!Number || !D->ReadsValueAsNumber(Field)) continue;
        Matched[I] = 1;
        All = true;
        break;
      }
    }
    Exact = All;
  }
  // The order the engine asks for is the aggregate's: max() descending;
  // min() ascending with NULL last, which it never hands over, or plain
  // ascending where the column cannot be NULL.
  const bool Asked = Info->nOrderBy == 1 && Info->aOrderBy[0].iColumn == Column;
  if (M.Kind == TColumnAggregate::akMax) return Asked && Info->aOrderBy[0].desc ? Column : -1;
  if (Info->nOrderBy == 0 || (Asked && !Info->aOrderBy[0].desc)) {
    Min = true;
    return Column;
  }
  return -1;
}

bool TSQLiteVirtualTable::PlansOrBranch(sqlite3_index_info* Info) {
  TSQLite3API& A = API();
  const bool ListsKnown = IsEntryLinked(A.sqlite3_vtab_in);
  std::vector<std::pair<int, int>> Order;
  for (int I = 0; I < Info->nOrderBy; ++I)
    Order.emplace_back(Info->aOrderBy[I].iColumn, Info->aOrderBy[I].desc);
  std::vector<std::tuple<int, int, bool>> Conditions;
  for (int I = 0; I < Info->nConstraint; ++I)
    Conditions.emplace_back(Info->aConstraint[I].iColumn, Info->aConstraint[I].op,
                            ListsKnown && A.sqlite3_vtab_in(Info, I, -1));
  std::sort(Conditions.begin(), Conditions.end());
  TOrderedPlanning& P = OrderedPlanning_;
  const uint64_t Statement =
      Module && Module->Connection ? Module->Connection->StatementsCompiled() : 0;
  if (!P.Active || P.Statement != Statement || P.ColumnsUsed != Info->colUsed || P.Order != Order) {
    P.Active = true;
    P.Statement = Statement;
    P.ColumnsUsed = Info->colUsed;
    P.Order = std::move(Order);
    P.Conditions = std::move(Conditions);
    return false;
  }
  return !std::includes(P.Conditions.begin(), P.Conditions.end(), Conditions.begin(),
                        Conditions.end());
}

std::atomic<int64_t> TSQLiteVirtualTable::ListTextsRead{0};

const TInListLengths* TSQLiteVirtualTable::CompilingLists() {
  if (!Module || !Module->Connection) return nullptr;
  TCRVirtualConnection& C = *Module->Connection;
  const std::string_view Text = C.CompilingText();
  TListLengths& L = ListLengths_;
  // Read once for the whole compile: the engine plans each subquery of the
  // statement (a SELECT of its own) inside it.
  const uint64_t Compile = C.CompilingTexts();
  if (!L.Read || L.Compile != Compile || L.Text != Text.data() || L.Size != Text.size()) {
    L.Lengths = TInListLengths::Read(Text);
    ++ListTextsRead;
    L.Read = true;
    L.Compile = Compile;
    L.Text = Text.data();
    L.Size = Text.size();
    L.NoList = -1;
    L.TablesOnly = -1;
  }
  return &L.Lengths;
}

int TSQLiteVirtualTable::EngineLikeFoldsCase() {
  // The engine's own LIKE, asked of the engine: ASCII letters in either
  // case, a prefix, and a letter past ASCII (which no LIKE of the engine's
  // folds). Any other set of answers is a LIKE the source cannot tell.
  TSQLite3API& A = API();
  if (!IsEntryLinked(A.sqlite3_prepare_v2) || !IsEntryLinked(A.sqlite3_step) ||
      !IsEntryLinked(A.sqlite3_finalize) || !IsEntryLinked(A.sqlite3_column_type) ||
      !IsEntryLinked(A.sqlite3_column_int))
    return kLikeUnknown;
  static const char kProbe[] =
      "SELECT 'a' LIKE 'A', 'A' LIKE 'a', 'ab' LIKE 'a%', 'ba' LIKE 'a%', "
      "'\xC3\xA9' LIKE '\xC3\x89'";
  sqlite3_stmt* Probe = nullptr;
  int Answer = kLikeUnknown;
  if (A.sqlite3_prepare_v2(A.Handle, kProbe, -1, &Probe, nullptr) == SQLITE_OK && Probe &&
      A.sqlite3_step(Probe) == SQLITE_ROW) {
    int Got[5];
    bool Whole = true;
    for (int I = 0; I < 5; ++I) {
      Whole = Whole && A.sqlite3_column_type(Probe, I) == SQLITE_INTEGER;
      Got[I] = Whole ? A.sqlite3_column_int(Probe, I) : -1;
    }
    if (Whole && Got[2] == 1 && Got[3] == 0 && Got[4] == 0) {
      if (Got[0] == 1 && Got[1] == 1) Answer = kLikeFolds;
      else if (Got[0] == 0 && Got[1] == 0) Answer = kLikeExact;
    }
  }
  if (Probe) A.sqlite3_finalize(Probe);
  return Answer;
}

bool TSQLiteVirtualTable::CompilingJoinsNoOuter(bool AnyLists) {
  // On the inner side of an outer join the engine checks a condition of
  // the ON clause it was told to leave out after it has marked the outer
  // row as joined (and so loses the outer row where it fails): a statement
  // that may read one (a view's text is not in the statement's) is no such
  // statement. The words are looked for anywhere, names and texts too.
  if (!CompilingMakesNoList(AnyLists)) return false;
  const std::string_view Text = Module->Connection->CompilingText();
  size_t I = 0;
  while (I < Text.size()) {
    auto InWord = [&](size_t K) {
      const char Ch = Text[K];
      return (Ch >= 'A' && Ch <= 'Z') || (Ch >= 'a' && Ch <= 'z') || (Ch >= '0' && Ch <= '9') ||
             Ch == '_' || uint8_t(Ch) >= 0x80;
    };
    if (!InWord(I)) {
      ++I;
      continue;
    }
    size_t End = I;
    while (End < Text.size() && InWord(End)) ++End;
    const std::string Word(Text.substr(I, End - I));
    if (SameText(Word, "LEFT") || SameText(Word, "RIGHT") || SameText(Word, "FULL") ||
        SameText(Word, "OUTER"))
      return false;
    I = End;
  }
  return true;
}

bool TSQLiteVirtualTable::CompilingMakesNoList(bool AnyLists) {
  const TInListLengths* Lists = CompilingLists();
  if (!Lists) return false;
  TListLengths& L = ListLengths_;
  int32_t& Answer = AnyLists ? L.TablesOnly : L.NoList;
  if (Answer < 0) {
    TCRVirtualConnection& C = *Module->Connection;
    std::set<std::string> Registered;
    if (const TSQLiteVirtualTables* Tables = C.GetRegisteredTables())
      for (int32_t I = 0; I < Tables->Count(); ++I)
        Registered.insert(UpperCase(C.UnquotedName(Tables->Get(I)->TableName)));
    const auto IsTable = [&](const std::string& Table) { return Registered.count(Table) > 0; };
    Answer = AnyLists ? Lists->ReadsOnlyTables(IsTable) : Lists->MakesNoList(IsTable);
  }
  return Answer > 0;
}

bool TSQLiteVirtualTable::IsCompilingListOfTexts(int32_t Column) {
  const TInListLengths* Lists = CompilingLists();
  if (!Lists || Lists->OneListOfTexts().empty()) return false;
  TVirtualData* D = GetVirtualData();
  return Column >= 0 && size_t(Column) < D->Fields.size() &&
         SameText(D->Fields[size_t(Column)].Name, Lists->OneListOfTexts());
}

double TSQLiteVirtualTable::ListLengthOf(sqlite3_index_info* Info, int32_t Column) {
  // What the engine guesses for a list from a SELECT.
  constexpr double kUnknownLength = 25;
  // A list the text does not tie to one IN counts as one value: never
  // more than its own, so that it makes no plan dearer than it is.
  constexpr double kUntiedLength = 1;
  const TInListLengths* Lists = CompilingLists();
  if (!Lists) return kUntiedLength;
  TCRVirtualConnection& C = *Module->Connection;
  TVirtualData* D = GetVirtualData();
  if (Column < 0 || size_t(Column) >= D->Fields.size()) return kUntiedLength;
  // The scan's equalities and ranges tell which of several lists on the
  // column's name is its own.
  std::vector<TInListLengths::TCondition> Conditions;
  for (int I = 0; I < Info->nConstraint; ++I) {
    const auto& K = Info->aConstraint[I];
    if (K.iColumn < 0 || size_t(K.iColumn) >= D->Fields.size()) continue;
    const bool Equal = K.op == SQLITE_INDEX_CONSTRAINT_EQ || K.op == SQLITE_INDEX_CONSTRAINT_IS;
    const bool Range = K.op == SQLITE_INDEX_CONSTRAINT_GT || K.op == SQLITE_INDEX_CONSTRAINT_GE ||
                       K.op == SQLITE_INDEX_CONSTRAINT_LT || K.op == SQLITE_INDEX_CONSTRAINT_LE;
    if (Equal || Range)
      Conditions.emplace_back(UpperCase(std::string(D->Fields[size_t(K.iColumn)].Name)), Equal);
  }
  const int64_t Length =
      Lists->LengthOf(UpperCase(C.UnquotedName(TableName)),
                         UpperCase(std::string(D->Fields[size_t(Column)].Name)), Conditions);
  if (Length == TInListLengths::kUntied) return kUntiedLength;
  if (Length < 0) return kUnknownLength;
  return double(std::max<int64_t>(Length, 1));
}

int TSQLiteVirtualTable::BestIndex(sqlite3_index_info* Info) {
  TVirtualData* D = GetVirtualData();
  D->CheckPrepared();
  if (!D->SupportsConstraints) return SQLITE_OK;
  TVirtualConstraint P;
  int32_t N = 1;
  bool AnyUsed = false;
  bool ListTaken = false;
  TSQLite3API& A = API();
  // An ORDER BY led by a column whose values the engine would not sort as
  // values (a long Decimal reaches it as text, after every number), its
  // other terms on columns the source orders as the engine does: where no
  // walk gives the order, the source's cursor sorts the rows itself,
  // whatever road its scan takes (an IN list's too).
  bool SortAsked = Info->nOrderBy >= 1;
  for (int I = 0; I < Info->nOrderBy && SortAsked; ++I)
    SortAsked = Info->aOrderBy[I].iColumn >= 0 && D->SortsRows(Info->aOrderBy[I].iColumn, I == 0);
  // An OR the engine splits into one scan per branch gives rows in no
  // order: it would sort them itself. A branch's plan uses no condition,
  // so that the engine cannot split the OR (it checks it on each row of
  // the table's one sorted scan).
  const bool OrBranch = SortAsked && PlansOrBranch(Info);
  const bool ListsKnown = IsEntryLinked(A.sqlite3_vtab_in);
  const bool ListsWhole = ListsKnown && IsEntryLinked(A.sqlite3_vtab_in_first) &&
                          IsEntryLinked(A.sqlite3_vtab_in_next);
  // The index the source serves a plan by, as GetLocalIndex chooses it from
  // the plan's key item (a comparison the source makes natively) and its
  // NULL, LIKE and whole-list conditions.
  auto ChooseLocalIndex = [&](TVirtualConstraint& Plan, bool WholeList) {
    Plan.KeyItem = -1;
    for (size_t I = 0; I < Plan.Items.size(); ++I) {
      const TVirtualConstraintItem& It = Plan.Items[I];
      if (It.FieldIndex != VirtualUnusedField && It.NativeCompare && IsKeyOperation(It.Operation)) {
        Plan.KeyItem = int32_t(I);
        break;
      }
    }
    bool NullTest = false, LikeTest = false;
    for (const TVirtualConstraintItem& It : Plan.Items) {
      if (It.FieldIndex == VirtualUnusedField) continue;
      NullTest = NullTest || It.Operation == ntIsNull || It.Operation == ntIsNotNull;
      LikeTest = LikeTest || It.Operation == ntLike;
    }
    Plan.LocalIndex =
        Plan.KeyItem >= 0 || (NullTest && D->IndexesNullTests()) || LikeTest || WholeList
            ? D->GetLocalIndex(Plan)
            : -1;
  };
  // An IN the engine hands over value by value runs the plan's scan once per
  // value. Where no index of the source narrows the scan by that column,
  // each run reads the whole table (or the same rows of another condition's
  // index) again: such an IN is left to the engine, which then scans once
  // and checks each row against the list itself. Unserved marks them.
  std::vector<char> Unserved(size_t(Info->nConstraint), 0);
  // The constant a condition compares with, where the engine knows one while
  // it plans (never for an IN list, nor for a parameter).
  auto ConstantOf = [&](int I) -> sqlite3_value* {
    sqlite3_value* Rhs = nullptr;
    if (IsEntryLinked(A.sqlite3_vtab_rhs_value) &&
        A.sqlite3_vtab_rhs_value(Info, I, &Rhs) == SQLITE_OK)
      return Rhs;
    return nullptr;
  };
  auto ByValue = [](const TVirtualConstraintItem& It) {
    return It.FieldIndex != VirtualUnusedField && It.Listed && It.Operation == ntEqual;
  };
  // The one list of a plan the source probes value by value: one that an
  // index the source chose narrows (InIndex; a source that marks no item
  // narrows by its key item alone), of those the one whose plan, without
  // the other lists, the source expects to cost least (a key or a unique
  // index before a column of repeated values). -1 when no index narrows
  // any: the scan would be read again for every value.
  auto ServedList = [&](const TVirtualConstraint& Trial) -> int32_t {
    if (Trial.LocalIndex < 0) return -1;
    bool Marks = false;
    for (const TVirtualConstraintItem& It : Trial.Items) Marks = Marks || It.InIndex;
    if (!Marks)
      return Trial.KeyItem >= 0 && ByValue(Trial.Items[size_t(Trial.KeyItem)]) ? Trial.KeyItem
                                                                               : -1;
    int32_t Best = -1;
    int32_t BestCost = 0;
    for (size_t I = 0; I < Trial.Items.size(); ++I) {
      if (!ByValue(Trial.Items[I]) || !Trial.Items[I].InIndex) continue;
      TVirtualConstraint Alone = Trial;
      for (size_t J = 0; J < Alone.Items.size(); ++J)
        if (J != I && ByValue(Alone.Items[J])) Alone.Items[J].FieldIndex = VirtualUnusedField;
      int32_t Cost = 0;
      D->EstimateCost(Alone, Cost);
      if (Best < 0 || Cost < BestCost) {
        Best = int32_t(I);
        BestCost = Cost;
      }
    }
    // A source that counts the rows of its roads weighs the plan without
    // any list too: an equality on a unique key reads one row, where a list
    // runs the scan once per value. The list is then left to the engine.
    if (Best >= 0 && D->EstimateRows(Trial) >= 0) {
      TVirtualConstraint None = Trial;
      for (TVirtualConstraintItem& It : None.Items)
        if (ByValue(It)) It.FieldIndex = VirtualUnusedField;
      int32_t Cost = 0;
      D->EstimateCost(None, Cost);
      if (Cost < BestCost) return -1;
    }
    return Best;
  };
  // The IN lists that may reach the source whole (the first plan notes
  // them); only one of them does, TakenWhole.
  std::vector<int> WholeCandidates;
  int TakenWhole = -1;
  // Makes the plan P with the one list WholeAt taken whole (-1: the first
  // that may be).
  auto Build = [&](int WholeAt) {
    std::fill(Unserved.begin(), Unserved.end(), 0);
    TakenWhole = -1;
    for (;;) {
      P = TVirtualConstraint();
      P.Items.resize(size_t(Info->nConstraint));
      N = 1;
      AnyUsed = false;
      ListTaken = false;
      TakenWhole = -1;
      // Whether the list of condition I is the one taken whole.
      auto TakeWhole = [&](int I) {
        if (WholeAt < 0 && std::find(WholeCandidates.begin(), WholeCandidates.end(), I) ==
                               WholeCandidates.end())
          WholeCandidates.push_back(I);
        if (ListTaken || (WholeAt >= 0 && I != WholeAt)) return false;
        ListTaken = true;
        TakenWhole = I;
        return true;
      };
      for (int I = 0; I < Info->nConstraint; ++I) {
        const auto& C = Info->aConstraint[I];
        TVirtualConstraintItem& It = P.Items[size_t(I)];
        It.InIndex = false;
        TExpressionType Op = C.usable && !OrBranch ? OperationOf(C.op) : ntUnknown;
        // An IN the engine hands over as one equality per value: it then keeps
        // the rows equal to each value under the column's own affinity, where
        // the IN itself compares as numbers when the values have a numeric
        // affinity ('01307' IN (SELECT 1307) holds). On a column compared as
        // text the engine keeps the whole IN to itself, and checks it on every
        // row; one such IN of a plan, on a column whose index the source can
        // narrow it by, reaches the source whole (ntIn, its values read at the
        // filter), which then walks only the keys of its values.
        const bool InList =
            Op == ntEqual && C.iColumn >= 0 && ListsKnown && A.sqlite3_vtab_in(Info, I, -1);
        // The engine flags only its first 32 conditions of a table as IN lists:
        // past them an IN comes as a plain equality, which it still walks
        // value by value. One there with no constant on its right may be such
        // a list, unless the statement can make none; it is treated as one
        // that cannot be taken whole.
        const bool PastFlags = I >= 32 && !CompilingMakesNoList();
        const bool MaybeList =
            InList || (Op == ntEqual && C.iColumn >= 0 && ListsKnown && PastFlags && !ConstantOf(I));
        if (MaybeList && D->ComparesAsText(C.iColumn)) {
          if (InList && ListsWhole && D->NarrowsLike(C.iColumn) && TakeWhole(I)) {
            Op = ntIn;
          } else {
            Op = ntUnknown;
          }
        } else if (SortAsked && Op == ntEqual && C.iColumn >= 0 &&
                   (InList || !ListsKnown || PastFlags)) {
          // An IN list the engine walks value by value runs the scan once per
          // value and sorts the rows of them all itself, by its own order: the
          // order the source sorts by would be lost (and a DELETE ... ORDER BY
          // ... LIMIT would take the wrong rows). The list reaches the source
          // whole, where the engine hands it over so (the rows of all its
          // values then sorted together, the engine checking the list on each);
          // else the engine checks it on every row of the source's one sorted
          // scan. An equality the engine cannot tell from such a list (past its
          // 32 flagged constraints, or an engine without the list calls) is
          // left to the engine the same way.
          if (InList && ListsWhole && TakeWhole(I)) {
            Op = ntIn;
          } else {
            Op = ntUnknown;
          }
        }
        if (MaybeList && Op == ntEqual && Unserved[size_t(I)]) Op = ntUnknown;
        // A LIKE only where an index of the source narrows it; the engine
        // checks it on every row either way.
        if (Op == ntLike && (C.iColumn < 0 || !D->NarrowsLike(C.iColumn))) Op = ntUnknown;
        // IS and IS NOT narrow no index: only a source that checks them on each
        // row itself takes them; the engine checks the others.
        if ((Op == ntIs || Op == ntIsNot) && (C.iColumn < 0 || !D->ChecksRows(C.iColumn, Op)))
          Op = ntUnknown;
        if (Op != ntUnknown && C.iColumn >= 0) {
          // The values of an IN list come in the column's affinity: a long
          // decimal is a double by then, and only the engine's own check of
          // the list answers as it compares.
          It.Listed = MaybeList;
          // An equality past the flagged conditions may be no list at all
          // (one on another table's column): it counts as one value.
          It.ListLength = InList ? ListLengthOf(Info, C.iColumn) : 1;
          It.FieldIndex = C.iColumn;
          It.ArgIndex = N++;
          It.Operation = Op;
          It.NativeCompare = D->CanCompareNatively(C.iColumn);
          std::string Coll = "BINARY";
          if (IsEntryLinked(A.sqlite3_vtab_collation)) {
            const char* Z = A.sqlite3_vtab_collation(Info, I);
            if (Z) Coll = Z;
          }
          It.Collation = SameText(Coll, "BINARY")   ? vcBinary
                         : SameText(Coll, "NOCASE") ? vcNocase
                         : SameText(Coll, "RTRIM")  ? vcRTrim
                                                    : vcCustom;
          It.CollationName = Coll;
          // A number constant the condition compares with, known while the
          // engine plans: the source may settle such a condition itself.
          if (sqlite3_value* Rhs = ConstantOf(I)) {
            if (A.sqlite3_value_type(Rhs) == SQLITE_INTEGER) {
              It.Value.ValueType = vrInteger;
              It.Value.IntValue = A.sqlite3_value_int64(Rhs);
              It.Value.Value = It.Value.IntValue;
            } else if (A.sqlite3_value_type(Rhs) == SQLITE_FLOAT) {
              It.Value.ValueType = vrFloat;
              It.Value.FloatValue = A.sqlite3_value_double(Rhs);
              It.Value.Value = It.Value.FloatValue;
            }
          }
          AnyUsed = true;
        } else {
          It.FieldIndex = VirtualUnusedField;
          It.ArgIndex = 0;
        }
      }
      bool PerValue = false;
      for (const TVirtualConstraintItem& It : P.Items) PerValue = PerValue || ByValue(It);
      if (!PerValue) break;
      // A value-by-value IN is served only where the chosen index narrows by
      // its column, and only one of them (ServedList): the engine runs the
      // scan once for every combination of the values of the lists it hands
      // over so, a count that grows as the product of their lengths. It
      // checks the others on each row itself.
      TVirtualConstraint Trial = P;
      ChooseLocalIndex(Trial, ListTaken);
      const int32_t Kept = ServedList(Trial);
      bool Replan = false;
      for (size_t I = 0; I < Trial.Items.size(); ++I) {
        if (!ByValue(Trial.Items[I]) || int32_t(I) == Kept) continue;
        Unserved[I] = 1;
        Replan = true;
      }
      if (!Replan) break;
    }
  };
  Build(-1);
  // Of several lists that may be taken whole, the one whose plan costs
  // least: a list's cost grows with its values, and a key's values each
  // read one row.
  if (WholeCandidates.size() > 1) {
    const std::vector<int> Candidates = WholeCandidates;
    int BestWhole = -1;
    int32_t BestCost = 0;
    for (int W : Candidates) {
      Build(W);
      int32_t Cost = 0;
      D->EstimateCost(P, Cost);
      if (BestWhole < 0 || Cost < BestCost) {
        BestWhole = W;
        BestCost = Cost;
      }
    }
    Build(BestWhole);
  }
  if (TakenWhole >= 0) A.sqlite3_vtab_in(Info, TakenWhole, 1);
  // One ORDER BY term on a column the source can walk in order saves the
  // engine its sort (and lets LIMIT, min and max stop early). min() of a
  // column that may hold NULL never asks: it wants the NULLs last, an order
  // the engine does not offer a virtual table (nor does IS NOT NULL in the
  // condition change that); only a column declared NOT NULL gets the order.
  // A plan with an IN list walks the keys of each value in turn, in no
  // order of the rows: the engine sorts them.
  const bool OrderAsked = Info->nOrderBy == 1 && Info->aOrderBy[0].iColumn >= 0 && !ListTaken;
  // A statement whose one use of this table's rows is max() of a number
  // column an index leads stops at the first row of the order it asks for,
  // walked where the conditions leave many rows. min() of a column that
  // may hold NULL asks for none (see above): the source gives the one row
  // of the least value itself, where the engine checks no condition (there
  // is none, or the source checks each as the engine would). Not with an
  // IN list: each of its values runs the scan again.
  bool ListedAny = ListTaken;
  for (const TVirtualConstraintItem& It : P.Items)
    ListedAny = ListedAny || (It.FieldIndex != VirtualUnusedField && It.Listed);
  bool MinOnly = false, MinExact = false;
  const int32_t MinMaxColumn =
      !ListedAny && !SortAsked && !OrBranch ? MinMaxColumnOf(Info, P, MinOnly, MinExact) : -1;
  // min() gives one row: only where the source checks every condition of
  // the statement (none reaching the table is not none written).
  const bool MinMaxWalk = MinMaxColumn >= 0 && (!MinOnly || MinExact) &&
                          D->WalksForMinMax(P, MinMaxColumn);
  P.ColumnsUsed = Info->colUsed;
  P.RepeatsOmitted = CompilingCountsDistinct();
  // An OFFSET the source may skip itself: only when the engine filters none
  // of the rows (the table has no condition at all) and takes them in the
  // order they come (no ORDER BY, or one the source gives).
  int32_t Offset = -1;
  bool OnlyLimits = true;
  for (int I = 0; I < Info->nConstraint; ++I) {
    const auto& C = Info->aConstraint[I];
    if (C.op == SQLITE_INDEX_CONSTRAINT_OFFSET && C.usable) Offset = I;
    else if (C.op != SQLITE_INDEX_CONSTRAINT_LIMIT) OnlyLimits = false;
  }
  const bool OrderGiven = OrderAsked && D->CanWalkInOrder(P, Info->aOrderBy[0].iColumn);
  const bool SkipsOffset =
      Offset >= 0 && OnlyLimits && (Info->nOrderBy == 0 || OrderGiven) && D->SkipsRows(P);
  if (!AnyUsed && !OrderGiven && !MinMaxWalk && !SortAsked && !D->ServesFromIndexes(P) &&
      !SkipsOffset)
    return SQLITE_OK;
  int32_t Cost = 0;
  D->EstimateCost(P, Cost);
  // Conditions that only the source's indexes serve: NULL tests, a LIKE
  // that NarrowsLike admitted, and an IN list taken whole.
  ChooseLocalIndex(P, ListTaken);
  if (MinMaxWalk) {
    P.OrderColumn = MinMaxColumn;
    P.OrderDesc = !MinOnly;
    P.FirstValueOnly = MinOnly;
    if (Info->nOrderBy > 0) Info->orderByConsumed = 1;
  } else if (OrderAsked && D->CanWalkInOrder(P, Info->aOrderBy[0].iColumn)) {
    P.OrderColumn = Info->aOrderBy[0].iColumn;
    P.OrderDesc = Info->aOrderBy[0].desc != 0;
    Info->orderByConsumed = 1;
  } else if (SortAsked) {
    // Where an index gives the first term's order, the walk gives the rows
    // in it and the cursor sorts each run of rows equal in that term by the
    // later ones, so that a LIMIT stops the walk early; else it sorts all.
    int From = 0;
    if (Info->nOrderBy > 1 && !ListTaken && D->CanWalkInOrder(P, Info->aOrderBy[0].iColumn)) {
      P.OrderColumn = Info->aOrderBy[0].iColumn;
      P.OrderDesc = Info->aOrderBy[0].desc != 0;
      From = 1;
    }
    for (int I = From; I < Info->nOrderBy; ++I)
      P.SortTerms.push_back({Info->aOrderBy[I].iColumn, Info->aOrderBy[I].desc != 0});
    Info->orderByConsumed = 1;
  }
  if (SkipsOffset && (Info->nOrderBy == 0 || P.OrderColumn >= 0)) P.OffsetArg = N;
  if (P.LocalIndex >= 0) D->SettleConditions(P, CompilingOnlyReads());
  // A LIKE is checked by the source only where the source decides it as
  // the engine's LIKE would (a constant pattern of literal characters then
  // '%', and an engine LIKE whose handling of case it knows); else the
  // engine checks it on every row the index narrows the scan to.
  int LikeFolds = kLikeNotAsked;
  for (size_t I = 0; I < P.Items.size(); ++I) {
    TVirtualConstraintItem& It = P.Items[I];
    const bool Open = It.FieldIndex != VirtualUnusedField && !It.Settled && !It.Listed;
    if (It.Operation == ntIn) {
      // An IN list taken whole on a text column: the source compares each
      // row's text with the list's texts as the engine's BINARY or NOCASE
      // collation does, and the engine reads the column no more. Only a
      // list the statement writes as texts and parameters on the column
      // itself: the collation the engine reports is then the one it
      // compares under, and every number has become a text (a subquery
      // may compare under its own column's collation, and keep numbers).
      It.Checked = It.FieldIndex != VirtualUnusedField && !It.Settled &&
                   (It.Collation == vcBinary || It.Collation == vcNocase) &&
                   D->ChecksRows(It.FieldIndex, ntIn) && CompilingJoinsNoOuter(true) &&
                   IsCompilingListOfTexts(It.FieldIndex);
      continue;
    }
    if (It.Operation != ntLike) {
      It.Checked = Open && (P.FirstValueOnly || D->ChecksRows(It.FieldIndex, It.Operation));
      continue;
    }
    It.Checked = false;
    std::string Prefix;
    if (!Open || !D->ChecksRows(It.FieldIndex, ntLike) ||
        !LiteralPrefixOfPattern(A, ConstantOf(int(I)), Prefix))
      continue;
    if (LikeFolds == kLikeNotAsked)
      LikeFolds = CompilingJoinsNoOuter() ? EngineLikeFoldsCase() : kLikeUnknown;
    if (LikeFolds == kLikeUnknown) continue;
    It.Checked = true;
    It.LikeFoldsCase = LikeFolds == kLikeFolds;
    // Beside such a LIKE the engine puts a range of its own on the column:
    // at least the prefix with its letters in upper case, below it in lower
    // case with the last character one higher, under NOCASE (the prefix as
    // it is, under BINARY, where LIKE keeps case). It leaves the LIKE out
    // only when the range is left out too, and every text the LIKE takes
    // lies in it: a condition of exactly that form is implied by the LIKE.
    std::string Low = Prefix, High = Prefix;
    if (It.LikeFoldsCase)
      for (size_t K = 0; K < Prefix.size(); ++K) {
        const char Ch = Prefix[K];
        if (Ch >= 'a' && Ch <= 'z') Low[K] = char(Ch - 'a' + 'A');
        if (Ch >= 'A' && Ch <= 'Z') High[K] = char(Ch - 'A' + 'a');
      }
    High.back() = char(High.back() + 1);
    const TVirtualCollationType RangeCollation = It.LikeFoldsCase ? vcNocase : vcBinary;
    for (size_t K = 0; K < P.Items.size(); ++K) {
      TVirtualConstraintItem& R = P.Items[K];
      if (R.FieldIndex != It.FieldIndex || R.Settled || R.Listed || R.Collation != RangeCollation ||
          (R.Operation != ntMoreEqual && R.Operation != ntLess))
        continue;
      R.Implied = IsConstantText(A, ConstantOf(int(K)), R.Operation == ntMoreEqual ? Low : High);
    }
  }
  // The plan is kept for every statement of its shape: not the constants.
  for (TVirtualConstraintItem& It : P.Items) It.Value = TVirtualValue();
  for (int I = 0; I < Info->nConstraint; ++I) {
    const TVirtualConstraintItem& It = P.Items[size_t(I)];
    const bool Used = It.FieldIndex != VirtualUnusedField;
    if (I == Offset && P.OffsetArg > 0) {
      // The source skips the rows; the engine skips none.
      Info->aConstraintUsage[I].argvIndex = P.OffsetArg;
      Info->aConstraintUsage[I].omit = 1;
      continue;
    }
    Info->aConstraintUsage[I].argvIndex = Used ? It.ArgIndex : 0;
    // The engine checks every condition again unless the source settles
    // it: a source (and an index) mostly only narrows the rows down to
    // candidates, since it cannot compare exactly as the engine does
    // (affinity, NULL, the collation of the column or of a COLLATE clause).
    // A condition the source checks on each row itself (Checked) is one the
    // engine would answer less exactly.
    Info->aConstraintUsage[I].omit = Used && (It.Settled || It.Checked || It.Implied) ? 1 : 0;
  }
  // A plan that yields one row at most: the engine writes that row in one
  // pass, without first collecting the rows into a table of its own. The
  // promise is made to an UPDATE or DELETE of this table alone: a reading
  // statement gains little by it, and the engine drops a LEFT JOIN promised
  // one row whose columns it does not read, which a unique index of a
  // damaged file, listing a key for several rows, would make lose rows
  // before any scan could tell. A statement planned again after such a
  // scan (see Filter) is compiled without its text and gets no promise.
  if (!OneRowRefused_ && IsEntryLinked(A.sqlite3_value_numeric_type) && D->YieldsOneRow(P) &&
      CompilingWritesThis()) {
    P.OneRow = true;
    Info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
  }
  if (P.LocalIndex == -1) Cost = int32_t(uint32_t(Cost) * 100u);
  Info->estimatedCost = double(Cost);
  const int64_t Rows = D->EstimateRows(P);
  if (Rows >= 0) Info->estimatedRows = Rows;
  // A plan with conditions, an order or rows the source reads from an
  // index alone.
  int32_t Num = D->FindConstraint(P) + 1;
  if (Num == 0) Num = D->AddConstraint(P);
  Info->idxNum = Num;
  return SQLITE_OK;
}

int TSQLiteVirtualTable::Open(sqlite3_vtab_cursor** Out) {
  OrderedPlanning_.Active = false;
  std::unique_ptr<TSQLiteVirtualTableCursor> C = GetCursorClass().Create(this);
  C->Engine.Cursor.pVtab = &Engine.VTab;
  C->Engine.Self = C.get();
  *Out = &C->Engine.Cursor;
  Cursors.push_back(std::move(C));
  return SQLITE_OK;
}

int TSQLiteVirtualTable::Close(TSQLiteVirtualTableCursor* Cursor) {
  // The cursor leaves the list (and is freed) also when its Close fails.
  struct TRemove {
    TSQLiteVirtualTable* T;
    TSQLiteVirtualTableCursor* C;
    ~TRemove() {
      for (auto It = T->Cursors.begin(); It != T->Cursors.end(); ++It)
        if (It->get() == C) {
          T->Cursors.erase(It);
          break;
        }
    }
  } Remove{this, Cursor};
  Cursor->Close();
  Cursor->GiveItemsTo(SpareItems_, SpareRefilter_);
  if (Cursors.size() == 1 && !Source) {
    TVirtualData* D = GetVirtualData();
    if (D->ReopenWhenInactive) D->Close(); else D->RestorePosition();
  }
  return SQLITE_OK;
}

namespace {

// Whether column Index of the source is a floating-point one.
bool HoldsFloat(const TVirtualData& D, int Index) {
  if (Index < 0 || size_t(Index) >= D.Fields.size()) return false;
  const uint16_t T = D.Fields[size_t(Index)].DataType;
  return T == tcReal32 || T == tcReal64 || T == tcReal80;
}

}  // namespace

int TSQLiteVirtualTable::Update(int Argc, sqlite3_value** Argv, sqlite3_int64* RowId) {
  if (Argc < 1) return SQLITE_MISUSE;
  // The values of the row written, in a vector kept from one write to the
  // next (a write within a write takes one of its own).
  TVirtualValues Own;
  TVirtualValues& Values = WritingValues_ ? Own : WriteValues_;
  struct TWriting {
    bool& Flag;
    bool Was;
    ~TWriting() { Flag = Was; }
  } Writing{WritingValues_, WritingValues_};
  WritingValues_ = true;
  int Result = SQLITE_OK;
  std::exception_ptr E;
  std::string Msg;
  // Whether a value read is a blob, which the values let go of at the end.
  bool HasBlobs = false;
  bool Done = CatchAll(
      [&] {
        TVirtualData* D = GetVirtualData();
        TSQLite3API& A = API();
        // The first value as read, for an insert and a delete (an update
        // needs nothing of it but the row's id).
        std::optional<TVirtualValue> V0;
        bool Insert = false;
        if (Argc > 1 && A.sqlite3_value_type(Argv[0]) == SQLITE_INTEGER) {
          D->SetRecordId(A.sqlite3_value_int64(Argv[0]));
        } else {
          ReadValue(V0.emplace(), Argv[0]);
          Insert = V0->ValueType == vrNull;
          if (!Insert) D->SetRecordId(V0->IntValue);
        }
        if (Argc == 1) {
          V0->State = vsDeleted;
          Values.resize(1);
          Values[0] = *V0;
          D->DeleteRecord();
          D->AfterUpdate(Values);
          for (auto& C : Cursors) C->ForgetRow(V0->IntValue);
          *RowId = D->GetRecordId();
        } else {
          Values.resize(size_t(Argc - 2));
          const bool Keeps = !Insert && D->KeepsUnchangedValues;
          for (int I = 2; I < Argc; ++I) {
            if (Keeps && A.sqlite3_value_nochange(Argv[I])) {
              // A value is marked Unchanged only here, reset: one the row
              // before left so is still reset.
              TVirtualValue& V = Values[size_t(I - 2)];
              if (!V.Unchanged) {
                ResetValue(V);
                V.Unchanged = true;
              }
              continue;
            }
            ReadValue(Values[size_t(I - 2)], Argv[I]);
            TVirtualValue& Read = Values[size_t(I - 2)];
            HasBlobs = HasBlobs || Read.ValueType == vrBlob;
            // A number or a date bound as its text is told from a text only
            // while it is the parameter itself; an expression over it (a
            // cast, a concatenation) makes a text. An engine that cannot
            // tell takes every text for one that may be a parameter.
            Read.FromBind = (Read.ValueType == vrWideString || Read.ValueType == vrAnsiString) &&
                            (!IsEntryLinked(A.sqlite3_value_frombind) ||
                             A.sqlite3_value_frombind(Argv[I]) != 0);
            // A GUID parameter is its text where it lies as bound, or where
            // the statement carries the parameter whole into this column.
            const TSQLiteBoundTexts* Bound = LiteConnection().StepBoundTexts();
            Read.GuidParameter =
                Bound && Bound->GuidColumnsKnown() &&
                (Read.ValueType == vrWideString || Read.ValueType == vrAnsiString) &&
                (Bound->IsGuidAt(Read.EngineText, Read.EngineTextLength) ||
                 Bound->IsGuidOfColumn(Read.Value.AsString(),
                                       reinterpret_cast<uintptr_t>(&Engine.VTab), I - 2));
            // A Binary column takes a text as its bytes: a text there that a
            // number or a date parameter may be, not lying as bound (carried
            // through a subquery or the engine's own records), is that
            // parameter where the statement's program carries it there.
            Read.NumberOrDateParameter =
                Bound && Bound->HasNumberOrDateParams() &&
                (Read.ValueType == vrWideString || Read.ValueType == vrAnsiString) &&
                D->HoldsNoText(I - 2) &&
                LiteConnection().StepWritesNumberOrDate(
                    Read.Value.AsString(), reinterpret_cast<uintptr_t>(&Engine.VTab), I - 2);
            Read.GuidUndecided =
                Bound && Bound->GuidColumnsKnown() && !Read.GuidParameter &&
                (Read.ValueType == vrWideString || Read.ValueType == vrAnsiString) &&
                Bound->IsGuidUndecided(Read.Value.AsString(),
                                       reinterpret_cast<uintptr_t>(&Engine.VTab), I - 2);
            // A NaN parameter reaches the write as NULL carrying its mark. A
            // value the engine copies on its way (an UPDATE's new values, a
            // row of INSERT ... SELECT passed through a temporary table)
            // loses the mark: a NULL for a column that a NaN parameter of
            // the statement is written into (where that is known; for an
            // UPDATE otherwise any column), that has no NaN (nor takes NaN
            // as NULL, as Single and Double do), is taken as that NaN, which
            // the column then refuses. A Single or Double column takes it
            // as the NaN it stores where nothing but NaN parameters is
            // written into it. Where the NaN loses its mark on the way and
            // other values fill the column too, a NULL there may be either:
            // the column refuses it. A NULL elsewhere is a NULL.
            const uintptr_t Handle = reinterpret_cast<uintptr_t>(&Engine.VTab);
            if (Values[size_t(I - 2)].ValueType == vrNull) {
              TVirtualValue& V = Values[size_t(I - 2)];
              const bool Marked = A.sqlite3_value_pointer(Argv[I], SNaNPointerType) != nullptr;
              const bool Float = HoldsFloat(*D, I - 2);
              if (!Marked && Float && !Insert && D->KeepsUnchangedValues &&
                  LiteConnection().StepWritesColumnBackAsRead(Handle, I - 2)) {
                // The row's own value of a column the statement leaves as
                // it is, copied by the engine on the way (an UPDATE ...
                // FROM, SET F = F): a NaN it holds arrives as a plain NULL,
                // so the column keeps its stored value instead.
                ResetValue(V);
                V.Unchanged = true;
                continue;
              }
              if (Marked ||
                  (Float ? LiteConnection().StepWritesOnlyNaN(Handle, I - 2)
                         : (!Insert || LiteConnection().StepNaNColumnsKnown()) &&
                               LiteConnection().StepMayWriteNaN(Handle, I - 2))) {
                V.ValueType = vrFloat;
                V.FloatValue = std::numeric_limits<double>::quiet_NaN();
                V.Value = V.FloatValue;
              } else if (Float) {
                V.NaNUndecided = LiteConnection().StepNaNUndecided(Handle, I - 2);
              }
              if (V.ValueType == vrNull && !Marked)
                V.CopiedNaNUndecided = LiteConnection().StepMayCopyReadNaN(Handle, I - 2);
            }
          }
          // A row's id is chosen by the source (a file's table: the row's place):
          // a write that asks for another id is refused, not done without it.
          const int NewIdType = A.sqlite3_value_type(Argv[1]);
          if (Insert ? NewIdType != SQLITE_NULL
                     : NewIdType != SQLITE_INTEGER ||
                           A.sqlite3_value_int64(Argv[1]) != A.sqlite3_value_int64(Argv[0]))
            throw Exception(Format("The row id of a row of table \"%s\" is set by the table itself and "
                                   "cannot be %s",
                                   {NulEscaped(Module->Connection->UnquotedName(TableName), '"'),
                                    std::string(Insert ? "given" : "changed")}));
          D->EnsureActive();
          if (Insert) {
            D->InsertRecord(Values);
            for (auto& V : Values) V.State = vsNew;
            D->AfterUpdate(Values);
            *RowId = D->GetRecordId();
          } else {
            D->UpdateRecord(Values);
            D->AfterUpdate(Values);
          }
        }
        if (D->CloseAfterWrite && Cursors.empty() && !Source) D->Close();
      },
      &E, &Msg);
  if (HasBlobs)
    for (auto& V : Values)
      if (V.ValueType == vrBlob) ReleaseVirtualValue(V);
  if (Done) return Result;
  bool Conflict = false;
  bool Resolvable = true;
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& X) {
    Result = GetErrorCode(X);
    Conflict = Result == SQLITE_CONSTRAINT && IsConflict(X);
    Resolvable = Result != SQLITE_CONSTRAINT || IsResolvable(X);
  } catch (...) {
    Result = SQLITE_ERROR;
  }
  // A source never deletes a row that conflicts with the one written: a
  // statement that resolves conflicts by REPLACE would otherwise fail as if
  // it had not asked to. Its other refusals (a null key, a missing parent)
  // are no conflict and keep their own words.
  CatchAll([&] {
    TSQLite3API& A = API();
    if (Conflict && A.Handle && IsEntryLinked(A.sqlite3_vtab_on_conflict) &&
        A.sqlite3_vtab_on_conflict(A.Handle) == SQLITE_REPLACE)
      Msg = Format("Table \"%s\" does not resolve conflicts by REPLACE: %s",
                   {NulEscaped(Module->Connection->UnquotedName(TableName), '"'), Msg});
    // The engine resolves a write that fails with a constraint result by
    // the statement's clause: OR IGNORE skips the row, OR FAIL keeps the
    // rows before it, OR ROLLBACK ends the transaction. A refusal no
    // conflict clause is about (a missing parent) fails and undoes the
    // statement alone instead, as without a clause: its error waits on the
    // connection with the constraint result it has without the clause.
    const int32_t Clause = A.Handle && IsEntryLinked(A.sqlite3_vtab_on_conflict)
                               ? A.sqlite3_vtab_on_conflict(A.Handle)
                               : SQLITE_ABORT;
    if (!Resolvable && (Clause == SQLITE_IGNORE || Clause == SQLITE_FAIL || Clause == SQLITE_ROLLBACK)) {
      LiteConnection().SetCallbackError(std::make_exception_ptr(ESQLiteError(SQLITE_CONSTRAINT, Msg)));
      Result = SQLITE_ERROR;
    } else if (Result == SQLITE_CONSTRAINT && Clause == SQLITE_FAIL) {
      GetVirtualData()->KeepStatementWrites();
    }
  });
  CatchAll([&] { SetErrorMessage(Msg); });
  return Result;
}

int TSQLiteVirtualTable::Release() {
  if (!Source && Data_) Data_->Close();
  return SQLITE_OK;
}

void TSQLiteVirtualTable::BeginTransaction() { GetVirtualData()->StartTransaction(); }
void TSQLiteVirtualTable::Sync() { GetVirtualData()->Sync(); }
void TSQLiteVirtualTable::Commit() { GetVirtualData()->Commit(); }
void TSQLiteVirtualTable::Rollback() { GetVirtualData()->Rollback(); }
void TSQLiteVirtualTable::Savepoint(int32_t Level) { GetVirtualData()->Savepoint(Level); }
void TSQLiteVirtualTable::ReleaseSavepoint(int32_t Level) {
  GetVirtualData()->ReleaseSavepoint(Level);
}
void TSQLiteVirtualTable::RollbackToSavepoint(int32_t Level) {
  GetVirtualData()->RollbackToSavepoint(Level);
}

// ---------------------------------------------------------------------------
// TSQLiteVirtualTableCursor

TSQLiteVirtualTableCursor::TSQLiteVirtualTableCursor(TSQLiteVirtualTable* ATable)
    : Table(ATable), Api(&ATable->API()) {
  Engine.Self = this;
}

TSQLiteVirtualTableCursor::~TSQLiteVirtualTableCursor() { ReleaseConstraintValues(); }

void TSQLiteVirtualTableCursor::ReleaseConstraintValues() {
  for (auto& It : Constraint.Items) ReleaseVirtualValue(It.Value);
  for (auto& V : ListValues) ReleaseVirtualValue(V);
  ListValues.clear();
  ListItem = -1;
}

void TSQLiteVirtualTableCursor::ReadListValues(sqlite3_value* List) {
  TSQLite3API& A = Table->API();
  sqlite3_value* V = nullptr;
  int Rc = A.sqlite3_vtab_in_first(List, &V);
  for (; Rc == SQLITE_OK && V; Rc = A.sqlite3_vtab_in_next(List, &V)) {
    ListValues.emplace_back();
    Table->ReadValue(ListValues.back(), V);
  }
  if (Rc != SQLITE_OK && Rc != SQLITE_DONE)
    throw Exception(Format("Cannot read the values of an IN list (error %d)", {Rc}));
}

void TSQLiteVirtualTableCursor::GiveItemsTo(std::vector<TVirtualConstraintItem>& Spare,
                                            TVirtualRefilter& SpareRefilter) noexcept {
  ReleaseConstraintValues();
  if (Refilter_.Data) {
    // The items hold the plan's fields, and each filter gives every value
    // afresh: the next cursor's filter by the same plan reads its values
    // into them. A value holding a long text goes now, memory and all (a
    // text read over it would keep its buffer): it would stay with the
    // table while statements run with short ones.
    constexpr size_t kKeptTextBytes = 64 * 1024;
    for (TVirtualConstraintItem& It : Constraint.Items)
      if (It.Value.AnsiStrValue.capacity() > kKeptTextBytes ||
          It.Value.WideStrValue.capacity() * sizeof(It.Value.WideStrValue[0]) > kKeptTextBytes) {
        TVirtualValue Gone;
        std::swap(It.Value, Gone);
      }
    Spare.swap(Constraint.Items);
    SpareRefilter = Refilter_;
  } else if (Spare.capacity() < Constraint.Items.capacity()) {
    Constraint.Items.clear();
    Spare.swap(Constraint.Items);
    SpareRefilter = TRefilter();
  }
  Constraint.Items.clear();
  Refilter_ = TRefilter();
}

void TSQLiteVirtualTableCursor::Prepare() { Data = Table->GetVirtualData(); }
void TSQLiteVirtualTableCursor::Unprepare() { Data = nullptr; }

void TSQLiteVirtualTableCursor::GetColumnValue(Variant& Value, int32_t Column, bool& IsNull) {
  Data->SetRecordId(CurrentId);
  Data->GetFieldVariant(Value, Column, IsNull);
}

void TSQLiteVirtualTableCursor::SetOtherResult(sqlite3_context* Context, uint16_t, const Variant&) {
  Table->API().sqlite3_result_null(Context);
}

void TSQLiteVirtualTableCursor::First() {
  if (Constraint.LocalIndex >= 0) Data->PrepareConstraint(Constraint);
  CurrentId = Data->FirstRecord(&Constraint);
  FirstId = CurrentId;
}

void TSQLiteVirtualTableCursor::Close() {
  if (Data && FirstId != -1) Data->SetRecordId(FirstId);
  Unprepare();
}

void TSQLiteVirtualTableCursor::Next() { CurrentId = Data->NextRecord(CurrentId, Constraint); }
bool TSQLiteVirtualTableCursor::Eof() { return CurrentId == -1; }
int64_t TSQLiteVirtualTableCursor::GetRowId() { return CurrentId; }

bool TSQLiteVirtualTableCursor::RefilterInPlace(const TRefilter& Last, TVirtualData* D, int IdxNum,
                                                int Argc, sqlite3_value** Argv) {
  if (!Last.Data || Last.Data != D || Last.IdxNum != IdxNum || Last.Argc != Argc ||
      Last.PlansDropped != D->PlansDropped() || IdxNum < 1 || D->GetConstraintCount() < IdxNum ||
      Constraint.Items.size() != size_t(Argc))
    return false;
  const TVirtualConstraint& Q = D->ConstraintAt(IdxNum - 1);
  ReleaseConstraintValues();
  // The plan's own fields, which a cursor's walk may have moved; the
  // items' plan fields are the plan's still (no walk writes them).
  Constraint.LocalIndex = Q.LocalIndex;
  Constraint.CurrentIndex = -1;
  Constraint.KeyItem = Last.KeyItem;
  Constraint.IndexItemCount = Q.IndexItemCount;
  Constraint.OrderColumn = Q.OrderColumn;
  Constraint.OrderDesc = Q.OrderDesc;
  Constraint.FirstValueOnly = Q.FirstValueOnly;
  Constraint.RepeatsOmitted = Q.RepeatsOmitted;
  Constraint.ColumnsUsed = Q.ColumnsUsed;
  Constraint.OffsetArg = Q.OffsetArg;
  Constraint.SkipRows = 0;
  Constraint.SettlingIndex = Q.SettlingIndex;
  Constraint.OneRow = Q.OneRow;
  Constraint.SortTerms.clear();
  // The items the plan uses, one argument each in order; a source's
  // preparation of the values (PrepareConstraint) may have moved Typed.
  size_t Used = 0;
  for (const TVirtualConstraintItem& It : Q.Items) {
    if (It.FieldIndex == VirtualUnusedField) continue;
    if (Used == size_t(Argc)) return false;
    TVirtualConstraintItem& Item = Constraint.Items[Used];
    sqlite3_value* Arg = Argv[Used++];
    Item.Typed = It.Typed;
    // As a full filter reads it (see Filter).
    if (Q.OneRow && It.Operation == ntEqual && !It.Checked && D->ReadsValueAsNumber(It.FieldIndex))
      Table->API().sqlite3_value_numeric_type(Arg);
    Table->ReadValue(Item.Value, Arg);
  }
  return Used == size_t(Argc);
}

void TSQLiteVirtualTableCursor::FilterFirst(bool& Outdated) {
  Prepare();
  First();
  // A plan that told the engine it yields one row at most, whose scan
  // holds more: a unique index of a damaged file lists the key for
  // several rows. The table makes no one-row plan from now on. A
  // statement that reads takes every row of the scan all the same;
  // one that writes the row in one pass (an UPDATE or DELETE) takes
  // no row after the first, and would leave the others as they are.
  // Such a statement, which has written nothing yet, is told that its
  // plan is out of date: the engine plans it again and runs it from
  // its start, and it then writes every row its conditions accept, as
  // a scan of the table does.
  if (Constraint.OneRow && HoldsMoreRows()) {
    Table->RefuseOneRowPlans();
    Outdated = Data->MayPlanStatementAgain();
  }
}

int TSQLiteVirtualTableCursor::Filter(int IdxNum, int Argc, sqlite3_value** Argv) {
  std::exception_ptr E;
  std::string Msg;
  bool Outdated = false;
  bool Done = CatchAll(
      [&] {
        TVirtualData* D = Table->GetVirtualData();
        // Kept again only once the filter has found its first row. A new
        // cursor's first filter starts from the items the table's last
        // cursor left.
        TRefilter Last = Refilter_;
        if (!Last.Data && Constraint.Items.empty()) Table->TakeSpareItems(Constraint.Items, Last);
        Refilter_ = TRefilter();
        if (RefilterInPlace(Last, D, IdxNum, Argc, Argv)) {
          Refiltered_ = true;
          struct TAgain {
            bool& Flag;
            ~TAgain() { Flag = false; }
          } Again{Refiltered_};
          FilterFirst(Outdated);
          Refilter_ = Last;
          return;
        }
        ReleaseConstraintValues();
        // A new plan each time, in the items' memory of the last one (or of
        // the table's last cursor): the items kept from the last filter are
        // given the plan's fields and their values in place (Used of them so
        // far), the rest dropped at the end.
        std::vector<TVirtualConstraintItem> Items = std::move(Constraint.Items);
        Constraint = TVirtualConstraint();
        Constraint.Items = std::move(Items);
        size_t Used = 0;
        Constraint.CurrentIndex = -1;
        bool Reusable = false;
        if (IdxNum < 1 || D->GetConstraintCount() < IdxNum) {
          Constraint.LocalIndex = -1;
        } else {
          // Read in place: a copy of the plan would copy every item.
          const TVirtualConstraint& Q = D->ConstraintAt(IdxNum - 1);
          Constraint.LocalIndex = Q.LocalIndex;
          Constraint.KeyItem = Q.KeyItem;
          Constraint.IndexItemCount = Q.IndexItemCount;
          Constraint.OrderColumn = Q.OrderColumn;
          Constraint.OrderDesc = Q.OrderDesc;
          Constraint.FirstValueOnly = Q.FirstValueOnly;
          Constraint.RepeatsOmitted = Q.RepeatsOmitted;
          Constraint.SortTerms = Q.SortTerms;
          Constraint.ColumnsUsed = Q.ColumnsUsed;
          Constraint.OffsetArg = Q.OffsetArg;
          Constraint.SettlingIndex = Q.SettlingIndex;
          Constraint.OneRow = Q.OneRow;
          // The OFFSET the source skips (the engine makes it an integer).
          if (Q.OffsetArg > 0 && Q.OffsetArg <= Argc)
            Constraint.SkipRows =
                std::max<int64_t>(0, Table->API().sqlite3_value_int64(Argv[Q.OffsetArg - 1]));
          int32_t Expected = 1;
          // An argument that cannot be read leaves the cursor the items
          // given so far, none of the last filter's.
          struct TTrim {
            std::vector<TVirtualConstraintItem>& Items;
            const size_t& Used;
            ~TTrim() { Items.resize(std::min(Items.size(), Used)); }
          } Trim{Constraint.Items, Used};
          size_t P = 0;
          for (; P < Q.Items.size() && int32_t(Used) < Argc; ++P) {
            const TVirtualConstraintItem& It = Q.Items[P];
            if (It.FieldIndex == VirtualUnusedField) {
              if (int32_t(P) < Q.KeyItem) --Constraint.KeyItem;
              continue;
            }
            if (It.ArgIndex != Expected) break;
            if (Used == Constraint.Items.size()) Constraint.Items.emplace_back();
            TVirtualConstraintItem& Item = Constraint.Items[Used++];
            Item.AssignPlan(It);
            // A one-row plan takes no row after the first, so the value must
            // find the row the engine's comparison accepts: the engine reads
            // a text compared with a number column as a number where it can.
            sqlite3_value* Arg = Argv[Used - 1];
            if (Q.OneRow && It.Operation == ntEqual && !It.Checked &&
                D->ReadsValueAsNumber(It.FieldIndex))
              Table->API().sqlite3_value_numeric_type(Arg);
            if (It.Operation == ntIn) {
              // The argument stands for the list; the item itself holds NULL.
              TSQLiteVirtualTable::ResetValue(Item.Value);
              ListItem = int32_t(Used - 1);
              ReadListValues(Arg);
            } else {
              // ReadValue sets every field of the value that a value read
              // from an argument holds (the fields of written values are
              // never set on an item's).
              Table->ReadValue(Item.Value, Arg);
            }
            ++Expected;
          }
          // Every item the plan uses one argument in order (none left past
          // the last argument), none a list and none added below: the next
          // filter by it may take its values into these items in place.
          bool Rest = false;
          for (; P < Q.Items.size(); ++P) Rest = Rest || Q.Items[P].FieldIndex != VirtualUnusedField;
          Reusable = Used > 0 && !Rest && int(Used) == Argc && ListItem < 0 &&
                     Q.OffsetArg == 0 && Q.SortTerms.empty() &&
                     !(Q.FirstValueOnly && Q.OrderColumn >= 0);
        }
        Constraint.Items.resize(Used);
        if (Constraint.FirstValueOnly && Constraint.OrderColumn >= 0) {
          // The walk in order starts past the rows the order column holds
          // NULL in (and gives its NaN rows last).
          TVirtualConstraintItem NotNull;
          NotNull.FieldIndex = Constraint.OrderColumn;
          NotNull.Operation = ntIsNotNull;
          Constraint.Items.push_back(std::move(NotNull));
        }
        const int32_t Count = int32_t(Constraint.Items.size());
        if (Constraint.KeyItem >= Count || (Constraint.KeyItem < 0 && Count > 0))
          Constraint.KeyItem = 0;
        FilterFirst(Outdated);
        if (Reusable) Refilter_ = {D, IdxNum, D->PlansDropped(), Argc, Constraint.KeyItem};
      },
      &E, &Msg);
  if (Done && Outdated) {
    CatchAll([&] { Table->SetErrorMessage("A unique index lists one key for several rows"); });
    return SQLITE_SCHEMA;
  }
  if (Done) return SQLITE_OK;
  int Result = SQLITE_ERROR;
  try {
    std::rethrow_exception(E);
  } catch (const EVariantTypeCastError&) {
    Result = SQLITE_CONSTRAINT;
  } catch (...) {
  }
  CatchAll([&] { Table->SetErrorMessage(Msg); });
  return Result;
}

void TSQLiteVirtualTableCursor::ResultDateTime(TSQLite3API& A, sqlite3_context* Ctx,
                                               int32_t Column, uint16_t T, double D) {
  // A date-time keeps its milliseconds (none written when they are 0),
  // whatever fraction the column declares.
  const int32_t Scale = Data->GetFieldScale(Column);
  const int32_t Digits = T == tcDateTimeVal ? std::max<int32_t>(Scale, 3) : Scale;
  const uint64_t Bits = std::bit_cast<uint64_t>(D);
  TLastDate& L = LastDate_;
  L.Column = -1;
  if (!L.Held || L.Bits != Bits || L.Type != T || L.Digits != Digits) {
    L.Held = false;
    TSQLiteTypes::DateTimeValueToText(L.Text, T, Digits, D, &Table->LiteConnection().PlainDates());
    L.Bits = Bits;
    L.Type = T;
    L.Digits = Digits;
    L.Held = true;
  }
  L.Column = Column;
  A.sqlite3_result_text(Ctx, L.Text.data(), int(L.Text.size()), SQLITE_TRANSIENT);
}

bool TSQLiteVirtualTableCursor::ResultLastDateTime(TSQLite3API& A, sqlite3_context* Ctx,
                                                   int32_t Column) {
  if (!LastDate_.Held || LastDate_.Column != Column) return false;
  A.sqlite3_result_text(Ctx, LastDate_.Text.data(), int(LastDate_.Text.size()), SQLITE_TRANSIENT);
  return true;
}

void TSQLiteVirtualTableCursor::GetColumn(sqlite3_context* Ctx, int32_t Column) {
  TSQLite3API& A = *Api;
  if (ResultColumn(A, Ctx, Column)) return;
  GetColumnVariant(A, Ctx, Column);
}

[[gnu::noinline]] void TSQLiteVirtualTableCursor::GetColumnVariant(TSQLite3API& A,
                                                                 sqlite3_context* Ctx,
                                                                 int32_t Column) {
  Variant Own;
  const Variant* P = PeekColumnValue(Column);
  bool Null = true;
  if (P) {
    Null = P->IsNull() || P->IsEmpty();
  } else {
    GetColumnValue(Own, Column, Null);
    P = &Own;
  }
  if (Null) {
    A.sqlite3_result_null(Ctx);
    return;
  }
  const Variant& V = *P;
  auto ResultText = [&](const std::string& S) {
    A.sqlite3_result_text(Ctx, S.data(), int(S.size()), SQLITE_TRANSIENT);
  };
  const uint16_t T = Data->GetFieldDataType(Column);
  switch (T) {
    case tcUInt8: A.sqlite3_result_int(Ctx, int(uint8_t(V.AsInteger()))); break;
    case tcSInt8:
    case tcSInt16: A.sqlite3_result_int(Ctx, int(int16_t(V.AsInteger()))); break;
    case tcUInt16: A.sqlite3_result_int(Ctx, int(uint16_t(V.AsInteger()))); break;
    case tcSInt32: A.sqlite3_result_int(Ctx, int(int32_t(V.AsInteger()))); break;
    case tcBool: A.sqlite3_result_int64(Ctx, V.AsBoolean() ? 1 : 0); break;
    case tcSInt64:
    case tcUInt32:
    case tcUInt64: A.sqlite3_result_int64(Ctx, V.AsInt64()); break;
    case tcReal32:
    case tcReal64:
    case tcReal80: ResultDouble(A, Ctx, V.AsDouble()); break;
    case tcMoney: A.sqlite3_result_double(Ctx, V.AsDouble()); break;
    case tcBcd:
    case tcBcdFmt: {
      // A decimal reaches the engine whole: an integer or a double where
      // that keeps every digit (the engine then compares it as a number),
      // its text where nothing else does.
      if (V.VarType() == varDouble || V.VarType() == varSingle) {
        A.sqlite3_result_double(Ctx, V.AsDouble());
        break;
      }
      const std::string T = DecimalVariantText(V);
      int64_t I = 0;
      double D = 0;
      switch (EngineDecimalForm(T, I, D)) {
        case edInteger: A.sqlite3_result_int64(Ctx, I); break;
        case edFloat: A.sqlite3_result_double(Ctx, D); break;
        default: ResultText(T); break;
      }
      break;
    }
    case tcDate:
    case tcTimeOfDay:
    case tcDateTimeVal:
    case tcSqlStamp:
    case tcSqlStampTz: {
      if (VarIsStr(V)) {
        DateText_ = V.AsString();
        ResultText(DateText_);
      } else if (T == tcDate || T == tcTimeOfDay || T == tcDateTimeVal) {
        ResultDateTime(A, Ctx, Column, T, V.AsDateTime());
      } else {
        TSQLiteTypes::DateTimeToText(DateText_, T, Data->GetFieldScale(Column), V);
        ResultText(DateText_);
      }
      break;
    }
    case tcAnsiStr:
    case tcAnsiStrRef:
    case tcWideStr:
    case tcWideStrRef:
    case tcAnsiFixedStr:
    case tcWideFixedStr:
    case tcGuidStr:
      if (V.VarType() == varString)
        ResultText(V.VString());
      else
        ResultText(V.AsString());
      break;
    case tcLobAnsi:
    case tcLobWide: {
      std::string S;
      if (V.VarType() == varString) {
        ResultText(V.VString());
        break;
      }
      Table->LiteConnection().GetTypes()->VariantToText(S, V);
      if (P == &Own) Data->ReleaseValue(Own);
      ResultText(S);
      break;
    }
    case tcVariantBox:
      // A column without a declared type: each value goes to the engine in
      // the storage class it came with (a byte string as a blob).
      if (VarIsOrdinal(V) && V.VarType() != varUInt64) {
        A.sqlite3_result_int64(Ctx, V.AsInt64());
        break;
      }
      if (VarIsNumeric(V)) {
        A.sqlite3_result_double(Ctx, V.AsDouble());
        break;
      }
      if (VarIsStr(V)) {
        ResultText(V.AsString());
        break;
      }
      [[fallthrough]];
    case tcBinFixed:
    case tcBinVar:
    case tcBinVarRef:
    case tcLobBinary: {
      TBytes Bytes;
      if (V.VarType() == varSharedObject) {
        TSharedObject* O = TSharedObject::FromVariant(V);
        if (O && O->Is<TBlob>()) Bytes = static_cast<TBlob*>(O)->GetAsBytes();
      } else {
        sqlite3_destructor_type Destructor = SQLITE_TRANSIENT;
        TSQLiteTypes::VariantToBytes(Bytes, V, Destructor);
      }
      if (P == &Own) Data->ReleaseValue(Own);
      // A zero-length value is an empty blob, not NULL.
      static const uint8_t Empty = 0;
      A.sqlite3_result_blob(Ctx, Bytes.empty() ? &Empty : Bytes.data(), int(Bytes.size()),
                            SQLITE_TRANSIENT);
      break;
    }
    default: SetOtherResult(Ctx, T, V); break;
  }
}

}  // namespace ax
