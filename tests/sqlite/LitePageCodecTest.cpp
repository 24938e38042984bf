// The page codec: database files, journals and logs hold their pages
// encrypted (the 100-byte header of page 1 excepted), re-keying rewrites
// every page, a failed re-key leaves the old key working, and crash recovery
// reads the journal and the log through the codec.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "sqlite/LiteClassesVirtual.h"
#include "sqlite/LiteStaticVirtual.h"

using namespace ax;
using testtools::TTempDir;

namespace {

const char* const kMarker = "PLAINTEXT-MARKER-";

std::string ReadAll(const std::filesystem::path& P) {
  std::ifstream F(P, std::ios::binary);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

// An engine connection through the codec's VFS (or another VFS).
sqlite3* Open(const std::filesystem::path& P, const char* Vfs = kCodecVfsName) {
  sqlite3* DB = nullptr;
  EXPECT_EQ(sqlite3_open_v2(P.c_str(), &DB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, Vfs),
            SQLITE_OK);
  return DB;
}

int Exec(sqlite3* DB, const std::string& SQL) {
  return sqlite3_exec(DB, SQL.c_str(), nullptr, nullptr, nullptr);
}

// The first value of the first row as text; "<error: message>" when the
// statement fails.
std::string Scalar(sqlite3* DB, const std::string& SQL) {
  sqlite3_stmt* S = nullptr;
  if (sqlite3_prepare_v2(DB, SQL.c_str(), -1, &S, nullptr) != SQLITE_OK)
    return std::string("<error: ") + sqlite3_errmsg(DB) + ">";
  std::string R = "<none>";
  int Rc = sqlite3_step(S);
  if (Rc == SQLITE_ROW) {
    const unsigned char* T = sqlite3_column_text(S, 0);
    R = T ? reinterpret_cast<const char*>(T) : "<null>";
  } else if (Rc != SQLITE_DONE) {
    R = std::string("<error: ") + sqlite3_errmsg(DB) + ">";
  }
  sqlite3_finalize(S);
  return R;
}

// Opens P through the codec with Algorithm and Key, as the connection does.
sqlite3* OpenKeyed(const std::filesystem::path& P, const std::string& Algorithm,
                   const std::string& Key) {
  sqlite3* DB = Open(P);
  EXPECT_EQ(Exec(DB, "PRAGMA encryption=" + Algorithm), SQLITE_OK);
  EXPECT_EQ(ax_sqlite3_key(DB, Key.data(), int(Key.size())), SQLITE_OK);
  return DB;
}

// A table t of N rows whose text holds the marker, big enough to span pages.
void Fill(sqlite3* DB, int N, int From = 0) {
  ASSERT_EQ(Exec(DB, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, s TEXT)"), SQLITE_OK);
  ASSERT_EQ(Exec(DB, "BEGIN"), SQLITE_OK);
  for (int I = From; I < From + N; ++I)
    ASSERT_EQ(Exec(DB, "INSERT INTO t VALUES(" + std::to_string(I) + ", '" + kMarker +
                           std::to_string(I) + std::string(200, 'x') + "')"),
              SQLITE_OK);
  ASSERT_EQ(Exec(DB, "COMMIT"), SQLITE_OK);
}

// Every row of t, in order.
std::string Contents(sqlite3* DB) {
  return Scalar(DB, "SELECT group_concat(id || ':' || s, ';') FROM (SELECT * FROM t ORDER BY id)");
}

std::string Summary(sqlite3* DB) {
  return Scalar(DB, "SELECT count(*) || ':' || total(length(s)) || ':' || max(id) FROM t");
}

}  // namespace

TEST(SQLitePageCodec, EveryAlgorithmKeepsTheHeaderPlainAndTheRestSecret) {
  struct {
    const char* Algorithm;
    int PageSize;
  } Cases[] = {{"AES256", 4096}, {"aes128", 1024}, {"AES192", 512},  {"TripleDES", 4096},
               {"Blowfish", 8192}, {"Cast128", 2048}, {"rc4", 4096},  {"AES256", 65536}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Algorithm) + " " + std::to_string(C.PageSize));
    TTempDir Dir;
    const auto P = Dir / "keyed.db";
    sqlite3* DB = OpenKeyed(P, C.Algorithm, "secret");
    ASSERT_EQ(Exec(DB, "PRAGMA page_size=" + std::to_string(C.PageSize)), SQLITE_OK);
    Fill(DB, 300);
    const std::string Expected = Summary(DB);
    sqlite3_close(DB);

    const std::string Bytes = ReadAll(P);
    ASSERT_GE(Bytes.size(), size_t(2 * C.PageSize));
    EXPECT_EQ(Bytes.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
    const int StoredSize = (uint8_t(Bytes[16]) << 8 | uint8_t(Bytes[17]));
    EXPECT_EQ(StoredSize == 1 ? 65536 : StoredSize, C.PageSize);
    EXPECT_EQ(Bytes.substr(21, 3), std::string("\x40\x20\x20"));
    EXPECT_EQ(Bytes.find(kMarker), std::string::npos);
    EXPECT_EQ(Bytes.find("CREATE TABLE"), std::string::npos);

    DB = OpenKeyed(P, C.Algorithm, "secret");
    EXPECT_EQ(Summary(DB), Expected);
    EXPECT_EQ(Scalar(DB, "PRAGMA integrity_check"), "ok");
    sqlite3_close(DB);

    // Without the codec, or with another key, the file is no database.
    DB = Open(P, nullptr);
    EXPECT_NE(Summary(DB), Expected);
    sqlite3_close(DB);
    DB = OpenKeyed(P, C.Algorithm, "other");
    EXPECT_NE(Summary(DB), Expected);
    sqlite3_close(DB);
  }
}

TEST(SQLitePageCodec, TheShellSeesNoDatabase) {
  if (!testtools::RunCommand("command -v sqlite3 >/dev/null 2>&1").Ok())
    GTEST_SKIP() << "the sqlite3 shell is not installed (tools/setup.sh installs it)";
  TTempDir Dir;
  const auto P = Dir / "keyed.db";
  sqlite3* DB = OpenKeyed(P, "AES256", "secret");
  Fill(DB, 50);
  sqlite3_close(DB);
  // The plain header gets the shell past its file check; the encrypted
  // schema page then stops it.
  for (const char* SQL : {"SELECT count(*) FROM t", "SELECT s FROM t", ".dump"}) {
    auto R = testtools::RunCommand("sqlite3 " + P.string() + " '" + SQL + "' 2>&1");
    if (SQL[0] == '.') {
      // The dump reports the damage and carries on: nothing readable in it.
      EXPECT_NE(R.Out.find("CORRUPTION ERROR"), std::string::npos) << R.Out;
      EXPECT_EQ(R.Out.find(kMarker), std::string::npos) << R.Out;
      continue;
    }
    EXPECT_FALSE(R.Ok()) << R.Out;
    EXPECT_TRUE(R.Out.find("file is not a database") != std::string::npos ||
                R.Out.find("database disk image is malformed") != std::string::npos)
        << R.Out;
    EXPECT_EQ(R.Out.find(kMarker), std::string::npos) << R.Out;
  }
}

TEST(SQLitePageCodec, RekeyPragmas) {
  struct {
    std::string Pragma;
    std::string NewKey;
  } Cases[] = {{"PRAGMA rekey='fresh'", "fresh"},
               {"PRAGMA textrekey='fresh'", "fresh"},
               {"PRAGMA hexrekey='6672657368'", "fresh"},
               {"PRAGMA main.rekey=''", ""}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Pragma);
    TTempDir Dir;
    const auto P = Dir / "p.db";
    sqlite3* DB = OpenKeyed(P, "Cast128", "old");
    Fill(DB, 200);
    const std::string Expected = Summary(DB);
    EXPECT_EQ(Scalar(DB, C.Pragma), "ok");
    EXPECT_EQ(Summary(DB), Expected);
    sqlite3_close(DB);
    DB = C.NewKey.empty() ? Open(P, nullptr) : OpenKeyed(P, "Cast128", C.NewKey);
    EXPECT_EQ(Summary(DB), Expected);
    sqlite3_close(DB);
  }
}

TEST(SQLitePageCodec, TheVfsIsNotTheDefault) {
  sqlite3_vfs* Default = sqlite3_vfs_find(nullptr);
  ASSERT_NE(Default, nullptr);
  EXPECT_STRNE(Default->zName, kCodecVfsName);
  EXPECT_NE(sqlite3_vfs_find(kCodecVfsName), nullptr);
}

TEST(SQLitePageCodec, KeyWithoutAlgorithmChangesNothing) {
  TTempDir Dir;
  const auto P = Dir / "plain.db";
  sqlite3* DB = Open(P);
  EXPECT_EQ(ax_sqlite3_key(DB, "secret", 6), SQLITE_OK);
  EXPECT_EQ(DatabaseCodec(DB, "main"), nullptr);
  Fill(DB, 20);
  sqlite3_close(DB);
  EXPECT_NE(ReadAll(P).find(kMarker), std::string::npos);
  // Key and re-key of a database the connection does not have.
  DB = Open(P);
  EXPECT_EQ(ax_sqlite3_key_v2(DB, "nosuch", "k", 1), 1);
  EXPECT_EQ(ax_sqlite3_rekey_v2(DB, "nosuch", "k", 1), 1);
  // Re-key of a database without a codec.
  EXPECT_EQ(ax_sqlite3_rekey(DB, "k", 1), 1);
  sqlite3_close(DB);
}

TEST(SQLitePageCodec, EncryptionPragmaPicksTheAlgorithmOnce) {
  struct {
    const char* Value;
    bool HasCodec;
    TLiteEncryptionAlgorithm Algorithm;
    int Rc = SQLITE_OK;  // an unknown name (a typo, an empty one) is refused, not ignored
  } Cases[] = {{"rc4", true, leRC4},          {"AES256", true, leAES256},
               {"tripledes", true, leTripleDES}, {"Cast128", true, leCast128},
               {"Default", false, leDefault}, {"AES512", false, leDefault, SQLITE_ERROR},
               {"Blowfsh", false, leDefault, SQLITE_ERROR},
               {"''", false, leDefault, SQLITE_ERROR}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Value);
    TTempDir Dir;
    sqlite3* DB = Open(Dir / "a.db");
    EXPECT_EQ(Exec(DB, std::string("PRAGMA encryption=") + C.Value), C.Rc);
    TSQLiteCodec* Codec = DatabaseCodec(DB, nullptr);
    EXPECT_EQ(Codec != nullptr, C.HasCodec);
    if (Codec) {
      EXPECT_EQ(Codec->Algorithm(), C.Algorithm);
    }
    sqlite3_close(DB);
  }
  // A codec with keys keeps them and its algorithm: naming that algorithm
  // again changes nothing, another one is refused. A codec without keys has
  // encrypted nothing and takes the algorithm named last.
  TTempDir Dir;
  sqlite3* DB = OpenKeyed(Dir / "b.db", "Blowfish", "secret");
  Fill(DB, 20);
  EXPECT_EQ(Exec(DB, "PRAGMA encryption=Blowfish"), SQLITE_OK);
  EXPECT_EQ(Scalar(DB, "PRAGMA encryption=AES128"),
            std::string("<error: ") + SEncryptionAlgorithmFixed + ">");
  ASSERT_NE(DatabaseCodec(DB, "main"), nullptr);
  EXPECT_EQ(DatabaseCodec(DB, "main")->Algorithm(), leBlowfish);
  EXPECT_EQ(DatabaseCodec(DB, "main")->ReadKey(), "secret");
  EXPECT_EQ(DatabaseCodec(DB, "main")->WriteKey(), "secret");
  EXPECT_EQ(Scalar(DB, "SELECT count(*) FROM t"), "20");
  sqlite3_close(DB);
  DB = Open(Dir / "c.db");
  EXPECT_EQ(Exec(DB, "PRAGMA encryption=AES128"), SQLITE_OK);
  EXPECT_EQ(Exec(DB, "PRAGMA encryption=RC4"), SQLITE_OK);
  EXPECT_EQ(DatabaseCodec(DB, "main")->Algorithm(), leRC4);
  sqlite3_close(DB);
  EXPECT_EQ(EncryptionAlgorithmFromName("cAsT128"), leCast128);
  EXPECT_EQ(EncryptionAlgorithmFromName("Default"), leDefault);
}

TEST(SQLitePageCodec, KeyPragmasAndKeyTexts) {
  // 32 bytes of UTF-8 text (a new file takes no other key), as hexadecimal
  // digits in both cases.
  const std::string Bytes32 = "\xc3\xa9t\xc3\xa9 0123456789ABCDEFGHIJKLMNOP";
  std::string Hex64;
  for (unsigned char C : Bytes32) {
    static const char* const kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
    const char* D = kDigits[Hex64.size() >= 32];
    Hex64 += D[C >> 4];
    Hex64 += D[C & 15];
  }
  struct {
    std::string Pragma;  // sets the key on a new database
    std::string Key;     // the same key through sqlite3_key
  } Cases[] = {{"PRAGMA key='abc'", "abc"},
               {"PRAGMA textkey='abc'", "abc"},
               {"PRAGMA hexkey='" + Hex64 + "'", Bytes32},
               // A long hexadecimal key is taken whole: 48 bytes, not cut
               // at 40 (a key as text is never cut either).
               {"PRAGMA hexkey='" + Hex64 + "0102030405060708090a0b0c0d0e0f10'",
                Bytes32 + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16)},
               {"PRAGMA key='" + Bytes32 + Bytes32 + "'", Bytes32 + Bytes32}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Pragma);
    TTempDir Dir;
    const auto P = Dir / "k.db";
    sqlite3* DB = Open(P);
    ASSERT_EQ(Exec(DB, "PRAGMA encryption=AES256"), SQLITE_OK);
    EXPECT_EQ(Scalar(DB, C.Pragma), "ok");
    Fill(DB, 30);
    sqlite3_close(DB);
    EXPECT_EQ(ReadAll(P).find(kMarker), std::string::npos);
    DB = OpenKeyed(P, "AES256", C.Key);
    EXPECT_EQ(Scalar(DB, "SELECT count(*) FROM t"), "30");
    sqlite3_close(DB);
  }
  // A negative size takes the key up to its first zero byte.
  TTempDir Dir;
  const auto P = Dir / "z.db";
  sqlite3* DB = Open(P);
  ASSERT_EQ(Exec(DB, "PRAGMA encryption=AES128"), SQLITE_OK);
  EXPECT_EQ(ax_sqlite3_key_v2(DB, "main", "abc\0def", -1), SQLITE_OK);
  EXPECT_EQ(DatabaseCodec(DB, "main")->ReadKey(), "abc");
  EXPECT_EQ(ax_sqlite3_key_v2(DB, nullptr, "abc\0def", 7), SQLITE_OK);
  EXPECT_EQ(DatabaseCodec(DB, "main")->ReadKey(), std::string("abc\0def", 7));
  // A value that is no key is refused, never read as a shorter or empty key.
  for (const char* Pragma : {"PRAGMA hexkey='6162zz'", "PRAGMA hexrekey='616'",
                             "PRAGMA hexrekey='0x61'", "PRAGMA rekey", "PRAGMA hexkey"}) {
    SCOPED_TRACE(Pragma);
    EXPECT_EQ(Scalar(DB, Pragma).rfind("<error: ", 0), 0u);
    EXPECT_EQ(DatabaseCodec(DB, "main")->ReadKey(), std::string("abc\0def", 7));
  }
  sqlite3_close(DB);
}

TEST(SQLitePageCodec, RekeyToANewKeyAndToNone) {
  for (const char* Mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(Mode);
    TTempDir Dir;
    const auto P = Dir / "r.db";
    sqlite3* DB = OpenKeyed(P, "AES256", "old");
    ASSERT_EQ(Scalar(DB, std::string("PRAGMA journal_mode=") + Mode), Mode == std::string("WAL") ? "wal" : "delete");
    Fill(DB, 400);
    const std::string Expected = Summary(DB);
    ASSERT_EQ(ax_sqlite3_rekey(DB, "new", 3), SQLITE_OK);
    EXPECT_EQ(DatabaseCodec(DB, "main")->ReadKey(), "new");
    EXPECT_EQ(Summary(DB), Expected);
    sqlite3_close(DB);

    DB = OpenKeyed(P, "AES256", "old");
    EXPECT_NE(Summary(DB), Expected);
    sqlite3_close(DB);
    DB = OpenKeyed(P, "AES256", "new");
    EXPECT_EQ(Summary(DB), Expected);
    EXPECT_EQ(Scalar(DB, "PRAGMA integrity_check"), "ok");
    // To no key: every page is decrypted and the codec goes.
    ASSERT_EQ(ax_sqlite3_rekey_v2(DB, "main", "", 0), SQLITE_OK);
    EXPECT_EQ(DatabaseCodec(DB, "main"), nullptr);
    EXPECT_EQ(Summary(DB), Expected);
    sqlite3_close(DB);
    EXPECT_NE(ReadAll(P).find(kMarker), std::string::npos);
    DB = Open(P, nullptr);
    EXPECT_EQ(Summary(DB), Expected);
    sqlite3_close(DB);
  }
}

// ---------------------------------------------------------------------------
// A shim VFS above the codec's that makes writes to database files fail from
// the Nth on (once or for good), to break a re-key in the middle.

namespace {

struct TFailFile {
  sqlite3_file Base;
  sqlite3_file* Inner;
  bool MainDb;
};

int gWritesLeft = -1;   // -1: never fail
bool gFailForGood = false;
sqlite3_vfs gFailVfs{};
sqlite3_io_methods gFailMethods{};

sqlite3_file* InnerOf(sqlite3_file* F) { return reinterpret_cast<TFailFile*>(F)->Inner; }

int FailClose(sqlite3_file* F) { return InnerOf(F)->pMethods->xClose(InnerOf(F)); }
int FailRead(sqlite3_file* F, void* B, int N, sqlite3_int64 O) {
  return InnerOf(F)->pMethods->xRead(InnerOf(F), B, N, O);
}
int FailWrite(sqlite3_file* F, const void* B, int N, sqlite3_int64 O) {
  if (reinterpret_cast<TFailFile*>(F)->MainDb && gWritesLeft >= 0) {
    if (gWritesLeft == 0) {
      if (!gFailForGood) gWritesLeft = -1;
      return SQLITE_IOERR_WRITE;
    }
    --gWritesLeft;
  }
  return InnerOf(F)->pMethods->xWrite(InnerOf(F), B, N, O);
}
int FailTruncate(sqlite3_file* F, sqlite3_int64 S) {
  if (reinterpret_cast<TFailFile*>(F)->MainDb && gFailForGood && gWritesLeft == 0)
    return SQLITE_IOERR_TRUNCATE;
  return InnerOf(F)->pMethods->xTruncate(InnerOf(F), S);
}
int FailSync(sqlite3_file* F, int Fl) { return InnerOf(F)->pMethods->xSync(InnerOf(F), Fl); }
int FailSize(sqlite3_file* F, sqlite3_int64* S) { return InnerOf(F)->pMethods->xFileSize(InnerOf(F), S); }
int FailLock(sqlite3_file* F, int L) { return InnerOf(F)->pMethods->xLock(InnerOf(F), L); }
int FailUnlock(sqlite3_file* F, int L) { return InnerOf(F)->pMethods->xUnlock(InnerOf(F), L); }
int FailCheck(sqlite3_file* F, int* O) { return InnerOf(F)->pMethods->xCheckReservedLock(InnerOf(F), O); }
int FailControl(sqlite3_file* F, int Op, void* A) {
  return InnerOf(F)->pMethods->xFileControl(InnerOf(F), Op, A);
}
int FailSector(sqlite3_file* F) { return InnerOf(F)->pMethods->xSectorSize(InnerOf(F)); }
int FailDevice(sqlite3_file* F) { return InnerOf(F)->pMethods->xDeviceCharacteristics(InnerOf(F)); }

int FailOpen(sqlite3_vfs* V, sqlite3_filename Name, sqlite3_file* F, int Flags, int* Out) {
  auto* Under = static_cast<sqlite3_vfs*>(V->pAppData);
  auto* T = reinterpret_cast<TFailFile*>(F);
  T->Inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(F) + sizeof(TFailFile));
  T->MainDb = (Flags & SQLITE_OPEN_MAIN_DB) != 0;
  T->Base.pMethods = nullptr;
  int Rc = Under->xOpen(Under, Name, T->Inner, Flags, Out);
  if (Rc == SQLITE_OK) T->Base.pMethods = &gFailMethods;
  return Rc;
}

sqlite3_vfs* FailVfs() {
  if (gFailVfs.zName) return &gFailVfs;
  sqlite3_vfs* Under = sqlite3_vfs_find(kCodecVfsName);
  gFailMethods = sqlite3_io_methods{1, FailClose, FailRead, FailWrite, FailTruncate, FailSync,
                                    FailSize, FailLock, FailUnlock, FailCheck, FailControl,
                                    FailSector, FailDevice, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr};
  gFailVfs = *Under;
  gFailVfs.iVersion = 1;
  gFailVfs.zName = "axcodecfail";
  gFailVfs.pNext = nullptr;
  gFailVfs.szOsFile = int(sizeof(TFailFile)) + Under->szOsFile;
  gFailVfs.pAppData = Under;
  gFailVfs.xOpen = FailOpen;
  sqlite3_vfs_register(&gFailVfs, 0);
  return &gFailVfs;
}

}  // namespace

TEST(SQLitePageCodec, AFailedRekeyLeavesTheOldKeyWorking) {
  FailVfs();
  struct {
    int FailAt;      // the database write that fails
    bool ForGood;    // the rollback fails too: the journal stays hot
  } Cases[] = {{3, false}, {20, false}, {3, true}, {25, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.FailAt) + (C.ForGood ? " for good" : " once"));
    TTempDir Dir;
    const auto P = Dir / "f.db";
    sqlite3* DB = OpenKeyed(P, "AES256", "old");
    Fill(DB, 400);
    const std::string Expected = Summary(DB);
    sqlite3_close(DB);

    DB = Open(P, "axcodecfail");
    ASSERT_EQ(Exec(DB, "PRAGMA encryption=AES256"), SQLITE_OK);
    ASSERT_EQ(ax_sqlite3_key(DB, "old", 3), SQLITE_OK);
    ASSERT_EQ(Summary(DB), Expected);
    gWritesLeft = C.FailAt;
    gFailForGood = C.ForGood;
    EXPECT_NE(ax_sqlite3_rekey(DB, "new", 3), SQLITE_OK);
    gWritesLeft = -1;
    gFailForGood = false;
    EXPECT_EQ(DatabaseCodec(DB, "main")->ReadKey(), "old");
    EXPECT_EQ(DatabaseCodec(DB, "main")->WriteKey(), "old");
    sqlite3_close(DB);

    // Reopened with the old key (a hot journal is played back under it).
    DB = OpenKeyed(P, "AES256", "old");
    EXPECT_EQ(Summary(DB), Expected);
    EXPECT_EQ(Scalar(DB, "PRAGMA integrity_check"), "ok");
    sqlite3_close(DB);
  }
}

// ---------------------------------------------------------------------------
// Crash recovery: a child process is killed in the middle of a transaction
// whose pages have already reached the file (journal mode) or the log (WAL).

namespace {

void CrashInTransaction(const std::filesystem::path& P, const char* Mode, const char* Algorithm) {
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    sqlite3* DB = OpenKeyed(P, Algorithm, "secret");
    Exec(DB, std::string("PRAGMA journal_mode=") + Mode);
    Exec(DB, "PRAGMA wal_autocheckpoint=0");
    Exec(DB, "PRAGMA cache_size=5");  // small: changed pages spill before commit
    // Committed: in WAL mode it lives only in the log.
    Fill(DB, 100, 300);
    Exec(DB, "BEGIN");
    for (int I = 1000; I < 1600; ++I)
      Exec(DB, "INSERT INTO t VALUES(" + std::to_string(I) + ", '" + kMarker + std::string(300, 'y') + "')");
    Exec(DB, "UPDATE t SET s = 'changed' WHERE id < 100");
    kill(getpid(), SIGKILL);
    _exit(3);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFSIGNALED(Status));
}

// A file of Mode and Algorithm under the key "secret" whose writer was
// killed in the middle of a transaction (CrashInTransaction); returns the
// rows it must hold: both committed transactions.
std::string CrashedFile(const std::filesystem::path& P, const char* Mode, const char* Algorithm) {
  sqlite3* DB = OpenKeyed(P, Algorithm, "secret");
  EXPECT_EQ(Exec(DB, std::string("PRAGMA journal_mode=") + Mode), SQLITE_OK);
  Fill(DB, 300);
  sqlite3_close(DB);
  DB = Open(P.parent_path() / "expected.db", nullptr);
  Fill(DB, 300);
  Fill(DB, 100, 300);
  const std::string Expected = Contents(DB);
  sqlite3_close(DB);
  CrashInTransaction(P, Mode, Algorithm);
  return Expected;
}

}  // namespace

TEST(SQLitePageCodec, CrashRecoveryInJournalAndLogModes) {
  struct {
    const char* Mode;
    const char* Algorithm;
  } Cases[] = {{"DELETE", "AES256"},  {"PERSIST", "TripleDES"}, {"TRUNCATE", "RC4"},
               {"WAL", "AES256"},     {"WAL", "Blowfish"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Mode) + " " + C.Algorithm);
    TTempDir Dir;
    const auto P = Dir / "c.db";
    const std::string Expected = CrashedFile(P, C.Mode, C.Algorithm);
    const bool Wal = std::string(C.Mode) == "WAL";
    if (Wal) {
      EXPECT_TRUE(std::filesystem::exists(Dir / "c.db-wal"));
      EXPECT_EQ(ReadAll(Dir / "c.db-wal").find(kMarker), std::string::npos);
    } else {
      EXPECT_TRUE(std::filesystem::exists(Dir / "c.db-journal"));
      EXPECT_EQ(ReadAll(Dir / "c.db-journal").find(kMarker), std::string::npos);
    }
    // Opens that cannot read the file (another key, no key through the
    // codec, the plain default VFS) must neither drop the crash record nor
    // apply it wrongly: each may play it back, restoring the stored bytes.
    for (const char* Other : {"wrong key", "no key", "plain"}) {
      SCOPED_TRACE(Other);
      const std::string Which = Other;
      sqlite3* DB = Which == "wrong key" ? OpenKeyed(P, C.Algorithm, "wrong")
                                : Open(P, Which == "plain" ? nullptr : kCodecVfsName);
      EXPECT_NE(Contents(DB), Expected);
      sqlite3_close(DB);
    }
    sqlite3* DB = OpenKeyed(P, C.Algorithm, "secret");
    EXPECT_EQ(Contents(DB), Expected);
    EXPECT_EQ(Scalar(DB, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Scalar(DB, "SELECT count(*) FROM t WHERE s = 'changed'"), "0");
    sqlite3_close(DB);
  }
}

TEST(SQLitePageCodec, ConnectionWithAnEncryptionKey) {
  TTempDir Dir;
  const auto P = Dir / "conn.db";
  auto Make = [&](const std::string& Key) {
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, P.string());
    C->SetProp(pcLiteForceCreateDatabase, true);
    C->SetProp(pcLiteEncryptionAlgorithm, int32_t(leAES128));
    C->SetProp(pcLiteEncryptionKey, Key);
    return C;
  };
  {
    auto C = Make("first");
    C->Connect("");
    C->ExecSQL(std::string("CREATE TABLE t(s TEXT); INSERT INTO t VALUES('") + kMarker + "')");
    C->ChangeEncryptionKey("second");
    C->Disconnect();
  }
  EXPECT_EQ(ReadAll(P).find(kMarker), std::string::npos);
  auto C = Make("second");
  C->Connect("");
  sqlite3* DB = C->GetDatabaseHandle();
  EXPECT_EQ(Scalar(DB, "SELECT s FROM t"), kMarker);
  // A connection that holds a key keeps the engine's temporary data (sorts,
  // transient tables) in memory; one without a key keeps the default.
  EXPECT_EQ(Scalar(DB, "PRAGMA temp_store"), "2");
  auto Plain = Make("");
  Plain->SetProp(pcDatabase, (Dir / "plain.db").string());
  Plain->Connect("");
  EXPECT_EQ(Scalar(Plain->GetDatabaseHandle(), "PRAGMA temp_store"), "0");
}

TEST(SQLitePageCodec, AttachedDatabasesHaveTheirOwnKeys) {
  TTempDir Dir;
  const auto Main = Dir / "main.db", Aux = Dir / "aux.db";
  sqlite3* DB = OpenKeyed(Main, "AES256", "main key");
  Fill(DB, 20);
  ASSERT_EQ(Exec(DB, "ATTACH '" + Aux.string() + "' AS aux"), SQLITE_OK);
  // The attached file takes its own algorithm and key, by pragma or by name.
  ASSERT_EQ(Exec(DB, "PRAGMA aux.encryption=Blowfish"), SQLITE_OK);
  ASSERT_EQ(ax_sqlite3_key_v2(DB, "aux", "aux key", 7), SQLITE_OK);
  ASSERT_NE(DatabaseCodec(DB, "aux"), nullptr);
  EXPECT_EQ(DatabaseCodec(DB, "aux")->Algorithm(), leBlowfish);
  EXPECT_EQ(DatabaseCodec(DB, "main")->Algorithm(), leAES256);
  ASSERT_EQ(Exec(DB, "CREATE TABLE aux.u AS SELECT * FROM main.t"), SQLITE_OK);
  // Re-keying the attached database leaves the main one alone.
  ASSERT_EQ(ax_sqlite3_rekey_v2(DB, "aux", "new aux key", 11), SQLITE_OK);
  EXPECT_EQ(DatabaseCodec(DB, "main")->ReadKey(), "main key");
  sqlite3_close(DB);
  EXPECT_EQ(ReadAll(Aux).find(kMarker), std::string::npos);

  DB = OpenKeyed(Aux, "Blowfish", "new aux key");
  EXPECT_EQ(Scalar(DB, "SELECT count(*) FROM u"), "20");
  sqlite3_close(DB);
  DB = OpenKeyed(Main, "AES256", "main key");
  EXPECT_EQ(Scalar(DB, "SELECT count(*) FROM t"), "20");
  sqlite3_close(DB);
}

TEST(SQLitePageCodec, AttachWithAKeyEncryptsTheAttachedFile) {
  // The main database has no codec: the attached file is encrypted with
  // the statement's key (AES256), and reads again only with that key.
  struct {
    const char* Clause;  // after "ATTACH 'file' AS aux"
    const char* Key;     // the key bytes it gives
  } Cases[] = {{"KEY 'secret'", "secret"},
               {"key x'736563726574'", "secret"},
               {"KEY 'sec' || 'ret' -- a comment\n;", "secret"},
               {"KEY (SELECT 'secret')", "secret"}};
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Clause);
    TTempDir Dir;
    const auto Aux = Dir / "aux.db";
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, (Dir / "main.db").string());
    C->SetProp(pcLiteForceCreateDatabase, true);
    C->Connect("");
    C->ExecSQL("ATTACH '" + Aux.string() + "' AS aux " + K.Clause);
    ASSERT_NE(DatabaseCodec(C->GetDatabaseHandle(), "aux"), nullptr);
    EXPECT_EQ(DatabaseCodec(C->GetDatabaseHandle(), "aux")->Algorithm(), leAES256);
    EXPECT_EQ(DatabaseCodec(C->GetDatabaseHandle(), "main"), nullptr);
    C->ExecSQL(std::string("CREATE TABLE aux.t(s TEXT); INSERT INTO aux.t VALUES('") + kMarker +
               "')");
    // A plain ATTACH after it takes no key.
    C->ExecSQL("ATTACH '" + (Dir / "plain.db").string() + "' AS plain");
    EXPECT_EQ(DatabaseCodec(C->GetDatabaseHandle(), "plain"), nullptr);
    C->Disconnect();
    const std::string Bytes = ReadAll(Aux);
    EXPECT_EQ(Bytes.find(kMarker), std::string::npos);
    EXPECT_EQ(Bytes.find("CREATE TABLE"), std::string::npos);

    sqlite3* DB = OpenKeyed(Aux, "AES256", K.Key);
    EXPECT_EQ(Scalar(DB, "SELECT s FROM t"), kMarker);
    sqlite3_close(DB);
    DB = Open(Aux, nullptr);
    EXPECT_NE(Scalar(DB, "SELECT s FROM t"), kMarker);
    sqlite3_close(DB);
    // Attached again with its key through the connection, and without.
    C->Connect("");
    C->ExecSQL("ATTACH '" + Aux.string() + "' AS aux KEY '" + K.Key + "'");
    EXPECT_EQ(Scalar(C->GetDatabaseHandle(), "SELECT s FROM aux.t"), kMarker);
    C->ExecSQL("DETACH aux");
    // Refused before the engine reads the file, with the reason.
    EXPECT_THROW(C->ExecSQL("ATTACH '" + Aux.string() + "' AS aux"), Exception);
    EXPECT_THROW(C->ExecSQL("ATTACH '" + Aux.string() + "' AS aux KEY 'wrong'"), Exception);
    C->Disconnect();
  }
}

TEST(SQLitePageCodec, AttachKeysOfOtherTypesAreRefused) {
  TTempDir Dir;
  auto C = New<TSQLiteConnection>();
  C->SetProp(pcDatabase, (Dir / "main.db").string());
  C->SetProp(pcLiteForceCreateDatabase, true);
  C->Connect("");
  EXPECT_THROW(C->ExecSQL("ATTACH '" + (Dir / "a.db").string() + "' AS a KEY 42"), Exception);
  EXPECT_THROW(C->ExecSQL("ATTACH '" + (Dir / "b.db").string() + "' AS b KEY 1.5"), Exception);
  // A NULL key asks for none.
  C->ExecSQL("ATTACH '" + (Dir / "c.db").string() + "' AS c KEY NULL");
  EXPECT_EQ(DatabaseCodec(C->GetDatabaseHandle(), "c"), nullptr);
  // The function that carries the key serves no other statement.
  C->ExecSQL(std::string("SELECT ") + kAttachKeyFunction + "('stray')");
  C->ExecSQL("ATTACH '" + (Dir / "d.db").string() + "' AS d");
  EXPECT_EQ(DatabaseCodec(C->GetDatabaseHandle(), "d"), nullptr);
}

TEST(SQLitePageCodec, KeyParametersOfAnAttachedFileName) {
  struct {
    const char* Parameter;  // appended to the attached file's URI
    const char* Key;        // the key the file was written with
    bool Readable;
  } Cases[] = {{"key=aux%20key", "aux key", true},
               {"hexkey=6162", "ab", true},
               {"hexkey=6162&key=other", "ab", true},  // hexkey first
               // Taken whole, as the same key given as text.
               {"hexkey=6162636465666768696a6b6c6d6e6f707172737475767778797a"
                "4142434445464748494a4b4c4d4e4f505152535455565758595a",
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
               {"textkey=aux", "aux", true},
               {"key=wrong", "aux key", false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Parameter);
    TTempDir Dir;
    const auto Main = Dir / "main.db", Aux = Dir / "aux.db";
    sqlite3* DB = OpenKeyed(Aux, "AES128", C.Key);
    Fill(DB, 10);
    sqlite3_close(DB);
    DB = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Main.c_str(), &DB,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                              kCodecVfsName),
              SQLITE_OK);
    // The attached file takes the main database's algorithm.
    ASSERT_EQ(Exec(DB, "PRAGMA encryption=AES128"), SQLITE_OK);
    ASSERT_EQ(ax_sqlite3_key(DB, "main key", 8), SQLITE_OK);
    Exec(DB, "ATTACH 'file:" + Aux.string() + "?" + C.Parameter + "' AS aux");
    const std::string Count = Scalar(DB, "SELECT count(*) FROM aux.t");
    if (C.Readable) {
      EXPECT_EQ(Count, "10");
    } else {
      EXPECT_NE(Count, "10");
    }
    sqlite3_close(DB);
  }
}

TEST(SQLitePageCodec, KeysThatAreNotUtf8OpenOldFilesButMakeNoNewOnes) {
  // Each byte of a key that is no UTF-8 stands for "?" in the derivation:
  // the key opens files made with it, but makes no new file and is no new
  // key of a re-key.
  const std::string Odd = "a\xff";
  TTempDir Dir;
  const auto Made = Dir / "made.db";
  sqlite3* DB = OpenKeyed(Made, "AES256", "a?");
  Fill(DB, 20);
  const std::string Expected = Contents(DB);
  sqlite3_close(DB);

  auto Connection = [&](const std::filesystem::path& P, const std::string& Key) {
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, P.string());
    C->SetProp(pcLiteForceCreateDatabase, true);
    C->SetProp(pcLiteEncryptionAlgorithm, int32_t(leAES256));
    C->SetProp(pcLiteEncryptionKey, Key);
    return C;
  };
  auto ThrowsNotUtf8 = [](auto&& Fn) {
    try {
      Fn();
    } catch (const Exception& E) {
      return std::string(E.what()) == SKeyNotUtf8;
    }
    return false;
  };
  {
    auto C = Connection(Made, Odd);
    C->Connect("");
    EXPECT_EQ(Contents(C->GetDatabaseHandle()), Expected);
    EXPECT_TRUE(ThrowsNotUtf8([&] { C->ChangeEncryptionKey("\xfe"); }));
    // A key in the name of a new attached file, and a KEY clause.
    EXPECT_TRUE(ThrowsNotUtf8(
        [&] { C->ExecSQL("ATTACH 'file:" + (Dir / "uri.db").string() + "?hexkey=ff' AS u"); }));
    EXPECT_TRUE(ThrowsNotUtf8(
        [&] { C->ExecSQL("ATTACH '" + (Dir / "clause.db").string() + "' AS c KEY x'ff'"); }));
    EXPECT_FALSE(std::filesystem::exists(Dir / "clause.db"));
    // An old file attached with its key, and a new one with a UTF-8 key in
    // its name, which it takes before anything is written.
    C->ExecSQL("ATTACH '" + Made.string() + "' AS old KEY x'61fe'");
    EXPECT_EQ(Scalar(C->GetDatabaseHandle(), "SELECT count(*) FROM old.t"), "20");
    C->ExecSQL("ATTACH 'file:" + (Dir / "fresh.db").string() + "?key=%C3%A9' AS fresh");
    ASSERT_NE(DatabaseCodec(C->GetDatabaseHandle(), "fresh"), nullptr);
    EXPECT_EQ(DatabaseCodec(C->GetDatabaseHandle(), "fresh")->ReadKey(), "\xc3\xa9");
    C->Disconnect();
  }
  DB = OpenKeyed(Made, "AES256", "a?");
  EXPECT_EQ(Contents(DB), Expected);
  sqlite3_close(DB);
  EXPECT_TRUE(ThrowsNotUtf8([&] { Connection(Dir / "new.db", Odd)->Connect(""); }));

  // The routines: no key for a new file, no new key for a re-key.
  DB = Open(Dir / "direct.db");
  ASSERT_EQ(Exec(DB, "PRAGMA encryption=AES128"), SQLITE_OK);
  EXPECT_NE(ax_sqlite3_key(DB, Odd.data(), int(Odd.size())), SQLITE_OK);
  EXPECT_EQ(Scalar(DB, "PRAGMA hexkey='61ff'"), std::string("<error: ") + SKeyNotUtf8 + ">");
  EXPECT_EQ(ax_sqlite3_key(DB, "é", -1), SQLITE_OK);
  Fill(DB, 5);
  EXPECT_EQ(ax_sqlite3_rekey(DB, Odd.data(), int(Odd.size())), 1);
  EXPECT_EQ(Scalar(DB, "PRAGMA rekey='a\xff'"), std::string("<error: ") + SKeyNotUtf8 + ">");
  sqlite3_close(DB);
  DB = OpenKeyed(Dir / "direct.db", "AES128", "é");
  EXPECT_EQ(Scalar(DB, "SELECT count(*) FROM t"), "5");
  sqlite3_close(DB);
}

TEST(SQLitePageCodec, AttachedFileNamesPassTheCodecsChecks) {
  TTempDir Dir;
  auto C = New<TSQLiteConnection>();
  C->SetProp(pcDatabase, (Dir / "main.db").string());
  C->SetProp(pcLiteForceCreateDatabase, true);
  C->Connect("");
  sqlite3* DB = C->GetDatabaseHandle();
  // A file name written as an identifier is the identifier's text.
  const auto Old = std::filesystem::current_path();
  std::filesystem::current_path(Dir.Path());
  for (const char* Name : {"\"q\"\"uoted.db\"", "[bracketed.db]", "`back``tick.db`", "bare"})
    C->ExecSQL(std::string("ATTACH ") + Name + " AS x; CREATE TABLE x.t(a); DETACH x");
  std::filesystem::current_path(Old);
  for (const char* File : {"q\"uoted.db", "bracketed.db", "back`tick.db", "bare"})
    EXPECT_TRUE(std::filesystem::exists(Dir / File)) << File;
  // A key is applied or the statement fails: an in-memory or temporary
  // database takes none.
  for (const char* Name : {"':memory:'", "''", "'file:m?mode=memory'"}) {
    SCOPED_TRACE(Name);
    try {
      C->ExecSQL(std::string("ATTACH ") + Name + " AS m KEY 'k'");
      ADD_FAILURE() << "attached";
    } catch (const Exception& E) {
      EXPECT_STREQ(E.what(), SAttachKeyNotApplied);
    }
    EXPECT_EQ(Scalar(DB, "SELECT count(*) FROM pragma_database_list WHERE name = 'm'"), "0");
  }
  // Without a key they attach.
  C->ExecSQL("ATTACH ':memory:' AS m KEY NULL");
  EXPECT_EQ(Scalar(DB, "SELECT count(*) FROM pragma_database_list WHERE name = 'm'"), "1");
  // A file shared through the cache keeps the key it was opened with: a
  // second connection attaches it with that key only.
  const std::string Shared = "'file:" + (Dir / "shared.db").string() + "?cache=shared'";
  C->ExecSQL("ATTACH " + Shared + " AS s KEY 'first'");
  auto Other = New<TSQLiteConnection>();
  Other->SetProp(pcDatabase, (Dir / "other.db").string());
  Other->SetProp(pcLiteForceCreateDatabase, true);
  Other->Connect("");
  try {
    Other->ExecSQL("ATTACH " + Shared + " AS s KEY 'second'");
    ADD_FAILURE() << "attached";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), SAttachKeyNotApplied);
  }
  Other->ExecSQL("ATTACH " + Shared + " AS s KEY 'first'");
  EXPECT_EQ(DatabaseCodec(Other->GetDatabaseHandle(), "s"), DatabaseCodec(DB, "s"));
}

// ---------------------------------------------------------------------------
// Crash records whose checksums cover the plain pages (as files written
// before checksums covered the stored pages hold them) are still played
// back with the right key.

namespace {

uint32_t Get32(const std::string& B, size_t At) {
  return uint32_t(uint8_t(B[At])) << 24 | uint32_t(uint8_t(B[At + 1])) << 16 |
         uint32_t(uint8_t(B[At + 2])) << 8 | uint32_t(uint8_t(B[At + 3]));
}

void Put32(std::string& B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = char(V >> (24 - 8 * I));
}

// The page as the codec with Key reads it.
std::string PlainPage(const std::string& Stored, uint32_t PageNo, const std::string& Key) {
  TSQLiteCodec Codec(Key, Key, leAES256);
  Codec.SetPageSize(int32_t(Stored.size()));
  std::string Page = Stored;
  Codec.Page(reinterpret_cast<uint8_t*>(Page.data()), PageNo, kCodecPageRead);
  return Page;
}

// Rewrites each journal record's checksum over its plain page: the nonce of
// its segment plus the page's bytes at P-200, P-400, ... above 0.
std::string JournalOverPlainPages(std::string J, const std::string& Key) {
  const uint32_t Sector = Get32(J, 20), P = Get32(J, 24);
  for (size_t At = 0; At + 28 <= J.size() && J.compare(At, 4, "\xd9\xd5\x05\xf9") == 0;) {
    const uint32_t Count = Get32(J, At + 8), Nonce = Get32(J, At + 12);
    size_t Rec = At + Sector;
    for (uint32_t K = 0; K < Count && Rec + P + 8 <= J.size(); ++K, Rec += P + 8) {
      const std::string Page = PlainPage(J.substr(Rec + 4, P), Get32(J, Rec), Key);
      uint32_t Sum = Nonce;
      for (int I = int(P) - 200; I > 0; I -= 200) Sum += uint8_t(Page[I]);
      Put32(J, Rec + 4 + P, Sum);
    }
    At = (Rec + Sector - 1) / Sector * Sector;
  }
  return J;
}

// Rewrites the log's checksums over the plain pages: from the header's,
// through the first 8 bytes of each frame header and its page, as 32-bit
// words in the byte order the magic gives.
std::string LogOverPlainPages(std::string W, const std::string& Key) {
  const bool BigEndian = Get32(W, 0) & 1;
  const uint32_t P = Get32(W, 8);
  uint32_t S[2] = {Get32(W, 24), Get32(W, 28)};
  auto Sum = [&](const std::string& B) {
    for (size_t I = 0; I < B.size(); I += 8) {
      uint32_t X[2];
      for (int K = 0; K < 2; ++K) {
        X[K] = Get32(B, I + 4 * K);
        if (!BigEndian) X[K] = __builtin_bswap32(X[K]);
      }
      S[0] += X[0] + S[1];
      S[1] += X[1] + S[0];
    }
  };
  for (size_t F = 32; F + 24 + P <= W.size(); F += 24 + P) {
    Sum(W.substr(F, 8));
    Sum(PlainPage(W.substr(F + 24, P), Get32(W, F), Key));
    Put32(W, F + 16, S[0]);
    Put32(W, F + 20, S[1]);
  }
  return W;
}

}  // namespace

TEST(SQLitePageCodec, CrashRecordsWithChecksumsOverPlainPagesStillPlayBack) {
  for (const char* Mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(Mode);
    TTempDir Dir;
    const auto P = Dir / "c.db";
    const std::string Expected = CrashedFile(P, Mode, "AES256");
    const bool Wal = std::string(Mode) == "WAL";
    const auto Record = Dir / (Wal ? "c.db-wal" : "c.db-journal");
    const std::string Stored = ReadAll(Record);
    const std::string Plain =
        Wal ? LogOverPlainPages(Stored, "secret") : JournalOverPlainPages(Stored, "secret");
    ASSERT_NE(Plain, Stored);
    ASSERT_TRUE(testtools::WriteFile(Record, Plain));
    sqlite3* DB = OpenKeyed(P, "AES256", "secret");
    EXPECT_EQ(Contents(DB), Expected);
    EXPECT_EQ(Scalar(DB, "PRAGMA integrity_check"), "ok");
    sqlite3_close(DB);
  }
}

// ---------------------------------------------------------------------------
// Key pragmas on an open encrypted file: a careless sequence never leaves a
// file that no key reads whole, and no pragma reports what it did not do.

namespace {

// What a sequence of statements left in a file: the key it must open with
// ("" for plain) and its rows.
struct TFileState {
  std::string Key;
  std::string Rows;
};

// The rows of P when it opens whole with Algorithm and Key (an empty key:
// through the engine's own VFS, as any program reads it); empty otherwise.
std::string RowsUnder(const std::filesystem::path& P, const std::string& Algorithm,
                      const std::string& Key) {
  sqlite3* DB = Key.empty() ? Open(P, nullptr) : OpenKeyed(P, Algorithm, Key);
  std::string R;
  if (Scalar(DB, "PRAGMA integrity_check") == "ok") R = Contents(DB);
  sqlite3_close(DB);
  return R.rfind("<", 0) == 0 ? std::string() : R;
}

}  // namespace

TEST(SQLitePageCodec, NoKeyPragmaLosesAnOpenEncryptedFile) {
  const char* const kAlgorithms[] = {"TripleDES", "Blowfish", "AES128", "AES192",
                                     "AES256",    "Cast128",  "RC4"};
  // How the file is named in the ATTACH (? is bound to the path).
  const char* const kForms[] = {"'%s'", "'file:%s?mode=rw'", "?"};
  struct {
    const char* Name;
    std::vector<std::string> Before, After;
  } States[] = {{"fresh attach", {}, {}},
                {"changed pages", {"BEGIN", "INSERT INTO a.t VALUES(5000, 'added')"}, {"COMMIT"}},
                {"open savepoint", {"SAVEPOINT s", "SELECT count(*) FROM a.t"}, {"RELEASE s"}},
                {"after a failed statement", {"INSERT INTO a.t VALUES(1, 'twice')"}, {}}};
  const std::vector<std::string> FollowUps[] = {
      {}, {"PRAGMA a.rekey='k2'"}, {"PRAGMA a.rekey=''"},
      {"INSERT INTO a.t VALUES(5000, 'added')"}};
  for (const char* Algorithm : kAlgorithms) {
    const std::string Other = Algorithm == std::string("RC4") ? "Blowfish" : "RC4";
    const std::string Pragmas[] = {"PRAGMA a.key='wrong'",
                                   "PRAGMA a.hexkey='77726f6e67'",
                                   "PRAGMA a.textkey='wrong'",
                                   std::string("PRAGMA a.encryption=") + Algorithm,
                                   "PRAGMA a.encryption=" + Other,
                                   "PRAGMA a.rekey='k2'",
                                   "PRAGMA a.rekey=''"};
    TTempDir Dir;
    const auto Main = Dir / "main.db", P = Dir / "enc.db";
    // The file: rows encrypted with k1. The main database's codec gives an
    // attached file's KEY its algorithm.
    sqlite3* DB = OpenKeyed(P, Algorithm, "k1");
    Fill(DB, 120);
    const std::string Committed = Contents(DB);
    sqlite3_close(DB);
    const std::string Template = ReadAll(P);
    DB = OpenKeyed(Main, Algorithm, "m");
    ASSERT_EQ(Exec(DB, "CREATE TABLE IF NOT EXISTS x(a)"), SQLITE_OK);
    sqlite3_close(DB);
    std::string WithRow;
    for (const char* Form : kForms) {
      for (const std::string& Pragma : Pragmas) {
        for (const auto& Follow : FollowUps) {
          for (const auto& State : States) {
            std::vector<std::string> Statements = State.Before;
            Statements.push_back(Pragma);
            Statements.insert(Statements.end(), Follow.begin(), Follow.end());
            Statements.insert(Statements.end(), State.After.begin(), State.After.end());
            std::string Case = std::string(Algorithm) + " " + Form + " " + State.Name + ":";
            for (const auto& S : Statements) Case += " " + S + ";";
            SCOPED_TRACE(Case);
            { std::ofstream(P, std::ios::binary | std::ios::trunc) << Template; }
            DB = OpenKeyed(Main, Algorithm, "m");
            ASSERT_EQ(RegisterAttachFunctions(DB), SQLITE_OK);
            char Name[512];
            std::snprintf(Name, sizeof Name, Form, P.c_str());
            sqlite3_stmt* A = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(DB,
                                         (std::string("ATTACH ") + Name + " AS a KEY " +
                                          kAttachKeyFunction + "('k1')").c_str(),
                                         -1, &A, nullptr),
                      SQLITE_OK);
            if (Form[0] == '?') sqlite3_bind_text(A, 1, P.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(A), SQLITE_DONE);
            sqlite3_finalize(A);
            ForgetAttachKey();
            ASSERT_EQ(Exec(DB, "PRAGMA a.synchronous=OFF"), SQLITE_OK);
            // What the statements reported: the key the file must have now,
            // and whether the added row was committed.
            TFileState Want{"k1", Committed};
            bool Added = false, Ended = true;
            for (const auto& S : Statements) {
              const bool Ok = Scalar(DB, S).rfind("<error", 0) != 0;
              if (!Ok && (S == "COMMIT" || S == "RELEASE s")) Ended = false;
              if (!Ok) continue;
              if (S.rfind("PRAGMA a.rekey=", 0) == 0) Want.Key = S.substr(16, S.size() - 17);
              if (S.find("'added'") != std::string::npos) Added = true;
              EXPECT_EQ(S.find("wrong"), std::string::npos) << "a key that does not open it was taken";
              EXPECT_EQ(S.find("77726f6e67"), std::string::npos) << "a key that does not open it was taken";
            }
            sqlite3_close(DB);
            if (Added && Ended) {
              if (WithRow.empty()) WithRow = Committed + ";5000:added";
              Want.Rows = WithRow;
            }
            for (const std::string Key : {"k1", "k2", "wrong", ""}) {
              const std::string Got = RowsUnder(P, Algorithm, Key);
              if (Key == Want.Key) EXPECT_EQ(Got, Want.Rows) << "under the key " << Key;
              else EXPECT_EQ(Got, "") << "the key " << Key << " opens it too";
            }
          }
        }
      }
    }
  }
}

// A connection keeps the key it opened a file with; when another one
// re-keys the file, every read of the first fails as no database, with a
// message that names the database and says why, and the new key reads it
// again. Page sizes other than the engine's first guess are read as before.
TEST(SQLitePageCodec, AKeyChangedByAnotherConnectionIsNamedAsSuch) {
  for (const int PageSize : {1024, 4096, 65536}) {
    SCOPED_TRACE(PageSize);
    TTempDir Dir;
    const auto P = Dir / "keyed.db";
    sqlite3* A = OpenKeyed(P, "AES256", "k1");
    ASSERT_EQ(Exec(A, "PRAGMA page_size=" + std::to_string(PageSize)), SQLITE_OK);
    Fill(A, 50);
    const std::string Expected = Contents(A);
    sqlite3* B = OpenKeyed(P, "AES256", "k1");
    EXPECT_EQ(Contents(B), Expected);
    EXPECT_EQ(KeyLossMessage(B), "");
    ASSERT_EQ(ax_sqlite3_rekey(A, "k2", 2), SQLITE_OK);
    EXPECT_EQ(Exec(B, "SELECT count(*) FROM t"), SQLITE_NOTADB);
    EXPECT_EQ(Exec(B, "INSERT INTO t VALUES(1000, 'x')"), SQLITE_NOTADB);
    EXPECT_NE(KeyLossMessage(B).find("no longer opens the database \"main\""), std::string::npos)
        << KeyLossMessage(B);
    EXPECT_EQ(ax_sqlite3_key(B, "k2", 2), SQLITE_OK);
    EXPECT_EQ(Contents(B), Expected);
    EXPECT_EQ(KeyLossMessage(B), "");
    // A key that never opened the file is no key lost.
    sqlite3* Wrong = OpenKeyed(P, "AES256", "k1");
    EXPECT_EQ(Exec(Wrong, "SELECT count(*) FROM t"), SQLITE_NOTADB);
    EXPECT_EQ(KeyLossMessage(Wrong), "");
    sqlite3_close(Wrong);
    sqlite3_close(B);
    sqlite3_close(A);
  }
}

TEST(SQLitePageCodec, TakingAKeyLosesNoTemporaryTable) {
  // Moving a connection's temporary data to memory drops its temporary
  // database: while that holds a table, every road to a key refuses the key
  // and the table keeps its rows; once it is gone, the key is taken.
  enum TRoad { rkRekeyPragma, rkAttachKey };
  for (const TRoad Road : {rkRekeyPragma, rkAttachKey}) {
    SCOPED_TRACE(int(Road));
    TTempDir Dir;
    const auto Keyed = Dir / "keyed.db";
    {
      sqlite3* K = OpenKeyed(Keyed, "AES256", "k1");
      Fill(K, 5);
      sqlite3_close(K);
    }
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, (Dir / "main.db").string());
    C->SetProp(pcLiteForceCreateDatabase, true);
    C->Connect("");
    sqlite3* DB = C->GetDatabaseHandle();
    C->ExecSQL("PRAGMA temp_store = FILE");
    C->ExecSQL("ATTACH '" + (Dir / "aux.db").string() + "' AS aux");
    C->ExecSQL("CREATE TABLE aux.t(s TEXT); INSERT INTO aux.t VALUES('plain')");
    C->ExecSQL("CREATE TEMP TABLE kept(n); INSERT INTO kept VALUES(1), (2), (3)");
    const std::string Take = Road == rkRekeyPragma
                                 ? std::string("PRAGMA aux.rekey = 'k1'")
                                 : "ATTACH '" + Keyed.string() + "' AS k KEY 'k1'";
    if (Road == rkRekeyPragma) C->ExecSQL("PRAGMA aux.encryption = AES256");
    try {
      C->ExecSQL(Take);
      ADD_FAILURE() << "the key was taken";
    } catch (const Exception& E) {
      EXPECT_NE(std::string(E.what()).find("temporary tables"), std::string::npos) << E.what();
    }
    EXPECT_EQ(Scalar(DB, "SELECT group_concat(n) FROM kept"), "1,2,3");
    EXPECT_EQ(Scalar(DB, "PRAGMA temp_store"), "1");
    EXPECT_EQ(Scalar(DB, "SELECT count(*) FROM pragma_database_list"), "3");
    EXPECT_FALSE(HoldsKey(DB));
    C->ExecSQL("DROP TABLE kept");
    C->ExecSQL(Take);
    EXPECT_EQ(Scalar(DB, "PRAGMA temp_store"), "2");
    EXPECT_TRUE(HoldsKey(DB));
    C->Disconnect();
  }
}

TEST(SQLitePageCodec, TheKeyEntryPointsLoseNoTemporaryTable) {
  TTempDir Dir;
  const auto P = Dir / "plain.db";
  sqlite3* DB = Open(P);
  Fill(DB, 5);
  ASSERT_EQ(Exec(DB, "PRAGMA encryption=AES256"), SQLITE_OK);
  ASSERT_EQ(Exec(DB, "CREATE TEMP TABLE kept(n); INSERT INTO kept VALUES(7)"), SQLITE_OK);
  // Neither a key nor a re-key is taken while the temporary table lives.
  EXPECT_NE(ax_sqlite3_key_v2(DB, "main", "k1", 2), SQLITE_OK);
  ASSERT_NE(DatabaseCodec(DB, "main"), nullptr);
  EXPECT_EQ(DatabaseCodec(DB, "main")->ReadKey(), "");
  EXPECT_NE(ax_sqlite3_rekey_v2(DB, "main", "k1", 2), SQLITE_OK);
  EXPECT_EQ(Scalar(DB, "SELECT n FROM kept"), "7");
  EXPECT_EQ(Scalar(DB, "PRAGMA temp_store"), "0");
  EXPECT_FALSE(HoldsKey(DB));
  EXPECT_NE(ReadAll(P).find(kMarker), std::string::npos);
  ASSERT_EQ(Exec(DB, "DROP TABLE kept"), SQLITE_OK);
  // Inside a transaction the engine keeps the open temporary database where
  // it is: no key is taken.
  ASSERT_EQ(Exec(DB, "BEGIN"), SQLITE_OK);
  EXPECT_NE(ax_sqlite3_key_v2(DB, "main", "k1", 2), SQLITE_OK);
  EXPECT_EQ(DatabaseCodec(DB, "main")->ReadKey(), "");
  ASSERT_EQ(Exec(DB, "COMMIT"), SQLITE_OK);
  EXPECT_EQ(ax_sqlite3_rekey_v2(DB, "main", "k1", 2), SQLITE_OK);
  EXPECT_EQ(Scalar(DB, "PRAGMA temp_store"), "2");
  EXPECT_EQ(ReadAll(P).find(kMarker), std::string::npos);
  sqlite3_close(DB);
}

TEST(SQLitePageCodec, AKeyChangeHeldUpByALockSaysLocked) {
  // Another connection that shares the file through the cache takes a
  // schema lock after the key pragma is prepared: the key change fails with
  // the lock's own message.
  TTempDir Dir;
  const auto Keyed = Dir / "keyed.db";
  {
    sqlite3* K = OpenKeyed(Keyed, "AES256", "k1");
    Fill(K, 5);
    sqlite3_close(K);
  }
  auto Make = [&](const char* Main, const char* As) {
    auto C = New<TSQLiteConnection>();
    C->SetProp(pcDatabase, (Dir / Main).string());
    C->SetProp(pcLiteForceCreateDatabase, true);
    C->Connect("");
    C->ExecSQL("ATTACH 'file:" + Keyed.string() + "?cache=shared' AS " + As + " KEY 'k1'");
    return C;
  };
  auto A = Make("a.db", "x");
  auto B = Make("b.db", "y");
  auto Rekey = New<TSQLiteCommand>();
  Rekey->SetConnection(A.get());
  Rekey->SetSQL("PRAGMA x.rekey = 'k2'");
  Rekey->Prepare();
  B->ExecSQL("BEGIN; CREATE TABLE y.z(n)");
  try {
    Rekey->Execute();
    ADD_FAILURE() << "the key changed";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), "database schema is locked: x");
  }
  B->ExecSQL("ROLLBACK");
  Rekey->Execute();
  Rekey->Unprepare();
  EXPECT_EQ(Scalar(A->GetDatabaseHandle(), "SELECT count(*) FROM x.t"), "5");
  B->Disconnect();
  A->Disconnect();
}
