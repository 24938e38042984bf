// The TLS engine below the socket: the protocol services that hold what
// depends on the version (transcript, master secret, keys, Finished and the
// certificate bodies), the handshake layer base that turns records into
// messages and alerts, the record layer that protects and dispatches
// records, and the secure controller that runs one session over send and
// receive callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "security/keys/ScCertificate.h"
#include "security/tls/ScHandshakeTranscript.h"
#include "security/tls/ScRecordProtection.h"
#include "security/tls/ScSecurityOptions.h"
#include "security/tls/ScTLS13KeySchedule.h"
#include "security/tls/ScTLSCertificateChain.h"

namespace ax {

class TStream;

enum TCipherPart : uint8_t { cpLocal, cpRemote, cpBoth };

class THandshakeLayer;
class TRecordLayer;

// The most certificates a peer's Certificate message may hold: a leaf,
// the 100 CAs a chain may have above it, its root and a few others a
// server sends beside them. Each decoded certificate keeps its whole
// element tree (tens of kilobytes for a few hundred bytes of DER), so a
// list of thousands cost a hundred megabytes before it was judged.
inline constexpr size_t MaxPeerCertificates = 128;

// Whether Der is one DER element exactly (a tag, a definite length in its
// shortest form and that much content, nothing after it, and the elements
// within it the same): the form of one certificate's encoding.
bool IsOneDerElement(const TBytes& Der);

// What a signature scheme signs with: the hash, the key kind, the padding,
// and for RSA whether the key must be an RSASSA-PSS key (true) or a plain
// RSA key (false); for ECDSA the curve (ignored for the SHA-1 scheme).
struct TScSignatureSchemeInfo {
  TScHashAlgorithm Hash;
  TScAsymmetricAlgorithm Algorithm;
  TScPaddingMode Padding;
  bool PssKey;
  TScECName Curve;
  bool AnyCurve;
};
const TScSignatureSchemeInfo& SignatureSchemeInfo(TScSSLSignatureScheme Scheme);
// Whether Scheme can sign with, or verify for, the key of Certificate in
// Protocol: the key kind must match; an RSASSA-PSS key only takes the pss
// schemes its parameters allow and a plain RSA key never does; TLS 1.3 binds ECDSA schemes to the
// key's curve and refuses PKCS #1 v1.5 and SHA-1; before TLS 1.2 there are
// no schemes at all.
bool SchemeFitsCertificate(TScSSLSignatureScheme Scheme, TScCertificate& Certificate,
                           TScSSLProtocol Protocol);
// Whether the certificate's public key is an RSASSA-PSS key.
bool IsPssKeyCertificate(TScCertificate& Certificate);
// The scheme this side signs with by the key of Certificate in Protocol
// (TLS 1.2 or 1.3), of those the peer offered (Offered: a client's
// signature_algorithms for a server, a TLS 1.3 CertificateRequest's for a
// client; null when the client sent none): in TLS 1.2 a scheme stronger
// than SHA-1 first, in the peer's order, SHA-1 when nothing else it
// offered fits, and without an offer SHA-1 with the key's own algorithm;
// in TLS 1.3 the first that fits, in the peer's order. ssNone when nothing
// fits.
TScSSLSignatureScheme OfferedSignatureScheme(const TTLSSignatureAlgorithmsExtension* Offered,
                                             TScCertificate& Certificate, TScSSLProtocol Protocol);
// Refuses the handshake with handshake_failure: no scheme the peer offered
// (Offered), or none it can check without offering one, fits the key of
// the certificate this side signs with.
[[noreturn]] void RaiseNoSchemeFits(THandshakeLayer& Layer, bool Offered);

// The version-dependent computations of one handshake.
class THandshakeProtocolService {
 public:
  THandshakeProtocolService(THandshakeLayer& Layer, TScSSLConnectionEnd End);
  virtual ~THandshakeProtocolService();
  THandshakeProtocolService(const THandshakeProtocolService&) = delete;
  THandshakeProtocolService& operator=(const THandshakeProtocolService&) = delete;

  // The service of Protocol for Layer.
  static std::unique_ptr<THandshakeProtocolService> CreateFor(TScSSLProtocol Protocol,
                                                              THandshakeLayer& Layer,
                                                              TScSSLConnectionEnd End);
  // Moves Previous's transcript and master secret into this service.
  void TakeFrom(THandshakeProtocolService& Previous);

  virtual TScSSLProtocol GetProtocol() const = 0;
  TScSSLConnectionEnd ConnectionEnd() const { return End_; }

  void AddToTranscript(const THandshakeMessage& Message);
  void AppendTranscript(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // The transcript hash in this version's form for the session's suite.
  TBytes GetTranscriptHash();
  // The transcript hashed with Hash (TLS 1.2 signatures).
  TBytes HashTranscript(TScHashAlgorithm Hash);
  const THandshakeTranscript& Transcript() const { return Transcript_; }
  // Drops what was added after the first Length bytes.
  void TruncateTranscript(int32_t Length) { Transcript_.Truncate(Length); }

  void ComputeMasterSecret(const TBytes& PreMasterSecret);
  void SetMasterSecret(const TBytes& Value) { MasterSecret_ = Value; }
  const TBytes& MasterSecret() const { return MasterSecret_; }
  TScSSLCipherAlgorithm GetCipherSuite() const;
  TScHashAlgorithm SuiteHash() const;
  // Wipes the transcript and the master secret.
  void Clear();

  virtual void ReplaceTranscriptWithMessageHash() {}
  virtual std::unique_ptr<TCipherSuite> DeriveKeys(TCipherPart Part) = 0;
  virtual void SaveTranscriptHash() {}
  virtual void DeriveEarlySecrets(const TBytes& /*Psk*/) {}
  virtual void DeriveHandshakeSecrets(const TBytes& /*SharedSecret*/) {}
  virtual void DeriveApplicationSecrets() {}
  virtual void DeriveResumptionSecret() {}
  virtual void UpdateClientTrafficSecret() {}
  virtual void UpdateServerTrafficSecret() {}
  virtual void DeriveMasterSecret(const TBytes& PreMasterSecret, const TBytes& Seed,
                                  const std::string& Label) = 0;
  virtual void WriteCertificateRequest(THandshakeMessage& Message,
                                       const TScDistinguishedNameList* Authorities);
  // Null when the request names no certificate kind this side can present.
  virtual std::unique_ptr<TScDistinguishedNameList> ReadCertificateRequest(
      THandshakeMessage& Message);
  virtual void WriteSignatureAlgorithms(THandshakeMessage&) {}
  virtual void ReadSignatureAlgorithms(THandshakeMessage&) {}
  virtual void WriteCertificate(THandshakeMessage& Message,
                                const std::vector<TScCertificate*>* Certificates);
  virtual void ReadCertificate(THandshakeMessage& Message,
                               std::vector<std::unique_ptr<TScCertificate>>& Certificates);
  virtual void WriteCertificateVerify(THandshakeMessage& Message, TScCertificate* Certificate);
  // Whether the key of Certificate can sign the CertificateVerify that
  // answers the last CertificateRequest read: its kind is one of the
  // request's certificate types, and it signs by a scheme the request names
  // where the version names schemes there, else by the version's own.
  virtual bool CanAnswerCertificateRequest(TScCertificate& Certificate);
  virtual void SignServerKeyExchange(THandshakeMessage& Message, TScCertificate* Certificate);
  virtual void VerifyServerKeyExchange(THandshakeMessage& Message, TScCertificate* Certificate);
  virtual void ReadCertificateVerify(THandshakeMessage& Message, TScCertificate* Certificate);
  virtual void WriteFinished(THandshakeMessage& Message) = 0;
  virtual void VerifyFinished(THandshakeMessage& Message) = 0;

 protected:
  // The 36 bytes of MD5 and SHA-1 over the transcript (SSL 3.0 to TLS 1.1).
  TBytes MD5SHA1(const TBytes& Data, int32_t Offset, int32_t Count) const;
  // The 24-bit length of a Certificate message's list, which fills the rest
  // of the message; any other length is a decode_error.
  void ReadCertificateListLength(THandshakeMessage& Message);
  // One certificate of a Certificate message, added to Certificates: its
  // 24-bit length and DER; a length past the message or DER that does not
  // decode is a decode_error, a certificate past MaxPeerCertificates a
  // bad_certificate.
  void ReadCertificateEntry(THandshakeMessage& Message, std::vector<std::unique_ptr<TScCertificate>>& Certificates);
  // The certificate types of a CertificateRequest below TLS 1.3 that this
  // side can present: a key for RSA signing, and one for ECDSA signing.
  static constexpr uint8_t CertificateTypeRsaSign = 1;
  static constexpr uint8_t CertificateTypeEcdsaSign = 64;
  bool RequestsCertificateType(uint8_t Type) const;
  // Whether the last CertificateRequest read lists the type of the key of
  // Certificate.
  bool KeyFitsRequestedType(TScCertificate& Certificate) const;
  THandshakeLayer& Layer_;
  TScSSLConnectionEnd End_;
  THandshakeTranscript Transcript_;
  TBytes MasterSecret_;
  // The certificate_types of the last CertificateRequest read.
  TBytes RequestedCertificateTypes_;
};

// TLS 1.0, 1.1 and 1.2.
class TTlsCustomHandshakeProtocol : public THandshakeProtocolService {
 public:
  TTlsCustomHandshakeProtocol(THandshakeLayer& Layer, TScSSLConnectionEnd End,
                              TScSSLProtocol Protocol)
      : THandshakeProtocolService(Layer, End), Protocol_(Protocol) {}
  TScSSLProtocol GetProtocol() const override { return Protocol_; }
  std::unique_ptr<TCipherSuite> DeriveKeys(TCipherPart Part) override;
  void DeriveMasterSecret(const TBytes& PreMasterSecret, const TBytes& Seed,
                          const std::string& Label) override;
  void WriteFinished(THandshakeMessage& Message) override;
  void VerifyFinished(THandshakeMessage& Message) override;

 private:
  TScSSLProtocol Protocol_;
};

class TTls12HandshakeProtocol : public TTlsCustomHandshakeProtocol {
 public:
  TTls12HandshakeProtocol(THandshakeLayer& Layer, TScSSLConnectionEnd End)
      : TTlsCustomHandshakeProtocol(Layer, End, spTls12) {}
  void WriteSignatureAlgorithms(THandshakeMessage& Message) override;
  void ReadSignatureAlgorithms(THandshakeMessage& Message) override;
  void WriteCertificateVerify(THandshakeMessage& Message, TScCertificate* Certificate) override;
  bool CanAnswerCertificateRequest(TScCertificate& Certificate) override;
  void ReadCertificateVerify(THandshakeMessage& Message, TScCertificate* Certificate) override;
  void SignServerKeyExchange(THandshakeMessage& Message, TScCertificate* Certificate) override;
  void VerifyServerKeyExchange(THandshakeMessage& Message, TScCertificate* Certificate) override;
  const std::vector<TScSSLSignatureScheme>& PeerSchemes() const { return PeerSchemes_; }

 private:
  // The first scheme of the peer's list, in its order and stronger than
  // SHA-1, that the key of Certificate can make; ssNone when none is.
  TScSSLSignatureScheme RequestedScheme(TScCertificate& Certificate) const;
  std::vector<TScSSLSignatureScheme> PeerSchemes_;
};

class TTls13HandshakeProtocol : public THandshakeProtocolService {
 public:
  TTls13HandshakeProtocol(THandshakeLayer& Layer, TScSSLConnectionEnd End)
      : THandshakeProtocolService(Layer, End) {}
  TScSSLProtocol GetProtocol() const override { return spTls13; }
  void ReplaceTranscriptWithMessageHash() override;
  std::unique_ptr<TCipherSuite> DeriveKeys(TCipherPart Part) override;
  void SaveTranscriptHash() override;
  void DeriveEarlySecrets(const TBytes& Psk) override;
  void DeriveHandshakeSecrets(const TBytes& SharedSecret) override;
  void DeriveApplicationSecrets() override;
  void DeriveResumptionSecret() override;
  void UpdateClientTrafficSecret() override;
  void UpdateServerTrafficSecret() override;
  void DeriveMasterSecret(const TBytes&, const TBytes&, const std::string&) override {}
  void WriteCertificateRequest(THandshakeMessage& Message,
                               const TScDistinguishedNameList* Authorities) override;
  std::unique_ptr<TScDistinguishedNameList> ReadCertificateRequest(
      THandshakeMessage& Message) override;
  void WriteCertificate(THandshakeMessage& Message,
                        const std::vector<TScCertificate*>* Certificates) override;
  void ReadCertificate(THandshakeMessage& Message,
                       std::vector<std::unique_ptr<TScCertificate>>& Certificates) override;
  void WriteCertificateVerify(THandshakeMessage& Message, TScCertificate* Certificate) override;
  bool CanAnswerCertificateRequest(TScCertificate& Certificate) override;
  void ReadCertificateVerify(THandshakeMessage& Message, TScCertificate* Certificate) override;
  // The extensions after one certificate of the list: a well-formed block,
  // each type once (else decode_error), and only what this end asked for
  // (else unsupported_extension).
  void ReadCertificateEntryExtensions(THandshakeMessage& Message);
  void WriteFinished(THandshakeMessage& Message) override;
  void VerifyFinished(THandshakeMessage& Message) override;
  TTls13KeySchedule& Schedule();

 private:
  TBytes SignedContent(TScSSLConnectionEnd Signer);
  std::unique_ptr<TTls13KeySchedule> Schedule_;
  TBytes SavedTranscriptHash_;
  TBytes LocalRequestContext_;
  TBytes RemoteRequestContext_;
  // The signature schemes of the last CertificateRequest received, in the
  // server's order; null before one.
  std::unique_ptr<TTLSSignatureAlgorithmsExtension> RequestedSchemes_;
};

// The elliptic-curve shared secret of Local's private key and the peer's
// point: the x coordinate padded to the field size, or the 32 X25519 bytes.
// A point at infinity or an all-zero X25519 result raises
// seIllegalKeyShareParameters.
TBytes ECSharedSecret(TScKey& Local, const TScCustomECPoint& Remote);
// Remote^Private mod Prime padded to Prime's length; a remote value outside
// 2 .. p - 2 raises seWrongExtensionData.
TBytes FFDHSharedSecret(const TBigInteger& Remote, const TBigInteger& Private,
                        const TBigInteger& Prime);

// The side-independent half of a handshake driver.
class THandshakeLayer {
 public:
  THandshakeLayer(TRecordLayer& RecordLayer, TScSecurityOptions& Options);
  virtual ~THandshakeLayer();
  THandshakeLayer(const THandshakeLayer&) = delete;
  THandshakeLayer& operator=(const THandshakeLayer&) = delete;

  virtual void Reset();
  virtual void ClearSecrets();
  virtual void StartHandshake() = 0;
  virtual void Renegotiate() = 0;
  virtual void ProcessHandshakeMessage(THandshakeMessage& Message) = 0;
  virtual void AfterMessage(TScHandshakeType ReceivedType) = 0;

  void SetProtocol(TScSSLProtocol Protocol);
  void SetProtocolService(std::unique_ptr<THandshakeProtocolService> Service);
  TScSSLProtocol GetProtocol() const { return Service_->GetProtocol(); }
  THandshakeProtocolService& Service() { return *Service_; }
  void UpdateCipher(TCipherPart Part);

  TScSSLStatus ProcessHandshakeRecord(const uint8_t* Data, int32_t Count);
  TScSSLStatus ProcessChangeCipherSpec(const uint8_t* Data, int32_t Count);
  TScSSLStatus ProcessAlert(const uint8_t* Data, int32_t Count);

  void SendChangeCipherSpec();
  void SendFinished();
  void SendCertificate(const std::vector<TScCertificate*>* Certificates);
  void SendCertificateVerify(TScCertificate* Certificate);
  // Sends the outgoing message after its header, entering it into the transcript.
  void SendMessage(bool AddToTranscript = true);
  void ProcessCertificate(THandshakeMessage& Message);
  // The client presents no certificate (an empty Certificate message, or
  // SSL 3.0's no_certificate alert): the application decides whether the
  // handshake goes on without one.
  void AcceptNoPeerCertificate();
  // The findings of the trust checks on the peer's chain (leaf first);
  // with RevocationWithheld, its revocation lists are not looked up yet
  // (TScTLSCertificateChain::Verify).
  TScCertificateStatusSet VerifyCertificateChain(std::vector<TScCertificate*>& Chain,
                                                 bool* RevocationWithheld = nullptr);
  // Whether the options take the peer's chain (leaf first): seSuccess, also
  // when they ask for no check, else the error of the heaviest finding.
  // With RevocationWithheld, as VerifyCertificateChain; when it is set, the
  // result is no verdict.
  TScErrorCode JudgePeerChain(std::vector<TScCertificate*>& Chain, bool* RevocationWithheld = nullptr);
  // Reads the peer's CertificateVerify, which proves it holds its
  // certificate's key, then judges its chain with the revocation lists.
  void VerifyCertificateVerify(THandshakeMessage& Message);
  // Once the peer proved it holds its certificate's key (its signature
  // over the key exchange or the transcript, or its Finished under RSA key
  // transport): judges its chain again, now looking up the revocation
  // lists its certificates name, when the Certificate message withheld
  // them; refuses the peer as ProcessCertificate does. Nothing otherwise.
  void JudgeWithheldRevocation();
  // A verdict on the peer's chain reached before its Certificate message
  // (the server chain a kept session stands for, judged before the session
  // is offered): a Certificate message of the same handshake that brings
  // the same certificates, to be judged for the same use of the key, is
  // held to it, so that the chain is judged, and the application asked,
  // once. Each new hello forgets it.
  void KeepChainVerdict(const std::vector<TBytes>& Chain, TScErrorCode Verdict);
  void ForgetChainVerdict();
  // Mine checks the peer's renegotiation_info; a value that does not fit
  // (not empty in a first handshake, not the last Finished data in a
  // renegotiation) is a handshake_failure (RFC 5746 3.4 to 3.7).
  void CheckRenegotiationInfo(TTLSRenegotiationIndicationExtension& Mine,
                              const TTLSRenegotiationIndicationExtension& Received);

  [[noreturn]] void RaiseAlert(TScAlertDescription Description, TScErrorCode ErrorCode);
  // The same, raising Cause's code with its message as it was filled in.
  [[noreturn]] void RaiseAlert(TScAlertDescription Description, const EScError& Cause);

 private:
  // Sends the alert as a fatal one (errors ignored).
  void SendAlertFor(TScAlertDescription Description);

 public:
  // Sends an alert and nothing else (warnings such as no_renegotiation).
  void SendAlert(TScAlertLevel Level, TScAlertDescription Description);
  // SSL 3.0's no_certificate warning (41): the answer of a client that has
  // no certificate to present to a certificate request. Later versions
  // answer with an empty Certificate message and define no such alert.
  static constexpr uint8_t NoCertificateAlertCode = 41;
  void SendNoCertificateAlert();
  void SendCloseNotify();
  // Called before a record of another type than handshake is taken: in TLS
  // 1.3 a handshake message split over records has nothing between its
  // parts (RFC 8446 5.1), else unexpected_message. While the version is
  // open the record is remembered, and the hello it came into refused once
  // it turns out to bring TLS 1.3.
  void CheckNoMessageBegun();
  // Early data this side did not accept (RFC 8446 4.2.10): a record of it is
  // skipped, its bytes counted against a budget, while the budget lasts and
  // until the first record this side can read.
  bool SkipEarlyData(int32_t RecordLength);
  bool SkippingEarlyData() const { return SkippingEarlyData_; }
  void EndEarlyData() {
    EarlyDataBudget_ = 0;
    SkippingEarlyData_ = false;
  }
  void RequestKeyUpdate();
  void SendKeyUpdate(TScKeyUpdateRequest Request);
  void ProcessKeyUpdate(THandshakeMessage& Message);

  bool GetNegotiating() const { return Negotiating_; }
  void SetNegotiating(bool Value);
  // Whether a record of application data may come now: outside a
  // handshake, and in a renegotiation before TLS 1.3 until the peer's
  // ChangeCipherSpec. Records of different types may interleave (RFC 5246
  // 6.2.1), and until then the peer protects its data with the keys of the
  // session in use. In a first handshake none may come, nor between the
  // peer's change of keys and its Finished.
  bool AcceptsApplicationData() const;
  TScCertificate* GetLocalCertificate() const;
  bool IsPostHandshakeAuth() const;
  std::string GetServerName() const;
  static TBytes GetUnixTimeBytes();
  void ClearTranscript() { Service_->Clear(); }

  TScSecurityOptions& Options() { return Options_; }
  TRecordLayer& RecordLayer() { return RecordLayer_; }
  TScSSLSessionInfo& SessionInfo() { return SessionInfo_; }
  TScCertificate* PeerCertificate() const { return PeerCertificate_.get(); }
  TScHandshakeType State() const { return State_; }
  const TBytes& Randoms() const { return Randoms_; }
  bool Abbreviated() const { return Abbreviated_; }
  bool ExtendedMasterSecret() const { return ExtendedMasterSecret_; }
  // The certificates this side presents; the list owns the certificates the
  // certificate event put there.
  TScCertificateList& LocalCertificateList() { return LocalCertificates_; }
  std::vector<TScCertificate*> LocalCertificates();

 protected:
  THandshakeMessage Out_;
  TScHandshakeType State_ = htNothing;
  TBytes Randoms_;
  bool VersionFixed_ = false;
  bool FinishedSent_ = false;
  bool Abbreviated_ = false;
  bool ExtendedMasterSecret_ = false;
  bool PeerRequestedUpdate_ = false;
  bool UpdatePending_ = false;
  bool ChangeCipherSpecSent_ = false;
  // A handshake of this connection has completed; before that, what the
  // shared extension lists hold of an earlier connection does not count.
  bool Established_ = false;
  // When the handshake under way began: the options' time-out from then is
  // what its certificate checks may spend on fetching lists.
  std::chrono::steady_clock::time_point NegotiationStart_ = std::chrono::steady_clock::now();
  // Warning alerts received during the current handshake: a peer may not
  // keep a handshake going on them alone.
  int32_t HandshakeWarnings_ = 0;
  // Early data offered and refused is being skipped; bytes of it, record
  // headers included, that may still be skipped.
  bool SkippingEarlyData_ = false;
  int32_t EarlyDataBudget_ = 0;
  std::unique_ptr<TCipherSuite> PendingKeys_;
  std::unique_ptr<TScCertificate> PeerCertificate_;
  std::vector<std::unique_ptr<TScCertificate>> PeerChain_;  // the rest, in the order received
  // The peer's chain held up to revocation, which waits for its key to be
  // proved (JudgeWithheldRevocation).
  bool RevocationWithheld_ = false;
  // The last CertificateRequest was answered with no certificate because
  // the local one fits none of its certificate types or signature schemes;
  // a failure alert from the peer then says so.
  bool LocalCertificateWithheld_ = false;

 private:
  // The use the peer's end certificate must allow under the current suite.
  TScKeyUsageFlag PeerKeyUsageWanted();
  // Whether Chain is the one a kept verdict was reached on; Verdict is then
  // that verdict, which is used up.
  bool TakeKeptVerdict(const std::vector<TBytes>& Chain, TScErrorCode& Verdict);

  std::vector<TBytes> VerdictChain_;
  TScErrorCode Verdict_ = seSuccess;
  TScKeyUsageFlag VerdictKeyUsage_ = kfDigitalSignature;
  bool HasVerdict_ = false;
  void InstallPendingKeys(TCipherPart Part);

  TRecordLayer& RecordLayer_;
  TScSecurityOptions& Options_;
  std::unique_ptr<THandshakeProtocolService> Service_;
  std::mutex StateLock_;
  TBytes Partial_;
  // A record of another type came between the pieces of the message held
  // in Partial_ before its version was known.
  bool RecordBetweenPieces_ = false;
  int32_t BytesAfterMessage_ = 0;
  // Read by the thread that writes while a receive thread processes the
  // peer's records (an alert ends the negotiation).
  std::atomic<bool> Negotiating_{true};
  // The peer's ChangeCipherSpec of the handshake under way was processed.
  bool PeerChangedCipher_ = false;
  TScSSLSessionInfo SessionInfo_;
  TScCertificateList LocalCertificates_{nullptr};
};

class TReceiveBuffer;

using THandshakeLayerFactory =
    std::function<std::unique_ptr<THandshakeLayer>(TRecordLayer&, TScSecurityOptions&)>;

// Protects outgoing data into records queued for the transport, and decodes
// and dispatches received records.
class TRecordLayer {
 public:
  TRecordLayer(TScSecurityOptions& Options, THandshakeLayerFactory Factory);
  ~TRecordLayer();
  TRecordLayer(const TRecordLayer&) = delete;
  TRecordLayer& operator=(const TRecordLayer&) = delete;

  void SetWriteCipher(const Ref<TSymmetricAlgorithm>& Cipher, const TBytes& IV,
                      const Ref<THMAC>& Mac);
  void SetReadCipher(const Ref<TSymmetricAlgorithm>& Cipher, const TBytes& IV,
                     const Ref<THMAC>& Mac);
  void SendData(const uint8_t* Data, int32_t Count, TScContentType ContentType);
  void SendHandshakeMessage(const THandshakeMessage& Message);
  TScSSLStatus ProcessRecords(TRecordMessage& Records, TReceiveBuffer& Received,
                              int32_t& NeedCount);
  void StartHandshake();
  void Renegotiate();
  void Shutdown();
  void Reset();
  bool GetNegotiating() const { return Handshake_->GetNegotiating(); }
  void SetNegotiating(bool Value) { Handshake_->SetNegotiating(Value); }
  // Waits until no handshake is running; false after Milliseconds.
  bool WaitHandshakeDone(int32_t Milliseconds);
  void SignalHandshakeDone(bool Done);

  // Takes every queued outgoing byte.
  TBytes TakeOutgoing();
  std::recursive_mutex& WriteLock() { return WriteLock_; }
  std::recursive_mutex& SendLock() { return SendLock_; }
  THandshakeLayer& Handshake() { return *Handshake_; }
  TScSecurityOptions& Options() { return Options_; }
  int32_t MaxFragmentLength() const { return MaxFragment_; }
  // A negotiated max_fragment_length binds both directions (RFC 6066 4).
  void SetMaxFragmentLength(int32_t Value) { MaxFragment_ = ReceiveFragment_ = Value; }
  // A record_size_limit binds only what is sent to the peer that announced
  // it (RFC 8449 4); what it sends stays within this side's own limit.
  void SetSendFragmentLength(int32_t Value) { MaxFragment_ = Value; }
  bool WriteProtected() const { return Write_ && Write_->Protected(); }
  bool WriteIsCBC() const { return WriteCBC_; }
  uint64_t WriteSequence() const { return Write_ ? Write_->SequenceNumber() : 0; }
  uint64_t ReadSequence() const { return Read_ ? Read_->SequenceNumber() : 0; }

 private:
  TScSecurityOptions& Options_;
  THandshakeLayerFactory Factory_;
  std::unique_ptr<TRecordProtection> Write_;
  std::unique_ptr<TRecordProtection> Read_;
  bool WriteCBC_ = false;
  std::unique_ptr<THandshakeLayer> Handshake_;
  std::recursive_mutex WriteLock_;
  std::recursive_mutex SendLock_;
  std::mutex OutLock_;
  TBytes Outgoing_;
  std::mutex DoneLock_;
  std::condition_variable DoneEvent_;
  bool Done_ = false;
  int32_t MaxFragment_ = ax::MaxFragmentLength;
  int32_t ReceiveFragment_ = ax::MaxFragmentLength;
};

// Decrypted application data waiting for the reader.
class TReceiveBuffer {
 public:
  TReceiveBuffer() = default;
  // What nobody read is zeroed before its memory is freed.
  ~TReceiveBuffer();
  TReceiveBuffer(const TReceiveBuffer&) = delete;
  TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;
  // Appends the bytes and fires the data-arrived event, which a closed
  // buffer no longer does.
  void Write(const uint8_t* Buffer, int32_t Count);
  // Up to Count bytes without waiting; a null Buffer discards them.
  int32_t Read(uint8_t* Buffer, int32_t Count);
  // Moves every buffered byte into Stream, in pieces of at most one block;
  // each piece leaves the buffer once Stream took it whole, so a failing
  // stream (its exception passes on) keeps what it did not take. Returns
  // the number of bytes moved.
  size_t ReadToStream(TStream& Stream);
  // Waits until Count bytes are buffered: false after Timeout milliseconds
  // (seConnectionTimeout) or when the buffer closed (seSocketClosed).
  bool WaitForData(int32_t Count, int32_t Timeout, TScErrorCode& ErrorCode) {
    return Wait(Count, Timeout, ErrorCode, false);
  }
  // WaitForData that WakeWaiters also ends, as a time-out.
  bool WaitForDataOrWake(int32_t Count, int32_t Timeout, TScErrorCode& ErrorCode) {
    return Wait(Count, Timeout, ErrorCode, true);
  }
  bool WaitForData(int32_t Count, int32_t Timeout) {
    TScErrorCode Code;
    return WaitForData(Count, Timeout, Code);
  }
  // The bytes buffered: more than 2 GiB may wait for a slow reader.
  size_t GetAvailable();
  // seNotEnoughData for an Index not below GetAvailable.
  uint8_t PeekByte(size_t Index);
  // The offset of the first Value at or after Start, -1 when none.
  ptrdiff_t IndexOf(uint8_t Value, size_t Start);
  void Close();
  // Ends every WaitForDataOrWake running now as a time-out
  // (seConnectionTimeout), so that its caller looks again at what bounds it
  // (a read deadline set meanwhile).
  void WakeWaiters();
  void SetOnDataArrived(std::function<void()> Method);

 private:
  bool Wait(int32_t Count, int32_t Timeout, TScErrorCode& ErrorCode, bool Wakeable);
  std::mutex Lock_;
  std::condition_variable Event_;
  std::deque<uint8_t> Data_;
  bool Closed_ = false;
  // Counts WakeWaiters calls: a wait that sees it change ends.
  uint64_t Wakes_ = 0;
  std::mutex CallbackLock_;
  std::function<void()> OnDataArrived_;
};

// One TLS session over the owner's send, receive and close callbacks.
// A read that waited its whole time-out: a transport failure of the socket
// kind, with the HTTP-like code 503 that callers test for.
constexpr int32_t ReadTimedOutCode = 503;
[[noreturn]] void ThrowReadTimedOut(int32_t Milliseconds);
// The transport ended inside a record: the peer's data were cut short,
// which no reader may take for their end (a close without close_notify
// between records stays the end of the data).
EScError TruncatedRecordError();

class TSecureController {
 public:
  using TSendFunc = std::function<void(const uint8_t* Buffer, int32_t Count)>;
  // Reads up to Count bytes; 0 or less when the transport closed.
  using TReceiveFunc = std::function<int32_t(uint8_t* Buffer, int32_t Count)>;
  using TCloseFunc = std::function<void()>;

  TSecureController(TScSecurityOptions& Options, THandshakeLayerFactory Factory);
  // The client or server layer by the options' connection end.
  explicit TSecureController(TScSecurityOptions& Options);
  virtual ~TSecureController();
  TSecureController(const TSecureController&) = delete;
  TSecureController& operator=(const TSecureController&) = delete;

  TSendFunc OnSend;
  TReceiveFunc OnReceive;
  TCloseFunc OnClose;

  virtual void Negotiate();
  void Restart();
  int32_t Send(const uint8_t* Buffer, int32_t Count);
  // Blocks until some plaintext is there; 0 once the peer closed (a reset
  // or a record cut short raise instead).
  int32_t Receive(uint8_t* Buffer, int32_t Count);
  bool WaitForData(int32_t Count, int32_t Timeout) { return Received_.WaitForData(Count, Timeout); }
  size_t GetAvailable() { return Received_.GetAvailable(); }
  // No read waits past Deadline, however the peer spreads its bytes
  // (time_point::max(): no deadline); passing it raises seConnectionTimeout.
  // A read already waiting, from any thread, is held to the new deadline.
  void SetReadDeadline(std::chrono::steady_clock::time_point Deadline);
  // Whether OnReceive's waits end at ReadDeadlineLeft on the reading thread
  // (the library's own socket transport): only then does a failed write read
  // the peer's last records itself, since a caller's receive function may
  // wait for a silent peer without bound.
  void SetReceiveKeepsDeadline(bool Keeps) { ReceiveKeepsDeadline_ = Keeps; }
  // Milliseconds left before the read deadline: INT64_MAX without one, 0 or
  // less once it has passed.
  int64_t ReadDeadlineLeft() const;
  void Renegotiate();
  void Shutdown();
  // Ends the session once; E (may be null) is kept and raised to the next
  // caller by CheckException.
  void Close(std::exception_ptr E = nullptr);
  void Disconnect();
  void CheckException();
  // A failure is kept that the next call will raise.
  bool HasStoredException();
  bool Closed();
  TScCertificate* GetRemoteCertificate() { return Records_->Handshake().PeerCertificate(); }
  TScSSLSessionInfo& GetSessionInfo() { return Records_->Handshake().SessionInfo(); }
  TRecordLayer& RecordLayer() { return *Records_; }
  TReceiveBuffer& ReceiveBuffer() { return Received_; }
  // Hands the bytes of a transport read to the record processing (for
  // owners that receive on their own thread); answers the last status.
  TScSSLStatus ProcessIncoming(const uint8_t* Data, int32_t Count);
  // Whether received bytes wait that no record processing has taken yet
  // (as after a close_notify, which ends the processing).
  bool HasUnprocessedBytes() const { return Incoming_.DataEnd > Incoming_.ReadOffset; }

  // Sends what the record layer has encoded; a failure closes the session
  // and waits for the next caller. With PeerClosed (the peer's close_notify
  // was processed) a failure only closes it: the peer's data ended cleanly,
  // and a peer gone before this side's answer is no failure of the reader.
  void FlushOutgoing(bool PeerClosed = false);

 protected:
  // Sends what the record layer has encoded; answers the transport's
  // failure, the session left as it is.
  std::exception_ptr SendOutgoing();
  // Ends the session after Failure, a failed write of application data. A
  // peer that ends the connection may have said why first (a fatal alert:
  // a certificate it requires was not given, say): what it sent before it
  // went is read, so that the error raised is its alert rather than the
  // write that found the connection gone. The read is bounded: in the
  // background read mode the background reader is waited for a short while
  // (never from its own thread); in the synchronous mode this thread reads,
  // unless another is reading already or the transport's reads do not keep
  // the deadline (SetReceiveKeepsDeadline), a few records for a short while.
  void CloseAfterSendFailure(std::exception_ptr Failure);
  void ReadPeerFarewell(int32_t Milliseconds);
  void HandshakeLoop();
  void EndAfterPeerClosed();
  int32_t DeliverBeforeFailure(uint8_t* Buffer, int32_t Count, std::exception_ptr Failure);
  void ReceiveFromTransport(int32_t MinCount);
  // Reads the transport for more records when none has begun to arrive;
  // false when it ended there, between records.
  bool ReceiveNextRecords();
  // In the background read mode, waits for plaintext until the read
  // time-out has passed without the transport delivering a byte since
  // Start (a time-out of 0 or below waits without limit), or the read
  // deadline has passed. False when the session closed instead.
  bool WaitForReceived(int64_t Start);
  TScSSLStatus ProcessReceived();
  TScSSLStatus ProcessAndFlush();
  // In synchronous mode, moves a running handshake on until it is done:
  // reads and processes records itself when no other thread is reading,
  // otherwise waits for that reader. seTimeoutSession after Milliseconds.
  void DriveHandshake(int32_t Milliseconds);

  TScSecurityOptions& Options_;
  TRecordMessage Incoming_;
  std::unique_ptr<TRecordLayer> Records_;
  TReceiveBuffer Received_;
  std::mutex Lock_;
  bool Closed_ = false;
  // The peer's close_notify was processed (possibly with the records that
  // ended the handshake): no data follows it.
  std::atomic<bool> PeerClosed_{false};
  std::exception_ptr Stored_;
  // Steady-clock milliseconds of the last bytes handed to ProcessIncoming:
  // the background read time-out counts from them.
  std::atomic<int64_t> LastIncoming_{0};
  // Steady-clock milliseconds of the read deadline; INT64_MAX: none.
  std::atomic<int64_t> ReadDeadline_{INT64_MAX};
  std::atomic<bool> ReceiveKeepsDeadline_{false};
  // Held by whichever application thread reads records in synchronous mode.
  std::mutex ReadLock_;
};

// The layer factory of the options' connection end.
THandshakeLayerFactory DefaultHandshakeLayerFactory();

}  // namespace ax
