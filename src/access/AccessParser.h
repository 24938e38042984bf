// The SQL lexer of the Access dialect: the shared SQL lexer with the select
// modifiers TOP n [PERCENT] and DISTINCTROW, identifiers in double quotes,
// square brackets or backquotes, "#" around date literals, and identifiers
// that begin with digits (2ndQuarter).
#pragma once

#include "core/CRParser.h"

namespace ax {

// Codes of the Access keywords (the shared SQL keywords keep theirs).
enum : int32_t {
  lxTOP = 1000,
  lxPERCENT = 1001,
  lxDISTINCTROW = 1002,
};

class TAccessParser : public TSQLParser {
  AX_CLASS(TAccessParser, TSQLParser)
 public:
  using TSQLParser::TSQLParser;

  // After SELECT: TOP (with its number and an optional PERCENT right after
  // it, which the lexer passes over), DISTINCTROW, ALL and DISTINCT.
  bool IsSelectModifier(int32_t Code) override;

 protected:
  void InitParser() override;
  // "#" is no letter; a run of digits followed by a letter or "_" starts an
  // identifier.
  bool IsAlpha(char C) override;
  // "#" delimits a date literal, "'" a string.
  bool IsStringQuote(char C) override;
  bool IsIdentQuote(char C) override;
  // "[" closes with "]"; every other quote with itself.
  void ToRightQuote(char Q) override;
};

// The class reference that commands create it through.
TSQLParserClass AccessParserClass();

// The Access keyword list (valid between the unit's initialisation and
// finalisation; shared, read-only).
TLexemList* AccessKeywordLexems();

void InitAccessParser();
void DoneAccessParser();

}  // namespace ax
