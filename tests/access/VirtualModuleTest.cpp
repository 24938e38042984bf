// The virtual-table module and the virtual connection, over a record source
// held in memory. Queries run on the virtual table and on an ordinary SQLite
// table with the same rows in the same connection: the engine's own table is
// the oracle for every row set.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "access/VirtualRows.h"
#include "access/CRVirtualConnection.h"
#include "access/VirtualMemData.h"
#include "core/CRDataTypeCodes.h"
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;
using testtools::MessageOf;

AX_EXCEPTION(ERuleError, Exception)

// Rows of variants; the record id of row i is i + 1; deleted rows stay as
// holes so that ids remain stable.
class TRowsData : public TVirtualData {
  AX_CLASS(TRowsData, TVirtualData)
 public:
  struct TRow {
    std::vector<Variant> Cells;
    bool Deleted = false;
  };

  TRowsData() { SupportsConstraints = true; }
  TFieldAccessorClass GetFieldAccessorClass() override {
    return ClassRefOf<TFieldAccessor, TFieldAccessor>();
  }
  void MoveNext() override {
    do ++Pos;
    while (Pos <= int64_t(Rows.size()) && Rows[size_t(Pos - 1)].Deleted);
  }
  bool IsEof(const TVirtualConstraint*) override { return Pos > int64_t(Rows.size()); }
  bool MatchVariant(int32_t F, TExpressionType Op, const Variant& V,
                    TVirtualCollationType) override {
    const Variant& C = Cell(F);
    const bool Null = C.IsNull() || C.IsEmpty();
    if (Op == ntIsNull) return Null;
    if (Op == ntIsNotNull) return !Null;
    if (Null || V.IsNull() || V.IsEmpty()) return false;
    int Cmp;
    if (VarIsStr(C) || VarIsStr(V)) {
      const std::string A = C.AsString(), B = V.AsString();
      Cmp = A < B ? -1 : A > B ? 1 : 0;
    } else {
      const double A = C.AsDouble(), B = V.AsDouble();
      Cmp = A < B ? -1 : A > B ? 1 : 0;
    }
    switch (Op) {
      case ntEqual: return Cmp == 0;
      case ntNoEqual: return Cmp != 0;
      case ntMore: return Cmp > 0;
      case ntLess: return Cmp < 0;
      case ntMoreEqual: return Cmp >= 0;
      case ntLessEqual: return Cmp <= 0;
      default: return false;
    }
  }
  bool MatchInteger(int32_t F, TExpressionType Op, int64_t V) override {
    return MatchVariant(F, Op, Variant(V), vcBinary);
  }
  bool MatchFloat(int32_t F, TExpressionType Op, double V) override {
    return MatchVariant(F, Op, Variant(V), vcBinary);
  }
  bool IsActive() override { return true; }
  int64_t FirstRecord(TVirtualConstraint* C) override {
    ++Scans;
    Pos = 0;
    return TVirtualData::FirstRecord(C);
  }
  // An index on IndexedColumn (none when -1) serves a plan keyed on it.
  int32_t GetLocalIndex(TVirtualConstraint& C) override {
    return C.KeyItem >= 0 && C.Items[size_t(C.KeyItem)].FieldIndex == IndexedColumn ? 0 : -1;
  }
  int64_t GetRecordId() override { return Pos >= 1 && Pos <= int64_t(Rows.size()) ? Pos : -1; }
  void SetRecordId(int64_t Id) override { Pos = Id; }
  int32_t GetRecordCount() override { return int32_t(Rows.size()); }
  bool IsNull(int32_t F) override { return Cell(F).IsNull() || Cell(F).IsEmpty(); }
  void GetFieldValue(Variant& V, int32_t F) override {
    if (FailReads) throw ERuleError("read failed");
    V = Cell(F);
  }
  void UpdateRecord(const TVirtualValues& Values) override {
    if (FailWrites) throw ERuleError("rule broken");
    Rows.at(size_t(Pos - 1)).Cells = ToCells(Values);
  }
  void InsertRecord(const TVirtualValues& Values) override {
    if (FailWrites) throw ERuleError("rule broken");
    Rows.push_back({ToCells(Values)});
    Pos = int64_t(Rows.size());
  }
  void DeleteRecord() override { Rows.at(size_t(Pos - 1)).Deleted = true; }
  bool InTransaction() override { return InTx; }
  void StartTransaction() override {
    InTx = true;
    Log += "B";
  }
  // The engine also commits a table right after creating it, without a begin.
  void Commit() override {
    if (InTx) Log += "C";
    InTx = false;
  }
  void Rollback() override {
    if (InTx) Log += "R";
    InTx = false;
  }
  bool CanCompareNatively(int32_t) override { return true; }

  std::vector<Variant> ToCells(const TVirtualValues& Values) {
    std::vector<Variant> Cells;
    for (const TVirtualValue& V : Values) {
      if (V.ValueType == vrBlob) {
        auto* B = static_cast<TBlob*>(TSharedObject::FromVariant(V.Value));
        const TBytes Bytes = B->GetAsBytes();
        Cells.push_back(Variant(std::string(Bytes.begin(), Bytes.end())));
        BlobArguments.push_back(Bytes);
      } else {
        Cells.push_back(V.ValueType == vrNull ? Variant::Null() : V.Value);
      }
    }
    return Cells;
  }
  const Variant& Cell(int32_t F) { return Rows.at(size_t(Pos - 1)).Cells.at(size_t(F)); }

  std::vector<TRow> Rows;
  int64_t Pos = 0;
  // Scans started (each positioning of a cursor on its first row).
  int Scans = 0;
  int32_t IndexedColumn = -1;
  bool FailWrites = false;
  bool FailReads = false;
  bool InTx = false;
  std::string Log;
  std::vector<TBytes> BlobArguments;
};

// A table class whose rule failures are the engine's constraint failures.
class TRuleTable : public TSQLiteVirtualTable {
  AX_CLASS(TRuleTable, TSQLiteVirtualTable)
 public:
  using TSQLiteVirtualTable::TSQLiteVirtualTable;
  int32_t GetErrorCode(const std::exception& E) override {
    return dynamic_cast<const ERuleError*>(&E) ? SQLITE_CONSTRAINT : SQLITE_ERROR;
  }
};

class TRuleConnection : public TCRVirtualConnection {
  AX_CLASS(TRuleConnection, TCRVirtualConnection)
 public:
  TSQLiteVirtualTableClass GetVirtualTableClass() override {
    return ClassRefOf<TRuleTable, TSQLiteVirtualTable, TSQLiteModule*, const std::string&,
                      const std::string&>();
  }
};

TVirtualFieldDesc Field(const std::string& Name, uint16_t Type, uint16_t Length = 0) {
  TVirtualFieldDesc F;
  F.Name = Name;
  F.DataType = Type;
  F.Length = Length;
  return F;
}

// The sample: ID, Name, Amount; names with a NULL, a duplicate and mixed case.
std::unique_ptr<TRowsData> Sample(TRowsData** Keep = nullptr) {
  auto D = New<TRowsData>();
  D->Fields = {Field("ID", tcSInt32), Field("Name", tcAnsiStr, 20), Field("Amount", tcReal64)};
  D->Fields[0].IsKey = true;
  for (size_t I = 0; I < D->Fields.size(); ++I) D->Fields[I].FieldNo = int32_t(I);
  const struct {
    int32_t Id;
    const char* Name;
    double Amount;
  } Rows[] = {{1, "apple", 1.5}, {2, "Banana", -2}, {3, nullptr, 0}, {4, "cherry", 10.25},
              {5, "apple", 7}, {6, "date", 3.5}};
  for (const auto& R : Rows)
    D->Rows.push_back({{Variant(R.Id), R.Name ? Variant(std::string(R.Name)) : Variant::Null(),
                        Variant(R.Amount)}});
  if (Keep) *Keep = D.get();
  return D;
}

std::unique_ptr<TCRVirtualConnection> Connected(bool Rules = false) {
  std::unique_ptr<TCRVirtualConnection> C;
  if (Rules)
    C = New<TRuleConnection>();
  else
    C = New<TCRVirtualConnection>();
  C->Connect("");
  return C;
}

// Every row of a query, fields joined by "|", NULL as <null>; the tables a
// statement needs are created first through a command of the connection.
std::vector<std::string> Rows(TCRVirtualConnection& C, const std::string& SQL,
                              bool Sorted = true) {
  std::vector<std::string> Out = vttest::Rows(C, SQL);
  if (Sorted) std::sort(Out.begin(), Out.end());
  return Out;
}

class VirtualModule : public ::testing::Test {
 protected:
  void SetUp() override {
    C = Connected();
    C->RegisterVirtualData("main", "T", Sample(&D));
    C->ExecSQL("CREATE TABLE P(ID INTEGER, Name VARCHAR(20), Amount DOUBLE)");
    C->ExecSQL(
        "INSERT INTO P VALUES (1,'apple',1.5),(2,'Banana',-2),(3,NULL,0),(4,'cherry',10.25),"
        "(5,'apple',7),(6,'date',3.5)");
  }
  std::unique_ptr<TCRVirtualConnection> C;
  TRowsData* D = nullptr;
};

TEST_F(VirtualModule, QueriesAgreeWithAnOrdinaryTable) {
  const char* Conditions[] = {
      "",
      "WHERE ID = 2",
      "WHERE ID > 2",
      "WHERE ID >= 2 AND ID < 5",
      "WHERE ID <> 3",
      "WHERE Name IS NULL",
      "WHERE Name IS NOT NULL",
      "WHERE Name = 'apple'",
      "WHERE Name LIKE 'a%'",
      "WHERE Name GLOB 'c*'",
      "WHERE Amount BETWEEN 0 AND 7",
      "WHERE ID IN (1, 4, 6)",
      "WHERE ID = 2 OR Name = 'date'",
      "WHERE Amount > 1 AND Amount < 8 AND Name <> 'apple'",
      "WHERE rowid = 4",
  };
  for (const char* W : Conditions) {
    SCOPED_TRACE(W);
    EXPECT_EQ(Rows(*C, std::string("SELECT ID, Name, Amount FROM T ") + W),
              Rows(*C, std::string("SELECT ID, Name, Amount FROM P ") + W));
  }
  EXPECT_EQ(Rows(*C, "SELECT T.ID, P.Name FROM T JOIN P ON P.ID = T.ID + 1 WHERE T.Amount > 0"),
            Rows(*C, "SELECT A.ID, B.Name FROM P A JOIN P B ON B.ID = A.ID + 1 WHERE A.Amount > 0"));
  EXPECT_EQ(Rows(*C, "SELECT Name, count(*), sum(Amount) FROM T GROUP BY Name"),
            Rows(*C, "SELECT Name, count(*), sum(Amount) FROM P GROUP BY Name"));
}

TEST_F(VirtualModule, PlansAreRegisteredOncePerShape) {
  Rows(*C, "SELECT * FROM T WHERE ID = 2");
  const int32_t After = D->GetConstraintCount();
  EXPECT_GE(After, 1);
  Rows(*C, "SELECT * FROM T WHERE ID = 5");
  EXPECT_EQ(D->GetConstraintCount(), After);
  // The row id is never handed to the source; IS alone gives no plan.
  Rows(*C, "SELECT * FROM T WHERE rowid = 2");
  EXPECT_EQ(D->GetConstraintCount(), After);
  Rows(*C, "SELECT * FROM T WHERE Name IS 'x'");
  EXPECT_EQ(D->GetConstraintCount(), After);
}

// An IN on a column no index serves is checked by the engine on each row of
// one scan; where an index serves the column, each value is a probe of its
// own. The rows are the ordinary table's either way (NULL and repeated
// values in the lists, NOT IN beside them).
TEST_F(VirtualModule, InListsScanOnceUnlessAnIndexServesTheColumn) {
  const struct {
    int32_t IndexedColumn;
    const char* Condition;
    int Scans;
  } Cases[] = {
      {-1, "ID IN (1, 4, 6, 4, NULL)", 1},
      {-1, "Amount IN (SELECT Amount FROM P WHERE Amount > 1)", 1},
      {-1, "ID IN (SELECT ID FROM P UNION ALL SELECT NULL) AND Amount > 0", 1},
      {-1, "ID NOT IN (2, 5)", 1},
      {0, "ID IN (1, 4, 6, 4, NULL)", 3},
      {0, "ID IN (SELECT ID FROM P WHERE Amount > 3)", 3},
      {2, "Amount IN (7, 10.25)", 2},
      {2, "ID IN (1, 4, 6) AND Amount > 0", 1},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Condition);
    D->IndexedColumn = K.IndexedColumn;
    D->Reset();
    const std::string Where = std::string(" WHERE ") + K.Condition;
    const std::vector<std::string> Want = Rows(*C, "SELECT ID, Name, Amount FROM P" + Where);
    D->Scans = 0;
    EXPECT_EQ(Rows(*C, "SELECT ID, Name, Amount FROM T" + Where), Want);
    EXPECT_EQ(D->Scans, K.Scans);
  }
}

// Every IN list the source takes value by value runs its scan once per
// value, nested in the others': the scans must never multiply. The engine
// flags only its first 32 conditions as lists; an equality past them with
// no constant on its right may be one, and counts as one. The rows stay the
// ordinary table's.
TEST_F(VirtualModule, InListsAreNeverProbedAsAProductOfTheirLengths) {
  std::string Filler;
  for (int I = 0; I < 32; ++I) Filler += "ID >= -5 AND ";
  const struct {
    const char* Condition;
    int MaxScans;
  } Cases[] = {
      {"ID IN (1, 4, 6) AND ID IN (1, 4, 5, 6)", 4},
      {"ID IN (1, 2, 3, 4, 5, 6) AND ID IN (4, 5, 6, 7) AND ID IN (1, 4, 6)", 6},
      {"ID IN (1, 2, 3, 4, 5, 6) AND ID IN (4, 5, 6, 7) AND ID IN (1, 4, 6, 8, 9)", 6},
      {"ID IN (1, 4, 6, 4, NULL)", 3},
      {"ID = 4", 1},
  };
  D->IndexedColumn = 0;
  for (const auto& K : Cases) {
    for (const std::string& Before : {std::string(), Filler}) {
      SCOPED_TRACE(Before.size() ? std::string("past 32: ") + K.Condition : K.Condition);
      D->Reset();
      const std::string Where = " WHERE " + Before + K.Condition;
      const std::vector<std::string> Want = Rows(*C, "SELECT ID, Name, Amount FROM P" + Where);
      D->Scans = 0;
      EXPECT_EQ(Rows(*C, "SELECT ID, Name, Amount FROM T" + Where), Want);
      EXPECT_GE(D->Scans, 1);
      EXPECT_LE(D->Scans, K.MaxScans);
    }
  }
}

TEST_F(VirtualModule, WritesReachTheSourceInsideTransactions) {
  C->ExecSQL("INSERT INTO T VALUES (7, 'fig', 2.25)");
  ASSERT_EQ(D->Rows.size(), 7u);
  EXPECT_EQ(D->Rows[6].Cells[1].AsString(), "fig");
  EXPECT_EQ(Rows(*C, "SELECT rowid, ID FROM T WHERE ID = 7"), std::vector<std::string>{"7|7"});
  // The source numbers its rows: a change of the row id is refused, and
  // nothing of that statement is written.
  EXPECT_NE(MessageOf<ESQLiteError>([&] {
              C->ExecSQL("UPDATE T SET Amount = Amount * 2, rowid = 99 WHERE ID = 4");
            }).find("cannot be changed"),
            std::string::npos);
  EXPECT_EQ(D->Rows[3].Cells[2].AsDouble(), 10.25);
  C->ExecSQL("UPDATE T SET Amount = Amount * 2, rowid = rowid WHERE ID = 4");
  EXPECT_EQ(D->Rows[3].Cells[2].AsDouble(), 20.5);
  EXPECT_EQ(Rows(*C, "SELECT rowid FROM T WHERE ID = 4"), std::vector<std::string>{"4"});
  C->ExecSQL("DELETE FROM T WHERE Name = 'apple'");
  EXPECT_TRUE(D->Rows[0].Deleted);
  EXPECT_TRUE(D->Rows[4].Deleted);
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM T"), std::vector<std::string>{"5"});
  // Each writing statement ran in the engine's transaction of its own.
  EXPECT_EQ(D->Log, "BCBRBCBC");
}

TEST_F(VirtualModule, FailingStatementRollsBackAndReportsTheMessage) {
  D->FailWrites = true;
  EXPECT_EQ(MessageOf<ESQLiteError>([&] { C->ExecSQL("INSERT INTO T VALUES (8, 'x', 1)"); }),
            "rule broken");
  EXPECT_EQ(D->Log, "BR");
  EXPECT_EQ(D->Rows.size(), 6u);
}

TEST(VirtualModuleRules, ConstraintErrorsCarryCode19) {
  auto C = Connected(true);
  TRowsData* D = nullptr;
  C->RegisterVirtualData("main", "T", Sample(&D));
  D->FailWrites = true;
  try {
    C->ExecSQL("UPDATE T SET Name = 'y' WHERE ID = 1");
    FAIL() << "no error";
  } catch (const ESQLiteError& E) {
    EXPECT_EQ(E.ErrorCode & 0xFF, SQLITE_CONSTRAINT);
    EXPECT_TRUE(E.IsKeyViolation());
    EXPECT_NE(std::string(E.what()).find("rule broken"), std::string::npos) << E.what();
  }
}

TEST_F(VirtualModule, SourceFailuresReachTheCallerWithTheirClass) {
  D->FailReads = true;
  EXPECT_EQ(MessageOf<ERuleError>([&] { Rows(*C, "SELECT Name FROM T WHERE ID = 1"); }),
            "read failed");
  D->FailReads = false;
  EXPECT_EQ(Rows(*C, "SELECT Name FROM T WHERE ID = 1"), std::vector<std::string>{"apple"});
}

TEST_F(VirtualModule, BlobArgumentsArriveWhole) {
  C->ExecSQL("INSERT INTO T VALUES (9, x'00FF10', 0)");
  ASSERT_EQ(D->BlobArguments.size(), 1u);
  EXPECT_EQ(D->BlobArguments[0], (TBytes{0x00, 0xFF, 0x10}));
  // A zero-length blob is an empty value, not NULL.
  C->ExecSQL("INSERT INTO T VALUES (10, x'', 0)");
  EXPECT_FALSE(D->Rows.back().Cells[1].IsNull());
  ASSERT_EQ(D->BlobArguments.size(), 2u);
  EXPECT_TRUE(D->BlobArguments[1].empty());
  C->ExecSQL("INSERT INTO T VALUES (11, NULL, 0)");
  EXPECT_TRUE(D->Rows.back().Cells[1].IsNull());
}

TEST_F(VirtualModule, ColumnResultsByDataType) {
  auto Bytes = New<TRowsData>();
  Bytes->Fields = {Field("B", tcBinVar, 10), Field("Flag", tcBool), Field("Small", tcSInt16),
                   Field("Big", tcSInt64)};
  for (size_t I = 0; I < Bytes->Fields.size(); ++I) Bytes->Fields[I].FieldNo = int32_t(I);
  Bytes->Rows.push_back({{Variant(std::string()), Variant(true), Variant(int32_t(-7)),
                          Variant(int64_t(1) << 40)}});
  C->RegisterVirtualData("main", "Types", std::move(Bytes));
  EXPECT_EQ(Rows(*C, "SELECT typeof(B), length(B), Flag, typeof(Flag), Small, Big FROM Types"),
            std::vector<std::string>{"blob|0|1|integer|-7|1099511627776"});
}

TEST_F(VirtualModule, SourceWithoutFieldsHasAnIdColumn) {
  auto Empty = New<TRowsData>();
  C->RegisterVirtualData("main", "E", std::move(Empty));
  EXPECT_EQ(Rows(*C, "SELECT name FROM pragma_table_info('E')"), std::vector<std::string>{"_id"});
}

TEST_F(VirtualModule, TablesRegisteredLaterAreCreatedBeforeTheNextStatement) {
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM T"), std::vector<std::string>{"6"});
  C->RegisterVirtualData("main", "Late", Sample());
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM Late WHERE Amount > 1"), std::vector<std::string>{"4"});
}

TEST(VirtualConnection, RegistrationErrors) {
  auto C = Connected();
  C->RegisterVirtualData("main", "T", Sample());
  EXPECT_EQ(MessageOf<EVirtualQueryError>([&] { C->RegisterVirtualData("MAIN", "t", Sample()); }),
            "Table t already registered");
  EXPECT_EQ(MessageOf([&] { C->RegisterVirtualData("main", "", Sample()); }),
            "Table name cannot be empty");
  EXPECT_EQ(MessageOf<EVirtualQueryError>([&] { C->CreateVirtualTable("Other", "X"); }),
            "Table Other.X is not found");
  C->RegisterVirtualData("Other", "T", Sample());
  EXPECT_EQ(MessageOf<EVirtualQueryError>([&] { C->RegisterVirtualData("other", "T", Sample()); }),
            "Table other.T already registered");
}

TEST(VirtualConnection, MainSchemaTablesAreReachableWithoutSchema) {
  auto C = Connected();
  C->MainSchema = "Sales Report";
  C->RegisterVirtualData("Sales Report", "Orders", Sample());
  C->RegisterVirtualData("Sales Report", "Order Lines", Sample());
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM \"Sales Report\".Orders"), std::vector<std::string>{"6"});
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM Orders WHERE ID > 4"), std::vector<std::string>{"2"});
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM \"Order Lines\""), std::vector<std::string>{"6"});
  // One attached schema for both tables.
  EXPECT_EQ(Rows(*C, "SELECT name FROM pragma_database_list WHERE name <> 'temp'"),
            (std::vector<std::string>{"Sales Report", "main"}));
  // Writes through the alias reach the registered table's data.
  C->ExecSQL("DELETE FROM Orders WHERE ID = 1");
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM \"Sales Report\".Orders"), std::vector<std::string>{"5"});
  C->DropVirtualTable("main", "Orders");
  EXPECT_EQ(C->FindVirtualData("Sales Report", "Orders"), nullptr);
  EXPECT_NE(MessageOf<ESQLiteError>([&] { Rows(*C, "SELECT * FROM Orders"); }).find("no such table"),
            std::string::npos);
}

TEST(VirtualConnection, OnDemandTablesLiveAsLongAsTheirResultSet) {
  auto C = Connected();
  C->SetProp(pcVirtualTableCreationMode, int32_t(cmOnDemand));
  C->RegisterVirtualData("main", "T", Sample());
  C->RegisterVirtualData("main", "U", Sample());
  std::unique_ptr<TCRRecordSet> Rs = C->GetRecordSetClass().Create();
  Rs->SetConnection(C.get());
  Rs->SetSQL("SELECT count(*) FROM (SELECT ID FROM T WHERE ID > 2) x JOIN sqlite_master ON 1 = 0");
  Rs->Open();
  // Only the table the statement names exists in the engine.
  EXPECT_EQ(C->CreatedTables, (std::set<std::string>{"t"}));
  Rs->Close();
  // Closing drops it, and dropping unregisters it.
  EXPECT_TRUE(C->CreatedTables.empty());
  EXPECT_EQ(C->FindVirtualData("", "T"), nullptr);
  EXPECT_NE(C->FindVirtualData("", "U"), nullptr);
  // A command without a result set keeps what it created; a second statement
  // over the same table finds it there.
  C->ExecSQL("SELECT * FROM U");
  C->ExecSQL("SELECT * FROM U WHERE ID = 1");
  EXPECT_EQ(C->CreatedTables, (std::set<std::string>{"u"}));
}

TEST(VirtualConnection, StatementsNameTheirTablesAtAnyDepth) {
  auto C = Connected();
  const struct {
    const char* SQL;
    std::vector<std::string> Tables;
  } Cases[] = {
      {"SELECT * FROM A", {"A"}},
      {"SELECT * FROM A JOIN B ON A.x = B.x LEFT JOIN s.C c ON c.y = 1", {"A", "B", "C"}},
      {"SELECT (SELECT max(v) FROM D) FROM A a1, (SELECT * FROM E WHERE z IN (SELECT z FROM F)) e",
       {"A", "D", "E", "F"}},
      {"WITH w AS (SELECT * FROM G) SELECT * FROM w", {"G", "w"}},
      {"INSERT INTO H SELECT * FROM I", {"I"}},
      {"UPDATE J SET a = 1", {}},
      {"DELETE FROM K WHERE a IN (SELECT a FROM L)", {"L"}},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.SQL);
    TCRTablesInfo Tables;
    C->GetSQLInfo()->ParseTablesInfo(K.SQL, Tables);
    std::vector<std::string> Names;
    for (int32_t I = 0; I < Tables.GetCount(); ++I) Names.push_back(Tables.GetItem(I)->GetTableName());
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, K.Tables);
  }
}

TEST(VirtualConnection, ReconnectRegistersAgain) {
  auto C = Connected();
  C->RegisterVirtualData("main", "T", Sample());
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM T"), std::vector<std::string>{"6"});
  C->Disconnect();
  EXPECT_EQ(C->GetRegisteredTables()->Count(), 0);
  C->Connect("");
  C->RegisterVirtualData("main", "T", Sample());
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM T WHERE ID < 3"), std::vector<std::string>{"2"});
}

TEST(VirtualConnection, DecimalTextsCompareByValue) {
  auto C = Connected();
  EXPECT_EQ(Rows(*C, "SELECT '10.5' < '9' COLLATE BCD, '2.50' = '2.5' COLLATE BCD, "
                     "'-3' < '-2.9' COLLATE BCD"),
            std::vector<std::string>{"0|1|1"});
}

TEST(VirtualConnection, DecimalCollationOrdersOtherTextsAfterTheNumbers) {
  // A text that is no number compares greater than every number (as the
  // engine puts text after numbers) and by its bytes among such texts; the
  // comparison never fails the statement.
  auto C = Connected();
  EXPECT_EQ(Rows(*C, "SELECT '' > '99' COLLATE BCD, 'abc' = '1' COLLATE BCD, "
                     "'x' > '-1e5' COLLATE BCD, 'abc' < 'abd' COLLATE BCD, "
                     "'abc' = 'abc' COLLATE BCD, '' < 'a' COLLATE BCD"),
            std::vector<std::string>{"1|0|1|1|1|1"});
  EXPECT_EQ(Rows(*C, "SELECT group_concat(column1, ',') FROM (SELECT column1 FROM (VALUES ('x'), ('10'), "
                     "(''), ('9.5'), ('-2')) ORDER BY column1 COLLATE BCD)"),
            std::vector<std::string>{"-2,9.5,10,,x"});
  EXPECT_EQ(Rows(*C, "SELECT count(*) FROM (VALUES ('1'), ('2')) WHERE column1 COLLATE BCD "
                     "IN ('', 'x')"),
            std::vector<std::string>{"0"});
}

// Two date texts of one length in the column's own form (date, time and
// up to the collation's fraction digits, fields of fixed width) compare as
// their instants, or by their bytes where either writes none (a month 13,
// an hour 24): the same answer as for the two texts with a blank after
// each, which are read as the form they stand for. Seeded, with pairs that
// differ in one place.
TEST(VirtualConnection, DateTextsOfOneFormCompareAsTheirInstants) {
  auto C = Connected();
  std::mt19937 Rng(53);
  auto Digits = [&](int N, int Max) {
    std::string S = std::to_string(Rng() % uint32_t(Max + 1));
    return std::string(size_t(std::max(0, N - int(S.size()))), '0') + S;
  };
  auto Text = [&](int Fraction) {
    std::string T = Digits(4, 2100) + "-" + Digits(2, 13) + "-" + Digits(2, 32);
    if (Fraction >= 0) T += " " + Digits(2, 24) + ":" + Digits(2, 60) + ":" + Digits(2, 60);
    if (Fraction > 0) T += "." + Digits(Fraction, 9999999).substr(0, size_t(Fraction));
    return T;
  };
  int Failures = 0;
  for (int I = 0; I < 20000; ++I) {
    const int Fraction = int(Rng() % 9) - 1;
    const std::string A = Text(Fraction);
    std::string B = Text(Fraction);
    if (I % 2) {
      B = A;
      B[Rng() % B.size()] = char('0' + Rng() % 10);
    }
    for (int32_t Precision : {3, 7}) {
      const int32_t Got = Precision == 3 ? C->CompareDateTimes3(A, B) : C->CompareDateTimes7(A, B);
      const int32_t Want =
          Precision == 3 ? C->CompareDateTimes3(A + " ", B + " ") : C->CompareDateTimes7(A + " ", B + " ");
      if (Got != Want && ++Failures <= 5) ADD_FAILURE() << A << " / " << B << " at " << Precision;
    }
  }
  EXPECT_EQ(Failures, 0);
  EXPECT_EQ(C->CompareDateTimes3("2019-12-31 23:59:59", "2019-13-01 00:00:00"), -1);
  EXPECT_EQ(C->CompareDateTimes3("2019-01-01 10:00:00.5", "2019-01-01 10:00:00.500"), 0);
  EXPECT_EQ(C->CompareDateTimes7("2019-01-01 10:00:00.1234567", "2019-01-01 10:00:00.1234568"), -1);
}

// A Date/Time value and a Date/Time Extended value compare as the instants
// they hold in either column's collation (the engine takes the collation of
// the column written first): at 100 ns, the seventh digit left out where
// the other text has none.
TEST(VirtualConnection, DateTimeAndExtendedValuesCompareAlikeInEitherCollation) {
  auto C = Connected();
  const struct {
    const char* Extended;
    const char* Normal;
    int32_t Want;
  } Cases[] = {
      {"2020-01-01 00:00:00.1234560", "2020-01-01 00:00:00.123", 1},
      {"2020-01-01 00:00:00.1230000", "2020-01-01 00:00:00.123", 0},
      {"2020-01-01 00:00:00.1230004", "2020-01-01 00:00:00.123", 0},
      {"2020-01-01 00:00:00.1225000", "2020-01-01 00:00:00.123", -1},
      {"2020-01-01 00:00:00.0000000", "2020-01-01 00:00:00", 0},
      {"2020-01-01 00:00:00.0005000", "2020-01-01 00:00:00", 1},
      {" 2020-01-01T00:00:00.9990000Z", "2020-01-01 00:00:00.999", 0},
      {"2019-12-31 23:59:59.9995000", "2020-01-01", -1},
  };
  for (const auto& K : Cases) {
    for (int32_t Got : {C->CompareDateTimes3(K.Extended, K.Normal), C->CompareDateTimes7(K.Extended, K.Normal)})
      EXPECT_EQ(Got, K.Want) << K.Extended << " / " << K.Normal;
    for (int32_t Got : {C->CompareDateTimes3(K.Normal, K.Extended), C->CompareDateTimes7(K.Normal, K.Extended)})
      EXPECT_EQ(Got, -K.Want) << K.Normal << " / " << K.Extended;
  }
}

TEST(VirtualConnection, ResultColumnsGetGenericTypeCodes) {
  auto C = Connected();
  C->RegisterVirtualData("main", "T", Sample());
  std::unique_ptr<TCRRecordSet> Rs = C->GetRecordSetClass().Create();
  Rs->SetConnection(C.get());
  Rs->SetSQL("SELECT ID, Name, Amount, NULL FROM T");
  Rs->Open();
  ASSERT_EQ(Rs->FieldDescs->Count(), 4);
  const uint16_t Expected[] = {5010, 5001, 5016, 5040};
  for (int32_t I = 0; I < 4; ++I)
    EXPECT_EQ(static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(I))->DBType, Expected[I]) << I;
  EXPECT_EQ(Rs->GetRecordCount(), 6);
  Rs->Close();
}

TEST(LikePatterns, MatchStripAndDetect) {
  const struct {
    const char* Text;
    const char* Pattern;
    bool Match;
  } Cases[] = {{"Orders", "Ord%", true},   {"Orders", "ord%", false}, {"Ord_rs", "Ord\\_rs", true},
               {"Orders", "Ord\\_rs", false}, {"Orders", "Ord_rs", true}, {"Orders", "%", true},
               {"", "%", true},             {"", "", true},           {"A", "", false},
               {"Orders", "%s", true},      {"Orders", "O%x", false}};
  for (const auto& K : Cases)
    EXPECT_EQ(MatchesLikePattern(K.Text, K.Pattern), K.Match) << K.Text << " " << K.Pattern;
  EXPECT_FALSE(HasLikeWildcards("A\\_B"));
  EXPECT_TRUE(HasLikeWildcards("_B"));
  EXPECT_TRUE(HasLikeWildcards("A%"));
  EXPECT_EQ(StripLikePattern("Ord%"), "Ord");
  EXPECT_EQ(StripLikePattern("A\\_B"), "A_B");
}

}  // namespace

// ---------------------------------------------------------------------------
// An in-memory record set as a virtual table: a record set over an ordinary
// table of the same connection, fetched whole, registered as M; the ordinary
// table is the oracle. The record set is the SQLite layer's, which reads the
// table by its declared types (the virtual layer's reads a table of the
// engine's own by its values' storage classes).

namespace {

class VirtualMemDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    C = Connected();
    C->ExecSQL("CREATE TABLE P(ID INTEGER, Name VARCHAR(20), Amount DOUBLE)");
    C->ExecSQL(
        "INSERT INTO P VALUES (1,'apple',1.5),(2,'Banana',-2),(3,NULL,0),(4,'cherry',10.25),"
        "(5,'apple',7),(6,'date',3.5)");
    Rs = New<TSQLiteRecordSet>();
    Rs->SetConnection(C.get());
    Rs->SetProp(pcFetchAll, true);
    Rs->SetSQL("SELECT ID, Name, Amount FROM P");
    Rs->Open();
    auto D = New<TVirtualMemData>(Rs.get());
    Data = D.get();
    C->RegisterVirtualData("main", "M", std::move(D));
  }
  void TearDown() override {
    // The tables go before the record set they read.
    C->Disconnect();
    Rs.reset();
    C.reset();
  }
  std::unique_ptr<TCRVirtualConnection> C;
  std::unique_ptr<TCRRecordSet> Rs;
  TVirtualMemData* Data = nullptr;
};

TEST_F(VirtualMemDataTest, ColumnsComeFromTheFieldDescriptors) {
  EXPECT_EQ(Rows(*C, "SELECT name FROM pragma_table_info('M')"),
            (std::vector<std::string>{"Amount", "ID", "Name"}));
  EXPECT_EQ(Rows(*C, "SELECT * FROM M"), Rows(*C, "SELECT * FROM P"));
}

TEST_F(VirtualMemDataTest, QueriesAgreeWithTheTableItWasReadFrom) {
  const char* Conditions[] = {
      "WHERE ID = 2",        "WHERE ID > 2 AND ID <= 5", "WHERE Name IS NULL",
      "WHERE Name = 'apple'", "WHERE Amount < 3.5",       "WHERE ID IN (1, 6) OR Amount > 7",
      "WHERE Name <> 'date'",
  };
  for (const char* W : Conditions) {
    SCOPED_TRACE(W);
    EXPECT_EQ(Rows(*C, std::string("SELECT ID, Name, Amount FROM M ") + W),
              Rows(*C, std::string("SELECT ID, Name, Amount FROM P ") + W));
  }
  // A self-join reads two rows of one source at once.
  EXPECT_EQ(Rows(*C, "SELECT a.ID, b.ID FROM M a JOIN M b ON b.ID = a.ID + 1"),
            Rows(*C, "SELECT a.ID, b.ID FROM P a JOIN P b ON b.ID = a.ID + 1"));
}

TEST_F(VirtualMemDataTest, RowIdsAreItemsAndUnknownIdsFindNothing) {
  const auto Ids = Rows(*C, "SELECT rowid FROM M WHERE ID = 4");
  ASSERT_EQ(Ids.size(), 1u);
  EXPECT_EQ(Rows(*C, "SELECT Name FROM M WHERE rowid = " + Ids[0]),
            std::vector<std::string>{"cherry"});
  EXPECT_TRUE(Rows(*C, "SELECT Name FROM M WHERE rowid = 12345").empty());
  EXPECT_TRUE(Rows(*C, "SELECT Name FROM M WHERE rowid = " + Ids[0] + " + 8").empty());
}

// A result column reads as its declared type only where that type bounds
// every value it gives: a registered source's column, and a compound's whose
// SELECTs all declare the same one (read directly, through a bracketed
// SELECT, a WITH clause or a view). Any other column (a compound's whose
// SELECTs differ, an engine table's) reads each value by its storage class.
TEST_F(VirtualMemDataTest, ColumnsReadTypedOnlyWhereTheirTypeBoundsTheValues) {
  C->ExecSQL("CREATE VIEW mixed AS SELECT ID AS x FROM M UNION ALL SELECT Name FROM M");
  C->ExecSQL("CREATE VIEW same AS SELECT ID AS x FROM M UNION ALL SELECT ID FROM M");
  C->ExecSQL("CREATE VIEW over_mixed AS SELECT x FROM mixed WHERE x IS NOT NULL");
  struct {
    const char* SQL;
    bool Typed;
  } Cases[] = {
      {"SELECT ID FROM M", true},
      {"SELECT ID FROM M UNION ALL SELECT ID FROM M", true},
      {"SELECT x FROM same", true},
      {"SELECT ID FROM M UNION ALL SELECT Name FROM M", false},
      {"SELECT ID FROM M UNION ALL SELECT Amount FROM M ORDER BY 1", false},
      {"SELECT x FROM mixed", false},
      {"SELECT * FROM over_mixed", false},
      {"SELECT x FROM (SELECT ID AS x FROM M UNION ALL SELECT Amount FROM M)", false},
      {"SELECT x FROM (SELECT Amount AS x FROM M EXCEPT SELECT ID FROM M)", false},
      {"WITH w(x) AS (SELECT Name FROM M UNION ALL SELECT ID FROM M) SELECT x FROM w", false},
      {"WITH w(x) AS (SELECT ID FROM M UNION ALL SELECT ID FROM M) SELECT x FROM w", true},
      {"SELECT ID FROM P", false},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.SQL);
    std::unique_ptr<TCRRecordSet> R = C->GetRecordSetClass().Create();
    R->SetConnection(C.get());
    R->SetProp(pcFetchAll, true);
    R->SetSQL(K.SQL);
    R->Open();
    EXPECT_EQ(R->FieldDescs->GetItems(0)->DataType != tcVariantBox, K.Typed);
    // Each value read, by its kind, against what the engine gives for the
    // same statement over P, the table M was read from.
    auto Shown = [](char Kind, double D, const std::string& S) {
      char Buf[64];
      if (Kind != 'r') return std::string(1, Kind) + ":" + S;
      return std::string("r:") + std::string(Buf, std::to_chars(Buf, Buf + 64, D).ptr);
    };
    std::multiset<std::string> Got, Want;
    void* Buf = R->AllocRecBuf();
    R->SetToBegin();
    for (;;) {
      R->GetNextRecord(Buf);
      if (R->IsEof()) break;
      Variant V;
      R->ReadFieldAsVariant(*R->FieldDescs->GetItems(0), Buf, V);
      const uint16_t T = V.VarType();
      const char Kind = V.IsNull() ? 'n'
                        : (T == varSmallint || T == varInteger || T == varInt64) ? 'i'
                        : T == varDouble ? 'r'
                                         : 't';
      Got.insert(Shown(Kind, Kind == 'r' ? V.AsDouble() : 0, V.IsNull() ? "" : V.AsString()));
    }
    R->FreeRecBuf(Buf);
    std::string OverP = K.SQL;
    for (size_t At; (At = OverP.find(" M")) != std::string::npos;) OverP.replace(At, 2, " P");
    TSQLite3API& A = *C->GetAPI();
    sqlite3_stmt* S = nullptr;
    ASSERT_EQ(A.sqlite3_prepare_v2(C->GetDatabaseHandle(), OverP.c_str(), -1, &S, nullptr),
              SQLITE_OK);
    while (A.sqlite3_step(S) == SQLITE_ROW) {
      const int SC = A.sqlite3_column_type(S, 0);
      const char* Text = reinterpret_cast<const char*>(A.sqlite3_column_text(S, 0));
      const char Kind = SC == SQLITE_NULL      ? 'n'
                        : SC == SQLITE_INTEGER ? 'i'
                        : SC == SQLITE_FLOAT   ? 'r'
                                               : 't';
      Want.insert(Shown(Kind, A.sqlite3_column_double(S, 0), Text ? Text : ""));
    }
    A.sqlite3_finalize(S);
    EXPECT_EQ(Got, Want);
  }
}

TEST_F(VirtualMemDataTest, WritesGoToTheRecordSet) {
  C->ExecSQL("INSERT INTO M VALUES (7, 'fig', 2.5)");
  C->ExecSQL("UPDATE M SET Amount = 99 WHERE ID = 2");
  C->ExecSQL("DELETE FROM M WHERE Name = 'apple'");
  EXPECT_EQ(Rs->GetRecordCount(), 5);
  EXPECT_EQ(Rows(*C, "SELECT ID, Name, Amount FROM M"),
            (std::vector<std::string>{"2|Banana|99.0", "3|<null>|0.0", "4|cherry|10.25",
                                      "6|date|3.5", "7|fig|2.5"}));
}

// The source compares texts under NOCASE and RTRIM as the engine does in
// the table it was read from: under NOCASE, ASCII letters fold to lower
// case (so "_" and "[" sort before the letters) and two texts of one length
// that agree up to a U+0000 they share are equal; under RTRIM only trailing
// blanks are left out. Seeded random texts against the ordinary table.
TEST_F(VirtualMemDataTest, NocaseAndRtrimComparisonsAgreeWithTheEngine) {
  std::mt19937 Rng(20261214);
  const std::string Alphabet[] = {std::string(1, '\0'), "a", "A", "b", "B", "_", "[", "`",
                                  "z", "Z", "\xC3\xA9", " "};
  auto RandomText = [&] {
    std::string T;
    const int N = 1 + int(Rng() % 5);
    for (int I = 0; I < N; ++I) T += Alphabet[Rng() % (sizeof(Alphabet) / sizeof(Alphabet[0]))];
    return T;
  };
  auto Literal = [](const std::string& T) {
    std::string Hex;
    for (unsigned char Ch : T) Hex += IntToHex(Ch, 2);
    return "CAST(X'" + Hex + "' AS TEXT)";
  };
  C->ExecSQL("CREATE TABLE Q(ID INTEGER, Name VARCHAR(20))");
  std::vector<std::string> Texts;
  for (int I = 0; I < 60; ++I) {
    Texts.push_back(RandomText());
    C->ExecSQL("INSERT INTO Q VALUES (" + std::to_string(I) + ", " + Literal(Texts.back()) + ")");
  }
  auto Q = New<TSQLiteRecordSet>();
  Q->SetConnection(C.get());
  Q->SetProp(pcFetchAll, true);
  Q->SetSQL("SELECT ID, Name FROM Q");
  Q->Open();
  C->RegisterVirtualData("main", "MQ", New<TVirtualMemData>(Q.get()));
  // The stored texts come through whole.
  EXPECT_EQ(Rows(*C, "SELECT ID, hex(Name) FROM MQ"), Rows(*C, "SELECT ID, hex(Name) FROM Q"));
  for (const std::string Collation : {"NOCASE", "RTRIM"}) {
    for (int K = 0; K < 40; ++K) {
      const std::string V = Literal(K % 2 ? Texts[Rng() % Texts.size()] : RandomText());
      for (const char* Op : {"=", "<", ">", "<=", ">=", "<>"}) {
        const std::string W = std::string(" WHERE Name ") + Op + " " + V + " COLLATE " + Collation;
        SCOPED_TRACE(W);
        EXPECT_EQ(Rows(*C, "SELECT ID FROM MQ" + W), Rows(*C, "SELECT ID FROM Q" + W));
      }
    }
    const std::string Order = " ORDER BY Name COLLATE " + Collation + ", ID";
    EXPECT_EQ(Rows(*C, "SELECT ID FROM MQ" + Order, false), Rows(*C, "SELECT ID FROM Q" + Order, false));
  }
  C->Disconnect();
}

TEST(VirtualMemDataInactive, SourceMustBeOpenOrPrepared) {
  auto C = Connected();
  std::unique_ptr<TCRRecordSet> Rs = C->GetRecordSetClass().Create();
  Rs->SetConnection(C.get());
  Rs->SetSQL("SELECT 1 AS x");
  TVirtualMemData D(Rs.get());
  EXPECT_EQ(MessageOf<EVirtualQueryError>([&] { D.DescribeFields(nullptr); }),
            SSourceDatasetNotActive);
}

}  // namespace

namespace {

// Columns of every kind a record set of the engine's own table gives (TEXT
// and CLOB columns read as memos, an empty text, a BLOB column, a column
// without a declared type holding values of every storage class), compared
// with numbers, texts and blobs, and written: the source answers as the
// table it was read from.
TEST_F(VirtualMemDataTest, EveryColumnKindAnswersAsTheTableItWasReadFrom) {
  const std::string Rows0 =
      "(1, 'apple', 'apple', 'a', 'a', X'61'), (2, 'Apple ', 'Apple ', 'B', '1', X'31'),"
      "(3, NULL, NULL, NULL, NULL, NULL), (4, '', '', 5, '', X''), (5, '1.0', '1.0', 2.5, '1.0', X'00'),"
      "(6, '1', '1', X'31', '1.0e+20', X'3100'), (7, '1.0e+20', '1.0e+20', X'', '0.0', X'FF'),"
      "(8, '0.3', '0.3', 'ab', '-0.0', X'6162'), (9, '0.0', '0.0', 1.0, '0.3', X'30'),"
      "(13, 'z', 'z', '2.5', ' 1 ', X'7A')";
  C->ExecSQL("CREATE TABLE L(ID INTEGER, Body TEXT, Short VARCHAR(10), u, m CLOB, b BLOB)");
  C->ExecSQL("INSERT INTO L VALUES " + Rows0);
  auto Q = New<TSQLiteRecordSet>();
  Q->SetConnection(C.get());
  Q->SetProp(pcFetchAll, true);
  Q->SetSQL("SELECT ID, Body, Short, u, m, b FROM L");
  Q->Open();
  C->RegisterVirtualData("main", "ML", New<TVirtualMemData>(Q.get()));
  const std::string Columns =
      "ID, Body, typeof(Body), Short, hex(u), typeof(u), m, typeof(m), hex(b), typeof(b)";
  EXPECT_EQ(Rows(*C, "SELECT " + Columns + " FROM ML"), Rows(*C, "SELECT " + Columns + " FROM L"));
  auto Compare = [&] {
    const char* Conditions[] = {
        "Body = 'apple'", "Body > 'a'", "Body = ''", "Short = ''", "m = ''", "m > ''",
        "Body = 'apple' COLLATE NOCASE", "Body LIKE 'app%'",
        // no declared type
        "u = 'a'", "u > 'a'", "u = 5", "u = 2.5", "u = 1", "u = X'31'", "u = X''", "u > 5",
        "u < 'b' COLLATE NOCASE", "u = 'A' COLLATE NOCASE", "u IS NULL", "u IS NOT NULL",
        "u <> 'a'", "u < X'31'", "u > 'zz'",
        // blobs
        "Short = X'6170706C65'", "Body = X'31'", "ID = X'31'", "m = X'31'", "Short < X'31'",
        "ID <> X'31'", "ID < X'31'", "b = X'31'", "b > X'31'", "b < X'3100'", "b = X''",
        "b > 'zz'", "b < 5", "b IS NULL",
        // reals against texts: the real as the engine writes it in text
        "Short = 1.0", "Body = 1.0", "m = 1.0", "Short = 1e20", "m = 1e20", "Short < 1.0",
        "Short <> 1.0", "Short = -0.0", "m = -0.0", "Short = 0.0", "Short = 0.1 + 0.2",
        "m = 0.1 + 0.2", "Short = 1", "Short > 0.5", "Short = 1.0 COLLATE RTRIM",
        "m >= 1e20",
        // values of an affinity: the column's values are made alike first
        "Short = CAST(1 AS REAL)", "m < CAST(1 AS INTEGER)", "u = CAST(5 AS TEXT)",
        "u = CAST('2.5' AS REAL)", "u > CAST(1 AS TEXT)",
        "Short = (SELECT ID FROM ML WHERE ID = 1)", "u = (SELECT Short FROM ML WHERE ID = 4)",
    };
    for (const char* W : Conditions) {
      SCOPED_TRACE(W);
      EXPECT_EQ(Rows(*C, std::string("SELECT ID FROM ML WHERE ") + W),
                Rows(*C, std::string("SELECT ID FROM L WHERE ") + W));
    }
    for (const char* Order : {"Body", "u", "m", "b", "Body COLLATE NOCASE"}) {
      SCOPED_TRACE(Order);
      const std::string O = std::string(" ORDER BY ") + Order + ", ID";
      EXPECT_EQ(Rows(*C, "SELECT ID FROM ML" + O, false), Rows(*C, "SELECT ID FROM L" + O, false));
    }
    EXPECT_EQ(Rows(*C, "SELECT DISTINCT Body FROM ML"), Rows(*C, "SELECT DISTINCT Body FROM L"));
  };
  Compare();
  // Values written keep what the table keeps of them.
  for (const std::string& Write :
       {std::string("INSERT INTO %s VALUES (10, 1.0, 1e20, 'x', 0.1 + 0.2, X'62'), "
                    "(11, '', 2.5, X'0102', '', X''), (12, 7, -0.0, 3.5, 1e-5, X'0C')"),
        std::string("UPDATE %s SET u = 2.0, Short = 2.0, Body = '' WHERE ID = 1")}) {
    SCOPED_TRACE(Write);
    for (const char* Table : {"ML", "L"}) {
      std::string SQL = Write;
      SQL.replace(SQL.find("%s"), 2, Table);
      C->ExecSQL(SQL);
    }
    EXPECT_EQ(Rows(*C, "SELECT " + Columns + " FROM ML"),
              Rows(*C, "SELECT " + Columns + " FROM L"));
    Compare();
  }
  C->Disconnect();
}

}  // namespace
