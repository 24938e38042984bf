// The SQL lexer, the clause list and the routines that read and edit the
// first SELECT of a statement. The lexer's strings, quoted identifiers,
// comments and statement ends are checked against SQLite's own tokenizer
// through gen/sqllexer.golden (written by gen/sqllexer_gen.py).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "core/CRParser.h"
#include "core/LexTestTools.h"
#include "core/LimitDialectParser.h"

namespace {

using namespace ax;
using coretest::TLimitDialectParser;

using lextest::TLex;

// Checks the SQL lexer lexeme by lexeme, along with its keyword and symbol lists and its
// predicates. It also checks the routines that read and edit the WHERE, FROM and ORDER BY parts of
// the first SELECT, and the lexer's agreement with a golden file of SQLite tokenizer results.
// LexSQL lexes text with a new TSQLParser and returns its lexemes through lextest::ReadLexemes,
// leaving out blanks unless Blanks is set. Editing tests go through TEdit closures bound to the
// base or limit-dialect class, so one table of name, input, argument and expected text covers
// every routine. The golden test rebuilds, for each input, a byte mask of open regions and a
// completeness flag, and compares both to the file.
std::vector<TLex> LexSQL(const std::string& Text, bool Blanks = false) {
  auto P = New<TSQLParser>(Text);
  P->OmitBlank = !Blanks;
  return lextest::ReadLexemes(*P);
}

TEST(SQLParser, LexerTable) {
  // LexSQL is called without Blanks, so no blank lexemes are expected. A string lexeme loses its
  // quotes, and a doubled quote splits it in two ("'It''s'" gives "It" and "s"). A double-quoted
  // identifier keeps its quotes. "//" and "<>" each come back as two symbols, and keywords come
  // back upper-cased whatever their case.
  struct {
    std::string Text;
    std::vector<TLex> Expected;
  } Cases[] = {
      {"-- c", {{lxComment, "-- c"}}},
      {"a -- c\nb", {{lxIdent, "a"}, {lxComment, "-- c"}, {lxIdent, "b"}}},
      {"//", {{15, "/"}, {15, "/"}}},
      {"#tmp a$b", {{lxIdent, "#tmp"}, {lxIdent, "a$b"}}},
      {"\"ab c\"", {{lxIdent, "\"ab c\""}}},
      {"\"select\"", {{lxIdent, "\"select\""}}},  // quoted: never a keyword
      {"x.y", {{lxIdent, "x"}, {14, "."}, {lxIdent, "y"}}},
      {"1.5", {{lxNumber, "1.5"}}},
      {"<>", {{lxSymbol, "<"}, {lxSymbol, ">"}}},
      {"'It''s'", {{lxString, "It"}, {lxString, "s"}}},
      {":p ?1 @v", {{16, ":"}, {lxIdent, "p"}, {21, "?"}, {lxNumber, "1"}, {22, "@"}, {lxIdent, "v"}}},
      {"select Distinct x from t", {{148, "SELECT"}, {111, "DISTINCT"}, {lxIdent, "x"}, {117, "FROM"}, {lxIdent, "t"}}},
      {"a and not b or c", {{lxIdent, "a"}, {101, "AND"}, {131, "NOT"}, {lxIdent, "b"}, {135, "OR"}, {lxIdent, "c"}}},
      {"(*,;=)", {{8, "("}, {10, "*"}, {12, ","}, {17, ";"}, {19, "="}, {9, ")"}}},
      {"+-!|", {{lxSymbol, "+"}, {lxSymbol, "-"}, {lxSymbol, "!"}, {lxSymbol, "|"}}},
      // The end of a block comment is searched behind its opening marker,
      // as the SQL engine does: "/*/" opens a comment.
      {"/*/ y */ z", {{lxComment, "/*/ y */"}, {lxIdent, "z"}}},
      {"/**/z", {{lxComment, "/**/"}, {lxIdent, "z"}}},
      // An inline comment ends at LF or CR LF; a lone CR stays inside.
      {"-- c\r\nb", {{lxComment, "-- c"}, {lxIdent, "b"}}},
      {"-- c\rb\nd", {{lxComment, "-- c\rb"}, {lxIdent, "d"}}},
      // A form feed is a blank, as the SQL engine reads it.
      {"select\fx\f\ffrom t", {{148, "SELECT"}, {lxIdent, "x"}, {117, "FROM"}, {lxIdent, "t"}}},
  };
  // The case text is streamed on failure so that a mismatch names its input.
  for (const auto& C : Cases) EXPECT_EQ(LexSQL(C.Text), C.Expected) << C.Text;
}

TEST(SQLParser, KeywordListAndPredicates) {
  TLexemList* K = SQLKeywordLexems();
  ASSERT_NE(K, nullptr);
  // These counts pin the size of both lists, so adding or removing a keyword or symbol must update
  // them.
  EXPECT_EQ(K->GetCount(), 53);
  EXPECT_EQ(SQLSymbolLexems()->GetCount(), 11);
  int32_t Code;
  ASSERT_TRUE(K->TryGetValue("TRANSACTION", Code));
  EXPECT_EQ(Code, 152);
  ASSERT_TRUE(K->TryGetValue("FIRST", Code));
  EXPECT_EQ(Code, 164);
  auto P = New<TSQLParser>("");
  // The comparison is case-sensitive: only the upper-case spelling matches.
  EXPECT_TRUE(P->IsNullLexem("NULL"));
  EXPECT_FALSE(P->IsNullLexem("null"));
  for (int32_t C : {118, 121, 126, 127, 138, 145}) EXPECT_TRUE(P->IsJoinLexem(C)) << C;
  EXPECT_FALSE(P->IsJoinLexem(133));
  EXPECT_TRUE(P->IsSelectModifier(100));
  EXPECT_TRUE(P->IsSelectModifier(111));
  EXPECT_FALSE(P->IsSelectModifier(148));
  EXPECT_FALSE(P->IsNotStringLexem(lxString));
  EXPECT_TRUE(P->IsNotStringLexem(lxIdent));
  EXPECT_FALSE(P->IsSpecialLexem(148));
  EXPECT_FALSE(P->IsSpecialName("x"));
  // A swapped pair gives 1 and -1, and equal codes give 0. The value -2 is what the parser returns
  // for the pair (156, 117).
  EXPECT_EQ(P->CompareClauses(156, 136), -1);
  EXPECT_EQ(P->CompareClauses(136, 156), 1);
  EXPECT_EQ(P->CompareClauses(156, 117), -2);
  EXPECT_EQ(P->CompareClauses(119, 119), 0);
  EXPECT_TRUE(P->IsClause(123));
  EXPECT_FALSE(P->IsClause(128));
}

// Class references handed to the routines under test; the ORDER BY cases show both treat LIMIT as
// ending the list.
const TSQLParserClass kSQL = ClassRefOf<TSQLParser, TSQLParser, const AnsiString&>();
const TSQLParserClass kLimit = ClassRefOf<TLimitDialectParser, TSQLParser, const AnsiString&>();

using TEdit = std::function<std::string(const std::string&, const std::string&)>;

// Reading routines ignore the second argument. Where returns empty when the first SELECT has no
// WHERE, as the UPDATE and bracketed-subquery cases show.
const TEdit Where = [](const std::string& S, const std::string&) {
  std::string R;
  GetWhereClauseText(R, S, kSQL, false, "&");
  return R;
};
const TEdit From = [](const std::string& S, const std::string&) {
  std::string R;
  GetFromClauseText(R, S, kSQL, false, "&");
  return R;
};
const TEdit Add = [](const std::string& S, const std::string& A) {
  std::string R;
  AddWhereCondition(R, S, A, kSQL, false, "&");
  return R;
};
const TEdit SetCond = [](const std::string& S, const std::string& A) {
  std::string R;
  SetWhereCondition(R, S, A, kSQL, false, "&");
  return R;
};
const TEdit SetClause = [](const std::string& S, const std::string& A) {
  std::string R;
  // This routine takes a boolean of true and no "&" argument, unlike the condition edits, which
  // pass false and "&".
  SetWhereClause(R, S, A, kSQL, true);
  return R;
};
const TEdit Order = [](const std::string& S, const std::string& A) {
  std::string R;
  SetOrderByClause(R, S, A, kSQL);
  return R;
};
// Same as Order but with the limit-dialect class, which the "order limit dialect added" case
// relies on.
const TEdit OrderLimit = [](const std::string& S, const std::string& A) {
  std::string R;
  SetOrderByClause(R, S, A, kLimit);
  return R;
};
const TEdit OrderText = [](const std::string& S, const std::string&) {
  std::string R;
  GetOrderByText(R, S, kSQL);
  return R;
};
const TEdit OrderTextLimit = [](const std::string& S, const std::string&) {
  std::string R;
  GetOrderByText(R, S, kLimit);
  return R;
};

// Fn points at one of the global TEdit objects, which outlive every case table.
struct TEditCase {
  const char* Name;
  const TEdit* Fn;
  std::string SQL;
  std::string Arg;
  std::string Expected;
};

TEST(SQLEditing, Table) {
  // Q holds both a WHERE and an ORDER BY, so each edit can be seen to leave the other clause in
  // place.
  const std::string Q = "SELECT * FROM t WHERE a = 1 ORDER BY a";
  // AddWhereCondition brackets an old condition, joins the new one with AND and leaves two blanks
  // before the next clause ("WHERE (a = 1) AND b = 2  ORDER BY a"). A new WHERE starts on a new
  // line, a trailing ";" stays last, and an UPDATE comes back unchanged. When the old condition
  // ends in a line comment, a line break goes before the closing bracket so the bracket is not
  // commented out.
  const std::vector<TEditCase> Cases = {
      {"where text", &Where, Q, "", "a = 1"},
      {"from text", &From, Q, "", "t"},
      {"where keeps trailing blank", &Where, "SELECT * FROM t WHERE a = 1 ", "", "a = 1 "},
      {"where in brackets", &Where, "SELECT * FROM (SELECT a FROM u WHERE a > 1) q", "", ""},
      {"from with join", &From, "SELECT * FROM a JOIN b ON a.x = b.x WHERE 1", "", "a JOIN b ON a.x = b.x"},
      {"where of update", &Where, "UPDATE t SET a = 1 WHERE b = 2", "", ""},
      {"where behind macro", &Where, "SELECT * FROM t &where", "", ""},
      {"where before bracket", &Where, "SELECT * FROM t WHERE(a=1)ORDER BY a", "", "(a=1)"},

      {"add to where", &Add, Q, "b = 2", "SELECT * FROM t WHERE (a = 1) AND b = 2  ORDER BY a"},
      {"add new where", &Add, "SELECT * FROM t", "b = 2", "SELECT * FROM t\nWHERE b = 2 "},
      {"add before semicolon", &Add, "SELECT * FROM t;", "b = 2", "SELECT * FROM t\nWHERE b = 2 ;"},
      {"add to empty where", &Add, "SELECT * FROM t WHERE", "b = 2", "SELECT * FROM t WHERE b = 2"},
      {"add blanks only", &Add, Q, " \t ", Q},
      {"add after macro", &Add, "SELECT * FROM t &where", "b = 2",
       "SELECT * FROM t &where\nWHERE b = 2 "},
      {"add after with", &Add, "WITH c AS (SELECT x FROM u WHERE x = 1) SELECT * FROM c", "b = 2",
       "WITH c AS (SELECT x FROM u WHERE x = 1) SELECT * FROM c\nWHERE b = 2 "},
      {"add after comment", &Add, "SELECT * FROM t WHERE a = 1 -- note", "b = 2",
       "SELECT * FROM t WHERE (a = 1 -- note\n) AND b = 2 "},
      {"add before group", &Add, "SELECT a FROM t GROUP BY a", "b = 2",
       "SELECT a FROM t\nWHERE b = 2  GROUP BY a"},
      {"add to update", &Add, "UPDATE t SET a = 1", "b = 2", "UPDATE t SET a = 1"},
      {"add to where bracket", &Add, "SELECT * FROM t WHERE(a=1) ORDER BY a", "b=2",
       "SELECT * FROM t WHERE((a=1)) AND b=2  ORDER BY a"},

      {"set where", &SetCond, Q, "b = 2", "SELECT * FROM t WHERE  b = 2 ORDER BY a"},
      {"set new where", &SetCond, "SELECT * FROM t", "b = 2", "SELECT * FROM t\nWHERE b = 2 "},
      {"set blanks only", &SetCond, Q, "  ", Q},
      {"set where bracket", &SetCond, "SELECT * FROM t WHERE(a=1) ORDER BY a", "b=2",
       "SELECT * FROM t WHERE b=2 ORDER BY a"},
      // What the engine takes for a comment is no WHERE clause: the filter
      // must not land inside it.
      {"set behind slash star slash", &SetCond, "SELECT * FROM t /*/ WHERE a = 1 */", "id = 5",
       "SELECT * FROM t /*/ WHERE a = 1 */\nWHERE id = 5 "},
      {"set behind lone CR comment", &SetCond, "SELECT * FROM t -- c\rWHERE a = 1", "id = 5",
       "SELECT * FROM t -- c\rWHERE a = 1\nWHERE id = 5 "},

      {"where clause replaced", &SetClause, Q, "b = 2", "SELECT * FROM t WHERE b = 2 ORDER BY a"},
      {"where clause removed", &SetClause, Q, "", "SELECT * FROM t ORDER BY a"},
      {"where clause added", &SetClause, "SELECT * FROM t", "b = 2", "SELECT * FROM t WHERE b = 2"},
      {"where clause bracket", &SetClause, "SELECT * FROM t WHERE(a=1) ORDER BY a", "b=2",
       "SELECT * FROM t WHERE b=2 ORDER BY a"},
      {"where clause added CR", &SetClause, "SELECT *\r\nFROM t", "b = 2",
       "SELECT *\r\nFROM t\n  WHERE b = 2"},

      {"order replaced", &Order, "SELECT * FROM t ORDER BY a, b LIMIT 5", "c;d",
       "SELECT * FROM t ORDER BY c,d LIMIT 5"},
      {"order removed", &Order, "SELECT * FROM t ORDER BY a, b LIMIT 5", "", "SELECT * FROM t LIMIT 5"},
      {"order added", &Order, "SELECT * FROM t", "c", "SELECT * FROM t ORDER BY c"},
      {"order added before semicolon", &Order, "SELECT * FROM t;", "c", "SELECT * FROM t ORDER BY c;"},
      {"order replaced before semicolon", &Order, "SELECT * FROM t ORDER BY a;", "c",
       "SELECT * FROM t ORDER BY c;"},
      {"order removed at end", &Order, "SELECT * FROM t ORDER BY a DESC", "", "SELECT * FROM t"},
      {"order with case", &Order, "SELECT * FROM t ORDER BY CASE WHEN a THEN 1 ELSE 2 END, b LIMIT 5", "c",
       "SELECT * FROM t ORDER BY c LIMIT 5"},
      {"order in subquery untouched", &Order, "SELECT * FROM (SELECT a FROM u ORDER BY a) q", "c",
       "SELECT * FROM (SELECT a FROM u ORDER BY a) q ORDER BY c"},
      {"order added CR", &Order, "SELECT *\r\nFROM t", "c", "SELECT *\r\nFROM t\n  ORDER BY c"},
      // No blank before the keyword that ends the list: nothing of the old
      // list stays behind.
      {"order no blank replaced", &Order, "SELECT * FROM t ORDER BY (a)LIMIT 5", "c",
       "SELECT * FROM t ORDER BY c LIMIT 5"},
      {"order no blank removed", &Order, "SELECT * FROM t ORDER BY (a)LIMIT 5", "", "SELECT * FROM t LIMIT 5"},
      {"order comment before keyword", &Order, "SELECT * FROM t ORDER BY a/*x*/LIMIT 5", "c",
       "SELECT * FROM t ORDER BY c /*x*/LIMIT 5"},
      {"order by bracket", &Order, "SELECT * FROM t ORDER BY(a) LIMIT 5", "c",
       "SELECT * FROM t ORDER BY c LIMIT 5"},
      {"order limit dialect added", &OrderLimit, "SELECT * FROM t LIMIT 5", "c",
       "SELECT * FROM t ORDER BY c LIMIT 5"},
      {"order of update", &Order, "UPDATE t SET a = 1", "c", "UPDATE t SET a = 1"},
      // An ORDER BY list is an expression list: keywords inside it do not
      // end it.
      {"order keyword function", &Order, "SELECT name FROM t ORDER BY LEFT(name, 3)", "c",
       "SELECT name FROM t ORDER BY c"},
      {"order is null list", &Order, "SELECT a FROM t ORDER BY a IS NULL, a", "c",
       "SELECT a FROM t ORDER BY c"},
      {"order is null dropped", &Order, "SELECT a FROM t ORDER BY a IS NOT NULL AND b, a LIMIT 2",
       "", "SELECT a FROM t LIMIT 2"},
      {"order text keyword function", &OrderText, "SELECT name FROM t ORDER BY LEFT(name, 3), a IS NULL",
       "", "LEFT(name, 3), a IS NULL"},
      // A comment between ORDER and BY.
      {"order comment between", &Order, "SELECT a FROM t ORDER /* c */ BY a", "c",
       "SELECT a FROM t ORDER /* c */ BY c"},
      {"order comment between dropped", &Order, "SELECT a FROM t ORDER -- c\n BY a", "",
       "SELECT a FROM t"},
      // LIMIT ends the statement part in every dialect.
      {"order added base limit", &Order, "SELECT a FROM t WHERE a = 1 LIMIT 3", "c",
       "SELECT a FROM t WHERE a = 1 ORDER BY c LIMIT 3"},
      {"add before base limit", &Add, "SELECT a FROM t WHERE a = 1 LIMIT 3", "b = 2",
       "SELECT a FROM t WHERE (a = 1) AND b = 2  LIMIT 3"},
      {"where clause replaced before semicolon", &SetClause, "SELECT * FROM t WHERE a = 1;", "b = 2",
       "SELECT * FROM t WHERE b = 2;"},
      {"where clause added before semicolon", &SetClause, "SELECT * FROM t;", "b = 2",
       "SELECT * FROM t WHERE b = 2;"},
      {"where clause before limit", &SetClause, "SELECT a FROM t WHERE a = 1 LIMIT 3", "b = 2",
       "SELECT a FROM t WHERE b = 2 LIMIT 3"},
      {"from text before limit", &From, "SELECT a FROM t LIMIT 3", "", "t"},
      // EXCEPT and INTERSECT end the first SELECT as UNION does.
      {"add before except", &Add, "SELECT a FROM t EXCEPT SELECT a FROM u", "b = 2",
       "SELECT a FROM t\nWHERE b = 2  EXCEPT SELECT a FROM u"},
      {"add to where before intersect", &Add, "SELECT a FROM t WHERE b = 2 intersect SELECT a FROM u",
       "c = 3", "SELECT a FROM t WHERE (b = 2) AND c = 3  intersect SELECT a FROM u"},
      {"set where before except", &SetCond,
       "SELECT a FROM t EXCEPT SELECT a FROM u WHERE c = 2", "b = 1",
       "SELECT a FROM t\nWHERE b = 1  EXCEPT SELECT a FROM u WHERE c = 2"},
      {"where text before except", &Where,
       "SELECT a FROM t WHERE b = 1 EXCEPT SELECT a FROM u WHERE c = 2", "", "b = 1"},
      {"where clause before intersect", &SetClause,
       "SELECT a FROM t WHERE b = 1 INTERSECT SELECT a FROM u", "", "SELECT a FROM t INTERSECT SELECT a FROM u"},
      {"quoted except is a name", &Where, "SELECT a FROM t WHERE \"except\" = 1", "", "\"except\" = 1"},
      // A WHERE that holds only a comment takes the condition after it.
      {"add to comment-only where", &Add, "SELECT * FROM t WHERE /* c */", "b = 2",
       "SELECT * FROM t WHERE /* c */\nb = 2 "},
      {"set comment-only where", &SetCond, "SELECT * FROM t WHERE -- c\nORDER BY a", "b = 2",
       "SELECT * FROM t WHERE -- c\nb = 2 \nORDER BY a"},

      {"order text", &OrderText, "SELECT * FROM t ORDER BY a, b DESC ", "", "a, b DESC"},
      {"order text offset", &OrderText, "SELECT * FROM t ORDER BY(a) OFFSET 3", "", "(a)"},
      {"order text base limit", &OrderText, "SELECT * FROM t ORDER BY a LIMIT 5", "", "a"},
      {"order text dialect limit", &OrderTextLimit, "SELECT * FROM t ORDER BY a LIMIT 5", "", "a"},
      {"order text none", &OrderText, "SELECT * FROM t", "", ""},
  };
  // The case name is streamed on failure so that a mismatch points at its entry.
  for (const auto& C : Cases) EXPECT_EQ((*C.Fn)(C.SQL, C.Arg), C.Expected) << C.Name;
}

TEST(SQLEditing, FindWhereInsertPos) {
  struct {
    std::string SQL;
    std::string Condition;
    int32_t WherePos, EndPos;
  } Cases[] = {
      {"SELECT * FROM t WHERE a = 1 ORDER BY a", ") AND b ", 23, 27},
      {"SELECT * FROM t", "\nWHERE b ", 16, 15},
      {"SELECT * FROM t WHERE", " b", 22, 21},
      {"UPDATE t SET a = 1", "b", -1, -1},
  };
  for (const auto& C : Cases) {
    // Cond is in-out: the routine rewrites "b" into the text to insert. It gives ") AND b " after
    // an existing condition, "\nWHERE b " when there is no WHERE and " b" after an empty WHERE,
    // and leaves it unchanged for an UPDATE.
    std::string Cond = "b";
    int32_t W = 0, E = 0;
    // The expected values fit one-based positions of the old condition's first and last
    // characters: "a = 1" spans 23 to 27. With no condition, W is one past the text's end and E is
    // its end, so the 15-character "SELECT * FROM t" gives 16 and 15. Both are -1 when there is
    // nothing to edit.
    FindWhereInsertPos(C.SQL, Cond, kSQL, false, "&", W, E);
    EXPECT_EQ(Cond, C.Condition) << C.SQL;
    EXPECT_EQ(W, C.WherePos) << C.SQL;
    EXPECT_EQ(E, C.EndPos) << C.SQL;
  }
}

TEST(SQLEditing, LexerErrorPassesThrough) {
  std::string R = "unchanged";
  // The trailing vertical tab makes lexing fail, and the expected Exception shows the failure
  // reaches the caller rather than being absorbed.
  EXPECT_THROW(AddWhereCondition(R, "SELECT * FROM t\v", "b = 1", kSQL, false, "&"), Exception);
}

// ---------------------------------------------------------------------------
// SQLite oracle

TEST(SQLParser, AgreesWithSQLiteTokenizer) {
  // ACCESS_SOURCE_DIR must be a string literal, since it is joined to the path by literal
  // concatenation.
  std::ifstream F(std::string(ACCESS_SOURCE_DIR "/tests/core/gen/sqllexer.golden"));
  ASSERT_TRUE(F.good()) << "sqllexer.golden is missing";
  std::string Line;
  int Entries = 0;
  while (std::getline(F, Line)) {
    if (Line.empty() || Line[0] == '#') continue;
    std::istringstream In(Line);
    std::string Hex, SQLiteMask, Complete;
    // Each entry holds three blank-separated fields: the text in hex, SQLite's per-byte mask and a
    // "0" or "1" completeness flag.
    In >> Hex >> SQLiteMask >> Complete;
    const std::string Text = testtools::TextOfHex(Hex);
    // The mask holds one character per byte of the decoded text, so the indexes below line up with
    // it.
    ASSERT_EQ(SQLiteMask.size(), Text.size());
    ++Entries;

    // The bytes that leave a string, quoted identifier or comment open.
    std::string Mask(Text.size(), '0');
    auto P = New<TSQLParser>(Text);
    // Blanks are returned too, so the loop sees every lexeme up to the end and Unclosed describes
    // the very last one.
    P->OmitBlank = false;
    std::string Lex;
    int32_t LastSignificant = lxEnd;
    bool Unclosed = false;
    for (;;) {
      int32_t C = P->GetNext(Lex);
      if (C == lxEnd) break;
      // [A, B) is the lexeme's byte span in Text. Raw keeps the quotes that Lex drops for strings.
      const size_t A = size_t(P->GetPrevPos()), B = size_t(P->GetCurrPos());
      const std::string Raw = Text.substr(A, B - A);
      // Leaving From equal to To marks nothing, which is what every other kind of lexeme needs.
      size_t From = A, To = A;  // [From, To) is open
      Unclosed = false;
      // A quoted lexeme is open from its opening quote up to but not including its closing quote.
      // An unclosed one stays open to its end. For example, "'ab'" at bytes 0 to 3 marks bytes 0
      // to 2 and leaves the closing quote at "0".
      if (C == lxString || (C == lxIdent && Raw[0] == '"')) {
        const bool Closed = Raw.size() >= 2 && Raw.back() == Raw[0];
        From = A;
        To = Closed ? B - 1 : B;
        Unclosed = !Closed;
      } else if (C == lxComment && Raw.compare(0, 2, "--") == 0) {
        From = A + 1;
        To = B;
      } else if (C == lxComment) {
        const bool Closed = Raw.size() >= 4 && Raw.compare(Raw.size() - 2, 2, "*/") == 0;
        From = A + 1;
        To = Closed ? B - 1 : B;
        Unclosed = !Closed;
      }
      for (size_t I = From; I < To; ++I) Mask[I] = '1';
      // Blanks and comments leave the last significant lexeme unchanged.
      if (C != lxBlank && C != lxComment) LastSignificant = C;
    }
    EXPECT_EQ(Mask, SQLiteMask) << Text;
    // Complete means the last significant lexeme is 17, the code the lexer table pairs with ";",
    // and the final lexeme leaves nothing open. "SELECT 1; -- c" counts as complete because a line
    // comment never sets Unclosed.
    const bool Ours = LastSignificant == 17 && !Unclosed;
    EXPECT_EQ(Ours ? "1" : "0", Complete) << Text;
  }
  // Without this check, an empty golden file would pass.
  EXPECT_GT(Entries, 0);
}

}  // namespace
