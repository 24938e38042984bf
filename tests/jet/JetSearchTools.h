// Helpers of the search tests: a row id as a comparable key, and the rows a
// full table scan finds for a set of search values.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "jet/JetCursor.h"
#include "jet/JetTable.h"

namespace jettest {

using TRowKey = std::pair<int32_t, int32_t>;
inline TRowKey KeyOf(const ax::TJetRowId& R) { return {R.Page, R.Row}; }

// The rows a cursor over the whole table finds for Set, compared by Matcher.
inline std::set<TRowKey> ScanRows(ax::TJetTable* T, const ax::TJetColumnSet& Set, ax::TJetColumnMatcher Matcher) {
  std::set<TRowKey> R;
  ax::TJetCursor C(T);
  C.ColumnMatcher = Matcher;
  for (bool F = C.FindFirstRow(&Set); F; F = C.FindNextRow(&Set)) R.insert(KeyOf(C.CurrentRowId));
  return R;
}

}  // namespace jettest
