// The processor-specific code paths against the portable ones on the same
// seeded random inputs: every length class the bulk routines split on (empty,
// one byte, around a block, around a group of blocks, pages with odd tails),
// at unaligned addresses. ACCESS_CPU_PATHS_SEED overrides the seed; the
// failure message names the seed in use.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "crypto/CRMontgomery.Vector52.h"
#include "crypto/CRMontgomery.h"
#include "crypto/CRSymmetricAlgorithm.h"
#include "crypto/CryptoLayer.h"
#include "crypto/HashAccel.h"

using namespace ax;

namespace {

uint32_t Seed() {
  const char* S = std::getenv("ACCESS_CPU_PATHS_SEED");
  return S && *S ? static_cast<uint32_t>(std::strtoul(S, nullptr, 0)) : 20261213u;
}

// Lengths around the block (16, 64), the groups the vector paths take at once
// (4, 8 and 16 blocks of 16 or 64 bytes) and pages with odd tails.
const size_t kLengths[] = {0,   1,   15,  16,  17,   63,   64,   65,   127,  128,   129,
                           255, 256, 257, 511, 512,  513,  1023, 1024, 1025, 4096 + 1,
                           4096 + 15, 4096 + 16 * 17 + 5, 16384 + 33};

TBytes RandomBytes(std::mt19937& Rng, size_t N) {
  TBytes B(N);
  for (auto& X : B) X = static_cast<uint8_t>(Rng());
  return B;
}

// The result of one message: the output bytes and the tag, or "refused".
struct TOutcome {
  TBytes Data, Tag;
  bool Refused = false;
  bool operator==(const TOutcome&) const = default;
};

struct TMessage {
  TBytes Key, IV, AAD, Data;
  size_t Misalign = 0;  // the data starts this many bytes into its buffer
};

using TRun = std::function<TOutcome(const TMessage&)>;

// Runs Fn with cipher acceleration off, then on, and expects one outcome.
void ExpectSamePaths(const char* What, const TMessage& M, const TRun& Fn, uint32_t S) {
  const bool Saved = SetCipherAcceleration(false);
  const TOutcome Portable = Fn(M);
  SetCipherAcceleration(true);
  const TOutcome Fast = Fn(M);
  SetCipherAcceleration(Saved);
  EXPECT_EQ(Fast, Portable) << What << ": " << M.Data.size() << " bytes, key " << M.Key.size()
                            << ", IV " << M.IV.size() << ", offset " << M.Misalign << ", seed "
                            << S;
}

// The data copied to an address Misalign bytes past a 64-byte boundary.
struct TUnaligned {
  alignas(64) std::vector<uint8_t> Storage;
  uint8_t* P;
  TUnaligned(const TBytes& Data, size_t Misalign) : Storage(Data.size() + 128) {
    auto Base = reinterpret_cast<uintptr_t>(Storage.data());
    P = Storage.data() + ((64 - Base % 64) % 64) + Misalign;
    if (!Data.empty()) std::memcpy(P, Data.data(), Data.size());
  }
  TBytes Bytes(size_t N) const { return TBytes(P, P + N); }
};

TOutcome AesGcm(const TMessage& M, bool Decrypt, const TBytes& Tag) {
  auto C = MakeRef<TCipher_Rijndael>();
  C->SetMode(cmGCM);
  C->SetKey(M.Key);
  C->SetIV(M.IV);
  C->SetAuthData(M.AAD);
  TUnaligned U(M.Data, M.Misalign);
  const auto N = static_cast<int32_t>(M.Data.size());
  TOutcome R;
  if (Decrypt) {
    C->SetTag(Tag.data(), 0, static_cast<int32_t>(Tag.size()));
    try {
      C->DecryptBuffer(U.P, U.P, N);
    } catch (const Exception&) {
      R.Refused = true;
    }
  } else {
    C->EncryptBuffer(U.P, U.P, N);
    C->GetTag(R.Tag);
  }
  R.Data = U.Bytes(M.Data.size());
  return R;
}

// A block mode over the message, in two calls split at a random point where
// the mode allows it (whole blocks for CBC), so that state carried between
// calls is compared too.
TOutcome AesMode(const TMessage& M, TCipherMode Mode, bool Decrypt) {
  auto C = MakeRef<TCipher_Rijndael>();
  C->SetMode(Mode);
  C->SetKey(M.Key);
  C->SetIV(M.IV);
  TUnaligned U(M.Data, M.Misalign);
  const auto N = static_cast<int32_t>(M.Data.size());
  const int32_t Split = (N / 2) & ~15;
  for (auto [From, Count] : {std::pair{0, Split}, std::pair{Split, N - Split}}) {
    if (Decrypt)
      C->DecryptBuffer(U.P + From, U.P + From, Count);
    else
      C->EncryptBuffer(U.P + From, U.P + From, Count);
  }
  return TOutcome{U.Bytes(M.Data.size()), {}, false};
}

TOutcome ChaChaPoly(const TMessage& M) {
  auto C = MakeRef<TCipher_Chacha20Poly1305>();
  C->SetMode(cmCTR);
  C->SetKey(M.Key);
  C->SetIV(M.IV);
  C->SetAuthData(M.AAD);
  C->IncrementCounter();
  TUnaligned U(M.Data, M.Misalign);
  const auto N = static_cast<int32_t>(M.Data.size());
  C->EncryptBuffer(U.P, U.P, N);
  TOutcome R;
  C->ComputeTag(R.Tag, U.P, 0, N);
  R.Data = U.Bytes(M.Data.size());
  return R;
}

TEST(CpuPaths, SymmetricCiphersMatchThePortableCode) {
  if (!CipherAccelerationAvailable()) GTEST_SKIP() << "no processor-specific cipher code here";
  const uint32_t S = Seed();
  std::mt19937 Rng(S);
  for (size_t Len : kLengths)
    for (size_t KeyLen : {16, 24, 32}) {
      TMessage M;
      M.Key = RandomBytes(Rng, KeyLen);
      // A 12-byte GCM nonce, or one of another length (hashed into the
      // first counter block, whose low word is then arbitrary).
      M.IV = RandomBytes(Rng, Rng() % 2 ? 12 : 1 + Rng() % 40);
      // No associated data, a little, or enough for GHASH's groups of 16 blocks.
      const uint32_t AadClass = Rng() % 3;
      M.AAD = RandomBytes(Rng, AadClass == 0 ? 0 : AadClass == 1 ? Rng() % 70 : 256 + Rng() % 400);
      M.Data = RandomBytes(Rng, Len);
      M.Misalign = Rng() % 16;
      const TOutcome Sealed = AesGcm(M, false, {});
      ExpectSamePaths("AES-GCM seal", M, [](const TMessage& X) { return AesGcm(X, false, {}); },
                      S);
      TMessage Back = M;
      Back.Data = Sealed.Data;
      ExpectSamePaths("AES-GCM open", Back,
                      [&](const TMessage& X) { return AesGcm(X, true, Sealed.Tag); }, S);
      EXPECT_EQ(AesGcm(Back, true, Sealed.Tag).Data, M.Data);
      // A flipped tag bit is refused on both paths, with the output wiped.
      TBytes Bad = Sealed.Tag;
      Bad[Rng() % Bad.size()] ^= uint8_t(1u << (Rng() % 8));
      ExpectSamePaths("AES-GCM forged", Back,
                      [&](const TMessage& X) { return AesGcm(X, true, Bad); }, S);
      EXPECT_TRUE(AesGcm(Back, true, Bad).Refused);

      M.IV = RandomBytes(Rng, 16);
      if (Len % 16 == 0) {
        ExpectSamePaths("AES-CBC encrypt", M,
                        [](const TMessage& X) { return AesMode(X, cmCBC, false); }, S);
        ExpectSamePaths("AES-CBC decrypt", M,
                        [](const TMessage& X) { return AesMode(X, cmCBC, true); }, S);
      }
      ExpectSamePaths("AES-CTR", M, [](const TMessage& X) { return AesMode(X, cmCTR, false); },
                      S);
      if (KeyLen == 32) {
        M.IV = RandomBytes(Rng, 12);
        ExpectSamePaths("ChaCha20-Poly1305", M, ChaChaPoly, S);
      }
    }
}

// One ChaCha20-Poly1305 object through a run of messages, as a record layer
// drives it: new nonces, a nonce used again (also for a longer message than
// before), a new key under the same nonce,
// the tag computed after the data (sealing) or before it (opening), and runs
// that go on from wherever the last one left the counter. The fast path keeps
// the first blocks of a key and nonce from one call to the next; the
// portable path computes every block afresh.
TEST(CpuPaths, ChaChaObjectReusedAcrossKeysAndNonces) {
  if (!CipherAccelerationAvailable()) GTEST_SKIP() << "no processor-specific cipher code here";
  const uint32_t S = Seed();
  std::mt19937 Rng(S);
  const TBytes K1 = RandomBytes(Rng, 32), K2 = RandomBytes(Rng, 32);
  const TBytes N1 = RandomBytes(Rng, 12), N2 = RandomBytes(Rng, 12);
  enum TKind { Seal, Open, GoOn };  // GoOn: counter mode only, no new nonce
  struct TStep {
    const TBytes* Key;  // set anew when it differs from the last step's
    const TBytes* Nonce;
    TKind Kind;
    size_t Length;
  };
  const TStep Steps[] = {
      {&K1, &N1, Seal, 16},  {&K1, &N1, Open, 16},  {&K2, &N1, Seal, 16},  {&K2, &N2, Open, 100},
      {&K2, &N2, GoOn, 40},  {&K2, &N2, GoOn, 70},  {&K2, &N2, Seal, 0},   {&K1, &N2, Seal, 192},
      {&K1, &N1, Open, 193}, {&K1, &N1, GoOn, 64},  {&K1, &N1, Open, 300}, {&K1, &N2, Seal, 1},
      {&K1, &N2, Open, 191}, {&K1, &N2, GoOn, 1},   {&K1, &N2, GoOn, 1},   {&K2, &N2, Open, 5},
      // A key and nonce whose first blocks were computed for a short
      // message, then a longer one under the same pair, and runs that go on
      // past the blocks the short one needed.
      {&K2, &N1, Seal, 10},  {&K2, &N1, Seal, 150}, {&K2, &N1, Open, 400}, {&K2, &N1, Seal, 120},
      {&K2, &N1, GoOn, 64},  {&K1, &N1, Open, 16},  {&K1, &N1, GoOn, 100}};
  const TBytes AAD = RandomBytes(Rng, 13);
  std::vector<TBytes> Inputs;
  for (const TStep& T : Steps) Inputs.push_back(RandomBytes(Rng, T.Length));
  const auto Run = [&] {
    auto C = MakeRef<TCipher_Chacha20Poly1305>();
    C->SetMode(cmCTR);
    C->SetAuthData(AAD);
    const TBytes* Key = nullptr;
    std::vector<TOutcome> Out;
    for (size_t I = 0; I < std::size(Steps); ++I) {
      const TStep& T = Steps[I];
      if (T.Key != Key) C->SetKey(*T.Key);
      Key = T.Key;
      TBytes Data = Inputs[I];
      const auto N = static_cast<int32_t>(Data.size());
      TOutcome R;
      if (T.Kind == Seal) {
        C->SetIV(*T.Nonce);
        C->IncrementCounter();
        C->EncryptBuffer(Data.data(), Data.data(), N);
        C->ComputeTag(R.Tag, Data.data(), 0, N);
      } else if (T.Kind == Open) {
        C->SetIV(*T.Nonce);
        C->ComputeTag(R.Tag, Data.data(), 0, N);
        C->DecryptBuffer(Data.data(), Data.data(), N);
      } else {
        C->EncryptBuffer(Data.data(), Data.data(), N);
      }
      R.Data = Data;
      Out.push_back(R);
    }
    return Out;
  };
  const bool Saved = SetCipherAcceleration(false);
  const std::vector<TOutcome> Portable = Run();
  SetCipherAcceleration(true);
  const std::vector<TOutcome> Fast = Run();
  SetCipherAcceleration(Saved);
  for (size_t I = 0; I < std::size(Steps); ++I)
    EXPECT_EQ(Fast[I], Portable[I]) << "step " << I << ", seed " << S;
}

// The counter block steps as one number over bytes 1..15: a carry out of the
// low eight bytes goes on into the high ones, and none reaches byte 0.
TEST(CpuPaths, AesCtrCarriesAcrossTheCounterBlock) {
  if (!CipherAccelerationAvailable()) GTEST_SKIP() << "no processor-specific cipher code here";
  std::mt19937 Rng(Seed());
  for (const char* IVHex : {"00fffffffffffffffffffffffffffffd", "7f00000000000000fffffffffffffffa",
                            "ab0000000000fffffffffffffffffff9"}) {
    TMessage M;
    M.Key = RandomBytes(Rng, 16);
    M.IV = testtools::BytesOfHex(IVHex);
    M.Data = RandomBytes(Rng, 16 * 19 + 7);
    ExpectSamePaths("AES-CTR carry", M, [](const TMessage& X) { return AesMode(X, cmCTR, false); },
                    Seed());
  }
}

// GCM's field, bit 0 being the top bit of byte 0 (SP 800-38D, algorithm 1),
// bit by bit: the reference that picks the IVs below.
using TGf128 = std::array<uint8_t, 16>;

TGf128 GfMul(const TGf128& X, const TGf128& Y) {
  TGf128 Z{}, V = Y;
  for (int I = 0; I < 128; ++I) {
    if ((X[I / 8] >> (7 - I % 8)) & 1)
      for (int K = 0; K < 16; ++K) Z[K] ^= V[K];
    const bool Low = V[15] & 1;
    for (int K = 15; K > 0; --K) V[K] = uint8_t((V[K] >> 1) | (V[K - 1] << 7));
    V[0] >>= 1;
    if (Low) V[0] ^= 0xE1;
  }
  return Z;
}

// X^-1 = X^(2^128 - 2), the product of X^(2^i) for i = 1 .. 127.
TGf128 GfInverse(const TGf128& X) {
  TGf128 R{0x80}, Sq = X;
  for (int I = 1; I < 128; ++I) {
    Sq = GfMul(Sq, Sq);
    R = GfMul(R, Sq);
  }
  return R;
}

// The 16-byte IV whose first counter block J0 under Key is the given one:
// J0 = GHASH(IV, length block) = IV.H^2 + L.H, so IV = (J0 + L.H) / H^2.
TBytes IVForCounterBlock(const TBytes& Key, const TGf128& J0) {
  auto E = MakeRef<TCipher_Rijndael>();
  E->SetMode(cmECB);
  E->SetKey(Key);
  TGf128 H{};
  E->EncryptBuffer(H.data(), H.data(), 16);
  TGf128 L{};
  L[15] = 128;  // the IV's length in bits
  TGf128 T = GfMul(L, H);
  for (int K = 0; K < 16; ++K) T[K] ^= J0[K];
  const TGf128 IV = GfMul(T, GfInverse(GfMul(H, H)));
  return TBytes(IV.begin(), IV.end());
}

// GCM steps only the low 32 bits of the counter block, wrapping them by
// themselves; the groups of blocks the processor paths take must do the
// same wherever the wrap falls, and must find where the low byte wraps.
TEST(CpuPaths, AesGcmCounterWrapsInItsLow32Bits) {
  if (!CipherAccelerationAvailable()) GTEST_SKIP() << "no processor-specific cipher code here";
  const uint32_t S = Seed();
  std::mt19937 Rng(S + 2);
  // The low word of J0; the first block takes J0 + 1.
  for (uint32_t Low : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFF8u, 0xFFFFFFF7u, 0xFFFFFFF0u, 0xFFFFFFE9u,
                       0x000000F7u, 0x000000F6u, 0x000000F8u, 0x000000FFu, 0x7FFFFFFFu, 0x0000FFFEu})
    for (size_t KeyLen : {16, 32}) {
      TMessage M;
      M.Key = RandomBytes(Rng, KeyLen);
      TGf128 J0;
      for (auto& B : J0) B = static_cast<uint8_t>(Rng());
      for (int K = 0; K < 4; ++K) J0[12 + K] = static_cast<uint8_t>(Low >> (24 - 8 * K));
      M.IV = IVForCounterBlock(M.Key, J0);
      M.AAD = RandomBytes(Rng, Rng() % 40);
      {
        // The IV leads where it should: the first block of zeros becomes
        // E(J0 with its low word stepped).
        TMessage Zeros = M;
        Zeros.Data.assign(16, 0);
        TGf128 First = J0;
        const uint32_t Next = Low + 1;
        for (int K = 0; K < 4; ++K) First[12 + K] = static_cast<uint8_t>(Next >> (24 - 8 * K));
        auto E = MakeRef<TCipher_Rijndael>();
        E->SetMode(cmECB);
        E->SetKey(M.Key);
        E->EncryptBuffer(First.data(), First.data(), 16);
        ASSERT_EQ(AesGcm(Zeros, false, {}).Data, TBytes(First.begin(), First.end())) << std::hex << Low;
      }
      for (size_t Len : {size_t(128), size_t(129), size_t(16 * 8 * 3 + 5), size_t(16 * 40)}) {
        M.Data = RandomBytes(Rng, Len);
        M.Misalign = Rng() % 16;
        ExpectSamePaths("AES-GCM wrap seal", M, [](const TMessage& X) { return AesGcm(X, false, {}); },
                        S);
        const TOutcome Sealed = AesGcm(M, false, {});
        TMessage Back = M;
        Back.Data = Sealed.Data;
        ExpectSamePaths("AES-GCM wrap open", Back,
                        [&](const TMessage& X) { return AesGcm(X, true, Sealed.Tag); }, S);
      }
    }
}

TEST(CpuPaths, DigestsMatchThePortableCode) {
  if (hashtest::AccelModes().size() < 2) GTEST_SKIP() << "no processor-specific digest code here";
  const uint32_t S = Seed();
  std::mt19937 Rng(S + 1);
  for (size_t Len : kLengths) {
    const TBytes Data = RandomBytes(Rng, Len + 16);
    const size_t Off = Rng() % 16;
    for (auto Make : {+[]() -> Ref<THashAlgorithm> { return MakeRef<THash_SHA2_256>(); },
                      +[]() -> Ref<THashAlgorithm> { return MakeRef<THash_SHA2_512>(); },
                      +[]() -> Ref<THashAlgorithm> { return MakeRef<THash_SHA2_384>(); },
                      +[]() -> Ref<THashAlgorithm> { return MakeRef<THash_SHA1>(); }}) {
      TBytes Digest[2];
      for (bool On : {false, true}) {
        hashtest::AccelScope Scope(On);
        auto H = Make();
        // In two pieces, so that a partial block is carried between calls.
        const auto N = static_cast<int32_t>(Len);
        H->TransformBlock(Data, static_cast<int32_t>(Off), N / 3);
        H->TransformFinalBlock(Data, static_cast<int32_t>(Off) + N / 3, N - N / 3);
        Digest[On] = H->Hash;
      }
      EXPECT_EQ(Digest[1], Digest[0]) << Len << " bytes at offset " << Off << ", seed " << S;
    }
  }
}

// Under ACCESS_CPU_PORTABLE no processor-specific path can be switched on.
TEST(CpuPaths, PortableSwitchTurnsEveryPathOff) {
  if (!CpuPortableForced()) GTEST_SKIP() << "ACCESS_CPU_PORTABLE is not set";
  const bool Saved = SetCipherAcceleration(true);
  EXPECT_FALSE(CipherAccelerationAvailable());
  auto C = MakeRef<TCipher_Rijndael>();
  C->SetKey(TBytes(16, 1));
  EXPECT_FALSE(C->Accelerated());
  SetCipherAcceleration(Saved);
  hashtest::AccelScope On(true);
  EXPECT_FALSE(GetHashCpuAcceleration());
  EXPECT_FALSE(GetHashBmi2());
}

// Each feature as the processor reports it, with whether ACCESS_CPU_NO_AVX512
// withholds it.
struct TFeatureCase {
  TCpuFeature Feature;
  const char* Name;
  bool Avx512Group;
};
const TFeatureCase kFeatures[] = {
    {TCpuFeature::Ssse3, "ssse3", false},     {TCpuFeature::Sse41, "sse4.1", false},
    {TCpuFeature::Aes, "aes", false},         {TCpuFeature::Pclmul, "pclmul", false},
    {TCpuFeature::Sha, "sha", false},         {TCpuFeature::Bmi2, "bmi2", false},
    {TCpuFeature::Adx, "adx", false},         {TCpuFeature::Avx2, "avx2", false},
    {TCpuFeature::Vaes, "vaes", true},        {TCpuFeature::Vpclmulqdq, "vpclmulqdq", true},
    {TCpuFeature::Avx512f, "avx512f", true},  {TCpuFeature::Avx512vl, "avx512vl", true},
    {TCpuFeature::Avx512ifma, "avx512ifma", true},
};

bool ProcessorReports(const char* Name) {
  __builtin_cpu_init();
  // __builtin_cpu_supports takes only a literal.
#define AX_FEATURE(N) \
  if (std::strcmp(Name, N) == 0) return __builtin_cpu_supports(N);
  AX_FEATURE("ssse3") AX_FEATURE("sse4.1") AX_FEATURE("aes") AX_FEATURE("pclmul") AX_FEATURE("sha")
  AX_FEATURE("bmi2") AX_FEATURE("adx") AX_FEATURE("avx2") AX_FEATURE("vaes") AX_FEATURE("vpclmulqdq")
  AX_FEATURE("avx512f") AX_FEATURE("avx512vl") AX_FEATURE("avx512ifma")
#undef AX_FEATURE
  ADD_FAILURE() << "no such feature " << Name;
  return false;
}

// Every feature answers as the processor does, no under ACCESS_CPU_PORTABLE,
// and the AVX-512 group (with VAES and VPCLMULQDQ) no under
// ACCESS_CPU_NO_AVX512; ctest runs this under each switch.
TEST(CpuPaths, FeaturesAnswerAsTheSwitchesSay) {
  for (const TFeatureCase& C : kFeatures) {
    const bool Want = !CpuPortableForced() && !(C.Avx512Group && CpuAvx512Withheld()) && ProcessorReports(C.Name);
    EXPECT_EQ(CpuHas(C.Feature), Want) << C.Name << (CpuAvx512Withheld() ? ", AVX-512 withheld" : "")
                                       << (CpuPortableForced() ? ", portable forced" : "");
  }
}

// Under ACCESS_CPU_NO_AVX512 nothing takes an AVX-512 path, whatever the
// acceleration switch says, and the paths of processors without AVX-512
// are taken where the processor has them.
TEST(CpuPaths, NoAvx512SwitchKeepsEveryPathOffAvx512) {
  if (!CpuAvx512Withheld()) GTEST_SKIP() << "ACCESS_CPU_NO_AVX512 is not set";
  const bool Saved = SetCipherAcceleration(true);
  EXPECT_FALSE(Vector52Supported());
  const TBigInteger N = TBigInteger::CreateFromInt64(1).ShiftLeft(2047).AddInt(1);
  EXPECT_FALSE(TMontgomeryModulus(N).VectorPath());
  auto C = MakeRef<TCipher_Rijndael>();
  C->SetMode(cmGCM);
  C->SetKey(TBytes(16, 1));
  EXPECT_STRNE(C->CodePath(cmGCM), "VAES+VPCLMULQDQ");
  EXPECT_STRNE(ChaCha20Poly1305CodePath(), "AVX-512F");
  if (!CpuPortableForced() && ProcessorReports("aes") && ProcessorReports("pclmul"))
    EXPECT_STREQ(C->CodePath(cmGCM), "AES-NI+PCLMUL");
  if (!CpuPortableForced() && ProcessorReports("avx2")) EXPECT_STREQ(ChaCha20Poly1305CodePath(), "AVX2");
  SetCipherAcceleration(Saved);
}

}  // namespace
