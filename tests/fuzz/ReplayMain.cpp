// A main for a libFuzzer target built without libFuzzer (the regular build,
// which CI runs): the target's entry point is run over every file of the
// folders and files named on the command line (its seed corpus and kept
// findings), then over seeded mutations of each file (MutateBytes). A
// finding aborts inside the entry point; a run longer than
// FUZZ_REPLAY_SECONDS (10) ends the replay with the name of its input. FUZZ_REPLAY_MUTATIONS (64) sets the mutations per
// file, FUZZ_REPLAY_SEED (1) their start.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/ByteMutation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

// What runs now, for the time-out's message (written by a signal handler).
char Running[512] = "";

void TimedOut(int) {
  const char Head[] = "fuzz replay: a run took too long: ";
  (void)!write(2, Head, sizeof(Head) - 1);
  (void)!write(2, Running, std::strlen(Running));
  (void)!write(2, "\n", 1);
  _exit(1);
}

long EnvNumber(const char* Name, long Default) {
  const char* V = std::getenv(Name);
  return V && *V ? std::strtol(V, nullptr, 10) : Default;
}

void Run(const std::string& What, const std::vector<uint8_t>& Input, unsigned Seconds) {
  std::snprintf(Running, sizeof(Running), "%s", What.c_str());
  alarm(Seconds);
  LLVMFuzzerTestOneInput(Input.data(), Input.size());
  alarm(0);
}

}  // namespace

int main(int Argc, char** Argv) {
  signal(SIGALRM, TimedOut);
  const unsigned Seconds = unsigned(std::max(1L, EnvNumber("FUZZ_REPLAY_SECONDS", 10)));
  const long Mutations = std::max(0L, EnvNumber("FUZZ_REPLAY_MUTATIONS", 64));
  std::mt19937_64 Random(uint64_t(EnvNumber("FUZZ_REPLAY_SEED", 1)));
  std::vector<std::filesystem::path> Files;
  for (int I = 1; I < Argc; ++I) {
    const std::filesystem::path P = Argv[I];
    if (std::filesystem::is_directory(P)) {
      for (const auto& E : std::filesystem::directory_iterator(P))
        if (E.is_regular_file()) Files.push_back(E.path());
    } else {
      Files.push_back(P);
    }
  }
  std::sort(Files.begin(), Files.end());
  if (Files.empty()) {
    std::fprintf(stderr, "fuzz replay: no input files\n");
    return 2;
  }
  long Runs = 0;
  for (const auto& F : Files) {
    std::ifstream In(F, std::ios::binary);
    const std::vector<uint8_t> Input((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Run(F.string(), Input, Seconds);
    ++Runs;
    for (long M = 0; M < Mutations; ++M) {
      std::vector<uint8_t> Changed = Input;
      testtools::MutateBytes(Changed, Random);
      Run(F.string() + " mutation " + std::to_string(M + 1), Changed, Seconds);
      ++Runs;
    }
  }
  std::printf("fuzz replay: %ld runs over %zu files\n", Runs, Files.size());
  return 0;
}
