// The page codec's cost: writing and reading an SQLite database whose pages
// are encrypted (AES256, through the codec's VFS), beside the same work on a
// plain database through the system's default VFS in the same run. Reads
// run with a small page cache, so every page comes from the file (and
// through the decryption) on every pass. The write-ahead log rows write the
// same rows through the log (each frame's checksum then covers its
// encrypted page) and checkpoint them into the file.
//
//   bench_codec [ROWS]      default 20000
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "rtl/Startup.h"
#include "sqlite/LiteStaticVirtual.h"
#include "sqlite/SQLiteLayer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

void Exec(sqlite3* DB, const std::string& SQL) {
  char* Err = nullptr;
  if (sqlite3_exec(DB, SQL.c_str(), nullptr, nullptr, &Err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", SQL.c_str(), Err ? Err : "?");
    std::exit(1);
  }
}

sqlite3* Open(const fs::path& P, bool Keyed) {
  sqlite3* DB = nullptr;
  if (sqlite3_open_v2(P.c_str(), &DB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      Keyed ? ax::kCodecVfsName : nullptr) != SQLITE_OK)
    std::exit(1);
  if (Keyed) {
    Exec(DB, "PRAGMA encryption=AES256");
    ax::ax_sqlite3_key(DB, "bench key", 9);
  }
  return DB;
}

struct TResult {
  double Write = 0, Read = 0;
};

TResult Run(const fs::path& P, bool Keyed, int Rows, bool Wal) {
  fs::remove(P);
  TResult R;
  sqlite3* DB = Open(P, Keyed);
  if (Wal) Exec(DB, "PRAGMA journal_mode=WAL");
  Exec(DB, "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT)");
  auto T0 = Clock::now();
  Exec(DB, "BEGIN");
  sqlite3_stmt* S = nullptr;
  sqlite3_prepare_v2(DB, "INSERT INTO t VALUES (?, ?)", -1, &S, nullptr);
  const std::string Text(200, 'x');
  for (int I = 0; I < Rows; ++I) {
    sqlite3_bind_int(S, 1, I);
    sqlite3_bind_text(S, 2, Text.data(), int(Text.size()), SQLITE_STATIC);
    sqlite3_step(S);
    sqlite3_reset(S);
  }
  sqlite3_finalize(S);
  Exec(DB, "COMMIT");
  if (Wal) Exec(DB, "PRAGMA wal_checkpoint(TRUNCATE)");
  R.Write = Rows / Seconds(T0);
  Exec(DB, "PRAGMA cache_size=10");
  double Best = 1e30;
  for (int Pass = 0; Pass < 5; ++Pass) {
    auto T1 = Clock::now();
    Exec(DB, "SELECT sum(length(s)) FROM t");
    Best = std::min(Best, Seconds(T1));
  }
  R.Read = Rows / Best;
  sqlite3_close(DB);
  fs::remove(P);
  return R;
}

}  // namespace

int main(int argc, char** argv) {
  const int Rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  ax::StartSQLite();
  const fs::path Dir = fs::temp_directory_path();
  const fs::path Plain = Dir / ("bench_codec_plain_" + std::to_string(::getpid()) + ".db");
  const fs::path Keyed = Dir / ("bench_codec_keyed_" + std::to_string(::getpid()) + ".db");
  const TResult A = Run(Plain, false, Rows, false);
  const TResult B = Run(Keyed, true, Rows, false);
  const TResult C = Run(Plain, false, Rows, true);
  const TResult D = Run(Keyed, true, Rows, true);
  std::printf("%-34s %12s %12s\n", "", "plain rows/s", "AES256 rows/s");
  std::printf("%-34s %12.0f %12.0f   ratio %.2f\n", "insert (one transaction)", A.Write, B.Write,
              B.Write / A.Write);
  std::printf("%-34s %12.0f %12.0f   ratio %.2f\n", "scan (pages from the file)", A.Read, B.Read,
              B.Read / A.Read);
  std::printf("%-34s %12.0f %12.0f   ratio %.2f\n", "insert, WAL, checkpoint", C.Write, D.Write,
              D.Write / C.Write);
  ax::StopSQLite();
  return 0;
}
