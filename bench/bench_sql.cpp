// Reading speed through SQL: SELECT * FROM Big (200,000 rows) through the
// Access virtual connection, every column of every row taken from the
// engine, beside the file engine's direct read of the same table in the
// same run; a BETWEEN range holding 1% of the rows on the indexed Qty and
// ORDER BY Qty LIMIT 100, each beside the same statement with the index
// out of play ("+Qty": a full scan) in the same run; Qty ranges of 1% to
// 90% of the rows, the planner's choice beside the index walk and the scan;
// and primary-key lookups through a prepared SELECT ... WHERE ID = ? in
// lookups per second. (bench_sql.py gives the planner's figures on a
// 1,000,000-row copy beside Python's sqlite3.)
//
//   bench_sql [FILE...]     default: the files of ../shared/data/access/bench
//                           (or $ACCESS_SAMPLES/bench)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "access/AccessLayer.h"
#include "access/JetVirtualConnection.h"
#include "access/JetVirtualData.h"
#include "jet/JetCursor.h"
#include "jet/JetTable.h"

namespace fs = std::filesystem;

namespace {

using namespace ax;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

fs::path BenchDir() {
  if (const char* S = std::getenv("ACCESS_SAMPLES")) return fs::path(S) / "bench";
  return fs::path(ACCESS_SOURCE_DIR).parent_path() / "shared" / "data" / "access" / "bench";
}

// Best of Runs: (count, seconds).
template <class Fn>
std::pair<long long, double> Best(int Runs, Fn&& Body) {
  double B = 1e30;
  long long N = 0;
  for (int I = 0; I < Runs; ++I) {
    auto T0 = Clock::now();
    N = Body();
    B = std::min(B, Seconds(T0));
  }
  return {N, B};
}

std::unique_ptr<TJetVirtualConnection> Open(const fs::path& F) {
  auto C = New<TJetVirtualConnection>();
  C->SetProp(pcDatabase, F.string());
  C->SetProp(pcReadOnly, true);
  C->Connect("");
  C->ExecSQL("SELECT 1");  // the virtual tables exist from here on
  return C;
}

// Every value of every row of Sql, as the engine hands them to a caller.
long long SqlRead(TJetVirtualConnection& C, const char* Sql = "SELECT * FROM Big") {
  TSQLite3API& A = *C.GetAPI();
  sqlite3_stmt* S = nullptr;
  C.Check(A.sqlite3_prepare_v2(A.Handle, Sql, -1, &S, nullptr));
  long long N = 0, Bytes = 0;
  const int Cols = A.sqlite3_column_count(S);
  while (A.sqlite3_step(S) == SQLITE_ROW) {
    for (int I = 0; I < Cols; ++I) {
      switch (A.sqlite3_column_type(S, I)) {
        case SQLITE_INTEGER: Bytes += A.sqlite3_column_int64(S, I) & 1; break;
        case SQLITE_FLOAT: Bytes += A.sqlite3_column_double(S, I) > 0; break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: Bytes += A.sqlite3_column_bytes(S, I); break;
        default: break;
      }
    }
    ++N;
  }
  A.sqlite3_finalize(S);
  if (Bytes < 0) std::printf("?");
  return N;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> Files;
  for (int I = 1; I < argc; ++I) Files.emplace_back(argv[I]);
  if (Files.empty()) {
    const fs::path Dir = BenchDir();
    if (!fs::is_directory(Dir)) {
      std::fprintf(stderr, "bench_sql: no benchmark files at %s\n", Dir.c_str());
      return 1;
    }
    for (auto& E : fs::directory_iterator(Dir)) Files.push_back(E.path());
    std::sort(Files.begin(), Files.end());
  }
  StartAccess();
  int Rc = 0;
  try {
    for (const fs::path& F : Files) {
      std::printf("%s\n", F.filename().c_str());
      auto C = Open(F);
      const auto Direct = Best(3, [&] {
        TJetCursor Cur(C->GetMainDatabase()->GetTable("Big"));
        long long N = 0;
        while (Cur.Next()) {
          Cur.GetCurrentRow(nullptr);
          ++N;
        }
        return N;
      });
      const auto Sql = Best(3, [&] { return SqlRead(*C); });
      const double DirectRate = Direct.first / Direct.second, SqlRate = Sql.first / Sql.second;
      std::printf("  %-34s %9lld rows  %8.3f s  %12.0f rows/s\n", "engine: direct read of Big",
                  Direct.first, Direct.second, DirectRate);
      std::printf("  %-34s %9lld rows  %8.3f s  %12.0f rows/s  (%.2fx of direct)\n",
                  "SQL: SELECT * FROM Big", Sql.first, Sql.second, SqlRate, SqlRate / DirectRate);

      // The Qty values at 49.5% and 50.5% of the rows in Qty order bound a
      // range of 1% of them.
      const long long Valued = [&] {
        TSQLite3API& A = *C->GetAPI();
        sqlite3_stmt* S = nullptr;
        C->Check(A.sqlite3_prepare_v2(A.Handle, "SELECT count(Qty) FROM Big", -1, &S, nullptr));
        long long N = A.sqlite3_step(S) == SQLITE_ROW ? A.sqlite3_column_int64(S, 0) : 0;
        A.sqlite3_finalize(S);
        return N;
      }();
      auto QtyAt = [&](double Share) {
        TSQLite3API& A = *C->GetAPI();
        sqlite3_stmt* S = nullptr;
        const std::string Q = "SELECT Qty FROM Big WHERE Qty IS NOT NULL ORDER BY Qty LIMIT 1 OFFSET " +
                              std::to_string(static_cast<long long>(Share * double(Valued)));
        C->Check(A.sqlite3_prepare_v2(A.Handle, Q.c_str(), -1, &S, nullptr));
        long long V = 0;
        if (A.sqlite3_step(S) == SQLITE_ROW) V = A.sqlite3_column_int64(S, 0);
        A.sqlite3_finalize(S);
        return V;
      };
      const long long Lo = QtyAt(0.495), Hi = QtyAt(0.505);
      auto Pair = [&](const char* Label, const std::string& Indexed, const std::string& Scan) {
        const auto I = Best(3, [&] { return SqlRead(*C, Indexed.c_str()); });
        const auto T = Best(3, [&] { return SqlRead(*C, Scan.c_str()); });
        std::printf("  %-34s %9lld rows  %8.4f s  beside a scan %8.4f s  (%.1fx faster)\n", Label,
                    I.first, I.second, T.second, T.second / I.second);
        if (I.first != T.first) std::printf("  (the scan gave %lld rows)\n", T.first);
      };
      const std::string Range = " BETWEEN " + std::to_string(Lo) + " AND " + std::to_string(Hi);
      Pair("SQL: WHERE Qty BETWEEN (1%)", "SELECT * FROM Big WHERE Qty" + Range,
           "SELECT * FROM Big WHERE +Qty" + Range);
      Pair("SQL: ORDER BY Qty LIMIT 100", "SELECT * FROM Big ORDER BY Qty LIMIT 100",
           "SELECT * FROM Big ORDER BY +Qty LIMIT 100");

      // Ranges of Qty holding a growing share of the rows: the planner's
      // choice beside the same range walked through the index and read by
      // a scan, each in the same run; the planner's time over the better
      // of the two (1.00: it took the faster road).
      const double Kept = TJetIndexPlanner::ScanShare;
      for (double Share : {0.01, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5, 0.9}) {
        const long long RLo = QtyAt(0.5 - Share / 2), RHi = QtyAt(0.5 + Share / 2 - 1e-6);
        const std::string Where = " BETWEEN " + std::to_string(RLo) + " AND " + std::to_string(RHi);
        const std::string Q = "SELECT * FROM Big WHERE Qty" + Where;
        const auto Planner = Best(3, [&] { return SqlRead(*C, Q.c_str()); });
        TJetIndexPlanner::ScanShare = 2;  // never a scan
        const auto Walk = Best(3, [&] { return SqlRead(*C, Q.c_str()); });
        TJetIndexPlanner::ScanShare = Kept;
        const std::string S = "SELECT * FROM Big WHERE +Qty" + Where;
        const auto Scan = Best(3, [&] { return SqlRead(*C, S.c_str()); });
        char Label[64];
        std::snprintf(Label, sizeof Label, "SQL: Qty range of %.0f%%", Share * 100);
        std::printf("  %-34s %9lld rows  planner %8.4f s  index %8.4f s  scan %8.4f s  (%.2fx of the "
                    "better)\n",
                    Label, Planner.first, Planner.second, Walk.second, Scan.second,
                    Planner.second / std::min(Walk.second, Scan.second));
      }

      // Prepared primary-key lookups over random keys of the table.
      TSQLite3API& A = *C->GetAPI();
      sqlite3_stmt* S = nullptr;
      C->Check(A.sqlite3_prepare_v2(A.Handle, "SELECT * FROM Big WHERE ID = ?", -1, &S, nullptr));
      std::mt19937 Rng(11);
      std::uniform_int_distribution<int> Key(1, int(Direct.first));
      const int Lookups = 100000;
      const auto Look = Best(3, [&] {
        long long Found = 0;
        for (int I = 0; I < Lookups; ++I) {
          A.sqlite3_bind_int(S, 1, Key(Rng));
          while (A.sqlite3_step(S) == SQLITE_ROW) ++Found;
          A.sqlite3_reset(S);
        }
        return Found;
      });
      A.sqlite3_finalize(S);
      std::printf("  %-34s %9d keys  %8.3f s  %12.0f lookups/s  (%lld found)\n",
                  "SQL: prepared WHERE ID = ?", Lookups, Look.second, Lookups / Look.second,
                  Look.first);
      C->Disconnect();
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "bench_sql: %s\n", E.what());
    Rc = 1;
  }
  StopAccess();
  return Rc;
}
