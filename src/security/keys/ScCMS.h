// Cryptographic Message Syntax (RFC 5652): signed and enveloped messages in
// DER, PEM ("CMS" armour) or as the Base64 body of an S/MIME entity.
//
// The object model: identifiers and attribute lists that name signers and
// recipients; a content holder that keeps large content in the caller's
// stream; the signed-data and enveloped-data messages with their signer and
// recipient infos. Content that lies in a stream is hashed, encrypted,
// encoded and decoded in fixed blocks, so it is never held whole in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CRSymmetricAlgorithm.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScASN1Objects.h"
#include "security/asn1/ScDistinguishedNames.h"
#include "security/base/ScCollections.h"
#include "security/keys/ScCertificate.h"

namespace ax {

class TStream;

// ---------------------------------------------------------------------------
// Identifiers and attributes

enum TScCMSSubjectIdentifierType : uint8_t {
  sitIssuerAndSerialNumber,
  sitSubjectKeyIdentifier,
  sitKeyIdentifier,
};

enum TScCMSOriginatorIdentifierOrKeyType : uint8_t {
  oitIssuerAndSerialNumber,
  oitSubjectKeyIdentifier,
  oitPublicKeyInfo,
};

enum TScCMSIncludedAttribute : uint8_t {
  ciaContentType,
  ciaMessageDigest,
  ciaSigningTime,
  ciaSMIMEAttribute,
};
using TScCMSIncludedAttributes = TScSet<TScCMSIncludedAttribute, 4>;

// The object identifiers of the message and attribute types.
namespace cmsoid {
constexpr const char* Data = "1.2.840.113549.1.7.1";
constexpr const char* SignedData = "1.2.840.113549.1.7.2";
constexpr const char* EnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* ContentType = "1.2.840.113549.1.9.3";
constexpr const char* MessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* SigningTime = "1.2.840.113549.1.9.5";
constexpr const char* SMIMECapabilities = "1.2.840.113549.1.9.15";
constexpr const char* Ed25519 = "1.3.101.112";
}  // namespace cmsoid

// Names a certificate: by issuer and serial number, or by the subject key
// identifier (alone, or with a date in the key-agreement form).
class TScCMSSubjectIdentifier : public TObject {
  AX_CLASS(TScCMSSubjectIdentifier, TObject)
 public:
  TScCMSSubjectIdentifier() = default;

  void SetReadOnly(bool Value) { ReadOnly_ = Value; }
  bool GetReadOnly() const { return ReadOnly_; }
  // seChangingReadOnlyObject when read-only.
  void CheckReadOnly() const;
  // Takes issuer, serial and key identifier from the certificate; the key
  // identifier forms need a certificate with a subject key identifier
  // (seNullSubjectKeyIdentifier).
  void Init(TScCMSSubjectIdentifierType IdentifierType, TScCertificate* Certificate);
  void Init(TScCertificate* Certificate);
  void Assign(const TScCMSSubjectIdentifier* Source);
  bool CheckCertificateMatching(TScCertificate* Certificate) const;
  // Reads the CHOICE element whose selected alternative is one of the forms.
  void Decode(TScLexemInfo* Lexem);
  // The stand-alone DER of the selected form.
  void Encode(TBytes& Data) const;

  TScCMSSubjectIdentifierType SubjectIdentifierType = sitIssuerAndSerialNumber;
  TScDistinguishedName Issuer;
  std::string SerialNumber;          // upper-case hex of the INTEGER's content octets
  std::string SubjectKeyIdentifier;  // lower-case hex
  TDateTime Date = 0;                // key-identifier form only; 0 = none

 private:
  bool ReadOnly_ = false;
};

class TScCMSOriginatorIdentifierOrKey : public TObject {
  AX_CLASS(TScCMSOriginatorIdentifierOrKey, TObject)
 public:
  void Init(TScCMSOriginatorIdentifierOrKeyType IdentifierType, TScCertificate* Certificate);
  void Init(TScCertificate* Certificate) { Init(oitIssuerAndSerialNumber, Certificate); }
  void Assign(const TScCMSOriginatorIdentifierOrKey* Source);
  void Decode(TScLexemInfo* Lexem);
  void Encode(TBytes& Data) const;

  TScCMSOriginatorIdentifierOrKeyType OriginatorIdentifierOrKeyType = oitIssuerAndSerialNumber;
  TScDistinguishedName Issuer;
  std::string SerialNumber;
  std::string SubjectKeyIdentifier;
  TScASN1AlgorithmIdentifier Algorithm;
  TBytes PublicKey;  // the key bits without the unused-bits octet
};

// One recipient handed to TScCMSEnvelopedData::Encrypt; the certificate is
// not owned.
class TScCMSRecipient : public TObject {
  AX_CLASS(TScCMSRecipient, TObject)
 public:
  TScCMSRecipient() = default;
  TScCMSRecipient(TScCMSSubjectIdentifierType IdentifierType, TScCertificate* Certificate)
      : Certificate(Certificate), IdentifierType(IdentifierType) {}
  explicit TScCMSRecipient(TScCertificate* Certificate) : Certificate(Certificate) {}
  void Init(TScCMSSubjectIdentifierType IdentifierType, TScCertificate* Certificate);
  void Init(TScCertificate* Certificate) { Init(sitIssuerAndSerialNumber, Certificate); }

  TScCertificate* Certificate = nullptr;
  TScCMSSubjectIdentifierType IdentifierType = sitIssuerAndSerialNumber;
};

// Written with the context tag [0] (A0).
class TScCMSSignedAttributes : public TScPKCS7Attributes {
  AX_CLASS(TScCMSSignedAttributes, TScPKCS7Attributes)
 public:
  TScASN1Description GetASN1Description() const override { return asn1_SIGNED_ATTRS_DESC; }
};

// Written with the context tag [1] (A1).
class TScCMSUnsignedAttributes : public TScPKCS7Attributes {
  AX_CLASS(TScCMSUnsignedAttributes, TScPKCS7Attributes)
 public:
  TScASN1Description GetASN1Description() const override { return asn1_UNSIGNED_ATTRS_DESC; }
};

// One item per S/MIME capability: OID, parameter type (dtAny when none)
// and parameter content octets.
class TScCMSSMIMEAttributes : public TScASN1Attributes {
  AX_CLASS(TScCMSSMIMEAttributes, TScASN1Attributes)
 public:
  TScCMSSMIMEAttributes() = default;
  explicit TScCMSSMIMEAttributes(const TBytes& Data) { Decode(Data); }
  // Data: the content octets of the SMIMECapabilities SEQUENCE.
  void Decode(const TBytes& Data);
  void Encode(TBytes& Data) const;
};

// ---------------------------------------------------------------------------
// Content and encodings

enum TScCMSEncoding : uint8_t { cePEM, ceSMIME, ceDER };

// The content of a message: bytes in memory, or a range of a caller's
// stream (not owned; it must stay open while the message uses it).
class TScCMSContentInfo : public TObject {
  AX_CLASS(TScCMSContentInfo, TObject)
 public:
  TScCMSContentInfo() { ContentType_.SetValue(cmsoid::Data); }

  void SetReadOnly(bool Value);
  bool GetReadOnly() const { return ReadOnly_; }
  void CheckReadOnly() const;
  // Back to id-data without content (owners lift ReadOnly first).
  void Clear();
  void SetContent(const TScOId* ContentType, const TBytes& Data);
  // The range from the stream's position to its end.
  void SetContent(const TScOId* ContentType, TStream* Stream);
  void SetData(const TBytes& Data);
  void SetData(TStream* Stream);
  void Assign(const TScCMSContentInfo* Source);
  // The content octets (read from the stream range when there is one).
  void GetData(TBytes& Data) const;
  // Whether there is any content, in memory or in a stream.
  bool HasContent() const;

  const TScOId& ContentType() const { return ContentType_; }
  TScOId& ContentTypeForUpdate() { return ContentType_; }
  const TBytes& Content() const { return Content_; }
  void SetContentBytes(const TBytes& Value) {
    CheckReadOnly();
    Content_ = Value;
    ContentStream_.Init(nullptr, 0, 0);
  }
  const TScStreamInfo& ContentStream() const { return ContentStream_; }
  void SetContentStream(TStream* Stream, int64_t Position, int64_t Count) {
    CheckReadOnly();
    Content_.clear();
    ContentStream_.Init(Stream, Position, Count);
  }

 private:
  TScOId ContentType_;
  TBytes Content_;
  TScStreamInfo ContentStream_{nullptr, 0, 0};
  bool ReadOnly_ = false;
};

// The base of signed and enveloped data: the certificates a message carries
// and the outer form of the encoded message.
class TScCMSData : public TObject {
  AX_CLASS(TScCMSData, TObject)
 public:
  TScCMSData();
  ~TScCMSData() override;
  TScCMSData(const TScCMSData&) = delete;
  TScCMSData& operator=(const TScCMSData&) = delete;

  // The name prefix of the certificates a decoded message brought along.
  static const char* const CertificateMarker;

  TScCMSEncoding Encoding = ceDER;
  TScCertificateList& Certificates() { return *Certificates_; }

  // Frees the certificates named with the marker. The others (added by a
  // caller) leave the list and are handed back.
  std::vector<std::unique_ptr<TScCertificate>> ClearCertificates();

  void GetPEMHeader(TBytes& Data) const;
  void GetPEMFooter(TBytes& Data) const;
  void WritePEMHeader(TStream* Stream) const;
  void WritePEMFooter(TStream* Stream) const;
  void EncodeBase64(TBytes& Text, const TBytes& Data, int32_t Offset, int32_t Count) const;
  // Writes Count octets of Buffer: as they are in DER, else as Base64 lines
  // of 64 characters. Without WriteLast, the last partial group (fewer than
  // 48 octets) is not written; Remainder tells how many octets that is.
  void WriteBase64(const uint8_t* Buffer, int64_t Count, TStream* Stream, bool WriteLast,
                   int32_t& Remainder);

  // The outer form by the first octets (19 or more): the PEM begin line or
  // an S/MIME header, else DER.
  static TScCMSEncoding RecogniseForm(const uint8_t* Data, size_t Size);
  // Recognise the outer form and return the DER.
  static void DecodeData(TBytes& Data, const TBytes& Encoded, TScCMSEncoding& Encoding);
  // For DER input nothing is written and Source stays where it was.
  static void DecodeStream(TStream* Source, TStream* Dest, TScCMSEncoding& Encoding);

 protected:
  // A certificate of the message, created in Certificates under the marker
  // name, loaded from DER.
  void AddDecodedCertificate(const TBytes& Der);
  // Every "Certificate" alternative of a CertificateChoices SET OF.
  void DecodeCertificates(TScLexemInfo* Set);

 private:
  std::unique_ptr<TScCertificateList> Certificates_;
  TBytes WorkBuffer_;
};

// ---------------------------------------------------------------------------
// Signer infos and signatures

// What a caller fills to ask for a signature.
class TScCMSSignerInfo : public TScPersistent {
  AX_CLASS(TScCMSSignerInfo, TScPersistent)
 public:
  TScCMSSignerInfo();
  explicit TScCMSSignerInfo(TScCertificate* Certificate);
  TScCMSSignerInfo(TScCMSSubjectIdentifierType IdentifierType, TScCertificate* Certificate);

  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  virtual void SetReadOnly(bool Value);
  bool GetReadOnly() const { return ReadOnly_; }
  void CheckReadOnly() const;

  TScCertificate* GetCertificate() const { return Certificate_; }
  // Also fills Sid in the issuer-and-serial form.
  void SetCertificate(TScCertificate* Value);
  const TScASN1AlgorithmIdentifier& DigestAlgorithm() const { return DigestAlgorithm_; }
  void SetDigestAlgorithm(const TScASN1AlgorithmIdentifier& Value);
  const TScCMSSubjectIdentifier& Sid() const { return Sid_; }
  void SetSid(const TScCMSSubjectIdentifier& Value);
  const TScASN1AlgorithmIdentifier& SignatureAlgorithm() const { return SignatureAlgorithm_; }
  void SetSignatureAlgorithm(const TScASN1AlgorithmIdentifier& Value);
  TScHashAlgorithm GetDigestHashAlgorithm() const;
  void SetDigestHashAlgorithm(TScHashAlgorithm Value);
  TScSignatureAlgorithm GetSignatureAlgorithmType() const;
  void SetSignatureAlgorithmType(TScSignatureAlgorithm Value);
  TScCMSSignedAttributes& SignedAttributes() { return SignedAttributes_; }
  const TScCMSSignedAttributes& SignedAttributes() const { return SignedAttributes_; }
  TScCMSUnsignedAttributes& UnsignedAttributes() { return UnsignedAttributes_; }
  TScCMSIncludedAttributes GetIncludedAttributes() const { return IncludedAttributes_; }
  void SetIncludedAttributes(TScCMSIncludedAttributes Value);
  const TScCMSSMIMEAttributes& SMIMEAttributes() const { return SMIMEAttributes_; }
  TScCertificateList* CertificateList = nullptr;  // not owned

  TScPKCS7Attribute* FindSignedAttribute(const std::string& OId) const;
  std::string GetContentType() const;
  void SetContentType(const std::string& Value);
  TBytes GetMessageDigest() const;
  void SetMessageDigest(const TBytes& Value);
  TDateTime GetSigningTime() const;
  void SetSigningTime(TDateTime Value);

  void ComputeHash(TBytes& Hash, const TBytes& Data) const;
  // Count <= 0: the whole stream from position 0.
  void ComputeHash(TBytes& Hash, TStream* Stream, int64_t Count) const;
  void CheckMessageDigest(const TBytes& Data) const;
  void CheckMessageDigest(TStream* Stream, int64_t Count) const;

  // 1 for issuer and serial number, 3 for a subject key identifier.
  int32_t GetVersion() const;

 protected:
  // Sets (or, with an empty value, removes) the attribute and its flag.
  void PutSignedAttribute(const char* OId, TScCMSIncludedAttribute Flag, const TBytes& Value,
                          TScASN1DataType DataType);
  void RemoveSignedAttribute(const char* OId);

  TScASN1AlgorithmIdentifier DigestAlgorithm_;
  TScCMSSubjectIdentifier Sid_;
  TScCMSSignedAttributes SignedAttributes_;
  TScCMSUnsignedAttributes UnsignedAttributes_;
  TScASN1AlgorithmIdentifier SignatureAlgorithm_;
  TScCertificate* Certificate_ = nullptr;  // not owned
  TScCMSIncludedAttributes IncludedAttributes_{ciaContentType, ciaMessageDigest, ciaSigningTime};
  TScCMSSMIMEAttributes SMIMEAttributes_;
  bool ReadOnly_ = false;
};

// A signer info inside a signed-data message, with its signature value and
// a reference to the content.
class TScCMSSignature : public TScCMSSignerInfo {
  AX_CLASS(TScCMSSignature, TScCMSSignerInfo)
 public:
  TScCMSSignature() { SetReadOnly(true); }
  std::unique_ptr<TScPersistent> Clone() const override;

  // The content as bytes, or as a range of a stream.
  TBytes Content;
  TScStreamInfo ContentStream{nullptr, 0, 0};
  TBytes SignatureValue;

  bool HasContent() const;
  // The octets that the key operation signs: the digest of the content or
  // of the signed attributes (for Ed25519 the signed attributes themselves).
  void GetDigest(TBytes& Digest, bool UseContent) const;
  void GetHashAndPadding(TScHashAlgorithm& HashAlgorithm, TScPaddingMode& Padding) const;
  // The same, with the PSS parameters the key operation uses for this
  // signature (the signer info's own, else those it was signed under here,
  // else a copy of the key's).
  void GetHashAndPadding(TScHashAlgorithm& HashAlgorithm, TScPaddingMode& Padding,
                         TScPSSParams& PSSParams) const;
  void UpdateSignedAttributes();
  void Sign();
  void Verify();
  void Decode(TScLexemInfo* Lexem);
  void Encode(TBytes& Data) const;
  // Sets the certificate without the read-only check (verification).
  void SetVerifyingCertificate(TScCertificate* Value) { Certificate_ = Value; }

 private:
  // Puts the signed attributes in the order of their encodings, the order
  // of a DER SET OF, which verifiers that encode them afresh rely on.
  void SortSignedAttributes();
  // The signed attributes exactly as a decoded message carried them.
  TBytes ReceivedSignedAttrs_;
  // SignatureValue was made by Sign or read by Decode, even when empty.
  bool HasSignatureValue_ = false;
  // The PSS parameters Sign took from the key when the signer info named
  // none: the message names them and the signature is checked under them,
  // whatever is set on the key later.
  TScPSSParams SignedPSSParams_;
  bool HasSignedPSSParams_ = false;
  // Digest and signature algorithms to match the key of the certificate.
  void FitAlgorithmsToKey();
  bool IsEd25519Signature() const;
  void HashContent(TBytes& Digest) const;
};

class TScCMSSignatures : public TScPersistentObjectList {
  AX_CLASS(TScCMSSignatures, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScCMSSignature::StaticClass(); }
  TScCMSSignature* GetSignature(int32_t Index) const {
    return static_cast<TScCMSSignature*>(GetItem(Index));
  }
};

// ---------------------------------------------------------------------------
// Signed data

class TScCMSSignedData : public TScCMSData {
  AX_CLASS(TScCMSSignedData, TScCMSData)
 public:
  TScCMSSignedData();

  const TScCMSContentInfo& ContentInfo() const { return ContentInfo_; }
  const std::vector<std::string>& DigestAlgorithms() const { return DigestAlgorithms_; }
  TScCMSSignatures& Signatures() { return Signatures_; }

  void SetContent(const TScCMSContentInfo* ContentInfo);
  void SetData(const TBytes& Data);
  void SetData(TStream* Stream);
  void Sign(const TScCMSSignerInfo* SignerInfo);
  TScCMSSignature* FindSignature(TScCertificate* Certificate);
  // Verifies the signature of the certificate over the content the message
  // carries. A detached message (no content) raises seContentDataNotFound:
  // its signature proves nothing until it is checked against the content,
  // which the caller gives through the forms with Detached.
  void Verify(TScCertificate* Certificate);
  void Verify(TScCertificate* Certificate, const TBytes& Detached);
  // The range from the stream's position to its end.
  void Verify(TScCertificate* Certificate, TStream* Detached);
  void Decode(const TBytes& Data);
  void Decode(TStream* Stream);
  void Encode(TStream* Stream, bool IncludeContent);
  void Encode(TBytes& Data, bool IncludeContent);

 private:
  void DecodeLexem(TScASN1Compiler& Compiler, bool FromStream);
  void WriteContentStream(TStream* Stream, const uint8_t* Prefix, int32_t PrefixCount,
                          TBytes& Rest);
  void VerifyWith(TScCMSSignature* Signature, TScCertificate* Certificate);

  TScCMSContentInfo ContentInfo_;
  std::vector<std::string> DigestAlgorithms_;
  TScCMSSignatures Signatures_;
};

// ---------------------------------------------------------------------------
// Recipient infos

enum TScCMSRecipientInfoType : uint8_t {
  ritKeyTransport,
  ritKeyAgreement,
  ritKEK,
  ritPassword,
  ritUnknown,
};

class TScCMSRecipientInfo : public TScPersistent {
  AX_CLASS(TScCMSRecipientInfo, TScPersistent)
 public:
  void Assign(const TScPersistent* Source) override;
  virtual int32_t GetVersion() const;
  // Lexem: one item of the RecipientInfos SET.
  virtual void Decode(TScLexemInfo* Lexem) = 0;
  virtual void Encode(TBytes& Data) const = 0;

  TScCMSRecipientInfoType GetRecipientInfoType() const { return RecipientInfoType_; }
  TScASN1AlgorithmIdentifier KeyEncryptionAlgorithm;
  TBytes EncryptedKey;

 protected:
  explicit TScCMSRecipientInfo(TScCMSRecipientInfoType Type) : RecipientInfoType_(Type) {}
  // The selected alternative of the item's CHOICE; another name than Name
  // raises seInvalidRecipientInfo.
  static TScLexemInfo* SelectedAlternative(TScLexemInfo* Lexem, const char* Name);
  // "Algorithm" and, when not empty, "Parameters" of an AlgorithmIdentifier.
  static void PutAlgorithm(TScLexemInfo* Lexem, const TScASN1AlgorithmIdentifier& Identifier);

 private:
  TScCMSRecipientInfoType RecipientInfoType_ = ritUnknown;
};

class TScCMSKeyTransRecipientInfo : public TScCMSRecipientInfo {
  AX_CLASS(TScCMSKeyTransRecipientInfo, TScCMSRecipientInfo)
 public:
  TScCMSKeyTransRecipientInfo() : TScCMSRecipientInfo(ritKeyTransport) {}
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  int32_t GetVersion() const override;
  void Decode(TScLexemInfo* Lexem) override;
  void Encode(TBytes& Data) const override;
  void Init(const TScCMSRecipient* Recipient) { Init(Recipient, TBytes()); }
  void Init(const TScCMSRecipient* Recipient, const TBytes& Key);

  TScCMSSubjectIdentifier RecipientIdentifier;
};

class TScCMSKeyAgreeRecipientInfo : public TScCMSRecipientInfo {
  AX_CLASS(TScCMSKeyAgreeRecipientInfo, TScCMSRecipientInfo)
 public:
  TScCMSKeyAgreeRecipientInfo() : TScCMSRecipientInfo(ritKeyAgreement) {}
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  int32_t GetVersion() const override { return 3; }
  void Decode(TScLexemInfo* Lexem) override;
  void Encode(TBytes& Data) const override;

  TScCMSSubjectIdentifier RecipientIdentifier;
  TScCMSOriginatorIdentifierOrKey Originator;
  TBytes Ukm;
};

class TScCMSKEKRecipientInfo : public TScCMSRecipientInfo {
  AX_CLASS(TScCMSKEKRecipientInfo, TScCMSRecipientInfo)
 public:
  TScCMSKEKRecipientInfo() : TScCMSRecipientInfo(ritKEK) {}
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  int32_t GetVersion() const override { return 4; }
  void Decode(TScLexemInfo* Lexem) override;
  void Encode(TBytes& Data) const override;

  TBytes KeyIdentifier;
  TDateTime Date = 0;
};

class TScCMSPasswordRecipientInfo : public TScCMSRecipientInfo {
  AX_CLASS(TScCMSPasswordRecipientInfo, TScCMSRecipientInfo)
 public:
  TScCMSPasswordRecipientInfo() : TScCMSRecipientInfo(ritPassword) {}
  std::unique_ptr<TScPersistent> Clone() const override;
  void Assign(const TScPersistent* Source) override;
  int32_t GetVersion() const override { return 0; }
  void Decode(TScLexemInfo* Lexem) override;
  void Encode(TBytes& Data) const override;

  TScASN1AlgorithmIdentifier KeyDerivationAlgorithm;
};

class TScCMSRecipientInfos : public TScPersistentObjectList {
  AX_CLASS(TScCMSRecipientInfos, TScPersistentObjectList)
 public:
  const TClass* GetItemClass() const override { return TScCMSRecipientInfo::StaticClass(); }
  TScCMSRecipientInfo* GetRecipientInfo(int32_t Index) const {
    return static_cast<TScCMSRecipientInfo*>(GetItem(Index));
  }
};

// ---------------------------------------------------------------------------
// Enveloped data

class TScCMSEnvelopedData : public TScCMSData {
  AX_CLASS(TScCMSEnvelopedData, TScCMSData)
 public:
  TScCMSEnvelopedData();
  ~TScCMSEnvelopedData() override;

  const TScASN1AlgorithmIdentifier& ContentEncryptionAlgorithm() const {
    return ContentEncryptionAlgorithm_;
  }
  const TScCMSContentInfo& ContentInfo() const { return ContentInfo_; }
  TScCMSRecipientInfos& RecipientInfos() { return RecipientInfos_; }
  TScCMSUnsignedAttributes& UnprotectedAttributes() { return UnprotectedAttributes_; }

  void ClearKey();
  void Reset();
  void Init(const TScCMSContentInfo* ContentInfo, const TScASN1AlgorithmIdentifier* Algorithm);
  void Init(const TScCMSContentInfo* ContentInfo, TScSymmetricAlgorithm Algorithm);
  void Init(const TBytes& Data, TScSymmetricAlgorithm Algorithm);
  void Init(TStream* Stream, TScSymmetricAlgorithm Algorithm);
  TScSymmetricAlgorithm GetEncryptionAlgorithm() const;
  // RSA recipients get the key by key transport, elliptic-curve ones by
  // key agreement (ephemeral ECDH, X9.63 key derivation, AES key wrap).
  void Encrypt(const TScCMSRecipient* Recipient);
  // Key-transport recipients only.
  TScCMSKeyTransRecipientInfo* FindRecipientInfo(TScCertificate* Certificate);
  void Encode(TStream* Stream);
  void Encode(TBytes& Data);
  void Decode(const TBytes& Data);
  void Decode(TStream* Stream);
  void Decrypt(TBytes& Data, TScCertificate* Certificate);
  // Writes the plain content from Stream's position and cuts Stream there.
  void Decrypt(TScCertificate* Certificate, TStream* Stream);
  // A recipient that holds a previously shared key-encryption key (16, 24
  // or 32 octets: AES key wrap), named by KeyIdentifier.
  void EncryptWithKey(const TBytes& KeyIdentifier, const TBytes& KeyEncryptionKey);
  // The KEK recipient named KeyIdentifier (seRecipientInfoNotFound when
  // none) unwrapped with KeyEncryptionKey.
  void DecryptWithKey(TBytes& Data, const TBytes& KeyIdentifier, const TBytes& KeyEncryptionKey);
  void DecryptWithKey(const TBytes& KeyIdentifier, const TBytes& KeyEncryptionKey, TStream* Stream);
  // A password recipient: PBKDF2 (HMAC-SHA-1, 2048 rounds, random salt)
  // gives the key that wraps the content key with the content cipher.
  void EncryptWithPassword(const std::string& Password);
  // The first password recipient; a wrong password is seIPCorruptData.
  void DecryptWithPassword(TBytes& Data, const std::string& Password);
  void DecryptWithPassword(const std::string& Password, TStream* Stream);
  // B x (length div B + 1): the content and 1 to B octets of padding.
  int64_t GetEncryptedSize() const;

 private:
  void SetReadOnly(bool Value);
  // A random content-encryption key and IV, unless there is one.
  void MakeContentKey();
  void AddRecipientKey(const TScCMSRecipient* Recipient);
  // A cipher for the content with Key (wiped afterwards).
  Ref<TSymmetricAlgorithm> CipherForKey(TBytes& Key);
  Ref<TSymmetricAlgorithm> CreateKEKDecryptor(const TBytes& KeyIdentifier, const TBytes& KeyEncryptionKey);
  Ref<TSymmetricAlgorithm> CreatePasswordDecryptor(const std::string& Password);
  void DecryptWith(Ref<TSymmetricAlgorithm> Cipher, TBytes& Data);
  void DecryptWith(Ref<TSymmetricAlgorithm> Cipher, TStream* Stream);
  // Recipients with elliptic-curve keys get the key by key agreement.
  static bool UsesKeyAgreement(TScCertificate* Certificate);
  void AddKeyAgreeRecipient(const TScCMSRecipient* Recipient);
  TScCMSKeyAgreeRecipientInfo* FindKeyAgreeRecipientInfo(TScCertificate* Certificate);
  // The content-encryption key a key-agreement recipient info holds for
  // the certificate's private key.
  TBytes AgreedKey(TScCMSKeyAgreeRecipientInfo* Info, TScCertificate* Certificate);
  Ref<TSymmetricAlgorithm> CreateDecryptor(TScCertificate* Certificate);
  void WriteEncryptedContent(TStream* Stream, const uint8_t* Prefix, int32_t PrefixCount,
                             TBytes& Rest);
  void DecodeLexem(TScASN1Compiler& Compiler, bool FromStream);
  // The IV of well-formed parameters (04, length, IV); empty otherwise.
  TBytes IVFromParameters() const;

  TScASN1AlgorithmIdentifier ContentEncryptionAlgorithm_;
  TScCMSContentInfo ContentInfo_;
  TScCMSRecipientInfos RecipientInfos_;
  TScCMSUnsignedAttributes UnprotectedAttributes_;
  TBytes Key_;
  TBytes IV_;
};

}  // namespace ax
