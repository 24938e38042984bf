// AES (FIPS 197) with the GCM hooks (GHASH of SP 800-38D). The portable code
// uses four lookup tables per direction; where the processor has them, the AES
// and carry-less multiply instructions take over.
#include "crypto/CRCipher.Bulk.h"
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstring>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CryptoLayer.h"

namespace ax {

namespace {

std::atomic<bool> gAccelEnabled{true};

bool CpuHasAesNi() noexcept {
  static const bool Has = CpuHas(TCpuFeature::Aes) && CpuHas(TCpuFeature::Sse41);
  return Has;
}

// The 256-bit forms of the AES and carry-less multiply instructions, which
// work on two blocks per instruction.
bool CpuHasVaes() noexcept {
  static const bool Has = CpuHasAesNi() && CpuHasClmul() && CpuHas(TCpuFeature::Avx2) &&
                          CpuHas(TCpuFeature::Vaes) && CpuHas(TCpuFeature::Vpclmulqdq);
  return Has;
}

}  // namespace

bool CpuHasClmul() noexcept {
  static const bool Has = CpuHas(TCpuFeature::Pclmul) && CpuHas(TCpuFeature::Ssse3);
  return Has;
}

namespace {

// ---------------------------------------------------------------------------
// Tables, built on first use from the field arithmetic.

struct TAesTables {
  uint8_t Sbox[256];
  uint8_t InvSbox[256];
  uint32_t Te[4][256];
  uint32_t Td[4][256];
};

uint8_t XTime(uint8_t X) { return static_cast<uint8_t>((X << 1) ^ ((X & 0x80) ? 0x1B : 0)); }
uint8_t GMul(uint8_t A, uint8_t B) {
  uint8_t R = 0;
  while (B) {
    if (B & 1) R ^= A;
    A = XTime(A);
    B >>= 1;
  }
  return R;
}

const TAesTables& AesTables() {
  static const TAesTables T = [] {
    TAesTables R{};
    // Multiplicative inverses through powers of the generator 3.
    uint8_t Exp[256], Log[256] = {};
    uint8_t X = 1;
    for (int I = 0; I < 255; ++I) {
      Exp[I] = X;
      Log[X] = static_cast<uint8_t>(I);
      X = static_cast<uint8_t>(X ^ XTime(X));
    }
    for (int I = 0; I < 256; ++I) {
      uint8_t Inv = I == 0 ? 0 : Exp[(255 - Log[I]) % 255];
      uint8_t S = Inv;
      for (int K = 1; K <= 4; ++K) S ^= static_cast<uint8_t>((Inv << K) | (Inv >> (8 - K)));
      S ^= 0x63;
      R.Sbox[I] = S;
      R.InvSbox[S] = static_cast<uint8_t>(I);
    }
    for (int I = 0; I < 256; ++I) {
      uint8_t S = R.Sbox[I];
      uint32_t E = (uint32_t(GMul(S, 2)) << 24) | (uint32_t(S) << 16) | (uint32_t(S) << 8) |
                   GMul(S, 3);
      uint8_t V = R.InvSbox[I];
      uint32_t D = (uint32_t(GMul(V, 14)) << 24) | (uint32_t(GMul(V, 9)) << 16) |
                   (uint32_t(GMul(V, 13)) << 8) | GMul(V, 11);
      for (int K = 0; K < 4; ++K) {
        R.Te[K][I] = std::rotr(E, 8 * K);
        R.Td[K][I] = std::rotr(D, 8 * K);
      }
    }
    return R;
  }();
  return T;
}

// ---------------------------------------------------------------------------
// Portable block functions over round keys stored as big-endian bytes.

inline uint32_t RK(const uint8_t* K, int I) { return ReadUInt32BE(K, 4 * I); }

void AesEncryptPortable(const uint8_t* K, int Rounds, uint8_t* B) {
  const TAesTables& T = AesTables();
  uint32_t S0 = ReadUInt32BE(B, 0) ^ RK(K, 0), S1 = ReadUInt32BE(B, 4) ^ RK(K, 1),
           S2 = ReadUInt32BE(B, 8) ^ RK(K, 2), S3 = ReadUInt32BE(B, 12) ^ RK(K, 3);
  for (int R = 1; R < Rounds; ++R) {
    const uint8_t* Q = K + 16 * R;
    uint32_t T0 = T.Te[0][S0 >> 24] ^ T.Te[1][(S1 >> 16) & 0xFF] ^ T.Te[2][(S2 >> 8) & 0xFF] ^
                  T.Te[3][S3 & 0xFF] ^ RK(Q, 0);
    uint32_t T1 = T.Te[0][S1 >> 24] ^ T.Te[1][(S2 >> 16) & 0xFF] ^ T.Te[2][(S3 >> 8) & 0xFF] ^
                  T.Te[3][S0 & 0xFF] ^ RK(Q, 1);
    uint32_t T2 = T.Te[0][S2 >> 24] ^ T.Te[1][(S3 >> 16) & 0xFF] ^ T.Te[2][(S0 >> 8) & 0xFF] ^
                  T.Te[3][S1 & 0xFF] ^ RK(Q, 2);
    uint32_t T3 = T.Te[0][S3 >> 24] ^ T.Te[1][(S0 >> 16) & 0xFF] ^ T.Te[2][(S1 >> 8) & 0xFF] ^
                  T.Te[3][S2 & 0xFF] ^ RK(Q, 3);
    S0 = T0; S1 = T1; S2 = T2; S3 = T3;
  }
  const uint8_t* Q = K + 16 * Rounds;
  auto Last = [&T](uint32_t A, uint32_t Bw, uint32_t C, uint32_t D) {
    return (uint32_t(T.Sbox[A >> 24]) << 24) | (uint32_t(T.Sbox[(Bw >> 16) & 0xFF]) << 16) |
           (uint32_t(T.Sbox[(C >> 8) & 0xFF]) << 8) | T.Sbox[D & 0xFF];
  };
  WriteUInt32BE(Last(S0, S1, S2, S3) ^ RK(Q, 0), B, 0);
  WriteUInt32BE(Last(S1, S2, S3, S0) ^ RK(Q, 1), B, 4);
  WriteUInt32BE(Last(S2, S3, S0, S1) ^ RK(Q, 2), B, 8);
  WriteUInt32BE(Last(S3, S0, S1, S2) ^ RK(Q, 3), B, 12);
}

void AesDecryptPortable(const uint8_t* K, int Rounds, uint8_t* B) {
  const TAesTables& T = AesTables();
  uint32_t S0 = ReadUInt32BE(B, 0) ^ RK(K, 0), S1 = ReadUInt32BE(B, 4) ^ RK(K, 1),
           S2 = ReadUInt32BE(B, 8) ^ RK(K, 2), S3 = ReadUInt32BE(B, 12) ^ RK(K, 3);
  for (int R = 1; R < Rounds; ++R) {
    const uint8_t* Q = K + 16 * R;
    uint32_t T0 = T.Td[0][S0 >> 24] ^ T.Td[1][(S3 >> 16) & 0xFF] ^ T.Td[2][(S2 >> 8) & 0xFF] ^
                  T.Td[3][S1 & 0xFF] ^ RK(Q, 0);
    uint32_t T1 = T.Td[0][S1 >> 24] ^ T.Td[1][(S0 >> 16) & 0xFF] ^ T.Td[2][(S3 >> 8) & 0xFF] ^
                  T.Td[3][S2 & 0xFF] ^ RK(Q, 1);
    uint32_t T2 = T.Td[0][S2 >> 24] ^ T.Td[1][(S1 >> 16) & 0xFF] ^ T.Td[2][(S0 >> 8) & 0xFF] ^
                  T.Td[3][S3 & 0xFF] ^ RK(Q, 2);
    uint32_t T3 = T.Td[0][S3 >> 24] ^ T.Td[1][(S2 >> 16) & 0xFF] ^ T.Td[2][(S1 >> 8) & 0xFF] ^
                  T.Td[3][S0 & 0xFF] ^ RK(Q, 3);
    S0 = T0; S1 = T1; S2 = T2; S3 = T3;
  }
  const uint8_t* Q = K + 16 * Rounds;
  auto Last = [&T](uint32_t A, uint32_t Bw, uint32_t C, uint32_t D) {
    return (uint32_t(T.InvSbox[A >> 24]) << 24) | (uint32_t(T.InvSbox[(Bw >> 16) & 0xFF]) << 16) |
           (uint32_t(T.InvSbox[(C >> 8) & 0xFF]) << 8) | T.InvSbox[D & 0xFF];
  };
  WriteUInt32BE(Last(S0, S3, S2, S1) ^ RK(Q, 0), B, 0);
  WriteUInt32BE(Last(S1, S0, S3, S2) ^ RK(Q, 1), B, 4);
  WriteUInt32BE(Last(S2, S1, S0, S3) ^ RK(Q, 2), B, 8);
  WriteUInt32BE(Last(S3, S2, S1, S0) ^ RK(Q, 3), B, 12);
}

// ---------------------------------------------------------------------------
// AES instructions. The round keys are the same bytes as the portable ones
// (the decryption keys are those of the equivalent inverse cipher).

__attribute__((target("aes,sse4.1"))) void AesEncryptNI(const uint8_t* K, int Rounds,
                                                         uint8_t* B) {
  __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B));
  X = _mm_xor_si128(X, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K)));
  for (int R = 1; R < Rounds; ++R)
    X = _mm_aesenc_si128(X, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 16 * R)));
  X = _mm_aesenclast_si128(X,
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 16 * Rounds)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(B), X);
}

__attribute__((target("aes,sse4.1"))) void AesDecryptNI(const uint8_t* K, int Rounds,
                                                         uint8_t* B) {
  __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B));
  X = _mm_xor_si128(X, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K)));
  for (int R = 1; R < Rounds; ++R)
    X = _mm_aesdec_si128(X, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 16 * R)));
  X = _mm_aesdeclast_si128(X,
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 16 * Rounds)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(B), X);
}

// ---------------------------------------------------------------------------
// GHASH. Elements are 16 bytes in GCM bit order (bit 0 is the top bit of
// byte 0); Hi holds bytes 0..7 and Lo bytes 8..15, both big-endian.

// The reduction values for the four bits shifted out by a 4-bit step.
const uint64_t* GhashReduce4() {
  static const auto Table = [] {
    std::array<uint64_t, 16> R{};
    for (uint64_t Rem = 0; Rem < 16; ++Rem) {
      uint64_t Hi = 0, Lo = Rem;
      for (int K = 0; K < 4; ++K) {
        bool Carry = Lo & 1;
        Lo = (Lo >> 1) | (Hi << 63);
        Hi >>= 1;
        if (Carry) Hi ^= 0xE100000000000000ULL;
      }
      R[Rem] = Hi;  // Lo ends up zero: only the shifted-out bits were set
    }
    return R;
  }();
  return Table.data();
}

void GhashMulPortable(uint8_t* X, const uint64_t (*HT)[2]) {
  const uint64_t* R4 = GhashReduce4();
  uint64_t ZHi = 0, ZLo = 0;
  for (int I = 15; I >= 0; --I) {
    for (int Half = 0; Half < 2; ++Half) {
      unsigned Nib = Half == 0 ? (X[I] & 0x0F) : (X[I] >> 4);
      unsigned Rem = static_cast<unsigned>(ZLo & 0x0F);
      ZLo = (ZLo >> 4) | (ZHi << 60);
      ZHi = (ZHi >> 4) ^ R4[Rem];
      ZHi ^= HT[Nib][0];
      ZLo ^= HT[Nib][1];
    }
  }
  WriteUInt64BE(ZHi, X, 0);
  WriteUInt64BE(ZLo, X, 8);
}

// Carry-less multiplication works on byte-reversed elements (the whole 16
// bytes reversed), in which GCM's bit order becomes the polynomial order up to
// a one-bit shift. A product is gathered unreduced as Lo, Mid and Hi (the
// 64x64-bit partial products), so that several can be summed and reduced once.

#define AX_GHASH_TARGET __attribute__((target("pclmul,ssse3")))

AX_GHASH_TARGET inline __m128i GhashSwap(__m128i X) {
  return _mm_shuffle_epi8(X, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

AX_GHASH_TARGET inline void GhashMulAdd(__m128i A, __m128i B, __m128i& Lo, __m128i& Mid,
                                        __m128i& Hi) {
  Lo = _mm_xor_si128(Lo, _mm_clmulepi64_si128(A, B, 0x00));
  Hi = _mm_xor_si128(Hi, _mm_clmulepi64_si128(A, B, 0x11));
  Mid = _mm_xor_si128(Mid, _mm_clmulepi64_si128(A, B, 0x10));
  Mid = _mm_xor_si128(Mid, _mm_clmulepi64_si128(A, B, 0x01));
}

// The 256-bit sum of products, shifted left one bit (the bit-reflected
// representation) and reduced modulo x^128 + x^7 + x^2 + x + 1.
AX_GHASH_TARGET inline __m128i GhashReduce(__m128i Lo, __m128i Mid, __m128i Hi) {
  __m128i T3 = _mm_xor_si128(Lo, _mm_slli_si128(Mid, 8));
  __m128i T6 = _mm_xor_si128(Hi, _mm_srli_si128(Mid, 8));
  __m128i T7 = _mm_srli_epi32(T3, 31);
  __m128i T8 = _mm_srli_epi32(T6, 31);
  T3 = _mm_slli_epi32(T3, 1);
  T6 = _mm_slli_epi32(T6, 1);
  __m128i T9 = _mm_srli_si128(T7, 12);
  T8 = _mm_slli_si128(T8, 4);
  T7 = _mm_slli_si128(T7, 4);
  T3 = _mm_or_si128(T3, T7);
  T6 = _mm_or_si128(T6, T8);
  T6 = _mm_or_si128(T6, T9);
  T7 = _mm_slli_epi32(T3, 31);
  T8 = _mm_slli_epi32(T3, 30);
  T9 = _mm_slli_epi32(T3, 25);
  T7 = _mm_xor_si128(T7, T8);
  T7 = _mm_xor_si128(T7, T9);
  T8 = _mm_srli_si128(T7, 4);
  T7 = _mm_slli_si128(T7, 12);
  T3 = _mm_xor_si128(T3, T7);
  __m128i T2 = _mm_srli_epi32(T3, 1);
  __m128i T4 = _mm_srli_epi32(T3, 2);
  __m128i T5 = _mm_srli_epi32(T3, 7);
  T2 = _mm_xor_si128(T2, T4);
  T2 = _mm_xor_si128(T2, T5);
  T2 = _mm_xor_si128(T2, T8);
  T3 = _mm_xor_si128(T3, T2);
  return _mm_xor_si128(T6, T3);
}

AX_GHASH_TARGET inline __m128i GhashMulSwapped(__m128i A, __m128i B) {
  __m128i Lo = _mm_setzero_si128(), Mid = Lo, Hi = Lo;
  GhashMulAdd(A, B, Lo, Mid, Hi);
  return GhashReduce(Lo, Mid, Hi);
}

// H.x^-1 modulo x^128 + x^7 + x^2 + x + 1, byte-reversed: one shift left,
// and where the bit shifted out stood for x^0, x^-1 = x^127 + x^6 + x + 1
// added in (masked, not branched on).
AX_GHASH_TARGET inline __m128i GhashDivX(__m128i H) {
  const __m128i Shifted =
      _mm_or_si128(_mm_slli_epi64(H, 1), _mm_slli_si128(_mm_srli_epi64(H, 63), 8));
  const __m128i Top = _mm_shuffle_epi32(_mm_srai_epi32(H, 31), 0xFF);
  return _mm_xor_si128(
      Shifted, _mm_and_si128(Top, _mm_set_epi64x(static_cast<long long>(0xC200000000000000ULL), 1)));
}

// The sum of products gathered against powers of H times x^-1 (see
// GhashDivX), which makes the carry-less product, one bit short of the
// field product, exactly that product: reduced modulo x^128 + x^7 + x^2 + x +
// 1 by folding the high 128 degrees down in two 64-bit halves, each
// multiplied by x^128 = x^7 + x^2 + x + 1 (the x^0 term by a swap of the
// halves, the rest by one carry-less product).
AX_GHASH_TARGET inline __m128i GhashReduceDivX(__m128i Lo, __m128i Mid, __m128i Hi) {
  Lo = _mm_xor_si128(Lo, _mm_slli_si128(Mid, 8));
  Hi = _mm_xor_si128(Hi, _mm_srli_si128(Mid, 8));
  const __m128i Fold = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000ULL));
  const __m128i V = _mm_xor_si128(_mm_shuffle_epi32(Lo, 0x4E), _mm_clmulepi64_si128(Lo, Fold, 0x00));
  const __m128i W = _mm_xor_si128(_mm_shuffle_epi32(V, 0x4E), _mm_clmulepi64_si128(V, Fold, 0x00));
  return _mm_xor_si128(W, Hi);
}

inline __m128i LoadBlock(const void* P) {
  return _mm_loadu_si128(static_cast<const __m128i*>(P));
}
inline void StoreBlock(void* P, __m128i X) { _mm_storeu_si128(static_cast<__m128i*>(P), X); }

// The number of powers of H kept for the carry-less path: that many blocks
// are folded into one reduction.
constexpr int kGhashPowers = 16;

// Pow[i] := H^(i+1), byte-reversed, for i < kGhashPowers.
AX_GHASH_TARGET void GhashPowersClmul(const uint8_t* H, uint64_t (*Pow)[2]) {
  const __m128i H1 = GhashSwap(LoadBlock(H));
  __m128i P = H1;
  StoreBlock(Pow[0], P);
  for (int I = 1; I < kGhashPowers; ++I) {
    P = GhashMulSwapped(P, H1);
    StoreBlock(Pow[I], P);
  }
}

// Acc := GHASH over Blocks whole blocks of Data, starting from Acc,
// kGhashPowers blocks per reduction: (Acc ^ X0).H^16 ^ X1.H^15 ^ ... ^ X15.H.
AX_GHASH_TARGET void GhashBlocksClmul(uint8_t* Acc, const uint64_t (*Pow)[2],
                                      const uint8_t* Data, size_t Blocks) {
  __m128i X = GhashSwap(LoadBlock(Acc));
  while (Blocks >= kGhashPowers) {
    __m128i Lo = _mm_setzero_si128(), Mid = Lo, Hi = Lo;
    GhashMulAdd(_mm_xor_si128(X, GhashSwap(LoadBlock(Data))), LoadBlock(Pow[kGhashPowers - 1]),
                Lo, Mid, Hi);
#pragma GCC unroll 16
    for (int J = 1; J < kGhashPowers; ++J)
      GhashMulAdd(GhashSwap(LoadBlock(Data + 16 * J)), LoadBlock(Pow[kGhashPowers - 1 - J]), Lo,
                  Mid, Hi);
    X = GhashReduce(Lo, Mid, Hi);
    Data += 16 * kGhashPowers;
    Blocks -= kGhashPowers;
  }
  const __m128i H1 = LoadBlock(Pow[0]);
  for (; Blocks > 0; --Blocks, Data += 16)
    X = GhashMulSwapped(_mm_xor_si128(X, GhashSwap(LoadBlock(Data))), H1);
  StoreBlock(Acc, GhashSwap(X));
}

// The rounds after the first key addition, over eight blocks in flight, with
// the encryption or the decryption round instructions.
template <bool Decrypt>
__attribute__((target("aes,sse4.1"))) inline void AesRounds8(__m128i* B, const __m128i* RK,
                                                             int Rounds) {
  for (int R = 1; R < Rounds; ++R) {
    const __m128i Key = RK[R];
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J)
      B[J] = Decrypt ? _mm_aesdec_si128(B[J], Key) : _mm_aesenc_si128(B[J], Key);
  }
#pragma GCC unroll 8
  for (int J = 0; J < 8; ++J)
    B[J] = Decrypt ? _mm_aesdeclast_si128(B[J], RK[Rounds])
                   : _mm_aesenclast_si128(B[J], RK[Rounds]);
}

// The counter mode of GCM with the AES instructions: for each of Blocks
// blocks, the low 32 bits of the counter block (big-endian) are stepped,
// wrapping by themselves, and E(K, counter block) is XORed into 16 bytes of
// Data. Eight blocks are in flight at a time.
__attribute__((target("aes,sse4.1"))) void AesCtr32Blocks(const uint8_t* K, int Rounds,
                                                           uint8_t* Counter, uint8_t* Data,
                                                           size_t Blocks) {
  __m128i RK[15];
  for (int R = 0; R <= Rounds; ++R) RK[R] = LoadBlock(K + 16 * R);
  const __m128i Base = LoadBlock(Counter);
  uint32_t C = ReadUInt32BE(Counter, 12);
  while (Blocks >= 8) {
    __m128i B[8];
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J)
      B[J] = _mm_xor_si128(
          _mm_insert_epi32(Base, static_cast<int>(ByteSwap32(C + 1 + uint32_t(J))), 3), RK[0]);
    AesRounds8<false>(B, RK, Rounds);
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J)
      StoreBlock(Data + 16 * J, _mm_xor_si128(B[J], LoadBlock(Data + 16 * J)));
    C += 8;
    Data += 128;
    Blocks -= 8;
  }
  for (; Blocks > 0; --Blocks, Data += 16) {
    ++C;
    __m128i X = _mm_xor_si128(_mm_insert_epi32(Base, static_cast<int>(ByteSwap32(C)), 3), RK[0]);
    for (int R = 1; R < Rounds; ++R) X = _mm_aesenc_si128(X, RK[R]);
    X = _mm_aesenclast_si128(X, RK[Rounds]);
    StoreBlock(Data, _mm_xor_si128(X, LoadBlock(Data)));
  }
  WriteUInt32BE(C, Counter, 12);
}

#define AX_GCM_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))

// One group of 8 blocks: the counter blocks from Ctr (stepped by 8), their
// encryption XORed into Data, and, with Hash, the 8 blocks at Hashed folded
// into X. The round keys and the powers of H are read from memory in the
// loop, as operands of the instructions, so that the 8 states, the 3 sums
// and the block being hashed stay in the 16 registers without spills. Block
// 0, the one that takes X, is multiplied last, so that the chain from one
// reduction to the next is a single product and the reduction.
template <bool Hash>
AX_GCM_TARGET __attribute__((always_inline)) inline void GcmGroup8(
    const uint8_t* K, int Rounds, __m128i& Ctr, __m128i& X, const uint64_t (*Pow)[2],
    const uint8_t* Hashed, uint8_t* Data) {
  const __m128i WordSwap = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m128i Key0 = LoadBlock(K);
  __m128i S[8];
  if ((_mm_cvtsi128_si32(_mm_srli_si128(Ctr, 12)) & 0xFF) <= 0xFF - 8) {
    // The last byte does not wrap within the group: the counter blocks
    // are the one in byte order plus J in that byte.
    const __m128i Base = _mm_shuffle_epi8(Ctr, WordSwap);
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J)
      S[J] = _mm_xor_si128(_mm_add_epi32(Base, _mm_set_epi32((J + 1) << 24, 0, 0, 0)), Key0);
    Ctr = _mm_add_epi32(Ctr, _mm_set_epi32(8, 0, 0, 0));
  } else {
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J) {
      Ctr = _mm_add_epi32(Ctr, _mm_set_epi32(1, 0, 0, 0));
      S[J] = _mm_xor_si128(_mm_shuffle_epi8(Ctr, WordSwap), Key0);
    }
  }
  __m128i Lo = _mm_setzero_si128(), Mid = Lo, Hi = Lo;
#pragma GCC unroll 8
  for (int R = 1; R <= 8; ++R) {
    const __m128i Key = LoadBlock(K + 16 * R);
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J) S[J] = _mm_aesenc_si128(S[J], Key);
    if constexpr (Hash) {
      // Block J of the group is multiplied by H^(8-J).
      const int J = R % 8;
      __m128i In = GhashSwap(LoadBlock(Hashed + 16 * J));
      if (J == 0) In = _mm_xor_si128(In, X);
      GhashMulAdd(In, LoadBlock(Pow[7 - J]), Lo, Mid, Hi);
      // The sums are kept in this order: regrouped by the compiler, the 32
      // products would be held apart until the end and spilled.
      __asm__("" : "+x"(Lo), "+x"(Mid), "+x"(Hi));
    }
  }
  for (int R = 9; R < Rounds; ++R) {
    const __m128i Key = LoadBlock(K + 16 * R);
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J) S[J] = _mm_aesenc_si128(S[J], Key);
  }
  if constexpr (Hash) X = GhashReduceDivX(Lo, Mid, Hi);
  const __m128i KeyLast = LoadBlock(K + 16 * Rounds);
  // On decryption the blocks were read for the hash: reading them again is
  // cheaper than keeping 8 more values through the rounds.
  __asm__("" : "+r"(Data));
#pragma GCC unroll 8
  for (int J = 0; J < 8; ++J)
    StoreBlock(Data + 16 * J,
               _mm_xor_si128(_mm_aesenclast_si128(S[J], KeyLast), LoadBlock(Data + 16 * J)));
}

// GCM over whole groups of 8 blocks with the AES and carry-less multiply
// instructions, the counter mode and GHASH in one pass: while the AES rounds
// of one group run, the products of 8 ciphertext blocks with H^8..H^1 are
// gathered (on encryption those of the group before, whose ciphertext is
// known; on decryption those of the group itself) and reduced once. Returns
// the number of blocks done, a multiple of 8; the counter block (its low 32
// bits stepped before each block, wrapping by themselves) and the
// accumulator Acc (in byte order) are carried on.
AX_GCM_TARGET size_t GcmBlocksAesNi(const uint8_t* K, int Rounds, uint8_t* Counter, uint8_t* Acc,
                                    const uint64_t (*Pow)[2], uint8_t* Data, size_t Blocks,
                                    bool Decrypt) {
  if (Blocks < 8) return 0;
  // The counter block with its last word in host order, so that a 32-bit
  // addition steps it and wraps it as GCM requires; the same shuffle turns
  // it back.
  const __m128i WordSwap = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  __m128i Ctr = _mm_shuffle_epi8(LoadBlock(Counter), WordSwap);
  __m128i X = GhashSwap(LoadBlock(Acc));
  // H^8..H^1 times x^-1 (see GhashReduceDivX), read from memory in the loop.
  alignas(16) uint64_t Div[8][2];
  for (int J = 0; J < 8; ++J) StoreBlock(Div[J], GhashDivX(LoadBlock(Pow[J])));
  Pow = Div;
  const size_t Done = Blocks - Blocks % 8;
  size_t Left = Done;
  if (Decrypt) {
    for (; Left > 0; Left -= 8, Data += 128) GcmGroup8<true>(K, Rounds, Ctr, X, Pow, Data, Data);
  } else {
    // Each group hashes the ciphertext of the one before; the last is
    // hashed after the loop.
    GcmGroup8<false>(K, Rounds, Ctr, X, Pow, nullptr, Data);
    for (Left -= 8, Data += 128; Left > 0; Left -= 8, Data += 128)
      GcmGroup8<true>(K, Rounds, Ctr, X, Pow, Data - 128, Data);
    const uint8_t* Pending = Data - 128;
    __m128i Lo = _mm_setzero_si128(), Mid = Lo, Hi = Lo;
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J) {
      __m128i In = GhashSwap(LoadBlock(Pending + 16 * J));
      if (J == 0) In = _mm_xor_si128(In, X);
      GhashMulAdd(In, LoadBlock(Pow[7 - J]), Lo, Mid, Hi);
    }
    X = GhashReduceDivX(Lo, Mid, Hi);
  }
  StoreBlock(Acc, GhashSwap(X));
  StoreBlock(Counter, _mm_shuffle_epi8(Ctr, WordSwap));
  return Done;
}

#undef AX_GCM_TARGET

// GCM over whole groups of 16 blocks with the 256-bit instructions, the
// counter mode and GHASH in one pass: each of eight registers holds two
// blocks, and while the AES rounds of one group run, the carry-less products
// of 16 ciphertext blocks are gathered (on encryption those of the group
// before, whose ciphertext is known; on decryption those of the group itself)
// and reduced once. Returns the number of blocks done, a multiple of 16; the
// counter block and the accumulator Acc (in byte order) are carried on.
#define AX_VAES_TARGET __attribute__((target("avx2,vaes,vpclmulqdq,aes,pclmul,sse4.1,ssse3")))

AX_VAES_TARGET inline __m256i Load2(const uint8_t* P) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(P));
}

// The products of the 16 blocks at P with the powers H^16..H^1, into Lo, Mid
// and Hi lane by lane; Pair J is the two blocks 2J and 2J+1. X, already in the
// low lane of Acc, is added into block 0.
struct TGhashGather {
  __m256i Lo, Mid, Hi;
};

AX_VAES_TARGET inline void GhashPair(TGhashGather& G, const __m256i* Pow2, const uint8_t* P,
                                     int J, __m256i First) {
  const __m256i Swap = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1,
                                       2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i A = _mm256_shuffle_epi8(Load2(P + 32 * J), Swap);
  if (J == 0) A = _mm256_xor_si256(A, First);
  const __m256i B = Pow2[J];
  G.Lo = _mm256_xor_si256(G.Lo, _mm256_clmulepi64_epi128(A, B, 0x00));
  G.Hi = _mm256_xor_si256(G.Hi, _mm256_clmulepi64_epi128(A, B, 0x11));
  G.Mid = _mm256_xor_si256(G.Mid, _mm256_clmulepi64_epi128(A, B, 0x10));
  G.Mid = _mm256_xor_si256(G.Mid, _mm256_clmulepi64_epi128(A, B, 0x01));
}

AX_VAES_TARGET inline __m128i FoldLanes(__m256i V) {
  return _mm_xor_si128(_mm256_castsi256_si128(V), _mm256_extracti128_si256(V, 1));
}

AX_VAES_TARGET inline __m128i GhashFold(const TGhashGather& G) {
  return GhashReduce(FoldLanes(G.Lo), FoldLanes(G.Mid), FoldLanes(G.Hi));
}

AX_VAES_TARGET size_t GcmBlocksVaes(const uint8_t* K, int Rounds, uint8_t* Counter,
                                    uint8_t* Acc, const uint64_t (*Pow)[2], uint8_t* Data,
                                    size_t Blocks, bool Decrypt) {
  if (Blocks < 16) return 0;
  __m256i RK[15];
  for (int R = 0; R <= Rounds; ++R)
    RK[R] = _mm256_broadcastsi128_si256(LoadBlock(K + 16 * R));
  // Pair J multiplies blocks 2J and 2J+1 by H^(16-2J) and H^(15-2J).
  __m256i Pow2[8];
  for (int J = 0; J < 8; ++J)
    Pow2[J] = _mm256_set_m128i(LoadBlock(Pow[14 - 2 * J]), LoadBlock(Pow[15 - 2 * J]));
  // The counter blocks with their last word in host order, so that a 32-bit
  // addition steps it and wraps it as GCM requires; the same shuffle turns
  // them back.
  const __m256i WordSwap = _mm256_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                           12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  __m256i Ctr = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(LoadBlock(Counter)), WordSwap);
  Ctr = _mm256_add_epi32(Ctr, _mm256_set_epi32(2, 0, 0, 0, 1, 0, 0, 0));
  const __m256i Two = _mm256_set_epi32(2, 0, 0, 0, 2, 0, 0, 0);
  __m128i X = GhashSwap(LoadBlock(Acc));
  const size_t Done = Blocks - Blocks % 16;
  const uint8_t* Pending = nullptr;  // encryption: the group whose hash is due
  for (size_t Left = Done; Left > 0; Left -= 16, Data += 256) {
    const uint8_t* Hashed = Decrypt ? Data : Pending;
    TGhashGather G{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    const __m256i First = _mm256_zextsi128_si256(X);
    __m256i S[8];
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J) {
      S[J] = _mm256_xor_si256(_mm256_shuffle_epi8(Ctr, WordSwap), RK[0]);
      Ctr = _mm256_add_epi32(Ctr, Two);
    }
#pragma GCC unroll 8
    for (int R = 1; R <= 8; ++R) {
#pragma GCC unroll 8
      for (int J = 0; J < 8; ++J) S[J] = _mm256_aesenc_epi128(S[J], RK[R]);
      if (Hashed) GhashPair(G, Pow2, Hashed, R - 1, First);
    }
    for (int R = 9; R < Rounds; ++R) {
#pragma GCC unroll 8
      for (int J = 0; J < 8; ++J) S[J] = _mm256_aesenc_epi128(S[J], RK[R]);
    }
    if (Hashed) X = GhashFold(G);
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J) {
      S[J] = _mm256_aesenclast_epi128(S[J], RK[Rounds]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(Data + 32 * J),
                          _mm256_xor_si256(S[J], Load2(Data + 32 * J)));
    }
    Pending = Data;
  }
  if (!Decrypt) {
    TGhashGather G{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    const __m256i First = _mm256_zextsi128_si256(X);
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J) GhashPair(G, Pow2, Pending, J, First);
    X = GhashFold(G);
  }
  StoreBlock(Acc, GhashSwap(X));
  // The next counter block: the last word of the first lane, back in byte order.
  StoreBlock(Counter,
             _mm256_castsi256_si128(_mm256_shuffle_epi8(
                 _mm256_sub_epi32(Ctr, _mm256_set_epi32(0, 0, 0, 0, 1, 0, 0, 0)), WordSwap)));
  return Done;
}

#undef AX_VAES_TARGET

// The counter mode with the AES instructions over Blocks whole blocks of
// Data, eight in flight: block k is XORed with E(counter) and the counter
// block then steps as one big-endian number over bytes 1..15 (byte 0 is left
// alone), carried on in Counter.
__attribute__((target("aes,sse4.1"))) void AesCtrFullBlocks(const uint8_t* K, int Rounds,
                                                             uint8_t* Counter, uint8_t* Data,
                                                             size_t Blocks) {
  __m128i RK[15];
  for (int R = 0; R <= Rounds; ++R) RK[R] = LoadBlock(K + 16 * R);
  uint64_t Low = ReadUInt64BE(Counter, 8);
  alignas(16) uint8_t Ctr[8][16] = {};
  auto Next = [&](uint8_t* Out) {
    std::memcpy(Out, Counter, 8);
    WriteUInt64BE(Low, Out, 8);
    if (++Low == 0)
      for (int I = 7; I >= 1; --I)
        if (++Counter[I] != 0) break;
  };
  while (Blocks > 0) {
    const size_t N = Blocks < 8 ? Blocks : 8;
    for (size_t J = 0; J < N; ++J) Next(Ctr[J]);
    __m128i B[8];
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J) B[J] = _mm_xor_si128(LoadBlock(Ctr[J]), RK[0]);
    AesRounds8<false>(B, RK, Rounds);
    for (size_t J = 0; J < N; ++J)
      StoreBlock(Data + 16 * J, _mm_xor_si128(B[J], LoadBlock(Data + 16 * J)));
    Data += 16 * N;
    Blocks -= N;
  }
  WriteUInt64BE(Low, Counter, 8);
  std::memset(Ctr, 0, sizeof Ctr);
}

// CBC with the AES instructions over Blocks whole blocks of Data, Chain being
// the chaining register (the IV or the last ciphertext block), carried on.
// Encryption is serial by nature: each block waits for the one before, so
// only the round keys held in registers and the chaining kept in a register
// help. Decryption has every input at hand and keeps eight blocks in flight.
__attribute__((target("aes,sse4.1"))) void AesCbcEncryptBlocks(const uint8_t* K, int Rounds,
                                                                uint8_t* Chain, uint8_t* Data,
                                                                size_t Blocks) {
  __m128i RK[15];
  for (int R = 0; R <= Rounds; ++R) RK[R] = LoadBlock(K + 16 * R);
  __m128i C = LoadBlock(Chain);
  for (; Blocks > 0; --Blocks, Data += 16) {
    C = _mm_xor_si128(C, _mm_xor_si128(LoadBlock(Data), RK[0]));
    for (int R = 1; R < Rounds; ++R) C = _mm_aesenc_si128(C, RK[R]);
    C = _mm_aesenclast_si128(C, RK[Rounds]);
    StoreBlock(Data, C);
  }
  StoreBlock(Chain, C);
}

// K is the decryption key schedule (that of the equivalent inverse cipher).
__attribute__((target("aes,sse4.1"))) void AesCbcDecryptBlocks(const uint8_t* K, int Rounds,
                                                                uint8_t* Chain, uint8_t* Data,
                                                                size_t Blocks) {
  __m128i RK[15];
  for (int R = 0; R <= Rounds; ++R) RK[R] = LoadBlock(K + 16 * R);
  __m128i Prev = LoadBlock(Chain);
  while (Blocks >= 8) {
    __m128i In[8], B[8];
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J) {
      In[J] = LoadBlock(Data + 16 * J);
      B[J] = _mm_xor_si128(In[J], RK[0]);
    }
    AesRounds8<true>(B, RK, Rounds);
#pragma GCC unroll 8
    for (int J = 0; J < 8; ++J)
      StoreBlock(Data + 16 * J, _mm_xor_si128(B[J], J == 0 ? Prev : In[J - 1]));
    Prev = In[7];
    Data += 128;
    Blocks -= 8;
  }
  for (; Blocks > 0; --Blocks, Data += 16) {
    const __m128i In = LoadBlock(Data);
    __m128i X = _mm_xor_si128(In, RK[0]);
    for (int R = 1; R < Rounds; ++R) X = _mm_aesdec_si128(X, RK[R]);
    X = _mm_aesdeclast_si128(X, RK[Rounds]);
    StoreBlock(Data, _mm_xor_si128(X, Prev));
    Prev = In;
  }
  StoreBlock(Chain, Prev);
}

AX_GHASH_TARGET void GhashMulClmul(uint8_t* X, const uint8_t* H) {
  StoreBlock(X, GhashSwap(GhashMulSwapped(GhashSwap(LoadBlock(X)), GhashSwap(LoadBlock(H)))));
}

#undef AX_GHASH_TARGET

}  // namespace

bool CipherAccelerationAvailable() noexcept { return CpuHasAesNi() || CpuHasClmul(); }

bool SetCipherAcceleration(bool Enable) noexcept { return gAccelEnabled.exchange(Enable); }

// Bulk entry points of the mode engine (CRSymmetricAlgorithm.cpp) and of the
// stream cipher units, which declare them where they use them.
bool CipherAccelerationEnabled() noexcept {
  return gAccelEnabled.load() && !CpuPortableForced();
}

void AesCtr32XorNI(const uint8_t* RoundKeys, int32_t Rounds, uint8_t* Counter, uint8_t* Data,
                   size_t Blocks) {
  AesCtr32Blocks(RoundKeys, Rounds, Counter, Data, Blocks);
}

// ---------------------------------------------------------------------------

void TCipher_Rijndael::Params(int32_t& BlockSize, int32_t& KeyScheduleSize,
                              TKeySizes& KeySizes) {
  BlockSize = 16;
  KeyScheduleSize = 480;
  KeySizes = TKeySizes{256, 128, 64};
}

TCipher_Rijndael::~TCipher_Rijndael() {
  std::fill(FGhashAcc.begin(), FGhashAcc.end(), 0);
  std::memset(FHTable, 0, sizeof FHTable);
  std::memset(FH, 0, sizeof FH);
}

void TCipher_Rijndael::InitKey(const TBytes& Key, const uint8_t* IV) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  FJ0Derived = false;
  const TAesTables& T = AesTables();
  const int Nk = static_cast<int>(Key.size()) / 4;
  FRounds = Key.size() <= 16 ? 10 : Key.size() <= 24 ? 12 : 14;
  const int Words = 4 * (FRounds + 1);
  uint32_t W[60] = {};
  uint8_t Scratch[32] = {};
  std::memcpy(Scratch, Key.data(), Key.size());
  for (int I = 0; I < Nk; ++I) W[I] = ReadUInt32BE(Scratch, 4 * I);
  uint32_t Rcon = 1;
  auto SubWord = [&T](uint32_t X) {
    return (uint32_t(T.Sbox[X >> 24]) << 24) | (uint32_t(T.Sbox[(X >> 16) & 0xFF]) << 16) |
           (uint32_t(T.Sbox[(X >> 8) & 0xFF]) << 8) | T.Sbox[X & 0xFF];
  };
  for (int I = Nk; I < Words; ++I) {
    uint32_t X = W[I - 1];
    if (I % Nk == 0) {
      X = SubWord(std::rotl(X, 8)) ^ (Rcon << 24);
      Rcon = XTime(static_cast<uint8_t>(Rcon));
    } else if (Nk > 6 && I % Nk == 4) {
      X = SubWord(X);
    }
    W[I] = W[I - Nk] ^ X;
  }
  uint8_t* Enc = FKey.data();
  uint8_t* Dec = FKey.data() + 240;
  for (int I = 0; I < Words; ++I) WriteUInt32BE(W[I], Enc, 4 * I);
  // Equivalent inverse cipher: reversed round keys, InvMixColumns applied to
  // all but the first and the last.
  for (int R = 0; R <= FRounds; ++R) {
    for (int C = 0; C < 4; ++C) {
      uint32_t X = W[4 * (FRounds - R) + C];
      if (R > 0 && R < FRounds)
        X = T.Td[0][T.Sbox[X >> 24]] ^ T.Td[1][T.Sbox[(X >> 16) & 0xFF]] ^
            T.Td[2][T.Sbox[(X >> 8) & 0xFF]] ^ T.Td[3][T.Sbox[X & 0xFF]];
      WriteUInt32BE(X, Dec, 16 * R + 4 * C);
    }
  }
  std::memset(Scratch, 0, sizeof Scratch);
  std::memset(W, 0, sizeof W);
  const bool Accel = gAccelEnabled.load();
  FUseNI = Accel && CpuHasAesNi();
  FUseClmul = Accel && CpuHasClmul();
  FUseVaes = Accel && CpuHasVaes();
  InitIV(IV);
}

const char* TCipher_Rijndael::CodePath(TCipherMode Mode) const noexcept {
  if (Mode == cmGCM && FUseVaes) return "VAES+VPCLMULQDQ";
  if (Mode == cmGCM && FUseNI && FUseClmul) return "AES-NI+PCLMUL";
  return FUseNI ? "AES-NI" : "portable";
}

void TCipher_Rijndael::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  if (FUseNI)
    AesEncryptNI(FKey.data(), FRounds, Data + 4 * WordIndex);
  else
    AesEncryptPortable(FKey.data(), FRounds, Data + 4 * WordIndex);
}

void TCipher_Rijndael::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  if (FUseNI)
    AesDecryptNI(FKey.data() + 240, FRounds, Data + 4 * WordIndex);
  else
    AesDecryptPortable(FKey.data() + 240, FRounds, Data + 4 * WordIndex);
}

// --- GCM --------------------------------------------------------------------

void TCipher_Rijndael::InitAuthKey() {
  if (!FInitialized) RaiseNotInitialized();
  std::memset(FH, 0, 16);
  EncryptBlock(FH, 0, 0);
  // FHTable[8] = H, FHTable[4] = H.x, FHTable[2] = H.x^2, FHTable[1] = H.x^3
  // (a nibble's top bit is its lowest power), the rest by addition.
  std::memset(FHTable, 0, sizeof FHTable);
  FGhashAcc.assign(16, 0);
  if (FUseClmul) {
    // The carry-less path keeps the powers of H in the table instead.
    GhashPowersClmul(FH, FHTable);
    return;
  }
  uint64_t Hi = ReadUInt64BE(FH, 0), Lo = ReadUInt64BE(FH, 8);
  FHTable[8][0] = Hi;
  FHTable[8][1] = Lo;
  for (int I = 4; I > 0; I >>= 1) {
    bool Carry = Lo & 1;
    Lo = (Lo >> 1) | (Hi << 63);
    Hi >>= 1;
    if (Carry) Hi ^= 0xE100000000000000ULL;
    FHTable[I][0] = Hi;
    FHTable[I][1] = Lo;
  }
  for (int I = 2; I < 16; I <<= 1)
    for (int J = 1; J < I; ++J) {
      FHTable[I + J][0] = FHTable[I][0] ^ FHTable[J][0];
      FHTable[I + J][1] = FHTable[I][1] ^ FHTable[J][1];
    }
}

void TCipher_Rijndael::GhashBlock(const uint8_t* Block) noexcept {
  uint8_t* Acc = FGhashAcc.data();
  for (int I = 0; I < 16; ++I) Acc[I] ^= Block[I];
  if (FUseClmul)
    GhashMulClmul(Acc, FH);
  else
    GhashMulPortable(Acc, FHTable);
}

void TCipher_Rijndael::Ghash(const uint8_t* Data, size_t Count) noexcept {
  if (FUseClmul && Count >= 16) {
    const size_t Blocks = Count / 16;
    GhashBlocksClmul(FGhashAcc.data(), FHTable, Data, Blocks);
    Data += 16 * Blocks;
    Count -= 16 * Blocks;
  }
  while (Count >= 16) {
    GhashBlock(Data);
    Data += 16;
    Count -= 16;
  }
  if (Count > 0) {
    uint8_t Last[16] = {};
    std::memcpy(Last, Data, Count);
    GhashBlock(Last);
  }
}

size_t TCipher_Rijndael::GcmBulk(uint8_t* Data, size_t Count, bool Decrypt) noexcept {
  if (FGhashAcc.size() != 16 || FIV.size() != 16 || !FUseNI || !FUseClmul) return 0;
  size_t Done = 0;
  if (FUseVaes)
    Done = 16 * GcmBlocksVaes(FKey.data(), FRounds, FIV.data(), FGhashAcc.data(), FHTable, Data,
                              Count / 16, Decrypt);
  // The groups of 8 take what the 256-bit forms leave (or all of it).
  return Done + 16 * GcmBlocksAesNi(FKey.data(), FRounds, FIV.data(), FGhashAcc.data(), FHTable,
                                    Data + Done, (Count - Done) / 16, Decrypt);
}

size_t TCipher_Rijndael::CtrBulk(uint8_t* Data, size_t Count) noexcept {
  if (!FUseNI || FMode != cmCTR || FIV.size() != 16) return 0;
  const size_t Blocks = Count / 16;
  AesCtrFullBlocks(FKey.data(), FRounds, FIV.data(), Data, Blocks);
  return 16 * Blocks;
}

size_t TCipher_Rijndael::CbcBulk(uint8_t* Data, size_t Count, bool Decrypt) noexcept {
  if (!FUseNI || FChain.size() != 16) return 0;
  const size_t Blocks = Count / 16;
  if (Decrypt)
    AesCbcDecryptBlocks(FKey.data() + 240, FRounds, FChain.data(), Data, Blocks);
  else
    AesCbcEncryptBlocks(FKey.data(), FRounds, FChain.data(), Data, Blocks);
  return 16 * Blocks;
}

void TCipher_Rijndael::GhashLengths(uint64_t ABits, uint64_t CBits) noexcept {
  uint8_t L[16];
  WriteUInt64BE(ABits, L, 0);
  WriteUInt64BE(CBits, L, 8);
  GhashBlock(L);
}

void TCipher_Rijndael::SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (FMode != cmGCM) {
    if (Count <= 0 || Count > 16) throw Exception(SInvalidIV);
    TSymmetricAlgorithm::SetIVRange(Buffer, Offset, Count);
    return;
  }
  if (Count <= 0) throw Exception(SInvalidIV);
  const uint8_t* IV = Buffer + Offset;
  if (Count == 12) {
    std::memcpy(FIV.data(), IV, 12);
    WriteUInt32BE(1, FIV.data(), 12);
    FJ0Derived = false;
  } else {
    if (!FInitialized || FGhashAcc.size() != 16) RaiseNotInitialized();
    // J0 = GHASH(IV zero-padded || 0^64 || [len(IV) in bits]64).
    std::fill(FGhashAcc.begin(), FGhashAcc.end(), 0);
    Ghash(IV, static_cast<size_t>(Count));
    GhashLengths(0, uint64_t(Count) * 8);
    std::memcpy(FIV.data(), FGhashAcc.data(), 16);
    std::memcpy(FJ0, FGhashAcc.data(), 16);
    std::fill(FGhashAcc.begin(), FGhashAcc.end(), 0);
    FJ0Derived = true;
  }
}

void TCipher_Rijndael::AuthStart() {
  if (FGhashAcc.size() != 16) InitAuthKey();
  if (FJ0Derived)
    std::memcpy(FIV.data(), FJ0, 16);
  else
    WriteUInt32BE(1, FIV.data(), 12);
  std::memcpy(FTag.data(), FIV.data(), 16);
  EncryptBlock(FTag.data(), 0, 0);
  std::fill(FGhashAcc.begin(), FGhashAcc.end(), 0);
  Ghash(FAuthData.data(), FAuthData.size());
}

// Count bytes of ciphertext, as whole blocks with the last one zero-padded:
// only the last call of a message may end inside a block.
void TCipher_Rijndael::AuthUpdate(const uint8_t* Data, int32_t Count) {
  if (Count <= 0) return;
  Ghash(Data, static_cast<size_t>(Count));
}

void TCipher_Rijndael::AuthFinish(int32_t Count) {
  // Bit counts in 64 bits, so that long messages do not wrap.
  GhashLengths(uint64_t(FAuthData.size()) * 8, uint64_t(Count < 0 ? 0 : Count) * 8);
  for (int I = 0; I < 16; ++I) FTag[I] ^= FGhashAcc[I];
}

}  // namespace ax
