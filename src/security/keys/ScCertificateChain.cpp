#include "security/keys/ScCertificateChain.h"

#include "crypto/ScConsts.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"

namespace ax {

namespace {

constexpr uint8_t NoReason = 255;

template <class T>
const T* FindExact(const TScExtensions& List) {
  return static_cast<const T*>(List.FindExtensionByClass(T::StaticClass()));
}

// Certificate and CRL dates are stored in UTC, so they are compared with
// the UTC clock.
TDateTime CurrentUTC() { return NowUTC(); }

// A CRL is stale once its next update has passed; one without a next update
// never is.
bool IsStale(TScCRL* CRL) {
  const TDateTime Next = CRL->GetNextUpdate();
  return Next != 0 && Next < CurrentUTC();
}

// Asks the event; an exception from it counts as no answer.
TScCRL* Ask(const TScObtainCRLEvent& OnObtainCRL, TScCertificate* Certificate,
            const TScGeneralNames* Names, bool Update) {
  TScCRL* CRL = nullptr;
  try {
    OnObtainCRL(Certificate, Names, Update, CRL);
  } catch (const Exception&) {
    return nullptr;
  }
  return CRL;
}

// Pure EdDSA schemes hash inside the signature, so their identifier names
// no digest of its own.
bool IsEdDSA(const TScSignatureAlgorithmIdentifier& Algorithm) {
  const std::string& OId = Algorithm.GetAlgorithm().GetValue();
  return OId == "1.3.101.112" || OId == "1.3.101.113";
}

void CheckSignatureStrength(TScCertificate* Certificate, TScCertificateStatusSet& Status) {
  const TScSignatureAlgorithmIdentifier& Algorithm = Certificate->GetSignatureAlgorithm();
  if (IsEdDSA(Algorithm)) return;
  TScHashAlgorithm Hash;
  TScPaddingMode Padding;
  TScCertificate::GetSignatureParameters(Algorithm, Hash, Padding);
  switch (Hash) {
    case haNone:
    case haMD5:
    case haMD4:
    case haMD2: Status.Include(csForbiddenSignature); break;
    case haSHA1: Status.Include(csInsecureSignature); break;
    default: break;
  }
}

bool IsSupportedCritical(const TScCertificateExtension* E) {
  static const TClass* const Known[] = {
      TScCertBasicConstraintsExtension::StaticClass(), TScCertKeyUsageExtension::StaticClass(),
      TScCertExtendedKeyUsageExtension::StaticClass(),
      TScCertSubjectAlternativeNameExtension::StaticClass(),
      TScCertPoliciesExtension::StaticClass(), TScCertCRLDistributionPointsExtension::StaticClass()};
  for (const TClass* C : Known)
    if (E->ClassType() == C) return true;
  return false;
}

}  // namespace

void TScCertificateChain::VerifyChain(const TScObtainCRLEvent& OnObtainCRL,
                                      const std::vector<TScCertificate*>& Certificates,
                                      TScCertificateStatusSet& Status) {
  Status = TScCertificateStatusSet{csUntrustedRoot};
  if (Certificates.empty()) return;
  for (size_t I = 0; I + 1 < Certificates.size(); ++I)
    VerifyCertificate(Certificates[I], OnObtainCRL, Certificates[I + 1], Status);
  VerifyCertificate(Certificates.back(), OnObtainCRL, nullptr, Status);
}

void TScCertificateChain::VerifyCertificate(TScCertificate* Certificate,
                                            const TScObtainCRLEvent& OnObtainCRL,
                                            TScCertificate* Issuer, TScCertificateStatusSet& Status) {
  if (!Certificate) throw EScError(seInvalidInputArgs);
  // Validity; both bounds count as valid.
  const TDateTime Now = CurrentUTC();
  if (Now < Certificate->GetNotBefore() || Now > Certificate->GetNotAfter())
    Status.Include(csExpired);

  if (Issuer) {
    if (!Certificate->GetIssuerName().IsEqual(&Issuer->GetSubjectName()))
      Status.Include(csIssuerNotEqualSubject);
    // Only a critical policies extension of the certificate is held against
    // the issuer's.
    const auto* Policies = FindExact<TScCertPoliciesExtension>(Certificate->GetExtensions());
    if (Policies && !Policies->GetCritical()) Policies = nullptr;
    bool SawBasicConstraints = false;
    const TScExtensions& IssuerExts = Issuer->GetExtensions();
    for (int32_t I = 0; I < IssuerExts.Count(); ++I) {
      const TScCertificateExtension* E = IssuerExts.GetExtension(I);
      if (const auto* BC = dynamic_cast<const TScCertBasicConstraintsExtension*>(E)) {
        if (!BC->GetCA()) Status.Include(csInvalidBasicConstraints);
        SawBasicConstraints = true;
      } else if (const auto* KU = dynamic_cast<const TScCertKeyUsageExtension*>(E)) {
        if (!KU->GetKeyUsageFlags().Contains(kfKeyCertSign)) Status.Include(csInvalidKeyUsage);
      } else if (const auto* P = dynamic_cast<const TScCertPoliciesExtension*>(E)) {
        if (Policies && !CheckPolicies(Certificate, Policies, P)) Status.Include(csInvalidPolicies);
        Policies = nullptr;  // only the issuer's first policies extension counts
      }
    }
    if (!SawBasicConstraints) Status.Include(csInvalidBasicConstraints);
    if (Policies && !Issuer->GetSelfSigned() &&
        !Issuer->GetIssuerName().IsEqual(&Issuer->GetSubjectName()))
      Status.Include(csInvalidPolicies);
    // A signature the issuer's key cannot even read (another key kind, a
    // malformed value) is as invalid as one that does not verify.
    bool Signed = false;
    try {
      Signed = Certificate->VerifySignature(Issuer);
    } catch (const Exception&) {
    }
    if (!Signed) Status.Include(csInvalidSignature);
  } else if (Certificate->GetSelfSigned()) {
    // A root that signs itself ends the chain; whether it is trusted is the
    // caller's decision.
    Status.Exclude(csUntrustedRoot);
    return;
  }

  CheckSignatureStrength(Certificate, Status);
  if (OnObtainCRL) CheckCRL(Certificate, OnObtainCRL, Issuer, Status);

  const TScExtensions& Exts = Certificate->GetExtensions();
  for (int32_t I = 0; I < Exts.Count(); ++I)
    if (Exts.GetExtension(I)->GetCritical() && !IsSupportedCritical(Exts.GetExtension(I)))
      Status.Include(csUnknownCriticalExtension);
}

bool TScCertificateChain::CheckPolicies(TScCertificate* Certificate,
                                        const TScCertPoliciesExtension* CertificatePolicies,
                                        const TScCertPoliciesExtension* IssuerPolicies) {
  (void)Certificate;
  if (!CertificatePolicies || !IssuerPolicies) return false;
  const TScPolicyList* Theirs = IssuerPolicies->GetPolicies();
  const TScPolicyList* Ours = CertificatePolicies->GetPolicies();
  const auto IssuerHas = [&](const std::string& Id) {
    if (!Theirs) return false;
    for (int32_t I = 0; I < Theirs->Count(); ++I)
      if (Theirs->GetPolicy(I)->PolicyIdentifier == Id) return true;
    return false;
  };
  if (IssuerHas("2.5.29.32.0")) return true;  // anyPolicy
  if (!Ours) return true;
  for (int32_t I = 0; I < Ours->Count(); ++I)
    if (!IssuerHas(Ours->GetPolicy(I)->PolicyIdentifier)) return false;
  return true;
}

void TScCertificateChain::CheckCRL(TScCertificate* Certificate, const TScObtainCRLEvent& OnObtainCRL,
                                   TScCertificate* Issuer, TScCertificateStatusSet& Status) {
  if (!OnObtainCRL || !Certificate) throw EScError(seInvalidInputArgs);
  const TScCertCRLDistributionPointsExtension* Points = Certificate->FindCRLDistributionPoints();
  if (!Points || !Points->GetDistributionPoints()) return;
  const auto* Freshest = FindExact<TScCertFreshestCRLExtension>(Certificate->GetExtensions());
  const TScCRLDistributionPointList* FreshestPoints = Freshest ? Freshest->GetDistributionPoints() : nullptr;
  const TScCRLDistributionPointList& List = *Points->GetDistributionPoints();
  TScCRL* LastCRL = nullptr;
  for (int32_t I = 0; I < List.Count(); ++I) {
    const TScCRLDistributionPoint* Point = List.GetDistributionPoint(I);
    Certificate->SetCRLReason(NoReason);
    if (Point->GetDistributionPointName().Count() == 0) continue;
    TScCRL* CRL = Ask(OnObtainCRL, Certificate, &Point->GetDistributionPointName(), false);
    if (!CRL) continue;
    try {
      if (CRL->GetNextUpdate() < CurrentUTC()) {
        CRL = Ask(OnObtainCRL, Certificate, &Point->GetDistributionPointName(), true);
        if (!CRL) continue;
      }
      LastCRL = CRL;
      // A list that is still out of date after asking for a fresh one cannot
      // vouch for the certificate.
      if (IsStale(CRL)) Status.Include(csCRLIsNotValid);
      if (!CRL->IsValidForCertificate(Certificate, Point)) Status.Include(csCRLIsNotValid);

      bool SkipRest = false;
      if (FreshestPoints && I < FreshestPoints->Count()) {
        const TScCRLDistributionPoint* Delta = FreshestPoints->GetDistributionPoint(I);
        if (Delta->GetDistributionPointName().Count() == 0) {
          Status.Include(csCRLIsNotValid);
          SkipRest = true;
        } else {
          CheckDeltaCRL(Certificate, OnObtainCRL, &Delta->GetDistributionPointName(), CRL, Issuer, Status);
        }
      }
      if (SkipRest) continue;
      if (const auto* Own = FindExact<TScCertFreshestCRLExtension>(CRL->GetCrlExtensions()))
        if (const TScCRLDistributionPointList* Own2 = Own->GetDistributionPoints())
          for (int32_t J = 0; J < Own2->Count(); ++J) {
            const TScGeneralNames& Names = Own2->GetDistributionPoint(J)->GetDistributionPointName();
            if (Names.Count() == 0)
              Status.Include(csCRLIsNotValid);
            else
              CheckDeltaCRL(Certificate, OnObtainCRL, &Names, CRL, Issuer, Status);
          }
      if (Issuer) CRL->CheckIssuer(Issuer, Status);
      TScCRLReason Reason;
      if (CRL->IsRevoked(Certificate, Reason) && Certificate->GetCRLReason() != crRemoveFromCRL)
        Certificate->SetCRLReason(Reason);
    } catch (const EScError&) {
      // A list whose parts do not decode is no valid answer.
      Status.Include(csCRLIsNotValid);
      continue;
    }
    if (Certificate->GetCRLReason() != NoReason && Certificate->GetCRLReason() != crRemoveFromCRL) {
      Status.Include(csCertificateIsRevoked);
      return;
    }
  }
  if (!LastCRL && List.Count() > 0) Status.Include(csCRLNotFound);
}

void TScCertificateChain::CheckDeltaCRL(TScCertificate* Certificate,
                                        const TScObtainCRLEvent& OnObtainCRL,
                                        const TScGeneralNames* DistributionPointName, TScCRL* BaseCRL,
                                        TScCertificate* Issuer, TScCertificateStatusSet& Status) {
  if (!OnObtainCRL || !BaseCRL || !Certificate) throw EScError(seInvalidInputArgs);
  TScCRL* Delta = Ask(OnObtainCRL, Certificate, DistributionPointName, false);
  if (!Delta) return;
  if (Delta->GetNextUpdate() < CurrentUTC()) {
    Delta = Ask(OnObtainCRL, Certificate, DistributionPointName, true);
    if (!Delta) {
      Status.Include(csCRLNotFound);
      return;
    }
  }
  if (IsStale(Delta)) Status.Include(csCRLIsNotValid);
  if (!BaseCRL->MatchesDeltaCRL(Delta)) Status.Include(csCRLIsNotValid);
  if (Issuer) Delta->CheckIssuer(Issuer, Status);
  TScCRLReason Reason;
  if (Delta->IsRevoked(Certificate, Reason) && Certificate->GetCRLReason() != crRemoveFromCRL)
    Certificate->SetCRLReason(Reason);
}

}  // namespace ax
