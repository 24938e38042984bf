// SSL 3.0: its key derivation (MD5 over SHA-1 with the salts "A", "BB",
// "CCC" ...), its record MAC (a keyed hash with pad bytes, not HMAC), and
// the protocol service that derives the master secret, the record keys and
// the Finished and CertificateVerify hashes. Only our own ends speak it.
#pragma once

#include "security/tls/ScLayers.h"

namespace ax {

// The SSL 3.0 derivation as a byte stream: block i is
// MD5(secret || SHA-1(salt_i || secret || random)), salt_i being the letter
// 64 + i repeated i times; 26 blocks (416 bytes) at most.
class TSsl3DeriveBytes {
 public:
  // Random is client random || server random (64 bytes, else
  // seInvalidInputArgs); without ClientFirst the halves are swapped.
  TSsl3DeriveBytes(const TBytes& Secret, const TBytes& Random, bool ClientFirst);
  ~TSsl3DeriveBytes();
  TSsl3DeriveBytes(const TSsl3DeriveBytes&) = delete;
  TSsl3DeriveBytes& operator=(const TSsl3DeriveBytes&) = delete;
  // seInvalidInputArgs for a negative count; seSsl3PseudoRandomError past
  // the 416th byte.
  TBytes GetBytes(int32_t Count);

 private:
  void NextBlock();
  TBytes Secret_;
  TBytes Random_;
  TBytes Block_;
  int32_t Position_ = 0;
  int32_t Next_ = 1;
};

// The SSL 3.0 record MAC: hash(secret || pad2 || hash(secret || pad1 ||
// data)), with 48 pad bytes for MD5 and 40 for SHA-1. It stands where the
// record layer expects an HMAC.
class TSsl3RecordMAC : public THMAC {
 public:
  // Hash must be haMD5 or haSHA1 (else an internal error); an empty secret
  // raises seInvalidInputArgs.
  TSsl3RecordMAC(TScHashAlgorithm Hash, const TBytes& Secret);
  ~TSsl3RecordMAC() override;
  void HashData(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  TBytes FinishHashSecretLength(const uint8_t* Data, int32_t Window, uint32_t Count) override;
  int32_t GetHashSize() override;
  void Initialize() override;

 private:
  // The outer hash: secret, pad 2 and the inner digest.
  TBytes FinishOuter(const TBytes& InnerDigest);

  TBytes Secret_;
  Ref<THashAlgorithm> Inner_;
  bool Started_ = false;
  int32_t PadLength_;
};

// The keyed finish of SSL 3.0 handshake hashes (Finished, CertificateVerify):
// hash(master || pad2 || hash(Data || master || pad1)).
TBytes Ssl3HandshakeHash(TScHashAlgorithm Hash, const TBytes& Data, const TBytes& MasterSecret);

class TSsl3HandshakeProtocol : public THandshakeProtocolService {
 public:
  TSsl3HandshakeProtocol(THandshakeLayer& Layer, TScSSLConnectionEnd End)
      : THandshakeProtocolService(Layer, End) {}
  TScSSLProtocol GetProtocol() const override { return spSsl3; }
  std::unique_ptr<TCipherSuite> DeriveKeys(TCipherPart Part) override;
  void DeriveMasterSecret(const TBytes& PreMasterSecret, const TBytes& Seed,
                          const std::string& Label) override;
  void WriteCertificateVerify(THandshakeMessage& Message, TScCertificate* Certificate) override;
  // Only an RSA key signs an SSL 3.0 CertificateVerify.
  bool CanAnswerCertificateRequest(TScCertificate& Certificate) override;
  void ReadCertificateVerify(THandshakeMessage& Message, TScCertificate* Certificate) override;
  void WriteFinished(THandshakeMessage& Message) override;
  void VerifyFinished(THandshakeMessage& Message) override;

 private:
  // MD5 then SHA-1 of the transcript (and Sender), each keyed with the
  // master secret.
  TBytes KeyedTranscriptHash(const std::string& Sender) const;
};

}  // namespace ax
