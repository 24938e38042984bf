// Blowfish, with big-endian (TCipher_Blowfish) and little-endian
// (TCipher_BlowfishLE) block halves, and the bcrypt key expansions.
#include <cstring>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"

namespace ax {

namespace {
#include "crypto/CRCipher.BlowfishTables.inc"
}  // namespace

void TCipher_Blowfish::Params(int32_t& BlockSize, int32_t& KeyScheduleSize,
                              TKeySizes& KeySizes) {
  BlockSize = 8;
  KeyScheduleSize = 4168;
  KeySizes = TKeySizes{448, 32, 8};
}

void TCipher_Blowfish::LoadInitialTables() noexcept {
  // The constant block holds P first; the schedule keeps the S-boxes first.
  std::memcpy(S(), kBlowfishPi + 18, 1024 * 4);
  std::memcpy(P(), kBlowfishPi, 18 * 4);
}

void TCipher_Blowfish::XorKeyIntoP(const TBytes& Key) noexcept {
  const size_t N = Key.size();
  size_t K = 0;
  uint32_t* PA = P();
  for (int I = 0; I < 18; ++I) {
    uint32_t W = 0;
    for (int B = 0; B < 4; ++B) {
      W = (W << 8) | Key[K];
      if (++K == N) K = 0;
    }
    PA[I] ^= W;
  }
}

void TCipher_Blowfish::EncryptHalves(uint32_t& L0, uint32_t& R0) noexcept {
  const uint32_t* SB = S();
  const uint32_t* PA = P();
  uint32_t L = L0, R = R0;
  auto F = [SB](uint32_t X) {
    return ((SB[X >> 24] + SB[256 + ((X >> 16) & 0xFF)]) ^ SB[512 + ((X >> 8) & 0xFF)]) +
           SB[768 + (X & 0xFF)];
  };
  for (int I = 0; I < 16; I += 2) {
    L ^= PA[I];
    R ^= F(L);
    R ^= PA[I + 1];
    L ^= F(R);
  }
  L ^= PA[16];
  R ^= PA[17];
  L0 = R;
  R0 = L;
}

void TCipher_Blowfish::DecryptHalves(uint32_t& L0, uint32_t& R0) noexcept {
  const uint32_t* SB = S();
  const uint32_t* PA = P();
  uint32_t L = L0, R = R0;
  auto F = [SB](uint32_t X) {
    return ((SB[X >> 24] + SB[256 + ((X >> 16) & 0xFF)]) ^ SB[512 + ((X >> 8) & 0xFF)]) +
           SB[768 + (X & 0xFF)];
  };
  for (int I = 17; I > 1; I -= 2) {
    L ^= PA[I];
    R ^= F(L);
    R ^= PA[I - 1];
    L ^= F(R);
  }
  L ^= PA[1];
  R ^= PA[0];
  L0 = R;
  R0 = L;
}

namespace {
// Replaces P1..P18 and then the S-box entries pairwise with successive
// encryptions of a running block.
template <class Enc>
void ReplaceTables(uint32_t* SB, uint32_t* PA, Enc&& Encrypt) {
  uint32_t L = 0, R = 0;
  int E = 0;
  for (int I = 0; I < 18; I += 2, E += 2) {
    Encrypt(L, R, E);
    PA[I] = L;
    PA[I + 1] = R;
  }
  for (int I = 0; I < 1024; I += 2, E += 2) {
    Encrypt(L, R, E);
    SB[I] = L;
    SB[I + 1] = R;
  }
}
}  // namespace

void TCipher_Blowfish::InitKey(const TBytes& Key, const uint8_t* IV) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  LoadInitialTables();
  XorKeyIntoP(Key);
  ReplaceTables(S(), P(), [this](uint32_t& L, uint32_t& R, int) { EncryptHalves(L, R); });
  InitIV(IV);
}

void TCipher_Blowfish::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  uint32_t L = ReadUInt32BE(B, 0), R = ReadUInt32BE(B, 4);
  EncryptHalves(L, R);
  WriteUInt32BE(L, B, 0);
  WriteUInt32BE(R, B, 4);
}

void TCipher_Blowfish::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  uint32_t L = ReadUInt32BE(B, 0), R = ReadUInt32BE(B, 4);
  DecryptHalves(L, R);
  WriteUInt32BE(L, B, 0);
  WriteUInt32BE(R, B, 4);
}

// ---------------------------------------------------------------------------

void TCipher_BlowfishLE::EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  uint32_t L = ReadUInt32(B, 0), R = ReadUInt32(B, 4);
  EncryptHalves(L, R);
  WriteUInt32(L, B, 0);
  WriteUInt32(R, B, 4);
}

void TCipher_BlowfishLE::DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t) {
  uint8_t* B = Data + 4 * WordIndex;
  uint32_t L = ReadUInt32(B, 0), R = ReadUInt32(B, 4);
  DecryptHalves(L, R);
  WriteUInt32(L, B, 0);
  WriteUInt32(R, B, 4);
}

void TCipher_BlowfishLE::InitKey(const TBytes& Key, const uint8_t* IV) {
  CheckKeySize(static_cast<int32_t>(Key.size()));
  LoadInitialTables();
  ExpandKey(Key);
  InitIV(IV);
}

void TCipher_BlowfishLE::ExpandKey(const TBytes& Key) {
  if (Key.empty()) RaiseInvalidInputArgs();
  XorKeyIntoP(Key);
  ReplaceTables(S(), P(), [this](uint32_t& L, uint32_t& R, int) { EncryptHalves(L, R); });
}

void TCipher_BlowfishLE::ExpandKeyWithSalt(const TBytes& Key, const TBytes& Salt) {
  if (Salt.empty() || Salt.size() % 4 != 0) throw Exception(SInvalidIV);
  if (Key.empty()) RaiseInvalidInputArgs();
  const bool WasInitialized = FInitialized;
  if (!WasInitialized) LoadInitialTables();
  XorKeyIntoP(Key);
  const int M = static_cast<int>(Salt.size() / 4);
  ReplaceTables(S(), P(), [this, &Salt, M](uint32_t& L, uint32_t& R, int E) {
    L ^= ReadUInt32BE(Salt.data(), 4 * (E % M));
    R ^= ReadUInt32BE(Salt.data(), 4 * ((E + 1) % M));
    EncryptHalves(L, R);
  });
  if (!WasInitialized) InitIV(nullptr);
}

}  // namespace ax
