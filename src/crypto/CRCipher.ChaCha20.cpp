// ChaCha20 and Poly1305 (RFC 8439). The 16-word cipher state lives in the IV
// block; the cipher is driven in cmCTR, and ComputeTag gives the AEAD tag.
#include <cstring>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"

namespace ax {

namespace {

inline void QuarterRound(uint32_t* X, int A, int B, int C, int D) {
  X[A] += X[B]; X[D] = std::rotl(X[D] ^ X[A], 16);
  X[C] += X[D]; X[B] = std::rotl(X[B] ^ X[C], 12);
  X[A] += X[B]; X[D] = std::rotl(X[D] ^ X[A], 8);
  X[C] += X[D]; X[B] = std::rotl(X[B] ^ X[C], 7);
}

}  // namespace

void TCipher_Chacha20Poly1305::Params(int32_t& BlockSize, int32_t& KeyScheduleSize,
                                      TKeySizes& KeySizes) {
  BlockSize = 64;
  KeyScheduleSize = 64;
  KeySizes = TKeySizes{256, 256, 0};
}

void TCipher_Chacha20Poly1305::InitKey(const TBytes& Key, const uint8_t* IV) {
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
  WriteUInt32(0, FIV.data(), 48);
  std::memmove(FIV.data() + 52, Buffer + Offset, 12);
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
  std::memcpy(FWork.data(), FIV.data(), 64);
  EncryptBlock(FWork.data(), 0, 0);
  const uint8_t* K = FWork.data();
  // r clamped as RFC 8439 prescribes, split into 26-bit limbs.
  uint32_t T0 = ReadUInt32(K, 0), T1 = ReadUInt32(K, 4), T2 = ReadUInt32(K, 8),
           T3 = ReadUInt32(K, 12);
  FR[0] = T0 & 0x0FFFFFFF;
  FR[1] = T1 & 0x0FFFFFFC;
  FR[2] = T2 & 0x0FFFFFFC;
  FR[3] = T3 & 0x0FFFFFFC;
  for (int I = 0; I < 4; ++I) FS[I] = ReadUInt32(K, 16 + 4 * I);
  std::memset(FH, 0, sizeof FH);
  std::memset(FWork.data(), 0, FWork.size());
  PolyBlocks(FAuthData.data(), FAuthData.size());
}

void TCipher_Chacha20Poly1305::PolyBlocks(const uint8_t* Data, size_t Count) noexcept {
  const uint64_t R0 = FR[0] & 0x3FFFFFF;
  const uint64_t R1 = ((FR[0] >> 26) | (uint64_t(FR[1]) << 6)) & 0x3FFFFFF;
  const uint64_t R2 = ((FR[1] >> 20) | (uint64_t(FR[2]) << 12)) & 0x3FFFFFF;
  const uint64_t R3 = ((FR[2] >> 14) | (uint64_t(FR[3]) << 18)) & 0x3FFFFFF;
  const uint64_t R4 = (FR[3] >> 8) & 0x3FFFFFF;
  const uint64_t S1 = R1 * 5, S2 = R2 * 5, S3 = R3 * 5, S4 = R4 * 5;
  uint64_t H0 = FH[0], H1 = FH[1], H2 = FH[2], H3 = FH[3], H4 = FH[4];
  while (Count > 0) {
    uint8_t Blk[16] = {};
    size_t N = Count < 16 ? Count : 16;
    std::memcpy(Blk, Data, N);
    Data += N;
    Count -= N;
    // Every block, a zero-padded last one too, gets the 2^128 bit.
    H0 += ReadUInt32(Blk, 0) & 0x3FFFFFF;
    H1 += (ReadUInt32(Blk, 3) >> 2) & 0x3FFFFFF;
    H2 += (ReadUInt32(Blk, 6) >> 4) & 0x3FFFFFF;
    H3 += (ReadUInt32(Blk, 9) >> 6) & 0x3FFFFFF;
    H4 += (ReadUInt32(Blk, 12) >> 8) | (1u << 24);
    uint64_t D0 = H0 * R0 + H1 * S4 + H2 * S3 + H3 * S2 + H4 * S1;
    uint64_t D1 = H0 * R1 + H1 * R0 + H2 * S4 + H3 * S3 + H4 * S2;
    uint64_t D2 = H0 * R2 + H1 * R1 + H2 * R0 + H3 * S4 + H4 * S3;
    uint64_t D3 = H0 * R3 + H1 * R2 + H2 * R1 + H3 * R0 + H4 * S4;
    uint64_t D4 = H0 * R4 + H1 * R3 + H2 * R2 + H3 * R1 + H4 * R0;
    uint64_t C = D0 >> 26; H0 = D0 & 0x3FFFFFF;
    D1 += C; C = D1 >> 26; H1 = D1 & 0x3FFFFFF;
    D2 += C; C = D2 >> 26; H2 = D2 & 0x3FFFFFF;
    D3 += C; C = D3 >> 26; H3 = D3 & 0x3FFFFFF;
    D4 += C; C = D4 >> 26; H4 = D4 & 0x3FFFFFF;
    H0 += C * 5; C = H0 >> 26; H0 &= 0x3FFFFFF;
    H1 += C;
  }
  FH[0] = static_cast<uint32_t>(H0);
  FH[1] = static_cast<uint32_t>(H1);
  FH[2] = static_cast<uint32_t>(H2);
  FH[3] = static_cast<uint32_t>(H3);
  FH[4] = static_cast<uint32_t>(H4);
}

void TCipher_Chacha20Poly1305::AuthUpdate(const uint8_t* Data, int32_t Count) {
  if (Count > 0) PolyBlocks(Data, static_cast<size_t>(Count));
}

void TCipher_Chacha20Poly1305::AuthFinish(int32_t Count) {
  // The length block is always absorbed, with or without associated data.
  uint8_t Len[16];
  uint64_t A = FAuthData.size(), C = Count < 0 ? 0 : static_cast<uint64_t>(Count);
  std::memcpy(Len, &A, 8);
  std::memcpy(Len + 8, &C, 8);
  PolyBlocks(Len, 16);
  // Full carry, then h mod 2^130 - 5, then + s mod 2^128.
  uint32_t H0 = FH[0], H1 = FH[1], H2 = FH[2], H3 = FH[3], H4 = FH[4];
  uint32_t Cy;
  Cy = H1 >> 26; H1 &= 0x3FFFFFF; H2 += Cy;
  Cy = H2 >> 26; H2 &= 0x3FFFFFF; H3 += Cy;
  Cy = H3 >> 26; H3 &= 0x3FFFFFF; H4 += Cy;
  Cy = H4 >> 26; H4 &= 0x3FFFFFF; H0 += Cy * 5;
  Cy = H0 >> 26; H0 &= 0x3FFFFFF; H1 += Cy;
  uint32_t G0 = H0 + 5; Cy = G0 >> 26; G0 &= 0x3FFFFFF;
  uint32_t G1 = H1 + Cy; Cy = G1 >> 26; G1 &= 0x3FFFFFF;
  uint32_t G2 = H2 + Cy; Cy = G2 >> 26; G2 &= 0x3FFFFFF;
  uint32_t G3 = H3 + Cy; Cy = G3 >> 26; G3 &= 0x3FFFFFF;
  uint32_t G4 = H4 + Cy - (1u << 26);
  uint32_t Mask = (G4 >> 31) - 1;  // all ones when h >= 2^130 - 5
  H0 = (H0 & ~Mask) | (G0 & Mask);
  H1 = (H1 & ~Mask) | (G1 & Mask);
  H2 = (H2 & ~Mask) | (G2 & Mask);
  H3 = (H3 & ~Mask) | (G3 & Mask);
  H4 = (H4 & ~Mask) | (G4 & Mask);
  uint32_t W0 = H0 | (H1 << 26);
  uint32_t W1 = (H1 >> 6) | (H2 << 20);
  uint32_t W2 = (H2 >> 12) | (H3 << 14);
  uint32_t W3 = (H3 >> 18) | (H4 << 8);
  uint64_t F = uint64_t(W0) + FS[0];
  WriteUInt32(static_cast<uint32_t>(F), FTag.data(), 0);
  F = uint64_t(W1) + FS[1] + (F >> 32);
  WriteUInt32(static_cast<uint32_t>(F), FTag.data(), 4);
  F = uint64_t(W2) + FS[2] + (F >> 32);
  WriteUInt32(static_cast<uint32_t>(F), FTag.data(), 8);
  F = uint64_t(W3) + FS[3] + (F >> 32);
  WriteUInt32(static_cast<uint32_t>(F), FTag.data(), 12);
  std::memset(FH, 0, sizeof FH);
}

}  // namespace ax
