// Table definitions, row reading, the table cursor, linked tables and
// stored queries, on the sample Access files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "JetTestFiles.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

namespace {

std::string ErrorOf(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const EJetError& E) {
    return E.Message();
  }
  return "(no error)";
}

std::vector<std::string> Names(TJetColumns* Cols) {
  std::vector<std::string> R;
  for (TJetColumn* C : Cols->Items) R.push_back(C->Name);
  return R;
}

std::string Text(TJetRow& Row, const char* Col) { return Row.GetString(Col); }

// Every row slot of a table's pages with the status the row reader gives it.
std::vector<std::pair<TJetRowId, TJetRowStatus>> AllSlots(TJetTable* T) {
  std::vector<std::pair<TJetRowId, TJetRowStatus>> R;
  auto State = T->CreateRowState();
  TJetUsageMap* Owned = T->GetOwnedPages();
  for (int32_t P = Owned->GetNextPage(-1, true); P >= 0; P = Owned->GetNextPage(P, true)) {
    for (int32_t Row = 0; Row < 255; ++Row) {
      T->PositionAtHeader(*State, MakeRowId(P, Row));
      if (!State->IsValid()) break;
      R.push_back({MakeRowId(P, Row), State->RowStatus});
    }
  }
  return R;
}

}  // namespace

// The row count of every table header equals the number of live rows the
// cursor walks, in every sample file (all versions, both row layouts).
TEST(JetTable, HeaderRowCountMatchesTheWalk) {
  ACCESS_REQUIRE_SAMPLES();
  int32_t Tables = 0;
  for (const fs::path& P : jettest::SampleFilesButBench()) {
    TOpenDb D(P);
    std::vector<std::string> TableNames = D.Db->GetTableNames();
    TableNames.push_back("MSysObjects");
    for (const std::string& Name : TableNames) {
      TJetTable* T = D.Db->GetTable(Name);
      TJetCursor C(T);
      int32_t N = 0;
      while (C.Next()) {
        C.GetCurrentRow(nullptr);
        ++N;
      }
      // Access left the header of this table at 3 rows while it holds 4
      // (mdbtools lists the same 4 rows).
      bool StaleHeader = P.filename() == "calcFieldTestV2010.accdb" && Name == "Table1";
      EXPECT_EQ(N, StaleHeader ? 4 : T->RowCount) << P << " " << Name;
      EXPECT_FALSE(C.Next());  // stays after the last row
      ++Tables;
    }
  }
  EXPECT_GT(Tables, 100);
}

TEST(JetTable, DisplayOrderAndColumnNumberOrder) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb D(Sample("V2007/delTestV2007.accdb"));
  TJetTable* T = D.Db->GetTable("msyscompacterror");  // catalog names ignore case
  EXPECT_EQ(T->Name, "MSysCompactError");
  EXPECT_EQ(Names(T->GetDisplayColumns()),
            (std::vector<std::string>{"ErrorCode", "ErrorDescription", "ErrorRecid", "ErrorTable"}));
  EXPECT_EQ(Names(T->GetColumns()),
            (std::vector<std::string>{"ErrorCode", "ErrorDescription", "ErrorTable", "ErrorRecid"}));
  EXPECT_EQ(T->GetColumnCount(), 4);
  for (int32_t I = 0; I < T->GetColumns()->GetCount(); ++I) EXPECT_EQ(T->GetColumns()->GetItem(I)->Index, I);
  EXPECT_EQ(T->GetColumn("ERRORRECID")->Name, "ErrorRecid");
  EXPECT_EQ(ErrorOf([&] { T->GetColumn("Nope"); }),
            "Column with name \"Nope\" does not exist in this table");
  // GetRow returns the values in display order, each under its name.
  TJetCursor C(T);
  ASSERT_TRUE(C.Next());
  auto Row = C.GetCurrentRow(nullptr);
  ASSERT_EQ(Row->GetCount(), 4);
  EXPECT_EQ(Row->GetName(3), "ErrorTable");
  EXPECT_EQ(Text(*Row, "ErrorTable"), "MSysACEs");
  EXPECT_TRUE(Row->PeekValue(2) == nullptr);  // ErrorRecid is null
  // Only the columns asked for.
  TJetColumnSet Ask;
  Ask.AddName("errortable");
  auto Some = C.GetCurrentRow(&Ask);
  ASSERT_EQ(Some->GetCount(), 1);
  EXPECT_EQ(Some->GetString("ErrorTable"), "MSysACEs");
}

// A name a message quotes in double quotes is shown as given, unless it
// holds the quote or a control character: then it is escaped, so that the
// quoted name ends where the message says and no character of it acts on
// the terminal that shows it.
TEST(JetTable, AMissingNameIsQuotedWithItsQuotesAndControlsEscaped) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb D(Sample("V2007/delTestV2007.accdb"));
  TJetTable* T = D.Db->GetTable("MSysCompactError");
  const std::pair<std::string, std::string> Names[] = {
      {"Nope", "Nope"},
      {"it's \\ fine", "it's \\ fine"},
      {"No\"pe", "No\\\"pe"},
      {"\"", "\\\""},
      {"a\\\"b\n", "a\\\\\\\"b\\x0a"},
      {"x\x1b[2J", "x\\x1b[2J"},
  };
  for (const auto& [Name, Shown] : Names) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(ErrorOf([&] { T->GetColumn(Name); }), "Column with name \"" + Shown + "\" does not exist in this table");
    EXPECT_EQ(ErrorOf([&] { D.Db->GetTable(Name); }), "Table \"" + Shown + "\" is not found in the system catalog");
  }
}

TEST(JetTable, InvalidAndDeletedRows) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb D(Sample("V2000/delTestV2000.mdb"));
  bool SawDeleted = false;
  for (const std::string& Name : D.Db->GetTableNames()) {
    TJetTable* T = D.Db->GetTable(Name);
    auto State = T->CreateRowState();
    EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, MakeRowId(-1, -1), nullptr); }),
              "Given RowId is invalid: {-1:-1}");
    EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, MakeRowId(3, -1), nullptr); }),
              "Given RowId is invalid: {3:-1}");
    for (auto& [Id, Status] : AllSlots(T)) {
      if (Status == jrDELETED) {
        SawDeleted = true;
        EXPECT_EQ(ErrorOf([&, Id = Id] { T->GetRow(*State, Id, nullptr); }),
                  Format("Row is deleted: {%d:%d}", {Id.Page, Id.Row}));
      }
    }
    // A page the table does not own and a slot past the page's rows.
    TJetUsageMap* Owned = T->GetOwnedPages();
    int32_t First = Owned->GetNextPage(-1, true);
    if (First >= 0) {
      EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, MakeRowId(First, 255), nullptr); }),
                Format("Given RowId is invalid: {%d:%d}", {First, 255}));
      EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, MakeRowId(0, 0), nullptr); }),
                "Given RowId is invalid: {0:0}");
    }
  }
  EXPECT_TRUE(SawDeleted);
}

// Rows that grew are moved to another page and leave a pointer behind; the
// cursor reads them at their own place, and the moved data is not a row of
// its own.
TEST(JetTable, OverflowRows) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/overflowTestV1997.mdb", "V2000/overflowTestV2000.mdb",
                        "V2010/overflowTestV2010.accdb"}) {
    TOpenDb D(Sample(F));
    TJetTable* T = D.Db->GetTable("Table1");
    TJetCursor C(T);
    std::vector<std::string> Data1;
    while (C.Next()) {
      auto Row = C.GetCurrentRow(nullptr);
      Data1.push_back(Text(*Row, "data1") + "|" + Text(*Row, "data3"));
    }
    ASSERT_EQ(Data1.size(), 7u) << F;
    EXPECT_EQ(Data1[2], "|row3col3") << F;
    EXPECT_EQ(Data1[3], "row4col1|row4col2") << F;

    int32_t Pointers = 0;
    auto State = T->CreateRowState();
    for (auto& [Id, Status] : AllSlots(T)) {
      if (Status != jrOVERFLOW) continue;
      ++Pointers;
      auto Row = T->GetRow(*State, Id, nullptr);
      EXPECT_TRUE(SameRowId(Row->RowId, Id));
      // The target of the pointer is marked deleted.
      TJetRowId Target = State->GetFinalRowId();
      EXPECT_FALSE(SameRowId(Target, Id));
      EXPECT_EQ(ErrorOf([&] { T->GetRow(*State, Target, nullptr); }),
                Format("Row is deleted: {%d:%d}", {Target.Page, Target.Row}));
    }
    if (std::string(F).find("V2000") != std::string::npos) {
      EXPECT_GT(Pointers, 0) << F;
    }
  }
}

// Reads every variable-length column of every live row of T both by its own
// offsets under the row's stored mask and by the whole-row reading, with the
// row as it is and with one byte of its last 16 changed (four times a row).
// Counts the columns read and the Jet3 rows past 256 bytes.
void CompareVariableViews(TJetTable* T, std::mt19937& Rng, int32_t& Read, int32_t& Long) {
  auto State = T->CreateRowState();
  for (auto& [Id, Status] : AllSlots(T)) {
    if (Status != jrNORMAL && Status != jrOVERFLOW) continue;
    TJetByteBuffer& Row = T->ReadRowBytes(*State, Id);
    const int64_t From = Row.MarkPos, To = Row.Limit;
    if (T->Database->Format->RowVarOffsetSize == 1 && To - From > 256) ++Long;
    auto Compare = [&](const std::string& Where) {
      const TJetStoredNullMask Mask = T->StoredNullMask(Row);
      for (TJetColumn* C : T->GetDisplayColumns()->Items) {
        if (!C->IsVariableLength) continue;
        const std::string Name = T->Name + "." + C->Name + Where;
        bool Null = false;
        TByteView Fast;
        if (!T->VariableColumnView(Row, *C, Mask, Null, Fast)) {
          // Only a damaged row is left to the whole-row reading.
          EXPECT_FALSE(Where.empty()) << Name;
          continue;
        }
        auto Fresh = T->CreateRowState();
        TByteView Whole;
        bool Has = false;
        ASSERT_EQ(EngineOutcome([&] { Has = T->ReadColumnView(Row, *C, *Fresh, Whole); }), "") << Name;
        ASSERT_EQ(Has, !Null) << Name;
        if (Has) {
          EXPECT_EQ(Fast.data(), Whole.data()) << Name;
          EXPECT_EQ(Fast.size(), Whole.size()) << Name;
        }
        if (Where.empty()) ++Read;
      }
    };
    Compare("");
    if (To - From < 4) continue;
    uint8_t* Bytes = Row.Data();
    for (int K = 0; K < 4; ++K) {
      const int64_t At = To - 1 - int64_t(Rng() % std::min<int64_t>(16, To - From));
      const uint8_t Kept = Bytes[At];
      Bytes[At] = uint8_t(Rng());
      Compare(" damaged at " + std::to_string(At - From));
      Bytes[At] = Kept;
    }
  }
}

// A variable-length column read by its own offsets under the row's stored
// mask gives the bytes the whole-row reading gives, in every row of the
// three row layouts, in Jet3 rows whose texts lie past byte 256 (read
// through the jump table) and in rows written before a column was added or
// deleted; a damaged row gives the same bytes or is left to the whole-row
// reading, which names the fault.
TEST(JetTable, VariableColumnViewIsTheRowReading) {
  ACCESS_REQUIRE_SAMPLES();
  int32_t Read = 0, Long = 0;
  std::mt19937 Rng(67);
  for (const char* F : {"V1997/testV1997.mdb", "V1997/test2V1997.mdb", "V1997/delColTestV1997.mdb",
                        "V2000/testV2000.mdb", "V2000/delColTestV2000.mdb", "V2010/testV2010.accdb",
                        "V2010/overflowTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    TOpenDb D(Sample(F));
    for (const std::string& Name : D.Db->GetTableNames()) CompareVariableViews(D.Db->GetTable(Name), Rng, Read, Long);
  }
  // Rows of texts of up to their columns' lengths, most past byte 256.
  testtools::TTempDir Dir;
  TJetDatabases List;
  TJetDatabase* Db = List.Add(std::make_unique<TJetDatabase>(&List));
  Db->Open(CopyInto(Dir, Sample("V1997/overflowTestV1997.mdb")), /*AReadOnly=*/false);
  TJetTable* T = Db->GetTable("Table1");
  for (int32_t I = 0; I < 40; ++I) {
    // An add may read the definition again: its columns are taken anew.
    TJetColumns* Cols = T->GetColumns();
    TJetColumnSet Set(false, Cols->GetCount());
    for (int32_t K = 0; K < Cols->GetCount(); ++K) {
      TJetColumn* C = Cols->GetItem(K);
      Set.SetName(K, C->Name);
      if (C->TypeCode == jdtText && Rng() % 4 != 0)
        Set.SetValue(K, std::make_unique<TJetValue>(C->TypeCode,
                                                    Variant(std::string(Rng() % (C->Length + 1), char('a' + I % 26)))));
      else
        Set.SetValue(K, TJetValue::LeftOut());
    }
    T->AddRow(Set);
  }
  const int32_t LongBefore = Long;
  CompareVariableViews(T, Rng, Read, Long);
  EXPECT_GT(Long, LongBefore);
  EXPECT_GT(Read, 100);
}

TEST(JetCursor, Searches) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb D(Sample("V2000/testV2000.mdb"));
  TJetTable* T = D.Db->GetTable("Table1");
  TJetCursor C(T);

  TJetCursor Plain(T);
  ASSERT_TRUE(Plain.Next());
  TJetColumnSet Empty;
  ASSERT_TRUE(C.FindFirstRow(&Empty));  // the first live row
  EXPECT_TRUE(SameRowId(C.CurrentRowId, Plain.CurrentRowId));

  TJetColumnSet Key;
  Key.AddText("a", "ABCDEFG");
  C.ColumnMatcher = jmCASE_INSENSITIVE;
  ASSERT_TRUE(C.FindFirstRow(&Key));
  const TJetRowId Found = C.CurrentRowId;
  EXPECT_EQ(C.GetCurrentRow(nullptr)->GetString("B"), "hijklmnop");
  // FindNextRow goes on after the found row; nothing more matches, and the
  // cursor stays on the row it was on.
  EXPECT_FALSE(C.FindNextRow(&Key));
  EXPECT_TRUE(SameRowId(C.CurrentRowId, Found));
  EXPECT_EQ(C.GetCurrentRow(nullptr)->GetString("B"), "hijklmnop");

  // The default matcher compares text by the column's collation, as the
  // column's index keys order it: case is not told, letters are.
  C.ColumnMatcher = jmDEFAULT;
  C.Reset();
  ASSERT_TRUE(C.FindFirstRow(&Key));
  EXPECT_TRUE(SameRowId(C.CurrentRowId, Found));
  TJetColumnSet Other;
  Other.AddText("a", "ABCDEFH");
  EXPECT_FALSE(C.FindFirstRow(&Other));
  EXPECT_TRUE(SameRowId(C.CurrentRowId, Found));

  // Comparison codes: D > 100 finds the row with D = 222, D < 100 the other.
  TJetColumnSet Greater;
  Greater.AddValue("D", std::make_unique<TJetValue>(jdtLong, Variant(int32_t(100)), ntMore));
  ASSERT_TRUE(C.FindFirstRow(&Greater));
  EXPECT_EQ(C.GetCurrentRow(nullptr)->GetString("A"), "abcdefg");
  TJetColumnSet Less;
  Less.AddValue("D", std::make_unique<TJetValue>(jdtLong, Variant(int32_t(100)), ntLess));
  ASSERT_TRUE(C.FindFirstRow(&Less));
  EXPECT_EQ(C.GetCurrentRow(nullptr)->GetString("A"), "a");
  TJetColumnSet NotNull;
  NotNull.AddValue("A", std::make_unique<TJetValue>(jdtNull, Variant::Null(), ntIsNotNull));
  EXPECT_TRUE(C.FindFirstRow(&NotNull));

  // By value: a miss leaves the cursor where it was.
  C.Reset();
  TJetValue Missing(jdtText, Variant(std::string("zzz")));
  EXPECT_FALSE(C.FindFirstRowByValue(T->GetColumn("A"), Missing));
  EXPECT_EQ(C.CurrentRowId.Page, -1);
  TJetValue Hit(jdtText, Variant(std::string("abcdefg")));
  EXPECT_TRUE(C.FindFirstRowByValue(T->GetColumn("A"), Hit));
  EXPECT_TRUE(SameRowId(C.CurrentRowId, Found));
}

// Row ids come out in storage order (page, then row) whatever their number
// and spread: random, in order already, reversed, on one page, pages and
// rows at the ends of their range (a damaged index may hold any), spread
// wide, one of a type of its own, all alike, and a few runs each in order.
TEST(JetCursor, RowIdsSortByPlace) {
  std::mt19937 Rng(5);
  const auto Random = [&](size_t N, int32_t PageLo, int32_t PageHi, int32_t RowLo, int32_t RowHi) {
    std::uniform_int_distribution<int32_t> Page(PageLo, PageHi), Row(RowLo, RowHi);
    std::vector<TJetRowId> R;
    for (size_t I = 0; I < N; ++I) R.push_back(MakeRowId(Page(Rng), Row(Rng)));
    return R;
  };
  const auto ByPlace = [](const TJetRowId& A, const TJetRowId& B) {
    return A.Page != B.Page ? A.Page < B.Page : A.Row < B.Row;
  };
  std::vector<TJetRowId> InOrder = Random(5000, 3, 8000, 0, 60);
  std::sort(InOrder.begin(), InOrder.end(), ByPlace);
  std::vector<TJetRowId> Reversed(InOrder.rbegin(), InOrder.rend());
  // Runs each in storage order, one after the other (the rows of a few keys
  // of an index): they overlap, share ids and may be empty of none.
  const auto Runs = [&](size_t Count, size_t N) {
    std::vector<TJetRowId> R;
    for (size_t K = 0; K < Count; ++K) {
      std::vector<TJetRowId> Run = Random(N, 3, 300, 0, 20);
      std::sort(Run.begin(), Run.end(), ByPlace);
      R.insert(R.end(), Run.begin(), Run.end());
    }
    return R;
  };
  std::vector<TJetRowId> Ends = Random(3000, 0, 40000000, 0, 255);
  for (const TJetRowId& Odd : {MakeRowId(INT32_MIN, 0), MakeRowId(-1, -1), MakeRowId(INT32_MAX, 7),
                               MakeRowId(5, INT32_MIN), MakeRowId(5, INT32_MAX), MakeRowId(-2, 3)})
    Ends.insert(Ends.begin() + std::ptrdiff_t(Rng() % Ends.size()), Odd);
  // An id whose type is not the one its page gives (no other id shares
  // its place).
  std::vector<TJetRowId> OwnType = Random(1000, 3, 8000, 0, 60);
  OwnType.push_back(MakeRowId(9000, 1));
  OwnType.back().IdType = jiALWAYS_LAST;
  const std::pair<const char*, std::vector<TJetRowId>> Cases[] = {
      {"few", Random(10, 0, 50, 0, 9)},
      {"random", Random(5000, 3, 8000, 0, 60)},
      {"a batch of a few hundred", Random(300, 3, 8000, 0, 60)},
      {"a few pages", Random(600, 40, 43, 0, 60)},
      {"in order", InOrder},
      {"two runs", Runs(2, 50)},
      {"five runs of a batch", Runs(5, 120)},
      {"eight runs", Runs(8, 40)},
      {"nine runs", Runs(9, 40)},
      {"runs of one id", Runs(7, 1)},
      {"reversed", Reversed},
      {"one page", Random(4096, 77, 77, 0, 254)},
      {"ends of the range", Ends},
      {"wide", Random(5000, 0, 1 << 23, 0, 255)},
      {"a type of its own", OwnType},
      {"all alike", std::vector<TJetRowId>(300, MakeRowId(9, 4))},
  };
  std::vector<uint32_t> Spare;
  for (const auto& [Name, Ids] : Cases) {
    SCOPED_TRACE(Name);
    std::vector<TJetRowId> Want = Ids, Got = Ids;
    std::sort(Want.begin(), Want.end(), ByPlace);
    SortRowIdsByPlace(Got, Spare);
    ASSERT_EQ(Got.size(), Want.size());
    for (size_t I = 0; I < Got.size(); ++I) {
      ASSERT_EQ(Got[I].Page, Want[I].Page) << I;
      ASSERT_EQ(Got[I].Row, Want[I].Row) << I;
      ASSERT_EQ(Got[I].IdType, Want[I].IdType) << I;
    }
  }
}

TEST(JetCursor, RangeStopsAtItsLastRow) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb D(Sample("V2003/overflowTestV2003.mdb"));
  TJetTable* T = D.Db->GetTable("Table1");
  TJetCursor All(T);
  std::vector<TJetRowId> Ids;
  while (All.Next()) Ids.push_back(All.CurrentRowId);
  ASSERT_GE(Ids.size(), 3u);
  auto Range = TJetCursor::CreateRange(T, Ids[0], Ids[2]);
  int32_t N = 0;
  while (Range->Next()) ++N;
  EXPECT_EQ(N, 1);  // only the row between the two ends
  EXPECT_TRUE(SameRowId(Range->CurrentRowId, Ids[2]));
}

TEST(JetTable, DefinitionWithoutDataAccess) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb D(Sample("V2003/testV2003.mdb"));
  TJetTable* Real = D.Db->GetTable("Table1");
  auto Buffer = D.Db->PageChannel->NewPageBuffer();
  D.Db->PageChannel->ReadPage(*Buffer, Real->DefinitionPage);
  auto Def = TJetTableDefinition::Create(D.Db, Buffer, Real->DefinitionPage, "Table1", 0);
  EXPECT_EQ(Names(Def->GetDisplayColumns()), Names(Real->GetDisplayColumns()));
  EXPECT_EQ(Def->RowCount, Real->RowCount);
  EXPECT_EQ(ErrorOf([&] { Def->CreateRowState(); }), "TableDefinition has no data access");
}

// The page buffer a definition is read from is reused, so it may be larger
// than a page and still hold bytes of an earlier, longer definition; the
// definition of a one-page table is that page and nothing after it.
TEST(JetTable, DefinitionImageIsOnlyItsOwnPages) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* File : {"V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2010/testV2010.accdb"}) {
    TOpenDb D(Sample(File));
    TJetTable* Real = D.Db->GetTable("Table1");
    const int32_t PageSize = D.Db->Format->PageSize;
    auto Page = D.Db->PageChannel->NewPageBuffer();
    D.Db->PageChannel->ReadPage(*Page, Real->DefinitionPage);
    ASSERT_EQ(Page->GetIntAt(D.Db->Format->OffsetNextTdefPage), 0) << File;
    // Left-overs after the page: column usage records naming column 999.
    auto Big = std::make_unique<TJetByteBuffer>(3 * PageSize);
    Big->PutBufferAt(*Page, 0, PageSize);
    for (int64_t P = PageSize; P + 10 <= 3 * PageSize; P += 10) Big->PutShortAt(P, 999);
    auto T = TJetTable::Create(D.Db, Big, Real->DefinitionPage, "Table1", 0);
    EXPECT_EQ(Big->GetBufferSize(), PageSize) << File;
    EXPECT_EQ(Names(T->GetDisplayColumns()), Names(Real->GetDisplayColumns())) << File;
    EXPECT_EQ(T->RowCount, Real->RowCount) << File;
  }
}

TEST(JetTable, Jet3AutoNumberCounter) {
  ACCESS_REQUIRE_SAMPLES();
  // The counter of a Jet3 table lies at offset 16 of its definition; the
  // last auto number handed out is at least the highest ID in the table.
  TOpenDb D(Sample("V1997/testV1997.mdb"));
  for (const std::string& Name : D.Db->GetTableNames()) {
    TJetTable* T = D.Db->GetTable(Name);
    if (T->AutoNumberColumns->GetCount() == 0) continue;
    TJetColumn* Auto = T->AutoNumberColumns->GetItem(0);
    int32_t Max = 0;
    TJetCursor C(T);
    while (C.Next()) Max = std::max(Max, C.GetCurrentRow(nullptr)->GetInteger(Auto->Name));
    EXPECT_GE(T->AutoNumber, Max) << Name;
    EXPECT_LT(T->AutoNumber, Max + 1000) << Name;
  }
}

TEST(JetLinkedTable, ReadsTheOtherFile) {
  ACCESS_REQUIRE_SAMPLES();
  TOpenDb D(Sample("V2007/linkerTestV2007.accdb"));
  TJetTable* T = D.Db->GetTable("Table2");  // a link to Table1 of linkeeTest.accdb
  ASSERT_TRUE(T->Is<TJetLinkedTable>());
  auto* L = static_cast<TJetLinkedTable*>(T);
  EXPECT_EQ(L->OpenError, "");
  T->Connect();
  EXPECT_EQ(T->GetDefinitionPage(), -2147483638);  // the local catalog id
  EXPECT_NE(T->Database, D.Db);

  TOpenDb Other(Sample("V2007/linkeeTest.accdb"));
  TJetTable* Direct = Other.Db->GetTable("Table1");
  EXPECT_EQ(Names(T->GetDisplayColumns()), Names(Direct->GetDisplayColumns()));
  TJetCursor A(T), B(Direct);
  int32_t N = 0;
  while (A.Next()) {
    ASSERT_TRUE(B.Next());
    auto RA = A.GetCurrentRow(nullptr);
    auto RB = B.GetCurrentRow(nullptr);
    for (int32_t I = 0; I < RA->GetCount(); ++I) EXPECT_EQ(RA->GetString(RA->GetName(I)), RB->GetString(RB->GetName(I)));
    ++N;
  }
  EXPECT_FALSE(B.Next());
  EXPECT_GT(N, 0);
  // Searching goes through the other table's columns.
  TJetColumnSet Key;
  Key.AddValue(Direct->GetDisplayColumns()->GetItem(0)->Name,
               std::make_unique<TJetValue>(jdtNull, Variant::Null(), ntIsNotNull));
  EXPECT_TRUE(A.FindFirstRow(&Key));
}

TEST(JetLinkedTable, MissingTargetFileIsReportedOnUse) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetlinked");
  // The rest of the file opens.
  TOpenDb D(CopyInto(Dir, Sample("V2007/linkerTestV2007.accdb"), "linker.accdb"));
  TJetTable* T = D.Db->GetTable("Table2");
  EXPECT_EQ(T->GetColumnCount(), 0);
  // The error names the Windows path the catalog holds.
  const std::string E = ErrorOf([&] { T->Connect(); });
  EXPECT_EQ(E.rfind("Database file does not exist: Z:\\", 0), 0u) << E;
  EXPECT_EQ(E.substr(E.size() - 17), "\\linkeeTest.accdb") << E;
  EXPECT_EQ(ErrorOf([&] { TJetCursor C(T); }), E);
  EXPECT_GT(D.Db->GetTableNames().size(), 0u);
}

TEST(JetQuery, SampleQueries) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/queryTestV1997.mdb", "V2003/queryTestV2003.mdb",
                        "V2010/queryTestV2010.accdb"}) {
    TOpenDb D(Sample(F));
    std::map<std::string, TJetQuery*> ByName;
    for (auto& Q : D.Db->Queries) ByName[Q->Name] = Q.get();
    ASSERT_TRUE(ByName.count("SelectQuery")) << F;
    EXPECT_EQ(ByName["SelectQuery"]->GetSQL(),
              "SELECT DISTINCT Table1.*, Table2.col1, Table2.col2, Table3.col3\r\n"
              "FROM (Table1 LEFT JOIN Table3 ON (Table1.col1 = Table3.col1)) INNER JOIN Table2 "
              "ON (Table3.col1 = Table2.col2) AND (Table3.col1 = Table2.col1)\r\n"
              "WHERE (((Table2.col2)=\"foo\" Or (Table2.col2) In (\"buzz\",\"bazz\")))\r\n"
              "ORDER BY Table2.col1")
        << F;
    ASSERT_TRUE(ByName.count("UnionQuery")) << F;
    EXPECT_EQ(ByName["UnionQuery"]->QueryType, 128);
    EXPECT_EQ(ByName["UpdateQuery"]->QueryType, 48);
    EXPECT_THROW(ByName["UpdateQuery"]->GetSQL(), EJetError);
  }
}
