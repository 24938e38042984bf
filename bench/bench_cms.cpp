// Signed and enveloped messages over a 100 MB file, beside `openssl cms` on
// the same files in the same run: seconds and the peak resident memory
// each operation adds, as ratios.
//
// Every operation runs in a child process of its own, so that its peak
// (ru_maxrss of the child) is its own; the anchor is a child that does
// nothing, whose peak is subtracted. Content that lies in a file is hashed,
// encrypted and copied in blocks; what a reader holds whole is the DER of
// the message it parses (once, never twice).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "rtl/Streams.h"
#include "security/keys/ScCMSProcessor.h"
#include "security/keys/ScKeysLayer.h"

namespace {

using namespace ax;

struct TRun {
  double Seconds = 0;
  double PeakMB = 0;
  bool Ok = false;
};

// Runs F in a child; its wall time and peak resident memory.
TRun InChild(const std::function<void()>& F) {
  TRun R;
  const auto T0 = std::chrono::steady_clock::now();
  const pid_t Pid = fork();
  if (Pid == 0) {
    try {
      F();
    } catch (const std::exception& E) {
      std::fprintf(stderr, "failed: %s\n", E.what());
      _exit(1);
    }
    _exit(0);
  }
  int Status = 0;
  struct rusage U = {};
  wait4(Pid, &Status, 0, &U);
  R.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  R.PeakMB = double(U.ru_maxrss) / 1024.0;
  R.Ok = WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  return R;
}

TRun Shell(const std::string& Cmd) {
  return InChild([&] {
    execl("/bin/sh", "sh", "-c", Cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
}

void Report(const char* Name, const TRun& Ours, const TRun& Theirs, double Base) {
  std::printf("%-28s ours %6.2fs %7.1f MB   openssl %6.2fs %7.1f MB   time %.2fx%s\n", Name, Ours.Seconds,
              Ours.PeakMB - Base, Theirs.Seconds, Theirs.PeakMB, Ours.Seconds / Theirs.Seconds,
              Ours.Ok && Theirs.Ok ? "" : "  (a run failed)");
}

}  // namespace

int main() {
  StartScKeys();
  char Templ[] = "/tmp/axbenchcmsXXXXXX";
  if (!mkdtemp(Templ)) return 1;
  const std::string D = Templ;
  auto P = [&](const char* N) { return D + "/" + N; };
  if (std::system(("cd " + D +
                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj '/CN=bench' -days 2"
                   " -out c.pem 2>/dev/null")
                      .c_str()) != 0)
    return 1;
  {
    TFileStream F(P("big.bin"), fmCreate);
    TBytes Block(1 << 20);
    for (int M = 0; M < 100; ++M) {
      for (size_t I = 0; I < Block.size(); ++I) Block[I] = uint8_t(I * 31 + M);
      F.WriteBuffer(Block);
    }
  }
  TScCertificate Cert;
  Cert.ImportFromFile(P("c.pem"));
  Cert.GetKey()->ImportFromFile(P("k.pem"));
  TScCMSProcessor Proc;
  Proc.SetCertificate(&Cert);
  Proc.SetEncryptionAlgorithm(saAES256_cbc);

  const TRun Idle = InChild([] {});
  const double Base = Idle.PeakMB;
  std::printf("content 100 MB; anchor: an idle child peaks at %.1f MB (subtracted from ours)\n", Base);

  const std::string SSL = "openssl cms -binary ";
  TRun O, T;
  O = InChild([&] { Proc.SignFile(P("big.bin"), P("our.sig"), true, ceDER); });
  T = Shell(SSL + "-sign -nodetach -in " + P("big.bin") + " -signer " + P("c.pem") + " -inkey " + P("k.pem") +
            " -outform DER -out " + P("their.sig"));
  Report("sign, attached, DER", O, T, Base);
  O = InChild([&] { Proc.VerifyFile(P("our.sig")); });
  T = Shell(SSL + "-verify -noverify -inform DER -in " + P("our.sig") + " -out /dev/null 2>/dev/null");
  Report("verify, DER", O, T, Base);
  Proc.SignFile(P("big.bin"), P("our.sig.pem"), true, cePEM);
  O = InChild([&] { Proc.VerifyFile(P("our.sig.pem")); });
  T = Shell(SSL + "-verify -noverify -inform PEM -in " + P("our.sig.pem") + " -out /dev/null 2>/dev/null");
  Report("verify, PEM, work in memory", O, T, Base);
  O = InChild([&] { Proc.EncryptFile(P("big.bin"), P("our.env"), cePEM); });
  T = Shell(SSL + "-encrypt -aes256 -in " + P("big.bin") + " -outform PEM -out " + P("their.env") + " " + P("c.pem"));
  Report("encrypt, PEM", O, T, Base);
  O = InChild([&] { Proc.DecryptFile(P("their.env"), P("our.plain")); });
  T = Shell(SSL + "-decrypt -inform PEM -in " + P("our.env") + " -recip " + P("c.pem") + " -inkey " + P("k.pem") +
            " -out " + P("their.plain"));
  Report("decrypt, PEM", O, T, Base);
  std::system(("rm -rf " + D).c_str());
  StopScKeys();
  return 0;
}
