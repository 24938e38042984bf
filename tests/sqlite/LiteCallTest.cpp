// The engine entry-point table: Direct binding to the linked engine, client
// libraries opened by name, stubs of missing entries, error texts and codes
// (checked against the engine's own header and Python's sqlite3 module), and
// ESQLiteError.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/TestTools.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteStaticVirtual.h"

using namespace ax;

namespace {

using testtools::MessageOf;

const std::string kNoEncryption =
    "SQLite DLL that you are using does not support SQLite database encryption. \r"
    "Please download a new DLL or recompile the existing one with encryption support. ";

bool HavePython() { return testtools::PythonCanRun("import sqlite3"); }

}  // namespace

TEST(SQLite3API, NewTableHoldsStubs) {
  TSQLite3API A;
  EXPECT_FALSE(A.Loaded);
  EXPECT_FALSE(A.Direct);
  EXPECT_EQ(A.GetLibraryHandle(), nullptr);
  EXPECT_FALSE(IsEntryLinked(A.sqlite3_open_v2));
  EXPECT_FALSE(IsEntryLinked(A.sqlite3_get_autocommit));
  EXPECT_FALSE(A.IsOriginInfoLinked());
  EXPECT_EQ(MessageOf<Exception>([&] { A.sqlite3_libversion(); }), "SQLite function is not linked");
  EXPECT_EQ(MessageOf<Exception>([&] { A.sqlite3_backup_init(nullptr, "main", nullptr, "main"); }),
            "SQLite function is not linked");
  // The variadic entry has its stub too.
  EXPECT_EQ(MessageOf<Exception>([&] { A.sqlite3_vtab_config(nullptr, 1, 1); }),
            "SQLite function is not linked");
  // The key entries are linked (to the no-encryption stub), not "not linked".
  EXPECT_TRUE(IsEntryLinked(A.sqlite3_key));
  EXPECT_EQ(MessageOf<Exception>([&] { A.sqlite3_key(nullptr, "k", 1); }), kNoEncryption);
  EXPECT_EQ(MessageOf<Exception>([&] { A.sqlite3_rekey_v2(nullptr, "main", "k", 1); }),
            kNoEncryption);
  // Plain Exception, no error code.
  try {
    A.sqlite3_close(nullptr);
    FAIL();
  } catch (const ECRError&) {
    FAIL() << "stubs raise the base Exception";
  } catch (const Exception&) {
  }
}

TEST(SQLite3API, DirectModeBindsTheLinkedEngine) {
  TSQLite3API A;
  A.Direct = true;
  A.Load();
  ASSERT_TRUE(A.Loaded);
  EXPECT_EQ(A.GetLibraryHandle(), nullptr);  // no library is opened
  EXPECT_EQ(A.sqlite3_open_v2, &::sqlite3_open_v2);
  EXPECT_TRUE(A.IsOriginInfoLinked());
  EXPECT_EQ(std::string(A.sqlite3_libversion()), std::string(SQLITE_VERSION));
  // The system engine has no page-codec interface: the key entries are the
  // page codec's routines.
  EXPECT_EQ(A.sqlite3_key, &ax_sqlite3_key);
  EXPECT_EQ(A.sqlite3_key_v2, &ax_sqlite3_key_v2);
  EXPECT_EQ(A.sqlite3_rekey, &ax_sqlite3_rekey);
  EXPECT_EQ(A.sqlite3_rekey_v2, &ax_sqlite3_rekey_v2);
  // A second load does nothing, even after a switch of mode.
  A.Direct = false;
  A.ClientLibrary = "/nonexistent/libnothing.so";
  A.Load();
  EXPECT_EQ(A.GetLibraryHandle(), nullptr);
  EXPECT_EQ(A.sqlite3_open_v2, &::sqlite3_open_v2);
  A.Unload();
  EXPECT_FALSE(A.Loaded);
  A.Unload();  // unloading twice does nothing
  EXPECT_FALSE(A.Loaded);
  // Direct entries stay bound: the linked engine cannot go away.
  EXPECT_EQ(A.sqlite3_open_v2, &::sqlite3_open_v2);
}

TEST(SQLite3API, ClientLibraryByDefaultName) {
  TSQLite3API A;
  A.Load();
  ASSERT_TRUE(A.Loaded);
  EXPECT_EQ(A.ClientLibrary, "libsqlite3.so");
  EXPECT_NE(A.GetLibraryHandle(), nullptr);
  // The same shared engine as the linked one.
  EXPECT_EQ(std::string(A.sqlite3_libversion()), std::string(::sqlite3_libversion()));
  EXPECT_TRUE(A.IsOriginInfoLinked());
  EXPECT_TRUE(IsEntryLinked(A.sqlite3_backup_init));
  EXPECT_EQ(MessageOf<Exception>([&] { A.sqlite3_key(nullptr, "k", 1); }), kNoEncryption);
  A.Unload();
  EXPECT_FALSE(A.Loaded);
  EXPECT_EQ(A.GetLibraryHandle(), nullptr);
  EXPECT_EQ(A.ClientLibrary, "libsqlite3.so");
  // After the library is closed a stray call raises instead of jumping into it.
  EXPECT_FALSE(IsEntryLinked(A.sqlite3_libversion));
  EXPECT_EQ(MessageOf<Exception>([&] { A.sqlite3_libversion(); }), "SQLite function is not linked");
}

TEST(SQLite3API, ClientLibraryLackingFunctions) {
  // The C library has none of the engine's functions: every entry stays a stub.
  TSQLite3API A;
  A.ClientLibrary = "libc.so.6";
  A.Load();
  ASSERT_TRUE(A.Loaded);
  EXPECT_FALSE(A.IsOriginInfoLinked());
  EXPECT_EQ(MessageOf<Exception>([&] { A.sqlite3_backup_init(nullptr, "main", nullptr, "main"); }),
            "SQLite function is not linked");
  EXPECT_EQ(MessageOf<Exception>([&] { A.sqlite3_key(nullptr, "k", 1); }), kNoEncryption);
  // Without sqlite3_extended_errcode the code is 0, even with a handle.
  A.Handle = reinterpret_cast<sqlite3*>(&A);
  EXPECT_EQ(A.GetExtendedErrorCode(), 0);
  A.Handle = nullptr;
}

TEST(SQLite3API, MissingClientLibrary) {
  TSQLite3API A;
  A.ClientLibrary = "/nonexistent/libsqlite3-none.so";
  EXPECT_EQ(MessageOf<Exception>([&] { A.Load(); }),
            "Cannot load client library: /nonexistent/libsqlite3-none.so");
  EXPECT_FALSE(A.Loaded);
  EXPECT_EQ(A.GetLibraryHandle(), nullptr);
  EXPECT_FALSE(IsEntryLinked(A.sqlite3_open));
}

TEST(SQLite3API, AssignCopiesEntriesAndHandle) {
  TSQLite3API Src;
  Src.Direct = true;
  Src.Load();
  sqlite3* DB = nullptr;
  ASSERT_EQ(Src.sqlite3_open_v2(":memory:", &DB, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Src.Handle = DB;
  TSQLite3API Copy;
  Copy.Assign(Src);
  EXPECT_EQ(Copy.Handle, DB);
  EXPECT_EQ(Copy.sqlite3_step, &::sqlite3_step);
  EXPECT_FALSE(Copy.Loaded);  // only the entries and the handle are copied
  TCustomSQLite3API Base;
  Base.Assign(Src);
  EXPECT_EQ(Base.sqlite3_close, &::sqlite3_close);
  Src.sqlite3_close(DB);
}

TEST(SQLite3API, ErrorCodeTexts) {
  const struct {
    int32_t Code;
    const char* Text;
  } Cases[] = {
      {0, "not an error"},
      {1, "SQL error or missing database"},
      {5, "The database file is locked"},
      {16, "Database is empty "},  // the trailing blank is part of it
      {19, "Abort due to constraint violation"},
      {25, "2nd parameter to sqlite3_bind out of range"},
      {26, "File opened that is not a database file"},
      {100, "sqlite3_step() has another row ready"},
      {101, "sqlite3_step() has finished executing"},
      {27, "Unknown error"},
      {263, "Unknown error"},
      {2067, "Unknown error"},
      {-1, "Unknown error"},
      {-266, "Unknown error"},
  };
  for (const auto& C : Cases) EXPECT_EQ(TSQLite3API::ErrorCodeToText(C.Code), C.Text) << C.Code;
}

TEST(SQLite3API, ExtendedCodeTextsMatchTheEngineHeader) {
  // The engine's header is the oracle for the numbers behind the names.
#define AX_CASE(Name) {Name, #Name},
  const struct {
    int32_t Code;
    const char* Name;
  } Cases[] = {
      AX_CASE(SQLITE_BUSY_RECOVERY) AX_CASE(SQLITE_LOCKED_SHAREDCACHE)
      AX_CASE(SQLITE_READONLY_RECOVERY) AX_CASE(SQLITE_IOERR_READ)
      AX_CASE(SQLITE_CORRUPT_VTAB) AX_CASE(SQLITE_CANTOPEN_NOTEMPDIR)
      AX_CASE(SQLITE_ABORT_ROLLBACK) AX_CASE(SQLITE_READONLY_CANTLOCK)
      AX_CASE(SQLITE_IOERR_SHORT_READ) AX_CASE(SQLITE_CANTOPEN_ISDIR)
      AX_CASE(SQLITE_IOERR_WRITE) AX_CASE(SQLITE_IOERR_FSYNC)
      AX_CASE(SQLITE_IOERR_DIR_FSYNC) AX_CASE(SQLITE_IOERR_TRUNCATE)
      AX_CASE(SQLITE_IOERR_FSTAT) AX_CASE(SQLITE_IOERR_UNLOCK)
      AX_CASE(SQLITE_IOERR_RDLOCK) AX_CASE(SQLITE_IOERR_DELETE)
      AX_CASE(SQLITE_IOERR_BLOCKED) AX_CASE(SQLITE_IOERR_NOMEM)
      AX_CASE(SQLITE_IOERR_ACCESS) AX_CASE(SQLITE_IOERR_CHECKRESERVEDLOCK)
      AX_CASE(SQLITE_IOERR_LOCK) AX_CASE(SQLITE_IOERR_CLOSE)
      AX_CASE(SQLITE_IOERR_DIR_CLOSE) AX_CASE(SQLITE_IOERR_SHMOPEN)
      AX_CASE(SQLITE_IOERR_SHMSIZE) AX_CASE(SQLITE_IOERR_SHMLOCK)
      AX_CASE(SQLITE_IOERR_SHMMAP) AX_CASE(SQLITE_IOERR_SEEK)
  };
#undef AX_CASE
  EXPECT_EQ(std::size(Cases), 30u);
  for (const auto& C : Cases)
    EXPECT_EQ(TSQLite3API::ErrorCodeToText(C.Code), std::string("SQLite extended error: ") + C.Name)
        << C.Code;
}

TEST(SQLite3API, EngineErrorsAsPythonSeesThem) {
  // The same statements in the linked engine and in Python's sqlite3 module
  // give the same extended code and message.
  if (!HavePython()) GTEST_SKIP() << "python3 with sqlite3 is not available";
  const std::vector<std::string> Script = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE NOT NULL, c CHECK (c > 0))",
      "INSERT INTO t VALUES (1, 'x', 1)",
  };
  const std::vector<std::string> Failing = {
      "SELEC 1",
      "INSERT INTO t VALUES (2, 'x', 1)",
      "INSERT INTO t VALUES (1, 'y', 1)",
      "INSERT INTO t VALUES (3, NULL, 1)",
      "INSERT INTO t VALUES (4, 'z', -1)",
      "SELECT * FROM nosuchtable",
  };
  TSQLite3API A;
  A.Direct = true;
  A.Load();
  ASSERT_EQ(A.sqlite3_open_v2(":memory:", &A.Handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  A.sqlite3_extended_result_codes(A.Handle, 1);
  for (const auto& S : Script)
    ASSERT_EQ(sqlite3_exec(A.Handle, S.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  std::string Ours, Input;
  for (const auto& S : Failing) {
    Input += S + "\n";
    sqlite3_exec(A.Handle, S.c_str(), nullptr, nullptr, nullptr);
    Ours += std::to_string(A.GetExtendedErrorCode()) + " " + A.GetErrorMessage() + "\n";
  }
  A.sqlite3_close(A.Handle);
  A.Handle = nullptr;
  EXPECT_NE(Ours.find("2067 UNIQUE constraint failed: t.b\n"), std::string::npos) << Ours;
  std::string Py = "import sys, sqlite3\n"
                   "c = sqlite3.connect(':memory:')\n";
  for (const auto& S : Script) Py += "c.execute(\"" + S + "\")\n";
  Py += "for line in open(sys.argv[1]).read().splitlines():\n"
        "    try:\n"
        "        c.execute(line)\n"
        "        print('0 not an error')\n"
        "    except sqlite3.Error as e:\n"
        "        print(e.sqlite_errorcode, e)\n";
  testtools::TCommandResult R = testtools::RunPython(Py, Input);
  ASSERT_TRUE(R.Ok());
  EXPECT_EQ(Ours, R.Out);
}

TEST(SQLite3API, GetExtendedErrorCodeWithoutHandle) {
  TSQLite3API A;
  A.Direct = true;
  A.Load();
  EXPECT_EQ(A.GetExtendedErrorCode(), 0);
  int32_t Code = -5;
  A.GetExtendedErrorCode(Code);
  EXPECT_EQ(Code, 0);
}

TEST(SQLite3API, ConcurrentLoadsOfClientTables) {
  std::vector<std::thread> Threads;
  std::vector<int> Failures(4, 0);
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([T, &Failures] {
      for (int I = 0; I < 25; ++I) {
        TSQLite3API A;
        A.ClientLibrary = "libsqlite3.so.0";
        try {
          A.Load();
          if (A.sqlite3_libversion_number() != SQLITE_VERSION_NUMBER) ++Failures[size_t(T)];
          A.Unload();
        } catch (...) {
          ++Failures[size_t(T)];
        }
      }
    });
  for (auto& Th : Threads) Th.join();
  for (int F : Failures) EXPECT_EQ(F, 0);
}

TEST(SQLiteError, CodeMessageAndQueries) {
  const struct {
    int32_t Code;
    bool KeyViolation;
  } Cases[] = {
      {SQLITE_CONSTRAINT, true},
      {SQLITE_CONSTRAINT_UNIQUE, true},
      {SQLITE_CONSTRAINT_PRIMARYKEY, true},
      {SQLITE_CONSTRAINT_NOTNULL, true},
      {SQLITE_CONSTRAINT_CHECK, true},
      // Codes whose bits merely include those of 19 are no constraint failures.
      {SQLITE_AUTH, false},
      {SQLITE_WARNING, false},
      {SQLITE_AUTH_USER, false},
      {SQLITE_ERROR, false},
      {0, false},
  };
  for (const auto& C : Cases) {
    ESQLiteError E(C.Code, "msg");
    EXPECT_EQ(E.IsKeyViolation(), C.KeyViolation) << C.Code;
    EXPECT_FALSE(E.IsFatalError());
  }
  try {
    throw ESQLiteError(2067, "UNIQUE constraint failed: t.b");
  } catch (const ECRError& E) {
    EXPECT_EQ(E.ErrorCode, 2067);
    EXPECT_EQ(E.Message(), "UNIQUE constraint failed: t.b");
    EXPECT_EQ(E.ClassName(), "ESQLiteError");
  }
}
