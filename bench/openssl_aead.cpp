// The anchor for whole ChaCha20-Poly1305 messages: OpenSSL's library sealing
// or opening one record per call the way its own TLS record layer drives it,
// which is its fastest way for a message: the 12-byte fixed IV set once, then
// per record the 13 bytes of associated data (sequence number, type, version,
// length) handed over as the TLS AAD parameter, from whose sequence number the
// library makes the record's nonce, and one EVP_Cipher call over the record
// and its 16-byte tag. The general AEAD calls (a nonce through a re-init, the
// associated data as an update, a final, a tag control) cost it 1.5-2.5 times
// as much on a 16-byte record, which would flatter us. The parameter is set
// directly, not through EVP_CIPHER_CTX_ctrl, which translates each control
// into the same parameter at a cost of its own. MB/s of this process's CPU
// time, the clock read once per thousand calls. `openssl speed -evp
// chacha20-poly1305` times continued updates of one stream (no nonce, no key
// block, no tag per call), so it does not measure a message. Run by
// bench_crypto on its pinned core, with the environment (OPENSSL_ia32cap) it
// was given, which the library reads when it loads.
//
// openssl_aead seal|open BYTES
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double CpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return double(T.tv_sec) + double(T.tv_nsec) * 1e-9;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 3) return 2;
  const bool Open = std::strcmp(Argv[1], "open") == 0;
  const int Bytes = std::atoi(Argv[2]);
  if (Bytes < 0 || Bytes > (1 << 14)) return 2;  // a TLS record's largest payload
  unsigned char Key[32], FixedIV[12], Aad[13];
  std::memset(Key, 0x42, sizeof Key);
  std::memset(FixedIV, 0x01, sizeof FixedIV);
  // The record and room for its tag; opening reads a tag that was never made
  // for these bytes, so the check fails after all the work, as a forged
  // record's would.
  std::vector<unsigned char> Record(size_t(Bytes) + 16, 0x5A);
  EVP_CIPHER* Cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
  if (!Cipher || !Ctx || !EVP_CipherInit_ex(Ctx, Cipher, nullptr, Key, nullptr, Open ? 0 : 1)) return 1;
  if (EVP_CIPHER_CTX_ctrl(Ctx, EVP_CTRL_AEAD_SET_IV_FIXED, sizeof FixedIV, FixedIV) <= 0) return 1;
  uint64_t Sequence = 0;
  const auto Message = [&] {
    ++Sequence;
    for (int I = 0; I < 8; ++I) Aad[I] = uint8_t(Sequence >> (56 - 8 * I));
    Aad[8] = 23;  // application data, TLS 1.2
    Aad[9] = 3;
    Aad[10] = 3;
    // The length the record header names: the plaintext when sealing, the
    // ciphertext with its tag when opening.
    const int Length = Open ? Bytes + 16 : Bytes;
    Aad[11] = uint8_t(Length >> 8);
    Aad[12] = uint8_t(Length);
    OSSL_PARAM Params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, Aad, sizeof Aad),
                            OSSL_PARAM_construct_end()};
    if (!EVP_CIPHER_CTX_set_params(Ctx, Params)) return false;
    const int Done = EVP_Cipher(Ctx, Record.data(), Record.data(), unsigned(Bytes + 16));
    return Open || Done > 0;
  };
  for (int I = 0; I < 1000; ++I)
    if (!Message()) return 1;
  long long N = 0;
  const double T0 = CpuSeconds();
  double Sec = 0;
  do {
    for (int I = 0; I < 1000; ++I) Message();
    N += 1000;
    Sec = CpuSeconds() - T0;
  } while (Sec < 1.0);
  std::printf("%.3f\n", double(N) * Bytes / Sec / 1e6);
  EVP_CIPHER_CTX_free(Ctx);
  EVP_CIPHER_free(Cipher);
  return 0;
}
