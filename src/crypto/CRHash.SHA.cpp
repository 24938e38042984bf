// SHA-1, SHA-224 and SHA-256: portable compression and the x86 SHA
// extensions path.
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.Blocks.h"
#include "crypto/CRHash.h"
#include "crypto/CryptoLayer.h"

namespace ax {

namespace {

constexpr uint32_t kSHA256K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

bool ShaAvailable() noexcept {
  static const bool Have =
      CpuHas(TCpuFeature::Sha) && CpuHas(TCpuFeature::Ssse3) && CpuHas(TCpuFeature::Sse41);
  return Have;
}

constinit THashCpuSwitch gUseSha(ShaAvailable);

bool UseSha() noexcept { return gUseSha.Enabled(); }

// ------------------------------------------------------------ portable

inline uint32_t Rol(uint32_t X, int S) { return std::rotl(X, S); }
inline uint32_t Ror(uint32_t X, int S) { return std::rotr(X, S); }

// Compresses one 64-byte block into the five-word state H. The message schedule is a ring of 16
// words: the 64 expanded words are never all held at once, and each one overwrites the slot of the
// word sixteen places earlier.
void Sha1Portable(uint32_t* H, const uint8_t* Block) {
  uint32_t W[16];
  for (int I = 0; I < 16; ++I) W[I] = ReadUInt32BE(Block, 4 * I);
  uint32_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4];
// (t+13)&15, (t+8)&15 and (t+2)&15 are t-3, t-8 and t-14 modulo 16. So for t=16 this sets W[0] =
// rol(W[13]^W[8]^W[2]^W[0], 1) in place, and W[0] is read before it is replaced.
#define SHA1_W(t) \
  (W[(t) & 15] = Rol(W[((t) + 13) & 15] ^ W[((t) + 8) & 15] ^ W[((t) + 2) & 15] ^ W[(t) & 15], 1))
// Instead of shifting five variables each round, a round adds into e and rotates b in place.
// ROUND5 renames its arguments so that after five rounds every name holds its usual role again.
#define SHA1_R(a, b, c, d, e, f, k, w)          \
  e += Rol(a, 5) + (f) + (k) + (w);             \
  b = Rol(b, 30)
// F1 is the choice function written as d^(b&(c^d)), which equals (b&c)|(~b&d). F3 is the majority
// function. F2 serves rounds 20..39 and 60..79.
#define F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d) ((b) ^ (c) ^ (d))
#define F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define ROUND5(f, k, t, wexpr)                                   \
  SHA1_R(A, B, C, D, E, f(B, C, D), k, wexpr(t));                \
  SHA1_R(E, A, B, C, D, f(A, B, C), k, wexpr((t) + 1));          \
  SHA1_R(D, E, A, B, C, f(E, A, B), k, wexpr((t) + 2));          \
  SHA1_R(C, D, E, A, B, f(D, E, A), k, wexpr((t) + 3));          \
  SHA1_R(B, C, D, E, A, f(C, D, E), k, wexpr((t) + 4))
// Rounds 0..14 read the loaded words directly. Round 15 also reads W[15] unexpanded, while rounds
// 16..19 must expand, so rounds 15..19 cannot form one ROUND5 and are spelled out below.
#define WLOAD(t) W[t]
  ROUND5(F1, 0x5A827999u, 0, WLOAD);
  ROUND5(F1, 0x5A827999u, 5, WLOAD);
  ROUND5(F1, 0x5A827999u, 10, WLOAD);
  SHA1_R(A, B, C, D, E, F1(B, C, D), 0x5A827999u, W[15]);
  SHA1_R(E, A, B, C, D, F1(A, B, C), 0x5A827999u, SHA1_W(16));
  SHA1_R(D, E, A, B, C, F1(E, A, B), 0x5A827999u, SHA1_W(17));
  SHA1_R(C, D, E, A, B, F1(D, E, A), 0x5A827999u, SHA1_W(18));
  SHA1_R(B, C, D, E, A, F1(C, D, E), 0x5A827999u, SHA1_W(19));
  ROUND5(F2, 0x6ED9EBA1u, 20, SHA1_W);
  ROUND5(F2, 0x6ED9EBA1u, 25, SHA1_W);
  ROUND5(F2, 0x6ED9EBA1u, 30, SHA1_W);
  ROUND5(F2, 0x6ED9EBA1u, 35, SHA1_W);
  ROUND5(F3, 0x8F1BBCDCu, 40, SHA1_W);
  ROUND5(F3, 0x8F1BBCDCu, 45, SHA1_W);
  ROUND5(F3, 0x8F1BBCDCu, 50, SHA1_W);
  ROUND5(F3, 0x8F1BBCDCu, 55, SHA1_W);
  ROUND5(F2, 0xCA62C1D6u, 60, SHA1_W);
  ROUND5(F2, 0xCA62C1D6u, 65, SHA1_W);
  ROUND5(F2, 0xCA62C1D6u, 70, SHA1_W);
  ROUND5(F2, 0xCA62C1D6u, 75, SHA1_W);
#undef WLOAD
#undef ROUND5
#undef F1
#undef F2
#undef F3
#undef SHA1_R
#undef SHA1_W
  // The block's result is added into the chaining value, which is the feed-forward.
  H[0] += A;
  H[1] += B;
  H[2] += C;
  H[3] += D;
  H[4] += E;
}

// Compresses one 64-byte block into the eight-word state H. Unlike the SHA-1 path, it builds all
// 64 schedule words before the rounds start.
void Sha256Portable(uint32_t* H, const uint8_t* Block) {
  uint32_t W[64];
  for (int I = 0; I < 16; ++I) W[I] = ReadUInt32BE(Block, 4 * I);
  for (int I = 16; I < 64; ++I) {
    // S0 mixes the word 15 back and S1 the word 2 back. With W[I-16] and W[I-7], they give the new
    // word.
    const uint32_t S0 = Ror(W[I - 15], 7) ^ Ror(W[I - 15], 18) ^ (W[I - 15] >> 3);
    const uint32_t S1 = Ror(W[I - 2], 17) ^ Ror(W[I - 2], 19) ^ (W[I - 2] >> 10);
    W[I] = W[I - 16] + S0 + W[I - 7] + S1;
  }
  // HH stands for the eighth working variable so that it does not clash with the parameter H.
  uint32_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6],
           HH = H[7];
  for (int I = 0; I < 64; ++I) {
    const uint32_t S1 = Ror(E, 6) ^ Ror(E, 11) ^ Ror(E, 25);
    // Ch and Maj use forms with one fewer operation than the textbook ones. They are equal bit for
    // bit to (E&F)|(~E&G) and (A&B)|(A&C)|(B&C).
    const uint32_t Ch = G ^ (E & (F ^ G));
    const uint32_t T1 = HH + S1 + Ch + kSHA256K[I] + W[I];
    const uint32_t S0 = Ror(A, 2) ^ Ror(A, 13) ^ Ror(A, 22);
    const uint32_t Maj = (A & B) | (C & (A | B));
    const uint32_t T2 = S0 + Maj;
    HH = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  H[0] += A;
  H[1] += B;
  H[2] += C;
  H[3] += D;
  H[4] += E;
  H[5] += F;
  H[6] += G;
  H[7] += HH;
}

// ------------------------------------------------------------ SHA extensions

__attribute__((target("sha,sse4.1,ssse3"))) void Sha256Ni(uint32_t* H,
                                                          const uint8_t* Data,
                                                          size_t Blocks) {
  // This is the shuffle control applied to each of the four 16-byte loads of every block.
  const __m128i Mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // H is loaded as two halves and rearranged into the two-register layout that
  // _mm_sha256rnds2_epu32 works on. The end of the function undoes this, so H is in plain order
  // between calls.
  __m128i Tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(H));
  __m128i State1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(H + 4));
  Tmp = _mm_shuffle_epi32(Tmp, 0xB1);           // CDAB
  State1 = _mm_shuffle_epi32(State1, 0x1B);     // EFGH
  __m128i State0 = _mm_alignr_epi8(Tmp, State1, 8);  // ABEF
  State1 = _mm_blend_epi16(State1, Tmp, 0xF0);  // CDGH

  // The state stays in registers across all blocks and is stored only once. With Blocks == 0 the
  // rearrangement is undone at once and H comes back unchanged.
  for (; Blocks; --Blocks, Data += 64) {
    const __m128i SaveAbef = State0, SaveCdgh = State1;
    __m128i M[4];
    for (int I = 0; I < 4; ++I)
      M[I] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * I)), Mask);
#pragma GCC unroll 16
    // Sixteen steps of four rounds make the 64 rounds. M is a ring of four vectors that holds the
    // last sixteen schedule words.
    for (int J = 0; J < 16; ++J) {
      if (J >= 4) {
        // W[4j..4j+3] from the previous sixteen words.
        __m128i X = _mm_sha256msg1_epu32(M[J & 3], M[(J + 1) & 3]);
        // msg1 gives W[t-16] plus sigma0 of the next words. The alignr picks W[t-7..t-4], which
        // spans two ring entries. msg2 then adds sigma1 of the words just before.
        X = _mm_add_epi32(X, _mm_alignr_epi8(M[(J + 3) & 3], M[(J + 2) & 3], 4));
        M[J & 3] = _mm_sha256msg2_epu32(X, M[(J + 3) & 3]);
      }
      __m128i Msg = _mm_add_epi32(
          M[J & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSHA256K + 4 * J)));
      // Each rnds2 runs two rounds on the low two words of Msg. The 0x0E shuffle moves the upper
      // two words down for the next two rounds, and State0 and State1 swap roles between the
      // calls.
      State1 = _mm_sha256rnds2_epu32(State1, State0, Msg);
      Msg = _mm_shuffle_epi32(Msg, 0x0E);
      State0 = _mm_sha256rnds2_epu32(State0, State1, Msg);
    }
    // These are the per-block feed-forward sums into the saved state.
    State0 = _mm_add_epi32(State0, SaveAbef);
    State1 = _mm_add_epi32(State1, SaveCdgh);
  }

  Tmp = _mm_shuffle_epi32(State0, 0x1B);        // FEBA
  State1 = _mm_shuffle_epi32(State1, 0xB1);     // DCHG
  State0 = _mm_blend_epi16(Tmp, State1, 0xF0);  // DCBA
  State1 = _mm_alignr_epi8(State1, Tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H), State0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H + 4), State1);
}

__attribute__((target("sha,sse4.1,ssse3"))) void Sha1Ni(uint32_t* H,
                                                        const uint8_t* Data,
                                                        size_t Blocks) {
  // This is a separate shuffle control, because the SHA-1 instructions expect the message words in
  // a different lane order.
  const __m128i Mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i Abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(H));
  Abcd = _mm_shuffle_epi32(Abcd, 0x1B);
  // E sits in lane 3 with the other lanes zero. That is the lane _mm_sha1nexte_epu32 adds into,
  // and lane 3 is read back at the end.
  __m128i E0 = _mm_set_epi32(static_cast<int>(H[4]), 0, 0, 0);

  for (; Blocks; --Blocks, Data += 64) {
    const __m128i SaveAbcd = Abcd, SaveE = E0;
    __m128i M[4];
    for (int I = 0; I < 4; ++I)
      M[I] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * I)), Mask);
    // The first group adds E straight onto the first four message words. Each later group instead
    // derives its E from the ABCD saved before the previous group, through sha1nexte.
    __m128i EPrev = Abcd;
    __m128i EIn = _mm_add_epi32(E0, M[0]);
    // The immediate 0..3 selects the round function and constant. Groups 0..4 use 0, 5..9 use 1,
    // 10..14 use 2 and 15..19 use 3, with four rounds per group.
    Abcd = _mm_sha1rnds4_epu32(Abcd, EIn, 0);
// From group 4 on, msg1, the XOR with the ring entry two ahead, and msg2 together build the next
// four words. Each word is rol1 of the XOR of the words 3, 8, 14 and 16 back.
#define SHA1_GROUP(G, F)                                                        \
  {                                                                             \
    if ((G) >= 4) {                                                             \
      __m128i X = _mm_sha1msg1_epu32(M[(G) & 3], M[((G) + 1) & 3]);             \
      X = _mm_xor_si128(X, M[((G) + 2) & 3]);                                   \
      M[(G) & 3] = _mm_sha1msg2_epu32(X, M[((G) + 3) & 3]);                     \
    }                                                                           \
    EIn = _mm_sha1nexte_epu32(EPrev, M[(G) & 3]);                               \
    EPrev = Abcd;                                                               \
    Abcd = _mm_sha1rnds4_epu32(Abcd, EIn, F);                                   \
  }
    SHA1_GROUP(1, 0) SHA1_GROUP(2, 0) SHA1_GROUP(3, 0) SHA1_GROUP(4, 0)
    SHA1_GROUP(5, 1) SHA1_GROUP(6, 1) SHA1_GROUP(7, 1) SHA1_GROUP(8, 1) SHA1_GROUP(9, 1)
    SHA1_GROUP(10, 2) SHA1_GROUP(11, 2) SHA1_GROUP(12, 2) SHA1_GROUP(13, 2) SHA1_GROUP(14, 2)
    SHA1_GROUP(15, 3) SHA1_GROUP(16, 3) SHA1_GROUP(17, 3) SHA1_GROUP(18, 3) SHA1_GROUP(19, 3)
#undef SHA1_GROUP
    E0 = _mm_sha1nexte_epu32(EPrev, SaveE);
    Abcd = _mm_add_epi32(Abcd, SaveAbcd);
  }

  Abcd = _mm_shuffle_epi32(Abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H), Abcd);
  H[4] = static_cast<uint32_t>(_mm_extract_epi32(E0, 3));
}

}  // namespace

bool HashCpuAccelerationAvailable() noexcept { return ShaAvailable(); }
bool GetHashCpuAcceleration() noexcept { return UseSha(); }
// The returned strings are literals with static storage, so callers may keep the pointer.
const char* Sha256CodePath() noexcept { return UseSha() ? "SHA-NI" : "portable"; }
void SetHashCpuAcceleration(bool Enabled) noexcept { gUseSha.Set(Enabled); }

// ------------------------------------------------------------ SHA-1

void THash_SHA1::Initialize() { THash_MD4::Initialize(); }

// The switch is consulted on every call, so a change from SetHashCpuAcceleration applies from the
// next block on.
void THash_SHA1::ProcessBlock(const uint8_t* Block) {
  if (UseSha())
    Sha1Ni(FDigest, Block, 1);
  else
    Sha1Portable(FDigest, Block);
}

// The switch is read once per batch, so all blocks of one batch take the same path. With Blocks ==
// 0, neither path changes FDigest.
void THash_SHA1::ProcessBlocks(const uint8_t* Data, size_t Blocks) {
  if (UseSha()) {
    Sha1Ni(FDigest, Data, Blocks);
    return;
  }
  for (; Blocks; --Blocks, Data += 64) Sha1Portable(FDigest, Data);
}

// ------------------------------------------------------------ SHA-256 / 224

void THash_SHA2_256::Initialize() {
  // The initial words are copied after the base Initialize, so they are what FDigest holds
  // whatever that call leaves there.
  THash_MD4::Initialize();
  static constexpr uint32_t IV[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u,
                                     0xa54ff53au, 0x510e527fu, 0x9b05688cu,
                                     0x1f83d9abu, 0x5be0cd19u};
  // sizeof(IV) is 32 bytes, so FDigest must hold at least eight 32-bit words.
  std::memcpy(FDigest, IV, sizeof(IV));
}

void THash_SHA2_224::Initialize() {
  // This follows the same steps as THash_SHA2_256::Initialize, and only the eight starting words
  // differ.
  THash_MD4::Initialize();
  static constexpr uint32_t IV[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u,
                                     0xf70e5939u, 0xffc00b31u, 0x68581511u,
                                     0x64f98fa7u, 0xbefa4fa4u};
  std::memcpy(FDigest, IV, sizeof(IV));
}

void THash_SHA2_256::ProcessBlock(const uint8_t* Block) {
  if (UseSha())
    Sha256Ni(FDigest, Block, 1);
  else
    Sha256Portable(FDigest, Block);
}

// As in SHA-1, the path is chosen once per batch, and the portable path compresses the blocks one
// at a time in order.
void THash_SHA2_256::ProcessBlocks(const uint8_t* Data, size_t Blocks) {
  if (UseSha()) {
    Sha256Ni(FDigest, Data, Blocks);
    return;
  }
  for (; Blocks; --Blocks, Data += 64) Sha256Portable(FDigest, Data);
}

}  // namespace ax
