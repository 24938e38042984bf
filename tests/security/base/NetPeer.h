// Small peers for the transport tests, written on raw POSIX sockets so that
// they do not share code with what they test: a listener on a free loopback
// port, and a scripted peer thread that reads what it is told to expect and
// answers with fixed bytes. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& S) { return Bytes(S.begin(), S.end()); }
inline std::string S(const Bytes& V) { return std::string(V.begin(), V.end()); }

// A listening socket on 127.0.0.1 or ::1 with a port chosen by the system.
class Listener {
 public:
  explicit Listener(bool V6 = false, int Backlog = 16) : V6_(V6) {
    Fd_ = socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int One = 1;
    setsockopt(Fd_, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
    if (V6) {
      sockaddr_in6 A{};
      A.sin6_family = AF_INET6;
      A.sin6_addr = in6addr_loopback;
      bind(Fd_, reinterpret_cast<sockaddr*>(&A), sizeof(A));
      socklen_t L = sizeof(A);
      getsockname(Fd_, reinterpret_cast<sockaddr*>(&A), &L);
      Port_ = ntohs(A.sin6_port);
    } else {
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(Fd_, reinterpret_cast<sockaddr*>(&A), sizeof(A));
      socklen_t L = sizeof(A);
      getsockname(Fd_, reinterpret_cast<sockaddr*>(&A), &L);
      Port_ = ntohs(A.sin_port);
    }
    listen(Fd_, Backlog);
  }
  ~Listener() { if (Fd_ >= 0) close(Fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int Port() const { return Port_; }
  int Fd() const { return Fd_; }
  std::string Host() const { return V6_ ? "::1" : "127.0.0.1"; }
  // One accepted connection within TimeoutMs, or -1.
  int Accept(int TimeoutMs = 5000) {
    pollfd P{Fd_, POLLIN, 0};
    if (poll(&P, 1, TimeoutMs) <= 0) return -1;
    return accept4(Fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  bool V6_;
  int Fd_ = -1;
  int Port_ = 0;
};

// Reads exactly N bytes within TimeoutMs; fewer when the peer closes or the time runs out.
inline Bytes ReadN(int Fd, size_t N, int TimeoutMs = 5000) {
  Bytes Out;
  auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (Out.size() < N) {
    int Left = int(std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count());
    if (Left <= 0) break;
    pollfd P{Fd, POLLIN, 0};
    if (poll(&P, 1, Left) <= 0) break;
    uint8_t Buf[4096];
    ssize_t R = recv(Fd, Buf, std::min(sizeof(Buf), N - Out.size()), 0);
    if (R <= 0) break;
    Out.insert(Out.end(), Buf, Buf + R);
  }
  return Out;
}

// Reads up to and including the first blank line (CR LF CR LF).
inline std::string ReadHead(int Fd, int TimeoutMs = 5000) {
  std::string H;
  while (H.size() < 65536 && (H.size() < 4 || H.compare(H.size() - 4, 4, "\r\n\r\n") != 0)) {
    Bytes One = ReadN(Fd, 1, TimeoutMs);
    if (One.empty()) break;
    H += char(One[0]);
  }
  return H;
}

inline void SendAll(int Fd, const Bytes& Data) {
  size_t Off = 0;
  while (Off < Data.size()) {
    ssize_t R = send(Fd, Data.data() + Off, Data.size() - Off, MSG_NOSIGNAL);
    if (R <= 0) return;
    Off += size_t(R);
  }
}

// Runs Script on the first accepted connection on its own thread, then
// closes the connection; joined by the destructor.
class ScriptedPeer {
 public:
  ScriptedPeer(Listener& L, std::function<void(int Fd)> Script)
      : Thread_([&L, Script] {
          int Fd = L.Accept();
          if (Fd < 0) return;
          Script(Fd);
          close(Fd);
        }) {}
  ~ScriptedPeer() { Thread_.join(); }

 private:
  std::thread Thread_;
};

// Waits up to TimeoutMs for the peer to close its side.
inline void AwaitClose(int Fd, int TimeoutMs = 5000) {
  while (!ReadN(Fd, 1, TimeoutMs).empty()) {}
}

// ---- Peer programs started by a test ----

// A port that was free a moment ago.
inline int FreePort() {
  Listener L;
  return L.Port();
}

// A blocking connection to Port on 127.0.0.1; -1 when nothing accepts it.
inline int ConnectLoopback(int Port) {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(uint16_t(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0) return Fd;
  close(Fd);
  return -1;
}

inline bool PortAnswers(int Port) {
  const int Fd = ConnectLoopback(Port);
  if (Fd < 0) return false;
  close(Fd);
  return true;
}

inline std::string FindProgram(const std::string& Name) {
  for (const char* Dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"})
    if (access((std::string(Dir) + Name).c_str(), X_OK) == 0) return std::string(Dir) + Name;
  return std::string();
}

// A proxy process in its own process group, stopped (with its children) by
// the destructor.
class ProxyProcess {
 public:
  ProxyProcess(const std::vector<std::string>& Argv, int Port) {
    Pid_ = fork();
    if (Pid_ == 0) {
      setpgid(0, 0);
      int Null = open("/dev/null", O_RDWR);
      dup2(Null, 0);
      dup2(Null, 1);
      dup2(Null, 2);
      std::vector<char*> Args;
      for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
      Args.push_back(nullptr);
      execv(Args[0], Args.data());
      _exit(127);
    }
    if (Pid_ > 0) setpgid(Pid_, Pid_);
    auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < End && Pid_ > 0) {
      if (Exited()) break;
      if (PortAnswers(Port)) {
        // Another program may hold the port: ours then ends at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Ready_ = !Exited();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ProxyProcess() {
    if (Pid_ <= 0) return;
    kill(-Pid_, SIGTERM);
    for (int I = 0; I < 100; ++I) {
      if (waitpid(Pid_, nullptr, WNOHANG) == Pid_) {
        kill(-Pid_, SIGKILL);  // any child left behind
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-Pid_, SIGKILL);
    waitpid(Pid_, nullptr, 0);
  }
  bool Ready() const { return Ready_; }
  // Whether the program has ended (it is then reaped).
  bool Exited() {
    if (Pid_ <= 0) return true;
    if (waitpid(Pid_, nullptr, WNOHANG) != Pid_) return false;
    Pid_ = -1;
    return true;
  }

 private:
  pid_t Pid_ = -1;
  bool Ready_ = false;
};

struct TempDir {
  std::filesystem::path Path;
  TempDir() {
    char T[] = "/tmp/ax-proxy-XXXXXX";
    Path = mkdtemp(T);
  }
  ~TempDir() {
    std::error_code E;
    std::filesystem::remove_all(Path, E);
  }
  std::string Write(const std::string& Name, const std::string& Text) const {
    std::ofstream(Path / Name) << Text;
    return (Path / Name).string();
  }
};

// Starts the program Argv(Port) on a port that was free a moment ago, and
// again on another when the program could not take it (tests run beside
// others that take ports too); Port is the one it got.
inline std::unique_ptr<ProxyProcess> StartOnFreePort(const std::function<std::vector<std::string>(int)>& Argv,
                                                     int& Port) {
  std::unique_ptr<ProxyProcess> P;
  for (int Try = 0; Try < 5; ++Try) {
    Port = FreePort();
    P = std::make_unique<ProxyProcess>(Argv(Port), Port);
    if (P->Ready()) break;
  }
  return P;
}

// The message of the E that Fn raises, "<no exception>" when it raises none
// (other exceptions pass through); Code, when given, receives E's error code.
template <class E>
std::string RaisedMessage(const std::function<void()>& Fn, int32_t* Code = nullptr) {
  try {
    Fn();
  } catch (const E& X) {
    if constexpr (requires { X.ErrorCode; }) {
      if (Code) *Code = X.ErrorCode;
    }
    return X.Message();
  }
  return "<no exception>";
}

}  // namespace nettest

#define REQUIRE_PROGRAM(Var, Name)                                        \
  std::string Var = FindProgram(Name);                                    \
  if (Var.empty()) GTEST_SKIP() << Name << " is not installed (tools/setup.sh installs it)"

