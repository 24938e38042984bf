// The TLS client's revocation checks against openssl s_server presenting
// chains made by `openssl ca`, with the web layer up (so http addresses are
// downloadable): what a peer's certificate may make the client do (wait,
// read local files, send requests) and which CRLs the client finds without
// a download (its storage's, the process-wide list).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/TestTools.h"
#include "security/asn1/ErrorCodeOf.h"
#include "security/keys/PKITestTools.h"
#include "security/keys/ScStorage.h"
#include "security/tls/ScSSLClient.h"
#include "security/tls/ScSSLClientOptions.h"
#include "security/tls/TLSPeers.h"
#include "security/web/ScCRLDownload.h"

namespace {

using namespace ax;
using namespace tlstest;

// A loopback listener that accepts connections and counts them: without an
// Answer it never answers, an address that stalls whoever asks it; with one
// it sends that to every request and closes. With Drip as well, it then
// sends Drip one byte per 100 ms, a server that answers slowly. With
// BodyFile, it answers 200 with that file's bytes, read for each request.
// Either way a witness of every request made to it.
class TStallingListener {
 public:
  explicit TStallingListener(std::string Answer = "", std::string Drip = "", std::string BodyFile = "")
      : Answer_(std::move(Answer)), Drip_(std::move(Drip)), BodyFile_(std::move(BodyFile)) {
    Socket_ = ListenLoopback(Port_);
    if (Socket_ >= 0) Thread_ = std::thread([this] { Run(); });
  }
  ~TStallingListener() {
    Stop_ = true;
    if (Thread_.joinable()) Thread_.join();
    for (int S : Held_) close(S);
    if (Socket_ >= 0) close(Socket_);
  }
  int Port() const { return Port_; }
  int Accepted() const { return Accepted_; }

 private:
  void Run() {
    while (!Stop_) {
      pollfd P{Socket_, POLLIN, 0};
      if (poll(&P, 1, 50) <= 0) continue;
      const int S = accept(Socket_, nullptr, nullptr);
      if (S < 0) continue;
      ++Accepted_;
      std::string Answer = Answer_;
      if (!BodyFile_.empty()) {
        std::ifstream In(BodyFile_, std::ios::binary);
        const std::string Body((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        Answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
      }
      if (Answer.empty()) {
        Held_.push_back(S);
        continue;
      }
      pollfd In{S, POLLIN, 0};
      char Request[4096];
      if (poll(&In, 1, 1000) > 0 && recv(S, Request, sizeof Request, 0) > 0 &&
          send(S, Answer.data(), Answer.size(), MSG_NOSIGNAL) > 0)
        for (size_t I = 0; I < Drip_.size() && !Stop_; ++I) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (send(S, &Drip_[I], 1, MSG_NOSIGNAL) != 1) break;
        }
      close(S);
    }
  }
  const std::string Answer_, Drip_, BodyFile_;
  int Socket_ = -1, Port_ = 0;
  std::atomic<bool> Stop_{false};
  std::atomic<int> Accepted_{0};
  std::vector<int> Held_;
  std::thread Thread_;
};

// Opens of files in one folder, seen through inotify.
class TOpenWatch {
 public:
  explicit TOpenWatch(const std::string& Folder) {
    Fd_ = inotify_init1(IN_NONBLOCK);
    if (Fd_ >= 0) inotify_add_watch(Fd_, Folder.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~TOpenWatch() {
    if (Fd_ >= 0) close(Fd_);
  }
  bool Ready() const { return Fd_ >= 0; }
  // The events that came since the watch began (or since the last call).
  int Events() {
    alignas(inotify_event) char Buffer[4096];
    int Count = 0;
    for (;;) {
      const ssize_t N = read(Fd_, Buffer, sizeof Buffer);
      if (N <= 0) return Count;
      for (ssize_t At = 0; At < N;) {
        const auto* E = reinterpret_cast<const inotify_event*>(Buffer + At);
        ++Count;
        At += ssize_t(sizeof(inotify_event) + E->len);
      }
    }
  }

 private:
  int Fd_ = -1;
};

class TLSClientRevocation : public ::testing::Test {
 protected:
  // The PKI: a trusted CA; leaves it issued whose distribution points are
  // the stalling listener, local files or a closed port; a leaf signed by
  // another key under the CA's name; a leaf of a CA nobody trusts. One leaf
  // is revoked in the CA's current CRL; the file leaves only in a later CRL
  // kept in files/, which nobody may read on a certificate's word.
  static void SetUpTestSuite() {
    Dir_ = std::make_unique<testtools::TTempDir>("axtlsrev");
    Stall_ = new TStallingListener();
    Gateway_ = new TStallingListener("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    // Slow answers: a 300-byte body, a header line, chunks of one byte.
    Drips_[0] = new TStallingListener("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n", std::string(300, '0'));
    Drips_[1] = new TStallingListener("HTTP/1.1 200 OK\r\n", std::string(300, 'X'));
    std::string Chunks;
    for (int I = 0; I < 100; ++I) Chunks += "1\r\n0\r\n";
    Drips_[2] = new TStallingListener("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Chunks);
    // Addresses answering with the CA's current CRL and with one signed by
    // another key under the CA's name.
    Genuine_ = new TStallingListener("", "", Dir_->Path().string() + "/ca.crl");
    Forged_ = new TStallingListener("", "", Dir_->Path().string() + "/forged.crl");
    // The CA partitions its lists by place: the list of place B, whose
    // issuing distribution point is B's address, is served there.
    PartB_ = new TStallingListener("", "", Dir_->Path().string() + "/partb.crl");
    Missing_ = new TStallingListener("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    const std::string PartA = "http://127.0.0.1:" + std::to_string(PickFreePort()) + "/a.crl";
    const std::string PartB = "http://127.0.0.1:" + std::to_string(PartB_->Port()) + "/b.crl";
    const std::string D = Dir_->Path().string();
    const std::string Stall = "http://127.0.0.1:" + std::to_string(Stall_->Port());
    const std::string Gateway = "http://127.0.0.1:" + std::to_string(Gateway_->Port()) + "/ca.crl";
    const std::string Closed = "http://127.0.0.1:" + std::to_string(PickFreePort()) + "/ca.crl";
    std::ofstream(D + "/ca.cnf") << "[ca]\ndefault_ca = CA_default\n[CA_default]\ndir = .\n"
                                    "database = index.txt\nunique_subject = no\nnew_certs_dir = .\nserial = serial\n"
                                    "default_md = sha256\ndefault_crl_days = 2\npolicy = any\n"
                                    "[any]\ncommonName = supplied\n"
                                    "[stall]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=dp1,dp2,dp3,dp4\n"
                                    "[dp1]\nfullname=URI:" << Stall << "/a.crl\n"
                                 << "[dp2]\nfullname=URI:" << Stall << "/b.crl\n"
                                 << "[dp3]\nfullname=URI:" << Stall << "/c.crl\n"
                                 << "[dp4]\nfullname=URI:" << Stall << "/d.crl\n"
                                 << "[refused_eku]\nsubjectAltName=DNS:localhost\nextendedKeyUsage=clientAuth\n"
                                    "crlDistributionPoints=URI:" << Stall << "/e.crl\n"
                                 << "[refused_host]\nsubjectAltName=DNS:other.example\n"
                                    "crlDistributionPoints=URI:" << Stall << "/e.crl\n"
                                 << "[refused_ca]\nsubjectAltName=DNS:localhost\nbasicConstraints=critical,CA:TRUE\n"
                                    "crlDistributionPoints=URI:" << Stall << "/e.crl\n"
                                 << "[refused_dates]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:" << Stall << "/e.crl\n"
                                 << "[closed]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:" << Closed << "\n"
                                 << "[gateway]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:" << Gateway << "\n"
                                 << "[drip0]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:http://127.0.0.1:" << Drips_[0]->Port() << "/ca.crl\n"
                                 << "[drip1]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:http://127.0.0.1:" << Drips_[1]->Port() << "/ca.crl\n"
                                 << "[drip2]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:http://127.0.0.1:" << Drips_[2]->Port() << "/ca.crl\n"
                                 << "[genuine]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:" << GenuineUrl() << "\n"
                                 << "[forged]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:http://127.0.0.1:" << Forged_->Port() << "/ca.crl\n"
                                 << "[missing]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:http://127.0.0.1:" << Missing_->Port() << "/ca.crl\n"
                                 << "[partb]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:" << PartB << "\n"
                                 << "[idpa]\nissuingDistributionPoint=critical,@idpa_dp\n"
                                    "[idpa_dp]\nfullname=URI:" << PartA << "\n"
                                 << "[idpb]\nissuingDistributionPoint=critical,@idpb_dp\n"
                                    "[idpb_dp]\nfullname=URI:" << PartB << "\n"
                                 << "[bare]\nsubjectAltName=DNS:localhost\n"
                                 << "[fileurl]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:file://" << D << "/files/ca.crl\n"
                                 << "[filepath]\nsubjectAltName=DNS:localhost\n"
                                    "crlDistributionPoints=URI:" << D << "/files/ca.crl\n";
    const std::string CA = " -config ca.cnf -cert ca.crt -keyfile ca.key";
    const auto Issue = [&](const std::string& Name, const std::string& Section) {
      return " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Name +
             ".key -out " + Name + ".csr -subj /CN=localhost && openssl ca -batch" + CA + " -in " + Name +
             ".csr -out " + Name + ".crt -extfile ca.cnf -extensions " + Section + " -days 2";
    };
    const auto Root = [](const std::string& Name, const std::string& Subject) {
      return " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Name +
             ".key -out " + Name + ".crt -subj '/CN=" + Subject +
             "' -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign";
    };
    const auto IssueRsa = [&](const std::string& Name, const std::string& Section) {
      return " && openssl req -new -newkey rsa:2048 -nodes -keyout " + Name + ".key -out " + Name +
             ".csr -subj /CN=localhost && openssl ca -batch" + CA + " -in " + Name + ".csr -out " + Name +
             ".crt -extfile ca.cnf -extensions " + Section + " -days 2";
    };
    const auto SignWith = [](const std::string& Name, const std::string& Signer) {
      return " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Name +
             ".key -out " + Name + ".csr -subj /CN=localhost && openssl x509 -req -in " + Name + ".csr -CA " +
             Signer + ".crt -CAkey " + Signer + ".key -set_serial 77 -days 2 -extfile ca.cnf -extensions stall -out " +
             Name + ".crt";
    };
    Made_ = testtools::RunCommand(
                "(cd " + D + " && mkdir files && touch index.txt && echo 01 > serial" + Root("ca", "Revoking CA") +
                Root("impostor", "Revoking CA") + Root("stranger", "Stranger CA") + Issue("stall", "stall") + Issue("gateway", "gateway") +
                Issue("drip0", "drip0") + Issue("drip1", "drip1") + Issue("drip2", "drip2") +
                Issue("genuine", "genuine") + Issue("forged", "forged") + Issue("partb", "partb") + Issue("missing", "missing") +
                " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout expired.key -out "
                "expired.csr -subj /CN=localhost && openssl ca -batch" + CA + " -in expired.csr -out expired.crt "
                "-extfile ca.cnf -extensions missing -startdate 20200101000000Z -enddate 20200201000000Z" +
                Issue("refusedeku", "refused_eku") + Issue("refusedhost", "refused_host") +
                Issue("refusedca", "refused_ca") +
                " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stallexpired.key -out "
                "stallexpired.csr -subj /CN=localhost && openssl ca -batch" + CA + " -in stallexpired.csr -out stallexpired.crt "
                "-extfile ca.cnf -extensions refused_dates -startdate 20200101000000Z -enddate 20200201000000Z"
                " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stallfuture.key -out "
                "stallfuture.csr -subj /CN=localhost && openssl ca -batch" + CA + " -in stallfuture.csr -out stallfuture.crt "
                "-extfile ca.cnf -extensions refused_dates -startdate 20900101000000Z -enddate 20900201000000Z" +
                Issue("good", "closed") + Issue("revoked", "closed") + Issue("barerevoked", "bare") + Issue("fileurl", "fileurl") +
                Issue("filepath", "filepath") + SignWith("badsig", "impostor") + SignWith("untrusted", "stranger") +
                Issue("genuinerevoked", "genuine") + IssueRsa("genuinersa", "genuine") +
                IssueRsa("genuinersarevoked", "genuine") + " && openssl genrsa -out otherrsa.key 2048" +
                " && openssl ca" + CA + " -revoke genuinerevoked.crt && openssl ca" + CA +
                " -revoke genuinersarevoked.crt" +
                " && openssl ca" + CA + " -revoke revoked.crt && openssl ca" + CA + " -revoke barerevoked.crt && openssl ca" + CA +
                " -gencrl -out ca.crl && openssl ca" + CA + " -gencrl -crlexts idpa -out parta.crl && openssl ca" + CA +
                " -gencrl -crlexts idpb -out partb.crl && openssl ca -config ca.cnf -cert impostor.crt -keyfile impostor.key -gencrl -out forged.crl"
                " && openssl ca" + CA + " -revoke fileurl.crt && openssl ca" + CA +
                " -revoke filepath.crt && openssl ca" + CA + " -gencrl -out files/ca.crl) >/dev/null 2>&1")
                .Ok();
  }
  static void TearDownTestSuite() {
    for (TStallingListener*& Drip : Drips_) delete std::exchange(Drip, nullptr);
    delete Genuine_;
    delete Forged_;
    delete PartB_;
    delete Missing_;
    delete Gateway_;
    delete Stall_;
    Dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(Made_) << "openssl could not make the test PKI";
    CA_ = LoadCertificate(Dir(), "ca", false);
  }
  static std::string Dir() { return Dir_->Path().string(); }

  // Connects a client with a Timeout-second time-out to an s_server
  // presenting Leaf (and Chain when not empty); seSuccess or the error.
  TScErrorCode Connect(const std::string& Leaf, int32_t Timeout, TScStorage* Storage = nullptr,
                       const std::string& Chain = "", bool IgnoreValidity = false) {
    int Port = 0;
    auto Server = StartOpenSSLServer("-rev -naccept 1 -cert " + Dir() + "/" + Leaf + ".crt -key " + Dir() + "/" + Leaf +
                                         ".key" + (Chain.empty() ? "" : " -cert_chain " + Dir() + "/" + Chain),
                                     Port);
    if (!Server) return seInternalError;
    return Handshake(Port, Timeout, Storage, IgnoreValidity, [&] { return Server->ReadAll(); });
  }

  // The client's handshake with the server at Port; Setup may change the
  // client first, Diagnose tells what the server said of an odd failure.
  TScErrorCode Handshake(int Port, int32_t Timeout, TScStorage* Storage, bool IgnoreValidity,
                         const std::function<std::string()>& Diagnose,
                         const std::function<void(TScSSLClient&)>& Setup = {}) {
    TScSSLClient C;
    C.SetHostName("127.0.0.1");
    C.SetPort(Port);
    C.SetTimeout(Timeout);
    C.SetAsyncReceive(false);
    C.SetCACertificate(CA_.get());
    if (Storage) C.SetStorage(Storage);
    C.SecurityOptions().ServerName = "localhost";
    C.SecurityOptions().IgnoreServerCertificateValidity = IgnoreValidity;
    if (Setup) Setup(C);
    C.Connect();
    TScErrorCode Code = seSuccess;
    try {
      C.SetIsSecure(true);
    } catch (const EScError& E) {
      Code = E.ErrorCode;
    } catch (const Exception& E) {
      ADD_FAILURE() << E.Message() << "\n" << Diagnose();
      Code = seInternalError;
    }
    C.Disconnect();
    return Code;
  }

  // openssl's verdict on Leaf under the CA with the CA's current CRL.
  static bool OpenSSLAccepts(const std::string& Leaf) {
    return testtools::RunCommand("cd " + Dir() + " && openssl verify -crl_check -CAfile ca.crt -CRLfile ca.crl " +
                                 Leaf + ".crt >/dev/null 2>&1")
        .Ok();
  }

  static std::unique_ptr<TScCRL> CurrentCRL() { return pkitest::LoadCRL(Dir_->Path() / "ca.crl"); }

 public:
  // Options of our own TLS end presenting the certificate Leaf under the
  // key of KeyOf: another certificate's key makes an end that copied a
  // certificate whose key it lacks.
  static void OwnEndFor(TScSecurityOptions& O, TTLSHelloExtensions& Hello, TTLSHelloExtensions& ServerHello,
                     TScSSLProtocols Protocols, TScSSLCipherAlgorithm Suite, const std::string& Leaf,
                     const std::string& KeyOf) {
    ClientOptions(O, Hello, ServerHello, Protocols, {Suite});
    const std::string D = Dir();
    O.OnCertificateRequest = [D, Leaf, KeyOf](const TScDistinguishedNameList*, TScCertificateList* L) {
      auto C = LoadCertificate(D, Leaf, false);
      C->GetKey()->ImportFromFile(D + "/" + KeyOf + ".key");
      L->Add(C);
    };
  }

  static TStallingListener* Genuine() { return Genuine_; }

 protected:

  static std::unique_ptr<testtools::TTempDir> Dir_;
  static std::string GenuineUrl() { return "http://127.0.0.1:" + std::to_string(Genuine_->Port()) + "/ca.crl"; }

  static TStallingListener *Stall_, *Gateway_, *Drips_[3], *Genuine_, *Forged_, *PartB_, *Missing_;
  static bool Made_;
  std::unique_ptr<TScCertificate> CA_;
  // The process-wide list of the test alone, not the one kept in the home
  // folder across runs.
  pkitest::TScopedSystemCRLs System_;
};
std::unique_ptr<testtools::TTempDir> TLSClientRevocation::Dir_;
TStallingListener* TLSClientRevocation::Stall_ = nullptr;
TStallingListener* TLSClientRevocation::Gateway_ = nullptr;
TStallingListener* TLSClientRevocation::Drips_[3] = {};
TStallingListener* TLSClientRevocation::Genuine_ = nullptr;
TStallingListener* TLSClientRevocation::Forged_ = nullptr;
TStallingListener* TLSClientRevocation::PartB_ = nullptr;
TStallingListener* TLSClientRevocation::Missing_ = nullptr;
bool TLSClientRevocation::Made_ = false;

// Four distribution points that never answer, and one whose server answers
// "502 Bad Gateway" (which an HTTP client may retry after a pause). A chain
// that does not hold (signed by another key under the CA's name, or issued
// by a CA nobody trusts) sends no request at all; a chain that holds waits
// for its lists no longer than the client's time-out, and without a list
// is refused.
TEST_F(TLSClientRevocation, SlowAddressesNeitherReachedForABadChainNorHoldTheClient) {
  constexpr int32_t Timeout = 3;
  struct TCase {
    const char* Leaf;
    const char* Chain;
    TStallingListener* Listener;
    bool Holds;
  } const Cases[] = {{"badsig", "", Stall_, false},
                     {"untrusted", "stranger.crt", Stall_, false},
                     {"stall", "", Stall_, true},
                     {"gateway", "", Gateway_, true}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Leaf);
    const int Before = Case.Listener->Accepted();
    const auto Start = std::chrono::steady_clock::now();
    const TScErrorCode Code = Connect(Case.Leaf, Timeout, nullptr, Case.Chain);
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_LT(Seconds, Timeout + 2.0);
    if (Case.Holds) {
      EXPECT_EQ(Code, seCRLNotFound);
      EXPECT_GE(Case.Listener->Accepted() - Before, 1) << "the lists of a chain that holds were not asked for";
    } else {
      EXPECT_NE(Code, seSuccess);
      EXPECT_EQ(Case.Listener->Accepted() - Before, 0);
    }
  }
}

// A leaf the client refuses for its own sake -- its dates, an extended key
// usage for clients only, another host's name, a CA certificate as leaf --
// is refused at once: its list's address, which never answers and would
// hold the client for its whole time-out, is not asked. Under an option
// that waives the dates, an expired leaf is no refusal, so its list is
// asked for (and, not answering, refuses it).
TEST_F(TLSClientRevocation, LeafRefusedAnywayAsksForNoList) {
  constexpr int32_t Timeout = 3;
  struct TCase {
    const char* Leaf;
    bool IgnoreValidity;
    TScErrorCode Expected;
    bool Asks;
  } const Cases[] = {{"stallexpired", false, seCertNotValidityPeriod, false},
                     {"stallfuture", false, seCertNotValidityPeriod, false},
                     {"refusedeku", false, seCertKeyUsageNotValid, false},
                     {"refusedhost", false, seInvalidSubjectName, false},
                     {"refusedca", false, seCertCANotValid, false},
                     {"stallexpired", true, seCRLNotFound, true}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Leaf) + (Case.IgnoreValidity ? ", dates waived" : ""));
    const int Before = Stall_->Accepted();
    EXPECT_EQ(Connect(Case.Leaf, Timeout, nullptr, "", Case.IgnoreValidity), Case.Expected);
    if (Case.Asks)
      EXPECT_GE(Stall_->Accepted() - Before, 1) << "the list of a leaf the options accept was not asked for";
    else
      EXPECT_EQ(Stall_->Accepted() - Before, 0) << "the list of a refused leaf was asked for";
  }
}

// A distribution point whose server sends its answer a byte at a time --
// the body of a list, a header line, one-byte chunks -- holds the client no
// longer than its time-out: every read of the download stops at the
// handshake's deadline, and the leaf without a list is refused.
TEST_F(TLSClientRevocation, SlowlySentAnswersEndByTheDeadline) {
  constexpr int32_t Timeout = 3;
  for (int I = 0; I < 3; ++I) {
    const std::string Leaf = "drip" + std::to_string(I);
    SCOPED_TRACE(Leaf);
    const int Before = Drips_[I]->Accepted();
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Connect(Leaf, Timeout), seCRLNotFound);
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_LT(Seconds, Timeout + 2.0);
    EXPECT_GE(Drips_[I]->Accepted() - Before, 1) << "the list was not asked for";
  }
}

// A certificate naming its CRL as a local file, by a file: address or a
// plain path: the client never opens the file (the list there would revoke
// the leaf), and judges the leaf by the CA's current CRL in its storage.
TEST_F(TLSClientRevocation, LocalFileAddressesAreNeverRead) {
  TScMemoryStorage Storage;
  auto Current = CurrentCRL();
  Current->SetName("current");
  Storage.CRLs()->Add(Current);
  for (const char* Leaf : {"fileurl", "filepath"}) {
    SCOPED_TRACE(Leaf);
    TOpenWatch Watch(Dir() + "/files");
    ASSERT_TRUE(Watch.Ready());
    EXPECT_EQ(Connect(Leaf, 10, &Storage), OpenSSLAccepts(Leaf) ? seSuccess : seCertificateIsRevoked);
    EXPECT_EQ(Watch.Events(), 0) << "the file the certificate names was opened";
  }
}

// The CA's current CRL kept in the client's storage or in the process-wide
// list is found by its issuer, for a certificate whose address does not
// answer and for one that names no distribution point: the valid leaf
// connects and the revoked ones are refused, as `openssl verify -crl_check`
// judges them.
TEST_F(TLSClientRevocation, ClientFindsItsOwnCRLs) {
  ASSERT_TRUE(OpenSSLAccepts("good"));
  for (bool InStorage : {true, false}) {
    SCOPED_TRACE(InStorage ? "storage" : "process-wide list");
    TScMemoryStorage Storage;
    System_.List().Clear();
    auto Current = CurrentCRL();
    Current->SetName("current");
    (InStorage ? *Storage.CRLs() : System_.List()).Add(Current);
    for (const char* Leaf : {"good", "revoked", "barerevoked"}) {
      SCOPED_TRACE(Leaf);
      EXPECT_EQ(Connect(Leaf, 10, &Storage), OpenSSLAccepts(Leaf) ? seSuccess : seCertificateIsRevoked);
    }
  }
}

// A list served at an address is stored only once it verifies against its
// issuer. One signed by another key under the CA's name refuses the leaf as
// a list that is not valid (not as a bad certificate signature) and is
// stored nowhere; the CA's own list is stored in the client's storage and
// the process-wide list. A forged list kept under the address is fetched
// again and replaced by the one that verifies.
TEST_F(TLSClientRevocation, DownloadedListsAreStoredOnlyOnceTheyVerify) {
  ASSERT_TRUE(OpenSSLAccepts("genuine"));
  {
    SCOPED_TRACE("forged");
    TScMemoryStorage Storage;
    EXPECT_EQ(Connect("forged", 10, &Storage), seCRLIsNotValid);
    EXPECT_EQ(Storage.CRLs()->GetCount(), 0);
    EXPECT_EQ(System_.List().GetCount(), 0);
  }
  {
    SCOPED_TRACE("genuine");
    TScMemoryStorage Storage;
    EXPECT_EQ(Connect("genuine", 10, &Storage), seSuccess);
    EXPECT_EQ(Storage.CRLs()->GetCount(), 1);
    EXPECT_EQ(System_.List().GetCount(), 1);
  }
  {
    SCOPED_TRACE("forged list kept under the address");
    System_.List().Clear();
    TScMemoryStorage Storage;
    auto Forged = pkitest::LoadCRL(Dir_->Path() / "forged.crl");
    Forged->SetName(TScCRLList::UrlToCRLName(GenuineUrl()));
    Storage.CRLs()->Add(Forged);
    const int Before = Genuine_->Accepted();
    EXPECT_EQ(Connect("genuine", 10, &Storage), seSuccess);
    EXPECT_GE(Genuine_->Accepted() - Before, 1) << "the kept list was not fetched again";
    // The client's storage now keeps the CA's list, which answers alone.
    const int Fetched = Genuine_->Accepted();
    EXPECT_EQ(Connect("genuine", 10, &Storage), seSuccess);
    EXPECT_EQ(Genuine_->Accepted(), Fetched);
    EXPECT_EQ(Storage.CRLs()->GetCount(), 1);
  }
}

// A CA that partitions its lists by place: the list of place A, kept in
// the client's storage, is no answer for a certificate of place B (its
// issuing distribution point names A), so B's list is fetched from B's
// address, and the leaf connects as `openssl verify` judges it with B's list.
TEST_F(TLSClientRevocation, ListOfAnotherPlaceIsNoCandidate) {
  ASSERT_TRUE(testtools::RunCommand("cd " + Dir() + " && openssl verify -crl_check -CAfile ca.crt -CRLfile partb.crl "
                                    "partb.crt >/dev/null 2>&1")
                  .Ok());
  TScMemoryStorage Storage;
  auto PartA = pkitest::LoadCRL(Dir_->Path() / "parta.crl");
  PartA->SetName("parta");
  Storage.CRLs()->Add(PartA);
  const int Before = PartB_->Accepted();
  EXPECT_EQ(Connect("partb", 10, &Storage), seSuccess);
  EXPECT_GE(PartB_->Accepted() - Before, 1) << "the place's own list was not fetched";
}

// A leaf whose list's address answers "404 Not Found": a current one is
// refused for the missing list, an expired one for its own expiry, which
// is the certificate's fault and is reported first.
TEST_F(TLSClientRevocation, CertificatesOwnFaultIsReportedBeforeAMissingList) {
  struct TCase {
    const char* Leaf;
    TScErrorCode Expected;
  } const Cases[] = {{"missing", seCRLNotFound}, {"expired", seCertNotValidityPeriod}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Leaf);
    EXPECT_EQ(Connect(Case.Leaf, 10), Case.Expected);
  }
}

// A list fetched for a peer's verification is bounded to a few megabytes:
// a larger answer is refused before it is read whole; fetched for a caller
// of its own accord, the same answer is read.
TEST_F(TLSClientRevocation, ListFetchedForAPeerIsBoundedInSize) {
  const std::string Big = Dir() + "/big.crl";
  std::ofstream(Big, std::ios::binary) << std::string(TScCRLFetchLimit::MaxBytes + (1 << 20), '\0');
  TStallingListener Server("", "", Big);
  const std::string Url = "http://127.0.0.1:" + std::to_string(Server.Port()) + "/big.crl";
  {
    const TScCRLFetchLimit Limit(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_THROW(DownloadCRLOverHttp(Url, nullptr, 10000), EScError);
  }
  EXPECT_EQ(DownloadCRLOverHttp(Url, nullptr, 10000).size(), TScCRLFetchLimit::MaxBytes + (1 << 20));
}

// Rewrites what one end sends, record by record: LeafDer, when not empty,
// replaces the first certificate of the Certificate message sent in the
// clear (an end that sends a copy of a certificate whose key it lacks);
// DamagedRecord, when above 0, is the number (from 1) of the encrypted
// record whose last byte is flipped (an end whose proof of its key, sent
// in that record after its certificate, does not hold).
void Tamper(TSecureController& C, const TBytes& LeafDer, int DamagedRecord) {
  struct TState {
    TBytes Pending;
    int Encrypted = 0;
    bool Clear = true;  // no ChangeCipherSpec sent yet
  };
  const auto State = std::make_shared<TState>();
  const auto Length3 = [](size_t N) { return TBytes{uint8_t(N >> 16), uint8_t(N >> 8), uint8_t(N)}; };
  auto Inner = C.OnSend;
  C.OnSend = [=](const uint8_t* B, int32_t N) {
    TBytes& In = State->Pending;
    In.insert(In.end(), B, B + N);
    TBytes Out;
    size_t P = 0;
    while (P + 5 <= In.size()) {
      const size_t L = (size_t(In[P + 3]) << 8) | In[P + 4];
      if (P + 5 + L > In.size()) break;
      TBytes Record(In.begin() + ptrdiff_t(P), In.begin() + ptrdiff_t(P + 5 + L));
      P += 5 + L;
      if (Record[0] == 20) State->Clear = false;
      if (Record[0] == 23 && ++State->Encrypted == DamagedRecord) Record.back() ^= 1;
      // One Certificate message in its record: list length, then the first
      // entry's length and encoding, then the others.
      if (Record[0] == 22 && State->Clear && !LeafDer.empty() && Record.size() > 12 && Record[5] == 11) {
        const size_t First = (size_t(Record[12]) << 16) | (size_t(Record[13]) << 8) | Record[14];
        const TBytes Rest(Record.begin() + ptrdiff_t(std::min(Record.size(), 15 + First)), Record.end());
        TBytes List = Length3(LeafDer.size());
        List.insert(List.end(), LeafDer.begin(), LeafDer.end());
        List.insert(List.end(), Rest.begin(), Rest.end());
        TBytes Body = Length3(List.size());
        Body.insert(Body.end(), List.begin(), List.end());
        TBytes Message{11};
        const TBytes BodyLength = Length3(Body.size());
        Message.insert(Message.end(), BodyLength.begin(), BodyLength.end());
        Message.insert(Message.end(), Body.begin(), Body.end());
        Record = {22, Record[1], Record[2], uint8_t(Message.size() >> 8), uint8_t(Message.size())};
        Record.insert(Record.end(), Message.begin(), Message.end());
      }
      Out.insert(Out.end(), Record.begin(), Record.end());
    }
    In.erase(In.begin(), In.begin() + ptrdiff_t(P));
    if (!Out.empty()) Inner(Out.data(), int32_t(Out.size()));
  };
}

// Our own server on a loopback port for one connection, presenting Holder
// with its key; LeafDer and DamagedRecord as Tamper takes them.
class TOwnServer {
 public:
  TOwnServer(TScSSLProtocols Protocols, TScSSLCipherAlgorithm Suite, const std::string& Holder, TBytes LeafDer,
             int DamagedRecord)
      : LeafDer_(std::move(LeafDer)), DamagedRecord_(DamagedRecord) {
    TLSClientRevocation::OwnEndFor(Options_, Hello_, ServerHello_, Protocols, Suite, Holder, Holder);
    Options_.ConnectionEnd = ceServer;
    Socket_ = ListenLoopback(Port_);
    if (Socket_ >= 0) Thread_ = std::thread([this] { Run(); });
  }
  ~TOwnServer() {
    if (Thread_.joinable()) Thread_.join();
    if (Socket_ >= 0) close(Socket_);
  }
  int Port() const { return Port_; }

 private:
  void Run() {
    pollfd P{Socket_, POLLIN, 0};
    if (poll(&P, 1, 10000) <= 0) return;
    const int S = accept(Socket_, nullptr, nullptr);
    if (S < 0) return;
    {
      TSecureController Controller(Options_);
      WireSocket(Controller, S);
      Tamper(Controller, LeafDer_, DamagedRecord_);
      try {
        Controller.Negotiate();
        ReceiveLine(Controller);  // until the client leaves
      } catch (const Exception&) {
        // The client refused the server or left: nothing to answer.
      }
    }
    close(S);
  }
  TScSecurityOptions Options_;
  TTLSHelloExtensions Hello_, ServerHello_;
  const TBytes LeafDer_;
  const int DamagedRecord_;
  int Socket_ = -1, Port_ = 0;
  std::thread Thread_;
};

TBytes DerOf(const std::string& Dir, const std::string& Name) {
  TBytes Der;
  LoadCertificate(Dir, Name, false)->GetRawData(Der);
  return Der;
}

// A server that does not prove it holds its certificate's key has nothing
// asked of the address the certificate names for its list: the client
// looks up revocation only once the server's ServerKeyExchange signature,
// its TLS 1.3 CertificateVerify or, under RSA key transport, its Finished
// holds. Before TLS 1.3 the server sends a copy of a certificate it has no
// key for (it holds another of the CA's); in TLS 1.3, whose certificate is
// sent encrypted, the record carrying its CertificateVerify is damaged.
// The honest server of a revoked certificate has its list fetched and is
// refused for it; the application's handler is called once, with the
// revocation among its findings, and never for a server that proved nothing.
TEST_F(TLSClientRevocation, ListAskedForOnlyOnceTheServerProvedItsKey) {
  struct TCase {
    const char* Name;
    TScSSLProtocols Protocols;
    TScSSLCipherAlgorithm Suite;
    const char* Leaf;    // the certificate the client receives
    const char* Holder;  // the one whose key the server holds; null: Leaf's
    bool Honest;
    TScErrorCode Expected;  // for an honest server
  } const Cases[] = {
      {"TLS 1.2 ECDHE, copied", {spTls12}, caECDHE_ECDSA_AES_128_GCM_SHA256, "genuine", "good", false, seSuccess},
      {"TLS 1.1 ECDHE, copied", {spTls11}, caECDHE_ECDSA_AES_128_CBC_SHA, "genuine", "good", false, seSuccess},
      {"TLS 1.2 RSA, copied", {spTls12}, caRSA_AES_128_GCM_SHA256, "genuinersa", "genuinersarevoked", false,
       seSuccess},
      {"TLS 1.3, proof damaged", {spTls13}, caAES_128_GCM_SHA256, "genuine", nullptr, false, seSuccess},
      {"TLS 1.2 ECDHE, revoked", {spTls12}, caECDHE_ECDSA_AES_128_GCM_SHA256, "genuinerevoked", nullptr, true,
       seCertificateIsRevoked},
      {"TLS 1.1 ECDHE, revoked", {spTls11}, caECDHE_ECDSA_AES_128_CBC_SHA, "genuinerevoked", nullptr, true,
       seCertificateIsRevoked},
      {"TLS 1.3, revoked", {spTls13}, caAES_128_GCM_SHA256, "genuinerevoked", nullptr, true, seCertificateIsRevoked},
      {"TLS 1.2 RSA, revoked", {spTls12}, caRSA_AES_128_GCM_SHA256, "genuinersarevoked", nullptr, true,
       seCertificateIsRevoked},
      {"TLS 1.3, valid", {spTls13}, caAES_128_GCM_SHA256, "genuine", nullptr, true, seSuccess},
      {"TLS 1.2 RSA, valid", {spTls12}, caRSA_AES_128_GCM_SHA256, "genuinersa", nullptr, true, seSuccess},
  };
  ASSERT_FALSE(OpenSSLAccepts("genuinerevoked"));
  ASSERT_FALSE(OpenSSLAccepts("genuinersarevoked"));
  ASSERT_TRUE(OpenSSLAccepts("genuinersa"));
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    System_.List().Clear();
    // The server's encrypted records: EncryptedExtensions, Certificate,
    // CertificateVerify.
    const bool Copied = !Case.Honest && Case.Holder;
    TOwnServer Server(Case.Protocols, Case.Suite, Case.Holder ? Case.Holder : Case.Leaf,
                      Copied ? DerOf(Dir(), Case.Leaf) : TBytes(), !Case.Honest && !Copied ? 3 : 0);
    const int Before = Genuine()->Accepted();
    int Calls = 0;
    bool SawRevoked = false;
    const TScErrorCode Code = Handshake(
        Server.Port(), 10, nullptr, false, [] { return std::string(); }, [&](TScSSLClient& C) {
          C.SetProtocols(Case.Protocols);
          C.CipherSuites().Clear();
          C.CipherSuites().AddSuite(Case.Suite);
          C.OnServerCertificateValidation = [&](TObject*, TScCertificate*, const std::vector<TScCertificate*>&,
                                                TScCertificateStatusSet& Status) {
            ++Calls;
            SawRevoked = Status.Contains(csCertificateIsRevoked);
          };
        });
    const int Asked = Genuine()->Accepted() - Before;
    if (Case.Honest) {
      EXPECT_EQ(Code, Case.Expected);
      EXPECT_GE(Asked, 1) << "the list of a server that proved its key was not asked for";
      EXPECT_EQ(Calls, 1);
      EXPECT_EQ(SawRevoked, Case.Expected == seCertificateIsRevoked);
    } else {
      EXPECT_NE(Code, seSuccess);
      EXPECT_NE(Code, seConnectionClosed) << "the server sent no certificate";
      EXPECT_EQ(Asked, 0) << "the list was asked for before the server proved its key";
      EXPECT_EQ(Calls, 0);
    }
  }
}

// The same for a server judging a client's certificate: its list is asked
// for only once the client's CertificateVerify proved the key (a TLS 1.2
// client sends a copy of a certificate it has no key for; a TLS 1.3 client's
// record carrying its CertificateVerify is damaged), and a revoked
// certificate is then refused.
TEST_F(TLSClientRevocation, ClientListAskedForOnlyOnceTheClientProvedItsKey) {
  struct TCase {
    const char* Name;
    TScSSLProtocols Protocols;
    TScSSLCipherAlgorithm Suite;
    bool Honest;
  } const Cases[] = {
      {"TLS 1.2, copied", {spTls12}, caECDHE_ECDSA_AES_128_GCM_SHA256, false},
      {"TLS 1.3, proof damaged", {spTls13}, caAES_128_GCM_SHA256, false},
      {"TLS 1.2, revoked", {spTls12}, caECDHE_ECDSA_AES_128_GCM_SHA256, true},
      {"TLS 1.3, revoked", {spTls13}, caAES_128_GCM_SHA256, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    System_.List().Clear();
    TScSecurityOptions ServerOptions, ClientOptions_;
    TTLSHelloExtensions ServerHello[2], ClientHello[2];
    OwnEndFor(ServerOptions, ServerHello[0], ServerHello[1], Case.Protocols, Case.Suite, "good", "good");
    ServerOptions.ConnectionEnd = ceServer;
    ServerOptions.RequestClientCertificate = true;
    ServerOptions.CACertificate = CA_.get();
    ServerOptions.OnObtainCRL = TScObtainCRLEvent(
        [](TObject* Sender, const TScGeneralNames* Point, bool Update, TScCRL*& CRL) {
          TScCRLList::ObtainCRL(Sender, nullptr, true, nullptr, Point, TScObtainCRLEvent(), Update, CRL);
        });
    const bool Tls13 = Case.Protocols.Contains(spTls13);
    const bool Copied = !Case.Honest && !Tls13;
    // A copying client holds another of the CA's certificates.
    const std::string Holder = Copied ? "good" : "genuinerevoked";
    OwnEndFor(ClientOptions_, ClientHello[0], ClientHello[1], Case.Protocols, Case.Suite, Holder, Holder);
    ClientOptions_.TrustServerCertificate = true;
    int Pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Pair), 0);
    const int Before = Genuine()->Accepted();
    TScErrorCode ServerCode = seSuccess;
    std::thread ServerThread([&] {
      TSecureController S(ServerOptions);
      WireSocket(S, Pair[1]);
      try {
        S.Negotiate();
      } catch (const EScError& E) {
        ServerCode = E.ErrorCode;
      }
      shutdown(Pair[1], SHUT_RDWR);
    });
    {
      TSecureController C(ClientOptions_);
      WireSocket(C, Pair[0]);
      // The client's encrypted records in TLS 1.3: Certificate,
      // CertificateVerify.
      Tamper(C, Copied ? DerOf(Dir(), "genuinerevoked") : TBytes(), !Case.Honest && Tls13 ? 2 : 0);
      try {
        C.Negotiate();
        ReceiveLine(C);  // until the server leaves
      } catch (const Exception&) {
        // The server refused the client.
      }
      shutdown(Pair[0], SHUT_RDWR);
    }
    ServerThread.join();
    close(Pair[0]);
    close(Pair[1]);
    const int Asked = Genuine()->Accepted() - Before;
    if (Case.Honest) {
      EXPECT_EQ(ServerCode, seCertificateIsRevoked);
      EXPECT_GE(Asked, 1) << "the list of a client that proved its key was not asked for";
    } else {
      EXPECT_NE(ServerCode, seSuccess);
      EXPECT_NE(ServerCode, seConnectionClosed) << "the client sent no certificate";
      EXPECT_EQ(Asked, 0) << "the list was asked for before the client proved its key";
    }
  }
}

}  // namespace
