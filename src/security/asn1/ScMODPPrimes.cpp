/*
 * Builds the seven MODP primes from hex text in InitMODPPrimes and hands out references to them by
 * bit size until DoneMODPPrimes frees them; a lookup before the first call or after the second
 * raises seInvalidInputArgs.
 */
#include "security/asn1/ScMODPPrimes.h"

#include <memory>

#include "crypto/ScConsts.h"

namespace ax {

namespace {

const char* const kPrimeTexts[] = {
#include "security/asn1/ScMODPPrimes.inc"
};
constexpr int32_t kBits[] = {1024, 1536, 2048, 3072, 4096, 6144, 8192};
constexpr int kCount = int(sizeof(kBits) / sizeof(kBits[0]));
static_assert(sizeof(kPrimeTexts) / sizeof(kPrimeTexts[0]) == size_t(kCount));

// Null until InitMODPPrimes; each slot matches the entry of kBits at the same index.
std::unique_ptr<TBigInteger> gPrimes[kCount];

}  // namespace

const TBigInteger& MODPPrime(int32_t Bits) {
  for (int I = 0; I < kCount; ++I)
    if (kBits[I] == Bits && gPrimes[I]) return *gPrimes[I];
  throw EScError(seInvalidInputArgs);
}

void InitMODPPrimes() {
  for (int I = 0; I < kCount; ++I)
    gPrimes[I] = std::make_unique<TBigInteger>(TBigInteger::CreateFromString(kPrimeTexts[I], 16));
}

void DoneMODPPrimes() {
  for (auto& P : gPrimes) P.reset();
}

}  // namespace ax
