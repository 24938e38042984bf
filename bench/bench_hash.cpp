// Throughput of the digests over 16 KiB messages, in MB/s: the portable code,
// the path for the processor's instructions where a digest has one (SHA
// instructions for SHA-1 and SHA-224/256, BMI2 and where present AVX2 for
// SHA-384/512, as the row names it) and the
// processor has them, the path in use by default, and `openssl speed -evp`
// for the same digest and message size with the default path's ratio to it.
// All are measured in turns, three rounds, best round of each (see
// OpenSslSpeed.h).
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/CRHash.h"
#include "crypto/CryptoLayer.h"
#include "OpenSslSpeed.h"

using namespace ax;

namespace {

constexpr int32_t kMessage = 16384;

enum TPath { pNone, pShaInstructions, pBmi2 };

struct TDigest {
  THashAlgorithmClass Class;
  const char* OpenSslName;  // nullptr: openssl has no such digest
  TPath Path;
};

bool PathAvailable(TPath P) {
  return (P == pShaInstructions && HashCpuAccelerationAvailable()) ||
         (P == pBmi2 && HashBmi2Available());
}

void UsePath(TPath P, bool On) {
  if (P == pShaInstructions) SetHashCpuAcceleration(On);
  if (P == pBmi2) SetHashBmi2(On);
}

}  // namespace

int main() {
  StartCrypto();
  TBytes Data(kMessage);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<uint8_t>(I * 131);
  const TDigest All[] = {
      {HashClassOf<THash_MD2>(), nullptr, pNone},
      {HashClassOf<THash_MD4>(), "md4", pNone},
      {HashClassOf<THash_MD5>(), "md5", pNone},
      {HashClassOf<THash_SHA1>(), "sha1", pShaInstructions},
      {HashClassOf<THash_SHA2_224>(), "sha224", pShaInstructions},
      {HashClassOf<THash_SHA2_256>(), "sha256", pShaInstructions},
      {HashClassOf<THash_SHA2_384>(), "sha384", pBmi2},
      {HashClassOf<THash_SHA2_512>(), "sha512", pBmi2},
      {HashClassOf<THash_Blake2b>(), "blake2b512", pNone},
  };
  std::printf("%-16s %14s %23s %14s\n", "digest", "portable", "instructions", "default");
  for (const auto& D : All) {
    Ref<THashAlgorithm> H = D.Class.Create();
    auto Fn = [&] { H->ComputeHash(Data); };
    const bool HasPath = PathAvailable(D.Path);
    const char* OpenSsl = D.OpenSslName;
    // Every column is measured once per round, in turns, and reported as the
    // best of the rounds.
    std::vector<double> Portable, Instructions, Default, Theirs;
    for (int Round = 0; Round < 3; ++Round) {
      UsePath(D.Path, false);
      Portable.push_back(bench::MeasureMBps(Fn, kMessage, 0.5));
      UsePath(D.Path, true);  // the default (no effect without the instructions)
      if (HasPath) Instructions.push_back(bench::MeasureMBps(Fn, kMessage, 0.5));
      Default.push_back(bench::MeasureMBps(Fn, kMessage, 1.0));
      if (!OpenSsl) continue;
      const double T = bench::OpenSslSpeed(OpenSsl, kMessage);
      if (T <= 0) {
        OpenSsl = nullptr;
        continue;
      }
      Theirs.push_back(T);
    }
    char Path[48] = "";
    if (HasPath)
      std::snprintf(Path, sizeof Path, "%9.1f MB/s (%s)", bench::Best(Instructions),
                    D.Path == pBmi2 ? Sha512CodePath() : "SHA");
    bench::TSpeedPair P;
    P.Ours = bench::Best(Default);
    if (!Theirs.empty()) {
      P.Theirs = bench::Best(Theirs);
      P.Ratio = P.Ours / P.Theirs;
    }
    std::printf("%-16s %9.1f MB/s %23s %9.1f MB/s%s\n", D.Class.ClassName(),
                bench::Best(Portable), Path, P.Ours, bench::OpenSslColumns(P).c_str());
    std::fflush(stdout);
  }
  StopCrypto();
  return 0;
}
