// Reading PKCS #12 (PFX) files: the password MAC is checked, encrypted safes
// are opened, and keys, certificates, CRLs and secrets are collected as bags
// with their friendly names and local key identifiers. Nothing here writes
// PFX files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rtl/Streams.h"
#include "rtl/Types.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"

namespace ax {

// One bag of a PFX. The item made from it (a key, certificate or CRL) is
// owned by the bag until a storage takes it.
class TScPKCS12Bag : public TObject {
  AX_CLASS(TScPKCS12Bag, TObject)
 public:
  std::unique_ptr<TScStorageItem> Item;
  std::string FriendlyName;
  TBytes LocalKeyId;
  std::string SecretTypeId;
  TBytes SecretValue;
};

class TScPKCS12Processor : public TObject {
  AX_CLASS(TScPKCS12Processor, TObject)
 public:
  TScPKCS12Processor() = default;
  TScPKCS12Processor(const TScPKCS12Processor&) = delete;
  TScPKCS12Processor& operator=(const TScPKCS12Processor&) = delete;

  // Reads a PFX from the stream's position (from its start when the
  // position is at the end). Every import first drops the bags of the last.
  void Import(TStream* Stream, const std::string& Password);
  void Import(const std::string& FileName, const std::string& Password);
  // One SafeContents (bags nested in safe-contents bags included), with the
  // iteration budget of a whole import.
  void ReadSafeContents(const TBytes& Data, const std::string& Password);
  void ClearBags();

  std::vector<std::unique_ptr<TScPKCS12Bag>>& Keys() { return Keys_; }
  std::vector<std::unique_ptr<TScPKCS12Bag>>& Certificates() { return Certificates_; }
  std::vector<std::unique_ptr<TScPKCS12Bag>>& CRLs() { return CRLs_; }
  std::vector<std::unique_ptr<TScPKCS12Bag>>& Secrets() { return Secrets_; }

  // Certificates that open enveloped safes and verify signed ones (not
  // owned).
  TScCertificate* CertificateEnc = nullptr;
  TScCertificate* CertificateSign = nullptr;

 private:
  void ReadSafeContentsAt(const TBytes& Data, const std::string& Password, int Depth);
  // Ways to try an empty password: with its two-byte terminator, without.
  std::vector<bool> EmptyPasswordForms(const std::string& Password) const;

  // How the MAC took an empty password: -1 unknown (no MAC confirmed the
  // password), 0 with its terminator, 1 without.
  int EmptyForm_ = -1;
  // The derivation iterations one import may still run, summed over the
  // MAC, the encrypted safes and the shrouded key bags: each count is
  // bounded on its own, and this bounds a file of many.
  int64_t IterationsLeft_ = 0;
  void JoinKeysToCertificates();

  std::vector<std::unique_ptr<TScPKCS12Bag>> Keys_;
  std::vector<std::unique_ptr<TScPKCS12Bag>> Certificates_;
  std::vector<std::unique_ptr<TScPKCS12Bag>> CRLs_;
  std::vector<std::unique_ptr<TScPKCS12Bag>> Secrets_;
};

}  // namespace ax
