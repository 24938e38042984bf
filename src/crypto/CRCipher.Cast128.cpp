// CAST-128 (RFC 2144): 12 rounds for keys of up to 80 bits, 16 above.
#include <bit>
#include <cstring>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"

namespace ax {

namespace {
#include "crypto/CRCipher.Cast128Tables.inc"

// Byte I (0 = most significant) of the 128-bit value held as four words.
inline uint32_t Byte(const uint32_t* W, int I) { return (W[I >> 2] >> (24 - 8 * (I & 3))) & 0xFF; }

// One half of the subkey generation: from x (four words) to z and back,
// writing 16 subkeys to K.
void CastSchedule(uint32_t* X, uint32_t* K) {
  uint32_t Z[4];
  auto x = [&](int I) { return Byte(X, I); };
  auto z = [&](int I) { return Byte(Z, I); };
  const uint32_t *S5 = kCastS5, *S6 = kCastS6, *S7 = kCastS7, *S8 = kCastS8;
  for (int Pass = 0; Pass < 2; ++Pass) {
    uint32_t* Out = K + 8 * Pass;
    Z[0] = X[0] ^ S5[x(0xD)] ^ S6[x(0xF)] ^ S7[x(0xC)] ^ S8[x(0xE)] ^ S7[x(0x8)];
    Z[1] = X[2] ^ S5[z(0x0)] ^ S6[z(0x2)] ^ S7[z(0x1)] ^ S8[z(0x3)] ^ S8[x(0xA)];
    Z[2] = X[3] ^ S5[z(0x7)] ^ S6[z(0x6)] ^ S7[z(0x5)] ^ S8[z(0x4)] ^ S5[x(0x9)];
    Z[3] = X[1] ^ S5[z(0xA)] ^ S6[z(0x9)] ^ S7[z(0xB)] ^ S8[z(0x8)] ^ S6[x(0xB)];
    if (Pass == 0) {
      Out[0] = S5[z(0x8)] ^ S6[z(0x9)] ^ S7[z(0x7)] ^ S8[z(0x6)] ^ S5[z(0x2)];
      Out[1] = S5[z(0xA)] ^ S6[z(0xB)] ^ S7[z(0x5)] ^ S8[z(0x4)] ^ S6[z(0x6)];
      Out[2] = S5[z(0xC)] ^ S6[z(0xD)] ^ S7[z(0x3)] ^ S8[z(0x2)] ^ S7[z(0x9)];
      Out[3] = S5[z(0xE)] ^ S6[z(0xF)] ^ S7[z(0x1)] ^ S8[z(0x0)] ^ S8[z(0xC)];
    } else {
      Out[0] = S5[z(0x3)] ^ S6[z(0x2)] ^ S7[z(0xC)] ^ S8[z(0xD)] ^ S5[z(0x9)];
      Out[1] = S5[z(0x1)] ^ S6[z(0x0)] ^ S7[z(0xE)] ^ S8[z(0xF)] ^ S6[z(0xC)];
      Out[2] = S5[z(0x7)] ^ S6[z(0x6)] ^ S7[z(0x8)] ^ S8[z(0x9)] ^ S7[z(0x2)];
      Out[3] = S5[z(0x5)] ^ S6[z(0x4)] ^ S7[z(0xA)] ^ S8[z(0xB)] ^ S8[z(0x6)];
    }
    X[0] = Z[2] ^ S5[z(0x5)] ^ S6[z(0x7)] ^ S7[z(0x4)] ^ S8[z(0x6)] ^ S7[z(0x0)];
    X[1] = Z[0] ^ S5[x(0x0)] ^ S6[x(0x2)] ^ S7[x(0x1)] ^ S8[x(0x3)] ^ S8[z(0x2)];
    X[2] = Z[1] ^ S5[x(0x7)] ^ S6[x(0x6)] ^ S7[x(0x5)] ^ S8[x(0x4)] ^ S5[z(0x1)];
    X[3] = Z[3] ^ S5[x(0xA)] ^ S6[x(0x9)] ^ S7[x(0xB)] ^ S8[x(0x8)] ^ S6[z(0x3)];
    if (Pass == 0) {
      Out[4] = S5[x(0x3)] ^ S6[x(0x2)] ^ S7[x(0xC)] ^ S8[x(0xD)] ^ S5[x(0x8)];
      Out[5] = S5[x(0x1)] ^ S6[x(0x0)] ^ S7[x(0xE)] ^ S8[x(0xF)] ^ S6[x(0xD)];
      Out[6] = S5[x(0x7)] ^ S6[x(0x6)] ^ S7[x(0x8)] ^ S8[x(0x9)] ^ S7[x(0x3)];
      Out[7] = S5[x(0x5)] ^ S6[x(0x4)] ^ S7[x(0xA)] ^ S8[x(0xB)] ^ S8[x(0x7)];
    } else {
      Out[4] = S5[x(0x8)] ^ S6[x(0x9)] ^ S7[x(0x7)] ^ S8[x(0x6)] ^ S5[x(0x3)];
      Out[5] = S5[x(0xA)] ^ S6[x(0xB)] ^ S7[x(0x5)] ^ S8[x(0x4)] ^ S6[x(0x7)];
      Out[6] = S5[x(0xC)] ^ S6[x(0xD)] ^ S7[x(0x3)] ^ S8[x(0x2)] ^ S7[x(0x8)];
      Out[7] = S5[x(0xE)] ^ S6[x(0xF)] ^ S7[x(0x1)] ^ S8[x(0x0)] ^ S8[x(0xD)];
    }
  }
  std::memset(Z, 0, sizeof Z);
}

inline uint32_t F1(uint32_t D, uint32_t Km, uint32_t Kr) {
  uint32_t I = std::rotl(Km + D, static_cast<int>(Kr));
  return ((kCastS1[I >> 24] ^ kCastS2[(I >> 16) & 0xFF]) - kCastS3[(I >> 8) & 0xFF]) +
         kCastS4[I & 0xFF];
}
inline uint32_t F2(uint32_t D, uint32_t Km, uint32_t Kr) {
  uint32_t I = std::rotl(Km ^ D, static_cast<int>(Kr));
  return ((kCastS1[I >> 24] - kCastS2[(I >> 16) & 0xFF]) + kCastS3[(I >> 8) & 0xFF]) ^
         kCastS4[I & 0xFF];
}
inline uint32_t F3(uint32_t D, uint32_t Km, uint32_t Kr) {
  uint32_t I = std::rotl(Km - D, static_cast<int>(Kr));
  return ((kCastS1[I >> 24] + kCastS2[(I >> 16) & 0xFF]) ^ kCastS3[(I >> 8) & 0xFF]) -
         kCastS4[I & 0xFF];
}
inline uint32_t RoundF(int Round, uint32_t D, uint32_t Km, uint32_t Kr) {
  switch (Round % 3) {
    case 0: return F1(D, Km, Kr);
    case 1: return F2(D, Km, Kr);
    default: return F3(D, Km, Kr);
  }
}

}  // namespace

void TCipher_Cast128::Params(int32_t& BlockSize, int32_t& KeyScheduleSize,
                             TKeySizes& KeySizes) {
  BlockSize = 8;
  KeyScheduleSize = 128;
  KeySizes = TKeySizes{128, 40, 8};
}

void TCipher_Cast128::InitKey(const TBytes& Key, const uint8_t* IV) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  FRounds = Key.size() <= 10 ? 12 : 16;
  uint8_t Padded[16] = {};
  std::memcpy(Padded, Key.data(), Key.size());
  uint32_t X[4];
  for (int I = 0; I < 4; ++I) X[I] = ReadUInt32BE(Padded, 4 * I);
  // Masking subkeys first, then the rotation subkeys (low 5 bits used).
  uint32_t* K = reinterpret_cast<uint32_t*>(FKey.data());
  CastSchedule(X, K);
  CastSchedule(X, K + 16);
  for (int I = 16; I < 32; ++I) K[I] &= 31;
  std::memset(Padded, 0, sizeof Padded);
  std::memset(X, 0, sizeof X);
  InitIV(IV);
}

void TCipher_Cast128::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  const uint32_t* K = reinterpret_cast<const uint32_t*>(FKey.data());
  uint32_t L = ReadUInt32BE(B, 0), R = ReadUInt32BE(B, 4);
  for (int I = 0; I < FRounds; ++I) {
    uint32_t T = L ^ RoundF(I, R, K[I], K[16 + I]);
    L = R;
    R = T;
  }
  WriteUInt32BE(R, B, 0);
  WriteUInt32BE(L, B, 4);
}

void TCipher_Cast128::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  const uint32_t* K = reinterpret_cast<const uint32_t*>(FKey.data());
  uint32_t L = ReadUInt32BE(B, 0), R = ReadUInt32BE(B, 4);
  for (int I = FRounds - 1; I >= 0; --I) {
    uint32_t T = L ^ RoundF(I, R, K[I], K[16 + I]);
    L = R;
    R = T;
  }
  WriteUInt32BE(R, B, 0);
  WriteUInt32BE(L, B, 4);
}

}  // namespace ax
