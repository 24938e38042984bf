// Where the values a statement writes come from, read from the program the
// engine compiled the statement into (the listing EXPLAIN gives): which
// columns of a virtual table a statement fills with a number the engine
// computed by arithmetic on a date's text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sqlite/LiteCallVirtual.h"

namespace ax {

// One instruction of a compiled statement.
struct TProgramStep {
  std::string Op;
  int64_t P1 = 0, P2 = 0, P3 = 0;
  std::string P4;
  int64_t P5 = 0;
};

// The program of the statement SQL on the engine connection of A; false
// when the engine cannot compile it again (nothing is then known).
bool ReadProgram(TSQLite3API& A, const char* SQL, std::vector<TProgramStep>& Steps);

// Whether a text is one the engine reads a number from the way it reads a
// date's: a date (yyyy-m...) or a time of day (h:mm), after any blanks.
bool IsDateText(const char* T, size_t N);

// The engine's own handle of a virtual table (its sqlite3_vtab) as the
// listing names it, "vtab:" and hexadecimal digits; 0 for any other text.
uintptr_t ListedVirtualTable(const std::string& P4);

// What a column of a virtual table that a program reads holds: a value a
// table of the file stores, a date it stores, or a value a table-valued
// function (json_each, json_tree) computes from the arguments it is called
// with.
enum class TListedColumn : uint8_t { lcStored, lcDate, lcComputed };

// The columns (by declared position) of the virtual table Target into
// which Program writes, by insert or update, a number computed by
// arithmetic (+ - * / %, a unary minus, a cast to a number) from a value
// of a date column: the engine takes a date's text as the number it starts
// with, its year (a text literal in a date's form counts as a date).
// Column answers what a column of a virtual table (engine handle,
// position) holds. Such a number stays one through whatever picks
// one of its arguments or passes it on (CASE, coalesce, min, max, nullif,
// the arms of a compound select), through sums and averages, through every
// function that computes a number from it (pow, sqrt) and through the rows
// a table-valued function makes of it; a function that computes a new
// number from a date (julianday, DateAdd, strftime) or counts gives a day
// count, as does a value from elsewhere. Every path the program
// can take counts: a number is one of these if it is on any path.
// OnParameters, when given, receives the columns into which Program writes
// a number computed by such arithmetic from a parameter: whether that is a
// date's text depends on the values bound. A program too large to follow
// within a bounded amount of work gives every date column it writes, and
// sets Undecided when given. DigitTexts, when given, receives the columns
// into which Program writes a text made from a date's text that may be
// digits alone (strftime('%Y', G)), which a date column must not take as a
// day count.
std::vector<int32_t> ColumnsOfDateArithmetic(
    const std::vector<TProgramStep>& Program, uintptr_t Target,
    const std::function<TListedColumn(uintptr_t, int64_t)>& Column,
    std::vector<int32_t>* OnParameters = nullptr, bool* Undecided = nullptr,
    std::vector<int32_t>* DigitTexts = nullptr);

}  // namespace ax
