// The plain socket between a TCP transport and a data handler: synchronous
// receives, the asynchronous receive loop that reads exactly what the
// handler still needs, and a close that reaches the handler once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/ScConsts.h"
#include "security/base/NetPeer.h"
#include "security/base/ScSSHPacket.h"
#include "security/base/ScVioTcp.h"

namespace {

using namespace ax;
using namespace nettest;
using Clock = std::chrono::steady_clock;

struct Pair {
  Listener L;
  TCRVioTcp V;
  int Peer = -1;
  Pair() : V(nullptr, "", "127.0.0.1", L.Port(), ivIPv4) {
    V.SetReceiveTimeout(5);
    V.Connect();
    Peer = L.Accept();
  }
  ~Pair() { if (Peer >= 0) close(Peer); }
};

struct RecordingHandler : TDataHandler {
  std::mutex M;
  std::vector<int32_t> Seen;  // bytes buffered at each call
  std::atomic<int> Closes{0}, Errors{0};
  int32_t FirstNeed = 0;
  void ProcessData(TDataPacket& D, int32_t& Needed) override {
    std::lock_guard<std::mutex> G(M);
    Seen.push_back(D.Buffered());
    if (Seen.size() == 1 && FirstNeed > 0) {
      Needed = FirstNeed;  // wait for this much more before handing back
      return;
    }
    Needed = 0;
    D.ReadPosition = D.WritePosition;
    D.Compact();
  }
  void HandleError(const std::exception&) override { ++Errors; }
  void HandleClose() override { ++Closes; }
};

TEST(ScPlainSocket, SynchronousReceive) {
  Pair P;
  TPlainSocket Sock(&P.V, nullptr);
  SendAll(P.Peer, B("abcdef"));
  TDataPacket& D = Sock.Receive(6);
  EXPECT_EQ(D.Buffered(), 6);
  EXPECT_EQ(std::string(D.Data.begin() + D.ReadPosition, D.Data.begin() + D.WritePosition), "abcdef");
  // Unread bytes remain: Count 0 hands the buffer back without reading.
  EXPECT_EQ(Sock.Receive(0).Buffered(), 6);
  D.ReadPosition = D.WritePosition;
  SendAll(P.Peer, B("gh"));
  EXPECT_EQ(Sock.Receive(0).Buffered(), 2);
  TBytes Out = B("out");
  Sock.Send(Out, 0, 3);
  EXPECT_EQ(S(ReadN(P.Peer, 3)), "out");
  close(P.Peer);
  P.Peer = -1;
  D.ReadPosition = D.WritePosition;
  try {
    Sock.Receive(1);
    ADD_FAILURE();
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, seSocketClosed);
  }
}

TEST(ScPlainSocket, AsynchronousReceiveReadsExactlyWhatIsNeeded) {
  Pair P;
  RecordingHandler H;
  H.FirstNeed = 100;
  TPlainSocket S(&P.V, &H);
  S.BeginReceive();
  SendAll(P.Peer, B(std::string(10, 'a')));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SendAll(P.Peer, B(std::string(105, 'b')));  // 100 needed, 5 more behind them
  auto End = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard<std::mutex> G(H.M);
      if (H.Seen.size() >= 3 || Clock::now() > End) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> G(H.M);
  ASSERT_GE(H.Seen.size(), 3u);
  EXPECT_EQ(H.Seen[0], 10);
  EXPECT_EQ(H.Seen[1], 110);  // exactly 100 more, not the 5 behind them
  EXPECT_EQ(H.Seen[2], 5);    // those come with the next receive
}

TEST(ScPlainSocket, PeerCloseReachesTheHandlerOnce) {
  Pair P;
  RecordingHandler H;
  int PreviousCalls = 0;
  P.V.SetOnClose(TMethod<void(TObject*)>([&](TObject*) { ++PreviousCalls; }));
  {
    TPlainSocket S(&P.V, &H);
    S.BeginReceive();
    close(P.Peer);
    P.Peer = -1;
    auto End = Clock::now() + std::chrono::seconds(5);
    while (H.Closes == 0 && Clock::now() < End) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(S.GetClosed());
    S.Close();  // a second close does nothing
  }
  EXPECT_EQ(H.Closes, 1);
  EXPECT_EQ(PreviousCalls, 1);
  EXPECT_EQ(H.Errors, 0);
}

TEST(ScIPEndPoint, AddressAndPortOfACopy) {
  Listener L;
  TCRVioTcp V(nullptr, "", "127.0.0.1", L.Port(), ivIPv4);
  V.Connect();
  std::unique_ptr<TAddressRecord> R;
  ASSERT_EQ(ResolveHost("127.0.0.1", ivIPv4, R), 0);
  R->SockAddr[2] = 0x1F;
  R->SockAddr[3] = 0x90;
  TIPEndPoint E(&R->SockAddr);
  EXPECT_EQ(E.GetAddress(), "127.0.0.1");
  EXPECT_EQ(E.GetPort(), 0x901F);  // the field as stored, in network order
  TIPEndPoint None;
  EXPECT_EQ(None.GetAddress(), "");
  EXPECT_EQ(None.GetPort(), 0);
  int Peer = L.Accept();
  if (Peer >= 0) close(Peer);
}

}  // namespace
