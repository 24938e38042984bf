// The anchor for whole ChaCha20-Poly1305 messages: OpenSSL's EVP interface
// sealing or opening one message per call as a TLS record layer does (a
// nonce of its own, 13 bytes of associated data, the message, the tag), in
// MB/s of this process's CPU time, the clock read once per thousand calls.
// `openssl speed -evp chacha20-poly1305` times continued updates of one
// stream (no nonce, no key block, no tag per call), so it does not measure
// a message. Run by bench_crypto on its pinned core, with the environment
// (OPENSSL_ia32cap) it was given, which the library reads when it loads.
//
// openssl_aead seal|open BYTES
#include <openssl/evp.h>
#include <time.h>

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
  if (Bytes < 0 || Bytes > (1 << 24)) return 2;
  unsigned char Key[32], Nonce[12], Aad[13], Tag[16];
  std::memset(Key, 0x42, sizeof Key);
  std::memset(Nonce, 0x01, sizeof Nonce);
  std::memset(Aad, 0x17, sizeof Aad);
  std::memset(Tag, 0x5A, sizeof Tag);
  std::vector<unsigned char> Data(size_t(Bytes) + 16);
  EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
  if (!Ctx || !EVP_CipherInit_ex(Ctx, EVP_chacha20_poly1305(), nullptr, Key, Nonce, Open ? 0 : 1)) return 1;
  uint64_t Sequence = 0;
  const auto Message = [&] {
    ++Sequence;
    for (int I = 0; I < 8; ++I) Nonce[4 + I] = uint8_t(0x01 ^ (Sequence >> (56 - 8 * I)));
    int Out = 0;
    if (!EVP_CipherInit_ex(Ctx, nullptr, nullptr, nullptr, Nonce, -1)) return false;
    if (Open && !EVP_CIPHER_CTX_ctrl(Ctx, EVP_CTRL_AEAD_SET_TAG, 16, Tag)) return false;
    if (!EVP_CipherUpdate(Ctx, nullptr, &Out, Aad, sizeof Aad)) return false;
    if (!EVP_CipherUpdate(Ctx, Data.data(), &Out, Data.data(), Bytes)) return false;
    // Opening: the messages are not sealed under these nonces, so the tag
    // check fails, after all the work, as a forged record's would.
    const bool Final = EVP_CipherFinal_ex(Ctx, Data.data() + Out, &Out) == 1;
    if (!Open) return Final && EVP_CIPHER_CTX_ctrl(Ctx, EVP_CTRL_AEAD_GET_TAG, 16, Tag) == 1;
    return true;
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
  return 0;
}
