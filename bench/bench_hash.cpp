// Throughput of the digests over 1 MiB messages, in MB/s, with the SHA
// instructions on and off. Compare with `openssl speed -bytes 16384 -evp sha256`.
#include <chrono>
#include <cstdio>
#include <string>

#include "crypto/CRHash.h"
#include "crypto/CryptoLayer.h"

using namespace ax;

static double MBps(const THashAlgorithmClass& Cls, const TBytes& Data) {
  Ref<THashAlgorithm> H = Cls.Create();
  H->ComputeHash(Data);  // warm up
  int Rounds = 0;
  const auto T0 = std::chrono::steady_clock::now();
  double Sec = 0;
  do {
    H->ComputeHash(Data);
    ++Rounds;
    Sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  } while (Sec < 0.5);
  return Rounds * static_cast<double>(Data.size()) / Sec / 1e6;
}

int main() {
  StartCrypto();
  TBytes Data(1 << 20);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<uint8_t>(I * 131);
  const THashAlgorithmClass All[] = {
      HashClassOf<THash_MD2>(),      HashClassOf<THash_MD4>(),
      HashClassOf<THash_MD5>(),      HashClassOf<THash_SHA1>(),
      HashClassOf<THash_SHA2_224>(), HashClassOf<THash_SHA2_256>(),
      HashClassOf<THash_SHA2_384>(), HashClassOf<THash_SHA2_512>(),
      HashClassOf<THash_Blake2b>()};
  const bool Accel = HashCpuAccelerationAvailable();
  for (const auto& Cls : All) {
    SetHashCpuAcceleration(false);
    const double Portable = MBps(Cls, Data);
    std::printf("%-16s %9.1f MB/s", Cls.ClassName(), Portable);
    if (Accel) {
      SetHashCpuAcceleration(true);
      std::printf("   SHA instructions: %9.1f MB/s", MBps(Cls, Data));
    }
    std::printf("\n");
  }
  StopCrypto();
  return 0;
}
