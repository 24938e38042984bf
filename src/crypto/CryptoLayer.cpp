// Load order of the Crypto layer's units. A unit that owns shared objects adds
// its initialisation and finalisation here, in load order.
#include "crypto/CryptoLayer.h"

#include "core/CoreLayer.h"
#include "crypto/CRBigInteger.h"
#include "crypto/CREncryption.h"
#include "crypto/CRRandom.h"
#include "rtl/Startup.h"

#include <cpuid.h>

#include <cstddef>
#include <cstdint>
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

namespace {

// An environment variable that is set to anything but "" or "0".
bool EnvSwitchOn(const char* Name) noexcept {
  const char* V = std::getenv(Name);
  return V && *V && std::strcmp(V, "0") != 0;
}

// Bit Bit of register EBX (Ebx) or ECX of cpuid leaf 7, subleaf 0: for the
// features clang 14 has no name for in __builtin_cpu_supports (SHA, ADX,
// VAES).
bool Leaf7(bool Ebx, unsigned Bit) noexcept {
  unsigned A = 0, B = 0, C = 0, D = 0;
  if (!__get_cpuid_count(7, 0, &A, &B, &C, &D)) return false;
  return ((Ebx ? B : C) >> Bit) & 1;
}

// The features the processor has, one bit per TCpuFeature.
uint32_t ProcessorFeatures() noexcept {
  __builtin_cpu_init();
  const bool Has[] = {
      bool(__builtin_cpu_supports("ssse3")),      bool(__builtin_cpu_supports("sse4.1")),
      bool(__builtin_cpu_supports("aes")),        bool(__builtin_cpu_supports("pclmul")),
      Leaf7(true, 29),                            bool(__builtin_cpu_supports("bmi2")),
      Leaf7(true, 19),                            bool(__builtin_cpu_supports("avx2")),
      Leaf7(false, 9),                            bool(__builtin_cpu_supports("vpclmulqdq")),
      bool(__builtin_cpu_supports("avx512f")),    bool(__builtin_cpu_supports("avx512vl")),
      bool(__builtin_cpu_supports("avx512ifma")),
  };
  static_assert(sizeof Has / sizeof Has[0] == size_t(TCpuFeature::Avx512ifma) + 1, "one entry per feature");
  uint32_t Bits = 0;
  for (size_t I = 0; I < sizeof Has / sizeof Has[0]; ++I)
    if (Has[I]) Bits |= uint32_t(1) << I;
  return Bits;
}

}  // namespace

bool CpuPortableForced() noexcept {
  static const bool Forced = EnvSwitchOn("ACCESS_CPU_PORTABLE");
  return Forced;
}

bool CpuAvx512Withheld() noexcept {
  static const bool Withheld = EnvSwitchOn("ACCESS_CPU_NO_AVX512");
  return Withheld;
}

bool CpuHas(TCpuFeature Feature) noexcept {
  static const uint32_t Usable = [] {
    if (CpuPortableForced()) return uint32_t(0);
    uint32_t Bits = ProcessorFeatures();
    if (CpuAvx512Withheld()) Bits &= (uint32_t(1) << unsigned(TCpuFeature::Vaes)) - 1;
    return Bits;
  }();
  return (Usable >> unsigned(Feature)) & 1;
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
