// The Access dialect lexer.
#include "access/AccessParser.h"

#include <memory>

namespace ax {

namespace {

std::unique_ptr<TLexemList> gKeywords;

// The shared SQL lexer's own select modifiers.
constexpr int32_t kAll = 100, kDistinct = 111;

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

}  // namespace

void TAccessParser::InitParser() {
  TSQLParser::InitParser();
  KeywordLexems = AccessKeywordLexems();
}

bool TAccessParser::IsAlpha(char C) {
  if (C == '#') return false;
  if (TSQLParser::IsAlpha(C)) return true;
  if (!IsDigit(C)) return false;
  // Only the character at the scan position starts a lexem: look past its
  // run of digits.
  if (GetChar(Pos_) != C) return false;
  int32_t P = Pos_;
  while (P <= TextLength_ && IsDigit(GetChar(P))) ++P;
  if (P > TextLength_) return false;
  const char Next = GetChar(P);
  return Next == '_' || (Next != '#' && Next != '$' && TSQLParser::IsAlpha(Next));
}

bool TAccessParser::IsStringQuote(char C) { return C == '#' || TSQLParser::IsStringQuote(C); }

bool TAccessParser::IsIdentQuote(char C) { return C == '"' || C == '[' || C == ']' || C == '`'; }

void TAccessParser::ToRightQuote(char Q) { TSQLParser::ToRightQuote(Q == '[' ? ']' : Q); }

bool TAccessParser::IsSelectModifier(int32_t Code) {
  if (Code == lxTOP) {
    // TOP takes the number right after it and a PERCENT right after that;
    // nothing further on is taken (a PERCENT elsewhere belongs to the rest
    // of the statement, and TOP without a number leaves the next lexem).
    if (GetNextCode() != lxNumber) {
      BackToLastLexem();
      return true;
    }
    if (GetNextCode() != lxPERCENT) BackToLastLexem();
    return true;
  }
  return Code == lxDISTINCTROW || Code == kAll || Code == kDistinct;
}

TSQLParserClass AccessParserClass() {
  return ClassRefOf<TAccessParser, TSQLParser, const AnsiString&>();
}

TLexemList* AccessKeywordLexems() { return gKeywords.get(); }

void InitAccessParser() {
  auto Keywords = std::make_unique<TLexemList>();
  Keywords->Assign(*SQLKeywordLexems());
  Keywords->Add("TOP", lxTOP);
  Keywords->Add("PERCENT", lxPERCENT);
  Keywords->Add("DISTINCTROW", lxDISTINCTROW);
  Keywords->Sort();
  gKeywords = std::move(Keywords);
}

void DoneAccessParser() { gKeywords.reset(); }

}  // namespace ax
