// The expressions stored in the sample files' table definitions: every
// calculated column's formula, calculated against each row as the engine
// reads it, gives the value Access stored in that row; every default value
// parses and gives the value its text names.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "JetTestFiles.h"
#include "common/Samples.h"
#include "expression/JetExpression.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetDataType.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.h"
#include "rtl/Bcd.h"
#include "rtl/SysUtils.h"

using namespace ax;

namespace {

// The file engine drops one leading "=" from a stored expression.
std::unique_ptr<TJetExpression> ParseStored(const std::string& Text, TStringList* Columns) {
  std::string T = !Text.empty() && Text[0] == '=' ? Text.substr(1) : Text;
  return TJetExpressionNormalizer::Normalize(TJetExpressionParser::ParseExpression(T, Columns));
}

bool Near(double A, double B, double Relative) {
  return std::fabs(A - B) <= Relative * std::max(1.0, std::max(std::fabs(A), std::fabs(B)));
}

// Compares a calculated value with the stored one in the stored column's
// type: exactly for texts, Booleans, integers and currency (rounded to its
// four decimals); within the precision of the type for floating and decimal
// values, which Access computes in decimal arithmetic.
std::string Mismatch(const Variant& Calculated, const TJetValue& Stored) {
  const bool CalcNull = Calculated.IsNull() || Calculated.IsEmpty();
  if (Stored.IsNull() || CalcNull)
    return Stored.IsNull() == CalcNull ? "" : "one of the two is Null";
  const std::string Got = VarToStr(Calculated), Want = Stored.GetAsString();
  bool Same = true;
  switch (Stored.DataType) {
    case jdtText:
    case jdtMemo: Same = Calculated.AsString() == Stored.GetAsString(); break;
    case jdtBoolean: Same = Calculated.AsBoolean() == Stored.GetAsBoolean(); break;
    case jdtByte:
    case jdtInteger:
    case jdtLong:
    case jdtBigInt: Same = Calculated.AsInt64() == Stored.GetAsInt64(); break;
    case jdtCurrency:
      Same = std::llround(Calculated.AsDouble() * 10000) == Stored.GetAsCurrency().Value;
      break;
    case jdtSingle: Same = Near(Calculated.AsDouble(), Stored.GetAsDouble(), 1e-6); break;
    case jdtDouble:
    case jdtDateTime: Same = Near(Calculated.AsDouble(), Stored.GetAsDouble(), 1e-12); break;
    case jdtNumeric:
      Same = Near(Calculated.AsDouble(), BcdToDouble(Stored.Value.AsBcd()), 1e-12);
      break;
    default: return "unexpected stored type " + std::to_string(Stored.DataType);
  }
  return Same ? "" : "calculated " + Got + ", stored " + Want;
}

}  // namespace

TEST(JetStoredExpressions, CalculatedColumnsGiveTheStoredValues) {
  ACCESS_REQUIRE_SAMPLES();
  int32_t Columns = 0, Values = 0;
  for (const auto& Path : jettest::SampleFilesButBench()) {
    jettest::TOpenDb O(Path);
    for (const std::string& Name : O.Db->GetTableNames()) {
      TJetTable* Table = O.Db->GetTable(Name);
      TJetColumns* All = Table->GetColumns();
      for (int32_t I = 0; I < All->GetCount(); ++I) {
        TJetColumn* Col = All->GetItem(I);
        if (!Col->IsCalculated || Col->Expression.IsNull()) continue;
        const std::string Where = Path.filename().string() + " " + Name + "." + Col->Name + " = " +
                                  Col->Expression.AsString();
        SCOPED_TRACE(Where);
        TStringList Dependencies;
        std::unique_ptr<TJetExpression> Tree;
        ASSERT_NO_THROW(Tree = ParseStored(Col->Expression.AsString(), &Dependencies));
        ASSERT_TRUE(Tree);
        ++Columns;
        TJetExpressionCalculator Calc;
        TJetCursor C(Table);
        while (C.MoveNext()) {
          std::unique_ptr<TJetRow> Row = C.GetCurrentRow(nullptr);
          Variant Result = Calc.Calculate(Tree.get(), Row.get())->Result;
          EXPECT_EQ(Mismatch(Result, *Row->FindValue(Col->Name)), "")
              << "row " << Row->RowId.Page << ":" << Row->RowId.Row;
          ++Values;
        }
      }
    }
  }
  // The files hold calculated columns of every result kind (calcFieldTest)
  // and a calculated date (extDateTest).
  EXPECT_GE(Columns, 12);
  EXPECT_GE(Values, 40);
}

TEST(JetStoredExpressions, DefaultValuesParseAndCalculate) {
  ACCESS_REQUIRE_SAMPLES();
  int32_t Checked = 0;
  for (const auto& Path : jettest::SampleFilesButBench()) {
    jettest::TOpenDb O(Path);
    for (const std::string& Name : O.Db->GetTableNames()) {
      TJetTable* Table = O.Db->GetTable(Name);
      TJetColumns* All = Table->GetColumns();
      for (int32_t I = 0; I < All->GetCount(); ++I) {
        TJetColumn* Col = All->GetItem(I);
        if (Col->DefaultValue.IsNull()) continue;
        const std::string Text = Col->DefaultValue.AsString();
        SCOPED_TRACE(Path.filename().string() + " " + Name + "." + Col->Name + " default " + Text);
        // An auto-number column takes its number, never its default
        // (GenGUID() of replica ids names no function of the library).
        if (Col->IsAutoNumber) continue;
        std::unique_ptr<TJetExpression> Tree;
        ASSERT_NO_THROW(Tree = ParseStored(Text, nullptr));
        ASSERT_TRUE(Tree);
        TJetExpressionCalculator Calc;
        Variant V = Calc.Calculate(Tree.get(), nullptr)->Result;
        if (Text == "0") {
          EXPECT_EQ(V.VarType(), varInteger);
          EXPECT_EQ(V.AsInteger(), 0);
        } else if (SameText(Text, "No")) {
          EXPECT_EQ(V.VarType(), varBoolean);
          EXPECT_FALSE(V.AsBoolean());
        } else {
          ADD_FAILURE() << "no expected value for this default";
        }
        ++Checked;
      }
    }
  }
  EXPECT_GE(Checked, 50);
}

// A column set answers the calculator by name, ignoring ASCII case; a name
// it lacks and an entry without a value both read as Null.
TEST(JetStoredExpressions, ColumnSetIsTheRowSource) {
  TJetColumnSet Set;
  Set.AddValue("Qty", std::make_unique<TJetValue>(jdtLong, Variant(int32_t(3))));
  Set.AddValue("Price", std::make_unique<TJetValue>(jdtDouble, Variant(2.5)));
  Set.AddName("Empty");
  TJetExpressionRowSource& Source = Set;
  EXPECT_EQ(Source.GetExpressionValue("QTY").AsInteger(), 3);
  EXPECT_EQ(Source.GetExpressionValue("price").AsDouble(), 2.5);
  EXPECT_TRUE(Source.GetExpressionValue("EMPTY").IsNull());
  EXPECT_TRUE(Source.GetExpressionValue("MISSING").IsNull());
  // Asking leaves the set as it was: no entry is made for the empty one.
  EXPECT_EQ(Set.PeekValue(2), nullptr);
  auto Tree = ParseStored("=[Qty]*[Price] + [Missing]", nullptr);
  TJetExpressionCalculator Calc;
  EXPECT_TRUE(Calc.Calculate(Tree.get(), &Set)->Result.IsNull());
  Tree = ParseStored("=[Qty]*[Price]", nullptr);
  EXPECT_DOUBLE_EQ(Calc.Calculate(Tree.get(), &Set)->Result.AsDouble(), 7.5);
}
