#include "access/AggregateShape.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

#include "rtl/SysUtils.h"

namespace ax {

std::atomic<int64_t> ShapeLexemesRead{0};

namespace {

// The lexemes of the statement's text: a word (a bare identifier or
// keyword), a quoted identifier ("x", [x], `x`), anything else (a string
// literal, a number, one character of punctuation), or the statement's
// end (the text's end or a ";"). A number and a string literal (its text
// unquoted) are lexemes of their own.
enum TTokenKind { tkEnd, tkWord, tkQuoted, tkNumber, tkString, tkOther, tkBad };

struct TToken {
  TTokenKind Kind = tkEnd;
  std::string Text;
};

class TShapeLexer {
 public:
  explicit TShapeLexer(std::string_view AText) : Text(AText) {}
  ~TShapeLexer() { ShapeLexemesRead += Taken; }
  TShapeLexer(const TShapeLexer&) = delete;
  TShapeLexer& operator=(const TShapeLexer&) = delete;

  TToken Next() {
    ++Taken;
    SkipBlanks();
    TToken T;
    if (Pos >= Text.size() || Text[Pos] == ';') return T;
    const char C = Text[Pos];
    if (IsWordStart(C)) {
      const size_t From = Pos;
      while (Pos < Text.size() && IsWordPart(Text[Pos])) ++Pos;
      T.Kind = tkWord;
      T.Text.assign(Text.substr(From, Pos - From));
      return T;
    }
    if (C == '"' || C == '`' || C == '[') {
      const char Close = C == '[' ? ']' : C;
      ++Pos;
      for (;;) {
        if (Pos >= Text.size()) {
          T.Kind = tkBad;
          return T;
        }
        const char D = Text[Pos++];
        if (D != Close) {
          T.Text += D;
          continue;
        }
        // A doubled quote inside the name stands for one ([ ] has none).
        if (Close != ']' && Pos < Text.size() && Text[Pos] == Close) {
          T.Text += D;
          ++Pos;
          continue;
        }
        break;
      }
      T.Kind = tkQuoted;
      return T;
    }
    T.Kind = tkOther;
    if (C == '\'') {
      ++Pos;
      for (;;) {
        if (Pos >= Text.size()) {
          T.Kind = tkBad;
          return T;
        }
        const char D = Text[Pos++];
        if (D != '\'') {
          T.Text += D;
          continue;
        }
        // A doubled quote inside the literal stands for one.
        if (Pos < Text.size() && Text[Pos] == '\'') {
          T.Text += D;
          ++Pos;
          continue;
        }
        break;
      }
      T.Kind = tkString;
      return T;
    }
    if ((C >= '0' && C <= '9') ||
        (C == '.' && Pos + 1 < Text.size() && Text[Pos + 1] >= '0' && Text[Pos + 1] <= '9')) {
      const size_t From = Pos;
      while (Pos < Text.size() && (IsWordPart(Text[Pos]) || Text[Pos] == '.')) ++Pos;
      T.Kind = tkNumber;
      T.Text.assign(Text.substr(From, Pos - From));
      return T;
    }
    T.Text = std::string(1, C);
    ++Pos;
    return T;
  }

 private:
  static bool IsWordStart(char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_' || uint8_t(C) >= 0x80;
  }
  static bool IsWordPart(char C) { return IsWordStart(C) || (C >= '0' && C <= '9') || C == '$'; }

  void SkipBlanks() {
    while (Pos < Text.size()) {
      const char C = Text[Pos];
      if (C == ' ' || C == '\t' || C == '\n' || C == '\r' || C == '\f' || C == '\v') {
        ++Pos;
      } else if (C == '-' && Pos + 1 < Text.size() && Text[Pos + 1] == '-') {
        while (Pos < Text.size() && Text[Pos] != '\n') ++Pos;
      } else if (C == '/' && Pos + 1 < Text.size() && Text[Pos + 1] == '*') {
        const size_t End = Text.find("*/", Pos + 2);
        Pos = End == std::string_view::npos ? Text.size() : End + 2;
      } else {
        return;
      }
    }
  }

  std::string_view Text;
  size_t Pos = 0;
  int64_t Taken = 0;
};

bool IsWord(const TToken& T, const char* Word) { return T.Kind == tkWord && SameText(T.Text, Word); }

bool IsPunct(const TToken& T, char C) {
  return T.Kind == tkOther && T.Text.size() == 1 && T.Text[0] == C;
}

bool IsName(const TToken& T) { return T.Kind == tkWord || T.Kind == tkQuoted; }

bool IsAnyWord(const TToken& T, std::initializer_list<const char*> Words) {
  for (const char* W : Words)
    if (IsWord(T, W)) return true;
  return false;
}

// Words that may not stand as a bare alias: they carry on the statement
// past its one table.
bool IsClauseWord(const TToken& T) {
  return IsAnyWord(T, {"FROM", "WHERE", "GROUP", "ORDER", "LIMIT", "HAVING", "WINDOW", "UNION",
                       "INTERSECT", "EXCEPT", "JOIN", "NATURAL", "LEFT", "RIGHT", "FULL", "INNER",
                       "CROSS", "OUTER", "ON", "USING", "INDEXED", "NOT", "AS", "SELECT",
                       "VALUES", "RETURNING"});
}

// A decimal literal: digits with one point at most, and at least one digit.
bool IsPlainNumber(const std::string& T) {
  bool Digits = false, Point = false;
  for (char C : T) {
    if (C >= '0' && C <= '9') Digits = true;
    else if (C == '.' && !Point) Point = true;
    else return false;
  }
  return Digits;
}

// The condition as "col op number" terms joined by AND (Tokens: its
// lexemes); false for any other condition.
bool ReadTerms(const std::vector<TToken>& Tokens, const TColumnAggregate& R,
               std::vector<TColumnAggregate::TTerm>& Terms) {
  size_t I = 0;
  auto At = [&](size_t K) -> const TToken& {
    static const TToken End;
    return K < Tokens.size() ? Tokens[K] : End;
  };
  for (;;) {
    TColumnAggregate::TTerm Term;
    if (!IsName(At(I))) return false;
    Term.Column = At(I++).Text;
    if (IsPunct(At(I), '.')) {
      if (!IsName(At(I + 1))) return false;
      const std::string& Q = Term.Column;
      if (!SameText(Q, R.Table) && (R.Alias.empty() || !SameText(Q, R.Alias))) return false;
      Term.Column = At(I + 1).Text;
      I += 2;
    }
    // A count's NULL test and range: the rows each keeps are alike in the
    // column; the aggregates that give one row order the rows by them.
    const bool Counts = R.Kind == TColumnAggregate::akCount ||
                        R.Kind == TColumnAggregate::akCountDistinct;
    if (Counts && IsWord(At(I), "IS") && IsWord(At(I + 1), "NOT") && IsWord(At(I + 2), "NULL")) {
      I += 3;
      Term.Op = "IS NOT NULL";
      Terms.push_back(std::move(Term));
      if (I == Tokens.size()) return true;
      if (!IsWord(At(I), "AND")) return false;
      ++I;
      continue;
    }
    // The literal at I with its sign, if any, into Number.
    auto ReadNumber = [&](std::string& Number) {
      Number.clear();
      if (IsPunct(At(I), '-') || IsPunct(At(I), '+')) Number = At(I++).Text;
      if (At(I).Kind != tkNumber || !IsPlainNumber(At(I).Text)) return false;
      Number += At(I++).Text;
      return true;
    };
    if (Counts && IsWord(At(I), "BETWEEN")) {
      ++I;
      TColumnAggregate::TTerm High = Term;
      Term.Op = ">=";
      High.Op = "<=";
      if (!ReadNumber(Term.Number) || !IsWord(At(I++), "AND") || !ReadNumber(High.Number))
        return false;
      Terms.push_back(std::move(Term));
      Terms.push_back(std::move(High));
      if (I == Tokens.size()) return true;
      if (!IsWord(At(I), "AND")) return false;
      ++I;
      continue;
    }
    // The operator, of one or two characters.
    std::string Op;
    while (At(I).Kind == tkOther && At(I).Text.size() == 1 &&
           std::string("=<>!").find(At(I).Text[0]) != std::string::npos && Op.size() < 2)
      Op += At(I++).Text;
    if (Op != "=" && Op != "==" && Op != "<" && Op != "<=" && Op != ">" && Op != ">=" &&
        Op != "<>" && Op != "!=")
      return false;
    Term.Op = Op;
    if (!ReadNumber(Term.Number)) return false;
    Terms.push_back(std::move(Term));
    if (I == Tokens.size()) return true;
    if (!IsWord(At(I), "AND")) return false;
    ++I;
  }
}


// The column of the one IN the first statement of SQL writes, in upper
// case, where that IN is a list of texts the engine compares exactly as
// its column's own values: "col IN (v, ...)" or "t.col IN (v, ...)"
// standing alone as a condition (after WHERE, AND, ON or "("), each v a
// string literal or a parameter. Such a list takes its collation and
// affinity from the column alone (a COLLATE on a value, a subquery's
// column or a CTE's would give its own, and a number stays a number under
// a subquery's affinity), and no other list may be handed to a scan of it
// (the engine makes one of equalities joined by OR, so an OR anywhere
// leaves the text unread too). Empty for any other text.
std::string ReadOneListOfTexts(std::string_view SQL) {
  std::vector<TToken> Tokens;
  TShapeLexer L(SQL);
  size_t In = 0, Ins = 0;
  for (TToken T = L.Next(); T.Kind != tkEnd; T = L.Next()) {
    if (T.Kind == tkBad || IsWord(T, "OR")) return {};
    if (IsWord(T, "IN")) {
      if (++Ins > 1) return {};
      In = Tokens.size();
    }
    Tokens.push_back(std::move(T));
  }
  if (Ins != 1 || In == 0) return {};
  const TToken& Column = Tokens[In - 1];
  if (!IsName(Column) || IsClauseWord(Column)) return {};
  // The token before the left side (and its qualifier): a COLLATE or an
  // operator there makes the left side an expression.
  size_t Before = In - 1;
  if (Before >= 2 && IsPunct(Tokens[Before - 1], '.') && IsName(Tokens[Before - 2])) Before -= 2;
  if (Before == 0) return {};
  const TToken& Lead = Tokens[Before - 1];
  if (!IsAnyWord(Lead, {"WHERE", "AND", "ON"}) && !IsPunct(Lead, '(')) return {};
  size_t I = In + 1;
  if (I >= Tokens.size() || !IsPunct(Tokens[I], '(')) return {};
  for (++I;; ++I) {
    if (I >= Tokens.size()) return {};
    const TToken& V = Tokens[I];
    if (V.Kind == tkString) {
      // A literal text.
    } else if (IsPunct(V, '?')) {
      if (I + 1 < Tokens.size() && Tokens[I + 1].Kind == tkNumber) ++I;
    } else if (IsPunct(V, ':') || IsPunct(V, '@') || IsPunct(V, '$')) {
      if (I + 1 >= Tokens.size() || Tokens[I + 1].Kind != tkWord) return {};
      ++I;
    } else {
      return {};
    }
    if (I + 1 >= Tokens.size()) return {};
    const TToken& Next = Tokens[++I];
    if (IsPunct(Next, ')')) break;
    if (!IsPunct(Next, ',')) return {};
  }
  return UpperCase(Column.Text);
}

}  // namespace

bool ReadColumnAggregate(std::string_view SQL, TColumnAggregate& R) {
  R = TColumnAggregate();
  TShapeLexer L(SQL);
  TToken T = L.Next();
  if (!IsWord(T, "SELECT")) return false;
  T = L.Next();
  if (IsWord(T, "min")) R.Kind = TColumnAggregate::akMin;
  else if (IsWord(T, "max")) R.Kind = TColumnAggregate::akMax;
  else if (IsWord(T, "count")) R.Kind = TColumnAggregate::akCountDistinct;
  else return false;
  if (!IsPunct(L.Next(), '(')) return false;
  // The column, or qualifier.column (after DISTINCT for count()); or the
  // "*" of count(*).
  T = L.Next();
  if (R.Kind == TColumnAggregate::akCountDistinct && IsPunct(T, '*')) {
    R.Kind = TColumnAggregate::akCount;
    T = L.Next();
  } else if (R.Kind == TColumnAggregate::akCountDistinct) {
    if (!IsWord(T, "DISTINCT")) return false;
    T = L.Next();
  }
  if (R.Kind != TColumnAggregate::akCount) {
    if (!IsName(T)) return false;
    R.Column = T.Text;
    T = L.Next();
    if (IsPunct(T, '.')) {
      T = L.Next();
      if (!IsName(T)) return false;
      R.Qualifier = R.Column;
      R.Column = T.Text;
      T = L.Next();
    }
  }
  if (!IsPunct(T, ')')) return false;
  // The result's name.
  T = L.Next();
  if (IsWord(T, "AS")) {
    if (!IsName(L.Next())) return false;
    T = L.Next();
  } else if (IsName(T) && !IsWord(T, "FROM")) {
    T = L.Next();
  }
  if (!IsWord(T, "FROM")) return false;
  // The table, or schema.table, and its alias.
  T = L.Next();
  if (!IsName(T) || IsClauseWord(T)) return false;
  R.Table = T.Text;
  T = L.Next();
  if (IsPunct(T, '.')) {
    T = L.Next();
    if (!IsName(T)) return false;
    R.Schema = R.Table;
    R.Table = T.Text;
    T = L.Next();
  }
  if (IsWord(T, "AS")) {
    T = L.Next();
    if (!IsName(T)) return false;
    R.Alias = T.Text;
    T = L.Next();
  } else if (IsName(T) && !IsClauseWord(T)) {
    R.Alias = T.Text;
    T = L.Next();
  }
  if (!R.Qualifier.empty() && !SameText(R.Qualifier, R.Table) &&
      (R.Alias.empty() || !SameText(R.Qualifier, R.Alias)))
    return false;
  if (T.Kind == tkEnd) return true;
  if (!IsWord(T, "WHERE")) return false;
  // The condition: any lexemes but those that open another scan of a
  // table, order or group the rows, or run a window.
  std::vector<TToken> Tokens;
  for (T = L.Next(); T.Kind != tkEnd; T = L.Next()) {
    if (T.Kind == tkBad) return false;
    if (IsAnyWord(T, {"SELECT", "VALUES", "FROM", "GROUP", "ORDER", "LIMIT", "HAVING", "WINDOW",
                      "UNION", "INTERSECT", "EXCEPT", "OVER", "FILTER", "RETURNING"}))
      return false;
    Tokens.push_back(std::move(T));
  }
  if (Tokens.empty()) return false;
  R.TermsOnly = ReadTerms(Tokens, R, R.Terms);
  if (!R.TermsOnly) R.Terms.clear();
  return true;
}

TInListLengths TInListLengths::Read(std::string_view SQL) {
  TInListLengths R;
  // A list whose values are being read: its column and qualifier, the
  // depth of parentheses inside it, its values so far (-1: from a SELECT).
  struct TOpenList {
    std::string Column;
    std::string Qualifier;
    int32_t Depth = 0;
    int32_t Select = 0;
    int64_t Count = 1;
    bool Empty = true;
  };
  // Where a lexeme stands: a condition, or a clause whose INs never reach
  // a table as conditions (a select list, values set or given, an ORDER
  // BY, GROUP BY or WINDOW), or the tables of a FROM.
  enum TClause { clCondition, clValues, clOrder, clFrom };
  // Select: the SELECT (or the statement, 0) the lexemes stand in; Own:
  // whether it began at this depth (a compound's next SELECT is its
  // sibling), not outside the parentheses.
  struct TScope {
    TClause Clause = clCondition;
    int32_t Cases = 0;  // CASE expressions open at this depth or outside
    int32_t Select = 0;
    bool Own = true;
  };
  std::vector<TScope> Scopes(1);
  // Each SELECT's enclosing one (-1 for none), the names its FROM declares
  // (alias or table name, with the table), and whether it reads something
  // else there too (a subquery, a join in parentheses).
  struct TSelect {
    int32_t Outer = -1;
    // By name, the table ("" for a name declared for two tables).
    std::map<std::string, std::string> Declared;
    int32_t Count = 0;
    bool Other = false;
  };
  std::vector<TSelect> Selects(1);
  std::set<std::string> Equated;  // names on a side of a "="
  bool AnyOr = false;
  std::vector<TOpenList> Open;
  // The lists' lengths by column and by qualifier with the SELECT it is
  // written in, the comparisons written with each of those ("" for columns
  // written alone), and the table each alias the text declares stands for.
  using TWritten = std::pair<std::string, int32_t>;
  std::map<std::string, std::map<TWritten, std::vector<int64_t>>> Written;
  std::map<TWritten, std::set<TCondition>> WrittenCompared;
  std::map<std::string, std::string> Aliases;
  auto AddList = [&](const std::string& Column, const std::string& Qualifier, int64_t Length) {
    AddLength(Written[Column][{Qualifier, Scopes.back().Select}], Length);
  };
  auto Note = [&](const TOpenList& O) {
    AddLength(Written[O.Column][{O.Qualifier, O.Select}], O.Empty ? 0 : O.Count);
  };
  // The column a name ending at the last lexeme stands for: Recent holds
  // the lexemes before the current one, the last at the back.
  std::vector<TToken> Recent;
  auto At = [&](size_t Back) -> const TToken& {
    static const TToken None;
    return Back < Recent.size() ? Recent[Recent.size() - 1 - Back] : None;
  };
  // The column (and its qualifier) whose name ends Back lexemes before the
  // current one; false where no column name ends there.
  auto ColumnEndingAt = [&](size_t Back, std::string& Qualifier, std::string& Column) {
    const TToken& N = At(Back);
    if (!IsName(N) || IsClauseWord(N)) return false;
    Column = UpperCase(N.Text);
    Qualifier.clear();
    if (IsPunct(At(Back + 1), '.') && IsName(At(Back + 2))) Qualifier = UpperCase(At(Back + 2).Text);
    return true;
  };
  auto Compare = [&](const std::string& Qualifier, const std::string& Column, bool Equal) {
    WrittenCompared[{Qualifier, Scopes.back().Select}].insert({Column, Equal});
  };
  // A name after a comparison's operator: 1 where it may follow, 2 where a
  // qualifier followed (a "." then leads to its column).
  int32_t AfterOperator = 0;
  bool OperatorEqual = false;
  std::string OperatorQualifier;
  // A table of a FROM: 1 where one may follow, 2 after its name (a "."
  // then leads to the name, AS or a name to its alias), 3 after AS.
  int32_t FromItem = 0;
  std::string FromTable;
  // A name declared for two tables (in two subqueries) stands for neither.
  auto Declare = [&](const std::string& Alias, const std::string& Table) {
    R.Tables_.insert(Table);
    const auto Known = Aliases.emplace(Alias, Table);
    if (!Known.second && Known.first->second != Table) Known.first->second.clear();
    TSelect& In = Selects[size_t(Scopes.back().Select)];
    ++In.Count;
    const auto Own = In.Declared.emplace(Alias, Table);
    if (!Own.second && Own.first->second != Table) Own.first->second.clear();
  };
  // A "(" where a FROM's table stands: a subquery follows, or a join in
  // parentheses, whose tables this reading does not follow.
  bool FromParenthesis = false;
  TShapeLexer L(SQL);
  TToken T = L.Next();
  R.Unfollowed_ = T.Kind == tkEnd;
  for (; T.Kind != tkEnd && T.Kind != tkBad; T = L.Next()) {
    TScope& S = Scopes.back();
    AnyOr = AnyOr || IsWord(T, "OR");
    R.Unfollowed_ = R.Unfollowed_ || (FromParenthesis && !IsAnyWord(T, {"SELECT", "WITH", "VALUES"}));
    R.MayMakeLists_ = R.MayMakeLists_ || IsAnyWord(T, {"IN", "OR"});
    FromParenthesis = FromItem == 1 && IsPunct(T, '(');
    if (FromParenthesis) Selects[size_t(S.Select)].Other = true;
    // The tables of a FROM and the aliases they take (the engine takes a
    // string literal for a table's name there).
    if (FromItem == 2 && IsPunct(T, '.')) {
      FromItem = 1;
    } else if (FromItem == 2 && IsWord(T, "AS")) {
      FromItem = 3;
    } else if (FromItem >= 2 && IsName(T) && !IsClauseWord(T)) {
      Declare(UpperCase(T.Text), FromTable);
      FromItem = 0;
    } else if (FromItem == 1 && (IsName(T) || T.Kind == tkString) && !IsClauseWord(T)) {
      FromTable = UpperCase(T.Text);
      FromItem = 2;
    } else {
      if (FromItem == 2) Declare(FromTable, FromTable);
      FromItem = 0;
    }
    // Comparisons: "col op", "op col" ("op" a comparison, IN, IS or
    // BETWEEN), each column with its qualifier.
    const bool Operator = T.Kind == tkOther && T.Text.size() == 1 &&
                          std::string_view("=<>!").find(T.Text[0]) != std::string_view::npos;
    std::string Qualifier, Column;
    if (Operator && !(At(0).Kind == tkOther && At(0).Text.size() == 1 &&
                      std::string_view("=<>!").find(At(0).Text[0]) != std::string_view::npos)) {
      // The first character of an operator.
      const bool Equal = T.Text[0] == '=' && !IsPunct(At(0), '!');
      if (ColumnEndingAt(0, Qualifier, Column)) Compare(Qualifier, Column, Equal);
      if (IsPunct(T, '=') && IsName(At(0))) Equated.insert(UpperCase(At(0).Text));
      AfterOperator = 1;
      OperatorEqual = Equal;
    } else if (Operator) {
      // Its second: "<=", ">=", "==", "<>", "!=".
      OperatorEqual = IsPunct(T, '=') && IsPunct(At(0), '=');
    } else if (AfterOperator == 1 && IsName(T)) {
      // A column, or the qualifier of one.
      OperatorQualifier = UpperCase(T.Text);
      AfterOperator = 2;
      if (OperatorEqual) Equated.insert(OperatorQualifier);
    } else if (AfterOperator == 2 && IsPunct(T, '.')) {
      AfterOperator = 3;
    } else if (AfterOperator == 3 && IsName(T)) {
      Compare(OperatorQualifier, UpperCase(T.Text), OperatorEqual);
      if (OperatorEqual) Equated.insert(UpperCase(T.Text));
      AfterOperator = 0;
    } else {
      // A name alone after the operator is a column (not a function's).
      if (AfterOperator == 2 && !IsPunct(T, '(') && !IsClauseWord(At(0)))
        Compare("", OperatorQualifier, OperatorEqual);
      AfterOperator = 0;
    }
    if (IsAnyWord(T, {"IN", "IS", "BETWEEN"}) && ColumnEndingAt(0, Qualifier, Column))
      Compare(Qualifier, Column, !IsWord(T, "BETWEEN"));
    // The values of an open list.
    const int32_t Depth = int32_t(Scopes.size()) - 1;
    if (!Open.empty()) {
      TOpenList& O = Open.back();
      if (O.Empty && !IsPunct(T, ')')) {
        O.Empty = false;
        // A SELECT: the number of its rows is not in the text.
        if (IsAnyWord(T, {"SELECT", "WITH", "VALUES"})) O.Count = -1;
      }
      if (IsPunct(T, ',') && Depth == O.Depth && O.Count >= 0) ++O.Count;
    }
    // A list after "col IN" where a condition stands.
    if (IsWord(At(0), "IN") && ColumnEndingAt(1, Qualifier, Column) && S.Clause == clCondition &&
        S.Cases == 0) {
      // "col IN table": the table's rows.
      if (IsName(T)) AddList(Column, Qualifier, -1);
      if (IsPunct(T, '(')) Open.push_back({Column, Qualifier, Depth + 1, S.Select});
    }
    // The clause the lexemes that follow stand in.
    if (IsPunct(T, '(')) {
      Scopes.push_back(S);
      Scopes.back().Own = false;
    } else if (IsPunct(T, ')')) {
      if (!Open.empty() && Open.back().Depth == Depth) {
        Note(Open.back());
        Open.pop_back();
      }
      if (Scopes.size() > 1) Scopes.pop_back();
    } else if (IsAnyWord(T, {"SELECT", "SET", "VALUES", "RETURNING"})) {
      S.Clause = clValues;
      if (IsWord(T, "SELECT")) {
        // A compound's next SELECT stands beside the one before it.
        TSelect Next;
        Next.Outer = S.Own ? Selects[size_t(S.Select)].Outer : S.Select;
        S.Select = int32_t(Selects.size());
        S.Own = true;
        Selects.push_back(std::move(Next));
      }
    } else if (IsAnyWord(T, {"ORDER", "GROUP", "WINDOW"})) {
      S.Clause = clOrder;
    } else if (IsAnyWord(T, {"WHERE", "ON", "HAVING", "LIMIT"})) {
      S.Clause = clCondition;
    } else if (IsWord(T, "FROM")) {
      S.Clause = clFrom;
      FromItem = 1;
    } else if (IsWord(T, "JOIN") || (S.Clause == clFrom && IsPunct(T, ','))) {
      FromItem = 1;
    } else if (IsWord(T, "CASE")) {
      ++S.Cases;
    } else if (IsWord(T, "END") && S.Cases > 0) {
      --S.Cases;
    }
    Recent.push_back(std::move(T));
    if (Recent.size() > 4) Recent.erase(Recent.begin());
  }
  if (FromItem == 2) Declare(FromTable, FromTable);
  R.Unfollowed_ = R.Unfollowed_ || T.Kind == tkBad;
  R.MayMakeLists_ = R.MayMakeLists_ || R.Unfollowed_;
  // A list the text leaves open: the values read.
  for (const TOpenList& O : Open) Note(O);
  // Each name a qualifier or a column written alone stands for, now that
  // every FROM has been read: a qualifier, the alias or table the nearest
  // SELECT around it declares (one the text declares in no such SELECT
  // stands for what its declarations elsewhere say); a column written
  // alone, the one table its SELECT reads, where it reads one.
  constexpr int32_t kMostDepth = 64;
  std::map<std::string, std::string> Tables;
  std::set<std::string> WrittenAlone;
  std::map<TWritten, std::string> Resolved;
  auto Resolve = [&](const TWritten& W) -> std::string {
    const auto Known = Resolved.find(W);
    if (Known != Resolved.end()) return Known->second;
    std::string Name = W.first;
    if (W.first.empty()) {
      const TSelect& In = Selects[size_t(W.second)];
      if (In.Count == 1 && !In.Other && In.Declared.size() == 1) {
        Name = In.Declared.begin()->first + "#" + std::to_string(W.second);
        Tables[Name] = In.Declared.begin()->second;
        WrittenAlone.insert(Name);
      }
    } else {
      // Each SELECT has a smaller number than those inside it: the walk
      // outwards ends; past kMostDepth SELECTs the name is taken as
      // declared nowhere around it, so that the work stays linear in the
      // text.
      int32_t At = W.second;
      for (int32_t Depth = 0; At >= 0 && Depth < kMostDepth;
           At = Selects[size_t(At)].Outer, ++Depth) {
        const auto Own = Selects[size_t(At)].Declared.find(W.first);
        if (Own == Selects[size_t(At)].Declared.end()) continue;
        Name = W.first + "#" + std::to_string(At);
        Tables[Name] = Own->second;
        break;
      }
      if (Name == W.first) {
        const auto Any = Aliases.find(W.first);
        if (Any != Aliases.end()) Tables[Name] = Any->second;
      }
    }
    Resolved.emplace(W, Name);
    return Name;
  };
  std::map<std::string, std::map<std::string, std::vector<int64_t>>> Lists;
  std::map<std::string, std::set<TCondition>> Compared;
  for (const auto& [W, Set] : WrittenCompared) Compared[Resolve(W)].insert(Set.begin(), Set.end());
  for (const auto& [Column, ByWritten] : Written)
    for (const auto& [W, Lengths] : ByWritten)
      for (int64_t L : Lengths) AddLength(Lists[Column][Resolve(W)], L);
  for (const auto& Named : Lists)
    if (AnyOr && Equated.count(Named.first)) R.Untied_.insert(Named.first);
  R.Group(Lists, Compared, Tables, WrittenAlone);
  R.OneListOfTexts_ = ReadOneListOfTexts(SQL);
  return R;
}

void TInListLengths::AddLength(std::vector<int64_t>& Lengths, int64_t Length) {
  if (std::find(Lengths.begin(), Lengths.end(), Length) != Lengths.end()) return;
  if (Lengths.size() < 2) Lengths.push_back(Length);
  // A list from a SELECT (-1) stays, once read: it leaves its scans
  // untied, whichever lists come before or after it.
  else if (Lengths[1] != -1 && (Length == -1 || Length > Lengths[1])) Lengths[1] = Length;
}

void TInListLengths::Group(
    const std::map<std::string, std::map<std::string, std::vector<int64_t>>>& Lists,
    const std::map<std::string, std::set<TCondition>>& Compared,
    const std::map<std::string, std::string>& Aliases,
    const std::set<std::string>& WrittenAlone) {
  // Each distinct set of comparisons is stored once, so that a qualifier's
  // set is found by its number.
  std::map<std::string, int32_t> NumberOf;
  auto Number = [&](const std::set<TCondition>& Set) {
    const auto Known = ComparisonNumbers_.emplace(Set, int32_t(Comparisons_.size()));
    if (Known.second) Comparisons_.push_back(Set);
    return Known.first->second;
  };
  for (const auto& [Qualifier, Set] : Compared) {
    if (Qualifier.empty()) Alone_ = Set;
    else NumberOf.emplace(Qualifier, Number(Set));
  }
  for (const auto& [Column, ByQualifier] : Lists) {
    TNamed& N = Named_[Column];
    for (const auto& [Qualifier, Lengths] : ByQualifier) {
      if (Qualifier.empty()) {
        for (int64_t L : Lengths) AddLength(N.Alone, L);
        continue;
      }
      // A qualifier written with no comparison has none.
      const auto Known = NumberOf.find(Qualifier);
      const int32_t Set = Known != NumberOf.end() ? Known->second : Number({});
      const auto Alias = Aliases.find(Qualifier);
      const std::string Table = Alias != Aliases.end() ? Alias->second : std::string();
      TWeighing& Of = N.ByTable[Table];
      if (WrittenAlone.count(Qualifier))
        for (int64_t L : Lengths) AddLength(N.AloneIn[Table], L);
      if (Lengths.size() > 1) {
        Of.Mixed.insert(Set);
        N.All.Mixed.insert(Set);
      }
      for (int64_t L : Lengths) {
        AddLength(Of.ByComparisons[Set], L);
        AddLength(Of.Lengths, L);
        AddLength(N.All.ByComparisons[Set], L);
        AddLength(N.All.Lengths, L);
      }
    }
  }
}

bool TInListLengths::MakesNoList(const std::function<bool(const std::string&)>& IsTable) const {
  return !MayMakeLists_ && ReadsOnlyTables(IsTable);
}

bool TInListLengths::ReadsOnlyTables(const std::function<bool(const std::string&)>& IsTable) const {
  if (Unfollowed_) return false;
  for (const std::string& Table : Tables_)
    if (!IsTable(Table)) return false;
  return true;
}

std::atomic<int64_t> TInListLengths::WeighingSteps{0};

int64_t TInListLengths::LengthOf(const std::string& Table, const std::string& Column,
                                 const std::vector<TCondition>& Conditions) const {
  const auto Named = Named_.find(Column);
  if (Named == Named_.end() || Untied_.count(Column)) return kUntied;
  const TNamed& N = Named->second;
  const std::set<TCondition> Given(Conditions.begin(), Conditions.end());
  // The lists that may be this scan's: those on the column alone and those
  // after a qualifier the text declares for no other table; unless there
  // are none (a view's scan of the table has the conditions on the view
  // pushed into it), when every list may be.
  std::vector<const TWeighing*> Weighed;
  for (const std::string& Of : {std::string(), Table}) {
    const auto It = N.ByTable.find(Of);
    if (It != N.ByTable.end()) Weighed.push_back(&It->second);
    if (Table.empty()) break;
  }
  if (Weighed.empty() && N.Alone.empty()) Weighed.push_back(&N.All);
  // Lists of one length are the scan's whichever is its own.
  std::vector<int64_t> Lengths = N.Alone;
  for (const TWeighing* W : Weighed)
    for (int64_t L : W->Lengths) AddLength(Lengths, L);
  if (Lengths.size() == 1) return Lengths.front();
  // The lists after a qualifier written with exactly the scan's
  // comparisons are its own: where they differ, nothing tells which.
  const auto Exactly = ComparisonNumbers_.find(Given);
  std::vector<int64_t> Exact;
  bool Mixed = false;
  for (const TWeighing* W : Weighed) {
    if (Exactly == ComparisonNumbers_.end()) break;
    const auto It = W->ByComparisons.find(Exactly->second);
    if (It != W->ByComparisons.end())
      for (int64_t L : It->second) AddLength(Exact, L);
    Mixed = Mixed || W->Mixed.count(Exactly->second) > 0;
  }
  // Scans that nothing tells apart (each with exactly these comparisons)
  // are weighed by the longest of their lists: one that then takes another
  // road takes one its engine finds cheaper than that list walked value by
  // value, where weighing them by the shortest would walk the long one so.
  // Lists of other lengths on one scan (or one from a SELECT among them)
  // leave it untied.
  if (Exact.size() == 1) return Exact.front();
  if (!Exact.empty()) {
    if (Mixed || std::find(Exact.begin(), Exact.end(), -1) != Exact.end()) return kUntied;
    return *std::max_element(Exact.begin(), Exact.end());
  }
  // Else those of the qualifiers whose comparisons, with those written
  // alone, hold each of the scan's, and those on the column alone. A
  // SELECT of one table that writes its list on the column alone may be a
  // FROM subquery or a WITH table the engine merges into the statement
  // around it, its scan then given comparisons written on the alias
  // outside: its lists are taken as the scan's whatever its comparisons.
  size_t Sets = 0;
  for (const TWeighing* W : Weighed) Sets += W->ByComparisons.size();
  if (Sets > kMostComparisons) return kUntied;
  Lengths = N.Alone;
  for (const std::string& Of : {std::string(), Table}) {
    const auto It = N.AloneIn.find(Of);
    if (It != N.AloneIn.end())
      for (int64_t L : It->second) AddLength(Lengths, L);
    if (Table.empty()) break;
  }
  for (const TWeighing* W : Weighed) {
    for (const auto& [Set, Of] : W->ByComparisons) {
      ++WeighingSteps;
      const std::set<TCondition>& Own = Comparisons_[size_t(Set)];
      bool Fits = true;
      for (const TCondition& C : Given) Fits = Fits && (Own.count(C) || Alone_.count(C));
      if (Fits)
        for (int64_t L : Of) AddLength(Lengths, L);
    }
  }
  return Lengths.size() == 1 ? Lengths.front() : kUntied;
}

namespace {

// Reads a parenthesised text whose "(" T is, to its ")", into Tokens
// (both parentheses included); false where the text ends before it.
bool ReadParenthesised(TShapeLexer& L, TToken T, std::vector<TToken>& Tokens) {
  int32_t Depth = 0;
  for (;; T = L.Next()) {
    if (T.Kind == tkEnd || T.Kind == tkBad) return false;
    if (IsPunct(T, '(')) ++Depth;
    const bool Closes = IsPunct(T, ')') && --Depth == 0;
    Tokens.push_back(std::move(T));
    if (Closes) return true;
  }
}

// Whether Tokens name the table Target (upper case) anywhere: as a name,
// or as a string literal where a table stands (the engine takes a literal
// for a name there: after FROM, JOIN, IN, a "," or a "(", or beside a
// "."). A literal elsewhere is a value.
bool NamesTable(const std::vector<TToken>& Tokens, const std::string& Target) {
  for (size_t I = 0; I < Tokens.size(); ++I) {
    const TToken& T = Tokens[I];
    if (T.Kind != tkWord && T.Kind != tkQuoted && T.Kind != tkString) continue;
    if (UpperCase(T.Text) != Target) continue;
    if (T.Kind != tkString) return true;
    const TToken* Prev = I > 0 ? &Tokens[I - 1] : nullptr;
    const TToken* Next = I + 1 < Tokens.size() ? &Tokens[I + 1] : nullptr;
    if (Next && IsPunct(*Next, '.')) return true;
    if (Prev && (IsAnyWord(*Prev, {"FROM", "JOIN", "IN"}) || IsPunct(*Prev, ',') ||
                 IsPunct(*Prev, '(') || IsPunct(*Prev, '.')))
      return true;
  }
  return false;
}

}  // namespace

bool ReadsOnlyText(std::string_view SQL) {
  TShapeLexer L(SQL);
  TToken T = L.Next();
  if (IsWord(T, "EXPLAIN")) {
    T = L.Next();
    if (IsWord(T, "QUERY")) {
      if (!IsWord(L.Next(), "PLAN")) return false;
      T = L.Next();
    }
  }
  return IsWord(T, "SELECT");
}

bool ReadWrittenTable(std::string_view SQL, std::string& Schema, std::string& Table) {
  Schema.clear();
  Table.clear();
  TShapeLexer L(SQL);
  TToken T = L.Next();
  // EXPLAIN shows the plan the statement itself gets.
  if (IsWord(T, "EXPLAIN")) {
    T = L.Next();
    if (IsWord(T, "QUERY")) {
      if (!IsWord(L.Next(), "PLAN")) return false;
      T = L.Next();
    }
  }
  // The lexemes of the statement but its target, checked for the target.
  std::vector<TToken> Rest;
  // A WITH clause: WITH [RECURSIVE] name [(columns)] AS [[NOT] MATERIALIZED]
  // (select), ...
  if (IsWord(T, "WITH")) {
    T = L.Next();
    if (IsWord(T, "RECURSIVE")) T = L.Next();
    for (;;) {
      if (!IsName(T) || IsClauseWord(T)) return false;
      Rest.push_back(std::move(T));
      T = L.Next();
      if (IsPunct(T, '(')) {
        if (!ReadParenthesised(L, std::move(T), Rest)) return false;
        T = L.Next();
      }
      if (!IsWord(T, "AS")) return false;
      T = L.Next();
      if (IsWord(T, "NOT")) T = L.Next();
      if (IsWord(T, "MATERIALIZED")) T = L.Next();
      if (!IsPunct(T, '(') || !ReadParenthesised(L, std::move(T), Rest)) return false;
      T = L.Next();
      if (!IsPunct(T, ',')) break;
      T = L.Next();
    }
  }
  if (IsWord(T, "UPDATE")) {
    T = L.Next();
    if (IsWord(T, "OR")) {
      if (!IsAnyWord(L.Next(), {"ROLLBACK", "ABORT", "REPLACE", "FAIL", "IGNORE"})) return false;
      T = L.Next();
    }
  } else if (IsWord(T, "DELETE")) {
    if (!IsWord(L.Next(), "FROM")) return false;
    T = L.Next();
  } else {
    return false;
  }
  // The table's name may be a string literal too.
  auto IsTableName = [](const TToken& N) { return IsName(N) || N.Kind == tkString; };
  if (!IsTableName(T)) return false;
  Table = T.Text;
  T = L.Next();
  if (IsPunct(T, '.')) {
    T = L.Next();
    if (!IsTableName(T)) return false;
    Schema = std::move(Table);
    Table = T.Text;
    T = L.Next();
  }
  // A statement that names its table again (a subquery or a common table
  // reading it) gets no promise: the rows it reads there are not the rows
  // it writes.
  for (; T.Kind != tkEnd; T = L.Next()) {
    if (T.Kind == tkBad) return false;
    Rest.push_back(std::move(T));
  }
  return !NamesTable(Rest, UpperCase(Table));
}

}  // namespace ax
