// The SQLite dialect lexer.
#include "sqlite/LiteParserVirtual.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string_view>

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

namespace {

// One token of a statement as the dialect lexer reads it, comments left
// out: its code, its text and where it lies.
struct TToken {
  int32_t Code;
  AnsiString Text;
  size_t Start;
  size_t End;
  // A keyword or symbol (never a string or a quoted name) of this text.
  bool Is(const char* Word) const { return Code != lxString && SameText(Text, Word); }
};

std::vector<TToken> Tokens(const AnsiString& SQL) {
  TLiteParser P(SQL);
  P.OmitComment = true;
  std::vector<TToken> R;
  AnsiString Lex;
  for (int32_t C = P.GetNext(Lex); C != lxEnd; C = P.GetNext(Lex)) {
    const size_t Start = std::min(size_t(std::max<int64_t>(P.GetPrevPos(), 0)), SQL.size());
    const size_t End = std::min(size_t(std::max<int64_t>(P.GetCurrPos(), 0)), SQL.size());
    R.push_back({C, Lex, Start, std::max(Start, End)});
  }
  return R;
}

bool IsCompoundWord(const TToken& T) {
  return T.Is("UNION") || T.Is("EXCEPT") || T.Is("INTERSECT");
}

// Where a leading WITH clause ends: at the first SELECT or VALUES outside
// brackets (0 for a statement without one).
size_t WithClauseEnd(const std::vector<TToken>& T) {
  if (T.empty() || !T[0].Is("WITH")) return 0;
  int32_t Depth = 0;
  for (const TToken& K : T) {
    if (K.Is("(")) ++Depth;
    else if (K.Is(")")) --Depth;
    else if (Depth == 0 && (K.Is("SELECT") || K.Is("VALUES"))) return K.Start;
  }
  return 0;
}

AnsiString TrimmedSQL(const AnsiString& S) {
  const size_t B = S.find_first_not_of(" \t\r\n");
  if (B == AnsiString::npos) return AnsiString();
  return S.substr(B, S.find_last_not_of(" \t\r\n") - B + 1);
}

}  // namespace

bool MayHoldCompound(const AnsiString& SQL) {
  auto Upper = [](char C) { return C >= 'a' && C <= 'z' ? char(C - 'a' + 'A') : C; };
  for (const std::string_view Word : {"UNION", "EXCEPT", "INTERSECT"}) {
    for (size_t I = 0; I + Word.size() <= SQL.size(); ++I) {
      size_t K = 0;
      while (K < Word.size() && Upper(SQL[I + K]) == Word[K]) ++K;
      if (K == Word.size()) return true;
    }
  }
  return false;
}

AnsiString LeadingWithClause(const AnsiString& SQL) {
  return TrimmedSQL(SQL.substr(0, WithClauseEnd(Tokens(SQL))));
}

std::vector<AnsiString> CompoundSelectParts(const AnsiString& SQL) {
  const std::vector<TToken> T = Tokens(SQL);
  std::vector<AnsiString> Parts;
  int32_t Depth = 0;
  size_t Start = 0;
  // Where the ORDER BY or LIMIT of the whole compound begins (npos: none).
  size_t Tail = AnsiString::npos;
  for (size_t I = 0; I < T.size(); ++I) {
    const TToken& K = T[I];
    if (K.Is("(")) {
      ++Depth;
    } else if (K.Is(")")) {
      --Depth;
    } else if (Depth == 0 && Tail == AnsiString::npos && (K.Is("ORDER") || K.Is("LIMIT"))) {
      // Outside brackets these end the last SELECT: they order and count
      // the rows of the whole compound.
      Tail = K.Start;
    } else if (Depth == 0 && IsCompoundWord(K)) {
      Parts.push_back(SQL.substr(Start, K.Start > Start ? K.Start - Start : 0));
      // The ALL of UNION ALL belongs to the keyword, not to the next SELECT.
      const bool All = I + 1 < T.size() && T[I + 1].Is("ALL");
      Start = All ? T[++I].End : K.End;
      Tail = AnsiString::npos;
    }
  }
  if (Parts.empty()) return Parts;
  const size_t End = std::min(Tail, SQL.size());
  Parts.push_back(SQL.substr(std::min(Start, End), End > Start ? End - Start : 0));
  // A leading WITH clause belongs to every SELECT.
  const AnsiString With = TrimmedSQL(SQL.substr(0, WithClauseEnd(T)));
  if (!With.empty())
    for (size_t I = 1; I < Parts.size(); ++I) Parts[I] = With + " " + TrimmedSQL(Parts[I]);
  return Parts;
}

std::vector<AnsiString> RowSourceCompounds(const AnsiString& SQL) {
  const std::vector<TToken> T = Tokens(SQL);
  struct TGroup {
    size_t Start;
    bool RowSource;
    bool Compound = false;
  };
  std::vector<TGroup> Open;
  std::vector<AnsiString> R;
  for (size_t I = 0; I < T.size(); ++I) {
    const TToken& K = T[I];
    if (K.Is("(")) {
      // Rows come from a bracketed SELECT in a FROM or JOIN list, a WITH
      // clause's table (name AS [NOT] [MATERIALIZED] (...)), or a bracket
      // around one of these.
      const TToken* Before = I > 0 ? &T[I - 1] : nullptr;
      const bool RowSource = Before && (Before->Is("FROM") || Before->Is("JOIN") ||
                                        Before->Is(",") || Before->Is("AS") ||
                                        Before->Is("MATERIALIZED") || Before->Is("("));
      Open.push_back({K.End, RowSource});
    } else if (K.Is(")")) {
      if (Open.empty()) continue;
      const TGroup G = Open.back();
      Open.pop_back();
      if (G.RowSource && G.Compound && K.Start > G.Start)
        R.push_back(SQL.substr(G.Start, K.Start - G.Start));
    } else if (!Open.empty() && IsCompoundWord(K)) {
      Open.back().Compound = true;
    }
  }
  return R;
}

std::vector<AnsiString> NamesInStatement(const AnsiString& SQL) {
  std::vector<AnsiString> R;
  for (const TToken& K : Tokens(SQL)) {
    const AnsiString& S = K.Text;
    if (K.Code == lxIdent && !S.empty() && S[0] != '"' && S[0] != '[' && S[0] != '`') {
      R.push_back(S);
    } else if ((K.Code == lxIdent || K.Code == lxString) && S.size() >= 2 &&
               (S[0] == '"' || S[0] == '[' || S[0] == '`')) {
      // A quoted name without its quotes (a doubled quote inside is one).
      const char Close = S[0] == '[' ? ']' : S[0];
      AnsiString N;
      for (size_t J = 1; J + 1 < S.size(); ++J) {
        N += S[J];
        if (S[J] == Close && J + 2 < S.size() && S[J + 1] == Close) ++J;
      }
      R.push_back(N);
    }
  }
  return R;
}

AnsiString ViewSelectText(const AnsiString& SQL) {
  int32_t Depth = 0;
  for (const TToken& K : Tokens(SQL)) {
    if (K.Is("(")) ++Depth;
    else if (K.Is(")")) --Depth;
    else if (Depth == 0 && K.Is("AS")) return SQL.substr(K.End);
  }
  return AnsiString();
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
