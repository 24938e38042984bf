// Public-key operations per second: ECDSA P-256 sign and verify, P-256 ECDH,
// ECDSA on the binary curve K-283 (with the carry-less multiply instruction
// and with the portable word products), Ed25519 sign and verify, X25519 derive;
// each beside `openssl speed` for the same operation in the same run (when
// openssl is on the path), as a ratio. Every multiplication by a secret
// (nonce, private key) runs in fixed windows whatever the scalar.
//
// What limits P-256: the prime curves share one generic fixed-width
// Montgomery arithmetic in portable C++ (no curve-specific reduction, no
// assembly, no mixed affine additions, no dedicated squaring), while openssl
// runs a dedicated P-256 implementation. Signing multiplies the base point
// from a table of its odd multiples, one addition per radix-16 digit and
// every table row read whole; verification still needs one variable-point
// multiplication, and the big-integer conversions and the DER template add a
// constant cost to both.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "security/asn1/ScASN1Layer.h"
#include "security/asn1/ScCurve25519.h"
#include "security/asn1/ScECCryptography.h"

namespace {

using namespace ax;

// Operations per second of F over about one second.
double PerSecond(const std::function<void()>& F) {
  const auto T0 = std::chrono::steady_clock::now();
  long N = 0;
  double Sec = 0;
  do {
    for (int I = 0; I < 8; ++I) F();
    N += 8;
    Sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  } while (Sec < 1.0);
  return N / Sec;
}

// openssl speed's rates for one algorithm: the first and, when present,
// second per-second column of its result line.
bool OpenSSLRates(const char* Algorithm, const char* LineTag, double& First, double& Second) {
  const std::string Cmd = std::string("openssl speed -seconds 1 ") + Algorithm + " 2>/dev/null";
  FILE* F = popen(Cmd.c_str(), "r");
  if (!F) return false;
  char Line[512];
  bool Found = false;
  while (std::fgets(Line, sizeof Line, F)) {
    if (!std::strstr(Line, LineTag)) continue;
    // "... 0.0000s 0.0001s 43840.7 13422.0" or "... 0.0000s 29618.0"
    double A = 0, B = 0, C = 0, D = 0;
    const char* P = std::strchr(Line, ')');
    if (!P) continue;
    const int N = std::sscanf(P + 1, " %lfs %lfs %lf %lf", &A, &B, &C, &D);
    if (N == 4) {
      First = C;
      Second = D;
      Found = true;
    } else if (std::sscanf(P + 1, " %lfs %lf", &A, &C) == 2) {
      First = C;
      Second = -1;
      Found = true;
    }
  }
  pclose(F);
  return Found;
}

void Report(const char* Name, double Ours, double Theirs) {
  if (Theirs > 0)
    std::printf("%-22s %10.0f/s   openssl %10.0f/s   (%.2fx)\n", Name, Ours, Theirs, Ours / Theirs);
  else
    std::printf("%-22s %10.0f/s   openssl        n/a\n", Name, Ours);
}

}  // namespace

int main() {
  StartScASN1();
  {
    auto P256 = CreateECCryptography(secp256r1);
    TScECData Key;
    P256->GenerateKeyPair(Key, nullptr);
    const TBytes Digest = MakeRef<THash_SHA2_256>()->ComputeHash(TBytes{'b', 'e', 'n', 'c', 'h'});
    TBytes Sig;
    P256->Sign(Sig, Digest, Key.PrivateKey);
    const double Sign = PerSecond([&] { P256->Sign(Sig, Digest, Key.PrivateKey); });
    const double Verify = PerSecond([&] { P256->Verify(Digest, Sig, Key.PublicPoint.get()); });
    double OS = -1, OV = -1;
    OpenSSLRates("ecdsap256", "nistp256", OS, OV);
    Report("ECDSA P-256 sign", Sign, OS);
    Report("ECDSA P-256 verify", Verify, OV);
    // A key agreement: the private value times the peer's point (fixed
    // windows over every digit, the table read whole).
    TScECData Peer;
    P256->GenerateKeyPair(Peer, nullptr);
    const double Agree = PerSecond([&] { P256->MulPoint(Peer.PublicPoint.get(), Key.PrivateKey); });
    double OA = -1, OAUnused = -1;
    OpenSSLRates("ecdhp256", "nistp256", OA, OAUnused);
    Report("ECDH P-256 derive", Agree, OA);

    // A binary curve: the same fixed windows over big-integer arithmetic.
    auto K283 = CreateECCryptography(sect283k1);
    TScECData BKey;
    K283->GenerateKeyPair(BKey, nullptr);
    const double BSign = PerSecond([&] { K283->Sign(Sig, Digest, BKey.PrivateKey); });
    double BOS = -1, BOV = -1;
    OpenSSLRates("ecdsak283", "nistk283", BOS, BOV);
    Report("ECDSA K-283 sign", BSign, BOS);
    // The same with the portable word products in place of the carry-less
    // multiply instruction.
    const bool Accel = SetCipherAcceleration(false);
    const double BSignPortable = PerSecond([&] { K283->Sign(Sig, Digest, BKey.PrivateKey); });
    SetCipherAcceleration(Accel);
    Report("  portable products", BSignPortable, BOS);

    uint8_t Seed[32], Pub[32], Sig64[64];
    for (int I = 0; I < 32; ++I) Seed[I] = uint8_t(I * 7 + 1);
    Ed25519PublicKey(Pub, Seed);
    const uint8_t Msg[32] = {1, 2, 3};
    Ed25519Sign(Sig64, Msg, sizeof Msg, Seed, Pub);
    const double ESign = PerSecond([&] { Ed25519Sign(Sig64, Msg, sizeof Msg, Seed, Pub); });
    const double EVerify = PerSecond([&] { Ed25519Verify(Msg, sizeof Msg, Sig64, Pub); });
    double EOS = -1, EOV = -1;
    OpenSSLRates("ed25519", "Ed25519", EOS, EOV);
    Report("Ed25519 sign", ESign, EOS);
    Report("Ed25519 verify", EVerify, EOV);

    uint8_t Out[32], U[32] = {9};
    const double Derive = PerSecond([&] { X25519(Out, Seed, U); });
    double XO = -1, XUnused = -1;
    OpenSSLRates("ecdhx25519", "X25519", XO, XUnused);
    Report("X25519 derive", Derive, XO);
  }
  StopScASN1();
  return 0;
}
