#pragma once

// Checks an ordered certificate chain (the certificate first, each next one
// the issuer of the one before, the root last) and reports every problem as
// a status; a bad certificate never raises. Building the chain and checking
// the host name are the caller's work.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificate.h"

namespace ax {

// The work one verification may spend on the constraints of its chains:
// names compared with name-constraint subtrees and the nodes and entries of
// policy trees. One budget serves every candidate path a verification
// checks, so that certificates sent by a peer cannot keep it busy for long;
// a chain whose checks need more than is left is refused.
class TScChainBudget {
 public:
  static constexpr int64_t DefaultSteps = int64_t(1) << 20;
  explicit TScChainBudget(int64_t Steps = DefaultSteps) : Left_(Steps) {}
  // Takes Steps from what is left; false, leaving nothing, when they are
  // more than that.
  bool Spend(int64_t Steps) {
    if (Steps > Left_) {
      Left_ = 0;
      return false;
    }
    Left_ -= Steps;
    return true;
  }
  bool Exhausted() const { return Left_ <= 0; }

 private:
  int64_t Left_;  // steps still allowed
};

// Whether a caller refuses a chain with the given findings whatever its
// CRLs say (its own checks of the end certificate, under its options).
using TScChainRefusal = std::function<bool(TScCertificateStatusSet Findings)>;

class TScCertificateChain {
 public:
  TScCertificateChain() = delete;

  // Status starts as {csUntrustedRoot}; that status is dropped when the last
  // certificate signs itself. OnObtainCRL may be unassigned (no revocation
  // check); it is asked only once the path's signatures, names, policies
  // and constraints hold up to its last certificate, which the caller
  // vouches for by passing it (a caller that does not trust that anchor
  // passes none). The source may re-import or free any certificate it
  // reaches: the lists are judged for copies of the certificates taken
  // before its first call, the source is told of the caller's own, and each
  // revocation reason found is set on the caller's certificate while it
  // exists. The same holds for VerifyCertificate, CheckCRL and CheckDeltaCRL.
  static void VerifyChain(const TScObtainCRLEvent& OnObtainCRL,
                          const std::vector<TScCertificate*>& Certificates,
                          TScCertificateStatusSet& Status);
  // The same, where a CRL of a certificate may also be signed by one of
  // Others (a CA's separate key for its lists, the issuer of an indirect
  // CRL): such a signer counts only when it leads to the chain's trust
  // anchor through Others and the chain and that path passes these checks.
  // Budget, when given, is spent by this check and may be shared with
  // others; without one the check has a budget of its own. RefusedAnyway,
  // when given, is asked with the findings before the CRLs: a chain it
  // refuses is not looked up (a download would only delay the refusal) and
  // gets csRevocationNotChecked instead.
  static void VerifyChain(const TScObtainCRLEvent& OnObtainCRL, const std::vector<TScCertificate*>& Certificates,
                          const std::vector<TScCertificate*>& Others, TScCertificateStatusSet& Status,
                          TScChainBudget* Budget = nullptr, const TScChainRefusal& RefusedAnyway = {});
  // Whether Issuer's key verifies Certificate's signature; one the key
  // cannot even read does not.
  static bool IsSignedBy(TScCertificate* Certificate, TScCertificate* Issuer);
  // Adds the problems of one certificate; Issuer is null at the end of the
  // chain.
  static void VerifyCertificate(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                                TScCertificate* Issuer, TScCertificateStatusSet& Status);
  // Whether every policy of CertificatePolicies is among IssuerPolicies (or
  // the issuer allows any policy); false when either is missing.
  static bool CheckPolicies(TScCertificate* Certificate,
                            const TScCertPoliciesExtension* CertificatePolicies,
                            const TScCertPoliciesExtension* IssuerPolicies);
  // Whether the DNS name Host, a name of Chain[0] that its certificates do
  // not list as one (the common name a host check falls back to), lies
  // within the DNS subtrees of the name constraints above it. False also
  // when the constraints do not decode or need more work than Budget has.
  static bool DNSNamePermitted(const std::vector<TScCertificate*>& Chain, const std::string& Host,
                               TScChainBudget* Budget = nullptr);
  // The revocation checks; both raise seInvalidInputArgs without an event
  // (CheckDeltaCRL also without a base CRL).
  static void CheckCRL(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                       TScCertificate* Issuer, TScCertificateStatusSet& Status);
  static void CheckDeltaCRL(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                            const TScGeneralNames* DistributionPointName, TScCRL* BaseCRL,
                            TScCertificate* Issuer, TScCertificateStatusSet& Status);
};

}  // namespace ax
