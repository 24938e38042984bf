// The JSON hub protocol: record-separated framing, the handshake, every hub
// message type written and read back, binding of arguments, and failures.
#include <gtest/gtest.h>

#include <map>

#include "common/QuotedValues.h"
#include "common/TestTools.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"
#include "security/web/ScHubProtocol.h"

using namespace ax;
using testtools::MessageOf;

namespace {

// The protocol reads and writes TBytes while cases are written as strings holding the 0x1E record
// separator, so these convert both ways.
TBytes B(const std::string& S) { return TBytes(S.begin(), S.end()); }
std::string S(const TBytes& B) { return std::string(B.begin(), B.end()); }

// A serializable point whose X and Y are read and written through PublishedProperties; Alive
// counts live instances so tests can see when the protocol frees points it created while reading.
class TPoint : public TSerializedObject {
  AX_CLASS(TPoint, TSerializedObject)
 public:
  static inline int Alive = 0;
  TPoint() { ++Alive; }
  ~TPoint() override { --Alive; }
  int32_t X = 0, Y = 0;
  const std::vector<TPropInfo>& PublishedProperties() const override {
    // Built once on first use and shared by every TPoint.
    static const std::vector<TPropInfo> kProps = {PropInt("X", &TPoint::X), PropInt("Y", &TPoint::Y)};
    return kProps;
  }
};

// Expects Send(int, string), Many(array of int) and Move(point); items and
// results are integers.
class TBinder : public IScInvocationBinder {
 public:
  // Returns false for a target it does not know; otherwise Types holds one entry per parameter,
  // each a type code and an optional factory. AsArray true means the arguments come as one JSON
  // array whose elements all take the single listed type.
  bool GetParameterTypes(const std::string& Target, std::vector<TScHubType>& Types, bool& AsArray) override {
    if (Target == "Move") {
      // Move's only parameter carries a factory, which the reader calls to make the TPoint it
      // fills from a JSON object.
      Types = {{0x4000, [] { return std::make_unique<TPoint>(); }}};
      AsArray = false;
      return true;
    }
    if (Target == "Send") {
      Types = {{varInteger, nullptr}, {varString, nullptr}};
      AsArray = false;
      return true;
    }
    if (Target == "Many") {
      Types = {{varInteger, nullptr}};
      AsArray = true;
      return true;
    }
    return false;
  }
  // Any completion result or stream item binds as an integer whatever the target, so a string item
  // cannot bind.
  TScHubType GetReturnType(const std::string&) override { return {varInteger, nullptr}; }
  TScHubType GetStreamItemType(const std::string&) override { return {varInteger, nullptr}; }
};

// Uses a fresh protocol and the test binder, returning null when no message is produced;
// exceptions from parsing reach the caller.
std::unique_ptr<TScHubMessage> Read(const std::string& Text) {
  TBytes In = B(Text);
  TScJsonHubProtocol P;
  TBinder Binder;
  std::unique_ptr<TScHubMessage> M;
  P.TryParseMessage(In, &Binder, M);
  return M;
}

TEST(HubProtocol, Framing) {
  // Two full records and a trailing partial one; each successful parse removes one record,
  // separator included, from the front of In.
  TBytes In = B("{\"type\":6}\x1e{\"type\":7,\"error\":\"bye\"}\x1e{\"type\":6");
  TScJsonHubProtocol P;
  std::unique_ptr<TScHubMessage> M;
  ASSERT_TRUE(P.TryParseMessage(In, nullptr, M));
  EXPECT_TRUE(M->Is<TScPingMessage>());
  ASSERT_TRUE(P.TryParseMessage(In, nullptr, M));
  ASSERT_TRUE(M->Is<TScCloseMessage>());
  EXPECT_EQ(static_cast<TScCloseMessage*>(M.get())->Error, "bye");
  EXPECT_FALSE(P.TryParseMessage(In, nullptr, M));  // no separator yet: input kept
  EXPECT_EQ(S(In), "{\"type\":6");
  // A parse that gives nothing resets M, even though it held the close message before.
  EXPECT_EQ(M, nullptr);
  // An unknown type is consumed and gives no message.
  In = B("{\"type\":99}\x1e");
  EXPECT_FALSE(P.TryParseMessage(In, nullptr, M));
  EXPECT_TRUE(In.empty());
  EXPECT_EQ(P.Name(), "json");
  EXPECT_EQ(P.Version(), 1);
  EXPECT_TRUE(P.IsVersionSupported(1));
  EXPECT_FALSE(P.IsVersionSupported(2));
  // The JSON protocol declares the text transfer format.
  EXPECT_STREQ(TransferFormatToString(P.TransferFormat()), "Text");
}

TEST(HubProtocol, Handshake) {
  TBytesStream Out;
  // A request becomes one JSON object followed by the separator.
  TScHandshakeProtocol::WriteRequestMessage(TScHandshakeRequestMessage("json", 1), Out);
  EXPECT_EQ(S(Out.DataBytes()), "{\"protocol\":\"json\",\"version\":1}\x1e");
  TBytes In = Out.DataBytes();
  std::unique_ptr<TScHandshakeRequestMessage> Req;
  ASSERT_TRUE(TScHandshakeProtocol::TryParseRequestMessage(In, Req));
  EXPECT_EQ(Req->Protocol, "json");
  EXPECT_EQ(Req->Version, 1);

  struct TCase {
    std::string Text;
    std::string Want;  // "minor|error" or "!message"
  };
  // A missing minorVersion reads as 0 and a missing error as empty; unknown members, nested ones
  // included, are skipped whole.
  const TCase Cases[] = {
      {"{}\x1e", "0|"},
      {"{\"error\":\"no\",\"minorVersion\":2}\x1e", "2|no"},
      {"{\"minorVersion\":3,\"extra\":{\"a\":[1,{\"b\":2}]},\"error\":\"x\"}\x1e", "3|x"},
      {"{\"type\":1}\x1e", "!Expected a handshake response from the server"},
      {"[]\x1e", "!Unexpected JSON token type 'jtArray'. Expected a JSON Object"},
      {"{\"minorVersion\":\"2\"}\x1e", "!Expected 'minorVersion' to be of type jtNumber"},
      {"{\x1e", "!Unexpected end when reading JSON"},
  };
  for (const auto& C : Cases) {
    TBytes I = B(C.Text);
    std::unique_ptr<TScHandshakeResponseMessage> R;
    // A leading ! marks a case that must throw InvalidDataException carrying the rest of Want as
    // its message.
    if (C.Want[0] == '!') {
      EXPECT_EQ(MessageOf<InvalidDataException>([&] { TScHandshakeProtocol::TryParseResponseMessage(I, R); }),
                C.Want.substr(1))
          << C.Text;
    } else {
      ASSERT_TRUE(TScHandshakeProtocol::TryParseResponseMessage(I, R)) << C.Text;
      EXPECT_EQ(std::to_string(R->MinorVersion) + "|" + R->Error, C.Want);
    }
  }
  TBytesStream Resp;
  TScHandshakeProtocol::WriteResponseMessage(TScHandshakeResponseMessage(0, ""), Resp);
  // A zero minor version is still written, while an empty error is left out.
  EXPECT_EQ(S(Resp.DataBytes()), "{\"minorVersion\":0}\x1e");
  TBytesStream Resp2;
  TScHandshakeProtocol::WriteResponseMessage(TScHandshakeResponseMessage(1, "bad \"x\""), Resp2);
  // Quotes in the error text are escaped, and error is written ahead of minorVersion.
  EXPECT_EQ(S(Resp2.DataBytes()), "{\"error\":\"bad \\\"x\\\"\",\"minorVersion\":1}\x1e");
  TBytes Missing = B("{\"protocol\":\"json\"}\x1e");
  // The refusal quotes the payload without its separator.
  EXPECT_EQ(MessageOf<InvalidDataException>([&] { TScHandshakeProtocol::TryParseRequestMessage(Missing, Req); }),
            "Missing required property 'version'. Message content: {\"protocol\":\"json\"}");
}

TEST(HubProtocol, EveryMessageTypeWrittenExactly) {
  TScJsonHubProtocol P;
  TStrValueStringList H;
  H.Add("k", "v");
  // An empty invocation id, absent headers and an empty stream id list are all left out of the
  // JSON.
  TScInvocationMessage Inv("", "Send", {Variant(int32_t(1)), Variant(std::string("x"))}, false, false);
  TScInvocationMessage InvAll("12", "Send", {Variant(true), Variant::Null(), Variant(2.5)}, false, false, {"s1"});
  InvAll.SetHeaders(&H);
  // With AsArray true all arguments are wrapped as one inner array, the shape the Many binder
  // reads back.
  TScInvocationMessage InvArr("", "Many", {Variant(int32_t(1)), Variant(int32_t(2))}, true, false);
  // A 64-bit integer is written as an object holding its digits as a string, while 32-bit integers
  // stay plain numbers.
  TScStreamInvocationMessage SInv("3", "Count", {Variant(int64_t(5))}, false, {"a", "b"});
  TScStreamItemMessage Item("3", Variant(std::string("it\"em")));
  auto CErr = TScCompletionMessage::WithError("4", "failed");
  auto CRes = TScCompletionMessage::WithResult("4", Variant(int32_t(42)));
  auto CNone = TScCompletionMessage::Empty("4");
  TScCancelInvocationMessage Cancel("5");
  TScPingMessage Ping;
  // A close with no error writes only its type.
  TScCloseMessage Close("gone"), CloseQuiet;
  TScInvocationMessage Dated("", "At", {Variant::FromDate(EncodeDateTime(2021, 3, 4, 5, 6, 7, 890))}, false, false);
  struct TCase {
    const TScHubMessage* M;
    const char* Json;
  };
  const TCase Cases[] = {
      {&Inv, R"({"type":1,"target":"Send","arguments":[1,"x"]})"},
      {&InvAll, R"({"type":1,"headers":{"k":"v"},"invocationId":"12","target":"Send","arguments":[true,null,2.5],"streamIds":["s1"]})"},
      {&InvArr, R"({"type":1,"target":"Many","arguments":[[1,2]]})"},
      {&SInv, R"({"type":4,"invocationId":"3","target":"Count","arguments":[{"$numberLong":"5"}],"streamIds":["a","b"]})"},
      {&Item, R"({"type":2,"invocationId":"3","item":"it\"em"})"},
      {CErr.get(), R"({"type":3,"invocationId":"4","error":"failed"})"},
      {CRes.get(), R"({"type":3,"invocationId":"4","result":42})"},
      {CNone.get(), R"({"type":3,"invocationId":"4"})"},
      {&Cancel, R"({"type":5,"invocationId":"5"})"},
      {&Ping, R"({"type":6})"},
      {&Close, R"({"type":7,"error":"gone"})"},
      {&CloseQuiet, R"({"type":7})"},
      {&Dated, R"({"type":1,"target":"At","arguments":["2021-03-04T05:06:07.000"]})"},
  };
  std::string Lines;
  for (const auto& C : Cases) {
    const std::string Got = S(P.GetMessageBytes(*C.M));
    // Output must match byte for byte, member order included, ending in a single separator.
    EXPECT_EQ(Got, std::string(C.Json) + "\x1e");
    // Each message, separator removed, becomes one line of the file the Python script parses.
    Lines += Got.substr(0, Got.size() - 1) + "\n";
  }
  // Python's json reads every message we write.
  const auto R = testtools::RunPython(
      "import json,sys\nfor l in open(sys.argv[1]):\n  json.loads(l)\nprint('ok')\n", Lines);
  EXPECT_EQ(R.Out, "ok\n");
  // A handshake request is not a hub message, so the hub writer throws, naming its class.
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { P.GetMessageBytes(TScHandshakeRequestMessage("json", 1)); }),
            "Unsupported message type: TScHandshakeRequestMessage");
}

TEST(HubProtocol, ReadBackWithBinder) {
  // The id carries an escaped quote, and the members come in a different order from the one the
  // writer uses.
  auto M = Read(R"({"type":1,"target":"Send","arguments":[1,"x"],"invocationId":"a\"b"})" "\x1e");
  auto* I = dynamic_cast<TScInvocationMessage*>(M.get());
  ASSERT_NE(I, nullptr);
  EXPECT_EQ(I->InvocationId, "a\"b");  // strings come back unescaped
  ASSERT_EQ(I->Arguments.size(), 2u);
  EXPECT_EQ(I->Arguments[0].VarType(), varInteger);
  EXPECT_EQ(I->Arguments[0].AsInteger(), 1);
  EXPECT_EQ(I->Arguments[1].AsString(), "x");

  // Many's single inner array binds into three separate integer arguments.
  M = Read(R"({"type":1,"target":"Many","arguments":[[1,2,3]]})" "\x1e");
  I = dynamic_cast<TScInvocationMessage*>(M.get());
  ASSERT_NE(I, nullptr);
  EXPECT_EQ(I->Arguments.size(), 3u);

  // Too few arguments for Send produce a binding failure message holding an InvalidDataException
  // instead of a thrown error.
  M = Read(R"({"type":1,"target":"Send","arguments":[1]})" "\x1e");
  auto* F = dynamic_cast<TScInvocationBindingFailureMessage*>(M.get());
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(std::string(F->BindingError->what()), "Invocation provides 1 argument(s) but target expects 2");
  EXPECT_TRUE(dynamic_cast<InvalidDataException*>(F->BindingError.get()));

  // A boolean where Send wants an integer also fails to bind, with a generic message.
  M = Read(R"({"type":1,"target":"Send","arguments":[true,"x"]})" "\x1e");
  F = dynamic_cast<TScInvocationBindingFailureMessage*>(M.get());
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(std::string(F->BindingError->what()),
            "Error binding arguments. Make sure that the types of the provided values match the types of the hub "
            "method being invoked");

  // When a header name repeats, the later value replaces the earlier one, which leaves two
  // headers.
  M = Read(R"({"type":3,"invocationId":"4","result":12,"headers":{"a":"1","a":"2","b":"3"}})" "\x1e");
  auto* C = dynamic_cast<TScCompletionMessage*>(M.get());
  ASSERT_NE(C, nullptr);
  EXPECT_TRUE(C->HasResult);
  EXPECT_EQ(C->Result.AsInteger(), 12);
  ASSERT_NE(C->Headers(), nullptr);
  EXPECT_EQ(C->Headers()->Count(), 2);
  EXPECT_EQ(C->Headers()->GetValueByName("a"), "2");

  // A completion with neither error nor result reads back with no result and an empty error.
  M = Read(R"({"type":3,"invocationId":"4"})" "\x1e");
  C = dynamic_cast<TScCompletionMessage*>(M.get());
  ASSERT_NE(C, nullptr);
  EXPECT_FALSE(C->HasResult);
  EXPECT_TRUE(C->Error.empty());

  // A string item cannot bind to the integer item type, so a stream binding failure comes back.
  M = Read(R"({"type":2,"invocationId":"3","item":"notanumber"})" "\x1e");
  EXPECT_TRUE(M->Is<TScStreamBindingFailureMessage>());
  // The unknown member is skipped whole, nested array and object included.
  M = Read(R"({"type":4,"invocationId":"3","target":"Other","arguments":[1],"streamIds":["a","b"],"unknown":[{"x":[1]}]})" "\x1e");
  auto* SI = dynamic_cast<TScStreamInvocationMessage*>(M.get());
  ASSERT_NE(SI, nullptr);
  EXPECT_TRUE(SI->Arguments.empty());  // the binder does not know Other
  EXPECT_EQ(SI->StreamIds, (std::vector<std::string>{"a", "b"}));
  M = Read(R"({"type":5,"invocationId":"9"})" "\x1e");
  EXPECT_TRUE(M->Is<TScCancelInvocationMessage>());
  // Tokens where a member name belongs are passed over, one by one.
  M = Read(R"({5,true,"type":6})" "\x1e");
  EXPECT_TRUE(M->Is<TScPingMessage>());
  // The same skipping holds inside the headers object.
  M = Read(R"({"type":7,"headers":{7,"a":"b"},"error":"x"})" "\x1e");
  EXPECT_TRUE(M->Is<TScCloseMessage>());
}

TEST(HubProtocol, ObjectArguments) {
  TPoint P;
  P.X = 1;
  P.Y = -2;
  // P lives on the stack and the message does not own it, so only the point created by reading is
  // freed.
  TScInvocationMessage M("", "Move", {Variant::FromByRef(0, &P)}, false, false);
  TScJsonHubProtocol Protocol;
  const std::string Text = S(Protocol.GetMessageBytes(M));
  EXPECT_EQ(Text, "{\"type\":1,\"target\":\"Move\",\"arguments\":[{\"X\":1,\"Y\":-2}]}\x1e");
  {
    auto Back = Read(Text);
    auto* I = dynamic_cast<TScInvocationMessage*>(Back.get());
    ASSERT_NE(I, nullptr);
    ASSERT_EQ(I->Arguments.size(), 1u);
    auto* Q = dynamic_cast<TPoint*>(VariantObject(I->Arguments[0]));
    ASSERT_NE(Q, nullptr);
    EXPECT_EQ(Q->Y, -2);
    // Two alive: P itself and the TPoint the reader made through the binder's factory.
    EXPECT_EQ(TPoint::Alive, 2);
  }
  EXPECT_EQ(TPoint::Alive, 1);  // the message freed the object it read
  // A boolean for X fails to bind; Alive staying at 1 shows the partly filled TPoint was freed.
  auto Bad = Read("{\"type\":1,\"target\":\"Move\",\"arguments\":[{\"X\":true}]}\x1e");
  EXPECT_TRUE(Bad->Is<TScInvocationBindingFailureMessage>());
  EXPECT_EQ(TPoint::Alive, 1);
}

TEST(HubProtocol, ReadFailures) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  // Each case must throw InvalidDataException with exactly this text; the missing-property
  // messages end in a period and a space with nothing quoted after, and parser errors put CR LF
  // before the detail.
  const TCase Cases[] = {
      {R"({"type":3,"invocationId":"4","error":"e","result":1})", "Expected either \"Error\" or \"Result\" to be provided, but not both"},
      {R"({"target":"x"})", "Missing required property 'type'. "},
      {R"({"type":1,"arguments":[]})", "Missing required property 'target'. "},
      {R"({"type":4,"target":"x","arguments":[]})", "Missing required property 'invocationId'. "},
      {R"({"type":2,"invocationId":"1"})", "Missing required property 'item'. "},
      {R"({"type":"1"})", "Expected 'type' to be of type jtNumber"},
      {R"({"type":1,"target":"x","arguments":{}})", "Expected 'arguments' to be of type jtArray"},
      {R"({"type":1,"target":"x","arguments":[],"streamIds":"a"})", "Expected 'streamIds' to be of type jtArray"},
      {R"({"type":1,"headers":{"a":1}})", "Expected header 'a' to be of type jtString"},
      {R"({"type":1,"headers":[]})", "Expected 'headers' to be of type jtObject"},
      {R"([1])", "Unexpected JSON token type 'jtArray'. Expected a JSON Object"},
      {R"({"type":1,"target":"x","arguments":[1)", "Error reading JSON: \r\nInvalid Array"},
      {R"({"type" 1})", "Error reading JSON: \r\nInvalid value separator"},
      {R"({"type":6)", "Unexpected end when reading JSON"},
  };
  for (const auto& C : Cases) {
    const std::string Text = std::string(C.Text) + "\x1e";
    EXPECT_EQ(MessageOf<InvalidDataException>([&] { Read(Text); }), C.Message) << C.Text;
  }
  // After a failure the input has moved past the failed message.
  TBytes In = B("{\"type\":\"x\"}\x1e{\"type\":6}\x1e");
  TScJsonHubProtocol P;
  std::unique_ptr<TScHubMessage> M;
  // Any exception type is accepted here; only the throw matters before the next read.
  EXPECT_NE(MessageOf([&] { P.TryParseMessage(In, nullptr, M); }), "no exception");
  ASSERT_TRUE(P.TryParseMessage(In, nullptr, M));
  EXPECT_TRUE(M->Is<TScPingMessage>());
}

// A refusal that quotes what a peer sent (the payload of a handshake, a
// header's name) shows a long one cut to the whole characters of its first
// 60 bytes: a peer's megabyte frame is no megabyte message. A short one is
// shown whole, byte for byte as before.
TEST(HubProtocol, RefusalsQuoteAPeersLongValueCut) {
  // Chooses which of the three parsers receives the input.
  enum TReader { rdRequest, rdResponse, rdHubMessage };
  struct TCase {
    TReader Reader;
    std::string Before, After;  // the payload around the value
    std::string Message, Rest;  // the message around what it quotes
    bool Payload;               // the message quotes the whole payload, else the value alone
  };
  const TCase Cases[] = {
      {rdRequest, "{\"protocol\":\"", "\"}", "Missing required property 'version'. Message content: ", "", true},
      {rdRequest, "{\"protocol\":\"", "\",5}",
       "Unexpected token 'jtNumber' when reading handshake request JSON. Message content: ", "", true},
      {rdResponse, "{\"error\":\"", "\",5}",
       "Unexpected token 'jtNumber' when reading handshake response JSON. Message content: ", "", true},
      {rdHubMessage, "{\"type\":1,\"headers\":{\"", "\":1}}", "Expected header '", "' to be of type jtString",
       false},
  };
  for (const auto& C : Cases) {
    // The length passed is where the value starts inside the quoted text: after Before when the
    // whole payload is quoted, zero when the value alone is.
    for (const auto& F : testtools::QuotedValueForms(C.Payload ? C.Before.size() : 0)) {
      SCOPED_TRACE(C.Message + F.Form);
      TBytes In = B(C.Before + F.Value + C.After + "\x1e");
      const std::string Want =
          C.Message + (C.Payload ? C.Before : "") + F.Shown + (C.Payload && !F.Cut ? C.After : "") + C.Rest;
      std::string Got;
      if (C.Reader == rdHubMessage) {
        // Read builds its own bytes from the string, so In is turned back into text for it.
        Got = MessageOf<InvalidDataException>([&] { Read(S(In)); });
      } else if (C.Reader == rdResponse) {
        std::unique_ptr<TScHandshakeResponseMessage> R;
        Got = MessageOf<InvalidDataException>([&] { TScHandshakeProtocol::TryParseResponseMessage(In, R); });
      } else {
        std::unique_ptr<TScHandshakeRequestMessage> R;
        Got = MessageOf<InvalidDataException>([&] { TScHandshakeProtocol::TryParseRequestMessage(In, R); });
      }
      EXPECT_EQ(Got, Want);
    }
  }
}

}  // namespace
