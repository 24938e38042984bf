// The SQLite dialect lexer and the quoting of object names, with the linked
// engine as the judge of what a generated name means.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/LexTestTools.h"
#include "provider/CRAccess.h"
#include "sqlite/LiteClassesVirtual.h"
#include "sqlite/LiteParserVirtual.h"

using namespace ax;
using lextest::TLex;

namespace {

std::vector<TLex> LexLite(const std::string& Text) {
  auto P = New<TLiteParser>(Text);
  return lextest::ReadLexemes(*P);
}

// The dialect object of an SQLite connection: names quoted in square brackets.
class TBracketSQLInfo : public TSQLInfo {
 public:
  char LeftQuote() const override { return '['; }
  char RightQuote() const override { return ']'; }
};

std::string Quoted(const std::string& Name) {
  TBracketSQLInfo Info;
  std::string R;
  QuoteObjectName(Info, R, Name);
  return R;
}

}  // namespace

TEST(LiteParser, Lexemes) {
  const struct {
    std::string Text;
    std::vector<TLex> Expected;
  } Cases[] = {
      {"[Order Details]", {{lxIdent, "[Order Details]"}}},
      {"\"a b\" `c d`", {{lxIdent, "\"a b\""}, {lxIdent, "`c d`"}}},
      {"[select] \"from\"", {{lxIdent, "[select]"}, {lxIdent, "\"from\""}}},
      // Only "]" ends a bracket; a double quote inside is part of the name.
      {"[a\"b] x", {{lxIdent, "[a\"b]"}, {lxIdent, "x"}}},
      {"[unclosed", {{lxIdent, "[unclosed"}}},
      {"create table t", {{lxCREATE, "CREATE"}, {lxTABLE, "TABLE"}, {lxIdent, "t"}}},
      {"Alter Drop Pragma Trigger", {{1000, "ALTER"}, {1004, "DROP"}, {1002, "PRAGMA"}, {1003, "TRIGGER"}}},
      {"default index", {{1005, "DEFAULT"}, {1006, "INDEX"}}},
      {"foreign field add unique", {{1007, "FOREIGN"}, {1009, "FIELD"}, {1010, "ADD"}, {1011, "UNIQUE"}}},
      {"date type check user", {{1012, "DATE"}, {1013, "TYPE"}, {1014, "CHECK"}, {1015, "USER"}}},
      {"order by x limit 5", {{136, "ORDER"}, {105, "BY"}, {lxIdent, "x"}, {128, "LIMIT"}, {lxNumber, "5"}}},
      {"select 'it''s' from t", {{148, "SELECT"}, {lxString, "it"}, {lxString, "s"}, {117, "FROM"}, {lxIdent, "t"}}},
      {"-- note\n:p", {{lxComment, "-- note"}, {16, ":"}, {lxIdent, "p"}}},
  };
  for (const auto& C : Cases) EXPECT_EQ(LexLite(C.Text), C.Expected) << C.Text;
}

TEST(LiteParser, ClausesAndLists) {
  auto Lite = New<TLiteParser>("");
  auto Plain = New<TSQLParser>("");
  EXPECT_TRUE(Lite->IsClause(128));   // LIMIT ends a clause in the dialect
  EXPECT_FALSE(Plain->IsClause(128));
  for (int32_t Code : {156, 119, 120, 153, 123, 130, 136}) EXPECT_TRUE(Lite->IsClause(Code));
  // The shared clauses come first, in their order; LIMIT last.
  EXPECT_EQ(Lite->CompareClauses(156, 128), -1);
  EXPECT_EQ(Lite->CompareClauses(136, 128), -1);
  // A copy of the shared keywords plus sixteen dialect words.
  EXPECT_EQ(LiteKeywordLexems()->Count(), SQLKeywordLexems()->Count() + 16);
  EXPECT_EQ(SQLKeywordLexems()->IndexOf("PRAGMA"), -1);  // the shared list is unchanged
  // The class reference creates a dialect lexer.
  TSQLParserClass Ref = LiteParserClass();
  EXPECT_STREQ(Ref.ClassName(), "TLiteParser");
  auto P = Ref.Create("[x y]");
  std::string Lex;
  EXPECT_EQ(P->GetNext(Lex), lxIdent);
  EXPECT_EQ(Lex, "[x y]");
}

TEST(LiteParser, QuoteObjectName) {
  const struct {
    const char* Name;
    const char* Result;
  } Cases[] = {
      {"[abc]", "abc"},     {"[a b]", "[a b]"},   {"select", "[select]"}, {"Order", "[Order]"},
      {"main.t", "[main.t]"}, {"abc", "abc"},     {"a_b$1", "a_b$1"},     {"1abc", "[1abc]"},
      {"x-y", "[x-y]"},     {"[main.t]", "[main.t]"}, {"[limit]", "[limit]"}, {"pragma", "[pragma]"},
      {"[", "[[]"},         {"", ""},
      // Words the engine reserves beyond the dialect lexer's list.
      {"NotNull", "[NotNull]"}, {"null", "[null]"}, {"In", "[In]"}, {"Using", "[Using]"},
      {"References", "[References]"}, {"temp", "[temp]"}, {"Nulls", "[Nulls]"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Quoted(C.Name), C.Result) << C.Name;
}

TEST(LiteParser, QuotedNamesMeanTheNameToTheEngine) {
  // Each generated name creates a table whose stored name is the name itself.
  const char* Names[] = {"abc", "a b", "select", "Order", "main.t", "x-y", "1abc", "limit",
                         "where", "index", "default", "ü", "NotNull", "Null", "In", "Using",
                         "Primary", "Exists", "References", "Constraint", "If", "Glob"};
  sqlite3* DB = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &DB, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  for (const char* N : Names) {
    const std::string SQL = "CREATE TABLE " + Quoted(N) + " (x)";
    char* Err = nullptr;
    EXPECT_EQ(sqlite3_exec(DB, SQL.c_str(), nullptr, nullptr, &Err), SQLITE_OK)
        << SQL << ": " << (Err ? Err : "");
    sqlite3_free(Err);
    sqlite3_stmt* St = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(DB, "SELECT count(*) FROM sqlite_master WHERE name = ?", -1, &St,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_text(St, 1, N, -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(St), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(St, 0), 1) << N;
    sqlite3_finalize(St);
  }
  sqlite3_close(DB);
}

// The SELECTs of a compound statement: split at UNION [ALL], EXCEPT and
// INTERSECT outside brackets, strings, quoted names and comments, each a
// statement that can be prepared alone.
TEST(LiteParser, CompoundSelectParts) {
  struct TCase {
    std::string SQL;
    std::vector<std::string> Parts;  // trimmed; none for a plain statement
  };
  const TCase Cases[] = {
      {"SELECT a FROM t", {}},
      {"SELECT a FROM t UNION SELECT 'abc'", {"SELECT a FROM t", "SELECT 'abc'"}},
      // The ORDER BY and LIMIT of the whole compound belong to no SELECT.
      {"SELECT a FROM t union all SELECT b FROM u ORDER BY 1",
       {"SELECT a FROM t", "SELECT b FROM u"}},
      {"SELECT a FROM t UNION SELECT b FROM u LIMIT 3", {"SELECT a FROM t", "SELECT b FROM u"}},
      {"SELECT a FROM t UNION SELECT max(b) OVER (ORDER BY b) FROM u",
       {"SELECT a FROM t", "SELECT max(b) OVER (ORDER BY b) FROM u"}},
      // A WITH clause is every SELECT's.
      {"WITH w(x) AS (SELECT 1 UNION SELECT 2) SELECT x FROM w UNION ALL VALUES (3) ORDER BY 1",
       {"WITH w(x) AS (SELECT 1 UNION SELECT 2) SELECT x FROM w",
        "WITH w(x) AS (SELECT 1 UNION SELECT 2) VALUES (3)"}},
      {"WITH w AS (SELECT 1) SELECT * FROM w", {}},
      {"SELECT 1 EXCEPT SELECT 2 INTERSECT SELECT 3", {"SELECT 1", "SELECT 2", "SELECT 3"}},
      {"SELECT * FROM (SELECT a FROM t UNION SELECT 1)", {}},
      {"SELECT a FROM t WHERE a IN (SELECT 1 UNION SELECT 2)", {}},
      {"SELECT 'x UNION y', \"union\", [except] FROM t -- UNION\n", {}},
      {"SELECT a /* INTERSECT */ FROM t", {}},
      {"SELECT (SELECT 1) UNION SELECT (2)", {"SELECT (SELECT 1)", "SELECT (2)"}},
  };
  auto Trim = [](std::string S) {
    const size_t B = S.find_first_not_of(" \t\r\n");
    if (B == std::string::npos) return std::string();
    return S.substr(B, S.find_last_not_of(" \t\r\n") - B + 1);
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> Got;
    for (const AnsiString& P : CompoundSelectParts(C.SQL)) Got.push_back(Trim(P));
    EXPECT_EQ(Got, C.Parts) << C.SQL;
  }
}
