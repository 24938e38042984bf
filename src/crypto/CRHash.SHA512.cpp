// SHA-384, SHA-512 and BLAKE2b: the 128-byte-block digests.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <immintrin.h>

#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.Blocks.h"
#include "crypto/CRHash.h"
#include "crypto/CryptoLayer.h"

namespace ax {

namespace {

constexpr uint64_t kSHA512K[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

// The SHA-512 initial values, which are also BLAKE2b's initialisation vector.
constexpr uint64_t kSHA512IV[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};

constexpr uint64_t kSHA384IV[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull,
};

constexpr uint8_t kBlake2bSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline uint64_t Ror64(uint64_t X, int S) { return std::rotr(X, S); }



// One round on the working variables named in rotated order, KW being the
// round's K + W. The sums are ordered so that the terms that do not depend on
// E and A (K, W, H) are added first, off the critical path. The majority is
// B ^ ((A ^ B) & (B ^ C)): B ^ C is the previous round's A ^ B, so each round
// makes AB (its A ^ B) and takes BC from the round before; the rounds name
// two variables in turn for them.
#define AX_SHA512_ROUND(A, B, C, D, E, F, G, H, KW, AB, BC) \
  do {                                                      \
    H += KW;                                                \
    H += G ^ (E & (F ^ G));                                 \
    H += Ror64(E, 14) ^ Ror64(E, 18) ^ Ror64(E, 41);        \
    D += H;                                                 \
    AB = A ^ B;                                             \
    H += B ^ (AB & BC);                                     \
    H += Ror64(A, 28) ^ Ror64(A, 34) ^ Ror64(A, 39);        \
  } while (0)

// The message schedule is a ring of 16 words; from round 16 on each round
// first extends its word in place.
#define AX_SHA512_EXPAND(I)                                                            \
  W[I] += (Ror64(W[(I + 14) & 15], 19) ^ Ror64(W[(I + 14) & 15], 61) ^                 \
           (W[(I + 14) & 15] >> 6)) +                                                  \
          W[(I + 9) & 15] +                                                            \
          (Ror64(W[(I + 1) & 15], 1) ^ Ror64(W[(I + 1) & 15], 8) ^ (W[(I + 1) & 15] >> 7))

#define AX_SHA512_EIGHT(X, I)                                        \
  X(I + 0); AX_SHA512_ROUND(A, B, C, D, E, F, G, HH, Kp[I + 0] + W[I + 0], XA, XB); \
  X(I + 1); AX_SHA512_ROUND(HH, A, B, C, D, E, F, G, Kp[I + 1] + W[I + 1], XB, XA); \
  X(I + 2); AX_SHA512_ROUND(G, HH, A, B, C, D, E, F, Kp[I + 2] + W[I + 2], XA, XB); \
  X(I + 3); AX_SHA512_ROUND(F, G, HH, A, B, C, D, E, Kp[I + 3] + W[I + 3], XB, XA); \
  X(I + 4); AX_SHA512_ROUND(E, F, G, HH, A, B, C, D, Kp[I + 4] + W[I + 4], XA, XB); \
  X(I + 5); AX_SHA512_ROUND(D, E, F, G, HH, A, B, C, Kp[I + 5] + W[I + 5], XB, XA); \
  X(I + 6); AX_SHA512_ROUND(C, D, E, F, G, HH, A, B, Kp[I + 6] + W[I + 6], XA, XB); \
  X(I + 7); AX_SHA512_ROUND(B, C, D, E, F, G, HH, A, Kp[I + 7] + W[I + 7], XB, XA)

#define AX_SHA512_NOEXPAND(I) (void)0

// The working variables added into the chaining value.
#define AX_SHA512_ADD_STATE                                                      \
  H[0] += A;                                                                     \
  H[1] += B;                                                                     \
  H[2] += C;                                                                     \
  H[3] += D;                                                                     \
  H[4] += E;                                                                     \
  H[5] += F;                                                                     \
  H[6] += G;                                                                     \
  H[7] += HH

// The compression function, fully unrolled, with the message schedule in a
// ring of 16 words.
#define AX_SHA512_BODY                                                           \
  uint64_t W[16];                                                                \
  for (int I = 0; I < 16; ++I) W[I] = ReadUInt64BE(Block, 8 * I);                \
  uint64_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], \
           HH = H[7];                                                            \
  uint64_t XA, XB = B ^ C;                                                       \
  const uint64_t* Kp = kSHA512K;                                                 \
  AX_SHA512_EIGHT(AX_SHA512_NOEXPAND, 0);                                        \
  AX_SHA512_EIGHT(AX_SHA512_NOEXPAND, 8);                                        \
  for (int Step = 16; Step < 80; Step += 16) {                                   \
    Kp += 16;                                                                    \
    AX_SHA512_EIGHT(AX_SHA512_EXPAND, 0);                                        \
    AX_SHA512_EIGHT(AX_SHA512_EXPAND, 8);                                        \
  }                                                                              \
  AX_SHA512_ADD_STATE

void Sha512BlockPortable(uint64_t* H, const uint8_t* Block) { AX_SHA512_BODY; }

// The compression function for processors with BMI2 (whose rotation leaves
// its source intact) and SSSE3: the message schedule is extended two words at
// a time in vector registers, a ring of eight holding the last 16 words, and
// the sums W + K go to a small table that the rounds read. The schedule of
// rounds 16..79 does not depend on the working variables, so each group of 16
// rounds runs beside the extension of the next 16 words.
#define AX_SHA512_VEC_TARGET __attribute__((target("bmi2,ssse3")))

AX_SHA512_VEC_TARGET inline __m128i Ror64x2(__m128i X, int S) {
  return _mm_or_si128(_mm_srli_epi64(X, S), _mm_slli_epi64(X, 64 - S));
}

// Words t and t+1 of the schedule from the ring X (X[p] holds words t-16 and
// t-15 on entry and receives the new pair).
AX_SHA512_VEC_TARGET inline __m128i Sha512ExtendPair(__m128i* X, int P) {
  const __m128i W16 = X[P & 7];
  const __m128i W15 = _mm_alignr_epi8(X[(P + 1) & 7], W16, 8);
  const __m128i W7 = _mm_alignr_epi8(X[(P + 5) & 7], X[(P + 4) & 7], 8);
  const __m128i W2 = X[(P + 7) & 7];
  const __m128i S0 =
      _mm_xor_si128(_mm_xor_si128(Ror64x2(W15, 1), Ror64x2(W15, 8)), _mm_srli_epi64(W15, 7));
  const __m128i S1 =
      _mm_xor_si128(_mm_xor_si128(Ror64x2(W2, 19), Ror64x2(W2, 61)), _mm_srli_epi64(W2, 6));
  const __m128i N = _mm_add_epi64(_mm_add_epi64(W16, S0), _mm_add_epi64(W7, S1));
  X[P & 7] = N;
  return N;
}

AX_SHA512_VEC_TARGET void Sha512BlockBmi2(uint64_t* H, const uint8_t* Block) {
  const __m128i Swap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  alignas(16) uint64_t WK[32];  // W + K of the current 16 rounds and of the next
  __m128i X[8];
  for (int P = 0; P < 8; ++P) {
    X[P] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Block + 16 * P)),
                            Swap);
    _mm_store_si128(reinterpret_cast<__m128i*>(WK + 2 * P),
                    _mm_add_epi64(X[P], _mm_loadu_si128(
                                            reinterpret_cast<const __m128i*>(kSHA512K + 2 * P))));
  }
  uint64_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], HH = H[7];
  uint64_t XA, XB = B ^ C;
  for (int Step = 0; Step < 80; Step += 16) {
    const uint64_t* W = WK + (Step & 16);
    uint64_t* Next = WK + ((Step + 16) & 16);
    const uint64_t* Kn = kSHA512K + Step + 16;
    // Two rounds, then (while words remain to make) the next pair.
#define AX_SHA512_VEC_PAIR(P, R0, R1)                                                          \
  R0;                                                                                          \
  R1;                                                                                          \
  if (Step < 64)                                                                               \
    _mm_store_si128(reinterpret_cast<__m128i*>(Next + 2 * P),                                  \
                    _mm_add_epi64(Sha512ExtendPair(X, P),                                      \
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(Kn + 2 * P))))
    AX_SHA512_VEC_PAIR(0, AX_SHA512_ROUND(A, B, C, D, E, F, G, HH, W[0], XA, XB),
                       AX_SHA512_ROUND(HH, A, B, C, D, E, F, G, W[1], XB, XA));
    AX_SHA512_VEC_PAIR(1, AX_SHA512_ROUND(G, HH, A, B, C, D, E, F, W[2], XA, XB),
                       AX_SHA512_ROUND(F, G, HH, A, B, C, D, E, W[3], XB, XA));
    AX_SHA512_VEC_PAIR(2, AX_SHA512_ROUND(E, F, G, HH, A, B, C, D, W[4], XA, XB),
                       AX_SHA512_ROUND(D, E, F, G, HH, A, B, C, W[5], XB, XA));
    AX_SHA512_VEC_PAIR(3, AX_SHA512_ROUND(C, D, E, F, G, HH, A, B, W[6], XA, XB),
                       AX_SHA512_ROUND(B, C, D, E, F, G, HH, A, W[7], XB, XA));
    AX_SHA512_VEC_PAIR(4, AX_SHA512_ROUND(A, B, C, D, E, F, G, HH, W[8], XA, XB),
                       AX_SHA512_ROUND(HH, A, B, C, D, E, F, G, W[9], XB, XA));
    AX_SHA512_VEC_PAIR(5, AX_SHA512_ROUND(G, HH, A, B, C, D, E, F, W[10], XA, XB),
                       AX_SHA512_ROUND(F, G, HH, A, B, C, D, E, W[11], XB, XA));
    AX_SHA512_VEC_PAIR(6, AX_SHA512_ROUND(E, F, G, HH, A, B, C, D, W[12], XA, XB),
                       AX_SHA512_ROUND(D, E, F, G, HH, A, B, C, W[13], XB, XA));
    AX_SHA512_VEC_PAIR(7, AX_SHA512_ROUND(C, D, E, F, G, HH, A, B, W[14], XA, XB),
                       AX_SHA512_ROUND(B, C, D, E, F, G, HH, A, W[15], XB, XA));
#undef AX_SHA512_VEC_PAIR
  }
  AX_SHA512_ADD_STATE;
}

#undef AX_SHA512_VEC_TARGET

// Two blocks at once for processors with AVX2 as well: each 256-bit register
// holds two schedule words of the first block in its low half and the same
// two of the second block in its high half, so one extension serves both
// blocks. The rounds of the first block run beside the extension; those of
// the second block then only read the sums W + K it left in a table.
#define AX_SHA512_AVX2_TARGET __attribute__((target("avx2,bmi2")))

AX_SHA512_AVX2_TARGET inline __m256i Ror64x4(__m256i X, int S) {
  return _mm256_or_si256(_mm256_srli_epi64(X, S), _mm256_slli_epi64(X, 64 - S));
}

// As Sha512ExtendPair, per 128-bit half (the byte alignment works within
// each half, so the two blocks never mix).
AX_SHA512_AVX2_TARGET inline __m256i Sha512ExtendPair2(__m256i* X, int P) {
  const __m256i W16 = X[P & 7];
  const __m256i W15 = _mm256_alignr_epi8(X[(P + 1) & 7], W16, 8);
  const __m256i W7 = _mm256_alignr_epi8(X[(P + 5) & 7], X[(P + 4) & 7], 8);
  const __m256i W2 = X[(P + 7) & 7];
  const __m256i S0 = _mm256_xor_si256(_mm256_xor_si256(Ror64x4(W15, 1), Ror64x4(W15, 8)),
                                      _mm256_srli_epi64(W15, 7));
  const __m256i S1 = _mm256_xor_si256(_mm256_xor_si256(Ror64x4(W2, 19), Ror64x4(W2, 61)),
                                      _mm256_srli_epi64(W2, 6));
  const __m256i N = _mm256_add_epi64(_mm256_add_epi64(W16, S0), _mm256_add_epi64(W7, S1));
  X[P & 7] = N;
  return N;
}

// The round constants K as pairs, each pair twice (once for each block).
struct TSha512K2 {
  alignas(32) uint64_t V[160];
};
constexpr TSha512K2 kSHA512K2 = [] {
  TSha512K2 T{};
  for (int I = 0; I < 80; ++I) T.V[4 * (I >> 1) + (I & 1)] = T.V[4 * (I >> 1) + 2 + (I & 1)] = kSHA512K[I];
  return T;
}();

// Blocks 0 and 1 at Blocks, one after the other.
AX_SHA512_AVX2_TARGET void Sha512TwoBlocksAvx2(uint64_t* H, const uint8_t* Blocks) {
  const __m256i Swap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                       9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  // Round R of block B reads its W + K at WK[4 (R / 2) + 2 B + R % 2].
  alignas(32) uint64_t WK[160];
  const auto* K2 = reinterpret_cast<const __m256i*>(kSHA512K2.V);
  __m256i X[8];
  for (int P = 0; P < 8; ++P) {
    const __m256i Pair = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Blocks + 16 * P))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(Blocks + 128 + 16 * P)), 1);
    X[P] = _mm256_shuffle_epi8(Pair, Swap);
    _mm256_store_si256(reinterpret_cast<__m256i*>(WK + 4 * P), _mm256_add_epi64(X[P], K2[P]));
  }
  uint64_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], HH = H[7];
  uint64_t XA, XB = B ^ C;
  for (int Step = 0; Step < 80; Step += 16) {
    const uint64_t* W = WK + 2 * Step;
    // Two rounds of the first block, then (while words remain to make) the
    // next pair of both blocks.
#define AX_SHA512_AVX2_PAIR(P, R0, R1)                                                  \
  R0;                                                                                   \
  R1;                                                                                   \
  if (Step < 64)                                                                        \
    _mm256_store_si256(reinterpret_cast<__m256i*>(WK + 2 * (Step + 16) + 4 * P),        \
                       _mm256_add_epi64(Sha512ExtendPair2(X, P), K2[(Step + 16) / 2 + P]))
    AX_SHA512_AVX2_PAIR(0, AX_SHA512_ROUND(A, B, C, D, E, F, G, HH, W[0], XA, XB),
                        AX_SHA512_ROUND(HH, A, B, C, D, E, F, G, W[1], XB, XA));
    AX_SHA512_AVX2_PAIR(1, AX_SHA512_ROUND(G, HH, A, B, C, D, E, F, W[4], XA, XB),
                        AX_SHA512_ROUND(F, G, HH, A, B, C, D, E, W[5], XB, XA));
    AX_SHA512_AVX2_PAIR(2, AX_SHA512_ROUND(E, F, G, HH, A, B, C, D, W[8], XA, XB),
                        AX_SHA512_ROUND(D, E, F, G, HH, A, B, C, W[9], XB, XA));
    AX_SHA512_AVX2_PAIR(3, AX_SHA512_ROUND(C, D, E, F, G, HH, A, B, W[12], XA, XB),
                        AX_SHA512_ROUND(B, C, D, E, F, G, HH, A, W[13], XB, XA));
    AX_SHA512_AVX2_PAIR(4, AX_SHA512_ROUND(A, B, C, D, E, F, G, HH, W[16], XA, XB),
                        AX_SHA512_ROUND(HH, A, B, C, D, E, F, G, W[17], XB, XA));
    AX_SHA512_AVX2_PAIR(5, AX_SHA512_ROUND(G, HH, A, B, C, D, E, F, W[20], XA, XB),
                        AX_SHA512_ROUND(F, G, HH, A, B, C, D, E, W[21], XB, XA));
    AX_SHA512_AVX2_PAIR(6, AX_SHA512_ROUND(E, F, G, HH, A, B, C, D, W[24], XA, XB),
                        AX_SHA512_ROUND(D, E, F, G, HH, A, B, C, W[25], XB, XA));
    AX_SHA512_AVX2_PAIR(7, AX_SHA512_ROUND(C, D, E, F, G, HH, A, B, W[28], XA, XB),
                        AX_SHA512_ROUND(B, C, D, E, F, G, HH, A, W[29], XB, XA));
#undef AX_SHA512_AVX2_PAIR
  }
  AX_SHA512_ADD_STATE;
  A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], HH = H[7];
  XB = B ^ C;
  const uint64_t* Kp = WK + 2;  // the second block's sums, eight rounds at a time
  for (int Step = 0; Step < 80; Step += 8, Kp += 16) {
    AX_SHA512_ROUND(A, B, C, D, E, F, G, HH, Kp[0], XA, XB);
    AX_SHA512_ROUND(HH, A, B, C, D, E, F, G, Kp[1], XB, XA);
    AX_SHA512_ROUND(G, HH, A, B, C, D, E, F, Kp[4], XA, XB);
    AX_SHA512_ROUND(F, G, HH, A, B, C, D, E, Kp[5], XB, XA);
    AX_SHA512_ROUND(E, F, G, HH, A, B, C, D, Kp[8], XA, XB);
    AX_SHA512_ROUND(D, E, F, G, HH, A, B, C, Kp[9], XB, XA);
    AX_SHA512_ROUND(C, D, E, F, G, HH, A, B, Kp[12], XA, XB);
    AX_SHA512_ROUND(B, C, D, E, F, G, HH, A, Kp[13], XB, XA);
  }
  AX_SHA512_ADD_STATE;
}

#undef AX_SHA512_AVX2_TARGET

bool Bmi2Available() noexcept {
  static const bool Have = CpuHas(TCpuFeature::Bmi2) && CpuHas(TCpuFeature::Ssse3);
  return Have;
}

bool Avx2Available() noexcept {
  static const bool Have = Bmi2Available() && CpuHas(TCpuFeature::Avx2);
  return Have;
}

constinit THashCpuSwitch gUseBmi2(Bmi2Available);

bool UseBmi2() noexcept { return gUseBmi2.Enabled(); }

void Sha512Block(uint64_t* H, const uint8_t* Block) {
  if (UseBmi2())
    Sha512BlockBmi2(H, Block);
  else
    Sha512BlockPortable(H, Block);
}

// N whole blocks, in pairs where the processor has AVX2.
void Sha512Blocks(uint64_t* H, const uint8_t* Blocks, size_t N) {
  if (N >= 2 && UseBmi2() && Avx2Available())
    for (; N >= 2; N -= 2, Blocks += 256) Sha512TwoBlocksAvx2(H, Blocks);
  for (; N; --N, Blocks += 128) Sha512Block(H, Blocks);
}

#undef AX_SHA512_BODY
#undef AX_SHA512_NOEXPAND
#undef AX_SHA512_EIGHT
#undef AX_SHA512_EXPAND
#undef AX_SHA512_ROUND

}  // namespace

bool HashBmi2Available() noexcept { return Bmi2Available(); }
bool GetHashBmi2() noexcept { return UseBmi2(); }
const char* Sha512CodePath() noexcept {
  return !UseBmi2() ? "portable" : Avx2Available() ? "AVX2+BMI2" : "BMI2";
}
void SetHashBmi2(bool Enabled) noexcept { gUseBmi2.Set(Enabled); }

// ---------------------------------------------------------------- SHA-512/384

void THash_SHA2_512::Initialize() {
  std::memset(FBuffer, 0, sizeof(FBuffer));
  FCount = 0;
  std::memcpy(FDigest, kSHA512IV, sizeof(FDigest));
}

void THash_SHA2_384::Initialize() {
  THash_SHA2_512::Initialize();
  std::memcpy(FDigest, kSHA384IV, sizeof(FDigest));
}

void THash_SHA2_512::Absorb(const uint8_t* Data, size_t Count) {
  AbsorbBlocks(FBuffer, FCount, Data, Count,
               [this](const uint8_t* Blocks, size_t N) { Sha512Blocks(FDigest, Blocks, N); });
}

void THash_SHA2_512::HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (!CheckHashRange(Buffer, Offset, Count)) return;
  Absorb(Buffer.data() + Offset, static_cast<size_t>(Count));
}

TBytes THash_SHA2_512::FinishHash() {
  // The 128-bit length in bits (the byte count times 8), big-endian.
  PadFinalBlock<128, 16>(
      FBuffer, FCount, [this](const uint8_t* Block) { Sha512Block(FDigest, Block); },
      [this](uint8_t* Field) {
        WriteUInt64BE(FCount >> 61, Field, 0);
        WriteUInt64BE(FCount << 3, Field, 8);
      });
  ByteSwapArray64(FDigest, FDigest, 8);
  const auto* D = reinterpret_cast<const uint8_t*>(FDigest);
  return TBytes(D, D + GetHashSize());
}

TBytes THash_SHA2_512::FinishHashSecretLength(const uint8_t* Data, int32_t Window,
                                              uint32_t Count) {
  if (Window < 0 || Window > (1 << 30) || (Window > 0 && !Data)) RaiseInvalidInputArgs();
  FinishSecretLength<128, 16>(FBuffer, FCount, FDigest, Data, uint32_t(Window), Count, true,
                              [this](const uint8_t* Block) { Sha512Block(FDigest, Block); });
  ByteSwapArray64(FDigest, FDigest, 8);
  const auto* D = reinterpret_cast<const uint8_t*>(FDigest);
  return TBytes(D, D + GetHashSize());
}

// ---------------------------------------------------------------- BLAKE2b

THash_Blake2b::THash_Blake2b() {
  FOutLen = 64;
  std::memcpy(FIV, kSHA512IV, sizeof(FIV));
  THash_Blake2b::Initialize();
}

void THash_Blake2b::Initialize() {
  FCount = 0;
  FCountHi = 0;
  FBufLen = 0;
  std::memset(FBuffer, 0, sizeof(FBuffer));
  std::memcpy(FH, FIV, sizeof(FH));
  FH[0] ^= 0x01010000ull ^ static_cast<uint64_t>(FOutLen);
}

void THash_Blake2b::SetHashSize(int32_t Size) {
  if (Size < 1 || Size > 64) RaiseInvalidInputArgs();
  FOutLen = Size;
  Initialize();
}

void THash_Blake2b::SetKey(const TBytes& Key) {
  if (Key.size() > 64) RaiseInvalidInputArgs();
  if (Key.empty()) return;
  Initialize();
  FH[0] ^= static_cast<uint64_t>(Key.size()) << 8;
  std::memcpy(FBuffer, Key.data(), Key.size());
  FBufLen = 128;
  FCount = 128;
}

void THash_Blake2b::Compress(const uint8_t* Block, bool Last) {
  uint64_t M[16], V[16];
  for (int I = 0; I < 16; ++I) M[I] = ReadUInt64(Block, 8 * I);
  for (int I = 0; I < 8; ++I) {
    V[I] = FH[I];
    V[I + 8] = FIV[I];
  }
  V[12] ^= FCount;
  V[13] ^= FCountHi;
  if (Last) V[14] = ~V[14];
#define G(a, b, c, d, x, y)            \
  a = a + b + (x);                     \
  d = Ror64(d ^ a, 32);                \
  c = c + d;                           \
  b = Ror64(b ^ c, 24);                \
  a = a + b + (y);                     \
  d = Ror64(d ^ a, 16);                \
  c = c + d;                           \
  b = Ror64(b ^ c, 63)
  for (int R = 0; R < 12; ++R) {
    const uint8_t* S = kBlake2bSigma[R];
    G(V[0], V[4], V[8], V[12], M[S[0]], M[S[1]]);
    G(V[1], V[5], V[9], V[13], M[S[2]], M[S[3]]);
    G(V[2], V[6], V[10], V[14], M[S[4]], M[S[5]]);
    G(V[3], V[7], V[11], V[15], M[S[6]], M[S[7]]);
    G(V[0], V[5], V[10], V[15], M[S[8]], M[S[9]]);
    G(V[1], V[6], V[11], V[12], M[S[10]], M[S[11]]);
    G(V[2], V[7], V[8], V[13], M[S[12]], M[S[13]]);
    G(V[3], V[4], V[9], V[14], M[S[14]], M[S[15]]);
  }
#undef G
  for (int I = 0; I < 8; ++I) FH[I] ^= V[I] ^ V[I + 8];
}

void THash_Blake2b::Absorb(const uint8_t* Data, size_t Count) {
  // FCount:FCountHi counts every byte absorbed, held ones included, so it is
  // the t of the block compressed next. The last block, full or not, is held
  // back for the final compression.
  auto Advance = [this](uint64_t N) {
    FCount += N;
    if (FCount < N) ++FCountHi;
  };
  if (FBufLen < 128) {
    const size_t Take = std::min<size_t>(128 - static_cast<size_t>(FBufLen), Count);
    std::memcpy(FBuffer + FBufLen, Data, Take);
    FBufLen += static_cast<int32_t>(Take);
    Advance(Take);
    Data += Take;
    Count -= Take;
  }
  if (!Count) return;
  // More input follows a full held block: compress it.
  Compress(FBuffer, false);
  while (Count > 128) {
    Advance(128);
    Compress(Data, false);
    Data += 128;
    Count -= 128;
  }
  std::memcpy(FBuffer, Data, Count);
  FBufLen = static_cast<int32_t>(Count);
  Advance(Count);
}

void THash_Blake2b::HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (!CheckHashRange(Buffer, Offset, Count)) return;
  Absorb(Buffer.data() + Offset, static_cast<size_t>(Count));
}

TBytes THash_Blake2b::FinishHash() {
  std::memset(FBuffer + FBufLen, 0, 128 - static_cast<size_t>(FBufLen));
  Compress(FBuffer, true);
  const auto* D = reinterpret_cast<const uint8_t*>(FH);
  return TBytes(D, D + std::clamp(FOutLen, 1, 64));
}

}  // namespace ax
