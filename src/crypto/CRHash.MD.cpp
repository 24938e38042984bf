// MD2, MD4, MD5 and the shared buffering and padding of the 64-byte-block
// family.
#include <algorithm>
#include <cstring>

#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.Blocks.h"
#include "crypto/CRHash.h"

namespace ax {

namespace {

// The MD2 substitution table (a permutation of 0..255 built from the digits
// of pi).
constexpr uint8_t kMD2S[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,
    98,  167, 5,   243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202,
    30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,  138, 23,  229, 18,
    190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122,
    169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,
    255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198,
    79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241,
    69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,
    27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,
    106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,
    120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,
    242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

inline uint32_t Rol(uint32_t X, int S) { return std::rotl(X, S); }

}  // namespace

// ---------------------------------------------------------------- MD2

void THash_MD2::Initialize() {
  // Resets the byte count, the waiting block, the running checksum and the 48-byte working state
  // to zero, so hashing starts from empty input; the first ProcessBlock then reads the checksum's
  // last byte and FX's first 16 bytes as zero.
  FCount = 0;
  std::memset(FBuffer, 0, sizeof(FBuffer));
  std::memset(FCheckSum, 0, sizeof(FCheckSum));
  std::memset(FX, 0, sizeof(FX));
}

void THash_MD2::ProcessBlock(const uint8_t* Block) {
  // The checksum chains across blocks: each byte's substitution is keyed by the checksum byte just
  // written, and for the first byte of a block by the last checksum byte left by the previous
  // block.
  uint8_t L = FCheckSum[15];
  for (int J = 0; J < 16; ++J) {
    FCheckSum[J] ^= kMD2S[Block[J] ^ L];
    L = FCheckSum[J];
  }
  for (int J = 0; J < 16; ++J) {
    // FX is three 16-byte rows: the running state, the new block, and the two XORed together. All
    // 48 bytes are then stirred together.
    FX[16 + J] = Block[J];
    FX[32 + J] = static_cast<uint8_t>(FX[16 + J] ^ FX[J]);
  }
  uint8_t T = 0;
  // 18 passes over all 48 bytes; T carries from byte to byte and from pass to pass, and after pass
  // J it is increased by J (mod 256) before the next pass starts.
  for (int J = 0; J < 18; ++J) {
    for (int K = 0; K < 48; ++K) T = FX[K] ^= kMD2S[T];
    T = static_cast<uint8_t>(T + J);
  }
}

void THash_MD2::Absorb(const uint8_t* Data, size_t Count) {
  // AbsorbBlocks takes its block size from FBuffer's array length, so the 16-byte stride here and
  // the % 16 in FinishHash assume FBuffer holds 16 bytes.
  AbsorbBlocks(FBuffer, FCount, Data, Count, [this](const uint8_t* Blocks, size_t N) {
    for (; N; --N, Blocks += 16) ProcessBlock(Blocks);
  });
}

void THash_MD2::HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  // When CheckHashRange answers false, nothing is absorbed and the count and state stay as they
  // were.
  if (!CheckHashRange(Buffer, Offset, Count)) return;
  Absorb(Buffer.data() + Offset, static_cast<size_t>(Count));
}

TBytes THash_MD2::FinishHash() {
  const size_t P = FCount % 16;
  // Pads with 16 - P bytes, each equal to that count: with 5 bytes waiting, 11 bytes of value 11
  // follow; with none waiting, a whole block of 16s is added, so there is always some padding.
  std::memset(FBuffer + P, static_cast<int>(16 - P), 16 - P);
  ProcessBlock(FBuffer);
  // The checksum is copied because ProcessBlock rewrites FCheckSum while it reads its block;
  // passing FCheckSum directly would alter the block partway through.
  uint8_t Sum[16];
  std::memcpy(Sum, FCheckSum, 16);
  ProcessBlock(Sum);
  // The digest is the state row of FX, the first 16 bytes after the checksum block.
  return TBytes(FX, FX + 16);
}

// ---------------------------------------------------------------- MD4 family

void THash_MD4::Initialize() {
  // All words are cleared before the first five are set; ProcessBlock here reads and updates only
  // the first four of them.
  FCount = 0;
  std::memset(FBuffer, 0, sizeof(FBuffer));
  std::memset(FDigest, 0, sizeof(FDigest));
  FDigest[0] = 0x67452301u;
  FDigest[1] = 0xEFCDAB89u;
  FDigest[2] = 0x98BADCFEu;
  FDigest[3] = 0x10325476u;
  FDigest[4] = 0xC3D2E1F0u;
}

void THash_MD4::ProcessBlocks(const uint8_t* Data, size_t Blocks) {
  for (; Blocks; --Blocks, Data += 64) ProcessBlock(Data);
}

void THash_MD4::Absorb(const uint8_t* Data, size_t Count) {
  AbsorbBlocks(FBuffer, FCount, Data, Count, [this](const uint8_t* Blocks, size_t N) {
    // A single block, such as the one completed in FBuffer, goes straight to ProcessBlock; a run
    // of whole blocks taken from the caller's data goes to ProcessBlocks.
    if (N == 1)
      ProcessBlock(Blocks);
    else
      ProcessBlocks(Blocks, N);
  });
}

void THash_MD4::HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (!CheckHashRange(Buffer, Offset, Count)) return;
  Absorb(Buffer.data() + Offset, static_cast<size_t>(Count));
}

void THash_MD4::PadLastBlock() {
  // The length in bits, little-endian.
  const uint64_t Bits = FCount << 3;
  // Example: with FCount % 64 = 55, the 0x80 lands at 55, P becomes 56, and the length fits in one
  // block; with 60 waiting, P becomes 61 > 56, so that block is zero-filled and compressed, and a
  // second block holds only zeros and the length.
  PadFinalBlock<64, 8>(
      FBuffer, FCount, [this](const uint8_t* Block) { ProcessBlock(Block); },
      [Bits](uint8_t* Field) { std::memcpy(Field, &Bits, 8); });
}

TBytes THash_MD4::FinishHash() {
  PadLastBlock();
  // The result is the digest words as they lie in memory, cut to GetHashSize bytes.
  const auto* D = reinterpret_cast<const uint8_t*>(FDigest);
  return TBytes(D, D + GetHashSize());
}

TBytes THash_MD4::FinishHashSecretLength(const uint8_t* Data, int32_t Window, uint32_t Count) {
  // Data may be null only when the window is empty; the window limit keeps the position arithmetic
  // in FinishSecretLength inside 32 bits.
  if (Window < 0 || Window > (1 << 30) || (Window > 0 && !Data)) RaiseInvalidInputArgs();
  FinishSecretLength<64, 8>(FBuffer, FCount, FDigest, Data, uint32_t(Window), Count, BigEndian(),
                            [this](const uint8_t* Block) { ProcessBlock(Block); });
  // The big-endian members store their words swapped, just as THash_SHA::PadLastBlock swaps eight
  // words after padding, so both closing paths give the same byte order.
  if (BigEndian()) ByteSwapArray32(FDigest, FDigest, 8);
  const auto* D = reinterpret_cast<const uint8_t*>(FDigest);
  return TBytes(D, D + GetHashSize());
}

// F takes y where x has a 1 bit and z where it has a 0; G is the bitwise majority of the three; H
// is their parity.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
#define R1(a, b, c, d, k, s) a = Rol(a + MD4_F(b, c, d) + X[k], s)
#define R2(a, b, c, d, k, s) a = Rol(a + MD4_G(b, c, d) + X[k] + 0x5A827999u, s)
#define R3(a, b, c, d, k, s) a = Rol(a + MD4_H(b, c, d) + X[k] + 0x6ED9EBA1u, s)

void THash_MD4::ProcessBlock(const uint8_t* Block) {
  uint32_t X[16];
  // The 16 message words are loaded in the processor's byte order.
  std::memcpy(X, Block, 64);
  uint32_t A = FDigest[0], B = FDigest[1], C = FDigest[2], D = FDigest[3];
  // Round 1 takes the words in order with shifts 3, 7, 11 and 19; round 2 takes them column-wise
  // (0, 4, 8, 12, then 1, 5, ...) with 3, 5, 9, 13; round 3 takes them in the order 0, 8, 4, 12,
  // 2, 10, ... with 3, 9, 11, 15.
  R1(A, B, C, D, 0, 3);  R1(D, A, B, C, 1, 7);  R1(C, D, A, B, 2, 11);  R1(B, C, D, A, 3, 19);
  R1(A, B, C, D, 4, 3);  R1(D, A, B, C, 5, 7);  R1(C, D, A, B, 6, 11);  R1(B, C, D, A, 7, 19);
  R1(A, B, C, D, 8, 3);  R1(D, A, B, C, 9, 7);  R1(C, D, A, B, 10, 11); R1(B, C, D, A, 11, 19);
  R1(A, B, C, D, 12, 3); R1(D, A, B, C, 13, 7); R1(C, D, A, B, 14, 11); R1(B, C, D, A, 15, 19);

  R2(A, B, C, D, 0, 3);  R2(D, A, B, C, 4, 5);  R2(C, D, A, B, 8, 9);   R2(B, C, D, A, 12, 13);
  R2(A, B, C, D, 1, 3);  R2(D, A, B, C, 5, 5);  R2(C, D, A, B, 9, 9);   R2(B, C, D, A, 13, 13);
  R2(A, B, C, D, 2, 3);  R2(D, A, B, C, 6, 5);  R2(C, D, A, B, 10, 9);  R2(B, C, D, A, 14, 13);
  R2(A, B, C, D, 3, 3);  R2(D, A, B, C, 7, 5);  R2(C, D, A, B, 11, 9);  R2(B, C, D, A, 15, 13);

  R3(A, B, C, D, 0, 3);  R3(D, A, B, C, 8, 9);  R3(C, D, A, B, 4, 11);  R3(B, C, D, A, 12, 15);
  R3(A, B, C, D, 2, 3);  R3(D, A, B, C, 10, 9); R3(C, D, A, B, 6, 11);  R3(B, C, D, A, 14, 15);
  R3(A, B, C, D, 1, 3);  R3(D, A, B, C, 9, 9);  R3(C, D, A, B, 5, 11);  R3(B, C, D, A, 13, 15);
  R3(A, B, C, D, 3, 3);  R3(D, A, B, C, 11, 9); R3(C, D, A, B, 7, 11);  R3(B, C, D, A, 15, 15);
  // The round result is added to the chaining words, so each block builds on the state left by all
  // earlier ones.
  FDigest[0] += A;
  FDigest[1] += B;
  FDigest[2] += C;
  FDigest[3] += D;
}

#undef R1
#undef R2
#undef R3

// ---------------------------------------------------------------- MD5

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define STEP(f, a, b, c, d, k, s, t) a = b + Rol(a + f(b, c, d) + X[k] + t, s)

void THash_MD5::ProcessBlock(const uint8_t* Block) {
  uint32_t X[16];
  std::memcpy(X, Block, 64);
  uint32_t A = FDigest[0], B = FDigest[1], C = FDigest[2], D = FDigest[3];

  // The word index runs 0 to 15 in round 1, starts at 1 stepping by 5 in round 2, at 5 stepping by
  // 3 in round 3, and at 0 stepping by 7 in round 4 (all mod 16).
  STEP(MD5_F, A, B, C, D, 0, 7, 0xd76aa478u);  STEP(MD5_F, D, A, B, C, 1, 12, 0xe8c7b756u);
  STEP(MD5_F, C, D, A, B, 2, 17, 0x242070dbu); STEP(MD5_F, B, C, D, A, 3, 22, 0xc1bdceeeu);
  STEP(MD5_F, A, B, C, D, 4, 7, 0xf57c0fafu);  STEP(MD5_F, D, A, B, C, 5, 12, 0x4787c62au);
  STEP(MD5_F, C, D, A, B, 6, 17, 0xa8304613u); STEP(MD5_F, B, C, D, A, 7, 22, 0xfd469501u);
  STEP(MD5_F, A, B, C, D, 8, 7, 0x698098d8u);  STEP(MD5_F, D, A, B, C, 9, 12, 0x8b44f7afu);
  STEP(MD5_F, C, D, A, B, 10, 17, 0xffff5bb1u); STEP(MD5_F, B, C, D, A, 11, 22, 0x895cd7beu);
  STEP(MD5_F, A, B, C, D, 12, 7, 0x6b901122u); STEP(MD5_F, D, A, B, C, 13, 12, 0xfd987193u);
  STEP(MD5_F, C, D, A, B, 14, 17, 0xa679438eu); STEP(MD5_F, B, C, D, A, 15, 22, 0x49b40821u);

  STEP(MD5_G, A, B, C, D, 1, 5, 0xf61e2562u);  STEP(MD5_G, D, A, B, C, 6, 9, 0xc040b340u);
  STEP(MD5_G, C, D, A, B, 11, 14, 0x265e5a51u); STEP(MD5_G, B, C, D, A, 0, 20, 0xe9b6c7aau);
  STEP(MD5_G, A, B, C, D, 5, 5, 0xd62f105du);  STEP(MD5_G, D, A, B, C, 10, 9, 0x02441453u);
  STEP(MD5_G, C, D, A, B, 15, 14, 0xd8a1e681u); STEP(MD5_G, B, C, D, A, 4, 20, 0xe7d3fbc8u);
  STEP(MD5_G, A, B, C, D, 9, 5, 0x21e1cde6u);  STEP(MD5_G, D, A, B, C, 14, 9, 0xc33707d6u);
  STEP(MD5_G, C, D, A, B, 3, 14, 0xf4d50d87u); STEP(MD5_G, B, C, D, A, 8, 20, 0x455a14edu);
  STEP(MD5_G, A, B, C, D, 13, 5, 0xa9e3e905u); STEP(MD5_G, D, A, B, C, 2, 9, 0xfcefa3f8u);
  STEP(MD5_G, C, D, A, B, 7, 14, 0x676f02d9u); STEP(MD5_G, B, C, D, A, 12, 20, 0x8d2a4c8au);

  STEP(MD5_H, A, B, C, D, 5, 4, 0xfffa3942u);  STEP(MD5_H, D, A, B, C, 8, 11, 0x8771f681u);
  STEP(MD5_H, C, D, A, B, 11, 16, 0x6d9d6122u); STEP(MD5_H, B, C, D, A, 14, 23, 0xfde5380cu);
  STEP(MD5_H, A, B, C, D, 1, 4, 0xa4beea44u);  STEP(MD5_H, D, A, B, C, 4, 11, 0x4bdecfa9u);
  STEP(MD5_H, C, D, A, B, 7, 16, 0xf6bb4b60u); STEP(MD5_H, B, C, D, A, 10, 23, 0xbebfbc70u);
  STEP(MD5_H, A, B, C, D, 13, 4, 0x289b7ec6u); STEP(MD5_H, D, A, B, C, 0, 11, 0xeaa127fau);
  STEP(MD5_H, C, D, A, B, 3, 16, 0xd4ef3085u); STEP(MD5_H, B, C, D, A, 6, 23, 0x04881d05u);
  STEP(MD5_H, A, B, C, D, 9, 4, 0xd9d4d039u);  STEP(MD5_H, D, A, B, C, 12, 11, 0xe6db99e5u);
  STEP(MD5_H, C, D, A, B, 15, 16, 0x1fa27cf8u); STEP(MD5_H, B, C, D, A, 2, 23, 0xc4ac5665u);

  STEP(MD5_I, A, B, C, D, 0, 6, 0xf4292244u);  STEP(MD5_I, D, A, B, C, 7, 10, 0x432aff97u);
  STEP(MD5_I, C, D, A, B, 14, 15, 0xab9423a7u); STEP(MD5_I, B, C, D, A, 5, 21, 0xfc93a039u);
  STEP(MD5_I, A, B, C, D, 12, 6, 0x655b59c3u); STEP(MD5_I, D, A, B, C, 3, 10, 0x8f0ccc92u);
  STEP(MD5_I, C, D, A, B, 10, 15, 0xffeff47du); STEP(MD5_I, B, C, D, A, 1, 21, 0x85845dd1u);
  STEP(MD5_I, A, B, C, D, 8, 6, 0x6fa87e4fu);  STEP(MD5_I, D, A, B, C, 15, 10, 0xfe2ce6e0u);
  STEP(MD5_I, C, D, A, B, 6, 15, 0xa3014314u); STEP(MD5_I, B, C, D, A, 13, 21, 0x4e0811a1u);
  STEP(MD5_I, A, B, C, D, 4, 6, 0xf7537e82u);  STEP(MD5_I, D, A, B, C, 11, 10, 0xbd3af235u);
  STEP(MD5_I, C, D, A, B, 2, 15, 0x2ad7d2bbu); STEP(MD5_I, B, C, D, A, 9, 21, 0xeb86d391u);

  // The same addition of the round result into the chaining words as in MD4.
  FDigest[0] += A;
  FDigest[1] += B;
  FDigest[2] += C;
  FDigest[3] += D;
}

#undef STEP

// ---------------------------------------------------------------- SHA padding

void THash_SHA::PadLastBlock() {
  // The length in bits, big-endian; the state words are stored big-endian.
  PadFinalBlock<64, 8>(
      FBuffer, FCount, [this](const uint8_t* Block) { ProcessBlock(Block); },
      [this](uint8_t* Field) { WriteUInt64BE(FCount << 3, Field, 0); });
  // After the last compression, the eight state words are byte-swapped in place, so copying the
  // digest out bytewise gives each word most significant byte first.
  ByteSwapArray32(FDigest, FDigest, 8);
}

}  // namespace ax
