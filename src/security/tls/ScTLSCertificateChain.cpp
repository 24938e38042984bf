#include "security/tls/ScTLSCertificateChain.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "crypto/ScConsts.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"
#include "security/asn1/ScCertificateExts.h"
#include "security/asn1/ScDistinguishedNames.h"
#include "security/keys/ScCertificate.h"
#include "security/tls/ScLayers.h"
#include "security/tls/ScSecurityOptions.h"

namespace ax {

namespace {

// Extended key usages a TLS end asks of its peer's certificate.
constexpr const char* ServerAuthOId = "1.3.6.1.5.5.7.3.1";
constexpr const char* ClientAuthOId = "1.3.6.1.5.5.7.3.2";
constexpr const char* CommonNameOId = "2.5.4.3";

// The roots: read from their folder on the first search, then only read.
struct TRootStore {
  std::mutex Lock;
  bool Made = false;
  bool Loaded = false;
  std::string Path;
  std::vector<std::unique_ptr<TScCertificate>> Roots;
};

TRootStore& Store() {
  static TRootStore S;
  return S;
}

std::unique_ptr<TScCertificate> CertificateFromBytes(const TBytes& Data) {
  auto C = std::make_unique<TScCertificate>();
  TBytesStream S(Data);
  C->ImportFromStream(&S);
  return C;
}

TBytes FileBytes(const std::filesystem::path& File) {
  std::ifstream F(File, std::ios::binary);
  std::ostringstream O;
  O << F.rdbuf();
  const std::string Text = O.str();
  return TBytes(Text.begin(), Text.end());
}

// Every PEM certificate block of a bundle file; a block that does not parse
// ends the import, keeping what came before it.
void ImportBundle(const std::filesystem::path& File,
                  std::vector<std::unique_ptr<TScCertificate>>& Roots) {
  static const std::string Begin = "-----BEGIN CERTIFICATE-----";
  static const std::string End = "-----END CERTIFICATE-----";
  const TBytes Bytes = FileBytes(File);
  const std::string Text(Bytes.begin(), Bytes.end());
  size_t Pos = 0;
  try {
    while ((Pos = Text.find(Begin, Pos)) != std::string::npos) {
      const size_t Stop = Text.find(End, Pos);
      if (Stop == std::string::npos) break;
      const std::string Block = Text.substr(Pos, Stop + End.size() - Pos) + "\n";
      Roots.push_back(CertificateFromBytes(TBytes(Block.begin(), Block.end())));
      Pos = Stop + End.size();
    }
  } catch (const Exception&) {
  }
}

// Under the store's lock.
void LoadRoots(TRootStore& S) {
  if (S.Loaded) return;
  S.Loaded = true;
  std::error_code Ec;
  std::vector<std::filesystem::path> Files;
  for (const auto& Entry : std::filesystem::directory_iterator(S.Path, Ec)) {
    if (Entry.path().extension() == ".0") Files.push_back(Entry.path());
  }
  std::sort(Files.begin(), Files.end());
  for (const auto& File : Files) {
    try {
      S.Roots.push_back(CertificateFromBytes(FileBytes(File)));
    } catch (const Exception&) {
      // A file that is no certificate is no anchor.
    }
  }
  if (S.Roots.empty()) {
    const auto Bundle = std::filesystem::path(S.Path) / SystemCertificateBundleName;
    if (std::filesystem::is_regular_file(Bundle, Ec)) ImportBundle(Bundle, S.Roots);
  }
}

bool SameName(TScCertificate* A, const TScDistinguishedName& Name) {
  return A->GetSubjectName().IsEqual(&Name);
}

bool SameCertificate(TScCertificate* A, TScCertificate* B) {
  TBytes X, Y;
  A->GetRawData(X);
  B->GetRawData(Y);
  return X == Y;
}

bool IsOwnIssuer(TScCertificate* C) { return C->GetIssuerName().IsEqual(&C->GetSubjectName()); }

bool SignedBy(TScCertificate* C, TScCertificate* Issuer) {
  try {
    return C->VerifySignature(Issuer);
  } catch (const Exception&) {
    return false;
  }
}

// The checks every certificate of a chain gets from the next one: dates,
// names, signature, and that an issuer is allowed to issue. The last one,
// when self-signed and taken from a trust source, is the anchor. This is the
// one place that judges a chain; the TLS checks come after it.
TScCertificateStatusSet CheckChain(const std::vector<TScCertificate*>& Chain, bool LastIsTrusted) {
  TScCertificateStatusSet Status{csUntrustedRoot};
  const TDateTime Now = NowUTC();
  for (size_t I = 0; I < Chain.size(); ++I) {
    TScCertificate* C = Chain[I];
    if (Now < C->GetNotBefore() || Now > C->GetNotAfter()) Status.Include(csExpired);
    if (I + 1 < Chain.size()) {
      TScCertificate* Issuer = Chain[I + 1];
      if (!C->GetIssuerName().IsEqual(&Issuer->GetSubjectName()))
        Status.Include(csIssuerNotEqualSubject);
      else if (!SignedBy(C, Issuer))
        Status.Include(csInvalidSignature);
      auto* Basic = static_cast<TScCertBasicConstraintsExtension*>(
          Issuer->GetExtensions().FindExtensionByClass(
              TScCertBasicConstraintsExtension::StaticClass()));
      // A version 1 root carries no extensions at all and may still issue.
      if ((Basic && !Basic->GetCA()) || (!Basic && Issuer->GetVersion() >= 3 && !Issuer->GetSelfSigned()))
        Status.Include(csInvalidBasicConstraints);
    } else if (LastIsTrusted && C->GetSelfSigned()) {
      Status.Exclude(csUntrustedRoot);
    }
  }
  return Status;
}

bool IsIPAddressLiteral(const std::string& Host) {
  if (Host.find(':') != std::string::npos) return true;
  return !Host.empty() && std::all_of(Host.begin(), Host.end(), [](char C) {
    return (C >= '0' && C <= '9') || C == '.';
  });
}

std::vector<std::string> Labels(std::string Name, bool& Valid) {
  Valid = true;
  if (!Name.empty() && Name.back() == '.') Name.pop_back();
  std::vector<std::string> R;
  size_t Pos = 0;
  while (true) {
    const size_t Dot = Name.find('.', Pos);
    const std::string Label = Name.substr(Pos, Dot == std::string::npos ? std::string::npos : Dot - Pos);
    if (Label.empty()) Valid = false;
    R.push_back(Label);
    if (Dot == std::string::npos) break;
    Pos = Dot + 1;
  }
  return R;
}

bool SameLabel(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    if (std::tolower(static_cast<unsigned char>(A[I])) !=
        std::tolower(static_cast<unsigned char>(B[I])))
      return false;
  }
  return true;
}

bool HasUsage(const TScCertExtendedKeyUsageExtension* Ext, const char* OId) {
  const TScOIds* Usages = Ext->GetExtendedKeyUsages();
  if (!Usages) return false;
  for (int32_t I = 0; I < Usages->Count(); ++I) {
    if (Usages->GetOId(I)->GetValue() == OId) return true;
  }
  return false;
}

void CheckHostName(TScCertificate* Leaf, const std::string& HostName,
                   TScCertificateStatusSet& Status) {
  const TScExtensions& Exts = Leaf->GetExtensions();
  auto* Alt = static_cast<TScCertSubjectAlternativeNameExtension*>(
      Exts.FindExtensionByClass(TScCertSubjectAlternativeNameExtension::StaticClass()));
  bool AnyDNSName = false;
  if (Alt && Alt->GetGeneralNames()) {
    const TScGeneralNames* Names = Alt->GetGeneralNames();
    for (int32_t I = 0; I < Names->Count(); ++I) {
      const TScGeneralName* N = Names->GetGeneralName(I);
      if (N->Name != "DNSName") continue;
      AnyDNSName = true;
      if (TScTLSCertificateChain::MatchHostName(HostName, N->Value)) return;
    }
  }
  if (!AnyDNSName &&
      TScTLSCertificateChain::MatchHostName(HostName,
                                            Leaf->GetSubjectName().GetValueByName(CommonNameOId)))
    return;
  Status.Include(csInvalidSubjectName);
}

}  // namespace

void InitSystemCertificateStorage(const std::string& Path) {
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  if (S.Made) return;
  S.Made = true;
  S.Loaded = false;
  S.Path = Path;
}

void FreeSystemCertificateStorage() {
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  S.Roots.clear();
  S.Made = false;
  S.Loaded = false;
  S.Path.clear();
}

TScCertificate* FindSystemRootBySubject(const TScDistinguishedName& Name) {
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  if (!S.Made) return nullptr;
  LoadRoots(S);
  for (const auto& Root : S.Roots) {
    if (SameName(Root.get(), Name)) return Root.get();
  }
  return nullptr;
}

int32_t SystemRootCount() {
  TRootStore& S = Store();
  std::lock_guard<std::mutex> G(S.Lock);
  if (!S.Made) return 0;
  LoadRoots(S);
  return int32_t(S.Roots.size());
}

bool TScTLSCertificateChain::MatchHostName(const std::string& HostName, const std::string& CertName) {
  bool HostValid = false, CertValid = false;
  const std::vector<std::string> Host = Labels(HostName, HostValid);
  const std::vector<std::string> Cert = Labels(CertName, CertValid);
  if (!HostValid || !CertValid || Host.size() != Cert.size()) return false;
  for (size_t I = 0; I < Cert.size(); ++I) {
    const bool Wildcard = Cert[I] == "*";
    if (Cert[I].find('*') != std::string::npos && !Wildcard) return false;  // no partial masks
    if (Wildcard) {
      // Only the first label, only for a name, and never for a whole
      // public suffix such as "*.com".
      if (I != 0 || Cert.size() < 3 || IsIPAddressLiteral(HostName)) return false;
      continue;
    }
    if (!SameLabel(Host[I], Cert[I])) return false;
  }
  return true;
}

TScCertificateStatusSet TScTLSCertificateChain::Verify(std::vector<TScCertificate*>& Certificates,
                                                       const TScSecurityOptions& Options) {
  if (Certificates.empty()) throw EScError(seCertificateNotExists);
  std::vector<TScCertificate*> Chain{Certificates[0]};
  if (Options.SortCertificateChain) {
    // Each step finds the issuer of the current certificate among those
    // after it and moves it next; a root the peer sends stays out, anchors
    // come from the trust sources only.
    if (!IsOwnIssuer(Certificates[0])) {
      for (size_t I = 0; I + 1 < Certificates.size(); ++I) {
        TScCertificate* Current = Certificates[I];
        auto Found = std::find_if(Certificates.begin() + I + 1, Certificates.end(),
                                  [&](TScCertificate* C) { return SameName(C, Current->GetIssuerName()); });
        if (Found == Certificates.end()) break;
        TScCertificate* Next = *Found;
        Certificates.erase(Found);
        Certificates.insert(Certificates.begin() + I + 1, Next);
        if (IsOwnIssuer(Next)) break;
        Chain.push_back(Next);
      }
    }
  } else {
    Chain.assign(Certificates.begin(), Certificates.end());
  }

  // A chain cross-signed by the retired "DST Root CA X3" ends at the
  // self-signed "ISRG Root X1" of the trust store instead.
  if (Chain.size() > 1 && Chain.back()->GetIssuer() == "DST Root CA X3" &&
      Chain.back()->GetSubject() == "ISRG Root X1")
    Chain.pop_back();

  TScCertificateStatusSet Status;
  if (Chain.size() == 1 && Chain[0]->GetSelfSigned()) {
    // A self-signed certificate is trusted when self-signed ones are, or
    // when it is the very certificate the options name as their CA.
    if (!Options.TrustSelfSignedCertificate &&
        !(Options.CACertificate && SameCertificate(Chain[0], Options.CACertificate)))
      Status = {csOtherError, csUntrustedRoot};
  } else if (Options.CACertificate) {
    Chain.push_back(Options.CACertificate);
    Status = CheckChain(Chain, true);
    Chain.pop_back();
  } else {
    bool Anchored = false;
    if (TScCertificate* Root = FindSystemRootBySubject(Chain.back()->GetIssuerName())) {
      Chain.push_back(Root);
      Anchored = true;
    }
    Status = CheckChain(Chain, Anchored);
  }

  TScCertificate* Leaf = Chain[0];
  // The name a client asked for binds the server's certificate only; a
  // server judging its client's certificate has no host name to hold it to.
  if (Options.ConnectionEnd == ceClient && !Options.ServerNameToVerify.empty())
    CheckHostName(Leaf, Options.ServerNameToVerify, Status);
  const TScExtensions& Exts = Leaf->GetExtensions();
  if (auto* Usage = static_cast<TScCertKeyUsageExtension*>(
          Exts.FindExtensionByClass(TScCertKeyUsageExtension::StaticClass()))) {
    if (!Usage->GetKeyUsageFlags().Contains(kfDigitalSignature)) Status.Include(csInvalidKeyUsage);
  }
  // The extended key usage binds whether or not it is marked critical: a
  // server's certificate must allow server authentication, a client's
  // client authentication.
  if (auto* Extended = static_cast<TScCertExtendedKeyUsageExtension*>(
          Exts.FindExtensionByClass(TScCertExtendedKeyUsageExtension::StaticClass()))) {
    const char* Needed = Options.ConnectionEnd == ceServer ? ClientAuthOId : ServerAuthOId;
    if (!HasUsage(Extended, Needed)) Status.Include(csInvalidKeyUsage);
  }
  if (Options.OnRemoteCertificateValidation)
    Options.OnRemoteCertificateValidation(Leaf, Chain, Status);
  return Status;
}

namespace {

// What a finding is reported as, from the most to the least serious.
struct TStatusError {
  TScCertificateStatus Status;
  TScErrorCode Code;
};
constexpr TStatusError StatusErrors[] = {
    {csInvalidSignature, seCertSignatureNotValid},
    {csUntrustedRoot, seCertNotTrusted},
    {csInvalidSubjectName, seInvalidSubjectName},
    {csIssuerNotEqualSubject, seIssuerNotEqualSubject},
    {csInvalidKeyUsage, seCertKeyUsageNotValid},
    {csInvalidBasicConstraints, seCertCANotValid},
    {csCertificateIsRevoked, seCertificateIsRevoked},
    {csCRLIsNotValid, seCRLIsNotValid},
    {csCRLNotFound, seCRLNotFound},
    {csUnknownCriticalExtension, seUnknownCriticalExtension},
    {csInvalidPolicies, seInvalidPolicies},
    {csForbiddenSignature, seForbiddenSignature},
    {csInsecureSignature, seInsecureSignature},
    {csExpired, seCertNotValidityPeriod},
    {csOtherError, seCertificateNotValid},
};

bool Ignored(TScCertificateStatus Status, const TScSecurityOptions& O) {
  switch (Status) {
    case csOtherError:
    case csExpired:
      return O.IgnoreServerCertificateValidity;
    case csInvalidBasicConstraints:
    case csInvalidKeyUsage:
      return O.IgnoreServerCertificateConstraints;
    case csInsecureSignature:
      return O.IgnoreServerCertificateInsecurity;
    default:
      return false;
  }
}

}  // namespace

TScErrorCode CertificateStatusError(TScCertificateStatusSet Status, const TScSecurityOptions& Options) {
  for (const TStatusError& E : StatusErrors)
    if (Status.Contains(E.Status) && !Ignored(E.Status, Options)) return E.Code;
  return seSuccess;
}


}  // namespace ax
