// RC2 (RFC 2268) with its effective-key-bits parameter.
#include <cstring>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"

namespace ax {

namespace {
#include "crypto/CRCipher.RC2Tables.inc"

// Valid only for S in 1..15; the shift counts in kRot stay in that range.
inline uint16_t Rol16(uint16_t X, int S) { return static_cast<uint16_t>((X << S) | (X >> (16 - S))); }
inline uint16_t Ror16(uint16_t X, int S) { return static_cast<uint16_t>((X >> S) | (X << (16 - S))); }
const int kRot[4] = {1, 2, 3, 5};
}  // namespace

void TCipher_RC2::Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes) {
  BlockSize = 8;
  KeyScheduleSize = 128;
  KeySizes = TKeySizes{1024, 8, 8};
}

void TCipher_RC2::SetEffectiveKeyBits(int32_t Bits) {
  // Out-of-range values raise, and FEffectiveKeyBits keeps its previous value.
  if (Bits < 1 || Bits > 1024) RaiseInvalidInputArgs();
  FEffectiveKeyBits = Bits;
}

void TCipher_RC2::InitKey(const TBytes& Key, const uint8_t* IV) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  // A value of zero means not set, so the default becomes 8 bits per key byte. The result is
  // stored in the member, so a later InitKey with a key of a different length keeps this value.
  if (FEffectiveKeyBits == 0) FEffectiveKeyBits = 8 * static_cast<int32_t>(Key.size());
  const int T = static_cast<int>(Key.size());
  uint8_t L[128];
  std::memcpy(L, Key.data(), T);
  // Expands the key to 128 bytes. Each new byte is the table entry for the previous byte plus the
  // byte T places back, taken mod 256.
  for (int I = T; I < 128; ++I) L[I] = kRC2PiTable[(L[I - 1] + L[I - T]) & 0xFF];
  const int T1 = FEffectiveKeyBits;
  const int T8 = (T1 + 7) / 8;
  // TM keeps only the effective bits in the top reduced byte. For example, T1 = 63 gives T8 = 8
  // and TM = 0xFF >> 1 = 0x7F.
  const uint8_t TM = static_cast<uint8_t>(0xFF >> (8 * T8 - T1));
  L[128 - T8] = kRC2PiTable[L[128 - T8] & TM];
  // Runs backwards so that each byte is rebuilt from already reduced bytes above it.
  for (int I = 127 - T8; I >= 0; --I) L[I] = kRC2PiTable[L[I + 1] ^ L[I + T8]];
  uint16_t* K = reinterpret_cast<uint16_t*>(FKey.data());
  // The 64 key words are packed little-endian from byte pairs.
  for (int I = 0; I < 64; ++I) K[I] = static_cast<uint16_t>(L[2 * I] | (L[2 * I + 1] << 8));
  // Wipes the expanded key bytes from the stack.
  std::memset(L, 0, sizeof L);
  InitIV(IV);
}

void TCipher_RC2::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  const uint16_t* K = reinterpret_cast<const uint16_t*>(FKey.data());
  uint16_t R[4];
  // The block is read as four little-endian 16-bit words.
  for (int I = 0; I < 4; ++I) R[I] = static_cast<uint16_t>(B[2 * I] | (B[2 * I + 1] << 8));
  int J = 0;
  // J walks through all 64 key words, one per word per mix: 16 mixes times 4 words.
  auto Mix = [&] {
    for (int I = 0; I < 4; ++I) {
      R[I] = static_cast<uint16_t>(R[I] + K[J] + (R[(I + 3) & 3] & R[(I + 2) & 3]) +
                                   (~R[(I + 3) & 3] & R[(I + 1) & 3]));
      ++J;
      R[I] = Rol16(R[I], kRot[I]);
    }
  };
  auto Mash = [&] {
    // Each word adds the key word indexed by the low 6 bits of the word before it, which for I = 0
    // is R[3].
    for (int I = 0; I < 4; ++I) R[I] = static_cast<uint16_t>(R[I] + K[R[(I + 3) & 3] & 63]);
  };
  // Sixteen mixing rounds in total (5 + 6 + 5), with a mash after the fifth and the eleventh.
  for (int I = 0; I < 5; ++I) Mix();
  Mash();
  for (int I = 0; I < 6; ++I) Mix();
  Mash();
  for (int I = 0; I < 5; ++I) Mix();
  for (int I = 0; I < 4; ++I) {
    B[2 * I] = static_cast<uint8_t>(R[I]);
    B[2 * I + 1] = static_cast<uint8_t>(R[I] >> 8);
  }
}

void TCipher_RC2::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  const uint16_t* K = reinterpret_cast<const uint16_t*>(FKey.data());
  uint16_t R[4];
  for (int I = 0; I < 4; ++I) R[I] = static_cast<uint16_t>(B[2 * I] | (B[2 * I + 1] << 8));
  // Decryption consumes the key words from the last back to the first.
  int J = 63;
  auto RMix = [&] {
    // Words are undone from 3 down to 0. Each is rotated right, then has the same terms
    // subtracted, whose other words still hold their values from that step.
    for (int I = 3; I >= 0; --I) {
      R[I] = Ror16(R[I], kRot[I]);
      R[I] = static_cast<uint16_t>(R[I] - K[J] - (R[(I + 3) & 3] & R[(I + 2) & 3]) -
                                   (~R[(I + 3) & 3] & R[(I + 1) & 3]));
      --J;
    }
  };
  auto RMash = [&] {
    // The reverse order matters: R[0] is restored last because its index comes from R[3], which
    // must first get back its pre-mash value.
    for (int I = 3; I >= 0; --I) R[I] = static_cast<uint16_t>(R[I] - K[R[(I + 3) & 3] & 63]);
  };
  for (int I = 0; I < 5; ++I) RMix();
  RMash();
  for (int I = 0; I < 6; ++I) RMix();
  RMash();
  for (int I = 0; I < 5; ++I) RMix();
  for (int I = 0; I < 4; ++I) {
    B[2 * I] = static_cast<uint8_t>(R[I]);
    B[2 * I + 1] = static_cast<uint8_t>(R[I] >> 8);
  }
}

}  // namespace ax
