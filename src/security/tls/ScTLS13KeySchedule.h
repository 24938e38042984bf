// The TLS 1.3 key schedule: HKDF over the suite's hash, the early,
// handshake, application and resumption secrets, traffic keys and IVs,
// key updates, Finished verify data and pre-shared-key binders.
#pragma once

#include <cstdint>
#include <string>

#include "security/asn1/ScCipherSuites.h"
#include "security/asn1/ScHMAC.h"
#include "security/tls/ScSSLMessages.h"

namespace ax {

// HKDF-Expand as a stream: T(1) || T(2) || ..., T(i) = HMAC(Key, T(i-1) ||
// Info || i). Successive GetBytes calls continue the stream.
class THMACDeriveKeyBytes {
 public:
  // A missing hash class or an empty key raises seInvalidInputArgs.
  THMACDeriveKeyBytes(const THashAlgorithmClass& HashClass, const TBytes& Key, const TBytes& Info);
  ~THMACDeriveKeyBytes();
  THMACDeriveKeyBytes(const THMACDeriveKeyBytes&) = delete;
  THMACDeriveKeyBytes& operator=(const THMACDeriveKeyBytes&) = delete;
  // seInvalidInputArgs for a negative Count or past the 255 blocks HKDF allows.
  TBytes GetBytes(int32_t Count);

 private:
  void NextBlock();

  Ref<THMAC> Hmac_;
  TBytes Info_;  // info and one counter byte
  TBytes Block_;
  int32_t Position_ = 0;
  int32_t Counter_ = 0;
};

class TTls13KeySchedule {
 public:
  // SHA-384 for haSHA2_384, SHA-256 for any other suite hash.
  explicit TTls13KeySchedule(TScHashAlgorithm SuiteHash);
  ~TTls13KeySchedule();
  TTls13KeySchedule(const TTls13KeySchedule&) = delete;
  TTls13KeySchedule& operator=(const TTls13KeySchedule&) = delete;

  int32_t HashLength() const { return HashClass_.HashSize(); }
  const THashAlgorithmClass& HashClass() const { return HashClass_; }
  const TBytes& EmptyHash();
  TBytes Hash(const TBytes& Data, int32_t Offset, int32_t Count) const;

  TBytes HkdfExtract(const TBytes& Salt, const TBytes& Ikm) const;
  // A label longer than 249 bytes or a context of 256 bytes or more raises
  // seInvalidInputArgs.
  TBytes HkdfExpandLabel(const TBytes& Secret, const std::string& Label, const TBytes& Context,
                         int32_t Length) const;
  TBytes DeriveSecret(const TBytes& Secret, const std::string& Label,
                      const TBytes& TranscriptHash) const;

  // Psk may be empty (no pre-shared key); with one, the binder keys are set.
  void DeriveEarlySecrets(const TBytes& Psk);
  void DeriveHandshakeSecrets(const TBytes& SharedSecret, const TBytes& TranscriptHash);
  void DeriveApplicationSecrets(const TBytes& TranscriptHash);
  void DeriveResumptionSecret(const TBytes& TranscriptHash);
  void UpdateClientTrafficSecret();
  void UpdateServerTrafficSecret();

  // The record key and 12-byte IV of a traffic secret.
  TBytes TrafficKey(const TBytes& TrafficSecret, int32_t KeySize) const;
  TBytes TrafficIV(const TBytes& TrafficSecret) const;

  // Record ciphers from the current traffic secrets: the local side
  // (End's own secret) into the encryptor, the remote one into the
  // decryptor; Which 0 = local only, 1 = remote only, 2 = both. A suite
  // that is not AEAD raises seInvalidInputArgs.
  std::unique_ptr<TCipherSuite> DeriveKeys(const TCipherDefinition& Definition, int32_t Which,
                                           TScSSLConnectionEnd End) const;

  // verify_data of the Finished sent by End: HMAC(finished key of that
  // end's handshake traffic secret, or its current traffic secret once the
  // handshake one is gone, TranscriptHash).
  TBytes FinishedData(TScSSLConnectionEnd End, const TBytes& TranscriptHash) const;
  // Checks a received Finished of the peer End in constant time:
  // seInvalidMessage for a wrong length, seHashVerificationNotCorrespond for
  // wrong bytes. The handshake traffic secret of End is dropped afterwards.
  void VerifyFinished(TScSSLConnectionEnd End, const TBytes& TranscriptHash,
                      const TBytes& Received);
  // Drops the handshake traffic secret of End after its Finished was sent.
  void DropHandshakeSecret(TScSSLConnectionEnd End);

  // The PSK of a ticket: HKDF-Expand-Label(resumption secret, "resumption", nonce).
  TBytes ResumptionPSK(const TBytes& ResumptionSecret, const TBytes& Nonce) const;
  // DeriveEarlySecrets(Psk), then HMAC(binder finished key, Hash(partial
  // ClientHello)).
  TBytes ComputeBinder(const TBytes& Psk, const TBytes& PartialClientHello, int32_t Offset,
                       int32_t Count);
  // The same from the hash of the partial ClientHello.
  TBytes ComputeBinderFromHash(const TBytes& Psk, const TBytes& PartialHelloHash);
  // The binder covers the handshake before the hello as well: nothing for a
  // first ClientHello, the message_hash of the first and the
  // HelloRetryRequest for the second one (RFC 8446 4.2.11.2); Before holds
  // those messages with their headers.
  // Client: Hello is a complete ClientHello (header written) whose last
  // extension is a pre-shared key with one identity and a placeholder
  // binder; the binder over Before and the message up to its binders list
  // is written over the placeholder.
  void WriteClientBinder(THandshakeMessage& Hello, const TBytes& Before, const TBytes& Psk);
  // Server: the binder expected for Hello (header and body as received)
  // after Before, the binders list of Hello, its last BindersLength bytes,
  // left out.
  TBytes ExpectedBinder(const TBytes& Before, const TBytes& Hello, int32_t BindersLength,
                        const TBytes& Psk);
  // Compares a received binder with the expected one in constant time.
  static bool BinderMatches(const TBytes& Expected, const TBytes& Received);

  const TBytes& ClientTrafficSecret() const { return ClientTrafficSecret_; }
  const TBytes& ServerTrafficSecret() const { return ServerTrafficSecret_; }
  const TBytes& ClientHandshakeTrafficSecret() const { return ClientHandshakeTrafficSecret_; }
  const TBytes& ServerHandshakeTrafficSecret() const { return ServerHandshakeTrafficSecret_; }
  const TBytes& ClientApplicationTrafficSecret() const { return ClientApplicationTrafficSecret_; }
  const TBytes& ServerApplicationTrafficSecret() const { return ServerApplicationTrafficSecret_; }
  const TBytes& ResumptionMasterSecret() const { return ResumptionMasterSecret_; }
  const TBytes& CurrentSecret() const { return CurrentSecret_; }
  const TBytes& BinderKey() const { return BinderKey_; }
  const TBytes& BinderFinishedKey() const { return BinderFinishedKey_; }

 private:
  TBytes ZeroHash() const { return TBytes(size_t(HashLength()), 0); }
  TBytes Hmac(const TBytes& Key, const TBytes& Data) const;

  THashAlgorithmClass HashClass_;
  TBytes CachedEmptyHash_;
  TBytes CurrentSecret_;
  TBytes BinderKey_;
  TBytes BinderFinishedKey_;
  TBytes ClientTrafficSecret_;
  TBytes ServerTrafficSecret_;
  TBytes ClientHandshakeTrafficSecret_;
  TBytes ServerHandshakeTrafficSecret_;
  TBytes ClientApplicationTrafficSecret_;
  TBytes ServerApplicationTrafficSecret_;
  TBytes ResumptionMasterSecret_;
};

}  // namespace ax
