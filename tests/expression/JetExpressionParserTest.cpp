// Parsing and normalising Access expressions: tree shapes, column lists and
// parse errors.
#include <gtest/gtest.h>

#include <string>

#include "ExpressionTestUtil.h"
#include "expression/JetError.h"
#include "expression/JetExpression.h"

namespace ax::test {
namespace {

std::string Normalized(const std::string& Text, TStringList* Columns = nullptr) {
  auto Root =
      TJetExpressionNormalizer::Normalize(TJetExpressionParser::ParseExpression(Text, Columns));
  return Describe(Root.get());
}

std::string ErrorOf(const std::string& Text) {
  try {
    Normalized(Text);
  } catch (const EJetError& E) {
    return E.Message();
  }
  return "no error";
}

struct ShapeCase {
  const char* Text;
  const char* Tree;
};

TEST(JetExpressionParser, TreeShapesAfterNormalisation) {
  const ShapeCase Cases[] = {
      {"0", "0"},
      {"0.5", "0.5"},
      {"'text'", "'text'"},
      {"\"dq\"", "'dq'"},
      // A doubled quote inside a string is one quote character.
      {"'it''s'", "'it's'"},
      {"\"say \"\"hi\"\"\"", "'say \"hi\"'"},
      {"'a\"b'", "'a\"b'"},
      {"''''", "'''"},
      {"''", "''"},
      {"'open", "'open'"},
      {"[a] & \" \"\"x\"\"\"", "(& a ' \"x\"')"},
      {"[Qty]*[Price]", "(* Qty Price)"},
      {"-x", "(* -1 x)"},
      {"+x", "(+ 0 x)"},
      // Multiplication before addition, in both positions.
      {"2*3+4", "(+ (* 2 3) 4)"},
      {"4+2*3", "(+ 4 (* 2 3))"},
      {"a*b-c*d", "(- (* a b) (* c d))"},
      // Operators of one level apply from the left.
      {"10-4-3", "(- (- 10 4) 3)"},
      {"8/4/2", "(/ (/ 8 4) 2)"},
      {"-a+b", "(+ (* -1 a) b)"},
      {"a--b", "(- a (* -1 b))"},
      {"(a+b)*c", "(* [(+ a b)] c)"},
      {"a*(b+c)", "(* a [(+ b c)])"},
      // & binds looser than arithmetic, comparisons loosest.
      {"a & ', ' & b", "(& (& a ', ') b)"},
      {"a+1 & b", "(& (+ a 1) b)"},
      {"a & b = c", "(= (& a b) c)"},
      {"a+b>c*2", "(> (+ a b) (* c 2))"},
      {"a<>b", "(<> a b)"},
      {"a<=b", "(<= a b)"},
      {"a>=b", "(>= a b)"},
      {"a<b", "(< a b)"},
      // A function name without "(" is a column; with it, a call.
      {"Date", "DATE"},
      {"Date()", "(DATE)"},
      {"Left$('abc', 2)", "(LEFT$ 'abc' 2)"},
      // An argument that is an operation ends at its comma.
      {"Mid('abcdef', 1+1, 2)", "(MID 'abcdef' (+ 1 1) 2)"},
      {"Left([a] & [b], 2*2)", "(LEFT (& a b) (* 2 2))"},
      {"Len(Trim([a]))+1", "(+ (LEN (TRIM a)) 1)"},
      {"NOT a = b", "(NOT (= a b))"},
      // ^ binds tightest, then * and /, \, Mod, + and -, &, comparisons, And, Or.
      {"2^3*2", "(* (^ 2 3) 2)"},
      {"-2^2", "(* -1 (^ 2 2))"},
      {"7 \\ 2 * 3", "(\\ 7 (* 2 3))"},
      {"a Mod 3 + 1", "(+ (MOD a 3) 1)"},
      {"a mod b \\ c", "(MOD a (\\ b c))"},
      {"a And b Or c", "(OR (AND a b) c)"},
      {"a Or b And c", "(OR a (AND b c))"},
      {"a > 1 And b < 2", "(AND (> a 1) (< b 2))"},
      {"[And] + Andy", "(+ And Andy)"},
      {"a Is Null Or b Is Not Null", "(OR (IS a null) (IS NOT b null))"},
      // Names: brackets keep blanks, bare words are joined, dots stay.
      {"[Unit Price]*2", "(* Unit Price 2)"},
      {"Unit Price", "UnitPrice"},
      {"a.b", "a.b"},
      {"[Date]", "Date"},
      // Constant words, unless bracketed.
      {"True", "true"},
      {"no", "false"},
      {"Null", "null"},
      {"[True]", "True"},
      // Comments and unknown symbols are skipped.
      {"[a] /* note */ + 1 // rest", "(+ a 1)"},
      {"!a", "a"},
      {"", "_"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Normalized(C.Text), C.Tree) << C.Text;
}

TEST(JetExpressionParser, ColumnsListHoldsEachNameOnceInUpperCase) {
  TStringList Columns;
  Normalized("[Qty]*[Price] + [qty] - Len([Unit Name]) + True", &Columns);
  ASSERT_EQ(Columns.Count(), 3);
  EXPECT_EQ(Columns.Get(0), "QTY");
  EXPECT_EQ(Columns.Get(1), "PRICE");
  EXPECT_EQ(Columns.Get(2), "UNIT NAME");
}

TEST(JetExpressionParser, Errors) {
  const struct {
    const char* Text;
    const char* Message;
  } Cases[] = {
      {"*x", "Illegal unary operation 10"},
      {"/x", "Illegal unary operation 15"},
      {"&x", "Illegal unary operation 6"},
      {"And x", "Illegal unary operation 8010"},
      {"a Or", "Invalid expression"},
      {"a Like 'x*'", "The \"LIKE\" operator is not supported yet"},
      {"a Between 1 And 2", "The \"BETWEEN\" operator is not supported yet"},
      {"a in (1, 2)", "The \"IN\" operator is not supported yet"},
      {"GenGUID()", "Unknown function \"GenGUID\""},
      {"Foo.Bar(1)", "Unknown function \"Foo\""},
      {"1 +", "Invalid expression"},
      {"(1 +) * 2", "Invalid expression"},
  };
  for (const auto& C : Cases) EXPECT_EQ(ErrorOf(C.Text), C.Message) << C.Text;
}

TEST(JetExpressionParser, NestingIsBounded) {
  std::string Deep(5000, '(');
  Deep += "1";
  EXPECT_EQ(ErrorOf(Deep), "Expression is nested too deeply");
  // A long flat chain stays within the bound and calculates.
  std::string Chain = "1";
  for (int I = 0; I < 400; ++I) Chain += "+1";
  EXPECT_EQ(Evaluate(Chain).AsInteger(), 401);
}

TEST(JetExpressionParser, FailedNormalisationLeavesTheTreeWhole) {
  auto Root = TJetExpressionParser::ParseExpression("a + b * (c -)", nullptr);
  ASSERT_TRUE(Root);
  TJetExpressionNormalizer N;
  EXPECT_THROW(N.Visit(Root.get()), EJetError);
  EXPECT_EQ(Describe(Root.get()), "(+ a (* b [(- c _)]))");
}

}  // namespace
}  // namespace ax::test
