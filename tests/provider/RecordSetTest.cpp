// The provider record set: opening, block fetching, one-way reading,
// properties, mapping of field values, updating table and key fields.
#include <gtest/gtest.h>

#include "TestProvider.h"

using namespace axtest;

namespace {

// Produces a record set of Rows rows in blocks of FetchRows. One-way reading and fetch-all are set
// before Open, so the first fetch at Open already follows them. The caller owns the result.
std::unique_ptr<TRowsRecordSet> OpenRows(int32_t Rows, int32_t FetchRows, bool UniDir = false,
                                         bool All = false) {
  auto Rs = New<TRowsRecordSet>();
  Rs->RowCount = Rows;
  Rs->SetProp(pcFetchRows, FetchRows);
  Rs->SetProp(pcUniDirectional, UniDir);
  Rs->SetProp(pcFetchAll, All);
  Rs->SetSQL("SELECT ID, NAME FROM T");
  Rs->Open();
  return Rs;
}

// Returns 1..N, for example Range(3) = {1, 2, 3}, and an empty vector for N <= 0. This is the ID
// sequence ReadAll must return.
std::vector<int32_t> Range(int32_t N) {
  std::vector<int32_t> V;
  for (int32_t I = 1; I <= N; ++I) V.push_back(I);
  return V;
}

}  // namespace

// Each case gives rows, block size, one-way reading and fetch-all. Cases cover no rows, an exact
// block (5 by 5), one row past a block (6 by 5), several one-way blocks (15 and 16 by 5) and
// whole-result reads of 0, 1, 2, 6 and 12 rows.
TEST(RecordSetFetch, BlockSizesAndRowCounts) {
  struct {
    int32_t Rows, FetchRows;
    bool UniDir, All;
  } Cases[] = {{0, 5, false, false}, {5, 5, false, false}, {6, 5, false, false},
               {12, 5, false, true}, {15, 5, true, false}, {16, 5, true, false},
               {1, 1, true, false},  {7, 3, false, false}, {0, 5, false, true},
               {1, 5, false, true},  {2, 5, false, true},  {6, 5, false, true}};
  for (const auto& C : Cases) {
    // Labels failures with the case, for example "6 rows by 5 all".
    SCOPED_TRACE(testing::Message() << C.Rows << " rows by " << C.FetchRows
                                    << (C.UniDir ? " one-way" : "") << (C.All ? " all" : ""));
    auto Rs = OpenRows(C.Rows, C.FetchRows, C.UniDir, C.All);
    // Every row must come back once, in order, however the blocks split them.
    EXPECT_EQ(Rs->ReadAll(), Range(C.Rows));
    EXPECT_EQ(Rs->GetRecordCount(), C.Rows);
    EXPECT_TRUE(Rs->IsEof());
    // At the end further fetches add nothing.
    EXPECT_FALSE(Rs->Fetch(false));
  }
}

// The test reaches into BlockManager to check block sizes and the free list directly.
TEST(RecordSetFetch, WholeResultStartsWithABlockOfOneRow) {
  // A one-row result read whole takes one item, not a block of FetchRows.
  auto One = OpenRows(1, 25, false, true);
  // A one-row fetch-all result holds a single block of one item, fully used, and leaves no free
  // block.
  ASSERT_NE(One->BlockManager->FirstBlock, nullptr);
  EXPECT_EQ(One->BlockManager->FirstBlock->ItemCount, 1);
  EXPECT_EQ(One->BlockManager->FirstBlock->UsedItems, 1);
  EXPECT_EQ(One->BlockManager->FirstFree, nullptr);
  // More rows go on in blocks of FetchRows: the newest block comes first.
  auto Many = OpenRows(30, 25, false, true);
  std::vector<int32_t> Sizes;
  // FirstBlock is the newest block, so the walk goes from newest to oldest. For 30 rows by 25: the
  // 1-row block first, then 25 for rows 2-26, then 25 for rows 27-30, giving 25, 25, 1.
  for (PBlockHeader B = Many->BlockManager->FirstBlock; B; B = B->Next) Sizes.push_back(B->ItemCount);
  EXPECT_EQ(Sizes, (std::vector<int32_t>{25, 25, 1}));
  EXPECT_EQ(Many->ReadAll(), Range(30));
  // Read again after a close, the result starts small again.
  Many->Close();
  Many->RowCount = 1;
  Many->Open();
  ASSERT_NE(Many->BlockManager->FirstBlock, nullptr);
  EXPECT_EQ(Many->BlockManager->FirstBlock->ItemCount, 1);
  EXPECT_EQ(Many->ReadAll(), Range(1));
}

// Six rows in blocks of 5 without fetch-all: Open reads one full block of 5 and leaves EndReached
// false. The next Fetch reads the sixth row, sets EndReached and brings the count to 6. Close
// clears EndReached again.
TEST(RecordSetFetch, ExactBlockKeepsEndOpenAndOneMoreRowEndsIt) {
  auto Rs = New<TRowsRecordSet>();
  Rs->RowCount = 6;
  Rs->SetProp(pcFetchRows, 5);
  Rs->Open();
  EXPECT_FALSE(Rs->EndReached);
  EXPECT_EQ(Rs->GetRecordCount(), 5);
  EXPECT_TRUE(Rs->Fetch(false));
  EXPECT_TRUE(Rs->EndReached);
  EXPECT_EQ(Rs->GetRecordCount(), 6);
  Rs->Close();
  EXPECT_FALSE(Rs->EndReached);
}

// Nine rows in blocks of 3, read one way. Across all nine rows FirstBlock stays the same block and
// has no Next, so the one block is refilled instead of chained.
TEST(RecordSetFetch, OneWayReusesOneBlockAndCannotGoBack) {
  auto Rs = OpenRows(9, 3, true);
  PBlockHeader First = Rs->BlockManager->FirstBlock;
  void* Buf = Rs->AllocRecBuf();
  std::vector<int32_t> RecNos;
  for (int32_t I = 0; I < 9; ++I) {
    Rs->GetNextRecord(Buf);
    ASSERT_FALSE(Rs->IsEof());
    RecNos.push_back(Rs->GetRecNo());
    EXPECT_EQ(Rs->BlockManager->FirstBlock, First);
    // The block header is packed: copy the pointer before comparing it.
    TBlockHeader* Next = Rs->BlockManager->FirstBlock->Next;
    EXPECT_EQ(Next, nullptr);
  }
  // Record numbers keep counting past the block boundaries (1..9), and the count ends at 9.
  EXPECT_EQ(RecNos, Range(9));
  EXPECT_EQ(Rs->GetRecordCount(), 9);
  // One-way reading cannot step back: GetPriorRecord ends at BOF with no current item.
  Rs->GetPriorRecord(Buf);
  EXPECT_TRUE(Rs->IsBof());
  EXPECT_EQ(Rs->GetCurrentItem(), nullptr);
  Rs->FreeRecBuf(Buf);
}

// Twenty rows in blocks of 4; Open has read the first 4. With FailAt set, the next Fetch throws
// and sets Eof. The count and the item chain both stay at the 4 rows read before, and the last
// item's Next stays null.
TEST(RecordSetFetch, ReadErrorLeavesTheStoreAsItWas) {
  auto Rs = OpenRows(20, 4);
  Rs->FailAt = 6;
  EXPECT_THROW(Rs->Fetch(false), Exception);
  EXPECT_TRUE(Rs->Eof);
  EXPECT_EQ(Rs->GetRecordCount(), 4);
  int32_t N = 0;
  for (PItemHeader I = Rs->GetFirstItem(); I; I = I->Next) ++N;
  EXPECT_EQ(N, 4);
  PItemHeader AfterLast = Rs->GetLastItem()->Next;  // packed header: copy first
  EXPECT_EQ(AfterLast, nullptr);
}

// BreakFetch makes the next Fetch raise the cancel message. Only the 2 rows read at Open remain.
// Close followed by Open clears FetchCancelled.
TEST(RecordSetFetch, BreakFetchCancelsTheNextFetch) {
  auto Rs = OpenRows(10, 2);
  Rs->BreakFetch();
  try {
    Rs->Fetch(false);
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Query opening was canceled during data fetching");
  }
  EXPECT_EQ(Rs->GetRecordCount(), 2);
  Rs->Close();
  Rs->Open();
  EXPECT_FALSE(Rs->FetchCancelled);
}

// Setting IndexFieldNames to "ID DESC" on 7 rows in blocks of 2 fetches all 7 rows, and the first
// item becomes ID 7. A one-way record set raises the UniDirectional message from
// CheckIndexFieldNames.
TEST(RecordSetFetch, SortingFetchesEveryRowFirstAndOneWayRefusesIt) {
  auto Rs = OpenRows(7, 2);
  Rs->SetProp(pcIndexFieldNames, std::string("ID DESC"));
  EXPECT_EQ(Rs->GetRecordCount(), 7);
  EXPECT_EQ(Rs->IdOf(Rs->ItemRecord(Rs->GetFirstItem())), 7);
  auto Uni = New<TRowsRecordSet>();
  Uni->SetProp(pcUniDirectional, true);
  try {
    Uni->CheckIndexFieldNames();
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "IndexFieldNames must be empty when UniDirectional is True");
  }
}

// FetchAll cannot be set while UniDirectional is on. Turning UniDirectional on later clears it,
// and FetchAllLocked keeps it off.
TEST(RecordSetProps, FetchAllOneWayAndLock) {
  auto Rs = New<TRowsRecordSet>();
  Rs->SetProp(pcUniDirectional, true);
  Rs->SetProp(pcFetchAll, true);
  EXPECT_FALSE(Rs->FetchAll);
  Rs->SetProp(pcUniDirectional, false);
  Rs->SetProp(pcFetchAll, true);
  EXPECT_TRUE(Rs->FetchAll);
  Rs->SetProp(pcUniDirectional, true);
  EXPECT_FALSE(Rs->FetchAll);
  Rs->SetProp(pcUniDirectional, false);
  Rs->SetProp(pcFetchAllLocked, true);
  Rs->SetProp(pcFetchAll, true);
  EXPECT_FALSE(Rs->FetchAll);
  // UniDirectional and FetchRows are write-only for the record set.
  for (int32_t Code : {pcUniDirectional, pcFetchRows}) {
    Variant V;
    try {
      Rs->GetProp(Code, V);
      FAIL() << Code;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), "Internal error in TCRRecordSet.GetProp.\r\nInvalid Prop: " +
                                 std::to_string(Code));
    }
  }
  // A block size of 0 or 65536 raises ERangeError.
  EXPECT_THROW(Rs->SetProp(pcFetchRows, 0), ERangeError);
  EXPECT_THROW(Rs->SetProp(pcFetchRows, 65536), ERangeError);
}

// With TrackChangedFields on, each record buffer carries a bitmap at ChangedFieldsOffset, and
// InitRecord starts every bit clear. Marking NAME (field index 1) sets bit 1 only, so the first
// map byte becomes 2 and ID stays unchanged.
TEST(RecordSetProps, ChangedFieldsMap) {
  auto Rs = New<TRowsRecordSet>();
  Rs->SetProp(pcTrackChangedFields, true);
  Rs->RowCount = 1;
  Rs->SetProp(pcFetchRows, 1);
  Rs->Open();
  void* Buf = Rs->AllocRecBuf();
  Rs->InitRecord(Buf);
  const TFieldDesc& Name = *Rs->FieldDescs->GetItems(1);
  EXPECT_FALSE(Rs->IsFieldChanged(Name, Buf));
  Rs->SetFieldChanged(Name, Buf, true);
  EXPECT_TRUE(Rs->IsFieldChanged(Name, Buf));
  EXPECT_FALSE(Rs->IsFieldChanged(*Rs->FieldDescs->GetItems(0), Buf));
  EXPECT_EQ(static_cast<uint8_t*>(Buf)[Rs->ChangedFieldsOffset], 2);
  Rs->FreeRecBuf(Buf);
}

// --- mapping ----------------------------------------------------------------

namespace {

// Rules whose converter manager comes from one static pointer, so a test can supply a stack-local
// manager to every instance it creates.
class TTestRules : public TCRMapRules {
  AX_CLASS(TTestRules, TCRMapRules)
 public:
  TConverterManager* GetConverterManager() const override { return Manager; }
  static inline TConverterManager* Manager = nullptr;
};

// Rows whose own rule set names the test converter manager.
class TMappedRows : public TRowsRecordSet {
  AX_CLASS(TMappedRows, TRowsRecordSet)
 public:
  // The test rules are assigned after the base construction has run.
  void AfterConstruction() override {
    TRowsRecordSet::AfterConstruction();
    MapRules = New<TTestRules>();
  }
};

}  // namespace

// Maps ID to 8-bit text of length 1 and runs once without and once with IgnoreErrors. Only ID gets
// a converter, so NAME keeps a null MapConverter.
TEST(RecordSetMapping, RuleAttachesConverterAndFailureNamesTheField) {
  TConverterManager Manager;
  // The manager's built-in pair turns a 32-bit integer into 8-bit text.
  ASSERT_NE(Manager.FindOnDemandConverter(tcSInt32, tcAnsiStr), nullptr);
  TTestRules::Manager = &Manager;
  for (bool Ignore : {false, true}) {
    auto Rs = New<TMappedRows>();
    auto* R = static_cast<TCRMapRule*>(Rs->GetMapRules()->Add());
    R->FieldName = "ID";
    R->FieldType = tcAnsiStr;
    R->FieldLength = 1;
    R->IgnoreErrors = Ignore;
    Rs->RowCount = 12;
    // Twenty rows per block with 12 rows puts every row in one block; the last item is row 12.
    Rs->SetProp(pcFetchRows, 20);
    Rs->Open();
    auto* F = static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(0));
    ASSERT_NE(F->MapConverter, nullptr);
    EXPECT_EQ(F->GetMapDataType(), tcAnsiStr);
    EXPECT_EQ(F->GetMapLength(), 1);
    EXPECT_EQ(static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(1))->MapConverter, nullptr);
    char Out[16] = {};
    uint16_t Len = 0;
    // ID 12 needs two characters but the mapped length is 1. With IgnoreErrors the output is cut
    // to "1". Without it, EDataMappingError names the field and the value.
    const uint8_t* Rec = Rs->ItemRecord(Rs->GetLastItem());
    if (Ignore) {
      Rs->StorageToExternal(*F, Rec + F->DataOffset, Len, Out, true);
      EXPECT_STREQ(Out, "1");
    } else {
      try {
        Rs->StorageToExternal(*F, Rec + F->DataOffset, Len, Out, true);
        FAIL() << "no error";
      } catch (const EDataMappingError& E) {
        EXPECT_EQ(E.Message(), "Field: ID\r\nValue is too long: 12");
      }
    }
  }
  // Manager lives on this test's stack, so the static pointer is cleared before the manager goes
  // away.
  TTestRules::Manager = nullptr;
}

// --- updating table and key fields ------------------------------------------

TEST(RecordSetKeys, UpdatingTableKeyFieldsAndQuotedNames) {
  // Two tables, A and B, with B aliased "bb". An empty UpdatingTable selects index 0, and the
  // alias "bb" selects B. The unknown name "C" raises and leaves the index at -1.
  auto Rs = OpenRows(1, 1);
  TCRTablesInfo& T = *Rs->GetTablesInfo();
  T.Add()->SetTableName("A");
  TCRTableInfo* B = T.Add();
  B->SetTableName("B");
  B->SetTableAlias("bb");
  Rs->SetProp(pcUpdatingTable, std::string(""));
  EXPECT_EQ(Rs->GetUpdatingTableIndex(), 0);
  Rs->SetProp(pcUpdatingTable, std::string("bb"));
  EXPECT_EQ(Rs->GetUpdatingTableInfo(), B);
  try {
    Rs->SetProp(pcUpdatingTable, std::string("C"));
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Wrong UpdatingTable value - table C is unknown");
  }
  EXPECT_EQ(Rs->GetUpdatingTableIndex(), -1);

  // Blanks around names and a trailing ";" are dropped, giving ID and NAME in order. An unknown
  // name raises "Field NOPE not found".
  Rs->SetProp(pcKeyFields, std::string(" ID ; NAME ;"));
  TFieldDescList Keys;
  Rs->GetKeyFieldDescs(Keys, false);
  ASSERT_EQ(Keys.size(), 2u);
  EXPECT_EQ(Keys[0]->Name, "ID");
  EXPECT_EQ(Keys[1]->Name, "NAME");
  Rs->SetProp(pcKeyFields, std::string("ID;NOPE"));
  try {
    Rs->GetKeyFieldDescs(Keys, false);
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Field NOPE not found");
  }

  // An actual name containing a blank comes back in double quotes. A plain name stays bare unless
  // the last argument is true, which quotes it anyway.
  auto* F = static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(0));
  F->ActualName = "my id";
  std::string Q;
  F->GetQuotedActualName(Q, *SharedSQLInfo(), false);
  EXPECT_EQ(Q, "\"my id\"");
  auto* N = static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(1));
  N->GetQuotedActualName(Q, *SharedSQLInfo(), false);
  EXPECT_EQ(Q, "NAME");
  N->GetQuotedActualName(Q, *SharedSQLInfo(), true);
  EXPECT_EQ(Q, "\"NAME\"");
}

// ID is marked auto-increment and belongs to the updating table A, so it becomes the identity
// field and the only key, with NAME as the only data field.
TEST(RecordSetKeys, IdentityIsTheKeyAndReadOnlyFieldsAreNoData) {
  auto Rs = OpenRows(1, 1);
  TCRTableInfo* A = Rs->GetTablesInfo()->Add();
  A->SetTableName("A");
  auto* Id = static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(0));
  auto* Name = static_cast<TCRFieldDesc*>(Rs->FieldDescs->GetItems(1));
  Id->TableInfo = Name->TableInfo = A;
  Id->IsAutoIncrement = true;
  Rs->SetProp(pcUpdatingTable, std::string("A"));
  EXPECT_EQ(Rs->GetIdentityField(), Id);
  TFieldDescList Keys, Data;
  Rs->GetKeyAndDataFieldDescs(Keys, Data, false, false);
  EXPECT_EQ(Keys, TFieldDescList{Id});
  EXPECT_EQ(Data, TFieldDescList{Name});
  Rs->SetProp(pcUpdatingTable, std::string("A"));
  // Once NAME is read-only, no data fields are left. GetDataFieldDescs with true as its last
  // argument still returns both ID and NAME.
  Name->ReadOnly = true;
  Rs->GetKeyAndDataFieldDescs(Keys, Data, false, false);
  EXPECT_TRUE(Data.empty());
  TFieldDescList All;
  Rs->GetDataFieldDescs(All, false, true);
  EXPECT_EQ(All, (TFieldDescList{Id, Name}));
}
