// Trust decisions on certificate lists a TLS peer sends: host names, chain
// order, anchors from the root store, key usages. The certificates are made
// by openssl for each test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/RootsOfOneKey.h"
#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/asn1/ScDistinguishedNames.h"
#include "security/keys/ScCRL.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScStorage.h"
#include "security/tls/ScSecurityOptions.h"
#include "security/tls/ScTLSCertificateChain.h"

using namespace ax;
using testtools::RunCommand;

namespace {

TEST(TLSHostName, MatchesWholeLabelsAndOneLeftMostWildcard) {
  struct TCase {
    const char* Host;
    const char* Cert;
    bool Match;
  };
  const TCase Cases[] = {
      {"www.example.com", "www.example.com", true},
      {"WWW.Example.COM", "www.EXAMPLE.com", true},
      {"www.example.com.", "www.example.com", true},
      {"www.example.com", "www.example.com.", true},
      {"a.example.com", "*.example.com", true},
      {"A.Example.com", "*.example.COM", true},
      // A wildcard stands for exactly one label, only the left-most one.
      {"a.b.example.com", "*.example.com", false},
      {"example.com", "*.example.com", false},
      {"a.example.com", "a.*.com", false},
      {"a.b.example.com", "*.*.example.com", false},
      // Never a glob: no partial labels, no "?" or character classes.
      {"foo.example.com", "f*.example.com", false},
      {"foo.example.com", "*o.example.com", false},
      {"foo.example.com", "f*o.example.com", false},
      {"ab.example.com", "a?.example.com", false},
      {"a.example.com", "[a].example.com", false},
      // No wildcard over a whole public suffix, nor for an address.
      {"example.com", "*.com", false},
      {"10.0.0.1", "*.0.0.1", false},
      {"10.0.0.1", "10.0.0.1", true},
      // A host name holding "*" is no name a wildcard covers, nor one it
      // could equal; the label a wildcard covers is letters, digits and
      // hyphens only (openssl refuses the same), though an exact name may
      // hold other characters.
      {"*.example.com", "*.example.com", false},
      {"**.example.com", "*.example.com", false},
      {"a*.example.com", "*.example.com", false},
      {"www.*.com", "www.*.com", false},
      {"a_b.example.com", "*.example.com", false},
      {"a b.example.com", "*.example.com", false},
      {"a-b.example.com", "*.example.com", true},
      {"xn--bcher-kva.example.com", "*.example.com", true},
      {"a_b.example.com", "a_b.example.com", true},
      // Different label counts and empty labels never match.
      {"www.example.com", "example.com", false},
      {"a..example.com", "a.example.com", false},
      {"a.example.com", "a..example.com", false},
      {"", "", false},
      {"host", "host", true},
      {"www.example.com", "www.example.co", false},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(TScTLSCertificateChain::MatchHostName(C.Host, C.Cert), C.Match)
        << C.Host << " vs " << C.Cert;
  }
}

// A root, an intermediate and leaves under it, made by openssl; the root
// store is pointed at a folder that holds the root (or not).
class TLSCertificateChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir_ = std::make_unique<testtools::TTempDir>("axtlschain");
    const std::string D = Dir_->Path().string();
    const std::string Key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
    std::ofstream(D + "/ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n";
    const std::string Script =
        "cd " + D + " && " + Key + "root.key && " + Key + "inter.key && " + Key + "leaf.key && " + Key +
        "other.key"
        " && openssl req -x509 -new -key root.key -subj '/CN=Chain Test Root/O=Ax' -days 30"
        "    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign -out root.pem"
        " && openssl req -new -key inter.key -subj '/CN=Chain Test Inter/O=Ax' -out inter.csr"
        " && openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30"
        "    -extfile ca.ext -out inter.pem"
        " && openssl req -x509 -new -key other.key -subj '/CN=Chain Test Root/O=Ax' -days 30"
        "    -addext basicConstraints=critical,CA:TRUE -out fakeroot.pem"
        " && openssl req -x509 -new -key leaf.key -subj '/CN=self.example.com' -days 30 -out self.pem";
    ASSERT_TRUE(RunCommand("(" + Script + ") 2>/dev/null").Ok());
    // Leaves: name, subject, extension lines.
    MakeLeaf("leaf", "/CN=ignored.example", "subjectAltName=DNS:www.example.com,DNS:*.svc.example.com\n");
    MakeLeaf("cnonly", "/CN=cn.example.com", "subjectAltName=IP:10.0.0.7\n");
    MakeLeaf("eku_client", "/CN=x",
             "subjectAltName=DNS:www.example.com\nextendedKeyUsage=clientAuth\n");
    MakeLeaf("eku_client_critical", "/CN=x",
             "subjectAltName=DNS:www.example.com\nextendedKeyUsage=critical,clientAuth\n");
    MakeLeaf("eku_server", "/CN=x",
             "subjectAltName=DNS:www.example.com\nextendedKeyUsage=serverAuth,clientAuth\n");
    MakeLeaf("ku_nosign", "/CN=x", "subjectAltName=DNS:www.example.com\nkeyUsage=keyAgreement\n");
    MakeLeaf("ipleaf", "/CN=10.0.0.9", "subjectAltName=IP:10.0.0.7,IP:2001:db8::1,DNS:10.0.0.8\n");
    MakeLeaf("nosan", "/CN=cn.example.com", "keyUsage=digitalSignature\n");
    // A subject alternative name whose value is an OCTET STRING, not names.
    MakeLeaf("badsan", "/CN=cn.example.com", "2.5.29.17=DER:0403414243\n");
    MakeLeaf("caleaf", "/CN=x",
             "subjectAltName=DNS:www.example.com\nbasicConstraints=critical,CA:TRUE\n");
    // A CA limited to signing end certificates, a CA under it anyway and a
    // server under that one.
    MakeLeaf("plen0", "/CN=Chain Test Plen0/O=Ax",
             "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=keyCertSign\n");
    MakeCert("plen0sub", "/CN=Chain Test Plen0 Sub/O=Ax",
             "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n", "plen0", "leaf.key",
             "other.key");
    MakeCert("plen0leaf", "/CN=x", "subjectAltName=DNS:www.example.com\n", "plen0sub", "other.key",
             "leaf.key");
    MakeCert("plen0direct", "/CN=x", "subjectAltName=DNS:www.example.com\n", "plen0", "leaf.key",
             "other.key");
    // Signed with a key that is not the intermediate's, under its name.
    ASSERT_TRUE(RunCommand("cd " + D +
                           " && openssl req -new -key leaf.key -subj '/CN=forged' -out forged.csr"
                           " 2>/dev/null && openssl req -x509 -new -key other.key -days 5"
                           " -subj '/CN=Chain Test Inter/O=Ax' -out fakeinter.pem 2>/dev/null"
                           " && openssl x509 -req -in forged.csr -CA fakeinter.pem -CAkey"
                           " other.key -set_serial 9 -days 5 -out forged.pem 2>/dev/null")
                    .Ok());
    // Alternatives for one issuer: the intermediate again under the same
    // name and key but expired (made with Python's cryptography, which sets
    // any dates), and the root cross-signed by a second root.
    std::ofstream(D + "/expired.py") <<
                           "import datetime\n"
                           "from cryptography import x509\n"
                           "from cryptography.hazmat.primitives import hashes, serialization\n"
                           "load = lambda f: serialization.load_pem_private_key(open(f, 'rb').read(), None)\n"
                           "inter = x509.load_pem_x509_certificate(open('inter.pem', 'rb').read())\n"
                           "root = x509.load_pem_x509_certificate(open('root.pem', 'rb').read())\n"
                           "key = load('inter.key').public_key()\n"
                           "old = datetime.datetime(2001, 1, 1)\n"
                           "c = (x509.CertificateBuilder().subject_name(inter.subject).issuer_name(root.subject)\n"
                           "     .public_key(key).serial_number(99).not_valid_before(old)\n"
                           "     .not_valid_after(old + datetime.timedelta(days=30))\n"
                           "     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)\n"
                           "     .add_extension(x509.SubjectKeyIdentifier.from_public_key(key), critical=False)\n"
                           "     .sign(load('root.key'), hashes.SHA256()))\n"
                           "open('expiredinter.pem', 'wb').write(c.public_bytes(serialization.Encoding.PEM))\n";
    ASSERT_TRUE(RunCommand("(cd " + D + " && python3 expired.py"
                           " && " + Key + "rootb.key"
                           " && openssl req -x509 -new -key rootb.key -subj '/CN=Chain Test Root B/O=Ax' -days 30"
                           "    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign -out rootb.pem"
                           " && openssl req -new -key root.key -subj '/CN=Chain Test Root/O=Ax' -out cross.csr"
                           " && openssl x509 -req -in cross.csr -CA rootb.pem -CAkey rootb.key -set_serial 5 -days 30"
                           "    -extfile ca.ext -out cross.pem) 2>/dev/null")
                    .Ok());
    std::filesystem::create_directories(Dir_->Path() / "store");
    std::filesystem::create_directories(Dir_->Path() / "storeb");
    std::filesystem::copy_file(Dir_->Path() / "rootb.pem", Dir_->Path() / "storeb" / "bbbb0000.0");
    std::filesystem::create_directories(Dir_->Path() / "empty");
    std::filesystem::copy_file(Dir_->Path() / "root.pem", Dir_->Path() / "store" / "abcd1234.0");
  }
  static void TearDownTestSuite() { Dir_.reset(); }

  static void MakeLeaf(const std::string& Name, const std::string& Subject, const std::string& Ext) {
    MakeCert(Name, Subject, Ext, "inter", "inter.key", "leaf.key");
  }
  // A certificate for Key issued by the certificate CA with its key CAKey.
  static void MakeCert(const std::string& Name, const std::string& Subject, const std::string& Ext,
                       const std::string& CA, const std::string& CAKey, const std::string& Key) {
    const std::string D = Dir_->Path().string();
    std::ofstream(D + "/" + Name + ".ext") << Ext;
    ASSERT_TRUE(RunCommand("cd " + D + " && openssl req -new -key " + Key + " -subj '" + Subject +
                           "' -out " + Name + ".csr 2>/dev/null && openssl x509 -req -in " + Name +
                           ".csr -CA " + CA + ".pem -CAkey " + CAKey + " -days 5 -set_serial 7 -extfile " +
                           Name + ".ext -out " + Name + ".pem 2>/dev/null")
                    .Ok())
        << Name;
  }

  void SetUp() override {
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage((Dir_->Path() / "store").string());
    Options_.SortCertificateChain = true;
  }
  void TearDown() override {
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage();
  }

  TScCertificate* Cert(const std::string& Name) {
    auto C = std::make_unique<TScCertificate>();
    C->ImportFromFile((Dir_->Path() / (Name + ".pem")).string());
    Owned_.push_back(std::move(C));
    return Owned_.back().get();
  }
  TScCertificateStatusSet Verify(std::vector<TScCertificate*> List) {
    return TScTLSCertificateChain::Verify(List, Options_);
  }

  // A folder of the test folder holding a system bundle of the fixtures
  // Names (files Name.pem), in order; its path.
  std::string SystemBundle(const std::string& Folder, const std::vector<std::string>& Names) {
    const auto Path = Dir_->Path() / Folder;
    std::filesystem::create_directories(Path);
    std::ofstream B(Path / SystemCertificateBundleName);
    for (const auto& N : Names) B << std::ifstream(Dir_->Path() / (N + ".pem")).rdbuf();
    return Path.string();
  }

  // Fresh options of a client, sorting the chain or not, with the trusted
  // storage Storage (none: no storage).
  void UseClientOptions(bool Sorted, TScStorage* Storage) {
    Options_ = TScSecurityOptions();
    Options_.ConnectionEnd = ceClient;
    Options_.SortCertificateChain = Sorted;
    Options_.TrustedStorage = Storage;
  }

  // Expects the chain of the fixtures Sent trusted or not (Trusted), sorted
  // and as sent, under the system roots of the folder System, a trusted
  // storage of the fixtures Stored (none: no storage) and the fixture CA as
  // the options' CA (empty: none).
  void ExpectTrust(const std::string& System, const std::vector<std::string>& Stored, const std::string& CA,
                   const std::vector<std::string>& Sent, bool Trusted) {
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage(System);
    TScMemoryStorage Storage;
    for (const auto& F : Stored) {
      auto T = std::make_unique<TScCertificate>();
      T->ImportFromFile((Dir_->Path() / (F + ".pem")).string());
      T->SetName(F);
      Storage.Certificates()->Add(T);
    }
    for (const bool Sorted : {true, false}) {
      SCOPED_TRACE(Sorted ? "sorted" : "as sent");
      UseClientOptions(Sorted, Stored.empty() ? nullptr : &Storage);
      Options_.CACertificate = CA.empty() ? nullptr : Cert(CA);
      std::vector<TScCertificate*> Chain;
      for (const auto& F : Sent) Chain.push_back(Cert(F));
      const TScCertificateStatusSet Status = Verify(Chain);
      EXPECT_EQ(Status.Empty(), Trusted) << Status.Bits();
    }
  }

  static std::unique_ptr<testtools::TTempDir> Dir_;
  std::vector<std::unique_ptr<TScCertificate>> Owned_;
  TScSecurityOptions Options_;
};

std::unique_ptr<testtools::TTempDir> TLSCertificateChainTest::Dir_;

TEST_F(TLSCertificateChainTest, OutOfOrderListIsSortedAndAnchoredInTheStore) {
  TScCertificate* Leaf = Cert("leaf");
  TScCertificate* Root = Cert("root");
  TScCertificate* Inter = Cert("inter");
  std::vector<TScCertificate*> List{Leaf, Root, Inter};
  Options_.ServerNameToVerify = "www.example.com";
  EXPECT_EQ(TScTLSCertificateChain::Verify(List, Options_).Bits(), 0u);
  EXPECT_EQ(List, (std::vector<TScCertificate*>{Leaf, Inter, Root}));
  // Without the root in the store the same list has no anchor, even though
  // the peer sent the root itself.
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  EXPECT_EQ(Verify({Leaf, Root, Inter}), TScCertificateStatusSet{csUntrustedRoot});
}

TEST_F(TLSCertificateChainTest, RootSentByThePeerIsNoAnchorWithoutSorting) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  Options_.SortCertificateChain = false;
  EXPECT_TRUE(Verify({Cert("leaf"), Cert("inter"), Cert("root")}).Contains(csUntrustedRoot));
}

TEST_F(TLSCertificateChainTest, SignaturesAndIssuersAreChecked) {
  // A root under the real root's name but with another key: sorted, the
  // peer's root is left out and the store's is used; taken as it came, the
  // intermediate's signature does not verify under it.
  EXPECT_EQ(Verify({Cert("leaf"), Cert("inter"), Cert("fakeroot")}).Bits(), 0u);
  Options_.SortCertificateChain = false;
  EXPECT_TRUE(Verify({Cert("leaf"), Cert("inter"), Cert("fakeroot")}).Contains(csInvalidSignature));
  EXPECT_TRUE(Verify({Cert("forged"), Cert("inter")}).Contains(csInvalidSignature));
  // A missing intermediate: the store has no root of the leaf's issuer.
  EXPECT_EQ(Verify({Cert("leaf")}), TScCertificateStatusSet{csUntrustedRoot});
  // The options' CA certificate anchors instead of the store.
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  Options_.CACertificate = Cert("root");
  EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits(), 0u);
  // A missing intermediate under it is an issuer not found, as with the
  // store: no trusted CA, not a bad signature or issuer.
  EXPECT_EQ(Verify({Cert("leaf")}), TScCertificateStatusSet{csUntrustedRoot});
}

TEST_F(TLSCertificateChainTest, TrustedStorageAnchorsWhatTheSystemDoesNot) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}), TScCertificateStatusSet{csUntrustedRoot});
  TScMemoryStorage Storage;
  auto Root = std::make_unique<TScCertificate>();
  Root->ImportFromFile((Dir_->Path() / "root.pem").string());
  Root->SetName("root");
  Storage.Certificates()->Add(Root);
  Options_.TrustedStorage = &Storage;
  EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits(), 0u);
  // A self-signed root the peer sends stays untrusted without it.
  Options_.SortCertificateChain = false;
  Options_.TrustedStorage = nullptr;
  EXPECT_TRUE(Verify({Cert("leaf"), Cert("inter"), Cert("root")}).Contains(csUntrustedRoot));
}

TEST_F(TLSCertificateChainTest, SingleSelfSignedCertificate) {
  EXPECT_EQ(Verify({Cert("self")}), (TScCertificateStatusSet{csOtherError, csUntrustedRoot}));
  // Named as the CA certificate, that very certificate is trusted; another
  // self-signed one is not.
  Options_.CACertificate = Cert("self");
  EXPECT_EQ(Verify({Cert("self")}).Bits(), 0u);
  Options_.CACertificate = Cert("root");
  EXPECT_EQ(Verify({Cert("self")}), (TScCertificateStatusSet{csOtherError, csUntrustedRoot}));
  Options_.CACertificate = nullptr;
  Options_.TrustSelfSignedCertificate = true;
  EXPECT_EQ(Verify({Cert("self")}).Bits(), 0u);
  // Trusting it does not excuse a wrong host name.
  Options_.ServerNameToVerify = "other.example.com";
  EXPECT_EQ(Verify({Cert("self")}), TScCertificateStatusSet{csInvalidSubjectName});
}

// The root given in a TRUSTED CERTIFICATE block with openssl's trust
// settings anchors a chain only for the uses they allow: a server's chain
// as checked by a client (serverAuth), a client's as checked by a server
// (clientAuth). A root with settings is no anchor where they reject the use
// or anyExtendedKeyUsage, or list trusted uses without it or
// anyExtendedKeyUsage; one without settings, or with an alias only, anchors
// for both. So whether it is a system root, the options' CA or held by a
// trusted file storage (which keeps the settings when it writes the root and
// reads it back), and for a lone self-signed certificate too.
// A trust source that holds an intermediate with settings rejecting the use
// refuses that intermediate also as the peer sends it: the settings are the
// trust source's word on the certificate, however the chain reaches it.
TEST_F(TLSCertificateChainTest, TrustSettingsOfAHeldIntermediateBindTheCopyThePeerSends) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl x509 -in inter.pem -addreject serverAuth -trustout"
                         " -out inter_rejected.pem").Ok());
  for (const bool Rejecting : {true, false}) {
    SCOPED_TRACE(Rejecting ? "held with serverAuth rejected" : "held plain");
    const std::string Folder = D + (Rejecting ? "/held_rejecting" : "/held_plain");
    {
      TScFileStorage Writer;
      Writer.SetPath(Folder);
      for (const char* File : {"root.pem", Rejecting ? "inter_rejected.pem" : "inter.pem"}) {
        auto C = std::make_unique<TScCertificate>();
        C->ImportFromFile(D + "/" + File);
        C->SetName(File);
        Writer.Certificates()->Add(C);
      }
    }
    TScFileStorage Files;
    Files.SetPath(Folder);
    Options_ = TScSecurityOptions();
    Options_.ConnectionEnd = ceClient;
    Options_.TrustedStorage = &Files;
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage((Dir_->Path() / "empty").string());
    for (const bool Sorted : {true, false}) {
      Options_.SortCertificateChain = Sorted;
      const TScCertificateStatusSet Status = Verify({Cert("leaf"), Cert("inter")});
      if (Rejecting)
        EXPECT_TRUE(Status.Contains(csInvalidKeyUsage)) << Status.Bits();
      else
        EXPECT_EQ(Status.Bits(), 0u);
    }
  }
}

TEST_F(TLSCertificateChainTest, TrustSettingsOfAnAnchorDecideItsUses) {
  const std::string D = Dir_->Path().string();
  struct {
    const char* Name;
    const char* Settings;  // openssl x509 options
    bool ForServers, ForClients;
  } Cases[] = {
      {"no settings", "", true, true},
      {"an alias only", "-setalias ca -trustout", true, true},
      {"serverAuth rejected", "-addreject serverAuth -trustout", false, true},
      {"anyExtendedKeyUsage rejected", "-addreject anyExtendedKeyUsage -trustout", false, false},
      {"clientAuth trusted only", "-addtrust clientAuth -trustout", false, true},
      {"serverAuth trusted only", "-addtrust serverAuth -trustout", true, false},
      {"anyExtendedKeyUsage trusted", "-addtrust anyExtendedKeyUsage -trustout", true, true},
      {"another use trusted only", "-addtrust emailProtection -trustout", false, false},
      {"serverAuth trusted and rejected", "-addtrust serverAuth -addreject serverAuth -trustout", false, false},
  };
  int Index = 0;
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string Name = "trusted" + std::to_string(Index++);
    ASSERT_TRUE(RunCommand("cd " + D + " && openssl x509 -in root.pem " + K.Settings + " -out " + Name +
                           ".pem && openssl x509 -in self.pem " + K.Settings + " -out " + Name + "self.pem")
                    .Ok());
    const std::filesystem::path Folder = Dir_->Path() / (Name + "store");
    std::filesystem::create_directories(Folder);
    std::filesystem::copy_file(Dir_->Path() / (Name + ".pem"), Folder / "abcd1234.0");
    {
      TScFileStorage Writer;
      Writer.SetPath((Dir_->Path() / (Name + "files")).string());
      auto Root = std::make_unique<TScCertificate>();
      Root->ImportFromFile((Dir_->Path() / (Name + ".pem")).string());
      Root->SetName("root");
      Writer.Certificates()->Add(Root);
    }
    TScFileStorage Files;
    Files.SetPath((Dir_->Path() / (Name + "files")).string());
    for (const TScSSLConnectionEnd End : {ceClient, ceServer}) {
      SCOPED_TRACE(End == ceClient ? "a client checking a server" : "a server checking a client");
      const bool Anchors = End == ceClient ? K.ForServers : K.ForClients;
      for (const char* Source : {"system root", "CA certificate", "trusted storage"}) {
        SCOPED_TRACE(Source);
        Options_ = TScSecurityOptions();
        Options_.SortCertificateChain = true;
        Options_.ConnectionEnd = End;
        FreeSystemCertificateStorage();
        InitSystemCertificateStorage((Dir_->Path() / (std::string(Source) == "system root" ? Name + "store" : "empty")).string());
        if (std::string(Source) == "CA certificate") Options_.CACertificate = Cert(Name);
        if (std::string(Source) == "trusted storage") Options_.TrustedStorage = &Files;
        const TScCertificateStatusSet Status = Verify({Cert("leaf"), Cert("inter")});
        if (Anchors)
          EXPECT_EQ(Status.Bits(), 0u);
        else
          EXPECT_TRUE(Status.Contains(csUntrustedRoot)) << Status.Bits();
        Options_.SortCertificateChain = false;
        EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Contains(csUntrustedRoot), !Anchors);
      }
      // A lone self-signed certificate named as the CA certificate.
      Options_ = TScSecurityOptions();
      Options_.ConnectionEnd = End;
      Options_.CACertificate = Cert(Name + "self");
      EXPECT_EQ(Verify({Cert("self")}).Contains(csUntrustedRoot), !Anchors);
    }
  }
}

TEST_F(TLSCertificateChainTest, HostNameFromAlternativeNamesOrCommonName) {
  struct TCase {
    const char* Leaf;
    const char* Host;
    bool Valid;
  };
  const TCase Cases[] = {
      {"leaf", "www.example.com", true},
      {"leaf", "api.svc.example.com", true},
      {"leaf", "a.b.svc.example.com", false},
      // The subject's name counts only when no DNS name is listed.
      {"leaf", "ignored.example", false},
      // Any subject alternative name, even an address only, silences the
      // common name.
      {"cnonly", "cn.example.com", false},
      {"cnonly", "10.0.0.7", true},
      {"nosan", "cn.example.com", true},
      {"nosan", "www.example.com", false},
      // An address matches iPAddress names octet for octet, never a DNS
      // name or the common name written as its text.
      {"ipleaf", "10.0.0.7", true},
      {"ipleaf", "2001:db8::1", true},
      {"ipleaf", "[2001:db8:0::1]", true},
      {"ipleaf", "10.0.0.8", false},
      {"ipleaf", "10.0.0.9", false},
      {"ipleaf", "10.0.0.70", false},
      {"ipleaf", "::1", false},
      {"leaf", "10.0.0.7", false},
  };
  for (const TCase& C : Cases) {
    Options_.ServerNameToVerify = C.Host;
    const auto Status = Verify({Cert(C.Leaf), Cert("inter"), Cert("root")});
    EXPECT_EQ(!Status.Contains(csInvalidSubjectName), C.Valid) << C.Leaf << " " << C.Host;
  }
  // A server holds its client's certificate to no host name, not even to
  // the name the client asked the server for.
  Options_.ConnectionEnd = ceServer;
  Options_.ServerNameToVerify = "www.example.com";
  EXPECT_FALSE(Verify({Cert("cnonly"), Cert("inter")}).Contains(csInvalidSubjectName));
}

// A name extension that does not decode is no reason to fall back to the
// common name: the check fails.
TEST_F(TLSCertificateChainTest, UndecodableAlternativeNamesFailTheCheck) {
  Options_.ServerNameToVerify = "cn.example.com";
  const auto Status = Verify({Cert("badsan"), Cert("inter")});
  EXPECT_TRUE(Status.Contains(csInvalidSubjectName));
  // The chain itself refuses a certificate whose names cannot be read.
  Options_.ServerNameToVerify.clear();
  EXPECT_TRUE(Verify({Cert("badsan"), Cert("inter")}).Contains(csUnknownCriticalExtension));
}

// Basic constraints bind the whole path: a CA limited to path length 0
// signs end certificates only, and a CA certificate is no server's.
// openssl verify agrees on each verdict.
TEST_F(TLSCertificateChainTest, PathLengthAndCAServerCertificates) {
  struct TCase {
    std::vector<const char*> Chain;
    bool Valid;
    const char* OpenSSL;
  };
  const TCase Cases[] = {
      {{"plen0direct", "plen0", "inter"}, true, "OK"},
      {{"plen0leaf", "plen0sub", "plen0", "inter"}, false, "path length constraint exceeded"},
      {{"caleaf", "inter"}, false, "OK"},  // openssl judges no purpose without -purpose
  };
  const std::string D = Dir_->Path().string();
  for (const TCase& C : Cases) {
    std::vector<TScCertificate*> List;
    std::string Untrusted;
    for (const char* N : C.Chain) {
      List.push_back(Cert(N));
      if (N != C.Chain[0]) Untrusted += std::string(" ") + N + ".pem";
    }
    const auto Status = Verify(List);
    EXPECT_EQ(Status.Empty(), C.Valid) << C.Chain[0];
    EXPECT_EQ(Status.Contains(csInvalidBasicConstraints), !C.Valid) << C.Chain[0];
    const auto Peer = RunCommand("cd " + D + " && cat" + Untrusted +
                                 " > untrusted.pem && openssl verify -CAfile root.pem -untrusted"
                                 " untrusted.pem " + C.Chain[0] + ".pem 2>&1");
    EXPECT_NE(Peer.Out.find(C.OpenSSL), std::string::npos) << C.Chain[0] << ": " << Peer.Out;
  }
  // A server judging a client's certificate has no such rule.
  Options_.ConnectionEnd = ceServer;
  EXPECT_EQ(Verify({Cert("caleaf"), Cert("inter")}).Bits(), 0u);
}

// The issuer of a certificate may be had in several ways; each path is
// tried until one passes, and openssl verify finds the same verdicts.
TEST_F(TLSCertificateChainTest, EveryPathToATrustedCertificateIsTried) {
  // An expired intermediate sent before the valid one, same name and key.
  EXPECT_EQ(Verify({Cert("leaf"), Cert("expiredinter"), Cert("inter")}).Bits(), 0u);
  EXPECT_TRUE(Verify({Cert("leaf"), Cert("expiredinter")}).Contains(csExpired));
  // A root sent together with its cross-signed copy; only the second root
  // is trusted.
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "storeb").string());
  EXPECT_EQ(Verify({Cert("leaf"), Cert("inter"), Cert("root"), Cert("cross")}).Bits(), 0u);
  EXPECT_EQ(Verify({Cert("leaf"), Cert("inter"), Cert("root")}), TScCertificateStatusSet{csUntrustedRoot});
  const std::string D = Dir_->Path().string();
  // (openssl verify stops at the self-signed root it is sent, so it gets the
  // cross-signed one alone.)
  const auto Peer = RunCommand("cd " + D + " && cat inter.pem cross.pem > sent.pem"
                               " && openssl verify -CAfile rootb.pem -untrusted sent.pem leaf.pem 2>&1");
  EXPECT_NE(Peer.Out.find(": OK"), std::string::npos) << Peer.Out;
  // A trusted intermediate anchors the chain by itself.
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  TScMemoryStorage Storage;
  auto Inter = std::make_unique<TScCertificate>();
  Inter->ImportFromFile((Dir_->Path() / "inter.pem").string());
  Inter->SetName("inter");
  Storage.Certificates()->Add(Inter);
  Options_.TrustedStorage = &Storage;
  EXPECT_EQ(Verify({Cert("leaf")}).Bits(), 0u);
  const auto Partial = RunCommand("cd " + D + " && openssl verify -partial_chain -CAfile inter.pem leaf.pem 2>&1");
  EXPECT_NE(Partial.Out.find(": OK"), std::string::npos) << Partial.Out;
}

TEST_F(TLSCertificateChainTest, ExtendedKeyUsageBindsWhateverItsCriticality) {
  struct TCase {
    const char* Leaf;
    TScSSLConnectionEnd End;
    bool Valid;
  };
  const TCase Cases[] = {
      {"eku_client", ceClient, false},
      {"eku_client_critical", ceClient, false},
      {"eku_server", ceClient, true},
      {"leaf", ceClient, true},
      // A server judging its client's certificate asks for client use.
      {"eku_client", ceServer, true},
      {"eku_server", ceServer, true},
      {"ku_nosign", ceClient, false},
  };
  for (const TCase& C : Cases) {
    Options_.ConnectionEnd = C.End;
    const auto Status = Verify({Cert(C.Leaf), Cert("inter")});
    EXPECT_EQ(!Status.Contains(csInvalidKeyUsage), C.Valid) << C.Leaf;
    EXPECT_FALSE(Status.Contains(csUntrustedRoot)) << C.Leaf;
  }
}

// An intermediate's extended key usage limits what it may vouch for: a
// server certificate under a CA kept to mail and code signing is refused,
// as openssl verify refuses it for the server purpose.
TEST_F(TLSCertificateChainTest, IntermediateExtendedKeyUsageMustAllowThePurpose) {
  struct TCase {
    const char* Name;
    const char* Usage;
    bool ServerValid;
    bool ClientValid;
  };
  const TCase Cases[] = {
      {"mail", "emailProtection,codeSigning", false, false},
      {"server", "serverAuth", true, false},
      {"client", "clientAuth", false, true},
      {"any", "anyExtendedKeyUsage", true, true},
      {"both", "critical,serverAuth,clientAuth", true, true},
  };
  const std::string D = Dir_->Path().string();
  for (const TCase& C : Cases) {
    const std::string Inter = std::string("inter_") + C.Name;
    MakeCert(Inter, "/CN=Chain Test Inter " + std::string(C.Name) + "/O=Ax",
             "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\nextendedKeyUsage=" +
                 std::string(C.Usage) + "\n",
             "root", "root.key", "inter.key");
    const std::string Leaf = std::string("leaf_") + C.Name;
    MakeCert(Leaf, "/CN=x", "subjectAltName=DNS:www.example.com\nextendedKeyUsage=serverAuth,clientAuth\n",
             Inter, "inter.key", "leaf.key");
    for (const TScSSLConnectionEnd End : {ceClient, ceServer}) {
      Options_.ConnectionEnd = End;
      const bool Valid = End == ceClient ? C.ServerValid : C.ClientValid;
      // Sorted (the handshake's way) and as received.
      for (const bool Sort : {true, false}) {
        Options_.SortCertificateChain = Sort;
        const auto Status = Verify({Cert(Leaf), Cert(Inter)});
        EXPECT_EQ(Status.Contains(csInvalidKeyUsage), !Valid) << C.Name << " end " << int(End) << " sort " << Sort;
        EXPECT_FALSE(Status.Contains(csUntrustedRoot)) << C.Name;
      }
    }
  }
  // The peer's verdict for the mail-only intermediate.
  const auto Peer = RunCommand("cd " + D + " && openssl verify -purpose sslserver -CAfile root.pem -untrusted"
                               " inter_mail.pem leaf_mail.pem 2>&1");
  EXPECT_EQ(Peer.Out.find(": OK"), std::string::npos) << Peer.Out;
  const auto PeerOk = RunCommand("cd " + D + " && openssl verify -purpose sslserver -CAfile root.pem -untrusted"
                                 " inter_server.pem leaf_server.pem 2>&1");
  EXPECT_NE(PeerOk.Out.find(": OK"), std::string::npos) << PeerOk.Out;
}

// A chain refused for its CAs' usages or keys is refused whatever its
// lists say, so none is asked for; a chain that passes them is looked up.
TEST_F(TLSCertificateChainTest, ChainRefusedForItsCAsIsNotLookedUp) {
  struct TCase {
    const char* Name;
    const char* Usage;
    bool LookedUp;
  };
  const TCase Cases[] = {{"crl_mail", "emailProtection", false}, {"crl_server", "serverAuth", true}};
  for (const TCase& C : Cases) {
    const std::string Inter = std::string("inter_") + C.Name;
    MakeCert(Inter, "/CN=Chain Test Inter " + std::string(C.Name) + "/O=Ax",
             "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\nextendedKeyUsage=" +
                 std::string(C.Usage) + "\n",
             "root", "root.key", "inter.key");
    const std::string Leaf = std::string("leaf_") + C.Name;
    MakeCert(Leaf, "/CN=x",
             "subjectAltName=DNS:www.example.com\ncrlDistributionPoints=URI:http://127.0.0.1:9/x.crl\n", Inter,
             "inter.key", "leaf.key");
    int Asked = 0;
    Options_.OnObtainCRL = TScObtainCRLEvent([&Asked](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
      ++Asked;
      CRL = nullptr;
    });
    const auto Status = Verify({Cert(Leaf), Cert(Inter)});
    EXPECT_EQ(Asked > 0, C.LookedUp) << C.Name;
    EXPECT_EQ(Status.Contains(csInvalidKeyUsage), !C.LookedUp) << C.Name;
  }
}

// The CRL source may re-import a certificate of the trusted storage in
// place, with the same DER, while a verification runs: the verification
// then finds and tries every path it finds without it, the path through
// the re-imported root included.
TEST_F(TLSCertificateChainTest, StoredCertificateReimportedByTheCRLSourceChangesNothing) {
  MakeCert("inter_crl_src", "/CN=Chain Test Inter CRL Source/O=Ax",
           "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
           "crlDistributionPoints=URI:http://127.0.0.1:9/i.crl\n",
           "root", "root.key", "inter.key");
  MakeCert("leaf_crl_src", "/CN=x",
           "subjectAltName=DNS:www.example.com\ncrlDistributionPoints=URI:http://127.0.0.1:9/l.crl\n",
           "inter_crl_src", "inter.key", "leaf.key");
  const auto Empty = Dir_->Path() / "no_roots";
  std::filesystem::create_directories(Empty);
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage(Empty.string());
  TScMemoryStorage Storage;
  std::vector<TScCertificate*> Stored;
  std::vector<TBytes> Ders;
  for (const char* Name : {"inter_crl_src", "root"}) {
    auto T = std::make_unique<TScCertificate>();
    T->ImportFromFile((Dir_->Path() / (std::string(Name) + ".pem")).string());
    T->SetName(Name);
    Ders.emplace_back();
    T->GetRawData(Ders.back());
    Stored.push_back(Storage.Certificates()->Add(T));
  }
  int Asked[2] = {0, 0};
  TScCertificateStatusSet Status[2];
  for (const bool Reimport : {false, true}) {
    SCOPED_TRACE(Reimport ? "re-imported" : "left alone");
    UseClientOptions(true, &Storage);
    int& Count = Asked[Reimport];
    Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
      ++Count;
      CRL = nullptr;
      if (Reimport) Stored[1]->ImportFromDER(Ders[1]);
    });
    Status[Reimport] = Verify({Cert("leaf_crl_src"), Cert("inter_crl_src")});
  }
  EXPECT_GT(Asked[0], 0);
  EXPECT_EQ(Asked[1], Asked[0]);
  EXPECT_EQ(Status[1].Bits(), Status[0].Bits());
  EXPECT_TRUE(Status[0].Contains(csCRLNotFound)) << Status[0].Bits();
}

// The CRL source may free a certificate the verification trusts while it
// runs: one of the trusted storage (the intermediate the first path ends
// at, or the root a later path ends at), every certificate of the storage
// at once, or the options' CA taken from a storage as the TLS client takes
// it. The verification goes on with the certificates as they stood when it
// began: the source is asked as often, the findings are those of a run in
// which nothing is freed, and the chain handed to the handler holds none
// of the freed certificates.
TEST_F(TLSCertificateChainTest, TrustedCertificateFreedByTheCRLSourceChangesNothing) {
  MakeCert("inter_crl_free", "/CN=Chain Test Inter/O=Ax",
           "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
           "crlDistributionPoints=URI:http://127.0.0.1:9/i.crl\n",
           "root", "root.key", "inter.key");
  MakeCert("leaf_crl_free", "/CN=x",
           "subjectAltName=DNS:www.example.com\ncrlDistributionPoints=URI:http://127.0.0.1:9/l.crl\n",
           "inter_crl_free", "inter.key", "leaf.key");
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  enum TFreed { fNothing, fStoredInter, fStoredRoot, fAllStored, fCA };
  const struct {
    const char* Name;
    TFreed Freed;
    bool CAFromStorage;  // the options' CA is the storage's root, and no storage is trusted
  } Cases[] = {
      {"the intermediate the first path ends at", fStoredInter, false},
      {"the root a later path ends at", fStoredRoot, false},
      {"every certificate of the storage", fAllStored, false},
      {"the options' CA", fCA, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    int Asked[2] = {0, 0};
    TScCertificateStatusSet Status[2];
    for (const TFreed Freed : {fNothing, C.Freed}) {
      SCOPED_TRACE(Freed == fNothing ? "nothing freed" : "freed");
      const bool Freeing = Freed != fNothing;
      TScMemoryStorage Storage;
      std::vector<TScCertificate*> Stored;
      for (const char* Name : {"inter_crl_free", "root"}) {
        auto T = std::make_unique<TScCertificate>();
        T->ImportFromFile((Dir_->Path() / (std::string(Name) + ".pem")).string());
        T->SetName(Name);
        Stored.push_back(Storage.Certificates()->Add(T));
      }
      UseClientOptions(true, C.CAFromStorage ? nullptr : &Storage);
      if (C.CAFromStorage) Options_.CACertificate = Stored[1];
      std::vector<const TScCertificate*> Gone;  // compared, never read
      int& Count = Asked[Freeing];
      Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
        CRL = nullptr;
        if (Count++ > 0) return;
        const auto Free = [&](TScCertificate* T) {
          Gone.push_back(T);
          Storage.Certificates()->Remove(T).reset();
        };
        switch (Freed) {
          case fStoredInter: Free(Stored[0]); break;
          case fStoredRoot:
          case fCA: Free(Stored[1]); break;
          case fAllStored:
            Gone.assign(Stored.begin(), Stored.end());
            Storage.Certificates()->Clear();
            break;
          case fNothing: break;
        }
      });
      std::vector<const TScCertificate*> Handed;
      Options_.OnRemoteCertificateValidation = [&](TScCertificate*, const std::vector<TScCertificate*>& Chain,
                                                   TScCertificateStatusSet&) {
        Handed.assign(Chain.begin(), Chain.end());
      };
      Status[Freeing] = Verify({Cert("leaf_crl_free"), Cert("inter_crl_free")});
      Options_.CACertificate = nullptr;
      EXPECT_FALSE(Handed.empty());
      for (const TScCertificate* G : Gone)
        EXPECT_EQ(std::find(Handed.begin(), Handed.end(), G), Handed.end()) << "a freed certificate was handed on";
    }
    EXPECT_GT(Asked[0], 0);
    EXPECT_EQ(Asked[1], Asked[0]);
    EXPECT_EQ(Status[1].Bits(), Status[0].Bits());
    EXPECT_TRUE(Status[0].Contains(csCRLNotFound)) << Status[0].Bits();
  }
}

// The CRL source may free the system's root store and make it anew from
// another folder while a verification runs: the store's root is the anchor
// of the path being checked, or the root above an intermediate of the
// trusted storage. The verification goes on with the roots as they stood
// when it began: the source is asked as often, the findings are those of a
// run in which nothing is freed, and every certificate handed to the
// handler reads.
TEST_F(TLSCertificateChainTest, SystemStoreFreedByTheCRLSourceChangesNothing) {
  MakeCert("inter_sys_free", "/CN=Chain Test Inter/O=Ax",
           "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
           "crlDistributionPoints=URI:http://127.0.0.1:9/i.crl\n",
           "root", "root.key", "inter.key");
  MakeCert("leaf_sys_free", "/CN=x",
           "subjectAltName=DNS:www.example.com\ncrlDistributionPoints=URI:http://127.0.0.1:9/l.crl\n",
           "inter_sys_free", "inter.key", "leaf.key");
  const struct {
    const char* Name;
    bool InterStored;  // the storage holds the intermediate and the peer sends the leaf alone
  } Cases[] = {{"the root anchors the peer's chain", false}, {"the root is above a stored intermediate", true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    int Asked[2] = {0, 0};
    TScCertificateStatusSet Status[2];
    for (const bool Freeing : {false, true}) {
      SCOPED_TRACE(Freeing ? "store freed" : "nothing freed");
      FreeSystemCertificateStorage();
      InitSystemCertificateStorage((Dir_->Path() / "store").string());
      TScMemoryStorage Storage;
      if (C.InterStored) {
        auto T = std::make_unique<TScCertificate>();
        T->ImportFromFile((Dir_->Path() / "inter_sys_free.pem").string());
        T->SetName("inter_sys_free");
        Storage.Certificates()->Add(T);
      }
      UseClientOptions(true, C.InterStored ? &Storage : nullptr);
      int& Count = Asked[Freeing];
      Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
        CRL = nullptr;
        if (Count++ == 0 && Freeing) {
          FreeSystemCertificateStorage();
          InitSystemCertificateStorage((Dir_->Path() / "empty").string());
        }
      });
      std::string Handed;
      Options_.OnRemoteCertificateValidation = [&](TScCertificate*, const std::vector<TScCertificate*>& Chain,
                                                   TScCertificateStatusSet&) {
        for (TScCertificate* H : Chain) Handed += H->GetSubject() + ";";
      };
      std::vector<TScCertificate*> Sent{Cert("leaf_sys_free")};
      if (!C.InterStored) Sent.push_back(Cert("inter_sys_free"));
      Status[Freeing] = Verify(Sent);
      EXPECT_EQ(Handed, "x;Chain Test Inter;Chain Test Root;");
    }
    EXPECT_GT(Asked[0], 0);
    EXPECT_EQ(Asked[1], Asked[0]);
    EXPECT_EQ(Status[1].Bits(), Status[0].Bits());
    EXPECT_TRUE(Status[0].Contains(csCRLNotFound)) << Status[0].Bits();
  }
}

// The handler is handed the trust source's own certificate where the chain
// ends at one that still exists: the trusted storage's, the system store's,
// or the options' CA itself. A handler may keep it and read it after the
// verification, as long as its source keeps it.
TEST_F(TLSCertificateChainTest, HandlerIsHandedTheTrustSourcesOwnAnchor) {
  enum TSource { sStorage, sSystem, sCA };
  const struct {
    const char* Name;
    TSource Source;
  } Cases[] = {{"the trusted storage", sStorage}, {"the system store", sSystem}, {"the options' CA", sCA}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage((Dir_->Path() / (C.Source == sSystem ? "store" : "empty")).string());
    TScMemoryStorage Storage;
    auto Root = std::make_unique<TScCertificate>();
    Root->ImportFromFile((Dir_->Path() / "root.pem").string());
    Root->SetName("root");
    TScCertificate* const Own =
        C.Source == sStorage ? Storage.Certificates()->Add(Root)
        : C.Source == sCA    ? Root.get()
                             : FindSystemRootBySubject(*Cert("inter")->GetIssuerName());
    ASSERT_NE(Own, nullptr);
    for (const bool Sorted : {true, false}) {
      SCOPED_TRACE(Sorted ? "sorted" : "as sent");
      UseClientOptions(Sorted, C.Source == sStorage ? &Storage : nullptr);
      if (C.Source == sCA) Options_.CACertificate = Own;
      Options_.ServerNameToVerify = "www.example.com";
      TScCertificate* Kept = nullptr;
      Options_.OnRemoteCertificateValidation = [&](TScCertificate*, const std::vector<TScCertificate*>& Chain,
                                                   TScCertificateStatusSet&) { Kept = Chain.back(); };
      TScCertificate* const Inter = Cert("inter");
      EXPECT_EQ(Verify({Cert("leaf"), Inter}).Bits(), 0u);
      // A chain as sent is checked with the options' CA appended, and
      // handed on without it.
      EXPECT_EQ(Kept, C.Source == sCA && !Sorted ? Inter : Own);
      Options_.CACertificate = nullptr;
    }
  }
}

// A CRL source that re-imports, in place, a stored root a later candidate
// path ends at (with bytes that are no certificate, or with another
// certificate) changes nothing: every path is judged on the certificates as
// they stood when the verification took them. The first path ends at a
// re-issue of the root (same name and key), whose missing lists fail it, so
// the search goes on to the re-imported root.
TEST_F(TLSCertificateChainTest, StoredRootReimportedForALaterPathIsJudgedAsTaken) {
  MakeCert("inter_later", "/CN=Chain Test Inter/O=Ax",
           "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
           "crlDistributionPoints=URI:http://127.0.0.1:9/i.crl\n",
           "root", "root.key", "inter.key");
  MakeCert("leaf_later", "/CN=x",
           "subjectAltName=DNS:www.example.com\ncrlDistributionPoints=URI:http://127.0.0.1:9/l.crl\n",
           "inter_later", "inter.key", "leaf.key");
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl req -x509 -new -key root.key -subj '/CN=Chain Test Root/O=Ax'"
                         " -days 30 -set_serial 99 -addext basicConstraints=critical,CA:TRUE"
                         " -addext keyUsage=keyCertSign -out root_reissued.pem 2>/dev/null")
                  .Ok());
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  TBytes Inter;
  Cert("inter_later")->GetRawData(Inter);
  const struct {
    const char* Name;
    TBytes With;  // what the root is re-imported with
  } Cases[] = {{"bytes that are no certificate", TBytes{0x30, 0x03, 0x02, 0x01, 0x05}},
               {"another certificate", Inter}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<std::string> Asked[2];
    TScCertificateStatusSet Status[2];
    for (const bool Reimport : {false, true}) {
      SCOPED_TRACE(Reimport ? "re-imported" : "left alone");
      TScMemoryStorage Storage;
      TScCertificate* Root = nullptr;
      for (const char* Name : {"root_reissued", "root"}) {
        auto T = std::make_unique<TScCertificate>();
        T->ImportFromFile(D + "/" + Name + ".pem");
        T->SetName(Name);
        Root = Storage.Certificates()->Add(T);
      }
      UseClientOptions(true, &Storage);
      std::vector<std::string>& Senders = Asked[Reimport];
      Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject* Sender, const TScGeneralNames*, bool, TScCRL*& CRL) {
        CRL = nullptr;
        auto* Asking = dynamic_cast<TScCertificate*>(Sender);
        Senders.push_back(Asking ? Asking->GetSubject() : "?");
        if (Reimport && Senders.size() == 1) {
          try {
            Root->ImportFromDER(C.With);
          } catch (const Exception&) {
            // the bytes are no certificate: the root is left unready
          }
        }
      });
      EXPECT_NO_THROW(Status[Reimport] = Verify({Cert("leaf_later"), Cert("inter_later")}));
    }
    EXPECT_GT(Asked[0].size(), 2u);  // both paths were checked
    EXPECT_EQ(Asked[1], Asked[0]);
    EXPECT_EQ(Status[1].Bits(), Status[0].Bits());
  }
}

// The system store's roots are copied only for a path whose CRL source is
// called; a certificate of the trusted storage, which another thread may
// import again at any time, is read as the verification's copy once a path
// reaches it. Paths that end at roots of the right name but another key
// fail their signatures before any list is asked for: the one stored root
// tried is copied, the system's same root is not.
TEST_F(TLSCertificateChainTest, OnlyStoredRootsTriedAreCopiedWhereNoListIsAskedFor) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage(SystemBundle("copies_store", {"fakeroot"}));
  TScMemoryStorage Storage;
  auto T = std::make_unique<TScCertificate>();
  T->ImportFromFile((Dir_->Path() / "fakeroot.pem").string());
  T->SetName("fakeroot");
  Storage.Certificates()->Add(T);
  UseClientOptions(true, &Storage);
  int Asked = 0;
  Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
    CRL = nullptr;
    ++Asked;
  });
  const int64_t Before = TrustedCertificatesCopied();
  EXPECT_TRUE(Verify({Cert("leaf"), Cert("inter")}).Contains(csUntrustedRoot));
  EXPECT_EQ(Asked, 0);
  EXPECT_EQ(TrustedCertificatesCopied() - Before, 1);
}

// An item of the trusted storage detached from it (its name stays listed,
// its object is gone and cannot be loaded again) is no anchor: the
// verification gives its verdict on the rest rather than failing.
TEST_F(TLSCertificateChainTest, DetachedStorageItemIsPassedOver) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  for (const bool RootStored : {false, true}) {
    SCOPED_TRACE(RootStored ? "with the root" : "without it");
    TScMemoryStorage Storage;
    for (const char* Name : {"rootb", "root"}) {
      if (!RootStored && std::string(Name) == "root") continue;
      auto T = std::make_unique<TScCertificate>();
      T->ImportFromFile((Dir_->Path() / (std::string(Name) + ".pem")).string());
      T->SetName(Name);
      Storage.Certificates()->Add(T);
    }
    auto Detached = std::make_unique<TScCertificate>();
    Detached->ImportFromFile((Dir_->Path() / "root.pem").string());
    Detached->SetName("detached");
    Storage.Certificates()->Add(Detached)->SetStorageList(nullptr).reset();
    UseClientOptions(true, &Storage);
    Options_.ServerNameToVerify = "www.example.com";
    TScCertificateStatusSet Status;
    EXPECT_NO_THROW(Status = Verify({Cert("leaf"), Cert("inter")}));
    EXPECT_EQ(Status.Empty(), RootStored) << Status.Bits();
  }
}

// An item of the trusted storage that is listed but cannot be read (its
// file damaged or cut short, or left unready by an import that failed) may
// be one that refuses a root: the verification fails with the storage's
// error rather than judge the chain as if the item refused nothing.
TEST_F(TLSCertificateChainTest, UnreadableStorageItemNeverWidensTrust) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl x509 -in root.pem -addreject serverAuth -trustout"
                         " -out unread_refusal.pem && head -c 300 unread_refusal.pem > unread_half.pem")
                  .Ok());
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage(SystemBundle("unread_store", {"root"}));
  enum TVerdict { vTrusted, vRefused, vFailed };
  const auto VerdictOf = [&](TScStorage* Storage) {
    UseClientOptions(true, Storage);
    try {
      return Verify({Cert("leaf"), Cert("inter")}).Empty() ? vTrusted : vRefused;
    } catch (const Exception&) {
      return vFailed;
    }
  };
  ASSERT_EQ(VerdictOf(nullptr), vTrusted);
  struct {
    const char* Name;
    const char* Content;  // what the entry's file holds; null: a copy of the fixture File
    const char* File;
    TVerdict Expected;
  } Files[] = {
      {"a refusal that reads", nullptr, "unread_refusal", vRefused},
      {"bytes that are no certificate", "not a certificate\n", nullptr, vFailed},
      {"a refusal cut short", nullptr, "unread_half", vFailed},
      {"an empty file", "", nullptr, vFailed},
  };
  int Index = 0;
  for (const auto& K : Files) {
    SCOPED_TRACE(K.Name);
    const auto Folder = Dir_->Path() / ("unread_files" + std::to_string(Index++));
    std::filesystem::create_directories(Folder);
    if (K.File)
      std::filesystem::copy_file(Dir_->Path() / (std::string(K.File) + ".pem"), Folder / "distrust.crt");
    else
      std::ofstream(Folder / "distrust.crt") << K.Content;
    TScFileStorage Storage;
    Storage.SetPath(Folder.string());
    EXPECT_EQ(VerdictOf(&Storage), K.Expected);
  }
  // An item of a storage in memory re-imported with bytes that do not
  // import is left unready.
  for (const bool Der : {true, false}) {
    SCOPED_TRACE(Der ? "DER that is no certificate" : "PEM cut short");
    TScMemoryStorage Storage;
    auto T = std::make_unique<TScCertificate>();
    T->ImportFromFile(D + "/unread_refusal.pem");
    T->SetName("refusal");
    TScCertificate* Refusal = Storage.Certificates()->Add(T);
    ASSERT_EQ(VerdictOf(&Storage), vRefused);
    try {
      if (Der)
        Refusal->ImportFromDER(TBytes{0x30, 0x03, 0x02, 0x01, 0x05});
      else
        Refusal->ImportFromFile(D + "/unread_half.pem");
    } catch (const Exception&) {
    }
    EXPECT_NE(VerdictOf(&Storage), vTrusted);
  }
}

// A verification that finds an item of the trusted storage locked by
// another thread waits for it without keeping a processor busy: it reads
// the storage again only a few times while the lock is held.
TEST_F(TLSCertificateChainTest, ItemLockedElsewhereIsWaitedForWithoutSpinning) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  TScMemoryStorage Storage;
  auto T = std::make_unique<TScCertificate>();
  T->ImportFromFile((Dir_->Path() / "root.pem").string());
  T->SetName("root");
  TScCertificate* Root = Storage.Certificates()->Add(T);
  UseClientOptions(true, &Storage);
  std::atomic<bool> Locked{false};
  std::thread Holder([&] {
    Root->Lock().Enter();
    Locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Root->Lock().Leave();
  });
  while (!Locked) std::this_thread::yield();
  const int64_t Before = TrustedStorageCertificatesRead();
  const TScCertificateStatusSet Status = Verify({Cert("leaf"), Cert("inter")});
  const int64_t Reads = TrustedStorageCertificatesRead() - Before;
  Holder.join();
  EXPECT_TRUE(Status.Empty()) << Status.Bits();
  // Half a second of reading again without pause is many thousands.
  EXPECT_LT(Reads, 400);
}

// A handler may keep what it is handed past the verification, also where
// the CRL source freed the trust source's certificate meanwhile (the stored
// root anchoring the chain, or the options' CA): it is then handed a copy
// that stays.
TEST_F(TLSCertificateChainTest, HandlerMayKeepAnAnchorItsSourceFreed) {
  MakeCert("inter_kept", "/CN=Chain Test Inter/O=Ax",
           "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
           "crlDistributionPoints=URI:http://127.0.0.1:9/i.crl\n",
           "root", "root.key", "inter.key");
  MakeCert("leaf_kept", "/CN=x",
           "subjectAltName=DNS:www.example.com\ncrlDistributionPoints=URI:http://127.0.0.1:9/l.crl\n",
           "inter_kept", "inter.key", "leaf.key");
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  for (const bool AsCA : {false, true}) {
    SCOPED_TRACE(AsCA ? "the options' CA" : "the stored root");
    TScMemoryStorage Storage;
    auto Root = std::make_unique<TScCertificate>();
    Root->ImportFromFile((Dir_->Path() / "root.pem").string());
    Root->SetName("root");
    TScCertificate* Own = Storage.Certificates()->Add(Root);
    UseClientOptions(true, AsCA ? nullptr : &Storage);
    if (AsCA) Options_.CACertificate = Own;
    Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
      CRL = nullptr;
      if (Own) Storage.Certificates()->Remove(Own).reset();
      Own = nullptr;
    });
    TScCertificate* Kept = nullptr;
    Options_.OnRemoteCertificateValidation = [&](TScCertificate*, const std::vector<TScCertificate*>& Chain,
                                                 TScCertificateStatusSet&) { Kept = Chain.back(); };
    Verify({Cert("leaf_kept"), Cert("inter_kept")});
    Options_.CACertificate = nullptr;
    EXPECT_EQ(Own, nullptr);
    ASSERT_NE(Kept, nullptr);
    EXPECT_EQ(Kept->GetSubject(), "Chain Test Root");
    EXPECT_TRUE(Kept->GetSelfSigned());
  }
}

// A verification reads a trusted storage while another thread re-imports in
// place a stored certificate of the root's name that refuses servers,
// alternating two sets of its trust settings: the verification weighs the
// settings it took under the certificate's lock, and every verdict is the
// same. (Under ThreadSanitizer no read of the settings races with the
// re-import.)
TEST_F(TLSCertificateChainTest, RefusingCertificateReimportedOnAnotherThreadChangesNoVerdict) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl x509 -in fakeroot.pem -addreject serverAuth -trustout"
                         " -out refusing_a.pem && openssl x509 -in fakeroot.pem -addreject serverAuth"
                         " -addreject clientAuth -setalias b -trustout -out refusing_b.pem")
                  .Ok());
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  TScMemoryStorage Storage;
  TScCertificate* Refusing = nullptr;
  for (const char* Name : {"refusing_a", "root"}) {
    auto T = std::make_unique<TScCertificate>();
    T->ImportFromFile(D + "/" + Name + ".pem");
    T->SetName(Name);
    TScCertificate* Added = Storage.Certificates()->Add(T);
    if (!Refusing) Refusing = Added;
  }
  std::atomic<bool> Stop{false};
  std::thread Importer([&] {
    for (int Flip = 0; !Stop; ++Flip)
      Refusing->ImportFromFile(D + ((Flip & 1) ? "/refusing_b.pem" : "/refusing_a.pem"));
  });
  UseClientOptions(true, &Storage);
  Options_.ServerNameToVerify = "www.example.com";
  int Failed = 0;
  std::vector<uint64_t> Verdicts;
  for (int I = 0; I < 100; ++I) {
    try {
      Verdicts.push_back(Verify({Cert("leaf"), Cert("inter")}).Bits());
    } catch (const Exception&) {
      ++Failed;
    }
  }
  Stop = true;
  Importer.join();
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(std::count(Verdicts.begin(), Verdicts.end(), 0u), std::ptrdiff_t(Verdicts.size()));
}

// A verification anchors at a root of the trusted storage while another
// thread imports that very root again, in place, from its file or by
// assigning another certificate object of the same root to it: the
// verification reads the root as it took it, never what the import lets go
// of, and every verdict is the storage's. (The fault was a read of the
// root's freed key and names, or of the root while not ready, during the
// import; under AddressSanitizer or ThreadSanitizer it shows at once.)
TEST_F(TLSCertificateChainTest, AnchorReimportedOnAnotherThreadStaysReadable) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  const std::string RootFile = (Dir_->Path() / "root.pem").string();
  struct TCase {
    const char* Name;
    bool AsCA;      // the options' CA certificate, else an item of the trusted storage
    bool ByAssign;  // assigned another object of the root, else imported from its file
  };
  const TCase Cases[] = {
      {"stored, imported from its file", false, false},
      {"stored, assigned", false, true},
      {"the options' CA, imported from its file", true, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TScMemoryStorage Storage;
    TScCertificate CA;
    TScCertificate* Root = &CA;
    if (C.AsCA) {
      CA.ImportFromFile(RootFile);
    } else {
      auto T = std::make_unique<TScCertificate>();
      T->ImportFromFile(RootFile);
      T->SetName("root");
      Root = Storage.Certificates()->Add(T);
    }
    TScCertificate Same;
    Same.ImportFromFile(RootFile);
    std::atomic<bool> Stop{false};
    std::thread Importer([&] {
      while (!Stop) {
        if (C.ByAssign)
          Root->Assign(&Same);
        else
          Root->ImportFromFile(RootFile);
        // A pause between imports lets the verification take the root's
        // lock now and then; imports still overlap its reads.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    UseClientOptions(true, C.AsCA ? nullptr : &Storage);
    if (C.AsCA) Options_.CACertificate = &CA;
    Options_.ServerNameToVerify = "www.example.com";
    int Refused = 0, Failed = 0;
    std::string FirstError;
    for (int I = 0; I < 200; ++I) {
      try {
        if (!Verify({Cert("leaf"), Cert("inter")}).Empty()) ++Refused;
      } catch (const Exception& E) {
        if (Failed++ == 0) FirstError = E.Message();
      }
    }
    Stop = true;
    Importer.join();
    Options_.CACertificate = nullptr;
    EXPECT_EQ(Failed, 0) << FirstError;
    EXPECT_EQ(Refused, 0);
  }
}

// A verification reads the trusted storage while another thread adds
// items to it and detaches them again (which locks the item before the
// list): neither waits on the other for good, and the verification gives
// the storage's verdict, never an error of an item that is gone.
TEST_F(TLSCertificateChainTest, ItemsDetachedOnAnotherThreadDoNotStopAVerification) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  TScMemoryStorage Storage;
  auto T = std::make_unique<TScCertificate>();
  T->ImportFromFile((Dir_->Path() / "root.pem").string());
  T->SetName("root");
  Storage.Certificates()->Add(T);
  TBytes Der;
  Cert("rootb")->GetRawData(Der);
  std::atomic<bool> Stop{false};
  std::thread Detacher([&] {
    // Each name detached stays listed: a few hundred are enough.
    for (int I = 0; !Stop && I < 400; ++I) {
      auto Item = std::make_unique<TScCertificate>();
      Item->ImportFromDER(Der);
      Item->SetName("detached" + std::to_string(I));
      Storage.Certificates()->Add(Item)->SetStorageList(nullptr).reset();
    }
  });
  UseClientOptions(true, &Storage);
  Options_.ServerNameToVerify = "www.example.com";
  int Refused = 0, Failed = 0;
  for (int I = 0; I < 200; ++I) {
    try {
      if (!Verify({Cert("leaf"), Cert("inter")}).Empty()) ++Refused;
    } catch (const Exception&) {
      ++Failed;
    }
  }
  Stop = true;
  Detacher.join();
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(Refused, 0);
}

// A revocation the check finds for a certificate of the trusted storage (an
// intermediate under a system root whose list revokes it) is recorded on
// the storage's own certificate, as on one the peer sends.
TEST_F(TLSCertificateChainTest, RevocationOfAStoredCertificateIsRecordedOnIt) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("cd " + D + " && (openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                         " -out revoking_root.key && openssl req -x509 -new -key revoking_root.key"
                         " -subj '/CN=Chain Test Revoking Root/O=Ax' -days 30"
                         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
                         " -out revoking_root.pem) 2>/dev/null")
                  .Ok());
  MakeCert("inter_revoked", "/CN=Chain Test Inter Revoked/O=Ax",
           "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
           "crlDistributionPoints=URI:http://127.0.0.1:9/i.crl\n",
           "revoking_root", "revoking_root.key", "inter.key");
  MakeCert("leaf_revoked", "/CN=x",
           "subjectAltName=DNS:www.example.com\ncrlDistributionPoints=URI:http://127.0.0.1:9/l.crl\n",
           "inter_revoked", "inter.key", "leaf.key");
  // The root's list revokes serial 7 (the intermediate); the
  // intermediate's revokes nothing.
  std::ofstream(D + "/revoking.py") <<
      "import datetime\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "load = lambda f: serialization.load_pem_private_key(open(f, 'rb').read(), None)\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "def crl(ca, key, out, revoke):\n"
      "    c = x509.load_pem_x509_certificate(open(ca, 'rb').read())\n"
      "    b = (x509.CertificateRevocationListBuilder().issuer_name(c.subject)\n"
      "         .last_update(now - datetime.timedelta(days=1)).next_update(now + datetime.timedelta(days=5))\n"
      "         .add_extension(x509.CRLNumber(1), critical=False))\n"
      "    for s in revoke:\n"
      "        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(s)\n"
      "             .revocation_date(now - datetime.timedelta(hours=1)).build())\n"
      "    open(out, 'wb').write(b.sign(load(key), hashes.SHA256()).public_bytes(serialization.Encoding.PEM))\n"
      "crl('revoking_root.pem', 'revoking_root.key', 'root_revoking.crl', [7])\n"
      "crl('inter_revoked.pem', 'inter.key', 'inter_revoking.crl', [])\n";
  ASSERT_TRUE(RunCommand("cd " + D + " && python3 revoking.py").Ok());
  TScCRL RootCRL, InterCRL;
  RootCRL.ImportFromFile(D + "/root_revoking.crl", "");
  InterCRL.ImportFromFile(D + "/inter_revoking.crl", "");
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage(SystemBundle("revoking_store", {"revoking_root"}));
  uint8_t Before = 0, Reason[2] = {0, 0};
  for (const bool Stored : {false, true}) {
    SCOPED_TRACE(Stored ? "stored intermediate" : "sent intermediate");
    TScMemoryStorage Storage;
    auto Inter = std::make_unique<TScCertificate>();
    Inter->ImportFromFile(D + "/inter_revoked.pem");
    Inter->SetName("inter_revoked");
    TScCertificate* const Own = Stored ? Storage.Certificates()->Add(Inter) : Inter.get();
    Before = Own->GetCRLReason();
    UseClientOptions(true, Stored ? &Storage : nullptr);
    Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject* Sender, const TScGeneralNames*, bool, TScCRL*& CRL) {
      auto* Asking = dynamic_cast<TScCertificate*>(Sender);
      CRL = Asking && Asking->GetSubject() == "x" ? &InterCRL : &RootCRL;
    });
    std::vector<TScCertificate*> Sent{Cert("leaf_revoked")};
    if (!Stored) Sent.push_back(Own);
    EXPECT_TRUE(Verify(Sent).Contains(csCertificateIsRevoked));
    Reason[Stored] = Own->GetCRLReason();
  }
  EXPECT_NE(Reason[false], Before);
  EXPECT_EQ(Reason[true], Reason[false]);
}

// A CA key is held to the rule the end certificate's key is: an RSA or DSA
// key of fewer than 1024 bits signs nothing that is trusted, whether it is
// an intermediate's or the trust anchor's own.
TEST_F(TLSCertificateChainTest, WeakCAKeysSignNothingTrusted) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("(cd " + D +
                         " && for b in 768 1024; do openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$b"
                         "    -out rsa$b.key || exit 1; done"
                         " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024"
                         "    -out dsa1024.param && openssl genpkey -paramfile dsa1024.param -out dsa1024.key"
                         " && openssl req -x509 -new -key rsa768.key -subj '/CN=Chain Test Weak Root/O=Ax' -days 30"
                         "    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign"
                         "    -out weakroot.pem) 2>/dev/null")
                  .Ok());
  struct TCase {
    const char* Key;
    bool Valid;
  };
  // (The DSA bound is tried in the next test: openssl makes no smaller DSA key.)
  const TCase Cases[] = {{"rsa768", false}, {"rsa1024", true}, {"dsa1024", true}};
  for (const TCase& C : Cases) {
    const std::string Inter = std::string("inter_") + C.Key;
    MakeCert(Inter, "/CN=Chain Test Inter " + std::string(C.Key) + "/O=Ax",
             "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n", "root", "root.key",
             std::string(C.Key) + ".key");
    const std::string Leaf = std::string("leaf_") + C.Key;
    MakeCert(Leaf, "/CN=x", "subjectAltName=DNS:www.example.com\n", Inter, std::string(C.Key) + ".key",
             "leaf.key");
    const auto Status = Verify({Cert(Leaf), Cert(Inter)});
    EXPECT_EQ(Status.Empty(), C.Valid) << C.Key;
    EXPECT_EQ(Status.Contains(csForbiddenSignature), !C.Valid) << C.Key;
    EXPECT_EQ(CertificateStatusError(Status, Options_) == seForbiddenSignature, !C.Valid) << C.Key;
  }
  // A trust anchor of a weak key.
  MakeCert("leaf_weakroot", "/CN=x", "subjectAltName=DNS:www.example.com\n", "weakroot", "rsa768.key",
           "leaf.key");
  std::filesystem::create_directories(Dir_->Path() / "storeweak");
  std::filesystem::copy_file(Dir_->Path() / "weakroot.pem", Dir_->Path() / "storeweak" / "weak0000.0",
                             std::filesystem::copy_options::overwrite_existing);
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "storeweak").string());
  const auto Status = Verify({Cert("leaf_weakroot")});
  EXPECT_TRUE(Status.Contains(csForbiddenSignature));
  EXPECT_FALSE(Status.Contains(csUntrustedRoot));
}

// openssl makes no DSA key below 1024 bits, so the DSA intermediates are
// put together here: parameters of the given size from openssl, the
// intermediate signed by the root, the leaf signed with DSA by hand.
const std::string kDSAChainScript = testtools::kDerWriterPy + R"PY(
import sys, os, base64, hashlib, datetime, secrets
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
d, bits = open(sys.argv[1]).read().split()
def header(der, i):  # the length of the element at i and where its body starts
    l = der[i + 1]
    if l < 128: return l, i + 2
    n = l & 0x7f
    return int.from_bytes(der[i + 2:i + 2 + n], "big"), i + 2 + n
def ints(der):  # the INTEGERs of a SEQUENCE
    out, i = [], header(der, 0)[1]
    while i < len(der):
        l, b = header(der, i); out.append(int.from_bytes(der[b:b + l], "big")); i = b + l
    return out
def pem_body(path):
    t = open(path).read(); return base64.b64decode("".join(l for l in t.splitlines() if not l.startswith("-----")))
def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn), x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Ax")]).public_bytes()
def validity():
    now = datetime.datetime.utcnow()
    t = lambda x: tlv(0x17, x.strftime("%y%m%d%H%M%SZ").encode())
    return seq(t(now - datetime.timedelta(days=1)), t(now + datetime.timedelta(days=5)))
def cert(tbs, alg, sig):
    return seq(tbs, alg, tlv(3, b"\0" + sig))
def write(path, der):
    open(path, "w").write("-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(der).decode() + "-----END CERTIFICATE-----\n")
p, q, g = ints(pem_body(d + "/dsa" + bits + ".param"))
x = secrets.randbelow(q - 1) + 1; y = pow(g, x, p)
root = x509.load_pem_x509_certificate(open(d + "/root.pem", "rb").read())
root_key = serialization.load_pem_private_key(open(d + "/root.key", "rb").read(), None)
leaf_key = serialization.load_pem_private_key(open(d + "/leaf.key", "rb").read(), None)
inter_name = name("Chain Test Inter dsa" + bits)
ecdsa = seq(oid("1.2.840.10045.4.3.2"))
spki = seq(seq(oid("1.2.840.10040.4.1"), seq(integer(p), integer(q), integer(g))), tlv(3, b"\0" + integer(y)))
key_id = hashlib.sha1(integer(y)).digest()
authority = lambda kid: seq(oid("2.5.29.35"), tlv(4, seq(tlv(0x80, kid))))
root_id = root.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
exts = seq(seq(oid("2.5.29.19"), tlv(1, b"\xff"), tlv(4, seq(tlv(1, b"\xff")))),
           seq(oid("2.5.29.15"), tlv(1, b"\xff"), tlv(4, tlv(3, b"\x02\x04"))),
           seq(oid("2.5.29.14"), tlv(4, tlv(4, key_id))), authority(root_id))
tbs = seq(tlv(0xa0, integer(2)), integer(11), ecdsa, root.subject.public_bytes(), validity(), inter_name, spki,
          tlv(0xa3, exts))
write(d + "/inter_dsa" + bits + "h.pem", cert(tbs, ecdsa, root_key.sign(tbs, ec.ECDSA(hashes.SHA256()))))
dsa = seq(oid("2.16.840.1.101.3.4.3.2"))
san = seq(seq(oid("2.5.29.17"), tlv(4, seq(tlv(0x82, b"www.example.com")))), authority(key_id))
tbs = seq(tlv(0xa0, integer(2)), integer(12), dsa, inter_name, validity(), name("x"),
          leaf_key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo),
          tlv(0xa3, san))
h = int.from_bytes(hashlib.sha256(tbs).digest(), "big") >> max(0, 256 - q.bit_length())
while True:
    k = secrets.randbelow(q - 1) + 1
    r = pow(g, k, p) % q; s = pow(k, -1, q) * (h + x * r) % q
    if r and s: break
write(d + "/leaf_dsa" + bits + "h.pem", cert(tbs, dsa, seq(integer(r), integer(s))))
)PY";

TEST_F(TLSCertificateChainTest, WeakDSACAKeysSignNothingTrusted) {
  const std::string D = Dir_->Path().string();
  for (const char* Bits : {"512", "1024"}) {
    SCOPED_TRACE(Bits);
    ASSERT_TRUE(RunCommand("cd " + D + " && (test -f dsa" + Bits + ".param || openssl genpkey -genparam -algorithm DSA"
                           " -pkeyopt dsa_paramgen_bits:" + Bits + " -out dsa" + Bits + ".param) 2>/dev/null")
                    .Ok());
    const auto Made = testtools::RunPython(kDSAChainScript, D + " " + Bits);
    ASSERT_TRUE(Made.Ok()) << Made.Out;
    const std::string Name = std::string("dsa") + Bits + "h";
    const auto Status = Verify({Cert("leaf_" + Name), Cert("inter_" + Name)});
    if (std::string(Bits) == "512")
      EXPECT_EQ(Status, TScCertificateStatusSet{csForbiddenSignature});
    else
      EXPECT_TRUE(Status.Empty());
  }
}

// A certificate signed with an algorithm this library cannot check (Ed448)
// gives the chain a status, not an error: a signature that cannot be
// checked is no valid signature. A leaf whose own key is Ed448 is no
// obstacle: its key signs nothing in the chain.
TEST_F(TLSCertificateChainTest, SignatureThatCannotBeCheckedIsInvalid) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("(cd " + D + " && openssl genpkey -algorithm ed448 -out ed448.key) 2>/dev/null").Ok());
  MakeCert("inter_ed448", "/CN=Chain Test Inter Ed448/O=Ax",
           "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n", "root", "root.key", "ed448.key");
  MakeCert("leaf_by_ed448", "/CN=x", "subjectAltName=DNS:www.example.com\n", "inter_ed448", "ed448.key",
           "leaf.key");
  MakeCert("leaf_ed448_key", "/CN=x", "subjectAltName=DNS:www.example.com\n", "inter", "inter.key",
           "ed448.key");
  TScCertificateStatusSet Status;
  ASSERT_EQ(asn1test::CodeOf([&] { Status = Verify({Cert("leaf_by_ed448"), Cert("inter_ed448")}); }), seSuccess);
  EXPECT_TRUE(Status.Contains(csInvalidSignature));
  EXPECT_NE(CertificateStatusError(Status, Options_), seSuccess);
  ASSERT_EQ(asn1test::CodeOf([&] { Status = Verify({Cert("leaf_ed448_key"), Cert("inter")}); }), seSuccess);
  EXPECT_TRUE(Status.Empty());
}

TEST_F(TLSCertificateChainTest, EventHasTheLastWordAndEmptyListsAreRefused) {
  Options_.OnRemoteCertificateValidation = [](TScCertificate* Leaf,
                                              const std::vector<TScCertificate*>& Chain,
                                              TScCertificateStatusSet& Status) {
    EXPECT_EQ(Leaf, Chain.front());
    EXPECT_EQ(Chain.size(), 3u);
    Status = {csCRLNotFound};
  };
  EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}), TScCertificateStatusSet{csCRLNotFound});
  EXPECT_EQ(asn1test::CodeOf([&] { Verify({}); }), seCertificateNotExists);
}

TEST(TLSCertificateStatus, MostSeriousFindingNotPassedOverDecides) {
  struct TCase {
    TScCertificateStatusSet Status;
    bool Validity, Constraints, Insecurity;
    TScErrorCode Code;
  };
  const TCase Cases[] = {
      {{}, false, false, false, seSuccess},
      {{csExpired}, false, false, false, seCertNotValidityPeriod},
      {{csExpired, csOtherError}, true, false, false, seSuccess},
      {{csExpired, csUntrustedRoot}, true, false, false, seCertNotTrusted},
      {{csInvalidKeyUsage}, false, false, false, seCertKeyUsageNotValid},
      {{csInvalidKeyUsage, csInvalidBasicConstraints}, false, true, false, seSuccess},
      {{csInsecureSignature, csExpired}, false, false, true, seCertNotValidityPeriod},
      {{csInvalidSubjectName, csInvalidKeyUsage}, true, true, true, seInvalidSubjectName},
      {{csInvalidSignature, csUntrustedRoot}, false, false, false, seCertSignatureNotValid},
  };
  for (const TCase& C : Cases) {
    TScSecurityOptions O;
    O.IgnoreServerCertificateValidity = C.Validity;
    O.IgnoreServerCertificateConstraints = C.Constraints;
    O.IgnoreServerCertificateInsecurity = C.Insecurity;
    EXPECT_EQ(CertificateStatusError(C.Status, O), C.Code) << C.Status.Bits();
  }
}

TEST_F(TLSCertificateChainTest, StoreFallsBackToTheBundleFile) {
  const auto Folder = Dir_->Path() / "bundle";
  std::filesystem::create_directories(Folder);
  {
    std::ofstream B(Folder / SystemCertificateBundleName);
    for (const char* Name : {"root.pem", "self.pem"}) {
      std::ifstream In(Dir_->Path() / Name);
      B << In.rdbuf();
    }
  }
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage(Folder.string());
  EXPECT_EQ(SystemRootCount(), 2);
  EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits(), 0u);
}

// A bundle's TRUSTED CERTIFICATE blocks are roots like its CERTIFICATE
// blocks, read in the file's order and with their trust settings: a root
// whose settings reject server authentication, or trust it for other uses
// only, anchors no server's chain. Such settings on one copy of a root bind
// every copy of it in the bundle, wherever they stand; openssl, given each
// bundle as its CA file, answers the same, except that it reads only the
// first copy of a certificate and so trusts a root whose refusing copy
// comes later.
TEST_F(TLSCertificateChainTest, BundleReadsTrustedCertificateBlocksInOrder) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("cd " + D +
                         " && openssl x509 -in root.pem -addtrust serverAuth -out root_trust.pem"
                         " && openssl x509 -in root.pem -addreject serverAuth -out root_reject.pem"
                         " && openssl x509 -in root.pem -addtrust clientAuth -out root_client.pem"
                         " && openssl x509 -in root.pem -out root_plain.pem 2>/dev/null")
                  .Ok());
  const struct {
    const char* Name;
    std::vector<const char*> Blocks;
    const char* FirstSettings;  // of the store's first root of the root's name: "trust", "reject" or ""
    bool Trusted;
    bool OpenSSLTrusted;
  } Cases[] = {
      {"trusted", {"root_trust.pem", "self.pem"}, "trust", true, true},
      {"rejected", {"root_reject.pem", "self.pem"}, "reject", false, false},
      {"plain first", {"self.pem", "root_plain.pem", "root_reject.pem"}, "", false, true},
      {"trusted first", {"self.pem", "root_trust.pem", "root_plain.pem"}, "trust", true, true},
      {"trusted, then rejected", {"root_trust.pem", "root_reject.pem"}, "trust", false, true},
      {"rejected, then trusted", {"root_reject.pem", "root_trust.pem"}, "reject", false, false},
      {"rejected, then plain", {"root_reject.pem", "self.pem", "root_plain.pem"}, "reject", false, false},
      {"for clients only, then trusted", {"root_client.pem", "root_client.pem", "root_trust.pem"}, "trust", false,
       false},
  };
  const auto Root = std::make_unique<TScCertificate>();
  Root->ImportFromFile(D + "/root.pem");
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Folder = Dir_->Path() / (std::string("bundle_") + std::to_string(&C - Cases));
    std::filesystem::create_directories(Folder);
    {
      std::ofstream B(Folder / SystemCertificateBundleName);
      for (const char* Name : C.Blocks) B << "# " << Name << "\n" << std::ifstream(D + "/" + Name).rdbuf();
    }
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage(Folder.string());
    EXPECT_EQ(SystemRootCount(), int32_t(C.Blocks.size()));
    const TScCertificate* First = FindSystemRootBySubject(*Root->GetSubjectName());
    ASSERT_NE(First, nullptr);
    const TScTrustSettings& Settings = First->GetTrustSettings();
    EXPECT_EQ(!Settings.TrustedUses.empty() ? "trust" : !Settings.RejectedUses.empty() ? "reject" : "",
              std::string(C.FirstSettings));
    EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits() == 0, C.Trusted);
    const auto Peer = RunCommand("cd " + D + " && openssl verify -purpose sslserver -CAfile '" +
                                 (Folder / SystemCertificateBundleName).string() +
                                 "' -untrusted inter.pem leaf.pem 2>&1");
    EXPECT_EQ(Peer.Ok(), C.OpenSSLTrusted) << Peer.Out;
  }
}

// An ECDSA signature (r, s) verifies as (r, n - s) too, and a lenient
// reader takes r with a leading zero octet: a peer can send a copy of a
// CA certificate with the same signed part under other DER. A trust
// source's refusal of a CA binds every certificate of its subject and key,
// however its signature is encoded; so does a refusal of the very
// certificate the options name as their CA.
TEST_F(TLSCertificateChainTest, RefusalBindsCopiesWithAnotherSignatureEncoding) {
  const std::string D = Dir_->Path().string();
  std::ofstream(D + "/reencode.py") <<
      "import base64, sys\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551  # order of P-256\n"
      "def head(b, at):\n"
      "    size, start = b[at + 1], at + 2\n"
      "    if size & 0x80:\n"
      "        start += size & 0x7f\n"
      "        size = int.from_bytes(b[at + 2:start], 'big')\n"
      "    return start, start + size\n"
      "def tlv(tag, body):\n"
      "    size = len(body)\n"
      "    length = bytes([size]) if size < 128 else bytes([0x81, size]) if size < 256 else bytes([0x82, size >> 8, size & 255])\n"
      "    return bytes([tag]) + length + body\n"
      "def integer(v): return tlv(2, v.to_bytes(v.bit_length() // 8 + 1, 'big'))\n"
      "source, negated, padded = sys.argv[1:4]\n"
      "der = x509.load_pem_x509_certificate(open(source, 'rb').read()).public_bytes(serialization.Encoding.DER)\n"
      "body = der[slice(*head(der, 0))]\n"
      "_, tbs_end = head(body, 0)\n"
      "_, alg_end = head(body, tbs_end)\n"
      "bits_start, bits_end = head(body, alg_end)\n"
      "sig = body[bits_start + 1:bits_end]\n"
      "seq_start, _ = head(sig, 0)\n"
      "r_start, r_end = head(sig, seq_start)\n"
      "s_start, s_end = head(sig, r_end)\n"
      "r, s = int.from_bytes(sig[r_start:r_end], 'big'), int.from_bytes(sig[s_start:s_end], 'big')\n"
      "def write(name, value):\n"
      "    cert = tlv(0x30, body[:alg_end] + tlv(3, b'\\0' + tlv(0x30, value)))\n"
      "    text = base64.encodebytes(cert).decode().replace('\\n', '')\n"
      "    lines = [text[i:i + 64] for i in range(0, len(text), 64)]\n"
      "    open(name, 'w').write('-----BEGIN CERTIFICATE-----\\n' + '\\n'.join(lines) + '\\n-----END CERTIFICATE-----\\n')\n"
      "write(negated, integer(r) + integer(n - s))\n"
      "write(padded, tlv(2, b'\\0' + sig[r_start:r_end]) + sig[r_end:s_end])\n";
  ASSERT_TRUE(RunCommand("cd " + D +
                         " && python3 reencode.py inter.pem inter_negated.pem inter_padded.pem"
                         " && python3 reencode.py root.pem root_negated.pem root_padded.pem"
                         " && openssl x509 -in inter.pem -addreject serverAuth -trustout -out inter_refused.pem"
                         " && openssl x509 -in root.pem -addreject serverAuth -trustout -out root_refused.pem")
                  .Ok());
  const std::string Roots = SystemBundle("reenc_roots", {"root"});
  const std::string Empty = (Dir_->Path() / "empty").string();
  for (const std::string Copy : {"negated", "padded"}) {
    SCOPED_TRACE(Copy);
    struct {
      std::string Name;
      std::string System;               // folder of the system roots
      std::vector<std::string> Stored;  // files of the trusted storage
      std::string CA;                   // file of the options' CA, or none
      std::vector<std::string> Sent;    // what the peer sends
      bool Trusted;
    } Cases[] = {
        // A strict reader of the signature refuses the padded integer.
        {"the copy alone", Roots, {}, "", {"leaf", "inter_" + Copy}, Copy == "negated"},
        {"system roots refuse the intermediate",
         SystemBundle("reenc_sys_inter", {"root", "inter_refused"}), {}, "", {"leaf", "inter_" + Copy}, false},
        {"trusted storage refuses the intermediate", Roots, {"inter_refused"}, "", {"leaf", "inter_" + Copy},
         false},
        {"a refused root, then its copy, in one bundle",
         SystemBundle("reenc_sys_root_" + Copy, {"root_refused", "root_" + Copy}), {}, "",
         {"leaf", "inter"}, false},
        {"system roots refuse the root the storage holds a copy of", SystemBundle("reenc_sys_root", {"root_refused"}),
         {"root_" + Copy}, "", {"leaf", "inter"}, false},
        {"system roots refuse the options' CA", SystemBundle("reenc_sys_root", {"root_refused"}), {}, "root_" + Copy,
         {"leaf", "inter"}, false},
        {"trusted storage refuses the options' CA", Empty, {"root_refused"}, "root_" + Copy, {"leaf", "inter"},
         false},
        {"system roots refuse the very certificate the options name", SystemBundle("reenc_sys_root", {"root_refused"}),
         {}, "root", {"leaf", "inter"}, false},
    };
    for (const auto& C : Cases) {
      SCOPED_TRACE(C.Name);
      ExpectTrust(C.System, C.Stored, C.CA, C.Sent, C.Trusted);
    }
  }
}

// Roots of one subject and key whose subject public key info is encoded in
// different ways, each self-signed, and a leaf under that key: an RSA root
// as usual (parameters NULL), its key with the parameters absent, with a
// modulus of a leading zero octet, labelled RSASSA-PSS; an EC root on a
// named curve, its key with the curve's parameters given in full, and with
// its point compressed; a DSA root as usual and with its key's domain
// parameters absent; an Ed25519 root; an RSA intermediate under the
// fixture's root, with its parameters NULL and absent. RSA signatures are
// PSS ones, which an RSASSA-PSS key can make too. Each kind has a root of
// another subject under the same key too ("rsaother" ...).
const std::string kKeyEncodingScript = testtools::kDerWriterPy + R"PY(
import sys, base64, datetime
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, padding
d = open(sys.argv[1]).read().strip()
load = lambda f: serialization.load_pem_private_key(open(d + "/" + f, "rb").read(), None)
null = b"\x05\x00"
def name(cn): return seq(tlv(0x31, seq(oid("2.5.4.3"), tlv(0x0c, cn.encode()))), tlv(0x31, seq(oid("2.5.4.10"), tlv(0x0c, b"Ax"))))
def validity():
    now = datetime.datetime.utcnow()
    t = lambda x: tlv(0x17, x.strftime("%y%m%d%H%M%SZ").encode())
    return seq(t(now - datetime.timedelta(days=1)), t(now + datetime.timedelta(days=5)))
def write(path, der):
    open(d + "/" + path, "w").write("-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(der).decode() + "-----END CERTIFICATE-----\n")
sha256 = seq(oid("2.16.840.1.101.3.4.2.1"), null)
pss = seq(oid("1.2.840.113549.1.1.10"), seq(tlv(0xa0, sha256), tlv(0xa1, seq(oid("1.2.840.113549.1.1.8"), sha256)), tlv(0xa2, integer(32))))
ecdsa = seq(oid("1.2.840.10045.4.3.2"))
dsa_sha256 = seq(oid("2.16.840.1.101.3.4.3.2"))
ed = seq(oid("1.3.101.112"))
def sign(key, tbs):
    if isinstance(key, ed25519.Ed25519PrivateKey): return ed, key.sign(tbs)
    if isinstance(key, ec.EllipticCurvePrivateKey): return ecdsa, key.sign(tbs, ec.ECDSA(hashes.SHA256()))
    if isinstance(key, dsa.DSAPrivateKey): return dsa_sha256, key.sign(tbs, hashes.SHA256())
    return pss, key.sign(tbs, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
ca = seq(seq(oid("2.5.29.19"), tlv(1, b"\xff"), tlv(4, seq(tlv(1, b"\xff")))), seq(oid("2.5.29.15"), tlv(1, b"\xff"), tlv(4, tlv(3, b"\x02\x04"))))
def cert(path, serial, issuer, subject, spki, exts, key):
    alg = sign(key, b"")[0]
    tbs = seq(tlv(0xa0, integer(2)), integer(serial), alg, issuer, validity(), subject, spki, tlv(0xa3, exts))
    write(path, seq(tbs, alg, tlv(3, b"\0" + sign(key, tbs)[1])))
for kind, key_file in (("rsa", "keyenc_rsa.key"), ("ec", "root.key"), ("dsa", "keyenc_dsa.key"), ("ed", "keyenc_ed.key")):
    key = load(key_file)
    root = name("Key Encoding Root " + kind)
    spkis = {kind + "root": key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)}
    if kind == "rsa":
        n, e = key.public_key().public_numbers().n, key.public_key().public_numbers().e
        bits = lambda: tlv(3, b"\0" + seq(integer(n), integer(e)))
        spkis["rsaroot_noparams"] = seq(seq(oid("1.2.840.113549.1.1.1")), bits())
        spkis["rsaroot_padmod"] = seq(seq(oid("1.2.840.113549.1.1.1"), null),
                                      tlv(3, b"\0" + seq(tlv(2, b"\0" + integer(n)[4:]), integer(e))))
        spkis["rsaroot_pss"] = seq(seq(oid("1.2.840.113549.1.1.10")), bits())
        # Keys that read but are junk: a modulus of 0, an exponent of 1.
        spkis["rsaroot_zeromod"] = seq(seq(oid("1.2.840.113549.1.1.1"), null), tlv(3, b"\0" + seq(integer(0), integer(e))))
        spkis["rsaroot_unitexp"] = seq(seq(oid("1.2.840.113549.1.1.1"), null), tlv(3, b"\0" + seq(integer(n), integer(1))))
    elif kind == "ec":
        spkis["ecroot_explicit"] = open(d + "/ec_explicit.der", "rb").read()
        point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
        spkis["ecroot_compressed"] = seq(seq(oid("1.2.840.10045.2.1"), oid("1.2.840.10045.3.1.7")), tlv(3, b"\0" + point))
        # The point at infinity, a key that reads but is junk.
        spkis["ecroot_infinity"] = seq(seq(oid("1.2.840.10045.2.1"), oid("1.2.840.10045.3.1.7")), tlv(3, b"\0\0"))
    elif kind == "ed":
        # Keys that read but are junk: a y with no point on the curve, the
        # neutral point (of small order), and an X25519 key of u = 0.
        fp = 2**255 - 19
        ed_d = -121665 * pow(121666, fp - 2, fp) % fp
        y = next(y for y in range(2, 100)
                 if pow((y * y - 1) * pow(ed_d * y * y + 1, fp - 2, fp) % fp, (fp - 1) // 2, fp) == fp - 1)
        spkis["edroot_undecodable"] = seq(ed, tlv(3, b"\0" + y.to_bytes(32, "little")))
        spkis["edroot_smallorder"] = seq(ed, tlv(3, b"\0" + (1).to_bytes(32, "little")))
        spkis["edroot_x25519zero"] = seq(seq(oid("1.3.101.110")), tlv(3, b"\0" + bytes(32)))
    else:
        y = key.public_key().public_numbers().y
        spkis["dsaroot_noparams"] = seq(seq(oid("1.2.840.10040.4.1")), tlv(3, b"\0" + integer(y)))
        # A public value of 1, a key that reads but is junk.
        pn = key.public_key().public_numbers().parameter_numbers
        spkis["dsaroot_unity"] = seq(seq(oid("1.2.840.10040.4.1"), seq(integer(pn.p), integer(pn.q), integer(pn.g))),
                                     tlv(3, b"\0" + integer(1)))
    for serial, (path, spki) in enumerate(spkis.items(), 1):
        cert(path + ".pem", serial, root, root, spki, ca, key)
    other = name("Key Encoding Other " + kind)
    cert(kind + "other.pem", 60, other, other, spkis[kind + "root"], ca, key)
    leaf = load("leaf.key").public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    cert("leaf_" + kind + "root.pem", 50, root, name("x"), leaf, seq(seq(oid("2.5.29.17"), tlv(4, seq(tlv(0x82, b"www.example.com"))))), key)
# An RSA intermediate under the fixture's root, as usual and with its key's
# parameters absent, and a leaf under it.
from cryptography import x509
root_id = x509.load_pem_x509_certificate(open(d + "/root.pem", "rb").read()).extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
authority = lambda kid: seq(oid("2.5.29.35"), tlv(4, seq(tlv(0x80, kid))))
inter_id = b"\x4b" * 20
rsa = load("keyenc_rsa.key")
n, e = rsa.public_key().public_numbers().n, rsa.public_key().public_numbers().e
inter_exts = tlv(0x30, ca[2:] + seq(oid("2.5.29.14"), tlv(4, tlv(4, inter_id))) + authority(root_id))
for serial, (path, alg) in enumerate((("rsainter", seq(oid("1.2.840.113549.1.1.1"), null)), ("rsainter_noparams", seq(oid("1.2.840.113549.1.1.1")))), 70):
    cert(path + ".pem", serial, name("Chain Test Root"), name("Key Encoding Inter"), seq(alg, tlv(3, b"\0" + seq(integer(n), integer(e)))), inter_exts, load("root.key"))
leaf = load("leaf.key").public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
cert("leaf_rsainter.pem", 80, name("Key Encoding Inter"), name("x"), leaf, seq(seq(oid("2.5.29.17"), tlv(4, seq(tlv(0x82, b"www.example.com")))), authority(inter_id)), rsa)
)PY";

// A trust source's refusal binds every certificate of the refused subject
// and key, compared as the key's public values: a copy of a refused root
// whose key is encoded another way (RSA parameters absent, a modulus with a
// leading zero octet, the RSA key labelled RSASSA-PSS, an EC key's curve
// given by its parameters) is refused as well, wherever it is held, and so
// is such a copy of a refused intermediate that a peer sends. Each copy
// alone anchors or passes. A refusal of a key encoded in a way this end
// does not read, or of a junk key (an RSA modulus of 0 or exponent of 1, an
// EC point at infinity, a DSA public value of 1), binds its subject, so the usual encoding of the
// subject's real key is refused too.
TEST_F(TLSCertificateChainTest, RefusalBindsTheSameKeyEncodedAnotherWay) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("cd " + D +
                         " && (openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out keyenc_rsa.key"
                         " && openssl ec -in root.key -pubout -param_enc explicit -outform DER -out ec_explicit.der"
                         " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048"
                         "    -pkeyopt dsa_paramgen_q_bits:256 -out keyenc_dsa.param"
                         " && openssl genpkey -paramfile keyenc_dsa.param -out keyenc_dsa.key"
                         " && openssl genpkey -algorithm ED25519 -out keyenc_ed.key)"
                         " 2>/dev/null")
                  .Ok());
  const auto Made = testtools::RunPython(kKeyEncodingScript, D);
  ASSERT_TRUE(Made.Ok()) << Made.Out;
  for (const char* Root : {"rsaroot", "ecroot", "rsainter", "ecroot_compressed", "dsaroot_noparams", "rsaroot_zeromod",
                           "rsaroot_unitexp", "ecroot_infinity", "dsaroot_unity", "edroot", "edroot_undecodable",
                           "edroot_smallorder", "edroot_x25519zero", "rsaother", "ecother", "dsaother", "edother"})
    ASSERT_TRUE(RunCommand("cd " + D + " && openssl x509 -in " + Root + ".pem -addreject serverAuth -trustout -out " +
                           Root + "_refused.pem")
                    .Ok());
  const struct {
    const char* Copy;
    const char* Refused;
  } Copies[] = {
      {"rsaroot_noparams", "rsaroot_refused"},
      {"rsaroot_padmod", "rsaroot_refused"},
      {"rsaroot_pss", "rsaroot_refused"},
      {"ecroot_explicit", "ecroot_refused"},
      // A refusal given with a key this end does not read (a compressed
      // point, DSA domain parameters left to an issuer) binds the subject
      // whatever its key: the usual encoding of the key is refused too.
      {"ecroot", "ecroot_compressed_refused"},
      {"dsaroot", "dsaroot_noparams_refused"},
      // So does one given with a key that reads but is junk, which no
      // certificate of the subject could be meant to carry.
      {"rsaroot", "rsaroot_zeromod_refused"},
      {"rsaroot", "rsaroot_unitexp_refused"},
      {"ecroot", "ecroot_infinity_refused"},
      {"dsaroot", "dsaroot_unity_refused"},
      // An Ed25519 key has one encoding: its refusal binds that key, and
      // one given with a junk Curve25519 key (a y of no point, a point of
      // small order, an X25519 u of 0) binds the subject, as for the others.
      {"edroot", "edroot_refused"},
      {"edroot", "edroot_undecodable_refused"},
      {"edroot", "edroot_smallorder_refused"},
      {"edroot", "edroot_x25519zero_refused"},
  };
  for (const auto& K : Copies) {
    SCOPED_TRACE(K.Copy);
    const std::string Copy = K.Copy, Refused = K.Refused;
    const std::string Leaf = "leaf_" + Copy.substr(0, Copy.find('_'));
    const struct {
      std::string Name;
      std::string System;               // folder of the system roots
      std::vector<std::string> Stored;  // files of the trusted storage
      std::string CA;                   // file of the options' CA, or none
      bool Trusted;
    } Cases[] = {
        {"the copy alone", SystemBundle("keyenc_" + Copy, {Copy}), {}, "", true},
        {"system roots refuse, the storage holds the copy", SystemBundle("keyenc_" + Refused, {Refused}), {Copy}, "",
         false},
        {"the storage refuses, system roots hold the copy", SystemBundle("keyenc_" + Copy, {Copy}), {Refused}, "", false},
        {"system roots refuse the options' CA", SystemBundle("keyenc_" + Refused, {Refused}), {}, Copy, false},
        {"a refused root, then its copy, in one bundle", SystemBundle("keyenc_both_" + Copy, {Refused, Copy}), {}, "",
         false},
    };
    for (const auto& C : Cases) {
      SCOPED_TRACE(C.Name);
      ExpectTrust(C.System, C.Stored, C.CA, {Leaf}, C.Trusted);
    }
  }
  // A refusal binds its subject as well as its key, whatever the kind of
  // key: the root of another subject under the same key stays trusted.
  for (const std::string Kind : {"rsa", "ec", "dsa", "ed"}) {
    SCOPED_TRACE(Kind + " key under another subject");
    ExpectTrust(SystemBundle("keyenc_other_" + Kind, {Kind + "other_refused", Kind + "root"}), {}, "",
                {"leaf_" + Kind + "root"}, true);
    ExpectTrust(SystemBundle("keyenc_" + Kind + "root", {Kind + "root"}), {Kind + "other_refused"}, "",
                {"leaf_" + Kind + "root"}, true);
  }
  const struct {
    std::string Name;
    std::string System;
    std::vector<std::string> Stored;
    bool Trusted;
  } Sent[] = {
      {"the copy alone", SystemBundle("keyenc_inter_root", {"root"}), {}, true},
      {"system roots refuse the intermediate", SystemBundle("keyenc_inter_sys", {"root", "rsainter_refused"}), {}, false},
      {"the storage refuses the intermediate", SystemBundle("keyenc_inter_root", {"root"}), {"rsainter_refused"}, false},
  };
  for (const auto& C : Sent) {
    SCOPED_TRACE(C.Name);
    ExpectTrust(C.System, C.Stored, "", {"leaf_rsainter", "rsainter_noparams"}, C.Trusted);
  }
}

// A trusted storage may hold many certificates of one subject (one CA's
// keys over the years, or a storage filled without care). Each is judged
// once per verification, against refusals gathered once: the certificates
// read grow with the storage, not with its square.
TEST_F(TLSCertificateChainTest, LargeStorageOfOneSubjectIsReadAFewTimesPerVerification) {
  const std::string D = Dir_->Path().string();
  constexpr int Stored = 200;
  std::ofstream(D + "/many.py") <<
      "import datetime, os, sys\n"
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "count, folder = int(sys.argv[1]), sys.argv[2]\n"
      "os.makedirs(folder, exist_ok=True)\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "day = datetime.timedelta(days=1)\n"
      "name = lambda cn: x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])\n"
      "save = lambda file, c: open(file, 'wb').write(c.public_bytes(serialization.Encoding.PEM))\n"
      "for i in range(count):\n"
      "    key = ec.generate_private_key(ec.SECP256R1())\n"
      "    root = (x509.CertificateBuilder().subject_name(name('Many Keys Root')).issuer_name(name('Many Keys Root'))\n"
      "            .public_key(key.public_key()).serial_number(i + 1)\n"
      "            .not_valid_before(now - day).not_valid_after(now + 30 * day)\n"
      "            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)\n"
      "            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)\n"
      "            .sign(key, hashes.SHA256()))\n"
      "    save(f'{folder}/{i:05d}.pem', root)\n"
      "leaf_key = ec.generate_private_key(ec.SECP256R1())\n"
      "leaf = (x509.CertificateBuilder().subject_name(name('www.example.com')).issuer_name(name('Many Keys Root'))\n"
      "        .public_key(leaf_key.public_key()).serial_number(7)\n"
      "        .not_valid_before(now - day).not_valid_after(now + 30 * day)\n"
      "        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(key.public_key()), critical=False)\n"
      "        .sign(key, hashes.SHA256()))\n"
      "save(f'{folder}/../manyleaf.pem', leaf)\n";
  ASSERT_TRUE(RunCommand("cd " + D + " && python3 many.py " + std::to_string(Stored) + " many").Ok());
  TScMemoryStorage Storage;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir_->Path() / "many")) {
    auto T = std::make_unique<TScCertificate>();
    T->ImportFromFile(Entry.path().string());
    T->SetName(Entry.path().filename().string());
    Storage.Certificates()->Add(T);
  }
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  for (const bool Sorted : {true, false}) {
    SCOPED_TRACE(Sorted ? "sorted" : "as sent");
    UseClientOptions(Sorted, &Storage);
    // A path's stored certificates are read as copies, which a CRL source
    // (it may free what the storage holds) or another thread cannot change.
    int Asked = 0;
    Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
      CRL = nullptr;
      ++Asked;
    });
    const int64_t Before = TrustedStorageCertificatesRead(), CopiedBefore = TrustedCertificatesCopied();
    TScCertificateStatusSet Status = Verify({Cert("manyleaf")});
    Status.Exclude(csRevocationNotChecked);  // the leaf names no list
    const int64_t Read = TrustedStorageCertificatesRead() - Before;
    // Only a certificate a checked path reaches is copied, never the
    // storage's other certificates of the name.
    const int64_t Copied = TrustedCertificatesCopied() - CopiedBefore;
    EXPECT_GE(Copied, 1) << Asked;
    EXPECT_LT(Copied, 4);
    if (Sorted) EXPECT_EQ(Status.Bits(), 0u);  // the key the leaf names is tried first
    EXPECT_GE(Read, Stored);
    EXPECT_LT(Read, 4 * Stored);
  }
}

// Once a CRL source was called, a certificate of the trust sources is
// copied only where a path is tried through it: the many stored
// certificates of an issuer's name that are judged and ordered but never
// tried are read as they were taken, not copied.
TEST_F(TLSCertificateChainTest, CandidatesNeverTriedAreNotCopied) {
  const std::string D = Dir_->Path().string();
  constexpr int Others = 40;
  std::ofstream(D + "/untried.py") <<
      "import datetime, os, sys\n"
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "others, folder = int(sys.argv[1]), sys.argv[2]\n"
      "os.makedirs(folder, exist_ok=True)\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "day = datetime.timedelta(days=1)\n"
      "name = lambda cn: x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])\n"
      "save = lambda file, c: open(file, 'wb').write(c.public_bytes(serialization.Encoding.PEM))\n"
      "new_key = lambda: ec.generate_private_key(ec.SECP256R1())\n"
      "usage = x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,\n"
      "                      data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,\n"
      "                      encipher_only=False, decipher_only=False)\n"
      "points = x509.CRLDistributionPoints([x509.DistributionPoint([x509.UniformResourceIdentifier(\n"
      "    'http://127.0.0.1:9/u.crl')], None, None, None)])\n"
      "def cert(subject, issuer, key, signer, serial, ca, ski=True, aki=None, crl=False):\n"
      "    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))\n"
      "         .public_key(key.public_key()).serial_number(serial)\n"
      "         .not_valid_before(now - day).not_valid_after(now + 30 * day))\n"
      "    if ca:\n"
      "        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)\n"
      "        b = b.add_extension(usage, critical=True)\n"
      "    if ski: b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)\n"
      "    if aki: b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(aki.public_key()), critical=False)\n"
      "    if crl: b = b.add_extension(points, critical=False)\n"
      "    return b.sign(signer, hashes.SHA256())\n"
      "a, b, i, l = new_key(), new_key(), new_key(), new_key()\n"
      "save(f'{folder}/revoking.pem', cert('Untried Revoking Root', 'Untried Revoking Root', a, a, 1, True))\n"
      "save(f'{folder}/other.pem', cert('Untried Other Root', 'Untried Other Root', b, b, 2, True))\n"
      "for n in range(others):\n"
      "    k = new_key()\n"
      "    save(f'{folder}/other{n:03d}.pem', cert('Untried Other Root', 'Untried Other Root', k, k, 100 + n, True, ski=False))\n"
      "save(f'{folder}/../untried_inter_a.pem', cert('Untried Inter', 'Untried Revoking Root', i, a, 7, True, aki=a, crl=True))\n"
      "save(f'{folder}/../untried_inter_b.pem', cert('Untried Inter', 'Untried Other Root', i, b, 8, True, aki=b, crl=True))\n"
      "save(f'{folder}/../untried_leaf.pem', cert('www.example.com', 'Untried Inter', l, i, 9, False, aki=i))\n"
      "def crl(issuer, key, revoked, file):\n"
      "    r = (x509.CertificateRevocationListBuilder().issuer_name(name(issuer))\n"
      "         .last_update(now - day).next_update(now + 5 * day)\n"
      "         .add_extension(x509.CRLNumber(1), critical=False))\n"
      "    for s in revoked:\n"
      "        r = r.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(s)\n"
      "             .revocation_date(now - day / 24).build())\n"
      "    open(file, 'wb').write(r.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM))\n"
      "crl('Untried Revoking Root', a, [7], f'{folder}/../untried_revokes.crl')\n"
      "crl('Untried Other Root', b, [], f'{folder}/../untried_other.crl')\n";
  ASSERT_TRUE(RunCommand("cd " + D + " && python3 untried.py " + std::to_string(Others) + " untried").Ok());
  TScCRL Revokes, Other;
  Revokes.ImportFromFile(D + "/untried_revokes.crl", "");
  Other.ImportFromFile(D + "/untried_other.crl", "");
  TScMemoryStorage Storage;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir_->Path() / "untried")) {
    auto T = std::make_unique<TScCertificate>();
    T->ImportFromFile(Entry.path().string());
    T->SetName(Entry.path().filename().string());
    Storage.Certificates()->Add(T);
  }
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  UseClientOptions(true, &Storage);
  TScCertificate* InterA = Cert("untried_inter_a");
  TScCertificate* InterB = Cert("untried_inter_b");
  int Asked = 0;
  // The intermediate under the revoking root is revoked: the search goes
  // on, after the CRL source's first call, to the one under the other root.
  Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject* Sender, const TScGeneralNames*, bool, TScCRL*& CRL) {
    ++Asked;
    CRL = Sender == InterA ? &Revokes : Sender == InterB ? &Other : nullptr;
  });
  const int64_t Before = TrustedCertificatesCopied();
  TScCertificateStatusSet Status = Verify({Cert("untried_leaf"), InterA, InterB});
  const int64_t Copied = TrustedCertificatesCopied() - Before;
  Status.Exclude(csRevocationNotChecked);
  EXPECT_EQ(Status.Bits(), 0u);
  EXPECT_GT(Asked, 0);
  // The two roots tried, a few times at most; never the others of the name.
  EXPECT_GE(Copied, 1);
  EXPECT_LT(Copied, 6);
}

// A bundle that repeats one root many times holds one distinct anchor: its
// copies are found once by subject, and the settings of every copy still
// bind the rest (a refusing copy at the end refuses them all). A root of
// the same name with another key stays a distinct one.
TEST_F(TLSCertificateChainTest, BundleKeepsRepeatedRootsOnce) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("cd " + D +
                         " && openssl x509 -in root.pem -addtrust serverAuth -out root_trust.pem"
                         " && openssl x509 -in root.pem -addreject serverAuth -out root_reject.pem 2>/dev/null")
                  .Ok());
  constexpr int Copies = 400;
  const struct {
    const char* Name;
    const char* Last;  // the block after the copies, or none
    size_t Distinct;
    bool Trusted;
  } Cases[] = {
      {"copies only", nullptr, 1, true},
      {"copies, then a refusing copy", "root_reject.pem", 1, false},
      {"copies, then another key of the name", "fakeroot.pem", 2, true},
  };
  const auto Root = std::make_unique<TScCertificate>();
  Root->ImportFromFile(D + "/root.pem");
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Folder = Dir_->Path() / (std::string("repeated_") + std::to_string(&C - Cases));
    std::filesystem::create_directories(Folder);
    {
      std::ofstream B(Folder / SystemCertificateBundleName);
      for (int I = 0; I < Copies; ++I) B << std::ifstream(D + (I % 2 ? "/root_trust.pem" : "/root.pem")).rdbuf();
      if (C.Last) B << std::ifstream(D + "/" + C.Last).rdbuf();
    }
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage(Folder.string());
    EXPECT_EQ(SystemRootCount(), Copies + (C.Last ? 1 : 0));
    EXPECT_EQ(FindSystemRootsBySubject(*Root->GetSubjectName()).size(), C.Distinct);
    EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits() == 0, C.Trusted);
  }
}

// A bundle of many distinct roots of one subject and key (another serial
// each): every one is a candidate anchor, and judging each for refusals
// looks the subject and key up, never walking all the roots of the key
// again, so that the roots weighed grow with their number, not its square.
// Loading the bundle reads no key, and a verification reads the key once
// for all the roots that encode it alike. A refusing one at the end still
// binds them all.
TEST_F(TLSCertificateChainTest, RootsOfOneKeyAreWeighedOncePerVerification) {
  const std::string D = Dir_->Path().string();
  constexpr int Roots = 300;
  ASSERT_TRUE(testtools::WriteRootsOfOneKey(D, "root.key", "root.pem", Roots, "samekey.pem"));
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl x509 -in root.pem -addreject serverAuth -out root_reject.pem 2>/dev/null")
                  .Ok());
  const struct {
    const char* Name;
    const char* Last;  // the block after the roots, or none
    bool Trusted;
  } Cases[] = {
      {"roots of one key", nullptr, true},
      {"roots of one key, then a refusing one", "root_reject.pem", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Folder = Dir_->Path() / (std::string("samekey_") + std::to_string(&C - Cases));
    std::filesystem::create_directories(Folder);
    {
      std::ofstream B(Folder / SystemCertificateBundleName);
      B << std::ifstream(D + "/samekey.pem").rdbuf();
      if (C.Last) B << std::ifstream(D + "/" + C.Last).rdbuf();
    }
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage(Folder.string());
    const int64_t KeysBeforeLoad = RefusalKeysRead();
    ASSERT_EQ(SystemRootCount(), Roots + (C.Last ? 1 : 0));
    EXPECT_EQ(RefusalKeysRead() - KeysBeforeLoad, 0);
    for (const bool Sorted : {false, true}) {
      SCOPED_TRACE(Sorted ? "sorted" : "as sent");
      Options_.SortCertificateChain = Sorted;
      const int64_t Before = SystemRootsWeighed(), KeysBefore = RefusalKeysRead();
      EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits() == 0, C.Trusted);
      EXPECT_LT(SystemRootsWeighed() - Before, 4 * SystemRootCount());
      EXPECT_LT(RefusalKeysRead() - KeysBefore, 8);
    }
  }
}

// A trusted storage holding many distinct certificates of one subject and
// key, and as many copies of them refusing server authentication: the
// storage is read a bounded number of times and the key once for all the
// certificates that encode it alike, however many candidates it gives.
TEST_F(TLSCertificateChainTest, StorageRefusalsOfOneKeyAreWeighedOnce) {
  const std::string D = Dir_->Path().string();
  constexpr int Roots = 200;
  ASSERT_TRUE(testtools::WriteRootsOfOneKey(D, "root.key", "root.pem", Roots, "storekey.pem"));
  ASSERT_TRUE(testtools::WriteServerAuthRefusals(D, "storekey.pem", "storekey_refused.pem"));
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage((Dir_->Path() / "empty").string());
  for (const bool Refusing : {false, true}) {
    SCOPED_TRACE(Refusing ? "with refusing copies" : "roots of one key");
    TScMemoryStorage Storage;
    Storage.ImportCertificates(D + "/storekey.pem", "");
    if (Refusing) Storage.ImportCertificates(D + "/storekey_refused.pem", "");
    const int32_t Stored = Storage.Certificates()->GetCount();
    ASSERT_EQ(Stored, Refusing ? 2 * Roots : Roots);
    for (const bool Sorted : {true, false}) {
      SCOPED_TRACE(Sorted ? "sorted" : "as sent");
      UseClientOptions(Sorted, &Storage);
      const int64_t Read = TrustedStorageCertificatesRead(), KeysBefore = RefusalKeysRead();
      EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits() == 0, !Refusing);
      EXPECT_LT(TrustedStorageCertificatesRead() - Read, 4 * Stored);
      EXPECT_LT(RefusalKeysRead() - KeysBefore, 8);
    }
  }
}

// A bundle of one good root and many roots of its subject, each with a key
// of its own, whose settings refuse server authentication: the first
// verification reads each refusing root's key, and the store keeps what it
// read, so later verifications read none again. A refusal of the good
// root's own key at the end still binds it, every time; a store made again
// reads the keys again.
TEST_F(TLSCertificateChainTest, RefusingRootsKeysAreReadOncePerStore) {
  const std::string D = Dir_->Path().string();
  constexpr int Refusing = 60;
  ASSERT_TRUE(testtools::WriteRootsOfOneSubject(D, "root.pem", Refusing, "ownkeys.pem"));
  ASSERT_TRUE(testtools::WriteServerAuthRefusals(D, "ownkeys.pem", "ownkeys_refused.pem"));
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl x509 -in root.pem -addreject serverAuth -out root_reject.pem 2>/dev/null")
                  .Ok());
  const struct {
    const char* Name;
    const char* Last;  // the block after the refusing roots, or none
    bool Trusted;
  } Cases[] = {
      {"refusals of other keys", nullptr, true},
      {"refusals of other keys, then of the root's", "root_reject.pem", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Folder = Dir_->Path() / (std::string("ownkeys_") + std::to_string(&C - Cases));
    std::filesystem::create_directories(Folder);
    {
      std::ofstream B(Folder / SystemCertificateBundleName);
      B << std::ifstream(D + "/root.pem").rdbuf() << std::ifstream(D + "/ownkeys_refused.pem").rdbuf();
      if (C.Last) B << std::ifstream(D + "/" + C.Last).rdbuf();
    }
    for (int Made = 0; Made < 2; ++Made) {
      FreeSystemCertificateStorage();
      InitSystemCertificateStorage(Folder.string());
      ASSERT_EQ(SystemRootCount(), 1 + Refusing + (C.Last ? 1 : 0));
      for (int Round = 0; Round < 3; ++Round) {
        for (const bool Sorted : {true, false}) {
          SCOPED_TRACE(std::string(Sorted ? "sorted" : "as sent") + ", round " + std::to_string(Round));
          Options_.SortCertificateChain = Sorted;
          const int64_t KeysBefore = RefusalKeysRead();
          EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits() == 0, C.Trusted);
          const int64_t Read = RefusalKeysRead() - KeysBefore;
          if (Round == 0 && Sorted) EXPECT_GE(Read, Refusing);  // the first judgment reads them
          if (Round == 0 && Sorted) EXPECT_LT(Read, Refusing + 8);
          else EXPECT_LT(Read, 8);
        }
      }
    }
  }
}

// A trusted storage of many certificates of distinct subjects and no trust
// settings: a verification after the first works out no comparison key of
// their subjects again, whether its anchor is a system root or one of the
// storage's.
TEST_F(TLSCertificateChainTest, LargeStorageOfDistinctSubjectsIsKeyedOnce) {
  const std::string D = Dir_->Path().string();
  constexpr int Stored = 300;
  ASSERT_TRUE(testtools::WriteRootsOfDistinctSubjects(D, Stored, "distinct.pem"));
  for (const bool AnchorStored : {false, true}) {
    SCOPED_TRACE(AnchorStored ? "anchor in the storage" : "anchor in the system store");
    TScMemoryStorage Storage;
    Storage.ImportCertificates(D + "/distinct.pem", "");
    if (AnchorStored) Storage.ImportCertificates(D + "/root.pem", "");
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage((Dir_->Path() / (AnchorStored ? "empty" : "store")).string());
    for (const bool Sorted : {true, false}) {
      SCOPED_TRACE(Sorted ? "sorted" : "as sent");
      UseClientOptions(Sorted, &Storage);
      for (int Round = 0; Round < 3; ++Round) {
        const int64_t Before = NameComparisonKeysMade();
        EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits(), 0u);
        if (Round > 0) EXPECT_LT(NameComparisonKeysMade() - Before, 16) << "round " << Round;
      }
    }
  }
}

// A bundle block that does not import (no base64, no certificate) is
// passed over like a hashed file that is no certificate: the roots after it
// are read, so a refusal after it still binds a root before it.
TEST_F(TLSCertificateChainTest, BundleImportGoesOnPastBlocksThatDoNotImport) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(RunCommand("cd " + D + " && openssl x509 -in root.pem -addreject serverAuth -out root_reject.pem 2>/dev/null")
                  .Ok());
  const struct {
    const char* Name;
    std::string Block;
  } Bad[] = {
      {"no base64", "-----BEGIN CERTIFICATE-----\n!!!! not base64 ????\n-----END CERTIFICATE-----\n"},
      {"no certificate", "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n"},
      {"no certificate, with settings", "-----BEGIN TRUSTED CERTIFICATE-----\nMAMCAQEwAA==\n-----END TRUSTED CERTIFICATE-----\n"},
      {"empty", "-----BEGIN X509 CERTIFICATE-----\n-----END X509 CERTIFICATE-----\n"},
  };
  for (const auto& B : Bad) {
    SCOPED_TRACE(B.Name);
    for (const bool Refused : {false, true}) {
      SCOPED_TRACE(Refused ? "then a refusal" : "then another root");
      const auto Folder = Dir_->Path() / ("notimported_" + std::to_string(&B - Bad) + (Refused ? "r" : ""));
      std::filesystem::create_directories(Folder);
      std::ofstream(Folder / SystemCertificateBundleName)
          << std::ifstream(D + (Refused ? "/root.pem" : "/self.pem")).rdbuf() << B.Block
          << std::ifstream(D + (Refused ? "/root_reject.pem" : "/root.pem")).rdbuf();
      FreeSystemCertificateStorage();
      InitSystemCertificateStorage(Folder.string());
      EXPECT_EQ(SystemRootCount(), 2);
      EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits() == 0, !Refused);
    }
  }
}

// A TRUSTED CERTIFICATE block whose certificate reads but whose trust
// settings do not says that its root is to be trusted for some uses only,
// and not which: it is kept as a root refused every use, and the refusal
// binds every root of its subject, whatever its key, as a refusal whose key
// is not read does. A plain copy of the root after it, in a bundle or in the
// hashed files of a folder, anchors nothing.
TEST_F(TLSCertificateChainTest, TrustSettingsThatDoNotReadRefuseTheirSubject) {
  const std::string D = Dir_->Path().string();
  ASSERT_TRUE(testtools::WriteRootsOfOneSubject(D, "root.pem", 1, "root_other_key.pem"));
  // Each case: the DER of its settings, put behind the certificate's DER.
  const struct {
    const char* Name;
    const char* Settings;  // hex
    bool Read;
  } Cases[] = {
      {"rejecting client authentication", "300ca00a06082b06010505070302", true},
      {"an INTEGER after the rejected use", "300fa00d06082b06010505070301020100", false},
      {"a byte after the settings", "300ca00a06082b0601050507030100", false},
      {"a SET for the SEQUENCE", "310ca00a06082b06010505070301", false},
      {"a length past the end", "3020a00a06082b06010505070301", false},
      {"an empty use", "3004a0020600", false},
      {"cut short", "300ca00a0608", false},
  };
  std::ofstream(D + "/settings.py") <<
      "import base64, re, sys\n"
      "pem, settings, out = sys.argv[1:4]\n"
      "body = re.search('-----BEGIN CERTIFICATE-----(.*?)-----END', open(pem).read(), re.S).group(1)\n"
      "der = base64.b64decode(''.join(body.split())) + bytes.fromhex(settings)\n"
      "open(out, 'w').write('-----BEGIN TRUSTED CERTIFICATE-----\\n' +\n"
      "    base64.encodebytes(der).decode() + '-----END TRUSTED CERTIFICATE-----\\n')\n";
  for (const auto& C : Cases) {
    for (const char* Refusing : {"root", "root_other_key"}) {
      SCOPED_TRACE(std::string(C.Name) + " on " + Refusing);
      const std::string Block = std::string(Refusing) + "_settings_" + std::to_string(&C - Cases) + ".txt";
      ASSERT_TRUE(RunCommand("cd " + D + " && python3 settings.py " + Refusing + ".pem " + C.Settings + " " + Block)
                      .Ok());
      for (const bool Hashed : {false, true}) {
        SCOPED_TRACE(Hashed ? "hashed files" : "bundle");
        const auto Folder = Dir_->Path() / (Block + (Hashed ? ".hashed" : ".bundle"));
        std::filesystem::create_directories(Folder);
        if (Hashed) {
          std::filesystem::copy_file(D + "/" + Block, Folder / "00000000.0");
          std::filesystem::copy_file(D + "/root.pem", Folder / "00000001.0");
        } else {
          std::ofstream(Folder / SystemCertificateBundleName)
              << std::ifstream(D + "/" + Block).rdbuf() << std::ifstream(D + "/root.pem").rdbuf();
        }
        FreeSystemCertificateStorage();
        InitSystemCertificateStorage(Folder.string());
        EXPECT_EQ(SystemRootCount(), 2);
        EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits() == 0, C.Read);
      }
    }
  }
}

// A block of a bundle that has no end boundary before the next block
// begins is passed over, and the roots after it are read; so is a boundary
// named inside a comment line, which begins no block.
TEST_F(TLSCertificateChainTest, BundleReadsOnPastBlocksThatDoNotEnd) {
  const std::string D = Dir_->Path().string();
  const struct {
    const char* Name;
    const char* Between;  // text between self.pem and root.pem
  } Cases[] = {
      {"unterminated trusted block", "-----BEGIN TRUSTED CERTIFICATE-----\nMIIBNDCB2qADAgECAgEBMAoGCCqGSM49\n"},
      {"unterminated block", "-----BEGIN CERTIFICATE-----\nMIIBNDCB2qADAgECAgEBMAoGCCqGSM49\n"},
      {"unterminated at the end", ""},
      {"boundary in a comment", "# this line names -----BEGIN CERTIFICATE----- in passing\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Folder = Dir_->Path() / (std::string("ends_") + std::to_string(&C - Cases));
    std::filesystem::create_directories(Folder);
    {
      std::ofstream B(Folder / SystemCertificateBundleName);
      B << std::ifstream(D + "/self.pem").rdbuf() << C.Between << std::ifstream(D + "/root.pem").rdbuf();
      if (!*C.Between) B << "-----BEGIN TRUSTED CERTIFICATE-----\nMIIB\n";
    }
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage(Folder.string());
    EXPECT_EQ(SystemRootCount(), 2);
    EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits(), 0u);
  }
  // A block may begin right behind the end boundary of the one before.
  std::string Self{std::istreambuf_iterator<char>(std::ifstream(D + "/self.pem").rdbuf()), {}};
  while (!Self.empty() && Self.back() == '\n') Self.pop_back();
  const auto Folder = Dir_->Path() / "ends_joined";
  std::filesystem::create_directories(Folder);
  std::ofstream(Folder / SystemCertificateBundleName) << Self << std::ifstream(D + "/root.pem").rdbuf();
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage(Folder.string());
  EXPECT_EQ(SystemRootCount(), 2);
}

// A bundle saved with a UTF-8 byte-order mark opens with EF BB BF: the mark
// is no text of the first line, so the block right behind it is read, its
// root among the anchors; openssl, given the same bundle, trusts it too
// (but not with blanks between the mark and the boundary).
TEST_F(TLSCertificateChainTest, BundleOpeningWithAByteOrderMarkKeepsItsFirstRoot) {
  const std::string D = Dir_->Path().string();
  const struct {
    const char* Name;
    const char* Opening;  // written before root.pem, then self.pem follows
    int32_t Roots;
    bool OpenSSLReads;  // its first root
  } Cases[] = {
      {"mark", "\xEF\xBB\xBF", 2, true},
      {"mark and blanks", "\xEF\xBB\xBF \t", 2, false},
      {"mark and a comment line", "\xEF\xBB\xBF# roots\n", 2, true},
      {"text after the mark", "\xEF\xBB\xBFx", 1, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Folder = Dir_->Path() / (std::string("bom_") + std::to_string(&C - Cases));
    std::filesystem::create_directories(Folder);
    {
      std::ofstream B(Folder / SystemCertificateBundleName, std::ios::binary);
      B << C.Opening << std::ifstream(D + "/root.pem").rdbuf() << std::ifstream(D + "/self.pem").rdbuf();
    }
    FreeSystemCertificateStorage();
    InitSystemCertificateStorage(Folder.string());
    EXPECT_EQ(SystemRootCount(), C.Roots);
    if (C.Roots == 2) EXPECT_EQ(Verify({Cert("leaf"), Cert("inter")}).Bits(), 0u);
    if (C.OpenSSLReads) {
      const auto Peer = RunCommand("cd " + D + " && openssl verify -CAfile '" +
                                   (Folder / SystemCertificateBundleName).string() +
                                   "' -untrusted inter.pem leaf.pem 2>&1");
      EXPECT_TRUE(Peer.Ok()) << Peer.Out;
    }
  }
}

TEST_F(TLSCertificateChainTest, SystemFolderRootsLoad) {
  FreeSystemCertificateStorage();
  InitSystemCertificateStorage();
  int32_t Files = 0;
  std::error_code Ec;
  for (const auto& E : std::filesystem::directory_iterator(SystemCertificatesPath, Ec))
    Files += E.path().extension() == ".0";
  if (Files == 0) GTEST_SKIP() << "no hashed root files on this machine";
  EXPECT_GT(SystemRootCount(), Files / 2);
}

}  // namespace
