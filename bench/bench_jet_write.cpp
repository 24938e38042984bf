// Row writes on a copy of the 200,000-row Big tables, each beside Python's
// engine, SQLite, doing the same on an SQLite copy of the same rows (same
// primary key and Qty index) in the same run, in CPU seconds:
//   - 100,000 inserts in one update (executemany's work in the file engine);
//   - 10,000 updates of scattered rows (Price, no index column), one update;
//   - 10,000 updates of a key range (ID 50,000 to 59,999), one update;
//   - 10,000 deletes of inserted rows, one update;
// and the peak memory (growth of the resident size) of one update of
// 1,000,000 inserts beside SQLite inserting the same rows in one
// transaction, each in a fresh process. The ratio is SQLite's time over the
// engine's (above 1: faster than SQLite). Each figure is the best of 3.
//
// Beside the read anchor of the same run (reading every row of the Big table
// of the Jet4 file once, rows/s), the same writes also run with the Big
// table's indexes set aside in memory (the copy's indexes then do not list
// the new rows) and on a table without indexes (the Table1 of
// overflowTestV2003.mdb, nine text columns): both show the row path alone.
//
// Every commit goes through the rollback journal and syncs the file: the
// Big table's writes also run with ACCESS_JET_JOURNAL=off (pages written
// straight in, nothing synced: the engine as it wrote before the journal)
// and the journal's cost is printed as the ratio of the two.
//
//   bench_jet_write [SAMPLES_DIR]    (default: ../shared/data/access)
//   ACCESS_BENCH_MILLION=0 leaves out the 1,000,000-row figures.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetLayer.h"
#include "jet/JetTable.h"
#include "rtl/Currency.h"

using namespace ax;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kInserts = 100000;
constexpr int32_t kUpdates = 10000;
constexpr int32_t kDeletes = 10000;
constexpr int32_t kRangeFirst = 50000;  // the key range updated: IDs kRangeFirst..+kUpdates-1
constexpr int32_t kMillion = 1000000;
constexpr int32_t kRuns = 3;

// CPU seconds of the process spent in Fn.
double CpuSeconds(const std::function<void()>& Fn) {
  timespec A{}, B{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &A);
  Fn();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &B);
  return double(B.tv_sec - A.tv_sec) + double(B.tv_nsec - A.tv_nsec) / 1e9;
}

// A line of /proc/self/status in kB (VmRSS, VmHWM).
int64_t StatusKb(const char* Key) {
  std::ifstream In("/proc/self/status");
  std::string Line;
  const std::string Prefix = std::string(Key) + ":";
  while (std::getline(In, Line))
    if (Line.compare(0, Prefix.size(), Prefix) == 0) return std::atoll(Line.c_str() + Prefix.size());
  return 0;
}

// Rows/s of reading every row of the table once.
double ReadRate(TJetTable* T) {
  int64_t Rows = 0;
  const auto T0 = std::chrono::steady_clock::now();
  {
    TJetCursor C(T);
    while (C.Next()) {
      C.GetCurrentRow(nullptr);
      ++Rows;
    }
  }
  return Rows / std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

// A row of values for T: Make(column, row number) gives each column's
// value (nullptr: null).
using TMaker = std::function<std::unique_ptr<TJetValue>(TJetColumn&, int32_t)>;

std::unique_ptr<TJetColumnSet> MakeRow(TJetTable* T, int32_t N, const TMaker& Make) {
  TJetColumns* Cols = T->GetColumns();
  auto S = std::make_unique<TJetColumnSet>(false, Cols->GetCount());
  for (int32_t I = 0; I < Cols->GetCount(); ++I) {
    TJetColumn* C = Cols->GetItem(I);
    S->SetName(I, C->Name);
    auto V = Make(*C, N);
    S->SetValue(I, V ? std::move(V) : std::make_unique<TJetValue>());
  }
  return S;
}

// The values of inserted row N of the Big table (the ID is generated); the
// SQLite side stores the same values (BindBigRow).
std::unique_ptr<TJetValue> BigValue(TJetColumn& C, int32_t N) {
  const std::string& Name = C.Name;
  if (Name == "ID") return nullptr;  // generated
  if (Name == "Name") return std::make_unique<TJetValue>(jdtText, Variant("name " + std::to_string(N)));
  if (Name == "Qty") return std::make_unique<TJetValue>(jdtLong, Variant(int32_t(N % 1000)));
  if (Name == "Price") return std::make_unique<TJetValue>(jdtDouble, Variant(N * 0.25));
  if (Name == "Amount")
    return std::make_unique<TJetValue>(jdtCurrency, Variant(Currency::FromRaw(int64_t(N) * 15000)));
  if (Name == "Created") return std::make_unique<TJetValue>(jdtDateTime, Variant::FromDate(45000.0 + N / 100.0));
  if (Name == "Flag") return std::make_unique<TJetValue>(jdtBoolean, Variant(N % 2 == 0));
  if (Name == "Note")
    return N % 10 == 0 ? std::make_unique<TJetValue>(jdtMemo, Variant("note " + std::to_string(N)))
                       : nullptr;
  return nullptr;
}

std::unique_ptr<TJetValue> TextValue(TJetColumn& C, int32_t N) {
  return std::make_unique<TJetValue>(jdtText, Variant(C.Name + " " + std::to_string(N)));
}

std::unique_ptr<TJetValue> Keep() { return std::make_unique<TJetValue>(jdtNull, Variant("<KEEP_VALUE>")); }

// CPU seconds of each write kind (0 when it did not run).
struct TTimes {
  double Insert = 0, Update = 0, Range = 0, Delete = 0;
  void KeepBest(const TTimes& R) {
    auto Min = [](double& A, double B) { if (B > 0 && (A == 0 || B < A)) A = B; };
    Min(Insert, R.Insert);
    Min(Update, R.Update);
    Min(Range, R.Range);
    Min(Delete, R.Delete);
  }
};

// A folder of this process for one kind of work (Kind), emptied by its user.
fs::path WorkDir(const std::string& Kind) {
  const fs::path Dir = fs::temp_directory_path() / ("bench_jet_write_" + std::to_string(getpid())) / Kind;
  fs::create_directories(Dir);
  return Dir;
}

fs::path CopyTo(const fs::path& From, const fs::path& To) {
  fs::copy_file(From, To, fs::copy_options::overwrite_existing);
  fs::permissions(To, fs::perms::owner_read | fs::perms::owner_write);
  return To;
}

// The row ids of the rows whose ID lies in [First, First + Count), by ID.
std::vector<std::pair<int32_t, TJetRowId>> KeyRange(TJetTable* T, int32_t First, int32_t Count) {
  std::vector<std::pair<int32_t, TJetRowId>> R;
  TJetColumnSet Names;
  Names.AddValue("ID", std::make_unique<TJetValue>());
  TJetCursor C(T);
  while (C.Next()) {
    std::unique_ptr<TJetRow> Row = C.GetCurrentRow(&Names);
    TJetValue* V = Row->FindValue("ID");
    if (!V || V->IsNull()) continue;
    const int32_t Id = V->GetAsInteger();
    if (Id >= First && Id < First + Count) R.emplace_back(Id, C.GetCurrentRowId());
  }
  std::sort(R.begin(), R.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
  return R;
}

// The engine's writes on a copy of Sample. UpdateColumn is set on scattered
// rows; with Range, the key range of the Big table is updated too.
TTimes RunJet(const fs::path& Sample, const std::string& TableName, const TMaker& Make,
              const std::string& UpdateColumn, double Anchor, bool Range, bool SetIndexesAside = false,
              bool Journal = true) {
  TTimes R;
  if (Journal) unsetenv("ACCESS_JET_JOURNAL");
  else setenv("ACCESS_JET_JOURNAL", "off", 1);
  const fs::path Dir = WorkDir("jet");
  const fs::path Copy = CopyTo(Sample, Dir / Sample.filename());
  try {
    TJetDatabases Databases;
    TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
    Db->Open(Copy.string(), /*ReadOnly=*/false, /*ExclusiveLock=*/true);
    TJetTable* T = Db->GetTable(TableName);
    if (SetIndexesAside) {
      T->Indexes.clear();
      T->IndexDatas.clear();
    }
    const auto RangeRows = Range ? KeyRange(T, kRangeFirst, kUpdates) : decltype(KeyRange(T, 0, 0))();

    std::vector<TJetRowId> Ids;
    Ids.reserve(kInserts);
    R.Insert = CpuSeconds([&] {
      Db->BeginUpdate(true);
      for (int32_t N = 0; N < kInserts; ++N) Ids.push_back(T->AddRow(*MakeRow(T, N, Make)));
      Db->CommitUpdate();
    });
    std::mt19937 Rng(2026);
    std::shuffle(Ids.begin(), Ids.end(), Rng);
    TJetColumn* UCol = T->GetColumn(UpdateColumn);
    R.Update = CpuSeconds([&] {
      Db->BeginUpdate(true);
      for (int32_t K = 0; K < kUpdates; ++K) {
        auto Set = MakeRow(T, 0, [&](TJetColumn& C, int32_t) -> std::unique_ptr<TJetValue> {
          return &C == UCol ? Make(C, kInserts + K) : Keep();
        });
        T->UpdateRow(Ids[static_cast<size_t>(K)], *Set);
      }
      Db->CommitUpdate();
    });
    if (Range)
      R.Range = CpuSeconds([&] {
        Db->BeginUpdate(true);
        for (const auto& [Id, RowId] : RangeRows) {
          auto Set = MakeRow(T, 0, [&](TJetColumn& C, int32_t) -> std::unique_ptr<TJetValue> {
            return &C == UCol ? std::make_unique<TJetValue>(jdtDouble, Variant(Id * 0.5)) : Keep();
          });
          T->UpdateRow(RowId, *Set);
        }
        Db->CommitUpdate();
      });
    R.Delete = CpuSeconds([&] {
      Db->BeginUpdate(true);
      for (int32_t K = 0; K < kDeletes; ++K) T->DeleteRow(Ids[static_cast<size_t>(kUpdates + K)]);
      Db->CommitUpdate();
    });
    Db->Close();
  } catch (const Exception& E) {
    std::printf("  refused: %s\n", E.Message().c_str());
    R = TTimes();
  }
  fs::remove_all(Dir);
  unsetenv("ACCESS_JET_JOURNAL");
  (void)Anchor;
  return R;
}

// ---------------------------------------------------------------------------
// SQLite beside

void Check(int Rc, sqlite3* Db, const char* What) {
  if (Rc != SQLITE_OK && Rc != SQLITE_DONE && Rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite3 %s: %s\n", What, sqlite3_errmsg(Db));
    std::exit(1);
  }
}

void Exec(sqlite3* Db, const char* Sql) { Check(sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr), Db, Sql); }

// Binds the values BigValue gives row N (ID explicitly: the engine's next
// auto number is FirstId + N).
void BindBigRow(sqlite3_stmt* S, int32_t Id, int32_t N) {
  sqlite3_bind_int(S, 1, Id);
  const std::string Name = "name " + std::to_string(N);
  sqlite3_bind_text(S, 2, Name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(S, 3, N % 1000);
  sqlite3_bind_double(S, 4, N * 0.25);
  sqlite3_bind_double(S, 5, N * 1.5);
  sqlite3_bind_double(S, 6, 45000.0 + N / 100.0);
  sqlite3_bind_int(S, 7, N % 2 == 0 ? 1 : 0);
  if (N % 10 == 0) {
    const std::string Note = "note " + std::to_string(N);
    sqlite3_bind_text(S, 8, Note.c_str(), -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(S, 8);
  }
}

const char* const kLiteInsert = "INSERT INTO Big VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// An SQLite file holding the rows of the Big table of Sample, with its keys:
// a primary key on ID and an index on Qty. Returns the largest ID.
int32_t MakeSqliteCopy(const fs::path& Sample, const fs::path& Target) {
  TJetDatabases Databases;
  TJetDatabase* Jet = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
  Jet->Open(Sample.string(), /*ReadOnly=*/true);
  TJetTable* T = Jet->GetTable("Big");
  sqlite3* Db = nullptr;
  fs::remove(Target);
  Check(sqlite3_open(Target.c_str(), &Db), Db, "open");
  Exec(Db, "CREATE TABLE Big(ID INT NOT NULL, Name TEXT, Qty INT, Price REAL, Amount REAL, "
           "Created REAL, Flag INT, Note TEXT, PRIMARY KEY(ID))");
  Exec(Db, "CREATE INDEX QtyIdx ON Big(Qty)");
  Exec(Db, "BEGIN");
  sqlite3_stmt* S = nullptr;
  Check(sqlite3_prepare_v2(Db, kLiteInsert, -1, &S, nullptr), Db, "prepare");
  const char* const Names[] = {"ID", "Name", "Qty", "Price", "Amount", "Created", "Flag", "Note"};
  int32_t Top = 0;
  TJetCursor C(T);
  while (C.Next()) {
    std::unique_ptr<TJetRow> Row = C.GetCurrentRow(nullptr);
    for (int I = 0; I < 8; ++I) {
      TJetValue* V = Row->FindValue(Names[I]);
      if (!V || V->IsNull()) {
        sqlite3_bind_null(S, I + 1);
      } else if (I == 0 || I == 2 || I == 6) {
        sqlite3_bind_int64(S, I + 1, V->GetAsInt64());
      } else if (I == 1 || I == 7) {
        const std::string Text = V->GetAsString();
        sqlite3_bind_text(S, I + 1, Text.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_double(S, I + 1, V->Value.AsDouble());
      }
    }
    if (TJetValue* V = Row->FindValue("ID")) Top = std::max(Top, V->GetAsInteger());
    Check(sqlite3_step(S), Db, "insert");
    sqlite3_reset(S);
  }
  sqlite3_finalize(S);
  Exec(Db, "COMMIT");
  sqlite3_close(Db);
  return Top;
}

// SQLite's writes on a copy of Lite, with the engine's rows and keys: the
// inserted rows get IDs Top + 1 on, the updates and deletes use the IDs of
// the engine's run (the same shuffle).
TTimes RunSqlite(const fs::path& Lite, int32_t Top) {
  TTimes R;
  const fs::path Dir = WorkDir("sqlite");
  const fs::path Copy = CopyTo(Lite, Dir / "big.sqlite");
  sqlite3* Db = nullptr;
  Check(sqlite3_open(Copy.c_str(), &Db), Db, "open");
  auto Prepare = [&](const char* Sql) {
    sqlite3_stmt* S = nullptr;
    Check(sqlite3_prepare_v2(Db, Sql, -1, &S, nullptr), Db, Sql);
    return S;
  };
  std::vector<int32_t> Ids;
  R.Insert = CpuSeconds([&] {
    sqlite3_stmt* S = Prepare(kLiteInsert);
    Exec(Db, "BEGIN");
    for (int32_t N = 0; N < kInserts; ++N) {
      BindBigRow(S, Top + 1 + N, N);
      Check(sqlite3_step(S), Db, "insert");
      sqlite3_reset(S);
      Ids.push_back(Top + 1 + N);
    }
    Exec(Db, "COMMIT");
    sqlite3_finalize(S);
  });
  std::mt19937 Rng(2026);
  std::shuffle(Ids.begin(), Ids.end(), Rng);
  R.Update = CpuSeconds([&] {
    sqlite3_stmt* S = Prepare("UPDATE Big SET Price = ? WHERE ID = ?");
    Exec(Db, "BEGIN");
    for (int32_t K = 0; K < kUpdates; ++K) {
      sqlite3_bind_double(S, 1, (kInserts + K) * 0.25);
      sqlite3_bind_int(S, 2, Ids[static_cast<size_t>(K)]);
      Check(sqlite3_step(S), Db, "update");
      sqlite3_reset(S);
    }
    Exec(Db, "COMMIT");
    sqlite3_finalize(S);
  });
  R.Range = CpuSeconds([&] {
    sqlite3_stmt* S = Prepare("UPDATE Big SET Price = ID * 0.5 WHERE ID BETWEEN ? AND ?");
    Exec(Db, "BEGIN");
    sqlite3_bind_int(S, 1, kRangeFirst);
    sqlite3_bind_int(S, 2, kRangeFirst + kUpdates - 1);
    Check(sqlite3_step(S), Db, "update range");
    Exec(Db, "COMMIT");
    sqlite3_finalize(S);
  });
  R.Delete = CpuSeconds([&] {
    sqlite3_stmt* S = Prepare("DELETE FROM Big WHERE ID = ?");
    Exec(Db, "BEGIN");
    for (int32_t K = 0; K < kDeletes; ++K) {
      sqlite3_bind_int(S, 1, Ids[static_cast<size_t>(kUpdates + K)]);
      Check(sqlite3_step(S), Db, "delete");
      sqlite3_reset(S);
    }
    Exec(Db, "COMMIT");
    sqlite3_finalize(S);
  });
  sqlite3_close(Db);
  fs::remove_all(Dir);
  return R;
}

// ---------------------------------------------------------------------------
// 1,000,000 inserts in one update, in a process of their own

// Child mode: inserts kMillion rows into the copy File ("jet": the Big
// table through the engine, "sqlite": SQLite's copy) and prints the growth
// of the peak resident size in MB.
int MillionChild(const std::string& Kind, const std::string& File) {
  const int64_t Before = StatusKb("VmRSS");
  if (Kind == "jet") {
    TJetDatabases Databases;
    TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
    Db->Open(File, /*ReadOnly=*/false, /*ExclusiveLock=*/true);
    TJetTable* T = Db->GetTable("Big");
    Db->BeginUpdate(true);
    for (int32_t N = 0; N < kMillion; ++N) T->AddRow(*MakeRow(T, N, BigValue));
    Db->CommitUpdate();
    Db->Close();
  } else {
    sqlite3* Db = nullptr;
    Check(sqlite3_open(File.c_str(), &Db), Db, "open");
    sqlite3_stmt* S = nullptr;
    Check(sqlite3_prepare_v2(Db, kLiteInsert, -1, &S, nullptr), Db, "prepare");
    Exec(Db, "BEGIN");
    for (int32_t N = 0; N < kMillion; ++N) {
      BindBigRow(S, 10000000 + N, N);
      Check(sqlite3_step(S), Db, "insert");
      sqlite3_reset(S);
    }
    Exec(Db, "COMMIT");
    sqlite3_finalize(S);
    sqlite3_close(Db);
  }
  std::printf("%.1f\n", (StatusKb("VmHWM") - Before) / 1024.0);
  return 0;
}

// The child's figure: MB of peak growth, -1 when it failed.
double MillionPeak(const std::string& Kind, const fs::path& File) {
  const std::string Cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' --million " + Kind +
                          " '" + File.string() + "'";
  FILE* P = popen(Cmd.c_str(), "r");
  if (!P) return -1;
  double Mb = -1;
  if (std::fscanf(P, "%lf", &Mb) != 1) Mb = -1;
  return pclose(P) == 0 ? Mb : -1;
}

void PrintBeside(const char* What, int32_t Rows, double Jet, double Lite) {
  std::printf("  %-22s %7d rows  %7.3f s CPU  %10.0f rows/s   sqlite3 %7.3f s  %10.0f rows/s   ratio %.2f\n",
              What, Rows, Jet, Rows / Jet, Lite, Rows / Lite, Lite / Jet);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--million") {
    StartJet();
    const int Rc = MillionChild(argv[2], argv[3]);
    StopJet();
    return Rc;
  }
  StartJet();
  fs::path Dir = argc > 1 ? fs::path(argv[1])
                          : fs::path(ACCESS_SOURCE_DIR).parent_path() / "shared" / "data" / "access";
  const fs::path AnchorFile = Dir / "bench/bench200k_jet4.mdb";
  if (!fs::exists(AnchorFile)) {
    std::printf("%s: not found\n", AnchorFile.c_str());
    StopJet();
    return 1;
  }
  double Anchor = 0;
  try {
    TJetDatabases Databases;
    TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
    Db->Open(AnchorFile.string(), /*ReadOnly=*/true);
    Anchor = ReadRate(Db->GetTable("Big"));
  } catch (const Exception& E) {
    std::printf("%s: %s\n", AnchorFile.c_str(), E.Message().c_str());
    StopJet();
    return 1;
  }
  std::printf("anchor: reading %s Big  %10.0f rows/s\n", AnchorFile.filename().c_str(), Anchor);
  const char* Load = std::getenv("ACCESS_BENCH_LOAD");
  double L[3] = {0, 0, 0};
  if (getloadavg(L, 3) > 0) std::printf("load average %.2f %.2f %.2f%s%s\n", L[0], L[1], L[2],
                                         Load ? ", " : "", Load ? Load : "");
  const fs::path Work = WorkDir("copies");
  for (const char* Name : {"bench/bench200k_jet4.mdb", "bench/bench200k_ace14.accdb"}) {
    const fs::path P = Dir / Name;
    if (!fs::exists(P)) {
      std::printf("%s: not found\n", P.c_str());
      continue;
    }
    const fs::path Lite = Work / "big.sqlite";
    int32_t Top = 0;
    try {
      Top = MakeSqliteCopy(P, Lite);
    } catch (const Exception& E) {
      std::printf("%s: %s\n", P.c_str(), E.Message().c_str());
      continue;
    }
    std::printf("%s Big, best of %d (CPU time; ratio: sqlite3's time over the engine's)\n",
                P.filename().c_str(), kRuns);
    // Alternating runs, the best of each kind: the machine's other work and
    // a cold first copy weigh on single runs.
    TTimes Jet, Sqlite, Unjournaled;
    for (int32_t Rep = 0; Rep < kRuns; ++Rep) {
      Jet.KeepBest(RunJet(P, "Big", BigValue, "Price", Anchor, /*Range=*/true));
      Sqlite.KeepBest(RunSqlite(Lite, Top));
      Unjournaled.KeepBest(RunJet(P, "Big", BigValue, "Price", Anchor, false, false, /*Journal=*/false));
    }
    if (Jet.Insert > 0) {
      PrintBeside("insert (executemany)", kInserts, Jet.Insert, Sqlite.Insert);
      PrintBeside("update scattered", kUpdates, Jet.Update, Sqlite.Update);
      PrintBeside("update key range", kUpdates, Jet.Range, Sqlite.Range);
      PrintBeside("delete", kDeletes, Jet.Delete, Sqlite.Delete);
    }
    if (Jet.Insert > 0 && Unjournaled.Insert > 0)
      std::printf("  journal cost (time with / without): insert %.2f x, update %.2f x, delete %.2f x\n",
                  Jet.Insert / Unjournaled.Insert, Jet.Update / Unjournaled.Update,
                  Jet.Delete / Unjournaled.Delete);
    const TTimes Aside = RunJet(P, "Big", BigValue, "Price", Anchor, false, /*SetIndexesAside=*/true);
    if (Aside.Insert > 0)
      std::printf("  indexes set aside (the row path alone): insert %.0f, update %.0f, delete %.0f "
                  "rows/s (%.2f, %.2f, %.2f x read)\n",
                  kInserts / Aside.Insert, kUpdates / Aside.Update, kDeletes / Aside.Delete,
                  kInserts / Aside.Insert / Anchor, kUpdates / Aside.Update / Anchor,
                  kDeletes / Aside.Delete / Anchor);
    const char* Million = std::getenv("ACCESS_BENCH_MILLION");
    if (!(Million && std::string(Million) == "0")) {
      double JetMb = -1, LiteMb = -1;
      for (int32_t Rep = 0; Rep < kRuns; ++Rep) {
        const double J = MillionPeak("jet", CopyTo(P, Work / P.filename()));
        const double S = MillionPeak("sqlite", CopyTo(Lite, Work / "million.sqlite"));
        if (J >= 0 && (JetMb < 0 || J < JetMb)) JetMb = J;
        if (S >= 0 && (LiteMb < 0 || S < LiteMb)) LiteMb = S;
      }
      std::printf("  %d inserts in one update: peak memory growth %.1f MB   sqlite3 %.1f MB\n",
                  kMillion, JetMb, LiteMb);
    }
  }
  fs::remove_all(Work.parent_path());
  const fs::path P = Dir / "V2003/overflowTestV2003.mdb";
  if (fs::exists(P)) {
    const TTimes T = RunJet(P, "Table1", TextValue, "data3", Anchor, false);
    if (T.Insert > 0)
      std::printf("%s Table1 (no index): insert %.0f, update %.0f, delete %.0f rows/s "
                  "(%.2f, %.2f, %.2f x read)\n",
                  P.filename().c_str(), kInserts / T.Insert, kUpdates / T.Update, kDeletes / T.Delete,
                  kInserts / T.Insert / Anchor, kUpdates / T.Update / Anchor, kDeletes / T.Delete / Anchor);
  }
  StopJet();
  return 0;
}
