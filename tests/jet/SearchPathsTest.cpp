// The two ways to search a table, a storage-order scan (table cursor) and a
// seek through an index (index cursor), find the same rows: over every
// single-column index of the sample files, for every comparison code and
// three bounds per index, with the matcher the SQL layer uses. Also the
// index cursor's behaviour around failed searches, unknown columns, nulls
// and Reset.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "JetSearchTools.h"
#include "JetTestFiles.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetIndexCursor.h"
#include "jet/JetTable.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

std::set<TRowKey> IndexRows(TJetIndexCursor& C, const TJetColumnSet& Set) {
  std::set<TRowKey> R;
  C.ColumnMatcher = jmSIMPLE;
  for (bool F = C.FindFirstRow(&Set); F; F = C.FindNextRow(&Set)) R.insert(KeyOf(C.CurrentRowId));
  return R;
}

std::string Shown(const TJetValue& V) {
  if (V.IsNull()) return "NULL";
  try {
    return V.GetAsString();
  } catch (const Exception&) {
    return "?";
  }
}

// The decimal text of a Single as a Double: what a caller who typed the
// number passes for it.
double SingleAsTypedDouble(float F) {
  char Buf[32];
  auto R = std::to_chars(Buf, Buf + sizeof(Buf), F);
  *R.ptr = 0;
  return std::strtod(Buf, nullptr);
}

// Bounds for a column: three of its values (first, middle and last row with
// a value), each also in the form a caller passes for it: a Double for
// Currency and Single columns, the format's text for Date/Time; and for
// integer columns a Double half-way to the next value.
std::vector<TJetValue> BoundsOf(const TJetColumn& Col, const std::vector<std::unique_ptr<TJetRow>>& Rows) {
  std::vector<const TJetValue*> Values;
  for (const auto& R : Rows) {
    const TJetValue* V = R->FindValue(Col.Name);
    if (V && !V->IsNull()) Values.push_back(V);
  }
  std::vector<TJetValue> Out;
  if (Values.empty()) return Out;
  for (size_t I : {size_t(0), Values.size() / 2, Values.size() - 1}) {
    const TJetValue& V = *Values[I];
    Out.emplace_back(V.DataType, V.Value);
    switch (Col.TypeCode) {
      // A fraction between two integers, which no key of the column holds.
      case 2: case 3: case 4: Out.emplace_back(7, Variant(V.GetAsDouble() + 0.5)); break;
      case 5: Out.emplace_back(7, Variant(V.GetAsDouble())); break;
      case 6: Out.emplace_back(7, Variant(SingleAsTypedDouble(V.GetAsSingle()))); break;
      case 8: {
        TFormatSettings FS = Col.Format->DateTimeSettings;
        Out.emplace_back(10, Variant(FormatDateTime("yyyy-mm-dd hh:nn:ss", V.GetAsDateTime(nullptr), FS)));
        break;
      }
      default: break;
    }
  }
  return Out;
}

struct TTally {
  int Searches = 0, Refused = 0, Indexes = 0;
  std::set<int> Types;
};

void CompareIndex(TJetTable* T, TJetIndex* I, TTally& Tally, const std::string& File) {
  TJetColumn* Col = I->GetColumn(0);
  TJetColumnSet Names;
  Names.AddName(Col->Name);
  std::vector<std::unique_ptr<TJetRow>> Rows;
  {
    TJetCursor C(T);
    while (C.MoveNext()) Rows.push_back(C.GetCurrentRow(&Names));
  }
  TJetIndexCursor Cursor(T, I);
  ++Tally.Indexes;
  Tally.Types.insert(Col->TypeCode);
  auto Check = [&](const TJetValue& Bound, uint8_t Op) {
    TJetColumnSet Set;
    Set.AddValue(Col->Name, std::make_unique<TJetValue>(Bound.DataType, Bound.Value, Op));
    const std::string What = File + " " + T->Name + "/" + I->Name + " (type " +
                             std::to_string(Col->TypeCode) + ") op" + std::to_string(Op) + " " +
                             Shown(Bound);
    const std::set<TRowKey> Scan = ScanRows(T, Set, jmSIMPLE);
    if (!TJetIndexCursor::CanSearch(*I, &Set)) {
      // An index without entries for null rows refuses such a search
      // instead of losing rows.
      EXPECT_THROW(IndexRows(Cursor, Set), EJetError) << What;
      ++Tally.Refused;
      return;
    }
    EXPECT_EQ(IndexRows(Cursor, Set), Scan) << What;
    ++Tally.Searches;
  };
  for (const TJetValue& B : BoundsOf(*Col, Rows))
    for (uint8_t Op = ntEqual; Op <= ntNoEqual; ++Op) Check(B, Op);
  const TJetValue Null;
  for (uint8_t Op : {ntIsNull, ntIsNotNull, ntEqual, ntLessEqual}) Check(Null, Op);
}

TEST(SearchPaths, ScanAndIndexAgreeOnEverySingleColumnIndexOfTheSamples) {
  ACCESS_REQUIRE_SAMPLES();
  TTally Tally;
  for (const fs::path& Path : jettest::SampleFilesButBench()) {
    std::unique_ptr<TOpenDb> O;
    try {
      O = std::make_unique<TOpenDb>(Path);
    } catch (const EJetError&) {
      continue;  // refused files (encrypted, MSISAM) have no indexes to search
    }
    for (const std::string& Name : O->Db->GetTableNames()) {
      TJetTable* T = O->Db->GetTable(Name);
      for (auto& I : T->GetIndexes())
        if (I->GetColumnCount() == 1) CompareIndex(T, I.get(), Tally, Path.filename().string());
    }
  }
  EXPECT_GT(Tally.Indexes, 100);
  EXPECT_GT(Tally.Searches, 2000);
  EXPECT_GT(Tally.Refused, 0) << "indexes that ignore nulls are among the samples";
  for (int Type : {1, 3, 4, 5, 6, 7, 8, 10, 15})
    EXPECT_TRUE(Tally.Types.count(Type)) << "an index on a column of type " << Type;
}

// ---------------------------------------------------------------------------
// Faults of the index cursor, on a small sample table

struct TIndexFixture {
  std::unique_ptr<TOpenDb> O;
  TJetTable* T = nullptr;
  TJetIndex* Pk = nullptr;
  explicit TIndexFixture(const char* Rel, const char* Table) {
    O = std::make_unique<TOpenDb>(Sample(Rel));
    T = O->Db->GetTable(Table);
    Pk = T->GetPrimaryKey();
  }
};

TEST(SearchPaths, UnknownColumnRaisesOnBothPaths) {
  ACCESS_REQUIRE_SAMPLES();
  TIndexFixture F("V2010/testIndexPropertiesV2010.accdb", "TableIgnoreNulls2");
  ASSERT_NE(F.Pk, nullptr);
  TJetColumnSet Set;
  Set.AddInteger(F.Pk->GetColumn(0)->Name, 1);
  Set.AddInteger("NoSuchColumn", 1);
  TJetCursor Scan(F.T);
  EXPECT_THROW(Scan.FindFirstRow(&Set), EJetError);
  TJetIndexCursor Seek(F.T, F.Pk);
  try {
    Seek.FindFirstRow(&Set);
    ADD_FAILURE() << "the index search accepted an unknown column";
  } catch (const EJetError& E) {
    EXPECT_EQ(E.Message(), "Column with name \"NoSuchColumn\" does not exist in this table");
  }
}

TEST(SearchPaths, AFailedIndexSearchKeepsTheCurrentRow) {
  ACCESS_REQUIRE_SAMPLES();
  TIndexFixture F("V2010/testIndexPropertiesV2010.accdb", "TableIgnoreNulls2");
  ASSERT_NE(F.Pk, nullptr);
  const std::string Key = F.Pk->GetColumn(0)->Name;
  TJetIndexCursor C(F.T, F.Pk);
  ASSERT_TRUE(C.MoveNextEntry());
  const auto First = C.GetCurrentRow(nullptr);
  const TJetRowId Before = C.CurrentRowId;
  TJetColumnSet Missing;
  Missing.AddInteger(Key, -987654);
  EXPECT_FALSE(C.FindFirstRow(&Missing));
  EXPECT_TRUE(SameRowId(C.CurrentRowId, Before));
  EXPECT_EQ(C.GetCurrentRow(nullptr)->GetString(Key), First->GetString(Key));
  // The same after a search that found a row and then runs out.
  TJetColumnSet Found;
  Found.AddValue(Key, std::make_unique<TJetValue>(First->FindValue(Key)->DataType,
                                                 First->FindValue(Key)->Value, ntEqual));
  ASSERT_TRUE(C.FindFirstRow(&Found));
  const TJetRowId At = C.CurrentRowId;
  EXPECT_FALSE(C.FindNextRow(&Found));
  EXPECT_TRUE(SameRowId(C.CurrentRowId, At));
  EXPECT_EQ(C.GetCurrentRow(nullptr)->GetString(Key), First->GetString(Key));
}

TEST(SearchPaths, ResetOfAnIndexCursorWalksTheWholeIndexAgain) {
  ACCESS_REQUIRE_SAMPLES();
  TIndexFixture F("V2010/testIndexPropertiesV2010.accdb", "TableIgnoreNulls2");
  ASSERT_NE(F.Pk, nullptr);
  const std::string Key = F.Pk->GetColumn(0)->Name;
  TJetIndexCursor C(F.T, F.Pk);
  int32_t All = 0;
  while (C.MoveNextEntry()) ++All;
  ASSERT_GT(All, 1);
  for (uint8_t Op : {ntLess, ntLessEqual, ntMore, ntEqual}) {
    TJetColumnSet Set;
    Set.AddValue(Key, std::make_unique<TJetValue>(jdtLong, Variant(int32_t(2)), Op));
    C.FindFirstRow(&Set);
    C.Reset();
    int32_t Walked = 0;
    while (C.MoveNextEntry()) ++Walked;
    EXPECT_EQ(Walked, All) << "after a search with op" << int(Op);
  }
}

TEST(SearchPaths, ComparisonsWithNullHoldForNoRow) {
  ACCESS_REQUIRE_SAMPLES();
  TIndexFixture F("V2010/testIndexPropertiesV2010.accdb", "TableIgnoreNulls2");
  TJetIndex* Data = F.T->FindIndexByColumns({"data1", "data2"}, jfEXACT_MATCH);
  ASSERT_NE(Data, nullptr);
  // The sample has rows whose data1 is null.
  TJetColumnSet IsNull;
  IsNull.AddValue("data1", std::make_unique<TJetValue>(jdtNull, Variant::Null(), ntIsNull));
  ASSERT_FALSE(ScanRows(F.T, IsNull, jmSIMPLE).empty());
  for (uint8_t Op = ntEqual; Op <= ntNoEqual; ++Op) {
    TJetColumnSet Set;
    Set.AddValue("data1", std::make_unique<TJetValue>(jdtNull, Variant::Null(), Op));
    EXPECT_TRUE(ScanRows(F.T, Set, jmSIMPLE).empty()) << "op" << int(Op);
    TJetIndexCursor C(F.T, Data);
    EXPECT_TRUE(IndexRows(C, Set).empty()) << "op" << int(Op);
  }
  // An index that leaves out null rows cannot answer "is null" or "<>".
  TJetIndexCursor C(F.T, Data);
  EXPECT_FALSE(TJetIndexCursor::CanSearch(*Data, &IsNull));
  EXPECT_THROW(C.FindFirstRow(&IsNull), EJetError);
  TJetColumnSet NotEqual;
  NotEqual.AddText("data1", "x");
  NotEqual.GetValue(0)->Operator = ntNoEqual;
  EXPECT_FALSE(TJetIndexCursor::CanSearch(*Data, &NotEqual));
  TJetColumnSet Equal;
  Equal.AddText("data1", "x");
  EXPECT_TRUE(TJetIndexCursor::CanSearch(*Data, &Equal));
  EXPECT_TRUE(TJetIndexCursor::CanSearch(*F.Pk, &IsNull));
}

}  // namespace
