// Key operations and password hashing beside their peers in the same run:
// RSA-2048 PKCS #1 v1.5 signing and verification beside `openssl speed
// rsa2048`, and Argon2id (64 MiB, 3 passes, 1 lane) beside the argon2
// command (Debian package argon2) on the same parameters, as ratios.
//
// RSA is measured in turns, one second of ours and then openssl's run, five
// rounds; the figures are the medians of the rounds and the ratio the median
// of the rounds' ratios, so that both sides see the same load. Both sides
// count processor time, not wall-clock time (openssl's default).
//
// What limits RSA: portable C++ (64-bit limbs with 128-bit products, no
// assembly, no vector units) against OpenSSL's assembly; a private
// operation is two 1024-bit exponentiations with fixed 5-bit windows that
// read every table entry, and every signature is raised to the public
// exponent once more (about 3 % of a signature) before it is returned.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "OpenSslSpeed.h"

#include "security/keys/ScArgon2.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeysLayer.h"

namespace {

using namespace ax;

double Seconds(const std::function<void()>& F) {
  const auto T0 = std::chrono::steady_clock::now();
  F();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

// The CPU time of the calling thread, in seconds.
double ThreadSeconds() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return double(T.tv_sec) + double(T.tv_nsec) * 1e-9;
}

// Calls of F per second of this thread's CPU time: `openssl speed` divides
// by its CPU user time too (unless given -elapsed), so both figures leave
// out the time other processes took the processor away.
double PerSecond(const std::function<void()>& F) {
  long N = 0;
  double Sec = 0;
  const double T0 = ThreadSeconds();
  do {
    F();
    ++N;
    Sec = ThreadSeconds() - T0;
  } while (Sec < 1.0);
  return N / Sec;
}

// "rsa 2048 bits 0.000354s 0.000024s   2825.0  42416.9"
bool OpenSSLRSA(double& Sign, double& Verify) {
  FILE* F = popen("openssl speed -seconds 1 rsa2048 2>/dev/null", "r");
  if (!F) return false;
  char Line[512];
  bool Found = false;
  while (std::fgets(Line, sizeof Line, F)) {
    double A, B;
    if (std::sscanf(Line, "rsa 2048 bits %lfs %lfs %lf %lf", &A, &B, &Sign, &Verify) == 4) Found = true;
  }
  pclose(F);
  return Found;
}

void Report(const char* Name, double Ours, double Theirs, const char* Peer, const char* Unit,
            double Ratio = -1) {
  if (Ratio < 0 && Theirs > 0) Ratio = Ours / Theirs;
  if (Theirs > 0)
    std::printf("%-26s %10.2f%s  %-8s %10.2f%s  (%.2fx)\n", Name, Ours, Unit, Peer, Theirs, Unit, Ratio);
  else
    std::printf("%-26s %10.2f%s  %-8s        n/a\n", Name, Ours, Unit, Peer);
}

}  // namespace

int main() {
  StartScKeys();
  {
    TScKey K;
    K.Generate(aaRSA, 2048);
    const TBytes Msg{'b', 'e', 'n', 'c', 'h'};
    TBytes Sig;
    K.Sign(Sig, Msg, haSHA2_256);
    std::vector<double> Signs, Verifies, OSigns, OVerifies, SignRatios, VerifyRatios;
    for (int Round = 0; Round < 5; ++Round) {
      Signs.push_back(PerSecond([&] { K.Sign(Sig, Msg, haSHA2_256); }));
      Verifies.push_back(PerSecond([&] { K.Verify(Msg, Sig, haSHA2_256); }));
      double OS = -1, OV = -1;
      if (!OpenSSLRSA(OS, OV)) continue;
      OSigns.push_back(OS);
      OVerifies.push_back(OV);
      SignRatios.push_back(Signs.back() / OS);
      VerifyRatios.push_back(Verifies.back() / OV);
    }
    Report("RSA-2048 sign", bench::Median(Signs), bench::Median(OSigns), "openssl", "/s",
           bench::Median(SignRatios));
    Report("RSA-2048 verify", bench::Median(Verifies), bench::Median(OVerifies), "openssl", "/s",
           bench::Median(VerifyRatios));

    // Argon2id, 64 MiB: hashes per second, ours and the command's (its
    // process start is a small part of a hash this size).
    TArgon2id A(32);
    A.Iterations = 3;
    A.MemorySize = 65536;
    A.DegreeOfParallelism = 1;
    A.Salt = TBytes{'s', 'o', 'm', 'e', 's', 'a', 'l', 't'};
    TBytes Tag;
    const TBytes Password{'p', 'w'};
    A.ComputeHash(Tag, Password);
    double Ours = 0, Theirs = 0;
    const int Runs = 5;
    for (int I = 0; I < Runs; ++I) Ours += Seconds([&] { A.ComputeHash(Tag, Password); });
    bool CommandOk = true;
    for (int I = 0; I < Runs && CommandOk; ++I)
      Theirs += Seconds([&] {
        CommandOk = std::system("echo -n pw | argon2 somesalt -id -t 3 -k 65536 -p 1 -l 32 -r >/dev/null 2>&1") == 0;
      });
    Report("Argon2id 64 MiB, t=3", Runs / Ours, CommandOk ? Runs / Theirs : -1, "argon2", "/s");
  }
  StopScKeys();
  return 0;
}
