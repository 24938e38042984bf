// One-call message operations on byte arrays, streams and files: sign,
// verify, encrypt, decrypt, sign-then-encrypt and decrypt-then-verify, in
// DER, PEM or as an S/MIME Base64 body. One certificate serves all of
// them: it signs and decrypts (with its private key), is the recipient of
// encryption and verifies. It is given directly or found by name in a
// storage's certificate list.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "security/keys/ScCMS.h"
#include "security/keys/ScStorage.h"

namespace ax {

class TStream;

class TScCMSProcessor : public TObject {
  AX_CLASS(TScCMSProcessor, TObject)
 public:
  TScCMSProcessor();
  ~TScCMSProcessor() override;
  TScCMSProcessor(const TScCMSProcessor&) = delete;
  TScCMSProcessor& operator=(const TScCMSProcessor&) = delete;

  // Copies the settings (not the work objects) into Dest.
  void AssignTo(TScCMSProcessor* Dest) const;

  // The storage is not owned; when it is freed the processor lets go of it
  // (a storage freed on another thread waits for an operation that finds a
  // certificate in it).
  TScStorage* GetStorage() const;
  void SetStorage(TScStorage* Value);
  const std::string& GetCertificateName() const { return CertificateName_; }
  // A new name drops a directly set certificate.
  void SetCertificateName(const std::string& Value);
  TScCertificate* GetCertificateObject() const { return Certificate_; }
  // A directly set certificate (not owned) empties the name.
  void SetCertificate(TScCertificate* Value);
  TScHashAlgorithm GetDigestAlgorithm() const { return DigestAlgorithm_; }
  // haNone and digests without an identifier: seUnknownHashAlgorithm.
  void SetDigestAlgorithm(TScHashAlgorithm Value);
  TScSymmetricAlgorithm GetEncryptionAlgorithm() const { return EncryptionAlgorithm_; }
  // Only AES-128/192/256 and triple DES in CBC mode: seCipherNotSupported.
  void SetEncryptionAlgorithm(TScSymmetricAlgorithm Value);

  void Encrypt(TBytes& Result, const TBytes& Data, TScCMSEncoding Encoding);
  void Encrypt(TStream* Source, TStream* Dest, TScCMSEncoding Encoding);
  void EncryptFile(const std::string& InFile, const std::string& OutFile, TScCMSEncoding Encoding);
  void Decrypt(TBytes& Result, const TBytes& Data);
  // The plain content is written from Dest's position, Dest ends there and
  // is left at that position.
  void Decrypt(TStream* Source, TStream* Dest);
  void DecryptFile(const std::string& InFile, const std::string& OutFile);
  void Sign(TBytes& Result, const TBytes& Data, bool IncludeContent, TScCMSEncoding Encoding);
  void Sign(TStream* Source, TStream* Dest, bool IncludeContent, TScCMSEncoding Encoding);
  void SignFile(const std::string& InFile, const std::string& OutFile, bool IncludeContent,
                TScCMSEncoding Encoding);
  // The content must be in the message (seContentDataNotFound otherwise);
  // a detached signature is checked with the Detached forms. Only the
  // signature is checked against the certificate; whether the certificate
  // itself is to be trusted is answered by chain validation
  // (TScCertificateChain::VerifyChain) over it and the certificates the
  // message carries.
  void Verify(const TBytes& Data);
  // Work: where a PEM or S/MIME input is decoded (memory when null).
  void Verify(TStream* Source, TStream* Work = nullptr);
  void VerifyFile(const std::string& InFile, const std::string& WorkFile = std::string());
  void VerifyDetached(const TBytes& Data, const TBytes& Content);
  void VerifyDetached(TStream* Source, TStream* Content, TStream* Work = nullptr);
  void SignAndEncrypt(TBytes& Result, const TBytes& Data, TScCMSEncoding Encoding);
  void SignAndEncrypt(TStream* Source, TStream* Dest, TStream* Work, TScCMSEncoding Encoding);
  void SignAndEncryptFile(const std::string& InFile, const std::string& OutFile,
                          const std::string& WorkFile, TScCMSEncoding Encoding);
  void DecryptAndVerify(TBytes& Result, const TBytes& Data);
  void DecryptAndVerify(TStream* Source, TStream* Dest, TStream* Work);
  void DecryptAndVerifyFile(const std::string& InFile, const std::string& OutFile,
                            const std::string& WorkFile);

  static void EncodeData(TBytes& Result, const TBytes& Data, TScCMSEncoding Encoding);
  void EncodeStream(TStream* Source, TStream* Dest, TScCMSEncoding Encoding);
  static void DecodeData(TBytes& Result, const TBytes& Data);
  static void DecodeStream(TStream* Source, TStream* Dest);

 private:
  // The certificate set, or a copy of the one the storage holds under the
  // name (seStorageNoSet without storage, seCertificateNotDefined when not
  // listed).
  TScCertificate* GetCertificate();
  void PrepareSigner();
  void DecodeSigned(TStream* Source, TStream* Work, std::unique_ptr<TStream>& OwnWork);

  // Guards Storage_: held while an operation finds its certificate in the
  // storage, and by the storage's free notification, which thus waits for
  // that lookup before the storage goes.
  mutable std::mutex StorageLock_;
  TScStorage* Storage_ = nullptr;  // not owned
  std::string CertificateName_;
  TScCertificate* Certificate_ = nullptr;  // not owned
  // The copy of the storage's certificate the last operation by name works
  // on; the work objects may point to it until the next operation.
  std::unique_ptr<TScCertificate> FoundCertificate_;
  TScHashAlgorithm DigestAlgorithm_ = haSHA2_256;
  TScSymmetricAlgorithm EncryptionAlgorithm_ = saAES192_cbc;
  std::unique_ptr<TScOId> OId_;
  std::unique_ptr<TScCMSEnvelopedData> EnvelopedData_;
  std::unique_ptr<TScCMSRecipient> Recipient_;
  std::unique_ptr<TScCMSSignedData> SignedData_;
  std::unique_ptr<TScCMSSignerInfo> SignerInfo_;
};

}  // namespace ax
