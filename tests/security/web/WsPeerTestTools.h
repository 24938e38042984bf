// The python3-websockets peer (tests/security/web/ws_peer.py) the WebSocket
// and SignalR tests talk to: started once per test suite on a free port.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Samples.h"
#include "security/base/NetPeer.h"

namespace webtest {

class TWsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string Script = (testdata::RepoRoot() / "tests" / "security" / "web" / "ws_peer.py").string();
    Server = nettest::StartOnFreePort(
                 [&](int At) {
                   return std::vector<std::string>{nettest::FindProgram("python3"), Script, std::to_string(At)};
                 },
                 Port)
                 .release();
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  void SetUp() override {
    if (!Server->Ready()) GTEST_SKIP() << "python3-websockets did not start (tools/setup.sh)";
  }
  static std::string Url(const std::string& Path) { return "ws://127.0.0.1:" + std::to_string(Port) + Path; }
  inline static nettest::ProxyProcess* Server = nullptr;
  inline static int Port = 0;
};

}  // namespace webtest
