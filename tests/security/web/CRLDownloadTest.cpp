// CRLs named by http addresses are fetched through the HTTP client this
// layer installs: from Python's http.server serving a PKI that `openssl ca`
// made, stored in the caller's list, and refused cleanly when absent.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/TestTools.h"
#include "crypto/ScConsts.h"
#include "rtl/Exceptions.h"
#include "security/base/NetPeer.h"
#include "security/keys/PKITestTools.h"
#include "security/keys/ScCRL.h"
#include "security/web/ScCRLDownload.h"

namespace {

using namespace ax;
using namespace nettest;

void SetUrl(TScGeneralNames& Names, const std::string& Url) {
  auto G = std::make_unique<TScGeneralName>();
  G->Name = "URL";
  G->Value = Url;
  Names.Add(std::move(G));
}

TEST(CRLDownload, ObtainFetchesOverHttp) {
  testtools::TTempDir Dir("axcrlhttp");
  ASSERT_TRUE(pkitest::MakePKI(Dir / "pki", "ec"));
  // Tests run side by side: a port free a moment ago may be taken before the
  // server binds it, so the server must answer with a file of this run.
  std::unique_ptr<ProxyProcess> Server;
  std::string Base;
  for (int Attempt = 0; Attempt < 5 && Base.empty(); ++Attempt) {
    const int Port = FreePort();
    const std::string Mark = "mark-" + std::to_string(Port) + ".txt";
    ASSERT_TRUE(testtools::WriteFile(Dir / Mark, Mark));
    Server = std::make_unique<ProxyProcess>(
        std::vector<std::string>{FindProgram("python3"), "-m", "http.server", std::to_string(Port), "--bind",
                                 "127.0.0.1", "--directory", Dir.Path().string()},
        Port);
    const std::string Candidate = "http://127.0.0.1:" + std::to_string(Port);
    try {
      const TBytes Got = DownloadCRLOverHttp(Candidate + "/" + Mark, nullptr);
      if (Server->Ready() && std::string(Got.begin(), Got.end()) == Mark) Base = Candidate;
    } catch (const Exception&) {
    }
  }
  if (Base.empty()) GTEST_SKIP() << "python3 http.server did not start";

  pkitest::TScopedSystemCRLs System;
  TScCRLList User(nullptr);
  int Asked = 0;
  const TScObtainCRLEvent Event([&](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) {
    ++Asked;
    CRL = nullptr;
  });
  TScGeneralNames Names;
  SetUrl(Names, Base + "/pki/inter/crl.pem");
  TScCRL* Got = nullptr;
  TScCRLList::ObtainCRL(nullptr, &User, true, nullptr, &Names, Event, false, Got);
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(Asked, 0);
  EXPECT_EQ(Got->GetIssuer(), "Test Intermediate");
  EXPECT_EQ(Got->GetRevokedCertificates()->Count(), 2);
  EXPECT_NE(User.FindCRL(TScCRLList::UrlToCRLName(Base + "/pki/inter/crl.pem")), nullptr);

  // The body is what the server sent, byte for byte (the PEM decoded).
  auto Local = pkitest::LoadCRL(Dir / "pki/inter/crl.pem");
  EXPECT_TRUE(Got->IsEqual(Local.get()));

  // An address the server does not have: the event is asked.
  TScGeneralNames Missing;
  SetUrl(Missing, Base + "/pki/none.crl");
  TScCRL* None = nullptr;
  TScCRLList::ObtainCRL(nullptr, &User, true, nullptr, &Missing, Event, false, None);
  EXPECT_EQ(None, nullptr);
  EXPECT_EQ(Asked, 1);
  // Not a CRL at all.
  EXPECT_THROW(TScCRL::DownloadCRL(Base + "/pki/inter/ca.pem", nullptr), EScError);
}

// A distribution point at a bracketed IPv6 literal with a port is fetched
// over IPv6 like any other address, with the literal, brackets and port in
// the Host header (RFC 3986 3.2.2, RFC 7230 5.4).
TEST(CRLDownload, IPv6LiteralAddressIsFetched) {
  testtools::TTempDir Dir("axcrlhttp6");
  ASSERT_TRUE(pkitest::MakePKI(Dir / "pki", "ec"));
  std::ifstream F(Dir / "pki/inter/crl.pem", std::ios::binary);
  const std::string Crl((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
  Listener L(true);
  if (L.Port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  const std::string Authority = "[::1]:" + std::to_string(L.Port());
  std::string Head;
  {
    ScriptedPeer Peer(L, [&](int Fd) {
      Head = ReadHead(Fd);
      SendAll(Fd, B("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Crl.size()) +
                    "\r\nConnection: close\r\n\r\n" + Crl));
    });
    TScGeneralNames Names;
    SetUrl(Names, "http://" + Authority + "/inter.crl");
    TScCRLList User(nullptr);
    TScCRL* Got = nullptr;
    const TScObtainCRLEvent NoAnswer([](TObject*, const TScGeneralNames*, bool, TScCRL*& CRL) { CRL = nullptr; });
    TScCRLList::ObtainCRL(nullptr, &User, true, nullptr, &Names, NoAnswer, false, Got);
    ASSERT_NE(Got, nullptr) << Head;
    EXPECT_EQ(Got->GetIssuer(), "Test Intermediate");
  }
  EXPECT_EQ(Head.rfind("GET /inter.crl HTTP/1.1\r\n", 0), 0u) << Head;
  EXPECT_NE(Head.find("\r\nHost: " + Authority + "\r\n"), std::string::npos) << Head;
}

// An address that names no port or host plainly is not fetched at all,
// whoever gives it: a port past 65535 would wrap onto the port below, an
// IPv4 address in brackets or a signed port is none a URI can hold.
TEST(CRLDownload, AddressWithoutAPlainHostAndPortIsNotFetched) {
  Listener L;
  const std::string P = std::to_string(L.Port());
  for (const std::string& Url : {"http://127.0.0.1:" + std::to_string(65536 + L.Port()) + "/x.crl",
                                 "http://[127.0.0.1]:" + P + "/x.crl", "http://127.0.0.1:+" + P + "/x.crl",
                                 "http://[::1%25]:" + P + "/x.crl"}) {
    int32_t Code = 0;
    try {
      DownloadCRLOverHttp(Url, nullptr, 2000);
    } catch (const EScError& E) {
      Code = E.ErrorCode;
    } catch (const std::exception&) {
      Code = -1;
    }
    EXPECT_EQ(Code, seCRLNotFound) << Url;
    pollfd Wait{L.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&Wait, 1, 0), 0) << Url << ": the listener was reached";
    if (Wait.revents & POLLIN) close(L.Accept());
  }
}

}  // namespace
