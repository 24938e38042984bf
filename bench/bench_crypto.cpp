// Throughput in MB/s of SHA-256, SHA-512, AES-128-GCM, AES-256-CBC and
// ChaCha20-Poly1305 over 16 KiB messages beside `openssl speed -evp` for the
// same primitive and message size, the two measured in turns (three rounds of
// a second each; medians and the median ratio), plus the value and page
// encryptor.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "crypto/CRCipher.h"
#include "crypto/CREncryption.h"
#include "crypto/CRHash.h"
#include "crypto/CryptoLayer.h"
#include "OpenSslSpeed.h"

using namespace ax;

namespace {

constexpr int32_t kMessage = 16384;

void Report(const char* Name, const char* OpenSslName, const std::function<void()>& Fn) {
  const bench::TSpeedPair P = bench::Interleaved(Fn, kMessage, OpenSslName);
  std::printf("%-20s %10.1f MB/s%s\n", Name, P.Ours, bench::OpenSslColumns(P).c_str());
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
    Report("SHA-256", "sha256", [&] { H->ComputeHash(Data); });
  }
  {
    auto H = MakeRef<THash_SHA2_512>();
    Report("SHA-512", "sha512", [&] { H->ComputeHash(Data); });
  }
  {
    auto C = MakeRef<TCipher_Rijndael>();
    C->SetMode(cmGCM);
    C->SetKey(Key16);
    Report("AES-128-GCM", "aes-128-gcm", [&] {
             C->SetIV(Nonce);
             C->EncryptBytes(Data);
             C->GetTag(Tag);
           });
  }
  {
    auto C = MakeRef<TCipher_Rijndael>();
    C->SetMode(cmCBC);
    C->SetKey(Key32);
    Report("AES-256-CBC", "aes-256-cbc", [&] {
             C->SetIV(IV);
             C->EncryptBytes(Data);
           });
  }
  {
    auto C = MakeRef<TCipher_Chacha20Poly1305>();
    C->SetMode(cmCTR);
    C->SetKey(Key32);
    Report("ChaCha20-Poly1305", "chacha20-poly1305", [&] {
             C->SetIV(Nonce);
             C->IncrementCounter();
             C->EncryptBytes(Data);
             C->ComputeTag(Tag, Data, 0, kMessage);
           });
  }

  // The encryptor: a 16 KiB value with header and hash, and a page without.
  for (auto Header : {ehTagAndHash, ehNone}) {
    TCREncryptor E;
    E.DataHeader = Header;
    E.SetEncryptionAlgorithm(eaAES256);
    E.SetPassword("benchmark");
    const double Mb = bench::MeasureMBps(
        [&] {
          uint32_t Len = kMessage;
          TBytes V = E.EncryptBuffer(Data.data(), Len);
          TCRDecryptedDataType K;
          E.DecryptValue(V.data(), tcBinFixed, Len, K);
        },
        kMessage, 0.5);
    std::printf("%-20s %10.1f MB/s   (encrypt + decrypt)\n",
                Header == ehNone ? "encryptor, page" : "encryptor, value", Mb);
  }
  StopCrypto();
  return 0;
}
