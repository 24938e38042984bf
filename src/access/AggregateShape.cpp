#include "access/AggregateShape.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

// The lexemes of the statement's text: a word (a bare identifier or
// keyword), a quoted identifier ("x", [x], `x`), anything else (a string
// literal, a number, one character of punctuation), or the statement's
// end (the text's end or a ";"). A number is a lexeme of its own.
enum TTokenKind { tkEnd, tkWord, tkQuoted, tkNumber, tkOther, tkBad };

struct TToken {
  TTokenKind Kind = tkEnd;
  std::string Text;
};

class TShapeLexer {
 public:
  explicit TShapeLexer(std::string_view AText) : Text(AText) {}

  TToken Next() {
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
        if (Text[Pos++] != '\'') continue;
        if (Pos < Text.size() && Text[Pos] == '\'') {
          ++Pos;
          continue;
        }
        break;
      }
      T.Text = "'";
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
bool ReadTerms(const std::vector<TToken>& Tokens, const TMinMaxOf& R,
               std::vector<TMinMaxOf::TTerm>& Terms) {
  size_t I = 0;
  auto At = [&](size_t K) -> const TToken& {
    static const TToken End;
    return K < Tokens.size() ? Tokens[K] : End;
  };
  for (;;) {
    TMinMaxOf::TTerm Term;
    if (!IsName(At(I))) return false;
    Term.Column = At(I++).Text;
    if (IsPunct(At(I), '.')) {
      if (!IsName(At(I + 1))) return false;
      const std::string& Q = Term.Column;
      if (!SameText(Q, R.Table) && (R.Alias.empty() || !SameText(Q, R.Alias))) return false;
      Term.Column = At(I + 1).Text;
      I += 2;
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
    if (IsPunct(At(I), '-') || IsPunct(At(I), '+')) ++I;
    if (At(I).Kind != tkNumber || !IsPlainNumber(At(I).Text)) return false;
    ++I;
    Terms.push_back(std::move(Term));
    if (I == Tokens.size()) return true;
    if (!IsWord(At(I), "AND")) return false;
    ++I;
  }
}

}  // namespace

bool ReadMinMaxOf(std::string_view SQL, TMinMaxOf& R) {
  R = TMinMaxOf();
  TShapeLexer L(SQL);
  TToken T = L.Next();
  if (!IsWord(T, "SELECT")) return false;
  T = L.Next();
  if (IsWord(T, "min")) R.Max = false;
  else if (IsWord(T, "max")) R.Max = true;
  else return false;
  if (!IsPunct(L.Next(), '(')) return false;
  // The column, or qualifier.column.
  T = L.Next();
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

std::map<std::string, int64_t> ReadInListLengths(std::string_view SQL) {
  // A list whose values are being read: its column, the depth of
  // parentheses inside it, its values so far (-1: from a SELECT).
  struct TOpenList {
    std::string Column;
    int32_t Depth = 0;
    int64_t Count = 1;
    bool Empty = true;
  };
  std::map<std::string, int64_t> Lengths;  // of a name's first IN
  std::map<std::string, int32_t> Lists;    // the INs of each name
  std::set<std::string> Compared;          // names on a side of a "="
  bool AnyOr = false;
  auto Note = [&](const std::string& Column, int64_t Length) {
    if (Lists[Column]++ == 0) Lengths[Column] = Length;
  };
  std::vector<TOpenList> Open;
  int32_t Depth = 0;
  // After a "=": 1 where a name may follow, 2 where a name followed (a
  // "." then leads to the column of that qualifier).
  int32_t EqualSide = 0;
  TShapeLexer L(SQL);
  // The last two lexemes before the current one: a name and IN.
  TToken Before, Last;
  for (TToken T = L.Next(); T.Kind != tkEnd && T.Kind != tkBad; T = L.Next()) {
    AnyOr = AnyOr || IsWord(T, "OR");
    if (IsPunct(T, '=')) {
      if (IsName(Last)) Compared.insert(UpperCase(Last.Text));
      EqualSide = 1;
    } else if (EqualSide == 1 && IsName(T)) {
      Compared.insert(UpperCase(T.Text));
      EqualSide = 2;
    } else {
      EqualSide = EqualSide == 2 && IsPunct(T, '.') ? 1 : 0;
    }
    if (!Open.empty()) {
      TOpenList& O = Open.back();
      if (O.Empty && !IsPunct(T, ')')) {
        O.Empty = false;
        // A SELECT: the number of its rows is not in the text.
        if (IsAnyWord(T, {"SELECT", "WITH", "VALUES"})) O.Count = -1;
      }
      if (IsPunct(T, ',') && Depth == O.Depth && O.Count >= 0) ++O.Count;
    }
    if (IsPunct(T, '(')) {
      ++Depth;
    } else if (IsPunct(T, ')')) {
      if (!Open.empty() && Open.back().Depth == Depth) {
        Note(Open.back().Column, Open.back().Empty ? 0 : Open.back().Count);
        Open.pop_back();
      }
      Depth = std::max(0, Depth - 1);
    }
    if (IsWord(Last, "IN") && IsName(Before) && !IsClauseWord(Before)) {
      // "col IN table": the table's rows.
      if (IsName(T)) Note(UpperCase(Before.Text), -1);
      if (IsPunct(T, '(')) Open.push_back({UpperCase(Before.Text), Depth});
    }
    Before = std::move(Last);
    Last = std::move(T);
  }
  // A list the text leaves open: the values read.
  for (const TOpenList& O : Open) Note(O.Column, O.Empty ? 0 : O.Count);
  for (auto It = Lengths.begin(); It != Lengths.end();)
    if (Lists[It->first] > 1 || (AnyOr && Compared.count(It->first)))
      It = Lengths.erase(It);
    else
      ++It;
  return Lengths;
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
  if (!IsName(T)) return false;
  Table = T.Text;
  T = L.Next();
  if (IsPunct(T, '.')) {
    T = L.Next();
    if (!IsName(T)) return false;
    Schema = std::move(Table);
    Table = T.Text;
    T = L.Next();
  }
  // A statement that names its table again (a subquery reading it) gets no
  // promise: the rows it reads there are not the rows it writes.
  const std::string Target = UpperCase(Table);
  for (; T.Kind != tkEnd; T = L.Next())
    if (T.Kind == tkBad || (IsName(T) && UpperCase(T.Text) == Target)) return false;
  return true;
}

}  // namespace ax
