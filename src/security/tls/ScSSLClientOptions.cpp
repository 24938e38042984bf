/*
 * Builds the default cipher-suite list and backs the TLS security and client option sets. The
 * security options keep no flags of their own for hello extensions: each Use getter reports
 * whether an extension of that type is in the list given to the constructor, and each setter adds
 * or removes it, so flag and list cannot disagree. The client options start with the full default
 * suite list, and their Assign copies every setting field by field.
 */
#include "security/tls/ScSSLClientOptions.h"

#include "crypto/ScConsts.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScKey.h"

namespace ax {

namespace {

// Preference order: TLS 1.3; forward-secret AEAD; then, unless only the
// secure ones are asked for, forward-secret CBC (SHA-1 pair before SHA-2
// pair, 256 before 128, then 3DES) and plain RSA key exchange.
constexpr TScSSLCipherAlgorithm SecureSuites[] = {
    caAES_256_GCM_SHA384,
    caAES_128_GCM_SHA256,
    caCHACHA20_POLY1305_SHA256,
    caECDHE_RSA_AES_256_GCM_SHA384,
    caECDHE_RSA_AES_128_GCM_SHA256,
    caECDHE_RSA_CHACHA20_POLY1305_SHA256,
    caECDHE_ECDSA_AES_256_GCM_SHA384,
    caECDHE_ECDSA_AES_128_GCM_SHA256,
    caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
    caDHE_RSA_AES_256_GCM_SHA384,
    caDHE_RSA_AES_128_GCM_SHA256,
};
// Appended after SecureSuites only when SecureOnly is false.
constexpr TScSSLCipherAlgorithm OtherSuites[] = {
    caECDHE_RSA_AES_256_CBC_SHA,      caECDHE_RSA_AES_128_CBC_SHA,
    caECDHE_RSA_AES_256_CBC_SHA384,   caECDHE_RSA_AES_128_CBC_SHA256,
    caECDHE_RSA_3DES_168_CBC_SHA,     caECDHE_ECDSA_AES_256_CBC_SHA,
    caECDHE_ECDSA_AES_128_CBC_SHA,    caECDHE_ECDSA_AES_256_CBC_SHA384,
    caECDHE_ECDSA_AES_128_CBC_SHA256, caECDHE_ECDSA_3DES_168_CBC_SHA,
    caDHE_RSA_AES_256_CBC_SHA,        caDHE_RSA_AES_128_CBC_SHA,
    caDHE_RSA_AES_256_CBC_SHA256,     caDHE_RSA_AES_128_CBC_SHA256,
    caDHE_RSA_3DES_168_CBC_SHA,       caRSA_AES_256_GCM_SHA384,
    caRSA_AES_128_GCM_SHA256,         caRSA_AES_256_CBC_SHA,
    caRSA_AES_128_CBC_SHA,            caRSA_AES_256_CBC_SHA256,
    caRSA_AES_128_CBC_SHA256,         caRSA_3DES_168_CBC_SHA,
};

// With SecureOnly true the result holds the 11 SecureSuites entries; with false it holds those 11
// followed by the 22 OtherSuites entries, 33 in all, in the order the arrays stand.
TScSSLCipherAlgorithmArray DefaultSuites(bool SecureOnly) {
  TScSSLCipherAlgorithmArray R;
  R.reserve(std::size(SecureSuites) + std::size(OtherSuites));
  for (TScSSLCipherAlgorithm A : SecureSuites) R.push_back(A);
  if (!SecureOnly)
    for (TScSSLCipherAlgorithm A : OtherSuites) R.push_back(A);
  return R;
}

template <class T>
bool Has(const TTLSHelloExtensions* List) {
  return List->Find<T>() != nullptr;
}

template <class T>
void Switch(TTLSHelloExtensions* List, bool Value) {
  if (Value)
    List->FindOrCreate<T>();
  else
    List->Remove<T>();
}

}  // namespace

// One BeginUpdate/EndUpdate pair wraps all the additions; the set is not cleared here, so whatever
// it held before stays.
void SetDefaultCipherSuites(TScSSLCipherSuites& Suites, bool SecureOnly) {
  Suites.BeginUpdate();
  for (TScSSLCipherAlgorithm A : DefaultSuites(SecureOnly)) Suites.AddSuite(A);
  Suites.EndUpdate();
}

// The set counts as default only when its array equals a freshly built list for the same
// SecureOnly, so a set built with the other SecureOnly value is not default.
bool IsDefaultCipherSuites(const TScSSLCipherSuites& Suites, bool SecureOnly) {
  return Suites.ToArray() == DefaultSuites(SecureOnly);
}

TScSSLSecurityOptions::TScSSLSecurityOptions(TTLSHelloExtensions* Extensions)
    : Extensions_(Extensions) {
  // Checked before the setters below, which all dereference Extensions_.
  if (!Extensions_) throw EScError(seInvalidInputArgs);
  // Defaults: extended master secret, secure renegotiation and signature algorithms on, session
  // tickets off; post-handshake auth is left as the list already has it.
  SetUseExtendedMasterSecret(true);
  SetUseSecureSessionResumption(false);
  SetUseSecureRenegotiation(true);
  SetUseSignatureAlgorithmsExtension(true);
  AllowLoadCRLByHttp = true;
}

void TScSSLSecurityOptions::Assign(const TScSSLSecurityOptions& Source) {
  // Goes through the setters, so each extension already in this list keeps its own contents; only
  // presence follows Source.
  if (&Source == this) return;
  SetUseExtendedMasterSecret(Source.GetUseExtendedMasterSecret());
  SetUseSecureSessionResumption(Source.GetUseSecureSessionResumption());
  SetUseSecureRenegotiation(Source.GetUseSecureRenegotiation());
  SetUseSignatureAlgorithmsExtension(Source.GetUseSignatureAlgorithmsExtension());
  SetUsePostHandshakeAuth(Source.GetUsePostHandshakeAuth());
  AllowLoadCRLByHttp = Source.AllowLoadCRLByHttp;
  DisableCRLValidation = Source.DisableCRLValidation;
  IgnoreServerCertificateConstraints = Source.IgnoreServerCertificateConstraints;
  IgnoreServerCertificateInsecurity = Source.IgnoreServerCertificateInsecurity;
  IgnoreServerCertificateValidity = Source.IgnoreServerCertificateValidity;
  TrustSelfSignedCertificate = Source.TrustSelfSignedCertificate;
  TrustServerCertificate = Source.TrustServerCertificate;
  TrustStorageCertificates = Source.TrustStorageCertificates;
  UseClientInitiatedRenegotiation = Source.UseClientInitiatedRenegotiation;
  AllowRenegotiation = Source.AllowRenegotiation;
  ServerName = Source.ServerName;
}

bool TScSSLSecurityOptions::GetUseExtendedMasterSecret() const {
  return Has<TTLSExtendedMasterSecretExtension>(Extensions_);
}
void TScSSLSecurityOptions::SetUseExtendedMasterSecret(bool Value) {
  Switch<TTLSExtendedMasterSecretExtension>(Extensions_, Value);
}
bool TScSSLSecurityOptions::GetUseSecureSessionResumption() const {
  return Has<TTLSSessionTicketExtension>(Extensions_);
}
void TScSSLSecurityOptions::SetUseSecureSessionResumption(bool Value) {
  Switch<TTLSSessionTicketExtension>(Extensions_, Value);
}
bool TScSSLSecurityOptions::GetUseSecureRenegotiation() const {
  return Has<TTLSRenegotiationIndicationExtension>(Extensions_);
}
void TScSSLSecurityOptions::SetUseSecureRenegotiation(bool Value) {
  Switch<TTLSRenegotiationIndicationExtension>(Extensions_, Value);
}
bool TScSSLSecurityOptions::GetUseSignatureAlgorithmsExtension() const {
  return Has<TTLSSignatureAlgorithmsExtension>(Extensions_);
}
void TScSSLSecurityOptions::SetUseSignatureAlgorithmsExtension(bool Value) {
  // Unlike Switch, a missing extension is built by CreateDefault and so starts with its default
  // algorithm list; an existing one is left unchanged.
  if (!Value) {
    Extensions_->Remove<TTLSSignatureAlgorithmsExtension>();
  } else if (!Has<TTLSSignatureAlgorithmsExtension>(Extensions_)) {
    std::unique_ptr<TTLSHelloExtension> E = TTLSSignatureAlgorithmsExtension::CreateDefault();
    Extensions_->Add(E);
  }
}

bool TScSSLSecurityOptions::GetUsePostHandshakeAuth() const {
  return Has<TTLSPostHandshakeAuthExtension>(Extensions_);
}
void TScSSLSecurityOptions::SetUsePostHandshakeAuth(bool Value) {
  Switch<TTLSPostHandshakeAuthExtension>(Extensions_, Value);
}

TScSSLClientOptions::TScSSLClientOptions() : CipherSuites_(std::make_unique<TScSSLCipherSuites>()) {
  // False selects the full list, secure suites first and then the others.
  SetDefaultCipherSuites(*CipherSuites_, false);
}

void TScSSLClientOptions::Assign(const TScSSLClientOptions& Source) {
  if (&Source == this) return;
  // Suites and hello extensions are copied through their own Assign into the objects this set
  // already owns; the remaining fields, the validation handler included, are plain assignments.
  CipherSuites_->Assign(Source.CipherSuites_.get());
  HelloExtensions_.Assign(Source.HelloExtensions_);
  Protocols = Source.Protocols;
  Storage = Source.Storage;
  ClientCertificateName = Source.ClientCertificateName;
  CACertificateName = Source.CACertificateName;
  AllowLoadCRLByHttp = Source.AllowLoadCRLByHttp;
  DisableCRLValidation = Source.DisableCRLValidation;
  IgnoreServerCertificateConstraints = Source.IgnoreServerCertificateConstraints;
  IgnoreServerCertificateInsecurity = Source.IgnoreServerCertificateInsecurity;
  IgnoreServerCertificateValidity = Source.IgnoreServerCertificateValidity;
  TrustSelfSignedCertificate = Source.TrustSelfSignedCertificate;
  TrustServerCertificate = Source.TrustServerCertificate;
  TrustStorageCertificates = Source.TrustStorageCertificates;
  UseClientInitiatedRenegotiation = Source.UseClientInitiatedRenegotiation;
  OnServerCertificateValidation = Source.OnServerCertificateValidation;
  ServerName = Source.ServerName;
  UseSecureSessionResumption = Source.UseSecureSessionResumption;
  DisableInsertEmptyFragment = Source.DisableInsertEmptyFragment;
}

}  // namespace ax
