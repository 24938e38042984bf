// Hub message objects: their checks, their log texts and the ownership of the
// objects their values hold.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "security/web/ScHubMessages.h"

using namespace ax;
using testtools::MessageOf;

namespace {

// Counts how many are alive, so a test sees who freed them.
class TTracked : public TObject {
  // Alive is shared by every TTracked and OwnedObjectsAreFreed asserts it is zero on entry, so any
  // test that makes a TTracked has to see it freed.
  AX_CLASS(TTracked, TObject)
 public:
  static inline int Alive = 0;
  TTracked() { ++Alive; }
  ~TTracked() override { --Alive; }
};

TEST(HubMessages, ConstructorChecks) {
  // An empty target is refused, and the exception's message is just the parameter name.
  EXPECT_EQ(MessageOf<ArgumentException>([] { TScInvocationMessage("1", "", {}, false, false); }), "Target");
  // Giving both an error text and HasResult true is refused; the three factories below each fill
  // only one side.
  EXPECT_EQ(MessageOf<ArgumentException>([] { TScCompletionMessage("1", "boom", Variant(int32_t(1)), true); }),
            "Expected either \"Error\" or \"Result\" to be provided, but not both");
  auto E = TScCompletionMessage::WithError("7", "failed");
  EXPECT_FALSE(E->HasResult);
  EXPECT_TRUE(E->Result.IsEmpty());
  auto R = TScCompletionMessage::WithResult("7", Variant(int32_t(3)));
  EXPECT_TRUE(R->HasResult);
  EXPECT_TRUE(R->Error.empty());
  // Empty gives neither an error nor a result, so HasResult stays false just as with WithError.
  EXPECT_FALSE(TScCompletionMessage::Empty("7")->HasResult);
  TScStreamInvocationMessage S("1", "T", {}, false);
  EXPECT_FALSE(S.ArgumentsAsArray);
}

TEST(HubMessages, LogTexts) {
  TScInvocationMessage I("12", "Send", {Variant(std::string("a")), Variant::Null(), Variant(int32_t(5))}, false,
                         false, {"s1", "s2"});
  // Strings print unquoted, null variants as <null>, and each list sits in brackets with one space
  // inside each bracket.
  EXPECT_EQ(I.ToString(),
            "InvocationMessage { InvocationId: \"12\", Target: \"Send\", Arguments: [ a, <null>, 5 ], "
            "StreamIds: [ s1, s2 ] }");
  TScStreamInvocationMessage S("3", "Count", {Variant()}, false);
  // An empty StreamIds list still prints its brackets, leaving two spaces between them.
  EXPECT_EQ(S.ToString(), "StreamInvocation { InvocationId: \"3\", Target: \"Count\", Arguments: [ <null> ], "
                          "StreamIds: [  ] }");
  EXPECT_EQ(TScCompletionMessage::WithError("7", "failed")->ToString(),
            "Completion { InvocationId: \"7\", Error: \"failed\" }");
  EXPECT_EQ(TScCompletionMessage::WithResult("7", Variant(int32_t(3)))->ToString(),
            "Completion { InvocationId: \"7\", Error: <null>, Result: 3 }");
  // Error: <null> appears whenever no error is set, and Result is printed only when HasResult is
  // true, so a null result still differs from Empty.
  EXPECT_EQ(TScCompletionMessage::WithResult("7", Variant::Null())->ToString(),
            "Completion { InvocationId: \"7\", Error: <null>, Result: <null> }");
  EXPECT_EQ(TScCompletionMessage::Empty("7")->ToString(), "Completion { InvocationId: \"7\", Error: <null> }");
  EXPECT_EQ(TScStreamItemMessage("4", Variant(2.5)).ToString(), "StreamItem { InvocationId: \"4\", Item: 2.5 }");
  EXPECT_EQ(TScStreamItemMessage("4", Variant()).ToString(), "StreamItem { InvocationId: \"4\", Item: <null> }");
}

TEST(HubMessages, OwnedObjectsAreFreed) {
  ASSERT_EQ(TTracked::Alive, 0);
  auto* Kept = new TTracked();
  {
    // FromByRef wraps the object pointer, and the last constructor flag decides whether the
    // message deletes argument objects on destruction.
    TScInvocationMessage M("1", "T", {Variant::FromByRef(0, Kept)}, false, false);
  }
  EXPECT_EQ(TTracked::Alive, 1);  // not owned: still alive
  { TScInvocationMessage M("1", "T", {Variant::FromByRef(0, Kept)}, false, true); }
  EXPECT_EQ(TTracked::Alive, 0);
  { TScStreamItemMessage M("1", Variant::FromByRef(0, new TTracked())); }
  { TScCompletionMessage M("1", "", Variant::FromByRef(0, new TTracked()), true); }
  EXPECT_EQ(TTracked::Alive, 0);
  // A refused completion frees the result it was given.
  MessageOf([] { TScCompletionMessage("1", "e", Variant::FromByRef(0, new TTracked()), true); });
  EXPECT_EQ(TTracked::Alive, 0);
}

TEST(HubMessages, HeadersAreCopied) {
  TScCancelInvocationMessage M("9");
  // A null pointer clears the headers instead of copying.
  M.SetHeaders(nullptr);
  EXPECT_EQ(M.Headers(), nullptr);
  TStrValueStringList H;
  H.Add("a", "1");
  H.Add("b", "2");
  M.SetHeaders(&H);
  ASSERT_NE(M.Headers(), nullptr);
  // SetHeaders keeps its own list: a different address, and H gaining a third pair below leaves
  // the message at two.
  EXPECT_NE(M.Headers(), &H);
  EXPECT_EQ(M.Headers()->Count(), 2);
  H.Add("c", "3");
  EXPECT_EQ(M.Headers()->Count(), 2);
  EXPECT_EQ(M.Headers()->GetValueByName("b"), "2");
  M.SetHeaders(nullptr);
  EXPECT_EQ(M.Headers(), nullptr);
}

TEST(HubMessages, SharedPingAndCaller) {
  // Instance returns one shared ping each call.
  EXPECT_EQ(TScPingMessage::Instance(), TScPingMessage::Instance());
  TScInvocationCaller A, B;
  int Calls = 0;
  void* Seen = nullptr;
  A.Handler2 = TScInvocationCaller::THandler([&](TObject* Sender, void* Arg) {
    ++Calls;
    Seen = Arg;
    EXPECT_EQ(Sender, &B);
    throw Exception("handler failed");  // discarded
  });
  // Assign copies A's handler into B, yet the handler still sees B as Sender, so the call passes
  // the object it is invoked on rather than the one the handler came from.
  B.Assign(&A);
  int X = 0;
  // The handler throws, and the exception stays inside CallHandler2; if it escaped, the test would
  // stop here.
  B.CallHandler2(&X);
  B.CallHandler1(&X);  // unassigned: nothing
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(Seen, &X);
}

}  // namespace
