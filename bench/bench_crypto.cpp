// Throughput in MB/s of SHA-256, SHA-512, AES-128-GCM, AES-256-CBC and
// ChaCha20-Poly1305 over 16 KiB messages, each measured for about a second,
// printed beside `openssl speed -evp` for the same primitive and message size
// in the same run (when openssl is on the path), plus the value and page
// encryptor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "crypto/CRCipher.h"
#include "crypto/CREncryption.h"
#include "crypto/CRHash.h"
#include "crypto/CryptoLayer.h"

using namespace ax;

namespace {

constexpr int32_t kMessage = 16384;

// Runs Fn over one message repeatedly for about Seconds; MB/s.
double Measure(const std::function<void()>& Fn, double Seconds = 1.0) {
  Fn();  // warm up
  int64_t Rounds = 0;
  const auto T0 = std::chrono::steady_clock::now();
  double Sec = 0;
  do {
    Fn();
    ++Rounds;
    Sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  } while (Sec < Seconds);
  return double(Rounds) * kMessage / Sec / 1e6;
}

// `openssl speed` for one primitive, in MB/s; negative when unavailable.
double OpenSslSpeed(const char* Name) {
  std::string Cmd = std::string("openssl speed -seconds 1 -bytes ") + std::to_string(kMessage) +
                    " -evp " + Name + " 2>/dev/null";
  FILE* F = popen(Cmd.c_str(), "r");
  if (!F) return -1;
  char Line[512];
  double Result = -1;
  while (fgets(Line, sizeof Line, F)) {
    // The result line: the algorithm name, then "<thousands of bytes/s>k".
    std::string L(Line);
    size_t K = L.rfind('k');
    size_t Sp = L.rfind(' ', K);
    if (K == std::string::npos || Sp == std::string::npos) continue;
    char* End = nullptr;
    double V = std::strtod(L.c_str() + Sp + 1, &End);
    if (End && *End == 'k') Result = V / 1000.0;
  }
  pclose(F);
  return Result;
}

void Report(const char* Name, const char* OpenSslName, double Ours) {
  double Theirs = OpenSslSpeed(OpenSslName);
  if (Theirs > 0)
    std::printf("%-20s %10.1f MB/s   openssl %10.1f MB/s   (%.2fx)\n", Name, Ours, Theirs,
                Ours / Theirs);
  else
    std::printf("%-20s %10.1f MB/s   openssl        n/a\n", Name, Ours);
  std::fflush(stdout);
}

}  // namespace

int main() {
  StartCrypto();
  TBytes Data(kMessage);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 131 + 7);
  TBytes Key32(32, 0x42), Key16(16, 0x24), Nonce(12, 0x01), IV(16, 0x02), Tag;

  {
    auto H = MakeRef<THash_SHA2_256>();
    Report("SHA-256", "sha256", Measure([&] { H->ComputeHash(Data); }));
  }
  {
    auto H = MakeRef<THash_SHA2_512>();
    Report("SHA-512", "sha512", Measure([&] { H->ComputeHash(Data); }));
  }
  {
    auto C = MakeRef<TCipher_Rijndael>();
    C->SetMode(cmGCM);
    C->SetKey(Key16);
    Report("AES-128-GCM", "aes-128-gcm", Measure([&] {
             C->SetIV(Nonce);
             C->EncryptBytes(Data);
             C->GetTag(Tag);
           }));
  }
  {
    auto C = MakeRef<TCipher_Rijndael>();
    C->SetMode(cmCBC);
    C->SetKey(Key32);
    Report("AES-256-CBC", "aes-256-cbc", Measure([&] {
             C->SetIV(IV);
             C->EncryptBytes(Data);
           }));
  }
  {
    auto C = MakeRef<TCipher_Chacha20Poly1305>();
    C->SetMode(cmCTR);
    C->SetKey(Key32);
    Report("ChaCha20-Poly1305", "chacha20-poly1305", Measure([&] {
             C->SetIV(Nonce);
             C->IncrementCounter();
             C->EncryptBytes(Data);
             C->ComputeTag(Tag, Data, 0, kMessage);
           }));
  }

  // The encryptor: a 16 KiB value with header and hash, and a page without.
  for (auto Header : {ehTagAndHash, ehNone}) {
    TCREncryptor E;
    E.DataHeader = Header;
    E.SetEncryptionAlgorithm(eaAES256);
    E.SetPassword("benchmark");
    const double Mb = Measure(
        [&] {
          uint32_t Len = kMessage;
          TBytes V = E.EncryptBuffer(Data.data(), Len);
          TCRDecryptedDataType K;
          E.DecryptValue(V.data(), tcBinFixed, Len, K);
        },
        0.5);
    std::printf("%-20s %10.1f MB/s   (encrypt + decrypt)\n",
                Header == ehNone ? "encryptor, page" : "encryptor, value", Mb);
  }
  StopCrypto();
  return 0;
}
