// CRLs made by `openssl ca` for every signer kind and by Python's
// cryptography package (indirect and delta CRLs): fields, entries, texts,
// signatures, scope and revocation lookups agree with what the peers wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "PKITestTools.h"
#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "security/keys/ScCRL.h"

namespace {

using namespace ax;
using pkitest::LoadCertificate;
using pkitest::LoadCRL;
using testtools::RunCommand;

TScErrorCode CodeOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const EScError& E) {
    return E.ErrorCode;
  }
  return seSuccess;
}

TBytes ReadBytes(const std::filesystem::path& P) {
  std::ifstream F(P, std::ios::binary);
  return TBytes((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
}

std::string ValueOf(const std::string& Out, const std::string& Name) {
  for (const std::string& L : testtools::SplitLines(Out))
    if (L.rfind(Name + "=", 0) == 0) return L.substr(Name.size() + 1);
  return std::string();
}

template <class T>
const T* Find(const TScExtensions& L) {
  return static_cast<const T*>(L.FindExtensionByClass(T::StaticClass()));
}

// "Serial Number: 1001" and the reason line under each entry of openssl's text.
std::vector<std::pair<std::string, std::string>> OpenSSLEntries(const std::string& Text) {
  std::vector<std::pair<std::string, std::string>> R;
  const auto Lines = testtools::SplitLines(Text);
  for (size_t I = 0; I < Lines.size(); ++I) {
    const std::string T = testtools::Trim(Lines[I]);
    if (T.rfind("Serial Number: ", 0) == 0) R.push_back({T.substr(15), ""});
    if (T.rfind("X509v3 CRL Reason Code", 0) == 0 && !R.empty() && I + 1 < Lines.size())
      R.back().second = testtools::Trim(Lines[I + 1]);
  }
  return R;
}

class CRLTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Dir_.Path().empty()); }
  testtools::TTempDir Dir_{"axcrl"};
};

TEST_F(CRLTest, OpenSSLCAListsForEverySigner) {
  for (const char* Kind : {"rsa", "rsapss", "dsa", "ec", "ed25519"}) {
    SCOPED_TRACE(Kind);
    const auto D = Dir_ / Kind;
    ASSERT_TRUE(pkitest::MakePKI(D, Kind));
    const std::string File = (D / "inter/crl.pem").string();
    const auto Dates = RunCommand("openssl crl -in " + File +
                                  " -noout -dateopt iso_8601 -lastupdate -nextupdate");
    const auto Text = RunCommand("openssl crl -in " + File + " -noout -text");
    ASSERT_TRUE(Dates.Ok() && Text.Ok());

    auto CRL = LoadCRL(D / "inter/crl.pem");
    auto Inter = LoadCertificate(D / "inter/ca.pem");
    auto Root = LoadCertificate(D / "root/ca.pem");
    EXPECT_EQ(CRL->GetVersion(), 2);
    EXPECT_EQ(CRL->GetIssuer(), "Test Intermediate");
    EXPECT_TRUE(CRL->GetIssuerName().IsEqual(&Inter->GetSubjectName()));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", CRL->GetThisUpdate()) + "Z",
              ValueOf(Dates.Out, "lastUpdate"));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", CRL->GetNextUpdate()) + "Z",
              ValueOf(Dates.Out, "nextUpdate"));

    // Extensions: the number openssl counts from 1, and the issuer's key id.
    const TScExtensions& Exts = CRL->GetCrlExtensions();
    ASSERT_NE(Find<TScCRLNumberExtension>(Exts), nullptr);
    EXPECT_EQ(Find<TScCRLNumberExtension>(Exts)->GetText(), "CRL Number: 01");
    ASSERT_NE(Find<TScCertAuthorityKeyIdExtension>(Exts), nullptr);
    EXPECT_EQ(Find<TScCertAuthorityKeyIdExtension>(Exts)->GetKeyIdentifier(),
              Inter->GetSubjectKeyIdentifier());

    // Entries: serials and reason texts as openssl prints them.
    const auto Expected = OpenSSLEntries(Text.Out);
    TScRevokedCertificates& Entries = CRL->GetRevokedCertificates();
    ASSERT_EQ(Entries.Count(), 2);
    ASSERT_EQ(Expected.size(), 2u);
    for (int32_t I = 0; I < Entries.Count(); ++I) {
      TScRevokedCertificate* E = Entries.GetRevokedCertificate(I);
      EXPECT_EQ(E->GetSerialNumber(), Expected[size_t(I)].first);
      const auto* Reason = Find<TScCRLReasonCodeExtension>(E->GetCrlEntryExtensions());
      ASSERT_NE(Reason, nullptr);
      EXPECT_EQ(Reason->GetText(), "CRL Reason: " + Expected[size_t(I)].second);
      EXPECT_NEAR(E->GetRevocationDate(), CRL->GetThisUpdate(), 2.0 / 86400);
    }

    // A list without entries still has its extensions (they follow the
    // dates directly).
    auto RootCRL = LoadCRL(D / "root/crl.pem");
    EXPECT_EQ(RootCRL->GetRevokedCertificates().Count(), 0);
    ASSERT_NE(Find<TScCRLNumberExtension>(LoadCRL(D / "root/crl.pem")->GetCrlExtensions()), nullptr);
    EXPECT_EQ(Find<TScCertAuthorityKeyIdExtension>(RootCRL->GetCrlExtensions())->GetKeyIdentifier(),
              Root->GetSubjectKeyIdentifier());
    EXPECT_TRUE(RootCRL->VerifySignature(Root.get()));

    // Signature and issuer checks.
    EXPECT_TRUE(CRL->VerifySignature(Inter.get()));
    EXPECT_FALSE(CRL->VerifySignature(Root.get()));
    TScCertificateStatusSet Status;
    CRL->CheckIssuer(Inter.get(), Status);
    EXPECT_TRUE(Status.Empty());
    CRL->CheckIssuer(Root.get(), Status);
    EXPECT_EQ(Status, (TScCertificateStatusSet{csIssuerNotEqualSubject, csInvalidSignature}));
    // A leaf may not sign CRLs (its key usage lacks CRL signing).
    auto Good = LoadCertificate(D / "inter/good.pem");
    TScCertificateStatusSet LeafStatus;
    CRL->CheckIssuer(Good.get(), LeafStatus);
    EXPECT_TRUE(LeafStatus.Contains(csInvalidKeyUsage));

    TBytes Der;
    CRL->GetRawData(Der);
    TBytes Tampered = Der;
    Tampered[Tampered.size() / 3] ^= 0x01;  // inside the signed part
    TScCRL Broken;
    try {
      Broken.ImportFromDER(Tampered);
      EXPECT_FALSE(Broken.VerifySignature(Inter.get()));
    } catch (const EScError& E) {
      EXPECT_EQ(E.ErrorCode, seWrongCRLContext);
    }
  }
}

// The reason of an entry is found on the first lookup, before anyone asked
// for the entries.
TEST_F(CRLTest, RevocationLookupsReadTheEntryReasons) {
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  struct TCase {
    const char* Leaf;
    bool Revoked;
    TScCRLReason Reason;
  };
  const TCase Cases[] = {
      {"revoked", true, crKeyCompromise},
      {"hold", true, crCertificateHold},
      {"good", false, crUnspecified},
  };
  for (const TCase& T : Cases) {
    auto CRL = LoadCRL(D / "inter/crl.pem");  // fresh: entries not decoded yet
    auto Leaf = LoadCertificate(D / ("inter/" + std::string(T.Leaf) + ".pem"));
    TScCRLReason Reason = crAACompromise;
    EXPECT_EQ(CRL->IsRevoked(Leaf.get(), Reason), T.Revoked) << T.Leaf;
    EXPECT_EQ(Reason, T.Reason) << T.Leaf;
  }
  TScCRL Empty;
  TScCRLReason Reason;
  auto CRL = LoadCRL(D / "inter/crl.pem");
  EXPECT_EQ(CodeOf([&] { CRL->IsRevoked(nullptr, Reason); }), seInvalidInputArgs);
  TScCertificateStatusSet Status;
  EXPECT_EQ(CodeOf([&] { CRL->CheckIssuer(nullptr, Status); }), seInvalidInputArgs);
}

TEST_F(CRLTest, PEMLabelsStreamsAndExport) {
  const auto D = Dir_ / "rsa";
  ASSERT_TRUE(pkitest::MakePKI(D, "rsa"));
  const std::string Inter = (D / "inter/crl.pem").string();
  ASSERT_TRUE(RunCommand("cd " + D.string() + " && openssl crl -in inter/crl.pem -outform DER -out crl.der"
                         " && sed 's/X509 CRL/CRL/' inter/crl.pem > plain.pem"
                         " && cat root/crl.pem inter/crl.pem > both.pem")
                  .Ok());
  auto Pem = LoadCRL(Inter);
  auto Der = LoadCRL(D / "crl.der");
  auto Plain = LoadCRL(D / "plain.pem");
  TBytes A, B, C;
  Pem->GetRawData(A);
  Der->GetRawData(B);
  Plain->GetRawData(C);
  EXPECT_EQ(A, ReadBytes(D / "crl.der"));
  EXPECT_EQ(B, A);
  EXPECT_EQ(C, A);
  EXPECT_TRUE(Pem->IsEqual(Der.get()));
  EXPECT_FALSE(Pem->IsEqual(LoadCRL(D / "root/crl.pem").get()));

  // Two blocks in one stream: the first import leaves the stream at the second.
  TFileStream Both((D / "both.pem").string(), fmOpenRead);
  TScCRL First, Second;
  First.ImportFromStream(&Both);
  Second.ImportFromStream(&Both);
  EXPECT_EQ(First.GetIssuer(), "Test Root");
  EXPECT_EQ(Second.GetIssuer(), "Test Intermediate");

  // The PEM export is openssl's own text, byte for byte.
  Der->ExportToFile((D / "out.pem").string(), cfPEM);
  EXPECT_EQ(ReadBytes(D / "out.pem"), ReadBytes(Inter));
  Der->ExportToFile((D / "out.der").string(), cfCER);
  EXPECT_EQ(ReadBytes(D / "out.der"), A);

  TScCRL Empty;
  TBytesStream Out;
  EXPECT_EQ(CodeOf([&] { Empty.ExportToStream(&Out, cfPEM); }), seCRLNotReady);
  EXPECT_EQ(CodeOf([&] { Empty.ImportFromDER(TBytes()); }), seWrongCRLContext);
  // A certificate is no CRL.
  const TBytes Cert = [&] {
    TBytes X;
    LoadCertificate(D / "inter/ca.pem")->GetRawData(X);
    return X;
  }();
  EXPECT_EQ(CodeOf([&] { Empty.ImportFromDER(Cert); }), seWrongCRLContext);
  const std::string Text = "not a CRL";
  TBytesStream Garbage(TBytes(Text.begin(), Text.end()));
  EXPECT_EQ(CodeOf([&] { Empty.ImportFromStream(&Garbage); }), seWrongCRLContext);
  EXPECT_FALSE(Empty.Ready());

  // A copy through the storage item's assignment.
  TScCRL Copy;
  Copy.Assign(Pem.get());
  EXPECT_TRUE(Copy.IsEqual(Pem.get()));
  EXPECT_EQ(Copy.GetRevokedCertificates().Count(), 2);
  TScCertificate NotACRL;
  EXPECT_THROW(Copy.Assign(&NotACRL), Exception);
}

class IndirectCRLTest : public CRLTest {
 protected:
  void SetUp() override {
    CRLTest::SetUp();
    if (!testtools::PythonCanRun("import cryptography.x509"))
      GTEST_SKIP() << "Python's cryptography package missing";
    const auto Script = testdata::RepoRoot() / "tests/security/keys/gen/make_indirect_crl.py";
    ASSERT_TRUE(RunCommand("python3 '" + Script.string() + "' '" + Dir_.Path().string() + "'").Ok());
  }
  std::unique_ptr<TScCertificate> Cert(const std::string& Name) { return LoadCertificate(Dir_ / Name); }
  std::unique_ptr<TScCRL> CRL(const std::string& Name) { return LoadCRL(Dir_ / Name); }
};

// An entry under a certificate issuer extension names a certificate of that
// issuer, and the extension stays in force for the entries after it. This
// holds on the first lookup as on later ones.
TEST_F(IndirectCRLTest, CertificateIssuerDecidesEveryLookup) {
  struct TCase {
    const char* Leaf;
    bool Revoked;
    TScCRLReason Reason;
  };
  const TCase Cases[] = {
      {"leaf5other.pem", true, crSuperseded},
      {"leaf5ca.pem", false, crUnspecified},  // same serial, other issuer
      {"leaf6other.pem", true, crUnspecified},
      {"leaf7ca.pem", true, crKeyCompromise},
      // The first entry comes before any certificate issuer extension: it
      // names a certificate of the CRL's own issuer only.
      {"leaf7other.pem", false, crUnspecified},
  };
  for (bool DecodedFirst : {false, true}) {
    auto List = CRL("indirect.pem");
    if (DecodedFirst) List->GetRevokedCertificates();
    for (const TCase& T : Cases) {
      auto Leaf = Cert(T.Leaf);
      TScCRLReason Reason = crAACompromise;
      EXPECT_EQ(List->IsRevoked(Leaf.get(), Reason), T.Revoked) << T.Leaf << DecodedFirst;
      EXPECT_EQ(Reason, T.Reason) << T.Leaf << DecodedFirst;
    }
  }
  auto List = CRL("indirect.pem");
  const auto* Idp = Find<TScCRLIssuingDistributionPointExtension>(List->GetCrlExtensions());
  ASSERT_NE(Idp, nullptr);
  EXPECT_TRUE(Idp->GetIndirectCRL());
  EXPECT_TRUE(Idp->GetCritical());
  EXPECT_EQ(Idp->GetDistributionPointName()->GetGeneralName(0)->Value,
            "http://crl.example.com/indirect.crl");
  const auto* Issuer = Find<TScCRLCertificateIssuerExtension>(
      List->GetRevokedCertificates().GetRevokedCertificate(1)->GetCrlEntryExtensions());
  ASSERT_NE(Issuer, nullptr);
  EXPECT_EQ(Issuer->GetText(), "Certificate Issuer: \r\n" + Issuer->GetCertificateIssuer()->GetAsString());

  // Copies keep the undecoded extensions.
  auto Fresh = CRL("indirect.pem");
  auto Copy = Fresh->GetRevokedCertificates().GetRevokedCertificate(0)->Clone();
  auto* Entry = static_cast<TScRevokedCertificate*>(Copy.get());
  EXPECT_EQ(Entry->GetSerialNumber(), "07");
  EXPECT_NE(Find<TScCRLReasonCodeExtension>(Entry->GetCrlEntryExtensions()), nullptr);
}

TEST_F(IndirectCRLTest, DeltaListsMatchTheirBase) {
  auto Base = CRL("indirect.pem");
  struct TCase {
    const char* Delta;
    bool Matches;
  };
  const TCase Cases[] = {
      {"delta.pem", true},
      {"delta_other.pem", false},  // another issuer
      {"delta_noidp.pem", false},  // the scope differs
  };
  for (const TCase& T : Cases) EXPECT_EQ(Base->MatchesDeltaCRL(CRL(T.Delta).get()), T.Matches) << T.Delta;
  auto Delta = CRL("delta.pem");
  EXPECT_EQ(Find<TScCRLDeltaIndicatorExtension>(Delta->GetCrlExtensions())->GetBaseCRLNumber(), "03");
  EXPECT_EQ(CodeOf([&] { Base->MatchesDeltaCRL(nullptr); }), seInvalidInputArgs);
  TScCRLReason Reason;
  auto Leaf = Cert("leaf7ca.pem");
  EXPECT_TRUE(Delta->IsRevoked(Leaf.get(), Reason));
  EXPECT_EQ(Reason, crRemoveFromCRL);
}

// The scope rules: the certificate's issuer, or on an indirect CRL the
// CRL issuer its distribution point names, and the distribution point name.
TEST_F(IndirectCRLTest, ScopeOfIssuingDistributionPoint) {
  auto List = CRL("indirect.pem");
  auto Plain = LoadCRL(Dir_ / "delta_noidp.pem");
  auto Own = Cert("leaf7ca.pem");
  auto Foreign = Cert("leaf5other.pem");

  const auto Point = [](const std::string& Uri, const std::string& IssuerCN) {
    auto P = std::make_unique<TScCRLDistributionPoint>();
    if (!Uri.empty()) {
      auto G = std::make_unique<TScGeneralName>();
      G->Name = "URL";
      G->Value = Uri;
      P->GetDistributionPointName().Add(std::move(G));
    }
    if (!IssuerCN.empty()) {
      TScDistinguishedName N;
      N.AddAttribute("2.5.4.3", IssuerCN, dtUTF8String);
      auto G = std::make_unique<TScGeneralName>();
      G->SetDirectoryName(N);
      G->Value = N.GetAsString();
      P->GetCRLIssuer().Add(std::move(G));
    }
    return P;
  };
  // Without an issuing distribution point only the issuer names count.
  EXPECT_TRUE(Plain->IsValidForCertificate(Own.get(), Point("", "").get()));
  EXPECT_FALSE(Plain->IsValidForCertificate(Foreign.get(), Point("", "").get()));
  // The test certificates carry no distribution points, so a named
  // issuing distribution point finds nothing to match.
  EXPECT_FALSE(List->IsValidForCertificate(Own.get(), Point("", "").get()));
  // An indirect CRL takes the CRL issuer the point names instead.
  EXPECT_FALSE(List->IsValidForCertificate(Foreign.get(), Point("", "Nobody").get()));
  EXPECT_EQ(CodeOf([&] { List->IsValidForCertificate(Own.get(), nullptr); }), seInvalidInputArgs);
}

// ---- Retrieval ----------------------------------------------------------------

TEST_F(CRLTest, NamesOfStoredCRLsAreTheAddressDigest) {
  for (const std::string Url : {"http://example.com/a.crl", "http://example.com/b.crl", "file:///x/é.crl"}) {
    const auto Digest = RunCommand("printf %s '" + Url + "' | openssl sha1 -r | cut -d' ' -f1");
    ASSERT_TRUE(Digest.Ok());
    EXPECT_EQ(TScCRLList::UrlToCRLName(Url), testtools::Trim(Digest.Out)) << Url;
    EXPECT_EQ(TScCRLList::UrlToCRLName(Url).size(), 40u);
  }
}

TEST_F(CRLTest, ObtainFromFilesStoresAndReuses) {
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  pkitest::TScopedSystemCRLs System;
  TScCRLList User(nullptr);
  auto Good = LoadCertificate(D / "inter/good.pem");
  const TScGeneralNames& Names =
      Good->FindCRLDistributionPoints()->GetDistributionPoints()->GetDistributionPoint(0)->GetDistributionPointName();
  const std::string Url = Names.GetGeneralName(0)->Value;
  ASSERT_EQ(Url, "file://" + (D / "inter/crl.pem").string());

  int Asked = 0;
  const TScObtainCRLEvent Event([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
    ++Asked;
    CRL = nullptr;
  });
  TScCRL* First = nullptr;
  TScCRLList::ObtainCRL(nullptr, &User, true, nullptr, &Names, Event, false, First);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(Asked, 0);
  EXPECT_EQ(First->Name(), TScCRLList::UrlToCRLName(Url));
  EXPECT_EQ(First->GetIssuer(), "Test Intermediate");
  // Both lists keep a copy; the one handed out is the process-wide one.
  EXPECT_EQ(System.List().FindCRL(First->Name()), First);
  ASSERT_NE(User.FindCRL(First->Name()), nullptr);
  EXPECT_NE(User.FindCRL(First->Name()), First);

  // Stored copies are reused without a download...
  ASSERT_TRUE(std::filesystem::remove(D / "inter/crl.pem"));
  TScCRL* Again = nullptr;
  TScCRLList::ObtainCRL(nullptr, &User, true, nullptr, &Names, Event, false, Again);
  EXPECT_TRUE(Again == First || Again == User.FindCRL(First->Name()));
  EXPECT_EQ(Asked, 0);
  // ...unless a fresh one is wanted: the file is gone, so the event is asked.
  TScCRL* Fresh = nullptr;
  TScCRLList::ObtainCRL(nullptr, &User, true, nullptr, &Names, Event, true, Fresh);
  EXPECT_EQ(Fresh, nullptr);
  EXPECT_EQ(Asked, 1);
  // Without downloads a wanted fresh copy comes from the event alone.
  TScCRLList::ObtainCRL(nullptr, &User, false, nullptr, &Names, Event, true, Fresh);
  EXPECT_EQ(Asked, 2);
}

TEST_F(CRLTest, ObtainUsesTheInstalledDownloaderAndSkipsOtherAddresses) {
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  pkitest::TScopedSystemCRLs System;
  const TBytes Body = ReadBytes(D / "inter/crl.pem");
  std::vector<std::string> Fetched;
  TScCRL::SetDownloader([&](const std::string& Url, const TProxyOptions*) {
    Fetched.push_back(Url);
    return Body;
  });
  const auto Names = [](std::initializer_list<const char*> Values) {
    auto L = std::make_unique<TScGeneralNames>();
    for (const char* V : Values) {
      auto G = std::make_unique<TScGeneralName>();
      G->Name = "URL";
      G->Value = V;
      L->Add(std::move(G));
    }
    return L;
  };
  std::vector<const TScGeneralNames*> Asked;
  const TScObtainCRLEvent Event([&](TObject*, const TScGeneralNames* N, bool, TScCRL*& CRL) {
    Asked.push_back(N);
    CRL = nullptr;
  });
  // The first http address is taken, after an LDAP one.
  auto Web = Names({"ldap://dir.example.com/cn=x", "https://example.com/a.crl", "http://example.com/b.crl"});
  TScCRL* Got = nullptr;
  TScCRLList::ObtainCRL(nullptr, nullptr, true, nullptr, Web.get(), Event, false, Got);
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(Fetched, std::vector<std::string>{"https://example.com/a.crl"});
  EXPECT_EQ(Got->Name(), TScCRLList::UrlToCRLName("https://example.com/a.crl"));
  EXPECT_TRUE(Asked.empty());

  // Only LDAP: nothing is fetched, the event is asked with the names.
  auto Ldap = Names({"ldap://dir.example.com/cn=x"});
  TScCRLList::ObtainCRL(nullptr, nullptr, true, nullptr, Ldap.get(), Event, false, Got);
  EXPECT_EQ(Got, nullptr);
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0], Ldap.get());
  EXPECT_EQ(Fetched.size(), 1u);

  // A downloader that fails, and none at all: the event is asked.
  TScCRL::SetDownloader([](const std::string&, const TProxyOptions*) -> TBytes {
    throw EScError(seFileDownloadInterrupted);
  });
  auto Other = Names({"http://example.com/c.crl"});
  TScCRLList::ObtainCRL(nullptr, nullptr, true, nullptr, Other.get(), Event, false, Got);
  EXPECT_EQ(Got, nullptr);
  TScCRL::SetDownloader(TScCRLDownloader());
  TScCRLList::ObtainCRL(nullptr, nullptr, true, nullptr, Other.get(), Event, false, Got);
  EXPECT_EQ(Asked.size(), 3u);
  EXPECT_EQ(CodeOf([&] { TScCRL::DownloadCRL("http://example.com/c.crl", nullptr); }), seCRLNotFound);
  EXPECT_EQ(CodeOf([&] { TScCRL::DownloadCRL("file:///no/such/file.crl", nullptr); }), seCRLNotFound);
  EXPECT_EQ(CodeOf([&] { TScCRL::DownloadCRL("file://elsewhere/x.crl", nullptr); }), seCRLNotFound);
}

}  // namespace
