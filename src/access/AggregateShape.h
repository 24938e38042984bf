// Statements whose only use of one table's rows is min() or max() of one
// of its columns, read from their SQL text: the engine then stops at the
// first row of the column's order, and a virtual table may give that order
// where the engine does not ask for it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ax {

// One such statement: Max for max(), the column (as written, unquoted, with
// its qualifier if any), the table (with its schema if any) and the
// table's alias.
struct TMinMaxOf {
  // One condition "col op number" (op one of = == < <= > >= <> !=, the
  // number an integer or decimal literal, with a sign or not).
  struct TTerm {
    std::string Column;
    std::string Op;
  };
  bool Max = false;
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
// (or max), letter case aside, col written alone or after the table's
// name or alias, the statement ending at the text's end or a ";". The
// condition may not hold a SELECT (nor GROUP BY, ORDER BY, LIMIT, HAVING,
// WINDOW, a compound or a window function): the table's one scan is then
// the statement's only one, and the engine's only order for it is that of
// the aggregate. False for any other text, which is left alone.
bool ReadMinMaxOf(std::string_view SQL, TMinMaxOf& R);

// The IN lists of the first statement of SQL whose left side is a column
// written alone or after one qualifier ("col IN (...)", "t.col IN (...)"),
// by the column's name in upper case: the number of values of its list,
// or -1 where the IN takes its values from a SELECT or a table (their
// number is not in the text). A NOT IN is no such list: the engine never
// hands it to a table. The lists are counted by their commas outside
// parentheses. A name is left out where a list the engine hands a table
// cannot be told for sure from the text: where the name has several INs
// (another table's, a subquery's, one in the select list or a CASE), and
// where the statement holds an OR and the name stands beside a "=" (the
// engine makes an IN list of equalities joined by OR).
std::map<std::string, int64_t> ReadInListLengths(std::string_view SQL);

// Reads the table the first statement of SQL writes when it is
//   UPDATE [OR action] [schema.]table ...   or   DELETE FROM [schema.]table ...
// after EXPLAIN [QUERY PLAN] or not, letter case aside: Schema (empty when
// not written) and Table, unquoted.
// False for any other text (a WITH clause before it included) and where the
// statement names its table again after it (a subquery reading it).
bool ReadWrittenTable(std::string_view SQL, std::string& Schema, std::string& Table);

}  // namespace ax
