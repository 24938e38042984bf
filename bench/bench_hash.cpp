// Throughput of the digests over 16 KiB messages, in MB/s, beside
// `openssl speed -evp` for the same digest and message size, the two measured
// in turns (see OpenSslSpeed.h). The portable code is measured too; a digest
// with a path for the processor's instructions (SHA instructions for SHA-1 and
// SHA-224/256, BMI2 for SHA-384/512) gets a column for that path, where the
// processor has them. The openssl ratio is for the path in use by default.
#include <cstdio>
#include <string>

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
  std::printf("%-16s %14s %20s   %s\n", "digest", "portable", "instructions", "beside openssl");
  for (const auto& D : All) {
    Ref<THashAlgorithm> H = D.Class.Create();
    auto Fn = [&] { H->ComputeHash(Data); };
    const bool HasPath = PathAvailable(D.Path);
    UsePath(D.Path, false);
    const double Portable = bench::MeasureMBps(Fn, kMessage, 0.5);
    UsePath(D.Path, true);  // the default again (no effect without the instructions)
    std::string Instructions;
    if (HasPath) {
      char Buf[48];
      std::snprintf(Buf, sizeof Buf, "%9.1f MB/s (%s)", bench::MeasureMBps(Fn, kMessage, 0.5),
                    D.Path == pBmi2 ? "BMI2" : "SHA");
      Instructions = Buf;
    }
    // The default path beside openssl, in turns.
    const bench::TSpeedPair P = bench::Interleaved(Fn, kMessage, D.OpenSslName);
    std::printf("%-16s %9.1f MB/s %20s   %9.1f MB/s%s\n", D.Class.ClassName(), Portable,
                Instructions.c_str(), P.Ours, bench::OpenSslColumns(P).c_str());
    std::fflush(stdout);
  }
  StopCrypto();
  return 0;
}
