// The property protocol: which class answers which code in which direction,
// the internal error for the others, defaults, conversions and side effects.
#include <gtest/gtest.h>

#include "common/TestTools.h"
#include "TestProvider.h"
#include "rtl/SysUtils.h"

namespace axtest {
namespace {

// Builds the exact text a class raises for a code it does not handle: the base class method name,
// a CRLF break and the code in decimal. For example, "TCRCommand.GetProp" with code 99 gives
// "Internal error in TCRCommand.GetProp.\r\nInvalid Prop: 99".
std::string InternalError(const std::string& Method, int32_t Prop) {
  return "Internal error in " + Method + ".\r\nInvalid Prop: " + std::to_string(Prop);
}

using testtools::MessageOf;

// Every listed code must be refused by all four classes in both directions. The message names the
// base class ("TCRConnection", not the test subclass), so the refusal comes from the base handler.
TEST(PropTest, UnhandledCodesRaiseTheInternalErrorOfEachClass) {
  auto Conn = NewConnection();
  auto Cmd = New<TTestCommand>();
  auto Rs = New<TTestRecordSet>();
  auto Trans = New<TTestTransaction>();
  // The list mixes codes no class answers with the boundary values 0, -1, 102 and 1002.
  for (int32_t Code : {6, 8, 13, 18, 36, 43, 44, 45, 46, 48, 83, 88, 99, 100, 0, -1, 102, 1002}) {
    // A fresh Variant for each code, so a read never sees a value left by an earlier code. Each
    // write passes the 32-bit integer 1.
    Variant V;
    EXPECT_EQ(MessageOf([&] { Conn->SetProp(Code, int32_t(1)); }),
              InternalError("TCRConnection.SetProp", Code));
    EXPECT_EQ(MessageOf([&] { Conn->GetProp(Code, V); }),
              InternalError("TCRConnection.GetProp", Code));
    EXPECT_EQ(MessageOf([&] { Cmd->SetProp(Code, int32_t(1)); }),
              InternalError("TCRCommand.SetProp", Code));
    EXPECT_EQ(MessageOf([&] { Cmd->GetProp(Code, V); }),
              InternalError("TCRCommand.GetProp", Code));
    EXPECT_EQ(MessageOf([&] { Rs->SetProp(Code, int32_t(1)); }),
              InternalError("TCRRecordSet.SetProp", Code));
    EXPECT_EQ(MessageOf([&] { Rs->GetProp(Code, V); }),
              InternalError("TCRRecordSet.GetProp", Code));
    EXPECT_EQ(MessageOf([&] { Trans->SetProp(Code, int32_t(1)); }),
              InternalError("TCRTransaction.SetProp", Code));
    EXPECT_EQ(MessageOf([&] { Trans->GetProp(Code, V); }),
              InternalError("TCRTransaction.GetProp", Code));
  }
}

// One direction only: the codes each class accepts in one direction and
// refuses in the other.
TEST(PropTest, OneDirectionCodesRefuseTheOtherDirection) {
  auto Conn = NewConnection();
  auto Cmd = New<TTestCommand>();
  auto Rs = New<TTestRecordSet>();
  Variant V;
  // Connection codes that can be written but not read: SetProp must not throw, while GetProp
  // raises the internal error.
  for (int32_t Code : {16, 19, 24, 25, 27, 28, 34}) {
    EXPECT_NO_THROW(Conn->SetProp(Code, int32_t(1))) << Code;
    EXPECT_EQ(MessageOf([&] { Conn->GetProp(Code, V); }),
              InternalError("TCRConnection.GetProp", Code));
  }
  // The reverse for the connection: 26 and 35 refuse writes but read back integer 0.
  for (int32_t Code : {26, 35}) {
    EXPECT_EQ(MessageOf([&] { Conn->SetProp(Code, int32_t(1)); }),
              InternalError("TCRConnection.SetProp", Code));
    // Not wrapped in MessageOf, so any exception here fails the test directly.
    Conn->GetProp(Code, V);
    EXPECT_EQ(V.AsInteger(), 0);
  }
  // Command codes that accept a write and refuse a read.
  for (int32_t Code : {5, 27, 28, 96, 97}) {
    EXPECT_NO_THROW(Cmd->SetProp(Code, int32_t(1))) << Code;
    EXPECT_EQ(MessageOf([&] { Cmd->GetProp(Code, V); }),
              InternalError("TCRCommand.GetProp", Code));
  }
  // Command codes that refuse a boolean write; they are not checked for reading here.
  for (int32_t Code : {32, 40}) {
    EXPECT_EQ(MessageOf([&] { Cmd->SetProp(Code, true); }),
              InternalError("TCRCommand.SetProp", Code));
  }
  // Record-set codes that accept a write and refuse a read. Codes 17, 42, 87 and 89 are written
  // with an empty-string Variant and the rest with integer 1, and every write must succeed.
  for (int32_t Code : {10, 11, 14, 15, 17, 33, 41, 42, 87, 89, 90}) {
    EXPECT_NO_THROW(Rs->SetProp(Code, Code == 17 || Code == 42 || Code == 87 || Code == 89
                                          ? Variant("") : Variant(int32_t(1))))
        << Code;
    EXPECT_EQ(MessageOf([&] { Rs->GetProp(Code, V); }),
              InternalError("TCRRecordSet.GetProp", Code));
  }
}

// One row of the connection table. Default is what a fresh connection reads, and its Variant type
// is also the type the read must have. Written is the value set and then read back.
struct TConnCase {
  int32_t Code;
  Variant Default;
  Variant Written;
};

TEST(PropTest, ConnectionCodesStartAtTheirDefaultsAndReadBackWhatWasWritten) {
  // Text codes start empty and ports start at 0. Flags start false except pcConnAssignedFlag and
  // pcProxyResolveDNS, which start true. Each Written value differs from its Default, so a
  // read-back that ignores the write fails.
  const TConnCase Cases[] = {
      {pcUsername, "", "scott"},
      {pcPassword, "", "tiger"},
      {pcServer, "", "host"},
      {pcAutoCommit, false, true},
      {pcIsolationLevel, int32_t(ilReadCommitted), int32_t(ilSnapshot)},
      {pcConnAssignedFlag, true, false},
      {pcHttpEnabled, false, true},
      {pcHttpUrl, "", "http://proxy/"},
      {pcHttpUsername, "", "u"},
      {pcHttpPassword, "", "p"},
      {pcHttpToken, "", "t"},
      {pcHttpAuthenticationType, int32_t(atBasic), int32_t(atBearerToken)},
      {pcHttpTrustServerCertificate, false, true},
      {pcProxyHostname, "", "px"},
      {pcProxyPort, int32_t(0), int32_t(1080)},
      {pcProxyUsername, "", "pu"},
      {pcProxyPassword, "", "pp"},
      {pcProxySocksVersion, int32_t(svNoSocks), int32_t(svSocks5)},
      {pcProxyResolveDNS, true, false},
      {pcProxyUseSystemSettings, false, true},
      {pcSSLEnabled, false, true},
      {pcSSLCA, "", "ca.pem"},
      {pcSSLCert, "", "cert.pem"},
      {pcSSLKey, "", "key.pem"},
      {pcSSLCipher, "", "AES"},
      {pcSSLIgnoreServerCertificateValidity, false, true},
      {pcSSLIgnoreServerCertificateConstraints, false, true},
      {pcSSLTrustServerCertificate, false, true},
      {pcSSLIgnoreServerCertificateInsecurity, false, true},
      {pcSSLKeyPassword, "", "kp"},
      {pcSSHEnabled, false, true},
      {pcSSHHostname, "", "ssh"},
      {pcSSHPort, int32_t(0), int32_t(22)},
      {pcSSHUsername, "", "su"},
      {pcSSHPassword, "", "sp"},
      {pcSSHClientKey, "", "ck"},
      {pcSSHServerKey, "", "sk"},
      {pcSSHPath, "", "/p"},
      {pcSSHClientKeyPassword, "", "ckp"},
      {pcTimeKind, int32_t(tkLocal), int32_t(tkUTC)},
  };
  // A single connection serves all rows, so every code is read at its default before it is
  // written.
  auto Conn = NewConnection();
  for (const auto& C : Cases) {
    Variant V;
    // GetProp returns true for a handled code; ASSERT stops at the first code that is not
    // answered.
    ASSERT_TRUE(Conn->GetProp(C.Code, V));
    // The Variant type is compared apart from the value, so a read must match the type of the
    // default as well as the value.
    EXPECT_EQ(V.VarType(), C.Default.VarType()) << C.Code;
    EXPECT_TRUE(V == C.Default) << C.Code << ": " << VarToStr(V);
    // SetProp must also report success for every code in the table.
    ASSERT_TRUE(Conn->SetProp(C.Code, C.Written));
    Conn->GetProp(C.Code, V);
    EXPECT_TRUE(V == C.Written) << C.Code << ": " << VarToStr(V);
  }
  // The options objects carry what the codes wrote.
  EXPECT_EQ(Conn->GetProxyOptions()->Port, 1080);
  // Checks that the code writes reached the options objects: proxy port 1080, SSH path "/p" and
  // HTTP authentication type.
  EXPECT_EQ(Conn->GetSSHOptions()->Path, "/p");
  EXPECT_EQ(Conn->GetHttpOptions()->AuthenticationType, atBearerToken);
}

// pcInFailover accepts a write of 1 without error, yet reads back as integer 0.
TEST(PropTest, ConnectionInFailoverAcceptsWritesAndReadsZero) {
  auto Conn = NewConnection();
  Conn->SetProp(pcInFailover, int32_t(1));
  Variant V;
  Conn->GetProp(pcInFailover, V);
  EXPECT_EQ(V.VarType(), varInteger);
  EXPECT_EQ(V.AsInteger(), 0);
}

// Text converts by the Variant rules: "8080" becomes port 8080 and "True" becomes the boolean
// true. "eighty" raises EConvertError and Null raises EVariantTypeCastError, and in both cases the
// earlier value (8080, true) stays in the field.
TEST(PropTest, ValuesConvertByTheVariantRulesAndBadOnesLeaveTheFieldAlone) {
  auto Conn = NewConnection();
  Conn->SetProp(pcProxyPort, "8080");
  EXPECT_EQ(Conn->GetProxyOptions()->Port, 8080);
  Conn->SetProp(pcAutoCommit, "True");
  EXPECT_TRUE(Conn->AutoCommit);
  EXPECT_THROW(Conn->SetProp(pcProxyPort, "eighty"), EConvertError);
  EXPECT_EQ(Conn->GetProxyOptions()->Port, 8080);
  EXPECT_THROW(Conn->SetProp(pcAutoCommit, Variant::Null()), EVariantTypeCastError);
  EXPECT_TRUE(Conn->AutoCommit);
}

// Ordinals outside their enumeration raise ERangeError on the connection, the record set and the
// transaction. After the refusals, IsolationLevel still holds its default ilReadCommitted.
// ilCustom and stBinary are in range and are stored.
TEST(PropTest, EnumerationOrdinalsOutsideTheirTypeAreRefused) {
  auto Conn = NewConnection();
  auto Rs = New<TTestRecordSet>();
  auto Trans = New<TTestTransaction>();
  EXPECT_THROW(Conn->SetProp(pcIsolationLevel, int32_t(6)), ERangeError);
  EXPECT_THROW(Conn->SetProp(pcIsolationLevel, int32_t(-1)), ERangeError);
  EXPECT_THROW(Conn->SetProp(pcTimeKind, int32_t(2)), ERangeError);
  EXPECT_THROW(Conn->SetProp(pcDefaultSortType, int32_t(3)), ERangeError);
  EXPECT_THROW(Conn->SetProp(pcProxySocksVersion, int32_t(256)), ERangeError);
  EXPECT_THROW(Rs->SetProp(pcFieldOrigins, int32_t(4)), ERangeError);
  EXPECT_THROW(Trans->SetProp(pcIsolationLevel, int32_t(99)), ERangeError);
  EXPECT_EQ(Conn->IsolationLevel, ilReadCommitted);
  Conn->SetProp(pcIsolationLevel, int32_t(ilCustom));
  EXPECT_EQ(Conn->IsolationLevel, ilCustom);
  Conn->SetProp(pcDefaultSortType, int32_t(stBinary));
  EXPECT_EQ(Conn->DefaultSortType, stBinary);
}

// pcCommandFixedTwo reads 2 after 7 is written, and pcCommandFixedTrue reads true after false is
// written. Writes to these codes are accepted but change nothing.
TEST(PropTest, CommandConstantsAndStoredOptions) {
  auto Cmd = New<TTestCommand>();
  Variant V;
  Cmd->SetProp(pcCommandFixedTwo, int32_t(7));
  Cmd->GetProp(pcCommandFixedTwo, V);
  EXPECT_EQ(V.AsInteger(), 2);
  Cmd->SetProp(pcCommandFixedTrue, false);
  Cmd->GetProp(pcCommandFixedTrue, V);
  EXPECT_TRUE(V.AsBoolean());
  for (int32_t Code : {pcCommandFixedFalse, pcCommandSecondFixedFalse, pcIgnoredFlag}) {
    Cmd->GetProp(Code, V);
    EXPECT_EQ(V.VarType(), varBoolean);
    EXPECT_FALSE(V.AsBoolean()) << Code;
  }
  // pcIgnoredCount accepts 5 and still reads 0.
  Cmd->SetProp(pcIgnoredCount, int32_t(5));
  Cmd->GetProp(pcIgnoredCount, V);
  EXPECT_EQ(V.AsInteger(), 0);
  // pcRowsProcessed ignores a write of 5. It reads the RowsProcessed field, so assigning 3
  // directly makes it read 3.
  Cmd->SetProp(pcRowsProcessed, int32_t(5));
  Cmd->GetProp(pcRowsProcessed, V);
  EXPECT_EQ(V.AsInteger(), 0);
  Cmd->RowsProcessed = 3;
  Cmd->GetProp(pcRowsProcessed, V);
  EXPECT_EQ(V.AsInteger(), 3);
  // Stored flags: each starts false and reads true after true is written.
  for (int32_t Code : {pcSkipSQLParsing, pcQuoteNames, pcCommandStoredFlag}) {
    Cmd->GetProp(Code, V);
    EXPECT_FALSE(V.AsBoolean()) << Code;
    Cmd->SetProp(Code, true);
    Cmd->GetProp(Code, V);
    EXPECT_TRUE(V.AsBoolean()) << Code;
  }
  // The batch codes write straight into the BatchIters and BatchOffset fields.
  Cmd->SetProp(pcBatchIters, int32_t(4));
  Cmd->SetProp(pcBatchOffset, int32_t(2));
  EXPECT_EQ(Cmd->BatchIters, 4);
  EXPECT_EQ(Cmd->BatchOffset, 2);
}

// One parameter comes from ":a" when the text is set. Params are then cleared by hand, so the
// count shows whether a later switch re-parsed the text.
TEST(PropTest, ParamCheckOnAgainReparsesTheStoredTextOnce) {
  auto Cmd = New<TTestCommand>();
  Cmd->SetSQL("SELECT * FROM t WHERE a = :a");
  ASSERT_EQ(Cmd->GetParams().Count(), 1);
  // Already on: no re-parse.
  Cmd->ClearParams();
  // Writing true while the check is already on leaves the cleared list at 0.
  Cmd->SetProp(pcParamCheck, true);
  EXPECT_EQ(Cmd->GetParams().Count(), 0);
  // Off, then on: the stored text is parsed again.
  Cmd->SetProp(pcParamCheck, false);
  EXPECT_EQ(Cmd->GetParams().Count(), 0);
  // Switching the check from off to on parses the stored text again. That restores parameter "a",
  // and the final SQL carries "?" in place of ":a".
  Cmd->SetProp(pcParamCheck, true);
  ASSERT_EQ(Cmd->GetParams().Count(), 1);
  EXPECT_EQ(Cmd->GetParams()[0]->GetName(), "a");
  EXPECT_EQ(Cmd->GetFinalSQL(), "SELECT * FROM t WHERE a = ?");
}

// FetchAll starts false and reads back true after a write.
TEST(PropTest, RecordSetFetchAllFollowsUniDirectionalAndFetchAllLocked) {
  auto Rs = New<TTestRecordSet>();
  Variant V;
  Rs->GetProp(pcFetchAll, V);
  EXPECT_FALSE(V.AsBoolean());
  Rs->SetProp(pcFetchAll, true);
  Rs->GetProp(pcFetchAll, V);
  EXPECT_TRUE(V.AsBoolean());
  // While UniDirectional is on, FetchAll reads false, even after true is written again.
  Rs->SetProp(pcUniDirectional, true);
  Rs->GetProp(pcFetchAll, V);
  EXPECT_FALSE(V.AsBoolean());
  Rs->SetProp(pcFetchAll, true);
  Rs->GetProp(pcFetchAll, V);
  EXPECT_FALSE(V.AsBoolean());
  // With one-way reading off but FetchAllLocked on, a write of true still leaves FetchAll false.
  Rs->SetProp(pcUniDirectional, false);
  Rs->SetProp(pcFetchAllLocked, true);
  Rs->SetProp(pcFetchAll, true);
  Rs->GetProp(pcFetchAll, V);
  EXPECT_FALSE(V.AsBoolean());
  // Defaults of the stored record-set options.
  EXPECT_TRUE(Rs->LongStrings);
  EXPECT_TRUE(Rs->FlatBuffers);
  Rs->GetProp(pcFieldOrigins, V);
  EXPECT_EQ(V.AsInteger(), int32_t(foNone));
  Rs->SetProp(pcKeyFields, "id;name");
  Rs->GetProp(pcKeyFields, V);
  EXPECT_EQ(V.AsString(), "id;name");
}

// The alerter answers only pcAutoCommit, and only for writing; SetProp returns true for it. Any
// other write raises the internal error naming TCRAlerter.SetProp. Every read listed, pcAutoCommit
// included, raises the must-be-overridden message instead of the internal error.
TEST(PropTest, AlerterAcceptsOnlyAutoCommitAndReadsNothing) {
  TCRAlerter Alerter;
  EXPECT_TRUE(Alerter.SetProp(pcAutoCommit, true));
  EXPECT_EQ(MessageOf([&] { Alerter.SetProp(pcUsername, "x"); }),
            InternalError("TCRAlerter.SetProp", pcUsername));
  Variant V;
  for (int32_t Code : {pcAutoCommit, 0, 101})
    EXPECT_EQ(MessageOf([&] { Alerter.GetProp(Code, V); }),
              "The TCRAlerter.GetProp function must be overriden");
}

// Transaction defaults are ilReadCommitted and false; both codes read back what was written.
TEST(PropTest, TransactionCodes) {
  auto Trans = New<TTestTransaction>();
  Variant V;
  Trans->GetProp(pcIsolationLevel, V);
  EXPECT_EQ(V.AsInteger(), int32_t(ilReadCommitted));
  Trans->GetProp(pcTransactionStoredFlag, V);
  EXPECT_FALSE(V.AsBoolean());
  Trans->SetProp(pcIsolationLevel, int32_t(ilRepeatableRead));
  Trans->SetProp(pcTransactionStoredFlag, true);
  Trans->GetProp(pcIsolationLevel, V);
  EXPECT_EQ(V.AsInteger(), int32_t(ilRepeatableRead));
  Trans->GetProp(pcTransactionStoredFlag, V);
  EXPECT_TRUE(V.AsBoolean());
}

}  // namespace
}  // namespace axtest
