/*
 * Supplies the default key-exchange group list and turns timeout seconds into the milliseconds the
 * options hold, clamped to the int32 range.
 */
#include "security/tls/ScSecurityOptions.h"

namespace ax {

TScKExNamedGroupTypes DefaultNamedGroups() {
  return {kex_x25519,    kex_secp256r1, kex_secp256k1, kex_secp384r1, kex_secp521r1,
          kex_sect283r1, kex_sect283k1, kex_sect409r1, kex_sect409k1, kex_sect571r1,
          kex_sect571k1, kex_ffDHE2048, kex_ffDHE3072, kex_ffDHE4096, kex_ffDHE6144,
          kex_ffDHE8192};
}

int32_t TimeoutSecondsToMilliseconds(int64_t Seconds) {
  if (Seconds <= 0) return 0;
  // 2147484 s would be 2,147,484,000 ms, past INT32_MAX; 2147483 s gives 2,147,483,000, which
  // fits.
  if (Seconds >= 2147484) return 2147483647;
  return int32_t(Seconds * 1000);
}

}  // namespace ax
