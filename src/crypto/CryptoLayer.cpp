// Load order of the Crypto layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "crypto/CryptoLayer.h"

#include "core/CoreLayer.h"
#include "crypto/CRBigInteger.h"
#include "crypto/CREncryption.h"
#include "crypto/CRRandom.h"
#include "rtl/Startup.h"

#include <cstdlib>
#include <cstring>

namespace ax {

namespace {
const TUnitInit kCryptoUnits[] = {
    {"Crypto", nullptr, nullptr},
    {"CRRandom", InitScRandom, DoneScRandom},
    {"CREncryption", InitEncryption, DoneEncryption},
    {"CRBigInteger", InitBigInteger, DoneBigInteger},
    {"CRRandom.BigInteger", PlugBigIntegerRandom, UnplugBigIntegerRandom},
};
TUnitGroup gCrypto(kCryptoUnits, sizeof(kCryptoUnits) / sizeof(kCryptoUnits[0]));
}  // namespace

bool CpuPortableForced() noexcept {
  static const bool Forced = [] {
    const char* V = std::getenv("ACCESS_CPU_PORTABLE");
    return V && *V && std::strcmp(V, "0") != 0;
  }();
  return Forced;
}

void StartCrypto() {
  StartCore();
  gCrypto.Start();
}

void StopCrypto() {
  gCrypto.Stop();
  StopCore();
}

}  // namespace ax
