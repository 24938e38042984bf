// The block and stream ciphers: Blowfish (big- and little-endian halves), AES,
// DES and triple DES, CAST-128, RC2, RC4 and ChaCha20-Poly1305. Each is a
// TSymmetricAlgorithm (CRSymmetricAlgorithm.h) created with MakeRef<T>() or
// through its class reference (CipherClassOf<T>()), then keyed with SetKey.
#pragma once

#include <cstdint>

#include "crypto/CRSymmetricAlgorithm.h"

namespace ax {

// Whether the ciphers may use the processor's AES and carry-less multiply
// instructions and the vector units. Available: the processor has the AES
// instructions. AES and GCM read the switch when a key is set, ChaCha20,
// Poly1305 and the binary-field products of TBigInteger::PolyMulMod on every
// call; it exists so that both the accelerated and the portable code can be
// exercised. Returns the previous setting.
bool CipherAccelerationAvailable() noexcept;
bool SetCipherAcceleration(bool Enable) noexcept;
// The switch as it stands (false under ACCESS_CPU_PORTABLE); the Argon2
// compression function reads it too, on every block.
bool CipherAccelerationEnabled() noexcept;

class TCipher_Blowfish : public TSymmetricAlgorithm {
  AX_CLASS(TCipher_Blowfish, TSymmetricAlgorithm)
 public:
  static void Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize,
                 TKeySizes& KeySizes) const override {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;

 protected:
  void InitKey(const TBytes& Key, const uint8_t* IV) override;
  // The tables: S1..S4 (4 x 256 words), then P (18 words).
  uint32_t* S() noexcept { return reinterpret_cast<uint32_t*>(FKey.data()); }
  uint32_t* P() noexcept { return S() + 1024; }
  void LoadInitialTables() noexcept;
  void XorKeyIntoP(const TBytes& Key) noexcept;
  void EncryptHalves(uint32_t& L, uint32_t& R) noexcept;
  void DecryptHalves(uint32_t& L, uint32_t& R) noexcept;
};

// Blowfish with the two 32-bit halves of a block in little-endian order.
class TCipher_BlowfishLE : public TCipher_Blowfish {
  AX_CLASS(TCipher_BlowfishLE, TCipher_Blowfish)
 public:
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  // One key expansion over the current tables, without reloading them.
  void ExpandKey(const TBytes& Key);
  // The salted expansion of bcrypt's set-up step; loads the initial tables
  // first when the object holds none.
  void ExpandKeyWithSalt(const TBytes& Key, const TBytes& Salt);

 protected:
  void InitKey(const TBytes& Key, const uint8_t* IV) override;
};

class TCipher_Rijndael : public TSymmetricAlgorithm {
  AX_CLASS(TCipher_Rijndael, TSymmetricAlgorithm)
 public:
  ~TCipher_Rijndael() override;
  static void Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize,
                 TKeySizes& KeySizes) const override {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  using TSymmetricAlgorithm::SetIVRange;
  int32_t Rounds() const noexcept { return FRounds; }
  // True when this object's key uses the AES instructions.
  bool Accelerated() const noexcept { return FUseNI; }
  // The instructions this object's key takes in Mode, for reports:
  // "VAES+VPCLMULQDQ" (GCM's 256-bit forms), "AES-NI+PCLMUL" (GCM),
  // "AES-NI", or "portable".
  const char* CodePath(TCipherMode Mode) const noexcept;
  // GCM between AuthStart and AuthFinish: encrypts or decrypts, and hashes,
  // the longest prefix of Count bytes that the AES and carry-less multiply
  // instructions take in one pass (whole groups of 16 blocks with their
  // 256-bit forms, then of 8 blocks), and returns its length; 0 where
  // those instructions are not used.
  size_t GcmBulk(uint8_t* Data, size_t Count, bool Decrypt) noexcept;
  // CBC: encrypts or decrypts the whole blocks of Count bytes with the AES
  // instructions, carrying the chaining register on, and returns their
  // length; 0 where those instructions are not used.
  size_t CbcBulk(uint8_t* Data, size_t Count, bool Decrypt) noexcept;
  // CTR: the same for the whole blocks of Count bytes, stepping the counter.
  size_t CtrBulk(uint8_t* Data, size_t Count) noexcept override;

 protected:
  void InitKey(const TBytes& Key, const uint8_t* IV) override;
  void InitAuthKey() override;
  void AuthStart() override;
  void AuthUpdate(const uint8_t* Data, int32_t Count) override;
  void AuthFinish(int32_t Count) override;

 private:
  void GhashBlock(const uint8_t* Block) noexcept;  // accumulator := (acc ^ Block) * H
  void Ghash(const uint8_t* Data, size_t Count) noexcept;  // zero-padded blocks
  void GhashLengths(uint64_t ABits, uint64_t CBits) noexcept;

  int32_t FRounds = 0;
  bool FUseNI = false;
  bool FUseClmul = false;
  bool FUseVaes = false;
  TBytes FGhashAcc;                 // the GHASH accumulator, made by InitAuthKey
  uint64_t FHTable[16][2] = {};     // portable GHASH: multiples of H by 4-bit values;
                                    // carry-less path: H^1..H^16
  alignas(16) uint8_t FH[16] = {};  // H in byte order
  alignas(16) uint8_t FJ0[16] = {};  // J0 derived from an IV that is not 12 bytes
  bool FJ0Derived = false;
};

class TCipher_1DES : public TSymmetricAlgorithm {
  AX_CLASS(TCipher_1DES, TSymmetricAlgorithm)
 public:
  static void Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize,
                 TKeySizes& KeySizes) const override {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;

 protected:
  void InitKey(const TBytes& Key, const uint8_t* IV) override;
  // Builds the 16 encryption and the 16 decryption subkeys (8 six-bit
  // chunks each) of an 8-byte key at Dst (256 bytes).
  static void MakeSchedule(const uint8_t* Key8, uint8_t* Dst) noexcept;
  // One DES pass with the 128-byte schedule Sched over a block.
  static void Crypt(const uint8_t* Sched, uint8_t* Block) noexcept;
};

class TCipher_3DES : public TCipher_1DES {
  AX_CLASS(TCipher_3DES, TCipher_1DES)
 public:
  static void Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize,
                 TKeySizes& KeySizes) const override {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;

 protected:
  void InitKey(const TBytes& Key, const uint8_t* IV) override;
};

class TCipher_Cast128 : public TSymmetricAlgorithm {
  AX_CLASS(TCipher_Cast128, TSymmetricAlgorithm)
 public:
  static void Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize,
                 TKeySizes& KeySizes) const override {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  int32_t Rounds() const noexcept { return FRounds; }

 protected:
  void InitKey(const TBytes& Key, const uint8_t* IV) override;

 private:
  int32_t FRounds = 0;
};

class TCipher_RC2 : public TSymmetricAlgorithm {
  AX_CLASS(TCipher_RC2, TSymmetricAlgorithm)
 public:
  static void Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize,
                 TKeySizes& KeySizes) const override {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  // The effective key bits; 0 until the first key sets 8 x key length.
  // Setting a value of 1 to 1024 before the first key fixes it instead.
  int32_t EffectiveKeyBits() const noexcept { return FEffectiveKeyBits; }
  void SetEffectiveKeyBits(int32_t Bits);

 protected:
  void InitKey(const TBytes& Key, const uint8_t* IV) override;

 private:
  int32_t FEffectiveKeyBits = 0;
};

class TCipher_RC4 : public TSymmetricAlgorithm {
  AX_CLASS(TCipher_RC4, TSymmetricAlgorithm)
 public:
  static void Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize,
                 TKeySizes& KeySizes) const override {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  // Also rewinds the keystream to its first byte.
  void Reset() override;
  int32_t GetBlockSize() const override { return 1; }

 protected:
  void InitKey(const TBytes& Key, const uint8_t* IV) override;

 private:
  uint8_t FI = 0, FJ = 0, FSavedI = 0, FSavedJ = 0;
};

// The Poly1305 one-time authenticator (RFC 8439, section 2.5): the 16-byte
// Tag of Count bytes of Data under the 32-byte Key (r then s). A key must
// never authenticate two messages.
void Poly1305(const uint8_t* Key, const uint8_t* Data, size_t Count, uint8_t* Tag);

// The instructions ChaCha20 and Poly1305 take over long messages, for
// reports: "AVX-512F+IFMA" (Poly1305 on the 52-bit multiply-add), "AVX-512F",
// "AVX2", "SSE2" (four blocks at once), or "portable".
const char* ChaCha20Poly1305CodePath() noexcept;

class TCipher_Chacha20Poly1305 : public TSymmetricAlgorithm {
  AX_CLASS(TCipher_Chacha20Poly1305, TSymmetricAlgorithm)
 public:
  static void Params(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void GetParams(int32_t& BlockSize, int32_t& KeyScheduleSize,
                 TKeySizes& KeySizes) const override {
    Params(BlockSize, KeyScheduleSize, KeySizes);
  }
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  using TSymmetricAlgorithm::SetIVRange;
  void IncrementCounter() override;
  void IncrementNonce() override;
  void ClearIV() noexcept override;
  ~TCipher_Chacha20Poly1305() override;

 protected:
  void InitKey(const TBytes& Key, const uint8_t* IV) override;
  void AuthStart() override;
  void AuthUpdate(const uint8_t* Data, int32_t Count) override;
  void AuthFinish(int32_t Count) override;
  size_t CtrBulk(uint8_t* Data, size_t Count) noexcept override;

 private:
  friend void Poly1305(const uint8_t* Key, const uint8_t* Data, size_t Count, uint8_t* Tag);
  // r and s from the 32-byte one-time key; the accumulator cleared.
  void PolyStart(const uint8_t* Key) noexcept;
  // A short last block is zero-padded (the AEAD form) or, when Raw, ended
  // with a 1 byte (the plain authenticator).
  void PolyBlocks(const uint8_t* Data, size_t Count, bool Raw) noexcept;
  void PolyFinish(uint8_t* Tag) noexcept;  // 16 bytes; clears the accumulator

  // The keystream of blocks 0 to Needed - 1 (at most 4, or 8 with AVX-512)
  // under the key and nonce of the state with counter 0, computed in one
  // pass: two blocks where two are needed, four where four, else eight; kept from one call to the next (the
  // AEAD asks for the Poly1305 key and for the first blocks of a short
  // message separately) until a call writes the key, the constants or the
  // nonce into the state, and computed again then or when more blocks are
  // needed than were kept.
  const uint8_t* StartBlocks(int32_t Needed) noexcept;
  void ForgetStartBlocks() noexcept;
  // The Poly1305 key from block 0, once the length of the data to follow
  // (Count) says how many start blocks to compute with it; then the
  // associated data and the Count bytes at Data absorbed.
  void PolyKeyFromStart(const uint8_t* Data, size_t Count) noexcept;

  uint32_t FH[5] = {};  // accumulator, radix 2^32 (see LoadAccumulator)
  uint32_t FR[4] = {};  // clamped r
  uint32_t FS[4] = {};  // s
  alignas(64) uint8_t FStartBlocks[512] = {};
  int32_t FStartCount = 0;  // blocks of FStartBlocks computed: 0, 2, 4 or 8
  // AuthStart has run with the row code: the Poly1305 key waits for the
  // first AuthUpdate or AuthFinish.
  bool FPolyKeyPending = false;
};

}  // namespace ax
