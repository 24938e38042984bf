// TLS record protection in MB/s: one 16 KiB application-data record sealed
// per call (TLS 1.3 AES-128-GCM and ChaCha20-Poly1305, TLS 1.2 AES-128-CBC
// with HMAC-SHA-256, which is also opened), beside `openssl speed -evp` for
// the bare cipher on the same message size, measured in turns (medians and
// the median ratio). The record layer's own cost is the gap to the bare
// cipher.
#include <cstdio>
#include <functional>

#include "OpenSslSpeed.h"
#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "security/tls/ScRecordProtection.h"
#include "security/tls/ScTLSLayer.h"

using namespace ax;

namespace {

constexpr int32_t kRecord = 16384;

void Report(const char* Name, const char* OpenSslName, const std::function<void()>& Fn) {
  const bench::TSpeedPair P = bench::Interleaved(Fn, kRecord, OpenSslName);
  std::printf("%-28s %10.1f MB/s%s\n", Name, P.Ours, bench::OpenSslColumns(P).c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  StartScTLS();
  const TBytes Data(kRecord, 0x5A);
  TBytes Out;
  Out.reserve(kRecord + 512);
  auto Seal = [&](TRecordProtection& P) {
    return [&P, &Data, &Out] {
      Out.clear();
      P.Encode(ctApplicationData, Data.data(), kRecord, Out);
    };
  };
  {
    TRecordProtection P(spTls13);
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Rijndael>().Create();
    C->SetMode(cmGCM);
    C->SetKey(TBytes(16, 1));
    P.SetCipher(C, TBytes(12, 2), nullptr);
    Report("TLS 1.3 AES-128-GCM record", "aes-128-gcm", Seal(P));
  }
  {
    TRecordProtection P(spTls13);
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Chacha20Poly1305>().Create();
    C->SetKey(TBytes(32, 1));
    P.SetCipher(C, TBytes(12, 2), nullptr);
    Report("TLS 1.3 ChaCha20-Poly1305", "chacha20-poly1305", Seal(P));
  }
  {
    TRecordProtection P(spTls12);
    Ref<TSymmetricAlgorithm> C = CipherClassOf<TCipher_Rijndael>().Create();
    C->SetKey(TBytes(16, 1));
    P.SetCipher(C, TBytes(16, 2), MakeRef<THMAC>(HashClassOf<THash_SHA2_256>(), TBytes(32, 3)));
    Report("TLS 1.2 AES-128-CBC-SHA256", "aes-128-cbc", Seal(P));
    // Opening: the padding and MAC check reads every byte that could be
    // padding or MAC, whatever the record says. Reinstalling the keys
    // restarts the sequence number, so one record opens again and again.
    Ref<THMAC> Mac = MakeRef<THMAC>(HashClassOf<THash_SHA2_256>(), TBytes(32, 3));
    TRecordProtection W(spTls12), R(spTls12);
    W.SetCipher(C, TBytes(16, 2), Mac);
    TBytes Record;
    W.Encode(ctApplicationData, Data.data(), kRecord, Record);
    TBytes Plain;
    Report("TLS 1.2 AES-CBC-SHA256 open", "aes-128-cbc", [&] {
      R.SetCipher(C, TBytes(16, 2), Mac);
      R.Decode(Record.data(), int32_t(Record.size()), Plain);
    });
  }
  StopScTLS();
  return 0;
}
