// The connection to one Access file: a virtual connection whose tables are
// the file's tables and linked tables, whose views are its stored select and
// union queries, and whose SQL functions are the Access function library;
// with the command (which refuses data-definition statements), record set,
// transaction and loader of the Access side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/CRVirtualConnection.h"
#include "jet/JetDatabase.h"
#include "rtl/PackedRecords.h"
#include "rtl/PackedVariants.h"

namespace ax {

class TJetColumn;

constexpr int32_t pcAccessExclusiveLock = 2003;
constexpr int32_t pcAccessDirect = 2006;
constexpr int32_t pcAccessCharset = 2007;
constexpr int32_t pcAccessCacheSize = 2008;
constexpr int32_t pcAccessCacheLifetime = 2009;
constexpr int32_t pcAccessPartialIndex = 2010;
// Milliseconds a connection waits for another connection's write or commit
// of the file before it reports the file as busy.
constexpr int32_t pcAccessLockTimeout = 2011;
// The program's word that no other process opens the file: an
// ExclusiveLock open for writing goes on where the file system refuses
// every lock.
constexpr int32_t pcAccessSoleProcess = 2012;
// Refuses a lock time-out outside 0 to 2147483647 milliseconds.
int32_t CheckedLockTimeout(const Variant& Value);
constexpr int32_t pcOption92 = 92;

constexpr const char* SErrorLoadingTable = "Error loading table \"%s\"";
constexpr const char* SDDLNotSupported = "CREATE, ALTER and DROP statements are not supported";
constexpr const char* SVacuumNotSupported =
    "VACUUM is not supported: it writes database files of the engine, not the Access file";
constexpr const char* SPragmaNotSupported =
    "PRAGMA %s is not supported: it would change the engine's schema or settings of the whole "
    "process";
constexpr const char* STransactionLost =
    "The transaction was ended by an error and its changes are gone; roll it back to go on";

// The SQL of a stored query (Access SQL) in the engine's dialect, where
// every construct it uses has an exact equal there; otherwise false, with
// the reason. The & operator is exact only over text and whole numbers:
// when it joins anything but text literals, TypeCheck receives a SELECT of
// those operands over the query's sources, each of whose columns must be
// declared text or whole (see JoinsExactly); without TypeCheck such a query
// is refused.
bool TranslateAccessQuery(const std::string& Text, std::string& Result, std::string& Reason,
                          std::string* TypeCheck = nullptr);
// Whether the & operator writes a column of this declared type (the
// engine's decltype) as the engine's || does: text, and whole numbers.
bool JoinsExactly(const char* DeclaredType);

class TJetVirtualConnection : public TCRVirtualConnection {
  AX_CLASS(TJetVirtualConnection, TCRVirtualConnection)
 public:
  TJetVirtualConnection();
  ~TJetVirtualConnection() override;
  void AfterConstruction() override;

  TCRCommandClass GetCommandClass() override;
  TCRRecordSetClass GetRecordSetClass() override;
  TCRTransactionClass GetTransactionClass() override;
  TCRLoaderClass GetLoaderClass() override;
  TCRMetaDataClass GetMetaDataClass() override;
  void Connect(const std::string& ConnectString) override;
  void Disconnect() override;
  // Idle in a pool, the files are held for shared reading only.
  void ReleaseWhileIdle() override;
  bool ReclaimFromIdle() override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  TClassRef<TSQLiteFunctionManager, TSQLiteConnection*> GetFunctionManagerClass() override;
  int32_t GetTextEncoding() override { return 1; }
  // The exclusive locking mode is for the private main database alone: a
  // file that a statement attaches stays shared with other programs, locked
  // only while a transaction of the connection uses it.
  std::string LockingModeSchema() const override { return "main"; }
  TSQLiteVirtualTableClass GetVirtualTableClass() override;
  // A table of the file the engine cannot make (say, two columns whose
  // names differ only in letter case) becomes a view that fails, when it is
  // read, with the reason; the other tables work.
  bool TableNotCreated(const std::string& Schema, const std::string& Name,
                       const std::exception& E) override;

  void RegisterTables();
  void CreateQueryViews();
  // The name under which the engine knows a table or stored query of the
  // file: its own name, except that a name starting with "sqlite_" (which
  // the engine keeps for its own tables) gets an underscore in front, one
  // more for each such name that is taken already.
  std::string EngineName(const std::string& AccessName) const;
  // The main database; made (not opened) when there is none yet.
  TJetDatabase* GetMainDatabase();
  // Date/Time Extended texts as the column reads them on write.
  bool WrittenDateText(const std::string& Text, int32_t Digits, std::string& Own) override;
  // A statement reads the files while any cursor of the connection is
  // open: the first cursor begins the files' statement bracket (waiting
  // for a commit of another connection, reading again what it changed),
  // the last one ends it.
  void CursorOpened();
  void CursorClosed() noexcept;

  // The name the file's tables are listed under (TABLE_CATALOG): the
  // file's name without folder and extension.
  std::string CatalogName() const;

  std::string FileName;
  std::unique_ptr<TJetDatabases> Databases;
  TAccessCharSet Charset = acDefault;
  bool ReadOnly = false;
  bool ExclusiveLock = false;
  bool InternalWork = false;
  int32_t CacheSize = 50;
  int32_t CacheLifetime = 500;
  TAccessPartialIndex PartialIndex = apFirstFound;
  int32_t LockTimeout = 5000;
  bool SoleProcess = false;

  // Statement atomicity. While a command runs a statement (BeginStatement
  // to EndStatement or FailStatement) inside an explicit transaction, the
  // first write to a file opens a savepoint of that file (BeforeWrite);
  // when the statement fails every such file returns to it, so that the
  // statement undoes only itself and the earlier work of the transaction
  // stays. BeginStatement answers false (and nothing starts) while another
  // statement runs. Cascading: the write may change rows of other tables.
  bool BeginStatement();
  void BeforeWrite(TJetDatabase& Db, bool Cascading);
  // A statement runs and its run (the one parameter set being run) has
  // written no row yet: the engine may plan it again and run that set from
  // its start.
  bool StatementUnwritten() const noexcept { return InStatement_ && !StatementWrote_; }
  void StatementRunBegins() noexcept { StatementWrote_ = false; }
  // The statement before succeeded: its savepoints are released and the
  // next statement of the same text begins.
  void NextStatement();
  void EndStatement();
  // WasInTransaction: an explicit transaction was open when the statement
  // began. When the failure ended that transaction (the engine rolled it
  // back, a file could not return to its savepoint or can no longer
  // commit), the transaction is lost: what is left of it is rolled back and
  // every statement and commit is refused until the program rolls back.
  void FailStatement(bool WasInTransaction) noexcept;
  // The engine rolled its whole transaction back (a table heard of it).
  void NoteTransactionRolledBack() noexcept { TransactionRolledBack_ = true; }
  // The running statement fails by its FAIL clause: FailStatement keeps
  // what it wrote before the failing row, which took back its own writes.
  // A failing row write that cascades may have changed other rows of its
  // own: the statement is undone whole then.
  void KeepStatementWrites() noexcept { KeepsStatementWrites_ = !WriteCascades_; }
  // The statement that failed last kept what it wrote, and the transaction
  // it ran in holds it still: a transaction begun for it stays open.
  bool FailedStatementKeptWrites() const noexcept { return FailedStatementKept_; }
  bool InExplicitTransaction();
  bool TransactionLost() const noexcept { return TransactionLost_; }
  void ForgetLostTransaction() noexcept { TransactionLost_ = false; }
  // The engine's commit syncs every table of the transaction before it
  // commits any file of its own: SyncFile writes a file's pages once, for
  // the first of its tables, its journal kept, so that a failure there fails
  // the whole commit, the engine's files included, and every Access file
  // goes back from its journal (the tables' rollback). Then the engine
  // commits its files and, table by table, goes on whatever a table
  // answers: CommitFile removes each file's journal, its commit point. A
  // file whose journal cannot be removed is put back, and so is every file
  // not yet at its commit point; the engine's files and the Access files
  // committed before it stay, and the error names them. A file that was not
  // synced and whose commit fails is rolled back with every such file not
  // yet committed, until a table begins the next transaction
  // (BeginFileTransaction).
  void BeginFileTransaction(TJetDatabase& Db);
  void SyncFile(TJetDatabase& Db);
  void CommitFile(TJetDatabase& Db);
  // After a commit that failed with the transaction still open: no file
  // keeps the pages SyncFile wrote (UndoPreparedCommit).
  void UndoPreparedFiles() noexcept;
  // A file whose commit or update could not be undone (its pages not put
  // back, its journal kept) says so with the failure that caused it, or
  // alone: Note keeps what it said, RaiseUndoFailures raises it after the
  // message of Failed (the exception being raised, if any). The engine
  // does not hear a table's rollback fail, and a commit that fails because
  // an attached file is locked tells that the Access file is as before.
  void NoteUndoFailure(const std::string& What) noexcept;
  void RaiseUndoFailures(std::exception_ptr Failed = nullptr);
  // The engine's savepoint levels (0 the outermost) on one file, as the
  // tables of that file hear of them: each level is a savepoint of the
  // file, opened once however many of its tables announce it. A rollback
  // to level -1 returns to the start of the transaction: the engine's
  // transaction began with a SAVEPOINT and that savepoint is rolled back to.
  void OpenSavepointLevel(TJetDatabase& Db, int32_t Level);
  // While a caller runs statements in a transaction of its own that it
  // rolls back whole when any of them fails (the chunks of one
  // executemany), the savepoint levels opened are returned to only on the
  // way there: each file opens them with WholeUpdateSavepoint, which leaves
  // the changed index pages unwritten until the commit.
  void SetWholeTransaction(bool On) noexcept { WholeTransaction_ = On; }
  bool WholeTransaction() const noexcept { return WholeTransaction_; }
  void ReleaseSavepointLevel(TJetDatabase& Db, int32_t Level);
  void RollbackToSavepointLevel(TJetDatabase& Db, int32_t Level);
  // The rows the statement tried to add while collecting, in its order:
  // the engine gives an INSERT ... RETURNING one result row for each, also
  // for a row that OR IGNORE skipped, and the values the statement gave its
  // columns, so a value the table made is NULL there. The statement's reader
  // drops the rows that were not written and gives each column of a
  // written row as the row stores it.
  // A row is a few bytes here and its values are packed (a statement may
  // write millions): the table's name and its column names are kept once.
  struct TInsertedRow {
    uint32_t Table = 0;  // index of the engine's name, InsertedTableName
    bool Written = false;
    // The row id the engine names the written row by (its rowid in SQL).
    int64_t RowId = -1;
    // Of a written row: its column names (InsertedColumns) and the position
    // of its first value in the packed values, one value per name.
    uint32_t Columns = 0;
    size_t ValuesAt = 0;
  };
  // Starts (or ends) collecting, with an empty list.
  void CollectInsertedValues(bool On);
  const std::vector<TInsertedRow>& InsertedRows() const noexcept { return InsertedRows_; }
  const std::string& InsertedTableName(const TInsertedRow& Row) const {
    return InsertedTables_.at(Row.Table);
  }
  // The names of a written row's columns, in the order of its values.
  const std::vector<std::string>& InsertedColumns(const TInsertedRow& Row) const {
    return InsertedColumnLists_.at(Row.Columns);
  }
  // A written row's values as the row stores them, in the order of its
  // column names (Values is replaced).
  void ReadInsertedValues(const TInsertedRow& Row, std::vector<Variant>& Values) const;
  // Called for each row the statement tries to add to the table the engine
  // knows as EngineTable (unquoted), before the table takes it.
  void NoteInsertAttempt(const std::string& EngineTable);
  // Called when that row was added to Table, as the row the engine names
  // RowId.
  void NoteInsertedRow(const std::string& EngineTable, TJetTable& Table, int64_t RowId);
  // Set by the engine's authorizer when it refused a statement (a data
  // definition, or a PRAGMA that writes the schema or changes the whole
  // process): the message the command that prepared it raises. The command
  // reads and clears it.
  std::string Refusal;

 private:
  // Creates every registered table in the engine, so that views can name them.
  void CreateUsedTablesForViews();
  // The open levels of a file; levels whose savepoint a commit, a rollback
  // or a rollback to an older savepoint ended are dropped first.
  std::vector<int64_t>& SavepointLevels(TJetDatabase& Db);

  struct TStatementSavepoint {
    TJetDatabase* Db = nullptr;
    int64_t Id = 0;
  };
  bool InStatement_ = false;
  bool StatementWrote_ = false;
  bool KeepsStatementWrites_ = false;
  bool FailedStatementKept_ = false;
  // The last row write of the statement may change rows of other tables.
  bool WriteCascades_ = false;
  bool CollectValues_ = false;
  std::vector<TInsertedRow> InsertedRows_;
  std::vector<std::string> InsertedTables_;
  std::vector<std::vector<std::string>> InsertedColumnLists_;
  TPackedVariants InsertedValues_;
  std::vector<TStatementSavepoint> StatementSavepoints_;
  std::map<TJetDatabase*, std::vector<int64_t>> SavepointLevels_;
  bool WholeTransaction_ = false;
  bool TransactionLost_ = false;
  // The engine rolled its transaction back during the running statement.
  bool TransactionRolledBack_ = false;
  std::string UndoFailures_;
  // A file's commit failed in the engine's transaction being committed.
  bool CommitFailed_ = false;
  // The engine's own files (attached SQLite files) that its commit writes,
  // as SyncFile found them, and the Access files whose journal went since.
  std::vector<std::string> EngineFilesCommitting_;
  std::vector<std::string> FilesCommitted_;
  std::vector<std::string> EngineFilesCommitting();
  // SyncFile and CommitFile: Step of the file's commit, with what a failure entails.
  void CommitFileStep(TJetDatabase& Db, void (TJetDatabase::*Step)());
  // Makes the view of one stored query; false with the reason when the
  // query cannot be one.
  bool CreateQueryView(TJetQuery& Query, std::string& Reason);
  // A view named Name (quoted) whose reading fails with Message.
  void CreateFailureView(const std::string& Name, const std::string& Message);
  bool FailureFunctionRegistered_ = false;
  bool RowCountFunctionRegistered_ = false;

 public:
  // The statement that answers Text, a SELECT count(*) of one Access table
  // of the file and nothing else, from the table's row count (see
  // TJetIndexPlanner::CountRows) instead of a walk of its rows; empty for
  // any other statement.
  std::string RowCountStatement(const std::string& Text);
  // The statement that answers Text, a SELECT count(DISTINCT col) of a
  // whole-number column of one Access table of the file, under no
  // condition and nothing else, from the keys of an index the column leads
  // (see TJetIndexPlanner::CountDistinctKeys) instead of a walk of the
  // rows; or a count(*) or count(DISTINCT col) under conditions on such a
  // column alone that one key range of the index settles exactly (see
  // TJetIndexPlanner::CountKeysInRange); empty for any other statement.
  std::string DistinctCountStatement(const std::string& Text);
  // The statement that runs Text, an INSERT ... RETURNING into an Access
  // table of the file whose list computes a value from a column of the new
  // row (ID + 1, H * 2), with each such reading taking the value the row
  // stores: the engine hands RETURNING the values the statement gave,
  // before the row is written, where a key the table makes is NULL and a
  // value is not yet in the column's own form (a Currency given as 3 is
  // the real 3.0 once stored). A reading of an auto-number column that
  // finds NULL takes the key the row gets. Each reading keeps the
  // comparison rules of its column (its type's affinity, its collation), so
  // that an item answers as it does in a SELECT of the stored row; an item
  // where a reading could not keep them for sure is left as given, every
  // reading of it. A plain column of the list, or a bare name inside a
  // subquery that reads a table, is left as it is. Each result column
  // keeps its name. Empty for any other statement.
  std::string ReturningKeyStatement(const std::string& Text);
  // The key the next row added to Table gets in its auto-number Column when
  // the row leaves it NULL: made once and kept for that row (a Long counts
  // on from the table's counter, a GUID is drawn now and given to the row).
  Variant ReserveKey(TJetTable& Table, TJetColumn& Column);
  struct TReservedKey {
    const TJetTable* Table = nullptr;
    TJetColumn* Column = nullptr;
    Variant Value;
  };
  // Takes the keys reserved for the row about to be added to Table.
  std::vector<TReservedKey> TakeReservedKeys(const TJetTable& Table);

 private:
  // The last text ReturningKeyStatement left as it was.
  std::string LastNotReturningKey_;
  bool ReservedKeyFunctionRegistered_ = false;
  bool StoredValueFunctionRegistered_ = false;
  std::vector<TReservedKey> ReservedKeys_;

 public:
  // The last text whose words are not those of a row count.
  std::string LastNotRowCount_;
  // The last text that is no count(DISTINCT) DistinctCountStatement answers.
  std::string LastNotDistinctCount_;
  bool DistinctCountFunctionRegistered_ = false;
  bool KeyRangeCountFunctionRegistered_ = false;

  // The engine names of the tables and queries whose own names the engine
  // refuses, by their lower-case Access names.
  std::map<std::string, std::string> EngineNames_;
  // The engine's authorizer: every statement the engine compiles outside
  // the connection's own work may read and change rows but may not create,
  // alter or drop anything (tables, views, indexes, triggers, virtual
  // tables), wherever the statement stands in a text; nor aim a key pragma
  // at a database that is no attached SQLite file.
  static int Authorize(void* Self, int Action, const char*, const char*, const char*,
                       const char*) noexcept;
  int32_t OpenCursors_ = 0;
};

class TJetVirtualCommand : public TCRVirtualCommand {
  AX_CLASS(TJetVirtualCommand, TCRVirtualCommand)
 public:
  TCRMapRulesClass GetMapRulesClass() const override;
  void PrepareNextStatement() override;
  void CreateUsedTables() override;
  void DropUsedTables() override;
  // Each statement is atomic: one that fails undoes its own changes and
  // leaves the transaction's earlier ones (see TJetVirtualConnection). A
  // lost transaction refuses every statement.
  void Execute() override;
  // Each run of a statement (each parameter set of a batch, each statement
  // of a text) begins with no row written.
  void BeforeStep() override;

  void SetConnection(TCRConnection* Value) override;
  // The connection as a Jet connection (nullptr for any other kind), found
  // once when it is set.
  TJetVirtualConnection* JetConnection() const noexcept { return JetConnection_; }
  // A whole-table count(*) is answered from the table's row count.
  std::string SubstituteStatement(const std::string& Text) override;
  // Raises SDDLNotSupported when the statement about to be prepared starts
  // with CREATE, ALTER or DROP, and SVacuumNotSupported for VACUUM (outside
  // the connection's own work), before
  // the engine parses it; the authorizer refuses the ones elsewhere.
  void CheckDDL(const char* Statement, int32_t Length);

 private:
  TJetVirtualConnection* JetConnection_ = nullptr;
};

class TJetVirtualRecordSet : public TCRVirtualRecordSet {
  AX_CLASS(TJetVirtualRecordSet, TCRVirtualRecordSet)
 public:
  void CreateCommand() override;
  void DetectIdentityField() override;
  // The auto-increment flag of a field that reads a column of an Access
  // table comes from that column (an auto-number); the engine names each
  // field's table and column.
  void InternalDescribeFields() override;
  // The result of a statement that adds rows to Access tables (INSERT ...
  // RETURNING) is read whole as it opens, and each of its columns that
  // names a column of the written row holds the value the row stores: the
  // engine evaluates RETURNING before the table fills in what it makes
  // (auto-numbers, defaults, a value in the column's own spelling, the
  // row id).
  void InternalOpen(bool NoDescribe) override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  // 8-bit text is UTF-8 here: a field holds 4 bytes per declared character.
  uint16_t GetDBTypeByName(const std::string& TypeName, int32_t& Length, int32_t& Scale) override;

  ~TJetVirtualRecordSet() override;
  void InternalClose() override;
  void ReleaseData() override;
  // Such a result's records are kept packed (their runs of zeros left
  // out): a record holds room for its fields' widest values, a text field
  // 4 bytes a character. The caller's record buffer gets each record as the
  // store would give it; the values it refers to (long texts, blobs) belong
  // to the packed records until the result closes.
  void SetToBegin() override;
  void SetToEnd() override;
  void GetRecord(void* Buffer) override;
  void GetNextRecord(void* Buffer) override;
  void GetPriorRecord(void* Buffer) override;
  int32_t GetRecNo() const override;
  void SetRecNo(int32_t Value) override;
  // Whether the result is kept packed.
  bool RecordsPacked() const noexcept { return Packed_ != nullptr; }
  // A block read to be packed starts zeroed: what a record's values leave
  // unwritten is then zeros, which packing leaves out (reused memory would
  // hold whatever it held before).
  void ReadRows(PBlockHeader Block, bool Backward, int32_t& Count) override;

 private:
  // Reads the rest of the result block by block into Packed_, each block's
  // records packed and the block freed.
  void PackRecords();
  // Gives back the values the packed records refer to and drops them.
  void DropPackedRecords() noexcept;
  std::unique_ptr<TPackedRecords> Packed_;
  int64_t PackedAt_ = -1;  // the current packed record, -1 for none
  bool Packing_ = false;   // while the result is read to be packed
  // Whether the statement about to open adds rows.
  bool StatementInserts();
  // Puts the stored values of the rows Connection collected into the
  // result; raises a returned value that a field refused and no stored
  // value replaced.
  void TakeStoredValues(TJetVirtualConnection& Connection);
};

// Savepoints are those of the engine, which the Access tables keep. A lost
// transaction (TJetVirtualConnection::FailStatement) counts as open until
// it is rolled back: a commit of it fails, and the rollback also drops what
// a file kept of it after a failed commit.
class TJetVirtualTransaction : public TCRVirtualTransaction {
  AX_CLASS(TJetVirtualTransaction, TCRVirtualTransaction)
 public:
  bool GetInTransaction() override;
  void Commit() override;
  void Rollback() override;

 private:
  TJetVirtualConnection* JetConnection();
};

class TJetVirtualLoader : public TCRSimpleLoader {
  AX_CLASS(TJetVirtualLoader, TCRSimpleLoader)
 public:
  void CreateCommand() override;
};

}  // namespace ax
