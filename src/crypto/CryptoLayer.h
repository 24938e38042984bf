// Start-up and shut-down of the Crypto layer (see docs/conventions.md).
#pragma once

namespace ax {

void StartCrypto();
void StopCrypto();

// True when the environment variable ACCESS_CPU_PORTABLE is set to anything
// but "" or "0": every routine that picks processor-specific instructions at
// run time (AES, carry-less multiply, SHA, BMI2, vector units) then takes its
// portable code, as on a processor without them, and cannot be switched back.
// Read once, on first use.
bool CpuPortableForced() noexcept;

// True when the environment variable ACCESS_CPU_NO_AVX512 is set to anything
// but "" or "0": the processor is taken for one without AVX-512, as most
// servers and laptops are. Every AVX-512 feature answers no, and so do the
// 256-bit AES and carry-less multiply forms (VAES, VPCLMULQDQ) that came
// with it; AVX2, BMI2, ADX, SHA, AES and PCLMUL answer as the processor
// does. Read once, on first use.
bool CpuAvx512Withheld() noexcept;

// The instruction-set extensions that code chooses at run time.
enum class TCpuFeature {
  Ssse3,
  Sse41,
  Aes,
  Pclmul,
  Sha,
  Bmi2,
  Adx,
  Avx2,
  // Withheld by ACCESS_CPU_NO_AVX512 from here on.
  Vaes,
  Vpclmulqdq,
  Avx512f,
  Avx512vl,
  Avx512ifma,
};

// Whether code may use Feature: the processor has it, ACCESS_CPU_PORTABLE
// is not set and, for the features that ACCESS_CPU_NO_AVX512 withholds,
// that is not set either. Every run-time choice of instructions asks here.
bool CpuHas(TCpuFeature Feature) noexcept;

}  // namespace ax
