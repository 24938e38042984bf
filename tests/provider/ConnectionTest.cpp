// The provider connection: construction, the internal command and record
// set cache, the error and fail-over loop, Assign, ExtractNextItem; and the
// transaction base.
#include <gtest/gtest.h>

#include "TestProvider.h"
#include "provider/CRVio.h"

namespace axtest {

TProviderLog& Log() {
  static TProviderLog L;
  return L;
}

namespace {

using Events = std::vector<std::string>;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().Clear();
    TTestCommand::OnExecute = nullptr;
  }
  void TearDown() override { TTestCommand::OnExecute = nullptr; }
};

TEST_F(ConnectionTest, ConstructionMakesTheTransactionAndOptions) {
  auto Conn = NewConnection();
  TCRTransaction* T = Conn->GetInternalTransaction();
  ASSERT_NE(T, nullptr);
  EXPECT_TRUE(T->Is<TTestTransaction>());
  ASSERT_EQ(T->GetConnections().Count(), 1);
  EXPECT_EQ(T->GetConnections()[0], Conn.get());
  EXPECT_FALSE(Conn->Connected);
  EXPECT_TRUE(Conn->NativeConnection);
  EXPECT_TRUE(Conn->Reusable);
  EXPECT_FALSE(Conn->AutoCommit);
  EXPECT_EQ(Conn->TimeKind, tkLocal);
  ASSERT_NE(Conn->GetSSLOptions(), nullptr);
  ASSERT_NE(Conn->GetProxyOptions(), nullptr);
  EXPECT_TRUE(Conn->GetProxyOptions()->ResolveDNS);
}

TEST_F(ConnectionTest, BaseConnectStampsTheTimeAndReusable) {
  auto Conn = NewConnection();
  Conn->Reusable = false;
  Conn->SetConnected(true);
  EXPECT_TRUE(Conn->GetConnected());
  EXPECT_TRUE(Conn->Reusable);
  Conn->SetConnected(false);
  EXPECT_FALSE(Conn->GetConnected());
}

TEST_F(ConnectionTest, TheDialectComesFromTheCommandClass) {
  auto Conn = NewConnection();
  TSQLInfo* Info = Conn->GetSQLInfo();
  ASSERT_NE(Info, nullptr);
  EXPECT_EQ(Info->ClassName(), "TSQLInfo");
  EXPECT_STREQ(Info->ParserClass.ClassName(), "TSQLParser");
  EXPECT_EQ(Conn->GetSQLInfo(), Info);
  // A command on the connection uses the connection's dialect.
  auto Cmd = Conn->GetInternalCommand();
  EXPECT_EQ(Cmd->GetSQLInfo(), Info);
}

TEST_F(ConnectionTest, TheSharedDialectHasNoLexer) {
  ASSERT_NE(SharedSQLInfo(), nullptr);
  EXPECT_FALSE(SharedSQLInfo()->ParserClass);
  TCRTablesInfo Tables;
  EXPECT_THROW(SharedSQLInfo()->ParseTablesInfo("SELECT * FROM t", Tables), EAssertionFailed);
  EXPECT_EQ(SharedSQLInfo()->Quote("a b"), "\"a b\"");
}

TEST_F(ConnectionTest, ExecSQLReusesTheCachedCommand) {
  auto Conn = NewConnection();
  std::vector<TCRCommand*> Seen;
  TTestCommand::OnExecute = [&](TTestCommand* C) { Seen.push_back(C); };
  Conn->ExecSQL("UPDATE t SET a = 1");
  Conn->ExecSQL("UPDATE t SET a = 2");
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Seen[0], Seen[1]);
  EXPECT_EQ(Log().LiveCommands, 1);
  EXPECT_EQ(Log().Events, (Events{"exec UPDATE t SET a = 1", "exec UPDATE t SET a = 2"}));
}

TEST_F(ConnectionTest, NestedExecSQLGetsItsOwnCommandAndOneStaysCached) {
  auto Conn = NewConnection();
  std::vector<TCRCommand*> Seen;
  TTestCommand::OnExecute = [&](TTestCommand* C) {
    Seen.push_back(C);
    if (Seen.size() == 1) Conn->ExecSQL("INNER");
  };
  Conn->ExecSQL("OUTER");
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_NE(Seen[0], Seen[1]);
  // The inner command went back to the cache; the outer one was then freed.
  EXPECT_EQ(Log().LiveCommands, 1);
  EXPECT_EQ(Log().Events, (Events{"exec INNER", "exec OUTER"}));
  TTestCommand::OnExecute = nullptr;
  auto Cmd = Conn->GetInternalCommand();
  EXPECT_EQ(Cmd.get(), Seen[1]);
  EXPECT_EQ(Cmd->GetConnection(), Conn.get());
}

TEST_F(ConnectionTest, AFailingExecSQLGivesTheCommandBack) {
  auto Conn = NewConnection();
  TCRCommand* Failed = nullptr;
  TTestCommand::OnExecute = [&](TTestCommand* C) { Failed = C; };
  EXPECT_THROW(Conn->ExecSQL("FAIL"), Exception);
  TTestCommand::OnExecute = nullptr;
  auto Cmd = Conn->GetInternalCommand();
  EXPECT_EQ(Cmd.get(), Failed);
  Conn->ReleaseInternalCommand(Cmd);
  EXPECT_EQ(Cmd, nullptr);
}

TEST_F(ConnectionTest, InternalCommandsCarryTheComponent) {
  auto Conn = NewConnection();
  TObject Owner;
  Conn->Component = &Owner;
  auto Cmd = Conn->GetInternalCommand();
  EXPECT_EQ(Cmd->Component, &Owner);
}

TEST_F(ConnectionTest, InternalRecordSetsArePreparedAndCached) {
  auto Conn = NewConnection();
  auto Rs = Conn->GetInternalRecordSet();
  EXPECT_FALSE(Rs->FlatBuffers);
  EXPECT_TRUE(Rs->LongStrings);
  EXPECT_TRUE(Rs->FetchAll);
  EXPECT_EQ(Rs->GetConnection(), Conn.get());
  TCRRecordSet* Raw = Rs.get();
  Conn->ReleaseInternalRecordSet(Rs);
  EXPECT_EQ(Rs, nullptr);
  EXPECT_EQ(Conn->GetInternalRecordSet().get(), Raw);
}

TEST_F(ConnectionTest, OpenRecordSetWithoutRowsReturnsNullAndCachesTheRecordSet) {
  auto Conn = NewConnection();
  auto Rs = Conn->OpenRecordSet("SELECT * FROM empty");
  EXPECT_EQ(Rs, nullptr);
  EXPECT_EQ(Log().Events, (Events{"open SELECT * FROM empty", "close"}));
  auto Cached = Conn->GetInternalRecordSet();
  EXPECT_FALSE(Cached->Active);
}

// --- HandleError -----------------------------------------------------------

struct THandlerScript {
  std::vector<int32_t> Attempts;       // ReconnectAttempt of each call
  std::vector<bool> ReconnectOnEntry;  // Reconnect flag on entry
  std::function<void(int32_t Call, bool& Reconnect, bool& Reexecute, TConnLostCause& Cause)>
      Decide;
  void Handle(Exception&, bool&, bool& Reconnect, bool& Reexecute, int32_t Attempt,
              TConnLostCause& Cause) {
    Attempts.push_back(Attempt);
    ReconnectOnEntry.push_back(Reconnect);
    if (Decide) Decide(int32_t(Attempts.size()) - 1, Reconnect, Reexecute, Cause);
  }
};

TEST_F(ConnectionTest, HandleErrorWithoutHandlerDoesNothing) {
  auto Conn = NewConnection();
  Exception E("lost");
  bool Fail = true;
  Conn->HandleError(E, Fail);
  EXPECT_TRUE(Fail);
  EXPECT_TRUE(Log().Events.empty());
}

TEST_F(ConnectionTest, HandleErrorReconnectsOnceAroundTheFailoverFlag) {
  auto Conn = NewConnection();
  Conn->Connect("");
  Log().Clear();
  THandlerScript S;
  S.Decide = [](int32_t Call, bool& Reconnect, bool&, TConnLostCause&) {
    if (Call == 0) Reconnect = true;
  };
  Conn->OnError = TErrorProc(&S, &THandlerScript::Handle);
  int32_t Successes = 0;
  Conn->OnReconnectSuccess = TNotifyProc([&] { ++Successes; });
  Exception E("lost");
  bool Fail = true;
  Conn->HandleError(E, Fail);
  EXPECT_EQ(Log().Events, (Events{"failover 1", "disconnect", "failover 0", "connect"}));
  EXPECT_EQ(S.Attempts, (std::vector<int32_t>{0}));
  EXPECT_EQ(Successes, 1);
  EXPECT_TRUE(Conn->Reconnected);
  EXPECT_TRUE(Conn->Connected);
  EXPECT_FALSE(Conn->InProcessError);
}

TEST_F(ConnectionTest, HandleErrorRaisesFailOverWithTheHandlersCause) {
  auto Conn = NewConnection();
  THandlerScript S;
  S.Decide = [](int32_t, bool& Reconnect, bool& Reexecute, TConnLostCause& Cause) {
    Reconnect = true;
    Reexecute = true;
    Cause = clOpen;
  };
  Conn->OnError = TErrorProc(&S, &THandlerScript::Handle);
  Exception E("lost");
  bool Fail = true;
  try {
    Conn->HandleError(E, Fail);
    FAIL() << "no EFailOver";
  } catch (const EFailOver& F) {
    EXPECT_EQ(F.ConnLostCause, clOpen);
    EXPECT_EQ(F.Message(), std::string(1, '\0'));
  }
  EXPECT_FALSE(Conn->InProcessError);
}

TEST_F(ConnectionTest, HandleErrorRetriesAFailedConnectUntilTheHandlerGivesUp) {
  auto Conn = NewConnection();
  Conn->FailConnects = 2;
  THandlerScript S;
  S.Decide = [](int32_t Call, bool& Reconnect, bool&, TConnLostCause&) {
    Reconnect = Call < 2;  // first call asks, second keeps the preset, third stops
  };
  Conn->OnError = TErrorProc(&S, &THandlerScript::Handle);
  int32_t GaveUp = 0;
  bool ConnectedDuringCallback = false;
  Conn->OnReconnectError = TNotifyProc([&] {
    ++GaveUp;
    ConnectedDuringCallback = Conn->Connected;
  });
  Exception E("lost");
  bool Fail = true;
  Conn->HandleError(E, Fail);
  EXPECT_EQ(S.Attempts, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(S.ReconnectOnEntry, (std::vector<bool>{false, true, true}));
  // One disconnect before the first attempt only, then two failed connects.
  EXPECT_EQ(Log().Events,
            (Events{"failover 1", "disconnect", "failover 0", "connect", "connect"}));
  EXPECT_EQ(GaveUp, 1);
  EXPECT_TRUE(ConnectedDuringCallback);
  EXPECT_FALSE(Conn->Connected);
  EXPECT_FALSE(Conn->Reconnected);
}

TEST_F(ConnectionTest, HandleErrorInsideTheHandlerReturnsAtOnce) {
  auto Conn = NewConnection();
  int32_t Calls = 0;
  Conn->OnError = TErrorProc(
      [&](Exception& E, bool& Fail, bool&, bool&, int32_t, TConnLostCause&) {
        ++Calls;
        Conn->HandleError(E, Fail);
      },
      &Calls);
  Exception E("lost");
  bool Fail = true;
  Conn->HandleError(E, Fail);
  EXPECT_EQ(Calls, 1);
}

TEST_F(ConnectionTest, AnExceptionOfTheHandlerPassesOnAndClearsTheGuard) {
  auto Conn = NewConnection();
  Conn->OnError = TErrorProc([](Exception&, bool&, bool&, bool&, int32_t, TConnLostCause&) {
    throw Exception("handler failed");
  });
  Exception E("lost");
  bool Fail = true;
  EXPECT_THROW(Conn->HandleError(E, Fail), Exception);
  EXPECT_FALSE(Conn->InProcessError);
}

// --- Assign ----------------------------------------------------------------

TEST_F(ConnectionTest, AssignCopiesLoginAndOptionsButNotSessionSettings) {
  auto A = NewConnection();
  auto B = NewConnection();
  A->SetProp(pcUsername, "u");
  A->SetProp(pcPassword, "p");
  A->SetProp(pcServer, "s");
  A->SetProp(pcEnableBCD, true);
  A->SetProp(pcConnAssignedFlag, false);
  A->SetProp(pcTimeKind, int32_t(tkUTC));
  A->SetProp(pcAutoCommit, true);
  A->SetProp(pcIsolationLevel, int32_t(ilIsolated));
  A->SetProp(pcProxyHostname, "proxy");
  A->SetProp(pcSSLCipher, "c");
  A->SetProp(pcSSHPort, int32_t(2222));
  A->SetProp(pcHttpToken, "tok");
  B->Assign(*A);
  Variant V;
  for (auto [Code, Expected] : std::vector<std::pair<int32_t, Variant>>{
           {pcUsername, "u"}, {pcPassword, "p"}, {pcServer, "s"}, {pcConnAssignedFlag, false},
           {pcTimeKind, int32_t(tkUTC)}, {pcProxyHostname, "proxy"}, {pcSSLCipher, "c"},
           {pcSSHPort, int32_t(2222)}, {pcHttpToken, "tok"},
           {pcAutoCommit, false}, {pcIsolationLevel, int32_t(ilReadCommitted)}}) {
    B->GetProp(Code, V);
    EXPECT_TRUE(V == Expected) << Code << ": " << VarToStr(V);
  }
  EXPECT_TRUE(B->EnableBCD);
}

TEST_F(ConnectionTest, AbstractOperationsRaise) {
  TCRConnection Base;
  EXPECT_THROW(Base.GetCommandClass(), EAbstractError);
  EXPECT_THROW(Base.Ping(), EAbstractError);
  EXPECT_THROW(Base.IsValid(), EAbstractError);
  try {
    Base.RaiseNotSupported(1, 2);
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Operation is not supported by the database");
  }
}

// --- ExtractNextItem ---------------------------------------------------------

TEST(ExtractNextItemTest, WalksSemicolonSeparatedItems) {
  const std::string Text = "  id ;\tname\r\n;  code  ";
  std::vector<std::string> Items;
  int32_t Pos = 1;
  while (Pos <= int32_t(Text.size())) {
    std::string Item;
    ExtractNextItem(Item, Text, Pos);
    Items.push_back(Item);
  }
  EXPECT_EQ(Items, (std::vector<std::string>{"id", "name", "code"}));
  EXPECT_EQ(Pos, int32_t(Text.size()) + 1);

  struct TCase {
    std::string Text;
    int32_t Pos;
    std::string Item;
    int32_t NextPos;
  };
  for (const TCase& C : std::vector<TCase>{{"", 1, "", 1},
                                          {"a;b", 1, "a", 3},
                                          {"a;b", 3, "b", 4},
                                          {";", 1, "", 2},
                                          {"a;", 3, "", 3},
                                          {"abc", 99, "", 4}}) {
    std::string Item = "x";
    int32_t P = C.Pos;
    ExtractNextItem(Item, C.Text, P);
    EXPECT_EQ(Item, C.Item) << C.Text << " @" << C.Pos;
    EXPECT_EQ(P, C.NextPos) << C.Text << " @" << C.Pos;
  }
}

// --- Transactions ------------------------------------------------------------

TEST(TransactionTest, ConnectionListHoldsEachConnectionOnce) {
  auto T = New<TTestTransaction>();
  auto A = NewConnection();
  auto B = NewConnection();
  TCRConnection* CA = A.get();
  TCRConnection* CB = B.get();
  EXPECT_TRUE(T->AddConnection(CA));
  EXPECT_FALSE(T->AddConnection(CA));
  EXPECT_EQ(T->GetConnections().Count(), 1);
  EXPECT_FALSE(T->RemoveConnection(CB));
  EXPECT_TRUE(T->RemoveConnection(CA));
  EXPECT_EQ(T->GetConnections().Count(), 0);
}

TEST(TransactionTest, AssignConnectTakesOverOnlyAnActiveTransaction) {
  auto Source = New<TTestTransaction>();
  auto T = New<TTestTransaction>();
  T->AssignConnect(*Source);
  EXPECT_FALSE(T->GetActive());
  EXPECT_TRUE(T->NativeTransaction);
  Source->StartTransaction();
  T->AssignConnect(*Source);
  EXPECT_TRUE(T->GetActive());
  EXPECT_FALSE(T->NativeTransaction);
  T->Reset();
  EXPECT_FALSE(T->GetActive());
}

TEST(TransactionTest, ChecksAndBaseOperationsRaiseTheirMessages) {
  TCRTransaction T;
  struct TCase {
    std::function<void()> Fn;
    std::string Message;
  };
  const TCase Cases[] = {
      {[&] { T.CheckActive(); }, "Can't perform operation on inactive transaction"},
      {[&] { T.StartTransaction(); },
       "The TCRTransaction.StartTransaction procedure must be overriden"},
      {[&] { T.Commit(); }, "The TCRTransaction.Commit procedure must be overriden"},
      {[&] { T.Rollback(); }, "The TCRTransaction.Rollback procedure must be overriden"},
      {[&] { T.Savepoint("s"); }, "Operation is not supported by the database"},
      {[&] { T.ReleaseSavepoint("s"); }, "Operation is not supported by the database"},
      {[&] { T.RollbackToSavepoint("s"); }, "Operation is not supported by the database"},
  };
  for (const auto& C : Cases) {
    try {
      C.Fn();
      ADD_FAILURE() << "no exception for " << C.Message;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
  }
  EXPECT_NO_THROW(T.CheckInactive());
  T.Active = true;
  EXPECT_NO_THROW(T.CheckActive());
  try {
    T.CheckInactive();
    ADD_FAILURE();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Can't perform operation on active transaction");
  }
}

}  // namespace
}  // namespace axtest
