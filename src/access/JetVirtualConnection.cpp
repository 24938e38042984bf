// The connection to an Access file and its command, record set,
// transaction and loader.
#include "access/JetVirtualConnection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "access/AccessFunctions.h"
#include "access/AggregateShape.h"
#include "access/DateTexts.h"
#include "access/JetVirtualData.h"
#include "access/JetVirtualDataTypeMap.h"
#include "access/JetVirtualMetaData.h"
#include "access/SqlWords.h"
#include "core/CRTimeStamp.h"
#include "access/CRVirtualDataTypeMap.h"
#include "jet/JetTable.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.Command.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.Text.h"
#include "sqlite/LiteParserVirtual.h"
#include "sqlite/LiteStaticVirtual.h"

namespace ax {

namespace {

// The engine schema that holds the file's tables (each also stands in
// main under its own name, where statements find it): one name for every
// file, which a caller does not attach under, so that any name the caller
// attaches a database under, the file's own name included, stays free.
constexpr const char* kFileTablesSchema = "access file";

// The file name without folder and extension.
std::string SchemaOfFile(const std::string& Path) {
  std::string Name = Path;
  const size_t Slash = Name.find_last_of("/\\");
  if (Slash != std::string::npos) Name = Name.substr(Slash + 1);
  const size_t Dot = Name.find_last_of('.');
  if (Dot != std::string::npos && Dot > 0) Name = Name.substr(0, Dot);
  return Name;
}

// --- stored queries

bool IsWordStart(char C) {
  const auto U = static_cast<unsigned char>(C);
  return std::isalpha(U) || C == '_' || U >= 0x80;
}
bool IsWordChar(char C) {
  return IsWordStart(C) || std::isdigit(static_cast<unsigned char>(C));
}

std::string SqlString(const std::string& Text) {
  std::string R = "'";
  for (char C : Text) {
    if (C == '\'') R += '\'';
    R += C;
  }
  return R + "'";
}

// An Access date literal (#m/d/yyyy [h:nn[:ss]] [AM|PM]# or #yyyy-mm-dd
// [hh:nn[:ss]]#) as the text the engine holds Access date-times in.
bool DateLiteral(const std::string& Body, std::string& Out) {
  std::vector<int> N;
  std::string Suffix;
  int Cur = -1;
  char DateSep = 0;
  for (char C : Body) {
    if (std::isdigit(static_cast<unsigned char>(C))) {
      Cur = (Cur < 0 ? 0 : Cur) * 10 + (C - '0');
      if (Cur > 99999) return false;
      continue;
    }
    if (Cur >= 0) N.push_back(Cur);
    Cur = -1;
    if ((C == '/' || C == '-') && N.size() <= 2) {
      if (DateSep && DateSep != C) return false;
      DateSep = C;
    } else if (std::isalpha(static_cast<unsigned char>(C))) {
      Suffix += char(std::toupper(static_cast<unsigned char>(C)));
    } else if (C != ':' && C != ' ') {
      return false;
    }
  }
  if (Cur >= 0) N.push_back(Cur);
  if (N.size() < 3 || N.size() > 6 || !DateSep) return false;
  int Y, M, D;
  if (DateSep == '-' && N[0] > 31) {
    Y = N[0]; M = N[1]; D = N[2];
  } else {
    M = N[0]; D = N[1]; Y = N[2];
    if (Y < 100) Y += Y < 30 ? 2000 : 1900;
  }
  int H = N.size() > 3 ? N[3] : 0, Mi = N.size() > 4 ? N[4] : 0, S = N.size() > 5 ? N[5] : 0;
  if (Suffix == "PM" && H < 12) H += 12;
  else if (Suffix == "AM" && H == 12) H = 0;
  else if (!Suffix.empty() && Suffix != "AM" && Suffix != "PM") return false;
  TDateTime Probe;
  if (!TryEncodeDateTime(uint16_t(Y), uint16_t(M), uint16_t(D), uint16_t(H), uint16_t(Mi),
                         uint16_t(S), 0, Probe))
    return false;
  char Buf[32];
  std::snprintf(Buf, sizeof(Buf), "'%04d-%02d-%02d %02d:%02d:%02d'", Y, M, D, H, Mi, S);
  Out = Buf;
  return true;
}

// The body of the text literal that starts with the quote at In[Start] (a
// doubled quote stands for one); the position after its closing quote, or
// npos when it is not closed.
size_t TextLiteral(const std::string& In, size_t Start, std::string& Body) {
  const char Q = In[Start];
  Body.clear();
  for (size_t J = Start + 1; J < In.size(); ++J) {
    if (In[J] != Q) {
      Body += In[J];
    } else if (J + 1 < In.size() && In[J + 1] == Q) {
      Body += Q;
      ++J;
    } else {
      return J + 1;
    }
  }
  return std::string::npos;
}

// An Access LIKE pattern with the engine's wildcards; false when it uses a
// form the engine's LIKE has no equal for (character lists, digits, a
// literal % or _).
bool LikePattern(const std::string& Pattern, std::string& Out) {
  Out.clear();
  for (char C : Pattern) {
    if (C == '[' || C == '#' || C == '%' || C == '_') return false;
    Out += C == '*' ? '%' : C == '?' ? '_' : C;
  }
  return true;
}

// The reason a query with a PARAMETERS declaration (starting at In[At],
// after the word) cannot be a view: a view takes no parameters. The reason
// names them as declared ("[Start Date], Country").
std::string ParametersReason(const std::string& In, size_t At) {
  std::vector<std::string> Names;
  bool ExpectName = true;
  int Depth = 0;  // the commas of a type's size, Decimal (18, 2), part no names
  for (size_t I = At; I < In.size() && In[I] != ';';) {
    const char C = In[I];
    if (C == '(' || C == ')') {
      Depth += C == '(' ? 1 : -1;
      ++I;
    } else if (C == ',' && Depth == 0) {
      ExpectName = true;
      ++I;
    } else if (C == '[') {
      // A bracketed name ends at a "]" not written twice ("]]" is a "]" of
      // the name).
      size_t End = I + 1;
      while (End < In.size() && (In[End] != ']' || (End + 1 < In.size() && In[End + 1] == ']')))
        End += In[End] == ']' ? 2 : 1;
      if (End >= In.size()) break;
      if (ExpectName) Names.push_back(In.substr(I, End - I + 1));
      ExpectName = false;
      I = End + 1;
    } else if (IsWordChar(C)) {
      size_t J = I;
      while (J < In.size() && IsWordChar(In[J])) ++J;
      if (ExpectName) Names.push_back(In.substr(I, J - I));
      ExpectName = false;
      I = J;
    } else {
      ++I;
    }
  }
  std::string List;
  for (const std::string& N : Names) List += (List.empty() ? "" : ", ") + N;
  return "it declares parameters (" + List + "), which a view cannot take";
}

// Whether every ORDER BY key (the text after ORDER BY) is an expression over
// the sources: not a bare position ("2") and naming none of the select
// list's aliases (upper-cased).
bool PlainOrderKeys(const std::string& Keys, const std::vector<std::string>& Aliases) {
  // The end (one past it) of the text literal or quoted name that starts at
  // I: a literal in single quotes and a name in backquotes double their
  // quote inside, a bracketed name holds no "]". Commas, parentheses and
  // words inside them are no keys.
  auto QuotedEnd = [&Keys](size_t I) {
    const char Close = Keys[I] == '[' ? ']' : Keys[I];
    size_t J = I + 1;
    for (; J < Keys.size(); ++J) {
      if (Keys[J] != Close) continue;
      if (Close != ']' && J + 1 < Keys.size() && Keys[J + 1] == Close) {
        ++J;
        continue;
      }
      return J + 1;
    }
    return Keys.size();
  };
  auto Opens = [](char C) { return C == '\'' || C == '[' || C == '`'; };
  int Depth = 0;
  std::string Key;
  auto KeyIsPosition = [](std::string K) {
    K = UpperCase(Trim(K));
    for (const char* Dir : {" ASC", " DESC"})
      if (K.size() > std::strlen(Dir) && K.compare(K.size() - std::strlen(Dir), std::string::npos,
                                                   Dir) == 0)
        K = Trim(K.substr(0, K.size() - std::strlen(Dir)));
    return !K.empty() && K.find_first_not_of("0123456789") == std::string::npos;
  };
  for (size_t I = 0; I <= Keys.size();) {
    if (I < Keys.size() && Opens(Keys[I])) {
      const size_t End = QuotedEnd(I);
      Key.append(Keys, I, End - I);
      I = End;
      continue;
    }
    const char C = I < Keys.size() ? Keys[I] : ',';
    ++I;
    if (C == '(') ++Depth;
    if (C == ')') --Depth;
    if (C == ',' && Depth == 0) {
      if (KeyIsPosition(Key)) return false;
      Key.clear();
    } else {
      Key += C;
    }
  }
  for (size_t I = 0; I < Keys.size();) {
    std::string Name;
    if (Keys[I] == '\'') {
      I = QuotedEnd(I);
      continue;
    } else if (Keys[I] == '[') {
      const size_t End = std::min(Keys.find(']', I), Keys.size());
      Name = Keys.substr(I + 1, End - I - 1);
      I = End + 1;
    } else if (Keys[I] == '`') {
      // A name holding "]", in backquotes (a doubled one stands for one).
      size_t J = I + 1;
      for (; J < Keys.size(); ++J) {
        if (Keys[J] != '`') Name += Keys[J];
        else if (J + 1 < Keys.size() && Keys[J + 1] == '`') Name += Keys[J++];
        else break;
      }
      I = J + 1;
    } else if (IsWordStart(Keys[I])) {
      size_t J = I;
      while (J < Keys.size() && IsWordChar(Keys[J])) ++J;
      Name = Keys.substr(I, J - I);
      I = J;
    } else {
      ++I;
      continue;
    }
    if (std::find(Aliases.begin(), Aliases.end(), UpperCase(Name)) != Aliases.end()) return false;
  }
  return true;
}

}  // namespace

// The SQL of a stored query in the engine's dialect. What Access SQL writes
// differently and has an exact equal is rewritten: "text" literals,
// #date# literals, True/False/Yes/No, Mod, DISTINCTROW over one table or
// with every field of every source (*), TOP n without ORDER BY, and the *
// and ? wildcards of LIKE. Anything else
// Access gives a meaning the engine would not give it (the & operator, which
// passes Null as empty text; TOP with ORDER BY, which keeps ties; PERCENT;
// PARAMETERS; form references) leaves the query untranslated: the result is
// false with the reason.
bool JoinsExactly(const char* DeclaredType) {
  if (!DeclaredType) return false;
  std::string T = UpperCase(DeclaredType);
  T = Trim(T.substr(0, T.find('(')));
  static const char* const Exact[] = {"VARCHAR", "EXTVARCHAR", "WVARCHAR", "EXTWVARCHAR", "CHAR",
                                      "WCHAR", "TEXT", "WTEXT", "TINYINT", "SMALLINT", "INTEGER",
                                      "BIGINT", "BYTE", "WORD", "LONGWORD"};
  for (const char* E : Exact)
    if (T == E) return true;
  return false;
}

bool TranslateAccessQuery(const std::string& In, std::string& Out, std::string& Reason,
                          std::string* TypeCheck) {
  Out.clear();
  if (TypeCheck) TypeCheck->clear();
  // The operands of & chains: Access's a & b is Null only when both are,
  // and takes Null as empty text otherwise. & binds looser than arithmetic
  // and tighter than comparisons, so an operand runs from the last token of
  // lower precedence (or the opening parenthesis) of its level to the next.
  struct TJoinLevel {
    size_t OperandStart = 0;
    std::vector<size_t> Amps;  // where each & stood in Out
    bool Subquery = false;
  };
  std::vector<TJoinLevel> Levels(1);
  std::vector<std::string> CheckedOperands;
  bool JoinFailed = false;
  std::string JoinReason;
  auto CloseJoin = [&]() {
    TJoinLevel& L = Levels.back();
    if (L.Amps.empty()) return;
    std::vector<std::string> Ops;
    size_t From = L.OperandStart;
    for (size_t A : L.Amps) {
      Ops.push_back(Trim(Out.substr(From, A - From)));
      From = A;
    }
    Ops.push_back(Trim(Out.substr(From)));
    L.Amps.clear();
    std::string AllNull, Joined;
    for (const std::string& Op : Ops) {
      if (Op.empty()) {
        JoinFailed = true;
        JoinReason = "an & operator lacks an operand";
        return;
      }
      std::string Body;
      const bool Literal =
          (Op[0] == '\'' && TextLiteral(Op, 0, Body) == Op.size()) || UpperCase(Op) == "NULL";
      if (!Literal) {
        bool InSubquery = false;
        for (const TJoinLevel& E : Levels) InSubquery = InSubquery || E.Subquery;
        if (InSubquery) {
          JoinFailed = true;
          JoinReason = "the & operator in a subquery joins values of unknown types";
          return;
        }
        CheckedOperands.push_back(Op);
      }
      AllNull += (AllNull.empty() ? "" : " AND ") + ("(" + Op + ") IS NULL");
      Joined += (Joined.empty() ? "" : " || ") + ("coalesce(" + Op + ", '')");
    }
    Out.resize(L.OperandStart);
    Out += " (CASE WHEN " + AllNull + " THEN NULL ELSE " + Joined + " END) ";
  };

  std::string Limit;
  bool DistinctRow = false, OrderBy = false, Joined = false, Union = false, Distinct = false;
  // Where the top-level FROM, ORDER and the ORDER BY keys start in Out.
  size_t FromAt = std::string::npos, OrderAt = std::string::npos, KeysAt = std::string::npos;
  std::vector<std::string> Aliases;  // upper-cased names given with AS
  // Whether the select list so far is one bare *, which takes fields of
  // every source (then DISTINCTROW removes nothing, joins or not).
  bool InSelectList = false, AllFields = false, OtherFields = false;
  int Depth = 0, TopLevelCommas = 0;
  bool InFrom = false;
  std::string PrevWord, PrevTok;
  bool ExpectPattern = false;
  size_t I = 0;
  const size_t N = In.size();
  auto Fail = [&](const std::string& Why) {
    Reason = Why;
    return false;
  };
  while (I < N) {
    const char C = In[I];
    if (InSelectList && Depth == 0 && static_cast<unsigned char>(C) > 32 && !IsWordStart(C)) {
      if (C == '*' && PrevTok != ".") AllFields = true;
      else if (C != ',') OtherFields = true;
    }
    if (ExpectPattern && static_cast<unsigned char>(C) > 32) {
      ExpectPattern = false;
      if (C != '"' && C != '\'')
        return Fail("its LIKE pattern is an expression, whose wildcards cannot be rewritten");
      std::string Body, P;
      const size_t End = TextLiteral(In, I, Body);
      if (End == std::string::npos) return Fail("a text literal is not closed");
      if (!LikePattern(Body, P))
        return Fail("its LIKE pattern uses a character list, a digit wildcard or a literal % or _");
      Out += SqlString(P);
      I = End;
      PrevTok = "'";
      continue;
    }
    if (C == '"' || C == '\'') {
      // Access reads both quotes as text (the engine reads "x" as a name).
      std::string Body;
      const size_t End = TextLiteral(In, I, Body);
      if (End == std::string::npos) return Fail("a text literal is not closed");
      Out += SqlString(Body);
      I = End;
      PrevTok = "'";
      continue;
    }
    if (C == '[') {
      // A bracketed name is one name whatever it holds (quotes included);
      // "]]" in it stands for one "]".
      std::string Body;
      size_t End = I + 1;
      for (; End < N; ++End) {
        if (In[End] != ']') {
          Body += In[End];
        } else if (End + 1 < N && In[End + 1] == ']') {
          Body += ']';
          ++End;
        } else {
          break;
        }
      }
      if (End >= N) return Fail("a bracketed name is not closed");
      if (Body.find(']') == std::string::npos) {
        Out.append(In, I, End - I + 1);
      } else {
        // The engine's brackets cannot hold a "]": its backquotes can.
        Out += '`';
        for (char B : Body) Out += B == '`' ? std::string("``") : std::string(1, B);
        Out += '`';
      }
      if (InSelectList && Depth == 0 && UpperCase(PrevWord) == "AS")
        Aliases.push_back(UpperCase(Body));
      I = End + 1;
      PrevTok = "]";
      PrevWord.clear();
      continue;
    }
    if (C == '#') {
      const size_t End = In.find('#', I + 1);
      std::string D;
      if (End == std::string::npos || !DateLiteral(In.substr(I + 1, End - I - 1), D))
        return Fail("a date literal cannot be read");
      Out += D;
      I = End + 1;
      PrevTok = "'";
      continue;
    }
    if (C == '&') {
      Levels.back().Amps.push_back(Out.size());
      ++I;
      continue;
    }
    if (C == ',' || C == '=' || C == '<' || C == '>' || C == ';') {
      // The sign itself is written after the operand before it is closed.
      CloseJoin();
      Out += C;
      Levels.back().OperandStart = Out.size();
      if (C == ',' && Depth == 0 && InFrom) ++TopLevelCommas;
      PrevTok = std::string(1, C);
      ++I;
      continue;
    }
    if (C == ')') {
      CloseJoin();
      if (Levels.size() > 1) Levels.pop_back();
    }
    if (C == '!') return Fail("it refers to a form or a control");
    if (C == '\\' || C == '^') return Fail(std::string("the ") + C + " operator has no equal");
    if (C == '(') {
      ++Depth;
      Levels.emplace_back();
      Levels.back().OperandStart = Out.size() + 1;
    }
    if (C == ')') --Depth;
    if (std::isdigit(static_cast<unsigned char>(C))) {
      size_t J = I;
      while (J < N && (IsWordChar(In[J]) || In[J] == '.')) ++J;
      Out.append(In, I, J - I);
      I = J;
      PrevTok = "0";
      continue;
    }
    if (!IsWordStart(C)) {
      Out += C;
      if (static_cast<unsigned char>(C) > 32) PrevTok = std::string(1, C);
      ++I;
      continue;
    }
    size_t J = I;
    while (J < N && IsWordChar(In[J])) ++J;
    const std::string Word = In.substr(I, J - I);
    const std::string U = UpperCase(Word);
    I = J;
    const bool Qualified = PrevTok == "." || (I < N && (In[I] == '.' || In[I] == '('));
    static const char* const LowerThanJoin[] = {
        "SELECT", "FROM", "WHERE", "GROUP", "BY", "HAVING", "ORDER", "UNION", "AS", "ON", "AND",
        "OR", "NOT", "XOR", "EQV", "IMP", "LIKE", "BETWEEN", "IN", "IS", "CASE", "WHEN", "THEN",
        "ELSE", "END", "ASC", "DESC", "DISTINCT", "DISTINCTROW", "TOP", "JOIN", "INNER", "LEFT",
        "RIGHT", "ALL", "EXISTS"};
    // LEFT and RIGHT before "(" are the functions; a name after or before a
    // "." is a table's or a field's.
    bool LowerWord = false;
    if (PrevTok != "." && !(I < N && In[I] == '.') &&
        !(I < N && In[I] == '(' && (U == "LEFT" || U == "RIGHT"))) {
      for (const char* K : LowerThanJoin)
        if (U == K) LowerWord = true;
    }
    if (LowerWord) {
      CloseJoin();
      if (U == "SELECT" && Levels.size() > 1) Levels.back().Subquery = true;
    }
    if (Depth == 0 && U == "FROM") {
      InFrom = true;
      InSelectList = false;
    }
    if (InSelectList && Depth == 0 && U != "DISTINCTROW" && U != "DISTINCT" && U != "TOP")
      OtherFields = true;
    if (Depth == 0 && (U == "WHERE" || U == "GROUP" || U == "ORDER" || U == "HAVING"))
      InFrom = false;
    if (U == "JOIN") Joined = true;
    if (Depth == 0 && U == "BY" && UpperCase(PrevWord) == "ORDER") OrderBy = true;
    if (U == "PARAMETERS") return Fail(ParametersReason(In, I));
    if (U == "PERCENT") return Fail("TOP n PERCENT has no equal");
    if (U == "TRANSFORM" || U == "PIVOT") return Fail("a crosstab has no equal");
    if (U == "DISTINCTROW") {
      if (Depth != 0) return Fail("DISTINCTROW in a subquery has no equal");
      DistinctRow = true;
    } else if (U == "TOP") {
      if (Depth != 0) return Fail("TOP in a subquery has no equal");
      size_t K = I;
      while (K < N && In[K] == ' ') ++K;
      size_t L = K;
      while (L < N && std::isdigit(static_cast<unsigned char>(In[L]))) ++L;
      if (L == K) return Fail("TOP is not followed by a number");
      Limit = In.substr(K, L - K);
      I = L;
    } else if (!Qualified && (U == "TRUE" || U == "YES")) {
      Out += "1";
    } else if (!Qualified && (U == "FALSE" || U == "NO")) {
      Out += "0";
    } else if (!Qualified && U == "MOD") {
      Out += "%";
    } else {
      if (Depth == 0 && U == "FROM" && FromAt == std::string::npos) FromAt = Out.size();
      if (Depth == 0 && U == "ORDER") OrderAt = Out.size();
      if (Depth == 0 && (U == "UNION" || U == "DISTINCT")) {
        (U == "UNION" ? Union : Distinct) = true;
      }
      if (InSelectList && Depth == 0 && UpperCase(PrevWord) == "AS") Aliases.push_back(U);
      Out += Word;
      if (Depth == 0 && U == "BY" && UpperCase(PrevWord) == "ORDER") KeysAt = Out.size();
      if (U == "LIKE") ExpectPattern = true;
    }
    const bool FirstWord = Out.find_first_not_of(" \t\r\n") + Word.size() == Out.size();
    if (Depth == 0 && U == "SELECT" && FirstWord) InSelectList = true;
    if (LowerWord) Levels.back().OperandStart = Out.size();
    PrevWord = Word;
    PrevTok = "w";
  }
  while (Levels.size() > 1) {
    CloseJoin();
    Levels.pop_back();
  }
  CloseJoin();
  if (JoinFailed) return Fail(JoinReason);
  if (!CheckedOperands.empty()) {
    if (Union) return Fail("the & operator in a union query joins values of unknown types");
    if (!TypeCheck || FromAt == std::string::npos)
      return Fail("the & operator joins values whose types cannot be checked");
    std::string List;
    for (const std::string& Op : CheckedOperands) List += (List.empty() ? "" : ", ") + Op;
    *TypeCheck = "SELECT " + List + " " +
                 Out.substr(FromAt, OrderAt == std::string::npos ? std::string::npos
                                                                 : OrderAt - FromAt);
  }
  if (DistinctRow && (Joined || TopLevelCommas > 0) && !(AllFields && !OtherFields))
    return Fail("DISTINCTROW over several tables has no equal");
  if (!Limit.empty()) {
    // The LIMIT clause follows the statement's last word (Access texts may
    // end with ";").
    while (!Out.empty() && (Out.back() == ';' || static_cast<unsigned char>(Out.back()) <= 32))
      Out.pop_back();
    if (Union) return Fail("TOP in one part of a union has no equal");
    if (!OrderBy) {
      Out += "\r\nLIMIT " + Limit;
      return true;
    }
    // Access also returns the rows tied with the last one on every ORDER BY
    // key: as many rows as rank at most n among the same rows in the same
    // order. The rank is taken before DISTINCT removes rows, so that pair has
    // no such equal; nor has an ordinal or an alias as a key, which means
    // something else inside the rank's own ORDER BY.
    if (Distinct) return Fail("TOP with DISTINCT and ORDER BY has no equal");
    if (FromAt == std::string::npos || KeysAt == std::string::npos || OrderAt < FromAt)
      return Fail("TOP with ORDER BY has no FROM clause to rank its rows in");
    const std::string Keys = Out.substr(KeysAt);
    if (!PlainOrderKeys(Keys, Aliases))
      return Fail("TOP with ORDER BY on a field's position or alias has no equal");
    Out += "\r\nLIMIT (SELECT count(*) FROM (SELECT rank() OVER (ORDER BY" + Keys +
           ") AS ax_top_rank " + Out.substr(FromAt, OrderAt - FromAt) +
           ") WHERE ax_top_rank <= " + Limit + ")";
  }
  return true;
}

namespace {

struct TFlagGuard {
  bool& Flag;
  bool Saved;
  explicit TFlagGuard(bool& F) : Flag(F), Saved(F) { Flag = true; }
  ~TFlagGuard() { Flag = Saved; }
};

}  // namespace

// ---------------------------------------------------------------------------
// TJetVirtualConnection

TJetVirtualConnection::TJetVirtualConnection() = default;

void TJetVirtualConnection::AfterConstruction() {
  TCRVirtualConnection::AfterConstruction();
  SetProp(pcLiteLockingMode, int32_t(lmExclusive));
  SetProp(pcLiteSynchronous, int32_t(smOff));
  SetProp(pcLiteJournalMode, int32_t(jmOff));
  // The engine database is private to the connection: the Access tables
  // live in a schema attached under the file's name.
  FileName.clear();
  Databases = std::make_unique<TJetDatabases>();
}

TJetVirtualConnection::~TJetVirtualConnection() {
  CatchAll([&] { Disconnect(); });
  Databases.reset();
}

TCRCommandClass TJetVirtualConnection::GetCommandClass() {
  return ClassRefOf<TJetVirtualCommand, TCRCommand>();
}
TCRRecordSetClass TJetVirtualConnection::GetRecordSetClass() {
  return ClassRefOf<TJetVirtualRecordSet, TCRRecordSet>();
}
TCRTransactionClass TJetVirtualConnection::GetTransactionClass() {
  return ClassRefOf<TJetVirtualTransaction, TCRTransaction>();
}
TCRMetaDataClass TJetVirtualConnection::GetMetaDataClass() {
  return ClassRefOf<TJetVirtualMetaData, TCRMetaData>();
}
TCRLoaderClass TJetVirtualConnection::GetLoaderClass() {
  return ClassRefOf<TJetVirtualLoader, TCRLoader>();
}
TClassRef<TSQLiteFunctionManager, TSQLiteConnection*>
TJetVirtualConnection::GetFunctionManagerClass() {
  return ClassRefOf<TJetFunctionManager, TSQLiteFunctionManager, TSQLiteConnection*>();
}
TSQLiteVirtualTableClass TJetVirtualConnection::GetVirtualTableClass() {
  return ClassRefOf<TJetVirtualTable, TSQLiteVirtualTable, TSQLiteModule*, const std::string&,
                    const std::string&>();
}

TJetDatabase* TJetVirtualConnection::GetMainDatabase() {
  if (!Databases) Databases = std::make_unique<TJetDatabases>();
  if (Databases->Items.empty()) Databases->Add(std::make_unique<TJetDatabase>(Databases.get()));
  return Databases->Items.front().get();
}

bool TJetVirtualConnection::WrittenDateText(const std::string& Text, int32_t Digits,
                                            std::string& Own) {
  const TJetFormat* Format =
      Databases && !Databases->Items.empty() ? Databases->Items.front()->Format.get() : nullptr;
  if (Digits == 3) {
    if (TCRVirtualConnection::WrittenDateText(Text, Digits, Own)) return true;
    // A text the module's date reading leaves (a time alone with AM or PM)
    // goes to the column as text, which reads it by the file's settings.
    const double When =
        TJetValue(jdtText, Variant(ColumnDateTextForm(Text, Format, false))).GetAsDateTime(Format);
    if (!IsDateTimeInRange(When)) return false;
    TSQLiteTypes::DateTimeValueToText(Own, tcDateTimeVal, 3, When);
    return true;
  }
  if (Digits != 7) return false;
  // The text is read as the column reads it on write, so that it finds the
  // row it wrote.
  TJetColumn::TExtendedDateTime X;
  if (!TJetColumn::TryWrittenDateTimeExt(
          TJetValue(jdtDateTimeExt, Variant(ColumnDateTextForm(Text, Format, true))), Format, X))
    return false;
  Own = TJetColumn::DateTimeExtToString(X);
  return true;
}

void TJetVirtualConnection::Connect(const std::string& ConnectString) {
  const bool WasConnected = Connected;
  TCRVirtualConnection::Connect(ConnectString);
  if (WasConnected || !OwnsHandle) return;
  try {
    TFlagGuard Work(InternalWork);
    TJetDatabase* Main = GetMainDatabase();
    Main->Open(FileName, ReadOnly, ExclusiveLock, CacheSize, CacheLifetime, PartialIndex);
    if (!Main->CatalogTable)
      throw EJetError(Format(SErrorLoadingTable, {std::string("MSysObjects")}));
    // The tables are read as one statement: no commit of another
    // connection lands half-way through.
    struct TStatement {
      TJetVirtualConnection* C;
      explicit TStatement(TJetVirtualConnection* AC) : C(AC) { C->CursorOpened(); }
      ~TStatement() { C->CursorClosed(); }
    } Statement(this);
    RegisterVirtualData(MainSchema, "MSysObjects",
                        New<TJetVirtualData>(this, Main, Main->CatalogTable));
    CreateVirtualTable(MainSchema, "MSysObjects");
    RegisterTables();
    // Stored queries call Access functions: they are registered first.
    RegisterJetFunctions(GetFunctionManager());
    CreateQueryViews();
    TSQLite3API& A = *GetAPI();
    if (IsEntryLinked(A.sqlite3_set_authorizer))
      Check(A.sqlite3_set_authorizer(A.Handle, &TJetVirtualConnection::Authorize, this));
    // The engine's defensive mode: no SQL text may corrupt its own files
    // (writes to its schema table, journal_mode=OFF on a file, raw pages).
    // The connection's own settings are made by now.
    if (IsEntryLinked(A.sqlite3_db_config))
      Check(A.sqlite3_db_config(A.Handle, SQLITE_DBCONFIG_DEFENSIVE, 1,
                                static_cast<int*>(nullptr)));
  } catch (...) {
    // A connection whose file did not open is not connected: the engine's
    // side closes again and the file's error is the one reported.
    try {
      Disconnect();
    } catch (...) {
    }
    throw;
  }
}

namespace {

// PRAGMAs whose setting form writes the engine's schema behind its back
// (writable_schema, schema_version) or changes state that every connection
// of the process shares (heap limits, directories of temporary and data
// files). Their reading form stays allowed.
bool PragmaSettingRefused(const char* Name) {
  static const char* const kRefused[] = {"writable_schema", "schema_version", "hard_heap_limit",
                                         "soft_heap_limit", "temp_store_directory",
                                         "data_store_directory"};
  if (!Name) return false;
  for (const char* R : kRefused)
    if (SameText(Name, R)) return true;
  return false;
}

}  // namespace

int TJetVirtualConnection::Authorize(void* Self, int Action, const char* Arg1, const char* Arg2,
                                     const char* Schema, const char*) noexcept {
  auto* C = static_cast<TJetVirtualConnection*>(Self);
  // The connection's own statements make its virtual tables and views.
  if (C->InternalWork || C->Busy) return SQLITE_OK;
  // Every statement the caller's SQL makes begins as one of these, before
  // the engine plans it: the tables' memory of the planning before is of
  // another statement from here on.
  if (Action == SQLITE_SELECT || Action == SQLITE_INSERT || Action == SQLITE_UPDATE ||
      Action == SQLITE_DELETE)
    C->StatementCompiling();
  if (Action == SQLITE_PRAGMA) {
    // Arg1 is the pragma's name, Arg2 its value (none when it is read),
    // Schema the database it names (none for main). A key pragma reaches
    // only the files the page codec reads (Direct mode).
    // A connection that holds a key keeps its temporary data in memory.
    bool KeyRefused = false;
    if (C->GetAPI() && C->GetAPI()->Direct)
      CatchAll([&] {
        C->Refusal = KeyPragmaTargetRefusal(C->GetDatabaseHandle(), Arg1, Schema);
        if (C->Refusal.empty()) C->Refusal = TempStoreRefusal(C->GetDatabaseHandle(), Arg1, Arg2);
        KeyRefused = !C->Refusal.empty();
      });
    if (KeyRefused) return SQLITE_DENY;
    if (!Arg2 || !PragmaSettingRefused(Arg1)) return SQLITE_OK;
    CatchAll([&] { C->Refusal = Format(SPragmaNotSupported, {std::string(Arg1)}); });
    return SQLITE_DENY;
  }
  switch (Action) {
    case SQLITE_CREATE_INDEX: case SQLITE_CREATE_TABLE: case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE: case SQLITE_CREATE_TEMP_TRIGGER: case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER: case SQLITE_CREATE_VIEW: case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE: case SQLITE_DROP_TEMP_INDEX: case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER: case SQLITE_DROP_TEMP_VIEW: case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW: case SQLITE_ALTER_TABLE: case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      CatchAll([&] { C->Refusal = SDDLNotSupported; });
      return SQLITE_DENY;
    default: return SQLITE_OK;
  }
}

void TJetVirtualConnection::Disconnect() {
  TFlagGuard Work(InternalWork);
  SavepointLevels_.clear();
  StatementSavepoints_.clear();
  FailureFunctionRegistered_ = false;
  InStatement_ = false;
  TransactionLost_ = false;
  UndoFailures_.clear();
  // The engine's tables go first: they refer to the files' tables.
  TCRVirtualConnection::Disconnect();
  if (OwnsHandle && Databases) Databases->Clear();
}

void TJetVirtualConnection::ReleaseWhileIdle() {
  if (!OwnsHandle || !Databases) return;
  for (auto& D : Databases->Items) D->ReleaseFile();
}

bool TJetVirtualConnection::ReclaimFromIdle() {
  if (!OwnsHandle || !Databases) return true;
  bool Usable = true;
  // Every file is taken back, even after one that fails, so that none stays
  // half released.
  for (auto& D : Databases->Items)
    if (!D->ReclaimFile()) Usable = false;
  return Usable;
}

void TJetVirtualConnection::CursorOpened() {
  if (OpenCursors_++ > 0 || !Databases) return;
  try {
    for (auto& D : Databases->Items)
      if (D->Opened) D->BeginStatement();
  } catch (...) {
    CursorClosed();
    throw;
  }
}

void TJetVirtualConnection::CursorClosed() noexcept {
  if (OpenCursors_ > 0 && --OpenCursors_ > 0) return;
  if (Databases)
    for (auto& D : Databases->Items) D->EndStatement();
}

// ---------------------------------------------------------------------------
// TJetVirtualConnection: statements and savepoint levels

bool TJetVirtualConnection::InExplicitTransaction() {
  sqlite3* H = GetDatabaseHandle();
  return H && GetAPI()->sqlite3_get_autocommit(H) == 0;
}

bool TJetVirtualConnection::BeginStatement() {
  if (InStatement_) return false;
  InStatement_ = true;
  StatementWrote_ = false;
  TransactionRolledBack_ = false;
  KeepsStatementWrites_ = false;
  FailedStatementKept_ = false;
  WriteCascades_ = false;
  StatementSavepoints_.clear();
  return true;
}

void TJetVirtualConnection::BeforeWrite(TJetDatabase& Db, bool Cascading) {
  WriteCascades_ = Cascading;
  StatementWrote_ = true;
  if (!InStatement_) return;
  for (const TStatementSavepoint& S : StatementSavepoints_)
    if (S.Db == &Db) return;
  // Outside an explicit transaction the engine rolls a failed statement
  // back whole.
  if (!InExplicitTransaction()) return;
  // The index pages stay unwritten: a statement that writes one row takes
  // its index entries back itself when it fails, and the engine opens a
  // savepoint level of its own (which writes them) around a statement that
  // may write several. A row write that cascades is several writes: the
  // rows it changed in other tables, and their index entries, stay when a
  // later one is refused, so its savepoint writes the index pages, and a
  // return to it undoes the cascade too.
  StatementSavepoints_.push_back({&Db, Db.Savepoint(Cascading)});
}

void TJetVirtualConnection::NextStatement() {
  if (!InStatement_) return;
  for (auto It = StatementSavepoints_.rbegin(); It != StatementSavepoints_.rend(); ++It)
    It->Db->ReleaseSavepoint(It->Id);
  StatementSavepoints_.clear();
}

void TJetVirtualConnection::EndStatement() {
  NextStatement();
  InStatement_ = false;
}

void TJetVirtualConnection::FailStatement(bool WasInTransaction) noexcept {
  UndoPreparedFiles();
  std::vector<TStatementSavepoint> Taken = std::move(StatementSavepoints_);
  StatementSavepoints_.clear();
  InStatement_ = false;
  // A statement that fails by its FAIL clause keeps the rows it wrote
  // before the failing one, as the engine keeps its own.
  const bool Keep = std::exchange(KeepsStatementWrites_, false);
  bool Lost = false;
  for (auto It = Taken.rbegin(); It != Taken.rend(); ++It) {
    try {
      if (!Keep) It->Db->RollbackToSavepoint(It->Id);
      It->Db->ReleaseSavepoint(It->Id);
    } catch (...) {
      Lost = true;
    }
  }
  bool StillOpen = false;
  CatchAll([&] { StillOpen = InExplicitTransaction(); });
  // A RELEASE that ends the transaction and whose commit fails leaves the
  // engine in a transaction of its own word, yet every file of it was
  // rolled back: the statements after it would join no transaction that
  // commits, so the transaction is lost as after a failed COMMIT.
  if (StillOpen && TransactionRolledBack_) Lost = true;
  if (!StillOpen) {
    // The engine's transaction is over (the statement's own, or the
    // program's that the failure ended), yet a file whose commit failed
    // keeps its update: what it holds must not come with the next commit.
    if (Databases)
      for (const auto& D : Databases->Items)
        if (D->InUpdate) CatchAll([&] { D->RollbackUpdate(); });
    if (!WasInTransaction) return;
    Lost = true;
  }
  if (Databases)
    for (const auto& D : Databases->Items)
      if (D->InUpdate && D->UpdateFailed) Lost = true;
  FailedStatementKept_ = Keep && !Lost;
  if (!WasInTransaction || !Lost) return;
  // What is left of the transaction goes now (before the connection refuses
  // statements); the program learns of it at its next call.
  // The connection's own statement: what the failure left to say is said
  // by the statement that failed.
  if (StillOpen) {
    TFlagGuard Work(InternalWork);
    CatchAll([&] { ExecSQL("ROLLBACK"); });
  }
  TransactionLost_ = true;
}

namespace {

// A decimal in the form a table read gives it to the engine (a whole
// number, a double that keeps every digit, or its text), so that it reads
// as a SELECT of the row reads it.
Variant EngineDecimal(const Variant& Value) {
  if (Value.VarType() == varDouble || Value.VarType() == varSingle) return Value;
  const std::string Text = DecimalVariantText(Value);
  int64_t I = 0;
  double D = 0;
  switch (EngineDecimalForm(Text, I, D)) {
    case edInteger: return Variant(I);
    case edFloat: return Variant(D);
    default: return Variant(Text);
  }
}

// An extended date as the time stamp a SELECT of the row gives: its
// calendar day, its time of day and the microseconds of its 100 ns ticks
// (the last digit cut, as reading its text cuts it).
Variant ExtendedDateStamp(const TJetColumn::TExtendedDateTime& X) {
  TSQLTimeStamp TS;
  DecodeDayNumber(int32_t(X.Days + 1), TS.Year, TS.Month, TS.Day);
  TS.Hour = uint16_t(X.Seconds / 3600);
  TS.Minute = uint16_t(X.Seconds / 60 % 60);
  TS.Second = uint16_t(X.Seconds % 60);
  TS.Fraction = uint32_t(X.Ticks / 10);
  Variant V;
  SQLTimeStampToVariant(V, TS);
  return V;
}

}  // namespace

void TJetVirtualConnection::CollectInsertedValues(bool On) {
  CollectValues_ = On;
  // The lists go with their memory: the rows of a large statement are not
  // kept past its result.
  std::vector<TInsertedRow>().swap(InsertedRows_);
  std::vector<std::string>().swap(InsertedTables_);
  std::vector<std::vector<std::string>>().swap(InsertedColumnLists_);
  InsertedValues_.Clear();
}

void TJetVirtualConnection::NoteInsertAttempt(const std::string& EngineTable) {
  if (!CollectValues_) return;
  // Rows come table by table: the last name is nearly always the one.
  uint32_t Table = uint32_t(InsertedTables_.size());
  for (size_t I = InsertedTables_.size(); I-- > 0;)
    if (InsertedTables_[I] == EngineTable) {
      Table = uint32_t(I);
      break;
    }
  if (Table == InsertedTables_.size()) InsertedTables_.push_back(EngineTable);
  TInsertedRow Row;
  Row.Table = Table;
  InsertedRows_.push_back(Row);
}

void TJetVirtualConnection::NoteInsertedRow(const std::string& EngineTable, TJetTable& Table,
                                            int64_t RowId) {
  if (!CollectValues_ || InsertedRows_.empty() ||
      InsertedTables_[InsertedRows_.back().Table] != EngineTable)
    return;
  TInsertedRow& Row = InsertedRows_.back();
  const TJetRowId Id = VirtualToJetRowId(RowId);
  // Every column as the row stores it, read back: a value the statement
  // gave is not always what the column keeps (a default fills a column left
  // out, a Decimal keeps digits a double would lose), and the table makes
  // the keys and the calculated values.
  TJetTable& Reader = Table.RowReader();
  const auto& Display = Reader.GetDisplayColumns()->Items;
  // The column names, kept once for the rows that have the same.
  const auto SameNames = [&](const std::vector<std::string>& Names) {
    if (Names.size() != Display.size()) return false;
    for (size_t I = 0; I < Names.size(); ++I)
      if (Names[I] != Display[I]->Name) return false;
    return true;
  };
  uint32_t Columns = uint32_t(InsertedColumnLists_.size());
  for (size_t I = InsertedColumnLists_.size(); I-- > 0;)
    if (SameNames(InsertedColumnLists_[I])) {
      Columns = uint32_t(I);
      break;
    }
  if (Columns == InsertedColumnLists_.size()) {
    std::vector<std::string> Names;
    Names.reserve(Display.size());
    for (TJetColumn* C : Display) Names.push_back(C->Name);
    InsertedColumnLists_.push_back(std::move(Names));
  }
  std::unique_ptr<TJetRowState> State = Reader.CreateRowState();
  TJetByteBuffer& Bytes = Reader.ReadRowBytes(*State, Id);
  // The values are packed after the row is read whole: a read that fails
  // leaves no part of the row behind.
  std::vector<Variant> Values;
  Values.reserve(Display.size());
  for (TJetColumn* C : Display) {
    TJetValue V;
    TJetColumn::TExtendedDateTime X;
    if (!Reader.ReadColumnValueInto(Bytes, *C, *State, V) || V.IsNull()) {
      Values.push_back(Variant::Null());
    } else if (C->TypeCode == jdtDateTimeExt && TJetColumn::TryValueToDateTimeExt(V, nullptr, X)) {
      Values.push_back(ExtendedDateStamp(X));
    } else if (C->TypeCode == jdtNumeric) {
      Values.push_back(EngineDecimal(V.Value));
    } else {
      Values.push_back(std::move(V.Value));
    }
  }
  Row.ValuesAt = InsertedValues_.End();
  for (const Variant& V : Values) InsertedValues_.Add(V);
  Row.Columns = Columns;
  Row.RowId = RowId;
  Row.Written = true;
}

void TJetVirtualConnection::ReadInsertedValues(const TInsertedRow& Row,
                                               std::vector<Variant>& Values) const {
  Values.clear();
  if (!Row.Written) return;
  size_t Pos = Row.ValuesAt;
  const size_t Count = InsertedColumns(Row).size();
  Values.reserve(Count);
  for (size_t I = 0; I < Count; ++I) Values.push_back(InsertedValues_.Read(Pos));
}

Variant TJetVirtualConnection::ReserveKey(TJetTable& Table, TJetColumn& Column) {
  for (const TReservedKey& K : ReservedKeys_)
    if (K.Table == &Table && K.Column == &Column) return K.Value;
  Variant Key;
  if (Column.TypeCode == jdtLong) {
    // A counter at its end: the row's write refuses it.
    const int32_t Base = Table.GeneratedNumberBase();
    if (Base == std::numeric_limits<int32_t>::max()) return Variant::Null();
    Key = Variant(Base + 1);
  } else {
    Key = Table.NextAutoNumber(Column)->Value;
  }
  ReservedKeys_.push_back({&Table, &Column, Key});
  return Key;
}

std::vector<TJetVirtualConnection::TReservedKey> TJetVirtualConnection::TakeReservedKeys(const TJetTable& Table) {
  std::vector<TReservedKey> Taken;
  if (ReservedKeys_.empty()) return Taken;
  auto Mine = [&](const TReservedKey& K) { return K.Table == &Table; };
  std::copy_if(ReservedKeys_.begin(), ReservedKeys_.end(), std::back_inserter(Taken), Mine);
  ReservedKeys_.erase(std::remove_if(ReservedKeys_.begin(), ReservedKeys_.end(), Mine), ReservedKeys_.end());
  return Taken;
}

void TJetVirtualConnection::BeginFileTransaction(TJetDatabase& Db) {
  CommitFailed_ = false;
  FilesCommitted_.clear();
  if (!Db.InUpdate) Db.BeginUpdate(true);
}

std::vector<std::string> TJetVirtualConnection::EngineFilesCommitting() {
  // A database held in memory (the connection's own, the temporary one, the
  // schema of the Access tables) is no file that keeps anything.
  std::vector<std::string> Files;
  for (auto& Db : FileDatabases(SQLITE_TXN_WRITE)) Files.push_back(std::move(Db.second));
  return Files;
}

void TJetVirtualConnection::SyncFile(TJetDatabase& Db) {
  // Every table syncs before the engine's files commit: they are all still
  // in their write transaction here.
  EngineFilesCommitting_ = EngineFilesCommitting();
  FilesCommitted_.clear();
  CommitFileStep(Db, &TJetDatabase::PrepareCommit);
}

void TJetVirtualConnection::CommitFile(TJetDatabase& Db) {
  // A file after one whose journal could not be removed has not reached its
  // commit point: it goes back as that one did.
  if (CommitFailed_ || !Db.CommitPrepared()) return CommitFileStep(Db, &TJetDatabase::CommitUpdate);
  // The engine decided to commit once every file's pages were in, and
  // committed its own files. Each Access file commits when its journal
  // goes: one whose journal cannot be removed is put back as it was, and so
  // is every file whose journal is still in place.
  try {
    Db.CommitUpdate();
    FilesCommitted_.push_back(Db.FileName);
  } catch (const std::exception& E) {
    CommitFailed_ = true;
    if (Db.InUpdate) CatchAll([&] { Db.RollbackUpdate(); });
    std::string Said = E.what();
    for (const std::string& F : EngineFilesCommitting_)
      Said += "; the attached database \"" + F + "\" committed before it and keeps its part";
    for (const std::string& F : FilesCommitted_)
      Said += "; \"" + F + "\" committed before it and keeps its part";
    if (Databases)
      for (const auto& D : Databases->Items) {
        if (D.get() == &Db || !D->CommitPrepared()) continue;
        std::string NotUndone;
        CatchAll([&] { D->RollbackUpdate(); }, nullptr, &NotUndone);
        Said += NotUndone.empty() ? "; \"" + D->FileName + "\" is rolled back too" : "; " + NotUndone;
      }
    throw EJetError(Said);
  }
}

void TJetVirtualConnection::UndoPreparedFiles() noexcept {
  if (!Databases) return;
  for (const auto& D : Databases->Items) {
    std::string Failure;
    if (!CatchAll([&] { D->UndoPreparedCommit(); }, nullptr, &Failure)) NoteUndoFailure(Failure);
  }
}

void TJetVirtualConnection::NoteUndoFailure(const std::string& What) noexcept {
  CatchAll([&] { UndoFailures_ += (UndoFailures_.empty() ? "" : "; ") + What; });
}

void TJetVirtualConnection::RaiseUndoFailures(std::exception_ptr Failed) {
  if (UndoFailures_.empty()) return;
  std::string Said = std::move(UndoFailures_);
  UndoFailures_.clear();
  std::string First;
  if (Failed && !CatchAll([&] { std::rethrow_exception(Failed); }, nullptr, &First))
    Said = First + "; " + Said;
  throw EJetError(Said);
}

void TJetVirtualConnection::CommitFileStep(TJetDatabase& Db, void (TJetDatabase::*Step)()) {
  if (!Db.InUpdate) return;
  if (CommitFailed_) {
    Db.RollbackUpdate();
    throw EJetError("The transaction was rolled back: the commit of another file failed");
  }
  try {
    (Db.*Step)();
  } catch (...) {
    CommitFailed_ = true;
    // An update whose commit was refused (a write in it failed) is still
    // open: it ends with the engine's transaction too.
    if (Db.InUpdate) CatchAll([&] { Db.RollbackUpdate(); });
    throw;
  }
}

std::vector<int64_t>& TJetVirtualConnection::SavepointLevels(TJetDatabase& Db) {
  std::vector<int64_t>& L = SavepointLevels_[&Db];
  // Savepoints end newest first: the ended levels are the last ones.
  while (!L.empty() && !(Db.PageChannel && Db.PageChannel->Cache->HasSavepoint(L.back())))
    L.pop_back();
  return L;
}

void TJetVirtualConnection::OpenSavepointLevel(TJetDatabase& Db, int32_t Level) {
  std::vector<int64_t>& L = SavepointLevels(Db);
  // A table joining the transaction hears only of the innermost level: the
  // levels below it start at the same state (no table of the file wrote
  // since they were opened, or one of them would have heard of them).
  while (static_cast<int32_t>(L.size()) <= Level)
    L.push_back(WholeTransaction_ ? Db.WholeUpdateSavepoint() : Db.Savepoint());
}

void TJetVirtualConnection::ReleaseSavepointLevel(TJetDatabase& Db, int32_t Level) {
  std::vector<int64_t>& L = SavepointLevels(Db);
  while (static_cast<int32_t>(L.size()) > std::max(Level, 0)) {
    Db.ReleaseSavepoint(L.back());
    L.pop_back();
  }
}

void TJetVirtualConnection::RollbackToSavepointLevel(TJetDatabase& Db, int32_t Level) {
  std::vector<int64_t>& L = SavepointLevels(Db);
  if (Level < 0) {
    // The savepoint that began the engine's transaction (a SAVEPOINT
    // outside one): everything the file's update holds goes, and the
    // update stays open as the transaction does.
    L.clear();
    Db.RestartUpdate();
    return;
  }
  // A level the file never opened: none of its tables wrote since.
  if (static_cast<int32_t>(L.size()) <= Level) return;
  Db.RollbackToSavepoint(L[static_cast<size_t>(Level)]);
  L.resize(static_cast<size_t>(Level) + 1);
}

std::string TJetVirtualConnection::EngineName(const std::string& AccessName) const {
  auto It = EngineNames_.find(LowerCase(AccessName));
  return It == EngineNames_.end() ? AccessName : It->second;
}

void TJetVirtualConnection::RegisterTables() {
  TJetDatabase* Main = GetMainDatabase();
  std::vector<std::string> Names = Main->GetTableNames(true);
  std::stable_sort(Names.begin(), Names.end(), [](const std::string& A, const std::string& B) {
    return CompareText(A, B) < 0;
  });
  // The engine refuses to make an object whose name starts with "sqlite_":
  // such a table or query is known under its name with underscores in
  // front, as many as make it a name no other table or query has.
  EngineNames_.clear();
  std::set<std::string> Taken;
  std::vector<std::string> All = Names;
  for (const auto& Q : Main->Queries) All.push_back(Q->Name);
  for (const std::string& N : All) Taken.insert(LowerCase(N));
  for (const std::string& N : All) {
    if (LowerCase(N.substr(0, 7)) != "sqlite_" || EngineNames_.count(LowerCase(N))) continue;
    std::string E = "_" + N;
    while (Taken.count(LowerCase(E))) E = "_" + E;
    Taken.insert(LowerCase(E));
    EngineNames_[LowerCase(N)] = E;
  }
  for (const std::string& Name : Names) {
    TJetTable* Table = Main->GetTable(Name);
    if (!Table) throw EJetError(Format(SErrorLoadingTable, {NulEscaped(Name, '"')}));
    RegisterVirtualData(MainSchema, QuotedAsStored(EngineName(Name)),
                        New<TJetVirtualData>(this, Main, Table, EngineName(Name)));
  }
}

namespace {

// The SQL function that a stored query which cannot be a view calls: it
// fails the statement that reads the query with the query's own message.
void QueryFailure(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv) {
  auto* A = static_cast<TSQLite3API*>(::sqlite3_user_data(Ctx));
  const unsigned char* Message = Argc > 0 ? A->sqlite3_value_text(Argv[0]) : nullptr;
  A->sqlite3_result_error(
      Ctx, Message ? reinterpret_cast<const char*>(Message) : "Query cannot be used", -1);
}

constexpr const char* kQueryFailureFunction = "ax_stored_query_failure";

// Runs Count on the Access table (schema, name) that the first two
// arguments of a counting SQL function name, as a cursor of that table
// would: the statement sees the file as it is. The third argument and on
// are Count's to read through Text.
template <typename TCount>
void CountOnCalledTable(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv, TCount Count) {
  auto* C = static_cast<TJetVirtualConnection*>(::sqlite3_user_data(Ctx));
  TSQLite3API& A = *C->GetAPI();
  std::string Message;
  int64_t Result = 0;
  const bool Done = CatchAll([&] {
    auto Text = [&](int I) {
      const unsigned char* T = I < Argc ? A.sqlite3_value_text(Argv[I]) : nullptr;
      return T ? std::string(reinterpret_cast<const char*>(T)) : std::string();
    };
    auto* D = dynamic_cast<TJetVirtualData*>(C->FindVirtualData(Text(0), Text(1)));
    if (!D) throw Exception("no such table: " + Text(1));
    C->CursorOpened();
    struct TClose {
      TJetVirtualConnection* C;
      ~TClose() { C->CursorClosed(); }
    } Close{C};
    Result = Count(*D, Text);
  }, nullptr, &Message);
  if (Done) A.sqlite3_result_int64(Ctx, Result);
  else A.sqlite3_result_error(Ctx, Message.c_str(), int(Message.size()));
}

// The SQL function a whole-table count(*) becomes: the number of rows of
// the Access table (schema, name) that the engine's text names.
constexpr const char* kRowCountFunction = "ax_table_row_count";

void RowCount(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv) {
  CountOnCalledTable(Ctx, Argc, Argv, [](TJetVirtualData& D, const auto&) { return D.Planner().CountRows(); });
}

// The SQL function a count(DISTINCT) of a whole-number column becomes:
// (schema, table, column) as the engine's text names them.
constexpr const char* kDistinctCountFunction = "ax_distinct_key_count";

void DistinctKeyCount(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv) {
  CountOnCalledTable(Ctx, Argc, Argv, [](TJetVirtualData& D, const auto& Text) {
    int32_t Column = -1;
    for (size_t I = 0; I < D.Fields.size() && Column < 0; ++I)
      if (SameText(D.Fields[I].Name, Text(2))) Column = int32_t(I);
    if (Column < 0) throw Exception("no such column: " + Text(2));
    return D.Planner().CountDistinctKeys(Column);
  });
}

// The value the engine gives Number, a decimal literal with a sign or
// not: an integer where it has no point and fits 64 bits, else the
// nearest double. False where it reads as no number.
bool NumberLiteralValue(const std::string& Number, TVirtualValue& Out) {
  if (Number.empty() || Number.size() > 400) return false;
  errno = 0;
  char* End = nullptr;
  if (Number.find('.') == std::string::npos) {
    const long long N = std::strtoll(Number.c_str(), &End, 10);
    if (errno == 0 && End && *End == 0) {
      Out.ValueType = vrInteger;
      Out.IntValue = N;
      Out.Value = Out.IntValue;
      return true;
    }
    errno = 0;
  }
  const double F = std::strtod(Number.c_str(), &End);
  if (!End || *End != 0 || std::isnan(F)) return false;
  Out.ValueType = vrFloat;
  Out.FloatValue = F;
  Out.Value = F;
  return true;
}

// The comparison a condition of a count reads as Op (AggregateShape's
// TTerm); false for any other text.
bool TermOperation(const std::string& Op, TExpressionType& Out) {
  static const std::pair<const char*, TExpressionType> Ops[] = {
      {"=", ntEqual},   {"==", ntEqual},     {"<", ntLess},     {"<=", ntLessEqual},
      {">", ntMore},    {">=", ntMoreEqual}, {"<>", ntNoEqual}, {"!=", ntNoEqual},
      {"IS NOT NULL", ntIsNotNull}};
  for (const auto& [Text, Code] : Ops)
    if (Op == Text) {
      Out = Code;
      return true;
    }
  return false;
}

// The SQL function a count(*) or count(DISTINCT col) of a whole-number
// column under conditions on that column alone becomes: (schema, table,
// column, 1 for DISTINCT, then each condition's operator and number, NULL
// for IS NOT NULL), the numbers as the engine reads the statement's
// literals.
constexpr const char* kKeyRangeCountFunction = "ax_key_range_count";
// Conditions such a count takes at most (the function's arguments stay
// under the engine's limit).
constexpr size_t kMaxCountedTerms = 32;

void KeyRangeCount(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv) {
  auto* Conn = static_cast<TJetVirtualConnection*>(::sqlite3_user_data(Ctx));
  TSQLite3API& A = *Conn->GetAPI();
  CountOnCalledTable(Ctx, Argc, Argv, [&](TJetVirtualData& D, const auto& Text) {
    if (Argc < 6 || Argc % 2 != 0 || size_t(Argc - 4) / 2 > kMaxCountedTerms)
      throw Exception(std::string(kKeyRangeCountFunction) + ": wrong number of arguments");
    int32_t Column = -1;
    for (size_t I = 0; I < D.Fields.size() && Column < 0; ++I)
      if (SameText(D.Fields[I].Name, Text(2))) Column = int32_t(I);
    if (Column < 0) throw Exception("no such column: " + Text(2));
    TVirtualConstraint Constraint;
    for (int I = 4; I + 1 < Argc; I += 2) {
      TVirtualConstraintItem It;
      It.FieldIndex = Column;
      if (!TermOperation(Text(I), It.Operation))
        throw Exception(std::string(kKeyRangeCountFunction) + ": no such operator: " + Text(I));
      sqlite3_value* V = Argv[I + 1];
      const int Type = A.sqlite3_value_type(V);
      if (Type == SQLITE_INTEGER) {
        It.Value.ValueType = vrInteger;
        It.Value.IntValue = A.sqlite3_value_int64(V);
        It.Value.Value = It.Value.IntValue;
      } else if (Type == SQLITE_FLOAT) {
        It.Value.ValueType = vrFloat;
        It.Value.FloatValue = A.sqlite3_value_double(V);
        It.Value.Value = It.Value.FloatValue;
      } else if (Type != SQLITE_NULL || It.Operation != ntIsNotNull) {
        throw Exception(std::string(kKeyRangeCountFunction) + ": a condition without its number");
      }
      Constraint.Items.push_back(std::move(It));
    }
    return D.Planner().CountKeysInRange(Column, Constraint, A.sqlite3_value_int(Argv[3]) != 0);
  });
}

// The SQL function an INSERT ... RETURNING reads an auto-number column
// through: (schema, table, column, the value the row gives it). A value
// given is the key; for NULL, the key the row is about to get (the engine
// makes RETURNING's values before it hands the row to the table).
constexpr const char* kRowKeyFunction = "ax_row_key";

void StoredValue(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv);

void RowKey(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv) {
  auto* C = static_cast<TJetVirtualConnection*>(::sqlite3_user_data(Ctx));
  TSQLite3API& A = *C->GetAPI();
  if (Argc < 4) {
    A.sqlite3_result_error(Ctx, "ax_row_key: four arguments", -1);
    return;
  }
  if (A.sqlite3_value_type(Argv[3]) != SQLITE_NULL) {
    // A key given is read as the row keeps it (a number rounded, a GUID
    // in braces), unless a fifth argument 0 asks for it as given: an item
    // left as given compares the key by the rules the statement's own
    // value carries, which the stored form would lose (a GUID's collation).
    if (Argc >= 5 && A.sqlite3_value_type(Argv[4]) == SQLITE_INTEGER && A.sqlite3_value_int(Argv[4]) == 0)
      A.sqlite3_result_value(Ctx, Argv[3]);
    else
      StoredValue(Ctx, 4, Argv);
    return;
  }
  std::string Message;
  Variant Key;
  const bool Done = CatchAll([&] {
    auto Text = [&](int I) {
      const unsigned char* T = A.sqlite3_value_text(Argv[I]);
      return T ? std::string(reinterpret_cast<const char*>(T)) : std::string();
    };
    auto* D = dynamic_cast<TJetVirtualData*>(C->FindVirtualData(Text(0), Text(1)));
    TJetColumn* Column = nullptr;
    if (D && D->Table && D->Table->AutoNumberColumns)
      for (TJetColumn* K : D->Table->AutoNumberColumns->Items)
        if (SameText(K->Name, Text(2))) Column = K;
    if (!Column) throw Exception("no such auto-number column: " + Text(1) + "." + Text(2));
    Key = C->ReserveKey(*D->Table, *Column);
  }, nullptr, &Message);
  if (!Done) {
    A.sqlite3_result_error(Ctx, Message.c_str(), int(Message.size()));
  } else if (Key.VarType() == varInteger || Key.VarType() == varInt64) {
    A.sqlite3_result_int64(Ctx, Key.AsInt64());
  } else {
    const std::string S = Key.AsString();
    A.sqlite3_result_text(Ctx, S.data(), int(S.size()), SQLITE_TRANSIENT);
  }
}

// The SQL function an expression of INSERT ... RETURNING reads any other
// column of the new row through: (schema, table, column, the value the row
// gives it), and for a calculated column the name and value of each column
// its expression reads. The engine evaluates RETURNING on the values as
// given, before the table stores the row; an expression must see the
// column as the row keeps it, in the engine type a read of the table gives
// (a Currency a real, a Byte rounded, a date its text, a column left out
// its default). A value whose stored form is not known before the write
// (an OLE Object, a complex column, a blob), or that the column refuses
// (the write then says why), is handed on as given.
constexpr const char* kStoredValueFunction = "ax_stored_value";

// Hands a value as the row stores it (V, of the column's Jet type) to the
// engine in the form a read of the table gives for a column of engine
// field type Field and fraction digits Scale. False for a form not known
// here.
bool ResultAsRead(TSQLite3API& A, sqlite3_context* Ctx, const TJetValue& V, uint16_t Field,
                  int32_t Scale) {
  if (V.IsNull()) {
    A.sqlite3_result_null(Ctx);
    return true;
  }
  const Variant& X = V.Value;
  auto Text = [&](const std::string& S) {
    A.sqlite3_result_text(Ctx, S.data(), int(S.size()), SQLITE_TRANSIENT);
  };
  switch (V.DataType) {
    case jdtBoolean: A.sqlite3_result_int64(Ctx, X.AsBoolean() ? 1 : 0); return true;
    case jdtByte:
    case jdtInteger:
    case jdtLong:
    case jdtBigInt: A.sqlite3_result_int64(Ctx, X.AsInt64()); return true;
    case jdtSingle:
    case jdtDouble: ResultDouble(A, Ctx, X.AsDouble()); return true;
    case jdtCurrency: A.sqlite3_result_double(Ctx, X.AsDouble()); return true;
    case jdtText:
    case jdtGuid: Text(X.AsString()); return true;
    case jdtDateTime: {
      if (Field != tcDate && Field != tcTimeOfDay && Field != tcDateTimeVal) return false;
      // A date-time keeps its milliseconds, whatever fraction the column
      // declares.
      const int32_t Digits = Field == tcDateTimeVal ? std::max<int32_t>(Scale, 3) : Scale;
      std::string S;
      TSQLiteTypes::DateTimeValueToText(S, Field, Digits, X.AsDateTime());
      Text(S);
      return true;
    }
    case jdtDateTimeExt: {
      if (Field != tcSqlStamp && Field != tcSqlStampTz) return false;
      if (VarIsStr(X)) {
        Text(X.AsString());
        return true;
      }
      std::string S;
      TSQLiteTypes::DateTimeToText(S, Field, Scale, X);
      Text(S);
      return true;
    }
    case jdtNumeric: {
      if (Field != tcBcd && Field != tcBcdFmt) return false;
      // A decimal reaches the engine whole: an integer or a double where
      // that keeps every digit, its text where nothing else does.
      const std::string S = DecimalVariantText(X);
      int64_t I = 0;
      double D = 0;
      switch (EngineDecimalForm(S, I, D)) {
        case edInteger: A.sqlite3_result_int64(Ctx, I); break;
        case edFloat: A.sqlite3_result_double(Ctx, D); break;
        default: Text(S); break;
      }
      return true;
    }
    case jdtBinary: {
      TBytes Bytes;
      sqlite3_destructor_type Destructor = SQLITE_TRANSIENT;
      TSQLiteTypes::VariantToBytes(Bytes, X, Destructor);
      // A zero-length value is an empty blob, not NULL.
      static const uint8_t Empty = 0;
      A.sqlite3_result_blob(Ctx, Bytes.empty() ? &Empty : Bytes.data(), int(Bytes.size()), SQLITE_TRANSIENT);
      return true;
    }
    default: return false;
  }
}

void StoredValue(sqlite3_context* Ctx, int Argc, sqlite3_value** Argv) {
  auto* C = static_cast<TJetVirtualConnection*>(::sqlite3_user_data(Ctx));
  TSQLite3API& A = *C->GetAPI();
  if (Argc < 4) {
    A.sqlite3_result_error(Ctx, "ax_stored_value: four arguments or more", -1);
    return;
  }
  bool Handed = false;
  CatchAll([&] {
    auto Text = [&](int I) {
      const unsigned char* T = A.sqlite3_value_text(Argv[I]);
      return T ? std::string(reinterpret_cast<const char*>(T)) : std::string();
    };
    const std::string Schema = Text(0), Name = Text(1);
    // The table as the connection registered it (by its name quoted as
    // stored), and its data.
    TSQLiteVirtualTables* Tables = C->GetRegisteredTables();
    TSQLiteVirtualTable* T = Tables ? Tables->Find(C->SchemaKey(Schema), C->QuotedAsStored(Name)) : nullptr;
    auto* D = T ? dynamic_cast<TJetVirtualData*>(T->GetVirtualData()) : nullptr;
    if (!D) return;
    const int32_t Column = D->FindField(Text(2));
    if (Column < 0) return;
    // A blob keeps its own form (its memory is the value's to let go).
    if (A.sqlite3_value_type(Argv[3]) == SQLITE_BLOB) return;
    // A text read from the statement's own parameter is the parameter, as
    // the write takes it.
    const auto Read = [&](TVirtualValue& V, sqlite3_value* From) {
      T->ReadValue(V, From);
      V.FromBind = (V.ValueType == vrWideString || V.ValueType == vrAnsiString) &&
                   (!IsEntryLinked(A.sqlite3_value_frombind) || A.sqlite3_value_frombind(From) != 0);
    };
    TJetValue Stored;
    TJetColumns* Display = D->Table ? D->Table->GetDisplayColumns() : nullptr;
    if (!Display || Column >= Display->GetCount()) return;
    if (Display->Items[size_t(Column)]->IsCalculated) {
      // A calculated column: the columns it reads follow, name and value.
      std::vector<std::pair<int32_t, TVirtualValue>> Row;
      for (int I = 4; I + 1 < Argc; I += 2) {
        if (A.sqlite3_value_type(Argv[I + 1]) == SQLITE_BLOB) return;
        Row.emplace_back(D->FindField(Text(I)), TVirtualValue());
        Read(Row.back().second, Argv[I + 1]);
      }
      if (!D->ReadCalculatedAsStored(Column, Row, Stored)) return;
    } else {
      TVirtualValue Given;
      Read(Given, Argv[3]);
      if (!D->ReadAsStored(Column, Given, Stored)) return;
    }
    Handed = ResultAsRead(A, Ctx, Stored, D->GetFieldDataType(Column), D->GetFieldScale(Column));
  });
  if (!Handed) A.sqlite3_result_value(Ctx, Argv[3]);
}

// The engine's message, its control characters escaped: it quotes the
// names and texts of the file's query.
std::string EngineMessage(TSQLite3API& A) {
  std::string R;
  TSQLiteConnection::GetRawText(R, A.sqlite3_errmsg(A.Handle));
  return NulEscaped(R);
}

}  // namespace

bool TJetVirtualConnection::CreateQueryView(TJetQuery& Query, std::string& Reason) {
  TSQLite3API& A = *GetAPI();
  // The name is quoted like every object name (keywords included), so a
  // crafted name cannot extend the statement.
  const std::string Name = QuotedAsStored(EngineName(Query.Name));
  return CatchAll([&] {
    std::string Text, TypeCheck;
    if (!TranslateAccessQuery(Query.GetSQL(), Text, Reason, &TypeCheck)) throw Exception(Reason);
    CreateUsedTablesForViews();
    if (!TypeCheck.empty()) {
      // Access writes dates, Yes/No and fractions its own way when & joins
      // them: each operand must be a field of text or of whole numbers.
      sqlite3_stmt* S = nullptr;
      const int R = A.sqlite3_prepare_v2(A.Handle, TypeCheck.c_str(), int(TypeCheck.size()), &S,
                                         nullptr);
      const std::string Error = R != SQLITE_OK ? EngineMessage(A) : "";
      std::string Other;
      for (int I = 0; S && I < A.sqlite3_column_count(S); ++I)
        if (Other.empty() && !JoinsExactly(A.sqlite3_column_decltype(S, I))) {
          const char* Name = A.sqlite3_column_name(S, I);
          Other = Name ? Name : "an operand";
        }
      if (S) A.sqlite3_finalize(S);
      if (R != SQLITE_OK) throw Exception(Error);
      if (!Other.empty())
        throw Exception("the & operator joins " + Other +
                        ", which is not a field of text or whole numbers (Access writes other "
                        "values its own way)");
    }
    // The stored text must be one SELECT statement: a tail after it (a
    // second statement, an ATTACH) is refused.
    const std::string SQL = "CREATE VIEW " + Name + " AS " + Text;
    sqlite3_stmt* S = nullptr;
    const char* Tail = nullptr;
    const int R = A.sqlite3_prepare_v2(A.Handle, SQL.c_str(), int(SQL.size()), &S, &Tail);
    if (S) A.sqlite3_finalize(S);
    if (R != SQLITE_OK) throw Exception(EngineMessage(A));
    for (const char* P = Tail; P && *P; ++P)
      if (static_cast<unsigned char>(*P) > 32 && *P != ';')
        throw Exception("its text holds more than one statement");
    ExecSQL(SQL);
    // A view whose text the engine accepts but cannot run (a column or
    // table that does not exist) is not a view of the query either.
    sqlite3_stmt* Probe = nullptr;
    const std::string Check = "SELECT * FROM " + Name;
    const int P = A.sqlite3_prepare_v2(A.Handle, Check.c_str(), int(Check.size()), &Probe, nullptr);
    const std::string ProbeError = P != SQLITE_OK ? EngineMessage(A) : "";
    if (Probe) A.sqlite3_finalize(Probe);
    if (P != SQLITE_OK) {
      ExecSQL("DROP VIEW " + Name);
      throw Exception(ProbeError);
    }
  }, nullptr, &Reason);
}

void TJetVirtualConnection::CreateFailureView(const std::string& Name,
                                              const std::string& Message) {
  TSQLite3API& A = *GetAPI();
  if (!FailureFunctionRegistered_) {
    Check(A.sqlite3_create_function(A.Handle, kQueryFailureFunction, 1, SQLITE_UTF8, &A,
                                    &QueryFailure, nullptr, nullptr));
    FailureFunctionRegistered_ = true;
  }
  ExecSQL("CREATE VIEW " + Name + " AS SELECT NULL AS Unavailable WHERE " +
          kQueryFailureFunction + "(" + SqlString(Message) + ")");
}

bool TJetVirtualConnection::TableNotCreated(const std::string&, const std::string& Name,
                                            const std::exception& E) {
  TFlagGuard Work(InternalWork);
  CatchAll([&] {
    CreateFailureView(Name, Format("Table \"%s\" cannot be used: %s",
                                   {NulEscaped(UnquotedName(Name), '"'), std::string(E.what())}));
  });
  return true;
}

void TJetVirtualConnection::CreateQueryViews() {
  TJetDatabase* Main = GetMainDatabase();
  std::vector<TJetQuery*> Pending;
  for (const auto& Q : Main->Queries)
    if (Q->QueryType == 0 || Q->QueryType == 128) Pending.push_back(Q.get());
  std::map<TJetQuery*, std::string> Reasons;
  // A query may read another query: the views are made in rounds until a
  // round makes none, so that the order of the catalog does not matter.
  for (bool Progress = true; Progress && !Pending.empty();) {
    Progress = false;
    std::vector<TJetQuery*> Left;
    for (TJetQuery* Q : Pending) {
      if (CreateQueryView(*Q, Reasons[Q])) Progress = true;
      else Left.push_back(Q);
    }
    Pending.swap(Left);
  }
  for (TJetQuery* Q : Pending) {
    const std::string Name = QuotedAsStored(EngineName(Q->Name));
    const std::string& Reason = Reasons[Q];
    // A query that cannot be a view still answers, when it is read, with
    // an error that names it and says why (never a row it does not have).
    // One whose name no view can have (a NUL in it ends the statement that
    // would make it) is left out: it spoils no other query, nor the open.
    CatchAll([&] {
      CreateFailureView(Name, Format("Query \"%s\" cannot be used: %s",
                                     {NulEscaped(Q->Name, '"'),
                                      Reason.empty() ? std::string("unknown") : NulEscaped(Reason)}));
    });
  }
}

void TJetVirtualConnection::CreateUsedTablesForViews() {
  // Every registered table must exist before a view names it.
  std::unique_ptr<TCRCommand> C = GetInternalCommand();
  struct TGiveBack {
    TJetVirtualConnection* Conn;
    std::unique_ptr<TCRCommand>& C;
    ~TGiveBack() { Conn->ReleaseInternalCommand(C); }
  } GiveBack{this, C};
  if (auto* V = dynamic_cast<TCRVirtualCommand*>(C.get())) {
    V->SetConnection(this);
    V->CreateUsedTables();
  }
}

std::string TJetVirtualConnection::CatalogName() const { return SchemaOfFile(FileName); }

int32_t CheckedLockTimeout(const Variant& Value) {
  const int64_t V = Value.AsInt64();
  if (V < 0 || V > INT32_MAX) throw Exception(Format("Invalid LockTimeout value %d", {V}));
  return int32_t(V);
}

bool TJetVirtualConnection::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcDatabase:
      FileName = Value.AsString();
      MainSchema = kFileTablesSchema;
      return true;
    case pcReadOnly: ReadOnly = Value.AsBoolean(); return true;
    case pcAccessExclusiveLock: ExclusiveLock = Value.AsBoolean(); return true;
    case pcAccessCharset:
      Charset = TAccessCharSet(uint8_t(Value.AsInteger()));
      GetMainDatabase()->SetCharSet(Charset);
      return true;
    case pcAccessCacheSize:
      CacheSize = Value.AsInteger();
      GetMainDatabase()->CacheSize = CacheSize;
      return true;
    case pcAccessCacheLifetime:
      CacheLifetime = Value.AsInteger();
      GetMainDatabase()->CacheLifetime = CacheLifetime;
      return true;
    case pcAccessPartialIndex: {
      const int32_t V = Value.AsInteger();
      if (V < apFirstFound || V > apNotUsed) throw Exception("Invalid PartialIndex value");
      PartialIndex = TAccessPartialIndex(V);
      GetMainDatabase()->PartialIndex = PartialIndex;
      return true;
    }
    case pcAccessLockTimeout:
      LockTimeout = CheckedLockTimeout(Value);
      GetMainDatabase()->LockTimeout = LockTimeout;
      return true;
    case pcAccessSoleProcess:
      SoleProcess = Value.AsBoolean();
      GetMainDatabase()->SoleProcess = SoleProcess;
      return true;
    default: return TCRVirtualConnection::SetProp(Prop, Value);
  }
}

bool TJetVirtualConnection::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case pcDatabase: Value = FileName; return true;
    case pcReadOnly: Value = ReadOnly; return true;
    case pcLastInsertId:
      Value = int64_t(Databases && !Databases->Items.empty() ? GetMainDatabase()->LastAutoNumber : 0);
      return true;
    case pcAccessExclusiveLock: Value = ExclusiveLock; return true;
    case pcAccessDirect: Value = true; return true;
    case pcAccessCharset: Value = int32_t(Charset); return true;
    case pcAccessCacheSize: Value = CacheSize; return true;
    case pcAccessCacheLifetime: Value = CacheLifetime; return true;
    case pcAccessPartialIndex: Value = int32_t(PartialIndex); return true;
    case pcAccessLockTimeout: Value = LockTimeout; return true;
    case pcAccessSoleProcess: Value = SoleProcess; return true;
    default: return TCRVirtualConnection::GetProp(Prop, Value);
  }
}

// ---------------------------------------------------------------------------
// TJetVirtualCommand

void TJetVirtualCommand::SetConnection(TCRConnection* Value) {
  TCRVirtualCommand::SetConnection(Value);
  JetConnection_ = dynamic_cast<TJetVirtualConnection*>(Value);
}

TCRMapRulesClass TJetVirtualCommand::GetMapRulesClass() const {
  return ClassRefOf<TJetVirtualMapRules, TCRMapRules>();
}

void TJetVirtualCommand::CheckDDL(const char* Statement, int32_t Length) {
  TJetVirtualConnection* C = JetConnection();
  if (C && C->InternalWork) return;
  // The first word of the statement, after blanks, comments and empty
  // statements (a lone ";"), which the engine skips as well.
  const char* End = Statement + std::max(0, Length);
  const char* P = Statement ? SkipSQLFiller(Statement, End, true) : End;
  std::string Word;
  while (P < End && (std::isalpha(static_cast<unsigned char>(*P)) || *P == '_')) Word += *P++;
  const std::string W = UpperCase(Word);
  if (W == "CREATE" || W == "ALTER" || W == "DROP") throw Exception(SDDLNotSupported);
  // Every form of VACUUM rebuilds a database file of the engine (VACUUM INTO
  // writes one wherever the process may write); the engine shows none of
  // them to the authorizer.
  if (W == "VACUUM") throw Exception(SVacuumNotSupported);
}

void TJetVirtualCommand::PrepareNextStatement() {
  // Every statement of a text is checked, not only the first.
  CheckDDL(NextStatement, RemainingLength);
  TJetVirtualConnection* C = JetConnection();
  // Each statement of a text is a statement of its own: the one before
  // this succeeded and keeps its changes.
  if (C && !C->InternalWork) C->NextStatement();
  if (C) C->Refusal.clear();
  try {
    TCRVirtualCommand::PrepareNextStatement();
  } catch (const ESQLiteError& E) {
    if (C && !C->Refusal.empty() && (E.ErrorCode & 0xFF) == SQLITE_AUTH) {
      const std::string Message = std::move(C->Refusal);
      C->Refusal.clear();
      throw Exception(Message);
    }
    throw;
  }
}

namespace {

// Keeps in Slot a statement text a statement reader found nothing in
// (Read left false), so that the same text run again is not read again.
struct TRememberUnread {
  std::string& Slot;
  const std::string& Text;
  bool Read = false;
  ~TRememberUnread() {
    if (!Read) CatchAll([&] { AssignText(Slot, Text); });
  }
};

}  // namespace

std::string TJetVirtualConnection::RowCountStatement(const std::string& Text) {
  // A text whose words are not those of a row count stays so: a statement
  // run again is not scanned again.
  if (Text == LastNotRowCount_) return std::string();
  TRememberUnread Remember{LastNotRowCount_, Text};
  // SELECT count(*) [[AS] alias] FROM [schema.]table [;]: the words of
  // the text, blanks and comments left out.
  std::unique_ptr<TSQLParser> Parser = New<TSQLiteCommand>()->GetParserClass().Create(Text);
  Parser->OmitBlank = true;
  Parser->OmitComment = true;
  Parser->QuotedString = true;
  std::vector<std::string> W;
  std::string Lexem;
  while (W.size() < 14 && Parser->GetNext(Lexem) != lxEnd) W.push_back(Lexem);
  if (!W.empty() && W.back() == ";") W.pop_back();
  if (W.size() < 7 || !SameText(W[0], "SELECT") || !SameText(W[1], "count") || W[2] != "(" ||
      W[3] != "*" || W[4] != ")")
    return std::string();
  size_t At = 5;
  if (SameText(W[At], "AS")) At += 2;
  else if (!SameText(W[At], "FROM")) At += 1;
  if (At >= W.size() || !SameText(W[At], "FROM")) return std::string();
  ++At;
  std::string Schema, Name;
  if (W.size() == At + 3 && W[At + 1] == ".") {
    Schema = UnquotedName(W[At]);
    Name = UnquotedName(W[At + 2]);
  } else if (W.size() == At + 1) {
    Name = UnquotedName(W[At]);
  } else {
    return std::string();
  }
  Remember.Read = true;
  // Only a table of the file itself, named in its own schema or in main
  // (the engine finds main's objects before an attached file's).
  if (!Schema.empty() && !SameText(Schema, "main") &&
      !SameText(Schema, UnquotedName(MainSchema)))
    return std::string();
  auto* D = dynamic_cast<TJetVirtualData*>(FindVirtualData(MainSchema, Name));
  if (!D || !D->Table || D->Table->Is<TJetLinkedTable>()) return std::string();
  // The result column keeps the name the engine gives the text's own.
  TSQLite3API& A = *GetAPI();
  sqlite3_stmt* S = nullptr;
  std::string Column;
  if (A.sqlite3_prepare_v2(A.Handle, Text.c_str(), int(Text.size()), &S, nullptr) == SQLITE_OK && S &&
      A.sqlite3_column_count(S) == 1) {
    const char* N = A.sqlite3_column_name(S, 0);
    Column = N ? N : "";
  }
  if (S) A.sqlite3_finalize(S);
  if (Column.empty()) return std::string();
  if (!RowCountFunctionRegistered_) {
    Check(A.sqlite3_create_function(A.Handle, kRowCountFunction, 2, SQLITE_UTF8, this, &RowCount,
                                    nullptr, nullptr));
    RowCountFunctionRegistered_ = true;
  }
  return std::string("SELECT ") + kRowCountFunction + "(" + QuotedStr(MainSchema) + ", " +
         QuotedStr(Name) + ") AS " + AnsiQuotedStr(Column, '"');
}

std::string TJetVirtualConnection::DistinctCountStatement(const std::string& Text) {
  if (Text == LastNotDistinctCount_) return std::string();
  TRememberUnread Remember{LastNotDistinctCount_, Text};
  // SELECT count(DISTINCT col) [[AS] alias] FROM [schema.]table [[AS] alias] [;]
  //   or SELECT count(*) | count(DISTINCT col) ... WHERE cond, every term
  //   of cond a comparison of one column with a number, or IS NOT NULL
  TColumnAggregate M;
  if (!ReadColumnAggregate(Text, M) || !M.TermsOnly ||
      (M.Kind != TColumnAggregate::akCountDistinct &&
       (M.Kind != TColumnAggregate::akCount || M.Terms.empty())) ||
      M.Terms.size() > kMaxCountedTerms)
    return std::string();
  Remember.Read = true;
  // A count(*)'s column is that of its conditions.
  if (M.Kind == TColumnAggregate::akCount) M.Column = M.Terms[0].Column;
  // Only a table of the file itself, named in its own schema or in main
  // (the engine finds main's objects before an attached file's).
  if (!M.Schema.empty() && !SameText(M.Schema, "main") &&
      !SameText(M.Schema, UnquotedName(MainSchema)))
    return std::string();
  auto* D = dynamic_cast<TJetVirtualData*>(FindVirtualData(MainSchema, M.Table));
  if (!D || !D->Table || D->Table->Is<TJetLinkedTable>()) return std::string();
  int32_t Column = -1;
  for (size_t I = 0; I < D->Fields.size() && Column < 0; ++I)
    if (SameText(D->Fields[I].Name, M.Column)) Column = int32_t(I);
  if (Column < 0 || !D->Planner().DistinctKeysIndex(Column)) return std::string();
  // The conditions, each on the column, with the numbers read as the
  // engine reads them, must be those of one key range of the index
  // exactly: its entries are then the rows the statement counts.
  TVirtualConstraint Constraint;
  std::string Arguments;
  for (const TColumnAggregate::TTerm& Term : M.Terms) {
    TVirtualConstraintItem It;
    It.FieldIndex = Column;
    if (!SameText(Term.Column, D->Fields[size_t(Column)].Name) ||
        !TermOperation(Term.Op, It.Operation))
      return std::string();
    if (!Term.Number.empty() && !NumberLiteralValue(Term.Number, It.Value)) return std::string();
    Constraint.Items.push_back(std::move(It));
    // The number is a literal of digits, a point and a sign alone.
    Arguments += ", " + QuotedStr(Term.Op) + ", " + (Term.Number.empty() ? "NULL" : Term.Number);
  }
  if (!Constraint.Items.empty() && !D->Planner().CountsKeysInRange(Column, Constraint))
    return std::string();
  // The result column keeps the name the engine gives the text's own.
  TSQLite3API& A = *GetAPI();
  sqlite3_stmt* S = nullptr;
  std::string Name;
  if (A.sqlite3_prepare_v2(A.Handle, Text.c_str(), int(Text.size()), &S, nullptr) == SQLITE_OK && S &&
      A.sqlite3_column_count(S) == 1) {
    const char* N = A.sqlite3_column_name(S, 0);
    Name = N ? N : "";
  }
  if (S) A.sqlite3_finalize(S);
  if (Name.empty()) return std::string();
  if (!Constraint.Items.empty()) {
    if (!KeyRangeCountFunctionRegistered_) {
      Check(A.sqlite3_create_function(A.Handle, kKeyRangeCountFunction, -1, SQLITE_UTF8, this,
                                      &KeyRangeCount, nullptr, nullptr));
      KeyRangeCountFunctionRegistered_ = true;
    }
    return std::string("SELECT ") + kKeyRangeCountFunction + "(" + QuotedStr(MainSchema) + ", " +
           QuotedStr(M.Table) + ", " + QuotedStr(D->Fields[size_t(Column)].Name) + ", " +
           (M.Kind == TColumnAggregate::akCountDistinct ? "1" : "0") + Arguments + ") AS " +
           AnsiQuotedStr(Name, '"');
  }
  if (!DistinctCountFunctionRegistered_) {
    Check(A.sqlite3_create_function(A.Handle, kDistinctCountFunction, 3, SQLITE_UTF8, this,
                                    &DistinctKeyCount, nullptr, nullptr));
    DistinctCountFunctionRegistered_ = true;
  }
  return std::string("SELECT ") + kDistinctCountFunction + "(" + QuotedStr(MainSchema) + ", " +
         QuotedStr(M.Table) + ", " + QuotedStr(D->Fields[size_t(Column)].Name) + ") AS " +
         AnsiQuotedStr(Name, '"');
}

namespace {
std::vector<bool> ReturnedPlainColumns(const std::string& SQL, size_t Count);

// The keywords the engine reads as a name where its grammar wants one and
// the keyword fits nowhere else, less those that begin or join an
// expression of their own (CAST, CASE's END, LIKE, REPLACE, the current
// time's words, RAISE, WITH, IF).
bool IsNameKeyword(const std::string& W) {
  static const char* const Names[] = {
      "ABORT", "ACTION", "AFTER", "ALWAYS", "ANALYZE", "ASC", "ATTACH", "BEFORE", "BEGIN", "BY", "CASCADE",
      "COLUMN", "CONFLICT", "CURRENT", "DATABASE", "DEFERRED", "DESC", "DETACH", "DO", "EACH", "EXCLUDE",
      "EXCLUSIVE", "EXPLAIN", "FAIL", "FIRST", "FOLLOWING", "FOR", "GENERATED", "GROUPS", "IGNORE",
      "IMMEDIATE", "INITIALLY", "INSTEAD", "KEY", "LAST", "MATERIALIZED", "NO", "NULLS", "OF", "OFFSET",
      "OTHERS", "PARTITION", "PLAN", "PRAGMA", "PRECEDING", "QUERY", "RANGE", "RECURSIVE", "REINDEX",
      "RELEASE", "RENAME", "RESTRICT", "ROLLBACK", "ROW", "ROWS", "SAVEPOINT", "TEMP", "TIES", "TRIGGER",
      "UNBOUNDED", "VACUUM", "VIEW", "VIRTUAL", "WITHOUT"};
  for (const char* N : Names)
    if (SameText(W, N)) return true;
  return false;
}

// Whether a word before (nullptr: the item's start) leaves room only for
// an operand after it: an operator, an opening parenthesis or comma, or a
// word that an operand follows.
template <typename TWord>
bool OpensOperand(const TWord* W) {
  if (!W) return true;
  if (W->Quoted || W->Text.empty()) return false;
  if (W->Text.size() == 1 && std::strchr("(,+-*/%|<>=&~", W->Text[0])) return true;
  for (const char* K : {"AND", "OR", "NOT", "WHEN", "THEN", "ELSE", "CASE", "IS", "BETWEEN"})
    if (SameText(W->Text, K)) return true;
  return false;
}

// Whether a word after (nullptr: the item's end) can follow only an operand
// there: an operator, a closing parenthesis or comma, or a word that joins
// or ends an expression.
template <typename TWord>
bool ClosesOperand(const TWord* W) {
  if (!W) return true;
  if (W->Quoted || W->Text.empty()) return false;
  if (W->Text.size() == 1 && std::strchr("),+-*/%|<>=&!", W->Text[0])) return true;
  for (const char* K : {"AND", "OR", "IS", "NOT", "THEN", "ELSE", "END", "WHEN", "BETWEEN", "IN", "AS", "COLLATE",
                        "ISNULL", "NOTNULL", "LIKE", "GLOB", "REGEXP", "MATCH"})
    if (SameText(W->Text, K)) return true;
  return false;
}

// For a calculated display column Field of D, the columns of the new row
// its expression reads, through other calculated columns too, as more
// arguments of kStoredValueFunction: ", 'name', Qualifier"name"" for each
// (Qualifier names the new row as the reading of Field does: "Table1.",
// or empty). Empty for any other column, or one whose expression cannot be
// read.
std::string CalculatedReads(TJetVirtualData& D, int32_t Field, const std::string& Qualifier) {
  TJetColumns* Display = D.Table->GetDisplayColumns();
  if (Field < 0 || Field >= Display->GetCount() || !Display->Items[size_t(Field)]->IsCalculated) return {};
  if (!CatchAll([&] { D.Table->PrepareCalculatedColumns(); })) return {};
  std::string R;
  std::set<int32_t> Seen{Field};
  std::vector<int32_t> Left{Field};
  while (!Left.empty()) {
    const TJetColumn& C = *Display->Items[size_t(Left.back())];
    Left.pop_back();
    for (const std::string& Name : C.Dependencies) {
      const int32_t At = D.FindField(Name);
      if (At < 0 || At >= Display->GetCount() || !Seen.insert(At).second) continue;
      const TJetColumn& Read = *Display->Items[size_t(At)];
      if (Read.IsCalculated) {
        Left.push_back(At);
        continue;
      }
      R += ", " + QuotedStr(Read.Name) + ", " + Qualifier + AnsiQuotedStr(Read.Name, '"');
    }
  }
  return R;
}
}  // namespace

namespace {
// How a reading of a column of the new row keeps the column's comparison
// rules: a comparison in SELECT reads the column with the affinity of its
// declared type and its collation, where the function RETURNING reads the
// stored value through has neither.
enum TReadingKind {
  // Nothing sure keeps the rules (a decimal, a binary, a calculated column):
  // a comparison reads the value as given.
  rkUnsure,
  // A number whose cast to CastAs keeps it as it is (an integer cast to an
  // integer, a real to a real) and whose collation never counts (a number
  // is never compared as a text).
  rkNumber,
  // A text: cast to CastAs (when set, the column's own kind) for the
  // affinity, with the column's Collation.
  rkText,
};

struct TReadingRules {
  TReadingKind Kind = rkUnsure;
  const char* CastAs = nullptr;
  std::string Collation;
  // The affinity the column's declared type gives ('I', 'T', 'B', 'R', 'N').
  char Affinity = 0;
  // A text that sorts after every text that reads as a number (a GUID's, in
  // its braces): a NUMERIC affinity makes the other operand of a comparison
  // a number, which sorts before any text, where the text itself sorts
  // after it all the same: compared without the affinity it answers alike.
  bool AfterNumbers = false;
  // A number the cast keeps whatever the reading gives (an integer, a
  // real): the cast may stand anywhere, not only where a comparison reads
  // it.
  bool CastKeeps = false;
};

// Where a reading stands in its item.
enum TReadingPlaceKind {
  // Anywhere else: what a comparison above it would read is not sure.
  rpOther,
  // An argument of a call the engine makes an aggregate or a window (min or
  // max followed by FILTER or OVER), which no rewrite may take apart: the
  // item is left as given.
  rpUnsure,
  // An operand whose affinity and collation nothing reads: of arithmetic, a
  // concatenation, a unary minus, a function that compares nothing, a test
  // for NULL or a LIKE.
  rpNeutral,
  // An operand of a comparison that takes the reading's affinity and
  // collation: its left operand (its base in CASE), or its right one where
  // the left is a literal.
  rpCompared,
  // The operand of a CAST, which reads it with the column's collation but
  // gives the value the cast type's affinity.
  rpCastOperand,
  // An argument of min, max or nullif, which compare their arguments by the
  // first collation among them.
  rpCollatedArgument,
};

struct TReadingPlace {
  TReadingPlaceKind Kind = rpOther;
  // In a comparison, whether every other operand is a literal, and whether
  // one of them is a string that reads as a number.
  bool Literals = false;
  bool NumberText = false;
  // With Literals, the comparison's words, First up to Last (past its end).
  size_t First = 0, Last = 0;
  // Whether First and Last hold the comparison's words (a comparison with
  // literals, a CASE).
  bool Spanned = false;
  // The other operand of a comparison where it is a name alone (perhaps
  // qualified), its words OtherFirst up to OtherLast (past its end).
  size_t OtherFirst = 0, OtherLast = 0;
};

// Whether the engine reads S as a number where a numeric affinity applies:
// blanks around a decimal with an optional sign, fraction and exponent.
// Anything not sure counts as a number.
bool ReadsAsNumber(const std::string& S) {
  size_t I = 0, N = S.size();
  while (I < N && std::isspace(static_cast<unsigned char>(S[I]))) ++I;
  while (N > I && std::isspace(static_cast<unsigned char>(S[N - 1]))) --N;
  if (I == N) return false;
  const auto Digit = [&](size_t At) { return At < N && std::isdigit(static_cast<unsigned char>(S[At])); };
  if (S[I] == '+' || S[I] == '-') ++I;
  bool Digits = false;
  while (Digit(I)) ++I, Digits = true;
  if (I < N && S[I] == '.') ++I;
  while (Digit(I)) ++I, Digits = true;
  if (!Digits) {
    // inf, nan, hexadecimal: not the engine's numbers, but not worth the doubt.
    const char C = char(std::tolower(static_cast<unsigned char>(S[I < N ? I : N - 1])));
    return C == 'i' || C == 'n';
  }
  if (I < N && (S[I] == 'e' || S[I] == 'E')) {
    ++I;
    if (I < N && (S[I] == '+' || S[I] == '-')) ++I;
    if (!Digit(I)) return true;
    while (Digit(I)) ++I;
  }
  // A number's prefix (2020-01-02) is no number; a hexadecimal's is kept
  // for one.
  return I == N || S[I] == 'x' || S[I] == 'X';
}

// The engine's rule for the affinity a declared type gives.
char DeclaredAffinity(const std::string& Declared) {
  const std::string T = UpperCase(Declared);
  const auto Has = [&](const char* W) { return T.find(W) != std::string::npos; };
  if (Has("INT")) return 'I';
  if (Has("CHAR") || Has("CLOB") || Has("TEXT")) return 'T';
  if (Has("BLOB") || T.empty()) return 'B';
  if (Has("REAL") || Has("FLOA") || Has("DOUB")) return 'R';
  return 'N';
}
}  // namespace

// The rules a reading of column Field of D is compared by, taken from what
// the table declares to the engine (its type and collation), and the kind
// of value the reading gives for the column's type: a cast is chosen only
// where it leaves that value as it is (no NUMERIC cast of a date's text,
// which would make it a number; no cast of a blob).
static TReadingRules ReadingRules(TSQLite3API& A, TJetVirtualData& D, int32_t Field, const std::string& Schema,
                                  const std::string& Table) {
  TReadingRules R;
  TJetColumns* Display = D.Table ? D.Table->GetDisplayColumns() : nullptr;
  if (!Display || Field < 0 || Field >= Display->GetCount()) return R;
  const TJetColumn& C = *Display->Items[size_t(Field)];
  if (C.IsCalculated || size_t(Field) >= D.Fields.size()) return R;
  const char* Declared = nullptr;
  const char* Collation = nullptr;
  if (!IsEntryLinked(A.sqlite3_table_column_metadata) ||
      A.sqlite3_table_column_metadata(A.Handle, Schema.c_str(), Table.c_str(), D.Fields[size_t(Field)].Name.c_str(),
                                      &Declared, &Collation, nullptr, nullptr, nullptr) != SQLITE_OK ||
      !Declared)
    return R;
  const char Affinity = DeclaredAffinity(Declared);
  R.Affinity = Affinity;
  const bool Binary = !Collation || SameText(Collation, "BINARY");
  switch (C.TypeCode) {
    case jdtBoolean:
    case jdtByte:
    case jdtInteger:
    case jdtLong:
    case jdtBigInt:
      // An integer cast to INTEGER or NUMERIC stays the same integer.
      if (!Binary || (Affinity != 'I' && Affinity != 'N')) return R;
      R.Kind = rkNumber;
      R.CastAs = Affinity == 'I' ? "INTEGER" : "NUMERIC";
      R.CastKeeps = true;
      return R;
    case jdtNumeric:
      // A decimal reads as an integer, a real or (with more digits than a
      // real keeps) its text, which a NUMERIC comparison reads as a number
      // all the same: cast, a comparison reads it as the column's affinity
      // does, and never by its collation. Elsewhere the cast would change
      // the text it gives.
      if (Affinity != 'N') return R;
      R.Kind = rkNumber;
      R.CastAs = "NUMERIC";
      R.Collation = Binary ? std::string() : std::string(Collation);
      return R;
    case jdtSingle:
    case jdtDouble:
      // The engine holds no NaN: a value an insert gives is never one.
      if (!Binary || Affinity != 'R') return R;
      R.Kind = rkNumber;
      R.CastAs = "REAL";
      R.CastKeeps = true;
      return R;
    case jdtCurrency:
      // A real cast to NUMERIC may come back an integer (3.0 as 3); cast to
      // REAL it stays, and within a Currency's range a text compared with it
      // reads as the same number under either affinity.
      if (!Binary || (Affinity != 'R' && Affinity != 'N')) return R;
      R.Kind = rkNumber;
      R.CastAs = "REAL";
      R.CastKeeps = true;
      return R;
    case jdtText:
    case jdtMemo:
    case jdtGuid:
    case jdtDateTime:
    case jdtDateTimeExt:
      // A text cast to TEXT stays; a date's or a GUID's text under NUMERIC
      // is compared without the cast (see ReturningKeyStatement).
      if (Affinity != 'T' && Affinity != 'N' && Affinity != 'B') return R;
      R.Kind = rkText;
      R.CastAs = Affinity == 'T' ? "TEXT" : nullptr;
      R.AfterNumbers = C.TypeCode == jdtGuid;
      R.Collation = Binary ? std::string() : std::string(Collation);
      // A NUMERIC column whose text is compared by bytes has no rule a
      // reading could carry without the cast.
      if (Affinity == 'N' && R.Collation.empty()) R.Kind = rkUnsure;
      return R;
    default: return R;
  }
}

std::string TJetVirtualConnection::ReturningKeyStatement(const std::string& Text) {
  if (Text == LastNotReturningKey_) return std::string();
  TRememberUnread Remember{LastNotReturningKey_, Text};
  static const char Keyword[] = "RETURNING";
  if (std::search(Text.begin(), Text.end(), Keyword, Keyword + 9, [](char X, char Y) {
        return std::toupper(static_cast<unsigned char>(X)) == Y;
      }) == Text.end())
    return std::string();
  struct TWord {
    std::string Text;
    size_t Start = 0, End = 0;
    bool Quoted = false;
    // A string literal, and its text.
    bool Literal = false;
    std::string LiteralText;
  };
  std::vector<TWord> Words;
  {
    TSqlWords W(Text.data(), Text.size());
    std::string T;
    while (W.Next(T))
      Words.push_back({T, W.Start(), W.End(), W.Quoted(), W.Literal(), W.Literal() ? W.LiteralText() : std::string()});
  }
  auto Is = [&](size_t K, const char* S) {
    return K < Words.size() && !Words[K].Quoted && SameText(Words[K].Text, S);
  };
  // [WITH ...] INSERT [OR ...] INTO [schema.]table [AS alias] ... RETURNING
  // list: the insert's words begin at its verb.
  const TStatementVerb Verb = FindStatementVerb(Text.data(), Text.data() + Text.size());
  size_t At = 0;
  while (At < Words.size() && Words[At].Start < Verb.Offset) ++At;
  if (Is(At, "INSERT")) At += Is(At + 1, "OR") ? 3 : 1;
  else if (Is(At, "REPLACE")) At += 1;
  else return std::string();
  if (!Is(At, "INTO") || At + 1 >= Words.size()) return std::string();
  std::string Name = Words[++At].Text, Alias;
  if (Is(++At, ".") && At + 1 < Words.size()) {
    // Only a table of the file itself, named in its own schema or in main.
    if (!SameText(Name, "main") && !SameText(Name, UnquotedName(MainSchema))) return std::string();
    Name = Words[At + 1].Text;
    At += 2;
  }
  if (Is(At, "AS") && At + 1 < Words.size()) Alias = Words[At + 1].Text;
  auto* D = dynamic_cast<TJetVirtualData*>(FindVirtualData(MainSchema, Name));
  if (!D || !D->Table) return std::string();
  size_t Returning = 0, End = Words.size();
  int32_t Depth = 0;
  for (size_t K = At; K < Words.size(); ++K) {
    if (Words[K].Quoted) continue;
    if (Words[K].Text == "(") ++Depth;
    if (Words[K].Text == ")") --Depth;
    if (Depth != 0) continue;
    if (SameText(Words[K].Text, "RETURNING")) Returning = K + 1;
    if (Words[K].Text == ";" && Returning) End = K;
  }
  if (!Returning || Returning >= End) return std::string();
  // The list's items as ranges of words.
  std::vector<std::pair<size_t, size_t>> Items;
  Depth = 0;
  size_t First = Returning;
  for (size_t K = Returning; K <= End; ++K) {
    if (K < End && !Words[K].Quoted) {
      if (Words[K].Text == "(") ++Depth;
      if (Words[K].Text == ")") --Depth;
    }
    if (K == End || (Depth == 0 && !Words[K].Quoted && Words[K].Text == ",")) {
      if (K == First) return std::string();
      Items.emplace_back(First, K);
      First = K + 1;
    }
  }
  // The names the engine gives the result columns: a rewritten item keeps
  // its own.
  TSQLite3API& A = *GetAPI();
  std::vector<std::string> Names;
  {
    sqlite3_stmt* S = nullptr;
    if (A.sqlite3_prepare_v2(A.Handle, Text.c_str(), int(Text.size()), &S, nullptr) == SQLITE_OK && S)
      for (int I = 0; I < A.sqlite3_column_count(S); ++I) {
        const char* N = A.sqlite3_column_name(S, I);
        Names.push_back(N ? N : "");
      }
    if (S) A.sqlite3_finalize(S);
  }
  auto IsStar = [&](size_t B, size_t E) {
    return Is(E - 1, "*") && (E - B == 1 || (E - B == 3 && Is(B + 1, ".")));
  };
  size_t Stars = 0;
  for (const auto& [B, E] : Items) Stars += IsStar(B, E) ? 1 : 0;
  // Every * of the list gives the table's columns, as many each.
  if (Names.size() + Stars < Items.size() || (Stars && (Names.size() + Stars - Items.size()) % Stars))
    return std::string();
  const size_t StarWidth = Stars ? (Names.size() + Stars - Items.size()) / Stars : 0;
  auto IsKeyColumn = [&](const std::string& W) {
    if (D->Table->AutoNumberColumns)
      for (TJetColumn* C : D->Table->AutoNumberColumns->Items)
        if (SameText(C->Name, W)) return C;
    return static_cast<TJetColumn*>(nullptr);
  };
  auto IsColumnReference = [&](size_t B, size_t E) {
    return (E - B == 1 && !Is(B, "*")) || (E - B == 3 && Is(B + 1, ".") && !Is(B + 2, "*"));
  };
  struct TEdit {
    size_t At, Length;
    std::string Text;
    // The word of the reading the edit makes.
    size_t Word = static_cast<size_t>(-1);
  };
  std::vector<TEdit> Edits;
  bool ReadsKey = false, ReadsStored = false;
  // Where the reading of words From..K (a column, perhaps qualified) stands
  // in the item of words B..E. The engine reads a comparison by the
  // precedence of its operators: a reading between the item's start (or an
  // opening parenthesis, a comma, AND, OR, WHEN, THEN, ELSE) and a
  // comparison operator is that comparison's left operand; one right after
  // a comparison operator whose left operand is a literal, and before the
  // item's end (or a closing parenthesis, a comma, AND, OR, THEN, ELSE,
  // END, WHEN), its right operand.
  const auto Adjacent = [&](size_t K) { return K + 1 < Words.size() && Words[K].End == Words[K + 1].Start; };
  // Of the item at hand, made once for it so that placing each reading
  // costs no pass over the item (an item may hold many thousands): whether
  // it holds a BETWEEN; for each word the parenthesis it stands in (None
  // outside all); for each opening parenthesis its closing one, for each
  // CASE its END (None where the item lacks it), for each word the CASE it
  // stands in (None outside all; a CASE's own CASE and END words stand in
  // the one around it).
  constexpr size_t None = static_cast<size_t>(-1);
  bool ItemHasBetween = false;
  size_t MappedFirst = 0, MappedEnd = 0;
  std::vector<size_t> Within, Closing, CaseEnd, InCase;
  // For each word of the item, whether it stands where a FROM clause names
  // a table: right after FROM (not IS [NOT] DISTINCT FROM, an operator),
  // JOIN, a comma of the clause, or a parenthesis opened there that holds
  // no subquery (a join in parentheses, a table in them), and the name
  // after schema. there. Such a name is a table's, whatever column it
  // shares its name with.
  std::vector<bool> TablePlace;
  const auto MapTablePlaces = [&](size_t B, size_t E) {
    TablePlace.assign(E - B, false);
    // For each open parenthesis (and the item itself, first), whether its
    // words are at present a FROM clause's.
    std::vector<bool> InFrom{false};
    for (size_t I = B; I < E; ++I) {
      if (Is(I, "(")) {
        const bool Place = TablePlace[I - B] && !Is(I + 1, "SELECT") && !Is(I + 1, "WITH") && !Is(I + 1, "VALUES");
        InFrom.push_back(Place);
        if (Place && I + 1 < E) TablePlace[I + 1 - B] = true;
        continue;
      }
      if (Is(I, ")")) {
        if (InFrom.size() > 1) InFrom.pop_back();
        continue;
      }
      if (Is(I, "FROM") && !(I > B && Is(I - 1, "DISTINCT"))) InFrom.back() = true;
      else
        for (const char* W : {"SELECT", "VALUES", "WHERE", "GROUP", "HAVING", "ORDER", "WINDOW", "LIMIT", "UNION",
                              "EXCEPT", "INTERSECT"})
          if (Is(I, W)) InFrom.back() = false;
      const bool Opens = (Is(I, "FROM") && !(I > B && Is(I - 1, "DISTINCT"))) || Is(I, "JOIN") ||
                         (Is(I, ",") && InFrom.back());
      if (Opens && I + 1 < E) TablePlace[I + 1 - B] = true;
      // schema.table
      if (TablePlace[I - B] && Is(I + 1, ".") && I + 2 < E) TablePlace[I + 2 - B] = true;
    }
  };
  const auto MapItem = [&](size_t B, size_t E) {
    MapTablePlaces(B, E);
    ItemHasBetween = false;
    MappedFirst = B;
    MappedEnd = E;
    Within.assign(E - B, None);
    Closing.assign(E - B, None);
    CaseEnd.assign(E - B, None);
    InCase.assign(E - B, None);
    std::vector<size_t> Open, Cases;
    for (size_t I = B; I < E; ++I) {
      ItemHasBetween = ItemHasBetween || Is(I, "BETWEEN");
      Within[I - B] = Open.empty() ? None : Open.back();
      if (Is(I, "(")) Open.push_back(I);
      else if (Is(I, ")") && !Open.empty()) Closing[Open.back() - B] = I, Open.pop_back();
      if (Is(I, "END") && !Cases.empty()) CaseEnd[Cases.back() - B] = I, Cases.pop_back();
      InCase[I - B] = Cases.empty() ? None : Cases.back();
      if (Is(I, "CASE")) Cases.push_back(I);
    }
  };
  // Whether the value of the words First up to Last (past its end) reaches
  // the item's value and nothing compares it on the way: it is the item,
  // in parentheses or not, or a result (THEN, ELSE) of a CASE that does,
  // or a condition (WHEN) of a CASE without a base that does. A collation
  // given to it explicitly is then given on to nothing that compares, so it
  // needs no subquery of its own to end in. The climb goes out one CASE a
  // step; one nested deeper than the engine parses is not followed.
  const auto ReachesOnlyItem = [&](size_t First, size_t Last) {
    const size_t B = MappedFirst, E = MappedEnd;
    for (int32_t Steps = 0; Steps < 256 && First >= B && Last <= E && First < Last; ++Steps) {
      // Parentheses that only group.
      while (First > B && Last < E && Is(First - 1, "(") && Closing[First - 1 - B] == Last &&
             (First - 1 == B || Is(First - 2, "(") || Is(First - 2, "THEN") || Is(First - 2, "ELSE") ||
              Is(First - 2, "WHEN")))
        --First, ++Last;
      if (First == B && Last == E) return true;
      if (First <= B || Last >= E) return false;
      const size_t Case = InCase[First - 1 - B];
      if (Case == None || CaseEnd[Case - B] == None || CaseEnd[Case - B] < Last) return false;
      const bool Result = (Is(First - 1, "THEN") || Is(First - 1, "ELSE")) &&
                          (Is(Last, "WHEN") || Is(Last, "ELSE") || Is(Last, "END"));
      const bool Condition = Is(First - 1, "WHEN") && Is(Last, "THEN") && Is(Case + 1, "WHEN");
      if (!Result && !Condition) return false;
      First = Case;
      Last = CaseEnd[Case - B] + 1;
    }
    return false;
  };
  const auto PlaceOfReading = [&](size_t B, size_t E, size_t From, size_t K) {
    TReadingPlace P;
    // Parentheses around a reading change nothing of how it is read.
    while (From > B && Is(From - 1, "(") && Is(K + 1, ")") &&
           (From - 1 == B || Is(From - 2, "(") || Is(From - 2, ",") || Words[From - 2].Literal ||
            (!Words[From - 2].Quoted && !Words[From - 2].Text.empty() &&
             std::ispunct(static_cast<unsigned char>(Words[From - 2].Text[0])) && !Is(From - 2, ")")) ||
            Is(From - 2, "AND") || Is(From - 2, "OR") || Is(From - 2, "NOT") || Is(From - 2, "WHEN") ||
            Is(From - 2, "THEN") || Is(From - 2, "ELSE") || Is(From - 2, "IS") || Is(From - 2, "BETWEEN") ||
            Is(From - 2, "CASE"))) {
      --From;
      ++K;
    }
    // A CASE's result: the CASE has neither affinity nor collation.
    if (From > B && (Is(From - 1, "THEN") || Is(From - 1, "ELSE")) &&
        (Is(K + 1, "WHEN") || Is(K + 1, "ELSE") || Is(K + 1, "END"))) {
      P.Kind = rpNeutral;
      return P;
    }
    const bool Between = ItemHasBetween;
    const auto Opening = [&](size_t I) {  // I: the word before an operand
      // AND ends BETWEEN's lower bound, not a condition.
      return Is(I, "(") || Is(I, ",") || Is(I, "OR") || Is(I, "WHEN") || Is(I, "THEN") || Is(I, "ELSE") ||
             (Is(I, "AND") && !Between);
    };
    const auto StartsOperand = [&](size_t At) {
      if (At <= B) return true;
      if (Opening(At - 1)) return true;
      return Is(At - 1, "NOT") && (At - 1 <= B || Opening(At - 2));
    };
    const auto IsName = [&](size_t At) {
      if (At < B || At >= E || Words[At].Literal || Words[At].Text.empty()) return false;
      const std::string& W = Words[At].Text;
      return Words[At].Quoted ||
             ((std::isalpha(static_cast<unsigned char>(W[0])) || W[0] == '_') && !IsEngineKeyword(W));
    };
    const auto Closes = [&](size_t At) {
      return At >= E || Is(At, ")") || Is(At, ",") || Is(At, "AND") || Is(At, "OR") || Is(At, "THEN") ||
             Is(At, "ELSE") || Is(At, "END") || Is(At, "WHEN");
    };
    const auto Digits = [&](size_t At) {
      return At < E && !Words[At].Quoted && !Words[At].Literal && !Words[At].Text.empty() &&
             std::isdigit(static_cast<unsigned char>(Words[At].Text[0]));
    };
    // The end of a literal at At (a string, NULL, a number, signed or not),
    // or 0; NumberText is set for a string that reads as a number.
    const auto LiteralEnd = [&](size_t At) -> size_t {
      if (At >= E) return 0;
      if (Words[At].Literal) {
        // x'..' is a blob.
        if (At > B && Adjacent(At - 1) && !Words[At - 1].Quoted && SameText(Words[At - 1].Text, "x")) return 0;
        P.NumberText = P.NumberText || ReadsAsNumber(Words[At].LiteralText);
        return At + 1;
      }
      if (Is(At, "NULL")) return At + 1;
      if ((Is(At, "-") || Is(At, "+")) && Digits(At + 1)) ++At;
      if (!Digits(At)) return 0;
      if (Is(At + 1, ".") && Adjacent(At) && Digits(At + 2) && Adjacent(At + 1)) return At + 3;
      return At + 1;
    };
    // The words of a comparison operator at At (=, ==, !=, <>, <, <=, >, >=,
    // IS, IS NOT, IN, NOT IN, BETWEEN, NOT BETWEEN), 0 for none; Kind: 'c'
    // a comparison, 'i' IN, 'b' BETWEEN.
    const auto Operator = [&](size_t At, char& Kind) -> size_t {
      Kind = 'c';
      if (At >= E) return 0;
      if (Is(At, "=")) return Adjacent(At) && Is(At + 1, "=") ? 2 : 1;
      if (Is(At, "!")) return Adjacent(At) && Is(At + 1, "=") ? 2 : 0;
      if (Is(At, "<")) return Adjacent(At) && Is(At + 1, "<") ? 0 : Adjacent(At) && (Is(At + 1, "=") || Is(At + 1, ">")) ? 2 : 1;
      if (Is(At, ">")) return Adjacent(At) && Is(At + 1, ">") ? 0 : Adjacent(At) && Is(At + 1, "=") ? 2 : 1;
      if (Is(At, "IS")) return Is(At + 1, "DISTINCT") || (Is(At + 1, "NOT") && Is(At + 2, "DISTINCT")) ? 0
                               : Is(At + 1, "NOT") ? 2 : 1;
      const size_t Not = Is(At, "NOT") ? 1 : 0;
      Kind = Is(At + Not, "IN") ? 'i' : Is(At + Not, "BETWEEN") ? 'b' : 0;
      return Kind ? Not + 1 : 0;
    };
    char Kind = 0;
    if (const size_t Length = StartsOperand(From) ? Operator(K + 1, Kind) : 0) {
      P.Kind = rpCompared;
      P.First = From;
      size_t At = K + 1 + Length;
      if (Kind == 'c') {
        const size_t L = LiteralEnd(At);
        P.Literals = L && Closes(L);
        P.Last = L;
        for (size_t End = At + 1; !P.Literals && End <= At + 5 && IsName(End - 1); End += 2) {
          if (Closes(End)) {
            P.OtherFirst = At;
            P.OtherLast = End;
            break;
          }
          if (!Is(End, ".")) break;
        }
      } else if (Kind == 'b') {
        const size_t Low = LiteralEnd(At);
        const size_t High = Low && Is(Low, "AND") ? LiteralEnd(Low + 1) : 0;
        P.Literals = High && Closes(High);
        P.Last = High;
      } else if (Is(At, "(")) {
        size_t L = LiteralEnd(At + 1);
        while (L && Is(L, ",")) L = LiteralEnd(L + 1);
        P.Literals = L && Is(L, ")") && Closes(L + 1);
        P.Last = L + 1;
      }
      return P;
    }
    // The right operand of a comparison whose left is a literal.
    if (From > B && Closes(K + 1)) {
      const size_t Last = From - 1;
      size_t Op = Last;
      bool Comparison = true;
      if (Is(Last, "=")) {
        if (Last > B && Adjacent(Last - 1) && (Is(Last - 1, "=") || Is(Last - 1, "<") || Is(Last - 1, ">") ||
                                               Is(Last - 1, "!")))
          Op = Last - 1;
      } else if (Is(Last, ">")) {
        if (Last > B && Adjacent(Last - 1) && Is(Last - 1, ">")) Comparison = false;
        else if (Last > B && Adjacent(Last - 1) && Is(Last - 1, "<")) Op = Last - 1;
      } else if (Is(Last, "<")) {
        Comparison = !(Last > B && Adjacent(Last - 1) && Is(Last - 1, "<"));
      } else if (Is(Last, "NOT")) {
        Comparison = Last > B && Is(Last - 1, "IS");
        Op = Last - 1;
      } else {
        Comparison = Is(Last, "IS");
      }
      if (Comparison && Op > B) {
        // The literal that ends just before the operator.
        for (size_t L = Op - 1, Tries = 0; Tries < 4 && L >= B; --L, ++Tries) {
          if (LiteralEnd(L) == Op && StartsOperand(L)) {
            P.Kind = rpCompared;
            P.Literals = true;
            P.First = L;
            P.Last = K + 1;
            return P;
          }
          if (L == B) break;
        }
        P.NumberText = false;
        // A name alone.
        for (size_t First = Op - 1, Names = 0; Names < 3 && IsName(First); First -= 2, ++Names) {
          if (StartsOperand(First)) {
            P.Kind = rpCompared;
            P.OtherFirst = First;
            P.OtherLast = Op;
            return P;
          }
          if (First < B + 2 || !Is(First - 1, ".")) break;
        }
      }
    }
    if (From > B + 1 && Is(From - 1, "(") && Is(From - 2, "CAST") && Is(K + 1, "AS")) {
      P.Kind = rpCastOperand;
      return P;
    }
    // The base of a CASE, compared with each WHEN: the CASE's words run to
    // its END.
    if (From > B && Is(From - 1, "CASE") && Is(K + 1, "WHEN")) {
      const size_t End = CaseEnd[From - 1 - B];
      if (End != None && End > K && End < E) {
        P.Kind = rpCompared;
        P.First = From - 1;
        P.Last = End + 1;
        P.Spanned = true;
      }
      return P;
    }
    // Arithmetic, a concatenation, bits, shifts: an operator binding closer
    // than any comparison takes the reading as its operand. A + after an
    // operand adds; one anywhere else keeps the column's collation.
    const auto Binds = [&](size_t At, bool After) {
      if (At < B || At >= E || Words[At].Quoted || Words[At].Literal) return false;
      const std::string& W = Words[At].Text;
      if (W == "|" || W == "*" || W == "/" || W == "%" || W == "&" || W == "-") return true;
      if (W == "~") return !After;
      if (W == "<" || W == ">")
        return After ? Adjacent(At) && Is(At + 1, W.c_str()) : At > B && Adjacent(At - 1) && Is(At - 1, W.c_str());
      if (W != "+") return false;
      if (After) return true;
      if (At <= B) return false;
      const TWord& Before = Words[At - 1];
      return Before.Quoted || Before.Literal || Before.Text == ")" ||
             (!Before.Text.empty() && (std::isdigit(static_cast<unsigned char>(Before.Text[0])) ||
                                       ((std::isalpha(static_cast<unsigned char>(Before.Text[0])) ||
                                         Before.Text[0] == '_') &&
                                        !IsEngineKeyword(Before.Text))));
    };
    if (Binds(K + 1, true) || (From > B && Binds(From - 1, false))) P.Kind = rpNeutral;
    // A test for NULL, a LIKE or GLOB: neither compares by a collation.
    else if (StartsOperand(From) && (Is(K + 1, "ISNULL") || Is(K + 1, "NOTNULL") || Is(K + 1, "LIKE") ||
                                     Is(K + 1, "GLOB") ||
                                     (Is(K + 1, "NOT") && (Is(K + 2, "NULL") || Is(K + 2, "LIKE") || Is(K + 2, "GLOB")))))
      P.Kind = rpNeutral;
    // An argument of a function that compares nothing (min, max and nullif
    // compare by their arguments' collation; likely and its kin hand the
    // argument on).
    else if (From > B && (Is(From - 1, "(") || Is(From - 1, ",")) && (Is(K + 1, ")") || Is(K + 1, ","))) {
      const size_t Open = Is(From - 1, "(") ? From - 1 : Within[From - 1 - B];
      if (Open != None && Open > B && Is(Open, "(")) {
        const TWord& F = Words[Open - 1];
        const bool Name = !F.Quoted && !F.Literal && !F.Text.empty() &&
                          (std::isalpha(static_cast<unsigned char>(F.Text[0])) || F.Text[0] == '_') &&
                          (!IsEngineKeyword(F.Text) || SameText(F.Text, "REPLACE") || SameText(F.Text, "LIKE") ||
                           SameText(F.Text, "GLOB"));
        bool Collates = false, Transparent = false;
        for (const char* N : {"min", "max", "nullif"}) Collates = Collates || SameText(F.Text, N);
        for (const char* N : {"likely", "unlikely", "likelihood"}) Transparent = Transparent || SameText(F.Text, N);
        if (Name && Collates) {
          P.Kind = rpCollatedArgument;
          // The call's words, to its closing parenthesis.
          const size_t Close = Closing[Open - B];
          if (Close != None && (Is(Close + 1, "OVER") || Is(Close + 1, "FILTER"))) {
            P.Kind = rpUnsure;
          } else if (Close != None) {
            P.First = Open - 1;
            P.Last = Close + 1;
            P.Spanned = true;
          }
        }
        else if (Name && !Transparent) P.Kind = rpNeutral;
      }
    }
    return P;
  };
  // The name of the N-th column of the row an item's readings are read from:
  // its stem occurs nowhere in the statement (in any case), so no name the
  // item holds, quoted or not, can meet one of them. Where the text holds
  // the plain stem, it is numbered too: the least number no stem in the
  // text carries, found in one pass over it, so the names stay short
  // whatever the text holds.
  std::string RowColumnStem = "ax_read_";
  {
    std::string Lower(Text);
    for (char& X : Lower) X = char(std::tolower(static_cast<unsigned char>(X)));
    std::vector<size_t> Taken;
    bool Held = false;
    for (size_t At = Lower.find(RowColumnStem); At != std::string::npos; At = Lower.find(RowColumnStem, At + 1)) {
      Held = true;
      size_t End = At + RowColumnStem.size(), Digits = 0;
      while (End + Digits < Lower.size() && std::isdigit(static_cast<unsigned char>(Lower[End + Digits]))) ++Digits;
      // Only a number written as the stem writes it (no leading zero, few
      // digits) can be the one chosen.
      if (Digits == 0 || Digits > 9 || (Digits > 1 && Lower[End] == '0') || End + Digits >= Lower.size() ||
          Lower[End + Digits] != '_')
        continue;
      Taken.push_back(size_t(std::stoul(Lower.substr(End, Digits))));
    }
    if (Held) {
      std::sort(Taken.begin(), Taken.end());
      size_t Free = 0;
      for (size_t T : Taken)
        if (T == Free) ++Free;
        else if (T > Free) break;
      RowColumnStem += std::to_string(Free) + "_";
    }
  }
  const auto RowColumnName = [&](size_t N) { return "\"" + RowColumnStem + std::to_string(N) + "\""; };
  // Of the readings of the key in item B..E (KeyReadings, their words From
  // up to K), those among Candidates (words in a subquery that reads other
  // sources) that a source of the subquery names: the engine is asked, with
  // the subquery read over a row of the table's other columns and no key,
  // each other reading of the key made NULL. A name that still prepares is
  // no reading of the new row. A name the probe keeps is written as only an
  // identifier can be (`name`): the engine takes a double-quoted name no
  // source has for a string, which would pass for another source's column.
  // Names are told by halves (a set that prepares is all of other sources),
  // each probe holding only the outermost subqueries of the names it keeps.
  const auto OtherSourcesKeyNames = [&](size_t B, size_t E, const std::vector<std::pair<size_t, size_t>>& KeyReadings,
                                        const std::vector<size_t>& Candidates) {
    std::string Row;
    for (const auto& F : D->Fields) {
      if (IsKeyColumn(F.Name)) continue;
      Row += (Row.empty() ? "" : ", ") + std::string("NULL AS ") + AnsiQuotedStr(F.Name, '"');
    }
    if (Row.empty()) Row = "NULL";
    const std::string Source = " FROM (SELECT " + Row + ") AS " + AnsiQuotedStr(Alias.empty() ? Name : Alias, '"');
    // The words (first, past the last) of the outermost subquery holding
    // word K: what its names resolve against is all inside it but the new
    // row. The whole item where its parentheses do not close.
    const auto OutermostSubquery = [&](size_t K) -> std::pair<size_t, size_t> {
      size_t Outer = None;
      for (size_t Open = Within[K - B]; Open != None && Open >= B && Open < E; Open = Within[Open - B])
        if (Is(Open + 1, "SELECT") || Is(Open + 1, "WITH") || Is(Open + 1, "VALUES")) Outer = Open;
      if (Outer == None || Closing[Outer - B] == None) return {B, E};
      return {Outer, Closing[Outer - B] + 1};
    };
    std::vector<std::pair<size_t, size_t>> Spans;
    for (size_t K : Candidates) Spans.push_back(OutermostSubquery(K));
    // Parentheses (opening word, closing word) that only take part in a
    // value: an operand of arithmetic, a concatenation or bits, neither a
    // call's arguments nor a row of values nor a source. Nothing outside
    // them sees a name they define, so where they hold no name a probe keeps
    // they resolve nothing the probe asks and it reads them as (NULL): a
    // probe's work is that of the names it keeps and the scopes around
    // them, not of every subquery beside them.
    const auto Operates = [&](size_t K) {
      if (K < B || K >= E || Words[K].Quoted || Words[K].Literal) return false;
      const std::string& W = Words[K].Text;
      return W == "|" || W == "+" || W == "-" || W == "*" || W == "/" || W == "%" || W == "&" || W == "~";
    };
    // A value holding an aggregate's call, or within one's arguments, is
    // kept whole: dropped, it could take away a subquery's only aggregate,
    // or the aggregate's only column of an inner source (the aggregate then
    // the outer query's). The engine's aggregates, and any call with OVER or
    // FILTER; another (one a caller adds) is caught when its probe is
    // refused (see Prepares).
    const auto AggregateCall = [&](size_t Open) {
      if (Open <= B || Words[Open - 1].Quoted || Words[Open - 1].Literal) return false;
      for (const char* W : {"COUNT", "SUM", "AVG", "MIN", "MAX", "TOTAL", "GROUP_CONCAT", "STRING_AGG",
                            "JSON_GROUP_ARRAY", "JSON_GROUP_OBJECT"})
        if (SameText(Words[Open - 1].Text, W)) return true;
      const size_t Close = Closing[Open - B];
      return Close != None && (Is(Close + 1, "OVER") || Is(Close + 1, "FILTER"));
    };
    // Calls opened before each word, and the depth of aggregate arguments
    // each word stands in.
    std::vector<size_t> CallsBefore(E - B + 1, 0), InAggregate(E - B, 0);
    {
      std::vector<int32_t> Change(E - B + 1, 0);
      for (size_t K = B; K < E; ++K) {
        const bool Call = Is(K, "(") && AggregateCall(K);
        CallsBefore[K - B + 1] = CallsBefore[K - B] + (Call ? 1 : 0);
        if (Call && Closing[K - B] != None) ++Change[K - B + 1], --Change[Closing[K - B] - B];
      }
      int32_t Depth = 0;
      for (size_t K = B; K < E; ++K) InAggregate[K - B] = size_t(Depth += Change[K - B]);
    }
    std::vector<std::pair<size_t, size_t>> ValueGroups;
    for (size_t K = B; K < E; ++K) {
      if (!Is(K, "(") || Closing[K - B] == None) continue;
      const size_t Close = Closing[K - B];
      if (InAggregate[K - B] > 0 || CallsBefore[Close - B] > CallsBefore[K - B + 1]) continue;
      const bool AfterOperator = K > B && Operates(K - 1);
      // A word before the parenthesis that is a name or a keyword makes it
      // a call's or a clause's, whatever follows.
      const bool AfterPunctuation =
          K == B || (!Words[K - 1].Quoted && !Words[K - 1].Literal && !Words[K - 1].Text.empty() &&
                     std::ispunct(static_cast<unsigned char>(Words[K - 1].Text[0])) && !Is(K - 1, ")") &&
                     Words[K - 1].Text[0] != '_');
      if (AfterOperator || (AfterPunctuation && Close + 1 < E && Operates(Close + 1) && !Is(Close + 1, "~")))
        ValueGroups.emplace_back(K, Close);
    }
    // The engine's text of a probe keeping candidates First up to Last:
    // their spans apart, each once, in the order of the text (a span within
    // another, the whole item, takes the other's place); the other readings
    // of the key in them made NULL, and the value groups holding no kept
    // name read as (NULL), a run of them joined by || as one. Its work is
    // that of the spans it holds, not of every candidate.
    // Dropping a value may change more than the names it holds (an
    // aggregate the engine knows by a name of its caller's): once a probe so
    // refused is taken as given, value groups are kept whole for the rest
    // of the item.
    bool DropValues = !ValueGroups.empty();
    const auto ProbeText = [&](size_t First, size_t Last) {
      const auto Kept = [&](size_t K) {
        return std::binary_search(Candidates.begin() + First, Candidates.begin() + Last, K);
      };
      const auto HoldsKept = [&](size_t Open, size_t Close) {
        const auto K = std::upper_bound(Candidates.begin() + First, Candidates.begin() + Last, Open);
        return K != Candidates.begin() + Last && *K < Close;
      };
      std::vector<std::pair<size_t, size_t>> Held(Spans.begin() + First, Spans.begin() + Last);
      std::sort(Held.begin(), Held.end());
      std::vector<std::pair<size_t, size_t>> Apart;
      for (const auto& S : Held)
        if (Apart.empty() || S.first >= Apart.back().second) Apart.push_back(S);
        else Apart.back().second = std::max(Apart.back().second, S.second);
      std::string P = "SELECT ";
      for (const auto& [Start, End] : Apart) {
        if (&Start != &Apart.front().first) P += ", ";
        size_t Done = Words[Start].Start;
        // The readings are in the order of the text: those in the span
        // begin at the first that ends in it.
        auto R = std::lower_bound(KeyReadings.begin(), KeyReadings.end(), Start,
                                  [](const std::pair<size_t, size_t>& X, size_t W) { return X.second < W; });
        auto G = std::upper_bound(ValueGroups.begin(), ValueGroups.end(), std::make_pair(Start, None));
        // The closing word of the last group read as (NULL).
        size_t Dropped = None;
        for (;;) {
          while (R != KeyReadings.end() && R->second < End && R->first < Start) ++R;
          const bool Reading = R != KeyReadings.end() && R->second < End;
          const bool Group = DropValues && G != ValueGroups.end() && G->second < End;
          if (!Reading && !Group) break;
          if (Group && (!Reading || G->first < R->first)) {
            const auto [Open, Close] = *G;
            if (HoldsKept(Open, Close)) {
              ++G;
              continue;
            }
            // || binds closer than any other operator: a run of operands it
            // joins is one operand.
            if (Dropped == None || Open != Dropped + 3 || !Is(Dropped + 1, "|") || !Is(Dropped + 2, "|") ||
                !Adjacent(Dropped + 1)) {
              P.append(Text, Done, Words[Open].Start - Done);
              P += "(NULL)";
            }
            Done = Words[Close].End;
            Dropped = Close;
            while (R != KeyReadings.end() && R->second < Close) ++R;
            G = std::upper_bound(G, ValueGroups.end(), std::make_pair(Close, None));
            continue;
          }
          const auto& [From, K] = *R;
          const bool Keep = Kept(K);
          P.append(Text, Done, (Keep ? Words[K].Start : Words[From].Start) - Done);
          P += Keep ? AnsiQuotedStr(Words[K].Text, '`') : std::string("NULL");
          Done = Words[K].End;
          ++R;
        }
        P.append(Text, Done, Words[End - 1].End - Done);
      }
      return P + Source;
    };
    // Names are halved down to single ones; each level of the halving
    // prepares each span about once where the names' subqueries lie apart,
    // but names sharing one subquery prepare it once per probe. The text
    // prepared is bounded by a multiple of the item's and a fixed sum
    // besides; past it the statement is refused: reading a name no probe
    // told as the new row's (or another source's) could give a wrong value.
    const size_t ItemBytes = Words[E - 1].End - Words[B].Start;
    const size_t MostPrepared = 64 * (ItemBytes + Source.size()) + (size_t(16) << 20);
    size_t Prepared = 0;
    const auto Prepare = [&](size_t First, size_t Last) {
      const std::string P = ProbeText(First, Last);
      Prepared += P.size();
      if (Prepared > MostPrepared) {
        // A text refused is read again when run again, never run as given.
        Remember.Read = true;
        throw Exception("RETURNING item too complex: too many names of column " + Words[Candidates[First]].Text +
                        " in subqueries to resolve");
      }
      sqlite3_stmt* S = nullptr;
      const int Done = A.sqlite3_prepare_v2(A.Handle, P.c_str(), int(P.size()), &S, nullptr);
      if (S) A.sqlite3_finalize(S);
      return Done;
    };
    // Only a name the engine cannot resolve refuses a probe for the names
    // it keeps: a probe with values dropped refused otherwise is asked again
    // with them whole, and that answer holds.
    const auto Unresolved = [&] { return EngineMessage(A).rfind("no such column", 0) == 0; };
    const auto Prepares = [&](size_t First, size_t Last) {
      if (!DropValues) return Prepare(First, Last) == SQLITE_OK;
      if (Prepare(First, Last) == SQLITE_OK) return true;
      if (Unresolved()) return false;
      DropValues = false;
      const bool Whole = Prepare(First, Last) == SQLITE_OK;
      // Where the probe whole is refused the same way, dropping changed
      // nothing the engine checks: values are dropped again.
      DropValues = !Whole && !Unresolved();
      return Whole;
    };
    // Candidates are in the order of the text: each half is sorted too.
    std::vector<size_t> Found;
    std::vector<std::pair<size_t, size_t>> Pending{{0, Candidates.size()}};
    while (!Pending.empty()) {
      const auto [First, Last] = Pending.back();
      Pending.pop_back();
      if (Prepares(First, Last)) {
        Found.insert(Found.end(), Candidates.begin() + First, Candidates.begin() + Last);
      } else if (Last - First > 1) {
        const size_t Middle = First + (Last - First) / 2;
        Pending.emplace_back(Middle, Last);
        Pending.emplace_back(First, Middle);
      }
    }
    std::sort(Found.begin(), Found.end());
    return Found;
  };
  // The result columns a plain reference gives (the record set puts the
  // stored value there, typed as its column).
  const std::vector<bool> Plain = ReturnedPlainColumns(Text, Names.size());
  size_t Column = 0;
  for (const auto& [B, ItemEnd] : Items) {
    if (IsStar(B, ItemEnd)) {
      Column += StarWidth;
      continue;
    }
    const std::string Own = Column < Names.size() ? Names[Column] : std::string();
    const bool PlainColumn = Column < Plain.size() && Plain[Column];
    ++Column;
    if (IsColumnReference(B, ItemEnd) || PlainColumn) continue;
    // An item named otherwise than by its own text ends with its alias. The
    // engine names an item by its text up to the next word, comments
    // included, blanks at its ends left out.
    size_t E = ItemEnd;
    size_t TextEnd = ItemEnd < Words.size() ? Words[ItemEnd].Start : Text.size();
    while (TextEnd > Words[B].Start && std::isspace(static_cast<unsigned char>(Text[TextEnd - 1]))) --TextEnd;
    const bool Named = Own != Text.substr(Words[B].Start, TextEnd - Words[B].Start);
    if (Named) {
      --E;
      if (E > B && Is(E - 1, "AS")) --E;
      if (E <= B || IsColumnReference(B, E)) continue;
    }
    bool Changed = false;
    // The item's edits with every reading as stored, and with each left as
    // given (a key as the key the row gets).
    std::vector<TEdit> Sure, Given;
    // The words of the readings that leave the item as given whole (a name
    // that may be another source's, an alias), and of those no edit in
    // place reads by the column's rules (Unplaced), or no column of a row of
    // the item's own does (Formless).
    std::vector<size_t> Unresolved, Unplaced, Formless;
    // Each reading of the key (its words From up to K), in the order of the
    // text, and the words of those a subquery reading other sources may
    // take for its own column.
    std::vector<std::pair<size_t, size_t>> KeyReadings;
    std::vector<size_t> KeyInSubquery;
    // Each reading (its word) as a column of a row of the item's own, and
    // the edits that read the item over that row.
    std::vector<std::pair<size_t, std::string>> RowColumns;
    std::vector<TEdit> Rowed;
    // A COLLATE the item names itself outranks the collation a reading
    // carries only as a column's: a reading given its collation explicitly
    // would outrank it instead.
    MapItem(B, E);
    // The new row's id is known only once the table has written the row,
    // after the engine has read the list: within an expression it would be
    // a placeholder. An item reading it is refused, every time it is run.
    {
      const auto Refuse = [&] {
        Remember.Read = true;
        throw Exception("RETURNING item too complex: the new row's id cannot be read in it");
      };
      const auto RowIdName = [&](size_t K) {
        if (Words[K].Literal || IsKeyColumn(Words[K].Text) || D->FindField(Words[K].Text) >= 0) return false;
        if (K + 1 < E && (Is(K + 1, "(") || Is(K + 1, "."))) return false;
        for (const char* W : {"ROWID", "OID", "_ROWID_"})
          if (SameText(Words[K].Text, W)) return true;
        return false;
      };
      const auto OpensSubquery = [&](size_t Open) {
        return Is(Open + 1, "SELECT") || Is(Open + 1, "WITH") || Is(Open + 1, "VALUES");
      };
      // The parenthesis of the nearest subquery around word W, None where
      // none is.
      const auto SubqueryAround = [&](size_t W) {
        size_t Open = Within[W - B];
        while (Open != None && Open >= B && Open < E && !OpensSubquery(Open)) Open = Within[Open - B];
        return Open != None && Open >= B && Open < E ? Open : None;
      };
      // Whether the part of subquery Open holding word At (a part of a
      // compound reads only its own sources) reads a source by the name Q:
      // a table not renamed (an alias hides its own name), or an alias of a
      // table or a subquery, with or without AS.
      const auto NamesSource = [&](size_t Open, size_t At, const std::string& Q) {
        size_t First = Open + 1, Close = Closing[Open - B] == None ? E : Closing[Open - B];
        for (size_t W = Open + 1; W < Close; ++W) {
          if (SubqueryAround(W) != Open || !(Is(W, "UNION") || Is(W, "INTERSECT") || Is(W, "EXCEPT"))) continue;
          if (W < At) First = W + 1;
          else {
            Close = W;
            break;
          }
        }
        for (size_t W = First; W < Close; ++W) {
          if (Words[W].Literal || !SameText(Words[W].Text, Q) || Is(W + 1, ".") || SubqueryAround(W) != Open)
            continue;
          if (TablePlace[W - B]) {
            const bool Renamed = W + 1 < E && (Is(W + 1, "AS") || (!Words[W + 1].Literal && !Words[W + 1].Text.empty() &&
                                                                  (Words[W + 1].Quoted ||
                                                                   ((std::isalpha(static_cast<unsigned char>(Words[W + 1].Text[0])) ||
                                                                     Words[W + 1].Text[0] == '_') &&
                                                                    !IsEngineKeyword(Words[W + 1].Text)))));
            if (!Renamed) return true;
            continue;
          }
          size_t Before = W - 1;
          if (Is(Before, "AS")) --Before;
          if (Before <= Open) continue;
          if ((TablePlace[Before - B] && !Is(Before, "(")) ||
              (Is(Before, ")") && Within[Before - B] != None && Within[Before - B] >= B && TablePlace[Within[Before - B] - B]))
            return true;
        }
        return false;
      };
      // The outermost subqueries (first word, past the last) holding a bare
      // row id name, or the whole item for one outside any.
      std::vector<std::pair<size_t, size_t>> BareSpans;
      for (size_t K = B; K < E; ++K) {
        if (!RowIdName(K)) continue;
        if (K >= B + 2 && Is(K - 1, ".")) {
          // Qualified by the table's name or alias, the name is the new
          // row's unless a subquery around it reads a source so named.
          const std::string& Q = Words[K - 2].Text;
          if (Words[K - 2].Literal || !(SameText(Q, Name) || (!Alias.empty() && SameText(Q, Alias)))) continue;
          bool Other = false;
          for (size_t At = K, Open = SubqueryAround(K); !Other && Open != None; At = Open, Open = SubqueryAround(Open))
            Other = NamesSource(Open, At, Q);
          if (!Other) Refuse();
          continue;
        }
        size_t Outer = None;
        for (size_t Open = SubqueryAround(K); Open != None; Open = SubqueryAround(Open)) Outer = Open;
        std::pair<size_t, size_t> Span{B, E};
        if (Outer != None && Closing[Outer - B] != None) Span = {Outer, Closing[Outer - B] + 1};
        if (BareSpans.empty() || BareSpans.back() != Span) BareSpans.push_back(Span);
      }
      // A bare one is the engine's to resolve: a source without a row id (a
      // common table expression), a part of a compound without FROM, leave
      // it to the row around, and an alias or a type by that name is none.
      // Each span is asked over a row of the table's columns joined to
      // another, where a bare row id resolves nowhere: refused for a row id
      // name, the span reads the new row's.
      std::string Row;
      for (const auto& F : D->Fields)
        Row += (Row.empty() ? "" : ", ") + std::string("NULL AS ") + AnsiQuotedStr(F.Name, '"');
      if (Row.empty()) Row = "NULL";
      const std::string Source = " FROM (SELECT " + Row + ") AS " + AnsiQuotedStr(Alias.empty() ? Name : Alias, '"') +
                                 " JOIN (SELECT 1) AS " + AnsiQuotedStr(RowColumnStem + "beside", '"');
      for (const auto& [First, Last] : BareSpans) {
        // A double-quoted name the engine cannot resolve is taken for a
        // text: the probe writes each as only a name can be.
        std::string P = "SELECT ";
        size_t Done = Words[First].Start;
        for (size_t K = First; K < Last; ++K) {
          if (!RowIdName(K) || Words[K].Start >= Text.size() || Text[Words[K].Start] != '"') continue;
          P.append(Text, Done, Words[K].Start - Done);
          P += AnsiQuotedStr(Words[K].Text, '`');
          Done = Words[K].End;
        }
        P.append(Text, Done, Words[Last - 1].End - Done);
        P += Source;
        sqlite3_stmt* S = nullptr;
        const int Prepared = A.sqlite3_prepare_v2(A.Handle, P.c_str(), int(P.size()), &S, nullptr);
        if (S) A.sqlite3_finalize(S);
        if (Prepared == SQLITE_OK) continue;
        std::string Message = EngineMessage(A);
        const std::string Unresolved = "no such column: ";
        if (Message.rfind(Unresolved, 0) == 0) {
          Message.erase(0, Unresolved.size());
          const size_t Dot = Message.rfind('.');
          if (Dot != std::string::npos) Message.erase(0, Dot + 1);
          for (const char* W : {"ROWID", "OID", "_ROWID_"})
            if (SameText(Message, W)) Refuse();
          continue;
        }
        // Refused otherwise, the span is read by its words: a bare name no
        // subquery around it gives a FROM of its own is the new row's.
        std::vector<bool> HasFrom(E - B, false);
        for (size_t K = B; K < E; ++K)
          if (Is(K, "FROM") && !(K > B && Is(K - 1, "DISTINCT")) && Within[K - B] != None)
            HasFrom[Within[K - B] - B] = true;
        for (size_t K = First; K < Last; ++K) {
          if (!RowIdName(K) || (K >= B + 2 && Is(K - 1, "."))) continue;
          bool NewRow = true;
          for (size_t Open = Within[K - B]; NewRow && Open != None && Open >= B && Open < E; Open = Within[Open - B])
            if (HasFrom[Open - B]) NewRow = false;
          if (NewRow) Refuse();
        }
      }
    }
    bool NamesCollation = false;
    for (size_t K = B; K < E; ++K) NamesCollation = NamesCollation || Is(K, "COLLATE");
    // For each parenthesis open at a word, whether it opens a subquery,
    // whose names are the columns of the tables it reads.
    std::vector<bool> Opened, Cast;
    size_t Subqueries = 0;
    // A subquery that reads the table under its own name (no alias after
    // it) names its own rows with the table's name: inside such an item no
    // subquery reads the new row.
    bool ReadsTable = false;
    // Where no subquery of the item reads a table or names its own result
    // columns in a clause, a bare name in a subquery is the new row's.
    bool ReadsNoTable = true;
    // A common table expression names tables and columns of its own.
    for (size_t K = B; K < E && ReadsNoTable; ++K)
      for (const char* W : {"FROM", "WHERE", "GROUP", "HAVING", "ORDER", "WINDOW", "WITH"})
        if (Is(K, W)) ReadsNoTable = false;
    for (size_t K = B + 1; K < E; ++K) {
      if (!SameText(Words[K].Text, Name) && !(Alias.size() && SameText(Words[K].Text, Alias))) continue;
      if (Is(K + 1, ".") || Is(K + 1, "AS")) continue;
      const bool Aliased = K + 1 < E && (Words[K + 1].Quoted || ((std::isalpha(static_cast<unsigned char>(Words[K + 1].Text[0])) ||
                                                               Words[K + 1].Text[0] == '_') &&
                                                              !IsEngineKeyword(Words[K + 1].Text)));
      if (!Aliased) ReadsTable = true;
    }
    for (size_t K = B; K < E; ++K) {
      if (Is(K, "(")) {
        Opened.push_back(Is(K + 1, "SELECT") || Is(K + 1, "WITH") || Is(K + 1, "VALUES"));
        Cast.push_back(K > B && Is(K - 1, "CAST"));
        Subqueries += Opened.back() ? 1 : 0;
        continue;
      }
      // What stands between a CAST's AS and its closing parenthesis is the
      // type, whatever its words.
      if (Is(K, "AS") && !Cast.empty() && Cast.back()) {
        int32_t Inner = 0;
        while (K + 1 < E && (Inner > 0 || !Is(K + 1, ")"))) {
          ++K;
          Inner += Is(K, "(") ? 1 : Is(K, ")") ? -1 : 0;
        }
        continue;
      }
      if (Is(K, ")") && !Opened.empty()) {
        Subqueries -= Opened.back() ? 1 : 0;
        Opened.pop_back();
        Cast.pop_back();
        continue;
      }
      if (Words[K].Text.empty()) continue;
      // x'..' is a blob literal, not a reading of a column x.
      if (!Words[K].Quoted && SameText(Words[K].Text, "x") && Words[K].End < Text.size() &&
          Text[Words[K].End] == '\'')
        continue;
      if (!Words[K].Quoted && !(std::isalpha(static_cast<unsigned char>(Words[K].Text[0])) ||
                                Words[K].Text[0] == '_'))
        continue;
      // A name a subquery defines or reads as a table is no reading,
      // whatever column it shares its name with (a key's included, which is
      // otherwise read anywhere): a common table expression's name (c AS
      // (...)), the names of its column list (c(x, y) AS (...)), those a
      // join takes with USING, and a table named in a FROM clause (after
      // FROM, JOIN or the clause's comma, or in its parentheses).
      // The definition's parenthesis must follow: "x AS materialized" is an
      // alias of that name, not a definition.
      const auto OpensDefinition = [&](size_t At) {  // At: the word after a name or a list
        return Is(At, "AS") && (Is(At + 1, "(") || (Is(At + 1, "MATERIALIZED") && Is(At + 2, "(")) ||
                                (Is(At + 1, "NOT") && Is(At + 2, "MATERIALIZED") && Is(At + 3, "(")));
      };
      if (OpensDefinition(K + 1) || TablePlace[K - B]) continue;
      if (const size_t Open = Within[K - B]; Open != None && Open > B) {
        const size_t Close = Closing[Open - B];
        if (Is(Open - 1, "USING") || (Close != None && OpensDefinition(Close + 1))) continue;
      }
      // A bare keyword (AND, NULL, IS) is the statement's word, also where a
      // column bears its name; a keyword the engine also takes for a name
      // (LAST, DESC, TEMP) is the column's name after its table's name, or
      // where an operand stands and nothing but an operand could.
      if (!Words[K].Quoted && IsEngineKeyword(Words[K].Text) &&
          !(IsNameKeyword(Words[K].Text) &&
            ((K >= B + 2 && Is(K - 1, ".")) || (OpensOperand(K == B ? nullptr : &Words[K - 1]) &&
                                                  ClosesOperand(K + 1 == E ? nullptr : &Words[K + 1])))))
        continue;
      TJetColumn* Key = IsKeyColumn(Words[K].Text);
      // Inside a subquery a bare name is a column of the tables it reads;
      // the new row's column is named there with its table's name.
      const bool Qualified = K >= B + 2 && Is(K - 1, ".");
      // Such a name may still be the new row's column: the rewrite cannot
      // tell, so the item is left as given whole.
      const bool Unsure = !Key && Subqueries > 0 && !ReadsNoTable && (!Qualified || ReadsTable);
      const int32_t Field = Key ? -1 : D->FindField(Words[K].Text);
      if (!Key && Field < 0) continue;
      // A function of that name, or a qualifier, is no reading of the column;
      // nor is a type (CAST ... AS) or a collation named like it.
      if (K + 1 < E && (Is(K + 1, "(") || Is(K + 1, "."))) continue;
      if (K > B && (Is(K - 1, "AS") || Is(K - 1, "COLLATE"))) continue;
      size_t From = K;
      if (K >= B + 2 && Is(K - 1, ".")) {
        // Qualified: by the table's name or alias only.
        if (!SameText(Words[K - 2].Text, Name) && !(Alias.size() && SameText(Words[K - 2].Text, Alias)))
          continue;
        From = K - 2;
        // schema.table.column
        if (From >= B + 2 && Is(From - 1, ".")) From -= 2;
      }
      // A name right after an operand (a literal, a name, a closing
      // parenthesis, a CASE's END) names that operand: an alias written
      // without AS, never a reading; the item is left as given whole.
      if (From > B) {
        const TWord& Before = Words[From - 1];
        const bool AfterOperand =
            Before.Literal || Before.Quoted || Is(From - 1, ")") || SameText(Before.Text, "END") ||
            (!Before.Text.empty() && (std::isdigit(static_cast<unsigned char>(Before.Text[0])) ||
                                      ((std::isalpha(static_cast<unsigned char>(Before.Text[0])) || Before.Text[0] == '_') &&
                                       !IsEngineKeyword(Before.Text))));
        if (AfterOperand) {
          Unresolved.push_back(K);
          continue;
        }
      }
      if (Unsure) {
        Unresolved.push_back(K);
        continue;
      }
      if (Key) {
        KeyReadings.emplace_back(From, K);
        if (Subqueries > 0 && !ReadsNoTable && (!Qualified || ReadsTable)) KeyInSubquery.push_back(K);
      }
      const std::string Reading = Text.substr(Words[From].Start, Words[K].End - Words[From].Start);
      const std::string& Column = Key ? Key->Name : D->Fields[size_t(Field)].Name;
      const std::string Call =
          std::string(Key ? kRowKeyFunction : kStoredValueFunction) + "(" + QuotedStr(MainSchema) + ", " +
          QuotedStr(Name) + ", " + QuotedStr(Column) + ", " + Reading +
          (Key ? std::string()
               : CalculatedReads(*D, Field, Text.substr(Words[From].Start, Words[K].Start - Words[From].Start))) +
          ")";
      // The call reads the value as stored but has neither the column's
      // affinity nor its collation: it is given what of them its place in
      // the item needs, and where that cannot be given for sure the reading
      // is left as the statement gives it (a key as the key it gets).
      const TReadingRules Rules = ReadingRules(A, *D, Key ? D->FindField(Key->Name) : Field, MainSchema, Name);
      const TReadingPlace Place = PlaceOfReading(B, E, From, K);
      // Whether the other operand of Place's comparison is a column of the
      // new row whose reading is cast to a number (as this loop reads it).
      const auto OtherIsNumber = [&](const TReadingPlace& P) {
        if (P.OtherFirst >= P.OtherLast || P.OtherLast > E) return false;
        const size_t At = P.OtherLast - 1;
        const bool OtherQualified = At > P.OtherFirst;
        if (OtherQualified) {
          const std::string& Q = Words[At - 2].Text;
          if (!SameText(Q, Name) && !(Alias.size() && SameText(Q, Alias))) return false;
        }
        if (Subqueries > 0 && !ReadsNoTable && (!OtherQualified || ReadsTable)) return false;
        TJetColumn* OtherKey = IsKeyColumn(Words[At].Text);
        const int32_t Other = D->FindField(OtherKey ? OtherKey->Name : Words[At].Text);
        if (Other < 0) return false;
        const TReadingRules R = ReadingRules(A, *D, Other, MainSchema, Name);
        return R.Kind == rkNumber && R.CastKeeps;
      };
      const auto Cast = [&](const std::string& X) { return "CAST(" + X + " AS " + Rules.CastAs + ")"; };
      const auto Collated = [&](const std::string& X) {
        return Rules.Collation.empty() ? X : X + " COLLATE " + AnsiQuotedStr(Rules.Collation, '"');
      };
      std::string Edit;
      // A comparison given a collation explicitly gives it on to what holds
      // the comparison (a concatenation, a function, a CASE), which a
      // column's collation never reaches: such a comparison is made alone in
      // a subquery of its own, where that ends.
      bool Alone = false;
      if (Place.Kind == rpUnsure) {
        // Left as given.
      } else if (Place.Kind == rpNeutral ||
          ((Place.Kind == rpCastOperand || Place.Kind == rpCollatedArgument) && Rules.Kind == rkNumber &&
           Rules.Collation.empty())) {
        // A number's collation never counts, nor its affinity there (min
        // compares a number with a text by their kinds); a cast of one
        // compares by the column's collation, which only a decimal's is not
        // the bytes'.
        Edit = Call;
      } else if (Place.Kind == rpCompared && Rules.Kind == rkNumber) {
        Edit = Cast(Call);
      } else if (Place.Kind == rpCompared && Rules.Kind == rkText && OtherIsNumber(Place)) {
        // Against a number (another column of the new row, read as a
        // number) no collation counts: the affinity alone, which a date or
        // a GUID read as a number finds nowhere in its text.
        Edit = Rules.CastAs ? Cast(Call) : Call;
      } else if (Place.Kind == rpCompared && Rules.Kind == rkText && !(NamesCollation && !Rules.Collation.empty())) {
        // A text read under NUMERIC (a date, a GUID) keeps the rule only
        // against literals none of which reads as a number: the affinity
        // would make such a literal a number, and the text of a date or a
        // GUID itself never reads as one.
        const bool Bounded = Rules.Collation.empty() || Place.Literals || (Place.Spanned && Rules.CastAs);
        if (Bounded && Rules.CastAs) Edit = Collated(Cast(Call));
        else if (Bounded && Place.Literals && !Place.NumberText) Edit = Collated(Call);
        Alone = !Edit.empty() && !Rules.Collation.empty() && (Place.Literals || Place.Spanned) &&
                !ReachesOnlyItem(Place.First, Place.Last);
      } else if (Place.Kind == rpCollatedArgument && Rules.Kind == rkText && Place.Spanned && !NamesCollation) {
        // min, max and nullif compare by the first collation among their
        // arguments, with no affinity; the call is made alone, so that the
        // collation reaches no further than the column's would.
        Edit = Collated(Call);
        Alone = !Rules.Collation.empty() && !ReachesOnlyItem(Place.First, Place.Last);
      } else if (Rules.Kind == rkNumber && Rules.CastKeeps) {
        // A cast that keeps the value is sure anywhere (a decimal's would
        // change the text it gives).
        Edit = Cast(Call);
      }
      // A key is read as the key the row gets where the item is left as
      // given.
      if (Key) Given.push_back({Words[From].Start, Reading.size(), Call.substr(0, Call.size() - 1) + ", 0)", K});
      // The reading as a column of a row of the item's own, which carries
      // the column's affinity (its cast's) and collation (not explicit: the
      // column's own) as the table's column does.
      std::string RowColumn;
      if (Place.Kind != rpUnsure && Rules.Kind == rkText &&
          (Rules.CastAs || Rules.Affinity == 'B' || Rules.AfterNumbers))
        RowColumn = Collated(Rules.CastAs ? Cast(Call) : Call);
      else if (Place.Kind != rpUnsure && Rules.Kind == rkNumber && Rules.CastKeeps)
        RowColumn = Cast(Call);
      if (RowColumn.empty()) {
        Formless.push_back(K);
      } else {
        Rowed.push_back({Words[From].Start, Reading.size(), RowColumnName(RowColumns.size()), K});
        RowColumns.emplace_back(K, RowColumn);
      }
      ReadsStored = ReadsStored || !Key;
      // A collation the item names is explicit, and outranks a column's
      // only by the engine's rules (its operand's first, an explicit one
      // before a column's, through a CASE's result, on one bound of
      // BETWEEN). A reading given the column's collation explicitly would
      // outrank it instead: such an item is read over the row.
      if (NamesCollation) continue;
      if (Edit.empty()) {
        Unplaced.push_back(K);
        continue;
      }
      if (Alone) {
        // In the order of the text: the edits are made from the last.
        Sure.push_back({Words[Place.First].Start, 0, "(SELECT ", K});
        if (Place.First < From) Sure.push_back({Words[From].Start, Reading.size(), Edit, K});
        else Sure.back().Text += Edit, Sure.back().Length = Reading.size();
        Sure.push_back({Words[Place.Last - 1].End, 0, ")", K});
      } else {
        Sure.push_back({Words[From].Start, Reading.size(), Edit, K});
      }
      ReadsStored = ReadsStored || !Key;
    }
    // A key's name in a subquery that reads other sources is the column of
    // the nearest source that has one, as the engine resolves it: such a
    // name no source of the subquery has is the new row's; one a source has
    // is no reading at all, and its edits are dropped.
    if (!KeyInSubquery.empty()) {
      const std::vector<size_t> Sources = OtherSourcesKeyNames(B, E, KeyReadings, KeyInSubquery);
      // In the order of the text, as the candidates were found.
      const auto OfSource = [&](size_t W) { return std::binary_search(Sources.begin(), Sources.end(), W); };
      const auto Dropped = [&](const TEdit& X) { return OfSource(X.Word); };
      for (std::vector<TEdit>* V : {&Sure, &Given, &Rowed})
        V->erase(std::remove_if(V->begin(), V->end(), Dropped), V->end());
      for (std::vector<size_t>* V : {&Unresolved, &Unplaced, &Formless})
        V->erase(std::remove_if(V->begin(), V->end(), OfSource), V->end());
      RowColumns.erase(std::remove_if(RowColumns.begin(), RowColumns.end(),
                                      [&](const std::pair<size_t, std::string>& C) { return OfSource(C.first); }),
                       RowColumns.end());
    }
    // An item each of whose readings an edit in place reads by its column's
    // rules is read so. One with a reading none does (a comparison with
    // another expression, a collation the item names) is read over a row of
    // its readings, where each has a column of it (a row holds so many as
    // the engine takes); else the item is left as given. A reading as stored
    // compared with one as given answers for neither (a column left out is
    // its default in one, NULL in the other): an item with a reading left as
    // given leaves them all so.
    constexpr size_t MostRowColumns = 500;
    // The row id is no column of the row of readings, where it would read
    // NULL: an item naming it (no column of the table by that name) is left
    // as given, where it reads the id RETURNING sees.
    bool NamesRowId = false;
    for (size_t K = B; K < E && !NamesRowId; ++K)
      for (const char* W : {"ROWID", "OID", "_ROWID_"})
        if (SameText(Words[K].Text, W) && !Words[K].Literal && !IsKeyColumn(Words[K].Text) &&
            D->FindField(Words[K].Text) < 0)
          NamesRowId = true;
    const std::vector<TEdit>* Chosen = &Given;
    if (Unresolved.empty() && Unplaced.empty() && !NamesCollation) {
      Chosen = &Sure;
    } else if (Unresolved.empty() && Formless.empty() && !Rowed.empty() && Rowed.size() <= MostRowColumns &&
               !NamesRowId) {
      // The item over the row of its readings: a subquery of one row.
      // Rowed and RowColumns hold the same readings, in the same order.
      std::string Row;
      for (size_t I = 0; I < RowColumns.size() && I < Rowed.size(); ++I)
        Row += (Row.empty() ? "" : ", ") + RowColumns[I].second + " AS " + Rowed[I].Text;
      Rowed.insert(Rowed.begin(), TEdit{Words[B].Start, 0, "(SELECT "});
      Rowed.push_back({Words[E - 1].End, 0, " FROM (SELECT " + Row + "))"});
      Chosen = &Rowed;
    }
    // The edits in the order of the text (a subquery's opening before the
    // reading at the same place; its closing after the readings within).
    std::stable_sort(Sure.begin(), Sure.end(), [](const TEdit& X, const TEdit& Y) { return X.At < Y.At; });
    Edits.insert(Edits.end(), Chosen->begin(), Chosen->end());
    Changed = !Chosen->empty();
    ReadsKey = ReadsKey || !Given.empty();
    if (Changed && !Named) Edits.push_back({Words[ItemEnd - 1].End, 0, " AS " + AnsiQuotedStr(Own, '"')});
  }
  if (Edits.empty()) return std::string();
  if (ReadsKey && !ReservedKeyFunctionRegistered_) {
    Check(A.sqlite3_create_function(A.Handle, kRowKeyFunction, -1, SQLITE_UTF8, this, &RowKey, nullptr, nullptr));
    ReservedKeyFunctionRegistered_ = true;
  }
  if (ReadsStored && !StoredValueFunctionRegistered_) {
    Check(A.sqlite3_create_function(A.Handle, kStoredValueFunction, -1, SQLITE_UTF8, this, &StoredValue, nullptr,
                                    nullptr));
    StoredValueFunctionRegistered_ = true;
  }
  std::string R = Text;
  // The edits are in the order of the text and apart: made in one pass
  // (made from the last, each would move the rest of the text).
  bool Apart = true;
  for (size_t I = 1; I < Edits.size() && Apart; ++I)
    Apart = Edits[I - 1].At + Edits[I - 1].Length <= Edits[I].At;
  if (Apart) {
    R.clear();
    size_t Done = 0;
    for (const TEdit& E : Edits) {
      R.append(Text, Done, E.At - Done);
      R += E.Text;
      Done = E.At + E.Length;
    }
    R.append(Text, Done, std::string::npos);
  } else {
    for (auto E = Edits.rbegin(); E != Edits.rend(); ++E) R.replace(E->At, E->Length, E->Text);
  }
  // A rewrite the engine refuses where it took the statement as given is
  // the rewrite's own fault (an item near the engine's depth limit, made
  // deeper): no message names what the rewrite put in. Where the rewrite
  // reads the key the row is given, the statement as given would read that
  // key before it is made (NULL): it is refused, every time it is run, and
  // writes nothing. Else it runs as given.
  {
    sqlite3_stmt* S = nullptr;
    const int Prepared = A.sqlite3_prepare_v2(A.Handle, R.c_str(), int(R.size()), &S, nullptr);
    if (S) A.sqlite3_finalize(S);
    if (Prepared != SQLITE_OK) {
      if (!ReadsKey) return std::string();
      sqlite3_stmt* G = nullptr;
      const int AsGiven = A.sqlite3_prepare_v2(A.Handle, Text.c_str(), int(Text.size()), &G, nullptr);
      if (G) A.sqlite3_finalize(G);
      if (AsGiven != SQLITE_OK) return std::string();
      Remember.Read = true;
      throw Exception("RETURNING item too complex: the new row's key cannot be read in it");
    }
  }
  Remember.Read = true;
  return R;
}

std::string TJetVirtualCommand::SubstituteStatement(const std::string& Text) {
  TJetVirtualConnection* C = JetConnection();
  if (C && !C->InternalWork) {
    std::string Count = C->RowCountStatement(Text);
    if (!Count.empty()) return Count;
    std::string Distinct = C->DistinctCountStatement(Text);
    if (!Distinct.empty()) return Distinct;
    std::string Returning = C->ReturningKeyStatement(Text);
    if (!Returning.empty()) return Returning;
  }
  return TCRVirtualCommand::SubstituteStatement(Text);
}

void TJetVirtualCommand::CreateUsedTables() {
  TJetVirtualConnection* C = JetConnection();
  if (!C) return TCRVirtualCommand::CreateUsedTables();
  TFlagGuard Work(C->InternalWork);
  TCRVirtualCommand::CreateUsedTables();
}

void TJetVirtualCommand::DropUsedTables() {
  TJetVirtualConnection* C = JetConnection();
  if (!C) return TCRVirtualCommand::DropUsedTables();
  TFlagGuard Work(C->InternalWork);
  TCRVirtualCommand::DropUsedTables();
}

void TJetVirtualCommand::Execute() {
  TJetVirtualConnection* C = JetConnection();
  // The connection's own work (making the engine's tables) is no statement
  // of the program.
  if (!C || C->InternalWork) return TCRVirtualCommand::Execute();
  if (C->TransactionLost()) throw Exception(STransactionLost);
  const bool WasInTransaction = C->InExplicitTransaction();
  const bool Began = C->BeginStatement();
  try {
    TCRVirtualCommand::Execute();
  } catch (...) {
    if (Began) C->FailStatement(WasInTransaction);
    C->RaiseUndoFailures(std::current_exception());
    throw;
  }
  if (Began) C->EndStatement();
  C->RaiseUndoFailures();
}

void TJetVirtualCommand::BeforeStep() {
  TJetVirtualConnection* C = JetConnection();
  if (C && !C->InternalWork) C->StatementRunBegins();
}

// ---------------------------------------------------------------------------
// TJetVirtualRecordSet

namespace {

// For each of a statement's Count result columns, whether its RETURNING list
// names it by a plain reference to a column of the written row ("C",
// "Table1.C", "*", "Table1.*", with or without an alias): such a column
// holds the value as the statement gave it, which the stored value replaces.
// Any other expression (a subquery reading the same column of another row
// among them) keeps the engine's value. All false where the list does not
// account for exactly Count columns.
std::vector<bool> ReturnedPlainColumns(const std::string& SQL, size_t Count) {
  std::vector<bool> None(Count, false);
  TSqlWords W(SQL.data(), SQL.size());
  std::string T;
  int64_t Depth = 0;
  bool Found = false;
  while (!Found && W.Next(T)) {
    if (W.Quoted()) continue;
    if (T == "(") ++Depth;
    else if (T == ")") --Depth;
    else if (Depth == 0 && SameText(T, "RETURNING")) Found = true;
  }
  if (!Found) return None;
  // Each item as its words.
  struct TItem {
    std::vector<std::string> Words;
    std::vector<bool> Quoted;
  };
  std::vector<TItem> Items(1);
  Depth = 0;
  while (W.Next(T)) {
    const bool Q = W.Quoted();
    if (!Q && T == "(") ++Depth;
    if (!Q && T == ")") --Depth;
    if (Depth == 0 && !Q && T == ",") {
      Items.emplace_back();
      continue;
    }
    if (Depth == 0 && !Q && T == ";") break;
    Items.back().Words.push_back(T);
    Items.back().Quoted.push_back(Q);
  }
  const auto Is = [](const TItem& I, size_t K, const char* Word) {
    return !I.Quoted[K] && I.Words[K] == Word;
  };
  const auto Name = [](const TItem& I, size_t K) {
    if (I.Quoted[K]) return true;
    const unsigned char C = static_cast<unsigned char>(I.Words[K][0]);
    return std::isalpha(C) || C == '_' || C >= 0x80;
  };
  // Whether an item is a name, or names joined by dots, ending in a name or
  // "*" (Star is set for the latter), inside any number of parentheses. An
  // alias after it ("AS x" or "x") is passed over.
  const auto Plain = [&](const TItem& I, bool& Star) {
    Star = false;
    size_t From = 0, N = I.Words.size();
    if (N >= 3 && SameText(I.Words[N - 2], "AS") && !I.Quoted[N - 2] && Name(I, N - 1)) N -= 2;
    else if (N >= 2 && Name(I, N - 1) && (Name(I, N - 2) || Is(I, N - 2, ")"))) N -= 1;
    // Parentheses around the whole of what is left, the first closing the
    // last.
    while (N - From >= 2 && Is(I, From, "(") && Is(I, N - 1, ")")) {
      int64_t Level = 0;
      size_t K = From;
      for (; K < N; ++K) {
        if (Is(I, K, "(")) ++Level;
        if (Is(I, K, ")") && --Level == 0) break;
      }
      if (K != N - 1) break;
      ++From;
      --N;
    }
    if (N <= From || (N - From) % 2 == 0 || N - From > 5) return false;
    for (size_t K = From; K < N; ++K) {
      if ((K - From) % 2 == 1) {
        if (!Is(I, K, ".")) return false;
      } else if (K == N - 1 && Is(I, K, "*")) {
        Star = true;
      } else if (!Name(I, K)) {
        return false;
      }
    }
    return true;
  };
  std::vector<bool> IsPlain, IsStar;
  for (const TItem& I : Items) {
    bool Star = false;
    IsPlain.push_back(Plain(I, Star));
    IsStar.push_back(Star);
  }
  // Every "*" stands for the same columns, those of the written table.
  const size_t Stars = size_t(std::count(IsStar.begin(), IsStar.end(), true));
  const size_t Others = Items.size() - Stars;
  if (Count < Others || (Stars == 0 && Count != Others) || (Stars > 0 && (Count - Others) % Stars != 0))
    return None;
  const size_t Width = Stars > 0 ? (Count - Others) / Stars : 0;
  std::vector<bool> R;
  for (size_t K = 0; K < Items.size(); ++K)
    R.insert(R.end(), IsStar[K] ? Width : 1, bool(IsPlain[K]));
  return R;
}

}  // namespace

void TJetVirtualRecordSet::CreateCommand() { SetCommand(New<TJetVirtualCommand>()); }

void TJetVirtualRecordSet::DetectIdentityField() { IdentityField = nullptr; }

void TJetVirtualRecordSet::InternalDescribeFields() {
  TCRVirtualRecordSet::InternalDescribeFields();
  auto* C = dynamic_cast<TJetVirtualConnection*>(GetConnection());
  TSQLiteVirtualTables* Tables = C ? C->GetRegisteredTables() : nullptr;
  if (!Tables) return;
  const std::string Schema = C->SchemaKey(C->MainSchema);
  TStringList Keys;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    auto* F = dynamic_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
    if (!F || F->FieldDescKind != fdkData || !F->TableInfo) continue;
    TSQLiteVirtualTable* T = Tables->Find(Schema, F->TableInfo->GetTableName());
    TVirtualData* D = T ? T->GetVirtualData() : nullptr;
    if (!D) continue;
    const int32_t Col = D->FindField(F->ActualName.empty() ? F->Name : F->ActualName);
    if (Col < 0) continue;
    F->IsAutoIncrement = D->Fields[size_t(Col)].IsAutoIncrement;
    // The engine is not told which columns refuse NULL; callers are.
    D->GetKeyFieldNames(Keys);
    F->Required = TVirtualData::RefusesNull(D->Fields[size_t(Col)], Keys.Count());
  }
}

bool TJetVirtualRecordSet::StatementInserts() {
  // The command as the record set took it (SetCommand keeps its engine
  // side): no type lookup at every execute.
  TSQLiteCommand* Cmd = SQLiteCommand;
  if (!Cmd) return false;
  // The engine's statement tells it whatever the first word (WITH ...,
  // REPLACE); a statement not prepared yet is the text's first one.
  if (Cmd->GetPrepared()) return Cmd->PreparedInserts();
  const std::string& Text = Cmd->GetSQL();
  const std::string Verb = FindStatementVerb(Text.data(), Text.data() + Text.size()).Word;
  return Verb == "INSERT" || Verb == "REPLACE";
}

void TJetVirtualRecordSet::InternalOpen(bool NoDescribe) {
  auto* Jet = StatementInserts() ? dynamic_cast<TJetVirtualConnection*>(GetConnection()) : nullptr;
  if (!Jet) {
    TCRVirtualRecordSet::InternalOpen(NoDescribe);
    return;
  }
  // A returned value its field cannot take is the value as the statement
  // gave it, which the table may have taken in a spelling of its own: the
  // value the row stores replaces it, and only a field left without one
  // raises the refusal.
  struct TCollect {
    TJetVirtualConnection& C;
    TSQLiteRecordSet& RS;
    TCollect(TJetVirtualConnection& AC, TSQLiteRecordSet& ARS) : C(AC), RS(ARS) {
      C.CollectInsertedValues(true);
      RS.DeferReturnedRefusals(true);
    }
    ~TCollect() {
      C.CollectInsertedValues(false);
      RS.DeferReturnedRefusals(false);
    }
  } Collect(*Jet, *this);
  DropPackedRecords();
  // The whole result is read here; a store that filters, sorts or caches
  // changes of its rows keeps them as its items, any other packed.
  const bool Pack = !UniDirectional && !IsSlidingWindow() && !CachedUpdates && !IsFiltered() &&
                    GetIndexFieldCount() == 0 && !IsDataShared();
  struct TPacking {
    bool& Flag;
    ~TPacking() { Flag = false; }
  } Packing{Packing_};
  Packing_ = Pack;
  {
    // The base reads the first block only: the rest is read as it is packed.
    struct TFetchAllOff {
      bool& Flag;
      bool Was;
      ~TFetchAllOff() { Flag = Was; }
    } Off{FetchAll, FetchAll};
    if (Pack) FetchAll = false;
    TCRVirtualRecordSet::InternalOpen(NoDescribe);
  }
  try {
    // The rows are matched with the rows the statement wrote: all of them.
    if (Pack)
      PackRecords();
    else if (!FetchAll)
      FetchAllRows();
    TakeStoredValues(*Jet);
  } catch (...) {
    // The result goes with its failure: its statement stops, so that the
    // caller can undo what it wrote.
    CatchAll([&] { InternalClose(); });
    throw;
  }
}

void TJetVirtualRecordSet::TakeStoredValues(TJetVirtualConnection& Jet) {
  // The fields that took the stored value in every written row.
  std::vector<const TFieldDesc*> Filled;
  const auto RaiseUnfilled = [&] {
    for (const auto& N : ReturnedRefusals())
      if (std::find(Filled.begin(), Filled.end(), N.Field) == Filled.end())
        std::rethrow_exception(N.Failure);
  };
  const auto& Tried = Jet.InsertedRows();
  // The engine gives one result row for each row the statement tried to
  // add, in the same order: without that count the rows cannot be matched.
  // A result left as the engine gave it (rows added to a table of an
  // attached SQLite file only) is read from its first row, as any result:
  // reading it whole left it past its last.
  if (Tried.empty() || !FieldDescs || GetRecordCount() != static_cast<int32_t>(Tried.size())) {
    SetToBegin();
    return RaiseUnfilled();
  }
  // The result columns that are a column of a table: each takes the value
  // the row stores (an expression keeps the engine's value, computed over
  // the columns as stored: see ReturningKeyStatement).
  // The table's name as the engine gave it (the record set keeps it
  // quoted for SQL: a quote inside is doubled).
  auto Unquoted = [](const std::string& S) {
    if (S.size() >= 2 && (S.front() == '"' || S.front() == '`')) return AnsiDequotedStr(S, S.front());
    if (S.size() >= 2 && S.front() == '[') return S.substr(1, S.size() - 2);
    return S;
  };
  struct TTableColumn {
    TCRFieldDesc* Field;
    std::string Table;
  };
  std::vector<TTableColumn> Columns;
  const std::vector<bool> Plain =
      ReturnedPlainColumns(GetCommand()->GetSQL(), size_t(FieldDescs->Count()));
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    auto* F = dynamic_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
    if (!F || !F->TableInfo || F->ActualName.empty() || !Plain[size_t(I)]) continue;
    Columns.push_back({F, Unquoted(F->TableInfo->GetTableName())});
  }
  // Where each such column's value stands among a written row's values
  // (-1: not there), by the row's table and column names.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<int32_t>> Places;
  const auto PlacesOf = [&](const TJetVirtualConnection::TInsertedRow& Row)
      -> const std::vector<int32_t>& {
    auto [It, Added] = Places.try_emplace({Row.Table, Row.Columns});
    if (Added) {
      const std::string& Table = Jet.InsertedTableName(Row);
      const std::vector<std::string>& Names = Jet.InsertedColumns(Row);
      for (const auto& C : Columns) {
        int32_t At = -1;
        if (SameText(Table, C.Table))
          for (size_t I = 0; I < Names.size(); ++I)
            if (SameText(Names[I], C.Field->ActualName)) {
              At = int32_t(I);
              break;
            }
        It->second.push_back(At);
      }
    }
    return It->second;
  };
  std::vector<Variant> Values;
  void* Buf = AllocRecBuf();
  struct TFree {
    TCRRecordSet& RS;
    void* B;
    ~TFree() { RS.FreeRecBuf(B); }
  } Free{*this, Buf};
  // Packed records go into Kept as they are to stay; Packed_ owns the
  // values until Kept replaces it, when the skipped rows' go back.
  std::unique_ptr<TPackedRecords> Kept;
  std::vector<int64_t> Skipped;
  if (Packed_) Kept = std::make_unique<TPackedRecords>(Packed_->RecordSize());
  SetToBegin();
  GetNextRecord(Buf);
  for (const auto& Row : Tried) {
    if (IsEof()) break;
    if (!Row.Written) {
      // A row the table did not take (OR IGNORE skipped it) is no result.
      if (Kept) {
        Skipped.push_back(PackedAt_);
        GetNextRecord(Buf);
        continue;
      }
      const bool Last = GetCurrentItem() == GetLastItem();
      RemoveRecord();
      if (Last) break;
      GetRecord(Buf);
      continue;
    }
    bool Changed = false;
    const std::vector<int32_t>& At = PlacesOf(Row);
    if (std::any_of(At.begin(), At.end(), [](int32_t P) { return P >= 0; }))
      Jet.ReadInsertedValues(Row, Values);
    for (size_t K = 0; K < Columns.size(); ++K) {
      const auto& C = Columns[K];
      if (!SameText(Jet.InsertedTableName(Row), C.Table)) continue;
      if (At[K] >= 0) {
        WriteFieldAsVariant(*C.Field, Buf, Values[size_t(At[K])]);
      } else if (IsRowIdName(C.Field->ActualName)) {
        // The engine evaluates RETURNING before the table names the row,
        // so its rowid there is a placeholder: the row's own id replaces it.
        WriteFieldAsVariant(*C.Field, Buf, Variant(Row.RowId));
      } else {
        continue;
      }
      Changed = true;
    }
    if (Kept)
      Kept->Add(Buf);
    else if (Changed)
      PutRecordUnmodified(Buf);
    GetNextRecord(Buf);
  }
  if (Kept) {
    if (HasComplexFields)
      for (const int64_t At : Skipped) {
        Packed_->Read(size_t(At), Buf);
        FreeComplexFields(Buf, true);
      }
    Packed_ = std::move(Kept);
    RecordCount = int32_t(Packed_->Count());
    if (Packed_->Count() == 0) Packed_.reset();
  }
  SetToBegin();
  for (size_t K = 0; K < Columns.size(); ++K) {
    const bool Everywhere = std::all_of(Tried.begin(), Tried.end(), [&](const auto& Row) {
      return !Row.Written || PlacesOf(Row)[K] >= 0;
    });
    if (Everywhere) Filled.push_back(Columns[K].Field);
  }
  RaiseUnfilled();
}

TJetVirtualRecordSet::~TJetVirtualRecordSet() { DropPackedRecords(); }

void TJetVirtualRecordSet::InternalClose() {
  DropPackedRecords();
  TCRVirtualRecordSet::InternalClose();
}

void TJetVirtualRecordSet::ReleaseData() {
  DropPackedRecords();
  TCRVirtualRecordSet::ReleaseData();
}

void TJetVirtualRecordSet::PackRecords() {
  auto Packed = std::make_unique<TPackedRecords>(size_t(BlockManager->RecordSize));
  // The slots of the values a record refers to: the packed copy takes them
  // over, and the item, its slots cleared, gives back nothing as it goes.
  std::vector<int32_t> Slots;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    const TFieldDesc* F = FieldDescs->GetItems(I);
    if (HasComplexFields && F->IsComplex && !F->HasParent && F->FieldDescKind != fdkCalculated)
      Slots.push_back(F->DataOffset);
  }
  // The records packed so far are this result's while the rest is read: a
  // failing fetch gives their values back as the result closes.
  Packed_ = std::move(Packed);
  for (;;) {
    while (PItemHeader I = GetFirstItem()) {
      uint8_t* Rec = ItemRecord(I);
      Packed_->Add(Rec);
      for (int32_t At : Slots) std::memset(Rec + At, 0, sizeof(void*));
      DeleteItem(I);
    }
    if (!Fetch(false)) break;
  }
  RecordCount = int32_t(Packed_->Count());
  PackedAt_ = -1;
}

void TJetVirtualRecordSet::ReadRows(PBlockHeader Block, bool Backward, int32_t& Count) {
  if (Packing_)
    for (int32_t I = 0; I < Block->ItemCount; ++I)
      std::memset(ItemRecord(BlockManager->ItemOfBlock(Block, I)), 0,
                  size_t(BlockManager->RecordSize));
  TCRVirtualRecordSet::ReadRows(Block, Backward, Count);
}

void TJetVirtualRecordSet::DropPackedRecords() noexcept {
  if (!Packed_) return;
  std::unique_ptr<TPackedRecords> P = std::move(Packed_);
  PackedAt_ = -1;
  if (!HasComplexFields || !FieldDescs) return;
  CatchAll([&] {
    std::vector<uint8_t> Rec(P->RecordSize());
    for (size_t I = 0; I < P->Count(); ++I) {
      P->Read(I, Rec.data());
      FreeComplexFields(Rec.data(), true);
    }
  });
}

void TJetVirtualRecordSet::SetToBegin() {
  if (!Packed_) return TCRVirtualRecordSet::SetToBegin();
  PackedAt_ = -1;
  Bof = true;
  Eof = false;
}

void TJetVirtualRecordSet::SetToEnd() {
  if (!Packed_) return TCRVirtualRecordSet::SetToEnd();
  PackedAt_ = -1;
  Eof = true;
  Bof = false;
}

void TJetVirtualRecordSet::GetRecord(void* Buffer) {
  if (!Packed_) return TCRVirtualRecordSet::GetRecord(Buffer);
  if (IsEof() || IsBof()) return;
  if (PackedAt_ < 0) return GetNextRecord(Buffer);
  if (Buffer) Packed_->Read(size_t(PackedAt_), Buffer);
}

void TJetVirtualRecordSet::GetNextRecord(void* Buffer) {
  if (!Packed_) return TCRVirtualRecordSet::GetNextRecord(Buffer);
  if (IsEof()) return;
  const int64_t Next = IsBof() || PackedAt_ < 0 ? 0 : PackedAt_ + 1;
  Bof = false;
  if (Next >= int64_t(Packed_->Count())) {
    PackedAt_ = -1;
    Eof = true;
    return;
  }
  PackedAt_ = Next;
  Eof = false;
  if (Buffer) Packed_->Read(size_t(PackedAt_), Buffer);
}

void TJetVirtualRecordSet::GetPriorRecord(void* Buffer) {
  if (!Packed_) return TCRVirtualRecordSet::GetPriorRecord(Buffer);
  if (IsBof()) return;
  const int64_t Prior = IsEof() || PackedAt_ < 0 ? int64_t(Packed_->Count()) - 1 : PackedAt_ - 1;
  Eof = false;
  if (Prior < 0) {
    PackedAt_ = -1;
    Bof = true;
    return;
  }
  PackedAt_ = Prior;
  Bof = false;
  if (Buffer) Packed_->Read(size_t(PackedAt_), Buffer);
}

int32_t TJetVirtualRecordSet::GetRecNo() const {
  if (!Packed_) return TCRVirtualRecordSet::GetRecNo();
  return PackedAt_ < 0 ? 0 : int32_t(PackedAt_ + 1);
}

void TJetVirtualRecordSet::SetRecNo(int32_t Value) {
  if (!Packed_) return TCRVirtualRecordSet::SetRecNo(Value);
  if (Value < 1 || size_t(Value) > Packed_->Count()) return;
  PackedAt_ = Value - 1;
  Bof = Eof = false;
}

bool TJetVirtualRecordSet::SetProp(int32_t Prop, const Variant& Value) {
  if (Prop == pcOption92) return true;
  return TCRVirtualRecordSet::SetProp(Prop, Value);
}

bool TJetVirtualRecordSet::GetProp(int32_t Prop, Variant& Value) {
  if (Prop == pcOption92) {
    Value = int32_t(0);
    return true;
  }
  return TCRVirtualRecordSet::GetProp(Prop, Value);
}

uint16_t TJetVirtualRecordSet::GetDBTypeByName(const std::string& TypeName, int32_t& Length,
                                               int32_t& Scale) {
  const uint16_t Code = TCRVirtualRecordSet::GetDBTypeByName(TypeName, Length, Scale);
  const bool Text = Code >= vdtString && Code <= vdtWideChar;
  TSQLiteConnection* C = dynamic_cast<TSQLiteConnection*>(GetConnection());
  // A character of UTF-8 text takes up to 4 bytes.
  if (Text && Length > 0 && !(C && C->UseUnicode)) Length = std::min(Length * 4, 65535 * 4);
  return Code;
}

// ---------------------------------------------------------------------------
// TJetVirtualTransaction

TJetVirtualConnection* TJetVirtualTransaction::JetConnection() {
  TCRConnection* Entry = FirstConnection();
  TCRConnection* C = Entry ? ResolveConnection(Entry) : nullptr;
  return C && C->Is<TJetVirtualConnection>() ? static_cast<TJetVirtualConnection*>(C) : nullptr;
}

bool TJetVirtualTransaction::GetInTransaction() {
  const bool Open = TCRVirtualTransaction::GetInTransaction();
  TJetVirtualConnection* C = JetConnection();
  return Open || (C && C->TransactionLost());
}

void TJetVirtualTransaction::Commit() {
  TJetVirtualConnection* C = JetConnection();
  if (C && C->TransactionLost()) throw Exception(STransactionLost);
  try {
    TCRVirtualTransaction::Commit();
  } catch (...) {
    if (C) {
      C->UndoPreparedFiles();
      C->RaiseUndoFailures(std::current_exception());
    }
    throw;
  }
}

void TJetVirtualTransaction::Rollback() {
  TJetVirtualConnection* C = JetConnection();
  if (C) C->ForgetLostTransaction();
  if (TCRVirtualTransaction::GetInTransaction())
    TCRVirtualTransaction::Rollback();
  else
    Active = false;
  // A file whose commit failed keeps its update (its pages must not reach
  // the file with a later flush) after the engine's transaction ended: the
  // rollback drops it too.
  if (C && C->Databases)
    for (auto& D : C->Databases->Items)
      if (D->InUpdate) D->RollbackUpdate();
}

// ---------------------------------------------------------------------------
// TJetVirtualLoader

void TJetVirtualLoader::CreateCommand() {
  Command = New<TJetVirtualCommand>();
  Command->SetProp(pcSkipSQLParsing, true);
}

}  // namespace ax
