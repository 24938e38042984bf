// The client end of the handshake, SSL 3.0 excepted: TLS 1.0 to 1.3 with
// RSA, DHE and ECDHE key exchange and TLS 1.3 key shares.
#pragma once

#include <optional>

#include "security/tls/ScLayers.h"

namespace ax {

// Suite kinds by their key exchange.
enum TScKeyExchangeKind : uint8_t { kekAnonymous, kekRSA, kekDHE, kekECDHE, kekTls13 };
TScKeyExchangeKind KeyExchangeKind(TScSSLCipherAlgorithm Suite);
// The key kind a suite's server certificate must hold (aaRSA for RSA, DHE
// and ECDHE_RSA suites, aaEC for ECDHE_ECDSA); false for anonymous and TLS
// 1.3 suites, which bind no key kind.
bool SuiteKeyAlgorithm(TScSSLCipherAlgorithm Suite, TScAsymmetricAlgorithm& Algorithm);

// Whether Suite may run under Protocol: its table row allows it, TLS 1.3
// suites only in TLS 1.3, and AEAD or SHA-2 suites never below TLS 1.2.
bool SuiteUsableIn(TScSSLCipherAlgorithm Suite, TScSSLProtocol Protocol);

// The versions of Protocols a client can offer with Suites: those under
// which at least one of the suites may run. A version without a suite of
// its own is not offered: a server choosing it would find no suite to share.
TScSSLProtocols OfferableProtocols(const TScSSLProtocols& Protocols, const TScSSLCipherAlgorithmArray& Suites);
// OfferableProtocols; EScError seInvalidCipherAlgorithm, with the reason in
// its text, when that is empty: no hello can be made.
TScSSLProtocols CheckOfferableProtocols(const TScSSLProtocols& Protocols, const TScSSLCipherAlgorithmArray& Suites);

// The protocol of a hello's version bytes (major * 10 + minor: above 32 is
// TLS 1.2, then TLS 1.1, 1.0, SSL 3.0).
TScSSLProtocol ProtocolOfVersion(uint8_t Major, uint8_t Minor);
// A private exponent for a finite-field exchange over P: 64 random bytes
// below 2048 bits of P, 128 from there on, never starting with a zero byte.
TBigInteger DrawDHPrivate(const TBigInteger& P);

class TClientHandshakeLayer : public THandshakeLayer {
 public:
  TClientHandshakeLayer(TRecordLayer& RecordLayer, TScSecurityOptions& Options);
  ~TClientHandshakeLayer() override;

  void ClearSecrets() override;
  void StartHandshake() override;
  void Renegotiate() override;
  void ProcessHandshakeMessage(THandshakeMessage& Message) override;
  void AfterMessage(TScHandshakeType ReceivedType) override;

 private:
  void PrepareDefaultExtensions();
  void ProcessServerHello(THandshakeMessage& Message);
  void ProcessServerKeyExchange(THandshakeMessage& Message);
  void ProcessCertificateRequest(THandshakeMessage& Message);
  void ProcessEncryptedExtensions(THandshakeMessage& Message);
  // Refuses an extension of the server's that was not offered or that does
  // not belong in Message of a handshake of Protocol, with the alert for each.
  void CheckServerExtension(TTLSHelloExtension& E, TScExtensionMessage Message,
                            TScSSLProtocol Protocol);
  void ApplyFragmentExtensions(TTLSHelloExtension& E);
  void AdjustKeyShare();
  void CompleteKeyShare();
  void SendClientKeyExchange();
  // The certificates that answer a CertificateRequest: the application's,
  // or none when the first, the signing one, has a key that can make no
  // signature the server named; the server then decides whether to go on
  // without a client certificate.
  std::vector<TScCertificate*> CertificatesToPresent();
  // Certificate and, with a certificate to present, CertificateVerify.
  void SendClientAuthentication(bool Requested);
  // A TLS 1.3 CertificateRequest after the handshake: answered over the
  // handshake's transcript with the request and the answer added, which
  // are dropped again afterwards so that the next request starts alike.
  void AnswerPostHandshakeRequest();
  bool Accepts(TScHandshakeType Type) const;

  bool HelloRetryRequestReceived_ = false;
  bool CertificateRequested_ = false;
  bool HelloRequested_ = false;
  bool ServerKeyExchangeSeen_ = false;
  bool SizeExtensionAccepted_ = false;
  std::unique_ptr<TBigInteger> DHP_;
  std::unique_ptr<TBigInteger> DHG_;
  std::unique_ptr<TBigInteger> DHYs_;
  // A TLS 1.0 to 1.2 ticket, kept in the session for the next connection.
  void ReadLegacySessionTicket(THandshakeMessage& Message);
  void ReadNewSessionTicket(THandshakeMessage& Message);
  // Whether the kept session is one a handshake could have made and its
  // server certificates would be taken now (the name asked for, the trust of
  // these options).
  bool KeptSessionHolds();
  // Whether the kept session's protocol and suite are among those the
  // options enable: a session never widens what the connection may use.
  bool KeptSessionWithinSettings();
  std::unique_ptr<TScKey> ECKey_;
  // The pre-shared key of the ticket this hello offers (empty when it offers
  // none), and the hash of the suite the ticket's session ran: a server may
  // take the key only with a suite of that hash.
  TBytes ResumptionPsk_;
  TScHashAlgorithm ResumptionHash_ = haSHA2_256;
  // The suites of the first hello, offered again in the one that answers a
  // retry request.
  std::vector<TScSSLCipherAlgorithm> FirstHelloSuites_;
  // The one version the last hello offered when it offered a single one (a
  // renegotiation), else none: the server's
  // answer and the RSA premaster are judged by what the hello offered, not
  // by everything the settings allow.
  std::optional<TScSSLProtocol> OnlyVersionOffered_;
  // The versions of the settings that the last first hello offered
  // (OfferableProtocols).
  TScSSLProtocols Offered_;
  // A kept session below TLS 1.3 that the last hello offered (by its id or
  // its ticket) beside everything the settings enable: a server that takes
  // it up answers with its protocol and suite.
  bool KeptSessionOffered_ = false;
  TScSSLProtocol KeptSessionProtocol_ = spTls12;
  TScSSLCipherAlgorithm KeptSessionSuite_ = caNone;
  bool VersionOffered(TScSSLProtocol V);
  // The post-handshake CertificateRequest being answered, with its header.
  TBytes PostHandshakeRequest_;
  std::unique_ptr<TScCustomECPoint> ServerPoint_;
};

}  // namespace ax
