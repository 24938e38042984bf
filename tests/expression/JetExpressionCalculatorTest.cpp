// Calculating Access expressions: operators, conversions to a common kind,
// Null handling, column values and calculation errors.
#include <gtest/gtest.h>

#include <string>

#include "ExpressionTestUtil.h"
#include "expression/JetError.h"
#include "expression/JetExpression.h"
#include "rtl/Currency.h"

namespace ax::test {
namespace {

// Kind pins the variant type as well as the text: "8/4/2" must give the double 1, not the integer
// 1.
struct ValueCase {
  const char* Text;
  const char* Expected;  // ResultText of the value
  uint16_t Kind;         // its variant kind; varNull for Null
};

// The row stores each name upper-cased. Big exceeds the 32-bit range to reach the Int64 paths, and
// Nothing holds a real Null, unlike an absent column such as [Missing].
TMapRowSource SampleRow() {
  return TMapRowSource{{"a", Variant(int32_t(1))},
                       {"b", Variant(int32_t(2))},
                       {"Salary", Variant(Currency::FromInt64(1000000))},
                       {"LastName", Variant("Wayne")},
                       {"FirstName", Variant("Bruce")},
                       {"Unit Price", Variant(2.5)},
                       {"Big", Variant(int64_t(5000000000LL))},
                       {"Day1", Variant::FromDate(45292.25)},  // 2024-01-01 06:00
                       {"Day2", Variant::FromDate(45294.75)},  // 2024-01-03 18:00
                       {"Nothing", Variant::Null()}};
}

TEST(JetExpressionCalculator, Values) {
  const ValueCase Cases[] = {
      {"0", "0", varInteger},
      {"0.5", "0.5", varDouble},
      {"2*3+4", "10", varInteger},
      {"2+3*4-5", "9", varInteger},
      {"10-4-3", "3", varInteger},
      {"8/4/2", "1", varDouble},
      {"1/2", "0.5", varDouble},
      {"7/2*2", "7", varDouble},
      {"-(2+3)", "-5", varInteger},
      {"(5)", "5", varInteger},
      {"1+'a'", "1a", varString},
      {"2147483647+1", "2147483648", varInt64},
      {"[Big]+1", "5000000001", varInt64},
      {"[a]+[b]*10", "21", varInteger},
      {"[Unit Price]*2", "5", varDouble},
      {"[Salary]/12", "83333.3333333333", varDouble},
      // Comparisons give Booleans.
      {"[Salary]>100000", "true", varBoolean},
      {"[Salary]<100000", "false", varBoolean},
      {"[a]=1", "true", varBoolean},
      {"[a]<>1", "false", varBoolean},
      {"[a]<=1", "true", varBoolean},
      {"[a]>=2", "false", varBoolean},
      {"'abc'='abc'", "true", varBoolean},
      {"[a]+1=[b]", "true", varBoolean},
      // & joins texts; Null joins as nothing.
      {"[LastName] & \", \" & [FirstName]", "Wayne, Bruce", varString},
      {"[LastName] & [Nothing]", "Wayne", varString},
      {"[Nothing] & [Nothing]", "null", varNull},
      {"1 & 2", "12", varString},
      // Arithmetic and comparison with Null give Null.
      {"1+Null", "null", varNull},
      {"[Nothing]*2", "null", varNull},
      {"[Nothing]=1", "null", varNull},
      {"[Missing]", "null", varNull},
      // Dates: plus days is a date, a difference is days.
      {"[Day1]+1", "2024-01-02 06:00:00", varDate},
      {"[Day1]-1", "2023-12-31 06:00:00", varDate},
      {"[Day2]-[Day1]", "2.5", varDouble},
      {"[Day2]>[Day1]", "true", varBoolean},
      // ^ is a floating-point power; \ and Mod work on rounded whole numbers.
      {"2^10", "1024", varDouble},
      {"4^0.5", "2", varDouble},
      {"7 \\ 2", "3", varInteger},
      {"-7 \\ 2", "-3", varInteger},
      {"7 Mod 3", "1", varInteger},
      {"-7 Mod 3", "-1", varInteger},
      {"7.5 Mod 2", "0", varInteger},
      {"2.5 \\ 1", "2", varInteger},
      {"3.5 \\ 1", "4", varInteger},
      {"[Big] \\ 1", "5000000000", varInt64},
      {"2 ^ Null", "null", varNull},
      // And and Or: logical on Booleans, bitwise on numbers, Null unknown.
      {"True And False", "false", varBoolean},
      {"True Or False", "true", varBoolean},
      {"True Or Null", "true", varBoolean},
      {"False And Null", "false", varBoolean},
      {"True And Null", "null", varNull},
      {"Null Or False", "null", varNull},
      {"12 And 10", "8", varInteger},
      {"12 Or 3", "15", varInteger},
      {"[a]>0 And [b]>1", "true", varBoolean},
      {"[a]>5 Or [LastName]='Wayne'", "true", varBoolean},
      {"[Nothing] Is Null", "true", varBoolean},
      {"[a] Is Null", "false", varBoolean},
      {"[a] Is Not Null And [Nothing] Is Null", "true", varBoolean},
      // Date literals, in the form yyyy-mm-dd or month/day/year.
      {"#2024-02-29#", "2024-02-29 00:00:00", varDate},
      {"#1/15/2024 10:30:00 PM#", "2024-01-15 22:30:00", varDate},
      {"#12/31/1999# + 1", "2000-01-01 00:00:00", varDate},
      {"Year(#7/4/1776#)", "1776", varWord},
      // Constant words.
      {"True", "true", varBoolean},
      {"No", "false", varBoolean},
      {"NOT False", "true", varBoolean},
      {"Len([LastName] & [FirstName])", "10", varInt64},
      {"Mid('abcdef', 1+1, 2)", "bc", varString},
  };
  // One row serves every case, and each case checks both the text and the variant kind.
  TMapRowSource Row = SampleRow();
  for (const auto& C : Cases) {
    Variant V = Evaluate(C.Text, &Row);
    EXPECT_EQ(ResultText(V), C.Expected) << C.Text;
    EXPECT_EQ(V.VarType(), C.Kind) << C.Text;
  }
}

// With no row source every column reads as Null, so arithmetic with it is Null while & drops it
// and gives just "x".
TEST(JetExpressionCalculator, WithoutRowColumnsAreNull) {
  EXPECT_TRUE(Evaluate("[a]+1").IsNull());
  EXPECT_EQ(Evaluate("7").AsInteger(), 7);
  EXPECT_EQ(ResultText(Evaluate("'x' & [a]")), "x");
}

// One parsed and normalised tree is calculated three times. Each result depends only on the row
// passed: 3*4 gives the integer 12, 5*1.5 gives the double 7.5, and a null row gives Null.
TEST(JetExpressionCalculator, TreeCalculatesAgainForEveryRow) {
  auto Root = TJetExpressionNormalizer::Normalize(
      TJetExpressionParser::ParseExpression("[Qty]*[Price]", nullptr));
  TJetExpressionCalculator Calc;
  TMapRowSource First{{"Qty", Variant(int32_t(3))}, {"Price", Variant(int32_t(4))}};
  TMapRowSource Second{{"Qty", Variant(int32_t(5))}, {"Price", Variant(1.5)}};
  EXPECT_EQ(Calc.Calculate(Root.get(), &First)->Result.AsInteger(), 12);
  EXPECT_DOUBLE_EQ(Calc.Calculate(Root.get(), &Second)->Result.AsDouble(), 7.5);
  EXPECT_TRUE(Calc.Calculate(Root.get(), nullptr)->Result.IsNull());
}

// CommonType is the kind both operands are brought to: a text outweighs a number, Currency with a
// 16-bit integer and any date become Double, a Boolean with an Integer stays Integer, and Int64
// outweighs Integer.
TEST(JetExpressionCalculator, CommonType) {
  const struct {
    Variant A, B;
    uint16_t Kind;
  } Cases[] = {
      {Variant("x"), Variant(int32_t(1)), varString},
      {Variant(int32_t(1)), Variant(2.5), varDouble},
      {Variant(Currency::FromInt64(1)), Variant(int16_t(2)), varDouble},
      {Variant(int32_t(1)), Variant(true), varInteger},
      {Variant(int32_t(1)), Variant(int64_t(2)), varInt64},
      {Variant::FromDate(1), Variant(int32_t(1)), varDouble},
      {Variant::FromDate(1), Variant::FromDate(2), varDouble},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TJetExpressionCalculator::CommonType(C.A, C.B), C.Kind)
        << C.A.VarType() << " " << C.B.VarType();
}

// Engine errors are compared by message through EvaluationError; the other failures only by
// exception class. 5 Mod 0.2 divides by zero because 0.2 rounds to 0, and #2024-02-30# fails
// because 2024 has no February 30.
TEST(JetExpressionCalculator, Errors) {
  const struct {
    const char* Text;
    const char* Message;
  } Cases[] = {
      {"ABS('x')", "Argument 1 of function \"ABS\" is not a number"},
      {"Left(1, 2)", "Argument 1 of function \"LEFT\" is not a text"},
      {"Nope(1)", "Unknown function \"Nope\""},
      {"DateAdd('q', 1, '2024-01-01')", "Unknown interval \"q\" for function \"DateAdd\""},
      {"Format('1', 'x')", "The \"Format\" function is not supported yet"},
      {"Asc('')", "Invalid arguments for function \"Asc\""},
  };
  for (const auto& C : Cases) EXPECT_EQ(EvaluationError(C.Text), C.Message) << C.Text;
  EXPECT_THROW(Evaluate("1/0"), Exception);
  EXPECT_THROW(Evaluate("#2024-02-30#"), EConvertError);
  EXPECT_THROW(Evaluate("1 \\ 0"), EDivByZero);
  EXPECT_THROW(Evaluate("1 Is 1"), EJetError);
  EXPECT_THROW(Evaluate("5 Mod 0.2"), EDivByZero);
  EXPECT_THROW(Evaluate("#soon#"), EConvertError);
}

}  // namespace
}  // namespace ax::test
