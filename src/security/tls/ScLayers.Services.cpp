// The protocol services: transcript, master secret, record keys, Finished,
// and the Certificate, CertificateRequest, CertificateVerify and
// ServerKeyExchange signature bodies of every version.
#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/CRCryptoUtils.h"
#include "crypto/CRRandom.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScCurve25519.h"
#include "security/tls/ScLayers.h"
#include "security/tls/ScSsl3HandshakeProtocol.h"
#include "security/tls/ScTLSPRF.h"

namespace ax {

namespace {

// Far deeper than any certificate nests.
constexpr int MaxDerDepth = 64;

// Where the element at At ends when it is in DER within End: a tag, a
// definite length in its shortest form, that much content, and the content
// of a constructed element the same elements one after another, Depth
// levels at most; 0 when it is not.
size_t DerElementEnd(const uint8_t* Data, size_t At, size_t End, int Depth) {
  if (Depth == 0 || At >= End) return 0;
  const uint8_t Tag = Data[At++];
  if ((Tag & 0x1F) == 0x1F) {  // the tag number in the octets that follow
    if (At < End && Data[At] == 0x80) return 0;
    while (At < End && (Data[At] & 0x80)) ++At;
    if (At++ >= End) return 0;
  }
  if (At >= End) return 0;
  size_t Length = Data[At++];
  if (Length & 0x80) {
    // Indefinite (0x80) is BER; no certificate needs more than four length
    // octets; a long form never starts with a zero octet and holds 128 at
    // least.
    const size_t Octets = Length & 0x7F;
    if (Octets == 0 || Octets > 4 || End - At < Octets || Data[At] == 0) return 0;
    Length = 0;
    for (size_t I = 0; I < Octets; ++I) Length = (Length << 8) | Data[At++];
    if (Length < 0x80) return 0;
  }
  if (End - At < Length) return 0;
  const size_t ContentEnd = At + Length;
  if (Tag & 0x20)
    while (At < ContentEnd) {
      At = DerElementEnd(Data, At, ContentEnd, Depth - 1);
      if (At == 0) return 0;
    }
  return ContentEnd;
}

}  // namespace

bool IsOneDerElement(const TBytes& Der) {
  return !Der.empty() && DerElementEnd(Der.data(), 0, Der.size(), MaxDerDepth) == Der.size();
}

namespace {

const TScSignatureSchemeInfo kSchemes[ScSSLSignatureSchemeCount] = {
    {haSHA2_256, aaRSA, TScPaddingMode::pmPKCS1, false, secp256r1, true},
    {haSHA2_384, aaRSA, TScPaddingMode::pmPKCS1, false, secp256r1, true},
    {haSHA2_512, aaRSA, TScPaddingMode::pmPKCS1, false, secp256r1, true},
    {haSHA2_256, aaEC, TScPaddingMode::pmPKCS1, false, secp256r1, false},
    {haSHA2_384, aaEC, TScPaddingMode::pmPKCS1, false, secp384r1, false},
    {haSHA2_512, aaEC, TScPaddingMode::pmPKCS1, false, secp521r1, false},
    {haSHA2_256, aaRSA, TScPaddingMode::pmPSS, false, secp256r1, true},
    {haSHA2_384, aaRSA, TScPaddingMode::pmPSS, false, secp256r1, true},
    {haSHA2_512, aaRSA, TScPaddingMode::pmPSS, false, secp256r1, true},
    {haSHA2_256, aaRSA, TScPaddingMode::pmPSS, true, secp256r1, true},
    {haSHA2_384, aaRSA, TScPaddingMode::pmPSS, true, secp256r1, true},
    {haSHA2_512, aaRSA, TScPaddingMode::pmPSS, true, secp256r1, true},
    {haNone, aaEC, TScPaddingMode::pmPKCS1, false, x25519, false},
    {haSHA1, aaRSA, TScPaddingMode::pmPKCS1, false, secp256r1, true},
    {haSHA1, aaEC, TScPaddingMode::pmPKCS1, false, secp256r1, true},
};

// A scheme with PSS padding signs with its hash for the message and for
// MGF1 and a salt as long as that hash's digest. The parameters serve the
// one signature: the certificate's key, which handshakes negotiating other
// schemes may share, keeps its own.
void SchemePSSParams(const TScSignatureSchemeInfo& Info, TScPSSParams& Params) {
  if (Info.Padding != TScPaddingMode::pmPSS) return;
  Params.HashAlgorithm = Info.Hash;
  Params.MaskGenHashAlgorithm = Info.Hash;
  Params.SaltLength = CipherFactory::GetHashSize(Info.Hash);
}

void SignWithScheme(TScCertificate& Certificate, TBytes& Signature, const TBytes& Data,
                    const TScSignatureSchemeInfo& Info) {
  TScPSSParams Params;
  SchemePSSParams(Info, Params);
  Certificate.GetKey()->Sign(Signature, Data, Info.Hash, Info.Padding, Params);
}

bool VerifyWithScheme(TScCertificate& Certificate, const TBytes& Data, const TBytes& Signature,
                      const TScSignatureSchemeInfo& Info) {
  TScPSSParams Params;
  SchemePSSParams(Info, Params);
  return Certificate.GetKey()->Verify(Data, Signature, Info.Hash, Info.Padding, Params);
}

bool IsEdwardsKey(TScKey& Key) {
  return Key.ReadData([](const TScKey::TDataView& D) {
    auto* C = D.Algorithm == aaEC ? dynamic_cast<const TScECCryptographyX25519*>(D.EC.Crypto.get()) : nullptr;
    return C && C->Mode == TScECCryptographyX25519::mdEd25519;
  });
}

// Equal length and equal bytes, compared in constant time.
bool SameBytes(const TBytes& A, const TBytes& B) {
  return A.size() == B.size() && ConstantTimeCompare(A, B, int32_t(A.size())) == 0;
}

TBytes Concat(const TBytes& A, const uint8_t* B, size_t Count) {
  TBytes R(A.size() + Count);
  if (!A.empty()) std::memcpy(R.data(), A.data(), A.size());
  if (Count > 0) std::memcpy(R.data() + A.size(), B, Count);
  return R;
}

TBytes DigestOf(TScHashAlgorithm Hash, const TBytes& Data) {
  return CipherFactory::CreateHash(Hash)->ComputeHash(Data);
}

// Signs Data for a version before TLS 1.2: RSA over MD5 and SHA-1 side by
// side, ECDSA over SHA-1 alone (the only digest those versions define for it).
TBytes SignLegacy(TScCertificate& Certificate, const TBytes& Data) {
  TBytes Signature;
  if (Certificate.GetKey()->Algorithm() == aaRSA) {
    TBytes Both = DigestOf(haMD5, Data);
    const TBytes Sha = DigestOf(haSHA1, Data);
    Both.insert(Both.end(), Sha.begin(), Sha.end());
    Certificate.SignHash(Signature, Both, haNone, TScPaddingMode::pmPKCS1);
  } else {
    Certificate.SignHash(Signature, DigestOf(haSHA1, Data), haSHA1, TScPaddingMode::pmPKCS1);
  }
  return Signature;
}

// Whether Check, a verification of a peer's signature, passes. A signature
// that does not even parse (an ECDSA value that is no DER pair, an RSA
// value past the modulus) verifies nothing: false, so that the peer hears
// decrypt_error like for any other signature that fails.
template <class TCheck>
bool SignatureVerifies(TCheck Check) {
  try {
    return Check();
  } catch (const Exception&) {
    return false;
  }
}

bool VerifyLegacy(TScCertificate& Certificate, const TBytes& Data, const TBytes& Signature) {
  return SignatureVerifies([&] {
    if (Certificate.GetKey()->Algorithm() == aaRSA) {
      TBytes Both = DigestOf(haMD5, Data);
      const TBytes Sha = DigestOf(haSHA1, Data);
      Both.insert(Both.end(), Sha.begin(), Sha.end());
      return Certificate.VerifyHash(Both, Signature, haNone, TScPaddingMode::pmPKCS1);
    }
    return Certificate.VerifyHash(DigestOf(haSHA1, Data), Signature, haSHA1, TScPaddingMode::pmPKCS1);
  });
}

}  // namespace

const TScSignatureSchemeInfo& SignatureSchemeInfo(TScSSLSignatureScheme Scheme) {
  if (unsigned(Scheme) >= unsigned(ScSSLSignatureSchemeCount)) throw EScError(seInvalidInputArgs);
  return kSchemes[Scheme];
}

bool IsPssKeyCertificate(TScCertificate& Certificate) {
  try {
    return Certificate.HasPssKey();
  } catch (const std::exception&) {
    return false;
  }
}

bool SchemeFitsCertificate(TScSSLSignatureScheme Scheme, TScCertificate& Certificate,
                           TScSSLProtocol Protocol) {
  if (Protocol < spTls12 || unsigned(Scheme) >= unsigned(ScSSLSignatureSchemeCount)) return false;
  const TScSignatureSchemeInfo& Info = kSchemes[Scheme];
  std::shared_ptr<TScKey> Key = Certificate.GetKey();
  if (Key->Algorithm() != Info.Algorithm) return false;
  const bool Edwards = Key->Algorithm() == aaEC && IsEdwardsKey(*Key);
  if (Scheme == ssEd25519 || Edwards) return Scheme == ssEd25519 && Edwards;
  if (Info.Algorithm == aaRSA && Info.Padding == TScPaddingMode::pmPSS) {
    if (Info.PssKey != IsPssKeyCertificate(Certificate)) return false;
    // An RSASSA-PSS key with parameters signs under no other.
    TScPSSParams Params;
    SchemePSSParams(Info, Params);
    if (!Key->PSSRestrictionAllows(Info.Hash, Params)) return false;
  }
  if (Info.Algorithm == aaRSA && Info.Padding != TScPaddingMode::pmPSS &&
      IsPssKeyCertificate(Certificate))
    return false;
  if (Protocol == spTls13) {
    if (Info.Hash == haSHA1) return false;
    if (Info.Algorithm == aaRSA && Info.Padding != TScPaddingMode::pmPSS) return false;
    if (Info.Algorithm == aaEC &&
        Key->ReadData([](const TScKey::TDataView& D) { return D.EC.ECName; }) != Info.Curve)
      return false;
  }
  return true;
}

[[noreturn]] void RaiseNoSchemeFits(THandshakeLayer& Layer, bool Offered) {
  Layer.RaiseAlert(adHandshakeFailure,
                   EScError(Offered ? "No signature scheme the peer offered fits the key of the "
                                      "certificate"
                                    : "No signature scheme the peer can check without offering "
                                      "one fits the key of the certificate",
                            seCannotSignData));
}

TScSSLSignatureScheme OfferedSignatureScheme(const TTLSSignatureAlgorithmsExtension* Offered,
                                             TScCertificate& Certificate, TScSSLProtocol Protocol) {
  if (!Offered) {
    if (Protocol == spTls13) return ssNone;
    // A TLS 1.2 client that sends no signature_algorithms can check SHA-1
    // with the certificate key's own algorithm, and only that (RFC 5246
    // 7.4.1.4.1).
    std::shared_ptr<TScKey> Key = Certificate.GetKey();
    switch (Key->Algorithm()) {
      case aaRSA: return IsPssKeyCertificate(Certificate) ? ssNone : ssRSA_PKCS1_SHA1;
      case aaEC: return IsEdwardsKey(*Key) ? ssNone : ssECDSA_SHA1;
      default: return ssNone;
    }
  }
  // TLS 1.3 takes no SHA-1 at all, so one pass in the client's order does.
  for (bool Weak : {false, true}) {
    for (int32_t I = 0; I < Offered->Count(); ++I) {
      const TScSSLSignatureScheme S = Offered->Items(I);
      if ((kSchemes[S].Hash == haSHA1) == Weak && SchemeFitsCertificate(S, Certificate, Protocol)) return S;
    }
    if (Protocol == spTls13) break;
  }
  return ssNone;
}

// ---- base ----

THandshakeProtocolService::THandshakeProtocolService(THandshakeLayer& Layer,
                                                     TScSSLConnectionEnd End)
    : Layer_(Layer), End_(End), Transcript_(spTls12, haSHA2_256) {}

THandshakeProtocolService::~THandshakeProtocolService() { Clear(); }

std::unique_ptr<THandshakeProtocolService> THandshakeProtocolService::CreateFor(
    TScSSLProtocol Protocol, THandshakeLayer& Layer, TScSSLConnectionEnd End) {
  switch (Protocol) {
    case spSsl3: return std::make_unique<TSsl3HandshakeProtocol>(Layer, End);
    case spTls1:
    case spTls11: return std::make_unique<TTlsCustomHandshakeProtocol>(Layer, End, Protocol);
    case spTls12: return std::make_unique<TTls12HandshakeProtocol>(Layer, End);
    case spTls13: return std::make_unique<TTls13HandshakeProtocol>(Layer, End);
    default: throw EScError(seNotAgreeOnProtocol);
  }
}

void THandshakeProtocolService::TakeFrom(THandshakeProtocolService& Previous) {
  const THandshakeTranscript& T = Previous.Transcript_;
  if (T.Length() > 0) Transcript_.AppendTranscript(T.Data(), 0, T.Length());
  MasterSecret_ = Previous.MasterSecret_;
  Previous.Clear();
}

void THandshakeProtocolService::AddToTranscript(const THandshakeMessage& Message) {
  Transcript_.AddToTranscript(Message);
}

void THandshakeProtocolService::AppendTranscript(const TBytes& Buffer, int32_t Offset,
                                                 int32_t Count) {
  Transcript_.AppendTranscript(Buffer, Offset, Count);
}

TScSSLCipherAlgorithm THandshakeProtocolService::GetCipherSuite() const {
  return Layer_.SessionInfo().CipherAlgorithm;
}

TScHashAlgorithm THandshakeProtocolService::SuiteHash() const {
  const TScSSLCipherAlgorithm Suite = GetCipherSuite();
  return Suite == caNone ? haSHA2_256 : TCipherSuites::Definition(Suite).Hash;
}

TBytes THandshakeProtocolService::GetTranscriptHash() {
  Transcript_.SetProtocol(GetProtocol(), SuiteHash());
  return Transcript_.GetTranscriptHash();
}

TBytes THandshakeProtocolService::HashTranscript(TScHashAlgorithm Hash) {
  return CipherFactory::CreateHash(Hash)->ComputeHashRange(Transcript_.Data(), 0,
                                                          Transcript_.Length());
}

void THandshakeProtocolService::ComputeMasterSecret(const TBytes& PreMasterSecret) {
  if (Layer_.ExtendedMasterSecret())
    DeriveMasterSecret(PreMasterSecret, GetTranscriptHash(), "extended master secret");
  else
    DeriveMasterSecret(PreMasterSecret, Layer_.Randoms(), "master secret");
  TScSSLSessionInfo& Session = Layer_.SessionInfo();
  Session.SetMasterSecret(MasterSecret_);
  Session.ExtendedMasterSecret = Layer_.ExtendedMasterSecret();
}

void THandshakeProtocolService::Clear() {
  Transcript_.Clear();
  WipeBytes(MasterSecret_);
}

TBytes THandshakeProtocolService::MD5SHA1(const TBytes& Data, int32_t Offset,
                                          int32_t Count) const {
  TBytes R = CipherFactory::CreateHash(haMD5)->ComputeHashRange(Data, Offset, Count);
  const TBytes S = CipherFactory::CreateHash(haSHA1)->ComputeHashRange(Data, Offset, Count);
  R.insert(R.end(), S.begin(), S.end());
  return R;
}

void THandshakeProtocolService::WriteCertificateRequest(
    THandshakeMessage& Message, const TScDistinguishedNameList* Authorities) {
  Message.WriteUInt8(2);
  Message.WriteUInt8(CertificateTypeRsaSign);
  Message.WriteUInt8(CertificateTypeEcdsaSign);
  WriteSignatureAlgorithms(Message);
  const int32_t Start = Message.End();
  Message.Reserve(2);
  if (Authorities)
    for (int32_t I = 0; I < Authorities->Count(); ++I) {
      TBytes Der;
      Authorities->GetName(I)->Encode(Der);
      Message.WriteVector16(Der);
    }
  Message.SetUInt16(uint16_t(Message.End() - Start - 2), Start);
}

std::unique_ptr<TScDistinguishedNameList> THandshakeProtocolService::ReadCertificateRequest(
    THandshakeMessage& Message) {
  auto List = std::make_unique<TScDistinguishedNameList>();
  RequestedCertificateTypes_.clear();
  try {
    const int32_t Count = Message.ReadUInt8();
    RequestedCertificateTypes_ = Message.ReadBytes(Count);
    ReadSignatureAlgorithms(Message);
    if (Message.GetRestCount() > 0) {
      // The authorities are the request's last field: their length covers
      // the rest of the message, and their entries exactly that.
      if (Message.ReadUInt16() != Message.GetRestCount()) throw EScError(seInvalidMessage);
      while (Message.GetRestCount() > 0) {
        const int32_t Length = Message.ReadUInt16();
        if (Length == 0) break;
        const TBytes Der = Message.ReadBytes(Length);
        auto Name = std::make_unique<TScDistinguishedName>();
        Name->DecodeBuffer(Der, 0, Length);
        List->Add(std::move(Name));
      }
      if (Message.GetRestCount() != 0) throw EScError(seInvalidMessage);
    }
  } catch (const EScAlertError&) {
    throw;
  } catch (const std::exception&) {
    Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  }
  if (!RequestsCertificateType(CertificateTypeRsaSign) &&
      !RequestsCertificateType(CertificateTypeEcdsaSign))
    return nullptr;
  return List;
}

bool THandshakeProtocolService::RequestsCertificateType(uint8_t Type) const {
  return std::find(RequestedCertificateTypes_.begin(), RequestedCertificateTypes_.end(), Type) !=
         RequestedCertificateTypes_.end();
}

bool THandshakeProtocolService::KeyFitsRequestedType(TScCertificate& Certificate) const {
  const TScAsymmetricAlgorithm Algorithm = Certificate.GetKey()->Algorithm();
  if (Algorithm == aaRSA) return RequestsCertificateType(CertificateTypeRsaSign);
  // Ed25519 keys present themselves under ecdsa_sign as ECDSA keys do.
  if (Algorithm == aaEC) return RequestsCertificateType(CertificateTypeEcdsaSign);
  return false;
}

bool THandshakeProtocolService::CanAnswerCertificateRequest(TScCertificate& Certificate) {
  if (!KeyFitsRequestedType(Certificate)) return false;
  // The CertificateVerify before TLS 1.2 is PKCS #1 v1.5 over MD5 and SHA-1
  // or ECDSA over SHA-1: an RSASSA-PSS key signs no PKCS #1 v1.5, an
  // Ed25519 key no prehashed digest.
  std::shared_ptr<TScKey> Key = Certificate.GetKey();
  if (Key->Algorithm() == aaRSA) return !IsPssKeyCertificate(Certificate);
  return !IsEdwardsKey(*Key);
}

void THandshakeProtocolService::WriteCertificate(THandshakeMessage& Message,
                                                 const std::vector<TScCertificate*>* Certificates) {
  const int32_t Start = Message.End();
  Message.Reserve(3);
  if (Certificates)
    for (TScCertificate* C : *Certificates) {
      if (!C) continue;
      TBytes Der;
      C->GetRawData(Der);
      Message.WriteVector24(Der);
    }
  Message.SetUInt24(uint32_t(Message.End() - Start - 3), Start);
}

void THandshakeProtocolService::ReadCertificateListLength(THandshakeMessage& Message) {
  if (int32_t(Message.ReadUInt24()) != Message.GetRestCount()) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
}

void THandshakeProtocolService::ReadCertificateEntry(THandshakeMessage& Message,
                                                     std::vector<std::unique_ptr<TScCertificate>>& Certificates) {
  const int32_t Length = int32_t(Message.ReadUInt24());
  if (Length > Message.GetRestCount()) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  if (Certificates.size() >= MaxPeerCertificates) Layer_.RaiseAlert(adBadCertificate, seUnableFindCertChain);
  const TBytes Der = Message.ReadBytes(Length);
  // An entry holds one certificate exactly: bytes after its encoding are
  // none of it, and would pass unchecked under its signature.
  if (!IsOneDerElement(Der)) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  auto C = std::make_unique<TScCertificate>();
  try {
    C->ImportFromDER(Der);
  } catch (const std::exception&) {
    Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  }
  Certificates.push_back(std::move(C));
}

void THandshakeProtocolService::ReadCertificate(
    THandshakeMessage& Message, std::vector<std::unique_ptr<TScCertificate>>& Certificates) {
  ReadCertificateListLength(Message);
  while (Message.GetRestCount() > 0) ReadCertificateEntry(Message, Certificates);
}

void THandshakeProtocolService::WriteCertificateVerify(THandshakeMessage& Message,
                                                       TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  Message.WriteVector16(SignLegacy(*Certificate, TBytes(Transcript_.Data().begin(),
                                                        Transcript_.Data().begin() +
                                                            Transcript_.Length())));
}

void THandshakeProtocolService::ReadCertificateVerify(THandshakeMessage& Message,
                                                      TScCertificate* Certificate) {
  if (!Certificate) Layer_.RaiseAlert(adHandshakeFailure, seServerCertificateNotReceived);
  const TBytes Signature = Message.ReadBytes(Message.ReadUInt16());
  const TBytes Data(Transcript_.Data().begin(), Transcript_.Data().begin() + Transcript_.Length());
  if (!VerifyLegacy(*Certificate, Data, Signature))
    Layer_.RaiseAlert(adDecryptError, seHashVerificationNotCorrespond);
}

void THandshakeProtocolService::SignServerKeyExchange(THandshakeMessage& Message,
                                                      TScCertificate* Certificate) {
  if (!Certificate) Layer_.RaiseAlert(adHandshakeFailure, seServerCertificateNotSpecified);
  const TBytes Data = Concat(Layer_.Randoms(), Message.Buffer().data() + Message.BodyStart(),
                             size_t(Message.End() - Message.BodyStart()));
  Message.WriteVector16(SignLegacy(*Certificate, Data));
}

void THandshakeProtocolService::VerifyServerKeyExchange(THandshakeMessage& Message,
                                                        TScCertificate* Certificate) {
  if (!Certificate) Layer_.RaiseAlert(adHandshakeFailure, seServerCertificateNotReceived);
  const TBytes Data = Concat(Layer_.Randoms(), Message.Buffer().data() + Message.BodyStart(),
                             size_t(Message.Position() - Message.BodyStart()));
  const TBytes Signature = Message.ReadBytes(Message.ReadUInt16());
  if (!VerifyLegacy(*Certificate, Data, Signature))
    Layer_.RaiseAlert(adDecryptError, seHashVerificationNotCorrespond);
}

// ---- TLS 1.0 to 1.2 ----

std::unique_ptr<TCipherSuite> TTlsCustomHandshakeProtocol::DeriveKeys(TCipherPart) {
  const TBytes& R = Layer_.Randoms();
  const TBytes Client(R.begin(), R.begin() + 32);
  const TBytes Server(R.begin() + 32, R.end());
  return DeriveTLSKeys(Protocol_, GetCipherSuite(), MasterSecret_, Client, Server, End_);
}

void TTlsCustomHandshakeProtocol::DeriveMasterSecret(const TBytes& PreMasterSecret,
                                                     const TBytes& Seed, const std::string& Label) {
  WipeBytes(MasterSecret_);
  MasterSecret_ = DeriveTLSMasterSecret(Protocol_, SuiteHash(), PreMasterSecret, Label, Seed);
}

void TTlsCustomHandshakeProtocol::WriteFinished(THandshakeMessage& Message) {
  Message.WriteBytes(
      ComputeTLSFinished(Protocol_, SuiteHash(), MasterSecret_, End_, GetTranscriptHash()));
}

void TTlsCustomHandshakeProtocol::VerifyFinished(THandshakeMessage& Message) {
  if (Message.GetRestCount() != 12) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  const TBytes Expected = ComputeTLSFinished(Protocol_, SuiteHash(), MasterSecret_,
                                             End_ == ceClient ? ceServer : ceClient,
                                             GetTranscriptHash());
  const TBytes Received = Message.ReadBytes(12);
  if (!SameBytes(Expected, Received))
    Layer_.RaiseAlert(adDecryptError, seHashVerificationNotCorrespond);
}

// ---- TLS 1.2 signatures ----

namespace {

// Nothing this side may sign with fits the certificate's key: the peer
// offered no scheme for it (Offered), or without an offer none of the
// implied ones (SHA-1 with the key's own algorithm) can be made with it.
// The schemes this side signs with and accepts: every one but the SHA-1 pair.
bool IsStrongScheme(TScSSLSignatureScheme S) { return S <= ssEd25519; }

}  // namespace

void TTls12HandshakeProtocol::WriteSignatureAlgorithms(THandshakeMessage& Message) {
  Message.WriteUInt16(2 * 13);
  for (int S = ssRSA_PKCS1_SHA256; S <= ssEd25519; ++S)
    Message.WriteUInt16(TCipherSuites::SignatureSchemeCode(TScSSLSignatureScheme(S)));
}

void TTls12HandshakeProtocol::ReadSignatureAlgorithms(THandshakeMessage& Message) {
  const int32_t Length = Message.ReadUInt16();
  if (Length == 0) return;
  if (Length % 2 != 0 || Length > Message.GetRestCount())
    Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  std::vector<TScSSLSignatureScheme> List;
  for (int32_t I = 0; I < Length / 2; ++I) {
    const TScSSLSignatureScheme S = TCipherSuites::CodeToSignatureScheme(Message.ReadUInt16());
    if (S != ssNone) List.push_back(S);
  }
  PeerSchemes_ = std::move(List);
}

TScSSLSignatureScheme TTls12HandshakeProtocol::RequestedScheme(TScCertificate& Certificate) const {
  for (TScSSLSignatureScheme S : PeerSchemes_)
    if (IsStrongScheme(S) && SchemeFitsCertificate(S, Certificate, spTls12)) return S;
  return ssNone;
}

bool TTls12HandshakeProtocol::CanAnswerCertificateRequest(TScCertificate& Certificate) {
  return KeyFitsRequestedType(Certificate) && RequestedScheme(Certificate) != ssNone;
}

void TTls12HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& Message,
                                                     TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  const TScSSLSignatureScheme Scheme = RequestedScheme(*Certificate);
  if (Scheme == ssNone)
    Layer_.RaiseAlert(adUnsupportedCertificate, seCertificateNotCorrespondToCertificateRequest);
  const TScSignatureSchemeInfo& Info = kSchemes[Scheme];
  TBytes Signature;
  SignWithScheme(*Certificate, Signature,
                 TBytes(Transcript_.Data().begin(), Transcript_.Data().begin() + Transcript_.Length()),
                 Info);
  Message.WriteUInt16(TCipherSuites::SignatureSchemeCode(Scheme));
  Message.WriteVector16(Signature);
}

void TTls12HandshakeProtocol::ReadCertificateVerify(THandshakeMessage& Message,
                                                    TScCertificate* Certificate) {
  if (!Certificate) throw EScError(sePeerCertificateNotReceived);
  // A scheme the key cannot sign with was offered for no key of this
  // kind: a value out of place, not a signature that failed.
  const TScSSLSignatureScheme Scheme = TCipherSuites::CodeToSignatureScheme(Message.ReadUInt16());
  if (Scheme == ssNone) Layer_.RaiseAlert(adIllegalParameter, seInvalidSignatureSchemeAlgorithm);
  if (!SchemeFitsCertificate(Scheme, *Certificate, spTls12))
    Layer_.RaiseAlert(adIllegalParameter, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  if (!IsStrongScheme(Scheme))
    Layer_.RaiseAlert(adInsufficientSecurity,
                      seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  const int32_t Length = Message.ReadUInt16();
  if (Length == 0) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  const TBytes Signature = Message.ReadBytes(Length);
  const TScSignatureSchemeInfo& Info = kSchemes[Scheme];
  const TBytes Signed(Transcript_.Data().begin(), Transcript_.Data().begin() + Transcript_.Length());
  if (!SignatureVerifies([&] { return VerifyWithScheme(*Certificate, Signed, Signature, Info); }))
    Layer_.RaiseAlert(adDecryptError, seHashVerificationNotCorrespond);
}

void TTls12HandshakeProtocol::SignServerKeyExchange(THandshakeMessage& Message,
                                                    TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seServerCertificateNotSpecified);
  TTLSHelloExtensions* Hello = Layer_.Options().ClientHelloExtensions;
  auto* Algs = Hello ? Hello->Find<TTLSSignatureAlgorithmsExtension>() : nullptr;
  const TScSSLSignatureScheme Scheme = OfferedSignatureScheme(Algs, *Certificate, spTls12);
  if (Scheme == ssNone) RaiseNoSchemeFits(Layer_, Algs != nullptr);
  const TScSignatureSchemeInfo& Info = kSchemes[Scheme];
  const TBytes Data = Concat(Layer_.Randoms(), Message.Buffer().data() + Message.BodyStart(),
                             size_t(Message.End() - Message.BodyStart()));
  TBytes Signature;
  SignWithScheme(*Certificate, Signature, Data, Info);
  Message.WriteUInt16(TCipherSuites::SignatureSchemeCode(Scheme));
  Message.WriteVector16(Signature);
}

void TTls12HandshakeProtocol::VerifyServerKeyExchange(THandshakeMessage& Message,
                                                      TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seServerCertificateNotReceived);
  const TBytes Data = Concat(Layer_.Randoms(), Message.Buffer().data() + Message.BodyStart(),
                             size_t(Message.Position() - Message.BodyStart()));
  const TScSSLSignatureScheme Scheme = TCipherSuites::CodeToSignatureScheme(Message.ReadUInt16());
  if (Scheme == ssNone) Layer_.RaiseAlert(adIllegalParameter, seInvalidSignatureSchemeAlgorithm);
  if (!SchemeFitsCertificate(Scheme, *Certificate, spTls12))
    Layer_.RaiseAlert(adIllegalParameter, seHashVerificationNotCorrespond);
  const TBytes Signature = Message.ReadBytes(Message.ReadUInt16());
  const TScSignatureSchemeInfo& Info = kSchemes[Scheme];
  if (!SignatureVerifies([&] { return VerifyWithScheme(*Certificate, Data, Signature, Info); }))
    Layer_.RaiseAlert(adDecryptError, seHashVerificationNotCorrespond);
}

// ---- TLS 1.3 ----

TTls13KeySchedule& TTls13HandshakeProtocol::Schedule() {
  if (!Schedule_) Schedule_ = std::make_unique<TTls13KeySchedule>(SuiteHash());
  return *Schedule_;
}

void TTls13HandshakeProtocol::SaveTranscriptHash() { SavedTranscriptHash_ = GetTranscriptHash(); }

void TTls13HandshakeProtocol::ReplaceTranscriptWithMessageHash() {
  Transcript_.Clear();
  const uint8_t Header[4] = {254, 0, 0, uint8_t(SavedTranscriptHash_.size())};
  const TBytes Head(Header, Header + 4);
  const TBytes Synthetic =
      Concat(Head, SavedTranscriptHash_.data(), SavedTranscriptHash_.size());
  Transcript_.AppendTranscript(Synthetic, 0, int32_t(Synthetic.size()));
}

std::unique_ptr<TCipherSuite> TTls13HandshakeProtocol::DeriveKeys(TCipherPart Part) {
  const int32_t Which = Part == cpLocal ? 0 : Part == cpRemote ? 1 : 2;
  return Schedule().DeriveKeys(TCipherSuites::Definition(GetCipherSuite()), Which, End_);
}

void TTls13HandshakeProtocol::DeriveEarlySecrets(const TBytes& Psk) {
  Schedule_.reset();
  Schedule().DeriveEarlySecrets(Psk);
}

void TTls13HandshakeProtocol::DeriveHandshakeSecrets(const TBytes& SharedSecret) {
  Schedule().DeriveHandshakeSecrets(SharedSecret, GetTranscriptHash());
}

void TTls13HandshakeProtocol::DeriveApplicationSecrets() {
  Schedule().DeriveApplicationSecrets(GetTranscriptHash());
}

void TTls13HandshakeProtocol::DeriveResumptionSecret() {
  Schedule().DeriveResumptionSecret(GetTranscriptHash());
}

void TTls13HandshakeProtocol::UpdateClientTrafficSecret() { Schedule().UpdateClientTrafficSecret(); }
void TTls13HandshakeProtocol::UpdateServerTrafficSecret() { Schedule().UpdateServerTrafficSecret(); }

void TTls13HandshakeProtocol::WriteCertificateRequest(THandshakeMessage& Message,
                                                      const TScDistinguishedNameList*) {
  if (Layer_.GetNegotiating()) {
    LocalRequestContext_.clear();
  } else {
    LocalRequestContext_.assign(16, 0);
    DefaultRandom->Random(LocalRequestContext_, 0, 16);
  }
  Message.WriteVector8(LocalRequestContext_);
  const int32_t Start = Message.End();
  Message.Reserve(2);
  auto Algs = TTLSSignatureAlgorithmsExtension::CreateDefault();
  Message.WriteUInt16(Algs->GetWireType());
  const int32_t BodyStart = Message.End();
  Message.Reserve(2);
  Algs->Encode(Message);
  Message.SetUInt16(uint16_t(Message.End() - BodyStart - 2), BodyStart);
  Message.SetUInt16(uint16_t(Message.End() - Start - 2), Start);
}

std::unique_ptr<TScDistinguishedNameList> TTls13HandshakeProtocol::ReadCertificateRequest(
    THandshakeMessage& Message) {
  RemoteRequestContext_ = Message.ReadBytes(Message.ReadUInt8());
  RequestedSchemes_.reset();
  // The signature schemes the server can check decide the client's
  // CertificateVerify; the request's other extensions (status requests,
  // authorities, ...) are not used and are stepped over by their lengths,
  // so that a body the hello decoders would not take does not fail the
  // handshake.
  std::unique_ptr<TTLSSignatureAlgorithmsExtension> Schemes;
  std::vector<bool> Seen(65536, false);
  try {
    const int32_t MessageEnd = Message.LimitTo(Message.ReadUInt16());
    while (Message.GetRestCount() > 0) {
      const uint16_t Code = Message.ReadUInt16();
      // No extension type twice in one block (RFC 8446 4.2).
      if (Seen[Code]) throw EScError(seInvalidMessage);
      Seen[Code] = true;
      const int32_t BlockEnd = Message.LimitTo(Message.ReadUInt16());
      if (CreateExtensionForCode(Code)->GetExtensionType() == etSignatureAlgorithms) {
        // A list of one scheme at least.
        Schemes = std::make_unique<TTLSSignatureAlgorithmsExtension>();
        Schemes->Decode(Message);
      }
      Message.SkipBytes(Message.GetRestCount());
      Message.RestoreEnd(BlockEnd);
    }
    Message.RestoreEnd(MessageEnd);
    // The extensions are the request's last field.
    if (Message.GetRestCount() != 0) throw EScError(seInvalidMessage);
  } catch (const EScAlertError&) {
    throw;
  } catch (const EScError&) {
    Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  }
  // The server must name the schemes it can check (RFC 8446 4.3.2); a
  // signature chosen without them would be a guess.
  if (!Schemes) Layer_.RaiseAlert(adMissingExtension, seMissingExtension);
  RequestedSchemes_ = std::move(Schemes);
  return std::make_unique<TScDistinguishedNameList>();
}

void TTls13HandshakeProtocol::WriteCertificate(THandshakeMessage& Message,
                                               const std::vector<TScCertificate*>* Certificates) {
  Message.WriteVector8(RemoteRequestContext_);
  const int32_t Start = Message.End();
  Message.Reserve(3);
  if (Certificates)
    for (TScCertificate* C : *Certificates) {
      if (!C) continue;
      TBytes Der;
      C->GetRawData(Der);
      Message.WriteVector24(Der);
      Message.WriteUInt16(0);
    }
  Message.SetUInt24(uint32_t(Message.End() - Start - 3), Start);
}

void TTls13HandshakeProtocol::ReadCertificate(
    THandshakeMessage& Message, std::vector<std::unique_ptr<TScCertificate>>& Certificates) {
  const TBytes Context = Message.ReadBytes(Message.ReadUInt8());
  if (!SameBytes(Context, LocalRequestContext_))
    Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  ReadCertificateListLength(Message);
  while (Message.GetRestCount() > 0) {
    ReadCertificateEntry(Message, Certificates);
    ReadCertificateEntryExtensions(Message);
  }
}

namespace {

constexpr uint16_t StatusRequestCode = 5;

// Whether Body, the whole body of an entry's extension of type Code, is
// well formed: a status is an OCSP response (type 1, a 24-bit length that
// spans the rest, not empty); timestamps are a 16-bit list length that
// spans the rest, of non-empty timestamps each with its 16-bit length.
bool EntryExtensionBodyHolds(uint16_t Code, const TBytes& Body) {
  const size_t N = Body.size();
  if (Code == StatusRequestCode)
    return N > 4 && Body[0] == 1 && (size_t(Body[1]) << 16 | size_t(Body[2]) << 8 | Body[3]) == N - 4;
  if (N < 2 || (size_t(Body[0]) << 8 | Body[1]) != N - 2 || N == 2) return false;
  for (size_t At = 2; At < N;) {
    if (N - At < 2) return false;
    const size_t Length = size_t(Body[At]) << 8 | Body[At + 1];
    if (Length == 0 || Length > N - At - 2) return false;
    At += 2 + Length;
  }
  return true;
}

}  // namespace

void TTls13HandshakeProtocol::ReadCertificateEntryExtensions(THandshakeMessage& Message) {
  if (Message.GetRestCount() < 2) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  int32_t Left = Message.ReadUInt16();
  if (Left > Message.GetRestCount()) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  // Only a client asks for an entry's extensions, in its hello: a status
  // and timestamps for the certificate. What it did not offer is
  // unsolicited; what it offered for another message has no place here.
  const TTLSHelloExtensions* Hello = ConnectionEnd() == ceClient ? Layer_.Options().ClientHelloExtensions : nullptr;
  std::vector<uint16_t> Seen;
  while (Left > 0) {
    if (Left < 4) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
    const uint16_t Code = Message.ReadUInt16();
    const int32_t Length = Message.ReadUInt16();
    Left -= 4;
    if (Length > Left) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
    const TBytes Body = Message.ReadBytes(Length);
    Left -= Length;
    if (std::find(Seen.begin(), Seen.end(), Code) != Seen.end()) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
    Seen.push_back(Code);
    const TTLSExtensionType Type = CreateExtensionForCode(Code)->GetExtensionType();
    bool Offered = false;
    for (int32_t I = 0; Hello && Type != etUnknown && I < Hello->Count() && !Offered; ++I)
      Offered = Hello->Item(I).GetExtensionType() == Type;
    const EScError Unsupported("Unsupported extension: " + std::to_string(Code), seUnsupportedExtension);
    if (!Offered) Layer_.RaiseAlert(adUnsupportedExtension, Unsupported);
    // Offered for another message: no answer for a certificate entry.
    if (!ExtensionAllowedIn(Type, emCertificate, spTls13)) Layer_.RaiseAlert(adIllegalParameter, Unsupported);
    if (!EntryExtensionBodyHolds(Code, Body)) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  }
}

TBytes TTls13HandshakeProtocol::SignedContent(TScSSLConnectionEnd Signer) {
  // 64 spaces, the context text with its closing zero byte, the hash.
  std::string Prefix(64, ' ');
  Prefix += Signer == ceServer ? "TLS 1.3, server CertificateVerify"
                               : "TLS 1.3, client CertificateVerify";
  TBytes Head(Prefix.size() + 1, 0);
  std::memcpy(Head.data(), Prefix.data(), Prefix.size());
  const TBytes Hash = GetTranscriptHash();
  return Concat(Head, Hash.data(), Hash.size());
}

bool TTls13HandshakeProtocol::CanAnswerCertificateRequest(TScCertificate& Certificate) {
  return !RequestedSchemes_ ||
         OfferedSignatureScheme(RequestedSchemes_.get(), Certificate, spTls13) != ssNone;
}

void TTls13HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& Message,
                                                     TScCertificate* Certificate) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  std::shared_ptr<TScKey> Key = Certificate->GetKey();
  TScSSLSignatureScheme Scheme = ssNone;
  // The schemes the peer can check first, in its order: the client's
  // signature_algorithms on a server, the CertificateRequest's on a client;
  // then our own choice for the key (the peer may have sent none).
  const TTLSSignatureAlgorithmsExtension* Offered = RequestedSchemes_.get();
  if (End_ == ceServer) {
    TTLSHelloExtensions* Hello = Layer_.Options().ClientHelloExtensions;
    Offered = Hello ? Hello->Find<TTLSSignatureAlgorithmsExtension>() : nullptr;
  }
  if (Offered) {
    Scheme = OfferedSignatureScheme(Offered, *Certificate, spTls13);
    // The peer named what it can check (a list of schemes unknown here
    // names nothing we can make); a signature of another kind would only
    // fail there.
    if (Scheme == ssNone) {
      if (End_ == ceServer) RaiseNoSchemeFits(Layer_, true);
      Layer_.RaiseAlert(adUnsupportedCertificate, seCertificateNotCorrespondToCertificateRequest);
    }
  }
  if (Scheme == ssNone) {
    if (Key->Algorithm() == aaRSA)
      Scheme = IsPssKeyCertificate(*Certificate) ? ssRSA_PSS_PSS_SHA256 : ssRSA_PSS_RSAE_SHA256;
    else if (Key->Algorithm() == aaEC)
      for (int S = ssECDSA_SECP256r1_SHA256; S <= ssECDSA_SECP521r1_SHA512; ++S)
        if (SchemeFitsCertificate(TScSSLSignatureScheme(S), *Certificate, spTls13))
          Scheme = TScSSLSignatureScheme(S);
    if (Scheme == ssNone)
      Layer_.RaiseAlert(adUnsupportedCertificate,
                        EScError("No signature scheme fits the key of the certificate",
                                 seCannotSignData));
  }
  const TScSignatureSchemeInfo& Info = kSchemes[Scheme];
  TBytes Signature;
  SignWithScheme(*Certificate, Signature, SignedContent(End_), Info);
  Message.WriteUInt16(TCipherSuites::SignatureSchemeCode(Scheme));
  Message.WriteVector16(Signature);
}

void TTls13HandshakeProtocol::ReadCertificateVerify(THandshakeMessage& Message,
                                                    TScCertificate* Certificate) {
  if (!Certificate) throw EScError(sePeerCertificateNotReceived);
  const TScSSLSignatureScheme Scheme = TCipherSuites::CodeToSignatureScheme(Message.ReadUInt16());
  if (Scheme == ssNone) Layer_.RaiseAlert(adIllegalParameter, seInvalidSignatureSchemeAlgorithm);
  const int32_t Length = Message.ReadUInt16();
  if (Length == 0) Layer_.RaiseAlert(adDecodeError, seInvalidMessage);
  const TBytes Signature = Message.ReadBytes(Length);
  const TScSignatureSchemeInfo& Info = kSchemes[Scheme];
  if (Info.Hash == haSHA1) Layer_.RaiseAlert(adInsufficientSecurity, seInvalidHashAlgorithm);
  // PKCS #1 v1.5, ECDSA on another curve and a scheme of another key type
  // have no place in a TLS 1.3 signature by this key.
  if (!SchemeFitsCertificate(Scheme, *Certificate, spTls13))
    Layer_.RaiseAlert(adIllegalParameter, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  const TBytes Signed = SignedContent(End_ == ceClient ? ceServer : ceClient);
  if (!SignatureVerifies([&] { return VerifyWithScheme(*Certificate, Signed, Signature, Info); }))
    Layer_.RaiseAlert(adDecryptError, seHashVerificationNotCorrespond);
}

void TTls13HandshakeProtocol::WriteFinished(THandshakeMessage& Message) {
  Message.WriteBytes(Schedule().FinishedData(End_, GetTranscriptHash()));
  Schedule().DropHandshakeSecret(End_);
}

void TTls13HandshakeProtocol::VerifyFinished(THandshakeMessage& Message) {
  const TBytes Received = Message.ReadBytes(Message.GetRestCount());
  try {
    Schedule().VerifyFinished(End_ == ceClient ? ceServer : ceClient, GetTranscriptHash(),
                              Received);
  } catch (const EScAlertError&) {
    throw;
  } catch (const EScError& E) {
    Layer_.RaiseAlert(E.ErrorCode == seInvalidMessage ? adDecodeError : adDecryptError,
                      E.ErrorCode);
  }
}

}  // namespace ax

namespace ax {

TBytes ECSharedSecret(TScKey& Local, const TScCustomECPoint& Remote) {
  // Read under the key's lock, as every key that another thread may change.
  return Local.ReadData([&](const TScKey::TDataView& Key) -> TBytes {
    const TScECData& Data = Key.EC;
    if (Key.Algorithm != aaEC || !Data.Crypto) throw EScError(seIllegalKeyShareParameters);
    if (auto* Montgomery = dynamic_cast<TScECCryptographyX25519*>(Data.Crypto.get())) {
      const auto Point = Montgomery->MulPoint(&Remote, T32BytesField(Data.PrivateSeed));
      const auto& Bytes = static_cast<const TScECPointX25519&>(*Point).Bytes;
      // A small-order peer point gives all zeros, a secret anyone knows.
      uint8_t Any = 0;
      for (uint8_t B : Bytes) Any |= B;
      if (Any == 0) throw EScError(seIllegalKeyShareParameters);
      return TBytes(Bytes.begin(), Bytes.end());
    }
    if (auto* Affine = dynamic_cast<const TScECPointBI*>(&Remote); !Affine || Affine->IsInfinity())
      throw EScError(seIllegalKeyShareParameters);
    std::unique_ptr<TScCustomECPoint> Point;
    try {
      Point = Data.Crypto->MulPoint(&Remote, Data.PrivateKey);
    } catch (const EScError&) {
      throw EScError(seIllegalKeyShareParameters);
    }
    return static_cast<const TScECPointBI&>(*Point).X.ToBytesLength(Data.Crypto->Size);
  });
}

TBytes FFDHSharedSecret(const TBigInteger& Remote, const TBigInteger& Private,
                        const TBigInteger& Prime) {
  // 1 < Y < p - 1: 0, 1 and p - 1 pin the secret to a value anyone knows.
  if (Remote.BitCount() < 2 || TBigInteger::Compare(Remote, Prime.SubtractInt(1)) >= 0)
    throw EScError(seWrongExtensionData);
  return Remote.ModPow(Private, Prime).ToBytesLength((Prime.BitCount() + 7) / 8);
}

}  // namespace ax
