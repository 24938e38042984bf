// The in-memory record set: navigation, record numbers, bookmarks, sorting
// by index field names and filtering, checked against generated tables
// (sqlite3 and Python's sorted(); see gen/gen_recordset_cases.py).
#include <gtest/gtest.h>

#include <random>

#include "RecordSetTools.h"

using namespace ax;
using ax_test::TFieldSpec;
using ax_test::TTestMemData;

namespace {

#include "RecordSetCases.inc"

// Five columns in the order FillTable writes each row of kRows; Name is a heap text of up to 20
// characters, and the generated sort and filter cases use these field names.
std::vector<TFieldSpec> TableSpecs() {
  return {{"ID", tcSInt32}, {"Name", tcAnsiStrRef, 20}, {"X", tcSInt32}, {"F", tcReal64},
          {"B", tcBool}};
}

// Each row of kRows becomes one appended record; a null Name or a row without X gives an empty
// Variant, which NewBuf leaves null, so the cases also cover null values.
void FillTable(TTestMemData& D) {
  for (const auto& R : kRows)
    D.Append({Variant(R.ID), R.Name ? Variant(std::string(R.Name)) : Variant(),
              R.HasX ? Variant(R.X) : Variant(), Variant(R.F), Variant(R.B)});
}

// Both ends are included: Range(1, 5) gives {1, 2, 3, 4, 5}, and From greater than To gives an
// empty list.
std::vector<int32_t> Range(int32_t From, int32_t To) {
  std::vector<int32_t> R;
  for (int32_t I = From; I <= To; ++I) R.push_back(I);
  return R;
}

}  // namespace

// An empty set is at both Bof and Eof; reading backwards from the end visits the records in
// reverse; and an out-of-range SetRecNo leaves the position where it was.
TEST(RecordSet, NavigationAndNumbers) {
  TTestMemData D({{"ID", tcSInt32}});
  D.Start();
  EXPECT_TRUE(D.IsBof());
  EXPECT_TRUE(D.IsEof());
  D.GetNextRecord(D.Buf());  // empty: stays at the end
  EXPECT_TRUE(D.IsEof());
  for (int32_t I = 1; I <= 5; ++I) D.Append({Variant(I)});
  EXPECT_EQ(D.RecordCount, 5);
  EXPECT_EQ(D.Ids(), Range(1, 5));
  D.SetToEnd();
  std::vector<int32_t> Back;
  // IsBof is checked after the step and before the push, so the step past the first record adds
  // nothing.
  for (;;) {
    D.GetPriorRecord(D.Buf());
    if (D.IsBof()) break;
    Back.push_back(D.CurrentId());
  }
  EXPECT_EQ(Back, (std::vector<int32_t>{5, 4, 3, 2, 1}));
  // The numbers are visited out of order, so SetRecNo has to move both forwards and backwards; in
  // this unsorted set, number N holds ID N because the IDs were appended in order.
  for (int32_t N : {3, 1, 5, 2, 4}) {
    D.SetRecNo(N);
    EXPECT_EQ(D.GetRecNo(), N);
    EXPECT_EQ(D.CurrentId(), N);
  }
  D.SetRecNo(9);  // beyond the records: the position stays
  // 4 is the last number the loop above set.
  EXPECT_EQ(D.GetRecNo(), 4);
  int32_t Count = 0;
  // The count comes back through the reference; SetRecNo must still find the right record after
  // the cache is built.
  D.BuildRecNoCache(Count);
  EXPECT_EQ(Count, 5);
  D.SetRecNo(2);
  EXPECT_EQ(D.CurrentId(), 2);
}

// Only ID 1 is loaded. Nine rows wait in Pending, and each Fetch appends up to 3 of them. Reaching
// number 8 takes 7 more rows, so three fetches are needed (4, 7 and then 10 rows loaded), and the
// third one brings in all the rest.
TEST(RecordSet, SetRecNoBeyondLoadedRowsFetches) {
  TTestMemData D({{"ID", tcSInt32}});
  D.Start();
  D.Append({Variant(1)});
  for (int32_t I = 2; I <= 10; ++I) D.Pending.push_back({Variant(I)});
  D.SetRecNo(8);
  EXPECT_EQ(D.CurrentId(), 8);
  EXPECT_EQ(D.GetRecNo(), 8);
  // Fetch counts only the calls that found pending rows.
  EXPECT_GE(D.Fetches, 3);
  EXPECT_EQ(D.RecordCount, 10);
  D.SetRecNo(40);  // the provider runs dry: the position stays
  // 8 is the number reached above.
  EXPECT_EQ(D.GetRecNo(), 8);
}

TEST(RecordSet, InsertAndDeleteKeepNumbersRight) {
  // Random inserts and deletes against a plain vector; after each step the
  // numbers of the records must run 1, 2, 3 ... (renumbering is incremental
  // and moves RecNoOffset).
  TTestMemData D({{"ID", tcSInt32}});
  D.Start();
  std::vector<int32_t> Model;
  // A fixed seed makes the 400 steps the same on every run.
  std::mt19937 Rng(20261212);
  int32_t Next = 1;
  for (int Step = 0; Step < 400; ++Step) {
    // Op 0 or 1 inserts and 2 deletes, so the set grows on average; an empty model can only take
    // an insert.
    const int Op = int(Rng() % 3);
    if (Op < 2 || Model.empty()) {
      // Pos runs from 0 to the size. Pos equal to the size means an insert at the end after
      // SetToEnd; any other value positions on number Pos + 1, and the model expects the new
      // record to take that number and push the current one back.
      const size_t Pos = Model.empty() ? 0 : Rng() % (Model.size() + 1);
      if (Pos == Model.size()) {
        D.SetToEnd();
      } else {
        D.SetRecNo(int32_t(Pos + 1));
      }
      D.Insert({Variant(Next)});
      Model.insert(Model.begin() + std::ptrdiff_t(Pos), Next++);
    } else {
      const size_t Pos = Rng() % Model.size();
      D.SetRecNo(int32_t(Pos + 1));
      // Checking the record before deleting it makes a wrong position fail at this step rather
      // than at the final comparison.
      ASSERT_EQ(D.CurrentId(), Model[Pos]);
      D.DeleteRecord();
      Model.erase(Model.begin() + std::ptrdiff_t(Pos));
    }
    // The check runs after every step, so a renumbering error is reported at the step that caused
    // it.
    ASSERT_TRUE(D.NumbersConsistent()) << "step " << Step;
    ASSERT_EQ(D.RecordCount, int32_t(Model.size()));
  }
  EXPECT_EQ(D.Ids(), Model);
}

TEST(RecordSet, SortsByIndexFieldNames) {
  TTestMemData D(TableSpecs());
  D.Start();
  FillTable(D);
  // Each expected order comes from Python's sorted() over the same rows; after every re-sort the
  // numbers must still run 1, 2, 3 ...
  for (const auto& C : kSortCases) {
    D.SetIndexFieldNames(C.IndexFieldNames);
    EXPECT_EQ(D.Ids(), C.Expected) << C.IndexFieldNames;
    EXPECT_TRUE(D.NumbersConsistent()) << C.IndexFieldNames;
  }
  // An empty text brings the fetch order back; records added after the
  // first sort come last.
  D.Append({Variant(41), Variant(std::string("Aaa")), Variant(int32_t(-9)), Variant(0.0),
            Variant(false)});
  // Range(1, 41) expects the table's IDs to run 1 to 40 in fetch order, with the appended ID 41
  // after them.
  D.SetIndexFieldNames("");
  std::vector<int32_t> Expected = Range(1, 41);
  EXPECT_EQ(D.Ids(), Expected);
  // Once the fetch order is back, no saved original order is kept.
  EXPECT_FALSE(D.OriginalOrderSaved);
}

TEST(RecordSet, SortedInsertAndUpdatePlaceRecords) {
  TTestMemData D({{"ID", tcSInt32}, {"K", tcSInt32}});
  D.Start();
  D.SetIndexFieldNames("K");
  // K / 10 gives IDs 5, 1, 4, 2, 3 for keys 50, 10, 40, 20, 30; sorted on K they read 1 to 5.
  for (int32_t K : {50, 10, 40, 20, 30}) D.Append({Variant(K / 10), Variant(K)});
  EXPECT_EQ(D.Ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  D.SetRecNo(2);
  D.Insert({Variant(9), Variant(int32_t(45))});  // placed by its key, not its position
  EXPECT_EQ(D.Ids(), (std::vector<int32_t>{1, 2, 3, 4, 9, 5}));
  EXPECT_TRUE(D.NumbersConsistent());
  D.SetRecNo(1);
  D.Edit("K", Variant(int32_t(47)));  // moves between 45 and 50
  // The position follows the edited record. The keys now run 20, 30, 40, 45, 47, 50, which gives
  // IDs 2, 3, 4, 9, 1, 5, so ID 1 is number 5.
  EXPECT_EQ(D.CurrentId(), 1);
  EXPECT_EQ(D.GetRecNo(), 5);
  EXPECT_EQ(D.Ids(), (std::vector<int32_t>{2, 3, 4, 9, 1, 5}));
  EXPECT_TRUE(D.NumbersConsistent());
}

TEST(RecordSet, IndexFieldNamesErrors) {
  // Date is refused bare but accepted in brackets or quotes; a name with a space needs brackets or
  // double quotes.
  TTestMemData D({{"ID", tcSInt32}, {"Name", tcAnsiStr, 10}, {"Date", tcSInt32},
                  {"Two Words", tcSInt32}});
  D.Start();
  D.Append({Variant(2), Variant(std::string("b")), Variant(1), Variant(7)});
  D.Append({Variant(1), Variant(std::string("a")), Variant(2), Variant(8)});
  struct {
    const char* Text;
    const char* Error;  // nullptr: accepted
  } Cases[] = {
      {"Name", nullptr},
      {"Name DESC", nullptr},
      {"Name DESC CIS", nullptr},
      {"Name CIS DESC", nullptr},
      {"ID, Name", nullptr},
      {"ID;;Name", nullptr},
      {"\"Two Words\" ASC", nullptr},
      {"[Two Words] BIN", nullptr},
      {"[Date]", nullptr},
      {"'Date' DESC", nullptr},
      {"Name DESC ASC", "Invalid IndexFieldNames format!"},
      {"Name CIS BIN", "Invalid IndexFieldNames format!"},
      {"Name FOO", "Invalid IndexFieldNames format!"},
      {"Name = ID", "Invalid IndexFieldNames format!"},
      {"Date", "Invalid IndexFieldNames format!"},
      {"[Date", "Invalid IndexFieldNames format!"},
      {"Nope", "Field Nope not found"},
  };
  for (const auto& C : Cases) {
    // Each case starts from the order "ID", so a refused text can be checked against a known
    // previous order.
    D.SetIndexFieldNames("ID");
    if (!C.Error) {
      EXPECT_NO_THROW(D.SetIndexFieldNames(C.Text)) << C.Text;
      continue;
    }
    try {
      D.SetIndexFieldNames(C.Text);
      // Reached only when the text was accepted although an error was expected.
      ADD_FAILURE() << C.Text;
    } catch (const Exception& E) {
      EXPECT_EQ(std::string(E.what()), C.Error) << C.Text;
    }
    // The previous order stays in force.
    EXPECT_EQ(D.GetIndexFieldNames(), "ID");
    EXPECT_EQ(D.Ids(), (std::vector<int32_t>{1, 2}));
  }
  // The modifiers may come in either order; the parsed column records both of them.
  D.SetIndexFieldNames("Name DESC CIS");
  ASSERT_EQ(D.GetIndexFieldCount(), 1);
  EXPECT_TRUE(D.GetSortColumn(0)->Descending);
  EXPECT_EQ(D.GetSortColumn(0)->SortType, stCaseInsensitive);
}

TEST(RecordSet, FiltersMatchSqlite) {
  TTestMemData D(TableSpecs());
  D.Start();
  FillTable(D);
  for (const auto& C : kFilterCases) {
    D.SetFilterText(C.Filter);
    // FilterUpdated applies the new text; the checks that follow see the filtered records.
    D.FilterUpdated();
    EXPECT_EQ(D.Ids(), C.Expected) << C.Filter;
    // RecordCount counts only the records that pass the filter.
    EXPECT_EQ(D.RecordCount, int32_t(C.Expected.size())) << C.Filter;
    EXPECT_TRUE(D.NumbersConsistent()) << C.Filter;
  }
}

TEST(RecordSet, FilterWithSortAndBookmarks) {
  TTestMemData D(TableSpecs());
  D.Start();
  FillTable(D);
  D.SetRecNo(4);  // ID 4, X = 1
  TRecBookmark Hidden;
  D.GetBookmark(&Hidden);
  D.SetRecNo(2);  // ID 2, X = 9
  TRecBookmark Shown;
  D.GetBookmark(&Shown);
  // Bookmarks compare by record number: 4 against 2 gives 1.
  EXPECT_EQ(D.CompareBookmarks(&Hidden, &Shown), 1);
  D.SetFilterText("X > 3");
  D.FilterUpdated();
  // ID 4 has X = 1, which fails X > 3, so its bookmark is no longer valid.
  EXPECT_FALSE(D.BookmarkValid(&Hidden));
  EXPECT_TRUE(D.BookmarkValid(&Shown));
  D.SetToBookmark(&Shown);
  EXPECT_EQ(D.CurrentId(), 2);
  D.SetIndexFieldNames("X DESC, ID");
  std::vector<int32_t> Ids = D.Ids();
  ASSERT_FALSE(Ids.empty());
  EXPECT_EQ(Ids.front(), 20);  // X = 10
  D.SetToBookmark(&Shown);     // by item, whatever its number now
  EXPECT_EQ(D.CurrentId(), 2);

  // A bookmark of an earlier generation is answered by its number.
  D.SetFilterText("");
  // Filter and sort are cleared before Old is taken, so its number 3 refers to the fetch order.
  D.SetIndexFieldNames("");
  TRecBookmark Old;
  D.SetRecNo(3);
  D.GetBookmark(&Old);
  // Closing and reopening starts a new data generation; refilling loads the same rows again.
  D.Close();
  D.Open();
  FillTable(D);
  D.SetRecNo(10);
  // Old's item belongs to the earlier generation, so only its number 3 is used.
  D.SetToBookmark(&Old);
  EXPECT_EQ(D.GetRecNo(), 3);
  EXPECT_NE(Old.DataVersion, D.GetDataVersion());
}

TEST(RecordSet, StaleBookmarkIsNotFollowed) {
  TTestMemData D({{"ID", tcSInt32}});
  D.Start();
  for (int32_t I = 1; I <= 30; ++I) D.Append({Variant(I)});
  D.SetRecNo(30);
  TRecBookmark B;
  D.GetBookmark(&B);
  for (int I = 0; I < 5; ++I) {
    // Deleting the last record five times removes numbers 30 down to 26, including the record that
    // B points at.
    D.SetRecNo(D.RecordCount);
    D.DeleteRecord();  // the item (and its block) may be gone
  }
  EXPECT_FALSE(D.GotoItem(B.Item));
  D.SetRecNo(1);
  D.SetToBookmark(&B);  // falls back to the number, which no record has now
  // The fallback number 30 is beyond the 25 records left, so the position stays at number 1, set
  // just before.
  EXPECT_EQ(D.GetRecNo(), 1);
  EXPECT_FALSE(D.BookmarkValid(&B));
}

TEST(RecordSet, SharedDataSeesTheItems) {
  TTestMemData Src({{"ID", tcSInt32}});
  Src.Start();
  for (int32_t I = 1; I <= 4; ++I) Src.Append({Variant(I)});
  // Dep has no field list of its own; it takes the source's descriptors and items.
  TTestMemData Dep({});
  Dep.ShareDataWith(&Src);
  // Sharing makes the dependent active without Start.
  EXPECT_TRUE(Dep.Active);
  EXPECT_EQ(Dep.Ids(), Range(1, 4));
  // Items appended to the source are seen by the dependent, and its count follows.
  Src.Append({Variant(5)});
  EXPECT_EQ(Dep.RecordCount, 5);
  EXPECT_EQ(Dep.Ids(), Range(1, 5));
  // Closing the source closes the dependent and ends the sharing, leaving it with no items.
  Src.Close();
  EXPECT_FALSE(Dep.Active);
  EXPECT_FALSE(Dep.IsDataShared());
  EXPECT_EQ(Dep.GetFirstItem(), nullptr);
}

TEST(RecordSet, TextValuesAreReleasedWithTheRecords) {
  // Heap texts are counted: deleting, updating and closing release them
  // (AddressSanitizer builds report any leak or double release).
  TTestMemData D({{"ID", tcSInt32}, {"S", tcAnsiStrRef, 3000}, {"V", tcVariantBox}});
  D.Start();
  // Text lengths are I * 90, up to 2700 bytes, all within the field's 3000.
  for (int32_t I = 1; I <= 30; ++I)
    D.Append({Variant(I), Variant(std::string(size_t(I * 90), 'x')), Variant(I * 2)});
  D.SetRecNo(3);
  D.DeleteRecord();
  // After ID 3 was deleted, number 5 holds ID 6, so V reads 6 * 2 = 12.
  D.SetRecNo(5);
  D.Edit("S", Variant(std::string("short")));
  EXPECT_EQ(D.Value("S").AsString(), "short");
  EXPECT_EQ(D.Value("V").AsInteger(), 12);
  // Close frees every item, together with the texts and variants they still hold.
  D.Close();
  EXPECT_EQ(D.GetFirstItem(), nullptr);
}
