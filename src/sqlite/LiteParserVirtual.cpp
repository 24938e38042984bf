// The SQLite dialect lexer.
#include "sqlite/LiteParserVirtual.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

std::unique_ptr<TLexemList> gKeywords;
std::unique_ptr<TClauseList> gClauses;

constexpr int32_t kOrder = 136, kLimit = 128;

}  // namespace

void TLiteParser::InitParser() {
  TSQLParser::InitParser();
  KeywordLexems = LiteKeywordLexems();
  ClauseList = LiteClauseList();
}

void TLiteParser::ToRightQuote(char Q) { TSQLParser::ToRightQuote(Q == '[' ? ']' : Q); }

bool TLiteParser::IsIdentQuote(char C) { return C == '"' || C == '[' || C == '`'; }

TSQLParserClass LiteParserClass() {
  return ClassRefOf<TLiteParser, TSQLParser, const AnsiString&>();
}

TLexemList* LiteKeywordLexems() { return gKeywords.get(); }

bool IsEngineKeyword(const std::string& Name) noexcept {
  if (Name.empty() || Name.size() > 64) return false;
  return ::sqlite3_keyword_check(Name.data(), int(Name.size())) != 0;
}
TClauseList* LiteClauseList() { return gClauses.get(); }

std::vector<AnsiString> CompoundSelectParts(const AnsiString& SQL) {
  TLiteParser P(SQL);
  P.OmitComment = true;
  std::vector<AnsiString> Parts;
  int32_t Depth = 0;
  size_t Start = 0;
  bool AfterCompound = false;
  // A leading WITH clause belongs to every SELECT: it ends where the first
  // SELECT or VALUES outside brackets begins.
  bool First = true, InWith = false;
  size_t WithEnd = 0;
  // Where the ORDER BY or LIMIT of the whole compound begins (npos: none).
  size_t Tail = AnsiString::npos;
  AnsiString Lex;
  for (int32_t C = P.GetNext(Lex); C != lxEnd; C = P.GetNext(Lex)) {
    const size_t LexStart = std::min(size_t(std::max<int64_t>(P.GetPrevPos(), 0)), SQL.size());
    if (First) InWith = C != lxString && SameText(Lex, "WITH");
    First = false;
    // The ALL of UNION ALL belongs to the keyword, not to the next SELECT.
    if (AfterCompound && C != lxString && SameText(Lex, "ALL")) Start = size_t(P.GetCurrPos());
    AfterCompound = false;
    // A string or a quoted name keeps its quotes and matches no word here.
    if (C == lxString) continue;
    if (Lex == "(") {
      ++Depth;
    } else if (Lex == ")") {
      --Depth;
    } else if (Depth == 0 && InWith && (SameText(Lex, "SELECT") || SameText(Lex, "VALUES"))) {
      WithEnd = LexStart;
      InWith = false;
    } else if (Depth == 0 && Tail == AnsiString::npos &&
               (SameText(Lex, "ORDER") || SameText(Lex, "LIMIT"))) {
      // Outside brackets these end the last SELECT: they order and count
      // the rows of the whole compound.
      Tail = LexStart;
    } else if (Depth == 0 &&
               (SameText(Lex, "UNION") || SameText(Lex, "EXCEPT") || SameText(Lex, "INTERSECT"))) {
      const size_t End = LexStart;
      Parts.push_back(SQL.substr(Start, End > Start ? End - Start : 0));
      Start = std::min(size_t(P.GetCurrPos()), SQL.size());
      AfterCompound = true;
      Tail = AnsiString::npos;
    }
  }
  if (Parts.empty()) return Parts;
  const size_t End = std::min(Tail, SQL.size());
  Parts.push_back(SQL.substr(std::min(Start, End), End > Start ? End - Start : 0));
  if (WithEnd > 0) {
    AnsiString With = SQL.substr(0, WithEnd);
    while (!With.empty() && uint8_t(With.back()) <= ' ') With.pop_back();
    for (size_t I = 1; I < Parts.size(); ++I) {
      const size_t B = Parts[I].find_first_not_of(" \t\r\n");
      Parts[I] = With + " " + (B == AnsiString::npos ? AnsiString() : Parts[I].substr(B));
    }
  }
  return Parts;
}

void InitLiteParserVirtual() {
  auto Keywords = std::make_unique<TLexemList>();
  Keywords->Assign(*SQLKeywordLexems());
  static const struct {
    const char* Text;
    int32_t Code;
  } kDialect[] = {{"ALTER", lxALTER},     {"CREATE", lxCREATE},   {"PRAGMA", lxPRAGMA},
                  {"TRIGGER", lxTRIGGER}, {"DROP", lxDROP},       {"DEFAULT", lxDEFAULT},
                  {"INDEX", lxINDEX},     {"FOREIGN", lxFOREIGN}, {"TABLE", lxTABLE},
                  {"FIELD", lxFIELD},     {"ADD", lxADD},         {"UNIQUE", lxUNIQUE},
                  {"ORDER", kOrder},      {"DATE", lxDATE},       {"TYPE", lxTYPE},
                  {"CHECK", lxCHECK},     {"USER", lxUSER}};
  // ORDER is in the shared list already, with the same code.
  for (const auto& K : kDialect)
    if (Keywords->IndexOf(K.Text) < 0) Keywords->Add(K.Text, K.Code);
  Keywords->Sort();

  auto Clauses = std::make_unique<TClauseList>();
  const TClauseList* Shared = SQLClauseList();
  for (int32_t I = 0; I < Shared->Count(); ++I) Clauses->Add(Shared->GetItem(I));
  Clauses->Add(kLimit);

  gKeywords = std::move(Keywords);
  gClauses = std::move(Clauses);
}

void DoneLiteParserVirtual() {
  gClauses.reset();
  gKeywords.reset();
}

}  // namespace ax
