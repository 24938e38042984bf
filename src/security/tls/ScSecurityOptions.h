// The settings one TLS connection runs on. The options own nothing: the
// extension lists, certificates, storages and session they point to belong
// to whoever set them. A copy has its own suite array and shares the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "security/tls/ScSSLExtensions.h"
#include "security/tls/ScSessionTickets.h"
#include "security/keys/ScCRL.h"
#include "security/tls/ScTLSCertificateChain.h"

namespace ax {

class TScCertificate;
class TScCertificateList;
class TScStorage;
class TScDistinguishedNameList;

// The groups a server accepts by default: x25519, the larger prime and
// binary curves, and the five finite-field groups.
TScKExNamedGroupTypes DefaultNamedGroups();

// The longest ticket lifetime (seven days); longer settings are lowered.
constexpr int32_t MaxSessionTicketLifetime = 604800;

// The session tickets a client keeps from one server, the newest ones.
constexpr int32_t MaxKeptSessionTickets = 4;

// The largest Diffie-Hellman prime a client takes from a server, in bits:
// above the largest group in use (8,192 bits), as other clients bound it.
constexpr int32_t MaxDHPrimeBits = 10000;

struct TScSecurityOptions {
  TScSSLCipherAlgorithmArray CipherSuites;
  TScCompression Compression = csNone;
  TScSSLProtocols Protocols;
  TScSSLConnectionEnd ConnectionEnd = ceClient;
  std::function<void(const TScDistinguishedNameList* Acceptable, TScCertificateList* CertList)>
      OnCertificateRequest;
  std::function<void(bool& NeedVerify)> OnNeedVerifyCertificate;
  TScCertificate* CACertificate = nullptr;
  TScStorage* TrustedStorage = nullptr;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool IgnoreServerCertificateValidity = false;
  bool TrustSelfSignedCertificate = false;
  bool TrustServerCertificate = false;
  std::string ServerNameToVerify;
  // The use the peer's end certificate must allow, if it limits its key's
  // uses: signing, unless the client encrypts the premaster secret to the
  // server's key (RSA key transport). The handshake sets it before each
  // check of a chain.
  TScKeyUsageFlag PeerKeyUsage = kfDigitalSignature;
  bool SortCertificateChain = false;
  bool DisableInsertEmptyFragment = false;
  bool DisableCloseSocketOnShutdownAlert = false;
  bool AsyncReceive = false;
  bool AsyncNegotiate = false;
  int32_t MinDHKeyLength = 1024;  // bits
  bool UseClientInitiatedRenegotiation = false;
  int32_t Timeout = 0;  // milliseconds
  TScExtendedMasterSecretMode ExtendedMasterSecretMode = emsmAllow;
  TTLSHelloExtensions* ClientHelloExtensions = nullptr;
  TTLSHelloExtensions* ServerHelloExtensions = nullptr;
  TScSSLSessionInfo* SessionInfo = nullptr;
  bool AllowRenegotiation = false;
  int32_t RecordSizeLimit = 0;
  TScDistinguishedNameList* CertificateAuthorities = nullptr;
  bool RequestClientCertificate = false;
  int32_t SessionTicketLifetime = 600;  // seconds
  int32_t SessionTicketCount = 0;
  TScKExNamedGroupTypes NamedGroups = DefaultNamedGroups();
  std::function<void(bool& Cancel)> AfterClientHelloMessage;
  // Called last by the chain check with the peer's leaf, the chain it was
  // judged on and the findings, which it may change.
  std::function<void(TScCertificate* Leaf, const std::vector<TScCertificate*>& Chain,
                     TScCertificateStatusSet& Status)>
      OnRemoteCertificateValidation;
  // Where the chain check gets the revocation lists of a certificate's
  // distribution points; unassigned, revocation is not checked.
  TScObtainCRLEvent OnObtainCRL;
  // Server: the application's making and opening of session tickets.
  TScTicketEvents TicketEvents;

  void SetCipherSuites(const TScSSLCipherAlgorithmArray& Suites) { CipherSuites = Suites; }
  // The ticket lifetime in force: at most seven days.
  int32_t EffectiveSessionTicketLifetime() const {
    return SessionTicketLifetime > MaxSessionTicketLifetime ? MaxSessionTicketLifetime
                                                            : SessionTicketLifetime;
  }
};

// A timeout in seconds as the milliseconds the options hold, at most
// 2,147,483,647.
int32_t TimeoutSecondsToMilliseconds(int64_t Seconds);

}  // namespace ax
