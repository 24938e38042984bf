// The TLS settings a client publishes: the default suite list, the security
// switches of a client (four of them are the presence of a hello extension)
// and the option set the HTTP and WebSocket clients hand to their TLS client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "security/tls/ScSSLExtensions.h"
#include "security/tls/ScSSLTypes.h"
#include "security/tls/ScTLSCertificateChain.h"

namespace ax {

class TScCertificate;
class TScStorage;

// Appends the default suites: TLS 1.3, then ECDHE and DHE with AEAD
// ciphers, and unless SecureOnly the CBC suites and plain RSA key exchange.
void SetDefaultCipherSuites(TScSSLCipherSuites& Suites, bool SecureOnly);
// Whether Suites holds exactly that list, in that order.
bool IsDefaultCipherSuites(const TScSSLCipherSuites& Suites, bool SecureOnly);

// Called with the peer's certificate, the chain it was judged on and the
// findings, which it may change.
using TScRemoteCertificateValidationEvent =
    std::function<void(TObject* Sender, TScCertificate* RemoteCertificate,
                       const std::vector<TScCertificate*>& CertificateList,
                       TScCertificateStatusSet& Errors)>;

class TScSSLSecurityOptions {
 public:
  // Extensions is the client's list of hello extensions (not owned; null
  // raises seInvalidInputArgs). The defaults are applied at once.
  explicit TScSSLSecurityOptions(TTLSHelloExtensions* Extensions);
  TScSSLSecurityOptions(const TScSSLSecurityOptions&) = delete;
  TScSSLSecurityOptions& operator=(const TScSSLSecurityOptions&) = delete;

  // Copies the five extension switches through their setters, the ten
  // flags and the server name.
  void Assign(const TScSSLSecurityOptions& Source);

  bool AllowLoadCRLByHttp = true;
  bool DisableCRLValidation = false;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool IgnoreServerCertificateValidity = false;
  bool TrustSelfSignedCertificate = false;
  bool TrustServerCertificate = false;
  bool TrustStorageCertificates = false;
  bool UseClientInitiatedRenegotiation = false;
  // A TLS 1.2 or older server's HelloRequest is followed (a secure
  // renegotiation); without it the request is answered with the
  // no_renegotiation warning and the session goes on as it is.
  bool AllowRenegotiation = false;
  std::string ServerName;

  // Each is whether the list holds that extension; setting true adds it,
  // false removes it.
  bool GetUseExtendedMasterSecret() const;
  void SetUseExtendedMasterSecret(bool Value);
  bool GetUseSecureSessionResumption() const;
  void SetUseSecureSessionResumption(bool Value);
  bool GetUseSecureRenegotiation() const;
  void SetUseSecureRenegotiation(bool Value);
  bool GetUseSignatureAlgorithmsExtension() const;
  void SetUseSignatureAlgorithmsExtension(bool Value);
  // TLS 1.3 post-handshake authentication: the server may ask for the
  // client certificate at any time after the handshake, again and again.
  bool GetUsePostHandshakeAuth() const;
  void SetUsePostHandshakeAuth(bool Value);

 private:
  TTLSHelloExtensions* Extensions_;
};

class TScSSLClientOptions {
 public:
  TScSSLClientOptions();
  TScSSLClientOptions(const TScSSLClientOptions&) = delete;
  TScSSLClientOptions& operator=(const TScSSLClientOptions&) = delete;
  // Everything, the suites and the extension list deeply.
  void Assign(const TScSSLClientOptions& Source);

  TScSSLCipherSuites& CipherSuites() { return *CipherSuites_; }
  const TScSSLCipherSuites& CipherSuites() const { return *CipherSuites_; }
  TTLSHelloExtensions& HelloExtensions() { return HelloExtensions_; }
  const TTLSHelloExtensions& HelloExtensions() const { return HelloExtensions_; }

  TScSSLProtocols Protocols{spTls11, spTls12};
  TScStorage* Storage = nullptr;
  std::string ClientCertificateName;
  std::string CACertificateName;
  bool AllowLoadCRLByHttp = true;
  bool DisableCRLValidation = false;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool IgnoreServerCertificateValidity = false;
  bool TrustSelfSignedCertificate = false;
  bool TrustServerCertificate = false;
  bool TrustStorageCertificates = false;
  bool UseClientInitiatedRenegotiation = false;
  TScRemoteCertificateValidationEvent OnServerCertificateValidation;
  std::string ServerName;
  bool UseSecureSessionResumption = false;
  bool DisableInsertEmptyFragment = false;

 private:
  std::unique_ptr<TScSSLCipherSuites> CipherSuites_;
  TTLSHelloExtensions HelloExtensions_;
};

}  // namespace ax
