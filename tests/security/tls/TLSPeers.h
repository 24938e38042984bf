// Test plumbing for handshakes: certificates made by openssl, an openssl
// s_server started on a free loopback port, a TCP socket, and a controller
// wired to that socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/tls/ScLayers.h"

namespace tlstest {

using namespace ax;

// A key and a certificate for "localhost" in Dir (rsa, rsapss, p256, p384 or
// ed25519),
// issued by the test root "ca" of the same folder, made on first use.
inline bool MakeCertificate(const std::string& Dir, const std::string& Kind) {
  const std::string In = "cd " + Dir + " && ";
  if (!std::filesystem::exists(Dir + "/ca.crt") &&
      !testtools::RunCommand(In + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key "
                                  "-out ca.crt -subj '/CN=Test Root' -days 2 2>/dev/null")
           .Ok())
    return false;
  std::string KeyGen;
  if (Kind == "rsa")
    KeyGen = "-newkey rsa:2048";
  else if (Kind == "rsapss")  // an RSASSA-PSS key bound to SHA-256, MGF1 with SHA-256, salt 32
    KeyGen = "-newkey rsa-pss -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256 "
             "-pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32";
  else if (Kind == "p256")
    KeyGen = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  else if (Kind == "ed25519")
    KeyGen = "-newkey ed25519";
  else
    KeyGen = "-newkey ec -pkeyopt ec_paramgen_curve:P-384";
  return testtools::RunCommand(
             In + "printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' > " + Kind +
             ".ext && openssl req -new " + KeyGen + " -nodes -keyout " + Kind + ".key -out " +
             Kind + ".csr -subj /CN=localhost 2>/dev/null && openssl x509 -req -in " + Kind +
             ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile " + Kind +
             ".ext -out " + Kind + ".crt 2>/dev/null")
      .Ok();
}

inline std::unique_ptr<TScCertificate> LoadCertificate(const std::string& Dir,
                                                       const std::string& Kind,
                                                       bool WithKey) {
  auto C = std::make_unique<TScCertificate>();
  C->ImportFromFile(Dir + "/" + Kind + ".crt");
  if (WithKey) C->GetKey()->ImportFromFile(Dir + "/" + Kind + ".key");
  return C;
}

// A child process whose standard output and error the test reads (openssl
// s_server, gnutls-serv), ended by its process id at destruction.
class TPeerProcess {
 public:
  explicit TPeerProcess(const std::string& Command) {
    int Fds[2];
    if (pipe(Fds) != 0) return;
    Pid_ = fork();
    if (Pid_ == 0) {
      dup2(Fds[1], 1);
      dup2(Fds[1], 2);
      close(Fds[0]);
      close(Fds[1]);
      execl("/bin/sh", "sh", "-c", ("exec timeout 60 " + Command).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(Fds[1]);
    Pipe_ = fdopen(Fds[0], "r");
  }
  ~TPeerProcess() {
    if (Pid_ > 0) {
      kill(Pid_, SIGTERM);
      waitpid(Pid_, nullptr, 0);
    }
    if (Pipe_) fclose(Pipe_);
  }
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;
  // Reads lines until one contains Text; false at the end of the output.
  bool WaitFor(const std::string& Text) {
    char Line[4096];
    while (Pipe_ && fgets(Line, sizeof Line, Pipe_)) {
      Output += Line;
      if (std::string(Line).find(Text) != std::string::npos) return true;
    }
    return false;
  }
  // What the process wrote until it ended (it is asked to end first).
  std::string ReadAll() {
    if (Pid_ > 0) kill(Pid_, SIGTERM);
    char Line[4096];
    while (Pipe_ && fgets(Line, sizeof Line, Pipe_)) Output += Line;
    return Output;
  }
  std::string Output;

 private:
  pid_t Pid_ = -1;
  FILE* Pipe_ = nullptr;
};

// A loopback port nobody holds at this moment (the system picks it).
inline int PickFreePort() {
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int Port = 0;
  if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
    socklen_t L = sizeof A;
    getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
  }
  close(S);
  return Port;
}

// The same, under the name earlier tests use.
inline int FreePort() { return PickFreePort(); }

// openssl s_server on a port the system chooses ("-accept 127.0.0.1:0"),
// read back from its "ACCEPT 127.0.0.1:<port>" line; null when it did not start.
inline std::unique_ptr<TPeerProcess> StartOpenSSLServer(const std::string& Args, int& Port) {
  auto P = std::make_unique<TPeerProcess>("openssl s_server -accept 127.0.0.1:0 " + Args);
  if (!P->WaitFor("ACCEPT")) return nullptr;
  const size_t Colon = P->Output.rfind(':');
  Port = Colon == std::string::npos ? 0 : std::atoi(P->Output.c_str() + Colon + 1);
  return Port > 0 ? std::move(P) : nullptr;
}

// gnutls-serv cannot report a port of its choosing: a free one is picked
// and the start is tried again when another process took it meanwhile.
inline std::unique_ptr<TPeerProcess> StartGnuTLSServer(const std::string& Args, int& Port) {
  for (int Try = 0; Try < 5; ++Try) {
    Port = PickFreePort();
    auto P = std::make_unique<TPeerProcess>("gnutls-serv -p " + std::to_string(Port) + " " + Args);
    if (P->WaitFor("listening") && P->Output.find("done") != std::string::npos) return P;
  }
  return nullptr;
}

inline int ConnectLoopback(int Port) {
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(uint16_t(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int Try = 0; Try < 50; ++Try) {
    if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) return S;
    usleep(100000);
  }
  close(S);
  return -1;
}

// openssl s_server taking its commands ("c" asks for the client's
// certificate, "R" for a new handshake, any other line is sent) from a
// named pipe in Dir that the test writes into.
class TCommandedServer {
 public:
  TCommandedServer(const std::string& Dir, const std::string& Args) : Fifo_(Dir + "/commands") {
    unlink(Fifo_.c_str());
    if (mkfifo(Fifo_.c_str(), 0600) != 0) return;
    // Opened for reading and writing, the pipe neither blocks the start nor
    // ends the server's input when the test's writer closes it.
    Peer = StartOpenSSLServer(Args + " 0<>" + Fifo_, Port);
    if (Peer) In_ = open(Fifo_.c_str(), O_WRONLY | O_NONBLOCK);
  }
  ~TCommandedServer() {
    if (In_ >= 0) close(In_);
    unlink(Fifo_.c_str());
  }
  TCommandedServer(const TCommandedServer&) = delete;
  TCommandedServer& operator=(const TCommandedServer&) = delete;
  bool Started() const { return Peer && In_ >= 0; }
  // A connection to the server whose reads give up after Seconds; -1 when
  // none could be made.
  int Connect(int Seconds) const {
    const int S = ConnectLoopback(Port);
    const timeval Limit{Seconds, 0};
    if (S >= 0) setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    return S;
  }
  // One command; s_server takes what one read of its input brings as one
  // command, so the next may follow only once this one shows its effect.
  bool Command(const std::string& Text) {
    return write(In_, Text.data(), Text.size()) == ssize_t(Text.size());
  }
  std::unique_ptr<TPeerProcess> Peer;
  int Port = 0;

 private:
  std::string Fifo_;
  int In_ = -1;
};

inline int ListenLoopback(int& Port) {
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  int One = 1;
  setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = 0;
  if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(S, 4) != 0) {
    close(S);
    return -1;
  }
  socklen_t L = sizeof A;
  getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  Port = ntohs(A.sin_port);
  return S;
}

// Wires the controller's callbacks to a connected socket.
inline void WireSocket(TSecureController& C, int Socket) {
  C.OnSend = [Socket](const uint8_t* B, int32_t N) {
    for (int32_t Done = 0; Done < N;) {
      const ssize_t W = send(Socket, B + Done, size_t(N - Done), MSG_NOSIGNAL);
      if (W <= 0) throw EScError(seConnectionClosed);
      Done += int32_t(W);
    }
  };
  C.OnReceive = [Socket](uint8_t* B, int32_t N) { return int32_t(recv(Socket, B, size_t(N), 0)); };
}

// Options of a client that trusts the certificate CA.
inline void ClientOptions(TScSecurityOptions& O, TTLSHelloExtensions& Hello,
                          TTLSHelloExtensions& ServerHello, TScSSLProtocols Protocols,
                          TScSSLCipherAlgorithmArray Suites) {
  O.ConnectionEnd = ceClient;
  O.Protocols = Protocols;
  O.CipherSuites = std::move(Suites);
  O.ClientHelloExtensions = &Hello;
  O.ServerHelloExtensions = &ServerHello;
  O.Timeout = 10000;
}

inline std::string ReceiveLine(TSecureController& C) {
  std::string Text;
  uint8_t Buf[4096];
  while (Text.find('\n') == std::string::npos) {
    const int32_t N = C.Receive(Buf, sizeof Buf);
    if (N <= 0) break;
    Text.append(reinterpret_cast<char*>(Buf), size_t(N));
  }
  return Text;
}

// A client whose certificate (Kind, signed by the CA in Dir) answers the
// peer's CertificateRequest. When its key can make a scheme the request
// names (Fits) it signs, sends Line and reads Answer back. Otherwise it
// presents no certificate (an empty Certificate and no CertificateVerify):
// a peer that only asks for one goes on all the same, one that requires it
// (Required) ends the handshake with its own fatal alert. Socket is the
// peer's.
inline void ExchangeWithClientCertificate(TPeerProcess& Peer, int Socket, const std::string& Dir,
                                          const std::string& Kind, TScCertificate* Trusted,
                                          TScSSLCipherAlgorithmArray Suites, const std::string& Line,
                                          const std::string& Answer, bool Fits, bool Required) {
  TScSecurityOptions O;
  TTLSHelloExtensions Hello, ServerHello;
  ClientOptions(O, Hello, ServerHello, TScSSLProtocols{spTls12, spTls13}, std::move(Suites));
  O.CACertificate = Trusted;
  O.OnCertificateRequest = [Dir, Kind](const TScDistinguishedNameList*, TScCertificateList* L) {
    auto C = LoadCertificate(Dir, Kind, true);
    L->Add(C);
  };
  const bool Refused = !Fits && Required;
  TSecureController Client(O);
  WireSocket(Client, Socket);
  try {
    Client.Negotiate();
    Client.Send(reinterpret_cast<const uint8_t*>(Line.data()), int32_t(Line.size()));
    EXPECT_EQ(ReceiveLine(Client), Answer);
    Client.Shutdown();
    EXPECT_FALSE(Refused) << "the peer took a certificate it requires from a client that had none to give";
  } catch (const EScError& E) {
    EXPECT_TRUE(Refused) << E.what() << "\n" << Peer.ReadAll();
    // In TLS 1.3 the peer's alert follows the client's Finished: the client
    // may be writing when the peer sends it and closes, and meet the closed
    // connection before it reads the alert.
    EXPECT_TRUE(E.ErrorCode == seFailureAlert || E.ErrorCode == seConnectionClosed)
        << E.what() << "\n" << Peer.ReadAll();
  } catch (const std::exception& E) {
    ADD_FAILURE() << E.what() << "\n" << Peer.ReadAll();
  }
}

}  // namespace tlstest
