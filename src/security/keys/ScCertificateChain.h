#pragma once

// Checks an ordered certificate chain (the certificate first, each next one
// the issuer of the one before, the root last) and reports every problem as
// a status; a bad certificate never raises. Building the chain and checking
// the host name are the caller's work.

#include <vector>

#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificate.h"

namespace ax {

class TScCertificateChain {
 public:
  TScCertificateChain() = delete;

  // Status starts as {csUntrustedRoot}; that status is dropped when the last
  // certificate signs itself. OnObtainCRL may be unassigned (no revocation
  // check).
  static void VerifyChain(const TScObtainCRLEvent& OnObtainCRL,
                          const std::vector<TScCertificate*>& Certificates,
                          TScCertificateStatusSet& Status);
  // The same, where a CRL of a certificate may also be signed by one of
  // Others (a CA's separate key for its lists, the issuer of an indirect
  // CRL): such a signer counts only when it leads to the chain's trust
  // anchor through Others and the chain and that path passes these checks.
  static void VerifyChain(const TScObtainCRLEvent& OnObtainCRL, const std::vector<TScCertificate*>& Certificates,
                          const std::vector<TScCertificate*>& Others, TScCertificateStatusSet& Status);
  // Adds the problems of one certificate; Issuer is null at the end of the
  // chain.
  static void VerifyCertificate(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                                TScCertificate* Issuer, TScCertificateStatusSet& Status);
  // Whether every policy of CertificatePolicies is among IssuerPolicies (or
  // the issuer allows any policy); false when either is missing.
  static bool CheckPolicies(TScCertificate* Certificate,
                            const TScCertPoliciesExtension* CertificatePolicies,
                            const TScCertPoliciesExtension* IssuerPolicies);
  // The revocation checks; both raise seInvalidInputArgs without an event
  // (CheckDeltaCRL also without a base CRL).
  static void CheckCRL(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                       TScCertificate* Issuer, TScCertificateStatusSet& Status);
  static void CheckDeltaCRL(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                            const TScGeneralNames* DistributionPointName, TScCRL* BaseCRL,
                            TScCertificate* Issuer, TScCertificateStatusSet& Status);
};

}  // namespace ax
