// Key operations and password hashing beside their peers in the same run:
// RSA-2048 PKCS #1 v1.5 signing and verification beside `openssl speed
// rsa2048`, and Argon2id (64 MiB, 3 passes, 1 lane) beside the argon2
// command (Debian package argon2) on the same parameters, as ratios.
//
// What limits RSA: the private operation is two half-size exponentiations
// in portable Montgomery arithmetic on 32-bit limbs with fixed windows that
// read every table entry (no assembly, no 64-bit limbs); every signature is
// checked once more with the public key before it is returned, and public
// exponentiations use the big integers' generic Barrett reduction.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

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

double PerSecond(const std::function<void()>& F) {
  long N = 0;
  double Sec = 0;
  const auto T0 = std::chrono::steady_clock::now();
  do {
    F();
    ++N;
    Sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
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

void Report(const char* Name, double Ours, double Theirs, const char* Peer, const char* Unit) {
  if (Theirs > 0)
    std::printf("%-26s %10.2f%s  %-8s %10.2f%s  (%.2fx)\n", Name, Ours, Unit, Peer, Theirs, Unit, Ours / Theirs);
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
    const double Sign = PerSecond([&] { K.Sign(Sig, Msg, haSHA2_256); });
    const double Verify = PerSecond([&] { K.Verify(Msg, Sig, haSHA2_256); });
    double OS = -1, OV = -1;
    OpenSSLRSA(OS, OV);
    Report("RSA-2048 sign", Sign, OS, "openssl", "/s");
    Report("RSA-2048 verify", Verify, OV, "openssl", "/s");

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
