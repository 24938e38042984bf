// What a chain check asks of each certificate beyond its link: the profile
// rules a conforming CA keeps, issuer names compared as names rather than
// octets, and name constraints (wildcards against excluded subtrees, and a
// bound on the work). The certificates are made by gen/make_profile_cases.py
// with Python's cryptography (and openssl for an explicit-curve key); openssl
// verify judges the same files.
#include <gtest/gtest.h>

#include "PKITestTools.h"
#include "common/Samples.h"
#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/keys/ScCertificateChain.h"

namespace {

using namespace ax;
using pkitest::LoadCertificate;
using pkitest::LoadCRL;
using pkitest::StatusText;
using testtools::RunCommand;

class CertificateProfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir_ = std::make_unique<testtools::TTempDir>("axprofile");
    const auto Script = testdata::RepoRoot() / "tests/security/keys/gen/make_profile_cases.py";
    ASSERT_TRUE(RunCommand("python3 '" + Script.string() + "' '" + Dir_->Path().string() + "'").Ok());
  }
  static void TearDownTestSuite() { Dir_.reset(); }

  TScCertificate* Cert(const std::string& File) {
    Owned_.push_back(LoadCertificate(Dir_->Path() / File));
    return Owned_.back().get();
  }
  static std::string Read(const std::string& File) {
    return testtools::SplitLines(RunCommand("cat '" + (Dir_->Path() / File).string() + "'").Out).at(0);
  }
  // openssl's verdict: "OK" or the text after "lookup: " of its first error.
  static std::string OpenSSL(const std::string& Args) {
    const auto R = RunCommand("cd '" + Dir_->Path().string() + "' && openssl verify " + Args + " 2>&1");
    if (const size_t At = R.Out.find("lookup: "); At != std::string::npos)
      return R.Out.substr(At + 8, R.Out.find('\n', At) - At - 8);
    return R.Out.find(": OK") != std::string::npos ? "OK" : R.Out;
  }
  TScCertificateStatusSet Check(std::vector<TScCertificate*> Chain,
                                const TScObtainCRLEvent& OnObtainCRL = TScObtainCRLEvent()) {
    TScCertificateStatusSet Status;
    TScCertificateChain::VerifyChain(OnObtainCRL, Chain, Status);
    return Status;
  }

  static std::unique_ptr<testtools::TTempDir> Dir_;
  std::vector<std::unique_ptr<TScCertificate>> Owned_;
};

std::unique_ptr<testtools::TTempDir> CertificateProfileTest::Dir_;

// Each certificate breaks one rule and gets that rule's status alone;
// openssl verify -x509_strict refuses each as well. An end certificate
// without an authority key identifier is no CA's and points at no key:
// it is judged as any other, as openssl verify (without -x509_strict),
// GnuTLS and Python's ssl judge it.
TEST_F(CertificateProfileTest, EachProfileRuleHasItsStatus) {
  struct TCase {
    const char* Leaf;
    TScCertificateStatus Status;  // csValid: none
    const char* OpenSSL;          // -x509_strict's verdict
    bool Critical = false;        // an extension marked critical that should not be, so also unknown
  };
  const TCase Cases[] = {
      {"good", csValid, "OK"},
      {"critical_aki", csCriticalKeyIdentifier, "unhandled critical extension", true},
      {"critical_ski", csCriticalKeyIdentifier, "unhandled critical extension", true},
      {"no_aki", csValid, "Missing Authority Key Identifier"},
      {"no_aki_ca", csMissingKeyIdentifier, "Missing Authority Key Identifier"},
      {"no_ski", csMissingKeyIdentifier, "Missing Authority Key Identifier"},
      {"bc_noncritical", csNonCriticalBasicConstraints, "Basic Constraints of CA cert not marked critical"},
      {"keycertsign", csKeyCertSignWithoutCA, "invalid CA certificate"},
      {"empty_ca_subject", csEmptyCASubject, "Issuer name empty"},
      {"empty_subject", csNonCriticalAltNameForEmptySubject,
       "Subject empty and Subject Alt Name extension not critical"},
      {"explicit_curve", csExplicitCurveParameters, "Certificate public key has explicit ECC parameters"},
  };
  TScCertificate* Root = Cert("root.pem");
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Leaf);
    const std::string Leaf = std::string(C.Leaf) + ".pem", CA = Read(std::string(C.Leaf) + ".ca");
    TScCertificateStatusSet Expected;
    if (C.Status != csValid) Expected.Include(C.Status);
    if (C.Critical) Expected.Include(csUnknownCriticalExtension);
    EXPECT_EQ(StatusText(Check({Cert(Leaf), Cert(CA), Root})), StatusText(Expected));
    EXPECT_EQ(OpenSSL("-x509_strict -CAfile root.pem -untrusted " + CA + " " + Leaf), C.OpenSSL);
  }
  EXPECT_EQ(OpenSSL("-CAfile root.pem -untrusted inter.pem no_aki.pem"), "OK");
  // An outer signature algorithm other than the signed one makes no
  // certificate: it is refused when read.
  TScCertificate Mismatch;
  EXPECT_EQ(asn1test::CodeOf([&] { Mismatch.ImportFromFile((Dir_->Path() / "alg_mismatch.pem").string()); }),
            seWrongCertContext);
  EXPECT_EQ(OpenSSL("-x509_strict -CAfile root.pem -untrusted " + Read("alg_mismatch.ca") + " alg_mismatch.pem"),
            "cert info signature and signature algorithm mismatch");
  // A trust anchor's extensions bind the chain, so one it marks critical
  // and that is not understood refuses the chain.
  EXPECT_EQ(StatusText(Check({Cert("odd_anchor_leaf.pem"), Cert("odd_root.pem")})),
            StatusText({csUnknownCriticalExtension}));
  EXPECT_EQ(OpenSSL("-x509_strict -CAfile odd_root.pem odd_anchor_leaf.pem"), "unhandled critical extension");
  // A CRL number only orders an issuer's lists; marked critical, the list
  // is refused for what it is. (The CA's own certificate has no list here.)
  auto CRL = LoadCRL(Dir_->Path() / "crl_critical_number.pem");
  const TScObtainCRLEvent Handler([&](TObject* Sender, const TScGeneralNames*, bool, TScCRL*& Out) {
    const bool Ours = static_cast<TScCertificate*>(Sender)->GetIssuerName()->IsEqual(CRL->GetIssuerName().get());
    Out = Ours ? CRL.get() : nullptr;
  });
  EXPECT_EQ(StatusText(Check({Cert("good.pem"), Cert("inter.pem"), Root}, Handler)),
            StatusText({csCriticalCRLNumber, csRevocationNotChecked}));
  EXPECT_EQ(OpenSSL("-crl_check -CRLfile crl_critical_number.pem -CAfile root.pem -untrusted inter.pem good.pem"),
            "unhandled critical CRL extension");
}

// A trust anchor is trusted as it is given, but explicit curve parameters
// name a group of the file's choosing, under which a signature check may
// mean nothing: an anchor's key on explicit parameters is taken only when
// they are exactly those of a supported named curve (the seed aside).
// openssl refuses every explicit anchor.
TEST_F(CertificateProfileTest, AnchorOnExplicitCurveParametersMustBeANamedCurve) {
  struct TCase {
    const char* Root;
    const char* Leaf;
    TScCertificateStatusSet Ours;
  };
  const TCase Cases[] = {
      {"explicit_p256_root", "explicit_p256_root_leaf", {}},
      {"explicit_b233_root", "explicit_b233_root_leaf", {}},
      {"explicit_2g_root", "explicit_2g_root_leaf", {csExplicitCurveParameters}},
      // The P-256 root with its cofactor changed after signing: its own
      // signature no longer verifies, its key still verifies the leaf's.
      {"explicit_cofactor_root", "explicit_p256_root_leaf", {csUntrustedRoot, csExplicitCurveParameters}},
      // Re-signed with the cofactor left out (it is then the curve's own),
      // or made 0 (no cofactor at all).
      {"explicit_cofactor_absent_root", "explicit_p256_root_leaf", {}},
      {"explicit_cofactor_0_root", "explicit_p256_root_leaf", {csExplicitCurveParameters}},
      // Re-signed with a cofactor beyond any this library reads (2^32 and
      // 2^32 + 1, whose low 32 bits are 0 and the curve's own 1): the key
      // does not read, so neither signature verifies.
      {"explicit_cofactor_2to32_root", "explicit_p256_root_leaf",
       {csUntrustedRoot, csInvalidSignature, csExplicitCurveParameters}},
      {"explicit_cofactor_2to32plus1_root", "explicit_p256_root_leaf",
       {csUntrustedRoot, csInvalidSignature, csExplicitCurveParameters}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Root);
    const std::string Root = std::string(C.Root) + ".pem", Leaf = std::string(C.Leaf) + ".pem";
    EXPECT_EQ(StatusText(Check({Cert(Leaf), Cert(Root)})), StatusText(C.Ours));
    EXPECT_EQ(OpenSSL("-CAfile " + Root + " " + Leaf), "Certificate public key has explicit ECC parameters");
  }
}

// An issuer name that differs from its CA's subject only in letter case,
// inner and outer spaces or string type is the CA's name; one letter more
// is not. openssl verify chains the same ones.
TEST_F(CertificateProfileTest, IssuerNamesCompareAfterPreparation) {
  struct TCase {
    const char* Leaf;
    bool Chains;
  };
  const TCase Cases[] = {{"case", true}, {"spaces", true}, {"printable", true}, {"other", false}};
  TScCertificate* Inter = Cert("inter.pem");
  TScCertificate* Root = Cert("root.pem");
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Leaf);
    const std::string Leaf = std::string("names/") + C.Leaf + ".pem";
    TScCertificate* L = Cert(Leaf);
    EXPECT_EQ(L->GetIssuerName()->IsEqual(Inter->GetSubjectName().get()), C.Chains);
    EXPECT_EQ(Check({L, Inter, Root}).Contains(csIssuerNotEqualSubject), !C.Chains);
    EXPECT_EQ(OpenSSL("-CAfile root.pem -untrusted inter.pem " + Leaf) == "OK", C.Chains);
  }
}

// A wildcard name can match any host of its parent domain, so it is inside
// an excluded subtree that holds one of them (openssl lets it through); a
// subtree deeper than the wildcard reaches is not touched. Constraints that
// would take more than a bounded number of comparisons refuse the chain
// rather than take unbounded time; openssl refuses it as well.
TEST_F(CertificateProfileTest, NameConstraintsHoldAgainstWildcardsAndAreBounded) {
  struct TCase {
    const char* Leaf;
    const char* CA;
    bool Violated;
    const char* OpenSSL;
  };
  const TCase Cases[] = {
      {"wildcard", "exclude_bar", true, "OK"},
      {"wildcard_clear", "exclude_deep", false, "OK"},
      {"many_names", "exclude_many", true, "unspecified certificate verification error"},
      {"few_names", "exclude_many", false, "OK"},
  };
  TScCertificate* Root = Cert("root.pem");
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Leaf);
    const std::string Leaf = std::string("nc/") + C.Leaf + ".pem", CA = std::string("nc/") + C.CA + ".pem";
    TScCertificateStatusSet Expected;
    if (C.Violated) Expected.Include(csNameConstraintsViolated);
    EXPECT_EQ(StatusText(Check({Cert(Leaf), Cert(CA), Root})), StatusText(Expected));
    EXPECT_EQ(OpenSSL("-CAfile root.pem -untrusted " + CA + " " + Leaf), C.OpenSSL);
  }
}

}  // namespace
