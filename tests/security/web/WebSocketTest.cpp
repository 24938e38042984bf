// The WebSocket client: the frame format, the RFC 6455 accept vector, echo
// sessions against python3-websockets (tests/security/web/ws_peer.py), and
// scripted raw servers that send frames no sound server sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "WsPeerTestTools.h"
#include "common/Samples.h"
#include "common/TestTools.h"
#include "security/base/NetPeer.h"
#include "security/web/ScWebSocketClient.h"

namespace {

using namespace ax;
using namespace nettest;

// ---- Frames ----------------------------------------------------------------

TEST(WebSocketFrames, LengthFormsAndMasking) {
  TScWebSocketClient C;
  struct Case {
    int32_t Count;
    int32_t Header;  // bytes before the mask key
  } Cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  TBytes Key1;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Count);
    TBytes Data(size_t(K.Count));
    for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 31 + 7);
    const TBytes& F = C.BuildFrame(Data.data(), K.Count, ftBinary, true);
    ASSERT_EQ(C.SendCount(), K.Header + 4 + K.Count);
    EXPECT_EQ(F[0], 0x82);  // final, binary, reserved bits clear
    EXPECT_EQ(F[1] & 0x80, 0x80);
    uint64_t Len = F[1] & 0x7F;
    if (K.Header == 4) Len = (uint64_t(F[2]) << 8) | F[3];
    if (K.Header == 10) {
      EXPECT_EQ(F[1] & 0x7F, 127);
      EXPECT_EQ(F[2] | F[3] | F[4] | F[5], 0);
      Len = 0;
      for (int I = 2; I < 10; ++I) Len = (Len << 8) | F[size_t(I)];
    }
    EXPECT_EQ(Len, uint64_t(K.Count));
    const uint8_t* Mask = &F[size_t(K.Header)];
    for (int32_t I = 0; I < K.Count; ++I)
      ASSERT_EQ(uint8_t(F[size_t(K.Header + 4 + I)] ^ Mask[I & 3]), Data[size_t(I)]) << I;
    TBytes Key(Mask, Mask + 4);
    EXPECT_NE(Key, Key1);  // a fresh key per frame
    Key1 = Key;
  }
  const TBytes& P = C.BuildFrame(nullptr, 0, ftPing, true);
  EXPECT_EQ(P[0], 0x89);
  C.BuildFrame(nullptr, 0, ftText, false);
  EXPECT_EQ(C.BuildFrame(nullptr, 0, ftText, false)[0], 0x01);
}

TEST(WebSocketFrames, AcceptVectorAndTables) {
  // The example handshake of RFC 6455 section 1.3.
  EXPECT_EQ(WebSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(CloseStatusFromCode(4000), csUnknown);
  EXPECT_EQ(CloseStatusFromCode(1015), csTLSHandshakeError);
  EXPECT_EQ(CloseStatusCode(csMessageTooBig), 1009);
  for (uint8_t Op : {3, 7, 11, 15})
    EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { FrameTypeFromOpcode(Op); }),
              "Protocol error: frame type is invalid");
  EXPECT_EQ(FrameTypeFromOpcode(10), ftPong);
}

TEST(WebSocketFrames, CallsOnAClosedClientAreRefused) {
  TScWebSocketClient C("ws://127.0.0.1:1/");
  const std::string Closed = "The operation is not allowed when the client is closed";
  TBytes B{'x'};
  TScWebSocketMessageType T;
  bool End;
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Send(B, 0, 1, mtText); }), Closed);
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Send(B, 0, 1, mtClose); }),
            "Use the Close method to send the close message");
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Close(); }), Closed);
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Receive(B, 0, 1, T, End); }), Closed);
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Ping(); }), Closed);
  C.Abort();  // nothing to abort
  EXPECT_EQ(C.State(), sClosed);
}

TEST(WebSocketFrames, OptionsRefuseChangesWhileOpenAndScaleTimeouts) {
  TScWebSocketClient C;
  C.Options()->SetReadWriteTimeout(-5);
  EXPECT_EQ(C.Options()->TimeoutMs(), -1);
  C.Options()->SetReadWriteTimeout(3000000);
  EXPECT_EQ(C.Options()->TimeoutMs(), 2147483647);
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Connect(); }), "The RequestUri cannot be empty");
  EXPECT_EQ(C.State(), sClosed);
}

// ---- Against python3-websockets -----------------------------------------------

class WsPeer : public webtest::TWsPeerTest {};

std::string ReceiveText(TScWebSocketClient& C, TScWebSocketMessageType* Type = nullptr) {
  TBytes Data;
  TScWebSocketMessageType T;
  C.Receive(Data, 5000, T);
  if (Type) *Type = T;
  return std::string(Data.begin(), Data.end());
}

// Receives the peer's close message and waits until the client has closed,
// looking as often as it can: a caller acts on the closed state at once.
void ReceiveCloseAndAwaitClosed(TScWebSocketClient& C) {
  TScWebSocketMessageType T;
  ReceiveText(C, &T);
  EXPECT_EQ(T, mtClose);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (C.State() != sClosed && std::chrono::steady_clock::now() < Deadline) std::this_thread::yield();
}

TEST_F(WsPeer, EchoTextBinaryAndLargeMessages) {
  TScWebSocketClient C(Url("/echo"));
  C.SetEventsCallMode(ecDirectly);
  C.Connect();
  EXPECT_EQ(C.State(), sOpen);
  C.Send("héllo wörld");
  TScWebSocketMessageType T;
  EXPECT_EQ(ReceiveText(C, &T), "héllo wörld");
  EXPECT_EQ(T, mtText);
  TBytes Big(200000);
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = uint8_t(I % 251);
  C.Send(Big, 0, int32_t(Big.size()), mtBinary);
  TBytes Back;
  C.Receive(Back, 5000, T);
  EXPECT_EQ(T, mtBinary);
  EXPECT_EQ(Back, Big);
  // An empty binary message.
  C.Send(TBytes(), 0, 0, mtBinary);
  C.Receive(Back, 5000, T);
  EXPECT_TRUE(Back.empty());
  C.Close();
  EXPECT_EQ(C.State(), sClosed);
  EXPECT_EQ(C.CloseStatus(), csNormalClosure);
}

TEST_F(WsPeer, FragmentsBothWays) {
  TScWebSocketClient C(Url("/frag"));
  C.SetEventsCallMode(ecDirectly);
  C.Options()->MaxFragmentSize = 4;
  C.Connect();
  // Sent as fragments of 4 bytes, and in two calls; the server answers in three fragments.
  const std::string Text = "abcdefghijklmnopqr";
  TBytes B(Text.begin(), Text.end());
  C.Send(B, 0, 10, mtText, false);
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Send(B, 10, 8, mtBinary, true); }),
            "The MessageType argument is not equal to the previous value");
  C.Send(B, 10, 8, mtText, true);
  // Read part by part: no call goes past the end of a message.
  TBytes Part(4);
  TScWebSocketMessageType T;
  bool End = false;
  std::string Got;
  while (!End) {
    const int32_t N = C.Receive(Part, 0, 4, T, End);
    Got.append(Part.begin(), Part.begin() + N);
  }
  EXPECT_EQ(Got, Text);
  EXPECT_EQ(T, mtText);
  C.Close();
}

TEST_F(WsPeer, ServerPingIsAnsweredAndReported) {
  TScWebSocketClient C(Url("/ping"));
  C.SetEventsCallMode(ecDirectly);
  std::vector<TScWebSocketControlMessageType> Seen;
  C.OnControlMessage = [&](TObject*, TScWebSocketControlMessageType T) { Seen.push_back(T); };
  C.Connect();
  EXPECT_EQ(ReceiveText(C), "pong seen");
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0], cmtPing);
  C.Ping(TBytes{'x'});  // the server's pong ends the wait
  EXPECT_EQ(Seen.back(), cmtPong);
  C.Close();
}

TEST_F(WsPeer, ServerCloseIsEchoedAndDelivered) {
  TScWebSocketClient C(Url("/close"));
  C.SetEventsCallMode(ecDirectly);
  std::atomic<int> Disconnects{0};
  C.AfterDisconnect = [&](TObject*) { ++Disconnects; };
  C.Connect();
  C.Send("bye please");
  TBytes Data;
  TScWebSocketMessageType T;
  C.Receive(Data, 5000, T);
  EXPECT_EQ(T, mtClose);
  ASSERT_EQ(Data.size(), 5u);
  EXPECT_EQ(Data[0] * 256 + Data[1], 4001);
  for (int I = 0; I < 100 && (C.State() != sClosed || Disconnects == 0); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(C.State(), sClosed);
  EXPECT_EQ(C.CloseStatus(), csUnknown);  // 4001 is the application's own code
  EXPECT_EQ(C.CloseStatusDescription(), "bye");
  EXPECT_EQ(Disconnects.load(), 1);
}

TEST_F(WsPeer, SubprotocolsAreNegotiated) {
  TScWebSocketClient C(Url("/proto"));
  C.SetEventsCallMode(ecDirectly);
  C.Options()->SetSubProtocols("superchat, chat");
  C.Connect();
  EXPECT_EQ(C.AcceptedSubProtocol(), "superchat");
  EXPECT_EQ(ReceiveText(C), "protocol superchat");
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Options()->SetOrigin("http://x"); }),
            "Changing an option is not allowed when the client is open");
  C.Options()->SetReadWriteTimeout(7);  // allowed while open
  C.Close();
  // Reconnecting after a close works with the same client.
  C.Connect();
  EXPECT_EQ(ReceiveText(C), "protocol superchat");
  C.Close();
}

TEST_F(WsPeer, OnMessageTakesDeliveryAndForbidsReceive) {
  TScWebSocketClient C(Url("/echo"));
  C.SetEventsCallMode(ecDirectly);
  TEvent Got{true, false};
  std::string Text;
  C.OnMessage = [&](TObject*, const TBytes& D, TScWebSocketMessageType, bool End) {
    Text.append(D.begin(), D.end());
    if (End) Got.SetEvent();
  };
  C.Connect();
  C.Send("event");
  ASSERT_EQ(Got.WaitFor(5000), wrSignaled);
  EXPECT_EQ(Text, "event");
  TBytes D;
  TScWebSocketMessageType T;
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Receive(D, 100, T); }),
            "Calling the Receive method is prohibited when the OnMessage event handler is set");
  C.Close();
}

// Ending a session in each way while the server keeps sending: the thread
// that reads frames must be done with the connection before it goes.
TEST_F(WsPeer, EndingWhileDataArrives) {
  for (int Round = 0; Round < 30; ++Round) {
    SCOPED_TRACE(Round);
    auto C = std::make_unique<TScWebSocketClient>(Url("/stream"));
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(2);
    C->Connect();
    EXPECT_EQ(ReceiveText(*C).rfind("message 0 ", 0), 0u);
    switch (Round % 3) {
      case 0:
        C->Close();
        break;
      case 1:
        C->Abort();
        EXPECT_EQ(C->State(), sAborted);
        break;
      default:
        break;  // destroyed while open
    }
    C.reset();
  }
}

// ---- Scripted raw servers -----------------------------------------------------

// Answers the handshake correctly, then runs Script on the socket.
struct RawWsServer {
  Listener L;
  std::unique_ptr<std::thread> T;
  std::atomic<int> Accepted{0};
  std::string LastHead;  // the last handshake request, read before Script runs
  // AcceptMs bounds the wait for each connection; WithAnswer goes in one
  // write with the handshake answer, so that the client reads it there.
  RawWsServer(std::function<void(int Fd, int Index)> Script, int Connections = 1, int AcceptMs = 10000,
              Bytes WithAnswer = {})
      : RawWsServer(std::move(Script), Connections, AcceptMs, [WithAnswer](int) { return WithAnswer; }) {}
  // WithAnswerOf gives what goes with the answer on connection Index.
  RawWsServer(std::function<void(int Fd, int Index)> Script, int Connections, int AcceptMs,
              std::function<Bytes(int Index)> WithAnswerOf) {
    T = std::make_unique<std::thread>([this, Script, Connections, AcceptMs, WithAnswerOf] {
      for (int I = 0; I < Connections; ++I) {
        const int Fd = L.Accept(AcceptMs);
        if (Fd < 0) return;
        ++Accepted;
        const std::string Head = ReadHead(Fd);
        LastHead = Head;
        const size_t P = Head.find("Sec-WebSocket-Key: ");
        const std::string Key = P == std::string::npos ? "" : Head.substr(P + 19, 24);
        Bytes Answer = B("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + WebSocketAcceptValue(Key) + "\r\n\r\n");
        const Bytes WithAnswer = WithAnswerOf(I);
        Answer.insert(Answer.end(), WithAnswer.begin(), WithAnswer.end());
        SendAll(Fd, Answer);
        Script(Fd, I);
        close(Fd);
      }
    });
  }
  ~RawWsServer() {
    if (T->joinable()) T->join();
  }
  std::string Url() { return "ws://127.0.0.1:" + std::to_string(L.Port()) + "/"; }
};

// Reads one masked client frame: its first byte, its payload unmasked.
bool ReadClientFrame(int Fd, uint8_t& B0, Bytes& Payload) {
  Bytes H = ReadN(Fd, 2);
  if (H.size() < 2) return false;
  B0 = H[0];
  uint64_t Len = H[1] & 0x7F;
  if (Len == 126) {
    Bytes E = ReadN(Fd, 2);
    Len = (E[0] << 8) | E[1];
  } else if (Len == 127) {
    Bytes E = ReadN(Fd, 8);
    Len = 0;
    for (uint8_t X : E) Len = (Len << 8) | X;
  }
  Bytes Mask = ReadN(Fd, 4);
  Payload = ReadN(Fd, size_t(Len));
  for (size_t I = 0; I < Payload.size(); ++I) Payload[I] ^= Mask[I & 3];
  return (H[1] & 0x80) != 0;
}

// Waits (up to ten seconds) until the peer has acknowledged every byte sent
// on Fd: a reset drops what the socket still holds, and on a busy machine
// the last write may not have gone out yet.
void AwaitAcked(int Fd) {
  for (int I = 0; I < 10000; ++I) {
    int Queued = 0;
    if (ioctl(Fd, SIOCOUTQ, &Queued) != 0 || Queued == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Makes closing the socket reset the connection.
void ResetOnClose(int Fd) {
  linger L{1, 0};
  setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
}

// A server close frame with the given code and reason bytes.
Bytes ServerClose(int Code, Bytes Reason = {}) {
  Bytes F{0x88, uint8_t(2 + Reason.size()), uint8_t(Code >> 8), uint8_t(Code)};
  F.insert(F.end(), Reason.begin(), Reason.end());
  return F;
}

TEST(WebSocketRaw, MalformedFramesCloseWithTheRightCode) {
  const char* BadCode = "Protocol error: close code is invalid";
  struct Case {
    const char* Name;
    Bytes Frame;
    int WantCode;  // 0: a close frame without a body
    const char* Error;
  } Cases[] = {
      {"masked", {0x81, 0x81, 1, 2, 3, 4, 'a'}, 1002, "The client detects a masked frame from the server"},
      {"reserved bit", {0xC1, 0x01, 'a'}, 1002, "Protocol error: reserved bits are set"},
      {"fragmented ping", {0x09, 0x00}, 1002, "Protocol error: control frame is invalid"},
      {"long ping", [] { Bytes F{0x89, 126, 0, 126}; F.resize(4 + 126, 'p'); return F; }(), 1002,
       "Protocol error: control frame is invalid"},
      {"huge length", {0x82, 127, 0, 0, 0, 0, 0x80, 0, 0, 0}, 1009, "Protocol error: frame is too large"},
      {"64-bit length", {0x82, 127, 1, 0, 0, 0, 0, 0, 0, 0}, 1009, "Protocol error: frame is too large"},
      {"bad utf-8", {0x81, 0x02, 0xC0, 0x80}, 1007, "Protocol error: text is not valid UTF-8"},
      {"surrogate", {0x81, 0x03, 0xED, 0xA0, 0x80}, 1007, "Protocol error: text is not valid UTF-8"},
      {"cut utf-8", {0x81, 0x01, 0xE2}, 1007, "Protocol error: text is not valid UTF-8"},
      {"opcode 3", {0x83, 0x00}, 1002, "Protocol error: frame type is invalid"},
      {"stray continuation", {0x80, 0x01, 'a'}, 1002, "Protocol error: continuation without a message"},
      {"close of one byte", {0x88, 0x01, 0x03}, 1002, "Protocol error: close frame is invalid"},
      // Codes no endpoint may send: unassigned, or kept for local use (no
      // code, abnormal loss, TLS failure).
      {"close code 0", ServerClose(0), 1002, BadCode},
      {"close code 999", ServerClose(999), 1002, BadCode},
      {"close code 1004", ServerClose(1004), 1002, BadCode},
      {"close code 1005", ServerClose(1005), 1002, BadCode},
      {"close code 1006", ServerClose(1006), 1002, BadCode},
      {"close code 1015", ServerClose(1015), 1002, BadCode},
      {"close code 1016", ServerClose(1016), 1002, BadCode},
      {"close code 2999", ServerClose(2999), 1002, BadCode},
      {"close code 5000", ServerClose(5000), 1002, BadCode},
      {"close code 65535", ServerClose(65535), 1002, BadCode},
      {"close reason not utf-8", ServerClose(1000, {0xFF, 0xFE}), 1007, "Protocol error: close reason is not valid UTF-8"},
      {"close reason cut utf-8", ServerClose(1000, {'a', 0xC3}), 1007, "Protocol error: close reason is not valid UTF-8"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    uint8_t B0 = 0;
    Bytes Payload;
    bool Masked = false;
    TEvent FrameRead{true, false};
    {
      RawWsServer S([&](int Fd, int) {
        SendAll(Fd, K.Frame);
        Masked = ReadClientFrame(Fd, B0, Payload);
        FrameRead.SetEvent();
        AwaitClose(Fd, 3000);
      });
      TScWebSocketClient C(S.Url());
      C.SetEventsCallMode(ecDirectly);
      std::string Error;
      TEvent Failed{true, false};
      C.OnAsyncError = [&](TObject*, const Exception& E) {
        Error = E.Message();
        Failed.SetEvent();
      };
      C.Connect();
      ASSERT_EQ(Failed.WaitFor(5000), wrSignaled);
      EXPECT_EQ(Error, K.Error);
      for (int I = 0; I < 200 && C.State() == sOpen; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_NE(C.State(), sOpen);
      // The close frame may still be on its way when the state has changed:
      // the client goes once the peer has it.
      EXPECT_EQ(FrameRead.WaitFor(5000), wrSignaled);
    }
    EXPECT_TRUE(Masked);
    EXPECT_EQ(B0, 0x88);
    if (K.WantCode == 0) {
      EXPECT_TRUE(Payload.empty());  // 1006 never goes on the wire
    } else {
      ASSERT_EQ(Payload.size(), 2u);  // the code alone: nothing of the peer's frame is echoed
      EXPECT_EQ(Payload[0] * 256 + Payload[1], K.WantCode);
    }
  }
}

// Every code a peer may send closes normally: the message is delivered with
// its code and reason, and the code is echoed. The client is freed as soon
// as its state says closed: the answer is on the wire by then. Several
// rounds, as freeing the client races with the receiving thread.
TEST(WebSocketRaw, SendableCloseCodesAreTakenAndEchoed) {
  for (int Round = 0; Round < 10; ++Round)
  for (int Code : {1000, 1001, 1003, 1007, 1011, 1012, 1014, 3000, 4999}) {
    SCOPED_TRACE(Code);
    uint8_t B0 = 0;
    Bytes Payload;
    {
      RawWsServer S([&](int Fd, int) {
        SendAll(Fd, ServerClose(Code, {'o', 0xC3, 0xA9}));
        ReadClientFrame(Fd, B0, Payload);
        AwaitClose(Fd, 3000);
      });
      TScWebSocketClient C(S.Url());
      C.SetEventsCallMode(ecDirectly);
      C.Connect();
      ReceiveCloseAndAwaitClosed(C);
      EXPECT_EQ(C.State(), sClosed);
      EXPECT_EQ(C.CloseStatusDescription(), "o\xC3\xA9");
    }
    EXPECT_EQ(B0, 0x88);
    ASSERT_GE(Payload.size(), 2u);
    EXPECT_EQ(Payload[0] * 256 + Payload[1], Code);
  }
}

// A fault on the receiving side reaches the application through Receive with
// its own message and the WebSocket class, after the messages that came
// before it.
TEST(WebSocketRaw, ReceiveReportsTheFaultThatEndedTheConnection) {
  struct Case {
    const char* Name;
    Bytes Frame;
    const char* Error;
    bool CloseAtOnce = false;  // the peer shuts TCP down in order after Frame
  } Cases[] = {
      {"no close frame", {}, "The connection was closed without a close frame", true},
      {"masked", {0x81, 0x81, 1, 2, 3, 4, 'a'}, "The client detects a masked frame from the server"},
      {"bad utf-8", {0x81, 0x02, 0xC0, 0x80}, "Protocol error: text is not valid UTF-8"},
      {"long ping", [] { Bytes F{0x89, 126, 0, 126}; F.resize(4 + 126, 'p'); return F; }(),
       "Protocol error: control frame is invalid"},
      {"close code 1006", ServerClose(1006), "Protocol error: close code is invalid"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    RawWsServer S([&](int Fd, int) {
      SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
      SendAll(Fd, K.Frame);
      if (!K.CloseAtOnce) AwaitClose(Fd, 3000);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    C.Connect();
    EXPECT_EQ(ReceiveText(C), "hi");
    EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { ReceiveText(C); }), K.Error);
    TBytes Buffer(8);
    TScWebSocketMessageType T;
    bool End = false;
    EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Receive(Buffer, 0, 8, T, End); }), K.Error);
  }
}

// A header may announce up to 2 GB: the client must not reserve it before the
// bytes come, and a caller's message limit closes with 1009 across fragments.
TEST(WebSocketRaw, AnnouncedLengthsCostNothingAndMessagesAreBounded) {
  {
    rusage Before{};
    getrusage(RUSAGE_SELF, &Before);
    {
      RawWsServer S([&](int Fd, int) {
        Bytes F{0x82, 127, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF};
        F.resize(F.size() + 1000, 'x');
        SendAll(Fd, F);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
      TScWebSocketClient C(S.Url());
      C.SetEventsCallMode(ecDirectly);
      C.Connect();
      for (int I = 0; I < 200 && C.State() == sOpen; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rusage After{};
    getrusage(RUSAGE_SELF, &After);
    EXPECT_LT(After.ru_maxrss - Before.ru_maxrss, 256 * 1024) << "peak resident KiB grew";
  }
  struct Case {
    const char* Name;
    std::vector<int> Fragments;  // payload sizes of one binary message's frames
    uint32_t Limit;
    bool Refused;
  } Cases[] = {
      {"one frame at the limit", {1000}, 1000, false},
      {"fragments at the limit", {600, 400}, 1000, false},
      {"fragments over the limit", {600, 401}, 1000, true},
      {"one frame over the limit", {1001}, 1000, true},
      {"second message starts afresh", {700}, 1000, false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    uint8_t B0 = 0;
    Bytes Payload;
    bool Masked = false;
    std::string Error;
    TBytes Got;
    {
      RawWsServer S([&](int Fd, int) {
        for (size_t I = 0; I < K.Fragments.size(); ++I) {
          const int N = K.Fragments[I];
          Bytes F{uint8_t((I + 1 == K.Fragments.size() ? 0x80 : 0) | (I == 0 ? 0x02 : 0x00)), 126, uint8_t(N >> 8),
                  uint8_t(N)};
          F.resize(F.size() + size_t(N), 'm');
          SendAll(Fd, F);
        }
        SendAll(Fd, Bytes{0x88, 0x02, 0x03, 0xE8});
        Masked = ReadClientFrame(Fd, B0, Payload);
        AwaitClose(Fd, 3000);
      });
      TScWebSocketClient C(S.Url());
      C.Options()->MaxMessageSize = K.Limit;
      C.SetEventsCallMode(ecDirectly);
      TEvent Failed{true, false};
      C.OnAsyncError = [&](TObject*, const Exception& E) {
        Error = E.Message();
        Failed.SetEvent();
      };
      C.Connect();
      if (K.Refused) {
        ASSERT_EQ(Failed.WaitFor(5000), wrSignaled);
      } else {
        TScWebSocketMessageType T;
        TBytes D;
        do {
          C.Receive(D, 5000, T);
          if (T != mtClose) Got.insert(Got.end(), D.begin(), D.end());
        } while (T != mtClose);
      }
      for (int I = 0; I < 200 && C.State() != sClosed; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(Masked);
    EXPECT_EQ(B0, 0x88);
    ASSERT_GE(Payload.size(), 2u);
    if (K.Refused) {
      EXPECT_EQ(Error, "Protocol error: message is too large");
      EXPECT_EQ(Payload[0] * 256 + Payload[1], 1009);
    } else {
      EXPECT_EQ(Error, "");
      size_t Total = 0;
      for (int N : K.Fragments) Total += size_t(N);
      EXPECT_EQ(Got, TBytes(Total, 'm'));
      EXPECT_EQ(Payload[0] * 256 + Payload[1], 1000);
    }
  }
}

TEST(WebSocketRaw, FrameSplitAcrossReadsAndCloseWithoutCode) {
  uint8_t B0 = 0;
  Bytes Payload;
  {
    RawWsServer S([&](int Fd, int) {
      SendAll(Fd, Bytes{0x81});  // half a header
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SendAll(Fd, Bytes{0x05, 'h', 'e'});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SendAll(Fd, Bytes{'l', 'l', 'o', 0x88, 0x00});  // the rest and a close without a body
      ReadClientFrame(Fd, B0, Payload);
      AwaitClose(Fd, 3000);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    C.Connect();
    EXPECT_EQ(ReceiveText(C), "hello");
    ReceiveCloseAndAwaitClosed(C);
    EXPECT_EQ(C.CloseStatus(), csEmpty);
  }
  EXPECT_EQ(B0, 0x88);
  EXPECT_TRUE(Payload.empty());  // 1005 is not echoed on the wire
}

TEST(WebSocketRaw, WrongAcceptOrStatusFailsTheHandshake) {
  struct Case {
    const char* Answer;
    const char* Message;
  } Cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "WebSocket protocol is not used by the server"},
      {"HTTP/1.1 101 S\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n", "\"Upgrade\" header field is not found"},
      {"HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {UPPER}\r\n\r\n",
       "\"Sec-WebSocket-Accept\" header field is incorrect"},
      {"HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "\"Connection\" header field is incorrect"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Answer);
    Listener L;
    ScriptedPeer P(L, [&](int Fd) {
      const std::string Head = ReadHead(Fd);
      std::string Answer = K.Answer;
      // The right accept value in the wrong letter case.
      const size_t At = Answer.find("{UPPER}");
      if (At != std::string::npos) {
        const size_t K0 = Head.find("Sec-WebSocket-Key: ") + 19;
        std::string Up = WebSocketAcceptValue(Head.substr(K0, 24));
        for (char& Ch : Up) Ch = char(std::toupper(uint8_t(Ch)));
        Answer.replace(At, 7, Up);
      }
      SendAll(Fd, B(Answer));
      AwaitClose(Fd, 3000);
    });
    TScWebSocketClient C("ws://127.0.0.1:" + std::to_string(L.Port()) + "/");
    C.SetEventsCallMode(ecDirectly);
    EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Connect(); }), K.Message);
    EXPECT_EQ(C.State(), sAborted);
  }
}

// Headers the handshake writes itself, or that the HTTP request keeps for its
// own properties, cannot come from the caller's list: two Host lines or a GET
// with a body length would let one request hide another. Nothing is sent.
TEST(WebSocketRaw, RequestHeadersCannotReplaceTheHandshakeOwn) {
  for (const char* Name : {"Host", "transfer-encoding", "Content-Length", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                           "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Origin", "Upgrade", "Connection"}) {
    SCOPED_TRACE(Name);
    Listener L;
    TScWebSocketClient C("ws://127.0.0.1:" + std::to_string(L.Port()) + "/");
    C.Options()->SetReadWriteTimeout(2);  // bounds the wait for an answer that never comes
    C.Options()->RequestHeaders()->Add("X-Before", "1");
    C.Options()->RequestHeaders()->Add(Name, "evil");
    EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Connect(); }),
              std::string("The '") + Name + "' header must be modified using the appropriate property or method");
    EXPECT_NE(C.State(), sOpen);
    const int Fd = L.Accept(200);
    if (Fd >= 0) {
      EXPECT_EQ(ReadHead(Fd), "");
      close(Fd);
    }
  }
  // Any other header goes out once, next to the handshake's own.
  std::string Head;
  {
    RawWsServer S([&](int Fd, int) { AwaitClose(Fd, 3000); });
    TScWebSocketClient C(S.Url());
    C.Options()->RequestHeaders()->Add("X-Token", "abc");
    C.Connect();
    C.Abort();
    S.T->join();
    Head = S.LastHead;
  }
  EXPECT_NE(Head.find("\r\nX-Token: abc\r\n"), std::string::npos) << Head;
  EXPECT_EQ(Head.find("Host:"), Head.rfind("Host:"));
}

// The close reason goes in a control frame of at most 125 bytes behind the
// two-byte code, and it is UTF-8 text: a longer or malformed reason is
// refused before anything is sent, and the client stays open.
TEST(WebSocketRaw, CloseReasonMustFitAControlFrameAndBeUtf8) {
  const std::string Invalid = "Invalid input argument: Description";
  struct Case {
    const char* Name;
    std::string Reason;
    const char* Error;  // "" when the reason is sent
  } Cases[] = {
      {"123 bytes", std::string(123, 'x'), ""},
      {"two-byte characters", "o\xC3\xA9", ""},
      {"124 bytes", std::string(124, 'x'), Invalid.c_str()},
      {"200 bytes", std::string(200, 'x'), Invalid.c_str()},
      {"not utf-8", "a\xFF" "b", Invalid.c_str()},
      {"cut utf-8", "a\xC3", Invalid.c_str()},
      {"surrogate", "\xED\xA0\x80", Invalid.c_str()},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    uint8_t B0 = 0;
    Bytes Payload;
    {
      RawWsServer S([&](int Fd, int) {
        ReadClientFrame(Fd, B0, Payload);
        SendAll(Fd, ServerClose(1000));
        AwaitClose(Fd, 3000);
      });
      TScWebSocketClient C(S.Url());
      C.SetEventsCallMode(ecDirectly);
      C.Connect();
      EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Close(csNormalClosure, K.Reason); }),
                *K.Error ? K.Error : "no exception");
      if (*K.Error) {
        EXPECT_EQ(C.State(), sOpen);
        if (C.State() == sOpen) C.Close();
      }
    }
    EXPECT_EQ(B0, 0x88);
    EXPECT_EQ(Payload.size() < 2 ? -1 : Payload[0] * 256 + Payload[1], 1000);
    if (Payload.size() >= 2) EXPECT_EQ(std::string(Payload.begin() + 2, Payload.end()), *K.Error ? "" : K.Reason);
  }
}

// A message handler on the receiving thread closes the client while another
// thread's Close holds the connect lock, waiting for the peer's answer that
// only the receiving thread can read: neither may wait for the other.
TEST(WebSocketRaw, MessageHandlerClosesWhileAnotherThreadCloses) {
  testtools::Watchdog Guard(30);
  RawWsServer S([&](int Fd, int) {
    uint8_t B0 = 0;
    Bytes Payload;
    ReadClientFrame(Fd, B0, Payload);  // the close of the other thread
    SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
    AwaitClose(Fd, 10000);
  });
  // Before the client, which lets its handler return before it goes.
  std::string HandlerClose = "not called";
  TEvent Handled{true, false};
  TScWebSocketClient C(S.Url());
  C.SetEventsCallMode(ecDirectly);
  C.Options()->SetReadWriteTimeout(2);
  C.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType, bool) {
    HandlerClose = testtools::MessageOf([&] { C.Close(); });
    Handled.SetEvent();
  };
  C.Connect();
  C.Close();
  ASSERT_EQ(Handled.WaitFor(10000), wrSignaled);
  EXPECT_EQ(HandlerClose, "no exception");
  EXPECT_NE(C.State(), sOpen);
  EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Close(); }),
            "The operation is not allowed when the client is closed");
}

// The same handler while another thread aborts: the abort holds the connect
// lock until the receiving thread has ended.
TEST(WebSocketRaw, MessageHandlerClosesWhileAnotherThreadAborts) {
  testtools::Watchdog Guard(30);
  RawWsServer S([&](int Fd, int) {
    // Later than the handshake's answer, so that the receiving thread reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
    AwaitClose(Fd, 10000);
  });
  std::string HandlerClose = "not called";
  TEvent Entered{true, false}, Handled{true, false};
  TScWebSocketClient C(S.Url());
  C.SetEventsCallMode(ecDirectly);
  C.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType, bool) {
    Entered.SetEvent();
    // Time for the other thread to take the connect lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HandlerClose = testtools::MessageOf<WebSocketException>([&] { C.Close(); });
    Handled.SetEvent();
  };
  C.Connect();
  ASSERT_EQ(Entered.WaitFor(10000), wrSignaled);
  C.Abort();
  ASSERT_EQ(Handled.WaitFor(10000), wrSignaled);
  EXPECT_EQ(HandlerClose, "The operation is not allowed when the client is closed");
  EXPECT_EQ(C.State(), sAborted);
}

TEST(WebSocketRaw, WatchDogReconnectsAfterALoss) {
  RawWsServer S(
      [](int Fd, int Index) {
        if (Index == 0) return;  // drop the first connection at once
        SendAll(Fd, Bytes{0x81, 0x05, 'a', 'g', 'a', 'i', 'n'});
        AwaitClose(Fd, 3000);
      },
      2);
  TScWebSocketClient C(S.Url());
  C.SetEventsCallMode(ecDirectly);
  C.WatchDogOptions()->SetEnabled(true);
  C.WatchDogOptions()->SetInterval(0);
  std::atomic<int> Connects{0};
  C.AfterConnect = [&](TObject*) { ++Connects; };
  C.Connect();
  for (int I = 0; I < 400 && Connects < 2; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Connects.load(), 2);
  EXPECT_EQ(ReceiveText(C), "again");
  C.Close();
}

// A server that never answers pings: the heart-beat gives up after its
// time-out with a close frame that carries no code (1006 is local only), and
// the watch-dog connects again.
TEST(WebSocketRaw, HeartBeatWithoutPongsEndsAndReconnects) {
  std::vector<uint8_t> FirstBytes;
  int Pings = 0;
  Bytes ClosePayload{0xFF};
  RawWsServer S(
      [&](int Fd, int Index) {
        if (Index == 1) {
          SendAll(Fd, Bytes{0x81, 0x02, 'o', 'k'});
          AwaitClose(Fd, 5000);
          return;
        }
        for (;;) {
          uint8_t B0 = 0;
          Bytes P;
          ReadClientFrame(Fd, B0, P);
          if (B0 == 0) return;
          if (B0 == 0x89) ++Pings;
          if (B0 == 0x88) {
            ClosePayload = P;
            return;
          }
        }
      },
      2);
  TScWebSocketClient C(S.Url());
  C.SetEventsCallMode(ecDirectly);
  C.HeartBeatOptions()->SetEnabled(true);
  C.HeartBeatOptions()->SetInterval(1);
  C.HeartBeatOptions()->SetTimeout(2);
  C.WatchDogOptions()->SetEnabled(true);
  C.WatchDogOptions()->SetInterval(0);
  std::atomic<int> Connects{0};
  C.AfterConnect = [&](TObject*) { ++Connects; };
  C.Connect();
  for (int I = 0; I < 1000 && Connects < 2; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Connects.load(), 2);
  EXPECT_EQ(ReceiveText(C), "ok");
  EXPECT_GE(Pings, 1);
  EXPECT_TRUE(ClosePayload.empty()) << testtools::HexOf(ClosePayload) << " pings " << Pings;
  C.Close();
}

// ---- Calls from the client's own threads, and ends that must not wait ----------

// A handler on the receiving thread connects the client again: after
// aborting it from a message handler, after the peer's close and after the
// peer's reset (AfterDisconnect). The old connection is dropped on the
// thread that reads it, which must not wait for itself.
TEST(WebSocketRaw, HandlerOnTheReceivingThreadConnectsAgain) {
  testtools::Watchdog Guard(60);
  enum TWay { kAbortInMessage, kPeerCloses, kPeerResets };
  for (TWay Way : {kAbortInMessage, kPeerCloses, kPeerResets}) {
    SCOPED_TRACE(Way);
    RawWsServer S(
        [&](int Fd, int Index) {
          if (Index == 1) {
            SendAll(Fd, Bytes{0x81, 0x02, 'o', 'k'});
            AwaitClose(Fd, 5000);
            return;
          }
          // Later than the handshake's answer, so that the receiving thread reads it.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (Way == kAbortInMessage) {
            SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
            AwaitClose(Fd, 5000);
          } else if (Way == kPeerCloses) {
            SendAll(Fd, ServerClose(1000));
            AwaitClose(Fd, 5000);
          } else {
            ResetOnClose(Fd);
          }
        },
        2);
    std::string Reconnect = "not called";
    TEvent Got{true, false}, Reconnected{true, false};
    std::atomic<int> Disconnects{0};
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    C.Options()->SetReadWriteTimeout(2);
    auto ConnectAgain = [&] {
      Reconnect = testtools::MessageOf([&] { C.Connect(); });
      Reconnected.SetEvent();
    };
    C.OnMessage = [&](TObject*, const TBytes& Data, TScWebSocketMessageType, bool) {
      const std::string Text(Data.begin(), Data.end());
      if (Text == "hi") {
        C.Abort();
        ConnectAgain();
      }
      if (Text == "ok") Got.SetEvent();
    };
    C.AfterDisconnect = [&](TObject*) {
      if (Way != kAbortInMessage && Disconnects++ == 0) ConnectAgain();
    };
    C.Connect();
    ASSERT_EQ(Reconnected.WaitFor(10000), wrSignaled);
    EXPECT_EQ(Reconnect, "no exception");
    ASSERT_EQ(Got.WaitFor(10000), wrSignaled);
    EXPECT_EQ(C.State(), sOpen);
    C.Abort();
  }
}

// A peer that stops reading: a send gives up after the write time-out (with
// the transport's failure), and an Abort from another thread ends a send
// that waits, without waiting for it (the send fails as on a closed
// client, which let the connection go); both long before the peer lets the
// connection go.
TEST(WebSocketRaw, SendToAPeerThatStopsReading) {
  testtools::Watchdog Guard(60);
  for (bool ByAbort : {false, true}) {
    SCOPED_TRACE(ByAbort);
    TEvent LetGo{true, false};
    std::atomic<bool> PeerWent{false};
    RawWsServer S([&](int Fd, int) {
      LetGo.WaitFor(15000);
      PeerWent = true;
      ResetOnClose(Fd);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    // Without the abort the write time-out alone must end the send.
    C.Options()->SetReadWriteTimeout(ByAbort ? 30 : 1);
    C.Connect();
    std::string Sent = "not ended";
    TEvent SendEnded{true, false};
    std::thread Sender([&] {
      const TBytes Big(size_t(64) << 20, 'a');
      Sent = testtools::MessageOf([&] { C.Send(Big, 0, int32_t(Big.size()), mtBinary); });
      SendEnded.SetEvent();
    });
    if (ByAbort) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      C.Abort();
      EXPECT_FALSE(PeerWent.load()) << "Abort waited for the peer";
      EXPECT_EQ(C.State(), sAborted);
    }
    EXPECT_EQ(SendEnded.WaitFor(10000), wrSignaled);
    EXPECT_FALSE(PeerWent.load()) << "the send waited for the peer";
    LetGo.SetEvent();
    Sender.join();
    if (ByAbort) {
      EXPECT_EQ(Sent, "The operation is not allowed when the client is closed");
    } else {
      EXPECT_NE(Sent, "no exception");
      EXPECT_NE(Sent, "The operation is not allowed when the client is closed");
    }
    // A frame cut short leaves nothing to send on: the connection is gone.
    EXPECT_NE(C.State(), sOpen);
    EXPECT_EQ(testtools::MessageOf<WebSocketException>([&] { C.Send("x"); }),
              "The operation is not allowed when the client is closed");
  }
}

// A send to a peer that stops reading gives up one write time-out after the
// buffers on the way have filled, however many partial writes the transport
// made until then; a Close from another thread meanwhile waits no longer
// than that. The time-out bounds a stall, so the time is taken from the
// first byte reaching the peer (building a large frame may take long on a
// slow machine); loopback buffers fill at once from there.
TEST(WebSocketRaw, StuckSendEndsWithinOneTimeout) {
  testtools::Watchdog Guard(60);
  constexpr int kTimeoutMs = 2000;
  constexpr int kSlackMs = 700;
  using Clock = std::chrono::steady_clock;
  for (bool CloseMeanwhile : {false, true}) {
    SCOPED_TRACE(CloseMeanwhile);
    TEvent LetGo{true, false};
    std::atomic<Clock::rep> FirstByte{0};
    TEvent FirstByteCame{true, false};
    RawWsServer S([&](int Fd, int) {
      pollfd P{Fd, POLLIN, 0};
      if (poll(&P, 1, 20000) > 0) FirstByte = Clock::now().time_since_epoch().count();
      FirstByteCame.SetEvent();
      LetGo.WaitFor(20000);
      ResetOnClose(Fd);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    C.Options()->SetReadWriteTimeout(kTimeoutMs / 1000);
    C.Connect();
    auto MsAfterFirstByte = [&](Clock::time_point T) {
      return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                         T - Clock::time_point(Clock::duration(FirstByte.load())))
                         .count());
    };
    Clock::time_point SendEnd;
    std::string Sent = "not ended";
    std::thread Sender([&] {
      const TBytes Big(size_t(16) << 20, 'a');  // more than the socket buffers on the way hold
      Sent = testtools::MessageOf([&] { C.Send(Big, 0, int32_t(Big.size()), mtBinary); });
      SendEnd = Clock::now();
    });
    Clock::time_point CloseEnd;
    if (CloseMeanwhile) {
      ASSERT_EQ(FirstByteCame.WaitFor(20000), wrSignaled);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)testtools::MessageOf([&] { C.Close(); });
      CloseEnd = Clock::now();
    }
    Sender.join();
    LetGo.SetEvent();
    ASSERT_NE(FirstByte.load(), 0);
    EXPECT_NE(Sent, "no exception");
    EXPECT_LT(MsAfterFirstByte(SendEnd), kTimeoutMs + kSlackMs);
    if (CloseMeanwhile) EXPECT_LT(MsAfterFirstByte(CloseEnd), kTimeoutMs + kSlackMs);
    EXPECT_NE(C.State(), sOpen);
  }
}

// A send to a peer that reads slowly but steadily goes on for as long as
// bytes go out: the write time-out bounds a stall, not the whole message.
TEST(WebSocketRaw, SendToASlowButSteadyReaderGoesOn) {
  testtools::Watchdog Guard(60);
  constexpr size_t kPayload = size_t(24) << 20;
  constexpr size_t kFrame = 2 + 8 + 4 + kPayload;  // header with the 64-bit length and the mask
  std::atomic<size_t> PeerGot{0};
  RawWsServer S([&](int Fd, int) {
    // About 6 MB/s: the message takes several time-outs of wire time.
    std::vector<uint8_t> Buf(128 << 10);
    size_t Got = 0;
    while (Got < kFrame) {
      pollfd P{Fd, POLLIN, 0};
      if (poll(&P, 1, 5000) <= 0) break;
      const ssize_t R = recv(Fd, Buf.data(), std::min(Buf.size(), kFrame - Got), 0);
      if (R <= 0) break;
      Got += size_t(R);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PeerGot = Got;
    AwaitClose(Fd, 10000);
  });
  TScWebSocketClient C(S.Url());
  C.SetEventsCallMode(ecDirectly);
  C.Options()->SetReadWriteTimeout(1);
  C.Connect();
  const TBytes Big(kPayload, 'a');
  using Clock = std::chrono::steady_clock;
  const Clock::time_point Start = Clock::now();
  EXPECT_EQ(testtools::MessageOf([&] { C.Send(Big, 0, int32_t(Big.size()), mtBinary); }), "no exception");
  // The fixture is slow enough to matter: more than one time-out went by.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count(), 1500);
  EXPECT_EQ(C.State(), sOpen);
  C.Abort();
  S.T->join();
  EXPECT_EQ(PeerGot.load(), kFrame);
}

// A Close that comes while the answer to the peer's close waits behind a
// message still going out does not cut that answer off: the message and then
// the close answer reach the peer before Close releases the connection.
TEST(WebSocketRaw, CloseLetsTheAnswerToThePeersCloseGoOutFirst) {
  testtools::Watchdog Guard(60);
  constexpr size_t kPayload = size_t(16) << 20;  // more than the socket buffers on the way hold
  TEvent PeerClosed{true, false}, LetRead{true, false};
  uint8_t SecondB0 = 0;
  Bytes SecondPayload;
  size_t FirstSize = 0;
  RawWsServer S([&](int Fd, int) {
    // The client's send fills the buffers and stalls; once its first bytes
    // are here (the sender holds the send lock) the peer closes, and reads
    // everything only once the client's Close is called.
    pollfd P{Fd, POLLIN, 0};
    if (poll(&P, 1, 20000) <= 0) {
      PeerClosed.SetEvent();  // nothing came: the checks below fail
      return;
    }
    SendAll(Fd, ServerClose(1000));
    PeerClosed.SetEvent();
    LetRead.WaitFor(20000);
    uint8_t B0 = 0;
    Bytes Payload;
    if (!ReadClientFrame(Fd, B0, Payload)) return;
    FirstSize = Payload.size();
    ReadClientFrame(Fd, SecondB0, SecondPayload);
    AwaitClose(Fd, 5000);
  });
  TScWebSocketClient C(S.Url());
  C.SetEventsCallMode(ecDirectly);
  C.Options()->SetReadWriteTimeout(10);
  C.Connect();
  std::string Sent = "not ended";
  std::thread Sender([&] {
    const TBytes Big(kPayload, 'a');
    Sent = testtools::MessageOf([&] { C.Send(Big, 0, int32_t(Big.size()), mtBinary); });
  });
  ASSERT_EQ(PeerClosed.WaitFor(20000), wrSignaled);
  for (int I = 0; I < 1000 && C.State() != sCloseReceived; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(C.State(), sCloseReceived);
  // The receiving thread has decided on its answer and waits for the send.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread Reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LetRead.SetEvent();
  });
  const std::string Closed = testtools::MessageOf([&] { C.Close(); });
  Reader.join();
  Sender.join();
  S.T->join();
  EXPECT_EQ(Closed, "no exception");
  EXPECT_EQ(Sent, "no exception");
  EXPECT_EQ(FirstSize, kPayload);
  EXPECT_EQ(SecondB0, 0x88);
  EXPECT_EQ(SecondPayload, (Bytes{0x03, 0xE8}));
  EXPECT_EQ(C.State(), sClosed);
  EXPECT_EQ(C.CloseStatus(), csNormalClosure);
}

// Both ends close at once: whatever the order in which the client's Close
// and the peer's close frame meet, the client's close frame reaches the
// peer whole, Close succeeds (or finds the session over once the echo of
// the peer's close went out) and the client ends closed. The client's Close starts at a seeded offset around the moment the
// peer's frame goes out, so the crossings cover both orders and the narrow
// window between them.
TEST(WebSocketRaw, CrossingClosesBothReachThePeer) {
  testtools::Watchdog Guard(240);
  constexpr int kCrossings = 600;
  std::mt19937 Rng(20261215u);
  std::uniform_int_distribution<int> OffsetUs(-150, 250);
  using Clock = std::chrono::steady_clock;
  auto SpinUntil = [](Clock::time_point T) {
    while (Clock::now() < T) {
    }
  };
  int Failures = 0;
  std::string FirstFailure;
  for (int I = 0; I < kCrossings; ++I) {
    const int Offset = OffsetUs(Rng);
    std::atomic<int64_t> StartNs{0};
    uint8_t B0 = 0;
    Bytes Body;
    RawWsServer S([&](int Fd, int) {
      while (StartNs.load() == 0) std::this_thread::yield();
      SpinUntil(Clock::time_point(Clock::duration(StartNs.load())));
      SendAll(Fd, ServerClose(1001));
      ReadClientFrame(Fd, B0, Body);
      AwaitClose(Fd, 3000);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    C.Options()->SetReadWriteTimeout(3);
    C.Connect();
    const Clock::time_point Start = Clock::now() + std::chrono::milliseconds(2);
    StartNs = Start.time_since_epoch().count();
    SpinUntil(Start + std::chrono::microseconds(Offset));
    const std::string Closed = testtools::MessageOf([&] { C.Close(); });
    S.T->join();
    const std::string Got = testtools::HexOf(Body);
    // A Close that comes after the echo of the peer's close finds the
    // session over already, and says so.
    const bool CloseOk = Closed == "no exception" ||
                         (Got == "03e9" && Closed == "The operation is not allowed when the client is closed");
    if (!CloseOk || B0 != 0x88 || (Got != "03e8" && Got != "03e9") || C.State() != sClosed) {
      if (Failures++ == 0)
        FirstFailure = "crossing " + std::to_string(I) + " offset " + std::to_string(Offset) + "us: Close " + Closed +
                       ", frame " + std::to_string(B0) + " " + Got + ", state " + std::to_string(int(C.State())) +
                       ", status " + std::to_string(int(C.CloseStatus()));
    }
  }
  EXPECT_EQ(Failures, 0) << FirstFailure;
}

// A disconnect handler that connects again while Close or Abort ends the
// session on the calling thread (Abort, or a peer that never answers the
// close) is refused, as it is when the end is reported on the receiving
// thread while Close runs: the caller's Close or Abort ends the session,
// and the state says so. A Connect after it opens a new session as usual.
TEST(WebSocketRaw, ReconnectFromTheDisconnectHandlerInsideCloseOrAbort) {
  testtools::Watchdog Guard(60);
  enum TEnd { kCloseUnanswered, kAbort };
  for (TEnd End : {kCloseUnanswered, kAbort}) {
    SCOPED_TRACE(End);
    Bytes SecondClose;
    RawWsServer S(
        [&](int Fd, int Index) {
          uint8_t B0 = 0;
          if (Index == 0) {
            AwaitClose(Fd, 3000);
            return;
          }
          SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
          if (ReadClientFrame(Fd, B0, SecondClose)) SendAll(Fd, ServerClose(1000));
          AwaitClose(Fd, 3000);
        },
        2, 8000);
    // Before the client, whose handlers read it until it goes.
    std::string Again = "not called";
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    C.Options()->SetReadWriteTimeout(1);
    C.AfterDisconnect = [&](TObject*) {
      if (Again == "not called") Again = testtools::MessageOf([&] { C.Connect(); });
    };
    C.Connect();
    const std::string Ended = testtools::MessageOf([&] {
      if (End == kAbort) C.Abort();
      else C.Close();
    });
    EXPECT_EQ(Ended, "no exception");
    EXPECT_EQ(Again, "The operation is not allowed when the client is open");
    EXPECT_EQ(C.State(), sAborted);
    EXPECT_EQ(S.Accepted.load(), 1);
    C.Connect();
    EXPECT_EQ(C.State(), sOpen);
    EXPECT_EQ(ReceiveText(C), "hi");
    EXPECT_EQ(testtools::MessageOf([&] { C.Close(); }), "no exception");
    S.T->join();
    EXPECT_EQ(testtools::HexOf(SecondClose), "03e8");
    EXPECT_EQ(C.State(), sClosed);
  }
}

// With handlers run on the main thread, a Close there waits for the
// receiving thread (for the peer's answer, and for the thread to end as the
// connection is let go), while that thread may wait for the main thread to
// run a handler. Close drops the handlers this client has queued (they are
// not run, and no other object's queued call is run either), so the
// receiving thread goes on, reads the answer and ends: Close returns well
// within its time-out.
TEST(WebSocketRaw, CloseOnTheMainThreadDropsItsQueuedSynchronousHandlers) {
  testtools::Watchdog Guard(60);
  for (bool MessageFirst : {true, false}) {
    SCOPED_TRACE(MessageFirst);
    uint8_t B0 = 0;
    Bytes Payload;
    RawWsServer S([&](int Fd, int) {
      // The message comes before the Close (its delivery waits for the
      // main thread when Close begins) or between the client's close and
      // the answer.
      // Not with the handshake's answer, which Connect reads itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (MessageFirst) SendAll(Fd, Bytes{0x81, 0x01, 'x'});
      if (!ReadClientFrame(Fd, B0, Payload)) return;
      Bytes Out = MessageFirst ? Bytes{} : Bytes{0x81, 0x01, 'y'};
      const Bytes Answer = ServerClose(1000);
      Out.insert(Out.end(), Answer.begin(), Answer.end());
      SendAll(Fd, Out);
      AwaitClose(Fd, 5000);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecSynchronous);
    C.Options()->SetReadWriteTimeout(10);
    int Delivered = 0;  // on the main thread only
    C.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType, bool) { ++Delivered; };
    C.Connect();
    // The receiving thread has read the message and waits for this thread.
    if (MessageFirst) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point Start = Clock::now();
    const std::string Closed = testtools::MessageOf([&] { C.Close(); });
    const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
    S.T->join();
    for (int I = 0; I < 10; ++I) TThread::CheckSynchronize(5);
    EXPECT_EQ(Closed, "no exception");
    EXPECT_LT(Took, 5000);
    EXPECT_EQ(B0, 0x88);
    EXPECT_EQ(Payload, (Bytes{0x03, 0xE8}));
    EXPECT_EQ(C.State(), sClosed);
    EXPECT_EQ(C.CloseStatus(), csNormalClosure);
    EXPECT_EQ(Delivered, 0);
  }
}

// A handler run on the main thread for the receiving thread, which waits
// for it, may close, abort or free its client: none of them waits for that
// thread, and once the client is freed the receiving thread touches nothing
// of it (the memory checkers see no freed client read). After a Close there
// the receiving thread reads the peer's answer once the handler has
// returned, and the session ends normally. A ping's handler runs before its
// answer would go: after a Close or an Abort there the ping goes unanswered.
TEST(WebSocketRaw, CloseAbortOrFreeFromAHandlerOnTheMainThread) {
  testtools::Watchdog Guard(60);
  enum TEnd { kClose, kAbort, kFree };
  enum THandler { hMessage, hControl };
  for (THandler H : {hMessage, hControl})
    for (TEnd End : {kClose, kAbort, kFree}) {
      SCOPED_TRACE(testing::Message() << "handler " << H << " end " << End);
      uint8_t B0 = 0;
      Bytes Payload;
      RawWsServer S([&](int Fd, int) {
        // Not with the handshake's answer, which Connect reads itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SendAll(Fd, H == hMessage ? Bytes{0x81, 0x02, 'h', 'i'} : Bytes{0x89, 0x02, 'h', 'i'});
        if (End == kClose && ReadClientFrame(Fd, B0, Payload)) SendAll(Fd, ServerClose(1000));
        AwaitClose(Fd, 5000);
      });
      auto* C = new TScWebSocketClient(S.Url());
      C->SetEventsCallMode(ecSynchronous);
      C->Options()->SetReadWriteTimeout(10);
      std::string Ended = "not called";
      bool Gone = false;
      // Outside the handler, whose captures go with the client.
      auto Free = [&] {
        Ended = "no exception";
        delete C;
        Gone = true;
      };
      auto Finish = [&] {
        if (Ended != "not called") return;
        if (End == kFree) return Free();
        Ended = testtools::MessageOf([&] {
          if (End == kClose) C->Close();
          else C->Abort();
        });
      };
      if (H == hMessage)
        C->OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
          if (T != mtClose) Finish();
        };
      else
        C->OnControlMessage = [&](TObject*, TScWebSocketControlMessageType T) {
          if (T == cmtPing) Finish();
        };
      C->Connect();
      using Clock = std::chrono::steady_clock;
      const Clock::time_point Deadline = Clock::now() + std::chrono::seconds(5);
      while (Clock::now() < Deadline && (Ended == "not called" || (!Gone && End == kClose && C->State() != sClosed)))
        TThread::CheckSynchronize(10);
      // A freed client's receiving thread would run on in it now.
      if (Gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(Ended, "no exception");
      if (!Gone) {
        EXPECT_EQ(C->State(), End == kClose ? sClosed : sAborted);
        delete C;
      }
      S.T->join();
      if (End == kClose) {
        EXPECT_EQ(B0, 0x88);
        EXPECT_EQ(Payload, (Bytes{0x03, 0xE8}));
      }
    }
}

// Close on the main thread runs no other object's queued handler while it
// waits: a handler of another client that frees this one runs only once
// the Close has returned (the memory checkers see no freed client read).
TEST(WebSocketRaw, CloseOnTheMainThreadRunsNoOtherClientsHandler) {
  testtools::Watchdog Guard(60);
  uint8_t B0 = 0;
  Bytes Payload;
  RawWsServer First([&](int Fd, int) {
    if (ReadClientFrame(Fd, B0, Payload)) SendAll(Fd, ServerClose(1000));
    AwaitClose(Fd, 5000);
  });
  RawWsServer Second([&](int Fd, int) {
    // Not with the handshake's answer, which Connect reads itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SendAll(Fd, Bytes{0x81, 0x01, 'x'});
    uint8_t Ignored = 0;
    Bytes Body;
    if (ReadClientFrame(Fd, Ignored, Body)) SendAll(Fd, ServerClose(1000));
    AwaitClose(Fd, 5000);
  });
  auto* A = new TScWebSocketClient(First.Url());
  A->SetEventsCallMode(ecSynchronous);
  A->Options()->SetReadWriteTimeout(10);
  A->OnMessage = [](TObject*, const TBytes&, TScWebSocketMessageType, bool) {};
  TScWebSocketClient B(Second.Url());
  B.SetEventsCallMode(ecSynchronous);
  B.Options()->SetReadWriteTimeout(10);
  bool Freed = false;  // on the main thread only
  B.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
    if (T == mtClose || Freed) return;
    delete A;
    Freed = true;
  };
  A->Connect();
  B.Connect();
  // B's message waits for the main thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(testtools::MessageOf([&] { A->Close(); }), "no exception");
  EXPECT_FALSE(Freed);
  EXPECT_EQ(A->State(), sClosed);
  for (int I = 0; I < 500 && !Freed; ++I) TThread::CheckSynchronize(10);
  EXPECT_TRUE(Freed);
  if (!Freed) delete A;
  EXPECT_EQ(testtools::MessageOf([&] { B.Close(); }), "no exception");
  First.T->join();
  Second.T->join();
  EXPECT_EQ(testtools::HexOf(Payload), "03e8");
}

// A read-write time-out of 0 sets no bound on writes: a message and the
// close frame go out whether it was set before the connect or while open.
TEST(WebSocketRaw, ZeroReadWriteTimeoutLeavesWritesUnbounded) {
  testtools::Watchdog Guard(30);
  for (bool WhileOpen : {false, true}) {
    SCOPED_TRACE(WhileOpen);
    std::atomic<int> PeerSawClose{0};
    RawWsServer S([&](int Fd, int) {
      uint8_t B0 = 0;
      Bytes Payload;
      if (!ReadClientFrame(Fd, B0, Payload) || B0 != 0x81) return;
      Bytes Echo{0x81, uint8_t(Payload.size())};
      Echo.insert(Echo.end(), Payload.begin(), Payload.end());
      SendAll(Fd, Echo);
      if (ReadClientFrame(Fd, B0, Payload) && B0 == 0x88) {
        PeerSawClose = Payload.size() >= 2 ? (Payload[0] << 8) | Payload[1] : -1;
        SendAll(Fd, ServerClose(1000));
      }
      AwaitClose(Fd, 10000);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    if (!WhileOpen) C.Options()->SetReadWriteTimeout(0);
    C.Connect();
    if (WhileOpen) C.Options()->SetReadWriteTimeout(0);
    EXPECT_EQ(testtools::MessageOf([&] { C.Send("hello"); }), "no exception");
    TBytes Data;
    TScWebSocketMessageType Type = mtBinary;
    EXPECT_EQ(testtools::MessageOf([&] { C.Receive(Data, 5000, Type); }), "no exception");
    EXPECT_EQ(std::string(Data.begin(), Data.end()), "hello");
    EXPECT_EQ(C.State(), sOpen);
    (void)testtools::MessageOf([&] { C.Close(); });
    S.T->join();
    EXPECT_EQ(PeerSawClose.load(), 1000);
  }
}

// A handler on the receiving thread connects while another thread's Close or
// Abort holds the connect lock and waits for the receiving thread: the
// Connect fails at once instead of waiting for that thread.
TEST(WebSocketRaw, HandlerConnectsWhileAnotherThreadEnds) {
  testtools::Watchdog Guard(60);
  for (bool ByAbort : {false, true}) {
    SCOPED_TRACE(ByAbort);
    RawWsServer S([&](int Fd, int) {
      if (ByAbort) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
        AwaitClose(Fd, 10000);
        return;
      }
      uint8_t B0 = 0;
      Bytes Payload;
      ReadClientFrame(Fd, B0, Payload);  // the close of the other thread
      SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      SendAll(Fd, ServerClose(1000));
      AwaitClose(Fd, 10000);
    });
    std::string HandlerConnect = "not called";
    TEvent Entered{true, false}, Handled{true, false};
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    C.Options()->SetReadWriteTimeout(5);
    C.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
      if (T == mtClose) return;
      Entered.SetEvent();
      // Time for the other thread to take the connect lock.
      if (ByAbort) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      HandlerConnect = testtools::MessageOf<WebSocketException>([&] { C.Connect(); });
      Handled.SetEvent();
    };
    C.Connect();
    if (ByAbort) {
      ASSERT_EQ(Entered.WaitFor(10000), wrSignaled);
      C.Abort();
    } else {
      C.Close();
    }
    ASSERT_EQ(Handled.WaitFor(10000), wrSignaled);
    EXPECT_EQ(HandlerConnect, "The operation is not allowed when the client is open");
    EXPECT_EQ(C.State(), ByAbort ? sAborted : sClosed);
  }
}

// A handler still running on the receiving thread keeps the client: it goes
// only once the handler has returned. The handler runs on a message while
// another thread aborts, or on the disconnect after the peer's close.
TEST(WebSocketRaw, DestructorWaitsForAHandlerOnTheReceivingThread) {
  testtools::Watchdog Guard(30);
  for (bool PeerCloses : {false, true}) {
    SCOPED_TRACE(PeerCloses);
    RawWsServer S([&](int Fd, int) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      SendAll(Fd, PeerCloses ? ServerClose(1000) : Bytes{0x81, 0x02, 'h', 'i'});
      AwaitClose(Fd, 10000);
    });
    auto C = std::make_unique<TScWebSocketClient>(S.Url());
    C->SetEventsCallMode(ecDirectly);
    TEvent Entered{true, false};
    std::atomic<bool> Returned{false};
    TScWebSocketClient* P = C.get();
    auto Handler = [&, P] {
      Entered.SetEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_NE(P->State(), sOpen);
      Returned = true;
    };
    C->OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
      if (T != mtClose) Handler();
    };
    C->AfterDisconnect = [&](TObject*) {
      if (PeerCloses) Handler();
    };
    C->Connect();
    ASSERT_EQ(Entered.WaitFor(10000), wrSignaled);
    if (!PeerCloses) C->Abort();
    C.reset();
    EXPECT_TRUE(Returned.load());
  }
}

// The client is destroyed while a call of another thread holds the connect
// lock: a Connect through a slow handshake, or a Close waiting for an answer
// the peer never sends. The destructor sleeps on the lock instead of trying
// it over and over, blocking a few times rather than once a millisecond; the
// Connect ends as it would have, and the Close is woken at once and returns.
TEST(WebSocketRaw, DestructorSleepsWhileAnotherThreadHoldsTheConnectLock) {
  testtools::Watchdog Guard(60);
  for (const bool ByClose : {false, true}) {
    SCOPED_TRACE(ByClose ? "Close" : "Connect");
    Listener L;
    TEvent Holding{true, false};
    std::thread Server([&] {
      const int Fd = L.Accept(10000);
      if (Fd < 0) return;
      const std::string Head = ReadHead(Fd);
      if (!ByClose) {
        Holding.SetEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      }
      const size_t P = Head.find("Sec-WebSocket-Key: ");
      const std::string Key = P == std::string::npos ? "" : Head.substr(P + 19, 24);
      SendAll(Fd, B("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + WebSocketAcceptValue(Key) + "\r\n\r\n"));
      uint8_t B0 = 0;
      Bytes Frame;
      // The close frame is never answered.
      if (ByClose && ReadClientFrame(Fd, B0, Frame)) Holding.SetEvent();
      AwaitClose(Fd, 5000);
      close(Fd);
    });
    auto* C = new TScWebSocketClient("ws://127.0.0.1:" + std::to_string(L.Port()) + "/");
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(20);
    if (ByClose) C->Connect();
    std::string Result = "not ended";
    std::thread Caller([&] {
      Result = testtools::MessageOf([&] {
        if (ByClose) C->Close();
        else C->Connect();
      });
    });
    EXPECT_EQ(Holding.WaitFor(10000), wrSignaled);
    const auto Start = std::chrono::steady_clock::now();
    rusage Before{}, After{};
    getrusage(RUSAGE_THREAD, &Before);
    delete C;
    getrusage(RUSAGE_THREAD, &After);
    Caller.join();
    Server.join();
    EXPECT_EQ(Result, "no exception");
    // Well within the 20 s that the Close would wait for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
    EXPECT_LT(After.ru_nvcsw - Before.ru_nvcsw, 100) << "voluntary switches while the destructor waited";
  }
}

// A handler may free its client: nothing touches the client once that
// handler has returned, and a Connect under way on that thread fails. The
// handler is OnMessage on the receiving thread, AfterDisconnect there after
// the peer's close, or AfterDisconnect for a close that came with the
// handshake answer, read inside Connect.
TEST(WebSocketRaw, HandlerMayFreeItsClient) {
  testtools::Watchdog Guard(60);
  // Inside Connect: the frames come in the same write as the handshake
  // answer, so Connect reads them on the caller's thread.
  enum TWhere { wOnMessage, wDisconnectOnReceivingThread, wDisconnectInsideConnect, wOnMessageInsideConnect };
  for (TWhere Where : {wOnMessage, wDisconnectOnReceivingThread, wDisconnectInsideConnect, wOnMessageInsideConnect}) {
    SCOPED_TRACE(int(Where));
    const bool FromMessage = Where == wOnMessage || Where == wOnMessageInsideConnect;
    Bytes Frames{0x81, 0x01, 'x'};
    if (!FromMessage) {
      const Bytes Close = ServerClose(1000);
      Frames.insert(Frames.end(), Close.begin(), Close.end());
    }
    const bool WithAnswer = Where == wDisconnectInsideConnect || Where == wOnMessageInsideConnect;
    RawWsServer S(
        [&](int Fd, int) {
          if (!WithAnswer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            SendAll(Fd, Frames);
          }
          AwaitClose(Fd, 3000);
        },
        1, 10000, WithAnswer ? Frames : Bytes{});
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(2);
    // An atomic flag, not an event: the event would go with this scope
    // while the handler's thread may still be inside its signal.
    std::atomic<bool> Gone{false};
    auto Free = [&] {
      delete C;
      Gone = true;
    };
    C->OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
      if (FromMessage && T != mtClose) Free();
    };
    C->AfterDisconnect = [&](TObject*) {
      if (!FromMessage) Free();
    };
    const std::string Connected = testtools::MessageOf([&] { C->Connect(); });
    for (int I = 0; I < 1000 && !Gone; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Gone.load());
    // A message handler freeing the client inside Connect fails it; the end
    // of a session is reported only after its start, as Connect returns, so
    // that Connect succeeded.
    if (Where == wOnMessageInsideConnect)
      EXPECT_EQ(Connected, "The operation is not allowed when the client is closed");
    else
      EXPECT_EQ(Connected, "no exception");
    // Time for the receiving thread to leave, as it would touch the client.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// A handler (on the receiving thread, or on the thread of the asynchronous
// events) that frees the client while another thread is still inside
// Connect (here in its AfterConnect, after the connect lock was left) waits
// for that Connect to return: the client is not freed under it.
TEST(WebSocketRaw, HandlerFreeingTheClientWaitsForAConnectUnderWay) {
  testtools::Watchdog Guard(60);
  // On the receiving thread, or on the thread of the asynchronous events.
  for (TScEventCallMode Mode : {ecDirectly, ecAsynchronous}) {
    SCOPED_TRACE(int(Mode));
    // The message comes once Connect runs AfterConnect: the receiving thread
    // reads it, not Connect.
    TEvent InAfterConnect{true, false};
    RawWsServer S([&](int Fd, int) {
      InAfterConnect.WaitFor(10000);
      SendAll(Fd, Bytes{0x81, 0x04, 'k', 'i', 'l', 'l'});
      AwaitClose(Fd, 5000);
    });
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(Mode);
    C->Options()->SetReadWriteTimeout(2);
    std::atomic<bool> Gone{false}, GoneDuringConnect{false};
    C->AfterConnect = [&](TObject*) {
      InAfterConnect.SetEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      GoneDuringConnect = Gone.load();
    };
    // Outside the handler, whose captures go with the client.
    auto Free = [&] {
      delete C;
      Gone = true;
    };
    C->OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
      if (T != mtClose) Free();
    };
    // Asynchronous handlers run on the main thread, which pumps them.
    std::string Connected = "not ended";
    std::atomic<bool> Returned{false};
    std::thread Connector([&] {
      Connected = testtools::MessageOf([&] { C->Connect(); });
      Returned = true;
    });
    for (int I = 0; I < 1000 && !(Gone && Returned); ++I) TThread::CheckSynchronize(10);
    Connector.join();
    EXPECT_EQ(Connected, "no exception");
    ASSERT_TRUE(Gone.load());
    EXPECT_FALSE(GoneDuringConnect.load()) << "the client was freed while Connect was still running";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A Connect of another thread that the freeing handler waits for may itself
// wait for the receiving thread that handler holds (AfterConnect pings, and
// only that thread reads the pong): the wait ends at once, failing as on a
// closed client, and the client goes once that Connect has returned.
TEST(WebSocketRaw, HandlerFreeingTheClientEndsAPingOfTheConnectItWaitsFor) {
  testtools::Watchdog Guard(60);
  TEvent InAfterConnect{true, false};
  RawWsServer S([&](int Fd, int) {
    InAfterConnect.WaitFor(10000);
    SendAll(Fd, Bytes{0x81, 0x04, 'k', 'i', 'l', 'l'});
    AwaitClose(Fd, 5000);
  });
  auto* C = new TScWebSocketClient(S.Url());
  C->SetEventsCallMode(ecDirectly);
  // Long enough that a ping ended by its time-out cannot pass for one ended
  // by the client going.
  C->Options()->SetReadWriteTimeout(20);
  std::atomic<bool> Gone{false}, GoneDuringConnect{false};
  std::string Pinged;
  C->AfterConnect = [&](TObject*) {
    InAfterConnect.SetEvent();
    // The message is read meanwhile: its handler is waiting for this Connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Pinged = testtools::MessageOf([&] { C->Ping(); });
    GoneDuringConnect = Gone.load();
  };
  auto Free = [&] {
    delete C;
    Gone = true;
  };
  C->OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
    if (T != mtClose) Free();
  };
  EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
  for (int I = 0; I < 1000 && !Gone; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Gone.load());
  EXPECT_EQ(Pinged, "The operation is not allowed when the client is closed");
  EXPECT_FALSE(GoneDuringConnect.load()) << "the client was freed while Connect was still running";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// AfterConnect may free the client, on the thread that called Connect or in
// a Connect that the disconnect handler runs on the receiving thread: that
// Connect has left the connect lock by then, so the client leaves no lock
// it does not hold (the race detector reports such an unlock), and Connect
// returns without touching the client.
TEST(WebSocketRaw, AfterConnectMayFreeTheClient) {
  testtools::Watchdog Guard(60);
  for (bool FromDisconnect : {false, true}) {
    SCOPED_TRACE(FromDisconnect);
    RawWsServer S(
        [&](int Fd, int Index) {
          if (FromDisconnect && Index == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            SendAll(Fd, ServerClose(1000));
          }
          AwaitClose(Fd, 3000);
        },
        FromDisconnect ? 2 : 1, 10000);
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(2);
    std::atomic<bool> Gone{false};
    std::atomic<int> Connects{0};
    std::atomic<bool> Returned{!FromDisconnect};
    std::string Reconnected = "none";
    // Outside the handlers, whose captures go with the client.
    auto Free = [&] {
      delete C;
      Gone = true;
    };
    auto Reconnect = [&] {
      Reconnected = testtools::MessageOf([&] { C->Connect(); });
      Returned = true;
    };
    C->AfterConnect = [&](TObject*) {
      if (++Connects == (FromDisconnect ? 2 : 1)) Free();
    };
    C->AfterDisconnect = [&](TObject*) {
      if (FromDisconnect && Connects == 1) Reconnect();
    };
    EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
    for (int I = 0; I < 1000 && !(Gone && Returned); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Gone.load());
    ASSERT_TRUE(Returned.load());
    if (FromDisconnect) EXPECT_EQ(Reconnected, "no exception");
    // Time for the receiving thread to leave, as it would touch the client.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// The disconnect handler may free the client while the caller's own Abort or
// Close ends the connection (the handler runs inside that call, on the
// caller's thread): the call returns without touching the client, and the
// connect lock it holds does not go while held.
TEST(WebSocketRaw, DisconnectHandlerMayFreeTheClientInsideAbortOrClose) {
  testtools::Watchdog Guard(60);
  for (bool ByClose : {false, true}) {
    SCOPED_TRACE(ByClose);
    // The server never answers the close: the caller's Close releases the
    // connection itself once its wait for the answer has ended.
    RawWsServer S([&](int Fd, int) { AwaitClose(Fd, 5000); });
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(1);
    std::atomic<bool> Gone{false};
    std::thread::id FreedOn;
    // Outside the handler, whose captures go with the client.
    auto Free = [&] {
      FreedOn = std::this_thread::get_id();
      delete C;
      Gone = true;
    };
    C->AfterDisconnect = [&](TObject*) { Free(); };
    ASSERT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
    EXPECT_EQ(testtools::MessageOf([&] {
                if (ByClose) C->Close();
                else C->Abort();
              }),
              "no exception");
    for (int I = 0; I < 1000 && !Gone; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Gone.load());
    EXPECT_EQ(FreedOn, std::this_thread::get_id()) << "the disconnect was not reported inside the call";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Abort or Close of thread X ends the connection, and the disconnect handler
// it runs on X frees the client while a Close, Abort or Connect of thread Y
// waits for the connect lock X holds: X's own close of the connection is no
// reason to go without Y, so the client stays until Y has returned, and Y
// stops waiting for the lock once the client is being destroyed.
TEST(WebSocketRaw, DisconnectHandlerInsideAbortOrCloseWaitsForAQueuedCall) {
  testtools::Watchdog Guard(60);
  enum TCall { cAbort, cClose, cConnect };
  struct TCase {
    bool XCloses;
    TCall YCall;
    const char* YText;
  };
  const char* const Closed = "The operation is not allowed when the client is closed";
  for (const TCase& Case : {TCase{false, cAbort, "no exception"}, TCase{false, cClose, Closed},
                            TCase{false, cConnect, Closed}, TCase{true, cAbort, "no exception"},
                            TCase{true, cClose, Closed}, TCase{true, cConnect, Closed}}) {
    SCOPED_TRACE(std::to_string(Case.XCloses) + std::to_string(int(Case.YCall)));
    // The server never answers the close: X's Close releases the connection
    // itself once its wait has ended.
    RawWsServer S([&](int Fd, int) { AwaitClose(Fd, 5000); });
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(1);
    TEvent InHandler{true, false};
    std::atomic<bool> YOut{false}, Gone{false};
    std::atomic<int> YOutWhenFreed{-1};
    std::thread::id FreedOn;
    auto Free = [&] {
      FreedOn = std::this_thread::get_id();
      InHandler.SetEvent();
      // Y is queued on the connect lock by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      delete C;
      YOutWhenFreed = YOut ? 1 : 0;
      Gone = true;
    };
    C->AfterDisconnect = [&Free](TObject*) { Free(); };
    ASSERT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
    std::thread::id XId;
    std::string XText, YText;
    std::thread X([&] {
      XId = std::this_thread::get_id();
      XText = testtools::MessageOf([&] {
        if (Case.XCloses) C->Close();
        else C->Abort();
      });
    });
    std::thread Y([&] {
      InHandler.WaitFor(10000);
      YText = testtools::MessageOf([&] {
        if (Case.YCall == cClose) C->Close();
        else if (Case.YCall == cAbort) C->Abort();
        else C->Connect();
      });
      YOut = true;
    });
    X.join();
    Y.join();
    ASSERT_TRUE(Gone.load());
    EXPECT_EQ(FreedOn, XId) << "the disconnect was not reported inside X's call";
    EXPECT_EQ(XText, "no exception");
    EXPECT_EQ(YOutWhenFreed.load(), 1) << "the client went while Y's call was still inside it";
    EXPECT_EQ(YText, Case.YText);
  }
}

// The message handler frees the client while another thread's Close holds
// the connect lock and waits for the peer's answer, and AfterConnect (whose
// Connect the freeing waits for) then calls Abort, Close or Connect: that
// call does nothing (Close and Connect fail as on a closed client) once
// destruction has begun instead of waiting for the lock, the
// Close of the other thread ends without waiting for the receiving thread,
// and nothing hangs.
TEST(WebSocketRaw, FreedFromOnMessageWhileAnotherThreadClosesAndAfterConnectEnds) {
  testtools::Watchdog Guard(60);
  enum TCall { kAbort, kClose, kConnect };
  for (TCall Call : {kAbort, kClose, kConnect}) {
    SCOPED_TRACE(Call);
    // The peer reads the client's close, never answers it, and sends a
    // message instead.
    RawWsServer S([&](int Fd, int) {
      uint8_t B0 = 0;
      Bytes Payload;
      ReadClientFrame(Fd, B0, Payload);
      SendAll(Fd, Bytes{0x81, 0x01, 'x'});
      AwaitClose(Fd, 10000);
    });
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(10);
    TEvent Connected{true, false}, Freeing{true, false}, CloseReturned{true, false};
    std::atomic<bool> Gone{false};
    std::string Closed = "not ended", InAfterConnect = "not ended";
    auto Free = [&] {
      Freeing.SetEvent();
      delete C;
      Gone = true;
    };
    C->OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType, bool) { Free(); };
    C->AfterConnect = [&](TObject*) {
      Connected.SetEvent();
      if (Freeing.WaitFor(20000) != wrSignaled) return;
      // The freeing thread waits for this Connect; the other thread's
      // Close holds the connect lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      InAfterConnect = testtools::MessageOf([&] {
        if (Call == kAbort) C->Abort();
        else if (Call == kClose) C->Close();
        else C->Connect();
      });
      // The client stays until this Connect returns: the other thread's
      // Close ends meanwhile.
      CloseReturned.WaitFor(20000);
    };
    std::thread Closer([&] {
      if (Connected.WaitFor(20000) != wrSignaled) return;
      Closed = testtools::MessageOf([&] { C->Close(); });
      CloseReturned.SetEvent();
    });
    EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
    Closer.join();
    for (int I = 0; I < 1000 && !Gone; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Gone.load());
    EXPECT_EQ(Closed, "no exception");
    EXPECT_EQ(InAfterConnect,
              Call == kAbort ? "no exception" : "The operation is not allowed when the client is closed");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Once the client is being destroyed, a handler still running on the
// receiving thread cannot connect it again: its Connect fails, no second
// connection reaches the server, and no handler runs after the client went.
TEST(WebSocketRaw, HandlerCannotConnectWhileTheClientIsDestroyed) {
  testtools::Watchdog Guard(60);
  for (bool WatchDog : {false, true}) {
    SCOPED_TRACE(WatchDog);
    RawWsServer S(
        [&](int Fd, int Index) {
          if (Index == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
          } else {
            // A second connection would keep its receiving thread busy.
            for (int K = 0; K < 50; ++K) {
              if (send(Fd, "\x81\x02yo", 4, MSG_NOSIGNAL) < 0) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
          AwaitClose(Fd, 3000);
        },
        2, 1500);
    auto C = std::make_unique<TScWebSocketClient>(S.Url());
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(2);
    if (WatchDog) {
      C->WatchDogOptions()->SetEnabled(true);
      C->WatchDogOptions()->SetInterval(1);
    }
    TScWebSocketClient* P = C.get();
    TEvent Entered{true, false};
    std::atomic<int> Messages{0};
    std::string HandlerConnect = "not called";
    C->OnMessage = [&, P](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
      if (T == mtClose) return;
      if (Messages++ > 0) return;
      Entered.SetEvent();
      // Time for the other thread to begin destroying the client.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      HandlerConnect = testtools::MessageOf<WebSocketException>([&] {
        P->Abort();
        P->Connect();
      });
    };
    C->Connect();
    ASSERT_EQ(Entered.WaitFor(10000), wrSignaled);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    C.reset();
    const int AfterDestroy = Messages.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(HandlerConnect, "The operation is not allowed when the client is closed");
    EXPECT_EQ(Messages.load(), AfterDestroy);
    S.T->join();
    EXPECT_EQ(S.Accepted.load(), 1);
  }
}

// Connections that handlers on receiving threads drop are kept aside until
// their threads have ended; reconnecting again and again from the
// disconnect handler alone must not let them pile up. Each Connect there
// succeeds, also when the new connection ends before that Connect has
// returned: the peer closes (or resets) at once.
TEST(WebSocketRaw, ReconnectsFromTheDisconnectHandlerKeepFewConnectionsAside) {
  testtools::Watchdog Guard(120);
  constexpr int kReconnects = 200;
  for (bool PeerResets : {true, false}) {
    SCOPED_TRACE(PeerResets);
    RawWsServer S(
        [PeerResets](int Fd, int) {
          if (PeerResets) {
            SendAll(Fd, Bytes{0x81, 0x01, 'x'});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ResetOnClose(Fd);
            return;
          }
          SendAll(Fd, ServerClose(1000));
          AwaitClose(Fd, 2000);
        },
        kReconnects + 1, 5000);
    auto C = std::make_unique<TScWebSocketClient>(S.Url());
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(3);
    TScWebSocketClient* P = C.get();
    // A close that comes with the handshake's answer is read inside
    // Connect, whose handler connects again before that Connect has
    // returned: the attempts are counted as they start.
    std::atomic<int> Attempts{0}, Disconnects{0};
    std::atomic<size_t> MostKept{0};
    std::string Failure;
    TEvent Done{true, false};
    C->AfterDisconnect = [&, P](TObject*) {
      ++Disconnects;
      MostKept = std::max(MostKept.load(), P->KeptConnections());
      if (Attempts >= kReconnects) {
        Done.SetEvent();
        return;
      }
      ++Attempts;
      const std::string E = testtools::MessageOf([&] { P->Connect(); });
      if (E != "no exception") {
        Failure = E + " (state " + std::to_string(int(P->State())) + ")";
        Done.SetEvent();
      }
    };
    C->Connect();
    ASSERT_EQ(Done.WaitFor(60000), wrSignaled);
    EXPECT_EQ(Failure, "");
    EXPECT_EQ(Disconnects.load(), kReconnects + 1);
    // Connections go as their receiving threads end, not with the client:
    // they do not pile up, and none is left once the handlers have returned.
    EXPECT_LT(MostKept.load(), size_t(kReconnects / 2));
    for (int I = 0; I < 500 && C->KeptConnections() > 0; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(C->KeptConnections(), 0u);
    C.reset();
  }
}

// A peer that closes every session in the same write as its handshake
// answer, against a disconnect handler that connects again: each Connect
// reads that close itself, and the handler's next Connect must not run
// inside the one before it. Nested, the stack and the connections its
// frames hold would grow with every reconnect until the stack overflows.
TEST(WebSocketRaw, ReconnectingOnACloseThatCameWithTheAnswerDoesNotNest) {
  testtools::Watchdog Guard(240);
  constexpr int kReconnects = 10000;
  // Far below what the stack holds: a nesting client stops there instead of
  // crashing.
  constexpr int kGiveUpNesting = 50;
  RawWsServer S([](int Fd, int) { AwaitClose(Fd, 5000); }, kReconnects + 1, 5000, ServerClose(1000));
  auto C = std::make_unique<TScWebSocketClient>(S.Url());
  C->SetEventsCallMode(ecDirectly);
  C->Options()->SetReadWriteTimeout(5);
  TScWebSocketClient* P = C.get();
  std::atomic<int> Attempts{0}, Disconnects{0}, MostNested{0};
  std::atomic<size_t> MostKept{0};
  // How deep in its thread's stack each handler runs, below the shallowest
  // one of that thread.
  std::atomic<uintptr_t> DeepestBelowFirst{0};
  std::string Failure;
  TEvent Done{true, false};
  C->AfterDisconnect = [&, P](TObject*) {
    thread_local int Nested = 0;
    thread_local uintptr_t Shallowest = 0;
    // The frame's own address: a sanitizer may keep locals off the stack.
    const auto Here = uintptr_t(__builtin_frame_address(0));
    Shallowest = std::max(Shallowest, Here);
    DeepestBelowFirst = std::max(DeepestBelowFirst.load(), Shallowest - Here);
    ++Nested;
    MostNested = std::max(MostNested.load(), Nested);
    MostKept = std::max(MostKept.load(), P->KeptConnections());
    ++Disconnects;
    if (Attempts < kReconnects && Nested < kGiveUpNesting) {
      ++Attempts;
      const std::string E = testtools::MessageOf([&] { P->Connect(); });
      if (E != "no exception" && Failure.empty()) Failure = E;
    } else {
      Done.SetEvent();
    }
    --Nested;
  };
  EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
  ASSERT_EQ(Done.WaitFor(200000), wrSignaled);
  EXPECT_EQ(Failure, "");
  EXPECT_EQ(MostNested.load(), 1);
  EXPECT_LT(DeepestBelowFirst.load(), uintptr_t(16384));
  EXPECT_EQ(Attempts.load(), kReconnects);
  EXPECT_EQ(Disconnects.load(), kReconnects + 1);
  // Each connection is set aside only until its receiving thread has ended
  // (or the short thread that drops it has run): a few at a time, however
  // many reconnects there were.
  EXPECT_LT(MostKept.load(), size_t(128));
  for (int I = 0; I < 500 && C->KeptConnections() > 0; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(C->KeptConnections(), 0u);
  C.reset();
}

// A message handler that drops its connection and connects again while
// Connect reads the frames of the answer: the new connection's own answer
// frames are delivered once that handler has returned (not inside it), and
// what the peer sends later arrives on the new connection's receiving
// thread.
TEST(WebSocketRaw, FramesOfAnAnswerReadInsideAHandlerComeAfterIt) {
  testtools::Watchdog Guard(60);
  RawWsServer S(
      [](int Fd, int Index) {
        if (Index == 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          SendAll(Fd, Bytes{0x81, 0x04, 'l', 'a', 't', 'e'});
        }
        AwaitClose(Fd, 5000);
      },
      2, 5000, Bytes{0x81, 0x05, 'e', 'a', 'r', 'l', 'y'});
  auto C = std::make_unique<TScWebSocketClient>(S.Url());
  C->SetEventsCallMode(ecDirectly);
  C->Options()->SetReadWriteTimeout(5);
  TScWebSocketClient* P = C.get();
  std::mutex SeenLock;
  std::vector<std::string> Seen;
  std::atomic<int> Nested{0}, MostNested{0};
  std::string Reconnect = "not called";
  TEvent Late{true, false};
  C->OnMessage = [&, P](TObject*, const TBytes& Data, TScWebSocketMessageType T, bool) {
    if (T == mtClose) return;
    const std::string Text(Data.begin(), Data.end());
    size_t Count;
    {
      std::lock_guard<std::mutex> G(SeenLock);
      Seen.push_back(Text);
      Count = Seen.size();
    }
    MostNested = std::max(MostNested.load(), ++Nested);
    if (Count == 1) {
      P->Abort();
      Reconnect = testtools::MessageOf([&] { P->Connect(); });
    }
    --Nested;
    if (Text == "late") Late.SetEvent();
  };
  EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
  EXPECT_EQ(Late.WaitFor(10000), wrSignaled);
  EXPECT_EQ(Reconnect, "no exception");
  EXPECT_EQ(MostNested.load(), 1);
  {
    std::lock_guard<std::mutex> G(SeenLock);
    EXPECT_EQ(Seen, (std::vector<std::string>{"early", "early", "late"}));
  }
  EXPECT_EQ(C->State(), sOpen);
  C->Abort();
  C.reset();
}

// Milliseconds gone since Start.
int64_t MsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
}

// A text frame from the server.
Bytes ServerText(const std::string& Text) {
  Bytes F{0x81, uint8_t(Text.size())};
  F.insert(F.end(), Text.begin(), Text.end());
  return F;
}

// A disconnect handler connects again while Connect reads the frames of
// its answer, and receives on the new connection before it returns: nobody
// else reads that connection until then, so its Receive must read the
// frames itself, those of the answer first, then what comes later, and
// answer the peer's ping meanwhile.
TEST(WebSocketRaw, AHandlerThatReconnectsReceivesTheNewConnectionsFrames) {
  testtools::Watchdog Guard(60);
  std::atomic<bool> PongInTime{false};
  // The first session ends with its answer, which runs the disconnect
  // handler inside Connect; the second opens with a ping and a message.
  Bytes Opening{0x89, 0x02, 'p', '1'};
  const Bytes Hello = ServerText("hello");
  Opening.insert(Opening.end(), Hello.begin(), Hello.end());
  RawWsServer S(
      [&](int Fd, int Index) {
        if (Index == 1) {
          // The answer to the ping must come while the handler waits for
          // "late", which it waits for far longer than this.
          const Bytes Head = ReadN(Fd, 2, 2000);
          if (Head.size() == 2 && Head[0] == 0x8A && (Head[1] & 0x7F) == 2) {
            Bytes Masked = ReadN(Fd, 6);  // the mask key, then the payload
            for (size_t I = 4; I < Masked.size(); ++I) Masked[I] ^= Masked[I - 4];
            PongInTime = Masked.size() == 6 && Masked[4] == 'p' && Masked[5] == '1';
          }
          SendAll(Fd, ServerText("late"));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          SendAll(Fd, ServerText("later"));
        }
        AwaitClose(Fd, 5000);
      },
      2, 5000, [&](int Index) { return Index == 0 ? ServerClose(1000) : Opening; });
  auto C = std::make_unique<TScWebSocketClient>(S.Url());
  C->SetEventsCallMode(ecDirectly);
  C->Options()->SetReadWriteTimeout(10);
  TScWebSocketClient* P = C.get();
  std::atomic<int> Disconnects{0}, Nested{0}, MostNested{0};
  std::vector<std::string> Received;
  std::string Failure = "not called";
  TEvent Done{true, false};
  C->AfterDisconnect = [&, P](TObject*) {
    MostNested = std::max(MostNested.load(), ++Nested);
    if (++Disconnects == 1) {
      Failure = testtools::MessageOf([&] {
        P->Connect();
        for (int I = 0; I < 2; ++I) Received.push_back(ReceiveText(*P));
      });
      Done.SetEvent();
    }
    --Nested;
  };
  EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
  ASSERT_EQ(Done.WaitFor(20000), wrSignaled);
  EXPECT_EQ(Failure, "no exception");
  EXPECT_EQ(Received, (std::vector<std::string>{"hello", "late"}));
  EXPECT_TRUE(PongInTime.load());
  EXPECT_EQ(MostNested.load(), 1);
  EXPECT_EQ(Disconnects.load(), 1);
  // What the peer sends next is read once the handler has returned.
  EXPECT_EQ(ReceiveText(*C), "later");
  EXPECT_EQ(C->State(), sOpen);
  C->Abort();
  C.reset();
}

// As above, against a peer that ends every session in the same write as
// its answer: each reconnect's Receive reads the frames of its connection,
// and the disconnect handler run by what it read waits for the handler
// that received to return rather than running inside it.
TEST(WebSocketRaw, ReconnectingAndReceivingInAHandlerDoesNotNest) {
  testtools::Watchdog Guard(240);
  constexpr int kReconnects = 2000;
  constexpr int kGiveUpNesting = 50;
  Bytes WithAnswer = ServerText("hello");
  const Bytes Close = ServerClose(1000);
  WithAnswer.insert(WithAnswer.end(), Close.begin(), Close.end());
  RawWsServer S([](int Fd, int) { AwaitClose(Fd, 5000); }, kReconnects + 1, 5000, WithAnswer);
  auto C = std::make_unique<TScWebSocketClient>(S.Url());
  C->SetEventsCallMode(ecDirectly);
  C->Options()->SetReadWriteTimeout(5);
  TScWebSocketClient* P = C.get();
  std::atomic<int> Attempts{0}, Disconnects{0}, MostNested{0};
  std::atomic<uintptr_t> DeepestBelowFirst{0};
  std::string Failure;
  TEvent Done{true, false};
  C->AfterDisconnect = [&, P](TObject*) {
    thread_local int Nested = 0;
    thread_local uintptr_t Shallowest = 0;
    const auto Here = uintptr_t(__builtin_frame_address(0));
    Shallowest = std::max(Shallowest, Here);
    DeepestBelowFirst = std::max(DeepestBelowFirst.load(), Shallowest - Here);
    MostNested = std::max(MostNested.load(), ++Nested);
    ++Disconnects;
    if (Attempts < kReconnects && Nested < kGiveUpNesting) {
      ++Attempts;
      std::string Text;
      const std::string E = testtools::MessageOf([&] {
        P->Connect();
        Text = ReceiveText(*P);
      });
      if (Failure.empty() && (E != "no exception" || Text != "hello")) Failure = E + " / " + Text;
    } else {
      Done.SetEvent();
    }
    --Nested;
  };
  EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
  ASSERT_EQ(Done.WaitFor(200000), wrSignaled);
  EXPECT_EQ(Failure, "");
  EXPECT_EQ(MostNested.load(), 1);
  EXPECT_LT(DeepestBelowFirst.load(), uintptr_t(16384));
  EXPECT_EQ(Attempts.load(), kReconnects);
  EXPECT_EQ(Disconnects.load(), kReconnects + 1);
  C.reset();
}

// The error handler connects again: the close that ends the failed
// connection goes on that connection or nowhere, never on the new one,
// which stays open. The failed connection counts as open until the report
// has returned, so the handler aborts it first.
TEST(WebSocketRaw, AReconnectFromTheErrorHandlerStaysOpen) {
  testtools::Watchdog Guard(90);
  const Bytes Faulty{0xC1, 0x01, 'a'};  // a reserved bit set
  const std::string Reserved = "Protocol error: reserved bits are set";
  const std::string Ended = "The connection was closed without a close frame";
  struct Case {
    const char* Name;
    bool FaultyWithAnswer;  // read inside Connect
    bool FaultyLater;       // read by the receiving thread; else the peer ends the connection
    std::string Error;
  } Cases[] = {
      {"faulty frame with the answer", true, false, Reserved},
      {"faulty frame later", false, true, Reserved},
      {"peer ends the connection", false, false, Ended},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    Bytes NewGot{0};
    auto S = std::make_unique<RawWsServer>(
        [&](int Fd, int Index) {
          if (Index == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (K.FaultyWithAnswer) {
              AwaitClose(Fd, 5000);
              return;
            }
            if (!K.FaultyLater) return;
            SendAll(Fd, Faulty);
          } else {
            // Nothing may come on the new connection before the test's own
            // close.
            NewGot = ReadN(Fd, 1, 1500);
            SendAll(Fd, ServerText("after"));
          }
          AwaitClose(Fd, 5000);
        },
        2, 5000, [&](int Index) { return Index == 0 && K.FaultyWithAnswer ? Faulty : Bytes{}; });
    TScWebSocketClient C(S->Url());
    C.SetEventsCallMode(ecDirectly);
    C.Options()->SetReadWriteTimeout(5);
    std::string Error, Reconnect = "not called";
    TEvent Reconnected{true, false};
    C.OnAsyncError = [&](TObject*, const Exception& E) {
      if (!Error.empty()) return;
      Error = E.Message();
      Reconnect = testtools::MessageOf([&] {
        C.Abort();
        C.Connect();
      });
      Reconnected.SetEvent();
    };
    EXPECT_EQ(testtools::MessageOf([&] { C.Connect(); }), "no exception");
    ASSERT_EQ(Reconnected.WaitFor(10000), wrSignaled);
    EXPECT_EQ(Error.substr(0, K.Error.size()), K.Error);
    EXPECT_EQ(Reconnect, "no exception");
    EXPECT_EQ(testtools::MessageOf([&] { EXPECT_EQ(ReceiveText(C), "after"); }), "no exception");
    EXPECT_EQ(C.State(), sOpen);
    C.Abort();
    S.reset();
    EXPECT_EQ(NewGot, Bytes{});
  }
}

// Two handlers reconnect in turn: the message handler drops a connection
// whose peer never lets it go and connects again, the disconnect handler
// connects again after the peer reset the next one. Meanwhile the main
// thread closes, aborts or frees the client. Nothing waits for long, and
// every connection set aside goes once its receiving thread has ended.
TEST(WebSocketRaw, HandlersReconnectingInTurnWhileTheClientEnds) {
  testtools::Watchdog Guard(120);
  enum TEnd { kClose, kAbort, kDestroy };
  for (TEnd End : {kClose, kAbort, kDestroy}) {
    SCOPED_TRACE(End);
    RawWsServer S(
        [](int Fd, int Index) {
          if (Index % 2 == 0) {
            SendAll(Fd, Bytes{0x81, 0x04, 'h', 'o', 'l', 'd'});
            AwaitClose(Fd, 10000);  // until the client lets it go
            return;
          }
          SendAll(Fd, Bytes{0x81, 0x04, 'd', 'r', 'o', 'p'});
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          ResetOnClose(Fd);
        },
        1000, 2000);
    auto C = std::make_unique<TScWebSocketClient>(S.Url());
    C->SetEventsCallMode(ecDirectly);
    C->Options()->SetReadWriteTimeout(3);
    TScWebSocketClient* P = C.get();
    std::atomic<bool> Stop{false};
    std::atomic<int> Connects{0};
    TEvent Busy{true, false};
    // Written by the handlers of several receiving threads at once.
    std::mutex FailureLock;
    std::string LastFailure;
    auto Again = [&, P] {
      if (Stop) return;
      const std::string E = testtools::MessageOf([&] { P->Connect(); });
      std::lock_guard<std::mutex> G(FailureLock);
      if (E != "no exception") LastFailure = E;
    };
    C->AfterConnect = [&](TObject*) {
      if (++Connects == 20) Busy.SetEvent();
    };
    C->OnMessage = [&, P](TObject*, const TBytes& Data, TScWebSocketMessageType, bool) {
      if (std::string(Data.begin(), Data.end()) != "hold") return;
      P->Abort();
      Again();
    };
    C->AfterDisconnect = [&](TObject*) { Again(); };
    C->Connect();
    ASSERT_EQ(Busy.WaitFor(30000), wrSignaled) << Connects.load() << " " << [&] {
      std::lock_guard<std::mutex> G(FailureLock);
      return LastFailure;
    }();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point Start = Clock::now();
    if (End == kClose) (void)testtools::MessageOf([&] { C->Close(); });
    if (End == kAbort) C->Abort();
    Stop = true;
    if (End != kDestroy) {
      // A handler's Connect under way may still open one more.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      C->Abort();
      for (int I = 0; I < 500 && C->KeptConnections() > 0; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(C->KeptConnections(), 0u);
    }
    C.reset();
    // The ends wait for one handshake or close at most, never for each other.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count(), 8000);
  }
}

// With the watch-dog on, a Close (or Abort) after the peer dropped the
// connection ends the client for good: no reconnection follows. The Close
// finds no connection left to close, and says so.
TEST(WebSocketRaw, CloseAfterALossStopsTheWatchDog) {
  testtools::Watchdog Guard(60);
  for (bool ByAbort : {false, true}) {
    SCOPED_TRACE(ByAbort);
    RawWsServer S(
        [](int Fd, int Index) {
          if (Index == 0) {
            ResetOnClose(Fd);
            return;
          }
          SendAll(Fd, Bytes{0x81, 0x02, 'o', 'k'});
          AwaitClose(Fd, 3000);
        },
        2, 3000);
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    C.WatchDogOptions()->SetEnabled(true);
    C.WatchDogOptions()->SetInterval(1);
    C.Connect();
    for (int I = 0; I < 500 && C.State() == sOpen; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(C.State(), sAborted);
    EXPECT_EQ(testtools::MessageOf([&] {
                if (ByAbort) C.Abort();
                else C.Close();
              }),
              ByAbort ? "no exception" : "The operation is not allowed when the client is closed");
    // Longer than the watch-dog's interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(S.Accepted.load(), 1);
    EXPECT_NE(C.State(), sOpen);
  }
}

// Close from a message handler: the peer's answer, which the receiving
// thread reads once the handler has returned, ends the close normally, also
// when a ping comes before it (a closing client sends no pong); a peer that
// never answers is dropped after the time-out.
TEST(WebSocketRaw, CloseFromAHandlerEndsWithThePeersAnswer) {
  testtools::Watchdog Guard(60);
  enum TPeer { kAnswers, kPingsThenAnswers, kSilent };
  for (TPeer Peer : {kAnswers, kPingsThenAnswers, kSilent}) {
    SCOPED_TRACE(Peer);
    Bytes ClientClose;
    TEvent CloseRead{true, false};
    RawWsServer S([&](int Fd, int) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
      uint8_t B0 = 0;
      ReadClientFrame(Fd, B0, ClientClose);
      CloseRead.SetEvent();
      if (Peer == kPingsThenAnswers) {
        SendAll(Fd, Bytes{0x89, 0x01, 'p'});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (Peer != kSilent) SendAll(Fd, ServerClose(1000));
      AwaitClose(Fd, 10000);
    });
    std::string HandlerClose = "not called";
    TEvent Handled{true, false};
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    // Long enough for a loaded machine to answer in time; the silent peer
    // is given up after it.
    C.Options()->SetReadWriteTimeout(3);
    C.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
      if (T == mtClose) return;
      HandlerClose = testtools::MessageOf([&] { C.Close(); });
      Handled.SetEvent();
    };
    C.Connect();
    ASSERT_EQ(Handled.WaitFor(10000), wrSignaled);
    EXPECT_EQ(HandlerClose, "no exception");
    for (int I = 0; I < 800 && C.State() != sClosed && C.State() != sAborted; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Peer != kSilent) {
      EXPECT_EQ(C.State(), sClosed);
      EXPECT_EQ(C.CloseStatus(), csNormalClosure);
    } else {
      EXPECT_EQ(C.State(), sAborted);
    }
    ASSERT_EQ(CloseRead.WaitFor(5000), wrSignaled);
    EXPECT_EQ(testtools::HexOf(ClientClose), "03e8");
  }
}

// Ping from a handler on the receiving thread cannot wait for the pong only
// that thread could read: it fails at once, also without a time-out.
TEST(WebSocketRaw, PingFromAHandlerOnTheReceivingThreadFailsAtOnce) {
  testtools::Watchdog Guard(30);
  RawWsServer S([&](int Fd, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
    AwaitClose(Fd, 10000);
  });
  std::string HandlerPing = "not called";
  TEvent Handled{true, false};
  TScWebSocketClient C(S.Url());
  C.SetEventsCallMode(ecDirectly);
  C.Options()->SetReadWriteTimeout(-1);
  C.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
    if (T == mtClose) return;
    HandlerPing = testtools::MessageOf<WebSocketException>([&] { C.Ping(); });
    Handled.SetEvent();
  };
  C.Connect();
  ASSERT_EQ(Handled.WaitFor(10000), wrSignaled);
  EXPECT_EQ(HandlerPing, "Calling the Ping method is prohibited on the thread that receives the pong");
  EXPECT_EQ(C.State(), sOpen);
  C.Abort();
}

// Ping on the main thread, with events delivered there: the receiving thread
// may be waiting for this thread to run a handler (the pong's own report, or
// a message that came before the pong) and cannot read the pong meanwhile.
// Ping runs this client's queued handlers while it waits, so it returns as
// soon as the pong is read, the handlers having run in their order; one of
// them may even free the client, and Ping then fails as on a closed client.
TEST(WebSocketRaw, PingOnTheMainThreadRunsTheHandlersThatHoldUpThePong) {
  testtools::Watchdog Guard(60);
  ASSERT_TRUE(IsMainThread());
  enum TBefore { kNothing, kMessage, kMessageThatFrees };
  for (TBefore Before : {kNothing, kMessage, kMessageThatFrees}) {
    SCOPED_TRACE(Before);
    RawWsServer S([&](int Fd, int) {
      for (;;) {
        uint8_t B0 = 0;
        Bytes P;
        ReadClientFrame(Fd, B0, P);
        if (B0 == 0x88) SendAll(Fd, ServerClose(1000));
        if (B0 != 0x89) break;
        Bytes Out;
        if (Before != kNothing) Out = Bytes{0x81, 0x02, 'h', 'i'};
        Out.push_back(0x8A);
        Out.push_back(uint8_t(P.size()));
        Out.insert(Out.end(), P.begin(), P.end());
        SendAll(Fd, Out);
      }
      AwaitClose(Fd, 5000);
    });
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(ecSynchronous);
    C->Options()->SetReadWriteTimeout(5);
    std::vector<std::string> Seen;  // on the main thread only
    bool Gone = false;
    // Outside the handler, whose captures go with the client.
    auto Free = [&] {
      delete C;
      Gone = true;
    };
    C->OnControlMessage = [&](TObject*, TScWebSocketControlMessageType T) {
      Seen.push_back(T == cmtPong ? "pong" : "ping");
    };
    if (Before != kNothing)
      C->OnMessage = [&](TObject*, const TBytes& D, TScWebSocketMessageType T, bool) {
        if (T == mtClose) return;
        Seen.push_back(std::string(D.begin(), D.end()));
        if (Before == kMessageThatFrees) Free();
      };
    C->Connect();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point Start = Clock::now();
    const std::string Pinged = testtools::MessageOf([&] { C->Ping(TBytes{'p', '1'}); });
    const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
    EXPECT_LT(Took, 2500);
    if (Before == kMessageThatFrees) {
      EXPECT_TRUE(Gone);
      EXPECT_EQ(Pinged, "The operation is not allowed when the client is closed");
      EXPECT_EQ(Seen, (std::vector<std::string>{"hi"}));
      // A freed client's receiving thread would run on in it now.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      S.T->join();
      continue;
    }
    EXPECT_EQ(Pinged, "no exception");
    // The pong's report may come after Ping has returned.
    for (int I = 0; I < 200 && (Seen.empty() || Seen.back() != "pong"); ++I) TThread::CheckSynchronize(10);
    const std::vector<std::string> Expected =
        Before == kNothing ? std::vector<std::string>{"pong"} : std::vector<std::string>{"hi", "pong"};
    EXPECT_EQ(Seen, Expected);
    EXPECT_EQ(C->State(), sOpen);
    EXPECT_EQ(testtools::MessageOf([&] { C->Close(); }), "no exception");
    delete C;
    S.T->join();
  }
}

// A handler that the watch-dog or the heart-beat raises on its interval
// thread (a failed attempt, the watch-dog giving up, a reconnection, a loss
// the heart-beat found) may free the client, whatever the delivery: on the interval thread
// itself, on the main thread while the interval thread waits for it, or
// from the event queue. Freeing returns at once, and the interval thread
// touches nothing of the client afterwards (the memory checkers see no
// freed client read and nothing lost).
TEST(WebSocketRaw, HandlerOfTheIntervalThreadMayFreeTheClient) {
  testtools::Watchdog Guard(120);
  ASSERT_TRUE(IsMainThread());
  enum TRaised { kAttemptFailed, kConnectFail, kReconnected, kHeartBeatLoss };
  for (TRaised Raised : {kAttemptFailed, kConnectFail, kReconnected, kHeartBeatLoss})
    for (TScEventCallMode Mode : {ecSynchronous, ecDirectly, ecAsynchronous}) {
      SCOPED_TRACE(testing::Message() << "raised " << Raised << " mode " << int(Mode));
      // The first connection is dropped at once (the watch-dog's cases) or
      // never answers a ping; a reconnection is answered and kept, or finds
      // nobody accepting and runs out of time.
      RawWsServer S(
          [&](int Fd, int Index) {
            if (Raised == kHeartBeatLoss || Index == 1) AwaitClose(Fd, 10000);
          },
          Raised == kReconnected ? 2 : 1);
      auto* C = new TScWebSocketClient(S.Url());
      C->SetEventsCallMode(Mode);
      C->Options()->SetReadWriteTimeout(1);
      if (Raised == kHeartBeatLoss) {
        C->HeartBeatOptions()->SetEnabled(true);
        C->HeartBeatOptions()->SetInterval(1);
        C->HeartBeatOptions()->SetTimeout(1);
      } else {
        C->WatchDogOptions()->SetEnabled(true);
        C->WatchDogOptions()->SetInterval(0);
        C->WatchDogOptions()->SetAttempts(1);
      }
      std::atomic<bool> Gone{false};
      std::atomic<int> Connects{0};
      auto Free = [&] {
        delete C;
        Gone = true;
      };
      // The loss itself is reported too, by the receiving thread.
      if (Raised == kAttemptFailed)
        C->OnAsyncError = [&](TObject*, const Exception& E) {
          if (E.Message() != "The connection was closed without a close frame") Free();
        };
      if (Raised == kConnectFail) C->OnConnectFail = [&](TObject*) { Free(); };
      if (Raised == kReconnected)
        C->AfterConnect = [&](TObject*) {
          if (++Connects == 2) Free();
        };
      if (Raised == kHeartBeatLoss) C->AfterDisconnect = [&](TObject*) { Free(); };
      C->Connect();
      using Clock = std::chrono::steady_clock;
      const Clock::time_point Deadline = Clock::now() + std::chrono::seconds(15);
      while (!Gone && Clock::now() < Deadline) TThread::CheckSynchronize(10);
      EXPECT_TRUE(Gone);
      // Time for the interval thread to run on, as it would touch the client.
      for (int I = 0; I < 30; ++I) TThread::CheckSynchronize(10);
      if (!Gone) delete C;
      S.T->join();
    }
}

// Waits up to Seconds for Done, running the handlers queued for the main
// thread meanwhile.
bool AwaitRunningHandlers(const std::atomic<bool>& Done, int Seconds) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  while (!Done && std::chrono::steady_clock::now() < Deadline) TThread::CheckSynchronize(10);
  return Done;
}

// The peer resets the connection and the disconnect handler, run for the
// receiving thread (on it, or on the main thread while it waits), frees the
// client while the watch-dog's reconnection is taking the old connection
// down, which waits for that receiving thread. The client goes without the
// interval thread, which ends alone touching nothing of it.
TEST(WebSocketRaw, DisconnectHandlerFreesTheClientWhileTheWatchDogReconnects) {
  testtools::Watchdog Guard(90);
  ASSERT_TRUE(IsMainThread());
  for (TScEventCallMode Mode : {ecDirectly, ecSynchronous}) {
    SCOPED_TRACE(testing::Message() << "mode " << int(Mode));
    RawWsServer S([](int Fd, int) {
      ResetOnClose(Fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(Mode);
    C->Options()->SetReadWriteTimeout(2);
    // The heart-beat (no ping within the test) wakes the interval thread
    // every second, so the watch-dog sees the loss while the handler runs.
    C->HeartBeatOptions()->SetEnabled(true);
    C->WatchDogOptions()->SetEnabled(true);
    C->WatchDogOptions()->SetInterval(0);
    std::atomic<bool> Gone{false};
    auto Free = [&] {
      // The watch-dog's first attempt starts within a second and reaches
      // the old connection meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      delete C;
      Gone = true;
    };
    C->AfterDisconnect = [&Free](TObject*) { Free(); };
    C->Connect();
    ASSERT_TRUE(AwaitRunningHandlers(Gone, 20)) << "the client's destructor did not return";
    S.T->join();
  }
}

// The heart-beat gives up on a peer that answers no ping: its close of the
// connection waits for the receiving thread, where (or for which) a message
// handler frees the client meanwhile. The client goes without the interval
// thread.
TEST(WebSocketRaw, MessageHandlerFreesTheClientWhileTheHeartBeatGivesUp) {
  testtools::Watchdog Guard(90);
  ASSERT_TRUE(IsMainThread());
  for (TScEventCallMode Mode : {ecDirectly, ecSynchronous}) {
    SCOPED_TRACE(testing::Message() << "mode " << int(Mode));
    RawWsServer S([](int Fd, int) {
      // Between the first unanswered ping and the give-up a second later.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      SendAll(Fd, Bytes{0x81, 0x02, 'h', 'i'});
      AwaitClose(Fd, 15000);
    });
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(Mode);
    C->HeartBeatOptions()->SetEnabled(true);
    C->HeartBeatOptions()->SetInterval(1);
    C->HeartBeatOptions()->SetTimeout(1);
    std::atomic<bool> Gone{false};
    auto Free = [&] {
      // Long enough for the heart-beat to give up meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      delete C;
      Gone = true;
    };
    C->OnMessage = [&Free](TObject*, const TBytes&, TScWebSocketMessageType, bool) { Free(); };
    C->Connect();
    ASSERT_TRUE(AwaitRunningHandlers(Gone, 20)) << "the client's destructor did not return";
    S.T->join();
  }
}

// A Ping waits for the send lock behind a Send the peer lets stall, holding
// its own reference to the connection; a message handler aborts the client
// (the reference of the Ping becomes the last one), then frees it. The
// Ping's drop of that reference waits for the receiving thread to end,
// where the handler runs: the client goes without the Ping, which fails as
// on a closed client.
TEST(WebSocketRaw, MessageHandlerFreesTheClientWhileAPingDropsTheLastReference) {
  testtools::Watchdog Guard(90);
  TEvent LetGo{true, false};
  RawWsServer S([&](int Fd, int) {
    // Reads nothing, so that the Send stalls; the message comes once the
    // Ping waits behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    SendAll(Fd, Bytes{0x81, 0x01, 'x'});
    LetGo.WaitFor(30000);
  });
  auto* C = new TScWebSocketClient(S.Url());
  C->SetEventsCallMode(ecDirectly);
  C->Options()->SetReadWriteTimeout(1);
  std::atomic<bool> Gone{false};
  auto Free = [&] {
    (void)testtools::MessageOf([&] { C->Abort(); });
    // The stalled Send ends, and the Ping drops the last reference.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    delete C;
    Gone = true;
  };
  C->OnMessage = [&Free](TObject*, const TBytes&, TScWebSocketMessageType, bool) { Free(); };
  C->Connect();
  std::string Sent = "not ended", Pinged = "not ended";
  std::thread Sender([&] {
    const TBytes Big(size_t(64) << 20, 'a');
    Sent = testtools::MessageOf([&] { C->Send(Big, 0, int32_t(Big.size()), mtBinary); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread Pinger([&] { Pinged = testtools::MessageOf([&] { C->Ping(); }); });
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Gone && std::chrono::steady_clock::now() < Deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!Gone) {
    // Stuck for good: the threads cannot be joined.
    Sender.detach();
    Pinger.detach();
    FAIL() << "the client's destructor did not return";
  }
  Pinger.join();
  Sender.join();
  LetGo.SetEvent();
  EXPECT_EQ(Pinged, "The operation is not allowed when the client is closed");
  EXPECT_NE(Sent, "no exception");
}

// The peer drops the connection while a Ping waits for its pong, and the
// watch-dog connects again at once: the Ping fails as it does without the
// watch-dog (the server did not answer), however soon the new connection
// comes, since the client did not let the old one go itself.
TEST(WebSocketRaw, PingOnAPeersDropSaysTheSameWithTheWatchDog) {
  testtools::Watchdog Guard(120);
  ASSERT_TRUE(IsMainThread());
  for (TScEventCallMode Mode : {ecDirectly, ecAsynchronous, ecSynchronous})
    for (int Run = 0; Run < 10; ++Run) {
      SCOPED_TRACE(testing::Message() << "mode " << int(Mode) << ", run " << Run);
      RawWsServer S(
          [](int Fd, int Index) {
            if (Index == 1) {
              AwaitClose(Fd, 10000);
              return;
            }
            // The ping goes unanswered; the connection ends with a FIN.
            uint8_t B0 = 0;
            Bytes P;
            ReadClientFrame(Fd, B0, P);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          },
          2);
      TScWebSocketClient C(S.Url());
      C.SetEventsCallMode(Mode);
      C.Options()->SetReadWriteTimeout(5);
      C.WatchDogOptions()->SetEnabled(true);
      C.WatchDogOptions()->SetInterval(0);
      std::atomic<int> Connects{0};
      C.AfterConnect = [&](TObject*) { ++Connects; };
      C.Connect();
      std::atomic<bool> Pinged{false};
      std::string Result;  // read once Pinged is set
      std::thread Pinger([&] {
        Result = testtools::MessageOf([&] { C.Ping(); });
        Pinged = true;
      });
      const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(Pinged && Connects == 2) && std::chrono::steady_clock::now() < Deadline) TThread::CheckSynchronize(10);
      Pinger.join();
      EXPECT_EQ(Result, "Timeout expired, server has not responded");
      EXPECT_EQ(Connects.load(), 2);
      C.Close();
    }
}

// Receive on the main thread waits in the same way: a ping's report that the
// receiving thread waits to have run holds up the message behind it, so
// Receive runs this client's queued handlers while it waits. One of them may
// free the client: Receive then fails as on a closed client.
TEST(WebSocketRaw, ReceiveOnTheMainThreadRunsTheHandlersThatHoldUpAMessage) {
  testtools::Watchdog Guard(60);
  ASSERT_TRUE(IsMainThread());
  for (bool HandlerFrees : {false, true}) {
    SCOPED_TRACE(HandlerFrees);
    RawWsServer S([&](int Fd, int) {
      // Not with the handshake's answer, which Connect reads itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SendAll(Fd, Bytes{0x89, 0x01, 'p', 0x81, 0x02, 'h', 'i'});
      AwaitClose(Fd, 5000);
    });
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(ecSynchronous);
    C->Options()->SetReadWriteTimeout(5);
    std::vector<TScWebSocketControlMessageType> Seen;  // on the main thread only
    bool Gone = false;
    // Outside the handler, whose captures go with the client.
    auto Free = [&] {
      delete C;
      Gone = true;
    };
    C->OnControlMessage = [&](TObject*, TScWebSocketControlMessageType T) {
      Seen.push_back(T);
      if (HandlerFrees) Free();
    };
    C->Connect();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point Start = Clock::now();
    TBytes Data;
    TScWebSocketMessageType T = mtBinary;
    const std::string Received = testtools::MessageOf([&] { C->Receive(Data, T); });
    const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
    EXPECT_LT(Took, 2500);
    EXPECT_EQ(Seen, (std::vector<TScWebSocketControlMessageType>{cmtPing}));
    if (HandlerFrees) {
      EXPECT_TRUE(Gone);
      EXPECT_EQ(Received, "The operation is not allowed when the client is closed");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
      EXPECT_EQ(Received, "no exception");
      EXPECT_EQ(std::string(Data.begin(), Data.end()), "hi");
      EXPECT_EQ(T, mtText);
      C->Abort();
      delete C;
    }
    S.T->join();
  }
}

// A Ping waits for a pong the peer never sends when another thread ends the
// connection (an Abort, or a Close that the peer answers): the wait ends at
// once and Ping fails as on a closed client, not with the time-out's text,
// as the server was given no time to answer.
TEST(WebSocketRaw, PingEndedByAnotherThreadFailsAsOnAClosedClient) {
  testtools::Watchdog Guard(60);
  for (const bool ByClose : {false, true}) {
    SCOPED_TRACE(ByClose ? "Close" : "Abort");
    TEvent PingRead{true, false};
    RawWsServer S([&](int Fd, int) {
      uint8_t B0 = 0;
      Bytes P;
      while (ReadClientFrame(Fd, B0, P) || B0 != 0) {
        if (B0 == 0x89) PingRead.SetEvent();
        if (B0 == 0x88) {
          SendAll(Fd, ServerClose(1000));
          break;
        }
        B0 = 0;
      }
      AwaitClose(Fd, 3000);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecDirectly);
    C.Options()->SetReadWriteTimeout(10);
    C.Connect();
    const auto Start = std::chrono::steady_clock::now();
    std::string Pinged = "not ended";
    std::thread Pinger([&] { Pinged = testtools::MessageOf([&] { C.Ping(TBytes{'p'}); }); });
    EXPECT_EQ(PingRead.WaitFor(5000), wrSignaled);
    EXPECT_EQ(testtools::MessageOf([&] {
                if (ByClose) C.Close();
                else C.Abort();
              }),
              "no exception");
    Pinger.join();
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
    EXPECT_EQ(Pinged, "The operation is not allowed when the client is closed");
  }
}

// Only a pong read on the connection the ping went out on answers Ping. The
// peer answers the ping with a message instead, whose handler ends that
// connection (and may open another, to a peer that answers no ping): the
// wake-up of the ended connection is no answer, and Ping fails as on a
// closed client, the client having let that connection go, wherever the
// handler runs.
TEST(WebSocketRaw, PingIsAnsweredOnlyOnTheConnectionItWentOutOn) {
  testtools::Watchdog Guard(120);
  ASSERT_TRUE(IsMainThread());
  enum TEnd { kAbortAndConnect, kClose, kAbort };
  for (TEnd End : {kAbortAndConnect, kClose, kAbort})
    for (TScEventCallMode Mode : {ecSynchronous, ecDirectly}) {
      SCOPED_TRACE(testing::Message() << "end " << End << " mode " << int(Mode));
      const bool Reconnects = End == kAbortAndConnect;
      RawWsServer S(
          [&](int Fd, int Index) {
            uint8_t B0 = 0;
            Bytes P;
            while (ReadClientFrame(Fd, B0, P) || B0 != 0) {
              if (B0 == 0x89 && Index == 0) SendAll(Fd, Bytes{0x81, 0x01, 'm'});
              if (B0 == 0x88) {
                SendAll(Fd, ServerClose(1000));
                break;
              }
              B0 = 0;
            }
            AwaitClose(Fd, 3000);
          },
          Reconnects ? 2 : 1, 3000);
      TScWebSocketClient C(S.Url());
      C.SetEventsCallMode(Mode);
      C.Options()->SetReadWriteTimeout(2);
      std::atomic<bool> Called{false}, Ended{false};
      std::string Inner = "not called";  // read once Ended is set
      C.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
        if (T == mtClose || Called.exchange(true)) return;
        Inner = testtools::MessageOf([&] {
          if (End == kClose) C.Close();
          else C.Abort();
          if (Reconnects) C.Connect();
        });
        Ended = true;
      };
      C.Connect();
      EXPECT_EQ(testtools::MessageOf([&] { C.Ping(TBytes{'p'}); }),
                "The operation is not allowed when the client is closed");
      for (int I = 0; I < 200 && !Ended; ++I) TThread::CheckSynchronize(10);
      EXPECT_EQ(Inner, "no exception");
      EXPECT_EQ(C.State(), End == kAbortAndConnect ? sOpen : End == kClose ? sClosed : sAborted);
      C.Abort();
    }
}

// One thread pings a peer that answers every ping while another aborts and
// connects again and again: each Ping is answered, or fails with the
// client's own text (its connection went before the answer, or before the
// ping could go out), never with the transport's, and none waits on once
// its connection has gone or been replaced.
TEST(WebSocketRaw, PingWhileAnotherThreadReconnects) {
  testtools::Watchdog Guard(120);
  constexpr int kReconnects = 150;
  RawWsServer S(
      [&](int Fd, int) {
        uint8_t B0 = 0;
        Bytes P;
        while (ReadClientFrame(Fd, B0, P)) {
          if (B0 == 0x89) {
            Bytes Pong{0x8A, uint8_t(P.size())};
            Pong.insert(Pong.end(), P.begin(), P.end());
            SendAll(Fd, Pong);
          }
          if (B0 == 0x88) break;
        }
      },
      kReconnects + 1, 3000);
  TScWebSocketClient C(S.Url());
  C.SetEventsCallMode(ecAsynchronous);
  C.Options()->SetReadWriteTimeout(20);
  C.Connect();
  std::atomic<bool> Stop{false};
  std::mutex Lock;
  std::map<std::string, int> Results;  // under Lock
  std::atomic<long> Longest{0};
  std::thread Pinger([&] {
    while (!Stop) {
      const auto T0 = std::chrono::steady_clock::now();
      const std::string R = testtools::MessageOf([&] { C.Ping(); });
      const auto Took = std::chrono::steady_clock::now() - T0;
      const long Ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Took).count());
      if (Ms > Longest) Longest = Ms;
      std::lock_guard<std::mutex> G(Lock);
      ++Results[R];
    }
  });
  for (int I = 0; I < kReconnects; ++I) {
    (void)testtools::MessageOf([&] {
      C.Abort();
      C.Connect();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(300 + (I % 7) * 200));
  }
  Stop = true;
  Pinger.join();
  C.Abort();
  EXPECT_LT(Longest.load(), 5000) << "a Ping waited on after its connection had gone";
  for (const auto& [R, N] : Results)
    EXPECT_TRUE(R == "no exception" || R == "Timeout expired, server has not responded" ||
                R == "The operation is not allowed when the client is closed")
        << N << " x " << R;
  EXPECT_GT(Results["no exception"], 0);
}

// A handler frees the client while a Ping of another thread waits for its
// pong, or has just had it: that Ping returns (answered, or failing as on a
// closed client), and the client goes only once the Ping has left it, so
// that the Ping reads nothing of a freed client.
TEST(WebSocketRaw, HandlerFreeingTheClientWhileAnotherThreadPings) {
  testtools::Watchdog Guard(180);
  ASSERT_TRUE(IsMainThread());
  const char* Closed = "The operation is not allowed when the client is closed";
  for (const bool Pong : {true, false})
    for (TScEventCallMode Mode : {ecDirectly, ecAsynchronous})
      for (int Run = 0; Run < 20; ++Run) {
        SCOPED_TRACE(testing::Message() << (Pong ? "pong, then a message" : "a message") << ", mode " << int(Mode)
                                        << ", run " << Run);
        RawWsServer S([&](int Fd, int) {
          uint8_t B0 = 0;
          Bytes P;
          // The ping's answer ends with a message, whose handler frees the client.
          if (ReadClientFrame(Fd, B0, P)) {
            Bytes Out;
            if (Pong) {
              Out = {0x8A, uint8_t(P.size())};
              Out.insert(Out.end(), P.begin(), P.end());
            }
            Out.insert(Out.end(), {0x81, 0x01, 'k'});
            SendAll(Fd, Out);
          }
          AwaitClose(Fd, 3000);
        });
        auto* C = new TScWebSocketClient(S.Url());
        C->SetEventsCallMode(Mode);
        C->Options()->SetReadWriteTimeout(20);
        std::atomic<bool> Gone{false}, Pinged{false};
        std::string Result;  // read once Pinged is set
        // Outside the handler, which goes with the client.
        auto Free = [&] {
          std::this_thread::sleep_for(std::chrono::microseconds(Run * 10));
          delete C;
          Gone = true;
        };
        C->OnMessage = [&Free](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
          if (T != mtClose) Free();
        };
        C->Connect();
        std::thread Pinger([&] {
          Result = testtools::MessageOf([&] { C->Ping(); });
          Pinged = true;
        });
        for (int I = 0; I < 1000 && !(Gone && Pinged); ++I) TThread::CheckSynchronize(10);
        Pinger.join();
        ASSERT_TRUE(Gone.load());
        if (Pong) EXPECT_TRUE(Result == "no exception" || Result == Closed) << Result;
        else EXPECT_EQ(Result, Closed);
      }
}

// A client on the heap that the handler of the first ping its peer sends
// frees (after Pause), while calls of other threads are under way: each runs
// on a thread of its own and records what it ended with, and the main thread
// runs the handlers queued for it (all but direct ones) until they are done.
class PingFreedClient {
 public:
  PingFreedClient(TScEventCallMode Mode, int32_t TimeoutSeconds,
                  std::chrono::milliseconds Pause = std::chrono::milliseconds(0))
      : Mode_(Mode), TimeoutSeconds_(TimeoutSeconds), Pause_(Pause) {}
  // Joins the calls still running when a failed assertion ends the test.
  ~PingFreedClient() {
    for (auto& T : Callers_) T.join();
  }
  PingFreedClient(const PingFreedClient&) = delete;
  PingFreedClient& operator=(const PingFreedClient&) = delete;

  void Connect(const std::string& Url) {
    C_ = new TScWebSocketClient(Url);
    C_->SetEventsCallMode(Mode_);
    C_->Options()->SetReadWriteTimeout(TimeoutSeconds_);
    // Free runs outside the handler, whose captures go with the client.
    C_->OnControlMessage = [this](TObject*, TScWebSocketControlMessageType T) {
      if (T == cmtPing && !Fired_.exchange(true)) Free();
    };
    C_->Connect();
  }
  TScWebSocketClient& Client() const { return *C_; }
  bool Gone() const { return Gone_; }
  // For the peer: waits up to 10 s for the client to go.
  void AwaitGone() const {
    for (int I = 0; I < 2000 && !Gone_; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void Start(std::function<void()> Call) {
    Callers_.emplace_back([this, Call = std::move(Call)] {
      const std::string R = testtools::MessageOf(Call);
      std::lock_guard<std::mutex> G(Lock_);
      Results_.push_back(R);
    });
  }
  // Runs the handlers queued for the main thread until every call has
  // returned and the client is gone, or Limit has passed; joins the calls
  // and gives what they ended with, sorted.
  std::vector<std::string> Finish(std::chrono::seconds Limit) {
    const auto Start = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard<std::mutex> G(Lock_);
        if (Results_.size() == Callers_.size() && Gone_) break;
      }
      if (std::chrono::steady_clock::now() - Start > Limit) break;
      TThread::CheckSynchronize(5);
    }
    for (auto& T : Callers_) T.join();
    Callers_.clear();
    std::sort(Results_.begin(), Results_.end());
    return Results_;
  }

 private:
  void Free() {
    std::this_thread::sleep_for(Pause_);
    delete C_;
    Gone_ = true;
  }

  const TScEventCallMode Mode_;
  const int32_t TimeoutSeconds_;
  const std::chrono::milliseconds Pause_;
  TScWebSocketClient* C_ = nullptr;
  std::atomic<bool> Fired_{false}, Gone_{false};
  std::vector<std::thread> Callers_;
  std::mutex Lock_;
  std::vector<std::string> Results_;  // under Lock_
};

// A handler frees the client while two other threads are inside Send (a
// large message the peer does not read), Receive (nothing comes), or Send
// and a Pong waiting behind it: both calls are woken and fail as on a
// closed client, and the client goes only once they have left it, so that
// neither reads a freed client (the memory checkers see none).
TEST(WebSocketRaw, HandlerFreeingTheClientWhileOtherThreadsSendOrReceive) {
  testtools::Watchdog Guard(240);
  ASSERT_TRUE(IsMainThread());
  const std::string Closed = "The operation is not allowed when the client is closed";
  enum TCall { kSend, kReceive, kSendAndPong };
  for (TCall Call : {kSend, kReceive, kSendAndPong})
    for (TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous})
      for (int Run = 0; Run < 4; ++Run) {
        SCOPED_TRACE(testing::Message() << "call " << int(Call) << ", mode " << int(Mode) << ", run " << Run);
        std::atomic<int> Started{0};
        PingFreedClient F(Mode, 20);
        RawWsServer S([&](int Fd, int) {
          // Reads nothing until both calls are under way (the senders block),
          // then pings: the ping's handler frees the client. Reading only
          // once the client is gone, the peer lets no Send end before that.
          for (int I = 0; I < 1000 && Started < 2; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          SendAll(Fd, Bytes{0x89, 0x01, 'x'});
          F.AwaitGone();
          while (!ReadN(Fd, size_t(1) << 20, 5000).empty()) {}
        });
        F.Connect(S.Url());
        TScWebSocketClient& C = F.Client();
        for (int I = 0; I < 2; ++I)
          F.Start([&, I] {
            if (Call == kSendAndPong && I == 1) {
              // Behind the Send, which holds the send lock.
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              ++Started;
              C.Pong();
            } else if (Call != kReceive) {
              const TBytes Big(size_t(8) << 20, 0x55);
              ++Started;
              C.Send(Big, 0, int32_t(Big.size()), mtBinary, true);
            } else {
              TBytes Data;
              TScWebSocketMessageType T;
              ++Started;
              C.Receive(Data, 20000, T);
            }
          });
        const auto Start = std::chrono::steady_clock::now();
        const std::vector<std::string> Results = F.Finish(std::chrono::seconds(15));
        ASSERT_TRUE(F.Gone());
        EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
        EXPECT_EQ(Results, std::vector<std::string>(2, Closed));
      }
}

// A handler frees the client while a Close of another thread waits for the
// peer's answer (the peer reads the close frame and never answers) and a
// Close of a third thread waits for the connect lock: the first Close is
// woken at once and returns, its connection ended; the second Close fails
// as on a closed client; the client goes only once both have left it, so
// that neither touches a freed client or its lock. An Abort of a third
// thread waits for no lock: it ends the connection itself, and the first
// Close's wait with it.
TEST(WebSocketRaw, HandlerFreeingTheClientWhileOtherThreadsClose) {
  testtools::Watchdog Guard(240);
  ASSERT_TRUE(IsMainThread());
  const std::string Closed = "The operation is not allowed when the client is closed";
  for (TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous}) {
    SCOPED_TRACE(testing::Message() << "Close and Abort, mode " << int(Mode));
    std::atomic<bool> CloseRead{false};
    RawWsServer S([&](int Fd, int) {
      uint8_t B0 = 0;
      Bytes P;
      // The Close's frame; it is never answered.
      if (!ReadClientFrame(Fd, B0, P)) return;
      CloseRead = true;
      AwaitClose(Fd, 25000);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(Mode);
    C.Options()->SetReadWriteTimeout(20);
    C.Connect();
    std::string CloseResult = "running";
    std::atomic<bool> CloseDone{false};
    std::thread Closer([&] {
      CloseResult = testtools::MessageOf([&] { C.Close(); });
      CloseDone = true;
    });
    for (int I = 0; I < 1000 && !CloseRead; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(CloseRead.load());
    const auto Start = std::chrono::steady_clock::now();
    std::thread Aborter([&] { C.Abort(); });
    // The disconnect report may run here (ecSynchronous).
    for (int I = 0; I < 4000 && !CloseDone; ++I) TThread::CheckSynchronize(5);
    Aborter.join();
    Closer.join();
    // Well within the 20 s that the Close would wait for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
    EXPECT_EQ(CloseResult, "no exception");
    EXPECT_EQ(C.State(), sAborted);
  }
  {
    for (TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous})
      for (int Run = 0; Run < 4; ++Run) {
        SCOPED_TRACE(testing::Message() << "two Closes, mode " << int(Mode) << ", run " << Run);
        std::atomic<bool> CloseRead{false}, SecondStarted{false};
        PingFreedClient F(Mode, 20);
        RawWsServer S([&](int Fd, int) {
          uint8_t B0 = 0;
          Bytes P;
          // The first Close's frame; it is never answered.
          if (!ReadClientFrame(Fd, B0, P)) return;
          CloseRead = true;
          for (int I = 0; I < 1000 && !SecondStarted; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          SendAll(Fd, Bytes{0x89, 0x01, 'x'});
          F.AwaitGone();
          AwaitClose(Fd, 3000);
        });
        F.Connect(S.Url());
        TScWebSocketClient& C = F.Client();
        F.Start([&] { C.Close(); });
        for (int I = 0; I < 1000 && !CloseRead; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(CloseRead.load());
        F.Start([&] {
          SecondStarted = true;
          C.Close();
        });
        const auto Start = std::chrono::steady_clock::now();
        const std::vector<std::string> Results = F.Finish(std::chrono::seconds(30));
        ASSERT_TRUE(F.Gone());
        // Well within the 20 s that the first Close would wait for an answer.
        EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
        EXPECT_EQ(Results, (std::vector<std::string>{Closed, "no exception"}));
      }
  }
}

// A Close of another thread whose wait for the peer's answer has run out
// ends the connection, which waits for the receiving thread; a handler
// there frees the client meanwhile. Neither waits for the other for good,
// and the Close touches nothing of the freed client.
TEST(WebSocketRaw, HandlerFreesTheClientWhileAnotherThreadsCloseEndsTheConnection) {
  testtools::Watchdog Guard(120);
  for (TScEventCallMode Mode : {ecDirectly, ecSynchronous}) {
    SCOPED_TRACE(int(Mode));
    // The handler of the ping is still running when the Close's wait ends.
    PingFreedClient F(Mode, 1, std::chrono::milliseconds(900));
    RawWsServer S([&](int Fd, int) {
      uint8_t B0 = 0;
      Bytes P;
      if (!ReadClientFrame(Fd, B0, P)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      SendAll(Fd, Bytes{0x89, 0x01, 'x'});
      F.AwaitGone();
      AwaitClose(Fd, 3000);
    });
    F.Connect(S.Url());
    F.Start([&F] { F.Client().Close(); });
    const std::vector<std::string> Results = F.Finish(std::chrono::seconds(20));
    ASSERT_TRUE(F.Gone());
    EXPECT_EQ(Results, std::vector<std::string>{"no exception"});
  }
}

// The peer resets the connection: the receiving thread's close answer fails,
// which ends the transport, and the disconnect handler there frees the
// client while a Connect of another thread takes that connection down
// (taking the receive handler off waits for the receiving thread to leave
// the handler). Neither waits for the other for good: the Connect fails as
// on a closed client, touching nothing of it.
TEST(WebSocketRaw, DisconnectHandlerFreesTheClientWhileAnotherThreadConnects) {
  testtools::Watchdog Guard(60);
  RawWsServer S([&](int Fd, int) {
    ResetOnClose(Fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  auto* C = new TScWebSocketClient(S.Url());
  C->SetEventsCallMode(ecDirectly);
  C->Options()->SetReadWriteTimeout(2);
  TEvent InHandler{true, false}, Connecting{true, false};
  std::atomic<bool> Gone{false};
  std::thread::id FreedOn;
  // Outside the handler, whose captures go with the client.
  auto Free = [&] {
    FreedOn = std::this_thread::get_id();
    InHandler.SetEvent();
    Connecting.WaitFor(5000);
    // By now the Connect is inside its release of the old connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    delete C;
    Gone = true;
  };
  C->AfterDisconnect = [&Free](TObject*) { Free(); };
  ASSERT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
  ASSERT_EQ(InHandler.WaitFor(10000), wrSignaled);
  std::string Connected = "not ended";
  std::thread::id ConnectOn;
  std::thread Connector([&] {
    ConnectOn = std::this_thread::get_id();
    Connecting.SetEvent();
    Connected = testtools::MessageOf([&] { C->Connect(); });
  });
  Connector.join();
  ASSERT_TRUE(Gone.load());
  EXPECT_NE(FreedOn, ConnectOn) << "the disconnect was reported inside the Connect";
  EXPECT_EQ(Connected, "The operation is not allowed when the client is closed");
}

// A disconnect handler that frees the client runs on the thread whose Send
// the peer let stall, after the write gave up: the client does not wait for
// that Send, which fails with the stall's own text.
TEST(WebSocketRaw, DisconnectHandlerOfAStalledSendFreesTheClient) {
  testtools::Watchdog Guard(60);
  TEvent LetGo{true, false};
  RawWsServer S([&](int, int) { LetGo.WaitFor(15000); });
  auto* C = new TScWebSocketClient(S.Url());
  C->SetEventsCallMode(ecDirectly);
  C->Options()->SetReadWriteTimeout(1);
  std::atomic<bool> Gone{false};
  auto Free = [&] {
    delete C;
    Gone = true;
  };
  C->AfterDisconnect = [&Free](TObject*) { Free(); };
  C->Connect();
  std::string Sent = "not ended";
  TEvent SendEnded{true, false};
  std::thread Sender([&] {
    const TBytes Big(size_t(64) << 20, 'a');
    Sent = testtools::MessageOf([&] { C->Send(Big, 0, int32_t(Big.size()), mtBinary); });
    SendEnded.SetEvent();
  });
  EXPECT_EQ(SendEnded.WaitFor(10000), wrSignaled);
  LetGo.SetEvent();
  Sender.join();
  for (int I = 0; I < 500 && !Gone; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Gone.load());
  EXPECT_NE(Sent.find("timed out"), std::string::npos) << Sent;
}

// A burst of handlers queued ahead of what the main thread's Ping or Receive
// waits for (messages before the pong, pings before the message) runs as
// fast as the handlers go, so the answer that came at once is taken well
// within the time-out, every handler having run first.
TEST(WebSocketRaw, BurstOfHandlersAheadOfTheAnswerRunsWithinTheWait) {
  testtools::Watchdog Guard(120);
  ASSERT_TRUE(IsMainThread());
  constexpr int kAhead = 1000;
  for (const bool ForPing : {true, false}) {
    SCOPED_TRACE(ForPing ? "Ping" : "Receive");
    RawWsServer S([&](int Fd, int) {
      uint8_t B0 = 0;
      Bytes P;
      ReadClientFrame(Fd, B0, P);  // the ping, or the go-ahead for Receive
      Bytes Out;
      for (int I = 0; I < kAhead; ++I) {
        if (ForPing) Out.insert(Out.end(), {0x81, 0x01, 'm'});
        else Out.insert(Out.end(), {0x89, 0x00});
      }
      if (ForPing) {
        Out.insert(Out.end(), {0x8A, uint8_t(P.size())});
        Out.insert(Out.end(), P.begin(), P.end());
      } else {
        Out.insert(Out.end(), {0x81, 0x02, 'h', 'i'});
      }
      SendAll(Fd, Out);
      AwaitClose(Fd, 5000);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(ecSynchronous);
    C.Options()->SetReadWriteTimeout(2);
    int Seen = 0;  // on the main thread only
    if (ForPing)
      C.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType T, bool) {
        if (T != mtClose) ++Seen;
      };
    else
      C.OnControlMessage = [&](TObject*, TScWebSocketControlMessageType T) {
        if (T == cmtPing) ++Seen;
      };
    C.Connect();
    if (!ForPing) C.Send(std::string("go"));
    TBytes Got;
    TScWebSocketMessageType Type = mtBinary;
    const std::string R = testtools::MessageOf([&] {
      if (ForPing) C.Ping(TBytes{'p'});
      else C.Receive(Got, 2000, Type);
    });
    EXPECT_EQ(R, "no exception");
    EXPECT_EQ(Seen, kAhead);
    if (!ForPing) {
      EXPECT_EQ(std::string(Got.begin(), Got.end()), "hi");
      EXPECT_EQ(Type, mtText);
    }
    C.Abort();
  }
}


// A pong answers a Ping only when it carries that Ping's payload: the late
// pong of a Ping without data that timed out, or a pong nobody asked for,
// is no answer. A sound peer echoes each ping and answers each Ping; a
// Ping with data sends that data as it is.
TEST(WebSocketRaw, PingTakesOnlyThePongOfItsOwnPayload) {
  testtools::Watchdog Guard(120);
  ASSERT_TRUE(IsMainThread());
  const std::string Timeout = "Timeout expired, server has not responded";
  enum TPeer { kLatePong, kUnsolicitedPongs, kEcho };
  struct Case {
    const char* Name;
    TPeer Peer;
    std::string First, Second;  // what each Ping must end with
  } Cases[] = {{"late pong of the first Ping", kLatePong, Timeout, Timeout},
               {"pongs nobody asked for", kUnsolicitedPongs, Timeout, Timeout},
               {"every ping echoed", kEcho, "no exception", "no exception"}};
  for (const Case& K : Cases)
    for (TScEventCallMode Mode : {ecSynchronous, ecDirectly}) {
      SCOPED_TRACE(testing::Message() << K.Name << ", mode " << int(Mode));
      std::vector<Bytes> Pings;  // the server's thread only, read after it ended
      {
        RawWsServer S([&](int Fd, int) {
          uint8_t B0 = 0;
          Bytes P;
          while (ReadClientFrame(Fd, B0, P) || B0 != 0) {
            if (B0 == 0x88) break;
            if (B0 == 0x89) {
              Pings.push_back(P);
              Bytes Out;
              if (K.Peer == kEcho) {
                Out = {0x8A, uint8_t(P.size())};
                Out.insert(Out.end(), P.begin(), P.end());
              } else if (K.Peer == kUnsolicitedPongs) {
                // An empty pong, and one with the caller's data alone.
                Out = {0x8A, 0x00, 0x8A, 0x01, 'p'};
              } else if (Pings.size() == 1) {
                // The first ping's pong comes after its Ping gave up, while
                // the second Ping waits; the second ping is never answered.
                std::this_thread::sleep_for(std::chrono::milliseconds(1400));
                Out = {0x8A, uint8_t(P.size())};
                Out.insert(Out.end(), P.begin(), P.end());
              }
              if (!Out.empty()) SendAll(Fd, Out);
            }
            B0 = 0;
          }
        });
        TScWebSocketClient C(S.Url());
        C.SetEventsCallMode(Mode);
        C.Options()->SetReadWriteTimeout(1);
        std::atomic<int> Pongs{0};
        C.OnControlMessage = [&](TObject*, TScWebSocketControlMessageType T) {
          if (T == cmtPong) ++Pongs;
        };
        C.Connect();
        // The late pong's Ping carries data that spells a small count: a
        // Ping without data must not take it for its own.
        EXPECT_EQ(testtools::MessageOf([&] {
                    if (K.Peer == kLatePong) C.Ping(TBytes{0, 0, 0, 1});
                    else C.Ping();
                  }),
                  K.First);
        EXPECT_EQ(testtools::MessageOf([&] { C.Ping(); }), K.Second);
        if (K.Peer == kEcho) EXPECT_EQ(testtools::MessageOf([&] { C.Ping(TBytes{'p'}); }), K.Second);
        for (int I = 0; I < 20; ++I) TThread::CheckSynchronize(5);
        // Every pong is still reported, answer or not.
        EXPECT_GE(Pongs.load(), K.Peer == kUnsolicitedPongs ? 4 : K.Peer == kEcho ? 2 : 1);
        C.Close();
      }
      ASSERT_EQ(Pings.size(), K.Peer == kEcho ? 3u : 2u);
      EXPECT_EQ(Pings[1].size(), 16u);
      EXPECT_NE(Pings[0], Pings[1]);
      if (K.Peer == kEcho) EXPECT_EQ(Pings[2], Bytes{'p'});
    }
  // Data that leaves no room in a control frame is refused before anything
  // goes out; the longest that fits is answered.
  RawWsServer S([&](int Fd, int) {
    uint8_t B0 = 0;
    Bytes P;
    while (ReadClientFrame(Fd, B0, P) || B0 != 0) {
      if (B0 == 0x88) break;
      if (B0 == 0x89) {
        Bytes Out{0x8A, uint8_t(P.size())};
        Out.insert(Out.end(), P.begin(), P.end());
        SendAll(Fd, Out);
      }
      B0 = 0;
    }
  });
  TScWebSocketClient C(S.Url());
  C.Options()->SetReadWriteTimeout(2);
  C.Connect();
  EXPECT_EQ(testtools::MessageOf([&] { C.Ping(TBytes(126, 'x')); }), "Invalid input argument: Data");
  EXPECT_EQ(C.State(), sOpen);
  EXPECT_EQ(testtools::MessageOf([&] { C.Ping(TBytes(125, 'x')); }), "no exception");
  C.Close();
}

// A peer that answers a ping with a frame that breaks the protocol: the
// client closes and drops the connection, and Ping fails whether or not
// handlers are set (the wake-up of the drop is no pong, nor is a pong that
// does not echo the ping).
TEST(WebSocketRaw, PingFailsWhenTheAnswerBreaksTheProtocol) {
  testtools::Watchdog Guard(240);
  ASSERT_TRUE(IsMainThread());
  Bytes Long{0x8A, 126, 0x00, 126};
  Long.resize(Long.size() + 126, 'x');
  const struct {
    const char* Name;
    Bytes Answer;
  } Cases[] = {{"fragmented ping", {0x09, 0x01, 'f'}},
               {"control frame of 126 bytes", Long},
               {"reserved bits", {0xCA, 0x00}},
               {"unknown opcode", {0x83, 0x00}},
               {"a pong of other data, then reserved bits", {0x8A, 0x00, 0xCA, 0x00}}};
  for (const auto& K : Cases)
    for (int Handlers = 0; Handlers < 3; ++Handlers)
      for (int Run = 0; Run < 5; ++Run) {
        SCOPED_TRACE(testing::Message() << K.Name << ", handlers " << Handlers << ", run " << Run);
        RawWsServer S([&](int Fd, int) {
          uint8_t B0 = 0;
          Bytes P;
          ReadClientFrame(Fd, B0, P);
          SendAll(Fd, K.Answer);
          AwaitClose(Fd, 2000);
        });
        TScWebSocketClient C(S.Url());
        C.SetEventsCallMode(ecSynchronous);
        C.Options()->SetReadWriteTimeout(1);
        if (Handlers == 1) C.OnControlMessage = [](TObject*, TScWebSocketControlMessageType) {};
        if (Handlers == 2) C.OnMessage = [](TObject*, const TBytes&, TScWebSocketMessageType, bool) {};
        C.Connect();
        EXPECT_EQ(testtools::MessageOf([&] { C.Ping(TBytes{'p'}); }), "Timeout expired, server has not responded");
        C.Abort();
      }
}

// The peer breaks the protocol, so the receiving thread waits for the main
// thread to run the error's handler, and then resets the connection while
// the main thread writes (a large Send, or a Ping): the failed write ends
// the connection on the main thread, which must not wait for the receiving
// thread that waits for it. Each call ends with the transport's failure.
TEST(WebSocketRaw, WriteFailingOnTheMainThreadWhileTheReceivingThreadWaitsForIt) {
  testtools::Watchdog Guard(120);
  ASSERT_TRUE(IsMainThread());
  for (const bool ForPing : {false, true})
    for (int Run = 0; Run < 8; ++Run) {
      SCOPED_TRACE(testing::Message() << (ForPing ? "Ping" : "Send") << ", run " << Run);
      RawWsServer S([&](int Fd, int) {
        SendAll(Fd, Bytes{0xC1, 0x00});  // reserved bits set
        if (!ForPing) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ResetOnClose(Fd);
      });
      TScWebSocketClient C(S.Url());
      C.SetEventsCallMode(ecSynchronous);
      C.Options()->SetReadWriteTimeout(5);
      C.OnAsyncError = [](TObject*, const Exception&) {};
      C.Connect();
      // The error's report is queued for this thread by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(ForPing ? 300 : 100));
      const std::string R = testtools::MessageOf([&] {
        if (ForPing) C.Ping();
        else C.Send(std::string(8 << 20, 'x'));
      });
      EXPECT_NE(R, "no exception");
      for (int I = 0; I < 20; ++I) TThread::CheckSynchronize(5);
      EXPECT_TRUE(C.State() == sAborted || C.State() == sClosed) << int(C.State());
    }
}

// A peer that streams frames without pause from the handshake answer on:
// Connect reads the frames that came with the answer and returns within its
// time-out while the stream goes on; the receiving thread reads the rest.
TEST(WebSocketRaw, ConnectReturnsWhileThePeerStreamsFrames) {
  testtools::Watchdog Guard(240);
  ASSERT_TRUE(IsMainThread());
  for (const int Timeout : {1})
    for (const bool Pings : {true, false}) {
      SCOPED_TRACE(testing::Message() << (Pings ? "pings" : "messages") << ", time-out " << Timeout);
      std::atomic<bool> Stop{false};
      Listener L;
      std::thread Server([&] {
        const int Fd = L.Accept(5000);
        if (Fd < 0) return;
        const std::string Head = ReadHead(Fd);
        const size_t P = Head.find("Sec-WebSocket-Key: ");
        const std::string Key = P == std::string::npos ? "" : Head.substr(P + 19, 24);
        Bytes Out = B("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + WebSocketAcceptValue(Key) + "\r\n\r\n");
        Bytes Burst;
        for (int I = 0; I < 4000; ++I) {
          if (Pings) Burst.insert(Burst.end(), {0x89, 0x00});
          else Burst.insert(Burst.end(), {0x81, 0x01, 'm'});
        }
        Out.insert(Out.end(), Burst.begin(), Burst.end());
        // Takes what the client sends (its pongs), so that it never blocks.
        std::thread Drain([&] {
          char Buf[65536];
          while (!Stop && recv(Fd, Buf, sizeof Buf, 0) > 0) {
          }
        });
        if (send(Fd, Out.data(), Out.size(), MSG_NOSIGNAL) >= 0)
          while (!Stop && send(Fd, Burst.data(), Burst.size(), MSG_NOSIGNAL) >= 0) {
          }
        shutdown(Fd, SHUT_RDWR);
        Drain.join();
        close(Fd);
      });
      // The stream ends after 20 s whatever happens, so that the test ends.
      std::thread Stopper([&] {
        for (int I = 0; I < 200 && !Stop; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Stop = true;
      });
      {
        TScWebSocketClient C("ws://127.0.0.1:" + std::to_string(L.Port()) + "/");
        C.SetEventsCallMode(ecSynchronous);
        C.Options()->SetReadWriteTimeout(Timeout);
        std::atomic<long> Handled{0};
        C.OnMessage = [&](TObject*, const TBytes&, TScWebSocketMessageType, bool) { ++Handled; };
        C.OnControlMessage = [&](TObject*, TScWebSocketControlMessageType) { ++Handled; };
        const std::string R = testtools::MessageOf([&] { C.Connect(); });
        const bool Streaming = !Stop;
        EXPECT_EQ(R, "no exception");
        EXPECT_TRUE(Streaming) << "Connect returned only when the stream ended";
        EXPECT_GT(Handled.load(), 0);  // the frames of the answer were read in Connect
        EXPECT_EQ(C.State(), sOpen);
        Stop = true;
        C.Abort();
      }
      Stopper.join();
      Server.join();
    }
}


// A client without a control-message handler answers every ping and keeps
// no report of it: a handler assigned later hears of the pings that come
// from then on, not of a flood that came before.
TEST(WebSocketRaw, PingsWithoutAControlHandlerLeaveNoReports) {
  testtools::Watchdog Guard(120);
  ASSERT_TRUE(IsMainThread());
  constexpr int kRounds = 20, kPerRound = 1000;
  for (const TScEventCallMode Mode : {ecSynchronous, ecAsynchronous}) {
    SCOPED_TRACE(int(Mode));
    std::atomic<int> Pongs{0};
    TEvent HandlerSet{true, false};
    RawWsServer S([&](int Fd, int) {
      const Bytes Round = [] {
        Bytes R;
        for (int I = 0; I < kPerRound; ++I) R.insert(R.end(), {0x89, 0x00});
        return R;
      }();
      for (int Sent = 0; Sent < kRounds; ++Sent) {
        SendAll(Fd, Round);
        uint8_t B0 = 0;
        Bytes Payload;
        for (int I = 0; I < kPerRound; ++I) {
          ReadClientFrame(Fd, B0, Payload);
          if (B0 != 0x8A) return;
          ++Pongs;
        }
      }
      if (HandlerSet.WaitFor(20000) != wrSignaled) return;
      SendAll(Fd, Bytes{0x89, 0x00});
      AwaitClose(Fd, 20000);
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(Mode);
    C.Options()->SetReadWriteTimeout(10);
    C.Connect();
    for (int I = 0; I < 3000 && Pongs < kRounds * kPerRound; ++I) TThread::CheckSynchronize(5);
    ASSERT_EQ(Pongs.load(), kRounds * kPerRound);
    // The receiving thread has answered the last ping: it reads the
    // handler again only for the next one.
    std::atomic<int> Reports{0};
    C.OnControlMessage = [&](TObject*, TScWebSocketControlMessageType T) {
      if (T == cmtPing) ++Reports;
    };
    HandlerSet.SetEvent();
    for (int I = 0; I < 3000 && Reports == 0; ++I) TThread::CheckSynchronize(5);
    for (int I = 0; I < 40; ++I) TThread::CheckSynchronize(5);
    EXPECT_EQ(Reports.load(), 1);
    C.Abort();
  }
}

// Reports of a disconnect handler's sessions (a ping read with an answer,
// the disconnect of the connection it read) run before anything the handler
// reports or connects afterwards: in the order of their events, while the
// connection they are about is still the client's. The handler runs once
// the first Connect has reported its session, so its Connect reads its own
// answer, reporting the ping there, before the message after it.
TEST(WebSocketRaw, HeldBackReportsRunBeforeLaterOnesOfTheirHandler) {
  testtools::Watchdog Guard(120);
  ASSERT_TRUE(IsMainThread());
  enum TCase { kPingThenAbort, kPeerClosesThenConnect };
  for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous})
    for (const TCase Case : {kPingThenAbort, kPeerClosesThenConnect}) {
      SCOPED_TRACE(testing::Message() << "mode " << int(Mode) << ", case " << int(Case));
      RawWsServer S(
          [&](int Fd, int Index) {
            if (Index == 2) SendAll(Fd, ServerText("third"));
            AwaitClose(Fd, 5000);
          },
          3, 5000, [&](int Index) {
            if (Index == 0) return ServerClose(1000);
            if (Index == 2) return Bytes{};
            Bytes Second = Case == kPingThenAbort ? Bytes{0x89, 0x00} : Bytes{};
            const Bytes Text = ServerText("second");
            Second.insert(Second.end(), Text.begin(), Text.end());
            if (Case == kPeerClosesThenConnect) {
              const Bytes Close = ServerClose(1000);
              Second.insert(Second.end(), Close.begin(), Close.end());
            }
            return Second;
          });
      auto C = std::make_unique<TScWebSocketClient>(S.Url());
      C->SetEventsCallMode(Mode);
      C->Options()->SetReadWriteTimeout(5);
      TScWebSocketClient* P = C.get();
      std::vector<std::string> Log;
      std::atomic<int> Disconnects{0};
      auto StateOf = [P] { return " state " + std::to_string(int(P->State())); };
      C->OnControlMessage = [&](TObject*, TScWebSocketControlMessageType T) {
        Log.push_back((T == cmtPing ? "ping" : "pong") + StateOf());
      };
      C->AfterDisconnect = [&](TObject*) {
        const int N = ++Disconnects;
        Log.push_back("disconnect " + std::to_string(N) + StateOf());
        if (N != 1) return;
        Log.push_back(testtools::MessageOf([&] {
          P->Connect();
          Log.push_back("received " + ReceiveText(*P));
          if (Case == kPingThenAbort) {
            P->Abort();
          } else {
            TScWebSocketMessageType T;
            ReceiveText(*P, &T);
            Log.push_back("close message" + std::string(T == mtClose ? "" : " missing") + StateOf());
          }
          P->Connect();
          Log.push_back("connected" + StateOf());
        }));
      };
      EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
      const std::string Ended = " state " + std::to_string(int(Case == kPingThenAbort ? sAborted : sClosed));
      std::vector<std::string> Want{"disconnect 1 state 4"};
      if (Case == kPingThenAbort) Want.insert(Want.end(), {"ping state 1", "received second"});
      else Want.insert(Want.end(), {"received second", "close message" + Ended});
      Want.insert(Want.end(), {"disconnect 2" + Ended, "connected state 1", "no exception"});
      EXPECT_EQ(Log, Want);
      EXPECT_EQ(ReceiveText(*C), "third");
      C->Abort();
      C.reset();
    }
}

// The control messages that come with the answer to a disconnect handler's
// Connect are reported each, in the order they came, before the message
// behind them (that handler runs after the first Connect's report, not
// inside its reading, so its Connect reads its own answer).
TEST(WebSocketRaw, ControlMessagesReadByAHandlersReceiveAreReportedInOrder) {
  testtools::Watchdog Guard(60);
  ASSERT_TRUE(IsMainThread());
  for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous}) {
    SCOPED_TRACE(int(Mode));
    const Bytes Ping{0x89, 0x00}, Pong{0x8A, 0x00};
    Bytes Second;
    for (const Bytes* F : {&Ping, &Ping, &Pong, &Ping, &Pong, &Pong})
      Second.insert(Second.end(), F->begin(), F->end());
    const Bytes Text = ServerText("m");
    Second.insert(Second.end(), Text.begin(), Text.end());
    RawWsServer S([](int Fd, int) { AwaitClose(Fd, 5000); }, 2, 5000,
                  [&](int Index) { return Index == 0 ? ServerClose(1000) : Second; });
    auto C = std::make_unique<TScWebSocketClient>(S.Url());
    C->SetEventsCallMode(Mode);
    C->Options()->SetReadWriteTimeout(5);
    TScWebSocketClient* P = C.get();
    std::string Log;
    std::atomic<int> Disconnects{0};
    C->OnControlMessage = [&](TObject*, TScWebSocketControlMessageType T) { Log += T == cmtPing ? 'i' : 'o'; };
    C->AfterDisconnect = [&](TObject*) {
      if (++Disconnects != 1) return;
      Log += "[";
      const std::string E = testtools::MessageOf([&] {
        P->Connect();
        Log += ReceiveText(*P);
      });
      Log += E + "]";
    };
    EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
    EXPECT_EQ(Log, "[iioioomno exception]");
    C->Abort();
    C.reset();
  }
}


// A disconnect handler run inside Connect (the first session ends with its
// answer) connects again and waits in Receive, holding the connect lock,
// while another thread aborts or frees the client. The new connection's
// answer carries a ping (so the handler's Receive reads that connection
// itself) or nothing (so its receiving thread does). Either way the Receive
// ends at once, as on any aborted connection, and so does the Abort; a
// client freed meanwhile goes as soon as the handler has returned.
TEST(WebSocketRaw, AbortOrFreeFromAnotherThreadEndsAHandlersReceive) {
  testtools::Watchdog Guard(300);
  ASSERT_TRUE(IsMainThread());
  for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous})
    for (const bool PingWithAnswer : {true, false})
      for (const bool Free : {false, true}) {
        SCOPED_TRACE(testing::Message() << "mode " << int(Mode) << (PingWithAnswer ? ", ping with the answer" : "")
                                        << (Free ? ", freed" : ", aborted"));
        RawWsServer S([&](int Fd, int) { AwaitClose(Fd, 25000); }, 2, 5000, [&](int Index) {
          return Index == 0 ? ServerClose(1000) : PingWithAnswer ? Bytes{0x89, 0x00} : Bytes{};
        });
        auto* C = new TScWebSocketClient(S.Url());
        C->SetEventsCallMode(Mode);
        C->Options()->SetReadWriteTimeout(20);
        std::string Failure = "not called";
        std::atomic<int> Disconnects{0};
        std::atomic<int64_t> ReceiveMs{-1};
        TEvent InReceive{true, false}, HandlerDone{true, false};
        C->AfterDisconnect = [&](TObject*) {
          if (++Disconnects != 1) return;
          Failure = testtools::MessageOf([&] {
            C->Connect();
            TBytes D;
            TScWebSocketMessageType T;
            const auto T0 = std::chrono::steady_clock::now();
            InReceive.SetEvent();
            try {
              C->Receive(D, 12000, T);
            } catch (...) {
              ReceiveMs = MsSince(T0);
              throw;
            }
            ReceiveMs = MsSince(T0);
          });
          HandlerDone.SetEvent();
        };
        std::atomic<int64_t> EndMs{-1};
        std::atomic<bool> OtherDone{false};
        TEvent OtherEnded{true, false};
        std::thread Other([&] {
          if (InReceive.WaitFor(10000) == wrSignaled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto T0 = std::chrono::steady_clock::now();
            if (Free) delete C;
            else C->Abort();
            EndMs = MsSince(T0);
          }
          OtherDone = true;
          OtherEnded.SetEvent();
        });
        EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
        // A client being destroyed has nothing run on the main thread any
        // more: once its handler has run there (inside Connect), the main
        // thread may wait for the destroying thread without running queued
        // calls (as a join does).
        if (Free && Mode != ecAsynchronous) EXPECT_EQ(OtherEnded.WaitFor(15000), wrSignaled);
        // Handlers run here (ecSynchronous) until the other thread is done.
        for (int I = 0; I < 6000 && !OtherDone; ++I) TThread::CheckSynchronize(5);
        Other.join();
        EXPECT_EQ(HandlerDone.WaitFor(10000), wrSignaled);
        EXPECT_EQ(Failure, Free ? "The operation is not allowed when the client is closed"
                                : "There is no enough data to read");
        EXPECT_GE(ReceiveMs.load(), 0);
        EXPECT_LT(ReceiveMs.load(), 5000);
        EXPECT_GE(EndMs.load(), 0);
        EXPECT_LT(EndMs.load(), 5000);
        if (!Free) {
          EXPECT_EQ(C->State(), sAborted);
          // Each connection's end is reported once: the first by its peer's
          // close, the aborted one by the Abort, however late it may run.
          for (int I = 0; I < 2000 && Disconnects < 2; ++I) TThread::CheckSynchronize(5);
          EXPECT_EQ(Disconnects.load(), 2);
          delete C;
        }
      }
}

// A handler that the main thread's queue runs (ecAsynchronous) is still
// running when another thread destroys the client: the client, and the
// handler's closure with it, stays until that handler has returned. A
// handler that destroys the client itself is not waited for.
TEST(WebSocketRaw, DestroyingTheClientWaitsForAQueuedHandlerRunningOnAnotherThread) {
  testtools::Watchdog Guard(120);
  ASSERT_TRUE(IsMainThread());
  for (const bool ByItself : {false, true}) {
    SCOPED_TRACE(ByItself ? "freed by the handler" : "freed on another thread");
    RawWsServer S([](int Fd, int) { AwaitClose(Fd, 5000); }, 1, 5000, ServerClose(1000));
    auto* C = new TScWebSocketClient(S.Url());
    C->SetEventsCallMode(ecAsynchronous);
    C->Options()->SetReadWriteTimeout(5);
    // Outside the closure, which may be gone by the time they are read.
    static TEvent InHandler{true, false};
    static std::atomic<bool> Returned, ReturnedBeforeFreed;
    static std::weak_ptr<int> Closure;
    InHandler.ResetEvent();
    Returned = ReturnedBeforeFreed = false;
    auto Token = std::make_shared<int>(1);
    Closure = Token;
    C->AfterDisconnect = [C, ByItself, Token](TObject*) {
      InHandler.SetEvent();
      if (ByItself) {
        delete C;
        // Its own closure went with the client: nothing of it is read.
        Returned = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Returned = true;
    };
    Token.reset();
    std::atomic<bool> OtherDone{false};
    std::thread Other([&] {
      if (!ByItself && InHandler.WaitFor(10000) == wrSignaled) {
        delete C;
        ReturnedBeforeFreed = Returned.load();
      }
      OtherDone = true;
    });
    EXPECT_EQ(testtools::MessageOf([&] { C->Connect(); }), "no exception");
    for (int I = 0; I < 4000 && !(OtherDone && Returned); ++I) TThread::CheckSynchronize(5);
    Other.join();
    EXPECT_TRUE(Returned.load());
    if (!ByItself) EXPECT_TRUE(ReturnedBeforeFreed.load());
    EXPECT_TRUE(Closure.expired());
  }
}

// An Abort of another thread while Connect waits for the handshake's answer
// ends that Connect's connection: once the answer comes, Connect fails as on
// a closed client and leaves the client aborted, with no connection and
// nothing reported; the Abort waits for none of it, and the next Connect
// opens a session as usual.
TEST(WebSocketRaw, AnAbortDuringTheHandshakeEndsThatConnect) {
  testtools::Watchdog Guard(240);
  ASSERT_TRUE(IsMainThread());
  for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous}) {
    SCOPED_TRACE(int(Mode));
    TEvent RequestRead{true, false}, Answer{true, false};
    RawWsServer S([&](int Fd, int) { AwaitClose(Fd, 10000); }, 2, 5000, [&](int Index) {
      if (Index == 0) {
        RequestRead.SetEvent();
        Answer.WaitFor(10000);
      }
      return Bytes{};
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(Mode);
    C.Options()->SetReadWriteTimeout(20);
    std::atomic<int> Disconnects{0};
    C.AfterDisconnect = [&](TObject*) { ++Disconnects; };
    std::atomic<int64_t> AbortMs{-1};
    std::thread Other([&] {
      if (RequestRead.WaitFor(10000) == wrSignaled) {
        const auto T0 = std::chrono::steady_clock::now();
        C.Abort();
        AbortMs = MsSince(T0);
      }
      Answer.SetEvent();
    });
    EXPECT_EQ(testtools::MessageOf([&] { C.Connect(); }), "The operation is not allowed when the client is closed");
    Other.join();
    EXPECT_GE(AbortMs.load(), 0);
    EXPECT_LT(AbortMs.load(), 5000);
    EXPECT_EQ(C.State(), sAborted);
    EXPECT_EQ(testtools::MessageOf([&] { C.Send("x"); }), "The operation is not allowed when the client is closed");
    for (int I = 0; I < 20; ++I) TThread::CheckSynchronize(5);
    EXPECT_EQ(Disconnects.load(), 0);
    EXPECT_EQ(testtools::MessageOf([&] { C.Connect(); }), "no exception");
    EXPECT_EQ(C.State(), sOpen);
    EXPECT_EQ(testtools::MessageOf([&] { C.Send("x"); }), "no exception");
    C.Abort();
  }
}

// Aborts of other threads spinning while Connect runs, landing anywhere in
// it: once all are done, a client left open holds its connection (a Send
// works), a Connect that failed left it aborted, and no connection's end is
// reported twice. The client can always connect again.
TEST(WebSocketRaw, AbortsSpinningBesideConnectLeaveAConsistentClient) {
  testtools::Watchdog Guard(400);
  ASSERT_TRUE(IsMainThread());
  for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous})
    for (int Round = 0; Round < 60; ++Round) {
      SCOPED_TRACE(testing::Message() << "mode " << int(Mode) << ", round " << Round);
      RawWsServer S([&](int Fd, int) { AwaitClose(Fd, 5000); }, 2, 5000);
      TScWebSocketClient C(S.Url());
      C.SetEventsCallMode(Mode);
      C.Options()->SetReadWriteTimeout(5);
      std::atomic<int> Disconnects{0};
      C.AfterDisconnect = [&](TObject*) { ++Disconnects; };
      std::atomic<bool> ConnectDone{false};
      std::atomic<int> Spinning{3};
      std::vector<std::thread> Aborters;
      for (int K = 0; K < 3; ++K)
        Aborters.emplace_back([&] {
          while (!ConnectDone) C.Abort();
          --Spinning;
        });
      const std::string Result = testtools::MessageOf([&] { C.Connect(); });
      ConnectDone = true;
      // Their reports may have to run here (ecSynchronous).
      for (int I = 0; I < 4000 && Spinning > 0; ++I) TThread::CheckSynchronize(1);
      for (std::thread& A : Aborters) A.join();
      for (int I = 0; I < 20; ++I) TThread::CheckSynchronize(1);
      const TScWebSocketState State = C.State();
      if (Result != "no exception") {
        EXPECT_EQ(Result, "The operation is not allowed when the client is closed");
        EXPECT_EQ(State, sAborted);
      }
      EXPECT_TRUE(State == sOpen || State == sAborted) << int(State);
      if (State == sOpen) EXPECT_EQ(testtools::MessageOf([&] { C.Send("x"); }), "no exception");
      EXPECT_LE(Disconnects.load(), 1);
      C.Abort();
      EXPECT_EQ(testtools::MessageOf([&] { C.Connect(); }), "no exception");
      C.Abort();
      if (HasFailure()) break;
    }
}

// A Close whose answer the peer sends a moment later, and an Abort of a
// third thread landing anywhere around that answer: once both are done the
// client is closed or aborted, its end reported once, and it connects again
// (a close read from the connection the Abort let go changes nothing).
TEST(WebSocketRaw, AnAbortBesideAClosesAnswerLeavesTheClientEnded) {
  testtools::Watchdog Guard(400);
  ASSERT_TRUE(IsMainThread());
  std::mt19937 Rng(81);
  for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous})
    for (int Round = 0; Round < 30; ++Round) {
      const int AnswerMs = int(Rng() % 3);
      const int AbortUs = int(Rng() % 3000);
      SCOPED_TRACE(testing::Message() << "mode " << int(Mode) << ", round " << Round);
      RawWsServer S([&](int Fd, int Index) {
        if (Index == 1) {
          SendAll(Fd, ServerText("again"));
          AwaitClose(Fd, 3000);
          return;
        }
        uint8_t B0 = 0;
        Bytes P;
        if (!ReadClientFrame(Fd, B0, P)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(AnswerMs));
        SendAll(Fd, ServerClose(1000));
        AwaitClose(Fd, 8000);
      }, 2, 8000);
      TScWebSocketClient C(S.Url());
      C.SetEventsCallMode(Mode);
      C.Options()->SetReadWriteTimeout(6);
      std::atomic<int> Disconnects{0};
      C.AfterDisconnect = [&](TObject*) { ++Disconnects; };
      C.Connect();
      std::atomic<int> Done{0};
      std::thread Closer([&] {
        (void)testtools::MessageOf([&] { C.Close(); });
        ++Done;
      });
      std::thread Aborter([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(AbortUs));
        (void)testtools::MessageOf([&] { C.Abort(); });
        ++Done;
      });
      // Their reports may have to run here (ecSynchronous).
      for (int I = 0; I < 4000 && Done < 2; ++I) TThread::CheckSynchronize(2);
      Closer.join();
      Aborter.join();
      for (int I = 0; I < 500 && Disconnects == 0; ++I) TThread::CheckSynchronize(2);
      EXPECT_TRUE(C.State() == sClosed || C.State() == sAborted) << int(C.State());
      EXPECT_EQ(Disconnects.load(), 1);
      EXPECT_EQ(testtools::MessageOf([&] {
                  C.Connect();
                  if (ReceiveText(C) != "again") throw Exception("another message");
                }),
                "no exception");
      C.Abort();
      if (HasFailure()) break;
    }
}

// An Abort ends the connection it was asked against and no later one: a
// handler holding the connect lock (as above) has its connection aborted by
// one thread, then, after a second Abort asked when nothing was connected,
// opens another, whose answer carries a message, and receives it.
TEST(WebSocketRaw, AnAbortNeverEndsALaterConnection) {
  testtools::Watchdog Guard(300);
  ASSERT_TRUE(IsMainThread());
  for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous}) {
    SCOPED_TRACE(int(Mode));
    RawWsServer S([&](int Fd, int) { AwaitClose(Fd, 25000); }, 3, 5000, [&](int Index) {
      if (Index == 0) return ServerClose(1000);
      if (Index == 1) return Bytes{0x89, 0x00};
      return ServerText("third");
    });
    TScWebSocketClient C(S.Url());
    C.SetEventsCallMode(Mode);
    C.Options()->SetReadWriteTimeout(20);
    std::vector<std::string> Log;
    std::atomic<int> Disconnects{0};
    TEvent InReceive{true, false}, SecondAsked{true, false}, HandlerDone{true, false};
    C.AfterDisconnect = [&](TObject*) {
      if (++Disconnects != 1) return;
      Log.push_back("second: " + testtools::MessageOf([&] {
        C.Connect();
        TBytes D;
        TScWebSocketMessageType T;
        InReceive.SetEvent();
        C.Receive(D, 12000, T);
      }));
      // Both Aborts are done by now; their reports may have to run here
      // meanwhile (ecSynchronous, on the main thread).
      for (int I = 0; I < 2000 && SecondAsked.WaitFor(0) != wrSignaled; ++I)
        if (IsMainThread()) TThread::CheckSynchronize(5);
        else SecondAsked.WaitFor(5);
      Log.push_back("third: " + testtools::MessageOf([&] {
        C.Connect();
        Log.push_back("got " + ReceiveText(C));
      }));
      HandlerDone.SetEvent();
    };
    std::atomic<int64_t> FirstMs{-1}, SecondMs{-1};
    std::atomic<bool> OtherDone{false};
    std::thread Other([&] {
      if (InReceive.WaitFor(10000) == wrSignaled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto T0 = std::chrono::steady_clock::now();
        C.Abort();
        FirstMs = MsSince(T0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        T0 = std::chrono::steady_clock::now();
        C.Abort();
        SecondMs = MsSince(T0);
      }
      SecondAsked.SetEvent();
      OtherDone = true;
    });
    EXPECT_EQ(testtools::MessageOf([&] { C.Connect(); }), "no exception");
    for (int I = 0; I < 6000 && !OtherDone; ++I) TThread::CheckSynchronize(5);
    Other.join();
    EXPECT_EQ(HandlerDone.WaitFor(10000), wrSignaled);
    EXPECT_EQ(Log, (std::vector<std::string>{"second: There is no enough data to read", "got third",
                                             "third: no exception"}));
    EXPECT_GE(FirstMs.load(), 0);
    EXPECT_LT(FirstMs.load(), 5000);
    EXPECT_GE(SecondMs.load(), 0);
    EXPECT_LT(SecondMs.load(), 5000);
    EXPECT_EQ(C.State(), sOpen);
    C.Abort();
  }
}

// A close that comes with the handshake's answer ends a session that was
// opened: its connect is reported first, then its disconnect, whichever
// thread delivers them and whichever thread connects (ecSynchronous from a
// worker thread: the reports run on the main thread, which pumps here). A
// disconnect handler that connects again has its own session reported in
// the same order, and the Connect that began it returns.
TEST(WebSocketRaw, ACloseWithTheAnswerIsReportedAfterTheConnect) {
  testtools::Watchdog Guard(300);
  ASSERT_TRUE(IsMainThread());
  for (const bool FromWorker : {false, true})
    for (const TScEventCallMode Mode : {ecDirectly, ecSynchronous, ecAsynchronous})
      for (int Round = 0; Round < 5; ++Round) {
        SCOPED_TRACE(testing::Message() << (FromWorker ? "worker" : "main") << ", mode " << int(Mode) << ", round "
                                        << Round);
        RawWsServer S([](int Fd, int) { AwaitClose(Fd, 5000); }, 2, 5000, ServerClose(1000));
        TScWebSocketClient C(S.Url());
        C.SetEventsCallMode(Mode);
        C.Options()->SetReadWriteTimeout(5);
        std::mutex Lock;
        std::string Seq, Again = "not called";
        std::atomic<int> Disconnects{0};
        C.AfterConnect = [&](TObject*) {
          std::lock_guard<std::mutex> G(Lock);
          Seq += 'C';
        };
        C.AfterDisconnect = [&](TObject*) {
          {
            std::lock_guard<std::mutex> G(Lock);
            Seq += 'D';
          }
          if (++Disconnects == 1) Again = testtools::MessageOf([&] { C.Connect(); });
        };
        std::string First = "not returned";
        std::atomic<bool> Returned{false};
        if (FromWorker) {
          std::thread W([&] {
            First = testtools::MessageOf([&] { C.Connect(); });
            Returned = true;
          });
          for (int I = 0; I < 3000 && !Returned; ++I) TThread::CheckSynchronize(5);
          // A Connect stuck for good is left to the watchdog.
          EXPECT_TRUE(Returned.load()) << "Connect on the worker thread has not returned";
          W.join();
        } else {
          First = testtools::MessageOf([&] { C.Connect(); });
        }
        for (int I = 0; I < 2000 && Disconnects < 2; ++I) TThread::CheckSynchronize(5);
        EXPECT_EQ(First, "no exception");
        EXPECT_EQ(Again, "no exception");
        EXPECT_EQ(Disconnects.load(), 2);
        std::lock_guard<std::mutex> G(Lock);
        EXPECT_EQ(Seq, "CDCD");
        if (HasFailure()) return;
      }
}

// A server that resets the connection just after its answer, and a Close
// called from AfterConnect (ecSynchronous, Connect on the main thread): the
// session was reported open, so its end is reported once, whichever comes
// first, the reset read by the receiving thread or the Close letting the
// connection go.
TEST(WebSocketRaw, ResetAfterTheAnswerAndACloseFromAfterConnectReportOneDisconnect) {
  testtools::Watchdog Guard(600);
  ASSERT_TRUE(IsMainThread());
  constexpr int Rounds = 200;
  for (int Round = 0; Round < Rounds; ++Round) {
    SCOPED_TRACE(testing::Message() << "round " << Round);
    RawWsServer S(
        [](int Fd, int) {
          AwaitAcked(Fd);
          ResetOnClose(Fd);
        },
        1, 5000);
    auto C = std::make_unique<TScWebSocketClient>(S.Url());
    C->SetEventsCallMode(ecSynchronous);
    C->Options()->SetReadWriteTimeout(5);
    std::string Seq;
    std::string Closed = "not called";
    C->AfterConnect = [&](TObject*) {
      Seq += 'C';
      Closed = testtools::MessageOf([&] { C->Close(); });
    };
    C->AfterDisconnect = [&](TObject*) { Seq += 'D'; };
    const std::string Connected = testtools::MessageOf([&] { C->Connect(); });
    // Reports queued for the main thread run while it pumps; a second
    // report would come within the same while.
    for (int I = 0; I < 400 && Seq != "CD"; ++I) TThread::CheckSynchronize(5);
    for (int I = 0; I < 10; ++I) TThread::CheckSynchronize(5);
    EXPECT_EQ(Connected, "no exception");
    EXPECT_EQ(Seq, "CD") << "Close: " << Closed;
    C.reset();
    TThread::CheckSynchronize(0);
    EXPECT_EQ(Seq, "CD");
    if (HasFailure()) return;
  }
}

}  // namespace
