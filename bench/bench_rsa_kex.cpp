// The server's RSA key-exchange decryption (the pre-master secret of a
// ClientKeyExchange) on well-formed blocks and on each kind of malformed
// one, the classes drawn at random run by run, with Welch's t of their
// times: |t| below 5 finds no difference, a larger one says the time tells
// a client whether its block was well formed (a padding oracle).
//
//   bench_rsa_kex [bits=2048] [runs per comparison=20000]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/TimingTest.h"
#include "crypto/CRRandom.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScServerHandshakeLayer.h"
#include "security/tls/ScTLSLayer.h"

using namespace ax;

namespace {

// A PKCS #1 v1.5 encryption block of K bytes around a 48-byte pre-master
// secret, spoiled as Kind says.
TBytes Block(size_t K, const std::string& Kind, uint32_t Seed) {
  TBytes EM(K);
  for (size_t I = 0; I < K; ++I) EM[I] = uint8_t(((Seed + I) * 2654435761u) >> 13) | 1;  // no zero
  EM[0] = 0;
  EM[1] = 2;
  size_t Separator = K - 49;
  if (Kind == "short padding") Separator = 2 + 5;
  if (Kind == "47-byte secret") Separator = K - 48;
  if (Kind != "no separator") EM[Separator] = 0;
  EM[Separator + 1] = 3;  // the version the hello offered: 3.3
  EM[Separator + 2] = 3;
  if (Kind == "wrong version") EM[Separator + 2] = 1;
  if (Kind == "first bytes") EM[1] = 1;
  return EM;
}

}  // namespace

int main(int argc, char** argv) {
  StartScTLS();
  const int Bits = argc > 1 ? std::atoi(argv[1]) : 2048;
  const int Runs = argc > 2 ? std::atoi(argv[2]) : 20000;
  TScKey Key;
  Key.Generate(aaRSA, Bits);
  const size_t K = size_t(Key.KeySize());
  const std::array<uint8_t, 2> Version{3, 3};
  constexpr int Pool = 64;  // blocks per class, used in turn
  const auto Encrypt = [&](const std::string& Kind) {
    std::vector<TBytes> Out;
    for (int I = 0; I < Pool; ++I) {
      TBytes C;
      Key.Encrypt(C, Block(K, Kind, uint32_t(I * 7919 + Kind.size())), TScPaddingMode::pmNone);
      Out.push_back(C);
    }
    return Out;
  };
  const std::vector<TBytes> Valid = Encrypt("valid");
  std::printf("RSA-%d key exchange, %d runs per comparison (Welch's t, valid less malformed)\n", Bits, Runs);
  for (const char* Kind : {"first bytes", "no separator", "short padding", "47-byte secret", "wrong version"}) {
    const std::vector<TBytes> Bad = Encrypt(Kind);
    const TBytes* Next = nullptr;
    int Turn = 0;
    const testtools::TTimingTTestResult R = testtools::TimingTTest(
        Runs, 52,
        [&](bool Fixed) {
          Next = Fixed ? &Valid[size_t(Turn % Pool)] : &Bad[size_t(Turn % Pool)];
          ++Turn;
        },
        [&] {
          TBytes S = TServerHandshakeLayer::RSAPreMasterSecret(Key, *Next, Version);
          WipeBytes(S);
        });
    std::printf("  %-16s |t| %8.1f   valid %9.0f  malformed %9.0f ticks   (%+.3f%%)\n", Kind, std::abs(R.T),
                R.FixedMean, R.RandomMean, 100.0 * (R.RandomMean - R.FixedMean) / R.FixedMean);
    std::fflush(stdout);
  }
  return 0;
}
