// Our TLS client against openssl s_server presenting chains that test how
// the client builds and judges them: a CA's key rollover, a wildcard
// server name under an excluded subtree, a profile rule, and what a
// handler sees and may waive. Certificates come from
// keys/gen/make_profile_cases.py (Python's cryptography).
#include <gtest/gtest.h>

#include "common/Samples.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/keys/ScStorage.h"
#include "security/tls/ScClientHandshakeLayer.h"
#include "security/tls/TLSPeers.h"

namespace {

using namespace ax;
using namespace tlstest;

class CertificateChainServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir_ = std::make_unique<testtools::TTempDir>("axchainsrv");
    const auto Script = testdata::RepoRoot() / "tests/security/keys/gen/make_profile_cases.py";
    ASSERT_TRUE(testtools::RunCommand("python3 '" + Script.string() + "' '" + Dir_->Path().string() + "'").Ok());
  }
  static void TearDownTestSuite() { Dir_.reset(); }

  // Connects to an s_server presenting Leaf (with its key) and the Chain
  // files, asking for Host over TLS 1.3; seSuccess or the error the
  // handshake failed with.
  TScErrorCode Connect(const std::string& Leaf, const std::string& Chain, const std::string& Host) {
    const std::string D = Dir_->Path().string();
    const std::string Key = Leaf.substr(0, Leaf.size() - 4) + ".key";
    if (!testtools::RunCommand("cd " + D + " && cat " + Chain + " > sent.pem").Ok()) return seInternalError;
    int Port = 0;
    auto Server = StartOpenSSLServer("-naccept 1 -rev -tls1_3 -cert " + D + "/" + Leaf + " -key " + D + "/" + Key +
                                         " -cert_chain " + D + "/sent.pem",
                                     Port);
    if (!Server) return seInternalError;
    const int S = ConnectLoopback(Port);
    if (S < 0) return seInternalError;
    auto Root = std::make_unique<TScCertificate>();
    Root->ImportFromFile(D + "/root.pem");
    TTLSHelloExtensions Hello, ServerHello;
    ClientOptions(Options_, Hello, ServerHello, TScSSLProtocols{spTls13}, {caAES_128_GCM_SHA256});
    if (Trusted_) Options_.TrustedStorage = Trusted_;
    else Options_.CACertificate = Root.get();
    Hello.FindOrCreate<TTLSServerNameExtension>().ServerNames = {Host};
    TScErrorCode Code = seSuccess;
    {
      TSecureController Client(Options_);
      WireSocket(Client, S);
      try {
        Client.Negotiate();
      } catch (const EScError& E) {
        Code = E.ErrorCode;
        if (Code == seConnectionClosed) ADD_FAILURE() << Server->ReadAll();
      }
    }
    close(S);
    return Code;
  }

  static std::unique_ptr<testtools::TTempDir> Dir_;
  TScSecurityOptions Options_;
  TScStorage* Trusted_ = nullptr;  // when set, the trusted storage in place of the root as CA
};
std::unique_ptr<testtools::TTempDir> CertificateChainServer::Dir_;

// A CA that moved to a new key sends its new key signed with the old one
// (same name) beside its old certificate; the chain runs through both.
TEST_F(CertificateChainServer, ChainRunsThroughAKeyRollover) {
  EXPECT_EQ(Connect("rollover/server.pem", "rollover/new_with_old.pem rollover/old.pem", "localhost"), seSuccess);
  // Without the certificate that links the keys there is no chain: the old
  // certificate names another key than the one the server's names, so the
  // issuer is not found (not found to sign badly).
  EXPECT_EQ(Connect("rollover/server.pem", "rollover/old.pem", "localhost"), seCertNotTrusted);
}

// "*.example.com" can stand for the excluded "bar.example.com", so the CA
// could not have issued it; a subtree deeper than a wildcard reaches does
// not touch it. The violation has its own status and message, which a
// handler waiving host-name mismatches does not waive.
TEST_F(CertificateChainServer, WildcardCannotEscapeAnExcludedSubtree) {
  EXPECT_EQ(Connect("nc/wildcard.pem", "nc/exclude_bar.pem", "bar.example.com"), seNameConstraintsViolated);
  EXPECT_EQ(Connect("nc/wildcard.pem", "nc/exclude_bar.pem", "foo.example.com"), seNameConstraintsViolated);
  EXPECT_EQ(Connect("nc/wildcard_clear.pem", "nc/exclude_deep.pem", "foo.example.com"), seSuccess);
  TScCertificateStatusSet Seen;
  Options_.OnRemoteCertificateValidation = [&](TScCertificate*, const std::vector<TScCertificate*>&,
                                               TScCertificateStatusSet& Status) {
    Seen = Status;
    Status.Exclude(csInvalidSubjectName);
  };
  EXPECT_EQ(Connect("nc/wildcard.pem", "nc/exclude_bar.pem", "other.example.org"), seNameConstraintsViolated);
  EXPECT_TRUE(Seen.Contains(csInvalidSubjectName));
  EXPECT_TRUE(Seen.Contains(csNameConstraintsViolated));
  EXPECT_EQ(std::string(ScErrorMessage(seNameConstraintsViolated)),
            "A name of the certificate is not permitted by the name constraints of its issuers");
}

// A profile rule refuses the handshake with its own message.
TEST_F(CertificateChainServer, ProfileRuleRefusesWithItsOwnMessage) {
  EXPECT_EQ(Connect("bc_noncritical.pem", "bc_noncritical_ca.pem", "www.example.com"), seNonCriticalBasicConstraints);
  EXPECT_EQ(Connect("critical_aki.pem", "inter.pem", "www.example.com"), seCriticalKeyIdentifier);
  EXPECT_EQ(Connect("good.pem", "inter.pem", "www.example.com"), seSuccess);
}

// A certificate without distribution points whose issuer's list cannot be
// had is accepted, and the handler is told that revocation went unchecked,
// so that it can refuse.
TEST_F(CertificateChainServer, UncheckedRevocationIsReportedToTheHandler) {
  Options_.OnObtainCRL = TScObtainCRLEvent([](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) { CRL = nullptr; });
  TScCertificateStatusSet Seen;
  Options_.OnRemoteCertificateValidation = [&](TScCertificate*, const std::vector<TScCertificate*>&,
                                               TScCertificateStatusSet& Status) { Seen = Status; };
  EXPECT_EQ(Connect("good.pem", "inter.pem", "www.example.com"), seSuccess);
  EXPECT_EQ(Seen, TScCertificateStatusSet{csRevocationNotChecked});
  Options_.OnRemoteCertificateValidation = [&](TScCertificate*, const std::vector<TScCertificate*>&,
                                               TScCertificateStatusSet& Status) {
    if (Status.Contains(csRevocationNotChecked)) Status.Include(csOtherError);
  };
  EXPECT_EQ(Connect("good.pem", "inter.pem", "www.example.com"), seCertificateNotValid);
}

// A CRL source that frees the trusted storage's root, the anchor of the
// chain being judged, in the middle of the handshake's chain check: the
// check goes on with the root as it stood when it began, and the handshake
// ends as it does when nothing is freed.
TEST_F(CertificateChainServer, CRLSourceFreeingTheTrustedRootChangesNothing) {
  for (const bool Freeing : {false, true}) {
    SCOPED_TRACE(Freeing ? "root freed" : "nothing freed");
    TScMemoryStorage Storage;
    auto Root = std::make_unique<TScCertificate>();
    Root->ImportFromFile(Dir_->Path().string() + "/root.pem");
    Root->SetName("root");
    TScCertificate* Stored = Storage.Certificates()->Add(Root);
    Trusted_ = &Storage;
    int Asked = 0;
    Options_.OnObtainCRL = TScObtainCRLEvent([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
      CRL = nullptr;
      if (Asked++ == 0 && Freeing) Storage.Certificates()->Remove(Stored).reset();
    });
    EXPECT_EQ(Connect("good.pem", "inter.pem", "www.example.com"), seSuccess);
    EXPECT_GT(Asked, 0);
    Trusted_ = nullptr;
  }
}

}  // namespace
