// Every statement the SQL editing routines produce must still be one the
// engine accepts: a corpus of statements with functions, comments, strings,
// brackets, nested SELECTs and compound SELECTs is edited in every way and
// each result is prepared by SQLite itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "core/CRParser.h"
#include "core/LimitDialectParser.h"

namespace {

using namespace ax;
using coretest::TLimitDialectParser;

// Runs each editing routine over a corpus of statements that SQLite accepts, for both the base
// parser class and the limit-dialect class, and checks that SQLite still prepares each result.
// TEngine prepares text against an in-memory database. Editings builds named closures around the
// add, set and order routines, each with a list of words its output must not lose. WordCounts
// compares those words before and after an edit. A second test checks that the condition-adding
// edits turn a statement with an empty WHERE into one the engine accepts.
const TSQLParserClass kBase = ClassRefOf<TSQLParser, TSQLParser, const AnsiString&>();
const TSQLParserClass kLimitDialect =
    ClassRefOf<TLimitDialectParser, TSQLParser, const AnsiString&>();

// An in-memory engine with the corpus's tables.
class TEngine {
 public:
  TEngine() {
    // Both tables carry the same six columns, so every column, table and alias that the corpus or
    // an edited result names can be resolved when it is prepared.
    sqlite3_open_v2(":memory:", &DB, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(DB,
                 "CREATE TABLE t(a, b, c, name, id, x);"
                 "CREATE TABLE u(a, b, c, name, id, x);",
                 nullptr, nullptr, nullptr);
  }
  ~TEngine() { sqlite3_close(DB); }

  // Empty when SQL is one statement the engine prepares; else its message.
  std::string PrepareError(const std::string& SQL) const {
    sqlite3_stmt* St = nullptr;
    const char* Tail = nullptr;
    // Prepare compiles only the first statement and points Tail just past it. Text made only of
    // blanks or comments gives SQLITE_OK with a null statement, which is reported here as "no
    // statement".
    const int Rc = sqlite3_prepare_v2(DB, SQL.c_str(), int(SQL.size()), &St, &Tail);
    std::string Err;
    if (Rc != SQLITE_OK)
      Err = sqlite3_errmsg(DB);
    else if (!St)
      Err = "no statement";
    // Finalize accepts a null statement, so it runs on every path, before the tail is examined.
    sqlite3_finalize(St);
    if (Err.empty() && Tail) {
      // Only blanks and comments may follow the one statement.
      const std::string Rest(Tail);
      sqlite3_stmt* More = nullptr;
      // Preparing the tail again tells trailing blanks or comments from a second statement. For
      // example, "SELECT a FROM t; -- x" leaves " -- x", which yields no statement, so Err stays
      // empty. "SELECT 1; SELECT 2" yields one and is reported.
      if (sqlite3_prepare_v2(DB, Rest.c_str(), -1, &More, nullptr) == SQLITE_OK && More)
        Err = "a second statement: " + Rest;
      sqlite3_finalize(More);
    }
    return Err;
  }

 private:
  // Owned handle: the constructor opens it and the destructor closes it.
  sqlite3* DB = nullptr;
};

// Statements the engine accepts as they are.
const std::vector<std::string> kCorpus = {
    "SELECT a FROM t",
    "SELECT a FROM t;",
    "select a from t where a = 1 order by a",
    "SELECT a, b FROM t WHERE a = 1 ORDER BY a",
    "SELECT a FROM t WHERE a = 1 -- note",
    "SELECT a FROM t WHERE a = 1 /* note */",
    "SELECT a FROM t -- note\nWHERE a = 1",
    "SELECT a FROM t WHERE /* lead */ a IS NULL",
    "SELECT name FROM t ORDER BY substr(name, 1, 3) DESC, length(name)",
    "SELECT a FROM t ORDER BY a IS NULL, a",
    "SELECT a FROM t ORDER BY a IS NULL, a NULLS FIRST, b NOT IN (1, 2)",
    "SELECT a FROM t ORDER BY a IS NOT NULL AND b > 1 OR c IN (1, 2), a",
    "SELECT a FROM t ORDER /* c */ BY a",
    "SELECT a FROM t ORDER -- c\n BY a",
    "SELECT a FROM t ORDER BY /* c */ a",
    "SELECT a FROM t ORDER BY a COLLATE NOCASE DESC",
    "SELECT a FROM t ORDER BY a NULLS LAST",
    "SELECT a FROM t ORDER BY CASE WHEN a IS NULL THEN 1 ELSE 0 END, b DESC LIMIT 5 OFFSET 2",
    "SELECT a FROM t ORDER BY a LIMIT 5",
    "SELECT a FROM t ORDER BY (a)LIMIT 5",
    "SELECT a FROM t WHERE a IN (SELECT a FROM u WHERE b = 'x''y') ORDER BY a",
    "SELECT \"a\" FROM t WHERE name = 'ORDER BY x WHERE y' ORDER BY \"a\"",
    "SELECT a FROM t WHERE name = '-- no comment' AND b = '/* nor this */'",
    "SELECT a FROM t EXCEPT SELECT a FROM u",
    "SELECT a FROM t except SELECT a FROM u WHERE b = 1",
    "SELECT a FROM t INTERSECT SELECT a FROM u WHERE b = 1",
    "SELECT a FROM t WHERE b = 2 INTERSECT SELECT a FROM u",
    "SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY 1",
    "SELECT a FROM t UNION SELECT a FROM u EXCEPT SELECT a FROM t WHERE c = 3",
    "WITH c AS (SELECT a FROM u WHERE a = 1) SELECT a FROM c",
    "WITH c AS (SELECT a FROM u ORDER BY a) SELECT a FROM c ORDER BY a",
    "SELECT a FROM t GROUP BY a HAVING count(*) > 1",
    "SELECT a FROM t WHERE a > 0 GROUP BY a HAVING count(*) > 1 ORDER BY a",
    "SELECT [a] FROM [t] WHERE [b] = 1",
    "SELECT a FROM t WHERE (a = 1 OR b = 2) AND c NOTNULL",
    "SELECT a FROM t WHERE a = 1 LIMIT 3",
    "SELECT a FROM (SELECT a FROM u ORDER BY a) q",
    "SELECT a FROM (SELECT a FROM u WHERE a = 1) q WHERE q.a > 0",
    "SELECT a FROM t AS left_t WHERE left_t.a = (SELECT max(a) FROM u)",
    "SELECT count(*) AS n FROM t",
    "SELECT a FROM t\r\nWHERE a = 1\r\nORDER BY a",
};

// Statements with an empty WHERE: adding or setting a condition mends them.
const std::vector<std::string> kEmptyWhere = {
    "SELECT a FROM t WHERE",
    "SELECT a FROM t WHERE ",
    "SELECT a FROM t WHERE /* c */",
    "SELECT a FROM t WHERE -- c",
    "SELECT a FROM t WHERE /* c */ ORDER BY a",
    "SELECT a FROM t WHERE -- c\nORDER BY a",
    "SELECT a FROM t WHERE;",
};

// How often each word of Words occurs in S (letters compared without case,
// words delimited by anything that is no letter, digit or "_").
std::vector<int> WordCounts(const std::string& S, const std::vector<std::string>& Words) {
  std::vector<int> N(Words.size(), 0);
  size_t I = 0;
  while (I < S.size()) {
    // Any byte that is not a letter, digit or "_" separates words and is skipped.
    if (!std::isalnum(static_cast<unsigned char>(S[I])) && S[I] != '_') {
      ++I;
      continue;
    }
    size_t J = I;
    while (J < S.size() && (std::isalnum(static_cast<unsigned char>(S[J])) || S[J] == '_')) ++J;
    std::string W = S.substr(I, J - I);
    // Upper-casing makes "except" and "EXCEPT" count alike, so Words must be given in upper case.
    for (auto& Ch : W) Ch = char(std::toupper(static_cast<unsigned char>(Ch)));
    // Only whole words match: in "left_t" the "_" joins the letters into one word, so no "T" is
    // counted. Words inside quotes count too, so the string 'ORDER BY x WHERE y' adds one ORDER
    // and one WHERE.
    for (size_t K = 0; K < Words.size(); ++K)
      if (W == Words[K]) ++N[K];
    I = J;
  }
  return N;
}

struct TEditing {
  // Printed in failure messages, and ConditionsMendAnEmptyWhere selects edits by comparing against
  // it.
  const char* Name;
  std::function<std::string(const std::string&)> Fn;
  // Words of the statement that the editing keeps, at least as often as
  // they occur
  // (an added condition keeps everything; a new ORDER BY list keeps all but
  // the old list; a replaced condition is checked by its parsing only).
  std::vector<std::string> Kept;
};

// Clause keywords plus the one-letter names of the corpus. "C" covers both the CTE name and column
// c, while "T", "U" and "Q" cover the tables and the subquery alias, so a dropped table or clause
// lowers a count.
const std::vector<std::string> kAllWords = {"SELECT", "FROM", "WHERE", "GROUP", "HAVING",
                                            "ORDER", "LIMIT", "OFFSET", "UNION", "EXCEPT",
                                            "INTERSECT", "WITH", "T", "U", "C", "Q"};
// Omits ORDER and C because a new ORDER BY list may drop the ORDER keyword and the columns it
// names. For example, a list that ends in "OR c IN (1, 2), a" loses its "c".
const std::vector<std::string> kBesideOrder = {"SELECT", "FROM", "WHERE", "GROUP", "HAVING",
                                               "LIMIT", "OFFSET", "UNION", "EXCEPT",
                                               "INTERSECT", "WITH", "T", "U", "Q"};

// Each factory lambda copies Dialect and its argument into the returned closure, so the closures
// stay usable after this call returns.
std::vector<TEditing> Editings(const TSQLParserClass& Dialect) {
  auto Add = [Dialect](std::string Cond) {
    return [Dialect, Cond](const std::string& S) {
      std::string R;
      AddWhereCondition(R, S, Cond, Dialect, false, "&");
      return R;
    };
  };
  auto SetCond = [Dialect](std::string Cond) {
    return [Dialect, Cond](const std::string& S) {
      std::string R;
      SetWhereCondition(R, S, Cond, Dialect, false, "&");
      return R;
    };
  };
  auto SetClause = [Dialect](std::string Cond) {
    return [Dialect, Cond](const std::string& S) {
      std::string R;
      SetWhereClause(R, S, Cond, Dialect, false);
      return R;
    };
  };
  auto Order = [Dialect](std::string Fields) {
    return [Dialect, Fields](const std::string& S) {
      std::string R;
      SetOrderByClause(R, S, Fields, Dialect);
      return R;
    };
  };
  // "1;a" relies on ";" separating list items, which SQLParserTest shows being joined with ",". An
  // empty argument removes the clause.
  return {
      {"add", Add("a IS NOT NULL"), kAllWords},
      {"add or", Add("a = 1 OR a = 2"), kAllWords},
      {"set condition", SetCond("a IS NOT NULL"), {}},
      {"set clause", SetClause("a > 0"), {}},
      {"drop clause", SetClause(""), {}},
      {"order", Order("a DESC"), kBesideOrder},
      {"order list", Order("1;a"), kBesideOrder},
      {"drop order", Order(""), kBesideOrder},
  };
}

TEST(SQLEditingEngine, EditedStatementsStillPrepare) {
  TEngine E;
  // The unedited corpus must prepare first, so any failure below comes from an edit.
  for (const std::string& S : kCorpus) ASSERT_EQ(E.PrepareError(S), "") << S;
  for (const auto& Dialect : {kBase, kLimitDialect})
    for (const auto& Ed : Editings(Dialect))
      for (const std::string& S : kCorpus) {
        const std::string R = Ed.Fn(S);
        EXPECT_EQ(E.PrepareError(R), "") << Ed.Name << "\n  of: " << S << "\n  is: " << R;
        const std::vector<std::string>& Words = Ed.Kept;
        // An empty Kept list means the result is checked only by preparing it.
        const std::vector<int> Before = WordCounts(S, Words), After = WordCounts(R, Words);
        for (size_t K = 0; K < Words.size(); ++K)
          EXPECT_GE(After[K], Before[K])
              << Ed.Name << ": " << Words[K] << "\n  of: " << S << "\n  is: " << R;
      }
}

TEST(SQLEditingEngine, ConditionsMendAnEmptyWhere) {
  TEngine E;
  for (const auto& Dialect : {kBase, kLimitDialect})
    for (const auto& Ed : Editings(Dialect)) {
      const std::string Name = Ed.Name;
      // These names must match the ones Editings gives, or the edits are silently skipped.
      if (Name != "add" && Name != "add or" && Name != "set condition") continue;
      for (const std::string& S : kEmptyWhere) {
        const std::string R = Ed.Fn(S);
        EXPECT_EQ(E.PrepareError(R), "") << Ed.Name << "\n  of: " << S << "\n  is: " << R;
      }
    }
}

}  // namespace
