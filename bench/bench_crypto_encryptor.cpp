// The rows of bench_crypto for the value and page encryptor, which has no
// anchor: a 16 KiB value encrypted and decrypted with header and hash, and a
// page without, in MB/s of CPU time.
#include <cstdio>
#include <cstring>

#include "crypto/CREncryption.h"
#include "OpenSslSpeed.h"

using namespace ax;

constexpr int32_t kEncryptorMessage = 16384;

void EncryptorRows(const char* Filter) {
  if (Filter && !std::strstr("encryptor", Filter)) return;
  TBytes Data(kEncryptorMessage);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 131 + 7);
  // A 16 KiB value with header and hash, and a page without.
  for (auto Header : {ehTagAndHash, ehNone}) {
    TCREncryptor E;
    E.DataHeader = Header;
    E.SetEncryptionAlgorithm(eaAES256);
    E.SetPassword("benchmark");
    const double Mb = bench::MeasureMBps(
        [&] {
          uint32_t Len = kEncryptorMessage;
          TBytes V = E.EncryptBuffer(Data.data(), Len);
          TCRDecryptedDataType K;
          E.DecryptValue(V.data(), tcBinFixed, Len, K);
        },
        kEncryptorMessage, 0.5);
    std::printf("%-26s %12.1f MB/s  (encrypt + decrypt)\n",
                Header == ehNone ? "encryptor, page" : "encryptor, value", Mb);
  }
}

