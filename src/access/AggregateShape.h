// Statements whose only use of one table's rows is min(), max() or
// count(DISTINCT) of one of its columns, read from their SQL text: for min()
// and max() the engine stops at the first row of the column's order, and a
// virtual table may give that order where the engine does not ask for it;
// for count(DISTINCT) a virtual table may give one row of each run of rows
// that hold the same values.
#pragma once

#include <atomic>
#include <cstdint>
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
  enum TKind : uint8_t { akMin, akMax, akCountDistinct };
  // One condition "col op number" (op one of = == < <= > >= <> !=, the
  // number an integer or decimal literal, with a sign or not).
  struct TTerm {
    std::string Column;
    std::string Op;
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
// (or max(col), or count(DISTINCT col)), letter case aside, col written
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
// their commas outside parentheses. Names are kept in upper case.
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
  // a list from a SELECT); kUntied where the text does not tell which of
  // its lists that is: the lists on the name are of other lengths and
  // neither the qualifiers' tables nor the comparisons written beside each
  // list set one apart, or the name stands beside a "=" in a statement
  // holding an OR (the engine makes an IN list of equalities joined by OR),
  // or the name's lists are written with more than kMostQualifiers
  // qualifiers.
  int64_t LengthOf(const std::string& Table, const std::string& Column,
                   const std::vector<TCondition>& Conditions) const;

  // The steps LengthOf has taken over the lists of a name, in the process:
  // the tests read it to see that an answer's work does not grow with the
  // number of lists the text holds.
  static std::atomic<int64_t> WeighingSteps;

 private:
  // A name whose lists are written with more qualifiers than this is
  // untied: telling its lists apart would take work that grows with the
  // text for each scan the engine plans.
  static constexpr size_t kMostQualifiers = 32;
  // Notes a list of Length values on Column after Qualifier.
  void AddList(const std::string& Column, const std::string& Qualifier, int64_t Length);
  // The lengths of the lists by column, then by the table or alias written
  // before the column ("" for none): the distinct lengths in the order
  // read, two at most (a second one tells that they differ).
  std::map<std::string, std::map<std::string, std::vector<int64_t>>> Lists_;
  // The comparisons written with each qualifier ("" for columns written
  // alone), and the table each alias the text declares stands for.
  std::map<std::string, std::set<TCondition>> Compared_;
  std::map<std::string, std::string> Aliases_;
  std::set<std::string> Untied_;
};

// Reads the table the first statement of SQL writes when it is
//   UPDATE [OR action] [schema.]table ...   or   DELETE FROM [schema.]table ...
// after EXPLAIN [QUERY PLAN] or not and after a WITH clause or not, letter
// case aside: Schema (empty when not written) and Table, unquoted (a name
// may be a string literal).
// False for any other text and where the statement names its table
// anywhere else (a subquery or a common table reading it).
bool ReadWrittenTable(std::string_view SQL, std::string& Schema, std::string& Table);

}  // namespace ax
