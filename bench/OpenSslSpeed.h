// Our code beside `openssl speed` on the same primitive and size, measured so
// that the ratio says something on a shared machine:
// - both sides count processor time, not wall-clock time: `openssl speed`
//   divides by its user CPU time (unless given -elapsed), and our loops read
//   the calling thread's CPU clock, so time the system gave to other
//   processes counts on neither side;
// - both run on the same core: this process pins itself to one core
//   (PinToOneCore) and runs openssl under `taskset -c` on that core, so that
//   both see the same frequency and caches;
// - the two are measured in turns, several rounds each, and the best round of
//   each side is kept (interference only ever slows a round down); the ratio
//   is best over best.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return double(T.tv_sec) + double(T.tv_nsec) * 1e-9;
}

// The user CPU time of the children that have ended, in seconds.
inline double ChildrenCpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_CHILDREN, &U);
  return double(U.ru_utime.tv_sec) + double(U.ru_utime.tv_usec) * 1e-6;
}

// The core both sides run on: BENCH_CPU when set, else the core this process
// runs on when first asked; -1 when pinning is not possible.
inline int& PinnedCore() {
  static int Core = -2;
  return Core;
}

// Pins the calling thread to one core (see PinnedCore) and returns it.
inline int PinToOneCore() {
  int& Core = PinnedCore();
  if (Core != -2) return Core;
  const char* Env = std::getenv("BENCH_CPU");
  Core = Env && *Env ? std::atoi(Env) : sched_getcpu();
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (Core >= 0) CPU_SET(Core, &Set);
  if (Core < 0 || sched_setaffinity(0, sizeof Set, &Set) != 0) Core = -1;
  return Core;
}

// The prefix that runs a command on the pinned core ("" when not pinned or
// when taskset is missing).
inline std::string OnPinnedCore() {
  static const bool HasTaskset = std::system("command -v taskset >/dev/null 2>&1") == 0;
  const int Core = PinToOneCore();
  if (Core < 0 || !HasTaskset) return "";
  return "taskset -c " + std::to_string(Core) + " ";
}

// Calls of Fn per second of this thread's CPU time, over about Seconds.
// The clock is read once per batch of calls, not per call: reading the
// thread's CPU clock costs more than a short message does. A batch is a
// thousand calls, or fewer where a call is slow enough that a thousand would
// take more than a fiftieth of the run (a slow call is timed alone).
inline double PerCpuSecond(const std::function<void()>& Fn, double Seconds = 1.0) {
  PinToOneCore();
  const double W0 = ThreadCpuSeconds();
  Fn();  // warm up, and a first estimate of a call's time
  const double One = ThreadCpuSeconds() - W0;
  int64_t Batch = 1000;
  if (One > 0 && One * double(Batch) > Seconds / 50)
    Batch = std::max<int64_t>(1, int64_t(Seconds / 50 / One));
  int64_t N = 0;
  const double T0 = ThreadCpuSeconds();
  double Sec = 0;
  do {
    for (int64_t I = 0; I < Batch; ++I) Fn();
    N += Batch;
    Sec = ThreadCpuSeconds() - T0;
  } while (Sec < Seconds);
  return double(N) / Sec;
}

// Runs Fn over one message of Bytes repeatedly for about Seconds of CPU
// time; MB/s.
inline double MeasureMBps(const std::function<void()>& Fn, int32_t Bytes, double Seconds) {
  return PerCpuSecond(Fn, Seconds) * Bytes / 1e6;
}

// When Withheld (our side runs under ACCESS_CPU_NO_AVX512), openssl and
// every other child is told the same through its capability mask: the
// second word of OPENSSL_ia32cap, ANDed with the complement of the given
// bits, clears from CPUID leaf 7's EBX (low half) AVX512F, DQ, IFMA, PF, ER,
// CD, BW and VL, and from its ECX (high half) VBMI, VBMI2, VAES, VPCLMULQDQ,
// VNNI, BITALG and VPOPCNTDQ. A mask the caller set already is kept.
inline void WithholdAvx512FromOpenSsl(bool Withheld) {
  if (Withheld) setenv("OPENSSL_ia32cap", ":~0x00005E42DC230000", 0);
}

// The lines `openssl speed Args` prints, run on the pinned core.
inline std::vector<std::string> OpenSslSpeedLines(const std::string& Args) {
  const std::string Cmd = OnPinnedCore() + "openssl speed -seconds 1 " + Args + " 2>/dev/null";
  std::vector<std::string> Lines;
  FILE* F = popen(Cmd.c_str(), "r");
  if (!F) return Lines;
  char Line[1024];
  while (std::fgets(Line, sizeof Line, F)) Lines.emplace_back(Line);
  pclose(F);
  return Lines;
}

// `openssl speed Options -evp Name` over messages of Bytes for one second, in
// MB/s; negative when openssl is missing or does not know the primitive.
inline double OpenSslSpeed(const char* Name, int32_t Bytes, const std::string& Options = "") {
  double Result = -1;
  for (const std::string& L :
       OpenSslSpeedLines(Options + "-bytes " + std::to_string(Bytes) + " -evp " + Name)) {
    // The result line: the algorithm name, then "<thousands of bytes/s>k".
    const size_t K = L.rfind('k');
    const size_t Sp = K == std::string::npos ? K : L.rfind(' ', K);
    if (K == std::string::npos || Sp == std::string::npos) continue;
    char* End = nullptr;
    const double V = std::strtod(L.c_str() + Sp + 1, &End);
    if (End && *End == 'k') Result = V / 1000.0;
  }
  return Result;
}

// The rates (operations per second) of the public-key line of `openssl speed
// Algorithm` that contains Tag: the numbers after the times, e.g. sign and
// verify of "rsa 2048 bits 0.000354s 0.000024s 2825.0 42416.9" or the one
// rate of "256-bits ecdh (nistp256) 0.0001s 13000.0". Empty when missing.
inline std::vector<double> OpenSslRates(const char* Algorithm, const char* Tag) {
  for (const std::string& L : OpenSslSpeedLines(Algorithm)) {
    const size_t At = L.find(Tag);
    if (At == std::string::npos) continue;
    // Past the name, whose own numbers ("2048 bits") come before the times.
    const size_t Close = L.find(')', At);
    size_t P = Close != std::string::npos ? Close + 1 : At + std::strlen(Tag);
    std::vector<double> Rates;
    bool SawTime = false;
    while (P < L.size()) {
      while (P < L.size() && std::isspace(static_cast<unsigned char>(L[P]))) ++P;
      if (P >= L.size()) break;
      char* End = nullptr;
      const double V = std::strtod(L.c_str() + P, &End);
      if (End == L.c_str() + P) break;
      P = size_t(End - L.c_str());
      if (P < L.size() && L[P] == 's') {
        SawTime = true;
        ++P;
      } else if (SawTime) {
        Rates.push_back(V);
      }
    }
    if (!Rates.empty()) return Rates;
  }
  return {};
}

inline double Median(std::vector<double> V) {
  if (V.empty()) return -1;
  std::sort(V.begin(), V.end());
  const size_t N = V.size();
  return N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

inline double Best(const std::vector<double>& V) {
  return V.empty() ? -1 : *std::max_element(V.begin(), V.end());
}

struct TSpeedPair {
  double Ours = -1;    // best round
  double Theirs = -1;  // best round; negative: the anchor is not available
  double Ratio = -1;   // Ours / Theirs
};

// Rounds turns of ours, then the anchor's; each side's best round. Theirs
// returns a negative figure when the anchor is not available.
inline TSpeedPair BestOfTurns(const std::function<double()>& Ours,
                              const std::function<double()>& Theirs, int Rounds = 3) {
  std::vector<double> O, T;
  bool Anchor = bool(Theirs);
  for (int R = 0; R < Rounds; ++R) {
    O.push_back(Ours());
    if (!Anchor) continue;
    const double V = Theirs();
    if (V <= 0) {
      Anchor = false;  // unavailable: no use asking again
      continue;
    }
    T.push_back(V);
  }
  TSpeedPair P;
  P.Ours = Best(O);
  if (!T.empty()) {
    P.Theirs = Best(T);
    P.Ratio = P.Ours / P.Theirs;
  }
  return P;
}

// Fn over messages of Bytes beside `openssl speed Options -evp OpenSslName`,
// in MB/s.
inline TSpeedPair Interleaved(const std::function<void()>& Fn, int32_t Bytes,
                              const char* OpenSslName, int Rounds = 3,
                              const std::string& Options = "") {
  std::function<double()> Theirs;
  if (OpenSslName) Theirs = [&] { return OpenSslSpeed(OpenSslName, Bytes, Options); };
  return BestOfTurns([&] { return MeasureMBps(Fn, Bytes, 1.0); }, Theirs, Rounds);
}

// "  openssl  123.4 MB/s  (0.87x)", or "  openssl  n/a".
inline std::string OpenSslColumns(const TSpeedPair& P) {
  char Buf[96];
  if (P.Theirs > 0)
    std::snprintf(Buf, sizeof Buf, "   openssl %9.1f MB/s   (%.2fx)", P.Theirs, P.Ratio);
  else
    std::snprintf(Buf, sizeof Buf, "   openssl       n/a");
  return Buf;
}

}  // namespace bench
