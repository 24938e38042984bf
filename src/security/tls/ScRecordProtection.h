// Protection of TLS records: AEAD (AES-GCM and ChaCha20-Poly1305, TLS 1.2
// and 1.3) and CBC with HMAC (TLS 1.0 to 1.2), one direction per state. A
// record that fails its check raises EScAlertError with bad_record_mac.
#pragma once

#include <cstdint>

#include "crypto/CRSymmetricAlgorithm.h"
#include "crypto/ScConsts.h"
#include "security/asn1/ScHMAC.h"
#include "security/tls/ScSSLMessages.h"

namespace ax {

// The failure that a fatal alert answers: its description and the error code.
class EScAlertError : public EScError {
 public:
  EScAlertError(TScAlertDescription Description, TScErrorCode Code)
      : EScError(Code), Description_(Description) {}
  // Keeps a message already filled in (e.g. the class a duplicate names).
  EScAlertError(TScAlertDescription Description, std::string Msg, TScErrorCode Code)
      : EScError(std::move(Msg), Code), Description_(Description) {}
  TScAlertDescription Description() const { return Description_; }

 private:
  TScAlertDescription Description_;
};

constexpr int32_t AEADTagSize = 16;
constexpr int32_t MaxFragmentLength = 16384;

// How many bytes a received record's body may carry beyond the largest
// plaintext fragment: none in the clear (a plaintext record holds at most
// 2^14 bytes, RFC 5246 6.2.1, RFC 8446 5.1), 256 under TLS 1.3 keys (RFC
// 8446 5.2), 2,048 under the keys of older versions (RFC 5246 6.2.3).
int32_t RecordExpansionLimit(TScSSLProtocol Protocol, bool Protected);

// What the MAC of a CBC record covers besides its fragment: the record's
// sequence number, type and version (SSL 3.0 leaves the version out).
struct TCbcMacHeader {
  uint64_t Sequence = 0;
  uint8_t TypeCode = 0;
  uint8_t Major = 0;
  uint8_t Minor = 0;
  bool Ssl3 = false;
};

// Checks the decrypted body of a CBC record (fragment, MAC, padding bytes,
// padding length byte) of BodyLength bytes, at least the MAC size + 1.
// Answers all ones when the padding and the MAC are right and 0 otherwise,
// and sets PlainLength to the fragment's length. A padding length that does
// not fit counts as 0 for the MAC, so padding faults and MAC faults cost the
// same and look alike. Only BodyLength and the MAC size steer the branches,
// the loop bounds and the addresses read: the padding length and the
// plaintext are secret until the answer.
uint32_t CheckCbcRecordBody(THMAC& Mac, const TCbcMacHeader& Header, int32_t BlockSize,
                            const uint8_t* Body, int32_t BodyLength, int32_t& PlainLength);

// One direction of record protection.
class TRecordProtection {
 public:
  explicit TRecordProtection(TScSSLProtocol Protocol) : Protocol_(Protocol) {}
  // The IV and the kept body are wiped when the state ends or is replaced.
  ~TRecordProtection();
  TRecordProtection(TRecordProtection&& Other) noexcept = default;
  TRecordProtection& operator=(TRecordProtection&& Other) noexcept;

  // Installs keys and restarts the sequence number. AEAD: IV is the 4-byte
  // (AES-GCM in TLS 1.2) or 12-byte implicit part, Mac must be null; CBC: a
  // Mac is required. Raises EScAlertError (decode_error) for an AEAD IV
  // outside 4..12 bytes and seInvalidInputArgs for a missing cipher.
  void SetCipher(const Ref<TSymmetricAlgorithm>& Cipher, const TBytes& IV,
                 const Ref<THMAC>& Mac);
  bool Protected() const { return Cipher_ != nullptr; }
  uint64_t SequenceNumber() const { return Sequence_; }

  // Appends one record of Count bytes of Data (at most the maximum fragment
  // length) to Out: header, protected payload. Data may lie inside Out. On
  // a failure Out holds what it held before (the part built is wiped).
  void Encode(TScContentType Type, const uint8_t* Data, int32_t Count, TBytes& Out);

  // Cuts Data into records of at most MaxFragmentLength bytes; a Count of 0
  // still sends one empty record. On a failure Out keeps the records
  // completed before it, each of which used up its sequence number.
  void EncodeData(TScContentType Type, const uint8_t* Data, int32_t Count, TBytes& Out);

  // How far a received record may exceed the largest fragment (see
  // RecordExpansionLimit).
  int32_t ExpansionLimit() const;
  // Bytes still missing before the record starting at Data is complete (0
  // when it is, or when no byte is there); a declared length beyond the
  // largest fragment plus the expansion limit raises record_overflow.
  int32_t CheckRecordHeader(const uint8_t* Data, int32_t Available) const;

  // Decodes the complete record Record[0 .. 5 + length): answers the content
  // type (the inner one in TLS 1.3) and sets Plaintext, whose earlier
  // contents are wiped. A refused record leaves Plaintext as it was. A
  // refusal ends the connection (bad_record_mac is fatal): under CBC with
  // the IV chained from record to record (SSL 3.0, TLS 1.0) the chaining
  // value has moved past the refused record, and no later record opens.
  TScContentType Decode(const uint8_t* Record, int32_t Size, TBytes& Plaintext);

 private:
  // GCM, or ChaCha20-Poly1305 (which carries its own authenticator).
  bool IsAEAD() const { return Cipher_->GetMode() == cmGCM || IsChaCha(); }
  bool IsChaCha() const { return ChaCha_; }
  // Zeroes and empties Body_ (its capacity stays for the next record).
  void WipeBody() noexcept;
  // Builds one record after what Out holds; Encode undoes it on a failure.
  void AppendRecord(TScContentType Type, const uint8_t* Data, int32_t Count, TBytes& Out);
  // The 12-byte per-record nonce of sequence-number AEAD forms, into Nonce.
  void SequenceNonce(uint8_t* Nonce) const;
  // The MAC of a fragment that lies in Buffer at Offset.
  TBytes MacOf(uint8_t TypeCode, uint8_t Major, uint8_t Minor, const TBytes& Buffer,
               int32_t Offset, int32_t Count);

  TScSSLProtocol Protocol_;
  Ref<TSymmetricAlgorithm> Cipher_;
  Ref<THMAC> Mac_;
  TBytes IV_;
  uint64_t Sequence_ = 0;
  // The cipher is ChaCha20-Poly1305; known from SetCipher on.
  bool ChaCha_ = false;
  // An AEAD record's tag, and the body of a record being opened (handed to
  // the caller by exchange): kept from record to record so that a record
  // allocates nothing once they have grown. Between calls the body holds
  // nothing but zeros.
  TBytes Tag_;
  TBytes Body_;
};

}  // namespace ax
