// Reading speed of the Access file engine: the 200,000-row table Big of the
// benchmark files, read end to end (every row decoded, and once more
// formatted as CSV), beside mdb-export on the same file in the same run.
//
//   bench_jet [FILE...]     default: the files of ../shared/data/access/bench
//                           (or $ACCESS_SAMPLES/bench)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "JetExport.h"
#include "jet/JetLayer.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so the timings are not affected by changes to the system clock.
double Seconds(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

// The ACCESS_SAMPLES environment variable takes precedence; otherwise the path is built from the
// parent of ACCESS_SOURCE_DIR.
fs::path BenchDir() {
  if (const char* S = std::getenv("ACCESS_SAMPLES")) return fs::path(S) / "bench";
  return fs::path(ACCESS_SOURCE_DIR).parent_path() / "shared" / "data" / "access" / "bench";
}

// Best of Runs timings of Fn, which returns the rows it read.
template <class Fn>
void Measure(const char* What, int Runs, Fn&& Body) {
  // Starts far above any real time, so the first run always sets Best; Rows keeps the count from
  // the last run.
  double Best = 1e30;
  long long Rows = 0;
  for (int I = 0; I < Runs; ++I) {
    auto T0 = Clock::now();
    Rows = Body();
    Best = std::min(Best, Seconds(T0));
  }
  // If the best time is zero, the rate prints as 0 rather than dividing by zero.
  std::printf("  %-28s %9lld rows  %8.3f s  %12.0f rows/s\n", What, Rows, Best,
              Best > 0 ? Rows / Best : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> Files;
  for (int I = 1; I < argc; ++I) Files.emplace_back(argv[I]);
  if (Files.empty()) {
    fs::path Dir = BenchDir();
    if (!fs::is_directory(Dir)) {
      std::fprintf(stderr, "bench_jet: no benchmark files at %s\n", Dir.c_str());
      return 1;
    }
    for (auto& E : fs::directory_iterator(Dir)) Files.push_back(E.path());
    // Directory iteration order is unspecified, so the files are sorted to list them in the same
    // order every run.
    std::sort(Files.begin(), Files.end());
  }
  // Checked once through the shell; if mdb-export is missing, its row is replaced by a notice.
  const bool HaveMdbExport = std::system("command -v mdb-export >/dev/null 2>&1") == 0;
  ax::StartJet();
  try {
    for (const fs::path& F : Files) {
      std::printf("%s\n", F.filename().c_str());
      // Each run opens the database again, so the time includes opening the file as well as
      // reading it.
      Measure("engine: read rows", 3, [&] {
        ax::TJetDatabases List;
        ax::TJetDatabase* Db = List.Add(std::make_unique<ax::TJetDatabase>(&List));
        Db->Open(F.string(), true);
        ax::TJetCursor C(Db->GetTable("Big"));
        long long N = 0;
        while (C.Next()) {
          C.GetCurrentRow(nullptr);
          ++N;
        }
        return N;
      });
      Measure("engine: export as CSV", 3, [&] {
        ax::TJetDatabases List;
        ax::TJetDatabase* Db = List.Add(std::make_unique<ax::TJetDatabase>(&List));
        Db->Open(F.string(), true);
        size_t Bytes = 0;
        long long N = jetexport::ExportTable(*Db->GetTable("Big"),
                                             [&](const std::string& S) { Bytes += S.size(); });
        // The CSV bytes are summed so the output is actually used; an export that writes nothing
        // reports 0 rows.
        return Bytes > 0 ? N : 0;
      });
      if (HaveMdbExport) {
        Measure("mdb-export", 3, [&] {
          std::string Cmd = "mdb-export -T '%Y-%m-%d %H:%M:%S' -b hex '" + F.string() + "' Big | wc -l";
          FILE* P = ::popen(Cmd.c_str(), "r");
          long long Lines = 0;
          if (P) {
            if (std::fscanf(P, "%lld", &Lines) != 1) Lines = 0;
            ::pclose(P);
          }
          // wc counts mdb-export's header line too, so for example 200,001 lines give 200,000
          // rows; a failed pipe or unreadable count gives 0.
          return Lines > 0 ? Lines - 1 : 0;
        });
      } else {
        std::printf("  mdb-export not installed\n");
      }
    }
  } catch (const ax::Exception& E) {
    // An engine error stops every remaining file, but StopJet still runs before exit.
    std::fprintf(stderr, "bench_jet: %s: %s\n", E.ClassName().c_str(), E.Message().c_str());
    ax::StopJet();
    return 1;
  }
  ax::StopJet();
  return 0;
}
