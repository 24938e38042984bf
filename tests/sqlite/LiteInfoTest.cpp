// The SQLite dialect object, the loader's intermediate commits (seen from a
// second connection on the same file) and the online backup, whose copy is
// checked against Python's sqlite3 module reading the destination file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "memdata/MemData.h"
#include "common/SQLiteFixture.h"
#include "sqlite/LiteClassesVirtual.h"

using namespace ax;

namespace {

using testtools::MessageOf;

std::unique_ptr<TSQLiteConnection> Open(const std::string& Database) {
  auto C = New<TSQLiteConnection>();
  C->SetProp(pcDatabase, Database);
  // ForceCreateDatabase lets a file path that does not exist yet be created on connect, for the
  // loader and backup files.
  C->SetProp(pcLiteForceCreateDatabase, true);
  C->Connect("");
  return C;
}

using testtools::Scalar;

}  // namespace

TEST(SQLiteInfo, Quoting) {
  TSQLiteInfo* I = SQLiteInfo();
  ASSERT_NE(I, nullptr);
  struct {
    const char* Name;
    bool Quoted;
  } Cases[] = {{"[a b]", true}, {"\"a\"", true}, {"`a`", true}, {"[a`", true},
               {"\"a]", true},  {"[", false},    {"\"", false}, {"ab", false},
               {"a]", false},   {"[a", false},   {"", false}};
  // A name counts as quoted when it has at least two characters, starts with [, " or ` and ends
  // with ], " or `, in any pairing ("[a`" counts). A lone quote character, a one-sided quote and
  // the empty string do not.
  for (auto& T : Cases) EXPECT_EQ(I->IsQuoted(T.Name), T.Quoted) << T.Name;
  EXPECT_EQ(I->Quote(std::string("my table")), "[my table]");
  for (const char* Q : {"[x y]", "\"x y\"", "`x y`"}) EXPECT_EQ(I->UnQuote(std::string(Q)), "x y");
  // Parameter names may not be quoted, and identifiers are taken in mixed case.
  EXPECT_FALSE(I->ParamQuoteAllowed());
  EXPECT_EQ(I->IdentCase(), icMixed);
}

// Every name comes out of quoting as one identifier that the engine reads
// back as the name meant: a table created under the quoted text carries it.
TEST(SQLiteInfo, QuotedNamesRoundTripThroughTheEngine) {
  TSQLiteInfo* I = SQLiteInfo();
  struct {
    const char* Name;
    const char* Quoted;
    const char* Stored;  // the table name the engine keeps
  } Cases[] = {
      {"my table", "[my table]", "my table"},
      {"a]b", "\"a]b\"", "a]b"},
      {"a]\"b", "\"a]\"\"b\"", "a]\"b"},
      {"t]); DROP TABLE victim; --", "\"t]); DROP TABLE victim; --\"", "t]); DROP TABLE victim; --"},
      {"[x]); DROP TABLE victim; --]", "\"[x]); DROP TABLE victim; --]\"",
       "[x]); DROP TABLE victim; --]"},
      {"[a`", "[[a`]", "[a`"},
      {"\"a]", "\"\"\"a]\"", "\"a]"},
      {"[already]", "[already]", "already"},
      {"\"dq\"\"x\"", "\"dq\"\"x\"", "dq\"x"},
  };
  auto C = Open(":memory:");
  // Only victim remains at the end. Every quoted name was therefore read as one identifier, no
  // text ran as a further statement, and each table was dropped again.
  C->ExecSQL("CREATE TABLE victim(v)");
  for (const auto& T : Cases) {
    const std::string Q = I->Quote(std::string(T.Name));
    EXPECT_EQ(Q, T.Quoted) << T.Name;
    C->ExecSQL("CREATE TABLE " + Q + " (x)");
    EXPECT_EQ(Scalar(*C, "SELECT name FROM sqlite_master WHERE name <> 'victim'"), T.Stored)
        << T.Name << " as " << Q;
    EXPECT_EQ(I->UnQuote(Q), T.Stored) << Q;
    C->ExecSQL("DROP TABLE " + Q);
    // Normalising (as the loader and the update SQL do) gives the same name.
    const std::string N = I->NormalizeName(std::string(T.Name), false, false);
    C->ExecSQL("CREATE TABLE " + N + " (x)");
    EXPECT_EQ(Scalar(*C, "SELECT name FROM sqlite_master WHERE name <> 'victim'"), T.Stored)
        << T.Name << " as " << N;
    C->ExecSQL("DROP TABLE " + N);
  }
  EXPECT_EQ(Scalar(*C, "SELECT group_concat(name) FROM sqlite_master"), "victim");
}

TEST(SQLiteInfo, ObjectNames) {
  TSQLiteInfo* I = SQLiteInfo();
  struct {
    const char* Name;
    const char* Object;
    const char* Catalog;
  } Cases[] = {{"aux.t1", "t1", "aux"}, {"t1", "t1", ""}, {"[my db].[t.1]", "[t.1]", "[my db]"}};
  for (auto& T : Cases) {
    TSQLObjectInfo Info;
    I->ParseObjectName(T.Name, Info);
    EXPECT_EQ(Info.Name, T.Object) << T.Name;
    EXPECT_EQ(Info.Catalog, T.Catalog) << T.Name;
    EXPECT_EQ(Info.Schema, "") << T.Name;
  }
}

TEST(SQLiteInfo, TablesOfSelect) {
  auto C = Open(":memory:");
  TSQLInfo* I = C->GetSQLInfo();
  ASSERT_TRUE(I->Is<TSQLiteInfo>());
  // The list is built with the SQLite table-info class, so ParseTablesInfo creates SQLite entries.
  TCRTablesInfo Tables(ClassRefOf<TSQLiteTableInfo, TCRTableInfo, TCRTablesInfo*>());
  I->ParseTablesInfo("SELECT * FROM main.t1 a JOIN aux.t2 b ON a.x = b.x", Tables);
  ASSERT_EQ(Tables.GetCount(), 2);
  std::string Full;
  // The full name keeps the database qualifier, while GetTableName drops it and the alias is read
  // separately.
  Tables[0]->GetTableNameFull(Full);
  EXPECT_EQ(Full, "main.t1");
  EXPECT_EQ(Tables[0]->GetTableName(), "t1");
  EXPECT_EQ(Tables[0]->GetTableAlias(), "a");
  Tables[1]->GetTableNameFull(Full);
  EXPECT_EQ(Full, "aux.t2");
  EXPECT_EQ(Tables[1]->GetTableName(), "t2");
}

TEST(SQLiteLoader, CommitsEveryIntervalAndAtTheEnd) {
  testtools::TTempDir Dir("axlite");
  ASSERT_FALSE(Dir.Path().empty());
  const std::string File = (Dir / "load.db").string();
  auto C = Open(File);
  C->ExecSQL("CREATE TABLE t(n INTEGER)");
  // A second connection on the same file sees only committed rows, which makes each commit visible
  // as a count.
  auto Reader = Open(File);
  auto Count = [&] { return Scalar(*Reader, "SELECT count(*) FROM t"); };

  std::unique_ptr<TCRLoader> L = C->GetLoaderClass().Create();
  ASSERT_TRUE(L->Is<TSQLiteLoader>());
  L->SetConnection(C.get());
  L->TableName = "t";
  auto* Col = new TCRLoaderColumn();
  Col->Name = "n";
  Col->SetDataType(tcSInt32);
  L->GetColumns().Add(Col);
  // SetProp returns true for properties the loader knows, and the interval reads back as set.
  EXPECT_TRUE(L->SetProp(pcAutoCommit, true));
  EXPECT_TRUE(L->SetProp(pcLiteCommitInterval, 2));
  Variant V;
  EXPECT_TRUE(L->GetProp(pcLiteCommitInterval, V));
  EXPECT_EQ(V.AsInteger(), 2);
  L->Prepare();
  std::vector<std::string> Seen;
  for (int32_t Row = 1; Row <= 5; ++Row) {
    L->PutColumnData(0, Row, Variant(Row));  // sends the row before
    Seen.push_back(Count());
  }
  // Row 5 is sent by DoLoad and is still uncommitted (the reader sees 4). Finish commits it (5).
  L->DoLoad();
  Seen.push_back(Count());
  L->Finish();
  Seen.push_back(Count());
  // Rows 1..4 are sent as rows 2..5 arrive; commits follow rows 2 and 4.
  EXPECT_EQ(Seen, (std::vector<std::string>{"0", "0", "2", "2", "4", "4", "5"}));
  EXPECT_EQ(Scalar(*C, "SELECT group_concat(n) FROM t"), "1,2,3,4,5");
}

TEST(SQLiteBackup, RefusesBadPairs) {
  auto A = Open(":memory:");
  // The constructor checks a null source, then a null destination, then the same connection on
  // both sides, each with its own message.
  EXPECT_EQ(MessageOf([&] { TSQLiteBackup B(nullptr, A.get()); }),
            "Source connection is not connected");
  EXPECT_EQ(MessageOf([&] { TSQLiteBackup B(A.get(), nullptr); }),
            "Destination connection is not connected");
  EXPECT_EQ(MessageOf([&] { TSQLiteBackup B(A.get(), A.get()); }),
            "Source and destination connections are equal");
  // A closed connection is refused before the engine sees a null handle.
  auto Closed = New<TSQLiteConnection>();
  // A connected source with an unconnected destination can still be constructed; the check comes
  // in Backup. Step then returns false and the page count stays 0.
  TSQLiteBackup B(A.get(), Closed.get());
  EXPECT_EQ(MessageOf([&] { B.Backup(); }), "Destination connection is not connected");
  EXPECT_FALSE(B.Step());
  EXPECT_EQ(B.GetPageCount(), 0);
}

TEST(SQLiteBackup, StepsWithProgress) {
  testtools::TTempDir Dir("axlite");
  ASSERT_FALSE(Dir.Path().empty());
  const std::string File = (Dir / "copy.db").string();
  auto Src = Open(":memory:");
  // The page size is set before the first table exists, so the database grows in 1024-byte pages.
  // The loop inserts until exactly 25 pages, giving up after 1000 rows.
  Src->ExecSQL("PRAGMA page_size = 1024");
  Src->ExecSQL("CREATE TABLE t(n INTEGER, s TEXT)");
  for (int I = 0; Scalar(*Src, "PRAGMA page_count") != "25"; ++I) {
    ASSERT_LT(I, 1000);
    Src->ExecSQL("INSERT INTO t VALUES (" + std::to_string(I) + ", hex(zeroblob(40)))");
  }
  const std::string Sum = Scalar(*Src, "SELECT count(*) || ':' || sum(n) FROM t");
  auto Dst = Open(File);

  TSQLiteBackup B(Src.get(), Dst.get());
  // Copying 25 pages at 10 per step takes three steps, leaving 15, then 5, then 0. Per the
  // expected list, progress is reported after the first two steps only.
  B.PagesPerStep = 10;
  std::vector<std::pair<int32_t, int32_t>> Calls;
  B.OnProgress = TSQLiteBackupProgressEvent(
      [&](int32_t Total, int32_t Remaining) { Calls.emplace_back(Total, Remaining); });
  B.Backup();
  EXPECT_EQ(Calls, (std::vector<std::pair<int32_t, int32_t>>{{25, 15}, {25, 5}}));
  EXPECT_EQ(Scalar(*Dst, "SELECT count(*) || ':' || sum(n) FROM t"), Sum);
  // Backup has already finished the copy, so this call must leave the destination untouched.
  B.Finish();  // a second finish does nothing

  // The default copies in one step without progress calls.
  Calls.clear();
  // A second backup into the same destination overwrites it with the same content.
  TSQLiteBackup B2(Src.get(), Dst.get());
  B2.OnProgress = B.OnProgress;
  B2.Backup();
  EXPECT_TRUE(Calls.empty());
  // The destination is closed so Python opens a complete file.
  Dst->Disconnect();

  if (!testtools::PythonCanRun("import sqlite3")) GTEST_SKIP() << "python3 with sqlite3 missing";
  // The script opens the database whose path it reads from the file named by its first argument.
  // It prints the integrity result and the row count with the sum, which must equal the source's.
  auto R = testtools::RunPython(
      "import sqlite3, sys\n"
      "c = sqlite3.connect(open(sys.argv[1]).read().strip())\n"
      "print(c.execute('PRAGMA integrity_check').fetchone()[0])\n"
      "print(c.execute(\"SELECT count(*) || ':' || sum(n) FROM t\").fetchone()[0])\n",
      File);
  ASSERT_TRUE(R.Ok());
  EXPECT_EQ(R.Out, "ok\n" + Sum + "\n");
}

TEST(SQLiteBackup, EngineRefusalRaises) {
  auto Src = Open(":memory:");
  auto Dst = Open(":memory:");
  TSQLiteBackup B(Src.get(), Dst.get());
  // A source name that is no attached database makes the engine refuse the backup, and the
  // engine's text comes back in an ESQLiteError.
  B.SourceDatabaseName = "nosuch";
  try {
    B.Backup();
    FAIL() << "no exception";
  } catch (const ESQLiteError& E) {
    EXPECT_EQ(E.Message(), "unknown database nosuch");
  }
}
