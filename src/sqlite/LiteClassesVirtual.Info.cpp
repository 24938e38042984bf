// The SQLite dialect object, the loader and the online backup.
#include "sqlite/LiteClassesVirtual.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "core/CREncoding.h"

namespace ax {

// ---------------------------------------------------------------------------
// TSQLiteInfo

namespace {
// It owns the shared dialect object and is empty before InitLiteSQLInfo and after DoneLiteSQLInfo,
// when SQLiteInfo returns null.
std::unique_ptr<TSQLiteInfo> gSQLiteInfo;

bool IsOpenQuote(char C) { return C == '"' || C == '[' || C == '`'; }
bool IsCloseQuote(char C) { return C == '"' || C == ']' || C == '`'; }
}  // namespace

TSQLiteInfo* SQLiteInfo() { return gSQLiteInfo.get(); }

void InitLiteSQLInfo() { gSQLiteInfo = std::make_unique<TSQLiteInfo>(); }

void DoneLiteSQLInfo() { gSQLiteInfo.reset(); }

bool TSQLiteInfo::IsQuoted(const std::string& Name) const {
  // The opening and closing characters are checked apart, so "[a`" counts as quoted, while a
  // single character such as a lone double quote never does.
  return Name.size() > 1 && IsOpenQuote(Name.front()) && IsCloseQuote(Name.back());
}

namespace {

// True when Name is exactly one quoted identifier as the engine reads it.
bool IsOneEngineQuotedName(const std::string& Name) {
  if (Name.size() < 2) return false;
  const char Left = Name.front(), Right = Name.back();
  // With no escape inside brackets, the first "]" must be the last character: "[a]b]" fails, its
  // first "]" being at index 2, not 4.
  if (Left == '[') {
    return Right == ']' && Name.find(']') == Name.size() - 1;
  }
  if ((Left != '"' && Left != '`') || Right != Left) return false;
  return IsOneQuotedName(Name, Right);
}

}  // namespace

void TSQLiteInfo::QuoteWith(std::string& Result, const std::string& Name, char Left,
                            char Right) const {
  // A name that only looks quoted to IsQuoted but fails the engine's reading, such as "[a]b]", is
  // quoted again rather than passed through.
  if (IsQuoted(Name) && IsOneEngineQuotedName(Name)) {
    Result = Name;
    return;
  }
  // For example, a]b with bracket quotes becomes "a]b" in double quotes, since brackets could not
  // hold the "]".
  if (Left == '[' && Name.find(']') != std::string::npos) {
    Left = '"';
    Right = '"';
  }
  Result.clear();
  Result.reserve(Name.size() + 2);
  Result += Left;
  for (char C : Name) {
    // Doubling happens only with equal quotes, so x"y becomes "x""y". With brackets, after the
    // switch above, no "]" is left to escape.
    if (C == Right && Left == Right) Result += Right;
    Result += C;
  }
  Result += Right;
}

void TSQLiteInfo::ParseObjectName(const std::string& Name, TSQLObjectInfo& Info) const {
  TSQLInfo::ParseObjectName(Name, Info);
  Info.Catalog = Info.Schema;
  Info.Schema.clear();
}

void TSQLiteInfo::ParseTablesInfo(const std::string& SQL, TCRTablesInfo& Tables) {
  TSQLInfo::ParseTablesInfo(SQL, Tables);
  TSQLObjectInfo Parts;
  for (int32_t I = 0; I < Tables.GetCount(); ++I) {
    TCRTableInfo* T = Tables.GetItem(I);
    const std::string Full = T->GetTableName();
    // The name as written, qualifier included, is saved before SetTableName replaces it with the
    // bare object name.
    T->SetTableNameFull(Full);
    ParseObjectName(Full, Parts);
    T->SetTableName(Parts.Name);
  }
}

// ---------------------------------------------------------------------------
// TSQLiteLoader

void TSQLiteLoader::CreateCommand() {
  std::unique_ptr<TSQLiteCommand> C = New<TSQLiteCommand>();
  C->SetProp(pcSkipSQLParsing, true);
  Command = std::move(C);
}

bool TSQLiteLoader::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcAutoCommit: AutoCommit = Value.AsBoolean(); return true;
    case pcLiteCommitInterval: CommitInterval = Value.AsInteger(); return true;
    default: return TCRSimpleLoader::SetProp(Prop, Value);
  }
}

bool TSQLiteLoader::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case pcAutoCommit: Value = AutoCommit; return true;
    case pcLiteCommitInterval: Value = CommitInterval; return true;
    default: return TCRSimpleLoader::GetProp(Prop, Value);
  }
}

// An explicitly set transaction comes first, otherwise the connection's internal one. With neither
// it returns null, which makes the commit steps do nothing.
TCRTransaction* TSQLiteLoader::LoadTransaction() const {
  if (Transaction) return Transaction;
  return Connection ? Connection->GetInternalTransaction() : nullptr;
}

void TSQLiteLoader::CommitAndRestart() {
  TCRTransaction* T = LoadTransaction();
  if (!T) return;
  // Only an active transaction is committed, but a new one is always started, so the following
  // rows run inside a transaction.
  if (T->GetActive()) T->Commit();
  T->StartTransaction();
}

void TSQLiteLoader::InternalPrepare() {
  TCRSimpleLoader::InternalPrepare();
  if (!Connection) return;
  // AutoCommit is read once here, so changing it during a load has no effect until the next
  // prepare; without a connection the previous value stays.
  RunningAutoCommit_ = AutoCommit;
  if (RunningAutoCommit_) CommitAndRestart();
}

// The LoadedRows > 0 test stops a commit at zero rows, where 0 % N is 0. With an interval of 1000,
// flushes at 1000 and 2000 rows commit but a flush at 1500 does not, so commits follow flush
// points, not exact counts.
void TSQLiteLoader::FlushRows() {
  TCRSimpleLoader::FlushRows();
  // An interval of 0 or less commits only at the end.
  if (RunningAutoCommit_ && CommitInterval > 0 && LoadedRows > 0 &&
      LoadedRows % CommitInterval == 0)
    CommitAndRestart();
}

void TSQLiteLoader::Finish() {
  // The last partial batch is committed before the base Finish, and clearing the flag keeps a
  // repeated Finish from committing again.
  if (RunningAutoCommit_) {
    TCRTransaction* T = LoadTransaction();
    if (T && T->GetActive()) T->Commit();
    RunningAutoCommit_ = false;
  }
  TCRSimpleLoader::Finish();
}

// ---------------------------------------------------------------------------
// TSQLiteBackup

TSQLiteBackup::TSQLiteBackup(TSQLiteConnection* ASource, TSQLiteConnection* ADestination) {
  if (!ASource) throw Exception(SSourceNotConnected);
  if (!ADestination) throw Exception(SDestinationNotConnected);
  if (ASource == ADestination) throw Exception(SConnectionsAreEqual);
  Source = ASource;
  Destination = ADestination;
}

TSQLiteBackup::~TSQLiteBackup() {
  // A copy abandoned half-way still gives its engine handle back.
  if (Handle) {
    Source->GetAPI()->sqlite3_backup_finish(Handle);
    Handle = nullptr;
  }
}

void TSQLiteBackup::Init() {
  // The engine needs both databases open; a closed one would be a null handle.
  if (!Source->GetConnected() || !Source->GetDatabaseHandle())
    throw Exception(SSourceNotConnected);
  if (!Destination->GetConnected() || !Destination->GetDatabaseHandle())
    throw Exception(SDestinationNotConnected);
  if (Source->GetDatabaseHandle() == Destination->GetDatabaseHandle())
    throw Exception(SConnectionsAreEqual);
  // Calling Init again finishes the earlier copy first, and that call may throw before a new copy
  // starts.
  if (Handle) Finish();
  // Program strings hold UTF-8 already.
  const std::string SrcName = Utf16ToUtf8(Utf8ToUtf16(SourceDatabaseName));
  const std::string DstName = Utf16ToUtf8(Utf8ToUtf16(DestinationDatabaseName));
  TSQLite3API& A = *Destination->GetAPI();
  // The engine takes the destination first and the source second, and records an init failure on
  // the destination handle, which is why the error code is read there.
  Handle = A.sqlite3_backup_init(Destination->GetDatabaseHandle(), DstName.c_str(),
                                 Source->GetDatabaseHandle(), SrcName.c_str());
  if (!Handle) {
    int32_t Code = A.sqlite3_errcode(Destination->GetDatabaseHandle());
    // The engine always leaves a code; should it not, the copy still fails.
    Destination->Check(Code != SQLITE_OK ? Code : SQLITE_ERROR);
  }
}

bool TSQLiteBackup::Step() {
  if (!Handle) return false;
  TSQLite3API& A = *Destination->GetAPI();
  bool More = true;
  const auto Start = std::chrono::steady_clock::now();
  int32_t R;
  for (;;) {
    // With the default PagesPerStep of -1, the engine copies every remaining page in one step.
    R = A.sqlite3_backup_step(Handle, PagesPerStep);
    if ((R == SQLITE_BUSY || R == SQLITE_LOCKED) && WaitWhenBusy) {
      const auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - Start)
                               .count();
      // The timeout counts from before the first attempt. With both defaults at 250 ms, a busy
      // answer at 0 sleeps, one at about 250 still sleeps, and one at about 500 gives up, so the
      // busy code reaches Check. A WaitInterval of 0 or less retries without pausing.
      if (Elapsed <= WaitTimeout) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WaitInterval > 0 ? WaitInterval : 0));
        continue;
      }
    }
    break;
  }
  if (R == SQLITE_DONE) More = false;
  if (R != SQLITE_OK && R != SQLITE_DONE) {
    const char* Msg = A.sqlite3_errmsg(Destination->GetDatabaseHandle());
    // The engine answers "not an error" when the destination holds no error, which means the
    // failure is not recorded on the destination, so stepping stops.
    if (Msg && std::strcmp(Msg, "not an error") == 0)
      More = false;  // the failure is reported by Finish
    else
      Destination->Check(R);
  }
  return More;
}

void TSQLiteBackup::Finish() {
  if (!Handle) return;
  sqlite3_backup* H = Handle;
  // The engine frees the handle whatever it answers.
  Handle = nullptr;
  // Clearing Handle before Check means a thrown error leaves no handle for the destructor to
  // finish a second time.
  Source->Check(Source->GetAPI()->sqlite3_backup_finish(H));
}

int32_t TSQLiteBackup::GetPageCount() {
  return Handle ? Source->GetAPI()->sqlite3_backup_pagecount(Handle) : 0;
}

int32_t TSQLiteBackup::GetRemaining() {
  return Handle ? Source->GetAPI()->sqlite3_backup_remaining(Handle) : 0;
}

void TSQLiteBackup::Backup() {
  Init();
  try {
    // Progress fires only after steps that leave pages, and the finishing step reports nothing, so
    // a one-step copy with PagesPerStep -1 never calls OnProgress.
    while (Step()) {
      if (OnProgress) OnProgress(GetPageCount(), GetRemaining());
    }
  } catch (...) {
    // The step's failure is the one to report.
    try {
      Finish();
    } catch (...) {
    }
    throw;
  }
  Finish();
}

}  // namespace ax
