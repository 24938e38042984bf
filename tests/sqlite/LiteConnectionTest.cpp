// The SQLite connection and transaction: open flags and PRAGMA settings
// (read back from the engine), properties, errors with the engine's
// extended codes, transactions that follow the engine's autocommit state,
// and savepoints.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/TestTools.h"
#include "common/SQLiteFixture.h"
#include "sqlite/LiteClassesVirtual.h"
#include "sqlite/LiteStaticVirtual.h"

using namespace ax;

namespace {

using testtools::MessageOf;

std::unique_ptr<TSQLiteConnection> MemoryConnection(bool Open = true) {
  return testtools::MemoryConnection({Open});
}

using testtools::Scalar;

}  // namespace

TEST(SQLiteConnection, DefaultsAndConnect) {
  auto C = MemoryConnection(false);
  Variant V;
  struct {
    int32_t Prop;
    std::string Expected;
  } Defaults[] = {{pcLiteBusyTimeout, "0"},   {pcLiteForeignKeys, "True"},
                  {pcLiteUniNoCase, "True"},  {pcLiteDirect, "True"},
                  {pcLiteNumericDateForms, "True"}, {pcLiteDoubleFloats, "True"},
                  {pcLiteEncryptionAlgorithm, "0"}, {pcLiteConnectMode, "0"},
                  {pcLiteLockingMode, "0"},   {pcLiteSynchronous, "1"},
                  {pcLiteJournalMode, "6"},   {pcUseUnicode, "False"},
                  {pcLiteAnsiText, "False"},  {pcLastInsertId, "0"}};
  for (const auto& D : Defaults) {
    C->GetProp(D.Prop, V);
    EXPECT_EQ(V.AsString(), D.Expected) << D.Prop;
  }
  C->Connect("");
  ASSERT_TRUE(C->GetConnected());
  EXPECT_TRUE(C->OwnsHandle);
  EXPECT_EQ(C->TextEncoding, 4);
  // Settings as the engine holds them after connecting.
  EXPECT_EQ(Scalar(*C, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(Scalar(*C, "PRAGMA synchronous"), "1");
  EXPECT_EQ(Scalar(*C, "PRAGMA read_uncommitted"), "0");
  EXPECT_EQ(Scalar(*C, "PRAGMA locking_mode"), "normal");
  // jmDefault sends nothing: an in-memory database keeps "memory".
  EXPECT_EQ(Scalar(*C, "PRAGMA journal_mode"), "memory");
  // Extended result codes are on: a constraint failure carries its extended code.
  C->ExecSQL("CREATE TABLE t(a PRIMARY KEY)");
  C->ExecSQL("INSERT INTO t VALUES (1)");
  try {
    C->ExecSQL("INSERT INTO t VALUES (1)");
    FAIL() << "no error";
  } catch (const ESQLiteError& E) {
    EXPECT_EQ(E.ErrorCode, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(E.Message(), "UNIQUE constraint failed: t.a");
  }
  // Connecting again does nothing; disconnecting twice does nothing.
  sqlite3* H = C->GetDatabaseHandle();
  C->Connect("");
  EXPECT_EQ(C->GetDatabaseHandle(), H);
  C->Ping();
  C->Disconnect();
  EXPECT_FALSE(C->GetConnected());
  EXPECT_EQ(C->GetDatabaseHandle(), nullptr);
  C->Disconnect();
  EXPECT_TRUE(C->GetAPI()->Loaded);  // the table stays loaded
}

TEST(SQLiteConnection, SettingsApplyAtOnceWhileConnected) {
  struct {
    int32_t Prop;
    Variant Value;
    const char* Pragma;
    const char* Expected;
  } Cases[] = {
      {pcLiteForeignKeys, false, "PRAGMA foreign_keys", "0"},
      {pcLiteReadUncommitted, true, "PRAGMA read_uncommitted", "1"},
      {pcLiteSynchronous, int32_t(smFull), "PRAGMA synchronous", "2"},
      {pcLiteSynchronous, int32_t(smOff), "PRAGMA synchronous", "0"},
      {pcLiteSynchronous, int32_t(smExtra), "PRAGMA synchronous", "3"},
      {pcLiteJournalMode, int32_t(jmOff), "PRAGMA journal_mode", "off"},
      {pcLiteLockingMode, int32_t(lmExclusive), "PRAGMA locking_mode", "exclusive"},
  };
  for (const auto& K : Cases) {
    // Stored while disconnected, applied at connect.
    auto Late = MemoryConnection(false);
    Late->SetProp(K.Prop, K.Value);
    Late->Connect("");
    EXPECT_EQ(Scalar(*Late, K.Pragma), K.Expected) << K.Pragma;
    // Applied at once while connected.
    auto Now = MemoryConnection();
    Now->SetProp(K.Prop, K.Value);
    EXPECT_EQ(Scalar(*Now, K.Pragma), K.Expected) << K.Pragma;
  }
  // An ordinal outside its enumeration is refused.
  auto C = MemoryConnection();
  EXPECT_THROW(C->SetProp(pcLiteSynchronous, int32_t(4)), ERangeError);
  EXPECT_THROW(C->SetProp(pcLiteJournalMode, int32_t(-1)), ERangeError);
}

TEST(SQLiteConnection, ModeChangesDisconnect) {
  auto C = MemoryConnection();
  C->SetProp(pcLiteConnectMode, int32_t(cmDefault));  // same value
  EXPECT_TRUE(C->GetConnected());
  C->SetProp(pcLiteConnectMode, int32_t(cmReadWrite));
  EXPECT_FALSE(C->GetConnected());
  C->Connect("");
  C->SetProp(pcLiteAnsiText, false);
  EXPECT_TRUE(C->GetConnected());
  C->SetProp(pcLiteAnsiText, true);
  EXPECT_FALSE(C->GetConnected());
  // Leaving Direct mode drops the algorithm to leDefault.
  C->SetProp(pcLiteDirect, false);
  Variant V;
  C->GetProp(pcLiteEncryptionAlgorithm, V);
  EXPECT_EQ(V.AsInteger(), int32_t(leDefault));
}

TEST(SQLiteConnection, OpenFailuresLeaveItDisconnected) {
  testtools::TTempDir Dir;
  auto C = New<TSQLiteConnection>();
  C->SetProp(pcDatabase, (Dir / "missing.db").string());
  try {
    C->Connect("");
    FAIL() << "no error";
  } catch (const ESQLiteError& E) {
    EXPECT_EQ(E.ErrorCode & 0xFF, SQLITE_CANTOPEN);
    EXPECT_EQ(E.Message(), "unable to open database file");
  }
  EXPECT_FALSE(C->GetConnected());
  EXPECT_EQ(C->GetDatabaseHandle(), nullptr);
  EXPECT_FALSE(C->GetAPI()->Loaded);
  // With force-create the file is made.
  C->SetProp(pcLiteForceCreateDatabase, true);
  C->Connect("");
  EXPECT_TRUE(std::filesystem::exists(Dir / "missing.db"));
  C->Disconnect();
  // Read-only (force-create still on, which read-only ignores): writes fail
  // with the engine's read-only code.
  C->SetProp(pcLiteConnectMode, int32_t(cmReadOnly));
  C->Connect("");
  try {
    C->ExecSQL("CREATE TABLE x(a)");
    FAIL() << "no error";
  } catch (const ESQLiteError& E) {
    EXPECT_EQ(E.ErrorCode & 0xFF, SQLITE_READONLY);
  }
}

// Closing while a command still holds a prepared statement succeeds, and the
// engine frees the connection when that statement goes: nothing is lost.
TEST(SQLiteConnection, CloseWithStatementsOpenLosesNothing) {
  MemoryConnection();  // the engine's own start-up allocations come first
  const sqlite3_int64 Before = sqlite3_memory_used();
  {
    auto C = MemoryConnection();
    auto Cmd = New<TSQLiteCommand>();
    Cmd->SetConnection(C.get());
    Cmd->SetSQL("SELECT 1 UNION SELECT 2");
    Cmd->Prepare();
    Cmd->Execute();
    ASSERT_EQ(Cmd->LastStepResult, SQLITE_ROW);
    EXPECT_EQ(MessageOf<Exception>([&] { C->Disconnect(); }), "no exception");
    EXPECT_FALSE(C->GetConnected());
    EXPECT_EQ(C->GetDatabaseHandle(), nullptr);
    EXPECT_GT(sqlite3_memory_used(), Before);  // held for the open statement
    Cmd->Unprepare();
    // The connection connects again afterwards.
    C->Connect("");
    EXPECT_EQ(Scalar(*C, "SELECT 7"), "7");
    C->Disconnect();
  }
  EXPECT_EQ(sqlite3_memory_used(), Before);
}

TEST(SQLiteConnection, KeyWithoutAlgorithmIsRefusedBeforeOpening) {
  auto C = MemoryConnection(false);
  C->SetProp(pcLiteEncryptionAlgorithm, int32_t(leDefault));
  C->SetProp(pcLiteEncryptionKey, std::string("secret"));
  EXPECT_EQ(MessageOf<Exception>([&] { C->Connect(""); }),
            "The EncryptionKey property must be empty when no encryption algorithm specified");
  EXPECT_FALSE(C->GetAPI()->Loaded);
  // With an algorithm the key reaches the page codec; an in-memory database
  // never takes one.
  C->SetProp(pcLiteEncryptionAlgorithm, int32_t(leAES256));
  C->Connect("");
  EXPECT_TRUE(C->GetConnected());
  EXPECT_EQ(DatabaseCodec(C->GetDatabaseHandle(), "main"), nullptr);
  C->Disconnect();
  EXPECT_EQ(MessageOf<Exception>([&] {
              auto D = MemoryConnection();
              D->SetProp(pcLiteEncryptionAlgorithm, int32_t(leDefault));
              D->ChangeEncryptionKey("x");
            }),
            "Encryption algorithm not specified");
}

TEST(SQLiteConnection, VersionMatchesPythonsEngine) {
  auto C = MemoryConnection(false);
  std::string V = C->GetClientVersion();
  EXPECT_EQ(C->GetServerVersionFull(), V + " (direct access)");
  if (!testtools::PythonCanRun("import sqlite3")) GTEST_SKIP() << "python3 sqlite3 missing";
  auto R = testtools::RunPython("import sqlite3\nprint(sqlite3.sqlite_version)\n", "");
  ASSERT_TRUE(R.Ok());
  EXPECT_EQ(testtools::ChompLine(R.Out), V);
}

TEST(SQLiteConnection, ErrorHandlerCanSilenceErrors) {
  auto C = MemoryConnection();
  struct THandler {
    int Calls = 0;
    void OnError(Exception& E, bool& Fail, bool&, bool&, int32_t, TConnLostCause&) {
      ++Calls;
      EXPECT_TRUE(E.Is<ESQLiteError>());
      Fail = false;
    }
  } H;
  C->OnError = TErrorProc(&H, &THandler::OnError);
  EXPECT_EQ(MessageOf<EAbort>([&] { C->ExecSQL("SELECT * FROM nowhere"); }), "Operation aborted");
  EXPECT_EQ(H.Calls, 1);
}

TEST(SQLiteConnection, AssignConnectSharesTheHandle) {
  auto Src = MemoryConnection();
  Src->ExecSQL("CREATE TABLE t(a)");
  auto C = MemoryConnection(false);
  C->AssignConnect(*Src);
  EXPECT_TRUE(C->GetConnected());
  EXPECT_FALSE(C->OwnsHandle);
  EXPECT_EQ(C->GetDatabaseHandle(), Src->GetDatabaseHandle());
  C->ExecSQL("INSERT INTO t VALUES (5)");
  C->Disconnect();  // does not close the source's engine connection
  EXPECT_EQ(Scalar(*Src, "SELECT a FROM t"), "5");
}

// ---------------------------------------------------------------------------
// Transactions

TEST(SQLiteTransaction, BeginCommitRollbackFollowTheEngine) {
  auto C = MemoryConnection();
  C->ExecSQL("CREATE TABLE t(a)");
  TCRTransaction* T = C->GetInternalTransaction();
  ASSERT_TRUE(T->Is<TSQLiteTransaction>());
  EXPECT_FALSE(T->GetInTransaction());
  struct {
    TCRIsolationLevel Level;
    const char* Lock;  // what another connection sees: IMMEDIATE holds the write lock
  } Levels[] = {{ilReadCommitted, "deferred"}, {ilReadUnCommitted, "deferred"},
                {ilRepeatableRead, "deferred"}, {ilIsolated, "immediate"},
                {ilSnapshot, "immediate"}};
  for (const auto& L : Levels) {
    T->IsolationLevel = L.Level;
    T->StartTransaction();
    EXPECT_TRUE(T->GetInTransaction());
    C->ExecSQL("INSERT INTO t VALUES (1)");
    T->Rollback();
    EXPECT_FALSE(T->GetInTransaction());
  }
  EXPECT_EQ(Scalar(*C, "SELECT count(*) FROM t"), "0");
  T->IsolationLevel = ilReadCommitted;
  T->StartTransaction();
  C->ExecSQL("INSERT INTO t VALUES (2)");
  T->Commit();
  EXPECT_EQ(Scalar(*C, "SELECT count(*) FROM t"), "1");
  // Transactions opened and closed by SQL text are seen too.
  C->ExecSQL("BEGIN");
  EXPECT_TRUE(T->GetActive());
  C->ExecSQL("COMMIT");
  EXPECT_FALSE(T->GetActive());
  // Inactive: the framework's message.
  EXPECT_EQ(MessageOf<Exception>([&] { T->Commit(); }),
            "Can't perform operation on inactive transaction");
  EXPECT_EQ(MessageOf<Exception>([&] { T->Savepoint("s"); }),
            "Can't perform operation on inactive transaction");
  // ilCustom sends nothing.
  T->IsolationLevel = ilCustom;
  EXPECT_EQ(MessageOf<Exception>([&] { T->StartTransaction(); }),
            "Unsupported transaction isolation level");
  EXPECT_FALSE(T->GetInTransaction());
}

TEST(SQLiteTransaction, ConnectionChecks) {
  auto C = MemoryConnection(false);
  TCRTransaction* T = C->GetInternalTransaction();
  EXPECT_EQ(MessageOf<Exception>([&] { T->StartTransaction(); }),
            "One of the connections in the transaction is not active");
  T->Active = true;
  EXPECT_TRUE(T->GetInTransaction());  // disconnected: the stored flag
  T->Active = false;
  TSQLiteTransaction Empty;
  EXPECT_EQ(MessageOf<Exception>([&] { Empty.StartTransaction(); }),
            "There are no connections in the transaction");
  EXPECT_FALSE(Empty.GetInTransaction());
}

TEST(SQLiteTransaction, Savepoints) {
  auto C = MemoryConnection();
  C->ExecSQL("CREATE TABLE t(a)");
  TCRTransaction* T = C->GetInternalTransaction();
  T->StartTransaction();
  C->ExecSQL("INSERT INTO t VALUES (1)");
  T->Savepoint("sp1");
  C->ExecSQL("INSERT INTO t VALUES (2)");
  T->RollbackToSavepoint("sp1");
  T->ReleaseSavepoint("SP1");
  // A name that is not a plain identifier is quoted: it names a savepoint
  // and adds no statement.
  const std::string Odd = "x; DELETE FROM t";
  T->Savepoint(Odd);
  C->ExecSQL("INSERT INTO t VALUES (3)");
  T->RollbackToSavepoint(Odd);
  T->ReleaseSavepoint(Odd);
  T->Commit();
  EXPECT_EQ(Scalar(*C, "SELECT group_concat(a) FROM t"), "1");
  T->StartTransaction();
  EXPECT_THROW(T->RollbackToSavepoint("nosuch"), ESQLiteError);
  T->Rollback();
}

TEST(SQLiteTransaction, SavepointNames) {
  struct {
    const char* Name;
    const char* SQL;
  } Cases[] = {{"sp_1", "sp_1"}, {"a b", "\"a b\""}, {"q\"x", "\"q\"\"x\""},
               {"1a", "\"1a\""}, {"", "\"\""}};
  for (const auto& K : Cases) EXPECT_EQ(SavepointNameToSQL(K.Name), K.SQL) << K.Name;
}
