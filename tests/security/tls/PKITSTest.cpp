// The PKITS end-entity certificates of python3-cryptography-vectors, each
// judged against PKITS's own verdict (the file name begins with "Valid" or
// "Invalid"). The path is built by the TLS chain builder from the leaf, every
// other certificate of the set as if the peer had sent them all, and the
// PKITS trust anchor as the only trusted certificate; the handler of CRLs
// plays a directory holding every PKITS CRL. `openssl verify` gets the same
// set (every CA certificate as untrusted, every CRL) and its score is
// printed beside ours.
//
// Both run at PKITS's default inputs: any policy acceptable, no explicit
// policy required, mapping and anyPolicy allowed, full CRL processing. The
// DSA paths are signed with SHA-1, which the chain check flags as insecure,
// so the relying party here waives that finding as the TLS options allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "security/keys/PKITestTools.h"
#include "security/keys/ScCertificateChain.h"
#include "security/tls/ScSecurityOptions.h"
#include "security/tls/ScTLSCertificateChain.h"

namespace {

using namespace ax;
using pkitest::StatusText;
namespace fs = std::filesystem;
using testtools::RunCommand;

const fs::path PKITS = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data";

// Paths whose verdict here follows the revocation rule rather than PKITS:
// a certificate that names no distribution point is checked against the
// complete list of its issuer when the handler has one; with none the path
// is accepted and reported as "revocation not checked", which a handler may
// refuse. PKITS calls these invalid because no usable list exists.
const std::map<std::string, const char*> RevocationNotChecked = {
    {"InvalidMissingCRLTest1EE.crt", "no CRL of the issuer exists"},
    {"InvalidWrongCRLTest6EE.crt",
     "the only list filed for this CA is issued by the trust anchor, not by the CA"},
    {"InvaliddeltaCRLIndicatorNoBaseTest1EE.crt", "the issuer publishes only a delta list"},
};

// Valid paths still refused here, each with what refuses it.
const std::map<std::string, const char*> StillRefused = {
    {"ValidbasicConstraintsNotCriticalTest4EE.crt",
     "a CA certificate that signs others with basic constraints not marked critical breaks the profile"},
};

std::string AuthorityKeyId(const TScExtensions& L) {
  const auto* A = static_cast<const TScCertAuthorityKeyIdExtension*>(
      L.FindExtensionByClass(TScCertAuthorityKeyIdExtension::StaticClass()));
  return A ? A->GetKeyIdentifier() : std::string();
}

// Whether the CRL's issuing distribution point names one of Names.
bool NamesPoint(TScCRL& CRL, const TScGeneralNames* Names) {
  const auto* Idp = static_cast<const TScCRLIssuingDistributionPointExtension*>(
      CRL.GetCrlExtensions().FindExtensionByClass(TScCRLIssuingDistributionPointExtension::StaticClass()));
  if (!Idp || !Idp->GetDistributionPointName() || !Names) return false;
  for (int32_t I = 0; I < Names->Count(); ++I)
    for (int32_t J = 0; J < Idp->GetDistributionPointName()->Count(); ++J)
      if (Names->GetGeneralName(I)->IsEqual(Idp->GetDistributionPointName()->GetGeneralName(J))) return true;
  return false;
}

bool IsDelta(TScCRL& C) {
  return C.GetCrlExtensions().FindExtensionByClass(TScCRLDeltaIndicatorExtension::StaticClass()) != nullptr;
}

// Whether Names holds a directory name equal to the CRL's issuer: the
// directory entry of a CRL issuer holds the lists it issues.
bool NamesIssuer(TScCRL& CRL, const TScGeneralNames* Names) {
  return Names && Names->ContainsDirectoryName(&CRL.GetIssuerName());
}

// A directory whose entry for a CA holds its complete lists and its delta
// list under one name: the first question about a certificate is for a
// complete list, the following ones, which only the delta steps ask, for
// the delta list of the same issuer when there is one. Among the issuer's
// lists (those of the certificate's issuer, or of the CRL issuer whose
// entry is asked about), one whose issuing distribution point is the place
// asked about (another issuer's indirect list included) comes first, then
// one that covers every certificate (none named), one signed with the key
// the certificate names before one that is not; with no list of the
// issuer's name, one signed with the issuer's key. The lists are kept in
// one CRL list, as a CRL storage keeps them.
class TCRLDirectory {
 public:
  explicit TCRLDirectory(const fs::path& Folder) {
    for (const auto& E : fs::directory_iterator(Folder)) {
      auto C = std::make_unique<TScCRL>();
      try {
        C->ImportFromFile(E.path().string());
        C->SetName(E.path().filename().string());
        CRLs_.push_back(List_.Add(C));
      } catch (const EScError&) {
      }
    }
  }
  void Reset() { Last_ = nullptr; }
  TScObtainCRLEvent Event() {
    return TScObtainCRLEvent([this](TObject* Sender, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
      Find(static_cast<TScCertificate*>(Sender), Names, Update, CRL);
    });
  }

 private:
  void Find(TScCertificate* Cert, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
    CRL = nullptr;
    // The questions about one certificate come together; another path
    // through the same certificate starts again with its complete list.
    if (Cert != Last_) Asked_ = 0;
    Last_ = Cert;
    const bool WantDelta = Update ? Asked_ > 1 : Asked_++ > 0;
    const std::string KeyId = AuthorityKeyId(Cert->GetExtensions());
    TScCRL* SameKey = nullptr;
    for (int Pass = 0; Pass < 2 && !CRL; ++Pass) {
      const bool Delta = WantDelta && Pass == 0;
      int Best = -1;
      for (TScCRL* C : CRLs_) {
        if (Delta != IsDelta(*C)) continue;
        const bool ByKey = !KeyId.empty() && AuthorityKeyId(C->GetCrlExtensions()) == KeyId;
        const bool AtPoint = NamesPoint(*C, Names);
        if (!C->GetIssuerName().IsEqual(&Cert->GetIssuerName()) && !AtPoint && !NamesIssuer(*C, Names)) {
          if (ByKey && !SameKey && !Delta) SameKey = C;
          continue;
        }
        const bool Scoped = C->GetCrlExtensions().FindExtensionByClass(
                                TScCRLIssuingDistributionPointExtension::StaticClass()) != nullptr;
        const int Rank = (AtPoint ? 4 : Scoped ? 0 : 2) + (ByKey ? 1 : 0);
        if (Rank > Best) {
          Best = Rank;
          CRL = C;
        }
      }
    }
    if (!CRL) CRL = SameKey;
  }

  TScCRLList List_{nullptr};
  std::vector<TScCRL*> CRLs_;  // the items of List_
  TScCertificate* Last_ = nullptr;
  int Asked_ = 0;
};

// openssl's verdict per leaf file name: "OK" or the text after "lookup: "
// of its first error, from one run over many leaves.
std::map<std::string, std::string> OpenSSLVerdicts(const std::string& Out) {
  std::map<std::string, std::string> R;
  std::string FirstError;
  for (const std::string& L : testtools::SplitLines(Out)) {
    if (const size_t At = L.find("lookup: "); At != std::string::npos) {
      if (FirstError.empty()) FirstError = L.substr(At + 8);
    } else if (L.rfind("error ", 0) == 0 && L.find(": verification failed") != std::string::npos) {
      const std::string File = L.substr(6, L.find(": verification failed") - 6);
      R[fs::path(File).filename().string()] = FirstError.empty() ? L : FirstError;
      FirstError.clear();
    } else if (L.size() > 4 && L.compare(L.size() - 4, 4, ": OK") == 0) {
      R[fs::path(L.substr(0, L.size() - 4)).filename().string()] = "OK";
      FirstError.clear();
    }
  }
  return R;
}

TEST(PKITS, EveryPathGetsPKITSVerdict) {
  if (!fs::exists(PKITS)) GTEST_SKIP() << "python3-cryptography-vectors missing";
  testtools::TTempDir Dir("axpkits");
  const fs::path Certs = PKITS / "certs";
  std::vector<fs::path> Leaves, CAs;
  for (const auto& E : fs::directory_iterator(Certs)) {
    const std::string N = E.path().filename().string();
    // End certificates named without a verdict belong to tests of other
    // initial inputs; they still serve as certificates the peer sends.
    const bool Verdict = N.rfind("Valid", 0) == 0 || N.rfind("Invalid", 0) == 0;
    if (N.find("EE.crt") != std::string::npos && Verdict) Leaves.push_back(E.path());
    else if (N != "TrustAnchorRootCertificate.crt") CAs.push_back(E.path());
  }
  std::sort(Leaves.begin(), Leaves.end());
  std::sort(CAs.begin(), CAs.end());

  // openssl: every CRL and every CA certificate, one run for all leaves
  // (its verdicts on standard output and its errors on standard error are
  // kept apart, so that neither cuts into the other's lines).
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand("cd '" + (PKITS / "crls").string() +
                         "' && for f in *.crl; do openssl crl -inform DER -in \"$f\"; done > '" + D +
                         "/crls.pem' 2>/dev/null && cd '" + Certs.string() +
                         "' && for f in *.crt; do case $f in *EE.crt|TrustAnchor*) ;; *) openssl x509 -inform DER"
                         " -in \"$f\";; esac; done > '" + D + "/untrusted.pem' 2>/dev/null && openssl x509 -inform"
                         " DER -in TrustAnchorRootCertificate.crt -out '" + D + "/anchor.pem'")
                  .Ok());
  std::string LeafArgs;
  for (const fs::path& L : Leaves) LeafArgs += " '" + L.string() + "'";
  const auto Peer = RunCommand("openssl verify -CAfile '" + D + "/anchor.pem' -untrusted '" + D +
                               "/untrusted.pem' -policy_check -policy 2.5.29.32.0 -crl_check_all -extended_crl"
                               " -use_deltas -CRLfile '" + D + "/crls.pem'" + LeafArgs + " > '" + D +
                               "/ok.txt' 2> '" + D + "/errors.txt'; cat '" + D + "/ok.txt' '" + D + "/errors.txt'");
  const std::map<std::string, std::string> OpenSSL = OpenSSLVerdicts(Peer.Out);

  std::vector<std::unique_ptr<TScCertificate>> Owned;
  const auto Load = [&](const fs::path& F) {
    auto C = std::make_unique<TScCertificate>();
    C->ImportFromFile(F.string());
    Owned.push_back(std::move(C));
    return Owned.back().get();
  };
  TScCertificate* Anchor = Load(Certs / "TrustAnchorRootCertificate.crt");
  std::vector<TScCertificate*> Sent;
  for (const fs::path& F : CAs) Sent.push_back(Load(F));

  TCRLDirectory Directory(PKITS / "crls");
  TScSecurityOptions Options;
  Options.SortCertificateChain = true;
  // Judged as a server judges its client's certificate: several PKITS end
  // certificates are CA certificates, which no TLS server may present.
  Options.ConnectionEnd = ceServer;
  Options.CACertificate = Anchor;
  Options.OnObtainCRL = Directory.Event();
  Options.IgnoreServerCertificateInsecurity = true;

  int Ours = 0, Theirs = 0, Named = 0;
  std::vector<std::string> OpenSSLWrong;
  for (const fs::path& File : Leaves) {
    const std::string Name = File.filename().string();
    SCOPED_TRACE(Name);
    const bool Valid = Name.rfind("Valid", 0) == 0;
    std::vector<TScCertificate*> List{Load(File)};
    List.insert(List.end(), Sent.begin(), Sent.end());
    Directory.Reset();
    TScCertificateStatusSet Status;
    std::string Raised;
    try {
      Status = TScTLSCertificateChain::Verify(List, Options);
    } catch (const EScError& E) {
      Raised = E.what();
      Status.Include(csOtherError);
    }
    const bool Accepted = CertificateStatusError(Status, Options) == seSuccess;
    const auto Revocation = RevocationNotChecked.find(Name);
    const std::string Verdict = OpenSSL.count(Name) ? OpenSSL.at(Name) : "no verdict";
    if ((Verdict == "OK") == Valid) ++Theirs;
    else OpenSSLWrong.push_back(Name + " (" + Verdict + ")");
    if (Revocation != RevocationNotChecked.end()) {
      ++Named;
      EXPECT_TRUE(Accepted && Status.Contains(csRevocationNotChecked)) << StatusText(Status) << Raised;
      continue;
    }
    if (Accepted == Valid) ++Ours;
    const bool Refused = StillRefused.count(Name) > 0;
    EXPECT_EQ(Accepted, Valid && !Refused) << "here: " << StatusText(Status) << Raised << "; openssl: " << Verdict;
  }
  EXPECT_GT(Leaves.size(), 200u);
  std::cout << Leaves.size() << " PKITS paths: " << Ours << " judged as PKITS judges them here, " << Named
            << " accepted with revocation not checked; openssl verify " << Theirs << "\n";
  for (const auto& [Name, Why] : StillRefused) std::cout << "  refused " << Name << ": " << Why << "\n";
  for (const std::string& Name : OpenSSLWrong) std::cout << "  openssl differs from PKITS: " << Name << "\n";
}

}  // namespace
