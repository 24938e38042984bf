// The transcript of a handshake: every handshake message with its header,
// in order, and its hash in the form the protocol version uses (MD5 and
// SHA-1 side by side up to TLS 1.1, the suite's hash from TLS 1.2).
#pragma once

#include <cstdint>

#include "security/tls/ScSSLMessages.h"

namespace ax {

class THandshakeTranscript {
 public:
  // Protocol and suite hash pick the transcript hash (SHA-384 for
  // haSHA2_384 suites, SHA-256 otherwise, from TLS 1.2).
  THandshakeTranscript(TScSSLProtocol Protocol, TScHashAlgorithm SuiteHash)
      : Protocol_(Protocol), SuiteHash_(SuiteHash) {}
  ~THandshakeTranscript() { Clear(); }
  THandshakeTranscript(const THandshakeTranscript&) = delete;
  THandshakeTranscript& operator=(const THandshakeTranscript&) = delete;

  // The protocol may change once the versions are agreed; the messages stay.
  void SetProtocol(TScSSLProtocol Protocol, TScHashAlgorithm SuiteHash);

  // The message from its header to its end.
  void AddToTranscript(const THandshakeMessage& Message);
  // Nothing for 0 bytes; seInvalidInputArgs outside Buffer.
  void AppendTranscript(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // The hash of the whole transcript, recomputed only after it grew.
  const TBytes& GetTranscriptHash();
  // TLS 1.3 after a HelloRetryRequest: the transcript becomes one
  // message_hash message holding the hash of what it held.
  void ReplaceWithMessageHash();
  // Zero-fills and drops every byte from Length on (a TLS 1.3 client goes
  // back to the end of its handshake after each post-handshake exchange);
  // seInvalidInputArgs outside 0 to Length().
  void Truncate(int32_t Length);
  // Zero-fills and empties the transcript and its hash.
  void Clear();

  int32_t Length() const { return Length_; }
  int32_t Capacity() const { return int32_t(Data_.size()); }
  const TBytes& Data() const { return Data_; }
  // The Length() bytes of the messages so far.
  TBytes Messages() const { return TBytes(Data_.begin(), Data_.begin() + Length_); }
  int32_t HashComputations() const { return HashComputations_; }

 private:
  TBytes Compute() const;

  TScSSLProtocol Protocol_;
  TScHashAlgorithm SuiteHash_;
  TBytes Data_;
  int32_t Length_ = 0;
  int32_t HashedLength_ = -1;
  TBytes Hash_;
  int32_t HashComputations_ = 0;
};

}  // namespace ax
