// DES (FIPS 46-3) and triple DES in the encrypt-decrypt-encrypt form.
#include <array>
#include <cstring>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"

namespace ax {

namespace {

// The tables of the standard; bit positions count from 1 at the most
// significant bit.
const uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                          23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                          41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                          44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

struct TDesTables {
  uint64_t IP[8][256];  // initial permutation, one table per input byte
  uint64_t FP[8][256];  // final permutation
  uint32_t SP[8][64];   // S-box i then P, indexed by the 6-bit chunk
};

const TDesTables& DesTables() {
  static const TDesTables T = [] {
    TDesTables R{};
    uint8_t FPerm[64];
    for (int I = 0; I < 64; ++I) FPerm[kIP[I] - 1] = static_cast<uint8_t>(I + 1);
    auto Build = [](uint64_t (*Tab)[256], const uint8_t* Perm) {
      // Output bit I (from the top) takes input bit Perm[I].
      for (int Byte = 0; Byte < 8; ++Byte)
        for (int V = 0; V < 256; ++V) {
          uint64_t Out = 0;
          for (int I = 0; I < 64; ++I) {
            int Src = Perm[I] - 1;
            if (Src / 8 == Byte && (V >> (7 - Src % 8)) & 1) Out |= uint64_t(1) << (63 - I);
          }
          Tab[Byte][V] = Out;
        }
    };
    Build(R.IP, kIP);
    Build(R.FP, FPerm);
    for (int Box = 0; Box < 8; ++Box)
      for (int V = 0; V < 64; ++V) {
        int Row = ((V >> 4) & 2) | (V & 1);
        int Col = (V >> 1) & 15;
        uint32_t S = uint32_t(kS[Box][Row * 16 + Col]) << (28 - 4 * Box);
        uint32_t Out = 0;
        for (int I = 0; I < 32; ++I)
          if ((S >> (32 - kP[I])) & 1) Out |= uint32_t(1) << (31 - I);
        R.SP[Box][V] = Out;
      }
    return R;
  }();
  return T;
}

inline uint64_t Permute(const uint64_t (*Tab)[256], uint64_t X) {
  uint64_t R = 0;
  for (int Byte = 0; Byte < 8; ++Byte) R |= Tab[Byte][(X >> (56 - 8 * Byte)) & 0xFF];
  return R;
}

}  // namespace

void TCipher_1DES::Params(int32_t& BlockSize, int32_t& KeyScheduleSize,
                          TKeySizes& KeySizes) {
  BlockSize = 8;
  KeyScheduleSize = 256;
  KeySizes = TKeySizes{64, 64, 0};
}

// Reads the key as one big-endian 64-bit value and writes 256 bytes to Dst: 16 subkeys of eight
// 6-bit chunks for encryption at offset 0, then the same 16 subkeys in reverse order at offset
// 128.
void TCipher_1DES::MakeSchedule(const uint8_t* Key8, uint8_t* Dst) noexcept {
  uint64_t K = ReadUInt64BE(Key8, 0);
  // Permuted choice 1 drops the parity bits: C and D are 28 bits each.
  uint32_t C = 0, D = 0;
  for (int I = 0; I < 28; ++I) {
    // A table position p, counted from 1 at the top, sits at shift 64 - p in K.
    C = (C << 1) | ((K >> (64 - kPC1[I])) & 1);
    D = (D << 1) | ((K >> (64 - kPC1[I + 28])) & 1);
  }
  for (int Round = 0; Round < 16; ++Round) {
    for (int S = 0; S < kShifts[Round]; ++S) {
      // A left rotation within 28 bits; the mask drops the bit shifted past bit 27.
      C = ((C << 1) | (C >> 27)) & 0x0FFFFFFF;
      D = ((D << 1) | (D >> 27)) & 0x0FFFFFFF;
    }
    uint64_t CD = (uint64_t(C) << 28) | D;  // 56 bits, bit 1 at position 55
    uint8_t* Sub = Dst + 8 * Round;
    for (int Chunk = 0; Chunk < 8; ++Chunk) {
      uint8_t V = 0;
      for (int B = 0; B < 6; ++B)
        V = static_cast<uint8_t>((V << 1) | ((CD >> (56 - kPC2[6 * Chunk + B])) & 1));
      Sub[Chunk] = V;
    }
  }
  // Decryption uses the same subkeys in reverse order.
  for (int Round = 0; Round < 16; ++Round)
    std::memcpy(Dst + 128 + 8 * Round, Dst + 8 * (15 - Round), 8);
}

// Sched must point to 16 subkeys of 8 bytes. The same routine encrypts or decrypts, depending only
// on whether the subkeys come in forward or reverse order.
void TCipher_1DES::Crypt(const uint8_t* Sched, uint8_t* Block) noexcept {
  const TDesTables& T = DesTables();
  uint64_t X = Permute(T.IP, ReadUInt64BE(Block, 0));
  uint32_t L = static_cast<uint32_t>(X >> 32), R = static_cast<uint32_t>(X);
  for (int Round = 0; Round < 16; ++Round) {
    const uint8_t* Sub = Sched + 8 * Round;
    // The expansion E as 34 bits: R32, R1..R32, R1; chunk i starts at bit 4i.
    uint64_t E = (uint64_t(R & 1) << 33) | (uint64_t(R) << 1) | (R >> 31);
    uint32_t F = 0;
    for (int Chunk = 0; Chunk < 8; ++Chunk)
      F |= T.SP[Chunk][((E >> (28 - 4 * Chunk)) & 0x3F) ^ Sub[Chunk]];
    uint32_t NewR = L ^ F;
    L = R;
    R = NewR;
  }
  uint64_t Pre = (uint64_t(R) << 32) | L;  // the halves are exchanged before FP
  WriteUInt64BE(Permute(T.FP, Pre), Block, 0);
}

// The size check runs before the schedule is built, so a wrong-length key never reaches
// MakeSchedule.
void TCipher_1DES::InitKey(const TBytes& Key, const uint8_t* IV) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  MakeSchedule(Key.data(), FKey.data());
  InitIV(IV);
}

// WordIndex counts 4-byte words, so the 8-byte block starts at Data + 4 * WordIndex. The third
// argument is ignored.
void TCipher_1DES::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  Crypt(FKey.data(), Data + 4 * WordIndex);
}

void TCipher_1DES::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  // Offset 128 is the reversed subkey half that MakeSchedule writes, which turns Crypt into
  // decryption.
  Crypt(FKey.data() + 128, Data + 4 * WordIndex);
}

// ---------------------------------------------------------------------------

void TCipher_3DES::Params(int32_t& BlockSize, int32_t& KeyScheduleSize,
                          TKeySizes& KeySizes) {
  BlockSize = 8;
  // Six 128-byte single-DES schedules, laid out in the order the two block routines walk them.
  KeyScheduleSize = 768;
  KeySizes = TKeySizes{192, 128, 64};
}

void TCipher_3DES::InitKey(const TBytes& Key, const uint8_t* IV) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  const uint8_t* K1 = Key.data();
  const uint8_t* K2 = Key.data() + 8;
  // A 16-byte key gives the two-key form, with the third stage reusing K1.
  const uint8_t* K3 = Key.size() == 24 ? Key.data() + 16 : K1;
  uint8_t Tmp[256];
  // Six schedules: E(K1), D(K2), E(K3), D(K3), E(K2), D(K1).
  uint8_t* S = FKey.data();
  // Each MakeSchedule call leaves the encrypt subkeys in Tmp[0..127] and the decrypt subkeys in
  // Tmp[128..255]. Each half is copied to the slot where that direction needs it.
  MakeSchedule(K1, Tmp);
  std::memcpy(S + 0 * 128, Tmp, 128);
  std::memcpy(S + 5 * 128, Tmp + 128, 128);
  MakeSchedule(K2, Tmp);
  std::memcpy(S + 1 * 128, Tmp + 128, 128);
  std::memcpy(S + 4 * 128, Tmp, 128);
  MakeSchedule(K3, Tmp);
  std::memcpy(S + 2 * 128, Tmp, 128);
  std::memcpy(S + 3 * 128, Tmp + 128, 128);
  // Clears the key material left in the stack buffer.
  std::memset(Tmp, 0, sizeof Tmp);
  InitIV(IV);
}

// The three stages run in place on the same 8 bytes: E(K1), then D(K2), then E(K3).
void TCipher_3DES::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  Crypt(FKey.data(), B);
  Crypt(FKey.data() + 128, B);
  Crypt(FKey.data() + 256, B);
}

// Inverts encryption by running D(K3), E(K2) and D(K1) from the upper three schedule slots.
void TCipher_3DES::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  Crypt(FKey.data() + 384, B);
  Crypt(FKey.data() + 512, B);
  Crypt(FKey.data() + 640, B);
}

}  // namespace ax
