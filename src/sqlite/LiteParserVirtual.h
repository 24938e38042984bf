// The SQL lexer of the SQLite dialect: the shared SQL lexer with the
// dialect's statement keywords, identifiers in double quotes, square
// brackets or backquotes, and LIMIT as a clause.
#pragma once

#include <string>
#include <vector>

#include "core/CRParser.h"

namespace ax {

// Codes of the dialect keywords (the shared SQL keywords keep theirs).
enum : int32_t {
  lxALTER = 1000,
  lxCREATE = 1001,
  lxPRAGMA = 1002,
  lxTRIGGER = 1003,
  lxDROP = 1004,
  lxDEFAULT = 1005,
  lxINDEX = 1006,
  lxFOREIGN = 1007,
  lxTABLE = 1008,
  lxFIELD = 1009,
  lxADD = 1010,
  lxUNIQUE = 1011,
  lxDATE = 1012,
  lxTYPE = 1013,
  lxCHECK = 1014,
  lxUSER = 1015,
};

class TLiteParser : public TSQLParser {
  AX_CLASS(TLiteParser, TSQLParser)
 public:
  using TSQLParser::TSQLParser;

 protected:
  void InitParser() override;
  // "[" quotes up to the next "]"; other quotes end at their own character.
  void ToRightQuote(char Q) override;
  bool IsIdentQuote(char C) override;
};

// The class reference that commands and dialect objects create it through.
TSQLParserClass LiteParserClass();

// The dialect's keyword and clause lists (valid between the unit's
// initialisation and finalisation; shared, read-only).
TLexemList* LiteKeywordLexems();
TClauseList* LiteClauseList();

// Whether the engine reads Name (one word) as one of its keywords: its
// list is longer than the dialect lexer's (NULL, NOTNULL, IN, USING,
// PRIMARY ...), and a generated statement must quote such a name to mean
// the table or column.
bool IsEngineKeyword(const std::string& Name) noexcept;

// The SELECTs a compound statement joins with UNION, EXCEPT or INTERSECT
// outside brackets, each as a statement of its own: every one after the
// first begins with the statement's WITH clause, and the ORDER BY and LIMIT
// of the whole compound are left out of the last. Empty for a statement that
// is no compound (a bracketed subquery's compound is not the statement's
// own).
std::vector<AnsiString> CompoundSelectParts(const AnsiString& SQL);

// Whether the text holds UNION, EXCEPT or INTERSECT anywhere (in any case,
// inside names and strings too): false for a text that holds no compound.
bool MayHoldCompound(const AnsiString& SQL);

// The statement's leading WITH clause (up to its first SELECT or VALUES
// outside brackets), or empty.
AnsiString LeadingWithClause(const AnsiString& SQL);

// The texts inside the brackets of the SELECTs a statement reads rows from
// (in a FROM or JOIN list or a WITH clause) that are compounds themselves,
// at any depth.
std::vector<AnsiString> RowSourceCompounds(const AnsiString& SQL);

// The names a statement uses (identifiers, quoted ones without their
// quotes), in their order.
std::vector<AnsiString> NamesInStatement(const AnsiString& SQL);

// The SELECT of a CREATE VIEW statement: the text after its AS.
AnsiString ViewSelectText(const AnsiString& SQL);

void InitLiteParserVirtual();
void DoneLiteParserVirtual();

}  // namespace ax
