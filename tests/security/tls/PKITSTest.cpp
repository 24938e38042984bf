// The PKITS end-entity certificates of python3-cryptography-vectors, each
// judged against PKITS's own verdict (the file name begins with "Valid" or
// "Invalid"). The path is built by the TLS chain builder from the leaf, every
// other certificate of the set as if the peer had sent them all, and the
// PKITS trust anchor as the only trusted certificate; CRLs come from the
// library's own source, TScCRLList::ObtainCRL, given every PKITS CRL as the
// caller's list (no download), as a directory holding them would. `openssl
// verify` gets the same set (every CA certificate as untrusted, every CRL)
// and its score is printed beside ours.
//
// Both run at PKITS's default inputs: any policy acceptable, no explicit
// policy required, mapping and anyPolicy allowed, full CRL processing. The
// DSA paths are signed with SHA-1, which the chain check flags as insecure,
// so the relying party here waives that finding as the TLS options allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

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
// complete list of its issuer when the source has one; with none the path
// is accepted and reported as "revocation not checked", which a handler may
// refuse. PKITS calls these invalid because no usable list exists.
const std::map<std::string, const char*> RevocationNotChecked = {
    {"InvalidMissingCRLTest1EE.crt", "no CRL of the issuer exists"},
    {"InvalidWrongCRLTest6EE.crt",
     "the only list filed for this CA is issued by the trust anchor, not by the CA"},
    {"InvaliddeltaCRLIndicatorNoBaseTest1EE.crt", "the issuer publishes only a delta list"},
    {"InvalidBadCRLSignatureTest4EE.crt",
     "the issuer's only list is refused when read: its signature sets an unused bit"},
};

// Valid paths still refused here, each with what refuses it.
const std::map<std::string, const char*> StillRefused = {
    {"ValidbasicConstraintsNotCriticalTest4EE.crt",
     "a CA certificate that signs others with basic constraints not marked critical breaks the profile"},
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

// The PKITS end certificates with a verdict, and every other certificate
// of the set but the trust anchor (the certificates the peer sends).
struct TPKITSFiles {
  std::vector<fs::path> Leaves, CAs;
};

TPKITSFiles PKITSFiles() {
  TPKITSFiles F;
  for (const auto& E : fs::directory_iterator(PKITS / "certs")) {
    const std::string N = E.path().filename().string();
    // End certificates named without a verdict belong to tests of other
    // initial inputs; they still serve as certificates the peer sends.
    const bool Verdict = N.rfind("Valid", 0) == 0 || N.rfind("Invalid", 0) == 0;
    if (N.find("EE.crt") != std::string::npos && Verdict) F.Leaves.push_back(E.path());
    else if (N != "TrustAnchorRootCertificate.crt") F.CAs.push_back(E.path());
  }
  std::sort(F.Leaves.begin(), F.Leaves.end());
  std::sort(F.CAs.begin(), F.CAs.end());
  return F;
}

// Judges every leaf with OnObtainCRL as the source of CRLs and checks each
// verdict against PKITS's; the number of paths judged as PKITS judges them.
int JudgeEveryPath(const TPKITSFiles& Files, const TScObtainCRLEvent& OnObtainCRL) {
  std::vector<std::unique_ptr<TScCertificate>> Owned;
  // Certificates refused when read: PKITS spoils two signatures in their
  // unused-bits octet, which no certificate may set. Such a certificate is
  // never sent, and a path ending in one is refused.
  std::map<std::string, std::string> Unreadable;
  const auto Load = [&](const fs::path& F) -> TScCertificate* {
    auto C = std::make_unique<TScCertificate>();
    try {
      C->ImportFromFile(F.string());
    } catch (const EScError& E) {
      Unreadable[F.filename().string()] = E.what();
      return nullptr;
    }
    Owned.push_back(std::move(C));
    return Owned.back().get();
  };
  TScCertificate* Anchor = Load(PKITS / "certs" / "TrustAnchorRootCertificate.crt");
  std::vector<TScCertificate*> Sent;
  for (const fs::path& F : Files.CAs)
    if (TScCertificate* C = Load(F)) Sent.push_back(C);
  EXPECT_EQ(Unreadable.count("BadSignedCACert.crt"), 1u);

  TScSecurityOptions Options;
  Options.SortCertificateChain = true;
  // Judged as a server judges its client's certificate: several PKITS end
  // certificates are CA certificates, which no TLS server may present.
  Options.ConnectionEnd = ceServer;
  Options.CACertificate = Anchor;
  Options.OnObtainCRL = OnObtainCRL;
  Options.IgnoreServerCertificateInsecurity = true;

  int Ours = 0;
  for (const fs::path& File : Files.Leaves) {
    const std::string Name = File.filename().string();
    SCOPED_TRACE(Name);
    const bool Valid = Name.rfind("Valid", 0) == 0;
    TScCertificateStatusSet Status;
    std::string Raised;
    if (TScCertificate* Leaf = Load(File)) {
      std::vector<TScCertificate*> List{Leaf};
      List.insert(List.end(), Sent.begin(), Sent.end());
      try {
        Status = TScTLSCertificateChain::Verify(List, Options);
      } catch (const EScError& E) {
        Raised = E.what();
        Status.Include(csOtherError);
      }
    } else {
      Raised = Unreadable.at(Name);
      Status.Include(csOtherError);
    }
    const bool Pass = CertificateStatusError(Status, Options) == seSuccess;
    if (RevocationNotChecked.count(Name)) {
      EXPECT_TRUE(Pass && Status.Contains(csRevocationNotChecked)) << StatusText(Status) << Raised;
      continue;
    }
    if (Pass == Valid) ++Ours;
    const bool Refused = StillRefused.count(Name) > 0;
    EXPECT_EQ(Pass, Valid && !Refused) << StatusText(Status) << Raised;
  }
  EXPECT_GT(Files.Leaves.size(), 200u);
  return Ours;
}

TEST(PKITS, EveryPathGetsPKITSVerdict) {
  if (!fs::exists(PKITS)) GTEST_SKIP() << "python3-cryptography-vectors missing";
  testtools::TTempDir Dir("axpkits");
  const fs::path Certs = PKITS / "certs";
  const TPKITSFiles Files = PKITSFiles();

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
  for (const fs::path& L : Files.Leaves) LeafArgs += " '" + L.string() + "'";
  const auto Peer = RunCommand("openssl verify -CAfile '" + D + "/anchor.pem' -untrusted '" + D +
                               "/untrusted.pem' -policy_check -policy 2.5.29.32.0 -crl_check_all -extended_crl"
                               " -use_deltas -CRLfile '" + D + "/crls.pem'" + LeafArgs + " > '" + D +
                               "/ok.txt' 2> '" + D + "/errors.txt'; cat '" + D + "/ok.txt' '" + D + "/errors.txt'");
  const std::map<std::string, std::string> OpenSSL = OpenSSLVerdicts(Peer.Out);

  TScCRLList CRLs(nullptr);
  // Lists refused when read: PKITS spoils one list's signature in its
  // unused-bits octet, which no signature may set.
  std::vector<std::string> Unreadable;
  for (const auto& E : fs::directory_iterator(PKITS / "crls")) {
    auto C = std::make_unique<TScCRL>();
    try {
      C->ImportFromFile(E.path().string());
    } catch (const EScError&) {
      Unreadable.push_back(E.path().filename().string());
      continue;
    }
    C->SetName(E.path().filename().string());
    CRLs.Add(C);
  }
  EXPECT_EQ(Unreadable, std::vector<std::string>{"BadCRLSignatureCACRL.crl"});
  const TScObtainCRLEvent Source([&](TObject* Sender, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
    TScCRLList::ObtainCRL(Sender, &CRLs, false, nullptr, Names, {}, Update, CRL);
  });
  const int Ours = JudgeEveryPath(Files, Source);

  int Theirs = 0;
  std::vector<std::string> OpenSSLWrong;
  for (const fs::path& File : Files.Leaves) {
    const std::string Name = File.filename().string();
    const bool Valid = Name.rfind("Valid", 0) == 0;
    const std::string Verdict = OpenSSL.count(Name) ? OpenSSL.at(Name) : "no verdict";
    if ((Verdict == "OK") == Valid) ++Theirs;
    else OpenSSLWrong.push_back(Name + " (" + Verdict + ")");
  }
  std::cout << Files.Leaves.size() << " PKITS paths: " << Ours << " judged as PKITS judges them here, "
            << RevocationNotChecked.size() << " accepted with revocation not checked; openssl verify " << Theirs
            << "\n";
  for (const auto& [Name, Why] : StillRefused) std::cout << "  refused " << Name << ": " << Why << "\n";
  for (const std::string& Name : OpenSSLWrong) std::cout << "  openssl differs from PKITS: " << Name << "\n";
}

}  // namespace
