// TSQLParser and the routines that read and edit the clauses of the first
// SELECT of a statement.
#include <algorithm>

#include "core/CRParser.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

constexpr int32_t kLeftBracket = 8, kRightBracket = 9, kSemicolon = 17;
constexpr int32_t kBy = 105, kFetch = 115, kFrom = 117, kLimit = 128, kOffset = 132,
                  kOrder = 136, kSelect = 148, kWhere = 156, kWith = 157;

// 1-based text editing, clipped to the text.
AnsiString CopyRange(const AnsiString& S, int64_t From, int64_t To) {
  From = std::max<int64_t>(From, 1);
  To = std::min<int64_t>(To, int64_t(S.size()));
  if (From > To) return AnsiString();
  return S.substr(size_t(From - 1), size_t(To - From + 1));
}

void DeleteRange(AnsiString& S, int64_t From, int64_t To) {
  From = std::max<int64_t>(From, 1);
  To = std::min<int64_t>(To, int64_t(S.size()));
  if (From > To) return;
  S.erase(size_t(From - 1), size_t(To - From + 1));
}

void InsertBefore(AnsiString& S, int64_t Pos, const AnsiString& Value) {
  Pos = std::clamp<int64_t>(Pos, 1, int64_t(S.size()) + 1);
  S.insert(size_t(Pos - 1), Value);
}

// The first character of what follows a keyword that ends at Cur: one blank
// after the keyword is passed over; anything else (a bracket, a quote, a
// comment) already belongs to what follows.
int32_t AfterKeyword(const AnsiString& SQL, int64_t Cur) {
  if (Cur >= 0 && size_t(Cur) < SQL.size()) {
    char C = SQL[size_t(Cur)];
    if (C == ' ' || C == '\t' || C == '\r' || C == '\n') return int32_t(Cur + 2);
  }
  return int32_t(Cur + 1);
}

std::unique_ptr<TSQLParser> MakeParser(const TSQLParserClass& ParserClass, const AnsiString& SQL) {
  if (ParserClass && ParserClass.Make) return ParserClass.Create(SQL);
  return New<TSQLParser>(SQL);
}

// Moves to the first SELECT at bracket depth 0, behind a WITH list if there
// is one. Returns SELECT, or 0 when there is none.
int32_t ToFirstSelect(TParser& P) {
  int32_t C = P.ToAnyLexem({kWith, kSelect}, false);
  if (C == kWith) C = P.ToLexem(kSelect, true);
  return C == kSelect ? kSelect : 0;
}

// LIMIT, OFFSET and FETCH end every clause of a SELECT, whatever the
// dialect's clause list says: no condition, source or ORDER BY list holds
// them outside brackets.
bool IsSelectTail(int32_t C) { return C == kLimit || C == kOffset || C == kFetch; }

// EXCEPT and INTERSECT join two SELECTs as UNION does; the shared keyword
// list does not name them, so they are known by their text (a quoted name
// keeps its quotes and never matches).
bool IsCompoundWord(int32_t C, const AnsiString& Lex) {
  return (C == lxIdent || C >= 1000) && (SameText(Lex, "EXCEPT") || SameText(Lex, "INTERSECT"));
}

// Where the clause being read ends (at bracket depth 0): the next clause of
// the dialect, a tail keyword, or the next SELECT of a compound statement.
bool EndsClause(const TSQLParser& P, int32_t C, const AnsiString& Lex) {
  return P.IsClause(C) || IsSelectTail(C) || IsCompoundWord(C, Lex);
}

int32_t Cur(const TParser& P) { return int32_t(P.GetCurrPos()); }
int32_t Prev(const TParser& P) { return int32_t(P.GetPrevPos()); }
int32_t PrevPrev(const TParser& P) { return int32_t(P.GetPrevPrevPos()); }

}  // namespace

// ---------------------------------------------------------------------------
// TSQLParser

void TSQLParser::InitParser() {
  TParser::InitParser();
  KeywordLexems = SQLKeywordLexems();
  SymbolLexems = SQLSymbolLexems();
  ClauseList = SQLClauseList();
  DecimalSeparator = '.';
  CommentEndAfterBegin_ = true;
  InlineCommentEndsAtLF_ = true;
  FormFeedIsBlank_ = true;
}

bool TSQLParser::IsAlpha(char C) { return C == '#' || C == '$' || TParser::IsAlpha(C); }

bool TSQLParser::IsStringQuote(char C) { return C == '\''; }

bool TSQLParser::IsIdentQuote(char C) { return C == '"'; }

bool TSQLParser::IsInlineComment(char C, int32_t P) {
  return C == '-' && P + 1 <= TextLength_ && GetChar(P + 1) == '-';
}

bool TSQLParser::IsJoinLexem(int32_t Code) {
  switch (Code) {
    case 118: case 121: case 126: case 127: case 138: case 145:
      return true;
    default:
      return false;
  }
}

bool TSQLParser::IsNotStringLexem(int32_t Code) { return Code != lxString; }

bool TSQLParser::IsSelectModifier(int32_t Code) { return Code == 100 || Code == 111; }

bool TSQLParser::IsSpecialLexem(int32_t Code) {
  (void)Code;
  return false;
}

bool TSQLParser::IsNullLexem(const AnsiString& Text) { return Text == "NULL"; }

bool TSQLParser::IsSpecialName(const AnsiString& Name) {
  (void)Name;
  return false;
}

bool TSQLParser::IsClause(int32_t Code) const {
  return ClauseList && ClauseList->IndexOfCode(Code) >= 0;
}

int32_t TSQLParser::CompareClauses(int32_t Code1, int32_t Code2) const {
  if (!ClauseList) return -2;
  int32_t I1 = ClauseList->IndexOfCode(Code1), I2 = ClauseList->IndexOfCode(Code2);
  if (I1 < 0 || I2 < 0) return -2;
  return I1 < I2 ? -1 : (I1 > I2 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Reading clauses

void GetClauseText(AnsiString& Text, const AnsiString& SQL, const TSQLParserClass& ParserClass,
                   bool OmitComment, int32_t ClauseCode, const AnsiString& ExceptAfter) {
  Text.clear();
  auto P = MakeParser(ParserClass, SQL);
  P->OmitComment = OmitComment;
  if (!ToFirstSelect(*P)) return;
  int32_t Start = 0, Depth = 0, C;
  bool AfterExcept = false;
  AnsiString Lex;
  do {
    C = P->GetNext(Lex);
    // A keyword behind ExceptAfter (a macro name) is no clause.
    const bool Clause = !AfterExcept && Depth == 0;
    if (C == ClauseCode && Clause) {
      Start = AfterKeyword(SQL, Cur(*P));
    } else if (C == kLeftBracket) {
      ++Depth;
    } else if (C == kRightBracket) {
      --Depth;
    }
    AfterExcept = P->IsNotStringLexem(C) && Lex == ExceptAfter;
    if (Clause && Depth == 0 && C != ClauseCode && EndsClause(*P, C, Lex)) {
      P->BackToLastLexem();
      break;
    }
  } while (C != lxEnd);
  if (Start > 0) Text = CopyRange(SQL, Start, Cur(*P));
}

void GetFromClauseText(AnsiString& Text, const AnsiString& SQL,
                       const TSQLParserClass& ParserClass, bool OmitComment,
                       const AnsiString& ExceptAfter) {
  GetClauseText(Text, SQL, ParserClass, OmitComment, kFrom, ExceptAfter);
}

void GetWhereClauseText(AnsiString& Text, const AnsiString& SQL,
                        const TSQLParserClass& ParserClass, bool OmitComment,
                        const AnsiString& ExceptAfter) {
  GetClauseText(Text, SQL, ParserClass, OmitComment, kWhere, ExceptAfter);
}

void GetOrderByText(AnsiString& Text, const AnsiString& SQL, const TSQLParserClass& ParserClass) {
  Text.clear();
  auto P = MakeParser(ParserClass, SQL);
  P->OmitComment = true;
  if (!ToFirstSelect(*P)) return;
  if (P->ToLexem(kOrder, true) != kOrder || P->GetNextCode() != kBy) return;
  const int32_t Start = Cur(*P) + 1;  // the list is trimmed below
  int32_t Depth = 0;
  AnsiString Lex;
  for (;;) {
    int32_t C = P->GetNext(Lex);
    if (C == lxEnd) break;
    if (C == kLeftBracket)
      ++Depth;
    else if (C == kRightBracket)
      --Depth;
    if (Depth == 0 && EndsClause(*P, C, Lex)) {
      P->BackToLastLexem();
      break;
    }
  }
  Text = Trim(CopyRange(SQL, Start, Cur(*P)));
}

// ---------------------------------------------------------------------------
// Editing the WHERE clause

void FindWhereInsertPos(const AnsiString& SQL, AnsiString& Condition,
                        const TSQLParserClass& ParserClass, bool OmitComment,
                        const AnsiString& ExceptAfter, int32_t& WherePos, int32_t& EndPos) {
  WherePos = EndPos = -1;
  auto P = MakeParser(ParserClass, SQL);
  P->OmitComment = OmitComment;
  if (!ToFirstSelect(*P)) return;
  bool FromFound = false, WhereFound = false, AfterExcept = false;
  // The WHERE holds more than comments (and the final ";").
  bool WhereHasText = false;
  int32_t WhereStart = 0, Depth = 0, C = 0, Last = 0;
  AnsiString Lex;
  do {
    Last = C;
    C = P->GetNext(Lex);
    const bool Clause = !AfterExcept && Depth == 0;
    if (C == kWhere && Clause) {
      WhereFound = true;
      WhereHasText = false;
      WhereStart = AfterKeyword(SQL, Cur(*P));
      AfterExcept = false;
      continue;
    }
    if (C == kFrom && Clause) {
      FromFound = true;
    } else if (C == kLeftBracket) {
      ++Depth;
    } else if (C == kRightBracket) {
      --Depth;
    }
    AfterExcept = P->IsNotStringLexem(C) && Lex == ExceptAfter;
    // A tail keyword or the next SELECT of a compound ends the first SELECT
    // even without a FROM.
    if (Clause && Depth == 0 && C != lxEnd &&
        (IsSelectTail(C) || IsCompoundWord(C, Lex) || (FromFound && P->IsClause(C))))
      break;
    if (WhereFound && C != lxComment && C != lxEnd && C != kSemicolon) WhereHasText = true;
  } while (C != lxEnd);

  EndPos = (C == lxEnd && Last == kSemicolon) ? PrevPrev(*P) : Prev(*P);
  if (WhereFound && !WhereHasText) {
    // A WHERE without a condition (or with comments only): the condition
    // follows it, on a new line after a comment that could swallow it.
    WherePos = EndPos + 1;
    Condition = Last == lxComment ? "\n" + Condition + " " : " " + Condition;
  } else if (WhereFound) {
    WherePos = WhereStart;
    if (Last == lxComment) {
      // An inline comment must not swallow the closing bracket.
      Condition = "\n) AND " + Condition + " ";
    } else {
      Condition = ") AND " + Condition + " ";
    }
  } else {
    Condition = "\nWHERE " + Condition + " ";
    WherePos = EndPos + 1;
  }
}

void AddWhereCondition(AnsiString& Result, const AnsiString& SQL, const AnsiString& Condition,
                       const TSQLParserClass& ParserClass, bool OmitComment,
                       const AnsiString& ExceptAfter) {
  Result = SQL;
  if (Trim(Condition).empty()) return;
  AnsiString Cond = Condition;
  int32_t WherePos, EndPos;
  FindWhereInsertPos(SQL, Cond, ParserClass, OmitComment, ExceptAfter, WherePos, EndPos);
  if (WherePos == -1) return;
  InsertBefore(Result, int64_t(EndPos) + 1, Cond);
  if (EndPos >= WherePos) InsertBefore(Result, WherePos, "(");
}

void SetWhereCondition(AnsiString& Result, const AnsiString& SQL, const AnsiString& Condition,
                       const TSQLParserClass& ParserClass, bool OmitComment,
                       const AnsiString& ExceptAfter) {
  Result = SQL;
  if (Trim(Condition).empty()) return;
  AnsiString New = " " + Condition;
  AnsiString Cond = Condition;
  int32_t WherePos, EndPos;
  FindWhereInsertPos(SQL, Cond, ParserClass, OmitComment, ExceptAfter, WherePos, EndPos);
  if (WherePos == -1) return;
  if (EndPos < WherePos)
    New = Cond;
  else
    DeleteRange(Result, WherePos, EndPos);
  InsertBefore(Result, WherePos, New);
}

void SetWhereClause(AnsiString& Result, const AnsiString& SQL, const AnsiString& Condition,
                    const TSQLParserClass& ParserClass, bool OmitComment) {
  Result = SQL;
  auto P = MakeParser(ParserClass, SQL);
  P->OmitComment = OmitComment;
  P->OmitBlank = false;
  if (!ToFirstSelect(*P)) return;
  int32_t Start = 0, BlankEnd = 0, Depth = 0, Last = 0;
  bool LeadingBlank = false;
  AnsiString Lex;
  int32_t C = P->GetNext(Lex);
  for (;;) {
    if (C == lxBlank) {
      if (BlankEnd == 0) BlankEnd = Prev(*P);
    } else {
      BlankEnd = 0;
      if (C == kWhere && Depth == 0) {
        if (!Condition.empty()) {
          // The blank after WHERE goes with it; whatever else follows is
          // already the old condition.
          if (P->GetNextCode() != lxBlank) {
            P->BackToLastLexem();
            LeadingBlank = true;
          }
          Start = Cur(*P) + 1;
        } else {
          Start = Last == lxBlank ? PrevPrev(*P) + 1 : Prev(*P) + 1;
        }
      } else if (C == kLeftBracket) {
        ++Depth;
      } else if (C == kRightBracket) {
        --Depth;
      }
    }
    Last = C;
    C = P->GetNext(Lex);
    if (C == lxEnd || (Depth == 0 && C != kWhere && EndsClause(*P, C, Lex))) break;
  }
  if (C == lxEnd && Last == kSemicolon) BlankEnd = PrevPrev(*P);
  if (BlankEnd == 0) BlankEnd = int32_t(Result.size());
  if (Start > 0) DeleteRange(Result, Start, BlankEnd);
  if (!Condition.empty()) {
    AnsiString Cond = LeadingBlank ? " " + Condition : Condition;
    if (Start == 0) {
      Start = BlankEnd + 1;
      Cond = " WHERE " + Cond;
      if (CopyRange(Result, 1, Start).find('\r') != AnsiString::npos) Cond = "\n " + Cond;
    }
    InsertBefore(Result, Start, Cond);
  }
}

// ---------------------------------------------------------------------------
// Editing the ORDER BY clause

void SetOrderByClause(AnsiString& Result, const AnsiString& SQL, const AnsiString& Fields,
                      const TSQLParserClass& ParserClass) {
  AnsiString List = Fields;
  std::replace(List.begin(), List.end(), ';', ',');
  Result = SQL;
  auto P = MakeParser(ParserClass, SQL);
  P->OmitBlank = false;
  P->OmitComment = true;
  if (!ToFirstSelect(*P)) return;

  // What ends the statement part that an ORDER BY list belongs to (at
  // bracket depth 0): a clause the dialect puts after ORDER BY, or a tail
  // keyword.
  auto EndsOrder = [&P](int32_t C) {
    return P->CompareClauses(C, kOrder) > 0 || IsSelectTail(C);
  };
  int32_t Start = 0, BlankEnd = 0, Depth = 0, Last = 0;
  bool KeepApart = false;
  AnsiString Lex;
  int32_t C = P->GetNext(Lex);
  for (;;) {
    if (C == lxBlank) {
      if (BlankEnd == 0) BlankEnd = Prev(*P);
    } else {
      BlankEnd = 0;
      if (C == kOrder && Depth == 0) {
        if (List.empty()) Start = Last == lxBlank ? PrevPrev(*P) + 1 : Prev(*P) + 1;
        // Blanks (and the comments the parser passes over) may stand between
        // ORDER and BY.
        int32_t Next = P->GetNext(Lex);
        int32_t Before = kOrder;
        while (Next == lxBlank) {
          Before = lxBlank;
          Next = P->GetNext(Lex);
        }
        if (Next != kBy) {
          // Not an ORDER BY: read that lexeme again as part of the statement.
          Start = 0;
          P->BackToLastLexem();
          Last = Before;
          C = P->GetNext(Lex);
          if (C == lxEnd || (Depth == 0 && EndsOrder(C))) break;
          continue;
        }
        C = kBy;
        if (!List.empty()) {
          if (P->GetNext(Lex) == lxBlank) {
            C = lxBlank;
          } else {
            P->BackToLastLexem();
            List = " " + List;  // "ORDER BY(a)": the new list needs its blank
          }
          Start = Cur(*P) + 1;
        }
        // The list is an expression list: any keyword may stand in it (IS
        // NULL, NOT, CASE, a function named like a keyword). It ends only
        // where the statement part ends.
        for (;;) {
          Last = C;
          C = P->GetNext(Lex);
          if (C == lxEnd) break;
          if (C == kLeftBracket)
            ++Depth;
          else if (C == kRightBracket)
            --Depth;
          if (Depth != 0 || !EndsOrder(C)) continue;
          // The list ends before the blank in front of the keyword. When
          // nothing separates them the whole list goes and a blank keeps the
          // keyword apart from what comes before it.
          if (Last == lxBlank) {
            BlankEnd = Prev(*P) - 1;
          } else {
            BlankEnd = Prev(*P);
            KeepApart = true;
          }
          break;
        }
        break;
      }
      if (C == kLeftBracket)
        ++Depth;
      else if (C == kRightBracket && Depth > 0)
        --Depth;
    }
    Last = C;
    C = P->GetNext(Lex);
    if (C == lxEnd || (Depth == 0 && EndsOrder(C))) break;
  }

  if (C == lxEnd && Last == kSemicolon) BlankEnd = PrevPrev(*P);
  if (BlankEnd == 0) BlankEnd = int32_t(Result.size());
  if (Start > 0) DeleteRange(Result, Start, BlankEnd);
  if (KeepApart && Start > 0) List += " ";
  if (!List.empty()) {
    if (Start == 0) {
      Start = BlankEnd + 1;
      List = " ORDER BY " + List;
      if (CopyRange(Result, 1, Start).find('\r') != AnsiString::npos) List = "\n " + List;
    }
    InsertBefore(Result, Start, List);
  }
}

}  // namespace ax
