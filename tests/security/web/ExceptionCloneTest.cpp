// Exceptions handed from a worker thread to another (CloneScException) keep
// their class and fields: socket, HTTP, WebSocket and hub errors and the
// run time's own classes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "core/CRClasses.h"
#include "crypto/ScConsts.h"
#include "provider/CRVio.h"
#include "security/web/CRHttp.h"
#include "security/web/ScHubMessages.h"
#include "security/web/ScWebSocketClient.h"

namespace {

using namespace ax;

// Raises on a worker thread and clones there, as the pipes and the TLS and
// WebSocket layers do; the copy outlives the thread.
std::unique_ptr<Exception> CloneFromThread(const std::function<void()>& Raise) {
  std::unique_ptr<Exception> Copy;
  std::thread T([&] {
    try {
      Raise();
    } catch (const std::exception& E) {
      Copy = CloneScException(&E);
    }
  });
  T.join();
  return Copy;
}

TEST(ExceptionClone, EveryClassKeepsItsClassAndFields) {
  auto S = CloneFromThread([] { throw SocketException("Connection refused", 111); });
  ASSERT_TRUE(S);
  ASSERT_EQ(S->ClassName(), "SocketException");
  EXPECT_EQ(static_cast<SocketException&>(*S).ErrorCode, 111);
  EXPECT_EQ(S->Message(), "Connection refused");

  auto H = CloneFromThread([] { throw HttpException(404, "Not Found", "no such page"); });
  ASSERT_EQ(H->ClassName(), "HttpException");
  EXPECT_EQ(static_cast<HttpException&>(*H).StatusCode, 404);
  EXPECT_EQ(static_cast<HttpException&>(*H).ServerMessage, "no such page");
  EXPECT_EQ(H->Message(), "Not Found");

  auto W = CloneFromThread([] { throw WebSocketException("bad frame", csInvalidPayloadData); });
  ASSERT_EQ(W->ClassName(), "WebSocketException");
  EXPECT_EQ(static_cast<WebSocketException&>(*W).CloseStatus, csInvalidPayloadData);
  EXPECT_EQ(W->Message(), "bad frame");

  struct TCase {
    const char* Class;
    std::function<void()> Raise;
  };
  const TCase Plain[] = {
      {"HubException", [] { throw HubException("hub said no"); }},
      {"ArgumentException", [] { throw ArgumentException("hub said no"); }},
      {"InvalidDataException", [] { throw InvalidDataException("hub said no"); }},
      {"InvalidOperationException", [] { throw InvalidOperationException("hub said no"); }},
      {"JSONException", [] { throw JSONException("hub said no"); }},
      {"OperationCanceledException", [] { throw OperationCanceledException("hub said no"); }},
      {"EScError", [] { throw EScError("hub said no", seBrokenKey); }},
  };
  for (const TCase& T : Plain) {
    auto C = CloneFromThread(T.Raise);
    ASSERT_TRUE(C) << T.Class;
    EXPECT_EQ(C->ClassName(), T.Class);
    EXPECT_EQ(C->Message(), "hub said no") << T.Class;
  }
  // A class outside the list is copied as the base class.
  EXPECT_EQ(CloneFromThread([] { throw EConvertError("x"); })->ClassName(), "Exception");
}

}  // namespace
