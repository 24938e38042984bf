// Bytes per second over 127.0.0.1: the TCP transport (TCRVioTcp writing with
// Write, reading with ReadNoWait) beside a plain send/recv loop on raw
// sockets, 64 KiB pieces, 1 GiB per run, in turns, three rounds, medians.
// The ratio is the transport's rate over the plain loop's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "security/base/ScBaseLayer.h"
#include "security/base/ScVioTcp.h"

using namespace ax;

namespace {

constexpr int32_t kPiece = 65536;
constexpr int64_t kTotal = int64_t(1) << 30;

int RawListener(int& Port) {
  int L = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(L, reinterpret_cast<sockaddr*>(&A), sizeof(A));
  socklen_t Len = sizeof(A);
  getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len);
  Port = ntohs(A.sin_port);
  listen(L, 1);
  return L;
}

double Plain() {
  int Port;
  int L = RawListener(Port);
  std::thread Reader([&] {
    int Fd = accept(L, nullptr, nullptr);
    std::vector<uint8_t> Buf(kPiece);
    int64_t Got = 0;
    while (Got < kTotal) {
      ssize_t N = recv(Fd, Buf.data(), Buf.size(), 0);
      if (N <= 0) break;
      Got += N;
    }
    close(Fd);
  });
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(uint16_t(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A));
  int One = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
  std::vector<uint8_t> Buf(kPiece, 0x5A);
  auto T0 = std::chrono::steady_clock::now();
  int64_t Sent = 0;
  while (Sent < kTotal) {
    ssize_t N = send(Fd, Buf.data(), Buf.size(), MSG_NOSIGNAL);
    if (N <= 0) break;
    Sent += N;
  }
  Reader.join();
  double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  close(Fd);
  close(L);
  return double(kTotal) / S;
}

double Transport() {
  TCRVioTcp Server(nullptr, "", "", 0, ivIPv4);
  Server.SetBindAddress("127.0.0.1");
  Server.Bind();
  Server.Listen(1);
  int32_t Port = Server.GetLocalPort();
  std::thread Reader([&] {
    Server.WaitForData(-1);
    int64_t H;
    TBytes Addr;
    Server.Accept(H, Addr);
    auto Conn = Server.CreateAccepted(H, std::move(Addr));
    TBytes Buf(kPiece);
    int64_t Got = 0;
    while (Got < kTotal) {
      int32_t N = Conn->ReadNoWait(Buf, 0, kPiece);
      if (N <= 0) break;
      Got += N;
    }
  });
  TCRVioTcp Client(nullptr, "", "127.0.0.1", Port, ivIPv4);
  Client.Connect();
  TBytes Buf(kPiece, 0x5A);
  auto T0 = std::chrono::steady_clock::now();
  int64_t Sent = 0;
  while (Sent < kTotal) {
    int32_t N = Client.Write(Buf, 0, kPiece);
    if (N <= 0) break;
    Sent += N;
  }
  Reader.join();
  double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  return double(kTotal) / S;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

}  // namespace

int main() {
  StartScBase();
  std::vector<double> P, T;
  for (int Round = 0; Round < 3; ++Round) {
    P.push_back(Plain());
    T.push_back(Transport());
  }
  double MP = Median(P), MT = Median(T);
  std::printf("TCP over 127.0.0.1, %d-byte pieces, %lld MiB per run, medians of 3\n", kPiece,
              static_cast<long long>(kTotal >> 20));
  std::printf("  plain send/recv loop   %10.1f MB/s\n", MP / 1e6);
  std::printf("  TCRVioTcp transport    %10.1f MB/s   ratio %.2f\n", MT / 1e6, MT / MP);
  StopScBase();
  return 0;
}
