// The client's TLS settings: the default suite list, the switches that are
// extensions in disguise, and copies of the option set.
#include <gtest/gtest.h>

#include "security/asn1/ErrorCodeOf.h"
#include "security/tls/ScSSLClientOptions.h"

using namespace ax;

namespace {

// Reads each suite's string form in list order, so a test can check a suite by its preference
// position.
std::vector<std::string> Names(const TScSSLCipherSuites& Suites) {
  std::vector<std::string> R;
  for (int32_t I = 0; I < Suites.Count(); ++I) R.push_back(Suites.GetItem(I)->GetAsString());
  return R;
}

TEST(SSLClientOptions, DefaultSuitesInPreferenceOrder) {
  TScSSLCipherSuites Secure, All;
  SetDefaultCipherSuites(Secure, true);
  SetDefaultCipherSuites(All, false);
  // ASSERT rather than EXPECT, so the reads up to N[32] below never run past a shorter list.
  ASSERT_EQ(Secure.Count(), 11);
  ASSERT_EQ(All.Count(), 33);
  const std::vector<std::string> N = Names(All);
  EXPECT_EQ(N[0], "AES_256_GCM_SHA384");
  EXPECT_EQ(N[3], "ECDHE_RSA_AES_256_GCM_SHA384");
  EXPECT_EQ(N[10], "DHE_RSA_AES_128_GCM_SHA256");
  // CBC groups: the SHA-1 pair first, 256 before 128, 3DES last.
  EXPECT_EQ(N[11], "ECDHE_RSA_AES_256_CBC_SHA");
  EXPECT_EQ(N[13], "ECDHE_RSA_AES_256_CBC_SHA384");
  EXPECT_EQ(N[15], "ECDHE_RSA_3DES_168_CBC_SHA");
  EXPECT_EQ(N[32], "RSA_3DES_168_CBC_SHA");
  // The pattern "_DES_" keeps its underscores so that triple DES passes: in "RSA_3DES_168_CBC_SHA"
  // the "DES_" follows "3", not "_".
  for (const std::string& Name : N) {
    EXPECT_EQ(Name.find("RC4"), std::string::npos) << Name;
    EXPECT_EQ(Name.find("Anon"), std::string::npos) << Name;
    EXPECT_EQ(Name.find("_DES_"), std::string::npos) << Name;
  }
  // The flag has to match: the 33-suite list is the default only for false, and never for true.
  EXPECT_TRUE(IsDefaultCipherSuites(All, false));
  EXPECT_FALSE(IsDefaultCipherSuites(All, true));
  EXPECT_TRUE(IsDefaultCipherSuites(Secure, true));
  // The count stays 33 here, so the check compares names and not only lengths.
  All.GetItem(0)->SetAsString("AES_128_GCM_SHA256");
  EXPECT_FALSE(IsDefaultCipherSuites(All, false));
  // Deleting index 32 leaves 32 suites. The next line restores the first name through its
  // TLS_-prefixed form, so only the missing suite keeps the list from being the default.
  All.Delete(32);
  All.GetItem(0)->SetAsString("TLS_AES_256_GCM_SHA384");
  EXPECT_FALSE(IsDefaultCipherSuites(All, false));
}

TEST(SSLClientOptions, SuiteNamesReadAndWrite) {
  TScSSLCipherSuites S;
  // Parsing accepts a space after the comma and the long TLS_..._WITH_ form, which maps to
  // caRSA_AES_128_CBC_SHA.
  S.SetAsString("ECDHE_ECDSA_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_128_CBC_SHA");
  EXPECT_EQ(S.ToArray(),
            (TScSSLCipherAlgorithmArray{caECDHE_ECDSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA}));
  // Writing always gives the short names, joined by a bare comma.
  EXPECT_EQ(S.GetAsString(), "ECDHE_ECDSA_AES_128_GCM_SHA256,RSA_AES_128_CBC_SHA");
  // An unknown name throws rather than being skipped.
  EXPECT_EQ(asn1test::CodeOf([&] { S.GetItem(0)->SetAsString("NO_SUCH_SUITE"); }),
            seInvalidCipherAlgorithm);
}

TEST(SSLClientOptions, SecuritySwitchesAreExtensionsOfTheList) {
  EXPECT_EQ(asn1test::CodeOf([] { TScSSLSecurityOptions O(nullptr); }), seInvalidInputArgs);
  TTLSHelloExtensions List;
  // The switches keep no state of their own: each getter and setter reads or edits the extensions
  // held in List.
  TScSSLSecurityOptions O(&List);
  EXPECT_TRUE(O.GetUseExtendedMasterSecret());
  EXPECT_FALSE(O.GetUseSecureSessionResumption());
  EXPECT_TRUE(O.GetUseSecureRenegotiation());
  EXPECT_TRUE(O.GetUseSignatureAlgorithmsExtension());
  EXPECT_TRUE(O.AllowLoadCRLByHttp);
  // The defaults leave three extensions in List, signature algorithms among them.
  EXPECT_EQ(List.Count(), 3);
  ASSERT_NE(List.Find<TTLSSignatureAlgorithmsExtension>(), nullptr);

  // Turning a switch on adds its extension, and turning it off removes it.
  O.SetUseSecureSessionResumption(true);
  O.SetUseExtendedMasterSecret(false);
  EXPECT_NE(List.Find<TTLSSessionTicketExtension>(), nullptr);
  EXPECT_EQ(List.Find<TTLSExtendedMasterSecretExtension>(), nullptr);
  // Switching on what is there keeps the object and its contents.
  List.Find<TTLSSessionTicketExtension>()->Ticket = {1, 2, 3};
  // Setting an already-on switch again keeps the existing extension, so the Ticket written above
  // survives.
  O.SetUseSecureSessionResumption(true);
  EXPECT_EQ(List.Find<TTLSSessionTicketExtension>()->Ticket, (TBytes{1, 2, 3}));

  // Post-handshake authentication and following a server's renegotiation
  // request are off until the application asks for them.
  EXPECT_FALSE(O.GetUsePostHandshakeAuth());
  // AllowRenegotiation is a plain field, so it adds no extension.
  EXPECT_FALSE(O.AllowRenegotiation);
  O.SetUsePostHandshakeAuth(true);
  EXPECT_NE(List.Find<TTLSPostHandshakeAuthExtension>(), nullptr);

  TTLSHelloExtensions Other;
  TScSSLSecurityOptions Copy(&Other);
  O.TrustServerCertificate = true;
  O.AllowRenegotiation = true;
  O.ServerName = "example.org";
  // Assign rebuilds Copy's switches inside its own list Other and copies the plain fields as well.
  Copy.Assign(O);
  EXPECT_TRUE(Copy.GetUseSecureSessionResumption());
  EXPECT_FALSE(Copy.GetUseExtendedMasterSecret());
  EXPECT_TRUE(Copy.GetUsePostHandshakeAuth());
  EXPECT_TRUE(Copy.AllowRenegotiation);
  EXPECT_TRUE(Copy.TrustServerCertificate);
  EXPECT_EQ(Copy.ServerName, "example.org");
  EXPECT_EQ(Other.Count(), List.Count());
}

TEST(SSLClientOptions, AssignCopiesDeeply) {
  TScSSLClientOptions A;
  // Fresh client options start with the full 33-suite default list and with TLS 1.1 and 1.2.
  EXPECT_TRUE(IsDefaultCipherSuites(A.CipherSuites(), false));
  EXPECT_EQ(A.Protocols, (TScSSLProtocols{spTls11, spTls12}));
  A.CipherSuites().Clear();
  A.CipherSuites().AddSuite(caAES_128_GCM_SHA256);
  A.HelloExtensions().FindOrCreate<TTLSServerNameExtension>().ServerNames = {"a.example"};
  A.Protocols = {spTls13};
  A.TrustSelfSignedCertificate = true;
  A.ClientCertificateName = "me";
  TScSSLClientOptions B;
  // The changes made to A after this call must not show in B, so B has to hold its own suite list
  // and server name extension.
  B.Assign(A);
  A.CipherSuites().AddSuite(caRSA_AES_128_CBC_SHA);
  A.HelloExtensions().Find<TTLSServerNameExtension>()->ServerNames.clear();
  EXPECT_EQ(B.CipherSuites().ToArray(), TScSSLCipherAlgorithmArray{caAES_128_GCM_SHA256});
  ASSERT_NE(B.HelloExtensions().Find<TTLSServerNameExtension>(), nullptr);
  EXPECT_EQ(B.HelloExtensions().Find<TTLSServerNameExtension>()->ServerNames,
            std::vector<std::string>{"a.example"});
  EXPECT_EQ(B.Protocols, TScSSLProtocols{spTls13});
  EXPECT_TRUE(B.TrustSelfSignedCertificate);
  EXPECT_EQ(B.ClientCertificateName, "me");
}

}  // namespace
