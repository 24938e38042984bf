// The provider command: the marker scan, statement kinds and the batch
// protocol with its transaction and savepoint.
#include <gtest/gtest.h>

#include "TestProvider.h"
#include "rtl/SysUtils.h"

namespace axtest {
namespace {

using Strings = std::vector<std::string>;

// Start and End are 1-based positions of a marker's "?" in the final text.
struct TMarker {
  std::string Name;
  int32_t Start;
  int32_t End;
  bool operator==(const TMarker& O) const {
    return Name == O.Name && Start == O.Start && End == O.End;
  }
};

// Lets gtest print a marker list when a comparison fails.
std::ostream& operator<<(std::ostream& S, const TMarker& M) {
  return S << M.Name << "@" << M.Start << "-" << M.End;
}

// Collects markers in scan order from the parameter info. ParamNames gives the names from the
// parameter list instead.
std::vector<TMarker> Markers(TCRCommand& Cmd) {
  std::vector<TMarker> R;
  for (int32_t I = 0; I < Cmd.GetParamsInfo().Count(); ++I) {
    TDAParamInfo* P = Cmd.GetParamsInfo()[I];
    R.push_back({P->SQLName, P->StartPosition, P->EndPosition});
  }
  return R;
}

Strings ParamNames(TCRCommand& Cmd) {
  Strings R;
  for (int32_t I = 0; I < Cmd.GetParams().Count(); ++I) R.push_back(Cmd.GetParams()[I]->GetName());
  return R;
}

TEST(CommandTest, MarkerScan) {
  struct TCase {
    std::string SQL;
    std::string Final;
    Strings Names;
    TParsedSQLType Type;
  };
  // Markers inside quotes and comments are left as they are. Names may start with a digit or "@",
  // or be quoted. A repeated name gives two parameters, and a lone ":" gets p0. ":=" and "?'x'"
  // produce no marker.
  const TCase Cases[] = {
      {"SELECT * FROM t WHERE a = :a AND b = :b", "SELECT * FROM t WHERE a = ? AND b = ?",
       {"a", "b"}, qtSelect},
      {"INSERT INTO t VALUES (?, ?)", "INSERT INTO t VALUES (?, ?)", {"p0", "p1"}, qtInsert},
      {"SELECT a::int, ? FROM t", "SELECT a::int, ? FROM t", {"p1"}, qtSelect},
      {"SELECT ':x' , \":y\" FROM t WHERE c = :c", "SELECT ':x' , \":y\" FROM t WHERE c = ?",
       {"c"}, qtSelect},
      {"SELECT a -- :x\nFROM t WHERE b = :b", "SELECT a -- :x\nFROM t WHERE b = ?", {"b"},
       qtSelect},
      {"SELECT a /* :x */ FROM t", "SELECT a /* :x */ FROM t", {}, qtSelect},
      {"UPDATE t SET a = :1abc", "UPDATE t SET a = ?", {"1abc"}, qtUpdate},
      {"UPDATE t SET a = :1 + 2", "UPDATE t SET a = ? + 2", {"1"}, qtUpdate},
      {"DELETE FROM t WHERE a = :@v", "DELETE FROM t WHERE a = ?", {"@v"}, qtDelete},
      {"SELECT :\"my name\" FROM t", "SELECT ? FROM t", {"my name"}, qtSelect},
      {"SELECT :a, :a FROM t", "SELECT ?, ? FROM t", {"a", "a"}, qtSelect},
      {"SELECT :", "SELECT ?", {"p0"}, qtSelect},
      {"SELECT :=1", "SELECT :=1", {}, qtSelect},
      {"SELECT ?'x'", "SELECT :'x'", {}, qtSelect},
      {"WITH c AS (SELECT 1) SELECT :p FROM c", "WITH c AS (SELECT 1) SELECT ? FROM c", {"p"},
       qtSelect},
      {"PRAGMA x = :v", "PRAGMA x = ?", {"v"}, qtUnknown},
      {"INSERT INTO t VALUES (:a) RETURNING id", "INSERT INTO t VALUES (?) RETURNING id", {"a"},
       qtInsert},
  };
  for (const auto& C : Cases) {
    auto Cmd = New<TTestCommand>();
    Cmd->SetSQL(C.SQL);
    EXPECT_EQ(Cmd->GetSQL(), C.SQL);
    EXPECT_EQ(Cmd->GetFinalSQL(), C.Final) << C.SQL;
    EXPECT_EQ(ParamNames(*Cmd), C.Names) << C.SQL;
    EXPECT_EQ(int(Cmd->ParsedSQLType), int(C.Type)) << C.SQL;
    // Every marker item points at its "?" in the final text.
    auto M = Markers(*Cmd);
    ASSERT_EQ(M.size(), C.Names.size()) << C.SQL;
    for (size_t I = 0; I < M.size(); ++I) {
      EXPECT_EQ(M[I].Name, C.Names[I]);
      // Each marker spans exactly one character.
      EXPECT_EQ(M[I].End, M[I].Start + 1);
      ASSERT_GE(M[I].Start, 1);
      // Start is 1-based, so the character at Start - 1 must be the "?".
      EXPECT_EQ(Cmd->GetFinalSQL()[size_t(M[I].Start - 1)], '?') << C.SQL;
      // Each info item points at the parameter of the same index, and that parameter is owned by
      // the command.
      EXPECT_EQ(Cmd->GetParamsInfo()[int32_t(I)]->ParamRef, Cmd->GetParams()[int32_t(I)]);
      EXPECT_EQ(Cmd->GetParams()[int32_t(I)]->Owner, Cmd.get());
    }
  }
}

TEST(CommandTest, MarkerPositionsOfTwoNamedMarkers) {
  auto Cmd = New<TTestCommand>();
  Cmd->SetSQL("SELECT :a, :b");
  // In "SELECT ?, ?" the question marks sit at 0-based indexes 7 and 10, so Start is 8 and 11 and
  // End is one more.
  EXPECT_EQ(Markers(*Cmd), (std::vector<TMarker>{{"a", 8, 9}, {"b", 11, 12}}));
}

TEST(CommandTest, TextWithoutMarkersIsKeptAndClassifiedOnDemand) {
  struct TCase {
    const char* SQL;
    TParsedSQLType Type;
  };
  const TCase Cases[] = {
      {"SELECT 1", qtSelectProc},
      {"SELECT a INTO b FROM t", qtSelectInto},
      {"SELECT a FROM t INTO b", qtSelectInto},
      {"SELECT (SELECT 1 FROM u) x", qtSelectProc},
      {"SELECT a FROM t", qtSelect},
      {"select a from (select b into c from d) e", qtSelectInto},
      {"WITH c AS (SELECT 1) SELECT * FROM c", qtSelect},
      {"INSERT INTO t VALUES (1) RETURNING id", qtInsert},
      {"UPDATE t SET a = 1", qtUpdate},
      {"/* c */ DELETE FROM t", qtDelete},
      {"PRAGMA foreign_keys", qtUnknown},
      {"", qtUnknown},
  };
  // Without markers the text is kept and the kind is left unparsed until ParseSQLType. A SELECT
  // with no FROM, or whose only FROM is in a subquery, is a procedure select. An INTO anywhere,
  // even in a subquery, makes a select-into. A leading comment is skipped.
  for (const auto& C : Cases) {
    auto Cmd = New<TTestCommand>();
    Cmd->SetSQL(C.SQL);
    EXPECT_EQ(Cmd->GetFinalSQL(), C.SQL);
    EXPECT_EQ(int(Cmd->ParsedSQLType), int(qtUnparsed)) << C.SQL;
    Cmd->ParseSQLType();
    EXPECT_EQ(int(Cmd->ParsedSQLType), int(C.Type)) << C.SQL;
  }
}

TEST(CommandTest, ParamCheckOffReusesTheExistingDescriptors) {
  auto Cmd = New<TTestCommand>();
  Cmd->SetSQL("SELECT :x, :y");
  TParamDesc* X = Cmd->GetParams()[0];
  Cmd->SetProp(pcParamCheck, false);
  // With parameter checking off, the parameter list is not rebuilt. The third marker gets an info
  // item with no parameter behind it.
  Cmd->SetSQL("SELECT :a, :b, :c");
  EXPECT_EQ(Cmd->GetParams().Count(), 2);
  ASSERT_EQ(Cmd->GetParamsInfo().Count(), 3);
  EXPECT_EQ(Cmd->GetParamsInfo()[0]->ParamRef, X);
  EXPECT_EQ(Cmd->GetParamsInfo()[2]->ParamRef, nullptr);
  EXPECT_EQ(Cmd->GetParamsInfo()[2]->SQLName, "c");
}

TEST(CommandTest, RenamePrefixWithoutParameterList) {
  auto Cmd = New<TTestCommand>();
  std::string Final;
  // With a prefix and no parameter list, markers are renamed in place. The second marker, an
  // unnamed "?", comes out as "$p1", and no info items are kept.
  Cmd->ParseSQL(Final, "SELECT :a, ? FROM t", nullptr, "$");
  EXPECT_EQ(Final, "SELECT $a, $p1 FROM t");
  EXPECT_EQ(Cmd->GetParamsInfo().Count(), 0);
}

TEST(CommandTest, SkipSQLParsingKeepsTheText) {
  auto Cmd = New<TTestCommand>();
  Cmd->SetProp(pcSkipSQLParsing, true);
  Cmd->SetSQL("SELECT :a");
  EXPECT_EQ(Cmd->GetFinalSQL(), "SELECT :a");
  EXPECT_EQ(Cmd->GetParams().Count(), 0);
}

TEST(CommandTest, BaseCommandHasNoLexer) {
  TCRCommand Base;
  try {
    // The base has no parser class, so text with a marker throws, while "SELECT 1" below passes.
    Base.SetSQL("SELECT :a");
    ADD_FAILURE();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "The TCRCommand.GetParserClass function must be overriden");
  }
  EXPECT_NO_THROW(Base.SetSQL("SELECT 1"));
  EXPECT_TRUE(Base.IsSupportedDataType(tcLobWide));
  EXPECT_FALSE(Base.IsSupportedDataType(tcVariantBox));
}

TEST(CommandTest, SetSQLResetsTheBatchCounters) {
  auto Cmd = New<TTestCommand>();
  Cmd->BatchIters = 5;
  Cmd->BatchOffset = 2;
  // New text resets the batch to one iteration at offset 0.
  Cmd->SetSQL("SELECT 1");
  EXPECT_EQ(Cmd->BatchIters, 1);
  EXPECT_EQ(Cmd->BatchOffset, 0);
}

// --- Batches -------------------------------------------------------------

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().Clear();
    // These switches are static on TTestCommand and shared by all tests, so TearDown turns them
    // back off.
    TTestCommand::NeedTransaction = true;
    TTestCommand::NeedSavepoint = true;
    TTestCommand::BatchLimit = 0;
    Conn = NewConnection();
    Cmd = Conn->GetInternalCommand();
    // Records the success flag of each execution, so the tests can check it once per batch.
    Cmd->AfterExecute = TAfterExecuteProc([this](bool Ok) { Results.push_back(Ok); });
  }
  void TearDown() override {
    TTestCommand::NeedTransaction = false;
    TTestCommand::NeedSavepoint = false;
    TTestCommand::BatchLimit = 0;
  }
  void Prepare(const std::string& SQL, int32_t Rows) {
    Cmd->SetSQL(SQL);
    // Every parameter gets Rows values, which bound Iters plus Offset in ExecuteBatch.
    for (int32_t I = 0; I < Cmd->GetParams().Count(); ++I)
      Cmd->GetParams()[I]->SetArraySize(Rows);
  }
  std::string Savepoint() const {
    // The name embeds the command's address as 16 hex digits, so each command gets its own
    // savepoint.
    return "SAVEPOINT_BU_" + IntToHex(uint64_t(reinterpret_cast<uintptr_t>(Cmd.get())), 16);
  }
  std::unique_ptr<TTestConnection> Conn;
  std::unique_ptr<TCRCommand> Cmd;
  std::vector<bool> Results;
};

TEST_F(BatchTest, RefusesStatementsAndCountsThatAreNoBatch) {
  struct TCase {
    const char* SQL;
    int32_t Rows, Iters, Offset;
    const char* Message;
  };
  const TCase Cases[] = {
      {"SELECT :a FROM t", 4, 1, 0, "The SQL statement is not allowable for a bulk operation"},
      {"PRAGMA x", 4, 1, 0, "The SQL statement is not allowable for a bulk operation"},
      {"INSERT INTO t VALUES (:a)", 4, 3, 2, "Invalid batch parameters count"},
      {"INSERT INTO t VALUES (:a)", 4, 5, 0, "Invalid batch parameters count"},
      {"INSERT INTO t VALUES (:a)", 4, -1, 0, "Invalid batch parameters count"},
      {"INSERT INTO t VALUES (:a)", 4, 1, -1, "Invalid batch parameters count"},
      {"INSERT INTO t VALUES (:a)", 4, INT32_MAX, INT32_MAX, "Invalid batch parameters count"},
  };
  // Only insert, update and delete statements are accepted. Iters plus Offset may not exceed the
  // rows, so 3 plus 2 over 4 rows fails. Negative counts fail, and so does a sum past INT32_MAX.
  for (const auto& C : Cases) {
    Prepare(C.SQL, C.Rows);
    try {
      Cmd->ExecuteBatch(C.Iters, C.Offset);
      ADD_FAILURE() << C.SQL;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), C.Message) << C.SQL << " " << C.Iters << "/" << C.Offset;
    }
  }
  // A refused batch reaches neither the connection nor AfterExecute.
  EXPECT_TRUE(Log().Events.empty());
  EXPECT_TRUE(Results.empty());
}

TEST_F(BatchTest, RunsInItsOwnTransactionWhenNoneIsActive) {
  Prepare("INSERT INTO t VALUES (:a)", 4);
  Cmd->ExecuteBatch(3, 1);
  EXPECT_EQ(Log().Events, (Strings{"start", "exec INSERT INTO t VALUES (?)", "commit"}));
  // The batch runs through a separate command owned by Cmd that carries the iteration count and
  // offset.
  TCRCommand* Batch = Cmd->GetBatchCommand();
  ASSERT_NE(Batch, nullptr);
  EXPECT_EQ(Batch->Owner, Cmd.get());
  EXPECT_EQ(Batch->BatchIters, 3);
  EXPECT_EQ(Batch->BatchOffset, 1);
  EXPECT_EQ(Results, (std::vector<bool>{true}));
  EXPECT_FALSE(Conn->GetInternalTransaction()->Active);
}

TEST_F(BatchTest, AFailingBatchLeavesNoTransactionOpen) {
  Prepare("INSERT INTO t VALUES (:a) /* FAIL */", 2);
  // This test expects the statement containing FAIL to throw, so the batch's own transaction is
  // rolled back.
  EXPECT_THROW(Cmd->ExecuteBatch(2, 0), Exception);
  EXPECT_EQ(Log().Events,
            (Strings{"start", "exec INSERT INTO t VALUES (?) /* FAIL */", "rollback"}));
  EXPECT_FALSE(Conn->GetInternalTransaction()->Active);
  EXPECT_EQ(Results, (std::vector<bool>{false}));
}

TEST_F(BatchTest, InsideATransactionItUsesASavepoint) {
  Conn->GetInternalTransaction()->StartTransaction();
  Prepare("UPDATE t SET a = :a FAIL", 2);
  Log().Clear();
  EXPECT_THROW(Cmd->ExecuteBatch(2, 0), Exception);
  EXPECT_EQ(Log().Events, (Strings{"savepoint " + Savepoint(), "exec UPDATE t SET a = ? FAIL",
                                   "rollback to " + Savepoint(), "release " + Savepoint()}));
  EXPECT_TRUE(Conn->GetInternalTransaction()->Active);
  // The transaction lock was released.
  EXPECT_TRUE(Conn->GetInternalTransaction()->GetLock().TryEnter());
  Conn->GetInternalTransaction()->GetLock().Leave();

  Log().Clear();
  Prepare("UPDATE t SET a = :a", 2);
  Cmd->ExecuteBatch(2, 0);
  // The batch's savepoint ends with it (batch after batch in one
  // transaction piles up none); the transaction stays open.
  EXPECT_EQ(Log().Events, (Strings{"savepoint " + Savepoint(), "exec UPDATE t SET a = ?",
                                   "release " + Savepoint()}));
  EXPECT_TRUE(Conn->GetInternalTransaction()->Active);
}

TEST_F(BatchTest, WithoutProviderNeedsTheBaseRunsBare) {
  TTestCommand::NeedTransaction = false;
  TTestCommand::NeedSavepoint = false;
  Prepare("DELETE FROM t WHERE a = :a FAIL", 2);
  EXPECT_THROW(Cmd->ExecuteBatch(2, 0), Exception);
  // Without either switch, a failing batch runs with no transaction or savepoint around it.
  EXPECT_EQ(Log().Events, (Strings{"exec DELETE FROM t WHERE a = ? FAIL"}));
}

TEST_F(BatchTest, APartialBatchStartsItsOwnTransaction) {
  TTestCommand::NeedTransaction = false;
  TTestCommand::NeedSavepoint = false;
  TTestCommand::BatchLimit = 1;
  Prepare("DELETE FROM t WHERE a = :a", 3);
  // With a limit of 1 against 3 rows, the batch starts and commits its own transaction even with
  // both switches off.
  Cmd->ExecuteBatch(3, 0);
  EXPECT_EQ(Log().Events, (Strings{"start", "exec DELETE FROM t WHERE a = ?", "commit"}));
}

}  // namespace
}  // namespace axtest
