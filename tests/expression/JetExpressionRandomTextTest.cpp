// Random expression texts: every text either calculates or fails with the
// run time's exception; none crashes, loops or leaks (the sanitizer build
// shows the last two). Texts are made from the language's own pieces so that
// most of them reach the normaliser and the calculator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "ExpressionTestUtil.h"
#include "expression/JetExpression.h"
#include "rtl/Exceptions.h"

namespace ax::test {
namespace {

TEST(JetExpressionRandomText, NeverCrashes) {
  // A fixed random start gives the same texts every run; ACCESS_EXPRESSION_SEED and
  // ACCESS_EXPRESSION_ROUNDS allow longer runs with other texts by hand.
  const char* SeedText = std::getenv("ACCESS_EXPRESSION_SEED");
  const char* RoundsText = std::getenv("ACCESS_EXPRESSION_ROUNDS");
  std::mt19937 Rng(SeedText ? static_cast<uint32_t>(std::strtoul(SeedText, nullptr, 10)) : 20261212u);
  const int32_t Rounds = RoundsText ? std::atoi(RoundsText) : 4000;
  static const char* const Pieces[] = {
      "1", "0", "-2", "2.5", "'abc'", "'ä😀'", "\"x\"", "[a]", "[b c]", "a", "d", "True", "Null",
      "+", "-", "*", "/", "&", "=", "<", ">", "<>", "<=", ">=", "(", ")", ",", "(", ")", ",",
      "Left(", "Mid(", "Len(", "DateAdd('d',", "DateDiff('h',", "Instr(", "Replace(", "Not",
      "Round(", "Hex(", "Val(", "Date", "Weekday(", "IsNull(", "#", "[", "]", ".", " ", "//", "/*",
      "'", "''", "#1/2/2024#", "#2024-02-29 10:00#", " And ", " Or ", " Mod ", "^", "\\", " Is Null", " Is Not ", " Like "};
  const size_t PieceCount = sizeof(Pieces) / sizeof(Pieces[0]);
  TMapRowSource Row{{"a", Variant(int32_t(3))},
                    {"b c", Variant("text")},
                    {"d", Variant::FromDate(45000.5)}};
  int32_t Calculated = 0, Refused = 0;
  for (int32_t Round = 0; Round < Rounds; ++Round) {
    std::string Text;
    const size_t Length = 1 + Rng() % 12;
    for (size_t I = 0; I < Length; ++I) Text += Pieces[Rng() % PieceCount];
    try {
      Evaluate(Text, &Row);
      ++Calculated;
    } catch (const Exception&) {
      ++Refused;
    }
  }
  // Both outcomes occur: the texts reach the calculator, and bad ones are refused.
  EXPECT_GT(Calculated, Rounds / 10);
  EXPECT_GT(Refused, Rounds / 10);
}

}  // namespace
}  // namespace ax::test
