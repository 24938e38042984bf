// Whole TLS sessions over loopback TCP: handshakes per second and bulk
// application data in MB/s, our client against our server beside openssl's
// client against openssl's server, both measured in the same run (in turns)
// and printed with their ratio.
//
// Handshakes: a fresh connection and a full handshake each (no resumption),
// closed after it, with an RSA-2048 or an ECDSA P-256 server certificate and
// a single key-exchange group on both sides; ours in one process (the server on a thread), openssl's
// with `openssl s_time -new` against `openssl s_server`. Bulk: 256 MB sent
// from our client to our server through secure sockets, beside `openssl
// speed -evp` for the suite's cipher on 16 KiB records (openssl's data path
// without the socket: the ceiling, so the ratio understates ours).
//
// bench_tls_session [filter]: only the cases whose name contains filter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "OpenSslSpeed.h"
#include "security/base/ScVioTcp.h"
#include "security/keys/ScCertificate.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScSSLClientOptions.h"
#include "security/tls/ScSecureSocket.h"
#include "security/tls/ScTLSLayer.h"

using namespace ax;

namespace {

constexpr int64_t BulkBytes = 256ll << 20;
constexpr int32_t Piece = 16384;
constexpr double Seconds = 3.0;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Run(const std::string& Cmd) {
  std::string Out;
  FILE* P = popen(Cmd.c_str(), "r");
  if (!P) return Out;
  char Buf[4096];
  while (size_t N = fread(Buf, 1, sizeof Buf, P)) Out.append(Buf, N);
  pclose(P);
  return Out;
}

int FreePort() {
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  int Port = 0;
  if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
      getsockname(S, reinterpret_cast<sockaddr*>(&A), &L) == 0)
    Port = ntohs(A.sin_port);
  close(S);
  return Port;
}

// Whether something accepts connections on the port within five seconds.
bool WaitListening(int Port) {
  for (int Try = 0; Try < 100; ++Try) {
    const int S = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(uint16_t(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool Ok = connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    close(S);
    if (Ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct TCase {
  const char* Name;
  TScSSLProtocol Protocol;
  TScSSLCipherAlgorithm Suite;
  const char* OpenSslServer;  // s_server options
  const char* OpenSslClient;  // s_time options
  const char* OpenSslSpeedName;  // the cipher of the suite for openssl speed
  const char* Key;               // the server's certificate: "rsa" (2048) or "ec" (P-256)
  TScKExNamedGroupType Group;    // the one key-exchange group both sides offer
};

class TBench {
 public:
  explicit TBench(std::string Dir) : Dir_(std::move(Dir)) {
    for (const char* Key : {"rsa", "ec"}) {
      auto Cert = std::make_unique<TScCertificate>();
      Cert->ImportFromFile(Dir_ + "/" + Key + ".crt");
      Cert->GetKey()->ImportFromFile(Dir_ + "/" + Key + ".key");
      (std::string(Key) == "rsa" ? RsaCert_ : EcCert_) = std::move(Cert);
    }
  }

  // Our server on a thread accepting Count connections; each handshakes,
  // then reads until the client closes.
  double Ours(const TCase& C, bool Bulk) {
    TCRVioTcp Listener(nullptr, std::string(), "127.0.0.1", 0, ivIPv4);
    Listener.SetBindAddress("127.0.0.1");
    Listener.Bind();
    Listener.Listen(64);
    const int32_t Port = Listener.GetLocalPort();
    std::atomic<bool> Stop{false};
    std::atomic<int64_t> Received{0};
    std::thread Server([&] {
      while (!Stop) {
        int64_t Handle = -1;
        TBytes Addr;
        if (!Listener.WaitForData(100)) continue;
        try {
          Listener.Accept(Handle, Addr);
        } catch (const std::exception&) {
          continue;
        }
        TSecureSocket S(Listener.CreateAccepted(Handle, Addr).release(), true);
        TTLSHelloExtensions In, Out;
        S.SetOptions(Options(C, ceServer, In, Out));
        try {
          S.SetIsSecure(true);
          TBytes Buf(65536, 0);
          for (;;) {
            const int32_t N = S.ReadNoWait(Buf, 0, int32_t(Buf.size()));
            if (N <= 0) break;
            Received += N;
          }
        } catch (const std::exception&) {
        }
        try {
          S.Close();
        } catch (const std::exception&) {
        }
      }
    });
    double Result = 0;
    if (Bulk) {
      TSecureSocket S(nullptr, std::string(), "127.0.0.1", Port, ivIPv4, false);
      TTLSHelloExtensions In, Out;
      S.SetOptions(Options(C, ceClient, In, Out));
      S.SetIsSecure(true);
      S.Connect();
      const TBytes Data(Piece, 0x5A);
      const double T0 = Now();
      for (int64_t Sent = 0; Sent < BulkBytes; Sent += Piece) S.Write(Data, 0, Piece);
      while (Received < BulkBytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
      Result = double(BulkBytes) / (Now() - T0) / 1e6;
      S.Shutdown();
      S.Close();
    } else {
      int64_t Count = 0;
      const double T0 = Now();
      do {
        TSecureSocket S(nullptr, std::string(), "127.0.0.1", Port, ivIPv4, false);
        TTLSHelloExtensions In, Out;
        S.SetOptions(Options(C, ceClient, In, Out));
        S.SetIsSecure(true);
        S.Connect();
        S.Shutdown();
        S.Close();
        ++Count;
      } while (Now() - T0 < Seconds);
      Result = double(Count) / (Now() - T0);
    }
    Stop = true;
    Server.join();
    return Result;
  }

  // The bulk anchor: openssl's own cipher on 16 KiB records (`openssl
  // speed -evp`), the ceiling a TLS stack's data path can reach.
  static double OpenSslBulk(const TCase& C) { return bench::OpenSslSpeed(C.OpenSslSpeedName, Piece); }

  double OpenSslHandshakes(const TCase& C) {
    const std::string Key = Dir_ + "/" + C.Key;
    const std::string Certs = " -cert " + Key + ".crt -key " + Key + ".key ";
    // s_server in the background on a port that was free a moment ago; the
    // shell reports its process id, and the port is ready once it connects.
    const int Port = FreePort();
    const long Pid = std::atol(Run("openssl s_server -accept 127.0.0.1:" + std::to_string(Port) +
                                   " -quiet" + Certs + C.OpenSslServer +
                                   " >/dev/null 2>&1 & echo $!")
                                   .c_str());
    if (Pid <= 0 || !WaitListening(Port)) return -1;
    double Result = -1;
    const std::string Target = " -connect 127.0.0.1:" + std::to_string(Port) + " ";
    {
      // "N connections in T real seconds" of s_time.
      const std::string Out = Run("openssl s_time -new -time " + std::to_string(int(Seconds)) +
                                  Target + C.OpenSslClient + " 2>/dev/null");
      const size_t At = Out.find("connections in ");
      const size_t Real = Out.find("real seconds", At);
      if (At != std::string::npos && Real != std::string::npos) {
        const double N = std::atof(Out.c_str() + Out.rfind('\n', At) + 1);
        const double T = std::atof(Out.c_str() + At + 15);
        if (T > 0) Result = N / T;
      }
    }
    kill(pid_t(Pid), SIGTERM);
    return Result;
  }

 private:
  TScSecurityOptions Options(const TCase& C, TScSSLConnectionEnd End, TTLSHelloExtensions& In,
                             TTLSHelloExtensions& Out) {
    TScSecurityOptions O;
    O.ConnectionEnd = End;
    O.Protocols = TScSSLProtocols{C.Protocol};
    O.CipherSuites = {C.Suite};
    O.ClientHelloExtensions = &In;
    O.ServerHelloExtensions = &Out;
    O.Timeout = 30000;
    O.TrustServerCertificate = true;
    O.NamedGroups = TScKExNamedGroupTypes{C.Group};
    if (End == ceServer) {
      TScCertificate* Mine = std::string(C.Key) == "rsa" ? RsaCert_.get() : EcCert_.get();
      O.OnCertificateRequest = [Mine](const TScDistinguishedNameList*, TScCertificateList* List) {
        std::unique_ptr<TScCertificate> Copy = CopyCertificateWithKey(*Mine);
        List->Add(Copy, false);
      };
    } else {
      TScSSLSecurityOptions Defaults(&In);
    }
    return O;
  }

  std::string Dir_;
  std::unique_ptr<TScCertificate> RsaCert_, EcCert_;
};

void Report(const char* What, const char* Unit, double Ours, double Theirs) {
  std::printf("%-44s ours %9.1f %s   openssl %9.1f %s   ratio %.2f\n", What, Ours, Unit, Theirs,
              Unit, Theirs > 0 ? Ours / Theirs : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* Filter = argc > 1 ? argv[1] : nullptr;
  StartScTLS();
  const std::string Dir = (std::filesystem::temp_directory_path() / "ax_bench_tls_session").string();
  std::filesystem::create_directories(Dir);
  if (std::system(("cd " + Dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key "
                   "-out rsa.crt -subj /CN=localhost -days 2 2>/dev/null && "
                   "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
                   "-out ec.crt -subj /CN=localhost -days 2 2>/dev/null")
                      .c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  // Our loops pick the suite; openssl is held to the same one.
  const TCase Cases[] = {
      {"TLS 1.3 AES-128-GCM x25519 RSA-2048", spTls13, caAES_128_GCM_SHA256,
       "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -groups X25519",
       "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "aes-128-gcm", "rsa", kex_x25519},
      {"TLS 1.3 AES-128-GCM P-256 ECDSA-P-256", spTls13, caAES_128_GCM_SHA256,
       "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -groups P-256",
       "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "aes-128-gcm", "ec", kex_secp256r1},
      {"TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256", spTls12, caECDHE_RSA_AES_128_GCM_SHA256,
       "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256",
       "aes-128-gcm", "rsa", kex_x25519},
      {"TLS 1.2 ECDHE-ECDSA-AES128-GCM P-256", spTls12, caECDHE_ECDSA_AES_128_GCM_SHA256,
       "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256 -groups P-256",
       "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "aes-128-gcm", "ec", kex_secp256r1},
      {"TLS 1.2 ECDHE-RSA-AES128-SHA256 (CBC)", spTls12, caECDHE_RSA_AES_128_CBC_SHA256,
       "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256",
       "aes-128-cbc-hmac-sha256", "rsa", kex_x25519},
  };
  TBench B(Dir);
  for (const TCase& C : Cases) {
    if (Filter && !std::strstr(C.Name, Filter)) continue;
    // In turns: ours, openssl, ours, openssl; the better of each pair.
    double H[2] = {0, 0}, M[2] = {0, 0};
    for (int Round = 0; Round < 2; ++Round) {
      H[0] = std::max(H[0], B.Ours(C, false));
      H[1] = std::max(H[1], B.OpenSslHandshakes(C));
      M[0] = std::max(M[0], B.Ours(C, true));
      M[1] = std::max(M[1], TBench::OpenSslBulk(C));
    }
    Report((std::string(C.Name) + " handshakes").c_str(), "/s  ", H[0], H[1]);
    Report((std::string(C.Name) + " bulk").c_str(), "MB/s", M[0], M[1]);
  }
  std::filesystem::remove_all(Dir);
  StopScTLS();
  return 0;
}
