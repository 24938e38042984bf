// The Access provider classes: Direct mode only, the options it refuses, the
// properties it keeps, the classes it hands out, and a connect that reaches
// a sample file through the Jet connection inside.
#include <gtest/gtest.h>

#include <string>

#include "access/AccessClasses.h"
#include "access/AccessParser.h"
#include "access/JetVirtualMetaData.h"
#include "common/Samples.h"
#include "common/TestTools.h"

using namespace ax;
using testtools::MessageOf;

namespace {

std::unique_ptr<TAccessConnection> Direct() {
  auto C = New<TAccessConnection>();
  C->SetProp(pcAccessDirect, true);
  return C;
}

}  // namespace

TEST(AccessConnection, OnlyTheDirectModeExists) {
  auto C = New<TAccessConnection>();
  EXPECT_FALSE(C->GetDirect());
  EXPECT_STREQ(C->GetTransactionClass().ClassName(), "TAccessTransaction");
  EXPECT_EQ(C->GetInternalTransaction()->ClassName(), "TAccessTransaction");
  for (auto Ask : {+[](TAccessConnection& X) { X.GetCommandClass(); },
                   +[](TAccessConnection& X) { X.GetRecordSetClass(); },
                   +[](TAccessConnection& X) { X.GetMetaDataClass(); },
                   +[](TAccessConnection& X) { X.GetLoaderClass(); },
                   +[](TAccessConnection& X) { X.GetServerVersion(); },
                   +[](TAccessConnection& X) { X.SetProp(pcAccessDirect, false); }})
    EXPECT_EQ(MessageOf<Exception>([&] { Ask(*C); }), "Non-Direct Mode is not supported");
  Variant V;
  ASSERT_TRUE(C->GetProp(26, V));
  EXPECT_EQ(V.AsInteger(), 255);
  // Switching Direct on replaces the internal transaction at that moment.
  C->SetProp(pcAccessDirect, true);
  EXPECT_STREQ(C->GetTransactionClass().ClassName(), "TJetVirtualTransaction");
  EXPECT_EQ(C->GetInternalTransaction()->ClassName(), "TJetVirtualTransaction");
  EXPECT_EQ(C->GetServerVersion(), "Direct connection");
  EXPECT_EQ(C->GetClientVersion(), "Direct connection");
  EXPECT_STREQ(C->GetCommandClass().ClassName(), "TJetVirtualCommand");
  EXPECT_STREQ(C->GetRecordSetClass().ClassName(), "TJetVirtualRecordSet");
  EXPECT_STREQ(C->GetMetaDataClass().ClassName(), "TJetVirtualMetaData");
  ASSERT_TRUE(C->GetProp(26, V));
  EXPECT_EQ(V.AsInteger(), 255);
  EXPECT_EQ(MessageOf<Exception>([&] { C->SetProp(pcAccessDirect, false); }),
            "Non-Direct Mode is not supported");
}

TEST(AccessConnection, RefusedOptions) {
  const struct {
    bool Direct;
    int32_t Prop;
    Variant Value;
    const char* Name;
  } Cases[] = {
      {true, pcAccessForceCreateDatabase, Variant(true), "ForceCreateDatabase"},
      {true, pcAccessExtendedAnsiSQL, Variant(true), "ExtendedAnsiSQL"},
      {true, pcAccessSystemDatabase, Variant(std::string("system.mdw")), "SystemDatabase"},
      {true, pcAccessDriverVersion, Variant(int32_t(dvAccdb)), "DriverVersion"},
      {false, pcReadOnly, Variant(true), "ReadOnly"},
      {false, pcAccessCharset, Variant(int32_t(acCP1252)), "Charset"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    auto C = K.Direct ? Direct() : New<TAccessConnection>();
    // An existing file does not matter: the option is refused first.
    C->SetProp(pcDatabase, (testdata::SamplesDir() / "V2003" / "testV2003.mdb").string());
    C->SetProp(K.Prop, K.Value);
    EXPECT_EQ(MessageOf<Exception>([&] { C->Connect(""); }),
              std::string("The ") + K.Name + " option is not supported");
    EXPECT_FALSE(C->GetConnected());
  }
  auto C = New<TAccessConnection>();
  C->SetProp(pcAccessForceCreateDatabase, true);
  EXPECT_EQ(MessageOf<Exception>([&] { C->Connect(""); }), "Feature is not supported");
}

TEST(AccessConnection, ConnectReachesTheFileThroughTheJetConnection) {
  ACCESS_REQUIRE_SAMPLES();
  auto C = Direct();
  C->SetProp(pcDatabase, (testdata::SamplesDir() / "V2003" / "testV2003.mdb").string());
  C->SetProp(pcReadOnly, true);
  C->SetProp(pcAccessCacheSize, int32_t(100));
  C->SetProp(pcAccessPartialIndex, int32_t(apSmallest));
  C->Connect("");
  ASSERT_TRUE(C->GetConnected());
  TJetVirtualConnection* Jet = C->GetConnector()->GetConnection();
  ASSERT_NE(Jet, nullptr);
  EXPECT_TRUE(Jet->GetConnected());
  // The settings reached the Jet connection.
  Variant V;
  ASSERT_TRUE(Jet->GetProp(pcAccessCacheSize, V));
  EXPECT_EQ(V.AsInteger(), 100);
  ASSERT_TRUE(Jet->GetProp(pcAccessPartialIndex, V));
  EXPECT_EQ(V.AsInteger(), int32_t(apSmallest));
  ASSERT_TRUE(Jet->GetProp(pcReadOnly, V));
  EXPECT_TRUE(V.AsBoolean());
  Jet->ExecSQL("SELECT count(*) FROM Table1");
  // The last generated auto-number comes from the Jet connection.
  EXPECT_TRUE(C->GetProp(35, V));
  // Disconnecting keeps the connector and its Jet connection for a later connect.
  C->Disconnect();
  EXPECT_FALSE(C->GetConnected());
  EXPECT_FALSE(Jet->GetConnected());
  EXPECT_EQ(C->GetConnector()->GetConnection(), Jet);
  C->Connect("");
  EXPECT_TRUE(Jet->GetConnected());
}

TEST(AccessConnection, ConnectorPropertiesAndDialect) {
  auto C = Direct();
  TCustomJetConnector* K = C->GetConnector();
  EXPECT_EQ(MessageOf<Exception>([&] { K->SetProp(9999, Variant(1)); }), "Unknown prop 9999");
  Variant V;
  EXPECT_THROW(K->GetProp(24, V), EAssertionFailed);
  // The dialect: backquotes, and a leading digit needs them.
  TAccessSQLInfo Info(AccessParserClass());
  EXPECT_TRUE(Info.QuotesNeeded("2ndQuarter"));
  EXPECT_FALSE(Info.QuotesNeeded("Quarter2"));
  std::string Q;
  Info.QuoteWith(Q, "Order Details", Info.LeftQuote(), Info.RightQuote());
  EXPECT_EQ(Q, "`Order Details`");
  auto Cmd = New<TAccessCommand>();
  EXPECT_STREQ(Cmd->GetParserClass().ClassName(), "TAccessParser");
  EXPECT_STREQ(Cmd->GetParamDescClass().ClassName(), "TAccessParamDesc");
  EXPECT_STREQ(Cmd->GetMapRulesClass().ClassName(), "TAccessMapRules");
  // The record set's command is never made: the Jet record set does the work.
  EXPECT_THROW(New<TAccessRecordSet>(), EAssertionFailed);
}
