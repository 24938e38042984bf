// Our code beside `openssl speed` on the same primitive and message size.
// The two are measured in turns, several rounds each, so that both see the
// same state of the machine (frequency, other load); the ratio reported is
// the median of the rounds' ratios.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Runs Fn over one message of Bytes repeatedly for about Seconds; MB/s.
inline double MeasureMBps(const std::function<void()>& Fn, int32_t Bytes, double Seconds) {
  Fn();  // warm up
  int64_t Rounds = 0;
  const auto T0 = std::chrono::steady_clock::now();
  double Sec = 0;
  do {
    Fn();
    ++Rounds;
    Sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  } while (Sec < Seconds);
  return double(Rounds) * Bytes / Sec / 1e6;
}

// `openssl speed -evp Name` over messages of Bytes for one second, in MB/s;
// negative when openssl is missing or does not know the primitive.
inline double OpenSslSpeed(const char* Name, int32_t Bytes) {
  const std::string Cmd = std::string("openssl speed -seconds 1 -bytes ") + std::to_string(Bytes) +
                          " -evp " + Name + " 2>/dev/null";
  FILE* F = popen(Cmd.c_str(), "r");
  if (!F) return -1;
  char Line[512];
  double Result = -1;
  while (fgets(Line, sizeof Line, F)) {
    // The result line: the algorithm name, then "<thousands of bytes/s>k".
    const std::string L(Line);
    const size_t K = L.rfind('k');
    const size_t Sp = K == std::string::npos ? K : L.rfind(' ', K);
    if (K == std::string::npos || Sp == std::string::npos) continue;
    char* End = nullptr;
    const double V = std::strtod(L.c_str() + Sp + 1, &End);
    if (End && *End == 'k') Result = V / 1000.0;
  }
  pclose(F);
  return Result;
}

inline double Median(std::vector<double> V) {
  if (V.empty()) return -1;
  std::sort(V.begin(), V.end());
  const size_t N = V.size();
  return N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

struct TSpeedPair {
  double Ours = -1;    // MB/s, median of the rounds
  double Theirs = -1;  // MB/s, median; negative: openssl not available
  double Ratio = -1;   // median of Ours / Theirs per round
};

// Rounds turns of one second of ours, then one second of openssl's.
inline TSpeedPair Interleaved(const std::function<void()>& Fn, int32_t Bytes,
                              const char* OpenSslName, int Rounds = 3) {
  std::vector<double> Ours, Theirs, Ratios;
  for (int R = 0; R < Rounds; ++R) {
    Ours.push_back(MeasureMBps(Fn, Bytes, 1.0));
    if (!OpenSslName) continue;
    const double T = OpenSslSpeed(OpenSslName, Bytes);
    if (T <= 0) {
      OpenSslName = nullptr;  // unavailable: no use asking again
      continue;
    }
    Theirs.push_back(T);
    Ratios.push_back(Ours.back() / T);
  }
  TSpeedPair P;
  P.Ours = Median(Ours);
  if (!Theirs.empty()) {
    P.Theirs = Median(Theirs);
    P.Ratio = Median(Ratios);
  }
  return P;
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
