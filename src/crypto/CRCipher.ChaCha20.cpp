// ChaCha20 and Poly1305 (RFC 8439). The 16-word cipher state lives in the IV
// block; the cipher is driven in cmCTR, and ComputeTag gives the AEAD tag.
// Poly1305 is the plain one-time authenticator over the same code.
// Runs of whole blocks go through the vector units (four blocks at a time
// with SSE2, eight with AVX2 and sixteen with AVX-512 where the processor has
// them) unless the cipher acceleration switch is off; with AVX2 the last
// blocks of a run and the Poly1305 key block go two or four at a time in
// rows (two where a message ends within block 1, and with AVX-512 eight
// where it ends in blocks 4 to 7), and the one-block code does the rest. Poly1305 takes four or eight blocks at
// once over long messages, on the 52-bit multiply-add where there is one;
// the other blocks go one at a time on 64-bit words, the form in which the
// accumulator rests between calls.
// GCC 12 warns about the deliberately undefined vectors inside its own
// AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "crypto/CRCipher.Bulk.h"
// GCC 12 reports the vector headers' own "undefined" pass-through operands
// as maybe uninitialized when they are inlined here; they are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstring>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CryptoLayer.h"

namespace ax {

namespace {

inline void QuarterRound(uint32_t* X, int A, int B, int C, int D) {
  X[A] += X[B]; X[D] = std::rotl(X[D] ^ X[A], 16);
  X[C] += X[D]; X[B] = std::rotl(X[B] ^ X[C], 12);
  X[A] += X[B]; X[D] = std::rotl(X[D] ^ X[A], 8);
  X[C] += X[D]; X[B] = std::rotl(X[B] ^ X[C], 7);
}

// --- Several blocks at once -------------------------------------------------
// Lane j of vector i holds word i of block j; the counter word differs by
// lane. After the rounds the words are transposed back into blocks.

inline __m128i Rotl128(__m128i X, int N) {
  return _mm_or_si128(_mm_slli_epi32(X, N), _mm_srli_epi32(X, 32 - N));
}
inline __m128i Rotl16x128(__m128i X) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(X, 0xB1), 0xB1);
}

#define AX_QR4(A, B, C, D)                                     \
  A = _mm_add_epi32(A, B); D = Rotl16x128(_mm_xor_si128(D, A)); \
  C = _mm_add_epi32(C, D); B = Rotl128(_mm_xor_si128(B, C), 12); \
  A = _mm_add_epi32(A, B); D = Rotl128(_mm_xor_si128(D, A), 8);  \
  C = _mm_add_epi32(C, D); B = Rotl128(_mm_xor_si128(B, C), 7)

// Four blocks from the state S (counter S[12] .. S[12] + 3) XORed into 256
// bytes of Data.
void ChaChaFourBlocks(const uint32_t* S, uint8_t* Data) {
  __m128i X[16], O[16];
  for (int I = 0; I < 16; ++I) O[I] = _mm_set1_epi32(static_cast<int>(S[I]));
  O[12] = _mm_add_epi32(O[12], _mm_set_epi32(3, 2, 1, 0));
  for (int I = 0; I < 16; ++I) X[I] = O[I];
  for (int R = 0; R < 10; ++R) {
    AX_QR4(X[0], X[4], X[8], X[12]);
    AX_QR4(X[1], X[5], X[9], X[13]);
    AX_QR4(X[2], X[6], X[10], X[14]);
    AX_QR4(X[3], X[7], X[11], X[15]);
    AX_QR4(X[0], X[5], X[10], X[15]);
    AX_QR4(X[1], X[6], X[11], X[12]);
    AX_QR4(X[2], X[7], X[8], X[13]);
    AX_QR4(X[3], X[4], X[9], X[14]);
  }
  for (int I = 0; I < 16; ++I) X[I] = _mm_add_epi32(X[I], O[I]);
  for (int G = 0; G < 4; ++G) {
    // Words 4G .. 4G+3 of the four blocks.
    __m128i A = X[4 * G], B = X[4 * G + 1], C = X[4 * G + 2], D = X[4 * G + 3];
    __m128i T0 = _mm_unpacklo_epi32(A, B), T1 = _mm_unpacklo_epi32(C, D);
    __m128i T2 = _mm_unpackhi_epi32(A, B), T3 = _mm_unpackhi_epi32(C, D);
    __m128i Blk[4] = {_mm_unpacklo_epi64(T0, T1), _mm_unpackhi_epi64(T0, T1),
                      _mm_unpacklo_epi64(T2, T3), _mm_unpackhi_epi64(T2, T3)};
    for (int J = 0; J < 4; ++J) {
      auto* P = reinterpret_cast<__m128i*>(Data + 64 * J + 16 * G);
      _mm_storeu_si128(P, _mm_xor_si128(_mm_loadu_si128(P), Blk[J]));
    }
  }
}
#undef AX_QR4

#define AX_AVX2 __attribute__((target("avx2")))

AX_AVX2 inline __m256i Rotl256(__m256i X, int N) {
  return _mm256_or_si256(_mm256_slli_epi32(X, N), _mm256_srli_epi32(X, 32 - N));
}
AX_AVX2 inline __m256i Rotl256By(__m256i X, __m256i Shuffle) {
  return _mm256_shuffle_epi8(X, Shuffle);
}

#define AX_QR8(A, B, C, D)                                                \
  A = _mm256_add_epi32(A, B); D = Rotl256By(_mm256_xor_si256(D, A), R16); \
  C = _mm256_add_epi32(C, D); B = Rotl256(_mm256_xor_si256(B, C), 12);    \
  A = _mm256_add_epi32(A, B); D = Rotl256By(_mm256_xor_si256(D, A), R8);  \
  C = _mm256_add_epi32(C, D); B = Rotl256(_mm256_xor_si256(B, C), 7)

// Groups x 8 blocks (counter S[12], S[12] + 1, ...) XORed into 512 bytes
// of Data each; the state is spread over the lanes once for all of them.
AX_AVX2 void ChaChaEightBlocks(const uint32_t* S, uint8_t* Data, size_t Groups) {
  const __m256i R16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                      13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  const __m256i R8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3,
                                     14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
  alignas(32) __m256i O[16];
  for (int I = 0; I < 16; ++I) O[I] = _mm256_set1_epi32(static_cast<int>(S[I]));
  O[12] = _mm256_add_epi32(O[12], _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  for (; Groups > 0; --Groups, Data += 512, O[12] = _mm256_add_epi32(O[12], _mm256_set1_epi32(8))) {
  __m256i X[16];
  for (int I = 0; I < 16; ++I) X[I] = O[I];
  // Unrolled: the compiler then assigns registers round by round instead
  // of shuffling them back at a loop's end, which gained a tenth.
#pragma GCC unroll 10
  for (int R = 0; R < 10; ++R) {
    AX_QR8(X[0], X[4], X[8], X[12]);
    AX_QR8(X[1], X[5], X[9], X[13]);
    AX_QR8(X[2], X[6], X[10], X[14]);
    AX_QR8(X[3], X[7], X[11], X[15]);
    AX_QR8(X[0], X[5], X[10], X[15]);
    AX_QR8(X[1], X[6], X[11], X[12]);
    AX_QR8(X[2], X[7], X[8], X[13]);
    AX_QR8(X[3], X[4], X[9], X[14]);
  }
  for (int I = 0; I < 16; ++I) X[I] = _mm256_add_epi32(X[I], O[I]);
  // Per 128-bit lane, a 4x4 transpose of each group of four words gives
  // blocks 0..3 in the low lanes and 4..7 in the high ones.
  __m256i T[16];
  for (int G = 0; G < 4; ++G) {
    __m256i A = X[4 * G], B = X[4 * G + 1], C = X[4 * G + 2], D = X[4 * G + 3];
    __m256i T0 = _mm256_unpacklo_epi32(A, B), T1 = _mm256_unpacklo_epi32(C, D);
    __m256i T2 = _mm256_unpackhi_epi32(A, B), T3 = _mm256_unpackhi_epi32(C, D);
    T[4 * G + 0] = _mm256_unpacklo_epi64(T0, T1);
    T[4 * G + 1] = _mm256_unpackhi_epi64(T0, T1);
    T[4 * G + 2] = _mm256_unpacklo_epi64(T2, T3);
    T[4 * G + 3] = _mm256_unpackhi_epi64(T2, T3);
  }
  for (int J = 0; J < 4; ++J) {
    // Words 0..7 and 8..15 of blocks J and J + 4.
    __m256i W0 = T[J], W1 = T[4 + J], W2 = T[8 + J], W3 = T[12 + J];
    __m256i Out[4] = {_mm256_permute2x128_si256(W0, W1, 0x20),
                      _mm256_permute2x128_si256(W2, W3, 0x20),
                      _mm256_permute2x128_si256(W0, W1, 0x31),
                      _mm256_permute2x128_si256(W2, W3, 0x31)};
    uint8_t* Dst[4] = {Data + 64 * J, Data + 64 * J + 32, Data + 64 * (J + 4),
                       Data + 64 * (J + 4) + 32};
    for (int K = 0; K < 4; ++K) {
      auto* P = reinterpret_cast<__m256i*>(Dst[K]);
      _mm256_storeu_si256(P, _mm256_xor_si256(_mm256_loadu_si256(P), Out[K]));
    }
  }
  }
}
#undef AX_QR8

// --- Up to four blocks in rows -------------------------------------------------
// A short run (the Poly1305 key block with the first blocks of a short
// message, or the last blocks of a long one) keeps each block's words in
// their rows, as the one-block code does: the rows of two blocks share a
// 256-bit register (one block per 128-bit half), and two such sets are worked
// side by side, so that four blocks take about the time of one. Out receives
// the keystream of blocks S[12] .. S[12] + 3 (the counter wraps as
// IncrementCounter does).

#define AX_ROWS_QR(A, B, C, D, ROTL)                                 \
  A = _mm256_add_epi32(A, B); D = ROTL(_mm256_xor_si256(D, A), 16); \
  C = _mm256_add_epi32(C, D); B = ROTL(_mm256_xor_si256(B, C), 12); \
  A = _mm256_add_epi32(A, B); D = ROTL(_mm256_xor_si256(D, A), 8);  \
  C = _mm256_add_epi32(C, D); B = ROTL(_mm256_xor_si256(B, C), 7)

// Rows A, C and D turned by minus one, one and two words, so that the next
// quarter-rounds work on the diagonals (TA 0x93, TC 0x39), and back (TA 0x39,
// TC 0x93). Row B stays: it is the last one a quarter-round writes and the
// first the next one reads, so a turn of B would lengthen the one chain every
// round waits on, while A, C and D are turned as B is still being computed.
#define AX_ROWS_TURN(A, C, D, TA, TC) \
  A = _mm256_shuffle_epi32(A, TA);    \
  C = _mm256_shuffle_epi32(C, TC);    \
  D = _mm256_shuffle_epi32(D, 0x4E)

// FOUR: blocks S[12] .. S[12] + 3 in two sets side by side; otherwise only
// the first set, blocks S[12] and S[12] + 1, at about half the work.
#define AX_ROWS_BODY(ROTL, FOUR)                                                              \
  const __m256i Row0 = BroadcastRow(S), Row1 = BroadcastRow(S + 4), Row2 = BroadcastRow(S + 8); \
  const __m256i Row3 = _mm256_add_epi32(BroadcastRow(S + 12), _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0)); \
  const __m256i Row3b = _mm256_add_epi32(Row3, _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2));     \
  __m256i A = Row0, B = Row1, C = Row2, D = Row3;                                             \
  __m256i E = Row0, F = Row1, G = Row2, H = Row3b;                                            \
  for (int R = 0; R < 10; ++R) {                                                              \
    AX_ROWS_QR(A, B, C, D, ROTL);                                                             \
    if constexpr (FOUR) { AX_ROWS_QR(E, F, G, H, ROTL); }                                     \
    AX_ROWS_TURN(A, C, D, 0x93, 0x39);                                                        \
    if constexpr (FOUR) { AX_ROWS_TURN(E, G, H, 0x93, 0x39); }                                \
    AX_ROWS_QR(A, B, C, D, ROTL);                                                             \
    if constexpr (FOUR) { AX_ROWS_QR(E, F, G, H, ROTL); }                                     \
    AX_ROWS_TURN(A, C, D, 0x39, 0x93);                                                        \
    if constexpr (FOUR) { AX_ROWS_TURN(E, G, H, 0x39, 0x93); }                                \
  }                                                                                           \
  A = _mm256_add_epi32(A, Row0); B = _mm256_add_epi32(B, Row1);                               \
  C = _mm256_add_epi32(C, Row2); D = _mm256_add_epi32(D, Row3);                               \
  /* Row by row, row A first: it is final half a quarter-round before B,   */                \
  /* and it holds r and the first 16 bytes of keystream, which the work    */                \
  /* after the blocks waits for; a store of A and B together would wait    */                \
  /* for B.                                                                 */                \
  StoreRowPair(Out + 0, A);                                                                   \
  StoreRowPair(Out + 16, B);                                                                  \
  StoreRowPair(Out + 32, C);                                                                  \
  StoreRowPair(Out + 48, D);                                                                  \
  auto* P = reinterpret_cast<__m256i*>(Out);                                                  \
  if constexpr (FOUR) {                                                                       \
    E = _mm256_add_epi32(E, Row0); F = _mm256_add_epi32(F, Row1);                             \
    G = _mm256_add_epi32(G, Row2); H = _mm256_add_epi32(H, Row3b);                            \
    _mm256_storeu_si256(P + 4, _mm256_permute2x128_si256(E, F, 0x20));                        \
    _mm256_storeu_si256(P + 5, _mm256_permute2x128_si256(G, H, 0x20));                        \
    _mm256_storeu_si256(P + 6, _mm256_permute2x128_si256(E, F, 0x31));                        \
    _mm256_storeu_si256(P + 7, _mm256_permute2x128_si256(G, H, 0x31));                        \
  }

// The low half of Row to Out (block S[12]) and the high half 64 bytes on
// (block S[12] + 1).
AX_AVX2 inline void StoreRowPair(uint8_t* Out, __m256i Row) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), _mm256_castsi256_si128(Row));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + 64), _mm256_extracti128_si256(Row, 1));
}

// Words W[0..3] in both halves.
AX_AVX2 inline __m256i BroadcastRow(const uint32_t* W) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(W)));
}

// Rotations by 16 and 8 move whole bytes (one shuffle); the others shift.
AX_AVX2 inline __m256i RotlRows(__m256i X, int N) {
  if (N == 16)
    return _mm256_shuffle_epi8(X, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                                   13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  if (N == 8)
    return _mm256_shuffle_epi8(X, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3,
                                                   14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
  return Rotl256(X, N);
}
#define AX_ROTL_AVX2(X, N) RotlRows(X, N)
AX_AVX2 void ChaChaRowBlocksAvx2(const uint32_t* S, uint8_t* Out) { AX_ROWS_BODY(AX_ROTL_AVX2, true); }
AX_AVX2 void ChaChaRowPairAvx2(const uint32_t* S, uint8_t* Out) { AX_ROWS_BODY(AX_ROTL_AVX2, false); }
#undef AX_ROTL_AVX2

// The same with the AVX-512 rotation, one instruction for every distance.
#define AX_ROTL_AVX512(X, N) _mm256_rol_epi32(X, N)
__attribute__((target("avx2,avx512f,avx512vl"))) void ChaChaRowBlocksAvx512(const uint32_t* S,
                                                                           uint8_t* Out) {
  AX_ROWS_BODY(AX_ROTL_AVX512, true);
}
__attribute__((target("avx2,avx512f,avx512vl"))) void ChaChaRowPairAvx512(const uint32_t* S,
                                                                         uint8_t* Out) {
  AX_ROWS_BODY(AX_ROTL_AVX512, false);
}
#undef AX_ROTL_AVX512
#undef AX_ROWS_BODY
#undef AX_ROWS_TURN

// Eight blocks in rows on AVX-512: each 512-bit register holds one row of
// four blocks (one per 128-bit lane), and two such sets are worked side by
// side, so that a message of up to seven blocks and its Poly1305 key block
// take one pass of the rounds instead of two. Out receives the keystream of
// blocks S[12] .. S[12] + 7 (the counter wraps as IncrementCounter does).
#define AX_ROTL_ZMM(X, N) _mm512_rol_epi32(X, N)
#define AX_ZMM_TURN(A, C, D, TA, TC)             \
  A = _mm512_shuffle_epi32(A, _MM_PERM_ENUM(TA)); \
  C = _mm512_shuffle_epi32(C, _MM_PERM_ENUM(TC)); \
  D = _mm512_shuffle_epi32(D, _MM_PERM_ENUM(0x4E))
#define AX_ZMM_QR(A, B, C, D)                                       \
  A = _mm512_add_epi32(A, B); D = AX_ROTL_ZMM(_mm512_xor_si512(D, A), 16); \
  C = _mm512_add_epi32(C, D); B = AX_ROTL_ZMM(_mm512_xor_si512(B, C), 12); \
  A = _mm512_add_epi32(A, B); D = AX_ROTL_ZMM(_mm512_xor_si512(D, A), 8);  \
  C = _mm512_add_epi32(C, D); B = AX_ROTL_ZMM(_mm512_xor_si512(B, C), 7)

// Rows A, B, C, D of four blocks (one per lane) as the four whole blocks,
// the block in lane K to Out + 64 K.
__attribute__((target("avx512f"))) inline void StoreRowLanes(uint8_t* Out, __m512i A, __m512i B, __m512i C,
                                                             __m512i D) {
  const __m512i AB01 = _mm512_shuffle_i32x4(A, B, 0x44), AB23 = _mm512_shuffle_i32x4(A, B, 0xEE);
  const __m512i CD01 = _mm512_shuffle_i32x4(C, D, 0x44), CD23 = _mm512_shuffle_i32x4(C, D, 0xEE);
  _mm512_storeu_si512(Out, _mm512_shuffle_i32x4(AB01, CD01, 0x88));
  _mm512_storeu_si512(Out + 64, _mm512_shuffle_i32x4(AB01, CD01, 0xDD));
  _mm512_storeu_si512(Out + 128, _mm512_shuffle_i32x4(AB23, CD23, 0x88));
  _mm512_storeu_si512(Out + 192, _mm512_shuffle_i32x4(AB23, CD23, 0xDD));
}

// Words W[0..3] in all four lanes.
__attribute__((target("avx512f"))) inline __m512i BroadcastRowLanes(const uint32_t* W) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(W)));
}

__attribute__((target("avx512f"))) void ChaChaRowEightAvx512(const uint32_t* S, uint8_t* Out) {
  const __m512i Row0 = BroadcastRowLanes(S), Row1 = BroadcastRowLanes(S + 4), Row2 = BroadcastRowLanes(S + 8);
  const __m512i Row3 = _mm512_add_epi32(BroadcastRowLanes(S + 12),
                                        _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  const __m512i Row3b = _mm512_add_epi32(Row3, _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4));
  __m512i A = Row0, B = Row1, C = Row2, D = Row3;
  __m512i E = Row0, F = Row1, G = Row2, H = Row3b;
  for (int R = 0; R < 10; ++R) {
    AX_ZMM_QR(A, B, C, D);
    AX_ZMM_QR(E, F, G, H);
    AX_ZMM_TURN(A, C, D, 0x93, 0x39);
    AX_ZMM_TURN(E, G, H, 0x93, 0x39);
    AX_ZMM_QR(A, B, C, D);
    AX_ZMM_QR(E, F, G, H);
    AX_ZMM_TURN(A, C, D, 0x39, 0x93);
    AX_ZMM_TURN(E, G, H, 0x39, 0x93);
  }
  StoreRowLanes(Out, _mm512_add_epi32(A, Row0), _mm512_add_epi32(B, Row1), _mm512_add_epi32(C, Row2),
                _mm512_add_epi32(D, Row3));
  StoreRowLanes(Out + 256, _mm512_add_epi32(E, Row0), _mm512_add_epi32(F, Row1), _mm512_add_epi32(G, Row2),
                _mm512_add_epi32(H, Row3b));
}
#undef AX_ZMM_QR
#undef AX_ZMM_TURN
#undef AX_ROTL_ZMM
#undef AX_ROWS_QR

#define AX_AVX512 __attribute__((target("avx512f")))

#define AX_QR16(A, B, C, D)                                                          \
  A = _mm512_add_epi32(A, B); D = _mm512_rol_epi32(_mm512_xor_si512(D, A), 16);     \
  C = _mm512_add_epi32(C, D); B = _mm512_rol_epi32(_mm512_xor_si512(B, C), 12);     \
  A = _mm512_add_epi32(A, B); D = _mm512_rol_epi32(_mm512_xor_si512(D, A), 8);      \
  C = _mm512_add_epi32(C, D); B = _mm512_rol_epi32(_mm512_xor_si512(B, C), 7)

// Sixteen blocks (counter S[12] .. S[12] + 15) XORed into 1024 bytes of Data.
AX_AVX512 void ChaChaSixteenBlocks(const uint32_t* S, uint8_t* Data) {
  __m512i X[16], O[16];
  for (int I = 0; I < 16; ++I) O[I] = _mm512_set1_epi32(static_cast<int>(S[I]));
  O[12] = _mm512_add_epi32(
      O[12], _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  for (int I = 0; I < 16; ++I) X[I] = O[I];
  for (int R = 0; R < 10; ++R) {
    AX_QR16(X[0], X[4], X[8], X[12]);
    AX_QR16(X[1], X[5], X[9], X[13]);
    AX_QR16(X[2], X[6], X[10], X[14]);
    AX_QR16(X[3], X[7], X[11], X[15]);
    AX_QR16(X[0], X[5], X[10], X[15]);
    AX_QR16(X[1], X[6], X[11], X[12]);
    AX_QR16(X[2], X[7], X[8], X[13]);
    AX_QR16(X[3], X[4], X[9], X[14]);
  }
  for (int I = 0; I < 16; ++I) X[I] = _mm512_add_epi32(X[I], O[I]);
  // Per 128-bit lane, a 4x4 transpose of each group of four words: T[4G+J]
  // holds words 4G..4G+3 of blocks J, J+4, J+8 and J+12, one per lane.
  __m512i T[16];
  for (int G = 0; G < 4; ++G) {
    __m512i A = X[4 * G], B = X[4 * G + 1], C = X[4 * G + 2], D = X[4 * G + 3];
    __m512i T0 = _mm512_unpacklo_epi32(A, B), T1 = _mm512_unpacklo_epi32(C, D);
    __m512i T2 = _mm512_unpackhi_epi32(A, B), T3 = _mm512_unpackhi_epi32(C, D);
    T[4 * G + 0] = _mm512_unpacklo_epi64(T0, T1);
    T[4 * G + 1] = _mm512_unpackhi_epi64(T0, T1);
    T[4 * G + 2] = _mm512_unpacklo_epi64(T2, T3);
    T[4 * G + 3] = _mm512_unpackhi_epi64(T2, T3);
  }
  // Then a transpose of the lanes of T[J], T[4+J], T[8+J], T[12+J] gives
  // the whole blocks J, J+4, J+8 and J+12.
  for (int J = 0; J < 4; ++J) {
    __m512i P0 = _mm512_shuffle_i32x4(T[J], T[4 + J], 0x44);   // A0 A1 B0 B1
    __m512i P1 = _mm512_shuffle_i32x4(T[J], T[4 + J], 0xEE);   // A2 A3 B2 B3
    __m512i Q0 = _mm512_shuffle_i32x4(T[8 + J], T[12 + J], 0x44);
    __m512i Q1 = _mm512_shuffle_i32x4(T[8 + J], T[12 + J], 0xEE);
    __m512i Out[4] = {_mm512_shuffle_i32x4(P0, Q0, 0x88), _mm512_shuffle_i32x4(P0, Q0, 0xDD),
                      _mm512_shuffle_i32x4(P1, Q1, 0x88), _mm512_shuffle_i32x4(P1, Q1, 0xDD)};
    for (int L = 0; L < 4; ++L) {
      uint8_t* P = Data + 64 * (J + 4 * L);
      _mm512_storeu_si512(P, _mm512_xor_si512(_mm512_loadu_si512(P), Out[L]));
    }
  }
}
#undef AX_QR16

bool CpuHasAvx2() noexcept {
  static const bool Has = CpuHas(TCpuFeature::Avx2);
  return Has;
}
bool CpuHasAvx512() noexcept {
  static const bool Has = CpuHas(TCpuFeature::Avx512f);
  return Has;
}
bool CpuHasIfma() noexcept {
  static const bool Has = CpuHas(TCpuFeature::Avx512f) && CpuHas(TCpuFeature::Avx512ifma);
  return Has;
}
bool CpuHasAvx512Rows() noexcept {
  static const bool Has = CpuHas(TCpuFeature::Avx512f) && CpuHas(TCpuFeature::Avx512vl);
  return Has;
}

// Whether short runs go through the row code (it needs AVX2); without it
// they take the one-block code.
bool RowsAvailable() noexcept { return CipherAccelerationEnabled() && CpuHasAvx2(); }

// The keystream of blocks S[12] .. S[12] + 3 into Out (256 bytes).
void ChaChaRowBlocks(const uint32_t* S, uint8_t* Out) {
  if (CpuHasAvx512Rows())
    ChaChaRowBlocksAvx512(S, Out);
  else
    ChaChaRowBlocksAvx2(S, Out);
}

// The most start blocks one pass of the row code gives.
uint32_t StartBlocksMost() noexcept { return CpuHasAvx512() ? 8 : 4; }

// The keystream of blocks S[12] and S[12] + 1 into Out (128 bytes).
void ChaChaRowPair(const uint32_t* S, uint8_t* Out) {
  if (CpuHasAvx512Rows())
    ChaChaRowPairAvx512(S, Out);
  else
    ChaChaRowPairAvx2(S, Out);
}

// Data ^= Key over Count bytes.
inline void XorStream(uint8_t* Data, const uint8_t* Key, size_t Count) noexcept {
  size_t I = 0;
  for (; I + 16 <= Count; I += 16) {
    auto* P = reinterpret_cast<__m128i*>(Data + I);
    _mm_storeu_si128(P, _mm_xor_si128(_mm_loadu_si128(P),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(Key + I))));
  }
  for (; I < Count; ++I) Data[I] ^= Key[I];
}

// XORs the keystream of whole blocks into Data with the vector units,
// stepping the block counter (word 12) of State as IncrementCounter does;
// returns the number of blocks done. Sixteen at a time with AVX-512, eight
// with AVX2, and then, where there is no AVX2, four at a time (the row code
// does the rest better where there is).
size_t ChaCha20XorBlocks(uint8_t* State, uint8_t* Data, size_t Blocks) {
  uint32_t S[16];
  for (int I = 0; I < 16; ++I) S[I] = ReadUInt32(State, 4 * I);
  size_t Done = 0;
  if (CpuHasAvx512())
    for (; Blocks - Done >= 16; Done += 16, S[12] += 16) ChaChaSixteenBlocks(S, Data + 64 * Done);
  if (CpuHasAvx2()) {
    if (Blocks - Done >= 8) {
      const size_t Groups = (Blocks - Done) / 8;
      ChaChaEightBlocks(S, Data + 64 * Done, Groups);
      Done += 8 * Groups;
      S[12] += uint32_t(8 * Groups);
    }
  } else {
    for (; Blocks - Done >= 4; Done += 4, S[12] += 4) ChaChaFourBlocks(S, Data + 64 * Done);
  }
  WriteUInt32(S[12], State, 48);
  std::memset(S, 0, sizeof S);
  return Done;
}

// --- Poly1305, four blocks at once --------------------------------------------
// Four accumulators in 26-bit limbs, one per 64-bit lane: each lane takes
// one block of every group of four and is multiplied by r^4 after each
// group, except after the last, when each lane is multiplied by r to the
// power of its block's distance from the end. Their sum is the Horner
// evaluation over all the blocks.

constexpr uint64_t kMask26 = 0x3FFFFFF;

// Out := A * R (mod 2^130 - 5), limbs carried to 26 bits (the second one may
// keep a few bits more).
void PolyMul26(const uint64_t* A, const uint64_t* R, uint64_t* Out) {
  const uint64_t S1 = R[1] * 5, S2 = R[2] * 5, S3 = R[3] * 5, S4 = R[4] * 5;
  uint64_t D0 = A[0] * R[0] + A[1] * S4 + A[2] * S3 + A[3] * S2 + A[4] * S1;
  uint64_t D1 = A[0] * R[1] + A[1] * R[0] + A[2] * S4 + A[3] * S3 + A[4] * S2;
  uint64_t D2 = A[0] * R[2] + A[1] * R[1] + A[2] * R[0] + A[3] * S4 + A[4] * S3;
  uint64_t D3 = A[0] * R[3] + A[1] * R[2] + A[2] * R[1] + A[3] * R[0] + A[4] * S4;
  uint64_t D4 = A[0] * R[4] + A[1] * R[3] + A[2] * R[2] + A[3] * R[1] + A[4] * R[0];
  D1 += D0 >> 26; D0 &= kMask26;
  D2 += D1 >> 26; D1 &= kMask26;
  D3 += D2 >> 26; D2 &= kMask26;
  D4 += D3 >> 26; D3 &= kMask26;
  D0 += (D4 >> 26) * 5; D4 &= kMask26;
  D1 += D0 >> 26; D0 &= kMask26;
  Out[0] = D0; Out[1] = D1; Out[2] = D2; Out[3] = D3; Out[4] = D4;
}

// H := H * R lane by lane, with S = 5 R; limbs carried as in PolyMul26.
AX_AVX2 inline void PolyMulLanes(__m256i* H, const __m256i* R, const __m256i* S) {
  const __m256i M = _mm256_set1_epi64x(kMask26);
#define AX_MUL _mm256_mul_epu32
  __m256i D0 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(AX_MUL(H[0], R[0]), AX_MUL(H[1], S[4])),
                       _mm256_add_epi64(AX_MUL(H[2], S[3]), AX_MUL(H[3], S[2]))),
      AX_MUL(H[4], S[1]));
  __m256i D1 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(AX_MUL(H[0], R[1]), AX_MUL(H[1], R[0])),
                       _mm256_add_epi64(AX_MUL(H[2], S[4]), AX_MUL(H[3], S[3]))),
      AX_MUL(H[4], S[2]));
  __m256i D2 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(AX_MUL(H[0], R[2]), AX_MUL(H[1], R[1])),
                       _mm256_add_epi64(AX_MUL(H[2], R[0]), AX_MUL(H[3], S[4]))),
      AX_MUL(H[4], S[3]));
  __m256i D3 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(AX_MUL(H[0], R[3]), AX_MUL(H[1], R[2])),
                       _mm256_add_epi64(AX_MUL(H[2], R[1]), AX_MUL(H[3], R[0]))),
      AX_MUL(H[4], S[4]));
  __m256i D4 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(AX_MUL(H[0], R[4]), AX_MUL(H[1], R[3])),
                       _mm256_add_epi64(AX_MUL(H[2], R[2]), AX_MUL(H[3], R[1]))),
      AX_MUL(H[4], R[0]));
#undef AX_MUL
  // Two carry chains side by side, 0 -> 1 -> 2 -> 3 -> 4 and 3 -> 4 -> 0
  // -> 1, so that each is half as long; every limb ends within a few bits
  // of 26.
  D1 = _mm256_add_epi64(D1, _mm256_srli_epi64(D0, 26)); D0 = _mm256_and_si256(D0, M);
  D4 = _mm256_add_epi64(D4, _mm256_srli_epi64(D3, 26)); D3 = _mm256_and_si256(D3, M);
  D2 = _mm256_add_epi64(D2, _mm256_srli_epi64(D1, 26)); D1 = _mm256_and_si256(D1, M);
  const __m256i C = _mm256_srli_epi64(D4, 26);
  D4 = _mm256_and_si256(D4, M);
  D0 = _mm256_add_epi64(D0, _mm256_add_epi64(C, _mm256_slli_epi64(C, 2)));  // + 5 C
  D3 = _mm256_add_epi64(D3, _mm256_srli_epi64(D2, 26)); D2 = _mm256_and_si256(D2, M);
  D1 = _mm256_add_epi64(D1, _mm256_srli_epi64(D0, 26)); D0 = _mm256_and_si256(D0, M);
  D4 = _mm256_add_epi64(D4, _mm256_srli_epi64(D3, 26)); D3 = _mm256_and_si256(D3, M);
  H[0] = D0; H[1] = D1; H[2] = D2; H[3] = D3; H[4] = D4;
}

// Acc += the four blocks at Data, split into 26-bit limbs with the 2^128
// bit set: blocks 0, 2, 1 and 3 in lanes 0..3 (the order the unpacking
// gives within each 128-bit half).
AX_AVX2 inline void PolyAddBlocks(__m256i* Acc, const uint8_t* Data) {
  const __m256i M = _mm256_set1_epi64x(kMask26);
  const __m256i Top = _mm256_set1_epi64x(1 << 24);
  const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Data));
  const __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Data + 32));
  // The low and high halves of blocks 0, 2, 1 and 3.
  const __m256i Lo = _mm256_unpacklo_epi64(A, B);
  const __m256i Hi = _mm256_unpackhi_epi64(A, B);
  Acc[0] = _mm256_add_epi64(Acc[0], _mm256_and_si256(Lo, M));
  Acc[1] = _mm256_add_epi64(Acc[1], _mm256_and_si256(_mm256_srli_epi64(Lo, 26), M));
  Acc[2] = _mm256_add_epi64(
      Acc[2],
      _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(Lo, 52), _mm256_slli_epi64(Hi, 12)), M));
  Acc[3] = _mm256_add_epi64(Acc[3], _mm256_and_si256(_mm256_srli_epi64(Hi, 14), M));
  Acc[4] = _mm256_add_epi64(Acc[4], _mm256_or_si256(_mm256_srli_epi64(Hi, 40), Top));
}

// The multipliers of four lanes: R (and S = 5 R) with power Pow[Lane[k]] in
// lane k.
AX_AVX2 inline void PolyLanePowers(const uint64_t (*Pow)[5], const int (&Lane)[4], __m256i* R,
                                   __m256i* S) {
  const __m256i Five = _mm256_set1_epi64x(5);
  for (int I = 0; I < 5; ++I) {
    R[I] = _mm256_set_epi64x(
        static_cast<int64_t>(Pow[Lane[3]][I]), static_cast<int64_t>(Pow[Lane[2]][I]),
        static_cast<int64_t>(Pow[Lane[1]][I]), static_cast<int64_t>(Pow[Lane[0]][I]));
    S[I] = _mm256_mul_epu32(R[I], Five);
  }
}

// H := Sum, its limbs carried back to 26 bits (the second one may keep a few
// bits more).
inline void PolyCarry(uint64_t* Sum, uint32_t* H) {
  Sum[1] += Sum[0] >> 26; Sum[0] &= kMask26;
  Sum[2] += Sum[1] >> 26; Sum[1] &= kMask26;
  Sum[3] += Sum[2] >> 26; Sum[2] &= kMask26;
  Sum[4] += Sum[3] >> 26; Sum[3] &= kMask26;
  Sum[0] += (Sum[4] >> 26) * 5; Sum[4] &= kMask26;
  Sum[1] += Sum[0] >> 26; Sum[0] &= kMask26;
  for (int I = 0; I < 5; ++I) H[I] = static_cast<uint32_t>(Sum[I]);
}

// H := the sum of the lanes of Acc, its limbs carried back to 26 bits (the
// second one may keep a few bits more).
AX_AVX2 void PolyFoldLanes(const __m256i* Acc, uint32_t* H) {
  uint64_t Sum[5];
  for (int I = 0; I < 5; ++I) {
    alignas(32) uint64_t L[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(L), Acc[I]);
    Sum[I] = L[0] + L[1] + L[2] + L[3];
  }
  PolyCarry(Sum, H);
}

// Absorbs Groups x 64 bytes (whole blocks, each with the 2^128 bit) into the
// accumulator H (five 26-bit limbs); Pow holds r, r^2, r^3 and r^4.
AX_AVX2 void PolyFourLanes(uint32_t* H, const uint64_t (*Pow)[5], const uint8_t* Data,
                           size_t Groups) {
  __m256i Acc[5];
  // The multipliers R and S = 5 R after each group but the last, and after
  // the last, where blocks 0, 2, 1 and 3 are 4, 2, 3 and 1 blocks from the
  // end.
  alignas(32) __m256i RS[2][10];
  PolyLanePowers(Pow, {3, 3, 3, 3}, RS[0], RS[0] + 5);
  PolyLanePowers(Pow, {3, 1, 2, 0}, RS[1], RS[1] + 5);
  for (int I = 0; I < 5; ++I) Acc[I] = _mm256_set_epi64x(0, 0, 0, H[I]);
  for (size_t G = 0; G < Groups; ++G, Data += 64) {
    PolyAddBlocks(Acc, Data);
    const __m256i* M = RS[G + 1 == Groups];
    // The multipliers are read from memory by each product rather than
    // held in registers, which leaves the registers to the accumulators
    // and the products (the compiler otherwise spills those).
    asm("" : "+r"(M));
    PolyMulLanes(Acc, M, M + 5);
  }
  PolyFoldLanes(Acc, H);
}

// --- Poly1305, eight blocks at once ------------------------------------------
// The same over eight 64-bit lanes of the 512-bit registers: each group of 128
// bytes puts blocks 0, 4, 1, 5, 2, 6, 3 and 7 in lanes 0..7 (the order the
// unpacking gives), multiplied by r^8 after each group and, after the last,
// each by r to the power of its distance from the end.

AX_AVX512 inline void PolyMulLanes8(__m512i* H, const __m512i* R, const __m512i* S) {
  const __m512i M = _mm512_set1_epi64(kMask26);
#define AX_MUL _mm512_mul_epu32
#define AX_ADD _mm512_add_epi64
  __m512i D0 = AX_ADD(AX_ADD(AX_ADD(AX_MUL(H[0], R[0]), AX_MUL(H[1], S[4])),
                             AX_ADD(AX_MUL(H[2], S[3]), AX_MUL(H[3], S[2]))),
                      AX_MUL(H[4], S[1]));
  __m512i D1 = AX_ADD(AX_ADD(AX_ADD(AX_MUL(H[0], R[1]), AX_MUL(H[1], R[0])),
                             AX_ADD(AX_MUL(H[2], S[4]), AX_MUL(H[3], S[3]))),
                      AX_MUL(H[4], S[2]));
  __m512i D2 = AX_ADD(AX_ADD(AX_ADD(AX_MUL(H[0], R[2]), AX_MUL(H[1], R[1])),
                             AX_ADD(AX_MUL(H[2], R[0]), AX_MUL(H[3], S[4]))),
                      AX_MUL(H[4], S[3]));
  __m512i D3 = AX_ADD(AX_ADD(AX_ADD(AX_MUL(H[0], R[3]), AX_MUL(H[1], R[2])),
                             AX_ADD(AX_MUL(H[2], R[1]), AX_MUL(H[3], R[0]))),
                      AX_MUL(H[4], S[4]));
  __m512i D4 = AX_ADD(AX_ADD(AX_ADD(AX_MUL(H[0], R[4]), AX_MUL(H[1], R[3])),
                             AX_ADD(AX_MUL(H[2], R[2]), AX_MUL(H[3], R[1]))),
                      AX_MUL(H[4], R[0]));
  D1 = AX_ADD(D1, _mm512_srli_epi64(D0, 26)); D0 = _mm512_and_si512(D0, M);
  D2 = AX_ADD(D2, _mm512_srli_epi64(D1, 26)); D1 = _mm512_and_si512(D1, M);
  D3 = AX_ADD(D3, _mm512_srli_epi64(D2, 26)); D2 = _mm512_and_si512(D2, M);
  D4 = AX_ADD(D4, _mm512_srli_epi64(D3, 26)); D3 = _mm512_and_si512(D3, M);
  __m512i C = _mm512_srli_epi64(D4, 26);
  D4 = _mm512_and_si512(D4, M);
  D0 = AX_ADD(D0, AX_ADD(C, _mm512_slli_epi64(C, 2)));  // + 5 C
  D1 = AX_ADD(D1, _mm512_srli_epi64(D0, 26)); D0 = _mm512_and_si512(D0, M);
#undef AX_ADD
#undef AX_MUL
  H[0] = D0; H[1] = D1; H[2] = D2; H[3] = D3; H[4] = D4;
}

// The multipliers of eight lanes: power Pow[Lane[k]] in lane k, S = 5 R.
AX_AVX512 inline void PolyLanePowers8(const uint64_t (*Pow)[5], const int (&Lane)[8], __m512i* R,
                                      __m512i* S) {
  for (int I = 0; I < 5; ++I) {
    alignas(64) uint64_t V[8];
    for (int K = 0; K < 8; ++K) V[K] = Pow[Lane[K]][I];
    R[I] = _mm512_load_si512(V);
    S[I] = _mm512_add_epi64(R[I], _mm512_slli_epi64(R[I], 2));
  }
}

// The low and high 64-bit halves of the eight blocks at Data, blocks 0, 4,
// 1, 5, 2, 6, 3 and 7 in lanes 0..7 (the order the unpacking gives).
AX_AVX512 inline void EightBlockHalves(const uint8_t* Data, __m512i& Lo, __m512i& Hi) {
  const __m512i A = _mm512_loadu_si512(Data);
  const __m512i B = _mm512_loadu_si512(Data + 64);
  Lo = _mm512_unpacklo_epi64(A, B);
  Hi = _mm512_unpackhi_epi64(A, B);
}

// Absorbs Groups x 128 bytes into H as PolyFourLanes does.
AX_AVX512 void PolyEightLanes(uint32_t* H, const uint64_t (*Pow)[5], const uint8_t* Data,
                              size_t Groups) {
  const __m512i M = _mm512_set1_epi64(kMask26);
  const __m512i Top = _mm512_set1_epi64(1 << 24);
  __m512i R8[5], S8[5], RF[5], SF[5], Acc[5];
  PolyLanePowers8(Pow, {7, 7, 7, 7, 7, 7, 7, 7}, R8, S8);
  PolyLanePowers8(Pow, {7, 3, 6, 2, 5, 1, 4, 0}, RF, SF);
  for (int I = 0; I < 5; ++I) Acc[I] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, H[I]);
  for (size_t G = 0; G < Groups; ++G, Data += 128) {
    __m512i Lo, Hi;
    EightBlockHalves(Data, Lo, Hi);
    Acc[0] = _mm512_add_epi64(Acc[0], _mm512_and_si512(Lo, M));
    Acc[1] = _mm512_add_epi64(Acc[1], _mm512_and_si512(_mm512_srli_epi64(Lo, 26), M));
    Acc[2] = _mm512_add_epi64(
        Acc[2],
        _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(Lo, 52), _mm512_slli_epi64(Hi, 12)),
                         M));
    Acc[3] = _mm512_add_epi64(Acc[3], _mm512_and_si512(_mm512_srli_epi64(Hi, 14), M));
    Acc[4] = _mm512_add_epi64(Acc[4], _mm512_or_si512(_mm512_srli_epi64(Hi, 40), Top));
    if (G + 1 < Groups)
      PolyMulLanes8(Acc, R8, S8);
    else
      PolyMulLanes8(Acc, RF, SF);
  }
  uint64_t Sum[5];
  for (int I = 0; I < 5; ++I) Sum[I] = static_cast<uint64_t>(_mm512_reduce_add_epi64(Acc[I]));
  PolyCarry(Sum, H);
}

// --- Poly1305, eight blocks at once on 44-bit limbs ----------------------------
// The same lanes as PolyEightLanes where the processor multiplies 52-bit
// numbers and adds the low or the high half of the product in one
// instruction: each lane holds h in three limbs of 44, 44 and 42 bits, so a
// product takes nine such multiplications for each half instead of 25. A
// limb product lands in two halves, the low 52 bits and the bits from 2^52 on
// (the latter 2^8 times the next limb's weight); the limbs of r above the
// first come back from 2^132 times 20 (2^130 = 5 mod p), and the high half of
// the top product from 2^140 times 5 * 2^10.

#define AX_IFMA __attribute__((target("avx512f,avx512ifma")))

constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t(1) << 42) - 1;

// X in 26-bit limbs (the limbs may run a few bits over) as 44-bit limbs of
// the same number, the top one taking whatever is above 2^88.
inline void Limbs26To44(const uint64_t* X, uint64_t* Out) {
  // The number may reach 2^130, past 128 bits: the top limb joins apart.
  using u128 = unsigned __int128;
  const u128 Low = u128(X[0]) + (u128(X[1]) << 26) + (u128(X[2]) << 52) + (u128(X[3]) << 78);
  Out[0] = static_cast<uint64_t>(Low) & kMask44;
  Out[1] = static_cast<uint64_t>(Low >> 44) & kMask44;
  Out[2] = static_cast<uint64_t>(Low >> 88) + (X[4] << 16);
}

// H := H * R lane by lane, with S = 20 R; the limbs leave below 2^44 + 2^16,
// 2^44 and 2^42.
AX_IFMA inline void PolyMulLanes44(__m512i* H, const __m512i* R, const __m512i* S) {
  const __m512i Z = _mm512_setzero_si512();
  const __m512i M44 = _mm512_set1_epi64(kMask44), M42 = _mm512_set1_epi64(kMask42);
#define AX_LO _mm512_madd52lo_epu64
#define AX_HI _mm512_madd52hi_epu64
  __m512i L0 = AX_LO(AX_LO(AX_LO(Z, H[0], R[0]), H[1], S[2]), H[2], S[1]);
  __m512i L1 = AX_LO(AX_LO(AX_LO(Z, H[0], R[1]), H[1], R[0]), H[2], S[2]);
  __m512i L2 = AX_LO(AX_LO(AX_LO(Z, H[0], R[2]), H[1], R[1]), H[2], R[0]);
  const __m512i U0 = AX_HI(AX_HI(AX_HI(Z, H[0], R[0]), H[1], S[2]), H[2], S[1]);
  const __m512i U1 = AX_HI(AX_HI(AX_HI(Z, H[0], R[1]), H[1], R[0]), H[2], S[2]);
  const __m512i U2 = AX_HI(AX_HI(AX_HI(Z, H[0], R[2]), H[1], R[1]), H[2], R[0]);
#undef AX_HI
#undef AX_LO
  L0 = _mm512_add_epi64(L0, _mm512_add_epi64(_mm512_slli_epi64(U2, 12), _mm512_slli_epi64(U2, 10)));
  L1 = _mm512_add_epi64(L1, _mm512_slli_epi64(U0, 8));
  L2 = _mm512_add_epi64(L2, _mm512_slli_epi64(U1, 8));
  L1 = _mm512_add_epi64(L1, _mm512_srli_epi64(L0, 44)); L0 = _mm512_and_si512(L0, M44);
  L2 = _mm512_add_epi64(L2, _mm512_srli_epi64(L1, 44)); L1 = _mm512_and_si512(L1, M44);
  const __m512i C = _mm512_srli_epi64(L2, 42);
  L2 = _mm512_and_si512(L2, M42);
  H[0] = _mm512_add_epi64(L0, _mm512_add_epi64(C, _mm512_slli_epi64(C, 2)));  // + 5 C
  H[1] = L1;
  H[2] = L2;
}

// The multipliers of eight lanes on 44-bit limbs: power Pow[Lane[k]] in lane
// k, S = 20 R.
AX_IFMA inline void PolyLanePowers44(const uint64_t (*Pow)[5], const int (&Lane)[8], __m512i* R,
                                     __m512i* S) {
  alignas(64) uint64_t V[3][8];
  for (int K = 0; K < 8; ++K) {
    uint64_t L[3];
    Limbs26To44(Pow[Lane[K]], L);
    for (int I = 0; I < 3; ++I) V[I][K] = L[I];
  }
  for (int I = 0; I < 3; ++I) {
    R[I] = _mm512_load_si512(V[I]);
    S[I] = _mm512_add_epi64(_mm512_slli_epi64(R[I], 4), _mm512_slli_epi64(R[I], 2));
  }
}

// Absorbs Groups x 128 bytes into H (five 26-bit limbs) as PolyEightLanes
// does; Pow holds r to r^8.
AX_IFMA void PolyEightLanes44(uint32_t* H, const uint64_t (*Pow)[5], const uint8_t* Data,
                              size_t Groups) {
  const __m512i M44 = _mm512_set1_epi64(kMask44);
  const __m512i Top = _mm512_set1_epi64(uint64_t(1) << 40);
  __m512i R8[3], S8[3], RF[3], SF[3], Acc[3];
  PolyLanePowers44(Pow, {7, 7, 7, 7, 7, 7, 7, 7}, R8, S8);
  PolyLanePowers44(Pow, {7, 3, 6, 2, 5, 1, 4, 0}, RF, SF);
  {
    const uint64_t H26[5] = {H[0], H[1], H[2], H[3], H[4]};
    uint64_t H44[3];
    Limbs26To44(H26, H44);
    for (int I = 0; I < 3; ++I) Acc[I] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(H44[I]));
  }
  for (size_t G = 0; G < Groups; ++G, Data += 128) {
    __m512i Lo, Hi;
    EightBlockHalves(Data, Lo, Hi);
    Acc[0] = _mm512_add_epi64(Acc[0], _mm512_and_si512(Lo, M44));
    Acc[1] = _mm512_add_epi64(
        Acc[1],
        _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(Lo, 44), _mm512_slli_epi64(Hi, 20)), M44));
    Acc[2] = _mm512_add_epi64(Acc[2], _mm512_or_si512(_mm512_srli_epi64(Hi, 24), Top));
    if (G + 1 < Groups)
      PolyMulLanes44(Acc, R8, S8);
    else
      PolyMulLanes44(Acc, RF, SF);
  }
  // The lanes' sum (below 2^48 a limb), carried to limbs below 2^44,
  // 2^44 + 2^4 and 2^42, then back to 26-bit limbs.
  uint64_t S[3];
  for (int I = 0; I < 3; ++I) S[I] = static_cast<uint64_t>(_mm512_reduce_add_epi64(Acc[I]));
  S[1] += S[0] >> 44; S[0] &= kMask44;
  S[2] += S[1] >> 44; S[1] &= kMask44;
  S[0] += (S[2] >> 42) * 5; S[2] &= kMask42;
  S[1] += S[0] >> 44; S[0] &= kMask44;
  // The limbs of 2^0 and 2^44 (below 2^89 together), then those of 2^88.
  using u128 = unsigned __int128;
  const u128 Low = u128(S[0]) + (u128(S[1]) << 44);
  uint64_t Sum[5] = {static_cast<uint64_t>(Low) & kMask26,
                     static_cast<uint64_t>(Low >> 26) & kMask26,
                     static_cast<uint64_t>(Low >> 52) & kMask26,
                     static_cast<uint64_t>(Low >> 78) + ((S[2] & 0xFFFF) << 10), S[2] >> 16};
  PolyCarry(Sum, H);
}

#undef AX_IFMA
#undef AX_AVX512
#undef AX_AVX2

// The Count (below 16) bytes at Data as a little-endian number in Lo and Hi,
// zero above them. Read in place, in pieces that lie within the bytes,
// rather than copied into a padded block: reading a block just written in
// smaller stores waits for those stores to reach the cache.
inline void ShortBlock(const uint8_t* Data, size_t Count, uint64_t& Lo, uint64_t& Hi) noexcept {
  Lo = Hi = 0;
  if (Count >= 8) {
    Lo = ReadUInt64(Data, 0);
    // Bytes 8 .. Count - 1 end the eight bytes that end where the data does.
    if (Count > 8) Hi = ReadUInt64(Data + Count - 8, 0) >> (8 * (16 - Count));
  } else if (Count >= 4) {
    Lo = ReadUInt32(Data, 0) | (uint64_t(ReadUInt32(Data + Count - 4, 0)) >> (8 * (8 - Count)) << 32);
  } else if (Count > 0) {
    // One, two or three bytes: the first, the middle and the last.
    Lo = uint64_t(Data[0]) | uint64_t(Data[Count / 2]) << (8 * (Count / 2)) |
         uint64_t(Data[Count - 1]) << (8 * (Count - 1));
  }
}

// The accumulator rests in FH as a number in radix 2^32 (FH[0] least
// significant), kept below 2^131 between calls, so that the one-block
// code reads and writes it as three 64-bit words, h = H0 + H1.2^64 + H2.2^128.
inline void LoadAccumulator(const uint32_t* H, uint64_t& H0, uint64_t& H1, uint64_t& H2) noexcept {
  H0 = H[0] | uint64_t(H[1]) << 32;
  H1 = H[2] | uint64_t(H[3]) << 32;
  H2 = H[4];
}
inline void StoreAccumulator(uint32_t* H, uint64_t H0, uint64_t H1, uint64_t H2) noexcept {
  H[0] = static_cast<uint32_t>(H0);
  H[1] = static_cast<uint32_t>(H0 >> 32);
  H[2] = static_cast<uint32_t>(H1);
  H[3] = static_cast<uint32_t>(H1 >> 32);
  H[4] = static_cast<uint32_t>(H2);
}

// The same number as the five 26-bit limbs the vector lanes take (H2 below
// 8, so that the top limb stays below 2^27), and back from their limbs,
// which may carry a little over 26 bits each.
inline void WordsToLimbs26(uint64_t H0, uint64_t H1, uint64_t H2, uint32_t* L) noexcept {
  L[0] = static_cast<uint32_t>(H0 & 0x3FFFFFF);
  L[1] = static_cast<uint32_t>((H0 >> 26) & 0x3FFFFFF);
  L[2] = static_cast<uint32_t>(((H0 >> 52) | (H1 << 12)) & 0x3FFFFFF);
  L[3] = static_cast<uint32_t>((H1 >> 14) & 0x3FFFFFF);
  L[4] = static_cast<uint32_t>((H1 >> 40) | (H2 << 24));
}
inline void Limbs26ToWords(const uint32_t* L, uint64_t& H0, uint64_t& H1, uint64_t& H2) noexcept {
  using u128 = unsigned __int128;
  // The top limb is split so that the 128-bit sum cannot overflow.
  const u128 A = u128(L[0]) + (u128(L[1]) << 26) + (u128(L[2]) << 52) + (u128(L[3]) << 78);
  const u128 B = A + (u128(L[4] & 0xFFFFFF) << 104);
  H0 = static_cast<uint64_t>(B);
  H1 = static_cast<uint64_t>(B >> 64);
  H2 = (L[4] >> 24) + (B < A ? 1 : 0);
}

// One block M0 + M1.2^64 + TopBit.2^128 absorbed: h := (h + block) * r,
// partly reduced. With r = R0 + R1.2^64 and S1 = R1 + R1/4 (the clamping
// makes R0 and R1 below 2^60 and R1 a multiple of 4, so that R1.2^128 = S1
// (mod 2^130 - 5)), the products below stay within 128 bits while H2 is
// below 8 on entry, and H2 leaves at most 4. The carries go through the
// add-with-carry intrinsic: sums of 128-bit values here were compiled into
// stores and reloads of their halves.
inline void PolyBlock(uint64_t& H0, uint64_t& H1, uint64_t& H2, uint64_t M0, uint64_t M1,
                      uint64_t TopBit, uint64_t R0, uint64_t R1, uint64_t S1) noexcept {
  using u128 = unsigned __int128;
  unsigned long long L0, L1;
  unsigned char Carry = _addcarry_u64(0, H0, M0, &L0);
  Carry = _addcarry_u64(Carry, H1, M1, &L1);
  const uint64_t T = H2 + TopBit + Carry;
  const u128 W0 = u128(L0) * R0 + u128(L1) * S1;
  const u128 W1 = u128(L0) * R1 + u128(L1) * R0 + T * S1 + static_cast<uint64_t>(W0 >> 64);
  const uint64_t W2 = T * R0 + static_cast<uint64_t>(W1 >> 64);
  // Bits from 2^130 up come back times 5.
  const uint64_t Fold = (W2 >> 2) + (W2 & ~uint64_t(3));
  Carry = _addcarry_u64(0, static_cast<uint64_t>(W0), Fold, &L0);
  Carry = _addcarry_u64(Carry, static_cast<uint64_t>(W1), 0, &L1);
  H0 = L0;
  H1 = L1;
  H2 = (W2 & 3) + Carry;
}

// r as two 64-bit words, and S1 = R1 + R1/4 (see PolyBlock).
inline void PolyKeyWords(const uint32_t* R, uint64_t& R0, uint64_t& R1, uint64_t& S1) noexcept {
  R0 = R[0] | (uint64_t(R[1]) << 32);
  R1 = R[2] | (uint64_t(R[3]) << 32);
  S1 = R1 + (R1 >> 2);
}

// The tag from the accumulator (H2 below 8) and s (four 32-bit words):
// bits from 2^130 up come back times 5, which leaves h below 2^130 + 2^64
// and so below 2p; then h - p where h + 5 reaches 2^130, chosen by mask;
// then + s mod 2^128, little-endian.
inline void PolyTag(uint64_t H0, uint64_t H1, uint64_t H2, const uint32_t* S, uint8_t* Tag) noexcept {
  using u128 = unsigned __int128;
  u128 D = u128(H0) + (H2 >> 2) * 5;
  H0 = static_cast<uint64_t>(D);
  D = u128(H1) + static_cast<uint64_t>(D >> 64);
  H1 = static_cast<uint64_t>(D);
  H2 = (H2 & 3) + static_cast<uint64_t>(D >> 64);
  u128 G = u128(H0) + 5;
  const uint64_t G0 = static_cast<uint64_t>(G);
  G = u128(H1) + static_cast<uint64_t>(G >> 64);
  const uint64_t G1 = static_cast<uint64_t>(G);
  const uint64_t G2 = H2 + static_cast<uint64_t>(G >> 64);
  const uint64_t Mask = 0 - (G2 >> 2);  // all ones when h >= p
  H0 = (H0 & ~Mask) | (G0 & Mask);
  H1 = (H1 & ~Mask) | (G1 & Mask);
  D = u128(H0) + (S[0] | uint64_t(S[1]) << 32);
  const uint64_t T0 = static_cast<uint64_t>(D);
  D = u128(H1) + (S[2] | uint64_t(S[3]) << 32) + static_cast<uint64_t>(D >> 64);
  // One 16-byte store: the caller copies the tag at once, and a wide read
  // of two narrower stores still on their way to the cache waits for them.
  const uint64_t T1 = static_cast<uint64_t>(D);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Tag),
                   _mm_set_epi64x(static_cast<int64_t>(T1), static_cast<int64_t>(T0)));
}

// Count bytes at Data absorbed one block at a time into h = H0 + H1.2^64 +
// H2.2^128 (see PolyBlock). The AEAD pads a short last block with zeros and
// keeps the 2^128 bit; the plain authenticator (Raw) marks its end with a 1
// byte instead.
inline void PolyAbsorb(uint64_t& H0, uint64_t& H1, uint64_t& H2, uint64_t R0, uint64_t R1,
                       uint64_t S1, const uint8_t* Data, size_t Count, bool Raw) noexcept {
  for (; Count >= 16; Data += 16, Count -= 16)
    PolyBlock(H0, H1, H2, ReadUInt64(Data, 0), ReadUInt64(Data, 8), 1, R0, R1, S1);
  if (Count > 0) {
    uint64_t M0, M1;
    ShortBlock(Data, Count, M0, M1);
    uint64_t TopBit = 1;
    if (Raw) {
      (Count < 8 ? M0 : M1) |= uint64_t(1) << (8 * (Count % 8));
      TopBit = 0;
    }
    PolyBlock(H0, H1, H2, M0, M1, TopBit, R0, R1, S1);
  }
}

// Runs from this length on go through the vector lanes (PolyLanes) where
// there is AVX2; shorter ones take the one-block code alone.
constexpr size_t kPolyLanesFrom = 256;

// The whole 64-byte groups of Count bytes at Data absorbed through the
// vector lanes (four, or eight from 512 bytes on where there is AVX-512), on
// 26-bit limbs; returns the bytes taken. Kept out of PolyBlocks so that the
// one-block code there keeps its words in registers.
__attribute__((noinline)) size_t PolyLanes(uint32_t* H, const uint32_t* FR, const uint8_t* Data,
                                           size_t Count) {
  const size_t Taken = Count - Count % 64;
  uint64_t H0, H1, H2;
  LoadAccumulator(H, H0, H1, H2);
  uint32_t Limbs[5];
  WordsToLimbs26(H0, H1, H2, Limbs);
  uint64_t Pow[8][5];
  Pow[0][0] = FR[0] & kMask26;
  Pow[0][1] = ((FR[0] >> 26) | (uint64_t(FR[1]) << 6)) & kMask26;
  Pow[0][2] = ((FR[1] >> 20) | (uint64_t(FR[2]) << 12)) & kMask26;
  Pow[0][3] = ((FR[2] >> 14) | (uint64_t(FR[3]) << 18)) & kMask26;
  Pow[0][4] = FR[3] >> 8;
  PolyMul26(Pow[0], Pow[0], Pow[1]);
  PolyMul26(Pow[1], Pow[0], Pow[2]);
  PolyMul26(Pow[1], Pow[1], Pow[3]);
  size_t Groups = Count / 64;
  // The eight lanes from 512 bytes on: below that the four lanes, which
  // need only r to r^4, finish first.
  if (CpuHasAvx512() && Groups >= 8) {
    for (int I = 4; I < 8; ++I) PolyMul26(Pow[I - 4], Pow[3], Pow[I]);
    const size_t Wide = Groups / 2;
    if (CpuHasIfma())
      PolyEightLanes44(Limbs, Pow, Data, Wide);
    else
      PolyEightLanes(Limbs, Pow, Data, Wide);
    Data += 128 * Wide;
    Groups -= 2 * Wide;
  }
  if (Groups > 0) PolyFourLanes(Limbs, Pow, Data, Groups);
  std::memset(Pow, 0, sizeof Pow);
  Limbs26ToWords(Limbs, H0, H1, H2);
  StoreAccumulator(H, H0, H1, H2);
  return Taken;
}

}  // namespace

const char* ChaCha20Poly1305CodePath() noexcept {
  if (!CipherAccelerationEnabled()) return "portable";
  if (CpuHasAvx512()) return CpuHasIfma() ? "AVX-512F+IFMA" : "AVX-512F";
  return CpuHasAvx2() ? "AVX2" : "SSE2";
}

TCipher_Chacha20Poly1305::~TCipher_Chacha20Poly1305() { ForgetStartBlocks(); }

// The blocks computed are key stream (block 0 the Poly1305 key): none is
// left in the object once the words they were made under change.
void TCipher_Chacha20Poly1305::ForgetStartBlocks() noexcept {
  std::memset(FStartBlocks, 0, size_t(FStartCount) * 64);
  FStartCount = 0;
}

const uint8_t* TCipher_Chacha20Poly1305::StartBlocks(int32_t Needed) noexcept {
  // Whether the kept blocks serve is known from the calls alone: every call
  // that writes the key, the constants or the nonce into the state drops
  // them (FStartCount 0), and the counter is not among their inputs. The
  // state is never matched against them, since its key words are secret.
  if (FStartCount >= Needed) return FStartBlocks;
  // The state with counter 0, stored a row at a time. The counter and nonce
  // words were just written one by one (SetIV, IncrementCounter): they are
  // read as words, since a wider read of narrower stores still on their way
  // to the cache waits for them; the row code reads S by rows, so S gets
  // its last row whole as well.
  const uint8_t* State = FIV.data();
  alignas(16) uint32_t S[16];
  for (int I = 0; I < 3; ++I)
    _mm_store_si128(reinterpret_cast<__m128i*>(S + 4 * I),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(State + 16 * I)));
  _mm_store_si128(reinterpret_cast<__m128i*>(S + 12),
                  _mm_set_epi32(static_cast<int>(ReadUInt32(State, 60)), static_cast<int>(ReadUInt32(State, 56)),
                                static_cast<int>(ReadUInt32(State, 52)), 0));
  if (Needed <= 2) {
    ChaChaRowPair(S, FStartBlocks);
    FStartCount = 2;
  } else if (Needed <= 4 || StartBlocksMost() < 8) {
    ChaChaRowBlocks(S, FStartBlocks);
    FStartCount = 4;
  } else {
    ChaChaRowEightAvx512(S, FStartBlocks);
    FStartCount = 8;
  }
  std::memset(S, 0, sizeof S);
  return FStartBlocks;
}

// Counter mode from the counter in the state: a run that lies within the
// first four blocks (eight with AVX-512) takes them from StartBlocks (so
// that a short message and its Poly1305 key cost one pass, whichever is
// asked for first); a longer one
// goes through the wide vector code and its last blocks through the row code.
size_t TCipher_Chacha20Poly1305::CtrBulk(uint8_t* Data, size_t Count) noexcept {
  if (Count == 0 || !CipherAccelerationEnabled()) return 0;
  if (!RowsAvailable()) return 64 * ChaCha20XorBlocks(FIV.data(), Data, Count / 64);
  const uint32_t Counter = ReadUInt32(FIV.data(), 48);
  const size_t Blocks = (Count + 63) / 64;
  const uint32_t Most = StartBlocksMost();
  if (Counter < Most && Blocks <= Most - Counter) {
    XorStream(Data, StartBlocks(int32_t(Counter + Blocks)) + 64 * Counter, Count);
    WriteUInt32(Counter + uint32_t(Blocks), FIV.data(), 48);
    return Count;
  }
  size_t Done = 64 * ChaCha20XorBlocks(FIV.data(), Data, Count / 64);
  alignas(32) uint8_t Key[256];
  uint32_t S[16];
  while (Done < Count) {
    std::memcpy(S, FIV.data(), 64);
    const size_t N = std::min<size_t>(256, Count - Done);
    if (N <= 128)
      ChaChaRowPair(S, Key);
    else
      ChaChaRowBlocks(S, Key);
    XorStream(Data + Done, Key, N);
    WriteUInt32(S[12] + uint32_t((N + 63) / 64), FIV.data(), 48);
    Done += N;
  }
  std::memset(Key, 0, sizeof Key);
  std::memset(S, 0, sizeof S);
  return Count;
}

void TCipher_Chacha20Poly1305::Params(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                      TKeySizes& KeySizes) {
  BlockSize = 64;
  KeyScheduleSize = 64;
  KeySizes = TKeySizes{256, 256, 0};
}

void TCipher_Chacha20Poly1305::InitKey(const TBytes& Key, const uint8_t* IV) {
  ForgetStartBlocks();
  CheckKeySize(static_cast<int32_t>(Key.size()));
  static const uint8_t kSigma[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3',
                                     '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};
  std::memcpy(FIV.data(), kSigma, 16);
  std::memcpy(FIV.data() + 16, Key.data(), 32);
  InitIV(IV == FIV.data() ? IV : FIV.data());
}

void TCipher_Chacha20Poly1305::SetIVRange(const uint8_t* Buffer, int32_t Offset,
                                          int32_t Count) {
  if (Count < 12) throw Exception(SInvalidIV);
  ForgetStartBlocks();
  WriteUInt32(0, FIV.data(), 48);
  std::memmove(FIV.data() + 52, Buffer + Offset, 12);
}

// Both write key or constant words of the state: the start blocks made
// under the old words are dropped.
void TCipher_Chacha20Poly1305::ClearIV() noexcept {
  TSymmetricAlgorithm::ClearIV();
  ForgetStartBlocks();
}

void TCipher_Chacha20Poly1305::IncrementNonce() {
  TSymmetricAlgorithm::IncrementNonce();
  ForgetStartBlocks();
}

void TCipher_Chacha20Poly1305::IncrementCounter() {
  WriteUInt32(ReadUInt32(FIV.data(), 48) + 1, FIV.data(), 48);
}

void TCipher_Chacha20Poly1305::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  uint32_t X[16];
  for (int I = 0; I < 16; ++I) X[I] = ReadUInt32(B, 4 * I);
  for (int R = 0; R < 10; ++R) {
    QuarterRound(X, 0, 4, 8, 12);
    QuarterRound(X, 1, 5, 9, 13);
    QuarterRound(X, 2, 6, 10, 14);
    QuarterRound(X, 3, 7, 11, 15);
    QuarterRound(X, 0, 5, 10, 15);
    QuarterRound(X, 1, 6, 11, 12);
    QuarterRound(X, 2, 7, 8, 13);
    QuarterRound(X, 3, 4, 9, 14);
  }
  for (int I = 0; I < 16; ++I) WriteUInt32(X[I] + ReadUInt32(FIV.data(), 4 * I), B, 4 * I);
}

void TCipher_Chacha20Poly1305::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  EncryptBlock(Data, WordIndex, Count);
}

// --- Poly1305 ----------------------------------------------------------------

void TCipher_Chacha20Poly1305::AuthStart() {
  if (!FInitialized) RaiseNotInitialized();
  WriteUInt32(0, FIV.data(), 48);
  if (RowsAvailable()) {
    FPolyKeyPending = true;
    return;
  }
  FPolyKeyPending = false;
  std::memcpy(FWork.data(), FIV.data(), 64);
  EncryptBlock(FWork.data(), 0, 0);
  PolyStart(FWork.data());
  std::memset(FWork.data(), 0, FWork.size());
  PolyBlocks(FAuthData.data(), FAuthData.size(), false);
}

// The data that follows takes blocks 1 .. n from the counter; where they all
// lie within the start blocks they are computed with the key block now,
// and a message that decryption will take past them needs block 0 alone.
// Then the associated data and the Count bytes at Data (none at the tag's
// end) are absorbed. Where both runs are short the accumulator and r stay in
// registers from the key block to the last byte, stored once at the end:
// a short message waits for the key block, and every store and reload
// between there and the tag lengthens that wait.
void TCipher_Chacha20Poly1305::PolyKeyFromStart(const uint8_t* Data, size_t Count) noexcept {
  FPolyKeyPending = false;
  const size_t Blocks = 1 + (Count + 63) / 64;
  const uint8_t* K = StartBlocks(Blocks <= StartBlocksMost() ? int32_t(Blocks) : 1);
  PolyStart(K);
  if (FAuthData.size() >= kPolyLanesFrom || Count >= kPolyLanesFrom) {
    PolyBlocks(FAuthData.data(), FAuthData.size(), false);
    if (Count > 0) PolyBlocks(Data, Count, false);
    return;
  }
  uint64_t R0, R1, S1;
  PolyKeyWords(FR, R0, R1, S1);
  uint64_t H0 = 0, H1 = 0, H2 = 0;
  PolyAbsorb(H0, H1, H2, R0, R1, S1, FAuthData.data(), FAuthData.size(), false);
  PolyAbsorb(H0, H1, H2, R0, R1, S1, Data, Count, false);
  StoreAccumulator(FH, H0, H1, H2);
}

void TCipher_Chacha20Poly1305::PolyStart(const uint8_t* K) noexcept {
  // r clamped as RFC 8439 prescribes.
  uint32_t T0 = ReadUInt32(K, 0), T1 = ReadUInt32(K, 4), T2 = ReadUInt32(K, 8),
           T3 = ReadUInt32(K, 12);
  FR[0] = T0 & 0x0FFFFFFF;
  FR[1] = T1 & 0x0FFFFFFC;
  FR[2] = T2 & 0x0FFFFFFC;
  FR[3] = T3 & 0x0FFFFFFC;
  for (int I = 0; I < 4; ++I) FS[I] = ReadUInt32(K, 16 + 4 * I);
  std::memset(FH, 0, sizeof FH);
}

// Long runs go through the vector lanes first, on 26-bit limbs; the rest
// one block at a time on 64-bit words (PolyBlock).
void TCipher_Chacha20Poly1305::PolyBlocks(const uint8_t* Data, size_t Count, bool Raw) noexcept {
  if (Count == 0) return;  // no associated data: nothing to absorb
  if (Count >= kPolyLanesFrom && CipherAccelerationEnabled() && CpuHasAvx2()) {
    const size_t Done = PolyLanes(FH, FR, Data, Count);
    Data += Done;
    Count -= Done;
  }
  uint64_t H0, H1, H2;
  LoadAccumulator(FH, H0, H1, H2);
  uint64_t R0, R1, S1;
  PolyKeyWords(FR, R0, R1, S1);
  PolyAbsorb(H0, H1, H2, R0, R1, S1, Data, Count, Raw);
  StoreAccumulator(FH, H0, H1, H2);
}

void TCipher_Chacha20Poly1305::AuthUpdate(const uint8_t* Data, int32_t Count) {
  if (FPolyKeyPending)
    PolyKeyFromStart(Data, Count > 0 ? size_t(Count) : 0);
  else if (Count > 0)
    PolyBlocks(Data, static_cast<size_t>(Count), false);
}

void TCipher_Chacha20Poly1305::AuthFinish(int32_t Count) {
  if (FPolyKeyPending) PolyKeyFromStart(nullptr, 0);
  // The length block is always absorbed, with or without associated data,
  // and the tag made while the accumulator is still in registers.
  uint64_t H0, H1, H2, R0, R1, S1;
  LoadAccumulator(FH, H0, H1, H2);
  PolyKeyWords(FR, R0, R1, S1);
  PolyBlock(H0, H1, H2, FAuthData.size(), Count < 0 ? 0 : static_cast<uint64_t>(Count), 1, R0, R1, S1);
  PolyTag(H0, H1, H2, FS, FTag.data());
  std::memset(FH, 0, sizeof FH);
}

void TCipher_Chacha20Poly1305::PolyFinish(uint8_t* Tag) noexcept {
  uint64_t H0, H1, H2;
  LoadAccumulator(FH, H0, H1, H2);
  PolyTag(H0, H1, H2, FS, Tag);
  std::memset(FH, 0, sizeof FH);
}

void Poly1305(const uint8_t* Key, const uint8_t* Data, size_t Count, uint8_t* Tag) {
  TCipher_Chacha20Poly1305 Mac;
  Mac.PolyStart(Key);
  Mac.PolyBlocks(Data, Count, true);
  Mac.PolyFinish(Tag);
  std::memset(Mac.FR, 0, sizeof Mac.FR);
  std::memset(Mac.FS, 0, sizeof Mac.FS);
}

}  // namespace ax
