// Whole TLS sessions over loopback TCP: handshakes per second and bulk
// application data in MB/s, our client against our server beside openssl's
// client against openssl's server, both measured in the same run (in turns)
// and printed with their ratio.
//
// Handshakes: a fresh connection and a full handshake each (no resumption),
// closed after it, with an RSA-2048 or an ECDSA P-256 server certificate and
// a single key-exchange group on both sides; ours in one process (the server
// on a thread), openssl's with `openssl s_time -new` against `openssl
// s_server`. Both pairs are measured the same two ways: per second of
// processor time spent by both ends together (user and system; ours from this
// process, openssl's from s_time as a child and s_server through
// /proc/<pid>/stat), which a busy machine hardly disturbs, and per second of
// wall-clock time. The figure s_time prints itself counts its own user time
// only (the client's share of the work, without the server's), so it is not
// used. Bulk: 256 MB sent from our client to our server through secure
// sockets, beside `openssl speed -evp` for the suite's cipher on 16 KiB
// records (openssl's data path without the socket: the ceiling, so the ratio
// understates ours).
//
// Under ACCESS_CPU_NO_AVX512=1 both sides run as on a processor without
// AVX-512 (see WithholdAvx512FromOpenSsl). The head of the output names the
// instructions our side's paths take.
//
// bench_tls_session [filter]: only the cases whose name contains filter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "CodePaths.h"
#include "OpenSslSpeed.h"
#include "crypto/CRCipher.h"
#include "crypto/CRHash.h"
#include "crypto/CRMontgomery.h"
#include "crypto/CryptoLayer.h"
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

// Processor time (user and system) of this process, all its threads.
double ProcessCpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  return double(U.ru_utime.tv_sec + U.ru_stime.tv_sec) + double(U.ru_utime.tv_usec + U.ru_stime.tv_usec) * 1e-6;
}

// Processor time (user and system) of the children that have ended.
double ChildrenCpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_CHILDREN, &U);
  return double(U.ru_utime.tv_sec + U.ru_stime.tv_sec) + double(U.ru_utime.tv_usec + U.ru_stime.tv_usec) * 1e-6;
}

// Processor time (user and system) of another running process, from fields
// 14 and 15 of /proc/<pid>/stat (after the command name, which may hold
// spaces and ends at the last ')'); negative when it cannot be read.
double OtherProcessCpuSeconds(long Pid) {
  FILE* F = std::fopen(("/proc/" + std::to_string(Pid) + "/stat").c_str(), "r");
  if (!F) return -1;
  char Buf[1024];
  const size_t N = std::fread(Buf, 1, sizeof Buf - 1, F);
  std::fclose(F);
  Buf[N] = 0;
  const char* P = std::strrchr(Buf, ')');
  if (!P) return -1;
  unsigned long long UTime = 0, STime = 0;
  // Field 3 (the state) follows ") "; skip fields 3 to 13.
  if (std::sscanf(P + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &UTime, &STime) != 2)
    return -1;
  return double(UTime + STime) / double(sysconf(_SC_CLK_TCK));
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

// Handshakes per second of both ends' processor time and of wall-clock
// time; negative when not measured.
struct THandshakeRate {
  double Cpu = -1;
  double Wall = -1;
};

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

  // The paths our side of the cases takes: the RSA key's primes (the
  // private operation), the P-256 field, the record ciphers, the
  // transcript and key-schedule digest.
  void PrintPaths() {
    auto Gcm = MakeRef<TCipher_Rijndael>(), Cbc = MakeRef<TCipher_Rijndael>();
    Gcm->SetMode(cmGCM);
    Cbc->SetMode(cmCBC);
    Gcm->SetKey(TBytes(16, 0x24));  // the path is chosen with the key
    Cbc->SetKey(TBytes(16, 0x24));
    std::printf("# our paths: RSA-2048 %s, P-256 %s, AES-128-GCM %s, AES-128-CBC %s, SHA-256 %s\n",
                TMontgomeryModulus(RsaCert_->GetKey()->RSAData().P).CodePath(), bench::PrimeCurvePath(256),
                Gcm->CodePath(cmGCM), Cbc->CodePath(cmCBC), Sha256CodePath());
  }

  // Handshakes of our client with our server: per second of both ends'
  // processor time and per second of wall-clock time.
  THandshakeRate OursHandshakes(const TCase& C) {
    THandshakeRate Rate;
    WithOurServer(C, [&](int32_t Port, const std::atomic<int64_t>&) {
      int64_t Count = 0;
      const double T0 = Now(), Cpu0 = ProcessCpuSeconds();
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
      const double Cpu = ProcessCpuSeconds() - Cpu0, Wall = Now() - T0;
      Rate.Cpu = Cpu > 0 ? double(Count) / Cpu : -1;
      Rate.Wall = double(Count) / Wall;
    });
    return Rate;
  }

  // MB/s from our client to our server.
  double OursBulk(const TCase& C) {
    double Result = 0;
    WithOurServer(C, [&](int32_t Port, const std::atomic<int64_t>& Received) {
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
    });
    return Result;
  }

  // The bulk anchor: openssl's own cipher on 16 KiB records (`openssl
  // speed -evp`), the ceiling a TLS stack's data path can reach.
  static double OpenSslBulk(const TCase& C) { return bench::OpenSslSpeed(C.OpenSslSpeedName, Piece); }

  THandshakeRate OpenSslHandshakes(const TCase& C) {
    THandshakeRate Rate;
    const std::string Key = Dir_ + "/" + C.Key;
    const std::string Certs = " -cert " + Key + ".crt -key " + Key + ".key ";
    // s_server in the background on a port that was free a moment ago; the
    // shell reports its process id, and the port is ready once it connects.
    const int Port = FreePort();
    const long Pid = std::atol(Run("openssl s_server -accept 127.0.0.1:" + std::to_string(Port) +
                                   " -quiet" + Certs + C.OpenSslServer +
                                   " >/dev/null 2>&1 & echo $!")
                                   .c_str());
    if (Pid <= 0 || !WaitListening(Port)) return Rate;
    const std::string Target = " -connect 127.0.0.1:" + std::to_string(Port) + " ";
    const double Server0 = OtherProcessCpuSeconds(Pid), Client0 = ChildrenCpuSeconds(), T0 = Now();
    // Our client trusts the server's certificate without looking for its
    // issuer; openssl's is kept from searching the system's trust store
    // (a directory of some hundred files) for it on every connection.
    const std::string Out = Run("openssl s_time -new -no-CAfile -no-CApath -no-CAstore -time " +
                                std::to_string(int(Seconds)) + Target + C.OpenSslClient + " 2>/dev/null");
    const double Wall = Now() - T0, Client = ChildrenCpuSeconds() - Client0;
    const double Server = OtherProcessCpuSeconds(Pid) - Server0;
    kill(pid_t(Pid), SIGTERM);
    // The count of "N connections in T real seconds" (T is whole seconds).
    const size_t Real = Out.find("real seconds");
    const size_t Line = Real == std::string::npos ? Real : Out.rfind('\n', Real);
    if (Real == std::string::npos) return Rate;
    const double N = std::atof(Out.c_str() + (Line == std::string::npos ? 0 : Line + 1));
    if (N <= 0) return Rate;
    if (Server0 >= 0 && Server >= 0 && Client + Server > 0) Rate.Cpu = N / (Client + Server);
    Rate.Wall = N / Wall;
    return Rate;
  }

 private:
  // Our server on a thread, accepting connections until Body (given the
  // port and the count of application bytes received) returns; each
  // connection handshakes, then reads until the client closes.
  void WithOurServer(const TCase& C,
                     const std::function<void(int32_t, const std::atomic<int64_t>&)>& Body) {
    TCRVioTcp Listener(nullptr, std::string(), "127.0.0.1", 0, ivIPv4);
    Listener.SetBindAddress("127.0.0.1");
    Listener.Bind();
    Listener.Listen(64);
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
    Body(Listener.GetLocalPort(), Received);
    Stop = true;
    Server.join();
  }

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
  std::printf("%-48s ours %9.1f %s   openssl %9.1f %s   ratio %.2f\n", What, Ours, Unit, Theirs,
              Unit, Theirs > 0 ? Ours / Theirs : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* Filter = argc > 1 ? argv[1] : nullptr;
  bench::WithholdAvx512FromOpenSsl(CpuAvx512Withheld());
  StartScTLS();
  std::printf("# handshakes per second of both ends' processor time (/cpu s) and of wall-clock time (/s)%s\n",
              CpuAvx512Withheld() ? "; AVX-512 withheld from both sides" : "");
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
  // Our loops pick the suite; openssl is held to the same one, and its
  // server, like ours, issues no session ticket (a ticket costs a sealing
  // and a record that a handshake without resumption has no use for).
  const TCase Cases[] = {
      {"TLS 1.3 AES-128-GCM x25519 RSA-2048", spTls13, caAES_128_GCM_SHA256,
       "-tls1_3 -num_tickets 0 -ciphersuites TLS_AES_128_GCM_SHA256 -groups X25519",
       "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "aes-128-gcm", "rsa", kex_x25519},
      {"TLS 1.3 AES-128-GCM P-256 ECDSA-P-256", spTls13, caAES_128_GCM_SHA256,
       "-tls1_3 -num_tickets 0 -ciphersuites TLS_AES_128_GCM_SHA256 -groups P-256",
       "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "aes-128-gcm", "ec", kex_secp256r1},
      {"TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256", spTls12, caECDHE_RSA_AES_128_GCM_SHA256,
       "-tls1_2 -no_ticket -cipher ECDHE-RSA-AES128-GCM-SHA256", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256",
       "aes-128-gcm", "rsa", kex_x25519},
      {"TLS 1.2 ECDHE-ECDSA-AES128-GCM P-256", spTls12, caECDHE_ECDSA_AES_128_GCM_SHA256,
       "-tls1_2 -no_ticket -cipher ECDHE-ECDSA-AES128-GCM-SHA256 -groups P-256",
       "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "aes-128-gcm", "ec", kex_secp256r1},
      {"TLS 1.2 ECDHE-RSA-AES128-SHA256 (CBC)", spTls12, caECDHE_RSA_AES_128_CBC_SHA256,
       "-tls1_2 -no_ticket -cipher ECDHE-RSA-AES128-SHA256", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256",
       "aes-128-cbc-hmac-sha256", "rsa", kex_x25519},
  };
  TBench B(Dir);
  B.PrintPaths();
  // `openssl speed` pins this thread to one core (OpenSslSpeed.h); our
  // client and the server thread it starts keep the cores they had.
  cpu_set_t Cores;
  const bool HaveCores = sched_getaffinity(0, sizeof Cores, &Cores) == 0;
  for (const TCase& C : Cases) {
    if (Filter && !std::strstr(C.Name, Filter)) continue;
    // In turns: ours, openssl, ours, openssl; the better of each pair.
    THandshakeRate H[2];
    double M[2] = {0, 0};
    for (int Round = 0; Round < 2; ++Round) {
      const THandshakeRate Ours = B.OursHandshakes(C), Theirs = B.OpenSslHandshakes(C);
      H[0].Cpu = std::max(H[0].Cpu, Ours.Cpu);
      H[0].Wall = std::max(H[0].Wall, Ours.Wall);
      H[1].Cpu = std::max(H[1].Cpu, Theirs.Cpu);
      H[1].Wall = std::max(H[1].Wall, Theirs.Wall);
      M[0] = std::max(M[0], B.OursBulk(C));
      M[1] = std::max(M[1], TBench::OpenSslBulk(C));
      if (HaveCores) sched_setaffinity(0, sizeof Cores, &Cores);
    }
    Report((std::string(C.Name) + " handshakes").c_str(), "/cpu s", H[0].Cpu, H[1].Cpu);
    Report((std::string(C.Name) + " handshakes").c_str(), "/s    ", H[0].Wall, H[1].Wall);
    Report((std::string(C.Name) + " bulk").c_str(), "MB/s  ", M[0], M[1]);
  }
  std::filesystem::remove_all(Dir);
  StopScTLS();
  return 0;
}
