// SignalR hub messages end to end: the JSON hub protocol spoken over the
// WebSocket client to a fake hub on python3-websockets (ws_peer.py, /hub).
#include <gtest/gtest.h>

#include "common/Samples.h"
#include "common/TestTools.h"
#include "rtl/Streams.h"
#include "security/base/NetPeer.h"
#include "security/web/ScHubProtocol.h"
#include "security/web/ScWebSocketClient.h"

namespace {

using namespace ax;
using namespace nettest;

// Results and items are taken as text or numbers as they come.
class TAnyBinder : public IScInvocationBinder {
 public:
  // Tells the parser the argument types of an incoming invocation. Only "Notified" is known,
  // taking an integer and then a string to match the hub's Notified(7, "seven"); any other target
  // returns false.
  bool GetParameterTypes(const std::string& Target, std::vector<TScHubType>& Types, bool& AsArray) override {
    if (Target != "Notified") return false;
    Types = {{varInteger, nullptr}, {varString, nullptr}};
    AsArray = false;
    return true;
  }
  TScHubType GetReturnType(const std::string& Id) override {
    // The result type is chosen by invocation id: "2" is Echo, whose result is text, and every
    // other id is read as an integer, such as Add's 42.
    return {Id == "2" ? varString : varInteger, nullptr};
  }
  TScHubType GetStreamItemType(const std::string&) override { return {varInteger, nullptr}; }
};

class SignalRHub : public ::testing::Test {
 protected:
  // The peer is started once for the whole suite on a free port, which is stored in Port.
  // release() hands ownership to the raw static pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    const std::string Script = (testdata::RepoRoot() / "tests" / "security" / "web" / "ws_peer.py").string();
    Server = StartOnFreePort([&](int At) { return std::vector<std::string>{FindProgram("python3"), Script, std::to_string(At)}; },
                             Port)
                 .release();
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  void SetUp() override {
    // Tests are skipped, not failed, when the peer could not start.
    if (!Server->Ready()) GTEST_SKIP() << "python3-websockets did not start (tools/setup.sh)";
  }
  static ProxyProcess* Server;
  static int Port;

  TScJsonHubProtocol Protocol;
  TAnyBinder Binder;

  void SendMessage(TScWebSocketClient& C, const TScHubMessage& M) {
    const TBytes B = Protocol.GetMessageBytes(M);
    // The JSON hub protocol travels in text frames.
    C.Send(B, 0, int32_t(B.size()), mtText);
  }
  std::unique_ptr<TScHubMessage> ReceiveMessage(TScWebSocketClient& C) {
    TBytes Data;
    TScWebSocketMessageType T;
    C.Receive(Data, 5000, T);
    EXPECT_EQ(T, mtText);
    std::unique_ptr<TScHubMessage> M;
    EXPECT_TRUE(Protocol.TryParseMessage(Data, &Binder, M));
    // TryParseMessage removes the bytes it used from Data, so an empty Data shows the frame held
    // exactly one record.
    EXPECT_TRUE(Data.empty());  // one record per message, all of it used
    return M;
  }
};
ProxyProcess* SignalRHub::Server = nullptr;
int SignalRHub::Port = 0;

TEST_F(SignalRHub, HandshakeInvocationsCompletionsPingAndClose) {
  TScWebSocketClient C("ws://127.0.0.1:" + std::to_string(Port) + "/hub");
  C.SetEventsCallMode(ecDirectly);
  C.Connect();

  TMemoryStream Hello;
  // The handshake must precede every hub message. Its record ends with the 0x1E separator that the
  // expected text checks.
  TScHandshakeProtocol::WriteRequestMessage(TScHandshakeRequestMessage("json", 1), Hello);
  TBytes HelloBytes(size_t(Hello.GetSize()));
  std::memcpy(HelloBytes.data(), Hello.Memory(), HelloBytes.size());
  EXPECT_EQ(std::string(HelloBytes.begin(), HelloBytes.end()), "{\"protocol\":\"json\",\"version\":1}\x1e");
  C.Send(HelloBytes, 0, int32_t(HelloBytes.size()), mtText);
  TBytes Answer;
  TScWebSocketMessageType T;
  C.Receive(Answer, 5000, T);
  std::unique_ptr<TScHandshakeResponseMessage> Response;
  // The response must parse, and an empty Error means the peer accepted the protocol.
  ASSERT_TRUE(TScHandshakeProtocol::TryParseResponseMessage(Answer, Response));
  EXPECT_TRUE(Response->Error.empty());

  // The completion must carry the same id "1" and the result 2 + 40 = 42.
  SendMessage(C, TScInvocationMessage("1", "Add", {Variant(int32_t(2)), Variant(int32_t(40))}, false, false));
  auto M = ReceiveMessage(C);
  auto* Done = dynamic_cast<TScCompletionMessage*>(M.get());
  ASSERT_NE(Done, nullptr);
  EXPECT_EQ(Done->InvocationId, "1");
  ASSERT_TRUE(Done->HasResult);
  EXPECT_EQ(Done->Result.AsInteger(), 42);

  // Covers a multi-byte UTF-8 sequence, a quote, a backslash, a control byte and a tab, all of
  // which JSON escaping must carry through unchanged.
  const std::string Text = "h\xC3\xA9llo \"quoted\" \\ \x01 tab\t";
  SendMessage(C, TScInvocationMessage("2", "Echo", {Variant(Text)}, false, false));
  M = ReceiveMessage(C);
  Done = dynamic_cast<TScCompletionMessage*>(M.get());
  ASSERT_NE(Done, nullptr);
  EXPECT_EQ(Done->Result.AsString(), Text);  // through Python's json and back

  // Fail completes with an error text and no result.
  SendMessage(C, TScInvocationMessage("3", "Fail", {}, false, false));
  M = ReceiveMessage(C);
  Done = dynamic_cast<TScCompletionMessage*>(M.get());
  ASSERT_NE(Done, nullptr);
  EXPECT_EQ(Done->Error, "it failed");
  EXPECT_FALSE(Done->HasResult);

  // An empty id asks for no completion. The next message is the hub's own Notified invocation,
  // parsed with the binder's parameter types.
  SendMessage(C, TScInvocationMessage("", "Notify", {Variant(int32_t(7)), Variant(std::string("seven"))}, false, false));
  M = ReceiveMessage(C);
  auto* Inv = dynamic_cast<TScInvocationMessage*>(M.get());
  ASSERT_NE(Inv, nullptr);
  EXPECT_EQ(Inv->Target, "Notified");
  ASSERT_EQ(Inv->Arguments.size(), 2u);
  EXPECT_EQ(Inv->Arguments[0].AsInteger(), 7);
  EXPECT_EQ(Inv->Arguments[1].AsString(), "seven");

  // The peer answers a ping with a ping.
  SendMessage(C, TScPingMessage());
  M = ReceiveMessage(C);
  EXPECT_TRUE(M->Is<TScPingMessage>());

  // After a close message the peer ends the WebSocket with a normal closure.
  SendMessage(C, TScCloseMessage());
  TBytes D;
  C.Receive(D, 5000, T);
  EXPECT_EQ(T, mtClose);
  EXPECT_EQ(C.CloseStatus(), csNormalClosure);
}

TEST_F(SignalRHub, BadHandshakeIsReported) {
  TScWebSocketClient C("ws://127.0.0.1:" + std::to_string(Port) + "/hub");
  C.SetEventsCallMode(ecDirectly);
  C.Connect();
  // The peer refuses any protocol but json and answers with an error in the handshake response.
  C.Send("{\"protocol\":\"messagepack\",\"version\":1}\x1e");
  TBytes Answer;
  TScWebSocketMessageType T;
  C.Receive(Answer, 5000, T);
  std::unique_ptr<TScHandshakeResponseMessage> Response;
  ASSERT_TRUE(TScHandshakeProtocol::TryParseResponseMessage(Answer, Response));
  EXPECT_EQ(Response->Error, "bad handshake");
  C.Close();
}

}  // namespace
