// Signer infos: who signs, with which digest and signature algorithms, over
// which attributes; and signatures inside a signed-data message, which hash
// the content, sign, verify and read and write their SignerInfo.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "crypto/ScConsts.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCertificateExts.h"
#include "security/asn1/ScCurve25519.h"
#include "security/keys/ScCMS.h"

namespace ax {

namespace {

// The stream overload of ComputeHash reads and hashes at most this many octets per pass.
constexpr int64_t kHashBlock = 65536;

// The content octets of a UTCTime holding T to whole seconds.
TBytes UTCTimeOctets(TDateTime T) {
  TScLexemData D;
  D.DataType = dtUTCTime;
  TScASN1Writer::WriteAsDateTime(D, T);
  return D.Data;
}

bool IsEd25519Key(TScKey* Key) {
  // The key's data is inspected through ReadData. The result is true only for an EC key whose
  // crypto object is an X25519 implementation in Ed25519 mode.
  return Key->ReadData([](const TScKey::TDataView& D) {
    if (D.Algorithm != aaEC) return false;
    auto* X = dynamic_cast<const TScECCryptographyX25519*>(D.EC.Crypto.get());
    return X && X->Mode == TScECCryptographyX25519::mdEd25519;
  });
}

// Maps the digest hash to an ECDSA signature identifier; any other hash gives nullptr, which makes
// FitAlgorithmsToKey throw seUnknownHashAlgorithm.
const char* ECDSAOid(TScHashAlgorithm H) {
  switch (H) {
    case haSHA1: return "1.2.840.10045.4.1";
    case haSHA2_224: return "1.2.840.10045.4.3.1";
    case haSHA2_256: return "1.2.840.10045.4.3.2";
    case haSHA2_384: return "1.2.840.10045.4.3.3";
    case haSHA2_512: return "1.2.840.10045.4.3.4";
    default: return nullptr;
  }
}

// This is the DSA counterpart of ECDSAOid, with the same nullptr result for unlisted hashes.
const char* DSAOid(TScHashAlgorithm H) {
  switch (H) {
    case haSHA1: return "1.2.840.10040.4.3";
    case haSHA2_224: return "2.16.840.1.101.3.4.3.1";
    case haSHA2_256: return "2.16.840.1.101.3.4.3.2";
    case haSHA2_384: return "2.16.840.1.101.3.4.3.3";
    case haSHA2_512: return "2.16.840.1.101.3.4.3.4";
    default: return nullptr;
  }
}

// The DSA signature identifiers with SHA-384 and SHA-512 that the factory
// table does not hold.
bool IsExtraDSAOid(const std::string& OId) {
  return OId == "2.16.840.1.101.3.4.3.3" || OId == "2.16.840.1.101.3.4.3.4";
}

// The signature type of an identifier; Ed25519, the bare EC key identifier
// and the extra DSA ones have no entry of their own and read as saUnknown.
TScSignatureAlgorithm SignatureTypeOf(const std::string& OId) {
  if (OId == cmsoid::Ed25519 || OId == "1.2.840.10045.2.1" || IsExtraDSAOid(OId)) return saUnknown;
  return CipherFactory::OidToSignatureAlgorithm(OId);
}

// The PSS parameters an identifier holds; a NULL (left from rsaEncryption
// when only the type was changed) is none.
TBytes PSSParametersOf(const TScASN1AlgorithmIdentifier& Id) {
  const TBytes& P = Id.GetParameters();
  if (P.size() == 2 && P[0] == 0x05 && P[1] == 0x00) return TBytes();
  return P;
}

bool IsRSAType(TScSignatureAlgorithm T) {
  // This takes every enumerator from saRSA_Encryption through saMD2_RSA_Encryption as RSA, so it
  // depends on the enumeration's declaration order.
  return T >= saRSA_Encryption && T <= saMD2_RSA_Encryption;
}

void SetIdentifier(TScASN1AlgorithmIdentifier& Id, const std::string& OId, const TBytes& Parameters) {
  // The identifier is unlocked for the change, and locked again only if it was locked before.
  const bool WasReadOnly = Id.GetReadOnly();
  if (WasReadOnly) Id.SetReadOnly(false);
  Id.SetAlgorithm(TScOId(OId));
  Id.SetParameters(Parameters);
  if (WasReadOnly) Id.SetReadOnly(true);
}

}  // namespace

// ---------------------------------------------------------------------------
// TScCMSSignerInfo

TScCMSSignerInfo::TScCMSSignerInfo() {
  // These are the defaults until Sign, whose FitAlgorithmsToKey replaces the signature identifier,
  // and for Ed25519 also the digest, to suit the certificate's key.
  DigestAlgorithm_.SetAlgorithm(TScOId("2.16.840.1.101.3.4.2.1"));
  SignatureAlgorithm_.SetRSAEncryption();
}

TScCMSSignerInfo::TScCMSSignerInfo(TScCertificate* Certificate) : TScCMSSignerInfo() {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  Certificate_ = Certificate;
  // The Sid is taken from the certificate using Init's default identifier type.
  Sid_.Init(Certificate);
}

TScCMSSignerInfo::TScCMSSignerInfo(TScCMSSubjectIdentifierType IdentifierType,
                                   TScCertificate* Certificate)
    : TScCMSSignerInfo() {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  Certificate_ = Certificate;
  // The identifier type chosen here later decides GetVersion: 1 for issuer and serial number, 3
  // for subject key identifier.
  Sid_.Init(IdentifierType, Certificate);
}

std::unique_ptr<TScPersistent> TScCMSSignerInfo::Clone() const {
  auto C = std::make_unique<TScCMSSignerInfo>();
  // Clone copies every field through Assign, read-only state aside.
  C->Assign(this);
  return C;
}

void TScCMSSignerInfo::Assign(const TScPersistent* Source) {
  const auto* S = dynamic_cast<const TScCMSSignerInfo*>(Source);
  if (!S) RaiseAssignError(Source);
  // Self-assignment returns before the read-only check, so it succeeds even on a locked object.
  if (S == this) return;
  CheckReadOnly();
  DigestAlgorithm_.Assign(&S->DigestAlgorithm_);
  Sid_.Assign(&S->Sid_);
  SignedAttributes_.Assign(&S->SignedAttributes_);
  UnsignedAttributes_.Assign(&S->UnsignedAttributes_);
  SignatureAlgorithm_.Assign(&S->SignatureAlgorithm_);
  // Source and copy refer to the same certificate object.
  Certificate_ = S->Certificate_;
  // The flag set is copied along with the attributes it describes.
  IncludedAttributes_ = S->IncludedAttributes_;
  SMIMEAttributes_.Assign(&S->SMIMEAttributes_);
}

void TScCMSSignerInfo::SetReadOnly(bool Value) {
  // The flag is passed on to both algorithm identifiers and the Sid; the attribute lists do not
  // receive it.
  ReadOnly_ = Value;
  TScASNUtils::SetAlgorithmIdentifierReadOnly(DigestAlgorithm_, Value);
  TScASNUtils::SetAlgorithmIdentifierReadOnly(SignatureAlgorithm_, Value);
  Sid_.SetReadOnly(Value);
}

void TScCMSSignerInfo::CheckReadOnly() const {
  if (ReadOnly_) throw EScError(seChangingReadOnlyObject);
}

void TScCMSSignerInfo::SetCertificate(TScCertificate* Value) {
  CheckReadOnly();
  Certificate_ = Value;
  // A null certificate is stored, but the Sid is left as it was.
  if (Value) Sid_.Init(Value);
}

void TScCMSSignerInfo::SetDigestAlgorithm(const TScASN1AlgorithmIdentifier& Value) {
  CheckReadOnly();
  DigestAlgorithm_.Assign(&Value);
}

void TScCMSSignerInfo::SetSid(const TScCMSSubjectIdentifier& Value) {
  CheckReadOnly();
  Sid_.Assign(&Value);
}

void TScCMSSignerInfo::SetSignatureAlgorithm(const TScASN1AlgorithmIdentifier& Value) {
  CheckReadOnly();
  SignatureAlgorithm_.Assign(&Value);
}

TScHashAlgorithm TScCMSSignerInfo::GetDigestHashAlgorithm() const {
  // The hash comes from a factory lookup of the digest algorithm identifier.
  return CipherFactory::OidToHashAlgorithm(DigestAlgorithm_.GetAlgorithm().GetValue());
}

void TScCMSSignerInfo::SetDigestHashAlgorithm(TScHashAlgorithm Value) {
  CheckReadOnly();
  DigestAlgorithm_.SetAlgorithm(TScOId(CipherFactory::HashAlgorithmToOid(Value)));
}

TScSignatureAlgorithm TScCMSSignerInfo::GetSignatureAlgorithmType() const {
  return CipherFactory::OidToSignatureAlgorithm(SignatureAlgorithm_.GetAlgorithm().GetValue());
}

void TScCMSSignerInfo::SetSignatureAlgorithmType(TScSignatureAlgorithm Value) {
  CheckReadOnly();
  SignatureAlgorithm_.SetAlgorithm(TScOId(CipherFactory::SignatureAlgorithmToOid(Value)));
}

void TScCMSSignerInfo::SetIncludedAttributes(TScCMSIncludedAttributes New) {
  // An unchanged set returns at once, so existing attribute values stay.
  if (New == IncludedAttributes_) return;
  const TScCMSIncludedAttributes Old = IncludedAttributes_;
  IncludedAttributes_ = New;
  auto Changed = [&](TScCMSIncludedAttribute A) { return Old.Contains(A) != New.Contains(A); };
  // Only flags that changed have an effect. Adding the content type stores Data; adding the
  // message digest stores nothing here, since UpdateSignedAttributes computes it at signing. For
  // example, {content type} to {signing time} removes the content type and stamps the current
  // time.
  if (Changed(ciaContentType)) {
    if (New.Contains(ciaContentType))
      SetContentType(cmsoid::Data);
    else
      RemoveSignedAttribute(cmsoid::ContentType);
  }
  if (Changed(ciaMessageDigest) && !New.Contains(ciaMessageDigest))
    RemoveSignedAttribute(cmsoid::MessageDigest);
  if (Changed(ciaSigningTime)) {
    if (New.Contains(ciaSigningTime))
      SetSigningTime(NowUTC());
    else
      RemoveSignedAttribute(cmsoid::SigningTime);
  }
}

TScPKCS7Attribute* TScCMSSignerInfo::FindSignedAttribute(const std::string& OId) const {
  for (int32_t I = 0; I < SignedAttributes_.Count(); ++I)
    if (SignedAttributes_.GetAttribute(I)->GetType().GetValue() == OId)
      return SignedAttributes_.GetAttribute(I);
  return nullptr;
}

void TScCMSSignerInfo::RemoveSignedAttribute(const char* OId) {
  // The loop runs backwards so Delete does not shift indices still to visit, and it removes every
  // attribute of that type.
  for (int32_t I = SignedAttributes_.Count() - 1; I >= 0; --I)
    if (SignedAttributes_.GetAttribute(I)->GetType().GetValue() == OId) SignedAttributes_.Delete(I);
}

void TScCMSSignerInfo::PutSignedAttribute(const char* OId, TScCMSIncludedAttribute Flag,
                                          const TBytes& Value, TScASN1DataType DataType) {
  // An empty value is how the setters remove an attribute: the attribute goes and its flag is
  // cleared.
  if (Value.empty()) {
    IncludedAttributes_.Exclude(Flag);
    RemoveSignedAttribute(OId);
    return;
  }
  IncludedAttributes_.Include(Flag);
  // The first attribute of that type is reused with its values replaced, so it keeps a single
  // value.
  TScPKCS7Attribute* A = FindSignedAttribute(OId);
  if (A) {
    A->ClearValues();
  } else {
    auto New = std::make_unique<TScPKCS7Attribute>(OId);
    A = New.get();
    SignedAttributes_.Add(std::move(New));
  }
  A->AddValue(Value, DataType);
}

std::string TScCMSSignerInfo::GetContentType() const {
  const TScPKCS7Attribute* A = FindSignedAttribute(cmsoid::ContentType);
  if (!A || A->GetValueCount() == 0) return std::string();
  // The result is the OID in the first value, or empty when the attribute is absent.
  return TScASN1Reader::OIDOf(A->GetValue(0)->GetValue());
}

void TScCMSSignerInfo::SetContentType(const std::string& Value) {
  PutSignedAttribute(cmsoid::ContentType, ciaContentType,
                     Value.empty() ? TBytes() : TScASN1Writer::OIDContent(Value), dtObjectIdentifier);
}

TBytes TScCMSSignerInfo::GetMessageDigest() const {
  const TScPKCS7Attribute* A = FindSignedAttribute(cmsoid::MessageDigest);
  if (!A || A->GetValueCount() == 0) return TBytes();
  return A->GetValue(0)->GetValue();
}

void TScCMSSignerInfo::SetMessageDigest(const TBytes& Value) {
  PutSignedAttribute(cmsoid::MessageDigest, ciaMessageDigest, Value, dtOctetString);
}

TDateTime TScCMSSignerInfo::GetSigningTime() const {
  const TScPKCS7Attribute* A = FindSignedAttribute(cmsoid::SigningTime);
  // The result is 0 when the attribute is absent, matching SetSigningTime(0), which removes it.
  if (!A || A->GetValueCount() == 0) return 0;
  const TScASN1Attribute* V = A->GetValue(0);
  return TScASN1Reader::DateTimeOf(V->GetValue(), V->GetDataType());
}

void TScCMSSignerInfo::SetSigningTime(TDateTime Value) {
  // Only whole seconds are kept, since UTCTime holds no fractions.
  PutSignedAttribute(cmsoid::SigningTime, ciaSigningTime,
                     Value == 0 ? TBytes() : UTCTimeOctets(Value), dtUTCTime);
}

void TScCMSSignerInfo::ComputeHash(TBytes& Hash, const TBytes& Data) const {
  Ref<THashAlgorithm> H = CipherFactory::CreateHash(GetDigestHashAlgorithm());
  H->HashData(Data, 0, int32_t(Data.size()));
  Hash = H->FinishHash();
}

void TScCMSSignerInfo::ComputeHash(TBytes& Hash, TStream* Stream, int64_t Count) const {
  if (!Stream) throw EScError(seInvalidInputArgs);
  // A count of zero or less means the whole stream from position 0; a positive count is read from
  // the current position. For example, 150000 octets are hashed in passes of 65536, 65536 and
  // 18928.
  if (Count <= 0) {
    Stream->SetPosition(0);
    Count = Stream->Size();
  }
  Ref<THashAlgorithm> H = CipherFactory::CreateHash(GetDigestHashAlgorithm());
  // The block is no larger than the count, so short content needs no full block.
  TBytes Block(size_t(std::min<int64_t>(Count, kHashBlock)));
  while (Count > 0) {
    const int32_t N = int32_t(std::min<int64_t>(Count, kHashBlock));
    Stream->ReadBuffer(Block.data(), N);
    H->HashData(Block, 0, N);
    Count -= N;
  }
  Hash = H->FinishHash();
}

void TScCMSSignerInfo::CheckMessageDigest(const TBytes& Data) const {
  // A missing attribute and a mismatching digest throw different errors.
  const TBytes Stored = GetMessageDigest();
  if (Stored.empty()) throw EScError(seMessageDigestNotExists);
  TBytes Actual;
  ComputeHash(Actual, Data);
  if (Actual != Stored) throw EScError(seInvalidMessageDigest);
}

void TScCMSSignerInfo::CheckMessageDigest(TStream* Stream, int64_t Count) const {
  const TBytes Stored = GetMessageDigest();
  if (Stored.empty()) throw EScError(seMessageDigestNotExists);
  TBytes Actual;
  ComputeHash(Actual, Stream, Count);
  if (Actual != Stored) throw EScError(seInvalidMessageDigest);
}

int32_t TScCMSSignerInfo::GetVersion() const {
  // The version follows the identifier type: 1 for issuer and serial number, 3 for subject key
  // identifier; any other type throws.
  switch (Sid_.SubjectIdentifierType) {
    case sitIssuerAndSerialNumber: return 1;
    case sitSubjectKeyIdentifier: return 3;
    default: throw EScError(seInvalidIdentifierType);
  }
}

// ---------------------------------------------------------------------------
// TScCMSSignature

std::unique_ptr<TScPersistent> TScCMSSignature::Clone() const {
  auto C = std::make_unique<TScCMSSignature>();
  // The clone is unlocked only for Assign, because signatures are kept read-only.
  C->SetReadOnly(false);
  C->Assign(this);
  C->SetReadOnly(true);
  return C;
}

bool TScCMSSignature::HasContent() const {
  // The stream counts as content only with a positive count; otherwise the bytes decide.
  return (ContentStream.Stream && ContentStream.Count > 0) || !Content.empty();
}

bool TScCMSSignature::IsEd25519Signature() const {
  return SignatureAlgorithm_.GetAlgorithm().GetValue() == cmsoid::Ed25519;
}

void TScCMSSignature::HashContent(TBytes& Digest) const {
  // The stream takes precedence over the bytes, and it is repositioned because it may have been
  // read elsewhere since.
  if (ContentStream.Stream && ContentStream.Count > 0) {
    ContentStream.Stream->SetPosition(ContentStream.Position);
    ComputeHash(Digest, ContentStream.Stream, ContentStream.Count);
    return;
  }
  if (Content.empty()) throw EScError(seContentDataNotFound);
  ComputeHash(Digest, Content);
}

void TScCMSSignature::GetDigest(TBytes& Digest, bool UseContent) const {
  // Pure marks the Ed25519 signing input, as opposed to the message digest attribute, which is
  // always a hash.
  const bool Pure = !UseContent && IsEd25519Signature();
  // UseContent asks for the message digest of the content; the same path serves signing when there
  // are no signed attributes.
  if (UseContent || SignedAttributes_.Count() == 0) {
    if (!Pure) {
      HashContent(Digest);
      return;
    }
    // Ed25519 without signed attributes signs the content itself.
    if (ContentStream.Stream && ContentStream.Count > 0) {
      Digest.resize(size_t(ContentStream.Count));
      ContentStream.Stream->SetPosition(ContentStream.Position);
      ContentStream.Stream->ReadBuffer(Digest.data(), ContentStream.Count);
      return;
    }
    if (Content.empty()) throw EScError(seContentDataNotFound);
    Digest = Content;
    return;
  }
  // The encoding received from the message is preferred, so a check uses the signer's exact bytes;
  // otherwise the current attributes are encoded.
  TBytes Attrs = ReceivedSignedAttrs_;
  if (Attrs.empty()) SignedAttributes_.Encode(Attrs);
  if (Attrs.empty()) throw EScError(seContentDataNotFound);
  // The signature covers the attributes as an explicit SET OF.
  Attrs[0] = 0x31;
  if (Pure) {
    Digest = std::move(Attrs);
    return;
  }
  // All other algorithms hash the attribute encoding with the digest algorithm.
  ComputeHash(Digest, Attrs);
}

void TScCMSSignature::GetHashAndPadding(TScHashAlgorithm& HashAlgorithm,
                                        TScPaddingMode& Padding) const {
  TScPSSParams Unused;
  GetHashAndPadding(HashAlgorithm, Padding, Unused);
}

void TScCMSSignature::GetHashAndPadding(TScHashAlgorithm& HashAlgorithm, TScPaddingMode& Padding,
                                        TScPSSParams& PSSParams) const {
  // A certificate is required even though only the PSS branch reads its key.
  if (!Certificate_) throw EScError(seCertificateNotExists);
  const std::string OId = SignatureAlgorithm_.GetAlgorithm().GetValue();
  const TScSignatureAlgorithm Type = SignatureTypeOf(OId);
  // Ed25519 returns haNone without the digest fallback below; Padding then holds pmPKCS1.
  if (OId == cmsoid::Ed25519) {
    HashAlgorithm = haNone;
    Padding = TScPaddingMode::pmPKCS1;
    return;
  }
  if (Type == saRSA_PSS_Encryption) {
    // The signer info's own parameters, else those it was signed under
    // here, else those of the signer's key as they stand now; they serve
    // this signature alone, and the key, which other signatures and
    // handshakes may share, keeps its own.
    const TBytes Own = PSSParametersOf(SignatureAlgorithm_);
    if (!Own.empty()) {
      PSSParams.Decode(Own);
    } else if (HasSignedPSSParams_) {
      PSSParams.Assign(&SignedPSSParams_);
    } else {
      std::shared_ptr<TScKey> Key = Certificate_->GetKey();
      std::lock_guard<TCriticalSection> G(Key->Lock());
      PSSParams.Assign(&Key->PSSParams());
    }
    HashAlgorithm = PSSParams.HashAlgorithm;
    Padding = TScPaddingMode::pmPSS;
  } else {
    // Types that read as saUnknown, such as the bare EC key identifier or the extra DSA ones, get
    // haNone here and fall back below.
    HashAlgorithm = Type == saUnknown ? haNone : CipherFactory::GetSignatureHashAlgorithm(Type);
    Padding = TScPaddingMode::pmPKCS1;
  }
  // For example, an extra DSA identifier with SHA-384 gives haNone above, so the hash comes from
  // the digest algorithm instead.
  if (HashAlgorithm == haNone) HashAlgorithm = GetDigestHashAlgorithm();
}

void TScCMSSignature::UpdateSignedAttributes() {
  // Each flag is reconciled with the attributes: a missing attribute whose flag is set is added, a
  // present one whose flag is clear is removed, and existing values are left alone.
  const bool WithType = IncludedAttributes_.Contains(ciaContentType);
  if (WithType && !FindSignedAttribute(cmsoid::ContentType)) SetContentType(cmsoid::Data);
  if (!WithType && FindSignedAttribute(cmsoid::ContentType)) SetContentType(std::string());
  const bool WithDigest = IncludedAttributes_.Contains(ciaMessageDigest);
  if (WithDigest && !FindSignedAttribute(cmsoid::MessageDigest)) {
    TBytes D;
    // The message digest is computed over the content itself, so content must be present here or
    // GetDigest throws.
    GetDigest(D, true);
    SetMessageDigest(D);
  }
  if (!WithDigest && FindSignedAttribute(cmsoid::MessageDigest)) SetMessageDigest(TBytes());
  const bool WithTime = IncludedAttributes_.Contains(ciaSigningTime);
  if (WithTime && !FindSignedAttribute(cmsoid::SigningTime)) SetSigningTime(NowUTC());
  if (!WithTime && FindSignedAttribute(cmsoid::SigningTime)) SetSigningTime(0);
  // Signed attributes bind the content only through its digest: a signature
  // over attributes without one would hold for any content.
  if (SignedAttributes_.Count() > 0 && !FindSignedAttribute(cmsoid::MessageDigest)) {
    TBytes D;
    GetDigest(D, true);
    SetMessageDigest(D);
  }
}

void TScCMSSignature::SortSignedAttributes() {
  // Each attribute is encoded once, so sorting can compare the encodings, as DER orders a SET OF.
  std::vector<std::pair<TBytes, std::unique_ptr<TScPersistent>>> Items;
  for (int32_t I = 0; I < SignedAttributes_.Count(); ++I) {
    TBytes E;
    SignedAttributes_.GetAttribute(I)->Encode(E);
    Items.emplace_back(std::move(E), SignedAttributes_.GetAttribute(I)->Clone());
  }
  // The order is byte-wise lexicographic, with a shorter encoding first when it is a prefix of the
  // longer one; the stable sort keeps equal encodings in their order.
  std::stable_sort(Items.begin(), Items.end(),
                   [](const auto& A, const auto& B) {
                     const size_t N = std::min(A.first.size(), B.first.size());
                     for (size_t I = 0; I < N; ++I)
                       if (A.first[I] != B.first[I]) return A.first[I] < B.first[I];
                     return A.first.size() < B.first.size();
                   });
  // The list is refilled with the clones in sorted order.
  SignedAttributes_.Clear();
  for (auto& I : Items) SignedAttributes_.Add(std::move(I.second));
}

void TScCMSSignature::FitAlgorithmsToKey() {
  // Certificate_ must be set; Sign checks this before calling.
  std::shared_ptr<TScKey> Key = Certificate_->GetKey();
  const std::string Current = SignatureAlgorithm_.GetAlgorithm().GetValue();
  if (IsEd25519Key(Key.get())) {
    // Ed25519 signs the message itself; its digest for the attributes is
    // SHA-512 (RFC 8419).
    SetIdentifier(SignatureAlgorithm_, cmsoid::Ed25519, TBytes());
    SetIdentifier(DigestAlgorithm_, CipherFactory::HashAlgorithmToOid(haSHA2_512), TBytes());
    return;
  }
  const TScHashAlgorithm Digest = GetDigestHashAlgorithm();
  // EC and DSA keys take the identifier that matches the digest hash. RSA keeps any RSA-type
  // identifier, PSS included, and replaces others with rsaEncryption. Other key algorithms leave
  // the identifiers unchanged.
  switch (Key->Algorithm()) {
    case aaEC: {
      const char* OId = ECDSAOid(Digest);
      if (!OId) throw EScError(seUnknownHashAlgorithm);
      SetIdentifier(SignatureAlgorithm_, OId, TBytes());
      break;
    }
    case aaDSA: {
      const char* OId = DSAOid(Digest);
      if (!OId) throw EScError(seUnknownHashAlgorithm);
      SetIdentifier(SignatureAlgorithm_, OId, TBytes());
      break;
    }
    case aaRSA:
      if (Current == cmsoid::Ed25519 || !IsRSAType(SignatureTypeOf(Current))) {
        TScASN1AlgorithmIdentifier RSA;
        RSA.SetRSAEncryption();
        SetIdentifier(SignatureAlgorithm_, RSA.GetAlgorithm().GetValue(), RSA.GetParameters());
      }
      break;
  }
}

void TScCMSSignature::Sign() {
  if (!Certificate_) throw EScError(seCertificateNotExists);
  std::shared_ptr<TScKey> Key = Certificate_->GetKey();
  // Key sizes under 1024 bits are refused, except for EC keys.
  if (Key->Algorithm() != aaEC && Key->BitCount() < 1024)
    throw EScError(seSmallCertificateKeyLength);
  // The order matters. Algorithms are fitted first so the message digest uses the final digest
  // algorithm, SHA-512 for Ed25519. Received attributes are cleared so GetDigest encodes the
  // current set. Attributes are sorted before signing so the signed bytes match what Encode
  // writes.
  FitAlgorithmsToKey();
  ReceivedSignedAttrs_.clear();
  UpdateSignedAttributes();
  SortSignedAttributes();
  TScHashAlgorithm Hash;
  TScPaddingMode Padding;
  TScPSSParams PSSParams;
  // The reset keeps parameters from an earlier signing from being used; GetHashAndPadding reads
  // the identifier's own or the key's current ones.
  HasSignedPSSParams_ = false;
  GetHashAndPadding(Hash, Padding, PSSParams);
  TBytes Digest;
  GetDigest(Digest, false);
  TBytes Value;
  Key->SignHash(Value, Digest, Hash, Padding, PSSParams);
  SignatureValue = std::move(Value);
  // The value is marked as made, so Verify treats even an empty one as present.
  HasSignatureValue_ = true;
  // Taken from the key, the parameters are kept for the encoding and the
  // check: the key's may change before either.
  if (Padding == TScPaddingMode::pmPSS && PSSParametersOf(SignatureAlgorithm_).empty()) {
    SignedPSSParams_.Assign(&PSSParams);
    HasSignedPSSParams_ = true;
  }
}

void TScCMSSignature::Verify() {
  if (!Certificate_) throw EScError(seCertificateNotExists);
  // A signature never made or read is not found; an empty value read from
  // a message is a signature, and a wrong one.
  if (SignatureValue.empty() && !HasSignatureValue_) throw EScError(seSignatureNotFound);
  const TBytes Stored = GetMessageDigest();
  // Signed attributes without a message digest do not bind the content.
  if (SignedAttributes_.Count() > 0 && Stored.empty()) throw EScError(seMessageDigestNotExists);
  // The digest is checked only when content is present; without content, only the signature over
  // the attributes is checked.
  if (HasContent() && !Stored.empty()) {
    TBytes Actual;
    GetDigest(Actual, true);
    if (Actual != Stored) throw EScError(seInvalidMessageDigest);
  }
  TScHashAlgorithm Hash;
  TScPaddingMode Padding;
  TScPSSParams PSSParams;
  GetHashAndPadding(Hash, Padding, PSSParams);
  TBytes Digest;
  GetDigest(Digest, false);
  bool Verified = false;
  // An empty value read from a message skips the key entirely and fails as seInvalidSignature.
  if (!SignatureValue.empty()) {
    try {
      // The certificate's key checks the signature value against the digest from GetDigest, using
      // the hash, padding and PSS parameters from GetHashAndPadding.
      Verified = Certificate_->GetKey()->VerifyHash(Digest, SignatureValue, Hash, Padding, PSSParams);
    } catch (const EScError& E) {
      // A signature value the key cannot even read (DER that does not parse,
      // a point at infinity, a broken padding) is a corrupt signature.
      if (E.ErrorCode != seWrongDataFormat && E.ErrorCode != sePointInfinitive && E.ErrorCode != seIPCorruptData)
        throw;
    }
  }
  if (!Verified) throw EScError(seInvalidSignature);
}

void TScCMSSignature::Decode(TScLexemInfo* Lexem) {
  SetReadOnly(false);
  try {
    // All derived state is reset first; the certificate is found again below from the carried
    // list.
    Certificate_ = nullptr;
    HasSignatureValue_ = false;
    HasSignedPSSParams_ = false;
    IncludedAttributes_ = TScCMSIncludedAttributes();
    SMIMEAttributes_.Clear();
    Sid_.Decode(Lexem->GetLexemByName("Sid"));
    TScASNUtils::DecodeAlgorithmIdentifier(DigestAlgorithm_, Lexem->GetLexemByName("DigestAlgorithm"));
    TScASNUtils::DecodeAlgorithmIdentifier(SignatureAlgorithm_,
                                           Lexem->GetLexemByName("SignatureAlgorithm"));
    TScLexemInfo* Signed = Lexem->GetLexemByName("SignedAttrs");
    ReceivedSignedAttrs_.clear();
    if (Signed->GetIsNull()) {
      SignedAttributes_.Clear();
    } else {
      TScASNUtils::DecodePKCS7Attributes(SignedAttributes_, Signed);
      // The raw encoding is kept so GetDigest can hash exactly what the signer signed.
      ReceivedSignedAttrs_ = Signed->GetEncodedData();
    }
    TScLexemInfo* Unsigned = Lexem->GetLexemByName("UnsignedAttrs");
    if (Unsigned->GetIsNull())
      UnsignedAttributes_.Clear();
    else
      TScASNUtils::DecodePKCS7Attributes(UnsignedAttributes_, Unsigned);
    SignatureValue = Lexem->GetLexemByName("Signature")->GetAsBytes();
    HasSignatureValue_ = true;
    // The flags are rebuilt from attributes that hold at least one value; S/MIME capabilities are
    // decoded from the first value.
    for (int32_t I = 0; I < SignedAttributes_.Count(); ++I) {
      const TScPKCS7Attribute* A = SignedAttributes_.GetAttribute(I);
      if (A->GetValueCount() == 0) continue;
      const std::string& T = A->GetType().GetValue();
      if (T == cmsoid::ContentType) {
        IncludedAttributes_.Include(ciaContentType);
      } else if (T == cmsoid::MessageDigest) {
        IncludedAttributes_.Include(ciaMessageDigest);
      } else if (T == cmsoid::SigningTime) {
        IncludedAttributes_.Include(ciaSigningTime);
      } else if (T == cmsoid::SMIMECapabilities) {
        IncludedAttributes_.Include(ciaSMIMEAttribute);
        const TBytes& V = A->GetValue(0)->GetValue();
        if (!V.empty()) SMIMEAttributes_.Decode(V);
      }
    }
    if (CertificateList) {
      // The first carried certificate matching the Sid is taken: by subject key identifier through
      // SameText, otherwise by serial number and issuer. With no match Certificate_ stays null.
      for (int32_t I = 0; I < CertificateList->GetCount() && !Certificate_; ++I) {
        TScCertificate* C = CertificateList->GetCertificate(I);
        if (Sid_.SubjectIdentifierType == sitSubjectKeyIdentifier) {
          if (SameText(C->GetSubjectKeyIdentifier(), Sid_.SubjectKeyIdentifier)) Certificate_ = C;
        } else if (C->GetSerialNumber() == Sid_.SerialNumber &&
                   C->GetIssuerName()->IsEqual(&Sid_.Issuer)) {
          Certificate_ = C;
        }
      }
    }
  } catch (...) {
    // The signature is locked again whether decoding failed or succeeded.
    SetReadOnly(true);
    throw;
  }
  SetReadOnly(true);
}

void TScCMSSignature::Encode(TBytes& Data) const {
  TScASN1Compiler C;
  if (!C.Parse(asn1_SIGNER_INFO_DESC) || !C.GetRoot()) throw EScError(seWrongDataFormat);
  C.GetLexemByName("Version")->SetAsInteger(GetVersion());
  TBytes Sid;
  Sid_.Encode(Sid);
  C.GetLexemByName("Sid")->SetEncodedData(Sid);
  TScLexemInfo* D = C.GetLexemByName("DigestAlgorithm");
  D->GetLexemByName("Algorithm")->SetAsOID(DigestAlgorithm_.GetAlgorithm().GetValue());
  // Digest parameters are written only when present; otherwise the field is left out.
  if (!DigestAlgorithm_.GetParameters().empty())
    D->GetLexemByName("Parameters")->SetEncodedData(DigestAlgorithm_.GetParameters());
  if (SignedAttributes_.Count() > 0) {
    TBytes Attrs;
    SignedAttributes_.Encode(Attrs);
    C.GetLexemByName("SignedAttrs")->SetEncodedData(Attrs);
  }
  TScLexemInfo* S = C.GetLexemByName("SignatureAlgorithm");
  const std::string OId = SignatureAlgorithm_.GetAlgorithm().GetValue();
  S->GetLexemByName("Algorithm")->SetAsOID(OId);
  const TScSignatureAlgorithm Type = SignatureTypeOf(OId);
  // This is the DER NULL written as parameters.
  const TBytes Null = {0x05, 0x00};
  if (Type == saRSA_PSS_Encryption) {
    // The signer info's own parameters, else those it was signed under,
    // else the signer's key's as they stand (read under the key's lock).
    TBytes P = PSSParametersOf(SignatureAlgorithm_);
    if (P.empty() && HasSignedPSSParams_) {
      SignedPSSParams_.Encode(P);
    } else if (P.empty() && Certificate_) {
      std::shared_ptr<TScKey> Key = Certificate_->GetKey();
      std::lock_guard<TCriticalSection> G(Key->Lock());
      Key->PSSParams().Encode(P);
    }
    // PSS parameters are taken from the identifier, then the saved signing parameters, then the
    // key; if none are found, NULL is written.
    S->GetLexemByName("Parameters")->SetEncodedData(P.empty() ? Null : P);
  } else if (Type == saRSA_Encryption) {
    // rsaEncryption always gets NULL parameters; other types get no parameters.
    S->GetLexemByName("Parameters")->SetEncodedData(Null);
  }
  C.GetLexemByName("Signature")->SetAsBytes(SignatureValue);
  // Unsigned attributes are written only when there are any.
  if (UnsignedAttributes_.Count() > 0) {
    TBytes Attrs;
    UnsignedAttributes_.Encode(Attrs);
    C.GetLexemByName("UnsignedAttrs")->SetEncodedData(Attrs);
  }
  C.Build(Data);
}

}  // namespace ax
