// Encryption of single field values and of whole database pages under a key
// derived from a password, or under an explicit key.
//
// Two stored formats, both binding byte for byte:
//  - with a header (ehTagAndHash, ehTag): a 16-byte signature, an 8-byte IV,
//    then the CBC ciphertext of [marker, length, data, random filler], then
//    with ehTagAndHash the plain hash of the data;
//  - without a header (ehNone, used for pages): plain CBC with an all-zero
//    IV, same length as the data (a last partial block by the cipher's
//    residue rule).
// The formats carry known weaknesses that stored data depends on and that
// therefore cannot change here: the key is an unsalted digest of the
// password, every page is encrypted under the same all-zero IV, only 8 IV
// bytes are random, and RC4 is run as a 32-byte "block" cipher in CBC with
// its keystream restarted for every value.
//
// Callers hold the three routines as method pointers (TCREncryptorUtils).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/CRDataTypeCodes.h"
#include "core/CRPieces.h"
#include "core/CRTypes.h"
#include "crypto/CRHashAlgorithm.h"
#include "crypto/CRSymmetricAlgorithm.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/Variant.h"

namespace ax {

class TScRandomLFSR;

enum TCREncDataHeader : uint8_t { ehTagAndHash, ehTag, ehNone };
enum TCREncryptionAlgorithm : uint8_t {
  eaTripleDES, eaBlowfish, eaAES128, eaAES192, eaAES256, eaCast128, eaRC4
};
enum TCRHashAlgorithm : uint8_t { haSHA1, haMD5, haSHA2_256, haSHA2_512 };
enum TCRInvalidHashAction : uint8_t { ihFail, ihSkipData, ihIgnoreError };
enum TCRDecryptedDataType : uint8_t { ddtDecrypted, ddtNonEncrypted, ddtError };

using TBytesEncryptionMethod = TMethod<TBytes(const uint8_t* Data, uint32_t& Length)>;
using TEncryptionMethod =
    TMethod<Variant(const uint8_t* Data, uint16_t DataType, uint32_t& Length)>;
using TDecryptionMethod = TMethod<void(void* Data, uint16_t DataType, uint32_t& Length,
                                       TCRDecryptedDataType& DecryptedDataType)>;

AX_EXCEPTION(EInvalidEncData, Exception)  // "Encrypted data is corrupt"
AX_EXCEPTION(EInvalidHash, Exception)     // "Encrypted data is corrupt - Invalid hash"

inline constexpr const char* SInvalidKey = "Key is invalid. Set Key or Password first";
inline constexpr const char* SEncryptionNotSupported = "Data type can't be encrypted: %s";
inline constexpr const char* SInvalidEncDataSize = "Invalid encrypted data size";
inline constexpr const char* SInvalidHash = "Encrypted data is corrupt - Invalid hash";
// SInvalidEncData ("Encrypted data is corrupt") comes from CRSymmetricAlgorithm.h.

// The signature that opens every value encrypted with a header.
inline constexpr uint8_t EncryptionSignature[16] = {0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C,
                                                    0x42, 0xA5, 0xB9, 0x4F, 0xE2, 0x79,
                                                    0x12, 0x70, 0x29, 0x01};
// The marker before the length inside the ciphertext (stored little-endian).
inline constexpr uint32_t EncryptionMarker = 0xBAADF00Du;

class TCREncryptor : public TObject {
  AX_CLASS(TCREncryptor, TObject)
 public:
  // The owner is accepted for symmetry with the other components; the
  // encryptor is freed by whoever holds it.
  explicit TCREncryptor(TObject* Owner = nullptr);
  ~TCREncryptor() override;
  TCREncryptor(const TCREncryptor&) = delete;
  TCREncryptor& operator=(const TCREncryptor&) = delete;

  // Published properties.
  TCREncDataHeader DataHeader = ehTagAndHash;
  TCRHashAlgorithm HashAlgorithm = haSHA1;
  TCRInvalidHashAction InvalidHashAction = ihFail;
  TCREncryptionAlgorithm GetEncryptionAlgorithm() const noexcept { return FEncryptionAlgorithm; }
  void SetEncryptionAlgorithm(TCREncryptionAlgorithm Value);
  const std::string& GetPassword() const noexcept { return FPassword; }
  void SetPassword(const std::string& Value);
  // Whether the key material depends on every byte of Password: the
  // password is read as UTF-8 text, and each ill-formed sequence in it
  // becomes "?" before derivation, so two passwords differing only there
  // derive the same key.
  static bool PasswordKeepsItsBytes(const std::string& Password);

  // An explicit key (the password is cleared).
  void SetKey(const uint8_t* Key, int32_t Count);
  void SetKeyRange(const uint8_t* Key, int32_t Offset, int32_t Count);

  // Encrypts Length bytes at Data; Length becomes the size of the result.
  TBytes EncryptBuffer(const uint8_t* Data, uint32_t& Length);
  // Encrypts and gives the value in the form DataType stores it (hex text for
  // the text types, bytes for tcBinFixed).
  Variant EncryptValue(const uint8_t* Data, uint16_t DataType, uint32_t& Length);
  // Decrypts in place. Data points to the value; for tcLobBinary it is the
  // first piece of the large object's content (null for an empty one), which
  // the caller takes from the record store's blob after its content hook.
  // Length comes in as the value's size (16-bit characters for tcLobWide;
  // recomputed from the terminator for tcAnsiStr and tcWideStr) and goes out
  // as the byte count of the plain value. A value that is not recognised as
  // encrypted is left as it is and reported as ddtNonEncrypted.
  void DecryptValue(void* Data, uint16_t DataType, uint32_t& Length,
                    TCRDecryptedDataType& DecryptedDataType);
  // The blob procedure over a chain of pieces: decrypts the content spread
  // over the pieces in place and cuts their used sizes to the plain value.
  void DecryptBlobValue(PPieceHeader FirstPiece, uint32_t& Length,
                        TCRDecryptedDataType& DecryptedDataType);

  // Every byte inverted.
  virtual TBytes EncodePassword(const TBytes& Data);
  virtual TBytes DecodePassword(const TBytes& Data);

  // The stored forms of the password: "EncryptedPassword" is written (when
  // the password is set) as EncodePasswordText(Password) and read back
  // through DecodePasswordText; a stored "Password" is only ever read.
  std::string EncodePasswordText(const std::string& Password);
  std::string DecodePasswordText(const std::string& Text);
  bool HasEncryptedPassword() const noexcept { return !FPassword.empty(); }
  std::string WriteEncryptedPassword() { return EncodePasswordText(FPassword); }
  void ReadEncryptedPassword(const std::string& Text) { SetPassword(DecodePasswordText(Text)); }
  void ReadPassword(const std::string& Text) { SetPassword(Text); }
  // The same by stored name, for whoever stores the encryptor's settings:
  // StoredProperties lists what is written besides the published properties
  // ("EncryptedPassword" when a password is set; "Password" never), and
  // ReadStoredProperty takes either name back (letters compared without
  // case) and answers false for any other name.
  std::vector<std::pair<std::string, std::string>> StoredProperties();
  bool ReadStoredProperty(const std::string& Name, const std::string& Value);

  // The cipher in use (created by the next operation when absent).
  TSymmetricAlgorithm* Cipher() const noexcept { return FCipher.Get(); }
  const TBytes& PasswordKey() const noexcept { return FPasswordKey; }

 protected:
  void DerivePasswordKey();
  void InitCipher();
  int32_t TagHashSize() const;

 private:
  Variant HexValue(const TBytes& Bytes, uint16_t DataType, uint32_t& Length);
  void DecryptWithHeader(void* Data, uint16_t DataType, uint32_t& Length,
                         TCRDecryptedDataType& DecryptedDataType);
  void DecryptWithoutHeader(void* Data, uint16_t DataType, uint32_t& Length,
                            TCRDecryptedDataType& DecryptedDataType);

  TCREncryptionAlgorithm FEncryptionAlgorithm = eaBlowfish;
  std::string FPassword;
  Ref<TSymmetricAlgorithm> FCipher;
  Ref<THashAlgorithm> FSHA1, FMD5, FSHA256, FSHA512;
  THashAlgorithm* FTagHash = nullptr;
  TBytes FPasswordKey;
  TBytes FKey;
  uint8_t FScratch[64] = {};
};

class TCREncryptorUtils {
 public:
  static TBytesEncryptionMethod GetEncryptBufferMethod(TCREncryptor* Encryptor);
  static TEncryptionMethod GetEncryptValueMethod(TCREncryptor* Encryptor);
  static TDecryptionMethod GetDecryptValueMethod(TCREncryptor* Encryptor);
};

// The unit's random generator (IVs and filler of encrypted values); valid
// between unit initialisation and finalisation.
TScRandomLFSR* GetEncryptorRandom();
void InitEncryption();
void DoneEncryption();

}  // namespace ax
