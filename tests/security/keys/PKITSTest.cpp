// The PKITS end-entity certificates of python3-cryptography-vectors: each
// path is built by names and signatures from the test's certificates, then
// checked here and by `openssl verify -crl_check_all` with every PKITS CRL.
// The verdicts agree except where openssl makes a check this library leaves
// to others (revocation of certificates without distribution points), or
// leaves out a check made here (certificate policies, which openssl verify
// evaluates only when asked: there PKITS's own verdict decides); every
// difference is listed below with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>

#include "PKITestTools.h"
#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "security/keys/ScCertificateChain.h"

namespace {

using namespace ax;
using pkitest::StatusText;
namespace fs = std::filesystem;
using testtools::RunCommand;

const fs::path PKITS = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data";

// Checks openssl makes and this library does not: a path that fails only
// on them is valid here. Path length, basic constraints, key usage, name
// and policy constraints are checked on both sides: a difference there
// fails the test.
const std::map<std::string, const char*> NotCheckedHere = {
    {"unable to get certificate CRL",
     "revocation is checked only for certificates that name CRL distribution points"},
    {"certificate revoked", "as above"},
    {"CRL signature failure", "as above"},
    {"CRL has expired", "as above"},
    {"CRL is not yet valid", "as above"},
    {"different CRL scope", "as above"},
    {"key usage does not include CRL signing", "as above"},
    {"unhandled critical CRL extension", "critical extensions of a CRL are not judged"},
    {"unable to get CRL issuer certificate", "as above"},
    {"key usage does not include digital signature", "the end certificate's own key usage is the "
                                                     "caller's check"},
};

// Paths this library refuses and openssl accepts, by PKITS file.
const std::map<std::string, const char*> RefusedOnlyHere = {
    {"ValidDSASignaturesTest4EE.crt", "a SHA-1 signature is flagged insecure, whatever the key"},
    {"ValiddistributionPointTest4EE.crt",
     "a distribution point named relative to the CRL issuer only matches a name of the same form"},
    {"ValiddistributionPointTest7EE.crt",
     "a distribution point named relative to the CRL issuer only matches a name of the same form"},
};

// PKITS names a path that must fail whatever the relying party's inputs
// "Invalid..."; its "Different Policies" tests 4, 5, 7, 8, 9 and 12 fail too.
bool PKITSExpectsFailure(const std::string& Name) {
  static const char* const DifferentPolicies[] = {"4", "5", "7", "8", "9", "12"};
  if (Name.rfind("Invalid", 0) == 0) return true;
  for (const char* N : DifferentPolicies)
    if (Name == std::string("DifferentPoliciesTest") + N + "EE.crt") return true;
  return false;
}

std::string AuthorityKeyId(const TScExtensions& L) {
  const auto* A = static_cast<const TScCertAuthorityKeyIdExtension*>(
      L.FindExtensionByClass(TScCertAuthorityKeyIdExtension::StaticClass()));
  return A ? A->GetKeyIdentifier() : std::string();
}

// openssl's verdict: "OK" or the text after "lookup: " of its first error.
std::string OpenSSLVerdict(const std::string& Out) {
  const size_t At = Out.find("lookup: ");
  if (At != std::string::npos) return Out.substr(At + 8, Out.find('\n', At) - At - 8);
  if (Out.find(": OK") != std::string::npos) return "OK";
  return Out;
}

class PKITSPaths {
 public:
  explicit PKITSPaths(const fs::path& Folder) {
    for (const auto& E : fs::directory_iterator(Folder / "certs")) {
      auto C = std::make_unique<TScCertificate>();
      try {
        C->ImportFromFile(E.path().string());
      } catch (const EScError&) {
        continue;
      }
      Files_[C.get()] = E.path();
      All_.push_back(std::move(C));
    }
  }
  TScCertificate* ByFile(const std::string& Name) {
    for (auto& [C, P] : Files_)
      if (P.filename() == Name) return C;
    return nullptr;
  }
  const fs::path& FileOf(TScCertificate* C) { return Files_[C]; }

  // From Leaf up to a self-signed certificate: at each step a certificate
  // whose subject is the issuer's name and whose key verifies the link.
  std::vector<TScCertificate*> Build(TScCertificate* Leaf) {
    std::vector<TScCertificate*> Path{Leaf};
    while (Path.size() < 12 && !Path.back()->GetSelfSigned()) {
      TScCertificate* Current = Path.back();
      TScCertificate* Found = nullptr;
      for (auto& C : All_) {
        if (std::find(Path.begin(), Path.end(), C.get()) != Path.end()) continue;
        if (!C->GetSubjectName().IsEqual(&Current->GetIssuerName())) continue;
        bool Verifies = false;
        try {
          Verifies = Current->VerifySignature(C.get());
        } catch (const Exception&) {
        }
        if (Verifies) {
          Found = C.get();
          break;
        }
        if (!Found) Found = C.get();  // a name match alone, when nothing verifies
      }
      if (!Found) break;
      Path.push_back(Found);
    }
    return Path;
  }

 private:
  std::vector<std::unique_ptr<TScCertificate>> All_;
  std::map<TScCertificate*, fs::path> Files_;
};

TEST(PKITS, VerdictsAgreeWithOpenSSLVerify) {
  if (!fs::exists(PKITS)) GTEST_SKIP() << "python3-cryptography-vectors missing";
  testtools::TTempDir Dir("axpkits");
  // Every CRL in one PEM file for openssl, and in one list for the handler.
  ASSERT_TRUE(RunCommand("cd '" + (PKITS / "crls").string() +
                         "' && for f in *.crl; do openssl crl -inform DER -in \"$f\"; done > '" +
                         (Dir / "crls.pem").string() + "' 2>/dev/null")
                  .Ok());
  std::vector<std::unique_ptr<TScCRL>> CRLs;
  for (const auto& E : fs::directory_iterator(PKITS / "crls")) {
    auto C = std::make_unique<TScCRL>();
    try {
      C->ImportFromFile(E.path().string());
      CRLs.push_back(std::move(C));
    } catch (const EScError&) {
    }
  }
  // The CRL handler answers with a list of the certificate's issuer signed
  // with the same key (by authority key identifier) when there is one.
  const TScObtainCRLEvent ByIssuer([&](TObject* Sender, const TScGeneralNames*, bool, TScCRL*& CRL) {
    CRL = nullptr;
    auto* Cert = static_cast<TScCertificate*>(Sender);
    const std::string KeyId = AuthorityKeyId(Cert->GetExtensions());
    for (auto& C : CRLs) {
      if (!C->GetIssuerName().IsEqual(&Cert->GetIssuerName())) continue;
      if (!CRL) CRL = C.get();
      if (!KeyId.empty() && AuthorityKeyId(C->GetCrlExtensions()) == KeyId) {
        CRL = C.get();
        return;
      }
    }
  });

  PKITSPaths Paths(PKITS);
  TScCertificate* Anchor = Paths.ByFile("TrustAnchorRootCertificate.crt");
  ASSERT_NE(Anchor, nullptr);
  ASSERT_TRUE(RunCommand("openssl x509 -inform DER -in '" + Paths.FileOf(Anchor).string() + "' -out '" +
                         (Dir / "anchor.pem").string() + "'")
                  .Ok());
  int Compared = 0, Agreed = 0;
  std::map<std::string, int> Differences;
  std::vector<fs::path> Leaves;
  for (const auto& E : fs::directory_iterator(PKITS / "certs"))
    if (E.path().filename().string().find("EE.crt") != std::string::npos) Leaves.push_back(E.path());
  std::sort(Leaves.begin(), Leaves.end());
  for (const fs::path& File : Leaves) {
    const std::string Name = File.filename().string();
    SCOPED_TRACE(Name);
    TScCertificate* Leaf = Paths.ByFile(Name);
    if (!Leaf) continue;
    const std::vector<TScCertificate*> Path = Paths.Build(Leaf);
    // openssl gets the same intermediates, as PEM.
    std::string Untrusted = (Dir / "untrusted.pem").string();
    std::string Cmd = "rm -f '" + Untrusted + "' && touch '" + Untrusted + "'";
    for (size_t I = 1; I < Path.size(); ++I)
      if (Path[I] != Anchor)
        Cmd += " && openssl x509 -inform DER -in '" + Paths.FileOf(Path[I]).string() + "' >> '" + Untrusted + "'";
    Cmd += " && openssl x509 -inform DER -in '" + File.string() + "' -out '" + (Dir / "leaf.pem").string() + "'";
    ASSERT_TRUE(RunCommand(Cmd).Ok());
    const bool Intermediates = Path.size() > 2 || (Path.size() == 2 && Path[1] != Anchor);
    const auto Peer = RunCommand("openssl verify -CAfile '" + (Dir / "anchor.pem").string() + "' " +
                                 (Intermediates ? "-untrusted '" + Untrusted + "'" : std::string()) +
                                 " -crl_check_all -CRLfile '" + (Dir / "crls.pem").string() + "' '" +
                                 (Dir / "leaf.pem").string() + "' 2>&1");
    const std::string Verdict = OpenSSLVerdict(Peer.Out);

    TScCertificateStatusSet Status;
    std::string Ours;
    try {
      TScCertificateChain::VerifyChain(ByIssuer, Path, Status);
      Ours = StatusText(Status);
    } catch (const EScError& Err) {
      Ours = std::string("raised ") + Err.what();
      Status.Include(csOtherError);
    }
    ++Compared;
    const bool PeerValid = Verdict == "OK";
    if (PeerValid == Status.Empty()) {
      ++Agreed;
      continue;
    }
    // Only a check one side makes and the other does not may tell them apart.
    std::string Why;
    if (!PeerValid && Status.Empty()) {
      const auto Known = NotCheckedHere.find(Verdict);
      if (Known != NotCheckedHere.end()) Why = "only openssl refuses: " + Verdict;
    } else if (PeerValid && Status == TScCertificateStatusSet{csInvalidPolicies} && PKITSExpectsFailure(Name)) {
      Why = "only refused here: openssl verify evaluates certificate policies only when asked "
            "(-policy_check); PKITS expects the path to fail";
    } else if (PeerValid && RefusedOnlyHere.count(Name)) {
      Why = std::string("only refused here: ") + RefusedOnlyHere.at(Name);
    }
    std::string Chain;
    for (TScCertificate* C : Path) Chain += " " + Paths.FileOf(C).filename().string();
    for (size_t I = 0; I + 1 < Path.size() && Why.empty(); ++I) {
      TScCertificateStatusSet One;
      TScCertificateChain::VerifyCertificate(Path[I], ByIssuer, Path[I + 1], One);
      Chain += " [" + std::to_string(I) + ":" + StatusText(One) + "]";
    }
    EXPECT_FALSE(Why.empty()) << "openssl: " << Verdict << "; here: " << Ours << "; path:" << Chain;
    ++Differences[Why];
  }
  EXPECT_GT(Compared, 200);
  // Every difference left is named above; the agreement may only grow.
  EXPECT_GE(Agreed, 156);
  std::cout << Compared << " PKITS paths, " << Agreed << " agree with openssl verify\n";
  for (const auto& [Why, Count] : Differences) std::cout << "  " << Count << " " << Why << "\n";
}

}  // namespace
