// The PKITS end-entity certificates of python3-cryptography-vectors: each
// path is built by names and signatures from the test's certificates, then
// checked here and by `openssl verify` with every PKITS CRL, at PKITS's
// default inputs: any policy acceptable (-policy_check -policy anyPolicy,
// no explicit policy, mapping and anyPolicy allowed) and full CRL
// processing (-crl_check_all -extended_crl -use_deltas: indirect lists,
// reason partitions, delta lists). The chain check here takes no initial
// policy inputs, so PKITS tests that set other inputs are compared at the
// defaults too. Every path where the verdicts differ is listed below with
// its reason and openssl's verdict.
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

struct TDifference {
  const char* OpenSSL;  // openssl's verdict
  const char* Why;
};

const std::map<std::string, TDifference> Differences = {
    // openssl refuses what it cannot check; here revocation is judged only
    // with a complete list of the certificate's issuer in hand.
    {"InvalidMissingCRLTest1EE.crt",
     {"unable to get certificate CRL",
      "no CRL of the issuer is supplied: a certificate that names no distribution point is checked "
      "only against a list the caller hands over"}},
    {"InvalidWrongCRLTest6EE.crt",
     {"unable to get certificate CRL",
      "the only list filed for this CA is issued by the trust anchor, so the handler, which finds "
      "lists by issuer, has none for the CA: as above"}},
    {"InvaliddeltaCRLIndicatorNoBaseTest1EE.crt",
     {"unable to get certificate CRL",
      "the issuer publishes only a delta list, which is no complete list: as above"}},
    // Refused here, accepted by openssl.
    {"ValidDSASignaturesTest4EE.crt",
     {"OK", "a SHA-1 signature is flagged insecure, whatever the key"}},
    {"ValidonlySomeReasonsTest18EE.crt",
     {"OK",
      "two lists split the reasons for one distribution point; the CRL event yields one list per "
      "point, so the reasons of the other stay undetermined and the path is refused"}},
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
  // The CRL handler plays a directory whose entry for a CA holds its
  // complete list and its delta list under one name: the first question
  // about a certificate is for the complete list (of the certificate's
  // issuer, one signed with the same key by authority key identifier
  // first; with none of the issuer's name, one signed with the issuer's
  // key), the following ones, which only the delta steps ask, for the delta
  // list of the same issuer when there is one.
  std::map<TObject*, int> Asked;
  const TScObtainCRLEvent ByIssuer([&](TObject* Sender, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
    CRL = nullptr;
    auto* Cert = static_cast<TScCertificate*>(Sender);
    const bool WantDelta = Update ? Asked[Sender] > 1 : Asked[Sender]++ > 0;
    const std::string KeyId = AuthorityKeyId(Cert->GetExtensions());
    TScCRL* SameKey = nullptr;
    for (int Pass = 0; Pass < 2 && !CRL; ++Pass) {
      // A delta list when one is wanted and there is one, else a complete one.
      const bool Delta = WantDelta && Pass == 0;
      for (auto& C : CRLs) {
        if (Delta != (C->GetCrlExtensions().FindExtensionByClass(TScCRLDeltaIndicatorExtension::StaticClass()) !=
                      nullptr))
          continue;
        const bool ByKey = !KeyId.empty() && AuthorityKeyId(C->GetCrlExtensions()) == KeyId;
        if (!C->GetIssuerName().IsEqual(&Cert->GetIssuerName())) {
          if (ByKey && !SameKey && !Delta) SameKey = C.get();
          continue;
        }
        if (!CRL) CRL = C.get();
        if (ByKey && NamesPoint(*C, Names)) {
          CRL = C.get();
          break;
        }
        if (ByKey) CRL = C.get();
      }
    }
    if (!CRL) CRL = SameKey;
  });

  PKITSPaths Paths(PKITS);
  TScCertificate* Anchor = Paths.ByFile("TrustAnchorRootCertificate.crt");
  ASSERT_NE(Anchor, nullptr);
  ASSERT_TRUE(RunCommand("openssl x509 -inform DER -in '" + Paths.FileOf(Anchor).string() + "' -out '" +
                         (Dir / "anchor.pem").string() + "'")
                  .Ok());
  int Compared = 0, Agreed = 0;
  std::vector<std::string> Explained;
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
                                 " -policy_check -policy 2.5.29.32.0 -crl_check_all -extended_crl -use_deltas"
                                 " -CRLfile '" + (Dir / "crls.pem").string() + "' '" +
                                 (Dir / "leaf.pem").string() + "' 2>&1");
    const std::string Verdict = OpenSSLVerdict(Peer.Out);

    TScCertificateStatusSet Status;
    std::string Ours;
    try {
      Asked.clear();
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
    std::string Chain;
    for (TScCertificate* C : Path) Chain += " " + Paths.FileOf(C).filename().string();
    for (size_t I = 0; I + 1 < Path.size(); ++I) {
      TScCertificateStatusSet One;
      Asked.clear();
      TScCertificateChain::VerifyCertificate(Path[I], ByIssuer, Path[I + 1], One);
      Chain += " [" + std::to_string(I) + ":" + StatusText(One) + "]";
    }
    const auto Known = Differences.find(Name);
    EXPECT_TRUE(Known != Differences.end() && Verdict == Known->second.OpenSSL)
        << "openssl: " << Verdict << "; here: " << Ours << "; path:" << Chain;
    if (Known != Differences.end()) Explained.push_back(Name + ": " + Known->second.Why);
  }
  EXPECT_GT(Compared, 200);
  // Every path the table names still differs.
  EXPECT_EQ(Explained.size(), Differences.size());
  EXPECT_EQ(Compared - Agreed, int(Differences.size()));
  std::cout << Compared << " PKITS paths, " << Agreed << " agree with openssl verify\n";
  for (const std::string& E : Explained) std::cout << "  " << E << "\n";
}

}  // namespace
