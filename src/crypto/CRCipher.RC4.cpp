// RC4: no keystream bytes dropped; Reset rewinds to the first byte.
#include <cstring>

#include "crypto/CRCipher.h"

namespace ax {

// The schedule is 512 bytes: the working permutation in the first 256 and, once InitKey has run, a
// copy of the keyed permutation in the second 256 that Reset copies back.
void TCipher_RC4::Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes) {
  BlockSize = 32;
  KeyScheduleSize = 512;
  KeySizes = TKeySizes{2048, 40, 8};
}

void TCipher_RC4::InitKey(const TBytes& Key, const uint8_t* IV) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  FI = FJ = 0;
  uint8_t* S = FKey.data();
  for (int I = 0; I < 256; ++I) S[I] = static_cast<uint8_t>(I);
  const size_t N = Key.size();
  uint8_t J = 0;
  // The uint8_t cast keeps J modulo 256, and I % N repeats a short key over all 256 steps.
  for (int I = 0; I < 256; ++I) {
    J = static_cast<uint8_t>(J + S[I] + Key[I % N]);
    std::swap(S[I], S[J]);
  }
  InitIV(IV);
  // The snapshot is taken after the key schedule, with FI and FJ at 0, so that Reset returns to
  // the first keystream byte.
  std::memcpy(S + 256, S, 256);
  FSavedI = FI;
  FSavedJ = FJ;
}

void TCipher_RC4::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  uint8_t* P = Data + 4 * WordIndex;
  // A Count of 0 means a whole 32-byte block.
  const int32_t N = Count == 0 ? 32 : Count;
  uint8_t* S = FKey.data();
  uint8_t I = FI, J = FJ;
  for (int32_t K = 0; K < N; ++K) {
    I = static_cast<uint8_t>(I + 1);
    J = static_cast<uint8_t>(J + S[I]);
    std::swap(S[I], S[J]);
    P[K] ^= S[static_cast<uint8_t>(S[I] + S[J])];
  }
  // Storing the indices back lets the next call continue the same keystream.
  FI = I;
  FJ = J;
}

void TCipher_RC4::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) {
  // XOR with the same keystream undoes itself, so decryption is encryption at the same stream
  // position.
  EncryptBlock(Data, WordIndex, Count);
}

void TCipher_RC4::Reset() {
  TSymmetricAlgorithm::Reset();
  std::memcpy(FKey.data(), FKey.data() + 256, 256);
  FI = FSavedI;
  FJ = FSavedJ;
}

}  // namespace ax
