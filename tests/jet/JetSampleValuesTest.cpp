// Values of the sample files whose forms the codec must get right beyond
// what other readers show: calculated columns, extended dates, text outside
// the Basic Multilingual Plane and column types this engine does not know.
// The expected values follow from the columns' expressions and the texts
// the files hold beside them.
#include <gtest/gtest.h>

#include "JetTestFiles.h"
#include "common/Samples.h"
#include "core/CRTimeStamp.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"
#include "rtl/Bcd.h"

using namespace ax;

namespace {

std::vector<std::unique_ptr<TJetRow>> ReadAll(const std::string& File, const std::string& Table) {
  std::vector<std::unique_ptr<TJetRow>> Rows;
  jettest::TOpenDb O(jettest::Sample(File));
  TJetCursor C(O.Db->GetTable(Table));
  while (C.MoveNext()) Rows.push_back(C.GetCurrentRow(nullptr));
  return Rows;
}

#define REQUIRE_SAMPLE(F)                                                           \
  if (!std::filesystem::exists(testdata::SamplesDir() / (F)))                       \
  GTEST_SKIP() << "sample file " << (F) << " not found in " << testdata::SamplesDir()

}  // namespace

TEST(JetSampleValues, CalculatedColumns) {
  const char* F = "V2010/calcFieldTestV2010.accdb";
  REQUIRE_SAMPLE(F);
  auto Rows = ReadAll(F, "Table1");
  ASSERT_EQ(Rows.size(), 4u);
  TJetRow& R = *Rows[0];  // Bruce Wayne, salary 1,000,000, popularity 50.325
  EXPECT_EQ(R.GetString("LastFirst"), "Wayne, Bruce");
  EXPECT_EQ(R.GetInteger("LastFirstLen"), 12);
  EXPECT_EQ(R.FindValue("MonthlySalary")->GetAsCurrency().Value, 833333333);  // 83333.3333
  EXPECT_TRUE(R.FindValue("IsRich")->GetAsBoolean());
  EXPECT_TRUE(R.FindValue("BoolTest")->GetAsBoolean());
  EXPECT_EQ(R.GetString("AllNames"), "Wayne, Bruce=Wayne, Bruce");
  TBcd Weekly = R.FindValue("WeeklySalary")->Value.AsBcd();  // 1000000 / 52
  EXPECT_NEAR(BcdToDouble(Weekly), 1000000.0 / 52, 1e-6);
  EXPECT_EQ(BcdCompare(R.FindValue("DecimalTest")->Value.AsBcd(), StrToBcd("50.325")), 0);
  EXPECT_NEAR(R.FindValue("FloatTest")->GetAsDouble(), 1000000 * 0.13 / 50.325, 1e-3);
  EXPECT_NEAR(BcdToDouble(R.FindValue("BigNumTest")->Value.AsBcd()),
              1000000.0 * 83333.3333 / 50.325 * 34.12342134, 1e-2);
  TJetRow& Bart = *Rows[1];  // salary -1
  EXPECT_FALSE(Bart.FindValue("IsRich")->GetAsBoolean());
  EXPECT_EQ(Bart.FindValue("MonthlySalary")->GetAsCurrency().Value, -833);  // -0.0833
  EXPECT_LT(BcdToDouble(Bart.FindValue("BigNumTest")->Value.AsBcd()), 0);
}

TEST(JetSampleValues, ExtendedDates) {
  const char* F = "V2019/extDateTestV2019.accdb";
  REQUIRE_SAMPLE(F);
  auto Rows = ReadAll(F, "Table1");
  ASSERT_GE(Rows.size(), 8u);
  // The same moments as the row's DateExtStr text gives them (Access wrote
  // that text, e.g. "6/14/2021 10:45:12.3456789 PM"), all 7 fraction digits.
  struct Want { size_t Row; const char* Text; } Cases[] = {
      {0, "2020-06-17 00:00:00.0000000"},
      {5, "2021-06-14 22:45:12.3456789"},
      {6, "1765-06-14 12:45:00.0000000"},
      {7, "0100-06-14 12:45:00.1234567"},
  };
  for (const auto& W : Cases) {
    SCOPED_TRACE(W.Row);
    TJetValue* V = Rows[W.Row]->FindValue("DateExt");
    ASSERT_EQ(V->DataType, jdtDateTimeExt);
    EXPECT_EQ(V->GetAsString(), W.Text);
  }
  // a calculated date of a row without a date has no value
  EXPECT_TRUE(Rows[4]->FindValue("DateNormalCalc")->IsNull());
  EXPECT_DOUBLE_EQ(Rows[0]->FindValue("DateNormalCalc")->GetAsDouble(),
                   Rows[0]->FindValue("DateNormal")->GetAsDouble());
}

TEST(JetSampleValues, TextBeyondTheBasicPlane) {
  const char* F = "V2010/testEmoticonsV2010.accdb";
  REQUIRE_SAMPLE(F);
  auto Rows = ReadAll(F, "data");
  ASSERT_GE(Rows.size(), 3u);
  EXPECT_EQ(Rows[0]->GetString("data"), "a\xF0\x9F\x98\x80" "a");  // U+1F600
  EXPECT_EQ(Rows[2]->GetString("data"), "a\xF0\x9F\x98\x82" "a");  // U+1F602
}

TEST(JetSampleValues, UnknownColumnTypesKeepTheirBytes) {
  const char* F = "V2007/unsupportedFieldsTestV2007.accdb";
  REQUIRE_SAMPLE(F);
  auto Rows = ReadAll(F, "Test");
  ASSERT_EQ(Rows.size(), 3u);
  TJetValue* Var = Rows[0]->FindValue("UnknownVar");
  EXPECT_EQ(Var->DataType, jdtUnsupported);
  TBytes B = VarArrayToBytes(Var->Value);
  EXPECT_EQ(std::string(B.begin() + 2, B.end()), "somedata");
  EXPECT_EQ(Rows[0]->FindValue("UnknownFix")->DataType, jdtUnsupportedFixed);
  EXPECT_EQ(Rows[1]->GetInteger("UnknownComplex"), 2);
}
