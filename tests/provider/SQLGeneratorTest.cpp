// The update SQL generator: row statements with their markers, names and
// positions, conditions over keys, null values and changed fields, refresh,
// record-count and table statements. Every generated row statement is also
// handed to Python's sqlite3, which prepares it against the table's schema
// with as many bound values as the generator recorded markers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "TestProvider.h"
#include "common/TestTools.h"
#include "provider/DASQLGenerator.h"
#include "rtl/SysUtils.h"

using namespace axtest;

namespace {

// A dialect that takes no blanks in parameter names.
class TNoBlankSQLInfo : public TSQLInfo {
  // A dialect whose ParamNameBlanksAllowed answers false. The generator then builds a parameter
  // name from the field number instead of a name with a blank, for example "P_1_Old_3" for "my
  // col".
  AX_CLASS(TNoBlankSQLInfo, TSQLInfo)
 public:
  using TSQLInfo::TSQLInfo;
  bool ParamNameBlanksAllowed() const override { return false; }
};

class TNoBlankCommand : public TTestCommand {
  AX_CLASS(TNoBlankCommand, TTestCommand)
 public:
  // Every command of this class gets the no-blank dialect, built from the command's own parser
  // class.
  std::unique_ptr<TSQLInfo> CreateSQLInfo() override {
    return std::make_unique<TNoBlankSQLInfo>(GetParserClass());
  }
};

// Fields ID (32-bit), NAME (text of 10), "my col" (text of 10), NOTE (8-bit
// text blob); no rows.
class TTableRecordSet : public TCRRecordSet {
  // A record set with four fixed fields and no rows, built to feed the generator.
  AX_CLASS(TTableRecordSet, TCRRecordSet)
 public:
  // NoBlanks is read when the command is created. TFixture sets it only around New, so the command
  // has to be created during construction for the flag to take effect.
  void CreateCommand() override {
    if (NoBlanks)
      SetCommand(New<TNoBlankCommand>());
    else
      SetCommand(New<TTestCommand>());
  }
  void ExecCommand(int32_t Iters, int32_t Offset) override {
    TCRRecordSet::ExecCommand(Iters, Offset);
    // Marks the cursor fetched after the base execution.
    GetCommand()->SetCursorState(csFetched);
  }
  void InternalDescribeFields() override {
    // FieldNo is the list count plus one, so ID is 1, NAME 2, "my col" 3 and NOTE 4. Size comes
    // from the data type and length.
    auto Add = [this](const char* Name, uint16_t Type, uint16_t Len) {
      auto* F = static_cast<TCRFieldDesc*>(CreateFieldDesc());
      F->Name = F->ActualName = Name;
      F->SetDataType(Type);
      F->Length = Len;
      F->Size = GetFieldDataSize(Type, Len);
      F->FieldNo = uint16_t(FieldDescs->Count() + 1);
      FieldDescs->Add(F);
    };
    Add("ID", tcSInt32, 0);
    Add("NAME", tcAnsiStr, 10);
    Add("my col", tcAnsiStr, 10);
    Add("NOTE", tcLobAnsi, 0);
  }
  // Reports zero rows and marks the cursor fetched, so any fetch ends at once.
  void ReadRows(PBlockHeader, bool, int32_t& Count) override {
    Count = 0;
    GetCommand()->SetCursorState(csFetched);
  }
  static inline bool NoBlanks = false;
};

// Answers the generator's queries from public fields, so each case can choose the buffers, the
// blob state, a taken parameter name and the statement text.
class TTestService : public TSQLGeneratorService {
  AX_CLASS(TTestService, TSQLGeneratorService)
 public:
  void* GetNewRecBuf() override { return NewBuf; }
  void* GetOldRecBuf() override { return OldBuf; }
  bool IsBlobModified(TFieldDesc*) override { return BlobModified; }
  // Only the one name in TakenName counts as already used. Setting it to "ID" makes a refresh name
  // its parameter "P_1_ID".
  bool ParamNameExists(const std::string& Name) override { return Name == TakenName; }
  void GetSQL(std::string& Text) override { Text = SQL; }
  // An empty FinalSQL falls back to SQL.
  void GetFinalSQL(std::string& Text) override { Text = FinalSQL.empty() ? SQL : FinalSQL; }
  void GetUpdatingTable(std::string& Text) override { Text.clear(); }

  void* NewBuf = nullptr;
  void* OldBuf = nullptr;
  bool BlobModified = false;
  std::string TakenName;
  std::string SQL = "SELECT * FROM T";
  std::string FinalSQL;
};

// A record set over table T (or TableName) with its generator and two
// record buffers: old ID 7, NAME 'a', "my col" 'b'; new the same.
struct TFixture {
  // NoBlanks is set only around New and reset right after, so later fixtures get the default
  // dialect.
  explicit TFixture(const std::string& TableName = "T", bool NoBlanks = false) {
    TTableRecordSet::NoBlanks = NoBlanks;
    Rs = New<TTableRecordSet>();
    TTableRecordSet::NoBlanks = false;
    Rs->SetSQL("SELECT * FROM " + TableName);
    // Opened before the table info is added, since the fields exist only after Open has described
    // them.
    Rs->Open();
    TCRTableInfo* T = Rs->GetTablesInfo()->Add();
    T->SetTableName(TableName);
    // Every field belongs to the one table. An empty UpdatingTable then selects it as index 0.
    for (int32_t I = 0; I < Rs->FieldDescs->Count(); ++I) Field(I)->TableInfo = T;
    Rs->SetProp(pcUpdatingTable, std::string(""));
    // The generator creates its own service from the class reference; Service() reaches it through
    // a downcast.
    Gen = New<TDASQLGenerator>(ClassRefOf<TTestService, TSQLGeneratorService>());
    Gen->SetRecordSet(Rs.get());
    // Both buffers get ID 7, NAME "a" and "my col" "b", so old and new start equal and only a
    // setup change differs. Complex fields are created so that NOTE has its blob.
    for (void** B : {&NewBuf, &OldBuf}) {
      *B = Rs->AllocRecBuf();
      Rs->InitRecord(*B);
      Rs->CreateComplexFields(*B, true);
      Rs->WriteFieldAsVariant(*Field(0), *B, Variant(int32_t(7)));
      Rs->WriteFieldAsVariant(*Field(1), *B, Variant(std::string("a")));
      Rs->WriteFieldAsVariant(*Field(2), *B, Variant(std::string("b")));
    }
    Service()->NewBuf = NewBuf;
    Service()->OldBuf = OldBuf;
  }
  // Complex fields are freed before the buffers that hold them.
  ~TFixture() {
    for (void* B : {NewBuf, OldBuf}) {
      Rs->FreeComplexFields(B, true);
      Rs->FreeRecBuf(B);
    }
  }
  TCRFieldDesc* Field(int32_t I) { return static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(I)); }
  TTestService* Service() { return static_cast<TTestService*>(Gen->GetService()); }
  // Defaults: every field (not only modified ones), and index -1. Params is a member, so Names()
  // and the marker checks read the last generated statement.
  std::string Generate(_TStatementType Type, bool ModifiedOnly = false, int32_t Index = -1) {
    std::string SQL;
    Gen->GenerateSQL(SQL, Params, Type, ModifiedOnly, Index);
    return SQL;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> N;
    for (int32_t I = 0; I < Params.Count(); ++I) N.push_back(Params[I]->SQLName);
    return N;
  }

  std::unique_ptr<TTableRecordSet> Rs;
  std::unique_ptr<TDASQLGenerator> Gen;
  TDAParamsInfo Params;
  void* NewBuf = nullptr;
  void* OldBuf = nullptr;
};

// Every recorded marker is a "?" at its position in the joined text.
void ExpectMarkersInPlace(TFixture& F, const std::string& SQL) {
  for (int32_t I = 0; I < F.Params.Count(); ++I) {
    const TDAParamInfo& P = *F.Params[I];
    EXPECT_EQ(P.EndPosition - P.StartPosition, 1);
    const int32_t At = F.Gen->GetParamOffset(P) + P.StartPosition - 1;
    ASSERT_GE(At, 0);
    ASSERT_LT(size_t(At), SQL.size()) << SQL;
    EXPECT_EQ(SQL[size_t(At)], '?') << SQL << " param " << I;
  }
}

// Statements with their marker counts checked by Python's sqlite3 against
// the schema of T; the empty string when all prepare, else Python's report.
std::string CheckWithSQLite(const std::vector<std::pair<std::string, int32_t>>& Statements) {
  char Path[] = "/tmp/ax_sqlgen_XXXXXX";
  // mkstemp creates the file and fills in the XXXXXX. The descriptor is closed because the stream
  // reopens the file by name.
  const int Fd = mkstemp(Path);
  if (Fd < 0) return "no temporary file";
  close(Fd);
  {
    std::ofstream Out(Path, std::ios::binary);
    for (auto& S : Statements) Out << S.second << '\x1f' << S.first << '\x1e';
  }
  const std::string Script =
      "import sqlite3,sys\n"
      "db=sqlite3.connect(':memory:')\n"
      "db.execute('CREATE TABLE T(ID INTEGER, NAME TEXT, \"my col\" TEXT, NOTE TEXT)')\n"
      "db.execute('CREATE TABLE \"my table\"(ID INTEGER, NAME TEXT, \"my col\" TEXT, NOTE TEXT)')\n"
      "bad=[]\n"
      "for rec in open(sys.argv[1],encoding='utf-8').read().split('\\x1e')[:-1]:\n"
      "  n,sql=rec.split('\\x1f')\n"
      "  try: db.execute(sql,[None]*int(n))\n"
      "  except Exception as e: bad.append(repr(sql)+': '+str(e))\n"
      "print('\\n'.join(bad) if bad else 'OK')\n";
  // The script travels in the AX_SCRIPT variable and is expanded by the shell inside double
  // quotes. stderr is merged, so a Python failure shows in the output.
  const std::string Cmd = "python3 -c \"$AX_SCRIPT\" " + std::string(Path) + " 2>&1";
  setenv("AX_SCRIPT", Script.c_str(), 1);
  const std::string Result = testtools::RunCommand(Cmd).Out;
  unlink(Path);
  if (Result == "OK\n") return "";
  // Empty output is read as Python being absent; any other output is returned as the report.
  return Result.empty() ? "python3 not available" : Result;
}

}  // namespace

// Each case gives a title, statement type, ModifiedOnly, index, a setup, the expected text and the
// recorded parameter names in order.
TEST(SQLGenerator, RowStatementsTable) {
  struct TCase {
    const char* Title;
    _TStatementType Type;
    bool ModifiedOnly;
    int32_t Index;
    std::function<void(TFixture&)> Setup;
    const char* SQL;
    std::vector<std::string> Names;
  };
  auto KeyID = [](TFixture& F) { F.Rs->SetProp(pcKeyFields, std::string("ID")); };
  const std::vector<TCase> Cases = {
      {"insert every data field", _stInsert, false, -1, KeyID,
       "INSERT INTO T\n  (ID, NAME, \"my col\", NOTE)\nVALUES\n  (?, ?, ?, ?)",
       {"ID", "NAME", "\"my col\"", "NOTE"}},
      {"insert leaves out a null field never set", _stInsert, true, -1,
       [&](TFixture& F) {
         KeyID(F);
         // Both buffers are equal, so with ModifiedOnly the insert still takes ID and "my col". It
         // leaves out the null NAME and the NOTE blob, which the service reports unmodified.
         F.Rs->SetFieldNull(*F.Field(1), F.NewBuf, true);
       },
       "INSERT INTO T\n  (ID, \"my col\")\nVALUES\n  (?, ?)", {"ID", "\"my col\""}},
      {"update of the changed field", _stUpdate, true, -1,
       [&](TFixture& F) {
         KeyID(F);
         // Only NAME differs ("z" against "a"), so SET holds NAME alone. The condition compares
         // the old key, named "Old_ID".
         F.Rs->WriteFieldAsVariant(*F.Field(1), F.NewBuf, Variant(std::string("z")));
       },
       "UPDATE T\nSET\n  NAME = ?\nWHERE\n  ID = ?", {"NAME", "Old_ID"}},
      {"update with nothing changed is empty", _stUpdate, true, -1, KeyID, "", {}},
      {"update of every field", _stUpdate, false, 2, KeyID,
       "UPDATE T\nSET\n  ID = ?, NAME = ?, \"my col\" = ?, NOTE = ?\nWHERE\n  ID = ?",
       {"P_2_ID", "P_2_NAME", "\"P_2_my col\"", "P_2_NOTE", "P_2_Old_ID"}},
      {"delete by key", _stDelete, false, -1, KeyID, "DELETE FROM T\nWHERE\n  ID = ?",
       {"Old_ID"}},
      {"a null key writes IS NULL and no marker", _stDelete, false, 0,
       [&](TFixture& F) {
         KeyID(F);
         // A null old key is written as IS NULL, with no marker and no parameter.
         F.Rs->SetFieldNull(*F.Field(0), F.OldBuf, true);
       },
       "DELETE FROM T\nWHERE\n  ID IS NULL", {}},
      {"no key: every non-blob data field", _stDelete, false, -1,
       [](TFixture& F) { F.Rs->SetFieldNull(*F.Field(1), F.OldBuf, true); },
       "DELETE FROM T\nWHERE\n  ID = ? AND NAME IS NULL AND \"my col\" = ?",
       {"Old_ID", "\"Old_my col\""}},
      {"two keys", _stDelete, false, -1,
       [](TFixture& F) { F.Rs->SetProp(pcKeyFields, std::string("ID;my col")); },
       "DELETE FROM T\nWHERE\n  ID = ? AND \"my col\" = ?", {"Old_ID", "\"Old_my col\""}},
      {"identity field is the key", _stDelete, false, -1,
       [](TFixture& F) {
         // An auto-increment field in the updating table serves as the key with no KeyFields set.
         F.Field(0)->IsAutoIncrement = true;
         F.Rs->SetProp(pcUpdatingTable, std::string("T"));
       },
       "DELETE FROM T\nWHERE\n  ID = ?", {"Old_ID"}},
      {"identity is left out of the insert", _stInsert, false, -1,
       [](TFixture& F) {
         F.Field(0)->IsAutoIncrement = true;
         F.Rs->SetProp(pcUpdatingTable, std::string("T"));
       },
       "INSERT INTO T\n  (NAME, \"my col\", NOTE)\nVALUES\n  (?, ?, ?)",
       {"NAME", "\"my col\"", "NOTE"}},
      {"quote names", _stUpdate, false, -1,
       [&](TFixture& F) {
         KeyID(F);
         // With QuoteNames on the command, the table and every field name are quoted, and so are
         // the parameter names.
         F.Rs->GetCommand()->SetProp(pcQuoteNames, true);
       },
       "UPDATE \"T\"\nSET\n  \"ID\" = ?, \"NAME\" = ?, \"my col\" = ?, \"NOTE\" = ?\nWHERE\n  "
       "\"ID\" = ?",
       {"\"ID\"", "\"NAME\"", "\"my col\"", "\"NOTE\"", "\"Old_ID\""}},
      {"changed blob by the owner's word", _stUpdate, true, -1,
       [&](TFixture& F) {
         KeyID(F);
         // With the service reporting the blob modified, NOTE is the only field in SET.
         F.Service()->BlobModified = true;
       },
       "UPDATE T\nSET\n  NOTE = ?\nWHERE\n  ID = ?", {"NOTE", "Old_ID"}},
      {"refresh reads the row by its current key", _stRefresh, false, 5, KeyID,
       "SELECT ID AS _0, NAME AS _1, \"my col\" AS _2, NOTE AS _3 FROM T\nWHERE\n  ID = ?",
       {"ID"}},
      {"refresh with the name taken in the statement", _stRefresh, false, -1,
       [&](TFixture& F) {
         KeyID(F);
         // A name already taken in the statement gets the "P_1_" prefix even with index -1.
         F.Service()->TakenName = "ID";
       },
       "SELECT ID AS _0, NAME AS _1, \"my col\" AS _2, NOTE AS _3 FROM T\nWHERE\n  ID = ?",
       {"P_1_ID"}},
      {"refresh with cached updates not yet applied compares the old key", _stRefresh, false, -1,
       [&](TFixture& F) {
         KeyID(F);
         // With cached updates on and not applying, the refresh compares the old key value, named
         // "Old_ID".
         F.Rs->CachedUpdates = true;
         F.Rs->Applying = false;
       },
       "SELECT ID AS _0, NAME AS _1, \"my col\" AS _2, NOTE AS _3 FROM T\nWHERE\n  ID = ?",
       {"Old_ID"}},
      {"lock writes nothing", _stLock, false, -1, KeyID, "", {}},
  };
  std::vector<std::pair<std::string, int32_t>> ForSQLite;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Title);
    // A fresh fixture for each case, so one setup cannot change another case.
    TFixture F;
    C.Setup(F);
    const std::string SQL = F.Generate(C.Type, C.ModifiedOnly, C.Index);
    EXPECT_EQ(SQL, C.SQL);
    EXPECT_EQ(F.Names(), C.Names);
    ExpectMarkersInPlace(F, SQL);
    for (int32_t I = 0; I < F.Params.Count(); ++I)
      EXPECT_EQ(F.Params[I]->ParamType, pdInput);
    // Empty statements, such as an update with nothing changed or a lock, are not sent to SQLite.
    if (!SQL.empty()) ForSQLite.emplace_back(SQL, F.Params.Count());
  }
  const std::string Report = CheckWithSQLite(ForSQLite);
  // The whole test is skipped when python3 is missing; any other report fails it.
  if (Report == "python3 not available") GTEST_SKIP() << Report;
  EXPECT_EQ(Report, "");
}

// For the update by key ID: parameter 1 is NAME's new value in the fields builder, and parameter 4
// is ID's old value in the condition builder.
TEST(SQLGenerator, ParamRecordsFieldOldValueAndBuilder) {
  TFixture F;
  F.Rs->SetProp(pcKeyFields, std::string("ID"));
  const std::string SQL = F.Generate(_stUpdate, false, -1);
  ASSERT_EQ(F.Params.Count(), 5);
  EXPECT_EQ(F.Params[1]->FieldDesc, F.Field(1));
  EXPECT_FALSE(F.Params[1]->Old);
  EXPECT_EQ(F.Params[1]->SB, F.Gen->GetFieldsSB());
  EXPECT_EQ(F.Params[4]->FieldDesc, F.Field(0));
  EXPECT_TRUE(F.Params[4]->Old);
  EXPECT_EQ(F.Params[4]->SB, F.Gen->GetConditionSB());
  // The condition's marker is the last character of the statement.
  EXPECT_EQ(F.Gen->GetParamOffset(*F.Params[4]) + F.Params[4]->StartPosition,
            int32_t(SQL.size()));
  // A parameter whose builder is the header builder has no offset and raises the internal error
  // naming the builder as Unknown.
  TDAParamInfo Stray;
  Stray.SB = F.Gen->GetHeaderSB();
  EXPECT_EQ(ErrorOf([&] { F.Gen->GetParamOffset(Stray); }),
            "Internal error in TDASQLGenerator.GetParamOffset.\r\nInvalid ParamInfo.SB: Unknown");
  // Assign carries the generator's fields.
  TDAParamInfo Copy;
  // Assign copies FieldDesc, Old, SB and ParamType from the source parameter.
  Copy.Assign(F.Params[4]);
  EXPECT_EQ(Copy.FieldDesc, F.Field(0));
  EXPECT_TRUE(Copy.Old);
  EXPECT_EQ(Copy.SB, F.Gen->GetConditionSB());
  EXPECT_EQ(Copy.ParamType, pdInput);
}

TEST(SQLGenerator, NamesForDialectsAndQuotedTables) {
  {
    // A dialect without blanks in parameter names takes the field number.
    TFixture F("T", true);
    // In the no-blank dialect, the key "my col" at index 1 is named by its field number 3:
    // "P_1_Old_3".
    F.Rs->SetProp(pcKeyFields, std::string("my col"));
    EXPECT_EQ(F.Generate(_stDelete, false, 1), "DELETE FROM T\nWHERE\n  \"my col\" = ?");
    EXPECT_EQ(F.Names(), std::vector<std::string>{"P_1_Old_3"});
  }
  {
    // A table name with a blank is quoted in both DELETE and INSERT, and the insert must prepare
    // against the "my table" schema.
    TFixture F("my table");
    F.Rs->SetProp(pcKeyFields, std::string("ID"));
    EXPECT_EQ(F.Generate(_stDelete), "DELETE FROM \"my table\"\nWHERE\n  ID = ?");
    const std::string Ins = F.Generate(_stInsert);
    EXPECT_EQ(Ins.substr(0, 26), "INSERT INTO \"my table\"\n  (");
    const std::string Report = CheckWithSQLite({{Ins, F.Params.Count()}});
    if (Report != "python3 not available") {
      EXPECT_EQ(Report, "");
    }
  }
}

TEST(SQLGenerator, Errors) {
  {
    // Only a blob to compare and no key.
    TFixture F;
    // With ID, NAME and "my col" read-only, only the NOTE blob is left to compare. With no key,
    // delete and update raise "Key fields not found".
    for (int32_t I = 0; I < 3; ++I) F.Field(I)->ReadOnly = true;
    F.Rs->SetProp(pcUpdatingTable, std::string("T"));
    EXPECT_EQ(ErrorOf([&] { F.Generate(_stDelete); }), "Key fields not found");
    EXPECT_EQ(ErrorOf([&] { F.Generate(_stUpdate); }), "Key fields not found");
    // Query and batch-update types are not row statements the generator writes.
    EXPECT_EQ(ErrorOf([&] { F.Generate(_stQuery); }), "Bad statement type");
    EXPECT_EQ(ErrorOf([&] { F.Generate(_stBatchUpdate); }), "Bad statement type");
    // An empty statement text makes the count statement raise.
    F.Service()->SQL.clear();
    std::string SQL;
    EXPECT_EQ(ErrorOf([&] { F.Gen->GenerateRecCountSQL(SQL, true); }),
              "No SQL statement provided");
  }
  {
    TFixture F;
    // An empty table name raises for the insert.
    F.Rs->GetTablesInfo()->GetItem(0)->SetTableName("");
    EXPECT_EQ(ErrorOf([&] { F.Generate(_stInsert); }), "TableInfo name must be provided");
  }
  {
    // Without an updating table there is nothing to write.
    TFixture F;
    // With no tables and an empty UpdatingTable, the insert comes back empty rather than raising.
    F.Rs->GetTablesInfo()->Clear();
    F.Rs->SetProp(pcUpdatingTable, std::string(""));
    EXPECT_EQ(F.Generate(_stInsert), "");
  }
  {
    // An owner without a buffer is refused, not read.
    TFixture F;
    F.Rs->SetProp(pcKeyFields, std::string("ID"));
    // A null old buffer must raise some error; the message is not fixed here.
    F.Service()->OldBuf = nullptr;
    EXPECT_NE(ErrorOf([&] { F.Generate(_stDelete); }), "");
  }
}

TEST(SQLGenerator, OtherStatements) {
  TFixture F;
  F.Rs->SetProp(pcKeyFields, std::string("ID"));
  std::string SQL;
  // true counts over SQL. false counts over FinalSQL, which keeps its marker.
  F.Gen->GenerateRecCountSQL(SQL, true);
  EXPECT_EQ(SQL, "SELECT COUNT(*) FROM (SELECT * FROM T)");
  F.Service()->FinalSQL = "SELECT ID FROM T WHERE ID > ?";
  F.Gen->GenerateRecCountSQL(SQL, false);
  EXPECT_EQ(SQL, "SELECT COUNT(*) FROM (SELECT ID FROM T WHERE ID > ?)");
  // The _stRecCount type gives the count over SQL even though FinalSQL now differs.
  EXPECT_EQ(F.Generate(_stRecCount), "SELECT COUNT(*) FROM (SELECT * FROM T)");
  // An order of only blanks adds no ORDER BY. A table name with a blank is quoted and the order is
  // appended as given.
  F.Gen->GenerateTableSQL(SQL, "T", "  ");
  EXPECT_EQ(SQL, "SELECT * FROM T\n");
  F.Gen->GenerateTableSQL(SQL, "my table", "ID DESC");
  EXPECT_EQ(SQL, "SELECT * FROM \"my table\"\nORDER BY ID DESC\n");
  F.Gen->GenerateEmptyTableSQL(SQL, "my table");
  EXPECT_EQ(SQL, "DELETE FROM \"my table\"");
  F.Gen->GenerateSelectSQL(SQL, "a, b");
  EXPECT_EQ(SQL, "SELECT a, b");

  F.Service()->SQL = "SELECT * FROM T WHERE NAME = 'x'";
  // The no-rows statement keeps the original condition in parentheses and adds "1=0".
  F.Gen->GenerateNoRowsSQL(SQL);
  EXPECT_NE(SQL.find("(NAME = 'x')"), std::string::npos) << SQL;
  EXPECT_NE(SQL.find("1=0"), std::string::npos) << SQL;

  F.Service()->FinalSQL = "SELECT * FROM T WHERE NAME = 'x'";
  // Check-deleted selects the key from FinalSQL, ordered by the key. When ActualName differs from
  // Name, it selects "id2 AS ID" and orders by id2.
  EXPECT_EQ(F.Generate(_stRefreshCheckDeleted),
            "SELECT ID FROM T WHERE NAME = 'x' ORDER BY ID");
  F.Field(0)->ActualName = "id2";
  // The cached quoted name is cleared so it is rebuilt from the new ActualName, and cleared again
  // after ActualName is restored.
  F.Field(0)->QuotedActualName[0].clear();
  EXPECT_EQ(F.Generate(_stRefreshCheckDeleted),
            "SELECT id2 AS ID FROM T WHERE NAME = 'x' ORDER BY id2");
  F.Field(0)->ActualName = "ID";
  F.Field(0)->QuotedActualName[0].clear();

  // Refresh of a read-only record set: the statement itself with the key.
  F.Rs->SetProp(pcReadOnly, true);
  const std::string Refresh = F.Generate(_stRefresh);
  EXPECT_NE(Refresh.find("(NAME = 'x')"), std::string::npos) << Refresh;
  EXPECT_NE(Refresh.find("\n  ID = ?"), std::string::npos) << Refresh;
  EXPECT_EQ(F.Names(), std::vector<std::string>{"ID"});
  const std::string Quick = F.Generate(_stRefreshQuick);
  EXPECT_NE(Quick.find("ID = ?"), std::string::npos) << Quick;
  // Both refresh forms and the count statement must prepare, each with its given number of bound
  // values.
  const std::string Report =
      CheckWithSQLite({{Refresh, 1}, {Quick, 1}, {"SELECT COUNT(*) FROM (SELECT * FROM T)", 0}});
  if (Report != "python3 not available") {
    EXPECT_EQ(Report, "");
  }
}

TEST(SQLGenerator, AliasesAndClone) {
  TFixture F;
  struct {
    const char* Name;
    int32_t Index;
  } const Cases[] = {{"_3", 3}, {"_0", 0}, {"_", -1}, {"3", -1}, {"x3", -1}, {"_a", -1}, {"", -1}};
  for (auto& C : Cases) EXPECT_EQ(F.Gen->GetParamIndexFromName(C.Name), C.Index) << C.Name;
  std::string A;
  // IndexToAlias turns 12 into "_12", and GetParamIndexFromName maps that back to 12.
  F.Gen->IndexToAlias(A, 12);
  EXPECT_EQ(A, "_12");
  EXPECT_EQ(F.Gen->GetParamIndexFromName(A), 12);

  // The clone shares the record set but has its own service, of the same test class.
  auto C = F.Gen->Clone();
  auto* G = dynamic_cast<TDASQLGenerator*>(C.get());
  ASSERT_NE(G, nullptr);
  EXPECT_EQ(G->GetRecordSet(), F.Rs.get());
  EXPECT_NE(G->GetService(), F.Gen->GetService());
  EXPECT_TRUE(G->GetService()->Is<TTestService>());
}
