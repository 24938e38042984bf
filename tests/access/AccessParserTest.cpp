// The Access dialect lexer: quoting, date literals, identifiers that begin
// with digits, and the select modifiers TOP n [PERCENT] and DISTINCTROW, also
// as the framework's select-list reader sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/AccessParser.h"
#include "core/LexTestTools.h"
#include "provider/CRAccess.h"

using namespace ax;
using lextest::TLex;

namespace {

constexpr int32_t kSelect = 148, kAll = 100, kDistinct = 111;

std::vector<TLex> Lex(const std::string& Text) {
  auto P = New<TAccessParser>(Text);
  return lextest::ReadLexemes(*P);
}

// Reads SELECT and its modifiers the way the framework does; gives the
// modifiers' codes and the lexemes after them.
struct TAfterSelect {
  std::vector<int32_t> Modifiers;
  std::vector<std::string> Rest;  // the texts of the lexemes after them
};

TAfterSelect AfterSelect(const std::string& Text) {
  auto P = New<TAccessParser>(Text);
  TAfterSelect R;
  std::string L;
  EXPECT_EQ(P->GetNext(L), kSelect) << Text;
  int32_t Code = P->GetNext(L);
  while (P->IsSelectModifier(Code)) {
    R.Modifiers.push_back(Code);
    Code = P->GetNext(L);
  }
  if (Code != lxEnd) R.Rest.push_back(L);
  for (const TLex& X : lextest::ReadLexemes(*P)) R.Rest.push_back(X.Text);
  return R;
}

std::vector<std::string> ColumnNames(const std::string& SQL) {
  TSQLInfo Info(AccessParserClass());
  TCRColumnsInfo Columns;
  Info.ParseColumnsInfo(SQL, Columns);
  std::vector<std::string> R;
  for (int32_t I = 0; I < Columns.Count(); ++I) R.push_back(Columns[I]->Name);
  return R;
}

}  // namespace

TEST(AccessParser, Lexemes) {
  const struct {
    std::string Text;
    std::vector<TLex> Expected;
  } Cases[] = {
      {"[Order Details]", {{lxIdent, "[Order Details]"}}},
      {"\"Order Details\" `Order Details`",
       {{lxIdent, "\"Order Details\""}, {lxIdent, "`Order Details`"}}},
      // Only "]" closes a bracket.
      {"[a\"b`c] x", {{lxIdent, "[a\"b`c]"}, {lxIdent, "x"}}},
      {"#2024-01-31#", {{lxString, "2024-01-31"}}},
      {"1stQuarter 2nd_half", {{lxIdent, "1stQuarter"}, {lxIdent, "2nd_half"}}},
      {"1.5 2024 7", {{lxNumber, "1.5"}, {lxNumber, "2024"}, {lxNumber, "7"}}},
      // A number right before a date literal stays a number.
      {"12#2024-01-01#", {{lxNumber, "12"}, {lxString, "2024-01-01"}}},
      {"top Percent DistinctRow", {{lxTOP, "TOP"}, {lxPERCENT, "PERCENT"}, {lxDISTINCTROW, "DISTINCTROW"}}},
      {"'it''s'", {{lxString, "it"}, {lxString, "s"}}},
  };
  for (const auto& C : Cases) EXPECT_EQ(Lex(C.Text), C.Expected) << C.Text;
  // A date literal with blanks is one lexem between its neighbours.
  auto R = Lex("d > #1/2/2024 10:00# AND e");
  ASSERT_EQ(R.size(), 5u);
  EXPECT_EQ(R[2], (TLex{lxString, "1/2/2024 10:00"}));
  EXPECT_EQ(R[3].Text, "AND");
}

TEST(AccessParser, KeywordListAddsThreeWords) {
  EXPECT_EQ(AccessKeywordLexems()->Count(), SQLKeywordLexems()->Count() + 3);
  EXPECT_EQ(SQLKeywordLexems()->IndexOf("TOP"), -1);  // the shared list is unchanged
  EXPECT_STREQ(AccessParserClass().ClassName(), "TAccessParser");
}

TEST(AccessParser, SelectModifiers) {
  using S = std::vector<std::string>;
  const struct {
    std::string SQL;
    std::vector<int32_t> Modifiers;
    S Rest;
  } Cases[] = {
      {"SELECT TOP 10 PERCENT * FROM T", {lxTOP}, S{"*", "FROM", "T"}},
      {"SELECT TOP 5 a FROM T", {lxTOP}, S{"a", "FROM", "T"}},
      {"SELECT DISTINCTROW a FROM T", {lxDISTINCTROW}, S{"a", "FROM", "T"}},
      {"SELECT DISTINCT TOP 3 a FROM T", {kDistinct, lxTOP}, S{"a", "FROM", "T"}},
      {"SELECT ALL a FROM T", {kAll}, S{"a", "FROM", "T"}},
      {"SELECT a FROM T", {}, S{"a", "FROM", "T"}},
      // TOP without a number leaves the next lexem in place.
      {"SELECT TOP a, b FROM T WHERE n = 5 PERCENT", {lxTOP},
       S{"a", ",", "b", "FROM", "T", "WHERE", "n", "=", "5", "PERCENT"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    auto R = AfterSelect(C.SQL);
    EXPECT_EQ(R.Modifiers, C.Modifiers);
    EXPECT_EQ(R.Rest, C.Rest);
  }
}

TEST(AccessParser, TopNeverSwallowsTheSelectList) {
  // A PERCENT further on, or a TOP without a number, leaves the select list
  // whole.
  EXPECT_EQ(ColumnNames("SELECT TOP 5 a, b FROM T WHERE c = 'PERCENT' OR PERCENT = 1"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ColumnNames("SELECT TOP 10 PERCENT a, b FROM T"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ColumnNames("SELECT DISTINCTROW x, [Order Details].y FROM [Order Details]"),
            (std::vector<std::string>{"x", "y"}));
}
