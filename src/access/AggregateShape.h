// Statements whose only use of one table's rows is min(), max() or
// count(DISTINCT) of one of its columns, read from their SQL text: for min()
// and max() the engine stops at the first row of the column's order, and a
// virtual table may give that order where the engine does not ask for it;
// for count(DISTINCT) a virtual table may give one row of each run of rows
// that hold the same values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ax {

// The lexemes the readers below have taken from statement texts, in the
// process: the tests read it to see that planning a statement reads its
// text a few times, not once for each scan the engine plans.
extern std::atomic<int64_t> ShapeLexemesRead;

// One such statement: the aggregate (Kind), the column (as written,
// unquoted, with its qualifier if any), the table (with its schema if any)
// and the table's alias.
struct TColumnAggregate {
  enum TKind : uint8_t { akMin, akMax, akCountDistinct, akCount };
  // One condition "col op number" (op one of = == < <= > >= <> !=, the
  // number an integer or decimal literal, with a sign or not), and, of a
  // count, also "col IS NOT NULL" (Op "IS NOT NULL", no Number) and "col
  // BETWEEN n AND m" (read as the two terms "col >= n" and "col <= m").
  // Number: the literal as written, with its sign.
  struct TTerm {
    std::string Column;
    std::string Op;
    std::string Number;
  };
  TKind Kind = akMin;
  std::string Qualifier;
  std::string Column;
  std::string Schema;
  std::string Table;
  std::string Alias;
  // Whether the condition, if any, is a conjunction of such conditions
  // alone (Terms, in the order written): then the engine hands every one
  // of them to the table's planning.
  bool TermsOnly = true;
  std::vector<TTerm> Terms;
};

// Reads the first statement of SQL when it is exactly
//   SELECT min(col) [[AS] name] FROM [schema.]table [[AS] alias] [WHERE cond]
// (or max(col), count(DISTINCT col) or count(*), whose Column is empty),
// letter case aside, col written
// alone or after the table's name or alias, the statement ending at the
// text's end or a ";". The
// condition may not hold a SELECT (nor GROUP BY, ORDER BY, LIMIT, HAVING,
// WINDOW, a compound or a window function): the table's one scan is then
// the statement's only one, and the engine's only order for it is that of
// the aggregate. False for any other text, which is left alone.
bool ReadColumnAggregate(std::string_view SQL, TColumnAggregate& R);

// The IN lists of the first statement of SQL whose left side is a column
// written alone or after one qualifier ("col IN (...)", "t.col IN (...)"),
// each with the number of its values, or -1 where the IN takes its values
// from a SELECT or a table (their number is not in the text). A NOT IN is
// no such list: the engine never hands it to a table; nor is one in a
// select list, a CASE, an ORDER BY or a GROUP BY. The lists are counted by
// their commas outside parentheses. Names are kept in upper case. A
// qualifier stands for the alias or table the nearest SELECT around it
// declares, and a column written alone in a SELECT that reads one table
// for that table: the lists and comparisons of one alias in two parts of
// a compound are two scans' own.
class TInListLengths {
 public:
  // A comparison a scan of a table is given: its column (upper case) and
  // whether it is an equality (=, IN, IS) rather than a range.
  using TCondition = std::pair<std::string, bool>;
  // LengthOf's answer where the text ties no one list to the condition.
  static constexpr int64_t kUntied = -2;

  static TInListLengths Read(std::string_view SQL);

  // The number of values of the list on Column of a scan of Table (upper
  // case) whose comparisons are Conditions, this list's among them (-1 for
  // a list from a SELECT); the longest where the comparisons of several
  // scans, each with lists of one length, are exactly Conditions (nothing
  // tells those scans apart); kUntied where the text does not tell which of its
  // lists that is: the lists on the name that may be the scan's are of
  // other lengths and neither the qualifiers' tables nor the comparisons
  // written beside each list set one apart, or the name stands beside a
  // "=" in a statement holding an OR (the engine makes an IN list of
  // equalities joined by OR).
  int64_t LengthOf(const std::string& Table, const std::string& Column,
                   const std::vector<TCondition>& Conditions) const;

  // Whether no condition of a scan the engine plans for the text can be one
  // value of an IN list, whatever names the text gives the columns: the
  // text was read to its end and writes neither IN nor OR (the engine makes
  // a list of equalities joined by OR), and its FROM clauses read subqueries
  // and tables that IsTable (given an upper-case name) accepts alone: a
  // view's own text, which the engine may push into a scan, is not in it.
  bool MakesNoList(const std::function<bool(const std::string&)>& IsTable) const;

  // Whether the text was read to its end and its FROM clauses read
  // subqueries and tables that IsTable accepts alone (no view, whose own
  // text is not in it), whatever IN lists and ORs it writes.
  bool ReadsOnlyTables(const std::function<bool(const std::string&)>& IsTable) const;

  // The column (upper case) of the text's one IN, where it writes one and
  // no OR and that IN is a list of string literals and parameters on a
  // column written plainly ("col IN ('a', ?)", "t.col IN (...)") as a
  // condition of its own: the engine then compares each value with the
  // column's values under the column's collation and affinity. Empty for
  // any other text.
  const std::string& OneListOfTexts() const { return OneListOfTexts_; }

  // The steps LengthOf has taken over the lists of a name, in the process:
  // the tests read it to see that an answer's work does not grow with the
  // number of lists the text holds.
  static std::atomic<int64_t> WeighingSteps;

 private:
  // A scan whose comparisons are exactly those of no qualifier is weighed
  // against the comparisons of each qualifier that may be its, and is
  // untied where those are more than this many sets: the work would grow
  // with the text for each scan the engine plans.
  static constexpr size_t kMostComparisons = 32;
  // The lists of a name after the qualifiers of one table (or of no table
  // the text declares): the distinct lengths of the lists by the set of
  // comparisons written with their qualifier (its number in Comparisons_),
  // and of them all. Distinct lengths are kept two at most: the first read
  // and the greatest of the others, a -1 before any (a second one tells
  // that they differ).
  struct TWeighing {
    std::map<int32_t, std::vector<int64_t>> ByComparisons;
    std::vector<int64_t> Lengths;
    // The sets of comparisons of which one qualifier alone has lists of
    // other lengths (the lists of one scan).
    std::set<int32_t> Mixed;
  };
  // The lists of a name: those on the column written alone, those after
  // qualifiers by the table each qualifier names ("" for none), and those
  // after any qualifier. AloneIn: of those after qualifiers, the ones
  // written on the column alone in a SELECT of one table, by that table.
  struct TNamed {
    std::vector<int64_t> Alone;
    std::map<std::string, TWeighing> ByTable;
    TWeighing All;
    std::map<std::string, std::vector<int64_t>> AloneIn;
  };
  // Adds Length to the distinct lengths Lengths (the first and the
  // greatest of the others, a -1 before any other).
  static void AddLength(std::vector<int64_t>& Lengths, int64_t Length);
  // Groups Lists, the distinct lengths of the lists by column, then by
  // qualifier ("" for none), by the tables of their qualifiers (Aliases:
  // the table each alias the text declares stands for, "" for an alias
  // declared for two) and the comparisons written with each (Compared).
  // WrittenAlone: the qualifiers that stand for columns written alone in a
  // SELECT of one table.
  void Group(const std::map<std::string, std::map<std::string, std::vector<int64_t>>>& Lists,
             const std::map<std::string, std::set<TCondition>>& Compared,
             const std::map<std::string, std::string>& Aliases,
             const std::set<std::string>& WrittenAlone);

  std::map<std::string, TNamed> Named_;
  // Each distinct set of comparisons written with a qualifier, by its
  // number, and the number of each; the comparisons of columns written
  // alone.
  std::vector<std::set<TCondition>> Comparisons_;
  std::map<std::set<TCondition>, int32_t> ComparisonNumbers_;
  std::set<TCondition> Alone_;
  std::set<std::string> Untied_;
  // The text may make lists whatever its tables (see MakesNoList); the
  // names its FROM clauses read as tables.
  bool MayMakeLists_ = false;
  // The text was not read to its end, or a FROM reads a join in
  // parentheses, whose tables the reading does not follow.
  bool Unfollowed_ = false;
  std::set<std::string> Tables_;
  std::string OneListOfTexts_;
};

// Reads the table the first statement of SQL writes when it is
//   UPDATE [OR action] [schema.]table ...   or   DELETE FROM [schema.]table ...
// after EXPLAIN [QUERY PLAN] or not and after a WITH clause or not, letter
// case aside: Schema (empty when not written) and Table, unquoted (a name
// may be a string literal).
// False for any other text and where the statement names its table
// anywhere else (a subquery or a common table reading it).
bool ReadWrittenTable(std::string_view SQL, std::string& Schema, std::string& Table);

// Whether the first statement of SQL is a SELECT (after EXPLAIN [QUERY
// PLAN] or not), letter case aside: a statement that writes no table. False
// for any other text (a WITH clause may lead a write).
bool ReadsOnlyText(std::string_view SQL);

}  // namespace ax
