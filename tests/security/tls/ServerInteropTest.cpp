// Our server against real clients: openssl s_client and Python's ssl
// module, in every version they allow, with RSA and ECDSA certificates and
// client certificates; each client sends a line and must read it reversed.
#include <gtest/gtest.h>

#include <future>

#include "security/tls/ScServerHandshakeLayer.h"
#include "security/tls/TLSPeers.h"

namespace {

using namespace ax;
using namespace tlstest;

// One certificate directory shared by every test in the process. DirPath creates it on first use
// and it lives until the program exits.
std::unique_ptr<testtools::TTempDir> Dir;

// The first call creates the directory and the rsa, p256 and p384 certificates. Later calls only
// return the path, so each test may call this freely.
std::string DirPath() {
  if (!Dir) {
    Dir = std::make_unique<testtools::TTempDir>("axtlssrv");
    const std::string D = Dir->Path().string();
    MakeCertificate(D, "rsa");
    MakeCertificate(D, "p256");
    MakeCertificate(D, "p384");
  }
  return Dir->Path().string();
}

// Options stores raw pointers to this object's own Hello and ServerHello members. A TServer must
// therefore stay where it was built, and outlive every controller made from its Options, since a
// copy would still point into the original.
struct TServer {
  TScSecurityOptions Options;
  TTLSHelloExtensions Hello, ServerHello;
  std::unique_ptr<TScCertificate> ClientCA;
  explicit TServer(const std::string& Kind, TScSSLProtocols Protocols) {
    Options.ConnectionEnd = ceServer;
    Options.Protocols = Protocols;
    // The list mixes TLS 1.3 suites with ECDHE over both key types, DHE and plain RSA key
    // transport. Each client case below can then find a suite it allows.
    Options.CipherSuites = {caAES_256_GCM_SHA384, caAES_128_GCM_SHA256,
                            caCHACHA20_POLY1305_SHA256, caECDHE_ECDSA_AES_256_GCM_SHA384,
                            caECDHE_RSA_AES_256_GCM_SHA384, caECDHE_RSA_AES_128_CBC_SHA,
                            caECDHE_ECDSA_AES_128_CBC_SHA, caDHE_RSA_AES_128_GCM_SHA256,
                            caDHE_RSA_AES_128_CBC_SHA, caRSA_AES_128_GCM_SHA256,
                            caRSA_AES_128_CBC_SHA};
    Options.ClientHelloExtensions = &Hello;
    Options.ServerHelloExtensions = &ServerHello;
    Options.Timeout = 10000;
    const std::string D = DirPath();
    // D and Kind are captured by value, so the callback stays valid after the constructor returns.
    // The requested name list is ignored: each request adds the same Kind certificate.
    Options.OnCertificateRequest = [D, Kind](const TScDistinguishedNameList*,
                                             TScCertificateList* List) {
      auto C = LoadCertificate(D, Kind, true);
      List->Add(C);
    };
  }
};

// An empty Error means the connection was served. Protocol and Suite start at spSsl3 and caNone,
// values no case expects, so a handshake that never finished fails the protocol check as well.
struct TServed {
  std::string Error;
  TScSSLProtocol Protocol = spSsl3;
  TScSSLCipherAlgorithm Suite = caNone;
  bool ClientCertificate = false;
};

// Accepts one connection on Listener and serves one reversed line.
TServed ServeOnce(int Listener, TServer& Server) {
  TServed R;
  // This blocks until the client, already started on another thread, connects.
  const int S = accept(Listener, nullptr, nullptr);
  if (S < 0) {
    R.Error = "accept failed";
    return R;
  }
  {
    // The inner scope destroys the controller before the socket is closed.
    TSecureController C(Server.Options);
    WireSocket(C, S);
    try {
      C.Negotiate();
      R.Protocol = C.GetSessionInfo().Protocol;
      R.Suite = C.GetSessionInfo().CipherAlgorithm;
      R.ClientCertificate = C.GetRemoteCertificate() != nullptr;
      std::string Line = ReceiveLine(C);
      // With Line "hello server\n", the reversal is "\nrevres olleh". Dropping its first character
      // and appending a newline gives "revres olleh\n", a whole line for the client to read.
      std::string Back(Line.rbegin(), Line.rend());
      if (!Back.empty()) Back = Back.substr(1) + "\n";
      C.Send(reinterpret_cast<const uint8_t*>(Back.data()), int32_t(Back.size()));
      C.Shutdown();
    } catch (const std::exception& E) {
      // The failure is recorded rather than rethrown, so the test still joins the client and can
      // print its output.
      R.Error = E.what();
    }
  }
  close(S);
  return R;
}

struct TClientCase {
  const char* Name;
  const char* Cert;
  const char* ClientArgs;
  TScSSLProtocol Expected;
};

// Cert picks the server's certificate, and CDIR in ClientArgs becomes the certificate directory.
// The TLS 1.0 and 1.1 cases lower OpenSSL's security level to 0, which it needs before it offers
// those versions. The two groups cases limit the client to one key-exchange group.
const TClientCase kOpenSSLCases[] = {
    {"Tls13Default", "rsa", "-tls1_3", spTls13},
    {"Tls13Aes128", "p256", "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", spTls13},
    {"Tls13ChaCha", "rsa", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", spTls13},
    {"Tls13P384Key", "p384", "-tls1_3", spTls13},
    {"Tls13RetryP256", "rsa", "-tls1_3 -groups P-256", spTls13},
    {"Tls13RetryFfdhe", "rsa", "-tls1_3 -groups ffdhe3072", spTls13},
    {"Tls12EcdheRsa", "rsa", "-tls1_2", spTls12},
    {"Tls12EcdheEcdsa", "p256", "-tls1_2", spTls12},
    {"Tls12EcdheRsaCbc", "rsa", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", spTls12},
    {"Tls12DheRsa", "rsa", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", spTls12},
    {"Tls12Rsa", "rsa", "-tls1_2 -cipher AES128-GCM-SHA256", spTls12},
    {"Tls12RsaCbc", "rsa", "-tls1_2 -cipher AES128-SHA", spTls12},
    {"Tls10Rsa", "rsa", "-tls1 -cipher AES128-SHA:@SECLEVEL=0", spTls1},
    {"Tls11", "rsa", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", spTls11},
    {"Tls10Dhe", "rsa", "-tls1 -cipher DHE-RSA-AES128-SHA:@SECLEVEL=0", spTls1},
    {"Tls10EcdheEcdsa", "p256", "-tls1 -cipher DEFAULT:@SECLEVEL=0", spTls1},
    {"Tls12ClientCertificate", "rsa", "-tls1_2 -cert CDIR/p256.crt -key CDIR/p256.key", spTls12},
    {"Tls13ClientCertificate", "rsa", "-tls1_3 -cert CDIR/rsa.crt -key CDIR/rsa.key", spTls13},
};

// Each pass searches again from the start of the string. For example, "-cert CDIR/p256.crt" with
// To = "/d" becomes "-cert /d/p256.crt".
std::string Replace(std::string S, const std::string& From, const std::string& To) {
  for (size_t P; (P = S.find(From)) != std::string::npos;) S.replace(P, From.size(), To);
  return S;
}

class OpenSSLClient : public ::testing::TestWithParam<TClientCase> {};

TEST_P(OpenSSLClient, ServesAReversedLine) {
  const TClientCase& C = GetParam();
  const std::string D = DirPath();
  const std::string Args = Replace(C.ClientArgs, "CDIR", D);
  // Only the two ClientCertificate cases pass "-cert ", and the server must then report a client
  // certificate.
  const bool WantsClientCertificate = Args.find("-cert ") != std::string::npos;
  // All four versions are enabled, so the client's version flag alone decides what is negotiated.
  TServer Server(C.Cert, {spTls1, spTls11, spTls12, spTls13});
  if (WantsClientCertificate) {
    // ClientCA is held by Server so that the CACertificate pointer stays valid through the
    // handshake.
    Server.Options.RequestClientCertificate = true;
    Server.ClientCA = LoadCertificate(D, "ca", false);
    Server.Options.CACertificate = Server.ClientCA.get();
  }
  int Port = 0;
  const int Listener = ListenLoopback(Port);
  ASSERT_GE(Listener, 0);
  // The client captures by reference. Client.get() below waits for it to finish before Port, D and
  // Args go out of scope.
  auto Client = std::async(std::launch::async, [&] {
    // -ign_eof keeps s_client reading after echo's input ends, so the reply still arrives.
    // -verify_return_error aborts on a server certificate not signed by ca.crt, and 2>&1 puts
    // errors into the printed output.
    return testtools::RunCommand("echo 'hello server' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                 std::to_string(Port) + " -quiet -ign_eof -CAfile " + D +
                                 "/ca.crt -verify_return_error " + Args + " 2>&1");
  });
  const TServed R = ServeOnce(Listener, Server);
  const testtools::TCommandResult Out = Client.get();
  close(Listener);
  EXPECT_EQ(R.Error, "") << Out.Out;
  EXPECT_EQ(R.Protocol, C.Expected);
  EXPECT_EQ(R.ClientCertificate, WantsClientCertificate);
  // The reversed line must reach the client's output, not only the server's log.
  EXPECT_NE(Out.Out.find("revres olleh"), std::string::npos) << Out.Out;
}

// Test names come from each case's Name.
INSTANTIATE_TEST_SUITE_P(Cases, OpenSSLClient, ::testing::ValuesIn(kOpenSSLCases),
                         [](const auto& I) { return std::string(I.param.Name); });

struct TPythonCase {
  const char* Name;
  const char* Cert;
  const char* Version;  // the ssl.TLSVersion member both ends are pinned to
  TScSSLProtocol Expected;
};

const TPythonCase kPythonCases[] = {
    {"Tls13Rsa", "rsa", "TLSv1_3", spTls13},
    {"Tls13Ecdsa", "p256", "TLSv1_3", spTls13},
    {"Tls12Rsa", "rsa", "TLSv1_2", spTls12},
    {"Tls12Ecdsa", "p384", "TLSv1_2", spTls12},
};

class PythonClient : public ::testing::TestWithParam<TPythonCase> {};

TEST_P(PythonClient, ServesAReversedLine) {
  const TPythonCase& C = GetParam();
  const std::string D = DirPath();
  // Only TLS 1.2 and 1.3 are enabled, and the script pins the client to one of them.
  TServer Server(C.Cert, {spTls12, spTls13});
  int Port = 0;
  const int Listener = ListenLoopback(Port);
  ASSERT_GE(Listener, 0);
  // The script checks the server against ca.crt for the name localhost. It then reads until a
  // newline or the connection closes, and prints the version, cipher and reply.
  const std::string Script =
      "import socket, ssl\n"
      "ctx = ssl.create_default_context(cafile='" + D + "/ca.crt')\n"
      "ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion." + C.Version + "\n"
      "with socket.create_connection(('127.0.0.1', " + std::to_string(Port) + ")) as s:\n"
      "    with ctx.wrap_socket(s, server_hostname='localhost') as t:\n"
      "        t.sendall(b'python here\\n')\n"
      "        data = b''\n"
      "        while not data.endswith(b'\\n'):\n"
      "            chunk = t.recv(100)\n"
      "            if not chunk: break\n"
      "            data += chunk\n"
      "        print(t.version(), t.cipher()[0], data.decode().strip())\n";
  auto Client = std::async(std::launch::async, [&] { return testtools::RunPython(Script, ""); });
  const TServed R = ServeOnce(Listener, Server);
  const testtools::TCommandResult Out = Client.get();
  close(Listener);
  EXPECT_EQ(R.Error, "") << Out.Out;
  EXPECT_EQ(R.Protocol, C.Expected);
  // "python here" reversed.
  EXPECT_NE(Out.Out.find("ereh nohtyp"), std::string::npos) << Out.Out;
}

INSTANTIATE_TEST_SUITE_P(Cases, PythonClient, ::testing::ValuesIn(kPythonCases),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace

namespace {

// openssl s_client keeps the session of a first connection (-sess_out) and
// offers it again (-sess_in): TLS 1.2 through a session ticket, TLS 1.3
// through a pre-shared key; our server resumes it without a certificate.
TEST(OpenSSLClientResumption, TicketAndPreSharedKeyResume) {
  // The whole two-round check runs once with TLS 1.2 and once with TLS 1.3.
  for (const char* Version : {"-tls1_2", "-tls1_3"}) {
    const std::string D = DirPath();
    // Each version has its own session file, so one version never reads the other's session.
    const std::string SessionFile = D + "/session" + Version + ".pem";
    bool Resumed[2] = {false, false};
    std::string Outputs[2];
    // Round 0 saves the session with -sess_out, and round 1 offers it with -sess_in. A fresh
    // TServer is built each round, so nothing of round 0's server object carries over into the
    // resumption.
    for (int Round = 0; Round < 2; ++Round) {
      TServer Server("rsa", {spTls12, spTls13});
      // One ticket is issued per connection, and the client saves it.
      Server.Options.SessionTicketCount = 1;
      int Port = 0;
      const int Listener = ListenLoopback(Port);
      ASSERT_GE(Listener, 0);
      auto Client = std::async(std::launch::async, [&] {
        // Without -ign_eof, s_client quits when its input ends. The sleep keeps its input open a
        // second so the echo and ticket arrive first. Without -quiet it prints session details,
        // including "Reused".
        return testtools::RunCommand(
            "(echo 'resume me'; sleep 1) | timeout 20 openssl s_client -connect 127.0.0.1:" +
            std::to_string(Port) + " -CAfile " + D + "/ca.crt " + Version +
            (Round == 0 ? " -sess_out " : " -sess_in ") + SessionFile + " 2>&1");
      });
      const int S = accept(Listener, nullptr, nullptr);
      {
        TSecureController C(Server.Options);
        WireSocket(C, S);
        try {
          C.Negotiate();
          // Abbreviated is true when the handshake resumed rather than running in full.
          Resumed[Round] = C.RecordLayer().Handshake().Abbreviated();
          std::string Line = ReceiveLine(C);
          // The line is echoed as received, not reversed.
          C.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
          // The server reads once more to keep the connection up while the client finishes; what
          // it reads is not used.
          ReceiveLine(C);
        } catch (const std::exception& E) {
          ADD_FAILURE() << Version << " round " << Round << ": " << E.what();
        }
      }
      close(S);
      close(Listener);
      Outputs[Round] = Client.get().Out;
    }
    // The first round must run a full handshake and the second must resume, and the client must
    // agree.
    EXPECT_FALSE(Resumed[0]) << Version;
    EXPECT_TRUE(Resumed[1]) << Version << "\n" << Outputs[1];
    EXPECT_NE(Outputs[1].find("Reused"), std::string::npos) << Version << "\n" << Outputs[1];
  }
}

}  // namespace

namespace {

// Many DHE handshakes from Python's ssl client (OpenSSL underneath): about
// one in 256 shared secrets starts with a zero byte, which both ends must
// drop the same way. 100 handshakes by default; AX_TLS_DHE_HANDSHAKES sets
// another count (2,000 for the full run).
TEST(PythonClientDHE, ManyHandshakesAllComplete) {
  // If the variable is set but is not a number, atoi gives 0, so no handshakes run and the test
  // expects "ok 0".
  const char* Env = std::getenv("AX_TLS_DHE_HANDSHAKES");
  const int Count = Env ? std::atoi(Env) : 100;
  const std::string D = DirPath();
  TServer Server("rsa", {spTls12});
  // A single DHE suite forces every handshake through the DHE key exchange.
  Server.Options.CipherSuites = {caDHE_RSA_AES_128_GCM_SHA256};
  int Port = 0;
  const int Listener = ListenLoopback(Port);
  ASSERT_GE(Listener, 0);
  // The client makes Count connections one after another, sends one byte on each and counts the
  // echoes. It prints failures as they happen and the total at the end.
  const std::string Script =
      "import socket, ssl\n"
      "ctx = ssl.create_default_context(cafile='" + D + "/ca.crt')\n"
      "ctx.maximum_version = ssl.TLSVersion.TLSv1_2\n"
      "ctx.set_ciphers('DHE-RSA-AES128-GCM-SHA256')\n"
      "ok = 0\n"
      "for i in range(" + std::to_string(Count) + "):\n"
      "    with socket.create_connection(('127.0.0.1', " + std::to_string(Port) + ")) as s:\n"
      "        try:\n"
      "            with ctx.wrap_socket(s, server_hostname='localhost') as t:\n"
      "                t.sendall(b'x')\n"
      "                if t.recv(1) == b'x': ok += 1\n"
      "        except Exception as e:\n"
      "            print('failed', i, e)\n"
      "print('ok', ok)\n";
  auto Client = std::async(std::launch::async, [&] { return testtools::RunPython(Script, ""); });
  int Served = 0;
  std::string Errors;
  // Connections are served in order, one at a time, to match the script's loop. A failed accept
  // ends the loop early and leaves Served short.
  for (int I = 0; I < Count; ++I) {
    const int S = accept(Listener, nullptr, nullptr);
    if (S < 0) break;
    {
      TSecureController C(Server.Options);
      WireSocket(C, S);
      try {
        C.Negotiate();
        uint8_t B = 0;
        // A handshake counts only when its byte was received and echoed.
        if (C.Receive(&B, 1) == 1) {
          C.Send(&B, 1);
          ++Served;
        }
      } catch (const std::exception& E) {
        Errors += std::string(E.what()) + "\n";
      }
    }
    close(S);
  }
  close(Listener);
  const std::string Out = Client.get().Out;
  // Both ends must count every handshake: Served here, and "ok Count" in the script's output.
  EXPECT_EQ(Served, Count) << Errors;
  EXPECT_NE(Out.find("ok " + std::to_string(Count)), std::string::npos) << Out << Errors;
}

}  // namespace
