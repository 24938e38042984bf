// The server end of the handshake, SSL 3.0 excepted: TLS 1.0 to 1.3 with
// RSA, DHE and ECDHE key exchange and TLS 1.3 key shares.
#pragma once

#include <array>
#include "security/tls/ScClientHandshakeLayer.h"

namespace ax {

class TServerHandshakeLayer : public THandshakeLayer {
 public:
  TServerHandshakeLayer(TRecordLayer& RecordLayer, TScSecurityOptions& Options);
  ~TServerHandshakeLayer() override;

  void Reset() override;
  void ClearSecrets() override;
  void StartHandshake() override { throw EScError(seInvalidOperation); }
  void Renegotiate() override;
  void ProcessHandshakeMessage(THandshakeMessage& Message) override;
  void AfterMessage(TScHandshakeType ReceivedType) override;

  // The finite-field group of a DHE ServerKeyExchange for a client that
  // listed Groups (in its order): the first named finite-field group that
  // Allowed holds, with its RFC 7919 prime; the 2048-bit MODP prime when the
  // client names no finite-field group (RFC 7919 4); null when it names some
  // but none is allowed, so that no DHE suite may be chosen.
  static const TBigInteger* DHEPrime(const TTLSSupportedGroupsExtension* Groups, TScKExNamedGroupTypes Allowed);
  // The curve of an ECDHE exchange before TLS 1.3: the first elliptic-curve
  // group of Groups (the client's order) that Allowed holds. A client that
  // sent no supported_groups is taken to support the curves RFC 8422 5.1.1
  // names (secp256r1, secp384r1, secp521r1, x25519, tried in that order).
  // False when no curve is shared, so that no ECDHE suite may be chosen.
  static bool ChooseECGroup(const TTLSSupportedGroupsExtension* Groups, TScKExNamedGroupTypes Allowed,
                            TScKExNamedGroupType& Group);
  // The groups of Allowed that TLS 1.3 defines (RFC 8446 4.2.7): x25519,
  // the three NIST prime curves and the finite-field groups.
  static TScKExNamedGroupTypes Tls13Groups(TScKExNamedGroupTypes Allowed);
  // The pre-master secret of a DHE exchange: Yc^X mod P in its minimal
  // form (leading zero bytes dropped); Yc outside 2 .. P - 2 raises
  // seWrongExtensionData.
  static TBytes DHEPreMasterSecret(const TBigInteger& Yc, const TBigInteger& X,
                                   const TBigInteger& P);
  // The pre-master secret of an RSA exchange: the 48 bytes Encrypted
  // holds under Key (PKCS #1 v1.5) when they begin with Version, else 48
  // random bytes, and nothing tells which (RFC 5246 7.4.7.1).
  static TBytes RSAPreMasterSecret(TScKey& Key, const TBytes& Encrypted, const std::array<uint8_t, 2>& Version);

 private:
  bool Accepts(TScHandshakeType Type) const;
  bool CertificateRequested() const {
    return const_cast<TServerHandshakeLayer*>(this)->Options().RequestClientCertificate;
  }
  void ProcessClientHello(THandshakeMessage& Message);
  void ChooseSuite(const std::vector<TScSSLCipherAlgorithm>& ClientSuites);
  void ProcessClientKeyExchange(THandshakeMessage& Message);
  void SendServerHello();
  void SendServerKeyExchange();
  void SendFlight12();
  void SendFlight13();
  void LoadLocalCertificates();
  // Tries the client's ticket (TLS 1.2) or pre-shared keys (TLS 1.3);
  // true when a session was opened and, in TLS 1.3, its binder matched (over
  // the transcript so far and the hello) and, in the hello that answers a
  // retry request, its suite has the hash of the suite the request named.
  bool TryResumption(THandshakeMessage& Hello);
  void SendNewSessionTicket();

  bool HelloRetryRequestSent_ = false;
  // The suite codes of a TLS 1.3 hello, which the hello after a retry
  // request must offer again.
  std::vector<uint16_t> FirstHelloSuites_;
  // The server names of that hello, which the second one must name alike.
  std::vector<std::string> FirstHelloServerNames_;
  bool IgnoredHello_ = false;
  bool SentGroups_ = false;
  bool SentKeyShare_ = false;
  bool SentSignatureAlgorithms_ = false;
  TScSSLProtocol ClientProtocol_ = spTls12;
  std::array<uint8_t, 2> LegacyVersion_{3, 3};  // the hello's own version field (major, minor)
  TBytes PreMasterSecret_;
  TScSSLSessionInfo TicketSession_;
  TBytes ResumptionPsk_;
  std::unique_ptr<TBigInteger> DHP_;
  std::unique_ptr<TBigInteger> DHX_;
  std::unique_ptr<TScKey> ECKey_;
  // Chosen with the suite before TLS 1.3: the curve of an ECDHE exchange and
  // the prime of a DHE one (a shared constant, not owned).
  TScKExNamedGroupType ECGroup_ = kex_x25519;
  const TBigInteger* DHEGroupPrime_ = nullptr;
};

}  // namespace ax
