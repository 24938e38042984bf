// Bytes per second over 127.0.0.1: the TCP transport (TCRVioTcp writing with
// Write, reading with ReadNoWait) beside a plain send/recv loop on raw
// sockets, 64 KiB pieces, 1 GiB per run, in turns, three rounds, medians.
// The ratio is the transport's rate over the plain loop's. Then bytes per
// second through a pipe between two threads beside a memcpy loop doing the
// same two copies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "security/base/ScBaseLayer.h"
#include "security/base/ScPipe.h"
#include "security/base/ScVioTcp.h"

using namespace ax;

namespace {

// Each send, Write and pipe step moves at most this many bytes, and every reader buffer has the
// same size, so one recv or ReadNoWait takes at most one piece.
constexpr int32_t kPiece = 65536;
// 2^30 bytes (1 GiB) is 16,384 pieces of 64 KiB per run.
constexpr int64_t kTotal = int64_t(1) << 30;

// A{} leaves sin_port at 0, so bind lets the kernel pick a free loopback port; getsockname reads
// that port back into Port for the client to connect to, and a backlog of one is enough because
// the benchmark makes a single connection.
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

// The reader thread accepts and drains until kTotal bytes arrive or recv returns 0 or an error,
// while this thread sends. The clock starts after connect and stops after join, so the time runs
// until the last byte is read, not merely queued; 1 GiB in 0.5 s gives about 2.15e9 bytes per
// second.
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
    // MSG_NOSIGNAL turns a closed peer into an error return that ends the loop, instead of a
    // SIGPIPE. A send may take less than a piece; Sent counts only what it took.
    ssize_t N = send(Fd, Buf.data(), Buf.size(), MSG_NOSIGNAL);
    if (N <= 0) break;
    Sent += N;
  }
  // The thread is joined before the clock is read, so the time includes the receiver finishing.
  Reader.join();
  double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  close(Fd);
  close(L);
  return double(kTotal) / S;
}

// This run has the same shape as Plain, but through TCRVioTcp: the port comes from GetLocalPort
// after Bind and Listen. The reader waits on the listening object before Accept, then reads
// through the connection that CreateAccepted returns.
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
      // A zero or negative count ends the loop, as recv's does in Plain.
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

// A writer thread pushing 64 KiB pieces through a pipe (GetMemory, copy,
// Advance, Flush) and the reader taking each sequence (ToBytes-free: it
// copies segment by segment into its own buffer, as a parser would).
double PipeRun() {
  constexpr int64_t kPipeTotal = int64_t(1) << 30;
  TScPipe P;
  std::vector<uint8_t> Src(kPiece, 0x5A);
  std::thread Writer([&] {
    for (int64_t Sent = 0; Sent < kPipeTotal; Sent += kPiece) {
      // Per piece, the writer fills the memory that GetMemory hands out, commits it with Advance
      // and publishes it with Flush. Complete after the loop is what ends the reader, which stops
      // only on IsCompleted.
      TScMemoryRef M = P.Writer()->GetMemory(kPiece);
      std::memcpy(M.Ptr(), Src.data(), kPiece);
      P.Writer()->Advance(kPiece);
      P.Writer()->Flush();
    }
    P.Writer()->Complete();
  });
  // Segments longer than 1 MiB are copied in 1 MiB slices over the same bytes; only the cost of
  // copying is measured.
  std::vector<uint8_t> Dst(1 << 20);
  int64_t Got = 0;
  auto T0 = std::chrono::steady_clock::now();
  for (;;) {
    TScReadResult R = P.Reader()->Read();
    if (R.Buffer) {
      TScSequencePosition It = R.Buffer->GetStart();
      TScMemoryRef M;
      while (R.Buffer->TryGet(It, M)) {
        for (int32_t Off = 0; Off < M.Length;) {
          int32_t N = std::min<int32_t>(M.Length - Off, int32_t(Dst.size()));
          std::memcpy(Dst.data(), M.Ptr() + Off, size_t(N));
          Off += N;
        }
        Got += M.Length;
      }
      // Advancing to GetEnd consumes everything just read, so the next Read returns only new data.
      P.Reader()->AdvanceTo(R.Buffer->GetEnd());
    } else {
      P.Reader()->AdvanceTo(TScSequencePosition());
    }
    // The check comes after the copy, so a last buffer that arrives together with IsCompleted is
    // still counted in Got.
    if (R.IsCompleted) break;
  }
  Writer.join();
  double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  return double(Got) / S;
}

// The same bytes copied twice with memcpy (into the pipe and out of it).
double MemcpyRun() {
  constexpr int64_t kPipeTotal = int64_t(1) << 30;
  std::vector<uint8_t> Src(kPiece, 0x5A), Mid(kPiece), Dst(kPiece);
  auto T0 = std::chrono::steady_clock::now();
  for (int64_t Done = 0; Done < kPipeTotal; Done += kPiece) {
    std::memcpy(Mid.data(), Src.data(), kPiece);
    std::memcpy(Dst.data(), Mid.data(), kPiece);
    // The empty asm takes Dst's address with a memory clobber, so the compiler must treat the
    // copies as observed and cannot drop them.
    asm volatile("" : : "r"(Dst.data()) : "memory");
  }
  double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  return double(kPipeTotal) / S;
}

// V is taken by value so the sort leaves the caller's vector alone; with three results, index 1 is
// the median.
double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

}  // namespace

int main() {
  // The transports and the pipe run between StartScBase and StopScBase.
  StartScBase();
  std::vector<double> P, T;
  // Plain and Transport alternate within each round, so a change in machine load reaches both.
  for (int Round = 0; Round < 3; ++Round) {
    P.push_back(Plain());
    T.push_back(Transport());
  }
  std::vector<double> PP, MC;
  for (int Round = 0; Round < 3; ++Round) {
    MC.push_back(MemcpyRun());
    PP.push_back(PipeRun());
  }
  double MP = Median(P), MT = Median(T);
  std::printf("TCP over 127.0.0.1, %d-byte pieces, %lld MiB per run, medians of 3\n", kPiece,
              static_cast<long long>(kTotal >> 20));
  std::printf("  plain send/recv loop   %10.1f MB/s\n", MP / 1e6);
  // A ratio above 1 means the transport moved more bytes per second than the plain loop.
  std::printf("  TCRVioTcp transport    %10.1f MB/s   ratio %.2f\n", MT / 1e6, MT / MP);
  double MM = Median(MC), MPP = Median(PP);
  std::printf("Pipe, one writer and one reader thread, %d-byte pieces, 1024 MiB, medians of 3\n", kPiece);
  std::printf("  memcpy loop (two copies) %8.1f MB/s\n", MM / 1e6);
  std::printf("  TScPipe                  %8.1f MB/s   ratio %.2f\n", MPP / 1e6, MPP / MM);
  StopScBase();
  return 0;
}
