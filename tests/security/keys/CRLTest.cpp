// CRLs made by `openssl ca` for every signer kind and by Python's
// cryptography package (indirect and delta CRLs): fields, entries, texts,
// signatures, scope and revocation lookups agree with what the peers wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "PKITestTools.h"
#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/keys/KeyTestTools.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificateChain.h"
#include "security/keys/ScStorage.h"

namespace {

using namespace ax;
using keytest::ReadFileBytes;
using keytest::EnvOr;
using asn1test::CodeOf;
using pkitest::ValueOf;
using pkitest::LoadCertificate;
using pkitest::LoadCRL;
using testtools::RunCommand;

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
    EXPECT_TRUE(CRL->GetIssuerName()->IsEqual(Inter->GetSubjectName().get()));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", CRL->GetThisUpdate()) + "Z",
              ValueOf(Dates.Out, "lastUpdate"));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", CRL->GetNextUpdate()) + "Z",
              ValueOf(Dates.Out, "nextUpdate"));

    // Extensions: the number openssl counts from 1, and the issuer's key id.
    const auto ExtsHeld = CRL->GetCrlExtensions();
    const TScExtensions& Exts = *ExtsHeld;
    ASSERT_NE(Find<TScCRLNumberExtension>(Exts), nullptr);
    EXPECT_EQ(Find<TScCRLNumberExtension>(Exts)->GetText(), "CRL Number: 01");
    ASSERT_NE(Find<TScCertAuthorityKeyIdExtension>(Exts), nullptr);
    EXPECT_EQ(Find<TScCertAuthorityKeyIdExtension>(Exts)->GetKeyIdentifier(),
              Inter->GetSubjectKeyIdentifier());

    // Entries: serials and reason texts as openssl prints them.
    const auto Expected = OpenSSLEntries(Text.Out);
    const auto EntriesHeld = CRL->GetRevokedCertificates();
    TScRevokedCertificates& Entries = *EntriesHeld;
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
    EXPECT_EQ(RootCRL->GetRevokedCertificates()->Count(), 0);
    ASSERT_NE(Find<TScCRLNumberExtension>(*LoadCRL(D / "root/crl.pem")->GetCrlExtensions()), nullptr);
    EXPECT_EQ(Find<TScCertAuthorityKeyIdExtension>(*RootCRL->GetCrlExtensions())->GetKeyIdentifier(),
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
  // Scope: openssl ca wrote an issuing distribution point for end entities
  // only, naming the file the certificates name.
  auto List = LoadCRL(D / "inter/crl.pem");
  const auto* Idp = Find<TScCRLIssuingDistributionPointExtension>(*List->GetCrlExtensions());
  ASSERT_NE(Idp, nullptr);
  EXPECT_TRUE(Idp->GetOnlyContainsUserCerts());
  EXPECT_EQ(Idp->GetDistributionPointName()->GetGeneralName(0)->Value, "file://" + (D / "inter/crl.pem").string());
  auto Good = LoadCertificate(D / "inter/good.pem");
  const TScCRLDistributionPoint* Point =
      Good->FindCRLDistributionPoints()->GetDistributionPoints()->GetDistributionPoint(0);
  EXPECT_TRUE(List->IsValidForCertificate(Good.get(), Point));
  auto Nc = LoadCertificate(D / "root/nc.pem");  // a CA certificate, and of another issuer
  EXPECT_FALSE(List->IsValidForCertificate(Nc.get(), Point));
  auto Outside = LoadCertificate(D / "nc/outside.pem");  // its own point names another file
  EXPECT_FALSE(List->IsValidForCertificate(Outside.get(), Point));

  TScCRL Empty;
  TScCRLReason Reason;
  auto CRL = LoadCRL(D / "inter/crl.pem");
  EXPECT_EQ(CodeOf([&] { CRL->IsRevoked(nullptr, Reason); }), seInvalidInputArgs);
  TScCertificateStatusSet Status;
  EXPECT_EQ(CodeOf([&] { CRL->CheckIssuer(nullptr, Status); }), seInvalidInputArgs);
}

// The lookup follows the entries as they stand: entries cleared, added or
// assigned after a lookup built its tables change what the next lookup
// answers. (The fault: the tables were built once, and a lookup after the
// entries were cleared raised "List index (0) out of bounds".)
TEST_F(CRLTest, RevocationLookupsFollowChangedEntries) {
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  auto Revoked = LoadCertificate(D / "inter/revoked.pem");
  auto Hold = LoadCertificate(D / "inter/hold.pem");
  auto Source = LoadCRL(D / "inter/crl.pem");
  const auto SourceEntries = Source->GetRevokedCertificates();
  ASSERT_EQ(SourceEntries->Count(), 2);
  const auto EntryOf = [&](TScCertificate* C) -> TScRevokedCertificate* {
    for (int32_t I = 0; I < SourceEntries->Count(); ++I)
      if (SourceEntries->GetRevokedCertificate(I)->GetSerialNumber() == C->GetSerialNumber())
        return SourceEntries->GetRevokedCertificate(I);
    return nullptr;
  };
  ASSERT_NE(EntryOf(Revoked.get()), nullptr);
  ASSERT_NE(EntryOf(Hold.get()), nullptr);

  auto CRL = LoadCRL(D / "inter/crl.pem");
  const auto Lookup = [&](TScCertificate* C, TScCRLReason& Reason) {
    bool Answer = false;
    EXPECT_EQ(CodeOf([&] { Answer = CRL->IsRevoked(C, Reason); }), seSuccess);
    return Answer;
  };
  TScCRLReason Reason;
  ASSERT_TRUE(Lookup(Revoked.get(), Reason));  // the tables are built here
  const auto Entries = CRL->GetRevokedCertificates();
  struct TStep {
    const char* What;
    std::function<void()> Change;
    bool RevokedListed, HoldListed;
  };
  const TStep Steps[] = {
      {"cleared", [&] { Entries->Clear(); }, false, false},
      {"added", [&] { Entries->Add(EntryOf(Revoked.get())->Clone()); }, true, false},
      {"assigned", [&] { Entries->GetRevokedCertificate(0)->Assign(EntryOf(Hold.get())); }, false, true},
      {"deleted", [&] { Entries->Delete(0); }, false, false},
  };
  for (const TStep& Step : Steps) {
    SCOPED_TRACE(Step.What);
    Step.Change();
    EXPECT_EQ(Lookup(Revoked.get(), Reason), Step.RevokedListed);
    if (Step.RevokedListed) EXPECT_EQ(Reason, crKeyCompromise);
    EXPECT_EQ(Lookup(Hold.get(), Reason), Step.HoldListed);
    if (Step.HoldListed) EXPECT_EQ(Reason, crCertificateHold);
  }
}

// Lookups on one thread while another adds, deletes and clears the same
// CRL's entries: each lookup answers from the entries as they stand at
// some moment. (The fault: the tables were built from the list while it
// changed, and a lookup crashed or raised a list index error.)
TEST_F(CRLTest, RevocationLookupsBesideEntryChanges) {
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  auto Revoked = LoadCertificate(D / "inter/revoked.pem");
  auto CRL = LoadCRL(D / "inter/crl.pem");
  const auto Entries = CRL->GetRevokedCertificates();
  const int32_t Base = Entries->Count();
  ASSERT_GT(Base, 0);
  std::unique_ptr<TScPersistent> RevokedEntry;
  for (int32_t I = 0; I < Base; ++I)
    if (Entries->GetRevokedCertificate(I)->GetSerialNumber() == Revoked->GetSerialNumber())
      RevokedEntry = Entries->GetRevokedCertificate(I)->Clone();
  ASSERT_NE(RevokedEntry, nullptr);
  std::atomic<bool> Stop{false};
  std::atomic<int> Failures{0}, WrongReasons{0};
  std::thread Looker([&] {
    while (!Stop) {
      TScCRLReason Reason = crUnspecified;
      bool Answer = false;
      if (CodeOf([&] { Answer = CRL->IsRevoked(Revoked.get(), Reason); }) != seSuccess) ++Failures;
      // Every entry of that serial is a copy of its own entry.
      if (Answer && Reason != crKeyCompromise) ++WrongReasons;
    }
  });
  // Lists of up to a hundred entries, cleared whole: a lookup's tables take
  // a while to build, while entries are freed under it.
  for (int I = 0; I < 100000; ++I) {
    if (Entries->Count() >= 100)
      Entries->Clear();
    else if (I % 5 == 4 && Entries->Count() > 0)
      Entries->Delete(0);
    else
      Entries->Add(RevokedEntry->Clone());
  }
  Stop = true;
  Looker.join();
  EXPECT_EQ(Failures.load(), 0);
  EXPECT_EQ(WrongReasons.load(), 0);
  // At rest, the last state is what a lookup answers.
  Entries->Clear();
  Entries->Add(RevokedEntry->Clone());
  TScCRLReason Reason;
  EXPECT_TRUE(CRL->IsRevoked(Revoked.get(), Reason));
  Entries->Clear();
  EXPECT_FALSE(CRL->IsRevoked(Revoked.get(), Reason));
}

// A reader walking the entries under the list's lock may look revocations
// up on the way, beside lookups on another thread: a lookup takes the
// list's lock before the CRL's own, as the walker does. (The fault: the
// lookup took them the other way round and the two waited for each other.)
TEST_F(CRLTest, WalkerUnderTheListLockBesideLookupsEnds) {
  const testtools::Watchdog Guard(120);
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  auto Revoked = LoadCertificate(D / "inter/revoked.pem");
  auto CRL = LoadCRL(D / "inter/crl.pem");
  const auto Entries = CRL->GetRevokedCertificates();
  std::atomic<bool> Stop{false};
  std::atomic<int> Failures{0};
  std::thread Looker([&] {
    while (!Stop) {
      TScCRLReason Reason;
      if (CodeOf([&] { CRL->IsRevoked(Revoked.get(), Reason); }) != seSuccess) ++Failures;
    }
  });
  for (int Walk = 0; Walk < 3000; ++Walk) {
    std::lock_guard<std::recursive_mutex> G(Entries->ChangeLock());
    for (int32_t I = 0; I < Entries->Count(); ++I) {
      TScCRLReason Reason = crUnspecified;
      EXPECT_TRUE(CRL->IsRevoked(Revoked.get(), Reason));
      EXPECT_EQ(Reason, crKeyCompromise);
    }
  }
  Stop = true;
  Looker.join();
  EXPECT_EQ(Failures.load(), 0);
}

// An entry changed in place (Assign) is a change of the list: it waits for
// a reader holding the list's lock, and for lookups, which read the entry's
// extensions. (The fault: Assign freed the extensions a lookup or a walker
// was reading.)
TEST_F(CRLTest, EntryChangedInPlaceWaitsForReadersOfTheList) {
  const testtools::Watchdog Guard(120);
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  auto Revoked = LoadCertificate(D / "inter/revoked.pem");
  auto CRL = LoadCRL(D / "inter/crl.pem");
  const auto Entries = CRL->GetRevokedCertificates();
  int32_t Index = -1;
  for (int32_t I = 0; I < Entries->Count(); ++I)
    if (Entries->GetRevokedCertificate(I)->GetSerialNumber() == Revoked->GetSerialNumber()) Index = I;
  ASSERT_GE(Index, 0);
  const auto RevokedEntry = Entries->GetRevokedCertificate(Index)->Clone();
  const TScRevokedCertificate Blank;
  std::atomic<bool> Stop{false};
  std::atomic<int> Failures{0}, WrongReasons{0};
  std::thread Changer([&] {
    for (int I = 0; !Stop; ++I)
      if (CodeOf([&] {
            Entries->GetRevokedCertificate(Index)->Assign(I % 2 ? RevokedEntry.get() : &Blank);
          }) != seSuccess)
        ++Failures;
  });
  std::thread Looker([&] {
    while (!Stop) {
      TScCRLReason Reason = crUnspecified;
      bool Answer = false;
      if (CodeOf([&] { Answer = CRL->IsRevoked(Revoked.get(), Reason); }) != seSuccess) ++Failures;
      if (Answer && Reason != crKeyCompromise) ++WrongReasons;
    }
  });
  // Held across the reads, the list's lock keeps the entry as it is.
  int Changed = 0;
  for (int Round = 0; Round < 40; ++Round) {
    std::lock_guard<std::recursive_mutex> G(Entries->ChangeLock());
    TScRevokedCertificate* E = Entries->GetRevokedCertificate(Index);
    const std::string Serial = E->GetSerialNumber();
    const int32_t Extensions = E->GetCrlEntryExtensions().Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (E->GetSerialNumber() != Serial || E->GetCrlEntryExtensions().Count() != Extensions) ++Changed;
  }
  Stop = true;
  Changer.join();
  Looker.join();
  EXPECT_EQ(Changed, 0);
  EXPECT_EQ(Failures.load(), 0);
  EXPECT_EQ(WrongReasons.load(), 0);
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
  EXPECT_EQ(A, ReadFileBytes(D / "crl.der"));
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
  EXPECT_EQ(ReadFileBytes(D / "out.pem"), ReadFileBytes(Inter));
  Der->ExportToFile((D / "out.der").string(), cfCER);
  EXPECT_EQ(ReadFileBytes(D / "out.der"), A);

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
  EXPECT_EQ(Copy.GetRevokedCertificates()->Count(), 2);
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
  const auto* Idp = Find<TScCRLIssuingDistributionPointExtension>(*List->GetCrlExtensions());
  ASSERT_NE(Idp, nullptr);
  EXPECT_TRUE(Idp->GetIndirectCRL());
  EXPECT_TRUE(Idp->GetCritical());
  EXPECT_EQ(Idp->GetDistributionPointName()->GetGeneralName(0)->Value,
            "http://crl.example.com/indirect.crl");
  const auto* Issuer = Find<TScCRLCertificateIssuerExtension>(
      List->GetRevokedCertificates()->GetRevokedCertificate(1)->GetCrlEntryExtensions());
  ASSERT_NE(Issuer, nullptr);
  EXPECT_EQ(Issuer->GetText(), "Certificate Issuer: \r\n" + Issuer->GetCertificateIssuer()->GetAsString());

  // Copies keep the undecoded extensions.
  auto Fresh = CRL("indirect.pem");
  auto Copy = Fresh->GetRevokedCertificates()->GetRevokedCertificate(0)->Clone();
  auto* Entry = static_cast<TScRevokedCertificate*>(Copy.get());
  EXPECT_EQ(Entry->GetSerialNumber(), "07");
  EXPECT_NE(Find<TScCRLReasonCodeExtension>(Entry->GetCrlEntryExtensions()), nullptr);
}

// Each entry's serial, dates and extension values as openssl prints them.
TEST_F(IndirectCRLTest, EntriesAgreeWithOpenSSLText) {
  const auto Text = RunCommand("openssl crl -in '" + (Dir_ / "indirect.pem").string() + "' -noout -text");
  ASSERT_TRUE(Text.Ok());
  // Per entry: serial, revocation date, then "name: value" of each extension.
  std::vector<std::vector<std::string>> Peer;
  const auto Lines = testtools::SplitLines(Text.Out);
  for (size_t I = 0; I < Lines.size(); ++I) {
    const std::string T = testtools::Trim(Lines[I]);
    if (T.rfind("Serial Number: ", 0) == 0) Peer.push_back({T.substr(15)});
    else if (!Peer.empty() && T.rfind("Revocation Date: ", 0) == 0) Peer.back().push_back(T.substr(17));
    else if (!Peer.empty() && I + 1 < Lines.size() &&
             (T.rfind("X509v3 CRL Reason Code", 0) == 0 || T.rfind("Invalidity Date", 0) == 0 ||
              T.rfind("X509v3 Certificate Issuer", 0) == 0))
      Peer.back().push_back(T.substr(0, T.find(':')) + ": " + testtools::Trim(Lines[I + 1]));
  }
  // openssl's dates: "Dec  9 11:59:03 2026 GMT".
  const auto Date = [](TDateTime D) {
    std::string S = FormatDateTime("mmm dd hh:nn:ss yyyy", D) + " GMT";
    if (S[4] == '0') S[4] = ' ';
    return S;
  };
  auto List = CRL("indirect.pem");
  const auto EntriesHeld = List->GetRevokedCertificates();
  TScRevokedCertificates& Entries = *EntriesHeld;
  ASSERT_EQ(size_t(Entries.Count()), Peer.size());
  for (int32_t I = 0; I < Entries.Count(); ++I) {
    TScRevokedCertificate* E = Entries.GetRevokedCertificate(I);
    std::vector<std::string> Ours{E->GetSerialNumber(), Date(E->GetRevocationDate())};
    const TScExtensions& L = E->GetCrlEntryExtensions();
    for (int32_t J = 0; J < L.Count(); ++J) {
      const TScCertificateExtension* X = L.GetExtension(J);
      if (const auto* R = dynamic_cast<const TScCRLReasonCodeExtension*>(X))
        Ours.push_back(std::string("X509v3 CRL Reason Code: ") + ScCRLReasonAndKeyUsageNames[R->GetReason()]);
      else if (const auto* D = dynamic_cast<const TScCRLInvalidityDateExtension*>(X))
        Ours.push_back("Invalidity Date: " + Date(D->GetInvalidityDate()));
      else if (const auto* C = dynamic_cast<const TScCRLCertificateIssuerExtension*>(X))
        Ours.push_back("X509v3 Certificate Issuer: DirName:/CN=" +
                       TScCertificate::GetDisplayName(C->GetCertificateIssuer()->GetGeneralName(0)->GetDirectoryName()));
    }
    EXPECT_EQ(Ours, Peer[size_t(I)]);
  }
}

// A critical extension that does not decode fails every call, for the
// list's own extensions and for an entry's; nothing partial is handed out.
TEST_F(IndirectCRLTest, UndecodableExtensionsFailEveryTime) {
  auto Broken = CRL("broken.pem");
  EXPECT_EQ(CodeOf([&] { Broken->GetCrlExtensions(); }), seWrongExtensionData);
  EXPECT_EQ(CodeOf([&] { Broken->GetCrlExtensions(); }), seWrongExtensionData);
  TScRevokedCertificate* Entry = Broken->GetRevokedCertificates()->GetRevokedCertificate(0);
  EXPECT_EQ(CodeOf([&] { Entry->GetCrlEntryExtensions(); }), seWrongExtensionData);
  EXPECT_EQ(CodeOf([&] { Entry->GetCrlEntryExtensions(); }), seWrongExtensionData);
  // A serial the list does not hold needs no entry extension.
  auto Leaf = Cert("leaf7ca.pem");
  TScCRLReason Reason;
  EXPECT_FALSE(Broken->IsRevoked(Leaf.get(), Reason));
  // Comparing scopes needs the list's extensions.
  EXPECT_EQ(CodeOf([&] { Broken->MatchesDeltaCRL(CRL("delta.pem").get()); }), seWrongExtensionData);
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
  EXPECT_EQ(Find<TScCRLDeltaIndicatorExtension>(*Delta->GetCrlExtensions())->GetBaseCRLNumber(), "03");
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

using keytest::ContentOf;
using keytest::ElementsOf;
using keytest::Joined;
using keytest::Tlv;

// Lists made by hand from the pieces of one `openssl ca` list, the
// intermediate's of an EC PKI: its header and extensions kept, its entries
// replaced. The signature no longer fits; these tests read entries only.
class CraftedCRLTest : public CRLTest {
 protected:
  void SetUp() override {
    CRLTest::SetUp();
    ASSERT_TRUE(pkitest::MakePKI(Dir_ / "pki", "ec"));
    TBytes Der;
    pkitest::LoadCRL(Dir_ / "pki/inter/crl.pem")->GetRawData(Der);
    Outer_ = ElementsOf(ContentOf(Der));
    ASSERT_EQ(Outer_.size(), 3u);  // TBSCertList, algorithm, signature
    Tbs_ = ElementsOf(ContentOf(Outer_[0]));
    ASSERT_EQ(Tbs_.size(), 7u);  // version, algorithm, issuer, this and next update, entries, [0] extensions
    Date_ = ElementsOf(ContentOf(ElementsOf(ContentOf(Tbs_[5]))[0]))[1];
  }
  std::unique_ptr<TScCertificate> Cert(const char* Name) { return pkitest::LoadCertificate(Dir_ / "pki" / Name); }
  // Element Index of C's TBSCertificate (1 the serial, 3 the issuer, 5 the subject).
  static TBytes TbsPart(TScCertificate& C, size_t Index) {
    TBytes D;
    C.GetRawData(D);
    return ElementsOf(ContentOf(ElementsOf(ContentOf(D))[0])).at(Index);
  }
  // The list from its TBSCertList elements and its outer algorithm and signature.
  TBytes Signed(const std::vector<TBytes>& Tbs, const TBytes& Algorithm, const TBytes& Signature) const {
    return Tlv(0x30, Joined({Tlv(0x30, Joined(Tbs)), Algorithm, Signature}));
  }
  // The list with Entries in place of its own.
  TBytes WithEntries(const std::vector<TBytes>& Entries) const {
    std::vector<TBytes> T = Tbs_;
    T[5] = Tlv(0x30, Joined(Entries));
    return Signed(T, Outer_[1], Outer_[2]);
  }
  TBytes Entry(const TBytes& Serial, const std::vector<TBytes>& Extensions) const {
    return Tlv(0x30, Joined({Serial, Date_, Extensions.empty() ? TBytes() : Tlv(0x30, Joined(Extensions))}));
  }
  static TBytes Extension(const TBytes& Id, const TBytes& Critical, const TBytes& Value) {
    return Tlv(0x30, Joined({Id, Critical, Tlv(0x04, Value)}));
  }
  const TBytes DerTrue{0x01, 0x01, 0xFF};
  const TBytes BerTrue{0x01, 0x01, 0x01};  // TRUE in BER: any octet but 00
  const TBytes ReasonId{0x06, 0x03, 0x55, 0x1D, 0x15};
  const TBytes KeyCompromise = Extension(ReasonId, {}, {0x0A, 0x01, 0x01});
  std::vector<TBytes> Outer_, Tbs_;
  TBytes Date_;
};

// An unknown critical entry extension makes the list unfit to decide any
// status, however its critical flag or its id's length is written, and on
// whichever entry it stands.
TEST_F(CraftedCRLTest, EveryEntryExtensionIsJudgedWhateverItsEncoding) {
  auto Good = Cert("inter/good.pem");
  const TBytes Serial = TbsPart(*Good, 1);
  const TBytes Unknown{0x06, 0x03, 0x2A, 0x03, 0x04};            // 1.2.3.4
  const TBytes UnknownLong{0x06, 0x81, 0x03, 0x2A, 0x03, 0x04};  // its length in the long form
  const TBytes Value{0x05, 0x00};
  struct {
    const char* Name;
    TBytes Extension;
    bool Critical;
  } Cases[] = {
      {"critical as FF", Extension(Unknown, DerTrue, Value), true},
      {"critical as 01", Extension(Unknown, BerTrue, Value), true},
      {"critical as 01, id of a long-form length", Extension(UnknownLong, BerTrue, Value), true},
      {"critical as FF, id of a long-form length", Extension(UnknownLong, DerTrue, Value), true},
      {"not critical", Extension(Unknown, {}, Value), false},
  };
  for (const auto& K : Cases)
    for (const bool SameEntry : {true, false}) {
      SCOPED_TRACE(std::string(K.Name) + (SameEntry ? ", on the certificate's entry" : ", on another entry"));
      const TBytes Der = SameEntry ? WithEntries({Entry(Serial, {KeyCompromise, K.Extension})})
                                   : WithEntries({Entry(Serial, {KeyCompromise}),
                                                  Entry({0x02, 0x01, 0x63}, {K.Extension})});
      TScCRL C;
      C.ImportFromDER(Der);
      EXPECT_EQ(C.HasUnknownCriticalExtension(), K.Critical);
      TScCRLReason Reason = crUnspecified;
      EXPECT_TRUE(C.IsRevoked(Good.get(), Reason));
      EXPECT_EQ(Reason, crKeyCompromise);
    }
}

// On an indirect list a certificate issuer extension names the issuer of
// the entries from it on, however the length of its id is written: the
// root's certificate of the intermediate and the intermediate's first leaf
// share a serial, and only the one of the issuer named is revoked.
TEST_F(CraftedCRLTest, CertificateIssuerIsReadWhateverItsEncoding) {
  auto Inter = Cert("inter/ca.pem");
  auto Good = Cert("inter/good.pem");
  auto Root = Cert("root/ca.pem");
  ASSERT_EQ(Inter->GetSerialNumber(), Good->GetSerialNumber());
  const TBytes RootNames = Tlv(0x30, Tlv(0xA4, TbsPart(*Root, 5)));
  for (const TBytes& Id : {TBytes{0x06, 0x03, 0x55, 0x1D, 0x1D}, TBytes{0x06, 0x81, 0x03, 0x55, 0x1D, 0x1D}}) {
    SCOPED_TRACE(Id.size());
    for (const bool DecodedFirst : {false, true}) {
      TScCRL C;
      C.ImportFromDER(WithEntries({Entry(TbsPart(*Inter, 1), {Extension(Id, DerTrue, RootNames)})}));
      if (DecodedFirst) C.GetRevokedCertificates();
      TScCRLReason Reason;
      EXPECT_TRUE(C.IsRevoked(Inter.get(), Reason));
      EXPECT_FALSE(C.IsRevoked(Good.get(), Reason));
      EXPECT_FALSE(C.HasUnknownCriticalExtension());
    }
  }
}

// A certificate issuer extension that does not decode, or names no one,
// leaves it open whose the entries from it on are, however it is marked:
// the list decides nothing, rather than the issuer before it staying in
// force for them.
TEST_F(CraftedCRLTest, CertificateIssuerThatNamesNoOneDecidesNothing) {
  auto Good = Cert("inter/good.pem");
  auto Root = Cert("root/ca.pem");
  const TBytes Serial = TbsPart(*Good, 1);
  const TBytes Other{0x02, 0x01, 0x63};
  const TBytes Id{0x06, 0x03, 0x55, 0x1D, 0x1D};
  const TBytes RootNames = Tlv(0x30, Tlv(0xA4, TbsPart(*Root, 5)));
  struct {
    const char* Name;
    TBytes Value;
    bool Decides;
  } Cases[] = {
      {"names the root", RootNames, true},
      {"a NULL", {0x05, 0x00}, false},
      {"no names", {0x30, 0x00}, false},
      {"a name that does not decode", Tlv(0x30, Tlv(0xA4, {0x05, 0x00})), false},
  };
  for (const auto& K : Cases)
    for (const TBytes& Critical : {TBytes(), DerTrue})
      for (const bool OnOwnEntry : {true, false}) {
        SCOPED_TRACE(std::string(K.Name) + (Critical.empty() ? ", not critical" : ", critical") +
                     (OnOwnEntry ? ", on the certificate's entry" : ", on the entry before it"));
        const TBytes Issuer = Extension(Id, Critical, K.Value);
        TScCRL C;
        C.ImportFromDER(OnOwnEntry ? WithEntries({Entry(Serial, {Issuer})})
                                   : WithEntries({Entry(Other, {Issuer}), Entry(Serial, {})}));
        EXPECT_EQ(C.HasUnknownCriticalExtension(), !K.Decides);
        if (K.Decides) {
          TScCRLReason Reason;
          EXPECT_FALSE(C.IsRevoked(Good.get(), Reason));  // an entry of the root's
        }
      }
}

// What nothing signs is held to DER: the list's own header, its outer
// algorithm (the signed one, octet for octet) and its signature value (no
// unused bits, as openssl refuses such a signature); nothing may follow
// the list. An object identifier has
// one encoding anywhere, so a padded one cannot slip a second extension of
// one id past the duplicate check; no extension appears twice in the list's
// extensions or in an entry's (of two reason codes, which would count?);
// extensions, of the list or of an entry, are refused in a v1 list
// (RFC 5280 5.1.2.1); and an entry's serial is an INTEGER in its one
// shortest form, as the certificate's is, else a padded serial would not
// match the certificate it revokes.
TEST_F(CraftedCRLTest, DERFaultsInTheListAreRefused) {
  auto Good = Cert("inter/good.pem");
  const TBytes Serial = TbsPart(*Good, 1);
  const TBytes Der = Signed(Tbs_, Outer_[1], Outer_[2]);
  const TBytes Null{0x05, 0x00};
  const std::vector<TBytes> Extensions = ElementsOf(ContentOf(ContentOf(Tbs_[6])));
  const TBytes NumberId{0x06, 0x03, 0x55, 0x1D, 0x14};
  const auto NumberAt = std::find_if(Extensions.begin(), Extensions.end(), [&](const TBytes& E) {
    return std::search(E.begin(), E.end(), NumberId.begin(), NumberId.end()) != E.end();
  });
  ASSERT_NE(NumberAt, Extensions.end());
  const TBytes Number = *NumberAt;
  const TBytes PaddedNumber = Extension({0x06, 0x04, 0x55, 0x1D, 0x80, 0x14}, {}, {0x02, 0x01, 0x09});
  const TBytes PaddedReason = Extension({0x06, 0x04, 0x55, 0x1D, 0x80, 0x15}, {}, {0x0A, 0x01, 0x08});
  const TBytes RemoveFromCRL = Extension(ReasonId, {}, {0x0A, 0x01, 0x08});
  // The list with TBSCertList element Index replaced by Value (dropped when empty).
  auto WithTbs = [&](size_t Index, const TBytes& Value, const TBytes& Extra = {}) {
    std::vector<TBytes> T = Tbs_;
    T[Index] = Value;
    T.push_back(Extra);
    return Signed(T, Outer_[1], Outer_[2]);
  };
  auto WithExtensions = [&](const std::vector<TBytes>& List) { return WithTbs(6, Tlv(0xA0, Tlv(0x30, Joined(List)))); };
  const TBytes Entries = Tlv(0x30, Entry(Serial, {KeyCompromise}));
  // The list without a version: v1.
  auto V1 = [&](const TBytes& EntriesElement, const TBytes& ExtensionsElement) {
    return Signed({Tbs_[1], Tbs_[2], Tbs_[3], Tbs_[4], EntriesElement, ExtensionsElement}, Outer_[1], Outer_[2]);
  };
  const TBytes PlainEntries = Tlv(0x30, Entry(Serial, {}));
  auto Time = [](uint8_t Tag, const std::string& Text) { return Tlv(Tag, TBytes(Text.begin(), Text.end())); };
  auto LongLength = [](const TBytes& E) {
    const TBytes C = ContentOf(E);
    return Joined({{E[0], 0x83, 0x00, uint8_t(C.size() >> 8), uint8_t(C.size())}, C});
  };
  TBytes UnusedBits = Outer_[2];
  UnusedBits[2] = 0x01;  // 03 xx | 00 ...: the unused-bits octet
  const TBytes PaddedAlgorithm = Tlv(0x30, Joined({{0x06, 0x09, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x80, 0x03}}));
  struct {
    const char* Name;
    TBytes Der;
    bool Taken;
  } Cases[] = {
      {"as made", Der, true},
      {"bytes after the list", Joined({Der, Null}), false},
      {"one 00 after the list", Joined({Der, {0x00}}), false},
      {"list in a long-form length", LongLength(Der), false},
      {"list of indefinite length", Joined({{0x30, 0x80}, ContentOf(Der), {0x00, 0x00}}), false},
      {"list of 4 elements", Tlv(0x30, Joined({Joined(Outer_), Null})), false},
      {"signature with an unused bit", Signed(Tbs_, Outer_[1], UnusedBits), false},
      {"signature in a long-form length", Signed(Tbs_, Outer_[1], LongLength(Outer_[2])), false},
      {"outer algorithm in a long-form length", Signed(Tbs_, LongLength(Outer_[1]), Outer_[2]), false},
      {"outer algorithm id padded", Signed(Tbs_, PaddedAlgorithm, Outer_[2]), false},
      {"outer algorithm other than the signed one",
       Signed(Tbs_, Tlv(0x30, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}), Outer_[2]), false},
      {"NULL after the extensions", WithTbs(6, Tbs_[6], Null), false},
      {"CRL number id padded", WithExtensions({Extensions[0], PaddedNumber}), false},
      {"entry extension id padded", WithEntries({Entry(Serial, {PaddedReason})}), false},
      {"CRL number twice", WithExtensions({Joined(Extensions), Number}), false},
      {"CRL number twice, once under a padded id", WithExtensions({Joined(Extensions), PaddedNumber}), false},
      {"reason code twice on an entry", WithEntries({Entry(Serial, {KeyCompromise, RemoveFromCRL})}), false},
      {"entry extensions that are a SET", WithEntries({Tlv(0x30, Joined({Serial, Date_, Tlv(0x31, KeyCompromise)}))}), false},
      {"v1 with extensions", V1(Entries, Tbs_[6]), false},
      {"v1 with entry extensions", V1(Entries, {}), false},
      {"v1 with an explicit version 0 and extensions", WithTbs(0, {0x02, 0x01, 0x00}), false},
      // Dates that do not exist are refused when read, with the library's
      // error, not when the dates are first asked for.
      {"this update in month 13", WithTbs(3, Time(0x17, "261301000000Z")), false},
      {"next update on February 30", WithTbs(4, Time(0x17, "270230000000Z")), false},
      {"revocation date at hour 25", WithEntries({Tlv(0x30, Joined({Serial, Time(0x17, "260101250000Z")}))}), false},
      {"revocation date in the year 0", WithEntries({Tlv(0x30, Joined({Serial, Time(0x18, "00000101000000Z")}))}), false},
      {"revocation date on February 29 of a leap year",
       WithEntries({Tlv(0x30, Joined({Serial, Time(0x18, "20280229000000Z")}))}), true},
      {"entry serial padded with 00", WithEntries({Entry({0x02, 0x03, 0x00, 0x12, 0x34}, {})}), false},
      {"entry serial padded with FF", WithEntries({Entry({0x02, 0x03, 0xFF, 0x92, 0x34}, {})}), false},
      {"entry serial of no octets", WithEntries({Entry({0x02, 0x00}, {})}), false},
      {"entry serial with a needed 00", WithEntries({Entry({0x02, 0x03, 0x00, 0x92, 0x34}, {})}), true},
      {"v1 without extensions", V1(PlainEntries, {}), true},
      {"v1 without entries", V1({}, {}), true},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    TScCRL C;
    if (K.Taken) {
      C.ImportFromDER(K.Der);
      EXPECT_EQ(C.GetIssuer(), "Test Intermediate");
    } else {
      EXPECT_EQ(CodeOf([&] { C.ImportFromDER(K.Der); }), seWrongCRLContext);
      EXPECT_FALSE(C.Ready());
    }
  }
  TScCRL Twice;
  const std::string Message =
      testtools::MessageOf([&] { Twice.ImportFromDER(WithExtensions({Joined(Extensions), Number})); });
  EXPECT_NE(Message.find("Wrong CRL context"), std::string::npos) << Message;
  EXPECT_NE(Message.find("2.5.29.20 appears more than once"), std::string::npos) << Message;
}

// An invalidity date that does not exist fails to decode with the library's
// error: beside a reason on the certificate's own entry, not critical, it is
// kept undecoded and the entry still revokes; critical, the list decides
// nothing.
TEST_F(CraftedCRLTest, InvalidityDatesThatDoNotExistFailWithTheLibrarysError) {
  auto Good = Cert("inter/good.pem");
  const TBytes Serial = TbsPart(*Good, 1);
  const TBytes InvalidityId{0x06, 0x03, 0x55, 0x1D, 0x18};
  const std::string Month13 = "20261301000000Z";
  const TBytes BadDate = Tlv(0x18, TBytes(Month13.begin(), Month13.end()));
  TScCRL Plain;
  Plain.ImportFromDER(WithEntries({Entry(Serial, {KeyCompromise, Extension(InvalidityId, {}, BadDate)})}));
  EXPECT_FALSE(Plain.HasUnknownCriticalExtension());
  TScCRLReason Reason = crUnspecified;
  EXPECT_TRUE(Plain.IsRevoked(Good.get(), Reason));
  EXPECT_EQ(Reason, crKeyCompromise);
  const TScExtensions& Kept = Plain.GetRevokedCertificates()->GetRevokedCertificate(0)->GetCrlEntryExtensions();
  ASSERT_EQ(Kept.Count(), 2);
  EXPECT_EQ(Kept.GetExtension(1)->ClassType(), TScCertificateExtension::StaticClass());
  TScCRL Critical;
  Critical.ImportFromDER(WithEntries({Entry(Serial, {KeyCompromise, Extension(InvalidityId, DerTrue, BadDate)})}));
  EXPECT_TRUE(Critical.HasUnknownCriticalExtension());
  EXPECT_EQ(CodeOf([&] { Critical.IsRevoked(Good.get(), Reason); }), seWrongExtensionData);
}

// The duplicate check over thousands of extension ids of one entry: ids of
// different lengths, one the other's first octets (1.2.3.1 and 1.2.3.1.1),
// are distinct; one id twice is refused wherever the two stand.
TEST_F(CraftedCRLTest, DuplicateIdsAreFoundAmongManyExtensions) {
  auto Good = Cert("inter/good.pem");
  const TBytes Serial = TbsPart(*Good, 1);
  std::vector<TBytes> Ids;
  for (uint32_t Arc = 1; Arc <= 3000; ++Arc) {
    TBytes Id{0x2A, 0x03};  // 1.2.3.Arc
    if (Arc >= 128) Id.push_back(uint8_t(0x80 | (Arc >> 7)));
    Id.push_back(uint8_t(Arc & 0x7F));
    Ids.push_back(Tlv(0x06, Id));
    if (Arc % 100 == 1) Ids.push_back(Tlv(0x06, Joined({Id, {0x01}})));  // 1.2.3.Arc.1
  }
  auto Listed = [&](std::vector<TBytes> List) {
    std::vector<TBytes> Extensions;
    for (const TBytes& Id : List) Extensions.push_back(Extension(Id, {}, {0x05, 0x00}));
    return WithEntries({Entry(Serial, Extensions)});
  };
  auto Plus = [&](size_t Index, bool AtStart) {
    std::vector<TBytes> List = Ids;
    List.insert(AtStart ? List.begin() : List.end(), Ids[Index]);
    return Listed(List);
  };
  TScCRL Distinct;
  Distinct.ImportFromDER(Listed(Ids));
  EXPECT_EQ(Distinct.GetRevokedCertificates()->GetRevokedCertificate(0)->GetCrlEntryExtensions().Count(),
            int32_t(Ids.size()));
  struct {
    const char* Name;
    TBytes Der;
  } Twice[] = {
      {"the first id again at the end", Plus(0, false)},
      {"the last id again at the start", Plus(Ids.size() - 1, true)},
      {"an id of a longer form again at the end", Plus(1, false)},
      {"a middle id again at the start", Plus(Ids.size() / 2, true)},
  };
  for (const auto& K : Twice) {
    SCOPED_TRACE(K.Name);
    TScCRL C;
    const std::string Message = testtools::MessageOf([&] { C.ImportFromDER(K.Der); });
    EXPECT_NE(Message.find("appears more than once"), std::string::npos) << Message;
    EXPECT_FALSE(C.Ready());
  }
}

// The CRLs of python3-cryptography-vectors import, but for those whose
// faults are refused when read: an entry with two reason codes and a
// PKITS list whose signature sets an unused bit.
TEST(CRLVectors, ImportButForTheirDERFaults) {
  const std::filesystem::path Root = "/usr/lib/python3/dist-packages/cryptography_vectors/x509";
  if (!std::filesystem::exists(Root)) GTEST_SKIP() << "python3-cryptography-vectors missing";
  std::vector<std::filesystem::path> Files;
  for (const auto& E : std::filesystem::directory_iterator(Root / "custom")) {
    const std::string N = E.path().filename().string();
    if (N.rfind("crl_", 0) == 0 || N.find("_crl.") != std::string::npos) Files.push_back(E.path());
  }
  if (std::filesystem::exists(Root / "PKITS_data/crls"))
    for (const auto& E : std::filesystem::directory_iterator(Root / "PKITS_data/crls")) Files.push_back(E.path());
  std::set<std::string> Refused;
  int Imported = 0;
  for (const auto& F : Files) {
    TScCRL C;
    try {
      C.ImportFromFile(F.string());
      ++Imported;
    } catch (const EScError& E) {
      EXPECT_EQ(E.ErrorCode, seWrongCRLContext) << F;
      Refused.insert(F.filename().string());
    }
  }
  EXPECT_EQ(Refused, (std::set<std::string>{"BadCRLSignatureCACRL.crl", "crl_dup_entry_ext.pem"}));
  EXPECT_GT(Imported, 150);
}

TEST_F(CRLTest, NamesOfStoredCRLsAreTheAddressDigest) {
  for (const std::string Url : {"http://example.com/a.crl", "http://example.com/b.crl", "file:///x/é.crl"}) {
    const auto Digest = RunCommand("printf %s '" + Url + "' | openssl sha1 -r | cut -d' ' -f1");
    ASSERT_TRUE(Digest.Ok());
    EXPECT_EQ(TScCRLList::UrlToCRLName(Url), testtools::Trim(Digest.Out)) << Url;
    EXPECT_EQ(TScCRLList::UrlToCRLName(Url).size(), 40u);
  }
}

// The PKI's certificates name their lists as local files: the certificate
// road reads no such file. The same list at an http address is fetched by
// the installed downloader (here one that reads the PKI's folder), stored
// in the caller's list and the process-wide one, and reused.
TEST_F(CRLTest, ObtainReadsNoFileAndStoresAndReusesDownloads) {
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  pkitest::TScopedSystemCRLs System;
  TScCRLList User(nullptr);
  auto Good = LoadCertificate(D / "inter/good.pem");
  const TScGeneralNames& FileNames =
      Good->FindCRLDistributionPoints()->GetDistributionPoints()->GetDistributionPoint(0)->GetDistributionPointName();
  ASSERT_EQ(FileNames.GetGeneralName(0)->Value, "file://" + (D / "inter/crl.pem").string());

  int Asked = 0;
  const TScObtainCRLEvent Event([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
    ++Asked;
    CRL = nullptr;
  });
  TScCRL* FromFile = nullptr;
  TScCRLList::ObtainCRL(nullptr, &User, true, nullptr, &FileNames, Event, false, FromFile);
  EXPECT_EQ(FromFile, nullptr);
  EXPECT_EQ(Asked, 1);
  EXPECT_EQ(User.GetCount() + System.List().GetCount(), 0);

  const std::string Host = "http://crl.test/";
  TScCRL::SetDownloader([&](const std::string& Address, const TProxyOptions*, int32_t) {
    return ReadFileBytes(D / Address.substr(Host.size()));
  });
  const std::string Url = Host + "inter/crl.pem";
  TScGeneralNames Names;
  auto Name = std::make_unique<TScGeneralName>();
  Name->Name = "URL";
  Name->Value = Url;
  Names.Add(std::move(Name));
  TScCRL* First = nullptr;
  TScCRLList::ObtainCRL(nullptr, &User, true, nullptr, &Names, Event, false, First);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(Asked, 1);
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
  EXPECT_EQ(Asked, 1);
  // ...unless a fresh one is wanted: the list is gone, so the event is asked.
  TScCRL* Fresh = nullptr;
  TScCRLList::ObtainCRL(nullptr, &User, true, nullptr, &Names, Event, true, Fresh);
  EXPECT_EQ(Fresh, nullptr);
  EXPECT_EQ(Asked, 2);
  // Without downloads a wanted fresh copy comes from the event alone.
  TScCRLList::ObtainCRL(nullptr, &User, false, nullptr, &Names, Event, true, Fresh);
  EXPECT_EQ(Asked, 3);

  // The process-wide list passed as the caller's own: the stored copy is
  // replaced once, and the list holds one copy.
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  TScCRL* Same = nullptr;
  TScCRLList::ObtainCRL(nullptr, &System.List(), true, nullptr, &Names, Event, true, Same);
  ASSERT_NE(Same, nullptr);
  EXPECT_EQ(System.List().GetCount(), 1);
  EXPECT_EQ(System.List().FindCRL(Same->Name()), Same);
  TScCRL::SetDownloader(TScCRLDownloader());
}

TEST_F(CRLTest, ObtainUsesTheInstalledDownloaderAndSkipsOtherAddresses) {
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  pkitest::TScopedSystemCRLs System;
  const TBytes Body = ReadFileBytes(D / "inter/crl.pem");
  std::vector<std::string> Fetched;
  TScCRL::SetDownloader([&](const std::string& Url, const TProxyOptions*, int32_t) {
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

  // An address a certificate gives is fetched only when it names a host
  // plainly: none missing (a client would reach its own machine), no user
  // name or password (a certificate has no credentials to send), nothing a
  // URI cannot hold; its scheme is matched whatever its case.
  const struct {
    const char* Address;
    const char* Fetched;  // null: not fetched
  } Addresses[] = {
      {"http:///b.crl", nullptr},
      {"https://", nullptr},
      {"http://:8080/b.crl", nullptr},
      {"http://user:secret@example.com/b.crl", nullptr},
      {"http://127.0.0.1:1@example.com/b.crl", nullptr},
      // Parsers disagree on where a host holding a backslash ends.
      {"http://example.com\\x/b.crl", nullptr},
      {"http://example.com/a b.crl", nullptr},
      // A host is a name of letters, digits, "-._~", "!$&'()*+,;=" and "%"
      // with two hex digits, or an address literal.
      {"http://\"example.com\"/b.crl", nullptr},
      {"http://<example.com>/b.crl", nullptr},
      {"http://ex{a}mple.com/b.crl", nullptr},
      {"http://ex%4/b.crl", nullptr},
      {"http://ex%41mple.com/b.crl", "http://ex%41mple.com/b.crl"},
      // The name the escapes stand for is the one looked up: it must be a
      // plain name in turn.
      {"http://a%2fb/x.crl", nullptr},
      {"http://a%40b/x.crl", nullptr},
      {"http://a%2540b/x.crl", nullptr},
      {"http://a%00b/x.crl", nullptr},
      {"http://%5B::1%5D/x.crl", nullptr},
      {"http://a-b.c_d~e!$&'()*+,;=/b.crl", "http://a-b.c_d~e!$&'()*+,;=/b.crl"},
      {"http://example.com/b.crl\r\nX: y", nullptr},
      {"HTTP://example.com/b.crl", "http://example.com/b.crl"},
      {"Https://example.com:8443/b.crl?x=1", "https://example.com:8443/b.crl?x=1"},
      {"http://[::1]:8080/b.crl", "http://[::1]:8080/b.crl"},
      // A port is 1 to 65535 in decimal digits, leading zeros allowed: one
      // past 65535 would wrap to another port, a sign is no number. An empty
      // port after the colon is the scheme's default.
      {"http://example.com:65535/b.crl", "http://example.com:65535/b.crl"},
      {"http://example.com:0080/b.crl", "http://example.com:0080/b.crl"},
      {"http://example.com:65536/b.crl", nullptr},
      {"http://[::1]:65616/b.crl", nullptr},
      {"http://127.0.0.1:4294967376/b.crl", nullptr},
      {"http://example.com:0/b.crl", nullptr},
      {"http://example.com:+80/b.crl", nullptr},
      {"http://example.com:-80/b.crl", nullptr},
      {"http://example.com:/b.crl", "http://example.com:/b.crl"},
      {"http://example.com:8o/b.crl", nullptr},
      // Brackets hold an IPv6 address, with a zone id of one character at
      // least after "%25", and nothing but a port follows them.
      {"http://[fe80::1%25eth0]:8080/b.crl", "http://[fe80::1%25eth0]:8080/b.crl"},
      {"http://[::1%25]:8080/b.crl", nullptr},
      {"http://[::1%]/b.crl", nullptr},
      {"http://[127.0.0.1]/b.crl", nullptr},
      {"http://[example.com]/b.crl", nullptr},
      {"http://[v1.x]/b.crl", nullptr},
      {"http://[::1/b.crl", nullptr},
      {"http://[::1]x/b.crl", nullptr},
      {"http://[::1]]/b.crl", nullptr},
  };
  const TScObtainCRLEvent NoAnswer([](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) { CRL = nullptr; });
  for (const auto& Case : Addresses) {
    Fetched.clear();
    auto One = Names({Case.Address});
    TScCRLList::ObtainCRL(nullptr, nullptr, true, nullptr, One.get(), NoAnswer, true, Got);
    EXPECT_EQ(Fetched, Case.Fetched ? std::vector<std::string>{Case.Fetched} : std::vector<std::string>{})
        << Case.Address;
  }

  // A distribution point whose host is no plain name is passed over for
  // the next one.
  Fetched.clear();
  auto Encoded = Names({"http://a%2fb/x.crl", "http://example.com/b.crl"});
  TScCRLList::ObtainCRL(nullptr, nullptr, true, nullptr, Encoded.get(), NoAnswer, true, Got);
  EXPECT_EQ(Fetched, std::vector<std::string>{"http://example.com/b.crl"});

  // A downloader that fails, and none at all: the event is asked.
  TScCRL::SetDownloader([](const std::string&, const TProxyOptions*, int32_t) -> TBytes {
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
  // Addresses come from certificates: devices and folders are not read.
  for (const char* Url : {"file:///dev/null", "file:///dev/zero", "file:///tmp", "/dev/urandom"})
    EXPECT_EQ(CodeOf([&] { TScCRL::DownloadCRL(Url, nullptr); }), seCRLNotFound) << Url;
  // Escapes in the path are decoded.
  const auto Spaced = Dir_ / "a b.crl";
  std::filesystem::copy_file(D / "inter/crl.pem", Spaced);
  EXPECT_EQ(TScCRL::DownloadCRL("file://localhost" + (Dir_ / "a%20b.crl").string(), nullptr)->GetIssuer(),
            "Test Intermediate");
}

// A limit on the thread bounds the downloads of one verification: no more
// than its count of addresses, each within the time left, none once the
// deadline has passed; without a limit a download has no bound of ours.
TEST_F(CRLTest, FetchLimitBoundsTheDownloadsOfAVerification) {
  std::vector<int32_t> Given;
  TScCRL::SetDownloader([&](const std::string&, const TProxyOptions*, int32_t Milliseconds) -> TBytes {
    Given.push_back(Milliseconds);
    throw EScError(seFileDownloadInterrupted);
  });
  TScGeneralNames Names;
  auto Name = std::make_unique<TScGeneralName>();
  Name->Name = "URL";
  Name->Value = "http://example.com/a.crl";
  Names.Add(std::move(Name));
  int Asked = 0;
  const TScObtainCRLEvent Event([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
    ++Asked;
    CRL = nullptr;
  });
  const auto Obtain = [&](int Times) {
    for (int I = 0; I < Times; ++I) {
      TScCRL* Got = nullptr;
      TScCRLList::ObtainCRL(nullptr, nullptr, true, nullptr, &Names, Event, false, Got);
    }
  };
  using TClock = TScCRLFetchLimit::TClock;
  {
    const TScCRLFetchLimit Limit(TClock::now() + std::chrono::seconds(10));
    Obtain(TScCRLFetchLimit::MaxAddresses + 3);
  }
  ASSERT_EQ(Given.size(), size_t(TScCRLFetchLimit::MaxAddresses));
  for (int32_t Milliseconds : Given) {
    EXPECT_GT(Milliseconds, 0);
    EXPECT_LE(Milliseconds, 10000);
  }
  EXPECT_EQ(Asked, TScCRLFetchLimit::MaxAddresses + 3);
  Given.clear();
  {
    const TScCRLFetchLimit Passed(TClock::now() - std::chrono::milliseconds(1));
    Obtain(2);
  }
  EXPECT_TRUE(Given.empty());
  Obtain(1);
  EXPECT_EQ(Given, std::vector<int32_t>{0});
  TScCRL::SetDownloader(TScCRLDownloader());
}

}  // namespace

namespace {

using namespace ax;

// Lookups in the process-wide list while another thread replaces it: puts
// a list of its own in place, takes it away and frees it, or makes the CRL
// storage let go of its list (as a change to the storage does). Every
// lookup uses a list that lives, unchanged by its owner, until the lookup
// is done, and so finds the CRL that every list in place holds. (The fault was a lookup that used
// the list by a bare pointer, which the other thread freed meanwhile.)
TEST_F(CRLTest, LookupsOutliveTheProcessWideListBeingReplaced) {
  const testtools::Watchdog Guard(240);
  const auto D = Dir_ / "ec";
  ASSERT_TRUE(pkitest::MakePKI(D, "ec"));
  const std::string Url = "http://crl.test/inter/crl.pem";
  TScGeneralNames Names;
  auto Name = std::make_unique<TScGeneralName>();
  Name->Name = "URL";
  Name->Value = Url;
  Names.Add(std::move(Name));
  // The CRL storage keeps the list in its folder under its address's name.
  {
    std::unique_ptr<TScCRL> Kept = LoadCRL(D / "inter/crl.pem");
    Kept->SetName(TScCRLList::UrlToCRLName(Url));
    CRLStorage()->CRLs()->Add(Kept);
  }
  const auto Replace = [&](bool Installed) {
    if (!Installed) {
      CRLStorage()->SetReadOnly(true);
      CRLStorage()->SetReadOnly(false);
      return;
    }
    auto Own = std::make_unique<TScCRLList>(nullptr);
    std::unique_ptr<TScCRL> Copy = LoadCRL(D / "inter/crl.pem");
    Copy->SetName(TScCRLList::UrlToCRLName(Url));
    Own->Add(Copy);
    ScSetSystemCRLList(Own.get());
    ScSetSystemCRLList(nullptr);
    // Taken away, the list is its owner's again: emptied, then freed.
    Own->Clear();
    Own.reset();
  };
  for (const bool Installed : {true, false}) {
    SCOPED_TRACE(Installed ? "a list put in place" : "the CRL storage's list");
    int Found = 0;
    {
      testtools::TRunMeanwhile Replacer([&](int) { Replace(Installed); });
      for (int Round = 0; Round < 20000; ++Round) {
        TScCRL* CRL = nullptr;
        TScCRLList::ObtainCRL(nullptr, nullptr, false, nullptr, &Names, TScObtainCRLEvent(), false, CRL);
        Found += CRL != nullptr;
      }
    }
    // Every list in place held the CRL (the storage's from its file).
    EXPECT_EQ(Found, 20000);
  }
  CRLStorage()->CRLs()->Remove(CRLStorage()->CRLs()->FindCRL(TScCRLList::UrlToCRLName(Url)));
}

// A downloaded CRL lands in a file storage as its PEM file and is found
// there by a storage opened afresh; the process-wide list is the CRL
// storage's own unless a list is put in its place.
TEST(CRLStorage, DownloadsAreKeptInFileStorages) {
  testtools::TTempDir Dir("axcrlstore");
  ASSERT_TRUE(pkitest::MakePKI(Dir / "pki", "ec"));
  EXPECT_EQ(ScSystemCRLList(), CRLStorage()->CRLs());
  {
    pkitest::TScopedSystemCRLs Replaced;
    EXPECT_EQ(ScSystemCRLList(), &Replaced.List());
  }
  EXPECT_EQ(ScSystemCRLList(), CRLStorage()->CRLs());

  pkitest::TScopedSystemCRLs System;
  // Fetched by a downloader of the test's own, from the PKI's folder.
  const std::string Url = "http://crl.test/inter/crl.pem";
  TScCRL::SetDownloader([&](const std::string&, const TProxyOptions*, int32_t) {
    return ReadFileBytes(Dir / "pki/inter/crl.pem");
  });
  TScGeneralNames Names;
  auto G = std::make_unique<TScGeneralName>();
  G->Name = "URL";
  G->Value = Url;
  Names.Add(std::move(G));
  TBytes Original;
  {
    TScFileStorage Storage;
    Storage.SetPath((Dir / "store").string());
    auto* List = dynamic_cast<TScCRLList*>(Storage.CRLs());
    ASSERT_NE(List, nullptr);
    TScCRL* Got = nullptr;
    TScCRLList::ObtainCRL(nullptr, List, true, nullptr, &Names, TScObtainCRLEvent(), false, Got);
    TScCRL::SetDownloader(TScCRLDownloader());
    ASSERT_NE(Got, nullptr);
    Got->GetRawData(Original);
  }
  TScFileStorage Reopened;
  Reopened.SetPath((Dir / "store").string());
  auto* List = dynamic_cast<TScCRLList*>(Reopened.CRLs());
  ASSERT_NE(List, nullptr);
  TScCRL* Stored = List->FindCRL(TScCRLList::UrlToCRLName(Url));
  ASSERT_NE(Stored, nullptr);
  TBytes Again;
  Stored->GetRawData(Again);
  EXPECT_EQ(Again, Original);
  EXPECT_EQ(Stored->GetIssuer(), "Test Intermediate");
}

}  // namespace

namespace {

using namespace ax;

void Mutate(TBytes& M, std::mt19937_64& Rng) {
  const int Edits = 1 + int(Rng() % 3);
  for (int E = 0; E < Edits && !M.empty(); ++E) {
    const size_t At = size_t(Rng() % M.size());
    switch (Rng() % 5) {
      case 0: M[At] ^= uint8_t(1 << (Rng() % 8)); break;
      case 1: M[At] = uint8_t(0x80 + Rng() % 10); break;
      case 2: M[At] = 0xFF; break;
      case 3: M.resize(At); break;
      default: M.insert(M.begin() + std::ptrdiff_t(At), uint8_t(Rng())); break;
    }
  }
}

// Mutated CRLs and certificates through every reader and check of this
// unit and the chain: each outcome is a result or the library's error,
// never a crash or a read out of bounds. The random start is fixed; set
// CRL_MUTATION_SEED and CRL_MUTATION_ROUNDS to explore further.
TEST(CRLMutation, EveryReaderFailsCleanly) {
  testtools::TTempDir Dir("axcrlmut");
  ASSERT_TRUE(pkitest::MakePKI(Dir / "pki", "ec"));
  const bool Indirect = testtools::PythonCanRun("import cryptography.x509") &&
                        RunCommand("python3 '" +
                                   (testdata::RepoRoot() / "tests/security/keys/gen/make_indirect_crl.py").string() +
                                   "' '" + Dir.Path().string() + "'")
                            .Ok();
  auto Inter = pkitest::LoadCertificate(Dir / "pki/inter/ca.pem");
  auto Root = pkitest::LoadCertificate(Dir / "pki/root/ca.pem");
  auto Leaf = pkitest::LoadCertificate(Dir / "pki/inter/revoked.pem");
  std::vector<TBytes> Seeds;
  for (const char* F : {"pki/inter/crl.pem", "pki/root/crl.pem", "indirect.pem", "delta.pem"}) {
    if (!std::filesystem::exists(Dir / F)) continue;
    TBytes D;
    pkitest::LoadCRL(Dir / F)->GetRawData(D);
    Seeds.push_back(D);
  }
  TBytes LeafDer;
  Leaf->GetRawData(LeafDer);
  const auto Base = pkitest::LoadCRL(Dir / "pki/inter/crl.pem");

  std::mt19937_64 Rng(EnvOr("CRL_MUTATION_SEED", 20261212));
  const uint64_t Rounds = EnvOr("CRL_MUTATION_ROUNDS", 1500);
  int Imported = 0;
  for (uint64_t R = 0; R < Rounds; ++R) {
    TBytes M = Seeds[R % Seeds.size()];
    Mutate(M, Rng);
    TScCRL C;
    try {
      C.ImportFromDER(M);
    } catch (const Exception&) {
      continue;
    }
    ++Imported;
    const auto Try = [&](const std::function<void()>& F) {
      try {
        F();
      } catch (const Exception&) {
      }
    };
    Try([&] {
      const auto LHeld = C.GetCrlExtensions();
      const TScExtensions& L = *LHeld;
      for (int32_t I = 0; I < L.Count(); ++I) L.GetExtension(I)->GetText();
    });
    Try([&] {
      const auto EHeld = C.GetRevokedCertificates();
      TScRevokedCertificates& E = *EHeld;
      for (int32_t I = 0; I < E.Count(); ++I) {
        const TScExtensions& L = E.GetRevokedCertificate(I)->GetCrlEntryExtensions();
        for (int32_t J = 0; J < L.Count(); ++J) L.GetExtension(J)->GetText();
      }
    });
    Try([&] {
      TScCRLReason Reason;
      C.IsRevoked(Leaf.get(), Reason);
    });
    Try([&] { C.VerifySignature(Inter.get()); });
    Try([&] { Base->MatchesDeltaCRL(&C); });
    Try([&] {
      TScCertificateStatusSet S;
      C.CheckIssuer(Inter.get(), S);
    });
    Try([&] { C.GetThisUpdate(); C.GetNextUpdate(); C.GetVersion(); C.GetIssuer(); });

    // A mutated leaf through the chain, answered with the mutated CRL.
    TBytes L = LeafDer;
    Mutate(L, Rng);
    TScCertificate Cert;
    Try([&] {
      Cert.ImportFromDER(L);
      const TScObtainCRLEvent Event([&](TObject*, const TScGeneralNames*, bool, TScCRL*& Out) { Out = &C; });
      TScCertificateStatusSet S;
      TScCertificateChain::VerifyChain(Event, {&Cert, Inter.get(), Root.get()}, S);
    });
  }
  EXPECT_GT(Imported, int(Rounds / 10));
  std::cout << Rounds << " mutated CRLs, " << Imported << " imported" << (Indirect ? "" : " (no Python fixtures)")
            << "\n";
}

}  // namespace

namespace {

using namespace ax;

// The test PKI with a stale list of its inter CA beside the current ones,
// for the chain checks that read the CRLs they were handed while other
// threads take those CRLs' lists away.
class CRLLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    D_ = Dir_ / "ec";
    ASSERT_TRUE(pkitest::MakePKI(D_, "ec"));
    // Last month's list: a check that is handed it asks for a fresh one, a
    // second question inside one lookup.
    ASSERT_TRUE(testtools::RunCommand("cd '" + D_.string() +
                                      "' && openssl ca -batch -gencrl -config inter/ca.cnf "
                                      "-crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z "
                                      "-out inter/stale.pem")
                    .Ok());
    Leaf_ = pkitest::LoadCertificate(D_ / "inter/revoked.pem");
    Inter_ = pkitest::LoadCertificate(D_ / "inter/ca.pem");
    Root_ = pkitest::LoadCertificate(D_ / "root/ca.pem");
  }
  // Both CA lists, each named after an address of its own.
  void Fill(TScCRLList& List, bool Stale = false) {
    for (const char* File : {"root/crl.pem", Stale ? "inter/stale.pem" : "inter/crl.pem"}) {
      std::unique_ptr<TScCRL> CRL = pkitest::LoadCRL(D_ / File);
      CRL->SetName(TScCRLList::UrlToCRLName(std::string("http://crl.test/") + File));
      List.Add(CRL);
    }
  }
  TScCertificateStatusSet Check(const TScObtainCRLEvent& Source) {
    TScCertificateStatusSet S;
    TScCertificateChain::VerifyChain(Source, {Leaf_.get(), Inter_.get(), Root_.get()}, S);
    return S;
  }
  // The standard source over the process-wide list, no download.
  static TScObtainCRLEvent Standard() {
    return TScObtainCRLEvent([](TObject* Sender, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
      TScCRLList::ObtainCRL(Sender, nullptr, false, nullptr, Names, TScObtainCRLEvent(), Update, CRL);
    });
  }
  testtools::TTempDir Dir_{"axcrllife"};
  std::filesystem::path D_;
  std::unique_ptr<TScCertificate> Leaf_, Inter_, Root_;
};

// Chain checks read the CRLs the standard source handed them while another
// thread frees those CRLs: a list put in place is taken away and freed, the
// CRL storage lets go of its lists, a download is stored in place of the
// copy kept under its address. Each check ends with the verdict of the
// lists it was handed (revoked) or of none. (The fault was a check reading
// a CRL its list had freed meanwhile; run under valgrind it shows at once.)
TEST_F(CRLLifetimeTest, ChecksReadHandedCRLsWhileTheirListsFreeThem) {
  const testtools::Watchdog Guard(300);
  const std::string Url = "http://crl.test/inter/fresh.pem";
  TBytes InterDer;
  pkitest::LoadCRL(D_ / "inter/crl.pem")->GetRawData(InterDer);
  TScGeneralNames Http;
  {
    auto Name = std::make_unique<TScGeneralName>();
    Name->Name = "URL";
    Name->Value = Url;
    Http.Add(std::move(Name));
  }
  enum TFreer { frListPutInPlace, frStorageLetsGo, frDownloadStored };
  struct TCase {
    TFreer Freer;
    const char* Name;
  };
  const TCase Cases[] = {{frListPutInPlace, "a list put in place, taken away and freed"},
                         {frStorageLetsGo, "the CRL storage letting go of its lists"},
                         {frDownloadStored, "a download stored in place of the kept copy"}};
  // The flags a check may end with: those of the lists (current or stale),
  // or of no list.
  const auto WithListsOf = [&](bool Stale) {
    TScCRLList Own(nullptr);
    Fill(Own, Stale);
    ScSetSystemCRLList(&Own);
    const TScCertificateStatusSet S = Check(Standard());
    ScSetSystemCRLList(nullptr);
    return S;
  };
  const TScCertificateStatusSet WithLists = WithListsOf(false);
  ASSERT_TRUE(WithLists.Contains(csCertificateIsRevoked)) << pkitest::StatusText(WithLists);
  const TScCertificateStatusSet WithStale = WithListsOf(true);
  const TScCertificateStatusSet WithNone = [&] {
    TScCRLList Empty(nullptr);
    ScSetSystemCRLList(&Empty);
    const TScCertificateStatusSet S = Check(Standard());
    ScSetSystemCRLList(nullptr);
    return S;
  }();
  const int Rounds = 1500;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TScCRLList Downloads(nullptr);
    if (C.Freer == frStorageLetsGo) {
      Fill(*CRLStorage()->CRLs());
    } else if (C.Freer == frDownloadStored) {
      Fill(Downloads, true);
      ScSetSystemCRLList(&Downloads);
      TScCRL::SetDownloader([&](const std::string&, const TProxyOptions*, int32_t) { return InterDer; });
    }
    int Revoked = 0;
    std::unique_ptr<TScCRLList> Current;
    {
      testtools::TRunMeanwhile Freer([&](int Round) {
        switch (C.Freer) {
          case frListPutInPlace: {
            // Each round puts a list in place of the one before, which is
            // its owner's again once replaced: emptied, then freed.
            auto Own = std::make_unique<TScCRLList>(nullptr);
            Fill(*Own, Round % 2 == 0);
            ScSetSystemCRLList(Own.get());
            if (Current) Current->Clear();
            Current = std::move(Own);
            break;
          }
          case frStorageLetsGo:
            CRLStorage()->SetReadOnly(true);
            CRLStorage()->SetReadOnly(false);
            break;
          case frDownloadStored: {
            TScCRL* Fresh = nullptr;
            TScCRLList::ObtainCRL(nullptr, nullptr, true, nullptr, &Http, TScObtainCRLEvent(), true, Fresh);
            break;
          }
        }
      });
      for (int Round = 0; Round < Rounds; ++Round) {
        const TScCertificateStatusSet S = Check(Standard());
        for (int Flag = 0; Flag < 32; ++Flag) {
          const auto F = TScCertificateStatus(Flag);
          if (S.Contains(F) && !WithLists.Contains(F) && !WithStale.Contains(F) && !WithNone.Contains(F))
            ADD_FAILURE() << "round " << Round << ": " << pkitest::StatusText(S);
        }
        Revoked += S.Contains(csCertificateIsRevoked);
      }
    }
    EXPECT_GT(Revoked, 0);
    if (C.Freer == frListPutInPlace) {
      ScSetSystemCRLList(nullptr);
    } else if (C.Freer == frStorageLetsGo) {
      TScCRLList* Stored = CRLStorage()->CRLs();
      for (int32_t I = Stored->GetCount(); I-- > 0;) Stored->Remove(Stored->GetCRL(I));
    } else if (C.Freer == frDownloadStored) {
      TScCRL::SetDownloader(TScCRLDownloader());
      ScSetSystemCRLList(nullptr);
    }
  }
}

// An application's CRL source serialised by a mutex, and an updater that
// puts a fresh process-wide list in place under the same mutex, starting
// right after the check's first answer: the check asks again (its list is
// stale) and must get the mutex, so nothing a check was handed may make the
// replacement wait for the check.
TEST_F(CRLLifetimeTest, UpdaterUnderTheSourcesMutexEnds) {
  const testtools::Watchdog Guard(120);
  TScCRLList First(nullptr), Second(nullptr);
  Fill(First, true);
  Fill(Second);
  ScSetSystemCRLList(&First);
  std::mutex M;
  std::atomic<int> Calls{0};
  std::atomic<bool> UpdaterIn{false};
  std::thread Updater;
  const TScObtainCRLEvent Source([&](TObject* Sender, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
    if (Calls == 1) {
      Updater = std::thread([&] {
        std::lock_guard<std::mutex> G(M);
        ScSetSystemCRLList(&Second);
        UpdaterIn = true;
      });
      // The updater's turn comes before the next question.
      while (!UpdaterIn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> G(M);
    TScCRLList::ObtainCRL(Sender, nullptr, false, nullptr, Names, TScObtainCRLEvent(), Update, CRL);
    ++Calls;
  });
  const TScCertificateStatusSet S = Check(Source);
  Updater.join();
  EXPECT_GE(Calls.load(), 3);
  EXPECT_TRUE(S.Contains(csCertificateIsRevoked)) << pkitest::StatusText(S);
  ScSetSystemCRLList(nullptr);
}

// Two threads check chains with a source that puts another process-wide
// list in place every third answer, under one mutex.
TEST_F(CRLLifetimeTest, TwoCheckersRefreshingUnderOneMutexEnd) {
  const testtools::Watchdog Guard(240);
  constexpr int Lists = 16;
  std::vector<std::unique_ptr<TScCRLList>> Own;
  for (int I = 0; I < Lists; ++I) {
    Own.push_back(std::make_unique<TScCRLList>(nullptr));
    Fill(*Own.back(), I % 2 == 0);
  }
  ScSetSystemCRLList(Own[0].get());
  std::mutex M;
  int Next = 1, Calls = 0;
  const TScObtainCRLEvent Source([&](TObject* Sender, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
    std::lock_guard<std::mutex> G(M);
    TScCRLList::ObtainCRL(Sender, nullptr, false, nullptr, Names, TScObtainCRLEvent(), Update, CRL);
    if (++Calls % 3 == 0) ScSetSystemCRLList(Own[size_t(Next++ % Lists)].get());
  });
  std::atomic<int> Revoked{0};
  const auto Run = [&] {
    for (int R = 0; R < 100; ++R) Revoked += Check(Source).Contains(csCertificateIsRevoked);
  };
  std::thread A(Run), B(Run);
  A.join();
  B.join();
  EXPECT_EQ(Revoked.load(), 200);
  ScSetSystemCRLList(nullptr);
}

// Two checks on two threads are handed the same CRLs by the standard source
// while a third thread puts a new list in place and frees the one before,
// with its CRLs, again and again: a check notes the list its CRL is kept in
// while that list is being freed. Every check ends with the lists' verdict.
// (The fault was that note read unguarded: under ThreadSanitizer, a read of
// the list's memory while its destructor ran; tools/tsan.sh runs this.)
TEST_F(CRLLifetimeTest, TwoChecksNoteTheListOfACRLWhileThatListIsFreed) {
  const testtools::Watchdog Guard(300);
  std::atomic<bool> Stop{false};
  std::atomic<int> Checks{0}, Revoked{0};
  auto Current = std::make_unique<TScCRLList>(nullptr);
  Fill(*Current);
  ScSetSystemCRLList(Current.get());
  std::thread Replacer([&] {
    for (int Round = 0; Round < 200; ++Round) {
      auto Next = std::make_unique<TScCRLList>(nullptr);
      Fill(*Next);
      ScSetSystemCRLList(Next.get());
      Current = std::move(Next);  // the one before goes here, with its CRLs
    }
    Stop = true;
  });
  const auto Run = [&] {
    TScCertificate Leaf, Inter, Root;  // each check its own copies
    Leaf.Assign(Leaf_.get());
    Inter.Assign(Inter_.get());
    Root.Assign(Root_.get());
    while (!Stop) {
      TScCertificateStatusSet S;
      TScCertificateChain::VerifyChain(Standard(), {&Leaf, &Inter, &Root}, S);
      ++Checks;
      Revoked += S.Contains(csCertificateIsRevoked);
    }
  };
  std::thread A(Run), B(Run);
  Replacer.join();
  A.join();
  B.join();
  ScSetSystemCRLList(nullptr);
  // Every list put in place answers revoked.
  EXPECT_EQ(Revoked.load(), Checks.load());
}

// A storage's CRL list put in place as the process-wide list while another
// thread frees the storage: the list is held through its shares and the
// storage is not read once it may have gone. (The fault: the storage was
// asked for its list after the step that found it had ended; under
// ThreadSanitizer, a read of the storage while its destructor ran.)
TEST_F(CRLLifetimeTest, StoragesListPutInPlaceWhileTheStorageIsFreed) {
  const testtools::Watchdog Guard(300);
  for (int Round = 0; Round < 200; ++Round) {
    auto S = std::make_unique<TScMemoryStorage>();
    Fill(*S->CRLs());
    const std::shared_ptr<TScCRLList> List = S->HeldCRLs();
    std::thread Freer([&] { S.reset(); });
    ScSetSystemCRLList(List.get());
    Freer.join();
    // Whatever came first, the list in place is whole and answers.
    if (std::shared_ptr<TScCRLList> Held = ScHeldSystemCRLList(); Held.get() == List.get())
      ASSERT_TRUE(Check(Standard()).Contains(csCertificateIsRevoked)) << "round " << Round;
    ScSetSystemCRLList(nullptr);
  }
}

// A check whose list is stale asks for a fresh one, downloaded from the
// address a peer's certificate names; the server does not answer until the
// process-wide list was replaced. The replacement must not wait for the
// download (the download gives up after a minute if it does).
TEST_F(CRLLifetimeTest, ReplacementDoesNotWaitForADownload) {
  const testtools::Watchdog Guard(240);
  TScCRLList First(nullptr), Second(nullptr);
  Fill(First, true);
  Fill(Second);
  ScSetSystemCRLList(&First);
  std::mutex M;
  std::condition_variable Changed;
  bool Downloading = false, Replaced = false, ReplacedDuringDownload = false;
  TScCRL::SetDownloader([&](const std::string&, const TProxyOptions*, int32_t) -> TBytes {
    std::unique_lock<std::mutex> L(M);
    Downloading = true;
    Changed.notify_all();
    ReplacedDuringDownload = Changed.wait_for(L, std::chrono::seconds(60), [&] { return Replaced; });
    throw EScError(seCRLNotFound);
  });
  TScGeneralNames Http;
  auto Name = std::make_unique<TScGeneralName>();
  Name->Name = "URL";
  Name->Value = "http://127.0.0.1:9/slow.crl";
  Http.Add(std::move(Name));
  const TScObtainCRLEvent Source([&](TObject* Sender, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
    TScCRLList::ObtainCRL(Sender, nullptr, Update, nullptr, Update ? &Http : Names, TScObtainCRLEvent(), Update,
                          CRL);
  });
  std::thread Replacer([&] {
    {
      std::unique_lock<std::mutex> L(M);
      Changed.wait_for(L, std::chrono::seconds(60), [&] { return Downloading; });
    }
    ScSetSystemCRLList(&Second);
    std::lock_guard<std::mutex> L(M);
    Replaced = true;
    Changed.notify_all();
  });
  Check(Source);
  Replacer.join();
  TScCRL::SetDownloader(TScCRLDownloader());
  EXPECT_TRUE(ReplacedDuringDownload);
  ScSetSystemCRLList(nullptr);
}

// The source, on its K-th call, puts a new list in place, then empties and
// frees the one before, whose CRLs it handed to the check on earlier calls,
// and answers from the new one: the check reads on what it was handed and
// ends with the lists' verdict, for every K up to the number of calls.
TEST_F(CRLLifetimeTest, SourceFreesWhatItHandedOutEarlier) {
  const TScCertificateStatusSet Expected = [&] {
    TScCRLList Own(nullptr);
    Fill(Own);
    ScSetSystemCRLList(&Own);
    const TScCertificateStatusSet S = Check(Standard());
    ScSetSystemCRLList(nullptr);
    return S;
  }();
  for (const bool Stale : {false, true}) {
    for (int K = 1;; ++K) {
      SCOPED_TRACE(std::string(Stale ? "stale" : "current") + " lists, freed at call " + std::to_string(K));
      auto Current = std::make_unique<TScCRLList>(nullptr);
      Fill(*Current, Stale);
      ScSetSystemCRLList(Current.get());
      int Calls = 0;
      const TScObtainCRLEvent Source([&](TObject* Sender, const TScGeneralNames* Names, bool Update, TScCRL*& CRL) {
        if (++Calls == K) {
          auto Next = std::make_unique<TScCRLList>(nullptr);
          Fill(*Next);
          ScSetSystemCRLList(Next.get());
          Current->Clear();
          Current = std::move(Next);
        }
        TScCRLList::ObtainCRL(Sender, nullptr, false, nullptr, Names, TScObtainCRLEvent(), Update, CRL);
      });
      const TScCertificateStatusSet S = Check(Source);
      ScSetSystemCRLList(nullptr);
      EXPECT_TRUE(S.Contains(csCertificateIsRevoked)) << pkitest::StatusText(S);
      if (!Stale) EXPECT_EQ(pkitest::StatusText(S), pkitest::StatusText(Expected));
      if (K > Calls) break;  // the source was freed at no call
    }
  }
}

// A CRL deleted while a keep holds it: it leaves its list at once (the
// list neither lists it nor frees it again), stays whole while the keep
// lives and is destroyed when the keep ends, whichever way it was dropped.
// Keeps ended out of order leave the thread's innermost keep right.
TEST_F(CRLLifetimeTest, KeptCRLOutlivesItsDeletion) {
  const std::string Name = TScCRLList::UrlToCRLName("http://crl.test/inter/crl.pem");
  using TDrop = void (*)(std::unique_ptr<TScCRLList>&, TScCRL*);
  const std::pair<const char*, TDrop> Drops[] = {
      {"list emptied", [](std::unique_ptr<TScCRLList>& L, TScCRL*) { L->Clear(); }},
      {"list freed", [](std::unique_ptr<TScCRLList>& L, TScCRL*) { L.reset(); }},
      {"removed and freed", [](std::unique_ptr<TScCRLList>& L, TScCRL* C) { L->Remove(C); }},
      {"deleted while listed", [](std::unique_ptr<TScCRLList>&, TScCRL* C) { delete C; }},
  };
  for (const auto& [What, Drop] : Drops) {
    SCOPED_TRACE(What);
    auto List = std::make_unique<TScCRLList>(nullptr);
    Fill(*List);
    std::weak_ptr<const void> Life;
    {
      std::optional<TScCRLKeep> Outer, Inner;
      Outer.emplace();
      Inner.emplace();
      TScCRL* CRL = List->FindCRL(TScCRLList::UrlToCRLName("http://crl.test/inter/crl.pem"));
      ASSERT_NE(CRL, nullptr);
      TScCRLKeep::Hold(CRL);
      Life = CRL->Life();
      Outer.reset();  // ended before the inner one: the inner keeps on
      Drop(List, CRL);
      // A list that still exists no longer hands it out (an entry that
      // lost its object keeps its name: what it yields now is another).
      if (List) {
        TScCRL* Now = nullptr;
        try {
          Now = List->FindCRL(Name);
        } catch (const Exception&) {
        }
        EXPECT_NE(Now, CRL);
      }
      ASSERT_FALSE(Life.expired());
      EXPECT_EQ(CRL->StorageList(), nullptr);
      EXPECT_EQ(CRL->GetVersion(), 2);
      TScCRLReason Reason;
      EXPECT_TRUE(CRL->IsRevoked(Leaf_.get(), Reason));
    }
    EXPECT_TRUE(Life.expired());
    // No keep is left on the thread: a CRL held now is not kept.
    auto Free = std::make_unique<TScCRL>();
    TScCRLKeep::Hold(Free.get());
    const std::weak_ptr<const void> FreeLife = Free->Life();
    Free.reset();
    EXPECT_TRUE(FreeLife.expired());
  }
}

// An application's CRL source may answer CRLs that were not made by a plain
// new (one shared through std::make_shared, one that is a member of an
// object of its own) and destroy each on its next call, as a source that
// reloads its lists does. Such a CRL is destroyed at once whatever keeps
// it: the check lets go of it (nothing of it is touched afterwards; run
// under valgrind) and reads on its own copy, with the lists' verdict.
TEST_F(CRLLifetimeTest, CRLDestroyedDirectlyWhileKeptIsLetGo) {
  struct THolder {
    TScCRL CRL;
  };
  const auto FileOf = [&](const TScGeneralNames* Names) {
    for (int32_t I = 0; Names && I < Names->Count(); ++I) {
      const std::string Ca = std::filesystem::path(Names->GetGeneralName(I)->Value).parent_path().filename();
      if (Ca == "root" || Ca == "inter") return D_ / Ca / "crl.pem";
    }
    return std::filesystem::path();
  };
  for (const bool Shared : {true, false}) {
    SCOPED_TRACE(Shared ? "std::make_shared" : "member of an application object");
    std::shared_ptr<TScCRL> LastShared;
    std::unique_ptr<THolder> LastHolder;
    int Calls = 0;
    const TScObtainCRLEvent Source([&](TObject*, const TScGeneralNames* Names, bool, TScCRL*& CRL) {
      ++Calls;
      const auto File = FileOf(Names);
      if (File.empty()) return;
      if (Shared) {
        auto Fresh = std::make_shared<TScCRL>();
        Fresh->ImportFromFile(File.string());
        LastShared = Fresh;  // the one answered before is destroyed here
        CRL = LastShared.get();
      } else {
        auto Fresh = std::make_unique<THolder>();
        Fresh->CRL.ImportFromFile(File.string());
        LastHolder = std::move(Fresh);  // the one answered before is destroyed here
        CRL = &LastHolder->CRL;
      }
    });
    const TScCertificateStatusSet S = Check(Source);
    EXPECT_GT(Calls, 1);
    EXPECT_EQ(pkitest::StatusText(S), "CertificateIsRevoked");
  }
  // Destroyed directly while two keeps of one thread hold it, and once more
  // by a keep on another thread: no keep touches it afterwards.
  {
    TScCRLKeep Outer;
    {
      TScCRLKeep Inner;
      auto Shared = std::make_shared<TScCRL>();
      Shared->ImportFromFile((D_ / "inter/crl.pem").string());
      TScCRLKeep::Hold(Shared.get());
      TScCRLKeep::Hold(Shared.get());
      std::thread([&] {
        TScCRLKeep Other;
        TScCRLKeep::Hold(Shared.get());
        Shared.reset();
      }).join();
      EXPECT_FALSE(Shared);
    }
  }
}

// A CRL found to be a forgery after its source dropped it (deleted while
// the check keeps it) is judged as one that went: the check asks for a
// fresh copy and ranks the lists kept beside the forged one, as for a list
// freed outright. The leaf delta.pem names base_crl.pem (on hold) and a
// freshest-CRL point delta_crl.pem (lifts the hold); the source first holds
// a list under the root's name signed by another key and, asked for the
// delta list, puts the genuine lists in place of it.
TEST_F(CRLLifetimeTest, DroppedForgedListStillLeadsToTheGenuineOne) {
  testtools::TTempDir Dir("axcrllife_cases");
  const auto Script = testdata::RepoRoot() / "tests/security/keys/gen/make_chain_cases.py";
  ASSERT_TRUE(RunCommand("python3 '" + Script.string() + "' '" + Dir.Path().string() + "'").Ok());
  auto Root = LoadCertificate(Dir / "root.pem");
  pkitest::TScopedSystemCRLs CRLs;
  for (const bool FreesOld : {true, false}) {
    SCOPED_TRACE(FreesOld ? "the forged list removed and freed" : "the forged list renamed");
    auto Storage = std::make_unique<TScMemoryStorage>();
    const auto Put = [&](const char* File, const char* Name) {
      auto CRL = LoadCRL(Dir / File);
      CRL->SetName(Name);
      return Storage->CRLs()->Add(CRL);
    };
    Put("forged_base_crl.pem", "place");
    bool Replaced = false;
    const TScObtainCRLEvent Source([&](TObject*, const TScGeneralNames* Names, bool, TScCRL*& CRL) {
      std::string Url;
      for (int32_t I = 0; Names && I < Names->Count(); ++I) Url = Names->GetGeneralName(I)->Value;
      if (Url.find("delta_crl.pem") == std::string::npos) {
        CRL = Storage->CRLs()->FindCRL("place");
        return;
      }
      if (!Replaced) {
        Replaced = true;
        TScCRLList* Kept = Storage->CRLs();
        if (FreesOld)
          Kept->Remove(Kept->FindCRL("place"));
        else
          Kept->FindCRL("place")->SetName("old place");
        Put("base_crl.pem", "place");
        Put("delta_crl.pem", "place delta");
      }
      CRL = Storage->CRLs()->FindCRL("place delta");
    });
    auto Leaf = LoadCertificate(Dir / "delta.pem");
    TScCertificateStatusSet S;
    TScCertificateChain::VerifyChain(Source, {Leaf.get(), Root.get()}, S);
    EXPECT_EQ(pkitest::StatusText(S), "{}");
  }
}

// A CRL class of an application whose CRL part is not at the start of the
// object (another base comes first) is freed whole, however it goes: by
// delete through either type, or after the keep that held it when deleted.
TEST_F(CRLLifetimeTest, SubclassWithAnotherBaseFirstIsFreedWhole) {
  struct TTag {
    virtual ~TTag() = default;
    long Seen = 0;
  };
  // GCC takes the CRL part's own delete, handed the CRL part's address, for
  // a free of a pointer inside the object; that delete frees the whole.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  struct TTaggedCRL : TTag, TScCRL {};
  TScCRL* AsCRL = new TTaggedCRL;
  ASSERT_NE(static_cast<void*>(AsCRL), dynamic_cast<void*>(AsCRL));
  delete AsCRL;
  delete new TTaggedCRL;
  std::weak_ptr<const void> Life;
  {
    TScCRLKeep Keep;
    auto* Tagged = new TTaggedCRL;
    Tagged->ImportFromFile((D_ / "inter/crl.pem").string());
    Life = Tagged->Life();
    TScCRLKeep::Hold(Tagged);
    delete Tagged;
    EXPECT_FALSE(Life.expired());
  }
#pragma GCC diagnostic pop
  EXPECT_TRUE(Life.expired());
}

// A keep held in a heap object of the application and ended on another
// thread than the one that opened it lets go of what it kept; the opening
// thread is then left with its keeps as they were (no keep here: a CRL it
// holds and deletes goes at once). Run under valgrind.
TEST_F(CRLLifetimeTest, KeepEndedOnAnotherThreadLeavesItsThreadWhole) {
  struct TSession {
    std::optional<TScCRLKeep> Keep;
  };
  auto Session = std::make_unique<TSession>();
  Session->Keep.emplace();
  auto* Kept = new TScCRL;
  Kept->ImportFromFile((D_ / "inter/crl.pem").string());
  const std::weak_ptr<const void> KeptLife = Kept->Life();
  TScCRLKeep::Hold(Kept);
  delete Kept;
  EXPECT_FALSE(KeptLife.expired());
  std::thread([&] { Session.reset(); }).join();
  EXPECT_TRUE(KeptLife.expired());
  auto* Later = new TScCRL;
  const std::weak_ptr<const void> LaterLife = Later->Life();
  TScCRLKeep::Hold(Later);
  delete Later;
  EXPECT_TRUE(LaterLife.expired());
}

}  // namespace
