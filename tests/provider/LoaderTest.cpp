// The bulk loader: column discovery, the INSERT it prepares, the row and
// column checks of handed-in values, when rows are sent, clearing of values
// between rows and the references held for shared objects; the data helper.
#include <gtest/gtest.h>

#include "TestProvider.h"
#include "rtl/SysUtils.h"

using namespace axtest;

namespace {

// Describes ID (32-bit), NAME (text of 10), AMOUNT (scaled decimal 19,4),
// "my col" (text of 5) and a read-only STAMP.
class TDescribedRecordSet : public TCRRecordSet {
  AX_CLASS(TDescribedRecordSet, TCRRecordSet)
 public:
  void CreateCommand() override { SetCommand(New<TTestCommand>()); }
  void InternalDescribeFields() override {
    auto Add = [this](const char* Name, uint16_t Type, uint16_t Len, int16_t Scale, bool RO) {
      auto* F = static_cast<TCRFieldDesc*>(CreateFieldDesc());
      F->Name = F->ActualName = Name;
      F->SetDataType(Type);
      F->Length = Len;
      F->Scale = Scale;
      F->Size = GetFieldDataSize(Type, Len);
      F->ReadOnly = RO;
      F->FieldNo = uint16_t(FieldDescs->Count() + 1);
      F->ActualFieldNo = FieldDescs->Count();
      FieldDescs->Add(F);
    };
    Add("ID", tcSInt32, 0, 0, false);
    Add("NAME", tcAnsiStr, 10, 0, false);
    Add("AMOUNT", tcBcd, 19, 4, false);
    Add("my col", tcAnsiStr, 5, 0, false);
    Add("STAMP", tcSInt64, 0, 0, true);
  }
  void ExecCommand(int32_t Iters, int32_t Offset) override {
    Log().Add("open " + GetCommand()->GetFinalSQL());
    TCRRecordSet::ExecCommand(Iters, Offset);
    GetCommand()->SetCursorState(csFetched);
  }
  void ReadRows(PBlockHeader, bool, int32_t& Count) override {
    Count = 0;
    GetCommand()->SetCursorState(csFetched);
  }
};

class TLoaderConnection : public TTestConnection {
  AX_CLASS(TLoaderConnection, TTestConnection)
 public:
  TCRRecordSetClass GetRecordSetClass() override {
    return ClassRefOf<TDescribedRecordSet, TCRRecordSet>();
  }
};

class TTestLoader : public TCRSimpleLoader {
  AX_CLASS(TTestLoader, TCRSimpleLoader)
 public:
  void CreateCommand() override {
    Command = New<TTestCommand>();
    Command->SetProp(pcSkipSQLParsing, true);
  }
};

// Each executed row as the text of its parameter values ("1|a|null").
struct TRowCapture {
  TRowCapture() {
    TTestCommand::OnExecute = [this](TTestCommand* C) {
      if (C->GetSQL().rfind("INSERT", 0) != 0) return;
      std::string Row;
      for (int32_t I = 0; I < C->GetParams().Count(); ++I) {
        Variant V;
        C->GetParams()[I]->GetValue(V);
        Row += (I ? "|" : "") + (V.IsNull() || V.IsEmpty()              ? std::string("null")
                                 : V.VarType() == varSharedObject ? std::string("object")
                                                                  : V.AsString());
      }
      Rows.push_back(Row);
    };
  }
  ~TRowCapture() { TTestCommand::OnExecute = nullptr; }
  std::vector<std::string> Rows;
};

std::unique_ptr<TTestLoader> PreparedLoader(TCRConnection* Conn, const char* Table = "T") {
  auto L = New<TTestLoader>();
  L->SetConnection(Conn);
  L->TableName = Table;
  L->CreateColumnsFromTable();
  L->Prepare();
  return L;
}

}  // namespace

// Discovery asks the connection for a record set, which here is TDescribedRecordSet, so the column
// list below mirrors its five fields.
TEST(Loader, ColumnsFromTableAndInsertText) {
  auto Conn = New<TLoaderConnection>();
  Log().Clear();
  auto L = New<TTestLoader>();
  L->SetConnection(Conn.get());
  L->TableName = "my table";
  L->CreateColumnsFromTable();
  // Discovery opens a query that names the table but matches no row, so only the shape comes back;
  // the table name is quoted because of its space.
  EXPECT_NE(std::find(Log().Events.begin(), Log().Events.end(),
                      "open SELECT * FROM \"my table\" WHERE 1=0"),
            Log().Events.end());
  TCRLoaderColumns& C = L->GetColumns();
  ASSERT_EQ(C.Count(), 4);  // the read-only STAMP is left out
  EXPECT_EQ(C[1]->Name, "NAME");
  // A text column carries its length as Size and no precision, while the scaled decimal moves its
  // length into Precision and reports Size 0.
  EXPECT_EQ(C[1]->Size, 10);
  EXPECT_EQ(C[1]->Precision, 0);
  EXPECT_EQ(C[2]->DataType, tcBcd);
  EXPECT_EQ(C[2]->Precision, 19);
  EXPECT_EQ(C[2]->Scale, 4);
  EXPECT_EQ(C[2]->Size, 0);
  // ActualFieldNo is the 0-based position set in InternalDescribeFields, so the fourth field, "my
  // col", is 3.
  EXPECT_EQ(C[3]->ActualFieldNo, 3);
  // The lookup ignores case, so "name" finds NAME at index 1.
  EXPECT_EQ(C.IndexOf("name"), 1);
  EXPECT_EQ(C.FindColumn("nope"), nullptr);
  // FindColumn answers nullptr for an unknown name, while ColumnByName raises.
  EXPECT_EQ(ErrorOf([&] { C.ColumnByName("nope"); }), "Invalid column name");

  L->Prepare();
  // Only names that need quoting, here "my col", are quoted by default, and there is one "?"
  // placeholder per column, in column order.
  EXPECT_EQ(L->GetCommand()->GetSQL(),
            "INSERT INTO \"my table\"(ID,NAME,AMOUNT,\"my col\") VALUES (?,?,?,?)");
  ASSERT_EQ(L->GetCommand()->GetParams().Count(), 4);
  // Each parameter takes the column's type and size and is input only.
  EXPECT_EQ(L->GetCommand()->GetParams()[1]->GetDataType(), tcAnsiStr);
  EXPECT_EQ(L->GetCommand()->GetParams()[1]->GetSize(), 10);
  EXPECT_EQ(L->GetCommand()->GetParams()[1]->GetParamType(), pdInput);
  L->Finish();
  // Finish empties the prepared command's parameter list.
  EXPECT_EQ(L->GetCommand()->GetParams().Count(), 0);

  // With pcQuoteNames every column name is quoted but the plain table name T is not, and with
  // SkipReadOnlyFields off the read-only STAMP joins the list, giving 5 columns.
  L->SetProp(pcQuoteNames, true);
  L->SkipReadOnlyFields = false;
  L->TableName = "T";
  L->CreateColumnsFromTable();
  EXPECT_EQ(L->GetColumns().Count(), 5);
  L->Prepare();
  EXPECT_EQ(L->GetCommand()->GetSQL(),
            "INSERT INTO T(\"ID\",\"NAME\",\"AMOUNT\",\"my col\",\"STAMP\") VALUES (?,?,?,?,?)");
  L->GetColumns().Clear();
  L->Prepare();
  // An empty column list still prepares, with empty name and value lists rather than an error.
  EXPECT_EQ(L->GetCommand()->GetSQL(), "INSERT INTO T() VALUES ()");

  // Positions are taken for columns that lack one.
  auto* Extra = new TCRLoaderColumn();
  Extra->Name = "name";
  L->GetColumns().Add(Extra);
  L->UpdateColumnsFromTable();
  // The hand-made column "name" is matched to NAME without regard to case and so takes position 1.
  EXPECT_EQ(Extra->ActualFieldNo, 1);
}

TEST(Loader, RowsAreSentInOrder) {
  auto Conn = New<TLoaderConnection>();
  TRowCapture Cap;
  auto L = PreparedLoader(Conn.get());
  L->DoLoad();  // nothing pending
  EXPECT_TRUE(Cap.Rows.empty());
  // Row numbers start at 1, and values for a row are held until a value for a later row or DoLoad
  // arrives.
  L->PutColumnData(0, 1, Variant(int32_t(1)));
  L->PutColumnData(1, 1, Variant(std::string("a")));
  EXPECT_TRUE(Cap.Rows.empty());
  L->PutColumnData(0, 2, Variant(int32_t(2)));  // sends row 1
  ASSERT_EQ(Cap.Rows.size(), 1u);
  // AMOUNT and "my col" were never given, so they go out as null.
  EXPECT_EQ(Cap.Rows[0], "1|a|null|null");
  EXPECT_EQ(L->GetLoadedRows(), 1);
  // Row 1 has been sent, so going back to it is refused.
  EXPECT_EQ(ErrorOf([&] { L->PutColumnData(0, 1, Variant(int32_t(9))); }), "Invalid row number");
  L->PutColumnData(3, 2, Variant(std::string("x")));
  // DoLoad sends the pending row 2, and a second DoLoad finds nothing left to send.
  L->DoLoad();
  L->DoLoad();  // sent already
  ASSERT_EQ(Cap.Rows.size(), 2u);
  EXPECT_EQ(Cap.Rows[1], "2|null|null|x");  // NAME was cleared after row 1
  L->Finish();
}

TEST(Loader, ChecksOfHandedInValues) {
  auto Conn = New<TLoaderConnection>();
  TRowCapture Cap;
  auto L = PreparedLoader(Conn.get());
  struct {
    int32_t Column, Row;
    const char* Error;
  } const Cases[] = {
      {0, 0, "Invalid row number"}, {0, 2, "Invalid row number"},
      {-1, 1, "Invalid column number"}, {4, 1, "Invalid column number"},
  };
  // With no row begun, only row 1 is accepted, so rows 0 and 2 are refused; column numbers must
  // lie in 0..3 for the four columns.
  for (auto& C : Cases)
    EXPECT_EQ(ErrorOf([&] { L->PutColumnData(C.Column, C.Row, Variant(int32_t(5))); }), C.Error)
        << C.Column << "," << C.Row;
  // Refused values leave the last row unchanged at -1.
  EXPECT_EQ(L->GetLastRow(), -1);

  // A refused value for the next row must not send the pending row twice.
  L->PutColumnData(0, 1, Variant(int32_t(1)));
  // The refusal happens before row 1 is sent, so the later valid value for row 2 sends row 1
  // exactly once, as the next check shows.
  EXPECT_EQ(ErrorOf([&] { L->PutColumnData(7, 2, Variant(int32_t(2))); }),
            "Invalid column number");
  L->PutColumnData(0, 2, Variant(int32_t(2)));
  L->DoLoad();
  EXPECT_EQ(Cap.Rows, (std::vector<std::string>{"1|null|null|null", "2|null|null|null"}));

  // Without a prepared statement values are refused.
  auto Bare = New<TTestLoader>();
  // The loader has a column but was never prepared, so a value has no statement to go into.
  Bare->GetColumns().Add(new TCRLoaderColumn());
  EXPECT_EQ(ErrorOf([&] { Bare->PutColumnData(0, 1, Variant(int32_t(1))); }),
            "The PutColumnData method must be called from the OnPutData event only");
  // A table name of blanks counts as undefined for both Prepare and discovery.
  Bare->TableName = "  ";
  EXPECT_EQ(ErrorOf([&] { Bare->Prepare(); }), "TableName must be defined");
  EXPECT_EQ(ErrorOf([&] { Bare->CreateColumnsFromTable(); }), "TableName must be defined");

  Variant V;
  // The loader handles only its own properties, and any other number raises an internal error that
  // names it.
  EXPECT_EQ(ErrorOf([&] { Bare->SetProp(pcFetchAll, true); }),
            "Internal error in TCRLoader.SetProp.\r\nInvalid Prop: 12");
  EXPECT_EQ(ErrorOf([&] { Bare->GetProp(7, V); }),
            "Internal error in TCRLoader.GetProp.\r\nInvalid Prop: 7");
  // Values are cleared after each row unless this property is turned off.
  ASSERT_TRUE(Bare->GetProp(pcClearValuesAfterRow, V));
  EXPECT_TRUE(V.AsBoolean());
}

TEST(Loader, ValuesKeptWithoutClearingAndFailedSendKeepsCount) {
  auto Conn = New<TLoaderConnection>();
  TRowCapture Cap;
  auto L = PreparedLoader(Conn.get());
  // With clearing off, NAME given for row 1 is sent again in row 2, because nothing replaced it.
  L->SetProp(pcClearValuesAfterRow, false);
  L->PutColumnData(1, 1, Variant(std::string("keep")));
  L->PutColumnData(0, 2, Variant(int32_t(2)));
  L->DoLoad();
  EXPECT_EQ(Cap.Rows, (std::vector<std::string>{"null|keep|null|null", "2|keep|null|null"}));

  // A second loader is built by hand below.
  L->Finish();

  // An execution error passes through and the row stays pending (the test
  // command fails on a text that names FAIL).
  auto F = New<TTestLoader>();
  F->SetConnection(Conn.get());
  F->TableName = "FAIL";
  // The column is added by hand, so no discovery query runs against FAIL.
  F->GetColumns().Add(new TCRLoaderColumn());
  F->GetColumns()[0]->Name = "ID";
  F->Prepare();
  F->PutColumnData(0, 1, Variant(int32_t(1)));
  // The error comes out of DoLoad itself and the loaded-row count stays 0.
  EXPECT_EQ(ErrorOf([&] { F->DoLoad(); }), "execution failed");
  EXPECT_EQ(F->GetLoadedRows(), 0);
}

TEST(Loader, SharedObjectsLiveWhileTheirValueIsInUse) {
  auto Conn = New<TLoaderConnection>();
  TRowCapture Cap;
  // Both clearing modes run on the same connection and capture.
  for (bool Clear : {true, false}) {
    SCOPED_TRACE(Clear);
    auto L = PreparedLoader(Conn.get());
    L->SetProp(pcClearValuesAfterRow, Clear);
    auto* Blob = new TBlob(false);
    Variant V;
    // The variant refers to the blob, and the loader's parameter takes its own reference, so the
    // count goes from the creator's 1 to 2.
    Blob->ToVariant(V);
    L->PutColumnData(1, 1, V);
    EXPECT_EQ(Blob->RefCount(), 2);
    L->DoLoad();
    // After sending, clearing drops the loader's reference (back to 1), while without clearing the
    // value and its reference stay (2).
    EXPECT_EQ(Blob->RefCount(), Clear ? 1 : 2);
    // Replacing the value lets go of the old one.
    L->PutColumnData(1, 2, Variant(std::string("x")));
    EXPECT_EQ(Blob->RefCount(), 1);
    // The blob is stored again so that Finish is what must release it.
    L->PutColumnData(1, 2, V);
    L->Finish();
    EXPECT_EQ(Blob->RefCount(), 1);
    // This drops the creator's reference that NewShared gave.
    Blob->Release();
  }
}

TEST(DataHelper, BuildsAndWalksRows) {
  auto Conn = New<TLoaderConnection>();
  auto Rs = New<TDescribedRecordSet>();
  Rs->SetConnection(Conn.get());
  Rs->SetSQL("SELECT * FROM T");
  // Opening runs ExecCommand and ReadRows yields 0 rows, so the record set starts empty.
  Rs->Open();
  TDataHelper H(Rs.get());
  // A record can't be started before AllocBuffer gives the helper its buffer.
  EXPECT_NE(ErrorOf([&] { H.InitRecord(); }), "");
  H.AllocBuffer();
  for (int32_t I = 1; I <= 3; ++I) {
    H.InitRecord();
    // Field numbers are 1-based, so 1 is ID and 2 is NAME.
    H.SetFieldValue(1, Variant(I));
    H.SetFieldValue(2, Variant("n" + IntToStr(I)));
    H.AppendRecord();
  }
  // The record set has five fields, so field 9 is refused.
  EXPECT_NE(ErrorOf([&] { H.SetFieldValue(9, Variant(1)); }), "");
  // The walk must be rewound to the start, since appending left it at the end.
  Rs->SetToBegin();
  std::vector<std::string> Seen;
  while (H.NextRecord()) {
    Variant Id, Name, Amount;
    H.GetFieldValue(Id, 1);
    H.GetFieldValue(Name, 2);
    H.GetFieldValue(Amount, 3);
    // AMOUNT was never set, so each row reads it as null and adds "-".
    Seen.push_back(Id.AsString() + Name.AsString() + (Amount.IsNull() ? "-" : "?"));
  }
  EXPECT_EQ(Seen, (std::vector<std::string>{"1n1-", "2n2-", "3n3-"}));
}
