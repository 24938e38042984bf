// Chain validation: statuses agree with `openssl verify` on a PKI that
// `openssl ca` makes for every signer kind, with the differences listed in
// the table; time, CRL freshness, delta and distribution point cases on
// fixtures made by Python's cryptography package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "PKITestTools.h"
#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/keys/ScCertificateChain.h"
#include "security/keys/ScStorage.h"

namespace {

using namespace ax;
using pkitest::StatusText;
using pkitest::LoadCertificate;
using pkitest::LoadCRL;
using testtools::RunCommand;

// The standard handler: stored copies first, then the file the
// distribution point names.
TScObtainCRLEvent StandardCRLs() { return pkitest::FileCRLs(); }

// openssl's verdict: "OK" or the text after "lookup: " of its error line.
std::string OpenSSLVerdict(const std::string& Out) {
  if (Out.find(": OK") != std::string::npos) return "OK";
  const size_t At = Out.find("lookup: ");
  if (At == std::string::npos) return Out;
  return Out.substr(At + 8, Out.find('\n', At) - At - 8);
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Dir_.Path().empty()); }
  testtools::TTempDir Dir_{"axchain"};
};

// Every leaf of the PKI under its CA and the root, checked by openssl and
// here. Where the two differ, the table says why.
TEST_F(ChainTest, AgreesWithOpenSSLVerify) {
  struct TCase {
    const char* CA;    // the intermediate's folder
    const char* Leaf;  // a certificate in that folder
    const char* Options;  // extra openssl verify options
    const char* OpenSSL;  // openssl's verdict
    TScCertificateStatusSet Ours;
    const char* Difference;  // why the verdicts differ (empty when they agree)
  };
  const TCase Cases[] = {
      {"inter", "good", "", "OK", {}, ""},
      {"inter", "revoked", "", "certificate revoked", {csCertificateIsRevoked}, ""},
      {"inter", "hold", "", "certificate revoked", {csCertificateIsRevoked}, ""},
      {"inter", "expired", "", "certificate has expired", {csExpired}, ""},
      {"inter", "future", "", "certificate is not yet valid", {csExpired}, ""},
      {"inter", "clientonly", "", "OK", {}, ""},
      {"inter", "clientonly", "-purpose sslserver", "unsuitable certificate purpose", {},
       "the extended key usage is the caller's check (the TLS layer's), not the chain's"},
      {"inter", "policy", "", "OK", {csInvalidPolicies},
       "a critical policies extension is always held against the issuer's; openssl checks "
       "policies only when asked"},
      {"inter", "policy", "-policy_check -explicit_policy", "no explicit policy", {csInvalidPolicies},
       ""},
      {"nc", "inside", "", "OK", {}, ""},
      {"nc", "outside", "", "permitted subtree violation", {csNameConstraintsViolated}, ""},
  };
  for (const char* Kind : {"rsa", "rsapss", "dsa", "ec", "ed25519"}) {
    SCOPED_TRACE(Kind);
    const auto D = Dir_ / Kind;
    ASSERT_TRUE(pkitest::MakePKI(D, Kind));
    auto Root = LoadCertificate(D / "root/ca.pem");
    for (const TCase& T : Cases) {
      SCOPED_TRACE(std::string(T.CA) + "/" + T.Leaf + " " + T.Options);
      const std::string CA = (D / T.CA).string();
      const auto Peer = RunCommand("cd " + D.string() + " && openssl verify " + T.Options +
                                   " -CAfile root/ca.pem -untrusted " + CA + "/ca.pem -crl_check_all"
                                   " -CRLfile root/crl.pem -CRLfile " + CA + "/crl.pem " + CA + "/" +
                                   T.Leaf + ".pem 2>&1");
      EXPECT_EQ(OpenSSLVerdict(Peer.Out), T.OpenSSL);

      pkitest::TScopedSystemCRLs CRLs;
      auto Leaf = LoadCertificate(D / T.CA / (std::string(T.Leaf) + ".pem"));
      auto Inter = LoadCertificate(D / T.CA / "ca.pem");
      TScCertificateStatusSet Status;
      TScCertificateChain::VerifyChain(StandardCRLs(), {Leaf.get(), Inter.get(), Root.get()}, Status);
      EXPECT_EQ(StatusText(Status), StatusText(T.Ours));
      // Agreement unless the table names the difference.
      if (*T.Difference == 0) EXPECT_EQ(Status.Empty(), std::string(T.OpenSSL) == "OK");
      else EXPECT_NE(Status.Empty(), std::string(T.OpenSSL) == "OK");
    }
  }
}

// A certificate that names no distribution point is checked against the
// CRL of its issuer when the caller hands one over: revoked, not revoked,
// or a list past its next update. Without such a list the chain is not
// refused, but the status says the revocation was not checked, for a
// handler to refuse (openssl, told to check every CRL, refuses).
TEST_F(ChainTest, CertificatesWithoutDistributionPointsUseTheCallersCRL) {
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  auto Root = LoadCertificate(D / "root/ca.pem");
  auto Plain = LoadCertificate(D / "plain/ca.pem");
  struct TCase {
    const char* Leaf;
    const char* CRL;  // the plain CA's list handed over, if any
    const char* OpenSSL;
    TScCertificateStatusSet Ours;
  };
  const TCase Cases[] = {
      {"good", "crl.pem", "OK", {}},
      {"revoked", "crl.pem", "certificate revoked", {csCertificateIsRevoked}},
      {"good", "crl_expired.pem", "CRL has expired", {csCRLIsNotValid}},
      {"revoked", "crl_expired.pem", "CRL has expired", {csCRLIsNotValid, csCertificateIsRevoked}},
      {"good", "", "unable to get certificate CRL", {csRevocationNotChecked}},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(std::string(T.Leaf) + " " + T.CRL);
    const std::string Extra = *T.CRL ? std::string(" -CRLfile plain/") + T.CRL : std::string();
    const auto Peer = RunCommand("cd " + D.string() +
                                 " && openssl verify -CAfile root/ca.pem -untrusted plain/ca.pem -crl_check_all"
                                 " -CRLfile root/crl.pem" + Extra + " plain/" + T.Leaf + ".pem 2>&1");
    EXPECT_EQ(OpenSSLVerdict(Peer.Out), T.OpenSSL);

    auto Leaf = LoadCertificate(D / "plain" / (std::string(T.Leaf) + ".pem"));
    const std::vector<TScCertificate*> Chain{Leaf.get(), Plain.get(), Root.get()};
    pkitest::TScopedSystemCRLs CRLs;
    // The caller's list, through the standard handler: the plain CA's list
    // is found by the leaf's issuer, the root's by the address the plain
    // CA's certificate names.
    TScCRLList Mine(nullptr);
    if (*T.CRL) {
      auto L = LoadCRL(D / "plain" / T.CRL);
      Mine.Add(L);
    }
    const TScObtainCRLEvent FromMine = pkitest::FileCRLs(&Mine);
    TScCertificateStatusSet Status;
    TScCertificateChain::VerifyChain(FromMine, Chain, Status);
    EXPECT_EQ(StatusText(Status), StatusText(T.Ours));

    // A handler of the caller's own that hands over the same lists.
    std::vector<std::unique_ptr<TScCRL>> Lists;
    Lists.push_back(LoadCRL(D / "root/crl.pem"));
    if (*T.CRL) Lists.push_back(LoadCRL(D / "plain" / T.CRL));
    const TScObtainCRLEvent ByIssuer([&](TObject* Sender, const TScGeneralNames*, bool, TScCRL*& CRL) {
      CRL = nullptr;
      for (auto& L : Lists)
        if (L->GetIssuerName()->IsEqual(static_cast<TScCertificate*>(Sender)->GetIssuerName().get())) CRL = L.get();
    });
    TScCertificateChain::VerifyChain(ByIssuer, Chain, Status);
    EXPECT_EQ(StatusText(Status), StatusText(T.Ours));

    // Without a list of the caller's the standard handler finds nothing for
    // the leaf (a TLS client's case): only that is reported.
    TScCertificateChain::VerifyChain(StandardCRLs(), Chain, Status);
    EXPECT_EQ(StatusText(Status), "RevocationNotChecked");
  }
}

// Broken links: a chain in the wrong order, a missing root, a leaf as
// issuer, and no CRL to be had; lists are not asked for on a broken path.
TEST_F(ChainTest, BrokenLinksAndMissingParts) {
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  auto Root = LoadCertificate(D / "root/ca.pem");
  auto Inter = LoadCertificate(D / "inter/ca.pem");
  auto Good = LoadCertificate(D / "inter/good.pem");
  auto Other = LoadCertificate(D / "inter/revoked.pem");
  pkitest::TScopedSystemCRLs CRLs;
  const TScObtainCRLEvent None([](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) { CRL = nullptr; });
  const TScObtainCRLEvent Throws([](TObject*, const TScGeneralNames*, bool, TScCRL*&) {
    throw EScError(seFileDownloadInterrupted);
  });
  struct TCase {
    const char* What;
    std::vector<TScCertificate*> Chain;
    TScObtainCRLEvent Event;
    TScCertificateStatusSet Expected;
  };
  const TCase Cases[] = {
      {"no certificates", {}, StandardCRLs(), {csUntrustedRoot}},
      {"the root alone", {Root.get()}, StandardCRLs(), {}},
      {"no root", {Good.get(), Inter.get()}, TScObtainCRLEvent(), {csUntrustedRoot}},
      {"root skipped", {Good.get(), Root.get()}, TScObtainCRLEvent(),
       {csIssuerNotEqualSubject, csInvalidSignature}},
      {"a leaf as issuer", {Good.get(), Other.get(), Inter.get(), Root.get()}, TScObtainCRLEvent(),
       {csIssuerNotEqualSubject, csInvalidKeyUsage, csInvalidBasicConstraints, csInvalidSignature}},
      {"no CRL to be had", {Good.get(), Inter.get(), Root.get()}, None, {csCRLNotFound}},
      {"the CRL source fails", {Good.get(), Inter.get(), Root.get()}, Throws, {csCRLNotFound}},
      {"no revocation check", {Good.get(), Inter.get(), Root.get()}, TScObtainCRLEvent(), {}},
  };
  for (const TCase& T : Cases) {
    TScCertificateStatusSet Status;
    TScCertificateChain::VerifyChain(T.Event, T.Chain, Status);
    EXPECT_EQ(StatusText(Status), StatusText(T.Expected)) << T.What;
  }
  TScCertificateStatusSet Status;
  EXPECT_THROW(TScCertificateChain::CheckCRL(Good.get(), TScObtainCRLEvent(), Inter.get(), Status), EScError);
  auto Base = LoadCRL(D / "inter/crl.pem");
  EXPECT_THROW(TScCertificateChain::CheckDeltaCRL(Good.get(), StandardCRLs(), nullptr, nullptr, Inter.get(), Status),
               EScError);

  // Lists are asked for only once a path holds up to its anchor: on a path
  // with a badly signed link, or a link not issued by a CA, every address
  // comes from certificates nobody vouches for, and the source is never
  // asked.
  int Asked = 0;
  const TScObtainCRLEvent Counting([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
    ++Asked;
    CRL = nullptr;
  });
  const struct {
    const char* What;
    std::vector<TScCertificate*> Chain;
    bool Asks;
  } Askers[] = {
      {"a path that holds", {Good.get(), Inter.get(), Root.get()}, true},
      {"root skipped", {Good.get(), Root.get()}, false},
      {"a leaf as issuer", {Good.get(), Other.get(), Inter.get(), Root.get()}, false},
  };
  for (const auto& T : Askers) {
    Asked = 0;
    TScCertificateChain::VerifyChain(Counting, T.Chain, Status);
    EXPECT_EQ(Asked > 0, T.Asks) << T.What << ": asked " << Asked << " times";
  }
}

// Signature strength comes from the certificate's signature algorithm,
// whatever key the certificate carries.
TEST_F(ChainTest, WeakDigestsWhateverTheKey) {
  const std::string D = Dir_.Path().string();
  ASSERT_TRUE(RunCommand("exec 2>/dev/null; cd " + D +
                         " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key"
                         " && openssl req -x509 -new -key ec.key -subj /CN=ecroot -days 2 -sha256"
                         " -out ecroot.pem"
                         " && openssl req -new -key ec.key -subj /CN=ecleaf -out ec.csr"
                         " && openssl x509 -req -in ec.csr -CA ecroot.pem -CAkey ec.key -sha1 -days 1"
                         " -set_serial 5 -out ecsha1.pem"
                         " && openssl x509 -req -in ec.csr -CA ecroot.pem -CAkey ec.key -sha256 -days 1"
                         " -set_serial 6 -out ecsha256.pem"
                         " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.key"
                         " && openssl req -new -key rsa.key -subj /CN=rsaleaf -out rsa.csr"
                         " && openssl x509 -req -in rsa.csr -CA ecroot.pem -CAkey ec.key -sha1 -days 1"
                         " -set_serial 7 -out rsaleaf.pem"
                         " && openssl req -x509 -new -key rsa.key -subj /CN=md5 -days 2 -md5 -out md5.pem"
                         " && openssl genpkey -algorithm Ed25519 -out ed.key"
                         " && openssl req -x509 -new -key ed.key -subj /CN=ed -days 2 -out ed.pem"
                         " && openssl req -new -key ed.key -subj /CN=edleaf -out ed.csr"
                         " && openssl x509 -req -in ed.csr -CA ed.pem -CAkey ed.key -days 1 -set_serial 8"
                         " -out edleaf.pem 2>/dev/null")
                  .Ok());
  auto Root = LoadCertificate(Dir_ / "ecroot.pem");
  auto Ed = LoadCertificate(Dir_ / "ed.pem");
  struct TCase {
    const char* Leaf;
    TScCertificate* Issuer;
    TScCertificateStatusSet Expected;
  };
  // openssl x509 -req writes version 1 certificates: no basic constraints,
  // so the issuers here are flagged for that too.
  const TScCertificateStatusSet V1{csInvalidBasicConstraints};
  const TCase Cases[] = {
      {"ecsha1.pem", Root.get(), {csInsecureSignature}},  // an EC key signed with SHA-1
      {"ecsha256.pem", Root.get(), {}},
      {"rsaleaf.pem", Root.get(), {csInsecureSignature}},
      {"edleaf.pem", Ed.get(), {}},  // Ed25519 hashes inside the signature
  };
  for (const TCase& T : Cases) {
    auto Leaf = LoadCertificate(Dir_ / T.Leaf);
    TScCertificateStatusSet Status;
    TScCertificateChain::VerifyCertificate(Leaf.get(), TScObtainCRLEvent(), T.Issuer, Status);
    const bool IssuerHasConstraints =
        T.Issuer->GetExtensions()->FindExtensionByClass(TScCertBasicConstraintsExtension::StaticClass());
    EXPECT_EQ(StatusText(Status), StatusText(IssuerHasConstraints ? T.Expected : T.Expected + V1)) << T.Leaf;
  }
  // A root is not checked for its own digest: it ends the chain.
  auto Md5 = LoadCertificate(Dir_ / "md5.pem");
  TScCertificateStatusSet Status;
  TScCertificateChain::VerifyChain(TScObtainCRLEvent(), {Md5.get()}, Status);
  EXPECT_TRUE(Status.Empty()) << StatusText(Status);
  // Checked as a link under an issuer (itself), its digest counts.
  TScCertificateChain::VerifyCertificate(Md5.get(), TScObtainCRLEvent(), Md5.get(), Status);
  EXPECT_TRUE(Status.Contains(csForbiddenSignature)) << StatusText(Status);
  EXPECT_FALSE(Status.Contains(csInvalidSignature)) << StatusText(Status);
  // Under an issuer whose key is of another kind the signature cannot be
  // checked at all: reported, never raised.
  auto EcLeaf = LoadCertificate(Dir_ / "ecsha256.pem");
  TScCertificateStatusSet Mismatch;
  TScCertificateChain::VerifyCertificate(EcLeaf.get(), TScObtainCRLEvent(), Md5.get(), Mismatch);
  EXPECT_TRUE(Mismatch.Contains(csInvalidSignature)) << StatusText(Mismatch);
}

class ChainCasesTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    if (!testtools::PythonCanRun("import cryptography.x509"))
      GTEST_SKIP() << "Python's cryptography package missing";
    const auto Script = testdata::RepoRoot() / "tests/security/keys/gen/make_chain_cases.py";
    ASSERT_TRUE(RunCommand("python3 '" + Script.string() + "' '" + Dir_.Path().string() + "'").Ok());
    Root_ = LoadCertificate(Dir_ / "root.pem");
  }
  TScCertificateStatusSet Check(const std::string& Leaf, const TScObtainCRLEvent& Event) {
    auto L = LoadCertificate(Dir_ / Leaf);
    TScCertificateStatusSet Status;
    TScCertificateChain::VerifyChain(Event, {L.get(), Root_.get()}, Status);
    return Status;
  }
  std::unique_ptr<TScCertificate> Root_;
};

// Certificates valid for an hour either side of now are valid in every time
// zone: the dates are UTC and so is the clock they are held against.
TEST_F(ChainCasesTest, ValidityComparesUTCWithUTC) {
  pkitest::TScopedSystemCRLs CRLs;
  const char* Saved = std::getenv("TZ");
  const std::string Old = Saved ? Saved : "";
  for (const char* Zone : {"UTC", "Etc/GMT-14", "Etc/GMT+12", "America/New_York"}) {
    setenv("TZ", Zone, 1);
    tzset();
    EXPECT_EQ(StatusText(Check("near.pem", TScObtainCRLEvent())), "{}") << Zone;
    EXPECT_EQ(StatusText(Check("fresh.pem", StandardCRLs())), "{}") << Zone;
  }
  if (Saved) setenv("TZ", Old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(ChainCasesTest, StaleListsAndDeltas) {
  pkitest::TScopedSystemCRLs CRLs;
  // Asked again for a fresh copy, the source has only the stale one.
  int Updates = 0;
  const TScObtainCRLEvent Files = StandardCRLs();
  const TScObtainCRLEvent Counting([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
    Updates += Update;
    Files(S, N, Update, CRL);
  });
  EXPECT_EQ(StatusText(Check("stale.pem", Counting)), StatusText({csCRLIsNotValid}));
  EXPECT_EQ(Updates, 1);
  // When the second request fails, no list was had at all.
  const TScObtainCRLEvent FailsOnUpdate([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
    if (Update) throw EScError(seFileDownloadInterrupted);
    Files(S, N, Update, CRL);
  });
  EXPECT_EQ(StatusText(Check("stale.pem", FailsOnUpdate)), StatusText({csCRLNotFound}));

  // A list whose extensions do not decode is no valid answer.
  EXPECT_EQ(StatusText(Check("badlist.pem", StandardCRLs())), StatusText({csCRLIsNotValid}));

  // The base lists both on hold; the delta takes one of them off.
  EXPECT_EQ(StatusText(Check("held.pem", StandardCRLs())), StatusText({csCertificateIsRevoked}));
  EXPECT_EQ(StatusText(Check("delta.pem", StandardCRLs())), "{}");
  auto Held = LoadCertificate(Dir_ / "held.pem");
  TScCertificateStatusSet Status;
  TScCertificateChain::VerifyCertificate(Held.get(), StandardCRLs(), Root_.get(), Status);
  EXPECT_EQ(Held->GetCRLReason(), crCertificateHold);
}

// A delta list that does not verify under the issuer says nothing of the
// certificate: it neither revokes it nor lifts the hold of its verified base
// list; it is only reported as a list that is not valid. openssl, given the
// same lists, refuses on the delta's signature and not as revoked.
TEST_F(ChainCasesTest, AnUnverifiedDeltaDecidesNothing) {
  pkitest::TScopedSystemCRLs CRLs;
  // A complete list that does not verify, asked for again, fails again.
  EXPECT_EQ(StatusText(Check("forgedbase.pem", StandardCRLs())), StatusText({csCRLIsNotValid}));
  EXPECT_EQ(StatusText(Check("forgedbase.pem", StandardCRLs())), StatusText({csCRLIsNotValid}));
  // The delta's fault is its own: the base list, which verifies, is not
  // asked for afresh because of it.
  int Updates = 0;
  const TScObtainCRLEvent Files = StandardCRLs();
  const TScObtainCRLEvent Counting([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
    Updates += Update;
    Files(S, N, Update, CRL);
  });
  EXPECT_EQ(StatusText(Check("forged.pem", Counting)), StatusText({csCRLIsNotValid}));
  EXPECT_EQ(StatusText(Check("unheld.pem", Counting)), StatusText({csCRLIsNotValid, csCertificateIsRevoked}));
  EXPECT_EQ(Updates, 0);
  for (const char* Leaf : {"forged.pem", "unheld.pem"}) {
    auto L = LoadCertificate(Dir_ / Leaf);
    TScCertificateStatusSet Status;
    TScCertificateChain::VerifyCertificate(L.get(), StandardCRLs(), Root_.get(), Status);
    EXPECT_EQ(int(L->GetCRLReason()), std::string(Leaf) == "forged.pem" ? 255 : int(crCertificateHold))
        << Leaf;
    const auto Peer = RunCommand("cd " + Dir_.Path().string() +
                                 " && openssl verify -crl_check -use_deltas -CAfile root.pem -CRLfile base_crl.pem"
                                 " -CRLfile forged_delta_crl.pem " + Leaf + " 2>&1");
    EXPECT_EQ(OpenSSLVerdict(Peer.Out), "CRL signature failure") << Leaf;
  }
}

// A complete list no key vouching for it signed says nothing of the
// certificate, and neither does a delta list read for it, authentic or
// not: a clean list at another point decides, and the certificate reports
// no revocation reason.
TEST_F(ChainCasesTest, DeltaOfAnUnverifiedListLeavesNoReason) {
  pkitest::TScopedSystemCRLs CRLs;
  auto L = LoadCertificate(Dir_ / "twopoints.pem");
  TScCertificateStatusSet Status;
  TScCertificateChain::VerifyChain(StandardCRLs(), {L.get(), Root_.get()}, Status);
  EXPECT_EQ(StatusText(Status), "{}");
  EXPECT_EQ(int(L->GetCRLReason()), 255);
}

// The places a complete list names for its delta lists are the list
// signer's word: whoever answers at a distribution point could otherwise
// choose where the checker connects next, and how long it waits there.
// Only a list whose signature verifies has its delta places asked for.
TEST_F(ChainCasesTest, DeltaPlacesOfAnUnverifiedListAreNotAsked) {
  pkitest::TScopedSystemCRLs CRLs;
  const TScObtainCRLEvent Files = StandardCRLs();
  std::vector<std::string> Asked;
  const TScObtainCRLEvent Recording([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
    for (int32_t I = 0; N && I < N->Count(); ++I) Asked.push_back(N->GetGeneralName(I)->Value);
    Files(S, N, Update, CRL);
  });
  const auto AskedFor = [&](const std::string& File) {
    return std::count_if(Asked.begin(), Asked.end(),
                         [&](const std::string& Url) { return Url.find(File) != std::string::npos; });
  };
  // The second point's list, signed by another key, names a delta place.
  EXPECT_EQ(StatusText(Check("twopoints.pem", Recording)), "{}");
  EXPECT_GE(AskedFor("forged_base5_crl.pem"), 1);
  EXPECT_EQ(AskedFor("revoking_delta5_crl.pem"), 0);
  // Checked without its issuer, no key verifies any list at all.
  Asked.clear();
  {
    auto L = LoadCertificate(Dir_ / "twopoints.pem");
    TScCertificateStatusSet Status;
    TScCertificateChain::VerifyCertificate(L.get(), Recording, nullptr, Status);
    EXPECT_GE(AskedFor("forged_base5_crl.pem"), 1);
    EXPECT_EQ(AskedFor("revoking_delta5_crl.pem"), 0);
  }
  // The certificate's own delta place is asked for, and the delta still
  // lifts the hold of a base list that verifies.
  Asked.clear();
  EXPECT_EQ(StatusText(Check("delta.pem", Recording)), "{}");
  EXPECT_GE(AskedFor("delta_crl.pem"), 1);
}

// A delta list applies to a complete list whose number is at least the
// delta's base number and below the delta's own number (RFC 5280, section
// 5.2.4). One for another base says nothing of the certificate: the hold
// its complete list holds stays, and the delta is reported as not valid.
// openssl, given the same lists, keeps the hold too.
TEST_F(ChainCasesTest, DeltaForAnotherBaseLiftsNoHold) {
  pkitest::TScopedSystemCRLs CRLs;
  const struct {
    const char* Leaf;
    const char* Delta;
    TScCertificateStatusSet Want;
  } Cases[] = {
      {"delta.pem", "delta_crl.pem", {}},
      {"unfitting.pem", "unfitting_delta_crl.pem", {csCRLIsNotValid, csCertificateIsRevoked}},
      {"outdated.pem", "outdated_delta_crl.pem", {csCRLIsNotValid, csCertificateIsRevoked}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Leaf);
    EXPECT_EQ(StatusText(Check(C.Leaf, StandardCRLs())), StatusText(C.Want));
    const auto Peer = RunCommand("cd " + Dir_.Path().string() +
                                 " && openssl verify -crl_check -use_deltas -CAfile root.pem -CRLfile base_crl.pem"
                                 " -CRLfile " + C.Delta + " " + C.Leaf + " 2>&1");
    EXPECT_EQ(OpenSSLVerdict(Peer.Out), C.Want.Empty() ? "OK" : "certificate revoked");
  }
}

// The CRL source may re-import in place any certificate it can reach, one
// of the path being checked among them, with its own DER or another
// certificate's, at every call: the check goes on with each certificate as
// it was given and finds what it finds when the source leaves them alone.
// The source is told of the caller's own certificates, and the reason
// found is the caller's certificate's.
TEST_F(ChainCasesTest, CertificatesReimportedByTheCRLSourceAreJudgedAsGiven) {
  pkitest::TScopedSystemCRLs CRLs;
  const auto DerOf = [&](const char* File) {
    TBytes Der;
    LoadCertificate(Dir_ / File)->GetRawData(Der);
    return Der;
  };
  const TBytes RootDer = DerOf("root.pem");
  const TBytes NearDer = DerOf("near.pem");  // names no distribution point
  using TCheck = void (*)(const TScObtainCRLEvent&, TScCertificate*, TScCertificate*, TScCertificateStatusSet&);
  const struct {
    const char* Name;
    TCheck Run;
  } Checks[] = {
      {"chain",
       [](const TScObtainCRLEvent& E, TScCertificate* L, TScCertificate* R, TScCertificateStatusSet& S) {
         TScCertificateChain::VerifyChain(E, {L, R}, S);
       }},
      {"certificate",
       [](const TScObtainCRLEvent& E, TScCertificate* L, TScCertificate* R, TScCertificateStatusSet& S) {
         TScCertificateChain::VerifyCertificate(L, E, R, S);
       }},
      {"lists",
       [](const TScObtainCRLEvent& E, TScCertificate* L, TScCertificate* R, TScCertificateStatusSet& S) {
         TScCertificateChain::CheckCRL(L, E, R, S);
       }},
  };
  for (const auto& Check : Checks)
    for (const char* Leaf : {"held.pem", "delta.pem", "twopoints.pem", "unheld.pem", "fresh.pem"})
      for (const bool Another : {false, true}) {
        SCOPED_TRACE(std::string(Check.Name) + " " + Leaf + (Another ? " re-imported as another" : " re-imported"));
        auto Left = LoadCertificate(Dir_ / Leaf);
        TScCertificateStatusSet Want;
        Check.Run(StandardCRLs(), Left.get(), Root_.get(), Want);

        auto L = LoadCertificate(Dir_ / Leaf);
        auto R = LoadCertificate(Dir_ / "root.pem");
        const TBytes LeafDer = DerOf(Leaf);
        const TScObtainCRLEvent Files = StandardCRLs();
        int Calls = 0;
        const TScObtainCRLEvent Reimporting([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
          ++Calls;
          EXPECT_TRUE(S == L.get() || S == R.get());
          L->ImportFromDER(Another ? NearDer : LeafDer);
          R->ImportFromDER(RootDer);
          Files(S, N, Update, CRL);
        });
        TScCertificateStatusSet Status;
        Check.Run(Reimporting, L.get(), R.get(), Status);
        EXPECT_GT(Calls, 0);
        EXPECT_EQ(StatusText(Status), StatusText(Want));
        EXPECT_EQ(int(L->GetCRLReason()), int(Left->GetCRLReason()));
      }
}

// The CRL source may also free a certificate of the path (one its storage
// holds): the check goes on as given, and a later call about that
// certificate names a certificate of the same content, not the freed one.
TEST_F(ChainCasesTest, CertificateFreedByTheCRLSourceIsJudgedAsGiven) {
  pkitest::TScopedSystemCRLs CRLs;
  for (const char* Leaf : {"delta.pem", "twopoints.pem"}) {
    SCOPED_TRACE(Leaf);
    TScCertificateStatusSet Want;
    TScCertificateChain::VerifyChain(StandardCRLs(), {LoadCertificate(Dir_ / Leaf).get(), Root_.get()}, Want);
    TBytes LeafDer;
    LoadCertificate(Dir_ / Leaf)->GetRawData(LeafDer);
    auto Storage = std::make_unique<TScMemoryStorage>();
    auto Owned = LoadCertificate(Dir_ / Leaf);
    Owned->SetName("leaf");
    TScCertificate* L = Storage->Certificates()->Add(Owned);
    const TScObtainCRLEvent Files = StandardCRLs();
    int Calls = 0;
    const TScObtainCRLEvent Freeing([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
      if (Calls++ == 0) {
        EXPECT_EQ(S, L);
        Storage.reset();  // the leaf with it
      } else {
        auto* Named = dynamic_cast<TScCertificate*>(S);
        ASSERT_NE(Named, nullptr);
        TBytes Der;
        Named->GetRawData(Der);
        EXPECT_EQ(Der, LeafDer);
      }
      Files(S, N, Update, CRL);
    });
    TScCertificateStatusSet Status;
    TScCertificateChain::VerifyChain(Freeing, {L, Root_.get()}, Status);
    EXPECT_GT(Calls, 1);
    EXPECT_EQ(StatusText(Status), StatusText(Want));
  }
}

// The check hands a revocation reason back only to the certificates it
// found one for: a reason set meanwhile (here by the CRL source) on the
// anchor and on a certificate off the chain, which the check never judges,
// stands when it ends, and the leaf gets the reason its lists give.
TEST_F(ChainCasesTest, ReasonsOfCertificatesTheCheckDidNotJudgeStand) {
  pkitest::TScopedSystemCRLs CRLs;
  auto Plain = LoadCertificate(Dir_ / "held.pem");
  TScCertificateStatusSet Want;
  TScCertificateChain::VerifyChain(StandardCRLs(), {Plain.get(), Root_.get()}, Want);
  ASSERT_EQ(StatusText(Want), StatusText({csCertificateIsRevoked}));

  auto L = LoadCertificate(Dir_ / "held.pem");
  auto Other = LoadCertificate(Dir_ / "near.pem");
  const uint8_t Set = crKeyCompromise;
  ASSERT_NE(Plain->GetCRLReason(), Set);
  const TScObtainCRLEvent Files = StandardCRLs();
  const TScObtainCRLEvent Setting([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
    Root_->SetCRLReason(Set);
    Other->SetCRLReason(Set);
    Files(S, N, Update, CRL);
  });
  TScCertificateStatusSet Status;
  TScCertificateChain::VerifyChain(Setting, {L.get(), Root_.get()}, {Other.get()}, Status);
  EXPECT_EQ(StatusText(Status), StatusText(Want));
  EXPECT_EQ(int(Root_->GetCRLReason()), int(Set));
  EXPECT_EQ(int(Other->GetCRLReason()), int(Set));
  EXPECT_EQ(int(L->GetCRLReason()), int(Plain->GetCRLReason()));
}

// Connections sharing one set of trusted roots check their chains at once:
// the anchor and the other certificates they share are only read (under
// tools/tsan.sh a write to them races), and each leaf gets its own reason.
TEST_F(ChainCasesTest, ChecksSharingAnAnchorRunAtOnce) {
  pkitest::TScopedSystemCRLs CRLs;
  auto Other = LoadCertificate(Dir_ / "near.pem");
  auto Plain = LoadCertificate(Dir_ / "held.pem");
  TScCertificateStatusSet Want;
  TScCertificateChain::VerifyChain(StandardCRLs(), {Plain.get(), Root_.get()}, {Other.get()}, Want);
  constexpr int Threads = 4, Rounds = 3;
  std::vector<std::string> Found(Threads * Rounds);
  std::vector<int> Reasons(Threads * Rounds);
  std::vector<std::thread> Running;
  for (int T = 0; T < Threads; ++T)
    Running.emplace_back([&, T] {
      for (int R = 0; R < Rounds; ++R) {
        auto L = LoadCertificate(Dir_ / "held.pem");
        TScCRLList Kept{nullptr};
        TScCertificateStatusSet Status;
        TScCertificateChain::VerifyChain(pkitest::FileCRLs(&Kept), {L.get(), Root_.get()}, {Other.get()}, Status);
        Found[T * Rounds + R] = StatusText(Status);
        Reasons[T * Rounds + R] = L->GetCRLReason();
      }
    });
  for (std::thread& T : Running) T.join();
  for (int I = 0; I < Threads * Rounds; ++I) {
    EXPECT_EQ(Found[I], StatusText(Want));
    EXPECT_EQ(Reasons[I], int(Plain->GetCRLReason()));
  }
}

// A null entry among the other certificates is no candidate signer: a list
// signed by a key off the chain is judged as without it. A null link of
// the path itself is invalid input.
TEST_F(ChainCasesTest, NullAmongOtherCertificatesIsSkipped) {
  pkitest::TScopedSystemCRLs CRLs;
  auto Other = LoadCertificate(Dir_ / "near.pem");
  for (const char* Leaf : {"forgedbase.pem", "held.pem"}) {
    SCOPED_TRACE(Leaf);
    auto L = LoadCertificate(Dir_ / Leaf);
    TScCertificateStatusSet Want, Status;
    TScCertificateChain::VerifyChain(StandardCRLs(), {L.get(), Root_.get()}, {Other.get()}, Want);
    TScCertificateChain::VerifyChain(StandardCRLs(), {L.get(), Root_.get()}, {nullptr, Other.get(), nullptr},
                                     Status);
    EXPECT_EQ(StatusText(Status), StatusText(Want));
  }
  auto L = LoadCertificate(Dir_ / "held.pem");
  for (const std::vector<TScCertificate*>& Path :
       {std::vector<TScCertificate*>{L.get(), nullptr, Root_.get()}, {nullptr, Root_.get()}, {L.get(), nullptr}}) {
    TScCertificateStatusSet Status;
    EXPECT_EQ(asn1test::CodeOf([&] { TScCertificateChain::VerifyChain(StandardCRLs(), Path, {}, Status); }),
              seInvalidInputArgs);
  }
}

// A source asked for a fresh delta list may replace every list it keeps for
// the place, the base list being judged among them, or free its whole
// storage and answer from a new one: the judgement goes on with what that
// base list said, and the fresh delta lifts its hold.
TEST_F(ChainCasesTest, BaseListReplacedWhileItsDeltaIsFetchedIsStillJudged) {
  pkitest::TScopedSystemCRLs CRLs;
  for (const bool FreesStorage : {false, true}) {
    SCOPED_TRACE(FreesStorage ? "whole storage freed" : "lists removed");
    auto Storage = std::make_unique<TScMemoryStorage>();
    const auto Put = [&](const char* File, const char* Name) {
      auto CRL = LoadCRL(Dir_ / File);
      CRL->SetName(Name);
      return Storage->CRLs()->Add(CRL);
    };
    Put("base_crl.pem", "place");
    Put("stale_delta_crl.pem", "place delta");
    int Updates = 0;
    const TScObtainCRLEvent Replacing([&](TObject*, const TScGeneralNames*, bool Update, TScCRL*& CRL) {
      if (!Update) {
        CRL = Storage->CRLs()->FindCRL("place");
        return;
      }
      ++Updates;
      if (FreesStorage) {
        Storage = std::make_unique<TScMemoryStorage>();  // every list and list object freed
      } else {
        TScCRLList* Kept = Storage->CRLs();
        while (Kept->GetCount() > 0) Kept->Remove(Kept->GetCRL(0));  // each one freed here
      }
      CRL = Put("delta_crl.pem", "place");
    });
    EXPECT_EQ(StatusText(Check("delta.pem", Replacing)), "{}");
    EXPECT_EQ(Updates, 1);
  }
}

// The policy rules on their own: the issuer's anyPolicy admits every
// policy; otherwise each of the certificate's must be among the issuer's.
TEST(ChainPolicies, EveryPolicyMustBeAmongTheIssuers) {
  // certificatePolicies: SEQUENCE OF SEQUENCE { OID }, the OIDs given as
  // the hex of their DER.
  const auto Policies = [](std::initializer_list<const char*> OIdHex) {
    TBytes Seq;
    for (const char* Hex : OIdHex) {
      const TBytes Der = testtools::BytesOfHex(Hex);
      Seq.push_back(0x30);
      Seq.push_back(uint8_t(Der.size()));
      Seq.insert(Seq.end(), Der.begin(), Der.end());
    }
    TBytes V{0x30, uint8_t(Seq.size())};
    V.insert(V.end(), Seq.begin(), Seq.end());
    return TScCertPoliciesExtension::Create("2.5.29.32", true, V);
  };
  const char* const P123 = "06022a03";
  const char* const P124 = "06022a04";
  const char* const P125 = "06022a05";
  const char* const Any = "0604551d2000";
  struct TCase {
    std::initializer_list<const char*> Certificate, Issuer;
    bool Passes;
  };
  const TCase Cases[] = {
      {{P123}, {P124}, false},
      {{P123}, {P124, Any}, true},
      {{P123, P124}, {P124, P123}, true},
      {{P123, P125}, {P123}, false},
      {{}, {P123}, true},
  };
  for (const TCase& T : Cases) {
    auto C = Policies(T.Certificate);
    auto I = Policies(T.Issuer);
    EXPECT_EQ(TScCertificateChain::CheckPolicies(nullptr, C.get(), I.get()), T.Passes);
  }
  auto C = Policies({P123});
  EXPECT_FALSE(TScCertificateChain::CheckPolicies(nullptr, C.get(), nullptr));
  EXPECT_FALSE(TScCertificateChain::CheckPolicies(nullptr, nullptr, C.get()));
}

}  // namespace

namespace {

// Two extensions of one identifier leave open which one binds: the
// certificate is refused when it is read, naming the identifier. openssl
// writes one extension per identifier, so the second copy is made by
// renaming another extension of the same length (2.5.29.99 to 2.5.29.17).
TEST(ChainExtensions, DuplicateExtensionsFailTheCertificate) {
  testtools::TTempDir Dir("axdupext");
  const std::string D = Dir.Path().string();
  ASSERT_TRUE(RunCommand("cd " + D +
                         " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem"
                         " && printf 'subjectAltName=DNS:a.example.com\\n2.5.29.99=DER:300F820D622E6578616D706C652E636F6D\\n' > e.ext"
                         " && openssl req -new -key k.pem -subj /CN=x -out r.csr"
                         " && openssl x509 -req -in r.csr -signkey k.pem -days 5 -extfile e.ext -outform DER -out once.der"
                         " 2>/dev/null")
                  .Ok());
  std::ifstream In(D + "/once.der", std::ios::binary);
  TBytes Der((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  const TBytes Renamed{0x06, 0x03, 0x55, 0x1D, 0x63};
  auto At = std::search(Der.begin(), Der.end(), Renamed.begin(), Renamed.end());
  ASSERT_NE(At, Der.end());
  auto Once = LoadCertificate(Dir.Path() / "once.der");
  At[4] = 0x11;
  std::ofstream(D + "/twice.der", std::ios::binary).write(reinterpret_cast<const char*>(Der.data()),
                                                          std::streamsize(Der.size()));
  TScCertificateStatusSet Status;
  TScCertificateChain::VerifyCertificate(Once.get(), TScObtainCRLEvent(), nullptr, Status);
  EXPECT_EQ(StatusText(Status), "{}");
  TScCertificate Twice;
  EXPECT_EQ(testtools::MessageOf([&] { Twice.ImportFromDER(Der); }),
            "Wrong certificate context: extension 2.5.29.17 appears more than once");
  EXPECT_FALSE(Twice.Ready());
  // openssl refuses it as well.
  const auto Peer = RunCommand("cd " + D + " && openssl x509 -inform DER -in twice.der -out twice.pem"
                               " && openssl verify -CAfile twice.pem twice.pem 2>&1");
  EXPECT_EQ(Peer.Out.find(": OK"), std::string::npos) << Peer.Out;
}


// Distribution points: where the lists of a certificate are found and which
// lists together decide its status (fixtures of make_crl_point_cases.py).
class DistributionPointTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    if (!testtools::PythonCanRun("import cryptography.x509"))
      GTEST_SKIP() << "Python's cryptography package missing";
    const auto Script = testdata::RepoRoot() / "tests/security/keys/gen/make_crl_point_cases.py";
    ASSERT_TRUE(RunCommand("python3 '" + Script.string() + "' '" + Dir_.Path().string() + "'").Ok());
    for (const char* F : {"root", "ca", "signer", "self_signer", "reasons_ca", "two_keys_ca"}) Certs_[F] = Load(F);
  }
  std::shared_ptr<TScCertificate> Load(const std::string& Name) {
    return LoadCertificate(Dir_ / (Name + ".pem"));
  }
  // Keeps exactly the named lists, as a caller's CRL list.
  void Keep(std::initializer_list<const char*> Files) {
    Lists_.Clear();
    for (const char* F : Files) {
      auto C = LoadCRL(Dir_ / (std::string(F) + ".pem"));
      C->SetName(F);
      Lists_.Add(C);
    }
  }
  // The standard handler over the kept lists (a directory name finds the
  // lists its issuer issued).
  TScObtainCRLEvent Kept() {
    return TScObtainCRLEvent([this](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
      TScCRLList::ObtainCRL(S, &Lists_, false, nullptr, N, TScObtainCRLEvent(), Update, CRL);
    });
  }
  // Leaf under CA and the root; the two CRL signers are offered beside the
  // chain, as a peer sends them.
  TScCertificateStatusSet Check(const std::string& Leaf, const std::string& CA, const TScObtainCRLEvent& Event) {
    auto L = Load(Leaf);
    TScCertificateStatusSet Status;
    TScCertificateChain::VerifyChain(Event, {L.get(), Certs_[CA].get(), Certs_["root"].get()},
                                     {Certs_["signer"].get(), Certs_["self_signer"].get()}, Status);
    return Status;
  }
  std::map<std::string, std::shared_ptr<TScCertificate>> Certs_;
  TScCRLList Lists_{nullptr};
};

// A point that names only its CRL issuer is found in that issuer's
// directory entry; the indirect list it holds decides.
TEST_F(DistributionPointTest, PointWithOnlyACRLIssuerIsAskedForByThatIssuer) {
  Keep({"root_crl", "signer_crl"});
  EXPECT_EQ(StatusText(Check("issuer_only", "ca", Kept())), "{}");
  EXPECT_EQ(StatusText(Check("issuer_only_r", "ca", Kept())), StatusText({csCertificateIsRevoked}));
  // The issuer named has no list: none was found.
  Keep({"root_crl"});
  EXPECT_EQ(StatusText(Check("issuer_only", "ca", Kept())), StatusText({csCRLNotFound}));
}

// A point named relative to its CRL issuer is that issuer's name with the
// RDN appended: the list is asked for, and in scope, under the full name.
TEST_F(DistributionPointTest, NameRelativeToTheCRLIssuerExtendsItsName) {
  Keep({"root_crl", "part1_crl", "part2_crl", "part1_rel_crl", "signer_crl"});
  // A directory that keeps each partition's list under the name of its
  // issuing distribution point, and the root's under the root's name.
  std::vector<std::string> Asked;
  const TScObtainCRLEvent ByPlace([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
    CRL = nullptr;
    Asked.push_back(N->GetGeneralName(0)->GetAsString());
    for (int32_t I = 0; I < Lists_.GetCount() && !CRL; ++I) {
      const auto* Idp = static_cast<const TScCRLIssuingDistributionPointExtension*>(
          Lists_.GetCRL(I)->GetCrlExtensions()->FindExtensionByClass(
              TScCRLIssuingDistributionPointExtension::StaticClass()));
      if (Idp && Idp->GetDistributionPointName() && Idp->GetDistributionPointName()->Count() > 0 &&
          Idp->GetDistributionPointName()->GetGeneralName(0)->IsEqual(N->GetGeneralName(0)))
        CRL = Lists_.GetCRL(I);
    }
    if (!CRL) TScCRLList::ObtainCRL(S, &Lists_, false, nullptr, N, TScObtainCRLEvent(), Update, CRL);
  });
  // part2_crl lists the leaf: only the list of Part 1 may answer.
  EXPECT_EQ(StatusText(Check("relative", "ca", ByPlace)), "{}");
  EXPECT_NE(std::find(Asked.begin(), Asked.end(), "Directory Address: CN=Root Signer; CN=Part 1"), Asked.end());

  // The scope check compares the full names of both sides.
  auto Leaf = Load("relative");
  const TScCRLDistributionPoint* Point =
      Leaf->FindCRLDistributionPoints()->GetDistributionPoints()->GetDistributionPoint(0);
  const struct {
    const char* List;
    bool InScope;
  } Cases[] = {{"part1_crl", true}, {"part1_rel_crl", true}, {"part2_crl", false}, {"signer_crl", true}};
  for (const auto& C : Cases)
    EXPECT_EQ(Lists_.FindCRL(C.List)->IsValidForCertificate(Leaf.get(), Point), C.InScope) << C.List;
}

// An issuer may split the reasons of one point among lists; they are read
// together until every reason is covered.
TEST_F(DistributionPointTest, ListsSplittingTheReasonsOfAPointAreReadTogether) {
  // The handler gives the latest list, which covers key and CA compromise
  // only; the one kept beside it covers the rest.
  Keep({"root_crl", "reasons_key", "reasons_other"});
  EXPECT_EQ(StatusText(Check("reasons", "reasons_ca", Kept())), "{}");
  EXPECT_EQ(StatusText(Check("reasons_r", "reasons_ca", Kept())), StatusText({csCertificateIsRevoked}));
  // Without a current list for the other reasons the status stays open.
  Keep({"root_crl", "reasons_key"});
  EXPECT_EQ(StatusText(Check("reasons", "reasons_ca", Kept())), StatusText({csCRLIsNotValid}));
  Keep({"root_crl", "reasons_key", "reasons_other_stale"});
  EXPECT_EQ(StatusText(Check("reasons", "reasons_ca", Kept())), StatusText({csCRLIsNotValid}));
}

// A CRL issuer whose own point names itself as CRL issuer is covered by the
// list it signs; that list revoking it refuses the lists it signs.
TEST_F(DistributionPointTest, CRLIssuerMayCoverItsOwnCertificate) {
  Keep({"root_crl", "self_crl"});
  EXPECT_EQ(StatusText(Check("self", "ca", Kept())), "{}");
  Keep({"root_crl", "self_revoked_crl"});
  const TScCertificateStatusSet Status = Check("self", "ca", Kept());
  // The list's signer is the list's fault, not the certificate's.
  EXPECT_TRUE(Status.Contains(csCRLIsNotValid)) << StatusText(Status);
  EXPECT_FALSE(Status.Contains(csInvalidSignature)) << StatusText(Status);
}

// A CA that signs lists with two keys under one name, neither list naming
// its key: the latest list, signed with the key no certificate vouches for,
// does not verify, and the one kept beside it, which does, answers.
TEST_F(DistributionPointTest, ListThatDoesNotVerifyGivesWayToTheNext) {
  Keep({"root_crl", "two_keys_new", "two_keys_old"});
  EXPECT_EQ(StatusText(Check("two_keys", "two_keys_ca", Kept())), "{}");
  EXPECT_EQ(StatusText(Check("two_keys_r", "two_keys_ca", Kept())), StatusText({csCertificateIsRevoked}));
  // With only the list no key of the chain signed, nothing can be said.
  Keep({"root_crl", "two_keys_new"});
  const TScCertificateStatusSet Status = Check("two_keys_r", "two_keys_ca", Kept());
  EXPECT_TRUE(Status.Contains(csCRLIsNotValid)) << StatusText(Status);
  EXPECT_FALSE(Status.Contains(csInvalidSignature)) << StatusText(Status);
  EXPECT_FALSE(Status.Contains(csCertificateIsRevoked)) << StatusText(Status);
}

// A list that no key of the chain verifies decides nothing for its point:
// a list kept under the issuer's name from another key, handed to a point
// without an address that is fetched, neither fails the certificate nor
// revokes it where another point gives its issuer's own list. Without such
// a list anywhere, the unverified one still leaves the status open.
TEST_F(DistributionPointTest, ListOfAnotherKeyDecidesNoPoint) {
  const struct {
    const char* Leaf;
    bool SecondPointAnswers;
    TScCertificateStatusSet Expected;
  } Cases[] = {
      {"two_points", true, {}},
      {"two_points_r", true, {}},
      {"two_points", false, {csCRLIsNotValid}},
      {"two_points_r", false, {csCRLIsNotValid}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Leaf) + (C.SecondPointAnswers ? ", second point answers" : ", no other list"));
    Keep({"root_crl", "two_keys_new"});
    const auto Old = LoadCRL(Dir_ / "two_keys_old.pem");
    const TScObtainCRLEvent Event([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
      CRL = nullptr;
      if (N->Count() > 0 && N->GetGeneralName(0)->Value == "http://two-keys.test/old.crl") {
        if (C.SecondPointAnswers) CRL = Old.get();
        return;
      }
      TScCRLList::ObtainCRL(S, &Lists_, false, nullptr, N, TScObtainCRLEvent(), Update, CRL);
    });
    EXPECT_EQ(StatusText(Check(C.Leaf, "two_keys_ca", Event)), StatusText(C.Expected));
  }
}

// A source asked for a fresh copy of a list that does not verify may drop
// every list it keeps, that one among them, or free its whole storage, and
// have none to give: the lists kept beside it are then looked through as
// they are now, and the verdict is that of the list as judged.
TEST_F(DistributionPointTest, ListsDroppedWhileAFreshOneIsAskedForAreNotRead) {
  for (const bool FreesStorage : {false, true}) {
    SCOPED_TRACE(FreesStorage ? "whole storage freed" : "lists cleared");
    Keep({"root_crl", "two_keys_new"});
    auto Storage = std::make_unique<TScMemoryStorage>();
    for (int32_t I = 0; I < Lists_.GetCount(); ++I) {
      auto Copy = Lists_.GetCRL(I)->Clone();
      Storage->CRLs()->Add(Copy);
    }
    int Dropped = 0;
    const TScObtainCRLEvent Dropping([&](TObject* S, const TScGeneralNames* N, bool Update, TScCRL*& CRL) {
      CRL = nullptr;
      if (!Update) {
        TScCRLList::ObtainCRL(S, FreesStorage ? Storage->CRLs() : &Lists_, false, nullptr, N, TScObtainCRLEvent(),
                              Update, CRL);
        return;
      }
      ++Dropped;
      if (FreesStorage)
        Storage = std::make_unique<TScMemoryStorage>();
      else
        Lists_.Clear();
    });
    const TScCertificateStatusSet Status = Check("two_keys_r", "two_keys_ca", Dropping);
    EXPECT_GE(Dropped, 1);
    EXPECT_TRUE(Status.Contains(csCRLIsNotValid)) << StatusText(Status);
    EXPECT_FALSE(Status.Contains(csCertificateIsRevoked)) << StatusText(Status);
  }
}

}  // namespace
